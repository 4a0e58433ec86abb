/*
** The deformers acting on a mesh item.
**
** Not yet complete: the deformer unit completes DeformerMeshDeformList and
** DeformerItemGetMeshes in place; until then no item has a deformer.
*/
#include "talmor/dfrm.h"

/* DeformerMeshDeformList: see dfrm.h.  Not yet complete: appends nothing. */
void DeformerMeshDeformList(CineItem *item, Ord *list) {
  (void)item;
  (void)list;
}

/* DeformerItemGetMeshes: see dfrm.h.  Not yet complete: appends nothing. */
void DeformerItemGetMeshes(CineItem *item, Ord *meshes) {
  (void)item;
  (void)meshes;
}
