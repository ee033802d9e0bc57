// SYNTAX TEST "source.plexa" "declarations, keywords in any case, strings and numbers"
#include "plexa.ch"
// <-------- keyword.control.directive.include.plexa
//       ^^^^^^^^^^ string.quoted.double.plexa

User Function PlxReport(aValues)
// <------------- storage.type.function.plexa
//            ^^^^^^^^^ entity.name.function.plexa
   Local nTotal := 0
// ^^^^^ storage.modifier.plexa
//              ^^ keyword.operator.assignment.plexa
//                 ^ constant.numeric.decimal.plexa
   LOCAL cName := 'single'
// ^^^^^ storage.modifier.plexa
//                ^^^^^^^^ string.quoted.single.plexa
   local nRate := 0.17
// ^^^^^ storage.modifier.plexa
//                ^^^^ constant.numeric.decimal.plexa
   For nI := 1 To Len(aValues)
// ^^^ keyword.control.plexa
//             ^^ keyword.control.plexa
//                ^^^ entity.name.function.call.plexa
      If aValues[nI] > 0 .And. lOk == .T.
//    ^^ keyword.control.plexa
//                       ^^^^^ keyword.operator.logical.plexa
//                                    ^^^ constant.language.boolean.plexa
         nTotal := nTotal + aValues[nI]
      ElseIf Nil
//    ^^^^^^ keyword.control.plexa
//           ^^^ constant.language.nil.plexa
      endif
//    ^^^^^ keyword.control.plexa
   Next nI
// ^^^^ keyword.control.plexa
   While .F.
// ^^^^^ keyword.control.plexa
   EndDo
// ^^^^^ keyword.control.plexa
   Do Case
// ^^ keyword.control.plexa
//    ^^^^ keyword.control.plexa
   Case nTotal > 10
   Otherwise
// ^^^^^^^^^ keyword.control.plexa
   EndCase
// ^^^^^^^ keyword.control.plexa
   Begin Sequence
// ^^^^^ keyword.control.plexa
//       ^^^^^^^^ keyword.control.plexa
   Recover
   End Sequence
// ^^^ keyword.control.plexa
Return nTotal
// <------ keyword.control.plexa

Static Function Helper()
// <--------------- storage.type.function.plexa
//              ^^^^^^ entity.name.function.plexa
Return "done"
//     ^^^^^^ string.quoted.double.plexa

Class Invoice From Document
// <----- storage.type.class.plexa
//    ^^^^^^^ entity.name.type.class.plexa
//            ^^^^ storage.modifier.extends.plexa
//                 ^^^^^^^^ entity.other.inherited-class.plexa
   Data nValue
// ^^^^ storage.modifier.plexa
   Method New() Constructor
EndClass
// <-------- storage.type.plexa

Method New() Class Invoice
// <------ storage.type.method.plexa
//     ^^^ entity.name.function.method.plexa
//           ^^^^^ storage.type.class.plexa
//                 ^^^^^^^ entity.name.type.class.plexa
   ::nValue := 0x1F
// ^^ variable.language.self.plexa
//             ^^^^ constant.numeric.hex.plexa
Return Self
//     ^^^^ variable.language.self.plexa
