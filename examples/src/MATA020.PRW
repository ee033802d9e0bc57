#include "plexa.ch"

// Register of suppliers: the display name of a supplier.
User Function MATA020(cCode, cName)
   Local cText := AllTrim(cCode) + " - " + AllTrim(cName)
Return cText
