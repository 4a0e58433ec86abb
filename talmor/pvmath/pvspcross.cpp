/*
** Crossings of two splines, and single curve segments through four points.
**
** The crossings are found on sample chords (level 2 of the fixed-level
** scan) in the plane across the smallest extent of each pair of chords and
** refined by Newton's method on the two cubics; the sample lists belong to
** the call.
**
** Choices beyond the chord test: a pair of chords that do not cross but
** lie closer together than their curves can stray from them (the curves
** may cross there: close to an end, or twice between two samples) is
** searched on finer chords; a crossing is kept only when the two curves
** meet at its parameters within the pair's tolerance, so that a near
** approach whose refinement fails is no crossing; a converged refinement
** takes up to three more Newton steps, so that one shallow crossing found
** from two chord pairs is found at one place; and an estimate (a crossing
** whose refinement failed) within the contact of another crossing is that
** crossing.
*/
#include <math.h>
#include <string.h>

#include <brevik/axistest.h>
#include <brevik/bboxops.h>
#include <brevik/ckpt.h>
#include <brevik/cubicops.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/polytest.h>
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

/* The global parameter of local x on segment i; 0 when x lies off the segment. */
int32_t OnSegment(const Spline *s, int32_t i, double x, double *t) {
  if (!(x >= 0.0 && x <= 1.0))
    return 0;
  *t = x == 1.0 && i + 1 < s->count ? SplineParameter(s, i + 1, 0.0) : SplineParameter(s, i, x);
  return 1;
}

/*
** Further Newton steps from a converged pair (xa, xb) while they bring the
** two points closer, three at most: a shallow crossing is converged as
** soon as the points lie within the tolerance, which they do along a
** stretch of the curves, and two reports of one crossing should agree.
*/
void Polish(const Cubic *ca, const Cubic *cb, double *xa, double *xb, int u, int v) {
  Vector pa, pb, da, db;
  CubicEval0(ca, *xa, &pa);
  CubicEval0(cb, *xb, &pb);
  double gap = fmax(fabs(C(pb, u) - C(pa, u)), fabs(C(pb, v) - C(pa, v)));
  for (int n = 0; n < 3 && gap > 0.0; n++) {
    CubicEval1(ca, *xa, &da);
    CubicEval1(cb, *xb, &db);
    double det = C(da, v) * -C(db, u) - C(da, u) * -C(db, v);
    if (det == 0.0)
      return;
    double ru = C(pb, u) - C(pa, u), rv = C(pb, v) - C(pa, v);
    double na = *xa + (-C(db, u) * rv - -C(db, v) * ru) / det;
    double nb = *xb + (C(da, v) * ru - C(da, u) * rv) / det;
    CubicEval0(ca, na, &pa);
    CubicEval0(cb, nb, &pb);
    double next = fmax(fabs(C(pb, u) - C(pa, u)), fabs(C(pb, v) - C(pa, v)));
    if (!(next < gap))
      return;
    *xa = na, *xb = nb, gap = next;
  }
}

/* Newton's method on the two segments: 1 with the refined parameters, -1 when it met a
** crossing of the segments' extensions beyond their ends, 0 when it gave up. */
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
      Polish(ca, cb, &xa, &xb, u, v);
      double ra, rb;
      if (!OnSegment(a, ia, xa, &ra) || !OnSegment(b, ib, xb, &rb))
        return -1;
      *ta = ra, *tb = rb;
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

/* A block of the call that may grow; its release is armed once. */
struct Block {
  void *p;
  size_t bytes;
};
void FreeBlockArm(void *b) { FreeHeap(((Block *)b)->p, ((Block *)b)->bytes); }

struct Found {
  const Spline *a, *b;
  int32_t max, count;
  double *pa, *pb;
  Block sep; /* a Kept record of every stored pair */
  int u, v;  /* the plane, tolerance and parameter spans of the chord pair under test */
  double tol, spanA, spanB;
};

/*
** How far the curve can stray from the chord between two of its samples:
** the largest distance from the chord of the control points of the curve's
** pieces between them (each piece lies in the hull of its own).
*/
double Stray(const Spline *s, const SplineSample *s0, const SplineSample *s1) {
  Vector p0 = V(s0->point), p1 = V(s1->point);
  double x0, x1;
  int32_t i0 = SplineLocate(s, s0->t, &x0), i1 = SplineLocate(s, s1->t, &x1);
  double far = 0.0;
  for (int32_t i = i0; i <= i1 && i < s->count; i++) {
    double lo = i == i0 ? x0 : 0.0, hi = i == i1 ? x1 : 1.0, h = (hi - lo) / 3;
    Vector c[4], d0, d1;
    CubicEval0(&s->segments[i], lo, &c[0]);
    CubicEval0(&s->segments[i], hi, &c[3]);
    CubicEval1(&s->segments[i], lo, &d0);
    CubicEval1(&s->segments[i], hi, &d1);
    c[1] = {c[0].x + h * d0.x, c[0].y + h * d0.y, c[0].z + h * d0.z};
    c[2] = {c[3].x - h * d1.x, c[3].y - h * d1.y, c[3].z - h * d1.z};
    for (const Vector &q : c) {
      double dist;
      DistancePointLineSegment(&q, &p0, &p1, &dist);
      far = fmax(far, dist);
    }
  }
  return far;
}

/* Whether the two curves meet at (ta, tb) in the plane (u, v) within tol. */
int32_t Meet2D(const Found *f, double ta, double tb, int u, int v, double tol) {
  double pa[3], pb[3];
  SplineEval0(f->a, ta, pa);
  SplineEval0(f->b, tb, pb);
  return fabs(pa[u] - pb[u]) <= tol && fabs(pa[v] - pb[v]) <= tol;
}

/*
** Whether the curves stay within the tolerance of each other in the plane
** all the way from the stored pair k to (ta, tb), no further than the chords
** under test span: one contact of the two curves is one crossing.
*/
int32_t OneContact(const Found *f, int32_t k, double ta, double tb) {
  if (!(fabs(ta - f->pa[k]) <= f->spanA && fabs(tb - f->pb[k]) <= f->spanB))
    return 0;
  for (int j = 0; j <= 8; j++) {
    double x = j / 8.0;
    if (!Meet2D(f, f->pa[k] + (ta - f->pa[k]) * x, f->pb[k] + (tb - f->pb[k]) * x, f->u, f->v,
                f->tol))
      return 0;
  }
  return 1;
}

/* What is kept of a stored pair beside its parameters. */
struct Kept {
  double separation;
  int32_t refined; /* Newton's method found it (else it stands at an estimate) */
};

/*
** The stored pair that (ta, tb) repeats: equal parameters within the
** tolerance, or, for an estimate (not refined), the same contact; -1 when
** none.  (Refined crossings are exact: two of them in one contact, where
** the curves cross twice at a shallow angle, are two.)
*/
int32_t Repeats(const Found *f, double ta, double tb, int32_t refined) {
  for (int32_t k = 0; k < f->count; k++) {
    if (!DCompare(ta, f->pa[k]) && !DCompare(tb, f->pb[k]))
      return k;
    if (!refined && OneContact(f, k, ta, tb))
      return k;
  }
  return -1;
}

int32_t Stored(const Found *f, double ta, double tb, int32_t refined) {
  return Repeats(f, ta, tb, refined) >= 0;
}

/*
** Keeps (ta, tb) unless it repeats a stored pair; when the arrays are full it
** replaces the last pair if it is closer.  A refined pair in the contact of
** a stored estimate takes its place.  The pairs stay ordered by increasing
** separation as the exchange pass over all of them leaves them: the stored
** pairs are already in that order, so the pass only carries the new pair
** from the first pair it is closer than, one pair at a time, to the end.
*/
void Store(Found *f, double ta, double tb, int32_t refined) {
  if (Stored(f, ta, tb, refined))
    return;
  Kept *kept = (Kept *)f->sep.p;
  for (int32_t k = 0; refined && k < f->count; k++)
    if (!kept[k].refined && OneContact(f, k, ta, tb)) { /* the estimate leaves */
      for (int32_t i = k; i + 1 < f->count; i++)
        f->pa[i] = f->pa[i + 1], f->pb[i] = f->pb[i + 1], kept[i] = kept[i + 1];
      f->count--;
      break;
    }
  double s = Separation(f->a, f->b, ta, tb);
  if (f->count < f->max) {
    size_t need = sizeof(Kept) * (size_t)(f->count + 1);
    if (need > f->sep.bytes) {
      size_t bytes = need * 2 < sizeof(Kept) * (size_t)f->max ? need * 2
                                                              : sizeof(Kept) * (size_t)f->max;
      f->sep.p = kept = (Kept *)StdRealloc(f->sep.p, f->sep.bytes, bytes);
      f->sep.bytes = bytes;
    }
    f->count++;
  } else if (!(s < kept[f->count - 1].separation)) {
    return;
  }
  int32_t last = f->count - 1;
  f->pa[last] = ta, f->pb[last] = tb, kept[last] = {s, refined};
  for (int32_t i = 0; i < last; i++)
    if (kept[last].separation < kept[i].separation) {
      double x = f->pa[i], y = f->pb[i];
      Kept z = kept[i];
      f->pa[i] = f->pa[last], f->pb[i] = f->pb[last], kept[i] = kept[last];
      f->pa[last] = x, f->pb[last] = y, kept[last] = z;
    }
}

/* A parameter window: [lo, hi] within [0, 1]. */
struct Window {
  double lo, hi;
};
Window Around(double t0, double t1) {
  double h = t1 - t0;
  return Window{fmax(t0 - h, 0.0), fmin(t1 + h, 1.0)};
}
int32_t Inside(const Window &w, double t) { return t >= w.lo && t <= w.hi; }

const int kFineSteps = 32;

/*
** The crossings of the two curves within the windows around a chord pair,
** found on kFineSteps chords of each curve over its window and refined as
** the chord pair's own (where Newton's method strays again, by the same
** search around the fine chords, depth levels down at most): the one nearest
** the estimate (ta, tb) that is not stored yet replaces it, and *refined
** (when given) tells whether Newton's method found it.  0 when there is
** none.
*/
int32_t FineCrossing(const Found *f, const Window &wa, const Window &wb, int u, int v, double *ta,
                     double *tb, int depth, int32_t *refined = NULL) {
  double pa[kFineSteps + 1][3], pb[kFineSteps + 1][3];
  double da = (wa.hi - wa.lo) / kFineSteps, db = (wb.hi - wb.lo) / kFineSteps;
  for (int k = 0; k <= kFineSteps; k++) {
    SplineEval0(f->a, k == kFineSteps ? wa.hi : wa.lo + k * da, pa[k]);
    SplineEval0(f->b, k == kFineSteps ? wb.hi : wb.lo + k * db, pb[k]);
  }
  int32_t found = 0, bestRefined = 0;
  double best = INFINITY, ba = 0.0, bb = 0.0;
  for (int i = 0; i < kFineSteps; i++) {
    double du = pa[i + 1][u] - pa[i][u], dv = pa[i + 1][v] - pa[i][v];
    for (int j = 0; j < kFineSteps; j++) {
      double eu = pb[j + 1][u] - pb[j][u], ev = pb[j + 1][v] - pb[j][v];
      double wu = pb[j][u] - pa[i][u], wv = pb[j][v] - pa[i][v];
      double den = du * ev - dv * eu;
      if (den == 0.0)
        continue;
      double s = (wu * ev - wv * eu) / den, r = (wu * dv - wv * du) / den;
      if (!(s >= 0.0 && s < 1.0 && r >= 0.0 && r <= 1.0))
        continue;
      double sa = wa.lo + (i + s) * da, sb = wb.lo + (j + r) * db, ra = sa, rb = sb;
      int32_t exact = 0;
      if (Refine(f->a, f->b, &ra, &rb, u, v) == 1 && fabs(ra - sa) <= da && fabs(rb - sb) <= db)
        sa = ra, sb = rb, exact = 1;
      else if (depth < 3 &&
               !FineCrossing(f, Around(sa - s * da, sa + (1 - s) * da),
                             Around(sb - r * db, sb + (1 - r) * db), u, v, &sa, &sb, depth + 1, &exact))
        exact = 0;
      if (Stored(f, sa, sb, exact))
        continue;
      double d = fabs(sa - *ta) + fabs(sb - *tb);
      if (d < best)
        best = d, ba = sa, bb = sb, found = 1, bestRefined = exact;
    }
  }
  if (found)
    *ta = ba, *tb = bb;
  if (refined)
    *refined = found && bestRefined;
  return found;
}

/*
** A pair of chords that do not cross but come within their curves' stray
** of each other: the crossings of the curves near them, found on fine
** chords and refined by Newton's method, each kept when the curves meet
** there.
*/
void SearchNear(Found *f, const SplineSample *a0, const SplineSample *a1, const SplineSample *b0,
                const SplineSample *b1, int u, int v, double tol) {
  Window wa = Around(a0->t, a1->t), wb = Around(b0->t, b1->t);
  for (int n = 0; n < 8; n++) { /* each new crossing leaves the next to be found */
    double ta = (a0->t + a1->t) / 2, tb = (b0->t + b1->t) / 2;
    int32_t refined = 0;
    if (!FineCrossing(f, wa, wb, u, v, &ta, &tb, 0, &refined) || !refined ||
        !Meet2D(f, ta, tb, u, v, tol))
      return;
    Store(f, ta, tb, 1);
  }
}

void TestChords(Found *f, const SplineSample *a0, const SplineSample *a1, const SplineSample *b0,
                const SplineSample *b1, double strayA, double strayB) {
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
  f->u = u, f->v = v, f->tol = tol;
  f->spanA = a1->t - a0->t, f->spanB = b1->t - b0->t;
  auto candidate = [&]() {
    if (AxisDistance(A0, B0, B1, u, v) < tol)
      return 1;
    if (AxisDistance(A1, B0, B1, u, v) < tol)
      return 0; /* the next chord of a starts there */
    double dau = C(A1, u) - C(A0, u), dav = C(A1, v) - C(A0, v);
    double du = C(B1, u) - C(B0, u), dv = C(B1, v) - C(B0, v);
    double eu = C(B0, u) - C(A0, u), ev = C(B0, v) - C(A0, v);
    double den = dv * dau - du * dav;
    if (den == 0.0)
      return 0;
    double s = (eu * dv - ev * du) / den;
    if (!(s > 0.0 && s < 1.0))
      return 0;
    int w = fabs(dv) > fabs(du) ? v : u;
    double x = C(A0, w) + s * (C(A1, w) - C(A0, w));
    return x > fmin(C(B0, w), C(B1, w)) - tol && x < fmax(C(B0, w), C(B1, w)) + tol ? 1 : 0;
  };
  if (!candidate()) {
    Vector flat[4] = {A0, A1, B0, B1};
    for (Vector &p : flat)
      (&p.x)[at.axis] = 0.0;
    double gap = sqrt(DistanceLineSegments(&flat[0], &flat[1], &flat[2], &flat[3], NULL, NULL));
    if (gap <= strayA + strayB + tol)
      SearchNear(f, a0, a1, b0, b1, u, v, tol);
    return;
  }
  double sa, sb;
  DistanceLineSegments(&A0, &A1, &B0, &B1, &sa, &sb);
  double ta = a0->t + (a1->t - a0->t) * sa, tb = b0->t + (b1->t - b0->t) * sb;
  /* The refined crossing must lie on both curves near this chord pair and be
  ** a new one; otherwise it is another pair's crossing (Newton went astray, as
  ** it does where the curves are close to tangent) or the crossing of the
  ** extended end segments, and the pair's own crossing is searched for. */
  double ra = ta, rb = tb;
  Window wa = Around(a0->t, a1->t), wb = Around(b0->t, b1->t);
  int ok = Refine(f->a, f->b, &ra, &rb, u, v);
  int32_t refined = 0;
  if (ok == 1 && Inside(wa, ra) && Inside(wb, rb) && !Stored(f, ra, rb, 1))
    ta = ra, tb = rb, refined = 1;
  else if (!FineCrossing(f, wa, wb, u, v, &ta, &tb, 0, &refined) && ok == 1)
    ta = ra, tb = rb, refined = 1;
  if (Meet2D(f, ta, tb, u, v, tol))
    Store(f, ta, tb, refined);
}

void Sample(const Spline *s, EList *list) {
  SplinePointVisitor v = {s, SplineSampleCollector, list, 0.0, 1.0};
  const Spline *one = s;
  SplineScanLevel(&one, 1, VisitPoint, &v, 2);
}

/*
** The pair search.  TestChords can take a pair of chords only when, on each
** of the two axes of its plane, their extents lie less than the pair's
** tolerance apart, and the dropped axis is the one of the smallest extent
** of the four points, at most the two chords' extents plus that tolerance;
** a pair searched as near lies within the two chords' strays and the
** tolerance.  So every pair that is taken has boxes no further apart on any
** axis than the two chords' largest extents and strays and twice the
** largest tolerance of all the samples: each chord's box is grown by its
** own largest extent, its stray and that tolerance, and only chords whose
** grown boxes meet are tested.  The chords of b sit in a tree of boxes over
** runs of consecutive chords, searched left first, so the pairs are tested
** in the order of the plain double loop over a's chords and b's chords and
** the stored crossings are the same.
*/
struct Box {
  double lo[3], hi[3];
};

const int32_t kLeafChords = 8;

void GrownBox(Box *box, const SplineSample *s0, const SplineSample *s1, double pad) {
  const double *p = s0->point, *q = s1->point;
  double reach = 0.0;
  int finite = 1;
  for (int k = 0; k < 3; k++) {
    finite = finite && isfinite(p[k]) && isfinite(q[k]);
    reach = fmax(reach, fabs(q[k] - p[k]));
  }
  for (int k = 0; k < 3; k++) {
    box->lo[k] = finite ? fmin(p[k], q[k]) - reach - pad : -INFINITY;
    box->hi[k] = finite ? fmax(p[k], q[k]) + reach + pad : INFINITY;
  }
}

int Meet(const Box &x, const Box &y) {
  for (int k = 0; k < 3; k++)
    if (!(x.lo[k] <= y.hi[k] && y.lo[k] <= x.hi[k]))
      return 0;
  return 1;
}

/* The samples of a list in an array; raises 0x80000002. */
const SplineSample **SampleArray(EList *list, int32_t *count, Block *block) {
  int32_t n = 0;
  for (ENode *node = list->head; node->succ; node = node->succ)
    n++;
  block->bytes = sizeof(SplineSample *) * (size_t)(n ? n : 1);
  block->p = StdAlloc(block->bytes);
  const SplineSample **out = (const SplineSample **)block->p;
  n = 0;
  for (ENode *node = list->head; node->succ; node = node->succ)
    out[n++] = (const SplineSample *)node;
  *count = n;
  return out;
}

/* The largest magnitude of a coordinate of the samples, at least big. */
double Largest(const SplineSample *const *s, int32_t n, double big) {
  for (int32_t i = 0; i < n; i++)
    for (int k = 0; k < 3; k++)
      big = fmax(big, fabs(s[i]->point[k]));
  return big;
}

}  // namespace

/* SplineIntersect: takes (a, b, max, paramsA, paramsB); the crossings stored.  Raises
** 0x80000002 when the sampling or the search runs out of memory (-1 without a frame),
** storing nothing. */
int32_t SplineIntersect(const Spline *a, const Spline *b, int32_t max, double *paramsA,
                        double *paramsB) {
  if (max < 1 || a->count <= 0 || b->count <= 0)
    return 0;
  EList la, lb;
  NewList(&la);
  NewList(&lb);
  Block sa = {NULL, 0}, sb = {NULL, 0}, boxes = {NULL, 0}, strays = {NULL, 0};
  Found f = {a, b, max, 0, paramsA, paramsB, {NULL, 0}, 0, 1, 0.0, 0.0, 0.0};
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return -1;
  }
  CkptArm1(1, FreeSamplesArm, &la);
  CkptArm1(1, FreeSamplesArm, &lb);
  CkptArm1(1, FreeBlockArm, &sa);
  CkptArm1(1, FreeBlockArm, &sb);
  CkptArm1(1, FreeBlockArm, &boxes);
  CkptArm1(1, FreeBlockArm, &strays);
  CkptArm1(1, FreeBlockArm, &f.sep);
  Sample(a, &la);
  Sample(b, &lb);
  int32_t na, nb;
  const SplineSample **pa = SampleArray(&la, &na, &sa), **pb = SampleArray(&lb, &nb, &sb);
  int32_t chords = nb - 1;
  if (na >= 2 && chords >= 1) {
    /* The largest tolerance of any pair's box (as BBoxTolerance). */
    double pad = fmax(Largest(pb, nb, Largest(pa, na, 0.0)) / 3360000.0, 1e-10);
    /* Leaf i of the tree is node leaves + i, node k joins nodes 2k and 2k + 1. */
    int32_t leaves = 1;
    while ((int64_t)leaves * kLeafChords < chords)
      leaves *= 2;
    boxes.bytes = sizeof(Box) * ((size_t)chords + 2 * (size_t)leaves);
    boxes.p = StdAlloc(boxes.bytes);
    Box *chord = (Box *)boxes.p, *node = chord + chords;
    /* Each chord's stray, a's first. */
    strays.bytes = sizeof(double) * ((size_t)(na - 1) + (size_t)chords);
    strays.p = StdAlloc(strays.bytes);
    double *strayA = (double *)strays.p, *strayB = strayA + (na - 1);
    for (int32_t i = 0; i + 1 < na; i++)
      strayA[i] = Stray(a, pa[i], pa[i + 1]);
    for (int32_t j = 0; j < chords; j++) {
      strayB[j] = Stray(b, pb[j], pb[j + 1]);
      GrownBox(&chord[j], pb[j], pb[j + 1], pad + strayB[j]);
    }
    for (int32_t i = 0; i < leaves; i++) {
      Box *leaf = &node[leaves + i];
      for (int k = 0; k < 3; k++)
        leaf->lo[k] = INFINITY, leaf->hi[k] = -INFINITY;
      for (int32_t j = i * kLeafChords; j < chords && j < (i + 1) * kLeafChords; j++)
        for (int k = 0; k < 3; k++) {
          leaf->lo[k] = fmin(leaf->lo[k], chord[j].lo[k]);
          leaf->hi[k] = fmax(leaf->hi[k], chord[j].hi[k]);
        }
    }
    for (int32_t k = leaves - 1; k >= 1; k--)
      for (int c = 0; c < 3; c++) {
        node[k].lo[c] = fmin(node[2 * k].lo[c], node[2 * k + 1].lo[c]);
        node[k].hi[c] = fmax(node[2 * k].hi[c], node[2 * k + 1].hi[c]);
      }
    int32_t stack[64];
    for (int32_t i = 0; i + 1 < na; i++) {
      Box q;
      GrownBox(&q, pa[i], pa[i + 1], pad + strayA[i]);
      int32_t top = 0;
      stack[top++] = 1;
      while (top) {
        int32_t k = stack[--top];
        if (!Meet(node[k], q))
          continue;
        if (k < leaves) {
          stack[top++] = 2 * k + 1;
          stack[top++] = 2 * k;
          continue;
        }
        int32_t first = (k - leaves) * kLeafChords;
        for (int32_t j = first; j < chords && j < first + kLeafChords; j++)
          if (Meet(chord[j], q))
            TestChords(&f, pa[i], pa[i + 1], pb[j], pb[j + 1], strayA[i], strayB[j]);
      }
    }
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
