/* The polygon type unit's private helpers, shared with the units that own built-in types. */
#ifndef TALMOR_POLY_POLYINT_H
#define TALMOR_POLY_POLYINT_H

#include <brevik/xtra.h>

#include "talmor/poly.h"
#include "talmor/pvmath.h"

/*
** PolyTypeBoundPositions: the bounds operation of the built-in types: the
** box (minimum x, y, z, then maximum) of the polygon's points' cached
** positions ("pntPos"); zeros for a polygon without points.
*/
void PolyTypeBoundPositions(Polygon *polygon, Mesh *mesh, MeshPointPositions *positions,
                            float *box);

/*
** PolyTypeStandIn: fills a built-in type's static record the way every
** builder does: cleared up to its callback table, then the name, code,
** flags, change mask, the callback table and the bounds operation.
*/
PolyType *PolyTypeStandIn(PolyType *record, const char *name, uint32_t code, uint32_t flags,
                          uint32_t changeMask, const void *callbacks);

/*
** The face type's per-mesh entry, fields in this order.  Buffers hold
** capacity vertices (the triangle buffer 3 * capacity - 6 entries): the
** positions, normals and weights (all 1.0) of a tessellation, its
** triangles and influence sources (entry i holds i), and the
** triangulator's ring and corner scratch.
*/
struct FaceMeshData {
  Mesh *mesh;
  Xtra *polygons; /* FacePolyData on the root's polygons */
  Xtra *vertices; /* FaceVertexData on the root's points (thread-safe) */
  MeshPointPositions *positions;
  MeshIC *adjacency;
  MeshGeoNormals *normals;
  uint32_t types[4]; /* the face types of the last validation, zero-terminated */
  VMap *normalMap;
  VMap *hardMap;
  void *materialContext;
  const SmoothingParms *material; /* the one material of a mesh of at most one bin */
  uint32_t materialCached;        /* 1: material holds it; 2: several bins, no cache */
  uint32_t binCount;
  float *positionBuf, *normalBuf, *weightBuf;
  uint32_t *triangleBuf;
  int32_t *sourceBuf;
  uint32_t *ring;
  const float **corners;
  int32_t capacity;
  int32_t nextCapacity;
  float segment[6];
  uint32_t smoothing;
  int32_t outputPosition;
};

/* FaceEntry: the mesh's validated face entry; raises what validation raises. */
FaceMeshData *FaceEntry(Mesh *mesh);

/* FaceReserve: the entry's buffers hold at least n vertices.  Raises 0x80000002. */
void FaceReserve(FaceMeshData *entry, int32_t n);

/*
** FaceSmoothNormal: the smoothed normal of a face polygon at one of its
** points under the material's rules, cached per point: a lock-free read of
** the cache, else computed under MeshMetaLock.
*/
void FaceSmoothNormal(Mesh *mesh, FaceMeshData *entry, FacePolyData *polygonData,
                      Polygon *polygon, Vertex *vertex, float *out);

/*
** The per-mesh entry of the curve, bezier and BSpline types, fields in this
** order: the mesh; the polygons' splines (a "POLY" slot of the root mesh,
** each value a Spline destroyed with it); the point buffer (3 floats) and
** the pair buffer (2 indices) of capacity points, never shrinking; the
** points of the last sampling; the level and the modelling and render
** angles (radians); the BSpline type's weight map.
*/
typedef struct CurveMeshData {
  Mesh *mesh;
  Xtra *splines;
  float *points;
  uint32_t *pairs;
  int32_t capacity;
  int32_t counter;
  int32_t level;
  double angle;
  double renderAngle;
  VMap *weights;
} CurveMeshData;

/* CurveEntry: the mesh's curve (0), bezier (1) or BSpline (2) entry, validated; null for no mesh. */
CurveMeshData *CurveEntry(Mesh *mesh, int32_t which);
/* CurveEntryInvalidate: makes the family's kinds (bezier: bezier and BSpline) count again. */
void CurveEntryInvalidate(Mesh *mesh, int32_t bezier);
/* The angle of a level (clamped), and an angle held to 0.15 .. 89 degrees. */
double CurveLevelAngle(int32_t level);
double CurveClampAngle(double angle);

/* PolyVBufFreeScratch: frees the edge generator's scratch arrays (the registry's shut-down). */
void PolyVBufFreeScratch(void);

#endif
