/*
** Deformer items: their descriptors as flat exports, their enable state,
** parents, meshes and influenced items, the deformer hierarchy under a
** folder or group, the deformers of a target, the scene's root list, the
** override items of a deformer and the deformer service on "global".
**
** Everything here reads the tree records of tree.cpp and rebuilds them
** when they are stale; like them it runs on the scene-evaluation thread.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>

#include "talmor/eval.h"
#include "dfrmint.h"


// Linear search by pointer, for lists whose order matters and which therefore can't be kept
// sorted.
int32_t Dfrm_ListHas(const Ord *list, const void *x) {
  for (uint32_t i = 0; i < list->count; i++)
    if (list->elements[i] == x)
      return 1;
  return 0;
}

// Accepts a null item, which lets the descriptor functions below answer with neutral values: 0 for
// kinds and flags, -1 for channels.
static const DeformerTypeInfo *Info(CineItem *item) { return item ? DeformerTypeInfoGet(item) : NULL; }

/* ---- Descriptors ----------------------------------------------------------------------------- */

/* DeformerItemType: see dfrm.h. */
uint32_t DeformerItemType(CineItem *item) {
  const DeformerTypeInfo *i = Info(item);
  return i ? i->kinds : 0;
}

/* DeformerItemFlags: see dfrm.h. */
uint32_t DeformerItemFlags(CineItem *item) {
  const DeformerTypeInfo *i = Info(item);
  return i ? i->flags : 0;
}

/* DeformerItemChannel: see dfrm.h. */
int32_t DeformerItemChannel(CineItem *item) {
  // Channel 0 is a valid answer (a group's object channel is 0), so callers must test for a
  // negative value and not for zero.
  const DeformerTypeInfo *i = Info(item);
  return i ? i->deformerChannel : -1;
}

/* DeformationItemChannel: see dfrm.h. */
int32_t DeformationItemChannel(CineItem *item) {
  const DeformerTypeInfo *i = Info(item);
  return i ? i->deformationChannel : -1;
}

/* DeformerItemEnableChannel: see dfrm.h. */
int32_t DeformerItemEnableChannel(CineItem *item) {
  const DeformerTypeInfo *i = Info(item);
  return i ? i->enableChannel : -1;
}

static int32_t TypeListTest(void *, int32_t code, CineTypeList *) { return DeformerTypeTest(code); }

/* DeformerTypeList: see dfrm.h. */
CineTypeList *DeformerTypeList(void) {
  // Created on first use and then kept. Before the type table exists the result is null, and a
  // later call tries again.
  if (!gDfrm.typeList && gDfrm.types)
    gDfrm.typeList = CineTypeListCreate(TypeListTest, NULL, CINE_TYPELIST_ALLTYPES);
  return gDfrm.typeList;
}

/* DeformerItemAnyListType: see dfrm.h. */
uint32_t DeformerItemAnyListType(int32_t type) {
  if (CineTypeTest(type, DFRM_TYPE_FOLDER) || CineTypeTest(type, DFRM_TYPE_MESH) ||
      CineTypeTest(type, DFRM_TYPE_MESHINST))
    return 1;
  // Works on the type alone, so it can't look at meshes. DeformerItemListType applies that
  // stricter test to an actual item.
  const DeformerTypeInfo *i = DeformerTypeInfoFind(type);
  return i && (i->kinds || i->deformationChannel >= 0) ? 1 : 0;
}

/* DeformerItemListType: see dfrm.h. */
uint32_t DeformerItemListType(CineItem *item, int32_t any) {
  if (!item)
    return 0;
  if (CineItemTestType(item, DFRM_TYPE_FOLDER))
    return 1;
  const DeformerTypeInfo *i = Info(item);
  if (!i || !i->kinds)
    return 0;
  // With any set, the type is enough. Otherwise a kind marked DFRM_KIND_WITHMESHES is listed only
  // while it has at least one mesh.
  if (any || !(i->kinds & DFRM_KIND_WITHMESHES))
    return 1;
  return DeformerItemMeshCount(item) ? 1 : 0;
}

/* ---- Enable state and parents ---------------------------------------------------------------- */

/* DeformerItemIsEnabled: see dfrm.h. */
int32_t DeformerItemIsEnabled(CineItem *item, CineAction *action, double time) {
  if (!item || !gDfrm.itemSlot)
    return 0;
  // The chain read below comes from the tree records, so they must be current before the cache is
  // fetched.
  DeformTreeRebuild(CineItemContext(item));
  DeformItemCache *c = DeformItemCacheGet(item);
  if (!c)
    return 0;
  // Every item of the chain has to be on; the first one whose enable channel reads zero switches
  // the whole item off. An empty chain counts as enabled.
  for (uint32_t i = 0; i < c->chain.count; i++) {
    CineItem *link = (CineItem *)c->chain.elements[i];
    if (!CineActionValueInt(action, link, DeformerItemEnableChannel(link), time))
      return 0;
  }
  return 1;
}

// Forward links lead from child to parent, reverse links from parent to children. Only the first
// forward link is considered.
static CineItem *TreeParent(HyGraph *tree, CineItem *item) {
  return tree && HyGraphFwdCount(tree, item) > 0 ? (CineItem *)HyGraphFwdByIndex(tree, item, 0) : NULL;
}

static int32_t IsContainer(CineItem *item) {
  return CineItemTestType(item, DFRM_TYPE_GROUP) || CineItemTestType(item, DFRM_TYPE_FOLDER);
}

/* DeformerItemParent: see dfrm.h. */
CineItem *DeformerItemParent(CineItem *item) {
  // A parent that is neither group nor folder is reported as null, so callers can't tell such an
  // item from one without a parent.
  CineItem *parent = item ? TreeParent(Dfrm_TreeGraph(item), item) : NULL;
  return parent && IsContainer(parent) ? parent : NULL;
}

/* ---- Meshes and items ------------------------------------------------------------------------ */

/* DeformerItemMeshCount: see dfrm.h. */
uint32_t DeformerItemMeshCount(CineItem *item) {
  // Gathers the complete target list just to count it, so callers that need the count repeatedly
  // should keep it.
  if (!item)
    return 0;
  Ord list;
  OrdInit(&list);
  // A raised error is swallowed here and reads as no meshes.
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  // The 1 frees the list at CkptEnd too, not only on an error, which is why the count is copied
  // out first.
  CkptArm1(1, Dfrm_FreeOrdArm, &list);
  DeformerCollectTargets(item, &list, NULL);
  const uint32_t n = list.count;
  CkptEnd();
  return n;
}

/* The element at index of the collection, null past its end (raises nothing). */
static CineItem *Nth(CineItem *item, int32_t index, int32_t items) {
  // Shared by the mesh and item lookups, chosen by the items argument. Each call collects the
  // whole list again, so a loop over all indices costs one full collection per step;
  // DeformerItemGetItems gets the items in one pass.
  if (!item || !gDfrm.types)
    return NULL;
  Ord list;
  OrdInit(&list);
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  CkptArm1(1, Dfrm_FreeOrdArm, &list);
  if (items)
    DeformerCollectItemTargets(item, &list);
  else
    DeformerCollectTargets(item, &list, NULL);
  // The cast folds both range checks into one: index -1 becomes 4294967295 and fails like an index
  // past the end. The element is read before CkptEnd frees the list.
  CineItem *at = (uint32_t)index < list.count ? (CineItem *)list.elements[index] : NULL;
  CkptEnd();
  return at;
}

/* DeformerItemMeshByIndex: see dfrm.h. */
CineItem *DeformerItemMeshByIndex(CineItem *item, int32_t index) { return Nth(item, index, 0); }

/* DeformerItemTestMesh: see dfrm.h. */
int32_t DeformerItemTestMesh(CineItem *deformer, CineItem *mesh, int32_t *index) {
  // Only meshes and mesh instances can match, so other items are turned away before the costly
  // collection.
  if (!deformer || !mesh || !gDfrm.types ||
      !(CineItemTestType(mesh, DFRM_TYPE_MESH) || CineItemTestType(mesh, DFRM_TYPE_MESHINST)))
    return 0;
  Ord list;
  OrdInit(&list);
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  CkptArm1(1, Dfrm_FreeOrdArm, &list);
  DeformerCollectTargets(deformer, &list, NULL);
  int32_t found = 0;
  // Stops at the first match. The position is the one DeformerItemMeshByIndex uses, and the
  // caller's index stays untouched when nothing is found.
  for (uint32_t i = 0; i < list.count && !found; i++)
    if (list.elements[i] == mesh) {
      found = 1;
      if (index)
        *index = (int32_t)i;
    }
  CkptEnd();
  return found;
}

/* DeformerMeshDeformRemove: see dfrm.h. */
void DeformerMeshDeformRemove(CineItem *item) {
  HyGraph *g = item ? Dfrm_DeformersGraph(item) : NULL;
  if (!g)
    return;
  // Runs from the last link down, because each deletion shortens the list: with three links it
  // removes 2, 1, 0, and the lower indices stay valid throughout.
  for (int32_t i = HyGraphRevCount(g, item); i-- > 0;)
    HyGraphDeleteLink(g, HyGraphRevByIndex(g, item, i), item, NULL);
}

/* DeformerItemGetItems: see dfrm.h. */
void DeformerItemGetItems(CineItem *item, Ord *items) {
  // There is no checkpoint here, so a raised error reaches the caller, unlike in
  // DeformerItemItemCount, which turns it into 0.
  if (item && items && gDfrm.types)
    DeformerCollectItemTargets(item, items);
}

/* DeformerItemItemCount: see dfrm.h. */
uint32_t DeformerItemItemCount(CineItem *item) {
  if (!item || !gDfrm.types)
    return 0;
  Ord list;
  OrdInit(&list);
  // As with the mesh count, an error and an empty collection both give 0.
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  CkptArm1(1, Dfrm_FreeOrdArm, &list);
  DeformerCollectItemTargets(item, &list);
  const uint32_t n = list.count;
  CkptEnd();
  return n;
}

/* DeformerItemItemByIndex: see dfrm.h. */
CineItem *DeformerItemItemByIndex(CineItem *item, int32_t index) { return Nth(item, index, 1); }

/* ---- Hierarchy ------------------------------------------------------------------------------- */

static void Visit(HyGraph *tree, CineItem *item, Ord *list, uint32_t depth) {
  // Appends in pre-order, a container ahead of its children. Items that are neither container nor
  // deformer end the walk along their branch.
  const int32_t container = IsContainer(item);
  if (!container && !DeformerItemType(item))
    return;
  // An item reached twice is listed once, at its first position, but its children are still walked
  // again. The depth limit below is what ends a circle of links.
  if (!Dfrm_ListHas(list, item))
    OrdAppend(list, item);
  if (!container || depth > 4096)
    return;
  const int32_t n = tree ? HyGraphRevCount(tree, item) : 0;
  for (int32_t i = 0; i < n; i++)
    Visit(tree, (CineItem *)HyGraphRevByIndex(tree, item, i), list, depth + 1);
}

/* DeformerItemGetHierarchy: see dfrm.h. */
int32_t DeformerItemGetHierarchy(CineItem *item, Ord *list) {
  if (!item || !list || !gDfrm.types)
    return 0;
  // The list may already hold items, and only additions are counted: going from 3 to 8 entries
  // returns 5. Items that were present before aren't added again.
  const uint32_t before = list->count;
  Visit(Dfrm_TreeGraph(item), item, list, 0);
  return (int32_t)(list->count - before);
}

// Variant of Visit that fills a set. With groups zero, a group can still be inserted as a
// deformer, but its members aren't entered; folders are entered in either case.
static void FastVisit(HyGraph *tree, CineItem *item, Ord *set, int32_t skipSelf, int32_t groups, uint32_t depth) {
  const int32_t container =
      CineItemTestType(item, DFRM_TYPE_FOLDER) || (groups && CineItemTestType(item, DFRM_TYPE_GROUP));
  if (!container && !DeformerItemType(item))
    return;
  // Concerns the starting item only, as the recursion passes 0 for skipSelf.
  if (!skipSelf)
    OrdInsertUnique(set, item, NULL);
  if (!container || depth > 4096)
    return;
  const int32_t n = tree ? HyGraphRevCount(tree, item) : 0;
  for (int32_t i = 0; i < n; i++)
    FastVisit(tree, (CineItem *)HyGraphRevByIndex(tree, item, i), set, 0, groups, depth + 1);
}

/* DeformerItemFastHierarchy: see dfrm.h. */
void DeformerItemFastHierarchy(CineItem *item, Ord *set, int32_t skipSelf, int32_t includeGroups) {
  if (item && set && gDfrm.types)
    FastVisit(Dfrm_TreeGraph(item), item, set, skipSelf, includeGroups, 0);
}

/* ---- The deformers of a target --------------------------------------------------------------- */

/* What links to the deformer in "deformers", each newly inserted one
** collected in turn; with the tree, its enclosing folder or group too. */
static void CollectFrom(HyGraph *deformers, HyGraph *tree, CineItem *deformer, Ord *set, uint32_t depth) {
  // Say falloff F links to deformer D, which sits in group G inside folder P. Starting at D with
  // the tree, this adds F, then G, then whatever links to G, and P. Without the tree only F is
  // added.
  if (depth > 4096)
    return;
  const int32_t n = HyGraphRevCount(deformers, deformer);
  for (int32_t i = 0; i < n; i++) {
    CineItem *d = (CineItem *)HyGraphRevByIndex(deformers, deformer, i);
    // Recursing only into newly inserted items keeps shared deformers from being followed twice
    // and ends circular links.
    if (OrdInsertUnique(set, d, NULL))
      CollectFrom(deformers, tree, d, set, depth + 1);
  }
  CineItem *p = tree ? TreeParent(tree, deformer) : NULL;
  if (p && IsContainer(p) && OrdInsertUnique(set, p, NULL))
    CollectFrom(deformers, tree, p, set, depth + 1);
}

/* DeformTargetCollectDeformers: see dfrm.h. */
void DeformTargetCollectDeformers(CineItem *target, Ord *set, int32_t withTree) {
  // Without a target there is no graph, and the set is left as it was; otherwise results are added
  // to what it already holds.
  HyGraph *deformers = target ? Dfrm_DeformersGraph(target) : NULL;
  if (!deformers || !set)
    return;
  HyGraph *tree = withTree ? Dfrm_TreeGraph(target) : NULL;
  const int32_t n = HyGraphRevCount(deformers, target);
  for (int32_t i = 0; i < n; i++) {
    CineItem *d = (CineItem *)HyGraphRevByIndex(deformers, target, i);
    if (OrdInsertUnique(set, d, NULL))
      CollectFrom(deformers, tree, d, set, 0);
  }
  // The target's own container counts as well, even when no deformer links to the target directly.
  CineItem *p = tree ? TreeParent(tree, target) : NULL;
  if (p && IsContainer(p) && OrdInsertUnique(set, p, NULL))
    CollectFrom(deformers, tree, p, set, 0);
}

/* DeformTargetCollectDeformersInOrder: see dfrm.h. */
void DeformTargetCollectDeformersInOrder(CineItem *target, Ord *list) {
  if (!target || !list)
    return;
  // The walk needs a scene item to start from and a tree to follow; without them the list stays
  // unchanged.
  DeformSceneCache *sc = DeformSceneCacheGet(CineItemContext(target));
  HyGraph *deformers = Dfrm_DeformersGraph(target);
  if (!sc || !sc->sceneItem || !sc->treeGraph)
    return;
  // The complete tree order is gathered first and filtered afterwards. Both lists are scratch
  // storage, freed at CkptEnd or on an error.
  Ord order, stack;
  OrdInit(&order), OrdInit(&stack);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, Dfrm_FreeOrdArm, &order);
  CkptArm1(1, Dfrm_FreeOrdArm, &stack);
  /* Depth-first pre-order from the scene item, reverse links in link order, first visits only. */
  OrdAppend(&stack, sc->sceneItem);
  while (stack.count) {
    CineItem *x = (CineItem *)OrdPop(&stack);
    // An item can be on the stack more than once, because it is checked when popped and not when
    // pushed. This test also ends circular links.
    if (Dfrm_ListHas(&order, x))
      continue;
    OrdAppend(&order, x);
    // Pushed last to first, so that the stack returns them in link order: children A, B, C go on
    // as C, B, A and come off as A, B, C.
    for (int32_t k = HyGraphRevCount(sc->treeGraph, x); k-- > 0;)
      OrdAppend(&stack, (void *)HyGraphRevByIndex(sc->treeGraph, x, k));
  }
  // Keeps only items linked directly to the target in "deformers". Deformers of deformers, which
  // DeformTargetCollectDeformers follows, aren't included, nor is a linked deformer that can't be
  // reached from the scene item.
  for (uint32_t i = 0; i < order.count; i++)
    if (deformers && HyGraphRevTest(deformers, target, order.elements[i]) >= 0)
      OrdAppend(list, order.elements[i]);
  CkptEnd();
}

/* DeformGetTreeGraph, DeformGetGraph: see dfrm.h. */
HyGraph *DeformGetTreeGraph(CineItem *item) {
  // Looks the graph up by name on every call and doesn't go through the scene cache.
  CinemaGraph *g = item ? CinemaGraphLookup(CineItemContext(item), "deformTree") : NULL;
  return g ? CinemaGraphHyGraph(g) : NULL;
}
HyGraph *DeformGetGraph(CineItem *item) { return item ? Dfrm_DeformersGraph(item) : NULL; }

/* ---- Root list ------------------------------------------------------------------------------- */

/* DeformerRootList: see dfrm.h. */
Ord *DeformerRootList(Cinema *scene) {
  // The returned list belongs to the scene cache: callers must not free it, and its contents are
  // replaced by the first call after an invalidation.
  DeformSceneCache *sc = DeformSceneCacheGet(scene);
  if (!sc)
    return NULL;
  // Without a scene item or tree the list is returned as it stands and not marked valid, so a
  // later call tries again.
  if (sc->rootsValid || !sc->sceneItem || !sc->treeGraph)
    return &sc->roots;
  sc->roots.count = 0;
  const int32_t n = HyGraphRevCount(sc->treeGraph, sc->sceneItem);
  for (int32_t i = 0; i < n; i++) {
    CineItem *x = (CineItem *)HyGraphRevByIndex(sc->treeGraph, sc->sceneItem, i);
    const uint32_t kinds = DeformerItemType(x);
    // Folders are always roots. Other items follow the rule of DeformerItemListType with any zero:
    // a kind that works on meshes is left out while it has none. The result therefore depends on
    // mesh links as well as on the tree.
    if (CineItemTestType(x, DFRM_TYPE_FOLDER) ||
        (kinds && (!(kinds & DFRM_KIND_WITHMESHES) || DeformerItemMeshCount(x))))
      OrdAppend(&sc->roots, x);
  }
  // Set only after the loop, so an error raised while counting meshes doesn't leave a partial list
  // marked valid.
  sc->rootsValid = 1;
  return &sc->roots;
}

/* DeformerRootListInvalidate: see dfrm.h. */
void DeformerRootListInvalidate(Cinema *scene) {
  // Only clears the mark; the list is refilled on the next request. A scene without a cache has
  // nothing to invalidate.
  DeformSceneCache *sc = scene && gDfrm.sceneSlot ? (DeformSceneCache *)XtraOptGetDB(gDfrm.sceneSlot, scene) : NULL;
  if (sc)
    sc->rootsValid = 0;
}

/* ---- Overrides ------------------------------------------------------------------------------- */

/* Keeps the candidates of the highest score: a higher one empties the list. */
static void Score(Ord *best, int32_t *bestScore, CineItem *candidate, int32_t score) {
  // Candidates with equal scores stay in the order they were offered. Scores 200, 201, 201 first
  // store one item, then replace it, and end with the last two.
  if (score > *bestScore) {
    best->count = 0;
    *bestScore = score;
    OrdAppend(best, candidate);
  } else if (score == *bestScore) {
    OrdAppend(best, candidate);
  }
}

// Ranks candidates for the primary deformation. The level is 0 for the deformer itself and 2 for
// an item linked to it. Ordinary candidates score 10 and 190, so a linked one beats the deformer's
// own. Locators on channel 27 score at most 5 and win only when no ordinary candidate exists.
static int32_t PrimaryScore(CineItem *x, int32_t level, uint32_t flags) {
  if (!CineItemTestType(x, DFRM_TYPE_LOCATOR) || DeformationItemChannel(x) != 27)
    return level * 90 + 10;
  // Lies below the starting score of -1 in DeformerOverridesBuild, so Score discards the candidate
  // outright.
  if (!(flags & DFRM_FLAG_O))
    return -100;
  // A falloff scores 0 or 2, any other such locator 3 or 5, so at the same level the falloff
  // loses.
  return CineItemTestType(x, DFRM_TYPE_FALLOFF) ? level : level + 3;
}

// The count gives the byte size to free, so it is cleared only afterwards. Clearing both fields
// makes a second call do nothing.
static void FreeEntries(DeformerOverrides *o) {
  if (o->entries)
    FreeHeap(o->entries, sizeof(DeformerOverrideEntry) * o->count);
  o->entries = NULL;
  o->count = 0;
}

/* DeformerOverridesFree: see dfrmint.h. */
void DeformerOverridesFree(DeformerOverrides *o) {
  FreeEntries(o);
  OrdFree(&o->others);
}

static void OverridesFreeArm(void *o) { DeformerOverridesFree((DeformerOverrides *)o); }

/* DeformerOverridesBuild: see dfrmint.h. */
KxResult DeformerOverridesBuild(DeformerOverrides *o, CineItem *item) {
  // Cleared ahead of every return, so the caller may pass the structure to DeformerOverridesFree
  // even when the build reports an error.
  memset(o, 0, sizeof *o);
  const DeformerTypeInfo *info = Info(item);
  // Items without a deformer channel, null included, are refused before anything is allocated.
  if (!info || info->deformerChannel < 0)
    return (KxResult)0x80000017u;
  if (info->flags & DFRM_FLAG_NOCOMPOSITE)
    return (KxResult)0x80000003u;
  o->item = item;
  o->flags = info->flags;
  HyGraph *g = Dfrm_DeformersGraph(item);
  const int32_t n = g ? HyGraphRevCount(g, item) : 0;
  Ord best;
  OrdInit(&best);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return KXe_FAILED;
  }
  CkptArm1(1, Dfrm_FreeOrdArm, &best);
  // Armed for errors only, since on success the contents belong to the caller. The scratch list
  // above is freed in both cases.
  CkptArm1(0, OverridesFreeArm, o);
  if (!(info->flags & DFRM_FLAG_E)) {
    int32_t top = -1;
    for (int32_t i = 0; i < n; i++) {
      CineItem *x = (CineItem *)HyGraphRevByIndex(g, item, i);
      // Falloffs without a deformation channel score 201, the rest 200. One of the former is
      // enough to displace all of the latter, while falloffs of the same rank are all kept in link
      // order.
      if (CineItemTestType(x, DFRM_TYPE_FALLOFF))
        Score(&o->others, &top, x, 200 + (DeformationItemChannel(x) < 0 ? 1 : 0));
    }
  }
  if (!(info->flags & DFRM_FLAG_S)) {
    int32_t top = -1;
    // The deformer competes for its own primary role at level 0, ahead of the linked items, which
    // are offered at level 2.
    if (DeformationItemChannel(item) >= 0)
      Score(&best, &top, item, PrimaryScore(item, 0, info->flags));
    for (int32_t i = 0; i < n; i++) {
      CineItem *x = (CineItem *)HyGraphRevByIndex(g, item, i);
      if (DeformationItemChannel(x) >= 0)
        Score(&best, &top, x, PrimaryScore(x, 2, info->flags));
    }
    // Among equal scores the first in link order wins. If the winner is a falloff, there is no
    // primary at all; the next candidate isn't tried.
    CineItem *first = best.count ? (CineItem *)best.elements[0] : NULL;
    if (first && DeformationItemChannel(first) >= 0 && !CineItemTestType(first, DFRM_TYPE_FALLOFF))
      o->primary = first;
  }
  // The primary takes entry 0 and the falloffs follow: a primary with two falloffs gives 3
  // entries, and without a primary the falloffs start at 0.
  o->count = (o->primary ? 1u : 0u) + o->others.count;
  if (o->count) {
    o->entries = (DeformerOverrideEntry *)StdAlloc(sizeof(DeformerOverrideEntry) * o->count);
    uint32_t k = 0;
    // The attribute stays -1 until DeformerOverridesAddInputs has run; until then Dfrm_ReadObject
    // gives null for the entry.
    if (o->primary)
      o->entries[k++] = {gDfrm.deformationIID, o->primary, DeformationItemChannel(o->primary), -1};
    for (uint32_t i = 0; i < o->others.count; i++)
      o->entries[k++] = {gDfrm.falloffIID, (CineItem *)o->others.elements[i], DFRM_CHAN_FALLOFF_OBJ, -1};
  }
  CkptEnd();
  return 0;
}

/* DeformerOverridesAddInputs: see dfrmint.h. */
void DeformerOverridesAddInputs(DeformerOverrides *o, CineModEvalObj *eval) {
  // Has to run while the modifier is being allocated, before DeformerOverridesRead can find any
  // objects through the stored indices.
  for (uint32_t i = 0; i < o->count; i++)
    o->entries[i].attribute = CineEval2AddChannel(eval, o->entries[i].item, o->entries[i].channel, CINE_MODCHAN_INPUT);
}

/* Dfrm_ReadObject: see dfrmint.h. */
XObject Dfrm_ReadObject(CineModAttrs *attrs, int32_t index) {
  // A negative index and an unreadable value both give null. No reference is added, so the caller
  // must not release the result.
  XObject *cell = index >= 0 ? (XObject *)CineEval2AttrReadVal(attrs, index) : NULL;
  return cell ? *cell : NULL;
}

/* DeformerOverridesRead: see dfrmint.h. */
void DeformerOverridesRead(DeformerOverrides *o, CineModAttrs *attrs, XObject *objects) {
  // The caller supplies room for count objects, in the order of the entries. An entry without an
  // object yields null, so positions never shift.
  for (uint32_t i = 0; i < o->count; i++) {
    XObject raw = Dfrm_ReadObject(attrs, o->entries[i].attribute);
    objects[i] = raw ? XObjectQuery(raw, o->entries[i].iid) : NULL;
  }
}

/* DeformerOverridesValid: see dfrmint.h. */
int32_t DeformerOverridesValid(DeformerOverrides *o) {
  // Builds the overrides again from the current links and compares primary and falloffs, including
  // the falloffs' order. An error raised on the way counts as no longer valid.
  DeformerOverrides now;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  const KxResult rc = DeformerOverridesBuild(&now, o->item);
  // Armed even when the build returned an error code, which works because the build clears the
  // structure first.
  CkptArm1(1, OverridesFreeArm, &now);
  const int32_t same = rc == 0 && now.primary == o->primary && now.others.count == o->others.count &&
                       (!now.others.count || !memcmp(now.others.elements, o->others.elements,
                                                     sizeof(void *) * now.others.count));
  CkptEnd();
  return same;
}

/* DeformerItemGetOverrides: see dfrm.h. */
int32_t DeformerItemGetOverrides(CineItem *item, CineItem **primary, Ord *others) {
  // Outputs are cleared before any check, so they are empty after every failure.
  if (primary)
    *primary = NULL;
  if (others)
    others->count = 0;
  if (!item || !gDfrm.types)
    return 0;
  DeformerOverrides o;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  const KxResult rc = DeformerOverridesBuild(&o, item);
  // The codes returned without raising come from before any allocation, so there is nothing to
  // free on this path.
  if (rc != 0) {
    CkptEnd();
    return 0;
  }
  CkptArm1(1, OverridesFreeArm, &o);
  if (primary)
    *primary = o.primary;
  // A copy is needed because CkptEnd frees the collected list. A return of 1 doesn't promise a
  // primary: that can still be null.
  if (others)
    OrdCopy(others, &o.others);
  CkptEnd();
  return 1;
}

/* ---- Enable records -------------------------------------------------------------------------- */

/* DeformEnableRecordInit: see dfrmint.h. */
void DeformEnableRecordInit(DeformEnableRecord *r, CineItem *item, CineModEvalObj *eval) {
  // A record left empty here, for want of a chain, tests as enabled in DeformEnableRecordTest.
  memset(r, 0, sizeof *r);
  DeformTreeRebuild(CineItemContext(item));
  DeformItemCache *c = DeformItemCacheGet(item);
  if (!c || !c->chain.count)
    return;
  // The record keeps its own copy, because the cached chain may be rebuilt while the attribute
  // indices still belong to the old one. DeformEnableRecordSame compares the two.
  OrdCopy(&r->items, &c->chain);
  r->attributes = (int32_t *)StdAlloc(sizeof(int32_t) * r->items.count);
  // Set once the array exists, so that an allocation error leaves a record that
  // DeformEnableRecordFree can handle.
  r->count = r->items.count;
  for (uint32_t i = 0; i < r->count; i++) {
    CineItem *x = (CineItem *)r->items.elements[i];
    r->attributes[i] = CineEval2AddChannel(eval, x, DeformerItemEnableChannel(x), CINE_MODCHAN_INPUT);
  }
}

/* DeformEnableRecordFree: see dfrmint.h. */
void DeformEnableRecordFree(DeformEnableRecord *r) {
  // Works on a zeroed record too, and zeroes the record again at the end so that a second call is
  // harmless.
  if (r->attributes)
    FreeHeap(r->attributes, sizeof(int32_t) * r->count);
  OrdFree(&r->items);
  memset(r, 0, sizeof *r);
}

/* DeformEnableRecordTest: see dfrmint.h. */
int32_t DeformEnableRecordTest(const DeformEnableRecord *r, CineModAttrs *attrs) {
  // Evaluation-time counterpart of DeformerItemIsEnabled: it applies the same rule to the chain,
  // but reads the inputs registered by DeformEnableRecordInit and not the channels themselves.
  for (uint32_t i = 0; i < r->count; i++)
    if (!CineEval2AttrGetInt(attrs, r->attributes[i]))
      return 0;
  return 1;
}

/* DeformEnableRecordSame: see dfrmint.h. */
int32_t DeformEnableRecordSame(const DeformEnableRecord *r, CineItem *item) {
  // Compares the chain item by item and in order, so moving the item under another container shows
  // up even if the chain keeps its length.
  DeformTreeRebuild(CineItemContext(item));
  DeformItemCache *c = DeformItemCacheGet(item);
  const uint32_t n = c ? c->chain.count : 0;
  return n == r->items.count && (!n || !memcmp(c->chain.elements, r->items.elements, sizeof(void *) * n));
}

/* ---- The deformer service -------------------------------------------------------------------- */

static CineItem *ServiceItem(XObject object) {
  // Only an object of type "item" carries a CineItem as its data. Others give null, which the
  // service methods turn into an error code, mostly through the channel test.
  const char *type = XObjectType(object);
  return type && !strcmp(type, "item") ? (CineItem *)((XCOMInstance *)object->instance)->data : NULL;
}

static KxResult SvcFlags(XObject, XObject itemObject, uint32_t *flags) {
  CineItem *item = ServiceItem(itemObject);
  *flags = 0;
  if (DeformerItemChannel(item) < 0)
    return (KxResult)0x80000017u;
  *flags = DeformerItemFlags(item);
  return 0;
}

// The channel is written even on failure, where it is -1.
static KxResult SvcChannel(XObject, XObject itemObject, int32_t *channel) {
  *channel = DeformerItemChannel(ServiceItem(itemObject));
  return *channel < 0 ? (KxResult)0x80000017u : 0;
}

// The merged change code itself travels back as the result, so callers must not read it as success
// or failure.
static KxResult SvcMerge(XObject, uint32_t a, uint32_t b) { return (KxResult)DeformGroupChangeMerge(a, b); }

static KxResult SvcMeshCount(XObject, XObject itemObject, uint32_t *count) {
  CineItem *item = ServiceItem(itemObject);
  *count = 0;
  if (DeformerItemChannel(item) < 0)
    return (KxResult)0x80000017u;
  *count = DeformerItemMeshCount(item);
  // Both values mean success; 1 adds that the item is subsumed, and the count is valid either way.
  return DeformerItemIsSubsumed(item) ? 1 : 0;
}

static KxResult SvcMeshByIndex(XObject, XObject itemObject, int32_t index, XObject *mesh) {
  CineItem *item = ServiceItem(itemObject);
  *mesh = NULL;
  if (DeformerItemChannel(item) < 0)
    return (KxResult)0x80000017u;
  // Null covers an index out of range as well as an error that the lookup swallowed.
  CineItem *m = DeformerItemMeshByIndex(item, index);
  if (!m)
    return (KxResult)0x80000015u;
  *mesh = CineItemToExport(m);
  return 0;
}

static KxResult SvcGroupObject(XObject, XObject itemObject, XObject evalObject, XObject *out) {
  CineItem *item = ServiceItem(itemObject);
  *out = NULL;
  // Only groups are served, since channel 0 read below is their blend object.
  if (!item || !CineItemTestType(item, DFRM_TYPE_GROUP))
    return (KxResult)0x80000017u;
  CineEval *ev = CineEvalFromExport(evalObject);
  if (!ev)
    return (KxResult)0x80000003u;
  *out = XObjectAddRef((XObject)CineEvalChannelVal(ev, item, 0));
  return 0;
}

static KxResult SvcPrimary(XObject, XObject itemObject, XObject *out) {
  CineItem *item = ServiceItem(itemObject), *primary = NULL;
  *out = NULL;
  // An item that isn't a usable deformer and one that merely lacks a primary get the same code.
  if (!DeformerItemGetOverrides(item, &primary, NULL) || !primary) {
    DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "dfrm", __LINE__, "deformer without a primary override", "");
    return (KxResult)0x80000017u;
  }
  *out = CineItemToExport(primary);
  // Both values are successes: 0 for a primary whose deformation channel is 27, 1 for any other
  // channel.
  return DeformationItemChannel(primary) == 27 ? 0 : 1;
}

static KxResult SvcInvalidate(XObject, XObject itemObject) {
  CineItem *item = ServiceItem(itemObject);
  if (!item)
    return (KxResult)0x80000003u;
  // Acts on the whole scene, not just on the given item, which serves only to find it. The tree
  // records are marked stale and rebuilt when next needed.
  Cinema *scene = CineItemContext(item);
  CineMod2Invalidate(scene, "$dfrm");
  DeformSceneCache *sc = gDfrm.sceneSlot ? (DeformSceneCache *)XtraOptGetDB(gDfrm.sceneSlot, scene) : NULL;
  if (sc)
    sc->treeValid = 0;
  return 0;
}

// Together with SvcItemObject this converts between exported objects and items, in both
// directions; a null result is reported as an error.
static KxResult SvcItemOf(XObject, XObject itemObject, CineItem **item) {
  *item = ServiceItem(itemObject);
  return *item ? 0 : (KxResult)0x80000003u;
}

static KxResult SvcItemObject(XObject, CineItem *item, XObject *out) {
  *out = item ? CineItemToExport(item) : NULL;
  return *out ? 0 : (KxResult)0x80000003u;
}

typedef KxResult (*SvcNone)(XObject);
// Slots are called by position, so entries must keep the order of the interface.
static XCOMMethod gService[14] = {NULL,
                                  NULL,
                                  NULL,
                                  XCOM_NOTIMPL(SvcNone),
                                  (XCOMMethod)SvcFlags,
                                  (XCOMMethod)SvcChannel,
                                  (XCOMMethod)SvcMerge,
                                  (XCOMMethod)SvcMeshCount,
                                  (XCOMMethod)SvcMeshByIndex,
                                  (XCOMMethod)SvcGroupObject,
                                  (XCOMMethod)SvcPrimary,
                                  (XCOMMethod)SvcInvalidate,
                                  (XCOMMethod)SvcItemOf,
                                  (XCOMMethod)SvcItemObject};

/* DeformGroupChangeMerge: see dfrm.h. */
uint32_t DeformGroupChangeMerge(uint32_t a, uint32_t b) { return ChangeCodeMerge(a, b); }

/* Dfrm_RegisterService: see dfrmint.h. */
void Dfrm_RegisterService(void) {
  // The guard keeps a second registration from adding the interface twice.
  if (!XCOMInterfaceDefined("global", gDfrm.serviceIID))
    XCOMAddInterface("global", gDfrm.serviceIID, gService);
}
