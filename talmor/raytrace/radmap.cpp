/*
** Radiance maps: the cube-face cells of the directions around a point, the
** radiance added to them, merged and read back, and the sampler that
** fills a map by tracing one ray through every cell above a surface.
*/
#include <math.h>
#include <string.h>

#include "raytrace_private.h"

/* RadMapClear: see raytrace.h. */
void RadMapClear(RadMap *map) {
  if (map)
    memset(map, 0, sizeof *map);
}

/* The cell of a direction: 1 with face, u and v, or 0 for a zero or not finite direction. */
static int32_t Cell(const float d[3], int32_t *face, int32_t *u, int32_t *v) {
  if (!isfinite(d[0]) || !isfinite(d[1]) || !isfinite(d[2]))
    return 0;
  const float ax = fabsf(d[0]), ay = fabsf(d[1]), az = fabsf(d[2]);
  int32_t axis, ia, ib;
  if (ax > ay && ax > az)
    axis = 0, ia = 1, ib = 2;
  else if (ay >= ax && ay > az)
    axis = 1, ia = 2, ib = 0;
  else
    axis = 2, ia = 1, ib = 0;
  const float c = d[axis];
  if (c == 0.0f)
    return 0;
  const float s = 1.0f / fabsf(c);
  const float a = d[ia] * s, b = d[ib] * s;
  int32_t iu = (int32_t)(((double)a + 1.0) * 4.0), iv = (int32_t)(((double)b + 1.0) * 4.0);
  iu = iu < 0 ? 0 : (iu > 7 ? 7 : iu);
  iv = iv < 0 ? 0 : (iv > 7 ? 7 : iv);
  *face = 2 * axis + (c < 0.0f ? 1 : 0);
  *u = iu;
  *v = iv;
  return 1;
}

/* RadMapDirectionToIndices: see raytrace.h. */
void RadMapDirectionToIndices(const float direction[3], int32_t *face, int32_t *u, int32_t *v) {
  int32_t f = -1, a = -1, b = -1;
  if (!Cell(direction, &f, &a, &b))
    f = a = b = -1;
  *face = f;
  *u = a;
  *v = b;
}

/* RadMapIndicesToDirection: see raytrace.h. */
void RadMapIndicesToDirection(int32_t face, int32_t u, int32_t v, float direction[3]) {
  direction[0] = direction[1] = direction[2] = 0.0f;
  if (face < 0 || face > 5 || u < 0 || u > 7 || v < 0 || v > 7)
    return;
  const double a = u - 3.5, b = v - 3.5, side = face & 1 ? -4.0 : 4.0;
  double d[3];
  switch (face >> 1) {
    case 0: d[0] = side, d[1] = a, d[2] = b; break;
    case 1: d[0] = b, d[1] = side, d[2] = a; break;
    default: d[0] = b, d[1] = a, d[2] = side; break;
  }
  const double l = sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  for (int k = 0; k < 3; k++)
    direction[k] = (float)(d[k] / l);
}

/* RadMapAddRadiance: see raytrace.h. */
void RadMapAddRadiance(RadMap *map, const float direction[3], const float radiance[3]) {
  int32_t f, u, v;
  if (!map || !Cell(direction, &f, &u, &v))
    return;
  for (int k = 0; k < 3; k++)
    map->radiance[f][u][v][k] += radiance[k];
  map->weight[f][u][v] += 1.0f;
}

/* RadMapGetRadiance: see raytrace.h. */
int32_t RadMapGetRadiance(RadMap *map, const float direction[3], float radiance[3]) {
  int32_t f, u, v;
  if (!map || !Cell(direction, &f, &u, &v))
    return 0;
  const float w = map->weight[f][u][v];
  if (!(w != 0.0f))
    return 0;
  for (int k = 0; k < 3; k++)
    radiance[k] = map->radiance[f][u][v][k] / w;
  return 1;
}

/* RadMapAddMap: see raytrace.h. */
void RadMapAddMap(RadMap *target, const RadMap *source, float weight) {
  if (!target || !source)
    return;
  for (int f = 0; f < 6; f++)
    for (int u = 0; u < 8; u++)
      for (int v = 0; v < 8; v++) {
        const float w = source->weight[f][u][v];
        if (!(w > 0.0f))
          continue;
        for (int k = 0; k < 3; k++)
          target->radiance[f][u][v][k] += source->radiance[f][u][v][k] * weight;
        target->weight[f][u][v] += w * weight;
      }
}

/*
** RaySampleRadMap: see raytrace.h.  The rays share one level; the spread
** is that of a gather of 192 rays, half the cells.
*/
void RaySampleRadMap(Bucket *bucket, const float origin[3], const float normal[3], RadMap *map) {
  if (!bucket || !map)
    return;
  GV *vector = RayPush(bucket);
  if (!vector)
    return;
  bucket->nestingCounters[3]++;
  SVPktRay *ray = SVRayPacket(vector);
  ray->spread = 0.18090032f;
  for (int k = 0; k < 3; k++)
    ray->origin[k] = origin[k];
  ray->nearDistance = 1e-12f;
  ray->rayFlags = RAYf_SURFACES | RAYf_VOLUMES | RAYf_ENVIRONMENT | RAYf_CLIP | RAYf_SHADE | RAYf_REFLECTION;
  for (int f = 0; f < 6; f++)
    for (int u = 0; u < 8; u++)
      for (int v = 0; v < 8; v++) {
        float d[3];
        RadMapIndicesToDirection(f, u, v, d);
        memcpy(ray->direction, d, sizeof d);
        if (!((double)normal[0] * d[0] + (double)normal[1] * d[1] + (double)normal[2] * d[2] > 0.0))
          continue;
        ray->importance = 1.0f / 192.0f;
        RayEvaluate(bucket, vector);
        for (int k = 0; k < 3; k++)
          map->radiance[f][u][v][k] += ray->color[k];
        map->weight[f][u][v] += 1.0f;
      }
  bucket->nestingCounters[3]--;
  RayPop(bucket);
}
