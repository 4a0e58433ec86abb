/*
** Primitive solids and their intersection (unit umath).
**
** A PrimObj is one of five analytic shapes (plane, sphere, cone, cylinder,
** cube) described in local coordinates about its local origin and placed in
** the world by a position, a 3x3 transform (local to world) and a velocity.
** Each solid keeps its world bounding box and a bounding radius, which
** cover the whole solid (a cone or cylinder from zmin to zmax, also where
** zmin lies below -zmax); the refreshing setters (PrimObjSetPos, PrimObjSetVel, PrimObjSetRot,
** PrimObjSetXfrm, PSphereSetSize, PCubeSetSize, PConeSetSize,
** PCylinderSetSize) recompute them, the others (type, index, data, plane
** axis and plane sizes) leave them as they were.
**
** Queries: InsidePrimObj tests a point; PrimObjIntersect and
** PrimObjIntersectM (at a time of the linear motion) write the entry and exit
** records of a ray, with a middle record on request; SSubObjListIntersect
** intersects a ray with many solids or their boxes and sorts the crossings.
** Ray directions must have unit length.  Only PrimObjCreate allocates; no
** other function allocates, locks or fails, so any number of threads may
** query one solid while no setter runs on it.
**
** Shapes (local frame):
**   0 plane     the plane coordinate[axis] = plane offset (0), bounded on each
**               other axis k to |coordinate k| <= size k when size k > 0
**   1 sphere    the ellipsoid with radii size x, y, z
**   2 cone      x^2 + y^2 = z^2 tan^2(half-angle), zmin <= z <= zmax, capped
**   3 cylinder  radius size x about z, zmin <= z <= zmax, capped
**   4 cube      |coordinate k| <= size k (half extents)
*/
#ifndef BREVIK_PRIM_H
#define BREVIK_PRIM_H

#include <stdint.h>

#include "brevik/umath.h"

#define PRIM_PLANE    0
#define PRIM_SPHERE   1
#define PRIM_CONE     2
#define PRIM_CYLINDER 3
#define PRIM_CUBE     4

/* Kinds of a hit record. */
#define PRIM_HIT_ENTER  0 /* the ray enters the solid */
#define PRIM_HIT_LEAVE  1 /* the ray leaves it */
#define PRIM_HIT_INSIDE 2 /* the ray starts inside (t forced to 0) */
#define PRIM_HIT_MIDDLE 3 /* half-way between entry and exit */

typedef struct PrimObj {
  int8_t type;            /* shape code */
  int8_t rotated;         /* 1: queries go through the inverse transform */
  int8_t planeAxis;       /* 0, 1 or 2: the plane's normal axis */
  int8_t index;           /* caller's small number, copied into hits */
  float position[3];      /* world position of the local origin */
  float rotation[3];      /* heading, pitch, bank last set (radians) */
  float velocity[3];      /* world displacement per unit of time */
  float size[3];          /* shape sizes, see above */
  float planeOffset;      /* local plane coordinate along the axis */
  float zmin, zmax;       /* cone and cylinder extent along local z */
  float halfAngle;        /* cone half-angle (radians) */
  float radiusSq;         /* squared half-diagonal of the world box */
  float boxMin[3];        /* world bounding box */
  float boxMax[3];
  Matrix xfrm;            /* local to world */
  Matrix ixfrm;           /* world to local */
  Matrix nxfrm;           /* local to world normals (when rotated) */
  void *data;             /* caller's data, not owned */
} PrimObj;

typedef struct PrimHit {
  int32_t kind;           /* PRIM_HIT_* */
  double t;               /* ray point = origin + t dir */
  double span;            /* with a middle record: exit t - entry t */
  Vector localPos;        /* the point in the solid's local frame */
  Vector worldPos;        /* origin + t dir */
  Vector localNormal;     /* zero for a record at the ray origin */
  Vector worldNormal;
  double u, v;            /* surface coordinates, 0 where none */
  PrimObj *solid;         /* the solid that was hit */
  int32_t index;          /* its index */
} PrimHit;

/* An entry of the list form: a box of floats (minimum x, y, z, maximum x,
** y, z) followed by its solid. */
typedef struct SSubObj {
  float box[6];
  PrimObj *solid;
} SSubObj;

BREVIK_BEGIN_DECLS

/*
** PrimObjCreate: a new solid of the shape code with the user data: sizes 1,
** transform and inverse the identity, everything else zero (bounds
** included, until a refreshing setter runs).  Out of memory raises
** 0x80000002 into the caller's frame; null when no frame takes it.
*/
BREVIK_API PrimObj *PrimObjCreate(int32_t type, void *data);
/* PrimObjDestroy: frees the record (the user data is not touched); null does
** nothing. */
BREVIK_API void PrimObjDestroy(PrimObj *solid);

/* Type and index store the low 8 bits and read back sign-extended; neither
** refreshes the bounds. */
BREVIK_API void PrimObjSetType(PrimObj *solid, int32_t type);
BREVIK_API int32_t PrimObjType(const PrimObj *solid);
BREVIK_API void PrimObjSetIndex(PrimObj *solid, int32_t index);
BREVIK_API int32_t PrimObjIndex(const PrimObj *solid);
BREVIK_API void PrimObjSetData(PrimObj *solid, void *data);
BREVIK_API void *PrimObjData(const PrimObj *solid);

/* Position and velocity are stored as floats; the setters refresh the
** bounds. */
BREVIK_API void PrimObjSetPos(PrimObj *solid, const Vector *pos);
BREVIK_API void PrimObjPos(const PrimObj *solid, Vector *out);
/* Copies the float position to out when out is not null; returns the stored
** float position. */
BREVIK_API const float *PrimObjPosF(const PrimObj *solid, FVector *out);
BREVIK_API void PrimObjSetVel(PrimObj *solid, const Vector *vel);
BREVIK_API void PrimObjVel(const PrimObj *solid, Vector *out);

/*
** PrimObjSetRot: angles = heading, pitch, bank; the transform becomes
** R_y(heading) R_x(pitch) R_z(bank) (as MatrixHPB builds it), rotated is 0
** only for three exactly zero angles; inverse and normal transform follow,
** then the bounds.
*/
BREVIK_API void PrimObjSetRot(PrimObj *solid, const Vector *angles);
BREVIK_API void PrimObjRot(const PrimObj *solid, Vector *out);
BREVIK_API int32_t PrimObjRotated(const PrimObj *solid);

/*
** PrimObjSetXfrm: the transform becomes m; its inverse is stored when m can
** be inverted (a singular m keeps the previous inverse); rotated is 1 when
** an element differs from the identity's beyond the tolerance; row j of the
** normal transform is row j of m divided by the length of column j (a zero
** row for a zero column).  Refreshes the bounds.
*/
BREVIK_API void PrimObjSetXfrm(PrimObj *solid, const Matrix *m);
BREVIK_API const Matrix *PrimObjXfrm(const PrimObj *solid);
BREVIK_API const Matrix *PrimObjIXfrm(const PrimObj *solid);
/* out = transform (0, 0, -1): the facing direction. */
BREVIK_API void PrimObjDirection(const PrimObj *solid, FVector *out);
/* The world box: minimum x, y, z, maximum x, y, z. */
BREVIK_API const float *PrimObjBBox(const PrimObj *solid);

/* Plane axis, plane sizes and plane offset do not refresh the bounds. */
BREVIK_API void PPlaneSetAxis(PrimObj *solid, int32_t axis);
BREVIK_API int32_t PPlaneAxis(const PrimObj *solid);
BREVIK_API void PPlaneSetSize(PrimObj *solid, double x, double y, double z);
BREVIK_API void PPlaneSize(const PrimObj *solid, double *x, double *y, double *z);
/* The local coordinate of the plane along its axis (0 after creation). */
BREVIK_API void PPlaneSetOffset(PrimObj *solid, double offset);
BREVIK_API double PPlaneOffset(const PrimObj *solid);

/* Sphere radii and cube half extents; the setters refresh the bounds. */
BREVIK_API void PSphereSetSize(PrimObj *solid, double rx, double ry, double rz);
BREVIK_API void PSphereSize(const PrimObj *solid, double *rx, double *ry, double *rz);
BREVIK_API void PCubeSetSize(PrimObj *solid, double hx, double hy, double hz);
BREVIK_API void PCubeSize(const PrimObj *solid, double *hx, double *hy, double *hz);

/* Cone: stores the half-angle, zmin and zmax, sizes (d, d, zmax) with
** d = tan(halfAngle) zmax; refreshes the bounds. */
BREVIK_API void PConeSetSize(PrimObj *solid, double halfAngle, double zmin, double zmax);
BREVIK_API void PConeSize(const PrimObj *solid, double *halfAngle, double *zmin,
                          double *zmax);
/* Cylinder: stores zmin and zmax, sizes (r, r, zmax); refreshes the bounds.
** PCylinderSize reads the radius and zmax. */
BREVIK_API void PCylinderSetSize(PrimObj *solid, double radius, double zmin, double zmax);
BREVIK_API void PCylinderSize(const PrimObj *solid, double *radius, double *zmax);

/*
** InsidePrimObj: 1 when p lies inside a sphere, cylinder (zmin <= z <= zmax
** and within the radius) or cube, bounds included; 0 outside and for planes,
** cones and unknown codes.
*/
BREVIK_API int32_t InsidePrimObj(const PrimObj *solid, const Vector *p);

/*
** PrimObjIntersect: the crossings of the ray origin + t dir (dir of unit
** length) with the solid, written to hits (room for two records, three with
** withMiddle).  Returns the number of records written: 0 when the ray misses
** (also for a solid wholly behind the origin; a plane behind the origin is
** reported with a negative t), else entry and exit in ascending t (a ray
** starting inside gets a first record of kind 2 at t 0); a plane gives one
** record.  withMiddle inserts a record of kind 3 half-way between the first
** two (normal = the ray direction) and writes exit t - entry t into the span
** of all three.
*/
BREVIK_API int32_t PrimObjIntersect(const PrimObj *solid, const Vector *origin,
                                    const Vector *dir, PrimHit hits[], int32_t withMiddle);

/* PrimObjIntersectM: the same with the solid moved by velocity x time. */
BREVIK_API int32_t PrimObjIntersectM(const PrimObj *solid, const Vector *origin,
                                     const Vector *dir, float time, PrimHit hits[],
                                     int32_t withMiddle);

/* PrimObjToSSubObj: entry box = the solid's world box, entry solid = solid. */
BREVIK_API void PrimObjToSSubObj(SSubObj *entry, PrimObj *solid);

/* Order of two hit records by t: 1 when a's t is larger, -1 when smaller,
** else 0. */
BREVIK_API int SSubObjHitCompare(const void *a, const void *b);

/*
** SSubObjListIntersect: intersects the ray with every entry of the
** null-terminated array: its solid when usePrimitives is non-zero, else its
** box (as an unrotated cube over exactly that box); the records carry the
** entry's solid in both modes.  All records are appended to out (room for
** two per entry, three with withMiddle) and sorted by ascending t (records
** of equal t in no defined order).  Returns the number written.
*/
BREVIK_API int32_t SSubObjListIntersect(SSubObj *const entries[], const Vector *origin,
                                        const Vector *dir, PrimHit out[], int32_t withMiddle,
                                        int32_t usePrimitives);

BREVIK_END_DECLS

#endif
