/*
** Meshes (unit mesh): points, polygons, vertex maps and polygon tags, edit
** batches and change events, copy-on-write instances, trackers and the
** mesh library's editing settings.
**
** A Mesh holds three element lists (kind 0 points, 1 polygons, 2 vertex
** maps).  Every element is a record identified by its address: a Vertex,
** Polygon or VMap handle is the record itself.  An element's index is its
** position in the list in use; it changes only when the list is compacted
** at the end of the outermost edit batch.  Deleting an element only flags
** it; compaction drops it.  Element constructors send no change bits: the
** caller sends 0x3 after adding elements and 0x20 after moving points.
**
** Changes are announced as a MeshChangeMask on the mesh's own port and on
** the global port "meshes" (event data: the mesh).  Vertex maps announce
** creation (1), destruction (2) and renaming (4) on the global port
** "vmaps" (data: a MeshVMapEvent).
**
** An instance (MeshInstCreate) is a mesh layered over a source: it shares
** the source's element lists, records and maps until it edits them.
**
** Threads.  One mesh is edited by one thread at a time, and its events are
** sent from that thread.  The polygon-tag registry, the vertex-map type
** records and the map name records are shared by every thread: one leaf
** lock, the mesh registry lock, guards them.  The editing settings may be
** read from any thread while the main thread sets them.
**
** Failures travel by checkpoints: running out of memory raises 0x80000002
** into the caller's frame, and each operation takes back its partial work.
*/
#ifndef TALMOR_MESH_H
#define TALMOR_MESH_H

#include <stdint.h>

#include <brevik/bbox.h>
#include <brevik/blk.h>
#include <brevik/ckpt.h>
#include <brevik/dstring.h>
#include <brevik/ord.h>
#include <brevik/umath.h>
#include <brevik/xcom.h>

#include "talmor/export.h"
#include "talmor/poly.h"

typedef struct Mesh Mesh;
typedef Mesh MeshInst;
typedef struct Vertex Vertex;
typedef struct Polygon Polygon;
typedef struct VMap VMap;
typedef struct PTag PTag;
typedef struct MeshTracker MeshTracker;
typedef struct MeshTrackerList MeshTrackerList;
typedef uint32_t MeshChangeMask;

/* Element kinds. */
#define MESH_KIND_POINT   0
#define MESH_KIND_POLYGON 1
#define MESH_KIND_MAP     2

/* Change bits (the low 20 bits are edit bits). */
#define MESH_CHG_POINTS     0x1
#define MESH_CHG_POLYGONS   0x2
#define MESH_CHG_EDIT4      0x4
#define MESH_CHG_MAPLIST    0x8
#define MESH_CHG_EDIT10     0x10
#define MESH_CHG_POSITIONS  0x20
#define MESH_CHG_EDIT40     0x40
#define MESH_CHG_DELTA      0x80
#define MESH_CHG_POLYTYPE   0x100
#define MESH_CHG_UVBOUND    0x200
#define MESH_CHG_BINNING    0x1000
#define MESH_CHG_HARDEDGE   0x4000
#define MESH_CHG_NOW        0x8000
/* State notifications. */
#define MESH_NOTE           0x100000
#define MESH_NOTE_DESTROY   0x110000
#define MESH_NOTE_LOCKED    0x120000
#define MESH_NOTE_UNLOCKED  0x130000
#define MESH_NOTE_CHANGING  0x140000
#define MESH_NOTE_EDGESFREE 0x150000
#define MESH_NOTE_MULTIRES  0x160000
#define MESH_NOTE_MERGED    0x170000

/* Mesh flags. */
#define MESH_OWNS_POINTS   0x1
#define MESH_OWNS_POLYGONS 0x2
#define MESH_OWNS_MAPS     0x4
#define MESH_LOCKING       0x400
#define MESH_IN_MERGE      0x800
#define MESH_DEFORM        0x1000
#define MESH_UNDOABLE      0x2000
#define MESH_QUIET         0x4000
#define MESH_TEMPORARY     0x8000
#define MESH_KIND_MASK     0xFFFF0000u
#define MESH_KIND_PROCEDURAL 0x210000u

/* Element flags. */
#define MESH_ELT_DELETED     0x8000
#define MESH_ELT_COPIED      0x4000 /* polygon: replaced by a copy in an instance */
#define MESH_ELT_VIRTUAL     0x2000 /* map: values from a callback */
#define MESH_ELT_ALLOCATED   0x1000
#define MESH_ELT_MAP         0x0400
#define MESH_ELT_POLYGON     0x0200
#define MESH_ELT_POINT       0x0100
#define MESH_ELT_SPARE       0x0020 /* replacement not yet in its slot */
#define MESH_ELT_REPLACED    0x0010

/* Four-character codes as 32-bit numbers. */
#define MESH_CODE(a, b, c, d) \
  (((uint32_t)(a) << 24) | ((uint32_t)(b) << 16) | ((uint32_t)(c) << 8) | (uint32_t)(d))
#define PTAG_MATR MESH_CODE('M', 'A', 'T', 'R')
#define PTAG_PART MESH_CODE('P', 'A', 'R', 'T')
#define PTAG_SMGP MESH_CODE('S', 'M', 'G', 'P')
#define PTAG_PICK MESH_CODE('P', 'I', 'C', 'K')

/* Vertex-map type codes of the built-in types. */
#define VMAP_PICK MESH_CODE('P', 'I', 'C', 'K')
#define VMAP_WGHT MESH_CODE('W', 'G', 'H', 'T')
#define VMAP_EPCK MESH_CODE('E', 'P', 'C', 'K')
#define VMAP_SUBV MESH_CODE('S', 'U', 'B', 'V')
#define VMAP_TXUV MESH_CODE('T', 'X', 'U', 'V')
#define VMAP_OPOS MESH_CODE('O', 'P', 'O', 'S')
#define VMAP_MORF MESH_CODE('M', 'O', 'R', 'F')
#define VMAP_POSE MESH_CODE('P', 'O', 'S', 'E')
#define VMAP_SPOT MESH_CODE('S', 'P', 'O', 'T')
#define VMAP_NORM MESH_CODE('N', 'O', 'R', 'M')
#define VMAP_RGB  MESH_CODE('R', 'G', 'B', ' ')
#define VMAP_RGBA MESH_CODE('R', 'G', 'B', 'A')
#define VMAP_VECT MESH_CODE('V', 'E', 'C', 'T')
#define VMAP_TBAS MESH_CODE('T', 'B', 'A', 'S')
#define VMAP_TWST MESH_CODE('T', 'W', 'S', 'T')
#define VMAP_COMP MESH_CODE('C', 'O', 'M', 'P')
#define VMAP_BSPL MESH_CODE('B', 'S', 'P', 'L')
#define VMAP_VMRK MESH_CODE('V', 'M', 'R', 'K')
#define VMAP_EMRK MESH_CODE('E', 'M', 'R', 'K')
#define VMAP_HARD MESH_CODE('H', 'A', 'R', 'D')
#define VMAP_SEAM MESH_CODE('S', 'E', 'A', 'M')

/* Vertex-map type flags. */
#define VMAPT_POINTONLY 0x1
#define VMAPT_EDGE      0x2
#define VMAPT_PLUGIN    0x4
#define VMAPT_SINGLE    0x8

/* "vmaps" event codes and their data. */
#define VMAP_EV_CREATED 1
#define VMAP_EV_DESTROYED 2
#define VMAP_EV_RENAMED 4
typedef struct MeshVMapEvent {
  VMap *map;
  uint32_t type;
  const char *name;
  void *scene; /* the scene of the item that owns the map's mesh, or null */
} MeshVMapEvent;

/* Tracker edit flags. */
#define MESH_TRACK_ADDED    1
#define MESH_TRACK_REMOVED  2
#define MESH_TRACK_VERTICES 16
#define MESH_TRACK_TAGS     32
#define MESH_TRACK_TYPE     64

/* Virtual map callbacks. */
typedef const float *(*VMapEvaluateFunc)(void *data, void *first, void *second);
typedef void (*VMapReleaseFunc)(void *data);
/* Tracker and instance visitors. */
typedef int32_t (*MeshTrackerVisitFunc)(MeshTracker *tracker, void *element, uint32_t flags,
                                        void *data);
typedef void (*MeshInstVisitFunc)(void *data, Mesh *mesh);

TALMOR_BEGIN_DECLS

/* ---- Library start-up ------------------------------------------------------ */

/*
** MeshStartup: counted; the first call starts the services the mesh library
** needs and makes its process-wide state (mesh list, record pools, element
** containers, the ports "meshes" and "vmaps", the tag registry, the
** vertex-map types, the removed-key pool, the value type "mesh", the
** "mesh.tracker" object and the default settings).  Returns 1; a failed
** first call undoes its work, lowers the count again and passes the failure
** to the caller's frame (0 when none takes it).
** MeshShutdown: the call that brings the count to 0 takes it all down again
** (the clipboard mesh included; other meshes must be gone).
** It also defines the mesh access objects "mesh.ro" and "mesh.rw", the
** filter objects "mfilt.apply", "mfilt.legacy" and "mstack.synth", the
** filter stack type "meshStack" with its cache (started with the caches).
** The steps form one table: a failed first start takes back the rows made,
** newest first, and the last stop runs every row's stop in reverse order,
** after destroying the clipboard mesh and purging the filter stacks' cache.
*/
TALMOR_API int32_t MeshStartup(void);
TALMOR_API void MeshShutdown(void);

/* ---- Meshes, points and polygons ------------------------------------------- */

/*
** MeshCreate: a new base mesh with its position map and the default 'MATR'
** and 'PART' tags; it sends no change event (the "vmaps" creation event of
** its position map goes out).  Null when a resource runs out (the failure is
** absorbed and everything made is taken back).
** MeshDestroy: sends 0x110000 (unless quiet or unwinding a failure), then
** frees the mesh; a base mesh destroys its instances first.  Null does
** nothing.
*/
TALMOR_API Mesh *MeshCreate(void);
TALMOR_API void MeshDestroy(Mesh *mesh);

/* MeshNewVertex: a new point at the position (three doubles); null on failure. */
TALMOR_API Vertex *MeshNewVertex(Mesh *mesh, const double *position);
/* MeshVertexSet: stores the point's position in the mesh's own position map. */
TALMOR_API void MeshVertexSet(Mesh *mesh, Vertex *vertex, const double *position);
/*
** MeshVertexPos: writes the point's position as three doubles to out and
** returns the stored floats.  A point without a position value gives
** (0, 0, 0), a failed-check line and null.
*/
TALMOR_API const float *MeshVertexPos(Mesh *mesh, Vertex *vertex, double *out);
/*
** MeshNewEmptyPolygon / MeshNewPolygon: a polygon of the type with count
** points (an unfilled array, or the given points, reversed when asked: a
** closed type keeps its first point).  MeshNewPolygon gives the polygon the
** mesh's default tags.  A count above 65535 or a null type is refused:
** null, 0x80000003 raised into the caller's frame.  Null on failure.
*/
TALMOR_API Polygon *MeshNewEmptyPolygon(Mesh *mesh, PolyType *type, uint32_t count);
TALMOR_API Polygon *MeshNewPolygon(Mesh *mesh, PolyType *type, uint32_t count,
                                   Vertex *const *vertices, int32_t reversed);
/* MeshAllocVList: an array of count point handles (a block also for 0); 0x80000003 above 65535. */
TALMOR_API Vertex **MeshAllocVList(uint32_t count);
/* MeshEditPolygon: the polygon the mesh may edit (its own, or a new copy replacing the shared one). */
TALMOR_API Polygon *MeshEditPolygon(Mesh *mesh, Polygon *polygon);
/* MeshSetEditMode: adds 1 (on) or subtracts 1 from the edit-mode count; the new count. */
TALMOR_API uint32_t MeshSetEditMode(Mesh *mesh, int32_t on);

/* ---- Element lists ---------------------------------------------------------- */

/*
** The element of that index of the point or polygon list in use, or null.
** While deletions are pending (and the mesh is not locked) only live
** elements count; the list then keeps a table of live positions, rebuilt
** after any deleted flag changed, so these are calls of the editing thread.
*/
TALMOR_API Vertex *MeshVrtByIndex(Mesh *mesh, int32_t index);
TALMOR_API Polygon *MeshPolByIndex(Mesh *mesh, int32_t index);
/* The number of entries of the list in use of a kind, deleted ones included, and of those deleted. */
TALMOR_API uint32_t MeshListCount(Mesh *mesh, int32_t kind);
TALMOR_API uint32_t MeshListDeletedCount(Mesh *mesh, int32_t kind);
/* The entry of that position of the list in use of a kind (deleted ones included), or null. */
TALMOR_API void *MeshListElement(Mesh *mesh, int32_t kind, uint32_t position);
/*
** MeshDeleteElement: flags the element deleted inside a batch of its own
** (compacting when that batch is the outermost).  An element that is
** already flagged is left alone.
** MeshReplaceElement: puts newElement in place of old at the next
** compaction (old is dropped then); several replacements in one batch each
** take the slot of the element they replace.
** MeshClearElementFlags: clears 0x8000 and 0x4000 on every element of the
** mesh's own list of the kind.
*/
TALMOR_API void MeshDeleteElement(Mesh *mesh, int32_t kind, void *element);
TALMOR_API void MeshReplaceElement(Mesh *mesh, int32_t kind, void *old, void *newElement);
TALMOR_API void MeshClearElementFlags(Mesh *mesh, int32_t kind);
/* MeshCopyMapLookup: the copy recorded for the element in the open batch, or null. */
TALMOR_API void *MeshCopyMapLookup(Mesh *mesh, void *element);
/* MeshCopyMapSet: records a copy of an element for the open batch (ignored outside one). */
TALMOR_API void MeshCopyMapSet(Mesh *mesh, void *element, void *copy);

/* ---- Change events and batches ---------------------------------------------- */

TALMOR_API void MeshChangeEvent(Mesh *mesh, MeshChangeMask mask);
TALMOR_API uint32_t MeshBatchBegin(Mesh *mesh);
TALMOR_API void MeshBatchEnd(Mesh *mesh);
TALMOR_API void MeshChangePropagate(Mesh *instance, MeshChangeMask mask, int32_t recursive);
/* The mesh's own event port. */
TALMOR_API void *MeshPort(Mesh *mesh);

/* ---- Polygon tags ----------------------------------------------------------- */

/* PTagSet: sets, replaces or (text null) removes the polygon's tag of the type; 0. */
TALMOR_API KxResult PTagSet(Polygon *polygon, uint32_t type, const char *text);
TALMOR_API void PTagDuplicate(Polygon *destination, const Polygon *source);
TALMOR_API void PTagDelete(Polygon *polygon);
/* PTagIntern: the shared record of (type, text) with one more reference.  PTagRelease: one less. */
TALMOR_API PTag *PTagIntern(uint32_t type, const char *text);
TALMOR_API void PTagRelease(PTag *tag);
/* The number of tag records in the registry (tests and diagnostics). */
TALMOR_API uint32_t PTagRegistryCount(void);

/* ---- Vertex maps -------------------------------------------------------------- */

TALMOR_API void VMapSet(VMap *map, Vertex *vertex, const float *values);
TALMOR_API void VMapESet(VMap *map, Vertex *a, Vertex *b, const float *values);
TALMOR_API void VMapPSet(VMap *map, Vertex *vertex, Polygon *polygon, const float *values);
TALMOR_API void VMapPUnset(VMap *map, void *a, void *b);
TALMOR_API void VMapUnset(VMap *map, Vertex *vertex);
TALMOR_API void VMapEUnset(VMap *map, Vertex *a, Vertex *b);
TALMOR_API const float *VMapPGet(VMap *map, Vertex *vertex, Polygon *polygon);
/*
** Lookups (null when there is no value; none of them fails).  The layer
** walk reads the map, then its parent layers, stopping at a layer that unset
** the key or that belongs to the mesh where the key's first element was
** made; a corner walk also follows the polygon a copied polygon came from.
** VMapGet: the continuous value.  VMapEGet: the value of (a, b) (a polygon
** corner, or in an edge map a point pair in either order) without falling
** back to a's continuous value.  VMapEval: the corner value, else (not in an
** edge map) the continuous value.  VMapEdgeEval: VMapEGet(a, b), else
** VMapEGet(b, a).  Virtual maps answer through their callback.
*/
TALMOR_API const float *VMapGet(VMap *map, Vertex *vertex);
TALMOR_API const float *VMapEGet(VMap *map, Vertex *a, void *b);
TALMOR_API const float *VMapEval(VMap *map, Vertex *vertex, void *polygon);
TALMOR_API const float *VMapEdgeEval(VMap *map, Vertex *a, Vertex *b);
/* VMapTestPolygon: 1 when VMapEval finds a value at every corner (also for no corner), else 0. */
TALMOR_API int32_t VMapTestPolygon(VMap *map, Polygon *polygon);
/*
** VMapTraverse: visitor(data, first, second) for the keys stored in each
** layer, a key unset in a layer above not visited from below; the first
** non-zero result, else 0.
*/
typedef int32_t (*VMapTraverseFunc)(void *data, void *first, void *second);
TALMOR_API int32_t VMapTraverse(VMap *map, VMapTraverseFunc visitor, void *data);
/* The point's corner values stored in this layer: their number, and their removal. */
TALMOR_API uint32_t VMapNumDiscos(VMap *map, Vertex *vertex);
TALMOR_API void VMapUnsetDiscos(VMap *map, Vertex *vertex);
TALMOR_API int32_t VMapDimension(VMap *map);
TALMOR_API const char *VMapPublicName(VMap *map);
/* The map's type code; 0 for null. */
TALMOR_API uint32_t VMapType(VMap *map);
TALMOR_API VMap *VMapNewRecord(Mesh *mesh, uint32_t type, VMap *parent);
TALMOR_API void MeshOwnMaps(Mesh *mesh, int32_t all, int32_t some);

/*
** VMapCreate: the mesh's map of a single-map type (its own, or a new layer
** over the one it sees), else a new map; null for a code without a type.
** VMapEdit: the layer of the map that the mesh may write: the map itself
** when the mesh owns it, the mesh's existing layer over it, or a new one.
*/
TALMOR_API VMap *VMapCreate(Mesh *mesh, uint32_t type);
TALMOR_API VMap *VMapEdit(Mesh *mesh, VMap *map);
/* VMapTypeByName: the code of the surface vertex-map type of that name, else 0. */
TALMOR_API uint32_t VMapTypeByName(const char *name);
TALMOR_API VMap *VMapByIndex(Mesh *mesh, uint32_t type, int32_t index);

/*
** VMapVirtualizeF: makes the map (null: the mesh's position map as read)
** virtual for the mesh: its values come from evaluate(data, first,
** second); release(data) is called once when the mesh is destroyed.
** VMapVirtualize: the same without a release callback.  VMapVirtualData:
** the data of the mesh's virtual record over the map, or null.
*/
TALMOR_API VMap *VMapVirtualizeF(Mesh *mesh, VMap *map, VMapEvaluateFunc evaluate,
                                 VMapReleaseFunc release, void *data);
TALMOR_API VMap *VMapVirtualize(Mesh *mesh, VMap *map, VMapEvaluateFunc evaluate, void *data);
TALMOR_API void *VMapVirtualData(Mesh *mesh, VMap *map);

/*
** The map directory.  Public names are records shared by every map of that
** (name, type) in any mesh, kept in one registry ordered by the name's
** bytes and then the type code.  Listed maps: the maps of the list in use
** that are live (or the mesh is locked) and whose name is not temporary;
** where the mesh has a virtual map over a listed map, the lists give the
** virtual record.  A type list is zero-terminated (null: every type).
*/
TALMOR_API uint32_t VMapFlags(VMap *map);
TALMOR_API Mesh *VMapMesh(VMap *map);
TALMOR_API uint32_t VMapUserFlags(VMap *map);
/* VMapSetUserFlags: stores the caller's word; the previous one. */
TALMOR_API uint32_t VMapSetUserFlags(VMap *map, uint32_t flags);
TALMOR_API uint16_t VMapMarks(VMap *map);
/* VMapSetMarks: edits the map's marks with a mark mode. */
TALMOR_API void VMapSetMarks(VMap *map, uint32_t mode);
/* VMapNumEntries: the value records of the map's own layer. */
TALMOR_API uint32_t VMapNumEntries(VMap *map);
/* Type queries: null, -1 and 0xFFFFFFFF for a code without a type. */
TALMOR_API const char *VMapTypeName(uint32_t code);
TALMOR_API int32_t VMapTypeDimension(uint32_t code);
TALMOR_API uint32_t VMapTypeFlags(uint32_t code);
/* VMapFindName: the public name, else the type's name; "<NULL MAP>" for null. */
TALMOR_API const char *VMapFindName(VMap *map);
/* VMapPublicNameExists: 1 when some map of any mesh has (or had pending) that name and type. */
TALMOR_API int32_t VMapPublicNameExists(uint32_t type, const char *name);
/*
** VMapFindPublic: the mesh's map (a virtual one first) of the name and
** type; with create, a new map of that name when there is none (0x8 and
** the "vmaps" creation event); else null.
** VMapFindPublicOrSingle: for a single-map type (or a code without a
** type) the mesh's map of the type, else VMapFindPublic.
** VMapFindForMesh: the map of the same name in the mesh (the map itself
** when it is the mesh's; null for an unnamed map of another mesh).
** VMapFindInst: the map when it is the mesh's, else the mesh's layer over
** it, else with create a new layer; null else.
** VMapCreateTemp: the map of that name, else a new one whose name (shared
** by every map of that name and type) is temporary: hidden from counts and
** lists but found by name.
** VMapCreateUniqueName: in out: base, else base with 2, 3, ... appended
** in the scene's naming style, the first not used in the mesh; its text.
** All that create raise 0x80000002.
*/
TALMOR_API VMap *VMapFindPublic(Mesh *mesh, uint32_t type, const char *name, int32_t create);
TALMOR_API VMap *VMapFindPublicOrSingle(Mesh *mesh, uint32_t type, const char *name,
                                        int32_t create);
TALMOR_API VMap *VMapFindForMesh(VMap *map, Mesh *mesh);
TALMOR_API VMap *VMapFindInst(Mesh *mesh, VMap *map, int32_t create);
TALMOR_API VMap *VMapCreateTemp(Mesh *mesh, uint32_t type, const char *name);
TALMOR_API const char *VMapCreateUniqueName(Mesh *mesh, uint32_t type, const char *base,
                                            DString *out);
/* Counts, positions and lists of the listed maps (type 0: any type). */
TALMOR_API uint32_t VMapCount(Mesh *mesh, uint32_t type);
TALMOR_API uint32_t VMapXCount(Mesh *mesh, const uint32_t *types);
TALMOR_API VMap *VMapXByIndex(Mesh *mesh, const uint32_t *types, int32_t index);
TALMOR_API uint32_t VMapGetList(Ord *list, Mesh *mesh, const uint32_t *types);
/* VMapIndex: the position among the listed maps of its type in its mesh; 0xFFFFFFFF when none. */
TALMOR_API uint32_t VMapIndex(VMap *map);
/*
** VMapSetPublicName: renames a named map that is not an instance layer and
** whose name its mesh's sources do not use, to the name made unique in the
** mesh: an undoable step ("vmaps" 4, then 0x8).  Anything else is left as
** it is.
** VMapSetDefaultName: names the map after its type's default name (the
** first indexed form free in the mesh); types without one are left alone.
*/
TALMOR_API void VMapSetPublicName(VMap *map, const char *name);
TALMOR_API void VMapSetDefaultName(Mesh *mesh, VMap *map);
/* VMapDestroy: deletes a stored map from its mesh in a batch ("vmaps" 2, then 0x8). */
TALMOR_API void VMapDestroy(VMap *map);

/*
** Assignment.  VMapAssign: a point's value seen from a polygon: stored as
** its continuous value when it has none, nothing when equal to it (within
** the float tolerance), else as the corner value (polygon null: replaces
** the continuous value); an edge map stores (point, polygon) as given.  A
** virtual map stores nothing (a differing value gives a failed-check line).
** The per-polygon copies run over the maps of the destination polygon's
** mesh that hold corner values (live, not virtual, not of a locked mesh):
** VMapAssignPolygon assigns srcPoint's value seen from srcPolygon;
** VMapSetPolygon writes srcPoint's corner value in srcPolygon (no fallback)
** as (dstPoint, dstPolygon); VMapCopyPolygon is VMapSetPolygon with one
** point; VMapRemovePolygon unsets (point, polygon).
** VMapMerge: srcPoint's continuous values become dstPoint's (not
** positions; of edge maps only SUBV).  VMapEdgeAssign: the value under
** (a, b), the opposite orientation unset.  VMapDelete: drops every key led
** by the point from the own layers of a mesh that owns its maps.
** VMapClear: empties the map's own layer.  Writes raise 0x80000002.
*/
TALMOR_API void VMapAssign(VMap *map, Vertex *point, Polygon *polygon, const float *values);
TALMOR_API void VMapAssignPolygon(Vertex *srcPoint, Vertex *dstPoint, Polygon *srcPolygon,
                                  Polygon *dstPolygon);
TALMOR_API void VMapSetPolygon(Vertex *srcPoint, Vertex *dstPoint, Polygon *srcPolygon,
                               Polygon *dstPolygon);
TALMOR_API void VMapCopyPolygon(Vertex *point, Polygon *srcPolygon, Polygon *dstPolygon);
TALMOR_API void VMapRemovePolygon(Vertex *point, Polygon *polygon);
TALMOR_API void VMapMerge(Vertex *dstPoint, Vertex *srcPoint);
TALMOR_API void VMapEdgeAssign(VMap *map, Vertex *a, Vertex *b, const float *values);
TALMOR_API void VMapDelete(Mesh *mesh, Vertex *point);
TALMOR_API void VMapClear(VMap *map);

/* ---- Instances ------------------------------------------------------------------ */

TALMOR_API MeshInst *MeshInstCreate(Mesh *source, int32_t lock);
TALMOR_API MeshTracker *MeshTrackerInstCreate(MeshInst *instance, MeshTracker *sourceTracker);
TALMOR_API Mesh *MeshInstSource(Mesh *mesh);
TALMOR_API Mesh *MeshInstRoot(Mesh *mesh);
TALMOR_API uint32_t MeshInstDelta(Mesh *mesh);
TALMOR_API int32_t MeshInstIsDeform(Mesh *mesh);
TALMOR_API int32_t MeshIsLocked(Mesh *mesh);
TALMOR_API uint32_t MeshIsEditMode(Mesh *mesh);
TALMOR_API int32_t MeshInMerge(Mesh *mesh);
TALMOR_API int32_t MeshIsVirtualized(Mesh *mesh);
TALMOR_API void MeshEnumMeshInst(Mesh *mesh, MeshInstVisitFunc visitor, void *data);
/* MeshVertexPosV: the point's floats in the readable position map, or null. */
TALMOR_API const float *MeshVertexPosV(Mesh *mesh, Vertex *vertex);
/* MeshVertexPosF: copies them to out; a point without a value gives (0, 0, 0) and a failed-check line. */
TALMOR_API void MeshVertexPosF(Mesh *mesh, Vertex *vertex, float *out);
TALMOR_API int32_t MeshVrtCheck(Mesh *mesh, Vertex *vertex);
/* The mesh's flags word. */
TALMOR_API uint32_t MeshFlags(Mesh *mesh);

/* ---- Trackers ------------------------------------------------------------------- */

TALMOR_API MeshTracker *MeshTrackerForMesh(Mesh *mesh);
TALMOR_API uint32_t MeshTrackerAddRef(MeshTracker *tracker);
TALMOR_API void MeshTrackerRelease(MeshTracker *tracker);
TALMOR_API int32_t MeshTrackerIsActive(MeshTracker *tracker);
TALMOR_API int32_t MeshTrackerIsLocked(MeshTracker *tracker);
TALMOR_API void MeshTrackerSetLocked(MeshTracker *tracker, int32_t on);
TALMOR_API KxResult MeshTrackerSetActive(MeshTracker *tracker, int32_t on);
TALMOR_API KxResult MeshTrackerAddElement(MeshTracker *tracker, void *element, int32_t kind,
                                          uint32_t flags);
TALMOR_API KxResult MeshTrackerAddChange(MeshTracker *tracker, uint32_t bits);
TALMOR_API uint32_t MeshTrackerChanges(MeshTracker *tracker);
TALMOR_API int32_t MeshTrackerEnumerateVrts(MeshTracker *tracker, MeshTrackerVisitFunc visitor,
                                            void *data, int32_t mask);
TALMOR_API int32_t MeshTrackerEnumeratePols(MeshTracker *tracker, MeshTrackerVisitFunc visitor,
                                            void *data, int32_t mask);
TALMOR_API KxResult MeshTrackerReset(MeshTracker *tracker);
TALMOR_API MeshTrackerList *MeshTrackerListCreate(void);
TALMOR_API MeshTrackerList *MeshTrackerListAddRef(MeshTrackerList *list);
TALMOR_API void MeshTrackerListRelease(MeshTrackerList *list);
TALMOR_API void MeshTrackerListAddChange(MeshTrackerList *list, uint32_t bits);
TALMOR_API void MeshTrackerListAddElement(MeshTrackerList *list, void *element, int32_t kind,
                                          uint32_t flags);
/* MeshTrackerAddList: stores the list among the tracker's lists (one more reference); 0. */
TALMOR_API KxResult MeshTrackerAddList(MeshTracker *tracker, MeshTrackerList *list);
/* MeshTrackerToExport: a "mesh.tracker" object over the tracker (one reference), or null. */
TALMOR_API XObject MeshTrackerToExport(MeshTracker *tracker);
/*
** MeshToExport: a "mesh.ro" (writable 0) or "mesh.rw" object over the mesh
** (which it does not own), one reference; null for a null mesh.
*/
TALMOR_API XObject MeshToExport(Mesh *mesh, uint32_t writable);

/* ---- Merges and their undo records ------------------------------------------------ */

/*
** A merge records every change it makes to the source as a step of one
** mesh undo record; undoing the merge runs the steps' apply callbacks from
** the last to the first with direction 1, redoing from the first to the
** last with direction 0.  A step's free callback gets the record's state
** when the record is dropped: 2 new (applied once, never undone), 1
** applied, 0 undone.
*/
typedef struct MeshUndoRecord MeshUndoRecord;
typedef void (*MeshUndoApplyFunc)(void *data, int32_t direction, MeshUndoRecord *record);
typedef void (*MeshUndoFreeFunc)(void *data, uint32_t state);

/*
** MeshUndoAdd: adds a step {data, apply, free} to a merge record while the
** merge's callbacks run (polygon types take part in merges this way).  0;
** 0x80000000 for a null record or apply; raises 0x80000002 (data stays the
** caller's then).
*/
TALMOR_API KxResult MeshUndoAdd(MeshUndoRecord *record, MeshUndoApplyFunc apply, void *data,
                                MeshUndoFreeFunc free);

/*
** Merging an instance into its source: the points and polygons the
** instance made become the source's, its changed polygons and map values
** overwrite the source's, and what it deleted leaves the source, as one
** undoable step of the source when the source records undo (else applied
** at once).  The instance's own edit batches must be closed.
** MeshInstMerge: then destroys the instance.
** MeshInstMergeVirtual: the same with a virtual undo entry of the key
** "MESH" on the source; release(releaseData) is called when the record is
** dropped.
** MeshStrokeMerge: keeps the instance; it owns no list and holds no cached
** position map afterwards, so it reads everything from its source again.
** During a merge the source carries 0x800 (MeshInMerge) and is in edit
** mode; a locking instance's lock is lifted for the time of the merge.
** Whatever happens, these three are restored when the merge ends; a failure
** (0x80000002) is passed to the caller's frame and the instance is kept.
*/
TALMOR_API void MeshInstMerge(MeshInst *instance);
TALMOR_API void MeshInstMergeVirtual(MeshInst *instance, void *releaseData,
                                     void (*release)(void *data));
TALMOR_API void MeshStrokeMerge(Mesh *stroke);

/* ---- Tracker queries -------------------------------------------------------------- */

/*
** MeshTrackerSetFilter: the tracker's filter mask (0: every kind, 127).
** MeshTrackerFilter: the filter of the tracker while it is active joined
** with its child trackers' (0 for null).
** MeshTrackerTestElement: the edit flags recorded for a point or polygon
** along the tracker chain (0 for null or another element).
** MeshTrackerEnumerateVrtsFast / PolsFast: visitor(tracker, element,
** flags, data) for every recorded entry along the chain whose flags share
** a bit with mask and lack 2, unmerged (once per list); a non-zero result
** stops the walk.  0; a null tracker gives mask back.
** MeshTrackerCollectMeshEdits: reports the instance's edits relative to
** its source to a tracker object, as (object, element, kinds) through its
** point (12) and polygon (13) slots, the kinds chosen by the object's filter
** (slot 15; 127 when that fails): 1 added, 2 removed (also a source element
** the instance's list no longer holds), 4 position, 8 other map value, 16
** point list, 32 tags, 64 type.  Returns the change bits of those edits;
** 0 for a null argument or a mesh without a source.  Raises 0x80000002.
*/
TALMOR_API void MeshTrackerSetFilter(MeshTracker *tracker, uint32_t mask);
TALMOR_API uint32_t MeshTrackerFilter(MeshTracker *tracker);
TALMOR_API uint32_t MeshTrackerTestElement(MeshTracker *tracker, void *element);
TALMOR_API int32_t MeshTrackerEnumerateVrtsFast(MeshTracker *tracker, MeshTrackerVisitFunc visitor,
                                                void *data, int32_t mask);
TALMOR_API int32_t MeshTrackerEnumeratePolsFast(MeshTracker *tracker, MeshTrackerVisitFunc visitor,
                                                void *data, int32_t mask);
TALMOR_API uint32_t MeshTrackerCollectMeshEdits(Mesh *instance, XObject trackerObject);

/* ---- Removal, prototypes and tag queries ------------------------------------------ */

/* MeshFreeVertex / MeshFreePolygon: delete one element as MeshDeleteElement does. */
TALMOR_API void MeshFreeVertex(Mesh *mesh, Vertex *point);
TALMOR_API void MeshFreePolygon(Mesh *mesh, Polygon *polygon);
/* MeshVertexSetF: the point's position from three floats into the mesh's own position map; no event. */
TALMOR_API void MeshVertexSetF(Mesh *mesh, Vertex *point, const float *xyz);
/*
** MeshSortVrts: sorts the point list in use with compare(pointA, pointB,
** data) when no deleted point is pending; else the list stays as it is.
*/
TALMOR_API void MeshSortVrts(Mesh *mesh, OrdCompareDataFunc compare, void *data);
/*
** MeshNewPolygonProto: a new polygon of the prototype's type over the
** points (reversed as MeshNewPolygon reverses them), with exactly the
** prototype's tags, its flag bits added, and for every point the corner
** values it has in the prototype (maps of the list in use that hold corner
** values: live or of a locked mesh, not virtual, their mesh not locked);
** with as many points as the prototype, a point that is not the
** prototype's takes the prototype's value at its place in the list
** (VMapEval there, assigned: continuous when the point has none).
** Null for a null mesh or prototype; raises as MeshNewPolygon.
*/
TALMOR_API Polygon *MeshNewPolygonProto(Mesh *mesh, Polygon *prototype, uint32_t count,
                                        Vertex *const *points, int32_t reverse);
/* MeshFreeVList: returns a point array of MeshAllocVList (null does nothing). */
TALMOR_API void MeshFreeVList(Vertex **list, uint32_t count);
/* MeshRetypePolygon: the polygon's type becomes type; nothing else changes, nothing is sent. */
TALMOR_API void MeshRetypePolygon(Mesh *mesh, Polygon *polygon, PolyType *type);
/*
** PTagGet: the polygon's tag text of the type, or null.  PTagCount: its
** number of tags.  PTagGetByIndex: the text of the tag at that position
** (type in outType when not null), null outside 0 to count-1.
** PTagMatch: 1 when text, as items separated by ";", holds an item equal to
** name byte for byte; 0 otherwise (also for a null or empty text).
** SMGPTagsAreDifferent: 0 when the polygon's smoothing groups ('SMGP', one
** group a byte, in ascending order) and groups share one, else 1; a
** polygon without the tag gives 1 for non-null groups and 0 for null, a
** polygon with it 1 for null or empty groups.
*/
TALMOR_API const char *PTagGet(Polygon *polygon, uint32_t type);
TALMOR_API uint32_t PTagCount(Polygon *polygon);
TALMOR_API const char *PTagGetByIndex(Polygon *polygon, int32_t index, uint32_t *outType);
TALMOR_API int32_t PTagMatch(const char *text, const char *name);
TALMOR_API int32_t SMGPTagsAreDifferent(Polygon *polygon, const char *groups);

/* ---- Marks, walks and counts ------------------------------------------------------ */

/*
** Mark modes.  As a test the low 16 bits name mark bits that must all be
** set and the high 16 bits bits that must all be clear (0 passes every
** element); as an edit the high half's bits are cleared and then the low
** half's set.  Bit 0x0400 is the delta mark.  Every walk skips deleted
** elements unless the mesh has locking instances, and walks the list in
** use in list order.  A type list is a zero-terminated array of polygon
** type codes: null accepts every polygon, an empty list none.  A monitor is
** a "monitor" object: its step (slot 4) is called with 1 after each visited
** element and a negative result stops the walk, which then returns 1.
** With the delta mark in a test mode the walks that take it work on the
** delta holder (the source when its delta list is complete, else the mesh)
** and, when its delta list is complete, walk that delta list instead.
*/
#define MESH_MARK_DELTA 0x0400u
typedef uint32_t MarkMode;
typedef int32_t (*MeshVrtVisitFunc)(Vertex *vertex, void *data1, void *data2);
typedef int32_t (*MeshPolVisitFunc)(Polygon *polygon, void *data1, void *data2);
typedef int32_t (*MeshVrtMarkFunc)(Vertex *vertex, void *data1, void *data2, uint32_t marks);
typedef int32_t (*MeshPolMarkFunc)(Polygon *polygon, void *data1, void *data2, uint32_t marks);
typedef intptr_t (*MeshVrtThreadFunc)(Vertex *vertex, void *data1, void *data2, uint32_t marks);
typedef intptr_t (*MeshPolThreadFunc)(Polygon *polygon, void *data1, void *data2,
                                      uint32_t marks);
typedef void (*MeshCombineFunc)(intptr_t value, void *data1, void *data2);

/* MeshMarkVertex, MeshMarkPolygon: apply the edit mode to one element's marks. */
TALMOR_API void MeshMarkVertex(Vertex *vertex, MarkMode mode);
TALMOR_API void MeshMarkPolygon(Polygon *polygon, MarkMode mode);
/*
** MeshMarkVrts / MeshMarkPols: for each element passing the test (and the
** type list), visitor(element, data1, data2, marks before the edit) when a
** visitor is given; the edit is applied when there is no visitor or it
** answers non-zero.  No delta handling.
** MeshMarkVrtsOfPols: edits every point of each polygon that passes.
** MeshMarkPolsOfVrts: edits every polygon of the type list that uses a
** point that passes.
*/
TALMOR_API void MeshMarkVrts(Mesh *mesh, MarkMode test, MarkMode edit, MeshVrtMarkFunc visitor,
                             void *data1, void *data2);
TALMOR_API void MeshMarkPols(Mesh *mesh, MarkMode test, MarkMode edit, const uint32_t *types,
                             MeshPolMarkFunc visitor, void *data1, void *data2);
TALMOR_API void MeshMarkVrtsOfPols(Mesh *mesh, MarkMode test, MarkMode edit,
                                   const uint32_t *types);
TALMOR_API void MeshMarkPolsOfVrts(Mesh *mesh, MarkMode test, MarkMode edit,
                                   const uint32_t *types);
/* MeshPolTestDelta: non-zero when the polygon carries the delta mark. */
TALMOR_API int32_t MeshPolTestDelta(Polygon *polygon);

/*
** MeshEnumerateVrts: visitor(point, data1, data2) for each point that
** passes; the first non-zero result stops the walk and is returned; 1 when
** the monitor stopped it; else 0.
*/
TALMOR_API int32_t MeshEnumerateVrts(Mesh *mesh, MarkMode test, MeshVrtVisitFunc visitor,
                                     void *data1, void *data2, XObject monitor);
/*
** MeshEnumVrtsThreaded / MeshEnumPolsThreaded: the same walk on worker
** threads, elements interleaved over the workers.  Every non-zero visitor
** value reaches the combiner once (never two combiner calls at once; on a
** single worker every value, zero included, on the calling thread).  0 when
** the walk completed, 1 when the monitor stopped it (no visitor runs after
** the return).  Each call has its own work records, so walks started on
** several threads at once do not meet; the visitor must be safe to call
** concurrently.  Raises 0x80000002 before any visit when memory runs out.
*/
TALMOR_API int32_t MeshEnumVrtsThreaded(Mesh *mesh, MarkMode test, MeshVrtThreadFunc visitor,
                                        MeshCombineFunc combiner, void *data1, void *data2,
                                        XObject monitor);
TALMOR_API int32_t MeshEnumPolsThreaded(Mesh *mesh, MarkMode test, const uint32_t *types,
                                        MeshPolThreadFunc visitor, MeshCombineFunc combiner,
                                        void *data1, void *data2, XObject monitor);
/*
** MeshWalkSetWorkers: the worker count of the threaded walks (0: one per
** logical processor, the default); the former setting.
*/
TALMOR_API int32_t MeshWalkSetWorkers(int32_t workers);
/*
** MeshEnumDeadVrts / MeshEnumDeadPols: visit the deleted elements of the
** mesh's own list in order (none for a list it does not own); the first
** non-zero result is returned, else 0.
*/
TALMOR_API int32_t MeshEnumDeadVrts(Mesh *mesh, MeshVrtVisitFunc visitor, void *data1,
                                    void *data2);
TALMOR_API int32_t MeshEnumDeadPols(Mesh *mesh, MeshPolVisitFunc visitor, void *data1,
                                    void *data2);

/* Live, dead and delta counts of the lists in use; marked counts as the walks would visit. */
TALMOR_API uint32_t MeshNumVrts(Mesh *mesh);
TALMOR_API uint32_t MeshNumPols(Mesh *mesh);
TALMOR_API uint32_t MeshNumDeadVrts(Mesh *mesh);
TALMOR_API uint32_t MeshNumDeadPols(Mesh *mesh);
TALMOR_API uint32_t MeshNumDeltaVrts(Mesh *mesh);
TALMOR_API uint32_t MeshNumDeltaPols(Mesh *mesh);
TALMOR_API uint32_t MeshNumMarkedVertices(Mesh *mesh, MarkMode test);
TALMOR_API uint32_t MeshNumMarkedPolygons(Mesh *mesh, MarkMode test);
/* MeshNumMarkedEdges: the edges of the mesh's edge table whose marks pass the mode. */
TALMOR_API uint32_t MeshNumMarkedEdges(Mesh *mesh, MarkMode test);
/* MeshNumVrtInPol: the vertex count.  MeshPolVrtByIndex: that point, null outside 0 to count-1. */
TALMOR_API uint16_t MeshNumVrtInPol(Polygon *polygon);
TALMOR_API Vertex *MeshPolVrtByIndex(Polygon *polygon, int32_t index);

/*
** MeshEnumeratePols: visitor(polygon, data1, data2) for each polygon that
** passes the mode (delta rules included) and the type list; the first
** non-zero result, 1 when the monitor stopped the walk, else 0.
** MeshEnumMeshes: visitor(data, mesh) for every mesh in order of creation,
** under the mesh-list lock (the visitor must not create or destroy meshes).
** MeshClear: deletes every polygon and point in one batch (0x3); maps stay.
** MeshIsEmpty: 1 when no live point or polygon is left.
** MeshGetBBox: the box of the live points' positions (with marks non-zero,
** of those sharing a bit with it); without such points only the extent and
** centre are refreshed.  MeshSizeOf: 32 per live point plus 64 per live
** polygon.  MeshPercentChanged: delta points per entry of the mesh's own
** point list (0 for none).
*/
TALMOR_API int32_t MeshEnumeratePols(Mesh *mesh, MarkMode mode, const uint32_t *types,
                                     MeshPolVisitFunc visitor, void *data1, void *data2,
                                     XObject monitor);
TALMOR_API void MeshEnumMeshes(MeshInstVisitFunc visitor, void *data);
TALMOR_API void MeshClear(Mesh *mesh);
TALMOR_API int32_t MeshIsEmpty(Mesh *mesh);
TALMOR_API void MeshGetBBox(Mesh *mesh, uint32_t marks, BBox *box);
TALMOR_API uint64_t MeshSizeOf(Mesh *mesh);
TALMOR_API float MeshPercentChanged(Mesh *mesh);

/* ---- Position change lists ------------------------------------------------------ */

/*
** A position change list collects points of an instance (whose source
** holds the current positions) under 32-bit keys; MeshCramPositions hands
** them to a callback in chunks of at most MESH_CRAM_CHUNK points of one key,
** as three input arrays (the current positions) and three output arrays
** the callback fills, on up to one thread per processor, and writes the
** results into the instance's own position map.  The caller sends 0x20
** afterwards.  With old positions kept, MeshCramEnumerateDeltas visits the
** points whose written position differs from the one they had when added
** (relative tolerance, FCompare).
*/
#define MESH_CRAM_CHUNK 512
typedef struct MeshCramList MeshCramList;
typedef struct MeshCramChunk {
  Vertex **points;      /* the chunk's points */
  Vertex **deltas;      /* their delta-list entries (with old positions) */
  float *inX, *inY, *inZ;    /* current positions (MESH_CRAM_CHUNK each) */
  float *outX, *outY, *outZ; /* new positions, filled by the callback */
  float *old;           /* their old positions, three floats each (with old positions) */
  uint32_t key;
  uint32_t index;       /* the record's index (one record per worker) */
  int32_t count;        /* points in the chunk */
  int32_t total;        /* points this record has handled, never reset */
} MeshCramChunk;
typedef void (*MeshCramFunc)(void *data, MeshCramChunk *chunk);

/* MeshCramListCreate: a new empty list of the mesh; null for null; raises 0x80000002. */
TALMOR_API MeshCramList *MeshCramListCreate(Mesh *mesh, int32_t keepOld);
TALMOR_API void MeshCramListDestroy(MeshCramList *list);
/*
** MeshCramListAdd: adds the point to the key's group (keeping its current
** position when the list keeps old ones).  A point already in the list is
** refused with a failed-check line (two workers would write one value).
** Raises 0x80000002 with the list as it was.
*/
TALMOR_API void MeshCramListAdd(MeshCramList *list, Vertex *point, uint32_t key);
/* MeshCramListSize: the points in the list. */
TALMOR_API uint32_t MeshCramListSize(MeshCramList *list);
/*
** MeshCramPositions: callback(data, chunk) for every chunk, then the new
** positions in the mesh's own position map; the processors counted are
** those of the threaded walks (MeshWalkSetWorkers).  Calls are serialised; nothing
** for an empty list.  The callback may run on several threads at once,
** each with its own chunk record.  Raises 0x80000002 before any callback.
*/
TALMOR_API void MeshCramPositions(MeshCramList *list, MeshCramFunc callback, void *data);
/*
** MeshCramPlan: the thread count and chunk size of a write of that many
** points on that many processors: one thread per processor in chunks of
** 512 when each gets 512 or more, else one thread per 512-point block with
** the points shared out in multiples of 8; one thread in chunks of 512 when
** that leaves one thread or no whole multiple.
*/
TALMOR_API void MeshCramPlan(uint32_t points, int32_t processors, int32_t *threads,
                             int32_t *chunk);
/* MeshCramEnumerateDeltas: visitor(point, data1, data2) for the points that moved; non-zero stops. */
TALMOR_API void MeshCramEnumerateDeltas(MeshCramList *list, MeshVrtVisitFunc visitor, void *data1,
                                        void *data2);

/* ---- Sculpt strokes and delta lists ----------------------------------------------- */

/*
** A stroke is a non-locking instance of the kind 0x200000 attached to its
** mesh while a sculpting client moves points through it; its delta lists
** hold the points and polygons it touched, in order of addition, members
** carrying the delta mark 0x400 (a marked element stands in a list once;
** unmarked context points may stand several times).
** MeshStrokeCreate: a new stroke of the mesh, not attached (null on failure).
** MeshSetStroke: attaches the stroke when its source is mesh, else
** detaches; stroke flag 0x2 follows deform; then the invalidation
** callback's answer (callback(userData, stroke, deform, arg)), else 0.
** MeshStroke: the attached stroke.  MeshIsStroke: 1 when the mesh is the
** stroke attached to its root.  MeshHasStroke: the attached stroke, else
** the first stroke-kind mesh of the mesh's instances, else null.
** MeshStrokeMorph, MeshStrokeIsDeform: stroke flags 0x1 and 0x2.
** MeshStrokePolygonList, MeshStrokeVertexList: the delta lists.
** MeshStrokeClearDeltas: frees both (marks and delta mode stay).
** MeshStrokeAddVertex: an unmarked point joins with its unmarked polygons;
** MeshStrokeAddPolygon: the polygon joins (after the stroke took its own
** position of each point, with copyPositions).  Both set the stroke's delta
** mode to 2 and its source's to 0.
** MeshStrokeEndDeltas: with expand, the unmarked points of the delta
** polygons join (marked), then each of those adds its unmarked neighbour
** points (unmarked, once per such point) and unmarked polygons (marked);
** the delta mode becomes 2.
** MeshDeltaAddPolygon: while the mesh collects deltas (mode 1), an
** unmarked polygon joins with its unmarked points.
** Those that add raise 0x80000002.
*/
typedef int32_t (*MeshStrokeInvalFunc)(void *userData, Mesh *stroke, int32_t deform, void *arg);
TALMOR_API Mesh *MeshStrokeCreate(Mesh *mesh);
TALMOR_API int32_t MeshSetStroke(Mesh *mesh, Mesh *stroke, int32_t deform, void *arg);
TALMOR_API void MeshStrokeSetInvalFunc(MeshStrokeInvalFunc callback, void *userData);
TALMOR_API Mesh *MeshStroke(Mesh *mesh);
TALMOR_API int32_t MeshIsStroke(Mesh *mesh);
TALMOR_API Mesh *MeshHasStroke(Mesh *mesh);
TALMOR_API void MeshSetStrokeMorph(Mesh *mesh, int32_t on);
TALMOR_API int32_t MeshStrokeMorph(Mesh *mesh);
TALMOR_API int32_t MeshStrokeIsDeform(Mesh *mesh);
TALMOR_API const Ord *MeshStrokePolygonList(Mesh *stroke);
TALMOR_API const Ord *MeshStrokeVertexList(Mesh *stroke);
TALMOR_API void MeshStrokeClearDeltas(Mesh *stroke);
TALMOR_API void MeshStrokeAddVertex(Mesh *stroke, Vertex *point);
TALMOR_API void MeshStrokeAddPolygon(Mesh *stroke, Polygon *polygon, int32_t copyPositions);
TALMOR_API void MeshStrokeEndDeltas(Mesh *stroke, int32_t expand);
TALMOR_API void MeshDeltaAddPolygon(Mesh *mesh, Polygon *polygon);

/* ---- Copies ------------------------------------------------------------------------ */

/*
** Copies are appended to the destination.  Inside a batch on the
** destination its copy map pairs every copied element with its copy and
** each copy operation returns the recorded copy instead of copying again.
** MeshCopy: the source's points and polygons (live, or all of a locked
** source; within the copy mask when one is set) and its maps but positions,
** in one batch (0xB).  MeshInstCopy: the same, then the maps of each mesh
** up the instance's source chain.  MeshInstClone: a new base mesh holding
** such a copy; null on failure.  MeshCopyPolygon: a copy with the tags,
** flags and copied points, reversed when asked (first point kept; two
** points swap).  MeshCopyVertex: the recorded copy, else a new point at the
** source position; MeshDuplicateVertex always a new one.  VMapCopy: the
** destination map that takes a source map's values in a copy (see the
** source).  MeshSetCopyMask / MeshCopyMask: the mark mask of copies, kept
** on an instance's source (0: everything).  All raise 0x80000002.
*/
TALMOR_API void MeshCopy(Mesh *destination, Mesh *source, int32_t reverse);
TALMOR_API void MeshInstCopy(Mesh *destination, Mesh *instance, int32_t reverse);
TALMOR_API Mesh *MeshInstClone(Mesh *instance);
TALMOR_API Polygon *MeshCopyPolygon(Mesh *destination, Mesh *source, Polygon *polygon,
                                   int32_t reverse);
TALMOR_API Vertex *MeshCopyVertex(Mesh *destination, Mesh *source, Vertex *point);
TALMOR_API Vertex *MeshDuplicateVertex(Mesh *destination, Mesh *source, Vertex *point);
TALMOR_API VMap *VMapCopy(Mesh *mesh, void *ignored, VMap *srcMap);
TALMOR_API void MeshSetCopyMask(Mesh *mesh, uint32_t mask);
TALMOR_API uint32_t MeshCopyMask(Mesh *mesh);

/*
** MeshCopyPartial: in one batch on the destination, copies every point of
** the source (live, or all of a locked source; positions multiplied by the
** matrix with option 0x80) and every polygon the filter keeps
** (filter(filterData, polygon, polygon, 0) == 0 drops it; null keeps
** all): flags always, tags with option 0x1, the marks of polygons and
** their points with option 0x40.  With any of options 0x3E the maps but
** positions are copied too: "MORF" and "SPOT" need 0x2, "NORM" 0x4, "TXUV"
** 0x8, "WGHT" 0x10, "RGB " and "RGBA" 0x20, other types always.  A
** procedural source (kind 0x210000) also gives the corner values of the
** copied polygons, and when both meshes hold as many live points, the
** point values the k-th destination point lacks.  Sends 0xB (maps) or 0x3.
** MeshCopyAttrs: copies the polygon-type settings (subdivision level and
** linear UVs, spline-patch level, curve level and angles, which also set
** the Bezier ones, multiresolution level, current level, boundary rule and
** mode) and the multiresolution data.  Both raise 0x80000002.
*/
#define MESH_COPY_TAGS     0x01
#define MESH_COPY_MORPHS   0x02
#define MESH_COPY_NORMALS  0x04
#define MESH_COPY_UVS      0x08
#define MESH_COPY_WEIGHTS  0x10
#define MESH_COPY_COLOURS  0x20
#define MESH_COPY_MAPS     0x3E
#define MESH_COPY_MARKS    0x40
#define MESH_COPY_MATRIX   0x80
typedef int32_t (*MeshCopyFilterFunc)(void *data, Polygon *polygon, Polygon *same, int32_t zero);
TALMOR_API void MeshCopyPartial(Mesh *destination, Mesh *source, MeshCopyFilterFunc filter,
                                void *filterData, uint32_t options, const Matrix4 *matrix);
TALMOR_API void MeshCopyAttrs(Mesh *destination, Mesh *source);

/* ---- Scene-file blocks ------------------------------------------------------------ */

/*
** MeshWrite: writes the mesh into the writer's open block: one "polygons"
** block per polygon type in use (its "type" attribute the type's name;
** per polygon its point count and point ids), one "tags" block per tag of
** the polygons ("type": "material", "part", "smoothGroup" or the four
** characters of another type; "name": the text; the polygon ids), one
** "vmap" block per map ("type": the map type's name; "name" when the map
** has one; per value the point id, the polygon id or 0 (in edge maps the
** second point's id) and the floats).  Ids count from 1 in the order
** written.  The XML and binary forms carry them; a text-form writer is
** refused (0x80000003).  1, or 0 when a failure passes to the caller's
** frame.
** MeshRead: adds what such blocks of the reader's current block hold to
** the mesh, in one batch (0x1, 0x2, 0x8 as added).  Input it cannot hold
** (a polygon of more than 65535 points, a point id of 0 or 0xFFFFFFFF, an
** entry cut short, a malformed stream) raises 0x84000001; unknown blocks,
** types and polygon ids are skipped.  1, or 0 when a failure passes to the
** caller's frame; what was read stays.  The XML form is the one scene
** files use.
*/
TALMOR_API int32_t MeshWrite(Mesh *mesh, BlkWrite writer);
TALMOR_API int32_t MeshRead(Mesh *mesh, BlkRead reader);

/* ---- Kinds, flags, locks and accessors ------------------------------------------------ */

/*
** Kinds sit in the upper half of the flags word: preview 0x180000,
** animation 0x190000, procedural 0x210000; the setters add their bits and
** the tests compare the whole upper half (drawing flags included).
** MeshSetGLFlags: on sets the drawing flag 0x1000000 (bits unused), off
** clears the bits given; MeshGLFlags: the flags word's top byte.
** MeshCreateTemp: a new base mesh flagged temporary (0x8000).
** The undo context lives on the root; setting one makes the root record
** undo (0x2000), clearing it stops that.
** MeshMetaTestLock: 0 when the meta-data lock is off, 1 when on without a
** callback, else callback(data, mesh, argument).
** MeshBatchMask: the pending bits of the open batch, 0xFFFFFFFF outside.
*/
typedef int32_t (*MeshMetaTestFunc)(void *data, Mesh *mesh, void *argument);
TALMOR_API Mesh *MeshCreateTemp(void);
TALMOR_API int32_t MeshIsTemp(Mesh *mesh);
TALMOR_API void MeshSetPreview(Mesh *mesh);
TALMOR_API void MeshSetAnimation(Mesh *mesh);
TALMOR_API void MeshSetProcedural(Mesh *mesh);
TALMOR_API int32_t MeshIsPreview(Mesh *mesh);
TALMOR_API int32_t MeshIsAnimation(Mesh *mesh);
TALMOR_API int32_t MeshIsProcedural(Mesh *mesh);
TALMOR_API void MeshSetGLFlags(Mesh *mesh, uint32_t bits, int32_t on);
TALMOR_API uint32_t MeshGLFlags(Mesh *mesh);
TALMOR_API void *MeshGetUndoContext(Mesh *mesh);
TALMOR_API void MeshSetUndoContext(Mesh *mesh, void *context);
TALMOR_API void MeshSetMetaLock(Mesh *mesh, MeshMetaTestFunc callback, void *data,
                                uint32_t locked);
TALMOR_API int32_t MeshMetaTestLock(Mesh *mesh, void *argument);
TALMOR_API void MeshMetaSetFast(Mesh *mesh, uint32_t value);
TALMOR_API uint32_t MeshMetaFast(Mesh *mesh);
TALMOR_API void *MeshMutex(Mesh *mesh);
TALMOR_API void *MeshEventPort(Mesh *mesh);
TALMOR_API void MeshInsert(void);
TALMOR_API uint32_t MeshBatchMask(Mesh *mesh);

/* ---- Settings and defaults ------------------------------------------------------ */

TALMOR_API double MeshFlatnessLimit(void);
TALMOR_API void MeshSetFlatnessLimit(double value);
TALMOR_API uint32_t MeshPolygonMode(void);
TALMOR_API void MeshSetPolygonMode(uint32_t value);
TALMOR_API uint32_t MeshDeleteMode(void);
TALMOR_API void MeshSetDeleteMode(uint32_t value);
TALMOR_API double MeshTriangleQualityThreshold(void);
TALMOR_API void MeshSetTriangleQualityThreshold(double value);
TALMOR_API double MeshTriangleQualityMinimum(void);
TALMOR_API void MeshSetTriangleQualityMinimum(double value);
TALMOR_API uint32_t MeshDefaultPolygonType(void);
TALMOR_API void MeshSetDefaultPolygonType(uint32_t value);
TALMOR_API uint32_t MeshPasteSelection(void);
TALMOR_API void MeshSetPasteSelection(uint32_t value);
TALMOR_API uint32_t MeshCopyDeSelection(void);
TALMOR_API void MeshSetCopyDeSelection(uint32_t value);
TALMOR_API uint32_t MeshPasteDeSelection(void);
TALMOR_API void MeshSetPasteDeSelection(uint32_t value);
TALMOR_API uint32_t MeshSymmetricPrimitive(void);
TALMOR_API void MeshSetSymmetricPrimitive(uint32_t value);
/*
** The default texts.  Getters return the current text (valid until the
** library shuts down); setters copy the text (null is ignored).
*/
TALMOR_API const char *MeshDefaultMaterialName(void);
TALMOR_API void MeshSetDefaultMaterialName(const char *name);
TALMOR_API const char *MeshDefaultPartName(void);
TALMOR_API void MeshSetDefaultPartName(const char *name);
TALMOR_API const char *MeshDefaultMultiresoLayer(void);
TALMOR_API void MeshSetDefaultMultiresoLayer(const char *name);
TALMOR_API const char *MeshDefaultVMapName(int32_t index);
TALMOR_API void MeshSetDefaultVMapName(int32_t index, const char *name);
TALMOR_API Mesh *MeshClipboard(void);
TALMOR_API const char *MeshDefaultTag(Mesh *mesh, uint32_t type);
TALMOR_API void MeshSetDefaultTag(Mesh *mesh, uint32_t type, const char *text);

/* ---- Mesh access objects ----------------------------------------------------------- */

/*
** "mesh.ro" offers the read interface, "mesh.rw" the read and the write
** interface.  Each object holds the mesh and a flags byte (0x1 writable,
** 0x2 the object owns the mesh and destroys it with its last release).
** Their methods take the interface pointer first and the arguments below;
** results are KxResult codes (0 success) unless a count, text or value
** pointer is named.  Element indices are those of the mesh's element
** indices (the live elements in list order).  0x80000015: an index out of
** range; 0x80000017: no such element; 0x80000003: a bad argument.  A
** failure caught by a method's frame is its result.
**
** Read interface, slots after the standard three:
**   3 bounds (BBox *)                4 point count     5 polygon count
**   6 edge count                     7 edge by index (u32, MeshEdgeInfo *)
**   8 next edge (MeshEdgeInfo *: a null edge starts; null at the end)
**   9 edge vector (MeshEdgeInfo *, double[3]: b - a)
**  10 edge midpoint (MeshEdgeInfo *, float[3])
**  11 edge info (MeshEdge *, MeshEdgeInfo *)
**  12 edge by points (Vertex *, Vertex *, MeshEdgeInfo *)
**  13 point edges (Vertex *, MeshEdge ***) -> count
**  14 polygon edges (Polygon *, MeshEdge ***) -> count
**  15 map count (type, 0 any) -> count
**  16 point by index (u32, MeshPointInfo *)
**  17 position by index (u32, float[3])
**  18 polygon by index (u32, MeshPolygonInfo *)
**  19 polygon normal (Polygon *) -> const float *
**  20 point normal (Vertex *, double[3])   21 polygon centre (Polygon *, double[3])
**  22 tag count (Polygon *) -> count
**  23 tag by index (Polygon *, u32, const char **) -> type code (0 past the end, nothing written)
**  24 tag by type (Polygon *, type) -> const char *
**  25 material count   26 material by index (u32) -> const char *
**  27 part count       28 part by index (u32) -> const char *
**  29 polygon of point (u32, Vertex *, MeshPolygonInfo *)
**  30 point of polygon (u32, Polygon *, MeshPointInfo *)
**  31 map by index (type, u32, MeshMapInfo *) (a virtual map over it instead)
**  32 map by name (type, const char *, MeshMapInfo *)
**  33 map name (VMap *) -> const char *
**  34 map value (VMap *, Vertex *) -> const float *
**  35 map value in polygon (VMap *, Polygon *, Vertex *, int32_t *corner) -> const float *
**  36 first convex (const MeshPolygonInfo *) -> 1, -1 or 0
**  37 edge value (VMap *, const MeshEdgeInfo *) -> const float * (edge maps only)
**  38 polygon by ray (const double origin[3], const double direction[3],
**     double normal[3] or null, double *t, MeshPolygonInfo *)
**  39 point index (Vertex *) -> int32_t   40 polygon index (Polygon *) -> int32_t
** Write interface, slots after the standard three:
**   3 new point (MeshPointInfo *: position in, point out; sends 0x3)
**   4 new polygon (MeshPolygonInfo *: type name, points and count in; sends 0x3)
**   5 set position (Vertex *, const double[3])
**   6 set tag (Polygon *, type, const char *)   7 set default tag (type, const char *)
**   8 copy tags (Polygon *source, Polygon *destination)   9 delete tags (Polygon *)
**  10 move point (Vertex *, const double offset[3])
**  11 find map (type, const char *, MeshMapInfo *): made when missing
**  12 set map value (VMap *, Vertex *, const float *)
**  13 assign map value (VMap *, Polygon *, Vertex *, const float *)
**  14 set edge value (VMap *, const MeshEdgeInfo *, const float *)
*/
#define MESH_READ_IID_TEXT  "CAC2F76E-D72E-4E62-B406-A5E0ADDCF364"
#define MESH_WRITE_IID_TEXT "AB714588-CD54-4733-A619-99B07B2057C3"
#define MESH_SURFACE_IID_TEXT "75006BDB-93F7-4A41-8B8C-E710D80D3F1A"
#define MESHOBJ_WRITABLE 0x1
#define MESHOBJ_OWNS     0x2

typedef struct MeshEdge MeshEdge;

typedef struct MeshPointInfo {
  Vertex *point;
  Polygon **polygons;
  uint32_t polygonCount;
  float position[3];
} MeshPointInfo;

typedef struct MeshPolygonInfo {
  Polygon *polygon;
  const char *typeName;
  Vertex **vertices;
  uint32_t vertexCount;
  uint32_t flags;
} MeshPolygonInfo;

typedef struct MeshEdgeInfo {
  MeshEdge *edge;
  Vertex *a;
  Vertex *b;
  uint32_t indexA;
  uint32_t indexB;
  Polygon **polygons;
  uint32_t polygonCount;
} MeshEdgeInfo;

typedef struct MeshMapInfo {
  VMap *map;
  uint32_t type;
  const char *name;
  uint32_t dimension;
} MeshMapInfo;

/* The read and write interfaces' identifiers. */
TALMOR_API const GUID *MeshReadInterface(void);
TALMOR_API const GUID *MeshWriteInterface(void);
/*
** MeshFromExport: the mesh of a "mesh.ro" or "mesh.rw" object (also behind
** a translator); null for any other object.
** MeshToExportScratch: a "mesh.rw" object that owns the mesh: its last
** release destroys it.  Null for a null mesh.
** Both objects answer, beyond their interfaces, the render surface
** interface (a new render surface of the mesh) and whatever the mesh's
** event port answers (a listener object attaching to the mesh's port).
*/
TALMOR_API Mesh *MeshFromExport(XObject object);
TALMOR_API XObject MeshToExportScratch(Mesh *mesh);
/*
** MeshExport: saves the mesh with the saver of the format to the file
** through a "mesh.ro" object, released whatever happens; 1 when saved, 0
** when no such saver exists or it failed.  A failure raised while saving
** is the result (as its code).
*/
TALMOR_API int32_t MeshExport(Mesh *mesh, const char *formatName, const char *fileName,
                              XObject monitor);

/* ---- Mesh filter stacks and mesh stacks ------------------------------------------------ */

/*
** A mesh stack is an evaluation stack (EvalStack) of the type "meshStack":
** mesh filters over a source, each producing a mesh from the one below it
** (or from nothing, for a generator).  Every level keeps its result in a
** slot of the mesh cache "meshStack", so that only changed levels are
** computed again.  Every filter answers the mesh filter interface
** MESHFILTER_IID_TEXT, slots after the standard three: 3 type () -> u32
** (low byte 1 modifier, 2 generator whose mesh the cache takes over, 3
** generator whose mesh stays the filter's; 0x1000 raw meshes instead of
** mesh objects, 0x2000 a deformation, 0x4000 procedural); 4 modify (mesh,
** or a "mesh.rw" object; a "mesh.tracker" object or null) -> KxResult; 5
** generate (Mesh ** or XObject *) -> KxResult.
**
** Threads.  Evaluations are serialised process-wide; a mesh returned by an
** evaluation belongs to the cache and stays valid while its slot keeps its
** data: hold the cache's lock (CacheEnterCS(MeshCache())) while using it
** from a thread that may race a purge, and never evaluate or destroy a
** mesh while holding that lock.
*/
#define MESHFILTER_IID_TEXT  "9AA6236A-CF0F-4E72-B8F3-20BBC5532B61"
#define MESHFILTER_BBOX_IID_TEXT "FBD83166-4B50-42A0-8C91-C36D3BB76904"
#define MESHSTACK_QUERY_IID_TEXT "68713DE3-45D8-4722-BC43-D03EF4964AB8"
#define MESHSTACK_BLEND_IID_TEXT "590F4482-3EDE-47DB-A260-651B687D2B1E"
#define MESHFILT_MODIFIER  0x1
#define MESHFILT_GENERATOR 0x2
#define MESHFILT_BASE      0x3
#define MESHFILT_RAW       0x1000
#define MESHFILT_DEFORM    0x2000
#define MESHFILT_PROCEDURAL 0x4000
/* MeshStackApplyMesh flags. */
#define MESHAPPLY_OWN       0x1 /* the filter takes the mesh over */
#define MESHAPPLY_CLONE     0x2 /* the filter holds a clone of the mesh */
#define MESHAPPLY_GENERATOR 0x4 /* the filter generates its mesh (type 3) */
/* MeshStackAddFilter flags. */
#define MESHSTACK_DEFORM 0x1

typedef struct EvalStack MeshStack;
typedef struct Cache Cache;

/*
** A plug-in's filter table (wrapped by "mfilt.legacy"), in this order:
** free(data, 0) when the filter goes; size(data), a size estimate the
** filter never calls; compare(data, other data, other record) non-zero when equal;
** changed(data, other data) non-zero when the level must be evaluated
** again; apply(data, other data, other record) refreshes the other level's
** filter from this one; modify(data, mesh, record) edits the level's mesh;
** generate(data, record, table) a mesh the cache takes over; keep(data,
** record, table) a mesh that stays the filter's.  A record is the
** filter's {table, data, flags}.  Unused entries are null.
*/
typedef struct MeshFilterTable {
  void (*free)(void *data, int32_t zero);
  int32_t (*size)(void *data);
  int32_t (*compare)(void *data, void *otherData, void *other);
  int32_t (*changed)(void *data, void *otherData);
  void (*apply)(void *data, void *otherData, void *other);
  KxResult (*modify)(void *data, Mesh *mesh, void *record);
  Mesh *(*generate)(void *data, void *record, const struct MeshFilterTable *table);
  Mesh *(*keep)(void *data, void *record, const struct MeshFilterTable *table);
} MeshFilterTable;

/*
** MeshStackCreate: a new empty stack of the type "meshStack" (null before
** start-up).  MeshStackCopy: a second stack sharing the levels.
** MeshStackDestroy: releases one reference.
** MeshStackAddFilter: wraps (table, data, flags) in a new "mfilt.legacy"
** filter on top of the stack; 1, or 0 when it could not be built (the
** table's free is not called then).  MeshStackAddFilter2: puts a filter
** object (its reference taken over) on top.
** MeshStackApplyMesh: a new "mfilt.apply" filter over the mesh on top: a
** modifier copying the mesh into the level's result, or with
** MESHAPPLY_GENERATOR a generator of the mesh itself; with
** MESHAPPLY_CLONE it holds MeshClone(mesh), with MESHAPPLY_OWN the mesh
** itself, both destroyed with the filter (an owned instance that went with
** its base before is left alone); the name (may be null) is copied
** and is the level's identity (stacks share a level over one mesh with
** the same flags only under the same name).  1, or 0 (a clone made is
** destroyed).
** MeshStackAddXform: 0, nothing done.
** MeshStackEnableDeltas: whether reused modifier levels build delta lists
** (on at start); MeshStackDeltasEnabled reads it.
** MeshCache: the mesh cache.
*/
TALMOR_API MeshStack *MeshStackCreate(void);
TALMOR_API MeshStack *MeshStackCopy(MeshStack *stack);
TALMOR_API void MeshStackDestroy(MeshStack *stack);
TALMOR_API int32_t MeshStackAddFilter(MeshStack *stack, const MeshFilterTable *table, void *data,
                                      uint32_t flags);
TALMOR_API void MeshStackAddFilter2(MeshStack *stack, XObject filter);
TALMOR_API int32_t MeshStackApplyMesh(MeshStack *stack, Mesh *mesh, uint32_t flags,
                                      const char *name);
TALMOR_API int32_t MeshStackAddXform(void);
TALMOR_API void MeshStackEnableDeltas(int32_t on);
TALMOR_API int32_t MeshStackDeltasEnabled(void);
TALMOR_API Cache *MeshCache(void);
/*
** MeshStackEvaluate: brings the levels up to date (only levels whose slot
** is missing, stale or empty are computed, lowest first) and returns the
** top level's mesh; null for an empty stack or a null one.  A level that
** fails passes its failure to the caller's frame.
** MeshStackEvaluateIdent: with a null ident or "__top__" the same; else
** the stack from the highest level of that identity (null when none).
** MeshStackEvaluateObj: the same through the stack's mesh filter object
** (raises 0x80000004 when the stack offers none).
** MeshStackToExport: the top level's mesh filter object, one reference
** more; null for an empty stack.
*/
TALMOR_API Mesh *MeshStackEvaluate(MeshStack *stack);
TALMOR_API Mesh *MeshStackEvaluateIdent(MeshStack *stack, const char *ident);
TALMOR_API Mesh *MeshStackEvaluateObj(MeshStack *stack);
TALMOR_API XObject MeshStackToExport(MeshStack *stack);
/*
** The type tests walk the levels from the top.  A test with t passes a
** type word w when w's low byte is t, or t shares a bit with w's upper
** bits (so 3 asks for a base-mesh level, 0x2000 for a deformation).
** MeshStackBasis: the highest level of type 3, or null.
** MeshStackBBoxEvaluate: clears the box (its twelve doubles).
** MeshClone: a new base mesh holding a copy of the mesh; null on failure.
*/
TALMOR_API int32_t MeshStackHasDeform(MeshStack *stack);
TALMOR_API int32_t MeshStackHasProcedural(MeshStack *stack);
TALMOR_API int32_t MeshStackHasFilterType(MeshStack *stack, uint32_t t);
TALMOR_API int32_t MeshFilterTestType(XObject filter, uint32_t t);
TALMOR_API MeshStack *MeshStackBasis(MeshStack *stack);
TALMOR_API void MeshStackBBoxEvaluate(MeshStack *stack, BBox *box);
TALMOR_API Mesh *MeshClone(Mesh *mesh);

/* ---- Interactive updates ------------------------------------------------------------- */

/*
** While a tool drags points of a mesh it merged with MeshInstMergeVirtual,
** each drag step is bracketed by MeshIUpdateBegin and MeshIUpdateEnd around
** the point moves (made on the mesh and reported with MeshIUpdateVertex):
** the moved points and their polygons fill the mesh's delta lists, and the
** whole drag stays the one undo step of the merge.
** MeshIUpdateActive: the releaseData of the mesh's active "MESH" virtual
** undo entry when its release callback is release; else 0 (also while the
** debug channel "vuoff" is on).
** MeshIUpdateBegin: opens an update (edit mode, 0x120000, an edit batch);
** without an active entry or with an update already open it prints the
** failed-check line and does nothing.
** MeshIUpdateVertex: the point (once) and its unmarked polygons join the
** delta lists; nothing outside an update.
** MeshIUpdateEnd: completes the delta lists, closes the batch, keeps the
** merge's record as the drag's undo step, announces bits (plus 0x80 with
** delta points) and 0x130000; without an open update only the failed-check
** line.  Both raise 0x80000002.
*/
TALMOR_API void *MeshIUpdateActive(Mesh *mesh, void (*release)(void *data));
TALMOR_API void MeshIUpdateBegin(Mesh *mesh);
TALMOR_API void MeshIUpdateVertex(Mesh *mesh, Vertex *point);
TALMOR_API void MeshIUpdateEnd(Mesh *mesh, MeshChangeMask bits);

TALMOR_END_DECLS


#endif
