/*
** Scene references: the calls the action store makes of them.
**
** Not yet complete: scene references have no reference items yet, so no
** item stands for a referenced scene's item and no scene is enumerated as
** holding a reference.  The scene-file issue completes these in place.
*/
#include "item/itemint.h"

/* CineXRefSubCinema: the referenced scene of the reference; null for null. */
Cinema *CineXRefSubCinema(CineXRef *xref) { return xref ? xref->subScene : NULL; }

/* CineXRefReferenceItem: null (no reference items yet). */
CineItem *CineXRefReferenceItem(CineXRef *xref, CineItem *item) {
  (void)xref;
  (void)item;
  return NULL;
}

/* CineSubCinemaEnumParents: calls nothing (no scene holds references yet). */
void CineSubCinemaEnumParents(Cinema *scene, CineSubCinemaParentFunc callback, void *data) {
  (void)scene;
  (void)callback;
  (void)data;
}
