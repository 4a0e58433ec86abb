/*
** Mesh meta-data invalidation, the per-mesh store of derived data and the
** viewport vertex-buffer caches.
**
** Not yet complete: the meta-data kinds and the vertex-buffer caches come
** with their own units.  Until then the store below keeps, per mesh, the
** derived data of this unit in one value of an extra-data slot of the
** 'MESH' container (freed with the mesh), under one lock for all meshes;
** a change event clears the valid bit of each datum whose change mask it
** meets, and the next request rebuilds it.  There are no vertex buffers
** to drop.
*/
#include <string.h>

#include <atomic>

#include <brevik/heap.h>

#include "mesh/meshint.h"
#include "pvmath/pvint.h"

namespace {

struct PVStore {
  MTCriticalSection lock;
  Xtra *slot;
};
PVStore gPV;

struct KindMask {
  uint32_t bit;
  uint32_t mask;
};
/* The change masks: adjacency and indices follow the topology bits. */
const KindMask kMasks[] = {
    {PV_INDEX, 0x3}, {PV_IC, 0x3},   {PV_EDGES, 0x43},  {PV_EIDX, 0x3},
    {PV_GN, 0xA3},   {PV_TAGS, 0x46}, {PV_OT, 0x7FE7},
};

void FreeEntry(void *value, void *) {
  PVMeta *m = (PVMeta *)value;
  if (!m)
    return;
  PVEdgeIndexFree(m->edgeIndex);
  PVEdgesFree(m->edges);
  PVNormalsFree(m->normals);
  PVICFree(m->ic);
  PVIndexFree(m->index);
  PVTagsFree(m->tags);
  if (m->ot)
    FreeHeap(m->ot, sizeof *m->ot);
  memset(m, 0, sizeof *m);
}

void LeaveArm(void) { MTLeaveCS(gPV.lock); }

uint32_t MixPointer(const void *p) {
  uint64_t x = (uint64_t)(uintptr_t)p;
  x ^= x >> 29;
  x *= 0x9E3779B97F4A7C15ull;
  return (uint32_t)(x >> 32);
}

}  // namespace

void PVMetaStartup(void) {
  gPV.lock = MTCreateCriticalSectionForSure();
  gPV.slot = XtraAlloc((int32_t)MESH_CODE('M', 'E', 'S', 'H'), NULL, (int32_t)sizeof(PVMeta),
                       FreeEntry, NULL);
}

void PVMetaShutdown(void) {
  if (gPV.slot)
    XtraFree(gPV.slot);
  if (gPV.lock)
    MTDestroyCriticalSection(gPV.lock);
  gPV.slot = NULL;
  gPV.lock = NULL;
}

PVMeta *PVMetaEnter(Mesh *mesh) {
  if (!gPV.slot || !mesh || !mesh->extraSlots)
    return NULL;
  CkptArm0(1, LeaveArm);
  MTEnterCS(gPV.lock);
  return (PVMeta *)XtraGetAlloc(gPV.slot, mesh);
}

void MeshMetaProcessChanges(uint32_t bits, Mesh *mesh) {
  if (!gPV.slot || !mesh || !mesh->extraSlots || !bits)
    return;
  MTEnterCS(gPV.lock);
  PVMeta *m = (PVMeta *)XtraOptGetDB(gPV.slot, mesh);
  if (m)
    for (const KindMask &k : kMasks)
      if (bits & k.mask)
        m->valid &= ~k.bit;
  MTLeaveCS(gPV.lock);
}

void MeshVBCacheMeshDelete(Mesh *mesh) { (void)mesh; }

/* ---- Small helpers of the unit ---------------------------------------------------- */

void *PVAlloc(size_t count, size_t size) { return StdAlloc(count ? count * size : 1); }

void PVFree(void *block, size_t count, size_t size) {
  if (block)
    FreeHeap(block, count ? count * size : 1);
}

/* The capacity is set first, so that a failed allocation leaves a map PVPtrMapFree frees right. */
void PVPtrMapInit(PVPtrMap *map, uint32_t n) {
  uint32_t cap = 16;
  while (cap < 2u * n + 2u)
    cap <<= 1;
  map->capacity = cap;
  map->slots = (PVPtrSlot *)PVAlloc(cap, sizeof(PVPtrSlot));
}

void PVPtrMapPut(PVPtrMap *map, void *key, uint32_t value) {
  uint32_t mask = map->capacity - 1;
  for (uint32_t i = MixPointer(key) & mask;; i = (i + 1) & mask)
    if (!map->slots[i].key || map->slots[i].key == key) {
      map->slots[i].key = key;
      map->slots[i].value = value;
      return;
    }
}

uint32_t PVPtrMapGet(const PVPtrMap *map, const void *key) {
  if (!map->capacity || !key)
    return 0xFFFFFFFFu;
  uint32_t mask = map->capacity - 1;
  for (uint32_t i = MixPointer(key) & mask;; i = (i + 1) & mask) {
    if (map->slots[i].key == key)
      return map->slots[i].value;
    if (!map->slots[i].key)
      return 0xFFFFFFFFu;
  }
}

void PVPtrMapFree(PVPtrMap *map) {
  PVFree(map->slots, map->capacity, sizeof(PVPtrSlot));
  memset(map, 0, sizeof *map);
}

/* ---- The validators ------------------------------------------------------------- */

#define PV_VALIDATE(Type, name, build)       \
  Type *name(Mesh *mesh) {                    \
    if (!mesh)                                \
      return NULL;                            \
    Type *volatile got = NULL;                \
    if (CKPT_BEGIN()) {                       \
      CkptPropagate();                        \
      return NULL;                            \
    }                                         \
    PVMeta *meta = PVMetaEnter(mesh);         \
    if (meta)                                 \
      got = build(meta, mesh);                \
    CkptEnd();                                \
    return got;                               \
  }

PV_VALIDATE(MeshIndexTable, MeshIndexValidate, PVIndexBuild)
PV_VALIDATE(MeshIC, MeshICValidate, PVICBuild)
PV_VALIDATE(MeshEdgeTable, MeshEdgesAllocate, PVEdgesBuild)
PV_VALIDATE(MeshEdgeTable, MeshEdgesValidate, PVEdgesBuild)
PV_VALIDATE(MeshEdgeIndexTable, MeshEdgeIndexValidate, PVEdgeIndexBuild)
PV_VALIDATE(MeshGeoNormals, MeshGNValidate, PVNormalsBuild)
PV_VALIDATE(MeshTagLists, MeshMPValidate, PVTagsBuild)

namespace {
MeshOT *OTBuild(PVMeta *meta, Mesh *mesh) {
  if (!meta->ot)
    meta->ot = (MeshOT *)StdAlloc(sizeof(MeshOT));
  if (!(meta->valid & PV_OT)) {
    meta->ot->mesh = mesh;
    meta->ot->polyCount = MeshNumPols(mesh);
    meta->valid |= PV_OT;
  }
  return meta->ot;
}
PV_VALIDATE(MeshOT, OTValidate, OTBuild)
}  // namespace

MeshOT *MeshOTValidatePCount(Mesh *mesh, uint32_t *count) {
  MeshOT *t = OTValidate(mesh);
  if (t && count)
    *count = t->polyCount;
  return t;
}

/* ---- Start and stop (not yet complete) ---------------------------------------------------------
** The meta-data kinds come with their own unit; until then the pair only
** keeps its count. */
static std::atomic<int32_t> gPVStarts{0};

int32_t PVMathStartup(void) {
  gPVStarts.fetch_add(1, std::memory_order_relaxed);
  return 1;
}

void PVMathShutdown(void) {
  int32_t n = gPVStarts.load(std::memory_order_relaxed);
  while (n > 0 && !gPVStarts.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
  }
}
