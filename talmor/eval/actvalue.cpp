/*
** Stored values of actions: the value table, the find over an action and
** its layers, the stack search, record creation and removal, the value
** readers (layers summed, envelopes evaluated, defaults where nothing is
** stored), the state queries and the value writers.
**
** Readers run on evaluation threads: they only read the tables, the
** layer fields and the stack, keep nothing process-wide and take no lock.
** Writers run on the scene thread inside an undo block; every change is an
** undoable step.
*/
#include <math.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/texthint.h>
#include <brevik/value.h>
#include <brevik/undo.h>

#include "eval/evalint.h"
#include "grad/gradint.h"
#include "item/itemint.h"

void Act_FailedCheck(int32_t line, const char *what, const char *where) {
  DBLprintf(1, "#[fail] <%s>:%d %s %s\n", EVAL_UNIT, (int)line, what, where);
}

/* ---- The value table ---------------------------------------------------------------------------- */

uint32_t Act_Hash(const CineItem *item, int32_t channel) {
  return HashPointerIndex(item) + (uint32_t)channel;
}

/* The action's record of (item, channel), inactive included, or null. */
static ActValue *Lookup(const CineAction *action, const CineItem *item, int32_t channel) {
  if (!action || !action->values || !action->values->entryCount || channel < 0)
    return NULL;
  uint32_t key = (uint32_t)channel & ACTV_CHANNEL_MASK;
  for (void *e = HashLookupDB(action->values, Act_Hash(item, (int32_t)key)); e; e = *(void **)e) {
    ActValue *v = (ActValue *)e;
    if (v->item == item && (v->word & ACTV_CHANNEL_MASK) == key)
      return v;
  }
  return NULL;
}

static int32_t IsAnimated(const ActValue *v) {
  return (ActValue_Flags(v) & ACTV_ANIMATED) && v->v.env && EnvIsAnimated(v->v.env);
}

/* The table rules of one action: an inactive record counts with 128 (or,
** with 1, once revived by the caller); 64 takes only animated envelopes. */
static ActValue *Accept(const CineAction *action, const CineItem *item, int32_t channel,
                        uint32_t flags, int32_t *revive) {
  ActValue *v = Lookup(action, item, channel);
  /* A record without a kind (a channel of no storable type) reads as absent. */
  if (!v || !(ActValue_Flags(v) & ACTV_KINDS))
    return NULL;
  if (ActValue_Flags(v) & ACTV_INACTIVE) {
    if (!(flags & 0x80)) {
      if (!(flags & 1))
        return NULL;
      if (revive)
        *revive = 1;
    }
  }
  if ((flags & 0x40) && !IsAnimated(v))
    return NULL;
  return v;
}

ActValue *Act_TableFind(const CineAction *action, const CineItem *item, int32_t channel,
                        uint32_t flags) {
  return Accept(action, item, channel, flags & ~1u, NULL);
}

static void AddRecord(CineAction *action, ActValue *v) {
  HashAdd(action->values, v);
}

/* ---- Flag steps ----------------------------------------------------------------------------------- */

/* An undoable swap of a record's flags byte. */
namespace {
typedef struct FlagStep {
  CineAction *action;
  ActValue *value;
  uint32_t flags;
  uint32_t applied;
} FlagStep;
}  // namespace

static void FlagApply(void *p, int32_t code, void *) {
  FlagStep *step = (FlagStep *)p;
  Act_Toggle(code);
  uint32_t held = ActValue_Flags(step->value);
  ActValue_SetFlags(step->value, step->flags);
  step->flags = held;
  step->applied = !step->applied;
  Act_SendAll(step->action, step->value->item, ActValue_Channel(step->value), 0x100);
}

static void FlagFree(void *p, int32_t) { FreeHeap(p, sizeof(FlagStep)); }
/* A step whose hand-over failed puts back what it changed, silently. */
static void FlagUnwind(void *p) {
  FlagStep *step = (FlagStep *)p;
  if (step->applied)
    ActValue_SetFlags(step->value, step->flags);
  FlagFree(p, 0);
}

static void SetFlags(CineAction *action, ActValue *v, uint32_t flags) {
  if (ActValue_Flags(v) == flags)
    return;
  FlagStep *step = (FlagStep *)StdAlloc(sizeof(FlagStep));
  step->action = action;
  step->value = v;
  step->flags = flags;
  Cine_ApplyOwned(1, FlagApply, step, FlagFree, FlagUnwind);
}

/* ---- Payloads and records ------------------------------------------------------------------------- */

void Act_FreePayload(ActValue *v) {
  uint32_t flags = ActValue_Flags(v);
  if (flags & ACTV_ANIMATED) {
    if (v->v.env) {
      EnvSetPort(v->v.env, NULL);
      EnvDestroyNoUndo(v->v.env);
    }
  } else if (flags & ACTV_GRAD) {
    if (v->v.grad) {
      GradSetPort(v->v.grad, NULL);
      GradDestroyNoUndo(v->v.grad);
    }
  } else if (flags & ACTV_CUSTOM) {
    if (v->v.custom && v->type && v->type->free)
      v->type->free(v->type, v->v.custom);
  }
  v->v.bits = 0;
}

void Act_FreeValue(ActValue *v) {
  if (!v)
    return;
  Act_FreePayload(v);
  FreeHeap(v, sizeof(ActValue));
}

void Act_FreeValueArm(void *v) { Act_FreeValue((ActValue *)v); }

/* The value-added step: forward puts the record in the table (0x104), back
** takes it out (0x105); dropped while out, the record is freed. */
typedef struct AddStep {
  CineAction *action;
  ActValue *value;
  uint32_t in;
} AddStep;

static void AddApply(void *p, int32_t code, void *) {
  AddStep *step = (AddStep *)p;
  ActValue *v = step->value;
  if (Act_Toggle(code)) {
    AddRecord(step->action, v);
    step->in = 1;
    Act_SendAll(step->action, v->item, ActValue_Channel(v), 0x104);
  } else {
    HashRemove(step->action->values, v);
    step->in = 0;
    Act_SendAll(step->action, v->item, ActValue_Channel(v), 0x105);
  }
}

static void AddFree(void *p, int32_t) {
  AddStep *step = (AddStep *)p;
  if (!step->in)
    Act_FreeValue(step->value);
  FreeHeap(step, sizeof(AddStep));
}

/* A failed hand-over: the record leaves the table and is freed (the
** caller sees the failure, never the record). */
static void AddUnwind(void *p) {
  AddStep *step = (AddStep *)p;
  if (step->in)
    HashRemove(step->action->values, step->value);
  Act_FreeValue(step->value);
  FreeHeap(step, sizeof(AddStep));
}

/* Adds the record by an undoable step; on failure the record is freed. */
void Act_AddRecordStep(CineAction *action, ActValue *v) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(0, Act_FreeValueArm, v);
  AddStep *step = (AddStep *)StdAlloc(sizeof(AddStep));
  step->action = action;
  step->value = v;
  CkptEnd();
  Cine_ApplyOwned(1, AddApply, step, AddFree, AddUnwind);
}

static void UndoSuspendEndArm(void) { UndoSuspendEnd(); }

static void *NewCustom(ExoType *type, CineItem *item) {
  if (!type || !type->alloc)
    return NULL;
  void *value = type->alloc(type);
  if (!value)
    CkptRecover(KXe_OUTOFMEMORY);
  if (type->method) {
    type->method(type, value, 18, item);
    if (CinemaInFlux(CineItemContext(item)) == 2)
      type->method(type, value, 0x15, NULL);
  }
  return value;
}

/*
** ActValue_Create: a record of target for (item, channel) with the value
** the source (target when null) shows at time, added by an undoable step
** (0x104).  Raises 0x80000009 when the item may hold no action values,
** 0x80000002; nothing is kept then.
*/
static ActValue *Create(CineAction *target, CineAction *source, CineItem *item, int32_t channel,
                        double time);

ActValue *ActValue_Create(CineAction *target, CineAction *source, CineItem *item, int32_t channel,
                          double time) {
  if (!target || !item || channel < 0)
    return NULL;
  return Create(target, source ? source : target, item, channel, time);
}

static ActValue *Create(CineAction *target, CineAction *source, CineItem *item, int32_t channel,
                        double time) {
  if (!CineItem_AllowActionValue(item))
    CkptRecover(CINE_E_REFUSED);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  ActValue *v = (ActValue *)StdAlloc(sizeof(ActValue));
  CkptArm1(0, Act_FreeValueArm, v);
  v->item = item;
  v->word = (uint32_t)channel & ACTV_CHANNEL_MASK;
  switch (CineChannelType(item, channel)) {
    case CINE_KIND_FLOAT:
      ActValue_SetFlags(v, ACTV_FLOAT);
      v->v.d = CineActionValue(source, item, channel, time);
      break;
    case CINE_KIND_INT:
      ActValue_SetFlags(v, ACTV_INT);
      v->v.i = CineActionValueInt(source, item, channel, time);
      break;
    case CINE_KIND_GRADIENT: {
      ActValue_SetFlags(v, ACTV_GRAD);
      v->v.grad = GradCreate(v);
      if (!v->v.grad)
        CkptRecover(KXe_OUTOFMEMORY);
      CineAction *holder = NULL;
      ActValue *from = Act_StackFind(source, item, channel, 0x10, &holder);
      if (from && (ActValue_Flags(from) & ACTV_GRAD) && from->v.grad) {
        UndoSuspendBegin();
        CkptArm0(1, UndoSuspendEndArm);
        GradCopy(v->v.grad, from->v.grad);
      }
      GradSetData(v->v.grad, v);
      GradSetPort(v->v.grad, target->valuePort);
      break;
    }
    case CINE_KIND_OBJECT: {
      ActValue_SetFlags(v, ACTV_CUSTOM);
      v->type = CineChannelStorageType(item, channel);
      v->v.custom = NewCustom(v->type, item);
      CineAction *holder = NULL;
      ActValue *from = Act_StackFind(source, item, channel, 0x08, &holder);
      if (from && (ActValue_Flags(from) & ACTV_CUSTOM) && from->v.custom && v->v.custom &&
          v->type && v->type->method)
        v->type->method(v->type, v->v.custom, EXO_M_COPY, from->v.custom);
      break;
    }
    default:
      break;
  }
  CkptEnd();
  Act_AddRecordStep(target, v);
  return v;
}

/*
** ActValue_Find / ActValue_FindKey: the record of (item, channel) in the
** action (and, with 32, its layers first) by the find flags; the action or
** layer where it was found or made goes to holder.  With 1 a missing record
** is made (raises as ActValue_Create) and an inactive one revived
** (undoably).
*/
ActValue *ActValue_Find(CineAction *action, CineItem *item, int32_t channel, uint32_t flags,
                        double time, CineAction **holder) {
  if (holder)
    *holder = NULL;
  if (!action || !item || channel < 0)
    return NULL;
  int32_t revive = 0;
  int32_t layered = (flags & 0x20) && action->layers.count && action->layersEnabled;
  if (layered) {
    for (uint32_t i = 0; i < action->layers.count; i++) {
      CineAction *layer = (CineAction *)action->layers.elements[i];
      if (!layer || (layer->layerFlags & ACTL_MUTED))
        continue;
      if ((flags & 1) && (layer->layerFlags & ACTL_LOCKED))
        continue;
      if (layer->layerType == 1 && layer->mask) {
        ActValue *m = Lookup(layer->mask, item, channel);
        if (!m || !(ActValue_Flags(m) & ACTV_INACTIVE))
          continue;
      }
      ActValue *v = Accept(layer, item, channel, flags, &revive);
      if (v) {
        if (revive)
          SetFlags(layer, v, ActValue_Flags(v) & ~ACTV_INACTIVE);
        if (holder)
          *holder = layer;
        return v;
      }
    }
  }
  ActValue *v = Accept(action, item, channel, flags, &revive);
  if (v) {
    if (revive)
      SetFlags(action, v, ActValue_Flags(v) & ~ACTV_INACTIVE);
    if (holder)
      *holder = action;
    return v;
  }
  if (!(flags & 1))
    return NULL;
  CineAction *target = action;
  if (layered) {
    for (uint32_t i = 0; i < action->layers.count; i++) {
      CineAction *layer = (CineAction *)action->layers.elements[i];
      if (layer && !(layer->layerFlags & (ACTL_MUTED | ACTL_LOCKED))) {
        target = layer;
        break;
      }
    }
  }
  /* A record that is there already (an inactive one the rules above passed
  ** over, or one a mask hid) is not made twice. */
  v = Lookup(target, item, channel);
  if (v) {
    if (ActValue_Flags(v) & ACTV_INACTIVE)
      SetFlags(target, v, ActValue_Flags(v) & ~ACTV_INACTIVE);
  } else {
    v = ActValue_Create(target, target, item, channel, time);
  }
  if (holder)
    *holder = v ? target : NULL;
  return v;
}

ActValue *ActValue_FindKey(CineAction *action, CineItem *item, int32_t channel, uint32_t flags,
                           double time, CineAction **holder) {
  return ActValue_Find(action, item, channel, flags, time, holder);
}

/* The actions after action in its scene's stack (index of the first), or
** -1 when the action is not in the stack. */
static int32_t StackAfter(const CineAction *action) {
  const CineActionData *data = action->data;
  for (uint32_t i = 0; i < data->stack.count; i++)
    if (data->stack.elements[i] == action)
      return (int32_t)i + 1;
  return -1;
}

/*
** ActValue_FindInherited / ActValue_StackFind (Act_StackFind): the find in
** the action, then the actions after it in the stack (not for a layer), the
** referenced scene's default action of the action's governing type for a
** reference item, and the source item's matching channel.  Read-only when
** flags hold no 1.
*/
ActValue *Act_StackFind(CineAction *action, CineItem *item, int32_t channel, uint32_t flags,
                        CineAction **holder) {
  if (holder)
    *holder = NULL;
  if (!action || !item || channel < 0)
    return NULL;
  ActValue *v = ActValue_Find(action, item, channel, flags, 0.0, holder);
  if (v)
    return v;
  if (!(action->layerFlags & ACTL_LAYER)) {
    int32_t at = StackAfter(action);
    for (uint32_t i = at < 0 ? action->data->stack.count : (uint32_t)at; i < action->data->stack.count;
         i++) {
      CineAction *next = (CineAction *)action->data->stack.elements[i];
      v = ActValue_Find(next, item, channel, flags, 0.0, holder);
      if (v)
        return v;
    }
  }
  CineItem *ref = CineItemReference(item);
  if (ref) {
    CineAction *def = CineActionGetDefault(CineItemContext(ref), action->baseType);
    if (def) {
      v = Act_StackFind(def, ref, channel, flags, holder);
      if (v)
        return v;
    }
  }
  CineItem *source = CineItemSource(item);
  if (source) {
    int32_t c2 = CineItemMatchChannelIndex(item, channel, source);
    if (c2 >= 0)
      return Act_StackFind(action, source, c2, flags, holder);
  }
  return NULL;
}

ActValue *ActValue_StackFind(CineAction *action, CineItem *item, int32_t channel, uint32_t flags,
                             CineAction **holder) {
  return Act_StackFind(action, item, channel, flags, holder);
}

ActValue *ActValue_FindInherited(CineAction *action, CineItem *item, int32_t channel,
                                 uint32_t flags, CineAction **holder) {
  return Act_StackFind(action, item, channel, flags, holder);
}

/* The action, then the actions after it in the stack (no references, no
** sources). */
ActValue *ActValue_FindInOrder(CineAction *action, CineItem *item, int32_t channel, uint32_t flags,
                               CineAction **holder) {
  if (holder)
    *holder = NULL;
  if (!action)
    return NULL;
  ActValue *v = ActValue_Find(action, item, channel, flags, 0.0, holder);
  if (v || (action->layerFlags & ACTL_LAYER))
    return v;
  int32_t at = StackAfter(action);
  for (uint32_t i = at < 0 ? action->data->stack.count : (uint32_t)at; i < action->data->stack.count;
       i++) {
    v = ActValue_Find((CineAction *)action->data->stack.elements[i], item, channel, flags, 0.0, holder);
    if (v)
      return v;
  }
  return NULL;
}

/*
** ActValue_NextHolder / CineActionNextHolder: the first action after the
** given one in the stack holding its own record (0x1E) with the type (-1
** any); its active layer instead when its layers are enabled and one is
** active (null when that layer is muted).
*/
CineAction *ActValue_NextHolder(CineAction *action, CineItem *item, int32_t channel, int32_t type) {
  if (!action || !item)
    return NULL;
  int32_t at = StackAfter(action);
  if (at < 0)
    return NULL;
  for (uint32_t i = (uint32_t)at; i < action->data->stack.count; i++) {
    CineAction *p = (CineAction *)action->data->stack.elements[i];
    if (!Act_TableFind(p, item, channel, 0x1E))
      continue;
    if (type != -1 && p->type != type)
      continue;
    if (p->layersEnabled) {
      for (uint32_t l = 0; l < p->layers.count; l++) {
        CineAction *layer = (CineAction *)p->layers.elements[l];
        if (layer && (layer->layerFlags & ACTL_ACTIVE))
          return (layer->layerFlags & ACTL_MUTED) ? NULL : layer;
      }
    }
    return p;
  }
  return NULL;
}

CineAction *CineActionNextHolder(CineAction *action, CineItem *item, int32_t channel, int32_t type) {
  return ActValue_NextHolder(action, item, channel, type);
}

/* ---- Reading ---------------------------------------------------------------------------------------- */

int32_t Act_NearestInt(double d) {
  if (d != d)
    return 0;
  if (d >= 2147483647.0)
    return INT32_MAX;
  if (d <= -2147483648.0)
    return INT32_MIN;
  return (int32_t)lround(d);
}

template <typename T>
static T RecordValue(const ActValue *v, double time) {
  uint32_t flags = ActValue_Flags(v);
  if (flags & ACTV_ANIMATED) {
    if (!v->v.env)
      return 0;
    if (EnvType(v->v.env) == ENV_TYPE_INT)
      return (T)EnvEvaluateInt(v->v.env, time);
    double d = EnvEvaluate(v->v.env, time);
    return sizeof(T) == sizeof(int32_t) ? (T)Act_NearestInt(d) : (T)d;
  }
  if (flags & ACTV_FLOAT)
    return sizeof(T) == sizeof(int32_t) ? (T)Act_NearestInt(v->v.d) : (T)v->v.d;
  if (flags & ACTV_INT)
    return (T)v->v.i;
  return 0;
}

template <typename T>
static T ChannelDefault(CineItem *item, int32_t channel) {
  CineChannelDef *def = Item_Chan(item, channel);
  if (!def)
    return 0;
  return sizeof(T) == sizeof(int32_t) ? (T)def->defInt : (T)def->defDouble;
}

template <typename T>
static uint32_t KindFlag() {
  return sizeof(T) == sizeof(int32_t) ? 0x02u : 0x04u;
}

template <typename T>
static T SetupValue(CineAction *layer, CineItem *item, int32_t channel, double time) {
  CineAction *setup = layer->data ? layer->data->setup : NULL;
  if (!setup)
    return ChannelDefault<T>(item, channel);
  CineAction *holder = NULL;
  ActValue *v = Act_StackFind(setup, item, channel, KindFlag<T>(), &holder);
  return v ? RecordValue<T>(v, time) : ChannelDefault<T>(item, channel);
}

/* The layer accumulation of owner (one layer excluded, or none): 1 when
** an override layer ended the walk. */
template <typename T>
static int32_t LayerSum(CineAction *owner, CineAction *except, CineItem *item, int32_t channel,
                        double time, T *sum) {
  if (!owner || !owner->layersEnabled)
    return 0;
  if (except && (except->layerFlags & ACTL_SOLOED))
    return except->layerType == 1 ? 1 : 0;
  CineAction *solo = NULL;
  for (uint32_t i = 0; i < owner->layers.count && !solo; i++) {
    CineAction *l = (CineAction *)owner->layers.elements[i];
    if (l && (l->layerFlags & ACTL_SOLOED))
      solo = l;
  }
  for (uint32_t i = 0; i < owner->layers.count; i++) {
    CineAction *l = (CineAction *)owner->layers.elements[i];
    if (!l || l == except || (solo && l != solo) || (l->layerFlags & ACTL_MUTED))
      continue;
    CineAction *holder = NULL;
    ActValue *v = Act_StackFind(l, item, channel, KindFlag<T>(), &holder);
    if (v) {
      *sum += RecordValue<T>(v, time);
      if (l->layerType == 1)
        return 1;
      continue;
    }
    if (l->layerType == 1) {
      if (l->mask) {
        ActValue *m = Lookup(l->mask, item, channel);
        if (!m || !(ActValue_Flags(m) & ACTV_INACTIVE))
          continue;
      }
      *sum += SetupValue<T>(l, item, channel, time);
      return 1;
    }
  }
  return 0;
}

template <typename T>
static T ReadValue(CineAction *action, CineItem *item, int32_t channel, double time) {
  if (!action || !action->data)
    return ChannelDefault<T>(item, channel);
  Cinema *scene = action->data->scene;
  if (!item || CineItemContext(item) != scene)
    return ChannelDefault<T>(item, channel);
  CineAction *found = NULL;
  ActValue *v = Act_StackFind(action, item, channel, KindFlag<T>(), &found);
  if (!v || !found)
    return ChannelDefault<T>(item, channel);
  if (found->data->scene != scene) {
    CineItem *ref = CineItemReference(item);
    if (ref) {
      CineAction *edit = CineActionGetDefault(CineItemContext(ref), CINE_ACTION_EDIT);
      return edit ? ReadValue<T>(edit, ref, channel, time) : ChannelDefault<T>(ref, channel);
    }
    return RecordValue<T>(v, time);
  }
  T sum = 0, delta = 0;
  if (found->type == CINE_ACTION_EDIT) {
    CineAction *next = ActValue_NextHolder(found, item, channel, -1);
    if (next && (next->layerFlags & ACTL_LAYER) && next->layerType == 0 && next->owner) {
      CineAction *owner = next->owner;
      if (!LayerSum<T>(owner, next, item, channel, time, &delta)) {
        CineAction *h = NULL;
        ActValue *base = Act_StackFind(owner, item, channel, KindFlag<T>(), &h);
        if (base)
          delta += RecordValue<T>(base, time);
      }
    }
  }
  if (LayerSum<T>(found, NULL, item, channel, time, &sum))
    return sum + delta;
  sum += RecordValue<T>(v, time);
  return sum + delta;
}

/* CineActionValue: the float value of the channel in the action at time
** (layers summed, envelopes evaluated); the channel's default when nothing
** is stored, for a null action or an item of another scene. */
double CineActionValue(CineAction *action, CineItem *item, int32_t channel, double time) {
  return ReadValue<double>(action, item, channel, time);
}

int32_t CineActionValueInt(CineAction *action, CineItem *item, int32_t channel, double time) {
  return ReadValue<int32_t>(action, item, channel, time);
}

/* The owner's value without the layer: its other layers and, unless an
** override ended the walk, its own value through the stack. */
template <typename T>
static T LayerBase(CineAction *layer, CineItem *item, int32_t channel, double time) {
  T sum = 0;
  CineAction *owner = layer->owner;
  if (!owner)
    return 0;
  if (!LayerSum<T>(owner, layer, item, channel, time, &sum)) {
    CineAction *h = NULL;
    ActValue *v = Act_StackFind(owner, item, channel, KindFlag<T>(), &h);
    if (v)
      sum += RecordValue<T>(v, time);
  }
  return sum;
}

int32_t ActValue_SumLayers(CineAction *action, CineItem *item, int32_t channel, double time,
                           double *fsum, int32_t *isum) {
  int32_t r = 0;
  if (fsum)
    r = LayerSum<double>(action, NULL, item, channel, time, fsum);
  if (isum)
    r = LayerSum<int32_t>(action, NULL, item, channel, time, isum);
  return r;
}

int32_t ActValue_SumLayersExcept(CineAction *action, CineAction *except, CineItem *item,
                                 int32_t channel, double time, double *fsum, int32_t *isum) {
  int32_t r = 0;
  if (fsum)
    r = LayerSum<double>(action, except, item, channel, time, fsum);
  if (isum)
    r = LayerSum<int32_t>(action, except, item, channel, time, isum);
  return r;
}

int32_t ActValue_LayerSum(CineAction *action, CineItem *item, int32_t channel, double time,
                          double *fsum, int32_t *isum) {
  return ActValue_SumLayers(action, item, channel, time, fsum, isum);
}

int32_t ActValue_LayerSumExcept(CineAction *action, CineAction *except, CineItem *item,
                                int32_t channel, double time, double *fsum, int32_t *isum) {
  return ActValue_SumLayersExcept(action, except, item, channel, time, fsum, isum);
}

void ActValue_LayerBase(CineAction *layer, CineItem *item, int32_t channel, double time,
                        double *fsum, int32_t *isum) {
  if (!layer)
    return;
  if (fsum)
    *fsum += LayerBase<double>(layer, item, channel, time);
  if (isum)
    *isum += LayerBase<int32_t>(layer, item, channel, time);
}

/* CineActionValueIO / CineActionValueIntIO: the action's own record at
** time, the default when absent. */
double CineActionValueIO(CineAction *action, CineItem *item, int32_t channel, double time) {
  ActValue *v = Act_TableFind(action, item, channel, 0x04);
  return v ? RecordValue<double>(v, time) : ChannelDefault<double>(item, channel);
}

int32_t CineActionValueIntIO(CineAction *action, CineItem *item, int32_t channel, double time) {
  ActValue *v = Act_TableFind(action, item, channel, 0x02);
  return v ? RecordValue<int32_t>(v, time) : ChannelDefault<int32_t>(item, channel);
}

/* ---- States and queries ------------------------------------------------------------------------------ */

static int32_t StateOf(const ActValue *v) {
  if (!v)
    return 0;
  uint32_t flags = ActValue_Flags(v);
  if (flags & ACTV_INACTIVE)
    return 1;
  return (flags & ACTV_ANIMATED) ? 3 : 2;
}

int32_t CineActionState(CineAction *action, CineItem *item, int32_t channel) {
  CineAction *h = NULL;
  return StateOf(ActValue_Find(action, item, channel, 0xBE, 0.0, &h));
}

int32_t CineActionBaseActionState(CineAction *action, CineItem *item, int32_t channel) {
  return StateOf(Act_TableFind(action, item, channel, 0x9E));
}

int32_t CineActionValueStateFinal(CineAction *action, CineItem *item, int32_t channel) {
  CineAction *h = NULL;
  return action ? StateOf(Act_StackFind(action, item, channel, 0x9E, &h)) : 0;
}

/* CineActionValueState: through the action and its parents: with parents,
** the first action of the stack from this one holding a record (0xBE); 0
** when none does or the action is not in the stack. */
int32_t CineActionValueState(CineAction *action, CineItem *item, int32_t channel) {
  if (!action) {
    Act_FailedCheck(8388, "Passing NULL action : ", "CineActionValueState()");
    return 0;
  }
  if (!action->parents.count || !action->parents.elements[0])
    return StateOf(ActValue_Find(action, item, channel, 0xBE, 0.0, NULL));
  int32_t at = StackAfter(action);
  if (at < 0)
    return 0;
  for (uint32_t i = (uint32_t)at - 1; i < action->data->stack.count; i++) {
    ActValue *v = ActValue_Find((CineAction *)action->data->stack.elements[i], item, channel, 0xBE,
                                0.0, NULL);
    if (v)
      return StateOf(v);
  }
  return 0;
}

int32_t CineActionTestChannel(CineAction *action, CineItem *item, int32_t channel) {
  return Act_TableFind(action, item, channel, 0x9E) != NULL;
}

int32_t CineActionTestItem(CineAction *action, CineItem *item) {
  int32_t count = CineChannelCount(item);
  for (int32_t c = 0; c < count; c++)
    if (Act_TableFind(action, item, c, 0x9E))
      return 1;
  return 0;
}

int32_t CineActionValueCount(CineAction *action) {
  return action && action->values ? (int32_t)HashNumEntries(action->values) : 0;
}

Env *CineActionEnv(CineAction *action, CineItem *item, int32_t channel) {
  ActValue *v = Act_TableFind(action, item, channel, 0x06);
  return v && (ActValue_Flags(v) & ACTV_ANIMATED) ? v->v.env : NULL;
}

Env *CineActionValueEnv(CineAction *action, CineItem *item, int32_t channel) {
  Env *env = CineActionEnv(action, item, channel);
  if (env)
    return env;
  return CineActionEnv(ActValue_NextHolder(action, item, channel, -1), item, channel);
}

Grad *CineActionGradient(CineAction *action, CineItem *item, int32_t channel) {
  CineAction *h = NULL;
  ActValue *v = action ? Act_StackFind(action, item, channel, 0x10, &h) : NULL;
  return v && (ActValue_Flags(v) & ACTV_GRAD) ? v->v.grad : NULL;
}

void *CineActionValueCust(CineAction *action, CineItem *item, int32_t channel) {
  CineAction *h = NULL;
  ActValue *v = action ? Act_StackFind(action, item, channel, 0x08, &h) : NULL;
  return v && (ActValue_Flags(v) & ACTV_CUSTOM) ? v->v.custom : NULL;
}

/* CineActionValueExport: a value object over the custom value the stack
** search finds (the value stays the action's); null when there is none,
** for a null action or a channel without storage type. */
XObject CineActionValueExport(CineAction *action, CineItem *item, int32_t channel) {
  ExoType *type = action ? CineChannelStorageType(item, channel) : NULL;
  void *value = type ? CineActionValueCust(action, item, channel) : NULL;
  return value ? ExoValueToExport(type, value, 0) : NULL;
}

/* CineActionScan: callback(data, action, item, channel) for each record
** (hash order, inactive ones too) until one answers non-zero; that answer. */
int32_t CineActionScan(CineAction *action, CineActionScanFunc callback, void *data) {
  if (!action || !callback)
    return 0;
  HashCursor cursor;
  for (void *e = HashIterate(action->values, &cursor, NULL); e;
       e = HashIterate(action->values, &cursor, e)) {
    ActValue *v = (ActValue *)e;
    int32_t r = callback(data, action, v->item, ActValue_Channel(v));
    if (r)
      return r;
  }
  return 0;
}

/* CineActionIsAnimated: through layers and stack (0x3E); mode 1 asks
** whether the envelope animates, other modes whether it has a key. */
int32_t CineActionIsAnimated(CineAction *action, CineItem *item, int32_t channel, int32_t mode) {
  CineAction *h = NULL;
  ActValue *v = action ? Act_StackFind(action, item, channel, 0x3E, &h) : NULL;
  if (!v)
    return 0;
  uint32_t flags = ActValue_Flags(v);
  if ((flags & ACTV_ANIMATED) && v->v.env)
    return mode == 1 ? EnvIsAnimated(v->v.env) : EnvFirstKey(v->v.env) != NULL;
  if ((flags & ACTV_GRAD) && v->v.grad)
    return GradIsAnimated(v->v.grad);
  return 0;
}

/* CineActionForChannel: the holder after the action in the stack chosen
** for editing (mode 1 counts inactive records and respects locks and
** masks); null when none qualifies. */
CineAction *CineActionForChannel(CineAction *action, CineItem *item, int32_t channel, int32_t type,
                                 int32_t mode) {
  if (!action || (mode != 0 && mode != 1))
    return NULL;
  int32_t at = StackAfter(action);
  if (at < 0)
    return NULL;
  for (uint32_t i = (uint32_t)at; i < action->data->stack.count; i++) {
    CineAction *p = (CineAction *)action->data->stack.elements[i];
    if (!Act_TableFind(p, item, channel, mode == 1 ? 0x9E : 0x1E))
      continue;
    if (type != -1 && p->type != type)
      continue;
    CineAction *active = NULL;
    if (p->layersEnabled)
      for (uint32_t l = 0; l < p->layers.count && !active; l++) {
        CineAction *layer = (CineAction *)p->layers.elements[l];
        if (layer && (layer->layerFlags & ACTL_ACTIVE))
          active = layer;
      }
    if (!active)
      return p;
    if (mode == 1) {
      if (active->layerFlags & (ACTL_MUTED | ACTL_LOCKED))
        return NULL;
      if (active->layerType == 1 && active->mask) {
        ActValue *m = Lookup(active->mask, item, channel);
        return m && (ActValue_Flags(m) & ACTV_INACTIVE) ? active : NULL;
      }
      return active;
    }
    return (active->layerFlags & ACTL_MUTED) ? NULL : active;
  }
  return NULL;
}

CineAction *CineActionLayerForChannel(CineAction *action, CineItem *item, int32_t channel) {
  if (!action)
    return NULL;
  int32_t at = StackAfter(action);
  if (at < 0)
    return NULL;
  for (uint32_t i = (uint32_t)at; i < action->data->stack.count; i++) {
    CineAction *p = (CineAction *)action->data->stack.elements[i];
    if (!Act_TableFind(p, item, channel, 0x1E) || p->type != CINE_ACTION_SCENE)
      continue;
    if (!p->layersEnabled)
      return NULL;
    for (uint32_t l = 0; l < p->layers.count; l++) {
      CineAction *layer = (CineAction *)p->layers.elements[l];
      if (layer && (layer->layerFlags & ACTL_ACTIVE))
        return layer;
    }
    return NULL;
  }
  return NULL;
}

/* The key-time range of one action's envelopes into the call's own two
** accumulators. */
static void Extents(const CineAction *action, double *first, double *last) {
  HashCursor cursor;
  for (void *e = HashIterate(action->values, &cursor, NULL); e;
       e = HashIterate(action->values, &cursor, e)) {
    ActValue *v = Act_TableFind(action, ((ActValue *)e)->item, ActValue_Channel((ActValue *)e), 0x06);
    if (!v || !(ActValue_Flags(v) & ACTV_ANIMATED) || !v->v.env)
      continue;
    double a = 0.0, b = 0.0;
    EnvBoundsTime(v->v.env, &a, &b);
    if (a == -ACT_TIME_ALL && b == ACT_TIME_ALL)
      continue;
    if (a < *first)
      *first = a;
    if (b > *last)
      *last = b;
  }
}

/* CineActionExtents: 1 and the key-time range of the action's envelopes
** (and of its unmuted layers with the flag), 0 when none has keys. */
int32_t CineActionExtents(CineAction *action, double *first, double *last, int32_t withLayers) {
  if (!action)
    return 0;
  double a = ACT_TIME_ALL, b = -ACT_TIME_ALL;
  Extents(action, &a, &b);
  if (withLayers && action->layersEnabled)
    for (uint32_t i = 0; i < action->layers.count; i++) {
      CineAction *layer = (CineAction *)action->layers.elements[i];
      if (layer && !(layer->layerFlags & ACTL_MUTED))
        Extents(layer, &a, &b);
    }
  if (a == ACT_TIME_ALL && b == -ACT_TIME_ALL)
    return 0;
  if (first)
    *first = a;
  if (last)
    *last = b;
  return 1;
}

/* ---- Removal ------------------------------------------------------------------------------------------ */

/* Unlink (0x105 / 0x104), detach the payload, free: three steps. */
typedef struct UnlinkStep {
  CineAction *action;
  ActValue *value;
  uint32_t out;
} UnlinkStep;

static void UnlinkApply(void *p, int32_t code, void *) {
  UnlinkStep *step = (UnlinkStep *)p;
  ActValue *v = step->value;
  if (Act_Toggle(code)) {
    HashRemove(step->action->values, v);
    step->out = 1;
    Act_SendAll(step->action, v->item, ActValue_Channel(v), 0x105);
  } else {
    AddRecord(step->action, v);
    step->out = 0;
    Act_SendAll(step->action, v->item, ActValue_Channel(v), 0x104);
  }
}

static void PlainFree(void *p, int32_t) { FreeHeap(p, sizeof(UnlinkStep)); }

static void PlainUnwind(void *p) {
  UnlinkStep *step = (UnlinkStep *)p;
  if (step->out)
    AddRecord(step->action, step->value);
  FreeHeap(p, sizeof(UnlinkStep));
}

typedef struct DetachStep {
  ActValue *value;
  ActPayload payload;
  ExoType *type;        /* kept here: the record may be gone when the step is dropped */
  uint32_t flags;
  uint32_t out;
} DetachStep;

static void DetachApply(void *p, int32_t code, void *) {
  DetachStep *step = (DetachStep *)p;
  ActValue *v = step->value;
  uint32_t flags = ActValue_Flags(v);
  int32_t holds = (flags & (ACTV_ANIMATED | ACTV_GRAD | ACTV_CUSTOM)) != 0;
  if (Act_Toggle(code)) {
    if (holds) {
      step->payload = v->v;
      v->v.bits = 0;
      step->out = 1;
    }
  } else if (step->out) {
    v->v = step->payload;
    step->payload.bits = 0;
    step->out = 0;
  }
}

static void DetachFree(void *p, int32_t) {
  DetachStep *step = (DetachStep *)p;
  if (step->out) {
    /* Release the payload as the record would. */
    ActValue tmp;
    memset(&tmp, 0, sizeof tmp);
    tmp.word = step->flags << 24;
    tmp.type = step->type;
    tmp.v = step->payload;
    Act_FreePayload(&tmp);
  }
  FreeHeap(step, sizeof(DetachStep));
}

static void DetachUnwind(void *p) {
  DetachStep *step = (DetachStep *)p;
  if (step->out)
    step->value->v = step->payload;
  FreeHeap(p, sizeof(DetachStep));
}

typedef struct RecordFreeStep {
  ActValue *value;
} RecordFreeStep;

static void RecordFreeApply(void *, int32_t code, void *) { Act_Toggle(code); }

static void RecordFreeFree(void *p, int32_t code) {
  RecordFreeStep *step = (RecordFreeStep *)p;
  if (!code)
    FreeHeap(step->value, sizeof(ActValue));
  FreeHeap(step, sizeof(RecordFreeStep));
}

static void RecordFreeUnwind(void *p) { FreeHeap(p, sizeof(RecordFreeStep)); }

/* Removes one record of the action by the three undoable steps. */
void Act_RemoveRecord(CineAction *action, ActValue *v) {
  UnlinkStep *u = (UnlinkStep *)StdAlloc(sizeof(UnlinkStep));
  u->action = action;
  u->value = v;
  Cine_ApplyOwned(1, UnlinkApply, u, PlainFree, PlainUnwind);
  DetachStep *d = (DetachStep *)StdAlloc(sizeof(DetachStep));
  d->value = v;
  d->flags = ActValue_Flags(v);
  d->type = v->type;
  Cine_ApplyOwned(1, DetachApply, d, DetachFree, DetachUnwind);
  RecordFreeStep *f = (RecordFreeStep *)StdAlloc(sizeof(RecordFreeStep));
  f->value = v;
  Cine_ApplyOwned(1, RecordFreeApply, f, RecordFreeFree, RecordFreeUnwind);
}

/* Removes (item, channel) from the action, inactive included, and then
** from its layers, recursively, stopping in each layer that holds none. */
static void RemoveDeep(CineAction *action, CineItem *item, int32_t channel) {
  ActValue *v = Lookup(action, item, channel);
  if (!v)
    return;
  Act_RemoveRecord(action, v);
  for (uint32_t i = 0; i < action->layers.count; i++) {
    CineAction *layer = (CineAction *)action->layers.elements[i];
    if (layer)
      RemoveDeep(layer, item, channel);
  }
}

void Act_RemoveChannelDeep(CineAction *action, CineItem *item, int32_t channel) {
  RemoveDeep(action, item, channel);
}

/* The removal of a set of records: one step {action, records, all}. */
typedef struct ListStep {
  CineAction *action;
  Ord records;
  int32_t all;
  uint32_t out;
} ListStep;

static void ListApply(void *p, int32_t code, void *) {
  ListStep *step = (ListStep *)p;
  CineAction *a = step->action;
  if (Act_Toggle(code)) {
    for (uint32_t i = 0; i < step->records.count; i++) {
      ActValue *v = (ActValue *)step->records.elements[i];
      AddRecord(a, v);
      Act_SendAll(a, v->item, ActValue_Channel(v), 0x104);
    }
    step->out = 0;
  } else {
    if (step->all) {
      HashClear(a->values);
      Act_SendAll(a, NULL, 0, 0x103);
    } else {
      for (uint32_t i = 0; i < step->records.count; i++) {
        ActValue *v = (ActValue *)step->records.elements[i];
        HashRemove(a->values, v);
        Act_SendAll(a, v->item, ActValue_Channel(v), 0x105);
      }
    }
    step->out = 1;
  }
}

static void ListFree(void *p, int32_t) {
  ListStep *step = (ListStep *)p;
  if (step->out)
    for (uint32_t i = 0; i < step->records.count; i++)
      Act_FreeValue((ActValue *)step->records.elements[i]);
  OrdFree(&step->records);
  FreeHeap(step, sizeof(ListStep));
}

static void ListUnwind(void *p) {
  ListStep *step = (ListStep *)p;
  if (step->out)
    for (uint32_t i = 0; i < step->records.count; i++)
      AddRecord(step->action, (ActValue *)step->records.elements[i]);
  OrdFree(&step->records);
  FreeHeap(step, sizeof(ListStep));
}

/* Removes the listed records (all: every record, with one 0x103) by one
** undoable step; an empty list without all makes none. */
void Act_RemoveList(CineAction *action, Ord *records, int32_t all) {
  if (!all && (!records || !records->count))
    return;
  ListStep *step = (ListStep *)StdAlloc(sizeof(ListStep));
  step->action = action;
  step->all = all;
  if (CKPT_BEGIN()) {
    ListUnwind(step);
    CkptPropagate();
    return;
  }
  if (all) {
    Ord *every = HashAsArray(action->values);
    if (every)
      OrdCopy(&step->records, every);
  } else {
    OrdCopy(&step->records, records);
  }
  CkptEnd();
  Cine_ApplyOwned(0, ListApply, step, ListFree, ListUnwind);
}

/* ---- Animated and constant records ---------------------------------------------------------------------- */

typedef struct EnvStep {
  CineAction *action;   /* the record's holder */
  ActValue *value;
  Env *env;
  ActPayload saved;
  double time;
  uint32_t attached;    /* the envelope is the record's */
  uint32_t attaching;   /* the step attaches (else it detaches) */
} EnvStep;

static void Attach(EnvStep *step, int32_t send) {
  ActValue *v = step->value;
  step->saved = v->v;
  EnvSetPort(step->env, step->action->valuePort);
  v->v.env = step->env;
  ActValue_SetFlags(v, ActValue_Flags(v) | ACTV_ANIMATED);
  step->attached = 1;
  if (send)
    Act_SendAll(step->action, v->item, ActValue_Channel(v), 0x201);
}

static void Detach(EnvStep *step, int32_t evaluate, int32_t send) {
  ActValue *v = step->value;
  if (evaluate) {
    if (ActValue_Flags(v) & ACTV_INT)
      step->saved.i = EnvEvaluateInt(step->env, step->time);
    else
      step->saved.d = EnvEvaluate(step->env, step->time);
  }
  v->v = step->saved;
  EnvSetPort(step->env, NULL);
  ActValue_SetFlags(v, ActValue_Flags(v) & ~ACTV_ANIMATED);
  step->attached = 0;
  if (send)
    Act_SendAll(step->action, v->item, ActValue_Channel(v), 0x202);
}

/* Envelope attached: forward attaches (0x201), back restores the constant
** (0x202); dropped while not attached, the envelope is destroyed. */
static void AttachApply(void *p, int32_t code, void *) {
  EnvStep *step = (EnvStep *)p;
  if (Act_Toggle(code))
    Attach(step, 1);
  else
    Detach(step, 0, 1);
}

/* Envelope detached: forward stores the envelope's value at the time as the
** constant (0x202), back puts the envelope back (0x201). */
static void DetachEnvApply(void *p, int32_t code, void *) {
  EnvStep *step = (EnvStep *)p;
  if (Act_Toggle(code)) {
    step->env = step->value->v.env;
    Detach(step, 1, 1);
  } else {
    ActPayload constant = step->value->v;
    Attach(step, 1);
    step->saved = constant;
  }
}

static void EnvStepFree(void *p, int32_t) {
  EnvStep *step = (EnvStep *)p;
  if (!step->attached && step->env) {
    EnvSetPort(step->env, NULL);
    EnvDestroyNoUndo(step->env);
  }
  FreeHeap(step, sizeof(EnvStep));
}

/* A step whose hand-over failed: the record is put back as it was. */
static void EnvStepUnwind(void *p) {
  EnvStep *step = (EnvStep *)p;
  if (step->attaching && step->attached)
    Detach(step, 0, 0);
  else if (!step->attaching && !step->attached)
    Attach(step, 0);
  /* The envelope a failed attachment made is the step's to destroy. */
  if (step->attaching && step->env) {
    EnvSetPort(step->env, NULL);
    EnvDestroyNoUndo(step->env);
  }
  FreeHeap(p, sizeof(EnvStep));
}

static void EnvDestroyArm(void *env) { EnvDestroyNoUndo((Env *)env); }

/* ActValue_MakeAnimated: a new envelope (integer for an integer record)
** owned by the record, attached undoably (0x201); the envelope. */
Env *ActValue_MakeAnimated(CineAction *holder, ActValue *v) {
  if (!holder || !v || (ActValue_Flags(v) & ACTV_ANIMATED))
    return v ? v->v.env : NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  Env *env = (ActValue_Flags(v) & ACTV_INT) ? EnvCreateInt(v) : EnvCreate(v);
  if (!env)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(0, EnvDestroyArm, env);
  EnvStep *step = (EnvStep *)StdAlloc(sizeof(EnvStep));
  step->action = holder;
  step->value = v;
  step->env = env;
  step->attaching = 1;
  CkptEnd();
  Cine_ApplyOwned(1, AttachApply, step, EnvStepFree, EnvStepUnwind);
  return env;
}

/* ActValue_MakeConstant: the envelope's value at time becomes the constant
** (undoable, 0x202). */
void ActValue_MakeConstant(CineAction *holder, ActValue *v, double time) {
  if (!holder || !v || !(ActValue_Flags(v) & ACTV_ANIMATED))
    return;
  EnvStep *step = (EnvStep *)StdAlloc(sizeof(EnvStep));
  step->action = holder;
  step->value = v;
  step->time = time;
  step->attached = 1;
  Cine_ApplyOwned(1, DetachEnvApply, step, EnvStepFree, EnvStepUnwind);
}

/* Algorithm of the state setters: own (flags 0x1E/0x1F) or through layers
** (0x3E/0x3F).  Raises. */
static void SetState(CineAction *a, CineItem *item, int32_t channel, int32_t state, double time,
                     uint32_t find) {
  if (state == 0) {
    RemoveDeep(a, item, channel);
    return;
  }
  CineAction *holder = NULL;
  int32_t existed = ActValue_Find(a, item, channel, find, time, &holder) != NULL;
  ActValue *v = ActValue_Find(a, item, channel, find | 1, time, &holder);
  if (!v)
    return;
  uint32_t flags = ActValue_Flags(v);
  if (state == 1) {
    SetFlags(holder, v, flags | ACTV_INACTIVE);
    return;
  }
  if (!(flags & (ACTV_INT | ACTV_FLOAT)))
    return;
  if (flags & ACTV_INACTIVE)
    SetFlags(holder, v, flags & ~ACTV_INACTIVE);
  if (state == 2) {
    if (ActValue_Flags(v) & ACTV_ANIMATED)
      ActValue_MakeConstant(holder, v, time);
    return;
  }
  if (state != 3 || (ActValue_Flags(v) & ACTV_ANIMATED))
    return;
  ActPayload constant = v->v;
  Env *env = ActValue_MakeAnimated(holder, v);
  if (!env)
    return;
  Env *from = NULL;
  if (a->parents.count && !existed)
    from = CineActionEnv(ActValue_NextHolder(a, item, channel, -1), item, channel);
  if (from && EnvType(from) == EnvType(env)) {
    EnvCopy(env, from);
  } else if (EnvType(env) == ENV_TYPE_INT) {
    EnvAddKeyInt(env, time, constant.i);
  } else {
    EnvAddKey(env, time, constant.d);
  }
}

/* CineActionSetState: the state of (item, channel) through the layers: 0
** removes the record (and the layers'), 1 marks it inactive, 2 constant, 3
** animated.  1, or 0 after a failure (passed on). */
int32_t CineActionSetState(CineAction *action, CineItem *item, int32_t channel, int32_t state,
                           double time) {
  if (!action || !item || channel < 0)
    return 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  SetState(action, item, channel, state, time, 0x3E);
  CkptEnd();
  return 1;
}

int32_t CineActionSetBaseActionState(CineAction *action, CineItem *item, int32_t channel,
                                     int32_t state, double time) {
  if (!action || !item || channel < 0)
    return 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  SetState(action, item, channel, state, time, 0x1E);
  CkptEnd();
  return 1;
}

/* ---- Writers ------------------------------------------------------------------------------------------ */

/* Constant swap: 0x107 before (no source users), swap, 0x106 after. */
typedef struct ConstStep {
  CineAction *action;
  ActValue *value;
  ActPayload saved;
  uint32_t swapped;
} ConstStep;

static void ConstApply(void *p, int32_t code, void *) {
  ConstStep *step = (ConstStep *)p;
  ActValue *v = step->value;
  Act_Toggle(code);
  Act_Send(step->action, v->item, ActValue_Channel(v), 0x107, -ACT_TIME_ALL, ACT_TIME_ALL, 0);
  ActPayload held = v->v;
  v->v = step->saved;
  step->saved = held;
  step->swapped = !step->swapped;
  Act_SendAll(step->action, v->item, ActValue_Channel(v), 0x106);
}

static void ConstFree(void *p, int32_t) { FreeHeap(p, sizeof(ConstStep)); }
static void ConstUnwind(void *p) {
  ConstStep *step = (ConstStep *)p;
  if (step->swapped)
    step->value->v = step->saved;
  FreeHeap(p, sizeof(ConstStep));
}

/* The additive layer a write goes through, or null. */
static CineAction *WriteLayer(CineAction *a, CineItem *item, int32_t channel) {
  CineAction *l = a->type == CINE_ACTION_EDIT ? ActValue_NextHolder(a, item, channel, -1) : a;
  return l && (l->layerFlags & ACTL_LAYER) && l->layerType == 0 ? l : NULL;
}

template <typename T>
static int32_t SetConstant(CineAction *a, CineItem *item, int32_t channel, T value) {
  if (!a || !item || channel < 0)
    return 0;
  const uint32_t kind = sizeof(T) == sizeof(int32_t) ? ACTV_INT : ACTV_FLOAT;
  CineAction *holder = NULL;
  ActValue *v = ActValue_Find(a, item, channel, sizeof(T) == sizeof(int32_t) ? 0x23 : 0x25, 0.0, &holder);
  if (!v || !(ActValue_Flags(v) & kind))
    return 0;
  if (CineActionState(a, item, channel) != 2)
    SetState(a, item, channel, 2, 0.0, 0x3E);
  CineAction *layer = WriteLayer(a, item, channel);
  if (layer)
    value -= LayerBase<T>(layer, item, channel, a->time);
  ConstStep *step = (ConstStep *)StdAlloc(sizeof(ConstStep));
  step->action = holder;
  step->value = v;
  if (sizeof(T) == sizeof(int32_t))
    step->saved.i = (int32_t)value;
  else
    step->saved.d = (double)value;
  Cine_ApplyOwned(1, ConstApply, step, ConstFree, ConstUnwind);
  return 1;
}

/* CineActionSetConstant / CineActionSetConstantInt: the constant stored
** through the layers (0x107 before, 0x106 after), corrected for an additive
** layer so that it reads back as written; 1, or 0 when no record of the
** kind can be had or after a failure (passed on). */
int32_t CineActionSetConstant(CineAction *action, CineItem *item, int32_t channel, double value) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  int32_t r = SetConstant<double>(action, item, channel, value);
  CkptEnd();
  return r;
}

int32_t CineActionSetConstantInt(CineAction *action, CineItem *item, int32_t channel, int32_t value) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  int32_t r = SetConstant<int32_t>(action, item, channel, value);
  CkptEnd();
  return r;
}

template <typename T>
static int32_t SetValue(CineAction *a, CineItem *item, int32_t channel, T value, double time,
                        int32_t flags) {
  if (!a || !item || channel < 0)
    return 0;
  int32_t first = channel, count = 1;
  int32_t mode = flags & 0xF;
  if (mode == 1 || mode == 2) {
    first = Item_ChanRange(item, channel, mode == 1 ? 0 : 2, &count);
    if (first < 0) {
      first = channel;
      count = 1;
    }
  }
  if (flags & 0x100) {
    for (int32_t k = first; k < first + count; k++)
      SetState(a, item, k, 2, time, 0x3E);
    return SetConstant<T>(a, item, channel, value);
  }
  for (int32_t k = first; k < first + count; k++) {
    SetState(a, item, k, 3, time, 0x3E);
    CineAction *h = NULL;
    ActValue *v = ActValue_Find(a, item, k, 0x3E, time, &h);
    Env *env = v && (ActValue_Flags(v) & ACTV_ANIMATED) ? v->v.env : NULL;
    if (!env)
      continue;
    if (k == channel) {
      T keyed = value;
      CineAction *layer = WriteLayer(a, item, k);
      if (layer)
        keyed -= LayerBase<T>(layer, item, k, time);
      if (EnvType(env) == ENV_TYPE_INT)
        EnvAddKeyInt(env, time, (int32_t)lround((double)keyed));
      else
        EnvAddKey(env, time, (double)keyed);
    } else if (EnvType(env) == (sizeof(T) == sizeof(int32_t) ? ENV_TYPE_INT : ENV_TYPE_FLOAT)) {
      if (EnvType(env) == ENV_TYPE_INT)
        EnvAddKeyInt(env, time, EnvEvaluateInt(env, time));
      else
        EnvAddKey(env, time, EnvEvaluate(env, time));
    }
  }
  return 1;
}

/* CineActionSetValue / CineActionSetValueInt: a key at time (the channel,
** its vector with flags 1, every channel with 2; a constant with 0x100),
** corrected for an additive layer; 1, or 0 after a failure (passed on). */
int32_t CineActionSetValue(CineAction *action, CineItem *item, int32_t channel, double value,
                           double time, int32_t flags) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  int32_t r = SetValue<double>(action, item, channel, value, time, flags);
  CkptEnd();
  return r;
}

int32_t CineActionSetValueInt(CineAction *action, CineItem *item, int32_t channel, int32_t value,
                              double time, int32_t flags) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  int32_t r = SetValue<int32_t>(action, item, channel, value, time, flags);
  CkptEnd();
  return r;
}

/* CineActionSetEncodedInt: the text decoded by the channel's integer hints
** (a number within their limits, a choice name or "+"-joined flag names)
** and written with CineActionSetValueInt; 0 when the channel has no
** integer hints. */
int32_t CineActionSetEncodedInt(CineAction *action, CineItem *item, int32_t channel, const char *text,
                                double time, int32_t flags) {
  const TextHint *hints = CineChannelIntHint(item, channel);
  if (!hints || !text)
    return 0;
  return CineActionSetValueInt(action, item, channel, TextHintDecode(text, hints), time, flags);
}

/* ---- Custom values and gradients ------------------------------------------------------------------------- */

/* Custom replace: 0x109 before (no source users), swap, 0x108 after; the
** step holds the value not in use and releases it when dropped. */
typedef struct CustomStep {
  CineAction *action;
  ActValue *value;
  ExoType *type;
  void *held;
  uint32_t swapped;
} CustomStep;

static void CustomApply(void *p, int32_t code, void *) {
  CustomStep *step = (CustomStep *)p;
  ActValue *v = step->value;
  Act_Toggle(code);
  Act_Send(step->action, v->item, ActValue_Channel(v), 0x109, -ACT_TIME_ALL, ACT_TIME_ALL, 0);
  void *held = v->v.custom;
  v->v.custom = step->held;
  step->held = held;
  step->swapped = !step->swapped;
  Act_SendAll(step->action, v->item, ActValue_Channel(v), 0x108);
}

static void CustomFree(void *p, int32_t) {
  CustomStep *step = (CustomStep *)p;
  if (step->held && step->type && step->type->free)
    step->type->free(step->type, step->held);
  FreeHeap(step, sizeof(CustomStep));
}

/* A step whose hand-over failed: the record keeps its value and the new
** one goes back to the caller. */
static void CustomUnwind(void *p) {
  CustomStep *step = (CustomStep *)p;
  if (step->swapped) {
    void *held = step->value->v.custom;
    step->value->v.custom = step->held;
    step->held = held;
  }
  FreeHeap(p, sizeof(CustomStep));
}

/* CineActionSetCustom: the action's own custom record of an object channel
** takes the value (the action owns it from then on; the previous one stays
** with the undo step).  1; 0 for another channel type or after a failure,
** when the value stays the caller's. */
int32_t CineActionSetCustom(CineAction *action, CineItem *item, int32_t channel, void *value) {
  if (!action || !item || CineChannelType(item, channel) != CINE_KIND_OBJECT)
    return 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CineAction *holder = NULL;
  ActValue *v = ActValue_Find(action, item, channel, 0x09, 0.0, &holder);
  if (!v)
    CkptRecover(KXe_FAILED);
  CustomStep *step = (CustomStep *)StdAlloc(sizeof(CustomStep));
  step->action = holder;
  step->value = v;
  step->type = v->type;
  step->held = value;
  Cine_ApplyOwned(1, CustomApply, step, CustomFree, CustomUnwind);
  CkptEnd();
  return 1;
}

static void FreeTextArm(void *p, void *value) {
  ExoType *type = (ExoType *)p;
  if (type && type->free)
    type->free(type, value);
}

/* CineActionSetString: a value of the text type (code 8) set from the text
** and stored with CineActionSetCustom.  1, or 0 after a failure. */
int32_t CineActionSetString(CineAction *action, CineItem *item, int32_t channel, const char *text) {
  ExoType *type = ExoTypeLookup(EXO_STRING, NULL);
  if (!type || !type->alloc)
    return 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  void *value = type->alloc(type);
  if (!value)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm2(0, FreeTextArm, type, value);
  if (type->method)
    type->method(type, value, EXO_M_SET, (void *)(text ? text : ""));
  if (!CineActionSetCustom(action, item, channel, value))
    CkptRecover(KXe_FAILED);
  CkptEnd();
  return 1;
}

/* CineActionWriteCustom: the action's own custom value (made when missing)
** for the caller to write into, after an undoable 0x100; null when no record
** results. */
void *CineActionWriteCustom(CineAction *action, CineItem *item, int32_t channel) {
  if (!action || !item)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CineItemVerifyContext(item, action->data->scene);
  Act_QueueEvent(action, item, channel, 0x100);
  ActValue *v = ActValue_Find(action, item, channel, 0x09, 0.0, NULL);
  CkptEnd();
  return v && (ActValue_Flags(v) & ACTV_CUSTOM) ? v->v.custom : NULL;
}

/* ActValue_CreateCustom: the record's custom value made for the item when
** it has none (the record's value type's create operation, then 18 with
** the item); raises 0x80000002. */
void *ActValue_CreateCustom(ActValue *v, CineItem *item) {
  if (!v || !(ActValue_Flags(v) & ACTV_CUSTOM))
    return NULL;
  if (!v->v.custom)
    v->v.custom = NewCustom(v->type, item);
  return v->v.custom;
}

/* ActValue_FindCustomForWrite: the undoable 0x100, then the action's own
** custom record, found or made. */
ActValue *ActValue_FindCustomForWrite(CineAction *action, CineItem *item, int32_t channel) {
  if (!action)
    return NULL;
  Act_QueueEvent(action, item, channel, 0x100);
  return ActValue_Find(action, item, channel, 0x09, 0.0, NULL);
}

/* CineActionWriteCustom2: what the value type answers to 0xFFF1 for the
** record's value; null when no record could be made. */
void *CineActionWriteCustom2(CineAction *action, CineItem *item, int32_t channel) {
  if (!action || !item)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  ActValue *v = ActValue_FindCustomForWrite(action, item, channel);
  CkptEnd();
  if (!v || !(ActValue_Flags(v) & ACTV_CUSTOM) || !v->type || !v->type->info)
    return NULL;
  return v->type->info(v->type, v->v.custom, EXO_I_RAWPTR, NULL);
}

/* CineActionWriteGradient: the action's own gradient of the channel (made
** when missing) after 0x100 over the whole time line; null with a failed
** check when no record or no gradient results. */
Grad *CineActionWriteGradient(CineAction *action, CineItem *item, int32_t channel) {
  if (!action || !item)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CineAction *holder = NULL;
  ActValue *v = ActValue_Find(action, item, channel, 0x11, 0.0, &holder);
  CkptEnd();
  if (!v) {
    Act_FailedCheck(__LINE__, "ActValue_Find failed", "CineActionWriteGradient()");
    return NULL;
  }
  if (!(ActValue_Flags(v) & ACTV_GRAD) || !v->v.grad)
    Act_FailedCheck(__LINE__, "ActValue_Find found value w/ NULL gradient", "CineActionWriteGradient()");
  Act_SendAll(holder, item, channel, 0x100);
  return (ActValue_Flags(v) & ACTV_GRAD) ? v->v.grad : NULL;
}

/* A new curve with one key at input 0 (made directly: nothing else holds
** it yet); raises 0x80000002 (nothing kept). */
static Env *NewCurve(double value) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  Env *curve = EnvCreate(NULL);
  if (!curve)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(0, EnvDestroyArm, curve);
  UndoSuspendBegin();
  CkptArm0(1, UndoSuspendEndArm);
  EnvAddKey(curve, 0.0, value);
  CkptEnd();
  return curve;
}

/* A failed time key: the curve is destroyed unless the gradient took it. */
static void CurveUntakenArm(void *grad, void *curve) {
  for (GradKey *k = GradFirstKey((Grad *)grad); k; k = (GradKey *)(k->node.succ->succ ? k->node.succ : NULL))
    if (k->env == curve)
      return;
  EnvDestroyNoUndo((Env *)curve);
}

/* A time key at 0 whose curve holds one key at input 0; raises. */
static void AddFirstCurve(Grad *grad, double value) {
  Env *curve = NewCurve(value);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm2(0, CurveUntakenArm, grad, curve);
  GradCreateKey(grad, curve, 0.0);
  CkptEnd();
}

/* CineItemAddDefaultGradients: every gradient channel of a fresh item that
** the setup action holds no gradient for gets one key at input 0 holding
** the channel's value; nothing for loaded or imported items. */
void CineItemAddDefaultGradients(CineItem *item) {
  /* An item put back by undo or redo gets its keys from the replayed steps
  ** that wrote them the first time. */
  if (!item || (CineItemWasLoaded(item) & 2) || (UndoSysState() & UNDO_STATE_UNDOING))
    return;
  int32_t count = CineChannelCount(item);
  for (int32_t c = 0; c < count; c++) {
    if (!CineChannelGradient(item, c, NULL, NULL))
      continue;
    CineAction *setup = CineActionGetDefault(CineItemContext(item), CINE_ACTION_SETUP);
    if (!setup)
      continue;
    CineAction *h = NULL;
    ActValue *found = Act_StackFind(setup, item, c, 0x10, &h);
    if (found && (ActValue_Flags(found) & ACTV_GRAD) && found->v.grad)
      continue;
    double value = CineActionValue(setup, item, c, 0.0);
    Grad *grad = CineActionWriteGradient(setup, item, c);
    if (!grad)
      continue;
    /* A gradient without time keys answers with a built curve that keeps
    ** nothing: the key goes into the curve of a new time key at 0 then. */
    if (GradFirstKey(grad)) {
      Env *curve = GradGetEnvelope(grad, 0.0);
      if (curve)
        EnvAddKey(curve, 0.0, value);
    } else {
      AddFirstCurve(grad, value);
    }
  }
}
