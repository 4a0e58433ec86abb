/*
** Mesh instances: construction over a source, the chain queries and the
** position lookups through the readable position map.
*/
#include <brevik/db.h>
#include <brevik/heap.h>

#include "mesh/meshint.h"

/*
** MeshInstCreate: takes (source, lock); a new instance layered over the
** source, a locking one when lock is non-zero (its first lock sends
** 0x120000 on the source).  A failure takes every step back (the lock
** included; an event already sent stays sent), passes the code (0x80000002)
** to the caller's frame and gives null.
*/
MeshInst *MeshInstCreate(Mesh *source, int32_t lock) {
  MeshInst *volatile made = NULL;
  if (!source)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  Mesh *m = (Mesh *)StdAlloc(sizeof(Mesh));
  m->source = source;
  m->root = source->root;
  m->undoContext = source->undoContext;
  /* Built without events; the teardown of a failure then sends none. */
  m->batchDepth = MESH_BATCH_BUILDING;
  CkptArm1(0, MeshTeardownArm, m);
  if (lock) {
    /* The teardown of a failure gives the lock back (without an event). */
    m->flags = MESH_LOCKING | (source->flags & MESH_UNDOABLE);
    if (source->lockCount++ == 0)
      MeshChangeEvent(source, MESH_NOTE_LOCKED);
  }
  Mesh *root = m->root;
  OrdAppend(&root->instances, m);
  m->meshGroup = root->meshGroup;
  for (int32_t k = 0; k < 3; k++)
    m->lists[k].group = root->lists[k].group;
  MeshOpenPort(m);
  OrdInit(&m->virtualMaps);
  XConAddItem(m->meshGroup, m);
  MeshLinkNew(m);
  MeshDefaultTagsInit(m);
  OrdInit(&m->trackers);
  m->tracker = MeshTrackerInstCreate(m, source->tracker);
  m->batchDepth = 0;
  made = m;
  CkptEnd();
  return made;
}

MeshTracker *MeshTrackerInstCreate(MeshInst *instance, MeshTracker *sourceTracker) {
  if (!instance || !sourceTracker)
    return NULL;
  return MeshTrackerCreate(instance, sourceTracker);
}

Mesh *MeshInstSource(Mesh *mesh) { return mesh ? mesh->source : NULL; }
Mesh *MeshInstRoot(Mesh *mesh) { return mesh ? mesh->root : NULL; }
uint32_t MeshInstDelta(Mesh *mesh) {
  return !mesh || !mesh->source ? 0xFFFFFFFFu : mesh->delta;
}
int32_t MeshInstIsDeform(Mesh *mesh) { return mesh && (mesh->flags & MESH_DEFORM) ? 1 : 0; }
int32_t MeshIsLocked(Mesh *mesh) { return mesh && mesh->lockCount ? 1 : 0; }
uint32_t MeshIsEditMode(Mesh *mesh) {
  if (!mesh)
    return 0;
  return mesh->source ? mesh->source->editMode : mesh->editMode;
}
int32_t MeshInMerge(Mesh *mesh) {
  if (!mesh)
    return 0;
  Mesh *m = mesh->source ? mesh->source : mesh;
  return (m->flags & MESH_IN_MERGE) ? 1 : 0;
}
int32_t MeshIsVirtualized(Mesh *mesh) {
  if (!mesh || (mesh->flags & (MESH_OWNS_POINTS | MESH_OWNS_POLYGONS)))
    return 0;
  return mesh->virtualMaps.count ? 1 : 0;
}

void MeshEnumMeshInst(Mesh *mesh, MeshInstVisitFunc visitor, void *data) {
  if (!mesh || !visitor)
    return;
  visitor(data, mesh);
  for (uint32_t i = 1; i < mesh->instances.count; i++)
    MeshEnumMeshInst((Mesh *)mesh->instances.elements[i], visitor, data);
}

const float *MeshVertexPosV(Mesh *mesh, Vertex *vertex) {
  if (!mesh || !vertex)
    return NULL;
  VMap *map = MeshPositionMap(mesh, 0);
  return VMapPGet(map, vertex, NULL);
}

void MeshVertexPosF(Mesh *mesh, Vertex *vertex, float *out) {
  const float *f = MeshVertexPosV(mesh, vertex);
  if (!f) {
    DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "mesh", __LINE__, "MeshVertexPosF:",
              "point without a position");
    out[0] = out[1] = out[2] = 0.0f;
    return;
  }
  out[0] = f[0], out[1] = f[1], out[2] = f[2];
}

int32_t MeshVrtCheck(Mesh *mesh, Vertex *vertex) { return MeshVertexPosV(mesh, vertex) ? 1 : 0; }
