/*
** Proxy items.
**
** Not yet complete: no proxy item type is defined yet; the proxy unit
** completes these functions in place.
*/
#include "talmor/proxy.h"

/* ProxyItemType: not yet complete, 0 (no proxy type). */
int32_t ProxyItemType(void) { return 0; }

/* ProxyItemInstanceObject: not yet complete, null. */
XObject ProxyItemInstanceObject(CineItem *item) {
  (void)item;
  return NULL;
}

/* ProxyItemReplaceShader: not yet complete, 0. */
int32_t ProxyItemReplaceShader(CineItem *item) {
  (void)item;
  return 0;
}

/* ProxyCinemaTableau: not yet complete, null. */
XObject ProxyCinemaTableau(Cinema *scene) {
  (void)scene;
  return NULL;
}

/* ProxyCinemaIsProxy: not yet complete, 0. */
int32_t ProxyCinemaIsProxy(Cinema *scene) {
  (void)scene;
  return 0;
}
