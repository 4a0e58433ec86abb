/*
** The four-wide bounding-volume hierarchies.
**
** Not yet complete: no hierarchy is built yet, so freeing one has nothing
** to give back.
*/
#include "rndr/geocache_private.h"

/* GeoBoxTreeFree (not yet complete): nothing. */
void GeoBoxTreeFree(GeoMult *root) { (void)root; }
