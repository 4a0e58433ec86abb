/*
** Scene events and change counting.
**
** Cinema_OutEvent is the one dispatcher: it keeps the scene's derived state
** in step, delivers the event to "cinema-db" and to the scene's port, and
** counts the change.  One function, MarkChanged, implements both
** CinemaChanged and the dispatcher's marking; nothing is counted while a
** failure is recovered or an undo or redo is applied.  The changed state
** itself changes through an undo step, so undo restores it.
**
** Listener objects receive events through translators that turn event
** codes into calls of the scene-listener methods (three versions) and of
** the channel-listener methods of "evalglobal".
*/
#include <string.h>

#include <brevik/heap.h>

#include "item/itemint.h"

/* ---- Change counting ------------------------------------------------------------------------------- */

static int32_t Tracing(void) { return gCine.changedChannel && DBtest("cinemachanged"); }

static int32_t Undoing(void) { return (UndoSysState() & UNDO_STATE_UNDOING) != 0; }

/* The dispatcher's send of 0x11002 without its other steps. */
static void SendFileChanged(Cinema *scene) {
  if (scene->quiet)
    return;
  GlobalPortAcquire(CINE_DB_PORT, scene, &gCine, NULL);
  PortNotify(gCine.dbPort, &gCine, CINE_EV_SCENE_FILE, (uint64_t)(uintptr_t)scene);
  if (scene->port)
    PortNotify(scene->port, scene, CINE_EV_SCENE_FILE, (uint64_t)(uintptr_t)scene);
}

/* The change-state step: the code is the value to set; it leaves the old
** value for its next run.  0x11002 when the scene switched between
** unchanged and changed. */
static void ChangeStateApply(void *data, int32_t code, void *blockData) {
  (void)blockData;
  Cinema *scene = (Cinema *)data;
  uint32_t old = scene->changed;
  uint32_t value = (uint32_t)code;
  scene->changed = value;
  scene->changedLast = value > old ? 1 : 0;
  UndoNewCode((int32_t)old);
  if ((old == 0) != (value == 0))
    SendFileChanged(scene);
}

/* CinemaChanged and the dispatcher's marking (changed = 1). */
static void MarkChanged(Cinema *scene, int32_t changed) {
  uint32_t value;
  if (changed) {
    if (scene->absChangeInc) {
      if (Tracing())
        DBSprintf_SkipDBtest("cinemachanged",
                             "CinemaChanged() called for 0x%p with changed set to 1 and "
                             "absChangeInc (%d) indicates absChange needs to update\n",
                             (void *)scene, (int)scene->absChangeInc);
      scene->absChangeInc = 0;
      scene->absChange++;
    }
    if (scene->changedLast == changed || Undoing())
      return;
    value = scene->changed + 1;
  } else {
    scene->absChangeInc = 2;
    scene->absChange = 0;
    if (Tracing())
      DBSprintf_SkipDBtest("cinemachanged",
                           "CinemaChanged() called for 0x%p with changed set to 0; resetting "
                           "absChange\n",
                           (void *)scene);
    if (scene->changedLast == 0 || scene->changed == 0 || Undoing())
      return;
    value = 0;
  }
  if (Tracing())
    DBSprintf_SkipDBtest("cinemachanged",
                         "CinemaChanged() called for 0x%p with changed set to %d; cinema->changed "
                         "is %d, newVal is %d\n",
                         (void *)scene, (int)changed, (int)scene->changed, (int)value);
  UndoVirtualSafe();
  UndoApplyPending((int32_t)value, ChangeStateApply, scene, NULL);
}

void CinemaChanged(Cinema *scene, int32_t changed) {
  CINE_THREAD("CinemaChanged");
  if (scene)
    MarkChanged(scene, changed);
}

uint32_t CinemaHasChanged(Cinema *scene) {
  if (!scene)
    return 0;
  if (Tracing())
    DBSprintf_SkipDBtest("cinemachanged",
                         "CinemaHasChanged() called for 0x%p: resetting cinema->changedLast to -1; "
                         "cinema->changed is %d\n",
                         (void *)scene, (int)scene->changed);
  scene->changedLast = -1;
  return scene->changed;
}

uint32_t CinemaAbsoluteChanges(Cinema *scene) {
  if (!scene)
    return 0;
  scene->absChangeInc = 1;
  return scene->absChange;
}

/* ---- Channel moves ---------------------------------------------------------------------------------------- */

typedef struct MovedLink {
  CineChanKey source;
  CineChanKey target;
} MovedLink;

static void FreeLinks(void *p) {
  Ord *links = (Ord *)p;
  for (uint32_t i = 0; i < links->count; i++)
    FreeHeap(links->elements[i], sizeof(MovedLink));
  OrdFree(links);
}

/* The index a channel of the moved item takes. */
static int32_t NewIndex(const CineChannelMove *m, const CineChanKey *key) {
  if (key->item != m->item)
    return key->channel;
  if (key->channel >= m->aFirst && key->channel <= m->aLast)
    return key->channel + m->aDistance;
  if (key->channel >= m->bFirst && key->channel <= m->bLast)
    return key->channel + m->bDistance;
  return key->channel;
}

/* Deletes every link of the node in one direction, recording it with both
** ends under their new indexes.  Raises when a delete fails. */
static void TakeLinks(HyGraph *hg, const CineChannelMove *m, CineChanKey *node, int32_t forward,
                      Ord *links) {
  for (;;) {
    const CineChanKey *other = (const CineChanKey *)(forward ? HyGraphFwdByIndex(hg, node, 0)
                                                             : HyGraphRevByIndex(hg, node, 0));
    if (!other)
      return;
    OrdIncrementMax(links, 1);
    MovedLink *link = (MovedLink *)StdAlloc(sizeof(MovedLink));
    OrdAppend(links, link);
    link->source = forward ? *node : *other;
    link->target = forward ? *other : *node;
    if (HyGraphDeleteLink(hg, &link->source, &link->target, NULL) != 0)
      CkptRecover(KXe_FAILED);
    link->source.channel = NewIndex(m, &link->source);
    link->target.channel = NewIndex(m, &link->target);
  }
}

/*
** A channel move (0x1201D): the stored values move, then in every channel
** graph the links of both ranges are taken out and put back with both ends
** under their new indexes; a link that cannot be put back raises (the undo
** block restores the state); then 0x12020.
*/
static void MoveChannels(Cinema *scene, const CineChannelMove *m) {
  int32_t low = m->aFirst < m->bFirst ? m->aFirst : m->bFirst;
  int32_t high = m->aFirst < m->bFirst ? m->bLast : m->aLast;
  CineActionMoveChannels(m->item, low, high, m->aDistance, (int32_t)m->count);
  for (uint32_t g = 0; g < scene->graphs.count; g++) {
    CinemaGraph *graph = (CinemaGraph *)scene->graphs.elements[g];
    if (!Graph_IsChannels(graph))
      continue;
    Ord links = {NULL, 0, 0};
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return;
    }
    CkptArm1(1, FreeLinks, &links);
    const int32_t first[2] = {m->aFirst, m->bFirst}, last[2] = {m->aLast, m->bLast};
    for (int32_t r = 0; r < 2; r++)
      for (int32_t i = first[r]; i <= last[r]; i++) {
        CineChanKey node = {m->item, i, 0};
        TakeLinks(graph->graph, m, &node, 0, &links);
        TakeLinks(graph->graph, m, &node, 1, &links);
      }
    for (uint32_t i = 0; i < links.count; i++) {
      MovedLink *link = (MovedLink *)links.elements[i];
      Graph_AddLinkOrRaise(graph->graph, &link->source, &link->target);
    }
    CkptEnd();
  }
  Cinema_OutEvent(scene, CINE_EV_CHANNELS_MOVED, m->item);
}

/* ---- The dispatcher ----------------------------------------------------------------------------------------- */

/* The head of an action value record (0x8002, 0x8003). */
typedef struct ActionValueHead {
  CineAction *action;
  CineItem *item;
  uint32_t channel;
} ActionValueHead;

/* Cinema_OutEvent: see item.h.  Raises what the counting's undo step and
** the channel move raise. */
void Cinema_OutEvent(Cinema *scene, uint32_t code, void *data) {
  CINE_THREAD("Cinema_OutEvent");
  if (!scene)
    return;
  switch (code) {
    case CINE_EV_ITEM_ADDED:
      scene->usedPackagesValid = 0;
      scene->uniqueComplete = 0;
      break;
    case CINE_EV_ITEM_REMOVED:
      scene->usedPackagesValid = 0;
      scene->nextIndexesValid = 0;
      break;
    case CINE_EV_PACKAGES_CHANGED:
      scene->usedPackagesValid = 0;
      break;
    case CINE_EV_BATCH_BEGIN:
      scene->batchDepth++;
      break;
    case CINE_EV_BATCH_END:
      scene->batchDepth--;
      break;
    case CINE_EV_REMODEL_BEGIN:
      scene->remodeling = 1;
      break;
    case CINE_EV_REMODEL_END:
      scene->remodeling = 0;
      break;
    default:
      break;
  }
  uint64_t word = (uint64_t)(uintptr_t)data;
  if (!scene->quiet) {
    GlobalPortAcquire(CINE_DB_PORT, scene, &gCine, NULL);
    PortNotify(gCine.dbPort, &gCine, code, word);
  }
  if (!scene->port)
    return;
  if (!scene->quiet)
    PortNotify(scene->port, scene, code, word);
  if (!CkptRecovering() && !Undoing()) {
    uint32_t n = code - CINE_EV_BATCH_BEGIN;
    if (code >= CINE_EV_BATCH_BEGIN && n < 32 && ((0x140031u >> n) & 1)) {
      MarkChanged(scene, 1);
    } else if (code & 0x8000u) {
      CineAction *action = (CineAction *)data;
      if (code == CINE_EV_ACTION_CONSTANT || code == CINE_EV_ACTION_VALUE)
        action = data ? ((ActionValueHead *)data)->action : NULL;
      if (action && CineActionContext(action) == scene)
        MarkChanged(scene, 1);
    }
  }
  /* 0x12009: a nameless item's unique name (and those of the reference
  ** items standing for it) are dropped. */
  if (code == CINE_EV_ITEM_SOURCE && data)
    Name_Invalidate((CineItem *)data);
  if (code == CINE_EV_CHANNEL_MOVE && data)
    MoveChannels(scene, (const CineChannelMove *)data);
  if (code == CINE_EV_XREF_ADDED || code == CINE_EV_XREF_REMOVED || code == CINE_EV_BATCH_BEGIN) {
    scene->channelCount = -1;
    Scene_Ancestors(scene);
    for (uint32_t i = 0; i < scene->ancestors.count; i++)
      ((Cinema *)scene->ancestors.elements[i])->channelCount = -1;
  }
}

/* An event of the registries on "cinema-db" (port data word null). */
void Event_Global(uint32_t code, void *data) {
  if (!gCine.dbPort)
    return;
  GlobalPortAcquire(CINE_DB_PORT, NULL, &gCine, NULL);
  PortNotify(gCine.dbPort, &gCine, code, (uint64_t)(uintptr_t)data);
}

/* ---- Undoable events ---------------------------------------------------------------------------------------- */

typedef struct UndoableEvent {
  Cinema *scene;
  void *data;
  CineEventFreeFunc free;
  uint32_t code;
} UndoableEvent;

static void EventApply(void *data, int32_t code, void *blockData) {
  (void)blockData;
  UndoableEvent *event = (UndoableEvent *)data;
  UndoNewCode(code == 1 ? 0 : 1);
  if (code == 1)
    Cinema_OutEvent(event->scene, event->code, event->data);
}

static void EventFree(void *data, int32_t code) {
  (void)code;
  UndoableEvent *event = (UndoableEvent *)data;
  if (event->free)
    event->free(event->data);
  FreeHeap(event, sizeof(UndoableEvent));
}

static void EventUnwind(void *data) {
  UndoableEvent *event = (UndoableEvent *)data;
  if (event->free)
    event->free(event->data);
  FreeHeap(event, sizeof(UndoableEvent));
}

/* Cinema_UndoableEventData: see item.h.  When the step cannot be made, the
** data is released with free as well; the failure is raised. */
void Cinema_UndoableEventData(int32_t send, Cinema *scene, uint32_t code, void *data,
                              CineEventFreeFunc free) {
  UndoableEvent *event = (UndoableEvent *)AllocHeap(sizeof(UndoableEvent));
  if (!event) {
    if (free)
      free(data);
    RipcordArmCleanup(sizeof(UndoableEvent));
    return;
  }
  event->scene = scene;
  event->data = data;
  event->free = free;
  event->code = code;
  Cine_ApplyOwned(send ? 1 : 0, EventApply, event, EventFree, EventUnwind);
}

void Cinema_UndoableEvent(int32_t send, Cinema *scene, uint32_t code, void *data) {
  Cinema_UndoableEventData(send, scene, code, data, NULL);
}

/* ---- "evalglobal" ------------------------------------------------------------------------------------------------ */

static void EvalNotify(uint32_t code, CineItem *item, int32_t channel) {
  if (!gCine.evalPort)
    return;
  CineChannelRef ref = {item, channel};
  PortNotify(gCine.evalPort, &gCine, code, code == CINE_EVAL_CHANNEL ? (uint64_t)(uintptr_t)&ref : 0);
}

/* The scene's channel tracker reports: 1 begin, 2 a channel, 4 end. */
void Event_TrackerCallback(void *data, CineItem *item, int32_t channel, int32_t flags) {
  (void)data;
  if (flags & CINE_TRACK_BEGIN)
    EvalNotify(CINE_EVAL_BEGIN, NULL, 0);
  else if ((flags & CINE_TRACK_CHANNEL) && item && channel >= 0)
    EvalNotify(CINE_EVAL_CHANNEL, item, channel);
  else if (flags & CINE_TRACK_END)
    EvalNotify(CINE_EVAL_END, NULL, 0);
}

static void AnimatedChannel(void *data, CineItem *item, int32_t channel) {
  (void)data;
  if (item && channel >= 0)
    EvalNotify(CINE_EVAL_CHANNEL, item, channel);
}

static void EvalDestroyArm(void *context) { CineEvalDestroy((CineEval *)context); }

/* CinemaSignalEvalTimeChanged: begin, every animated channel (walked with a
** context on the scene's edit action), end.  Raises 0x80000002. */
void CinemaSignalEvalTimeChanged(Cinema *scene) {
  if (!scene)
    return;
  EvalNotify(CINE_EVAL_BEGIN, NULL, 0);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CineEval *context = CineEvalCreate(scene);
  CkptArm1(1, EvalDestroyArm, context);
  CineEvalSetAction(context, CineActionGetDefault(scene, CINE_ACTION_EDIT));
  CineEvalEnumAnimated(context, AnimatedChannel, scene);
  CkptEnd();
  EvalNotify(CINE_EVAL_END, NULL, 0);
}

void CinemaValidateEvalTracker(Cinema *scene) {
  if (scene && scene->tracker)
    ChannelTrackerValidate(scene->tracker);
}

/* ---- Translators ------------------------------------------------------------------------------------------------ */

static XObject SceneObject(void *data) { return CinemaAsXObject((Cinema *)data); }
static XObject ItemObject(void *data) { return CineItemAsXObject((CineItem *)data); }

/* The scene-listener call of an event, for a listener with methods 1 to
** `methods`. */
static void SceneDispatch(XObject ifc, uint32_t event, uint64_t word, int32_t methods) {
  const CineSceneListenerMethods *m = (const CineSceneListenerMethods *)ifc->methods;
  void *data = (void *)(uintptr_t)word;
  switch (event) {
    case CINE_EV_SCENE_CREATED: m->SceneCreated(ifc, SceneObject(data)); return;
    case CINE_EV_SCENE_DESTROYED: m->SceneDestroyed(ifc, SceneObject(data)); return;
    case CINE_EV_SCENE_FILE:
      m->SceneFileChanged(ifc, SceneObject(data), CinemaFilename((Cinema *)data));
      return;
    case CINE_EV_BATCH_BEGIN: m->ItemBatchBegin(ifc, SceneObject(data)); return;
    case CINE_EV_ITEMS_DELETED: m->ItemsDeleted(ifc, SceneObject(data)); return;
    case CINE_EV_ITEM_ADDED: m->ItemAdded(ifc, ItemObject(data)); return;
    case CINE_EV_ITEM_REMOVED: m->ItemRemoved(ifc, ItemObject(data)); return;
    case CINE_EV_ITEM_PARENT: m->ItemParentChanged(ifc, ItemObject(data)); return;
    case CINE_EV_ITEM_CHILDREN: m->ItemChildrenChanged(ifc, ItemObject(data)); return;
    case CINE_EV_CHANNELS_ADDED: m->ItemChannelsAdded(ifc, ItemObject(data)); return;
    case CINE_EV_ITEM_NAME: m->ItemNameChanged(ifc, ItemObject(data)); return;
    case CINE_EV_ITEM_SOURCE: m->ItemSourceChanged(ifc, ItemObject(data)); return;
    case CINE_EV_PACKAGES_CHANGED: m->ItemPackagesChanged(ifc, ItemObject(data)); return;
    case CINE_EV_ACTION_VALUE: {
      const ActionValueHead *v = (const ActionValueHead *)data;
      if (v && v->item)
        m->ChannelValueChanged(ifc, CineActionName(v->action), ItemObject(v->item),
                               (int32_t)v->channel);
      return;
    }
    default:
      break;
  }
  if (methods < 24)
    return;
  if (event >= CINE_EV_LINK_ADDED && event <= CINE_EV_LINK_REMOVED) {
    const CinemaGraphLinkEvent *e = (const CinemaGraphLinkEvent *)data;
    if (!e)
      return;
    const char *name = CinemaGraphName(e->graph);
    XObject s = ItemObject(e->source), t = ItemObject(e->target);
    if (CinemaGraphType(e->graph) & CINE_GRAPH_CHANNELS) {
      int32_t sc = e->sourceChannel, tc = e->targetChannel;
      if (event == CINE_EV_LINK_ADDED)
        m->ChannelLinkAdded(ifc, name, s, sc, t, tc);
      else if (event == CINE_EV_LINK_REMOVING)
        m->ChannelLinkRemoving(ifc, name, s, sc, t, tc);
      else if (event == CINE_EV_LINK_MOVED)
        m->ChannelLinkMoved(ifc, name, s, sc, t, tc);
      else
        m->ChannelLinkRemoved(ifc, name, s, sc, t, tc);
    } else {
      if (event == CINE_EV_LINK_ADDED)
        m->ItemLinkAdded(ifc, name, s, t);
      else if (event == CINE_EV_LINK_REMOVING)
        m->ItemLinkRemoving(ifc, name, s, t);
      else if (event == CINE_EV_LINK_MOVED)
        m->ItemLinkMoved(ifc, name, s, t);
      else
        m->ItemLinkRemoved(ifc, name, s, t);
    }
    return;
  }
  if (methods < 30)
    return;
  const CineChannelRef *ref = (const CineChannelRef *)data;
  int32_t channelEvent = ref && ref->item && ref->channel >= 0;
  switch (event) {
    case CINE_EV_TAG_CHANGED:
    case CINE_EV_TAG_ADDED:
    case CINE_EV_TAG_REMOVED:
      if (data)
        m->ItemTagChanged(ifc, ItemObject(data));
      break;
    case CINE_EV_CHANNELS_REMOVED:
      if (data)
        m->ItemChannelsRemoved(ifc, ItemObject(data));
      break;
    case CINE_EV_CHANNEL_RENAMED:
    case CINE_EV_CHANNEL_USERNAME:
      if (channelEvent)
        m->ChannelNameChanged(ifc, ItemObject(ref->item), ref->channel);
      break;
    case CINE_EV_CHANNEL_DEFAULT:
      if (channelEvent)
        m->ChannelDefaultChanged(ifc, ItemObject(ref->item), ref->channel);
      break;
    case CINE_EV_CHANNEL_HINTS:
      if (channelEvent)
        m->ChannelHintsChanged(ifc, ItemObject(ref->item), ref->channel);
      break;
    case CINE_EV_CHANNEL_TYPE:
      if (channelEvent)
        m->ChannelTypeChanged(ifc, ItemObject(ref->item), ref->channel);
      break;
    default:
      break;
  }
}

static void Scene1(XObject ifc, void *client, uint32_t event, uint64_t data) {
  (void)client;
  SceneDispatch(ifc, event, data, 16);
}
static void Scene2(XObject ifc, void *client, uint32_t event, uint64_t data) {
  (void)client;
  SceneDispatch(ifc, event, data, 24);
}
static void Scene3(XObject ifc, void *client, uint32_t event, uint64_t data) {
  (void)client;
  SceneDispatch(ifc, event, data, 30);
}

static void ChannelDispatch(XObject ifc, uint32_t event, uint64_t word, int32_t second) {
  const CineChannelListenerMethods *m = (const CineChannelListenerMethods *)ifc->methods;
  if (event == CINE_EVAL_CHANNEL) {
    const CineChannelRef *ref = (const CineChannelRef *)(uintptr_t)word;
    if (!ref || !ref->item)
      return;
    XObject item = CineItemToExport(ref->item);
    m->ChannelChanged(ifc, item, ref->channel);
    XObjectRelease(item);
  } else if (second && event == CINE_EVAL_BEGIN) {
    m->ChannelChangesBegin(ifc);
  } else if (second && event == CINE_EVAL_END) {
    m->ChannelChangesEnd(ifc);
  }
}

static void Channel1(XObject ifc, void *client, uint32_t event, uint64_t data) {
  (void)client;
  ChannelDispatch(ifc, event, data, 0);
}
static void Channel2(XObject ifc, void *client, uint32_t event, uint64_t data) {
  (void)client;
  ChannelDispatch(ifc, event, data, 1);
}

/* The three scene-listener translators (newest first, so that a listener
** offering several versions gets the richest). */
void Event_Translators(Port *port) {
  PortAddTranslator(port, GUIDLookup(CINE_SCENELISTENER3_IID_TEXT), Scene3);
  PortAddTranslator(port, GUIDLookup(CINE_SCENELISTENER2_IID_TEXT), Scene2);
  PortAddTranslator(port, GUIDLookup(CINE_SCENELISTENER1_IID_TEXT), Scene1);
}

/* The translators of "cinema-db" and "evalglobal", added at each first
** start-up (a port that outlives the scene core keeps earlier ones: they are
** the same, and the first that matches serves). */
void Event_GlobalTranslators(void) {
  Event_Translators(gCine.dbPort);
  PortAddTranslator(gCine.evalPort, GUIDLookup(CINE_CHANLISTENER2_IID_TEXT), Channel2);
  PortAddTranslator(gCine.evalPort, GUIDLookup(CINE_CHANLISTENER1_IID_TEXT), Channel1);
}
