/*
** Segment generation from a surface's Tableau element.
**
** Not yet complete: sampling makes no segments and welding does nothing
** until segment generation is built.
*/
#include "talmor/rndr.h"

#include "rndr/geocache_private.h"

/* GeoSurfaceSample (not yet complete): makes no segments. */
void GeoSurfaceSample(GeoSurface *surface) { (void)surface; }

/* GeoSegmentWeld (not yet complete): nothing to weld. */
void GeoSegmentWeld(GeoSegment *segment) { (void)segment; }
