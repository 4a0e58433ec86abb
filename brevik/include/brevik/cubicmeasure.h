/*
** Measuring and cutting cubic curve segments (Cubic, brevik/cubic.h) and
** four Bezier control points: arc length, the nearest point, splitting and
** trimming by de Casteljau subdivision.  Nothing allocates or fails.
*/
#ifndef BREVIK_CUBICMEASURE_H
#define BREVIK_CUBICMEASURE_H

#include <brevik/cubic.h>

/* The squared speed |P'(t)|^2 = k0 + k1 t + k2 t^2 + k3 t^3 + k4 t^4 of a
** cubic's x, y, z; k2 = k2c2 + k2c13. */
typedef struct CubicLengthFactors {
  double k0;    /* |c1|^2 */
  double k1;    /* 4 c1.c2 */
  double k2c2;  /* 4 |c2|^2 */
  double k3;    /* 12 c2.c3 */
  double k2c13; /* 6 c1.c3 */
  double k4;    /* 9 |c3|^2 */
  double k2;    /* 4 |c2|^2 + 6 c1.c3 */
} CubicLengthFactors;

BREVIK_BEGIN_DECLS

/* CubicLengthSetup: the factors of a cubic (x, y, z; w is not read), for
** repeated length queries on one curve. */
BREVIK_API void CubicLengthSetup(const Cubic *cubic, CubicLengthFactors *factors);

/*
** CubicArcLengthFactored: the arc length between parameters a and b (held
** to 0..1; 0 when then a >= b; NaN counts as the bound), by the rectangle
** rule with steps of 0.05 from a, the last step shorter and each step
** weighted by the speed at its start.  CubicArcLength computes the same from
** the cubic; a rational cubic is measured by its numerator polynomial.
*/
BREVIK_API double CubicArcLengthFactored(const CubicLengthFactors *factors, double a, double b);
BREVIK_API double CubicArcLength(const Cubic *cubic, double a, double b);

/*
** CubicDistanceToPoint: the parameter in 0..1 of the point of the cubic
** nearest to point, and its distance through distance when that is not
** null.  The curve is sampled at 17 parameters and every sampled minimum
** is narrowed down (a golden-section search, polished by Newton's method on
** (P(t) - X) . P'(t) = 0); the nearest of them wins, so closed curves and
** rational cubics are searched along their whole length.
*/
BREVIK_API double CubicDistanceToPoint(const Cubic *cubic, const Vector *point, double *distance);

/*
** CubicSplit: the parts of the cubic over [0, t] and [t, 1], each as a
** cubic over [0, 1].  A rational cubic is split in its homogeneous points
** and both parts stay rational; otherwise x, y, z are written and the flags
** are 0.
*/
BREVIK_API void CubicSplit(const Cubic *cubic, double t, Cubic *first, Cubic *second);

/* CubicBezierSplit: out 0..3 are the part of the four points before t, 3..6
** the part after it (out 3 the point at t). */
BREVIK_API void CubicBezierSplit(const Vector points[4], double t, Vector out[7]);
BREVIK_API void CubicBezierSplitF(const FVector points[4], double t, FVector out[7]);

/* CubicBezierTrim: the four Bezier points of the part between parameters a
** and b (b measured on the whole curve); a = 1 gives four copies of the
** end point. */
BREVIK_API void CubicBezierTrim(const Vector points[4], double a, double b, Vector out[4]);
BREVIK_API void CubicBezierTrimF(const FVector points[4], double a, double b, FVector out[4]);

BREVIK_END_DECLS

#endif
