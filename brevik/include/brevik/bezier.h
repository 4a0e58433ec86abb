/*
** Cubic Bezier curves given by four control points (unit umath): points and
** derivatives, the Bezier-clipping root finder of a cubic in Bernstein form,
** crossings with a line segment and with another curve, and offset curves.
**
** A control polygon is four points P0..P3, one after the other; the curve is
** B(t) = (1-t)^3 P0 + 3t(1-t)^2 P1 + 3t^2(1-t) P2 + t^3 P3 on t in [0, 1].
** The intersections work on the curves' in-plane coordinates (u, v): the
** components at the axis test's first and second plane axes (a null axis
** test is the x-y plane).  Every function here is reentrant: it works on
** stack copies and on the caller's arrays and shares no state.
*/
#ifndef BREVIK_BEZIER_H
#define BREVIK_BEZIER_H

#include <stdint.h>

#include <brevik/axistest.h>
#include <brevik/umath.h>

/* Most crossings the intersections write into each result array. */
#define BEZIER_MAX_CROSSINGS 4

BREVIK_BEGIN_DECLS

/* ---- Evaluation ----------------------------------------------------------
** No parameter range is enforced.  The F forms read float control points
** and store float results; the parameter is a double. */

/* out = B(t). */
BREVIK_API void CubicBezierEval0(const Vector cp[4], double t, Vector *out);
BREVIK_API void CubicBezierEval0F(const FVector cp[4], double t, FVector *out);
/* out = B'(t). */
BREVIK_API void CubicBezierEval1(const Vector cp[4], double t, Vector *out);
BREVIK_API void CubicBezierEval1F(const FVector cp[4], double t, FVector *out);

/* ---- Root finder -----------------------------------------------------------
** y0..y3 are the Bernstein control values of a cubic y(t) at the local
** positions 0, step, 2 step and 3 step (callers pass step = 1/3) of the
** parameter interval [interval[0], interval[1]]. */

/*
** BezierClipRoot: clips the control polygon against zero, at most 128
** rounds, narrowing interval in place.  1: *root (not null) is a root, the
** midpoint of an interval narrower than 1e-10 (a root at an end of the
** interval, the control value there within 1e-10 of 0 and no sign change
** inside, is that end; values all within 1e-10 of 0 over an interval
** narrower than 1e-9 give its midpoint); 0: no root (also a polynomial
** zero throughout a wider interval, whose roots are not isolated, and
** after the 128th round); -1: the caller
** must split the narrowed interval.  y is not written.
*/
BREVIK_API int32_t BezierClipRoot(const double y[4], double interval[2], double step,
                                  double *root);

/*
** BezierClipRoots: splits y and its interval at the middle and solves both
** halves, left first, with BezierClipRoot, recursing into the part of a
** half that asks for a split (at most 60 levels).  Roots are stored in
** increasing order into roots[count], roots[count + 1], ... up to capacity
** entries in all; a root equal to the one stored before it within the
** library's tolerance (the same root found by both halves of a split) is
** not stored again.  Returns the new count.  root is the scratch of the
** single-root step (may be null); interval is not written.
*/
BREVIK_API int32_t BezierClipRoots(const double y[4], const double interval[2], int32_t count,
                                   double *roots, int32_t capacity, double step, double *root);

/* ---- Intersections ---------------------------------------------------------- */

/*
** CubicBezierIntersectLine: the parameters, ascending, at which the curve
** crosses the segment a-b, written to params (room for
** BEZIER_MAX_CROSSINGS); returns their number.  a and b are taken into the
** plane frame (the axis test's rotation, when it has one); the curve is read
** as lying in that frame already.  A crossing counts when the curve point
** lies within the segment's extent in both plane coordinates (a coordinate
** equal to a bound within tolerance is inside).  0 for a segment of zero
** length in the plane.
*/
BREVIK_API int32_t CubicBezierIntersectLine(const Vector cp[4], const Vector *a, const Vector *b,
                                            const AxisTest *at, double *params);

/*
** CubicBezierIntersectBezier: the crossings of two curves in the plane by
** Bezier clipping against each other's fat lines, subdividing where a clip
** stalls, at most 10 levels deep.  Crossing k is (paramsA[k], paramsB[k]),
** the starts of parameter intervals narrower than 1e-6 on each curve; the
** pairs are sorted by the first curve's parameter, and a pair found again
** by two neighbouring sub-pairs is kept once.  Each array has room for
** BEZIER_MAX_CROSSINGS; further crossings are dropped.  A curve whose end
** points coincide takes its fat line along the control point farthest from
** them.  Curves lying on one straight line report no crossing.
*/
BREVIK_API int32_t CubicBezierIntersectBezier(const Vector cpA[4], const Vector cpB[4],
                                              const AxisTest *at, double *paramsA,
                                              double *paramsB);

/* ---- Offset curves -------------------------------------------------------------- */

/*
** CubicBezierOffset: out = a cubic Bezier approximating the curve at
** distance d beside src, in the plane whose normal N is the axis test's
** normal axis (carried through its inverse rotation when it has one; a null
** axis test is the x-y plane): a point moves by d along N x B'(t).  A
** straight curve (P0 = P1 and P2 = P3) is offset exactly and gives 0.
** Otherwise seven samples are fitted by least squares with the ends fixed
** on the offset ends and the end tangents kept, refitted with corrected
** sample parameters up to five times while the error falls; the result is
** the fit error, the largest distance between the fitted curve and an inner
** sample.  When the fit has no solution (an end tangent zero or along N)
** "-- BezOff_Gaujor pivot not found.\n" and "-- BezOff_Gaujor Matrix
** Calculation Error 1\n" are printed (DBprintf), the inner points are the
** source's control arms moved with their ends, and the result is +infinity.
** Out of memory (0x80000002) goes to the caller's frame.
*/
BREVIK_API double CubicBezierOffset(const Vector src[4], const AxisTest *at, double d,
                                    double tolerance, Vector out[4]);

BREVIK_END_DECLS

#endif
