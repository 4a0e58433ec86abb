/*
** Volume rays: the transparent surfaces and volume steps one ray passes
** through, kept in distance order, composited front to back and queried
** for the opacity reached at a distance.
*/
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/heap.h>

#include "talmor/raytrace.h"

#define VRAY_GROWTH 200

/* The entries a full list of cap entries grows by: 200, or its capacity once
   that is larger, so that a ray reused for long lists fills them in
   amortised constant time (a fixed step copies every entry again every 200). */
static int32_t GrowthStep(int32_t cap) {
  return cap > VRAY_GROWTH ? cap : VRAY_GROWTH;
}

static_assert(sizeof(VRayVolume) == 64 && sizeof(VRaySurface) == 56, "volume-ray samples");

/* The luminance weights, as single-precision constants. */
static const float kLumR = 0.3f, kLumG = 0.59f, kLumB = 0.11f;

/* Replaces *array (cap entries of size bytes) by one of cap + more entries
   holding its first n; raises 0x80000002 keeping the old one. */
static void *Grown(void *array, int32_t cap, int32_t n, int32_t more, size_t size) {
  void *grown = StdAlloc((size_t)(cap + more) * size);
  if (!grown)
    CkptRecover(KXe_OUTOFMEMORY);
  if (n > 0)
    memcpy(grown, array, (size_t)n * size);
  if (cap > 0)
    FreeHeap(array, (size_t)cap * size);
  return grown;
}

/* Grows the volume arrays by more entries: both, or neither on a failure. */
static void GrowVolumes(VRay *v, int32_t n, int32_t more) {
  VRayVolume *volumes = (VRayVolume *)StdAlloc((size_t)(v->volumeCapacity + more) * sizeof(VRayVolume));
  if (!volumes)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm2PS(0, StdFreeArm, volumes, (size_t)(v->volumeCapacity + more) * sizeof(VRayVolume));
  v->volumeSums = (VRayVolume *)Grown(v->volumeSums, v->volumeCapacity, n, more, sizeof(VRayVolume));
  if (n > 0)
    memcpy(volumes, v->volumes, (size_t)n * sizeof(VRayVolume));
  if (v->volumeCapacity > 0)
    FreeHeap(v->volumes, (size_t)v->volumeCapacity * sizeof(VRayVolume));
  v->volumes = volumes;
  v->volumeCapacity += more;
}

/* VRayCreate: see raytrace.h. */
VRay *VRayCreate(void) {
  VRay *v = (VRay *)StdAlloc(sizeof(VRay));
  if (!v) {
    CkptRecover(KXe_OUTOFMEMORY);
    return NULL;
  }
  v->surfacesSorted = v->volumesSorted = 1;
  return v;
}

/* VRayDestroy: see raytrace.h. */
void VRayDestroy(VRay *v) {
  if (!v)
    return;
  if (v->volumeCapacity) {
    FreeHeap(v->volumes, (size_t)v->volumeCapacity * sizeof(VRayVolume));
    FreeHeap(v->volumeSums, (size_t)v->volumeCapacity * sizeof(VRayVolume));
  }
  if (v->surfaceCapacity)
    FreeHeap(v->surfaces, (size_t)v->surfaceCapacity * sizeof(VRaySurface));
  FreeHeap(v, sizeof(VRay));
}

/* VRayClear: see raytrace.h. */
void VRayClear(VRay *v) { v->volumeCount = v->surfaceCount = 0; }

/* VRayAddSurface: see raytrace.h. */
void VRayAddSurface(VRay *v, const VRaySurface *s) {
  if (v->surfaceCount >= 1 && v->surfacesSorted && v->surfaces[v->surfaceCount - 1].distance > s->distance)
    v->surfacesSorted = 0;
  if (v->surfaceCapacity <= v->surfaceCount) {
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return;
    }
    const int32_t more = GrowthStep(v->surfaceCapacity);
    v->surfaces = (VRaySurface *)Grown(v->surfaces, v->surfaceCapacity, v->surfaceCount, more,
                                       sizeof(VRaySurface));
    v->surfaceCapacity += more;
    CkptEnd();
  }
  v->surfaces[v->surfaceCount++] = *s;
}

/* VRayAddVolume: see raytrace.h. */
void VRayAddVolume(VRay *v, const VRayVolume *s) {
  if (v->volumeCount >= 1 && v->volumesSorted && v->volumes[v->volumeCount - 1].distance > s->distance)
    v->volumesSorted = 0;
  if (v->volumeCapacity <= v->volumeCount) {
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return;
    }
    GrowVolumes(v, v->volumeCount, GrowthStep(v->volumeCapacity));
    CkptEnd();
  }
  v->volumes[v->volumeCount++] = *s;
}

/* VRayDistanceCompare: see raytrace.h. */
int32_t VRayDistanceCompare(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return x > y ? 1 : (x < y ? -1 : 0);
}

/* VRayOrder: see raytrace.h. */
void VRayOrder(VRay *v) {
  if (v->surfaceCount >= 2 && !v->surfacesSorted)
    qsort(v->surfaces, (size_t)v->surfaceCount, sizeof(VRaySurface), VRayDistanceCompare);
  if (v->volumeCount >= 2 && !v->volumesSorted)
    qsort(v->volumes, (size_t)v->volumeCount, sizeof(VRayVolume), VRayDistanceCompare);
  if (v->surfaceCount >= 2)
    v->surfacesSorted = 1;
  if (v->volumeCount >= 2)
    v->volumesSorted = 1;
}

/* VRayCopy: see raytrace.h. */
void VRayCopy(VRay *d, const VRay *s) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  /* Grow first, so that a failure leaves the destination as it was. */
  if (s->volumeCapacity > 0)
    GrowVolumes(d, d->volumeCount, s->volumeCapacity);
  if (s->surfaceCapacity > 0) {
    d->surfaces = (VRaySurface *)Grown(d->surfaces, d->surfaceCapacity, d->surfaceCount,
                                       s->surfaceCapacity, sizeof(VRaySurface));
    d->surfaceCapacity += s->surfaceCapacity;
  }
  CkptEnd();
  memcpy(d->opacity, s->opacity, sizeof d->opacity);
  memcpy(d->color, s->color, sizeof d->color);
  d->nearDistance = s->nearDistance;
  d->farDistance = s->farDistance;
  d->volumeCount = s->volumeCount;
  d->surfaceCount = s->surfaceCount;
  d->surfacesSorted = s->surfacesSorted;
  d->volumesSorted = s->volumesSorted;
  if (s->volumeCount > 0) {
    memcpy(d->volumes, s->volumes, (size_t)s->volumeCount * sizeof(VRayVolume));
    memcpy(d->volumeSums, s->volumeSums, (size_t)s->volumeCount * sizeof(VRayVolume));
  }
  if (s->surfaceCount > 0)
    memcpy(d->surfaces, s->surfaces, (size_t)s->surfaceCount * sizeof(VRaySurface));
}

/* VRayMemoryUsage: see raytrace.h. */
int64_t VRayMemoryUsage(const VRay *v) {
  return (int64_t)v->volumeCapacity * 64 + (int64_t)v->surfaceCapacity * 56;
}

static double Clamp01(double x) { return x < 0.0 ? 0.0 : (x > 1.0 ? 1.0 : x); }

/* VRayFlatten: see raytrace.h. */
double VRayFlatten(VRay *v, double color[3], double opacity[3]) {
  v->nearDistance = v->farDistance = 0.0;
  memset(color, 0, 3 * sizeof(double));
  memset(opacity, 0, 3 * sizeof(double));
  if (v->surfaceCount == 0 && v->volumeCount == 0)
    return 0.0;
  VRayOrder(v);
  if (v->surfaceCount > 0) {
    const VRaySurface *s = v->surfaces;
    double T[3], C[3];
    for (int k = 0; k < 3; k++)
      T[k] = Clamp01(s[0].transparency[k]), C[k] = s[0].color[k];
    for (int32_t i = 1; i < v->surfaceCount; i++) {
      if (!(T[0] * T[0] + T[1] * T[1] + T[2] * T[2] > 0.0))
        break;
      for (int k = 0; k < 3; k++) {
        C[k] += T[k] * s[i].color[k];
        T[k] *= Clamp01(s[i].transparency[k]);
      }
    }
    for (int k = 0; k < 3; k++)
      v->color[k] = C[k], v->opacity[k] = 1.0 - T[k];
    v->nearDistance = s[0].distance;
  }
  if (v->volumeCount > 0) {
    const VRayVolume *s = v->volumes;
    VRayVolume *sum = v->volumeSums;
    const int32_t n = v->volumeCount;
    sum[0] = s[0];
    for (int32_t i = 1; i < n; i++)
      for (int k = 0; k < 3; k++)
        sum[i].depth[k] = s[i].depth[k] + sum[i - 1].depth[k];
    double C[3] = {s[0].color[0], s[0].color[1], s[0].color[2]};
    for (int32_t i = 1; i < n; i++)
      for (int k = 0; k < 3; k++)
        C[k] += exp(-sum[i - 1].depth[k]) * s[i].color[k];
    for (int k = 0; k < 3; k++)
      v->color[k] = C[k], v->opacity[k] = 1.0 - exp(-sum[n - 1].depth[k]);
    v->nearDistance = s[0].distance;
    v->farDistance = s[n - 1].distance;
  }
  memcpy(color, v->color, sizeof v->color);
  memcpy(opacity, v->opacity, sizeof v->opacity);
  v->volumeCount = v->surfaceCount = 0;
  return v->nearDistance;
}

/*
** VRayGetOpacity: the optical depth in front of t.  A step reaches from
** its start to the next step's start (the last one has no end): a step t
** has left counts whole, the step t lies in counts by the fraction of the
** way t lies into it (rounded to single precision).  The volume sums are
** not touched, so repeated queries agree.
*/
double VRayGetOpacity(const VRay *v, double t, double opacity[3]) {
  memset(opacity, 0, 3 * sizeof(double));
  const int32_t n = v->volumeCount;
  if (n == 0 || t < v->volumes[0].distance)
    return 0.0;
  const VRayVolume *s = v->volumes;
  double tau[3] = {0.0, 0.0, 0.0};
  for (int32_t i = 0; i < n; i++) {
    if (t < s[i].distance)
      break;
    if (i + 1 < n && t < s[i + 1].distance) {
      float f = (float)((t - s[i].distance) / (s[i + 1].distance - s[i].distance));
      for (int k = 0; k < 3; k++)
        tau[k] += (double)f * s[i].depth[k];
      break;
    }
    for (int k = 0; k < 3; k++)
      tau[k] += s[i].depth[k];
  }
  for (int k = 0; k < 3; k++)
    opacity[k] = 1.0 - exp(-tau[k]);
  return (double)kLumR * opacity[0] + (double)kLumG * opacity[1] + (double)kLumB * opacity[2];
}
