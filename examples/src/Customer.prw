#include "plexa.ch"

// Builds the display name of a customer. cUnused is declared and never used,
// which the server reports as a warning.
User Function PlxCustomer(cFirst, cLast)
   Local cName := ""
   Local cUnused := ""

   cName := AllTrim(cFirst) + " " + AllTrim(cLast)
Return cName
