/*
** Cubic Bezier curves by control points: evaluation, crossings with a line
** segment (Bezier clipping of the distance curve) and crossings of two
** curves (clipping each against the other's fat line, subdividing where
** clipping stalls).
*/
#include <brevik/bezier.h>

#include <math.h>

#include "bezier_int.h"
#include "umath_internal.h"

/* ---- Evaluation ------------------------------------------------------------- */

template <typename V>
static void Eval0(const V cp[4], double t, double out[3]) {
  const double p0[3] = {cp[0].x, cp[0].y, cp[0].z}, p1[3] = {cp[1].x, cp[1].y, cp[1].z};
  const double p2[3] = {cp[2].x, cp[2].y, cp[2].z}, p3[3] = {cp[3].x, cp[3].y, cp[3].z};
  for (int i = 0; i < 3; i++) {
    double c1 = 3.0 * (p1[i] - p0[i]);
    double c2 = 3.0 * (p2[i] - p1[i]) - c1;
    double c3 = p3[i] - p0[i] - c2 - c1;
    out[i] = p0[i] + t * (c1 + t * (c2 + t * c3));
  }
}

template <typename V>
static void Eval1(const V cp[4], double t, double out[3]) {
  double r = 1.0 - t;
  double a = r * r, b = 2.0 * t * r, c = t * t;
  const double p0[3] = {cp[0].x, cp[0].y, cp[0].z}, p1[3] = {cp[1].x, cp[1].y, cp[1].z};
  const double p2[3] = {cp[2].x, cp[2].y, cp[2].z}, p3[3] = {cp[3].x, cp[3].y, cp[3].z};
  for (int i = 0; i < 3; i++)
    out[i] = 3.0 * (a * (p1[i] - p0[i]) + b * (p2[i] - p1[i]) + c * (p3[i] - p2[i]));
}

void CubicBezierEval0(const Vector cp[4], double t, Vector *out) {
  double o[3];
  Eval0(cp, t, o);
  *out = Vector{o[0], o[1], o[2]};
}

void CubicBezierEval0F(const FVector cp[4], double t, FVector *out) {
  double o[3];
  Eval0(cp, t, o);
  *out = FVector{(float)o[0], (float)o[1], (float)o[2]};
}

void CubicBezierEval1(const Vector cp[4], double t, Vector *out) {
  double o[3];
  Eval1(cp, t, o);
  *out = Vector{o[0], o[1], o[2]};
}

void CubicBezierEval1F(const FVector cp[4], double t, FVector *out) {
  double o[3];
  Eval1(cp, t, o);
  *out = FVector{(float)o[0], (float)o[1], (float)o[2]};
}

/* ---- Curve and line segment ---------------------------------------------------- */

static void PlaneAxes(const AxisTest *at, int *u, int *v) {
  *u = at ? at->uAxis : 0;
  *v = at ? at->vAxis : 1;
  if (*u < 0 || *u > 2) *u = 0;
  if (*v < 0 || *v > 2) *v = 1;
}

/* 1 when x lies in [lo, hi], a bound within tol counting as in. */
static int InRange(double x, double lo, double hi, double tol) {
  return x > lo - tol && x < hi + tol;
}

int32_t CubicBezierIntersectLine(const Vector cp[4], const Vector *a, const Vector *b,
                                 const AxisTest *at, double *params) {
  if (!cp || !a || !b || !params)
    return 0;
  int iu, iv;
  PlaneAxes(at, &iu, &iv);
  Vector pa = *a, pb = *b;
  if (at) {
    AxisTestMultiply(&pa, at, a);
    AxisTestMultiply(&pb, at, b);
  }
  double au = VComp(&pa, iu), av = VComp(&pa, iv), bu = VComp(&pb, iu), bv = VComp(&pb, iv);
  double len = sqrt((av - bv) * (av - bv) + (bu - au) * (bu - au));
  if (len == 0.0)
    return 0;
  double nu = (av - bv) / len, nv = (bu - au) / len, c = -(au * nu + av * nv);
  double dist[4];
  for (int i = 0; i < 4; i++)
    dist[i] = nu * VComp(&cp[i], iu) + nv * VComp(&cp[i], iv) + c;

  double cand[BEZIER_MAX_CROSSINGS];
  int32_t n = BezierSolve(dist, cand, BEZIER_MAX_CROSSINGS);

  /* The extent check's tolerance is that of the segment's coordinates: a
  ** segment along an axis has no extent across it, and a crossing's
  ** rounding there must not count against it. */
  double umin = fmin(au, bu), umax = fmax(au, bu), vmin = fmin(av, bv), vmax = fmax(av, bv);
  double tol = BezierTol(fmax(fmax(fabs(au), fabs(bu)), fmax(fmax(fabs(av), fabs(bv)), len)));
  int32_t kept = 0;
  for (int32_t k = 0; k < n; k++) {
    double t = cand[k], s = 1.0 - t;
    double w[4] = {s * s * s, 3.0 * t * s * s, 3.0 * t * t * s, t * t * t};
    double pu = 0.0, pv = 0.0;
    for (int i = 0; i < 4; i++) {
      pu += w[i] * VComp(&cp[i], iu);
      pv += w[i] * VComp(&cp[i], iv);
    }
    if (InRange(pu, umin, umax, tol) && InRange(pv, vmin, vmax, tol))
      params[kept++] = t;
  }
  return kept;
}

/* ---- Curve and curve -------------------------------------------------------------- */

/* A curve reduced to its plane polygon and parameter interval. */
struct PlanePoly {
  double u[4], v[4];
  double t0, t1;
};

/* Result of the crossings search: pairs of parameters. */
struct Crossings {
  double *a, *b;
  int32_t count;
};

enum { kMissed = 0, kClipped = 1 };

/* The normal of p's chord, F0 to F3, or F0 to the control point farthest
** from F0 when F3 coincides with it; 0 when all four points coincide. */
static int ChordNormal(const PlanePoly *p, double *nu, double *nv) {
  int far = 3;
  if (p->u[3] == p->u[0] && p->v[3] == p->v[0]) {
    double best = 0.0;
    far = 0;
    for (int i = 1; i < 3; i++) {
      double du = p->u[i] - p->u[0], dv = p->v[i] - p->v[0], q = du * du + dv * dv;
      if (q > best) {
        best = q;
        far = i;
      }
    }
  }
  *nu = p->v[0] - p->v[far];
  *nv = p->u[far] - p->u[0];
  return *nu != 0.0 || *nv != 0.0;
}

/*
** CubicBezierFatLineClip: the part [*tmin, *tmax] of c's parameter range
** that can lie within the fat line of f, or kMissed.  The fat line runs
** along f's chord (ChordNormal); when f has shrunk to a point, along the
** normal of c's chord.  Its band spans all of f's control points.
*/
static int CubicBezierFatLineClip(const PlanePoly *c, const PlanePoly *f, double *tmin,
                                  double *tmax) {
  double big = 0.0;
  for (int i = 0; i < 4; i++) big = fmax(big, fmax(fabs(f->u[i]), fabs(f->v[i])));
  double tol = BezierTol(big);

  double nu, nv;
  if (!ChordNormal(f, &nu, &nv)) {
    /* f has shrunk to a point: any direction bounds it, and c's own chord
    ** narrows c fastest. */
    double cu, cv;
    ChordNormal(c, &cu, &cv);
    nu = cv;
    nv = -cu;
  }
  double len = sqrt(nu * nu + nv * nv);
  if (len != 0.0) {
    nu /= len;
    nv /= len;
  }
  double lo = 0.0, hi = 0.0;
  for (int i = 0; i < 4; i++) {
    double dd = f->u[i] * nu + f->v[i] * nv;
    if (i == 0 || dd < lo) lo = dd;
    if (i == 0 || dd > hi) hi = dd;
  }

  /* Each side of the band keeps the part of [0, 1] where the convex hull
  ** of the points (j/3, y_j) lies within the band, the band widened by far
  ** less than tol, just enough that rounding of the cuts cannot lose a
  ** crossing at the end of a sub-curve.  A curve all beyond a side misses;
  ** one lying along a side (every point within tol of it) misses too,
  ** unless it is itself too small for tol to tell it from a point. */
  const double widen = tol * 1e-6;
  double cu0 = c->u[0], cu1 = c->u[0], cv0 = c->v[0], cv1 = c->v[0];
  for (int j = 1; j < 4; j++) {
    cu0 = fmin(cu0, c->u[j]);
    cu1 = fmax(cu1, c->u[j]);
    cv0 = fmin(cv0, c->v[j]);
    cv1 = fmax(cv1, c->v[j]);
  }
  int tiny = fmax(cu1 - cu0, cv1 - cv0) <= 1000.0 * tol;
  *tmin = 0.0;
  *tmax = 1.0;
  const double slack = 1.0 / 3360000.0;
  for (int side = 0; side < 2; side++) {
    double y[4];
    int along = 1, outside = 0;
    for (int j = 0; j < 4; j++) {
      double dd = c->u[j] * nu + c->v[j] * nv;
      double e = side == 0 ? dd - lo : hi - dd;
      if (fabs(e) > tol) along = 0;
      y[j] = e + widen;
      outside += y[j] < 0.0;
    }
    if ((along && !tiny) || outside == 4)
      return kMissed;
    if (!outside)
      continue;
    double lower = 2.0, upper = -1.0;
    for (int j = 0; j < 4; j++)
      if (y[j] >= 0.0) {
        lower = fmin(lower, j / 3.0);
        upper = fmax(upper, j / 3.0);
      }
    for (int j = 0; j < 3; j++)
      for (int k = j + 1; k < 4; k++)
        if ((y[j] < 0.0) != (y[k] < 0.0)) {
          double x = (j + (k - j) * y[j] / (y[j] - y[k])) / 3.0;
          lower = fmin(lower, x);
          upper = fmax(upper, x);
        }
    if (*tmin > upper + slack || lower - slack > *tmax)
      return kMissed;
    *tmax = fmin(*tmax, upper);
    *tmin = fmax(*tmin, lower);
    if (*tmin > *tmax)
      *tmin = *tmax = 0.5 * (*tmin + *tmax);
  }
  return kClipped;
}

static void CutPoly(PlanePoly *p, double d, double c) {
  BezierRestrict(p->u, d, c);
  BezierRestrict(p->v, d, c);
}

static void SplitPoly(const PlanePoly *p, PlanePoly *left, PlanePoly *right) {
  double mid = 0.5 * (p->t0 + p->t1);
  BezierSplit(p->u, 0.5, left->u, right->u);
  BezierSplit(p->v, 0.5, left->v, right->v);
  left->t0 = p->t0;
  left->t1 = mid;
  right->t0 = mid;
  right->t1 = p->t1;
}

enum { kPairNone = 0, kPairConverged = 1, kPairBothStalled = 2, kPairFirstStalled = 3,
       kPairSecondStalled = 4 };

/* CubicBezierClipPair: clips a and b against each other until they
** converge (kPairConverged, the intervals narrower than 1e-6), miss
** (kPairNone) or stall (which of them must be split). */
static int CubicBezierClipPair(PlanePoly *a, PlanePoly *b) {
  for (int iter = 0; iter < 20; iter++) {
    double d, c;
    if (CubicBezierFatLineClip(b, a, &d, &c) == kMissed)
      return kPairNone;
    double nb0 = b->t0 + (b->t1 - b->t0) * d, nb1 = b->t0 + (b->t1 - b->t0) * c;
    if (nb1 - nb0 < 1e-6 && a->t1 - a->t0 < 1e-6) {
      b->t0 = nb0;
      b->t1 = nb1;
      return kPairConverged;
    }
    if (d > 0.01 || c < 0.99) {
      b->t0 = nb0;
      b->t1 = nb1;
      CutPoly(b, d, c);
    }
    double h, g;
    if (CubicBezierFatLineClip(a, b, &h, &g) == kMissed)
      return kPairNone;
    int bStalled = c - d > 0.99, aStalled = g - h > 0.99;
    if (bStalled && aStalled)
      return kPairBothStalled;
    if (aStalled)
      return kPairFirstStalled;
    double na0 = a->t0 + (a->t1 - a->t0) * h, na1 = a->t0 + (a->t1 - a->t0) * g;
    if (bStalled && iter > 0) {
      a->t0 = na0;
      a->t1 = na1;
      CutPoly(a, h, g);
      return kPairSecondStalled;
    }
    if (na1 - na0 < 1e-6 && b->t1 - b->t0 < 1e-6) {
      a->t0 = na0;
      a->t1 = na1;
      return kPairConverged;
    }
    a->t0 = na0;
    a->t1 = na1;
    CutPoly(a, h, g);
  }
  return kPairNone;
}

/* Adds the crossing (ta, tb) unless the same crossing is stored (found
** again by a neighbouring sub-pair) or the arrays are full. */
static void AddCrossing(Crossings *x, double ta, double tb) {
  for (int32_t i = 0; i < x->count; i++)
    if (fabs(x->a[i] - ta) < 1e-5 && fabs(x->b[i] - tb) < 1e-5)
      return;
  if (x->count >= BEZIER_MAX_CROSSINGS)
    return;
  x->a[x->count] = ta;
  x->b[x->count] = tb;
  x->count++;
}

static void CubicBezierClipRecurse(PlanePoly a, PlanePoly b, Crossings *x, int depth);

/* Hands the pair on as the outcome of its clip pass says. */
static void ClipOutcome(int outcome, const PlanePoly *a, const PlanePoly *b, Crossings *x,
                        int depth) {
  PlanePoly al, ar, bl, br;
  /* A stalled curve is split; when the other one's interval is the wider
  ** it is split too, or clipping against its wide fat line stalls again
  ** and the depth runs out on the small one. */
  double wa = a->t1 - a->t0, wb = b->t1 - b->t0;
  if ((outcome == kPairFirstStalled && wb > wa) || (outcome == kPairSecondStalled && wa > wb))
    outcome = kPairBothStalled;
  switch (outcome) {
  case kPairConverged:
    AddCrossing(x, a->t0, b->t0);
    break;
  case kPairBothStalled:
    SplitPoly(a, &al, &ar);
    SplitPoly(b, &bl, &br);
    CubicBezierClipRecurse(al, bl, x, depth + 1);
    CubicBezierClipRecurse(al, br, x, depth + 1);
    CubicBezierClipRecurse(ar, bl, x, depth + 1);
    CubicBezierClipRecurse(ar, br, x, depth + 1);
    break;
  case kPairFirstStalled:
    SplitPoly(a, &al, &ar);
    CubicBezierClipRecurse(al, *b, x, depth + 1);
    CubicBezierClipRecurse(ar, *b, x, depth + 1);
    break;
  case kPairSecondStalled:
    SplitPoly(b, &bl, &br);
    CubicBezierClipRecurse(*a, bl, x, depth + 1);
    CubicBezierClipRecurse(*a, br, x, depth + 1);
    break;
  default:
    break;
  }
}

/* CubicBezierClipRecurse: one clip pass on a sub-pair at depth (1 for the
** first split); deeper than 10 the pair is given up. */
static void CubicBezierClipRecurse(PlanePoly a, PlanePoly b, Crossings *x, int depth) {
  if (depth > 10)
    return;
  int outcome = CubicBezierClipPair(&a, &b);
  ClipOutcome(outcome, &a, &b, x, depth);
}

int32_t CubicBezierIntersectBezier(const Vector cpA[4], const Vector cpB[4], const AxisTest *at,
                                   double *paramsA, double *paramsB) {
  if (!cpA || !cpB || !paramsA || !paramsB)
    return 0;
  int iu, iv;
  PlaneAxes(at, &iu, &iv);
  PlanePoly a, b;
  for (int i = 0; i < 4; i++) {
    a.u[i] = VComp(&cpA[i], iu);
    a.v[i] = VComp(&cpA[i], iv);
    b.u[i] = VComp(&cpB[i], iu);
    b.v[i] = VComp(&cpB[i], iv);
  }
  a.t0 = b.t0 = 0.0;
  a.t1 = b.t1 = 1.0;
  Crossings x = {paramsA, paramsB, 0};
  int outcome = CubicBezierClipPair(&a, &b);
  ClipOutcome(outcome, &a, &b, &x, 0);

  /* Sort the pairs together, by the first curve's parameter. */
  for (int32_t i = 1; i < x.count; i++)
    for (int32_t j = i; j > 0 && paramsA[j] < paramsA[j - 1]; j--) {
      double ta = paramsA[j], tb = paramsB[j];
      paramsA[j] = paramsA[j - 1];
      paramsB[j] = paramsB[j - 1];
      paramsA[j - 1] = ta;
      paramsB[j - 1] = tb;
    }
  return x.count;
}
