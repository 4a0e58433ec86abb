/*
** Proxy scene loading and sharing.
**
** Not yet complete: a proxy item's scene-event listener ignores every
** event (channel edits do not yet turn into pending clean-ups or reloads),
** and no scene is loaded for a proxy item yet.
*/
#include "talmor/proxy.h"
#include "proxy/proxyint.h"

/* Proxy_ItemEvent: see proxyint.h.  Not yet complete: ignores every event. */
void Proxy_ItemEvent(void *key, void *clientData, uint32_t event, uint64_t data) {
  (void)key;
  (void)clientData;
  (void)event;
  (void)data;
}

/* ProxyItemPurgeCinemas: see proxy.h. */
void ProxyItemPurgeCinemas(void) { ProxyScenePurge(); }
