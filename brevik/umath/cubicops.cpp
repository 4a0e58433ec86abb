/*
** Cubic curve segments: Hermite and Bezier construction, homogeneous Bezier
** conversion, tangent-length rules, circular arcs, tension, transformation,
** equality and the float and second-derivative evaluators.
*/
#include <brevik/cubicops.h>
#include <brevik/matrix4.h>

#include "geomvec.h"

#include <math.h>
#include <stddef.h>

// Holds a curve segment as power coefficients, p(t) = c0 + c1 t + c2 t^2 + c3 t^3, and turns other
// descriptions into that form and back. End points with tangents enter through CubicFit; control
// points enter through bezierToCoefs and setRows. Reading control points out and transforming go
// back through coefsToBezier. The CUBIC_RATIONAL bit in flags says whether the w column counts:
// the non-rational builders clear flags and leave w unwritten, so w may only be used under that
// bit.
static_assert(sizeof(CubicCoef) == 32, "a coefficient row is four doubles");
static_assert(offsetof(Cubic, c1) == 32 && offsetof(Cubic, c2) == 64 &&
                  offsetof(Cubic, c3) == 96,
              "Cubic layout");
// The four rows fill bytes 0 to 127; flags and its padding take the last eight, which keeps the
// doubles aligned in an array of Cubic.
static_assert(offsetof(Cubic, flags) == 128, "Cubic layout");
static_assert(sizeof(Cubic) == 136, "Cubic layout");

/* Coefficient rows (or control points) as a 4x4 array: [row][x y z w]. */
typedef double Rows[4][4];

static void getRows(const Cubic *c, Rows r) {
  const CubicCoef *k[4] = {&c->c0, &c->c1, &c->c2, &c->c3};
  for (int i = 0; i < 4; i++) {
    r[i][0] = k[i]->x;
    r[i][1] = k[i]->y;
    r[i][2] = k[i]->z;
    r[i][3] = k[i]->w;
  }
}

/* Writes the first ncomp components (3: x, y, z; 4: with w) of each row. */
static void setRows(Cubic *c, const Rows r, int ncomp) {
  CubicCoef *k[4] = {&c->c0, &c->c1, &c->c2, &c->c3};
  for (int i = 0; i < 4; i++) {
    k[i]->x = r[i][0];
    k[i]->y = r[i][1];
    k[i]->z = r[i][2];
    // With ncomp 3 the stored w is left as it was, so the caller must also set flags to say that w
    // does not count.
    if (ncomp == 4) k[i]->w = r[i][3];
  }
}

// Expands the Bernstein form into powers of t. The arrays must differ, since b[1] is still needed
// after c[1] is written. Evenly spaced points 0, 1, 2, 3 give c1 = 3 and c2 = c3 = 0, a line at
// constant speed.
static void bezierToCoefs(Rows c, const Rows b) {
  for (int j = 0; j < 4; j++) {
    c[0][j] = b[0][j];
    c[1][j] = 3 * (b[1][j] - b[0][j]);
    c[2][j] = 3 * (b[0][j] - 2 * b[1][j] + b[2][j]);
    c[3][j] = b[3][j] - 3 * b[2][j] + 3 * b[1][j] - b[0][j];
  }
}

// Inverse of bezierToCoefs, solved row by row: b[2] uses the finished b[1], and b[3] uses both, so
// the order of the lines matters.
static void coefsToBezier(Rows b, const Rows c) {
  for (int j = 0; j < 4; j++) {
    b[0][j] = c[0][j];
    b[1][j] = c[0][j] + c[1][j] / 3;
    b[2][j] = 2 * b[1][j] - c[0][j] + c[2][j] / 3;
    b[3][j] = 3 * (b[2][j] - b[1][j]) + c[3][j] + c[0][j];
  }
}

static void setPoint(double r[4], const Vector *p) {
  r[0] = p->x;
  r[1] = p->y;
  r[2] = p->z;
  r[3] = 0;
}

static Vector rowPoint(const double r[4]) { return gvMake(r[0], r[1], r[2]); }

/* ---- Building -------------------------------------------------------------- */

void CubicFit(Cubic *c, const Vector *p0, const Vector *p1, const Vector *t0,
              const Vector *t1) {
  Vector d = gvSub(*p1, *p0);
  // Solves p(1) = p1 and p'(1) = t1 with c0 = p0 and c1 = t0 already fixed. For p0 = 0, p1 = 1 and
  // zero tangents this gives c2 = 3 and c3 = -2, so p(1) = 3 - 2 = 1 and p'(1) = 6 - 6 = 0.
  Vector c2 = gvSub(gvSub(gvScale(d, 3), gvScale(*t0, 2)), *t1);
  Vector c3 = gvAdd(gvAdd(gvScale(d, -2), *t0), *t1);
  c->c0.x = p0->x, c->c0.y = p0->y, c->c0.z = p0->z;
  c->c1.x = t0->x, c->c1.y = t0->y, c->c1.z = t0->z;
  c->c2.x = c2.x, c->c2.y = c2.y, c->c2.z = c2.z;
  c->c3.x = c3.x, c->c3.y = c3.y, c->c3.z = c3.z;
  c->flags = 0;
}

void CubicFitF(Cubic *c, const FVector *p0, const FVector *p1,
               const FVector *t0, const FVector *t1) {
  Vector a = gvOf(p0), b = gvOf(p1), ta = gvOf(t0), tb = gvOf(t1);
  CubicFit(c, &a, &b, &ta, &tb);
}

void CubicBezier(Cubic *c, const Vector *b0, const Vector *b1,
                 const Vector *b2, const Vector *b3) {
  Rows b, k;
  setPoint(b[0], b0);
  setPoint(b[1], b1);
  setPoint(b[2], b2);
  setPoint(b[3], b3);
  bezierToCoefs(k, b);
  // Three components only: the zero w that setPoint supplies is a filler and must not reach the
  // cubic.
  setRows(c, k, 3);
  c->flags = 0;
}

void CubicBezierF(Cubic *c, const FVector *b0, const FVector *b1,
                  const FVector *b2, const FVector *b3) {
  Vector p0 = gvOf(b0), p1 = gvOf(b1), p2 = gvOf(b2), p3 = gvOf(b3);
  CubicBezier(c, &p0, &p1, &p2, &p3);
}

void CubicGetBezier(const Cubic *c, Vector *b0, Vector *b1, Vector *b2,
                    Vector *b3) {
  Rows k, b;
  getRows(c, k);
  coefsToBezier(b, k);
  *b0 = rowPoint(b[0]);
  *b1 = rowPoint(b[1]);
  *b2 = rowPoint(b[2]);
  *b3 = rowPoint(b[3]);
}

void CubicGetBezierF(const Cubic *c, FVector *b0, FVector *b1, FVector *b2,
                     FVector *b3) {
  Vector p[4];
  CubicGetBezier(c, &p[0], &p[1], &p[2], &p[3]);
  *b0 = gvToF(&p[0]);
  *b1 = gvToF(&p[1]);
  *b2 = gvToF(&p[2]);
  *b3 = gvToF(&p[3]);
}

template <typename T>
static void setRationalBezier(Cubic *c, const T *b0, const T *b1, const T *b2,
                              const T *b3) {
  Rows b, k;
  const T *src[4] = {b0, b1, b2, b3};
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++) b[i][j] = src[i][j];
  // The w column is converted like x, y and z, so the weight becomes a cubic in t of its own. The
  // points are taken as already multiplied by their weights.
  bezierToCoefs(k, b);
  setRows(c, k, 4);
  c->flags = CUBIC_RATIONAL;
}

void CubicRationalBezier(Cubic *c, const double b0[4], const double b1[4],
                         const double b2[4], const double b3[4]) {
  setRationalBezier(c, b0, b1, b2, b3);
}

void CubicRationalBezierF(Cubic *c, const float b0[4], const float b1[4],
                          const float b2[4], const float b3[4]) {
  setRationalBezier(c, b0, b1, b2, b3);
}

/* Homogeneous Bezier points; w = 1 for a non-rational cubic.  Returns the
** number of meaningful components (4 or 3). */
static int32_t homogeneousBezier(const Cubic *c, Rows b) {
  Rows k;
  getRows(c, k);
  coefsToBezier(b, k);
  if (c->flags & CUBIC_RATIONAL) return 4;
  // The w computed from a non-rational cubic has no meaning, as its builders never store one; it
  // is replaced by the constant weight 1.
  for (int i = 0; i < 4; i++) b[i][3] = 1;
  return 3;
}

/* The homogeneous Bezier points into four caller arrays of T. */
template <typename T>
static int32_t getRationalBezier(const Cubic *c, T *b0, T *b1, T *b2, T *b3) {
  Rows b;
  int32_t n = homogeneousBezier(c, b);
  T *dst[4] = {b0, b1, b2, b3};
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++) dst[i][j] = (T)b[i][j];
  return n;
}

int32_t CubicGetRationalBezier(const Cubic *c, double b0[4], double b1[4],
                               double b2[4], double b3[4]) {
  return getRationalBezier(c, b0, b1, b2, b3);
}

int32_t CubicGetRationalBezierF(const Cubic *c, float b0[4], float b1[4],
                                float b2[4], float b3[4]) {
  return getRationalBezier(c, b0, b1, b2, b3);
}

/* ---- Tangents, arcs and tension ------------------------------------------- */

static void normalizeIfNonZero(Vector *v) {
  // A zero vector stays zero instead of being divided by its length.
  double q = gvDot(*v, *v);
  if (q > 0) *v = gvScale(*v, 1 / sqrt(q));
}

// Takes the directions in t0 and t1 and replaces them with tangents whose lengths minimise the
// integral of the squared second derivative of the Hermite cubic. The lengths solve 2 alpha + c
// beta = 3 d0 and c alpha + 2 beta = 3 d1. With unit directions c lies in -1 .. 1, so the divisor
// is at least 3. If both directions run along a chord of length 1, alpha = beta = (6 - 3) / 3 = 1.
void CubicTangents1(const Vector *p0, const Vector *p1, Vector *t0,
                    Vector *t1) {
  normalizeIfNonZero(t0);
  normalizeIfNonZero(t1);
  Vector d = gvSub(*p1, *p0);
  double c = gvDot(*t0, *t1);
  double d0 = gvDot(d, *t0), d1 = gvDot(d, *t1);
  double alpha = (6 * d0 - 3 * c * d1) / (4 - c * c);
  double beta = (6 * d1 - 3 * c * d0) / (4 - c * c);
  *t0 = gvScale(*t0, alpha);
  *t1 = gvScale(*t1, beta);
}

// Gives the tangent the chord's length and turns it round if it points back towards the start. A
// zero tangent is left alone, and one at right angles to the chord keeps its direction.
static void chordTangent(Vector *t, Vector back, double len) {
  double q = gvLength(*t);
  if (q == 0) return;
  *t = gvScale(*t, len / q);
  if (gvDot(*t, back) > 0) *t = gvScale(*t, -1);
}

void CubicTangents2(const Vector *p0, const Vector *p1, Vector *t0,
                    Vector *t1) {
  Vector back = gvSub(*p0, *p1);
  double len = gvLength(back);
  chordTangent(t0, back, len);
  chordTangent(t1, back, len);
}

/* The straight segment: Bezier points start, (2 start + end) / 3,
** (start + 2 end) / 3, end. */
static void straightLine(Cubic *c, const Vector *start, const Vector *end) {
  Vector b1 = gvScale(gvAdd(gvScale(*start, 2), *end), 1.0 / 3);
  Vector b2 = gvScale(gvAdd(*start, gvScale(*end, 2)), 1.0 / 3);
  CubicBezier(c, start, &b1, &b2, end);
}

// Fits one cubic to the shorter arc about centre and returns 1, or builds a straight segment and
// returns 0 when the angle is near 0 or pi or a radius is near zero. Unequal radii are accepted;
// each end tangent then scales with its own radius.
int32_t CubicArc(Cubic *c, const Vector *start, const Vector *end,
                 const Vector *centre) {
  Vector a0 = gvSub(*start, *centre), a1 = gvSub(*end, *centre);
  double r0 = gvLength(a0), r1 = gvLength(a1);
  double theta = 0;
  if (!(r0 < gvTol(r0) || r1 < gvTol(r1))) {
    double cosA = gvDot(a0, a1) / (r0 * r1);
    // Rounding can push the cosine just past 1 in size, where acos would return NaN.
    theta = acos(cosA < -1 ? -1 : cosA > 1 ? 1 : cosA);
  }
  if (fabs(theta) < gvTol(fabs(theta))) {
    straightLine(c, start, end);
    return 0;
  }
  Vector n = gvCross(a0, a1);
  // Crossing the plane normal with a radius gives the direction of travel at that end, from start
  // towards end.
  Vector d0 = gvCross(n, a0), d1 = gvCross(n, a1);
  normalizeIfNonZero(&d0);
  normalizeIfNonZero(&d1);
  // Opposite radii have a vanishing cross product, so no plane, and no side to bulge to, can be
  // told from them.
  if (fabs(theta - M_PI) < gvTol(fmax(M_PI, fabs(theta)))) {
    straightLine(c, start, end);
    return 0;
  }
  // This equals 4 tan(theta / 4). For a quarter circle k is about 1.657, so the inner Bezier
  // points lie k / 3, about 0.552 radii, from the ends.
  double k = 4 * (1 - cos(theta / 2)) / sin(theta / 2);
  Vector t0 = gvScale(d0, r0 * k), t1 = gvScale(d1, r1 * k);
  CubicFit(c, start, end, &t0, &t1);
  return 1;
}

void CubicTension(Cubic *c, double k) {
  // Leaves the cubic untouched, flags included, where a refit could change the last bits.
  if (k == 1) return;
  Rows r;
  getRows(c, r);
  Vector c0 = rowPoint(r[0]), c1 = rowPoint(r[1]), c2 = rowPoint(r[2]),
         c3 = rowPoint(r[3]);
  // The value and derivative at t = 1 are the sums c0 + c1 + c2 + c3 and c1 + 2 c2 + 3 c3. The
  // ends stay put and only the tangents are scaled; k = 0 gives the straight chord.
  Vector p1 = gvAdd(gvAdd(c0, c1), gvAdd(c2, c3));
  Vector t1 = gvAdd(gvAdd(c1, gvScale(c2, 2)), gvScale(c3, 3));
  Vector kt0 = gvScale(c1, k), kt1 = gvScale(t1, k);
  CubicFit(c, &c0, &p1, &kt0, &kt1);
}

void CubicTransform(Cubic *c, const Matrix4 *m) {
  Rows b, k;
  // The coefficients cannot be moved as points, because the translation belongs to c0 alone. The
  // control points can, so the cubic goes to Bezier form, is moved and comes back.
  if (c->flags == 0) {
    homogeneousBezier(c, b);
    for (int i = 0; i < 4; i++) {
      Vector p = rowPoint(b[i]), q;
      Matrix4Multiply(&q, m, &p);
      setPoint(b[i], &q);
    }
    bezierToCoefs(k, b);
    setRows(c, k, 3);
    return;
  }
  /* Homogeneous points move as (x, y, z) M3 + w T with w kept, which is the
  ** point (x, y, z) / w transformed by m, scaled by w again. */
  homogeneousBezier(c, b);
  for (int i = 0; i < 4; i++) {
    // Copied first, because the inner loop overwrites b[i] while later components still need the
    // old x, y and z.
    double p[3] = {b[i][0], b[i][1], b[i][2]}, w = b[i][3];
    for (int j = 0; j < 3; j++)
      b[i][j] = p[0] * m->m[0][j] + p[1] * m->m[1][j] + p[2] * m->m[2][j] +
                w * m->m[3][j];
  }
  bezierToCoefs(k, b);
  setRows(c, k, 4);
  c->flags = CUBIC_RATIONAL;
}

int32_t CubicEquals(const Cubic *a, const Cubic *b) {
  int ra = (a->flags & CUBIC_RATIONAL) != 0, rb = (b->flags & CUBIC_RATIONAL) != 0;
  if (ra != rb) return 0;
  Rows x, y;
  getRows(a, x);
  getRows(b, y);
  int n = ra ? 4 : 3;
  // The comparison is exact, with no tolerance. Writing it as a negated == makes a NaN coefficient
  // count as different, even from itself.
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < n; j++)
      if (!(x[i][j] == y[i][j])) return 0;
  return 1;
}

/* ---- Evaluation ------------------------------------------------------------ */

/* Value and first derivative of the four polynomials at t. */
static void evalRows(const Cubic *c, double t, double p[4], double dp[4]) {
  Rows r;
  getRows(c, r);
  double t2 = t * t, t3 = t2 * t;
  for (int j = 0; j < 4; j++) {
    p[j] = r[0][j] + r[1][j] * t + r[2][j] * t2 + r[3][j] * t3;
    dp[j] = r[1][j] + 2 * r[2][j] * t + 3 * r[3][j] * t2;
  }
}

void CubicEval0F(const Cubic *c, double t, FVector *out) {
  double p[4], dp[4];
  evalRows(c, t, p, dp);
  // The numerators are rounded to float before the division by the double weight and again after
  // it; dropping the first rounding could change the last bit of results.
  float x = (float)p[0], y = (float)p[1], z = (float)p[2];
  if (c->flags & CUBIC_RATIONAL) {
    x = (float)(x / p[3]);
    y = (float)(y / p[3]);
    z = (float)(z / p[3]);
  }
  out->x = x, out->y = y, out->z = z;
}

void CubicEval1F(const Cubic *c, double t, FVector *out) {
  double p[4], dp[4], d[3];
  evalRows(c, t, p, dp);
  for (int j = 0; j < 3; j++) {
    d[j] = dp[j];
    // Quotient rule: (p / w)' = p' / w - p w' / w^2, with w in p[3] and w' in dp[3].
    if (c->flags & CUBIC_RATIONAL)
      d[j] = dp[j] / p[3] - p[j] * dp[3] / (p[3] * p[3]);
  }
  out->x = (float)d[0], out->y = (float)d[1], out->z = (float)d[2];
}

// Evaluates 2 c2 + 6 c3 t, which is linear in t: c2 = 3 and c3 = -2 give 6 at t = 0 and -6 at t =
// 1.
void CubicEval2(const Cubic *c, double t, Vector *out) {
  out->x = 2 * c->c2.x + 6 * c->c3.x * t;
  out->y = 2 * c->c2.y + 6 * c->c3.y * t;
  out->z = 2 * c->c2.z + 6 * c->c3.z * t;
}

void CubicEval2F(const Cubic *c, double t, FVector *out) {
  Vector v;
  CubicEval2(c, t, &v);
  *out = gvToF(&v);
}
