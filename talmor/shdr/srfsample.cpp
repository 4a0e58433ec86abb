/*
** Shading of ray samples: a surface hit and its opacity.
**
** Not yet complete: no shading model runs yet; colours and opacities come
** from the test hooks (see shdr.h).
*/
#include <math.h>
#include <string.h>

#include "talmor/shdr.h"

static ShadeTestHooks gHooks;

/* ShadeSetTestHooks: see shdr.h. */
void ShadeSetTestHooks(const ShadeTestHooks *hooks) {
  if (hooks)
    gHooks = *hooks;
  else
    memset(&gHooks, 0, sizeof gHooks);
}

/* SurfaceSampleShade: not yet complete, the colour is the hook's (white). */
void SurfaceSampleShade(struct GeoSurface *surface, Bucket *bucket, GV *vector) {
  (void)bucket;
  SVPktRay *ray = SVRayPacket(vector);
  const SVPktPosition *pos = SVPositionPacket(vector);
  SVPktSurfNormal *nrm = SVSurfNormalPacket(vector);
  if (!ray)
    return;
  if (pos) {
    double d[3], len = 0.0;
    for (int k = 0; k < 3; k++) {
      d[k] = pos->wPos[k] - ray->origin[k];
      len += d[k] * d[k];
    }
    len = sqrt(len);
    if (len > 0.0)
      for (int k = 0; k < 3; k++)
        ray->direction[k] = (float)(d[k] / len);
    ray->distance = (float)len;
  }
  if (nrm)
    memcpy(nrm->wNorm, nrm->wNorm0, sizeof nrm->wNorm);
  float color[3] = {1.0f, 1.0f, 1.0f};
  if (gHooks.shade)
    gHooks.shade(surface, vector, color);
  memcpy(ray->color, color, sizeof color);
}

/* SurfaceSampleOpacity: not yet complete, the opacity is the hook's ((1, 1, 1)). */
void SurfaceSampleOpacity(struct GeoSurface *surface, Bucket *bucket, GV *vector) {
  (void)bucket;
  SVPktShadeOpacity *op = SVShadeOpacityPacket(vector);
  if (!op)
    return;
  float o[3] = {1.0f, 1.0f, 1.0f};
  if (gHooks.opacity)
    gHooks.opacity(surface, vector, o);
  memcpy(op->opacity, o, sizeof o);
}
