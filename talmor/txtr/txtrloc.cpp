/*
** Texture locators' links.
**
** Not yet complete: the texture-locator unit is not built yet; these least
** forms stand in for it (see txtr.h).
*/
#include "talmor/eval.h"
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

/* TxtrLocProjectionMode, TxtrLocProjectionAxis, TLocEvalStackChannel: see txtr.h. */
int32_t TxtrLocProjectionMode(CineEval *eval, CineItem *item) {
  return item ? CineEvalChannelInt(eval, item, 29) : 0;
}
int32_t TxtrLocProjectionAxis(CineEval *eval, CineItem *item) {
  return item ? CineEvalChannelInt(eval, item, 30) : 0;
}
void *TLocEvalStackChannel(CineEval *eval, CineItem *item) { return item ? CineEvalChannelVal(eval, item, 41) : NULL; }

/* TxtrLocCamera: not yet complete, no projector. */
CineItem *TxtrLocCamera(CineItem *locator) {
  (void)locator;
  return NULL;
}

/* TxtrLocSetCamera: not yet complete, does nothing (no projector). */
void TxtrLocSetCamera(CineItem *locator, CineItem *camera) {
  (void)locator;
  (void)camera;
}
