/*
** Fur placement on segments.
**
** Not yet complete: no strand is grown yet; a segment is only marked done.
*/
#include "talmor/rndr.h"

#include "rndr/geocache_private.h"

/* GeoSegmentGenerateFur (segment, surface, thread index) (not yet complete): furDone, no strands. */
void GeoSegmentGenerateFur(GeoSegment *g, GeoSurface *s, int32_t threadIndex) {
  (void)s;
  (void)threadIndex;
  GeoSegFlagsSet(g, GEOSf_FUR_DONE);
}
