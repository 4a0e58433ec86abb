/*
** Loading a stored hit back into the packets of a sample vector: the
** positions, normals, particle values, driver values, clip, the facet of
** the hit triangle (for the hits whose shading may read it) and the tangent
** of a fur strand.
**
** A vertex record of the geometry cache gives its world position (pos),
** a second world position (base), its direction (normal), its
** object-space position (ref), its particle data (vf: t, s, id, length,
** w; may be null) and its frame bit (GEOVf_REF).
*/
#include <math.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "bucket/bucketint.h"

#define KIND_TRIANGLE 3u
/* The loaders, made inline into the hit load; their exported forms wrap them. */
#define LOADER static inline __attribute__((always_inline))
#define PI_F 3.14159265358979323846

static inline int32_t SegmentKind(const GeoSegment *g) { return g ? (int32_t)(g->flags & GEOSf_VERTS_PER_POLY) : 0; }

static inline double Dot(const double a[3], const double b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

static inline void Normalise(double v[3]) {
  const double l = sqrt(Dot(v, v));
  if (l > 0)
    for (int k = 0; k < 3; k++)
      v[k] /= l;
}

/* v made orthogonal to the unit vector e. */
static inline void Orthogonal(double v[3], const double e[3]) {
  const double d = Dot(v, e);
  for (int k = 0; k < 3; k++)
    v[k] -= d * e[k];
}

static inline void Cross(const double a[3], const double b[3], double out[3]) {
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}

/* out = (double)in, the first two as a pair of lanes. */
static inline void WidenTriple(const float in[3], double out[3]) {
#if defined(__SSE2__)
  _mm_storeu_pd(out, _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64((const __m128i *)in))));
#else
  out[0] = in[0], out[1] = in[1];
#endif
  out[2] = in[2];
}

static inline float FloatOf(uint32_t bits) {
  float f;
  memcpy(&f, &bits, sizeof f);
  return f;
}

/*
** The derivative vectors of each UV set (starting at feature a): the hit stored them as map
** values a + 2 to a + 7 (the world-space unit directions, in place of the raw ones), and a + 8 to
** a + 13 for a set with a second pair; their lengths at a and a + 1 of the record's pair list.
** Without them a texture's tangent basis, its UV bump offsets and its filter widths along the
** surface would see zero tangents.
*/
LOADER void DerivativesFromRecord(SVPktPosition *p, const DeferredSample *d, const GeoSurface *s) {
  if (!p->uvDeriv || !d->mapValues || !s->uvGradient)
    return;
  for (int32_t j = 0; j < s->nDerivPairs; j++) {
    const int32_t a = s->uvGradient[j];
    if (a < 0 || a + 7 >= s->nFeat)
      continue;
    const int32_t vectors = j < 64 && ((s->tangentFlags >> j) & 1u) && a + 13 < s->nFeat ? 4 : 2;
    for (int32_t k = 0; k < vectors; k++) {
      const float *v = d->mapValues + a + 2 + 3 * k;
      p->uvDeriv[a + k] = FVector{v[0], v[1], v[2]};
    }
    if (p->uvDerivLen && d->mapDerivativeLengths)
      for (int32_t k = 0; k < 2; k++)
        p->uvDerivLen[a + k] = d->mapDerivativeLengths[a + k];
  }
}

LOADER void PositionFromRecord(SVPktPosition *p, const DeferredSample *d) {
  WidenTriple(d->worldPosition, p->wPos);
  WidenTriple(d->motionVector, p->wVel);
  WidenTriple(d->objectPosition, p->oPos);
  WidenTriple(d->restPosition, p->uPos);
  WidenTriple(d->shadingPosition, p->smoothPos);
  const GeoSurface *s = d->surface;
  if (!s)
    return;
  if (p->vmapValues && d->mapValues)
    for (int32_t i = 0; i < s->nFeat; i++)
      p->vmapValues[i] = d->mapValues[i];
  if (p->uvDerivLen && d->mapDerivativeLengths)
    for (int32_t i = 0; i < 2 * s->nDerivPairs; i++)
      p->uvDerivLen[i] = d->mapDerivativeLengths[i];
  DerivativesFromRecord(p, d, s);
}

/* out = in widened, made unit length as Normalise does and narrowed again (in unchanged when its
   length is not above 0).  x and y are divided as one pair of lanes: each lane rounds as a divide
   of its own, and the three divides of the plain form wait on one divider in turn. */
static inline void UnitOfFloats(const float in[3], float out[3]) {
#if defined(__SSE2__)
  const __m128d xy = _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64((const __m128i *)in)));
  const double z = in[2];
  const __m128d squares = _mm_mul_pd(xy, xy);
  const double l = sqrt(_mm_cvtsd_f64(squares) + _mm_cvtsd_f64(_mm_unpackhi_pd(squares, squares)) + z * z);
  __m128d qxy = xy;
  double qz = z;
  if (l > 0) {
    qxy = _mm_div_pd(xy, _mm_set1_pd(l));
    qz = z / l;
  }
  _mm_storel_epi64((__m128i *)out, _mm_castps_si128(_mm_cvtpd_ps(qxy)));
  out[2] = (float)qz;
#else
  double v[3] = {in[0], in[1], in[2]};
  Normalise(v);
  for (int k = 0; k < 3; k++)
    out[k] = (float)v[k];
#endif
}

LOADER void NormalFromRecord(SVPktSurfNormal *n, const DeferredSample *d) {
  memcpy(n->gNorm, d->geometricNormal, sizeof n->gNorm);
  const GeoSurface *s = d->surface;
  if (s && (s->flags1 & 0x04u)) {
    memcpy(n->uNorm, d->smoothNormal, sizeof n->uNorm);
    memcpy(n->wNorm0, d->geometricNormal, sizeof n->wNorm0);
  } else {
    memcpy(n->uNorm, d->interpolatedNormal, sizeof n->uNorm);
    UnitOfFloats(d->smoothNormal, n->wNorm0);
  }
  memcpy(n->strandTangent, d->tangent, sizeof n->strandTangent);
  n->backFacing = (uint32_t)(uint16_t)d->backFacing;
}

/* The object-space position of vertex v. */
static inline void ObjectPos(const GeoVert *v, double out[3]) { WidenTriple(v->ref ? v->ref : v->pos, out); }

/* The edge from vertex a to vertex b in object space, negated when flip. */
static void ObjectEdge(const GeoVert *a, const GeoVert *b, int32_t flip, float out[3]) {
  double pa[3], pb[3];
  ObjectPos(a, pa), ObjectPos(b, pb);
  for (int k = 0; k < 3; k++)
    out[k] = (float)((pb[k] - pa[k]) * (flip ? -1.0 : 1.0));
}

LOADER void ParticleFromRecord(SVPktParticle *ps, const DeferredSample *d) {
  ps->age = FloatOf(d->particleValues[0]);
  ps->ID = FloatOf(d->particleValues[1]);
  ps->dissolve = FloatOf(d->particleValues[2]);
  ps->size = FloatOf(d->particleValues[3]);
  ps->ptVectorA[0] = FloatOf(d->particleValues[4]);
  memcpy(ps->velocity, d->particleVelocity, sizeof ps->velocity);
  const GeoVert *v0 = d->vertices[0];
  if (!v0 || !v0->vf) {
    ps->implicitU = ps->implicitV = ps->length = 0.0f;
    memset(ps->implicitDpdu, 0, sizeof ps->implicitDpdu);
    memset(ps->implicitDpdv, 0, sizeof ps->implicitDpdv);
    return;
  }
  const float *b = d->weights;
  if (SegmentKind(d->segment) == (int32_t)KIND_TRIANGLE && d->vertices[1] && d->vertices[2] &&
      d->vertices[1]->vf && d->vertices[2]->vf) {
    const GeoVert *v[3] = {d->vertices[0], d->vertices[1], d->vertices[2]};
    float t = 0, s = 0, id = 0, w = 0;
    for (int i = 0; i < 3; i++) {
      t += b[i] * v[i]->vf[0];
      s += b[i] * v[i]->vf[1];
      id += b[i] * v[i]->vf[2];
      w += b[i] * v[i]->vf[4];
    }
    ps->implicitU = t;
    ps->implicitV = ps->length = s;
    ps->ID = (v[0]->vf[2] == v[1]->vf[2] && v[1]->vf[2] == v[2]->vf[2]) ? v[0]->vf[2] : id;
    ps->dissolve = w;
    /* The edge between the two vertices sharing s, from lower t to higher;
       then the one between the two sharing t, oriented by s. */
    for (int pass = 0; pass < 2; pass++) {
      const int equal = pass == 0 ? 1 : 0, order = pass == 0 ? 0 : 1;
      for (int i = 0; i < 3; i++) {
        const GeoVert *a = v[i], *c = v[(i + 1) % 3];
        if (a->vf[equal] != c->vf[equal])
          continue;
        float *out = pass == 0 ? ps->implicitDpdu : ps->implicitDpdv;
        ObjectEdge(a, c, a->vf[order] > c->vf[order], out);
        if (pass == 1) {
          const float len = a->vf[3];
          for (int k = 0; k < 3; k++)
            out[k] = len != 0.0f ? out[k] / len : 0.0f;
        }
        break;
      }
    }
    return;
  }
  const GeoVert *v1 = d->vertices[1];
  if (!v1 || !v1->vf)
    return;
  const float s = b[0] * v0->vf[1] + b[1] * v1->vf[1];
  ps->implicitV = ps->length = s;
  ps->ID = v0->vf[2] == v1->vf[2] ? v0->vf[2] : b[0] * v0->vf[2] + b[1] * v1->vf[2];
  ps->dissolve = b[0] * v0->vf[4] + b[1] * v1->vf[4];
  double e[3], u[3] = {0, 1, 0}, bn[3], h[3];
  for (int k = 0; k < 3; k++) {
    e[k] = (double)v1->pos[k] - v0->pos[k];
    h[k] = (double)d->worldPosition[k] - v0->pos[k];
  }
  Normalise(e);
  Orthogonal(u, e);
  Normalise(u);
  Cross(e, u, bn);
  Normalise(bn);
  Orthogonal(h, e);
  Normalise(h);
  double bh = Dot(bn, h);
  bh = bh < -1 ? -1 : (bh > 1 ? 1 : bh);
  double angle = acos(bh);
  if (Dot(u, h) < 0)
    angle += PI_F;
  ps->implicitU = (float)(angle / (2 * PI_F));
  double dir[3] = {d->direction[0], d->direction[1], d->direction[2]}, c[3];
  Cross(dir, e, c);
  for (int k = 0; k < 3; k++)
    ps->implicitDpdu[k] = (float)(c[k] * 2 * PI_F * v0->radius);
  ObjectEdge(v0, v1, v0->vf[1] > v1->vf[1], ps->implicitDpdv);
  const float len = v0->vf[3];
  for (int k = 0; k < 3; k++)
    ps->implicitDpdv[k] = len != 0.0f ? ps->implicitDpdv[k] / len : 0.0f;
}

LOADER void DriverFromRecord(SVPktDriver *dr, const DeferredSample *d) {
  dr->driverA = d->driverValues[0];
  dr->driverB = d->driverValues[1];
  dr->driverC = d->driverValues[2];
  dr->driverD = d->driverValues[3];
}

LOADER void ClipFromRecord(SVPktClip *c, const DeferredSample *d) {
  c->clipItem = (void *)(uintptr_t)d->clipWord;
  c->clipHitDist = FloatOf(d->clipValue);
}

LOADER void FacetFromRecord(SVPktFacet *f, const SVPktGeometry *g, const SVPktPosition *p,
                            const SVPktSurfNormal *n, const SVPktRay *ray) {
  const GeoVert *const *v = (const GeoVert *const *)g->vertices;
  const GeoSurface *s = g->surface;
  f->facetFlags = 0;
  if (v[0] && SegmentKind((const GeoSegment *)g->segment) == (int32_t)KIND_TRIANGLE) {
    const int32_t rest = s && (s->flags1 & 0x04u);
    const GeoVert *corner[3] = {v[0], v[1], v[2]};
    for (int i = 0; i < 3; i++) {
      WidenTriple(corner[i]->pos, f->facetPos[i]);
      ObjectPos(corner[i], f->facetPosA[i]);
      if (rest)
        WidenTriple(corner[i]->base, f->facetPosB[i]);
      else
        memcpy(f->facetPosB[i], f->facetPosA[i], sizeof f->facetPosB[i]);
    }
    f->facetFlags = (corner[0]->owned & GEOVf_REF) ? 1u : 0u;
    if (rest)
      f->facetFlags += 2;
    return;
  }
  double e[3], m[3];
  if (v[0] && v[1]) {
    double dv[3], nn[3] = {n->wNorm0[0], n->wNorm0[1], n->wNorm0[2]}, side[3];
    for (int k = 0; k < 3; k++)
      dv[k] = (double)v[1]->pos[k] - v[0]->pos[k];
    Cross(nn, dv, side);
    const int framed = (v[0]->owned & GEOVf_REF) != 0;
    double od[3], oside[3];
    if (framed) {
      double a[3], b[3];
      ObjectPos(v[0], a), ObjectPos(v[1], b);
      for (int k = 0; k < 3; k++)
        od[k] = b[k] - a[k];
      Cross(nn, od, oside);
    } else {
      memcpy(od, dv, sizeof od), memcpy(oside, side, sizeof oside);
    }
    for (int k = 0; k < 3; k++) {
      f->facetPos[0][k] = p->wPos[k];
      f->facetPos[1][k] = p->wPos[k] + dv[k];
      f->facetPos[2][k] = p->wPos[k] + side[k];
      f->facetPosA[0][k] = p->oPos[k];
      f->facetPosA[1][k] = p->oPos[k] + od[k];
      f->facetPosA[2][k] = p->oPos[k] + oside[k];
    }
    memcpy(f->facetPosB, f->facetPosA, sizeof f->facetPosB);
    f->facetFlags = framed ? 1u : 0u;
    return;
  }
  for (int k = 0; k < 3; k++) {
    m[k] = n->wNorm[k];
    e[k] = m[k];
  }
  const double dir[3] = {ray->direction[0], ray->direction[1], ray->direction[2]};
  Orthogonal(e, dir);
  Normalise(e);
  double em[3];
  Cross(e, m, em);
  const double spot = p->spot;
  for (int k = 0; k < 3; k++) {
    f->facetPos[0][k] = p->wPos[k];
    f->facetPos[1][k] = p->wPos[k] + spot * e[k];
    f->facetPos[2][k] = p->wPos[k] + spot * em[k];
    f->facetPosA[0][k] = p->oPos[k];
    f->facetPosA[1][k] = p->oPos[k] + spot * e[k];
    f->facetPosA[2][k] = p->oPos[k] + spot * em[k];
  }
  memcpy(f->facetPosB, f->facetPosA, sizeof f->facetPosB);
  f->facetFlags = 1;
}

/* The exported loaders. */
void LoadPositionPacket(SVPktPosition *p, const DeferredSample *d) { PositionFromRecord(p, d); }
void LoadNormalPacket(SVPktSurfNormal *n, const DeferredSample *d) { NormalFromRecord(n, d); }
void LoadParticlePacket(SVPktParticle *ps, const DeferredSample *d) { ParticleFromRecord(ps, d); }
void LoadDriverPacket(SVPktDriver *dr, const DeferredSample *d) { DriverFromRecord(dr, d); }
void LoadClipPacket(SVPktClip *c, const DeferredSample *d) { ClipFromRecord(c, d); }
void LoadFacetPacket(SVPktFacet *f, const SVPktGeometry *g, const SVPktPosition *p, const SVPktSurfNormal *n,
                     const SVPktRay *ray) { FacetFromRecord(f, g, p, n, ray); }

/* BucketLoadRecord: see bucketint.h. */
void BucketLoadRecord(Bucket *bucket, const StagePackets *packets, const DeferredSample *q, float footprint) {
  SVPktGeometry *g = packets->geometry;
  SVPktPosition *p = packets->position;
  SVPktSurfNormal *n = packets->normal;
  SVPktParticle *ps = packets->particle;
  GeoSurface *s = q->surface;
  g->surface = s;
  g->segment = q->segment;
  for (int k = 0; k < 3; k++)
    g->vertices[k] = q->vertices[k];
  memcpy(g->weights, q->weights, sizeof g->weights);
  g->sideFlag = (uint32_t)(uint16_t)q->backFacing;
  PositionFromRecord(p, q);
  p->spot = footprint;
  NormalFromRecord(n, q);
  ParticleFromRecord(ps, q);
  DriverFromRecord(packets->driver, q);
  if (q->segment && (q->segment->flags & GEOSf_VERTS_PER_POLY) == 2)
    ComputeStrandTangent(ps, q, (s->flags3 & GEOf3_KEEP_TANGENT) != 0, n);
  if (s->shaderType >= 12)
    bucket->shadingSurface = s;
  SVPktRay *ray = packets->ray;
  if (GeoFacetRead(bucket, s))
    FacetFromRecord(packets->facet, g, p, n, ray);
  ClipFromRecord(packets->clip, q);
  for (int k = 0; k < 3; k++)
    ray->origin[k] = q->origin[k];
}

void ComputeStrandTangent(const SVPktParticle *ps, const DeferredSample *d, int32_t keepNormal,
                          SVPktSurfNormal *n) {
  const GeoVert *v0 = d->vertices[0], *v1 = d->vertices[1];
  if (!v0)
    return;
  double t[3];
  int32_t kept = 0;
  const float s = ps->implicitV;
  if (s > 0.0f && s < 1.0f && v1) {
    for (int k = 0; k < 3; k++)
      t[k] = (double)d->weights[0] * v0->normal[k] + (double)d->weights[1] * v1->normal[k];
  } else {
    for (int k = 0; k < 3; k++)
      t[k] = v0->normal[k];
    kept = 1;
  }
  const GeoSurface *surface = d->surface;
  if (surface && (surface->flags0 & GEOf0_HAS_XFRM)) {
    double r[3];
    for (int i = 0; i < 3; i++)
      r[i] = surface->xfrm0.m[0][i] * t[0] + surface->xfrm0.m[1][i] * t[1] + surface->xfrm0.m[2][i] * t[2];
    memcpy(t, r, sizeof t);
  }
  if (Dot(t, t) < 0.000001)
    return;
  Normalise(t);
  for (int k = 0; k < 3; k++)
    n->strandTangent[k] = (float)t[k];
  if (keepNormal || kept)
    return;
  double w[3] = {n->wNorm0[0], n->wNorm0[1], n->wNorm0[2]};
  Orthogonal(w, t);
  Normalise(w);
  for (int k = 0; k < 3; k++)
    n->wNorm0[k] = (float)w[k];
}
