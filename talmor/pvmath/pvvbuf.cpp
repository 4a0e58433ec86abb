/*
** The viewport buffers of mesh bins over the polygon octree.
**
** Not yet complete: the buffer clients, caches and per-bin attribute
** buffers come with the viewport buffer units; until then no mesh has
** viewport buffers.
*/
#include "talmor/pvmath.h"

MeshOT *MeshVBValidate(Mesh *mesh) {
  (void)mesh;
  return NULL;
}

AVB MeshVBGetPolyAVB(Polygon *polygon, MeshOT *octree, uint32_t *firstVertex, AVB *indices,
                     uint32_t *firstPrimitive) {
  (void)polygon;
  (void)octree;
  if (firstVertex)
    *firstVertex = 0;
  if (indices)
    *indices = NULL;
  if (firstPrimitive)
    *firstPrimitive = 0;
  return NULL;
}
