/*
** Scene references: creation (with the cycle test), idents, registration,
** activation (the sub-scene's graphs merged as subgraphs, its actions
** linked), references made with reference items, and reference items.
**
** A scene may not reference itself nor a scene that contains it at any
** depth: either would make destruction, ancestor ordering and graph mapping
** run without end.
**
** Not yet complete: the swap of a sub-scene (CineXRefSwapItems).
*/
#include <stdio.h>
#include <string.h>

#include <brevik/afile.h>
#include <brevik/heap.h>
#include <brevik/hygraph.h>
#include <brevik/log.h>
#include <brevik/xcom.h>

#include "item/itemint.h"

static void XRefFree(void *p) {
  CineXRef *x = (CineXRef *)p;
  PMapDestroy(x->itemMap);
  StringFree(x->ident);
  FreeHeap(x, sizeof *x);
}

/* Xref_FreeAll: the scene references a scene being freed still holds. */
void Xref_FreeAll(Cinema *scene) {
  for (uint32_t i = 0; i < scene->xrefs.count; i++)
    XRefFree(scene->xrefs.elements[i]);
  OrdFree(&scene->xrefs);
}

/* The ident: the given one, else the sub-scene's file base name, else
** "sub"; a number appended while another reference of the scene has it. */
static char *MakeIdent(Cinema *scene, Cinema *sub, const char *ident) {
  char base[256];
  if (ident && *ident) {
    snprintf(base, sizeof base, "%s", ident);
  } else if (sub->fileName && *sub->fileName) {
    const char *name = strrchr(sub->fileName, '/');
    snprintf(base, sizeof base, "%s", name ? name + 1 : sub->fileName);
    char *dot = strrchr(base, '.');
    if (dot && dot != base)
      *dot = 0;
  } else {
    snprintf(base, sizeof base, "sub");
  }
  char text[300];
  snprintf(text, sizeof text, "%s", base);
  for (int32_t n = 1; CineXRefLookup(scene, text); n++)
    snprintf(text, sizeof text, "%s%d", base, (int)n);
  return StringCopy(text);
}

/* Activation: the sub-scene's graphs become subgraphs of the graphs of the
** same name, its actions are linked.  Nothing when active. */
static void Activate(CineXRef *x) {
  if (x->active)
    return;
  UndoableSetInt((int32_t *)&x->active, 1);
  Cinema *sub = x->subScene;
  for (uint32_t g = 0; g < sub->graphs.count; g++) {
    CinemaGraph *graph = (CinemaGraph *)sub->graphs.elements[g];
    CinemaGraph *mine = CinemaGraphLookup(x->scene, graph->name);
    if (mine)
      HyGraphAddSubgraph(mine->graph, graph->graph, (uintptr_t)x);
  }
  CineActionLinkXRef(x, 1);
}

/* Detaching: the merged subgraphs go, the actions are unlinked. */
void Xref_Detach(CineXRef *x) {
  if (!x->active)
    return;
  UndoableSetInt((int32_t *)&x->active, 0);
  Cinema *sub = x->subScene;
  for (uint32_t g = 0; g < sub->graphs.count; g++) {
    CinemaGraph *graph = (CinemaGraph *)sub->graphs.elements[g];
    CinemaGraph *mine = CinemaGraphLookup(x->scene, graph->name);
    if (mine)
      HyGraphRemSubgraph(mine->graph, graph->graph, (uintptr_t)x);
  }
  CineActionLinkXRef(x, 0);
}

/* The record's destruction: detached, out of its registration (which may
** destroy the sub-scene) and out of the scene's references; undoable
** (0x11005 now and on redo, 0x11004 on undo). */
void Xref_DestroyRecord(CineXRef *x) {
  Cinema *scene = x->scene;
  Xref_Detach(x);
  Scene_RemoveXRef(x);
  Cinema_UndoableEvent(1, scene, CINE_EV_XREF_REMOVED, x);
  Cinema_UndoableEvent(0, scene, CINE_EV_XREF_ADDED, x);
  UndoableOrdRemove(&scene->xrefs, OrdLookup(&scene->xrefs, x, NULL), XRefFree);
}

/* Xref_DropEmpty: after reference items went, each of their scene
** references left without reference items (and not kept) is destroyed. */
void Xref_DropEmpty(const Ord *items) {
  for (uint32_t i = 0; i < items->count; i++) {
    CineXRef *x = ((CineItem *)items->elements[i])->xref;
    if (!x || x->kept || !x->itemMap || !PMapIsEmpty(x->itemMap))
      continue;
    if (OrdLookup(&x->scene->xrefs, x, NULL) < 0)
      continue; /* gone with an item before */
    Xref_DestroyRecord(x);
  }
}

/* The failure message of a refused cycle: message 7 of "scene.load". */
static void SetCycleMessage(void) {
  XObject message = LogSysSetExceptionMsg(KXe_FAILED, 1);
  if (message)
    XCOM_METHOD(message, LOGMSG_SLOT_SELECT, LogMsgSelectFunc)(message, "scene.load", NULL, 7);
}

/*
** CineXRefCreate: a new scene reference of scene to subScene without
** reference items (ident null: one is made).  0x80000000 when subScene is
** the scene or contains it at any depth; 0x80000003 for a null scene.
** Undoable (0x11004 now and on redo, 0x11005 on undo).  Raises.
*/
CineXRef *CineXRefCreate(Cinema *scene, Cinema *subScene, const char *ident) {
  CINE_THREAD("CineXRefCreate");
  if (!scene || !subScene)
    CkptRecover(KXe_BADARG);
  if (scene == subScene || CineSubCinemaTest(subScene, scene, 1)) {
    SetCycleMessage();
    CkptRecover(KXe_FAILED);
  }
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CineXRef *x = (CineXRef *)StdAlloc(sizeof *x);
  CkptArm1(0, XRefFree, x);
  x->scene = scene;
  x->subScene = subScene;
  x->itemMap = PMapCreate();
  if (!x->itemMap)
    CkptRecover(KXe_OUTOFMEMORY);
  x->ident = MakeIdent(scene, subScene, ident);
  OrdIncrementMax(&scene->xrefs, 1);
  CkptEnd();
  UndoableOrdInsert(&scene->xrefs, x, NULL, -1, XRefFree);
  Scene_AddXRef(x);
  if (!scene->loading) {
    Activate(x);
    Cinema_UndoableEvent(1, scene, CINE_EV_XREF_ADDED, x);
    Cinema_UndoableEvent(0, scene, CINE_EV_XREF_REMOVED, x);
  }
  return x;
}

/*
** CineXRefCreateWithItems: a new scene reference of scene to subScene with
** a reference item for every item of the sub-scene (in enumeration order)
** that filter(data, item) accepts (every item for a null filter).  Fails as
** CineXRefCreate does; a failure while the items are made undoes the
** reference as well.  Raises.
*/
CineXRef *CineXRefCreateWithItems(Cinema *scene, Cinema *subScene, CineXRefFilterFunc filter,
                                  void *data) {
  CINE_THREAD("CineXRefCreateWithItems");
  Ord targets = {NULL, 0, 0};
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(1, Cine_OrdFreeArm, &targets);
  CineXRef *x = CineXRefCreate(scene, subScene, NULL);
  for (uint32_t s = 0; s < subScene->itemSlots.count; s++) {
    CineItemSlot *slot = (CineItemSlot *)subScene->itemSlots.elements[s];
    for (uint32_t i = 0; slot && i < slot->items.count; i++) {
      CineItem *item = (CineItem *)slot->items.elements[i];
      if (!filter || filter(data, item))
        OrdAppend(&targets, item);
    }
  }
  for (uint32_t i = 0; i < targets.count; i++)
    CineItemCreateReference(x, (CineItem *)targets.elements[i]);
  CkptEnd();
  return x;
}

/* Xref_ActivateLoaded: the end of a load: every inactive scene reference is
** activated and listed. */
void Xref_ActivateLoaded(Cinema *scene, Ord *activated) {
  for (uint32_t i = 0; i < scene->xrefs.count; i++) {
    CineXRef *x = (CineXRef *)scene->xrefs.elements[i];
    if (x->active)
      continue;
    Activate(x);
    if (activated)
      OrdAppend(activated, x);
  }
}

/*
** CineItemCreateReference: the reference item standing for an item of the
** sub-scene, created (with the item's added packages and user channels)
** when there is none.  0x85100002 for an item of another scene.  Raises.
*/
CineItem *CineItemCreateReference(CineXRef *xref, CineItem *item) {
  CINE_THREAD("CineItemCreateReference");
  if (!xref || !item)
    CkptRecover(KXe_BADARG);
  if (item->slot->scene != xref->subScene) {
    Scene_SetIncompatibleMessage();
    CkptRecover((KxResult)0x85100002u);
  }
  CineItem *ref = CineXRefReferenceItem(xref, item);
  if (ref)
    return ref;
  ref = Item_CreateReference(xref, item);
  for (int32_t p = CineItemPackageCount(item) - 1; p >= 0; p--)
    CineItemAddPackage(ref, CineItemPackageByIndex(item, p));
  int32_t count = CineChannelCount(item);
  for (int32_t u = count - CineUserChannelCount(item); u < count; u++) {
    ExoType *t = CineChannelStorageType(item, u);
    CineItemAddChannel(ref, CINE_CHANNEL(CineChannelName(item, u), 0, t ? t->name : "float"),
                       CINE_CHANNEL_END);
  }
  return ref;
}

/* ---- Manager data --------------------------------------------------------------------------- */

/* CineXRefAlterManager: the manager's data changed: 0x11006 now, on undo
** and on redo; the referencing scene is marked changed.  Raises. */
void CineXRefAlterManager(CineXRef *xref) {
  if (!xref)
    return;
  Cinema_UndoableEvent(1, xref->scene, CINE_EV_XREF_MANAGER, xref);
  Cinema_UndoableEvent(0, xref->scene, CINE_EV_XREF_MANAGER, xref);
  CinemaChanged(xref->scene, 1);
}

/* CineXRefSetManager: as CineXRefAlterManager, then the data is stored
** (the data itself is not undoable). */
void CineXRefSetManager(CineXRef *xref, void *data) {
  if (!xref)
    return;
  CineXRefAlterManager(xref);
  xref->managerData = data;
}

void *CineXRefGetManager(CineXRef *xref) { return xref ? xref->managerData : NULL; }
