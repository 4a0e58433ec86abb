/*
** Mesh meta-data and viewport vertex buffers (unit pvmath).
**
** Not yet complete: no meta-data kind registry and no vertex-buffer cache
** exists yet.  The derived data the mesh library's access objects read is
** kept per mesh in a small store of its own (below): element indices, the
** point-polygon adjacency, the edge table with its dense edge indices,
** geometric polygon normals, the material and part lists and a polygon
** ray query.  Each datum is built on first request, under one lock for
** all meshes, and rebuilt after a change event whose bits meet its change
** mask; what a request returns is then read without a lock, so several
** threads may read one unchanged mesh at once.
*/
#ifndef TALMOR_PVMATH_H
#define TALMOR_PVMATH_H

#include <stdint.h>

#include <brevik/axistest.h>
#include <brevik/bbox.h>
#include <brevik/hash.h>
#include <brevik/ord.h>
#include <brevik/umath.h>
#include <brevik/zone.h>

#include "talmor/export.h"

typedef struct Mesh Mesh;
typedef struct Vertex Vertex;
typedef struct Polygon Polygon;

/* Flags and marks of an edge record. */
#define MESH_EDGE_MADE   0x1000 /* flags: set on every record */
#define MESH_EDGE_DEAD   0x8000 /* flags: not found again by a refresh */
#define MESH_EDGE_HIDDEN 0x8000 /* marks: both points carry the hidden mark */

/*
** An edge: one record per unordered pair of points joined by a polygon
** edge; its address is the edge's handle.  a is the point the record was
** made from (the first in point order); polygon the edge's common polygon:
** the first polygon around a that is not hidden and holds b next to a.
*/
typedef struct MeshEdge {
  struct MeshEdge *next; /* the hash bucket's chain */
  Vertex *a;
  Vertex *b;
  uint16_t flags;
  uint16_t marks;
  Polygon *polygon;
} MeshEdge;

/* The edge table: records hashed by the sum of the low 32 bits of a and b. */
typedef struct MeshEdgeTable {
  Hash *records;
  uint32_t state; /* 0x1 built, 0x2 complete */
  Mesh *mesh;
  BZ *zone;
} MeshEdgeTable;

typedef struct MeshIndexTable MeshIndexTable;
typedef struct MeshIC MeshIC;
typedef struct MeshEdgeIndexTable MeshEdgeIndexTable;
typedef struct MeshGeoNormals MeshGeoNormals;
typedef struct MeshTagLists MeshTagLists;
typedef struct MeshOT MeshOT;

typedef int32_t (*MeshEdgeVisitFunc)(MeshEdge *edge, void *client1, void *client2);

TALMOR_BEGIN_DECLS

/* MeshMetaProcessChanges: invalidates the mesh's derived data whose change masks meet bits. */
TALMOR_API void MeshMetaProcessChanges(uint32_t bits, Mesh *mesh);
/* MeshVBCacheMeshDelete: drops the mesh's vertex buffers from the viewport caches. */
TALMOR_API void MeshVBCacheMeshDelete(Mesh *mesh);

/*
** Element indices.  MeshIndexValidate: the mesh's dense indices of the
** points and polygons of the lists in use (live ones, or all of a locked
** mesh), in list order.  MeshVertexIndex / MeshPolygonIndex: the index of
** the element, -1 when it has none.  The validators below raise 0x80000002
** into the caller's frame and give null for a null mesh.
*/
TALMOR_API MeshIndexTable *MeshIndexValidate(Mesh *mesh);
TALMOR_API int32_t MeshVertexIndex(MeshIndexTable *index, Vertex *vertex);
TALMOR_API int32_t MeshPolygonIndex(MeshIndexTable *index, Polygon *polygon);

/*
** The point-polygon adjacency.  MeshICPolygonList: the polygons that use the
** point, each once in order of first use; MeshICVertexList: the points
** joined to it by a polygon edge, each once.  The arrays belong to the
** adjacency (valid until the mesh's topology changes); a point without
** polygons gives null and 0.
*/
TALMOR_API MeshIC *MeshICValidate(Mesh *mesh);
TALMOR_API Polygon **MeshICPolygonList(MeshIC *ic, Vertex *vertex, uint32_t *count);
TALMOR_API Vertex **MeshICVertexList(MeshIC *ic, Vertex *vertex, uint32_t *count);

/*
** The edge table.  MeshEdgesAllocate and MeshEdgesValidate: the mesh's
** table, holding every edge (a refresh after a topology change keeps the
** records, with their marks, of the pairs that remain).  MeshNumEdges: its
** number of records.  MeshIterateEdges: the record after previous in hash
** order (null previous: the first), null at the end; the position is taken
** from previous on each call, so any number of iterations may run at once.
** MeshGetEdge: the record of the pair (either order), or null.
** MeshVertexEdgeList / MeshPolyEdgeList: the edges at a point (one per
** neighbour) or of a polygon (in its edge order) with their number, in
** arrays of the edge indices (valid as the polygons of an edge are); null
** and 0 for none.
** MeshEdgePolyList / MeshEdgePolyCount: the polygons that hold the edge,
** each once, in index order (the array belongs to the edge indices).
*/
TALMOR_API MeshEdgeTable *MeshEdgesAllocate(Mesh *mesh);
TALMOR_API MeshEdgeTable *MeshEdgesValidate(Mesh *mesh);
TALMOR_API uint32_t MeshNumEdges(Mesh *mesh, MeshEdgeTable *edges);
TALMOR_API MeshEdge *MeshIterateEdges(MeshEdgeTable *edges, MeshEdge *previous);
TALMOR_API MeshEdge *MeshGetEdge(Mesh *mesh, MeshEdgeTable *edges, Vertex *a, Vertex *b);
TALMOR_API MeshEdge **MeshVertexEdgeList(Mesh *mesh, MeshEdgeTable *edges, Vertex *vertex,
                                         int32_t *count);
TALMOR_API MeshEdge **MeshPolyEdgeList(Mesh *mesh, MeshEdgeTable *edges, Polygon *polygon,
                                       int32_t *count);
TALMOR_API Polygon **MeshEdgePolyList(Mesh *mesh, MeshEdge *edge);
TALMOR_API uint32_t MeshEdgePolyCount(Mesh *mesh, MeshEdge *edge);

/*
** Edge indices: every edge held by a polygon numbered densely from 0, in
** order of first appearance over the polygons in index order and each
** polygon's edges in order.  MeshGetEdgeIndex: 0xFFFFFFFF for an edge
** without one; MeshGetEdgeByIndex: null at or beyond the count.
** MeshEnumerateEdges: visitor(edge, client1, client2) for each indexed edge
** whose marks pass the mark mode, in index order; the first non-zero
** result, else 0 (the table argument is not needed).
** MeshMarkEdge: applies an edit mode to one edge's marks.
*/
TALMOR_API MeshEdgeIndexTable *MeshEdgeIndexValidate(Mesh *mesh);
TALMOR_API uint32_t MeshGetEdgeIndexCount(Mesh *mesh, MeshEdgeIndexTable *index);
TALMOR_API uint32_t MeshGetEdgeIndex(Mesh *mesh, MeshEdgeIndexTable *index, MeshEdge *edge);
TALMOR_API MeshEdge *MeshGetEdgeByIndex(Mesh *mesh, MeshEdgeIndexTable *index, uint32_t position);
TALMOR_API int32_t MeshEnumerateEdges(Mesh *mesh, MeshEdgeTable *edges, uint32_t mode,
                                      MeshEdgeVisitFunc visitor, void *client1, void *client2);
TALMOR_API void MeshMarkEdge(MeshEdge *edge, uint32_t mode);

/*
** Geometry.  MeshGNValidate / MeshPolyGeoNormal: the unit Newell normal of
** a polygon as three floats (zero below 3 points or for a zero sum), null
** for a polygon without an index.  VertexGeoNormal: the normalised sum of
** those normals around the point; 1, or 0 and a zero vector for a zero sum.
** PolygonGetCentroid: the mean of the points' positions.
** PolygonNewellsNormal: the unit Newell normal; 1, or 0 when it is zero.
** PolygonFirstConvex: 1 when the first corner turns as the whole polygon
** does, -1 when it turns against it, 0 below 3 points or for a degenerate
** first corner.
*/
TALMOR_API MeshGeoNormals *MeshGNValidate(Mesh *mesh);
TALMOR_API const float *MeshPolyGeoNormal(MeshGeoNormals *normals, Polygon *polygon);
TALMOR_API int32_t VertexGeoNormal(Mesh *mesh, Vertex *vertex, double *out);
TALMOR_API void PolygonGetCentroid(Mesh *mesh, Polygon *polygon, Vector *out);
TALMOR_API int32_t PolygonNewellsNormal(Mesh *mesh, Polygon *polygon, Vector *out);
TALMOR_API int32_t PolygonFirstConvex(Mesh *mesh, Polygon *polygon);

/*
** Material and part lists: the distinct 'MATR' (and 'PART') texts of the
** polygons whose mark 0x8000 is clear, sorted as the interface language
** sorts names.  The Ord belongs to the lists.
*/
TALMOR_API MeshTagLists *MeshMPValidate(Mesh *mesh);
TALMOR_API Ord *MeshMaterialList(MeshTagLists *lists);
TALMOR_API Ord *MeshPartList(MeshTagLists *lists);

/*
** Ray queries.  MeshOTValidatePCount: the mesh's polygon search record
** (with count, its number of polygons).  MeshOTPolygonIntersect: the
** nearest polygon (not hidden) the ray origin + t direction meets with
** t > 0.0001; the hit's t and the polygon's normal through the outputs
** (normal may be null); null and nothing written without a hit.
** Not yet complete: every polygon is tested (no octree), as a fan of
** triangles from its first point.
*/
TALMOR_API MeshOT *MeshOTValidatePCount(Mesh *mesh, uint32_t *count);
TALMOR_API Polygon *MeshOTPolygonIntersect(MeshOT *tree, const Vector *origin,
                                           const Vector *direction, Vector *normal, double *t);

/*
** MeshPPValidate: the point-position meta-data of a mesh.
** Not yet complete: positions are read from the mesh itself; the value is
** the mesh.
*/
TALMOR_API void *MeshPPValidate(Mesh *mesh);

/* Counted start and stop of the per-mesh meta-data kinds (not yet
** complete: no kind registry exists yet, so they only count).
** PVMathStartup: 1. */
TALMOR_API int32_t PVMathStartup(void);
TALMOR_API void PVMathShutdown(void);

TALMOR_END_DECLS

/* ---- Polygon geometry: test axes, triangles, bounds, normals --------------------------- */

/* A triangle visitor: (client, polygon, a, b, c), the points in the polygon's winding; its
** result is not looked at. */
typedef void (*PolygonTriangleFunc)(void *client, Polygon *polygon, Vertex *a, Vertex *b,
                                    Vertex *c);

/* What the corner chooser reads, fields in this order. */
typedef struct VertexEarContext {
  AxisTest axis;
  Mesh *mesh;
  Vertex **list;
  double tolerance;
  int32_t orientation; /* 1: the list winds counter-clockwise (or flat) on the axis */
  int32_t count;
} VertexEarContext;

/* The point source of PolygonGetOrientedBound, fields in this order (zero-filled by it). */
typedef struct PolygonBoundRecord {
  int32_t count; /* points handed out so far, over every pass of the fit */
  Mesh *mesh;
  Polygon *polygon;
  Vertex *first;
  Vertex *second;
  Vector firstPos;
  Vector secondPos;
  BBox box; /* minimum and maximum of the points */
} PolygonBoundRecord;

TALMOR_BEGIN_DECLS

/*
** Test axes and orientation.  PolygonSetTestAxis: the axis aligned to the
** normal of the first corner (first, second, last point), 1; without that
** normal the axis-aligned plane of the float box's smallest extent, 0.
** PolygonOrientation: 1 when the polygon's signed area on the axis is not
** negative.  TriangleOrientMesh: 1 when the corner area of (a, b, c), each
** point read from its own mesh argument, is not negative.
** Positions of points owned by a mesh of another instance family are read
** from that mesh.
*/
TALMOR_API int32_t PolygonSetTestAxis(Mesh *mesh, Polygon *polygon, AxisTest *axis);
TALMOR_API int32_t PolygonOrientation(Mesh *mesh, Polygon *polygon, const AxisTest *axis);
TALMOR_API int32_t TriangleOrientMesh(const AxisTest *axis, Mesh *meshA, Vertex *a, Mesh *meshB,
                                      Vertex *b, Mesh *meshC, Vertex *c);

/*
** Triangulation.  PolygonTriangulate: surface polygons of 3 points or more
** only; a triangle as it stands in every mode, else mode 0 ear clipping
** (PolygonEnumerateTriangles), 1 the strip (PolygonTriangulateStrip, the
** quality method when it refuses), 2 the quality method
** (PolygonTriangulateQuality); other modes nothing.  VertexListTriangulate:
** the quality method on a point list (flip swaps each triangle's last two
** points); VertexGoodPoint / VertexBestEar: the corner it cuts next;
** VertexSplitList: a diagonal halving a list of 50 points or more.  Any
** thread; a failure (scratch memory, or one the visitor raises) passes to
** the caller's frame.
*/
TALMOR_API void PolygonTriangulate(Mesh *mesh, Polygon *polygon, PolygonTriangleFunc visitor,
                                   void *client, int32_t mode);
TALMOR_API int32_t PolygonEnumerateTriangles(Mesh *mesh, Polygon *polygon,
                                             PolygonTriangleFunc visitor, void *client);
TALMOR_API int32_t PolygonTriangulateStrip(Mesh *mesh, Polygon *polygon,
                                           PolygonTriangleFunc visitor, void *client);
TALMOR_API int32_t PolygonTriangulateQuality(Mesh *mesh, Polygon *polygon,
                                             PolygonTriangleFunc visitor, void *client);
TALMOR_API void VertexListTriangulate(void *client, PolygonTriangleFunc visitor, Mesh *mesh,
                                      Polygon *polygon, const AxisTest *axis, int32_t flip,
                                      int32_t count, Vertex **list);
TALMOR_API int32_t VertexGoodPoint(Vertex **list, int32_t count, Mesh *mesh);
TALMOR_API int32_t VertexBestEar(const VertexEarContext *context);
TALMOR_API int32_t VertexSplitList(const AxisTest *axis, Mesh *mesh, int32_t count, Vertex **list,
                                   int32_t *start1, int32_t *start2, int32_t *count1,
                                   int32_t *count2);
/* PVert_Angle: the polygon's corner angle at the point (its first position), 0 to pi. */
TALMOR_API double PVert_Angle(Mesh *mesh, Polygon *polygon, Vertex *point);

/*
** Per-polygon measures.  PolygonVertexIndex: the point's first position,
** -1 when absent.  PolygonGetSphere: Ritter's bounding sphere of the float
** positions: the centre through out, the radius.  PolygonGetScaledNormal:
** the first-corner normal times 0.7071 of that radius (the sphere's centre
** written first), 1; 0 below 3 points, for a zero radius, a type without
** a surface or a degenerate first corner.  PolygonCornerNormal: the unit
** normal of the corner at index (index, index + 1, index - 1), 1; 0 for a
** degenerate corner.  PolygonAverageNormal: a unit normal that stays
** meaningful for non-planar polygons (the first-corner normal of a flat or
** reflex one, else the sum of its corner normals turned to agree with it),
** 1; 0 and zeros below 3 points or for a degenerate first corner.
*/
TALMOR_API int32_t PolygonVertexIndex(Polygon *polygon, Vertex *point);
TALMOR_API double PolygonGetSphere(Mesh *mesh, Polygon *polygon, Vector *centre);
TALMOR_API int32_t PolygonGetScaledNormal(Mesh *mesh, Polygon *polygon, Vector *centre,
                                          Vector *out);
TALMOR_API int32_t PolygonCornerNormal(Mesh *mesh, Polygon *polygon, int32_t index, Vector *out);
TALMOR_API int32_t PolygonAverageNormal(Mesh *mesh, Polygon *polygon, Vector *out);

/*
** Visitors of mesh-wide polygon operations.  PolygonBoundPoints: the point
** enumerator of an oriented-box fit over the record's polygon (it notes the
** first two points and their box).  ElementCountVisit: adds 1 to *counter.
** PolygonFlatVisit: 1 (stop) when the polygon spoils the flatness of a
** mesh against *limit (MeshFlatnessLimit for null): a surface type other
** than a face, or a face bent beyond the limit.  PolygonDeleteVisit /
** VertexDeleteVisit: delete the element (and count the polygon).  All but
** PolygonFlatVisit answer 0.
*/
TALMOR_API int32_t PolygonBoundPoints(void *record, int32_t (*visit)(const Vector *, void *),
                                      void *data);
TALMOR_API int32_t ElementCountVisit(void *element, void *counter, void *unused);
TALMOR_API int32_t PolygonFlatVisit(Polygon *polygon, void *limit, void *mesh);
TALMOR_API int32_t PolygonDeleteVisit(Polygon *polygon, void *mesh, void *counter);
TALMOR_API int32_t VertexDeleteVisit(Vertex *vertex, void *mesh, void *unused);

TALMOR_END_DECLS

#endif
