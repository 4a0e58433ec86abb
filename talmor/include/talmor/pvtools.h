/*
** Geometry the modelling tools build on (unit pvmath): mesh maxima, mark
** counts, flatness and polygon deletion; triangle measures and distances
** from a position to points, polygons, edges and UVs; directed edge lists
** with their builders, clean-up passes, chaining into loops, contours and
** planar tests; Gregory patches and multi-sided Gregory regions.
**
** Mark modes are 32-bit: as a test the low 16 bits must all be set and the
** high 16 bits all clear (0 passes everything).  Distances that cannot be
** formed are -1.  Edge lists, edge hashes and the edge-table state they
** read are for one thread at a time per mesh; the triangle measures and
** the Gregory patches keep no shared state.
**
** Failures travel by checkpoints: running out of memory raises 0x80000002
** into the caller's frame.
*/
#ifndef TALMOR_PVTOOLS_H
#define TALMOR_PVTOOLS_H

#include <stdint.h>

#include <brevik/axistest.h>
#include <brevik/cubic.h>
#include <brevik/elist.h>
#include <brevik/hash.h>
#include <brevik/ord.h>

#include "talmor/export.h"
#include "talmor/pvmath.h"

/* A directed edge-list node (fields in talmor's private records). */
typedef struct Edge Edge;
/* A hash of Edge nodes keyed by the direction of their pair. */
typedef Hash EdgeHash;

/* Direction flags and the state bit of an Edge. */
#define EDGE_FORWARD  0x1u /* may be walked from A to B */
#define EDGE_BACKWARD 0x2u /* may be walked from B to A */
#define EDGE_INNER    0x3u /* shared by two polygons: walkable both ways */
#define EDGE_VISITED  0x1u /* state: taken into a chain */

/* A Gregory patch: the 4x4 grid (row w, column u: point 4r + c), then the
** second inner points of the w = 0 (16, 17) and w = 1 (18, 19) borders. */
typedef struct GregPatch {
  double p[20][3];
} GregPatch;

/* The counter of EdgeCountToPair: the pair asked for and the edges passed before it. */
typedef struct EdgePairCount {
  Vertex *a, *b;
  int32_t count;
} EdgePairCount;

/* The sample maker of EdgeAddFromCurveVerx: (target mesh, polygon, position, curve parameter,
** client) -> the new point. */
typedef Vertex *(*EdgeVertexMaker)(Mesh *mesh, Polygon *polygon, const double *position,
                                   double t, void *client);

TALMOR_BEGIN_DECLS

/* ---- Mesh statistics --------------------------------------------------------------- */

/*
** MeshMaxVertPolygons / MeshMaxValence: the largest number of distinct
** polygons / distinct neighbour points at one point that passes the mode
** (interconnect); 0 for none.  MeshMaxPolygonSize: the largest point count
** of a polygon that passes the mode.
** MeshNumMarkVrts, MeshNumMarkPols (type null: all), MeshNumMarkEdges (the
** edge table, lazily), MeshNumMarkDiscos (the corner records): the numbers
** of elements whose marks pass the mode.
** MeshIsFlat: 1 when every polygon of the type (null: all) that passes the
** mode is flat within tolerance; a closed type other than a face gives 0.
** MeshDeletePolygons: deletes the polygons that pass the mode (with orphans
** also the points no remaining polygon uses) in one batch, and returns
** their number.  Only where the mesh may be edited.
** MeshPrint: a listing through the debug output: flag 0x1 points, 0x2
** polygons, 0x4 edges.
*/
TALMOR_API uint32_t MeshMaxVertPolygons(Mesh *mesh, uint32_t mode);
TALMOR_API uint32_t MeshMaxValence(Mesh *mesh, uint32_t mode);
TALMOR_API uint32_t MeshMaxPolygonSize(Mesh *mesh, uint32_t mode);
TALMOR_API uint32_t MeshNumMarkVrts(Mesh *mesh, uint32_t mode);
TALMOR_API uint32_t MeshNumMarkPols(Mesh *mesh, PolyType *type, uint32_t mode);
TALMOR_API uint32_t MeshNumMarkEdges(Mesh *mesh, uint32_t mode);
TALMOR_API uint32_t MeshNumMarkDiscos(Mesh *mesh, uint32_t mode);
TALMOR_API int32_t MeshIsFlat(Mesh *mesh, PolyType *type, uint32_t mode, double tolerance);
TALMOR_API int32_t MeshDeletePolygons(Mesh *mesh, uint32_t mode, int32_t orphans);
TALMOR_API void MeshPrint(Mesh *mesh, uint32_t flags);

/*
** TriangleDetermMesh: the signed double area of (A, B, C) on the axis
** test's plane, each point read from its own mesh when that belongs to
** another instance family than the mesh given with it.
*/
TALMOR_API double TriangleDetermMesh(const AxisTest *axis, Mesh *meshA, Vertex *a, Mesh *meshB,
                                     Vertex *b, Mesh *meshC, Vertex *c);

/* ---- Triangle measures and distances ---------------------------------------------------- */

/*
** TriangleNormalMesh: 1 with the unit normal of (a, b, c), 0 with zero for a
** degenerate triangle.  TriangleQualityMesh: 2 area / (longest edge)^2, -1
** for an edge of zero length.  TriangleGoodnessMesh: on the test plane,
** |cross| / (sum of squared edge lengths), 0 for a zero sum.
** TriangleCornerAngleMesh: the signed turning angle at b on the test plane
** (positive for a left turn).
*/
TALMOR_API int32_t TriangleNormalMesh(Mesh *meshA, Vertex *a, Mesh *meshB, Vertex *b, Mesh *meshC,
                                      Vertex *c, double *normal);
TALMOR_API double TriangleQualityMesh(Mesh *meshA, Vertex *a, Mesh *meshB, Vertex *b,
                                      Mesh *meshC, Vertex *c);
TALMOR_API double TriangleGoodnessMesh(const AxisTest *axis, Mesh *meshA, Vertex *a, Mesh *meshB,
                                       Vertex *b, Mesh *meshC, Vertex *c);
TALMOR_API double TriangleCornerAngleMesh(const AxisTest *axis, Mesh *meshA, Vertex *a,
                                          Mesh *meshB, Vertex *b, Mesh *meshC, Vertex *c);

/*
** Distances from a position (three doubles; UV: two floats).
** VertexDistanceToPoint: to the point.  PolygonDistanceToPoint: to the
** polygon (its plane inside its outline, else its nearest edge).
** EdgeDistanceToPoint: to the edge between a and b following its shape (a
** subdivision limit curve, a curve segment, else the segment); t (may be
** null) the clamped parameter along it.  EdgeUVDistanceToPoint: the same in
** the UV map (polygon null: the edge's common polygon).
** DiscoUVDistanceToPoint: to the corner's value.  -1 when no distance can
** be formed (points not in the mesh or not joined, no polygon, no value).
** EdgeCountToPair: edge visitor counting a polygon's edges until it meets
** the pair in either direction (client: an EdgePairCount).
*/
TALMOR_API double VertexDistanceToPoint(Mesh *mesh, Vertex *point, const double *position);
TALMOR_API double PolygonDistanceToPoint(Mesh *mesh, Polygon *polygon, const double *position);
TALMOR_API double EdgeDistanceToPoint(Mesh *mesh, Vertex *a, Vertex *b, const double *position,
                                      double *t);
TALMOR_API double EdgeUVDistanceToPoint(VMap *map, Vertex *a, Vertex *b, Polygon *polygon,
                                        const float *uv, double *t);
TALMOR_API double DiscoUVDistanceToPoint(VMap *map, MeshDisco *corner, const float *uv);
TALMOR_API int32_t EdgeCountToPair(Polygon *polygon, Vertex *a, Vertex *b, void *counter);

/* ---- Edge lists --------------------------------------------------------------------------- */

/*
** List operations (lists and nodes belong to the caller; EdgeFreeList frees them).
** EdgeInitList: makes the header an empty list.  EdgeCreate / EdgeAppend:
** a new node at the head / tail.  EdgeFindAny: the first node of the pair
** in either order.  EdgeFindVertexEdge: from start (null: the head) the
** first node leaving (entering not 0: entering) the point by its flags.
** EdgeSingleDir: the first node walkable one way only.
*/
TALMOR_API void EdgeInitList(EList *list);
/* EdgeDumpList: takes (mesh, list); prints its nodes, then each point once with its position (DBprintf). */
TALMOR_API void EdgeDumpList(Mesh *mesh, EList *list);
TALMOR_API Edge *EdgeCreate(EList *list, Polygon *polygon, Vertex *a, Vertex *b, uint32_t flags);
TALMOR_API Edge *EdgeAppend(EList *list, Polygon *polygon, Vertex *a, Vertex *b, uint32_t flags);
TALMOR_API void EdgeFreeList(EList *list);
TALMOR_API Edge *EdgeFindAny(EList *list, Vertex *a, Vertex *b);
TALMOR_API Edge *EdgeFindVertexEdge(EList *list, Vertex *point, int32_t entering, Edge *start);
TALMOR_API Edge *EdgeSingleDir(EList *list);

/*
** Builders.  EdgeAddFromPoly: a node per cyclic pair of the polygon, at the
** head.  EdgeAddFromPolyOutline: the drawn outline (bridges of faces of five
** points or more left out).  EdgeAddFromCurve / EdgeAddFromCurveVerx: the
** curve or bezier polygon sampled into new points of the target mesh (made
** by the maker when given) joined by edges; a closed curve closes on its
** first point.
*/
TALMOR_API void EdgeAddFromPoly(EList *list, Polygon *polygon);
TALMOR_API void EdgeAddFromPolyOutline(EList *list, Polygon *polygon);
TALMOR_API void EdgeAddFromCurve(EList *list, Mesh *source, Polygon *polygon, Mesh *target);
TALMOR_API void EdgeAddFromCurveVerx(EList *list, Mesh *source, Polygon *polygon, Mesh *target,
                                     EdgeVertexMaker maker, void *client);
/* The sample step of the curve builders: (context, curve parameter, position). */
TALMOR_API void EdgeCurveSampleStep(void *context, double t, const double *position);

/*
** Clean-up passes (they free the nodes they remove).  EdgeConsolidate: one
** inner edge (flags 0x3) for two nodes of one mesh edge (samePolygon: only
** within one polygon).  EdgeRemoveExtra: doubles where one is inner.
** EdgeRemoveNull: zero-length nodes (but a one-point polygon's).
** EdgeReduceToContour: the inner edges.  EdgeRemoveBridges: the bridges of
** a face of more than four points that no other polygon holds.
** EdgeContourFromPoly: the contour of one polygon; 0 or the failure code.
*/
TALMOR_API void EdgeConsolidate(EList *list, int32_t samePolygon);
TALMOR_API void EdgeRemoveExtra(EList *list);
TALMOR_API void EdgeRemoveNull(EList *list);
TALMOR_API void EdgeReduceToContour(EList *list);
TALMOR_API void EdgeRemoveBridges(EList *list, Mesh *mesh, Polygon *polygon);
TALMOR_API KxResult EdgeContourFromPoly(EList *list, Mesh *mesh, Polygon *polygon);

/*
** Edge hashes.  EdgeHashFindAny: the node of the pair in either direction.
** EdgeHashFindDir: the bucket of (a, b) with direction 0x1, then that of
** (b, a) with 0x2.  EdgeHashDestroy frees the nodes and the hash.
*/
TALMOR_API EdgeHash *EdgeHashCreate(void);
TALMOR_API Edge *EdgeHashCreateEdge(EdgeHash *hash, Polygon *polygon, Vertex *a, Vertex *b,
                                    uint32_t flags);
TALMOR_API void EdgeHashDestroy(EdgeHash *hash);
TALMOR_API Edge *EdgeHashFindAny(EdgeHash *hash, Vertex *a, Vertex *b);
TALMOR_API Edge *EdgeHashFindDir(EdgeHash *hash, Vertex *a, Vertex *b, uint32_t directions);

/* ---- Loops, contours and planar tests ------------------------------------------------------ */

/*
** MeshMarkContourOfPols: the set mode on every edge (and its points) on the
** border of the group of polygons passing the test mode and type list.
** EdgeContourFromPolyGroup: the contour of the polygons carrying the mode,
** chained into loops (the mode's bits are left on the contour's edges and
** points only).  EdgeContourFromEdges: the edges passing the mode, each
** once and directed by a polygon, chained.
** EdgeListConnect: reorders the list into chains joined end to end; 0 for
** an empty list, else the number of loops counted before chaining.
** EdgeListFixLoopDirection: chains the list and orients its loops by their
** nesting on the plane (outlines counter-clockwise, holes clockwise); the
** number of loops that ran clockwise before.
** EdgeCrossingTest: 1 when the segment c-d crosses or passes within
** tolerance of an edge of the list on the plane (edges sharing c or d
** skipped).  EdgeInsideTestPos: 1 when the position lies inside a loop.
** The visitors the contour builders hand to the edge walks follow.
*/
TALMOR_API void MeshMarkContourOfPols(Mesh *mesh, uint32_t test, uint32_t set,
                                      const uint32_t *types);
TALMOR_API void EdgeContourFromPolyGroup(EList *list, Mesh *mesh, uint32_t mode,
                                         const uint32_t *types);
TALMOR_API void EdgeContourFromEdges(EList *list, Mesh *mesh, uint32_t mode);
TALMOR_API int32_t EdgeListConnect(EList *list);
TALMOR_API int32_t EdgeListFixLoopDirection(EList *list, const AxisTest *axis);
TALMOR_API int32_t EdgeCrossingTest(Mesh *mesh, EList *list, const AxisTest *axis,
                                    double tolerance, Vertex *c, Vertex *d);
TALMOR_API int32_t EdgeInsideTestPos(Mesh *mesh, EList *list, const AxisTest *axis,
                                     const double *position);
TALMOR_API int32_t EdgeContourCollect(MeshEdge *edge, void *list, void *context);
TALMOR_API int32_t EdgeBridgeUnmark(Polygon *polygon, void *context, void *unused);
TALMOR_API int32_t EdgeMarkedCollect(MeshEdge *edge, void *context, void *unused);

/* ---- Gregory patches ---------------------------------------------------------------------- */

/*
** GregPatchCreate: a zero-filled patch (the caller owns it).
** GregPatchNewQuad: the patch of four boundary cubics (c0 along w = 0, c1
** along u = 1, c2 back along w = 1, c3 back along u = 0), null when they do
** not close.  GregPatchEval0 / Eval1u / Eval1w: position and first
** derivatives at (u, w).
** GregPatchInterpolateNSided / ThreeSided: n sub-patches meeting at a
** centre, appended to result (which the call initialises); 1, or 0 with
** result untouched for fewer than three sides or an open three-sided loop.
** SolveEquations: N equations in N vector unknowns by Gauss-Jordan
** elimination (matrix N x N, sides and solution N x 3, overwritten); 0 on
** a zero pivot.
*/
TALMOR_API GregPatch *GregPatchCreate(void);
TALMOR_API void GregPatchDestroy(GregPatch *patch);
TALMOR_API GregPatch *GregPatchNewQuad(const Cubic *c0, const Cubic *c1, const Cubic *c2,
                                       const Cubic *c3);
TALMOR_API void GregPatchEval0(const GregPatch *patch, double u, double w, double *out);
TALMOR_API void GregPatchEval1u(const GregPatch *patch, double u, double w, double *out);
TALMOR_API void GregPatchEval1w(const GregPatch *patch, double u, double w, double *out);
TALMOR_API int32_t GregPatchInterpolateNSided(int32_t n, const Cubic *cubics, Ord *result);
TALMOR_API int32_t GregPatchInterpolateThreeSided(const Cubic *c0, const Cubic *c1,
                                                  const Cubic *c2, Ord *result);
TALMOR_API int32_t SolveEquations(double *matrix, double *sides, double *solution, int32_t n);

TALMOR_END_DECLS

#endif
