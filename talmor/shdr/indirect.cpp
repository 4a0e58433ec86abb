/*
** Indirect diffuse illumination of the default shading model: the light
** reaching a sample from other surfaces and from the environment, by the
** render's ambient colour, the irradiance cache, hemisphere sampling,
** environment samples and the photon map, then the environment
** reflections of blurred reflections.
**
** Not yet complete: the irradiance-cache origin is not carried back to
** shutter open for moving surfaces, the orthographic camera's footprint is
** the perspective one, and the shade inspector records nothing.
*/
#include <math.h>
#include <string.h>

#include "talmor/raytrace.h"
#include "talmor/rndr.h"
#include "talmor/shdr.h"
#include "shdrint.h"
#include "../rndr/geocache_private.h"

static float Dot(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
static int32_t IsBlack(const float c[3]) { return c[0] == 0.0f && c[1] == 0.0f && c[2] == 0.0f; }

/* A float the surface kept of its "surfFlags" values (0 shading rate ... 4). */
static float SurfaceValue(const GeoSurface *s, int32_t i, float none) {
  float v = none;
  if (s)
    memcpy(&v, &s->sfValues[i], sizeof v);
  return v;
}

/* sqrt(a^2 / max(|d . n|, 1/64)): a footprint seen along d on a surface of normal n. */
static float Footprint(float a, const float d[3], const float n[3]) {
  return sqrtf(a * a / fmaxf(fabsf(Dot(d, n)), 0.015625f));
}

/* The origin of the sample's rays: the hit moved back along the ray by its bias. */
static void HitOrigin(const DefaultShadeState *st, float origin[3]) {
  const SVPktPosition *pos = st->position;
  for (int32_t i = 0; i < 3; i++)
    origin[i] = (float)(pos->wPos[i] - (double)(st->ray->direction[i] * pos->bias));
}

/* The environment samples of a blurred reflection (EnvironmentReflection tested it): apart
   from it, so that a sample without one (nearly every one) is passed over without a frame. */
static __attribute__((noinline)) void EnvironmentReflectionSamples(GV *sample, DefaultShadeState *st) {
  const RenderSettings *rs = st->bucket->settings;
  const SVPktParms *p = st->parms;
  float origin[3];
  HitOrigin(st, origin);
  const float w = st->ray->importance * p->matImportance * ShadeLuminance(st->reflectionColor, 0);
  float scratch[3];
  ShadeEnvironmentSamples(st, sample, origin, rs->envRays, w, scratch, NULL);
}

/* The environment reflections of a blurred reflection, when nothing else took them. */
static inline void EnvironmentReflection(GV *sample, DefaultShadeState *st) {
  if (IsBlack(st->reflectionColor) || !st->reflectEnvironment || !(st->parms->rough > 0.0f) ||
      !(st->bucket->settings->envFlags & 0x2))
    return;
  EnvironmentReflectionSamples(sample, st);
}

/*
** The indirect light of a sample from its rays, the irradiance cache and the environment
** samples (not the ambient colour), added to the components: 1 when the environment samples
** were taken, 0 when not, -1 when the roulette ended the sample (its environment reflections
** taken, nothing else written).  Apart from ShadeIndirectDiffuse, so that a sample lit by the
** ambient colour alone takes no frame of it.
*/
static __attribute__((noinline)) int32_t SampledIndirect(GV *sample, DefaultShadeState *st, const GeoSurface *surface,
                                                         int32_t mode, int32_t indirect, int32_t wantSecondSum) {
  Bucket *b = st->bucket;
  const RenderSettings *rs = b->settings;
  const SVPktParms *p = st->parms;
  const SVPktRay *ray = st->ray;
  const SVPktPosition *pos = st->position;
  SVPktShadeComponents *k = st->components;
  const int32_t cache =
      mode == 2 && ((indirect == 0 && (rs->irrUsage & 0x1)) || (indirect == 1 && (rs->irrUsage & 0x2)));
  int32_t envTaken = 0;
  float origin[3];
  HitOrigin(st, origin);
  const float s = 1.0f - SurfaceValue(surface, 3, 1.0f);
  float m = indirect == 0 ? SurfaceValue(surface, 2, 1.0f) : 1.0f;
  float importance = ray->importance;
  if (!st->lightOutputsWanted)
    importance *= ShadeLuminance(st->diffuseColor, rs->sqrtLuminance) * p->matImportance;
  const float g = RayImportanceRoulette(b, importance);
  if (g == 0.0f) {
    EnvironmentReflection(sample, st);
    return -1;
  }
  m *= g;
  const float hemisphere = g * importance;
  float irr[3] = {0.0f, 0.0f, 0.0f}, second[3] = {0.0f, 0.0f, 0.0f};
  float *secondOut = wantSecondSum ? second : NULL;
  const SVPktSurfNormal *nrm = st->normal;
  int32_t skipEnvironment = 0;
  if (cache) {
    float pixel, own;
    if (rs->renderMode >= 5) {
      pixel = own = pos->spot;
    } else {
      float d[3], spread;
      if (b->rayDepth == 0) {
        memcpy(d, ray->direction, sizeof d);
        spread = rs->pixelSpread * ray->distance;
      } else {
        double e[3], l = 0.0;
        for (int32_t i = 0; i < 3; i++) {
          e[i] = pos->wPos[i] - (double)b->cameraPos[i];
          l += e[i] * e[i];
        }
        l = sqrt(l);
        for (int32_t i = 0; i < 3; i++)
          d[i] = l > 0.0 ? (float)(e[i] / l) : 0.0f;
        spread = (float)l * rs->pixelSpread;
      }
      pixel = Footprint(spread, d, nrm->gNorm);
      const float r = b->rayDepth == 0 && IrrCachePass((IrrCache *)b->irrCache) > 0 ? 0.25f * pos->spot : pos->spot;
      own = Footprint(r, ray->direction, nrm->gNorm);
    }
    if (indirect == 1 && pixel * rs->irrRatio > ray->distance) {
      RaySampleHemisphere(b, origin, ray->direction, nrm, st->diffuseRoughness, rs->irrRays, 1, hemisphere,
                          irr, secondOut);
    } else if (IrrCacheEstimateIrradiance(b, origin, ray->direction, nrm, st->diffuseRoughness, pixel, own,
                                          irr, secondOut, st->cacheIrradiance)) {
      if (indirect > 0) {
        if (rs->irrDirect2)
          st->lightingDone = 1;
        skipEnvironment = 1;
      }
    } else {
      RaySampleHemisphere(b, origin, ray->direction, nrm, st->diffuseRoughness, rs->irrRays, 0, hemisphere,
                          irr, secondOut);
    }
  } else {
    RaySampleHemisphere(b, origin, ray->direction, nrm, st->diffuseRoughness, rs->indirectRays, 0, hemisphere,
                        irr, secondOut);
  }
  if (rs->envSample && !skipEnvironment) {
    float w = hemisphere;
    if (st->reflectEnvironment && p->rough > 0.0f && (rs->envFlags & 0x2))
      w = fmaxf(w, ray->importance * p->matImportance * ShadeLuminance(st->reflectionColor, rs->sqrtLuminance));
    float e[3], e2[3];
    ShadeEnvironmentSamples(st, sample, origin, rs->envRays, w, e, wantSecondSum ? e2 : NULL);
    for (int32_t i = 0; i < 3; i++) {
      irr[i] += e[i];
      if (wantSecondSum)
        second[i] += e2[i];
    }
    envTaken = 1;
  }
  if (s != 0.0f) {
    const float l = 0.3f * irr[0] + 0.59f * irr[1] + 0.11f * irr[2];
    const float l2 = 0.3f * second[0] + 0.59f * second[1] + 0.11f * second[2];
    for (int32_t i = 0; i < 3; i++) {
      irr[i] += (l - irr[i]) * s;
      second[i] += (l2 - second[i]) * s;
    }
  }
  for (int32_t i = 0; i < 3; i++) {
    k->illumInd[i] += irr[i] * m;
    if (wantSecondSum)
      k->illumUns[i] += second[i] * m;
  }
  return envTaken;
}

/* The caustics of the photon map at the sample, added to its indirect illumination. */
static __attribute__((noinline)) void AddCaustics(DefaultShadeState *st, const GeoSurface *surface,
                                                  int32_t indirect) {
  Bucket *b = st->bucket;
  const RenderSettings *rs = b->settings;
  const SVPktPosition *pos = st->position;
  const int32_t few = indirect > 0 || st->ray->importance < 0.0009f;
  float pos3[3] = {(float)pos->wPos[0], (float)pos->wPos[1], (float)pos->wPos[2]}, e[3];
  PhotonMapEstimateIrradiance((PhotonMap *)b->photonMap, pos3, st->normal->wNorm, 0.5f, few ? 4 : rs->causticsLocal,
                              e);
  const float m = indirect == 0 ? SurfaceValue(surface, 2, 1.0f) : 1.0f;
  for (int32_t i = 0; i < 3; i++)
    st->components->illumInd[i] += e[i] * m * rs->causticsMultiplier;
}

/* ShadeIndirectDiffuse: see shdrint.h. */
void ShadeIndirectDiffuse(GV *sample, DefaultShadeState *st, int32_t wantSecondSum) {
  Bucket *b = st->bucket;
  const RenderSettings *rs = b->settings;
  SVPktShadeComponents *k = st->components;
  const GeoSurface *surface = st->geometry ? st->geometry->surface : NULL;
  const int32_t mode = surface ? GeoSurfaceShadingMode(surface, 0) : 1;
  const int32_t indirect = b->nestingCounters[3];
  for (int32_t i = 0; i < 3; i++)
    k->illumInd[i] = 0.0f;
  if (IsBlack(st->diffuseColor) && !st->lightOutputsWanted) {
    EnvironmentReflection(sample, st);
    return;
  }
  int32_t envTaken = 0;
  if (!(rs->renderFlags & RENDERf_INDIRECT) || indirect >= rs->indirectLimit || mode == 0) {
    const __m128 ambient = ShadeLoad3(rs->ambient);
    ShadeStore3(k->illumInd, ShadeLoad3(k->illumInd) + ambient);
    if (wantSecondSum)
      ShadeStore3(k->illumUns, ShadeLoad3(k->illumUns) + ambient);
  } else if ((envTaken = SampledIndirect(sample, st, surface, mode, indirect, wantSecondSum)) < 0) {
    return;
  }
  if ((rs->renderFlags & RENDERf_CAUSTICS) && b->photonMap)
    AddCaustics(st, surface, indirect);
  const SVPktParms *p = st->parms;
  const float loss = (p->parmFlags & SVPARM_CONSERVE_ENERGY) && p->reflFresnel > 0.0f ? 1.0f - st->fresnelWeight : 1.0f;
  ShadeStore3(k->diffInd, ShadeLoad3(k->illumInd) * ShadeLoad3(st->diffuseColor) * _mm_set1_ps(loss));
  if (!envTaken)
    EnvironmentReflection(sample, st);
}

/* ShadeIndirectIllumination: see shdrint.h. */
void ShadeIndirectIllumination(GV *sample, DefaultShadeState *state, int32_t wantSecondSum) {
  ShadeIndirectDiffuse(sample, state, wantSecondSum);
}
