/*
** The pvmath unit's private records: kinds and their entries, the data of
** the built-in kinds, and the helpers the unit's files share.
*/
#ifndef TALMOR_PVMATH_PVINT_H
#define TALMOR_PVMATH_PVINT_H

#include <stddef.h>
#include <stdint.h>

#include <brevik/boxtree.h>
#include <brevik/elist.h>
#include <brevik/hash.h>
#include <brevik/mt.h>
#include <brevik/plug.h>
#include <brevik/xtra.h>

#include "talmor/poly.h"
#include "talmor/pvedit.h"
#include "talmor/pvmath.h"
#include "talmor/pvtools.h"
#include "talmor/spline.h"

/* ---- Kinds and entries ------------------------------------------------------------ */

/* A kind: list links and priority, then the fields in this order. */
struct MeshMeta {
  ESeqNode link;                       /* next, previous, priority */
  const MeshMetaCallbacks *callbacks;  /* null for a server kind */
  const char *name;
  uint32_t changeMask;
  uint32_t deleteMask;
  uint32_t pendingMask;                /* scratch of MeshMetaInvalidate, under the lock */
  Xtra *slot;                          /* every mesh's MeshMetaEntry */
  Server *server;
};

/*
** One mesh's entry of a kind.  valid is stored with release after data and
** loaded with acquire by the unlocked readers; the rest changes under the
** meta-data lock.
*/
typedef struct MeshMetaEntry {
  void *data;
  uint32_t valid;
  uint32_t pending;
  void *timer;
} MeshMetaEntry;

/* The built-in kinds (null before start-up). */
typedef struct PVKinds {
  MeshMeta *octtree, *bbAVB, *vmAVB, *mmAVB, *dpdu, *pntPos, *uvQuad, *geoQuad, *geoNormal,
      *pntNormal, *tagLists, *elementID, *uvPart, *interconnect, *polygonArea, *verxHardEdge,
      *existance, *edges, *edgeindices, *edgeextra, *discos, *symmetry, *UVto3D, *queryTree;
} PVKinds;
extern PVKinds gPVKinds;

/* The meta-data lock for the rest of the caller's open frame (released by an armed action). */
void PVLockArmed(void);
/* MeshPurgeMetaData leaving one kind alone (null: none). */
int32_t PVPurgeExcept(Mesh *mesh, MeshMeta *except);

/*
** A validation beside the lock's holder.  PVValidateAside: takes (kind,
** mesh) with the meta-data lock held; when the serving entry is not valid,
** it is made (the create callback, here) and the kind's validate callback
** is handed to the unit's kept thread (parked between runs, so no thread
** is started here), and the record of that run is returned; null when
** there is nothing to run beside (a valid entry, a plug-in kind, the lock
** not held, a run already beside) or the unit has no such thread (the
** OS refused it at start-up): the caller validates as always.  The
** caller keeps the lock until PVAsideEnd and meanwhile reaches nothing the validation reads or writes
** but through the kind's validator (MeshMetaValidate, which waits for the
** run first, under the lock), and makes no slot on the elements whose
** values the validation makes (a slot made moves the elements' arrays);
** the callback must take no lock that the holder may hold (the meta-data
** lock among them) and wait for no thread but the pool's.  Raises what the
** create callback raises (nothing started).
** PVAsideEnd: takes (record, raise) with the lock still held; waits for
** the run, publishes the entry as a validation on this thread would, frees
** the record and returns the data when valid, else null.  A failure of the
** run leaves the entry as it was (not valid) and, with raise, is raised
** into the caller's frame; without raise (an armed end) it is dropped.
*/
typedef struct PVAside PVAside;
PVAside *PVValidateAside(MeshMeta *kind, Mesh *mesh);
void *PVAsideEnd(PVAside *aside, int32_t raise);

/* The built-in kinds' callback tables (the files that own their data). */
extern const MeshMetaCallbacks kPVInterconnect;
extern const MeshMetaCallbacks kPVElementID;
extern const MeshMetaCallbacks kPVEdges;
extern const MeshMetaCallbacks kPVEdgeIndices;
extern const MeshMetaCallbacks kPVOctree;
extern const MeshMetaCallbacks kPVQueryTree; /* pvhit.cpp */
extern const MeshMetaCallbacks kPVUVto3D; /* pvuvlook.cpp */
extern const MeshMetaCallbacks kPVUVQuads, kPVGeoQuads; /* pvquad.cpp */
extern const MeshMetaCallbacks kPVBBoxAVB;
extern const MeshMetaCallbacks kPVVMapAVB;
extern const MeshMetaCallbacks kPVPointPositions;
extern const MeshMetaCallbacks kPVGeoNormals;
extern const MeshMetaCallbacks kPVPointNormals;
extern const MeshMetaCallbacks kPVTagLists;
extern const MeshMetaCallbacks kPVPolygonArea;
extern const MeshMetaCallbacks kPVHardEdges;
extern const MeshMetaCallbacks kPVExistence;
extern const MeshMetaCallbacks kPVEdgeExtra;
extern const MeshMetaCallbacks kPVDiscos;
extern const MeshMetaCallbacks kPVUVDerivs;

/* ---- Kinds served by plug-in servers (pvserver.cpp) ------------------------------- */

/* The "meshmetadata" class's change words, in the order plug-ins' tags are decoded. */
uint32_t PVDecodeServerFlags(const char *text);
/* Defines the object type "meshmetaserver.xtra" (once per object model). */
void PVServerDefineObject(void);
/* The server kind table, the sweep at the configuration's enable and the
** "plugin-database" listener; and their undoing. */
void PVServerTableStart(void);
void PVServerTableStop(void);
void PVServerListenStart(void);
void PVServerListenStop(void);
/* A server kind's entry data: made, validated and freed (under the lock). */
void *PVServerCreate(MeshMeta *kind, Mesh *mesh);
int32_t PVServerValidate(void *data, Mesh *mesh, uint32_t changes);
void PVServerFree(void *data);

/* ---- The interconnect (pvadj.cpp) ------------------------------------------------- */

/*
** A point's record in the interconnect slot: its neighbours, its polygons,
** the flags (MESHIC_POINTS_QUERIED / MESHIC_POLYGONS_QUERIED, set by the
** first list query of the point), its number of polygon uses, and the
** stamp of the build that last met the point (a record whose stamp is not
** that of the complete build is read as empty).  Every list is free of
** repeats once built.  The lists' arrays are runs of the interconnect's
** one handle block, not the record's own.
*/
typedef struct MeshICVertex {
  MeshICList points;
  MeshICList polygons;
  uint16_t flags;
  uint32_t uses;
  uint32_t build;
} MeshICVertex;
#define MESHIC_POINTS_QUERIED 0x1
#define MESHIC_POLYGONS_QUERIED 0x2

/*
** The interconnect (the kind's data and the MeshIC handle): the point slot
** of the root mesh, the block every point's lists are cut from (kept from
** build to build while large enough), the last stamp a build took and the
** stamp of the records of the complete build (0 while there is none).
*/
struct MeshIC {
  Xtra *slot;
  void **handles;
  size_t capacity; /* handles in the block */
  uint32_t stamp;
  uint32_t build;
};

/* The interconnect slot behind a handle, and a point's record (null without one). */
static inline Xtra *PVICSlot(MeshIC *ic) { return ic->slot; }
MeshICVertex *PVICRecord(MeshIC *ic, Vertex *vertex);

/* ---- The edge table (pvadj.cpp) --------------------------------------------------- */

/*
** The "edges" kind's data: the table, then its generation, a number no
** earlier state of any table had (taken by every build, refresh, emptying
** and free, from one counter whose value keys the one-edge polygon caches).
*/
typedef struct PVEdgeTable {
  MeshEdgeTable table;
  uint64_t generation;
} PVEdgeTable;

/* The table made complete (MeshEdgesAllocate), or validated lazily (MeshEdgesValidate). */
MeshEdgeTable *PVEdgesComplete(Mesh *mesh);
MeshEdgeTable *PVEdgesLazy(Mesh *mesh);
/* The edge locator (a PolygonEnumerateEdges visitor over PVEdgeSpot). */
typedef struct PVEdgeSpot {
  Vertex *a, *b;
  uint32_t ia, ib; /* the last positions of a and b in the polygon */
} PVEdgeSpot;
int32_t PVEdgeLocate(Polygon *polygon, Vertex *a, Vertex *b, void *spot);
/* The "edgeextra" record of the mesh, validated (pvedge.cpp). */
MeshEdgeExtra *PVEdgeExtraValidate(Mesh *mesh);

/* ---- Element indices (pvadj.cpp) --------------------------------------------------- */

/* A read-only-after-build map from a pointer to a 32-bit value (open addressing). */
typedef struct PVPtrSlot {
  void *key; /* null: free */
  uint32_t value;
} PVPtrSlot;
typedef struct PVPtrMap {
  PVPtrSlot *slots; /* key and value side by side: one cache line a probe */
  uint32_t capacity; /* a power of 2, or 0 */
} PVPtrMap;

struct MeshIndexTable {
  Mesh *mesh;
  PVPtrMap points;
  PVPtrMap polygons;
  Vertex **pointList;    /* by index */
  Polygon **polygonList; /* by index */
  uint32_t pointCount;
  uint32_t polygonCount;
  uint32_t *pointPart;   /* part number by point index, 0 until computed */
  int32_t partCount;     /* -1 = not computed; stored with release after pointPart */
  int32_t orphanCount;   /* -1 = not computed */
  Ord orphans;           /* points no polygon uses, in mesh order */
  uint16_t pointMarks;   /* the OR of all points' marks at the last validation */
  uint16_t polygonMarks; /* the same for polygons */
  MTSemaphore partLock;  /* one part computation at a time */
  uint32_t partKind;     /* 'VERX', 'POLY', 'EDGE' or 0 */
  uint32_t partMode;     /* mark mode of the part computation, 0 = all elements */
};

struct MeshEdgeIndexTable {
  Mesh *mesh;
  PVPtrMap map;        /* edge -> index */
  Ord edges;           /* by index */
  uint32_t *polyStart; /* count + 1 offsets into polys */
  Polygon **polys;
  /* The edges at each point (in neighbour order) and of each polygon (in
  ** its edge order), by element index. */
  MeshIndexTable *index;
  uint32_t pointCount;
  uint32_t polygonCount;
  uint32_t *pointStart;
  MeshEdge **pointEdges;
  uint32_t *polygonStart;
  MeshEdge **polygonEdges;
};

/* ---- The polygon octree (pvoctree.cpp) ---------------------------------------------- */

typedef struct MeshBin MeshBin;
typedef struct CineItem CineItem;
typedef struct OTEntry OTEntry;

/* A polygon's value in the octree's "POLY" slot: its node-list link, its entry and its box. */
typedef struct OTPolyEntry {
  struct OTPolyEntry *next;
  Polygon *polygon;
  OTEntry *entry;
  float min[3], max[3];
  uint32_t primCount, firstPrim, firstVertex, firstUVVertex; /* the bin buffers' cursors */
} OTPolyEntry;

/* A node of a loose octree: its box, its own polygons, its children by octant, its id. */
typedef struct OTNode {
  float min[3], max[3];
  OTPolyEntry *list;
  struct OTNode *child[8];
  uint32_t id;
  uint32_t total; /* the polygons of the subtree, counted by its split */
} OTNode;

/* A block of an entry's nodes below its root: room nodes follow the header. */
typedef struct OTNodeBlock {
  struct OTNodeBlock *next;
  uint32_t room;
  uint32_t pad;
} OTNodeBlock;

/*
** The attribute buffers of one bin in one layer.  The layout's first
** layoutCount attributes come from the registered clients; the named
** attributes and buffers follow in this order.  Every buffer a set holds
** is its own, except derivNormals (a reference to normalsCopy while a
** derivative set is handed out); a cached copy owns all of its buffers.
*/
#define BIN_LAYOUT_MAX 20
typedef struct BinAVBSet {
  MeshOT *octree;
  int32_t layoutCount;
  PolyVBufAttr layout[BIN_LAYOUT_MAX];
  PolyVBufAttr curveLines, curvePositions;
  PolyVBufAttr boundary[3];
  PolyVBufAttr guideLines, guidePositions;
  PolyVBufAttr cageLines, cagePositions;
  PolyVBufAttr colourValues;
  PolyVBufAttr faceNormals;
  PolyVBufAttr displacedPositions, displacedNormals;
  AVB dPdu, dPdv;
  AVB derivNormals;
  AVB derivExtras;
  AVB colour2;
  AVB flippedNormals;
  AVB displacedPositionsCopy, displacedNormalsCopy;
  AVB normalsCopy;
  AVB polygonColours;
  PolyVBuf *curveBuffer;
  CineItem *item;
} BinAVBSet;
/* One texture-information entry of a bin: its UV buffer (2 floats a bin vertex), the UV map's
** name (a heap copy; null for a projection), the projection and two keys, the callers using it. */
typedef struct TexInfoEntry {
  AVB buffer;
  char *name;
  void *projection;
  int32_t key1, key2;
  Ord users;
} TexInfoEntry;

/* A polygon drawn as a curve (its element flag word; set by the counting pass of a bin build). */
#define PV_POLY_CURVE 0x800

/* The generators of one entry's buffers: twenty layout attributes, cage and
** guide positions, three boundary attributes, face normals, the displaced pair. */
#define OT_GENERATORS 27

/* One mesh bin's polygons in one layer: the tree and its buffers. */
struct OTEntry {
  OTEntry *hashNext;
  MeshOT *owner;
  MeshBin *bin;
  OTNode *root;
  /* The nodes below the root come from the entry's blocks (newest first, blockUsed of the
  ** newest taken) and go back to its spare list (linked through child[0]) when a split
  ** merges them away; the blocks are freed whole when the tree is flattened or freed. */
  OTNodeBlock *nodeBlocks;
  OTNode *spareNodes;
  uint32_t blockUsed;
  uint32_t polyCount;
  uint32_t maxPolyVertices, vertexCount, primCount; /* of layout attribute 0 */
  PolyVBuf *generators[OT_GENERATORS];
  double maxDisp;
  Ord texInfos;
  uint32_t texInfoCount;
  uint32_t polyColourValid;
  BinAVBSet *vb;
  uint32_t serial;
  /* Texture information and derivatives: the last caller's contexts, the OR of the requests
  ** (bit 0 derivatives handed out, bits 1 and 2 displacement), the median derivative lengths
  ** and the samples they come from (lists of dP/du and dP/dv triples of the store, shortest
  ** first); the temporary generator of the UV map refills. */
  void *dispContext;
  void *uvData;
  uint32_t requestFlags;
  float medianDu, medianDv;
  Ord duSamples, dvSamples;
  float *sampleStore;
  uint32_t sampleCapacity, sampleSkip, sampleStride, sampleCount;
  PolyVBuf *tempBuf;
  /* What MeshBBBinSummary tells of the entry's polygons (OT_SUMMARY_* flags, the box over
  ** those with a bound), taken when boxGen was summaryGen.  Every polygon box written bumps
  ** boxGen (atomic), so the summary holds while the two agree.  Under the lock. */
  uint32_t boxGen, summaryGen, summaryFlags;
  float summaryMin[3], summaryMax[3];
};

/* A registered viewport buffer client. */
struct MeshVBClient {
  uint64_t id;
  int32_t kind;
  uint32_t wantsNormals;
};

/* The summary flags of an entry: taken, a curve, a subdivision surface, a polygon with a box. */
#define OT_SUMMARY_TAKEN 0x1
#define OT_SUMMARY_CURVES 0x2
#define OT_SUMMARY_SUBD 0x4
#define OT_SUMMARY_BOX 0x8

/* The layer flags: root boxes valid, layer sorted, and the bin buffers' two bits. */
#define OT_LAYER_BOUNDS 0x1
#define OT_LAYER_SORTED 0x2
#define OT_LAYER_VBUF4  0x4
#define OT_LAYER_VBUF8  0x8

/*
** The octree of a mesh.  Per layer the entries are in a hash keyed by bin
** and, for walks that must repeat from run to run, in order of creation
** (ascending serial) in byOrder.
*/
struct MeshOT {
  Hash *entries[2];
  Mesh *mesh;
  void *binSet;
  Xtra *polyXtra;
  Xtra *auxPolyXtra;
  MeshPointPositions *positions;
  uint32_t nodeSerial;
  uint32_t polyCount;
  uint32_t layerFlags[2]; /* loaded with acquire, set with release */
  uint32_t vbInUse;
  uint32_t hasCurves;
  uint32_t walking;
  Xtra *vertXtra;
  AVB pointAVB, pointIndexAVB;
  AVB uvIndexAVB[2];
  Ord groups;
  uint32_t vbRefresh, pointCount;
  uint32_t binsChanged;
  void *colourStyle[2];
  uint32_t entrySerial;
  void *binContext;
  uint32_t rendered; /* made for a render's record: the render may give it back */
  Ord byOrder[2];
  Ord uvClients; /* UVClient records */
  /* The colour-map state: the map drawn, the host's evaluation function, source and make
  ** function (the style objects are colourStyle). */
  VMap *colourMap;
  MeshVBColourEval colourEval;
  void *colourSource;
  MeshVBColourMake colourMake;
};

/* A UV client: its map (the key), its values (one per vertex of the shared UV index buffers),
** the generator of a fill, its octree and the values of a colour map. */
typedef struct UVClient {
  VMap *map;
  AVB values;
  PolyVBuf *fill;
  MeshOT *owner;
  AVB colour;
} UVClient;

/* The entry of a bin in a layer, null without one. */
OTEntry *OTEntryFindBin(MeshOT *ot, int32_t layer, MeshBin *bin);
/* The generators an entry's buffers are regenerated with, made where missing. */
void OTEntryVBufPrepare(MeshOT *ot, OTEntry *entry);
/* The point buffer's value of one point (a point visitor over the record: always 0). */
int32_t OTPointFill(Vertex *point, void *ot, void *positions);

/* A record of a map buffer set ("vmAVB", "mmAVB"): the map, its mesh, its line positions
** and their class-1 copy; a vector record's largest vector (length and value); valid. */
typedef struct VMapAVBRecord {
  VMap *map;
  Mesh *mesh;
  AVB buffer;
  AVB copy;
  double maxLength;
  double maxVector[3];
  uint32_t valid;
} VMapAVBRecord;

/* The "vmAVB" and "mmAVB" kinds' data: the records and the shared point-line indices. */
typedef struct VMapAVBSet {
  Ord records;
  AVB indices;
  AVB indicesCopy;
} VMapAVBSet;

/* ---- Bin buffers (pvvbuf.cpp) ------------------------------------------------------- */

/* Frees the octree's UV clients with their buffers (the record goes). */
void PVVBUVClientsFree(MeshOT *ot);
/* Releases every buffer of a set (with its entry's texture-information entries, when given). */
void BinAVBSetRelease(BinAVBSet *set, OTEntry *entry);
/* An entry freed: the host's invalidation callback, and its cached copy at the current time purged. */
void BinAVBEntryGone(OTEntry *entry);
/* Empties the buffer state of a re-binned record (point buffers, flags and counters). */
void BinAVBEmpty(MeshOT *ot);
/* The buffers' part of a validation (under the lock): what the change bits do to them. */
void BinAVBChanges(MeshOT *ot, Mesh *mesh, uint32_t mask);
/* The set the lookups read for an entry: its cached copy at the current time, else its own. */
BinAVBSet *BinAVBSetOf(OTEntry *entry);
/* A new set's owner, item and named attributes. */
void BinAVBSetInit(BinAVBSet *set, MeshOT *ot, CineItem *item);
/* The cached copy of an entry's set at the current time, null for none. */
BinAVBSet *MeshVBCacheLookup(OTEntry *entry);
/* The scratch buffer of the per-polygon queries dropped (remade by the next call). */
void PVPolyVrtsDrop(void);
/* The buffer cache's start and stop, its item slot and its key. */
void PVVBCacheStart(void);
void PVVBCacheStop(void);
Xtra *PVVBCacheItemSlot(void);
int32_t PVVBCacheTakeRecorded(Mesh *mesh);
uint32_t MeshVBCacheKey(OTEntry *entry, uint32_t useGivenTime, double time);
/* Frees every registered buffer client (the defaults too) and clears the counts. */
void PVVBClientsFree(void);
/* The octree data serving a mesh, not validated (null for none). */
MeshOT *PVOctreeData(Mesh *mesh);
/* Root boxes of a layer computed, and its trees built, when not yet (both take the lock). */
void OTBoundsLayer(MeshOT *ot, int32_t layer);
void OTSortLayer(MeshOT *ot, int32_t layer);
/* The box of the selected layers' polygons, every bin (zero when empty). */
void MeshOTLayerBox(MeshOT *ot, BBox *out, uint32_t layers);
/* Flattens an entry's tree into its root. */
void OTConsolidate(MeshOT *ot, OTEntry *entry);
/* Recomputes one polygon's box (a polygon visitor: always 0). */
int32_t OTPolyBoundsUpdate(Polygon *polygon, MeshOT *ot);

/*
** The ray parameter of the nearest hit of the polygon's tessellation, -1
** for none; flags PVRAY_FRONT keeps the smallest parameter above 0.0001
** (else the smallest of any sign), PVRAY_SURFACES gives -1 for points and
** curves.  normal and uv as PolygonRayIntersect.
*/
/*
** The first limit position the point's polygons give (pvpoint.cpp): a
** patch's, or with smooth a subdivision or multiresolution one's; with
** stop the search ends at a polygon flagged 0x800.  1 when written.
*/
int32_t PVLimitPosition(Mesh *mesh, Vertex *point, int32_t stop, int32_t smooth, float *out);

/* The number of layer sorts done in this process (tests of the once-only sort). */
uint32_t PVOctreeSorts(void);

#define PVRAY_FRONT    0x1
#define PVRAY_SURFACES 0x2
double PVPolygonRayIntersect(Mesh *mesh, Polygon *polygon, const Vector *origin,
                             const Vector *direction, Vector *normal, VMap *uvMap, float *uv,
                             uint32_t flags);

/* Whether marks pass a test mode: all of its low half set, none of its high half. */
static inline int32_t PVMarksPass(uint16_t marks, uint32_t mode) {
  uint32_t need = mode & 0xFFFF, refuse = mode >> 16;
  return (marks & need) == need && !(marks & refuse);
}

/* The edge walk on the unit's work queue (pvmath.cpp); 0 when the caller must walk alone. */
int32_t PVEdgeWalkThreaded(Mesh *mesh, MeshEdgeIndexTable *table, uint32_t mode,
                           MeshEdgeThreadFunc visitor, MeshEdgeFinishFunc finish, void *client1,
                           void *client2);

/* The polygons of an edge and their number (null and 0 for none); validates the edge indices. */
Polygon **PVEdgePolygons(Mesh *mesh, MeshEdge *edge, uint32_t *count);

/* Pointer maps: build with PVPtrMapInit(capacity for n keys) and PVPtrMapPut. */
void PVPtrMapInit(PVPtrMap *map, uint32_t n);
void PVPtrMapPut(PVPtrMap *map, void *key, uint32_t value);
/* The value of key, or 0xFFFFFFFF. */
uint32_t PVPtrMapGet(const PVPtrMap *map, const void *key);
void PVPtrMapFree(PVPtrMap *map);

/* Heap blocks of count entries of size bytes (zero-filled), and their release. */
void *PVAlloc(size_t count, size_t size);
void PVFree(void *block, size_t count, size_t size);

/* ---- UV parts (pvuvpart.cpp) -------------------------------------------------------- */

/* One UV part: its number (from 1) and its UDIM tiles, sorted, each once (as pointer-sized integers). */
typedef struct UVPartList {
  uint32_t number;
  Ord tiles;
} UVPartList;
typedef UVPartList MeshUVPartTiles;

/*
** One UV map's parts on a mesh (MeshUVParts): the map asked for, the
** mesh's map of its name (null: none), the scratch of a computation (the
** mesh map, the interconnect and the mesh of the UV-space mesh), the
** polygon slot of part numbers on the instance root, the counters of the
** last growth, the part count, the parts in order and the current part;
** then the mesh asked for and whether the parts wait for recomputation.
** The "uvPart" kind's data is an Ord of these records.
*/
struct MeshUVPartMap {
  VMap *key;
  VMap *map;
  MeshMap *meshMap;
  MeshIC *adjacency;
  Mesh *splitMesh;
  Xtra *partSlot;
  uint32_t visited;
  uint32_t partCount;
  uint32_t grown;
  Ord parts;
  UVPartList *current;
  Mesh *mesh;
  uint32_t stale;
};

extern const MeshMetaCallbacks kPVUVParts;
/* A new part record with an empty tile list (raises 0x80000002). */
UVPartList *UVPartListCreate(uint32_t number);
/* Non-zero when a point of the record's UV-space mesh reaches 65535 polygon uses or edge ends. */
int32_t MeshTestConnectionLimit(MeshUVPartMap *record);

/* ---- Polygon edges (pvadj.cpp) ------------------------------------------------------ */

/* The "bezier" and "curve" type records the edge walks tell apart (found at start-up). */
void PVEdgeTypesFind(void);
void PVEdgeTypesForget(void);
int32_t PVIsBezier(const Polygon *polygon);
int32_t PVIsCurve(const Polygon *polygon);

/* ---- Positions and normals (meshgeo.cpp) ------------------------------------------- */

/* The "pntNormal" record: its point slot and the mesh it was made for. */
struct MeshPointNormals {
  Xtra *slot;
  Mesh *mesh;
};

/* The unit first-corner normal of a polygon from cached positions (zero below 3 points). */
void PVFirstCornerNormal(MeshPointPositions *positions, Mesh *mesh, Polygon *polygon,
                         float *out);

/*
** The normal the convexity tests turn the corners against: the cached
** "geoNormal", or, when that is zero (points 0, 1 and the last on one
** line), Newell's normal.  0 when neither exists (out zero).
*/
int32_t PVConvexityNormal(Mesh *mesh, Polygon *polygon, float out[3]);

/* ---- Tag lists (pvgeom.cpp) -------------------------------------------------------- */

/* One tag type's list: links, counts by string, the sorted strings, the type, all. */
typedef struct MeshTagTypeList {
  ENode link;
  StrHash *counts;
  Ord strings;
  uint32_t type;
  uint32_t all;
} MeshTagTypeList;

struct MeshTagLists {
  EList list;              /* MeshTagTypeList records in order of first request */
  StrHash *masking;        /* masking string -> the first polygon that made it */
  Xtra *maskingSlot;       /* the polygon's masking string (a key of masking) */
  Mesh *mesh;
  MeshTagTypeList *current; /* the record a single-type request fills */
};

/* ---- Inside tests (pvinside.cpp, pvuv.cpp) ------------------------------------------- */

/*
** The even-odd crossing test of (px, py) against a closed outline of n
** points, point(k, &x, &y) giving point k: each edge from the previous
** point P (the last for the first) to the current C counts when py lies on
** one side of P.y and not of C.y and the edge meets that line strictly to
** the right of px.  1 inside, 0 outside (also for n = 0).
*/
template <class PointFn>
inline int32_t PVCrossing(uint32_t n, double px, double py, PointFn point) {
  if (!n)
    return 0;
  double prevX, prevY, x, y;
  point(n - 1, &prevX, &prevY);
  uint32_t count = 0;
  for (uint32_t k = 0; k < n; k++) {
    point(k, &x, &y);
    if ((py < prevY) != (py < y) && x + (py - y) * (prevX - x) / (prevY - y) > px)
      count++;
    prevX = x, prevY = y;
  }
  return (int32_t)(count & 1);
}

/* ---- Splines (pvspline.cpp) ------------------------------------------------------------ */

/* A growable list of sample parameters: grows to 2 capacity + 100. */
typedef struct SplineParamList {
  double *values;
  int32_t count;
  int32_t capacity;
} SplineParamList;

/* The uniform parameters cached on a spline for one count of steps a segment. */
typedef struct SplineParamsCache {
  int32_t stepsPerSegment;
  SplineParamList *list;
} SplineParamsCache;

/*
** The spline record.  segments holds count cubics (null before the first);
** lengthTable, when present, holds 200 count + 1 uniform parameters (in
** segment units) at equal length fractions, read by the global parameter
** rule only while lengthFlag is set.  The source fields are references.
*/
struct Spline {
  Cubic *segments;
  double *lengthTable;
  int32_t count;
  int32_t lengthFlag;
  SplineParamsCache *cache;
  Mesh *sourceMesh;
  Polygon *sourcePolygon;
};

/* What a scanner hands to a point visitor; offset and scale are read by the
** mapped visitor only. */
struct SplinePointVisitor {
  const Spline *spline;
  SplinePointFunc callback;
  void *data;
  double offset;
  double scale;
};

/* The vertices made along a spline (SplineVertsCreate); grows by 100. */
struct SplineVerts {
  Vertex **vertices;
  int32_t count;
  int32_t closed;
  int32_t capacity;
};

/* The step settings of one spline's scan. */
typedef struct SplineScanSettings {
  const Spline *spline;
  double initialStep;
  double smallestBracket;
  double tolerance;
  double fineTolerance;
} SplineScanSettings;
typedef SplineScanSettings SplineScanParms;

/* The user data of SplineVertexCollector: the mesh, the vertices and the first point. */
typedef struct SplineVertexCollect {
  Mesh *mesh;
  SplineVerts *verts;
  int32_t started;
  double first[3];
} SplineVertexCollect;

/* A sample of SplineSampleCollector: list links, parameter, point. */
typedef struct SplineSample {
  ENode link;
  double t;
  double point[3];
} SplineSample;

/* The point callbacks of SplineVertsCreate (a SplineVertexCollect) and of
** the intersection (an EList of SplineSample); both raise 0x80000002. */
void SplineVertexCollector(void *data, double t, const double *point);
void SplineSampleCollector(void *data, double t, const double *point);

/* The shared curve-polygon helpers: the on-curve point index (phantoms at -1
** and n), the tangent at b between a and c, and a BSpline edge's cubic. */
void CurvePolygonPoint(MeshPointPositions *positions, Mesh *mesh, Polygon *polygon, int32_t index,
                       double *out);
void CurveTangent(const double *a, const double *b, const double *c, double *out);
Cubic *BSplineEdgeCubic(Mesh *mesh, Polygon *polygon, int32_t index, Cubic *out);
void CurvePointListPoint(const double *points, int32_t n, int32_t index, double *out);
/* The global parameter rule: the segment of t and its local parameter. */
int32_t SplineLocate(const Spline *spline, double t, double *local);
/* ---- Curve fitting (pvfit.cpp) ------------------------------------------------------------ */

/* A control point: its position on the input polyline, the last input point
** of the segment ending at it, and that segment's squared error. */
typedef struct FitPoint {
  double position[3];
  int32_t lastIndex;
  double error;
} FitPoint;

/* A proposed change: kind 0 move, 1 insert, 2 remove; the control point;
** the new last index and position; the new errors of the segments ending at
** index - 1, index, index + 1 and index + 2. */
typedef struct FitMove {
  int32_t kind;
  int32_t index;
  int32_t lastIndex;
  double position[3];
  double errors[4];
} FitMove;

/* Fixed-level stepping of count splines at once; raises 0x80000002. */
int32_t SplineScanLevel(const Spline *const *splines, int32_t count, void (*visit)(void *, double),
                        void *data, int32_t level);
/* The smallest k in 1 .. N - 1 with table[k] > u, or 0 when there is none. */
int32_t SplineTableAbove(const double *table, int32_t N, double u);

/* ---- Position sources and symmetry (pvvpos.cpp, pvsym.cpp, pvsymglobal.cpp) ---------- */

/* The evaluators of morph and absolute entries. */
extern "C" const float *VPosMorphPosition(Mesh *mesh, VMap *map, Vertex *point, float *scratch);
extern "C" const float *VPosAbsolutePosition(Mesh *mesh, VMap *map, Vertex *point,
                                            float *scratch);
/* The symmetry kind's callbacks, and the setting's start-up values. */
extern const MeshMetaCallbacks kPVSymmetry;
void PVSymmetryStart(void);
/* The global setting's change count: advanced by every change of it, never 0. */
uint64_t PVSymmetryStamp(void);
/* The plane through the line p0 -> p1 holding the unit axis planeAxis (single precision): 1
** with its unit normal and offset; 0 for a zero-length line, one along that axis, or a
** planeAxis outside 0 to 2. */
int32_t PVSymPlaneFromLine(const float *p0, const float *p1, int32_t planeAxis, float *normal,
                           float *offset);
/* The steps of the topological matching. */
extern "C" Vertex *PolygonPointAfterEdge(Polygon *polygon, Vertex *a, Vertex *b);
extern "C" void SymmetryTopoPairPolygons(MeshSymMap *map, Polygon *h, Vertex *p, Vertex *q,
                                         Polygon *k, Vertex *p2, Vertex *q2);
extern "C" VMap *SymmetryTopoFindSeamMap(MeshSymMap *map, Mesh *mesh);
extern "C" void SymmetryTopoBuild(MeshSymMap *map, void *state);

/* ---- Mesh queries ---------------------------------------------------------------------------- */

/* One polygon of an item-less query: box-tree link, polygon, float box (minimum then maximum). */
typedef struct MeshQueryElement {
  void *link;
  Polygon *polygon;
  float box[6];
} MeshQueryElement;

/*
** The state of one hit test or distance query, zero-filled at the start of
** every call.  best: ray parameter of the best hit (distance queries: its
** squared distance); corners and cornerUVs: the triangle being tested,
** scaled.  The entries (positions, octree, boxes, boxTree) are those of the
** mesh's meta-data kinds.
*/
struct MeshQuery {
  double best;
  double *wantNearest;
  Polygon *bestPolygon;
  Vector origin;
  Vector point;
  Vector direction;
  Vector scale;
  Vector bestPosition;
  Vector bestNormal;
  Vector corners[3];
  float cornerUVs[3][2];
  int32_t scaled;
  int32_t oneSided;
  uint32_t excludeMarks;
  int32_t forwardOnly;
  int32_t threaded;
  int32_t batch;
  int32_t noItem;
  Mesh *mesh;
  VMap *uvMap;
  void *positions;
  void *octree;
  void *boxes;
  void *viewBuffers;
  float bestUV[2];
  MeshPolyInfo *tessellation;
  BBox searchBox;
  double radius;
  void *boxTree;
  MeshQueryElement *elements;
  int32_t elementCount;
  float *faceUVOut;
  Vector *facePositionOut;
  Vector *faceNormalOut;
  double faceBest;
};
static_assert(offsetof(MeshQuery, origin) == 24, "MeshQuery layout");
static_assert(offsetof(MeshQuery, corners) == 168, "MeshQuery layout");
static_assert(offsetof(MeshQuery, scaled) == 264, "MeshQuery layout");
static_assert(offsetof(MeshQuery, mesh) == 296, "MeshQuery layout");
static_assert(offsetof(MeshRayBatchRecord, hitPolygon) == 8, "MeshRayBatchRecord layout");
static_assert(offsetof(MeshRayBatchRecord, hitNormal) == 40, "MeshRayBatchRecord layout");
static_assert(offsetof(MeshRayBatchRecord, origin) == 96, "MeshRayBatchRecord layout");
static_assert(offsetof(MeshRayBatchRecord, active) == 152, "MeshRayBatchRecord layout");
static_assert(sizeof(MeshRayBatchRecord) == 160, "MeshRayBatchRecord layout");

/* Polygon flag: drawn as a curve (never hit, measured as a polyline). */
#define PV_POLY_DRAWN_CURVE 0x800

/*
** One polygon's tessellated triangles as a query reads them (PVQueryTriangles):
** positions (3 floats a vertex), indices (3 a triangle), the UV map's values
** (dimension floats a vertex, null without a map), the counts; info holds
** the runs taken from the query's tessellation until PVQueryTrianglesDone.
*/
typedef struct PVTriangles {
  const float *positions;
  const uint32_t *indices;
  const float *uvs;
  int32_t uvDimension;
  uint32_t triangleCount;
  uint32_t vertexCount;
  MeshPolyInfoData info;
  int32_t fromInfo;
} PVTriangles;
/* The polygon's triangles for the query: the query's tessellation when it is
** threaded or holds one, else the hit-test cache (open for the mesh, no UV
** map, cache set), else MeshVBGetPolyVrts; 0 when there are none. */
int32_t PVQueryTriangles(MeshQuery *query, Polygon *polygon, int32_t cache, PVTriangles *out);
void PVQueryTrianglesDone(MeshQuery *query, PVTriangles *tris);

/* The item-less box tree over the mesh's polygons (pvhit.cpp): filed into the
** query (elements, boxTree; with unite and radius 0 the search box becomes the union of
** their boxes), walked, and freed by actions armed in the caller's frame. */
/*
** The item-less queries' polygons: every polygon of the mesh (hidden ones
** too; the visitors skip them) with its box, in a box tree, kept as the
** mesh's "queryTree" meta-data and filed again after a change of points,
** polygons, positions or polygon types.  box: the union of the polygons'
** boxes.
*/
typedef struct MeshQueryTree {
  MeshQueryElement *elements;
  int32_t count, room;
  BoxTree *tree;
  float box[6];
} MeshQueryTree;

/* The mesh's query tree, its boxes built (any thread: the meta-data lock).  Raises 0x80000002. */
MeshQueryTree *PVQueryTreeValidate(Mesh *mesh);

/*
** Walks the built query tree nearest first: key(a, box) orders a node's
** children (smaller first) and skips a node or element whose box it gives
** +infinity, asked again just before each child is entered; visit(a,
** element) for every element not skipped, a non-zero result ending the walk
** (and returned).  Reads the tree only, so threads may walk it at once.
*/
int32_t PVQueryTreeWalk(const MeshQueryTree *tree, void *a, double (*key)(void *a, const float *box),
                        BoxTreeVisitFn visit);
/* A query's result written to the outputs given (each may be null). */
/* The query's boxTree, elements and elementCount from the mesh's query tree; raises 0x80000002. */
void PVQueryUseTree(MeshQuery *query);
void PVQueryWrite(const MeshQuery *query, double *distanceOut, double distance,
                  Vector *positionOut, Vector *normalOut, double *uvOut);
/* The nearest-first ray walk (pvotwalk.cpp): as MeshOTEnumerateRay (line: as
** MeshOTEnumerateLine), children entered nearest first, nodes whose part of
** the ray lies beyond shape->farT (|t| in line mode) pruned; the visitor may
** lower shape->farT as it finds hits.  shape is set up by the caller. */
int32_t PVOTEnumerateRayNearest(MeshOT *tree, uint32_t layers, OTShape *shape, int32_t line,
                                OTVisitFunc visitor);
/* The box test of that walk: 1 with key the nearest |t| of the ray's (line's) part in the box. */
int32_t PVRayPart(const OTShape *shape, const float *min, const float *max, int32_t line,
                  double *key);
/* Debug builds: a failed-check line when the caller is not on the main thread. */
void PVCheckMainThread(const char *what);
/* Prepares a shape block for PVOTEnumerateRayNearest (farT +infinity). */
void PVOTShapeInit(OTShape *shape, const Vector *origin, const Vector *direction,
                   const Vector *scale, void *user);

/* The data block of the distance queries' octree walks: the search box and the query. */
typedef struct PVDistBlock {
  BBox *searchBox;
  MeshQuery *query;
} PVDistBlock;
/* The distance queries' node and polygon box test and polygon visitor (pvdist.cpp). */
int32_t MeshDistNodeTest(void *block, const float *min, const float *max);
int32_t MeshDistVisitPolygon(void *block, Polygon *polygon);

/*
** One polygon at a time generated into buffers of its own (pvpolyvrts.cpp):
** PVPolyBufInit makes the PolyVBuf over count attributes of one mode
** (kinds[i]; a POLYVB_VMAP attribute takes map); PVPolyBufGen writes the
** polygon, growing the buffers as needed, with attribute 0's primitive and
** vertex counts (0 when it gives no vertices); PVPolyBufCopy copies count
** elements of size bytes of an attribute out; PVPolyBufFree frees it all.
** Raise 0x80000002.
*/
typedef struct PVPolyBuf {
  Mesh *mesh;
  VMap *map;
  PolyVBuf *buf;
  PolyVBufAttr attr[4];
  int32_t attrCount;
  uint32_t capPrims, capVerts;
} PVPolyBuf;
void PVPolyBufInit(PVPolyBuf *pb, Mesh *mesh, uint32_t mode, const uint32_t *kinds, int32_t count,
                   VMap *map);
int32_t PVPolyBufGen(PVPolyBuf *pb, Polygon *polygon, uint32_t *prims, uint32_t *verts);
void PVPolyBufCopy(PVPolyBuf *pb, int32_t attribute, void *to, uint32_t count, size_t size);
void PVPolyBufFree(PVPolyBuf *pb);

/* The process-wide scratch of MeshVBGetPolyVrts freed (the unit's shut-down), or dropped
** when it was made for a mesh being destroyed. */
void PVPolyVrtsStop(void);
void PVPolyVrtsForget(Mesh *mesh);
/* The hit-test cache's table freed whatever its count (the unit's shut-down); a mesh being
** destroyed emptied out of it (the cache then answers for no mesh until its last closing). */
void PVHitCacheStop(void);
void PVHitCacheForget(Mesh *mesh);

/* ---- Edge lists of the modelling tools (pvedgelist.cpp) ------------------------------- */

/*
** A directed edge of an edge list, or of an edge hash (whose chain runs
** through the first link).  flags: EDGE_FORWARD may be walked from A to B,
** EDGE_BACKWARD from B to A; both: an inner edge.  state: EDGE_VISITED while
** chaining.  Made zero-filled, freed with FreeHeap.
*/
struct Edge {
  ENode link;
  Polygon *polygon;
  Vertex *A;
  Vertex *B;
  uint32_t flags;
  uint32_t state;
  void *data;  /* the tools' own word and two scratch words, zero at creation */
  void *s0, *s1;
};
static_assert(offsetof(Edge, link) == 0 && offsetof(Edge, polygon) == 16 &&
                  offsetof(Edge, A) == 24 && offsetof(Edge, B) == 32 &&
                  offsetof(Edge, flags) == 40 && offsetof(Edge, state) == 44 &&
                  offsetof(Edge, data) == 48 && sizeof(Edge) == 72,
              "Edge layout");

/* The first node of an edge list and the node after e (null at the end). */
static inline Edge *PVEdgeFirst(EList *list) {
  return list->head->succ ? (Edge *)list->head : NULL;
}
static inline Edge *PVEdgeNext(Edge *e) {
  return e->link.succ && e->link.succ->succ ? (Edge *)e->link.succ : NULL;
}

/*
** Polygon box tree (pvpolytree.cpp).  An item of the element array is the
** box tree's element: its first field is the link the box tree chains it
** by.  The per-polygon slot (key 'POLY' on the root mesh) holds a
** PolyTreePolyValue.
*/
typedef struct PolyTreeItem {
  struct PolyTreeItem *next;
  Polygon *polygon;
} PolyTreeItem;

typedef struct PolyTreePolyValue {
  float box[6];    /* minimum x, y, z, maximum x, y, z */
  float normal[3]; /* (p1 - p0) x (pl - p0), normalised */
} PolyTreePolyValue;

struct PolyTree {
  Mesh *mesh;
  BoxTree *boxTree;      /* null until built */
  uint32_t invalid;      /* 1 re-sort, 2 rebuild */
  uint32_t itemCounter;  /* items filled so far */
  uint32_t polygonCount; /* length of items */
  PolyTreeItem *items;
  float meshBox[6];
  Xtra *slot; /* PolyTreePolyValue per polygon */
};

/* The record a box tree (or the UV quadtree) is handed as its test and
** visit context: the caller's node test (box minimum, maximum: 3 floats,
** 2 for UV trees) and element visitor with their client. */
typedef struct PVTreeAdapter {
  void *client;
  void *first; /* the mesh of a polygon tree, the UV map of a UV tree */
  PolyTreeTestFn test;
  PolyTreeVisitFn visit;
} PVTreeAdapter;

/*
** The UV quadtree (pvuvtree.cpp): items are caller records whose first
** field is the next link; boxes are six floats (u, v, w minimum, then
** maximum), u and v steering the split.  The root holds every item until
** UVPolyTreeBuild (once, under the lock; built published by release).
*/
typedef struct UVQuadNode {
  float box[6];
  void *items;
  struct UVQuadNode *child[4]; /* quadrant: 1 right of the centre in u, + 2 above it in v */
  struct UVQuadNode *parent;
  int32_t childCount;
} UVQuadNode;
typedef const float *(*UVQuadBoxFn)(void *client, const void *item, float *scratch);
typedef int32_t (*UVQuadTestFn)(const void *client, const float box[6]);
typedef int32_t (*UVQuadVisitFn)(void *client, const void *item);
typedef void (*UVQuadNodeFn)(void *client, UVQuadNode *node);
typedef void (*UVQuadFreeFn)(void *client, void *item);
typedef struct UVQuadTree {
  UVQuadNode root;
  MTCriticalSection lock;
  UVQuadBoxFn bounds;
  void *client;
  uint32_t built;
  int32_t depth;
} UVQuadTree;
/* Builds the tree when not built; a failure puts every item back on the root and goes to the caller's frame. */
void UVPolyTreeBuild(UVQuadTree *tree);
/* With a test: builds, then walks the root; without: an unbuilt tree's root chain only. The first non-zero visit. */
int32_t UVPolyTreeEnumerateRoot(UVQuadTree *tree, void *client, UVQuadTestFn test, UVQuadVisitFn visit);
int32_t UVPolyTreeEnumerateNode(UVQuadTree *tree, UVQuadNode *node, void *client, UVQuadTestFn test,
                                UVQuadVisitFn visit, UVQuadNodeFn nodeFn);
/* The test adapter: the PVTreeAdapter's test with the box's minimum and maximum. */
int32_t UVPolyTreeVisitRoot(const void *adapter, const float box[6]);
/* Frees the node's children and their subtrees (items untouched). */
void QuadTreeFreeNode(UVQuadNode *node);
/* Frees the node's children with their subtrees, freeItem (or nothing) on each of their items. */
void UVPolyTreeFreeNode(UVQuadTree *tree, UVQuadNode *node, UVQuadFreeFn freeItem);
void UVPolyTreeFreeChildren(UVQuadTree *tree, UVQuadFreeFn freeItem);
/* Flattens a built tree (every item back on the root, built 0), then pushes the item on the root. */
void UVPolyTreeAddItem(UVQuadTree *tree, void *item);

struct UVPolyTree {
  VMap *map;
  Mesh *mesh;
  UVQuadTree *quad; /* null until built */
  uint32_t invalid; /* 1 re-sort, 2 rebuild */
  uint32_t itemCounter;
  uint32_t polygonCount;
  PolyTreeItem *items;
  PolyVBuf *scratch;
  PolyVBufAttr attr; /* {wire, map values, the UV map} */
  float (*boxes)[6]; /* each item's UV box, made when it is added */
};
/* The UV box {u, v, 0} .. {u, v, 0} of an item's polygon (zeros when none); context the UVPolyTree. */
const float *UVPolyTreeElementBounds(void *context, const void *element, float *out);
/* Polygon visitor with the UVPolyTree as data: surface polygons of three points or more get the next item. */
int32_t UVPolyTreeAddPolygon(Polygon *polygon, void *context, void *);

/* A UV-space buffer (pvuvvbuf.cpp) and its per-polygon slot. */
typedef struct UVPolyVBufSlot {
  uint32_t wireCount, fillCount, triCount;
  float *wire;
  float *fill;
  uint32_t *triangles;
  float min[2], max[2];
} UVPolyVBufSlot;
struct UVPolyVBuf {
  VMap *map;
  Mesh *mesh;
  Xtra *slot;
  int32_t wireCount, fillCount, triCount;
  float *wire;
  float *fill;
  uint32_t *triangles;
};
/* The UV symmetry's axis word (0 to 2) and offset (pvsymglobal.cpp). */
void PVUVSymAxis(int32_t *axis, float *offset);

/* Box test adapter: test(client, box, box + 3) of a six-float box. */
int32_t PVTreeTestAdapter(const void *adapter, const float box[6]);
/* Visitor adapter: visit(client, first, item's polygon, item) of a PolyTreeItem. */
int32_t PVTreeVisitAdapter(void *adapter, const void *item);
/* The item array made anew for n items when its length differs (1 then); raises 0x80000002. */
int32_t PVTreeItemsResize(PolyTreeItem **items, uint32_t *count, uint32_t n);
/* Polygon box tree builder (polygon visitor, data: the PolyTree). */
int32_t PolyTreeFillVisit(Polygon *polygon, void *tree, void *);

#endif
