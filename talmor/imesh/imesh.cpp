/*
** Render surfaces of meshes.
**
** Not yet complete: render surfaces come with the render scene; until then
** a mesh has none to offer.
*/
#include "talmor/imesh.h"

XObject MeshAllocateSurface(Mesh *mesh, uint32_t flags) {
  (void)mesh;
  (void)flags;
  return NULL;
}
