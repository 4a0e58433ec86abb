/*
** Texture layers (unit shade).
**
** Not yet complete: the shader tree is not built yet; the unit completes
** these functions in place.
*/
#include "talmor/shade.h"

/* TLayerDuplicateItem: not yet complete, copies nothing. */
void TLayerDuplicateItem(CineAction *to, CineAction *from, CineItem *item, CineItem *source) {
  (void)to;
  (void)from;
  (void)item;
  (void)source;
}
