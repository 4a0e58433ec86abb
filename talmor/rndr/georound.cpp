/*
** The rounded-edge settings of a render surface.
*/
#include "talmor/rndr.h"

/* GeoSurfaceRounding: see rndr.h (not yet complete: no surface carries the settings yet). */
uint32_t GeoSurfaceRounding(const GeoSurface *surface, float *angle) {
  (void)surface;
  *angle = 0.0f;
  return 0;
}
