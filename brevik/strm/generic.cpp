/*
** Generic values: the "generic" value kind, which holds (a reference to)
** one value object of any type, or nothing, and its conversion server
** "generic.conversion" between generic values and values of every type.
**
** The record holds the held value's value2 interface with one reference.
** Copies and conversions always hold clones; only set object stores the
** object it is given.
*/
#include <string.h>

#include "brevik/heap.h"
#include "brevik/value.h"
#include "valkindint.h"
#include "valueint.h"

namespace {

const char kTypeName[] = "generic";
const char kConvertTypeName[] = "generic.conversion";
const char kValueName[] = "+generic";

struct Generic {
  XObject held; /* value2, one reference; null when empty */
};

Generic *GenericOf(XObject object) { return (Generic *)ValueKindRecord(object, kTypeName); }
inline Generic *Self(XObject self) { return (Generic *)ValueInstanceData(self); }

/* Holds value (its reference taken over), releasing what was held. */
void Hold(Generic *g, XObject value) {
  XObject old = g->held;
  g->held = value;
  XObjectRelease(old);
}

void GenericRef(void *data, int32_t first) {
  Generic *g = (Generic *)data;
  if (first || !g)
    return;
  XObjectRelease(g->held);
  FreeHeap(g, sizeof *g);
}

/* The plug-in host must be running already: this unit does not start it. */
ValueKindUnit gUnit = {kTypeName, kTypeName, sizeof(Generic), nullptr, kConvertTypeName, nullptr, nullptr, 0};

/* A clone of value (its value2 interface, one reference) into *out; the failure or 0x80000000 for none. */
KxResult CloneValue(XObject value, XObject *out) {
  *out = nullptr;
  XObject clone = nullptr;
  KxResult rc = ValueKindClone(value, &clone);
  if (rc < 0) {
    XObjectRelease(clone);
    return rc;
  }
  if (!clone)
    return KXe_FAILED;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  XObject two = ValueKindValue2(clone);
  CkptEnd();
  *out = two;
  return 0;
}

/* ---- value2 ---------------------------------------------------------------------------- */

KxResult V2Clone(XObject self, XObject *out) {
  if (!out)
    return KXe_BADARG;
  *out = nullptr;
  Generic *g = Self(self);
  if (!g)
    return KXe_FAILED;
  if (CKPT_BEGIN()) {
    CkptSuckCode(nullptr);
    return KXe_FAILED;
  }
  XObject object = ValueKindNew(&gUnit);
  CkptArm1(0, ValueKindReleaseArm, object);
  if (g->held) {
    XObject clone = nullptr;
    if (CloneValue(g->held, &clone) < 0)
      CkptThrow(KXe_FAILED);
    Hold(Self(object), clone);
  }
  CkptEnd();
  *out = object;
  return 0;
}

KxResult V2Copy(XObject self, XObject other) {
  Generic *g = Self(self), *o = GenericOf(other);
  if (!g || !o)
    return KXe_FAILED;
  if (g == o)
    return 0;
  if (!o->held) {
    Hold(g, nullptr);
    return 0;
  }
  XObject clone = nullptr;
  if (CloneValue(o->held, &clone) < 0)
    return KXe_FAILED;
  Hold(g, clone);
  return 0;
}

KxResult V2TypeName(XObject, const char **out);
KxResult V2SubTypeName(XObject self, const char **out);

KxResult V2Compare(XObject self, XObject other, int32_t *out) {
  Generic *g = Self(self);
  const char *otherName = nullptr;
  Generic *o = nullptr;
  if (g && other && ValueKindTypeName(other, &otherName) >= 0 && ValueKindSameName(otherName, kValueName))
    o = GenericOf(other);
  if (!g || !o)
    return KXe_FAILED;
  int32_t d = 0;
  if (g->held != o->held) {
    const char *a = nullptr, *b = nullptr;
    if (!g->held || !o->held || ValueKindTypeName(g->held, &a) < 0 || ValueKindTypeName(o->held, &b) < 0)
      return KXe_FAILED;
    if (strcmp(a, b) == 0) {
      KxResult rc = XCOM_METHOD(g->held, VALUE2_SLOT_COMPARE, Value2CompareObjFunc)(g->held, o->held, &d);
      if (rc < 0)
        return rc;
    } else {
      d = ComparePointers(g->held, o->held);
    }
  }
  if (out)
    *out = d;
  return d ? 1 : 0;
}

KxResult V2TypeName(XObject, const char **out) { return ValueKindGiveName(kValueName, out); }

KxResult V2SubTypeName(XObject self, const char **out) {
  if (!out)
    return KXe_FAILED;
  *out = nullptr;
  Generic *g = Self(self);
  if (!g || !g->held)
    return KXe_NOTIMPL;
  return ValueKindTypeName(g->held, out);
}

/* ---- ValueReference --------------------------------------------------------------------- */

int32_t RefIsSet(XObject self) {
  Generic *g = Self(self);
  return g && g->held ? 0 : 1;
}

KxResult RefGet(XObject self, XObject *out) {
  if (!out)
    return KXe_BADARG;
  Generic *g = Self(self);
  *out = g && g->held ? XObjectAddRef(g->held) : nullptr;
  return *out ? 0 : KXe_FAILED;
}

/*
** What object stands for: a generic stands for the value it holds, unwrapped
** in turn; null for a generic that holds nothing; any other object (or one
** whose type name cannot be read) stands for itself.  *loops is set when the
** walk meets self (holding it would make a cycle of references).
*/
XObject Unwrap(XObject object, const Generic *self, bool *loops) {
  *loops = false;
  while (object) {
    const char *name = nullptr;
    if (ValueKindTypeName(object, &name) < 0 || !ValueKindSameName(name, kValueName))
      return object;
    Generic *g = GenericOf(object);
    if (!g)
      return nullptr;
    if (g == self) {
      *loops = true;
      return nullptr;
    }
    object = g->held;
  }
  return nullptr;
}

KxResult RefSet(XObject self, XObject object) {
  Generic *g = Self(self);
  if (!g)
    return KXe_FAILED;
  if (!object) {
    if (!g->held)
      return KXe_BADARG;
    Hold(g, nullptr);
    return 0;
  }
  if (CKPT_BEGIN())
    return CkptLatchCode();
  XObject two = XObjectMorph(object, &kValue2IID);
  CkptArm1(0, ValueKindReleaseArm, two);
  bool loops = false;
  bool something = Unwrap(two, g, &loops) != nullptr;
  if (loops)
    CkptThrow(KXe_BADARG); /* a generic cannot hold itself, even through others */
  CkptEnd();
  Hold(g, something ? two : nullptr);
  if (!something)
    XObjectRelease(two);
  return g->held ? 0 : KXe_FAILED;
}

#define M(f) (XCOMMethod)(f)

XCOMMethod gValue2[16] = {
    nullptr, nullptr, nullptr, M(V2Clone),
    M(V2Copy), M(V2Compare), M(ValueKindObjectStorage), M(V2TypeName),
    M(V2SubTypeName), VALUE2_NI(9), VALUE2_NI(10), VALUE2_NI(11),
    VALUE2_NI(12), VALUE2_NI(13), VALUE2_NI(14), M(ValueKindNoWrapped),
};
XCOMMethod gReference[6] = {nullptr, nullptr, nullptr, M(RefIsSet), M(RefGet), M(RefSet)};

/* ---- Conversions ---------------------------------------------------------------------------- */

KxResult ConvTest(XObject, const char *from, const char *to) {
  if (!from || !to)
    return 1;
  return strcmp(from, kValueName) == 0 || strcmp(to, kValueName) == 0 ? 0 : 1;
}

/* The type name of the value a generic holds, or null. */
const char *HeldName(const Generic *g) {
  const char *name = nullptr;
  if (g && g->held && ValueKindTypeName(g->held, &name) >= 0)
    return name;
  return nullptr;
}

/* From a generic into a value of another type (its name read from the object). */
KxResult ConvertOut(Generic *from, XObject to) {
  const char *toName = nullptr;
  if (ValueKindTypeName(to, &toName) < 0)
    return KXe_FAILED;
  const char *heldName = HeldName(from);
  if (heldName) {
    if (strcmp(heldName, toName) == 0)
      return ValueKindCopy(to, from->held);
    return ValueKindConvert(from->held, heldName, to, toName);
  }
  /* Nothing held: the to value takes its type's default. */
  if (CKPT_BEGIN())
    return CkptLatchCode();
  XObject fresh = ValueKindNewValue(toName);
  if (!fresh)
    CkptThrow(KXe_FAILED);
  CkptArm1(1, ValueKindReleaseArm, fresh);
  KxResult rc = ValueKindCopy(to, fresh);
  CkptEnd();
  return rc;
}

KxResult ConvConvert(XObject, XObject from, const char *fromName, XObject to, const char *toName) {
  if (!from || !fromName || !to || !toName)
    return KXe_FAILED;
  bool fromGeneric = strcmp(fromName, kValueName) == 0;
  bool toGeneric = strcmp(toName, kValueName) == 0;
  if (fromGeneric && toGeneric) {
    Generic *f = GenericOf(from), *t = GenericOf(to);
    if (!f || !t)
      return KXe_FAILED;
    const char *heldName = HeldName(f);
    XObject copy = nullptr;
    if (heldName) {
      if (CKPT_BEGIN())
        return CkptLatchCode();
      XObject fresh = ValueKindNewValue(heldName);
      if (!fresh)
        CkptThrow(KXe_FAILED);
      CkptArm1(0, ValueKindReleaseArm, fresh);
      KxResult rc = ValueKindCopy(fresh, f->held);
      if (rc < 0)
        CkptThrow(rc);
      copy = fresh;
      CkptEnd();
    }
    Hold(t, copy);
    return 0;
  }
  if (fromGeneric) {
    Generic *f = GenericOf(from);
    return f ? ConvertOut(f, to) : KXe_FAILED;
  }
  if (toGeneric) {
    Generic *t = GenericOf(to);
    if (!t)
      return KXe_FAILED;
    XObject clone = nullptr;
    if (CloneValue(from, &clone) < 0)
      return KXe_FAILED;
    Hold(t, clone);
    return 0;
  }
  return KXe_FAILED;
}

XCOMMethod gConvert[5] = {nullptr, nullptr, nullptr, M(ConvTest), M(ConvConvert)};

}  // namespace

void GenericDefineTypes(void) {
  XCOMDefineObject(kTypeName, GenericRef);
  XCOMAddInterface(kTypeName, &kValue2IID, gValue2);
  XCOMAddInterface(kTypeName, &kValueReferenceIID, gReference);
  XCOMDefineObject(kConvertTypeName, nullptr);
  XCOMAddInterface(kConvertTypeName, &kValueConversionIID, gConvert);
}

/*
** GenericExoStartup: counted start (ValueKindStart): the value types, the
** object types, the servers "generic" and "generic.conversion" of the
** running host.  Returns 1; without a running host, or when another failure
** stops the first call, the failure passes to the caller's frame (0 when
** there is none) and the count stays 0.
*/
int32_t GenericExoStartup(void) { return ValueKindStart(&gUnit); }

void GenericExoShutdown(void) { ValueKindStop(&gUnit); }

/* The file's own macros end with it (a unity build includes the next file after it). */
#undef M
