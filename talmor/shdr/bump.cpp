/*
** Surface sample bump: rounded edges by probe rays, the sample facet (a
** small triangle around the hit in world, object and undeformed space),
** displacement evaluated as bump on the facet, and the texture bump layers
** evaluated on it, one bump record a layer for the material layers to
** take in order.  Works on the sample's packets and the bucket's records;
** no allocation, no lock, no checkpoint frame.
*/
#include <assert.h>
#include <math.h>
#include <string.h>

#include <brevik/matrix.h>
#include <brevik/vector.h>

#include "talmor/raytrace.h"
#include "talmor/rndr.h"
#include "talmor/shdr.h"
#include "talmor/tblx.h"
#include "svec/svecint.h"
#include "../rndr/geocache_private.h"

#define RAY_INDIRECT  0x100000u
#define PROBE_FLAGS   0x2000109u
#define PROBE_SAME    0x20u /* with PROBE_FLAGS: only the surface's own object */

static double Dot3(const double a[3], const double b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
static void Cross3(const double a[3], const double b[3], double out[3]) {
  const double x = a[1] * b[2] - a[2] * b[1], y = a[2] * b[0] - a[0] * b[2], z = a[0] * b[1] - a[1] * b[0];
  out[0] = x, out[1] = y, out[2] = z;
}
/* v / |v|; 0 leaving a zero vector as it is. */
static int32_t Unit3(double v[3]) {
  const double l2 = Dot3(v, v);
  if (!(l2 > 0.0))
    return 0;
  const double l = sqrt(l2);
  v[0] /= l, v[1] /= l, v[2] /= l;
  return 1;
}
static void Copy3(double out[3], const double a[3]) { out[0] = a[0], out[1] = a[1], out[2] = a[2]; }
static void FromF(double out[3], const float a[3]) { out[0] = a[0], out[1] = a[1], out[2] = a[2]; }
static void ToF(float out[3], const double a[3]) {
  out[0] = (float)a[0], out[1] = (float)a[1], out[2] = (float)a[2];
}
static void Sub3(const double a[3], const double b[3], double out[3]) {
  out[0] = a[0] - b[0], out[1] = a[1] - b[1], out[2] = a[2] - b[2];
}
/* v minus its part along the unit n. */
static void Perp3(double v[3], const double n[3]) {
  const double d = Dot3(v, n);
  v[0] -= d * n[0], v[1] -= d * n[1], v[2] -= d * n[2];
}
static void MulM(const Matrix *m, const double in[3], double out[3]) {
  double r[3];
  for (int32_t i = 0; i < 3; i++)
    r[i] = m->m[i][0] * in[0] + m->m[i][1] * in[1] + m->m[i][2] * in[2];
  Copy3(out, r);
}
/* The normal (p1 - p0) x (p2 - p0) of a triangle. */
static void TriNormal(const double p[3][3], double out[3]) {
  double a[3], b[3];
  Sub3(p[1], p[0], a);
  Sub3(p[2], p[0], b);
  Cross3(a, b, out);
}

static void Evaluate(XObject slice, GV *sample) { TBX_CALL(TBXSLICE, TbxSlice, slice, Evaluate)(slice, sample); }

/* Copies the packet into the depth's records 0 .. n - 1, never past the bucket's count. */
static void StoreRecords(Bucket *bucket, int32_t depth, const SVPktBump *bump, int32_t from, int32_t n) {
  SVPktBump *records = (SVPktBump *)bucket->bumpRecords[depth];
  if (!records)
    return;
  const int32_t end = n < bucket->bumpRecordCount ? n : bucket->bumpRecordCount;
  for (int32_t i = from; i < end; i++)
    records[i] = *bump;
}

/* ---- Rounded edges ------------------------------------------------------------------------- */

/*
** One probe pass from P + side h N along the frame's four directions not
** yet marked; marks the ones whose hit lies within the edge radius and
** adds their weighted normals.  side -1 traces from below the surface with
** the hit's normals turned over.
*/
static void ProbePass(Bucket *bucket, GV *probe, double cosLimit, const double P[3], const double N[3],
                      double h, double r, const Matrix *M, double side, int32_t marked[4],
                      double acc[3]) {
  static const double kDirs[4][3] = {{-1, 0, 0}, {0, -1, 0}, {1, 0, 0}, {0, 1, 0}};
  SVPktRay *ray = SVRayPacketIn(probe);
  SVPktSurfNormal *hitNormal = SVSurfNormalPacketIn(probe);
  for (int32_t k = 0; k < 4; k++) {
    if (marked[k])
      continue;
    double dir[3];
    MulM(M, kDirs[k], dir);
    for (int32_t i = 0; i < 3; i++)
      ray->origin[i] = P[i] + side * N[i] * h;
    ToF(ray->direction, dir);
    const float t = RayEvaluate(bucket, probe);
    if (!(t > 0.0f))
      continue;
    double Nh[3], W[3];
    FromF(Nh, hitNormal->gNorm);
    FromF(W, hitNormal->wNorm0);
    if (side < 0.0) {
      for (int32_t i = 0; i < 3; i++) {
        Nh[i] = -Nh[i], W[i] = -W[i];
        hitNormal->gNorm[i] = -hitNormal->gNorm[i];
        hitNormal->wNorm0[i] = -hitNormal->wNorm0[i];
      }
    }
    const double c = Dot3(Nh, N);
    if (fabs(c) > cosLimit)
      continue;
    double m[3] = {Nh[0] - N[0] * c, Nh[1] - N[1] * c, Nh[2] - N[2] * c};
    /* A face parallel to the sample's (c = +-1, only at rounding angle 0)
       has no edge direction: its weight would be 0/0. */
    if (!Unit3(m))
      continue;
    const double q = side < 0.0 ? Dot3(m, dir) : -Dot3(m, dir);
    const double e = (double)t * q - h / tan(acos(c));
    if (!(e < r))
      continue;
    marked[k] = 1;
    const double w = (1.0 - e / r) * q;
    for (int32_t i = 0; i < 3; i++)
      acc[i] += W[i] * w * w;
  }
}

static void RoundEdges(const GeoSurface *surface, uint32_t rounding, float angle, Bucket *bucket,
                       GV *sample) {
  SVPktBump *bump = SVBumpPacketIn(sample);
  bump->bumpExtraB = 1;
  bump->rndWidth = 0.0f;
  if (surface->bumpSlice)
    Evaluate(surface->bumpSlice, sample);
  bump->bumpExtraB = 0;
  const double r = bump->rndWidth;
  const SVPktPosition *pos = SVPositionPacketIn(sample);
  const SVPktRay *ray = SVRayPacketIn(sample);
  if ((ray->rayFlags & RAY_INDIRECT) || !(r > pos->spot * 0.5) || !(ray->importance > 0.0009f))
    return;
  SVPktSurfNormal *normal = SVSurfNormalPacketIn(sample);
  double P[3], N[3];
  Copy3(P, pos->wPos);
  FromF(N, normal->gNorm);
  GV *probe = RayPush(bucket);
  if (!probe)
    return;
  const FVector nf = {normal->gNorm[0], normal->gNorm[1], normal->gNorm[2]};
  float heading, pitch;
  VectorToPolarF(&nf, &heading, &pitch);
  Matrix M;
  MatrixIdent(&M);
  MatrixRotate(&M, pitch, 0);
  MatrixRotate(&M, heading, 1);
  SVPktRay *probeRay = SVRayPacketIn(probe);
  probeRay->rayFlags = PROBE_FLAGS | ((rounding & GEOROUND_SAME) ? PROBE_SAME : 0u);
  probeRay->nearDistance = 1e-12f;
  probeRay->farDistance = (float)(r + 0.01 * r);
  const double h = 0.01 * r;
  int32_t marked[4] = {0, 0, 0, 0};
  double acc[3];
  FromF(acc, normal->wNorm0);
  const double cosLimit = cos((double)angle);
  ProbePass(bucket, probe, cosLimit, P, N, h, r, &M, 1.0, marked, acc);
  ProbePass(bucket, probe, cosLimit, P, N, h, r, &M, -1.0, marked, acc);
  RayPop(bucket);
  if (marked[0] | marked[1] | marked[2] | marked[3]) {
    Unit3(acc);
    ToF(normal->wNorm0, acc);
    ToF(normal->wNorm, acc);
  }
}

/* ---- The sample facet ---------------------------------------------------------------------- */

/* Edges e1, e2 of step s from the tangents (A, B) against the unit normal K. */
static void FacetEdges(const double A[3], const double Bin[3], const double K[3], double s,
                       const SVPktFacet *facet, double e1[3], double e2[3]) {
  double B[3];
  Copy3(B, Bin);
  if (fabs(Dot3(K, A)) >= 0.99 || fabs(Dot3(K, B)) >= 0.99)
    Sub3(facet->facetPosA[2], facet->facetPosA[0], B);
  Perp3(B, K);
  Unit3(B);
  double c[3];
  Cross3(B, K, c);
  for (int32_t i = 0; i < 3; i++)
    e2[i] = B[i] * s, e1[i] = c[i] * s;
}

static void PlaceTriangle(double tri[3][3], const double base[3], const double e1[3], const double e2[3]) {
  for (int32_t i = 0; i < 3; i++) {
    tri[0][i] = base[i];
    tri[1][i] = base[i] + e1[i];
    tri[2][i] = base[i] + e2[i];
  }
}

static void BuildFacet(const GeoSurface *surface, const RenderSettings *settings, int32_t depth,
                       GV *sample) {
  SVPktFacet *facet = SVFacetPacketIn(sample);
  const SVPktPosition *pos = SVPositionPacketIn(sample);
  const SVPktSurfNormal *normal = SVSurfNormalPacketIn(sample);
  const int32_t moved = (surface->flags0 & GEOf0_HAS_XFRM) != 0;
  const int32_t bake = settings->renderMode >= 5;
  double Nw[3], No[3];
  FromF(Nw, normal->wNorm0);
  Copy3(No, Nw);
  if (moved) {
    MulM(&surface->invXfrm0, Nw, No);
    Unit3(No);
  }
  double T1[3] = {1, 0, 0}, T2[3] = {0, 1, 0};
  if (!bake) {
    FromF(T1, settings->viewRight);
    FromF(T2, settings->viewUp);
  } else if (surface->nDerivPairs > 0 && surface->uvGradient && depth == 0 && pos->uvDeriv) {
    const int32_t k = surface->uvGradient[0];
    const FVector *t = pos->uvDeriv;
    T1[0] = t[k].x, T1[1] = t[k].y, T1[2] = t[k].z;
    T2[0] = t[k + 1].x, T2[1] = t[k + 1].y, T2[2] = t[k + 1].z;
    Perp3(T1, No);
    Unit3(T1);
    Perp3(T2, No);
    Perp3(T2, T1);
    Unit3(T2);
  }
  const double spot = pos->spot;
  double e1[3], e2[3], P[3];
  Copy3(P, pos->wPos);
  const double sw = fmax(sqrt(Dot3(P, P)) * 1e-7, spot * 0.1);
  FacetEdges(T1, T2, Nw, sw, facet, e1, e2);
  PlaceTriangle(facet->facetPos, P, e1, e2);
  if ((facet->facetFlags & 1u) || moved) {
    double A[3], B[3];
    Copy3(A, T1);
    Copy3(B, T2);
    if (moved && !bake) {
      MulM(&surface->invXfrm0, T1, A);
      MulM(&surface->invXfrm0, T2, B);
      Unit3(A);
      Unit3(B);
    }
    FacetEdges(A, B, No, spot * 0.1, facet, e1, e2);
  }
  PlaceTriangle(facet->facetPosA, pos->oPos, e1, e2);
  if (!(facet->facetFlags & 2u)) {
    memcpy(facet->facetPosB, facet->facetPosA, sizeof facet->facetPosB);
  } else {
    double u1[3], u2[3];
    Sub3(facet->facetPosB[1], facet->facetPosB[0], u1);
    Sub3(facet->facetPosB[2], facet->facetPosB[0], u2);
    Unit3(u1);
    Unit3(u2);
    for (int32_t i = 0; i < 3; i++)
      u1[i] *= spot * 0.1, u2[i] *= spot * 0.1;
    PlaceTriangle(facet->facetPosB, pos->uPos, u1, u2);
  }
  facet->facetFlags |= 4u;
}

/* ---- Displacement and texture bump ----------------------------------------------------------- */

/* The facet normal of tri, or wNorm0 for a degenerate one, in world space. */
static void FacetNormal(const GeoSurface *surface, const double tri[3][3], const float wNorm0[3],
                        double out[3]) {
  TriNormal(tri, out);
  if (!Unit3(out)) {
    FromF(out, wNorm0);
    return;
  }
  if (surface->flags0 & GEOf0_HAS_XFRM) {
    MulM(&surface->xfrm0, out, out);
    Unit3(out);
  }
}

/*
** Starts the layers' evaluation on the facet vertices: the work field
** cleared, the facet flag set; Nf the normal of tri in world space, and 1
** when it faces away from wNorm0 (the displaced normal is then turned).
*/
static int32_t StartFacetPass(const GeoSurface *surface, SVPktBump *bump, const SVPktSurfNormal *normal,
                              const double tri[3][3], double Nf[3]) {
  bump->bumpCountMode = 0;
  bump->bumpOffsetOn = 1;
  double w0[3];
  FromF(w0, normal->wNorm0);
  FacetNormal(surface, tri, normal->wNorm0, Nf);
  return Dot3(Nf, w0) < 0.0;
}

static void DisplaceAsBump(const GeoSurface *surface, Bucket *bucket, int32_t depth, GV *sample) {
  SVPktBump *bump = SVBumpPacketIn(sample);
  SVPktPosition *pos = SVPositionPacketIn(sample);
  SVPktSurfNormal *normal = SVSurfNormalPacketIn(sample);
  SVPktDisplace *disp = SVDisplaceIn(sample);
  const SVPktFacet *facet = SVFacetPacketIn(sample);
  const int32_t moved = (surface->flags0 & GEOf0_HAS_XFRM) != 0;
  double Nf[3];
  const int32_t flip = StartFacetPass(surface, bump, normal, facet->facetPosB, Nf);
  ToF(normal->uNorm, Nf);
  ToF(normal->wNorm0, Nf);
  ToF(normal->wNorm, Nf);
  double saved[3][3], q[3][3], sum = 0.0;
  Copy3(saved[0], pos->wPos);
  Copy3(saved[1], pos->oPos);
  Copy3(saved[2], pos->uPos);
  for (int32_t k = 0; k < 3; k++) {
    const double *v = facet->facetPosB[k];
    Copy3(pos->wPos, v);
    Copy3(pos->oPos, v);
    Copy3(pos->uPos, v);
    memset(disp->dispVector, 0, sizeof disp->dispVector);
    memset(disp->dispVectorDir, 0, sizeof disp->dispVectorDir);
    disp->dispHeight = 0.0f;
    disp->dispVectorLock = 0;
    Sub3(v, facet->facetPosB[0], bump->bumpOffset);
    bump->bumpAmp = 0.0f;
    Evaluate(surface->displaceSlice, sample);
    double D[3];
    FromF(D, disp->dispVector);
    if (moved) {
      const double len = sqrt(Dot3(D, D));
      MulM(&surface->invXfrm0, D, D);
      Unit3(D);
      D[0] *= len, D[1] *= len, D[2] *= len;
    }
    sum += disp->dispHeight;
    for (int32_t i = 0; i < 3; i++)
      q[k][i] = v[i] + D[i];
  }
  Copy3(pos->wPos, saved[0]);
  Copy3(pos->oPos, saved[1]);
  Copy3(pos->uPos, saved[2]);
  double n[3];
  TriNormal(q, n);
  if (flip)
    n[0] = -n[0], n[1] = -n[1], n[2] = -n[2];
  /* A displaced facet without area keeps the undisplaced normal. */
  if (Unit3(n)) {
    if (moved) {
      MulM(&surface->xfrm0, n, n);
      Unit3(n);
    }
    ToF(normal->wNorm0, n);
  }
  bump->bumpAmp = (float)(sum * 0.3333);
  FromF(bump->bumpVector, normal->wNorm0);
  StoreRecords(bucket, depth, bump, 0, surface->bumpLevel);
  memcpy(normal->wNorm, normal->wNorm0, sizeof normal->wNorm);
}

static void TextureBump(const GeoSurface *surface, Bucket *bucket, int32_t depth, GV *sample) {
  SVPktBump *bump = SVBumpPacketIn(sample);
  SVPktPosition *pos = SVPositionPacketIn(sample);
  SVPktSurfNormal *normal = SVSurfNormalPacketIn(sample);
  const SVPktFacet *facet = SVFacetPacketIn(sample);
  const int32_t moved = (surface->flags0 & GEOf0_HAS_XFRM) != 0;
  SVPktBump *records = (SVPktBump *)bucket->bumpRecords[depth];
  double Nf[3];
  const int32_t flip = StartFacetPass(surface, bump, normal, facet->facetPosA, Nf);
  const int32_t layers = surface->bumpLevel;
  for (int32_t i = 0; i < layers; i++) {
    bump->bumpLayerLimit = i;
    double No[3];
    FromF(No, normal->wNorm0);
    if (moved) {
      MulM(&surface->invXfrm0, No, No);
      Unit3(No);
    }
    double saved[2][3], q[3][3], sum = 0.0;
    Copy3(saved[0], pos->wPos);
    Copy3(saved[1], pos->oPos);
    for (int32_t k = 0; k < 3; k++) {
      Copy3(pos->wPos, facet->facetPos[k]);
      Copy3(pos->oPos, facet->facetPosA[k]);
      Sub3(facet->facetPosA[k], facet->facetPosA[0], bump->bumpOffset);
      bump->bumpAmp = 0.0f;
      bump->bumpLayer = 0;
      Evaluate(surface->bumpSlice, sample);
      const double height = bump->bumpAmp;
      sum += height;
      for (int32_t j = 0; j < 3; j++)
        q[k][j] = facet->facetPosA[k][j] + No[j] * height * (double)bump->bumpScale;
    }
    Copy3(pos->wPos, saved[0]);
    Copy3(pos->oPos, saved[1]);
    double n[3];
    TriNormal(q, n);
    if (flip)
      n[0] = -n[0], n[1] = -n[1], n[2] = -n[2];
    if (!Unit3(n)) {
      memset(bump->bumpVector, 0, sizeof bump->bumpVector);
      bump->bumpOffsetOn = 0;
      bump->bumpLayer = 0;
    } else {
      if (moved) {
        MulM(&surface->xfrm0, n, n);
        Unit3(n);
      }
      Copy3(bump->bumpVector, n);
      bump->bumpAmp = (float)(sum * 0.33333333);
      if (bump->bumpAmp != 0.0f)
        ToF(normal->wNorm, n);
    }
    StoreRecords(bucket, depth, bump, i, i + 1);
  }
  if (layers > 1 && records && bucket->bumpRecordCount > 0) {
    *bump = records[0];
    const double *b = bump->bumpVector;
    if (bump->bumpAmp != 0.0f && (b[0] != 0.0 || b[1] != 0.0 || b[2] != 0.0))
      ToF(normal->wNorm, b);
  }
}

/*
** The bump state of a hit before its facet passes: layer 0 and, without a facet pass (mode 0
** or no facet wanted), no height, stored for every layer; 1 when the passes follow.
*/
static int32_t StartBumpState(Bucket *bucket, int32_t depth, SVPktBump *bump, int32_t mode, int32_t facetNeeded) {
  bump->bumpLayer = 0;
  if (mode == 0 || !facetNeeded) {
    bump->bumpAmp = 0.0f;
    StoreRecords(bucket, depth, bump, 0, bucket->bumpRecordCount);
    return 0;
  }
  return 1;
}

/* The passes of SurfaceSampleBump: rounded edges, the facet, displacement as bump, the bump layers. */
static __attribute__((noinline)) void BumpPasses(GeoSurface *surface, Bucket *bucket, GV *sample, int32_t mode,
                                                 int32_t depth, const RenderSettings *settings) {
  float angle = 0.0f;
  const uint32_t rounding = GeoSurfaceRounding(surface, &angle);
  if (rounding & GEOROUND_ON)
    RoundEdges(surface, rounding, angle, bucket, sample);
  assert(bucket->rayDepth == depth);
  if (!settings || !settings->bumpOn)
    return;
  const int32_t facetNeeded = (surface->flags3 & GEOf3_FACET) != 0;
  /* The facet is built for its readers only: the bump and displacement passes below, the
     surface's own layers, and the lights' and volumes' shaders run on this sample vector. */
  const int32_t facetRead = surface->bumpSlice || (surface->displaceSlice && settings->dispBump != 0.0f) ||
                            (surface->flags3 & GEOf3_FACET_READ) || bucket->lightFacetRead;
  if (facetNeeded && facetRead && !(SVFacetPacketIn(sample)->facetFlags & 4u))
    BuildFacet(surface, settings, depth, sample);
  SVPktBump *bump = SVBumpPacketIn(sample);
  if (!StartBumpState(bucket, depth, bump, mode, facetNeeded))
    return;
  if (surface->displaceSlice && settings->dispBump != 0.0f && depth <= 1)
    DisplaceAsBump(surface, bucket, depth, sample);
  if (surface->bumpSlice)
    TextureBump(surface, bucket, depth, sample);
  bump->bumpOffsetOn = 0;
  bump->bumpLayer = 0;
}

/* SurfaceSampleBump: see shdr.h.  A hit without rounded edges, bump or displacement layers
   and facet readers (nearly every one) only has its bump state reset, without the passes. */
void SurfaceSampleBump(GeoSurface *surface, Bucket *bucket, GV *sample, int32_t mode) {
  if (!surface || !bucket || !sample)
    return;
  const int32_t depth = bucket->rayDepth;
  if (depth < 0 || depth >= BUCKET_DEPTHS)
    return;
  const RenderSettings *settings = surface->frame ? surface->frame : bucket->settings;
  float angle;
  if (GeoSurfaceRounding(surface, &angle) != 0 || !settings || !settings->bumpOn || surface->bumpSlice ||
      surface->displaceSlice || (surface->flags3 & GEOf3_FACET_READ) || bucket->lightFacetRead) {
    BumpPasses(surface, bucket, sample, mode, depth, settings);
    return;
  }
  SVPktBump *bump = SVBumpPacketIn(sample);
  if (StartBumpState(bucket, depth, bump, mode, (surface->flags3 & GEOf3_FACET) != 0)) {
    bump->bumpOffsetOn = 0;
    bump->bumpLayer = 0;
  }
}
