/*
** The ray stack of a bucket, the traversal query set-up of a ray, and ray
** evaluation.
**
** Not yet complete: RayEvaluate traces nothing yet (the geometry-cache
** traversal is not built).
*/
#include <math.h>

#include <brevik/ord.h>
#include <talmor/tblx.h>

#include "raytrace_private.h"

/* RayPush: see raytrace.h. */
GV *RayPush(Bucket *bucket) {
  if (!bucket || bucket->rayDepth >= BUCKET_DEPTHS - 2)
    return NULL;
  GV *vector = bucket->depthVectors[bucket->rayDepth + 1];
  if (!vector)
    return NULL; /* a bucket without its sample vectors has no stack */
  int32_t level = ++bucket->rayDepth;
  SVPktRay *ray = SVRayPacket(vector);
  if (level == 0) {
    const RenderSettings *s = bucket->settings;
    for (int k = 0; k < 4; k++)
      bucket->nestingCounters[k] = 0;
    for (int k = 0; k < 3; k++)
      ray->absorption[k] = 0.0f;
    ray->pathDistance = 0.0f;
    ray->importance = 1.0f;
    ray->mediumIndex = 1.0f;
    ray->wavelength = 0.0f;
    if (s->projection == 1) {
      ray->footprint = s->focusDistance * s->pixelAngle;
      ray->spread = 0.0f;
    } else {
      ray->footprint = 0.0f;
      ray->spread = s->pixelAngle;
    }
  } else {
    const SVPktRay *parent = SVRayPacket(bucket->depthVectors[level - 1]);
    for (int k = 0; k < 3; k++)
      ray->absorption[k] = parent->absorption[k];
    ray->pathDistance = parent->pathDistance + parent->distance;
    ray->importance = parent->importance;
    ray->footprint = parent->footprint + parent->distance * parent->spread;
    ray->spread = parent->spread;
    ray->mediumIndex = parent->mediumIndex;
    ray->wavelength = parent->wavelength;
  }
  ray->nearDistance = 0.0f;
  ray->farDistance = 1e16f;
  if (level > 0) {
    bucket->nodalDepth++;
    for (uint32_t i = 0; i < bucket->nodalEvaluators.count; i++)
      NodalEvaluatorPush((NodalEvaluator *)bucket->nodalEvaluators.elements[i]);
  }
  Ord *masks = &bucket->outputMasks[level];
  if (masks->count == 0)
    OrdSetMax(masks, 8);
  else
    BucketFreeOutputMasks(masks);
  return vector;
}

/* RayPop: see raytrace.h. */
void RayPop(Bucket *bucket) {
  if (!bucket || bucket->rayDepth <= 0)
    return;
  bucket->nodalDepth--;
  for (uint32_t i = 0; i < bucket->nodalEvaluators.count; i++)
    NodalEvaluatorPop((NodalEvaluator *)bucket->nodalEvaluators.elements[i]);
  bucket->rayDepth--;
}

/* TraceRaySetup: see raytrace_private.h. */
void TraceRaySetup(TraceRay *query, Bucket *bucket, SVPktRay *ray, int32_t normalize) {
  double d[3];
  for (int k = 0; k < 3; k++) {
    query->origin[k] = query->worldOrigin[k] = (float)ray->origin[k];
    d[k] = query->worldDirection[k] = (double)ray->direction[k];
  }
  if (normalize) {
    double length = sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    if (length > 0.0)
      for (int k = 0; k < 3; k++)
        d[k] /= length;
  }
  if (ray->nearDistance == 0.0f) {
    float m = 1.0f;
    for (int k = 0; k < 3; k++)
      m = fmaxf(m, fabsf(query->origin[k]));
    m = fmaxf(m, ray->pathDistance);
    ray->nearDistance = m * bucket->settings->rayOffset;
  }
  query->tNear = ray->nearDistance;
  query->tFar = ray->farDistance;
  query->mediumIndex = ray->mediumIndex;
  query->footprintSpread = ray->spread;
  query->time = bucket->time;
  query->flags = ray->rayFlags;
  query->outerSurface = NULL;
  query->hit.surface = NULL;
  uint16_t octant = 0;
  for (int k = 0; k < 3; k++) {
    if (d[k] == 0.0)
      d[k] = RAY_ZERO_DIRECTION;
    query->direction[k] = d[k];
    query->inverseDirection[k] = (float)(1.0 / d[k]);
    int positive = d[k] >= 0.0;
    query->slabIndex[2 * k] = (uint8_t)(positive ? k : k + 3);
    query->slabIndex[2 * k + 1] = (uint8_t)(positive ? k + 3 : k);
    octant = (uint16_t)(octant | (positive ? 4 >> k : 0));
  }
  query->octant = octant;
}

/* RayEvaluate: not yet complete, nothing is hit. */
float RayEvaluate(Bucket *bucket, GV *vector) {
  (void)bucket;
  (void)vector;
  return -1.0f;
}
