/*
** What the value kinds (integer ranges, patterns, generic values, array
** values) share: their object types' one-time definition, registering with
** the plug-in host, and reading, copying and converting other value objects
** whatever their kind.
*/
#include <string.h>

#include "brevik/guid.h"
#include "brevik/heap.h"
#include "brevik/value.h"
#include "valkindint.h"
#include "valueint.h"

const GUID kIntRangeIID = {0xFEAF19EC, 0xB819, 0x4C46, {0xAB, 0xA3, 0xEC, 0x85, 0x93, 0xF8, 0xBE, 0x8C}};
const GUID kPatternIID = {0x16EE409B, 0x6B63, 0x4CB0, {0x8D, 0xE6, 0xC3, 0xD9, 0xAD, 0x12, 0x4D, 0xBE}};

// Gives XObjectRelease the plain pointer signature that the checkpoint arms call.
void ValueKindReleaseArm(void *object) { XObjectRelease((XObject)object); }

// Two null names count as equal, while a null and a real name do not.
int ValueKindSameName(const char *a, const char *b) {
  if (!a || !b)
    return a == b;
  return strcmp(a, b) == 0;
}

void ValueKindsDefineTypes(void) {
  GUIDSetAlias("intrange", INTRANGE_IID_TEXT);
  GUIDSetAlias("pattern", PATTERN_IID_TEXT);
  // The class set on the last line is the mark that the work is done, so later calls return here.
  // Being set last, it stays unset if a definition raises on the way.
  if (GUIDClass("intrange"))
    return;
  IntRangeDefineTypes();
  PatternDefineTypes();
  GenericDefineTypes();
  ArrayDefineTypes();
  GUIDSetClass(nullptr, "intrange");
}

/* ---- Units ---------------------------------------------------------------------------- */

XObject ValueKindNew(const ValueKindUnit *unit) {
  void *record = StdAlloc(unit->recordSize);
  // The record is armed until an object owns it, so the caller must have a frame open, as
  // AllocateValue does.
  CkptArm2PS(0, StdFreeArm, record, unit->recordSize);
  if (unit->init)
    unit->init(record);
  XObject object = XObjectAllocate(unit->type, record, &kValue2IID);
  // A missing object is turned into a raised failure, so callers use the result without a test.
  if (!object)
    CkptRecover(KXe_FAILED);
  return object;
}

namespace {

XObject AllocateValue(void *data, Server *) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return nullptr;
  }
  XObject object = ValueKindNew((const ValueKindUnit *)data);
  CkptEnd();
  return object;
}

XObject AllocateConverter(void *data, Server *) {
  // Converters carry no record, hence the null data.
  return XObjectAllocate(((const ValueKindUnit *)data)->converter, nullptr, nullptr);
}

void Register(const char *cls, const char *name, HostAllocFunc alloc, ValueKindUnit *unit) {
  // ValueKindStop does not take the registration back, so a unit that starts again finds its name
  // here and leaves it.
  if (HostLookupServer(cls, name, 0))
    return;
  if (!HostAddBuiltIn(cls, name, alloc, unit))
    CkptRecover(KXe_FAILED);
}

/* Armed on a failed first start: the count goes back to 0. */
void Unstarted(void *unit) { ((ValueKindUnit *)unit)->count = 0; }

}  // namespace

// Counts the starts of a unit; only the first does the work, and each successful one needs a
// ValueKindStop. For example, two starts and one stop leave the count at 1 and the unit running.
int32_t ValueKindStart(ValueKindUnit *unit) {
  if (unit->count > 0) {
    unit->count++;
    return 1;
  }
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  // Set before the dependencies start, so that a start which comes back to this unit meanwhile
  // only counts. Unstarted resets it if a later step fails.
  unit->count = 1;
  CkptArm1(0, Unstarted, unit);
  CkptStartUnit(ExoTypeStartup, ExoTypeShutdown);
  if (unit->dependStart) {
    if (!unit->dependStart())
      CkptRecover(KXe_STARTUPFAILED);
    // Armed only once the dependency has started, so a failure before that does not stop something
    // that never ran.
    CkptArm0(0, unit->dependStop);
  }
  ValueKindsDefineTypes();
  Register("value2", unit->server, AllocateValue, unit);
  Register("valueconversion", unit->converter, AllocateConverter, unit);
  CkptEnd();
  return 1;
}

void ValueKindStop(ValueKindUnit *unit) {
  // A stop without a matching start is ignored, and the count never falls below 0. The last stop
  // ends the dependency before the type system, the reverse of the starting order.
  if (unit->count <= 0 || --unit->count > 0)
    return;
  if (unit->dependStop)
    unit->dependStop();
  ExoTypeShutdown();
}

/* ---- Shared slots ------------------------------------------------------------------------- */

int32_t ValueKindObjectStorage(XObject) { return EXO_STORE_OBJECT; }
XObject ValueKindNoWrapped(XObject) { return nullptr; }

KxResult ValueKindGiveName(const char *name, const char **out) {
  if (!out)
    return KXe_FAILED;
  *out = name;
  return 0;
}

/* ---- Other value objects -------------------------------------------------------------------- */

void *ValueKindRecord(XObject object, const char *kind) {
  XObject p = object;
  // Goes through any chain of translators to the innermost object, since that is the one whose
  // type name and record are wanted.
  while (XObject inner = XTransOther(p))
    p = inner;
  const char *type = XObjectType(p);
  if (!type || strcmp(type, kind) != 0)
    return nullptr;
  return ValueInstanceData(p);
}

KxResult ValueKindTypeName(XObject object, const char **out) {
  *out = nullptr;
  if (!object)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  XObject two = XObjectQuery(object, &kValue2IID);
  if (!two)
    CkptThrow(KXe_NOINTERFACE);
  CkptArm1(1, ValueKindReleaseArm, two);
  KxResult rc = 0;
  // A value object of this library has its type at hand in its head; any other implementation is
  // asked through its type name slot.
  if (ValueObjHead *peer = ValueObjPeer(two)) {
    *out = peer->type->name;
  } else {
    const char *name = nullptr;
    rc = XCOM_METHOD(two, VALUE2_SLOT_TYPE, Value2TypeNameFunc)(two, &name);
    if (rc >= 0)
      *out = name;
  }
  CkptEnd();
  // A success without a name becomes a failure, so a result of 0 or more guarantees that out is
  // set.
  if (rc >= 0 && !*out)
    rc = KXe_FAILED;
  return rc;
}

// Gives -1 for a null name and for a name no type is registered under.
int32_t ValueKindStorage(const char *name) {
  if (!name)
    return -1;
  ExoType *type = ExoTypeLookup(0, name);
  if (!type)
    return -1;
  return (int32_t)(intptr_t)type->info(type, nullptr, EXO_I_STORAGE, nullptr);
}

// Looks up the converter by the two type names. A pair without one ends as KXe_FAILED, raised
// inside the frame and returned as a code.
KxResult ValueKindConvert(XObject from, const char *fromName, XObject to, const char *toName) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  XObject server = ValueObjConversion(fromName, toName);
  if (!server)
    CkptThrow(KXe_FAILED);
  CkptArm1(1, ValueKindReleaseArm, server);
  XObject conv = XObjectMorph(server, &kValueConversionIID);
  CkptArm1(1, ValueKindReleaseArm, conv);
  KxResult rc = XCOM_METHOD(conv, VALUECONVERSION_SLOT_CONVERT, ValueConversionConvertFunc)(
      conv, from, fromName, to, toName);
  CkptEnd();
  return rc;
}

namespace {

/* The reader of DStringRead over value2 slot 13. */
KxResult ReadValueText(void *user, char *buffer, int32_t size) {
  // ValueKindGetText passes the value2 interface as the user pointer.
  XObject two = (XObject)user;
  return XCOM_METHOD(two, VALUE2_SLOT_GETSTRING, Value2GetStringFunc)(two, buffer, size);
}

}  // namespace

/* Calls f with the value2 interface of object inside a frame; its answer, or the failure. */
template <class F> static KxResult WithValue2(XObject object, F f) {
  if (!object)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  XObject two = XObjectMorph(object, &kValue2IID);
  CkptArm1(1, ValueKindReleaseArm, two);
  KxResult rc = f(two);
  CkptEnd();
  return rc;
}

KxResult ValueKindGetText(XObject object, DString *ds) {
  return WithValue2(object, [ds](XObject two) { return DStringRead(ds, ReadValueText, two, 0); });
}

KxResult ValueKindCopy(XObject to, XObject from) {
  // WithValue2 checks only the object it opens, which is the target here, so the source is checked
  // separately.
  if (!from)
    return KXe_BADARG;
  return WithValue2(to, [from](XObject two) {
    return XCOM_METHOD(two, VALUE2_SLOT_COPY, Value2CopyFunc)(two, from);
  });
}

KxResult ValueKindSetText(XObject to, const char *text) {
  return WithValue2(to, [text](XObject two) {
    return XCOM_METHOD(two, VALUE2_SLOT_SETSTRING, Value2SetStringFunc)(two, text);
  });
}

KxResult ValueKindClone(XObject object, XObject *out) {
  *out = nullptr;
  return WithValue2(object, [out](XObject two) {
    return XCOM_METHOD(two, VALUE2_SLOT_CLONE, Value2CloneFunc)(two, out);
  });
}

// Takes over the caller's reference to object, whatever the outcome, and returns a new one to its
// value2 interface.
XObject ValueKindValue2(XObject object) {
  if (!object)
    return nullptr;
  if (CKPT_BEGIN()) {
    // Released before the failure is passed on, because control may not come back from
    // CkptPropagate.
    XObjectRelease(object);
    CkptPropagate();
    return nullptr;
  }
  XObject two = XObjectMorph(object, &kValue2IID);
  CkptEnd();
  XObjectRelease(object);
  return two;
}

XObject ValueKindNewOf(ExoType *type) { return type ? ValueKindValue2(NewExoValueToExport(type)) : nullptr; }

// A null or unknown name gives null without raising, as ValueKindNewOf tests the type first.
XObject ValueKindNewValue(const char *name) { return ValueKindNewOf(name ? ExoTypeLookup(0, name) : nullptr); }
