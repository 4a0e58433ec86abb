/*
** What the samplers at a surface point share: the surface sample sequence,
** the power heuristic, the Oren-Nayar weighting of gather samples, and the
** weighting of gather rays that find light geometry or leave the scene.
*/
#include <math.h>
#include <string.h>

#include <brevik/jitter.h>
#include <talmor/rndr.h>

#include "raytrace_private.h"

static double Dot(const float a[3], const float b[3]) {
  return (double)a[0] * b[0] + (double)a[1] * b[1] + (double)a[2] * b[2];
}

/* v - n c, normalised in double precision (a zero vector stays zero). */
static void Tangential(const float v[3], const float n[3], double c, float out[3]) {
  double t[3], l = 0.0;
  for (int k = 0; k < 3; k++) {
    t[k] = (double)v[k] - (double)n[k] * c;
    l += t[k] * t[k];
  }
  l = l > 0.0 ? 1.0 / sqrt(l) : 0.0;
  for (int k = 0; k < 3; k++)
    out[k] = (float)(t[k] * l);
}

/* RaySequenceBegin: see raytrace_private.h. */
void RaySequenceBegin(RaySequence *q, const Bucket *bucket, uint16_t *counters, int32_t x, int32_t y) {
  const int32_t level = bucket->rayDepth < 0 ? 0 : bucket->rayDepth;
  SampleOffset2D(x, y, &q->ox, &q->oy);
  q->counter = &counters[level];
  q->start = *q->counter;
  q->scramble = level == 1
                    ? 0u
                    : (uint32_t)(15.0f * Jitter((uint32_t)bucket->pixelX, (uint32_t)bucket->pixelY, 0)) + 1u;
}

/* RaySequencePoint: see raytrace_private.h. */
void RaySequencePoint(const RaySequence *q, int32_t k, float *u, float *v) {
  const uint32_t index = (q->start + (uint32_t)k) ^ q->scramble;
  PoissonDiskOffsetSample((int32_t)(index & 0x7fffffffu), q->ox, q->oy, u, v);
}

/* RaySequenceEnd: see raytrace_private.h. */
void RaySequenceEnd(RaySequence *q, int32_t used) {
  *q->counter = (uint16_t)(*q->counter + (uint16_t)used);
}

/* RayPowerHeuristic: see raytrace_private.h. */
float RayPowerHeuristic(float a, float b) {
  const float den = a * a + b * b;
  return den > 0.0f ? a * a / den : 0.0f;
}

/* RayRoughBegin: see raytrace_private.h. */
void RayRoughBegin(RayRough *r, float roughness, const float n[3], const float g[3], const float direction[3]) {
  memset(r, 0, sizeof *r);
  if (!(roughness > 0.0f))
    return;
  r->on = 1;
  const double s2 = (double)roughness * roughness;
  r->A = 1.0 - 0.5 * s2 / (s2 + 0.33);
  r->B = 0.45 * s2 / (s2 + 0.09);
  memcpy(r->n, n, sizeof r->n);
  memcpy(r->g, g, sizeof r->g);
  const float v[3] = {-direction[0], -direction[1], -direction[2]};
  const double cr = fmax(Dot(n, v), Dot(g, v));
  r->thetaR = acos(fmin(cr, 1.0));
  Tangential(v, n, cr, r->vt);
}

/* RayRoughWeight: see raytrace_private.h. */
float RayRoughWeight(const RayRough *r, const float d[3]) {
  if (!r->on)
    return 1.0f;
  const double ci = fmax(Dot(r->n, d), Dot(r->g, d));
  const double thetaI = acos(fmin(ci, 1.0));
  float dt[3];
  Tangential(d, r->n, ci, dt);
  const double alpha = fmax(thetaI, r->thetaR), beta = fmin(thetaI, r->thetaR);
  return (float)(r->A + r->B * fmax(0.0, Dot(r->vt, dt)) * sin(alpha) * tan(beta));
}

/*
** The area a light is sampled over, as the reflection's weighting takes
** it: the solid angle of a distant light's disc, else a disc of the
** light's radius.
*/
static double LightArea(const LgtSource *light) {
  return light->directional ? 2.0 * M_PI * (1.0 - (double)light->coneCos)
                            : M_PI * (double)light->radius * (double)light->radius;
}

/* RayGatherEmitter: see raytrace_private.h. */
void RayGatherEmitter(Bucket *bucket, GV *vector, const float d[3], float c, float t, const double origin[3],
                      uint32_t flags) {
  const SVPktGeometry *geometry = SVGeometryPacket(vector);
  GeoSurface *surface = geometry ? geometry->surface : NULL;
  const LgtSource *light = surface ? (const LgtSource *)surface->lightRef : NULL;
  if (!light)
    return;
  SVPktRay *ray = SVRayPacket(vector);
  const SVPktSurfNormal *hit = SVSurfNormalPacket(vector);
  const double area = LightArea(light), cl = -Dot(hit->gNorm, d);
  const float pl = area > 0.0 && cl > 0.0 ? (float)((double)t * t / (cl * area)) : 0.0f;
  const float m = pl > 0.0f ? RayPowerHeuristic(c, pl) : 1.0f;
  float emitted[3];
  for (int k = 0; k < 3; k++)
    emitted[k] = ray->color[k] * m;
  if (surface->flags4 & GEOf4_TRANSPARENT) {
    const SVPktPosition *pos = SVPositionPacket(vector);
    for (int k = 0; k < 3; k++)
      ray->origin[k] = pos->wPos[k] + (double)d[k] * pos->bias;
    memcpy(ray->direction, d, sizeof ray->direction);
    ray->rayFlags = flags | RAYf_ENVIRONMENT;
    RayEvaluate(bucket, vector);
    ray->rayFlags = flags;
    memcpy(ray->origin, origin, sizeof ray->origin);
    for (int k = 0; k < 3; k++)
      emitted[k] += ray->color[k];
  }
  memcpy(ray->color, emitted, sizeof ray->color);
}

/* RayGatherEnvironment: see raytrace_private.h. */
void RayGatherEnvironment(EnvMap *map, const float d[3], float c, float color[3]) {
  if (!map)
    return;
  float radiance[3], pe = 0.0f;
  EnvMapLookup(map, d, radiance, &pe);
  const float m = RayPowerHeuristic(c, pe);
  for (int k = 0; k < 3; k++)
    color[k] = radiance[k] * m;
}
