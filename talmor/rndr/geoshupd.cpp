/*
** Shader updates of surfaces already collected.
*/
#include "geocache_private.h"

/* GeoSurfaceUpdateShaders (surface): not yet complete, the surface keeps the slices it has. */
void GeoSurfaceUpdateShaders(GeoSurface *surface) { (void)surface; }
