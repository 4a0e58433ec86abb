/*
** The hit-test triangle cache: while a caller holds it open for one mesh,
** each polygon a main-thread hit test meets is tessellated once and its
** triangles kept as copies, keyed by the polygon's address.
**
** The cache does not watch the mesh: a caller that changes the mesh while
** it is open closes and reopens it to see the change.
**
** Threads: main thread only; the state is process-wide and unlocked.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/hash.h>
#include <brevik/heap.h>

#include "pvmath/pvint.h"

struct MeshHitTestCacheEntry {
  MeshHitTestCacheEntry *link;
  Polygon *polygon;
  uint32_t *indices;
  float *positions;
  uint32_t triangleCount;
  uint32_t vertexCount;
};

namespace {

struct HitCache {
  int32_t open;
  Mesh *mesh;
  Hash *table;
};
HitCache gCache;

/* The pointer-key hash row: the entry's polygon address. */
uint32_t EntryHash(const void *entry) {
  return HashPointerIndex(((const MeshHitTestCacheEntry *)entry)->polygon);
}

void FreeEntryArm(void *p) { MeshHitTestCacheFreeEntry((MeshHitTestCacheEntry *)p); }

void FreeTable(void) {
  if (gCache.table) {
    HashFlush(gCache.table, (HashEntryFunc)MeshHitTestCacheFreeEntry);
    HashDestroy(gCache.table);
  }
  gCache.table = NULL;
  gCache.mesh = NULL;
}

MeshHitTestCacheEntry *Find(Polygon *polygon) {
  for (MeshHitTestCacheEntry *e =
           (MeshHitTestCacheEntry *)HashLookupDB(gCache.table, HashPointerIndex(polygon));
       e; e = e->link)
    if (e->polygon == polygon)
      return e;
  return NULL;
}

}  // namespace

void PVHitCacheForget(Mesh *mesh) {
  if (!mesh || gCache.mesh != mesh)
    return;
  if (gCache.table)
    HashFlush(gCache.table, (HashEntryFunc)MeshHitTestCacheFreeEntry);
  gCache.mesh = NULL;
}

void PVHitCacheStop(void) {
  FreeTable();
  gCache.open = 0;
}

/*
** MeshHitTestCacheBegin: takes (mesh).  The first opening makes the table;
** out of memory raises 0x80000002 into the caller's frame with the count
** raised and no cached mesh.
*/
void MeshHitTestCacheBegin(Mesh *mesh) {
  if (++gCache.open != 1)
    return;
  Hash *table = HashCreate(EntryHash);
  if (!table)
    CkptRecover((KxResult)0x80000002u);
  gCache.table = table;
  gCache.mesh = mesh;
}

/* MeshHitTestCacheEnd: the closing that brings the count to 0 frees every entry and the table. */
void MeshHitTestCacheEnd(void) {
  if (gCache.open <= 0)
    return;
  if (--gCache.open == 0)
    FreeTable();
}

int32_t MeshHitTestCacheEnabled(Mesh *mesh) {
  return gCache.open > 0 && gCache.table && mesh && gCache.mesh == mesh ? gCache.open : 0;
}

/*
** MeshHitTestCacheAdd: takes (polygon, mesh, positions, indices, triangle
** count, vertex count); the new entry, or null when mesh is not the cached
** mesh.  Out of memory raises 0x80000002 with the partly made entry freed
** (an armed action) and the table unchanged.
*/
MeshHitTestCacheEntry *MeshHitTestCacheAdd(Polygon *polygon, Mesh *mesh, const float *positions,
                                           const uint32_t *indices, uint32_t triangleCount,
                                           uint32_t vertexCount) {
  if (!MeshHitTestCacheEnabled(mesh) || !polygon)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  MeshHitTestCacheEntry *e = (MeshHitTestCacheEntry *)StdAlloc(sizeof *e);
  CkptArm1(0, FreeEntryArm, e);
  e->polygon = polygon;
  e->indices = (uint32_t *)StdAlloc(3 * (size_t)triangleCount * sizeof(uint32_t));
  e->triangleCount = triangleCount;
  if (triangleCount)
    memcpy(e->indices, indices, 3 * (size_t)triangleCount * sizeof(uint32_t));
  e->positions = (float *)StdAlloc(3 * (size_t)vertexCount * sizeof(float));
  e->vertexCount = vertexCount;
  if (vertexCount)
    memcpy(e->positions, positions, 3 * (size_t)vertexCount * sizeof(float));
  HashAdd(gCache.table, e);
  CkptEnd();
  return e;
}

/* MeshHitTestCacheFreeEntry: takes an entry (null does nothing); its arrays and itself freed. */
void MeshHitTestCacheFreeEntry(MeshHitTestCacheEntry *entry) {
  if (!entry)
    return;
  if (entry->indices)
    FreeHeap(entry->indices, 3 * (size_t)entry->triangleCount * sizeof(uint32_t));
  if (entry->positions)
    FreeHeap(entry->positions, 3 * (size_t)entry->vertexCount * sizeof(float));
  FreeHeap(entry, sizeof *entry);
}

/*
** MeshHitTestCacheLookup: takes (polygon, mesh, indices out, triangle count
** out, add); the cached positions, or null (see the header).  Raises what
** MeshHitTestCacheAdd raises.
*/
float *MeshHitTestCacheLookup(Polygon *polygon, Mesh *mesh, uint32_t **indicesOut,
                              uint32_t *triangleCountOut, int32_t add) {
  if (!MeshHitTestCacheEnabled(mesh) || !polygon)
    return NULL;
  MeshHitTestCacheEntry *e = Find(polygon);
  if (!e) {
    if (!add)
      return NULL;
    uint32_t *indices = NULL, count = 0, verts = 0;
    float *positions =
        MeshVBGetPolyVrts(polygon, mesh, NULL, &indices, NULL, NULL, NULL, &count, &verts);
    if (!positions || !indices || !count)
      return NULL;
    e = MeshHitTestCacheAdd(polygon, mesh, positions, indices, count, verts);
    if (!e)
      return NULL;
  }
  if (indicesOut)
    *indicesOut = e->indices;
  if (triangleCountOut)
    *triangleCountOut = e->triangleCount;
  return e->positions;
}
