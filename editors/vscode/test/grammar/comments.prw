// SYNTAX TEST "source.plexa" "comments in every form, and what is not one"
// a line comment with If and "quotes"
// <-------------------------------------- comment.line.double-slash.plexa
* an xBase comment line
// <---------------------- comment.line.asterisk.plexa
   * indented too
// ^^^^^^^^^^^^^^ comment.line.asterisk.plexa
NOTE an old-style note
// <----------------------- comment.line.note.plexa
nTotal := 1 && the rest of the line
//          ^^^^^^^^^^^^^^^^^^^^^^^ comment.line.double-ampersand.plexa
nTotal := nTotal * 2 // after code
//               ^ keyword.operator.arithmetic.plexa
//                   ^^^^^^^^^^^^^ comment.line.double-slash.plexa
/* a block comment
   over If lines */
// <--------------- comment.block.plexa
nTotal := "// not a comment"
//        ^^^^^^^^^^^^^^^^^^ string.quoted.double.plexa
//         ^^ - comment
cText := "it's" /* inline */ + 'x'
//       ^^^^^^ string.quoted.double.plexa
//              ^^^^^^^^^^^^ comment.block.plexa
//                             ^^^ string.quoted.single.plexa
