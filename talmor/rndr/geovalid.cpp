/*
** Lazy surface validation.
**
** Not yet complete: validation builds nothing yet (no segments are
** sampled and group children are not collected); it reports success.
*/
#include "talmor/rndr.h"

#include "rndr/geocache_private.h"

/* GeoSurfaceValidate (not yet complete): 1. */
int32_t GeoSurfaceValidate(GeoSurface *surface) {
  (void)surface;
  return 1;
}
