/*
** Value arrays ("ordvaluearray"), object arrays ("ordarrayobj") and general
** visitors ("visitor.general"): small objects that carry an ordered array
** of values, an ordered array of objects, or a plain callback across
** interfaces; and the translators between valuearray and the older
** ValueArray1 interface.
*/
#include <string.h>

#include "brevik/heap.h"
#include "brevik/value.h"
#include "valueint.h"

// Interfaces are matched by the value of their identifier, so changing a byte here makes a
// different interface for a caller that holds the old one.
const GUID kValueArray1IID = {0xA964962F, 0x9028, 0x4CA3, {0x96, 0x12, 0x17, 0xD3, 0x60, 0xDF, 0x92, 0xBA}};
const GUID kObjectArrayIID = {0xD1E1BA61, 0x700E, 0x48AD, {0xAA, 0xDA, 0x68, 0x65, 0x14, 0x8F, 0xCC, 0x40}};
const GUID kVisitorIID = {0xC8FCAD70, 0xDDDF, 0x499E, {0xA0, 0x3B, 0xA0, 0x8B, 0x90, 0x6D, 0x3E, 0x53}};

namespace {

// The same names serve to define the types, to allocate the objects and to recognise them in
// RecordOf, which compares the text.
const char kValueArray[] = "ordvaluearray";
const char kObjectArray[] = "ordarrayobj";
const char kVisitor[] = "visitor.general";

// The cast drops the signature, so the compiler cannot check a method against its slot. A caller
// has to cast back to the exact function type, as the XCOM_METHOD calls below do.
#define M(f) (XCOMMethod)(f)

/* The record behind an object of the named kind, or null for any other object. */
void *RecordOf(XObject object, const char *kind) {
  // The type name is checked before the record is handed out, because the callers cast it to their
  // own struct and a foreign object's record would be misread.
  const char *name = XObjectType(object);
  return name && strcmp(name, kind) == 0 ? ValueInstanceData(object) : nullptr;
}

/* ---- Value arrays -------------------------------------------------------------- */

struct ValueArray {
  Ord elements; /* value pointers, owned */
  // Allocates, sets and frees the elements. It is null when the array was made without a type
  // name; the methods that need it then answer KXe_NOTIMPL.
  ExoType *type;
};

// Does not check the kind: self comes from this type's own method table. Objects handed in from
// outside go through RecordOf instead.
ValueArray *VA(XObject self) { return (ValueArray *)ValueInstanceData(self); }

// Does nothing while first is nonzero. Otherwise it ends the record from the inside out: the
// values, which need the type and the list, then the list, then the record itself.
void ValueArrayRef(void *data, int32_t first) {
  ValueArray *a = (ValueArray *)data;
  if (first || !a)
    return;
  for (uint32_t i = 0; a->type && i < a->elements.count; i++)
    a->type->free(a->type, a->elements.elements[i]);
  OrdFree(&a->elements);
  FreeHeap(a, sizeof *a);
}

// The type is tested before out, so an untyped array answers KXe_NOTIMPL even when out is null.
KxResult VAStorage(XObject self, int32_t *out) {
  ExoType *t = VA(self)->type;
  if (!t)
    return KXe_NOTIMPL;
  if (!out)
    return KXe_BADARG;
  *out = (int32_t)(intptr_t)t->info(t, nullptr, EXO_I_STORAGE, nullptr);
  return 0;
}

// The name handed out is the type's own string, not a copy, so the caller must not free it.
KxResult VAType(XObject self, const char **out) {
  ExoType *t = VA(self)->type;
  if (!t)
    return KXe_NOTIMPL;
  if (!out)
    return KXe_BADARG;
  *out = t->name;
  return 0;
}

int32_t VACount(XObject self) { return (int32_t)VA(self)->elements.count; }

/* A new element set from a raw scalar, armed to be freed on failure. */
void *NewElement(ExoType *t, const void *raw) {
  void *v = t->alloc(t);
  // Armed before the value is set, so that a failure raised by the set method does not lose it.
  // The caller must therefore have a frame open. With raw null the value stays as alloc made it.
  CkptArm2(0, ValueFreeArm, t, v);
  if (raw)
    t->method(t, v, EXO_M_SET, (void *)raw);
  return v;
}

KxResult VAAppend(XObject self, const void *raw) {
  ValueArray *a = VA(self);
  if (!a->type)
    return KXe_NOTIMPL;
  // A failure raised inside the frame comes back here and is returned as a code, so it does not
  // cross the interface.
  if (CKPT_BEGIN())
    return CkptLatchCode();
  // Room is made before the element exists, so a failure to grow leaves no new value to dispose
  // of.
  OrdIncrementMax(&a->elements, 1);
  OrdAppend(&a->elements, NewElement(a->type, raw));
  CkptEnd();
  return 0;
}

KxResult VAGetText(XObject self, int32_t index, char *buffer, int32_t length) {
  ValueArray *a = VA(self);
  if (!a->type)
    return KXe_NOTIMPL;
  if (index < 0 || (uint32_t)index >= a->elements.count)
    return VALUE_E_RANGE;
  // Without room for at least one character not even a terminator would fit.
  if (!buffer || length < 1)
    return KXe_SHORTBUFFER;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  ExoEncode(a->type, a->elements.elements[index], 1, buffer, length);
  CkptEnd();
  return 0;
}

KxResult VASet(XObject self, int32_t index, const void *raw) {
  ValueArray *a = VA(self);
  if (!a->type)
    return KXe_NOTIMPL;
  if (index < 0 || (uint32_t)index >= a->elements.count)
    return VALUE_E_RANGE;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  // The new value is complete and the frame closed before the old one is freed, so a failure
  // leaves the array with its old element.
  void *v = NewElement(a->type, raw);
  CkptEnd();
  a->type->free(a->type, a->elements.elements[index]);
  a->elements.elements[index] = v;
  return 0;
}

// The position in the table is the slot number and the interface's own methods begin at slot 3, so
// an entry that moves changes what existing callers reach.
XCOMMethod gValueArrayMethods[VALUEARRAY_SLOT_TOTAL] = {
    nullptr, nullptr, nullptr, M(VAStorage),
    M(VAType), M(VACount), VALUEARRAY_NI(6), VALUEARRAY_NI(7),
    VALUEARRAY_NI(8), VALUEARRAY_NI(9), M(VAAppend), VALUEARRAY_NI(11),
    VALUEARRAY_NI(12), VALUEARRAY_NI(13), M(VAGetText), VALUEARRAY_NI(15),
    VALUEARRAY_NI(16), VALUEARRAY_NI(17), VALUEARRAY_NI(18), VALUEARRAY_NI(19),
    VALUEARRAY_NI(20), M(VASet),
};

/* ---- Translators between valuearray and ValueArray1 ------------------------------------
**
** Slots 3 to 16 forward to the same slot of the wrapped interface.  Only
** the slots whose shapes the two interfaces define are passed on (3, 4, 5,
** 9, 10, 13, 14 and 16); the others answer 0x80000001, as do slots 17 to 21
** of valuearray over ValueArray1.
*/
inline XObject Other(XObject self) { return XTransOther(self); }

// Here self is the translator. The wrapped object has to be passed on in its place, because the
// target method finds its record through the object it is given.
KxResult FwStorage(XObject self, int32_t *out) {
  XObject o = Other(self);
  return XCOM_METHOD(o, VALUEARRAY_SLOT_STORAGE, ValueArrayIntOutFunc)(o, out);
}
KxResult FwType(XObject self, const char **out) {
  XObject o = Other(self);
  return XCOM_METHOD(o, VALUEARRAY_SLOT_TYPE, ValueArrayNameFunc)(o, out);
}
int32_t FwCount(XObject self) {
  XObject o = Other(self);
  return XCOM_METHOD(o, VALUEARRAY_SLOT_COUNT, ValueArrayCountFunc)(o);
}
// The arrays defined above have VALUEARRAY_NI in this slot, as they do for FwGetF and FwReset, so
// over one of them the answer forwarded is that failure.
KxResult FwAppendF(XObject self, double value) {
  XObject o = Other(self);
  return XCOM_METHOD(o, VALUEARRAY_SLOT_APPENDF, ValueArrayAppendFltFunc)(o, value);
}
KxResult FwAppend(XObject self, const void *raw) {
  XObject o = Other(self);
  return XCOM_METHOD(o, VALUEARRAY_SLOT_APPEND, ValueArrayAppendFunc)(o, raw);
}
KxResult FwGetF(XObject self, int32_t index, double *out) {
  XObject o = Other(self);
  return XCOM_METHOD(o, VALUEARRAY_SLOT_GETF, ValueArrayGetFltFunc)(o, index, out);
}
KxResult FwGetText(XObject self, int32_t index, char *buffer, int32_t length) {
  XObject o = Other(self);
  return XCOM_METHOD(o, VALUEARRAY_SLOT_GETTEXT, ValueArrayGetTextFunc)(o, index, buffer, length);
}
KxResult FwReset(XObject self) {
  XObject o = Other(self);
  return XCOM_METHOD(o, VALUEARRAY_SLOT_RESET, ValueArrayResetFunc)(o);
}

XCOMMethod gArrayOverArray1[VALUEARRAY_SLOT_TOTAL] = {
    nullptr, nullptr, nullptr, M(FwStorage),
    M(FwType), M(FwCount), VALUEARRAY_NI(6), VALUEARRAY_NI(7),
    VALUEARRAY_NI(8), M(FwAppendF), M(FwAppend), VALUEARRAY_NI(11),
    VALUEARRAY_NI(12), M(FwGetF), M(FwGetText), VALUEARRAY_NI(15),
    M(FwReset), VALUEARRAY_NI(17), VALUEARRAY_NI(18), VALUEARRAY_NI(19),
    VALUEARRAY_NI(20), VALUEARRAY_NI(21),
};
// Uses the same forwarders as the table above, which works because both interfaces number the
// shared slots alike. This one ends after slot 16.
XCOMMethod gArray1OverArray[17] = {
    nullptr, nullptr, nullptr, M(FwStorage),
    M(FwType), M(FwCount), VALUEARRAY_NI(6), VALUEARRAY_NI(7),
    VALUEARRAY_NI(8), M(FwAppendF), M(FwAppend), VALUEARRAY_NI(11),
    VALUEARRAY_NI(12), M(FwGetF), M(FwGetText), VALUEARRAY_NI(15),
    M(FwReset),
};

/* ---- Object arrays ---------------------------------------------------------------- */

struct ObjectArray {
  Ord elements; /* XObject, one reference each */
};

ObjectArray *OA(XObject self) { return (ObjectArray *)ValueInstanceData(self); }

void ObjectArrayRef(void *data, int32_t first) {
  ObjectArray *a = (ObjectArray *)data;
  if (first || !a)
    return;
  // Gives back the one reference held for each element. The list is freed afterwards, since the
  // loop still reads it.
  for (uint32_t i = 0; i < a->elements.count; i++)
    XObjectRelease((XObject)a->elements.elements[i]);
  OrdFree(&a->elements);
  FreeHeap(a, sizeof *a);
}

int32_t OACount(XObject self) { return (int32_t)OA(self)->elements.count; }

// The caller receives a reference of its own and has to release it; the array keeps its own. An
// index out of range leaves null in out.
KxResult OAGet(XObject self, int32_t index, XObject *out) {
  ObjectArray *a = OA(self);
  if (!out)
    return KXe_BADARG;
  *out = nullptr;
  if (index < 0 || (uint32_t)index >= a->elements.count)
    return VALUE_E_RANGE;
  *out = XObjectAddRef((XObject)a->elements.elements[index]);
  return 0;
}

XCOMMethod gObjectArrayMethods[5] = {nullptr, nullptr, nullptr, M(OACount), M(OAGet)};

/* ---- Visitors --------------------------------------------------------------------- */

struct Visitor {
  // May be null, in which case VisitorEvaluate answers KXe_NOTIMPL.
  VisitorFunc callback;
  // May be null. It runs when the record goes, before the memory is freed.
  VisitorCleanupFunc cleanup;
  // Both data pointers are handed as they are to the callback and the cleanup, so whatever they
  // point to has to outlast the visitor or be disposed of by the cleanup.
  void *data1;
  void *data2;
};

void VisitorRef(void *data, int32_t first) {
  Visitor *v = (Visitor *)data;
  if (first || !v)
    return;
  if (v->cleanup)
    v->cleanup(v->data1, v->data2);
  FreeHeap(v, sizeof *v);
}

KxResult VisitorEvaluate(XObject self) {
  Visitor *v = (Visitor *)ValueInstanceData(self);
  if (!v->callback)
    return KXe_NOTIMPL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  // The result is kept in a local because the frame must be closed before the function returns.
  KxResult rc = v->callback(v->data1, v->data2);
  CkptEnd();
  return rc;
}

XCOMMethod gVisitorMethods[4] = {nullptr, nullptr, nullptr, M(VisitorEvaluate)};

/* Moves the elements of from (null: none) into to, leaving from empty. */
void TakeOver(Ord *to, Ord *from) {
  OrdInit(to);
  if (from) {
    *to = *from;
    // After the copy both lists refer to the same storage. Emptying from leaves one owner;
    // otherwise the elements could be freed twice.
    OrdInit(from);
  }
}

}  // namespace

// Has to run before the functions below create objects, as they allocate by these type names. Each
// type is defined before its interface is added to it.
void ValueArrayDefineTypes(void) {
  XCOMDefineObject(kValueArray, ValueArrayRef);
  XCOMAddInterface(kValueArray, &kValueArrayIID, gValueArrayMethods);
  XCOMDefineObject(kObjectArray, ObjectArrayRef);
  XCOMAddInterface(kObjectArray, &kObjectArrayIID, gObjectArrayMethods);
  XCOMDefineObject(kVisitor, VisitorRef);
  XCOMAddInterface(kVisitor, &kVisitorIID, gVisitorMethods);
  XCOMAddTranslator(&kValueArray1IID, &kValueArrayIID, gArrayOverArray1, XCOM_TRANS_EQUIVALENT);
  XCOMAddTranslator(&kValueArray1IID, &kValueArrayIID, gArray1OverArray, XCOM_TRANS_EXPORT);
}

// The elements must be values of the named type, because the array later frees them through it.
XObject ValueArrayFromOrd(const char *typeName, Ord *array) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return nullptr;
  }
  ValueArray *a = (ValueArray *)StdAlloc(sizeof *a);
  CkptArm2PS(0, StdFreeArm, a, sizeof *a);
  a->type = typeName ? ExoTypeLookup(0, typeName) : nullptr;
  XObject object = XObjectAllocate(kValueArray, a, &kValueArrayIID);
  // The elements move only after the object exists. Should an earlier step raise, the caller's
  // list is untouched and still its own.
  TakeOver(&a->elements, array);
  CkptEnd();
  return object;
}

XObject ArrayObjCreate(Ord *array) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return nullptr;
  }
  ObjectArray *a = (ObjectArray *)StdAlloc(sizeof *a);
  CkptArm2PS(0, StdFreeArm, a, sizeof *a);
  XObject object = XObjectAllocate(kObjectArray, a, &kObjectArrayIID);
  // The references held in the list pass to the new object along with it, so the caller must not
  // release them.
  TakeOver(&a->elements, array);
  CkptEnd();
  return object;
}

// Gives the live list inside the object, not a copy. It is valid only as long as the object, and
// an entry added to it must bring a reference, since the array releases each one at its end. Other
// kinds of object give null.
Ord *ArrayObjGetBacking(XObject array) {
  ObjectArray *a = (ObjectArray *)RecordOf(array, kObjectArray);
  return a ? &a->elements : nullptr;
}

XObject SpawnVisitorF(VisitorFunc callback, void *data1, void *data2, VisitorCleanupFunc cleanup) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return nullptr;
  }
  Visitor *v = (Visitor *)StdAlloc(sizeof *v);
  CkptArm2PS(0, StdFreeArm, v, sizeof *v);
  *v = {callback, cleanup, data1, data2};
  XObject object = XObjectAllocate(kVisitor, v, &kVisitorIID);
  CkptEnd();
  return object;
}

XObject SpawnVisitor(VisitorFunc callback, void *data1, void *data2) {
  return SpawnVisitorF(callback, data1, data2, nullptr);
}

// The old pointers are overwritten without a call to the cleanup, which will later receive only
// the new ones. An object of another kind is ignored.
void VisitorSetData(XObject visitor, void *data1, void *data2) {
  Visitor *v = (Visitor *)RecordOf(visitor, kVisitor);
  if (v) {
    v->data1 = data1;
    v->data2 = data2;
  }
}

// Either output may be null. For an object that is not a visitor both are left as they were.
void VisitorGetData(XObject visitor, void **data1, void **data2) {
  Visitor *v = (Visitor *)RecordOf(visitor, kVisitor);
  if (!v)
    return;
  if (data1)
    *data1 = v->data1;
  if (data2)
    *data2 = v->data2;
}

/* The file's own macros end with it (a unity build includes the next file after it). */
#undef M
