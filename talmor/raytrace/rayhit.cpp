/*
** The hit fill: the nearest hit of a query written into a shading sample
** (geometry, positions, motion, vertex-map values with their derivative
** vectors, strand parameters, normals, tangent and facet), and the clip
** checks of the clip-tested kernels.
**
** The packets are those of the sample vector given.  The fill allocates
** nothing: map values go into the arrays its "sample.position" packet
** already references, as many as the surface declares.
*/
#include <math.h>
#include <string.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <brevik/vector.h>

#include "talmor/svpacket.h"
#include "talmor/tblx.h"
#include "raytrace_private.h"

/* The fill's parts, inlined into it: their out-of-line forms are for
   the other callers. */
#define RAYHIT_INLINE __attribute__((always_inline))

namespace {

const float kZero3[3] = {0.0f, 0.0f, 0.0f};

inline const float *ObjPos(const GeoVert *v) { return v->ref ? v->ref : v->pos; }
inline const float *Velocity(const GeoVert *v) { return v->motion ? v->motion : kZero3; }
inline int32_t Placed(const GeoSurface *s) { return (s->flags0 & GEOf0_HAS_XFRM) != 0; }
inline int32_t UVSpace(const GeoSurface *s) { return (s->flags4 & GEOf4_UV_GEO_SRF) != 0; }

inline int32_t SegmentKind(const GeoSegment *g) {
  return g ? (int32_t)(GeoSegFlags(g) & GEOSf_VERTS_PER_POLY) : 3;
}

inline float Dot3(const float a[3], const float b[3]) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

inline void Cross3(const float a[3], const float b[3], float out[3]) {
  float x = a[1] * b[2] - a[2] * b[1];
  float y = a[2] * b[0] - a[0] * b[2];
  float z = a[0] * b[1] - a[1] * b[0];
  out[0] = x, out[1] = y, out[2] = z;
}

inline FVector *FV(float v[3]) { return (FVector *)v; }

/* Triples copied and cleared element by element: a copy that is no call
   leaves the deferred fill's local packets out of memory. */
template <typename T> inline void CopyTriple(T *out, const T *in) { out[0] = in[0], out[1] = in[1], out[2] = in[2]; }
template <typename T> inline void ClearTriple(T *out) { out[0] = out[1] = out[2] = T(0); }
inline void NegateTriple(float *v) { v[0] = -v[0], v[1] = -v[1], v[2] = -v[2]; }

/* out = m x v (double matrix, float vectors). */
inline void Rotate(const double m[3][3], const float v[3], float out[3]) {
  double r[3];
  for (int i = 0; i < 3; i++)
    r[i] = m[i][0] * v[0] + m[i][1] * v[1] + m[i][2] * v[2];
  out[0] = (float)r[0], out[1] = (float)r[1], out[2] = (float)r[2];
}

/* out = m^T x v. */
inline void RotateT(const double m[3][3], const float v[3], float out[3]) {
  double r[3];
  for (int i = 0; i < 3; i++)
    r[i] = m[0][i] * v[0] + m[1][i] * v[1] + m[2][i] * v[2];
  out[0] = (float)r[0], out[1] = (float)r[1], out[2] = (float)r[2];
}

/* A triple of doubles as a pair of lanes and a third value.  The forms
   below work lane by lane, each component through the operations, in the
   order, of the component loops they replace, so they give the same bits
   with packed instructions (the straight-line vectoriser is off). */
typedef double Lanes __attribute__((vector_size(16)));
struct Triple {
  Lanes xy;
  double z;
};

inline Triple Widen(const float v[3]) {
#if defined(__SSE2__)
  return {(Lanes)_mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64((const __m128i *)v))), (double)v[2]};
#else
  return {Lanes{(double)v[0], (double)v[1]}, (double)v[2]};
#endif
}

/* A packet's float triple widened, read element by element. */
inline Triple WidenElements(const float v[3]) { return {Lanes{(double)v[0], (double)v[1]}, (double)v[2]}; }

inline Triple Load(const double v[3]) { return {Lanes{v[0], v[1]}, v[2]}; }

inline void Store(const Triple &t, double out[3]) {
  out[0] = t.xy[0], out[1] = t.xy[1];
  out[2] = t.z;
}

inline Triple Plus(const Triple &a, const Triple &b) { return {a.xy + b.xy, a.z + b.z}; }
inline Triple Minus(const Triple &a, const Triple &b) { return {a.xy - b.xy, a.z - b.z}; }
inline Triple Times(double s, const Triple &a) { return {s * a.xy, s * a.z}; }

/* Each component rounded to a float. */
inline Triple Rounded(const Triple &a) {
#if defined(__SSE2__)
  return {(Lanes)_mm_cvtps_pd(_mm_cvtpd_ps((__m128d)a.xy)), (double)(float)a.z};
#else
  return {Lanes{(double)(float)a.xy[0], (double)(float)a.xy[1]}, (double)(float)a.z};
#endif
}

/* (a0 b0 + a1 b1) + a2 b2. */
inline double TripleDot(const Triple &a, const Triple &b) {
  const Lanes p = a.xy * b.xy;
  return (p[0] + p[1]) + a.z * b.z;
}

/* The translation of a placed surface at the query's time. */
inline void MovingTranslation(const GeoSurface *s, float time, double t[3]) {
  for (int k = 0; k < 3; k++)
    t[k] = (double)(s->pos0[k] + (s->pos1[k] - s->pos0[k]) * time);
}

/* p = T + m x p for a placed surface; m is the hit's objectToWorld unless
   given. */
inline void PlacePoint(const TraceRay *q, const GeoSurface *s, double p[3],
                       const double (*m)[3] = nullptr) {
  if (!m)
    m = q->hit.objectToWorld;
  double t[3], r[3];
  MovingTranslation(s, q->time, t);
  for (int i = 0; i < 3; i++)
    r[i] = t[i] + m[i][0] * p[0] + m[i][1] * p[1] + m[i][2] * p[2];
  p[0] = r[0], p[1] = r[1], p[2] = r[2];
}

/* The query's hit point: origin + tFar x direction. */
inline Triple RayPoint(const TraceRay *q) {
  return Plus(Widen(q->origin), Times((double)q->tFar, Load(q->direction)));
}

inline void RayPoint(const TraceRay *q, double p[3]) { Store(RayPoint(q), p); }

/* The weighted sum of a float triple per vertex over n weights, from 0. */
inline Triple Blend(const float *const src[3], const float w[3], int n) {
  Triple s = {Lanes{0.0, 0.0}, 0.0};
  for (int i = 0; i < n; i++)
    s = Plus(s, Times((double)w[i], Widen(src[i])));
  return s;
}

inline void Blend(const float *const src[3], const float w[3], int n, double out[3]) {
  Store(Blend(src, w, n), out);
}

/* The hit point as the clip checks place it: on the ray, placed for a
   placed surface.  The checks run before the hit is recorded, inside the
   walk: the query's matrices are the surface's, the hit's an earlier
   hit's. */
void ClipPoint(const TraceRay *q, double p[3]) {
  RayPoint(q, p);
  if (q->hitSurface && Placed(q->hitSurface))
    PlacePoint(q, q->hitSurface, p, q->objectToWorld);
}

}  // namespace

/* ---- The supporting operations ------------------------------------------------------------- */

namespace {

/* The strand values of RayHitStrandSample, made inline where the fill calls it. */
RAYHIT_INLINE inline void StrandSample(TraceRay *q, GeoVert *const verts[3], int32_t kind, SVPktParticle *ps,
                        const SVPktPosition *pos) {
  ps->implicitDeltaU = 0.0f;
  ps->implicitDeltaV = 0.0f;
  const float *vf0 = verts[0]->vf;
  if (!vf0) {
    ps->implicitU = ps->implicitV = ps->age = ps->ID = ps->length = 0.0f;
    ClearTriple(ps->implicitDpdu);
    ClearTriple(ps->implicitDpdv);
    return;
  }
  const float *w = q->weights;
  if (kind == 2) {
    const float *vf1 = verts[1]->vf ? verts[1]->vf : vf0;
    const float *p0 = verts[0]->pos, *p1 = verts[1]->pos;
    float e[3] = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
    VNormalizeF(FV(e));
    float r[3] = {0.0f, 1.0f, 0.0f};
    VOrthogonalizeF(FV(r), FV(e));
    float b[3];
    Cross3(e, r, b);
    VNormalizeF(FV(b));
    float d[3];
    for (int k = 0; k < 3; k++)
      d[k] = (float)(pos->wPos[k] - (double)p0[k]);
    VOrthogonalizeF(FV(d), FV(e));
    VNormalizeF(FV(d));
    float c = Dot3(b, d);
    c = c < -1.0f ? -1.0f : (c > 1.0f ? 1.0f : c);
    double a = acos((double)c);
    if (Dot3(r, d) < 0.0f)
      a += M_PI;
    ps->implicitU = (float)(a / (2.0 * M_PI));
    ps->implicitV = w[0] * vf0[1] + w[1] * vf1[1];
    ps->age = ps->implicitV;
    float dir[3] = {(float)q->direction[0], (float)q->direction[1], (float)q->direction[2]};
    float du[3];
    Cross3(dir, e, du);
    float scale = verts[0]->radius * (float)(2.0 * M_PI);
    for (int k = 0; k < 3; k++)
      ps->implicitDpdu[k] = du[k] * scale;
    const float *o0 = ObjPos(verts[0]), *o1 = ObjPos(verts[1]);
    float sign = vf1[1] < vf0[1] ? -1.0f : 1.0f;
    for (int k = 0; k < 3; k++)
      ps->implicitDpdv[k] = vf0[3] != 0.0f ? sign * (o1[k] - o0[k]) / vf0[3] : 0.0f;
    ps->ID = vf0[2] == vf1[2] ? vf0[2] : w[0] * vf0[2] + w[1] * vf1[2];
    ps->length = w[0] * vf0[4] + w[1] * vf1[4];
    return;
  }
  const float *vf[3] = {vf0, verts[1]->vf ? verts[1]->vf : vf0, verts[2]->vf ? verts[2]->vf : vf0};
  ps->implicitU = w[0] * vf[0][0] + w[1] * vf[1][0] + w[2] * vf[2][0];
  ps->implicitV = w[0] * vf[0][1] + w[1] * vf[1][1] + w[2] * vf[2][1];
  ps->age = ps->implicitV;
  ps->ID = (vf[0][2] == vf[1][2] && vf[1][2] == vf[2][2])
               ? vf[0][2]
               : w[0] * vf[0][2] + w[1] * vf[1][2] + w[2] * vf[2][2];
  ps->length = w[0] * vf[0][4] + w[1] * vf[1][4] + w[2] * vf[2][4];
  /* The edges in order of preference: 0-1, 1-2, 2-0.  Without an edge of
     equal v (u) the derivative is 0 rather than an earlier hit's. */
  static const int kEdge[3][2] = {{0, 1}, {1, 2}, {2, 0}};
  ClearTriple(ps->implicitDpdu);
  ClearTriple(ps->implicitDpdv);
  for (int e = 0; e < 3; e++) {
    int a = kEdge[e][0], b = kEdge[e][1];
    if (vf[a][1] != vf[b][1])
      continue;
    if (vf[b][0] < vf[a][0])
      a = kEdge[e][1], b = kEdge[e][0];
    const float *oa = ObjPos(verts[a]), *ob = ObjPos(verts[b]);
    for (int k = 0; k < 3; k++)
      ps->implicitDpdu[k] = ob[k] - oa[k];
    break;
  }
  for (int e = 0; e < 3 && vf0[3] != 0.0f; e++) {
    int a = kEdge[e][0], b = kEdge[e][1];
    if (vf[a][0] != vf[b][0])
      continue;
    if (vf[b][1] < vf[a][1])
      a = kEdge[e][1], b = kEdge[e][0];
    const float *oa = ObjPos(verts[a]), *ob = ObjPos(verts[b]);
    for (int k = 0; k < 3; k++)
      ps->implicitDpdv[k] = (ob[k] - oa[k]) / vf0[3];
    break;
  }
}

}  // namespace

/* RayHitStrandSample: see raytrace_private.h. */
void RayHitStrandSample(TraceRay *q, GeoVert *const verts[3], int32_t kind, SVPktParticle *ps,
                        const SVPktPosition *pos) {
  StrandSample(q, verts, kind, ps, pos);
}

/* RayHitMapDerivative: see raytrace_private.h. */
void RayHitMapDerivative(TraceRay *q, const GeoSurface *s, GeoVert *const verts[3], int32_t src,
                         int32_t slot, SVPktPosition *pos) {
  const float *w = q->weights;
  float sum[3] = {0.0f, 0.0f, 0.0f}, len = 0.0f;
  for (int i = 0; i < 3; i++) {
    const float *f = verts[i]->features;
    float v[3] = {f[src], f[src + 1], f[src + 2]};
    if (Placed(s))
      Rotate(q->hit.objectToWorld, v, v);
    float l = VMagDirF(FV(v));
    for (int k = 0; k < 3; k++)
      sum[k] += w[i] * v[k];
    len += w[i] * l;
  }
  for (int k = 0; k < 3; k++)
    pos->vmapValues[src + k] = sum[k];
  if (pos->uvDeriv) {
    pos->uvDeriv[slot].x = sum[0];
    pos->uvDeriv[slot].y = sum[1];
    pos->uvDeriv[slot].z = sum[2];
  }
  if (pos->uvDerivLen)
    pos->uvDerivLen[slot] = len;
}

/* RayHitMapValues: see raytrace_private.h. */
void RayHitMapValues(TraceRay *q, const GeoSurface *s, GeoVert *const verts[3], SVPktPosition *pos) {
  if (!pos->vmapValues || s->nFeat <= 0)
    return;
  const float *m0 = verts[0]->features, *m1 = verts[1]->features, *m2 = verts[2]->features;
  if (!m0 || !m1 || !m2)
    return;
  const float *w = q->weights;
  for (int32_t k = 0; k < s->nFeat; k++)
    pos->vmapValues[k] = w[0] * m0[k] + w[1] * m1[k] + w[2] * m2[k];
  for (int32_t j = 0; j < s->nDerivPairs && s->uvGradient; j++) {
    int32_t k = s->uvGradient[j];
    if (k < 0 || k + 7 >= s->nFeat)
      continue;
    RayHitMapDerivative(q, s, verts, k + 2, k, pos);
    RayHitMapDerivative(q, s, verts, k + 5, k + 1, pos);
    if (j < 64 && ((s->tangentFlags >> j) & 1u) && k + 13 < s->nFeat) {
      RayHitMapDerivative(q, s, verts, k + 8, k + 2, pos);
      RayHitMapDerivative(q, s, verts, k + 11, k + 3, pos);
    }
  }
}

namespace {

/* The smooth normal of RayHitSmoothNormal, made inline where the fill calls it. */
RAYHIT_INLINE inline void SmoothNormal(TraceRay *q, const GeoSurface *s, GeoVert *const verts[3],
                        const double (*normalMatrix)[3], float interpolated[3], float *smooth) {
  (void)s;
  const float *w = q->weights;
  float sum[3] = {0.0f, 0.0f, 0.0f};
  if (!normalMatrix) {
    /* The vertex normals as they stand, summed in registers. */
    float x = 0.0f, y = 0.0f, z = 0.0f;
    for (int i = 0; i < 3; i++) {
      const float *n = verts[i]->normal;
      x += w[i] * n[0], y += w[i] * n[1], z += w[i] * n[2];
    }
    sum[0] = x, sum[1] = y, sum[2] = z;
  } else {
    for (int i = 0; i < 3; i++) {
      float n[3] = {verts[i]->normal[0], verts[i]->normal[1], verts[i]->normal[2]};
      Rotate(normalMatrix, n, n);
      VNormalizeF(FV(n));
      for (int k = 0; k < 3; k++)
        sum[k] += w[i] * n[k];
    }
  }
  CopyTriple(interpolated, sum);
  if (smooth) {
    CopyTriple(smooth, sum);
    VNormalizeFInline(FV(smooth));
  }
}

}  // namespace

/* RayHitSmoothNormal: see raytrace_private.h. */
void RayHitSmoothNormal(TraceRay *q, const GeoSurface *s, GeoVert *const verts[3],
                        const double (*normalMatrix)[3], float interpolated[3], float *smooth) {
  SmoothNormal(q, s, verts, normalMatrix, interpolated, smooth);
}

namespace {

/* The corners' positions blended by the query's weights: the start of the
   shading position, and the object position where the corners have no
   reference positions of their own. */
inline Triple CornerBlend(const TraceRay *q, GeoVert *const verts[3]) {
  const float *p[3] = {verts[0]->pos, verts[1]->pos, verts[2]->pos};
  return Blend(p, q->weights, 3);
}

/* The shading position of RayHitShadingPosition from the corners' blend Q,
   made inline where the fill calls it. */
RAYHIT_INLINE inline void ShadingPosition(TraceRay *q, const GeoSurface *s, GeoVert *const verts[3],
                           const SVPktSurfNormal *nrm, const SVPktPosition *pos, const Triple &Q,
                           double out[3]) {
  const float *w = q->weights;
  const float *p[3] = {verts[0]->pos, verts[1]->pos, verts[2]->pos};
  Triple S = {Lanes{0.0, 0.0}, 0.0};
  for (int i = 0; i < 3; i++) {
    const Triple n = Widen(verts[i]->normal);
    const float d = (float)TripleDot(Minus(Q, Widen(p[i])), n);
    S = Plus(S, Times((double)w[i], Minus(Q, Times((double)d, n))));
  }
  double placed[3];
  if (Placed(s)) {
    Store(S, placed);
    PlacePoint(q, s, placed);
    S = Load(placed);
  }
  const Triple wPos = Load(pos->wPos);
  /* Only the sign is read: a sum from 0 differs from this one at most in the sign of a zero. */
  const double below = TripleDot(Minus(S, wPos), WidenElements(nrm->gNorm));
  Store(below < 0.0 ? wPos : S, out);
}

}  // namespace

/* RayHitShadingPosition: see raytrace_private.h. */
void RayHitShadingPosition(TraceRay *q, const GeoSurface *s, GeoVert *const verts[3],
                           const SVPktSurfNormal *nrm, const SVPktPosition *pos, double out[3]) {
  ShadingPosition(q, s, verts, nrm, pos, CornerBlend(q, verts), out);
}

/* RayHitFacet: see raytrace_private.h. */
void RayHitFacet(GeoVert *const verts[3], int32_t kind, const SVPktPosition *pos,
                 SVPktSurfNormal *nrm, SVPktFacet *facet, int32_t rest) {
  facet->facetFlags = 0;
  if (kind == 3) {
    for (int i = 0; i < 3; i++) {
      const float *o = ObjPos(verts[i]);
      for (int k = 0; k < 3; k++) {
        facet->facetPos[i][k] = (double)verts[i]->pos[k];
        facet->facetPosA[i][k] = (double)o[k];
      }
    }
    if (verts[0]->owned & 1u)
      facet->facetFlags = 1;
    if (rest) {
      for (int i = 0; i < 3; i++)
        for (int k = 0; k < 3; k++)
          facet->facetPosB[i][k] = (double)verts[i]->base[k];
      facet->facetFlags += 2;
    } else {
      memcpy(facet->facetPosB, facet->facetPosA, sizeof facet->facetPosB);
    }
  } else {
    const float *n = nrm->wNorm0;
    float e[3], B[3], T[3];
    for (int k = 0; k < 3; k++)
      e[k] = verts[1]->pos[k] - verts[0]->pos[k];
    Cross3(n, e, B);
    Cross3(n, B, T);
    for (int k = 0; k < 3; k++) {
      facet->facetPos[0][k] = pos->wPos[k];
      facet->facetPos[1][k] = pos->wPos[k] + (double)T[k];
      facet->facetPos[2][k] = pos->wPos[k] + (double)B[k];
    }
    if (verts[0]->owned & 1u) {
      const float *o0 = ObjPos(verts[0]), *o1 = ObjPos(verts[1]);
      for (int k = 0; k < 3; k++)
        e[k] = o1[k] - o0[k];
      Cross3(n, e, B);
      Cross3(n, B, T);
      facet->facetFlags = 1;
    }
    for (int k = 0; k < 3; k++) {
      facet->facetPosA[0][k] = pos->oPos[k];
      facet->facetPosA[1][k] = pos->oPos[k] + (double)T[k];
      facet->facetPosA[2][k] = pos->oPos[k] + (double)B[k];
    }
    memcpy(facet->facetPosB, facet->facetPosA, sizeof facet->facetPosB);
  }
  memset(nrm->nmapOffset, 0, sizeof nrm->nmapOffset);
}

/* ---- The fill ------------------------------------------------------------------------------ */

/* RayHitFill: see raytrace_private.h. */
void RayHitFill(TraceRay *q, GV *vector) {
  TraceHit *h = &q->hit;
  GeoSurface *s = h->surface;
  SVPktGeometry *geo = SVGeometryPacket(vector);
  SVPktPosition *pos = SVPositionPacket(vector);
  SVPktSurfNormal *nrm = SVSurfNormalPacket(vector);
  if (!s || !geo || !pos || !nrm)
    return;
  if (h->backFacing)
    q->tFar -= (float)RAY_BACKFACE_BIAS;
  geo->surface = s;
  geo->segment = h->segment;
  geo->sideFlag = UVSpace(s) ? 0u : (uint32_t)h->backFacing;

  if (s->flags4 & GEOf4_OWN_NORMAL) {
    double p[3];
    RayPoint(q, p);
    memcpy(pos->wPos, p, sizeof p);
    memcpy(pos->oPos, p, sizeof p);
    memcpy(pos->smoothPos, p, sizeof p);
    memset(pos->wVel, 0, sizeof pos->wVel);
    memset(nrm->strandTangent, 0, sizeof nrm->strandTangent);
    float n[3] = {nrm->wNorm[0], nrm->wNorm[1], nrm->wNorm[2]};
    if (Placed(s))
      RotateT(h->worldToObject, n, n);
    memcpy(nrm->gNorm, n, sizeof n);
    memcpy(nrm->uNorm, n, sizeof n);
    memcpy(nrm->wNorm0, n, sizeof n);
    return;
  }

  RayHitFillSurface(q, geo, pos, nrm, SVParticleSample(vector),
                    (s->flags3 & GEOf3_FACET) ? SVFacetPacket(vector) : nullptr, 0);
}

namespace {

/* The fill of RayHitFillSurface, made inline where the deferred fill calls it. */
RAYHIT_INLINE inline void FillSurface(TraceRay *q, SVPktGeometry *geo, SVPktPosition *pos, SVPktSurfNormal *nrm,
                       SVPktParticle *ps, SVPktFacet *facet, uint32_t mode) {
  TraceHit *h = &q->hit;
  GeoSurface *s = h->surface;
  GeoVert *const v[3] = {h->vertices[0], h->vertices[1], h->vertices[2]};
  float hitWeights[3];
  CopyTriple(hitWeights, h->weights);
  for (int i = 0; i < 3; i++)
    geo->vertices[i] = v[i];
  CopyTriple(geo->weights, hitWeights);
  CopyTriple(q->weights, hitWeights);
  geo->coarseTwinHit = h->coarseTwinHit;
  const int32_t kind = SegmentKind(h->segment);
  const int nw = kind == 3 ? 3 : 2;
  const float *w = q->weights;
  const int placed = Placed(s);

  /* Positions and motion. */
  if (UVSpace(s) && !(mode & RAYHIT_RAY_POSITION)) {
    const float *p[3] = {v[0]->pos, v[1]->pos, v[2]->pos};
    Blend(p, w, 3, pos->wPos);
    if (placed)
      PlacePoint(q, s, pos->wPos);
  } else {
    RayPoint(q, pos->wPos);
  }
  if (mode & RAYHIT_FLOAT_POSITION)
    Store(Rounded(Load(pos->wPos)), pos->wPos);
  const RenderSettings *rs = q->bucket ? q->bucket->settings : s->frame;
  if (rs && (rs->motionBlur || (rs->renderFlags & RENDERf_NEED_MOTION))) {
    const float *m[3] = {Velocity(v[0]), Velocity(v[1]), Velocity(v[2])};
    Blend(m, w, 3, pos->wVel);
  } else {
    ClearTriple(pos->wVel);
  }

  if (ps)
    StrandSample(q, v, kind, ps, pos);
  if (s->nFeat > 0) {
    /* The map values through a holder of the packet's arrays: the packets
       themselves never have their address taken, so the deferred fill
       keeps them out of memory. */
    SVPktPosition arrays;
    arrays.vmapValues = pos->vmapValues;
    arrays.uvDeriv = pos->uvDeriv;
    arrays.uvDerivLen = pos->uvDerivLen;
    GeoVert *const corners[3] = {v[0], v[1], v[2]};
    RayHitMapValues(q, s, corners, &arrays);
  }

  /* Tangent: curves with strand data. */
  float tangent[3] = {0.0f, 0.0f, 0.0f};
  int usable = 0, atEnd = 0;
  if (kind == 2 && v[0]->vf) {
    float sv = ps ? ps->implicitV : w[0] * v[0]->vf[1] + w[1] * (v[1]->vf ? v[1]->vf[1] : 0.0f);
    int inside = sv > 0.0f && sv < 1.0f;
    if (mode & RAYHIT_MAP_TANGENT)
      inside = s->nFeat <= 0 || !pos->vmapValues || s->nFeat < 2 ||
               (pos->vmapValues[1] > 0.0f && pos->vmapValues[1] < 1.0f);
    if (!inside) {
      CopyTriple(tangent, v[0]->normal);
      atEnd = 1;
    } else {
      for (int k = 0; k < 3; k++)
        tangent[k] = w[0] * v[0]->normal[k] + w[1] * v[1]->normal[k];
    }
    usable = Dot3(tangent, tangent) >= 1e-6f;
  }

  /* The normal matrix of a placed surface: the transpose of worldToObject. */
  double nm[3][3];
  if (placed)
    for (int i = 0; i < 3; i++)
      for (int j = 0; j < 3; j++)
        nm[i][j] = h->worldToObject[j][i];

  float gn[3];
  if (kind == 3) {
    const float *p0 = v[0]->pos, *p1 = v[1]->pos, *p2 = v[2]->pos;
    float e1[3] = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
    float e2[3] = {p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
    Cross3(e1, e2, gn);
    if (placed)
      Rotate(nm, gn, gn);
  } else {
    double a[3], b[3];
    for (int k = 0; k < 3; k++) {
      a[k] = (double)v[0]->pos[k];
      b[k] = (double)v[1]->pos[k];
    }
    if (placed) {
      const float *va = Velocity(v[0]), *vb = Velocity(v[1]);
      for (int k = 0; k < 3; k++) {
        a[k] = (double)(v[0]->pos[k] + va[k] * q->time);
        b[k] = (double)(v[1]->pos[k] + vb[k] * q->time);
      }
      PlacePoint(q, s, a);
      PlacePoint(q, s, b);
      if (usable)
        Rotate(h->objectToWorld, tangent, tangent);
    }
    for (int k = 0; k < 3; k++)
      gn[k] = (float)(pos->wPos[k] - (a[k] + (b[k] - a[k]) * (double)w[1]));
  }
  VNormalizeFInline(FV(gn));
  CopyTriple(nrm->gNorm, gn);

  if (kind == 3 && !(s->flags1 & GEOf1_DISPLACED)) {
    SmoothNormal(q, s, v, placed ? nm : nullptr, nrm->uNorm, nrm->wNorm0);
  } else {
    float n0[3] = {gn[0], gn[1], gn[2]};
    if (usable) {
      VNormalizeFInline(FV(tangent));
      if (!(s->flags3 & GEOf3_KEEP_TANGENT) && !atEnd) {
        VOrthogonalizeF(FV(n0), FV(tangent));
        VNormalizeFInline(FV(n0));
      }
    }
    CopyTriple(nrm->wNorm0, n0);
    CopyTriple(nrm->uNorm, n0);
  }
  if (usable)
    CopyTriple(nrm->strandTangent, tangent);
  else
    ClearTriple(nrm->strandTangent);
  if (!(mode & RAYHIT_NO_FALLBACK) && Dot3(nrm->gNorm, nrm->gNorm) == 0.0f) {
    if (!(mode & RAYHIT_RAW_FALLBACK))
      VNormalizeFInline(FV(nrm->wNorm0));
    CopyTriple(nrm->gNorm, nrm->wNorm0);
    CopyTriple(nrm->uNorm, nrm->wNorm0);
  }
  nrm->backFacing = geo->sideFlag;
  if (nrm->backFacing && (!(q->flags & RAYf_BACKFACES) || (mode & RAYHIT_ALWAYS_FACE))) {
    NegateTriple(nrm->gNorm);
    NegateTriple(nrm->uNorm);
    NegateTriple(nrm->wNorm0);
  }
  /* The object and rest positions (read by nothing above), beside the
     shading position: corners whose object positions are their positions
     (no reference, or the reference the cache points at the position where
     the surface has none of its own) take the shading position's blend of
     the corners for their object position. */
  const Triple cornerBlend = CornerBlend(q, v);
  const float *o[3] = {ObjPos(v[0]), ObjPos(v[1]), ObjPos(v[2])};
  if (nw == 3 && ((o[0] == v[0]->pos) & (o[1] == v[1]->pos) & (o[2] == v[2]->pos)))
    Store(cornerBlend, pos->oPos);
  else
    Blend(o, w, nw, pos->oPos);
  if (s->displaceSlice) {
    const float *u[3] = {v[0]->base, v[1]->base, v[2]->base};
    Blend(u, w, nw, pos->uPos);
  } else {
    CopyTriple(pos->uPos, pos->oPos);
  }
  ShadingPosition(q, s, v, nrm, pos, cornerBlend, pos->smoothPos);
  if ((s->flags3 & GEOf3_FACET) && facet) {
    /* The corners only where shading may read them; the offset is cleared either way. */
    if (!q->bucket || GeoFacetRead(q->bucket, s))
      RayHitFacet(v, kind, pos, nrm, facet, (s->flags1 & GEOf1_DISPLACED) != 0);
    else
      ClearTriple(nrm->nmapOffset);
  }
}

/* out = (float)in, the first two components as a pair of lanes. */
inline void Narrow(const double in[3], float out[3]) {
#if defined(__SSE2__)
  _mm_storel_epi64((__m128i *)out, _mm_castps_si128(_mm_cvtpd_ps(_mm_set_pd(in[1], in[0]))));
#else
  out[0] = (float)in[0], out[1] = (float)in[1];
#endif
  out[2] = (float)in[2];
}

}  // namespace

/* RayHitFillSurface: see raytrace_private.h. */
void RayHitFillSurface(TraceRay *q, SVPktGeometry *geo, SVPktPosition *pos, SVPktSurfNormal *nrm,
                       SVPktParticle *ps, SVPktFacet *facet, uint32_t mode) {
  FillSurface(q, geo, pos, nrm, ps, facet, mode);
}

/*
** RayHitFillDeferred: see raytrace_private.h.  The fill goes into local
** packets, the map values into the record's arrays.  Only what the fill
** reads is set beforehand (the side flag, the map lists), and of the
** particle packet the words read below that the fill leaves alone: the
** rest the fill writes or no one reads.  Inlined here, the packets need
** not be in memory at all.
*/
void RayHitFillDeferred(TraceRay *q, DeferredSample *d) {
  SVPktGeometry geo;
  SVPktPosition pos;
  SVPktSurfNormal nrm;
  SVPktParticle part;
  pos.vmapValues = d->mapValues;
  pos.uvDerivLen = d->mapDerivativeLengths;
  pos.uvDeriv = nullptr;
  geo.sideFlag = (uint32_t)q->hit.backFacing;
  part.dissolve = part.size = part.ptVectorA[0] = 0.0f;
  ClearTriple(part.velocity);
  FillSurface(q, &geo, &pos, &nrm, &part, nullptr,
              RAYHIT_RAY_POSITION | RAYHIT_FLOAT_POSITION | RAYHIT_NO_FALLBACK | RAYHIT_MAP_TANGENT |
                  RAYHIT_ALWAYS_FACE);
  /* The particle words a single camera ray keeps: those of the particle packet, each stored
     from its field (a staging array was copied on in one wide load of its fresh narrow stores,
     which waited for them). */
  memcpy(&d->particleValues[0], &part.age, sizeof part.age);
  memcpy(&d->particleValues[1], &part.ID, sizeof part.ID);
  memcpy(&d->particleValues[2], &part.dissolve, sizeof part.dissolve);
  memcpy(&d->particleValues[3], &part.size, sizeof part.size);
  memcpy(&d->particleValues[4], &part.ptVectorA[0], sizeof part.ptVectorA[0]);
  CopyTriple(d->particleVelocity, part.velocity);
  for (int i = 0; i < 3; i++)
    d->vertices[i] = q->hit.vertices[i];
  CopyTriple(d->weights, q->hit.weights);
  Narrow(pos.wPos, d->worldPosition);
  Narrow(pos.wVel, d->motionVector);
  Narrow(pos.oPos, d->objectPosition);
  /* Without displacement the rest position is the object position: the same floats. */
  if (q->hit.surface->displaceSlice)
    Narrow(pos.uPos, d->restPosition);
  else
    CopyTriple(d->restPosition, d->objectPosition);
  Narrow(pos.smoothPos, d->shadingPosition);
  CopyTriple(d->smoothNormal, nrm.wNorm0);
  CopyTriple(d->geometricNormal, nrm.gNorm);
  CopyTriple(d->interpolatedNormal, nrm.uNorm);
  CopyTriple(d->tangent, nrm.strandTangent);
}

/* ---- The clip checks ----------------------------------------------------------------------- */

/* RayHitClipTest: see raytrace_private.h. */
int32_t RayHitClipTest(TraceRay *ray) {
  Bucket *b = ray->bucket;
  if (!b || b->rayDepth < 0 || b->rayDepth >= BUCKET_DEPTHS || !b->depthVectors[b->rayDepth])
    return 0;
  GV *sv = b->depthVectors[b->rayDepth];
  double p[3];
  ClipPoint(ray, p);
  SVPktPosition *pos = SVPositionPacket(sv);
  if (pos)
    memcpy(pos->wPos, p, sizeof p);
  const RenderSettings *rs = ray->surface && ray->surface->frame ? ray->surface->frame : b->settings;
  if (rs && rs->clipping != 0.0f && rs->clipDistance != 0.0f) {
    double depth = 0.0;
    for (int k = 0; k < 3; k++)
      depth += (p[k] - rs->cameraPosMid[k]) * (double)rs->viewForward[k];
    if ((double)rs->clipDistance > depth)
      return 1;
  }
  void *clipper = nullptr;
  if (!VolCacheEvalClipping((VolCache *)b->volumeCache, b->depthExports[b->rayDepth], p, &clipper))
    return 0;
  SVPktClip *clip = SVClipPacket(sv);
  SVPktRay *r = SVRayPacket(sv);
  if (clip) {
    clip->clipItem = clipper;
    double dd = 0.0;
    for (int k = 0; k < 3; k++) {
      double o = r ? r->origin[k] : 0.0;
      dd += (p[k] - o) * (p[k] - o);
    }
    float dist = (float)sqrt(dd);
    if (clip->clipHitDist == 0.0f || clip->clipHitDist > dist)
      clip->clipHitDist = dist;
  }
  return 1;
}

/* RayHitClipMap: see raytrace_private.h. */
int32_t RayHitClipMap(TraceRay *ray, GeoVert *const *entry) {
  Bucket *b = ray->bucket;
  GeoSurface *s = ray->surface;
  if (!b || !s || b->rayDepth < 0 || b->rayDepth >= BUCKET_DEPTHS || !b->depthVectors[b->rayDepth])
    return 1;
  GV *sv = b->depthVectors[b->rayDepth];
  /* The clipped flag is set on the surfaces of a render that clips. */
  if ((s->flags4 & GEOf4_CLIPPED) && RayHitClipTest(ray))
    return 0;
  if (ray->outerSurface) {
    if (ray->outerSurface->elt)
      TableauInstInitSample(ray->outerSurface->elt, ray->outerSurface->instIndex, sv);
  } else if (s->elt) {
    TableauEltInitSample(s->elt, sv);
  }
  const GeoSegment *seg = ray->segment;
  const int32_t kind = SegmentKind(seg);
  GeoVert *v[3] = {entry[0], entry[1], kind == 3 ? entry[2] : entry[1]};
  const float *w = ray->weights;
  const int nw = kind == 3 ? 3 : 2;
  SVPktPosition *pos = SVPositionPacket(sv);
  SVPktSurfNormal *nrm = SVSurfNormalPacket(sv);
  if (pos) {
    ClipPoint(ray, pos->wPos);
    memset(pos->wVel, 0, sizeof pos->wVel);
    const float *o[3] = {ObjPos(v[0]), ObjPos(v[1]), ObjPos(v[2])};
    Blend(o, w, nw, pos->oPos);
    SVPktParticle *ps = SVParticleSample(sv);
    if (ps)
      RayHitStrandSample(ray, v, kind, ps, pos);
  }
  if (nrm && pos) {
    float gn[3], un[3];
    if (kind == 3) {
      for (int pass = 0; pass < 2; pass++) {
        const float *p0 = pass ? v[0]->base : v[0]->pos, *p1 = pass ? v[1]->base : v[1]->pos,
                    *p2 = pass ? v[2]->base : v[2]->pos;
        float e1[3] = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
        float e2[3] = {p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
        Cross3(e1, e2, pass ? un : gn);
      }
    } else {
      for (int k = 0; k < 3; k++) {
        gn[k] = (float)(pos->wPos[k] - (v[0]->pos[k] + (v[1]->pos[k] - v[0]->pos[k]) * w[1]));
        un[k] = (float)(pos->wPos[k] - (v[0]->base[k] + (v[1]->base[k] - v[0]->base[k]) * w[1]));
      }
    }
    if (Placed(s))
      RotateT(ray->worldToObject, gn, gn);
    VNormalizeF(FV(gn));
    memcpy(nrm->gNorm, gn, sizeof gn);
    memcpy(nrm->uNorm, un, sizeof un);
    memcpy(nrm->wNorm0, gn, sizeof gn);
    memcpy(nrm->wNorm, gn, sizeof gn);
    float back = (float)ray->backFacing;
    memcpy(&nrm->backFacing, &back, sizeof back);
  }
  if (pos) {
    pos->spot = 0.0f;
    const float *m0 = v[0]->features, *m1 = v[1]->features, *m2 = v[2]->features;
    if (s->nFeat > 0 && pos->vmapValues && m0 && m1 && m2 && (kind == 3 || kind == 2)) {
      for (int32_t k = 0; k < s->nFeat; k++) {
        float x = w[0] * m0[k] + w[1] * m1[k];
        if (kind == 3)
          x += w[2] * m2[k];
        pos->vmapValues[k] = x;
        if (pos->uvDelta)
          pos->uvDelta[k] = 0.0f;
      }
      for (int32_t j = 0; j < s->nDerivPairs && s->uvGradient; j++) {
        int32_t k = s->uvGradient[j];
        if (k < 0 || k + 7 >= s->nFeat)
          continue;
        for (int d = 0; d < 2; d++) {
          float *src = &pos->vmapValues[k + 2 + 3 * d];
          float vec[3] = {src[0], src[1], src[2]};
          if (Placed(s))
            Rotate(ray->objectToWorld, vec, vec);
          float len = VMagDirF(FV(vec));
          if (pos->uvDeriv) {
            pos->uvDeriv[k + d].x = vec[0];
            pos->uvDeriv[k + d].y = vec[1];
            pos->uvDeriv[k + d].z = vec[2];
          }
          if (pos->uvDerivLen)
            pos->uvDerivLen[k + d] = len;
        }
      }
    }
  }
  SVPktFacet *facet;
  if (pos && nrm && (s->flags3 & GEOf3_FACET) && (facet = SVFacetPacket(sv)) != nullptr)
    RayHitFacet(v, kind, pos, nrm, facet, 0);
  GeoSurface *hs = ray->hitSurface;
  SVPktRay *r = SVRayPacket(sv);
  if (hs && (hs->flags4 & GEOf4_CLIP_SHADER) && hs->stencilSlice && r &&
      !(r->rayFlags & RAYf_NOCONTINUE)) {
    SVPktBump *bump = SVBumpPacket(sv);
    if (bump) {
      bump->bumpScale = 0.0f;
      bump->bumpAmp = 0.0f;
    }
    r->raySerial = (int32_t)ray->rayId;
    for (int k = 0; k < 3; k++) {
      r->origin[k] = (double)ray->worldOrigin[k];
      r->direction[k] = (float)ray->worldDirection[k];
    }
    SVPktStencil *st = SVStencilPacket(sv);
    if (st)
      memset(st, 0, sizeof *st);
    /* The clip shader is the surface's stencil slice, evaluated as every
       shader slice is: on the sample vector itself, not on its export. */
    TBX_CALL(TBXSLICE, TbxSlice, hs->stencilSlice, Evaluate)(hs->stencilSlice, sv);
    if (st && st->stencilValue >= 0.5f)
      return 0;
  }
  return 1;
}
