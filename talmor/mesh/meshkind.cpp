/*
** Mesh kinds, drawing flags, temporary meshes, the undo context, the
** meta-data lock and small accessors of the mesh record.
*/
#include "meshint.h"

namespace {

const uint32_t kPreview = 0x180000u, kAnimation = 0x190000u, kProcedural = 0x210000u;
const uint32_t kDrawFlag = 0x1000000u;

int32_t IsKind(Mesh *mesh, uint32_t kind) {
  return mesh && (mesh->flags & MESH_KIND_MASK) == kind ? 1 : 0;
}

}  // namespace

/* MeshCreateTemp: a new base mesh flagged temporary (0x8000); null as MeshCreate. */
Mesh *MeshCreateTemp(void) {
  Mesh *m = MeshCreate();
  if (m)
    m->flags |= MESH_TEMPORARY;
  return m;
}

int32_t MeshIsTemp(Mesh *mesh) { return mesh && (mesh->flags & MESH_TEMPORARY) ? 1 : 0; }

void MeshSetPreview(Mesh *mesh) {
  if (mesh)
    mesh->flags |= kPreview;
}
void MeshSetAnimation(Mesh *mesh) {
  if (mesh)
    mesh->flags |= kAnimation;
}
void MeshSetProcedural(Mesh *mesh) {
  if (mesh)
    mesh->flags |= kProcedural;
}
int32_t MeshIsPreview(Mesh *mesh) { return IsKind(mesh, kPreview); }
int32_t MeshIsAnimation(Mesh *mesh) { return IsKind(mesh, kAnimation); }
int32_t MeshIsProcedural(Mesh *mesh) { return IsKind(mesh, kProcedural); }

/* MeshSetGLFlags: on sets the drawing flag 0x1000000 (bits unused); off clears the bits given. */
void MeshSetGLFlags(Mesh *mesh, uint32_t bits, int32_t on) {
  if (!mesh)
    return;
  if (on)
    mesh->flags |= kDrawFlag;
  else
    mesh->flags &= ~bits;
}

uint32_t MeshGLFlags(Mesh *mesh) { return mesh ? mesh->flags & 0xFF000000u : 0; }

void *MeshGetUndoContext(Mesh *mesh) { return mesh && mesh->root ? mesh->root->undoContext : NULL; }

/* MeshSetUndoContext: on the root; the root records undo exactly when the context is set. */
void MeshSetUndoContext(Mesh *mesh, void *context) {
  if (!mesh || !mesh->root)
    return;
  Mesh *root = mesh->root;
  root->undoContext = context;
  if (context)
    root->flags |= MESH_UNDOABLE;
  else
    root->flags &= ~(uint32_t)MESH_UNDOABLE;
}

/* The record's field keeps the callback in its own pointer type; calls cast it back. */
void MeshSetMetaLock(Mesh *mesh, MeshMetaTestFunc callback, void *data, uint32_t locked) {
  if (!mesh)
    return;
  mesh->metaLockTest = (MeshMetaLockFunc)(void (*)(void))callback;
  mesh->metaLockData = data;
  mesh->metaLockOn = locked;
}

/* MeshMetaTestLock: 0 unlocked; 1 locked without a callback; else the callback's answer. */
int32_t MeshMetaTestLock(Mesh *mesh, void *argument) {
  if (!mesh || !mesh->metaLockOn)
    return 0;
  if (!mesh->metaLockTest)
    return 1;
  return ((MeshMetaTestFunc)(void (*)(void))mesh->metaLockTest)(mesh->metaLockData, mesh, argument);
}

void MeshMetaSetFast(Mesh *mesh, uint32_t value) {
  if (mesh)
    mesh->metaFast = value;
}
uint32_t MeshMetaFast(Mesh *mesh) { return mesh ? mesh->metaFast : 0; }
void *MeshMutex(Mesh *mesh) { return mesh ? mesh->mutex : NULL; }
void *MeshEventPort(Mesh *mesh) { return MeshPort(mesh); }
void MeshInsert(void) {}

/* MeshBatchMask: the pending bits of the open batch; 0xFFFFFFFF outside one. */
uint32_t MeshBatchMask(Mesh *mesh) {
  if (!mesh || !mesh->batchDepth || mesh->batchDepth == MESH_BATCH_BUILDING)
    return 0xFFFFFFFFu;
  return mesh->pending;
}
