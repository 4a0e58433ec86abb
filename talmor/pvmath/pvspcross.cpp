/*
** Crossings of two splines, and single curve segments through four points.
**
** The crossings are found on sample chords (level 2 of the fixed-level
** scan) in the plane across the smallest extent of each pair of chords and
** refined by Newton's method on the two cubics; the sample lists belong to
** the call.
*/
#include <math.h>
#include <string.h>

#include <brevik/axistest.h>
#include <brevik/bboxops.h>
#include <brevik/ckpt.h>
#include <brevik/cubicops.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/vector.h>

#include "mesh/meshint.h"
#include "pvmath/pvint.h"
#include "pvmath/pvpos.h"

namespace {

void VisitPoint(void *data, double t) { SplinePointVisit((SplinePointVisitor *)data, t); }

void FreeSamples(EList *list) {
  while (ENode *n = RemHead(list))
    FreeHeap(n, sizeof(SplineSample));
}
void FreeSamplesArm(void *list) { FreeSamples((EList *)list); }

Vector V(const double *p) { return Vector{p[0], p[1], p[2]}; }
double C(const Vector &v, int axis) { return (&v.x)[axis]; }

/* The in-plane distance of p to chord b0-b1 along the plane's axes. */
double AxisDistance(const Vector &p, const Vector &b0, const Vector &b1, int u, int v) {
  double eu = C(b0, u) - C(p, u), ev = C(b0, v) - C(p, v);
  double du = C(b1, u) - C(b0, u), dv = C(b1, v) - C(b0, v);
  if (du == 0.0 && dv == 0.0)
    return fmax(fabs(eu), fabs(ev));
  double best = INFINITY;
  double pu = C(p, u), pv = C(p, v);
  if (pu >= fmin(C(b0, u), C(b1, u)) && pu <= fmax(C(b0, u), C(b1, u)) && du != 0.0)
    best = fabs(ev - eu * dv / du);
  if (pv >= fmin(C(b0, v), C(b1, v)) && pv <= fmax(C(b0, v), C(b1, v)) && dv != 0.0)
    best = fmin(best, fabs(eu - ev * du / dv));
  return best;
}

double Separation(const Spline *a, const Spline *b, double ta, double tb) {
  double pa[3], pb[3];
  SplineEval0(a, ta, pa);
  SplineEval0(b, tb, pb);
  return (pb[0] - pa[0]) * (pb[0] - pa[0]) + (pb[1] - pa[1]) * (pb[1] - pa[1]) +
         (pb[2] - pa[2]) * (pb[2] - pa[2]);
}

/* Newton's method on the two segments; 1 with the refined parameters, 0 when it gave up. */
int32_t Refine(const Spline *a, const Spline *b, double *ta, double *tb, int u, int v) {
  double xa, xb;
  int32_t ia = SplineLocate(a, *ta, &xa), ib = SplineLocate(b, *tb, &xb);
  const Cubic *ca = &a->segments[ia], *cb = &b->segments[ib];
  Vector pa, pb, da, db;
  CubicEval0(ca, xa, &pa);
  CubicEval0(cb, xb, &pb);
  double det = 0.0, ds = 0.0, dt = 0.0;
  for (int n = 0;; n++) {
    if (!DCompare(C(pa, v), C(pb, v)) && !DCompare(C(pa, u), C(pb, u))) {
      *ta = SplineParameter(a, ia, xa);
      *tb = SplineParameter(b, ib, xb);
      return 1;
    }
    if (n > 100) {
      DBprintf("SL_NewtonRaphson (COUNT OVER) - det[%f] ds[%f] dt[%f]\n", det, ds, dt);
      return 0;
    }
    CubicEval1(ca, xa, &da);
    CubicEval1(cb, xb, &db);
    det = C(da, v) * -C(db, u) - C(da, u) * -C(db, v);
    if (det == 0.0) {
      DBprintf("SL_NewtonRaphson (ZERO DET) - det[%f] ds[%f] dt[%f]\n", det, ds, dt);
      return 0;
    }
    double ru = C(pb, u) - C(pa, u), rv = C(pb, v) - C(pa, v);
    ds = (-C(db, u) * rv - -C(db, v) * ru) / det;
    dt = (C(da, v) * ru - C(da, u) * rv) / det;
    xa += ds, xb += dt;
    CubicEval0(ca, xa, &pa);
    CubicEval0(cb, xb, &pb);
  }
}

struct Found {
  const Spline *a, *b;
  int32_t max, count;
  double *pa, *pb;
};

void Store(Found *f, double ta, double tb) {
  for (int32_t k = 0; k < f->count; k++)
    if (!DCompare(ta, f->pa[k]) && !DCompare(tb, f->pb[k]))
      return;
  if (f->count < f->max) {
    f->pa[f->count] = ta, f->pb[f->count] = tb;
    f->count++;
  } else {
    int32_t last = f->count - 1;
    if (Separation(f->a, f->b, ta, tb) < Separation(f->a, f->b, f->pa[last], f->pb[last]))
      f->pa[last] = ta, f->pb[last] = tb;
  }
  for (int32_t i = 0; i + 1 < f->count; i++)
    for (int32_t j = i + 1; j < f->count; j++)
      if (Separation(f->a, f->b, f->pa[j], f->pb[j]) <
          Separation(f->a, f->b, f->pa[i], f->pb[i])) {
        double x = f->pa[i], y = f->pb[i];
        f->pa[i] = f->pa[j], f->pb[i] = f->pb[j];
        f->pa[j] = x, f->pb[j] = y;
      }
}

void TestChords(Found *f, const SplineSample *a0, const SplineSample *a1, const SplineSample *b0,
                const SplineSample *b1) {
  Vector A0 = V(a0->point), A1 = V(a1->point), B0 = V(b0->point), B1 = V(b1->point);
  BBox box;
  BBoxInit(&box, &A0);
  BBoxExpand(&box, &A1);
  BBoxExpand(&box, &B0);
  BBoxExpand(&box, &B1);
  BBoxSetExtent(&box);
  AxisTest at;
  Vector extent = {box.extent[0], box.extent[1], box.extent[2]};
  AxisTestSetFromExtent(&at, &extent);
  double tol = BBoxTolerance(&box);
  int u = at.vAxis, v = at.uAxis;
  if (AxisDistance(A0, B0, B1, u, v) >= tol) {
    if (AxisDistance(A1, B0, B1, u, v) < tol)
      return; /* the next chord of a starts there */
    double dau = C(A1, u) - C(A0, u), dav = C(A1, v) - C(A0, v);
    double du = C(B1, u) - C(B0, u), dv = C(B1, v) - C(B0, v);
    double eu = C(B0, u) - C(A0, u), ev = C(B0, v) - C(A0, v);
    double den = dv * dau - du * dav;
    if (den == 0.0)
      return;
    double s = (eu * dv - ev * du) / den;
    if (!(s > 0.0 && s < 1.0))
      return;
    int w = fabs(dv) > fabs(du) ? v : u;
    double x = C(A0, w) + s * (C(A1, w) - C(A0, w));
    if (!(x > fmin(C(B0, w), C(B1, w)) - tol && x < fmax(C(B0, w), C(B1, w)) + tol))
      return;
  }
  double sa, sb;
  DistanceLineSegments(&A0, &A1, &B0, &B1, &sa, &sb);
  double ta = a0->t + (a1->t - a0->t) * sa, tb = b0->t + (b1->t - b0->t) * sb;
  double ra = ta, rb = tb;
  if (Refine(f->a, f->b, &ra, &rb, u, v))
    ta = ra, tb = rb;
  Store(f, ta, tb);
}

void Sample(const Spline *s, EList *list) {
  SplinePointVisitor v = {s, SplineSampleCollector, list, 0.0, 1.0};
  const Spline *one = s;
  SplineScanLevel(&one, 1, VisitPoint, &v, 2);
}

}  // namespace

/* SplineIntersect: takes (a, b, max, paramsA, paramsB); the crossings stored.  Raises
** 0x80000002 when the sampling runs out of memory (-1 without a frame), storing nothing. */
int32_t SplineIntersect(const Spline *a, const Spline *b, int32_t max, double *paramsA,
                        double *paramsB) {
  if (max < 1 || a->count <= 0 || b->count <= 0)
    return 0;
  EList la, lb;
  NewList(&la);
  NewList(&lb);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return -1;
  }
  CkptArm1(1, FreeSamplesArm, &la);
  CkptArm1(1, FreeSamplesArm, &lb);
  Sample(a, &la);
  Sample(b, &lb);
  Found f = {a, b, max, 0, paramsA, paramsB};
  for (ENode *na = la.head; na->succ && na->succ->succ; na = na->succ) {
    const SplineSample *a0 = (const SplineSample *)na, *a1 = (const SplineSample *)na->succ;
    for (ENode *nb = lb.head; nb->succ && nb->succ->succ; nb = nb->succ)
      TestChords(&f, a0, a1, (const SplineSample *)nb, (const SplineSample *)nb->succ);
  }
  CkptEnd();
  return f.count;
}

/* ---- Single segments ---------------------------------------------------------------------- */

namespace {

double Fit(Cubic *cubic, const double *p0, const double *p1, const double *p2, const double *p3) {
  double t1[3], t2[3];
  CurveTangent(p0, p1, p2, t1);
  CurveTangent(p1, p2, p3, t2);
  Vector a = V(p1), b = V(p2), ta = V(t1), tb = V(t2);
  CubicFit(cubic, &a, &b, &ta, &tb);
  return t1[0] * t2[0] + t1[1] * t2[1] + t1[2] * t2[2];
}

double Straight(Cubic *cubic, const double *p1, const double *p2) {
  Vector a = V(p1), b = V(p2);
  Vector c1 = {a.x + (b.x - a.x) / 3, a.y + (b.y - a.y) / 3, a.z + (b.z - a.z) / 3};
  Vector c2 = {a.x + 2 * (b.x - a.x) / 3, a.y + 2 * (b.y - a.y) / 3, a.z + 2 * (b.z - a.z) / 3};
  CubicBezier(cubic, &a, &c1, &c2, &b);
  return 1.0;
}

}  // namespace

/* CubicEncode: takes (out cubic, mesh, curve polygon, index 0 .. n - 2). */
void CubicEncode(Cubic *cubic, Mesh *mesh, Polygon *polygon, int32_t index) {
  MeshPointPositions *positions = mesh && MTSysMainThread() ? MeshPPValidate(mesh) : NULL;
  double p[4][3];
  for (int k = 0; k < 4; k++)
    CurvePolygonPoint(positions, mesh, polygon, index - 1 + k, p[k]);
  Fit(cubic, p[0], p[1], p[2], p[3]);
}

/* CubicEncodeV: takes (out cubic, points, count, index 0 .. count - 2). */
void CubicEncodeV(Cubic *cubic, const double *points, int32_t count, int32_t index) {
  double p[4][3];
  for (int k = 0; k < 4; k++)
    CurvePointListPoint(points, count, index - 1 + k, p[k]);
  Fit(cubic, p[0], p[1], p[2], p[3]);
}

/* CubicEncodeByVrts: takes (out cubic, mesh, v1, v2, v0 or null, v3 or null); T1 . T2 or 1. */
double CubicEncodeByVrts(Cubic *cubic, Mesh *mesh, Vertex *vertex1, Vertex *vertex2,
                         Vertex *vertex0, Vertex *vertex3) {
  double p[4][3];
  Vertex *v[4] = {vertex0, vertex1, vertex2, vertex3};
  for (int k = 0; k < 4; k++)
    if (v[k])
      MeshVertexPos(mesh, v[k], p[k]);
  if (!vertex0 || !vertex3)
    return Straight(cubic, p[1], p[2]);
  return Fit(cubic, p[0], p[1], p[2], p[3]);
}

/* CubicEncodeByVecs: takes (out cubic, p1, p2, p0 or null, p3 or null); T1 . T2 or 1. */
double CubicEncodeByVecs(Cubic *cubic, const double *p1, const double *p2, const double *p0,
                         const double *p3) {
  if (!p0 || !p3)
    return Straight(cubic, p1, p2);
  return Fit(cubic, p0, p1, p2, p3);
}
