/*
** Octrees and surface clouds (unit umath).
**
** An Octree stores points (float positions, a user pointer each) for exact
** lookup, box scans and k-nearest-neighbour queries.  It has no fixed
** bounds: each of the eight octants around the world origin (octant number
** (x < 0) + 2 (y < 0) + 4 (z < 0), a zero coordinate counting as
** non-negative) holds a tree of cubic cells whose sizes are powers of two
** anchored at the origin, in the octant's absolute coordinates.  A root
** grows upwards when a point falls outside it; a leaf holding more points
** than the leaf capacity is split once when a point is added to it.  Only
** leaves hold points.
**
** An octree may be queried (OctreeFind, OctreeNearestNeighbors,
** OctreeScanBBox) from any number of threads at once while no point is
** added; the neighbour search keeps its candidate records in a per-thread
** record cache that the math unit's start-up provides (VMathStartup must
** have run).  Adding, clearing and destroying belong to one thread.
**
** A SurfaceCloud scatters points over triangles with a density (points per
** unit area) given per vertex: each triangle is refined where it is large or
** where the density changes strongly, and each refined triangle receives a
** Poisson-distributed number of points (mean area x density) at positions
** drawn from the jitter tables (brevik/jitter.h, filled by VMathStartup) by
** a hash of the triangle's centroid and the cloud's running sequence
** counter: the same cloud, seed and triangle order give the same points.
** Points may be kept apart by a minimum spacing through a collision octree.
** A surface cloud belongs to one thread.
*/
#ifndef BREVIK_OCTREE_H
#define BREVIK_OCTREE_H

#include <stdint.h>

#include "brevik/elist.h"
#include "brevik/umath.h"
#include "brevik/zone.h"

/* Called with each point's user pointer when points are freed. */
typedef void (*OctreeFreeFn)(void *user);

typedef struct OctreeNode {
  struct OctreeNode *child[8]; /* bit 0: upper half in x, bit 1 in y, bit 2 in z */
  struct OctreeNode *parent;   /* null for an octant root */
  EList points;                /* OctreePoint records (leaves only) */
  double size;                 /* cell size, a power of two */
  uint32_t ix, iy, iz;         /* the cell spans [i size, (i + 1) size] */
  int32_t count;               /* points in the whole subtree */
} OctreeNode;

typedef struct OctreePoint {
  ENode link;
  FVector position;            /* as given, with signs */
  void *user;
} OctreePoint;

typedef struct Octree {
  OctreeNode *root[8];
  OctreeFreeFn freeFn;
  int32_t leafCapacity;
} Octree;

/* A result of OctreeNearestNeighbors. */
typedef struct OctreeNeighbor {
  FVector position;
  void *user;
  double distSq;
} OctreeNeighbor;

/* Box-scan callback: a non-zero result ends the scan and becomes its
** result. */
typedef int (*OctreeScanFn)(void *user, const FVector *pos, void *data);

/* The search context of OctreeFindMatch. */
typedef struct OctreeFindContext {
  const FVector *target;
  float tolerance;
  void *found;
} OctreeFindContext;

/* Density at a vertex (points per unit area) from its data. */
typedef float (*SurfaceCloudDensityFn)(void *user, const float data[]);
/* Receives each accepted point's interpolated data; a negative result stops
** the current SurfaceCloudTriangle. */
typedef int32_t (*SurfaceCloudEmitFn)(void *user, const double data[]);

typedef struct SurfaceCloud {
  float maximumEdge;          /* an edge longer than this is always split */
  float minimumEdge;          /* an edge shorter than this is never split */
  SurfaceCloudDensityFn density;
  SurfaceCloudEmitFn emit;
  void *user;
  double collision;           /* minimum spacing, 0 for none */
  uint64_t dataBytes;         /* 4 x float count */
  uint64_t vertexBytes;       /* data bytes + 4 */
  int32_t floatCount;         /* floats of vertex data */
  int32_t positionIndex;      /* where x, y, z start in the vertex data */
  int32_t sequence;           /* running counter of the point hash */
  GoPool *pool;               /* records of the current input triangle */
  Octree *collisionTree;      /* null until a positive spacing is set */
  float *dataScratch;         /* midpoint data, float count floats */
  double *pointData;          /* the current point, float count doubles */
  EList work;                 /* triangles still to process */
  EList spare;                /* processed triangle records for reuse */
} SurfaceCloud;

BREVIK_BEGIN_DECLS

/* ---- Octrees ------------------------------------------------------------- */

/*
** OctreeCreate: a new empty octree; a leaf capacity below 2 becomes 1; freeFn
** (may be null) receives the user pointers of freed points.  0x80000002 goes
** to the caller's frame; null when none takes it.
*/
BREVIK_API Octree *OctreeCreate(int32_t leafCapacity, OctreeFreeFn freeFn);

/*
** OctreeAddPoint: adds a point with its user pointer.  On a failure
** (0x80000002, passed to the caller's frame) the point is not added and the
** tree is as before.  A point with a coordinate that is not a number or
** infinite is refused: the failed-check line and 0x80000003, the tree
** unchanged.
*/
BREVIK_API void OctreeAddPoint(Octree *tree, const FVector *p, void *user);

/*
** OctreeFind: the user pointer of the first stored point whose coordinates
** each differ from p by no more than max(|largest component of p| /
** 3360000, 1e-10), or null (also for a point stored with a null pointer).
*/
BREVIK_API void *OctreeFind(Octree *tree, const FVector *p);

/*
** OctreeNearestNeighbors: up to k nearest points to q, written to results in
** ascending squared distance (of equal distances, the later found first);
** with maxDistance > 0 none farther than maxDistance.  Returns the number
** written; 0 for k <= 0.  The first query of a thread creates its candidate
** cache: 0x80000002 goes to the caller's frame (0 when none takes it);
** 0x80000000 when the math unit is not started.
*/
BREVIK_API int32_t OctreeNearestNeighbors(Octree *tree, const Vector *q, double maxDistance,
                                          OctreeNeighbor results[], int32_t k);

/*
** OctreeScanBBox: calls fn(user, position, user pointer) for every point
** inside box (minimum x, y, z then maximum x, y, z; bounds included), octant
** by octant, each leaf's points in order.  0, or the first non-zero result,
** which ends the scan.
*/
BREVIK_API int32_t OctreeScanBBox(Octree *tree, const double box[6], OctreeScanFn fn, void *user);

/* OctreeFindMatch: the match test of OctreeFind: 1 and context->found =
** data when pos is within the tolerance of the target on each axis (bound
** included), else 0.  context is an OctreeFindContext. */
BREVIK_API int OctreeFindMatch(void *context, const FVector *pos, void *data);

/* OctreeClear: frees every node and point (the free callback gets each
** point's user pointer first); the octree stays usable. */
BREVIK_API void OctreeClear(Octree *tree);

/* OctreeDestroy: OctreeClear, then frees the octree.  Null does nothing. */
BREVIK_API void OctreeDestroy(Octree *tree);

/* ---- Surface clouds ------------------------------------------------------- */

/*
** SurfaceCloudCreate: a new cloud over vertex data of floatCount floats
** whose position x, y, z starts at positionIndex (at least 3 floats, the
** position inside them: else the failed-check line and 0x80000003); edges
** stored as floats; sequence 2251, no collision spacing.  0x80000002 goes to
** the caller's frame; null when no frame takes a failure.
*/
BREVIK_API SurfaceCloud *SurfaceCloudCreate(int32_t floatCount, int32_t positionIndex,
                                            double maximumEdge, double minimumEdge,
                                            SurfaceCloudDensityFn density,
                                            SurfaceCloudEmitFn emit, void *user);

/*
** SurfaceCloudSetCollision: the minimum spacing of later points.  The first
** positive spacing creates the collision octree (leaf capacity 4), which is
** kept for every later setting, so points already placed stay respected; a
** spacing <= 0 switches the test off.  0x80000002 goes to the caller's frame.
*/
BREVIK_API void SurfaceCloudSetCollision(SurfaceCloud *cloud, double distance);

/* SurfaceCloudSetSeed: sets the sequence counter. */
BREVIK_API void SurfaceCloudSetSeed(SurfaceCloud *cloud, int32_t seed);

/*
** SurfaceCloudTriangle: refines the triangle of the three vertex data arrays
** (float count floats each) and emits its points.  A negative emit result
** ends the call.  0x80000002 goes to the caller's frame; the cloud's pool is
** reset in every case.
*/
BREVIK_API void SurfaceCloudTriangle(SurfaceCloud *cloud, const float a[], const float b[],
                                     const float c[]);

/* SurfaceCloudDestroy: destroys the collision octree, the arrays, the pool
** and the cloud.  Null does nothing. */
BREVIK_API void SurfaceCloudDestroy(SurfaceCloud *cloud);

/* SurfaceCloudCollisionTest: 1 when pos lies closer than the collision
** spacing to the cloud's current point. */
BREVIK_API int SurfaceCloudCollisionTest(SurfaceCloud *cloud, const FVector *pos);

/* SpacingToDensity: 1.155 / spacing^2, the density that packs points at
** that spacing. */
BREVIK_API double SpacingToDensity(double spacing);

BREVIK_END_DECLS

#endif
