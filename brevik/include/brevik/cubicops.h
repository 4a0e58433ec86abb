/*
** Building, converting, transforming and evaluating cubic curve segments
** (Cubic, see cubic.h).
**
** Bezier points B0..B3 and the coefficients relate by c0 = B0,
** c1 = 3 (B1 - B0), c2 = 3 (B0 - 2 B1 + B2), c3 = B3 - 3 B2 + 3 B1 - B0.
** Homogeneous (rational) control points are four doubles (x, y, z, w), or
** four floats in the F forms, converted component by component, w included.
** Operations that build a non-rational cubic write x, y, z only and leave w
** as it was; every operation here writes the flags word whole (0 or 1).  The
** F forms take or return float points; the cubic is always in doubles.
** Nothing allocates and nothing fails.
*/
#ifndef BREVIK_CUBICOPS_H
#define BREVIK_CUBICOPS_H

#include <brevik/cubic.h>

BREVIK_BEGIN_DECLS

/* ---- Building -------------------------------------------------------------- */

/* Hermite form: c0 = P0, c1 = T0, c2 = 3 (P1 - P0) - 2 T0 - T1,
** c3 = 2 (P0 - P1) + T0 + T1; flags 0. */
BREVIK_API void CubicFit(Cubic *c, const Vector *p0, const Vector *p1,
                         const Vector *t0, const Vector *t1);
BREVIK_API void CubicFitF(Cubic *c, const FVector *p0, const FVector *p1,
                          const FVector *t0, const FVector *t1);
/* Coefficients from four Bezier points; flags 0. */
BREVIK_API void CubicBezier(Cubic *c, const Vector *b0, const Vector *b1,
                            const Vector *b2, const Vector *b3);
BREVIK_API void CubicBezierF(Cubic *c, const FVector *b0, const FVector *b1,
                             const FVector *b2, const FVector *b3);
/* The four Bezier points (x, y, z) of the cubic. */
BREVIK_API void CubicGetBezier(const Cubic *c, Vector *b0, Vector *b1,
                               Vector *b2, Vector *b3);
BREVIK_API void CubicGetBezierF(const Cubic *c, FVector *b0, FVector *b1,
                                FVector *b2, FVector *b3);
/* All four components from four homogeneous points; flags 1. */
BREVIK_API void CubicRationalBezier(Cubic *c, const double b0[4],
                                    const double b1[4], const double b2[4],
                                    const double b3[4]);
BREVIK_API void CubicRationalBezierF(Cubic *c, const float b0[4],
                                     const float b1[4], const float b2[4],
                                     const float b3[4]);
/* The four homogeneous Bezier points: returns 4 for a rational cubic; 3
** otherwise, with w of every point set to 1. */
BREVIK_API int32_t CubicGetRationalBezier(const Cubic *c, double b0[4],
                                          double b1[4], double b2[4],
                                          double b3[4]);
BREVIK_API int32_t CubicGetRationalBezierF(const Cubic *c, float b0[4],
                                           float b1[4], float b2[4],
                                           float b3[4]);

/* ---- Tangents, arcs and tension ------------------------------------------- */

/* Keeps the tangents' directions and sets the lengths that minimise the
** strain energy (integral of |P''|^2) of the Hermite cubic from p0 to p1; a
** length may come out negative and then reverses its tangent.  A zero
** tangent stays zero. */
BREVIK_API void CubicTangents1(const Vector *p0, const Vector *p1, Vector *t0,
                               Vector *t1);
/* Sets each non-zero tangent to the chord length |p1 - p0|, turned to point
** along p1 - p0. */
BREVIK_API void CubicTangents2(const Vector *p0, const Vector *p1, Vector *t0,
                               Vector *t1);
/*
** CubicArc: a non-rational cubic from start to end approximating the
** circular arc about centre (radii may differ: the tangents scale with each
** end's radius).  Returns 1; or 0 with the straight line from start to end
** when the angle is zero, a radius is zero or the points make a half circle.
*/
BREVIK_API int32_t CubicArc(Cubic *c, const Vector *start, const Vector *end,
                            const Vector *centre);
/* Scales both end tangents by k keeping the end points (flags become 0); k
** exactly 1 changes nothing. */
BREVIK_API void CubicTension(Cubic *c, double k);
/*
** CubicTransform: transforms the curve through its Bezier control points by
** m (row vectors, translation row).  A non-rational cubic stays one.  Any
** other flags value transforms the homogeneous points (w = 1 when bit 0 is
** clear): (x, y, z) M3 + w T with w kept, so the curve's points move exactly
** as points transformed by m; the flags become 1.
*/
BREVIK_API void CubicTransform(Cubic *c, const Matrix4 *m);
/* 1 when both are non-rational and x, y, z of the four coefficients are
** equal, or both rational and all sixteen values are; exact comparison, NaN
** never equal. */
BREVIK_API int32_t CubicEquals(const Cubic *a, const Cubic *b);

/* ---- Evaluation (t not clamped) -------------------------------------------- */

/* The point at t, computed in doubles and divided by w(t) when rational. */
BREVIK_API void CubicEval0F(const Cubic *c, double t, FVector *out);
/* The first derivative at t (quotient rule for a rational cubic). */
BREVIK_API void CubicEval1F(const Cubic *c, double t, FVector *out);
/* 2 c2 + 6 c3 t on x, y, z whatever the flags. */
BREVIK_API void CubicEval2(const Cubic *c, double t, Vector *out);
BREVIK_API void CubicEval2F(const Cubic *c, double t, FVector *out);

BREVIK_END_DECLS

#endif
