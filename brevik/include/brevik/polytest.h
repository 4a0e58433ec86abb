/*
** Planar polygon tests and small geometry utilities.
**
** The polygon functions take count points of two doubles (x, y), or two
** floats in the F forms, stored one after the other.  A polygon is closed
** implicitly: edge k runs from point k to point (k + 1) mod count.
** tol(x) is the library's relative tolerance max(|x| / 3360000, 1e-10).
** Every function is pure apart from its outputs and never fails.
*/
#ifndef BREVIK_POLYTEST_H
#define BREVIK_POLYTEST_H

#include <brevik/umath.h>

BREVIK_BEGIN_DECLS

/* ---- Planar polygons ------------------------------------------------------ */

/* Signed area, positive for counter-clockwise polygons (x right, y up); 0 for
** two points or fewer.  The F form accumulates in doubles. */
BREVIK_API double GeoLoopSignedArea(int32_t count, const double *points);
BREVIK_API double GeoLoopSignedAreaF(int32_t count, const float *points);

/* 1 when two non-adjacent edges cross (edge ends excluded, parallel edges
** never cross); polygons of fewer than 4 points never do. */
BREVIK_API int32_t GeoLoopSelfIntersect(int32_t count, const double *points);
BREVIK_API int32_t GeoLoopSelfIntersectF(int32_t count, const float *points);

/*
** GeoLoopCrossIntersect: 1 when an edge of polygon a crosses an edge of
** polygon b (edges sharing an end point within tolerance are skipped), or,
** with contain non-zero, when a vertex of one lies strictly inside the other
** (even-odd rule; vertices within tolerance of the boundary do not count).
** 0 when either polygon has two points or fewer.
*/
BREVIK_API int32_t GeoLoopCrossIntersect(int32_t countA, const double *pointsA,
                                         int32_t countB, const double *pointsB,
                                         int32_t contain);
BREVIK_API int32_t GeoLoopCrossIntersectF(int32_t countA, const float *pointsA,
                                          int32_t countB, const float *pointsB,
                                          int32_t contain);

/* ---- Vectors and distances ------------------------------------------------ */

/* v = v / |v| and 1; 0 with v unchanged when |v|^2 is not positive. */
BREVIK_API int32_t VNormalize(Vector *v);
/* out = M v (column vector); out must not be v. */
BREVIK_API void MatrixMultiply(Vector *out, const Matrix *m, const Vector *v);
/* tol of the largest of |x|, |y|, |z|. */
BREVIK_API double VTolerance(const Vector *v);

/*
** DistancePointLineSegment: returns t = ((P - A).(B - A)) / |B - A|^2, not
** clamped, so the caller sees where the projection falls; *dist (may be
** null) receives the distance from P to the segment.  A segment of zero
** length is a point: t = 0 and the distance is |P - A|.
*/
BREVIK_API double DistancePointLineSegment(const Vector *p, const Vector *a,
                                           const Vector *b, double *dist);

/*
** RaytracePlane: intersects the ray origin + t dir with the plane through
** planePoint with the given normal.  1 when the plane lies ahead (t > 0),
** -1 when behind or at the origin, both writing hit (may be null); 0 when
** the ray is parallel (hit not written).
*/
BREVIK_API int32_t RaytracePlane(const Vector *planePoint, const Vector *normal,
                                 const Vector *origin, const Vector *dir,
                                 Vector *hit);

/*
** StereoParallaxOffset: the horizontal image position of point for the eye
** at +eyeSep/2 minus that for the eye at -eyeSep/2, as a fraction of the
** image width.  halfWidth is half the image width at unit distance and
** convergence runs from the camera to where the eyes' axes meet (a unit
** vector at right angles to eyeSep in the usual set-up).
*/
BREVIK_API double StereoParallaxOffset(const Vector *camera, double halfWidth,
                                       const Vector *eyeSep,
                                       const Vector *convergence,
                                       const Vector *point);

BREVIK_END_DECLS

#endif
