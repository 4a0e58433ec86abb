/*
** The shader cache of a texture context and its mesh-bin listener.
**
** Not yet complete: no layered shader is built or cached yet.  Lookups
** answer null (elements are then added without a shader), releases and
** the cache of a time sample hold nothing, and the "mbinPort" listener
** ignores every event.  "The shader tree to layered shaders: ..." builds
** the cache in place.
*/
#include "tblx/tblxint.h"

/* TxConLookupShader: not yet complete, null. */
XObject TxConLookupShader(TxCon *context, CineItem *item, MeshBin *bin, int32_t type,
                          int32_t argument, double dissolve) {
  (void)context, (void)item, (void)bin, (void)type, (void)argument, (void)dissolve;
  return NULL;
}

/* TxConReleaseShader: not yet complete, nothing to release. */
void TxConReleaseShader(TxCon *context, XObject shader) { (void)context, (void)shader; }

/* The cache of one time sample: not yet complete, empty. */
void TxCon_CacheMake(TxConSample *sample) {
  sample->cacheByName = NULL;
  sample->cacheByShader = NULL;
}

void TxCon_CacheRelease(TxConSample *sample) {
  sample->cacheByName = NULL;
  sample->cacheByShader = NULL;
}

/* The "mbinPort" listener: not yet complete, ignores every event. */
void TxCon_MeshBinListener(void *key, void *clientData, uint32_t event, uint64_t data) {
  (void)key, (void)clientData, (void)event, (void)data;
}
