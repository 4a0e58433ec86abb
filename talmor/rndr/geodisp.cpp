/*
** Segment displacement.
**
** Not yet complete: displacement moves no vertex yet; a segment is reloaded
** when it was evicted, stamped and marked displaced as it stands.
*/
#include <brevik/ckpt.h>

#include "talmor/rndr.h"

#include "rndr/geocache_private.h"

/*
** GeoSegmentDisplace (segment, surface, bucket, thread index) (not yet
** complete): under the cache lock, once: an evicted segment reloaded, its
** load stamp taken, the displaced flag set with the vertices unmoved.
** Raises; the lock is free.
*/
void GeoSegmentDisplace(GeoSegment *g, GeoSurface *s, void *bucket, int32_t threadIndex) {
  (void)bucket;
  (void)threadIndex;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  GeoSlotFor(s->cache);
  GeoCacheLock();
  CkptArm0(1, GeoCacheUnlock);
  if (!(GeoSegFlags(g) & GEOSf_DISPLACED)) {
    if (!g->firstVert)
      GeoSegmentReload(g, s);
    g->loadStamp = s->cache->loadClock++;
    GeoSegFlagsSet(g, GEOSf_DISPLACED);
  }
  CkptEnd();
}
