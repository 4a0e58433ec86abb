/*
** Subsurface scattering samples of the ray tracer: from a start point a
** short way inside the object, rays in every direction look for the
** surface they leave it through; the irradiance arriving there, dimmed
** per channel by the path travelled, is averaged.  The rays carry the
** subsurface kind, so they meet only surfaces visible to it.  Unlike the
** other samplers at a point, this one leaves the indirect depth alone.
*/
#include <math.h>
#include <string.h>

#include <brevik/umath.h>
#include <talmor/rndr.h>
#include <talmor/shdr.h>

#include "raytrace_private.h"

static float Dot(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

/*
** The exit of a ray that met a clipping volume: where it leaves the
** volume, its normals turned round; 0 when the volume names no cap.  The
** answer is the volume's element, not a surface: the ray keeps the
** surface its evaluation named (the boundary's) and only counts with one.
*/
static int32_t ClipExit(Bucket *bucket, GV *v, SVPktRay *ray, float *t) {
  SVPktSurfNormal *normals = SVSurfNormalPacket(v);
  SVPktGeometry *geometry = SVGeometryPacket(v);
  float out = *t;
  if (!RayClipIntersection(bucket, SVPositionPacket(v), normals, ray, &out)) {
    geometry->surface = NULL;
    return 0;
  }
  *t = out;
  for (int k = 0; k < 3; k++) {
    normals->gNorm[k] = -normals->gNorm[k];
    normals->wNorm0[k] = -normals->wNorm0[k];
    normals->wNorm[k] = -normals->wNorm[k];
  }
  return 1;
}

/* RaySampleSubsurface: see raytrace.h. */
void RaySampleSubsurface(Bucket *bucket, const float origin[3], const float normal[3], int32_t rayCount,
                         float countScale, float depth, float exitLimit, float bias, int32_t sameSurfaceOnly,
                         const float attenuation[3], float color[3]) {
  color[0] = color[1] = color[2] = 0.0f;
  if (!bucket)
    return;
  int32_t N = Fnint(countScale * (float)rayCount);
  if (N < 1)
    N = 1;
  const int32_t below = bucket->rayDepth;
  GV *v = RayPush(bucket);
  if (!v)
    return;
  const int32_t level = bucket->rayDepth;
  SVPktRay *ray = SVRayPacket(v);
  ray->spread = sqrtf(6.2831855f / (float)(rayCount > 1 ? rayCount : 1));
  uint32_t flags = RAYf_SUBSURFACE | 0x1000u | RAYf_CLIP | RAYf_TWOSIDED | RAYf_SURFACES;
  if (sameSurfaceOnly)
    flags |= RAYf_PARENTSURF;
  const SVPktPosition *own = below >= 0 ? SVPositionPacket(bucket->depthVectors[below]) : NULL;
  const float nearDistance = own ? own->bias : 0.0f;
  ray->rayFlags = flags;
  ray->nearDistance = nearDistance;
  for (int k = 0; k < 3; k++) {
    ray->origin[k] = (double)origin[k];
    ray->direction[k] = -normal[k];
  }
  /* The start point: depth below the surface, never past the middle of a thin object. */
  const float entry = RayEvaluate(bucket, v);
  const float z = entry > 0.0f ? fminf(depth, 0.5f * entry) : depth;
  double start[3];
  for (int k = 0; k < 3; k++)
    start[k] = (double)origin[k] - (double)z * (double)normal[k];
  flags |= RAYf_BACKFACES;
  const float lean = (bias - 1.0f) + bias;
  RaySequence seq;
  RaySequenceBegin(&seq, bucket, bucket->subsurfaceCounters, bucket->samplePixelX + 47 * level,
                   bucket->samplePixelY + 101 * level);
  const SVPktGeometry *geometry = SVGeometryPacket(v);
  const SVPktPosition *exit = SVPositionPacket(v);
  const SVPktSurfNormal *exitNormals = SVSurfNormalPacket(v);
  SVPktClip *clip = SVClipPacket(v);
  float sum[3] = {0.0f, 0.0f, 0.0f};
  for (int32_t i = 0; i < N; i++) {
    float u, w;
    RaySequencePoint(&seq, i, &u, &w);
    const float c = (w - 1.0f) + w, r = sqrtf(fmaxf(0.0f, 1.0f - c * c));
    const float phi = 6.2831855f * u;
    float d[3] = {r * cosf(phi), r * sinf(phi), c};
    if (bias != 0.5f) {
      for (int k = 0; k < 3; k++)
        d[k] += normal[k] * lean;
      const float l = sqrtf(Dot(d, d));
      if (!(l > 0.0f))
        continue;
      for (int k = 0; k < 3; k++)
        d[k] /= l;
    }
    memcpy(ray->origin, start, sizeof ray->origin);
    memcpy(ray->direction, d, sizeof ray->direction);
    ray->rayFlags = flags;
    ray->nearDistance = nearDistance;
    if (clip)
      clip->clipHitDist = 0.0f;
    float t = RayEvaluate(bucket, v);
    if (clip && clip->clipHitDist > 0.0f && !ClipExit(bucket, v, ray, &t))
      continue;
    if (!(t > 0.0f) || !geometry || !geometry->surface)
      continue;
    float q[3];
    for (int k = 0; k < 3; k++)
      q[k] = (float)(exit->wPos[k] - (double)origin[k]);
    /* The exit's own normal is the smooth one its hit fill wrote (a mesh hit leaves the
       shading normal to the shading: there it still holds the previous exit's), the one the
       irradiance at the exit is shaded with. */
    if (exitLimit != 0.0f && (-Dot(normal, q) > exitLimit || Dot(exitNormals->wNorm0, q) > exitLimit))
      continue;
    const float path = fmaxf(sqrtf(Dot(q, q)), depth);
    float a[3];
    for (int k = 0; k < 3; k++)
      a[k] = attenuation[k] <= 0.0f ? expf(attenuation[k] * path) : 0.0f;
    ray->importance = (0.3f * a[0] + 0.59f * a[1] + 0.11f * a[2]) * countScale / (float)N;
    if ((double)ray->importance < 1e-6)
      continue;
    SurfaceSampleIrradiance(geometry->surface, bucket, v);
    for (int k = 0; k < 3; k++) {
      ray->color[k] *= a[k];
      sum[k] += ray->color[k];
    }
  }
  RaySequenceEnd(&seq, N);
  RayPop(bucket);
  const float f = 1.0f / (float)N;
  for (int k = 0; k < 3; k++)
    color[k] = sum[k] * f;
}
