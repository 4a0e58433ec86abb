/*
** Operations on axis-aligned boxes (BBox, see bbox.h).
**
** Minimum and maximum are the primary data.  BBoxInit, BBoxInitF,
** BBoxExpand, BBoxExpandF and BBoxUnifon change only minimum and maximum; a
** caller that grows a box point by point calls BBoxSetExtent once at the end.
** BBoxSetExtent, BBoxCopy, BBoxTransform and BBoxTransform4 refresh extent and
** centre; BBoxOffset and BBoxFudge keep them consistent.
**
** The read-only point, overlap-on-axis, ray and line tests read only the
** first six doubles of the box (minimum then maximum), so any array of six
** doubles laid out that way may be passed.  BBoxLineIntersectTest is the
** exception: it reads extent and centre.
**
** Corner k of a box takes the maximum on axis i when bit i of k is set and
** the minimum when it is clear.
**
** Yes/no results are 1 or 0.  None of these functions allocates, checks its
** arguments or raises.
*/
#ifndef BREVIK_BBOXOPS_H
#define BREVIK_BBOXOPS_H

#include <brevik/bbox.h>
#include <brevik/axistest.h>

/* A ray prepared for the float slab test.  The caller fills every field;
** the slot indices index the six-float box (minimum x, y, z, maximum x, y,
** z): for x near = 0 and far = 3 when invDir[0] >= 0, else near = 3 and
** far = 0; for y 1 and 4; for z 2 and 5. */
typedef struct BBoxFastRay {
  float origin[3];
  float invDir[3];      /* 1/dx, 1/dy, 1/dz */
  float dir[3];         /* not read by the test */
  float farLimit;       /* largest accepted distance */
  float nearLimit;      /* smallest accepted distance */
  uint8_t slot[6];      /* near x, far x, near y, far y, near z, far z */
} BBoxFastRay;

BREVIK_BEGIN_DECLS

/* ---- Building and deriving ---------------------------------------------- */

/* minimum = maximum = p. */
BREVIK_API void BBoxInit(BBox *box, const Vector *p);
BREVIK_API void BBoxInitF(BBox *box, const FVector *p);
/* Grows minimum and maximum to include p. */
BREVIK_API void BBoxExpand(BBox *box, const Vector *p);
BREVIK_API void BBoxExpandF(BBox *box, const FVector *p);
/* Grows minimum and maximum to include other's minimum and maximum. */
BREVIK_API void BBoxUnifon(BBox *box, const BBox *other);
/* extent and centre from minimum and maximum. */
BREVIK_API void BBoxSetExtent(BBox *box);
/* minimum and maximum from centre and extent. */
BREVIK_API void BBoxSetMinMax(BBox *box);
/* dst minimum and maximum = src's; dst extent and centre recomputed (src's
** are not read). */
BREVIK_API void BBoxCopy(BBox *dst, const BBox *src);
/* Moves minimum, maximum and centre by v. */
BREVIK_API void BBoxOffset(BBox *box, const Vector *v);
/* The bounds of M c over the eight corners c (no translation); extent and
** centre refreshed. */
BREVIK_API void BBoxTransform(BBox *box, const Matrix *m);
/* The bounds of the eight corners transformed as row-vector points with the
** translation row; extent and centre refreshed. */
BREVIK_API void BBoxTransform4(BBox *box, const Matrix4 *m);

/* ---- Tolerance and measures --------------------------------------------- */

/* max(largest |value| of minimum and maximum / 3360000, 1e-10). */
BREVIK_API double BBoxTolerance(const BBox *box);
/* Pads the box by its tolerance t on every axis (extent += 2t, centre
** kept); returns t. */
BREVIK_API double BBoxFudge(BBox *box);
/* The largest of the three stored extents. */
BREVIK_API double BBoxMaxExtent(const BBox *box);
/* The largest distance between corner k of a and corner k of b. */
BREVIK_API double BBoxMaxOffset(const BBox *a, const BBox *b);

/* ---- Overlap and point tests (ends included) ----------------------------- */

BREVIK_API int BBoxOverlap(const BBox *a, const BBox *b);
BREVIK_API int BBoxTestPoint(const BBox *box, const Vector *p);
BREVIK_API int BBoxTestPointF(const BBox *box, const FVector *p);
/* The same on the two in-plane axes of the axis test only. */
BREVIK_API int BBoxTestPointOnAxis(const BBox *box, const Vector *p,
                                   const AxisTest *at);
BREVIK_API int BBoxTestPointOnAxisF(const BBox *box, const FVector *p,
                                    const AxisTest *at);
BREVIK_API int BBoxTestOverlapOnAxis(const BBox *a, const BBox *b,
                                     const AxisTest *at);
/* 1 when the segment a-b touches the box's rectangle on the two in-plane
** axes (exact arithmetic, no tolerance). */
BREVIK_API int BBoxTestLineOnAxis(const BBox *box, const Vector *a,
                                  const Vector *b, const AxisTest *at);
BREVIK_API int BBoxTestLineOnAxisF(const BBox *box, const FVector *a,
                                   const FVector *b, const AxisTest *at);

/* ---- Distances ------------------------------------------------------------ */

/* Squared distance from p to the nearest point of the box; 0 inside. */
BREVIK_API double BBoxDistanceToPoint(const BBox *box, const Vector *p);
/* Squared distance from p to the farthest corner. */
BREVIK_API double BBoxDistanceFromPoint(const BBox *box, const Vector *p);

/* ---- Rays and lines ------------------------------------------------------- */

/*
** BBoxRayIntersect: 1 when the ray origin + t dir (t > 0) crosses a face of
** the box, with the nearest such crossing in hit (may be null); 0 otherwise,
** and hit is then not meaningful.  A ray starting inside yields its exit
** point.  Direction components of 0 skip their two faces.
*/
BREVIK_API int BBoxRayIntersect(const BBox *box, const Vector *origin,
                                const Vector *dir, Vector *hit);
/*
** BBoxRayIntersections: the number of face crossings at t > 0, the faces
** visited x, y, z and maximum before minimum on each axis.  The first
** crossing goes to first, every later one to second (each may be null); a
** crossing through an edge or corner counts once per face touched.
*/
BREVIK_API int BBoxRayIntersections(const BBox *box, const Vector *origin,
                                    const Vector *dir, Vector *first,
                                    Vector *second);
/* 1 when the part of the ray between the distances nearT and farT (in units
** of |dir|) touches the box. */
BREVIK_API int BBoxRayIntersectTest(const BBox *box, const Vector *origin,
                                    const Vector *dir, double nearT,
                                    double farT);
/*
** BBoxRayIntersectTestFast: slab test of the prepared ray against a box of
** six floats; 1 when the slabs' common interval (entry, exit) satisfies
** entry < farLimit and nearLimit < exit.  Single precision, no division and
** no branch on the direction's sign.  A ray lying in a slab's boundary plane
** (0 times an infinite inverse direction) counts as inside that slab.
*/
BREVIK_API int BBoxRayIntersectTestFast(const float box[6],
                                        const BBoxFastRay *ray);
/* As BBoxRayIntersect for the infinite line (any t): the first crossing in
** face order goes to hit. */
BREVIK_API int BBoxLineIntersect(const BBox *box, const Vector *point,
                                 const Vector *dir, Vector *hit);
/* Quick separating-axis cull of the infinite line against the box scaled by
** 2 about its centre: every line meeting the box passes, lines passing close
** by may pass too.  Reads extent and centre, which must be current. */
BREVIK_API int BBoxLineIntersectTest(const BBox *box, const Vector *point,
                                     const Vector *dir);

BREVIK_END_DECLS

#endif
