/*
** The deformer tree: the per-type deformer descriptors, the per-scene record
** of the "deformTree" graph, the per-item records of targets and chains, and
** their lazy rebuild after any scene change.
**
** A node's parent in "deformTree" is the target of its first forward link;
** its children are the sources of its reverse links, in order.  The scene
** item is the root; deformer folders and groups are inner nodes.  The
** records are built and read on the scene-evaluation thread only.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/port.h>
#include <brevik/texthint.h>
#include <brevik/undo.h>

#include "talmor/proc.h"
#include "dfrmint.h"

// Works out which deformers act on which items of a scene, and in what order, and keeps the answer
// in records attached to the scene and its items until an event marks it stale. DeformTreeRebuild
// drives this: it empties the old records, collects targets and enable chains with the help of the
// per-type descriptors, lists the deformers in tree order and links them target by target.
// TreeListener clears the valid flags and hangs newly added deformers under the scene item;
// DeformTreePostLoad does the same linking after a load. The descriptors, record slots and
// interface ids live in gDfrm, so Dfrm_RegisterTree has to run first.
DfrmGlobals gDfrm;
// Kept per thread, so a batch on one thread does not affect the others. While it is nonzero,
// DeformTreeRebuild refuses to run on that thread.
thread_local int32_t gDfrmInBatch;

/* ---- Change codes ---------------------------------------------------------------------------- */

static int32_t ChangeRank(uint32_t code) {
  if (code == DFRM_CHANGE_NONE)
    return 0;
  if (code == DFRM_CHANGE_POSITIONS)
    return 1;
  if (code == DFRM_CHANGE_POLYTYPES)
    return 2;
  // Any code not named above gets the top rank, so an unfamiliar change is handled as the widest
  // one.
  return 3;
}

/* ChangeCodeMerge: see dfrmint.h. */
uint32_t ChangeCodeMerge(uint32_t a, uint32_t b) {
  const int32_t ra = ChangeRank(a), rb = ChangeRank(b);
  const int32_t r = ra > rb ? ra : rb;
  // The higher rank wins and a tie keeps a, but rank 3 on either side gives 0 instead of the code
  // itself. Positions (1) merged with polygon types (2) gives the polygon-types code; positions
  // merged with an unlisted code gives 0.
  return r == 3 ? 0u : (ra >= rb ? a : b);
}

/* ---- Descriptors ----------------------------------------------------------------------------- */

static uint32_t TypeKey(const void *entry) { return ((const DeformerTypeInfo *)entry)->type; }

// The entry with the null name ends the table.
static const TextHint kFlagHints[] = {{1, "+W"}, {2, "+O"}, {8, "+e"}, {16, "+s"}, {0, NULL}};

static void FreeInfo(void *entry) { FreeHeap(entry, sizeof(DeformerTypeInfo)); }

/* The channel of the item named by text[0, length), -1 when it has none. */
static int32_t ChannelNamed(CineItem *item, const char *text, size_t length) {
  char name[128];
  // The name must leave room for its terminator, so 127 characters is the longest accepted. An
  // empty or longer name counts as no channel.
  if (length == 0 || length >= sizeof name)
    return -1;
  memcpy(name, text, length);
  name[length] = 0;
  return CineItemLookupChannel(item, name);
}

// A null iid counts as not offered, so the lookup is never made with one.
static int32_t Offers(CineItem *item, const GUID *iid) { return iid && CineItemSupportIfc(item, iid) ? 1 : 0; }

// Fills a record whose channels were preset to -1 and whose kinds and flags were preset to 0. A
// branch sets just what differs, and a type that matches none of them keeps those defaults.
static void Describe(DeformerTypeInfo *info, CineItem *item) {
  const int32_t type = (int32_t)info->type;
  if (type == DFRM_TYPE_FALLOFF) {
    info->kinds = DFRM_KIND_DEFORMER | DFRM_KIND_ITEMS | DFRM_KIND_WITHMESHES;
    info->deformerChannel = DFRM_CHAN_FALLOFF_DEF;
    info->enableChannel = DFRM_CHAN_FALLOFF_ENAB;
    info->flags = DFRM_FLAG_NOCOMPOSITE;
  } else if (type == DFRM_TYPE_MESHOP || type == DFRM_TYPE_TOOLOP) {
    // A tool operation that is not an actor falls through with kinds 0 and no enable channel, so
    // the rebuild passes over it.
    if (type == DFRM_TYPE_MESHOP || PModelToolIsActor(item)) {
      info->kinds = DFRM_KIND_TOOL;
      info->enableChannel = 0;
      info->flags = DFRM_FLAG_TOOL;
    }
  } else if (type == DFRM_TYPE_FOLDER) {
    // A folder gets an enable channel but no kinds and no deformer channel. It can therefore
    // appear in enable chains without being treated as a deformer.
    info->enableChannel = 0;
  } else {
    const char *tag = CineTypeGetTag(type, "deformer.channel", 1);
    if (tag) {
      while (*tag == ' ' || *tag == '\t' || *tag == '\n' || *tag == '\r')
        tag++;
      // The tag reads "channel" or "channel;enable". With "amount;on" the semicolon is at offset
      // 6, so "amount" is the deformer channel and "on" the enable channel. Without a semicolon
      // the enable channel is looked up as "enable"; with nothing after the semicolon it is -1.
      const char *semi = strchr(tag, ';');
      info->deformerChannel = ChannelNamed(item, tag, semi ? (size_t)(semi - tag) : strlen(tag));
      info->enableChannel = semi ? ChannelNamed(item, semi + 1, strlen(semi + 1)) : CineItemLookupChannel(item, "enable");
      const char *flags = CineTypeGetTag(type, "deformer.flags", 1);
      if (flags) {
        info->flags = (uint32_t)TextHintDecode(flags, kFlagHints);
      }
      const int32_t d = Offers(item, gDfrm.deformerIID), i = Offers(item, gDfrm.itemInfluenceIID);
      // A type that has the tag but offers neither interface is taken as a deformer driven by
      // graph links. This matches DeformerCollectTargets, which reads the "deformers" graph in
      // that same case.
      info->kinds = d || i ? (d ? DFRM_KIND_DEFORMER : 0u) | (i ? DFRM_KIND_ITEMS : 0u)
                           : DFRM_KIND_DEFORMER | DFRM_KIND_GRAPH;
      if (Offers(item, gDfrm.incrementalIID))
        info->kinds |= DFRM_KIND_INCREMENTAL;
    }
  }
  // Read outside the branches above, so the built-in types can name a deformation channel too.
  const char *deformation = CineTypeGetTag(type, "deformation.channel", 1);
  if (deformation)
    info->deformationChannel = CineItemLookupChannel(item, deformation);
}

/* DeformerTypeInfoFind: see dfrmint.h. */
DeformerTypeInfo *DeformerTypeInfoFind(int32_t type) {
  if (!gDfrm.types)
    return NULL;
  // Entries can share a hash chain, so the type is compared again on each step.
  for (DeformerTypeInfo *e = (DeformerTypeInfo *)HashLookupDB(gDfrm.types, (uint32_t)type); e; e = e->next)
    if (e->type == (uint32_t)type)
      return e;
  return NULL;
}

/* Describes the new record from the item and adds it to the table; frees it
** when that raises.  Returns 1, or 0 when it failed (and the record is gone).
** Raises. */
static int32_t AddInfo(DeformerTypeInfo *info, CineItem *item) {
  if (CKPT_BEGIN()) {
    // The record is not in the table yet when this path runs, so nothing else would free it.
    FreeInfo(info);
    CkptPropagate();
    return 0;
  }
  Describe(info, item);
  HashAdd(gDfrm.types, info);
  CkptEnd();
  return 1;
}

/* DeformerTypeInfoGet: see dfrmint.h. */
DeformerTypeInfo *DeformerTypeInfoGet(CineItem *item) {
  if (!item || !gDfrm.types)
    return NULL;
  const int32_t type = CineItemType(item);
  DeformerTypeInfo *info = DeformerTypeInfoFind(type);
  if (info)
    return info;
  info = (DeformerTypeInfo *)StdAlloc(sizeof *info);
  info->next = NULL;
  info->type = (uint32_t)type;
  // Channel 0 is a valid index, which is why absence is marked by -1 and callers test for >= 0.
  info->deformerChannel = info->deformationChannel = info->enableChannel = -1;
  info->kinds = info->flags = 0;
  return AddInfo(info, item) ? info : NULL;
}

/* DeformerTypeTest: see dfrmint.h. */
int32_t DeformerTypeTest(int32_t type) {
  // Groups count as deformers even when their type carries no channel tag.
  return CineTypeTest(type, DFRM_TYPE_GROUP) || CineTypeGetTag(type, "deformer.channel", 1) != NULL;
}

/* ---- Records --------------------------------------------------------------------------------- */

static void FreeTargets(Ord *targets) {
  // The array holds pointers to separately allocated targets, so these go before the array that
  // lists them.
  for (uint32_t i = 0; i < targets->count; i++)
    FreeHeap(targets->elements[i], sizeof(DeformTarget));
  OrdFree(targets);
}

// Releases what the record points to, not the record itself, whose memory came from the item slot.
static void FreeItemCache(void *value, void *) {
  DeformItemCache *c = (DeformItemCache *)value;
  FreeTargets(&c->targets);
  OrdFree(&c->chain);
}

static void FreeSceneCache(void *value, void *) { OrdFree(&((DeformSceneCache *)value)->roots); }

/* DeformSceneCacheGet: see dfrmint.h. */
DeformSceneCache *DeformSceneCacheGet(Cinema *scene) {
  if (!scene || !gDfrm.sceneSlot)
    return NULL;
  DeformSceneCache *c = (DeformSceneCache *)XtraGetAlloc(gDfrm.sceneSlot, scene);
  // The flag is set once both the tree graph and the scene item are found. Until then each call
  // repeats the lookup, so a graph created later is still picked up.
  if (c && !c->looked) {
    c->tree = CinemaGraphLookup(scene, "deformTree");
    c->treeGraph = c->tree ? CinemaGraphHyGraph(c->tree) : NULL;
    c->sceneItem = CinemaAnyItem(scene, DFRM_TYPE_SCENE);
    c->looked = c->treeGraph && c->sceneItem ? 1u : 0u;
  }
  return c;
}

/* DeformItemCacheGet: see dfrmint.h. */
DeformItemCache *DeformItemCacheGet(CineItem *item) {
  // Does not create a record: null means the item has none. Code that is about to write uses
  // ItemCacheMake instead.
  return item && gDfrm.itemSlot ? (DeformItemCache *)XtraOptGetDB(gDfrm.itemSlot, item) : NULL;
}

static DeformItemCache *ItemCacheMake(CineItem *item) { return (DeformItemCache *)XtraGetAlloc(gDfrm.itemSlot, item); }

HyGraph *Dfrm_TreeGraph(CineItem *item) {
  DeformSceneCache *c = item ? DeformSceneCacheGet(CineItemContext(item)) : NULL;
  return c ? c->treeGraph : NULL;
}

HyGraph *Dfrm_DeformersGraph(CineItem *item) {
  CinemaGraph *g = item ? CinemaGraphLookup(CineItemContext(item), "deformers") : NULL;
  return g ? CinemaGraphHyGraph(g) : NULL;
}

/* The item behind an item object, or null. */
static CineItem *ItemOfObject(XObject object) {
  const char *type = XObjectType(object);
  // The type name is checked before the instance data is cast, because other kinds of object keep
  // something else there.
  return type && !strcmp(type, "item") ? (CineItem *)((XCOMInstance *)object->instance)->data : NULL;
}

/* ---- Targets --------------------------------------------------------------------------------- */

static int32_t IsMeshItem(CineItem *item) {
  return item && (CineItemTestType(item, DFRM_TYPE_MESH) || CineItemTestType(item, DFRM_TYPE_MESHINST));
}

/* DeformersGraphMeshes: see dfrmint.h. */
void DeformersGraphMeshes(CineItem *item, Ord *items) {
  HyGraph *g = Dfrm_DeformersGraph(item);
  const int32_t n = g ? HyGraphFwdCount(g, item) : 0;
  for (int32_t i = 0; i < n; i++) {
    CineItem *t = (CineItem *)HyGraphFwdByIndex(g, item, i);
    if (IsMeshItem(t))
      OrdAppend(items, t);
  }
}

/* Dfrm_SameCollected: see dfrmint.h. */
int32_t Dfrm_SameCollected(CineItem *item, void (*collect)(CineItem *, Ord *), const Ord *had) {
  if (CKPT_BEGIN()) {
    // An error while collecting is swallowed and reported as "not the same", so the caller sees a
    // difference.
    CkptSuckCode(NULL);
    return 0;
  }
  Ord now;
  OrdInit(&now);
  // An arm set with 1 also runs at CkptEnd, which suits temporaries like this one. An arm set with
  // 0, as in AddTarget, runs just when something raises, so the object survives success.
  CkptArm1(1, Dfrm_FreeOrdArm, &now);
  collect(item, &now);
  const int32_t same = Dfrm_SameOrd(&now, had);
  CkptEnd();
  return same;
}

static void ReleaseArm(void *object) { XObjectRelease((XObject)object); }

/* DeformerCollectTargets: see dfrmint.h. */
void DeformerCollectTargets(CineItem *item, Ord *items, Ord *partitions) {
  XObject d = CineItemInterface(item, gDfrm.deformerIID);
  if (d) {
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return;
    }
    CkptArm1(1, ReleaseArm, d);
    const IKxDeformerMethods *m = (const IKxDeformerMethods *)d->methods;
    const uint32_t n = m->MeshCount(d);
    for (uint32_t i = 0; i < n; i++) {
      XObject mesh = NULL;
      // A mesh that fails here is skipped before either list grows, so items and partitions stay
      // parallel.
      if (m->MeshItem(d, i, &mesh) != 0 || !mesh)
        continue;
      CineItem *t = ItemOfObject(mesh);
      XObjectRelease(mesh);
      if (!t)
        continue;
      OrdAppend(items, t);
      if (partitions)
        OrdAppend(partitions, (void *)(intptr_t)(int32_t)m->Partition(d, i));
    }
    CkptEnd();
    return;
  }
  // An item that offers item influence but not the deformer interface has no mesh targets. Its
  // graph links are not consulted; DeformerCollectItemTargets handles it.
  if (CineItemSupportIfc(item, gDfrm.itemInfluenceIID))
    return;
  // The caller's list may already hold entries, so partitions are numbered from this point. If it
  // held 2 items and 3 are added, indices 2, 3 and 4 get partitions 0, 1 and 2.
  const uint32_t first = items->count;
  DeformersGraphMeshes(item, items);
  if (partitions)
    for (uint32_t i = first; i < items->count; i++)
      OrdAppend(partitions, (void *)(intptr_t)(i - first));
}

/* A visitor that appends the influence's current item. */
typedef struct ItemVisit {
  // Borrowed from DeformerCollectItemTargets, which holds the reference for the whole enumeration.
  XObject influence;
  Ord *items;
} ItemVisit;

static KxResult VisitItem(XObject self) {
  ItemVisit *v = (ItemVisit *)((XCOMInstance *)self->instance)->data;
  XObject current = NULL;
  const IKxItemInfluenceMethods *m = (const IKxItemInfluenceMethods *)v->influence->methods;
  if (m->CurrentItem(v->influence, &current) == 0 && current) {
    CineItem *t = ItemOfObject(current);
    XObjectRelease(current);
    if (t)
      OrdAppend(v->items, t);
  }
  // Returns success even when there was no usable current item, so one such entry is not reported
  // as an error.
  return 0;
}

static XCOMMethod gItemVisitor[4] = {NULL, NULL, NULL, (XCOMMethod)VisitItem};

/* DeformerCollectItemTargets: see dfrmint.h. */
void DeformerCollectItemTargets(CineItem *item, Ord *items) {
  XObject infl = CineItemInterface(item, gDfrm.itemInfluenceIID);
  if (!infl)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, ReleaseArm, infl);
  ItemVisit visit = {infl, items};
  XObject visitor = XObjectAllocate("dfrm.itemvisit", &visit, gDfrm.visitorIID);
  // The visitor points at a local variable, so it is released by this checkpoint and must not
  // outlive the call.
  CkptArm1(1, ReleaseArm, visitor);
  const KxResult rc = ((const IKxItemInfluenceMethods *)infl->methods)->Enumerate(infl, visitor);
  if (KX_FAILED(rc))
    CkptRecover(rc);
  CkptEnd();
}

/* ---- Order and rebuild ----------------------------------------------------------------------- */

static int32_t HasTargets(CineItem *item) {
  DeformItemCache *c = DeformItemCacheGet(item);
  return c && c->targets.count > 0;
}

/* DeformTreeCollectOrdered: see dfrmint.h. */
void DeformTreeCollectOrdered(CineItem *node, HyGraph *tree, Ord *items) {
  const int32_t n = tree ? HyGraphRevCount(tree, node) : 0;
  for (int32_t i = 0; i < n; i++) {
    CineItem *child = (CineItem *)HyGraphRevByIndex(tree, node, i);
    // Folders are flattened in place: children A, folder(B, C), D give A, B, C, D, provided each
    // has targets. Other children are added without looking below them, so targets must be
    // collected before this runs.
    if (CineItemTestType(child, DFRM_TYPE_FOLDER))
      DeformTreeCollectOrdered(child, tree, items);
    else if (HasTargets(child))
      OrdAppend(items, child);
  }
}

static void AddTarget(DeformItemCache *c, CineItem *target, uint32_t kind) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL); /* a target that cannot be made is skipped on its own */
    return;
  }
  DeformTarget *t = (DeformTarget *)StdAlloc(sizeof *t);
  // Covers the append below: if that raises, the target is freed; once it succeeds, the item's
  // record owns it.
  CkptArm2PS(0, StdFreeArm, t, sizeof *t);
  t->target = target;
  t->next = NULL;
  t->kind = kind;
  OrdAppend(&c->targets, t);
  CkptEnd();
}


// Turns the collected items into targets, direct meshes first and whole items after them. Both
// lists are temporary; the targets go into the item's own record.
static void CollectFor(CineItem *item, const DeformerTypeInfo *info) {
  Ord direct, whole;
  OrdInit(&direct), OrdInit(&whole);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, Dfrm_FreeOrdArm, &direct);
  CkptArm1(1, Dfrm_FreeOrdArm, &whole);
  DeformerCollectTargets(item, &direct, NULL);
  // Tool types reach this function with a deformer channel of -1, so they get direct mesh targets
  // and no item targets.
  if (info->deformerChannel >= 0)
    DeformerCollectItemTargets(item, &whole);
  DeformItemCache *c = ItemCacheMake(item);
  for (uint32_t i = 0; i < direct.count; i++) {
    CineItem *t = (CineItem *)direct.elements[i];
    AddTarget(c, t, CineItemTestType(t, DFRM_TYPE_MESHINST) ? DFRM_TARGET_MESHINST : DFRM_TARGET_MESH);
  }
  for (uint32_t i = 0; i < whole.count; i++)
    AddTarget(c, (CineItem *)whole.elements[i], DFRM_TARGET_ITEM);
  CkptEnd();
}

// Lists the nodes whose enable channels govern the item, from the item outwards. A deformer in
// folder F1 inside folder F2 gives deformer, F1, F2. The climb ends at the scene item or at the
// first parent that is not a folder.
static void BuildEnableChain(CineItem *item, DeformSceneCache *sc) {
  DeformItemCache *c = ItemCacheMake(item);
  for (CineItem *node = item; node;) {
    const DeformerTypeInfo *info = DeformerTypeInfoGet(node);
    if (info && info->enableChannel >= 0)
      OrdAppend(&c->chain, node);
    if (node == sc->sceneItem)
      break;
    CineItem *parent = HyGraphFwdCount(sc->treeGraph, node) > 0 ? (CineItem *)HyGraphFwdByIndex(sc->treeGraph, node, 0) : NULL;
    if (!parent || parent == sc->sceneItem || !CineItemTestType(parent, DFRM_TYPE_FOLDER))
      break;
    node = parent;
  }
}

/* DeformerItemIsSubsumed: see dfrm.h. */
uint32_t DeformerItemIsSubsumed(CineItem *item) {
  HyGraph *tree = Dfrm_TreeGraph(item);
  if (!tree)
    return 0;
  uint32_t guard = 0;
  // The counter bounds the climb at 1 << 20 steps, so a loop in the links cannot hang it. A group
  // counts at any height, not just as the direct parent.
  for (CineItem *node = item; node && guard++ < 1u << 20;) {
    CineItem *parent = HyGraphFwdCount(tree, node) > 0 ? (CineItem *)HyGraphFwdByIndex(tree, node, 0) : NULL;
    if (!parent)
      return 0;
    if (CineItemTestType(parent, DFRM_TYPE_GROUP))
      return 1;
    node = parent;
  }
  return 0;
}

/* DeformTreeRebuild: see dfrmint.h. */
void DeformTreeRebuild(Cinema *scene) {
  if (gDfrmInBatch) {
    /* The records belong to the evaluation thread; a batch only reads them. */
    DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "dfrm", __LINE__, "deformer tree rebuilt from a point batch", "");
    return;
  }
  DeformSceneCache *sc = DeformSceneCacheGet(scene);
  // A valid tree returns at once, so callers can ask for a rebuild before each read at little
  // cost.
  if (!sc || sc->treeValid || !gDfrm.itemSlot)
    return;
  Ord ordered, all;
  OrdInit(&ordered), OrdInit(&all);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, Dfrm_FreeOrdArm, &ordered);
  CkptArm1(1, Dfrm_FreeOrdArm, &all);
  /* A list, not the scene's cursor: the walks below may enumerate too. */
  CineItemCollectType(scene, -1, &all);
  // Everything is emptied before anything is filled, because the steps below append, and a mesh's
  // chain is filled while handling other items. Clearing inside the next loop could wipe or
  // duplicate fresh entries.
  for (uint32_t i = 0; i < all.count; i++) {
    DeformItemCache *c = DeformItemCacheGet((CineItem *)all.elements[i]);
    if (c) {
      FreeTargets(&c->targets);
      OrdFree(&c->chain);
    }
  }
  if (!sc->looked) {
    // With no tree graph or scene item the empty records are the valid answer, and they stand
    // until the listener clears the flag.
    sc->treeValid = 1;
    CkptEnd();
    return;
  }
  for (uint32_t i = 0; i < all.count; i++) {
    CineItem *item = (CineItem *)all.elements[i];
    const DeformerTypeInfo *info = DeformerTypeInfoGet(item);
    if (info->deformerChannel >= 0) {
      // A deformer below a group gets no targets of its own, which also keeps it out of the
      // ordered list.
      if (!DeformerItemIsSubsumed(item))
        CollectFor(item, info);
    } else if (info->flags & DFRM_FLAG_TOOL) {
      CollectFor(item, info);
    }
    if (info->enableChannel >= 0)
      BuildEnableChain(item, sc);
  }
  DeformTreeCollectOrdered(sc->sceneItem, sc->treeGraph, &ordered);
  /* Walk from last to first; the maps hold, per target, the deformer met last. */
  Ord meshMap, itemMap; /* pairs {target, deformer}, sorted by target */
  OrdInit(&meshMap), OrdInit(&itemMap);
  CkptArm1(1, Dfrm_FreeOrdArm, &meshMap);
  CkptArm1(1, Dfrm_FreeOrdArm, &itemMap);
  // For deformers D1, D2 on mesh M: D2 comes first, finds no entry and gets next = null, and the
  // map holds {M, D2}. D1 then finds D2, takes it as next and replaces it in the map. So next
  // leads forward in tree order, while M's chain reads D2, D1.
  for (uint32_t k = ordered.count; k-- > 0;) {
    CineItem *deformer = (CineItem *)ordered.elements[k];
    // Not null here: the ordered list holds just items whose record has at least one target.
    DeformItemCache *c = DeformItemCacheGet(deformer);
    for (uint32_t j = 0; j < c->targets.count; j++) {
      DeformTarget *t = (DeformTarget *)c->targets.elements[j];
      // Separate maps keep mesh deformation and whole-item influence from being linked to each
      // other, even when they share a target.
      Ord *map = t->kind == DFRM_TARGET_ITEM ? &itemMap : &meshMap;
      if (t->kind != DFRM_TARGET_ITEM)
        OrdAppend(&ItemCacheMake(t->target)->chain, deformer);
      CineItem *next = NULL;
      uint32_t at = 0;
      // A linear search over the even slots, where the targets are; the deformer sits in the odd
      // slot after each.
      for (; at < map->count; at += 2)
        if (map->elements[at] == t->target)
          break;
      if (at < map->count) {
        next = (CineItem *)map->elements[at + 1];
        map->elements[at + 1] = deformer;
      } else {
        OrdAppend(map, t->target);
        OrdAppend(map, deformer);
      }
      t->next = next;
    }
  }
  // Set last, so a rebuild that raises midway leaves the tree invalid and the next call starts
  // over by emptying the records.
  sc->treeValid = 1;
  CkptEnd();
}

/* ---- The tree listener ----------------------------------------------------------------------- */

static void TreeListener(void *, void *clientData, uint32_t event, uint64_t data) {
  Cinema *scene = (Cinema *)clientData;
  if (!scene || !gDfrm.sceneSlot)
    return;
  if (CKPT_BEGIN()) {
    // Errors end here and are not passed on to the code that sent the event.
    CkptSuckCode(NULL);
    return;
  }
  // Links are added for ordinary edits, not while the undo system is in another state or the scene
  // is remodeling.
  if (event == CINE_EV_ITEM_ADDED && (UndoSysState() & UNDO_STATE_RECMASK) == UNDO_STATE_COMPLETE &&
      !CinemaIsRemodeling(scene)) {
    CineItem *item = (CineItem *)(uintptr_t)data;
    const DeformerTypeInfo *info = item ? DeformerTypeInfoGet(item) : NULL;
    if (info && (CineItemTestType(item, DFRM_TYPE_FOLDER) || info->kinds)) {
      DeformSceneCache *sc = DeformSceneCacheGet(scene);
      // An item that already has a parent in the tree keeps it.
      if (sc && sc->looked && HyGraphFwdCount(sc->treeGraph, item) == 0)
        HyGraphSetLink(sc->treeGraph, item, 0, sc->sceneItem, 0);
    }
  }
  // Looked up without creating: a scene with no record has nothing to mark stale.
  DeformSceneCache *sc = (DeformSceneCache *)XtraOptGetDB(gDfrm.sceneSlot, scene);
  if (sc)
    sc->rootsValid = sc->treeValid = 0;
  // Here data is the graph whose root order changed, so reordering another graph does not
  // invalidate "$dfrm".
  if (event == CINE_EV_GRAPH_ROOTORDER && data) {
    CinemaGraph *tree = CinemaGraphLookup(scene, "deformTree");
    if (tree && (CinemaGraph *)(uintptr_t)data == tree)
      CineMod2Invalidate(scene, "$dfrm");
  }
  CkptEnd();
}

/* DeformTreePostLoad: see dfrmint.h. */
void DeformTreePostLoad(Cinema *scene) {
  DeformSceneCache *sc = DeformSceneCacheGet(scene);
  if (!sc || !sc->looked)
    return;
  const int32_t import = CinemaPostLoadIsImport(scene);
  Ord all;
  OrdInit(&all);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, Dfrm_FreeOrdArm, &all);
  CineItemCollectType(scene, -1, &all);
  for (uint32_t i = 0; i < all.count; i++) {
    CineItem *item = (CineItem *)all.elements[i];
    // The scene item is the root and must not be linked to itself. During an import, referenced
    // items are left as they are.
    if (item == sc->sceneItem || (import && CineItemReference(item)))
      continue;
    if (DeformerItemListType(item, 1) && HyGraphFwdCount(sc->treeGraph, item) == 0)
      HyGraphSetLink(sc->treeGraph, item, 0, sc->sceneItem, 0);
  }
  CkptEnd();
}

/* ---- Registration ---------------------------------------------------------------------------- */

/* Dfrm_RegisterTree: see dfrmint.h. */
void Dfrm_RegisterTree(void) {
  // The ids come first because code below uses them: the visitor interface is registered under
  // visitorIID. The guards further down let this function run again without making a second table,
  // slot or listener.
  gDfrm.meshInfluenceIID = GUIDLookup(IKX_MESHINFLUENCE_IID_TEXT);
  gDfrm.deformerIID = GUIDLookup(IKX_DEFORMER_IID_TEXT);
  gDfrm.itemInfluenceIID = GUIDLookup(IKX_ITEMINFLUENCE_IID_TEXT);
  gDfrm.visitorIID = GUIDLookup(IKX_INFLUENCEVISITOR_IID_TEXT);
  gDfrm.falloffIID = GUIDLookup(IKX_FALLOFF_IID_TEXT);
  gDfrm.deformationIID = GUIDLookup(IKX_DEFORMATION_IID_TEXT);
  gDfrm.groupDeformerIID = GUIDLookup(IKX_GROUPDEFORMER_IID_TEXT);
  gDfrm.incrementalIID = GUIDLookup(IKX_INCREMENTALWEIGHTS_IID_TEXT);
  gDfrm.serviceIID = GUIDLookup(IKX_DEFORMERSERVICE_IID_TEXT);
  if (!gDfrm.types)
    gDfrm.types = HashCreate(TypeKey);
  if (!gDfrm.sceneSlot)
    gDfrm.sceneSlot = CinemaAllocXtraF(NULL, (int32_t)sizeof(DeformSceneCache), FreeSceneCache, NULL);
  if (!gDfrm.listening) {
    // The address of the field identifies this listener to the port, and the same address is used
    // to set the filter and to detach. Its value separately records whether the listener is
    // attached.
    if (!GlobalPortAttach(CINE_DB_PORT, &gDfrm.listening, TreeListener))
      CkptRecover(KXe_FAILED);
    GlobalPortSetFilter(CINE_DB_PORT, &gDfrm.listening, 0x12000u, 0);
    gDfrm.listening = 1;
  }
  if (!gDfrm.itemSlot)
    gDfrm.itemSlot = CineItemAllocXtraF(NULL, (int32_t)sizeof(DeformItemCache), FreeItemCache, NULL);
  CinemaGraphDefault("deformers", CINE_GRAPH_ITEMS);
  CinemaGraphDefault("deformTree", CINE_GRAPH_ITEMS | CINE_GRAPH_TREE);
  if (!XCOMObjectDefined("dfrm.itemvisit")) {
    // Registered without a reference hook, since a visitor's data is a local variable of its
    // caller and must not be freed with the object.
    XCOMDefineObject("dfrm.itemvisit", NULL);
    XCOMAddInterface("dfrm.itemvisit", gDfrm.visitorIID, gItemVisitor);
  }
}

/* Dfrm_UnregisterTree: see dfrmint.h. */
void Dfrm_UnregisterTree(void) {
  if (gDfrm.typeList)
    CineTypeListDestroy(gDfrm.typeList);
  gDfrm.typeList = NULL;
  if (gDfrm.types) {
    // Flushing frees the descriptors; destroying the table comes after, while the pointers are no
    // longer needed.
    HashFlush(gDfrm.types, FreeInfo);
    HashDestroy(gDfrm.types);
    gDfrm.types = NULL;
  }
  // The listener is detached before the slots go, since it reads the scene slot on each event.
  if (gDfrm.listening) {
    GlobalPortDetach(CINE_DB_PORT, &gDfrm.listening);
    gDfrm.listening = 0;
  }
  XtraFree(gDfrm.sceneSlot);
  // Cleared so that the record getters return null from here on and a later registration allocates
  // new slots.
  gDfrm.sceneSlot = NULL;
  XtraFree(gDfrm.itemSlot);
  gDfrm.itemSlot = NULL;
}
