#include "plexa.ch"

// Entry point of the sample: prints a greeting and the VAT of an amount.
User Function PlxMain()
   Local cTitle := APP_NAME
   Local nAmount := 100

   ConOut(cTitle + " on " + STORAGE)
   If nAmount > 0
      ConOut("VAT: " + Str(nAmount * VAT_RATE))
      ConOut("Total: " + Str(nAmount + U_PlxVat(nAmount)))
   EndIf
Return Nil
