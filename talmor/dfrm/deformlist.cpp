/*
** The deformers acting on a mesh item and the meshes of a deformer item,
** the two questions the render meshes and procedural modelling ask of the
** deform unit.  Both answer nothing while the unit is not started.
*/
#include <brevik/ckpt.h>

#include "talmor/dfrm.h"
#include "dfrmint.h"


/* DeformerMeshDeformList: see dfrm.h. */
void DeformerMeshDeformList(CineItem *item, Ord *list) {
  if (!item || !list || !gDfrm.itemSlot ||
      !(CineItemTestType(item, DFRM_TYPE_MESH) || CineItemTestType(item, DFRM_TYPE_MESHINST)))
    return;
  DeformTreeRebuild(CineItemContext(item));
  DeformItemCache *c = DeformItemCacheGet(item);
  if (c)
    OrdJoin(list, &c->chain);
}

/* DeformerItemGetMeshes: see dfrm.h. */
void DeformerItemGetMeshes(CineItem *item, Ord *meshes) {
  if (!item || !meshes || !gDfrm.types)
    return;
  Ord list;
  OrdInit(&list);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, Dfrm_FreeOrdArm, &list);
  DeformerCollectTargets(item, &list, NULL);
  for (uint32_t i = 0; i < list.count; i++)
    if (!Dfrm_ListHas(meshes, list.elements[i]))
      OrdAppend(meshes, list.elements[i]);
  CkptEnd();
}

