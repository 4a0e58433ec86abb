/*
** The unit's start-up, channel trackers and evaluation contexts.
**
** Contexts, caches and reads are in evalcache.cpp.  Not yet complete: the
** channel trackers and the walk over animated channels come with the
** trackers and evaluators.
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
** list), "MOD2" and "eCha", gives the modifier class its alias
** "evalModifier", acquires the global port "modifier.list" and defines the
** unit's object types (least forms, see evalblock.cpp).  1, or 0 after a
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
  gEval.actionCon = XConCreateR((int32_t)0x41435449, CineActionXtraEnum, NULL);
  int32_t fresh = GUIDClass("evalModifier") == NULL;
  GUIDSetAlias("evalModifier", MODIFIER_IID_TEXT);
  GUIDSetClass(NULL, "evalModifier");
  gEval.modifierList = GlobalPortAcquire("modifier.list", NULL, &gEval, NULL);
  CkptArm0(0, ReleasePort);
  Eval_DefineObjects(fresh);
  gEval.modCon = XConCreateR((int32_t)0x4D4F4432, Mod_XtraEnum, NULL);
  gEval.chanCon = XConCreateR((int32_t)0x65436861, Eval_ChanEnum, NULL);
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
