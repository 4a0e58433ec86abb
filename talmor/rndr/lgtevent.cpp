/*
** The Tableau event listener of a light cache attached with tracking.
**
** Not yet complete: every event is ignored until the light cache follows
** its Tableau's events.
*/
#include "talmor/rndr.h"

/* LgtCacheListener (not yet complete): ignores the event. */
void LgtCacheListener(void *cache, void *owner, uint32_t event, uint64_t data) {
  (void)cache;
  (void)owner;
  (void)event;
  (void)data;
}
