/*
** Bin caches and bins: the unit's start-up, the global list of caches,
** finding and freeing caches, destroying bins, the per-group records of
** bins, and the shading context.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/mt.h>
#include <brevik/undo.h>

#include "eval/evalint.h"
#include "mbin/mbinint.h"
#include "talmor/eval.h"
#include "talmor/imesh.h"
#include "talmor/mesh.h"
#include "talmor/pvmath.h"
#include "talmor/shade.h"

/* Armed clean-ups in the exact type of their actions. */
static void OrdFreeArm(void *ord) { OrdFree((Ord *)ord); }

ShadeContextState gMBin;

static const int32_t kRenderType = 9, kInstanceType = 7, kMeshType = 4, kGroupType = 1;

void MBin_Lock(void) { MTLockLock(gMBin.lock); }
void MBin_Unlock(void) { MTLockUnlock(gMBin.lock); }

/*
** A cache's bins hash changes under the lock, so that walks over every
** cache (layer-table drops) never meet a binning worker's change.
*/
void MBin_HashAdd(MeshBinCache *cache, MeshBin *bin) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  MBin_Lock();
  CkptArm0(1, MBin_Unlock);
  HashAdd(cache->bins, bin);
  CkptEnd();
}

void MBin_HashRemove(MeshBinCache *cache, MeshBin *bin) {
  MBin_Lock();
  HashRemove(cache->bins, bin);
  MBin_Unlock();
}

static void CollectBin(void *data, void *entry) { OrdAppend((Ord *)data, entry); }

/* Appends the cache's bins that collect takes to out, under the lock.  Raises. */
static void CollectWith(MeshBinCache *cache, HashEnumFunc collect, Ord *out) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  MBin_Lock();
  CkptArm0(1, MBin_Unlock);
  HashEnumerate(cache->bins, collect, out);
  CkptEnd();
}

/* Appends the cache's bins to out, under the lock.  Raises. */
void MBin_CollectBins(MeshBinCache *cache, Ord *out) { CollectWith(cache, CollectBin, out); }

/*
** Announces event on "mbinPort" with the bin as data.  Ports deliver on one
** thread at a time, so a binning worker's announcements wait in a queue
** (under the lock) that the main thread delivers, in order, before its
** own next announcement and when it lists or enumerates bins; a bin that
** goes is taken out of the queue first.
*/
typedef struct QueuedEvent {
  uint32_t event;
  MeshBin *bin;
} QueuedEvent;

void MBin_DeliverQueued(void) {
  if (!gMBin.port || !MTSysMainThread())
    return;
  for (;;) {
    MBin_Lock();
    QueuedEvent *q = gMBin.queued.count ? (QueuedEvent *)OrdShift(&gMBin.queued) : NULL;
    MBin_Unlock();
    if (!q)
      return;
    QueuedEvent e = *q;
    FreeHeap(q, sizeof *q);
    PortNotify(gMBin.port, NULL, e.event, (uint64_t)(uintptr_t)e.bin);
  }
}

void MBin_Announce(uint32_t event, MeshBin *bin) {
  if (!gMBin.port)
    return;
  if (MTSysMainThread()) {
    MBin_DeliverQueued();
    PortNotify(gMBin.port, NULL, event, (uint64_t)(uintptr_t)bin);
    return;
  }
  QueuedEvent *q = (QueuedEvent *)StdAlloc(sizeof *q);
  q->event = event;
  q->bin = bin;
  if (CKPT_BEGIN()) {
    FreeHeap(q, sizeof *q);
    CkptPropagate();
    return;
  }
  MBin_Lock();
  CkptArm0(1, MBin_Unlock);
  OrdAppend(&gMBin.queued, q);
  CkptEnd();
}

/* Takes the bin's queued announcements out (it is going). */
static void Unqueue(MeshBin *bin) {
  MBin_Lock();
  for (uint32_t i = gMBin.queued.count; i-- > 0;) {
    QueuedEvent *q = (QueuedEvent *)gMBin.queued.elements[i];
    if (q->bin == bin) {
      OrdRemove(&gMBin.queued, NULL, (int)i);
      FreeHeap(q, sizeof *q);
    }
  }
  MBin_Unlock();
}

/* Appends to out the caches of the global list that pass test (every cache for a null test).  Raises. */
void MBin_CollectCaches(Ord *out, MBinCacheTest test, void *data) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  MBin_Lock();
  CkptArm0(1, MBin_Unlock);
  for (MeshBinCache *c = gMBin.caches; c; c = c->next)
    if (!test || test(c, data))
      OrdAppend(out, c);
  CkptEnd();
}

/* Runs fn with an empty scratch list, freed afterwards; a failure inside ends fn quietly. */
void MBin_WithList(void (*fn)(Ord *list, void *data), void *data) {
  Ord list;
  OrdInit(&list);
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL); /* the armed action freed the list */
    return;
  }
  CkptArm1(1, OrdFreeArm, &list);
  fn(&list, data);
  CkptEnd();
}

/* ---- Group numbering -------------------------------------------------------------------------- */

void MBin_SetGroupIndex(CineItem *group, int32_t index) {
  if (gMBin.groupIndexSlot)
    XtraSet(gMBin.groupIndexSlot, group, index >= 0 ? (void *)(intptr_t)(index + 1) : NULL);
}

/* MeshBinGroupIndex: the group's index from the last validation, -1 without one. */
int32_t MeshBinGroupIndex(CineItem *group) {
  if (!group || !gMBin.groupIndexSlot)
    return -1;
  return (int32_t)(intptr_t)XtraOptGetDB(gMBin.groupIndexSlot, group) - 1;
}

/* ---- Roots ------------------------------------------------------------------------------------ */

/*
** The cache's shader root, resolved when missing: the item's local shader
** when its "enable" is on in the edit action, else the first render item
** of the item's scene (of the current scene for a bare-mesh cache).
*/
CineItem *MBin_ResolveRoot(MeshBinCache *cache) {
  if (!cache || cache->root)
    return cache ? cache->root : NULL;
  if (cache->item) {
    cache->root = MBin_RootOfItem(cache->item);
  } else if (gMBin.scene) {
    cache->root = CineItemByIndex(gMBin.scene, kRenderType, 0);
  }
  return cache->root;
}

/* The root of an item's cache: its enabled local shader, else its scene's first render item. */
CineItem *MBin_RootOfItem(CineItem *item) {
  CineItem *local = ItemGetLocalShader(item);
  if (local) {
    CineAction *edit = CineActionGetDefault(CineItemContext(local), CINE_ACTION_EDIT);
    if (edit && CineActionValueInt(edit, local, TLAYER_CHAN_ENABLE, 0.0))
      return local;
  }
  return CineItemByIndex(CineItemContext(item), kRenderType, 0);
}

/* A cache that takes part in enumerations: item and root set, not being freed. */
int32_t MBin_Usable(MeshBinCache *cache) {
  return cache && !cache->freeing && cache->item && MBin_ResolveRoot(cache);
}

/* The scene a cache works in: its root's, else the current one. */
Cinema *MBin_CacheScene(MeshBinCache *cache) {
  CineItem *root = MBin_ResolveRoot(cache);
  return root ? CineItemContext(root) : gMBin.scene;
}

/* ---- Per-group records ------------------------------------------------------------------------ */

static MeshBinGroupBins *GroupBins(CineItem *group, int32_t create) {
  if (!gMBin.groupBinsSlot || !group)
    return NULL;
  MeshBinGroupBins *r = (MeshBinGroupBins *)XtraOptGetDB(gMBin.groupBinsSlot, group);
  if (!r && create) {
    r = (MeshBinGroupBins *)StdAlloc(sizeof *r);
    memset(r, 0, sizeof *r);
    r->group = group;
    OrdInit(&r->bins);
    XtraSet(gMBin.groupBinsSlot, group, r);
  }
  return r;
}

/* The slot's free callback: the group leaves the mask groups of its bins, which drop their tables. */
static void FreeGroupBins(void *value, void *) {
  MeshBinGroupBins *r = (MeshBinGroupBins *)value;
  MBin_Lock();
  for (uint32_t i = 0; i < r->bins.count; i++) {
    MeshBin *bin = (MeshBin *)r->bins.elements[i];
    OrdRemoveElt(&bin->maskGroups, r->group);
    MBin_FreeTable(bin); /* its entries follow the mask groups' positions */
  }
  MBin_Unlock();
  OrdFree(&r->bins);
  FreeHeap(r, sizeof *r);
}

/* The bin leaves the records of its mask groups (under the lock: bins of several caches share them). */
void MBin_GroupBinsRemove(MeshBin *bin) {
  MBin_Lock();
  for (uint32_t i = 0; i < bin->maskGroups.count; i++) {
    MeshBinGroupBins *r = GroupBins((CineItem *)bin->maskGroups.elements[i], 0);
    if (r)
      OrdRemoveElt(&r->bins, bin);
  }
  MBin_Unlock();
}

/* The bin joins the records of its mask groups (made on first use), under the lock.  Raises. */
void MBin_GroupBinsAdd(MeshBin *bin) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  MBin_Lock();
  CkptArm0(1, MBin_Unlock);
  for (uint32_t i = 0; i < bin->maskGroups.count; i++) {
    MeshBinGroupBins *r = GroupBins((CineItem *)bin->maskGroups.elements[i], 1);
    if (r && OrdSearch(&r->bins, bin, ComparePointers) < 0)
      OrdInsert(&r->bins, bin, ComparePointers);
  }
  CkptEnd();
}

/* ---- Bins ------------------------------------------------------------------------------------- */

static void CollectMember(void *data, void *entry) {
  if (__atomic_load_n(&((MeshBin *)entry)->member, __ATOMIC_ACQUIRE))
    OrdAppend((Ord *)data, entry);
}

/*
** The 'MBIN' enumerator, run under the container's lock: the member bins of
** the group's cache, listed under the unit's lock and handed on after it is
** left (the container's callbacks may call back into this unit).  A bin
** becomes a member only after the container took it, and stops being one
** before the container lets it go, so each bin handed on is managed.
** Raises 0x80000002.
*/
static void EnumBins(void *groupKey, XConItemFunc callback) {
  MeshBinCache *cache = (MeshBinCache *)groupKey;
  if (!cache->bins || !cache->group)
    return;
  Ord members;
  OrdInit(&members);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, OrdFreeArm, &members);
  CollectWith(cache, CollectMember, &members);
  for (uint32_t i = 0; i < members.count; i++)
    callback(cache->group, members.elements[i]);
  CkptEnd();
}

/* Makes a new bin an item of its cache's container group.  Raises 0x80000002. */
void MBin_JoinGroup(MeshBin *bin) {
  if (!bin->cache->group)
    return;
  XConAddItem(bin->cache->group, bin);
  __atomic_store_n(&bin->member, 1, __ATOMIC_RELEASE);
}

/* MeshBinAllocXtra, MeshBinAllocXtraF: see mbin.h. */
Xtra *MeshBinAllocXtra(int32_t size) { return MeshBinAllocXtraF(size, NULL, NULL); }

Xtra *MeshBinAllocXtraF(int32_t size, XtraFreeFunc freeFn, void *freeData) {
  return XtraAlloc((int32_t)MBIN_XTRA_KEY, NULL, size, freeFn, freeData);
}

/*
** Destroys a bin: announced as MBINe_DESTROY, its clients' data freed, its
** layer table freed under the lock, its records released; the cache's memo
** forgets it.  The caller has taken it out of the cache's hash.
*/
void MBin_DestroyBin(MeshBin *bin) {
  MeshBinCache *cache = bin->cache;
  Unqueue(bin);
  MBin_Announce(MBINe_DESTROY, bin);
  if (__atomic_load_n(&bin->member, __ATOMIC_ACQUIRE)) {
    __atomic_store_n(&bin->member, 0, __ATOMIC_RELEASE);
    XConRemoveItem(cache->group, bin);
  }
  MBin_FreeClients(bin);
  MBin_Lock();
  MBin_FreeTable(bin);
  MBin_Unlock();
  MBin_FreeStateLists(&bin->viewState);
  MBin_FreeStateLists(&bin->renderState);
  MBin_GroupBinsRemove(bin);
  OrdFree(&bin->maskGroups);
  OrdFree(&bin->maskItems);
  for (int32_t k = 0; k < 3; k++)
    StringFree(bin->tags[k]);
  if (bin->desc)
    FreeHeap(bin->desc, bin->descCapacity);
  if (bin->name)
    FreeHeap(bin->name, bin->nameCapacity);
  MBin_FreeNodal(bin);
  if (cache && cache->lastBin == bin)
    cache->lastBin = NULL;
  OrdRemoveElt(&cache->binList, bin);
  FreeHeap(bin, sizeof *bin);
}

/* Calls fn for every bin of the cache (a copy of the hash's entries, so fn may remove). */
void MBin_ForEachBin(MeshBinCache *cache, void (*fn)(MeshBin *bin, void *data), void *data) {
  if (!cache || !cache->bins)
    return;
  Ord all;
  OrdInit(&all);
  if (CKPT_BEGIN()) {
    CkptPropagate(); /* the armed action freed the copy */
    return;
  }
  CkptArm1(1, OrdFreeArm, &all);
  MBin_CollectBins(cache, &all);
  for (uint32_t i = 0; i < all.count; i++)
    fn((MeshBin *)all.elements[i], data);
  CkptEnd();
}

static void RemoveAndDestroy(MeshBin *bin, void *) {
  MBin_HashRemove(bin->cache, bin);
  MBin_DestroyBin(bin);
}

/* Destroys every bin of the cache and empties its bin list. */
static void DestroyAllBins(MeshBinCache *cache) {
  if (!cache->bins)
    return;
  void *entry;
  HashCursor cursor;
  while ((entry = HashIterate(cache->bins, &cursor, NULL)) != NULL)
    RemoveAndDestroy((MeshBin *)entry, NULL);
  OrdFree(&cache->binList);
}

/* ---- Caches ----------------------------------------------------------------------------------- */

static uint32_t BinHash(const void *entry) { return HashStringIndex(((const MeshBin *)entry)->desc); }

/*
** Frees a cache: taken off the global list; its bins destroyed, its mask
** tree and scan lock freed.  The slot that held it has already let go.
*/
void MBin_FreeCache(MeshBinCache *cache) {
  if (!cache)
    return;
  cache->freeing = 1;
  MBin_Lock();
  if (cache->prev)
    cache->prev->next = cache->next;
  else if (gMBin.caches == cache)
    gMBin.caches = cache->next;
  if (cache->next)
    cache->next->prev = cache->prev;
  cache->next = cache->prev = NULL;
  MBin_Unlock();
  DestroyAllBins(cache);
  MBin_FreeMaskTree(cache);
  if (cache->group)
    XConRemoveGroup(cache->group, 1);
  cache->group = NULL;
  if (cache->bins)
    HashDestroy(cache->bins);
  OrdFree(&cache->binList);
  OrdFree(&cache->folders);
  if (cache->scanLock)
    MTDestroyLock(cache->scanLock);
  FreeHeap(cache, sizeof *cache);
}

static void FreeCacheSlot(void *value, void *) { MBin_FreeCache((MeshBinCache *)value); }

/* Makes and lists a cache of (mesh, item).  Raises; a failure frees what was made. */
static MeshBinCache *MeshBin_InitCache(Mesh *mesh, CineItem *item) {
  MeshBinCache *volatile cache = (MeshBinCache *)StdAlloc(sizeof(MeshBinCache));
  memset(cache, 0, sizeof(MeshBinCache));
  if (CKPT_BEGIN()) {
    if (cache->group)
      XConRemoveGroup(cache->group, 0);
    if (cache->bins)
      HashDestroy(cache->bins);
    if (cache->scanLock)
      MTDestroyLock(cache->scanLock);
    FreeHeap(cache, sizeof(MeshBinCache));
    CkptPropagate();
    return NULL;
  }
  cache->mesh = mesh ? MeshInstRoot(mesh) : NULL;
  cache->item = item ? item : (cache->mesh ? IMeshGetItem(cache->mesh, NULL) : NULL);
  cache->scene = cache->item ? CineItemContext(cache->item) : NULL;
  OrdInit(&cache->maskTree);
  OrdInit(&cache->binList);
  cache->bins = HashCreate(BinHash);
  cache->scanLock = MTCreateLock();
  if (cache->item && gMBin.con)
    cache->group = XConAddGroup(gMBin.con, cache);
  MBin_ResolveRoot(cache);
  DBLSprintf(3, "mbin", "\nMeshBin_InitCache: mbc = %p,  mbc->mesh = %p, mbc->item = %s \n", (void *)cache,
             (void *)cache->mesh, cache->item ? CineItemUniqueName(cache->item) : "(none)");
  CkptEnd();
  MBin_Lock();
  cache->next = gMBin.caches;
  if (gMBin.caches)
    gMBin.caches->prev = cache;
  gMBin.caches = cache;
  MBin_Unlock();
  return cache;
}

/* The bare-mesh cache of a root mesh, or null. */
static MeshBinCache *BareCache(Mesh *mesh) {
  for (uint32_t i = 0; i < gMBin.bare.count; i++)
    if (((MeshBinCache *)gMBin.bare.elements[i])->mesh == mesh)
      return (MeshBinCache *)gMBin.bare.elements[i];
  return NULL;
}

/*
** MeshBinFindCache: see mbin.h.  Raises 0x80000002 when a cache cannot be
** made.
*/
MeshBinCache *MeshBinFindCache(Mesh *mesh, CineItem *item, int32_t create) {
  if (!gMBin.starts.load())
    return NULL;
  if (!item) {
    if (!mesh) {
      MBIN_FAIL("", "");
      return NULL;
    }
    mesh = MeshInstRoot(mesh);
    item = IMeshGetItem(mesh, NULL);
  } else if (CineItemTestType(item, kInstanceType)) {
    item = IInstGetSource(item);
    if (!item)
      return NULL;
  }
  MeshBinCache *cache;
  if (item) {
    cache = (MeshBinCache *)XtraOptGetDB(gMBin.itemSlot, item);
  } else {
    cache = BareCache(mesh);
  }
  if (cache) {
    if (cache->freeing)
      return NULL;
    if (!cache->mesh && mesh) /* its mesh went: it serves the item's new one */
      cache->mesh = MeshInstRoot(mesh);
    if (!cache->item && item) {
      cache->item = item;
      MBin_ResolveRoot(cache);
    } else if (item && cache->item != item) {
      MBIN_FAIL("", "");
    }
    return cache;
  }
  if (!create)
    return NULL;
  if (item && !mesh && CineItemTestType(item, kMeshType)) {
    Mesh *automatic = IMeshAutoMesh(item);
    mesh = automatic ? MeshInstRoot(automatic) : NULL;
  }
  cache = MeshBin_InitCache(mesh, item);
  if (item) {
    XtraSet(gMBin.itemSlot, item, cache);
  } else if (CKPT_BEGIN()) {
    MBin_FreeCache(cache);
    CkptPropagate();
    return NULL;
  } else {
    OrdAppend(&gMBin.bare, cache);
    CkptEnd();
  }
  return cache;
}

/* MeshBinRemoveCache: frees the item's cache. */
void MeshBinRemoveCache(CineItem *item) {
  if (item && gMBin.itemSlot && XtraOptGetDB(gMBin.itemSlot, item))
    XtraSet(gMBin.itemSlot, item, NULL);
}

/* ---- Listeners ------------------------------------------------------------------------------- */

/*
** "meshes": a destroyed root mesh leaves every cache that uses it (an item's,
** an instance's and its bare-mesh cache alike): each sends the binning bit,
** loses its bins and forgets mesh and item.
*/
static int32_t UsesMesh(MeshBinCache *c, void *mesh) { return c->mesh == mesh; }

static void DropMesh(Ord *hit, void *mesh) {
  MBin_CollectCaches(hit, UsesMesh, mesh);
  for (uint32_t i = 0; i < hit->count; i++) {
    MeshBinCache *c = (MeshBinCache *)hit->elements[i];
    if (c->bins && HashNumEntries(c->bins) > 0)
      DestroyAllBins(c);
    c->mesh = NULL;
    c->item = NULL;
    c->lastBin = NULL;
  }
}

static void MeshesListener(void *, void *, uint32_t event, uint64_t data) {
  if (event != MESH_NOTE_DESTROY)
    return;
  Mesh *mesh = (Mesh *)(uintptr_t)data;
  if (!mesh || MeshInstSource(mesh))
    return;
  MBin_WithList(DropMesh, mesh);
  /* A bare-mesh cache has no owner left: it goes with its mesh. */
  for (uint32_t i = gMBin.bare.count; i-- > 0;) {
    MeshBinCache *c = (MeshBinCache *)gMBin.bare.elements[i];
    if (!c->mesh) {
      OrdRemove(&gMBin.bare, NULL, (int)i);
      MBin_FreeCache(c);
    }
  }
}

/* ---- Shading context --------------------------------------------------------------------------- */

/* MBinCine_EvalLookup: the scene's evaluation context of this unit, made on first use; none
** while the unit is stopped (its list and the scene listener that drops a context are a
** started unit's). */
CineEval *MBinCine_EvalLookup(Cinema *scene) {
  if (!scene || !gMBin.starts.load())
    return NULL;
  CineEval *volatile eval = NULL;
  for (uint32_t i = 0; i < gMBin.evals.count; i++)
    if (((MBinSceneEval *)gMBin.evals.elements[i])->scene == scene)
      eval = ((MBinSceneEval *)gMBin.evals.elements[i])->eval;
  if (!eval) {
    eval = CineEvalCreate(scene);
    if (!eval)
      return NULL;
    MBinSceneEval *volatile record = NULL;
    if (CKPT_BEGIN()) {
      if (record)
        FreeHeap(record, sizeof(MBinSceneEval));
      CineEvalDestroy(eval);
      CkptPropagate();
      return NULL;
    }
    CineEvalSetAction(eval, CineActionGetDefault(scene, CINE_ACTION_EDIT));
    record = (MBinSceneEval *)StdAlloc(sizeof(MBinSceneEval));
    record->scene = scene;
    record->eval = eval;
    OrdAppend(&gMBin.evals, record);
    CkptEnd();
  }
  CineEvalSetTime(eval, gMBin.time);
  if (eval != gMBin.eval)
    DBLSprintf(3, "meshBin", "MBinCine_EvalLookup(): switching cinema eval context = %p, cinema = %p (%s) \n",
               (void *)eval, (void *)scene, "");
  return eval;
}

/* Destroys the scene's context of this unit. */
static void DropEval(Cinema *scene) {
  for (uint32_t i = 0; i < gMBin.evals.count; i++) {
    MBinSceneEval *record = (MBinSceneEval *)gMBin.evals.elements[i];
    if (record->scene != scene)
      continue;
    if (gMBin.eval == record->eval)
      gMBin.eval = NULL;
    CineEvalDestroy(record->eval);
    OrdRemove(&gMBin.evals, NULL, (int)i);
    FreeHeap(record, sizeof *record);
    return;
  }
}

static int32_t IsClipboardLayer(CineItem *item);

/*
** The edit action's listener: the action going detaches it.  A channel
** change of a texture layer ("enable", "opacity" and the smoothing
** channels) makes every bin of the item's scene lose its smoothing and
** both states; "clipboard" layers are ignored, and so is everything while
** a failure is being recovered.
*/
static void ActionListener(void *, void *, uint32_t event, uint64_t data) {
  if (event == CINE_EV_ACTION_REMOVED) {
    if (data && (CineAction *)(uintptr_t)data == gMBin.action)
      ShadeClearAction();
    return;
  }
  const CineActionEvent *ev = (const CineActionEvent *)(uintptr_t)data;
  CineItem *item = ev ? ev->item : NULL;
  if (!item || !CineItemTestType(item, SHADE_TYPE_TEXTURELAYER) || IsClipboardLayer(item) || CkptRecovering())
    return;
  switch (ev->channel) {
    case 0: case 1: case 53: case 54: case 103: case 104: case 105:
      MeshSmoothingInvalidate(CineItemContext(item));
      break;
    default:
      break;
  }
}

/* Listens to the scene's edit action (the one listened to before is let go). */
static void AttachAction(Cinema *scene) {
  CineAction *edit = CineActionGetDefault(scene, CINE_ACTION_EDIT);
  if (edit == gMBin.action)
    return;
  ShadeClearAction();
  if (edit && PortAttach(CineActionPort(edit), &gMBin.action, ActionListener)) {
    gMBin.action = edit;
    gMBin.actionScene = scene;
  }
}

/* ShadeSetContext: see mbin.h. */
void ShadeSetContext(Cinema *scene, double time) {
  if (!scene)
    return;
  gMBin.time = time;
  if (scene == gMBin.scene && gMBin.eval) {
    CineEvalSetTime(gMBin.eval, time);
    return;
  }
  Cinema *previous = gMBin.scene;
  gMBin.scene = scene;
  AttachAction(scene);
  gMBin.eval = MBinCine_EvalLookup(scene);
  if (previous && previous != scene &&
      (CineSubCinemaTest(previous, scene, 1) || CineSubCinemaTest(scene, previous, 1)))
    MeshBinningInvalidate(scene);
  if (previous != scene && gMBin.tracker) {
    ChannelTrackerDestroy(gMBin.tracker);
    gMBin.tracker = NULL;
  }
  if (!gMBin.tracker) {
    if (CKPT_BEGIN()) {
      CkptSuckCode(NULL);
    } else {
      gMBin.tracker = ChannelTrackerCreate(scene, MBin_ChannelChange, NULL);
      CkptEnd();
    }
  }
}

/* Marks the channel tracker validated (main thread: workers set contexts too). */
void MBin_TrackerValidated(void) {
  if (gMBin.tracker && MTSysMainThread())
    ChannelTrackerValidate(gMBin.tracker);
}

/* ShadeSetTime: the time of the current context, evaluated. */
void ShadeSetTime(double time) {
  gMBin.time = time;
  if (gMBin.eval) {
    CineEvalSetTime(gMBin.eval, time);
    CinemaEvaluate(gMBin.eval);
  }
}

/* ShadeCineEval: the scene's context, evaluated (null stays null). */
CineEval *ShadeCineEval(Cinema *scene) {
  CineEval *eval = MBinCine_EvalLookup(scene);
  if (eval)
    CinemaEvaluate(eval);
  return eval;
}

/* ShadeClearAction: detaches the edit action's listener and forgets the action. */
void ShadeClearAction(void) {
  if (gMBin.action)
    PortDetach(CineActionPort(gMBin.action), &gMBin.action);
  gMBin.action = NULL;
  gMBin.actionScene = NULL;
}

/* The scene goes away: its context, its caches' items and roots. */
static void SceneGone(Cinema *scene) {
  if (gMBin.actionScene == scene)
    ShadeClearAction();
  if (CineItem *context = MeshBinContext())
    if (CineItemContext(context) == scene)
      MeshBinSetContext(NULL);
  if (gMBin.scene == scene) {
    gMBin.scene = NULL;
    if (gMBin.tracker)
      ChannelTrackerDestroy(gMBin.tracker);
    gMBin.tracker = NULL;
  }
  DropEval(scene);
  MBin_Lock();
  for (MeshBinCache *c = gMBin.caches; c; c = c->next)
    if (c->scene == scene) {
      c->item = NULL;
      c->root = NULL;
    }
  MBin_Unlock();
}

static void UndisplaceBin(MeshBin *bin, void *) { bin->displaced = MBIN_UNDETERMINED; }
static int32_t OfItem(MeshBinCache *c, void *item) { return !c->freeing && c->item == item; }

/* Every bin of the item's caches forgets whether it displaces. */
static void UndisplaceItem(Ord *caches, void *item) {
  MBin_CollectCaches(caches, OfItem, item);
  for (uint32_t i = 0; i < caches->count; i++)
    MBin_ForEachBin((MeshBinCache *)caches->elements[i], UndisplaceBin, NULL);
}

static int32_t IsClipboardLayer(CineItem *item) {
  const char *lock = CineItemGetTag(item, 0x4C4F434Bu); /* 'LOCK' */
  return lock && !strcmp(lock, "clipboard");
}

/* The type codes of a render item's standard root folders. */
static const int32_t kRootFolderTypes[5] = {57, 5, 10, 34, 0};
static const int32_t kLightType = 5, kEnvironmentType = 10;

/* The scene's render items other than item. */
static int32_t OtherRenderItems(CineItem *item) {
  Cinema *scene = CineItemContext(item);
  int32_t count = CineItemCount(scene, kRenderType), others = 0;
  for (int32_t i = 0; i < count; i++)
    others += CineItemByIndex(scene, kRenderType, i) != item;
  return others;
}

/*
** The standard shader-tree folders (not while undoing or redoing, nor while
** local shaders are on hold): a render item made here, not loaded, gets its
** root folders; a light or an environment made here goes under the scene's
** render item's root folder of its kind; removing the scene's only render
** item destroys its root folders.  Raises.
*/
static void StandardFolders(uint32_t event, CineItem *item) {
  if ((UndoSysState() & UNDO_STATE_UNDOING) || LocalShaderHold())
    return;
  if (event == CINE_EV_ITEM_ADDED && !CineItemWasLoaded(item)) {
    if (CineItemTestType(item, kRenderType)) {
      for (int32_t type : kRootFolderTypes)
        ShaderGetRootFolder(item, type, 1);
      return;
    }
    int32_t kind = CineItemTestType(item, kLightType)         ? kLightType
                   : CineItemTestType(item, kEnvironmentType) ? kEnvironmentType
                                                              : 0;
    CineItem *render = kind ? CineItemByIndex(CineItemContext(item), kRenderType, 0) : NULL;
    if (CineItem *folder = render ? ShaderGetRootFolder(render, kind, 1) : NULL)
      CineShaderSetParent(item, folder, -1);
  } else if (event == CINE_EV_ITEM_REMOVED && CineItemTestType(item, kRenderType) && !OtherRenderItems(item)) {
    for (int32_t type : kRootFolderTypes)
      if (CineItem *folder = ShaderGetRootFolder(item, type, 0))
        CineItemDestroy(folder);
  }
}

/*
** Items added, removed or moved: a removed item is forgotten as binning
** context and as any cache's root; a removed mask-type surface item loses
** its cache; a mask-type item whose mask group changes its children drops
** the layer tables, its bins forget whether they displace and its scene
** re-bins.  A shader-tree group re-bins its scene (except when its
** children change), and any texture layer drops the layer tables.
*/
static void ItemChanged(uint32_t event, CineItem *item) {
  if (event == CINE_EV_ITEM_REMOVED && MeshBinContext() == item)
    MeshBinSetContext(NULL);
  int32_t layer = CineItemTestType(item, SHADE_TYPE_TEXTURELAYER);
  if (layer && IsClipboardLayer(item))
    return;
  if (event == CINE_EV_ITEM_REMOVED) {
    MBin_Lock();
    for (MeshBinCache *c = gMBin.caches; c; c = c->next)
      if (c->root == item)
        c->root = NULL;
    MBin_Unlock();
  }
  if (!layer) {
    if (!CineTypeIsMask(CineItemType(item)))
      return;
    if (event == CINE_EV_ITEM_REMOVED && CineTypeSupportIfc(CineItemType(item), GUIDLookup(SURFACEITEM_IID_TEXT)))
      MeshBinRemoveCache(item);
    CineItem *mask = event == CINE_EV_ITEM_CHILDREN ? ObjectToMask(item) : NULL;
    if (mask && TLayerIsGroup(mask)) {
      MeshBinDropLayerTables();
      MBin_WithList(UndisplaceItem, item);
      MeshBinningInvalidate(CineItemContext(item));
    }
    return;
  }
  if (TLayerIsGroup(item) && event != CINE_EV_ITEM_CHILDREN)
    MeshBinningInvalidate(CineItemContext(item));
  MeshBinDropLayerTables();
  if (event == CINE_EV_ITEM_REMOVED)
    MBin_DropNodalKey(item);
}

static int32_t Undisplace(void *, MeshBin *bin) {
  bin->displaced = MBIN_UNDETERMINED;
  return 0;
}

/*
** A channel value changed: a folder's or local shader's "enable", and a
** group's masking channels ("gldisp", "ptag" to "instApply") re-bin the
** scene; a displacing layer's bins forget whether they displace; the
** smoothing channels of a material drop the scene's smoothing; "effect"
** invalidates the surface-particle group modifiers.
*/
static void ValueChanged(const CineActionEvent *ev) {
  CineItem *item = ev->item;
  int32_t channel = ev->channel;
  if (!item || !CineItemTestType(item, SHADE_TYPE_TEXTURELAYER))
    return;
  Cinema *scene = CineItemContext(item);
  if ((TLayerIsFolder(item) || ItemIsLocalShader(item)) && channel == TLAYER_CHAN_ENABLE) {
    MeshBinningInvalidate(scene);
    return;
  }
  if (CinemaInFlux(scene))
    return;
  uint32_t flags = TLayerFlags(item);
  if (flags & 0x20000u)
    TxtrEnumerateMeshBin(item, Undisplace, NULL);
  if (TLayerIsGroup(item) && (channel == TLAYER_CHAN_GLDISP ||
                              (channel >= TGROUP_CHAN_PTAG && channel <= TGROUP_CHAN_INSTAPPLY)))
    MeshBinningInvalidate(scene);
  if ((flags & 0x1000u) && (channel == 53 || channel == 54 || (channel >= 103 && channel <= 105)))
    MeshSmoothingInvalidate(scene);
  if (channel == TLAYER_CHAN_EFFECT) {
    CineMod2Invalidate(scene, "$shaderSPG");
    CineMod2Invalidate(scene, "$renderSPG");
  }
}

static void ForgetSelfShaders(Ord *caches, void *) {
  MBin_CollectCaches(caches, NULL, NULL);
  for (uint32_t i = 0; i < caches->count; i++) {
    MeshBinCache *c = (MeshBinCache *)caches->elements[i];
    __atomic_store_n(&c->selfFetched, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&c->selfShader, (CineItem *)NULL, __ATOMIC_RELAXED);
  }
}

/* The bins the group applies to take the item as a mask item (once) or lose it.  Raises. */
static void SetBinsMaskItem(MeshBinGroupBins *r, CineItem *item, int32_t add) {
  for (uint32_t i = 0; r && i < r->bins.count; i++) {
    Ord *items = &((MeshBin *)r->bins.elements[i])->maskItems;
    uint32_t at = 0;
    while (at < items->count && items->elements[at] != item)
      at++;
    if (add && at == items->count)
      OrdAppend(items, item);
    else if (!add)
      OrdRemoveElt(items, item);
  }
}

/* The bins of the group and of its instances take the item or lose it, under the lock.  Raises. */
static void SetGroupMaskItem(CineItem *group, CineItem *item, int32_t add) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  MBin_Lock();
  CkptArm0(1, MBin_Unlock);
  SetBinsMaskItem(GroupBins(group, 0), item, add);
  int32_t n = CineItemInstanceCount(group);
  for (int32_t i = 0; i < n; i++)
    SetBinsMaskItem(GroupBins(CineItemInstanceByIndex(group, i), 0), item, add);
  CkptEnd();
}

/*
** A link of the item graph.  A "group" item stands for its mask.  From a
** shader-tree group to a mask-type item: every bin the group (or an
** instance of it) applies to takes the target as a mask item (added or moved link) or loses it
** (link going), the layer tables go, the target's bins forget whether they
** displace and its scene re-bins.  Otherwise a link to a default shader
** makes every cache fetch its self shader again.
*/
static void LinkChanged(uint32_t event, const CinemaGraphLinkEvent *link) {
  CineItem *source = link->source, *target = link->target;
  if (source && CineItemTestType(source, kGroupType))
    if (CineItem *mask = ObjectToMask(source))
      source = mask;
  if (source && target && TLayerIsGroup(source) && CineTypeIsMask(CineItemType(target))) {
    SetGroupMaskItem(source, target, event != CINE_EV_LINK_REMOVING);
    MeshBinDropLayerTables();
    MBin_WithList(UndisplaceItem, target);
    MeshBinningInvalidate(CineItemContext(target));
    return;
  }
  int32_t type = DefaultShaderIType();
  if (target && type > 0 && CineItemTestType(target, type))
    MBin_WithList(ForgetSelfShaders, NULL);
}

/* "cinema-db": scene destruction (0x11001), the automatic context (0x11000), item, link and value changes. */
static void SceneListener(void *, void *, uint32_t event, uint64_t data) {
  Cinema *scene = (Cinema *)(uintptr_t)data;
  if (event == CINE_EV_SCENE_DESTROYED && scene)
    SceneGone(scene);
  else if (event == CINE_EV_SCENE_CREATED && gMBin.automatic && scene && scene != gMBin.scene)
    ShadeSetContext(scene, 0.0);
  else if (event >= CINE_EV_ITEM_ADDED && event <= CINE_EV_ITEM_CHILDREN && data) {
    if (CKPT_BEGIN()) {
      CkptSuckCode(NULL); /* a folder that could not be made is left out */
    } else {
      StandardFolders(event, (CineItem *)(uintptr_t)data);
      CkptEnd();
    }
    ItemChanged(event, (CineItem *)(uintptr_t)data);
  }
  else if (event == CINE_EV_ACTION_VALUE && data)
    ValueChanged((const CineActionEvent *)(uintptr_t)data);
  else if (event >= CINE_EV_LINK_ADDED && event <= CINE_EV_LINK_MOVED && data)
    LinkChanged(event, (const CinemaGraphLinkEvent *)(uintptr_t)data);
}

/* ---- Start-up ---------------------------------------------------------------------------------- */

static const MeshBinFunctions kBinFunctions = {MeshBinBegin, MeshBinOfPolygon, MeshBinEnd};

static void StopAll(void) {
  MeshSetBinFunctions(NULL);
  GlobalPortDetach("meshes", &gMBin);
  GlobalPortDetach("cinema-db", &gMBin);
  GlobalPortDetach("nshadePort", &gMBin);
  ShadeClearAction();
  /* Freeing the slots frees every cache (and with it every bin). */
  if (gMBin.itemSlot)
    XtraFree(gMBin.itemSlot);
  for (uint32_t i = 0; i < gMBin.bare.count; i++)
    MBin_FreeCache((MeshBinCache *)gMBin.bare.elements[i]);
  OrdFree(&gMBin.bare);
  if (gMBin.groupBinsSlot)
    XtraFree(gMBin.groupBinsSlot);
  if (gMBin.groupIndexSlot)
    XtraFree(gMBin.groupIndexSlot);
  gMBin.itemSlot = gMBin.groupBinsSlot = gMBin.groupIndexSlot = NULL;
  gMBin.con = NULL; /* the extra-data unit tears the container down when it stops */
  if (gMBin.tracker)
    ChannelTrackerDestroy(gMBin.tracker);
  gMBin.tracker = NULL;
  while (gMBin.evals.count)
    DropEval(((MBinSceneEval *)gMBin.evals.elements[0])->scene);
  OrdFree(&gMBin.evals);
  if (gMBin.lock) {
    MBin_DrainRetired();
    for (uint32_t i = 0; i < gMBin.queued.count; i++)
      FreeHeap(gMBin.queued.elements[i], sizeof(QueuedEvent));
    OrdFree(&gMBin.queued);
    MTDestroyLock(gMBin.lock);
  }
  gMBin.lock = NULL;
  gMBin.port = NULL;
  gMBin.scene = NULL;
  gMBin.eval = NULL;
  gMBin.caches = NULL;
  gMBin.depth = 0;
  gMBin.updateFilter = 0;
  gMBin.smoothing = 1;
  gMBin.automatic = 0;
  gMBin.tambor = NULL;
  gMBin.envChange = NULL;
  gMBin.clipInvalidate = NULL;
}

/* MBinStartup: see mbin.h. */
int32_t MBinStartup(void) {
  if (gMBin.starts.fetch_add(1) > 0)
    return 1;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    StopAll();
    gMBin.starts.store(0);
    return 0;
  }
  gMBin.lock = MTCreateLock();
  OrdInit(&gMBin.retired);
  OrdInit(&gMBin.evals);
  OrdInit(&gMBin.bare);
  OrdInit(&gMBin.queued);
  gMBin.groupIndexSlot = CineItemAllocXtra(NULL, 0);
  gMBin.itemSlot = CineItemAllocXtraF(NULL, 0, FreeCacheSlot, NULL);
  gMBin.groupBinsSlot = CineItemAllocXtraF(NULL, 0, FreeGroupBins, NULL);
  /* An earlier start's container when the container system kept it: slots are allocated in
     the first container of the key. */
  gMBin.con = XConFindOrCreate((int32_t)MBIN_XTRA_KEY, EnumBins, NULL);
  gMBin.port = GlobalPortAcquire("mbinPort", NULL, NULL, NULL);
  GlobalPortAttach("meshes", &gMBin, MeshesListener);
  GlobalPortAttach("cinema-db", &gMBin, SceneListener);
  GlobalPortAttach("nshadePort", &gMBin, MBin_NodalPortListener);
  MeshSetBinFunctions(&kBinFunctions);
  CkptEnd();
  return 1;
}

/* MBinShutdown: see mbin.h. */
void MBinShutdown(void) {
  int32_t was = gMBin.starts.load();
  if (was <= 0)
    return;
  if (gMBin.starts.fetch_sub(1) == 1)
    StopAll();
}
