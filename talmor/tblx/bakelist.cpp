/*
** Bake items: their target surfaces, sources, outputs and texture layers
** are reverse links of the bake item in the graphs "bakeSurf",
** "bakesource", "bakeOutput" and "baketexture".  The four list operations
** refill the unit's scratch lists (main thread only).
*/
#include <brevik/ckpt.h>
#include <brevik/hygraph.h>

#include "talmor/eval.h"
#include "talmor/shade.h"
#include "talmor/tblx.h"

#include "tblx/tblxint.h"

#define GROUP_TYPE        1
#define GROUPLOCATOR_TYPE 17

namespace {

// Each list operation returns the address of one of these, so a result lasts only until the next
// refill of the same list. The recursive walk refills gLayers too.
Ord gSurfaces, gSources, gOutputs, gLayers;

// A NULL bake, an item without a scene and a scene without the named graph all give NULL, which
// the callers treat as "no links".
HyGraph *BakeGraph(CineItem *bake, const char *name) {
  Cinema *scene = bake ? CineItemContext(bake) : NULL;
  CinemaGraph *graph = scene ? CinemaGraphLookup(scene, name) : NULL;
  return graph ? CinemaGraphHyGraph(graph) : NULL;
}

// Links run from item to bake. Only the link at index 0 is replaced: with A and B linked, setting
// C leaves B and C. A NULL item just removes that link.
void SetRelation(CineItem *bake, const char *name, CineItem *item) {
  HyGraph *graph = BakeGraph(bake, name);
  if (!graph)
    return;
  if (HyGraphRevCount(graph, bake) > 0)
    HyGraphDeleteLink(graph, HyGraphRevByIndex(graph, bake, 0), bake, NULL);
  if (item)
    HyGraphAddLink(graph, item, bake);
}

// Also answers 1 when the graph can't be found.
int32_t Empty(CineItem *bake, const char *name) {
  HyGraph *graph = BakeGraph(bake, name);
  return graph && HyGraphRevCount(graph, bake) > 0 ? 0 : 1;
}

// The old contents go first, even when no graph is found, so the caller then gets an empty list,
// never NULL.
Ord *Refill(Ord *list, CineItem *bake, const char *name) {
  OrdFree(list);
  HyGraph *graph = BakeGraph(bake, name);
  const int32_t n = graph ? HyGraphRevCount(graph, bake) : 0;
  for (int32_t i = 0; i < n; i++)
    OrdAppend(list, (void *)HyGraphRevByIndex(graph, bake, i));
  return list;
}

/* Linked itself, under (or being) a linked group locator, or in a linked group. */
int32_t Member(CineItem *bake, const char *name, CineItem *item) {
  HyGraph *graph = BakeGraph(bake, name);
  if (!graph || !item)
    return 0;
  // The test yields a position, so 0 is already a hit and only a negative result means "not
  // linked".
  if (HyGraphRevTest(graph, bake, item) >= 0)
    return 1;
  const int32_t n = HyGraphRevCount(graph, bake);
  for (int32_t i = 0; i < n; i++) {
    CineItem *linked = (CineItem *)HyGraphRevByIndex(graph, bake, i);
    if (!linked)
      continue;
    if (CineItemTestType(linked, GROUPLOCATOR_TYPE) &&
        (linked == item || CineItemTestParent(item, linked)))
      return 1;
    if (CineItemTestType(linked, GROUP_TYPE) && GroupMemberItem(linked, item) >= 0)
      return 1;
  }
  return 0;
}

CineItem *Create(Cinema *scene, const char *typeName) {
  const int32_t type = scene ? CineLookupType(typeName) : -1;
  // A NULL scene takes this exit too, through the -1 above.
  if (type <= 0)
    return NULL;
  // A failure raised while the item is being created comes back through this branch and is passed
  // on to the caller.
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CineItem *item = CineItemCreate(scene, type);
  CkptEnd();
  return item;
}

/* How the recursive walk reads an integer channel. */
struct ChannelReader {
  // Either action or eval is set. A non-NULL eval wins, and time counts only for an action.
  CineAction *action;
  double time;
  CineEval *eval;
  int32_t Int(CineItem *item, int32_t channel) const {
    return eval ? CineEvalChannelInt(eval, item, channel)
                : CineActionValueInt(action, item, channel, time);
  }
};

// Walks depth first, in sub-item order. Channel 0 is tested on children only, not on the layer
// passed in, and a child reading 0 cuts off its whole subtree. For a folder holding image A (1)
// and a subfolder (0) with image B, the output gains A; with hidden nonzero it gains A and B, and
// the channel isn't read.
void AppendImageLayers(Ord *output, CineItem *layer, int32_t imageType, int32_t hidden,
                       const ChannelReader &reader) {
  if (!TLayerIsGroup(layer) && !TLayerIsFolder(layer)) {
    // If the type lookup gave no positive type, nothing is appended.
    if (imageType > 0 && CineItemTestType(layer, imageType))
      OrdAppend(output, layer);
    return;
  }
  const int32_t n = CineSubItemCount(NULL, layer);
  for (int32_t i = 0; i < n; i++) {
    CineItem *child = CineSubItemByIndex(NULL, layer, i);
    if (child && (hidden || reader.Int(child, 0)))
      AppendImageLayers(output, child, imageType, hidden, reader);
  }
}

// Appends to output without clearing it. Output must not be gLayers itself, which is emptied here
// and then read while output grows.
void RecursiveLayers(Ord *output, CineItem *bake, const ChannelReader &reader) {
  if (!output || !bake)
    return;
  const int32_t hidden = reader.Int(bake, BAKE_HIDDENOUTPUT);
  Refill(&gLayers, bake, "baketexture");
  const int32_t imageType = CineLookupType("imageMap");
  for (uint32_t i = 0; i < gLayers.count; i++)
    AppendImageLayers(output, (CineItem *)gLayers.elements[i], imageType, hidden, reader);
}

}  // namespace

/* Tblx_FreeBakeLists: see tblxint.h. */
void Tblx_FreeBakeLists(void) {
  // The lists can be used again afterwards, since Refill starts with the same OrdFree.
  OrdFree(&gSurfaces);
  OrdFree(&gSources);
  OrdFree(&gOutputs);
  OrdFree(&gLayers);
}

/* BakeOutputCreate, BakeTextureCreate: see tblx.h. */
CineItem *BakeOutputCreate(Cinema *scene) { return Create(scene, "bakeItemRO"); }
CineItem *BakeTextureCreate(Cinema *scene) { return Create(scene, "bakeItemTexture"); }

/* BakeSetTarget, BakeSetSource, BakeSetOutput, BakeSetTexture: see tblx.h. */
void BakeSetTarget(CineItem *bake, CineItem *item) { SetRelation(bake, "bakeSurf", item); }
void BakeSetSource(CineItem *bake, CineItem *item) { SetRelation(bake, "bakesource", item); }
void BakeSetOutput(CineItem *bake, CineItem *item) { SetRelation(bake, "bakeOutput", item); }
void BakeSetTexture(CineItem *bake, CineItem *item) { SetRelation(bake, "baketexture", item); }

/* BakeSurfacesEmpty, BakeSourcesEmpty, BakeRenderOutputsEmpty, BakeTextureOutputsEmpty: see tblx.h. */
int32_t BakeSurfacesEmpty(CineItem *bake) { return Empty(bake, "bakeSurf"); }
int32_t BakeSourcesEmpty(CineItem *bake) { return Empty(bake, "bakesource"); }
int32_t BakeRenderOutputsEmpty(CineItem *bake) { return Empty(bake, "bakeOutput"); }
int32_t BakeTextureOutputsEmpty(CineItem *bake) { return Empty(bake, "baketexture"); }

/* BakeTestSurfaceItem, BakeTestSourceItem: see tblx.h. */
int32_t BakeTestSurfaceItem(CineItem *bake, CineItem *item) { return Member(bake, "bakeSurf", item); }
int32_t BakeTestSourceItem(CineItem *bake, CineItem *item) { return Member(bake, "bakesource", item); }

/* BakeSurfaceList, BakeSourcesList, BakeOutputList, BakeTextureLayersList: see tblx.h. */
Ord *BakeSurfaceList(CineItem *bake) { return Refill(&gSurfaces, bake, "bakeSurf"); }
Ord *BakeSourcesList(CineItem *bake) { return Refill(&gSources, bake, "bakesource"); }
Ord *BakeOutputList(CineItem *bake) { return Refill(&gOutputs, bake, "bakeOutput"); }
// Shares its list with the recursive walk, so either recursive call below replaces what this
// returned.
Ord *BakeTextureLayersList(CineItem *bake) { return Refill(&gLayers, bake, "baketexture"); }

/* BakeTextureLayersListRecursiveAction: see tblx.h. */
void BakeTextureLayersListRecursiveAction(Ord *output, CineItem *bake, CineAction *action,
                                          double time) {
  // Output stays untouched without an action.
  if (!action)
    return;
  RecursiveLayers(output, bake, ChannelReader{action, time, NULL});
}

/* BakeTextureLayersListRecursiveEval: see tblx.h. */
void BakeTextureLayersListRecursiveEval(Ord *output, CineItem *bake, CineEval *eval) {
  // Needed because a reader with a NULL eval would fall back to its action, which is NULL here.
  if (!eval)
    return;
  RecursiveLayers(output, bake, ChannelReader{NULL, 0.0, eval});
}
