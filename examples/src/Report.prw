#include "plexa.ch"

// Sums a list of amounts. The IF block below is never closed, which the
// server reports as an error.
User Function PlxReport(aValues)
   Local nTotal := 0
   Local nI := 0

   For nI := 1 To Len(aValues)
      If aValues[nI] > 0
         nTotal := nTotal + aValues[nI]
   Next nI
Return nTotal
