/*
** Surface generators.
**
** Not yet complete: the surface-generator item types are not defined yet;
** the particle unit completes these functions in place.
*/
#include "talmor/psys.h"

/* SurfGenLocIType: not yet complete, 0 (no such type). */
int32_t SurfGenLocIType(void) { return 0; }

/* SurfGenLocTestMask: not yet complete, 0. */
int32_t SurfGenLocTestMask(CineItem *item, CineItem *candidate) {
  (void)item;
  (void)candidate;
  return 0;
}

/* SurfGenIType: not yet complete, 0 (no such type). */
int32_t SurfGenIType(void) { return 0; }

/* SurfGenSource: not yet complete, null. */
CineItem *SurfGenSource(CineItem *locator) {
  (void)locator;
  return NULL;
}
