/*
** The primary morph: a process-wide morph map (a type and a name) from
** which every rendered mesh takes its positions.  Each mesh keeps one morph
** instance in the unit's 'MESH' slot: an instance of the mesh whose
** position map is virtual, read as the source position plus the morph
** map's value ('MORF', relative) or as the map's value ('SPOT', absolute);
** without such a map, the source position.
**
** The listener on "meshes" destroys a mesh's morph instance when the mesh
** is destroyed (before the mesh takes its instances down: the slot's value
** would otherwise be freed twice) and passes the mesh's 0x400 changes to
** the instance as position changes.  A mesh destroyed without that event
** (quiet, or while a failure unwinds) takes its instances down itself: the
** instance's reader, released with it, then empties the mesh's entry, so
** the slot never frees an instance that is gone.  Main thread (item
** editing, element collection).
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/ord.h>
#include <brevik/port.h>
#include <brevik/xtra.h>

#include "imesh/imeshint.h"

namespace {

#define MESH_SLOT_KEY 0x4D455348 /* 'MESH' */

struct Primary {
  uint32_t type;
  char *name; /* heap copy, or null: no primary morph */
  Xtra *slot; /* the morph instance of each mesh */
};
Primary gPrimary;

/* The reader's context: the source mesh and the morph map (may be null);
** cached while the instance is the value of the source's entry. */
struct MorphData {
  Mesh *source;
  VMap *map;
  uint32_t type;
  int32_t cached;
  float out[3];
};

const float *MorphRead(void *data, void *first, void *) {
  MorphData *d = (MorphData *)data;
  Vertex *v = (Vertex *)first;
  MeshVertexPosF(d->source, v, d->out);
  const float *value = d->map ? VMapGet(d->map, v) : NULL;
  if (value && d->type == VMAP_MORF)
    for (int k = 0; k < 3; k++)
      d->out[k] += value[k];
  else if (value && d->type == VMAP_SPOT)
    memcpy(d->out, value, sizeof d->out);
  return d->out;
}

/* Released with the instance: an instance the slot still holds goes out of it untouched. */
void FreeMorphData(void *data) {
  MorphData *d = (MorphData *)data;
  if (d->cached && gPrimary.slot)
    XtraUnget(gPrimary.slot, d->source);
  FreeHeap(d, sizeof *d);
}

/* The slot lets its instance go: the reader then leaves the entry to the slot. */
void FreeSlotValue(void *value, void *) {
  Mesh *instance = (Mesh *)value;
  MorphData *d = (MorphData *)VMapVirtualData(instance, NULL);
  if (d)
    d->cached = 0;
  MeshDestroy(instance);
}

/* Points the reader of an instance at the current primary morph map of its source. */
void Retarget(Mesh *instance) {
  MorphData *d = (MorphData *)VMapVirtualData(instance, NULL);
  if (!d)
    return;
  d->type = gPrimary.type;
  d->map = gPrimary.name ? VMapFindPublic(d->source, gPrimary.type, gPrimary.name, 0) : NULL;
}

Mesh *Cached(Mesh *mesh) {
  return gPrimary.slot && mesh ? (Mesh *)XtraOptGetDB(gPrimary.slot, mesh) : NULL;
}

void DestroyArm(void *p) { MeshDestroy((Mesh *)p); }

void CollectCached(void *data, Mesh *mesh) {
  Mesh *instance = Cached(mesh);
  if (instance)
    OrdAppend((Ord *)data, instance);
}

void FreeOrdArm(void *p) { OrdFree((Ord *)p); }

void MorphMeshesListener(void *, void *, uint32_t event, uint64_t data) {
  Mesh *mesh = (Mesh *)(uintptr_t)data;
  Mesh *instance = Cached(mesh);
  if (!instance)
    return;
  if (event == MESH_NOTE_DESTROY)
    XtraSet(gPrimary.slot, mesh, NULL);
  else if (!(event & MESH_NOTE) && (event & 0x400u))
    MeshChangeEvent(instance, MESH_CHG_POSITIONS);
}

}  // namespace

/* MeshMorphInstance: see imesh.h.  Raises. */
Mesh *MeshMorphInstance(Mesh *mesh, void *, void *, int32_t *flag) {
  if (!mesh || !gPrimary.slot)
    return NULL;
  Mesh *instance = Cached(mesh);
  if (instance)
    return instance;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  instance = MeshInstCreate(mesh, 0);
  if (!instance)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(0, DestroyArm, instance);
  MorphData *d = (MorphData *)StdAlloc(sizeof *d);
  memset(d, 0, sizeof *d);
  d->source = mesh;
  if (!VMapVirtualizeF(instance, NULL, MorphRead, FreeMorphData, d)) {
    FreeMorphData(d);
    CkptRecover(KXe_FAILED);
  }
  Retarget(instance);
  d->cached = 1;
  XtraSet(gPrimary.slot, mesh, instance);
  CkptEnd();
  if (flag)
    *flag = 0;
  return instance;
}

/* MeshMorphPrimary: see imesh.h.  Raises. */
Mesh *MeshMorphPrimary(Mesh *mesh) {
  if (!mesh)
    return NULL;
  Mesh *stroke = MeshStroke(mesh);
  if (stroke && !MeshStrokeIsDeform(mesh))
    return stroke;
  if (!gPrimary.name)
    return mesh;
  return MeshMorphInstance(mesh, NULL, NULL, NULL);
}

/* MeshMorphSetPrimary: see imesh.h.  Raises 0x80000002 (the setting unchanged). */
void MeshMorphSetPrimary(uint32_t type, const char *name) {
  if (!name && !gPrimary.name)
    return;
  if (name && gPrimary.name && type == gPrimary.type && !strcmp(name, gPrimary.name))
    return;
  char *copy = NULL;
  if (name) {
    const size_t size = strlen(name) + 1;
    copy = (char *)StdAlloc(size);
    memcpy(copy, name, size);
  }
  if (gPrimary.name)
    FreeHeap(gPrimary.name, strlen(gPrimary.name) + 1);
  gPrimary.name = copy;
  gPrimary.type = type;
  Ord cached;
  OrdInit(&cached);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, FreeOrdArm, &cached);
  MeshEnumMeshes(CollectCached, &cached); /* events are sent outside the list's lock */
  for (uint32_t i = 0; i < cached.count; i++) {
    Mesh *instance = (Mesh *)cached.elements[i];
    Retarget(instance);
    MeshChangeEvent(instance, MESH_CHG_POSITIONS);
  }
  CkptEnd();
}

/* MeshMorphClearCache: see imesh.h. */
void MeshMorphClearCache(Mesh *mesh) {
  if (Cached(mesh))
    XtraSet(gPrimary.slot, mesh, NULL);
}

/* IMesh_MorphStart: no primary morph, the morph slot made.  Raises. */
void IMesh_MorphStart(void) {
  if (gPrimary.name)
    FreeHeap(gPrimary.name, strlen(gPrimary.name) + 1);
  gPrimary.name = NULL;
  gPrimary.type = 0;
  gPrimary.slot = XtraAlloc(MESH_SLOT_KEY, NULL, 0, FreeSlotValue, NULL);
  if (!gPrimary.slot)
    CkptRecover(KXe_FAILED);
  if (!GlobalPortAttach("meshes", &gPrimary.slot, MorphMeshesListener)) {
    XtraFree(gPrimary.slot);
    gPrimary.slot = NULL;
    CkptRecover(KXe_FAILED);
  }
}

/* IMesh_MorphStop: the listener detached, the slot freed (its instances destroyed), the name
** dropped. */
void IMesh_MorphStop(void) {
  GlobalPortDetach("meshes", &gPrimary.slot);
  XtraFree(gPrimary.slot);
  gPrimary.slot = NULL;
  if (gPrimary.name)
    FreeHeap(gPrimary.name, strlen(gPrimary.name) + 1);
  gPrimary.name = NULL;
}
