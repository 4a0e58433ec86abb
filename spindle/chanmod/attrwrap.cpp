/*
** The channel-modify attribute wrapper "chanMod.attrWrap" and the value
** objects built on it, "chanMod.input_array" and "chanMod.output_value".
**
** A provider declares each channel with the value type it works in; the
** wrapper converts between that type and the channel's own.  Every
** evaluating thread works on a copy of its own of the entries and their
** converted values, made on the thread's first access and kept, listed
** behind the wrapper's lock, until the wrapper goes.  The evaluation's
** attributes reach the copy when an evaluation begins (ChanMod_WrapBegin):
** until then the copy has no wrapped attributes and its methods answer
** 0x80000000.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/value.h>

#include "chanmod/chanmodint.h"

// One wrapped attribute. The same struct serves as the shared entry, which Wrap fills once, and as
// a thread's working entry, which CopyOf derives from it. Its place in the list is the index that
// the wrapper's methods take; attribute is the index in the evaluation's own attributes. The two
// can differ: if the first entry added wraps attribute 4, callers reach it as index 0.
typedef struct WrapEntry {
  int32_t attribute;
  int32_t input;       /* 1 input entry, 0 output entry */
  // The types are borrowed: FreeEntry releases what was built from them but not the types
  // themselves.
  ExoType *from, *to;  /* input: channel -> declared; output: declared -> channel */
  // Stays null when both types are the same, since such an entry works on the attribute directly.
  void *value;         /* a value of the declared type, or null */
  XObject conversion;  /* from -> to, or null */
  XObject valueObject; /* over value, or null */
  XObject scratch;     /* a thread copy's value of a numeric channel type, made once */
  // Set when an output is set or handed out, cleared by ChanMod_WrapBegin and after the
  // write-back. It selects the converted outputs that ChanMod_WrapWriteBack stores.
  int32_t written;
} WrapEntry;

// One thread's working state. Its owner uses it without the lock; the lock guards the list that
// FreeWrap later walks.
typedef struct WrapCopy {
  Ord entries;         /* WrapEntry *, one per shared entry */
  // Borrowed, and non-null from ChanMod_WrapBegin to ChanMod_WrapWriteBack on the same thread.
  // Entry refuses access while it is null.
  CineModAttrs *attrs; /* the evaluation's attributes while one runs */
} WrapCopy;

typedef struct AttrWrap {
  // Read by CopyOf without the lock, so entries have to be added before threads begin to evaluate.
  // A copy is a snapshot: an entry added later does not appear in copies that already exist.
  Ord entries;         /* WrapEntry *, in the order added */
  MTSlot slot;         /* each thread's WrapCopy * */
  MTCriticalSection lock;
  // Needed because a slot gives a thread its own value alone; through this list FreeWrap reaches
  // the copies of all threads.
  Ord copies;          /* every WrapCopy *, behind lock */
} AttrWrap;

// The method tables are filled by ChanMod_DefineWrapObjects and shared by all objects of their
// class.
static XCOMMethod gWrapTable[ATTR_SLOT_TOTAL];
static XCOMMethod gArrayTable[22];
static XCOMMethod gOutValueTable[16];
static XCOMMethod gOutMatrixTable[15];

static AttrWrap *WrapOf(XObject self) { return (AttrWrap *)XObjectCastTrans(self); }

// Compares the type codes and not the pointers, so two descriptions of one type count as equal. A
// missing type makes the answer 0.
static int32_t Same(const WrapEntry *e) { return e->from && e->to && e->from->code == e->to->code; }
// The provider's side of the entry: an input converts towards it, an output away from it.
static ExoType *Declared(const WrapEntry *e) { return e->input ? e->to : e->from; }

// Cleanup routines for CkptArm1, like the other ...Arm functions, which take an untyped pointer.
// Armed with 1 they run at CkptEnd as well as on a failure; armed with 0 they run on a failure
// alone, for things that a successful call keeps.
static void ReleaseArm(void *object) { XObjectRelease((XObject)object); }

static void FreeEntry(WrapEntry *e) {
  XObjectRelease(e->scratch);
  // The value object stands over e->value, so it goes before the value is freed.
  XObjectRelease(e->valueObject);
  ExoType *declared = Declared(e);
  // The value is freed by the type that allocated it, which is why Declared must give the same
  // answer here as in MakeValue.
  if (e->value && declared && declared->free)
    declared->free(declared, e->value);
  XObjectRelease(e->conversion);
  FreeHeap(e, sizeof(WrapEntry));
}

static void FreeEntryArm(void *e) { FreeEntry((WrapEntry *)e); }

// Frees the entries and the list's storage, not the Ord itself, which is embedded in its owner.
static void FreeEntries(Ord *entries) {
  for (uint32_t i = 0; i < entries->count; i++)
    FreeEntry((WrapEntry *)entries->elements[i]);
  OrdFree(entries);
}

static void FreeCopy(WrapCopy *c) {
  FreeEntries(&c->entries);
  FreeHeap(c, sizeof(WrapCopy));
}

static void FreeCopyArm(void *c) { FreeCopy((WrapCopy *)c); }

static void FreeWrap(AttrWrap *w) {
  // The slot and the lock are tested because ChanMod_WrapCreate arms this function before it has
  // made either of them. That relies on StdAlloc handing out zeroed memory.
  if (w->slot)
    MTSlotDestroy(w->slot);
  // Frees the copies of all threads, whichever thread releases the wrapper last, so no evaluation
  // may still be running on it.
  for (uint32_t i = 0; i < w->copies.count; i++)
    FreeCopy((WrapCopy *)w->copies.elements[i]);
  OrdFree(&w->copies);
  FreeEntries(&w->entries);
  if (w->lock)
    MTDestroyCriticalSection(w->lock);
  FreeHeap(w, sizeof(AttrWrap));
}

static void FreeWrapArm(void *w) { FreeWrap((AttrWrap *)w); }

// Called by the object system with first set when the object is made and with 0 when its last
// reference goes; the data is freed in the second case.
static void WrapRef(void *data, int32_t first) {
  if (!first && data)
    FreeWrap((AttrWrap *)data);
}

/* ChanMod_WrapCreate: see chanmodint.h. */
XObject ChanMod_WrapCreate(void) {
  // A failure is passed on to the caller here, unlike in Wrap, which turns it into a return value
  // of 0.
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  AttrWrap *w = (AttrWrap *)StdAlloc(sizeof(AttrWrap));
  // Armed for failures alone: once the object exists it owns w, and WrapRef frees it.
  CkptArm1(0, FreeWrapArm, w);
  OrdInit(&w->entries);
  OrdInit(&w->copies);
  w->lock = MTCreateCriticalSection();
  if (!w->lock)
    CkptRecover(KXe_OUTOFMEMORY);
  w->slot = MTSlotCreate(0, NULL, NULL);
  if (!w->slot)
    CkptRecover(KXe_OUTOFMEMORY);
  XObject object = XObjectAllocate("chanMod.attrWrap", w, ChanMod_IID(ATTRIBUTES_IID_TEXT));
  if (!object)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptEnd();
  return object;
}

/* A new entry's converted value: the declared type's value and its object. */
static void MakeValue(WrapEntry *e) {
  ExoType *declared = Declared(e);
  // A type without an allocator leaves value and valueObject null; reads and writes of such a
  // converted entry then answer KXe_FAILED.
  if (declared && declared->alloc)
    e->value = declared->alloc(declared);
  if (e->value)
    e->valueObject = ExoValueToExport(declared, e->value, 1);
}

// Appends one entry and answers 1, or 0 for a missing argument or a raised failure. Nothing checks
// for duplicates: wrapping one attribute twice gives two entries with two indices.
static int32_t Wrap(XObject wrapper, int32_t attribute, int32_t input, ExoType *from, ExoType *to) {
  AttrWrap *w = wrapper ? WrapOf(wrapper) : NULL;
  if (!w || !from || !to)
    return 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  WrapEntry *e = (WrapEntry *)StdAlloc(sizeof(WrapEntry));
  CkptArm1(0, FreeEntryArm, e);
  e->attribute = attribute;
  e->input = input;
  e->from = from;
  e->to = to;
  // Equal types need neither a conversion nor a value of their own, so those fields stay null and
  // accesses go straight to the attribute.
  if (!Same(e)) {
    // When no conversion is found the entry is added all the same. The indices of later entries
    // therefore do not shift, and the failure shows when the entry is used.
    e->conversion = from->name && to->name ? ValueObjConversion(from->name, to->name) : NULL;
    MakeValue(e);
  }
  OrdAppend(&w->entries, e);
  CkptEnd();
  return 1;
}

// For an input the channel's type is the source and the declared type the target;
// ChanMod_WrapOutput passes them the other way round.
int32_t ChanMod_WrapInput(XObject wrapper, int32_t attribute, ExoType *channelType, ExoType *declared) {
  return Wrap(wrapper, attribute, 1, channelType, declared);
}

int32_t ChanMod_WrapOutput(XObject wrapper, int32_t attribute, ExoType *declared, ExoType *channelType) {
  return Wrap(wrapper, attribute, 0, declared, channelType);
}

static void LeaveArm(void *cs) { MTLeaveCS((MTCriticalSection)cs); }

/* The calling thread's copy, made on its first access; null when it cannot
** be made (out of memory, or a thread without slot values). */
static WrapCopy *CopyOf(AttrWrap *w) {
  // The common path takes no lock, since the slot holds a value that belongs to the calling
  // thread.
  WrapCopy *c = (WrapCopy *)MTSlotGet(w->slot);
  if (c)
    return c;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  c = (WrapCopy *)StdAlloc(sizeof(WrapCopy));
  // Covers the whole copy, with the entries appended so far, if a later step raises.
  CkptArm1(0, FreeCopyArm, c);
  OrdInit(&c->entries);
  OrdSetMax(&c->entries, w->entries.count);
  for (uint32_t i = 0; i < w->entries.count; i++) {
    const WrapEntry *s = (const WrapEntry *)w->entries.elements[i];
    WrapEntry *e = (WrapEntry *)StdAlloc(sizeof(WrapEntry));
    *e = *s;
    // After the struct copy these pointers still belong to the shared entry. They are cleared
    // before the entry joins the list, so that a failure further on does not make FreeCopy release
    // the shared entry's objects.
    e->value = NULL;
    e->valueObject = NULL;
    e->scratch = NULL;
    e->conversion = NULL;
    OrdAppend(&c->entries, e);
    // The conversion object itself is shared by all threads, each copy holding a reference; the
    // values it works on are separate.
    if (s->conversion)
      e->conversion = XObjectAddRef(s->conversion);
    // The thread gets its own value and takes over the present contents of the shared one, so that
    // it starts from the same state.
    if (s->value) {
      MakeValue(e);
      ExoType *declared = Declared(e);
      if (e->value && declared->method)
        declared->method(declared, e->value, EXO_M_COPY, s->value);
    }
  }
  MTEnterCS(w->lock);
  // Armed with 1, so the lock is left at CkptEnd and also when OrdAppend raises.
  CkptArm1(1, LeaveArm, w->lock);
  OrdAppend(&w->copies, c);
  CkptEnd();
  MTSlotSet(w->slot, c);
  // Reading the slot back shows whether this thread can keep a value at all. If it cannot, each
  // call would build another copy, so this one is given up.
  if (MTSlotGet(w->slot) != c) {
    MTEnterCS(w->lock);
    // Taken off the list before it is freed; otherwise FreeWrap would free it a second time.
    OrdRemoveElt(&w->copies, c);
    MTLeaveCS(w->lock);
    FreeCopy(c);
    return NULL;
  }
  return c;
}

// Has to run on the thread that evaluates, as it attaches the attributes to that thread's copy
// alone. The written marks are cleared so that nothing left from an earlier evaluation is stored.
// Answers 0 when there is no wrapper or no copy.
int32_t ChanMod_WrapBegin(XObject wrapper, CineModAttrs *attrs) {
  AttrWrap *w = wrapper ? WrapOf(wrapper) : NULL;
  WrapCopy *c = w ? CopyOf(w) : NULL;
  if (!c)
    return 0;
  c->attrs = attrs;
  for (uint32_t i = 0; i < c->entries.count; i++)
    ((WrapEntry *)c->entries.elements[i])->written = 0;
  return 1;
}

/* A value object of type over the wrapped attribute (one reference):
** numbers through the entry's own value of that type (made on first use),
** others over the evaluation's value.  Raises. */
static XObject WrappedValue(CineModAttrs *attrs, WrapEntry *e, ExoType *type, int32_t writable) {
  int32_t kind = ChanMod_StorageKind(type);
  if (kind == EXO_STORE_INT || kind == EXO_STORE_FLOAT) {
    // Kept in the entry for later calls, so repeated numeric reads do not allocate a value object
    // each time. All numeric accesses of this entry on this thread share it, and a new read
    // overwrites its contents.
    if (!e->scratch)
      e->scratch = NewExoValueToExport(type);
    XObject v = e->scratch;
    if (!v)
      CkptRecover(KXe_FAILED);
    // The present number is loaded for reading alone. For writing the object is a mere target, and
    // its old contents may come from an earlier call.
    if (!writable) {
      if (kind == EXO_STORE_INT)
        XCOM_METHOD(v, VALUE2_SLOT_SETINT, Value2SetIntValueFunc)(v, CineEval2AttrGetInt(attrs, e->attribute));
      else
        XCOM_METHOD(v, VALUE2_SLOT_SETFLT, Value2SetFltFunc)(v, CineEval2AttrGetFloat(attrs, e->attribute));
    }
    // The additional reference lets the caller release the result in the same way for both kinds
    // of value, while the entry keeps its own.
    return XObjectAddRef(v);
  }
  // The object stands directly over the evaluation's storage, so a write to it reaches the channel
  // without a separate store.
  void *raw = writable ? CineEval2AttrWriteVal(attrs, e->attribute) : CineEval2AttrReadVal(attrs, e->attribute);
  XObject v = ExoValueToExport(type, raw, writable);
  if (!v)
    CkptRecover(KXe_FAILED);
  return v;
}

// Turns a failing result code into a raise, so it needs a checkpoint in the caller.
static void Convert(XObject conversion, XObject from, ExoType *fromType, XObject to, ExoType *toType) {
  KxResult code = XCOM_METHOD(conversion, VALUECONVERSION_SLOT_CONVERT, ValueConversionConvertFunc)(
      conversion, from, fromType->name, to, toType->name);
  if (KX_FAILED(code))
    CkptRecover(code);
}

/* An input entry's converted value refreshed from its channel.  Raises. */
static void Refresh(CineModAttrs *attrs, WrapEntry *e) {
  // Runs under the caller's checkpoint, and the reference is released when that one ends. Nothing
  // is cached: each read of a converted input fetches the channel and converts again, so two reads
  // cost two conversions.
  XObject source = WrappedValue(attrs, e, e->from, 0);
  CkptArm1(1, ReleaseArm, source);
  Convert(e->conversion, source, e->from, e->valueObject, e->to);
}

/* One converted output written back into its channel.  Raises. */
static void WriteBack(CineModAttrs *attrs, WrapEntry *e) {
  // Follows the channel's storage and not the declared type, as it decides whether the converted
  // result still has to be stored.
  int32_t kind = ChanMod_StorageKind(e->to);
  XObject target = WrappedValue(attrs, e, e->to, 1);
  CkptArm1(1, ReleaseArm, target);
  Convert(e->conversion, e->valueObject, e->from, target, e->to);
  // Numbers were converted into the entry's scratch value, not into the channel. A result of 7 for
  // an integer channel is read out of scratch and stored by CineEval2AttrSetInt. For other types
  // the conversion wrote into the evaluation's value already.
  if (kind == EXO_STORE_INT) {
    int32_t v = 0;
    XCOM_METHOD(target, VALUE2_SLOT_GETINT, Value2GetIntFunc)(target, &v);
    CineEval2AttrSetInt(attrs, e->attribute, v);
  } else if (kind == EXO_STORE_FLOAT) {
    double v = 0.0;
    XCOM_METHOD(target, VALUE2_SLOT_GETFLT, Value2GetFltFunc)(target, &v);
    CineEval2AttrSetFloat(attrs, e->attribute, v);
  }
}

void ChanMod_WrapWriteBack(XObject wrapper) {
  AttrWrap *w = wrapper ? WrapOf(wrapper) : NULL;
  // Asks the slot directly instead of calling CopyOf: a thread without a copy has written nothing,
  // so none is made for it.
  WrapCopy *c = w ? (WrapCopy *)MTSlotGet(w->slot) : NULL;
  if (!c)
    return;
  for (uint32_t i = 0; c->attrs && i < c->entries.count; i++) {
    WrapEntry *e = (WrapEntry *)c->entries.elements[i];
    // Outputs of the declared type are left out because their sets went to the attribute at once
    // and there is no converted value to store.
    if (e->input || !e->written || !e->conversion || !e->valueObject)
      continue;
    // Each output has its own checkpoint, so one that fails to convert does not keep the following
    // ones from being stored.
    if (CKPT_BEGIN()) {
      CkptSuckCode(NULL);
    } else {
      WriteBack(c->attrs, e);
      CkptEnd();
    }
    // Cleared after a failure too, so the output is not tried again unless it is written anew.
    e->written = 0;
  }
  // Ends the evaluation for this thread: from here on Entry answers KXe_FAILED until the next
  // ChanMod_WrapBegin.
  c->attrs = NULL;
}

/* ---- The wrapper's attributes interface -------------------------------------------------------- */

/* The calling thread's copy and the entry of index: 0, 0x80000000 without
** attributes or copy, 0x80000015 past the entries. */
static KxResult Entry(XObject self, int32_t index, WrapCopy **copy, WrapEntry **entry) {
  // The first access of a thread makes its copy even outside an evaluation; the call still fails
  // then, as the new copy has no attributes.
  AttrWrap *w = WrapOf(self);
  WrapCopy *c = w ? CopyOf(w) : NULL;
  if (!c || !c->attrs)
    return KXe_FAILED;
  // The sign is tested first, because a negative index cast to unsigned is a large number and not
  // a small one.
  if (index < 0 || (uint32_t)index >= c->entries.count)
    return CINE_E_RANGE;
  *copy = c;
  *entry = (WrapEntry *)c->entries.elements[index];
  return 0;
}

// Counts the shared entries, so it needs no copy and answers outside an evaluation as well.
static int32_t WrapCount(XObject self) {
  AttrWrap *w = WrapOf(self);
  return w ? (int32_t)w->entries.count : 0;
}

/* The evaluation's own attributes object behind the calling thread's copy
** (one reference), null outside an evaluation or for attributes that are
** not a modifier instance's. */
static XObject Wrapped(XObject self) {
  AttrWrap *w = WrapOf(self);
  WrapCopy *c = w ? CopyOf(w) : NULL;
  if (!c || !c->attrs)
    return NULL;
  // The export may raise, but the callers are interface methods that report by result code, so a
  // failure becomes null.
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  XObject object = CineModAttrsToExport(c->attrs);
  CkptEnd();
  return object;
}

/* Names and name lookups are the evaluation's own: 0x80000000 without
** one. */
static KxResult WrapName(XObject self, int32_t index, const char **name) {
  XObject attrs = Wrapped(self);
  if (!attrs)
    return KXe_FAILED;
  KxResult code = XCOM_METHOD(attrs, ATTR_SLOT_NAME, AttrNameFunc)(attrs, index, name);
  // Wrapped gave a reference of its own, so it is released on this path and on the matching ones
  // in WrapLookup and WrapHints.
  XObjectRelease(attrs);
  return code;
}

static KxResult WrapLookup(XObject self, const char *name, int32_t *index) {
  XObject attrs = Wrapped(self);
  if (!attrs)
    return KXe_FAILED;
  KxResult code = XCOM_METHOD(attrs, ATTR_SLOT_LOOKUP, AttrLookupFunc)(attrs, name, index);
  XObjectRelease(attrs);
  return code;
}

// Reports the declared type's storage, so a provider sees the type it asked for even when the
// channel holds another one.
static KxResult WrapKind(XObject self, int32_t index, int32_t *kind) {
  WrapCopy *c;
  WrapEntry *e;
  KxResult code = Entry(self, index, &c, &e);
  if (code)
    return code;
  *kind = ChanMod_StorageKind(Declared(e));
  return 0;
}

// The name belongs to the type; the caller gets a pointer to it and not a copy.
static KxResult WrapTypeName(XObject self, int32_t index, const char **name) {
  WrapCopy *c;
  WrapEntry *e;
  KxResult code = Entry(self, index, &c, &e);
  if (code)
    return code;
  *name = Declared(e)->name;
  return 0;
}

/* Hints only for numbers of the declared type: the evaluation's own. */
static const TextHint *WrapHints(XObject self, int32_t index) {
  WrapCopy *c;
  WrapEntry *e;
  if (Entry(self, index, &c, &e))
    return NULL;
  // Text and other non-numeric values have no hints, so the evaluation's attributes are not asked
  // for them.
  int32_t kind = ChanMod_StorageKind(Declared(e));
  if (kind != EXO_STORE_INT && kind != EXO_STORE_FLOAT)
    return NULL;
  XObject attrs = Wrapped(self);
  if (!attrs)
    return NULL;
  const TextHint *hints = XCOM_METHOD(attrs, ATTR_SLOT_HINTS, AttrHintsFunc)(attrs, index);
  XObjectRelease(attrs);
  return hints;
}

static KxResult WrapValue(XObject self, int32_t index, XObject *out, int32_t writable) {
  // Cleared before any check, so a caller finds null after each kind of failure.
  if (out)
    *out = NULL;
  WrapCopy *c;
  WrapEntry *e;
  KxResult code = Entry(self, index, &c, &e);
  if (code)
    return code;
  // Inputs can be read but not written: a writable request for one is refused before any value is
  // touched.
  if (writable && e->input)
    return CINE_E_REFUSED;
  // This is an interface method, so a raised failure is returned as a result code instead of
  // passing through the caller.
  if (CKPT_BEGIN())
    return CkptLatchCode();
  XObject object = NULL;
  if (Same(e)) {
    object = WrappedValue(c->attrs, e, e->from, writable);
  } else if (e->conversion && e->valueObject) {
    // A converted input is refreshed before it is handed out. A converted output is marked written
    // at this point, since later changes go to the object and the wrapper does not see them.
    if (e->input)
      Refresh(c->attrs, e);
    else
      e->written = 1;
    // The entry's own object is handed out, not a new one. Two requests for one entry on one
    // thread give the same object, and a later refresh changes what an earlier holder reads.
    object = XObjectAddRef(e->valueObject);
  }
  CkptEnd();
  if (!object)
    return KXe_FAILED;
  *out = object;
  return 0;
}

/* The entry's converted value read through value2 slot. */
static KxResult ReadConverted(WrapCopy *c, WrapEntry *e, int32_t slot, void *a, int32_t b) {
  if (!e->conversion || !e->valueObject)
    return KXe_FAILED;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  // Outputs are not refreshed: a read gives back what the provider has set so far, in the declared
  // type.
  if (e->input)
    Refresh(c->attrs, e);
  CkptEnd();
  // The slot decides what a points to: a text buffer of b bytes, an int32_t, or otherwise a
  // double. b has no meaning for the two numbers.
  if (slot == VALUE2_SLOT_GETSTRING)
    return XCOM_METHOD(e->valueObject, slot, Value2GetStringFunc)(e->valueObject, (char *)a, b);
  if (slot == VALUE2_SLOT_GETINT)
    return XCOM_METHOD(e->valueObject, slot, Value2GetIntFunc)(e->valueObject, (int32_t *)a);
  return XCOM_METHOD(e->valueObject, slot, Value2GetFltFunc)(e->valueObject, (double *)a);
}

/* One read of an integer (integer set) or a number: a converted entry
** from its refreshed value, an entry of the declared type from the
** attribute. */
static KxResult GetEntry(XObject self, int32_t index, int32_t integer, int32_t *i, double *d) {
  WrapCopy *c;
  WrapEntry *e;
  KxResult code = Entry(self, index, &c, &e);
  if (code)
    return code;
  // Passes on the one pointer that fits the request; WrapGetInt and WrapGetFlt leave the other
  // null.
  if (!Same(e))
    return integer ? ReadConverted(c, e, VALUE2_SLOT_GETINT, i, 0) : ReadConverted(c, e, VALUE2_SLOT_GETFLT, d, 0);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  if (integer)
    *i = CineEval2AttrGetInt(c->attrs, e->attribute);
  else
    *d = CineEval2AttrGetFloat(c->attrs, e->attribute);
  CkptEnd();
  return 0;
}

// The result is zeroed first, so a failed read leaves 0 and not an old number; WrapGetFlt and
// WrapGetText follow the same rule.
static KxResult WrapGetInt(XObject self, int32_t index, int32_t *value) {
  *value = 0;
  return GetEntry(self, index, 1, value, NULL);
}

static KxResult WrapGetFlt(XObject self, int32_t index, double *value) {
  *value = 0.0;
  return GetEntry(self, index, 0, NULL, value);
}

static KxResult WrapGetText(XObject self, int32_t index, char *buffer, int32_t size) {
  if (buffer && size > 0)
    buffer[0] = 0;
  WrapCopy *c;
  WrapEntry *e;
  KxResult code = Entry(self, index, &c, &e);
  if (code)
    return code;
  if (!Same(e))
    return ReadConverted(c, e, VALUE2_SLOT_GETSTRING, buffer, size);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  // Text has no direct attribute call here, so it is read through a value object of the channel's
  // type.
  XObject v = WrappedValue(c->attrs, e, e->from, 0);
  CkptArm1(1, ReleaseArm, v);
  code = XCOM_METHOD(v, VALUE2_SLOT_GETSTRING, Value2GetStringFunc)(v, buffer, size);
  CkptEnd();
  return code;
}

/* One set of an integer, a number or a text (kind EXO_STORE_*): the entry
** is marked written; a converted entry takes the value into its own value,
** an entry of the declared type writes the attribute. */
static KxResult SetEntry(XObject self, int32_t index, int32_t kind, int32_t i, double d, const char *text) {
  WrapCopy *c;
  WrapEntry *e;
  KxResult code = Entry(self, index, &c, &e);
  if (code)
    return code;
  e->written = 1;
  if (!Same(e)) {
    // The set stops at the entry's declared value; the channel changes in ChanMod_WrapWriteBack.
    // Setting 3 and then 5 therefore costs one conversion, and 5 is what gets stored.
    XObject v = e->conversion ? e->valueObject : NULL;
    if (!v)
      return KXe_FAILED;
    if (kind == EXO_STORE_INT)
      return XCOM_METHOD(v, VALUE2_SLOT_SETINT, Value2SetIntValueFunc)(v, i);
    if (kind == EXO_STORE_FLOAT)
      return XCOM_METHOD(v, VALUE2_SLOT_SETFLT, Value2SetFltFunc)(v, d);
    return XCOM_METHOD(v, VALUE2_SLOT_SETSTRING, Value2SetStringFunc)(v, text);
  }
  if (CKPT_BEGIN())
    return CkptLatchCode();
  if (kind == EXO_STORE_INT) {
    CineEval2AttrSetInt(c->attrs, e->attribute, i);
  } else if (kind == EXO_STORE_FLOAT) {
    CineEval2AttrSetFloat(c->attrs, e->attribute, d);
  } else {
    XObject v = WrappedValue(c->attrs, e, e->to, 1);
    CkptArm1(1, ReleaseArm, v);
    code = XCOM_METHOD(v, VALUE2_SLOT_SETSTRING, Value2SetStringFunc)(v, text);
  }
  CkptEnd();
  return code;
}

// The three set methods differ in the kind alone; the arguments that do not belong to it are
// filled with zero or null and not looked at.
static KxResult WrapSetInt(XObject self, int32_t index, int32_t value) {
  return SetEntry(self, index, EXO_STORE_INT, value, 0.0, NULL);
}

static KxResult WrapSetFlt(XObject self, int32_t index, double value) {
  return SetEntry(self, index, EXO_STORE_FLOAT, 0, value, NULL);
}

static KxResult WrapSetText(XObject self, int32_t index, const char *text) {
  return SetEntry(self, index, EXO_STORE_TEXT, 0, 0.0, text);
}

// Gives the address of the value itself instead of an object. Null stands for each failure: no
// evaluation, an index out of range, a write to an input, a type without a raw pointer, or a
// raised failure.
void *ChanMod_WrapRawValue(XObject wrapper, int32_t attribute, int32_t write) {
  AttrWrap *w = wrapper ? WrapOf(wrapper) : NULL;
  WrapCopy *c = w ? CopyOf(w) : NULL;
  if (!c || !c->attrs || attribute < 0 || (uint32_t)attribute >= c->entries.count)
    return NULL;
  WrapEntry *e = (WrapEntry *)c->entries.elements[attribute];
  if (write && e->input)
    return NULL;
  void *volatile raw = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  if (Same(e)) {
    // An input is fetched for reading even though its type needs no conversion; an output is
    // fetched for writing and marked, whether write is set or not.
    if (e->input)
      raw = CineEval2AttrReadVal(c->attrs, e->attribute);
    else {
      e->written = 1;
      raw = CineEval2AttrWriteVal(c->attrs, e->attribute);
    }
  } else {
    XObject object = NULL;
    // Going through WrapValue gives the same steps as an object request: an input is refreshed and
    // an output is marked for the write-back.
    if (KX_SUCCEEDED(WrapValue(wrapper, attribute, &object, !e->input)) && object) {
      ExoType *declared = Declared(e);
      void *value = ExoValueExtract(declared, object);
      raw = value && declared->info ? declared->info(declared, value, EXO_I_RAWPTR, NULL) : NULL;
      // The entry keeps its own reference to the object and owns the value, so the pointer stays
      // valid after this release.
      XObjectRelease(object);
    }
  }
  CkptEnd();
  return raw;
}

/* The evaluation interface is answered by the wrapped evaluation (none is
** reachable through the wrapper in this deliverable); nothing else. */
static XObject WrapContainer(void *data, const GUID *iid) {
  (void)data;
  (void)iid;
  return NULL;
}

/* ---- "chanMod.input_array" ---------------------------------------------------------------------- */

typedef struct InputArray {
  Ord values;   /* XObject, one reference each */
  // Kind and type name describe the array as a whole and come from the last entry taken in, so the
  // entries are expected to share one declared type. An empty array leaves both at zero.
  int32_t kind;
  const char *typeName;
} InputArray;

// Releases the one reference per element that WrapValue gave to ChanMod_InputArray.
static void FreeArray(InputArray *a) {
  for (uint32_t i = 0; i < a->values.count; i++)
    XObjectRelease((XObject)a->values.elements[i]);
  OrdFree(&a->values);
  FreeHeap(a, sizeof(InputArray));
}

static void FreeArrayArm(void *a) { FreeArray((InputArray *)a); }

static void ArrayRef(void *data, int32_t first) {
  if (!first && data)
    FreeArray((InputArray *)data);
}

// Bridges the two ways of reporting: interface methods return codes, while the builders below rely
// on a raise to run their armed cleanup.
static void Check(KxResult code) {
  if (KX_FAILED(code))
    CkptRecover(code);
}

// Collects the entries first to first + count - 1; first 2 and count 3 take 2, 3 and 4. It has to
// be called within an evaluation, since WrapValue fails without one. An index past the entries
// raises, and the elements gathered so far are released.
XObject ChanMod_InputArray(XObject wrapper, int32_t first, int32_t count) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  InputArray *a = (InputArray *)StdAlloc(sizeof(InputArray));
  CkptArm1(0, FreeArrayArm, a);
  OrdInit(&a->values);
  for (int32_t i = first; i < first + count; i++) {
    XObject v = NULL;
    // The conversion takes place here. Later reads through the array ask the value object and do
    // not refresh it from the channel.
    Check(WrapValue(wrapper, i, &v, 0));
    OrdAppend(&a->values, v);
    // The result needs no test, because WrapValue has just accepted the same index on the same
    // thread.
    WrapKind(wrapper, i, &a->kind);
    WrapTypeName(wrapper, i, &a->typeName);
  }
  XObject object = XObjectAllocate("chanMod.input_array", a, ChanMod_IID(VALUEARRAY_IID_TEXT));
  CkptEnd();
  return object;
}

static InputArray *ArrayOf(XObject self) { return (InputArray *)XObjectCastTrans(self); }

static KxResult ArrayKind(XObject self, int32_t *kind) {
  *kind = ArrayOf(self)->kind;
  return 0;
}

static KxResult ArrayTypeName(XObject self, const char **name) {
  *name = ArrayOf(self)->typeName;
  return 0;
}

static int32_t ArrayCount(XObject self) { return (int32_t)ArrayOf(self)->values.count; }

// Returns the array's own reference, which the caller must not release; null stands for an index
// outside the array, a negative one included.
static XObject ArrayAt(XObject self, int32_t index) {
  InputArray *a = ArrayOf(self);
  return index >= 0 && (uint32_t)index < a->values.count ? (XObject)a->values.elements[index] : NULL;
}

static KxResult ArrayGetObject(XObject self, int32_t index, XObject *out) {
  XObject v = ArrayAt(self, index);
  *out = v ? XObjectAddRef(v) : NULL;
  return v ? 0 : CINE_E_RANGE;
}

static KxResult ArrayGetInt(XObject self, int32_t index, int32_t *out) {
  XObject v = ArrayAt(self, index);
  // The value object's own result code is passed on; CINE_E_RANGE is added for a bad index, in
  // which case out is left untouched.
  return v ? XCOM_METHOD(v, VALUE2_SLOT_GETINT, Value2GetIntFunc)(v, out) : CINE_E_RANGE;
}

static KxResult ArrayGetFlt(XObject self, int32_t index, double *out) {
  XObject v = ArrayAt(self, index);
  return v ? XCOM_METHOD(v, VALUE2_SLOT_GETFLT, Value2GetFltFunc)(v, out) : CINE_E_RANGE;
}

static KxResult ArrayGetText(XObject self, int32_t index, char *buffer, int32_t size) {
  XObject v = ArrayAt(self, index);
  return v ? XCOM_METHOD(v, VALUE2_SLOT_GETSTRING, Value2GetStringFunc)(v, buffer, size) : CINE_E_RANGE;
}

/* ---- "chanMod.output_value" --------------------------------------------------------------------- */

typedef struct OutputValue {
  // Held because Touch and the set methods go back to the wrapper for each call, and because the
  // wrapper owns the values under the objects below.
  XObject wrapper;  /* one reference */
  Ord values;       /* writable value objects */
  // Runs parallel to values: element i is the matrix interface of value i.
  Ord matrices;     /* their matrix interfaces, filled on first use */
  int32_t first, count;
  // Records that the matrix interfaces were asked for, so that OutMatrix does not append them a
  // second time.
  int32_t queried;
} OutputValue;

static void FreeOutput(OutputValue *o) {
  // Released from the outside in: the matrix interfaces, then the value objects they came from,
  // and the wrapper at the end, since its release may free the values they stand over.
  for (uint32_t i = 0; i < o->matrices.count; i++)
    XObjectRelease((XObject)o->matrices.elements[i]);
  for (uint32_t i = 0; i < o->values.count; i++)
    XObjectRelease((XObject)o->values.elements[i]);
  OrdFree(&o->matrices);
  OrdFree(&o->values);
  XObjectRelease(o->wrapper);
  FreeHeap(o, sizeof(OutputValue));
}

static void FreeOutputArm(void *o) { FreeOutput((OutputValue *)o); }

static void OutputRef(void *data, int32_t first) {
  if (!first && data)
    FreeOutput((OutputValue *)data);
}

// Stands for the outputs first to first + count - 1 as if they were one value: whatever is set on
// it goes to each of them.
XObject ChanMod_OutputValue(XObject wrapper, int32_t first, int32_t count) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  OutputValue *o = (OutputValue *)StdAlloc(sizeof(OutputValue));
  CkptArm1(0, FreeOutputArm, o);
  OrdInit(&o->values);
  OrdInit(&o->matrices);
  o->wrapper = XObjectAddRef(wrapper);
  o->first = first;
  o->count = count;
  for (int32_t i = first; i < first + count; i++) {
    XObject v = NULL;
    // Asking for a writable object makes an input in the range fail with CINE_E_REFUSED, which
    // Check raises, so no object is built over a mixed range.
    Check(WrapValue(wrapper, i, &v, 1));
    OrdAppend(&o->values, v);
  }
  XObject object = XObjectAllocate("chanMod.output_value", o, ChanMod_IID(VALUE2_IID_TEXT));
  CkptEnd();
  return object;
}

static OutputValue *OutputOf(XObject self) { return (OutputValue *)XObjectCastTrans(self); }

/* Every attribute is marked written before a forwarded call. */
static void Touch(OutputValue *o) {
  // Asks for each writable object and drops it again; the useful part is that WrapValue marks
  // converted outputs on the way. Without it, a change made through an object held since creation
  // would be missed by the write-back.
  for (int32_t i = o->first; i < o->first + o->count; i++) {
    XObject v = NULL;
    if (KX_SUCCEEDED(WrapValue(o->wrapper, i, &v, 1)))
      XObjectRelease(v);
  }
}

static KxResult OutCopy(XObject self, XObject source) {
  OutputValue *o = OutputOf(self);
  // Needed because the copies below go straight to the held objects and not through the wrapper's
  // set methods.
  Touch(o);
  for (uint32_t i = 0; i < o->values.count; i++) {
    XObject v = (XObject)o->values.elements[i];
    XCOM_METHOD(v, VALUE2_SLOT_COPY, Value2CopyFunc)(v, source);
  }
  return 0;
}

/* The sets go through the wrapper's own set methods, so that channels of
** the declared type are written as well as converted ones. */
static KxResult OutSetInt(XObject self, int32_t value) {
  OutputValue *o = OutputOf(self);
  Touch(o);
  for (int32_t i = o->first; i < o->first + o->count; i++)
    WrapSetInt(o->wrapper, i, value);
  return 0;
}

static KxResult OutSetFlt(XObject self, double value) {
  OutputValue *o = OutputOf(self);
  Touch(o);
  for (int32_t i = o->first; i < o->first + o->count; i++)
    WrapSetFlt(o->wrapper, i, value);
  return 0;
}

static KxResult OutSetText(XObject self, const char *text) {
  OutputValue *o = OutputOf(self);
  Touch(o);
  for (int32_t i = o->first; i < o->first + o->count; i++)
    WrapSetText(o->wrapper, i, text);
  return 0;
}

// Several values stand behind this object, so there is no single storage to report or, in
// OutIntrinsic, to point to.
static int32_t OutStorage(XObject self) {
  (void)self;
  return 0;
}

static void *OutIntrinsic(XObject self) {
  (void)self;
  return NULL;
}

/* A matrix call forwarded to every value object's matrix interface. */
static KxResult OutMatrix(XObject self, int32_t slot, void *arg) {
  OutputValue *o = OutputOf(self);
  // Touch, the query and the calls run under one checkpoint, whose failure is returned as a code
  // to the caller of the matrix method.
  if (CKPT_BEGIN())
    return CkptLatchCode();
  Touch(o);
  // The query is put off to the first matrix call, so an output that is never used as a matrix
  // does not need the interface.
  if (!o->queried) {
    for (uint32_t i = 0; i < o->values.count; i++)
      OrdAppend(&o->matrices, XObjectMorph((XObject)o->values.elements[i], ChanMod_IID(MATRIXVALUE_IID_TEXT)));
    o->queried = 1;
  }
  // The first matrix that fails ends the loop through Check; those before it have already taken
  // the change.
  for (uint32_t i = 0; i < o->matrices.count; i++) {
    XObject m = (XObject)o->matrices.elements[i];
    // Reset takes no argument, so it is called through a different function type; arg is null in
    // that case.
    if (slot == MATRIXVALUE_SLOT_RESET)
      Check(XCOM_METHOD(m, slot, ValueMatrixOpFunc)(m));
    else
      Check(XCOM_METHOD(m, slot, ValueMatrixFunc)(m, arg));
  }
  CkptEnd();
  return 0;
}

// These methods exist to give each slot its own signature; the slot number tells OutMatrix which
// call to forward.
static KxResult OutSet3(XObject self, void *m) { return OutMatrix(self, MATRIXVALUE_SLOT_SET3, m); }
static KxResult OutSet4(XObject self, void *m) { return OutMatrix(self, MATRIXVALUE_SLOT_SET4, m); }
static KxResult OutSetTrans(XObject self, void *t) { return OutMatrix(self, MATRIXVALUE_SLOT_SETTRANS, t); }
static KxResult OutReset(XObject self) { return OutMatrix(self, MATRIXVALUE_SLOT_RESET, NULL); }

// Fills the static method tables and registers the three object classes. It has to run before the
// first wrapper, input array or output value is made; with fresh at 0 it does nothing.
void ChanMod_DefineWrapObjects(int32_t fresh) {
  if (!fresh)
    return;
  gWrapTable[ATTR_SLOT_COUNT] = (XCOMMethod)WrapCount;
  gWrapTable[ATTR_SLOT_NAME] = (XCOMMethod)WrapName;
  gWrapTable[ATTR_SLOT_LOOKUP] = (XCOMMethod)WrapLookup;
  gWrapTable[ATTR_SLOT_KIND] = (XCOMMethod)WrapKind;
  gWrapTable[ATTR_SLOT_TYPENAME] = (XCOMMethod)WrapTypeName;
  gWrapTable[ATTR_SLOT_HINTS] = (XCOMMethod)WrapHints;
  gWrapTable[ATTR_SLOT_VALUE] = (XCOMMethod)WrapValue;
  gWrapTable[ATTR_SLOT_GETINT] = (XCOMMethod)WrapGetInt;
  gWrapTable[ATTR_SLOT_SETINT] = (XCOMMethod)WrapSetInt;
  gWrapTable[ATTR_SLOT_GETFLT] = (XCOMMethod)WrapGetFlt;
  gWrapTable[ATTR_SLOT_SETFLT] = (XCOMMethod)WrapSetFlt;
  gWrapTable[ATTR_SLOT_GETTEXT] = (XCOMMethod)WrapGetText;
  gWrapTable[ATTR_SLOT_SETTEXT] = (XCOMMethod)WrapSetText;
  // Registering WrapRef with the class is what ties the life of the AttrWrap to the references of
  // its object.
  XCOMDefineObject("chanMod.attrWrap", WrapRef);
  XCOMAddInterface("chanMod.attrWrap", ChanMod_IID(ATTRIBUTES_IID_TEXT), gWrapTable);
  XCOMSetContainer("chanMod.attrWrap", WrapContainer);

  /* The slots the objects do not offer answer 0x80000001, each through a
  ** method of its own slot's type. */
  gArrayTable[6] = VALUEARRAY_NI(6);
  gArrayTable[7] = VALUEARRAY_NI(7);
  gArrayTable[8] = VALUEARRAY_NI(8);
  gArrayTable[9] = VALUEARRAY_NI(9);
  gArrayTable[10] = VALUEARRAY_NI(10);
  gArrayTable[15] = VALUEARRAY_NI(15);
  gArrayTable[16] = VALUEARRAY_NI(16);
  gArrayTable[17] = VALUEARRAY_NI(17);
  gArrayTable[18] = VALUEARRAY_NI(18);
  gArrayTable[19] = VALUEARRAY_NI(19);
  gArrayTable[20] = VALUEARRAY_NI(20);
  gArrayTable[21] = VALUEARRAY_NI(21);
  // Together with the placeholders above, slots 3 to 21 are all filled; 0 to 2 are not set here.
  gArrayTable[3] = (XCOMMethod)ArrayKind;
  gArrayTable[4] = (XCOMMethod)ArrayTypeName;
  gArrayTable[5] = (XCOMMethod)ArrayCount;
  gArrayTable[11] = (XCOMMethod)ArrayGetObject;
  gArrayTable[12] = (XCOMMethod)ArrayGetInt;
  gArrayTable[13] = (XCOMMethod)ArrayGetFlt;
  gArrayTable[14] = (XCOMMethod)ArrayGetText;
  XCOMDefineObject("chanMod.input_array", ArrayRef);
  XCOMAddInterface("chanMod.input_array", ChanMod_IID(VALUEARRAY_IID_TEXT), gArrayTable);

  // An output value can be written but not read, cloned or compared. The number given to VALUE2_NI
  // selects the placeholder of that slot's signature, so it must change along with the slot.
  gOutValueTable[VALUE2_SLOT_CLONE] = VALUE2_NI(3);
  gOutValueTable[VALUE2_SLOT_COMPARE] = VALUE2_NI(5);
  gOutValueTable[VALUE2_SLOT_TYPE] = VALUE2_NI(7);
  gOutValueTable[VALUE2_SLOT_RESERVED] = VALUE2_NI(8);
  gOutValueTable[VALUE2_SLOT_GETINT] = VALUE2_NI(9);
  gOutValueTable[VALUE2_SLOT_GETFLT] = VALUE2_NI(11);
  gOutValueTable[VALUE2_SLOT_GETSTRING] = VALUE2_NI(13);
  gOutValueTable[VALUE2_SLOT_COPY] = (XCOMMethod)OutCopy;
  gOutValueTable[VALUE2_SLOT_SETINT] = (XCOMMethod)OutSetInt;
  gOutValueTable[VALUE2_SLOT_SETFLT] = (XCOMMethod)OutSetFlt;
  gOutValueTable[VALUE2_SLOT_SETSTRING] = (XCOMMethod)OutSetText;
  gOutValueTable[VALUE2_SLOT_STORAGE] = (XCOMMethod)OutStorage;
  gOutValueTable[VALUE2_SLOT_INTRINSIC] = (XCOMMethod)OutIntrinsic;
  // The same split for matrices: set, translate and reset are forwarded, while reading, composing
  // and inverting are not offered.
  gOutMatrixTable[MATRIXVALUE_SLOT_GET3] = XCOM_NOTIMPL(MatrixValueSlot<3>::F);
  gOutMatrixTable[MATRIXVALUE_SLOT_GET4] = XCOM_NOTIMPL(MatrixValueSlot<4>::F);
  gOutMatrixTable[MATRIXVALUE_SLOT_GETTRANS] = XCOM_NOTIMPL(MatrixValueSlot<5>::F);
  gOutMatrixTable[MATRIXVALUE_SLOT_TRANSFORM] = XCOM_NOTIMPL(MatrixValueSlot<6>::F);
  gOutMatrixTable[MATRIXVALUE_SLOT_COMPOSE3] = XCOM_NOTIMPL(MatrixValueSlot<11>::F);
  gOutMatrixTable[MATRIXVALUE_SLOT_COMPOSE4] = XCOM_NOTIMPL(MatrixValueSlot<12>::F);
  gOutMatrixTable[MATRIXVALUE_SLOT_INVERT] = XCOM_NOTIMPL(MatrixValueSlot<13>::F);
  gOutMatrixTable[MATRIXVALUE_SLOT_TRANSPOSE] = XCOM_NOTIMPL(MatrixValueSlot<14>::F);
  gOutMatrixTable[MATRIXVALUE_SLOT_SET3] = (XCOMMethod)OutSet3;
  gOutMatrixTable[MATRIXVALUE_SLOT_SET4] = (XCOMMethod)OutSet4;
  gOutMatrixTable[MATRIXVALUE_SLOT_SETTRANS] = (XCOMMethod)OutSetTrans;
  gOutMatrixTable[MATRIXVALUE_SLOT_RESET] = (XCOMMethod)OutReset;
  XCOMDefineObject("chanMod.output_value", OutputRef);
  // Both interfaces belong to one class and share its data, so OutputOf finds the same OutputValue
  // from either table's methods.
  XCOMAddInterface("chanMod.output_value", ChanMod_IID(VALUE2_IID_TEXT), gOutValueTable);
  XCOMAddInterface("chanMod.output_value", ChanMod_IID(MATRIXVALUE_IID_TEXT), gOutMatrixTable);
}
