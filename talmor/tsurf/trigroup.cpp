/*
** Triangle groups.
**
** Not yet complete: the triangle-group item type is not defined yet; the
** triangle-surface unit completes these functions in place.
*/
#include "talmor/tsurf.h"

/* TriGroupItemType: not yet complete, 0 (no such type). */
int32_t TriGroupItemType(void) { return 0; }

/* TriGroupToMesh: not yet complete, null. */
Mesh *TriGroupToMesh(void *group) {
  (void)group;
  return NULL;
}
