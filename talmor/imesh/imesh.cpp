/*
** Render meshes: render surfaces of meshes, the items of meshes and the
** mesh feature clients.
**
** Not yet complete: no render surface object is made for a mesh.
** Instance links are kept in the scene's "meshInst" graph.  The feature
** client list is complete; the baked-feature and resolution graphs come
** with the render meshes.
*/
#include <atomic>
#include <mutex>

#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/hygraph.h>
#include <brevik/ord.h>
#include <brevik/dstring.h>
#include <brevik/undo.h>
#include <brevik/xtra.h>

#include "talmor/imesh.h"

#include "talmor/dfrm.h"
#include "talmor/mesh.h"

#include "talmor/eval.h"
#include "talmor/item.h"

namespace {

struct FeatureClients {
  std::mutex lock;   /* a leaf lock: callbacks run under it and take none of ours */
  Ord list;          /* MeshFeatureClient records, in the order added */
  std::atomic<uint32_t> count{0};
};
FeatureClients gClients;

void UnlockClients(void) { gClients.lock.unlock(); }

}  // namespace

struct MeshFeatureClient {
  void *data;
  MeshFeatureFunc callback;
};

MeshFeatureClient *MeshFeatureAddClient(void *data, MeshFeatureFunc callback) {
  MeshFeatureClient *c = (MeshFeatureClient *)StdAlloc(sizeof *c);
  c->data = data;
  c->callback = callback;
  if (CKPT_BEGIN()) {
    FreeHeap(c, sizeof *c);
    CkptPropagate();
    return NULL;
  }
  gClients.lock.lock();
  CkptArm0(1, UnlockClients);
  OrdAppend(&gClients.list, c);
  gClients.count.store(gClients.list.count, std::memory_order_release);
  CkptEnd();
  return c;
}

void MeshFeatureRemoveClient(MeshFeatureClient *client) {
  if (!client)
    return;
  gClients.lock.lock();
  int found = 0;
  for (uint32_t i = 0; i < gClients.list.count && !found; i++)
    if (gClients.list.elements[i] == client) {
      OrdRemove(&gClients.list, client, (int)i);
      found = 1;
    }
  gClients.count.store(gClients.list.count, std::memory_order_release);
  gClients.lock.unlock();
  if (found)
    FreeHeap(client, sizeof *client);
}

namespace {

/* The clients wanting the feature: all counted (first only: stop at the first). */
uint32_t Ask(uint32_t feature, int32_t firstOnly) {
  if (!gClients.count.load(std::memory_order_acquire))
    return 0;
  uint32_t n = 0;
  gClients.lock.lock();
  for (uint32_t i = 0; i < gClients.list.count; i++) {
    MeshFeatureClient *c = (MeshFeatureClient *)gClients.list.elements[i];
    if (c->callback && c->callback(c->data, feature)) {
      n++;
      if (firstOnly)
        break;
    }
  }
  gClients.lock.unlock();
  return n;
}

}  // namespace

uint32_t MeshFeatureNumClients(uint32_t feature) { return Ask(feature, 0); }
int32_t MeshFeatureAnyClient(uint32_t feature) { return Ask(feature, 1) ? 1 : 0; }
int32_t MeshSmoothingClients(void) { return MeshFeatureAnyClient(MESHFEATURE_SMOOTHING); }
int32_t MeshDisplacementClients(void) { return MeshFeatureAnyClient(MESHFEATURE_DISPLACEMENT); }
int32_t MeshTextureClients(void) { return MeshFeatureAnyClient(MESHFEATURE_TEXTURE); }

/* IMeshGetItem: see imesh.h. */
CineItem *IMeshGetItem(Mesh *mesh, Cinema *scene) {
  if (!mesh || MeshIsTemp(mesh))
    return NULL;
  CineItem *item = (CineItem *)MeshGetUndoContext(mesh);
  if (!item || !XtraItemIsManaged(item) || !CineItemTestType(item, 4))
    return NULL;
  return !scene || CineItemContext(item) == scene ? item : NULL;
}

namespace {

#define PROCEDURAL_ITEM_TYPE 58

void FreeListArm(void *list) { OrdFree((Ord *)list); }

/* What the item's deformer list holds: any deformer, and an item of the procedural type.
** Raises. */
void DeformerKinds(CineItem *item, int32_t *any, int32_t *procedural) {
  *any = *procedural = 0;
  if (!item)
    return;
  Ord list;
  OrdInit(&list);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, FreeListArm, &list);
  DeformerMeshDeformList(item, &list);
  for (uint32_t i = 0; i < list.count; i++) {
    CineItem *d = (CineItem *)list.elements[i];
    *any = 1;
    if (d && CineItemTestType(d, PROCEDURAL_ITEM_TYPE))
      *procedural = 1;
  }
  CkptEnd();
}

}  // namespace

/* IMeshIsProcedural: see imesh.h. */
int32_t IMeshIsProcedural(CineItem *item) {
  int32_t any, procedural;
  DeformerKinds(item, &any, &procedural);
  return procedural;
}

/* IMeshHasDeformations: see imesh.h. */
int32_t IMeshHasDeformations(CineItem *item) {
  int32_t any, procedural;
  DeformerKinds(item, &any, &procedural);
  return any && !procedural;
}

/* IMeshGetEvalMesh: see imesh.h.  Raises what the stack's evaluation raises. */
Mesh *IMeshGetEvalMesh(CineItem *item, CineEval *evaluation) {
  if (!item || !evaluation || CineChannelCount(item) <= 38)
    return NULL;
  MeshStack *stack = (MeshStack *)CineEvalChannelVal(evaluation, item, 38);
  return stack ? MeshStackEvaluate(stack) : NULL;
}

/* MeshDataFromSurface: not yet complete (see imesh.h).  MeshAllocateCurveGroup: imeshcgrp.cpp. */
KxResult MeshDataFromSurface(Mesh *mesh, void *surface, CineItem *item) {
  (void)mesh;
  (void)surface;
  (void)item;
  return (KxResult)0x80000001u;
}

XObject MeshAllocateSurface(Mesh *mesh, uint32_t flags) {
  (void)mesh;
  (void)flags;
  return NULL;
}

/* The scene's "meshInst" graph of the item (links from a source to its instances), or null. */
static HyGraph *InstanceGraph(CineItem *item) {
  if (!item)
    return NULL;
  CinemaGraph *g = CinemaGraphLookup(CineItemContext(item), "meshInst");
  return g ? CinemaGraphHyGraph(g) : NULL;
}

/* IInstGetSource: see imesh.h. */
CineItem *IInstGetSource(CineItem *item) {
  HyGraph *g = InstanceGraph(item);
  return g && HyGraphRevCount(g, item) > 0 ? (CineItem *)HyGraphRevByIndex(g, item, 0) : NULL;
}

/* IMeshInstCount: see imesh.h. */
int32_t IMeshInstCount(CineItem *item) {
  HyGraph *g = InstanceGraph(item);
  return g ? HyGraphFwdCount(g, item) : 0;
}

/* IMeshInstByIndex: see imesh.h. */
CineItem *IMeshInstByIndex(CineItem *item, int32_t index) {
  HyGraph *g = InstanceGraph(item);
  if (!g || index < 0 || index >= HyGraphFwdCount(g, item))
    return NULL;
  return (CineItem *)HyGraphFwdByIndex(g, item, index);
}

/* IInstSetSource: see imesh.h. */
void IInstSetSource(CineItem *instance, CineItem *source) {
  while (source && CineItemTestType(source, 7))
    source = IInstGetSource(source);
  const int32_t triSurf = CineLookupType("triSurf");
  if (!source || !instance ||
      !(CineItemTestType(source, 4) || (triSurf > 0 && CineItemTestType(source, triSurf))))
    return;
  HyGraph *g = InstanceGraph(instance);
  if (!g)
    return;
  HyGraphClearNode(g, instance);
  HyGraphAddLink(g, source, instance);
}

/* InstSourceNewborn: see imesh.h. */
void InstSourceNewborn(CineItem *item, CineItem *old, int32_t flags) {
  if (!old || !(flags & 1))
    return;
  CineItem *source = item;
  while (source && CineItemTestType(source, 7))
    source = IInstGetSource(source);
  const int32_t triSurf = CineLookupType("triSurf");
  if (!source || source == old ||
      !(CineItemTestType(source, 4) || (triSurf > 0 && CineItemTestType(source, triSurf))))
    return;
  HyGraph *g = InstanceGraph(old);
  while (g && HyGraphFwdCount(g, old) > 0) {
    CineItem *instance = (CineItem *)HyGraphFwdByIndex(g, old, 0);
    HyGraphClearNode(g, instance);
    HyGraphAddLink(g, source, instance);
  }
}

/* IMeshAutoMesh: see imesh.h. */
Mesh *IMeshAutoMesh(CineItem *item) {
  if (!item || !CineItemTestType(item, 4) || CineChannelCount(item) <= 38)
    return NULL;
  CineAction *edit = CineActionGetDefault(CineItemContext(item), CINE_ACTION_EDIT);
  return edit ? (Mesh *)CineActionValueCust(edit, item, 38) : NULL;
}

/* IMeshCountWithMap: see imesh.h. */
int32_t IMeshCountWithMap(Cinema *scene, uint32_t type, const char *name) {
  if (!scene || !name || !CineTypeName(4))
    return 0;
  const int32_t count = CineItemCount(scene, 4);
  int32_t holding = 0;
  for (int32_t i = 0; i < count; i++) {
    Mesh *mesh = IMeshAutoMesh(CineItemByIndex(scene, 4, i));
    holding += mesh && VMapFindPublic(mesh, type, name, 0);
  }
  return holding;
}

/* IMeshMapEventApplies: see imesh.h. */
int32_t IMeshMapEventApplies(uint32_t event, const MeshVMapEvent *ev, Cinema *scene) {
  if ((event != VMAP_EV_DESTROYED && event != VMAP_EV_RENAMED) || !scene || !ev || !ev->map || !ev->name ||
      !*ev->name)
    return 0;
  if ((ev->scene && ev->scene != scene) || (UndoSysState() & UNDO_STATE_UNDOING))
    return 0;
  return !(VMapMesh(ev->map) && VMapMesh(ev->map) == MeshClipboard());
}

/* In every action, the items' first channel of the names storing name get to (or are cleared). */
static void RenameStored(Cinema *scene, int32_t type, const char *const *channels, const char *name,
                         const char *to) {
  const int32_t count = CineItemCount(scene, type);
  for (int32_t i = 0; i < count; i++) {
    CineItem *item = CineItemByIndex(scene, type, i);
    int32_t channel = -1;
    for (const char *const *c = channels; *c && channel < 0; c++)
      channel = CineItemLookupChannel(item, *c);
    if (channel < 0)
      continue;
    for (CineAction *action = CineActionFirst(scene); action; action = CineActionNext(action)) {
      DString *stored = (DString *)CineActionValueCust(action, item, channel);
      if (stored && DStringIsSame(stored, name))
        CineActionSetString(action, item, channel, to ? to : "");
    }
  }
}

/* IMeshFollowMapEvent: see imesh.h. */
void IMeshFollowMapEvent(Cinema *scene, uint32_t event, const MeshVMapEvent *ev, int32_t type,
                         const char *const *channels) {
  /* A rename reaches us while the map still has its old name; the event carries the new one. */
  const char *name = event == VMAP_EV_RENAMED ? VMapPublicName(ev->map) : ev->name;
  if (!name || !*name)
    return;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  /* The removed map's mesh is one of those counted: two or more keep the name in use. */
  if (event == VMAP_EV_DESTROYED && IMeshCountWithMap(scene, ev->type, name) > 1) {
    CkptEnd();
    return;
  }
  DString copy;
  DStringInit(&copy);
  CkptArm1(1, DStringFreeArm, &copy);
  DStringSet(&copy, name); /* the map's record may change under the edits */
  RenameStored(scene, type, channels, DStringString(&copy), event == VMAP_EV_RENAMED ? ev->name : NULL);
  CkptEnd();
}
