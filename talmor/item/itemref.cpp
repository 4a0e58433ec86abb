/*
** Scene references: the calls the action store makes of them.
**
** Scene references and sub-scenes: the queries.  References are made in
** xref.cpp.
*/
#include <string.h>

#include "item/itemint.h"

/* CineXRefCount / CineXRefByIndex: the scene's references (to subScene, or
** all when null), in creation order; null past the end. */
int32_t CineXRefCount(Cinema *scene, Cinema *subScene) {
  int32_t n = 0;
  for (uint32_t i = 0; scene && i < scene->xrefs.count; i++)
    n += !subScene || ((CineXRef *)scene->xrefs.elements[i])->subScene == subScene;
  return n;
}

CineXRef *CineXRefByIndex(Cinema *scene, Cinema *subScene, int32_t index) {
  for (uint32_t i = 0; scene && index >= 0 && i < scene->xrefs.count; i++) {
    CineXRef *x = (CineXRef *)scene->xrefs.elements[i];
    if ((!subScene || x->subScene == subScene) && index-- == 0)
      return x;
  }
  return NULL;
}

CineXRef *CineXRefLookup(Cinema *scene, const char *ident) {
  for (uint32_t i = 0; scene && ident && i < scene->xrefs.count; i++) {
    CineXRef *x = (CineXRef *)scene->xrefs.elements[i];
    if (x->ident && strcmp(x->ident, ident) == 0)
      return x;
  }
  return NULL;
}

Cinema *CineXRefCinema(CineXRef *xref) { return xref ? xref->scene : NULL; }
const char *CineXRefIdent(CineXRef *xref) { return xref ? xref->ident : NULL; }

/* CineSubCinemaTest: subScene is a sub-scene of the scene (recursive: at
** any depth). */
int32_t CineSubCinemaTest(Cinema *scene, Cinema *subScene, int32_t recursive) {
  if (!scene || !subScene)
    return 0;
  for (uint32_t i = 0; i < scene->subRegs.count; i++) {
    Cinema *sub = ((CineSubCinemaRegistration *)scene->subRegs.elements[i])->sub;
    if (sub == subScene || (recursive && sub != scene && CineSubCinemaTest(sub, subScene, 1)))
      return 1;
  }
  return 0;
}

/* The sub-scenes of the scene (the root's for null) of the root item type
** (-1: all), in registration order. */
static Cinema *SubAt(Cinema *scene, int32_t type, int32_t index, Cinema *find, int32_t *position) {
  if (!scene)
    scene = gCine.root;
  int32_t n = 0;
  for (uint32_t i = 0; scene && i < scene->subRegs.count; i++) {
    Cinema *sub = ((CineSubCinemaRegistration *)scene->subRegs.elements[i])->sub;
    if (type != -1 && (int32_t)sub->rootType != type)
      continue;
    if (find && sub == find) {
      *position = n;
      return sub;
    }
    if (!find && n == index)
      return sub;
    n++;
  }
  if (position)
    *position = find ? -1 : n;
  return NULL;
}

int32_t CineSubCinemaCount(Cinema *scene, int32_t type) {
  int32_t n = 0;
  SubAt(scene, type, -1, NULL, &n);
  return n;
}

Cinema *CineSubCinemaByIndex(Cinema *scene, int32_t type, int32_t index) {
  return index < 0 ? NULL : SubAt(scene, type, index, NULL, NULL);
}

int32_t CineSubCinemaIndex(Cinema *scene, Cinema *subScene, int32_t type) {
  int32_t n = -1;
  if (!subScene)
    return -1;
  SubAt(scene, type, -1, subScene, &n);
  return n;
}

int32_t CineSubCinemaParentCount(Cinema *scene) { return scene ? (int32_t)scene->parentRegs.count : 0; }

Cinema *CineSubCinemaParentByIndex(Cinema *scene, int32_t index) {
  if (!scene || index < 0 || (uint32_t)index >= scene->parentRegs.count)
    return NULL;
  return ((CineSubCinemaRegistration *)scene->parentRegs.elements[index])->parent;
}

/* The independent scenes. */
int32_t CinemaIndependentCount(void) {
  int32_t n = 0;
  for (ENode *e = gCine.independents.head; e && e->succ; e = e->succ)
    n++;
  return n;
}

Cinema *CinemaIndependentByIndex(int32_t index) {
  for (ENode *e = gCine.independents.head; e && e->succ; e = e->succ)
    if (index-- == 0)
      return (Cinema *)e;
  return NULL;
}

Cinema *CinemaIndependentByFilename(const char *name) {
  for (ENode *e = gCine.independents.head; name && e && e->succ; e = e->succ) {
    Cinema *scene = (Cinema *)e;
    if (scene->fileName && strcmp(scene->fileName, name) == 0)
      return scene;
  }
  return NULL;
}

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

/* CineSubCinemaEnumParents: callback(data, parent) for each direct parent,
** from the last registration to the first, or (all) for each scene of the
** scene's ancestors, from the last to the first; the first non-zero result,
** else 0. */
int32_t CineSubCinemaEnumParents(Cinema *scene, CineSubCinemaParentFunc callback, void *data,
                                 int32_t all) {
  if (!scene || !callback)
    return 0;
  if (all) {
    Scene_Ancestors(scene);
    for (int32_t i = (int32_t)scene->ancestors.count - 1; i >= 0; i--) {
      int32_t result = callback(data, (Cinema *)scene->ancestors.elements[i]);
      if (result)
        return result;
    }
    return 0;
  }
  for (int32_t i = (int32_t)scene->parentRegs.count - 1; i >= 0; i--) {
    int32_t result = callback(data, ((CineSubCinemaRegistration *)scene->parentRegs.elements[i])->parent);
    if (result)
      return result;
  }
  return 0;
}

/* CineSubCinemaSetIndex: sub-scenes keep their registration order; nothing
** to do. */
void CineSubCinemaSetIndex(Cinema *scene, Cinema *subScene, int32_t index) {
  (void)scene;
  (void)subScene;
  (void)index;
}
