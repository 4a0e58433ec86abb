/*
** Texture layers (unit shade).
**
** Not yet complete: the shader tree is not built yet; the unit completes
** these functions in place.
*/
#include "talmor/shade.h"

#include "shade/shadeint.h"

/* TLayerDuplicateItem: not yet complete, copies nothing. */
void TLayerDuplicateItem(CineAction *to, CineAction *from, CineItem *item, CineItem *source) {
  (void)to;
  (void)from;
  (void)item;
  (void)source;
}

/* TLayerRestoreLinks: not yet complete, copies nothing. */
void TLayerRestoreLinks(CineItem *layer, CineItem *model, int32_t share, int32_t keepOwner) {
  (void)layer;
  (void)model;
  (void)share;
  (void)keepOwner;
}

/* TLayerHasDisplacement, TLayerHasFur, TLayerHasGLDisplacement,
** TLayerHasUVDerivatives, TLayerHasVertexFeature: not yet complete, 0. */
int32_t TLayerHasDisplacement(CineItem *layer) {
  (void)layer;
  return 0;
}

/* TGroupHasDisplacement: see shade.h (direct children only). */
int32_t TGroupHasDisplacement(CineItem *group) {
  if (!TLayerIsGroup(group))
    return 0;
  Cinema *scene = CineItemContext(group);
  int32_t n = CineSubItemCount(scene, group);
  for (int32_t i = 0; i < n; i++) {
    CineItem *child = CineSubItemByIndex(scene, group, i);
    if (Shade_IsLayer(child) && TLayerHasDisplacement(child))
      return 1;
  }
  return 0;
}

int32_t TLayerHasFur(CineItem *layer) {
  (void)layer;
  return 0;
}

int32_t TLayerHasGLDisplacement(CineItem *layer) {
  (void)layer;
  return 0;
}

int32_t TLayerHasUVDerivatives(CineItem *layer, CineEval *eval) {
  (void)layer;
  (void)eval;
  return 0;
}

int32_t TLayerHasVertexFeature(CineItem *layer, CineEval *eval) {
  (void)layer;
  (void)eval;
  return 0;
}

/* TLayerInitPosition: not yet complete, -1 (appended). */
int32_t TLayerInitPosition(CineItem *layer, CineItem *parent) {
  (void)layer;
  (void)parent;
  return -1;
}
