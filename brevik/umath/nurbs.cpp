/*
** Uniform cubic NURBS curves: creation from points and weights, evaluation by
** the Cox-de Boor basis, and conversion of a segment to a rational cubic.
*/
#include <brevik/nurbs.h>
#include <brevik/ckpt.h>
#include <brevik/heap.h>

#include "geomvec.h"

#include <math.h>
#include <stddef.h>

static_assert(offsetof(NURBSCurve, points) == 0 &&
                  offsetof(NURBSCurve, count) == 8 &&
                  offsetof(NURBSCurve, knots) == 16 &&
                  offsetof(NURBSCurve, closed) == 24 &&
                  offsetof(NURBSCurve, capacity) == 28 &&
                  sizeof(NURBSCurve) == 32,
              "NURBSCurve layout");

static size_t pointBytes(int32_t capacity) {
  return (size_t)capacity * sizeof(double[4]);
}

static size_t knotBytes(int32_t capacity) {
  return ((size_t)capacity + 4) * sizeof(float);
}

/* Largest point count whose derived sizes (n + 4 knots) stay in 32 bits. */
#define NURBS_MAX_POINTS (INT32_MAX - 8)

NURBSCurve *NURBSCurveCreate(const Vector *points, const float *weights,
                             int32_t count, int32_t closed) {
  closed = closed != 0;
  if (count < (closed ? 3 : 4) || count > NURBS_MAX_POINTS) return NULL;

  NURBSCurve *curve;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  curve = (NURBSCurve *)StdAlloc(sizeof *curve);
  CkptArm2PS(0, StdFreeArm, curve, sizeof *curve);
  curve->capacity = count + 3;
  curve->points = (double(*)[4])StdAlloc(pointBytes(curve->capacity));
  CkptArm2PS(0, StdFreeArm, curve->points, pointBytes(curve->capacity));
  curve->knots = (float *)StdAlloc(knotBytes(curve->capacity));
  CkptEnd();

  int32_t n = closed ? count + 3 : count;
  curve->count = n;
  curve->closed = closed;

  if (points)
    for (int32_t i = 0; i < n; i++) {
      int32_t src = i % count;
      double w = weights ? weights[src] : 1;
      curve->points[i][0] = points[src].x * w;
      curve->points[i][1] = points[src].y * w;
      curve->points[i][2] = points[src].z * w;
      curve->points[i][3] = w;
    }

  double f = 1.0 / (n - 3);
  float *k = curve->knots;
  if (closed) {
    for (int32_t j = 0; j <= n + 3; j++) k[j] = (float)((j - 3) * f);
  } else {
    k[0] = k[1] = k[2] = 0;
    for (int32_t i = 0; i <= n - 3; i++) k[3 + i] = (float)(i * f);
    k[n + 1] = k[n + 2] = k[n + 3] = k[n];
  }
  return curve;
}

void NURBSCurveDestroy(NURBSCurve *curve) {
  if (!curve) return;
  FreeHeap(curve->knots, knotBytes(curve->capacity));
  FreeHeap(curve->points, pointBytes(curve->capacity));
  FreeHeap(curve, sizeof *curve);
}

int32_t NURBSCurveNumSegments(const NURBSCurve *curve) {
  if (!curve || curve->count <= 3) return 0;
  return curve->count - 3;
}

/* ---- Basis ------------------------------------------------------------------ */

/* Knot differences within the tolerance of the larger knot count as zero. */
static inline int zeroSpan(double hi, double lo) {
  return fabs(hi - lo) < gvTol(fmax(fabs(hi), fabs(lo)));
}

/* num / (hi - lo) in single precision, 0 for a zero span. */
static inline float fraction(float num, float hi, float lo) {
  if (zeroSpan(hi, lo)) return 0;
  return num / (hi - lo);
}

static float basis(int32_t k, int32_t i, const float *kn, float t) {
  if (k == 0) return kn[i] <= t && t < kn[i + 1] ? 1.0f : 0.0f;
  if (k == 1) {
    if (kn[i] <= t && t < kn[i + 1])
      return fraction(t - kn[i], kn[i + 1], kn[i]);
    if (kn[i + 1] <= t && t < kn[i + 2])
      return fraction(kn[i + 2] - t, kn[i + 2], kn[i + 1]);
    return 0;
  }
  return fraction(t - kn[i], kn[i + k], kn[i]) * basis(k - 1, i, kn, t) +
         fraction(kn[i + k + 1] - t, kn[i + k + 1], kn[i + 1]) *
             basis(k - 1, i + 1, kn, t);
}

double BSplineBasis(int32_t degree, int32_t i, const float *knots, double t) {
  return basis(degree, i, knots, (float)t);
}

void NURBSCurveEvaluate(const NURBSCurve *curve, double t, Vector *out) {
  int32_t n = curve->count;
  const float *kn = curve->knots;
  float ft = (float)t;
  double sum[4] = {0, 0, 0, 0};
  if (!curve->closed && ft == kn[n]) {
    /* The spans are half-open, so no basis function covers the clamped end;
    ** the curve ends at its last control point. */
    for (int c = 0; c < 4; c++) sum[c] = curve->points[n - 1][c];
  } else {
    for (int32_t i = 0; i < n; i++) {
      double b = basis(3, i, kn, ft);
      if (b == 0) continue;
      for (int c = 0; c < 4; c++) sum[c] += b * curve->points[i][c];
    }
  }
  if (sum[3] == 0) {
    *out = gvMake(0, 0, 0);
    return;
  }
  *out = gvMake(sum[0] / sum[3], sum[1] / sum[3], sum[2] / sum[3]);
}

/* ---- Segment conversion ------------------------------------------------------ */

/* The basis function of degree p starting at knot j restricted to span m, as
** power coefficients in x = t - origin. */
static void basisPolynomial(int32_t p, int32_t j, int32_t m, const float *kn,
                            double origin, double out[4]) {
  for (int e = 0; e < 4; e++) out[e] = 0;
  if (p == 0) {
    out[0] = j == m ? 1 : 0;
    return;
  }
  double left[4], right[4];
  basisPolynomial(p - 1, j, m, kn, origin, left);
  basisPolynomial(p - 1, j + 1, m, kn, origin, right);
  double a = kn[j], b = kn[j + p], c = kn[j + 1], d = kn[j + p + 1];
  /* (t - a) / (b - a) = (x + origin - a) / (b - a) */
  if (!zeroSpan(b, a)) {
    double s = 1 / (b - a), c0 = (origin - a) * s;
    for (int e = 3; e >= 0; e--)
      out[e] += c0 * left[e] + (e > 0 ? s * left[e - 1] : 0);
  }
  /* (d - t) / (d - c) = (d - origin - x) / (d - c) */
  if (!zeroSpan(d, c)) {
    double s = 1 / (d - c), c0 = (d - origin) * s;
    for (int e = 3; e >= 0; e--)
      out[e] += c0 * right[e] - (e > 0 ? s * right[e - 1] : 0);
  }
}

/* The power coefficients of one component of segment i in x = t - origin
** (origin 0: the curve parameter). */
static void NURBSCurveSegPolynomial(const NURBSCurve *curve, int32_t i,
                                    int component, double origin,
                                    double coef[4]) {
  for (int e = 0; e < 4; e++) coef[e] = 0;
  for (int32_t j = i; j < i + 4; j++) {
    double b[4];
    basisPolynomial(3, j, i + 3, curve->knots, origin, b);
    double v = curve->points[j][component];
    for (int e = 0; e < 4; e++) coef[e] += v * b[e];
  }
}

int32_t NURBSCurveSegToCubic(const NURBSCurve *curve, int32_t index,
                             Cubic *cubic) {
  if (index < 0 || index >= NURBSCurveNumSegments(curve)) return 0;
  cubic->flags = CUBIC_RATIONAL;
  double a = curve->knots[index + 3], b = curve->knots[index + 4];
  /* Expanding about the span's start and scaling by its width gives the
  ** local parameter s of t = a + (b - a) s without the cancellation of
  ** shifting the curve-parameter coefficients. */
  int local = !zeroSpan(b, a);
  double h = local ? b - a : 1, origin = local ? a : 0;
  CubicCoef *rows[4] = {&cubic->c0, &cubic->c1, &cubic->c2, &cubic->c3};
  for (int c = 0; c < 4; c++) {
    double coef[4];
    NURBSCurveSegPolynomial(curve, index, c, origin, coef);
    double scale = 1;
    for (int e = 0; e < 4; e++, scale *= h) {
      double v = coef[e] * scale;
      double *dst = c == 0 ? &rows[e]->x : c == 1 ? &rows[e]->y
                                  : c == 2 ? &rows[e]->z : &rows[e]->w;
      *dst = v;
    }
  }
  return 1;
}
