/*
** Mesh meta-data invalidation and the viewport vertex-buffer caches.
**
** Not yet complete: the meta-data kinds and the vertex-buffer caches come
** with their own units; until then there is nothing to invalidate or drop.
*/
#include "talmor/pvmath.h"

void MeshMetaProcessChanges(uint32_t bits, Mesh *mesh) {
  (void)bits;
  (void)mesh;
}

void MeshVBCacheMeshDelete(Mesh *mesh) { (void)mesh; }
