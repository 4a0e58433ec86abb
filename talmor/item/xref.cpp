/*
** Scene references: creation (with the cycle test), idents, registration,
** activation (the sub-scene's graphs merged as subgraphs, its actions
** linked), references made with reference items, and reference items.
**
** A scene may not reference itself nor a scene that contains it at any
** depth: either would make destruction, ancestor ordering and graph mapping
** run without end.  The same holds for the new scene of a swap.  A swap
** adapts the added packages and user channels of each swapped reference
** item through the package and channel edits, which reach its instance
** group (its instances and the reference items standing for it, at any
** depth).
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

/* The undoable events of reference items made with their reference, as a
** batch of them: 0x12000, 0x12002 for each item and 0x12011 now and on
** redo; 0x12000, 0x12003 for each item, 0x12001 and 0x12011 on undo. */
static void AnnounceReferenceItems(Cinema *scene, const Ord *made) {
  Cinema_UndoableEvent(1, scene, CINE_EV_BATCH_BEGIN, scene);
  Cinema_UndoableEvent(0, scene, CINE_EV_BATCH_END, scene);
  Cinema_UndoableEvent(0, scene, CINE_EV_ITEMS_DELETED, scene);
  for (uint32_t i = 0; i < made->count; i++) {
    Cinema_UndoableEvent(1, scene, CINE_EV_ITEM_ADDED, made->elements[i]);
    Cinema_UndoableEvent(0, scene, CINE_EV_ITEM_REMOVED, made->elements[i]);
  }
  Cinema_UndoableEvent(1, scene, CINE_EV_BATCH_END, scene);
  Cinema_UndoableEvent(0, scene, CINE_EV_BATCH_BEGIN, scene);
}

/*
** CineXRefCreateWithItems: a new scene reference of scene to subScene with
** a reference item for every item of the sub-scene (in enumeration order)
** that filter(data, item) accepts (every item for a null filter).  The
** items come in one batch: outside a load the scene's import flag is set
** and only the new items carry the loaded flag, their package instances
** get the deferred notification and then BatchEnd (last instance first),
** and the batch is announced with undoable events.  Fails as
** CineXRefCreate does; a failure while the items are made undoes the
** reference as well.  Raises.
*/
CineXRef *CineXRefCreateWithItems(Cinema *scene, Cinema *subScene, CineXRefFilterFunc filter,
                                  void *data) {
  CINE_THREAD("CineXRefCreateWithItems");
  Ord targets = {NULL, 0, 0};
  Ord made = {NULL, 0, 0};
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(1, Cine_OrdFreeArm, &targets);
  CkptArm1(1, Cine_OrdFreeArm, &made);
  CineXRef *x = CineXRefCreate(scene, subScene, NULL);
  int32_t loading = scene->loading != 0;
  if (!loading) {
    scene->import = 1;
    for (uint32_t s = 0; s < scene->itemSlots.count; s++) {
      CineItemSlot *slot = (CineItemSlot *)scene->itemSlots.elements[s];
      for (uint32_t i = 0; slot && i < slot->items.count; i++)
        ((CineItem *)slot->items.elements[i])->flags &= ~CINE_ITEM_LOADED;
    }
  }
  for (uint32_t s = 0; s < subScene->itemSlots.count; s++) {
    CineItemSlot *slot = (CineItemSlot *)subScene->itemSlots.elements[s];
    for (uint32_t i = 0; slot && i < slot->items.count; i++) {
      CineItem *item = (CineItem *)slot->items.elements[i];
      if (!filter || filter(data, item))
        OrdAppend(&targets, item);
    }
  }
  Item_CreateReferences(x, &targets, &made);
  for (uint32_t i = 0; i < made.count; i++)
    Item_CopyAdded((CineItem *)made.elements[i], (CineItem *)targets.elements[i]);
  for (uint32_t i = 0; i < made.count; i++) {
    CineItem *ref = (CineItem *)made.elements[i];
    for (ENode *n = ref->data->insts.tailPred; n->pred; n = n->pred)
      Inst_Notify((CinePackageInst *)n, INST_BATCHEND);
  }
  if (!loading && made.count)
    AnnounceReferenceItems(scene, &made);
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

/* Item_CopyAdded: the added packages and user channels of item, given to
** another item (a reference item or a copy). */
void Item_CopyAdded(CineItem *ref, CineItem *item) {
  for (int32_t p = CineItemPackageCount(item) - 1; p >= 0; p--)
    CineItemAddPackage(ref, CineItemPackageByIndex(item, p));
  int32_t count = CineChannelCount(item);
  for (int32_t u = count - CineUserChannelCount(item); u < count; u++) {
    ExoType *t = CineChannelStorageType(item, u);
    CineItemAddChannel(ref, CINE_CHANNEL(CineChannelName(item, u), 0, t ? t->name : "float"),
                       CINE_CHANNEL_END);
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
  Item_CopyAdded(ref, item);
  return ref;
}

/* ---- Swapping the sub-scene ----------------------------------------------------------------- */

/* One swapped reference item, with the target it stands for on either
** side of the swap. */
typedef struct SwapEntry {
  CineItem *ref;
  CineItem *from;
  CineItem *to;
} SwapEntry;

typedef struct SwapStep {
  CineXRef *xref;
  SwapEntry *entries;
  uint32_t count;
  uint32_t capacity;
} SwapStep;

/* Forward (code 0) each reference item comes to stand for its new target,
** backward (code 1) for its old one: the item map follows, an item without
** a user name loses its cached unique name, an action event goes out for
** it; then 0x11007 and every graph of the scene is invalidated. */
static void SwapApply(void *data, int32_t code, void *blockData) {
  (void)blockData;
  SwapStep *step = (SwapStep *)data;
  CineXRef *x = step->xref;
  Cinema *scene = x->scene;
  CineAction *action = CineActionGetDefault(scene, 1);
  for (uint32_t i = 0; i < step->count; i++) {
    SwapEntry *e = &step->entries[i];
    CineItem *was = code ? e->to : e->from;
    CineItem *now = code ? e->from : e->to;
    void *held = NULL;
    if (PMapGet(x->itemMap, was, &held) && held == e->ref)
      PMapUnset(x->itemMap, was);
    PMapSet(x->itemMap, now, e->ref);
    e->ref->refTarget = now;
    if (!e->ref->userName && e->ref->uniqueIndex >= 0 && e->ref->uniqueName) {
      Name_Forget(scene, e->ref);
      scene->uniqueComplete = 0;
    }
    if (action)
      CineActionSendEvent(action, e->ref, -1);
  }
  UndoNewCode(code ? 0 : 1);
  Cinema_OutEvent(scene, CINE_EV_XREF_MAP, x);
  for (uint32_t g = 0; g < scene->graphs.count; g++)
    HyGraphInvalidate(((CinemaGraph *)scene->graphs.elements[g])->graph);
}

static void SwapFree(void *data, int32_t code) {
  (void)code;
  SwapStep *step = (SwapStep *)data;
  if (step->entries)
    FreeHeap(step->entries, step->capacity * sizeof(SwapEntry));
  FreeHeap(step, sizeof(SwapStep));
}

static void SwapUnwind(void *data) { SwapFree(data, 0); }

/* The added packages and user channels a reference item had from its old
** target go; those of the new target come. */
static void AdaptAdded(CineItem *ref, CineItem *to) {
  int32_t count = CineChannelCount(ref);
  for (int32_t u = count - 1; u >= count - CineUserChannelCount(ref); u--)
    CineItemRemChannel(ref, u);
  for (int32_t p = CineItemPackageCount(ref) - 1; p >= 0; p--)
    CineItemRemPackage(ref, CineItemPackageByIndex(ref, p));
  Item_CopyAdded(ref, to);
}

/* Restores the kept flag a swap set for its duration. */
static void RestoreKept(void *p, void *was) {
  ((CineXRef *)p)->kept = (uint32_t)(uintptr_t)was;
}

/*
** CineXRefSwapItems: points the scene reference at newSubScene.  doomed
** (may be null) lists reference items to destroy first; pairs (may be
** null) holds (old target, new target) items one after the other: the
** reference item standing for each old target comes to stand for the new
** one, with its added packages and user channels.  The reference is kept
** while it runs, so it survives losing its items.  0x80000003 for a null
** reference or scene, 0x80000000 (message 7 of "scene.load") when the new
** scene is the referencing scene or contains it.  Undoable: 0x11007 now,
** on undo and on redo.  Raises.
*/
void CineXRefSwapItems(CineXRef *xref, Cinema *newSubScene, Ord *pairs, Ord *doomed) {
  CINE_THREAD("CineXRefSwapItems");
  if (!xref || !newSubScene || (pairs && (pairs->count & 1)))
    CkptRecover(KXe_BADARG);
  Cinema *scene = xref->scene;
  if (scene == newSubScene || CineSubCinemaTest(newSubScene, scene, 1)) {
    SetCycleMessage();
    CkptRecover(KXe_FAILED);
  }
  uint32_t n = pairs ? pairs->count / 2 : 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  SwapStep *step = (SwapStep *)StdAlloc(sizeof(SwapStep));
  memset(step, 0, sizeof *step);
  CkptArm1(0, SwapUnwind, step);
  step->xref = xref;
  step->entries = n ? (SwapEntry *)StdAlloc(n * sizeof(SwapEntry)) : NULL;
  step->capacity = step->entries ? n : 0;
  CkptArm2(1, RestoreKept, xref, (void *)(uintptr_t)xref->kept);
  xref->kept = 1;
  if (doomed && doomed->count)
    CinemaDestroyItems(scene, doomed);
  for (uint32_t i = 0; i < n; i++) {
    CineItem *from = (CineItem *)pairs->elements[2 * i];
    CineItem *to = (CineItem *)pairs->elements[2 * i + 1];
    CineItem *ref = from ? CineXRefReferenceItem(xref, from) : NULL;
    if (!ref || !to || to->slot->scene != newSubScene)
      continue;
    AdaptAdded(ref, to);
    step->entries[step->count].ref = ref;
    step->entries[step->count].from = from;
    step->entries[step->count].to = to;
    step->count++;
  }
  Xref_Detach(xref);
  Scene_RemoveXRef(xref);
  UndoableSetPointer((void **)&xref->subScene, newSubScene);
  Scene_AddXRef(xref);
  Activate(xref);
  CkptEnd();
  Cine_ApplyOwned(0, SwapApply, step, SwapFree, SwapUnwind);
  CinemaChanged(scene, 1);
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
