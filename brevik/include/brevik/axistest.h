/*
** Axis tests: projection of points onto the plane of a principal axis.
**
** An AxisTest records the depth axis (0 X, 1 Y, 2 Z), the cyclic in-plane
** pair ((1, 2) for X, (2, 0) for Y, (0, 1) for Z) and optionally a rotation
** that turns an arbitrary plane onto the principal plane (toPlane) with its
** inverse (fromPlane).  The record belongs to its caller; AxisProjectVertex
** may fill in fromPlane, so a record with a rotation is not shared between
** threads until its fromPlane is valid.
*/
#ifndef BREVIK_AXISTEST_H
#define BREVIK_AXISTEST_H

#include <brevik/umath.h>

/* flags bits */
#define AXISTEST_ROTATED 1   /* toPlane and fromPlane carry a rotation */
#define AXISTEST_INVERSE 2   /* fromPlane is valid */

typedef struct AxisTest {
  int32_t axis;        /* depth axis */
  int32_t uAxis;       /* first in-plane axis */
  int32_t vAxis;       /* second in-plane axis */
  int32_t flags;       /* AXISTEST_* bits */
  Matrix toPlane;      /* world -> plane frame (column vectors) */
  Matrix fromPlane;    /* plane frame -> world */
} AxisTest;

BREVIK_BEGIN_DECLS

/* Dominant axis: 0 when |x| is strictly largest, 1 when |y| >= |x| and
** |y| > |z|, else 2. */
BREVIK_API int AxisMaxExtent(const Vector *v);
BREVIK_API int AxisMaxExtentF(const FVector *v);
/* Smallest axis by the mirrored rule. */
BREVIK_API int AxisMinExtent(const Vector *v);
BREVIK_API int AxisMinExtentF(const FVector *v);
/* The cyclic in-plane pair of an axis. */
BREVIK_API void AxisGetNormals(int axis, int *u, int *v);
/* The view-plane pair (horizontal, vertical) of a view axis. */
BREVIK_API void AxisGetViewPlane(int axis, int *h, int *v);
/* Unit vector of axis 0..2; out untouched for other codes. */
BREVIK_API void AxisGetVector(int axis, Vector *out);

/* Plane of the axis, no rotation. */
BREVIK_API void AxisTestSet(AxisTest *at, int axis);
/* Plane of the smallest axis of extent (the plane of a flat box). */
BREVIK_API void AxisTestSetFromExtent(AxisTest *at, const Vector *extent);
/* Dominant axis of normal plus the rotation turning normal onto it. */
BREVIK_API void AxisTestSetFromVector(AxisTest *at, const double normal[3]);
/* Plane frame given by three vectors; depth axis = dominant axis of z. */
BREVIK_API void AxisTestSetFromXYZ(AxisTest *at, const Vector *x,
                                   const Vector *y, const Vector *z);

/* out = toPlane in when the record is rotated, else a copy of in. */
BREVIK_API void AxisTestMultiply(Vector *out, const AxisTest *at,
                                 const Vector *in);
BREVIK_API void AxisTestMultiplyF(FVector *out, const AxisTest *at,
                                  const FVector *in);
/* Plane coordinates of p; each output may be null. */
BREVIK_API void AxisTestToPlane(const AxisTest *at, const double p[3],
                                double *u, double *v, double *depth);
BREVIK_API void AxisTestToPlaneF(const AxisTest *at, const float p[3],
                                 float *u, float *v, float *depth);
/* World point of plane coordinates. */
BREVIK_API void AxisTestFromPlane(const AxisTest *at, Vector *out, double u,
                                  double v, double depth);
BREVIK_API void AxisTestFromPlaneF(const AxisTest *at, FVector *out, float u,
                                   float v, float depth);
/* Intersects p1 + s d1 and p2 + t d2 in plane coordinates; 0 for parallel
** lines, else 1.  s and t must not be null. */
BREVIK_API int AxisTestLineIntersect(const AxisTest *at, const double p1[3],
                                     const double d1[3], const double p2[3],
                                     const double d2[3], double *s, double *t);
/* Moves src along the depth axis onto the plane through planePoint with the
** given normal; 0 (dst untouched) when that plane is parallel to the depth
** axis.  May fill in the record's fromPlane. */
BREVIK_API int AxisProjectVertex(AxisTest *at, const double normal[3],
                                 const double planePoint[3],
                                 const double src[3], double dst[3]);
BREVIK_API int AxisProjectVertexF(AxisTest *at, const float normal[3],
                                  const float planePoint[3], const float src[3],
                                  float dst[3]);
/* Twice the signed area of the triangle in plane coordinates. */
BREVIK_API double AxisTriangleDeterm(const AxisTest *at, const double a[3],
                                     const double b[3], const double c[3]);
/* 1 when AxisTriangleDeterm >= 0 (counter-clockwise or degenerate). */
BREVIK_API int AxisTriangleOrient(const AxisTest *at, const double a[3],
                                  const double b[3], const double c[3]);

/* Axis that v points along (|v[i]|/|v| > 0.999), or -1. */
BREVIK_API int AxisGetMajor(const double v[3]);
/* v = value (or 1 when value is not > 0) along axis (-1 taken as 2). */
BREVIK_API void AxisSetMajor(double v[3], int axis, double value);
/* Two vectors completing the direction of a to a frame: 2 when built from
** hint, 1 without, 0 for a zero a. */
BREVIK_API int AxisComputeCross(const Vector *a, const Vector *hint,
                                Vector *second, Vector *third,
                                double unitA[3]);
/* Mirror of p across the plane n.q = offset; returns the side of p. */
BREVIK_API int AxisSymmetryPos(const Vector *normal, double offset,
                               const Vector *p, Vector *out);
BREVIK_API int AxisSymmetryPosF(const FVector *normal, double offset,
                                const FVector *p, FVector *out);
/* Foot of p on that plane; returns the side of p. */
BREVIK_API int AxisSymmetryCenter(const Vector *normal, double offset,
                                  const Vector *p, Vector *out);
BREVIK_API int AxisSymmetryCenterF(const FVector *normal, double offset,
                                   const FVector *p, FVector *out);

BREVIK_END_DECLS

#endif
