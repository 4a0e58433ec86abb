/*
** Mesh meta-data invalidation and the viewport vertex-buffer caches.
**
** Not yet complete: the meta-data kinds and the vertex-buffer caches come
** with their own units; until then there is nothing to invalidate or drop.
*/
#include "talmor/pvmath.h"
#include "pvmath/icint.h"

void MeshMetaProcessChanges(uint32_t bits, Mesh *mesh) {
  if (bits & 0x3)
    MeshICForget(mesh);
}

void MeshVBCacheMeshDelete(Mesh *mesh) { MeshICForget(mesh); }
