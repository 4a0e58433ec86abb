/*
** Action layers: the layer list of an action, the layer flags (active,
** locked, muted, soloed), layer types, override masks and their undoable
** steps and announcements.  How layer values combine is actvalue.cpp's.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/undo.h>

#include "eval/evalint.h"
#include "item/itemint.h"

#define LAYER_NA ((int32_t)-1)

static int32_t IsLayer(const CineAction *a) { return a && (a->layerFlags & ACTL_LAYER); }

static CineAction *LayerAt(CineAction *a, int32_t index) {
  if (!a || IsLayer(a) || index < 0 || (uint32_t)index >= a->layers.count)
    return NULL;
  return (CineAction *)a->layers.elements[index];
}

/* Scene event 0x8007 with the owner. */
void Act_LayerEvent(CineAction *owner) {
  Cinema_OutEvent(owner->data->scene, CINE_EV_ACTION_LAYER, owner);
}

/* ---- Queries ------------------------------------------------------------------------------------- */

int32_t CineActionLayersEnabled(CineAction *a) { return a ? a->layersEnabled : LAYER_NA; }
int32_t CineActionIsLayer(CineAction *a) { return IsLayer(a) ? 1 : 0; }
CineAction *CineActionLayerOwner(CineAction *a) { return IsLayer(a) ? a->owner : NULL; }
int32_t CineActionLayerCount(CineAction *a) { return a && !IsLayer(a) ? (int32_t)a->layers.count : 0; }
CineAction *CineActionLayerByIndex(CineAction *a, int32_t index) { return LayerAt(a, index); }

int32_t CineActionLayerIndex(CineAction *a, CineAction *layer) {
  if (!a || IsLayer(a) || !layer)
    return -1;
  return OrdLookup(&a->layers, layer, NULL);
}

int32_t CineActionLayerType(CineAction *layer) { return IsLayer(layer) ? layer->layerType : LAYER_NA; }
int32_t CineActionLayerTypeIsValid(int32_t type) { return type == 0 || type == 1; }

static int32_t FlagQuery(CineAction *a, int32_t index, uint32_t flag) {
  CineAction *l = LayerAt(a, index);
  return l ? ((l->layerFlags & flag) ? 1 : 0) : LAYER_NA;
}

int32_t CineActionLayerIsMuted(CineAction *a, int32_t index) { return FlagQuery(a, index, ACTL_MUTED); }
int32_t CineActionLayerIsLocked(CineAction *a, int32_t index) { return FlagQuery(a, index, ACTL_LOCKED); }
int32_t CineActionLayerIsSoloed(CineAction *a, int32_t index) { return FlagQuery(a, index, ACTL_SOLOED); }

static int32_t FirstWith(CineAction *a, uint32_t flag) {
  if (!a || IsLayer(a))
    return -1;
  for (uint32_t i = 0; i < a->layers.count; i++)
    if (((CineAction *)a->layers.elements[i])->layerFlags & flag)
      return (int32_t)i;
  return -1;
}

CineAction *CineActionLayerGetActive(CineAction *a) { return LayerAt(a, FirstWith(a, ACTL_ACTIVE)); }
int32_t CineActionLayerGetActiveIndex(CineAction *a) { return FirstWith(a, ACTL_ACTIVE); }
CineAction *CineActionLayerGetSolo(CineAction *a) { return LayerAt(a, FirstWith(a, ACTL_SOLOED)); }
int32_t CineActionLayerGetSoloIndex(CineAction *a) { return FirstWith(a, ACTL_SOLOED); }

int32_t CineActionLayerChannelCount(CineAction *a, int32_t index) {
  CineAction *l = LayerAt(a, index);
  return l ? CineActionValueCount(l) : LAYER_NA;
}

int32_t CineActionLayerHasMask(CineAction *a, int32_t index) {
  CineAction *l = LayerAt(a, index);
  return l && l->layerType == 1 && l->mask ? 1 : 0;
}

CineAction *CineActionLayerGetMask(CineAction *a, int32_t index) {
  CineAction *l = LayerAt(a, index);
  return l ? l->mask : NULL;
}

/* ---- Direct field access (no checks, no undo, no events) ---------------------------------------- */

void CineActionLayerSetEnabledIO(CineAction *a, int32_t value) { a->layersEnabled = value; }
void CineActionLayerSetFlagsIO(CineAction *a, int32_t value) { a->layerFlags = (uint8_t)value; }
void CineActionLayerSetTypeIO(CineAction *a, int32_t value) { a->layerType = (uint8_t)value; }
void CineActionLayerSetOwnerIO(CineAction *a, CineAction *owner) { a->owner = owner; }
void CineActionLayerSetMaskIO(CineAction *a, CineAction *mask) { a->mask = mask; }
void CineActionLayerAppendLayerIO(CineAction *a, CineAction *layer) { OrdAppend(&a->layers, layer); }
int32_t CineActionLayerGetFlagsIO(CineAction *a) { return a ? a->layerFlags : 0; }
CineAction *CineActionLayerGetMaskIO(CineAction *a) { return a ? a->mask : NULL; }

/* ---- Steps ------------------------------------------------------------------------------------------ */

/* The records the change concerns: the owner's for an override layer,
** else the layer's. */
static void AnnounceFor(CineAction *owner, CineAction *layer) {
  Act_AnnounceValues(layer->layerType == 1 ? owner : layer, 0x10C);
}

/* Layer inserted at the index (first code 1) or removed from it (0). */
typedef struct InsertStep {
  CineAction *owner;
  CineAction *layer;
  int32_t index;
  int32_t in;         /* the layer is in the owner's list */
  int32_t wasIn;      /* ... before the step */
} InsertStep;

static void InsertApply(void *p, int32_t code, void *) {
  InsertStep *step = (InsertStep *)p;
  if (Act_Toggle(code))
    OrdInsertX(&step->owner->layers, step->layer, step->index);
  else
    OrdRemove(&step->owner->layers, NULL, step->index);
  step->in = !step->in;
  AnnounceFor(step->owner, step->layer);
  Act_LayerEvent(step->owner);
}

static void StepFree(void *p, int32_t) { FreeHeap(p, sizeof(InsertStep)); }
/* A failed hand-over puts the list back as it was, silently. */
static void StepUnwind(void *p) {
  InsertStep *step = (InsertStep *)p;
  if (step->in != step->wasIn) {
    if (step->in)
      OrdRemove(&step->owner->layers, NULL, step->index);
    else
      OrdInsertX(&step->owner->layers, step->layer, step->index);
  }
  FreeHeap(p, sizeof(InsertStep));
}

static void Insert(CineAction *owner, CineAction *layer, int32_t index, int32_t in) {
  OrdIncrementMax(&owner->layers, 1);
  InsertStep *step = (InsertStep *)StdAlloc(sizeof(InsertStep));
  step->owner = owner;
  step->layer = layer;
  step->index = index;
  step->in = step->wasIn = in ? 0 : 1;
  Cine_ApplyOwned(in ? 1 : 0, InsertApply, step, StepFree, StepUnwind);
}

/* A flag of one layer set or cleared (on), and of other the opposite way
** (active and solo moves); undoing restores both as they were. */
namespace {
typedef struct FlagStep {
  CineAction *owner;
  CineAction *layer;
  CineAction *other;
  uint32_t flag;
  int32_t on;
  uint8_t was[2];     /* the flag bits of layer and other before */
  int32_t announce;   /* 0 none, 1 by layer type, 2 the layer's and the other's */
  uint32_t applied;
} FlagStep;
}  // namespace

static void SetBit(CineAction *a, uint32_t flag, int32_t on) {
  if (!a)
    return;
  if (on)
    a->layerFlags = (uint8_t)(a->layerFlags | flag);
  else
    a->layerFlags = (uint8_t)(a->layerFlags & ~flag);
}

static void FlagApply(void *p, int32_t code, void *) {
  FlagStep *step = (FlagStep *)p;
  if (Act_Toggle(code)) {
    SetBit(step->layer, step->flag, step->on);
    SetBit(step->other, step->flag, !step->on);
  } else {
    SetBit(step->layer, step->flag, step->was[0]);
    SetBit(step->other, step->flag, step->was[1]);
  }
  step->applied = !step->applied;
  if (step->announce == 1) {
    if (step->flag == ACTL_MUTED)
      AnnounceFor(step->owner, step->layer);
    else
      Act_AnnounceValues(step->layer, 0x10C);
  } else if (step->announce == 2) {
    Act_AnnounceValues(step->layer, 0x10C);
    if (step->other)
      Act_AnnounceValues(step->other, 0x10C);
  }
  Act_LayerEvent(step->owner);
}

static void FlagFree(void *p, int32_t) { FreeHeap(p, sizeof(FlagStep)); }
static void FlagUnwind(void *p) {
  FlagStep *step = (FlagStep *)p;
  if (step->applied) {
    SetBit(step->layer, step->flag, step->was[0]);
    SetBit(step->other, step->flag, step->was[1]);
  }
  FreeHeap(p, sizeof(FlagStep));
}

static void FlagChange(CineAction *owner, CineAction *layer, CineAction *other, uint32_t flag,
                       int32_t on, int32_t announce) {
  FlagStep *step = (FlagStep *)StdAlloc(sizeof(FlagStep));
  step->owner = owner;
  step->layer = layer;
  step->other = other;
  step->flag = flag;
  step->on = on != 0;
  step->was[0] = (layer->layerFlags & flag) != 0;
  step->was[1] = other && (other->layerFlags & flag) != 0;
  step->announce = announce;
  Cine_ApplyOwned(1, FlagApply, step, FlagFree, FlagUnwind);
}

/* Layers enabled: the word swaps with the one the step holds, so that
** undoing restores what was there (also when it was the same). */
namespace {
typedef struct EnableStep {
  CineAction *action;
  int32_t value;
  uint32_t swapped;
} EnableStep;
}  // namespace

static void EnableApply(void *p, int32_t code, void *) {
  EnableStep *step = (EnableStep *)p;
  Act_Toggle(code);
  int32_t held = step->action->layersEnabled;
  step->action->layersEnabled = step->value;
  step->value = held;
  step->swapped = !step->swapped;
  Act_AnnounceValues(step->action, 0x10C);
  Act_LayerEvent(step->action);
}

static void EnableFree(void *p, int32_t) { FreeHeap(p, sizeof(EnableStep)); }
static void EnableUnwind(void *p) {
  EnableStep *step = (EnableStep *)p;
  if (step->swapped)
    step->action->layersEnabled = step->value;
  FreeHeap(p, sizeof(EnableStep));
}

/* ---- Operations ---------------------------------------------------------------------------------- */

/* CineActionEnableLayers: 1, or 0 for a layer; undoable. */
int32_t CineActionEnableLayers(CineAction *a, int32_t enable) {
  if (!a || IsLayer(a))
    return 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  EnableStep *step = (EnableStep *)StdAlloc(sizeof(EnableStep));
  step->action = a;
  step->value = enable ? 1 : 0;
  Cine_ApplyOwned(1, EnableApply, step, EnableFree, EnableUnwind);
  CkptEnd();
  return 1;
}

/* A new layer action (no parent, type 1) of owner; raises. */
static CineAction *NewLayer(CineAction *owner, int32_t type, const char *name) {
  CineAction *layer = Act_New(owner->data->scene, NULL);
  if (!layer)
    CkptRecover(KXe_FAILED);
  CineActionSetType(layer, CINE_ACTION_SCENE);
  UndoableSetPointer((void **)&layer->owner, owner);
  layer->layerFlags = ACTL_LAYER;
  layer->layerType = (uint8_t)type;
  Act_NameFrom(layer, name);
  return layer;
}

static int32_t AddAt(CineAction *a, int32_t index, int32_t type) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CineAction *layer = NewLayer(a, type, "Layer");
  Insert(a, layer, index, 1);
  CkptEnd();
  return 1;
}

/*
** CineActionLayerAdd: a new layer of the type at the index (clamped to the
** list); 1 and its index in out, or 0 for a null action, a layer or a bad
** type.  Undoable.
*/
int32_t CineActionLayerAdd(CineAction *a, int32_t index, int32_t type, int32_t *out) {
  if (!a || IsLayer(a) || !CineActionLayerTypeIsValid(type))
    return 0;
  if (index < 0)
    index = 0;
  if ((uint32_t)index > a->layers.count)
    index = (int32_t)a->layers.count;
  if (!AddAt(a, index, type))
    return 0;
  if (out)
    *out = index;
  return 1;
}

/* Destroys the layer's mask and clears its pointer, undoably. */
static void DropMask(CineAction *layer) {
  CineAction *mask = layer->mask;
  if (!mask)
    return;
  UndoableSetPointer((void **)&layer->mask, NULL);
  Act_Destroy(mask);
}

static void RemoveAt(CineAction *a, int32_t index) {
  CineAction *layer = (CineAction *)a->layers.elements[index];
  DropMask(layer);
  Insert(a, layer, index, 0);
  Act_Destroy(layer);
}

int32_t CineActionLayerRemoveByIndex(CineAction *a, int32_t index) {
  if (!LayerAt(a, index))
    return 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  RemoveAt(a, index);
  CkptEnd();
  return 1;
}

int32_t CineActionLayerRemoveByAction(CineAction *a, CineAction *layer) {
  return CineActionLayerRemoveByIndex(a, CineActionLayerIndex(a, layer));
}

int32_t CineActionLayerRemoveAll(CineAction *a) {
  if (!a || IsLayer(a) || !a->layers.count)
    return 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  while (a->layers.count)
    RemoveAt(a, 0);
  CkptEnd();
  return 1;
}

/* CineActionLayerDuplicate: a copy of the layer (values, flags, type, a
** copy of the mask) inserted before it; 1, or 0 when refused. */
int32_t CineActionLayerDuplicate(CineAction *a, int32_t index) {
  CineAction *source = LayerAt(a, index);
  if (!source)
    return 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CineAction *copy = Act_New(a->data->scene, NULL);
  if (!copy)
    CkptRecover(KXe_FAILED);
  CineActionSetType(copy, CINE_ACTION_SCENE);
  if (!CineActionCopy(copy, source, 1))
    CkptRecover(KXe_FAILED);
  UndoableSetPointer((void **)&copy->owner, a);
  Act_NameFrom(copy, source->name ? source->name : "Layer");
  Insert(a, copy, index, 1);
  CkptEnd();
  return 1;
}

/* CineActionLayerSetActive: the layer becomes the active one (1 also when
** it is already); 0 for a null argument.  Undoable; only 0x8007. */
int32_t CineActionLayerSetActive(CineAction *a, CineAction *layer) {
  if (!a || !layer)
    return 0;
  CineAction *previous = CineActionLayerGetActive(a);
  if (previous == layer)
    return 1;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  FlagChange(a, layer, previous, ACTL_ACTIVE, 1, 0);
  CkptEnd();
  return 1;
}

/* CineActionLayerMute: 0 for a null action, a layer, no or disabled layers,
** a bad index or a locked layer; else 1.  Undoable. */
int32_t CineActionLayerMute(CineAction *a, int32_t index, int32_t mute) {
  if (!a || IsLayer(a) || !a->layers.count || !a->layersEnabled)
    return 0;
  CineAction *l = LayerAt(a, index);
  if (!l || CineActionLayerIsLocked(a, index) != 0)
    return 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  FlagChange(a, l, NULL, ACTL_MUTED, mute, 1);
  CkptEnd();
  return 1;
}

int32_t CineActionLayerLock(CineAction *a, int32_t index, int32_t lock) {
  if (!a || !a->layers.count || !a->layersEnabled)
    return 0;
  CineAction *l = LayerAt(a, index);
  if (!l)
    return 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  FlagChange(a, l, NULL, ACTL_LOCKED, lock, 1);
  CkptEnd();
  return 1;
}

/* CineActionLayerSolo: the solo flag moves to (or leaves) the layer; 1 with
** no step when it already is as asked. */
int32_t CineActionLayerSolo(CineAction *a, int32_t index, int32_t solo) {
  CineAction *l = LayerAt(a, index);
  if (!l)
    return 0;
  if (((l->layerFlags & ACTL_SOLOED) != 0) == (solo != 0))
    return 1;
  CineAction *solo0 = CineActionLayerGetSolo(a);
  CineAction *volatile previous = solo0 == l ? NULL : solo0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  FlagChange(a, l, previous, ACTL_SOLOED, solo, 2);
  CkptEnd();
  return 1;
}

/* The owner's records and 0x8007, sent now and on every undo and redo. */
static void QueueLayerEvents(CineAction *owner) {
  Act_QueueValues(owner);
  Cinema_UndoableEvent(1, owner->data->scene, CINE_EV_ACTION_LAYER, owner);
}

/* CineActionLayerMaskChannel: adds (item, channel) to the override layer's
** mask (made when missing) or takes it out (the mask goes with its last
** channel); 1, or 0 when refused. */
int32_t CineActionLayerMaskChannel(CineAction *a, int32_t index, CineItem *item, int32_t channel,
                                   int32_t add) {
  CineAction *l = LayerAt(a, index);
  if (!l || l->layerType != 1)
    return 0;
  int32_t kind = CineChannelType(item, channel);
  if (kind != CINE_KIND_INT && kind != CINE_KIND_FLOAT)
    return 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  if (add) {
    if (!l->mask) {
      CineAction *mask = Act_New(a->data->scene, NULL);
      if (!mask)
        CkptRecover(KXe_FAILED);
      CineActionSetType(mask, CINE_ACTION_SCENE);
      Act_NameFrom(mask, "OverrideMask");
      UndoableSetPointer((void **)&l->mask, mask);
    }
    CineActionSetState(l->mask, item, channel, 1, 0.0);
  } else if (l->mask) {
    if (ActValue_Find(l->mask, item, channel, 0xBE, 0.0, NULL))
      CineActionSetState(l->mask, item, channel, 0, 0.0);
    if (!CineActionValueCount(l->mask)) {
      DropMask(l);
      QueueLayerEvents(a);
    }
  }
  CkptEnd();
  return 1;
}

/* CineActionLayerClearMask: the override layer's mask destroyed; 1, or 0
** when refused (no mask among them). */
int32_t CineActionLayerClearMask(CineAction *a, int32_t index) {
  CineAction *l = LayerAt(a, index);
  if (!l || l->layerType != 1 || !l->mask)
    return 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  DropMask(l);
  QueueLayerEvents(a);
  CkptEnd();
  return 1;
}

/* CineActionLayerSendEvents: the records of the action (of its owner for
** a layer) and 0x8007, as undoable events. */
void CineActionLayerSendEvents(CineAction *a) {
  if (!a)
    return;
  CineAction *owner = IsLayer(a) && a->owner ? a->owner : a;
  QueueLayerEvents(owner);
}
