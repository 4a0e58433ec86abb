/*
** Texture locators' links.
**
** Not yet complete: the texture-locator unit is not built yet; these least
** forms stand in for it (see txtr.h).
*/
#include "talmor/txtr.h"

/* TxtrLocHyGraph: not yet complete (see txtr.h). */
HyGraph *TxtrLocHyGraph(Cinema *scene) { return TextureLayerHyGraph(scene); }

/* TxtrLocatorLinkSampleChans: not yet complete (see txtr.h). */
KxResult TxtrLocatorLinkSampleChans(CineItem *locator, XObject context, int32_t *map) {
  (void)locator;
  (void)context;
  (void)map;
  return 0;
}
