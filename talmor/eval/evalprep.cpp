/*
** Evaluation-preparation objects ("eval.prep"): a read-only stand-in for a
** modifier instance's evaluation object.  Code that prepares a modifier
** declares channels on it as it would during allocation and then reads
** their values through the object it was made over: a "cineeval" object
** of a context, or an "action.rw" object of an action at a time.  The time
** attribute reads the time the object was made with.
**
** The record holds the only reference to its reader; the object's last
** release frees the record with its entries.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/xcom.h>

#include "eval/evalint.h"
#include "item/itemint.h"

#define PREP_TYPE "eval.prep"
#define READ_IID_TEXT "D5A8C4FD-151C-4D8B-97E1-6E1B4087886B"
#define EVAL_IID_TEXT "FB552E5F-746E-4D74-885C-40A931B82B84"
#define ATTR_IID_TEXT "117957D0-5A13-11D7-A18C-000A95765C9E"

/* One declared channel; a null item is the time. */
typedef struct EvalPrepEntry {
  CineItem *item;
  XObject itemObject;        /* no reference held: the item's own object */
  int32_t channel;
  ExoType *type;
} EvalPrepEntry;

typedef struct EvalPrep {
  XObject reader;            /* IKxChannelRead, the one reference */
  Ord entries;               /* EvalPrepEntry * */
  double time;
} EvalPrep;

/* The reader's methods used (IKxChannelRead, slots from 3). */
typedef KxResult (*ReadValueFunc)(XObject self, XObject item, int32_t channel, XObject *out);
typedef KxResult (*ReadIntFunc)(XObject self, XObject item, int32_t channel, int32_t *out);
typedef KxResult (*ReadFloatFunc)(XObject self, XObject item, int32_t channel, double *out);
typedef KxResult (*ReadRawFunc)(XObject self, XObject item, int32_t channel, void **out);
#define READ_SLOT_VALUE 3
#define READ_SLOT_INT   4
#define READ_SLOT_FLOAT 5
#define READ_SLOT_RAW   6

#define NOT_IMPLEMENTED ((KxResult)0x80000001u)

static void FreeEntries(EvalPrep *prep) {
  for (uint32_t i = 0; i < prep->entries.count; i++)
    FreeHeap(prep->entries.elements[i], sizeof(EvalPrepEntry));
  prep->entries.count = 0;
}

static void FreePrep(EvalPrep *prep) {
  FreeEntries(prep);
  OrdFree(&prep->entries);
  if (prep->reader)
    XObjectRelease(prep->reader);
  FreeHeap(prep, sizeof(EvalPrep));
}

/* The type's reference callback: the last release frees the record. */
static void PrepRef(void *data, int32_t first) {
  if (!first && data)
    FreePrep((EvalPrep *)data);
}

static EvalPrep *PrepOf(XObject self) {
  return (EvalPrep *)((XCOMInstance *)self->instance)->data;
}

/* The item behind an item object, or null. */
static CineItem *ItemOf(XObject object) {
  const char *type = XObjectType(object);
  if (!type || strcmp(type, "item") != 0)
    return NULL;
  return (CineItem *)((XCOMInstance *)object->instance)->data;
}

static KxResult NotImplemented(void) { return NOT_IMPLEMENTED; }

/* ---- IKxEvaluation --------------------------------------------------------------------------- */

static void FreeEntryArm(void *entry) { FreeHeap(entry, sizeof(EvalPrepEntry)); }

/* Appends an entry; its index in *index.  Raises 0x80000002 (nothing kept). */
static KxResult AddEntry(EvalPrep *prep, CineItem *item, int32_t channel, ExoType *type,
                         int32_t *index) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  EvalPrepEntry *entry = (EvalPrepEntry *)StdAlloc(sizeof(EvalPrepEntry));
  CkptArm1(0, FreeEntryArm, entry);
  entry->item = item;
  entry->itemObject = item ? CineItemAsXObject(item) : NULL;
  entry->channel = channel;
  entry->type = type;
  OrdAppend(&prep->entries, entry);
  if (index)
    *index = (int32_t)prep->entries.count - 1;
  CkptEnd();
  return 0;
}

/* Slot 3: a channel by index; an output flag gives 0x80000009, a channel
** outside the item's 0x80000015. */
static KxResult PrepAddChannel(XObject self, XObject itemObject, int32_t channel, int32_t flags,
                               int32_t *index) {
  CineItem *item = ItemOf(itemObject);
  if (!item)
    return (KxResult)0x80000003u;
  if (flags & CINE_MODCHAN_OUTPUT)
    return (KxResult)0x80000009u;
  if (channel < 0 || channel >= CineChannelCount(item))
    return (KxResult)0x80000015u;
  return AddEntry(PrepOf(self), item, channel, CineChannelEvalType(item, channel), index);
}

/* Slot 4: a channel by name; an unknown name gives 0x80000017. */
static KxResult PrepAddChannelName(XObject self, XObject itemObject, const char *name, int32_t flags,
                                   int32_t *index) {
  CineItem *item = ItemOf(itemObject);
  if (!item)
    return (KxResult)0x80000003u;
  int32_t channel = name ? CineItemLookupChannel(item, name) : -1;
  if (channel < 0)
    return (KxResult)0x80000017u;
  return PrepAddChannel(self, itemObject, channel, flags, index);
}

/* Slot 5: the time, an entry without item of the value type "time". */
static KxResult PrepAddTime(XObject self, int32_t *index) {
  return AddEntry(PrepOf(self), NULL, -1, ExoTypeByCode(EXO_TIME), index);
}

static void *PrepCacheData(XObject self) { return NULL; }
static double PrepTimeStep(XObject self) { return 0.0; }

/* ---- Attributes ------------------------------------------------------------------------------ */

static EvalPrepEntry *EntryAt(XObject self, int32_t index) {
  EvalPrep *prep = PrepOf(self);
  if (index < 0 || (uint32_t)index >= prep->entries.count)
    return NULL;
  return (EvalPrepEntry *)prep->entries.elements[index];
}

static int32_t PrepCount(XObject self) { return (int32_t)PrepOf(self)->entries.count; }

static KxResult PrepType(XObject self, int32_t index, int32_t *kind) {
  EvalPrepEntry *e = EntryAt(self, index);
  if (!e)
    return (KxResult)0x80000015u;
  if (kind)
    *kind = e->type && e->type->info
                ? (int32_t)(intptr_t)e->type->info(e->type, NULL, EXO_I_STORAGE, NULL)
                : EXO_STORE_OBJECT;
  return 0;
}

static KxResult PrepTypeName(XObject self, int32_t index, const char **name) {
  EvalPrepEntry *e = EntryAt(self, index);
  if (!e)
    return (KxResult)0x80000015u;
  if (name)
    *name = e->type ? e->type->name : NULL;
  return 0;
}

static KxResult PrepHints(XObject self) { return 0; }

static KxResult PrepValue(XObject self, int32_t index, XObject *out, int32_t writable) {
  if (out)
    *out = NULL;
  EvalPrepEntry *e = EntryAt(self, index);
  if (!e)
    return (KxResult)0x80000015u;
  if (writable)
    return (KxResult)0x80000009u;
  if (!e->item)
    return NOT_IMPLEMENTED;
  XObject reader = PrepOf(self)->reader;
  return XCOM_METHOD(reader, READ_SLOT_VALUE, ReadValueFunc)(reader, e->itemObject, e->channel, out);
}

/* The channel entry at index read through the reader: 0x80000015 out of
** range, not implemented for the time. */
static KxResult ChannelAt(XObject self, int32_t index, EvalPrepEntry **out) {
  EvalPrepEntry *e = EntryAt(self, index);
  *out = e;
  if (!e)
    return (KxResult)0x80000015u;
  return e->item ? 0 : NOT_IMPLEMENTED;
}

static KxResult PrepGetInt(XObject self, int32_t index, int32_t *out) {
  EvalPrepEntry *e;
  KxResult r = ChannelAt(self, index, &e);
  if (r)
    return r;
  XObject reader = PrepOf(self)->reader;
  return XCOM_METHOD(reader, READ_SLOT_INT, ReadIntFunc)(reader, e->itemObject, e->channel, out);
}

static KxResult PrepGetFloat(XObject self, int32_t index, double *out) {
  EvalPrepEntry *e = EntryAt(self, index);
  if (!e)
    return (KxResult)0x80000015u;
  if (!e->item) {
    if (out)
      *out = PrepOf(self)->time;
    return 0;
  }
  XObject reader = PrepOf(self)->reader;
  return XCOM_METHOD(reader, READ_SLOT_FLOAT, ReadFloatFunc)(reader, e->itemObject, e->channel, out);
}

/* The reader's raw object taken as text, copied with its terminating zero
** when it is shorter than the buffer, else 0x8000001E. */
static KxResult PrepGetText(XObject self, int32_t index, char *buffer, int32_t length) {
  EvalPrepEntry *e;
  KxResult r = ChannelAt(self, index, &e);
  if (r)
    return r;
  XObject reader = PrepOf(self)->reader;
  void *raw = NULL;
  r = XCOM_METHOD(reader, READ_SLOT_RAW, ReadRawFunc)(reader, e->itemObject, e->channel, &raw);
  if (r & 0x80000000u)
    return r;
  const char *text = raw ? (const char *)raw : "";
  size_t n = strlen(text);
  if (!buffer || length <= 0 || n >= (size_t)length)
    return (KxResult)0x8000001Eu;
  memcpy(buffer, text, n + 1);
  return 0;
}

/* ---- The type -------------------------------------------------------------------------------- */

#define PREP_SLOTS 16
static XCOMMethod gPrepEval[PREP_SLOTS];
static XCOMMethod gPrepAttrs[PREP_SLOTS];

/* Eval_DefinePrep: the object type "eval.prep" with its two interfaces
** (the action start-up, once per life of the object model). */
void Eval_DefinePrep(void) {
  for (int32_t i = XCOM_SLOT_FIRST; i < PREP_SLOTS; i++)
    gPrepEval[i] = gPrepAttrs[i] = (XCOMMethod)NotImplemented;
  gPrepEval[3] = (XCOMMethod)PrepAddChannel;
  gPrepEval[4] = (XCOMMethod)PrepAddChannelName;
  gPrepEval[5] = (XCOMMethod)PrepAddTime;
  gPrepEval[10] = (XCOMMethod)PrepCacheData;
  gPrepEval[13] = (XCOMMethod)PrepTimeStep;
  gPrepAttrs[3] = (XCOMMethod)PrepCount;
  gPrepAttrs[6] = (XCOMMethod)PrepType;
  gPrepAttrs[7] = (XCOMMethod)PrepTypeName;
  gPrepAttrs[8] = (XCOMMethod)PrepHints;
  gPrepAttrs[9] = (XCOMMethod)PrepValue;
  gPrepAttrs[10] = (XCOMMethod)PrepGetInt;
  gPrepAttrs[12] = (XCOMMethod)PrepGetFloat;
  gPrepAttrs[14] = (XCOMMethod)PrepGetText;
  XCOMDefineObject(PREP_TYPE, PrepRef);
  XCOMAddInterface(PREP_TYPE, GUIDLookup(EVAL_IID_TEXT), gPrepEval);
  XCOMAddInterface(PREP_TYPE, GUIDLookup(ATTR_IID_TEXT), gPrepAttrs);
}

static void FreePrepArm(void *prep) { FreePrep((EvalPrep *)prep); }

/* A new "eval.prep" object over reader (its reference taken over, also on
** failure) at time.  Raises 0x80000002. */
static XObject NewPrep(XObject reader, double time) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  EvalPrep *prep = (EvalPrep *)AllocHeap(sizeof(EvalPrep));
  if (!prep) {
    XObjectRelease(reader);
    CkptRecover((KxResult)0x80000002u);
  }
  memset(prep, 0, sizeof(EvalPrep));
  prep->reader = reader;
  prep->time = time;
  CkptArm1(0, FreePrepArm, prep);
  XObject object = XObjectAllocate(PREP_TYPE, prep, GUIDLookup(EVAL_IID_TEXT));
  CkptEnd();
  return object;
}

/*
** CineEvalGeneratePrepObject: a new "eval.prep" object (IKxEvaluation, one
** reference for the caller) reading through a new "cineeval" object of the
** context (not owning it) at the context's time; null for a null context.
** Raises 0x80000002.
*/
XObject CineEvalGeneratePrepObject(CineEval *context) {
  if (!context)
    return NULL;
  XObject reader = CineEvalToExport(context, 0);
  if (!reader)
    return NULL;
  return NewPrep(reader, context->time);
}

/*
** CineEvalGeneratePrepObjectAction: the same reading through a new
** "action.rw" object of the action at time; null for a null action.
** Raises 0x80000002.
*/
XObject CineEvalGeneratePrepObjectAction(CineAction *action, double time) {
  XObject access = CineActionToExport(action, time);
  if (!access)
    return NULL;
  XObject reader = XObjectQuery(access, GUIDLookup(READ_IID_TEXT));
  XObjectRelease(access);
  if (!reader)
    return NULL;
  return NewPrep(reader, time);
}

/* CineEvalResetPrepObject: frees every declared entry of an "eval.prep"
** object; anything else is left alone. */
void CineEvalResetPrepObject(XObject object) {
  const char *type = XObjectType(object);
  if (!type || strcmp(type, PREP_TYPE) != 0)
    return;
  EvalPrep *prep = PrepOf(object);
  if (prep)
    FreeEntries(prep);
}
