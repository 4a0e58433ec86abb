/*
** Helpers of the Bezier sources of the math unit.  Not exported.
*/
#ifndef BREVIK_UMATH_BEZIER_INT_H
#define BREVIK_UMATH_BEZIER_INT_H

#include <math.h>
#include <stdint.h>

/* Splits the Bernstein values y at s (de Casteljau): left and right get the
** values of the parts over [0, s] and [s, 1]; either may be null. */
static inline void BezierSplit(const double y[4], double s, double left[4], double right[4]) {
  double r = 1.0 - s;
  double a = r * y[0] + s * y[1], b = r * y[1] + s * y[2], c = r * y[2] + s * y[3];
  double ab = r * a + s * b, bc = r * b + s * c;
  double m = r * ab + s * bc;
  if (left) {
    left[0] = y[0];
    left[1] = a;
    left[2] = ab;
    left[3] = m;
  }
  if (right) {
    right[0] = m;
    right[1] = bc;
    right[2] = c;
    right[3] = y[3];
  }
}

/* Restricts y in place to the part over [d, c] of [0, 1] (d <= c): keeps
** [d, 1] when d is not 0, then the first (c - d) / (1 - d) of that when c
** is not 1. */
static inline void BezierRestrict(double y[4], double d, double c) {
  if (d != 0.0)
    BezierSplit(y, d, nullptr, y);
  if (c != 1.0 && d < 1.0)
    BezierSplit(y, (c - d) / (1.0 - d), y, nullptr);
}

/* The roots in [0, 1] of the cubic with Bernstein values y, ascending, at
** most capacity of them: one clip of the whole, then the split search on
** what it narrowed to.  y is not written. */
int32_t BezierSolve(const double y[4], double *roots, int32_t capacity);

/* The library's tolerance of a magnitude. */
static inline double BezierTol(double x) {
  double t = fabs(x) / 3360000.0;
  return t > 1e-10 ? t : 1e-10;
}

#endif
