/*
** Cubic non-uniform rational B-spline curves with uniform knot spacing, open
** (clamped at both ends) or closed (periodic), and their conversion segment
** by segment into rational cubics.
**
** A curve of n control points has n + 4 knots and n - 3 segments; segment i
** spans [knots[i + 3], knots[i + 4]] and uses control points i to i + 3.
** The parameter runs over [knots[3], knots[n]] = [0, 1] for both kinds.
** Control points are homogeneous: (x w, y w, z w, w).  Callers may create a
** curve without points and fill the first count records of points
** themselves, so the record's layout is fixed.
*/
#ifndef BREVIK_NURBS_H
#define BREVIK_NURBS_H

#include <brevik/cubic.h>

typedef struct NURBSCurve {
  double (*points)[4];  /* capacity homogeneous control points */
  int32_t count;        /* control points in use, n */
  float *knots;         /* capacity + 4 knots; the first n + 4 are used */
  int32_t closed;       /* 0 open, 1 closed */
  int32_t capacity;     /* point records allocated: point count + 3 */
} NURBSCurve;

BREVIK_BEGIN_DECLS

/*
** NURBSCurveCreate: a new curve over count points (null: all control records
** zero) with optional float weights (null: every weight 1).  A closed curve
** repeats its first three points at the end (n = count + 3).  Returns null
** when count is below 4 for an open curve or below 3 for a closed one
** (nothing allocated).  Runs in a checkpoint frame: running out of memory
** releases what was allocated and raises 0x80000002 into the caller's frame
** (null when there is none).  Release the curve with NURBSCurveDestroy.
*/
BREVIK_API NURBSCurve *NURBSCurveCreate(const Vector *points,
                                        const float *weights, int32_t count,
                                        int32_t closed);
/* Releases the knots, the points and the record; null does nothing. */
BREVIK_API void NURBSCurveDestroy(NURBSCurve *curve);
/* n - 3 when n exceeds 3, else 0; 0 for null. */
BREVIK_API int32_t NURBSCurveNumSegments(const NURBSCurve *curve);
/*
** NURBSCurveEvaluate: the curve point at t: the basis-weighted sum of the
** control points divided by the basis-weighted sum of the weights.  On an
** open curve t = 1 gives the end point (the last knot belongs to the last
** span).  Where the weighted sum is 0 (outside the knot vector, or all
** weights 0) out is (0, 0, 0).
*/
BREVIK_API void NURBSCurveEvaluate(const NURBSCurve *curve, double t,
                                   Vector *out);
/*
** BSplineBasis: the value of the basis function of the given degree starting
** at knot i, by the Cox-de Boor recursion with half-open spans
** [knots[j], knots[j + 1]); fractions whose knot difference is zero within
** the library's tolerance count as 0.  Fractions are formed in single
** precision from the float knots and t rounded to float.
*/
BREVIK_API double BSplineBasis(int32_t degree, int32_t i, const float *knots,
                               double t);
/*
** NURBSCurveSegToCubic: fills cubic with segment index as a rational cubic
** over the local parameter [0, 1] (a span narrower than the tolerance keeps
** the curve parameter) and returns 1; returns 0 with cubic untouched when
** index is not in [0, NURBSCurveNumSegments).
*/
BREVIK_API int32_t NURBSCurveSegToCubic(const NURBSCurve *curve, int32_t index,
                                        Cubic *cubic);

BREVIK_END_DECLS

#endif
