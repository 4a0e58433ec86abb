/*
** Replicators.
**
** Not yet complete: the replicator item type is not defined yet; the
** particle unit completes these functions in place.
*/
#include "talmor/psys.h"

/* ReplicatorItemType: not yet complete, 0 (no such type). */
int32_t ReplicatorItemType(void) { return 0; }

/* ReplicatorSourceCount: not yet complete, 0. */
int32_t ReplicatorSourceCount(CineItem *item) {
  (void)item;
  return 0;
}

/* ReplicatorSourceByIndex: not yet complete, null. */
CineItem *ReplicatorSourceByIndex(CineItem *item, int32_t index) {
  (void)item;
  (void)index;
  return NULL;
}

/* ReplicatorSourceOK: not yet complete, 0. */
int32_t ReplicatorSourceOK(CineItem *item, CineItem *replicator) {
  (void)item;
  (void)replicator;
  return 0;
}

/* ReplicatorParticle: not yet complete, null. */
CineItem *ReplicatorParticle(CineItem *item) {
  (void)item;
  return NULL;
}
