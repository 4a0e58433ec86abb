/*
** The render-mesh unit's listener on the scene database ("cinema-db"):
** copies of mesh instance items are linked to the copies of their sources
** made by the same batch, the weight maps named after a deleted item are
** removed from every mesh item's stored mesh, and a change of a mesh
** item's stored mesh reaches its instances as a change of their own
** "mesh" channel.  Also the item callbacks of the two packages.
**
** The copy-map stack and the graph cache are process-wide and unlocked:
** the listener runs on the scene thread.
*/
#include <string.h>

#include <brevik/btree.h>
#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/hygraph.h>
#include <brevik/port.h>
#include <brevik/undo.h>

#include "eval/evalint.h"
#include "imesh/imeshint.h"
#include "talmor/eval.h"
#include "talmor/item.h"

/* Armed clean-ups in the exact type of their actions. */
static void MeshDestroyArm(void *mesh) { MeshDestroy((Mesh *)mesh); }

namespace {

#define WGHT_CODE   0x57474854u
#define MAX_NESTING 64

/* Copy-map stack: per nesting level of copies, the new instance items and their sources. */
struct CopyMaps {
  LMap *levels[MAX_NESTING];
  int32_t depth = -1;
};
CopyMaps gCopies;

/* The "meshInst" graph of the scene last asked. */
struct GraphCache {
  Cinema *scene;
  HyGraph *graph;
};
GraphCache gGraph;

HyGraph *InstanceGraphOf(Cinema *scene) {
  if (!scene)
    return NULL;
  if (scene != gGraph.scene) {
    CinemaGraph *g = CinemaGraphLookup(scene, "meshInst");
    gGraph.scene = scene;
    gGraph.graph = g ? CinemaGraphHyGraph(g) : NULL;
  }
  return gGraph.graph;
}

int32_t IsSourceType(CineItem *item) {
  const int32_t triSurf = CineLookupType("triSurf");
  return item && (CineItemTestType(item, IMESH_TYPE_MESH) ||
                  (triSurf > 0 && CineItemTestType(item, triSurf)));
}

/* A new instance item of the current copy is linked from the copy of its source. */
void ItemMade(CineItem *item) {
  if (gCopies.depth < 0 || gCopies.depth >= MAX_NESTING || !gCopies.levels[gCopies.depth] ||
      CineItemType(item) != IMESH_TYPE_MESHINST)
    return;
  void *value = NULL;
  if (!LMapGet(gCopies.levels[gCopies.depth], item, &value) || !value)
    return;
  CineItem *source = CineItemRedirectCopy((CineItem *)value);
  HyGraph *g = InstanceGraphOf(CineItemContext(item));
  if (!g || !source)
    return;
  if (CineItemContext(source) == CineItemContext(item))
    while (source && CineItemTestType(source, IMESH_TYPE_MESHINST))
      source = HyGraphRevCount(g, source) > 0 ? (CineItem *)HyGraphRevByIndex(g, source, 0) : NULL;
  if (!IsSourceType(source))
    return;
  HyGraphClearNode(g, item);
  HyGraphAddLink(g, source, item);
}

void FreeTextArm(void *p, size_t size) { FreeHeap(p, size); }

/* Removes the weight map of the name from the stored mesh of one mesh item.  Raises. */
void RemoveMapFrom(CineAction *action, CineItem *item, const char *name) {
  Mesh *stored = IMeshGetMesh(item, action);
  if (!stored || !VMapFindPublic(stored, WGHT_CODE, name, 0))
    return;
  Mesh *mesh = (Mesh *)CineActionWriteCustom(action, item, IMESH_CHAN_MESH);
  VMap *map = mesh ? VMapFindPublic(mesh, WGHT_CODE, name, 0) : NULL;
  if (!map)
    return;
  MeshInst *edit = MeshInstCreate(mesh, 1);
  if (!edit)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(0, MeshDestroyArm, edit);
  VMapDestroy(VMapEdit(edit, map));
  MeshChangeEvent(mesh, (MeshChangeMask)8);
  MeshInstMerge(edit);
}

/* RemoveMapFrom in a checkpoint of its own: a mesh that fails keeps its map, and the
   others are still asked. */
void RemoveMapFromOne(CineAction *setup, CineItem *mesh, const char *name) {
  if (CKPT_BEGIN())
    return;
  RemoveMapFrom(setup, mesh, name);
  CkptEnd();
}

/* The weight maps named after a deleted item ("__item_" and its ident) leave every mesh
** item's stored mesh, while an undo block records it. */
void ItemDeleted(CineItem *item) {
  const int32_t state = UndoSysState();
  if (!(state & UNDO_STATE_COMPLETE) || (state & UNDO_STATE_SUSPENDED))
    return;
  const char *ident = CineItemIdentString(item);
  if (!ident)
    return;
  const size_t size = strlen("__item_") + strlen(ident) + 1;
  char *name = NULL;
  if (CKPT_BEGIN())
    return; /* the failure of one mesh is its own: see below */
  name = (char *)StdAlloc(size);
  CkptArm2PS(1, FreeTextArm, name, size);
  memcpy(name, "__item_", 7);
  memcpy(name + 7, ident, size - 7);
  if (VMapPublicNameExists(WGHT_CODE, name)) {
    Cinema *scene = CineItemContext(item);
    CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
    const int32_t count = CineItemCount(scene, IMESH_TYPE_MESH);
    for (int32_t i = 0; setup && i < count; i++)
      RemoveMapFromOne(setup, CineItemByIndex(scene, IMESH_TYPE_MESH, i), name);
  }
  CkptEnd();
}

/* A change of a mesh item's stored mesh is a change of each instance's own stack. */
void ValueChanged(const CineActionEvent *e) {
  if (!e || !e->item || e->channel != IMESH_CHAN_MESH || CineItemType(e->item) != IMESH_TYPE_MESH)
    return;
  HyGraph *g = InstanceGraphOf(CineItemContext(e->item));
  const int32_t n = g ? HyGraphFwdCount(g, e->item) : 0;
  for (int32_t i = 0; i < n; i++)
    CineActionSendEvent(e->action, (CineItem *)HyGraphFwdByIndex(g, e->item, i),
                        IMESHINST_CHAN_MESH);
}

/* RenderMeshCinemaEvent: the "cinema-db" listener.  A failure inside is its own (the
** port takes no code): the event is then left half done. */
void RenderMeshCinemaEvent(void *, void *, uint32_t event, uint64_t data) {
  void *p = (void *)(uintptr_t)data;
  if (CKPT_BEGIN())
    return;
  switch (event) {
    case CINE_EV_SCENE_DESTROYED:
      if (p == gGraph.scene)
        gGraph.scene = NULL, gGraph.graph = NULL;
      break;
    case CINE_EV_BATCH_BEGIN:
      if (++gCopies.depth < MAX_NESTING && gCopies.depth >= 0)
        gCopies.levels[gCopies.depth] = NULL;
      break;
    case CINE_EV_BATCH_END:
      if (gCopies.depth >= 0 && gCopies.depth < MAX_NESTING && gCopies.levels[gCopies.depth]) {
        LMapDestroy(gCopies.levels[gCopies.depth]);
        gCopies.levels[gCopies.depth] = NULL;
      }
      if (gCopies.depth >= 0)
        gCopies.depth--;
      break;
    case CINE_EV_ITEM_ADDED:
      if (p)
        ItemMade((CineItem *)p);
      break;
    case CINE_EV_ITEM_REMOVED:
      if (p)
        ItemDeleted((CineItem *)p);
      break;
    case CINE_EV_ACTION_VALUE:
      ValueChanged((const CineActionEvent *)p);
      break;
    default:
      break;
  }
  CkptEnd();
}

/* The key of the listener: the unit's own cell. */
int32_t gListenerKey;

}  // namespace

/*
** IMesh_MeshItemMessage: the mesh package's item callback: 7 for event 3,
** 0 for any other.
*/
KxResult IMesh_MeshItemMessage(CineItem *, void *, int32_t code, void *) { return code == 3 ? 7 : 0; }

/*
** IMesh_InstItemMessage: the instance package's item callback.  For event
** 4 (a new instance item made from another item): the other item followed
** through instance items to its source; none, or one neither a mesh nor a
** triangle-surface item, does nothing (0).  When the other item was that
** source the new item is linked from it; otherwise, during a copy, the
** pair is kept for the copy's end (the listener links the copy).  1.
*/
KxResult IMesh_InstItemMessage(CineItem *item, void *, int32_t code, void *argument) {
  if (code != CINE_MSG_NEWITEM || !argument || !item)
    return 0;
  CineItem *from = (CineItem *)argument, *source = from;
  while (source && CineItemTestType(source, IMESH_TYPE_MESHINST))
    source = IInstGetSource(source);
  if (!IsSourceType(source))
    return 0;
  if (source == from) {
    HyGraph *g = InstanceGraphOf(CineItemContext(item));
    if (g) {
      HyGraphClearNode(g, item);
      HyGraphAddLink(g, source, item);
    }
  } else if (gCopies.depth >= 0 && gCopies.depth < MAX_NESTING) {
    LMap **level = &gCopies.levels[gCopies.depth];
    if (!*level)
      *level = LMapCreate(4);
    LMapSet(*level, item, source);
  }
  return 1;
}

/* IMesh_AttachSceneListener: the "cinema-db" listener (the copy stack cleared).  Raises. */
void IMesh_AttachSceneListener(void) {
  gCopies.depth = -1;
  gGraph.scene = NULL;
  gGraph.graph = NULL;
  if (!GlobalPortAttach(CINE_DB_PORT, &gListenerKey, RenderMeshCinemaEvent))
    CkptRecover(KXe_FAILED);
}

/* IMesh_DetachSceneListener: the listener off, every open copy level freed. */
void IMesh_DetachSceneListener(void) {
  GlobalPortDetach(CINE_DB_PORT, &gListenerKey);
  for (int32_t d = 0; d < MAX_NESTING; d++)
    if (gCopies.levels[d]) {
      LMapDestroy(gCopies.levels[d]);
      gCopies.levels[d] = NULL;
    }
  gCopies.depth = -1;
  gGraph.scene = NULL;
  gGraph.graph = NULL;
}
