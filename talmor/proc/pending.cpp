/*
** The vertex-map layers' scene listener, which keeps their map names in
** step with renamed and removed weight maps.
**
** Not yet complete: it keeps no per-scene listener yet.
*/
#include "proc/procint.h"

/* The "cinema-db" listener of the vertex-map layers.  Not yet complete. */
void Proc_VMapSceneListener(void *key, void *clientData, uint32_t event, uint64_t data) {
  (void)key, (void)clientData, (void)event, (void)data;
}
