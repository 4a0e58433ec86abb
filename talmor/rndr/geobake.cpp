/*
** UV-border extension of bake segments.
**
** Not yet complete: no border strip is added yet.
*/
#include "talmor/rndr.h"

#include "rndr/geocache_private.h"

/* GeoSegmentExtendUVBorder (segment) (not yet complete): nothing. */
void GeoSegmentExtendUVBorder(GeoSegment *g) { (void)g; }
