/* The polygon type unit's private helpers, shared with the units that own built-in types. */
#ifndef TALMOR_POLY_POLYINT_H
#define TALMOR_POLY_POLYINT_H

#include <brevik/axistest.h>
#include <brevik/ord.h>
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

/*
** The vertex-buffer writers the polygon types share.  PolyVBufGrab: a run of
** count elements of the attribute's buffer at first, or null (no buffer, an
** empty run); PolyVBufDrop releases a run that PolyVBufGrab granted (null is
** ignored).  The writers below store one polygon's share at vertex cursor vc
** and leave the cursors to the caller:
**   PolyVBufWriteOutline: count lines k -> (k + 1) mod n, k = 0 .. count - 1.
**   PolyVBufWriteEdgePoint: the attribute's segment mod n as one line (edge)
**     or one point.
**   PolyVBufWritePositions: each vertex's position from positions, or from
**     fallback(data, vertex, out) where it has none (zeros without fallback).
**   PolyVBufWriteCorners: each vertex's vertex-map or value-callback value;
**     a missing one is zeros, and a map without zero defaults (flag 0x4)
**     writes the whole polygon as zeros.
*/
void *PolyVBufGrab(PolyVBufAttr *a, int32_t first, int32_t count);
void PolyVBufDrop(PolyVBufAttr *a, void *run);
void PolyVBufWriteOutline(PolyVBufAttr *a, int32_t count, int32_t n, int32_t vc);
void PolyVBufWriteEdgePoint(PolyVBufAttr *a, int32_t n, int32_t vc);
void PolyVBufWritePositions(PolyVBufAttr *a, Polygon *p, MeshPointPositions *positions, int32_t vc,
                            void (*fallback)(void *data, Vertex *vertex, float *out), void *data);
void PolyVBufWriteCorners(PolyVBufAttr *a, Polygon *p, int32_t vc);

/* PolyVBufFreeScratch: frees the edge generator's scratch arrays (the registry's shut-down). */
void PolyVBufFreeScratch(void);

/*
** Curve fills (crvfil.cpp).  A span: the curve polygon (or the fill polygon
** itself for a straight piece) joining two outline points, its start and
** end positions in that polygon's point list, and CRVFIL_SPAN_CLOSES when
** it closes an outline.  A fill: its spans (owned), the plane's normal and
** axis test, the fill points (model positions, mesh point or null), the
** triangles and outline edges as point indices, the points' bounds and the
** face size (3).  The type's per-mesh entry holds one fill per curve-fill
** polygon of three points or more, rebuilt by every validation.
*/
#define CRVFIL_SPAN_CLOSES 0x1u
struct CurveFillSpan {
  Polygon *polygon;
  uint32_t start, end;
  uint16_t flags;
};
struct CurveFillPoint {
  uint32_t index;
  float position[3];
  Vertex *vertex;
};
struct CurveFillData {
  Ord spans;
  double normal[3];
  AxisTest plane;
  CurveFillPoint *points;
  uint32_t pointCount;
  uint32_t (*triangles)[3];
  uint32_t triangleCount;
  uint32_t (*edges)[2];
  uint32_t edgeCount;
  float bounds[6];
  uint32_t kind;
};
struct CurveFillMeta {
  Mesh *mesh;
  MeshPointPositions *positions;
  MeshIC *adjacency;
  Xtra *fills; /* CurveFillData on the root's polygons */
  uint32_t valid;
};

/* The curve-fill kind's callbacks: entry made / freed; validation rebuilds the fills (1, or 0
** after a failure, which it absorbs, leaving valid 0). */
void *CurveFillMetaCreate(Mesh *mesh);
void CurveFillMetaFree(void *data);
int32_t CurveFillMetaValidate(void *data, Mesh *mesh, uint32_t changes);
/* CurveFillGet: the polygon's fill when the entry is valid and the polygon has one, else null. */
CurveFillData *CurveFillGet(CurveFillMeta *meta, Polygon *polygon);
/* CurveFillEntry: the mesh's validated curve-fill entry, or null. */
CurveFillMeta *CurveFillEntry(Mesh *mesh);

#endif
