/*
** Directional occlusion, thickness and cavity sampling at a surface point:
** rays in a cone about an axis that only look at whether, and how far
** away, something is hit; nothing is shaded.  Each takes one ray level,
** raises the indirect depth while its rays are traced, draws its points
** from the level's occlusion counter and gives the level back.
**
** A cone the sample points cannot reach (a spread so small that no
** direction passes the cone test, or one of 2 pi, whose test nothing
** passes either) would keep a sampler drawing for ever: every sampler here
** stops after 16 N + 64 draws and answers what it has.
*/
#include <math.h>
#include <string.h>

#include <brevik/matrix.h>
#include <brevik/umath.h>
#include <talmor/rndr.h>

#include "raytrace_private.h"

static float Dot(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

/* The draws a cone sampler of N rays may make. */
static int32_t DrawLimit(int32_t N) { return 16 * N + 64; }

/* The axis made unit in place; 0 for a zero (or non-finite) axis. */
static int32_t UnitAxis(const float axis[3], float a[3]) {
  const double l2 = (double)axis[0] * axis[0] + (double)axis[1] * axis[1] + (double)axis[2] * axis[2];
  if (!(l2 > 0.0) || !isfinite(l2))
    return 0;
  const double f = 1.0 / sqrt(l2);
  for (int k = 0; k < 3; k++)
    a[k] = (float)((double)axis[k] * f);
  return 1;
}

/*
** The mean capped hit distance over the cone: directional occlusion
** (rays that leave the surface) or, with inward, thickness (rays that
** enter it, meeting back faces too).
*/
static float ConeDistance(Bucket *bucket, const float origin[3], const float axis[3], const SurfaceNormals *normals,
                          int32_t rayCount, float maxDistance, float spread, float cutoffAngle, float countScale,
                          int32_t sameSurfaceOnly, int32_t inward) {
  float a[3];
  if (!UnitAxis(axis, a))
    return 1.0f;
  if (!bucket || !normals)
    return 0.0f;
  int32_t N = Fnint(countScale * (float)rayCount);
  if (N < 1)
    N = 1;
  const float cs = cosf(spread), cc = cosf(cutoffAngle);
  Matrix frame;
  RayAxisFrame(&frame, a);
  const float *g = normals->gNorm;
  float gs[3];
  memcpy(gs, g, sizeof gs);
  GV *v = RayOcclusionPush(bucket, rayCount);
  if (!v)
    return 0.0f;
  SVPktRay *ray = SVRayPacket(v);
  for (int k = 0; k < 3; k++)
    ray->origin[k] = (double)origin[k];
  ray->farDistance = maxDistance;
  uint32_t flags = RAYf_SURFACES | RAYf_CLIP | 0x100u | RAYf_OCCLUSION;
  if (inward)
    flags |= RAYf_TWOSIDED | RAYf_BACKFACES;
  if (sameSurfaceOnly)
    flags |= RAYf_PARENTSURF;
  const SVPktSurfNormal *hitNormals = SVSurfNormalPacket(v);
  RaySequence seq;
  RaySequenceBegin(&seq, bucket, bucket->occlusionCounters, bucket->samplePixelX, bucket->samplePixelY);
  const int32_t limit = DrawLimit(N);
  double sum = 0.0;
  int32_t accepted = 0, counted = 0, k = 0;
  while (accepted < N && k < limit) {
    float u, w, d[3];
    RaySequencePoint(&seq, k++, &u, &w);
    RayConeDirection(&frame, u, w, spread, d);
    if (!(Dot(a, d) > cs))
      continue;
    accepted++;
    const float side = Dot(gs, d);
    if (inward ? !(side <= 0.0f) : !(side >= 0.0f))
      continue;
    memcpy(ray->direction, d, sizeof ray->direction);
    ray->rayFlags = flags;
    float t = RayEvaluate(bucket, v);
    if (t > 0.0f && cutoffAngle != 0.0f && hitNormals && Dot(hitNormals->gNorm, gs) > cc)
      t = -1.0f;
    t = t <= 0.0f ? maxDistance : fminf(t, maxDistance);
    sum += (double)t;
    counted++;
  }
  RaySequenceEnd(&seq, k);
  RayOcclusionPop(bucket);
  return counted > 0 ? (float)(sum / (double)counted) : maxDistance;
}

/* RaySampleDirOcclusion: see raytrace.h. */
float RaySampleDirOcclusion(Bucket *bucket, const float origin[3], const float axis[3], const SurfaceNormals *normals,
                            int32_t rayCount, float maxDistance, float spread, float cutoffAngle, float countScale,
                            int32_t sameSurfaceOnly) {
  return ConeDistance(bucket, origin, axis, normals, rayCount, maxDistance, spread, cutoffAngle, countScale,
                      sameSurfaceOnly, 0);
}

/* RaySampleThickness: see raytrace.h. */
float RaySampleThickness(Bucket *bucket, const float origin[3], const float axis[3], const SurfaceNormals *normals,
                         int32_t rayCount, float maxDistance, float spread, float cutoffAngle, float countScale,
                         int32_t sameSurfaceOnly) {
  return ConeDistance(bucket, origin, axis, normals, rayCount, maxDistance, spread, cutoffAngle, countScale,
                      sameSurfaceOnly, 1);
}

/* The signed bend b held to [minAngle, maxAngle] in magnitude (0 counts as negative). */
static float BendLimits(float b, float minAngle, float maxAngle) {
  if (fabsf(b) < minAngle)
    b = b > 0.0f ? minAngle : -minAngle;
  if (fabsf(b) > maxAngle)
    b = b > 0.0f ? maxAngle : -maxAngle;
  return b;
}

/* RaySampleCavity: see raytrace.h. */
float RaySampleCavity(Bucket *bucket, const float origin[3], const float axis[3], const SurfaceNormals *normals,
                      int32_t rayCount, float lift, float maxDistance, float spread, float minAngle, float maxAngle,
                      float countScale, int32_t sameSurfaceOnly, int32_t mode) {
  float a[3];
  if (!UnitAxis(axis, a) || !bucket || !normals)
    return 0.0f;
  int32_t N = bucket->nestingCounters[3] > 0 ? Fnint((float)rayCount * countScale) : Fnint((float)rayCount);
  if (N < 1)
    N = 1;
  const float L = 4.0f * lift;
  Matrix frame;
  RayAxisFrame(&frame, a);
  const float cs = cosf(spread);
  float n[3];
  memcpy(n, normals->wNorm0, sizeof n);
  GV *v = RayOcclusionPush(bucket, rayCount);
  if (!v)
    return 0.0f;
  SVPktRay *ray = SVRayPacket(v);
  uint32_t flags = mode != 0 ? RAYf_SURFACES | RAYf_CLIP | 0x100u | RAYf_OCCLUSION
                             : RAYf_SURFACES | RAYf_CLIP | RAYf_OCCLUSION;
  if (sameSurfaceOnly)
    flags |= RAYf_PARENTSURF;
  memcpy(ray->direction, a, sizeof ray->direction);
  ray->farDistance = maxDistance;
  ray->nearDistance = 0.0f;
  const SVPktSurfNormal *hitNormals = SVSurfNormalPacket(v);
  RaySequence seq;
  RaySequenceBegin(&seq, bucket, bucket->occlusionCounters, bucket->pixelX, bucket->pixelY);
  const int32_t limit = DrawLimit(N);
  double S = 0.0, W = 0.0;
  int32_t traced = 0, hits = 0, j = 0;
  while (traced < N && j < limit) {
    float u, w, d1[3], d2[3];
    RaySequencePoint(&seq, j, &u, &w);
    RayConeDirection(&frame, u, w, spread, d1);
    j++;
    if (!(Dot(a, d1) > cs))
      continue;
    /* The origin lifted against the cone, 0.8 lift from the point. */
    double P[3];
    for (int k = 0; k < 3; k++) {
      P[k] = (double)(origin[k] - lift * d1[k]);
      P[k] += 0.2 * ((double)origin[k] - P[k]);
    }
    RaySequencePoint(&seq, j, &u, &w);
    RayConeDirection(&frame, u, w, spread, d2);
    if (!(Dot(a, d2) > cs))
      continue;
    traced++;
    memcpy(ray->origin, P, sizeof ray->origin);
    memcpy(ray->direction, d2, sizeof ray->direction);
    ray->rayFlags = flags;
    ray->nearDistance = 0.0f;
    ray->importance = countScale;
    const float t = RayEvaluate(bucket, v);
    if (!(t > 0.0f && t <= L))
      continue;
    const float h[3] = {d2[0] * t, d2[1] * t, d2[2] * t};
    if (mode == 0) {
      hits++;
      S += (double)(Dot(n, h) + lift);
      continue;
    }
    /* From the point to the hit, its normal part removed. */
    float q[3];
    for (int k = 0; k < 3; k++)
      q[k] = (float)(P[k] + (double)h[k]) - origin[k];
    const float qn = Dot(n, q);
    for (int k = 0; k < 3; k++)
      q[k] -= n[k] * qn;
    const float l = sqrtf(Dot(q, q));
    /* A hit straight below the point has no tangential distance to bend over. */
    if (!(l >= 1e-12f))
      continue;
    hits++;
    for (int k = 0; k < 3; k++)
      q[k] /= l;
    const float f = (L - t) / L;
    const float *hn = hitNormals ? hitNormals->wNorm0 : n;
    const float c = Dot(n, hn);
    const float angle = acosf(c < -1.0f ? -1.0f : (c > 1.0f ? 1.0f : c));
    const float b = BendLimits(Dot(q, hn) < 0.0f ? -angle : angle, minAngle, maxAngle);
    S += (double)(b * f / l);
    W += (double)f;
  }
  RaySequenceEnd(&seq, j);
  RayOcclusionPop(bucket);
  if (hits == 0)
    return 0.0f;
  if (mode == 0)
    return (float)(S / (double)hits);
  if (mode == 1)
    return W > 0.0 ? (float)(S / W) : 0.0f;
  return 0.0f;
}
