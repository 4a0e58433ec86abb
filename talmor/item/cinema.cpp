/*
** Scenes: the scene record, the list of open scenes and the root scene,
** creation and destruction, the start-up of the scene core, flux states,
** scene tags, extra data, names and the file name and format.
**
** A scene enters and leaves the open list through one undo step, the link
** step {scene, insertion point, notify}: code 1 ("link") inserts the scene,
** code 0 ("unlink") takes it out.  When the step is dropped with code 1
** (the scene is out of the list then) the scene record is freed with
** everything it owns.
**
** Registrations: every scene made by CinemaCreate is held by the root scene
** through a registration {parent, sub-scene, scene references, held}
** listed in both scenes; its changes are undoable.  A registration stamp
** changes on every change of a registration (and its undo and redo), so
** that the cached ancestors of every scene are rebuilt when they are next
** needed.
*/
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <brevik/afile.h>
#include <brevik/heap.h>
#include <brevik/log.h>
#include <brevik/tempbuf.h>

#include "item/itemint.h"
#include "item/scenefile.h"
#include "talmor/grad.h"

CineSys gCine;

/* ---- Small shared helpers ----------------------------------------------------------------------- */

void Cine_OrdFreeArm(void *ord) { OrdFree((Ord *)ord); }

/* Applies an undo step whose data stays ours when the step cannot be made:
** then unwind(data) runs and the failure is passed on. */
void Cine_ApplyOwned(int32_t code, UndoApplyFunc apply, void *data, UndoFreeFunc free,
                     CkptFn1 unwind) {
  if (CKPT_BEGIN()) {
    unwind(data);
    CkptPropagate();
    return;
  }
  UndoApplyPending(code, apply, data, free);
  CkptEnd();
}

#ifndef NDEBUG
void Cine_CheckThread(const char *where) {
  if (gCine.startCount && !pthread_equal(gCine.thread, pthread_self())) {
    char text[160];
    snprintf(text, sizeof text, "%s called off the scene thread", where);
    Panic(text);
  }
}
#endif

void Scene_SetIncompatibleMessage(void) {
  XObject message = LogSysSetExceptionMsg(CINE_E_INCOMPATIBLE, 1);
  if (message)
    XCOM_METHOD(message, LOGMSG_SLOT_SELECT, LogMsgSelectFunc)(message, "common", "cineIncompatible",
                                                               -1);
}

void CinemaVerifySame(Cinema *a, Cinema *b) {
  if (a == b)
    return;
  Scene_SetIncompatibleMessage();
  CkptRecover(CINE_E_INCOMPATIBLE);
}

/* ---- The scene record ---------------------------------------------------------------------------- */

static void FreeTag(void *tag) {
  StringFree(((CinemaTag *)tag)->value);
  FreeHeap(tag, sizeof(CinemaTag));
}

static void FreeRegistration(void *p) {
  CineSubCinemaRegistration *reg = (CineSubCinemaRegistration *)p;
  OrdFree(&reg->xrefs);
  FreeHeap(reg, sizeof(CineSubCinemaRegistration));
}

/* The container's walk over a scene group: the scene itself. */
static void SceneEnum(void *groupKey, XConItemFunc callback) {
  Cinema *scene = (Cinema *)groupKey;
  if (scene->sceneGroup)
    callback(scene->sceneGroup, scene);
}

/*
** Scene_Free: frees a scene record (also one partly built) with everything
** it owns: channel tracker, graphs, items with their instances, actions,
** loader options, container groups, object, tables, port, registrations,
** strings, tags and hint tables.  The scene is in no list.
*/
void Scene_Free(Cinema *scene) {
  if (!scene)
    return;
  Copy_Free(scene);
  Xref_FreeAll(scene);
  ChannelTrackerDestroy(scene->tracker);
  for (uint32_t g = 0; g < scene->graphs.count; g++)
    Graph_Free((CinemaGraph *)scene->graphs.elements[g]);
  OrdFree(&scene->graphs);
  if (scene->itemGroup)
    XConRemoveGroup(scene->itemGroup, 1);
  scene->itemGroup = NULL; /* its slots went with it */
  for (uint32_t s = 0; s < scene->itemSlots.count; s++) {
    CineItemSlot *slot = (CineItemSlot *)scene->itemSlots.elements[s];
    if (!slot)
      continue;
    for (uint32_t i = 0; i < slot->items.count; i++)
      Item_Free((CineItem *)slot->items.elements[i]);
    OrdFree(&slot->items);
    FreeHeap(slot, sizeof(CineItemSlot));
  }
  OrdFree(&scene->itemSlots);
  CineActionDataDestroy(scene->actionData);
  XObjectRelease(scene->loaderOptions);
  XObjectRelease(scene->thumbnail);
  if (scene->sceneGroup)
    XConRemoveGroup(scene->sceneGroup, 1);
  if (scene->object) {
    XObjectRelease(scene->object);
    XObjectDelete("scene", scene);
  }
  StrHashDestroy(scene->idents);
  StrHashDestroy(scene->uniqueNames);
  StrHashDestroy(scene->nextIndexes);
  StrHashDestroy(scene->importMap);
  if (scene->importReverse)
    LMapDestroy(scene->importReverse);
  PortDestroy(scene->port);
  for (uint32_t r = 0; r < scene->parentRegs.count; r++) {
    CineSubCinemaRegistration *reg = (CineSubCinemaRegistration *)scene->parentRegs.elements[r];
    OrdRemoveElt(&reg->parent->subRegs, reg);
    FreeRegistration(reg);
  }
  for (uint32_t r = 0; r < scene->subRegs.count; r++) {
    CineSubCinemaRegistration *reg = (CineSubCinemaRegistration *)scene->subRegs.elements[r];
    OrdRemoveElt(&reg->sub->parentRegs, reg);
    FreeRegistration(reg);
  }
  OrdFree(&scene->parentRegs);
  OrdFree(&scene->subRegs);
  OrdFree(&scene->xrefs);
  OrdFree(&scene->ancestors);
  OrdFree(&scene->usedPackages);
  StringFree(scene->fileName);
  StringFree(scene->format);
  StringFree(scene->fileDate);
  OrdFreeAll(&scene->tags, FreeTag);
  Chan_FreeSceneHints(scene);
  FreeHeap(scene, sizeof(Cinema));
}

static void SceneFreeArm(void *scene) { Scene_Free((Cinema *)scene); }

static StrHash *NewTable(int32_t copyKeys) {
  StrHash *table = StrHashCreate(copyKeys);
  if (!table)
    CkptRecover(KXe_OUTOFMEMORY);
  return table;
}

static void SuspendEndArm(void) { UndoSuspendEnd(); }

/* Makes a scene record (creation steps 1 to 11); raises, freeing it. */
static Cinema *SceneMake(uint32_t type) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  Cinema *scene = (Cinema *)StdAlloc(sizeof(Cinema));
  CkptArm1(0, SceneFreeArm, scene);
  scene->rootType = type;
  scene->channelCount = -1;
  scene->enumDepth = -1;
  scene->idents = NewTable(0);
  scene->uniqueNames = NewTable(0);
  scene->nextIndexes = NewTable(1);
  scene->itemGroup = XConAddGroup(gCine.itemCon, scene);
  scene->sceneGroup = XConAddGroup(gCine.sceneCon, scene);
  XConAddItem(scene->sceneGroup, scene);
  scene->port = PortCreateNamed(scene, scene, NULL, "scene");
  Event_Translators(scene->port);
  scene->object = XObjectAllocate("scene", scene, gCine.objectIID);
  scene->actionData = CineActionDataCreate(scene);
  UndoSuspendBegin();
  CkptArm0(1, SuspendEndArm);
  CineActionCreateDefaults(scene);
  scene->format = StringCopy(gCine.defaultFormat);
  scene->cursors[0].scene = scene;
  scene->cursors[0].type = -1;
  scene->cursors[0].position = -2;
  OrdAppend(&scene->itemSlots, NULL);
  Graph_CreateDefaults(scene);
  uint32_t highest = 0;
  for (ENode *n = gCine.scenes.head; n->succ; n = n->succ) {
    Cinema *other = (Cinema *)n;
    if ((!other->fileName || !*other->fileName) && other->untitledNumber > highest)
      highest = other->untitledNumber;
  }
  scene->untitledNumber = highest + 1;
  scene->tracker = ChannelTrackerCreate(scene, Event_TrackerCallback, scene);
  CkptEnd();
  return scene;
}

/* ---- The link step ----------------------------------------------------------------------------------- */

#define LINK_IN  1
#define LINK_OUT 0

typedef struct SceneLink {
  Cinema *scene;
  Cinema *after;   /* insertion point, null for the head */
  int32_t notify;
  int32_t fresh;   /* a new scene: a failed first link takes it out again */
} SceneLink;

static void LinkApply(void *data, int32_t code, void *blockData) {
  (void)blockData;
  SceneLink *link = (SceneLink *)data;
  Cinema *scene = link->scene;
  if (code == LINK_IN) {
    if (!scene->linked) {
      if (link->after && link->after->linked)
        Insert(&gCine.scenes, &scene->node, &link->after->node);
      else if (link->after)
        AddTail(&gCine.scenes, &scene->node);
      else
        AddHead(&gCine.scenes, &scene->node);
      scene->linked = 1;
    }
    if (scene->isRoot)
      gCine.root = scene;
    UndoNewCode(LINK_OUT);
    if (link->notify)
      Cinema_OutEvent(scene, CINE_EV_SCENE_CREATED, scene);
  } else {
    UndoNewCode(LINK_IN);
    if (link->notify)
      Cinema_OutEvent(scene, CINE_EV_SCENE_DESTROYED, scene);
    if (scene->linked) {
      Remove(&scene->node);
      scene->linked = 0;
    }
    if (scene->isRoot && gCine.root == scene)
      gCine.root = NULL;
  }
}

static void LinkFree(void *data, int32_t code) {
  SceneLink *link = (SceneLink *)data;
  if (code == LINK_IN)
    Scene_Free(link->scene);
  FreeHeap(link, sizeof(SceneLink));
}

static void LinkUnwind(void *data) {
  SceneLink *link = (SceneLink *)data;
  if (link->fresh && link->scene->linked) {
    Remove(&link->scene->node);
    link->scene->linked = 0;
  }
  FreeHeap(link, sizeof(SceneLink));
}

/* Applies a link step.  Raises; a new scene (fresh) then stays its
** caller's, out of the list. */
static void LinkStep(Cinema *scene, int32_t code, int32_t notify, int32_t fresh) {
  SceneLink *link = (SceneLink *)StdAlloc(sizeof(SceneLink));
  link->scene = scene;
  link->notify = notify;
  link->fresh = fresh;
  if (code == LINK_IN)
    link->after = gCine.scenes.tailPred->pred ? (Cinema *)gCine.scenes.tailPred : NULL;
  else
    link->after = scene->node.pred && scene->node.pred->pred ? (Cinema *)scene->node.pred : NULL;
  Cine_ApplyOwned(code, LinkApply, link, LinkFree, LinkUnwind);
}

/* ---- Registrations -------------------------------------------------------------------------------- */

static void StampApply(void *data, int32_t code, void *blockData) {
  (void)data;
  (void)code;
  (void)blockData;
  gCine.regStamp++;
}

/* A registration changed: every scene's ancestors are stale, now and after
** each undo and redo of the change. */
void Scene_RegistrationChanged(void) { UndoApplyPending(0, StampApply, NULL, NULL); }

static void FreeRegistrationArm(void *reg) { FreeRegistration(reg); }

/* The parent holds the sub-scene (a new held registration, undoably listed
** in both scenes).  Raises. */
static CineSubCinemaRegistration *NewRegistration(Cinema *parent, Cinema *sub, uint32_t held) {
  OrdIncrementMax(&parent->subRegs, 1);
  OrdIncrementMax(&sub->parentRegs, 1);
  CineSubCinemaRegistration *reg =
      (CineSubCinemaRegistration *)StdAlloc(sizeof(CineSubCinemaRegistration));
  reg->parent = parent;
  reg->sub = sub;
  reg->held = held;
  if (CKPT_BEGIN()) {
    FreeRegistration(reg);
    CkptPropagate();
    return NULL;
  }
  UndoableOrdInsert(&parent->subRegs, reg, NULL, -1, FreeRegistrationArm);
  CkptEnd();
  UndoableOrdInsert(&sub->parentRegs, reg, NULL, -1, NULL);
  return reg;
}

static void Hold(Cinema *parent, Cinema *sub) {
  NewRegistration(parent, sub, 1);
  Scene_RegistrationChanged();
}

/* Releasing a direct registration: the hold goes; a registration left with
** neither scene references nor a hold leaves both lists; a sub-scene left
** without parents is destroyed. */
static void ReleaseHold(CineSubCinemaRegistration *reg) {
  Cinema *sub = reg->sub;
  Cinema *parent = reg->parent;
  UndoableSetInt((int32_t *)&reg->held, 0);
  if (reg->xrefs.count || reg->held)
    return;
  UndoableOrdRemove(&sub->parentRegs, OrdLookup(&sub->parentRegs, reg, NULL), NULL);
  UndoableOrdRemove(&parent->subRegs, OrdLookup(&parent->subRegs, reg, NULL), FreeRegistrationArm);
  Scene_RegistrationChanged();
  if (!sub->parentRegs.count)
    CinemaDestroy(sub);
}

/* The registration (parent, sub), or null. */
static CineSubCinemaRegistration *FindRegistration(Cinema *parent, Cinema *sub) {
  for (uint32_t i = 0; i < parent->subRegs.count; i++) {
    CineSubCinemaRegistration *r = (CineSubCinemaRegistration *)parent->subRegs.elements[i];
    if (r->sub == sub)
      return r;
  }
  return NULL;
}

/* Scene_AddXRef: the scene reference enters the registration (parent, its
** sub-scene), made when missing (undoably listed in both scenes), and the
** root scene's hold on the sub-scene is released.  Raises. */
void Scene_AddXRef(CineXRef *xref) {
  Cinema *parent = xref->scene, *sub = xref->subScene;
  CineSubCinemaRegistration *reg = FindRegistration(parent, sub);
  if (!reg)
    reg = NewRegistration(parent, sub, 0);
  UndoableOrdInsert(&reg->xrefs, xref, NULL, -1, NULL);
  Scene_RegistrationChanged();
  Cinema *root = gCine.root;
  for (uint32_t i = 0; root && root != parent && i < root->subRegs.count; i++) {
    CineSubCinemaRegistration *r = (CineSubCinemaRegistration *)root->subRegs.elements[i];
    if (r->sub == sub && r->held) {
      ReleaseHold(r);
      break;
    }
  }
}

/* Scene_RemoveXRef: the scene reference leaves its registration (undoably);
** a registration left with neither references nor a hold goes, and a
** sub-scene left without parents is destroyed.  Raises. */
void Scene_RemoveXRef(CineXRef *xref) {
  Cinema *parent = xref->scene, *sub = xref->subScene;
  CineSubCinemaRegistration *reg = FindRegistration(parent, sub);
  if (!reg)
    return;
  UndoableOrdRemove(&reg->xrefs, OrdLookup(&reg->xrefs, xref, NULL), NULL);
  if (!reg->xrefs.count && !reg->held) {
    UndoableOrdRemove(&sub->parentRegs, OrdLookup(&sub->parentRegs, reg, NULL), NULL);
    UndoableOrdRemove(&parent->subRegs, OrdLookup(&parent->subRegs, reg, NULL), FreeRegistrationArm);
  }
  Scene_RegistrationChanged();
  if (!sub->parentRegs.count && !sub->destroying)
    CinemaDestroy(sub);
}

/* Ancestors: every scene containing the scene, each after its own
** ancestors.  A containment cycle, where no scene can come next, is
** reported and the rest appended in address order. */
void Scene_Ancestors(Cinema *scene) {
  if (scene->ancestorsStamp == gCine.regStamp)
    return;
  Ord set = {NULL, 0, 0};
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, Cine_OrdFreeArm, &set);
  scene->ancestors.count = 0;
  for (uint32_t r = 0; r < scene->parentRegs.count; r++)
    OrdInsertUnique(&set, ((CineSubCinemaRegistration *)scene->parentRegs.elements[r])->parent,
                    NULL);
  for (uint32_t k = 0; k < set.count; k++) {
    /* The set grows while it is walked; scan it again from the start. */
    Cinema *s = (Cinema *)set.elements[k];
    for (uint32_t r = 0; r < s->parentRegs.count; r++)
      if (OrdInsertUnique(&set, ((CineSubCinemaRegistration *)s->parentRegs.elements[r])->parent,
                          NULL))
        k = (uint32_t)-1;
  }
  OrdSetMax(&scene->ancestors, set.count);
  while (set.count) {
    uint32_t pick = set.count;
    for (uint32_t i = 0; i < set.count && pick == set.count; i++) {
      Cinema *s = (Cinema *)set.elements[i];
      uint32_t r = 0;
      while (r < s->parentRegs.count &&
             OrdSearch(&set, ((CineSubCinemaRegistration *)s->parentRegs.elements[r])->parent,
                       NULL) < 0)
        r++;
      if (r == s->parentRegs.count)
        pick = i;
    }
    if (pick == set.count) {
      DBLprintf(1, "#[fail] <%s>:%d %s %s\n", ITEM_UNIT, __LINE__,
                "scenes contain each other in a cycle above", CinemaFriendlyFilename(scene, 0));
      for (uint32_t i = 0; i < set.count; i++)
        OrdAppend(&scene->ancestors, set.elements[i]);
      break;
    }
    OrdAppend(&scene->ancestors, set.elements[pick]);
    OrdRemove(&set, NULL, (int)pick);
  }
  scene->ancestorsStamp = gCine.regStamp;
  CkptEnd();
}

/* ---- The scene list and the root ---------------------------------------------------------------------- */

Cinema *CinemaGetRoot(void) { return gCine.root; }

/*
** CinemaRoot: the root scene, made on first use: record of root type 0,
** linked with notification (0x11000) and named "{rootCinema}".  Its making
** is not recorded for undo (the root lives until CinemaCleanup).  Raises.
*/
Cinema *CinemaRoot(void) {
  CINE_THREAD("CinemaRoot");
  if (gCine.root || !gCine.startCount)
    return gCine.root;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  Package_ApplyAllGraphTags();
  Cinema *root = SceneMake(0);
  root->isRoot = 1;
  Cinema *owned = root;
  CkptArm2(0, CkptFreeAndClearPtr, &owned, (void *)SceneFreeArm);
  UndoSuspendBegin();
  CkptArm0(1, SuspendEndArm);
  LinkStep(root, LINK_IN, 1, 1);
  owned = NULL;
  gCine.root = root;
  root->fileName = StringCopy(CINE_ROOT_NAME);
  CkptEnd();
  return root;
}

uint32_t CinemaCount(void) { return (uint32_t)EListCount(&gCine.scenes); }

Cinema *CinemaByIndex(uint32_t index) {
  return (Cinema *)EListByIndex(&gCine.scenes, (int32_t)index);
}

uint32_t CinemaIndex(Cinema *scene) {
  uint32_t i = 0;
  for (ENode *n = gCine.scenes.head; n->succ; n = n->succ, i++)
    if (n == &scene->node)
      return i;
  return 0xFFFFFFFFu;
}

Cinema *CinemaByFilename(const char *name, Cinema *exclude) {
  for (ENode *n = gCine.scenes.head; name && n->succ; n = n->succ) {
    Cinema *scene = (Cinema *)n;
    if (scene != exclude && scene->fileName && strcmp(scene->fileName, name) == 0)
      return scene;
  }
  return NULL;
}

int32_t CinemaIsTopLevel(Cinema *scene) {
  Cinema *root = CinemaRoot();
  for (uint32_t r = 0; root && r < root->subRegs.count; r++)
    if (((CineSubCinemaRegistration *)root->subRegs.elements[r])->sub == scene)
      return 1;
  return 0;
}

/* ---- Creation and destruction ---------------------------------------------------------------------------- */

/* CinemaCreate: see item.h.  Raises; null when that cannot be passed on. */
Cinema *Scene_MakeUnlinked(uint32_t type) { return SceneMake(type); }

void Scene_LinkIn(Cinema *scene) {
  Cinema *root = CinemaRoot();
  LinkStep(scene, LINK_IN, 1, 1);
  if (root && root != scene)
    Hold(root, scene);
}

void Scene_Discard(Cinema *scene, int32_t recorded) {
  if (!scene)
    return;
  if (scene->linked && recorded) {
    if (CKPT_BEGIN()) {
      CkptSuckCode(NULL);
      return;
    }
    CinemaDestroy(scene);
    CkptEnd();
    return;
  }
  if (scene->linked) {
    if (CKPT_BEGIN()) {
      CkptSuckCode(NULL);
    } else {
      Cinema_OutEvent(scene, CINE_EV_SCENE_DESTROYED, scene);
      CkptEnd();
    }
    Remove(&scene->node);
    scene->linked = 0;
    gCine.regStamp++; /* its registrations go with it */
  }
  Scene_Free(scene);
}

Cinema *CinemaCreate(uint32_t type) {
  CINE_THREAD("CinemaCreate");
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  Cinema *root = CinemaRoot();
  Cinema *scene = SceneMake(type);
  Cinema *owned = scene;
  CkptArm2(0, CkptFreeAndClearPtr, &owned, (void *)SceneFreeArm);
  LinkStep(scene, LINK_IN, 1, 1);
  owned = NULL;
  if (root)
    Hold(root, scene);
  CkptEnd();
  return scene;
}

static void ClearDestroying(void *scene) { ((Cinema *)scene)->destroying = 0; }

/* Each parent registration, from the last: the parent's references to the
** scene are destroyed, or its hold released.  Raises. */
static void DropParents(Cinema *scene) {
  for (int32_t r = (int32_t)scene->parentRegs.count - 1; r >= 0; r--) {
    if ((uint32_t)r >= scene->parentRegs.count)
      continue;
    CineSubCinemaRegistration *reg = (CineSubCinemaRegistration *)scene->parentRegs.elements[r];
    if (reg->held) {
      ReleaseHold(reg);
    } else {
      for (int32_t x = (int32_t)reg->xrefs.count - 1; x >= 0; x--)
        CineXRefDestroy((CineXRef *)reg->xrefs.elements[x]);
    }
  }
}

/* CinemaDestroy: see item.h.  Raises. */
void CinemaDestroy(Cinema *scene) {
  CINE_THREAD("CinemaDestroy");
  /* Independent scenes have a destruction of their own. */
  if (!scene || scene->destroying || scene->independent)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  scene->destroying = 1;
  CkptArm1(0, ClearDestroying, scene);
  DropParents(scene);
  Cinema_UndoableEvent(0, scene, CINE_EV_SCENE_CREATED, scene);
  Cinema_UndoableEvent(1, scene, CINE_EV_SCENE_DESTROYED, scene);
  /* The scene's own references let go of their sub-scenes' graphs and
  ** actions (undoably: undo of the destruction merges them again). */
  for (int32_t r = (int32_t)scene->subRegs.count - 1; r >= 0; r--) {
    CineSubCinemaRegistration *reg = (CineSubCinemaRegistration *)scene->subRegs.elements[r];
    for (int32_t x = (int32_t)reg->xrefs.count - 1; x >= 0; x--)
      Xref_Detach((CineXRef *)reg->xrefs.elements[x]);
  }
  scene->destroying = 0;
  if (scene->linked)
    LinkStep(scene, LINK_OUT, 0, 0);
  CkptEnd();
}

/* CinemaCreateIndependent: see item.h. */
Cinema *CinemaCreateIndependent(uint32_t type) {
  CINE_THREAD("CinemaCreateIndependent");
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  Cinema *scene = SceneMake(type);
  scene->independent = 1;
  AddTail(&gCine.independents, &scene->node);
  CkptEnd();
  Cinema_OutEvent(scene, CINE_EV_SCENE_CREATED, scene);
  return scene;
}

/*
** CinemaIndependentDestroy: the references of other scenes to the
** independent scene are destroyed (holds released), 0x11001 is sent, the
** scene's own references go (which may destroy sub-scenes left without
** parents), and the scene is freed at once with its items.  Runs with undo
** suspended, and the undo history is cleared: records made earlier name
** the scene and must not outlive it.  Nothing for other scenes.  Raises.
*/
void CinemaIndependentDestroy(Cinema *scene) {
  CINE_THREAD("CinemaIndependentDestroy");
  if (!scene || !scene->independent || scene->destroying)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  UndoSuspendBegin();
  CkptArm0(1, SuspendEndArm);
  scene->destroying = 1;
  CkptArm1(0, ClearDestroying, scene);
  DropParents(scene);
  Cinema_OutEvent(scene, CINE_EV_SCENE_DESTROYED, scene);
  for (int32_t r = (int32_t)scene->subRegs.count - 1; r >= 0; r--) {
    if ((uint32_t)r >= scene->subRegs.count)
      continue;
    CineSubCinemaRegistration *reg = (CineSubCinemaRegistration *)scene->subRegs.elements[r];
    for (int32_t x = (int32_t)reg->xrefs.count - 1; x >= 0 && (uint32_t)r < scene->subRegs.count; x--)
      Xref_DestroyRecord((CineXRef *)reg->xrefs.elements[x]);
  }
  UndoSysClear();
  Remove(&scene->node);
  CkptEnd();
  Scene_Free(scene);
}

int32_t CinemaIsIndependent(Cinema *scene) { return scene ? (int32_t)scene->independent : 0; }

static void FreeDefaults(Ord *channels) {
  for (uint32_t i = 0; i < channels->count; i++)
    ChannelDef_FreeDefault((CineChannelDef *)channels->elements[i]);
}

/* CinemaCleanup: see item.h.  Raises. */
void CinemaCleanup(void) {
  CINE_THREAD("CinemaCleanup");
  if (!gCine.startCount)
    return;
  Cinema *root = gCine.root;
  if (root) {
    while (root->subRegs.count) {
      uint32_t before = root->subRegs.count;
      CinemaDestroy(((CineSubCinemaRegistration *)root->subRegs.elements[0])->sub);
      if (root->subRegs.count >= before)
        break;
    }
    CinemaDestroy(root);
    gCine.root = NULL;
  }
  for (ENode *n = gCine.packages.head; n->succ; n = n->succ)
    FreeDefaults(&((CinePackage *)n)->channels);
  for (ENode *n = gCine.packageDefs.head; n->succ; n = n->succ)
    FreeDefaults(&((CinePackageDef *)n)->channels);
}

/* ---- Start-up and shut-down -------------------------------------------------------------------------------- */

static const char kPackage2IID[] = CINE_PACKAGE2_IID_TEXT;
static const char kInst2IID[] = CINE_PACKAGEINST2_IID_TEXT;
static const char kAddChanIID[] = CINE_ADDCHAN_IID_TEXT;
static const char kObjectIID[] = CINE_OBJECT_IID_TEXT;

static XCOMMethod gObjectMethods[] = {NULL, NULL, NULL};
static XCOMMethod gSceneMethods[] = {NULL, NULL, NULL};

/* The scene object answers listener attachment through its port. */
static XObject SceneContainer(void *data, const GUID *iid, XObject self) {
  Cinema *scene = (Cinema *)data;
  return scene && scene->port ? PortListenerIfc(self, iid, scene->port) : NULL;
}

/* Cine_DefineObject: see itemint.h. */
void Cine_DefineObject(const char *name, XCOMRefFunc ref) {
  if (!XCOMObjectDefined(name))
    XCOMDefineObject(name, ref);
}

/* Aliases, object types and translators: once per life of the object model.
** The object types are defined until a start has made them all: a first
** start that failed part way leaves some, and the next start adds the rest
** ("item"'s interface, the last of them, marks the whole set). */
static void DefineObjects(void) {
  GUIDSetAlias("package2", kPackage2IID);
  GUIDSetAlias("package", CINE_PACKAGE_IID_TEXT);
  GUIDSetClass(NULL, "package2");
  GUIDSetClass("package", "package2");
  GUIDSetAlias("scene", CINE_SCENE_IID_TEXT);
  GUIDSetAlias("packageInstance2", kInst2IID);
  GUIDSetAlias("packageInstance", CINE_PACKAGEINST_IID_TEXT);
  GUIDSetAlias("assemblyAlias", CINE_ASSEMBLYALIAS_IID_TEXT);
  gCine.packageIID = GUIDLookup(kPackage2IID);
  gCine.instIID = GUIDLookup(kInst2IID);
  gCine.addChanIID = GUIDLookup(kAddChanIID);
  gCine.objectIID = GUIDLookup(kObjectIID);
  if (!gCine.packageIID || !gCine.instIID || !gCine.addChanIID || !gCine.objectIID)
    CkptRecover(KXe_FAILED);
  const int32_t fresh = !XCOMInterfaceDefined("item", gCine.objectIID);
  Coll_DefineObjects(fresh);
  File_DefineObjects(fresh);
  if (!fresh)
    return;
  Package_DefineObjects();
  PackageDef_DefineObjects();
  Cine_DefineObject("scene", NULL);
  XCOMMergeInst("scene", 1);
  XCOMAddInterface("scene", gCine.objectIID, gSceneMethods);
  XCOMSetContainer2("scene", SceneContainer);
  Cine_DefineObject("item", NULL);
  XCOMMergeInst("item", 1);
  XCOMAddInterface("item", gCine.objectIID, gObjectMethods);
  XCOMSetContainer2("item", Item_Container);
}

static void StartFailed(void) {
  StringFree(gCine.untitled);
  StringFree(gCine.defaultFormat);
  memset(&gCine, 0, sizeof gCine);
}

static void DestroyNames(void) { StrHashDestroy(gCine.packageNames); }
static void DestroyHidden(void) { PMapDestroy(gCine.hidden); }
static void FreeDecls(void) { Graph_FreeDecls(); }

/* CinemaStartup: see item.h. */
int32_t CinemaStartup(void) {
  if (gCine.startCount > 0) {
    gCine.startCount++;
    return 1;
  }
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  CkptArm0(0, StartFailed);
  CkptStartUnit(ExoTypeStartup, ExoTypeShutdown);
  CkptStartUnit(HostStartup, HostShutdown);
  CkptStartUnit(GradientStartup, GradientShutdown);
  CkptStartUnit(XConStartup, XConShutdown);
  CkptStartUnit(HyGraphStartup, HyGraphShutdown);
  gCine.thread = pthread_self();
  NewList(&gCine.scenes);
  NewList(&gCine.independents);
  NewList(&gCine.packages);
  NewList(&gCine.packageDefs);
  NewList(&gCine.graphDecls);
  NewList(&gCine.typeLists);
  OrdInit(&gCine.typeTable);
  gCine.packageNames = NewTable(0);
  CkptArm0(0, DestroyNames);
  gCine.untitled = StringCopy("untitled");
  gCine.defaultFormat = StringCopy("$Cinema");
  gCine.nextTypeCode = 101;
  gCine.regStamp = 1;
  DefineObjects();
  gCine.dbPort = GlobalPortAcquire(CINE_DB_PORT, NULL, &gCine, NULL);
  gCine.evalPort = GlobalPortAcquire(CINE_EVAL_PORT, NULL, &gCine, NULL);
  if (!gCine.dbPort || !gCine.evalPort)
    CkptRecover(KXe_FAILED);
  Event_GlobalTranslators();
  /* A restart while the container system runs (another unit holds it) takes the containers
     an earlier start made: slots are allocated in the first container of a key. */
  gCine.itemCon = XConFindOrCreate(CINE_XTRA_ITEM, Item_EnumScene, NULL);
  gCine.sceneCon = XConFindOrCreate(CINE_XTRA_SCENE, SceneEnum, NULL);
  CkptArm0(0, File_Shutdown);
  File_Startup();
  gCine.hidden = PMapCreate();
  if (!gCine.hidden)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm0(0, DestroyHidden);
  CkptArm0(0, Alias_Shutdown);
  Alias_Startup();
  CkptArm0(0, FreeDecls);
  CinemaGraphDefault("aliasItems", CINE_GRAPH_ITEMS);
  CinemaGraphDefault("aliasChans", CINE_GRAPH_CHANNELS);
  CinemaGraphDefault("parent", CINE_GRAPH_ITEMS | CINE_GRAPH_TREE);
  CinemaGraphDefault("source", CINE_GRAPH_ITEMS | CINE_GRAPH_TREE);
  gCine.startCount = 1;
  /* The class manager makes a runtime package for every "package2" server already listed
     (built-in ones outlive the scene core); a failure after it frees them again. */
  CkptArm0(0, Package_FreeAll);
  HostManageClass("package2", Package_ClassManager);
  if (!CineActionStartup())
    CkptRecover(KXe_STARTUPFAILED);
  gCine.changedChannel = DBtest("cinemachanged");
  CkptEnd();
  return 1;
}

/* Every scene's references are detached (undo suspended) before any scene
** is freed: a reference's action links listen on the referenced scene's
** actions, and the referenced scene may be freed first (an independent
** scene referring to a listed one, as an image loaded into it). */
static void DetachAllReferences(void) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  UndoSuspendBegin();
  CkptArm0(1, SuspendEndArm);
  ENode *lists[2] = {gCine.scenes.head, gCine.independents.head};
  for (ENode *head : lists)
    for (ENode *n = head; n->succ; n = n->succ) {
      Cinema *scene = (Cinema *)n;
      for (uint32_t i = 0; i < scene->xrefs.count; i++)
        Xref_Detach((CineXRef *)scene->xrefs.elements[i]);
    }
  CkptEnd();
}

/* The stops CinemaAtLastShutdown keeps, oldest first, each once, and whether
** the last shut-down is under way (it takes no more).  A fixed table: the
** stops are kept from shut-down paths, which must not allocate. */
enum { kLastStopRoom = 16 };
static void (*gLastStops[kLastStopRoom])(void);
static int32_t gLastStopCount;
static int32_t gLastStopping;

/* CinemaAtLastShutdown: see item.h. */
int32_t CinemaAtLastShutdown(void (*stop)(void)) {
  if (!stop || gCine.startCount <= 0 || gLastStopping)
    return 0;
  for (int32_t i = 0; i < gLastStopCount; i++)
    if (gLastStops[i] == stop)
      return 1;
  if (gLastStopCount == kLastStopRoom)
    CkptThrow(KXe_OUTOFMEMORY);
  gLastStops[gLastStopCount++] = stop;
  return 1;
}

/* Runs the kept stops newest first. */
static void RunLastStops(void) {
  while (gLastStopCount > 0) {
    void (*stop)(void) = gLastStops[--gLastStopCount];
    gLastStops[gLastStopCount] = NULL;
    stop();
  }
}

/* CinemaShutdown: see item.h.  The undo history must hold nothing of the
** scene core any more (clear it first). */
void CinemaShutdown(void) {
  if (gCine.startCount <= 0)
    return;
  if (--gCine.startCount > 0)
    return;
  gCine.startCount = 1;
  gLastStopping = 1;
  Alias_Shutdown();
  File_Shutdown();
  DetachAllReferences();
  /* Scenes still open (a destruction that failed) go before the actions
  ** stop: their evaluation blocks hold instances of the modifier
  ** definitions that stopping the actions frees. */
  ENode *n;
  while ((n = RemHead(&gCine.scenes)) != NULL) {
    ((Cinema *)n)->linked = 0;
    Scene_Free((Cinema *)n);
  }
  while ((n = RemHead(&gCine.independents)) != NULL)
    Scene_Free((Cinema *)n);
  gCine.root = NULL;
  CineActionShutdown();
  PMapDestroy(gCine.hidden);
  gCine.hidden = NULL;
  Type_FreeAll();
  Package_FreeAll();
  PackageDef_FreeAll();
  Graph_FreeDecls();
  StringFree(gCine.untitled);
  StringFree(gCine.defaultFormat);
  RunLastStops();
  GlobalPortAcquire(CINE_DB_PORT, NULL, NULL, NULL);
  GlobalPortAcquire(CINE_EVAL_PORT, NULL, NULL, NULL);
  HyGraphShutdown();
  XConShutdown();
  GradientShutdown();
  HostShutdown();
  ExoTypeShutdown();
  memset(&gCine, 0, sizeof gCine);
  gLastStopping = 0;
}

/* ---- Accessors and flux states -------------------------------------------------------------------------------- */

uint32_t CinemaItemRootType(Cinema *scene) { return scene ? scene->rootType : 0; }
Port *CinemaPort(Cinema *scene) { return scene ? scene->port : NULL; }
XObject CinemaToExport(Cinema *scene) { return scene ? XObjectAddRef(scene->object) : NULL; }
XObject CinemaAsXObject(Cinema *scene) { return scene ? scene->object : NULL; }
CineActionData *CineGetActionData(Cinema *scene) { return scene ? scene->actionData : NULL; }

int32_t CinemaSetupState(Cinema *scene) {
  CineAction *edit = CineActionGetDefault(scene, CINE_ACTION_EDIT);
  CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
  return edit && setup && CineActionFirstParent(edit) == setup;
}

const char *CinemaFilename(Cinema *scene) { return scene ? scene->fileName : NULL; }
const char *CinemaFileFormat(Cinema *scene) { return scene ? scene->format : NULL; }
const char *CinemaFileDate(Cinema *scene) { return scene ? scene->fileDate : NULL; }
XObject CinemaLoaderOptions(Cinema *scene) { return scene ? scene->loaderOptions : NULL; }
uint32_t CinemaLoadFlags(Cinema *scene) { return scene ? scene->loadFlags : 0; }
int32_t CinemaPostLoadIsImport(Cinema *scene) { return scene ? (int32_t)scene->import : 0; }

int32_t CinemaInFlux(Cinema *scene) {
  if (!scene)
    return 0;
  if (scene->loading)
    return 2;
  return scene->batchDepth || scene->remodeling ? 1 : 0;
}

int32_t CinemaIsRemodeling(Cinema *scene) { return scene ? (int32_t)scene->remodeling : 0; }

void CinemaSetRemodeling(Cinema *scene, int32_t on) {
  if (!scene)
    return;
  scene->remodeling = on ? 1 : 0;
  Cinema_OutEvent(scene, on ? CINE_EV_REMODEL_BEGIN : CINE_EV_REMODEL_END, scene);
}

void CinemaSetLoading(Cinema *scene, uint32_t value) {
  if (scene)
    scene->loading = value;
}

void CinemaSetQuiet(Cinema *scene, uint32_t value) {
  if (scene)
    scene->quiet = value;
}

uint32_t Cinema_QuietEvent(Cinema *scene) { return scene ? scene->quiet : 0; }

void CinemaResetInFlux(void) {
  for (ENode *n = gCine.scenes.head; n->succ; n = n->succ) {
    Cinema *scene = (Cinema *)n;
    scene->batchDepth = 0;
    scene->remodeling = 0;
    scene->removalBatch = NULL;
  }
}

void CinemaResetEnumStacks(CinemaReportFunc report) {
  for (ENode *n = gCine.scenes.head; n->succ; n = n->succ) {
    Cinema *scene = (Cinema *)n;
    if (scene->enumDepth != -1) {
      DBLprintf(1, "unbalanced enum stacks %d\n", scene->enumDepth);
      char text[400];
      snprintf(text, sizeof text, "%d enumerators left allocated in %s.\n", scene->enumDepth + 1,
               CinemaFriendlyFilename(scene, 0));
      if (report)
        report("DEBUG INFO", "Cinema enumeration stack unbalanced!", text);
      scene->enumDepth = -1;
    }
    if (scene->batchDepth) {
      if (report)
        report("DEBUG INFO", "inFlux reset", NULL);
      scene->batchDepth = 0;
    }
    if (scene->remodeling) {
      if (report)
        report("DEBUG INFO", "remodeling reset", NULL);
      scene->remodeling = 0;
    }
  }
}

/* ---- Tags ------------------------------------------------------------------------------------------------------ */

static int CompareTags(const void *a, const void *b) {
  uint32_t x = ((const CinemaTag *)a)->code, y = ((const CinemaTag *)b)->code;
  return x < y ? -1 : x > y ? 1 : 0;
}

static int32_t TagSearch(Cinema *scene, uint32_t code) {
  CinemaTag key = {code, NULL};
  return OrdSearch(&scene->tags, &key, CompareTags);
}

const char *CinemaGetTag(Cinema *scene, uint32_t code) {
  if (!scene)
    return NULL;
  int32_t i = TagSearch(scene, code);
  return i >= 0 ? ((CinemaTag *)scene->tags.elements[i])->value : NULL;
}

/* CinemaSetTag: see item.h.  Opens a frame: 1, or 0 after a failure. */
int32_t CinemaSetTag(Cinema *scene, uint32_t code, const char *value) {
  CINE_THREAD("CinemaSetTag");
  if (!scene)
    return 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  int32_t i = TagSearch(scene, code);
  if (value && i >= 0) {
    UndoableSetString(&((CinemaTag *)scene->tags.elements[i])->value, value);
  } else if (value) {
    CinemaTag *tag = (CinemaTag *)StdAlloc(sizeof(CinemaTag));
    CkptArm2PS(0, StdFreeArm, tag, sizeof(CinemaTag));
    tag->code = code;
    tag->value = StringCopy(value);
    CkptArm1(0, StringFreeArm, tag->value);
    UndoableOrdInsert(&scene->tags, tag, CompareTags, 0, FreeTag);
  } else if (i >= 0) {
    UndoableOrdRemove(&scene->tags, i, FreeTag);
  }
  CkptEnd();
  return 1;
}

int32_t CinemaNumTags(Cinema *scene) { return scene ? (int32_t)scene->tags.count : 0; }

uint32_t CinemaTagByIndex(Cinema *scene, int32_t index, const char **value) {
  if (!scene || index < 0 || (uint32_t)index >= scene->tags.count)
    return 0;
  CinemaTag *tag = (CinemaTag *)scene->tags.elements[index];
  if (value)
    *value = tag->value;
  return tag->code;
}

/* ---- Extra data --------------------------------------------------------------------------------------------------- */

Xtra *CinemaAllocXtra(Cinema *scope, int32_t size) {
  return XtraAlloc(CINE_XTRA_SCENE, scope, size, NULL, NULL);
}

Xtra *CinemaAllocXtraF(Cinema *scope, int32_t size, XtraFreeFunc free, void *data) {
  return XtraAlloc(CINE_XTRA_SCENE, scope, size, free, data);
}

/* ---- Naming --------------------------------------------------------------------------------------------------------- */

static const char *const kWithName[5] = {"%s (%d)", "%s(%d)", "%s %d", "%s_%d", "%s%d"};
static const char *const kAlone[5] = {" (%d)", "(%d)", " %d", "_%d", "%d"};

/* CinemaSetIndexStyle: a style from 0 to 4 replaces the current one (any
** other changes nothing); every cached unique name with a suffix is dropped
** (0x12008 for its item) so that it is rebuilt in the new style. */
void CinemaSetIndexStyle(int32_t style) {
  if (style < 0 || style > 4)
    return;
  gCine.indexStyle = style;
  /* Before the first start-up the scene list is not made yet. */
  for (ENode *n = gCine.scenes.head; n && n->succ; n = n->succ) {
    Cinema *scene = (Cinema *)n;
    for (uint32_t s = 0; s < scene->itemSlots.count; s++) {
      CineItemSlot *slot = (CineItemSlot *)scene->itemSlots.elements[s];
      for (uint32_t i = 0; slot && i < slot->items.count; i++) {
        CineItem *item = (CineItem *)slot->items.elements[i];
        if (item->uniqueIndex == 1 || !item->uniqueName)
          continue;
        Name_Forget(scene, item);
        scene->uniqueComplete = 0;
        scene->nextIndexesValid = 0;
        Cinema_OutEvent(scene, CINE_EV_ITEM_NAME, item);
      }
    }
  }
}

int32_t CinemaIndexStyle(void) { return gCine.indexStyle; }

const char *CinemaAppendIndexDS(DString *ds, const char *name, int32_t index) {
  if (index == 1)
    DStringSet(ds, name);
  else
    DSprintf(ds, kWithName[gCine.indexStyle], name ? name : "", index);
  return DStringString(ds);
}

char *CinemaAppendIndex(const char *name, int32_t index, char *buffer, int32_t size) {
  DString ds;
  DStringInit(&ds);
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  CkptArm1(1, DStringFreeArm, &ds);
  CinemaAppendIndexDS(&ds, name, index);
  KxResult code = DStringGet(&ds, buffer, size);
  CkptEnd();
  return KX_FAILED(code) ? NULL : buffer;
}

char *CinemaAppendIndexRaw(char *buffer, int32_t index) {
  if (!buffer)
    return NULL;
  if (index == 1)
    buffer[0] = 0;
  else
    sprintf(buffer, kAlone[gCine.indexStyle], index);
  return buffer;
}

char *CinemaRemoveIndex(char *name) {
  if (!name)
    return name;
  size_t n = strlen(name);
  if (n > 3 && !isdigit((unsigned char)name[n - 1]) && !isdigit((unsigned char)name[n - 2]) &&
      !isdigit((unsigned char)name[n - 3]))
    return name;
  while (n > 0) {
    unsigned char c = (unsigned char)name[n - 1];
    if (c < 1 || c > 127 || isalpha(c))
      break;
    name[--n] = 0;
  }
  return name;
}

void CinemaDefineStrings(const char *untitled) {
  StringSwap(&gCine.untitled, untitled ? untitled : "untitled");
}

/* CinemaFriendlyFilename: see item.h.  Raises as RollBuf. */
const char *CinemaFriendlyFilename(Cinema *scene, int32_t flags) {
  if (!scene)
    return NULL;
  DString ds;
  DStringInit(&ds);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(1, DStringFreeArm, &ds);
  if (!scene->fileName || !*scene->fileName) {
    CinemaAppendIndexDS(&ds, gCine.untitled, (int32_t)scene->untitledNumber);
  } else {
    FileParseNameDS(scene->fileName, &ds, NULL);
    const char *dot = (flags & 2) ? FileExtension(DStringString(&ds)) : NULL;
    if (dot) {
      int32_t at = (int32_t)(dot - DStringString(&ds));
      DStringReplace(&ds, "", at, DStringLength(&ds) - at);
    }
  }
  if ((flags & 1) && CinemaHasChanged(scene))
    DStringAppend(&ds, "*");
  const char *text = RollBufCopy(DStringString(&ds));
  CkptEnd();
  return text;
}

/* ---- File name and format ---------------------------------------------------------------------------------------- */

/* The stored date becomes the file's date, or none. */
static void RefreshDate(Cinema *scene, const char *name) {
  DString ds;
  DStringInit(&ds);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, DStringFreeArm, &ds);
  if (name && FileDateStringDS(name, &ds))
    StringSwap(&scene->fileDate, DStringString(&ds));
  else
    StringSwap(&scene->fileDate, NULL);
  CkptEnd();
}

/* CinemaSetFilename: see item.h.  Raises. */
void CinemaSetFilename(Cinema *scene, const char *name) {
  CINE_THREAD("CinemaSetFilename");
  if (!scene || (!scene->fileName && !name))
    return;
  if (scene->fileName && name && strcmp(scene->fileName, name) == 0) {
    RefreshDate(scene, name);
    return;
  }
  Cinema_UndoableEvent(0, scene, CINE_EV_SCENE_FILE, scene);
  UndoableSetString(&scene->fileName, name);
  RefreshDate(scene, name);
  Cinema_UndoableEvent(1, scene, CINE_EV_SCENE_FILE, scene);
}

/* CinemaSetFileFormat: see item.h.  Raises. */
void CinemaSetFileFormat(Cinema *scene, const char *format) {
  CINE_THREAD("CinemaSetFileFormat");
  if (!scene)
    return;
  if (scene->format == format || (scene->format && format && strcmp(scene->format, format) == 0))
    return;
  UndoableSetString(&scene->format, format);
  if (!scene->fileName || strlen(scene->fileName) > 1000 || !format)
    return;
  const char *extension = FileTypeLookup("scene", format, 2);
  if (!extension)
    return;
  DString ds;
  DStringInit(&ds);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, DStringFreeArm, &ds);
  DStringSet(&ds, scene->fileName);
  if (FileSetExtensionDS(&ds, extension))
    CinemaSetFilename(scene, DStringString(&ds));
  CkptEnd();
}

const char *CinemaDefaultFormat(void) { return gCine.defaultFormat; }

void CinemaSetDefaultFormat(const char *format) {
  StringSwap(&gCine.defaultFormat, format ? format : "$Cinema");
}

/* ---- Packages and graphs of a scene ---------------------------------------------------------------------------- */

/* CinemaPackageList: see item.h.  Raises 0x80000002 (the cache stays
** invalid). */
Ord *CinemaPackageList(Cinema *scene) {
  if (!scene)
    return NULL;
  if (scene->usedPackagesValid)
    return &scene->usedPackages;
  scene->usedPackages.count = 0;
  for (uint32_t s = 0; s < scene->itemSlots.count; s++) {
    CineItemSlot *slot = (CineItemSlot *)scene->itemSlots.elements[s];
    for (uint32_t i = 0; slot && i < slot->items.count; i++) {
      CineItem *item = (CineItem *)slot->items.elements[i];
      for (ENode *n = item->data->insts.head; n->succ; n = n->succ) {
        CinePackageInst *inst = (CinePackageInst *)n;
        if (i > 0 && inst == item->data->ownInst)
          break;
        OrdInsertUnique(&scene->usedPackages, inst->package, NULL);
      }
    }
  }
  scene->usedPackagesValid = 1;
  return &scene->usedPackages;
}

int32_t CinemaSubgraphCleanup(Cinema *scene) {
  for (uint32_t g = 0; scene && g < scene->graphs.count; g++)
    HyGraphCleanupSublinks(((CinemaGraph *)scene->graphs.elements[g])->graph);
  return 0;
}
