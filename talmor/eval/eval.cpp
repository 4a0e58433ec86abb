/*
** The unit's start-up, channel trackers and evaluation contexts.
**
** Contexts, caches and reads are in evalcache.cpp; the reports of the
** channel trackers in tracker.cpp.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/port.h>
#include <brevik/xtra.h>

#include "eval/evalint.h"

EvalSys gEval;

#define MODIFIER_IID_TEXT "30AAAF24-9699-4737-8E3B-E264AA4B7A3E"

static void ReleasePort(void) {
  gEval.modifierList = NULL;
}

/*
** CineActionStartup: counted.  The first call makes the extra-data
** containers "ACTI" (its enumeration visits every action of a scene's
** list), "MOD2" and "eCha" (or takes those an earlier start left with the
** container system), gives the modifier class its alias
** "evalModifier", acquires the global port "modifier.list" and defines the
** unit's object types (see evalblock.cpp).  1, or 0 after a
** failure (passed on; the armed clean-ups undo what was made).
*/
int32_t CineActionStartup(void) {
  if (gEval.starts > 0) {
    gEval.starts++;
    return 1;
  }
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  /* As the scene core's: a restart while the container system runs takes the earlier containers. */
  gEval.actionCon = XConFindOrCreate((int32_t)0x41435449, CineActionXtraEnum, NULL);
  int32_t fresh = GUIDClass("evalModifier") == NULL;
  GUIDSetAlias("evalModifier", MODIFIER_IID_TEXT);
  GUIDSetClass(NULL, "evalModifier");
  gEval.modifierList = GlobalPortAcquire("modifier.list", NULL, &gEval, NULL);
  CkptArm0(0, ReleasePort);
  Eval_DefineObjects(fresh);
  gEval.modCon = XConFindOrCreate((int32_t)0x4D4F4432, Mod_XtraEnum, NULL);
  gEval.chanCon = XConFindOrCreate((int32_t)0x65436861, Eval_ChanEnum, NULL);
  gEval.starts = 1;
  CkptEnd();
  return 1;
}

/* CineActionShutdown: counted; the last call drops the port and forgets
** the containers (the extra-data unit tears them down when it stops). */
void CineActionShutdown(void) {
  if (gEval.starts <= 0)
    return;
  if (--gEval.starts == 0) {
    Mod_FreeDefs();
    gEval.modifierList = NULL;
    gEval.actionCon = gEval.modCon = gEval.chanCon = NULL;
  }
}

static void FreeTrackerArm(void *p) {
  ChannelTracker *tracker = (ChannelTracker *)p;
  XtraFree(tracker->words);
  XtraFree(tracker->named);
  FreeHeap(tracker, sizeof(ChannelTracker));
}

static void DetachTrackerArm(void *p) {
  ChannelTracker *tracker = (ChannelTracker *)p;
  PortDetach(CinemaPort(tracker->scene), tracker);
}

/*
** ChannelTrackerCreate: a tracker of the scene's channels with generation
** 1 (nothing reported yet counts as validated), its two "eCha" slots,
** attached to the scene's port and appended to the block's trackers.  A
** scene without an evaluation block gets a tracker that reports nothing.
** Raises 0x80000002 (everything undone; null then).
*/
ChannelTracker *ChannelTrackerCreate(Cinema *scene, ChannelTrackerFunc callback, void *data) {
  if (!scene || !callback)
    return NULL;
  CineEvalBlock *block = CineEvalBlockOf(scene);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  ChannelTracker *tracker = (ChannelTracker *)StdAlloc(sizeof(ChannelTracker));
  CkptArm1(0, FreeTrackerArm, tracker);
  tracker->callback = callback;
  tracker->data = data;
  tracker->scene = scene;
  tracker->generation = 1;
  tracker->validated = 1;
  if (block && gEval.chanCon) {
    Eval_EnsureGroups(block);
    tracker->words = XtraAlloc((int32_t)0x65436861, scene, 0, NULL, NULL);
    tracker->named = XtraAlloc((int32_t)0x65436861, scene, 0, NULL, NULL);
    PortAttach(CinemaPort(scene), tracker, Track_PortListener);
    CkptArm1(0, DetachTrackerArm, tracker);
    tracker->block = block;
    AddTail(&block->trackers, &tracker->node);
  }
  CkptEnd();
  return tracker;
}

/*
** ChannelTrackerValidate: a tracker that reported since its last
** validation opens the next generation, so that a further change is
** reported again; when the generation wraps, every node's words are
** cleared and it starts again at 1.
*/
void ChannelTrackerValidate(ChannelTracker *tracker) {
  if (!tracker || tracker->validated)
    return;
  tracker->validated = 1;
  if (++tracker->generation == 0) {
    XtraClear(tracker->words);
    XtraClear(tracker->named);
    tracker->generation = 1;
  }
}

/* ChannelTrackerDestroy: unlinked, detached from the port, its slots and
** record freed.  Null does nothing. */
void ChannelTrackerDestroy(ChannelTracker *tracker) {
  if (!tracker)
    return;
  if (tracker->block) {
    Remove(&tracker->node);
    PortDetach(CinemaPort(tracker->scene), tracker);
  }
  FreeTrackerArm(tracker);
}

static void OrdFreeArm(void *ord) { OrdFree((Ord *)ord); }

/*
** CineEvalEnumAnimated: callback(data, item, channel) for every animated
** value the context's action holds itself, taken from its value table
** before the first call (so callbacks may edit).  A context without an
** action prints the failed-check line and calls nothing.  Raises
** 0x80000002.
*/
void CineEvalEnumAnimated(CineEval *context, CineEvalAnimatedFunc callback, void *data) {
  if (!context || !callback)
    return;
  CineAction *action = context->action;
  if (!action) {
    Act_FailedCheck(__LINE__, "EnumAnimated on eval context with no current action.",
                    "CineEvalEnumAnimated()");
    return;
  }
  if (!action->values)
    return;
  Ord found;
  OrdInit(&found);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, OrdFreeArm, &found);
  HashCursor cursor;
  memset(&cursor, 0, sizeof cursor);
  for (ActValue *v = (ActValue *)HashIterate(action->values, &cursor, NULL); v;
       v = (ActValue *)HashIterate(action->values, &cursor, v))
    if ((ActValue_Flags(v) & ACTV_ANIMATED) && v->item) {
      OrdAppend(&found, v->item);
      OrdAppend(&found, (void *)(intptr_t)ActValue_Channel(v));
    }
  for (uint32_t i = 0; i + 1 < found.count; i += 2)
    callback(data, (CineItem *)found.elements[i], (int32_t)(intptr_t)found.elements[i + 1]);
  CkptEnd();
}
