/*
** Subsurface scattering and translucency of the default shading model.
** With a subsurface distance of 0 the surface is lit from its back side
** (the direct and indirect diffuse kernels with the normals and the view
** turned round and the subsurface colour as the diffuse colour); with a
** positive distance the ray tracer's subsurface sampler gathers the light
** scattered beneath it, absorbed by Beer-Lambert from the subsurface
** colour.
*/
#include <math.h>
#include <string.h>

#include "talmor/raytrace.h"
#include "talmor/shdr.h"
#include "shdrint.h"

static void Negate(float v[3]) { v[0] = -v[0], v[1] = -v[1], v[2] = -v[2]; }

/* The subsurface lobe of a sample that has one (ShadeSubsurface tested it): apart from it,
   so that a sample without one (nearly every one) is passed over without a stack frame. */
static __attribute__((noinline)) void Subsurface(GV *sample, DefaultShadeState *st) {
  SVPktParms *p = st->parms;
  const float *c = st->subsurfaceColor;
  Bucket *b = st->bucket;
  const RenderSettings *rs = b->settings;
  SVPktRay *ray = st->ray;
  const float importance = p->subsAmount * ray->importance * p->matImportance;
  const float w = RayImportanceRoulette(b, importance);
  if (w == 0.0f)
    return;
  p->subsAmount *= w;
  if (p->subsDist != 0.0f && b->nestingCounters[3] > 0 && !(rs->renderFlags & RENDERf_SSS_GI))
    return;
  const float rayImportance = ray->importance;
  ray->importance = importance * w;
  st->backSideLit = 1;
  SVPktShadeComponents *k = st->components;
  if (p->subsDist == 0.0f) {
    float diffuse[3], specular[3], direct[3], indirect[3];
    memcpy(diffuse, st->diffuseColor, sizeof diffuse);
    memcpy(specular, st->specularColor, sizeof specular);
    memcpy(direct, k->diffDir, sizeof direct);
    memcpy(indirect, k->diffInd, sizeof indirect);
    const int32_t brdf = p->shadingModel, tangent = st->tangentShading;
    const uint32_t flags = p->parmFlags;
    memcpy(st->diffuseColor, p->subsColor, sizeof st->diffuseColor);
    memset(st->specularColor, 0, sizeof st->specularColor);
    p->shadingModel = 0;
    p->parmFlags &= ~SVPARM_CONSERVE_ENERGY;
    st->tangentShading = 0;
    SVPktSurfNormal *n = st->normal;
    Negate(ray->direction);
    Negate(n->gNorm);
    Negate(n->wNorm0);
    Negate(n->wNorm);
    memset(k->diffDir, 0, sizeof k->diffDir);
    memset(k->diffInd, 0, sizeof k->diffInd);
    ShadeSampledLights(sample, st);
    if ((rs->renderFlags & RENDERf_INDIRECT) && (rs->renderFlags & RENDERf_GI_SSS))
      ShadeIndirectDiffuse(sample, st, 0);
    else
      for (int32_t i = 0; i < 3; i++)
        k->diffInd[i] += rs->ambient[i] * st->diffuseColor[i];
    for (int32_t i = 0; i < 3; i++)
      k->subsurface[i] = k->diffDir[i] + k->diffInd[i];
    memcpy(st->diffuseColor, diffuse, sizeof diffuse);
    memcpy(st->specularColor, specular, sizeof specular);
    p->shadingModel = brdf;
    p->parmFlags = flags;
    st->tangentShading = tangent;
    Negate(ray->direction);
    Negate(n->gNorm);
    Negate(n->wNorm0);
    Negate(n->wNorm);
    memcpy(k->diffDir, direct, sizeof direct);
    memcpy(k->diffInd, indirect, sizeof indirect);
  } else {
    const int32_t count = IrrCachePass((IrrCache *)b->irrCache) > 0 ? 1
                          : rs->subsSamples >= 1                  ? rs->subsSamples
                                                                  : p->subsSmps;
    const float s = st->position->bias + p->subsDist;
    float absorption[3], out[3];
    for (int32_t i = 0; i < 3; i++)
      absorption[i] = c[i] >= 0.000001f ? logf(c[i]) / s : 1.0f;
    const float at[3] = {(float)st->position->wPos[0], (float)st->position->wPos[1],
                         (float)st->position->wPos[2]};
    RaySampleSubsurface(b, at, st->normal->wNorm, count, ray->importance, s, p->subsDepth, p->subsPhase,
                        (p->parmFlags & SVPARM_SSS_SURFACE) != 0, absorption, out);
    memcpy(k->subsurface, out, sizeof out);
  }
  ray->importance = rayImportance;
  st->backSideLit = 0;
  for (int32_t i = 0; i < 3; i++)
    k->subsurface[i] *= p->subsAmount;
}

/* ShadeSubsurface: see shdrint.h. */
void ShadeSubsurface(GV *sample, DefaultShadeState *st) {
  const float *c = st->subsurfaceColor;
  if (!(st->parms->subsAmount > 0.0f) || (c[0] == 0.0f && c[1] == 0.0f && c[2] == 0.0f))
    return;
  Subsurface(sample, st);
}
