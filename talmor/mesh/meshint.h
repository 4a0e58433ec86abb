/*
** The mesh library's records and its internal operations.
**
** The records below are the layouts the library and its tests rely on; the
** static_asserts keep their field order and sizes.
*/
#ifndef TALMOR_MESH_MESHINT_H
#define TALMOR_MESH_MESHINT_H

#include <stddef.h>
#include <stdint.h>

#include <brevik/btree.h>
#include <brevik/hash.h>
#include <brevik/mt.h>
#include <brevik/ord.h>
#include <brevik/port.h>
#include <brevik/xtra.h>
#include <brevik/zone.h>

#include "talmor/mesh.h"

/* The header every element record begins with. */
typedef struct MeshElt {
  Mesh *mesh;       /* owning mesh */
  void *link;       /* polygon: copied from; map: parent (virtual: underlying) map */
  void *extraSlots; /* slot array of the element containers */
  uint16_t flags;   /* MESH_ELT_* */
  uint16_t marks;   /* 16 mark bits; 0x400 is the delta mark */
} MeshElt;

struct Vertex {
  MeshElt hdr;
};

struct Polygon {
  MeshElt hdr;
  PolyType *type;
  Vertex **vertices;
  PTag **tags;           /* sorted by type code; null when none */
  uint16_t vertexCount;
  uint16_t tagCount;
};

/* A vertex-map type record (one per code, made on first use). */
typedef struct VMapTypeRec {
  struct VMapTypeRec *next; /* the process-wide list, in order of creation */
  struct VMapTypeRec *prev;
  uint32_t code;
  const char *feature;      /* the vertex feature's ident (its name) */
  BZ *valueZone;            /* value entries: header + dimension floats */
  int32_t dimension;
  uint32_t flags;
} VMapTypeRec;

/* A shared public-name record of vertex maps. */
typedef struct VMapName {
  char *name;
  uint32_t type;
  uint32_t refs;
  uint32_t flags; /* 0x1 temporary */
} VMapName;

/* A value entry; removed keys are the same record without floats. */
typedef struct VMapEntry {
  struct VMapEntry *next;
  void *key1;
  void *key2;
  float values[1]; /* dimension floats (none for dimension 0) */
} VMapEntry;
/* Rounded up so that every entry of a zone stays pointer-aligned. */
#define VMAP_ENTRY_SIZE(dim) \
  ((offsetof(VMapEntry, values) + sizeof(float) * (size_t)(dim) + 7) & ~(size_t)7)

/*
** A vertex map: stored tables, or with MESH_ELT_VIRTUAL a virtual record
** (the header's link is then the underlying map).
*/
struct VMap {
  MeshElt hdr;
  VMapTypeRec *type;
  VMapName *name;
  union {
    struct {
      Hash *values;
      Hash *removed; /* only with a parent */
      void *unused;
    } stored;
    struct {
      VMapEvaluateFunc evaluate;
      VMapReleaseFunc release;
      void *data;
    } virt;
  } u;
  uint32_t userFlags;
};

/* One element list. */
typedef struct MeshEltList {
  Ord elements;
  Ord spares;          /* pairs {appended position, replaced element}, in order of replacement */
  XConGroup *group;    /* the root's group of the kind's container */
  uint32_t deletedCount;
  /* Positions of the live elements, rebuilt on demand for index lookups
  ** while deletions are pending; valid for liveCount elements and while no
  ** element of any mesh changed its deleted flag since liveEpoch. */
  uint32_t *live;
  uint32_t liveCapacity;
  uint32_t liveOf;     /* the list's count when the table was built */
  uint32_t liveCount;
  uint64_t liveEpoch;
} MeshEltList;

/* A default tag of a mesh. */
typedef struct MeshDefTag {
  uint32_t type;
  char *text;
} MeshDefTag;

/* A polygon tag record. */
struct PTag {
  char *text;
  uint32_t type;
  uint32_t refs;
  void *scratch;
};

typedef int32_t (*MeshMetaLockFunc)(void *data, Mesh *mesh);

/*
** The copies made in an open batch: element to copy, open addressing with
** linear probing over capacity pairs (key, copy; a null key is free), the
** capacity a power of two kept at most three quarters full.
*/
typedef struct MeshCopyMap {
  void **slots;
  uint32_t capacity, count;
} MeshCopyMap;

struct Mesh {
  Mesh *next, *prev;            /* the process-wide mesh list */
  void *extraSlots;             /* as an item of the 'MESH' container */
  XConGroup *meshGroup;         /* the root's 'MESH' group */
  Ord instances;                /* root: itself, then every instance */
  Mesh *source;
  Mesh *stroke;
  Mesh *root;
  void *undoContext;
  uint32_t lockCount;
  uint32_t flags;
  uint32_t delta;
  uint32_t editMode;
  MeshEltList lists[3];
  Ord deltaPolygons;
  Ord deltaPoints;
  uint32_t deltaMode;
  void *iupdateUndo;
  VMap *editablePositions;
  VMap *readablePositions;
  Ord virtualMaps;
  Port *port;
  MeshCopyMap copyMap;         /* the open batch's copies */
  uint32_t batchDepth;          /* all bits set while created or destroyed */
  uint32_t pending;
  Ord defaultTags;              /* MeshDefTag records */
  MeshMetaLockFunc metaLockTest;
  void *metaLockData;
  uint32_t metaLockOn;
  uint32_t metaFast;
  void *mutex;
  uint16_t strokeFlags;
  uint32_t copyMask;
  MeshTracker *tracker;
  Ord trackers;
};

/* A tracker's change list. */
struct MeshTrackerList {
  Hash *points;
  Hash *polygons;
  uint32_t changes;
  uint32_t refs;
};

/* An entry of a change list's tables. */
typedef struct MeshTrackEntry {
  struct MeshTrackEntry *next;
  void *element;
  uint32_t kind;
  uint32_t flags;
} MeshTrackEntry;

struct MeshTracker {
  Mesh *mesh;
  Ord lists;
  MeshTrackerList *current;
  uint32_t flags; /* 0x1 active, 0x2 locked */
  uint32_t refs;
  MeshTracker *parent;
  Ord children;
  uint32_t filter;
};

#define MESH_BATCH_BUILDING 0xFFFFFFFFu
#define TRACKER_ACTIVE 0x1
#define TRACKER_LOCKED 0x2

static_assert(offsetof(MeshElt, extraSlots) == 2 * sizeof(void *), "third field: slot array");
static_assert(offsetof(MeshElt, flags) == 24 && offsetof(MeshElt, marks) == 26, "header words");
static_assert(sizeof(MeshElt) == 32, "element header");
static_assert(sizeof(Vertex) == 32, "point record");
static_assert(offsetof(Polygon, type) == 32 && offsetof(Polygon, vertices) == 40 &&
                  offsetof(Polygon, tags) == 48 && offsetof(Polygon, vertexCount) == 56 &&
                  offsetof(Polygon, tagCount) == 58 && sizeof(Polygon) == 64,
              "polygon record");
static_assert(offsetof(VMap, type) == 32 && offsetof(VMap, name) == 40 &&
                  offsetof(VMap, u) == 48 && offsetof(VMap, u.virt.release) == 56,
              "map record");
static_assert(offsetof(Mesh, extraSlots) == 2 * sizeof(void *), "third field: slot array");
static_assert(offsetof(Mesh, instances) == 32 && offsetof(Mesh, source) == 48 &&
                  offsetof(Mesh, root) == 64 && offsetof(Mesh, lockCount) == 80 &&
                  offsetof(Mesh, lists) == 96,
              "mesh record");
static_assert(offsetof(VMapEntry, values) == 24, "value entry");

/* ---- Process-wide state (meshstart.cpp) ------------------------------------- */

typedef struct MeshLib {
  int32_t startCount;
  MTCriticalSection listLock;  /* the process-wide mesh list */
  Mesh *first, *last;
  MTLock registryLock;         /* tags, type records, name records */
  BZ *pointZone;
  BZ *polygonZone;
  BZ *vlistZone[4];            /* point arrays of 1 to 4 entries */
  BZ *removedZone;             /* removed keys */
  XCon *containers[4];         /* 'MESH', 'VERX', 'POLY', 'VMAP' */
  Port *meshesPort;
  Port *vmapsPort;
  BT *tags;                    /* PTag pointers by type, then text */
  BT *tagSets;                 /* the shared tag arrays of polygons (meshtag.cpp) */
  VMapTypeRec *typeFirst, *typeLast;
  Ord names;                   /* VMapName records by name bytes, then type */
  Mesh *clipboard;
} MeshLib;

extern MeshLib gMeshLib;
extern const char kMeshesSource[];
extern const char kVMapsSource[];

/* The registry lock for the rest of the caller's open frame, released by an armed action. */
void MeshRegistryEnterArmed(void);

/* ---- Internal operations ----------------------------------------------------- */

/* The list in use of a kind (the mesh's own, or the nearest source's). */
MeshEltList *MeshListInUse(Mesh *mesh, int32_t kind);
/* MeshOwnList: the mesh's own list of the kind, copied from the list in use first. */
MeshEltList *MeshOwnList(Mesh *mesh, int32_t kind);
/* Adds an element to the mesh's own list of a kind (owner set, container item). */
void MeshAddElement(Mesh *mesh, int32_t kind, void *element);
/* Destroys a record through the kind table. */
void MeshDestroyElement(int32_t kind, void *element);
/* MeshBatchEnd in the shape of a kind-1 checkpoint action (armed with always 1). */
void MeshBatchEndArm(void *mesh);
/* The batch flush: compaction, the pending bits, the copy map. */
void MeshBatchFlush(Mesh *mesh);
/* Marks a change of some element's deleted flag (index tables go stale). */
void MeshDeletionsChanged(void);
/* The count of those changes so far: caches of live elements built under another are stale. */
uint64_t MeshDeletionEpoch(void);
/* Frees a list's storage (elements, spares, index table). */
void MeshListFree(MeshEltList *list);

/* A failure is being unwound in the current frame. */
int32_t MeshUnwinding(void);
/* Sends a mask on the mesh's port and on "meshes". */
void MeshSendPorts(Mesh *mesh, uint32_t mask);
/* Forgets the cached position maps of every mesh of the chain. */
void MeshChainForgetPositions(Mesh *mesh);

/* Vertex maps (vmap.cpp). */
VMapTypeRec *VMapTypeRecord(uint32_t code);
void VMapPurge(VMap *map);
/* Armed clean-up: removes the map's own continuous entry of the point. */
void VMapEntryRemoveArm(void *map, void *vertex);
void VMapDestroyRecord(VMap *map);
void VMapSendEvent(VMap *map, uint32_t code, const char *name);
void VMapNameRelease(VMapName *name);
VMapName *VMapNameAddRef(VMapName *name);
void VMapFreeTypes(void);
int32_t VMapIsVirtual(const VMap *map);
/* The position map the mesh reads (write 0) or writes (write 1) through. */
VMap *MeshPositionMap(Mesh *mesh, int32_t write);

/* Mesh records (mesh.cpp). */
void MeshOpenPort(Mesh *mesh);
void MeshLinkNew(Mesh *mesh);
void MeshTeardownArm(void *mesh);
void MeshFreeVList(Vertex **list, uint32_t count);

/* Trackers (tracker.cpp). */
MeshTracker *MeshTrackerCreate(Mesh *mesh, MeshTracker *parent);
void MeshTrackerDefineObject(void);

/* Tags (meshtag.cpp): the registry's order. */
int MeshTagCompare(void *userData, const void *key, const void *element);
/* The registry of shared tag arrays, and its end (freeing the arrays left).  Raises as BTCreate. */
BT *MeshTagSetsCreate(void);
void MeshTagSetsDestroy(BT *sets);

/* Settings (meshset.cpp). */
void MeshSettingsReset(void);
void MeshSettingsFree(void);
void MeshDefaultTagsFree(Mesh *mesh);
void MeshDefaultTagsInit(Mesh *mesh);

/* The scene of the item that owns the mesh (its undo context), or null. */
void *MeshSceneContext(Mesh *mesh);

/* ---- Mesh access objects (meshaccess.cpp) ------------------------------------------ */

/* The packet of a "mesh.ro" or "mesh.rw" object. */
typedef struct MeshObjData {
  Mesh *mesh;
  uint8_t flags; /* MESHOBJ_WRITABLE, MESHOBJ_OWNS */
} MeshObjData;

/* Defines "mesh.ro" and "mesh.rw" (the mesh library's start-up). */
void MeshAccessDefineObjects(void);
/* A new mesh object over the mesh with the flags (one reference); null for a null mesh. */
XObject MeshObjectAllocate(Mesh *mesh, uint8_t flags);
/* The packet of a mesh object (looking through translators); null for any other object. */
MeshObjData *MeshObjectData(XObject object);

/* ---- Merge undo records (meshundo.cpp, meshmerge.cpp) ------------------------- */

/* One step of a mesh undo record. */
typedef struct MeshUndoStep {
  void *data;
  MeshUndoApplyFunc apply;
  MeshUndoFreeFunc free;
} MeshUndoStep;

/* The record of one merge: its steps and the incremental-update state. */
struct MeshUndoRecord {
  Mesh *mesh;
  Ord steps;            /* MeshUndoStep records, in the order added */
  struct UndoVirtual *virtualUndo;
  void *releaseData;
  void (*release)(void *data);
  void *interconnect;   /* the adjacency validated by an incremental update */
  Ord queued;           /* elements marked 0x400 when an incremental update starts */
  uint32_t changeBits;
  uint32_t state;       /* MESH_UNDO_NEW, MESH_UNDO_APPLIED, MESH_UNDO_UNDONE */
};

#define MESH_UNDO_UNDONE 0u
#define MESH_UNDO_APPLIED 1u
#define MESH_UNDO_NEW 2u

/* A zero-filled record of the mesh with the change bits; raises 0x80000002. */
MeshUndoRecord *MeshUndoCreate(Mesh *mesh, uint32_t changeBits);
/* MeshUndoAddStep: appends a step; a failure (0x80000002) leaves data the caller's. */
void MeshUndoAddStep(MeshUndoRecord *record, MeshUndoApplyFunc apply, void *data,
                     MeshUndoFreeFunc free);
/* The undo system's callbacks of a record, and those of its virtual undo entry. */
void MeshUndoApply(void *record, int32_t code, void *blockData);
void MeshUndoFree(void *record, int32_t code);
void MeshUndoVirtualApply(void *record);
void MeshUndoVirtualFree(void *record);
/* Frees a record whatever it holds (its virtual entry included). */
void MeshUndoDestroy(MeshUndoRecord *record);
/* The per-kind list merge of instance into target; the number of target elements removed. */
uint32_t MeshMergeList(Mesh *instance, Mesh *target, int32_t kind, MeshUndoRecord *record,
                       MeshTrackerList *changes);
/* Tells the polygon types of the target's polygons that the instance no longer has. */
void MeshMergeRemovedPolygons(Mesh *instance, Mesh *target, MeshTrackerList *changes);
/* The merge of one instance map layered over a map of the target (kind 2's merge operation). */
int32_t MeshMergeMap(VMap *layer, Mesh *instance, Mesh *target, MeshUndoRecord *record,
                     MeshTrackerList *changes);
/* The tracker replay step; one reference of the change list is held by the step. */
void MeshUndoAddTrackerStep(MeshUndoRecord *record, MeshTracker *tracker,
                            MeshTrackerList *changes);
/* Queues a point for the incremental update of the mesh (delta lists, mark 0x400). */
void MeshDeltaQueuePoint(Mesh *mesh, void *interconnect, Vertex *point);
/*
** Closes the delta region of the mesh (sculpt.cpp): the unmarked points of
** the delta polygons join the delta points, marked; each of them then adds
** its unmarked neighbours (unmarked) and its unmarked polygons (marked).
*/
void MeshDeltaExpand(Mesh *mesh, void *interconnect);

/* ---- Position change lists (poschange.cpp) ------------------------------------ */

/* The floats of the map's own continuous entry of the point, made (zeros) when missing. */
float *VMapOwnValues(VMap *map, Vertex *vertex);
/* Frees the chunk records and the worker group (library shut-down). */
void MeshCramShutdown(void);
/* The worker count of threaded walks and writes: the setting, else the processors (meshmark.cpp). */
int32_t MeshWalkWorkers(void);
/* The shares a long list is cut into for the pool: several per worker (meshmark.cpp). */
uint32_t MeshWalkShares(void);


/* ---- Filter stacks, mesh stacks and interactive updates (meshfilt.cpp, meshstack.cpp,
** meshiupd.cpp) -------------------------------------------------------------------------
**
** Lock order of the mesh library, outermost first; a thread holding one of
** these never waits for one above it (docs/ARCHITECTURE.md, "Locks"):
**   1. a scene's own evaluation locks (subsystem 9): a modifier instance's
**      lock, a stripe lock, an evaluation block's lock; a render takes them
**      under M, which it holds while it evaluates its scene
**   2. M: the mesh cache "meshStack" (CacheEnterCS), which is also the mesh
**      meta-data lock and the lock of every "meshStack" evaluation stack
**   3. filter-stack evaluation (gMeshStackLib.evalLock, re-entrant), taken
**      only with M held: every evaluation takes M first and keeps it until
**      it leaves the evaluation lock, so filters run under both
**   3a. a subdivision or multiresolution data's lock (SUBDData, PSUBData:
**      templates, the registration of per-thread grid entries and the
**      computation of regular-quad grids); nothing is validated under it
**   4. leaf locks: the mesh list (gMeshLib.listLock), the registry lock,
**      the queue of freed filter records, semaphores
** Engine locks are released by armed actions.  A filter record freed by
** the cache (from inside the cache's own operations) only joins the queue;
** its mesh is destroyed later by the queue's teardown, which takes M and
** then the evaluation lock itself.
*/

/* The result of one level of a filter stack: the data of its cache slot. */
typedef struct MeshFilterRecord {
  struct CacheSlot *slot;
  Mesh *mesh;
  Mesh *source;      /* a modifier level's input (the record listens to its port) */
  BBox box;
  uint32_t owned;    /* 1: the record destroys the mesh */
  MeshTracker *watch; /* a reference to the owned mesh's own tracker (or null): its mesh
                         field is cleared when the mesh goes another way */
  uint32_t invalid;  /* the input was destroyed or merged into: evaluate again */
  uint32_t stored;   /* the cache holds it */
  struct MeshFilterRecord *nextFreed;
} MeshFilterRecord;

typedef struct MeshStackLib {
  MTCriticalSection evalLock;
  MTLock freedLock;
  struct Cache *cache;         /* "meshStack" */
  int32_t pathIndex;           /* the mesh filter path of the "meshStack" type */
  MeshFilterRecord *freed;     /* records the cache let go, waiting for their teardown */
} MeshStackLib;

extern MeshStackLib gMeshStackLib;

/* The packet of an "mfilt.apply" filter. */
typedef struct MeshApplyData {
  Mesh *mesh;
  uint32_t flags;          /* MESHAPPLY_* */
  char *name;
  MeshFilterRecord *grave; /* carries an owned mesh to the queue of freed records */
  MeshTracker *watch;      /* an owned mesh's tracker reference, handed on with it */
} MeshApplyData;

/* The packet of an "mfilt.legacy" filter. */
typedef struct MeshLegacyData {
  const MeshFilterTable *table;
  void *data;
  uint32_t flags;          /* MESHSTACK_DEFORM */
} MeshLegacyData;

/* The incremental update of a merge record's mesh (meshundo.cpp), as an
** undo application runs it: the start validates the adjacency and opens a
** batch, the end completes the delta lists and closes it. */
void MeshUndoStartIncremental(MeshUndoRecord *record);
void MeshUndoFinishIncremental(MeshUndoRecord *record);

/* The mesh filter interface's identifier. */
extern const GUID kMeshFilterIID;

/* The filter-stack part of the library's start-up and its undoing. */
void MeshStackStartup(void);
void MeshStackShutdown(void);
/* Defines "mfilt.apply", "mfilt.legacy", "mstack.synth" (and "mesh.blend"). */
void MeshFilterDefineObjects(void);
/* Purges the mesh cache and the stacks' limbo, then tears the freed records down. */
void MeshStackPurgeAll(void);
/* Tears down the records the cache let go (takes the evaluation lock). */
void MeshStackDrainFreed(void);
/* Evaluates the stack's levels (under the evaluation lock); the top's record
** is read under the cache lock and its mesh returned; null for an empty stack. */
Mesh *MeshStackEvaluateLevels(struct EvalStack *stack);
/* The mesh filter path object of the stack's top level (no reference), or null. */
XObject MeshStackPathObject(struct EvalStack *stack);

/*
** MeshBlendVisitPairs: the pairs of one kind (0 points, 1 polygons) of the
** equivalence, each selected in the accessors a (its source element) and b
** (its target) through slot 7 of their point or polygon accessor
** interface, then the visitor's slot 3 called; the walk ends at a negative
** answer, which is the result, else the last answer (0 when nothing was
** visited or an object lacks its interface); 0x80000000 for a missing
** object.  The blend objects' enumerations (meshfilt.cpp).
*/
KxResult MeshBlendVisitPairs(struct PModelEquivalence *eq, int32_t kind, XObject a, XObject b,
                             XObject visitor);
/* A new "mstack.synth" object over the stack (one reference of each). */
XObject MeshStackSynthAllocate(struct EvalStack *stack);

#endif
