/*
** Attributes: the flat functions over any object's Attributes interface,
** the dynamic attribute block "dynattributes" and the binary attribute
** record.  (The attribute wrapper "attr.wrap" lives with the other value
** objects, exoobj.cpp.)
**
** The record is read from outside input: every length is checked against
** what the stream still holds as it is read, in chunks of at most 512 bytes,
** so a broken or hostile record costs no more memory than its own bytes.
*/
#include <stdlib.h>
#include <string.h>

#include "brevik/attrib.h"
#include "brevik/db.h"
#include "brevik/heap.h"
#include "brevik/ord.h"
#include "brevik/value.h"
#include "valueint.h"

namespace {

// One string serves both to register the object kind and to recognise it later: BlockOf compares
// an object's type name with it before any cast to DynBlock.
const char kDynAttributes[] = "dynattributes";

/* ---- Calling the interface ------------------------------------------------------ */

inline int32_t SlotCount(XObject a) { return XCOM_METHOD(a, ATTR_SLOT_COUNT, AttrCountFunc)(a); }

KxResult SlotType(XObject a, int32_t i, int32_t *out) {
  return XCOM_METHOD(a, ATTR_SLOT_TYPE, AttrTypeFunc)(a, i, out);
}

// Name and type name slots share one signature, so the caller picks between them with
// ATTR_SLOT_NAME or ATTR_SLOT_TYPENAME.
KxResult SlotText(XObject a, uint32_t slot, int32_t i, const char **out) {
  return XCOM_METHOD(a, slot, AttrNameFunc)(a, i, out);
}

KxResult SlotValue(XObject a, int32_t i, XObject *out, int32_t writable) {
  return XCOM_METHOD(a, ATTR_SLOT_VALUE, AttrValueFunc)(a, i, out, writable);
}

/* Raises a failing slot result. */
inline void Check(KxResult rc) {
  // Only negative codes are failures; zero and positive results pass. It raises into the
  // checkpoint frame open at the time, so callers need one.
  if (rc < 0)
    CkptRecover(rc);
}

/* The value object of an attribute (raised when it cannot be had), armed to be released. */
XObject ValueObject(XObject a, int32_t i, int32_t writable) {
  XObject object = nullptr;
  Check(SlotValue(a, i, &object, writable));
  // A slot may report success and still hand back no object; that is raised as well, so callers
  // can use the result without a test.
  if (!object)
    CkptRecover(KXe_FAILED);
  // The release belongs to the caller's frame, because this function opens none. A first argument
  // of 1 runs the release at CkptEnd as well as on failure; 0, used further down, is for things
  // that outlive a successful frame.
  CkptArm1(1, ValueReleaseArm, object);
  return object;
}

/* A read-only value object over a new value of the attribute's type set from raw, all armed. */
XObject RawWrapper(XObject a, int32_t i, const void *raw) {
  const char *name = nullptr;
  Check(SlotText(a, ATTR_SLOT_TYPENAME, i, &name));
  ExoType *type = ExoTypeLookup(0, name);
  if (!type)
    DB_CHECK_FAILED("strm", KXe_NOINTERFACE, "attribute of unknown type:", name ? name : "(null)");
  // The value is allocated and armed before it is set, so a failure in the set or in the export
  // below still frees it. The wrapper stands over this same value, hence both last exactly as long
  // as the caller's frame.
  void *value = type->alloc(type);
  CkptArm2(1, ValueFreeArm, type, value);
  type->method(type, value, EXO_M_SET, (void *)raw);
  XObject wrapper = ExoValueToExport(type, value, 0);
  CkptArm1(1, ValueReleaseArm, wrapper);
  return wrapper;
}

/* The value2 interface of an object, armed to be released. */
XObject Value2Of(XObject object) {
  XObject two = XObjectMorph(object, gValue2Class ? gValue2Class : &kValue2IID);
  CkptArm1(1, ValueReleaseArm, two);
  return two;
}

/* Runs f on the object's Attributes interface in a frame of its own: 1 and *out, or 0. */
template <typename R, typename F> int RunOnAttrs(XObject object, F &f, R *out) {
  // A failure in the query or in f lands here and is swallowed, so the flat functions built on
  // this answer with their fallback instead of raising.
  if (CKPT_BEGIN()) {
    CkptSuckCode(nullptr);
    return 0;
  }
  XObject a = object ? XObjectQuery(object, &kAttributesIID) : nullptr;
  // A null object and an object without the interface take the same way out: f is not run and 0 is
  // returned.
  if (a) {
    CkptArm1(1, ValueReleaseArm, a);
    *out = f(a);
  }
  // This releases the interface before the result goes back. A pointer that f returned, such as an
  // attribute name, must therefore rest on the object itself, which the caller has to keep alive.
  CkptEnd();
  return a ? 1 : 0;
}

/* f's result on the object's interface; fallback without one or on failure. */
template <typename R, typename F> R OnAttrs(XObject object, R fallback, F f) {
  R result = fallback;
  return RunOnAttrs(object, f, &result) ? result : fallback;
}

/* ---- Text readers for DStringRead ---------------------------------------------- */

struct TextRequest {
  // Borrowed, not owned: the request lives on the stack of the function that calls DStringRead,
  // which hands it back to the reader as the user pointer.
  XObject ifc;
  int32_t index;
};

KxResult ReadAttrText(void *user, char *buffer, int32_t size) {
  TextRequest *r = (TextRequest *)user;
  return XCOM_METHOD(r->ifc, ATTR_SLOT_GETTEXT, AttrGetTextFunc)(r->ifc, r->index, buffer, size);
}

KxResult ReadArrayText(void *user, char *buffer, int32_t size) {
  TextRequest *r = (TextRequest *)user;
  return XCOM_METHOD(r->ifc, VALUEARRAY_SLOT_GETTEXT, ValueArrayGetTextFunc)(r->ifc, r->index, buffer, size);
}

/* The whole text of a text attribute into ds; failures raised. */
void ReadText(XObject a, int32_t i, DString *ds) {
  TextRequest req = {a, i};
  // The last argument of 1 makes DStringRead raise its failures; the callers that pass 0 test its
  // result instead.
  DStringRead(ds, ReadAttrText, &req, 1);
}

/* ---- The dynamic block --------------------------------------------------------- */

struct DynEntry {
  // The entry owns its name and its value, while the type is shared and is never freed here.
  // DynName hands out this very pointer, so it is good only until the entry is removed.
  char *name;
  ExoType *type;
  void *value;
};

// The data behind a dynattributes object. An attribute's index is its position in the list, so
// removing an entry can make indexes obtained earlier wrong.
struct DynBlock {
  Ord entries; /* DynEntry *, in the order added */
};

void FreeEntry(DynEntry *e) {
  if (!e)
    return;
  StringFree(e->name);
  // The value can be null when an entry is dropped half built, before its type's alloc has
  // returned; the type is stored earlier for that reason.
  if (e->value)
    e->type->free(e->type, e->value);
  FreeHeap(e, sizeof *e);
}

void FreeEntryArm(void *e) { FreeEntry((DynEntry *)e); }

// The reference callback of the object kind. It does nothing when first is set or there is no
// data; otherwise it tears down the entries, then the list that holds them, then the block.
void DynRef(void *data, int32_t first) {
  DynBlock *b = (DynBlock *)data;
  if (first || !b)
    return;
  for (uint32_t i = 0; i < b->entries.count; i++)
    FreeEntry((DynEntry *)b->entries.elements[i]);
  OrdFree(&b->entries);
  FreeHeap(b, sizeof *b);
}

// An unchecked cast, right for the methods in gDynMethods, whose self is a dynattributes object.
// Public functions that are given some other object go through BlockOf.
DynBlock *Block(XObject self) { return (DynBlock *)ValueInstanceData(self); }

/* The entry at index, or null out of range. */
DynEntry *Entry(XObject self, int32_t index) {
  DynBlock *b = Block(self);
  // The sign is tested before the cast, since -1 as unsigned would be 4294967295; the methods turn
  // the null into VALUE_E_RANGE.
  return index >= 0 && (uint32_t)index < b->entries.count ? (DynEntry *)b->entries.elements[index] : nullptr;
}

inline int32_t EntryStorage(DynEntry *e) {
  // The type returns its storage number in a pointer-sized result, so it is narrowed through
  // intptr_t. No value is needed to ask, hence the null.
  return (int32_t)(intptr_t)e->type->info(e->type, nullptr, EXO_I_STORAGE, nullptr);
}
inline void *EntryRaw(DynEntry *e) { return e->type->info(e->type, e->value, EXO_I_RAWPTR, nullptr); }

int32_t DynCount(XObject self) { return (int32_t)Block(self)->entries.count; }

KxResult DynName(XObject self, int32_t index, const char **out) {
  DynEntry *e = Entry(self, index);
  if (!e)
    return VALUE_E_RANGE;
  *out = e->name;
  return 0;
}

int32_t FindName(DynBlock *b, const char *name) {
  // A null name skips the loop and counts as not found. The match is exact, including case, and
  // the first entry wins; DynAttrAddAttribute keeps names unique.
  for (uint32_t i = 0; name && i < b->entries.count; i++)
    if (strcmp(((DynEntry *)b->entries.elements[i])->name, name) == 0)
      return (int32_t)i;
  return -1;
}

KxResult DynLookup(XObject self, const char *name, int32_t *out) {
  int32_t i = FindName(Block(self), name);
  if (i < 0)
    return KXe_NOTFOUND;
  *out = i;
  return 0;
}

KxResult DynType(XObject self, int32_t index, int32_t *out) {
  DynEntry *e = Entry(self, index);
  if (!e)
    return VALUE_E_RANGE;
  *out = EntryStorage(e);
  return 0;
}

KxResult DynTypeName(XObject self, int32_t index, const char **out) {
  DynEntry *e = Entry(self, index);
  if (!e)
    return VALUE_E_RANGE;
  *out = e->type->name;
  return 0;
}

// Dynamic attributes carry no hints, whatever the index.
const TextHint *DynHints(XObject, int32_t) { return nullptr; }

KxResult DynValue(XObject self, int32_t index, XObject *out, int32_t writable) {
  DynEntry *e = Entry(self, index);
  if (!e)
    return VALUE_E_RANGE;
  // Interface methods report by code, so a failure raised while the value object is made is caught
  // here and returned as its code rather than passing through the caller.
  if (CKPT_BEGIN())
    return CkptLatchCode();
  *out = ExoValueToExport(e->type, e->value, writable ? 1 : 0);
  CkptEnd();
  return *out ? 0 : KXe_FAILED;
}

/* strtol / strtod of a text, limited to 32 bits. */
int32_t TextInt(const char *text) {
  // Leading digits count and the rest is ignored: "12abc" gives 12 and "abc" gives 0. Where long
  // has 64 bits, "3000000000" parses whole and is then cut to 2147483647.
  long n = strtol(text ? text : "", nullptr, 10);
  return n > INT32_MAX ? INT32_MAX : n < INT32_MIN ? INT32_MIN : (int32_t)n;
}

int32_t Truncate(double x) {
  // NaN is the one value unequal to itself and becomes 0. The limits are tested before the cast
  // because converting an out-of-range double to int is undefined; inside them the fraction is
  // dropped, so 2.9 gives 2 and -2.9 gives -2.
  if (!(x == x))
    return 0;
  return x >= 2147483647.0 ? INT32_MAX : x <= -2147483648.0 ? INT32_MIN : (int32_t)x;
}

KxResult DynGetInt(XObject self, int32_t index, int32_t *out) {
  DynEntry *e = Entry(self, index);
  if (!e)
    return VALUE_E_RANGE;
  void *raw = EntryRaw(e);
  // A value with no raw pointer is sent to the default case through -1, so nothing below reads
  // through null.
  switch (raw ? EntryStorage(e) : -1) {
  case EXO_STORE_INT: *out = *(const int32_t *)raw; return 0;
  case EXO_STORE_FLOAT: *out = Truncate(*(const double *)raw); return 0;
  case EXO_STORE_TEXT: *out = TextInt((const char *)raw); return 0;
  default: return KXe_FAILED;
  }
}

KxResult DynSetInt(XObject self, int32_t index, int32_t value) {
  DynEntry *e = Entry(self, index);
  if (!e)
    return VALUE_E_RANGE;
  // Numbers are converted to the storage the type uses, and EXO_M_SET takes a pointer to that
  // form. Text storage is readable as a number but is not settable from one: it ends in
  // KXe_FAILED.
  switch (EntryStorage(e)) {
  case EXO_STORE_INT: e->type->method(e->type, e->value, EXO_M_SET, &value); return 0;
  case EXO_STORE_FLOAT: {
    // The set method reads a double through the pointer, so the integer has to be widened into a
    // real one first.
    double d = value;
    e->type->method(e->type, e->value, EXO_M_SET, &d);
    return 0;
  }
  default: return KXe_FAILED;
  }
}

KxResult DynGetFlt(XObject self, int32_t index, double *out) {
  DynEntry *e = Entry(self, index);
  if (!e)
    return VALUE_E_RANGE;
  void *raw = EntryRaw(e);
  switch (raw ? EntryStorage(e) : -1) {
  case EXO_STORE_INT: *out = *(const int32_t *)raw; return 0;
  case EXO_STORE_FLOAT: *out = *(const double *)raw; return 0;
  case EXO_STORE_TEXT: *out = strtod((const char *)raw, nullptr); return 0;
  default: return KXe_FAILED;
  }
}

KxResult DynSetFlt(XObject self, int32_t index, double value) {
  DynEntry *e = Entry(self, index);
  if (!e)
    return VALUE_E_RANGE;
  switch (EntryStorage(e)) {
  case EXO_STORE_INT: {
    // Setting 2.9 on an integer attribute stores 2, by the same limits and NaN rule as reading a
    // float as an integer.
    int32_t n = Truncate(value);
    e->type->method(e->type, e->value, EXO_M_SET, &n);
    return 0;
  }
  case EXO_STORE_FLOAT: e->type->method(e->type, e->value, EXO_M_SET, &value); return 0;
  default: return KXe_FAILED;
  }
}

KxResult DynGetText(XObject self, int32_t index, char *buffer, int32_t length) {
  DynEntry *e = Entry(self, index);
  if (!e)
    return VALUE_E_RANGE;
  // Even an empty text needs one byte for its terminator.
  if (!buffer || length < 1)
    return KXe_SHORTBUFFER;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  ExoEncode(e->type, e->value, 0, buffer, length);
  CkptEnd();
  return 0;
}

KxResult DynSetText(XObject self, int32_t index, const char *text) {
  DynEntry *e = Entry(self, index);
  if (!e)
    return VALUE_E_RANGE;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  // The type's ordinary parser goes first and the raw one is tried only on -1. Any other answer
  // stands, and only 1 counts as success.
  int32_t r = e->type->method(e->type, e->value, EXO_M_PARSE, (void *)(text ? text : ""));
  if (r == -1)
    r = e->type->method(e->type, e->value, EXO_M_PARSERAW, (void *)(text ? text : ""));
  CkptEnd();
  return r == 1 ? 0 : KXe_FAILED;
}

#define M(f) (XCOMMethod)(f)

// The position in the table is the slot number used by the ATTR_SLOT_ constants, so entries must
// not be moved or left out.
XCOMMethod gDynMethods[ATTR_SLOT_TOTAL] = {
    nullptr,      nullptr,        nullptr,      M(DynCount),  M(DynName),   M(DynLookup),
    M(DynType),   M(DynTypeName), M(DynHints),  M(DynValue),  M(DynGetInt), M(DynSetInt),
    M(DynGetFlt), M(DynSetFlt),   M(DynGetText), M(DynSetText),
};

/* The block behind a dynattributes interface, or null for any other object. */
DynBlock *BlockOf(XObject block) {
  // The type name is compared by content and may be null. Without this test a foreign object's
  // data would be read as a DynBlock.
  const char *kind = XObjectType(block);
  return kind && strcmp(kind, kDynAttributes) == 0 ? Block(block) : nullptr;
}

/* ---- The attribute record -------------------------------------------------------- */

void WriteBytes(StrmWrite *s, const void *data, int32_t n) {
  if (n > 0)
    Check(s->write(s, data, n));
}

void WriteText(StrmWrite *s, const char *text, int32_t n) {
  // Four bytes of length in the machine's own byte order, then the characters without a
  // terminator: "size" takes 8 bytes and an empty text takes 4.
  WriteBytes(s, &n, 4);
  WriteBytes(s, text, n);
}

/* The raw text of the attribute's read-only value object into ds; empty when it has none. */
void RawTextOf(XObject a, int32_t i, DString *ds) {
  // A frame of its own, so an attribute whose value cannot be had or encoded becomes an empty text
  // and the rest of the record is still written.
  if (CKPT_BEGIN()) {
    CkptSuckCode(nullptr);
    DStringClear(ds);
    return;
  }
  XObject object = ValueObject(a, i, 0);
  if (!ValueObjEncodeDS(object, 0, ds))
    DStringClear(ds);
  CkptEnd();
}

/* Reads exactly n bytes or raises: the record was cut short. */
void ReadBytes(StrmRead *s, void *out, int32_t n) {
  // A length of 0 does not touch the stream; any count other than n raises.
  if (n > 0 && (int32_t)s->read(s, out, n) != n)
    CkptRecover(KXe_FAILED);
}

/* A length-prefixed text into ds, read in chunks of at most 512 bytes. */
void ReadText(StrmRead *s, DString *ds) {
  int32_t n = 0;
  ReadBytes(s, &n, 4);
  if (n < 0)
    CkptRecover(KXe_FAILED);
  DStringClear(ds);
  char chunk[512];
  int32_t at = 0; /* kept, so a long text reads in linear time */
  while (n > 0) {
    // A text of 1300 bytes is read as 512, 512 and 276. Each chunk has to arrive before the string
    // grows by it.
    int32_t k = n < (int32_t)sizeof chunk ? n : (int32_t)sizeof chunk;
    ReadBytes(s, chunk, k);
    if (memchr(chunk, 0, (size_t)k))
      CkptRecover(KXe_FAILED); /* a text holds no NUL */
    at = DStringSetRun(ds, at, chunk, k);
    // The text is terminated after each run, so ds is a proper string whenever a later chunk
    // raises.
    DStringSetChar(ds, at, 0);
    n -= k;
  }
}

}  // namespace

// Must run before DynAttrSubAlloc is used, as that allocates by the name defined here. The kind is
// defined first, then its interface is added to it.
void AttribDefineTypes(void) {
  XCOMDefineObject(kDynAttributes, DynRef);
  XCOMAddInterface(kDynAttributes, &kAttributesIID, gDynMethods);
}

/* ---- Reading ------------------------------------------------------------------------ */

int32_t AttribIDCount(XObject attrs) { return attrs ? SlotCount(attrs) : 0; }
// The pattern for the pairs below: the AttribID form takes an Attributes interface, the plain form
// takes any object, queries the interface for the length of the call and gives a fallback without
// one.
int32_t AttribCount(XObject object) { return OnAttrs(object, 0, AttribIDCount); }

const char *AttribIDName(XObject attrs, int32_t index) {
  const char *name = nullptr;
  // Null stands both for a failing slot and for an attribute without a name.
  return attrs && SlotText(attrs, ATTR_SLOT_NAME, index, &name) >= 0 ? name : nullptr;
}
const char *AttribName(XObject object, int32_t index) {
  return OnAttrs(object, (const char *)nullptr, [index](XObject a) { return AttribIDName(a, index); });
}

int32_t AttribIDLookup(XObject attrs, const char *name) {
  int32_t index = -1;
  // Failures of every kind, a missing name included, become -1, so an index of 0 or more is a real
  // hit.
  if (!attrs || XCOM_METHOD(attrs, ATTR_SLOT_LOOKUP, AttrLookupFunc)(attrs, name, &index) < 0)
    return -1;
  return index;
}
int32_t AttribLookup(XObject object, const char *name) {
  return OnAttrs(object, -1, [name](XObject a) { return AttribIDLookup(a, name); });
}

int32_t AttribIDType(XObject attrs, int32_t index) {
  int32_t type = 0;
  return attrs && SlotType(attrs, index, &type) >= 0 ? type : 0;
}
int32_t AttribType(XObject object, int32_t index) {
  return OnAttrs(object, 0, [index](XObject a) { return AttribIDType(a, index); });
}

const char *AttribIDTypeName(XObject attrs, int32_t index) {
  const char *name = nullptr;
  return attrs && SlotText(attrs, ATTR_SLOT_TYPENAME, index, &name) >= 0 ? name : nullptr;
}
const char *AttribTypeName(XObject object, int32_t index) {
  return OnAttrs(object, (const char *)nullptr, [index](XObject a) { return AttribIDTypeName(a, index); });
}

ExoType *AttribIDExoType(XObject attrs, int32_t index) {
  const char *name = AttribIDTypeName(attrs, index);
  return name ? ExoTypeLookup(0, name) : nullptr;
}
ExoType *AttribExoType(XObject object, int32_t index) {
  return OnAttrs(object, (ExoType *)nullptr, [index](XObject a) { return AttribIDExoType(a, index); });
}

const TextHint *AttribIDHints(XObject attrs, int32_t index) {
  return attrs ? XCOM_METHOD(attrs, ATTR_SLOT_HINTS, AttrHintsFunc)(attrs, index) : nullptr;
}
const TextHint *AttribHints(XObject object, int32_t index) {
  return OnAttrs(object, (const TextHint *)nullptr, [index](XObject a) { return AttribIDHints(a, index); });
}

int32_t AttribIDEncode(XObject attrs, int32_t index, char *buffer, int32_t length) {
  if (!attrs || !buffer || length < 1)
    return 0;
  // Cleared at once so the caller finds a valid empty string on each later path; the failure
  // branch clears it again because the encoder may have written part of a text.
  buffer[0] = 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(nullptr);
    buffer[0] = 0;
    return 0;
  }
  XObject object = ValueObject(attrs, index, 0);
  if (!ValueObjEncode(object, 1, buffer, length))
    buffer[0] = 0;
  CkptEnd();
  // The length leaves out the terminator. An empty text and a failure both give 0.
  return (int32_t)strlen(buffer);
}
int32_t AttribEncode(XObject object, int32_t index, char *buffer, int32_t length) {
  return OnAttrs(object, 0, [=](XObject a) { return AttribIDEncode(a, index, buffer, length); });
}

int32_t AttribIDValueID(XObject attrs, int32_t index, XObject *out, int32_t writable) {
  if (!attrs || !out)
    return 0;
  *out = nullptr;
  // Success needs a passing code and an object. The object then belongs to the caller, who must
  // release it.
  return SlotValue(attrs, index, out, writable) >= 0 && *out ? 1 : 0;
}
int32_t AttribValueID(XObject object, int32_t index, XObject *out, int32_t writable) {
  // Cleared here too, because without an interface the inner function never runs and out would
  // keep its old content.
  if (out)
    *out = nullptr;
  return OnAttrs(object, 0, [=](XObject a) { return AttribIDValueID(a, index, out, writable); });
}

XObject AttribWrapValue(XObject object, int32_t index, int32_t writable) {
  return OnAttrs(object, (XObject) nullptr, [=](XObject a) { return AttribIDWrapValue(a, index, writable); });
}

/* ---- Getting, setting, comparing ---------------------------------------------------- */

int32_t AttribIDGet(XObject attrs, int32_t index, void *value) {
  // The attribute's storage decides what value must point to: an int32_t, a double, or an
  // AttribTextBuffer that names the caller's buffer and its length. Object storage cannot be
  // fetched this way; it is logged and answered with 0.
  int32_t type = 0;
  if (!attrs || !value || SlotType(attrs, index, &type) < 0)
    return 0;
  KxResult rc;
  switch (type) {
  case EXO_STORE_INT:
    rc = XCOM_METHOD(attrs, ATTR_SLOT_GETINT, AttrGetIntFunc)(attrs, index, (int32_t *)value);
    break;
  case EXO_STORE_FLOAT:
    rc = XCOM_METHOD(attrs, ATTR_SLOT_GETFLT, AttrGetFltFunc)(attrs, index, (double *)value);
    break;
  case EXO_STORE_TEXT: {
    AttribTextBuffer *b = (AttribTextBuffer *)value;
    rc = XCOM_METHOD(attrs, ATTR_SLOT_GETTEXT, AttrGetTextFunc)(attrs, index, b->buffer, b->length);
    break;
  }
  default:
    DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "strm", (int)__LINE__, "AttribIDGet:", "KXi_TYPE_OBJECT, can't cope!");
    return 0;
  }
  return rc >= 0 ? 1 : 0;
}

int32_t AttribGet(XObject object, int32_t index, void *value) {
  // The 1 says that the object has the interface, not that a value was read; AttribIDGet's own
  // result is dropped.
  return OnAttrs(object, 0, [=](XObject a) {
    AttribIDGet(a, index, value);
    return 1;
  });
}

// The counterpart of AttribIDGet, with two differences: failures are raised to the caller's frame,
// and for text storage value is the string itself rather than an AttribTextBuffer.
void AttribIDSet(XObject attrs, int32_t index, const void *value) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  if (!attrs)
    CkptRecover(KXe_BADARG);
  int32_t type = 0;
  Check(SlotType(attrs, index, &type));
  switch (type) {
  case EXO_STORE_INT:
    Check(XCOM_METHOD(attrs, ATTR_SLOT_SETINT, AttrSetIntFunc)(attrs, index, *(const int32_t *)value));
    break;
  case EXO_STORE_FLOAT:
    Check(XCOM_METHOD(attrs, ATTR_SLOT_SETFLT, AttrSetFltFunc)(attrs, index, *(const double *)value));
    break;
  case EXO_STORE_TEXT:
    Check(XCOM_METHOD(attrs, ATTR_SLOT_SETTEXT, AttrSetTextFunc)(attrs, index, (const char *)value));
    break;
  // There is no slot for setting an object from raw data, so the data is put in a temporary value
  // of the same type, and the attribute's writable value object copies from that wrapper.
  case EXO_STORE_OBJECT: {
    XObject wrapper = RawWrapper(attrs, index, value);
    XObject two = Value2Of(ValueObject(attrs, index, 1));
    Check(XCOM_METHOD(two, VALUE2_SLOT_COPY, Value2CopyFunc)(two, wrapper));
    break;
  }
  default: CkptRecover(KXe_FAILED);
  }
  CkptEnd();
}

void AttribSet(XObject object, int32_t index, const void *value) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  XObject a = XObjectMorph(object, &kAttributesIID);
  CkptArm1(1, ValueReleaseArm, a);
  AttribIDSet(a, index, value);
  CkptEnd();
}

int32_t AttribIDGetDString(XObject attrs, int32_t index, DString *ds) {
  // Other storages are refused instead of converted, although the text slot of a dynamic block
  // would encode them.
  if (!attrs || !ds || AttribIDType(attrs, index) != EXO_STORE_TEXT)
    return 0;
  TextRequest req = {attrs, index};
  return DStringRead(ds, ReadAttrText, &req, 0) >= 0 ? 1 : 0;
}

int32_t AttribGetDString(XObject object, int32_t index, DString *ds) {
  return OnAttrs(object, 0, [=](XObject a) { return AttribIDGetDString(a, index, ds); });
}

// The result is the order of value against the attribute: negative when value is the smaller.
// Failures also give -1.
int32_t AttribIDCompare(XObject attrs, int32_t index, const void *value) {
  DString text;
  DStringInit(&text);
  if (CKPT_BEGIN()) {
    CkptSuckCode(nullptr);
    return -1;
  }
  if (!attrs || !value)
    CkptRecover(KXe_BADARG);
  int32_t type = 0, order = 0;
  Check(SlotType(attrs, index, &type));
  switch (type) {
  case EXO_STORE_INT: {
    int32_t a = 0;
    Check(XCOM_METHOD(attrs, ATTR_SLOT_GETINT, AttrGetIntFunc)(attrs, index, &a));
    // Integers yield the difference, not just its sign: value 7 against attribute 10 gives -3. It
    // is taken in 64 bits and limited, since 2147483647 against -1 is 2147483648, one more than an
    // int32_t holds.
    int64_t d = (int64_t) * (const int32_t *)value - a;
    order = d > INT32_MAX ? INT32_MAX : d < INT32_MIN ? INT32_MIN : (int32_t)d;
    break;
  }
  case EXO_STORE_FLOAT: {
    double a = 0, g = *(const double *)value;
    Check(XCOM_METHOD(attrs, ATTR_SLOT_GETFLT, AttrGetFltFunc)(attrs, index, &a));
    // The two tests run from the attribute's side, so a smaller attribute gives 1. With a NaN on
    // either side both fail and the order is 0.
    order = a < g ? 1 : a > g ? -1 : 0;
    break;
  }
  case EXO_STORE_TEXT: {
    CkptArm1(1, DStringFreeArm, &text);
    ReadText(attrs, index, &text);
    int c = strcmp((const char *)value, DStringString(&text));
    order = c < 0 ? -1 : c > 0 ? 1 : 0;
    break;
  }
  case EXO_STORE_OBJECT: {
    XObject wrapper = RawWrapper(attrs, index, value);
    // A read-only value object is enough here, unlike in AttribIDSet, which writes through it.
    XObject two = Value2Of(ValueObject(attrs, index, 0));
    XCOM_METHOD(two, VALUE2_SLOT_COMPARE, Value2CompareObjFunc)(two, wrapper, &order);
    break;
  }
  default: CkptRecover(KXe_FAILED);
  }
  CkptEnd();
  return order;
}

int32_t AttribCompare(XObject object, int32_t index, const void *value) {
  return OnAttrs(object, -1, [=](XObject a) { return AttribIDCompare(a, index, value); });
}

/* Copies attribute i of src into attribute j of dst by the source's storage; failures raised. */
static void CopyOne(XObject dst, int32_t j, XObject src, int32_t i, DString *text) {
  int32_t type = 0;
  Check(SlotType(src, i, &type));
  switch (type) {
  case EXO_STORE_INT: {
    int32_t v = 0;
    Check(XCOM_METHOD(src, ATTR_SLOT_GETINT, AttrGetIntFunc)(src, i, &v));
    Check(XCOM_METHOD(dst, ATTR_SLOT_SETINT, AttrSetIntFunc)(dst, j, v));
    break;
  }
  case EXO_STORE_FLOAT: {
    double v = 0;
    Check(XCOM_METHOD(src, ATTR_SLOT_GETFLT, AttrGetFltFunc)(src, i, &v));
    Check(XCOM_METHOD(dst, ATTR_SLOT_SETFLT, AttrSetFltFunc)(dst, j, v));
    break;
  }
  case EXO_STORE_TEXT:
    // The text goes through the caller's string, so AttribCopyAll reuses one buffer for its whole
    // loop and frees it once.
    ReadText(src, i, text);
    Check(XCOM_METHOD(dst, ATTR_SLOT_SETTEXT, AttrSetTextFunc)(dst, j, DStringString(text)));
    break;
  // Object storage, and anything not named above, is copied by the value objects themselves. The
  // destination is asked for a writable one; the caller has already checked that the type names
  // agree.
  default: {
    XObject from = ValueObject(src, i, 0);
    XObject two = Value2Of(ValueObject(dst, j, 1));
    Check(XCOM_METHOD(two, VALUE2_SLOT_COPY, Value2CopyFunc)(two, from));
    break;
  }
  }
}

int32_t AttribCopyAll(XObject dst, XObject src) {
  DString text;
  DStringInit(&text);
  if (CKPT_BEGIN()) {
    CkptSuckCode(nullptr);
    return -1;
  }
  CkptArm1(1, DStringFreeArm, &text);
  if (!dst || !src)
    CkptRecover(KXe_BADARG);
  int32_t n = SlotCount(src), copied = 0;
  for (int32_t i = 0; i < n; i++) {
    const char *name = nullptr, *srcType = nullptr, *dstType = nullptr;
    Check(SlotText(src, ATTR_SLOT_NAME, i, &name));
    int32_t j = AttribIDLookup(dst, name);
    // Attributes are matched by name, not by position. One that dst lacks, or holds under another
    // type name, is passed over without an error.
    if (j < 0)
      continue;
    Check(SlotText(src, ATTR_SLOT_TYPENAME, i, &srcType));
    Check(SlotText(dst, ATTR_SLOT_TYPENAME, j, &dstType));
    if (!srcType || !dstType || strcmp(srcType, dstType) != 0)
      continue;
    CopyOne(dst, j, src, i, &text);
    copied++;
  }
  int32_t same = SlotCount(dst) == n;
  CkptEnd();
  // 2 means equal counts and every source attribute copied. With 3 attributes on each side, 2
  // copied gives 1, and so does none copied; with 3 against 5, all 3 copied gives 1 and none gives
  // 0. A failure gives -1, and what was copied before it stays in dst.
  if (same)
    return copied == n ? 2 : 1;
  return copied ? 1 : 0;
}

/* ---- The attribute record ------------------------------------------------------------ */

KxResult AttribToWriteStrm(XObject object, StrmWrite *stream) {
  DString text;
  DStringInit(&text);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return KXe_FAILED;
  }
  CkptArm1(1, DStringFreeArm, &text);
  if (!stream)
    CkptRecover(KXe_BADARG);
  XObject a = XObjectMorph(object, &kAttributesIID);
  CkptArm1(1, ValueReleaseArm, a);
  int32_t n = SlotCount(a);
  // The record is a count, then name, type name and raw text for each attribute. One attribute
  // with a one-letter name, a three-letter type name and a one-character value takes 4 + 5 + 7 + 5
  // = 21 bytes.
  WriteBytes(stream, &n, 4);
  for (int32_t i = 0; i < n; i++) {
    const char *name = nullptr, *typeName = nullptr;
    Check(SlotText(a, ATTR_SLOT_NAME, i, &name));
    Check(SlotText(a, ATTR_SLOT_TYPENAME, i, &typeName));
    // Missing names are written as empty texts, because the reader expects three texts for each
    // attribute.
    name = name ? name : "";
    typeName = typeName ? typeName : "";
    RawTextOf(a, i, &text);
    WriteText(stream, name, (int32_t)strlen(name));
    WriteText(stream, typeName, (int32_t)strlen(typeName));
    WriteText(stream, DStringString(&text), DStringLength(&text));
  }
  CkptEnd();
  return 0;
}

XObject AttribFromReadStrm(StrmRead *stream) {
  DString name, typeName, text;
  DStringInit(&name);
  DStringInit(&typeName);
  DStringInit(&text);
  if (CKPT_BEGIN()) {
    CkptSuckCode(nullptr);
    return nullptr;
  }
  CkptArm1(1, DStringFreeArm, &name);
  CkptArm1(1, DStringFreeArm, &typeName);
  CkptArm1(1, DStringFreeArm, &text);
  if (!stream)
    CkptRecover(KXe_BADARG);
  XObject block = DynAttrSubAlloc(nullptr);
  // Armed for failure only: a record that breaks off releases the half-filled block and gives
  // null, while a complete one hands the block to the caller.
  CkptArm1(0, ValueReleaseArm, block);
  int32_t n = 0;
  ReadBytes(stream, &n, 4);
  if (n < 0)
    CkptRecover(KXe_FAILED);
  for (int32_t i = 0; i < n; i++) {
    ReadText(stream, &name);
    ReadText(stream, &typeName);
    int32_t index = -1;
    // The starting code stands when the type name is unknown, which leads to a skip and not to an
    // error.
    KxResult rc = KXe_NOTFOUND;
    if (ExoTypeLookup(0, DStringString(&typeName)))
      rc = DynAttrAddAttribute(block, DStringString(&name), DStringString(&typeName), &index);
    // Other failures end the read. A name repeated with a different type gives KXe_FAILED and
    // stops here; repeated with the same type it returns the first entry's index, and the later
    // text goes to that entry.
    if (rc < 0 && rc != KXe_NOTIMPL && rc != KXe_NOTFOUND)
      CkptRecover(rc);
    // Read before deciding on the skip, since the stream must move past this text for the next
    // name to start in the right place.
    ReadText(stream, &text);
    if (rc < 0 || DStringLength(&text) == 0)
      continue; /* an attribute of a type unknown here is skipped */
    XObject object = nullptr;
    // The block was made above and is known to be a dynattributes object, so its method is called
    // directly. If no value object comes back, the attribute stays as its type allocated it.
    if (DynValue(block, index, &object, 1) < 0 || !object)
      continue;
    CkptArm1(1, ValueReleaseArm, object);
    XObject raw = XObjectQuery(object, &kValueTextRawIID);
    if (raw) {
      CkptArm1(1, ValueReleaseArm, raw);
      // The returned result is not looked at, so a text the type turns down does not by itself end
      // the read.
      XCOM_METHOD(raw, 4, ValueTextDecodeFunc)(raw, DStringString(&text));
    }
  }
  CkptEnd();
  return block;
}

/* ---- Dynamic blocks ------------------------------------------------------------------- */

XObject DynAttrSubAlloc(XObject master) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return nullptr;
  }
  DynBlock *b = (DynBlock *)StdAlloc(sizeof *b);
  // Freed only if the object cannot be made; afterwards the object owns the block and DynRef frees
  // it.
  CkptArm2PS(0, StdFreeArm, b, sizeof *b);
  OrdInit(&b->entries);
  XObject object = XObjectSubAllocate(kDynAttributes, b, master, &kAttributesIID);
  CkptEnd();
  return object;
}

KxResult DynAttrAddAttribute(XObject block, const char *name, const char *typeName, int32_t *index) {
  DynBlock *b = BlockOf(block);
  if (!b || !name || !typeName)
    return KXe_BADARG;
  int32_t at = FindName(b, name);
  // Adding an existing name is no error if the type name agrees: the entry keeps its value and its
  // index is reported. With another type the call fails, though index is still filled in.
  if (at >= 0) {
    if (index)
      *index = at;
    return strcmp(((DynEntry *)b->entries.elements[at])->type->name, typeName) == 0 ? 0 : KXe_FAILED;
  }
  if (CKPT_BEGIN())
    return CkptLatchCode();
  ExoType *type = ExoTypeLookup(0, typeName);
  if (!type)
    CkptRecover(KXe_NOTFOUND);
  DynEntry *e = (DynEntry *)StdAlloc(sizeof *e);
  // Until OrdAppend has taken the entry, a failure in the name copy, the type's alloc or the
  // append frees it through FreeEntry. After that the list owns it.
  CkptArm1(0, FreeEntryArm, e);
  e->type = type;
  e->name = StringCopy(name);
  e->value = type->alloc(type);
  OrdAppend(&b->entries, e);
  CkptEnd();
  // New entries go to the end, so the index is the new count less one: 0 for the first attribute.
  if (index)
    *index = (int32_t)b->entries.count - 1;
  return 0;
}

KxResult DynAttrRemoveAttribute(XObject block, const char *name, int32_t index) {
  DynBlock *b = BlockOf(block);
  if (!b)
    return KXe_BADARG;
  // A given name takes precedence and the index passed in is ignored; the index counts only when
  // name is null.
  if (name) {
    index = FindName(b, name);
    if (index < 0)
      return KXe_NOTFOUND;
  }
  if (index < 0 || (uint32_t)index >= b->entries.count)
    return VALUE_E_RANGE;
  // The entry's name and value are freed with it, so name pointers and value objects taken from it
  // must not be used afterwards.
  FreeEntry((DynEntry *)OrdRemove(&b->entries, nullptr, index));
  return 0;
}

int32_t DynAttrMimic(XObject block, XObject source) {
  DynBlock *b = BlockOf(block);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  if (!b || !source)
    CkptRecover(KXe_BADARG);
  // The old entries go first, so source must not be the block itself, which would then have none
  // left to copy. A failure further down leaves the block with only the attributes added so far.
  while (b->entries.count)
    FreeEntry((DynEntry *)OrdPop(&b->entries));
  int32_t n = SlotCount(source);
  for (int32_t i = 0; i < n; i++) {
    const char *name = nullptr, *typeName = nullptr;
    Check(SlotText(source, ATTR_SLOT_NAME, i, &name));
    Check(SlotText(source, ATTR_SLOT_TYPENAME, i, &typeName));
    // Only names and types are taken over; the values are as the types allocate them.
    // AttribCopyAll can fill them in afterwards, as it matches by name and type.
    Check(DynAttrAddAttribute(block, name, typeName, nullptr));
  }
  CkptEnd();
  return 1;
}

/* ---- The value-array text reader ------------------------------------------------------- */

const char *ValueArrayGetDString(XObject array, int32_t index, DString *ds) {
  if (!array || !ds)
    return nullptr;
  if (CKPT_BEGIN()) {
    CkptSuckCode(nullptr);
    return nullptr;
  }
  int32_t storage = 0;
  KxResult rc = XCOM_METHOD(array, VALUEARRAY_SLOT_STORAGE, ValueArrayIntOutFunc)(array, &storage);
  const char *result = nullptr;
  // Arrays of any other storage give null and leave ds alone. On success the result points into ds
  // and lasts only until that string is changed or freed.
  if (rc >= 0 && storage == EXO_STORE_TEXT) {
    TextRequest req = {array, index};
    if (DStringRead(ds, ReadArrayText, &req, 0) >= 0)
      result = DStringString(ds);
  }
  CkptEnd();
  return result;
}

/* The file's own macros end with it (a unity build includes the next file after it). */
#undef M
