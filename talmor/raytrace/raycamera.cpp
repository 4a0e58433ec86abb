/*
** Camera rays and ray batches.
**
** Not yet complete: PixelToRay makes the pinhole rays of the perspective
** and orthographic projections only (no lens sample, distortion, film
** roll, stereo, panoramas or bake modes), and a ray batch is an empty
** zero-filled record; the ray tracer completes both in place.
*/
#include <math.h>

#include <brevik/heap.h>

#include "talmor/raytrace.h"

/* The ray batch (not yet complete: no rays yet). */
struct RayBatch {
  int32_t count;
};

/* Camera-space vector v through the bucket's camera matrix. */
static void ToWorld(const Bucket *bucket, const float v[3], double out[3]) {
  for (int r = 0; r < 3; r++)
    out[r] = bucket->cameraMatrix.m[r][0] * v[0] + bucket->cameraMatrix.m[r][1] * v[1] +
             bucket->cameraMatrix.m[r][2] * v[2];
}

static void StoreDirection(SVPktRay *ray, const double d[3]) {
  double length = sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  double scale = length > 0.0 ? 1.0 / length : 0.0;
  for (int k = 0; k < 3; k++)
    ray->direction[k] = (float)(d[k] * scale);
}

/* PixelToRay: see raytrace.h. */
void PixelToRay(Bucket *bucket, float x, float y, SVPktRay *ray, int32_t depthOfField) {
  (void)depthOfField;
  const RenderSettings *s = bucket->settings;
  float px = x + 0.5f + bucket->subPixelX, py = y + 0.5f + bucket->subPixelY;
  float nx = 2.0f * px * s->invWidth - 1.0f, ny = 1.0f - 2.0f * py * s->invHeight;
  float fx = (0.5f * s->filmWidth * nx + s->filmOffsetX) * s->squeeze;
  float fy = 0.5f * s->filmHeight * ny + s->filmOffsetY;
  for (int k = 0; k < 3; k++)
    ray->origin[k] = bucket->cameraPos[k];
  double d[3];
  if (s->projection == 1) {
    float scale = s->focusDistance / bucket->focalLength;
    const float shift[3] = {scale * fx, scale * fy, 0.0f};
    ToWorld(bucket, shift, d);
    for (int k = 0; k < 3; k++) {
      ray->origin[k] += d[k];
      d[k] = -bucket->cameraMatrix.m[k][2];
    }
  } else {
    const float film[3] = {fx, fy, -bucket->focalLength};
    ToWorld(bucket, film, d);
  }
  StoreDirection(ray, d);
}

/* RayBatchCreate: see raytrace.h. */
RayBatch *RayBatchCreate(void) { return (RayBatch *)StdAlloc(sizeof(RayBatch)); }

/* RayBatchDestroy: see raytrace.h. */
void RayBatchDestroy(RayBatch *batch) { FreeHeap(batch, sizeof(RayBatch)); }
