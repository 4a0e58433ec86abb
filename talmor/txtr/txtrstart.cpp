/*
** The texture-locator unit's start count.
**
** Not yet complete: the start registers nothing yet; the unit's locator
** types come with it when it is built.
*/
#include "talmor/txtr.h"

static int32_t gTxtrStarts;

/* TxtrStartup: not yet complete, counts only. */
int32_t TxtrStartup(void) {
  gTxtrStarts++;
  return 1;
}

/* TxtrShutdown: not yet complete, counts only. */
void TxtrShutdown(void) {
  if (gTxtrStarts > 0)
    gTxtrStarts--;
}
