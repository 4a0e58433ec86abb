/*
** Interactive mesh updates: the drag steps of a tool that merged its
** instance with MeshInstMergeVirtual.  Each step reuses the merge's undo
** record: its incremental update collects the moved points and their
** polygons in the mesh's delta lists, and the step joins the history as a
** node that only keeps the record's virtual entry in step with undo and
** redo, so that undoing the drag's block takes the merge back once (its
** map values, refreshed at that undo, make the redo give the dragged
** positions).
**
** References of the virtual entry: the record holds one, the undo
** system's active list one while the entry is active, and every step node
** one; the record is freed with the last.
*/
#include <brevik/db.h>
#include <brevik/undo.h>

#include "mesh/meshint.h"

namespace {

const int32_t kMeshKey = (int32_t)MESH_CODE('M', 'E', 'S', 'H');

MeshUndoRecord *ActiveRecord(Mesh *mesh) {
  UndoVirtual *v = UndoVirtualActive(kMeshKey, mesh);
  return v ? (MeshUndoRecord *)UndoVirtualGetData(v) : NULL;
}

int32_t Announcing(Mesh *mesh) {
  return mesh->batchDepth != MESH_BATCH_BUILDING && !MeshUnwinding() && !(mesh->flags & MESH_QUIET);
}

Mesh *EditHolder(Mesh *mesh) { return mesh->source ? mesh->source : mesh; }

/* The failed-check line of a misuse, with the caller's line; nothing is raised. */
#define Misuse(what, why) DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "mesh", __LINE__, (what), (why))

int32_t IsActive(UndoVirtual *v, Mesh *mesh) { return v && UndoVirtualActive(kMeshKey, mesh) == v; }

/*
** A drag step's node.  Undo (code 1): the entry becomes active again, so
** that a tool may go on with the record; redo (code 0): it leaves the
** active list.  Nothing else: the merge's own node changes the mesh.
*/
void StepApply(void *data, int32_t code, void *) {
  MeshUndoRecord *r = (MeshUndoRecord *)data;
  UndoVirtual *v = r->virtualUndo;
  if (code) {
    if (v && !IsActive(v, r->mesh))
      UndoVirtualAdd(v);
    UndoNewCode(0);
  } else {
    if (IsActive(v, r->mesh))
      UndoVirtualClear(v);
    UndoNewCode(1);
  }
}

void StepFree(void *data, int32_t) {
  MeshUndoRecord *r = (MeshUndoRecord *)data;
  if (r->virtualUndo)
    UndoVirtualDestroy(r->virtualUndo);
}

void AbortBeginArm(void *mesh) {
  Mesh *m = (Mesh *)mesh;
  m->iupdateUndo = NULL;
  MeshSetEditMode(EditHolder(m), 0);
}

/* A step node that could not be recorded: the entry is active again, holding the reference it had. */
void RelinkArm(void *entry) {
  UndoVirtual *v = (UndoVirtual *)entry;
  UndoVirtualAdd(v);
  UndoVirtualDestroy(v);
}

int32_t Recording(void) { return (UndoSysState() & UNDO_STATE_RECMASK) == UNDO_STATE_COMPLETE; }

}  // namespace

/* MeshIUpdateActive: takes (mesh, release); the client's release data, or 0 (see the header). */
void *MeshIUpdateActive(Mesh *mesh, void (*release)(void *data)) {
  if (!mesh || DBtest("vuoff"))
    return NULL;
  MeshUndoRecord *r = ActiveRecord(mesh);
  return r && r->release == release ? r->releaseData : NULL;
}

/*
** MeshIUpdateBegin: takes a mesh with an active "MESH" entry and no open
** update; opens one.  Raises 0x80000002 with the update not opened.
*/
void MeshIUpdateBegin(Mesh *mesh) {
  if (!mesh)
    return;
  if (mesh->iupdateUndo) {
    Misuse("MeshIUpdateBegin:", "an update is already open");
    return;
  }
  MeshUndoRecord *r = ActiveRecord(mesh);
  if (!r) {
    Misuse("MeshIUpdateBegin:", "no active MESH virtual undo entry");
    return;
  }
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  MeshSetEditMode(EditHolder(mesh), 1);
  mesh->iupdateUndo = r;
  CkptArm1(0, AbortBeginArm, mesh);
  if (Announcing(mesh))
    MeshSendPorts(mesh, MESH_NOTE_LOCKED);
  MeshUndoStartIncremental(r);
  CkptEnd();
}

void MeshIUpdateVertex(Mesh *mesh, Vertex *point) {
  MeshUndoRecord *r = mesh ? (MeshUndoRecord *)mesh->iupdateUndo : NULL;
  if (!r || !point || r->mesh->deltaMode == 2 || (point->hdr.marks & MESH_MARK_DELTA))
    return;
  MeshDeltaQueuePoint(r->mesh, r->interconnect, point);
}

/*
** MeshIUpdateEnd: takes (mesh, bits); closes the open update (see the
** header).  Raises 0x80000002 (the update is closed all the same).
*/
void MeshIUpdateEnd(Mesh *mesh, MeshChangeMask bits) {
  if (!mesh)
    return;
  MeshUndoRecord *r = (MeshUndoRecord *)mesh->iupdateUndo;
  if (!r) {
    Misuse("MeshIUpdateEnd:", "no open update");
    return;
  }
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, AbortBeginArm, mesh);
  MeshUndoFinishIncremental(r);
  UndoVirtual *v = r->virtualUndo;
  if (v && Recording()) {
    /* The active list's reference goes to the step's node; the entry is
    ** active again at once, so that the drag may go on. */
    int32_t wasActive = IsActive(v, mesh);
    if (wasActive)
      UndoVirtualRemove(v);
    UndoVirtualSafe();
    if (!wasActive)
      UndoVirtualAdd(v);
    CkptArm1(0, RelinkArm, v);
    UndoAddComplete(1, StepApply, r, StepFree);
    UndoVirtualAdd(v);
  }
  MeshChangeEvent(mesh, bits | (mesh->deltaPoints.count ? MESH_CHG_DELTA : 0u));
  if (Announcing(mesh))
    MeshSendPorts(mesh, MESH_NOTE_UNLOCKED);
  CkptEnd();
}
