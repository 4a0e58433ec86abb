/*
** Tool definitions and tool instances.
**
** ToolObjDefine registers a built-in server of the class "tool2" whose
** factory makes a ToolObj and wraps it in a "tool.wrapper" object with
** three interfaces: "tool2" (forwarding to the definer's callbacks),
** Attributes and the attribute extension.  Attribute values live in the
** private data (reached through callbacks 5 and 6) when the definition
** has data, else in one value block per attribute made by its value type.
** The last release of the wrapper announces the instance on the
** "tool-object" port (while its switch is on) and frees it.
*/
#include <limits.h>
#include <locale.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include <brevik/attrib.h>
#include <brevik/dstring.h>
#include <brevik/gstring.h>
#include <brevik/heap.h>
#include <brevik/plug.h>
#include <brevik/value.h>

#include "tpipe/tpipeint.h"

// An unsigned constant with the top bit set, cast to the signed result type, so it reads as a
// failure code like the KXe ones.
#define TP_RANGE ((KxResult)0x80000015u)

// The instance data is the pointer that ToolFactory hands to XObjectAllocate, so the three
// interfaces of one wrapper reach the same ToolObj.
static inline ToolObj *ToolOf(XObject self) {
  return (ToolObj *)((XCOMInstance *)self->instance)->data;
}
static inline const ToolCallbacks *CallbacksOf(ToolObj *t) { return t->def->callbacks; }

/* ---- Releasing an instance ---------------------------------------------------------------------- */

/* Frees the value blocks and arrays of the attribute block (as far as they were made). */
static void FreeAttrBlock(ToolAttrBlock *b) {
  // ToolFactory may fail halfway through its loop. An entry with a type whose alloc answered NULL
  // is skipped here, and the entries before it are freed.
  if (b->values) {
    for (int32_t i = 0; i < b->count; i++)
      if (b->values[i] && b->types[i])
        b->types[i]->free(b->types[i], b->values[i]);
    FreeHeap(b->values, sizeof(void *) * (size_t)b->count);
  }
  // The type array has to go after the values, since each value block is freed through its type.
  if (b->types)
    FreeHeap(b->types, sizeof(ExoType *) * (size_t)b->count);
  b->values = NULL;
  b->types = NULL;
}

/* Tells the definer the private data goes, then frees it. */
static void FreePrivateData(ToolObj *t) {
  // Without private data the definer gets no call with -1, although ToolFactory makes the call
  // with 1 whether or not there is data.
  if (!t->data)
    return;
  // The callback runs before the memory goes, so the definer can still follow t->data and release
  // what hangs from it. The attribute blocks also still exist then, because FreeToolObj frees them
  // afterwards.
  const ToolCallbacks *cb = CallbacksOf(t);
  if (cb && cb->data)
    cb->data(t, -1);
  // FreeHeap wants the size of the allocation, so dataSize in the definition must not change while
  // instances live.
  FreeHeap(t->data, (size_t)t->def->dataSize);
  t->data = NULL;
}

// Serves both ends of an instance: the cleanup of a failed ToolFactory and the wrapper's last
// release. It reads t->def, so the definition must outlive its instances.
static void FreeToolObj(ToolObj *t) {
  FreePrivateData(t);
  FreeAttrBlock(&t->attrs);
  FreeHeap(t, sizeof *t);
}

// Gives FreeToolObj the void pointer signature that CkptArm1 takes.
static void FreeToolArm(void *p) { FreeToolObj((ToolObj *)p); }

/* The wrapper's reference callback: at the last release, announce and free. */
static void WrapperRef(void *data, int32_t first) {
  if (first)
    return;
  ToolObj *t = (ToolObj *)data;
  // The notification carries the tool's address as a number, so it has to go out before
  // FreeToolObj. A listener must not keep that address, because the memory is freed right after
  // the call.
  if (gTP.objectPortOn && gTP.objectPort)
    PortNotify(gTP.objectPort, &gTP, 1, (uint64_t)(uintptr_t)t);
  FreeToolObj(t);
}

/* ---- Making an instance ---------------------------------------------------------------------------- */

static XObject ToolFactory(void *data, Server *server) {
  (void)server;
  // The definition that ToolObjDefine passed to HostAddBuiltIn along with this factory.
  ToolObjDef *def = (ToolObjDef *)data;
  // A failure raised further down comes back to this test with a non-zero result. It is then
  // passed on to the caller's checkpoint and no object is returned.
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  ToolObj *t = (ToolObj *)StdAlloc(sizeof *t);
  // Armed before anything else is attached, so a later failure releases the tool with whatever it
  // holds by then.
  CkptArm1(0, FreeToolArm, t);
  t->def = def;
  // The low byte of the flags selects the task and the higher bits stay with the tool. Flags of
  // 0x103 leave 0x100 in t->flags and ask TPipeTaskOf for task 3.
  t->flags = def->flags & ~0xFFu;
  const TPipeTask &task = TPipeTaskOf(def->flags & 0xFFu);
  t->orderKey = task.key;
  t->task = task.code;
  /* The attribute block. */
  ToolAttrBlock *b = &t->attrs;
  // The descriptor table is borrowed from the definer, not copied, so it must stay valid as long
  // as instances can be asked for names or hints.
  b->descriptors = def->attributes;
  // The table ends at the first entry with a null name or a type code of 0. Two full entries
  // followed by an empty one give n = 2, and an entry with type code 0 in the middle hides those
  // after it.
  int32_t n = 0;
  if (def->attributes)
    while (def->attributes[n].name && def->attributes[n].typeCode != 0)
      n++;
  if (n > 0) {
    b->types = (ExoType **)StdAlloc(sizeof(ExoType *) * (size_t)n);
    b->values = (void **)StdAlloc(sizeof(void *) * (size_t)n);
    b->count = n;
    for (int32_t i = 0; i < n; i++) {
      // One unknown type makes the whole instance fail, after the attribute's name has been
      // logged.
      ExoType *type = ExoTypeLookup(def->attributes[i].typeCode, NULL);
      if (!type) {
        TPIPE_FAIL_LINE("unknown attribute value type:", def->attributes[i].name);
        CkptRecover(KXe_NOTFOUND);
      }
      b->types[i] = type;
      // Value blocks are made even when the definition has private data. The attribute methods
      // then work on the private data, while ToolObjAttr still hands out these blocks.
      b->values[i] = type->alloc(type);
      if (!b->values[i])
        CkptRecover(KXe_OUTOFMEMORY);
    }
  }
  /* The private data; then the definer hears of the new instance. */
  if (def->dataSize > 0)
    t->data = StdAlloc((size_t)def->dataSize);
  // The attributes and the zero or more bytes of private data exist by now, but t->wrapper is not
  // set yet, so the definer cannot get the wrapper through ToolObjXObject during this call. The
  // callback's result is ignored.
  if (def->callbacks && def->callbacks->data)
    def->callbacks->data(t, 1);
  // From here the wrapper carries the tool: WrapperRef receives this same pointer at the last
  // release and frees it.
  t->wrapper = XObjectAllocate("tool.wrapper", t, gTP.tool2);
  if (!t->wrapper)
    CkptRecover(KXe_FAILED);
  // Ends the checkpoint without freeing the tool, which now lives until its wrapper is released.
  CkptEnd();
  return t->wrapper;
}

// Frees only what ToolObjDefine allocated, the name copy and the structure. The callbacks and the
// attribute table belong to the definer. It serves as checkpoint cleanup and as global list
// cleanup.
static void FreeDefinition(void *p) {
  ToolObjDef *def = (ToolObjDef *)p;
  StringFree(def->name);
  FreeHeap(def, sizeof *def);
}

/* ---- The "tool2" interface ------------------------------------------------------------------------ */

static KxResult T2Reset(XObject self) {
  ToolObj *t = ToolOf(self);
  const ToolCallbacks *cb = CallbacksOf(t);
  // Resetting shares one callback with creation and release, told apart by the argument: 1 for a
  // new instance, 0 for a reset, -1 before the private data is freed.
  return cb && cb->data ? cb->data(t, 0) : 0;
}
static KxResult T2Object(XObject self, XObject object) {
  ToolObj *t = ToolOf(self);
  const ToolCallbacks *cb = CallbacksOf(t);
  // A tool without this callback answers 0, which callers read as success. T2Sequence, T2Call10
  // and T2Call12 answer KXe_NOTIMPL instead.
  return cb && cb->object ? cb->object(t, XObjectCastTrans(object)) : 0;
}
static XObject T2VType(XObject self) {
  ToolObj *t = ToolOf(self);
  const ToolCallbacks *cb = CallbacksOf(t);
  return cb && cb->vectorType ? cb->vectorType(t) : NULL;
}
static const char *T2Order(XObject self) { return ToolOf(self)->orderKey; }
static uint32_t T2Task(XObject self) { return ToolOf(self)->task; }
static KxResult T2Sequence(XObject self, XObject sequence) {
  ToolObj *t = ToolOf(self);
  const ToolCallbacks *cb = CallbacksOf(t);
  return cb && cb->sequence ? cb->sequence(t, sequence) : KXe_NOTIMPL;
}
static uint32_t T2TaskTest(XObject self, uint32_t task) {
  ToolObj *t = ToolOf(self);
  const ToolCallbacks *cb = CallbacksOf(t);
  return cb && cb->taskTest ? cb->taskTest(t, task) : 0;
}
static KxResult T2Call10(XObject self, void *a, void *b) {
  ToolObj *t = ToolOf(self);
  const ToolCallbacks *cb = CallbacksOf(t);
  return cb && cb->call10 ? cb->call10(t, a, b) : KXe_NOTIMPL;
}
static KxResult T2Object11(XObject self, XObject object) {
  ToolObj *t = ToolOf(self);
  const ToolCallbacks *cb = CallbacksOf(t);
  return cb && cb->object11 ? cb->object11(t, XObjectCastTrans(object)) : 0;
}
static KxResult T2Call12(XObject self, void *a, void *b) {
  ToolObj *t = ToolOf(self);
  const ToolCallbacks *cb = CallbacksOf(t);
  return cb && cb->call12 ? cb->call12(t, a, b) : KXe_NOTIMPL;
}

// Methods are found by position, so the order is part of the interface: T2Reset sits in slot 3 and
// T2Call12 in slot 12. The casts hide the signatures from the compiler, so a method put in the
// wrong slot still builds.
static XCOMMethod gTool2Methods[13] = {
    NULL, NULL, NULL, (XCOMMethod)T2Reset, (XCOMMethod)T2Object, (XCOMMethod)T2VType,
    (XCOMMethod)T2Order, (XCOMMethod)T2Task, (XCOMMethod)T2Sequence, (XCOMMethod)T2TaskTest,
    (XCOMMethod)T2Call10, (XCOMMethod)T2Object11, (XCOMMethod)T2Call12};

/* ---- Attributes ----------------------------------------------------------------------------------------
** An index outside the attributes answers 0x80000015 everywhere.  Which
** storage holds the values decides the rest: the private data through
** callbacks 5 and 6 (a method of another storage type 0x80000003), or the
** value blocks, converting between integers and floats (toward zero) and
** reading texts' leading numbers.
*/

static inline int32_t InRange(ToolObj *t, int32_t index) {
  // The helpers below index the arrays without a check of their own, so a method must pass this
  // test before it uses them.
  return index >= 0 && index < t->attrs.count;
}

// Asks the type alone, with no value, so the answer also holds for tools whose values live in the
// private data.
static inline int32_t StorageOf(ToolObj *t, int32_t index) {
  ExoType *type = t->attrs.types[index];
  return (int32_t)(intptr_t)type->info(type, NULL, EXO_I_STORAGE, NULL);
}

// What the pointer leads to depends on the storage: an int32_t, a double, or the characters of the
// text itself. Callers pick the cast by StorageOf.
static inline void *RawOf(ToolObj *t, int32_t index) {
  ExoType *type = t->attrs.types[index];
  return type->info(type, t->attrs.values[index], EXO_I_RAWPTR, NULL);
}

// Takes raw in the form RawOf gives it: the address of an int32_t or double, or the text itself.
static inline void SetRaw(ToolObj *t, int32_t index, const void *raw) {
  ExoType *type = t->attrs.types[index];
  type->method(type, t->attrs.values[index], EXO_M_SET, (void *)raw);
}

/* A double as a 32-bit integer, toward zero, held to the range (NaN gives 0). */
static int32_t TowardZero(double v) {
  // Only NaN differs from itself. Clamping comes before the cast because casting a double outside
  // the int32_t range is undefined. So -2.7 gives -2 and 3e9 gives 2147483647.
  return v == v ? (int32_t)std::clamp(v, -2147483648.0, 2147483647.0) : 0;
}

/* The leading decimal integer and number of a text (0 when there is none), in the C locale. */
static int32_t LeadingInteger(const char *text) {
  if (!text)
    return 0;
  // strtoll stops at the first character that is no digit and saturates on overflow, and the
  // result is then held to 32 bits. "12abc" gives 12, "abc" gives 0 and "99999999999" gives
  // 2147483647.
  long long v = strtoll(text, NULL, 10);
  return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : (int32_t)v;
}
static double LeadingNumber(const char *text) {
  // Made once and kept for the life of the process. With it "1.5" reads as 1.5 even where the
  // current locale uses a decimal comma. If it cannot be made, strtod with the current locale
  // takes over.
  static locale_t cLocale = newlocale(LC_ALL_MASK, "C", (locale_t)0);
  if (!text)
    return 0.0;
  return cLocale ? strtod_l(text, NULL, cLocale) : strtod(text, NULL);
}

static int32_t ACount(XObject self) { return ToolOf(self)->attrs.count; }

static KxResult AName(XObject self, int32_t index, const char **out) {
  ToolObj *t = ToolOf(self);
  if (!InRange(t, index))
    return TP_RANGE;
  // A null out is allowed and leaves the call as a mere test of the index. The name returned is
  // the definer's own string, not a copy.
  if (out)
    *out = t->attrs.descriptors[index].name;
  return 0;
}

static KxResult ALookup(XObject self, const char *name, int32_t *out) {
  ToolObj *t = ToolOf(self);
  // The comparison is exact and case-sensitive, and the first of two equal names wins. A null name
  // never enters the loop and ends as not found.
  for (int32_t i = 0; name && i < t->attrs.count; i++)
    if (strcmp(t->attrs.descriptors[i].name, name) == 0) {
      if (out)
        *out = i;
      return 0;
    }
  return KXe_NOTFOUND;
}

static KxResult AType(XObject self, int32_t index, int32_t *out) {
  ToolObj *t = ToolOf(self);
  if (!InRange(t, index))
    return TP_RANGE;
  if (out)
    *out = StorageOf(t, index);
  return 0;
}

static KxResult ATypeName(XObject self, int32_t index, const char **out) {
  ToolObj *t = ToolOf(self);
  if (!InRange(t, index))
    return TP_RANGE;
  if (out)
    *out = t->attrs.types[index]->name;
  return 0;
}

// There is no room for a result code here, so a bad index looks the same as an attribute without
// hints.
static const TextHint *AHints(XObject self, int32_t index) {
  ToolObj *t = ToolOf(self);
  return InRange(t, index) ? (const TextHint *)t->attrs.descriptors[index].hints : NULL;
}

static KxResult AValue(XObject self, int32_t index, XObject *out, int32_t writable) {
  ToolObj *t = ToolOf(self);
  // Cleared before the checks, so the caller finds NULL after a failure and not an old pointer.
  if (out)
    *out = NULL;
  if (!InRange(t, index))
    return TP_RANGE;
  if (!out)
    return KXe_BADARG;
  const ToolCallbacks *cb = CallbacksOf(t);
  // From private data only object attributes can be exported, while the value blocks allow other
  // storage types too.
  if (t->data && StorageOf(t, index) != EXO_STORE_OBJECT)
    return KXe_BADARG;
  // Without private data the block made by the type is used. Otherwise the definer supplies the
  // address, and a missing callback counts as a failure.
  void *const value = !t->data                    ? t->attrs.values[index]
                      : cb && cb->attrAddress ? cb->attrAddress(t, index)
                                              : NULL;
  if (!value)
    return KXe_FAILED;
  // Unlike ToolFactory, a failure during the export stops here and is returned as a code instead
  // of being passed on to the caller's checkpoint.
  if (CKPT_BEGIN())
    return CkptLatchCode();
  *out = ExoValueToExport(t->attrs.types[index], value, writable);
  CkptEnd();
  return *out ? 0 : KXe_FAILED;
}

/* The private data's address of an attribute of the storage wanted, or a failure code. */
static KxResult DataAddress(ToolObj *t, int32_t index, int32_t storage, int32_t store,
                            void **address) {
  const ToolCallbacks *cb = CallbacksOf(t);
  // A non-zero store asks for the storing callback, zero for the address callback. This test comes
  // first, so a missing callback is reported ahead of a wrong storage type.
  if (!cb || (store ? !cb->attrStore : !cb->attrAddress))
    return KXe_FAILED;
  if (StorageOf(t, index) != storage)
    return KXe_BADARG;
  // A store needs no address, which is why the setters may pass NULL for it.
  if (!store) {
    *address = cb->attrAddress(t, index);
    if (!*address)
      return KXe_FAILED;
  }
  return 0;
}

// Calls attrStore unchecked, so it may only follow a DataAddress call with store set that returned
// 0. The definer answers non-zero for success.
static KxResult StoreThrough(ToolObj *t, int32_t index, const void *value) {
  return CallbacksOf(t)->attrStore(t, index, value) ? 0 : KXe_FAILED;
}

static KxResult AGetInt(XObject self, int32_t index, int32_t *out) {
  ToolObj *t = ToolOf(self);
  if (!InRange(t, index))
    return TP_RANGE;
  int32_t v = 0;
  if (t->data) {
    void *a = NULL;
    // Private data is not converted: reading a float attribute as an integer gives KXe_BADARG
    // here, while the value blocks below would truncate it.
    KxResult r = DataAddress(t, index, EXO_STORE_INT, 0, &a);
    if (r)
      return r;
    v = *(const int32_t *)a;
  } else {
    void *raw = RawOf(t, index);
    switch (StorageOf(t, index)) {
    case EXO_STORE_INT: v = *(const int32_t *)raw; break;
    case EXO_STORE_FLOAT: v = TowardZero(*(const double *)raw); break;
    case EXO_STORE_TEXT: v = LeadingInteger((const char *)raw); break;
    // Object storage has no integer reading. Returning here leaves the caller's variable
    // untouched.
    default: return KXe_FAILED;
    }
  }
  if (out)
    *out = v;
  return 0;
}

static KxResult ASetInt(XObject self, int32_t index, int32_t value) {
  ToolObj *t = ToolOf(self);
  if (!InRange(t, index))
    return TP_RANGE;
  if (t->data) {
    KxResult r = DataAddress(t, index, EXO_STORE_INT, 1, NULL);
    return r ? r : StoreThrough(t, index, &value);
  }
  switch (StorageOf(t, index)) {
  case EXO_STORE_INT: SetRaw(t, index, &value); return 0;
  case EXO_STORE_FLOAT: {
    // SetRaw needs the address of a double for this storage, and a double holds each 32-bit
    // integer exactly.
    double d = value;
    SetRaw(t, index, &d);
    return 0;
  }
  // Text lands here as well: a text attribute can be read as an integer but not set from one.
  default: return KXe_FAILED;
  }
}

static KxResult AGetFlt(XObject self, int32_t index, double *out) {
  ToolObj *t = ToolOf(self);
  if (!InRange(t, index))
    return TP_RANGE;
  double v = 0.0;
  if (t->data) {
    void *a = NULL;
    KxResult r = DataAddress(t, index, EXO_STORE_FLOAT, 0, &a);
    if (r)
      return r;
    v = *(const double *)a;
  } else {
    void *raw = RawOf(t, index);
    switch (StorageOf(t, index)) {
    case EXO_STORE_INT: v = *(const int32_t *)raw; break;
    case EXO_STORE_FLOAT: v = *(const double *)raw; break;
    case EXO_STORE_TEXT: v = LeadingNumber((const char *)raw); break;
    default: return KXe_FAILED;
    }
  }
  if (out)
    *out = v;
  return 0;
}

/* A float set on an object attribute of the value blocks changes nothing and fails (0x80000000). */
static KxResult ASetFlt(XObject self, int32_t index, double value) {
  ToolObj *t = ToolOf(self);
  if (!InRange(t, index))
    return TP_RANGE;
  if (t->data) {
    KxResult r = DataAddress(t, index, EXO_STORE_FLOAT, 1, NULL);
    return r ? r : StoreThrough(t, index, &value);
  }
  switch (StorageOf(t, index)) {
  case EXO_STORE_INT: {
    // The fraction is lost on the way in, so setting 2.9 reads back as 2, and NaN is stored as 0.
    int32_t v = TowardZero(value);
    SetRaw(t, index, &v);
    return 0;
  }
  case EXO_STORE_FLOAT: SetRaw(t, index, &value); return 0;
  default: return KXe_FAILED;
  }
}

/* Copies at most size - 1 bytes of text into buffer, terminated; nothing for a size below 1. */
static void CopyCut(char *buffer, int32_t size, const char *text) {
  if (size <= 0)
    return;
  // A null text counts as empty. With size 4, "abcdef" leaves "abc" and the terminator. The cut is
  // made by bytes, so it can split a multibyte character.
  size_t n = text ? strlen(text) : 0;
  if (n > (size_t)size - 1)
    n = (size_t)size - 1;
  if (n)
    memcpy(buffer, text, n);
  buffer[n] = 0;
}

static KxResult AGetText(XObject self, int32_t index, char *buffer, int32_t size) {
  ToolObj *t = ToolOf(self);
  if (!InRange(t, index))
    return TP_RANGE;
  // A null buffer passes when the size is 0 or less, since CopyCut then writes nothing.
  if (!buffer && size > 0)
    return KXe_BADARG;
  if (t->data) {
    void *a = NULL;
    KxResult r = DataAddress(t, index, EXO_STORE_TEXT, 0, &a);
    if (r)
      return r;
    // The address given by the callback is taken as the text itself, not as a pointer to a string
    // pointer. A text that is cut still returns 0.
    CopyCut(buffer, size, (const char *)a);
    return 0;
  }
  DString ds;
  DStringInit(&ds);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  // No other call in this method frees the string, so this arm has to release it on success too.
  // Hence the 1, where ToolFactory passes 0 for a tool that must survive CkptEnd.
  CkptArm1(1, DStringFreeArm, &ds);
  // The type writes its own value as text, so this path is not limited to text attributes as the
  // private data path is.
  ExoEncodeDS(t->attrs.types[index], t->attrs.values[index], 0, &ds);
  CopyCut(buffer, size, DStringString(&ds));
  CkptEnd();
  return 0;
}

static KxResult ASetText(XObject self, int32_t index, const char *text) {
  ToolObj *t = ToolOf(self);
  if (!InRange(t, index))
    return TP_RANGE;
  if (t->data) {
    KxResult r = DataAddress(t, index, EXO_STORE_TEXT, 1, NULL);
    // The definer receives the text as given, so its store callback must be ready for NULL. The
    // value block path below turns NULL into an empty text.
    return r ? r : StoreThrough(t, index, text);
  }
  if (StorageOf(t, index) != EXO_STORE_TEXT)
    return KXe_FAILED;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  SetRaw(t, index, text ? text : "");
  CkptEnd();
  return 0;
}

// Positions matter as in gTool2Methods: ACount is slot 3 and ASetText slot 15.
static XCOMMethod gAttrMethods[16] = {
    NULL, NULL, NULL, (XCOMMethod)ACount, (XCOMMethod)AName, (XCOMMethod)ALookup,
    (XCOMMethod)AType, (XCOMMethod)ATypeName, (XCOMMethod)AHints, (XCOMMethod)AValue,
    (XCOMMethod)AGetInt, (XCOMMethod)ASetInt, (XCOMMethod)AGetFlt, (XCOMMethod)ASetFlt,
    (XCOMMethod)AGetText, (XCOMMethod)ASetText};

/* ---- The attribute extension ------------------------------------------------------------------------- */

static KxResult Ext3(XObject self, int32_t index, void *argument) {
  ToolObj *t = ToolOf(self);
  if (!InRange(t, index))
    return TP_RANGE;
  const ToolCallbacks *cb = CallbacksOf(t);
  // Without a callback this method and Ext4 answer 0, while Ext5 answers KXe_NOTIMPL.
  return cb && cb->ext3 ? cb->ext3(t, index, argument) : 0;
}
static KxResult Ext4(XObject self, int32_t index, void *argument) {
  ToolObj *t = ToolOf(self);
  if (!InRange(t, index))
    return TP_RANGE;
  const ToolCallbacks *cb = CallbacksOf(t);
  return cb && cb->ext4 ? cb->ext4(t, index, argument) : 0;
}
static KxResult Ext5(XObject self, int32_t index, void *argument) {
  ToolObj *t = ToolOf(self);
  if (!InRange(t, index))
    return TP_RANGE;
  const ToolCallbacks *cb = CallbacksOf(t);
  return cb && cb->ext5 ? cb->ext5(t, index, argument) : KXe_NOTIMPL;
}

static XCOMMethod gExtMethods[6] = {NULL, NULL, NULL, (XCOMMethod)Ext3, (XCOMMethod)Ext4,
                                    (XCOMMethod)Ext5};

// Registers the three tables under one wrapper name with the same reference callback, so one
// object answers to all three interfaces. The gTP entries passed here must be filled in
// beforehand.
void TPipe_DefineToolWrapper(void) {
  TPipe_DefineObject("tool.wrapper", WrapperRef, gTP.tool2, gTool2Methods);
  TPipe_DefineObject("tool.wrapper", WrapperRef, gTP.attributes, gAttrMethods);
  TPipe_DefineObject("tool.wrapper", WrapperRef, gTP.attrExt, gExtMethods);
}

/* ---- Exports ------------------------------------------------------------------------------------------- */

/* The "selectionoperation" tag of the flags, empty when it gets none. */
static void SelectionTag(uint32_t flags, char out[16]) {
  out[0] = 0;
  // This flag wins over the element bits: set together with them, it still gives just "-".
  if (flags & TOOLDEF_SELNONE) {
    strcpy(out, "-");
    return;
  }
  static const struct {
    uint32_t bit;
    const char *text;
  } kSel[3] = {{TOOLDEF_SELVERTEX, "VERX"}, {TOOLDEF_SELEDGE, "EDGE"}, {TOOLDEF_SELPOLYGON, "POLY"}};
  // Tags follow the table's order, not the caller's: vertex and polygon give "VERX,POLY". All
  // three give "VERX,EDGE,POLY", 14 characters and a terminator, which fits the 16 bytes. A longer
  // or further tag would need a larger buffer in ToolObjDefine as well.
  for (const auto &s : kSel)
    if (flags & s.bit) {
      if (out[0])
        strcat(out, ",");
      strcat(out, s.text);
    }
}

extern "C" {

int32_t ToolObjDefine(const char *name, const ToolCallbacks *callbacks,
                      const ToolAttrDesc *attributes, uint32_t flags, int32_t dataSize) {
  TPIPE_MAIN();
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 1;
  }
  ToolObjDef *def = (ToolObjDef *)StdAlloc(sizeof *def);
  CkptArm1(0, FreeDefinition, def);
  def->name = StringCopy(name);
  // Only the name is copied. The callbacks and attributes are kept as pointers, so the definer
  // must leave both in place while the tool can be used.
  def->callbacks = callbacks;
  def->attributes = attributes;
  def->flags = flags;
  // A negative size becomes 0, which makes ToolFactory skip the private data.
  def->dataSize = dataSize > 0 ? dataSize : 0;
  // On success the global list takes over the definition. On failure the armed cleanup frees it.
  if (!GlobalListSetCleanup(FreeDefinition, def))
    CkptRecover(KXe_OUTOFMEMORY);
  // The checkpoint ends before the server is added, so a failure from there on cannot free a
  // definition that the global list already holds.
  CkptEnd();
  // This only logs. The tool is still registered, and T2VType answers NULL for it.
  if (!callbacks || !callbacks->vectorType)
    TPIPE_FAIL_LINE(name ? name : "", "tool needs vector type!");
  Server *server = name ? HostAddBuiltIn("tool2", name, ToolFactory, def) : NULL;
  if (server) {
    const TPipeTask &task = TPipeTaskOf(flags & 0xFFu);
    if (flags & TOOLDEF_USETOOLOP)
      HostAddTag(server, "tool.useToolOp", ".");
    if (flags & TOOLDEF_TOOLOP) {
      // Unpacks the task code into four characters, highest byte first: 0x41424344 becomes "ABCD".
      char code[5] = {(char)(task.code >> 24), (char)(task.code >> 16), (char)(task.code >> 8),
                      (char)task.code, 0};
      HostAddTag(server, "pmodel.toolop", ".");
      HostAddTag(server, "tool.task", code);
      HostAddTag(server, "tool.order", task.key);
    }
    char selection[16];
    SelectionTag(flags, selection);
    if (selection[0])
      HostAddTag(server, "selectionoperation", selection);
  }
  // Also reached when no server was made, for example for a null name, so the result does not tell
  // whether the tool was registered.
  return 1;
}

const char *ToolObjName(ToolObj *tool) {
  TPIPE_MAIN();
  return tool ? tool->def->name : NULL;
}

void *ToolObjAttrData(ToolObj *tool) {
  TPIPE_MAIN();
  return tool ? tool->data : NULL;
}

// Hands out the live array, not a copy, with one block per attribute in descriptor order. It goes
// away with the tool.
void **ToolObjAttr(ToolObj *tool) {
  TPIPE_MAIN();
  return tool ? tool->attrs.values : NULL;
}

XObject ToolObjXObject(ToolObj *tool) {
  TPIPE_MAIN();
  // No reference is added for the caller.
  return tool ? tool->wrapper : NULL;
}

void ToolObjEnablePort(void) {
  TPIPE_MAIN();
  // One switch for all tools, read when a wrapper is last released. It does not count, so a single
  // disable undoes several enables.
  gTP.objectPortOn = 1;
}

void ToolObjDisablePort(void) {
  TPIPE_MAIN();
  gTP.objectPortOn = 0;
}

}  // extern "C"
