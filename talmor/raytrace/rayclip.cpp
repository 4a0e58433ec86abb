/*
** Clipping along a ray: where a ray enters a clipping volume of the
** render's volume cache before its nearest surface hit.
**
** Not yet complete: the walk over the volume cache is built with the
** volumes along a ray; until then no boundary is found.
*/
#include "raytrace_private.h"

/* RayClipAlong: see raytrace_private.h.  Not yet complete: answers 0. */
double RayClipAlong(GV *vector, TraceRay *query) {
  (void)vector;
  (void)query;
  return 0.0;
}
