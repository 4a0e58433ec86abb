/*
** Mesh meta-data and the geometry over mesh elements (unit pvmath).
**
** Derived per-mesh data lives in meta-data kinds (MeshMeta): a named kind
** with create, validate, invalidate and free callbacks and a change mask.
** Nothing is built eagerly: MeshMetaValidate(kind, mesh) returns the kind's
** data for the mesh, made or brought up to date on the spot under one lock
** for all meshes (MeshMetaLock); a mesh change (MeshChangeEvent) hands its
** bits to MeshMetaProcessChanges, which deletes, refreshes in place or
** marks stale the entries whose masks they meet.  A mesh instance is
** served by its source's entry while its own changes miss a kind's masks.
**
** On the kinds stand the point-polygon interconnect, cached point positions
** and polygon normals, polygon tag lists, element indices, the edge table
** and the dense edge indices; kinds of plug-in servers of class
** "meshmetadata" reach the mesh through an element-value object.
**
** Threads.  Every create, validate, invalidate and free callback runs under
** the meta-data lock, the re-entrant lock of the mesh cache (MeshCache),
** which a thread may enter repeatedly (but for the interconnect's rebuild
** that the face type's validation runs on the unit's kept thread while it
** holds the lock throughout, and the free of taken data, below).  Valid
** data is read without it, so render workers share data built once: a
** non-null result of a validator points to complete data, and an entry's
** valid word is stored with release after its data and loaded with acquire
** by the unlocked shortcut.  Change
** processing, invalidation and purging run on the thread that edits the
** mesh while no reader uses that mesh's data (the readers' bracket below).
** A callback never creates or destroys a mesh and never defines a kind.
**
** Failures travel by checkpoints: running out of memory raises 0x80000002
** into the caller's frame; the lock is released by an armed action.
*/
#ifndef TALMOR_PVMATH_H
#define TALMOR_PVMATH_H

#include <stddef.h>
#include <stdint.h>

#include <brevik/avb.h>
#include <brevik/axistest.h>
#include <brevik/bbox.h>
#include <brevik/hash.h>
#include <brevik/obbox.h>
#include <brevik/ord.h>
#include <brevik/umath.h>
#include <brevik/xtra.h>
#include <brevik/xcom.h>
#include <brevik/zone.h>

#include "talmor/export.h"
#include "talmor/tpipe.h"

typedef struct Mesh Mesh;
typedef struct Vertex Vertex;
typedef struct Polygon Polygon;
typedef struct VMap VMap;
typedef struct PolyType PolyType;
struct DString;
struct CineItem;

/* ---- Meta-data kinds --------------------------------------------------------------- */

typedef struct MeshMeta MeshMeta;

/*
** A kind's callback table, kept by reference (static in every built-in
** case): create(mesh) -> data (may be null); free(data); validate(data,
** mesh, change bits) -> non-zero exactly when the data may be used;
** invalidate(data, mesh) when the entry has just gone stale (may be null);
** flags: MESHMETA_PURGE_KEEPS makes a purge only invalidate the entry.
** A null create, free or validate does nothing (validate: valid).
*/
typedef struct MeshMetaCallbacks {
  void *(*create)(Mesh *mesh);
  void (*free)(void *data);
  int32_t (*validate)(void *data, Mesh *mesh, uint32_t changes);
  void (*invalidate)(void *data, Mesh *mesh);
  uint32_t flags;
} MeshMetaCallbacks;
#define MESHMETA_PURGE_KEEPS 0x1u

/* The change bits plug-ins name ("meshmetadataflags"), as MeshChangeMask bits. */
#define MESHMETA_CHG_POINTS     0x001u
#define MESHMETA_CHG_POLYGONS   0x002u
#define MESHMETA_CHG_POLTAGS    0x004u
#define MESHMETA_CHG_MAPLIST    0x008u
#define MESHMETA_CHG_MAPCONT    0x010u
#define MESHMETA_CHG_POSITION   0x020u
#define MESHMETA_CHG_DELTA      0x080u
#define MESHMETA_CHG_POLTYPE    0x100u
#define MESHMETA_CHG_MAPUV      0x200u
#define MESHMETA_CHG_MAPOTHER   0x800u

/* The identifiers of the element-value object and of the servers' interface. */
#define MESHXTRADATA_IID_TEXT  "A9CC9F05-AB4F-45AD-AEB0-F3A2D1F66A98"
#define MESHMETADATA_IID_TEXT  "2C6633EE-BFB0-41B5-BB36-2B1EBE310D3E"
/* The server interface's slots the kinds call: validate(mesh object, context, SDK mask)
** -> KxResult; release an uncounted point value (value); the same for a polygon. */
#define MESHMETADATA_SLOT_VALIDATE 3
#define MESHMETADATA_SLOT_FREEPOINT 4
#define MESHMETADATA_SLOT_FREEPOLY 5
/* The element-value object's slots: set, set counted, get, get, clear of a point (3 to 7)
** and of a polygon (8 to 12). */
#define MESHXTRADATA_SLOT_SETPOINT 3
#define MESHXTRADATA_SLOT_SETPOINTREF 4
#define MESHXTRADATA_SLOT_GETPOINT 5
#define MESHXTRADATA_SLOT_GETPOINT2 6
#define MESHXTRADATA_SLOT_CLEARPOINT 7
#define MESHXTRADATA_SLOT_SETPOLY 8
#define MESHXTRADATA_SLOT_SETPOLYREF 9
#define MESHXTRADATA_SLOT_GETPOLY 10
#define MESHXTRADATA_SLOT_GETPOLY2 11
#define MESHXTRADATA_SLOT_CLEARPOLY 12

TALMOR_BEGIN_DECLS

/*
** MeshMetaDefine: a kind of priority 0 (MeshMetaDefinePri: of that
** priority) with the callback table and name (both kept by reference:
** they must outlive the kind), the change mask (bits that make an entry
** stale; 0x80 in it: the kind is refreshed in place by position edits) and
** the delete mask (bits that delete an entry).  The kind list is kept in
** ascending priority, a new kind behind those of equal priority.  Kinds
** live until PVMathShutdown.  Raises 0x80000002; null when no frame takes
** it or the unit is not started.
*/
TALMOR_API MeshMeta *MeshMetaDefine(const char *name, const MeshMetaCallbacks *callbacks,
                                    uint32_t changeMask, uint32_t deleteMask);
TALMOR_API MeshMeta *MeshMetaDefinePri(const char *name, const MeshMetaCallbacks *callbacks,
                                       uint32_t changeMask, uint32_t deleteMask,
                                       int32_t priority);

/*
** MeshMetaValidate: the kind's up-to-date data for the mesh (an instance
** is served by the first mesh up its chain whose own changes meet the
** kind's masks), made or validated as needed; null when validation
** reports invalid.  A valid entry costs the chain walk and two loads, no
** lock.  MeshMetaInstValidate: the same on exactly this mesh, never its
** source.  Both raise what the callbacks raise (the entry keeps what it
** had).  Null for a null kind or mesh.
** MeshMetaTestValid: 1 when the serving mesh holds a valid entry, else 0.
** MeshMetaRetrieve: the serving entry's data, valid or not (null without an
** entry), and its pending change bits through changes (may be null).
** Neither takes the lock.
*/
TALMOR_API void *MeshMetaValidate(MeshMeta *kind, Mesh *mesh);
TALMOR_API void *MeshMetaInstValidate(MeshMeta *kind, Mesh *mesh);
TALMOR_API int32_t MeshMetaTestValid(MeshMeta *kind, Mesh *mesh);
TALMOR_API void *MeshMetaRetrieve(MeshMeta *kind, Mesh *mesh, uint32_t *changes);

/*
** MeshMetaInvalidate: marks the kind stale on the mesh and every instance
** of it that holds an entry and has not locked the kind (MeshMetaTestLock
** with the kind's name): 0x140000 is sent for that mesh, the invalidate
** callback runs, and (mask when above 0, else every bit) & the change mask
** joins the pending bits.  A negative mask starts at the root mesh.
** MeshMetaInvalidateAll: the same for every kind, first to last.
*/
TALMOR_API void MeshMetaInvalidate(MeshMeta *kind, Mesh *mesh, int32_t mask);
TALMOR_API void MeshMetaInvalidateAll(Mesh *mesh, int32_t mask);

/*
** MeshMetaDiscard: the serving mesh's entry of the kind deleted and its data
** freed, under the lock, for a reader that is done with data it made (the
** render, once a mesh is sampled): the memory goes back, and the next
** validation makes the data anew.  Not a change: nothing is sent.  Data
** another kind's entry keeps a pointer to must not be discarded.  Nothing
** for a null kind or mesh, or without an entry.  Raises what the free
** callback raises.
*/
TALMOR_API void MeshMetaDiscard(MeshMeta *kind, Mesh *mesh);

/*
** MeshMetaTake: MeshMetaDiscard's first half: under the lock the serving
** mesh's entry of the kind deleted and its data handed to the caller
** instead of freed (the next validation makes the data anew).  Null for a
** null kind or mesh, or without an entry (or data).  MeshMetaFreeTaken:
** takes (kind, taken data); the kind's free callback on it, without the
** lock, for a kind whose free reaches nothing the lock guards (the heap and
** extra-data containers of the mesh's elements alone); before the mesh is
** changed or destroyed.  Null does nothing.  Both raise what the callbacks
** raise.
*/
TALMOR_API void *MeshMetaTake(MeshMeta *kind, Mesh *mesh);
TALMOR_API void MeshMetaFreeTaken(MeshMeta *kind, void *data);

/*
** MeshMetaProcessChanges: applies a change (not a notification) to the
** mesh's own entries, sending 0x140000 first, kinds from the highest
** priority down: an entry whose delete mask the bits meet is deleted;
** one whose change mask (0x80 not counted) they miss, or whose kind the
** mesh locked, is left; with 0x80 in both the bits and the mask a valid
** entry is validated in place with bits & mask; a change of exactly 0x100
** revalidates a valid entry at once; any other is made stale (its
** invalidate callback, then the bits but 0x80 join its pending bits).
** Called by MeshChangeEvent.  Raises what the callbacks raise.
*/
TALMOR_API void MeshMetaProcessChanges(uint32_t bits, Mesh *mesh);

/*
** MeshPurgeMetaData: deletes every entry of the mesh (0x140000 sent once,
** before the first deletion); an entry of a kind whose flags ask for it is
** only invalidated.  1 when something was deleted, else 0.
*/
TALMOR_API int32_t MeshPurgeMetaData(Mesh *mesh);

/*
** MeshMetaServerValidate: validates the kind of the named "meshmetadata"
** server on the mesh and returns the server's instance with one added
** reference (the caller releases it); null for a null mesh, a null or empty
** name, or data that is not valid.  A name no server kind has raises
** 0x80000017.
*/
TALMOR_API XObject MeshMetaServerValidate(Mesh *mesh, const char *serverName);

/*
** The meta-data lock: one for all meshes (the mesh argument is ignored),
** the mesh cache's re-entrant lock.  MeshMetaTryLock: 1 when entered at
** once (also by its owner), 0 when another thread holds it.
*/
TALMOR_API void MeshMetaLock(Mesh *mesh);
TALMOR_API void MeshMetaUnlock(Mesh *mesh);
TALMOR_API int32_t MeshMetaTryLock(void);

/*
** The readers' bracket: code that hands validated data to worker threads
** (the render path) counts them in while they read; change processing,
** invalidation and purging report a failed check of unit "pvmath" when
** they find readers counted.  MeshMetaReaders: the count.
*/
TALMOR_API void MeshMetaReadersEnter(void);
TALMOR_API void MeshMetaReadersLeave(void);
TALMOR_API int32_t MeshMetaReaders(void);

/*
** PVMathStartup: counted; the first call starts the mesh library and the
** event log, defines the element-value object type, the built-in kinds,
** the server kind table and its sweep at the configuration's enable, the
** polygon type registry and the rest of the unit, from one ordered table
** of steps.  1; a failed first call undoes every step taken, lowers the
** count again and passes the failure to the caller's frame (0 when none
** takes it).  PVMathShutdown: the call that brings the count to 0 undoes
** the steps in reverse (every kind goes, with its entries).
*/
TALMOR_API int32_t PVMathStartup(void);
TALMOR_API void PVMathShutdown(void);

/*
** EdgeIntersectTolByPos: whether edge a1-a2 meets edge b1-b2 in the plane
** of the axis test, on the positions' components at its two in-plane axes:
** 1 when a1 lies within tolerance of edge B (t = 0), else 2 when a2 does
** (t = 1), else 0 when they cross strictly inside A (t its place along A)
** within B's extent widened by the tolerance, else 3 (no contact).  The
** distance of a point from B is its gap to B's line along x or along y
** where B spans the point's height or width (the larger gap for a B of one
** point).  Any thread.
*/
typedef struct AxisTest AxisTest;
TALMOR_API int32_t EdgeIntersectTolByPos(const AxisTest *axis, const double *a1, const double *a2,
                                         const double *b1, const double *b2, double tolerance,
                                         double *t);

/* MeshVBCacheMeshDelete: drops the mesh's vertex buffers from the viewport caches, and the
** main-thread query scratch and hit-test cache entries made for it (a mesh being destroyed). */
TALMOR_API void MeshVBCacheMeshDelete(Mesh *mesh);

/*
** Viewport buffers of mesh bins.  MeshVBValidate: the mesh's octree with
** the buffers of every bin of its visible layer current (class 3, built in
** the client-derived layout), or null.  MeshVBValidateItem: the same in
** the item's bin context.  MeshVBFreeAVBs: releases every buffer of the
** mesh's octree.  MeshVBGetPolyAVB: the position buffer that holds the
** polygon's vertices, from its first vertex (through firstVertex), with
** its index buffer (indices, may be null) and first primitive; null when
** the polygon has none.  MeshVBGet: a client's positions, normals and
** indices of a bin in a layer, 1, or 0 when there are none.
** MeshVBGLPolyCount: the triangles of the mesh's bin buffers.
** MeshVBGetVrtAVB: the buffer of every visible point's position, with the
** point's number in it.  MeshVBCached: the mesh whose buffers the time
** cache holds for the item (or the octree's context), or null.
*/
typedef struct AVBRec *AVB;
typedef struct MeshBin MeshBin;
typedef struct MeshVBClient MeshVBClient;
TALMOR_API struct MeshOT *MeshVBValidate(Mesh *mesh);
TALMOR_API struct MeshOT *MeshVBValidateItem(Mesh *mesh, struct CineItem *item);
TALMOR_API void MeshVBFreeAVBs(Mesh *mesh);
TALMOR_API AVB MeshVBGetPolyAVB(Polygon *polygon, struct MeshOT *octree, uint32_t *firstVertex,
                                AVB *indices, uint32_t *firstPrimitive);
TALMOR_API int32_t MeshVBGet(struct MeshOT *octree, MeshVBClient *client, MeshBin *bin,
                             int32_t layer, AVB *outPositions, AVB *outNormals, void *ignored,
                             AVB *outIndices);
TALMOR_API int32_t MeshVBGLPolyCount(Mesh *mesh);
/*
** Overlays.  MeshVectorMapAVB: a vector map's point lines (class-1 copies
** with copies 1), 1 when the map exists with a record; outLength the
** largest vector length.  MeshMorphMapAVBVBO: a morph map's point lines
** (class-1 copies).  MeshVBValidateCage / MeshVBValidateGuide: a bin's
** cage / guide positions and lines, 1 with them.  MeshVBValidateFlipNormals:
** a bin's normals negated.  MeshVBValidateFlatNormals: a bin's face normals
** on every vertex.  MeshVBSetPSUBMaskColor, MeshVBValidatePSUBMasks,
** MeshVBInvalidatePSUBMasks: the multiresolution mask colour and the bin's
** polygon colours that show the mask.  MeshVBGetCurves: a bin's curve
** positions and lines, 1 with them.  MeshVBGetPoints: the visible points'
** positions and index buffer.  MeshVBPolyUpdate: one polygon rewritten in
** place in its bin's buffers; 0.
*/
TALMOR_API int32_t MeshVectorMapAVB(Mesh *mesh, const char *mapName, AVB *outIndices,
                                    AVB *outPositions, double *outLength, int32_t copies);
TALMOR_API int32_t MeshMorphMapAVBVBO(Mesh *mesh, const char *mapName, AVB *outIndices,
                                      AVB *outPositions);
TALMOR_API int32_t MeshVBValidateCage(struct MeshOT *octree, MeshBin *bin, int32_t layer,
                                      AVB *outPositions, AVB *outLines);
TALMOR_API int32_t MeshVBValidateGuide(struct MeshOT *octree, MeshBin *bin, int32_t layer,
                                       AVB *outPositions, AVB *outLines);
TALMOR_API AVB MeshVBValidateFlipNormals(struct MeshOT *octree, int32_t layer, MeshBin *bin);
TALMOR_API AVB MeshVBValidateFlatNormals(struct MeshOT *octree, int32_t layer, MeshBin *bin);
TALMOR_API void MeshVBSetPSUBMaskColor(const float *rgb);
TALMOR_API AVB MeshVBValidatePSUBMasks(struct MeshOT *octree, int32_t layer, MeshBin *bin);
TALMOR_API void MeshVBInvalidatePSUBMasks(struct MeshOT *octree, int32_t layer, MeshBin *bin);
TALMOR_API int32_t MeshVBGetCurves(struct MeshOT *octree, MeshBin *bin, int32_t layer,
                                   AVB *outPositions, AVB *outLines);
TALMOR_API AVB MeshVBGetPoints(struct MeshOT *octree, AVB *outPositions, AVB *outIndices);
TALMOR_API int32_t MeshVBPolyUpdate(struct MeshOT *octree, Polygon *polygon);

/*
** Texture information and UV clients.  MeshVBValidateTexInfo: a bin's UV
** buffer for a UV map name or a projection key (built when missing), null
** without a visible-layer entry or vertices; derivatives out gets the
** address of the four derivative slots (dP/du, dP/dv, normals, extras)
** once bit 0 was requested; the replaced buffer is already destroyed.
** MeshVBUVClientValidate(Color): a UV map's values in UV space over the
** mesh's shared line and triangle indices (and a colour map's values).
** MeshVBUVClientGetPolyAVB: a client's values and a polygon's first vertex
** in them.  MeshVBGetUVClientCount, MeshVBUVClientRemove(Color).
*/
/*
** Colour and boundary buffers.  MeshVBValidateColorMap: a bin's colours
** (4 floats a vertex; a colour map's own dimension) for a style, from a
** vertex map or, with a source, the host's evaluation function of the
** style's object (made by make(source, 0, style), released by make(0,
** object, style)); null without an entry or for a UV map.
** MeshVBRemoveColorMap / MeshVBInvalidateColorAVB: the state released (and
** the buffers unless kept).  MeshVBValidateBoundary: a bin's line indices
** over its own positions of the UV seams of a map (kind 0), the border
** edges (1) or the edges with values in an edge map (2); null when there is
** nothing to draw.  MeshVBInvalidateBoundary: a kind's lines dropped in
** every bin of a layer (the edge counting visitor is EdgeCountToPair of
** talmor/pvtools.h).
*/
typedef float (*MeshVBColourEval)(void *object, Vertex *vertex, float *rgb);
typedef void *(*MeshVBColourMake)(void *source, void *object, uint32_t style);
TALMOR_API AVB MeshVBValidateColorMap(struct MeshOT *octree, int32_t layer, void *reserved,
                                      MeshBin *bin, VMap *map, MeshVBColourEval evaluate,
                                      MeshVBColourMake make, void *source, uint32_t style);
TALMOR_API void MeshVBRemoveColorMap(struct MeshOT *octree, int32_t keepBuffers);
TALMOR_API void MeshVBInvalidateColorAVB(struct MeshOT *octree);
TALMOR_API AVB MeshVBValidateBoundary(struct MeshOT *octree, MeshBin *bin, int32_t layer,
                                      int32_t kind, VMap *map);
TALMOR_API void MeshVBInvalidateBoundary(struct MeshOT *octree, int32_t layer, int32_t kind);

TALMOR_API AVB MeshVBValidateTexInfo(struct MeshOT *octree, MeshBin *bin, void *dispContext,
                                     void *user, void *reserved, AVB **outDerivatives,
                                     float *outMedians, void *uvData, uint32_t flags,
                                     void *projection, const char *mapName, int32_t key1,
                                     int32_t key2, int32_t *outIndex, int32_t *ioDispDone,
                                     AVB *outReplaced);
TALMOR_API AVB MeshVBUVClientValidate(VMap *map, struct MeshOT *octree, AVB *outLines,
                                      AVB *outTriangles);
TALMOR_API AVB MeshVBUVClientValidateColor(VMap *map, VMap *colourMap, struct MeshOT *octree,
                                           AVB *outLines, AVB *outTriangles, AVB *outColour);
TALMOR_API AVB MeshVBUVClientGetPolyAVB(struct MeshOT *octree, int32_t clientIndex,
                                        Polygon *polygon, uint32_t *outFirst);
TALMOR_API int32_t MeshVBGetUVClientCount(struct MeshOT *octree);
TALMOR_API void MeshVBUVClientRemove(VMap *map, Mesh *mesh);
TALMOR_API void MeshVBUVClientRemoveColor(VMap *map, Mesh *mesh);
TALMOR_API AVB MeshVBGetVrtAVB(Vertex *point, struct MeshOT *octree, uint32_t *index);
TALMOR_API Mesh *MeshVBCached(struct CineItem *item, struct MeshOT *octree);
/*
** The time cache "octtreeavbcache" (copies of a mesh's bin buffers per bin
** context, entry and time).  MeshVBCachedAtTime: 1 when the item's last
** stored mesh has a copy at the time.  MeshVBCacheUpdate: stores copies of
** the mesh's bins at the current time unless they are there.
** MeshVBCachePurge: empties the cache (after the invalidation callback).
** MeshVBCachePurgeCurrent: drops the mesh's copies at the current time.
*/
TALMOR_API int32_t MeshVBCachedAtTime(struct CineItem *item, double time);
TALMOR_API void MeshVBCacheUpdate(Mesh *mesh);
TALMOR_API void MeshVBCachePurge(void);
TALMOR_API void MeshVBCachePurgeCurrent(Mesh *mesh);
/*
** MeshVBCacheSetKeyHash: the hash that turns the key texts into cache keys
** (null: HashStringIndex); a lookup whose stored copy has another key text
** is a miss, whatever the hash.
*/
TALMOR_API void MeshVBCacheSetKeyHash(uint32_t (*hash)(const char *text));

TALMOR_END_DECLS

/* ---- Edge records --------------------------------------------------------------------- */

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
  uint32_t state; /* 0x1 built, 0x2 complete, 0x4 refreshed for boundaries */
  Mesh *mesh;
  BZ *zone;
} MeshEdgeTable;

typedef struct MeshIndexTable MeshIndexTable;
/* The "elementID" kind's data goes by both names. */
typedef MeshIndexTable MeshElementIndex;
typedef struct MeshIC MeshIC;
typedef struct MeshEdgeIndexTable MeshEdgeIndexTable;
typedef struct MeshGeoNormals MeshGeoNormals;
typedef struct MeshPointPositions MeshPointPositions;
typedef struct MeshPointNormals MeshPointNormals;
typedef struct MeshTagLists MeshTagLists;
typedef struct MeshOT MeshOT;
/* One UV map's parts on a mesh (MeshUVPartValidate). */
typedef struct MeshUVPartMap MeshUVParts;

typedef int32_t (*MeshEdgeVisitFunc)(MeshEdge *edge, void *client1, void *client2);
/* The threaded edge walk's visitor (edge, client1, client2, marks) and its finish callback. */
typedef intptr_t (*MeshEdgeThreadFunc)(MeshEdge *edge, void *client1, void *client2,
                                       uint32_t marks);
typedef void (*MeshEdgeFinishFunc)(intptr_t result, void *client1, void *client2);
/* A polygon edge visitor: (polygon, point a, point b, client); non-zero stops the walk. */
typedef int32_t (*PolygonEdgeFunc)(Polygon *polygon, Vertex *a, Vertex *b, void *client);
/* MeshICEnumerateEdgePols' visitor: (other polygon, client, 0); non-zero stops the walk. */
typedef int32_t (*MeshICPolygonFunc)(Polygon *polygon, void *client, void *zero);

/* A list of handles of the interconnect: the array, its count and its capacity. */
typedef struct MeshICList {
  void **items;
  uint32_t count;
  uint32_t capacity;
} MeshICList;

TALMOR_BEGIN_DECLS

/*
** Element indices.  MeshIndexValidate: the mesh's dense indices of the
** points and polygons of the lists in use (live ones, or all of a locked
** mesh), in list order (kind "elementID"; the record stays the same and is
** refilled by each validation).  MeshVertexIndex / MeshPolygonIndex: the
** index of the element, -1 when it has none.  The validators below raise
** 0x80000002 into the caller's frame and give null for a null mesh.
*/
TALMOR_API MeshIndexTable *MeshIndexValidate(Mesh *mesh);
TALMOR_API int32_t MeshVertexIndex(MeshIndexTable *index, Vertex *vertex);
TALMOR_API int32_t MeshPolygonIndex(MeshIndexTable *index, Polygon *polygon);

/*
** Connected parts and orphans over the element index.  MeshVertexPart /
** MeshPolygonPart: the part number (0, 1, ... in seed order) of the point,
** of the polygon's first point; -1 without an index.
** MeshElementMarkPartCount: the number of parts by kind 'VERX', 'POLY' or
** 'EDGE' among the elements passing mode (marks as a mark mode; 0 = one flood
** over all points); MeshElementPartCount: with kind and mode 0.  Parts are
** computed once per topology, kind and mode, from any thread, and leave
** mark 0x8 on what they reached.  MeshNumOrphanVrts /
** MeshOrphanVertexByIndex: the points no polygon uses.
** MeshClearVertexMarks / MeshClearPolygonMarks: clear the bits on every
** element, 1 when any carried them.  Out of memory raises 0x80000002.
** MeshPartsComputeCount: how many part computations began, over all
** meshes (any thread, no lock).
*/
TALMOR_API void MeshPartsCompute(MeshIndexTable *index);
TALMOR_API uint32_t MeshPartsComputeCount(void);
TALMOR_API int32_t MeshVertexPart(MeshIndexTable *index, Vertex *vertex);
TALMOR_API int32_t MeshPolygonPart(MeshIndexTable *index, Polygon *polygon);
TALMOR_API int32_t MeshElementMarkPartCount(MeshIndexTable *index, uint32_t kind, uint32_t mode);
TALMOR_API int32_t MeshElementPartCount(MeshIndexTable *index);
TALMOR_API int32_t MeshNumOrphanVrts(MeshIndexTable *index);
TALMOR_API Vertex *MeshOrphanVertexByIndex(MeshIndexTable *index, int32_t i);
TALMOR_API int32_t MeshClearVertexMarks(MeshIndexTable *index, uint32_t bits);
TALMOR_API int32_t MeshClearPolygonMarks(MeshIndexTable *index, uint32_t bits);

/*
** UV parts (kind "uvPart", change mask 0x20B).  MeshUVPartValidate: the
** parts of a UV map on the mesh (the record is kept per map asked for and
** found again by that map or the mesh's map of its name; a map the mesh
** lacks gives a record without parts); computed on first request and after
** a change of points, polygons or UV values, freed by a change of the map
** list.  Two polygons are in one part when they share a point of the
** map's UV-space mesh (a corner value counts; equal values at one point
** meet); parts are numbered from 1 in the order of their first polygon,
** and polygons without a UV value at every corner are in none (0).  A
** point of the UV-space mesh with 65535 or more polygon uses or edge ends
** prints the failed-check line "Too many overlap polygons in UV space."
** and leaves every polygon in part 0.  MeshPolygonUVPart: the polygon's
** part, 0 for none.  MeshUVPartCount: the number of parts.
** MeshPartToUDIM: 1 when a polygon of part number part lies in the UDIM
** tile, 1001 + trunc(u) + 10 trunc(v) of its mean UV in single precision,
** else 0.  MeshVBGenerateUVPartAVB: a new buffer (the caller's) of one
** float per vertex of the bin's visible buffers, the part number of the
** vertex's polygon, lined up with the bin's positions; null when the
** octree has no entry for the bin.  One caller at a time per
** mesh; out of memory raises 0x80000002.
*/
TALMOR_API MeshUVParts *MeshUVPartValidate(Mesh *mesh, VMap *map);
TALMOR_API uint32_t MeshPolygonUVPart(MeshUVParts *parts, Polygon *polygon);
TALMOR_API uint32_t MeshUVPartCount(MeshUVParts *parts);
TALMOR_API int32_t MeshPartToUDIM(MeshUVParts *parts, uint32_t part, int32_t tile);
TALMOR_API AVB MeshVBGenerateUVPartAVB(Mesh *mesh, void *bin, VMap *map);

/*
** The interconnect (kind "interconnect", change mask 0x3): per point, the
** polygons that use it and the points joined to it by a polygon edge
** (closed types: consecutive points, the last joined to the first; open
** chains: consecutive points, a "bezier" only its anchors 0-3, 3-6, ...).
** MeshICValidate: the handle (records on the root mesh's points), valid until
** the topology changes and the kind is validated again, or the mesh goes.
** MeshICPolygonList / MeshICVertexList: the point's polygons / neighbours,
** each once in order of first occurrence, with their number; the arrays
** belong to the interconnect (null and 0 for a point with none).
** MeshICPolygonCount: the point's polygon count: each use of the point
** (a polygon repeating it counts twice) until the first list query of the
** point, the polygons after it; 0 for a point without a record.
** MeshICNeighborPol: the polygon across edge number edge of polygon (the
** points at (edge + n) mod n and (edge + n + 1) mod n, n the point count,
** so edges from -n up), or null; count (may be null): the number of other
** polygons that hold both points.  The one across is given only when
** exactly one does.
** MeshICEnumerateEdgePols: visitor(other, client, 0) for each other polygon
** holding both points of the edge whose marks pass the mode; the first
** non-zero result, else 0.
** MeshICListReserve: makes the list's capacity at least count: a new array
** of exactly count handles (the contents are not kept).  Raises 0x80000002
** and the list keeps its old array then.
** All but the last read without a lock and may run on any thread.
*/
TALMOR_API MeshIC *MeshICValidate(Mesh *mesh);
TALMOR_API Polygon **MeshICPolygonList(MeshIC *ic, Vertex *vertex, uint32_t *count);
TALMOR_API Vertex **MeshICVertexList(MeshIC *ic, Vertex *vertex, uint32_t *count);
TALMOR_API uint32_t MeshICPolygonCount(MeshIC *ic, Vertex *vertex);
TALMOR_API Polygon *MeshICNeighborPol(MeshIC *ic, Polygon *polygon, int32_t edge,
                                      uint32_t *count);
TALMOR_API int32_t MeshICEnumerateEdgePols(MeshIC *ic, Polygon *polygon, int32_t edge,
                                           uint32_t mode, MeshICPolygonFunc visitor,
                                           void *client);
TALMOR_API void MeshICListReserve(MeshICList *list, uint32_t count);

/*
** PolygonEnumerateEdges: the edges of a polygon, the one definition of
** them: a closed type (flag 0x1) the n pairs (p(i), p(i+1 mod n)); a
** "bezier" the anchor pairs (p(i), p(i+3)) for i = 0, 3, ... below n - 3;
** a "curve" the consecutive pairs from s to e - 1, s = 1 with the polygon's
** flag bit 0x1 (else 0), e = n - 1 less 1 with its bit 0x2; any other open
** type (flag 0x4) the n - 1 consecutive pairs; none below 2 points or for
** a type with neither flag.  visitor(polygon, a, b, client) for each in
** order; the first non-zero result ends the walk and is returned, else 0.
** Reads only the polygon; any thread.
*/
TALMOR_API int32_t PolygonEnumerateEdges(Polygon *polygon, PolygonEdgeFunc visitor, void *client);

/*
** The edge table (kind "edges").  MeshEdgesAllocate and MeshEdgesValidate:
** the mesh's table, holding every edge (a refresh after a topology change
** keeps the records, with their marks, of the pairs that remain).
** MeshNumEdges: its number of records.  MeshIterateEdges: the record after
** previous in hash order (null previous: the first), null at the end; the
** position is taken from previous on each call, so any number of
** iterations may run at once.  MeshGetEdge: the record of the pair (either
** order), or null.  MeshVertexEdgeList / MeshPolyEdgeList: the edges at a
** point (one per neighbour) or of a polygon (in its edge order) with their
** number, in arrays of the edge indices (valid as the polygons of an edge
** are); null and 0 for none.
** MeshEdgePolyList / MeshEdgePolyCount: the polygons that hold the edge,
** each once, from the calling thread's one-edge cache (the array is valid
** until the thread asks about another edge).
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
/*
** MeshVertVisibleEdgeList: MeshVertexEdgeList without the edges that
** MeshEdgeIsHidden finds hidden (all of them are tested), in order; a
** shortened list is a block of the calling thread's rolling buffer.
** MeshEdgesFree: frees every record of the table at once (see pvadj.cpp);
** every edge handle of its mesh is invalid afterwards.
*/
TALMOR_API MeshEdge **MeshVertVisibleEdgeList(Mesh *mesh, MeshEdgeTable *edges, Vertex *vertex,
                                              int32_t *count);
TALMOR_API void MeshEdgesFree(MeshEdgeTable *table);
TALMOR_API Polygon **MeshEdgePolyList(Mesh *mesh, MeshEdge *edge);
TALMOR_API uint32_t MeshEdgePolyCount(Mesh *mesh, MeshEdge *edge);

/*
** Edge indices (kind "edgeindices"): every edge held by a polygon numbered
** densely from 0, in order of first appearance over the polygons in index
** order and each polygon's edges in order.  MeshGetEdgeIndex: 0xFFFFFFFF
** for an edge without one; MeshGetEdgeByIndex: null at or beyond the count.
** MeshEnumerateEdges: visitor(edge, client1, client2) for each indexed edge
** whose marks pass the mark mode, in index order; the first non-zero
** result, else 0 (the table argument is not needed).
** MeshEnumerateEdgesThreaded: visitor(edge, client1, client2, marks) for
** each indexed edge passing the mode, on the workers of the unit's queue
** (MeshWalkSetWorkers; each takes every W-th index), finish(result,
** client1, client2) one at a time for every non-zero result; 0.  With one
** worker, or while another threaded walk runs, the walk stays on the
** calling thread and finish follows every visit.
** MeshMarkEdge: applies an edit mode to one edge's marks.
*/
TALMOR_API MeshEdgeIndexTable *MeshEdgeIndexValidate(Mesh *mesh);
TALMOR_API uint32_t MeshGetEdgeIndexCount(Mesh *mesh, MeshEdgeIndexTable *index);
TALMOR_API uint32_t MeshGetEdgeIndex(Mesh *mesh, MeshEdgeIndexTable *index, MeshEdge *edge);
TALMOR_API MeshEdge *MeshGetEdgeByIndex(Mesh *mesh, MeshEdgeIndexTable *index, uint32_t position);
TALMOR_API int32_t MeshEnumerateEdges(Mesh *mesh, MeshEdgeTable *edges, uint32_t mode,
                                      MeshEdgeVisitFunc visitor, void *client1, void *client2);
TALMOR_API int32_t MeshEnumerateEdgesThreaded(Mesh *mesh, void *unused, uint32_t mode,
                                              MeshEdgeThreadFunc visitor,
                                              MeshEdgeFinishFunc finish, void *client1,
                                              void *client2);
TALMOR_API void MeshMarkEdge(MeshEdge *edge, uint32_t mode);

/*
** MeshMakeElementValues: takes (slot, mesh, kind: MESH_KIND_POINT or
** MESH_KIND_POLYGON); makes the slot's missing values (XtraGetAllocItemsShared,
** one block, filled in shares on the pool) for the elements the mesh's full walk
** of the kind visits.
** Raises 0x80000002 with nothing made.
*/
TALMOR_API void MeshMakeElementValues(Xtra *slot, Mesh *mesh, int32_t kind);

/*
** Point positions (kind "pntPos", priority 500): every point's position
** in single precision, read from the mesh's position map along its
** instance chain.  MeshPPValidate: the kind's point slot, or null when
** validation fails.  MeshPPosition: the point's three floats, null when
** it has none; MeshPPositionF copies them to out (a point without a value
** gets it from its position first); MeshPPositionV: the floats, made and
** filled from the position first when missing (under the meta-data lock).
** A position edit announced with 0x80 rewrites only the points of the
** change (mark 0x400).
*/
TALMOR_API MeshPointPositions *MeshPPValidate(Mesh *mesh);
TALMOR_API const float *MeshPPosition(MeshPointPositions *slot, Vertex *point);
TALMOR_API void MeshPPositionF(MeshPointPositions *slot, Vertex *point, float *out);
TALMOR_API const float *MeshPPositionV(MeshPointPositions *slot, Mesh *mesh, Vertex *point);

/*
** Polygon normals (kind "geoNormal", priority 100): each polygon's unit
** normal of its first corner, (p1 - p0) x (pl - p0) of its first, second
** and last point's cached positions, in single precision; (0, 0, 0) below
** three points or for a degenerate first corner.  MeshGNValidate: the
** kind's polygon slot; MeshPolyGeoNormal: the polygon's three floats, null
** when it has none.  A position edit announced with 0x80 and no topology
** bit rewrites only the polygons of the change.
** Point normals (kind "pntNormal", priority 100): MeshVNValidate: the
** kind's record, whose values every validation zeroes;
** MeshVertexGeoNormal(normals, point): the point's normal, filled on first
** request from the "geoNormal" values of its polygons, normalised (a zero
** sum stays zero and is computed again at every call); null for a point
** the record has no value for.
** VertexGeoNormal: the point's normal as doubles through out (may be null);
** 1, or 0 and zeros for a zero sum.
*/
TALMOR_API MeshGeoNormals *MeshGNValidate(Mesh *mesh);
TALMOR_API const float *MeshPolyGeoNormal(MeshGeoNormals *normals, Polygon *polygon);
TALMOR_API MeshPointNormals *MeshVNValidate(Mesh *mesh);
TALMOR_API const float *MeshVertexGeoNormal(MeshPointNormals *normals, Mesh *mesh, Vertex *point);
TALMOR_API int32_t VertexGeoNormal(Mesh *mesh, Vertex *vertex, double *out);

/*
** The frame of a point.  MeshVertexBaseVector: position(first neighbour) -
** position(point) through out, 1; 0 (out untouched) for a point without
** neighbours.  MeshVertexBaseNormal: the normalised sum of the unit first-
** corner normals of the point's polygons, each counted once, 1; 0 for a
** point no polygon uses.
** Vector maps stored in the frame (t the base vector made orthogonal to
** the base normal n and normalised, b = t x n): VectorMapEncode stores
** (v.t, v.n, v.b) as the point's value of the map (v itself without a
** frame), 1; VectorMapEvaluate turns the stored value into v[0] t + v[1] n
** + v[2] b (the raw value without a frame), 1, or 0 and zeros for a point
** without a value.
*/
TALMOR_API int32_t MeshVertexBaseVector(Mesh *mesh, Vertex *point, float *out);
TALMOR_API int32_t MeshVertexBaseNormal(Mesh *mesh, Vertex *point, float *out);
TALMOR_API int32_t VectorMapEvaluate(Mesh *mesh, VMap *map, Vertex *point, float *out);
TALMOR_API int32_t VectorMapEncode(Mesh *mesh, VMap *map, Vertex *point, const float *vector);

/*
** Polygon geometry.  PolygonGetCentroid: the mean of the points'
** positions.  PolygonNewellsNormal: the unit Newell normal; 1, or 0 when it
** is zero.  PolygonFirstConvex: 1 when the first corner turns as the whole
** polygon does, -1 when it turns against it, 0 below 3 points or for a
** degenerate first corner.
*/
TALMOR_API void PolygonGetCentroid(Mesh *mesh, Polygon *polygon, Vector *out);
TALMOR_API int32_t PolygonNewellsNormal(Mesh *mesh, Polygon *polygon, Vector *out);
TALMOR_API int32_t PolygonFirstConvex(Mesh *mesh, Polygon *polygon);

/*
** Polygon tag lists (kind "tagLists", change mask 0x46).  MeshMPValidate:
** the mesh's lists.  MeshPTagList: the distinct strings of the tag type
** over the polygons without mark 0x8000, sorted as the interface language
** sorts (MeshPTagListAll: over every polygon); the first list made for a
** type answers for it whatever asked.  The Ord belongs to the lists and is
** refilled in place by each validation.  MeshMaterialList, MeshPartList,
** MeshSmoothingGroupList (and their All forms): the same for 'MATR',
** 'PART' and 'SMGP'.  A "PICK" tag counts each of its ";"-separated words.
** MeshTagCount: with a string, the polygons carrying it (for "PICK": whose
** selection sets include it); with null, the sum of the type's counts.
** MeshPolyMaskingString: the polygon's text of its 'MATR', 'PART' and
** 'PICK' tags ("MATR" text, ";PART" text, ";PICK" text, each when present),
** one shared string for equal tags, as of the last validation; null for a
** polygon that has none yet.  MeshPolyMaskingText: the bytes (with the end)
** of the string the polygon's tags make now, written into out when they fit
** in size; 0 for null.  The functions that make a list do so under the
** meta-data lock.
*/
TALMOR_API MeshTagLists *MeshMPValidate(Mesh *mesh);
TALMOR_API Ord *MeshPTagList(MeshTagLists *lists, uint32_t type);
TALMOR_API Ord *MeshPTagListAll(MeshTagLists *lists, uint32_t type);
TALMOR_API Ord *MeshMaterialList(MeshTagLists *lists);
TALMOR_API Ord *MeshPartList(MeshTagLists *lists);
TALMOR_API Ord *MeshSmoothingGroupList(MeshTagLists *lists);
TALMOR_API Ord *MeshMaterialListAll(MeshTagLists *lists);
TALMOR_API Ord *MeshPartListAll(MeshTagLists *lists);
TALMOR_API Ord *MeshSmoothingGroupListAll(MeshTagLists *lists);
TALMOR_API uint32_t MeshTagCount(MeshTagLists *lists, const char *string, uint32_t type);
TALMOR_API const char *MeshPolyMaskingString(MeshTagLists *lists, Polygon *polygon);
TALMOR_API size_t MeshPolyMaskingText(Polygon *polygon, char *out, size_t size);

/*
** The polygon octree (kind "octtree").  MeshOTValidatePCount: the mesh's
** record, null when its validation failed (with count, the number of
** polygons binned).  MeshOTValidateItem: the same validated in the item's
** mesh-bin context.  MeshOTPolyBin: the bin the octree put the polygon in,
** null without one.  The invalidations: every bit of the kind on the mesh
** and its instances (MeshOTInvalidate), every bit from the instance root
** (MeshOTInvalidateAll), bins changed (0x1000) on the mesh
** (MeshOTBinInvalidate) or from its root (MeshOTBinInvalidateAll).
**
** MeshOTPolygonIntersect: the nearest visible polygon the ray origin +
** t direction meets with t > 0.0001, through each polygon's tessellation
** (points and curves are not hit); the hit's t in tOut and the
** tessellation's interpolated normal there (not normalised) in normalOut
** (either may be null); null and nothing written without a hit.
**
** PolygonRayIntersect: the parameter of the nearest hit of the line
** origin + t direction with the polygon's tessellation (of either sign:
** a hit behind the origin may win), -1 for none; normal (may be null) and
** uv (two floats, with uvMap) at that hit, untouched without one.  For
** curves the distance from the origin to the curve point nearest the line;
** for points that to the foot of the nearest point on the line.
*/
TALMOR_API MeshOT *MeshOTValidatePCount(Mesh *mesh, uint32_t *count);
TALMOR_API MeshOT *MeshOTValidateItem(Mesh *mesh, struct CineItem *item);
TALMOR_API struct MeshBin *MeshOTPolyBin(Mesh *mesh, Polygon *polygon);
TALMOR_API void MeshOTInvalidate(Mesh *mesh);
TALMOR_API void MeshOTInvalidateAll(Mesh *mesh);
TALMOR_API void MeshOTBinInvalidate(Mesh *mesh);
TALMOR_API void MeshOTBinInvalidateAll(Mesh *mesh);
/*
** MeshOTHeld: takes a mesh; 1 when an octree serves it, valid or not
** (takes no lock).  MeshOTMarkRendered: takes a mesh; the octree serving
** it (when there is one) marked as made for a render, which other readers
** had not asked for.  MeshOTDiscardRendered: takes a mesh; the octree
** serving it freed when it is so marked and holds no viewport buffers or
** UV clients (MeshMetaDiscard), for the render once its walk of the mesh is
** recorded; 1 when it was.  The next
** validation bins the mesh anew, unmarked.  Raises what the free raises.
*/
TALMOR_API int32_t MeshOTHeld(Mesh *mesh);
TALMOR_API void MeshOTMarkRendered(Mesh *mesh);
TALMOR_API int32_t MeshOTDiscardRendered(Mesh *mesh);
/*
** UV derivatives (kind "dpdu", priority 200): per UV map and point, dP/du
** and dP/dv averaged over the point's corners of one UV value (split along
** UV seams, and along hard edges when an edge at the point is hard), with
** the tangent basis of the "TBAS" map of the UV map's name (else dP/du and
** dP/dv again).  MeshUVDerivValidate: the data, or null.  MeshUVDerivGet,
** MeshUVDerivTBasisGet: the corner's values, zeros without a record (every
** output of the second may be null but dPdu and dPdv).
** MeshUVDerivVBufValue / MeshUVDerivVBufValueBasis: value callbacks of
** polygon vertex buffer attributes over a UVDerivVBufData: six floats
** (dP/du, dP/dv) / twelve (with tangent and bitangent) in a buffer of the
** calling thread, overwritten by its next call.  The client count:
** MeshUVDerivativeClientAdd gives the count after adding 1,
** MeshUVDerivativeClientRemove after taking 1 (never below 0).
*/
typedef struct MeshUVDerivs MeshUVDerivs;
typedef struct UVDerivVBufData {
  VMap *map;
  MeshUVDerivs *derivs;
} UVDerivVBufData;
TALMOR_API MeshUVDerivs *MeshUVDerivValidate(Mesh *mesh);
TALMOR_API void MeshUVDerivGet(MeshUVDerivs *data, Vertex *point, Polygon *polygon, VMap *map,
                               float *dPdu, float *dPdv);
TALMOR_API void MeshUVDerivTBasisGet(MeshUVDerivs *data, Vertex *point, Polygon *polygon,
                                     VMap *map, float *dPdu, float *dPdv, float *tangent,
                                     float *bitangent);
TALMOR_API const float *MeshUVDerivVBufValue(void *data, Vertex *point, Polygon *polygon);
TALMOR_API const float *MeshUVDerivVBufValueBasis(void *data, Vertex *point, Polygon *polygon);
TALMOR_API int32_t MeshUVDerivativeClientAdd(void);
TALMOR_API int32_t MeshUVDerivativeClientRemove(void);
TALMOR_API int32_t MeshUVDerivativeClientCount(void);

/* GLDisplacement: 0 without a displacement client, else the viewport displacement flag (initially 1). */
TALMOR_API int32_t GLDisplacement(void);
/* GLSetDisplacement: sets the flag; while displacement shows, every mesh bin's displacement goes stale. */
TALMOR_API void GLSetDisplacement(uint32_t flag);

/*
** Sample meshes: a process-wide list of named preview meshes, made empty
** at the unit's start-up; its shut-down destroys them.  AddSampleMesh:
** takes (mesh, name kept by reference); the new count, -1 before start-up
** or on a failure.  SampleMeshByIndex / SampleMeshName: null outside 0 to
** count - 1.  SampleMeshLookup: the first mesh of that exact name, or null.
*/
TALMOR_API int32_t AddSampleMesh(Mesh *mesh, const char *name);
TALMOR_API int32_t SampleMeshCount(void);
TALMOR_API Mesh *SampleMeshByIndex(int32_t index);
TALMOR_API const char *SampleMeshName(int32_t index);
TALMOR_API Mesh *SampleMeshLookup(const char *name);
TALMOR_API Polygon *MeshOTPolygonIntersect(MeshOT *tree, const Vector *origin,
                                           const Vector *direction, Vector *normalOut,
                                           double *tOut);
TALMOR_API double PolygonRayIntersect(Mesh *mesh, Polygon *polygon, const Vector *origin,
                                      const Vector *direction, Vector *normal, VMap *uvMap,
                                      float *uv);

/*
** Viewport buffer clients and the host's settings (main thread).
** MeshVBClientRegister: a client of kind 0 (shaded surfaces), 1 (outlines),
** 2 or 3 (counted, no attributes), drawing normals when wantsNormals is
** set; null for another kind.  The first call registers two default
** clients first (kinds 0 and 1, with normals), which stay.
** MeshVBClientRemove: unregisters and frees a client.  MeshVBClientCounts:
** the four kind counts, then the normals count.  MeshVBLayout: the
** client-derived leading attributes of a bin's buffers written into twenty
** zeroed entries (triangles and positions, normals, outline lines; no
** client counted at all counts one of each from then on); their number.
** MeshVBGetAVBType: the class of every viewport buffer, 3.
** The settings store their arguments: the callback run when bin buffers
** are rebuilt or cached copies dropped, the displacement and UV functions,
** pixel blending (starts 1), caching (starts 1; a new value runs the
** invalidation callback), the main (which 0) and alternate times, the
** forced alternate time and the read bracket.  MeshVBGetMaxDisp: the
** greatest largest displacement of the octree's bins, both layers (0.0
** for none).
** The displacement function is called as (context, sample, request flags,
** bin entry) and answers non-zero when it moved the vertex: in a begin
** call (mode 1) it reports the largest displacement in the sample.  The
** UV function writes a texture coordinate for (projection, position,
** normal, polygon normal) with the request's data.
*/
typedef struct MeshVBClient MeshVBClient;
typedef struct PolyVBufAttr PolyVBufAttr;
typedef struct DispSample {
  void *bin;           /* the mesh bin */
  float *position;     /* undisplaced; the displaced position after a non-zero answer */
  float *normal;
  float *uv;
  float *dPdu;
  float *dPdv;
  float *extras;       /* the six tangent-basis floats */
  uint32_t mode;       /* 1 begin call, 0 per vertex */
  double largestDisp;  /* begin call: 0.0 on entry, the largest displacement on return */
  uint32_t scratch[4]; /* cleared before every per-vertex call */
  float *positionCopy;
} DispSample;
typedef int32_t (*MeshVBDispFunc)(void *context, DispSample *sample, uint32_t flags,
                                  void *binEntry);
typedef void (*MeshVBUVFunc)(void *projection, const float *position, const float *normal,
                             const float *polygonNormal, float *uv, void *data);
TALMOR_API MeshVBClient *MeshVBClientRegister(uint64_t id, int32_t kind, uint32_t wantsNormals,
                                              uint32_t bufferClass);
TALMOR_API void MeshVBClientRemove(MeshVBClient *client);
TALMOR_API void MeshVBClientCounts(uint32_t *out);
TALMOR_API int32_t MeshVBLayout(PolyVBufAttr *layout);
TALMOR_API uint32_t MeshVBGetAVBType(void);
TALMOR_API void MeshVBSetAVBType(uint32_t bufferClass);
TALMOR_API void AVBClientSetInvalFunc(void (*function)(void *data), void *data);
TALMOR_API void MeshVBSetDispFunc(MeshVBDispFunc function);
TALMOR_API void MeshVBSetUVFunc(MeshVBUVFunc function, void *data);
TALMOR_API uint32_t MeshDispSetPixelBlending(uint32_t flag);
TALMOR_API uint32_t MeshDispPixelBlending(void);
TALMOR_API void MeshVBSetTime(double time, int32_t which);
TALMOR_API void MeshVBForceAltTime(uint32_t flag);
TALMOR_API void MeshVBGetStart(void);
TALMOR_API void MeshVBGetEnd(void);
TALMOR_API void MeshVBCachingSetEnabled(uint32_t flag);
TALMOR_API uint32_t MeshVBCachingEnabled(void);
TALMOR_API double MeshVBGetMaxDisp(MeshOT *octree);

/*
** Single-polygon tessellations.  MeshPolyInfoCreate: a record over the
** mesh (map may be null) with buffers sized for its largest polygon;
** flags 1 positions, 2 normals, 4 triangle indices, 8 the map's values
** (with a map); null when it cannot be made (nothing kept).
** MeshPolyInfoCreatePrivate: the same with flags 13.  MeshPolyInfoGetData:
** one polygon tessellated into the record's buffers, its runs (positions
** and normals 3 floats per vertex, the map's values, 3 indices per
** triangle numbering its vertices from 0) handed out in data until
** MeshPolyInfoFreeData; null when a failure was caught.
** MeshPolyInfoDestroy: ends and frees the record's buffers and the record.
** One record serves one thread at a time; records on several threads may
** share a mesh when its polygon types tessellate on any thread.
*/
typedef struct MeshPolyInfo MeshPolyInfo;
typedef struct MeshPolyInfoData {
  float *positions;
  float *normals;
  float *values;
  uint32_t *indices;
  uint32_t primCount;
  uint32_t vertexCount;
} MeshPolyInfoData;
/*
** MeshVBGetPolyVrts: the polygon's vertex positions as its bin's viewport
** buffers hold them, with their normals, its triangles (numbering the
** polygon's own vertices), a map's values and normalised UV derivatives
** (dP/du, dP/dv; a two-dimensional map only), in process-wide arrays valid
** until the next call; null and a primitive count of 0 when there are
** none.  Main thread only.
*/
TALMOR_API float *MeshVBGetPolyVrts(Polygon *polygon, Mesh *mesh, float **outNormals,
                                    uint32_t **outIndices, VMap *map, float **outMapValues,
                                    float **outDerivatives, uint32_t *outPrimitiveCount,
                                    uint32_t *outVertexCount);
TALMOR_API MeshPolyInfo *MeshPolyInfoCreate(Mesh *mesh, VMap *map, uint32_t flags);
TALMOR_API MeshPolyInfo *MeshPolyInfoCreatePrivate(Mesh *mesh, VMap *map);
TALMOR_API MeshPolyInfoData *MeshPolyInfoGetData(MeshPolyInfo *info, Polygon *polygon,
                                                 MeshPolyInfoData *data);
TALMOR_API void MeshPolyInfoFreeData(MeshPolyInfo *info, MeshPolyInfoData *data);
TALMOR_API void MeshPolyInfoDestroy(MeshPolyInfo *info);

/*
** MeshSetBinFunctions: the three bin functions (talmor/mbin.h) the octree
** bins polygons with, installed by the mesh-bin unit; kept, not copied
** (null: no bins, every polygon in one entry per layer).
*/
typedef struct MeshBinFunctions MeshBinFunctions;
TALMOR_API void MeshSetBinFunctions(const MeshBinFunctions *table);

/*
** Octree walks.  Layer mask: 1 the hidden layer, 2 the visible one (0
** walked first).  binTest(data, bin) chooses the bins walked (null: all);
** boxTest(data, min, max) prunes nodes and, in the general walks, polygons
** (null: none); visitor(data, polygon) non-zero to go on, 0 ends only the
** current node (its remaining polygons and its children).  Bins are walked
** in the order they were made, a node's polygons before its children in
** octant order.  Every walk but MeshOTEnumerateFlat sorts the layer first.
** The box walk's visitor data is an OTBoxVisit; the shape walks' an
** OTShape (user holds the caller's data).  Each returns 1 (0 for a null
** record).  Raises what the tests, the visitor or the sort raise.
*/
typedef int32_t (*OTBinTestFunc)(void *data, struct MeshBin *bin);
typedef int32_t (*OTBoxTestFunc)(void *data, const float *min, const float *max);
typedef int32_t (*OTNodeTestFunc)(void *data, uint32_t nodeId);
typedef int32_t (*OTVisitFunc)(void *data, Polygon *polygon);
/* A run of count polygons visited in walk order; 0 ends the walk as OTVisitFunc's 0 does. */
typedef int32_t (*OTVisitRunFunc)(void *data, Polygon *const *polygons, uint32_t count);
/* A node whose polygons a walk would visit, handed over in their place: whole 1 for a part (the
** polygons of its subtree, count of them by its split), 0 for the node's own list (count 0: not
** known); 0 ends what a visitor's 0 for its last polygon would end. */
struct OTNode;
typedef int32_t (*OTNodeTakeFunc)(void *data, const struct OTNode *node, int32_t whole,
                                  uint32_t count);
/*
** One ray of a batch hit test (MeshHitTestByRayBatch), in caller memory:
** the caller sets origin and direction, clears hitPolygon and sets
** hitDistance to 0; the query writes the nearest hit's polygon, triangle
** normal, UV and ray parameter; active is set per octree node by the walk.
** The caller fields are left alone.
*/
typedef struct MeshRayBatchRecord {
  uint64_t callerWord;
  Polygon *hitPolygon;
  unsigned char callerData[24];
  Vector hitNormal;
  float hitUV[2];
  unsigned char callerData2[24];
  Vector origin;
  Vector direction;
  double hitDistance;
  int32_t active;
  int32_t callerTail;
} MeshRayBatchRecord;
typedef struct OTShape {
  MeshRayBatchRecord *rays;
  int32_t rayCount;
  Vector origin;
  Vector direction;
  Vector scale;
  double angle, spread;
  double radius;
  double nearT, farT;
  void *user;
} OTShape;
typedef struct OTBoxVisit {
  const BBox *box;
  void *user;
} OTBoxVisit;
TALMOR_API int32_t MeshOTEnumerate(MeshOT *tree, uint32_t layers, OTBinTestFunc binTest,
                                   OTBoxTestFunc boxTest, OTVisitFunc visitor, void *data);
TALMOR_API int32_t MeshOTEnumerateFlat(MeshOT *tree, uint32_t layers, OTBinTestFunc binTest,
                                       OTVisitFunc visitor, void *data);
TALMOR_API int32_t MeshOTEnumerateMBin(MeshOT *tree, uint32_t layers, struct MeshBin *bin,
                                       OTVisitFunc visitor, void *data);
TALMOR_API int32_t MeshOTEnumerateMBinCull(MeshOT *tree, uint32_t layers, struct MeshBin *bin,
                                           OTBoxTestFunc boxTest, OTNodeTestFunc nodeTest,
                                           OTVisitFunc visitor, void *data);
/*
** MeshOTEnumerateMBinParts: the walk of MeshOTEnumerateMBinCull, in parts:
** a node whose subtree holds at most `most` polygons (and at least one) is
** one part, its box tested, nodeTest asked once with its id and, when it
** accepts, every polygon of the subtree visited in walk order without a
** further box test (a visitor's 0 ends the part).  Larger nodes go as in
** MeshOTEnumerateMBinCull.  most 0 is MeshOTEnumerateMBinCull.
*/
TALMOR_API int32_t MeshOTEnumerateMBinParts(MeshOT *tree, uint32_t layers, struct MeshBin *bin,
                                            uint32_t most, OTBoxTestFunc boxTest,
                                            OTNodeTestFunc nodeTest, OTVisitFunc visitor,
                                            void *data);
/*
** MeshOTEnumerateMBinPartRuns: MeshOTEnumerateMBinParts with the polygons
** visited in runs: a part's polygons as one run (a part it cannot gather
** whole in runs of 64 and a shorter last), a larger node's own list one
** polygon a run.  The same polygons in the same order; a visitor's 0 ends
** what a 0 for the run's last polygon would end.  Returns and raises as
** MeshOTEnumerateMBinParts.
*/
TALMOR_API int32_t MeshOTEnumerateMBinPartRuns(MeshOT *tree, uint32_t layers,
                                               struct MeshBin *bin, uint32_t most,
                                               OTBoxTestFunc boxTest, OTNodeTestFunc nodeTest,
                                               OTVisitRunFunc visitor, void *data);
/*
** MeshOTEnumerateMBinPartNodes: the walk of MeshOTEnumerateMBinPartRuns
** with the box and node tests alone: each node whose polygons that walk
** would visit (its node test passed) goes to take in their place, in walk
** order, and MeshOTVisitNode visits them later, on any thread, while the
** tree does not change.  0 for a null record or take, else 1.  Raises what
** the tests, the take or the sort raise.
*/
TALMOR_API int32_t MeshOTEnumerateMBinPartNodes(MeshOT *tree, uint32_t layers,
                                                struct MeshBin *bin, uint32_t most,
                                                OTBoxTestFunc boxTest, OTNodeTestFunc nodeTest,
                                                OTNodeTakeFunc take, void *data);
/*
** MeshOTVisitNode: takes (node, whole, visitor, data) as a take was given
** them; the node's polygons (whole: its subtree's) to visitor in the runs
** MeshOTEnumerateMBinPartRuns visits them in; 0 when the visitor ended
** them (or a null node or visitor), else 1.  Takes no lock.  Raises what
** the visitor raises.
*/
TALMOR_API int32_t MeshOTVisitNode(const struct OTNode *node, int32_t whole,
                                   OTVisitRunFunc visitor, void *data);
TALMOR_API int32_t MeshOTEnumerateBBox(MeshOT *tree, uint32_t layers, const BBox *box,
                                       OTVisitFunc visitor, void *data);
TALMOR_API int32_t MeshOTEnumerateRay(MeshOT *tree, uint32_t layers, const Vector *origin,
                                      const Vector *direction, const Vector *scale,
                                      OTVisitFunc visitor, void *data);
TALMOR_API int32_t MeshOTEnumerateRayBatch(MeshOT *tree, uint32_t layers,
                                           MeshRayBatchRecord *rays, int32_t rayCount,
                                           const Vector *scale, OTVisitFunc visitor, void *data);
TALMOR_API int32_t MeshOTEnumerateRaySegment(MeshOT *tree, uint32_t layers, const Vector *origin,
                                             const Vector *direction, const Vector *scale,
                                             double nearT, double farT, OTVisitFunc visitor,
                                             void *data);
TALMOR_API int32_t MeshOTEnumerateLine(MeshOT *tree, uint32_t layers, const Vector *point,
                                       const Vector *direction, const Vector *scale,
                                       OTVisitFunc visitor, void *data);
TALMOR_API int32_t MeshOTEnumerateCone(MeshOT *tree, uint32_t layers, const Vector *apex,
                                       const Vector *axis, const Vector *scale, double angle,
                                       OTVisitFunc visitor, void *data);
TALMOR_API int32_t MeshOTEnumerateCyl(MeshOT *tree, uint32_t layers, const Vector *origin,
                                      const Vector *axis, const Vector *scale, double radius,
                                      OTVisitFunc visitor, void *data);

/*
** Closest elements (main thread: the vertex queries change the "user0"
** marks).  MeshClosestVertexToPlane / MeshClosestVertexToLine: the point
** passing markMode and not hidden nearest to the plane (unit normal) or
** the line (any direction length), measured at the subdivision limit with
** flags bit 0; radius > 0 limits the polygons' points to those of the
** octree cells near the reference (points of no polygon are always
** measured).  Ties go to the foot nearer the reference point, then to the
** one measured first.  MeshClosestDiscoToPlane: the polygon corner with a
** UV in the map whose UV point (u, v, 0) lies nearest to a plane of UV
** space (limit UVs with flags bit 0).  Distance and position written only
** with a result; null without one.
*/
TALMOR_API Vertex *MeshClosestVertexToPlane(Mesh *mesh, uint32_t markMode, uint32_t flags,
                                            const Vector *planePoint, const Vector *planeNormal,
                                            double radius, double *distanceOut,
                                            Vector *positionOut);
TALMOR_API Vertex *MeshClosestVertexToLine(Mesh *mesh, uint32_t markMode, uint32_t flags,
                                           const Vector *linePoint, const Vector *lineDirection,
                                           double radius, double *distanceOut,
                                           Vector *positionOut);
typedef struct MeshDisco MeshDisco;
TALMOR_API MeshDisco *MeshClosestDiscoToPlane(VMap *uvMap, uint32_t markMode, uint32_t flags,
                                              const Vector *planePoint,
                                              const Vector *planeNormal, double *distanceOut,
                                              Vector *positionOut);

/*
** Boxes from the octree.  MeshBBValidate(Item): the record with the
** visible layer's root boxes valid, null when the validation failed.
** MeshBBGet: the polygon's six floats (minimum, then maximum), null when
** it has none.  MeshBBGetBox: that box as a BBox (the polygon must have
** one).  MeshBBGroupBox: the box of the selected layers (mask 1 hidden, 2
** visible), of one bin's polygons when bin is given; zero when empty.
** MeshBBGroupSafeBox: the visible layer's box when the octree is valid,
** else the box of the mesh's points; never validates.  Raise what the
** validation or the bounds raise.
*/
TALMOR_API MeshOT *MeshBBValidate(Mesh *mesh);
TALMOR_API MeshOT *MeshBBValidateItem(Mesh *mesh, struct CineItem *item);
TALMOR_API float *MeshBBGet(MeshOT *tree, Polygon *polygon);
TALMOR_API void MeshBBGetBox(MeshOT *tree, Polygon *polygon, BBox *out);
TALMOR_API void MeshBBGroupBox(MeshOT *tree, BBox *out, uint32_t layers, struct MeshBin *bin);
TALMOR_API void MeshBBGroupSafeBox(Mesh *mesh, BBox *out);

/*
** MeshBBBinSummary: what one bin's polygons in the selected layers are,
** read from a validated record of the mesh and kept in it while no polygon
** box of the bin changes: flags MESHBB_POLYGONS (the bin has polygons),
** MESHBB_CURVES (one is a curve) and MESHBB_BOX (one has a box), and the
** box over the polygons that have one (zero when none has).  1 with them
** set; 0 (flags and box zero) when the record cannot tell and the caller
** walks the polygons itself: no record, a record of another mesh or of
** other positions, a deformed instance, or a subdivision surface in the
** bin.  The selected layers are sorted first, as a walk of the bin sorts
** them.  Takes the meta-data lock.  Raises what the position validation
** or the sort raise.
*/
#define MESHBB_POLYGONS 0x1u
#define MESHBB_CURVES 0x2u
#define MESHBB_BOX 0x4u
TALMOR_API int32_t MeshBBBinSummary(MeshOT *tree, Mesh *mesh, uint32_t layers,
                                    struct MeshBin *bin, uint32_t *flags, BBox *box);

/*
** Boxes kept apart from the octree.  MeshBBGroupAVB: the corner buffer
** (8 points) of the box of the mesh's visible points, its edge buffer (12
** lines) through edgeOut; null when the kind gives no data.
** MeshBBGroupAVBBox: that box (the caller copies it), or null.
** MeshBBPurgeNonAVB: every other meta-data kind purged from the instance
** root and all its instances; 1 when an entry was deleted.
** MeshBinFrontBox: the box (minimum and maximum only; zero when empty) of
** the visible points none of whose polygons (of the bin, when given) has
** a point behind the plane through origin with normal; main thread (it
** changes the "user0" marks).
*/
TALMOR_API AVB MeshBBGroupAVB(Mesh *mesh, AVB *edgeOut);
TALMOR_API BBox *MeshBBGroupAVBBox(Mesh *mesh);
TALMOR_API uint32_t MeshBBPurgeNonAVB(Mesh *mesh);
TALMOR_API void MeshBinFrontBox(Mesh *mesh, struct MeshBin *bin, const double *origin,
                                const double *normal, BBox *out);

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
** Bounds.  PolygonGetBound: the box its type's bounds operation gives from
** the cached positions (zero for a type without one), extent and centre
** set.  PolygonGetTolerance: BBoxTolerance of that box.
** PolygonGetOrientedBound: the principal-axes box of the mesh positions;
** one point: axes around its geometric normal, two: around the segment
** (both orthogonal, not normalised); more: the thinnest axis turned
** towards the side where the fit's centre lies off the box centre.  A
** failure beneath it passes to the caller's frame.
** PolygonGetUVCentroid: the UV centre (u, v) through out, 1; 0 when a
** corner has no value in the map.  Smooth subdivision and multiresolution
** polygons and text polygons use the centre of their UV outline's box.
*/
TALMOR_API void PolygonGetBound(Mesh *mesh, Polygon *polygon, BBox *box);
TALMOR_API double PolygonGetTolerance(Mesh *mesh, Polygon *polygon);
TALMOR_API void PolygonGetOrientedBound(Mesh *mesh, Polygon *polygon, OBBox *box);
TALMOR_API int32_t PolygonGetUVCentroid(Mesh *mesh, Polygon *polygon, VMap *map, double *out);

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

/* ---- Edge queries, existence, areas, smoothing ------------------------------------------- */

/* MeshMarkEdges' test: (edge, client1, client2, marks) -> non-zero to apply the change. */
typedef int32_t (*MeshEdgeTestFunc)(MeshEdge *edge, void *client1, void *client2, uint32_t marks);

/* EdgeMatchDirection's state: the pair asked for, and whether the polygon runs it b to a. */
typedef struct EdgeDirection {
  Vertex *a;
  Vertex *b;
  int32_t reversed;
} EdgeDirection;

/* The "existance" kind's record, fields in this order. */
typedef struct MeshExistence {
  Mesh *mesh;
  Hash *points;   /* entries {link, point} */
  Hash *polygons; /* entries {link, polygon} */
  uint32_t pointsFilled;
  uint32_t polygonsFilled;
} MeshExistence;

/* The "edgeextra" kind's record: per indexed edge its border flag and dihedral angle. */
typedef struct MeshEdgeExtra {
  int32_t count;
  uint32_t *boundary;
  double *angles;
} MeshEdgeExtra;

/* A polygon corner's record: a point in a polygon, with marks. */
typedef struct MeshDisco {
  struct MeshDisco *next; /* the hash bucket's chain */
  Vertex *point;
  Polygon *polygon;
  uint16_t flags;
  uint16_t marks;
} MeshDisco;

/* The "discos" kind's record: the corner records, the mesh of their polygons, completeness. */
typedef struct MeshDiscos {
  Hash *entries;
  Mesh *mesh;
  uint32_t complete;
} MeshDiscos;

typedef int32_t (*MeshDiscoVisitFunc)(MeshDisco *corner, void *client1, void *client2);

/* A polygon's value of the "polygonArea" kind, fields in this order. */
typedef struct PolygonAreaValue {
  Mesh *mesh; /* the mesh the area was computed for; null: not computed */
  float minimum[3];
  float maximum[3];
  float area;
  float flatArea; /* the flat region's area; -1: not computed */
  Mesh *uvMesh;   /* the same for the UV area */
  float uvArea;
  VMap *uvMap;    /* the UV map of uvArea */
  float uvMinimum[3]; /* the box of the UV triangles (z 0) */
  float uvMaximum[3];
} PolygonAreaValue;

/* TriangleAreaAccumulate's accumulator, fields in this order. */
typedef struct PolygonAreaSum {
  Mesh *mesh;
  void *positions; /* the "pntPos" entry (positions are read from the mesh) */
  void *unused;
  BBox *box; /* null: no box */
  double area;
  int32_t count;
} PolygonAreaSum;

/* A point's value of the "verxHardEdge" kind, fields in this order. */
typedef struct MeshICHardEdgeFan {
  uint32_t state; /* 0 not built, 1 all smooth, 2 every polygon alone, 3 fans below */
  MeshICList polygons;
  MeshICList fans; /* entry k: the fan number of polygon k */
} MeshICHardEdgeFan;

TALMOR_BEGIN_DECLS

/*
** Edge records.  MeshEdgeAlloc: a new record of the pair (a made first),
** not yet in the table's hash.  MeshEdgeCommonPolygon: the first polygon
** around a that is not hidden and holds b next to a, or null.
** MeshGetPolyEdge: MeshGetEdge for two points that exist in the mesh.
*/
TALMOR_API MeshEdge *MeshEdgeAlloc(Mesh *mesh, MeshEdgeTable *table, Vertex *a, Vertex *b);
TALMOR_API Polygon *MeshEdgeCommonPolygon(Mesh *mesh, MeshEdge *edge);
TALMOR_API MeshEdge *MeshGetPolyEdge(Mesh *mesh, MeshEdgeTable *table, Vertex *a, Vertex *b);

/*
** The polygons of an edge, from the calling thread's one-edge cache:
** MeshEdgePolygonsCache fills it for the edge (the polygons of a's list that
** hold the edge, with the last positions of both points in each), unless it
** holds that edge of that table state already.  MeshEdgePolyCount: their
** number; MeshEdgePolyByIndex: polygon index (null outside 0 to count - 1);
** MeshEdgeVPIndex: the positions of point a (or b) in each, null for
** another point, valid until this thread asks about another edge.
** MeshEdgeIsBorder: 1 for one polygon (not a slit of a surface of 4 points
** or more); MeshEdgeIsCoplanar: 1 between two polygons flat within the
** tolerance (a ratio of lengths); MeshEdgeIsHidden: 1 when the edge or a
** point of it is hidden or all its polygons are.
*/
TALMOR_API void MeshEdgePolygonsCache(Mesh *mesh, MeshEdge *edge);
TALMOR_API Polygon *MeshEdgePolyByIndex(Mesh *mesh, MeshEdge *edge, int32_t index);
TALMOR_API uint32_t *MeshEdgeVPIndex(Mesh *mesh, MeshEdge *edge, Vertex *point);
TALMOR_API int32_t MeshEdgeIsBorder(Mesh *mesh, MeshEdge *edge);
TALMOR_API int32_t MeshEdgeIsCoplanar(Mesh *mesh, MeshEdge *edge, double tolerance);
TALMOR_API int32_t MeshEdgeIsHidden(Mesh *mesh, MeshEdge *edge);

/*
** MeshMarkEdges: the change applied to every record passing the mode (and
** the test).  EdgeMatchDirection: a PolygonEnumerateEdges visitor finding
** the pair's direction.  MeshEdgeSidePolygon: the polygon around the edge
** that runs it a to b (reversed 0) or b to a.  MeshEdgeIsUVBoundary: 1 when
** the edge is a border or a seam of the UV map.
*/
TALMOR_API int32_t MeshMarkEdges(MeshEdgeTable *table, uint32_t mode, uint32_t change,
                                 MeshEdgeTestFunc test, void *client1, void *client2);
TALMOR_API int32_t EdgeMatchDirection(Polygon *polygon, Vertex *a, Vertex *b, void *direction);
TALMOR_API Polygon *MeshEdgeSidePolygon(MeshEdgeTable *table, Mesh *mesh, MeshEdge *edge,
                                        int32_t reversed);
TALMOR_API int32_t MeshEdgeIsUVBoundary(Mesh *mesh, MeshEdge *edge, VMap *map);

/*
** Edge properties, from the calling thread's one-edge cache (one thread at
** a time per mesh).  MeshEdgeVisiblePolyCount / MeshEdgeVisiblePolyByIndex:
** the edge's polygons without the hidden mark, their number and the one of
** that rank (null past the last).  MeshEdgeIsReverse: 1 when the polygon's
** first edge joining a and b runs from b to a.  MeshEdgePolygonIndex: the
** number of the polygon's edges before the first joining the edge's points
** (its edge count when none does).  MeshEdgeIsBoundary: 1 when the edge
** parts regions of a polygon tag of the type (with a name: the border of
** the region of that tag text).  MeshEdgeIsUVFold: 1 when the edge's two
** polygons of one size lie folded onto each other in the two-component
** map.  MeshEdgeIsContour: 1 for a border, or when its polygons' average
** normals face apart or lie on opposite sides of the direction (three
** doubles).  MeshEdgeIsLine: 1 when its one polygon is a two-point line.
** MeshEdgeSharpness: the angle in radians between the first-corner
** normals of its two closed polygons, 0 for other counts or without both
** normals.  MeshEdgeControlVertex: the inner control points of the first
** "bezier" holding the edge, in that polygon's order, and 1; 0 with the
** outputs untouched.  MeshEdgeSharedPolygon: the first polygon of edge1
** that holds edge2 too, or null.  EdgeAverageNormal: the normalised sum of
** the corner normals at both ends in every polygon of the edge (three
** doubles; zero for no sum).
*/
TALMOR_API int32_t MeshEdgeVisiblePolyCount(Mesh *mesh, MeshEdge *edge);
TALMOR_API Polygon *MeshEdgeVisiblePolyByIndex(Mesh *mesh, MeshEdge *edge, int32_t index);
TALMOR_API int32_t MeshEdgeIsReverse(Vertex *a, Vertex *b, Polygon *polygon);
TALMOR_API uint32_t MeshEdgePolygonIndex(MeshEdge *edge, Polygon *polygon);
TALMOR_API int32_t MeshEdgeIsBoundary(Mesh *mesh, MeshEdge *edge, uint32_t type, const char *name);
TALMOR_API int32_t MeshEdgeIsUVFold(Mesh *mesh, MeshEdge *edge, VMap *map);
TALMOR_API int32_t MeshEdgeIsContour(Mesh *mesh, MeshEdge *edge, const double *direction);
TALMOR_API int32_t MeshEdgeIsLine(Mesh *mesh, MeshEdge *edge);
TALMOR_API double MeshEdgeSharpness(Mesh *mesh, MeshEdge *edge);
TALMOR_API int32_t MeshEdgeControlVertex(Mesh *mesh, MeshEdge *edge, Vertex **first,
                                         Vertex **second);
TALMOR_API Polygon *MeshEdgeSharedPolygon(Mesh *mesh, MeshEdge *edge1, MeshEdge *edge2);
TALMOR_API void EdgeAverageNormal(Mesh *mesh, MeshEdge *edge, double *normal);

/*
** Marks between elements (one thread at a time per mesh; records are made
** on demand).  MeshMarkVrtsOfEdges: both points of every record passing the
** test get the set mode.  MeshMarkEdgesOfVrts: the edges between points
** passing the test, and those points, get it.  MeshMarkEdgesOfPols: the
** edges of the polygons passing the test and types (zero-ended, null for
** all).  MeshMarkPolsOfEdges: the polygons of the records passing the test.
** MeshEnumDeadEdges: visitor over the records a refresh in progress marked
** dead; its first non-zero result, else 0.  MeshMarkSymmElements: the
** shown elements of the type ('EDGE', 'VERX', 'POLY') that pass the test
** and lie on the plane or on the kept side of the side test object (its
** methods prepare, kept side and classify, at the first, seventh and ninth
** of its own slots) get the set mode, after those marks were cleared on
** every point and polygon (and edge, for 'EDGE').
*/
TALMOR_API void MeshMarkVrtsOfEdges(MeshEdgeTable *table, uint32_t test, uint32_t set);
TALMOR_API void MeshMarkEdgesOfVrts(Mesh *mesh, uint32_t test, uint32_t set);
TALMOR_API void MeshMarkEdgesOfPols(Mesh *mesh, uint32_t test, uint32_t set,
                                    const uint32_t *types);
TALMOR_API void MeshMarkPolsOfEdges(Mesh *mesh, MeshEdgeTable *table, uint32_t test,
                                    uint32_t set);
TALMOR_API int32_t MeshEnumDeadEdges(Mesh *mesh, MeshEdgeTable *table, MeshEdgeVisitFunc visitor,
                                     void *client1, void *client2);
TALMOR_API void MeshMarkSymmElements(Mesh *mesh, uint32_t test, uint32_t set, uint32_t type,
                                     XObject side);

/*
** The edges round one point.  VertexEdgeFanList: the list (initialised;
** the caller frees it) filled with the point's edges in turning order,
** from a border edge whose polygon leaves the point along it; 1 when all
** of them are listed.  VertexIsBorder: 1 when an edge of the point is a
** border.  VertexIsColinear: 1 when the point, with two neighbours, lies
** inside a straight run (within the tolerance length) of its first
** polygon's outline.  VertexPolygonOrient: 1 when the first point pair of
** the list that is a border of a closed polygon runs the same way there, 0
** when the other way, fallback when none decides.
*/
TALMOR_API int32_t VertexEdgeFanList(Mesh *mesh, Vertex *point, Ord *list);
TALMOR_API int32_t VertexIsBorder(Mesh *mesh, Vertex *point);
TALMOR_API int32_t VertexIsColinear(Mesh *mesh, Vertex *point, double tolerance);
TALMOR_API int32_t VertexPolygonOrient(Mesh *mesh, Vertex **list, int32_t count, PolyType *type,
                                       int32_t fallback);

/*
** The geometry of one edge given by two points (positions read from each
** point's own mesh when that has another instance root).  EdgeVector:
** point2 - point1.  EdgeIntersect: the place along a1-a2 where it crosses
** b1-b2 in the axis test's plane, or -1.  EdgeIntersectTol: as
** EdgeIntersectTolByPos on the points in the axis frame.  EdgeSplitTol: 0
** when p lies inside a-b (t its place), 1 at a, 2 at b, 3 neither.
** EdgeCopyWeight: the subdivision edge weights of the source edge onto the
** target edge, 1 when one was copied.  EdgeCopyVMap: every edge map's
** values likewise; 0.  EdgeEval0: the point at t along the edge as its
** polygons shape it (patch, subdivision and curve edges; else straight).
** EdgeUVEval0: the UV position at t from the edge's A in the polygon (null:
** its common one), 1, or 0 without values.  The last two use the edge
** queries' one-thread rule.
*/
TALMOR_API void EdgeVector(Mesh *mesh, Vertex *point1, Vertex *point2, Vector *out);
TALMOR_API double EdgeIntersect(const AxisTest *axis, Mesh *meshA, Vertex *a1, Vertex *a2,
                                Mesh *meshB, Vertex *b1, Vertex *b2);
TALMOR_API int32_t EdgeIntersectTol(const AxisTest *axis, Mesh *meshA, Vertex *a1, Vertex *a2,
                                    Mesh *meshB, Vertex *b1, Vertex *b2, double tolerance,
                                    double *t);
TALMOR_API int32_t EdgeSplitTol(const AxisTest *axis, Mesh *mesh, Vertex *a, Vertex *b, Vertex *p,
                                double tolerance, double *t);
TALMOR_API int32_t EdgeCopyWeight(Mesh *target, Mesh *source, Vertex *t1, Vertex *t2, Vertex *s1,
                                  Vertex *s2);
TALMOR_API int32_t EdgeCopyVMap(Mesh *target, Mesh *source, Vertex *t1, Vertex *t2, Vertex *s1,
                                Vertex *s2);
TALMOR_API void EdgeEval0(Mesh *mesh, Vertex *a, Vertex *b, double t, double *out);
TALMOR_API int32_t EdgeUVEval0(Mesh *mesh, VMap *map, MeshEdge *edge, Polygon *polygon, double t,
                               double *out);

/*
** Edge extra data (kind "edgeextra"): per edge index the border flag and
** the sharpness.  MeshGetEdgeIsBorderByIndex and MeshGetEdgeAngleByIndex
** answer 0 at or beyond the record's count.
*/
TALMOR_API MeshEdgeExtra *MeshEdgeExtraValidate(Mesh *mesh);
TALMOR_API int32_t MeshGetEdgeIsBorderByIndex(Mesh *mesh, MeshEdgeExtra *extra, uint32_t index);
TALMOR_API double MeshGetEdgeAngleByIndex(Mesh *mesh, MeshEdgeExtra *extra, uint32_t index);

/* Existence: the record, and 1 while an element still belongs to the mesh. */
TALMOR_API MeshExistence *MeshEXValidate(Mesh *mesh);
TALMOR_API int32_t MeshEXTestVertex(MeshExistence *record, Vertex *vertex);
TALMOR_API int32_t MeshEXTestEdge(MeshExistence *record, MeshEdge *edge);
TALMOR_API int32_t MeshEXTestPolygon(MeshExistence *record, Polygon *polygon);

/*
** Polygon corners (kind "discos").  MeshDiscoAllocate: the table with a
** record for every corner (a full build keeps the records and marks of
** corners that remain).  MeshDiscoValidate: the table, its records made on
** demand by the queries (see pvedge.cpp for each).
*/
TALMOR_API MeshDiscos *MeshDiscoAllocate(Mesh *mesh);
TALMOR_API MeshDiscos *MeshDiscoValidate(Mesh *mesh);
TALMOR_API MeshDisco *MeshGetDisco(MeshDiscos *table, VMap *map, Vertex *point, Polygon *polygon);
TALMOR_API const float *MeshEvalDisco(MeshDiscos *table, VMap *map, MeshDisco *corner);
TALMOR_API int32_t MeshEnumerateDiscos(MeshDiscos *table, uint32_t test, VMap *map,
                                       MeshDiscoVisitFunc visitor, void *client1,
                                       void *client2);
TALMOR_API void MeshMarkDisco(MeshDisco *corner, uint32_t mode);
TALMOR_API void MeshMarkDiscos(MeshDiscos *table, uint32_t test, uint32_t set, VMap *map,
                               MeshDiscoVisitFunc filter, void *client1, void *client2);
TALMOR_API void MeshMarkDiscosOfPols(MeshDiscos *table, uint32_t test, uint32_t set,
                                     const uint32_t *types, VMap *map);
TALMOR_API void MeshMarkDiscosOfPol(MeshDiscos *table, Polygon *polygon, uint32_t set, VMap *map);
TALMOR_API void MeshMarkDiscosOfVrt(MeshDiscos *table, Vertex *point, uint32_t set, VMap *map);
TALMOR_API void MeshMarkDiscosOfEdge(MeshDiscos *table, MeshEdge *edge, uint32_t set, VMap *map);
TALMOR_API int32_t MeshTestDiscosOfPol(MeshDiscos *table, Polygon *polygon, uint32_t test);
TALMOR_API int32_t MeshTestDiscosOfVrt(MeshDiscos *table, Vertex *point, uint32_t test);
TALMOR_API int32_t MeshTestDiscosOfEdge(MeshDiscos *table, MeshEdge *edge, uint32_t test);
TALMOR_API int32_t MeshDiscoVertexTestAny(Mesh *mesh, Vertex *point, uint32_t test);
TALMOR_API int32_t MeshDiscoVertexTestAll(Mesh *mesh, Vertex *point, uint32_t test);
TALMOR_API int32_t MeshDiscoEdgeTestAll(Mesh *mesh, MeshEdge *edge, uint32_t startMode,
                                        uint32_t endMode);
TALMOR_API int32_t MeshDiscoEdgeTestAny(Mesh *mesh, MeshEdge *edge, uint32_t startMode,
                                        uint32_t endMode);
TALMOR_API void MeshDiscoEdgeMarkAll(Mesh *mesh, MeshEdge *edge, uint32_t startSet,
                                     uint32_t endSet, uint32_t polygonSet);
TALMOR_API int32_t MeshDiscoEdgeTest(Mesh *mesh, Polygon *polygon, int32_t k, uint32_t startMode,
                                     uint32_t endMode);
TALMOR_API int32_t MeshDiscoEdgeTestByEdge(Mesh *mesh, Polygon *polygon, MeshEdge *edge,
                                           uint32_t startMode, uint32_t endMode);
TALMOR_API void MeshDiscoEdgeMark(Mesh *mesh, Polygon *polygon, int32_t k, uint32_t startSet,
                                  uint32_t endSet);
/*
** MeshDiscoMergeValues: folds the point's per-polygon values of the map
** back into its continuous value.  MeshDiscoUnMergeValues: gives the
** polygons carrying one of the marks their own copy of the continuous value.
*/
TALMOR_API void MeshDiscoMergeValues(Mesh *mesh, Vertex *point, VMap *map);
TALMOR_API void MeshDiscoUnMergeValues(Mesh *mesh, Vertex *point, VMap *map, uint32_t marks);

/*
** Areas.  MeshPAValidate: the "polygonArea" kind's polygon slot.
** PolygonArea: the area of the polygon's triangles (0 for open polygons),
** cached per polygon for the mesh, with the box of the triangles.
** PolygonAreaCoplanar: the area of the flat region around the polygon.
** TriangleAreaAccumulate: the triangle visitor adding to a PolygonAreaSum.
*/
TALMOR_API void *MeshPAValidate(Mesh *mesh);
TALMOR_API double PolygonArea(Mesh *mesh, Polygon *polygon, BBox *box);
TALMOR_API double PolygonAreaCoplanar(Mesh *mesh, Polygon *polygon);
TALMOR_API void TriangleAreaAccumulate(void *sum, Polygon *polygon, Vertex *a, Vertex *b,
                                       Vertex *c);

/*
** Tension and torsion of a point against the root mesh of its instance
** chain (single precision; 0 for procedural meshes and null arguments).
*/
TALMOR_API float MeshICVertexTension(MeshIC *ic, Mesh *mesh, Vertex *vertex);
TALMOR_API float MeshICVertexTorsion(MeshIC *ic, Mesh *mesh, Vertex *vertex);

/*
** Smoothed normals of a point seen from one of its polygons (three doubles
** through out; 1, or 0 with out unchanged for a zero sum), with geometric,
** corner (Average) or Newell polygon normals, or with options; the
** smoothing groups around a point; a point's hard-edge fans.
*/
TALMOR_API int32_t MeshICGetSmoothNormal(MeshIC *ic, Mesh *mesh, Polygon *polygon, Vertex *vertex,
                                         double cosLimit, double amount, double *out);
TALMOR_API int32_t MeshICGetSmoothNormalAverage(MeshIC *ic, Mesh *mesh, Polygon *polygon,
                                                Vertex *vertex, double cosLimit, double amount,
                                                double *out);
TALMOR_API int32_t MeshICGetSmoothNormalNewells(MeshIC *ic, Mesh *mesh, Polygon *polygon,
                                                Vertex *vertex, double cosLimit, double amount,
                                                double *out);
TALMOR_API int32_t MeshICGetSmoothNormalWithOptions(MeshIC *ic, Mesh *mesh, Polygon *polygon,
                                                    Vertex *vertex, double cosLimit,
                                                    double amount, uint32_t weighting,
                                                    uint32_t method, uint32_t smoothing,
                                                    VMap *hard, double *out);
TALMOR_API char *MeshICGetSmoothGroupsForVert(MeshIC *ic, Mesh *mesh, Polygon *polygon,
                                              Vertex *vertex, VMap *hard, char *buffer,
                                              int32_t *allJoined);
TALMOR_API void MeshICVertexHardEdgeInfo(MeshICHardEdgeFan *record, Mesh *mesh, Vertex *vertex,
                                         VMap *hard);

/*
** MeshHEValidate: the mesh's "verxHardEdge" slot (one MeshICHardEdgeFan a
** point), or null.  VertexHardEdgeArePolysSmooth: 1 when polygons a and b
** are smoothed across the point under the hard-edge map (same fan, or no
** hard edge splits the point), 0 when they are separated; builds the
** point's fan record on first use.  Both raise 0x80000002.
*/
TALMOR_API Xtra *MeshHEValidate(Mesh *mesh);
TALMOR_API int32_t VertexHardEdgeArePolysSmooth(Mesh *mesh, Vertex *vertex, Polygon *a,
                                                Polygon *b, VMap *hard);

TALMOR_END_DECLS

/* ---- Polygon tests and measures, point geometry ------------------------------------------ */

TALMOR_BEGIN_DECLS

/*
** Inside tests.  PolygonTestPos / F: 1 when the position lies inside the
** polygon seen along the test axis (even-odd crossings; a point on a left
** edge is inside, on a right edge outside), else 0; the F twin takes three
** floats.  PolygonTestPosTol / F: 0 within the tolerance of the outline,
** else 1 inside or -1 outside, on the raw coordinates of the test's plane
** axes.  PolygonRepresentativePoint: a point inside the polygon (the
** centroid of the first ear the quality triangulation cuts).  Polygons
** without points are outside and have the origin as their point.
*/
TALMOR_API int32_t PolygonTestPos(Mesh *mesh, Polygon *polygon, const AxisTest *test,
                                  const Vector *position);
TALMOR_API int32_t PolygonTestPosF(Mesh *mesh, Polygon *polygon, const AxisTest *test,
                                   const float *position);
TALMOR_API int32_t PolygonTestPosTol(Mesh *mesh, Polygon *polygon, const AxisTest *test,
                                     const Vector *position, double tolerance);
TALMOR_API int32_t PolygonTestPosTolF(Mesh *mesh, Polygon *polygon, const AxisTest *test,
                                      const float *position, double tolerance);
TALMOR_API void PolygonRepresentativePoint(Mesh *mesh, Polygon *polygon, Vector *out);

/*
** Comparison and neighbours.  PolygonsEquivalent: 1 same point cycle, -1
** the cycle reversed, 0 different (types, counts and flag words must match;
** with compare tags also 'MATR' and 'PART').  PolygonCoLocated: 1 when
** another polygon has the same cycle.  PolygonCoPlanar / PolygonIsAngle:
** whether all / not all polygons around its points have cached normals
** within a dot product of 0.98.  PolygonMarkNeighbors: edits the marks of
** the polygons around its points that pass the test; its point count.
** PolygonCommonEdge: the record of an edge both polygons run along, made
** when missing, or null.  PolygonIsConvex: 0 when a corner turns against
** the cached normal (Newell's normal when the first corner is straight).
** PolygonEdgeIsKeyholeBridge: 1 when a surface polygon of 5 points or more
** runs a to b and b to a.  PolygonIsBorder: 1 when an edge belongs to the
** polygon alone (not a keyhole bridge) or the type has no surface.  PolygonCommonEdge and PolygonIsBorder use the lazy edge
** table and the one-edge polygon cache: one thread at a time per mesh.
*/
TALMOR_API int32_t PolygonsEquivalent(Polygon *a, Polygon *b, int32_t compareTags);
TALMOR_API int32_t PolygonCoLocated(Mesh *mesh, Polygon *polygon);
TALMOR_API int32_t PolygonCoPlanar(Mesh *mesh, Polygon *polygon);
TALMOR_API int32_t PolygonIsAngle(Mesh *mesh, Polygon *polygon);
TALMOR_API int32_t PolygonMarkNeighbors(Mesh *mesh, Polygon *polygon, uint32_t edit,
                                        uint32_t test);
TALMOR_API MeshEdge *PolygonCommonEdge(Mesh *mesh, Polygon *a, Polygon *b);
TALMOR_API int32_t PolygonIsConvex(Mesh *mesh, Polygon *polygon);
TALMOR_API int32_t PolygonEdgeIsKeyholeBridge(Polygon *polygon, Vertex *a, Vertex *b);
TALMOR_API int32_t PolygonIsBorder(Mesh *mesh, Polygon *polygon);

/*
** Flatness and validity.  PolygonFlatness: the deviation from the first
** corner's plane over the box's largest extent, -1 for a degenerate first
** corner.  PolygonBadFlatness: 1 for a 'FACE' beyond the limit or
** degenerate.  PolygonCreatable: 1 when a polygon of count points of the
** type code may be made.  PolygonMarkColinearVrts: marks the points on
** straight runs within the tolerance; their number.  PolygonTestValidity:
** 0x1 a repeated point, 0x2 a count the type refuses, 0x4 a keyhole
** bridge (repeats only with a mark mode).  PolyTypeTestValidity: 0x2 when
** the count does not suit the given type.  PolygonCurveIsClosed: 1 for a
** 'CURV' with both end control flags whose first three points end it too.
*/
TALMOR_API double PolygonFlatness(Mesh *mesh, Polygon *polygon);
TALMOR_API int32_t PolygonBadFlatness(Mesh *mesh, Polygon *polygon, double limit);
TALMOR_API int32_t PolygonCreatable(uint32_t count, uint32_t type);
TALMOR_API int32_t PolygonMarkColinearVrts(Mesh *mesh, Polygon *polygon, uint32_t mode,
                                           double tolerance);
TALMOR_API uint32_t PolygonTestValidity(Mesh *mesh, Polygon *polygon, uint32_t mode);
TALMOR_API uint32_t PolyTypeTestValidity(Mesh *mesh, Polygon *polygon, PolyType *type);
TALMOR_API int32_t PolygonCurveIsClosed(Polygon *polygon);

/*
** UV tests and distances (uv two doubles, or two floats in the F twins;
** closest may be null).  PolygonTestUVPos: 1 inside the polygon's UV image.
** PolygonDistanceUVPos: the distance to its UV outline, 0 inside a surface
** polygon.  PolyEdgeDistanceUVPos / PolyVerxDistanceUVPos: to one edge or
** one point's UV.  Distances that cannot be formed (a corner without a UV
** value) are 1e10.  UVPolygonSignedArea, UVPolygonSelfIntersect,
** UVPolygonCrossIntersect: the signed area, self-crossing and overlap of
** UV outlines.  Each raises 0x80000002 when its private buffer cannot be
** made.
*/
TALMOR_API int32_t PolygonTestUVPos(VMap *map, Polygon *polygon, const double *uv);
TALMOR_API int32_t PolygonTestUVPosF(VMap *map, Polygon *polygon, const float *uv);
TALMOR_API double PolygonDistanceUVPos(VMap *map, Polygon *polygon, const double *uv,
                                       double *closest);
TALMOR_API double PolygonDistanceUVPosF(VMap *map, Polygon *polygon, const float *uv,
                                        float *closest);
TALMOR_API double PolyEdgeDistanceUVPos(VMap *map, Polygon *polygon, int32_t edge,
                                        const double *uv, double *closest);
TALMOR_API double PolyEdgeDistanceUVPosF(VMap *map, Polygon *polygon, int32_t edge,
                                         const float *uv, float *closest);
TALMOR_API double PolyVerxDistanceUVPos(VMap *map, Polygon *polygon, int32_t index,
                                        const double *uv, double *closest);
TALMOR_API double PolyVerxDistanceUVPosF(VMap *map, Polygon *polygon, int32_t index,
                                         const float *uv, float *closest);
TALMOR_API double UVPolygonSignedArea(VMap *map, Polygon *polygon);
TALMOR_API int32_t UVPolygonSelfIntersect(VMap *map, Polygon *polygon);
TALMOR_API int32_t UVPolygonCrossIntersect(VMap *map, Polygon *a, Polygon *b,
                                           int32_t containment);

/*
** Weights, UV areas, neighbours.  PolygonPositionWeights: one weight a
** point for the position, 1 when exact or barycentric, 0 for the
** inverse-square fallback (and for no points).  PolygonAreaUV: the area
** of the polygon's UV triangles, cached with its box for the mesh and map.
** PolygonNeighborVertex: the point after point in the polygon, or the one
** before when that is other.
*/
TALMOR_API int32_t PolygonPositionWeights(Mesh *mesh, Polygon *polygon, const Vector *position,
                                          double *weights);
TALMOR_API double PolygonAreaUV(Mesh *mesh, VMap *map, Polygon *polygon, BBox *box);
TALMOR_API Vertex *PolygonNeighborVertex(Polygon *polygon, Vertex *point, Vertex *other);

/*
** Points and point lists (a list is a closed outline).  VertexDistance: the
** distance of two points, each read from its mesh.  VertexDistance2D: the
** squared distance on the axis plane.  VertexTestAxisPos / F: the position
** turned by the axis.  VertexListOrientation: 1 when the list's signed
** area on the axis is not negative.  VertexCorrectList: the list rotated to
** its strongest corner of the winding flag; 1 when it moved.
** VertexRepresentativePoint: a point inside the list's outline.
** VertexMarkNeighbors: edits the marks of the points sharing a polygon
** with the point.  VertexArrayFlatness / VertexAdjustOrder: as
** PolygonFlatness on a list; rotations until the first corner has a normal
** (-1 when none helps).
*/
TALMOR_API double VertexDistance(Mesh *meshA, Vertex *a, Mesh *meshB, Vertex *b);
TALMOR_API double VertexDistance2D(const AxisTest *axis, Mesh *meshA, Vertex *a, Mesh *meshB,
                                   Vertex *b);
TALMOR_API void VertexTestAxisPos(const AxisTest *axis, Mesh *mesh, Vertex *point, double *out);
TALMOR_API void VertexTestAxisPosF(const AxisTest *axis, Mesh *mesh, Vertex *point, float *out);
TALMOR_API int32_t VertexListOrientation(const AxisTest *axis, Mesh *mesh, int32_t count,
                                         Vertex **list);
TALMOR_API int32_t VertexCorrectList(Vertex **list, int32_t count, Mesh *mesh,
                                     const AxisTest *axis, int32_t flag, Vertex **out);
TALMOR_API void VertexRepresentativePoint(Vertex **list, int32_t count, Mesh *mesh, double *out);
TALMOR_API void VertexMarkNeighbors(Mesh *mesh, Vertex *point, uint32_t set, uint32_t test);
TALMOR_API double VertexArrayFlatness(Mesh *mesh, Vertex **list, int32_t count);
TALMOR_API int32_t VertexAdjustOrder(Mesh *mesh, Vertex **list, int32_t count);

/*
** Normals.  PolygonGetNormal: the unit first-corner normal of a surface
** polygon, 1; 0 when it has none.  PolygonVertexNormal: the unit corner
** normal at the point, turned to agree with the first corner, 1; 0 and
** zeros when it has none.  VertexVirtualNormal: the unit sum of the
** point's corner normals, 1; 0 and zeros for none.  VertexSmoothNormal:
** the unit area-weighted (flag 0x1) sum in which polygons of one plane
** count once.  Positions on the final surface (three floats):
** VertexCornerPosition and VertexPositionToProject: 1 with a limit
** position of a patch, subdivision or multiresolution polygon, else 0 with
** the stored position; VertexCornerNormal: 1 with a limit normal, else 0
** with the unit corner-normal sum.  VertexUVPosition: the point's UV on
** the polygon (or its first), a limit UV on smooth surfaces, 1; 0 for none.
*/
TALMOR_API int32_t PolygonGetNormal(Mesh *mesh, Polygon *polygon, double *out);
TALMOR_API int32_t PolygonVertexNormal(Mesh *mesh, Polygon *polygon, Vertex *point, double *out);
TALMOR_API int32_t VertexVirtualNormal(Mesh *mesh, Vertex *point, double *out);
TALMOR_API int32_t VertexSmoothNormal(Mesh *mesh, Vertex *point, uint32_t flags, double *out);
TALMOR_API int32_t VertexCornerPosition(Mesh *mesh, Vertex *point, float *out);
TALMOR_API int32_t VertexPositionToProject(Mesh *mesh, Vertex *point, float *out);
TALMOR_API int32_t VertexCornerNormal(Mesh *mesh, Vertex *point, float *out);
TALMOR_API int32_t VertexUVPosition(Mesh *mesh, VMap *map, Vertex *point, Polygon *polygon,
                                    double *out);

/*
** Selection-set tag names: a 'PICK' tag string holds set names separated by
** ";" (no escaping; a name matches a whole piece, case-sensitive).
** PickPTagFindName: 1 when the string or one of its pieces equals the name.
** PickPTagLocateName: the same, with the first match's first and last byte
** offsets (0 and the name's length when the whole string equals it).
** PickPTagRemoveName: 1 with *result set to the string less that piece and
** one separator (cleared when the whole string equals the name); 0 with
** *result untouched when absent.  Null strings give 0.
*/
TALMOR_API int32_t PickPTagFindName(const char *tags, const char *name);
TALMOR_API int32_t PickPTagLocateName(const char *tags, const char *name, int32_t *start,
                                      int32_t *end);
TALMOR_API int32_t PickPTagRemoveName(const char *tags, const char *name, struct DString *result);

TALMOR_END_DECLS

/* ---- Point position sources --------------------------------------------------------- */

/*
** A position source stack (VPos): VPOS_DEPTH entries, the bottom one the
** base positions; only the top entry is read.  An entry (VPosSource) is a
** base entry, a morph entry (base position plus the point's offset in a
** 'MORF' map), an absolute entry (the point's value in a 'SPOT' map) or a
** plain map entry (read only by VPosPositionPV and VPosDimension); a morph
** or absolute entry falls back to the base position for a point without
** a value.  An evaluator takes (mesh, map, point, scratch float[3]) and
** gives the position, or null for none.
**
** VPosCreate: a new stack of the base alone (raises 0x80000002);
** VPosDestroy frees it.  VPosPush: the new top entry, cleared to base;
** null, the stack unchanged, when it is full.  VPosPop: drops the top
** entry, never the base.  VPosBase / VPosMORF / VPosSPOT / VPosVMap set an
** entry's kind.  VPosSetMorph: the stack's morph map.  VPosIsBase: 1 when
** the top entry reads base positions (with a morph map: when it reads that
** map).  VPosPosition / VPosPositionF: the top entry's position as doubles
** / floats.  VPosPositionV: the same as a pointer (an evaluator's result
** lives in the calling thread's scratch until its next read; else the
** stored base position).  VPosPositionPV: as VPosPositionV, but a plain map
** entry gives the point's value in the polygon (null for none).
** VPosDimension: the top entry's map dimension, 3 without a map.  A stack
** belongs to one thread at a time.
*/
#define VPOS_DEPTH 12
typedef struct VPos VPos;
typedef struct VPosSource VPosSource;
typedef const float *(*VPosEvalFunc)(Mesh *mesh, VMap *map, Vertex *point, float *scratch);

TALMOR_BEGIN_DECLS

TALMOR_API VPos *VPosCreate(void);
TALMOR_API void VPosDestroy(VPos *stack);
TALMOR_API VPosSource *VPosPush(VPos *stack);
TALMOR_API void VPosPop(VPos *stack);
TALMOR_API void VPosBase(VPos *stack, VPosSource *entry);
TALMOR_API void VPosMORF(VPos *stack, VPosSource *entry, VMap *map);
TALMOR_API void VPosSPOT(VPos *stack, VPosSource *entry, VMap *map);
TALMOR_API void VPosVMap(VPos *stack, VPosSource *entry, VMap *map);
TALMOR_API void VPosSetMorph(VPos *stack, VMap *map);
TALMOR_API int32_t VPosIsBase(VPos *stack);
TALMOR_API void VPosPosition(VPos *stack, Mesh *mesh, Vertex *point, double *out);
TALMOR_API void VPosPositionF(VPos *stack, Mesh *mesh, Vertex *point, float *out);
TALMOR_API const float *VPosPositionV(VPos *stack, Mesh *mesh, Vertex *point);
TALMOR_API const float *VPosPositionPV(VPos *stack, Mesh *mesh, Vertex *point, Polygon *polygon);
TALMOR_API uint32_t VPosDimension(VPos *stack);

/*
** Edge loops, rings and polygon loops (one thread at a time per mesh; the
** walks make the edge records they meet and use marks as visit flags).
** MeshLoopEdgeList: the edge loop through edge, in the calling thread's
** rolling buffer: edge first, then the edges found through its second
** point, then those through its first; where no loop continues, edge and
** the other edges of its closed polygon with the most points; marks 0x80
** on the loop's edges (0x40 and 0x80 cleared on all others first).  A loop
** stops at poles and T-junctions, on points marked 0x8000 or 0x2000, and
** where it closes.  MeshLoopEdgeStep: one step of such a walk.
** EdgeRingList: initialises list and fills it with the ring through edge
** (the edges opposite it across each closed polygon of an even number of
** points that passes the filter: 0 all, else any of its mark bits), a
** closed ring starting with edge; polygon mark 0x40 on those crossed;
** returns the number of edges.  MeshLoopPolygonList: the polygons of even
** point counts of the ring through edge and of the ring through its
** symmetric edge (SymEdge), each once, in the rolling buffer; null and 0
** for none; polygon mark 0x80 on those met.  MeshICExtendedVertex: the
** point that goes on straight from from through at, or null.  All raise
** 0x80000002.
*/
typedef struct MeshLoopContext {
  MeshEdgeTable *table;
  Mesh *mesh;
  Ord list;       /* the loop so far */
  int32_t border; /* 1 when the loop started on a border edge */
} MeshLoopContext;
TALMOR_API MeshEdge **MeshLoopEdgeList(Mesh *mesh, MeshEdgeTable *table, MeshEdge *edge,
                                       uint32_t *count);
TALMOR_API MeshEdge *MeshLoopEdgeStep(MeshLoopContext *context, MeshEdge *edge,
                                      int32_t direction, int32_t *next);
TALMOR_API int32_t EdgeRingList(Mesh *mesh, MeshEdge *edge, uint32_t filter, Ord *list);
TALMOR_API Polygon **MeshLoopPolygonList(Mesh *mesh, void *unused, MeshEdge *edge,
                                         uint32_t *count);
TALMOR_API Vertex *MeshICExtendedVertex(MeshIC *ic, Mesh *mesh, Vertex *from, Vertex *at);

TALMOR_END_DECLS

/* ---- The symmetry map and the global symmetry setting -------------------------------- */

/*
** The process-wide symmetry setting as one record (SymmetryGlobalGet /
** SymmetryGlobalSet copy it whole): on or off; the base side (-1 when the
** base lies on the positive side, 1 otherwise); the plane's axis, kept as
** given, and offset (the plane normal . x = offset for the normalised
** axis); the work-plane option and transform; the topological and
** selection-set options of the matching.
*/
typedef struct SymmetryState {
  uint32_t active;
  int32_t base;
  Vector axis;
  float offset;
  uint32_t useWorkPlane;
  TVXfrm xfrm;
  uint32_t topology;
  uint32_t useSelSets;
} SymmetryState;

/*
** The symmetry map of a mesh (kind "symmetry"): per point and polygon its
** counterpart (the partner slots on the instance root; null for none and
** for elements on the plane).  axis is kept as configured, normal is its
** normalised copy (the plane normal . x = offset); axisIndex is 0, 1 or 2
** when axis is that unit axis, else -1.  source: the position source stack
** the positions are read through.  lists: ordered arrays the map owns.
** rebuilds counts the map's rebuilds.  stamp: the change count of the
** global setting the map was last configured from (0: configured since by
** other means), so that a lookup under an unchanged setting compares one
** word.
*/
typedef struct MeshSymMap {
  uint32_t active;
  float offset;
  float axis[3];
  int32_t axisIndex;
  Xtra *pointPartners;
  Xtra *polygonPartners;
  Mesh *mesh;
  VPos *source;
  Ord *lists;
  uint32_t listCount;
  TVXfrm xfrm;
  uint32_t useXfrm;
  struct Octree *octree;
  uint32_t topological;
  uint32_t selectionSet;
  float normal[3];
  uint32_t rebuilds;
  uint64_t stamp;
} MeshSymMap;
/* The "symmetry" kind's data goes by all three names. */
typedef MeshSymMap MeshSymmetry;
typedef MeshSymMap SymmetryMap;

TALMOR_BEGIN_DECLS

/*
** The global setting (no lock: the thread that owns the undo block changes
** it, modelling queries read it on that thread).  The plane is
** n . x = offset, n the axis normalised; the axis is kept as given.  Raw
** sides: 1 on the side n points into, -1 on the other, 0 within 1e-10 of
** the plane; base-relative sides are raw sides times -base (1: the base
** position's side).
** SymmetryGlobalGet / SymmetryGlobalSet copy the record out / in (UV
** symmetry untouched).  SymmetryGlobalReset: off, plane x = 0, base 1,
** identity transform, options off, UV symmetry off (axis 0, offset 0).
** SymmetryGlobalSetByPacket: null changes nothing; else a reset, then
** active from the object's slot 3, axis and offset from slot 4 (object,
** float axis[3], float *offset), base from slot 9.
** SymSetAxis (on, axis, offset, work-plane option): one undoable action,
** made only inside an open undo block while recording, and not for values
** equal within tolerance to the current ones; SymSetAxisByIndex with the
** unit axis 0 to 2; SymSetAxisByPlane with the plane holding the line p0
** -> p1 and the unit axis planeAxis (a zero-length line, one along that
** axis, or an index outside 0 to 2 changes nothing); all raise 0x80000002.
** SymAxis: the axis (floats) and offset through the non-null outputs, and
** the index of the unit axis it equals (3: none); SymPlaneAxis: the index;
** SymSetPlaneAxis: the axis becomes a unit axis.  SymSetBase: while on,
** base from the raw side of the position (-1 for the positive side, else
** 1); SymBaseSide: -base while on, 1 while off.  SymSetXfrm: the work-plane
** transform (null: the identity).  The option setters return the previous
** word; SymWorkPlane and SymUseXfrm are one query.  Only the three axis
** setters and UVSymSetAxis record undo actions.
*/
TALMOR_API void SymmetryGlobalGet(SymmetryState *out);
TALMOR_API void SymmetryGlobalSet(const SymmetryState *in);
TALMOR_API void SymmetryGlobalReset(void);
TALMOR_API void SymmetryGlobalSetByPacket(XObject packet);
TALMOR_API uint32_t SymSetActive(uint32_t on);
TALMOR_API uint32_t SymActive(void);
TALMOR_API void SymSetAxis(uint32_t on, const float *axis, float offset, uint32_t useWorkPlane);
TALMOR_API void SymSetAxisByIndex(uint32_t on, int32_t index, float offset, uint32_t useWorkPlane);
TALMOR_API void SymSetAxisByPlane(uint32_t on, const float *p0, const float *p1,
                                  int32_t planeAxis, uint32_t useWorkPlane);
TALMOR_API int32_t SymAxis(float *axisOut, float *offsetOut);
TALMOR_API void SymSetPlaneAxis(int32_t index);
TALMOR_API int32_t SymPlaneAxis(void);
TALMOR_API void SymSetBase(const Vector *position);
TALMOR_API int32_t SymBaseSide(void);
TALMOR_API void SymSetXfrm(const TVXfrm *xfrm);
TALMOR_API uint32_t SymSetWorkPlane(uint32_t on);
TALMOR_API uint32_t SymWorkPlane(void);
TALMOR_API uint32_t SymUseXfrm(void);
TALMOR_API uint32_t SymSetTopology(uint32_t on);
TALMOR_API uint32_t SymTopology(void);
TALMOR_API uint32_t SymSetUseSSet(uint32_t on);
TALMOR_API uint32_t SymUseSSet(void);

/*
** Positions under the global setting; all answer 0 and write nothing while
** the symmetry is off.  SymPosition / SymPositionF: out = the mirror of p
** (taken into the work plane's frame and back while that option is on);
** the base-relative side of p in that frame.  SymCenterF: out = the
** projection onto the plane, likewise.  SymTestSide / SymTestSideF: the
** side of p as it stands (never in the work plane's frame), raw or (with
** relative) base-relative.  SymVertexOnCenter: 1 when the point's stored
** position lies on the plane.  SymComparePos / SymComparePosF: 1 when the
** mirror of p (floats for F) lies within 10 DTolerance of q on every axis.
** p and out may be one record.
*/
TALMOR_API int32_t SymPosition(const Vector *p, Vector *out);
TALMOR_API int32_t SymPositionF(const FVector *p, FVector *out);
TALMOR_API void SymCenterF(const FVector *p, FVector *out);
TALMOR_API int32_t SymTestSide(const Vector *p, uint32_t relative);
TALMOR_API int32_t SymTestSideF(const FVector *p, uint32_t relative);
TALMOR_API int32_t SymVertexOnCenter(Mesh *mesh, Vertex *point);
TALMOR_API uint32_t SymComparePos(const Vector *p, const Vector *q);
TALMOR_API uint32_t SymComparePosF(const FVector *p, const FVector *q);

/*
** UV symmetry: the line u = offset (axis words 0 and 2) or v = offset
** (axis word 1), beside the 3D setting and sharing its base.
** UVSymSetAxis (on, axis, offset): one undoable action on every call made
** inside an open undo block while recording; raises 0x80000002.
** UVSymActive: the on word; UVSymAxis: the axis word, the offset through
** offsetOut (may be null).  UVSymPosition / UVSymPositionF: out = the
** mirror of (u, v, w), the base-relative side; UVSymCenterF: out = the
** projection; UVSymSetBase: base from the raw side of uv; UVSymTestSide /
** UVSymTestSideF: raw or base-relative side.  While UV symmetry is off
** these answer 0 and write nothing.  UVSymTestVertexSide: the side of the
** vertex's value in the polygon (corner, else continuous) taken as
** (u, v, 0), 1 for a vertex without one (also while off), else 0 while
** off; UVSymTestEdgeSide: a's side, or b's when a's is 0;
** UVSymTestPolygonSide: 1 when more vertices lie on the positive side than
** on the negative, 0 when none is off the line, else -1.
*/
TALMOR_API void UVSymSetAxis(uint32_t on, int32_t axis, float offset);
TALMOR_API uint32_t UVSymActive(void);
TALMOR_API int32_t UVSymAxis(float *offsetOut);
TALMOR_API int32_t UVSymPosition(const Vector *uv, Vector *out);
TALMOR_API int32_t UVSymPositionF(const FVector *uv, FVector *out);
TALMOR_API void UVSymCenterF(const FVector *uv, FVector *out);
TALMOR_API void UVSymSetBase(const Vector *uv);
TALMOR_API int32_t UVSymTestSide(const Vector *uv, uint32_t relative);
TALMOR_API int32_t UVSymTestSideF(const FVector *uv, uint32_t relative);
TALMOR_API int32_t UVSymTestVertexSide(VMap *map, Vertex *vertex, Polygon *polygon,
                                       uint32_t relative);
TALMOR_API int32_t UVSymTestEdgeSide(VMap *map, Vertex *a, Vertex *b, Polygon *polygon,
                                     uint32_t relative);
TALMOR_API int32_t UVSymTestPolygonSide(VMap *map, Polygon *polygon, uint32_t relative);

/*
** MeshSMValidate: the mesh's symmetry map, up to date with its changes.
** MeshSymMapConfigure (map, axis, offset, transform or null, topological,
** selection-set): stores the settings and rebuilds the map at once when
** one differs (the axis compared normalised).  MeshSymMapRebuild: the
** kind's validation (1; 0 after a failure).  MeshSymEdge: the edge between
** the partners of an edge's points, null when the map is inactive or
** neither point has one.  SymEdge / SymVertex / SymPolygon: the
** counterpart under the global setting (null while it is off, the map then
** not made), the map first validated, configured from the setting (at the
** cost of one compare while the setting is unchanged) and its active word
** copied from it.  One thread at a time; all raise 0x80000002.
*/
TALMOR_API MeshSymMap *MeshSMValidate(Mesh *mesh);
TALMOR_API void MeshSymMapConfigure(MeshSymMap *map, const float *axis, float offset,
                                    const TVXfrm *xfrm, uint32_t topological,
                                    uint32_t selectionSet);
TALMOR_API int32_t MeshSymMapRebuild(void *map, Mesh *mesh, uint32_t changes);
TALMOR_API MeshEdge *MeshSymEdge(MeshSymMap *map, Mesh *mesh, MeshEdge *edge);
TALMOR_API MeshEdge *SymEdge(Mesh *mesh, MeshEdge *edge);
TALMOR_API Vertex *SymVertex(Mesh *mesh, Vertex *point);
TALMOR_API Polygon *SymPolygon(Mesh *mesh, Polygon *polygon);

/*
** One map's plane and counterparts.  MeshSymSetActive / MeshSymGetActive:
** the map's on word (no rebuild).  MeshSymSetAxis (map, axis, offset,
** transform or null): MeshSymMapConfigure with the map's own matching
** options; MeshSymSetAxisByIndex with the unit axis 0 to 2;
** MeshSymSetAxisByPlane with the plane holding the line p0 -> p1 and the
** unit axis planeAxis (a zero-length line, one along that axis, or an index
** outside 0 to 2 changes nothing); raise 0x80000002.
** MeshSymPosition / MeshSymPositionF: out = the mirror of p across the
** map's plane; MeshSymCenter / MeshSymCenterF: out = its projection; all
** the raw side of p (single precision, the symmetry map's tolerance),
** never in the map's transform; out = p for a position on the plane or an
** inactive map (0).  MeshSymVertexSide: the raw side of the point's
** position read through the map's source and transform (0 while
** inactive).  MeshSymVertex / MeshSymPolygon: the stored counterpart, null
** while the map is inactive.
*/
TALMOR_API void MeshSymSetActive(MeshSymMap *map, uint32_t on);
TALMOR_API uint32_t MeshSymGetActive(MeshSymMap *map);
TALMOR_API void MeshSymSetAxis(MeshSymMap *map, const float *axis, float offset,
                               const TVXfrm *xfrm);
TALMOR_API void MeshSymSetAxisByIndex(MeshSymMap *map, int32_t index, float offset,
                                      const TVXfrm *xfrm);
TALMOR_API void MeshSymSetAxisByPlane(MeshSymMap *map, const float *p0, const float *p1,
                                      int32_t planeAxis, const TVXfrm *xfrm);
TALMOR_API int32_t MeshSymPosition(MeshSymMap *map, const Vector *p, Vector *out);
TALMOR_API int32_t MeshSymPositionF(MeshSymMap *map, const FVector *p, FVector *out);
TALMOR_API int32_t MeshSymCenter(MeshSymMap *map, const Vector *p, Vector *out);
TALMOR_API int32_t MeshSymCenterF(MeshSymMap *map, const FVector *p, FVector *out);
TALMOR_API int32_t MeshSymVertexSide(MeshSymMap *map, Vertex *vertex);
TALMOR_API Vertex *MeshSymVertex(MeshSymMap *map, Vertex *vertex);
TALMOR_API Polygon *MeshSymPolygon(MeshSymMap *map, Polygon *polygon);

/*
** Symmetry-safe queries: an element strictly below the global plane (raw
** side -1 of the deciding position, no work-plane frame, base ignored)
** that has a counterpart takes the counterpart's value mirrored (positions
** by SymPosition, directions as the difference of two mirrored points,
** made unit); every other element its own.  So an element's answer and its
** counterpart's are mirror images, the geometry above the plane ruling.
** SymSafeMeshVertexPos / F, SymSafeMeshCornerPos / F: the point's position
** (MeshVertexPos) or corner position (VertexCornerPosition), the
** counterpart used (null: own value; always on an unlocked mesh).
** SymSafeEdgeVector: the difference of the two safe positions, to - from.
** SymSafePolygonGetNormal: the normal of the corner of the first, second and
** last points, decided by the first point off the plane, 1; 0 below 3 points, for a type
** without a surface or a degenerate corner.  SymSafePolygonAverageNormal:
** PolygonAverageNormal so decided.  SymSafePolygonSetTestAxis: the test set
** from that normal, 1; else as PolygonSetTestAxis (0 from the box).
** SymSafePolygonVertexNormal: the unit corner normal (next - this) x
** (previous - this) at the point's first place, decided by the position of
** the point's counterpart (so the side below the plane rules), 1; 0 below 3
** points, for a point not in the polygon or a degenerate corner.
** SymSafeVertexVirtualNormal: VertexVirtualNormal so decided; a point on the
** plane without a counterpart gets it projected into the plane, made unit.
** Each may validate and configure the mesh's symmetry map: one thread at a
** time per mesh; raise 0x80000002.
*/
TALMOR_API Vertex *SymSafeMeshVertexPos(Mesh *mesh, Vertex *vertex, Vector *out);
TALMOR_API Vertex *SymSafeMeshVertexPosF(Mesh *mesh, Vertex *vertex, FVector *out);
TALMOR_API Vertex *SymSafeMeshCornerPos(Mesh *mesh, Vertex *vertex, Vector *out);
TALMOR_API Vertex *SymSafeMeshCornerPosF(Mesh *mesh, Vertex *vertex, FVector *out);
TALMOR_API void SymSafeEdgeVector(Mesh *mesh, Vertex *from, Vertex *to, Vector *out);
TALMOR_API int32_t SymSafePolygonGetNormal(Mesh *mesh, Polygon *polygon, Vector *out);
TALMOR_API int32_t SymSafePolygonAverageNormal(Mesh *mesh, Polygon *polygon, Vector *out);
TALMOR_API int32_t SymSafePolygonSetTestAxis(Mesh *mesh, Polygon *polygon, AxisTest *test);
TALMOR_API int32_t SymSafePolygonVertexNormal(Mesh *mesh, Polygon *polygon, Vertex *vertex,
                                              Vector *out);
TALMOR_API void SymSafeVertexVirtualNormal(Mesh *mesh, Vertex *vertex, Vector *out);

TALMOR_END_DECLS

/* ---- Ray tests on triangles -------------------------------------------------------------------- */

/*
** The record of one mesh hit test or distance query (talmor/pvmath/pvint.h
** holds its fields).
*/
typedef struct MeshQuery MeshQuery;

TALMOR_BEGIN_DECLS

/*
** TriangleIntersectRay: the ray origin + t * direction against the query's
** current triangle (its corners and, with the query's UV map, the corners'
** UVs), tolerance 1e-10.  Two-sided unless the query's oneSided flag is set,
** then only a triangle whose corner-order normal faces the origin is hit.
** t may be of any sign.  On a hit: 1, t, hit (origin + t * direction) and
** uv (the corner UVs by the same weights, written only with a UV map) where
** the pointers are not null, normal (required) the triangle's own unit
** normal, not turned toward the ray.  A miss: 0, nothing written.  Arms
** nothing, raises nothing, writes only the outputs.
*/
TALMOR_API int32_t TriangleIntersectRay(MeshQuery *query, const Vector *origin,
                                        const Vector *direction, double *t, Vector *hit,
                                        Vector *normal, float *uv);

/*
** PolygonEdgeIndex: the first k whose pair of points (k, (k + 1) mod n) is
** the edge's pair in either order; -1 when none is (also for a polygon
** without points).  Arms nothing, raises nothing.
*/
TALMOR_API int32_t PolygonEdgeIndex(Polygon *polygon, const MeshEdge *edge);

/*
** PolygonEnumerateVrts: gives visitor(polygon, point, client) the
** polygon's control points: every point of a surface type and of a chain
** type, except that a "bezier" visits only its anchors (positions 0, 3, 6,
** ... up to its last point; nothing below 4 points); a type with neither
** flag visits nothing.  The first non-zero visitor result, else 0.
*/
typedef int32_t (*PolygonVrtFunc)(Polygon *polygon, Vertex *point, void *client);
TALMOR_API int32_t PolygonEnumerateVrts(Polygon *polygon, PolygonVrtFunc visitor, void *client);

/*
** PolygonIntersectTessellated: the query's ray (single ray: rays null)
** or each active record of rays against the polygon's tessellated
** triangles (threaded queries: the query's tessellation; else the hit-test
** cache when it is open for the query's mesh and there is no UV map; else
** MeshVBGetPolyVrts).  Polygons of fewer than three points, of a type
** without the surface flag or drawn as curves (flag 0x800) are never hit.
** Single ray: 1 with the nearest triangle hit that the query accepts (with
** forwardOnly t >= 0, else any t; nearest by |t|, the first of equals),
** its t, hit position, triangle normal and UV where the pointers are not
** null; 0 and nothing written without one.  Batch: every active record
** whose nearest hit (by |t|, t >= 0 with forwardOnly) this polygon betters
** takes its polygon, normal, t and UV; returns 0.  Raises what the
** tessellation raises.
*/
TALMOR_API int32_t PolygonIntersectTessellated(MeshQuery *query, Polygon *polygon, double *t,
                                               Vector *hit, Vector *normal, float *uv,
                                               MeshRayBatchRecord *rays, int32_t rayCount);

/*
** Edges against polygons.  EdgeSegmentList: count segments, start and
** end points (3 doubles each), heap blocks the receiver frees with
** FreeHeap (count x 3 doubles each).  PolygonEdgeHit: the parameter along
** the whole tessellated edge (0 at its first point, 1 at its last) and the
** hit position (in the polygon mesh's space).
**
** MeshEdgeSegments: the edge as its representative polygon draws it
** (MeshEdgeRepresentativePol, else its first polygon), one segment per
** drawn line, moved by transform when it is given and not the identity;
** count 0 and no arrays when the edge draws nothing.  Raises 0x80000002
** into the caller's frame with the list empty.  Main thread (process-wide
** scratch of the edge generator and the one-edge cache).
**
** PolygonIntersectEdge: the edge of edgeMesh (its segments moved by
** edgeXfrm into world space, then back through polygonXfrm as
** TVXfrmApplyInverse undoes it, into the polygon mesh's space) against
** the polygon's tessellated triangles: at most one hit per segment (the
** nearest in 0 <= t <= 1), in segment order, up to maxHits written into
** hits; their number.  A failure gives 0 (it passes to the caller's
** frame when there is one).  Main thread.
**
** MeshEdgeRepresentativePol: the first polygon of the edge (in the
** one-edge cache's order) that is a surface, not hidden and accepted by its
** type's well-formedness test, with its position through index (may be
** null); null when none is.  Main thread (it fills this thread's one-edge
** cache).
*/
typedef struct EdgeSegmentList {
  int32_t count;
  double *starts;
  double *ends;
} EdgeSegmentList;
typedef struct PolygonEdgeHit {
  double t;
  double position[3];
} PolygonEdgeHit;
TALMOR_API void MeshEdgeSegments(Mesh *mesh, const TVXfrm *transform, MeshEdge *edge,
                                 EdgeSegmentList *list);
TALMOR_API int32_t PolygonIntersectEdge(Mesh *polygonMesh, Polygon *polygon,
                                        const TVXfrm *polygonXfrm, Mesh *edgeMesh,
                                        MeshEdge *edge, const TVXfrm *edgeXfrm, int32_t maxHits,
                                        PolygonEdgeHit *hits);
TALMOR_API Polygon *MeshEdgeRepresentativePol(Mesh *mesh, MeshEdge *edge, int32_t *index);

/*
** Mesh ray hit tests.  The polygon of mesh hit by the ray (forwardOnly:
** origin + t direction with t >= 0) or the line (forwardOnly 0: any t,
** nearest by |t|), through the polygons' tessellated triangles; scale (may
** be null) multiplies every tessellated position per axis first.  Polygons
** with the "hide" mark 0x8000 or any of excludeMarks are skipped; with
** oneSided only triangles whose corner-order normal faces the origin are
** hit.  layers: the octree layer mask (bit 1, the visible layer, is what
** callers use).  A mesh without an item is searched through a box tree of
** its polygons that it keeps as meta-data, filed again by the first query
** after a change of its points, polygons, positions or polygon types (the
** distance queries below too).  With distanceOut the result is the nearest hit; without
** it the search may stop at the first polygon hit (a mesh without an
** item) or skip the rest of an octree node after each new best, so the
** result is the nearest of the polygons tested.  On a hit: the polygon,
** and distanceOut (the ray parameter, negative behind the origin in line
** mode), normalOut (the hit triangle's unit normal in its corner order)
** and uvOut (the UV at the hit in uvMap; (0, 0) without a map) where they
** are given.  null without a hit, outputs untouched.  A failure inside
** (out of memory, a failed validation) destroys a private tessellation and
** passes to the caller's frame; without one the result is null.
**
** MeshHitTestByRay: main thread (it reads the viewport buffers, the
** process-wide tessellation scratch and the hit-test cache).
** MeshHitTestByRayThread: any thread; triangles come from tessellation
** when given (left to its owner), else from a private one made and
** destroyed by the call; off the main thread a mesh in edit mode gives
** null at once.  MeshHitTestByRayBatch: main thread; each of the count
** records' rays (forwardOnly must be set; a mesh without an item is
** searched ray by ray) gets its nearest hit in its own fields; returns
** null.
*/
TALMOR_API Polygon *MeshHitTestByRay(Mesh *mesh, uint32_t layers, uint32_t excludeMarks,
                                     int32_t oneSided, int32_t forwardOnly, const Vector *origin,
                                     const Vector *direction, const Vector *scale,
                                     double *distanceOut, Vector *normalOut, VMap *uvMap,
                                     double *uvOut);
TALMOR_API Polygon *MeshHitTestByRayThread(Mesh *mesh, uint32_t layers, uint32_t excludeMarks,
                                           int32_t oneSided, int32_t forwardOnly,
                                           const Vector *origin, const Vector *direction,
                                           const Vector *scale, double *distanceOut,
                                           Vector *normalOut, VMap *uvMap, double *uvOut,
                                           MeshPolyInfo *tessellation);
TALMOR_API Polygon *MeshHitTestByRayBatch(Mesh *mesh, uint32_t layers, uint32_t excludeMarks,
                                          int32_t oneSided, int32_t forwardOnly,
                                          const Vector *scale, VMap *uvMap,
                                          MeshRayBatchRecord *records, int32_t count);

/*
** The hit-test triangle cache (main thread, one mesh at a time).
** MeshHitTestCacheBegin: counts an opening; the first makes the table and
** the mesh the cached mesh (later openings with another mesh only count).
** MeshHitTestCacheEnd: counts a closing; the last frees every entry and
** the table.  Openings and closings balance.  MeshHitTestCacheEnabled: the
** open count when mesh is the cached mesh, else 0.
** MeshHitTestCacheLookup: the cached polygon's positions (3 floats per
** tessellated vertex) with its index list (3 per triangle) and triangle
** count through the outputs; an uncached polygon is tessellated
** (MeshVBGetPolyVrts) and added when add is set, else null; null with the
** outputs untouched when the cache is not open for mesh or the polygon
** gives no triangles.  MeshHitTestCacheAdd: an entry holding copies of the
** arrays, null when mesh is not the cached mesh.  MeshHitTestCacheFreeEntry:
** frees an entry.  The arrays belong to the cache until its last closing.
** Raise 0x80000002 into the caller's frame (an entry being made is freed).
*/
typedef struct MeshHitTestCacheEntry MeshHitTestCacheEntry;
TALMOR_API void MeshHitTestCacheBegin(Mesh *mesh);
TALMOR_API void MeshHitTestCacheEnd(void);
TALMOR_API int32_t MeshHitTestCacheEnabled(Mesh *mesh);
TALMOR_API float *MeshHitTestCacheLookup(Polygon *polygon, Mesh *mesh, uint32_t **indicesOut,
                                         uint32_t *triangleCountOut, int32_t add);
TALMOR_API MeshHitTestCacheEntry *MeshHitTestCacheAdd(Polygon *polygon, Mesh *mesh,
                                                      const float *positions,
                                                      const uint32_t *indices,
                                                      uint32_t triangleCount,
                                                      uint32_t vertexCount);
TALMOR_API void MeshHitTestCacheFreeEntry(MeshHitTestCacheEntry *entry);

/*
** Mesh distance to a point.  The polygon of mesh nearest to point: a
** one-point polygon by its point, a curve or two-point polygon by the
** polyline its type tessellates, a face by its triangles, any other surface
** by its tessellated triangles; polygons with the "hide" mark or any of
** excludeMarks are skipped, and so are polygons that yield nothing to
** measure.  radius > 0 limits the search to polygons whose boxes meet the
** cube point +- radius and whose nearest point lies within radius; radius
** <= 0 searches the whole mesh.  On a result: the polygon, and the
** distance, the nearest position, the normal of the triangle holding it
** (zero for points and curves) and the UV there in uvMap ((0, 0) without a
** map; a curve gives the parameter along its nearest segment and 0) where
** the outputs are given.  null without one, outputs untouched; null too
** for a point with a NaN or infinite coordinate.  Failures as the hit
** tests'.  MeshDistanceToPoint: main thread.
** MeshDistanceToPointThread: any thread (a private tessellation); off the
** main thread a mesh in edit mode gives null at once.
*/
TALMOR_API Polygon *MeshDistanceToPoint(Mesh *mesh, uint32_t layers, uint32_t excludeMarks,
                                        const Vector *point, double radius, double *distanceOut,
                                        Vector *positionOut, Vector *normalOut, VMap *uvMap,
                                        double *uvOut);
TALMOR_API Polygon *MeshDistanceToPointThread(Mesh *mesh, uint32_t layers,
                                              uint32_t excludeMarks, const Vector *point,
                                              double radius, double *distanceOut,
                                              Vector *positionOut, Vector *normalOut,
                                              VMap *uvMap, double *uvOut);

/*
** MeshOTEnumeratePoint: the nearest-first walk of the distance queries
** over the layers of the mask: node and polygon boxes (each polygon's box
** recomputed from current positions) tested by the distance queries' test
** against query's search box and best distance, children entered in order
** of increasing box distance from query's point, visitor as the general
** walk's.  point, test and visitor are not read: the walk always uses the
** distance queries' own.  Returns 1 (0 for a null record or query).
** Raises what the sort, the bounds or the visitor raise.
*/
TALMOR_API int32_t MeshOTEnumeratePoint(MeshOT *tree, uint32_t layers, const Vector *point,
                                        OTBoxTestFunc test, OTVisitFunc visitor,
                                        MeshQuery *query);

/*
** MeshVBGetPolyVrts: the polygon's vertex positions (3 floats per vertex)
** as its bin's viewport buffers hold them, in process-wide scratch, with
** its normals, triangle indices (3 per triangle, numbering its vertices
** from 0), map values and UV derivatives (dP/du then dP/dv, normalised,
** for a two-dimensional map only) through the pointers given, its triangle
** count (required) and vertex count; null (triangle count 0) for a polygon
** without vertices or whose bin has no buffer.  Valid until the next call;
** main thread.  A caught failure gives null.
*/
TALMOR_API float *MeshVBGetPolyVrts(Polygon *polygon, Mesh *mesh, float **outNormals,
                                    uint32_t **outIndices, VMap *map, float **outMapValues,
                                    float **outDerivatives, uint32_t *outPrimitiveCount,
                                    uint32_t *outVertexCount);

/*
** Polygon box trees: a box tree over the surface polygons of a mesh (three
** points or more) with each polygon's float box and normal, rebuilt or
** re-sorted on demand.  Every reader brings the tree up to date first.
*/
typedef struct PolyTree PolyTree;
/* Node test: non-zero to descend into (or accept) the box. */
typedef int32_t (*PolyTreeTestFn)(void *data, const float min[3], const float max[3]);
/* Element visit: (data, the tree's mesh, polygon, the tree's item); non-zero stops. */
typedef int32_t (*PolyTreeVisitFn)(void *data, void *mesh, Polygon *polygon, void *item);

/* PolyTreeCreate: takes a mesh; a tree to be built on first use, or null
** (null mesh, or out of memory). */
TALMOR_API PolyTree *PolyTreeCreate(Mesh *mesh);
/* PolyTreeDestroy: frees the box tree, the items, the per-polygon values
** and the record.  Null does nothing. */
TALMOR_API void PolyTreeDestroy(PolyTree *tree);
/* PolyTreeMesh: the tree's mesh (null for null). */
TALMOR_API Mesh *PolyTreeMesh(PolyTree *tree);
/* PolyTreeInvalidate: ORs bits (1 re-sort, 2 rebuild) into the tree's
** invalid flags. */
TALMOR_API void PolyTreeInvalidate(PolyTree *tree, uint32_t bits);
/*
** PolyTreeEnumerate: takes (tree, reserved, test, visit, data).  Brings the
** tree up to date and visits the polygons whose boxes pass test (every
** polygon when test is null), skipping subtrees whose node boxes fail.  A
** non-zero visit result stops the walk.  0, or the failure code when the
** update failed (nothing is then visited).
*/
TALMOR_API KxResult PolyTreeEnumerate(PolyTree *tree, void *reserved, PolyTreeTestFn test,
                                      PolyTreeVisitFn visit, void *data);
/*
** PolyTreeMeshBBox, PolyTreePolygonBBox: the float box (minimum x, y, z,
** maximum x, y, z) of the whole mesh or of one polygon; with out, also as a
** BBox with extent and centre.  PolyTreePolygonNormal: the polygon's unit
** float normal.  Null, with out untouched, for a polygon the tree does not
** hold or when the update failed.
*/
TALMOR_API const float *PolyTreeMeshBBox(PolyTree *tree, BBox *out);
TALMOR_API const float *PolyTreePolygonBBox(PolyTree *tree, Polygon *polygon, BBox *out);
TALMOR_API const float *PolyTreePolygonNormal(PolyTree *tree, Polygon *polygon);

/*
** UV polygon trees: a quadtree over the surface polygons of a UV map's mesh
** by their UV boxes {u, v, 0} .. {u, v, 0}, rebuilt (invalidate bits 2, or
** a changed polygon count) or re-sorted (bits 1) at the next walk.
** UVPolyTreeCreate: takes (map, mesh: unused; the map's own mesh is read);
** null for a null map or a failure.  UVPolyTreeEnumerate: takes (tree,
** reserved, test or null, visit, data); test(data, min, max) on nodes and
** items, visit(data, UV map, polygon, item) until it returns non-zero; 0,
** a failure code, or KXe_BADARG for a null tree or visitor.  One thread
** at a time per tree.
*/
typedef struct UVPolyTree UVPolyTree;
TALMOR_API UVPolyTree *UVPolyTreeCreate(VMap *map, Mesh *mesh);
TALMOR_API void UVPolyTreeDestroy(UVPolyTree *tree);
TALMOR_API VMap *UVPolyTreeVertexMap(UVPolyTree *tree);
TALMOR_API void UVPolyTreeInvalidate(UVPolyTree *tree, uint32_t bits);
TALMOR_API KxResult UVPolyTreeEnumerate(UVPolyTree *tree, void *reserved, PolyTreeTestFn test,
                                        PolyTreeVisitFn visit, void *data);

/*
** UV-space buffers: a snapshot of the UVs of a UV map's surface polygons
** (those the mark mode selects) as plain arrays: outline UVs (flags bit 0),
** fill UVs and triangles (bit 1), with each polygon's range and UV box
** (from its outline UVs, else its fill UVs).  Getters of a polygon the
** buffer does not hold give null, or 0, and leave their outputs as they
** were.  UVPolyVBufSymTestSide: 1 on the positive side of the UV symmetry
** axis (or on it), -1 on the negative side, 0 across it or with UV
** symmetry off.
*/
typedef struct UVPolyVBuf UVPolyVBuf;
TALMOR_API UVPolyVBuf *UVPolyVBufCreate(VMap *map, uint32_t markMode, uint32_t flags);
TALMOR_API void UVPolyVBufDestroy(UVPolyVBuf *buf);
TALMOR_API const float *UVPolyVBufGetPolyWire(UVPolyVBuf *buf, Polygon *polygon, uint32_t *count);
TALMOR_API const float *UVPolyVBufGetPolyFill(UVPolyVBuf *buf, Polygon *polygon, uint32_t *count);
TALMOR_API const uint32_t *UVPolyVBufGetPolyIndex(UVPolyVBuf *buf, Polygon *polygon, uint32_t *count);
TALMOR_API const float *UVPolyVBufGetAllWire(UVPolyVBuf *buf, uint32_t *count);
TALMOR_API const float *UVPolyVBufGetAllFill(UVPolyVBuf *buf, uint32_t *count);
TALMOR_API const uint32_t *UVPolyVBufGetAllIndex(UVPolyVBuf *buf, uint32_t *count);
TALMOR_API int32_t UVPolyVBufGetMinMax(UVPolyVBuf *buf, Polygon *polygon, float *minimum, float *maximum);
TALMOR_API int32_t UVPolyVBufSymTestSide(UVPolyVBuf *buf, Polygon *polygon);

/*
** UV and geometry quads: patches of a polygon's surface in texture space
** (corners as (u, 1 - v), with bounds: minimum u, minimum v, maximum u,
** maximum v) and in mesh space (corner positions, normals and normalised
** UV derivatives, with a box), each with an optional grid of children.
** A quad of one triangle repeats its third corner as its fourth.
*/
typedef struct UVQuad {
  float corners[4][2];
  float bounds[4];
  uint8_t reserved[8];
  struct UVQuad *children;
  int32_t childCount;
} UVQuad;
typedef struct PolyUVQuads {
  UVQuad *quads;
  VMap *map;
  Mesh *mesh;
  int32_t count;
} PolyUVQuads;
typedef struct GeoQuad {
  float positions[4][3];
  float normals[4][3];
  float dPdu[4][3];
  float dPdv[4][3];
  float boxMin[3];
  float boxMax[3];
  struct GeoQuad *children;
  int32_t childCount;
} GeoQuad;
typedef struct GeoQuadBox {
  float boxMin[3];
  float boxMax[3];
  GeoQuad *quad;
} GeoQuadBox;
typedef struct PolyGeoQuads {
  GeoQuad *surface;
  GeoQuad *view;
  GeoQuadBox *boxes;
  struct USub *subdivision;
  VMap *map;
  Mesh *mesh;
  int32_t viewCount;
  int32_t surfaceCount;
} PolyGeoQuads;
/*
** ImageUVQuadSubdivide / GeoQuadSubdivide: take (quad, nu, nv), both
** positive; the quad's children become the nu x nv grid of the bilinear
** blend of its corners (child j nu + i spans s from i / nu, t from j / nv;
** s runs from corner 0 towards corner 1, t towards corner 3), with bounds
** or boxes of their own and no children.  A grid of another shape with the
** same number of cells is laid out afresh.  Raises what the allocation
** raises (the quad then keeps no children).
*/
TALMOR_API void ImageUVQuadSubdivide(UVQuad *quad, int32_t nu, int32_t nv);
TALMOR_API void GeoQuadSubdivide(GeoQuad *quad, int32_t nu, int32_t nv);
/*
** MeshUVQuadValidate / MeshGeoQuadValidate: take a mesh; the polygon slot
** of the "uvQuad" / "geoQuad" kind after its validation (which resets the
** records of every polygon, or only of the touched ones after a position
** edit), or null on failure.
**
** MeshPolyUVQuads: takes (slot, polygon, UV map or null, count out); the
** polygon's UV quads for the map (built on first request, kept until the
** next reset or a request for another map), with their number through
** count.  A map that the record's mesh lacks gives quads with every corner
** (0, 1).  Null (count 0) for a polygon without a record (the kind was not
** validated on its mesh) or without tessellated vertices.  The array stays
** owned by the record.  Raises what the build raises (the record then
** holds nothing).
**
** MeshPolyGeoQuads: takes (slot, polygon, UV map or null, view, count out,
** subdivision out or null); the polygon's surface quads (view 0: its own
** tessellation) or view quads (view non-zero: the viewport's), built on
** first request; both sets are kept for one map, another map drops them.
** A map must be a two-dimensional "TXUV" map (else null); the quads' UV
** derivatives come from it.  With subdivision out, a voxel subdivision
** over the view quads' boxes (GeoQuadBox) is stored there while the
** polygon has view quads.  Null as above; raises what the build raises.
**
** MeshPolyUVQuadsByMesh: null, whatever its arguments.
** MeshPolyUVQuadsFree: does nothing (quads go with their records).
*/
TALMOR_API Xtra *MeshUVQuadValidate(Mesh *mesh);
TALMOR_API Xtra *MeshGeoQuadValidate(Mesh *mesh);
TALMOR_API UVQuad *MeshPolyUVQuads(Xtra *slot, Polygon *polygon, VMap *map, uint32_t *count);
TALMOR_API GeoQuad *MeshPolyGeoQuads(Xtra *slot, Polygon *polygon, VMap *map, int32_t view,
                                     uint32_t *count, struct USub **subdivision);
TALMOR_API UVQuad *MeshPolyUVQuadsByMesh(void *reserved, ...);
TALMOR_API void MeshPolyUVQuadsFree(void *reserved, ...);

/*
** PolyQuadPairing: takes (polygon type flags, triangle index triples, t
** triangles, out corner indices: 4 per quad, out corner counts: 3 or 4
** per quad); the quads the triangles make: one three-corner quad per
** triangle for types with flag 0x2 or 0x8, else consecutive triangles
** paired (the second one's first corner as the fourth), a last unpaired
** one alone.  Returns the quad count; the out arrays hold room for t.
*/
TALMOR_API int32_t PolyQuadPairing(uint32_t typeFlags, const uint32_t *triangles, int32_t t,
                                   uint32_t (*corners)[4], uint8_t *cornerCounts);

/*
** VMapSetUVDistotionColor: takes (mesh, UV map, colour map, per part);
** colours each surface polygon with UVs by how far its share of the UV
** layout differs from its share of the surface (per connected part when
** asked): d = sqrt(3D area / UV area) x sqrt(total UV / total 3D) - 1, the
** base colour (128, 140, 128)/255 at d = 0, towards red for d > 0 and blue
** for d < 0 (an "RGBA" map gets d as its fourth value), stored per polygon
** corner.  Meshes above 10000 polygons are measured on the worker pool.  1
** when a colouring pass ran, 0 when none did, -1 for a null map, a UV map
** that is not "TXUV", a colour map that is neither "RGB " nor "RGBA", or
** a failure.  Leaves mark 0x80 on the polygons of the last pass measured.
*/
TALMOR_API int32_t VMapSetUVDistotionColor(Mesh *mesh, VMap *uvMap, VMap *colourMap, uint32_t perPart);

/*
** UV lookups of a named UV map, main thread only (0x80000021 elsewhere).
** MeshUVto3DPolygons: takes (mesh, map name, UV position, search mode, list);
** appends the first polygon whose triangles (mode 1: as drawn, else its
** own) hold the position; 0, or 0x80000000 for none, no such map or a
** failure inside.  PolyUVLookup: takes (mesh, polygon, map name, UV
** position, out position, out normal, out dP/du, out dP/dv; the last three
** may be null); the barycentric blend at the first drawn triangle holding
** the position; 0, 0x80000017 outside every triangle, 0x80000000 without
** such a map.
*/
TALMOR_API KxResult MeshUVto3DPolygons(Mesh *mesh, const char *mapName, const double *uv, int32_t mode,
                                       Ord *out);
TALMOR_API KxResult PolyUVLookup(Mesh *mesh, Polygon *polygon, const char *mapName, const double *uv,
                                 double *outPosition, double *outNormal, double *outDPdu,
                                 double *outDPdv);

TALMOR_END_DECLS

#endif
