/*
** What the samplers at a surface point share: the surface sample sequence,
** the axis frame and the direction mappings of the occlusion samplers, the
** power heuristic, the Oren-Nayar weighting of gather samples, and the
** weighting of gather rays that find light geometry or leave the scene.
*/
#include <math.h>
#include <string.h>

#include <brevik/jitter.h>
#include <brevik/matrix.h>
#include <brevik/vector.h>
#include <talmor/rndr.h>

#include "raytrace_private.h"

// Supplies the shared pieces of surface ray sampling: a point of a per-pixel sequence is mapped to
// a direction in a frame about an axis, the ray level is set up, and what comes back is weighted
// or averaged. State lives in the bucket's counters and time and in the level's ray packet, so the
// enter and leave calls must pair up around the tracing. A sequence reads its start when it begins
// and advances the bucket's counter only when it ends. Emitter and environment results share one
// power heuristic against the gather density.
static float Luminance(const float c[3]) { return 0.3f * c[0] + 0.59f * c[1] + 0.11f * c[2]; }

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

/* RaySequenceAt: see raytrace_private.h. */
void RaySequenceAt(RaySequence *q, const Bucket *bucket, int32_t x, int32_t y, uint32_t start, int32_t scrambled) {
  SampleOffset2D(x, y, &q->ox, &q->oy);
  q->counter = NULL;
  q->start = start;
  // The scramble is XORed into each index by RaySequencePoint, which permutes the order without
  // making two draws collide: with start 5 and scramble 3, draws 0 and 1 use indices 6 and 5. A
  // zero scramble, as at ray depth 1, walks the sequence in order.
  q->scramble = !scrambled || bucket->rayDepth == 1
                    ? 0u
                    : (uint32_t)(15.0f * Jitter((uint32_t)bucket->pixelX, (uint32_t)bucket->pixelY, 0)) + 1u;
}

/* RaySequenceBegin: see raytrace_private.h. */
void RaySequenceBegin(RaySequence *q, const Bucket *bucket, uint16_t *counters, int32_t x, int32_t y) {
  const int32_t level = bucket->rayDepth < 0 ? 0 : bucket->rayDepth;
  RaySequenceAt(q, bucket, x, y, counters[level], 1);
  // Set after RaySequenceAt, which clears the counter. A sequence begun through RaySequenceAt
  // alone therefore leaves no trace in the bucket when it ends.
  q->counter = &counters[level];
}

/* RaySequencePoint: see raytrace_private.h. */
void RaySequencePoint(const RaySequence *q, int32_t k, float *u, float *v) {
  // The start is a copy, so points stay reproducible for a given k until the end of the sequence,
  // whatever happens to the bucket's counter meanwhile. The mask below keeps the index
  // non-negative once it is cast to a signed type.
  const uint32_t index = (q->start + (uint32_t)k) ^ q->scramble;
  PoissonDiskOffsetSample((int32_t)(index & 0x7fffffffu), q->ox, q->oy, u, v);
}

/* RaySequenceEnd: see raytrace_private.h. */
void RaySequenceEnd(RaySequence *q, int32_t used) {
  // The counter is 16 bits wide and wraps: 65530 plus 10 used points gives 4, and the sequence
  // then repeats from its beginning.
  if (q->counter)
    *q->counter = (uint16_t)(*q->counter + (uint16_t)used);
}

/* RayAxisFrame: see raytrace_private.h. */
void RayAxisFrame(Matrix *frame, const float axis[3]) {
  const FVector a = {axis[0], axis[1], axis[2]};
  float heading = 0.0f, pitch = 0.0f;
  VectorToPolarF(&a, &heading, &pitch);
  MatrixIdent(frame);
  // The direction mappings build their samples around local +z, so the two rotations together must
  // carry +z onto the axis; their order matters because rotations do not commute.
  MatrixRotate(frame, (double)pitch, 0);
  MatrixRotate(frame, (double)heading, 1);
}

/* RayFrameDirection: see raytrace_private.h. */
void RayFrameDirection(const Matrix *frame, const float local[3], float d[3]) {
  for (int r = 0; r < 3; r++)
    d[r] = (float)(frame->m[r][0] * (double)local[0] + frame->m[r][1] * (double)local[1] +
                   frame->m[r][2] * (double)local[2]);
}

/* RayCosineDirection: see raytrace_private.h. */
void RayCosineDirection(const Matrix *frame, float u, float v, float d[3]) {
  const float phi = (float)(2.0 * M_PI * (double)u);
  // Taking the radius as the root of v spreads points evenly over the unit disc, and lifting them
  // to the hemisphere gives a density of cosine over pi. For v = 0.25 the radius is 0.5 and the
  // height about 0.866. v must not exceed 1, or the height is NaN.
  const float r = sqrtf(v);
  const float local[3] = {r * cosf(phi), r * sinf(phi), sqrtf(1.0f - v)};
  RayFrameDirection(frame, local, d);
}

/* RayConeDirection: see raytrace_private.h. */
void RayConeDirection(const Matrix *frame, float u, float v, float spread, float d[3]) {
  const float phi = (float)(2.0 * M_PI * (double)u);
  // The angle from the axis reaches half the spread, not the whole of it: v = 1 gives asin(1) *
  // spread / pi = spread / 2, and v = 0.25 gives spread / 6.
  const float theta = (float)(asin(sqrt((double)v)) * (double)spread / M_PI);
  const float s = sinf(theta);
  // The height is the non-negative root, so every direction lies in the hemisphere around the
  // axis.
  const float local[3] = {s * cosf(phi), s * sinf(phi), sqrtf(1.0f - s * s)};
  RayFrameDirection(frame, local, d);
}

/* RayOcclusionPush: see raytrace_private.h. */
GV *RayOcclusionPush(Bucket *bucket, int32_t rayCount) {
  GV *v = RayPush(bucket);
  if (!v)
    return NULL;
  // Raised only once a level was obtained, so a caller that gets NULL must not call
  // RayOcclusionPop.
  bucket->nestingCounters[3]++;
  // Each ray's spread is the root of its share of the hemisphere's 2 pi solid angle: 64 rays give
  // about 0.31. Counts below 1 are taken as 1, which avoids a division by zero.
  SVRayPacket(v)->spread = (float)sqrt(2.0 * M_PI / (double)(rayCount > 1 ? rayCount : 1));
  return v;
}

/* RayOcclusionPop: see raytrace_private.h. */
void RayOcclusionPop(Bucket *bucket) {
  bucket->nestingCounters[3]--;
  RayPop(bucket);
}

/* RayGatherEnter: see raytrace_private.h. */
int32_t RayGatherEnter(Bucket *bucket, RayGatherSaved *saved) {
  // The old values must be saved before they are zeroed, since RayGatherLeave restores them from
  // this record.
  saved->nesting = bucket->nestingCounters[1];
  saved->time = bucket->time;
  bucket->nestingCounters[1] = 0;
  bucket->time = 0.0f;
  return ++bucket->nestingCounters[3];
}

/* RayGatherLeave: see raytrace_private.h. */
void RayGatherLeave(Bucket *bucket, const RayGatherSaved *saved) {
  bucket->nestingCounters[3]--;
  bucket->nestingCounters[1] = saved->nesting;
  bucket->time = saved->time;
  // RayGatherEnter pushes no ray level, yet this pops one, so the caller must have pushed it
  // beforehand.
  RayPop(bucket);
}

/* RayGatherRay: see raytrace_private.h. */
uint32_t RayGatherRay(const Bucket *bucket, SVPktRay *ray, const float position[3], int32_t depth, double origin[3]) {
  const RenderSettings *rs = bucket->settings;
  // The caller gets its own copy of the origin because RayGatherEmitter moves the packet's origin
  // and needs the old one to put back.
  for (int k = 0; k < 3; k++)
    origin[k] = ray->origin[k] = (double)position[k];
  ray->nearDistance = 1e-12f;
  // Without a positive range the far distance already in the packet stays in force.
  if (rs->indirectRange > 0.0f)
    ray->farDistance = rs->indirectRange;
  uint32_t flags = RAYf_SURFACES | RAYf_ENVIRONMENT | RAYf_CLIP | RAYf_SHADE | RAYf_INDIRECT;
  if (rs->renderFlags & RENDERf_GI_VOLUMES)
    flags |= RAYf_VOLUMES;
  if (rs->envSample && depth == 1)
    flags &= ~RAYf_ENVIRONMENT;
  ray->rayFlags = flags;
  return flags;
}

/* RayStratumMerge: see raytrace_private.h. */
int32_t RayStratumMerge(HemiSample *record, const float (*radiance)[3], const float *inverse, const float *luminance,
                        int32_t m, int32_t reject, float sum[3]) {
  int32_t skip[2] = {-1, -1};
  // With reject the brightest sample is dropped, then the darkest of the others. Excluding the
  // first choice from the second search keeps the two distinct even when all luminances tie, so
  // exactly m - 2 remain. Luminances 2, 9, 1, 4 leave the samples with 2 and 4. Too few samples
  // return 0 with record and sum untouched.
  if (reject) {
    if (m < 3)
      return 0;
    for (int32_t e = 0; e < m; e++)
      if (skip[0] < 0 || luminance[e] > luminance[skip[0]])
        skip[0] = e;
    for (int32_t e = 0; e < m; e++)
      if (e != skip[0] && (skip[1] < 0 || luminance[e] < luminance[skip[1]]))
        skip[1] = e;
  } else if (m < 2) {
    return 0;
  }
  float mean[3] = {0.0f, 0.0f, 0.0f}, meanInverse = 0.0f;
  for (int32_t e = 0; e < m; e++) {
    if (e == skip[0] || e == skip[1])
      continue;
    for (int k = 0; k < 3; k++)
      mean[k] += radiance[e][k];
    meanInverse += inverse[e];
  }
  const float f = 1.0f / (float)(reject ? m - 2 : m);
  for (int k = 0; k < 3; k++) {
    // The sum is a running total over records: the old radiance is taken out before it is
    // overwritten and the new one added, so the total needs no second pass.
    sum[k] -= record->radiance[k];
    record->radiance[k] = mean[k] * f;
    sum[k] += record->radiance[k];
  }
  record->inverseDistance = meanInverse * f;
  record->luminance = Luminance(record->radiance);
  return 1;
}

/* RayInverseDistance: see raytrace_private.h. */
double RayInverseDistance(GV *vector, float t) {
  const SVPktParms *parms = SVParmsPacket(vector);
  const float a = parms ? parms->tranAmount : 0.0f, b = parms ? parms->matDissolve : 0.0f;
  if (a == 0.0f && b == 0.0f)
    return (double)(1.0f / t);
  // Both amounts are clamped to 0..1, so a see-through hit counts as less near but never as
  // negative. With t = 2 and both at 0.5 the result is 0.25 / 2 = 0.125.
  const double ca = a < 0.0f ? 0.0 : (a > 1.0f ? 1.0 : (double)a), cb = b < 0.0f ? 0.0 : (b > 1.0f ? 1.0 : (double)b);
  return (1.0 - ca) * (1.0 - cb) / (double)t;
}

/* RayPowerHeuristic: see raytrace_private.h. */
float RayPowerHeuristic(float a, float b) {
  const float den = a * a + b * b;
  // Densities 3 and 1 give 9 / 10. Two zero densities give 0 instead of a NaN.
  return den > 0.0f ? a * a / den : 0.0f;
}

/* RayRoughBegin: see raytrace_private.h. */
void RayRoughBegin(RayRough *r, float roughness, const float n[3], const float g[3], const float direction[3]) {
  memset(r, 0, sizeof *r);
  // A roughness of zero, below zero or NaN leaves the record cleared, and RayRoughWeight then
  // answers 1.
  if (!(roughness > 0.0f))
    return;
  r->on = 1;
  const double s2 = (double)roughness * roughness;
  r->A = 1.0 - 0.5 * s2 / (s2 + 0.33);
  r->B = 0.45 * s2 / (s2 + 0.09);
  memcpy(r->n, n, sizeof r->n);
  memcpy(r->g, g, sizeof r->g);
  const float v[3] = {-direction[0], -direction[1], -direction[2]};
  // The larger cosine of the two normals is used, and the cap at 1 keeps rounding from pushing
  // acos out of its domain.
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
  // The dot of the two unit tangents is the cosine of the azimuth between the directions, and the
  // clamp drops the term when they face apart. A zero tangent leaves just A.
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

/* RayEmitterWeight: see raytrace_private.h. */
float RayEmitterWeight(GV *vector, const float d[3], float c, float t) {
  const SVPktGeometry *geometry = SVGeometryPacket(vector);
  const GeoSurface *surface = geometry ? geometry->surface : NULL;
  const LgtSource *light = surface ? (const LgtSource *)surface->lightRef : NULL;
  // The negative value marks a hit that is no light; real weights lie in 0..1, so RayGatherEmitter
  // can tell them apart.
  if (!light)
    return -1.0f;
  const SVPktSurfNormal *hit = SVSurfNormalPacket(vector);
  const double area = LightArea(light), cl = -Dot(hit->gNorm, d);
  // For a disc light this turns a density over area into one over solid angle: t = 2, cosine 0.5
  // and area 4 give 4 / 2 = 2, and with c = 2 the weight is 0.5. A zero area or a hit from behind
  // gives no light density, so the gather ray takes the full weight of 1.
  const float pl = area > 0.0 && cl > 0.0 ? (float)((double)t * t / (cl * area)) : 0.0f;
  return pl > 0.0f ? RayPowerHeuristic(c, pl) : 1.0f;
}

/* RayGatherEmitter: see raytrace_private.h. */
void RayGatherEmitter(Bucket *bucket, GV *vector, const float d[3], float c, float t, const double origin[3],
                      uint32_t flags) {
  const float m = RayEmitterWeight(vector, d, c, t);
  if (m < 0.0f)
    return;
  // A non-negative weight proves that the geometry packet and its surface exist, so neither is
  // checked again.
  GeoSurface *surface = SVGeometryPacket(vector)->surface;
  SVPktRay *ray = SVRayPacket(vector);
  float emitted[3];
  // Kept aside because the second RayEvaluate below writes its own result into the packet's
  // colour.
  for (int k = 0; k < 3; k++)
    emitted[k] = ray->color[k] * m;
  if (surface->flags4 & GEOf4_TRANSPARENT) {
    const SVPktPosition *pos = SVPositionPacket(vector);
    // The ray resumes just past the transparent emitter, offset by the bias along d. What it finds
    // is added unweighted, and flags and origin are then restored for the caller.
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
  // Without a map the caller's colour is left as it was, not cleared.
  if (!map)
    return;
  float radiance[3], pe = 0.0f;
  EnvMapLookup(map, d, radiance, &pe);
  const float m = RayPowerHeuristic(c, pe);
  for (int k = 0; k < 3; k++)
    color[k] = radiance[k] * m;
}
