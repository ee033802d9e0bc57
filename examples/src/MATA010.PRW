#include "plexa.ch"

// Register of products: the price of a product with VAT. The patch examples
// of the README carry this program from one environment to another.
User Function MATA010(nPrice)
   Local nGross := nPrice + nPrice * VAT_RATE
Return nGross
