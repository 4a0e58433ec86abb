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

/* IInstGetSource, IMeshInstCount, IMeshInstByIndex: not yet complete (the
** render scene's instances are not built yet; see imesh.h). */
CineItem *IInstGetSource(CineItem *item) {
  (void)item;
  return NULL;
}

int32_t IMeshInstCount(CineItem *item) {
  (void)item;
  return 0;
}

CineItem *IMeshInstByIndex(CineItem *item, int32_t index) {
  (void)item;
  (void)index;
  return NULL;
}
