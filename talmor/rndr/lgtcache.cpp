/*
** The light cache: light sources with their light surfaces.
**
** Not yet complete: no source is collected yet, so no surface refers to
** one.
*/
#include "talmor/rndr.h"

#include "rndr/geocache_private.h"

/* LgtSourceForgetSurface (not yet complete: sources come with the light cache): nothing. */
void LgtSourceForgetSurface(void *source, GeoSurface *surface) {
  (void)source;
  (void)surface;
}
