/*
** Vectors, angles, distances and intersections of the math unit.
**
** Stateless functions on single points, vectors, lines, rays and triangles.
** Triangles are three points A, B, C; barycentric results (u, v) mean the
** point A + u (B - A) + v (C - A).  A "unit" argument must have length 1; it
** is not normalised by the callee.  Output pointers documented as optional
** may be null.  Nothing allocates and nothing raises.
*/
#ifndef BREVIK_VECTOR_H
#define BREVIK_VECTOR_H

#include <math.h>

#include <brevik/umath.h>

BREVIK_BEGIN_DECLS

/* ---- Vectors ------------------------------------------------------------- */

/* v = v/|v| and 1; 0 with v unchanged when |v|^2 is not > 0.
** VNormalizeFInline: the same, inline for hot paths (the squared length in
** single precision, the root and the quotients in double, the components
** stored as floats), so the same bits. */
BREVIK_API int VNormalizeF(FVector *v);
/* For v of squared length q > 0: v scaled to unit length, its length sqrt(q)
** in double (the inline forms' shared step). */
static inline double VUnitOfSquareF(FVector *v, float q) {
  const double l = sqrt((double)q);
  v->x = (float)(v->x / l);
  v->y = (float)(v->y / l);
  v->z = (float)(v->z / l);
  return l;
}
static inline int VNormalizeFInline(FVector *v) {
  const float q = v->x * v->x + v->y * v->y + v->z * v->z;
  if (!(q > 0.0f))
    return 0;
  VUnitOfSquareF(v, q);
  return 1;
}
/* dst = src/|src| and 1; 0 with dst untouched when |src|^2 is not > 0. */
BREVIK_API int VNormalized(Vector *dst, const Vector *src);
BREVIK_API int VNormalizedF(FVector *dst, const FVector *src);
/* Normalises v and returns its former length; 0 and v unchanged for zero.
** VMagDirFInline: VMagDirF inline for hot paths (the squared length in
** single precision, the root and the quotients in double), so the same bits. */
BREVIK_API double VMagDir(Vector *v);
BREVIK_API float VMagDirF(FVector *v);
static inline float VMagDirFInline(FVector *v) {
  const float q = v->x * v->x + v->y * v->y + v->z * v->z;
  return q > 0.0f ? (float)VUnitOfSquareF(v, q) : 0.0f;
}
/* v = v (length/|v|); returns the former length; length 0 returns 0, v kept. */
BREVIK_API double VSetLength(Vector *v, double length);
/* v = v - (v.n) n for a unit n. */
BREVIK_API void VOrthogonalize(Vector *v, const Vector *n);
BREVIK_API void VOrthogonalizeF(FVector *v, const FVector *n);
/* Scales v so that v.n = |n|^2; 1 when v was changed or zeroed, else 0. */
BREVIK_API int VScalePerp(Vector *v, const Vector *n);
BREVIK_API int VScalePerpF(FVector *v, const FVector *n);
/* Unit right-handed normal of triangle a, b, c and 1; the raw cross product
** and 0 when it is zero. */
BREVIK_API int VCrossNormal(Vector *out, const Vector *a, const Vector *b,
                            const Vector *c);
BREVIK_API int VCrossNormalF(FVector *out, const FVector *a, const FVector *b,
                             const FVector *c);
/* Angle between a and b in radians; without normalise the inputs must be
** unit vectors. */
BREVIK_API double VAngle(const Vector *a, const Vector *b, int normalise);
BREVIK_API float VAngleF(const FVector *a, const FVector *b, int normalise);
/* Angle between a and b; 0 when either length is below its tolerance. */
BREVIK_API double AngleVectors(const Vector *a, const Vector *b);
/* Makes u and v an orthonormal pair perpendicular to n (n unchanged). */
BREVIK_API void NUVBasis(const Vector *n, Vector *u, Vector *v);
BREVIK_API void NUVBasisF(const FVector *n, FVector *u, FVector *v);
/* out = v - 2 (v.n) n for a unit n. */
BREVIK_API void VReflected(Vector *out, const Vector *v, const Vector *n);
BREVIK_API void VReflectedF(FVector *out, const FVector *v, const FVector *n);

/* ---- Angles -------------------------------------------------------------- */

/* Angle of (x, y) in (-pi, pi]; -pi/2 for (0, 0). */
BREVIK_API double XYAngle(double x, double y);
/* Heading about Y (from +Z) and pitch (positive below the horizontal). */
BREVIK_API void VectorToPolar(const Vector *v, double *heading, double *pitch);
BREVIK_API void VectorToPolarF(const FVector *v, float *heading, float *pitch);
/* Spherical angles of a unit vector; AnglesToVector is the inverse. */
BREVIK_API void VectorToAngles(const Vector *v, double angles[2]);
BREVIK_API void VectorToAnglesF(const FVector *v, double angles[2]);
BREVIK_API void AnglesToVector(const double angles[2], Vector *out);

/* ---- Triangles and lines ------------------------------------------------- */

BREVIK_API double AreaTriangle(const Vector *A, const Vector *B,
                               const Vector *C);
BREVIK_API double AreaTriangleF(const FVector *A, const FVector *B,
                                const FVector *C);
/* Signed area, positive counter-clockwise. */
BREVIK_API double AreaTriangle2D(double x0, double y0, double x1, double y1,
                                 double x2, double y2);
/* 1 with out = unit normal of (B - A) x (C - A); 0 with out = (0, 0, 0). */
BREVIK_API int NormalTriangle(Vector *out, const Vector *A, const Vector *B,
                              const Vector *C);
/* 1 when |(B - A) x (C - A)| < eps. */
BREVIK_API int CoLinearTriangle(const Vector *A, const Vector *B,
                                const Vector *C, double eps);
/* Ray-triangle test (Moller-Trumbore).  1 on a hit with *t the distance in
** units of |dir| (of either sign) and (*u, *v) the barycentric coordinates.
** With cull non-zero only the front side (A, B, C counter-clockwise seen
** from the origin) is hit.  *u and *v are written as they are computed, also
** on a miss (then, when culling, not yet divided by the determinant); *t
** only on a hit.  None of t, u, v may be null. */
BREVIK_API int IntersectTriangle(const Vector *origin, const Vector *dir,
                                 const Vector *A, const Vector *B,
                                 const Vector *C, int cull, double *t,
                                 double *u, double *v);
/* 1 with out = the point of line 1 closest to line 2; 0 for parallel lines. */
BREVIK_API int IntersectLines(const Vector *p1, const Vector *d1,
                              const Vector *p2, const Vector *d2, Vector *out);
/* Intersects p1 + s d1 with p2 + t d2 in 2D; 0 for an exactly zero
** determinant, else 1. */
BREVIK_API int IntersectLines2D(double d1x, double d1y, double p1x, double p1y,
                                double d2x, double d2y, double p2x, double p2y,
                                double *s, double *t);
/* Barycentric test in the plane of the triangle; *u and *v always written;
** 1 when u > 0, v > 0 and u + v <= 1. */
BREVIK_API int PointInTriangle(const Vector *p, const Vector *A,
                               const Vector *B, const Vector *C, double *u,
                               double *v);
BREVIK_API int PointInTriangleF(const FVector *p, const FVector *A,
                                const FVector *B, const FVector *C, float *u,
                                float *v);

/* ---- Distances ----------------------------------------------------------- */

/* Distance of p from the line through linePoint along dir. */
BREVIK_API double DistancePointLine(const Vector *p, const Vector *linePoint,
                                    const Vector *dir, Vector *closest);
/* Signed distance of p from the plane; projected = foot of p. */
BREVIK_API double DistancePointPlane(const Vector *p, const Vector *planePoint,
                                     const Vector *n, Vector *projected);
BREVIK_API double DistPointToCircle(const Vector *p, const Vector *centre,
                                    double radius, Vector *closest);
/* Distance of p from the arc around centre from arcStart towards arcEnd. */
BREVIK_API double DistPointToArc(const Vector *p, const Vector *centre,
                                 const Vector *arcStart, const Vector *arcEnd,
                                 Vector *closest);
/* Separation of the lines of two rays along their common normal, with t the
** parameter on the second ray where it crosses the plane of the first ray
** and that normal.  -1 for parallel or zero directions and 0 for an
** undefined t (nothing written); else t and dist (each may be null) are
** written and the result is 1 for t >= 0, 0 for t < 0. */
BREVIK_API int DistanceRayRay(const Vector *p1, const Vector *d1,
                              const Vector *p2, const Vector *d2, double *t,
                              double *dist);
/* Separation of the ray's line and the segment's line along their common
** normal, with t the segment parameter of the crossing clamped to [0, 1];
** -1 parallel, 0 undefined, 1 computed.  t and dist may be null. */
BREVIK_API int DistanceRayLineSegment(const Vector *p, const Vector *dir,
                                      const Vector *s0, const Vector *s1,
                                      double *t, double *dist);
/* Squared distance between segments a0-a1 and b0-b1; s and t the clamped
** parameters of the closest points (0 at a0 and b0). */
BREVIK_API double DistanceLineSegments(const Vector *a0, const Vector *a1,
                                       const Vector *b0, const Vector *b1,
                                       double *s, double *t);
/* Squared distance of p from triangle A, B, C; closest = A + s (B - A) +
** t (C - A).  A triangle that spans no plane (collinear corners, a repeated
** corner) is measured by its nearest edge; a NaN coordinate of p gives NaN. */
BREVIK_API double DistancePointTriangle(const Vector *p, const Vector *A,
                                        const Vector *B, const Vector *C,
                                        Vector *closest, double *s, double *t);
/* On a hit of the non-culling ray test: 1 with dist 0, point the hit and
** (o1, o2, o3) = (t, u, v).  Otherwise the edge nearest by
** DistanceRayLineSegment: point on it, dist its separation, and with s its
** clamped parameter (o1, o2, o3) = (s, 1 - s, 0) for AB, (0, s, 1 - s) for
** BC, (1 - s, 0, s) for CA; 0 when no edge gives a distance.  Every output
** may be null. */
BREVIK_API int DistanceRayTriangle(const Vector *origin, const Vector *dir,
                                   const Vector *A, const Vector *B,
                                   const Vector *C, double *o1, double *o2,
                                   double *o3, double *dist, Vector *point);
/* Surface derivatives along u and v of a textured triangle; 0 for a
** degenerate UV triangle (outputs untouched). */
BREVIK_API int UVGradient(const FVector *A, const FVector *B, const FVector *C,
                          const float uvA[2], const float uvB[2],
                          const float uvC[2], FVector *dPdu, FVector *dPdv);
/* Signed curvature (inverse radius) of the algebraic sphere fitted to the
** weighted points with normals, evaluated at the first point. */
BREVIK_API float LocalCurvature(const FVector points[], const FVector normals[],
                                const float weights[], int count,
                                float *distance, FVector *gradient);

BREVIK_END_DECLS

#endif
