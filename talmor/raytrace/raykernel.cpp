/*
** The intersection kernels: one template over the primitive (triangle,
** UV-space triangle, strand piece), static or moving vertices, sidedness
** and the clip tests, with thirteen named instances.  Static kernels do no
** motion arithmetic and one-sided kernels have no back-face branch.
*/
#include <emmintrin.h>
#include <math.h>
#include <string.h>

#include "raytrace_private.h"

namespace {

enum Prim { kTriangle, kUVTriangle, kStrand };

/* A vertex position widened to double: moving ones at pos + motion x time
   (in 32-bit first). */
template <bool Moving>
inline void VertexAt(const GeoVert *v, float time, double out[3]) {
  for (int k = 0; k < 3; k++) {
    if (Moving) {
      float p = v->pos[k] + v->motion[k] * time;
      out[k] = (double)p;
    } else {
      out[k] = (double)v->pos[k];
    }
  }
}

inline void UVVertex(const GeoVert *v, double out[3]) {
  out[0] = (double)v->features[0];
  out[1] = (double)v->features[1];
  out[2] = 0.0;
}

inline double Dot(const double a[3], const double b[3]) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

inline void Cross(const double a[3], const double b[3], double out[3]) {
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}

/* The triangle test; TwoSided false is the one-sided form. */
template <bool TwoSided>
inline int32_t TestTriangle(TraceRay *ray, const double p0[3], const double p1[3],
                            const double p2[3]) {
  const double *d = ray->direction;
  double e1[3] = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
  double e2[3] = {p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
  double pv[3];
  Cross(d, e2, pv);
  double det = Dot(e1, pv);
  int back = 0;
  if (TwoSided) {
    if (det > 1e-12) {
      if (ray->flags & RAYf_BACKFACES)
        return 0;
    } else if (det < -1e-12) {
      back = 1;
    } else {
      return 0; /* parallel, or NaN */
    }
  } else if (!(det > 1e-12)) {
    return 0;
  }
  /* Front: 0 <= U <= det, V >= 0, U + V <= det; back: the same with U, V
     and det negated (exact in IEEE arithmetic).  U is tested before Q is
     formed. */
  double sign = back ? -1.0 : 1.0, adet = det * sign;
  double s[3] = {(double)ray->origin[0] - p0[0], (double)ray->origin[1] - p0[1],
                 (double)ray->origin[2] - p0[2]};
  double u = Dot(s, pv);
  double us = u * sign;
  if (!(us >= 0.0 && us <= adet))
    return 0;
  double q[3];
  Cross(s, e1, q);
  double v = Dot(d, q);
  double vs = v * sign;
  if (!(vs >= 0.0 && us + vs <= adet))
    return 0;
  double t = Dot(e2, q) / det;
  if (!(t >= (double)ray->tNear))
    return 0;
  double stored = (TwoSided && back) ? t + RAY_BACKFACE_BIAS : t;
  if (!(stored <= (double)ray->tFar))
    return 0; /* also a NaN t */
  ray->tFar = (float)stored;
  u /= det;
  v /= det;
  ray->weights[0] = (float)(1.0 - u - v);
  ray->weights[1] = (float)u;
  ray->weights[2] = (float)v;
  ray->backFacing = (int16_t)back;
  return 1;
}

/* The root of the sphere of radius r around c within [tNear, tFar] (the far
   root with RAYf_BACKFACES): 1 and *t, or 0. */
inline int32_t SphereRoot(const TraceRay *ray, const double c[3], double r, double *t) {
  const double *d = ray->direction;
  double m[3] = {(double)ray->origin[0] - c[0], (double)ray->origin[1] - c[1],
                 (double)ray->origin[2] - c[2]};
  double dd = Dot(d, d);
  double b = Dot(m, d);
  double cc = (Dot(m, m) - r * r) * dd;
  double disc = b * b - cc;
  if (!(disc > 0.0))
    return 0;
  double root = sqrt(disc);
  *t = (ray->flags & RAYf_BACKFACES) ? (root - b) / dd : -(b + root) / dd;
  return *t >= (double)ray->tNear && *t <= (double)ray->tFar; /* false for NaN */
}

/* Accepts a strand hit at t with weights (w0, w1, 0). */
inline int32_t StrandAccept(TraceRay *ray, double t, double w0, double w1) {
  ray->tFar = (float)t;
  ray->weights[0] = (float)w0;
  ray->weights[1] = (float)w1;
  ray->weights[2] = 0.0f;
  ray->backFacing = 0;
  return 1;
}

/* The strand piece from a (radius r0) to b (radius r1): the cone between
   the end planes, the end spheres beyond them.  A hit's place along the
   axis is s = (m.e + t D.e) / L2, the hit point's own axial coordinate, so
   a ray square to the axis (D.e = 0) is placed too.  An end sphere of a
   tapered piece stands out of the cone beyond its plane, so it is tested
   whether or not the cone is hit. */
inline int32_t TestStrand(TraceRay *ray, const double a[3], const double b[3], double r0,
                          double r1) {
  double e[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
  double t;
  if (e[0] == 0.0 && e[1] == 0.0 && e[2] == 0.0) {
    if (!SphereRoot(ray, a, r0 > r1 ? r0 : r1, &t))
      return 0;
    return StrandAccept(ray, t, 1.0, 0.0);
  }
  const double *d = ray->direction;
  double m[3] = {(double)ray->origin[0] - a[0], (double)ray->origin[1] - a[1],
                 (double)ray->origin[2] - a[2]};
  double dr = r1 - r0, l2 = Dot(e, e), de = Dot(d, e), me = Dot(m, e);
  double k = dr * dr + l2, l4 = l2 * l2;
  double qa = Dot(d, d) * l4 - de * de * k;
  double qb = l4 * Dot(m, d) - de * (dr * r0 * l2 + k * me);
  double qc = l4 * (Dot(m, m) - r0 * r0) - me * (2.0 * r0 * dr * l2 + k * me);
  double disc = qb * qb - qa * qc;
  /* The candidates: the cone's root within the end planes, each end
     sphere's root beyond its plane; the nearest wins (the farthest with
     RAYf_BACKFACES). */
  int far = (ray->flags & RAYf_BACKFACES) != 0;
  double best = 0.0, w1 = 0.0;
  int found = 0;
  if (disc > 0.0) {
    double root = sqrt(disc);
    t = far ? (root - qb) / qa : -(qb + root) / qa;
    double s = (me + t * de) / l2;
    if (t >= (double)ray->tNear && t <= (double)ray->tFar && s >= 0.0 && s <= 1.0)
      best = t, w1 = s, found = 1;
  }
  if (SphereRoot(ray, a, r0, &t) && me + t * de < 0.0 && (!found || (far ? t > best : t < best)))
    best = t, w1 = 0.0, found = 1;
  if (SphereRoot(ray, b, r1, &t) && me + t * de > l2 && (!found || (far ? t > best : t < best)))
    best = t, w1 = 1.0, found = 1;
  if (!found)
    return 0;
  return StrandAccept(ray, best, 1.0 - w1, w1);
}

/* m made the identity, two doubles a store: (1 0) (0 0) (1 0) (0 0) 1 in
   row order. */
inline void Identity(double m[3][3]) {
  const __m128d one = _mm_setr_pd(1.0, 0.0), zero = _mm_setzero_pd();
  double *p = &m[0][0];
  _mm_storeu_pd(p, one);
  _mm_storeu_pd(p + 2, zero);
  _mm_storeu_pd(p + 4, one);
  _mm_storeu_pd(p + 6, zero);
  p[8] = 1.0;
}

/* The hit record of an accepted primitive.  The walks write the query's
   matrices only on entering a placed surface, and every reader of the
   hit's matrices first checks that the hit surface is placed: any other
   hit gets the identity here. */
inline void FillHit(TraceRay *ray, GeoVert *const *entry, int stride) {
  TraceHit *h = &ray->hit;
  const GeoSurface *s = ray->hitSurface;
  h->surface = ray->hitSurface;
  h->segment = ray->segment;
  h->vertices[0] = entry[0];
  h->vertices[1] = entry[1];
  h->vertices[2] = entry[stride - 1];
  h->weights[0] = ray->weights[0];
  h->weights[1] = ray->weights[1];
  h->weights[2] = ray->weights[2];
  if (s && (s->flags0 & GEOf0_HAS_XFRM)) {
    memcpy(h->objectToWorld, ray->objectToWorld, sizeof h->objectToWorld);
    memcpy(h->worldToObject, ray->worldToObject, sizeof h->worldToObject);
  } else {
    Identity(h->objectToWorld);
    Identity(h->worldToObject);
  }
  h->backFacing = ray->backFacing;
  h->coarseTwinHit = (ray->surface && (ray->surface->flags3 & GEOf3_COARSE)) ? 1u : 0u;
}

/* A primitive the test accepted: the clip tests (a rejected hit restores
   tFar to before), the hit, and 1 when an opacity query ends at it. */
template <bool Clipped>
inline int32_t Accept(TraceRay *ray, GeoVert *const *entry, int stride, float before) {
  if (Clipped) {
    GeoSurface *s = ray->hitSurface;
    if (s && (s->flags4 & GEOf4_CLIP_SHADER) && !RayHitClipMap(ray, entry)) {
      ray->tFar = before;
      return 0;
    }
    s = ray->hitSurface;
    if (s && (s->flags4 & GEOf4_CLIPPED) && RayHitClipTest(ray)) {
      ray->tFar = before;
      return 0;
    }
  }
  FillHit(ray, entry, stride);
  if ((ray->flags & RAYf_OPACITY) && !(ray->flags & (RAYf_EXACT | RAYf_NOSHORTCUT)) &&
      !(ray->hit.surface && (ray->hit.surface->flags4 & GEOf4_TRANSPARENT))) {
    ray->tFar = RAY_EARLY_END_FAR;
    return 1;
  }
  return 0;
}

template <Prim P, bool Moving, bool TwoSided, bool Clipped>
int32_t Kernel(TraceRay *ray, GeoVert *const *entries, int32_t count) {
  const int stride = P == kStrand ? 2 : 3;
  const float time = ray->time;
  for (int32_t i = 0; i < count; i++) {
    GeoVert *const *entry = entries + (size_t)i * stride;
    float before = ray->tFar;
    int32_t hit;
    if (P == kStrand) {
      double a[3], b[3];
      VertexAt<Moving>(entry[0], time, a);
      VertexAt<Moving>(entry[1], time, b);
      hit = TestStrand(ray, a, b, (double)entry[0]->radius, (double)entry[1]->radius);
    } else {
      double p0[3], p1[3], p2[3];
      if (P == kUVTriangle) {
        UVVertex(entry[0], p0);
        UVVertex(entry[1], p1);
        UVVertex(entry[2], p2);
      } else {
        VertexAt<Moving>(entry[0], time, p0);
        VertexAt<Moving>(entry[1], time, p1);
        VertexAt<Moving>(entry[2], time, p2);
      }
      hit = TestTriangle<TwoSided>(ray, p0, p1, p2);
    }
    if (hit && Accept<Clipped>(ray, entry, stride, before))
      return 1;
  }
  return 0;
}

/* The leaf form of a static triangle kernel: the corners from the group's lane. */
template <bool TwoSided, bool Clipped>
int32_t Leaf(TraceRay *ray, const GeoLeafGroup *q, int32_t lane, GeoVert *const *entry) {
  double p0[3], p1[3], p2[3];
  for (int k = 0; k < 3; k++) {
    p0[k] = (double)q->v0[k][lane];
    p1[k] = (double)q->v1[k][lane];
    p2[k] = (double)q->v2[k][lane];
  }
  const float before = ray->tFar;
  return TestTriangle<TwoSided>(ray, p0, p1, p2) && Accept<Clipped>(ray, entry, 3, before);
}

}  // namespace

/* The kernels: see raytrace_private.h. */
int32_t RayKernelUVTriangle(TraceRay *r, GeoVert *const *e, int32_t n) {
  return Kernel<kUVTriangle, false, true, false>(r, e, n);
}
int32_t RayKernelTriangle(TraceRay *r, GeoVert *const *e, int32_t n) {
  return Kernel<kTriangle, false, true, false>(r, e, n);
}
int32_t RayKernelTriangleMoving(TraceRay *r, GeoVert *const *e, int32_t n) {
  return Kernel<kTriangle, true, true, false>(r, e, n);
}
int32_t RayKernelTriangleOneSided(TraceRay *r, GeoVert *const *e, int32_t n) {
  return Kernel<kTriangle, false, false, false>(r, e, n);
}
int32_t RayKernelTriangleOneSidedMoving(TraceRay *r, GeoVert *const *e, int32_t n) {
  return Kernel<kTriangle, true, false, false>(r, e, n);
}
int32_t RayKernelTriangleClipped(TraceRay *r, GeoVert *const *e, int32_t n) {
  return Kernel<kTriangle, false, true, true>(r, e, n);
}
int32_t RayKernelTriangleClippedMoving(TraceRay *r, GeoVert *const *e, int32_t n) {
  return Kernel<kTriangle, true, true, true>(r, e, n);
}
int32_t RayKernelTriangleOneSidedClipped(TraceRay *r, GeoVert *const *e, int32_t n) {
  return Kernel<kTriangle, false, false, true>(r, e, n);
}
int32_t RayKernelTriangleOneSidedClippedMoving(TraceRay *r, GeoVert *const *e, int32_t n) {
  return Kernel<kTriangle, true, false, true>(r, e, n);
}
int32_t RayKernelStrand(TraceRay *r, GeoVert *const *e, int32_t n) {
  return Kernel<kStrand, false, true, false>(r, e, n);
}
int32_t RayKernelStrandMoving(TraceRay *r, GeoVert *const *e, int32_t n) {
  return Kernel<kStrand, true, true, false>(r, e, n);
}
int32_t RayKernelStrandClipped(TraceRay *r, GeoVert *const *e, int32_t n) {
  return Kernel<kStrand, false, true, true>(r, e, n);
}
int32_t RayKernelStrandClippedMoving(TraceRay *r, GeoVert *const *e, int32_t n) {
  return Kernel<kStrand, true, true, true>(r, e, n);
}

/* The leaf forms: see raytrace_private.h. */
int32_t RayLeafTriangle(TraceRay *r, const GeoLeafGroup *q, int32_t lane, GeoVert *const *e) {
  return Leaf<true, false>(r, q, lane, e);
}
int32_t RayLeafTriangleOneSided(TraceRay *r, const GeoLeafGroup *q, int32_t lane, GeoVert *const *e) {
  return Leaf<false, false>(r, q, lane, e);
}
int32_t RayLeafTriangleClipped(TraceRay *r, const GeoLeafGroup *q, int32_t lane, GeoVert *const *e) {
  return Leaf<true, true>(r, q, lane, e);
}
int32_t RayLeafTriangleOneSidedClipped(TraceRay *r, const GeoLeafGroup *q, int32_t lane, GeoVert *const *e) {
  return Leaf<false, true>(r, q, lane, e);
}

/* The AVX twins of the plain leaf forms: see raytrace_private.h.  The
   same operations in the VEX encoding (no fused multiply-add), so the
   same floats. */
__attribute__((target("avx"), flatten)) int32_t RayLeafTriangleAvx(TraceRay *r, const GeoLeafGroup *q, int32_t lane,
                                                                   GeoVert *const *e) {
  return Leaf<true, false>(r, q, lane, e);
}
__attribute__((target("avx"), flatten)) int32_t RayLeafTriangleOneSidedAvx(TraceRay *r, const GeoLeafGroup *q,
                                                                           int32_t lane, GeoVert *const *e) {
  return Leaf<false, false>(r, q, lane, e);
}

/* RayTestTriangle: see raytrace_private.h. */
int32_t RayTestTriangle(TraceRay *ray, const double p0[3], const double p1[3], const double p2[3]) {
  return TestTriangle<true>(ray, p0, p1, p2);
}

/* RayTestTriangleOneSided: see raytrace_private.h. */
int32_t RayTestTriangleOneSided(TraceRay *ray, const double p0[3], const double p1[3],
                                const double p2[3]) {
  return TestTriangle<false>(ray, p0, p1, p2);
}
