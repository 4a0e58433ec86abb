/*
** The rounded-edge settings of a render surface.
*/
#include "talmor/rndr.h"

#include "rndr/geocache_private.h"

/* GeoSurfaceRounding: see rndr.h. */
uint32_t GeoSurfaceRounding(const GeoSurface *surface, float *angle) {
  *angle = 0.0f;
  if (!surface || !(surface->shadeBits & GEOsh_ROUNDED))
    return 0;
  *angle = surface->sfScale;
  return GEOROUND_ON | ((surface->shadeBits & GEOsh_ROUND_SAME) ? GEOROUND_SAME : 0u);
}
