/*
** The polygon edit context and its tools (unit pvedit).
**
** A polygon edit context (PolEdit) is the record through which modelling
** tools change a mesh: it makes, copies and deletes the points and
** polygons of its edit mesh (the mesh changed, perhaps an instance) while
** the tool reads its base mesh, finds existing points again by position
** through a vertex table (the merge search), and carries vertex-map values
** along.  A vertex table (VerxTable) finds entries by position within a
** tolerance over an ordered point tree (VerxNode) of leaves of 32 entries.
**
** Threads: a context, a table and a tree belong to one thread at a time
** and take no locks; SortVertexArray keeps process-wide state, so sorts
** run on one thread at a time.  Failures travel by checkpoints: running out
** of memory raises 0x80000002 into the caller's frame.  The tools built on
** the context: edge-list unwrapping, the polygon slice and its knives, the
** solid drill and their component objects ("polygonSlice", "solidDrill").
*/
#ifndef TALMOR_PVEDIT_H
#define TALMOR_PVEDIT_H

#include <brevik/axistest.h>
#include <brevik/elist.h>
#include <brevik/ord.h>
#include <brevik/xcom.h>

#include <brevik/bbox.h>
#include <brevik/hash.h>
#include <brevik/zone.h>

#include "talmor/export.h"
#include "talmor/mesh.h"
#include "talmor/spline.h"

typedef struct PolySlice PolySlice;
typedef struct MeshMap MeshMap;
typedef struct DisplaceTable DisplaceTable;
typedef struct DisplaceMesh DisplaceMesh;
typedef struct UVOverlapping UVOverlapping;
typedef struct SolidDrill SolidDrill;
typedef struct PolEdit PolEdit;
typedef struct VerxTable VerxTable;
typedef struct VerxNode VerxNode;
typedef struct VPos VPos;
typedef struct ConvexHull ConvexHull;
typedef struct SkeletonBuilder SkeletonBuilder;
typedef struct SkeletonGraph SkeletonGraph;
typedef struct SkeletonNode SkeletonNode;
typedef struct SkeletonArc SkeletonArc;

/* ---- Callbacks ------------------------------------------------------------------------ */

/*
** A point tree's key: the entry's float coordinates, their number written
** to *count (3 for points, 2 for planar keys); null for an entry without
** coordinates, which the tree leaves out.
*/
typedef const float *(*VerxKeyFunc)(void *entry, int32_t *count);
/* A search's match test: (entry, its coordinates, searched position, data), non-zero on a match. */
typedef int32_t (*VerxMatchFunc)(void *entry, const float *coords, const float *position,
                                 void *data);
/* Replaces polygon creation from a prototype: (data, edit mesh, prototype, count, points, reverse). */
typedef Polygon *(*PolEditNewPolygonFunc)(void *data, Mesh *mesh, Polygon *prototype,
                                          uint32_t count, Vertex *const *vertices,
                                          int32_t reverse);
/* Replaces polygon deletion: (data, edit mesh, polygon, context); its result is the caller's. */
typedef int32_t (*PolEditDelPolygonFunc)(void *data, Mesh *mesh, Polygon *polygon,
                                         PolEdit *edit);
/* Writes the point at t from a to b into out; the result is ignored. */
typedef int32_t (*PolEditEdgePosFunc)(void *data, VPos *vpos, Vertex *a, Vertex *b, double t,
                                      double *out);
/* Writes the weighted centre of the polygon (weights per corner, or null) into out. */
typedef int32_t (*PolEditFacePosFunc)(void *data, VPos *vpos, Polygon *polygon,
                                      const double *weights, double *out);
/* Told of a point value stored for a mid point and the end values it came from. */
typedef void (*PolEditValueObserverFunc)(void *data, const float *atA, const float *atB,
                                         VMap *map, Polygon *polygon);
/* May rewrite an interpolated value (in and out) before it is stored. */
typedef void (*PolEditMidValueFunc)(void *data, VPos *vpos, VMap *map, Vertex *a, Vertex *b,
                                    Polygon *polygon, double t, float *value);
/* Replaces the position (in and out) by its transformed image; the result is ignored. */
typedef int32_t (*PolEditXfrmFunc)(void *data, VPos *vpos, Vertex *vertex, float *position);
/* May rewrite one point value of a transformed point (polygon null: its continuous value). */
typedef void (*PolEditXfrmValueFunc)(void *data, VPos *vpos, VMap *map, Vertex *vertex,
                                     Polygon *polygon, float *value);
/* Stores a rewritten value in place of the operation's own store. */
typedef void (*PolEditXfrmSetFunc)(void *data, VPos *vpos, VMap *map, Vertex *vertex,
                                   Polygon *polygon, const float *value);

/*
** The points sampled along a spline (PolEditSplineVertsCreate): the array,
** its count, whether the spline is closed, and the slots allocated (the
** caller frees the array with capacity * sizeof(Vertex *) and the record
** with sizeof(PolEditSplineVerts), through FreeHeap).
*/
typedef struct PolEditSplineVerts {
  Vertex **vertices;
  uint32_t count;
  uint32_t closed;
  uint32_t capacity;
} PolEditSplineVerts;

/* Search mode bits of the edit context (any non-zero mode searches). */
#define POLEDIT_SEARCH_NOJOIN 0x10 /* points made while searching are not added to the search */
#define POLEDIT_SEARCH_MIDHASH 0x20 /* mid points are shared through the mid-point hash */
/* The mark every point made through a context gets. */
#define POLEDIT_MARK_MADE 0x200
/* The deepest level of a point tree. */
#define VERX_MAX_DEPTH 4096

TALMOR_BEGIN_DECLS

/* ---- The polygon slice and its knives ----------------------------------------------- */

/*
** SliceCreate: a new slice with its own edit context, empty outline, cut
** list and inner points; out of memory frees what was made and passes to
** the caller's frame (null when no frame takes it).  SliceDestroy: frees
** the slice, its edit context, both edge lists, its scratch and inner
** points (null does nothing).
** SliceStart: takes (slice, mesh, base mesh, polygon, use-polygon-axis
** flag); the edit context takes the meshes and the polygon as its search
** polygon (without its points), the slice takes the polygon's normal and,
** with the flag, its axis; the outline gets the polygon's edges (each its
** own source edge) and the cut count is reset.  A start on other meshes
** than the last first empties the context's search (its points belong to
** the meshes cut before).  A second start without
** SliceDone or SliceAbort adds to the outline left.  Failures free the
** outline and pass to the caller's frame.
** SliceDone: takes a slice; with cuts made, unwraps the outline and its
** cut edges into new polygons through the edit context (its new-polygon
** hook sees them) and, when the unwrap succeeded, deletes the cut polygon
** through it (its delete hook, else MeshFreePolygon); then frees the
** outline and the inner points.  The number of cuts (not a result code);
** the cut edges stay readable in SliceNewEdgeList until the next start.
** Raised failures pass to the caller's frame.
** SliceAbort: frees the outline and the inner points; the points the
** knives made and the split edges stay in the mesh.  0.
*/
TALMOR_API PolySlice *SliceCreate(void);
TALMOR_API void SliceDestroy(PolySlice *slice);
TALMOR_API void SliceStart(PolySlice *slice, Mesh *mesh, Mesh *base, Polygon *polygon,
                           int32_t usePolygonAxis);
TALMOR_API uint32_t SliceDone(PolySlice *slice);
TALMOR_API int32_t SliceAbort(PolySlice *slice);
/*
** Knives cut the started polygon: where the segment crosses an outline
** edge its end point is taken or a point is made on it (the edit
** context's mid point; the edge is split); a segment end whose projection
** onto the polygon's plane lies inside becomes an inner point (made once
** per asked position, or an existing corner within the tolerance); then the
** points, ordered along the segment, are joined by cut edges where the
** midpoint of a pair lies inside the polygon (each a cut).  With
** noCrossEdges set no cut edge is added.  A two-point polygon crossed at
** two points counts one cut.  More crossings than outline edges: the
** failed-check line and 0x85200004 raised into the caller's frame; the
** points made stay.
** SliceKnife: takes (slice, mesh, point a, point b), positions read in the
** mesh.  SliceKnifeByLine: takes (slice, position a, position b); equal
** positions do nothing.
*/
TALMOR_API void SliceKnife(PolySlice *slice, Mesh *mesh, Vertex *a, Vertex *b);
TALMOR_API void SliceKnifeByLine(PolySlice *slice, const Vector *a, const Vector *b);
/*
** A knife point: a point on the polygon edge (edgeFirst, edgeSecond), in
** either direction, at t (0 at edgeFirst), or with atVertex set the vertex
** itself; vertex holds the point's position; mesh is the vertex's mesh.
** SliceKnifePols: takes (slice, point a, point b); each point on an edge
** is found on the outline node of its edge (or on the piece of that edge
** it falls on, after earlier cuts): the edge's end for t 0 or 1, else a mid
** point splitting it; other nodes are cut by the segment between the two
** points (within the edit tolerance); points at a vertex are placed inside
** as segment ends are; then cut edges as the segment knives make them (the
** noCrossEdges flag is not read).  SliceKnifeEdges: takes (slice, point);
** only inserts the point into the outline, one cut when it was found.
** Failures as the segment knives'.
*/
typedef struct SliceKnifePoint {
  Mesh *mesh;
  Vertex *edgeFirst;
  Vertex *edgeSecond;
  uint64_t atVertex;
  Vertex *vertex;
  double t;
} SliceKnifePoint;
TALMOR_API void SliceKnifePols(PolySlice *slice, const SliceKnifePoint *a,
                               const SliceKnifePoint *b);
TALMOR_API void SliceKnifeEdges(PolySlice *slice, const SliceKnifePoint *point);
/*
** Accessors.  SliceTestAxis: the slice's axis test, read and changed in
** place; SliceSetTestAxis copies one in; SliceSetAxis: the plane of
** principal axis 0, 1 or 2.  SliceSetTolerance: the absolute tolerance of
** the edit context's vertex table, switched on.  SliceEnableShared: the
** context's shared flag.  SliceSetNoCrossEdges.  SliceSetNewPolygon /
** SliceSetDelPolygon: the context's hooks.  SlicePolygon, SliceEditMesh,
** SliceBaseMesh: the context's.  SlicePolygonBound: its search box.
** SliceNewVertexList: its search list.  SliceEdgeList / SliceNewEdgeList:
** the outline / the cut edges.
*/
TALMOR_API AxisTest *SliceTestAxis(PolySlice *slice);
TALMOR_API void SliceSetTestAxis(PolySlice *slice, const AxisTest *axis);
TALMOR_API void SliceSetAxis(PolySlice *slice, int32_t axis);
TALMOR_API void SliceSetTolerance(PolySlice *slice, double tolerance);
TALMOR_API void SliceEnableShared(PolySlice *slice, uint32_t flag);
TALMOR_API void SliceSetNoCrossEdges(PolySlice *slice, uint32_t flag);
TALMOR_API void SliceSetNewPolygon(PolySlice *slice, PolEditNewPolygonFunc callback, void *data);
TALMOR_API void SliceSetDelPolygon(PolySlice *slice, PolEditDelPolygonFunc callback, void *data);
TALMOR_API Polygon *SlicePolygon(PolySlice *slice);
TALMOR_API Mesh *SliceEditMesh(PolySlice *slice);
TALMOR_API Mesh *SliceBaseMesh(PolySlice *slice);
TALMOR_API BBox *SlicePolygonBound(PolySlice *slice);
TALMOR_API Ord *SliceNewVertexList(PolySlice *slice);
TALMOR_API EList *SliceEdgeList(PolySlice *slice);
TALMOR_API EList *SliceNewEdgeList(PolySlice *slice);

/* ---- Start-up and the tools' objects ------------------------------------------------ */

/*
** PVEditStartup: counted start of the unit; only the call that brings the
** count to 1 works: starts the mesh meta-data (PVMathStartup), makes the
** freeze-record list and defines the object types "solidDrill" (interface
** 0D6D30C6-0DEB-4848-A9F9-731472255BA9: 3 Clear, 4 AddMesh, 5 Execute) and
** "polygonSlice" (99C623EE-0873-4DB5-90DF-CC9460DA8FA8: 3 SetAxis, 4
** SetAxisVector, 5 Start, 6 KnifeByLine, 7 Done); types defined before are
** kept.  1; a failed first start undoes what it did, leaves the count at 0
** and passes the failure to the caller's frame (0 without one).
** PVEditShutdown: counted stop; the call that brings the count to 0 stops
** the meta-data; a stop at 0 changes nothing.  The types stay defined.
** SliceToExport / SolidDrillToExport: takes a tool; a new object holding
** it (one reference; the last release destroys the tool), null for null.
** Arms nothing; raises as XObjectAllocate (before start-up: no type).
** SliceFromExport / SolidDrillFromExport: takes an object; the tool held by
** a "polygonSlice" / "solidDrill" object, null for any other object.
** The methods take the object first, answer 0 or a failure code (never
** raising; 0x80000001 answered as 0x80000000) and 0x80000000 for an object
** of another type or a mesh object without a mesh.  AddMesh and Execute
** turn a 4x4 matrix (row vectors) into a tool transform as
** TVXfrmFromMatrix; Execute (mesh, matrix or null, mark mode, drill mode,
** material or null, monitor object or null) sets the target, runs the
** drill with the object's "monitor" interface (released in every case),
** finalizes it and answers the drill's result; a mode above 7 is refused
** before anything changes.  Start (mesh object, polygon, own-axis flag)
** starts the slice on the mesh and its instance root; KnifeByLine (two
** positions) answers 0; Done answers the number of cuts.
*/
/*
** The two interfaces by slot (0 to 2 are every object's query, add
** reference and release), with the methods' types; reach a method as
** XCOM_METHOD(object, IKxSolidDrillExecute, IKxSolidDrillExecuteFunc).
*/
typedef enum IKxSolidDrill {
  IKxSolidDrillClear = 3,
  IKxSolidDrillAddMesh = 4,
  IKxSolidDrillExecute = 5,
  IKxSolidDrillSlots = 6
} IKxSolidDrill;
typedef KxResult (*IKxSolidDrillClearFunc)(XObject self);
typedef KxResult (*IKxSolidDrillAddMeshFunc)(XObject self, XObject mesh, const Matrix4 *xfrm);
typedef KxResult (*IKxSolidDrillExecuteFunc)(XObject self, XObject mesh, const Matrix4 *xfrm,
                                             uint32_t markMode, uint32_t mode,
                                             const char *material, XObject monitor);
typedef enum IKxPolygonSlice {
  IKxPolygonSliceSetAxis = 3,
  IKxPolygonSliceSetAxisVector = 4,
  IKxPolygonSliceStart = 5,
  IKxPolygonSliceKnifeByLine = 6,
  IKxPolygonSliceDone = 7,
  IKxPolygonSliceSlots = 8
} IKxPolygonSlice;
typedef KxResult (*IKxPolygonSliceSetAxisFunc)(XObject self, int32_t axis);
typedef KxResult (*IKxPolygonSliceSetAxisVectorFunc)(XObject self, const Vector *normal);
typedef KxResult (*IKxPolygonSliceStartFunc)(XObject self, XObject mesh, Polygon *polygon,
                                             uint32_t ownAxis);
typedef KxResult (*IKxPolygonSliceKnifeByLineFunc)(XObject self, const Vector *a,
                                                   const Vector *b);
typedef KxResult (*IKxPolygonSliceDoneFunc)(XObject self);

TALMOR_API int32_t PVEditStartup(void);
TALMOR_API void PVEditShutdown(void);
TALMOR_API XObject SliceToExport(PolySlice *slice);
TALMOR_API XObject SolidDrillToExport(SolidDrill *drill);
TALMOR_API PolySlice *SliceFromExport(XObject object);
TALMOR_API SolidDrill *SolidDrillFromExport(XObject object);

/* ---- The solid drill ------------------------------------------------------------------ */

/*
** The solid drill cuts the selected polygons of a target mesh along the
** surfaces of closed operand meshes and keeps, drops or tags the pieces by
** whether they lie inside the operands (a ray parity test).  Modes: 0 keep
** the target inside the operands; 1 keep it outside; 2 give the pieces
** inside the material named; 3 cut only; 4 union, 5 intersection, 6
** subtraction (operand surface copied with reversed winding), 7 both
** surfaces cut and merged.  In modes 4 to 7 the operands are cut by the
** target as it was before and their remaining polygons are copied into the
** target (marked 0x40), points shared where the cuts meet, with their tags,
** flags and the corner values of the maps the target has by name.  Before
** a boolean, a selected target polygon that is not planar and whose box
** meets an operand's is cut as its triangles; it comes back whole when none
** of them was cut or dropped.
** SolidDrillCreate: a new drill without operands, or null after a failure
** with no frame to take it.  SolidDrillDestroy: frees the drill and its
** operands (null does nothing).  SolidDrillClear: frees the operands and
** clears the result; 0.
** SolidDrillAddMesh: takes (drill, mesh, transform or null); appends the
** operand, keeping its own copy of a transform that is not the identity;
** validates the mesh's point positions, point polygons and edges.  0,
** 0x80000000 for a null drill or mesh, or the failure code.
** SolidDrillSetExecuteMesh: takes (drill, target mesh, transform or null,
** mark mode of the target polygons, 0: all); an instance is made over a
** mesh of an item while undo records, else the mesh itself is edited; the
** transform is kept by address unless null or the identity.  0,
** 0x80000000 for a null drill or mesh, or the failure code.
** SolidDrillExecute: takes (drill, mode 0-7, material or null, monitor
** ("monitor" interface: slot 3 the polygon count of each pass, slot 4 once
** per polygon; a negative answer stops the drill with that code) or null);
** 0; 0x85200007 when a boolean mode met an open target or operand (the
** drill still runs); 0x80000000 without an execute mesh or for another
** mode, nothing touched; else the failure code (0x85200004, 0x85200005,
** 0x80000002, a monitor's), the target keeping what was cut.  Switches the
** process-wide symmetry off while it cuts and restores it in every case.
** A new drill searches the meshes through their cached meta-data (polygon
** octree, boxes, normals; a boolean on an instance that has changed nothing
** takes its source as the target before cutting); the mesh-edit object's
** Execute asks for private box trees instead unless the target is a mesh
** of an item edited while undo records.  Operands with no transform on
** either side that are their item's automatic mesh are cut in an instance
** over it; every other operand in a temporary copy.
** SolidDrillFinalize: takes a drill; reports the change (bits 3) and merges
** an instance into the target; the execute mesh is cleared.  0 or the
** failure code.
*/
TALMOR_API SolidDrill *SolidDrillCreate(void);
TALMOR_API void SolidDrillDestroy(SolidDrill *drill);
TALMOR_API KxResult SolidDrillClear(SolidDrill *drill);
TALMOR_API KxResult SolidDrillAddMesh(SolidDrill *drill, Mesh *mesh, const struct TVXfrm *xfrm);
TALMOR_API KxResult SolidDrillSetExecuteMesh(SolidDrill *drill, Mesh *mesh,
                                             const struct TVXfrm *xfrm, uint32_t markMode);
TALMOR_API KxResult SolidDrillExecute(SolidDrill *drill, uint32_t mode, const char *material,
                                      XObject monitor);
TALMOR_API KxResult SolidDrillFinalize(SolidDrill *drill);
/*
** SolidDrillCreateElementGroup: a new element group with the drill's four
** lists in order: 0 "intersecting" (edges: the cuts of the target pass
** that are edges of the result), 1 "geometry" (the target's other
** polygons), 2 "driver" (polygons copied from operands), 3 "stencil"
** (target polygons given the material); null when it cannot be made.
** SolidDrillSetElementGroup: takes (drill, group or null); each execution
** then adds its elements to the group's lists (the group is not owned and
** not emptied first); null stops the reports.
*/
TALMOR_API struct PModelElementGroup *SolidDrillCreateElementGroup(void);
TALMOR_API void SolidDrillSetElementGroup(SolidDrill *drill, struct PModelElementGroup *group);

/*
** Mesh maps: a new mesh built from one vertex map of a source mesh, with
** links both ways between their polygons and points (a snapshot: later
** edits of the source do not reach it).
** MeshMapCreate(map, mesh, flags): every polygon of the mesh with a value
** at each corner (VMapEval) becomes a polygon of the new mesh, of the same
** type and tags, whose corners stand at the values' first three components
** (missing ones 0); polygons without get none.  The low four bits are the
** weld mode: 0 a point per corner; 2 continuous source points give one map
** point and map points whose first two components agree are one; any other
** value: continuous source points give one map point, the other corners of
** one source point share where all three components agree.  Map points take
** their source point's mark word (of its corner in the polygon when not
** continuous), map polygons their source polygon's.  Flags: 0x10 sort the
** map points by their source points' element index; 0x20 keep each map
** point's source-corner UV (MeshMapVertexPositionV); 0x40 copy the mark
** words of the source edges to the map edges.  Null for a null map or mesh;
** out of memory (0x80000002) and a slot that cannot be made (0x80000017)
** leave nothing and pass to the caller's frame.
** Look-ups, null for none: MeshMapGetMesh (the new mesh, owned by the map),
** MeshMapSourceMesh, MeshMapSourcePolygon / MeshMapSourceVertex (of a map
** element), MeshMapPolygonFromSource, MeshMapVertexFromSource (the map
** point at the point's first corner in the polygon; polygon null: the first
** map point linked to it), MeshMapVertexPositionV (the two floats kept with
** flag 0x20).  A map point shared by several source points links to the
** last one placed on it.  MeshMapSourceDiscoVertex / MeshMapSourceDiscoEdge:
** the source point, or the source polygon edge (null when none), with the
** list (set up afresh: it must own no storage) filled with the source
** polygons of the map point's or map edge's polygons.  MeshMapValidateIndex:
** the new mesh's element index, kept in the map.  MeshMapDestroy: frees the
** map and its mesh (null does nothing).
*/
TALMOR_API MeshMap *MeshMapCreate(VMap *map, Mesh *mesh, uint32_t flags);
TALMOR_API Mesh *MeshMapGetMesh(MeshMap *map);
TALMOR_API Mesh *MeshMapSourceMesh(MeshMap *map);
TALMOR_API Polygon *MeshMapSourcePolygon(MeshMap *map, Polygon *polygon);
TALMOR_API Vertex *MeshMapSourceVertex(MeshMap *map, Vertex *vertex);
TALMOR_API Polygon *MeshMapPolygonFromSource(MeshMap *map, Polygon *polygon);
TALMOR_API Vertex *MeshMapVertexFromSource(MeshMap *map, Vertex *vertex, Polygon *polygon);
TALMOR_API Vertex *MeshMapSourceDiscoVertex(MeshMap *map, Vertex *vertex, Ord *list);
TALMOR_API struct MeshEdge *MeshMapSourceDiscoEdge(MeshMap *map, Vertex *a, Vertex *b,
                                                   Ord *list);
TALMOR_API struct MeshIndexTable *MeshMapValidateIndex(MeshMap *map);
TALMOR_API const float *MeshMapVertexPositionV(MeshMap *map, Vertex *vertex);
TALMOR_API void MeshMapDestroy(MeshMap *map);

/*
** Smoothing (see talmor/pvedit/pesmooth.cpp).  MeshSmoothing: takes
** (mesh, 'MORF' or 'SPOT' map or null, mark mode, strength, iterations,
** flags: 1 corners fixed, 2 borders fixed, 4 sharp edges fixed (angle in
** radians), 8 keep on the surface; angle, setter or null, setter data);
** every smoothed point's result goes to the setter (data, point,
** double[3]).  UVSmoothing: takes (texture map, mark mode, strength,
** iterations, flags 1 and 2, setter or null, setter data); the setter gets
** (data, point, polygon or null, float[2]) for each stored UV value that
** changes.  Neither writes the mesh but the cleared mark bits of fixed
** points; failures (0x80000002, 0x80000017) release what was made and pass
** to the caller's frame.
*/
typedef void (*MeshSmoothSetFunc)(void *data, Vertex *vertex, const double *position);
typedef void (*UVSmoothSetFunc)(void *data, Vertex *vertex, Polygon *polygon, const float *uv);
TALMOR_API void MeshSmoothing(Mesh *mesh, VMap *map, uint32_t mode, double strength,
                              int32_t iterations, uint32_t flags, double angle,
                              MeshSmoothSetFunc setter, void *data);
TALMOR_API void UVSmoothing(VMap *map, uint32_t mode, double strength, int32_t iterations,
                            uint32_t flags, UVSmoothSetFunc setter, void *data);

/*
** Displacement tables (talmor/pvedit/displace.cpp): a plain copy of the
** multiresolution displacements of 'PSUB' polygons, pasted back onto the
** same polygons after an edit that keeps them.  DisplaceTableStore: takes
** (mesh, mark mode); a table with each passing 'PSUB' polygon's
** displacements and base positions, null for a mesh without
** multiresolution displacement.  DisplaceTableEnumPols: takes (table, mark
** mode, callback); callback(polygon, its table, table) for each passing
** stored polygon.  DisplaceTableDestory: frees the table and every entry
** (null does nothing).  PolEditStoreDisplaceTable: takes (context, mark
** mode); the table of the base mesh, kept in the context's list with a
** mesh undo action; null when none.  PolEditRestoreDisplaceTable: takes
** (context, a word not read, callback or null, data); pastes every kept
** table back in object space, each entry first handed to callback(polygon,
** entry, data), which may change it, then frees the tables and empties the
** list.  Stores raise 0x80000002 with nothing kept.
*/
struct PSUBDispTable;
typedef void (*DisplaceTablePolyFunc)(Polygon *polygon, struct PSUBDispTable *entry, void *data);
TALMOR_API DisplaceTable *DisplaceTableStore(Mesh *mesh, uint32_t mode);
TALMOR_API void DisplaceTableEnumPols(DisplaceTable *table, uint32_t mode,
                                      DisplaceTablePolyFunc callback);
TALMOR_API void DisplaceTableDestory(DisplaceTable *table);
TALMOR_API DisplaceTable *PolEditStoreDisplaceTable(PolEdit *edit, uint32_t mode);
TALMOR_API void PolEditRestoreDisplaceTable(PolEdit *edit, uint32_t unused,
                                            DisplaceTablePolyFunc callback, void *data);
/*
** Node and spin-quad stores (talmor/pvedit/displace.cpp): the displaced
** nodes of multiresolution polygons recorded before a topology edit, each
** stored polygon laid out as a disc of its own (a pair of polygons sharing
** an edge on one disc) in an implicit UV map that the edit carries along;
** after the edit each node takes the displacement found at its UV place.
** DisplaceStoreNodes: takes (mesh, mark mode); a store of the displaced
** 'PSUB' polygons passing the mode, or null.  DisplaceStoreSpinQuad: takes
** (mesh, Ord of polygon pairs); null when not multiresolution or the list
** is empty or odd.  DisplaceWriteToUVMap: clears the map, writes the disc
** coordinates and remembers it.  DisplaceRestoreNodes: takes (store, mark
** mode, UV map); mode 0 resamples every 'PSUB' polygon, else the polygons
** around the points of those passing it.  DisplaceRestoreSpinQuad: takes
** (store, UV map).  DisplaceMeshDestory: frees a store (null ignored).
** PolEditStoreDisplaceNodes: every layer of the base mesh stored; the
** current layer's store or null.  PolEditStoreDisplaceSpinQuad: takes
** (context, pairs).  PolEditRestoreDisplaceNodes: takes (context, mark
** mode); restores and frees the context's stores in order.
*/
TALMOR_API DisplaceMesh *DisplaceStoreNodes(Mesh *mesh, uint32_t mode);
TALMOR_API DisplaceMesh *DisplaceStoreSpinQuad(Mesh *mesh, Ord *polygons);
TALMOR_API void DisplaceWriteToUVMap(DisplaceMesh *store, VMap *map);
TALMOR_API void DisplaceRestoreNodes(DisplaceMesh *store, uint32_t mode, VMap *map);
TALMOR_API void DisplaceRestoreSpinQuad(DisplaceMesh *store, VMap *map);
TALMOR_API void DisplaceMeshDestory(DisplaceMesh *store);
TALMOR_API DisplaceMesh *PolEditStoreDisplaceNodes(PolEdit *edit);
TALMOR_API DisplaceMesh *PolEditStoreDisplaceSpinQuad(PolEdit *edit, Ord *polygons);
TALMOR_API void PolEditRestoreDisplaceNodes(PolEdit *edit, uint32_t mode);

/*
** MeshTransform: takes (mesh, transform: row vectors, translation in the
** last row; mirror word).  Moves every point, and the values of the mesh's
** 'NORM' maps (by the inverse transpose of the 3 x 3 part, so they stay
** normal to the moved surface, and made unit again, corner values
** included), 'MORF' maps (turned and scaled by the 3 x 3 part: offsets take
** no translation) and 'SPOT' maps (positions: the whole transform), on an
** instance merged back as one change.  A non-zero mirror word also reverses
** every polygon's winding (surfaces keep their first point, curves turn
** end for end), toggles the "F" of text polygons' justification and carries
** the multiresolution displacements of 'PSUB' polygons over to the
** reversed corners.  Failures (0x80000002) leave the mesh as it was and pass
** to the caller's frame.
*/
TALMOR_API void MeshTransform(Mesh *mesh, const Matrix4 *transform, uint32_t mirror);

/*
** Freezing (talmor/pvedit/freeze.cpp): the polygons whose shape their type
** generates made into faces of a new mesh.  MeshGenerateFreeze: takes
** (mesh, mark mode, flags, zero-ended type list or null, progress monitor
** or null); the new mesh, or null on failure (the code passes to the
** caller's frame; nothing is left behind).  Flags: 1 split quads into two
** triangles, 2 keep a freeze record, 4 positions from the viewport
** tessellation, 8 freeze faces too (into triangles), 16 copy faces
** unchanged.  MeshReshapeFreeze: takes (frozen mesh, source mesh, flags);
** re-poses the frozen points from the source's current shape; 1 when a
** record exists, else 0.  MeshDestroyFreeze: frees the record and the
** mesh.
*/
TALMOR_API Mesh *MeshGenerateFreeze(Mesh *mesh, uint32_t mode, uint32_t flags,
                                    const uint32_t *types, XObject monitor);
TALMOR_API int32_t MeshReshapeFreeze(Mesh *frozen, Mesh *source, uint32_t flags);
TALMOR_API void MeshDestroyFreeze(Mesh *frozen);

/*
** UV overlap detection (talmor/pvedit/uvoverlap.cpp): the polygons of a
** mesh whose layout in a UV map has a fault, grouped into parts.  Check
** mask bits, in the order they run (the first failing one decides): 0x04
** flipped (negative UV area), 0x02 crossing itself, 0x01 overlapping
** another polygon, 0x08 stacked exactly on another island, 0x10 crossing a
** unit UV tile, 0x20 no UV area.  UVOverlappingCreate: takes (mesh, UV map,
** mark mode of the polygons checked (where non-zero, also the marks a
** neighbour needs to be compared), check mask); a record after a full scan,
** or null on failure (0x80000002, 0x80000017 passed on).
** UVOverlappingUpdate: rescans after the mesh or map changed; a failure
** leaves the record without parts (destroy stays safe) and passes on.
** UVOverlappingDestroy (null does nothing), UVOverlappingNumParts,
** UVOverlappingNumPols (over all parts), UVOverlappingPartByIndex: copies
** part index to out (valid until the next update or destroy) and returns
** index, or -1 with out untouched for an index out of range.
*/
typedef struct UVOverlappingPart {
  Mesh *mesh;
  VMap *map;
  Ord polygons; /* the source polygons */
  BBox box;     /* in UV space, the third component 0 */
} UVOverlappingPart;
TALMOR_API UVOverlapping *UVOverlappingCreate(Mesh *mesh, VMap *map, uint32_t mode,
                                              uint32_t mask);
TALMOR_API void UVOverlappingUpdate(UVOverlapping *record);
TALMOR_API void UVOverlappingDestroy(UVOverlapping *record);
TALMOR_API uint32_t UVOverlappingNumParts(UVOverlapping *record);
TALMOR_API uint32_t UVOverlappingNumPols(UVOverlapping *record);
TALMOR_API int32_t UVOverlappingPartByIndex(UVOverlapping *record, int32_t index,
                                            UVOverlappingPart *out);

/* ---- Vertex tables and the point tree ---------------------------------------------- */

/*
** VerxTableCreate: takes (zero-ended list of vertex-map type codes, or
** null); a new table with the standard vertex key (VerxKeyVertex), an
** empty leaf as its root and the absolute tolerance off.  The list (kept,
** not copied: it must outlive the table) names the maps whose values must
** agree before VerxTableFind merges two points; a list whose first code is
** 0 means every map.  VerxTableCreateKeyed: the same with the caller's key.
** Both raise 0x80000002 with nothing kept; the caller ends the table with
** VerxTableDestroy (null does nothing).
*/
TALMOR_API VerxTable *VerxTableCreate(const uint32_t *types);
TALMOR_API VerxTable *VerxTableCreateKeyed(const uint32_t *types, VerxKeyFunc key);
TALMOR_API void VerxTableDestroy(VerxTable *table);
/*
** VerxTableAdd: takes (table, entry); inserts the entry (VerxTreeInsert at
** depth 0) and keeps the new root; 1.  An entry whose key gives no
** coordinates is left out.  Raises 0x80000000 when the entry would lie
** deeper than 4096 levels (the table is left as it was); a split that runs
** out of memory leaves the table as it was, without the entry, and raises
** 0x80000002.
** VerxTableClear: empties the table (a new empty leaf with the table's
** key; record, type list and tolerance stay); 1.  Raises 0x80000002 with
** the table as it was.
** VerxTableSetTolerance: takes (table, on flag, absolute tolerance per axis).
*/
TALMOR_API int32_t VerxTableAdd(VerxTable *table, void *entry);
TALMOR_API int32_t VerxTableClear(VerxTable *table);
TALMOR_API void VerxTableSetTolerance(VerxTable *table, uint32_t on, double tolerance);
/*
** VerxTableFind: takes (table, point); an entry at the point's position
** (both read through the point's mesh, equal by FVecEqual) whose values in
** the listed maps agree (both present and equal by FVecEqual; a value on
** one side only refuses the merge for 'MORF' and 'SPOT' maps alone), or
** null.  VerxTableFindPos: takes (table, float position[3]); an entry at
** the position: with the absolute tolerance on, within it on each axis
** (differences in float, compared in double), else equal by FVecEqual over
** the key's component count; null when none.  The descent decides sides
** with FCompare's relative tolerance in both.  Neither raises.
*/
TALMOR_API void *VerxTableFind(VerxTable *table, Vertex *vertex);
TALMOR_API void *VerxTableFindPos(VerxTable *table, const float *position);
/*
** VerxKeyVertex: the standard key of a point: its float position in its
** own mesh when that is an instance, else from its mesh's point-position
** meta-data; writes 3.  Null for a point without a position.
*/
TALMOR_API const float *VerxKeyVertex(void *vertex, int32_t *count);
/*
** VertexEqual: takes (mesh, point a, point b, zero-ended type list or
** null); 0 when their float positions (read through mesh) differ or a
** listed map holds different values for them, or a 'MORF' or 'SPOT' value
** on one of them only; 1 when another listed map holds a value on one of
** them only; else 2.  Without a list: 2 for equal positions.
*/
TALMOR_API int32_t VertexEqual(Mesh *mesh, Vertex *a, Vertex *b, const uint32_t *types);
/*
** SortVertexArray: takes (mesh, point array, count); sorts the array in
** place by decreasing coordinate along the longest side of the points' box
** (z when they all lie at one place), not stably.  A point is read through
** mesh when its mesh has mesh's instance root, else through its own mesh.
** The mesh and axis are process-wide while the sort runs: one sort at a
** time in the process.  Raises nothing.
*/
TALMOR_API void SortVertexArray(Mesh *mesh, Vertex **vertices, uint32_t count);

/*
** The point tree.  A node is a leaf (flag 0x100) of up to 32 entries kept
** in ascending order of their coordinate on the leaf's axis (the low two
** flag bits), equal coordinates in order of insertion, or an inner node
** whose below subtree holds the entries under its split value on its axis
** and whose above subtree the others.  Every node of a tree has one key.
** VerxTreeNewLeaf: an empty leaf (axis 0).  VerxTreeNewInner: an inner node
** without children.  Both raise 0x80000002.
** VerxTreeInsert: takes (subtree, entry, depth of the subtree's root); the
** subtree's new root (callers always keep it).  A full leaf splits at its
** median: a new inner node on the leaf's axis, split halfway between the
** 16th and 17th coordinates, the 16 lower entries in a new leaf below and
** the 16 upper ones left above, each half refilled with its own axis.
** Raises 0x80000000 when the entry would lie below level 4096 (nothing
** changed); a split that runs out of memory returns the subtree unchanged,
** without the entry, and hands 0x80000002 on to the caller's frame record.
** VerxTreeFill: takes (leaf, entries, n <= 32); refills the leaf from the
** entries: its axis that of the largest extent (ties to the later axis;
** for planar keys y when its extent is at least x's), then the entries in
** order.  VerxTreeSearch: takes (subtree, float position, axis mask (0 at
** the top), match test or null, its data); the first matching entry in
** visiting order, or null.  A position within FCompare's tolerance of a
** split visits the above side, then the below side, until a later node on
** that axis decides; without a test an entry matches by FVecEqual over the
** key's count.  Leaves keep the coordinates their entries' keys gave when
** the entries came in: a test is handed those, and an entry moved later is
** found where it was added.  Iterative; raises nothing.  VerxTreeFree: frees a subtree
** (null does nothing).  The node's fields are in talmor/pvedit/pveditint.h.
*/
TALMOR_API VerxNode *VerxTreeNewLeaf(VerxKeyFunc key);
TALMOR_API VerxNode *VerxTreeNewInner(VerxKeyFunc key);
TALMOR_API VerxNode *VerxTreeInsert(VerxNode *node, void *entry, int32_t depth);
TALMOR_API void VerxTreeFill(VerxNode *leaf, void *const *entries, int32_t n);
TALMOR_API void *VerxTreeSearch(VerxNode *node, const float *position, uint32_t mask,
                                VerxMatchFunc match, void *data);
TALMOR_API void VerxTreeFree(VerxNode *node);

/* ---- The polygon edit context: life cycle, accessors and the search ------------------ */

/*
** PolEditCreate: a new context: no meshes, no current polygon, the Y axis
** as test axis, search off with tolerance 0, an empty search list and
** vertex table, a new position source, part 0, vertex-map copies stale.
** Runs in a checkpoint frame: out of memory (0x80000002) frees what was
** made and passes to the caller's frame; null when no frame takes it.
** PolEditDestroy: frees the context and all it owns (null does nothing);
** it commits and rolls back nothing: every change is in the mesh already.
*/
TALMOR_API PolEdit *PolEditCreate(void);
TALMOR_API void PolEditDestroy(PolEdit *edit);
/*
** PolEditSetMesh: takes (context, edit mesh, base mesh: the mesh itself or
** a mesh up its instance chain); the base mesh's point-position meta-data
** (null for a null base mesh).  A new base mesh marks the vertex-map copies
** stale and empties the mid-point hash; while searching (and not shared)
** it also refills the vertex table from the search list.  A new edit mesh
** gets a new part slot on its instance root unless the part is negative.
** The morph map is cleared.  The slot's allocation may raise 0x80000017 or
** 0x80000002 into the caller's frame.
*/
TALMOR_API MeshPointPositions *PolEditSetMesh(PolEdit *edit, Mesh *mesh, Mesh *base);
/*
** Accessors: PolEditMesh, PolEditBaseMesh, PolEditPolygon (the current
** polygon); PolEditIUpdateMesh: the edit mesh when it is procedural, else
** the base mesh (the mesh whose change the caller announces);
** PolEditTestAxis: the context's axis test, read and changed in place;
** PolEditTolerance: the search tolerance; PolEditGetVPos: the position
** source.
*/
TALMOR_API Mesh *PolEditMesh(PolEdit *edit);
TALMOR_API Mesh *PolEditBaseMesh(PolEdit *edit);
TALMOR_API Polygon *PolEditPolygon(PolEdit *edit);
TALMOR_API Mesh *PolEditIUpdateMesh(PolEdit *edit);
TALMOR_API AxisTest *PolEditTestAxis(PolEdit *edit);
TALMOR_API double PolEditTolerance(PolEdit *edit);
TALMOR_API VPos *PolEditGetVPos(PolEdit *edit);
/*
** PolEditSetPolygon: takes (context, mesh, polygon or null); the polygon
** becomes current; a polygon also sets the test axis to its plane
** (SymSafePolygonSetTestAxis in mesh), the tolerance to its size tolerance
** and, while the part slot exists, the part to its connected part in mesh.
** The search mode is not changed.  PolEditSetPart: stores the part number
** (negative: the next new edit mesh gets no part slot).
*/
TALMOR_API void PolEditSetPolygon(PolEdit *edit, Mesh *mesh, Polygon *polygon);
TALMOR_API void PolEditSetPart(PolEdit *edit, int32_t part);
/*
** PolEditSetVerxTolerance: takes (context, tolerance); the vertex table's
** previous absolute tolerance; stores the new one, on when above 0.
** PolEditSetMorph: takes (context, map or null); with a map and an instance
** as base mesh, the map (translated to the edit mesh's own layer when it
** belongs to another mesh) becomes the context's morph map and the position
** source's; otherwise the source's morph is cleared and the context's kept.
** PolEditSetNewPolygon / PolEditSetDelPolygon: take (context, callback or
** null, its data); null restores the mesh's own creation and deletion.
*/
TALMOR_API double PolEditSetVerxTolerance(PolEdit *edit, double tolerance);
TALMOR_API void PolEditSetMorph(PolEdit *edit, VMap *map);
TALMOR_API void PolEditSetNewPolygon(PolEdit *edit, PolEditNewPolygonFunc callback, void *data);
TALMOR_API void PolEditSetDelPolygon(PolEdit *edit, PolEditDelPolygonFunc callback, void *data);
/*
** The merge search.  Points join the search list; the vertex table holds
** those of its points that pass the current search: they have a context
** position (read through the edit mesh when their mesh shares the base
** mesh's instance root, else through their own mesh) and, unless the
** context is shared, that instance root.
** PolEditSetSearch: takes (context, mode, tolerance); stores both; a
** non-zero mode refills the table from the whole list.
** PolEditSetSearchBox: takes (context, box or null, tolerance); a null box
** turns the search off (mode 0) and changes nothing else; a box refills the
** table from the list's points strictly inside it, stores the tolerance
** and sets mode 1.
** PolEditSetSearchPolygon: takes (context, polygon or null, mode); the
** polygon becomes current; null or mode 0 turn the search off (a polygon
** still sets the test axis); else the search box becomes the polygon's
** bounds grown by their tolerance (which becomes the search tolerance),
** the part the polygon's, mode 2 adds the polygon's points to the list and
** table, and the table is refilled from the box; mode 1.
** PolEditClearSearch: empties the table and the list; the mode stays.
** PolEditSetVrts / PolEditSetVrtsSearchBox: take (context, mark mode[,
** box]); empty the table, then add every live point of the edit mesh that
** passes the mark mode (and lies in the box, bounds included) to the table
** and the list (PolEditSearchVisitor); mode, tolerance and the list's
** earlier points stay.  Refills raise 0x80000000 (a table too deep) or
** 0x80000002 into the caller's frame.
*/
TALMOR_API void PolEditSetSearch(PolEdit *edit, uint32_t mode, double tolerance);
TALMOR_API void PolEditSetSearchBox(PolEdit *edit, const BBox *box, double tolerance);
TALMOR_API void PolEditSetSearchPolygon(PolEdit *edit, Polygon *polygon, uint32_t mode);
TALMOR_API void PolEditClearSearch(PolEdit *edit);
TALMOR_API void PolEditSetVrts(PolEdit *edit, uint32_t mode);
TALMOR_API void PolEditSetVrtsSearchBox(PolEdit *edit, uint32_t mode, const BBox *box);
/*
** PolEditSearchVisitor: the visitor of PolEditSetVrts (point, context,
** box or null); 0.  PolEditSearchVertex: takes (context, float position);
** the first point of the vertex table that PolEditVertexMatch accepts, or
** null.  PolEditVertexMatch: takes (candidate, its position, searched
** position, context); non-zero on a match: a stamped live candidate of the
** edit mesh from another part never matches; else within the table's
** absolute tolerance when on, else within the search tolerance while
** searching, else equal by FVecEqual (per axis, differences in float).
** Neither raises.
*/
TALMOR_API int32_t PolEditSearchVisitor(Vertex *vertex, void *edit, void *box);
TALMOR_API Vertex *PolEditSearchVertex(PolEdit *edit, const float *position);
TALMOR_API int32_t PolEditVertexMatch(void *candidate, const float *candidatePos,
                                      const float *position, void *edit);
/* PolEditMidHash: the hash of a mid-point entry: the sum of the low 32 address bits of its ends. */
TALMOR_API uint32_t PolEditMidHash(const void *entry);

/* ---- Polygons and points made through the context ----------------------------------- */

/*
** PolEditNewPolygon: takes (context, prototype or null, count, points,
** reverse flag); the new polygon of the edit mesh: with a prototype the
** new-polygon callback's result, or without one MeshNewPolygonProto; with
** no prototype a face (MeshNewPolygon; the callback is not called).
** PolEditNewPolygonOfType: the same, a polygon without prototype getting
** the type given.  While the context holds displacement stores the new
** polygon gets mark 0x200.  Failures of the mesh pass to the caller's frame.
** PolEditMakePolygon: the same, the list turned to start at its first
** convex corner (against the prototype's normal) when the prototype is a
** face of 4 points or more whose first corner is not convex; runs in a
** checkpoint frame (0x80000002 passes on, null).
** PolEditNewQuad: takes (context, prototype or null, points a, b, c, d,
** each may be null); the polygon of the distinct points in order (a repeat
** of the last or the first is dropped), or null for none.
*/
TALMOR_API Polygon *PolEditNewPolygon(PolEdit *edit, Polygon *prototype, uint32_t count,
                                      Vertex *const *vertices, int32_t reverse);
TALMOR_API Polygon *PolEditNewPolygonOfType(PolEdit *edit, Polygon *prototype, uint32_t count,
                                            Vertex *const *vertices, int32_t reverse,
                                            PolyType *type);
TALMOR_API Polygon *PolEditMakePolygon(PolEdit *edit, Polygon *prototype, uint32_t count,
                                       Vertex *const *vertices, int32_t reverse);
TALMOR_API Polygon *PolEditNewQuad(PolEdit *edit, Polygon *prototype, Vertex *a, Vertex *b,
                                   Vertex *c, Vertex *d);
/*
** PolEditCopyPolygon: takes (context, source mesh, polygon, reverse flag);
** a copy of the polygon (as its own prototype) over points found or made
** (PolEditNewVertex) at its points' positions in the source mesh.  Runs in
** a checkpoint frame: 0x80000002 passes to the caller's frame (null); the
** points made so far stay in the mesh.
** PolEditRenewVList: takes (context, polygon, count, points, reverse flag);
** the polygon record the edit mesh may change, now over the points (with
** the flag: the first kept, the rest reversed); nothing else changes and
** nothing is sent.  PolEditDelPolygon: takes (context, polygon); the delete
** callback's result, or 0 after MeshFreePolygon.
*/
TALMOR_API Polygon *PolEditCopyPolygon(PolEdit *edit, Mesh *source, Polygon *polygon,
                                       int32_t reverse);
TALMOR_API Polygon *PolEditRenewVList(PolEdit *edit, Polygon *polygon, uint32_t count,
                                      Vertex *const *vertices, int32_t reverse);
TALMOR_API int32_t PolEditDelPolygon(PolEdit *edit, Polygon *polygon);
/*
** Points.  Each made point gets mark 0x200; while searching, a point the
** search finds is returned as it is, and a made point joins the search
** (table, list, part stamp) unless the mode has bit 0x10.
** PolEditNewVertex: takes (context, double position); found or made.
** PolEditNewLoneVertex: always made, never searched or joined.
** PolEditCopyVertex: takes (context, source point, position); found, or
** made with the source's continuous values (no position map, no edge map
** but 'SUBV').  PolEditCopyVrtOfPol: takes (context, source, polygon or
** null, position); found, or made with the source's values as seen in the
** polygon (assigned there), or without one its continuous values and its
** corner values in each polygon around it (no edge map).  Failures of the
** mesh pass to the caller's frame.
*/
TALMOR_API Vertex *PolEditNewVertex(PolEdit *edit, const double *position);
TALMOR_API Vertex *PolEditNewLoneVertex(PolEdit *edit, const double *position);
TALMOR_API Vertex *PolEditCopyVertex(PolEdit *edit, Vertex *source, const double *position);
TALMOR_API Vertex *PolEditCopyVrtOfPol(PolEdit *edit, Vertex *source, Polygon *polygon,
                                       const double *position);
/*
** PolEditSplineVertsCreate: takes (context, spline, sampling value, fixed
** flag); the points found or made (as PolEditNewVertex) at the spline's
** samples, in order, a repeat of the last or first point dropped, and a
** closing sample on the start given the first point again.  The value goes
** to the sampler: SplineScanFixed with the flag, else SplineScanF (both read
** it as their angle).  Runs in a checkpoint frame: 0x80000002 passes on
** (null), the list freed.  The caller frees the list (see its record).
*/
TALMOR_API PolEditSplineVerts *PolEditSplineVertsCreate(PolEdit *edit, Spline *spline,
                                                        double value, int32_t fixed);

/* ---- Vertex maps through the context ------------------------------------------------- */

/*
** Every map given is first translated to the edit mesh's own copy (its
** layer over the map, made on first use) unless it is the edit mesh's.
** The setters do nothing while the context lacks an edit or a base mesh,
** and remove the value for a null value; the getters answer null then.
** PolEditVMapSet / Get: a point's continuous value.  PolEditVMapPSet /
** PGet: its value in a polygon.  PolEditVMapESet / EGet: the value of the
** pair (a, b).  PolEditVMapAssign: VMapAssign (null removes the corner
** value).  PolEditVMapEval: the corner value, else the continuous one.
** Writes raise 0x80000002.
*/
TALMOR_API void PolEditVMapSet(PolEdit *edit, VMap *map, Vertex *vertex, const float *value);
TALMOR_API const float *PolEditVMapGet(PolEdit *edit, VMap *map, Vertex *vertex);
TALMOR_API void PolEditVMapPSet(PolEdit *edit, VMap *map, Vertex *vertex, Polygon *polygon,
                                const float *value);
TALMOR_API const float *PolEditVMapPGet(PolEdit *edit, VMap *map, Vertex *vertex,
                                        Polygon *polygon);
TALMOR_API void PolEditVMapESet(PolEdit *edit, VMap *map, Vertex *a, Vertex *b,
                                const float *value);
TALMOR_API const float *PolEditVMapEGet(PolEdit *edit, VMap *map, Vertex *a, Vertex *b);
TALMOR_API void PolEditVMapAssign(PolEdit *edit, VMap *map, Vertex *vertex, Polygon *polygon,
                                  const float *value);
TALMOR_API const float *PolEditVMapEval(PolEdit *edit, VMap *map, Vertex *vertex,
                                        Polygon *polygon);
/*
** PolEditVMapValidate: makes the edit mesh's copies of all its maps but
** positions when they are stale (after creation or a new base mesh).
** PolEditVMapMergeDiscos: takes (context, map, point); folds the point's
** equal corner values back into its continuous value.
** PolEditVMapPCopy: takes (context, point, polygon, source point, source
** polygon); the source's values seen in the source polygon assigned to the
** point in the polygon, in the maps of neither flag 0x1 nor 0x2.
** PolEditVMapMerge: takes (context, point a, point b); VMapMerge(a, b).
** PolEditVMapPECopy: takes (context, polygon, source polygon, reverse flag);
** the source's corner and edge values onto the corresponding points of the
** polygon (only values that exist; nothing is removed).
** All raise 0x80000002.
*/
TALMOR_API void PolEditVMapValidate(PolEdit *edit);
TALMOR_API void PolEditVMapMergeDiscos(PolEdit *edit, VMap *map, Vertex *vertex);
TALMOR_API void PolEditVMapPCopy(PolEdit *edit, Vertex *vertex, Polygon *polygon,
                                 Vertex *source, Polygon *sourcePolygon);
TALMOR_API void PolEditVMapMerge(PolEdit *edit, Vertex *a, Vertex *b);
TALMOR_API void PolEditVMapPECopy(PolEdit *edit, Polygon *polygon, Polygon *source,
                                  int32_t reverse);

/* ---- Interpolated points ------------------------------------------------------------- */

/*
** PolEditAddMidVertex: takes (context, point a, point b, t, edge position
** function or null, its data); the point at t from a to b (the default
** function: a + (b - a) t in double, with the edit mesh as data), found by
** the mid-point hash (mode bit 0x20: a pair and parameter asked before in
** either direction give its point again; t 0 and 1 give a and b), else by
** the search, else made (mark 0x200, joining the search).  Every vertex
** map of the edit mesh but positions and selection sets then gets its
** interpolated value (morphs and absolute positions through the position
** function, edge values split onto both halves; corner values where the
** ends' polygons hold them).  Maps of more than 32 components are left out.
** PolEditSetMidVertex: takes (context, point or null, a, b, t, function,
** data); a point given is moved there (no search, no hash) and gets the
** values; null works as PolEditAddMidVertex.  PolEditAddMidVertexIVal and
** PolEditAddMidVertexVFunc: as PolEditAddMidVertex, then (observer or value
** function, its data): the observer is told of each point value stored, the
** value function may rewrite each interpolated corner value first.
** PolEditAddFaceVertex: takes (context, polygon, weights per corner or null,
** face position function or null, its data); the point at the weighted
** centre, found by the search or made, with each map's weighted value as its
** continuous value (a corner without a value leaves the map out, or counts
** as zero for maps whose unset values are zero).
** PolEditLerpVMaps: takes (context, point v, a, b, t); sets v's values
** interpolated between a's and b's (no position, morph or absolute map).
** None opens a checkpoint frame: failures (0x80000002) pass to the
** caller's frame, what was made so far staying.
*/
TALMOR_API Vertex *PolEditAddMidVertex(PolEdit *edit, Vertex *a, Vertex *b, double t,
                                       PolEditEdgePosFunc position, void *data);
TALMOR_API Vertex *PolEditSetMidVertex(PolEdit *edit, Vertex *vertex, Vertex *a, Vertex *b,
                                       double t, PolEditEdgePosFunc position, void *data);
TALMOR_API Vertex *PolEditAddMidVertexIVal(PolEdit *edit, Vertex *a, Vertex *b, double t,
                                           PolEditEdgePosFunc position, void *data,
                                           PolEditValueObserverFunc observer,
                                           void *observerData);
TALMOR_API Vertex *PolEditAddMidVertexVFunc(PolEdit *edit, Vertex *a, Vertex *b, double t,
                                            PolEditEdgePosFunc position, void *data,
                                            PolEditMidValueFunc valueFunc, void *valueData);
TALMOR_API Vertex *PolEditAddFaceVertex(PolEdit *edit, Polygon *polygon, const double *weights,
                                        PolEditFacePosFunc position, void *data);
TALMOR_API void PolEditLerpVMaps(PolEdit *edit, Vertex *v, Vertex *a, Vertex *b, double t);

/* ---- Transformed points -------------------------------------------------------------- */

/*
** PolEditAddXfrmVertex: takes (context, mesh the source is read in, source
** point, transform function, its data, weld flag, weld distance); with weld
** on, the source itself when its image lies within the distance (or, for a
** distance <= 0, ten relative tolerances) on each axis, moved to the
** midpoint; else, while searching, a point of the vertex table near the
** image (within the distance and carrying a merge-mark bit, moved halfway
** and losing those bits, when weld is on and the distance above 0; else
** within ten relative tolerances, unmoved); else a new point (mark 0x200)
** with the source's continuous values, moved to the image with its morph
** offsets and absolute positions transformed, joining the search.
** PolEditSetXfrmMergeMark: takes (context, mask); only points carrying one
** of its bits merge (0: any).  PolEditNewXfrmPos: takes (context, point of
** the edit mesh, transform function, data); moves the point to its image,
** transforming its morph offsets and absolute positions.
** PolEditNewXfrmPosVFunc: the same, then (value function or null, value
** setter or null, their data): each continuous and corner value of the
** point's other maps (not edge maps) is offered to the function and a
** changed one stored (through the setter when given).
** PolEditXfrmMergeTest / PolEditXfrmNearTest: the match tests of the merge
** search (candidate, its position, position, record {context, squared
** distance}).  None opens a frame: failures pass to the caller's frame.
*/
TALMOR_API Vertex *PolEditAddXfrmVertex(PolEdit *edit, Mesh *mesh, Vertex *source,
                                        PolEditXfrmFunc transform, void *data, int32_t weld,
                                        double distance);
TALMOR_API void PolEditSetXfrmMergeMark(PolEdit *edit, uint32_t mask);
TALMOR_API void PolEditNewXfrmPos(PolEdit *edit, Vertex *vertex, PolEditXfrmFunc transform,
                                  void *data);
TALMOR_API void PolEditNewXfrmPosVFunc(PolEdit *edit, Vertex *vertex, PolEditXfrmFunc transform,
                                       void *data, PolEditXfrmValueFunc valueFunc,
                                       PolEditXfrmSetFunc setter, void *valueData);
TALMOR_API int32_t PolEditXfrmMergeTest(void *candidate, const float *candidatePos,
                                        const float *position, void *record);
TALMOR_API int32_t PolEditXfrmNearTest(void *candidate, const float *candidatePos,
                                       const float *position, void *record);

/* ---- Unwrapping, untwisting and tiny joins of edge lists ---------------------------- */

/* Result codes of the edge walks and the tools built on them. */
#define PVEDIT_E_NOEDGE    ((KxResult)0x85200002u) /* a walk found no usable edge */
#define PVEDIT_E_STEPLIMIT ((KxResult)0x85200003u) /* a walk ran past its step limit */
#define PVEDIT_E_CROSSINGS ((KxResult)0x85200004u) /* a knife met more crossings than edges */
#define PVEDIT_E_PLANECUTS ((KxResult)0x85200005u) /* an operand crossed a plane too often */
#define PVEDIT_E_OPENMESH  ((KxResult)0x85200007u) /* a boolean drill met an open mesh */

/*
** PolEditUnwrapPolygons: takes (context, edge list, prototype polygon or
** null, axis test, turn mode 0 or 1, tolerance); frees the list's
** zero-length and doubled edges, joins its separate outlines (an outline
** and its holes) by bridge edges usable both ways between the nearest pair
** of points whose segment crosses no edge, then walks its one-way edges
** into closed loops, at each point taking the sharpest turn (mode 0 the
** rightmost, mode 1 the leftmost; the other way round for a prototype of
** two points), and makes each loop of three points or more a polygon
** through the context (PolEditNewPolygon with the prototype; a two-point
** loop only for a two-point prototype), copying the prototype's corner
** values to the base mesh's points.  Walked directions are used up.
** Results: 0; 0x80000000 for an empty list (nothing changes); 0x85200002
** when a walk finds no usable edge; 0x85200003 when a walk grows longer
** than 2 + the list's usable directions (the line "MESH_WINGING MAXV (%d)
** N (%d)" goes to the debug output).  Polygons made before a failure stay.
** Raised failures of the walk become the result; those of the bridge step
** pass to the caller's frame.
** PolEditUnwrapPolygonsList: the same, each polygon made appended to the
** output list (null: none).
*/
TALMOR_API KxResult PolEditUnwrapPolygons(PolEdit *edit, EList *edges, Polygon *prototype,
                                          const AxisTest *axis, uint32_t turnMode,
                                          double tolerance);
TALMOR_API KxResult PolEditUnwrapPolygonsList(PolEdit *edit, EList *edges, Polygon *prototype,
                                              const AxisTest *axis, uint32_t turnMode,
                                              double tolerance, Ord *out);
/*
** PolEditTinyJoinEdges: takes (context, edge list, length L); at each end
** of an edge where exactly one other edge of the list meets it at 60 to 135
** degrees, cuts a piece of length L off the edge (edges shorter than L are
** never cut; an edge flagged at both ends and shorter than 3L is cut once,
** at its middle).  New points are the context's mid points; new edges go to
** the list's head with no polygon.  Failures pass to the caller's frame.
*/
TALMOR_API void PolEditTinyJoinEdges(PolEdit *edit, EList *edges, double length);
/*
** PolEditCreateUnTwistedEdges: takes (context, count, points, anchor, axis
** test, tolerance, output list, removed list or null); makes both lists
** anew and fills the output with the sides of the closed outline of the
** points (each carrying the anchor); with four points or more, splits the
** sides where they cross (new points made as mid points of the sides),
** walks the pieces into loops and moves the loops whose winding is
** opposite to the first loop's into the removed list (each node's pointer
** slot then holds its point of the edit mesh, else the loop's anchor), or
** frees them without a list.  Every node of both lists ends with direction
** 1.  The steps of the last loop walked, 0 when nothing crossed.  Failures
** (0x80000002; 0x85200002 or 0x85200003 for a walk that cannot close)
** pass to the caller's frame with the lists as far as they got.
** PolEditTestPolyTwisted: takes (context, polygon); 1 when two sides of
** the polygon cross, seen along its average normal in the base mesh within
** its tolerance, else 0 (always 0 below four points).
*/
TALMOR_API int32_t PolEditCreateUnTwistedEdges(PolEdit *edit, int32_t count,
                                               Vertex **vertices, void *anchor,
                                               const AxisTest *axis, double tolerance,
                                               EList *out, EList *removed);
TALMOR_API int32_t PolEditTestPolyTwisted(PolEdit *edit, Polygon *polygon);

/* ---- Convex hulls, hull axes and plane fits ------------------------------------------ */

/*
** A planar convex hull of points (2-D points, 3-D points laid into their
** best-fit plane, or mesh points through an axis test), each with the
** caller's payload.  Order: ConvexHullCreate, ConvexHullStart, appends,
** ConvexHullDone, queries; start again to reuse.  The first of points equal
** by FVecEqual (as floats) wins; the others are left out.
** ConvexHullCreate: a new empty hull (projection on the XY plane), or null
** without memory; raises nothing.  ConvexHullDestroy: frees the hull and
** every point it holds (null does nothing).
** ConvexHullStart: releases every point, empties the hull list, resets the
** projection to the XY plane and makes the search tree; raises 0x80000002
** (the hull then takes no points until the next start).
** ConvexHullAppend: takes (hull, x, y, payload); the 2-D point.
** ConvexHullAppendPos / ConvexHullAppendPosF: take (hull, position[3],
** payload); the 3-D point at float precision; ConvexHullDone then fits
** the plane.  Appends outside start .. done, and points with a coordinate
** that is not finite as a float (NaN, infinity), do nothing; out of memory
** raises 0x80000002 in the append's own frame, passed on to the caller's,
** with the point not added.
** ConvexHullDone: frees the search tree, lays 3-D points into their plane
** and builds the hull list (a Graham scan; collinear middle points are not
** hull points): 1, or 0 with fewer than two points.  Raises nothing.
** ConvexHullGetBBox: takes (hull, box out); the box of the hull points'
** (u, v, 0) (an empty hull only refreshes the box's extent); the number of
** hull points.  ConvexHullGetArea: the hull polygon's area (0 below three
** hull points).
** ConvexHullFromVertices: takes (axis test, mesh, count, points); a
** finished hull of the points' float positions in the axis test's plane,
** payloads the points (points without a position are left out); out of
** memory raises 0x80000002 into the caller's frame with nothing kept.
*/
TALMOR_API ConvexHull *ConvexHullCreate(void);
TALMOR_API void ConvexHullStart(ConvexHull *hull);
TALMOR_API void ConvexHullAppend(ConvexHull *hull, double x, double y, void *payload);
TALMOR_API void ConvexHullAppendPos(ConvexHull *hull, const double *position, void *payload);
TALMOR_API void ConvexHullAppendPosF(ConvexHull *hull, const float *position, void *payload);
TALMOR_API int32_t ConvexHullDone(ConvexHull *hull);
TALMOR_API int32_t ConvexHullGetBBox(ConvexHull *hull, BBox *box);
TALMOR_API double ConvexHullGetArea(ConvexHull *hull);
TALMOR_API ConvexHull *ConvexHullFromVertices(const AxisTest *axis, Mesh *mesh, uint32_t count,
                                              Vertex *const *vertices);
TALMOR_API void ConvexHullDestroy(ConvexHull *hull);
/*
** The enclosing rectangle of a finished hull, in plane coordinates: the
** diameter's rectangle or, when smaller in area, one on a hull edge at
** either end of the diameter; its unit axis along the longer side with a
** non-negative v (two points: from the pivot to the other point; an
** axis-aligned square: (0, 1)).
** ConvexHullMajorAxis: takes (hull; out: centre u, v, axis u, v, length,
** width, all required); 1 with a rectangle, 0 (nothing written) with fewer
** than two points or a zero diameter.
** ConvexHullGetMatrix: takes (hull, mode, out: centre u, v, matrix); the
** rotation turning the axis onto the u axis (mode 0), the v axis (1) or
** the nearer of the two (2), signed as the axis; the identity (centre not
** written) without a rectangle.
** ConvexHullMajorAxis3D: takes (hull; out, each may be null: centre[3],
** normal[3], axis[3], length, width); the rectangle carried back to 3-D,
** the centre the mean of the hull points' positions (0 without any).
** ConvexHullPolygonAxis: takes (mesh, polygon; out: normal[3], axis[3],
** length and width or null); the polygon's rectangle in its own plane, the
** normal agreeing with the geometric normal.  Below two distinct points:
** the geometric normal, an axis across it, length and width 0.
** ConvexHullUVPolygonAxis: takes (map, polygon; out: centre u, v, axis u,
** v, length and width or null); the rectangle of the polygon's corner
** values (corners without one are skipped).  Below two distinct values:
** the first value (0 without one) as centre, a zero axis, length and
** width 0.  Both raise 0x80000002 into the caller's frame.
** PlaneFitFromVertices: takes (mesh, count, points; out, each may be null:
** centre[3], normal[3]); the least-squares plane of the points' float
** positions (PlaneFitDone's fall-backs included); 1.
*/
TALMOR_API int32_t ConvexHullMajorAxis(ConvexHull *hull, double *centreU, double *centreV,
                                       double *axisU, double *axisV, double *length,
                                       double *width);
TALMOR_API void ConvexHullGetMatrix(ConvexHull *hull, int32_t mode, double *centreU,
                                    double *centreV, Matrix2D *matrix);
TALMOR_API void ConvexHullMajorAxis3D(ConvexHull *hull, double *centre, double *normal,
                                      double *axis, double *length, double *width);
TALMOR_API void ConvexHullPolygonAxis(Mesh *mesh, Polygon *polygon, double *normal, double *axis,
                                      double *length, double *width);
TALMOR_API void ConvexHullUVPolygonAxis(VMap *map, Polygon *polygon, double *centreU,
                                        double *centreV, double *axisU, double *axisV,
                                        double *length, double *width);
TALMOR_API int32_t PlaneFitFromVertices(Mesh *mesh, uint32_t count, Vertex *const *vertices,
                                        double *centre, double *normal);

/* ---- Straight skeletons ------------------------------------------------------------------ */

/*
** The straight skeleton of planar loops (an outline counter-clockwise and
** its holes clockwise in their plane): every edge moves inward at speed 1,
** every vertex along its bisector, and edge collapses and splits are taken
** in order of offset.  The trace goes to debug channel "sskel".
** SkeletonBuilderCreate: takes (list of GeoLoop); a builder holding the
** loops' points in their planes (the first loop's plane maps results back)
** and copies of their 3-D positions; the loops are not changed.  Out of
** memory frees what was made and raises 0x80000002 into the caller's frame.
** SkeletonBuilderDestroy: frees the builder (null does nothing); its graphs
** must be destroyed first.
** SkeletonGraphCreate: takes (builder); shrinks the builder's wavefront and
** returns its graph: a type-0 node per input vertex (the first of vertices
** at one place), type-1 nodes where vertices met edges or each other, and
** arcs along the paths the vertices travelled (type 1 between two type-1
** nodes, else 0).  Raises 0x80000002 with the graph freed.
** SkeletonGraphDestroy: frees the graph (null does nothing).
** SkeletonGraphNodePos: takes (node, double out[2]); the node's index.
** SkeletonGraphNodeIndex / SkeletonGraphNodeType: the node's index / type.
** SkeletonGraphOffset: takes (node, direction out); the 2-D length of the
** node's bisector with its unit 3-D direction; 0.0 (direction untouched)
** for a node without an input point.
** SkeletonGraphClipDistance: takes (node, a, b); how far the node's
** bisector runs before it crosses the segment a-b (its length when it does
** not); 0.0 for a skeleton node.
** SkeletonGraphScaleBisector: takes (node, length); the bisector gets that
** length.  SkeletonGraphMarkNodes: takes (graph, mode); sets the mode's low
** 16 bits and clears its high 16 bits on every node.
** SkeletonGraphMinimalPath: takes (graph, start, goal, path out); the
** nodes after start up to goal of the shortest simple path (exhaustive
** depth-first search, lengths summed in double), empty when goal cannot be
** reached or is start.  Visited nodes keep mark 0x40 (the caller clears it
** with mode 0x00400000).  Raises 0x80000002 with the path emptied.
*/
TALMOR_API SkeletonBuilder *SkeletonBuilderCreate(EList *loops);
TALMOR_API void SkeletonBuilderDestroy(SkeletonBuilder *builder);
TALMOR_API SkeletonGraph *SkeletonGraphCreate(SkeletonBuilder *builder);
TALMOR_API void SkeletonGraphDestroy(SkeletonGraph *graph);
TALMOR_API int32_t SkeletonGraphNodePos(SkeletonNode *node, double *out);
TALMOR_API int32_t SkeletonGraphNodeIndex(SkeletonNode *node);
TALMOR_API int32_t SkeletonGraphNodeType(SkeletonNode *node);
TALMOR_API double SkeletonGraphOffset(SkeletonNode *node, Vector *direction);
TALMOR_API double SkeletonGraphClipDistance(SkeletonNode *node, SkeletonNode *a, SkeletonNode *b);
TALMOR_API void SkeletonGraphScaleBisector(SkeletonNode *node, double length);
TALMOR_API void SkeletonGraphMarkNodes(SkeletonGraph *graph, uint32_t mode);
TALMOR_API void SkeletonGraphMinimalPath(SkeletonGraph *graph, SkeletonNode *start,
                                         SkeletonNode *goal, Ord *path);

/* ---- Shortest paths between mesh elements ------------------------------------------------ */

/*
** Shortest chains between two elements over the elements that pass the
** mark mode, weighted by straight distances (points: positions; polygons:
** centroids).  A neighbour is linked when the mode is 0 or its marks share
** a bit with the mode.  The path is initialised by the call (its former
** storage is not freed) and holds the elements in order; the caller frees
** it.  Each call keeps its search records in a 'VERX' (points) or 'POLY'
** (polygons) slot of the mesh's instance root, released on every path;
** out of memory (0x80000002) or an unknown slot key (0x80000017) passes to
** the caller's frame with the path emptied.
** ShortestPathBetweenVertices: takes (mesh, mark mode, first, second,
** path); the points from first to second along edges; the path's length,
** 0 (path empty) when none joins them, they are one point or second fails
** the mark mode.
** ShortestPathBetweenPolygons: the same for polygons across shared edges
** (surface polygons of three points or more only).
** ShortestPathBetweenEdges: takes (mesh, mark mode, first edge, second
** edge, end of the first or null, end of the second or null, path); the
** points from the nearer (or given) end of the first edge to the far end
** of the second, never running along either edge; the three points
** through a shared far point when both ends are given; 0 with the path
** untouched for a missing edge or one edge twice; the path's length (1
** when no path was found: the far end alone).
*/
TALMOR_API int32_t ShortestPathBetweenVertices(Mesh *mesh, uint32_t mode, Vertex *first,
                                               Vertex *second, Ord *path);
TALMOR_API int32_t ShortestPathBetweenEdges(Mesh *mesh, uint32_t mode, MeshEdge *firstEdge,
                                            MeshEdge *secondEdge, Vertex *firstEnd,
                                            Vertex *secondEnd, Ord *path);
TALMOR_API int32_t ShortestPathBetweenPolygons(Mesh *mesh, uint32_t mode, Polygon *first,
                                               Polygon *second, Ord *path);

/* ---- Triangle pairing and parallel traversal --------------------------------------------- */

/*
** Tri2QuadGetEdges: takes (mesh, mark mode of the edges, flatness limit,
** corner-angle limit in radians, tag flags, edges out, initialised here:
** its former storage is not freed); the edges whose two triangles (same
** polygon type, three distinct points, no mark 0x8000) are paired into
** quads, greedily from the best score (flatness, the fourth point's
** distance from the first triangle's plane over the pair's largest extent,
** times the corners' largest departure from a right angle, over pi), each
** triangle once; their number.  A flatness limit below 0 counts as 0; a
** pair whose corner at either end of the edge exceeds the angle limit is
** left out.  Tag flags 0x1 'MATR', 0x2 'PART', 0x8 'SMGP', 0x4 'PICK': two
** triangles whose tags of a flagged type both exist and differ are not
** paired.  Bit 0x80 ends set on exactly the paired polygons.  Out of memory
** raises 0x80000002 into the caller's frame with nothing kept.
** PolygonPartTraverse: takes (mesh, A1, B1, A2, B2, callback, data); walks
** the regions of neighbours A1-B1 and A2-B2 in step, across corresponding
** edges (each shared by exactly two polygons) to unvisited polygons of one
** type and vertex count, handing each pair to callback(data, P, Q), B1
** with B2 first; the callback's first non-zero result stops the walk and is
** returned; 1 (nothing marked) for unsuitable starting pairs; else 0.  Bit
** 0x40 ends clear on the paired polygons and set on the others.  Out of
** memory raises 0x80000002 into the caller's frame.
*/
typedef uint32_t (*PolygonPairFunc)(void *data, Polygon *p, Polygon *q);
TALMOR_API int32_t Tri2QuadGetEdges(Mesh *mesh, uint32_t mode, double flatness, double angle,
                                    uint32_t tags, Ord *edges);
TALMOR_API uint32_t PolygonPartTraverse(Mesh *mesh, Polygon *a1, Polygon *b1, Polygon *a2,
                                        Polygon *b2, PolygonPairFunc callback, void *data);

/* ---- Spline patches and circle fills ------------------------------------------------------ */

/*
** A spline patch spans four sides of mesh points (bottom v = 0, left u = 0,
** top v = 1, right u = 1) and evaluates the inside as a Coons patch with
** cubic Hermite blending; filling walks a grid of samples and makes one
** polygon per cell through a polygon edit context.
** SplinePatchCreate: takes (mesh, c0, c1, c2, c3), the sides going round
** the region (A to B, B to C, C to D, D to A; an Ord of points each, null
** or empty for none).  A missing side is walked along the mesh border
** between the corners its neighbours fix, else made by offset from the
** opposite side.  Null for fewer than two sides of two points or more,
** for opposite sides of different counts, when a side stays missing, or
** when memory ran out (0x80000002 passes to the caller's frame, nothing
** kept).  Clears vertex mark 0x80 on the mesh and sets it on the sides'
** points.  SplinePatchDestroy: frees the patch (null does nothing).
** SplinePatchEval0: takes (patch, u, v, out); the side point standing at
** (u, v) on the boundary (out not written), else null with the position in
** out.  SplinePatchFillQuads: takes (patch, mesh, reverse flag, polygon
** type, callback or null, its data); fills the grid of side 0's count by
** side 1's count of samples: interior points are found or made through an
** edit context (interpolated between the side points of their row or
** column, so their vertex-map values follow), each cell of three distinct
** points or more becomes a polygon (prototyped on a neighbour across a
** boundary edge where there is one) handed to the callback.  The number
** of polygons; 0 when the fill's frame failed (what was made stays).
** SplinePatchSplitBounds: takes (mesh, boundary edge list, c0..c3 to fill,
** corner callback or null, its data); splits the chain at its corners
** (by the callback, else points of more than two polygons and an open
** chain's start) into the four sides; 1 when c0 received points.  Marks
** 0x80 on corners and 0x40 after breaks of the chain are left set.
*/
typedef struct SplinePatch SplinePatch;
typedef void (*SplinePatchPolygonFunc)(Polygon *polygon, void *data);
typedef int32_t (*SplinePatchCornerFunc)(Vertex *vertex, void *data);
/* Adjusts a grid position of a fill: (data, u, v, position, adjusted out); non-zero: use it. */
typedef int32_t (*SplinePatchPosFunc)(void *data, double u, double v, const double *position,
                                      double *adjusted);
TALMOR_API SplinePatch *SplinePatchCreate(Mesh *mesh, Ord *c0, Ord *c1, Ord *c2, Ord *c3);
TALMOR_API void SplinePatchDestroy(SplinePatch *patch);
TALMOR_API Vertex *SplinePatchEval0(SplinePatch *patch, double u, double v, double *out);
TALMOR_API uint32_t SplinePatchFillQuads(SplinePatch *patch, Mesh *mesh, int32_t winding,
                                         PolyType *type, SplinePatchPolygonFunc callback,
                                         void *data);
TALMOR_API int32_t SplinePatchSplitBounds(Mesh *mesh, EList *edges, Ord *c0, Ord *c1, Ord *c2,
                                          Ord *c3, SplinePatchCornerFunc corner, void *data);
/*
** MeshFillCircleWithQuads: takes (mesh, polygon type, winding, n, radius,
** axis 0-2, flags, centre, boundary of n points or null, output list,
** position callback or null, its data); closes a ring of n points (the
** boundary, starting at boundary[n / 8], or a new circle of the radius
** around the origin of the axis plane) with polygons: with flags bit 0 an
** inset ring moved min(radius / 2, 1.8 pi / n) towards the centre and a
** band of n quads, then one quad for 4 points, two for 6, else the grid of
** a spline patch over four arcs of the ring (a triangle in one corner for
** n one or three above a multiple of 4).  Winding non-zero: the polygons
** run as the ring does.  The list is emptied first and receives every
** polygon made; the result is its count (0 for n below 4).  Failures end
** the fill, keeping what was made; nothing is raised.
*/
TALMOR_API uint32_t MeshFillCircleWithQuads(Mesh *mesh, PolyType *type, int32_t winding,
                                            uint32_t n, double radius, int32_t axis,
                                            uint32_t flags, const double *centre,
                                            Vertex *const *boundary, Ord *polygons,
                                            SplinePatchPosFunc position, void *data);

/* ---- Alignment, curve fitting and smoothing of point runs ------------------------------ */

/*
** AlignGetRadialPlane: takes (count, points, centre out, normal out, radius
** out); the least-squares plane's centre and normal (turned so that the
** first two points run counter-clockwise about it) and the mean distance
** from the centre; 1, or 0 for fewer than three points or no plane (the
** failed-check line then).
** AlignSetRadialPoints: takes (count, input, output, centre, normal,
** radius, angle offset); the points evenly round the circle from input 0's
** direction turned by the offset, in the input's turning sense.
** AlignSetNSidePoints: the same with (sides, start index): a regular
** polygon of min(sides, count) corners, the first at input point start
** (taken modulo count), the points between corners spread evenly along the
** sides; fewer than one side leaves the output as it was.
** AlignSetLinearPoints: takes (count, input, output, even flag, curve
** flag); the inner points onto the chord from the first to the last point
** (their projections, or evenly spaced), or with the curve flag onto a
** curve fitted through the run (by arc length when even).
** AlignSetPlanarPoints: the same with a direction: the points projected
** along the normal of the plane holding the direction and the chord; with
** either flag the inner points onto the curve fitted through the projected
** run.  Output 0 and output count - 1 of the line and curve forms are
** never written; output may be the input.  Fewer than three points: nothing.
** All raise 0x80000002 into the caller's frame with the output partly
** written.
*/
TALMOR_API int32_t AlignGetRadialPlane(int32_t count, const double *points, double *centre,
                                       double *normal, double *radius);
TALMOR_API void AlignSetRadialPoints(int32_t count, const double *input, double *output,
                                     const double *centre, const double *normal, double radius,
                                     double offset);
TALMOR_API void AlignSetNSidePoints(int32_t count, const double *input, double *output,
                                    const double *centre, const double *normal, double radius,
                                    double offset, int32_t sides, int32_t start);
TALMOR_API void AlignSetLinearPoints(int32_t count, const double *input, double *output,
                                     int32_t even, int32_t curve);
TALMOR_API void AlignSetPlanarPoints(int32_t count, const double *input, double *output,
                                     int32_t even, int32_t curve, const double *direction);
/*
** New geometry through a run of points (three doubles each): PrimFitCurve
** / PrimFitBSpline: one "curve" / "BSpline" polygon over new points at the
** fitted points (null when the fit gives none); PrimFitBezier: one "bezier"
** polygon of 3s + 1 points over the s segments of the spline through the
** fitted points (null without a segment); PrimSmoothPolygon: one "face"
** over the points after one smoothing pass ((p[i-1] + 2 p[i] + p[i+1]) / 4,
** the ends kept); PrimSmoothLines: count - 1 two-point faces over the same.
** Out of memory passes 0x80000002 to the caller's frame (null); points made
** stay.
*/
TALMOR_API Polygon *PrimFitCurve(Mesh *mesh, const double *points, uint32_t count);
TALMOR_API Polygon *PrimFitBSpline(Mesh *mesh, const double *points, uint32_t count);
TALMOR_API Polygon *PrimFitBezier(Mesh *mesh, const double *points, uint32_t count);
TALMOR_API Polygon *PrimSmoothPolygon(Mesh *mesh, const double *points, uint32_t count);
TALMOR_API void PrimSmoothLines(Mesh *mesh, const double *points, uint32_t count);

/* ---- UV lock and UV coverage ------------------------------------------------------------ */

/*
** The UV lock moves texture coordinates with moved points.  UVLockCreate: a
** new lock (raises 0x80000002).  UVLockInit: takes (lock, mesh); readies it
** for the mesh (its instance root's maps); the queue is emptied without
** freeing (apply or destroy first).  UVLockMove: takes (lock, point, new
** position) before the mesh holds it; queues the point's new values of
** every 'TXUV' map of the root, found by replaying the move relative to a
** corner of neighbours (or by the weights of the polygon around the moved
** position); nothing for a zero move, no corner or no values.
** UVLockApply: takes (lock, mesh); writes the queued values into the
** mesh's copies of the maps and empties the queue.  UVLockDestroy: frees
** the lock and the unwritten values (null does nothing).
** UVLockFindBestCorner: takes (mesh, direction, point, polygon or null, a
** out, b out, polygon out); the two neighbours best aligned with the move
** (in the polygon, else across the point's edges); 1 when found.
** UVLockOffsetCorner: takes (mesh, move, point, a, b, s out, t out); the
** move as the fraction t of the way towards a + s (b - a); 1 when found.
*/
typedef struct UVLock UVLock;
TALMOR_API UVLock *UVLockCreate(void);
TALMOR_API void UVLockInit(UVLock *lock, Mesh *mesh);
TALMOR_API void UVLockMove(UVLock *lock, Vertex *vertex, const double *position);
TALMOR_API void UVLockApply(UVLock *lock, Mesh *mesh);
TALMOR_API void UVLockDestroy(UVLock *lock);
TALMOR_API int32_t UVLockFindBestCorner(Mesh *mesh, const double *direction, Vertex *vertex,
                                        Polygon *polygon, Vertex **a, Vertex **b,
                                        Polygon **found);
TALMOR_API int32_t UVLockOffsetCorner(Mesh *mesh, const double *move, Vertex *vertex, Vertex *a,
                                      Vertex *b, double *s, double *t);
/*
** A UV coverage bitmap: the cells of a box of UV space (u origin, v
** origin, u size, v size; cells of size s, trunc(size / s + 0.5) per axis)
** that the filled polygons of a UV map cover, a cell counting when its
** row's centre line crosses a polygon over it.  UVBitmapCreate: takes
** (map or null, mark mode, box, cell size); a new bitmap; without a map
** every cell counts as covered.  UVBitmapUpdate: takes (bitmap or null,
** map, mark mode, box, cell size, keep flag); rebuilds the bitmap in place
** (with the keep flag and the same size: adds to the cells it has).  Both
** return null when memory ran out (0x80000002 passes to the caller's
** frame).  UVBitmapDestroy: gives the cells back to the temporary-buffer
** pool and frees the record (null does nothing).  UVBitmapCoverage: the
** share of covered cells, 0 for a grid without cells.
** UVBitmapCoverageFromList: the share of the first bitmap's cells covered
** in any bitmap of its size in the list; 0 for an empty list or a null
** first entry.  UVBitmapCreateImage: a new RGB image, 255 on covered
** cells, 0 elsewhere; null with 0x80000003 raised for a grid without cells.
*/
typedef struct UVBitmap UVBitmap;
TALMOR_API UVBitmap *UVBitmapCreate(VMap *map, uint32_t markMode, const double *box,
                                    double cell);
TALMOR_API UVBitmap *UVBitmapUpdate(UVBitmap *bitmap, VMap *map, uint32_t markMode,
                                    const double *box, double cell, int32_t keep);
TALMOR_API void UVBitmapDestroy(UVBitmap *bitmap);
TALMOR_API double UVBitmapCoverage(UVBitmap *bitmap);
TALMOR_API double UVBitmapCoverageFromList(const Ord *bitmaps);
TALMOR_API XObject UVBitmapCreateImage(UVBitmap *bitmap);

/* ---- Text polygons ------------------------------------------------------------------- */

/*
** The parameters of text polygons: the text (the interface language's
** encoding), the font name (as OFontLoad takes it), justification
** (vertical 0 top, 1 middle, 2 bottom; horizontal 0 left, 1 centre, 2
** right; mirror), the glyph size (an advance is the font width x size /
** 1000 plus the spacing), the spacing, a path object (slot 3 position and
** slot 5 tangent at a parameter: (object, source index, t, double out[3]))
** or null, a point source (slot 3 count: (object, source index); slot 4
** element: (object, source index, index, float position out[3], double
** matrix out[9])) or null, the source index, and a tool transform or null
** (every position passes through its inverse).
*/
typedef struct TextPolyParams {
  const char *text;
  const char *font;
  int32_t vertical;
  int32_t horizontal;
  int32_t mirror;
  double size;
  double spacing;
  XObject path;
  XObject points;
  uintptr_t sourceIndex;
  const struct TVXfrm *xfrm;
} TextPolyParams;
/*
** TextPolyCreate: takes (mesh, parameters, position, up axis, baseline
** axis, mode, result list or null); mode 0 one "text" polygon for the
** whole text, 1 one per word (a word's text ends in the space after it),
** 2 one per character other than the space (a space joins the previous
** character's text); the first polygon made, every one appended to the
** list (initialised first); null for an empty text or font name, a font
** that does not load, or another mode.  TextPolyUpdate: takes (the same, old polygons
** or null, result list); reuses the old polygons when their number fits
** the mode, else makes new ones and deletes the old ones with the points
** only they used.  TextPolyToBezier: takes (mesh, text polygons, remove
** flag, reverse flag); one 'BEZR' polygon per glyph contour of more than
** three points, closed contours ending on their first point; with the
** remove flag the text polygons go as in an update.  Failures pass to the
** caller's frame.
*/
TALMOR_API Polygon *TextPolyCreate(Mesh *mesh, const TextPolyParams *params,
                                   const double *position, const double *up,
                                   const double *baseline, int32_t mode, Ord *result);
TALMOR_API Polygon *TextPolyUpdate(Mesh *mesh, const TextPolyParams *params,
                                   const double *position, const double *up,
                                   const double *baseline, int32_t mode, Ord *old, Ord *result);
TALMOR_API void TextPolyToBezier(Mesh *mesh, Ord *polygons, int32_t remove, int32_t reverse);

/* ---- Vertex symmetrize ------------------------------------------------------------------ */

/*
** VertSymmetrizeCreate: takes (mesh, mark mode); records each point that
** passes the mode with its counterpart under the global symmetry and its
** side of the plane (points without one only when on the plane); null
** while the symmetry is off.  Raises 0x80000002 with nothing kept.
** VertSymmetrizeApply: takes (record, mesh, map or null, from-negative
** flag); mirrors the chosen side's positions (with a 'MORF' map plus their
** offsets, with a 'SPOT' map their values) onto the counterparts and
** projects points on the plane onto it, writing positions, or morph
** offsets or absolute values into the map; nothing while the symmetry is
** off.  VertSymmetrizeDestroy: frees the record (null does nothing).
*/
typedef struct VertSymmetrize VertSymmetrize;
TALMOR_API VertSymmetrize *VertSymmetrizeCreate(Mesh *mesh, uint32_t markMode);
TALMOR_API void VertSymmetrizeApply(VertSymmetrize *record, Mesh *mesh, VMap *map,
                                    int32_t fromNegative);
TALMOR_API void VertSymmetrizeDestroy(VertSymmetrize *record);

TALMOR_END_DECLS

#endif
