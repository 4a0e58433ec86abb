// Shared by the benchmarks that run beside Embree: a scene of one triangle
// geometry, and the closest-point callback of rtcPointQuery.
#ifndef TALMOR_BENCH_EMBREEBENCH_H
#define TALMOR_BENCH_EMBREEBENCH_H

#include <embree3/rtcore.h>
#include <math.h>
#include <string.h>

#include <algorithm>

// An Embree device (made with the configuration text) and a committed
// scene of the triangles (3 floats per point, 3 indices per triangle).
struct EmbreeTriangles {
  RTCDevice device = nullptr;
  RTCScene scene = nullptr;
  EmbreeTriangles(const float *xyz, size_t points, const unsigned *index, size_t triangles,
                  const char *config) {
    device = rtcNewDevice(config);
    scene = rtcNewScene(device);
    RTCGeometry g = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
    float *v = (float *)rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3,
                                                3 * sizeof(float), points);
    memcpy(v, xyz, 3 * points * sizeof(float));
    unsigned *ix = (unsigned *)rtcSetNewGeometryBuffer(
        g, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 3 * sizeof(unsigned), triangles);
    memcpy(ix, index, 3 * triangles * sizeof(unsigned));
    rtcCommitGeometry(g);
    rtcAttachGeometry(scene, g);
    rtcReleaseGeometry(g);
    rtcCommitScene(scene);
  }
  ~EmbreeTriangles() {
    rtcReleaseScene(scene);
    rtcReleaseDevice(device);
  }
  EmbreeTriangles(const EmbreeTriangles &) = delete;
  EmbreeTriangles &operator=(const EmbreeTriangles &) = delete;
};

/* The closest point of triangle a, b, c to p (Ericson's regions), squared distance. */
inline float ClosestOnTriangle(const float *p, const float *a, const float *b, const float *c) {
  auto sub = [](const float *x, const float *y, float *o) {
    for (int k = 0; k < 3; k++)
      o[k] = x[k] - y[k];
  };
  auto dot = [](const float *x, const float *y) { return x[0] * y[0] + x[1] * y[1] + x[2] * y[2]; };
  float ab[3], ac[3], ap[3], q[3];
  sub(b, a, ab), sub(c, a, ac), sub(p, a, ap);
  float d1 = dot(ab, ap), d2 = dot(ac, ap);
  auto at = [&](float v, float w) {
    for (int k = 0; k < 3; k++)
      q[k] = a[k] + v * ab[k] + w * ac[k];
  };
  if (d1 <= 0 && d2 <= 0) {
    at(0, 0);
  } else {
    float bp[3], cp[3];
    sub(p, b, bp), sub(p, c, cp);
    float d3 = dot(ab, bp), d4 = dot(ac, bp), d5 = dot(ab, cp), d6 = dot(ac, cp);
    float vc = d1 * d4 - d3 * d2, vb = d5 * d2 - d1 * d6, va = d3 * d6 - d5 * d4;
    if (d3 >= 0 && d4 <= d3)
      at(1, 0);
    else if (vc <= 0 && d1 >= 0 && d3 <= 0)
      at(d1 / (d1 - d3), 0);
    else if (d6 >= 0 && d5 <= d6)
      at(0, 1);
    else if (vb <= 0 && d2 >= 0 && d6 <= 0)
      at(0, d2 / (d2 - d6));
    else if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0) {
      float w = (d4 - d3) / ((d4 - d3) + (d5 - d6));
      at(1 - w, w);
    } else {
      float den = 1 / (va + vb + vc);
      at(vb * den, vc * den);
    }
  }
  float r[3];
  sub(p, q, r);
  return dot(r, r);
}

// The triangles an rtcPointQuery callback reads (its user pointer).
struct EmbreeClosest {
  const float *xyz;
  const unsigned *index;
};

// Closest-point callback: shrinks the query radius to the primitive's distance.
inline bool EmbreeClosestVisit(RTCPointQueryFunctionArguments *args) {
  const EmbreeClosest &f = *(const EmbreeClosest *)args->userPtr;
  const unsigned *ix = &f.index[3 * (size_t)args->primID];
  float p[3] = {args->query->x, args->query->y, args->query->z};
  float d2 = ClosestOnTriangle(p, &f.xyz[3 * ix[0]], &f.xyz[3 * ix[1]], &f.xyz[3 * ix[2]]);
  if (d2 < args->query->radius * args->query->radius) {
    args->query->radius = sqrtf(d2);
    return true;
  }
  return false;
}

#endif
