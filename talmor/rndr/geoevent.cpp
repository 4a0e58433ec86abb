/*
** The Tableau event listener of a geometry cache attached with tracking.
**
** Not yet complete: every event is ignored until event tracking is built.
*/
#include "talmor/rndr.h"

/* GeoCacheListener (not yet complete): ignores the event. */
void GeoCacheListener(void *cache, void *owner, uint32_t event, uint64_t data) {
  (void)cache;
  (void)owner;
  (void)event;
  (void)data;
}
