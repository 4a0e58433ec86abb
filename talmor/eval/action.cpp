/*
** Action records: creation and destruction as undoable steps, types,
** unique names, parents and the action stack, the default actions, the
** "ACTI" extra data and the links of scene references.
**
** Everything here runs on the scene thread.  Every change is an undoable
** step whose one apply callback takes the direction code and leaves the
** next one (Act_Toggle), handed to the scene core's undo toggling
** (Cine_ApplyOwned) so that a failing hand-over releases the step.
*/
#include <stdio.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/undo.h>

#include "eval/evalint.h"
#include "item/itemint.h"

/* ---- Records ---------------------------------------------------------------------------------- */

static uint32_t HashEntry(const void *entry) {
  const ActValue *v = (const ActValue *)entry;
  return Act_Hash(v->item, ActValue_Channel(v));
}

static void FreeValueEntry(void *entry) { Act_FreeValue((ActValue *)entry); }

/* Frees the record with its values, ports, lists and name; its layers go
** with it when they are not in the action list themselves.  (A mask is an
** action of its own: the list or its own undo step frees it.) */
void Act_FreeDeep(CineAction *action) {
  if (!action)
    return;
  for (uint32_t i = 0; i < action->layers.count; i++) {
    CineAction *layer = (CineAction *)action->layers.elements[i];
    if (layer && !layer->inList && layer->owner == action)
      Act_FreeDeep(layer);
  }
  if (action->values) {
    HashFlush(action->values, FreeValueEntry);
    HashDestroy(action->values);
  }
  PortDestroy(action->valuePort);
  PortDestroy(action->port);
  OrdFree(&action->layers);
  OrdFree(&action->parents);
  OrdFree(&action->children);
  OrdFree(&action->dependents);
  StringFree(action->name);
  FreeHeap(action, sizeof(CineAction));
}

static void FreeDeepArm(void *action) { Act_FreeDeep((CineAction *)action); }

int32_t Act_InScene(CineAction *action, Cinema *scene) {
  return action && action->data && action->data->scene == scene;
}

/* Links the action (and then its layers, so they come before it) into the
** list and the group. */
static void LinkIn(CineAction *action) {
  CineActionData *data = action->data;
  if (!action->inList) {
    AddHead(&data->actions, &action->node);
    action->inList = 1;
    if (data->group && !action->xtra)
      XConAddItem(data->group, action);
  }
  for (uint32_t i = 0; i < action->layers.count; i++)
    LinkIn((CineAction *)action->layers.elements[i]);
}

static void LinkOut(CineAction *action) {
  for (uint32_t i = 0; i < action->layers.count; i++)
    LinkOut((CineAction *)action->layers.elements[i]);
  if (action->inList) {
    Remove(&action->node);
    action->inList = 0;
    if (action->data->group)
      XConRemoveItem(action->data->group, action);
  }
}

/* The step adding an action (first code 1) or removing it (first code 0);
** edit, when set, hears 0x10C for every value the action holds. */
typedef struct ActionStep {
  CineAction *action;
  CineAction *edit;
  int32_t create;   /* the first code: 1 adds, 0 removes */
} ActionStep;

static void AnnounceHeld(CineAction *edit, CineAction *action) { Act_AnnounceFrom(edit, action, 0x10C); }

static void ActionApply(void *p, int32_t code, void *) {
  ActionStep *step = (ActionStep *)p;
  CineAction *action = step->action;
  Cinema *scene = action->data->scene;
  if (Act_Toggle(code)) {
    LinkIn(action);
    Cinema_OutEvent(scene, CINE_EV_ACTION_ADDED, action);
  } else {
    Cinema_OutEvent(scene, CINE_EV_ACTION_REMOVED, action);
    LinkOut(action);
  }
  AnnounceHeld(step->edit, action);
}

static void ActionFree(void *p, int32_t code) {
  ActionStep *step = (ActionStep *)p;
  if (code && !step->action->inList)
    Act_FreeDeep(step->action);
  FreeHeap(step, sizeof(ActionStep));
}

/* A step whose hand-over failed: the list is put back as it was. */
static void ActionUnwind(void *p) {
  ActionStep *step = (ActionStep *)p;
  if (step->create && step->action->inList)
    LinkOut(step->action);
  else if (!step->create && !step->action->inList)
    LinkIn(step->action);
  FreeHeap(p, sizeof(ActionStep));
}

/*
** Act_New: a new action of the scene (type 0, no name), linked in by an
** undoable step; with a parent, CineActionSetParent first.  Raises
** 0x80000002 and what the undo system raises; the record is freed then.
*/
CineAction *Act_New(Cinema *scene, CineAction *parent) {
  CineActionData *data = scene ? scene->actionData : NULL;
  if (!data)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CineAction *action = (CineAction *)StdAlloc(sizeof(CineAction));
  CkptArm1(0, FreeDeepArm, action);
  action->data = data;
  action->layersEnabled = 1;
  action->values = HashCreate(HashEntry);
  if (!action->values)
    CkptRecover(KXe_OUTOFMEMORY);
  action->valuePort = PortCreateNamed(action, NULL, NULL, "action values");
  action->port = PortCreateNamed(action, action, NULL, "action");
  PortAttach(action->valuePort, action, Act_ValuePortListener);
  Act_PortTranslator(action->port);
  ActionStep *step = (ActionStep *)StdAlloc(sizeof(ActionStep));
  step->action = action;
  step->create = 1;
  Cine_ApplyOwned(1, ActionApply, step, ActionFree, ActionUnwind);
  CkptEnd();
  /* From here the undo step owns the record. */
  if (parent)
    CineActionSetParent(action, parent);
  return action;
}

/*
** CineActionCreate: a new action of the scene at the head of its list,
** with the parent when one is given; undoable.  Null for a scene without
** action data or after a failure (passed to the caller's frame).
*/
CineAction *CineActionCreate(Cinema *scene, CineAction *parent) {
  CINE_THREAD("CineActionCreate");
  return Act_New(scene, parent);
}

/*
** CineActionDestroy: clears the action's parents, removes it from the
** parents of every action of the scene, then takes it and its layers out of
** the list (undoable); the edit default action announces each value the
** action held with 0x10C.  The record is freed when the step is dropped.
** A layer is removed from its owner as CineActionLayerRemoveByAction does
** (so that no owner names a freed layer).
*/
void CineActionDestroy(CineAction *action) {
  if (!action || !action->inList)
    return;
  CINE_THREAD("CineActionDestroy");
  /* A layer leaves its owner's list with it (and its mask goes). */
  if ((action->layerFlags & ACTL_LAYER) && action->owner &&
      OrdLookup(&action->owner->layers, action, NULL) >= 0) {
    CineActionLayerRemoveByAction(action->owner, action);
    return;
  }
  Act_Destroy(action);
}

/* The destruction itself: parents, the other actions' parents, then the
** removal step. */
void Act_Destroy(CineAction *action) {
  if (!action || !action->inList)
    return;
  CineActionData *data = action->data;
  CineActionClearParents(action);
  for (ENode *n = data->actions.head; n->succ; n = n->succ) {
    CineAction *other = (CineAction *)n;
    if (other != action && OrdLookup(&other->parents, action, NULL) >= 0)
      CineActionRemoveParent(other, action);
  }
  ActionStep *step = (ActionStep *)StdAlloc(sizeof(ActionStep));
  step->action = action;
  step->edit = data->edit != action ? data->edit : NULL;
  Cine_ApplyOwned(0, ActionApply, step, ActionFree, ActionUnwind);
}

/* ---- Simple fields ------------------------------------------------------------------------------ */

int32_t CineActionType(CineAction *action) { return action ? action->type : 0; }

/* Sends 0x10A (no item) and then scene event 0x8005 for the action. */
void Act_AnnounceType(CineAction *action) {
  Act_SendAll(action, NULL, 0, 0x10A);
  Cinema_OutEvent(action->data->scene, CINE_EV_ACTION_TYPE, action);
}

/* CineActionSetType: stores the code at once (no undo step) and announces it. */
void CineActionSetType(CineAction *action, int32_t type) {
  if (!action)
    return;
  action->type = type;
  Act_AnnounceType(action);
}

const char *CineActionName(CineAction *action) { return action ? action->name : NULL; }

Cinema *CineActionContext(CineAction *action) {
  return action && action->data ? action->data->scene : NULL;
}

void CineActionStoreTime(CineAction *action, double time) {
  if (action)
    action->time = time;
}

double CineActionStoredTime(CineAction *action) { return action ? action->time : 0.0; }

CineAction *CineActionFirst(Cinema *scene) {
  CineActionData *data = scene ? scene->actionData : NULL;
  if (!data || !data->actions.head->succ)
    return NULL;
  return (CineAction *)data->actions.head;
}

CineAction *CineActionLast(Cinema *scene) {
  CineActionData *data = scene ? scene->actionData : NULL;
  if (!data || !data->actions.tailPred->pred)
    return NULL;
  return (CineAction *)data->actions.tailPred;
}

CineAction *CineActionNext(CineAction *action) {
  if (!action || !action->inList || !action->node.succ->succ)
    return NULL;
  return (CineAction *)action->node.succ;
}

CineAction *CineActionPrev(CineAction *action) {
  if (!action || !action->inList || !action->node.pred->pred)
    return NULL;
  return (CineAction *)action->node.pred;
}

/* CineActionLookup: the action of the scene with the name, ignoring ASCII
** case; null for a null name. */
CineAction *CineActionLookup(Cinema *scene, const char *name) {
  CineActionData *data = scene ? scene->actionData : NULL;
  if (!data || !name)
    return NULL;
  for (ENode *n = data->actions.head; n->succ; n = n->succ) {
    CineAction *a = (CineAction *)n;
    if (a->name && strcasecmp(a->name, name) == 0)
      return a;
  }
  return NULL;
}

int32_t CineActionNameIsInternal(const char *name) {
  static const char *const kInternal[] = {"setup", "scene", "edit", "OverrideMask"};
  if (!name)
    return 0;
  for (const char *k : kInternal)
    if (strcasecmp(name, k) == 0)
      return 1;
  return 0;
}

/* ---- Unique names ------------------------------------------------------------------------------ */

/* The counter of a name ending in " (digits)" (at most 9 digits): the
** length of the base before " (", or -1 when the name has no counter. */
static int32_t SplitCounter(const char *name, int32_t *counter) {
  size_t n = strlen(name);
  if (n < 4 || name[n - 1] != ')')
    return -1;
  size_t close = n - 1;
  size_t open = close;
  while (open > 0 && name[open - 1] >= '0' && name[open - 1] <= '9')
    open--;
  size_t digits = close - open;
  if (digits == 0 || digits > 9 || open < 2 || name[open - 1] != '(' || name[open - 2] != ' ')
    return -1;
  int32_t value = 0;
  for (size_t i = open; i < close; i++)
    value = value * 10 + (name[i] - '0');
  *counter = value;
  return (int32_t)(open - 2);
}

/* Formats "base (counter)" into buffer (256 bytes), shortening the base
** (never the counter) when the whole does not fit. */
static void FormatCounted(char *buffer, const char *base, int32_t baseLength, int32_t counter) {
  char tail[24];
  int tailLength = snprintf(tail, sizeof tail, " (%d)", counter);
  int32_t room = 255 - tailLength;
  int32_t keep = baseLength < room ? baseLength : room;
  /* Do not cut a multi-byte character in two. */
  while (keep > 0 && keep < baseLength && ((unsigned char)base[keep] & 0xC0) == 0x80)
    keep--;
  memcpy(buffer, base, (size_t)keep);
  memcpy(buffer + keep, tail, (size_t)tailLength + 1);
}

namespace {
typedef struct NameStep {
  CineAction *action;
  char *name;
  uint32_t swapped;
} NameStep;
}  // namespace

static void NameApply(void *p, int32_t code, void *) {
  NameStep *step = (NameStep *)p;
  Act_Toggle(code);
  char *held = step->action->name;
  step->action->name = step->name;
  step->name = held;
  step->swapped = !step->swapped;
  Act_SendAll(step->action, NULL, 0, 0x102);
  Cinema_OutEvent(step->action->data->scene, CINE_EV_ACTION_RENAMED, step->action);
}

static void NameFree(void *p, int32_t) {
  NameStep *step = (NameStep *)p;
  StringFree(step->name);
  FreeHeap(step, sizeof(NameStep));
}

static void NameUnwind(void *p) {
  NameStep *step = (NameStep *)p;
  if (step->swapped) {
    char *held = step->action->name;
    step->action->name = step->name;
    step->name = held;
  }
  NameFree(p, 0);
}

/* A step holding a copy of the name; raises 0x80000002 (nothing kept). */
static NameStep *NewNameStep(CineAction *action, const char *name) {
  NameStep *step = (NameStep *)StdAlloc(sizeof(NameStep));
  step->action = action;
  if (CKPT_BEGIN()) {
    FreeHeap(step, sizeof(NameStep));
    CkptPropagate();
    return NULL;
  }
  step->name = StringCopy(name);
  CkptEnd();
  return step;
}

/*
** CineActionSetName: the name made unique in the scene (" (n)" appended or
** counted up), stored by an undoable step that sends 0x102 and scene event
** 0x8006.  A null name is refused.  Raises 0x80000002.
*/
void CineActionSetName(CineAction *action, const char *name) {
  if (!action || !name)
    return;
  CINE_THREAD("CineActionSetName");
  Cinema *scene = action->data->scene;
  char buffer[256];
  const char *chosen = name;
  if (CineActionLookup(scene, name)) {
    int32_t counter = 1;
    int32_t baseLength = SplitCounter(name, &counter);
    if (baseLength < 0) {
      baseLength = (int32_t)strlen(name);
      counter = 1;
    } else {
      counter++;
    }
    FormatCounted(buffer, name, baseLength, counter);
    while (CineActionLookup(scene, buffer))
      FormatCounted(buffer, name, baseLength, ++counter);
    chosen = buffer;
  }
  Cine_ApplyOwned(1, NameApply, NewNameStep(action, chosen), NameFree, NameUnwind);
}

/* Names the action from the text made unique (layers, masks, copies). */
void Act_NameFrom(CineAction *action, const char *name) { CineActionSetName(action, name); }

/* ---- Parents ---------------------------------------------------------------------------------- */

int32_t CineActionParentCount(CineAction *action) { return action ? (int32_t)action->parents.count : 0; }

CineAction *CineActionParentByIndex(CineAction *action, int32_t index) {
  if (!action || index < 0 || (uint32_t)index >= action->parents.count)
    return NULL;
  return (CineAction *)action->parents.elements[index];
}

CineAction *CineActionFirstParent(CineAction *action) { return CineActionParentByIndex(action, 0); }
CineAction *CineActionParent(CineAction *action) { return CineActionParentByIndex(action, 0); }

int32_t CineActionIsParent(CineAction *action, CineAction *candidate) {
  return action && candidate && OrdLookup(&action->parents, candidate, NULL) >= 0;
}

/* CineActionSearchForParent: 1 when the candidate is the action itself or
** one of its ancestors (depth first over parent order, each action once). */
int32_t CineActionSearchForParent(CineAction *action, CineAction *candidate) {
  if (!action || !candidate)
    return 0;
  if (action == candidate)
    return 1;
  Ord seen = {NULL, 0, 0};
  Ord todo = {NULL, 0, 0};
  volatile int32_t found = 0;
  if (CKPT_BEGIN()) {
    OrdFree(&seen);
    OrdFree(&todo);
    CkptPropagate();
    return 0;
  }
  CkptArm1(1, Cine_OrdFreeArm, &seen);
  CkptArm1(1, Cine_OrdFreeArm, &todo);
  OrdAppend(&todo, action);
  while (!found && todo.count) {
    CineAction *a = (CineAction *)OrdPop(&todo);
    if (!OrdInsertUnique(&seen, a, NULL))
      continue;
    for (int32_t i = (int32_t)a->parents.count - 1; i >= 0; i--) {
      CineAction *p = (CineAction *)a->parents.elements[i];
      if (p == candidate) {
        found = 1;
        break;
      }
      OrdAppend(&todo, p);
    }
  }
  CkptEnd();
  return found;
}

/* A parent-list step: the action's parents swap with the held list. */
typedef struct ParentStep {
  CineAction *action;
  Ord other;           /* the list not in use */
  int32_t announceAfter; /* adding: the new parents' values hear 0x10C after */
  int32_t announceBefore; /* removing: the current parents' values hear 0x10C before */
  int32_t swapped;        /* the lists are swapped (an odd number of applications) */
} ParentStep;

static void AnnounceParents(CineAction *action) {
  for (uint32_t i = 0; i < action->parents.count; i++) {
    CineAction *p = (CineAction *)action->parents.elements[i];
    if (p->type != CINE_ACTION_SETUP)
      Act_AnnounceValues(p, 0x10C);
  }
}

/* After every parent change: the stacks of the scene and of the scenes
** that reference it, 0x101 on the action and scene event 0x8004. */
static void ParentsChanged(CineAction *action) {
  Act_RebuildScene(action->data->scene);
  Act_SendAll(action, NULL, 0, 0x101);
  Cinema_OutEvent(action->data->scene, CINE_EV_ACTION_PARENTS, action);
}

static void ParentApply(void *p, int32_t code, void *) {
  ParentStep *step = (ParentStep *)p;
  int32_t forward = Act_Toggle(code);
  CineAction *action = step->action;
  if (step->announceBefore)
    AnnounceParents(action);
  Ord held = action->parents;
  action->parents = step->other;
  step->other = held;
  step->swapped = !step->swapped;
  ParentsChanged(action);
  if (step->announceAfter && forward)
    AnnounceParents(action);
}

static void ParentFree(void *p, int32_t) {
  ParentStep *step = (ParentStep *)p;
  OrdFree(&step->other);
  FreeHeap(step, sizeof(ParentStep));
}

/* A step whose hand-over failed: the parents are put back as they were. */
static void ParentUnwind(void *p) {
  ParentStep *step = (ParentStep *)p;
  if (step->swapped) {
    Ord held = step->action->parents;
    step->action->parents = step->other;
    step->other = held;
    Act_RebuildScene(step->action->data->scene);
  }
  ParentFree(p, 0);
}

/* Applies the new parent list (a copy of which the step holds). */
static void ApplyParents(CineAction *action, const Ord *list, int32_t after, int32_t before) {
  ParentStep *step = (ParentStep *)StdAlloc(sizeof(ParentStep));
  step->action = action;
  step->announceAfter = after;
  step->announceBefore = before;
  if (CKPT_BEGIN()) {
    ParentFree(step, 0);
    CkptPropagate();
    return;
  }
  OrdCopy(&step->other, list);
  CkptEnd();
  Cine_ApplyOwned(1, ParentApply, step, ParentFree, ParentUnwind);
}

/* CineActionClearParents: undoable; nothing when the action has none. */
void CineActionClearParents(CineAction *action) {
  if (!action || !action->parents.count)
    return;
  Ord none = {NULL, 0, 0};
  ApplyParents(action, &none, 0, 0);
}

/*
** CineActionAddParent: 1 when the parent was added (at index 0 with front
** set, else at the end); 0 for the action itself, a parent already held or
** one that would close a cycle (the action is among the parent's
** ancestors).  Undoable.
*/
int32_t CineActionAddParent(CineAction *action, CineAction *parent, int32_t front) {
  if (!action || !parent || action == parent || CineActionIsParent(action, parent))
    return 0;
  if (CineActionSearchForParent(parent, action))
    return 0;
  CINE_THREAD("CineActionAddParent");
  Ord list = {NULL, 0, 0};
  if (CKPT_BEGIN()) {
    OrdFree(&list);
    CkptPropagate();
    return 0;
  }
  CkptArm1(1, Cine_OrdFreeArm, &list);
  OrdCopy(&list, &action->parents);
  if (front)
    OrdInsertX(&list, parent, 0);
  else
    OrdAppend(&list, parent);
  ApplyParents(action, &list, 1, 0);
  CkptEnd();
  return 1;
}

/* CineActionSetParent: clears the parents, then adds the parent (null only
** clears); 1 when added. */
int32_t CineActionSetParent(CineAction *action, CineAction *parent) {
  if (!action)
    return 0;
  CineActionClearParents(action);
  return parent ? CineActionAddParent(action, parent, 0) : 0;
}

/* CineActionRemoveParent: 1 when the parent was one and is removed. */
int32_t CineActionRemoveParent(CineAction *action, CineAction *parent) {
  if (!action || !parent)
    return 0;
  int32_t at = OrdLookup(&action->parents, parent, NULL);
  if (at < 0)
    return 0;
  Ord list = {NULL, 0, 0};
  if (CKPT_BEGIN()) {
    OrdFree(&list);
    CkptPropagate();
    return 0;
  }
  CkptArm1(1, Cine_OrdFreeArm, &list);
  OrdCopy(&list, &action->parents);
  OrdRemove(&list, NULL, at);
  ApplyParents(action, &list, 0, 1);
  CkptEnd();
  return 1;
}

/* ---- The action stack -------------------------------------------------------------------------- */

static void AddChildUp(CineAction *child, CineAction *parent, int32_t depth) {
  if (depth > 4096)
    return;
  OrdInsertUnique(&parent->children, child, NULL);
  for (uint32_t i = 0; i < parent->parents.count; i++)
    AddChildUp(child, (CineAction *)parent->parents.elements[i], depth + 1);
}

/*
** CineActionBuildOrder / CineActionRebuildStack: rebuilds the children
** lists, the stack and the governing default types of the edit action's
** scene (nothing for the root scene).  Raises 0x80000002.
*/
void CineActionBuildOrder(CineAction *edit) {
  if (!edit || !edit->data)
    return;
  CineActionData *data = edit->data;
  Cinema *scene = data->scene;
  if (scene == CinemaGetRoot())
    return;
  for (ENode *n = data->actions.head; n->succ; n = n->succ)
    ((CineAction *)n)->children.count = 0;
  for (ENode *n = data->actions.head; n->succ; n = n->succ) {
    CineAction *a = (CineAction *)n;
    for (uint32_t i = 0; i < a->parents.count; i++)
      AddChildUp(a, (CineAction *)a->parents.elements[i], 0);
  }
  data->stack.count = 0;
  if (!data->edit)
    return;
  OrdAppend(&data->stack, data->edit);
  Cinema *current = scene;
  int32_t setup = CinemaSetupState(scene);
  for (uint32_t k = 0; k < data->stack.count; k++) {
    CineAction *c = (CineAction *)data->stack.elements[k];
    if (c->data->scene != current) {
      current = c->data->scene;
      setup = CinemaSetupState(current);
    }
    for (uint32_t i = 0; i < c->parents.count; i++) {
      CineAction *p = (CineAction *)c->parents.elements[i];
      if (setup && p->type == CINE_ACTION_SCENE)
        continue;
      if (OrdLookup(&data->stack, p, NULL) < 0)
        OrdAppend(&data->stack, p);
    }
  }
  int32_t running = CINE_ACTION_EDIT;
  for (uint32_t k = 0; k < data->stack.count; k++) {
    CineAction *c = (CineAction *)data->stack.elements[k];
    if (c == data->scene1)
      running = CINE_ACTION_SCENE;
    else if (c == data->setup)
      running = CINE_ACTION_SETUP;
    c->baseType = running;
  }
}

void CineActionRebuildStack(CineAction *edit) { CineActionBuildOrder(edit); }

static int32_t RebuildParentsOf(void *, Cinema *scene) {
  if (scene->actionData)
    CineActionBuildOrder(scene->actionData->edit);
  return 0;
}

/* The stack of the scene and of every scene that references it. */
void Act_RebuildScene(Cinema *scene) {
  if (!scene || !scene->actionData)
    return;
  CineActionBuildOrder(scene->actionData->edit);
  CineSubCinemaEnumParents(scene, RebuildParentsOf, NULL, 0);
}

int32_t CineActionStackCount(Cinema *scene) {
  return scene && scene->actionData ? (int32_t)scene->actionData->stack.count : 0;
}

CineAction *CineActionStackByIndex(Cinema *scene, int32_t index) {
  CineActionData *data = scene ? scene->actionData : NULL;
  if (!data || index < 0 || (uint32_t)index >= data->stack.count)
    return NULL;
  return (CineAction *)data->stack.elements[index];
}

int32_t CineActionBaseType(CineAction *action) { return action ? action->baseType : 0; }

/* ---- Action data and the default actions ------------------------------------------------------- */

static void RemoveGroupArm(void *group) { XConRemoveGroup((XConGroup *)group, 1); }
static void BlockDestroyArm(void *block) { CineEvalBlockDestroy((CineEvalBlock *)block); }

/* CineActionDataCreate: empty action data of the scene with its "ACTI"
** group and evaluation block; raises 0x80000002 (nothing kept). */
CineActionData *CineActionDataCreate(Cinema *scene) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CineActionData *data = (CineActionData *)StdAlloc(sizeof(CineActionData));
  CkptArm2PS(0, StdFreeArm, data, sizeof(CineActionData));
  data->scene = scene;
  NewList(&data->actions);
  if (gEval.actionCon) {
    data->group = XConAddGroup(gEval.actionCon, scene);
    CkptArm1(0, RemoveGroupArm, data->group);
  }
  data->block = CineEvalBlockCreate(scene);
  CkptArm1(0, BlockDestroyArm, data->block);
  if (scene && scene->port)
    PortAttach(scene->port, data, CineActionDataListener);
  CkptEnd();
  return data;
}

/* CineActionDataDestroy: the evaluation block, the reference links, every
** action of the list with its values, then the group; null does nothing. */
void CineActionDataDestroy(CineActionData *data) {
  if (!data)
    return;
  if (data->scene && data->scene->port)
    PortDetach(data->scene->port, data);
  CineEvalBlockDestroy(data->block);
  for (uint32_t i = 0; i < data->xrefLinks.count; i++) {
    ActionXRefLink *link = (ActionXRefLink *)data->xrefLinks.elements[i];
    if (link->target)
      PortDetach(link->target->port, link);
    FreeHeap(link, sizeof(ActionXRefLink));
  }
  OrdFree(&data->xrefLinks);
  if (data->group)
    XConRemoveGroup(data->group, 1);
  /* Layers and masks still in the list are freed by the list, once. */
  for (ENode *n = data->actions.head; n->succ; n = n->succ) {
    CineAction *a = (CineAction *)n;
    for (uint32_t i = 0; i < a->layers.count; i++)
      if (((CineAction *)a->layers.elements[i])->inList)
        a->layers.elements[i] = NULL;
    if (a->mask && a->mask->inList)
      a->mask = NULL;
  }
  ENode *n;
  while ((n = RemHead(&data->actions)) != NULL) {
    ((CineAction *)n)->inList = 0;
    ((CineAction *)n)->xtra = NULL;
    Act_FreeDeep((CineAction *)n);
  }
  OrdFree(&data->stack);
  FreeHeap(data, sizeof(CineActionData));
}

static CineAction *NewDefault(Cinema *scene, CineAction *parent, const char *name, int32_t type) {
  CineAction *action = Act_New(scene, parent);
  if (!action)
    return NULL;
  action->name = StringCopy(name);
  action->type = type;
  Act_AnnounceType(action);
  return action;
}

/*
** CineActionCreateDefaults: "setup" (0), "scene" (1, parent setup) and
** "edit" (9, parent scene), then the stacks.  Called with undo suspended
** while the scene record is built; raises 0x80000002.
*/
void CineActionCreateDefaults(Cinema *scene) {
  CineActionData *data = scene ? scene->actionData : NULL;
  if (!data)
    return;
  /* The scene is not announced yet: nothing listens, and a scene is not
  ** changed by being made, so its change state is kept. */
  uint32_t quiet = scene->quiet, changed = scene->changed, absChange = scene->absChange;
  uint32_t absChangeInc = scene->absChangeInc;
  int32_t changedLast = scene->changedLast;
  scene->quiet = 1;
  data->setup = NewDefault(scene, NULL, "setup", CINE_ACTION_SETUP);
  data->scene1 = NewDefault(scene, data->setup, "scene", CINE_ACTION_SCENE);
  data->edit = NewDefault(scene, data->scene1, "edit", CINE_ACTION_EDIT);
  Act_RebuildScene(scene);
  scene->quiet = quiet;
  scene->changed = changed;
  scene->changedLast = changedLast;
  scene->absChange = absChange;
  scene->absChangeInc = absChangeInc;
}

CineAction *CineActionGetDefault(Cinema *scene, int32_t kind) {
  CineActionData *data = scene ? scene->actionData : NULL;
  if (!data)
    return NULL;
  switch (kind) {
    case CINE_ACTION_SETUP: return data->setup;
    case CINE_ACTION_SCENE: return data->scene1;
    case CINE_ACTION_EDIT: return data->edit;
    default: return NULL;
  }
}

/* ---- Extra data --------------------------------------------------------------------------------- */

/* The enumeration of "ACTI": every action of the scene's list. */
static void ActionXtraEnum(void *groupKey, XConItemFunc callback) {
  Cinema *scene = (Cinema *)groupKey;
  CineActionData *data = scene ? scene->actionData : NULL;
  if (!data)
    return;
  for (ENode *n = data->actions.head; n->succ; n = n->succ)
    callback(data->group, n);
}

void CineActionXtraEnum(void *groupKey, XConItemFunc callback) { ActionXtraEnum(groupKey, callback); }

/* CineActionAllocXtra(F): a slot of "ACTI" for the scene (null: every
** scene); raises as XtraAlloc. */
Xtra *CineActionAllocXtra(Cinema *owner, int32_t size) {
  return XtraAlloc((int32_t)0x41435449, owner, size, NULL, NULL);
}

Xtra *CineActionAllocXtraF(Cinema *owner, int32_t size, XtraFreeFunc release, void *data) {
  return XtraAlloc((int32_t)0x41435449, owner, size, release, data);
}

/* ---- Scene references ----------------------------------------------------------------------------- */

/* The forwarding listener on a referenced default action's port. */
static void XRefForward(void *key, void *, uint32_t code, uint64_t word) {
  ActionXRefLink *link = (ActionXRefLink *)key;
  const CineActionEvent *ev = (const CineActionEvent *)(uintptr_t)word;
  if (!ev || !ev->item || !link->xref)
    return;
  CineItem *ref = CineXRefReferenceItem(link->xref, ev->item);
  if (!ref)
    return;
  if (Act_TableFind(link->action, ref, ev->channel, 0x1E))
    return;
  Act_Send(link->action, ref, ev->channel, (int32_t)code, ev->first, ev->last,
           code != 0x107 && code != 0x109 && code != 0x10B);
}

void CineActionXRefForward(void *key, void *clientData, uint32_t code, uint64_t word) {
  XRefForward(key, clientData, code, word);
}

typedef struct LinkStep {
  ActionXRefLink *link;
  int32_t create;   /* the first code: 1 links a new record */
} LinkStep;

static void LinkApply(void *p, int32_t code, void *) {
  ActionXRefLink *link = ((LinkStep *)p)->link;
  if (Act_Toggle(code)) {
    Cinema *sub = CineXRefSubCinema(link->xref);
    link->target = CineActionGetDefault(sub, link->action->type);
    OrdAppend(&link->data->xrefLinks, link);
    link->linked = 1;
    if (link->target)
      PortAttach(link->target->port, link, XRefForward);
  } else {
    if (link->target)
      PortDetach(link->target->port, link);
    OrdRemoveElt(&link->data->xrefLinks, link);
    link->linked = 0;
  }
}

static void LinkFree(void *p, int32_t code) {
  LinkStep *step = (LinkStep *)p;
  if (code && !step->link->linked)
    FreeHeap(step->link, sizeof(ActionXRefLink));
  FreeHeap(step, sizeof(LinkStep));
}

/* A failed hand-over: a new link leaves the list and is freed, an unlinked
** one goes back. */
static void LinkUnwind(void *p) {
  LinkStep *step = (LinkStep *)p;
  ActionXRefLink *link = step->link;
  if (step->create) {
    if (link->linked) {
      if (link->target)
        PortDetach(link->target->port, link);
      OrdRemoveElt(&link->data->xrefLinks, link);
    }
    FreeHeap(link, sizeof(ActionXRefLink));
  } else if (!link->linked) {
    OrdAppend(&link->data->xrefLinks, link);
    link->linked = 1;
    if (link->target)
      PortAttach(link->target->port, link, XRefForward);
  }
  FreeHeap(p, sizeof(LinkStep));
}

/* A step with a new link of the default action; raises 0x80000002
** (nothing kept). */
static LinkStep *NewLinkStep(CineActionData *data, CineXRef *xref, CineAction *own) {
  LinkStep *step = (LinkStep *)StdAlloc(sizeof(LinkStep));
  if (CKPT_BEGIN()) {
    FreeHeap(step, sizeof(LinkStep));
    CkptPropagate();
    return NULL;
  }
  step->link = (ActionXRefLink *)StdAlloc(sizeof(ActionXRefLink));
  CkptEnd();
  step->link->data = data;
  step->link->xref = xref;
  step->link->action = own;
  step->create = 1;
  return step;
}

/*
** CineActionLinkXRef: with link set, links the referencing scene's default
** actions 0, 1 and 9 to those of the referenced scene (undoable, one step
** each); with link 0 unlinks the first link of each type.
*/
void CineActionLinkXRef(CineXRef *xref, int32_t link) {
  if (!xref || !xref->scene || !xref->scene->actionData)
    return;
  CineActionData *data = xref->scene->actionData;
  static const int32_t kTypes[3] = {CINE_ACTION_SETUP, CINE_ACTION_SCENE, CINE_ACTION_EDIT};
  for (int32_t t : kTypes) {
    CineAction *own = CineActionGetDefault(xref->scene, t);
    if (!own)
      continue;
    if (link) {
      Cine_ApplyOwned(1, LinkApply, NewLinkStep(data, xref, own), LinkFree, LinkUnwind);
      continue;
    }
    ActionXRefLink *found = NULL;
    for (uint32_t i = 0; i < data->xrefLinks.count && !found; i++) {
      ActionXRefLink *l = (ActionXRefLink *)data->xrefLinks.elements[i];
      if (l->xref == xref && l->action->type == t)
        found = l;
    }
    if (!found)
      continue;
    LinkStep *step = (LinkStep *)StdAlloc(sizeof(LinkStep));
    step->link = found;
    Cine_ApplyOwned(0, LinkApply, step, LinkFree, LinkUnwind);
  }
}
