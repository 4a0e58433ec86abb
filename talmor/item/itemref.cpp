/*
** Scene references: the calls the action store makes of them.
**
** Not yet complete: the scene-file issue completes scene references
** (creation, resolution, the reference manager's calls) in place; these
** read what a reference record holds so far: its referenced scene, its map
** from referenced items to the reference items that stand for them, and
** the registrations of the scenes that hold a scene.
*/
#include "item/itemint.h"

/* CineXRefSubCinema: the referenced scene of the reference; null for null. */
Cinema *CineXRefSubCinema(CineXRef *xref) { return xref ? xref->subScene : NULL; }

/* CineXRefReferenceItem: the reference item standing for the referenced
** scene's item, or null. */
CineItem *CineXRefReferenceItem(CineXRef *xref, CineItem *item) {
  void *ref = NULL;
  if (!xref || !xref->itemMap || !item)
    return NULL;
  return PMapGet(xref->itemMap, item, &ref) ? (CineItem *)ref : NULL;
}

/* CineSubCinemaEnumParents: callback(parent, data) for every scene that
** holds the scene, each once, in registration order. */
void CineSubCinemaEnumParents(Cinema *scene, CineSubCinemaParentFunc callback, void *data) {
  if (!scene || !callback)
    return;
  for (uint32_t i = 0; i < scene->parentRegs.count; i++) {
    Cinema *parent = ((CineSubCinemaRegistration *)scene->parentRegs.elements[i])->parent;
    uint32_t seen = 0;
    for (uint32_t j = 0; j < i && !seen; j++)
      seen = ((CineSubCinemaRegistration *)scene->parentRegs.elements[j])->parent == parent;
    if (!seen && parent != scene)
      callback(parent, data);
  }
}

/* CineXRefCount: the number of the scene's references to subScene (all of
** them for a null subScene).  Not yet complete: scene references are made
** by the scene-file issue, which completes this in place; until then a
** scene holds none and the answer is 0. */
int32_t CineXRefCount(Cinema *scene, Cinema *subScene) {
  (void)scene;
  (void)subScene;
  return 0;
}

/* CineSubCinemaCount: the number of the scene's sub-scenes (all for type
** -1, else those whose root item has the type).  Not yet complete, as
** CineXRefCount: 0 until sub-scenes are registered by the scene-file
** issue. */
int32_t CineSubCinemaCount(Cinema *scene, int32_t type) {
  (void)scene;
  (void)type;
  return 0;
}
