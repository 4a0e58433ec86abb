/*
** Actions and channel evaluation: the least forms the scene core calls.
**
** Not yet complete.  The action store issue completes the actions (value
** tables, layers, the action order, undoable edits, the "action" file
** client) and the evaluation issue the contexts, caches, channel trackers
** and the walk over animated channels, all in place.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/heap.h>

#include "eval/evalint.h"

static int32_t gActionStarts = 0;

/*
** CineActionStartup: counted; 1.  (Not yet complete: registers nothing yet.)
** CineActionShutdown: counted.
*/
int32_t CineActionStartup(void) {
  gActionStarts++;
  return 1;
}

void CineActionShutdown(void) {
  if (gActionStarts > 0)
    gActionStarts--;
}

static void FreeAction(CineAction *action) {
  StringFree(action->name);
  FreeHeap(action, sizeof(CineAction));
}

/* CineActionDataCreate: empty action data of the scene; raises 0x80000002. */
CineActionData *CineActionDataCreate(Cinema *scene) {
  CineActionData *data = (CineActionData *)StdAlloc(sizeof(CineActionData));
  if (!data)
    return NULL;
  data->scene = scene;
  NewList(&data->actions);
  return data;
}

/* CineActionDataDestroy: frees the actions and the data; null does nothing. */
void CineActionDataDestroy(CineActionData *data) {
  if (!data)
    return;
  ENode *n;
  while ((n = RemHead(&data->actions)) != NULL)
    FreeAction((CineAction *)n);
  FreeHeap(data, sizeof(CineActionData));
}

/* A new action at the head of the list; raises 0x80000002 (nothing kept). */
static CineAction *NewAction(CineActionData *data, const char *name, int32_t type,
                             CineAction *parent) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CineAction *action = (CineAction *)StdAlloc(sizeof(CineAction));
  CkptArm2PS(0, StdFreeArm, action, sizeof(CineAction));
  action->name = StringCopy(name);
  action->data = data;
  action->type = type;
  action->baseType = type;
  action->parent = parent;
  AddHead(&data->actions, &action->node);
  CkptEnd();
  return action;
}

/*
** CineActionCreateDefaults: the actions "setup", "scene" (parent setup) and
** "edit" (parent scene) of the scene's action data.  Raises 0x80000002; the
** actions made so far stay (freed with the data).
*/
void CineActionCreateDefaults(Cinema *scene) {
  CineActionData *data = CineGetActionData(scene);
  if (!data)
    return;
  data->setup = NewAction(data, "setup", CINE_ACTION_SETUP, NULL);
  data->scene1 = NewAction(data, "scene", CINE_ACTION_SCENE, data->setup);
  data->edit = NewAction(data, "edit", CINE_ACTION_EDIT, data->scene1);
}

CineAction *CineActionGetDefault(Cinema *scene, int32_t kind) {
  CineActionData *data = scene ? CineGetActionData(scene) : NULL;
  if (!data)
    return NULL;
  switch (kind) {
    case CINE_ACTION_SETUP: return data->setup;
    case CINE_ACTION_SCENE: return data->scene1;
    case CINE_ACTION_EDIT: return data->edit;
    default: return NULL;
  }
}

CineAction *CineActionFirst(Cinema *scene) {
  CineActionData *data = scene ? CineGetActionData(scene) : NULL;
  if (!data || !data->actions.head->succ)
    return NULL;
  return (CineAction *)data->actions.head;
}

CineAction *CineActionNext(CineAction *action) {
  if (!action || !action->node.succ || !action->node.succ->succ)
    return NULL;
  return (CineAction *)action->node.succ;
}

CineAction *CineActionFirstParent(CineAction *action) { return action ? action->parent : NULL; }

Cinema *CineActionContext(CineAction *action) {
  return action && action->data ? action->data->scene : NULL;
}

const char *CineActionName(CineAction *action) { return action ? action->name : NULL; }

/* Nothing is stored in actions yet (not yet complete). */
void CineActionPurgeItem(CineItem *item) { (void)item; }

/* Not yet complete: the action store moves and purges stored values. */
void CineActionShiftChannels(CineItem *item, int32_t first, int32_t end, int32_t delta) {
  (void)item;
  (void)first;
  (void)end;
  (void)delta;
}

void CineActionPurgeChannel(CineItem *item, int32_t channel) {
  (void)item;
  (void)channel;
}

void CineActionMoveChannels(CineItem *item, int32_t low, int32_t high, int32_t distance,
                            int32_t count) {
  (void)item;
  (void)low;
  (void)high;
  (void)distance;
  (void)count;
}

/*
** ChannelTrackerCreate: a tracker record keeping the callback; raises
** 0x80000002.  (Not yet complete: it reports nothing until channel
** evaluation exists.)
*/
ChannelTracker *ChannelTrackerCreate(Cinema *scene, ChannelTrackerFunc callback, void *data) {
  ChannelTracker *tracker = (ChannelTracker *)StdAlloc(sizeof(ChannelTracker));
  if (!tracker)
    return NULL;
  tracker->callback = callback;
  tracker->data = data;
  tracker->scene = scene;
  return tracker;
}

void ChannelTrackerValidate(ChannelTracker *tracker) {
  if (tracker)
    tracker->generation++;
}

void ChannelTrackerDestroy(ChannelTracker *tracker) {
  if (tracker)
    FreeHeap(tracker, sizeof(ChannelTracker));
}

/* CineEvalCreate: a context of kind 0 over the scene; raises 0x80000002. */
CineEval *CineEvalCreate(Cinema *scene) {
  CineEval *context = (CineEval *)StdAlloc(sizeof(CineEval));
  if (!context)
    return NULL;
  context->scene = scene;
  return context;
}

void CineEvalSetAction(CineEval *context, CineAction *action) {
  if (context)
    context->action = action;
}

void CineEvalDestroy(CineEval *context) {
  if (context)
    FreeHeap(context, sizeof(CineEval));
}

/* No channel is animated yet: nothing is called back (not yet complete). */
void CineEvalEnumAnimated(CineEval *context, CineEvalAnimatedFunc callback, void *data) {
  (void)context;
  (void)callback;
  (void)data;
}
