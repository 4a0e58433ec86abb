/*
** Merging an instance into its source: MeshInstMerge, MeshInstMergeVirtual
** and MeshStrokeMerge run one merge that records every change of the
** source in a mesh undo record and applies it.
*/
#include <brevik/heap.h>
#include <brevik/undo.h>

#include "mesh/meshint.h"
#include "talmor/ikxmesh.h"

namespace {

const int32_t kMeshKey = (int32_t)MESH_CODE('M', 'E', 'S', 'H');

enum MergeKind { kDestroy, kVirtual, kStroke };

void ListReleaseArm(void *list) { MeshTrackerListRelease((MeshTrackerList *)list); }
void RecordDestroyArm(void *record) { MeshUndoDestroy((MeshUndoRecord *)record); }

/*
** What the merge changed on the source for its own time: edit mode, 0x800
** and (for a locking instance) the lock lifted; given back whatever
** happens.  The cached position maps are forgotten too.
*/
void RestoreSourceArm(void *source, int32_t unlocked) {
  Mesh *s = (Mesh *)source;
  if (unlocked)
    s->lockCount++;
  s->flags &= ~(uint32_t)MESH_IN_MERGE;
  s->editablePositions = NULL;
  s->readablePositions = NULL;
  MeshSetEditMode(s, 0);
}

/* A failed merge leaves no element of the source flagged deleted. */
void ClearSourceFlagsArm(void *source) {
  for (int32_t k = 0; k < 3; k++)
    MeshClearElementFlags((Mesh *)source, k);
}

/* Records undo when the source is undoable and the undo system records. */
int32_t Recording(Mesh *source) {
  return (source->root->flags & MESH_UNDOABLE) &&
         (UndoSysState() & UNDO_STATE_RECMASK) == UNDO_STATE_COMPLETE;
}

/* Steps 3 to 16 of the merge; the source is restored by the armed action. */
void MergeSteps(Mesh *inst, Mesh *src, MergeKind how, void *releaseData,
                void (*release)(void *)) {
  MeshTrackerList *changes = MeshTrackerListCreate();
  CkptArm1(1, ListReleaseArm, changes);
  MeshTrackerListAddChange(changes, MeshSDKChangeMaskFromInternal(inst->delta));
  if (inst->delta & (MESH_CHG_POINTS | MESH_CHG_POLYGONS))
    MeshChangeEvent(src, MESH_NOTE_MERGED);
  int32_t unlocked = (inst->flags & MESH_LOCKING) && src->lockCount ? 1 : 0;
  MeshSetEditMode(src, 1);
  src->flags |= MESH_IN_MERGE;
  if (unlocked)
    src->lockCount--;
  CkptArm2PI(1, RestoreSourceArm, src, unlocked);
  CkptArm1(0, ClearSourceFlagsArm, src);

  MeshUndoRecord *record = MeshUndoCreate(src, inst->delta);
  CkptArm1(0, RecordDestroyArm, record);
  if (how == kVirtual) {
    record->virtualUndo =
        UndoVirtualCreate(kMeshKey, src, record, MeshUndoVirtualFree, NULL);
    record->releaseData = releaseData;
    record->release = release;
  }
  src->deltaMode = 0;
  if (!(record->changeBits & ~0xE28u))
    record->changeBits |= MESH_CHG_DELTA;

  MeshMergeRemovedPolygons(inst, src, changes);
  uint32_t removed = MeshMergeList(inst, src, MESH_KIND_POINT, record, changes);
  uint32_t removedPolygons = MeshMergeList(inst, src, MESH_KIND_POLYGON, record, changes);
  removed += removedPolygons;
  /* Every map gets a layer in the instance, so the removals reach its values
  ** (maps of point values only stay out when only polygons went). */
  if (removed)
    MeshOwnMaps(inst, removed != removedPolygons, 1);
  MeshMergeList(inst, src, MESH_KIND_MAP, record, changes);
  MeshUndoAddTrackerStep(record, src->tracker, changes);
  for (int32_t k = 0; k < 3; k++)
    MeshClearElementFlags(src, k);
  if (how == kVirtual) {
    UndoVirtualSafe();
    UndoVirtualAdd(record->virtualUndo);
  }
  if (Recording(src)) {
    UndoApplyPending(1, MeshUndoApply, record, MeshUndoFree);
  } else {
    MeshUndoApply(record, 1, NULL);
    MeshUndoDestroy(record);
  }
}

void Merge(Mesh *inst, MergeKind how, void *releaseData, void (*release)(void *)) {
  if (!inst || !inst->source)
    return;
  Mesh *src = inst->source;
  MeshChangeEvent(inst, MESH_NOTE_CHANGING);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  MergeSteps(inst, src, how, releaseData, release);
  CkptEnd();
  if (how == kStroke) {
    for (int32_t k = 0; k < 3; k++)
      if (inst->flags & (1u << k))
        MeshListFree(&inst->lists[k]);
    inst->flags &= ~(uint32_t)(MESH_OWNS_POINTS | MESH_OWNS_POLYGONS | MESH_OWNS_MAPS);
    inst->delta = 0;
    MeshChainForgetPositions(inst);
    inst->editablePositions = NULL;
    inst->readablePositions = NULL;
  } else {
    MeshDestroy(inst);
  }
}

}  // namespace

/* MeshInstMerge: takes an instance; merges it (see the header) and destroys it. */
void MeshInstMerge(MeshInst *instance) { Merge(instance, kDestroy, NULL, NULL); }

/* MeshInstMergeVirtual: takes (instance, releaseData, release); as MeshInstMerge with a virtual entry. */
void MeshInstMergeVirtual(MeshInst *instance, void *releaseData, void (*release)(void *data)) {
  Merge(instance, kVirtual, releaseData, release);
}

/* MeshStrokeMerge: takes a stroke instance; merges it and keeps it for the next stroke. */
void MeshStrokeMerge(Mesh *stroke) { Merge(stroke, kStroke, NULL, NULL); }
