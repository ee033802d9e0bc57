// SYNTAX TEST "source.plexa" "preprocessor directives of an include file"
#define APP_NAME "Plexa sample"
// <------- keyword.control.directive.define.plexa
//      ^^^^^^^^ entity.name.function.preprocessor.plexa
//               ^^^^^^^^^^^^^^ string.quoted.double.plexa
#define VAT_RATE 0.17
//               ^^^^ constant.numeric.decimal.plexa
#ifdef TOP
// <------ keyword.control.directive.conditional.plexa
#else
// <----- keyword.control.directive.conditional.plexa
#endif
// <------ keyword.control.directive.conditional.plexa
#include <plexa.ch>
// <-------- keyword.control.directive.include.plexa
//       ^^^^^^^^^^ string.quoted.other.lt-gt.include.plexa
  #  xtranslate Foo(<x>) => Bar(<x>)
//^^^^^^^^^^^^^ keyword.control.directive.define.plexa
