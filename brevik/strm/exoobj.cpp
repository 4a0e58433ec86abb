/*
** The general value objects: "exo", which wraps a value of any type, and
** "attr.wrap", which wraps one attribute of an object through a cached
** value of its type; the translators between the "value" and value2
** interfaces; exporting values as objects and reading their texts.
**
** Both kinds answer through the same methods: every method of "attr.wrap"
** first loads the cache from the attribute and, after a change, stores it
** back when the wrapper is writable (the template argument Wrap says which
** kind a table serves).  Everything a method does to the value goes
** through the type's two handlers.
*/
#include <math.h>
#include <string.h>

#include "brevik/attrib.h"
#include "brevik/db.h"
#include "brevik/heap.h"
#include "brevik/token.h"
#include "brevik/value.h"
#include "valueint.h"

// Both object kinds register their main table under this identifier, and both translators name it.
// The queries in LoadObject, Store and AttribIDWrapValue look for it, so the bytes here must match
// those in the code that implements or asks for the interface.
const GUID kValue2IID = {0x83065459, 0xD9EA, 0x11E8, {0xAE, 0xB4, 0xE2, 0x00, 0xE9, 0x30, 0x97, 0x01}};
// Neither object kind lists a table for this interface. ValueObjDefineTypes registers it through
// the two translators alone.
const GUID kValueOldIID = {0x62E1DBE9, 0x2FFE, 0x4B5C, {0xB2, 0x86, 0xE5, 0x4E, 0x79, 0x41, 0x53, 0x03}};
const GUID kValueMathIID = {0x752B4D2E, 0x6F13, 0x4B2C, {0xB0, 0xB3, 0x0B, 0xA8, 0xCA, 0x6B, 0x06, 0x92}};
const GUID kValueTextRawIID = {0x5CB3EEDB, 0xE4E0, 0x499E, {0xB0, 0xBA, 0xA7, 0xFB, 0x51, 0xBA, 0xBE, 0x3C}};
const GUID kValueTextDisplayIID = {0x5407328B, 0xDE99, 0x4F15, {0x86, 0x6F, 0xF6, 0xE2, 0x14, 0xFF, 0xA4, 0x12}};
const GUID kValueStreamIID = {0x2884D6EE, 0x4BA7, 0x46D6, {0xA7, 0x76, 0x8E, 0xE2, 0x2C, 0x9F, 0xD4, 0x14}};
const GUID kAttributesIID = {0x117957D0, 0x5A13, 0x11D7, {0xA1, 0x8C, 0x00, 0x0A, 0x95, 0x76, 0x5C, 0x9E}};

// Adapts the release to the one-pointer form that CkptArm1 takes. An arm set with 1 also runs at
// CkptEnd, while one set with 0 runs on failure alone, which is how ownership is handed over
// below.
void ValueReleaseArm(void *object) { XObjectRelease((XObject)object); }

// The argument order, type and then value, must match the CkptArm2 calls that arm it.
void ValueFreeArm(void *type, void *value) {
  ExoType *t = (ExoType *)type;
  t->free(t, value);
}

namespace {

/* The record of an "attr.wrap" object; its head is the value object's. */
struct AttrWrap {
  // Has to stay the first member: Refresh, Changed and ValueObjPeer cast between a ValueObjHead
  // pointer and an AttrWrap pointer at the same address.
  ValueObjHead head;
  XObject attrs; /* one reference held */
  // Handed to the attribute slots together with attrs in Load and Store.
  int32_t index;
  // Fixed at creation and used to pick the slot in Load and Store. Both pass raw data in the form
  // this kind names, so the type in head must keep its value in that same form.
  int32_t kind; /* EXO_STORE_* as the attribute reports it */
};

// Valid for "exo" and "attr.wrap" objects alone, since other objects keep different instance data.
// ValueObjPeer therefore checks the kind name before it calls this on a foreign object.
inline ValueObjHead *Head(XObject self) { return (ValueObjHead *)ValueInstanceData(self); }
inline bool Writable(const ValueObjHead *h) { return (h->flags & VALUEOBJ_WRITABLE) != 0; }
inline void *Info(ValueObjHead *h, uint32_t op, void *arg = nullptr) {
  return h->type->info(h->type, h->value, op, arg);
}
// For most operations the handler answers 1 for done, 0 for refused and -1 for an operation it
// does not know; for EXO_M_COMPARE the number is the order instead.
inline int32_t Method(ValueObjHead *h, uint32_t op, void *arg = nullptr) {
  return h->type->method(h->type, h->value, op, arg);
}
// The info handler returns a pointer, and here the number itself travels in that pointer, so it is
// cast back and not dereferenced.
inline int32_t Storage(ValueObjHead *h) { return (int32_t)(intptr_t)Info(h, EXO_I_STORAGE); }

/* x truncated toward zero into 32 bits, saturating; NaN gives 0. */
int32_t Truncate(double x) {
  // False for NaN only. Both range tests below are also false for NaN, so without this line it
  // would reach the cast, which is undefined for it.
  if (!(x == x))
    return 0;
  // Casting a double outside the int32_t range is undefined in C++, so the limits are applied
  // first: 3e9 gives INT32_MAX, while 2.9 gives 2 and -2.9 gives -2.
  if (x >= 2147483647.0)
    return INT32_MAX;
  if (x <= -2147483648.0)
    return INT32_MIN;
  return (int32_t)x;
}

/* ---- Loading and storing the wrapped attribute ------------------------------ */

/* The reader of DStringRead over slot 14 of an Attributes interface. */
struct AttrTextRequest {
  XObject attrs;
  int32_t index;
};

KxResult ReadAttrText(void *user, char *buffer, int32_t size) {
  AttrTextRequest *r = (AttrTextRequest *)user;
  return XCOM_METHOD(r->attrs, ATTR_SLOT_GETTEXT, AttrGetTextFunc)(r->attrs, r->index, buffer, size);
}

/* Sets the cached value from the attribute's own value object. */
void LoadObject(AttrWrap *w, XObject object) {
  // Needs an open checkpoint frame, because the arm below is released by the CkptEnd in Load. An
  // object of the same type can be copied by the type's own handler, without going through a raw
  // pointer.
  ValueObjHead *peer = ValueObjPeer(object);
  if (peer && peer->type == w->head.type) {
    Method(&w->head, EXO_M_COPY, peer->value);
    return;
  }
  XObject two = XObjectQuery(object, &kValue2IID);
  // An object with neither a matching type nor a value2 interface leaves the cache as it was.
  if (!two)
    return;
  CkptArm1(1, ValueReleaseArm, two);
  // The raw pointer comes from the other object, so the cache has to take the value over while
  // that object is still held. Its release waits for the CkptEnd in Load.
  void *raw = XCOM_METHOD(two, VALUE2_SLOT_INTRINSIC, Value2IntrinsicFunc)(two);
  if (raw)
    Method(&w->head, EXO_M_SET, raw);
}

/* Refreshes the cache from the attribute; a failure of the attribute is the result. */
KxResult Load(AttrWrap *w) {
  DString text;
  DStringInit(&text);
  // A failure raised further down, by CkptRecover or inside a handler, comes back to this branch
  // and becomes the result code. That lets the cases below leave without a return of their own.
  if (CKPT_BEGIN())
    return CkptLatchCode();
  XObject a = w->attrs;
  int32_t i = w->index;
  switch (w->kind) {
  case EXO_STORE_INT: {
    int32_t v = 0;
    KxResult rc = XCOM_METHOD(a, ATTR_SLOT_GETINT, AttrGetIntFunc)(a, i, &v);
    if (rc < 0)
      CkptRecover(rc);
    Method(&w->head, EXO_M_SET, &v);
    break;
  }
  case EXO_STORE_FLOAT: {
    double v = 0;
    KxResult rc = XCOM_METHOD(a, ATTR_SLOT_GETFLT, AttrGetFltFunc)(a, i, &v);
    if (rc < 0)
      CkptRecover(rc);
    Method(&w->head, EXO_M_SET, &v);
    break;
  }
  case EXO_STORE_TEXT: {
    // The string must outlive the set below, which reads from it; the arm frees it at CkptEnd or
    // on failure.
    CkptArm1(1, DStringFreeArm, &text);
    AttrTextRequest req = {a, i};
    DStringRead(&text, ReadAttrText, &req, 1);
    Method(&w->head, EXO_M_SET, (void *)DStringString(&text));
    break;
  }
  // Other kinds have no plain slot, so the attribute is asked for a read-only value object. If it
  // succeeds without giving one, the cache stays unchanged and the load still counts as done.
  default: {
    XObject object = nullptr;
    KxResult rc = XCOM_METHOD(a, ATTR_SLOT_VALUE, AttrValueFunc)(a, i, &object, 0);
    if (rc < 0)
      CkptRecover(rc);
    if (object) {
      CkptArm1(1, ValueReleaseArm, object);
      LoadObject(w, object);
    }
    break;
  }
  }
  CkptEnd();
  return 0;
}

/* Writes the cache back into the attribute (writable wrappers only). */
KxResult Store(AttrWrap *w) {
  // A read-only wrapper reports success here and leaves the attribute untouched.
  if (!Writable(&w->head))
    return 0;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  XObject a = w->attrs;
  int32_t i = w->index;
  // May be null for a value that has no raw data; the plain kinds then store 0 or an empty text.
  void *raw = Info(&w->head, EXO_I_RAWPTR);
  KxResult rc = 0;
  switch (w->kind) {
  case EXO_STORE_INT:
    rc = XCOM_METHOD(a, ATTR_SLOT_SETINT, AttrSetIntFunc)(a, i, raw ? *(const int32_t *)raw : 0);
    break;
  case EXO_STORE_FLOAT:
    rc = XCOM_METHOD(a, ATTR_SLOT_SETFLT, AttrSetFltFunc)(a, i, raw ? *(const double *)raw : 0);
    break;
  case EXO_STORE_TEXT:
    rc = XCOM_METHOD(a, ATTR_SLOT_SETTEXT, AttrSetTextFunc)(a, i, raw ? (const char *)raw : "");
    break;
  default: {
    /* The attribute's writable value object copies from a read-only view of the cache. */
    XObject object = nullptr;
    rc = XCOM_METHOD(a, ATTR_SLOT_VALUE, AttrValueFunc)(a, i, &object, 1);
    if (rc < 0 || !object)
      break;
    CkptArm1(1, ValueReleaseArm, object);
    // The view borrows the cache and does not own it, so releasing it at CkptEnd leaves the cached
    // value in place for the wrapper.
    XObject view = ExoValueToExport(w->head.type, w->head.value, 0);
    CkptArm1(1, ValueReleaseArm, view);
    XObject two = XObjectMorph(object, &kValue2IID);
    CkptArm1(1, ValueReleaseArm, two);
    rc = XCOM_METHOD(two, VALUE2_SLOT_COPY, Value2CopyFunc)(two, view);
    break;
  }
  }
  CkptEnd();
  // Success codes above zero are folded into 0, so callers see either 0 or a negative failure.
  return rc < 0 ? rc : 0;
}

// Wrap is a compile-time constant, so an "exo" object does no loading. Using the true form on an
// "exo" object would read past its record, which has no AttrWrap fields.
template <bool Wrap> inline KxResult Refresh(ValueObjHead *h) {
  return Wrap ? Load((AttrWrap *)h) : 0;
}

/* The result of a change: rc, else the store's failure. */
template <bool Wrap> inline KxResult Changed(ValueObjHead *h, KxResult rc) {
  // After a failed change the store is skipped, so a refused text does not reach the attribute.
  // Whatever the attempt left in the cache is replaced at the next refresh.
  if (!Wrap || rc < 0)
    return rc;
  return Store((AttrWrap *)h);
}

/* ---- value2 ----------------------------------------------------------------- */

template <bool Wrap> KxResult V2Clone(XObject self, XObject *out) {
  ValueObjHead *h = Head(self);
  if (!out)
    return KXe_BADARG;
  *out = nullptr;
  // When the load fails, the caller's pointer stays null as set above; ValueObjClone likewise
  // writes it on success alone.
  KxResult rc = Refresh<Wrap>(h);
  return rc < 0 ? rc : ValueObjClone(h->type, h->value, out);
}

template <bool Wrap> KxResult V2Copy(XObject self, XObject other) {
  ValueObjHead *h = Head(self);
  KxResult rc = Refresh<Wrap>(h);
  if (rc < 0)
    return rc;
  if (!Writable(h))
    return VALUE_E_READONLY;
  // The peer is found behind translators and, if it is a wrapper, has just been loaded, so both
  // sides are current. The copy handler reads the peer's data in this type's own layout, hence the
  // demand for the same type.
  ValueObjHead *peer = ValueObjPeer(other);
  if (!peer || peer->type != h->type)
    return KXe_BADARG;
  // Two objects can refer to one value, as an exported view does. Copying a value onto itself is
  // skipped and counts as success.
  if (peer->value != h->value && Method(h, EXO_M_COPY, peer->value) == 0)
    return KXe_FAILED;
  return Changed<Wrap>(h, 0);
}

template <bool Wrap> KxResult V2Compare(XObject self, XObject other, int32_t *out) {
  ValueObjHead *h = Head(self);
  KxResult rc = Refresh<Wrap>(h);
  if (rc < 0)
    return rc;
  ValueObjHead *peer = ValueObjPeer(other);
  if (!peer)
    return KXe_BADARG;
  // For example, two types that both store an integer can be compared, since this type's handler
  // can read the other's raw integer. An integer against a double is refused, because the same
  // bytes would be misread.
  if (peer->type != h->type) {
    /* Different types compare only as plain numbers or texts of one storage. */
    int32_t storage = Storage(h);
    if (storage == EXO_STORE_OBJECT || storage != Storage(peer))
      return KXe_BADARG;
  }
  void *raw = Info(peer, EXO_I_RAWPTR);
  int32_t order = raw ? Method(h, EXO_M_COMPARE, raw) : 1;
  if (out)
    *out = order;
  // The result tells equal (0) from unequal (1); the sign of the order is available through out
  // alone, which may be null. If the handler gives -1, *out is -1 and the result is 1.
  return order == 0 ? 0 : 1;
}

// The return value is a storage kind and has no room for a failure code, so the outcome of the
// refresh is not passed on.
template <bool Wrap> int32_t V2Storage(XObject self) {
  ValueObjHead *h = Head(self);
  Refresh<Wrap>(h);
  return Storage(h);
}

// No refresh is needed, since the type of an object is fixed when it is made.
KxResult V2Type(XObject self, ExoType **out) {
  if (!out)
    return KXe_BADARG;
  *out = Head(self)->type;
  return 0;
}

KxResult V2Reserved(XObject) { return KXe_NOTIMPL; }

template <bool Wrap> KxResult V2GetInt(XObject self, int32_t *out) {
  ValueObjHead *h = Head(self);
  KxResult rc = Refresh<Wrap>(h);
  if (rc < 0)
    return rc;
  if (!out)
    return KXe_BADARG;
  void *raw = Info(h, EXO_I_RAWPTR);
  // A missing raw pointer becomes -1, which matches no storage kind and ends in the default
  // failure, so no case dereferences null.
  switch (raw ? Storage(h) : -1) {
  case EXO_STORE_INT: *out = *(const int32_t *)raw; return 0;
  // A stored 7.9 reads as 7, and 1e10 reads as 2147483647.
  case EXO_STORE_FLOAT: *out = Truncate(*(const double *)raw); return 0;
  case EXO_STORE_TEXT: {
    int32_t n = 0;
    // The number is parsed into a local first, so a text that is no integer leaves the caller's
    // variable as it was.
    if (!PullInteger((const char *)raw, &n))
      return KXe_FAILED;
    *out = n;
    return 0;
  }
  default: return KXe_FAILED;
  }
}

// Integer and float storage accept a number; text and object storage fail, although V2GetInt does
// read a number out of a text.
template <bool Wrap> KxResult V2SetInt(XObject self, int32_t value) {
  ValueObjHead *h = Head(self);
  KxResult rc = Refresh<Wrap>(h);
  if (rc < 0)
    return rc;
  if (!Writable(h))
    return VALUE_E_READONLY;
  switch (Storage(h)) {
  case EXO_STORE_INT: Method(h, EXO_M_SET, &value); break;
  case EXO_STORE_FLOAT: {
    // The set handler reads its argument through a pointer in the type's own storage form, so the
    // integer must be widened into a real double before its address is passed.
    double d = value;
    Method(h, EXO_M_SET, &d);
    break;
  }
  default: return KXe_FAILED;
  }
  return Changed<Wrap>(h, 0);
}

template <bool Wrap> KxResult V2GetFlt(XObject self, double *out) {
  ValueObjHead *h = Head(self);
  KxResult rc = Refresh<Wrap>(h);
  if (rc < 0)
    return rc;
  if (!out)
    return KXe_BADARG;
  void *raw = Info(h, EXO_I_RAWPTR);
  switch (raw ? Storage(h) : -1) {
  case EXO_STORE_INT: *out = *(const int32_t *)raw; return 0;
  case EXO_STORE_FLOAT: *out = *(const double *)raw; return 0;
  // Converts a stored text such as "2.5" to 2.5; a text that does not parse gives a failure and
  // leaves *out alone.
  case EXO_STORE_TEXT: {
    double d = 0;
    if (!PullDouble((const char *)raw, &d))
      return KXe_FAILED;
    *out = d;
    return 0;
  }
  default: return KXe_FAILED;
  }
}

template <bool Wrap> KxResult V2SetFlt(XObject self, double value) {
  ValueObjHead *h = Head(self);
  KxResult rc = Refresh<Wrap>(h);
  if (rc < 0)
    return rc;
  if (!Writable(h))
    return VALUE_E_READONLY;
  switch (Storage(h)) {
  case EXO_STORE_INT: {
    // Follows the same rule as reading: -3.7 is stored as -3, a number too large becomes the
    // nearest 32-bit limit, and NaN becomes 0.
    int32_t n = Truncate(value);
    Method(h, EXO_M_SET, &n);
    break;
  }
  case EXO_STORE_FLOAT: Method(h, EXO_M_SET, &value); break;
  default: return KXe_FAILED;
  }
  return Changed<Wrap>(h, 0);
}

template <bool Wrap> KxResult V2GetString(XObject self, char *buffer, int32_t length) {
  ValueObjHead *h = Head(self);
  KxResult rc = Refresh<Wrap>(h);
  if (rc < 0)
    return rc;
  // Checked before encoding, since the encoder needs at least one byte to write to.
  if (!buffer || length < 1)
    return KXe_SHORTBUFFER;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  // Writes the raw form, not the display one. The encoder's answer is not looked at here;
  // TextRawEncode is the method that reports a type without an encoder.
  ExoEncode(h->type, h->value, 0, buffer, length);
  CkptEnd();
  return 0;
}

/* A parse of text by op (display or raw) in a frame: 1, 0 refused, -1 unsupported, or the failure. */
KxResult Parse(ValueObjHead *h, uint32_t op, const char *text) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  // A null text is passed on as an empty one, so the type's parser is not handed a null pointer
  // from here.
  int32_t r = Method(h, op, (void *)(text ? text : ""));
  CkptEnd();
  return r;
}

/* The raw decode of a writable value: 0, 0x80000001 unsupported, 0x80000000 refused. */
KxResult DecodeRaw(ValueObjHead *h, const char *text) {
  KxResult r = Parse(h, EXO_M_PARSERAW, text);
  // The test for -1 has to come before the one for other negative numbers, because those are
  // failure codes passed through unchanged. A handler result of 1 becomes 0.
  return r == -1 ? KXe_NOTIMPL : r == 0 ? KXe_FAILED : r < 0 ? r : 0;
}

/* The display decode: the raw one when the type has no display parser. */
KxResult DecodeDisplay(ValueObjHead *h, const char *text) {
  KxResult r = Parse(h, EXO_M_PARSE, text);
  // Only a missing display parser leads to the raw one. A display parser that refuses the text
  // ends the attempt here, though ValueObjDecode may then try the raw interface itself.
  if (r == -1)
    return DecodeRaw(h, text);
  return r == 0 ? KXe_FAILED : r < 0 ? r : 0;
}

template <bool Wrap> KxResult V2SetString(XObject self, const char *text) {
  ValueObjHead *h = Head(self);
  KxResult rc = Refresh<Wrap>(h);
  if (rc < 0)
    return rc;
  if (!Writable(h))
    return VALUE_E_READONLY;
  // The decode runs first, as an argument, and its result decides whether Changed stores the cache
  // in the attribute.
  return Changed<Wrap>(h, DecodeDisplay(h, text));
}

template <bool Wrap> void *V2Intrinsic(XObject self) {
  ValueObjHead *h = Head(self);
  Refresh<Wrap>(h);
  // The pointer is the type's own and is not copied here. On a wrapper it can refer to the cache,
  // which the next refreshing call sets anew, so a caller should not keep it across calls.
  return Info(h, EXO_I_RAWPTR);
}

/* ---- ValueMath ------------------------------------------------------------- */

/* A change of the value by op: read-only 0x80000009, refused 0x80000001. */
template <bool Wrap> KxResult MathChange(XObject self, uint32_t op, void *arg) {
  ValueObjHead *h = Head(self);
  KxResult rc = Refresh<Wrap>(h);
  if (rc < 0)
    return rc;
  if (!Writable(h))
    return VALUE_E_READONLY;
  // Both 0, refused, and -1, unknown operation, end here, before anything is stored in the
  // attribute.
  if (Method(h, op, arg) < 1)
    return KXe_NOTIMPL;
  return Changed<Wrap>(h, 0);
}

template <bool Wrap> KxResult VMStep(XObject self, int32_t count) {
  // The argument records of the math methods live on the stack, so a handler may use them during
  // the call but must not keep their address.
  ExoStep step = {0, count, 0};
  return MathChange<Wrap>(self, EXO_M_STEP, &step);
}

// Reads from the type's handler without refreshing the wrapper first.
int32_t VMDetent(XObject self) { return (int32_t)(intptr_t)Info(Head(self), EXO_I_DETENT); }

template <bool Wrap> KxResult VMAdd(XObject self, double value) {
  return MathChange<Wrap>(self, EXO_M_ADDNUMBER, &value);
}

template <bool Wrap> KxResult VMScale(XObject self, double value) {
  return MathChange<Wrap>(self, EXO_M_SCALE, &value);
}

template <bool Wrap> KxResult VMBlend(XObject self, XObject other, double t) {
  if (!self || !other)
    return KXe_FAILED;
  ValueObjHead *h = Head(self);
  if (!Writable(h))
    return VALUE_E_READONLY;
  // The type is checked before MathChange because the blend handler gets a bare value pointer and
  // cannot tell what it points to. The peer's value is borrowed, so the other object must stay
  // alive during the call.
  ValueObjHead *peer = ValueObjPeer(other);
  if (!peer || peer->type != h->type)
    return KXe_BADARG;
  ExoBlend blend = {peer->value, t};
  return MathChange<Wrap>(self, EXO_M_BLEND, &blend);
}

/* ---- Text interfaces ---------------------------------------------------------- */

template <bool Wrap> KxResult TextRawEncode(XObject self, char *buffer, int32_t length) {
  ValueObjHead *h = Head(self);
  KxResult rc = Refresh<Wrap>(h);
  return rc < 0 ? rc : ValueObjEncodeRaw(h->type, h->value, buffer, length);
}

template <bool Wrap> KxResult TextDisplayEncode(XObject self, char *buffer, int32_t length) {
  ValueObjHead *h = Head(self);
  KxResult rc = Refresh<Wrap>(h);
  if (rc < 0)
    return rc;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  // The recover call leaves through the CKPT_BEGIN branch above, so a type without a usable
  // encoder gives an error code and does not reach the return of 0.
  if (!ExoEncode(h->type, h->value, 1, buffer, length))
    CkptRecoverNI(KXe_NOTIMPL);
  CkptEnd();
  return 0;
}

template <bool Wrap> KxResult TextRawDecode(XObject self, const char *text) {
  ValueObjHead *h = Head(self);
  KxResult rc = Refresh<Wrap>(h);
  if (rc < 0)
    return rc;
  if (!Writable(h))
    return VALUE_E_READONLY;
  return Changed<Wrap>(h, DecodeRaw(h, text));
}

template <bool Wrap> KxResult TextDisplayDecode(XObject self, const char *text) {
  ValueObjHead *h = Head(self);
  KxResult rc = Refresh<Wrap>(h);
  if (rc < 0)
    return rc;
  if (!Writable(h))
    return VALUE_E_READONLY;
  return Changed<Wrap>(h, DecodeDisplay(h, text));
}

/* ---- ValueStream of "attr.wrap": wrappers have no block form ------------------ */

KxResult WrapStreamWrite(XObject self, BlkWrite) {
  ValueObjHead *h = Head(self);
  Load((AttrWrap *)h);
  DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "umath", 11460, "attempting to write stream into:", h->type->name);
  return KXe_NOTIMPL;
}

KxResult WrapStreamRead(XObject self, BlkRead) {
  ValueObjHead *h = Head(self);
  if (!Writable(h))
    return VALUE_E_READONLY;
  DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "umath", 11452, "attempting to read stream into:", h->type->name);
  return KXe_NOTIMPL;
}

/* ---- Method tables --------------------------------------------------------------- */

#define M(f) (XCOMMethod)(f)

// One set of tables is built per kind from the same templates. The false set belongs to "exo" and
// the true set to "attr.wrap"; registering the wrong one would make the methods skip the attribute
// or cast to a record that is not there.
template <bool Wrap> struct Tables {
  static XCOMMethod value2[16];
  static XCOMMethod math[8];
  static XCOMMethod raw[5];
  static XCOMMethod display[5];
};

// The position in the array is the slot number that callers use, so the order must agree with the
// VALUE2_SLOT_* constants. New entries cannot be put between existing ones.
template <bool Wrap>
XCOMMethod Tables<Wrap>::value2[16] = {
    nullptr, nullptr, nullptr,
    M(V2Clone<Wrap>),     M(V2Copy<Wrap>),   M(V2Compare<Wrap>), M(V2Storage<Wrap>),
    M(V2Type),            M(V2Reserved),     M(V2GetInt<Wrap>),  M(V2SetInt<Wrap>),
    M(V2GetFlt<Wrap>),    M(V2SetFlt<Wrap>), M(V2GetString<Wrap>), M(V2SetString<Wrap>),
    M(V2Intrinsic<Wrap>),
};
template <bool Wrap>
XCOMMethod Tables<Wrap>::math[8] = {
    nullptr, nullptr, nullptr, M(VMStep<Wrap>), M(VMDetent), M(VMAdd<Wrap>), M(VMScale<Wrap>), M(VMBlend<Wrap>),
};
template <bool Wrap>
XCOMMethod Tables<Wrap>::raw[5] = {nullptr, nullptr, nullptr, M(TextRawEncode<Wrap>), M(TextRawDecode<Wrap>)};
template <bool Wrap>
XCOMMethod Tables<Wrap>::display[5] = {nullptr, nullptr, nullptr, M(TextDisplayEncode<Wrap>),
                                       M(TextDisplayDecode<Wrap>)};

XCOMMethod gWrapStreamMethods[5] = {nullptr, nullptr, nullptr, M(WrapStreamWrite), M(WrapStreamRead)};

/* ---- Object callbacks --------------------------------------------------------- */

void ExoRef(void *data, int32_t first) {
  ValueObjHead *h = (ValueObjHead *)data;
  // Acts on the last release. Without the owned flag the value belongs to whoever exported it and
  // must survive the object.
  if (!first && h && (h->flags & VALUEOBJ_OWNED) && h->value) {
    h->type->free(h->type, h->value);
    h->value = nullptr;
  }
}

void WrapRef(void *data, int32_t first) {
  AttrWrap *w = (AttrWrap *)data;
  if (first || !w)
    return;
  // Undoes the reference taken in AttribIDWrapValue. The record is freed last, because both the
  // attributes pointer and the cached value are read from it.
  XObjectRelease(w->attrs);
  // The owned flag is not consulted: a wrapper allocates its own cache, so the value is its to
  // free.
  if (w->head.value)
    w->head.type->free(w->head.type, w->head.value);
  FreeHeap(w, sizeof *w);
}

/* Interfaces the kind does not list: the type's interface object, which sends its queries back. */
XObject InterfaceObject(void *data, const GUID *iid, XObject self) {
  ValueObjHead *h = (ValueObjHead *)data;
  if (!h || !h->value)
    return nullptr;
  // Carries the writable flag along, so the interface object made by the type can refuse changes
  // to a read-only value.
  ExoInterfaceQuery query = {iid, (int32_t)(h->flags & VALUEOBJ_WRITABLE)};
  XObject object = (XObject)Info(h, EXO_I_INTERFACE, &query);
  if (object)
    XObjectSetMaster(object, self);
  return object;
}

/* ---- Translators between "value" and value2 --------------------------------------- */

inline XObject Other(XObject self) { return XTransOther(self); }

/* value2 presented over an object offering only "value" (its slots 3-6 and 7-13). */
KxResult T1Clone(XObject self, XObject *out) {
  XObject o = Other(self);
  return XCOM_METHOD(o, 3, Value2CloneFunc)(o, out);
}

/* The "value" interface of an argument object, armed to be released. */
XObject OldOf(XObject object) {
  XObject old = XObjectMorph(object, &kValueOldIID);
  // The arm goes into the caller's frame, so T1Copy and T1Compare must have one open before they
  // call this. The object then stays alive through the slot call and is released by their CkptEnd.
  CkptArm1(1, ValueReleaseArm, old);
  return old;
}

KxResult T1Copy(XObject self, XObject other) {
  if (!other)
    return KXe_FAILED;
  if (CKPT_BEGIN()) {
    // The failure code is dropped, and a conversion that fails is reported as a plain KXe_FAILED.
    CkptSuckCode(nullptr);
    return KXe_FAILED;
  }
  XObject o = Other(self);
  KxResult rc = XCOM_METHOD(o, 4, Value2CopyFunc)(o, OldOf(other));
  CkptEnd();
  return rc;
}

KxResult T1Compare(XObject self, XObject other, int32_t *out) {
  // Here 1 means unequal, as in V2Compare. A missing or unconvertible argument therefore counts as
  // different and not as an error, and *out is not written.
  if (!other)
    return 1;
  if (CKPT_BEGIN()) {
    CkptSuckCode(nullptr);
    return 1;
  }
  XObject o = Other(self);
  KxResult rc = XCOM_METHOD(o, 5, Value2CompareObjFunc)(o, OldOf(other), out);
  CkptEnd();
  return rc;
}

int32_t T1Storage(XObject self) {
  XObject o = Other(self);
  return XCOM_METHOD(o, 6, Value2StorageKindFunc)(o);
}
KxResult T1GetInt(XObject self, int32_t *out) {
  XObject o = Other(self);
  return XCOM_METHOD(o, 7, Value2GetIntFunc)(o, out);
}
KxResult T1SetInt(XObject self, int32_t v) {
  XObject o = Other(self);
  return XCOM_METHOD(o, 8, Value2SetIntValueFunc)(o, v);
}
KxResult T1GetFlt(XObject self, double *out) {
  XObject o = Other(self);
  return XCOM_METHOD(o, 9, Value2GetFltFunc)(o, out);
}
KxResult T1SetFlt(XObject self, double v) {
  XObject o = Other(self);
  return XCOM_METHOD(o, 10, Value2SetFltFunc)(o, v);
}
KxResult T1GetString(XObject self, char *buffer, int32_t length) {
  XObject o = Other(self);
  return XCOM_METHOD(o, 11, Value2GetStringFunc)(o, buffer, length);
}
KxResult T1SetString(XObject self, const char *text) {
  XObject o = Other(self);
  return XCOM_METHOD(o, 12, Value2SetStringFunc)(o, text);
}
void *T1Intrinsic(XObject self) {
  XObject o = Other(self);
  return XCOM_METHOD(o, 13, Value2IntrinsicFunc)(o);
}

// The older interface has no slots for type and reserved, so these two are filled with stubs and
// later methods sit two places lower there: GetInt is slot 9 here and calls slot 7, and Intrinsic
// goes from 15 to 13.
XCOMMethod gValue2OverOld[16] = {
    nullptr,     nullptr,       nullptr,      M(T1Clone),     M(T1Copy),     M(T1Compare),
    M(T1Storage), VALUE2_NI(7), VALUE2_NI(8), M(T1GetInt),   M(T1SetInt),   M(T1GetFlt),
    M(T1SetFlt),  M(T1GetString), M(T1SetString), M(T1Intrinsic),
};

/* "value" presented over a value2 object: its slots 3-6 and 9-15. */
KxResult T2Clone(XObject self, XObject *out) {
  XObject o = Other(self);
  return XCOM_METHOD(o, VALUE2_SLOT_CLONE, Value2CloneFunc)(o, out);
}
KxResult T2Copy(XObject self, XObject other) {
  XObject o = Other(self);
  // The argument is passed on unconverted. The value2 methods of the two kinds above find the real
  // object through ValueObjPeer, which steps out of translators by itself.
  return XCOM_METHOD(o, VALUE2_SLOT_COPY, Value2CopyFunc)(o, other);
}
KxResult T2Compare(XObject self, XObject other, int32_t *out) {
  XObject o = Other(self);
  return XCOM_METHOD(o, VALUE2_SLOT_COMPARE, Value2CompareObjFunc)(o, other, out);
}
int32_t T2Storage(XObject self) {
  XObject o = Other(self);
  return XCOM_METHOD(o, VALUE2_SLOT_STORAGE, Value2StorageKindFunc)(o);
}
KxResult T2GetInt(XObject self, int32_t *out) {
  XObject o = Other(self);
  return XCOM_METHOD(o, VALUE2_SLOT_GETINT, Value2GetIntFunc)(o, out);
}
KxResult T2SetInt(XObject self, int32_t v) {
  XObject o = Other(self);
  return XCOM_METHOD(o, VALUE2_SLOT_SETINT, Value2SetIntValueFunc)(o, v);
}
KxResult T2GetFlt(XObject self, double *out) {
  XObject o = Other(self);
  return XCOM_METHOD(o, VALUE2_SLOT_GETFLT, Value2GetFltFunc)(o, out);
}
KxResult T2SetFlt(XObject self, double v) {
  XObject o = Other(self);
  return XCOM_METHOD(o, VALUE2_SLOT_SETFLT, Value2SetFltFunc)(o, v);
}
KxResult T2GetString(XObject self, char *buffer, int32_t length) {
  XObject o = Other(self);
  return XCOM_METHOD(o, VALUE2_SLOT_GETSTRING, Value2GetStringFunc)(o, buffer, length);
}
KxResult T2SetString(XObject self, const char *text) {
  XObject o = Other(self);
  return XCOM_METHOD(o, VALUE2_SLOT_SETSTRING, Value2SetStringFunc)(o, text);
}
void *T2Intrinsic(XObject self) {
  XObject o = Other(self);
  return XCOM_METHOD(o, VALUE2_SLOT_INTRINSIC, Value2IntrinsicFunc)(o);
}

XCOMMethod gOldOverValue2[14] = {
    nullptr,     nullptr,      nullptr,       M(T2Clone),     M(T2Copy),   M(T2Compare), M(T2Storage),
    M(T2GetInt), M(T2SetInt),  M(T2GetFlt),   M(T2SetFlt),    M(T2GetString), M(T2SetString), M(T2Intrinsic),
};

/* Makes a value object of the family over head (copied) for iid. */
XObject MakeExo(ExoType *type, void *value, uint8_t flags) {
  // The head is a local, so the object must hold a copy of it; the packet size set in
  // ValueObjDefineTypes is what provides for that. With VALUEOBJ_OWNED in flags, the value passes
  // to the object.
  ValueObjHead head = {type, value, flags};
  return XObjectAllocate(VALUE_TYPE_EXO, &head, nullptr);
}

/* The reader of DStringRead over slot 3 of a text interface. */
KxResult ReadText(void *user, char *buffer, int32_t size) {
  XObject text = (XObject)user;
  return XCOM_METHOD(text, 3, ValueTextEncodeFunc)(text, buffer, size);
}

}  // namespace

/* ---- Shared with the other value objects ---------------------------------------- */

ValueObjHead *ValueObjPeer(XObject other) {
  XObject p = other;
  // Translators can be stacked, so the loop goes inward until no other object is behind, and the
  // kind is read from the innermost one.
  while (XObject inner = XTransOther(p))
    p = inner;
  const char *kind = XObjectType(p);
  if (!kind)
    return nullptr;
  if (strcmp(kind, VALUE_TYPE_EXO) == 0)
    return Head(p);
  if (strcmp(kind, VALUE_TYPE_ATTRWRAP) == 0) {
    // Loads the wrapper here, so callers can read the returned head directly. The head is
    // borrowed: no reference is taken, and it lasts no longer than the object.
    Load((AttrWrap *)Head(p));
    return Head(p);
  }
  return nullptr;
}

KxResult ValueObjClone(ExoType *type, void *value, XObject *out) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  XObject object = nullptr;
  if (value) {
    // A clone is writable and owns its value even when the source was read-only or borrowed.
    int32_t flags = VALUEOBJ_WRITABLE | VALUEOBJ_OWNED;
    // The type gets the first chance to supply an object of its own; the generic "exo" object is
    // made when it returns null.
    object = (XObject)type->info(type, value, EXO_I_OBJECT, &flags);
  }
  if (!object) {
    void *copy = type->alloc(type);
    // Covers failure alone: if the copy is refused or the object cannot be made, the fresh value
    // is freed. On success the new object owns it, so the arm must not run then.
    CkptArm2(0, ValueFreeArm, type, copy);
    // A null source value skips the copy, and the clone holds the value as the type allocates it.
    if (value && type->method(type, copy, EXO_M_COPY, value) == 0)
      CkptRecover(KXe_FAILED);
    object = MakeExo(type, copy, VALUEOBJ_WRITABLE | VALUEOBJ_OWNED);
  }
  CkptEnd();
  *out = object;
  return 0;
}

KxResult ValueObjEncodeRaw(ExoType *type, void *value, char *buffer, int32_t length) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  if (!ExoEncode(type, value, 0, buffer, length))
    CkptRecoverNI(KXe_NOTIMPL);
  CkptEnd();
  return 0;
}

void ValueObjDefineTypes(void) {
  XCOMDefineObject(VALUE_TYPE_EXO, ExoRef);
  // Only "exo" gets a packet. An "attr.wrap" object uses the heap record from AttribIDWrapValue
  // directly, which is why WrapRef frees its record and ExoRef does not.
  XCOMSetPacket(VALUE_TYPE_EXO, sizeof(ValueObjHead), nullptr, nullptr);
  // Called for interfaces missing from the tables registered here, so a type can add views of its
  // own, such as the reference view of pointer values.
  XCOMSetContainer2(VALUE_TYPE_EXO, InterfaceObject);
  XCOMAddInterface(VALUE_TYPE_EXO, &kValue2IID, Tables<false>::value2);
  XCOMAddInterface(VALUE_TYPE_EXO, &kValueMathIID, Tables<false>::math);
  XCOMAddInterface(VALUE_TYPE_EXO, &kValueTextRawIID, Tables<false>::raw);
  XCOMAddInterface(VALUE_TYPE_EXO, &kValueTextDisplayIID, Tables<false>::display);

  XCOMDefineObject(VALUE_TYPE_ATTRWRAP, WrapRef);
  XCOMSetContainer2(VALUE_TYPE_ATTRWRAP, InterfaceObject);
  XCOMAddInterface(VALUE_TYPE_ATTRWRAP, &kValue2IID, Tables<true>::value2);
  XCOMAddInterface(VALUE_TYPE_ATTRWRAP, &kValueMathIID, Tables<true>::math);
  XCOMAddInterface(VALUE_TYPE_ATTRWRAP, &kValueStreamIID, gWrapStreamMethods);
  XCOMAddInterface(VALUE_TYPE_ATTRWRAP, &kValueTextRawIID, Tables<true>::raw);
  XCOMAddInterface(VALUE_TYPE_ATTRWRAP, &kValueTextDisplayIID, Tables<true>::display);

  // Both calls name the same pair of identifiers in the same order; the table and the last
  // argument tell the two directions apart.
  XCOMAddTranslator(&kValueOldIID, &kValue2IID, gValue2OverOld, XCOM_TRANS_EQUIVALENT);
  XCOMAddTranslator(&kValueOldIID, &kValue2IID, gOldOverValue2, XCOM_TRANS_EXPORT);
}

/* ---- Exported ---------------------------------------------------------------------- */

XObject ExoValueToExport(ExoType *type, void *value, int32_t writable) {
  if (!type)
    return nullptr;
  uint8_t flags = writable ? VALUEOBJ_WRITABLE : 0;
  // With no value given, a fresh one is allocated and owned by the object, while the caller's
  // choice of writable still applies: null with writable 0 gives a read-only object that frees its
  // own value.
  if (!value) {
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return nullptr;
    }
    void *fresh = type->alloc(type);
    CkptArm2(0, ValueFreeArm, type, fresh);
    XObject object = MakeExo(type, fresh, flags | VALUEOBJ_OWNED);
    CkptEnd();
    return object;
  }
  // The handler expects the address of an int32_t, so the one-byte flags are widened into a local
  // first.
  int32_t objectFlags = flags;
  XObject own = (XObject)type->info(type, value, EXO_I_OBJECT, &objectFlags);
  // The value is borrowed here, since the owned flag is not set. The caller must keep it alive as
  // long as the "exo" object exists and free it itself.
  return own ? own : MakeExo(type, value, flags);
}

XObject NewExoValueToExport(ExoType *type) {
  if (!type)
    return nullptr;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return nullptr;
  }
  void *value = type->alloc(type);
  CkptArm2(0, ValueFreeArm, type, value);
  int32_t flags = VALUEOBJ_WRITABLE | VALUEOBJ_OWNED;
  XObject object = (XObject)type->info(type, value, EXO_I_OBJECT, &flags);
  if (object) {
    // The arm above, set with 0, would not run on success, so this second one, set with 1, frees
    // the value at CkptEnd. In the other branch the value belongs to the new object and must not
    // be freed.
    CkptArm2(1, ValueFreeArm, type, value); /* the type's object holds its own copy */
  } else {
    object = MakeExo(type, value, (uint8_t)flags);
  }
  CkptEnd();
  return object;
}

// The result is borrowed from the object. Other kinds, "attr.wrap" included, are returned as the
// object pointer itself, so the caller has to know which of the two it received.
void *ExoValueExtract(ExoType *, XObject object) {
  const char *kind = XObjectType(object);
  if (kind && strcmp(kind, VALUE_TYPE_EXO) == 0)
    return Head(object)->value;
  return object;
}

int32_t ExoEncodeBuffer(ExoType *type, void *value, int32_t display, char *buffer, int32_t length) {
  return ExoEncode(type, value, display, buffer, length);
}

/*
** The text functions: each interface tried in turn, display first when
** asked; the result of the last call decides.
*/
int32_t ValueObjEncode(XObject object, int32_t display, char *buffer, int32_t length) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(nullptr);
    return 0;
  }
  KxResult rc = KXe_FAILED;
  // Pass 0 is display and pass 1 is raw. With display set, an encoder answering KXe_NOTIMPL leads
  // on to the raw pass, and if that returns 0 the result is 1. With display 0 the loop starts at
  // 1.
  for (int pass = display ? 0 : 1; pass < 2 && rc < 0; pass++) {
    XObject text = XObjectQuery(object, pass == 0 ? &kValueTextDisplayIID : &kValueTextRawIID);
    // A missing interface leaves rc as it was, so an object with neither one ends with the initial
    // failure and the result is 0.
    if (!text)
      continue;
    CkptArm1(1, ValueReleaseArm, text);
    rc = XCOM_METHOD(text, 3, ValueTextEncodeFunc)(text, buffer, length);
  }
  CkptEnd();
  return rc >= 0 ? 1 : 0;
}

int32_t ValueObjEncodeDS(XObject object, int32_t display, DString *ds) {
  if (!ds)
    return 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(nullptr);
    return 0;
  }
  KxResult rc = KXe_FAILED;
  for (int pass = display ? 0 : 1; pass < 2 && rc < 0; pass++) {
    XObject text = XObjectQuery(object, pass == 0 ? &kValueTextDisplayIID : &kValueTextRawIID);
    if (!text)
      continue;
    CkptArm1(1, ValueReleaseArm, text);
    // The string is filled through ReadText, so the caller needs no buffer of a known size.
    rc = DStringRead(ds, ReadText, text, 0);
  }
  CkptEnd();
  return rc >= 0 ? 1 : 0;
}

int32_t ValueObjDecode(XObject object, int32_t display, const char *text) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(nullptr);
    return 0;
  }
  KxResult rc = KXe_FAILED;
  for (int pass = display ? 0 : 1; pass < 2 && rc < 0; pass++) {
    XObject ifc = XObjectQuery(object, pass == 0 ? &kValueTextDisplayIID : &kValueTextRawIID);
    if (!ifc)
      continue;
    CkptArm1(1, ValueReleaseArm, ifc);
    // On a wrapper, a failed display decode has not been stored, and the raw decode refreshes the
    // cache again before it parses, so the first attempt leaves nothing behind for the second.
    rc = XCOM_METHOD(ifc, 4, ValueTextDecodeFunc)(ifc, text);
  }
  CkptEnd();
  return rc >= 0 ? 1 : 0;
}

/* ---- The attribute wrapper --------------------------------------------------------- */

XObject AttribIDWrapValue(XObject attrs, int32_t index, int32_t writable) {
  if (!attrs)
    return nullptr;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return nullptr;
  }
  XObject own = nullptr;
  // An attribute that can supply a value2 object itself needs no wrapper. A failure of this slot
  // is not an error here; it leads to the wrapper below.
  if (XCOM_METHOD(attrs, ATTR_SLOT_VALUE, AttrValueFunc)(attrs, index, &own, writable) >= 0 && own) {
    CkptArm1(1, ValueReleaseArm, own);
    XObject two = XObjectQuery(own, gValue2Class ? gValue2Class : &kValue2IID);
    if (two) {
      CkptEnd();
      // The query gave its own reference, which goes to the caller, while the CkptEnd before it
      // released the first object.
      return two;
    }
  }
  int32_t kind = 0;
  const char *typeName = nullptr;
  KxResult rc = XCOM_METHOD(attrs, ATTR_SLOT_TYPE, AttrTypeFunc)(attrs, index, &kind);
  if (rc < 0)
    CkptRecover(rc);
  rc = XCOM_METHOD(attrs, ATTR_SLOT_TYPENAME, AttrNameFunc)(attrs, index, &typeName);
  if (rc < 0)
    CkptRecover(rc);
  // The type is looked up by the name the attribute reports, since kind tells the storage but not
  // which type it is.
  ExoType *type = ExoTypeLookup(0, typeName);
  if (!type)
    DB_CHECK_FAILED("strm", KXe_NOTFOUND, "attribute of unknown type:", typeName ? typeName : "(null)");
  AttrWrap *w = (AttrWrap *)StdAlloc(sizeof *w);
  // Until the object exists, a failure has to free the record and its value separately; afterwards
  // WrapRef does both.
  CkptArm2PS(0, StdFreeArm, w, sizeof *w);
  w->head.type = type;
  w->head.value = type->alloc(type);
  CkptArm2(0, ValueFreeArm, type, w->head.value);
  // The value is not loaded yet; the methods do that when they are called.
  w->head.flags = writable ? VALUEOBJ_WRITABLE : 0;
  w->attrs = attrs;
  w->index = index;
  w->kind = kind;
  XObject object = XObjectAllocate(VALUE_TYPE_ATTRWRAP, w, &kValue2IID);
  // Taken after the allocation, so a failure there leaves no reference to give back. WrapRef
  // releases it with the object.
  XObjectAddRef(attrs);
  CkptEnd();
  return object;
}

/* The file's own macros end with it (a unity build includes the next file after it). */
#undef M
