/*
** The layers of a mesh bin: the layer table, the ordered walk over it, the
** scans that consume a bin's descriptor, the mask-item admission rule and
** the tests built on them.
**
** A walk reads the table without the lock.  It counts itself in
** gMBin.walks; a table dropped meanwhile is retired (under the lock) and
** freed by the last walk to end, so no walk reads freed entries.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/hygraph.h>

#include "mbin/mbinint.h"
#include "talmor/eval.h"
#include "talmor/imesh.h"
#include "talmor/psys.h"
#include "talmor/shade.h"
#include "talmor/txtr.h"

/* Armed clean-ups in the exact type of their actions. */
static void OrdFreeArm(void *ord) { OrdFree((Ord *)ord); }

static const int32_t kTextureLayerType = 12, kRenderType = 9, kInstanceType = 7, kGroupType = 1,
                     kGroupLocatorType = 17, kSceneType = 48;

/* ---- Tables ------------------------------------------------------------------------------------ */

static MeshBinLayerTable *TableOf(MeshBin *bin) { return __atomic_load_n(&bin->table, __ATOMIC_ACQUIRE); }
// The acquire load pairs with the release store in MBin_BuildTable: whoever reads 1 here also sees
// the table pointer and the filled entries stored before it.
static int32_t TableValid(MeshBin *bin) { return __atomic_load_n(&bin->tableValid, __ATOMIC_ACQUIRE); }

/* Also a table whose build failed part-way (its entry array may be missing). */
static void FreeTableNow(MeshBinLayerTable *t) {
  // A null slot is an entry that Prune emptied or that a failed build never reached.
  for (uint32_t k = 0; t->entries && k < t->count; k++)
    if (t->entries[k]) {
      OrdFree(t->entries[k]);
      FreeHeap(t->entries[k], sizeof(Ord));
    }
  FreeHeap(t->entries, sizeof(Ord *) * t->count);
  FreeHeap(t, sizeof *t);
}

/* Drops the bin's table (under the lock): freed at once, or retired while walks run. */
void MBin_FreeTable(MeshBin *bin) {
  MeshBinLayerTable *t = TableOf(bin);
  // The flag is cleared before the pointer, but a reader that tested the flag just earlier can
  // still load null from TableOf. Callers of MBin_BuildTable therefore have to take null as "no
  // table".
  __atomic_store_n(&bin->tableValid, 0, __ATOMIC_RELEASE);
  __atomic_store_n(&bin->table, (MeshBinLayerTable *)NULL, __ATOMIC_RELEASE);
  if (!t)
    return;
  if (gMBin.walks.load() > 0) {
    if (CKPT_BEGIN()) {
      CkptSuckCode(NULL);
      return; /* not retired: kept rather than freed under a reader */
    }
    OrdAppend(&gMBin.retired, t);
    CkptEnd();
  } else {
    FreeTableNow(t);
  }
}

/* Frees the retired tables. */
void MBin_DrainRetired(void) {
  for (uint32_t i = 0; i < gMBin.retired.count; i++)
    FreeTableNow((MeshBinLayerTable *)gMBin.retired.elements[i]);
  OrdFree(&gMBin.retired);
}

// The count must go up before the table pointer is loaded. MBin_FreeTable then sees the walk and
// retires the table instead of freeing it.
static void WalkBegin(void) { gMBin.walks.fetch_add(1); }
static void WalkEnd(void) {
  // fetch_sub returns the value before the subtraction. With two walks running, the first to end
  // gets 2 and leaves, the second gets 1 and goes on to drain.
  if (gMBin.walks.fetch_sub(1) != 1)
    return;
  MBin_Lock();
  // Another walk may have begun between the decrement and the lock. The retired tables are then
  // left for that walk to free when it ends.
  if (gMBin.walks.load() == 0)
    MBin_DrainRetired();
  MBin_Unlock();
}

/* The position of group among the bin's mask groups (ident-hash order), -1 when absent. */
int32_t MBin_MaskGroupPos(MeshBin *bin, CineItem *group) {
  // Position p here belongs to table entry p + 1, since entry 0 is the root's.
  for (uint32_t i = 0; i < bin->maskGroups.count; i++)
    if (bin->maskGroups.elements[i] == group)
      return (int32_t)i;
  return -1;
}

/* Appends the listed children of owner to list.  Raises. */
static void ListChildren(MeshBin *bin, CineItem *owner, Ord *list) {
  Cinema *scene = CineItemContext(owner);
  CineItem *parent = owner;
  // A group reference contributes its source's children, while the list stays filed under the
  // reference itself.
  if (TLayerIsGroupRef(owner) && CineItemSource(owner))
    parent = CineItemSource(owner);
  int32_t n = CineSubItemCount(scene, parent);
  for (int32_t i = 0; i < n; i++) {
    CineItem *sub = CineSubItemByIndex(scene, parent, i);
    if (!sub || !CineItemTestType(sub, kTextureLayerType))
      continue;
    // Plain layers are always listed. Groups and folders are listed only when the bin counts them
    // among its mask groups, because only those have a table entry to descend into.
    if ((!TLayerIsGroup(sub) && !TLayerIsFolder(sub)) || MBin_MaskGroupPos(bin, sub) >= 0)
      OrdAppend(list, sub);
  }
}

/* Removes empty entries and their owners from the other lists until nothing changes. */
static void Prune(MeshBin *bin, MeshBinLayerTable *t, CineItem *root) {
  // Removing one owner can empty the list that held it, hence the repeated passes. If root lists
  // A, A lists B and B is empty, with A before B, pass one removes B from A, pass two removes A
  // from root, pass three drops root's own entry and pass four finds nothing to do.
  for (int32_t changed = 1; changed;) {
    changed = 0;
    for (uint32_t k = 0; k < t->count; k++) {
      if (!t->entries[k] || t->entries[k]->count)
        continue;
      OrdFree(t->entries[k]);
      FreeHeap(t->entries[k], sizeof(Ord));
      t->entries[k] = NULL;
      // The same mapping as in MBin_BuildTable: entry 0 belongs to the root, entry k to mask group
      // k - 1.
      CineItem *owner = k == 0 ? root : (CineItem *)bin->maskGroups.elements[k - 1];
      for (uint32_t j = 0; j < t->count; j++)
        if (t->entries[j])
          OrdRemoveElt(t->entries[j], owner);
      changed = 1;
    }
  }
}

/* MBin_BuildTable: the bin's valid table, built when missing; null without root. */
MeshBinLayerTable *MBin_BuildTable(MeshBin *bin) {
  MeshBinCache *cache = bin->cache;
  CineItem *root = MBin_ResolveRoot(cache);
  if (!root)
    return NULL;
  // The common case takes no lock. The flag is tested again under the lock further down.
  if (TableValid(bin))
    return TableOf(bin);
  // Volatile because it is assigned after CKPT_BEGIN and read in the failure branch, which is
  // entered by a jump back.
  MeshBinLayerTable *volatile t = NULL;
  MBin_Lock();
  if (CKPT_BEGIN()) {
    // The new table is published only after the last step that can raise, so no other thread can
    // hold it here. The old one is already gone: the bin stays without a table and the next call
    // builds again.
    if (t)
      FreeTableNow(t);
    MBin_Unlock();
    CkptSuckCode(NULL);
    return NULL;
  }
  if (TableValid(bin)) { /* another thread built it meanwhile */
    CkptEnd();
    MBin_Unlock();
    return TableOf(bin);
  }
  // Clears a pointer that may remain although the flag is 0, retiring its table if walks are
  // running.
  MBin_FreeTable(bin);
  MeshBinLayerTable *made = (MeshBinLayerTable *)StdAlloc(sizeof *made);
  // One entry for the root plus one for each mask group: three mask groups give four entries.
  made->count = bin->maskGroups.count + 1;
  // Nulled before t is set, so a failure while allocating the array leaves something FreeTableNow
  // can recognise.
  made->entries = NULL;
  t = made;
  made->entries = (Ord **)StdAlloc(sizeof(Ord *) * made->count);
  // Zeroed so that a build failing at entry k leaves nulls from there on, which FreeTableNow
  // skips.
  memset(made->entries, 0, sizeof(Ord *) * made->count);
  for (uint32_t k = 0; k < made->count; k++) {
    CineItem *owner = k == 0 ? root : (CineItem *)bin->maskGroups.elements[k - 1];
    Ord *list = (Ord *)StdAlloc(sizeof(Ord));
    OrdInit(list);
    // Stored before ListChildren runs, since that may raise; the partly filled list is then freed
    // along with the table.
    made->entries[k] = list;
    ListChildren(bin, owner, list);
  }
  Prune(bin, made, root);
  // Pointer first, flag second. In the other order a reader could see a valid flag and load the
  // null left by MBin_FreeTable.
  __atomic_store_n(&bin->table, made, __ATOMIC_RELEASE);
  __atomic_store_n(&bin->tableValid, 1, __ATOMIC_RELEASE);
  CkptEnd();
  MBin_Unlock();
  return made;
}

static void DropTable(MeshBin *bin, void *) {
  // A bin without a valid table is skipped entirely: no announcement is made and its cached states
  // stay as they are.
  if (!TableValid(bin))
    return;
  MBin_Lock();
  MBin_FreeTable(bin);
  MBin_Unlock();
  // Announced after the lock is released, so listeners do not run under it.
  MBin_Announce(MBINe_REBIN, bin);
  bin->viewState.valid = bin->renderState.valid = 0;
  bin->displaced = bin->furry = MBIN_UNDETERMINED;
}

static void DropTables(Ord *caches, void *) {
  MBin_CollectCaches(caches, NULL, NULL);
  for (uint32_t i = 0; i < caches->count; i++) {
    MeshBinCache *c = (MeshBinCache *)caches->elements[i];
    __atomic_store_n(&c->extrasValid, 0, __ATOMIC_RELAXED); /* folders or a local shader may have come or gone */
    MBin_ForEachBin(c, DropTable, NULL);
  }
}

/* MeshBinDropLayerTables: see mbin.h. */
void MeshBinDropLayerTables(void) {
  // Does nothing while gMBin.depth is above 0 or before the lock exists; the tables then stay
  // valid.
  if (gMBin.depth > 0 || !gMBin.lock)
    return;
  MBin_WithList(DropTables, NULL);
}

/* ---- Masks and admission ---------------------------------------------------------------------- */

/* Whether ancestor is a parent of item, at any depth. */
static int32_t IsAncestor(CineItem *ancestor, CineItem *item) {
  // The search starts at the parent, so an item is not its own ancestor and a group locator used
  // as a mask does not admit itself.
  for (CineItem *p = item ? CineItemParent(item) : NULL; p; p = CineItemParent(p))
    if (p == ancestor)
      return 1;
  return 0;
}

static int32_t Admits(CineItem *maskItem, CineItem *item, int32_t depth);

/* A group of items admits a member (or a member of a sub-group). */
static int32_t GroupAdmits(CineItem *group, CineItem *item, int32_t depth) {
  Cinema *scene = CineItemContext(group);
  HyGraph *graph = GroupItemGraph(scene);
  // Members come from two places: the links of the item graph, tested whatever their type, and the
  // group's child items, of which only groups and group locators are asked.
  int32_t n = graph ? HyGraphFwdCount(graph, group) : 0;
  for (int32_t i = 0; i < n; i++) {
    CineItem *member = (CineItem *)HyGraphFwdByIndex(graph, group, i);
    if (member && Admits(member, item, depth + 1))
      return 1;
  }
  n = CineSubItemCount(scene, group);
  for (int32_t i = 0; i < n; i++) {
    CineItem *sub = CineSubItemByIndex(scene, group, i);
    if ((CineItemTestType(sub, kGroupType) || CineItemTestType(sub, kGroupLocatorType)) &&
        Admits(sub, item, depth + 1))
      return 1;
  }
  return 0;
}

static int32_t Admits(CineItem *maskItem, CineItem *item, int32_t depth) {
  // Each nested group adds one to depth. The limit ends the recursion when groups contain each
  // other, with "not admitted" as the answer.
  if (depth > 64)
    return 0;
  if (CineItemTestType(maskItem, kGroupLocatorType))
    return item && IsAncestor(maskItem, item);
  if (CineItemTestType(maskItem, kGroupType))
    return item && GroupAdmits(maskItem, item, depth);
  if (item == maskItem)
    return 1;
  // The type tests run in order and the first that matches decides. A null item matches none of
  // them and is refused by whatever mask item is given.
  int32_t replicator = ReplicatorItemType(), generator = SurfGenLocIType();
  // A type number of 0 or less means there is no such type to compare with. For a replicator the
  // answer depends on the mask item alone.
  if (item && replicator > 0 && CineItemTestType(item, replicator))
    return ReplicatorSourceOK(maskItem, NULL) != 0;
  if (item && generator > 0 && CineItemTestType(item, generator))
    return SurfGenLocTestMask(item, maskItem) != 0;
  if (item && CineItemTestType(item, kInstanceType)) {
    CineItem *group = ObjectToMask(maskItem);
    if (group) {
      // An instance normally passes through its source. The mask's group can turn that off with
      // "instApply" at 0 in the edit action; a group without that channel leaves instances
      // admitted.
      CineAction *edit = CineActionGetDefault(CineItemContext(group), CINE_ACTION_EDIT);
      if (edit && CineItemLookupChannel(group, "instApply") >= 0 &&
          !CineActionValueInt(edit, group, TGROUP_CHAN_INSTAPPLY, 0.0))
        return 0;
    }
    return IInstGetSource(item) == maskItem;
  }
  /* A reference item stands for the item the first scene reference makes for it. */
  return item && CineItemReference(item) && MeshBinPrimaryRef(item) == maskItem;
}

/* MaskExcludes: see mbin.h. */
int32_t MaskExcludes(CineItem *item, CineItem *maskItem) { return maskItem && !Admits(maskItem, item, 0); }

/* ShadeMaskTestObject: see mbin.h. */
int32_t ShadeMaskTestObject(CineItem *maskItem, CineItem *item) { return !MaskExcludes(item, maskItem); }

/* ---- The ordered walk ------------------------------------------------------------------------ */

typedef struct LayerWalk {
  MeshBin *bin;
  MeshBinLayerTable *table;
  CineItem *item;
  MeshBinLayerVisitor visitor;
  void *data;
  // Set when a visitor returns non-zero or the table turns invalid. The loops at all levels of the
  // recursion test it, so the whole walk unwinds.
  int32_t stopped;
} LayerWalk;

static void WalkEntry(LayerWalk *w, CineItem *start, int32_t depth) {
  // An absent group gives -1 + 1 = 0, the same index as the root, so the next test compares start
  // with the root to tell them apart.
  int32_t k = start == w->bin->cache->root ? 0 : MBin_MaskGroupPos(w->bin, start) + 1;
  if (k <= 0 && start != w->bin->cache->root)
    return;
  // Null when Prune dropped the entry; the loop then does not run.
  Ord *list = (uint32_t)k < w->table->count ? w->table->entries[k] : NULL;
  for (uint32_t i = 0; list && i < list->count && !w->stopped && depth < 64; i++) {
    // Tested before each layer because the table can be dropped mid-walk, even by the visitor. The
    // entries are still readable, as this walk is counted, but the rest of the layers go
    // unvisited.
    if (!TableValid(w->bin)) {
      w->stopped = 1;
      return;
    }
    CineItem *layer = (CineItem *)list->elements[i];
    if (layer == start)
      continue;
    int32_t container = TLayerIsGroup(layer) || TLayerIsFolder(layer);
    // A group whose mask object excludes the item is skipped with all its contents. Folders are
    // not tested, and without an item no group is filtered.
    if (TLayerIsGroup(layer) && w->item) {
      CineItem *object = MaskObject(layer);
      if (object && MaskExcludes(w->item, object))
        continue;
    }
    // A container is visited before its contents.
    if (w->visitor(w->data, layer)) {
      w->stopped = 1;
      return;
    }
    if (container)
      WalkEntry(w, layer, depth + 1);
  }
}

/* MeshBinEnumerateLayers: see mbin.h. */
void MeshBinEnumerateLayers(MeshBin *bin, CineItem *item, MeshBinLayerVisitor visitor, void *data) {
  if (!bin || !visitor || !MBin_Usable(bin->cache))
    return;
  // Must precede MBin_BuildTable, which may return a table already in use that another thread is
  // about to drop.
  WalkBegin();
  MeshBinLayerTable *t = MBin_BuildTable(bin);
  if (t) {
    LayerWalk w = {bin, t, item, visitor, data, 0};
    WalkEntry(&w, bin->cache->root, 0);
  }
  WalkEnd();
}

/* MeshBinEnumerateMasks: see mbin.h. */
void MeshBinEnumerateMasks(MeshBin *bin, CineItem *item, MeshBinLayerVisitor visitor, void *data) {
  (void)item;
  if (!bin || !visitor)
    return;
  for (uint32_t i = 0; i < bin->maskGroups.count; i++)
    if (visitor(data, (CineItem *)bin->maskGroups.elements[i]))
      return;
}

/* MeshBinRootLayers: see mbin.h. */
Ord *MeshBinRootLayers(MeshBin *bin) {
  if (!bin || !MBin_Usable(bin->cache))
    return NULL;
  MeshBinLayerTable *t = MBin_BuildTable(bin);
  // The list still belongs to the table: callers must not free it or keep it past the next drop.
  // It is null when pruning emptied the root.
  return t ? t->entries[0] : NULL;
}

/* ---- Scans ----------------------------------------------------------------------------------- */

void MeshBinScanInit(MeshBin *bin) {
  if (!bin)
    return;
  // The cursor belongs to the bin and counts descriptor entries, not units of desc. The group
  // being looked for is kept in the cache and so is shared by its bins.
  bin->cursor = 0;
  bin->cache->currentGroup = 0;
}

int32_t MeshBinScanSetNode(MeshBin *bin, CineItem *group) {
  if (!bin)
    return 0;
  // Because the index is stored in the cache, setting it through one bin changes what
  // MeshBinTestMask looks for in the cache's other bins too.
  bin->cache->currentGroup = MeshBinGroupIndex(group);
  return bin->cache->currentGroup;
}

int32_t MeshBinScanCurrent(MeshBin *bin) { return bin ? bin->cursor : 0; }

void MeshBinScanSetCurrent(MeshBin *bin, int32_t cursor) {
  if (bin)
    bin->cursor = cursor;
}

void MeshBinScanLock(MeshBin *bin) {
  // The scan functions do not take this lock themselves; callers that share a cache hold it around
  // the whole scan. A cache without a scan lock makes this a no-op.
  if (bin && bin->cache->scanLock)
    MTLockLock(bin->cache->scanLock);
}

void MeshBinScanUnlock(MeshBin *bin) {
  if (bin && bin->cache->scanLock)
    MTLockUnlock(bin->cache->scanLock);
}

/* MeshBinTestMask: see mbin.h. */
int32_t MeshBinTestMask(MeshBin *bin, XObject mask, CineItem *item, int32_t kind) {
  // A cache with a root but no item accepts whatever is asked, and the cursor does not move.
  if (bin && !bin->cache->item && MBin_ResolveRoot(bin->cache))
    return 1;
  const TextureMaskMethods *m = mask ? (const TextureMaskMethods *)mask->methods : NULL;
  if (m && item && m->MaskItem) {
    CineItem *maskItem = NULL;
    // A failing MaskItem call or a null mask item counts as no restriction.
    if (m->MaskItem(mask, &maskItem) >= 0 && maskItem && MaskExcludes(item, maskItem))
      return 0;
  }
  int32_t s = m && m->SurfaceType ? m->SurfaceType(mask) : 0;
  // A surface type of 0 passes for whatever kind is asked, and kind 0 accepts all types. Kind 3
  // accepts types 0 and 1 only; other kinds accept 0 or their own number, so kind 2 refuses type
  // 1.
  if (kind == 3 ? s != 0 && s != 1 : kind != 0 && s != 0 && s != kind)
    return 0;
  if (!bin)
    return 1;
  int32_t want = bin->cache->currentGroup;
  // Each descriptor entry takes two units. With the cursor at 2 the search starts at unit 4; a
  // match at unit 6 sets the cursor to 4, so the next call starts at unit 8. Matches are consumed,
  // so calls have to follow descriptor order. A call that finds nothing leaves the cursor where it
  // was.
  for (uint32_t at = (uint32_t)bin->cursor * 2; at + 2 <= bin->descLength; at += 2) {
    if (MeshBinDescDecode(bin->desc + at) == want) {
      bin->cursor = (int32_t)(at / 2 + 1);
      return 1;
    }
  }
  return 0;
}

/* ---- Layer and object tests ------------------------------------------------------------------- */

/* The group a layer stands in: see MeshBinLayerApplies. */
static CineItem *LayerGroup(CineItem *layer) {
  if (!layer)
    return NULL;
  if (!CineItemTestType(layer, kTextureLayerType)) {
    // An item that is not a texture layer belongs to the group that links to it in the layer
    // graph.
    HyGraph *graph = TextureLayerHyGraph(CineItemContext(layer));
    return graph ? (CineItem *)HyGraphRevLink(graph, layer) : NULL;
  }
  // A mask layer counts as standing where its base layer stands.
  if (TLayerIsMaskLayer(layer) && TLayerBaseLayer(layer))
    layer = TLayerBaseLayer(layer);
  if (TLayerIsGroup(layer))
    return layer;
  CineItem *parent = CineItemParent(layer);
  if (parent && (TLayerIsGroup(parent) || TLayerIsFolder(parent) || ItemIsShaderRoot(parent)))
    return parent;
  return NULL;
}

/* MeshBinLayerApplies: see mbin.h. */
/* The cache item's self shader, fetched once (a race fetches the same item twice). */
static CineItem *SelfShaderOf(MeshBinCache *c) {
  if (!c->item)
    return NULL;
  // The flag, not the pointer, records the fetch, so a null shader is remembered too. The acquire
  // load makes the relaxed read of selfShader see the value stored before the flag.
  if (__atomic_load_n(&c->selfFetched, __ATOMIC_ACQUIRE))
    return __atomic_load_n(&c->selfShader, __ATOMIC_RELAXED);
  CineItem *volatile self = NULL;
  if (CKPT_BEGIN()) {
    // A failure is swallowed and not recorded, so the next call tries again.
    CkptSuckCode(NULL);
    return NULL;
  }
  self = ItemGetSelfShader(c->item, 0);
  CkptEnd();
  __atomic_store_n(&c->selfShader, (CineItem *)self, __ATOMIC_RELAXED);
  __atomic_store_n(&c->selfFetched, 1, __ATOMIC_RELEASE);
  return self;
}

int32_t MeshBinLayerApplies(MeshBin *bin, CineItem *other, CineItem *layer) {
  if (!bin)
    return 0;
  // The null test matters: without it a null layer would match an item that has no self shader.
  if (layer && layer == SelfShaderOf(bin->cache))
    return 1;
  CineItem *group = LayerGroup(layer);
  if (!group)
    return 0;
  if (group == MBin_ResolveRoot(bin->cache) || TLayerIsFolder(group))
    return 1;
  // A group outside the bin's mask groups can still apply through a reference: the group of other
  // must directly hold a group reference whose source is this group.
  if (MBin_MaskGroupPos(bin, group) < 0) {
    CineItem *mine = other ? LayerGroup(other) : NULL;
    Cinema *scene = mine ? CineItemContext(mine) : NULL;
    int32_t n = mine ? CineSubItemCount(scene, mine) : 0;
    for (int32_t i = 0; i < n; i++) {
      CineItem *sub = CineSubItemByIndex(scene, mine, i);
      if (TLayerIsGroupRef(sub) && CineItemSource(sub) == group)
        return 1;
    }
    return 0;
  }
  CineItem *object = MaskObject(group);
  // A missing other item or a group without a mask object sets no limit.
  return !other || !object || other == object;
}

/* MeshBinTestItem: see mbin.h. */
int32_t MeshBinTestItem(MeshBin *bin, CineItem *other, CineItem *layer) {
  if (MeshBinLayerApplies(bin, other, layer))
    return 1;
  int32_t n = layer ? CineItemInstanceCount(layer) : 0;
  for (int32_t i = 0; i < n; i++)
    if (MeshBinLayerApplies(bin, other, CineItemInstanceByIndex(layer, i)))
      return 1;
  return 0;
}

/* Whether a mask item's mask layer is enabled in the setup action. */
static int32_t MaskEnabled(CineItem *maskItem) {
  HyGraph *graph = TextureLayerHyGraph(CineItemContext(maskItem));
  CineItem *layer = graph ? (CineItem *)HyGraphRevLink(graph, maskItem) : NULL;
  if (!layer)
    return 0;
  CineAction *setup = CineActionGetDefault(CineItemContext(layer), CINE_ACTION_SETUP);
  // The enable channel is read at time 0, so animation of it has no effect here.
  return setup && CineActionValueInt(setup, layer, TLAYER_CHAN_ENABLE, 0.0);
}

/* The item test of the bin's mask items (MeshBinTestObject; gl: MeshBinGLTestObject). */
int32_t MBin_ItemTest(MeshBin *bin, CineItem *item, int32_t gl) {
  int32_t enabled = 0;
  CineItem *source = item && CineItemTestType(item, kInstanceType) ? IInstGetSource(item) : NULL;
  for (uint32_t i = 0; i < bin->maskItems.count; i++) {
    CineItem *mask = (CineItem *)bin->maskItems.elements[i];
    if (!MaskEnabled(mask))
      continue;
    enabled = 1;
    if (!MaskExcludes(item, mask) || (source && !MaskExcludes(item, source)))
      return 1;
  }
  // Reached when no enabled mask admits the item. If all masks are disabled, the plain test says
  // yes and the GL test no; if at least one is enabled, both say no.
  return gl ? 0 : !enabled;
}

int32_t MeshBinTestObject(MeshBin *bin, CineItem *item) {
  if (!bin)
    return 0;
  if (item == bin->cache->item || bin->maskItems.count == 0)
    return 1;
  return MBin_ItemTest(bin, item, 0);
}

int32_t MeshBinGLTestObject(MeshBin *bin, CineItem *item) {
  // Checked before the item comparison, unlike in MeshBinTestObject: with no mask items even the
  // cache's own item gets 0 here, but 1 there.
  if (!bin || bin->maskItems.count == 0)
    return 0;
  if (item == bin->cache->item)
    return 1;
  return MBin_ItemTest(bin, item, 1);
}

int32_t MeshBinHasMaskObject(MeshBin *bin, CineItem *item) {
  // Disabled mask items count as well, in contrast to MBin_ItemTest.
  for (uint32_t i = 0; bin && i < bin->maskItems.count; i++)
    if (!MaskExcludes(item, (CineItem *)bin->maskItems.elements[i]))
      return 1;
  return 0;
}

// Searches the mask groups, not the mask items.
int32_t MeshBinHasMaskItem(MeshBin *bin, CineItem *group) { return bin && MBin_MaskGroupPos(bin, group) >= 0; }

typedef struct MeetWalk {
  CineItem *target;
  int32_t met;
} MeetWalk;
static int32_t MeetVisit(void *data, CineItem *layer) {
  MeetWalk *w = (MeetWalk *)data;
  // Stores the comparison and returns it, so the walk stops at the first match.
  return w->met = layer == w->target;
}

int32_t TextureLayerTestBinItem(CineItem *layer, MeshBin *bin, CineItem *item) {
  MeetWalk w = {layer, 0};
  // The walk applies the group masks for item, so a layer inside a group that excludes the item is
  // reported as not met.
  MeshBinEnumerateLayers(bin, item, MeetVisit, &w);
  return w.met;
}

int32_t RenderOutputTestBinItem(CineItem *output, MeshBin *bin, CineItem *item) {
  if (!bin)
    return 0;
  if (bin->maskItems.count == 0)
    return 1;
  return TextureLayerTestBinItem(output, bin, item);
}

namespace {
// mbinscan.cpp has its own BinVisit with other fields; the unnamed namespace keeps the two types
// apart within one program.
typedef struct BinVisit {
  CineItem *layer;
  MeshBinVisitor visitor;
  void *data;
} BinVisit;
}  // namespace

static int32_t InLayerScene(MeshBinCache *c, void *scene) {
  // Leaves out caches being freed and those whose root is not set, besides those of other scenes.
  return !c->freeing && c->root && CineItemContext(c->root) == scene;
}

/* Gathers the bins the layer may affect into bins, then visits them. */
static void LayerBins(Ord *bins, void *data) {
  BinVisit *w = (BinVisit *)data;
  CineItem *layer = w->layer, *top = layer;
  // Climbs to the highest layer below a folder or shader root, which shows whether the layer hangs
  // under a local shader.
  while (CineItemParent(top) && !TLayerIsFolder(CineItemParent(top)) && !ItemIsShaderRoot(CineItemParent(top)))
    top = CineItemParent(top);
  CineItem *group = LayerGroup(layer);
  if (ItemIsLocalShader(top)) {
    CineItem *owner = LocalShaderToItem(top);
    if (!owner)
      MBIN_FAIL("", "");
    MeshBinCache *cache = owner ? MeshBinFindCache(NULL, owner, 0) : NULL;
    if (MBin_Usable(cache))
      MBin_CollectBins(cache, bins);
  } else if (group && !TLayerIsFolder(group) && !ItemIsShaderRoot(group)) {
    // For an ordinary group the bins are those recorded on the group; without a record nothing is
    // visited.
    MeshBinGroupBins *r = (MeshBinGroupBins *)XtraOptGetDB(gMBin.groupBinsSlot, group);
    if (r)
      OrdCopy(bins, &r->bins);
  } else if (group) {
    Ord caches;
    OrdInit(&caches);
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return;
    }
    CkptArm1(1, OrdFreeArm, &caches);
    // A folder or shader root is not tied to particular bins, so the bins of all usable caches in
    // the scene are gathered.
    MBin_CollectCaches(&caches, InLayerScene, CineItemContext(layer));
    for (uint32_t i = 0; i < caches.count; i++)
      MBin_CollectBins((MeshBinCache *)caches.elements[i], bins);
    CkptEnd();
  }
  // Visiting starts only when gathering is complete, so the visitor works from this list and not
  // from the group's own record.
  for (uint32_t i = 0; i < bins->count; i++)
    w->visitor(w->data, (MeshBin *)bins->elements[i]);
}

/* TxtrEnumerateMeshBin: see mbin.h. */
void TxtrEnumerateMeshBin(CineItem *layer, MeshBinVisitor visitor, void *data) {
  if (!layer || !visitor || !gMBin.lock)
    return;
  BinVisit w = {layer, visitor, data};
  MBin_WithList(LayerBins, &w);
}

/* ---- Layers under the scene item --------------------------------------------------------------- */

typedef struct SceneShaders {
  Cinema *scene;
  CineItem *object;
  MeshBinLayerVisitor visitor;
  void *data;
  int32_t count;
} SceneShaders;

/* Visits the layers under parent, depth first; groups masking another object are skipped whole. */
static void VisitShaders(SceneShaders *w, CineItem *parent, int32_t depth) {
  // At depth 64 the child count is taken as 0, which ends the recursion.
  int32_t n = depth < 64 ? CineSubItemCount(w->scene, parent) : 0;
  for (int32_t i = 0; i < n; i++) {
    CineItem *sub = CineSubItemByIndex(w->scene, parent, i);
    if (!sub || !CineItemTestType(sub, kTextureLayerType))
      continue;
    // Stricter than WalkEntry: the mask object must be this very object, so a group without one is
    // skipped too. With no object given, all groups are entered.
    if (w->object && TLayerIsGroup(sub) && MaskObject(sub) != w->object)
      continue;
    w->count++;
    // The visitor's result is ignored; it cannot end this enumeration early.
    w->visitor(w->data, sub);
    VisitShaders(w, sub, depth + 1);
  }
}

/* FXEnumerateShaders: see mbin.h. */
int32_t FXEnumerateShaders(CineItem *object, MeshBinLayerVisitor visitor, void *data) {
  Cinema *scene = object ? CineItemContext(object) : gMBin.scene;
  // Only the first scene item is used. Without a scene, a visitor or such an item the count is 0.
  CineItem *top = scene && visitor ? CineItemByIndex(scene, kSceneType, 0) : NULL;
  if (!top)
    return 0;
  SceneShaders w = {scene, object, visitor, data, 0};
  VisitShaders(&w, top, 0);
  return w.count;
}
