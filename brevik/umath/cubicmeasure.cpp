/*
** Cubic measures and subdivision: arc length, nearest point, split and
** trim.
*/
#include <brevik/cubicmeasure.h>
#include <brevik/cubicops.h>

#include <math.h>

#include "geomvec.h"

/* ---- Arc length ---------------------------------------------------------------- */

static Vector CoefXYZ(const CubicCoef *c) {
  return gvMake(c->x, c->y, c->z);
}

void CubicLengthSetup(const Cubic *cubic, CubicLengthFactors *f) {
  Vector c1 = CoefXYZ(&cubic->c1), c2 = CoefXYZ(&cubic->c2), c3 = CoefXYZ(&cubic->c3);
  f->k0 = gvDot(c1, c1);
  f->k1 = 4.0 * gvDot(c1, c2);
  f->k2c2 = 4.0 * gvDot(c2, c2);
  f->k3 = 12.0 * gvDot(c2, c3);
  f->k2c13 = 6.0 * gvDot(c1, c3);
  f->k4 = 9.0 * gvDot(c3, c3);
  f->k2 = f->k2c2 + f->k2c13;
}

/* The speed at t; a squared speed that rounds below 0 counts as 0. */
static double Speed(const CubicLengthFactors *f, double t) {
  double q = t * t * (f->k3 * t + f->k2 + f->k4 * t * t) + (f->k1 * t + f->k0);
  return q > 0.0 ? sqrt(q) : 0.0;
}

double CubicArcLengthFactored(const CubicLengthFactors *f, double a, double b) {
  const double h = 0.05;
  if (!(a >= 0.0))
    a = 0.0;
  if (!(b <= 1.0))
    b = 1.0;
  if (a >= b)
    return 0.0;
  double sum = 0.0, t = a;
  while (t <= b - h) {
    sum += h * Speed(f, t);
    t += h;
  }
  if (b - t > 0.0)
    sum += (b - t) * Speed(f, t);
  return sum;
}

double CubicArcLength(const Cubic *cubic, double a, double b) {
  CubicLengthFactors f;
  CubicLengthSetup(cubic, &f);
  return CubicArcLengthFactored(&f, a, b);
}

/* ---- Nearest point ----------------------------------------------------------------- */

/* The numerator polynomial's second derivative 2 c2 + 6 c3 t (x, y, z). */
static Vector Second(const Cubic *c, double t) {
  Vector v;
  CubicEval2(c, t, &v);
  return v;
}

static Vector PointAt(const Cubic *c, double t) {
  Vector p;
  CubicEval0(c, t, &p);
  return p;
}

static double DistanceAt(const Cubic *c, double t, const Vector *x) {
  return gvLength(gvSub(PointAt(c, t), *x));
}

/* Newton's method on g(t) = (P(t) - X) . P'(t) from t: at most 100 steps,
** stopping when the residual, the step or g is within 1e-10 or the step's
** denominator (with the numerator polynomial's second derivative) is not
** positive, where the iteration would climb towards a farthest point. */
static double NewtonNearest(const Cubic *c, const Vector *x, double t) {
  Vector p = PointAt(c, t), d;
  CubicEval1(c, t, &d);
  if (fabs(gvDot(gvSub(p, *x), d)) <= 1e-10)
    return t;
  for (int n = 0; n < 100; n++) {
    Vector r = gvSub(p, *x);
    if (gvDot(r, r) < 1e-10)
      break;
    double den = gvDot(r, Second(c, t)) + gvDot(d, d);
    if (!(den > 0.0))
      break;
    double step = gvDot(r, d) / den;
    if (!(fabs(step) >= 1e-10))
      break;
    t -= step;
    p = PointAt(c, t);
    CubicEval1(c, t, &d);
    if (fabs(gvDot(gvSub(p, *x), d)) <= 1e-10)
      break;
  }
  return t;
}

static double Clamp01(double t) {
  return t > 0.0 ? (t < 1.0 ? t : 1.0) : 0.0;
}

/* Golden-section search for the smallest distance on [lo, hi]. */
static double GoldenNearest(const Cubic *c, const Vector *x, double lo, double hi) {
  const double r = 0.6180339887498949;
  double a = hi - r * (hi - lo), b = lo + r * (hi - lo);
  double fa = DistanceAt(c, a, x), fb = DistanceAt(c, b, x);
  for (int n = 0; n < 80 && hi - lo > 1e-13; n++) {
    if (fa <= fb) {
      hi = b, b = a, fb = fa;
      a = hi - r * (hi - lo);
      fa = DistanceAt(c, a, x);
    } else {
      lo = a, a = b, fa = fb;
      b = lo + r * (hi - lo);
      fb = DistanceAt(c, b, x);
    }
  }
  return fa <= fb ? a : b;
}

/* The curve is sampled at 17 parameters; around every sample nearer than
** its neighbours a golden-section search narrows the minimum down and
** Newton's method polishes it.  The nearest of the samples and of these
** minima wins, so no point of a sampled minimum is missed (closed curves,
** points beyond the ends, rational cubics). */
double CubicDistanceToPoint(const Cubic *c, const Vector *x, double *distance) {
  const int n = 16;
  double d[n + 1];
  for (int i = 0; i <= n; i++)
    d[i] = DistanceAt(c, (double)i / n, x);
  double best = 0.0, bestDist = d[0];
  for (int i = 0; i <= n; i++) {
    if ((i > 0 && d[i - 1] < d[i]) || (i < n && d[i + 1] < d[i]))
      continue;
    double cand[3] = {(double)i / n, 0.0, 0.0};
    cand[1] = GoldenNearest(c, x, (double)(i > 0 ? i - 1 : 0) / n, (double)(i < n ? i + 1 : n) / n);
    cand[2] = Clamp01(NewtonNearest(c, x, cand[1]));
    for (double t : cand) {
      double dist = DistanceAt(c, t, x);
      if (dist < bestDist) {
        best = t;
        bestDist = dist;
      }
    }
  }
  if (distance)
    *distance = bestDist;
  return best;
}

/* ---- Subdivision ------------------------------------------------------------------- */

/* De Casteljau split of four control points of n components at t. */
static void SplitPoints(const double p[4][4], int n, double t, double out[7][4]) {
  double s = 1.0 - t;
  for (int j = 0; j < n; j++) {
    double b0 = p[0][j], b1 = p[1][j], b2 = p[2][j], b3 = p[3][j];
    out[0][j] = b0;
    out[1][j] = s * b0 + t * b1;
    out[2][j] = s * s * b0 + 2 * s * t * b1 + t * t * b2;
    out[3][j] = s * s * s * b0 + 3 * s * s * t * b1 + 3 * s * t * t * b2 + t * t * t * b3;
    out[4][j] = s * s * b1 + 2 * s * t * b2 + t * t * b3;
    out[5][j] = s * b2 + t * b3;
    out[6][j] = b3;
  }
}

/* The part between a and b of four control points of n components. */
static void TrimPoints(const double p[4][4], int n, double a, double b, double out[4][4]) {
  double first[7][4], rest[4][4], second[7][4];
  SplitPoints(p, n, a, first);
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < n; j++)
      rest[i][j] = first[3 + i][j];
  double v = 1.0 - a > 0.0 ? (b - a) / (1.0 - a) : 1.0;
  SplitPoints(rest, n, v, second);
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < n; j++)
      out[i][j] = second[i][j];
}

template <typename V>
static void ToRows(const V pts[4], double p[4][4]) {
  for (int i = 0; i < 4; i++) {
    p[i][0] = pts[i].x;
    p[i][1] = pts[i].y;
    p[i][2] = pts[i].z;
    p[i][3] = 0.0;
  }
}

template <typename V>
static V FromRow(const double r[4]) {
  V v;
  v.x = (decltype(v.x))r[0];
  v.y = (decltype(v.y))r[1];
  v.z = (decltype(v.z))r[2];
  return v;
}

template <typename V>
static void BezierSplit(const V pts[4], double t, V out[7]) {
  double p[4][4], o[7][4];
  ToRows(pts, p);
  SplitPoints(p, 3, t, o);
  for (int i = 0; i < 7; i++)
    out[i] = FromRow<V>(o[i]);
}

template <typename V>
static void BezierTrim(const V pts[4], double a, double b, V out[4]) {
  double p[4][4], o[4][4];
  ToRows(pts, p);
  TrimPoints(p, 3, a, b, o);
  for (int i = 0; i < 4; i++)
    out[i] = FromRow<V>(o[i]);
}

void CubicBezierSplit(const Vector points[4], double t, Vector out[7]) {
  BezierSplit(points, t, out);
}

void CubicBezierSplitF(const FVector points[4], double t, FVector out[7]) {
  BezierSplit(points, t, out);
}

void CubicBezierTrim(const Vector points[4], double a, double b, Vector out[4]) {
  BezierTrim(points, a, b, out);
}

void CubicBezierTrimF(const FVector points[4], double a, double b, FVector out[4]) {
  BezierTrim(points, a, b, out);
}

void CubicSplit(const Cubic *cubic, double t, Cubic *first, Cubic *second) {
  double h[4][4], o[7][4];
  int rational = (cubic->flags & CUBIC_RATIONAL) != 0;
  CubicGetRationalBezier(cubic, h[0], h[1], h[2], h[3]);
  SplitPoints(h, 4, t, o);
  if (rational) {
    CubicRationalBezier(first, o[0], o[1], o[2], o[3]);
    CubicRationalBezier(second, o[3], o[4], o[5], o[6]);
    return;
  }
  Vector v[7];
  for (int i = 0; i < 7; i++)
    v[i] = gvMake(o[i][0], o[i][1], o[i][2]);
  CubicBezier(first, &v[0], &v[1], &v[2], &v[3]);
  CubicBezier(second, &v[3], &v[4], &v[5], &v[6]);
}
