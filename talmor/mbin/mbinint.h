/*
** The records of the mesh-bin unit (see talmor/mbin.h).
**
** A cache owns the bins of one mesh item (or of one bare mesh) in a hash
** keyed by the descriptor's string hash, the mask tree the descriptors are
** built from, and the last-lookup memo.  Every cache is on the global list
** (gMBin.caches, under gMBin.lock).  Layer tables are built and dropped
** under the lock; a table dropped while a walk reads it goes to the
** retired list, freed when the last walk ends.
*/
#ifndef TALMOR_MBIN_MBININT_H
#define TALMOR_MBIN_MBININT_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include <brevik/btree.h>
#include <brevik/hash.h>
#include <brevik/mt.h>
#include <brevik/ord.h>
#include <brevik/port.h>
#include <brevik/xtra.h>

#include "talmor/eval.h"
#include "talmor/mbin.h"

typedef struct MaskTreeNode {
  Ord children;      /* MaskTreeNode * */
  uint32_t tagType;  /* 'MATR', 'PART', 'PICK' or another */
  char *tag;         /* heap copy, may be null */
  CineItem *maskItem;
  CineItem *group;
  int32_t groupIndex;
  int32_t applies;
} MaskTreeNode;

/* One client record of a bin (a viewport surface). */
typedef struct MeshBinClient {
  void *data;
  int32_t valid;
  MeshBinClientFree freeFn;
  MeshBinClientNotify notify;
  CineItem *key;
} MeshBinClient;

/* One recorded shading state (render or viewport). */
typedef struct MeshBinStateSet {
  int32_t valid;
  int32_t displaced;
  int32_t filled;
  Ord lists[7];
} MeshBinStateSet;

/* A layer table: entry 0 the root's children, entry i + 1 mask group i's. */
typedef struct MeshBinLayerTable {
  uint32_t count;
  Ord **entries;
} MeshBinLayerTable;

struct MeshBinCache {
  MeshBinCache *next, *prev; /* the global list */
  Mesh *mesh;
  CineItem *item;
  CineItem *root;
  CineItem *selfShader;
  Hash *bins;
  XConGroup *group; /* the bins' group in the 'MBIN' container (caches with an item) */
  Ord binList;
  Ord maskTree; /* top-level MaskTreeNode * */
  uint32_t nodeCount;
  int32_t currentGroup;
  int32_t validated;
  int32_t selfFetched;
  int32_t freeing;
  MeshBin *lastBin;
  const char *lastTags[3]; /* MATR, PART, PICK of the last lookup, by address */
  MTLock scanLock;
  Cinema *scene; /* the item's scene when the cache was made */
  /* What every lookup adds, gathered once per validation or tree change. */
  Ord folders;      /* the folders under the root, any depth */
  CineItem *local;  /* the item's local shader */
  int32_t extrasValid; /* atomic loads and stores */
};

/*
** A bin is an item of its cache's group in the 'MBIN' extra-data container,
** which keeps the item's slot array in the record's third pointer-sized
** field: xtra stays there (see the assertion below the record).
*/
struct MeshBin {
  MeshBin *hashNext;
  MeshBinCache *cache;
  void **xtra; /* the 'MBIN' container's slot array; written by that unit only */
  void *tcData;
  int32_t tcFlag;
  MeshBinClient primary;
  Ord clients; /* MeshBinClient *, by key address */
  MeshBinLayerTable *table; /* atomic loads and stores */
  MeshBinStateSet viewState, renderState;
  CineItem *item;
  Ord maskItems;
  Ord maskGroups; /* by CineItemIdentHash */
  char *tags[3];  /* MATR, PART, PICK kept */
  char *desc;
  uint32_t descLength, descCapacity;
  int32_t cursor;
  uint32_t tagKinds;
  double smooth[5];
  char *name;
  int32_t smoothValid, smoothBusy;
  int32_t vfCount;
  int32_t numPol;
  int32_t lock;
  uint32_t flags;
  int32_t tableValid; /* atomic loads and stores */
  int32_t avbValid;
  uint32_t polStamp, resetStamp;
  uint32_t nameCapacity;
  double furAmplitude;
  uint32_t displaced, furry;
  PMap *nodal; /* key item -> Ord of MeshBinNodalOffsets *, made on first use */
  int32_t member; /* an item of its cache's container group */
};
static_assert(offsetof(MeshBin, xtra) == 2 * sizeof(void *), "the extra-data container owns the third field");

/* The per-group record of bins whose descriptor holds the group's code. */
typedef struct MeshBinGroupBins {
  CineItem *group;
  Ord bins;
} MeshBinGroupBins;

/* The evaluation context this unit evaluates a scene with. */
typedef struct MBinSceneEval {
  Cinema *scene;
  CineEval *eval;
} MBinSceneEval;

/* The scratch of one lookup. */
typedef struct BinningState {
  CineItem *item;
  Ord maskItems;
  Ord maskGroups;
  const char *tags[3];
  char *desc;
  uint32_t length, capacity;
  int32_t cursor;
  uint32_t tagKinds;
} BinningState;

#define MBIN_UNDETERMINED 0xFFFFFFFFu
#define MBIN_TAG_MATR 0x4D415452u
#define MBIN_TAG_PART 0x50415254u
#define MBIN_TAG_PICK 0x5049434Bu

struct ShadeContextState {
  std::atomic<int32_t> starts{0};
  MTLock lock = nullptr;
  MeshBinCache *caches = nullptr; /* head of the global list */
  Xtra *itemSlot = nullptr;       /* MeshBinCache * per item */
  Ord bare;                       /* the bare-mesh caches (no item) */
  Xtra *groupIndexSlot = nullptr; /* group index + 1 per item */
  Xtra *groupBinsSlot = nullptr;  /* MeshBinGroupBins * per group */
  XCon *con = nullptr;            /* 'MBIN': extra data of the bins, one group per cache */
  Port *port = nullptr;
  Cinema *scene = nullptr;
  CineAction *action = nullptr; /* the edit action listened to, of actionScene */
  Cinema *actionScene = nullptr;
  CineEval *eval = nullptr;
  double time = 0.0;
  uint32_t updateFilter = 0;
  int32_t depth = 0;
  int32_t automatic = 0;
  int32_t clientCode = 0;
  int32_t smoothing = 1;
  MBinTamborFunc tambor = nullptr;
  MBinEnvChannelChangeFunc envChange = nullptr;
  MBinGLClipInvalidate clipInvalidate = nullptr;
  std::atomic<int32_t> walks{0};
  Ord retired; /* MeshBinLayerTable * */
  Ord evals;   /* MBinSceneEval *, one per scene */
  ChannelTracker *tracker = nullptr; /* on the current scene */
  Ord queued;  /* announcements of binning workers, for the main thread */
};
extern ShadeContextState gMBin;

/* Prints the failed-check line of the unit (the operation goes on). */
#define MBIN_FAIL(a, b) DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "mbin", (int)__LINE__, (a), (b))

/* mbincache.cpp */
void MBin_JoinGroup(MeshBin *bin);
void MBin_Lock(void);
void MBin_Unlock(void);
void MBin_HashAdd(MeshBinCache *cache, MeshBin *bin);
void MBin_HashRemove(MeshBinCache *cache, MeshBin *bin);
void MBin_CollectBins(MeshBinCache *cache, Ord *out);
typedef int32_t (*MBinCacheTest)(MeshBinCache *cache, void *data);
void MBin_CollectCaches(Ord *out, MBinCacheTest test, void *data);
void MBin_WithList(void (*fn)(Ord *list, void *data), void *data);
void MBin_Announce(uint32_t event, MeshBin *bin);
/* 1 when bins' smoothing is evaluated on the calling thread: the switch is on and the thread has
   no suspension armed (MeshSmoothingSuspendArmed). */
int32_t MBin_Smoothing(void);
void MBin_DeliverQueued(void); /* main thread */
CineItem *MBin_ResolveRoot(MeshBinCache *cache);
CineItem *MBin_RootOfItem(CineItem *item);
int32_t MBin_Usable(MeshBinCache *cache); /* item, root, not freeing */
void MBin_DestroyBin(MeshBin *bin);
void MBin_FreeCache(MeshBinCache *cache);
void MBin_GroupBinsRemove(MeshBin *bin);
void MBin_GroupBinsAdd(MeshBin *bin);
Cinema *MBin_CacheScene(MeshBinCache *cache);
void MBin_ForEachBin(MeshBinCache *cache, void (*fn)(MeshBin *bin, void *data), void *data);
void MBin_SetGroupIndex(CineItem *group, int32_t index);

/* mbinbins.cpp */
void MBin_ValidateCache(MeshBinCache *cache);
void MBin_FreeMaskTree(MeshBinCache *cache);
int32_t MBin_TagsMatch(MeshBin *bin, Polygon *polygon, Mesh *mesh);
int32_t MBin_ItemTest(MeshBin *bin, CineItem *item, int32_t gl);

/* mbinlayers.cpp */
void MBin_FreeTable(MeshBin *bin); /* under the lock */
void MBin_DrainRetired(void);      /* under the lock, or with no walk left */
MeshBinLayerTable *MBin_BuildTable(MeshBin *bin);
int32_t MBin_MaskGroupPos(MeshBin *bin, CineItem *group);

/* mbinstate.cpp */
void MBin_FreeStateLists(MeshBinStateSet *set);
void MBin_ChannelChange(void *data, CineItem *item, int32_t channel, int32_t flags);
void MBin_TrackerValidated(void); /* mbincache.cpp */

/* mbinfacts.cpp */
void MBin_FreeNodal(MeshBin *bin);
void MBin_NodalPortListener(void *key, void *clientData, uint32_t event, uint64_t data);
void MBin_DropNodalKey(CineItem *layer);

/* mbinclient.cpp */
void MBin_NotifyClients(MeshBin *bin, int32_t code);
void MBin_FreeClients(MeshBin *bin);

#endif
