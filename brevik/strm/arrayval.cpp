/*
** Array values: the "array" value kind, an ordered list of values of one
** element type (chosen by the first value that enters an empty array), and
** its conversion server "array.convert" between arrays and single values.
**
** Copies share one body until one of them changes: every change, and every
** hand-out of an element, first makes the body private (Unshare), cloning
** the elements when the body is shared.  The body's count changes
** atomically, so arrays sharing a body may be copied and released on
** different threads; a body is changed only once it is private to one array.
*/
#include <string.h>

#include "brevik/heap.h"
#include "brevik/mt.h"
#include "brevik/value.h"
#include "valkindint.h"
#include "valueint.h"

namespace {

const char kTypeName[] = "array";
const char kConvertTypeName[] = "array.convert";
const char kValueName[] = "+array";
const char kGenericName[] = "+generic";

struct ArrayBody {
  ExoType *type;            /* null until the first element enters */
  Ord elements;             /* value2 interfaces, one reference each */
  volatile int32_t refs;    /* arrays sharing the body */
};

struct ArrayRec {
  ArrayBody *body; /* null for an array never filled, or reset */
};

ArrayRec *ArrayOf(XObject object) { return (ArrayRec *)ValueKindRecord(object, kTypeName); }
inline ArrayRec *Self(XObject self) { return (ArrayRec *)ValueInstanceData(self); }
inline XObject Element(const ArrayBody *b, uint32_t i) { return (XObject)b->elements.elements[i]; }
inline uint32_t Count(const ArrayRec *a) { return a && a->body ? a->body->elements.count : 0; }

void FreeBody(ArrayBody *b) {
  for (uint32_t i = 0; i < b->elements.count; i++)
    XObjectRelease(Element(b, i));
  OrdFree(&b->elements);
  FreeHeap(b, sizeof *b);
}

void Drop(ArrayBody *b) {
  if (b && MTDecrement(&b->refs) == 0)
    FreeBody(b);
}

/* A new empty body with one reference; raises. */
ArrayBody *NewBody(ExoType *type) {
  ArrayBody *b = (ArrayBody *)StdAlloc(sizeof *b);
  b->type = type;
  b->refs = 1;
  return b;
}

/* Shares other's body (when any) in place of this array's own. */
void Share(ArrayRec *a, ArrayBody *other) {
  if (other)
    MTIncrement(&other->refs);
  ArrayBody *old = a->body;
  a->body = other;
  Drop(old);
}

/*
** A private copy of an element of type: its clone, or, when the element
** cannot clone itself (0x80000001 or no object), a new value of the type
** that copies it.  One reference, value2; raises.
*/
XObject CopyElement(XObject element, ExoType *type) {
  XObject clone = nullptr;
  KxResult rc = XCOM_METHOD(element, VALUE2_SLOT_CLONE, Value2CloneFunc)(element, &clone);
  if (rc >= 0 && clone)
    return ValueKindValue2(clone);
  XObjectRelease(clone);
  if (rc < 0 && rc != KXe_NOTIMPL)
    CkptThrow(rc);
  XObject fresh = ValueKindNewOf(type);
  if (!fresh)
    CkptThrow(KXe_FAILED);
  rc = XCOM_METHOD(fresh, VALUE2_SLOT_COPY, Value2CopyFunc)(fresh, element);
  if (rc < 0) {
    XObjectRelease(fresh);
    CkptThrow(rc);
  }
  return fresh;
}

/* Makes the array's body its own (made when it has none); raises. */
ArrayBody *Unshare(ArrayRec *a) {
  if (!a)
    CkptThrow(KXe_FAILED);
  ArrayBody *b = a->body;
  if (!b) {
    a->body = NewBody(nullptr);
    return a->body;
  }
  if (__atomic_load_n(&b->refs, __ATOMIC_ACQUIRE) == 1)
    return b;
  ArrayBody *mine = NewBody(b->type);
  if (CKPT_BEGIN()) {
    FreeBody(mine);
    CkptPropagate();
    return nullptr;
  }
  OrdSetMax(&mine->elements, b->elements.count);
  for (uint32_t i = 0; i < b->elements.count; i++)
    OrdAppend(&mine->elements, CopyElement(Element(b, i), b->type)); /* room was reserved */
  CkptEnd();
  a->body = mine;
  Drop(b);
  return mine;
}

/* Runs an operation that may raise on a's private body inside a frame; its code. */
template <class F> KxResult Changing(ArrayRec *a, F f) {
  if (!a)
    return KXe_FAILED;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  KxResult rc = f(Unshare(a));
  CkptEnd();
  return rc;
}

/* 0 when index names an element; 0x80000000 without a record, else 0x80000015. */
inline KxResult CheckIndex(const ArrayRec *a, int32_t index) {
  if (!a)
    return KXe_FAILED;
  return index >= 0 && (uint32_t)index < Count(a) ? 0 : VALUE_E_RANGE;
}

/* The storage class of a type. */
inline int32_t StorageOf(ExoType *t) { return (int32_t)(intptr_t)t->info(t, nullptr, EXO_I_STORAGE, nullptr); }

/* ---- Objects ------------------------------------------------------------------------------ */

void ArrayRef(void *data, int32_t first) {
  ArrayRec *a = (ArrayRec *)data;
  if (first || !a)
    return;
  Drop(a->body);
  FreeHeap(a, sizeof *a);
}

ValueKindUnit gUnit = {kTypeName, kTypeName, sizeof(ArrayRec), nullptr, kConvertTypeName,
                       GenericExoStartup, GenericExoShutdown, 0};

/* ---- value2 ------------------------------------------------------------------------------- */

KxResult V2Clone(XObject self, XObject *out) {
  if (!out)
    return KXe_BADARG;
  *out = nullptr;
  ArrayRec *a = Self(self);
  if (!a)
    return KXe_FAILED;
  if (CKPT_BEGIN()) {
    CkptSuckCode(nullptr);
    return KXe_FAILED;
  }
  XObject object = ValueKindNew(&gUnit);
  CkptEnd();
  Share(Self(object), a->body);
  *out = object;
  return 0;
}

KxResult V2Copy(XObject self, XObject other) {
  ArrayRec *a = Self(self), *o = ArrayOf(other);
  if (!a || !o)
    return KXe_FAILED;
  if (a->body != o->body)
    Share(a, o->body);
  return 0;
}

KxResult V2Compare(XObject self, XObject other, int32_t *out) {
  ArrayRec *a = Self(self), *o = other ? ArrayOf(other) : nullptr;
  if (!out || !a || !o)
    return KXe_FAILED;
  int32_t d = 0;
  ArrayBody *x = a->body, *y = o->body;
  if (x != y) {
    if (!x)
      d = 1;
    else if (!y)
      d = -1;
    else if (x->elements.count != y->elements.count)
      d = x->elements.count > y->elements.count ? 1 : -1;
    else if (x->type == y->type) {
      for (uint32_t i = 0; i < x->elements.count && d == 0; i++) {
        XObject e = Element(x, i);
        int32_t order = 0;
        KxResult rc = XCOM_METHOD(e, VALUE2_SLOT_COMPARE, Value2CompareObjFunc)(e, Element(y, i), &order);
        if (rc < 0)
          return rc;
        if (rc != 0)
          d = order;
      }
    } else {
      d = ComparePointers(x->type, y->type);
    }
  }
  *out = d;
  return d ? 1 : 0;
}

KxResult V2TypeName(XObject, const char **out) { return ValueKindGiveName(kValueName, out); }

KxResult V2SubTypeName(XObject self, const char **out) {
  ArrayRec *a = Self(self);
  if (!out || !a || !a->body || !a->body->type)
    return KXe_FAILED;
  *out = a->body->type->name;
  return 0;
}

/* ---- valuearray ------------------------------------------------------------------------------- */

KxResult VAType(XObject, int32_t *out) {
  if (!out)
    return KXe_BADARG;
  *out = 0;
  return 0;
}

KxResult VATypeName(XObject self, const char **out) { return V2SubTypeName(self, out); }

int32_t VACount(XObject self) { return (int32_t)Count(Self(self)); }

/* The carrier types of integers, numbers and texts. */
enum Carrier { kInt, kNumber, kText };
inline ExoType *CarrierType(Carrier c) { return ExoTypeByCode(c == kInt ? EXO_INTEGER : c == kNumber ? EXO_FLOAT : EXO_STRING); }

/* An argument of a carrier kind. */
struct Arg {
  Carrier kind;
  int32_t i;
  double d;
  const char *text;
};

/* Sets a value object from the argument with the slot of its kind; the slot's answer. */
KxResult SetFrom(XObject v, const Arg &arg) {
  switch (arg.kind) {
  case kInt: return XCOM_METHOD(v, VALUE2_SLOT_SETINT, Value2SetIntValueFunc)(v, arg.i);
  case kNumber: return XCOM_METHOD(v, VALUE2_SLOT_SETFLT, Value2SetFltFunc)(v, arg.d);
  default: return XCOM_METHOD(v, VALUE2_SLOT_SETSTRING, Value2SetStringFunc)(v, arg.text);
  }
}

/* A new value of the carrier type holding the argument (value2, one reference); raises. */
XObject Carried(const Arg &arg) {
  XObject v = ValueKindNewOf(CarrierType(arg.kind));
  if (!v)
    CkptThrow(KXe_FAILED);
  KxResult rc = SetFrom(v, arg);
  if (rc < 0) {
    XObjectRelease(v);
    CkptThrow(rc);
  }
  return v;
}

/* Converts value (of type from) into into (of type to) through their server; raises its failure. */
void ConvertInto(XObject value, ExoType *from, XObject into, ExoType *to) {
  KxResult rc = ValueKindConvert(value, from->name, into, to->name);
  if (rc < 0)
    CkptThrow(rc);
}

/* Appends value (one reference taken over) to the body. */
void Append(ArrayBody *b, XObject value) {
  CkptArm1(0, ValueKindReleaseArm, value);
  OrdAppend(&b->elements, value);
}

KxResult AddCarried(XObject self, const Arg &arg) {
  return Changing(Self(self), [&arg](ArrayBody *b) -> KxResult {
    ExoType *h = CarrierType(arg.kind);
    if (!b->type) {
      Append(b, Carried(arg));
      b->type = h;
      return 0;
    }
    XObject v = ValueKindNewOf(b->type);
    if (!v)
      CkptThrow(KXe_FAILED);
    CkptArm1(0, ValueKindReleaseArm, v);
    if (StorageOf(b->type) == StorageOf(h)) {
      KxResult rc = SetFrom(v, arg);
      if (rc < 0)
        CkptThrow(rc);
    } else {
      XObject carrier = Carried(arg);
      CkptArm1(1, ValueKindReleaseArm, carrier);
      ConvertInto(carrier, h, v, b->type);
    }
    OrdAppend(&b->elements, v);
    return 0;
  });
}

KxResult VAAddInt(XObject self, int32_t value) { return AddCarried(self, Arg{kInt, value, 0, nullptr}); }
KxResult VAAddNumber(XObject self, double value) { return AddCarried(self, Arg{kNumber, 0, value, nullptr}); }
KxResult VAAddText(XObject self, const char *text) {
  if (!text)
    return KXe_BADARG;
  return AddCarried(self, Arg{kText, 0, 0, text});
}

KxResult VAAddValue(XObject self, XObject object) {
  if (!object)
    return KXe_FAILED;
  return Changing(Self(self), [object](ArrayBody *b) -> KxResult {
    XObject source = object;
    const char *name = nullptr;
    KxResult rc = ValueKindTypeName(source, &name);
    if (rc < 0)
      return rc;
    if (strcmp(name, kGenericName) == 0) {
      /* A generic value stands for the value it holds. */
      XObject ref = XObjectMorph(source, &kValueReferenceIID);
      CkptArm1(1, ValueKindReleaseArm, ref);
      XObject held = nullptr;
      rc = XCOM_METHOD(ref, 4, ValueRefGetFunc)(ref, &held);
      if (rc < 0)
        return rc;
      CkptArm1(1, ValueKindReleaseArm, held);
      source = held;
      rc = ValueKindTypeName(source, &name);
      if (rc < 0)
        return rc;
    }
    if (b->elements.count && (!b->type || strcmp(name, b->type->name) != 0))
      return KXe_FAILED;
    ExoType *type = ExoTypeLookup(0, name);
    if (!type)
      return KXe_FAILED;
    XObject v = ValueKindNewOf(type);
    CkptArm1(0, ValueKindReleaseArm, v);
    rc = ValueKindCopy(v, source);
    if (rc < 0)
      CkptThrow(rc);
    if (!b->elements.count)
      b->type = type;
    OrdAppend(&b->elements, v);
    return 0;
  });
}

KxResult VAGetValue(XObject self, int32_t index, XObject *out) {
  if (!out)
    return KXe_BADARG;
  *out = nullptr;
  ArrayRec *a = Self(self);
  KxResult rc = CheckIndex(a, index);
  if (rc < 0)
    return rc;
  return Changing(a, [index, out](ArrayBody *b) -> KxResult {
    XObject e = Element(b, (uint32_t)index);
    *out = XObjectAddRef(e);
    return e ? 0 : KXe_FAILED;
  });
}

/* Reads element index as a carrier kind through get (called with the object to read). */
template <class G> KxResult GetCarried(XObject self, int32_t index, Carrier kind, G get) {
  ArrayRec *a = Self(self);
  KxResult rc = CheckIndex(a, index);
  if (rc < 0)
    return rc;
  ArrayBody *b = a->body;
  XObject e = Element(b, (uint32_t)index);
  ExoType *h = CarrierType(kind);
  if (!b->type || StorageOf(b->type) == StorageOf(h))
    return get(e);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  XObject v = ValueKindNewOf(h);
  CkptArm1(1, ValueKindReleaseArm, v);
  ConvertInto(e, b->type, v, h);
  rc = get(v);
  CkptEnd();
  return rc;
}

KxResult VAGetInt(XObject self, int32_t index, int32_t *out) {
  return GetCarried(self, index, kInt, [out](XObject v) {
    return XCOM_METHOD(v, VALUE2_SLOT_GETINT, Value2GetIntFunc)(v, out);
  });
}

KxResult VAGetNumber(XObject self, int32_t index, double *out) {
  return GetCarried(self, index, kNumber, [out](XObject v) {
    return XCOM_METHOD(v, VALUE2_SLOT_GETFLT, Value2GetFltFunc)(v, out);
  });
}

KxResult VAGetText(XObject self, int32_t index, char *buffer, int32_t length) {
  return GetCarried(self, index, kText, [buffer, length](XObject v) {
    return XCOM_METHOD(v, VALUE2_SLOT_GETSTRING, Value2GetStringFunc)(v, buffer, length);
  });
}

KxResult VAReset(XObject self) {
  ArrayRec *a = Self(self);
  if (!a)
    return KXe_FAILED;
  Share(a, nullptr);
  return 0;
}

KxResult VARemove(XObject self, int32_t index) {
  ArrayRec *a = Self(self);
  KxResult rc = CheckIndex(a, index);
  if (rc < 0)
    return rc;
  return Changing(a, [index](ArrayBody *b) -> KxResult {
    XObjectRelease((XObject)OrdRemove(&b->elements, nullptr, index));
    return 0;
  });
}

/* Replaces element index by v (one reference taken over), releasing the old one. */
void Replace(ArrayBody *b, int32_t index, XObject v) {
  XObject old = Element(b, (uint32_t)index);
  b->elements.elements[index] = v;
  XObjectRelease(old);
}

KxResult VASetValue(XObject self, int32_t index, XObject object) {
  ArrayRec *a = Self(self);
  if (!a || !object)
    return KXe_FAILED;
  KxResult rc = CheckIndex(a, index);
  if (rc < 0)
    return rc;
  return Changing(a, [index, object](ArrayBody *b) -> KxResult {
    const char *name = nullptr;
    KxResult rc = ValueKindTypeName(object, &name);
    if (rc < 0)
      return rc;
    ExoType *t = ExoTypeLookup(0, name);
    if (!t)
      return KXe_FAILED;
    bool retype = b->elements.count == 1;
    ExoType *target = retype ? t : b->type;
    if (!target)
      return KXe_FAILED;
    XObject v = ValueKindNewOf(target);
    CkptArm1(0, ValueKindReleaseArm, v);
    if (target == t) {
      rc = ValueKindCopy(v, object);
      if (rc < 0)
        CkptThrow(rc);
    } else {
      ConvertInto(object, t, v, target);
    }
    b->type = target;
    Replace(b, index, v);
    return 0;
  });
}

KxResult SetCarried(XObject self, int32_t index, const Arg &arg) {
  ArrayRec *a = Self(self);
  KxResult rc = CheckIndex(a, index);
  if (rc < 0)
    return rc;
  return Changing(a, [index, &arg](ArrayBody *b) -> KxResult {
    if (!b->type)
      return KXe_FAILED;
    XObject e = Element(b, (uint32_t)index);
    ExoType *h = CarrierType(arg.kind);
    if (StorageOf(b->type) == StorageOf(h))
      return SetFrom(e, arg);
    XObject carrier = Carried(arg);
    CkptArm1(1, ValueKindReleaseArm, carrier);
    ConvertInto(carrier, h, e, b->type);
    return 0;
  });
}

KxResult VASetInt(XObject self, int32_t index, int32_t value) {
  return SetCarried(self, index, Arg{kInt, value, 0, nullptr});
}
KxResult VASetNumber(XObject self, int32_t index, double value) {
  return SetCarried(self, index, Arg{kNumber, 0, value, nullptr});
}
KxResult VASetText(XObject self, int32_t index, const char *text) {
  if (!text)
    return KXe_BADARG;
  return SetCarried(self, index, Arg{kText, 0, 0, text});
}

/* ---- ValueMath --------------------------------------------------------------------------------- */

int32_t VMDetent(XObject) { return 0; }

/* One element's step of the interpolation, in a frame of its own. */
KxResult BlendOne(XObject element, XObject other, ExoType *otherType, ExoType *type, double t) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  XObject target = other;
  if (otherType->code != type->code) {
    target = ValueKindNewOf(type);
    CkptArm1(1, ValueKindReleaseArm, target);
    ConvertInto(other, otherType, target, type);
  }
  XObject math = XObjectMorph(element, &kValueMathIID);
  CkptArm1(1, ValueKindReleaseArm, math);
  KxResult rc = XCOM_METHOD(math, 7, ValueMathBlendFunc)(math, target, t);
  CkptEnd();
  return rc;
}

KxResult VMInterpolate(XObject self, XObject other, double t) {
  ArrayRec *a = Self(self);
  const char *name = nullptr;
  if (!a || !other || ValueKindTypeName(other, &name) < 0 || strcmp(name, kValueName) != 0)
    return KXe_FAILED;
  ArrayRec *o = ArrayOf(other);
  if (!o || !a->body || !o->body || a->body->elements.count != o->body->elements.count)
    return KXe_FAILED;
  ArrayBody *y = o->body;
  MTIncrement(&y->refs); /* kept alive while this array's body is made private */
  KxResult rc = Changing(a, [y, t](ArrayBody *b) -> KxResult {
    if (!b->type || !y->type)
      return b->elements.count ? KXe_FAILED : 0;
    for (uint32_t i = 0; i < b->elements.count; i++) {
      KxResult rc = BlendOne(Element(b, i), Element(y, i), y->type, b->type, t);
      if (rc < 0)
        return rc;
    }
    return 0;
  });
  Drop(y);
  return rc;
}

#define M(f) (XCOMMethod)(f)

XCOMMethod gValue2[16] = {
    nullptr, nullptr, nullptr, M(V2Clone),
    M(V2Copy), M(V2Compare), M(ValueKindObjectStorage), M(V2TypeName),
    M(V2SubTypeName), VALUE2_NI(9), VALUE2_NI(10), VALUE2_NI(11),
    VALUE2_NI(12), VALUE2_NI(13), VALUE2_NI(14), M(ValueKindNoWrapped),
};
XCOMMethod gArray[22] = {
    nullptr, nullptr, nullptr, M(VAType),
    M(VATypeName), M(VACount), VALUEARRAY_TEXT_NI(6), M(VAAddValue),
    M(VAAddInt), M(VAAddNumber), M(VAAddText), M(VAGetValue),
    M(VAGetInt), M(VAGetNumber), M(VAGetText), VALUEARRAY_TEXT_NI(15),
    M(VAReset), M(VARemove), M(VASetValue), M(VASetInt),
    M(VASetNumber), M(VASetText),
};
XCOMMethod gMath[8] = {
    nullptr, nullptr, nullptr, VALUEMATH_NI(3),
    M(VMDetent), VALUEMATH_NI(5), VALUEMATH_NI(6), M(VMInterpolate),
};

/* ---- Conversions ---------------------------------------------------------------------------------- */

KxResult ConvTest(XObject, const char *from, const char *to) {
  if (!from || !to)
    return 1;
  if (!ExoTypeLookup(0, from) || !ExoTypeLookup(0, to))
    return 1;
  bool a = strcmp(from, kValueName) == 0, b = strcmp(to, kValueName) == 0;
  if (strcmp(from, kGenericName) == 0 || strcmp(to, kGenericName) == 0)
    return 1;
  return a != b ? 0 : 1;
}

KxResult ConvConvert(XObject self, XObject from, const char *fromName, XObject to, const char *toName) {
  if (!from || !to || ConvTest(self, fromName, toName) != 0)
    return KXe_FAILED;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  KxResult rc;
  if (strcmp(fromName, kValueName) == 0) {
    XObject array = XObjectMorph(from, &kValueArrayIID);
    CkptArm1(1, ValueKindReleaseArm, array);
    XObject first = nullptr;
    if (XCOM_METHOD(array, VALUEARRAY_SLOT_COUNT, ValueArrayCountFunc)(array) < 1)
      CkptThrow(KXe_FAILED);
    rc = XCOM_METHOD(array, VALUEARRAY_SLOT_GETVALUE, ValueArrayGetValueFunc)(array, 0, &first);
    if (rc < 0)
      CkptThrow(rc);
    CkptArm1(1, ValueKindReleaseArm, first);
    const char *elementName = nullptr;
    rc = ValueKindTypeName(first, &elementName);
    if (rc >= 0)
      rc = strcmp(elementName, toName) == 0 ? ValueKindCopy(to, first)
                                             : ValueKindConvert(first, elementName, to, toName);
  } else {
    XObject array = XObjectMorph(to, &kValueArrayIID);
    CkptArm1(1, ValueKindReleaseArm, array);
    XCOM_METHOD(array, VALUEARRAY_SLOT_RESET, ValueArrayResetFunc)(array);
    rc = XCOM_METHOD(array, VALUEARRAY_SLOT_ADDVALUE, ValueArrayAddValueFunc)(array, from);
  }
  CkptEnd();
  return rc;
}

XCOMMethod gConvert[5] = {nullptr, nullptr, nullptr, M(ConvTest), M(ConvConvert)};

}  // namespace

void ArrayDefineTypes(void) {
  XCOMDefineObject(kTypeName, ArrayRef);
  XCOMAddInterface(kTypeName, &kValue2IID, gValue2);
  XCOMAddInterface(kTypeName, &kValueArrayIID, gArray);
  XCOMAddInterface(kTypeName, &kValueMathIID, gMath);
  XCOMDefineObject(kConvertTypeName, nullptr);
  XCOMAddInterface(kConvertTypeName, &kValueConversionIID, gConvert);
}

/*
** ArrayExoStartup: counted start (ValueKindStart): the value types and the
** generic values, the object types, the servers "array" and "array.convert"
** of the running host.  Returns 1; a failure of the first call passes to the
** caller's frame (0 when there is none) and the count stays 0.
*/
int32_t ArrayExoStartup(void) { return ValueKindStart(&gUnit); }

void ArrayExoShutdown(void) { ValueKindStop(&gUnit); }

/* The file's own macros end with it (a unity build includes the next file after it). */
#undef M
