/*
** Stored-value maintenance: purging, renumbering (shifts and block moves),
** copying, re-keying and clearing the records that actions keep for items,
** each change an undoable step.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/undo.h>

#include "eval/evalint.h"
#include "item/itemint.h"

static void ReinsertAll(CineAction *a, Ord *records) {
  for (uint32_t i = 0; i < records->count; i++)
    if (records->elements[i])
      HashAdd(a->values, records->elements[i]);
}

static void TakeOutAll(CineAction *a, Ord *records) {
  for (uint32_t i = 0; i < records->count; i++)
    if (records->elements[i])
      HashRemove(a->values, records->elements[i]);
}

static void SetChannel(ActValue *v, int32_t channel) {
  v->word = (v->word & ~ACTV_CHANNEL_MASK) | ((uint32_t)channel & ACTV_CHANNEL_MASK);
}

/* ---- Purging ------------------------------------------------------------------------------------ */

/* CineActionPurgeChannel: the channel's records leave every action of the
** item's scene (layers through their owners too), the channel's bake goes
** and its cached values are invalidated.  Undoable. */
void CineActionPurgeChannel(CineItem *item, int32_t channel) {
  Cinema *scene = CineItemContext(item);
  CineActionData *data = scene ? scene->actionData : NULL;
  if (!data || channel < 0)
    return;
  for (ENode *n = data->actions.head; n->succ; n = n->succ)
    Act_RemoveChannelDeep((CineAction *)n, item, channel);
  CineEvalPurgeChannel(data, item, channel);
}

void CineActionPurgeItem(CineItem *item) {
  int32_t count = CineChannelCount(item);
  for (int32_t c = 0; c < count; c++)
    CineActionPurgeChannel(item, c);
}

/* ---- Shifts ------------------------------------------------------------------------------------ */

typedef struct ShiftStep {
  CineAction *action;
  CineItem *item;
  Ord records;
  int32_t delta;
  uint32_t applied;
} ShiftStep;

static void Renumber(ShiftStep *step, int32_t delta) {
  TakeOutAll(step->action, &step->records);
  for (uint32_t i = 0; i < step->records.count; i++) {
    ActValue *v = (ActValue *)step->records.elements[i];
    SetChannel(v, ActValue_Channel(v) + delta);
  }
  ReinsertAll(step->action, &step->records);
}

static void ShiftAnnounce(ShiftStep *step) {
  ActValue *first = (ActValue *)step->records.elements[0];
  Act_Send(step->action, step->item, ActValue_Channel(first), 0x10B, -ACT_TIME_ALL, ACT_TIME_ALL, 0);
}

static void ShiftApply(void *p, int32_t code, void *) {
  ShiftStep *step = (ShiftStep *)p;
  Renumber(step, Act_Toggle(code) ? step->delta : -step->delta);
  step->applied = !step->applied;
  ShiftAnnounce(step);
}

static void ShiftFree(void *p, int32_t) {
  ShiftStep *step = (ShiftStep *)p;
  OrdFree(&step->records);
  FreeHeap(step, sizeof(ShiftStep));
}

static void ShiftUnwind(void *p) {
  ShiftStep *step = (ShiftStep *)p;
  if (step->applied)
    Renumber(step, -step->delta);
  ShiftFree(p, 0);
}

/* CineActionShiftChannels: the records of channels [first, end) move by
** delta in every action (one undoable step per action holding any, 0x10B). */
void CineActionShiftChannels(CineItem *item, int32_t first, int32_t end, int32_t delta) {
  Cinema *scene = CineItemContext(item);
  CineActionData *data = scene ? scene->actionData : NULL;
  if (!data || first < 0 || end <= first)
    return;
  for (ENode *n = data->actions.head; n->succ; n = n->succ) {
    CineAction *a = (CineAction *)n;
    ShiftStep *step = (ShiftStep *)StdAlloc(sizeof(ShiftStep));
    step->action = a;
    step->item = item;
    step->delta = delta;
    if (CKPT_BEGIN()) {
      ShiftUnwind(step);
      CkptPropagate();
      return;
    }
    for (int32_t c = first; c < end; c++) {
      ActValue *v = Act_TableFind(a, item, c, 0x9E);
      if (v)
        OrdAppend(&step->records, v);
    }
    CkptEnd();
    if (!step->records.count) {
      ShiftFree(step, 0);
      continue;
    }
    Cine_ApplyOwned(1, ShiftApply, step, ShiftFree, ShiftUnwind);
  }
}

/* ---- Block moves ---------------------------------------------------------------------------------- */

namespace {
typedef struct MoveStep {
  CineAction *action;
  CineItem *item;
  int32_t first, last, count, offset;
  Ord slots;          /* room for the range, made with the step: rotating allocates nothing */
  uint32_t applied;
} MoveStep;
}  // namespace

/* Rotates the action's records of the range as the step's offset says and
** negates the offset, so that the next rotation undoes this one. */
static void Rotate(MoveStep *step) {
  int32_t m = step->last - step->first + 1;
  if (m <= 0)
    return;
  step->slots.count = 0;
  for (int32_t c = step->first; c <= step->last; c++)
    step->slots.elements[step->slots.count++] = Act_TableFind(step->action, step->item, c, 0x9E);
  TakeOutAll(step->action, &step->slots);
  int32_t k = step->offset, n = step->count;
  for (int32_t pos = 0; pos < m; pos++) {
    ActValue *v = (ActValue *)step->slots.elements[pos];
    if (!v)
      continue;
    int32_t move = k >= 1 ? (pos < n ? k : -n) : (pos < m - n ? n : k);
    SetChannel(v, ActValue_Channel(v) + move);
  }
  ReinsertAll(step->action, &step->slots);
  step->offset = -k;
}

static void MoveApply(void *p, int32_t code, void *) {
  MoveStep *step = (MoveStep *)p;
  UndoNewCode(code ? 0 : 1);
  Rotate(step);
  step->applied = !step->applied;
}

static void MoveFree(void *p, int32_t) {
  MoveStep *step = (MoveStep *)p;
  OrdFree(&step->slots);
  FreeHeap(step, sizeof(MoveStep));
}

static void MoveUnwind(void *p) {
  MoveStep *step = (MoveStep *)p;
  if (step->applied)
    Rotate(step);
  MoveFree(p, 0);
}

/* A step with room for the range; raises 0x80000002 (nothing kept). */
static MoveStep *NewMoveStep(CineAction *a, CineItem *item, int32_t first, int32_t last, int32_t offset,
                             int32_t count) {
  MoveStep *step = (MoveStep *)StdAlloc(sizeof(MoveStep));
  step->action = a;
  step->item = item;
  step->first = first;
  step->last = last;
  step->count = count;
  step->offset = offset;
  if (CKPT_BEGIN()) {
    MoveFree(step, 0);
    CkptPropagate();
    return NULL;
  }
  if (last >= first)
    OrdSetMax(&step->slots, (uint32_t)(last - first + 1));
  CkptEnd();
  return step;
}

/*
** CineActionMoveChannels: in every action holding records of channels
** first to last, positions below count move by offset and the others by
** -count (offset >= 1), or positions below (last - first + 1 - count) by
** count and the others by offset (offset <= 0).  One undoable step per
** action; no event.
*/
void CineActionMoveChannels(CineItem *item, int32_t first, int32_t last, int32_t offset,
                            int32_t count) {
  Cinema *scene = CineItemContext(item);
  CineActionData *data = scene ? scene->actionData : NULL;
  if (!data || first == last)
    return;
  int32_t low = first < last ? first : last, high = first < last ? last : first;
  for (ENode *n = data->actions.head; n->succ; n = n->succ) {
    CineAction *a = (CineAction *)n;
    int32_t any = 0;
    for (int32_t c = low; c <= high && !any; c++)
      any = Act_TableFind(a, item, c, 0x1E) != NULL;
    if (any)
      Cine_ApplyOwned(1, MoveApply, NewMoveStep(a, item, first, last, offset, count), MoveFree,
                      MoveUnwind);
  }
}

/* ---- Copies ------------------------------------------------------------------------------------------ */

static void UndoSuspendEndArm(void) { UndoSuspendEnd(); }

/* Record copy: a new record of to for (item, channel) (from's when null /
** -1) holding a copy of from's value, added undoably.  Null for an item of
** another scene.  Raises. */
static ActValue *CopyRecord(const ActValue *from, CineAction *to, CineItem *item, int32_t channel);

ActValue *Act_CopyRecord(const ActValue *from, CineAction *to, CineItem *item, int32_t channel) {
  CineItem *target = item ? item : from->item;
  if (CineItemContext(target) != to->data->scene)
    return NULL;
  return CopyRecord(from, to, target, channel < 0 ? ActValue_Channel(from) : channel);
}

static ActValue *CopyRecord(const ActValue *from, CineAction *to, CineItem *item, int32_t channel) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  ActValue *v = (ActValue *)StdAlloc(sizeof(ActValue));
  CkptArm1(0, Act_FreeValueArm, v);
  v->item = item;
  v->word = ((uint32_t)channel & ACTV_CHANNEL_MASK) | (from->word & ~ACTV_CHANNEL_MASK);
  uint32_t flags = ActValue_Flags(from);
  UndoSuspendBegin();
  CkptArm0(1, UndoSuspendEndArm);
  if (flags & ACTV_ANIMATED) {
    v->v.env = (flags & ACTV_INT) ? EnvCreateInt(v) : EnvCreate(v);
    if (!v->v.env)
      CkptRecover(KXe_OUTOFMEMORY);
    if (from->v.env)
      EnvCopy(v->v.env, from->v.env);
    EnvSetData(v->v.env, v);
    EnvSetPort(v->v.env, to->valuePort);
  } else if (flags & ACTV_GRAD) {
    v->v.grad = GradCreate(v);
    if (!v->v.grad)
      CkptRecover(KXe_OUTOFMEMORY);
    if (from->v.grad)
      GradCopy(v->v.grad, from->v.grad);
    GradSetData(v->v.grad, v);
    GradSetPort(v->v.grad, to->valuePort);
  } else if (flags & ACTV_CUSTOM) {
    v->type = from->type;
    if (v->type && v->type->alloc) {
      v->v.custom = v->type->alloc(v->type);
      if (!v->v.custom)
        CkptRecover(KXe_OUTOFMEMORY);
      if (v->type->method) {
        v->type->method(v->type, v->v.custom, 18, item);
        if (from->v.custom)
          v->type->method(v->type, v->v.custom, EXO_M_COPY, from->v.custom);
      }
    }
  } else {
    v->v = from->v;
  }
  CkptEnd();
  Act_AddRecordStep(to, v);
  return v;
}

/* CineActionCopyChannelByIndex: the value the source shows for (source item,
** source channel) copied into the destination's own record of (destination
** item, destination channel); 1, or 0 when refused or after a failure. */
int32_t CineActionCopyChannelByIndex(CineAction *to, CineAction *from, CineItem *toItem,
                                     CineItem *fromItem, int32_t toChannel, int32_t fromChannel,
                                     int32_t replace) {
  if (!to || !from || !toItem || !fromItem || toChannel < 0 || fromChannel < 0)
    return 0;
  if (CineChannelType(toItem, toChannel) != CineChannelType(fromItem, fromChannel))
    return 0;
  ActValue *held = Act_TableFind(to, toItem, toChannel, 0x9E);
  if (held && !replace)
    return 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  if (held)
    Act_RemoveRecord(to, held);
  CineAction *holder = NULL;
  ActValue *source = Act_StackFind(from, fromItem, fromChannel, 0x1E, &holder);
  ActValue *made = source ? Act_CopyRecord(source, to, toItem, toChannel)
                          : ActValue_Create(to, from, toItem, toChannel, 0.0);
  CkptEnd();
  return made ? 1 : 0;
}

int32_t CineActionCopyChannel(CineAction *to, CineAction *from, CineItem *toItem, CineItem *fromItem,
                              const char *name, int32_t replace) {
  return CineActionCopyChannelByIndex(to, from, toItem, fromItem, CineItemLookupChannel(toItem, name),
                                      CineItemLookupChannel(fromItem, name), replace);
}

int32_t CineActionCopyItem(CineAction *to, CineAction *from, CineItem *toItem, CineItem *fromItem,
                           int32_t replace) {
  if (!CineItemCommonChannels(toItem, fromItem))
    return 0;
  int32_t count = CineChannelCount(fromItem);
  for (int32_t c = 0; c < count; c++) {
    const char *name = CineChannelName(fromItem, c);
    if (name && CineItemLookupChannel(toItem, name) >= 0)
      CineActionCopyChannel(to, from, toItem, fromItem, name, replace);
  }
  return 1;
}

int32_t CineActionApplyItem(CineAction *to, CineAction *from, CineItem *toItem, CineItem *fromItem,
                            int32_t replace) {
  if (!CineItemCommonChannels(toItem, fromItem))
    return 0;
  int32_t count = CineChannelCount(fromItem);
  for (int32_t c = 0; c < count; c++) {
    const char *name = CineChannelName(fromItem, c);
    if (name && Act_TableFind(from, fromItem, c, 0x9E) && CineItemLookupChannel(toItem, name) >= 0)
      CineActionCopyChannel(to, from, toItem, fromItem, name, replace);
  }
  return 1;
}

/* The values of the source item copied between two actions (stack mode:
** found through the source's stack); the replaced records go in one
** removal step.  The number copied. */
static int32_t CopyValues(CineAction *to, CineAction *from, CineItem *toItem, CineItem *fromItem,
                          int32_t stack) {
  volatile int32_t copied = 0;
  Ord replaced = {NULL, 0, 0};
  if (CKPT_BEGIN()) {
    OrdFree(&replaced);
    CkptPropagate();
    return 0;
  }
  CkptArm1(1, Cine_OrdFreeArm, &replaced);
  int32_t common = CineItemCommonChannels(toItem, fromItem);
  for (int32_t pass = 0; pass < 2; pass++) {
    int32_t count = CineChannelCount(fromItem);
    int32_t start = pass == 0 ? 0 : count - 1;
    for (int32_t i = start; pass == 0 ? i < common : i >= common; i += pass == 0 ? 1 : -1) {
      int32_t j = i;
      if (pass == 1) {
        const char *name = CineChannelName(fromItem, i);
        if (CineChannelPackage(fromItem, i) || !name || !*name)
          break;
        j = CineItemLookupChannel(toItem, name);
        if (j < 0 || CineChannelPackage(toItem, j) || CineChannelType(toItem, j) != CineChannelType(fromItem, i))
          break;
      }
      CineAction *h = NULL;
      ActValue *v = stack ? Act_StackFind(from, fromItem, i, 0x1E, &h) : Act_TableFind(from, fromItem, i, 0x1E);
      if (!v)
        continue;
      ActValue *old = Act_TableFind(to, toItem, j, 0x9E);
      if (old)
        OrdAppend(&replaced, old);
      ActValue *made = Act_CopyRecord(v, to, toItem, j);
      if (made)
        copied = copied + 1;
    }
  }
  /* The replaced records leave as one step (the copies, added at the head
  ** of their chains, are found first meanwhile). */
  Act_RemoveList(to, &replaced, 0);
  CkptEnd();
  return copied;
}

/* CineActionCopyItemAll: the source item's values in every action of its
** scene copied to the destination item in the like-named actions (from the
** edit stack into setup for a reference item), with its bakes.  1, or 0
** after a failure. */
int32_t CineActionCopyItemAll(CineItem *toItem, CineItem *fromItem) {
  Cinema *fromScene = CineItemContext(fromItem), *toScene = CineItemContext(toItem);
  if (!fromScene || !toScene || !fromScene->actionData || !toScene->actionData)
    return 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  if (CineItemReference(fromItem)) {
    CopyValues(toScene->actionData->setup, fromScene->actionData->edit, toItem, fromItem, 1);
  } else {
    for (ENode *n = fromScene->actionData->actions.head; n->succ; n = n->succ) {
      CineAction *x = (CineAction *)n;
      CineAction *y = x->name ? CineActionLookup(toScene, x->name) : NULL;
      if (y)
        CopyValues(y, x, toItem, fromItem, 0);
    }
    if (fromScene == toScene)
      CineEvalCopyBakes(toItem, fromItem);
  }
  CkptEnd();
  return 1;
}

/* ---- Re-keying ------------------------------------------------------------------------------------------ */

typedef struct MapStep {
  CineAction *action;
  Ord pairs;   /* record, item, record, item, ... */
  uint32_t applied;
} MapStep;

static void SwapItems(MapStep *step) {
  for (uint32_t i = 0; i + 1 < step->pairs.count; i += 2) {
    ActValue *v = (ActValue *)step->pairs.elements[i];
    HashRemove(step->action->values, v);
    CineItem *held = v->item;
    v->item = (CineItem *)step->pairs.elements[i + 1];
    step->pairs.elements[i + 1] = held;
    HashAdd(step->action->values, v);
  }
  step->applied = !step->applied;
}

static void MapApply(void *p, int32_t code, void *) {
  MapStep *step = (MapStep *)p;
  UndoNewCode(code);
  SwapItems(step);
}

static void MapFree(void *p, int32_t) {
  MapStep *step = (MapStep *)p;
  OrdFree(&step->pairs);
  FreeHeap(step, sizeof(MapStep));
}

static void MapUnwind(void *p) {
  MapStep *step = (MapStep *)p;
  if (step->applied)
    SwapItems(step);
  MapFree(p, 0);
}

static void MapPairs(CineAction *a, Ord *pairs) {
  MapStep *step = (MapStep *)StdAlloc(sizeof(MapStep));
  step->action = a;
  if (CKPT_BEGIN()) {
    MapFree(step, 0);
    CkptPropagate();
    return;
  }
  OrdCopy(&step->pairs, pairs);
  CkptEnd();
  Cine_ApplyOwned(1, MapApply, step, MapFree, MapUnwind);
}

int32_t CineActionMapChannel(CineAction *a, CineItem *item, int32_t channel, CineItem *to) {
  ActValue *v = Act_TableFind(a, item, channel, 0x1E);
  if (!v || to == item)
    return 0;
  Ord pairs = {NULL, 0, 0};
  if (CKPT_BEGIN()) {
    OrdFree(&pairs);
    CkptPropagate();
    return 0;
  }
  CkptArm1(1, Cine_OrdFreeArm, &pairs);
  OrdAppend(&pairs, v);
  OrdAppend(&pairs, to);
  MapPairs(a, &pairs);
  CkptEnd();
  return 1;
}

int32_t CineActionMapItem(CineAction *a, CineItem *item, CineItem *to) {
  int32_t n = 0, count = CineChannelCount(item);
  for (int32_t c = 0; c < count; c++)
    n += CineActionMapChannel(a, item, c, to);
  return n;
}

/* CineActionMap: each record of the source re-keyed to the item of the
** first target record whose item has the same unique name; the number of
** pairs. */
int32_t CineActionMap(CineAction *from, CineAction *to) {
  if (!from) {
    Act_FailedCheck(__LINE__, "CineActionMap : No source action given", "");
    return 0;
  }
  if (!to) {
    Act_FailedCheck(__LINE__, "CineActionMap : No target action given", "");
    return 0;
  }
  Ord pairs = {NULL, 0, 0};
  int32_t n = 0;
  if (CKPT_BEGIN()) {
    OrdFree(&pairs);
    CkptPropagate();
    return 0;
  }
  CkptArm1(1, Cine_OrdFreeArm, &pairs);
  HashCursor cs, ct;
  for (void *e = HashIterate(from->values, &cs, NULL); e; e = HashIterate(from->values, &cs, e)) {
    ActValue *v = (ActValue *)e;
    const char *name = CineItemUniqueName(v->item);
    for (void *f = HashIterate(to->values, &ct, NULL); f && name; f = HashIterate(to->values, &ct, f)) {
      ActValue *w = (ActValue *)f;
      const char *other = CineItemUniqueName(w->item);
      if (other && strcmp(name, other) == 0) {
        if (w->item != v->item) {
          OrdAppend(&pairs, v);
          OrdAppend(&pairs, w->item);
          n++;
        }
        break;
      }
    }
  }
  if (n)
    MapPairs(from, &pairs);
  CkptEnd();
  return n;
}

/* ---- Whole actions --------------------------------------------------------------------------------------- */

/* CineActionClear: every record removed by one step (0x103), then each
** (item, channel) announced with 0x10C. */
void CineActionClear(CineAction *a) {
  if (!a)
    return;
  Ord pairs = {NULL, 0, 0};
  if (CKPT_BEGIN()) {
    OrdFree(&pairs);
    CkptPropagate();
    return;
  }
  CkptArm1(1, Cine_OrdFreeArm, &pairs);
  Act_CollectPairs(a, &pairs);
  Act_RemoveList(a, NULL, 1);
  Act_SendPairs(a, &pairs, 0x10C);
  CkptEnd();
}

/* A copy of a layer or mask for the destination: a new action of type 1
** holding the source's records and layer fields, named from its name. */
static CineAction *CopyAction(CineAction *to, CineAction *source) {
  CineAction *copy = Act_New(to->data->scene, NULL);
  if (!copy)
    CkptRecover(KXe_FAILED);
  CineActionSetType(copy, CINE_ACTION_SCENE);
  if (!CineActionCopy(copy, source, 1))
    CkptRecover(KXe_FAILED);
  Act_NameFrom(copy, source->name ? source->name : "Layer");
  return copy;
}

/* The destination's layer list and fields as one undoable step. */
typedef struct LayerListStep {
  CineAction *action;
  Ord layers;
  int32_t enabled;
  uint8_t flags, type;
  CineAction *owner, *mask;
  uint32_t swapped;
} LayerListStep;

static void SwapLayerFields(LayerListStep *step) {
  CineAction *a = step->action;
  Ord layers = a->layers;
  a->layers = step->layers;
  step->layers = layers;
  int32_t enabled = a->layersEnabled;
  a->layersEnabled = step->enabled;
  step->enabled = enabled;
  uint8_t flags = a->layerFlags, type = a->layerType;
  a->layerFlags = step->flags;
  a->layerType = step->type;
  step->flags = flags;
  step->type = type;
  CineAction *owner = a->owner, *mask = a->mask;
  a->owner = step->owner;
  a->mask = step->mask;
  step->owner = owner;
  step->mask = mask;
  step->swapped = !step->swapped;
}

static void LayerListApply(void *p, int32_t code, void *) {
  Act_Toggle(code);
  SwapLayerFields((LayerListStep *)p);
}

static void LayerListFree(void *p, int32_t) {
  LayerListStep *step = (LayerListStep *)p;
  OrdFree(&step->layers);
  FreeHeap(step, sizeof(LayerListStep));
}

static void LayerListUnwind(void *p) {
  LayerListStep *step = (LayerListStep *)p;
  if (step->swapped)
    SwapLayerFields(step);
  LayerListFree(p, 0);
}

/*
** CineActionCopy: clears the destination and copies every record of the
** source into it; with layers also the layer fields, a copy of each layer
** (owned by the destination) and of the mask.  The layers and mask the
** destination held before are destroyed, and the new list is set by an
** undoable step, so undoing the copy leaves no layer without an owner.  1,
** or 0 after a failure.
*/
int32_t CineActionCopy(CineAction *to, CineAction *from, int32_t withLayers) {
  if (!to || !from || to == from)
    return 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CineActionClear(to);
  Ord *all = HashAsArray(from->values);
  Ord records = {NULL, 0, 0};
  CkptArm1(1, Cine_OrdFreeArm, &records);
  if (all)
    OrdCopy(&records, all);
  for (uint32_t i = 0; i < records.count; i++)
    Act_CopyRecord((ActValue *)records.elements[i], to, NULL, -1);
  if (withLayers) {
    LayerListStep *step = (LayerListStep *)StdAlloc(sizeof(LayerListStep));
    CkptArm1(0, LayerListUnwind, step);
    step->action = to;
    step->enabled = from->layersEnabled;
    step->flags = from->layerFlags;
    step->type = from->layerType;
    step->owner = from->owner;
    for (uint32_t i = 0; i < from->layers.count; i++) {
      CineAction *copy = CopyAction(to, (CineAction *)from->layers.elements[i]);
      UndoableSetPointer((void **)&copy->owner, to);
      OrdAppend(&step->layers, copy);
    }
    if (from->mask)
      step->mask = CopyAction(to, from->mask);
    /* The layers and mask held before leave with the old list. */
    for (uint32_t i = 0; i < to->layers.count; i++) {
      CineAction *old = (CineAction *)to->layers.elements[i];
      if (old->mask)
        Act_Destroy(old->mask);
      Act_Destroy(old);
    }
    if (to->mask)
      Act_Destroy(to->mask);
    CkptEnd();
    Cine_ApplyOwned(1, LayerListApply, step, LayerListFree, LayerListUnwind);
    return 1;
  }
  CkptEnd();
  return 1;
}
