/*
** What the shader tree says about one bin: its material layer, fur, the
** layers that read vertex features, whether two shaders meet in a bin,
** and the per-bin records of nodal offsets.  Each answer is a walk over
** the bin's layers; fur is kept in the bin until an invalidation.
*/
#include <string.h>

#include <brevik/btree.h>
#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/hygraph.h>

#include "mbin/mbinint.h"
#include "talmor/eval.h"
#include "talmor/shade.h"
#include "talmor/txtr.h"

static const uint32_t kIgnored = 0x10000u, kMaterial = 0x1000u, kMaterial2 = 0x1000000u, kFur = 0x100000u;

/* Whether the layer's "enable" is on in the evaluation. */
static int32_t Enabled(CineEval *eval, CineItem *layer) {
  return CineEvalChannelInt(eval, layer, TLAYER_CHAN_ENABLE) != 0;
}

typedef struct MatrWalk {
  CineEval *eval;
  CineItem *found;
} MatrWalk;

static int32_t MatrVisit(void *data, CineItem *layer) {
  MatrWalk *w = (MatrWalk *)data;
  uint32_t flags = TLayerFlags(layer);
  if (!(flags & kIgnored) && (flags & (kMaterial | kMaterial2)) && (!w->eval || Enabled(w->eval, layer)))
    w->found = layer;
  return 0;
}

/*
** MeshBinGetMatr: the first of the bin's mask groups that is a locked
** preset item or a locked group; else the last material layer of the bin's
** walk (use item: masks exclude by the cache's item), enabled in the
** evaluation when one is given.
*/
CineItem *MeshBinGetMatr(MeshBin *bin, int32_t useItem, CineEval *evaluation) {
  if (!bin)
    return NULL;
  for (uint32_t i = 0; i < bin->maskGroups.count; i++) {
    CineItem *group = (CineItem *)bin->maskGroups.elements[i];
    if (TLayerIsLocked(group) && (TLayerIsPresetItem(group) || TLayerIsGroup(group)))
      return group;
  }
  MatrWalk w = {evaluation, NULL};
  MeshBinEnumerateLayers(bin, useItem ? bin->cache->item : NULL, MatrVisit, &w);
  return w.found;
}

static int32_t RiggedVisit(void *data, CineItem *layer) {
  if (!TLayerIsRigged(layer))
    return 0;
  *(int32_t *)data = 1;
  return 1;
}

/*
** MeshBinIsNodallyDriven: 1 when the bin's walk (masks excluding by item)
** meets a rigged layer, the walk ending there; 0 otherwise and for a bin
** whose cache has no root or is being freed.
*/
int32_t MeshBinIsNodallyDriven(MeshBin *bin, CineItem *item) {
  if (!bin || bin->cache->freeing || !MBin_ResolveRoot(bin->cache))
    return 0;
  int32_t found = 0;
  MeshBinEnumerateLayers(bin, item, RiggedVisit, &found);
  return found;
}

typedef struct FlagCount {
  CineEval *eval;
  uint32_t flag;
  int32_t count;
} FlagCount;

static int32_t FurVisit(void *data, CineItem *layer) {
  FlagCount *w = (FlagCount *)data;
  if ((TLayerFlags(layer) & w->flag) && w->eval && Enabled(w->eval, layer))
    w->count++;
  return 0;
}

/* MeshBinIsFurry: 1 when an enabled fur layer runs in the bin (kept until an invalidation). */
int32_t MeshBinIsFurry(MeshBin *bin, int32_t compute) {
  if (!bin)
    return 0;
  if (bin->furry != MBIN_UNDETERMINED)
    return (int32_t)bin->furry;
  if (!compute)
    return 0;
  FlagCount w = {gMBin.eval, kFur, 0};
  MeshBinEnumerateLayers(bin, bin->cache->item, FurVisit, &w);
  bin->furry = w.count != 0;
  return (int32_t)bin->furry;
}

static int32_t FeatureVisit(void *data, CineItem *layer) {
  FlagCount *w = (FlagCount *)data;
  w->count += TLayerHasVertexFeature(layer, w->eval) != 0;
  return 0;
}

typedef struct FeatureTotals {
  int32_t total;
  int32_t changed;
} FeatureTotals;

static int32_t CountFeatures(void *data, MeshBin *bin) {
  FeatureTotals *t = (FeatureTotals *)data;
  FlagCount w = {gMBin.eval, 0, 0};
  MeshBinEnumerateLayers(bin, bin->cache->item, FeatureVisit, &w);
  t->changed += w.count != bin->vfCount;
  bin->vfCount = w.count;
  t->total += w.count;
  return 0;
}

/* MeshBinVertexFeaturesValidate: the bin's (every bin's, for null) count of vertex-feature layers; their sum. */
int32_t MeshBinVertexFeaturesValidate(MeshBin *bin) {
  FeatureTotals t = {0, 0};
  if (bin)
    CountFeatures(&t, bin);
  else
    MeshBinEnumerateAll(NULL, CountFeatures, &t, 0);
  return t.total;
}

/* MeshBinVertexFeaturesChanged: the number of bins whose count changed, the counts recomputed. */
int32_t MeshBinVertexFeaturesChanged(MeshBin *bin) {
  FeatureTotals t = {0, 0};
  if (bin)
    CountFeatures(&t, bin);
  else
    MeshBinEnumerateAll(NULL, CountFeatures, &t, 0);
  return t.changed;
}

typedef struct SharedWalk {
  CineItem *a, *b;
  int32_t found;
} SharedWalk;

static int32_t SharedVisit(void *data, MeshBin *bin) {
  SharedWalk *w = (SharedWalk *)data;
  if (!w->found && MeshBinTestItem(bin, NULL, w->a) && MeshBinTestItem(bin, NULL, w->b))
    w->found = 1;
  return 0;
}

/* ShadersHaveSharedBin: 1 when some bin is reached by both shaders (or instances of them). */
int32_t ShadersHaveSharedBin(CineItem *a, CineItem *b) {
  SharedWalk w = {a, b, 0};
  if (a && b)
    MeshBinEnumerateAll(NULL, SharedVisit, &w, 0);
  return w.found;
}

/*
** MeshBinEnumerateRefItems: when the cache's item is a reference item, the
** item each scene reference between its scene and the referenced item's
** makes stand for the referenced item, in reference order; the last
** visitor result (0 when none ran).
*/
int32_t MeshBinEnumerateRefItems(MeshBin *bin, MeshBinLayerVisitor visitor, void *data) {
  CineItem *item = bin && visitor ? bin->cache->item : NULL;
  CineItem *referenced = item ? CineItemReference(item) : NULL;
  if (!referenced)
    return 0;
  Cinema *scene = CineItemContext(item), *sub = CineItemContext(referenced);
  int32_t n = CineXRefCount(scene, sub), result = 0;
  for (int32_t i = 0; i < n; i++) {
    CineItem *stand = CineXRefReferenceItem(CineXRefByIndex(scene, sub, i), referenced);
    if (stand)
      result = visitor(data, stand);
  }
  return result;
}

/* ---- Materials of mask items ------------------------------------------------------------------- */

static const int32_t kTextureLayerType = 12, kRenderType = 9, kSceneType = 48;

typedef struct Collection {
  Ord *out;
  uint32_t first; /* out's count before the collection */
  CineItem *item;
  int32_t layers; /* layers FXEnumerateShaders visited */
} Collection;

/* Appends item to out once (among what this collection added).  Raises 0x80000002. */
static void Keep(Collection *c, CineItem *item) {
  if (!item)
    return;
  for (uint32_t i = c->first; i < c->out->count; i++)
    if (c->out->elements[i] == item)
      return;
  OrdAppend(c->out, item);
}

static void KeepNode(void *data, CineItem *node) { Keep((Collection *)data, node); }

/* Keeps the item and the nodal items that feed it (a group reference stands for its source).  Raises. */
static void KeepWithNodes(Collection *c, CineItem *item, CineItem *fed) {
  Keep(c, item);
  NShadeItemEnumerate(fed, KeepNode, c);
}

static int32_t CollectLayer(void *data, CineItem *layer) {
  Collection *c = (Collection *)data;
  if (TLayerIsGroupRef(layer)) {
    CineItem *source = CineItemSource(layer);
    if (source)
      KeepWithNodes(c, source, source);
    KeepWithNodes(c, layer, source ? source : layer);
  } else {
    CineItem *parent = CineItemParent(layer);
    if (parent && !CineItemTestType(parent, kRenderType))
      KeepWithNodes(c, layer, layer);
  }
  return 0;
}

static int32_t CollectBinLayers(void *data, MeshBin *bin) {
  Collection *c = (Collection *)data;
  MeshBinEnumerateLayers(bin, c->item, CollectLayer, c);
  return 0;
}

static int32_t CollectSceneLayer(void *data, CineItem *layer) {
  ((Collection *)data)->layers++;
  return CollectLayer(data, layer);
}

/* Appends what forward "shadeLoc" links reach from item, through texture layers.  Raises. */
static void Reach(Collection *c, CineItem *item, int32_t depth) {
  HyGraph *graph = depth < 64 ? TextureLayerHyGraph(CineItemContext(item)) : NULL;
  int32_t n = graph ? HyGraphFwdCount(graph, item) : 0;
  for (int32_t i = 0; i < n; i++) {
    CineItem *to = (CineItem *)HyGraphFwdByIndex(graph, item, i);
    if (!to)
      continue;
    uint32_t before = c->out->count;
    Keep(c, to);
    if (c->out->count > before && CineItemTestType(to, kTextureLayerType))
      Reach(c, to, depth + 1);
  }
}

/* MeshBinCollectMaterials: see mbin.h. */
int32_t MeshBinCollectMaterials(const Ord *items, Ord *out) {
  if (!items || !out)
    return 0;
  Collection c = {out, out->count, NULL, 0};
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return -1;
  }
  for (uint32_t i = 0; i < items->count; i++) {
    CineItem *item = (CineItem *)items->elements[i];
    if (!item || !CineTypeIsMask(CineItemType(item)))
      continue;
    c.item = item;
    MeshBinEnumerateItem(NULL, item, CollectBinLayers, &c, 0);
    c.layers = 0;
    FXEnumerateShaders(item, CollectSceneLayer, &c);
    if (c.layers)
      Keep(&c, CineItemByIndex(CineItemContext(item), kSceneType, 0));
  }
  uint32_t collected = out->count;
  for (uint32_t i = c.first; i < collected; i++)
    Reach(&c, (CineItem *)out->elements[i], 0);
  CkptEnd();
  return out->count > c.first ? 1 : 0;
}

/* ---- Nodal offsets ------------------------------------------------------------------------------ */

static void FreeRecord(MeshBinNodalOffsets *r) {
  if (r->offsets)
    FreeHeap(r->offsets, sizeof(int32_t) * r->capacity);
  FreeHeap(r, sizeof *r);
}

/* The map's free callback: a key's records and their arrays. */
static void FreeRecords(void *value, void *) {
  Ord *records = (Ord *)value;
  for (uint32_t i = 0; i < records->count; i++)
    FreeRecord((MeshBinNodalOffsets *)records->elements[i]);
  OrdFree(records);
  FreeHeap(records, sizeof *records);
}

/* MeshBinGetNodalOffsets: see mbin.h.  Raises 0x80000002. */
MeshBinNodalOffsets *MeshBinGetNodalOffsets(MeshBin *bin, CineItem *key, void *subkey) {
  if (!bin)
    return NULL;
  if (!bin->nodal) {
    bin->nodal = PMapCreate();
    PMapSetFree(bin->nodal, FreeRecords, NULL);
  }
  void *found = NULL;
  Ord *records = PMapGet(bin->nodal, key, &found) ? (Ord *)found : NULL;
  for (uint32_t i = 0; records && i < records->count; i++)
    if (((MeshBinNodalOffsets *)records->elements[i])->subkey == subkey)
      return (MeshBinNodalOffsets *)records->elements[i];
  if (!records) {
    records = (Ord *)StdAlloc(sizeof *records);
    OrdInit(records);
    if (PMapSet(bin->nodal, key, records) < 0) {
      FreeHeap(records, sizeof *records);
      return NULL;
    }
  }
  MeshBinNodalOffsets *r = (MeshBinNodalOffsets *)StdAlloc(sizeof *r);
  r->subkey = subkey;
  if (CKPT_BEGIN()) {
    FreeRecord(r);
    CkptPropagate();
    return NULL;
  }
  OrdAppend(records, r);
  CkptEnd();
  return r;
}

/* Frees the bin's nodal-offset records. */
void MBin_FreeNodal(MeshBin *bin) {
  if (bin->nodal)
    PMapDestroy(bin->nodal);
  bin->nodal = NULL;
}

typedef struct SubkeyDrop {
  void *subkey;
} SubkeyDrop;

static void DropSubkey(void *data, void *, void *value) {
  Ord *records = (Ord *)value;
  void *subkey = ((SubkeyDrop *)data)->subkey;
  for (uint32_t i = records->count; i-- > 0;) {
    MeshBinNodalOffsets *r = (MeshBinNodalOffsets *)records->elements[i];
    if (r->subkey == subkey) {
      OrdRemove(records, NULL, (int)i);
      FreeRecord(r);
    }
  }
}

static int32_t DropSubkeyVisit(void *data, MeshBin *bin) {
  if (bin->nodal)
    PMapEnumerate(bin->nodal, DropSubkey, data);
  return 0;
}

static int32_t DropKeyVisit(void *key, MeshBin *bin) {
  if (bin->nodal)
    PMapUnset(bin->nodal, key);
  return 0;
}

/* The "nshadePort" listener: event 1 drops every record of that subkey. */
void MBin_NodalPortListener(void *, void *, uint32_t event, uint64_t data) {
  if (event != 1)
    return;
  SubkeyDrop d = {(void *)(uintptr_t)data};
  MeshBinEnumerateAll(NULL, DropSubkeyVisit, &d, 0);
}

/* A removed texture layer loses its records in every bin. */
void MBin_DropNodalKey(CineItem *layer) { MeshBinEnumerateAll(NULL, DropKeyVisit, layer, 0); }
