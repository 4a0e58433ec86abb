/*
** Fur guides.
**
** Not yet complete: no guide set is built or found yet.
*/
#include "talmor/rndr.h"

#include "rndr/geocache_private.h"

/* GeoGuidesScatter (fur context, surface) (not yet complete): no clump guides. */
void GeoGuidesScatter(GeoFurContext *context, GeoSurface *s) {
  (void)context;
  (void)s;
}

/* GeoGuidesFromCurves (segment, surface) (not yet complete): no guides. */
void GeoGuidesFromCurves(GeoSegment *g, GeoSurface *s) {
  (void)g;
  (void)s;
}

/* GeoGuidesAnchor (surface, sample vector, interface form) (not yet complete): nothing. */
void GeoGuidesAnchor(GeoSurface *s, GV *sample, XObject form) {
  (void)s;
  (void)sample;
  (void)form;
}

/* GeoSurfaceFindGuides (surface, shader type key) (not yet complete): null. */
GeoGuideSet *GeoSurfaceFindGuides(GeoSurface *s, int32_t shaderTypeKey) {
  (void)s;
  (void)shaderTypeKey;
  return NULL;
}

/* GeoSurfacePrepareFurGuides (surface) (not yet complete): no guide set is made. */
void GeoSurfacePrepareFurGuides(GeoSurface *s) { (void)s; }
