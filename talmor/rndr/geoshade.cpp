/*
** Surface shading setup from the element's shader.
**
** Not yet complete: the shader slices, feature offsets, UV gradients and
** the displacement and fur probes are made when surface shading is built;
** until then a surface takes no slices and its setup always succeeds.
*/
#include <string.h>

#include "talmor/rndr.h"

#include "rndr/geocache_private.h"

/* GeoSurfaceSetupShading (not yet complete): 1; no slices, no offsets. */
int32_t GeoSurfaceSetupShading(GeoSurface *surface) {
  (void)surface;
  return 1;
}

/*
** GeoSurfaceCopyShading (not yet complete: the strand, facet and mode
** flags come with surface shading): the shading values, the displaced and
** fur bits and the seven visibility bits with the option bit.
*/
void GeoSurfaceCopyShading(GeoSurface *d, const GeoSurface *s) {
  const uint8_t f1 = GEOf1_DISPLACED | GEOf1_FUR;
  const uint8_t f3 = GEOf3_VISIBILITY | GEOf3_OPTION;
  d->flags1 = (uint8_t)((d->flags1 & ~f1) | (s->flags1 & f1));
  d->flags2 = (uint8_t)((d->flags2 & ~GEOf2_VISIBILITY) | (s->flags2 & GEOf2_VISIBILITY));
  d->flags3 = (uint8_t)((d->flags3 & ~f3) | (s->flags3 & f3));
  d->sfPair = s->sfPair;
  memcpy(d->sfValues, s->sfValues, sizeof d->sfValues);
  d->sfLast = s->sfLast;
  d->sfScale = s->sfScale;
  d->bumpLevel = s->bumpLevel;
  d->shaderType = s->shaderType;
  d->uvGradient = s->uvGradient;
  d->tangentFlags = s->tangentFlags;
  d->nDerivPairs = s->nDerivPairs;
  d->fog = s->fog;
  d->displaceDist = s->displaceDist;
}
