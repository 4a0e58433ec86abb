/*
** Bicubic patches: evaluation of point and partial derivatives through the
** basis matrices, conversion of a control net between bases, and the Bezier
** net of a rectangular sub-range.
*/
#include <brevik/patch.h>
#include <brevik/matrix4.h>

#include <string.h>

/* Entries of the 1/6 and 1/2 matrices, each correctly rounded. */
static constexpr double s6(double x) { return x / 6; }
// Kept as small functions so that the tables below can be written with the integer numerators and
// still be constant expressions.
static constexpr double s2(double x) { return x / 2; }

/* Basis matrices by code: 0 Bezier, 1 uniform B-spline, 2 Catmull-Rom, and
** 3 to 5 their derivatives in t.  Row r holds the coefficients of t^(3-r),
** column k belongs to control point k. */
static constexpr Matrix4 basisMatrix(int code) {
  // In each of the three matrices the last row sums to 1 and the others to 0, so the four weights
  // add up to 1 at any t and moving the whole net moves the patch with it.
  const Matrix4 base[3] = {
      {{{-1, 3, -3, 1}, {3, -6, 3, 0}, {-3, 3, 0, 0}, {1, 0, 0, 0}}},
      {{{s6(-1), s6(3), s6(-3), s6(1)},
        {s6(3), s6(-6), s6(3), 0},
        {s6(-3), 0, s6(3), 0},
        {s6(1), s6(4), s6(1), 0}}},
      {{{s2(-1), s2(3), s2(-3), s2(1)},
        {s2(2), s2(-5), s2(4), s2(-1)},
        {s2(-1), 0, s2(1), 0},
        {0, s2(2), 0, 0}}},
  };
  if (code < 3) return base[code];
  const Matrix4 &b = base[code - 3];
  Matrix4 d = {};
  // Differentiating t^n to n t^(n-1) moves each row down one place: Bezier row 0, {-1, 3, -3, 1},
  // becomes row 1, {-3, 9, -9, 3}. Row 0 of d stays zero and the constant row of b drops out.
  for (int k = 0; k < 4; k++) {
    d.m[1][k] = 3 * b.m[0][k];
    d.m[2][k] = 2 * b.m[1][k];
    d.m[3][k] = b.m[2][k];
  }
  return d;
}

static constexpr Matrix4 kBasis[6] = {basisMatrix(0), basisMatrix(1),
                                      basisMatrix(2), basisMatrix(3),
                                      basisMatrix(4), basisMatrix(5)};

/* Exact inverses of the basis matrices 0 to 2. */
static constexpr double k13 = 1.0 / 3, k23 = 2.0 / 3;
// Each inverse turns the coefficients of t^3, t^2, t and 1 back into control points: Bezier row 1
// makes point 1 the constant term plus a third of the linear one. The derivative matrices are
// singular, having a zero first row, so a conversion target must be 0 to 2.
static constexpr Matrix4 kInverse[3] = {
    {{{0, 0, 0, 1}, {0, 0, k13, 1}, {0, k13, k23, 1}, {1, 1, 1, 1}}},
    {{{0, k23, -1, 1}, {0, -k13, 0, 1}, {0, k23, 1, 1}, {6, 11.0 / 3, 2, 1}}},
    {{{1, 1, -1, 1}, {0, 0, 0, 1}, {1, 1, 1, 1}, {6, 4, 2, 1}}},
};

/* The two exact changes of basis between Bezier and B-spline, with their
** transposes. */
static constexpr Matrix4 kBezierToBSpline = {
    {{6, -7, 2, 0}, {0, 2, -1, 0}, {0, -1, 2, 0}, {0, 2, -7, 6}}};
static constexpr Matrix4 kBezierToBSplineT = {
    {{6, 0, 0, 0}, {-7, 2, -1, 2}, {2, -1, 2, -7}, {0, 0, 0, 6}}};
// Row k builds Bezier point k from the four B-spline points; the first is (p0 + 4 p1 + p2) / 6,
// where the B-spline segment starts.
static constexpr Matrix4 kBSplineToBezier = {{{s6(1), s6(4), s6(1), 0},
                                              {0, s6(4), s6(2), 0},
                                              {0, s6(2), s6(4), 0},
                                              {0, s6(1), s6(4), s6(1)}}};
static constexpr Matrix4 kBSplineToBezierT = {{{s6(1), 0, 0, 0},
                                               {s6(4), s6(4), s6(2), s6(1)},
                                               {s6(1), s6(2), s6(4), s6(4)},
                                               {0, 0, 0, s6(1)}}};

/* A net point's three coordinates as doubles, and back. */
static inline void loadPoint(double out[3], const Vector *p) {
  out[0] = p->x, out[1] = p->y, out[2] = p->z;
}
static inline void loadPoint(double out[3], const FVector *p) {
  out[0] = p->x, out[1] = p->y, out[2] = p->z;
}
static inline void storePoint(Vector *p, const double v[3]) {
  p->x = v[0], p->y = v[1], p->z = v[2];
}
// Arithmetic on float nets runs in double and is narrowed here, at the store.
static inline void storePoint(FVector *p, const double v[3]) {
  p->x = (float)v[0], p->y = (float)v[1], p->z = (float)v[2];
}

/* Weights of the four control points at t: [t^3, t^2, t, 1] M. */
static void weights(double w[4], const Matrix4 *m, double t) {
  // At t = 0.5 the powers are 0.125, 0.25, 0.5, 1 and the Bezier weights come out as 0.125, 0.375,
  // 0.375, 0.125. t is not clamped; outside 0 to 1 the cubic is extrapolated.
  double p[4] = {t * t * t, t * t, t, 1};
  for (int k = 0; k < 4; k++)
    w[k] = p[0] * m->m[0][k] + p[1] * m->m[1][k] + p[2] * m->m[2][k] +
           p[3] * m->m[3][k];
}

// Net point 4 * j + i is weighted by wv[j] * wu[i], so i runs along u and j along v. The result is
// stored after the last read, so out may point into the net.
template <typename P>
static void evalNet(const Matrix4 *mu, const Matrix4 *mv, const P *net,
                    double u, double v, P *out) {
  double wu[4], wv[4], sum[3] = {0, 0, 0};
  weights(wu, mu, u);
  weights(wv, mv, v);
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++) {
      double p[3];
      loadPoint(p, &net[4 * j + i]);
      double w = wv[j] * wu[i];
      for (int c = 0; c < 3; c++) sum[c] += w * p[c];
    }
  storePoint(out, sum);
}

// The matrices come from the caller, so u and v may use different bases or orders of derivative.
void CubicPatchEval(const Matrix4 *mu, const Matrix4 *mv, const Vector net[16],
                    double u, double v, Vector *out) {
  evalNet(mu, mv, net, u, v, out);
}

void CubicPatchEvalF(const Matrix4 *mu, const Matrix4 *mv,
                     const FVector net[16], double u, double v, FVector *out) {
  evalNet(mu, mv, net, u, v, out);
}

// basis indexes kBasis unchecked and must be 0 to 2; 3 to 5 would take the derivative in both
// directions.
void CubicPatchEval0(int32_t basis, const Vector net[16], double u, double v,
                     Vector *out) {
  evalNet(&kBasis[basis], &kBasis[basis], net, u, v, out);
}

void CubicPatchEval0F(int32_t basis, const FVector net[16], double u, double v,
                      FVector *out) {
  evalNet(&kBasis[basis], &kBasis[basis], net, u, v, out);
}

// Only the u weights are differentiated: basis 1 pairs kBasis[4] in u with kBasis[1] in v. The
// tangent is not normalised.
void CubicPatchEval1u(int32_t basis, const Vector net[16], double u, double v,
                      Vector *out) {
  evalNet(&kBasis[basis + 3], &kBasis[basis], net, u, v, out);
}

void CubicPatchEval1uF(int32_t basis, const FVector net[16], double u,
                       double v, FVector *out) {
  evalNet(&kBasis[basis + 3], &kBasis[basis], net, u, v, out);
}

// For a Bezier net at u = v = 0 this gives 3 * (net[4] - net[0]), the derivative weights there
// being -3, 3, 0, 0.
void CubicPatchEval1v(int32_t basis, const Vector net[16], double u, double v,
                      Vector *out) {
  evalNet(&kBasis[basis], &kBasis[basis + 3], net, u, v, out);
}

void CubicPatchEval1vF(int32_t basis, const FVector net[16], double u,
                       double v, FVector *out) {
  evalNet(&kBasis[basis], &kBasis[basis + 3], net, u, v, out);
}

// For each coordinate the new 4x4 grid is C G C^T, where C is the target's inverse times the
// source's matrix. C combines points along v and its transpose along u, which leaves the surface
// itself unchanged.
template <typename P>
static void convertNet(int32_t target, P *dst, int32_t source, const P *src) {
  Matrix4 c, ct;
  // These two pairs take tabulated matrices and skip the rounding of a matrix product. All other
  // pairs, equal bases included, go through the product, so converting a net to its own basis may
  // alter last digits.
  if (source == CUBICPATCH_BSPLINE && target == CUBICPATCH_BEZIER) {
    c = kBSplineToBezier;
    ct = kBSplineToBezierT;
  } else if (source == CUBICPATCH_BEZIER && target == CUBICPATCH_BSPLINE) {
    c = kBezierToBSpline;
    ct = kBezierToBSplineT;
  } else {
    c = kInverse[target];
    Matrix4Compose(&c, &kBasis[source]);
    ct = c;
    Matrix4Transpose(&ct);
  }
  // The whole source is read into grid before the first store, so dst and src may be the same net.
  Matrix4 grid[3];
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++) {
      double p[3];
      loadPoint(p, &src[4 * j + i]);
      for (int k = 0; k < 3; k++) grid[k].m[j][i] = p[k];
    }
  for (int k = 0; k < 3; k++) {
    Matrix4 g = c;
    Matrix4Compose(&g, &grid[k]);
    Matrix4Compose(&g, &ct);
    grid[k] = g;
  }
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++) {
      double p[3] = {grid[0].m[j][i], grid[1].m[j][i], grid[2].m[j][i]};
      storePoint(&dst[4 * j + i], p);
    }
}

void CubicPatchConvert(int32_t targetBasis, Vector target[16],
                       int32_t sourceBasis, const Vector source[16]) {
  convertNet(targetBasis, target, sourceBasis, source);
}

void CubicPatchConvertF(int32_t targetBasis, FVector target[16],
                        int32_t sourceBasis, const FVector source[16]) {
  convertNet(targetBasis, target, sourceBasis, source);
}

/* Cuts the cubic Bezier q[0..3] (stride apart in the net) to [s0, s1]: first
** keeps [s0, 1], then [0, w] of that with w = (s1 - s0) / (1 - s0). */
template <typename P>
static void cutBezier(P *dst, const P *src, int stride, double s0, double s1) {
  // All four points are read before any is written, which lets trimNet cut a net in place.
  double q[4][3], r[4][3];
  for (int k = 0; k < 4; k++) loadPoint(q[k], &src[k * stride]);
  double a = 1 - s0;
  for (int c = 0; c < 3; c++) {
    // These are de Casteljau's points at s0: r[0] is the curve at s0 and r[3] the unchanged end
    // point.
    r[0][c] = a * a * a * q[0][c] + 3 * s0 * a * a * q[1][c] +
              3 * s0 * s0 * a * q[2][c] + s0 * s0 * s0 * q[3][c];
    r[1][c] = a * a * q[1][c] + 2 * s0 * a * q[2][c] + s0 * s0 * q[3][c];
    r[2][c] = a * q[2][c] + s0 * q[3][c];
    r[3][c] = q[3][c];
  }
  // For [0.25, 0.75], a is 0.75 and w is 0.5 / 0.75 = 2/3, since the second cut is measured within
  // [0.25, 1]. At s0 = 1 every r equals q[3]; w = 1 then avoids a division by zero and the curve
  // collapses to that point.
  double w = a > 0 ? (s1 - s0) / a : 1, b = 1 - w;
  double out[4][3];
  for (int c = 0; c < 3; c++) {
    out[0][c] = r[0][c];
    out[1][c] = b * r[0][c] + w * r[1][c];
    out[2][c] = b * b * r[0][c] + 2 * w * b * r[1][c] + w * w * r[2][c];
    out[3][c] = b * b * b * r[0][c] + 3 * w * b * b * r[1][c] +
                3 * w * w * b * r[2][c] + w * w * w * r[3][c];
  }
  for (int k = 0; k < 4; k++) storePoint(&dst[k * stride], out[k]);
}

template <typename P>
static void trimNet(P *dst, double ua, double ub, double va, double vb,
                    const P *src) {
  // The comparison is exact, so a direction with the full range 0 to 1 skips the arithmetic and
  // adds no rounding.
  int trimU = !(ua == 0 && ub == 1), trimV = !(va == 0 && vb == 1);
  if (!trimU && !trimV) {
    if (dst != src) memmove(dst, src, 16 * sizeof(P));
    return;
  }
  P tmp[16];
  const P *colSrc = src;
  // Rows are cut along u, then columns along v with stride 4. tmp is needed only when both are
  // cut; a single pass writes straight to dst.
  if (trimU) {
    P *rowDst = trimV ? tmp : dst;
    for (int j = 0; j < 4; j++) cutBezier(rowDst + 4 * j, src + 4 * j, 1, ua, ub);
    colSrc = rowDst;
  }
  if (trimV)
    for (int i = 0; i < 4; i++) cutBezier(dst + i, colSrc + i, 4, va, vb);
}

// Both nets are Bezier; target at (0, 0) is source at (ua, va), and target at (1, 1) is source at
// (ub, vb).
void CubicPatchBezierTrim(Vector target[16], double ua, double ub, double va,
                          double vb, const Vector source[16]) {
  trimNet(target, ua, ub, va, vb, source);
}

void CubicPatchBezierTrimF(FVector target[16], double ua, double ub,
                           double va, double vb, const FVector source[16]) {
  trimNet(target, ua, ub, va, vb, source);
}
