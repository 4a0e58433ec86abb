/*
** Clipping by the render's clipping volumes, at points of the geometry.
*/
#include "geocache_private.h"

/* VolCacheEvalClipping: not yet complete, the volume cache holds no
   clipping volumes yet, so no point is clipped. */
int32_t VolCacheEvalClipping(VolCache *cache, XObject vector, const double point[3], void **out) {
  (void)cache;
  (void)vector;
  (void)point;
  (void)out;
  return 0;
}
