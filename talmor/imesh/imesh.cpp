/*
** Render surfaces of meshes.
**
** Not yet complete: render surfaces come with the render scene; until then
** a mesh has none to offer.
*/
#include "talmor/imesh.h"

#include "talmor/eval.h"
#include "talmor/item.h"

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

/* MeshProxyAllocate: not yet complete (see imesh.h). */
MeshRenderRecord *MeshProxyAllocate(TxCon *context, CineItem *item) {
  (void)context;
  (void)item;
  return NULL;
}

/* IMeshAutoMesh: see imesh.h. */
Mesh *IMeshAutoMesh(CineItem *item) {
  if (!item || !CineItemTestType(item, 4) || CineChannelCount(item) <= 38)
    return NULL;
  CineAction *edit = CineActionGetDefault(CineItemContext(item), CINE_ACTION_EDIT);
  return edit ? (Mesh *)CineActionValueCust(edit, item, 38) : NULL;
}
