/*
** Action events: the one send function (the action port, the scene event,
** the children that see the change and the items reading the changed item
** as their source), undoable events, the value-port listener that turns
** envelope and gradient edits into action events, and the translator for
** listener objects on the action port.
**
** Events are sent on the thread that makes the change; nothing here locks.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/undo.h>
#include <brevik/xcom.h>

#include "eval/evalint.h"
#include "grad/gradint.h"
#include "item/itemint.h"

#define ACT_LISTENER_IID_TEXT "4819A297-A922-11D8-B1AD-000393CE9680"

/* ActValue_NotifyAction / ActionEvent_ToChild: the event passed to a child
** that holds no record of its own for the channel, then to its children. */
static void ToChild(const CineActionEvent *ev, CineAction *child, int32_t depth) {
  if (depth > 4096)
    return;
  if (ev->item && Act_TableFind(child, ev->item, ev->channel, 0x1E))
    return;
  Cinema *scene = child->data->scene;
  if (!Cinema_QuietEvent(scene))
    PortNotify(child->port, child, (uint32_t)ev->code, (uint64_t)(uintptr_t)ev);
  CineActionEvent copy = *ev;
  copy.action = child;
  Cinema_OutEvent(scene, ev->code == 0x107 ? CINE_EV_ACTION_CONSTANT : CINE_EV_ACTION_VALUE, &copy);
  for (uint32_t i = 0; i < child->children.count; i++)
    ToChild(ev, (CineAction *)child->children.elements[i], depth + 1);
}

/*
** Act_Send (ActValue_SendEvent, ActionEvent_Send): sends the event of code
** for (item, channel) over [first, last] from the action (its owner for a
** layer); users non-zero also tells the items reading item as their source
** (0x10D) unless the code is 0x107, 0x109 or 0x10B.
*/
void Act_Send(CineAction *action, CineItem *item, int32_t channel, int32_t code, double first,
              double last, int32_t users) {
  if (!action || !action->data)
    return;
  if ((action->layerFlags & ACTL_LAYER) && action->owner)
    action = action->owner;
  Cinema *scene = action->data->scene;
  if (item && CineItemContext(item) != scene)
    return;
  CineActionEvent ev = {action, item, channel, code, first, last};
  if (!Cinema_QuietEvent(scene))
    PortNotify(action->port, action, (uint32_t)code, (uint64_t)(uintptr_t)&ev);
  CineActionEvent copy = ev;
  Cinema_OutEvent(scene, code == 0x107 ? CINE_EV_ACTION_CONSTANT : CINE_EV_ACTION_VALUE, &copy);
  for (uint32_t i = 0; i < action->children.count; i++)
    ToChild(&ev, (CineAction *)action->children.elements[i], 0);
  if (!item || !users || code == 0x107 || code == 0x109 || code == 0x10B)
    return;
  int32_t count = CineItemInstanceCount(item);
  for (int32_t u = 0; u < count; u++) {
    CineItem *user = CineItemInstanceByIndex(item, u);
    int32_t c2 = CineItemMatchChannelIndex(item, channel, user);
    if (c2 < 0 || Act_TableFind(action, user, c2, 0x1E))
      continue;
    Act_Send(action, user, c2, 0x10D, first, last, 1);
  }
}

void Act_SendAll(CineAction *action, CineItem *item, int32_t channel, int32_t code) {
  Act_Send(action, item, channel, code, -ACT_TIME_ALL, ACT_TIME_ALL, 1);
}

/* ActValue_SendEvent / ActionEvent_Send: the record's own fields name what
** changed; a non-zero whole flag sets the whole time line first. */
void ActValue_SendEvent(CineAction *action, CineActionEvent *ev, int32_t code, int32_t whole) {
  if (!ev)
    return;
  if (whole) {
    ev->first = -ACT_TIME_ALL;
    ev->last = ACT_TIME_ALL;
  }
  Act_Send(action, ev->item, ev->channel, code, ev->first, ev->last, 1);
}

void ActionEvent_Send(CineAction *action, CineActionEvent *ev, int32_t code, int32_t whole) {
  ActValue_SendEvent(action, ev, code, whole);
}

void ActValue_NotifyAction(CineActionEvent *ev, CineAction *child, int32_t code) {
  if (!ev || !child)
    return;
  CineActionEvent copy = *ev;
  copy.code = code;
  ToChild(&copy, child, 0);
}

void ActionEvent_ToChild(CineActionEvent *ev, CineAction *child, int32_t code) {
  ActValue_NotifyAction(ev, child, code);
}

/* Appends (item, channel) of every record of the action to pairs, two
** elements each; raises 0x80000002. */
void Act_CollectPairs(CineAction *action, Ord *pairs) {
  Ord *all = action && action->values ? HashAsArray(action->values) : NULL;
  for (uint32_t i = 0; all && i < all->count; i++) {
    ActValue *v = (ActValue *)all->elements[i];
    OrdAppend(pairs, v->item);
    OrdAppend(pairs, (void *)(intptr_t)ActValue_Channel(v));
  }
}

/* Sends code for every collected pair over the whole time line. */
void Act_SendPairs(CineAction *action, const Ord *pairs, int32_t code) {
  for (uint32_t i = 0; i + 1 < pairs->count; i += 2)
    Act_SendAll(action, (CineItem *)pairs->elements[i], (int32_t)(intptr_t)pairs->elements[i + 1], code);
}

/* Every record of the action heard by sender with code (0x10C) over the
** whole time line.  Walks the table itself (listeners do not edit it), so
** that undo steps announcing this way allocate nothing. */
void Act_AnnounceFrom(CineAction *sender, CineAction *action, int32_t code) {
  if (!sender || !action || !action->values || !HashNumEntries(action->values))
    return;
  HashCursor cursor;
  for (void *e = HashIterate(action->values, &cursor, NULL); e; e = HashIterate(action->values, &cursor, e))
    Act_SendAll(sender, ((ActValue *)e)->item, ActValue_Channel((ActValue *)e), code);
}

void Act_AnnounceValues(CineAction *action, int32_t code) { Act_AnnounceFrom(action, action, code); }

/* CineActionSendEvent: 0x100 for the channel, or for every channel of the
** item when channel is negative. */
void CineActionSendEvent(CineAction *action, CineItem *item, int32_t channel) {
  if (!action || !item)
    return;
  if (channel >= 0) {
    Act_SendAll(action, item, channel, 0x100);
    return;
  }
  int32_t count = CineChannelCount(item);
  for (int32_t c = 0; c < count; c++)
    Act_SendAll(action, item, c, 0x100);
}

Port *CineActionPort(CineAction *action) { return action ? action->port : NULL; }

/* ---- Undoable events -------------------------------------------------------------------------------- */

typedef struct EventStep {
  CineActionEvent ev;
  int32_t all;    /* announce every value of the action with 0x10C */
} EventStep;

static void EventApply(void *p, int32_t code, void *) {
  EventStep *step = (EventStep *)p;
  UndoNewCode(code);
  if (step->all)
    Act_AnnounceValues(step->ev.action, 0x10C);
  else
    Act_Send(step->ev.action, step->ev.item, step->ev.channel, step->ev.code, step->ev.first,
             step->ev.last, 0);
}

static void EventFree(void *p, int32_t) { FreeHeap(p, sizeof(EventStep)); }
static void EventUnwind(void *p) { FreeHeap(p, sizeof(EventStep)); }

static void QueueStep(CineAction *action, CineItem *item, int32_t channel, int32_t code, int32_t all) {
  if (!action)
    return;
  EventStep *step = (EventStep *)StdAlloc(sizeof(EventStep));
  step->ev.action = action;
  step->ev.item = item;
  step->ev.channel = channel;
  step->ev.code = code;
  step->ev.first = -ACT_TIME_ALL;
  step->ev.last = ACT_TIME_ALL;
  step->all = all;
  UndoVirtualSafe();
  Cine_ApplyOwned(code | 0x2000000, EventApply, step, EventFree, EventUnwind);
}

/* ActValue_QueueEvent: the event sent now and again on every undo and redo. */
void Act_QueueEvent(CineAction *action, CineItem *item, int32_t channel, int32_t code) {
  QueueStep(action, item, channel, code, 0);
}

void ActValue_QueueEvent(CineAction *action, CineItem *item, int32_t channel, int32_t code) {
  QueueStep(action, item, channel, code, 0);
}

/* Every value of the action announced with 0x10C now and on undo and redo. */
void Act_QueueValues(CineAction *action) { QueueStep(action, NULL, 0, 0x10C, 1); }

/* ---- The value port ---------------------------------------------------------------------------------- */

static int32_t MapEdit(uint32_t code) {
  switch (code) {
    case ENV_EV_DESTROYED: return 0x202;
    case ENV_EV_KEYADDED: return 0x203;
    case ENV_EV_KEYCHANGED: return 0x204;
    case ENV_EV_RETIMED: return 0x205;
    case ENV_EV_KEYREMOVE: return 0x206;
    case ENV_EV_CHANGED: return 0x200;
    case 0x101: return 0x402;
    case 0x102: return 0x200;
    case 0x103: return 0x403;
    case 0x104: return 0x405;
    case 0x105: return 0x404;
    case 0x106: return 0x406;
    case 0x107: return 0x407;
    case 0x108: return 0x400;
    default: return 0x200;
  }
}

/* ActionValuePortListener: an edit report of an envelope or gradient the
** action holds becomes an action event of the record's item and channel. */
void Act_ValuePortListener(void *key, void *, uint32_t event, uint64_t data) {
  CineAction *action = (CineAction *)key;
  if (!data)
    return;
  ActValue *v = NULL;
  double first = -ACT_TIME_ALL, last = ACT_TIME_ALL;
  if (event >= 1 && event <= 6) {
    const EnvEvent *ev = (const EnvEvent *)(uintptr_t)data;
    v = ev->env ? (ActValue *)EnvData(ev->env) : NULL;
    first = ev->start;
    last = ev->end;
  } else {
    const GradEvent *ev = (const GradEvent *)(uintptr_t)data;
    v = ev->grad ? (ActValue *)GradGetData(ev->grad) : NULL;
    first = ev->start;
    last = ev->end;
  }
  if (!v)
    return;
  Act_Send(action, v->item, ActValue_Channel(v), MapEdit(event), first, last, 1);
}

void ActionValuePortListener(void *key, void *clientData, uint32_t event, uint64_t data) {
  Act_ValuePortListener(key, clientData, event, data);
}

/* ActionListenerAdapter: 0x100, 0x106 and 0x107 reach the listener's first,
** second and third method with the item's object and the channel. */
typedef KxResult (*ListenerMethod)(XObject self, XObject item, int32_t channel);

static void ListenerAdapter(XObject ifc, void *, uint32_t event, uint64_t data) {
  const CineActionEvent *ev = (const CineActionEvent *)(uintptr_t)data;
  int32_t slot = event == 0x100 ? 3 : event == 0x106 ? 4 : event == 0x107 ? 5 : 0;
  if (!slot || !ev || !ifc)
    return;
  XCOM_METHOD(ifc, slot, ListenerMethod)(ifc, CineItemAsXObject(ev->item), ev->channel);
}

void ActionListenerAdapter(XObject ifc, void *clientData, uint32_t event, uint64_t data) {
  ListenerAdapter(ifc, clientData, event, data);
}

/* Looked up for each port, not kept: a registry value lasts only as long as
   the object model's life it was registered in. */
void Act_PortTranslator(Port *port) {
  const GUID *iid = GUIDLookup(ACT_LISTENER_IID_TEXT);
  if (iid)
    PortAddTranslator(port, iid, ListenerAdapter);
}
