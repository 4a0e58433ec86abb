// Value objects: the "exo" object's typed access, copy, compare and math
// with read-only objects refusing every change and objects of another kind
// refused as peers; the value/value2 translators; texts; exporting values;
// the value service; vector, colour, matrix and quaternion values and
// their interface objects (matrices against numpy, quaternions against
// scipy's Rotation and Slerp); object references and pointer values; value
// arrays, object arrays and visitors; ordinals and tracks; text-encoding
// objects against iconv.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <random>
#include <thread>
#include <string>
#include <vector>

#include <brevik/attrib.h>
#include <brevik/dstring.h>
#include <brevik/exotype.h>
#include <brevik/matrix.h>
#include <brevik/matrix4.h>
#include <brevik/ordinal.h>
#include <brevik/quaternion.h>
#include <brevik/textenc.h>
#include <brevik/texthint.h>
#include <brevik/value.h>
#include <parlo/encoding.h>

#include "dbcapture.h"
#include "faultinject.h"
#include "plugsupport.h"
#include "pyoracle.h"
#include "valuetypes.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartValueTypes, StopValueTypes, true);

// The type pointer is borrowed: nothing here releases it. Tests also rely on identity, comparing
// T("integer") directly with the pointer an object reports as its type.
ExoType *T(const char *name) { return ExoTypeLookup(0, name); }
const GUID *G(const char *text) { return GUIDLookup(text); }

// An interface pointer released at the end of the scope.
struct Ref {
  // Left public so that a test can release the object early. It must then set this to null, as the
  // Visitors test does, or the destructor releases the same reference again.
  XObject p = nullptr;
  Ref() = default;
  // Takes over the reference the caller already has and adds none, so a pointer that comes with
  // its own reference can be passed straight in.
  explicit Ref(XObject o) : p(o) {}
  // Also runs with null, for instance after a query that found nothing.
  ~Ref() { XObjectRelease(p); }
  // Two copies would both release the one reference they share, so copying is ruled out.
  Ref(const Ref &) = delete;
  Ref &operator=(const Ref &) = delete;
  XObject operator->() const { return p; }
  // Lends the pointer for the length of a call; the Ref still owns the reference.
  operator XObject() const { return p; }
  // The pointer returned carries a reference of its own, which is why callers wrap it in another
  // Ref. The result may be null, so tests check p before using a slot.
  XObject q(const char *iid) const { return XObjectQuery(p, G(iid)); }
};

// Reads method i of the object's table and casts it to F. Nothing checks that F suits the slot, so
// a wrong pair compiles and calls with the wrong arguments. The object is given twice, once to
// find the method and once as its first argument: Slot<F>(o, i)(o, ...).
template <class F> F Slot(XObject o, int i) { return XCOM_METHOD(o, i, F); }

// A value of a type with an object over it.
struct Held {
  // Must stay declared before v: members are initialised in this order, and v is allocated through
  // type.
  ExoType *type;
  void *v;
  // Allocates the value directly from its type, with no object involved. Tests export objects over
  // it and then read v to see what those objects really stored.
  Held(const char *name) : type(T(name)), v(type->alloc(type)) {}
  // Declare a Held before the Refs of objects exported over it. Locals are destroyed in reverse
  // order, so the objects go first and the storage they point at goes last.
  ~Held() { type->free(type, v); }
};

// The setters hand the result code back because many tests expect a refusal. The getters below
// check for success themselves and return the number.
KxResult SetInt(XObject o, int32_t v) { return Slot<Value2SetIntValueFunc>(o, VALUE2_SLOT_SETINT)(o, v); }
KxResult SetFlt(XObject o, double v) { return Slot<Value2SetFltFunc>(o, VALUE2_SLOT_SETFLT)(o, v); }
KxResult SetStr(XObject o, const char *t) { return Slot<Value2SetStringFunc>(o, VALUE2_SLOT_SETSTRING)(o, t); }
int32_t GetInt(XObject o) {
  // Starts at a value the tests do not expect, so a call that reports success without writing
  // still shows up as a wrong number.
  int32_t v = -99;
  EXPECT_EQ(Slot<Value2GetIntFunc>(o, VALUE2_SLOT_GETINT)(o, &v), 0);
  return v;
}
double GetFlt(XObject o) {
  double v = -99;
  EXPECT_EQ(Slot<Value2GetFltFunc>(o, VALUE2_SLOT_GETFLT)(o, &v), 0);
  return v;
}
std::string Text(XObject o, bool display) {
  char b[256];
  // ValueObjEncode reports success as 1, while the slot calls above report it as 0. The display
  // argument chooses between the two texts: a distance of 2.5 reads "2.5" raw and "2.5 m" for
  // display.
  EXPECT_EQ(ValueObjEncode(o, display, b, sizeof b), 1);
  return b;
}

// ---- The exo object -----------------------------------------------------------------

TEST(ExoObject, TypedAccessByStorage) {
  Ref f(NewExoValueToExport(T("float"))), s(NewExoValueToExport(T("string"))), i(NewExoValueToExport(T("integer")));
  // Reading a float as an integer drops the fraction toward zero: 2.9 gives 2, and -2.9 below
  // gives -2 rather than the -3 that rounding down would give.
  EXPECT_EQ(SetFlt(f, 2.9), 0);
  EXPECT_EQ(GetInt(f), 2);
  EXPECT_EQ(SetFlt(f, -2.9), 0);
  EXPECT_EQ(GetInt(f), -2);
  EXPECT_EQ(SetFlt(f, 1e30), 0);
  EXPECT_EQ(GetInt(f), INT32_MAX);  // saturates, no undefined conversion
  // Text is read as a number from its leading digits: "12abc" gives 12 and the rest is ignored,
  // for the integer and the float getter alike.
  EXPECT_EQ(SetStr(s, "12abc"), 0);
  EXPECT_EQ(GetInt(s), 12);
  EXPECT_DOUBLE_EQ(GetFlt(s), 12);
  // Reading text as an integer works, but storing an integer into a text value is refused.
  EXPECT_EQ(SetInt(s, 3), (KxResult)KXe_FAILED);
  // Storing converts to the type's own storage, so the fraction is lost at the set and not at the
  // later read: 7.8 is kept as 7.
  EXPECT_EQ(SetFlt(i, 7.8), 0);
  EXPECT_EQ(GetInt(i), 7);
  // This slot returns the storage kind itself, not a result code with an out parameter.
  EXPECT_EQ(Slot<Value2StorageKindFunc>(i, VALUE2_SLOT_STORAGE)(i), EXO_STORE_INT);
  EXPECT_EQ(Slot<Value2ReservedFunc>(i, VALUE2_SLOT_RESERVED)(i), (KxResult)KXe_NOTIMPL);
  ExoType *type = nullptr;
  EXPECT_EQ(Slot<Value2TypeFunc>(i, VALUE2_SLOT_TYPE)(i, &type), 0);
  EXPECT_EQ(type, T("integer"));
  // The display parse evaluates expressions; the raw text reads back.
  EXPECT_EQ(SetStr(i, "2*3"), 0);
  EXPECT_EQ(GetInt(i), 6);
  EXPECT_EQ(Text(i, false), "6");
  char small[2];
  // The room passed is 1, which holds the terminator but not the "6" before it, so the call
  // reports a short buffer instead of giving a cut text.
  EXPECT_EQ(Slot<Value2GetStringFunc>(i, VALUE2_SLOT_GETSTRING)(i, small, 1), (KxResult)KXe_SHORTBUFFER);
}

TEST(ExoObject, CompareAndCopy) {
  Ref a(NewExoValueToExport(T("integer"))), b(NewExoValueToExport(T("integer"))), d(NewExoValueToExport(T("float")));
  SetInt(a, 3);
  SetInt(b, 5);
  // Starts at 9, which no comparison gives, so the checks below prove that order was written.
  int32_t order = 9;
  auto compare = Slot<Value2CompareObjFunc>(a, VALUE2_SLOT_COMPARE);
  // The return value says whether the two differ and order says which way: 3 against 5 returns 1
  // with order -1, and equal values return 0 with order 0. The return value alone does not tell
  // less from greater.
  EXPECT_EQ(compare(a, b, &order), 1);
  EXPECT_EQ(order, -1);
  SetInt(b, 3);
  EXPECT_EQ(compare(a, b, &order), 0);
  EXPECT_EQ(order, 0);
  // Different types of one storage compare as numbers; copy needs the same type.
  SetFlt(d, 3.0);
  // Both objects hold 3, but one is a float and the other an integer, so the call is refused as a
  // bad argument rather than answered with "equal".
  EXPECT_EQ(Slot<Value2CompareObjFunc>(d, VALUE2_SLOT_COMPARE)(d, a, &order), (KxResult)KXe_BADARG);
  SetInt(b, 8);
  // The object whose slot is called is the destination: a takes b's 8.
  EXPECT_EQ(Slot<Value2CopyFunc>(a, VALUE2_SLOT_COPY)(a, b), 0);
  EXPECT_EQ(GetInt(a), 8);
  EXPECT_EQ(Slot<Value2CopyFunc>(a, VALUE2_SLOT_COPY)(a, d), (KxResult)KXe_BADARG);
  // Clone: an independent writable copy.
  XObject c = nullptr;
  // The clone arrives with a reference for the caller, which the Ref below takes over once the
  // call is known to have succeeded.
  ASSERT_EQ(Slot<Value2CloneFunc>(a, VALUE2_SLOT_CLONE)(a, &c), 0);
  Ref clone(c);
  // Changing the clone to 1 must leave a at 8, which shows that the two do not share storage.
  SetInt(clone, 1);
  EXPECT_EQ(GetInt(a), 8);
  EXPECT_EQ(GetInt(clone), 1);
}

// Read-only objects refuse every change; a plug-in's own object is no peer.
TEST(ExoObject, ReadOnlyAndForeignPeers) {
  // Both values are declared before every object over them, so the objects are released while
  // their storage still exists.
  Held v("float"), w("float");
  *(double *)v.v = 1.5;
  // The last argument decides writability: 0 gives a read-only object, 1 a writable one. Both
  // point at the values in v and w and hold no copy.
  Ref ro(ExoValueToExport(v.type, v.v, 0)), rw(ExoValueToExport(w.type, w.v, 1));
  Ref math(ro.q(VALUEMATH_IID_TEXT)), raw(ro.q(VALUETEXTRAW_IID_TEXT)), disp(ro.q(VALUETEXTDISPLAY_IID_TEXT));
  // A read-only object still offers its math and text interfaces; the refusal comes from each
  // changing call, not from the query.
  ASSERT_TRUE(math.p && raw.p && disp.p);
  const KxResult RO = VALUE_E_READONLY;
  EXPECT_EQ(SetInt(ro, 1), RO);
  EXPECT_EQ(SetFlt(ro, 1), RO);
  EXPECT_EQ(SetStr(ro, "1"), RO);
  // The other side is a writable float, so type and peer are both acceptable and the read-only
  // state is the one reason left to refuse.
  EXPECT_EQ(Slot<Value2CopyFunc>(ro, VALUE2_SLOT_COPY)(ro, rw), RO);
  EXPECT_EQ(Slot<ValueMathStepCountFunc>(math, 3)(math, 1), RO);
  // Slot 5 adds and slot 6 multiplies, as the writable object shows further down.
  EXPECT_EQ(Slot<ValueMathNumberFunc>(math, 5)(math, 1), RO);
  EXPECT_EQ(Slot<ValueMathNumberFunc>(math, 6)(math, 2), RO);
  EXPECT_EQ(Slot<ValueMathBlendFunc>(math, 7)(math, rw, 0.5), RO);
  EXPECT_EQ(Slot<ValueTextDecodeFunc>(raw, 4)(raw, "2"), RO);
  EXPECT_EQ(Slot<ValueTextDecodeFunc>(disp, 4)(disp, "2"), RO);
  // Reads the storage directly, past the object, to show that none of the refused calls wrote
  // before returning its error.
  EXPECT_EQ(*(double *)v.v, 1.5);
  EXPECT_DOUBLE_EQ(GetFlt(ro), 1.5);

  // A foreign object offering value2 is refused as the other side.
  static XCOMMethod fake[16] = {};
  // The method table starts as zeros, so the copy and compare slots have nothing useful to call.
  // The peer has to be recognised as foreign before any value2 method of it is used.
  TestObject *foreign = new TestObject;
  foreign->Add(G(VALUE2_IID_TEXT), fake);
  Ref f(foreign->Ifc());
  int32_t order = 0;
  EXPECT_EQ(Slot<Value2CopyFunc>(rw, VALUE2_SLOT_COPY)(rw, f), (KxResult)KXe_BADARG);
  EXPECT_EQ(Slot<Value2CompareObjFunc>(rw, VALUE2_SLOT_COMPARE)(rw, f, &order), (KxResult)KXe_BADARG);
  Ref rwMath(rw.q(VALUEMATH_IID_TEXT));
  EXPECT_EQ(Slot<ValueMathBlendFunc>(rwMath, 7)(rwMath, f, 0.5), (KxResult)KXe_BADARG);
  // A null peer gives a different code from a foreign one: failed here, bad argument above.
  EXPECT_EQ(Slot<ValueMathBlendFunc>(rwMath, 7)(rwMath, nullptr, 0.5), (KxResult)KXe_FAILED);
  // The writable one changes: math, blend, decode.
  EXPECT_EQ(Slot<ValueMathNumberFunc>(rwMath, 5)(rwMath, 2), 0);
  EXPECT_EQ(Slot<ValueMathNumberFunc>(rwMath, 6)(rwMath, 3), 0);
  // The new float starts at 0: adding 2 gives 2, and multiplying by 3 gives 6.
  EXPECT_DOUBLE_EQ(*(double *)w.v, 6);
  // A read-only object is accepted as the source of a blend, since it is just read.
  EXPECT_EQ(Slot<ValueMathBlendFunc>(rwMath, 7)(rwMath, ro, 0.5), 0);
  // Halfway from 6 to the 1.5 held by ro: 6 + (1.5 - 6) * 0.5 = 3.75.
  EXPECT_DOUBLE_EQ(*(double *)w.v, 3.75);
  EXPECT_EQ(Slot<ValueMathDetentFunc>(rwMath, 4)(rwMath), 0);
}

TEST(ExoObject, TextsAndDecoding) {
  Ref i(NewExoValueToExport(T("integer"))), m(NewExoValueToExport(T("matrix3"))), d(NewExoValueToExport(T("distance")));
  // ValueObjDecode reports success as 1, like ValueObjEncode, and with display set it evaluates
  // the expression.
  EXPECT_EQ(ValueObjDecode(i, 1, "2*3"), 1);
  EXPECT_EQ(GetInt(i), 6);
  // Mixed units are reduced to metres before storing: 2 m + 50 cm becomes 2.5. The raw text then
  // shows the bare number and the display text adds the unit.
  EXPECT_EQ(ValueObjDecode(d, 1, "2 m + 50 cm"), 1);
  EXPECT_DOUBLE_EQ(GetFlt(d), 2.5);
  EXPECT_EQ(Text(d, false), "2.5");
  EXPECT_EQ(Text(d, true), "2.5 m");
  DString ds;
  DStringInit(&ds);
  EXPECT_EQ(ValueObjEncodeDS(d, 1, &ds), 1);
  EXPECT_STREQ(DStringString(&ds), "2.5 m");
  DStringFree(&ds);
  // Matrices have no text: neither interface gives one.
  char b[64];
  // The helper returns 0 for "no text", whereas the raw interface's own slots below answer with
  // error codes: failed for encoding and not implemented for decoding.
  EXPECT_EQ(ValueObjEncode(m, 1, b, sizeof b), 0);
  Ref raw(m.q(VALUETEXTRAW_IID_TEXT));
  EXPECT_EQ(Slot<ValueTextEncodeFunc>(raw, 3)(raw, b, sizeof b), (KxResult)KXe_FAILED);
  EXPECT_EQ(Slot<ValueTextDecodeFunc>(raw, 4)(raw, "1"), (KxResult)KXe_NOTIMPL);
  EXPECT_EQ(ExoTypeSupportsStrings(T("matrix3")), 1);  // the interfaces are there, the text is not
  EXPECT_EQ(ExoTypeSupportsStrings(T("objref")), 0);
  EXPECT_EQ(ExoTypeSupportsStrings(T("float")), 1);
}

TEST(ExoObject, ExportAndExtract) {
  Held v("integer");
  Ref o(ExoValueToExport(v.type, v.v, 1));
  EXPECT_STREQ(XObjectType(o), "exo");
  // Extracting gives back the very address that was exported, not a copy.
  EXPECT_EQ(ExoValueExtract(nullptr, o), v.v);
  // For an object that is not an exo object, extraction falls back to the object pointer itself. A
  // caller therefore cannot take a non-null result as proof that it got a value.
  Ref other(DynAttrSubAlloc(nullptr));
  EXPECT_EQ(ExoValueExtract(nullptr, other), (void *)other.p);
  // A write through the object lands in the storage under it, as the direct read below shows.
  SetInt(o, 42);
  EXPECT_EQ(*(int32_t *)v.v, 42);
  // The type is required: a null type gives null, while a null value, tried next, is accepted.
  EXPECT_EQ(ExoValueToExport(nullptr, v.v, 1), nullptr);
  // A null value: a fresh owned one.
  Ref fresh(ExoValueToExport(T("float"), nullptr, 1));
  EXPECT_EQ(SetFlt(fresh, 2), 0);
}

TEST(ExoObject, TranslatorsBetweenValueAndValue2) {
  Ref a(NewExoValueToExport(T("integer"))), b(NewExoValueToExport(T("integer")));
  Ref oldA(a.q(VALUE_OLD_IID_TEXT)), oldB(b.q(VALUE_OLD_IID_TEXT));
  ASSERT_TRUE(oldA.p && oldB.p);
  // The older interface numbers its slots differently but takes the same arguments, so the value2
  // function type fits here.
  EXPECT_EQ(Slot<Value2SetIntValueFunc>(oldA, 8)(oldA, 11), 0);  // "value" slot 8 is value2's 10
  EXPECT_EQ(GetInt(a), 11);
  // Both sides are translators, so the copy has to find the exo objects behind them for the two to
  // count as peers. The 11 goes from a to b.
  EXPECT_EQ(Slot<Value2CopyFunc>(oldB, 4)(oldB, oldA), 0);  // peers through the translator
  EXPECT_EQ(GetInt(b), 11);
  // And back: value2 over an object that offers only "value".
  static XCOMMethod oldMethods[14] = {};
  // The table is filled after Add, which works only because the object goes on using this table
  // and not a copy taken at that point.
  TestObject *t = new TestObject;
  t->Add(G(VALUE_OLD_IID_TEXT), oldMethods);
  // The plus sign turns the lambda into a plain function pointer that can be cast to the slot
  // type. That needs a lambda with no captures, so the test object is found through self instead.
  oldMethods[8] = (XCOMMethod) + [](XObject self, int32_t v) -> KxResult {
    TestObject::Of(self)->marker = v;
    return 0;
  };
  Ref foreign(t->Ifc());
  // The object has no value2 of its own, so what comes back is the translator. Setting 77 through
  // it must end in slot 8 of the table above, which stores it in marker.
  Ref two(foreign.q(VALUE2_IID_TEXT));
  ASSERT_NE(two.p, nullptr);
  EXPECT_EQ(SetInt(two, 77), 0);
  EXPECT_EQ(t->marker, 77);
  ExoType *type = nullptr;
  // The translator has no exo type to report for an object that offers just the older interface,
  // so this slot is not implemented there.
  EXPECT_EQ(Slot<Value2TypeFunc>(two, VALUE2_SLOT_TYPE)(two, &type), (KxResult)KXe_NOTIMPL);
  EXPECT_EQ(Slot<Value2CopyFunc>(two, VALUE2_SLOT_COPY)(two, nullptr), (KxResult)KXe_FAILED);
}

// ---- The value service -----------------------------------------------------------------

TEST(ValueService, Slots) {
  XObject global = XObjectAllocate("global", nullptr, nullptr);
  // g must come before svc in this declaration, since svc is queried from it. It also takes over
  // the reference made by the allocation above.
  Ref g(global), svc(g.q(VALUESERVICE_IID_TEXT));
  ASSERT_NE(svc.p, nullptr);
  using FrameFn = double (*)(XObject, double);
  using FpsFn = double (*)(XObject, double, double);
  // Converts seconds to frames at 30 per second and snaps results very close to a whole frame.
  // 0.99999 * 30 is 29.9997 and becomes exactly 30, while 1.01666 * 30 is 30.4998 and keeps its
  // fraction.
  EXPECT_EQ(Slot<FrameFn>(svc, 12)(svc, 1.0), 30);
  EXPECT_DOUBLE_EQ(Slot<FrameFn>(svc, 12)(svc, 1.01666), 1.01666 * 30);
  EXPECT_EQ(Slot<FrameFn>(svc, 12)(svc, 0.99999), 30);
  // A zero as the last argument gives 0, not an infinity from a division.
  EXPECT_EQ(Slot<FpsFn>(svc, 15)(svc, 10, 0), 0);
  // Multiplies time by rate: 2 * 24 = 48.
  EXPECT_EQ(Slot<FpsFn>(svc, 14)(svc, 2, 24), 48);
  XObject made = nullptr;
  using CreateFn = KxResult (*)(XObject, const char *, XObject *);
  {
    // The inner scope limits the capture to the one lookup that is meant to fail, which both
    // returns an error and logs a message.
    DbCapture cap(1);
    EXPECT_EQ(Slot<CreateFn>(svc, 6)(svc, "+nosuchkind", &made), (KxResult)KXe_NOTFOUND);
    EXPECT_TRUE(cap.contains("exotype +nosuchkind not found"));
  }
  ASSERT_EQ(Slot<CreateFn>(svc, 6)(svc, "percent", &made), 0);
  Ref pct(made);
  // The percent type stores a fraction, so "50 %" is kept as 0.5.
  EXPECT_EQ(ValueObjDecode(pct, 1, "50 %"), 1);
  EXPECT_DOUBLE_EQ(GetFlt(pct), 0.5);
  int32_t storage = 0;
  using StorageFn = KxResult (*)(XObject, const char *, int32_t *);
  EXPECT_EQ(Slot<StorageFn>(svc, 7)(svc, "string", &storage), 0);
  EXPECT_EQ(storage, EXO_STORE_TEXT);
  // The entry with a null name ends the list; without it a search for a missing number would run
  // past the array.
  static const TextHint hints[] = {{1, "one"}, {2, "two"}, {0, nullptr}};
  char b[8];
  using EncodeFn = KxResult (*)(XObject, int32_t, const TextHint *, char *, int32_t);
  EXPECT_EQ(Slot<EncodeFn>(svc, 4)(svc, 2, hints, b, sizeof b), 0);
  EXPECT_STREQ(b, "two");
  // "two" needs four bytes with its terminator, so a room of 2 is reported as too short.
  EXPECT_EQ(Slot<EncodeFn>(svc, 4)(svc, 2, hints, b, 2), (KxResult)KXe_SHORTBUFFER);
  TextHint *copy = nullptr;
  using DupFn = KxResult (*)(XObject, const TextHint *, TextHint **);
  // The copy belongs to the caller and goes back through slot 9 below, not through free or delete.
  EXPECT_EQ(Slot<DupFn>(svc, 8)(svc, hints, &copy), 0);
  EXPECT_STREQ(copy[1].name, "two");
  Slot<KxResult (*)(XObject, TextHint *)>(svc, 9)(svc, copy);
  EXPECT_EQ(Slot<KxResult (*)(XObject)>(svc, 3)(svc), (KxResult)KXe_NOTIMPL);
  // Slot 10 answers 1 for an infinite float.
  EXPECT_EQ(Slot<int32_t (*)(XObject, float)>(svc, 10)(svc, INFINITY), 1);
  // A type paired with itself has no conversion entry, so null here means "nothing to convert".
  EXPECT_EQ(ValueConversionFind("distance", "distance"), nullptr);
}

// ---- Vectors and colours -----------------------------------------------------------------

TEST(VectorValues, TextParseCompare) {
  Held v("float3");
  double *x = (double *)v.v;
  // The negative zero checks that the text comes out as "0.0" without a sign. The 1 checks that a
  // whole number keeps its decimal.
  x[0] = 1, x[1] = 2.5, x[2] = -0.0;
  char b[64];
  EXPECT_EQ(ExoEncode(v.type, v.v, 1, b, sizeof b), 1);
  EXPECT_STREQ(b, "1.0 2.5 0.0");
  ExoTextBuffer tb = {b, 10};
  EXPECT_EQ(v.type->info(v.type, v.v, EXO_I_DISPLAY, &tb), nullptr);  // 11 characters do not fit 10
  // Fewer numbers than components are accepted: "7 8" sets the first two and the call still
  // reports success with 0.
  EXPECT_EQ(v.type->method(v.type, v.v, EXO_M_PARSERAW, (void *)"7 8"), 0);
  EXPECT_EQ(x[0], 7);
  EXPECT_EQ(x[1], 8);
  EXPECT_EQ(x[2], 0);  // left as it was
  double mine[3] = {1, 2, 3}, other[3] = {1, 5, 0};
  // The sign runs opposite to strcmp: 1 means that this value comes before the argument. The first
  // difference is 2 against 5, so {1, 2, 3} gives 1 against {1, 5, 0}, and the swapped call gives
  // -1.
  EXPECT_EQ(v.type->method(v.type, mine, EXO_M_COMPARE, other), 1);
  EXPECT_EQ(v.type->method(v.type, other, EXO_M_COMPARE, mine), -1);
  EXPECT_EQ(v.type->method(v.type, mine, EXO_M_COMPARE, mine), 0);
  ExoType *c = T("color");
  double rgb[3] = {0, 0, 0}, g = 0.5;
  // A component is set by passing its id as the method, with a pointer to a double. Colours accept
  // the green id and return 1, but refuse the y id below with -1.
  EXPECT_EQ(c->method(c, rgb, EXO_I_GREEN, &g), 1);
  EXPECT_EQ(rgb[1], 0.5);
  EXPECT_EQ(c->method(c, rgb, EXO_I_Y, &g), -1);
  EXPECT_EQ(c->method(c, rgb, 7, nullptr), -1);  // no steps
}

TEST(VectorValues, ArrayObjects) {
  Ref o(NewExoValueToExport(T("distance3")));
  Ref arr(o.q(VALUEARRAY_IID_TEXT));
  ASSERT_NE(arr.p, nullptr);
  // The interface object's type name tells the writable form from the read-only one, "vector.ro",
  // checked further down.
  EXPECT_STREQ(XObjectType(arr), "vector.rw");
  const char *name = nullptr;
  EXPECT_EQ(Slot<ValueArrayNameFunc>(arr, 4)(arr, &name), 0);
  // The name is that of the element type, "distance", not of the whole "distance3".
  EXPECT_STREQ(name, "distance");
  // Append fills the components in order. The vector has a fixed size of three, so the fourth
  // append is out of range instead of making it grow.
  auto append = Slot<ValueArrayAppendFltFunc>(arr, 9);
  EXPECT_EQ(append(arr, 1), 0);
  EXPECT_EQ(append(arr, 2), 0);
  EXPECT_EQ(append(arr, 3), 0);
  EXPECT_EQ(append(arr, 4), VALUE_E_RANGE);
  double d = 0;
  EXPECT_EQ(Slot<ValueArrayGetFltFunc>(arr, 13)(arr, 2, &d), 0);
  EXPECT_EQ(d, 3);
  EXPECT_EQ(Slot<ValueArrayGetFltFunc>(arr, 13)(arr, 3, &d), VALUE_E_RANGE);
  // Reset clears the components and moves the append position back to the start. The next append
  // therefore lands at index 0, and the text reads "9.0 0.0 0.0" with no trace of the earlier 2
  // and 3.
  EXPECT_EQ(Slot<ValueArrayResetFunc>(arr, 16)(arr), 0);
  EXPECT_EQ(append(arr, 9), 0);
  EXPECT_EQ(Slot<ValueArrayGetFltFunc>(arr, 13)(arr, 0, &d), 0);
  EXPECT_EQ(d, 9);
  EXPECT_EQ(Text(o, false), "9.0 0.0 0.0");
  // The interface object sends other queries back to the value object.
  Ref back(arr.q(VALUE2_IID_TEXT));
  // The same pointer is expected, not merely an object that acts the same.
  EXPECT_EQ(back.p, o.p);
  Held h("float3");
  Ref ro(ExoValueToExport(h.type, h.v, 0)), roArr(ro.q(VALUEARRAY_IID_TEXT));
  EXPECT_STREQ(XObjectType(roArr), "vector.ro");
  EXPECT_EQ(Slot<ValueArrayAppendFltFunc>(roArr, 9)(roArr, 1), VALUE_E_READONLY);
  EXPECT_EQ(Slot<ValueArraySetFltFunc>(roArr, 20)(roArr, 0, 1), VALUE_E_READONLY);
  EXPECT_EQ(Slot<ValueArrayResetFunc>(roArr, 16)(roArr), VALUE_E_READONLY);
}

// ---- Matrices and quaternions against numpy and scipy -------------------------------------

// n random 3x3 and 4x4 matrices (well conditioned) and unit quaternions.
struct Samples {
  std::vector<Matrix> m3;
  std::vector<Matrix4> m4;
  std::vector<Quaternion> q;
  explicit Samples(int n) {
    // The fixed seed gives the same samples in every run, so a failure can be repeated. Changing
    // the order of the draws below changes all samples after that point.
    std::mt19937_64 rng(23);
    std::uniform_real_distribution<double> u(-1, 1);
    for (int k = 0; k < n; k++) {
      Matrix a;
      Matrix4 b;
      // The 3 is added where i is 0, 4 or 8, the diagonal. Each diagonal entry is then at least 2,
      // which keeps the matrix away from singular and the inverse accurate enough for the tight
      // tolerance. The 4x4 loop does the same at 0, 5, 10 and 15.
      for (int i = 0; i < 9; i++)
        a.m[i / 3][i % 3] = u(rng) + (i % 4 == 0 ? 3 : 0);
      for (int i = 0; i < 16; i++)
        b.m[i / 4][i % 4] = u(rng) + (i % 5 == 0 ? 3 : 0);
      // Values in braces are evaluated from left to right, so the four draws fall to x, y, z and w
      // in a fixed order.
      Quaternion r = {u(rng), u(rng), u(rng), u(rng)};
      QuaternionNormalize(&r, &r);
      m3.push_back(a);
      m4.push_back(b);
      q.push_back(r);
    }
  }
};

TEST(MatrixValues, InvertAndComposeMatchNumpy) {
  const int n = 20;
  // Twice n, because each round uses a pair: sample 2k and sample 2k + 1.
  Samples s(2 * n);
  Ref o3(NewExoValueToExport(T("matrix3"))), o4(NewExoValueToExport(T("matrix4")));
  Ref mv3(o3.q(MATRIXVALUE_IID_TEXT)), mv4(o4.q(MATRIXVALUE_IID_TEXT));
  ASSERT_TRUE(mv3.p && mv4.p);
  std::string input;
  // Results are collected in the order in which the script prints them: inverse and product of the
  // 3x3 pair, then inverse and product of the 4x4 pair. Changing one side's order means changing
  // the other's too.
  std::vector<double> ours;
  for (int k = 0; k < n; k++) {
    const Matrix &a = s.m3[2 * k], &b = s.m3[2 * k + 1];
    const Matrix4 &c = s.m4[2 * k], &d = s.m4[2 * k + 1];
    // Each round sends 9 + 9 + 16 + 16 = 50 numbers, the row width the script reshapes its input
    // to.
    AppendNumbers(&input, &a.m[0][0], 9);
    AppendNumbers(&input, &b.m[0][0], 9);
    AppendNumbers(&input, &c.m[0][0], 16);
    AppendNumbers(&input, &d.m[0][0], 16);
    Matrix r3;
    Matrix4 r4;
    Slot<ValueMatrixFunc>(mv3, MATRIXVALUE_SLOT_SET3)(mv3, (void *)&a);
    EXPECT_EQ(Slot<ValueMatrixOpFunc>(mv3, MATRIXVALUE_SLOT_INVERT)(mv3), 0);
    Slot<ValueMatrixFunc>(mv3, MATRIXVALUE_SLOT_GET3)(mv3, &r3);
    ours.insert(ours.end(), &r3.m[0][0], &r3.m[0][0] + 9);
    // Set again because the inversion above replaced the value in place.
    Slot<ValueMatrixFunc>(mv3, MATRIXVALUE_SLOT_SET3)(mv3, (void *)&a);
    Slot<ValueMatrixFunc>(mv3, MATRIXVALUE_SLOT_COMPOSE3)(mv3, (void *)&b);
    Slot<ValueMatrixFunc>(mv3, MATRIXVALUE_SLOT_GET3)(mv3, &r3);
    ours.insert(ours.end(), &r3.m[0][0], &r3.m[0][0] + 9);
    Slot<ValueMatrixFunc>(mv4, MATRIXVALUE_SLOT_SET4)(mv4, (void *)&c);
    EXPECT_EQ(Slot<ValueMatrixOpFunc>(mv4, MATRIXVALUE_SLOT_INVERT)(mv4), 0);
    Slot<ValueMatrixFunc>(mv4, MATRIXVALUE_SLOT_GET4)(mv4, &r4);
    ours.insert(ours.end(), &r4.m[0][0], &r4.m[0][0] + 16);
    Slot<ValueMatrixFunc>(mv4, MATRIXVALUE_SLOT_SET4)(mv4, (void *)&c);
    Slot<ValueMatrixFunc>(mv4, MATRIXVALUE_SLOT_COMPOSE4)(mv4, (void *)&d);
    Slot<ValueMatrixFunc>(mv4, MATRIXVALUE_SLOT_GET4)(mv4, &r4);
    ours.insert(ours.end(), &r4.m[0][0], &r4.m[0][0] + 16);
  }
  // 3x3 compose is N M (the given matrix applied after); 4x4 compose is M N.
  std::vector<double> want = RunPythonOracle(R"(
import sys, numpy as np
v = np.array(sys.stdin.read().split(), float).reshape(-1, 50)
for r in v:
    a, b = r[:9].reshape(3, 3), r[9:18].reshape(3, 3)
    c, d = r[18:34].reshape(4, 4), r[34:].reshape(4, 4)
    for m in (np.linalg.inv(a), b @ a, np.linalg.inv(c), c @ d):
        print(' '.join(repr(x) for x in m.ravel()))
)", input);
  // 20 rounds of 50 numbers make 1000 on both sides. The test stops here on a mismatch, since the
  // loop below indexes want by the size of ours.
  ASSERT_EQ(want.size(), ours.size());
  for (size_t i = 0; i < ours.size(); i++)
    EXPECT_NEAR(ours[i], want[i], 1e-12) << i;
  // A singular matrix keeps its value.
  Matrix zero = {};
  Slot<ValueMatrixFunc>(mv3, MATRIXVALUE_SLOT_SET3)(mv3, &zero);
  // The zero matrix has no inverse, so the call has to report failure.
  EXPECT_EQ(Slot<ValueMatrixOpFunc>(mv3, MATRIXVALUE_SLOT_INVERT)(mv3), (KxResult)KXe_FAILED);
}

TEST(MatrixValues, SlotsAndReadOnly) {
  Held h("matrix4");
  Ref rw(ExoValueToExport(h.type, h.v, 1)), mv(rw.q(MATRIXVALUE_IID_TEXT));
  Vector t = {1, 2, 3}, got;
  // A new matrix4 starts as the identity, so after this call it moves points by (1, 2, 3) and
  // nothing else. The point (1, 1, 1) goes to (2, 3, 4).
  Slot<ValueMatrixFunc>(mv, MATRIXVALUE_SLOT_SETTRANS)(mv, &t);
  Vector p = {1, 1, 1}, out;
  Slot<ValueMatrixTransformFunc>(mv, MATRIXVALUE_SLOT_TRANSFORM)(mv, &p, &out);
  EXPECT_EQ(out.x, 2);
  EXPECT_EQ(out.z, 4);
  Matrix r = {{{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}}};
  Slot<ValueMatrixFunc>(mv, MATRIXVALUE_SLOT_SET3)(mv, &r);
  Slot<ValueMatrixFunc>(mv, MATRIXVALUE_SLOT_GETTRANS)(mv, &got);
  EXPECT_EQ(got.x, 0);  // setting from a 3x3 clears the translation
  Held h3("matrix3");
  Ref rw3(ExoValueToExport(h3.type, h3.v, 1)), mv3(rw3.q(MATRIXVALUE_IID_TEXT));
  // A 3x3 matrix has no room for a translation, yet the call reports success rather than an error.
  EXPECT_EQ(Slot<ValueMatrixFunc>(mv3, MATRIXVALUE_SLOT_SETTRANS)(mv3, &t), 0);
  Ref ro(ExoValueToExport(h.type, h.v, 0)), mro(ro.q(MATRIXVALUE_IID_TEXT));
  EXPECT_STREQ(XObjectType(mro), "matrix4.ro");
  // Every slot here gets the same 3x3 matrix, whatever it would normally take. That works because
  // the read-only check comes before the argument is used.
  for (int slot : {7, 8, 9, 11, 12})
    EXPECT_EQ(Slot<ValueMatrixFunc>(mro, slot)(mro, &r), VALUE_E_READONLY) << slot;
  for (int slot : {10, 13, 14})  // reset, invert and transpose take nothing
    EXPECT_EQ(Slot<ValueMatrixOpFunc>(mro, slot)(mro), VALUE_E_READONLY) << slot;
  Held copy("matrix3");
  // 72 bytes are the nine doubles of a 3x3 matrix. The compare below then returns 0 for equal
  // contents at different addresses.
  memcpy(copy.v, h3.v, 72);
  EXPECT_EQ(h3.type->method(h3.type, h3.v, EXO_M_COMPARE, copy.v), 0);
}

TEST(QuaternionValues, MatricesAndSlerpMatchScipy) {
  const int n = 25;
  Samples s(2 * n);
  Ref o(NewExoValueToExport(T("quaternion"))), qv(o.q(QUATERNIONVALUE_IID_TEXT));
  ASSERT_NE(qv.p, nullptr);
  ExoType *qt = T("quaternion");
  std::string input;
  std::vector<double> ours;
  for (int k = 0; k < n; k++) {
    const Quaternion &a = s.q[2 * k], &b = s.q[2 * k + 1];
    // Runs from 0.02 to 0.98 in even steps, so the blend is tested inside the interval and not at
    // its ends.
    double t = (k + 0.5) / n;
    // Passes the four members as one run of doubles starting at x. The order x, y, z, w is also
    // what scipy's from_quat expects, with the scalar last.
    AppendNumbers(&input, &a.x, 4);
    AppendNumbers(&input, &b.x, 4);
    AppendNumbers(&input, &t, 1);
    Quaternion scaled = {2 * a.x, 2 * a.y, 2 * a.z, 2 * a.w};  // the matrix normalises first
    Matrix m;
    Slot<ValueMatrixFunc>(qv, QUATVALUE_SLOT_SET)(qv, &scaled);
    Slot<ValueMatrixFunc>(qv, QUATVALUE_SLOT_GETMATRIX)(qv, &m);
    ours.insert(ours.end(), &m.m[0][0], &m.m[0][0] + 9);
    // The blend of the value toward b, as a rotation matrix.
    Quaternion v = a;
    ExoBlend blend = {(void *)&b, t};
    // Scipy interpolates along the shorter arc between two rotations. The blend has to agree with
    // it even when the two quaternions lie in opposite halves, where b and -b stand for the same
    // rotation.
    ASSERT_EQ(qt->method(qt, &v, EXO_M_BLEND, &blend), 1);
    Quaternion vn;
    // The source comes first and the result second; Samples passes the same quaternion for both.
    QuaternionNormalize(&v, &vn);
    QuaternionToMatrix(&vn, &m);
    ours.insert(ours.end(), &m.m[0][0], &m.m[0][0] + 9);
    // Set from the matrix gives the rotation back (up to sign): compare matrices.
    Matrix before;
    QuaternionToMatrix(&a, &before);
    // The copy is what the setter receives, so the memcmp below can show any write to the caller's
    // matrix.
    Matrix given = before;
    Slot<ValueMatrixFunc>(qv, QUATVALUE_SLOT_SETMATRIX)(qv, &given);
    EXPECT_EQ(memcmp(&given, &before, sizeof given), 0);  // the caller's matrix is left alone
    Slot<ValueMatrixFunc>(qv, QUATVALUE_SLOT_GETMATRIX)(qv, &m);
    for (int i = 0; i < 9; i++)
      EXPECT_NEAR((&m.m[0][0])[i], (&before.m[0][0])[i], 1e-12);
  }
  // The value's matrix is the row-vector form: the transpose of scipy's.
  std::vector<double> want = RunPythonOracle(R"(
import sys, numpy as np
from scipy.spatial.transform import Rotation, Slerp
v = np.array(sys.stdin.read().split(), float).reshape(-1, 9)
for r in v:
    a, b, t = r[:4], r[4:8], r[8]
    print(' '.join(repr(x) for x in Rotation.from_quat(a).as_matrix().T.ravel()))
    s = Slerp([0, 1], Rotation.from_quat([a, b]))([t])[0]
    print(' '.join(repr(x) for x in s.as_matrix().T.ravel()))
)", input);
  // Each of the 25 rounds sends 4 + 4 + 1 = 9 numbers and gets two 3x3 matrices back, so both
  // lists hold 25 * 18 = 450 numbers.
  ASSERT_EQ(want.size(), ours.size());
  for (size_t i = 0; i < ours.size(); i++)
    EXPECT_NEAR(ours[i], want[i], 1e-12) << i;
}

TEST(QuaternionValues, ScaleReadsOneDouble) {
  // Scaling through the value object passes one double; nothing beyond it is read.
  Ref o(NewExoValueToExport(T("quaternion"))), math(o.q(VALUEMATH_IID_TEXT));
  // A new quaternion is the identity with w = 1. Scaling by 2 gives w = 2, and the plain getter
  // below returns it without normalising.
  EXPECT_EQ(Slot<ValueMathNumberFunc>(math, 6)(math, 2), 0);
  Ref qv(o.q(QUATERNIONVALUE_IID_TEXT));
  Quaternion q;
  Slot<ValueMatrixFunc>(qv, QUATVALUE_SLOT_GET)(qv, &q);
  EXPECT_EQ(q.w, 2);
  Held h("quaternion");
  Ref ro(ExoValueToExport(h.type, h.v, 0)), qro(ro.q(QUATERNIONVALUE_IID_TEXT));
  Matrix m;
  // A valid matrix is passed, so being read-only is the one reason for the refusal.
  MatrixIdent(&m);
  Vector axis = {0, 0, 1};
  EXPECT_EQ(Slot<ValueMatrixFunc>(qro, QUATVALUE_SLOT_SET)(qro, &q), VALUE_E_READONLY);
  EXPECT_EQ(Slot<ValueMatrixFunc>(qro, QUATVALUE_SLOT_SETMATRIX)(qro, &m), VALUE_E_READONLY);
  EXPECT_EQ(Slot<ValueQuatSetAngleAxisFunc>(qro, QUATVALUE_SLOT_SETANGLEAXIS)(qro, 1.0, &axis),
            VALUE_E_READONLY);
}

// ---- References and pointers -------------------------------------------------------------------

TEST(References, ObjRefCountsBalance) {
  static XCOMMethod plain[3] = {};
  TestObject *t = new TestObject;
  t->Add(G(VALUE2_IID_TEXT), plain);
  // The test keeps this first reference itself, and the counts below all include it.
  XObject obj = t->Ifc();
  ExoType *type = T("objref");
  void *v = type->alloc(type);
  EXPECT_EQ(type->method(type, v, EXO_M_SET, obj), 1);
  EXPECT_EQ(type->method(type, v, EXO_M_SET, obj), 1);
  // One reference is the test's and one the value's. Setting the same object again must neither
  // add another nor drop the one that is held.
  EXPECT_EQ(t->refs.load(), 2);  // one of its own, however often set
  {
    // The inner scope releases these objects before the value under them is freed, and lets the
    // counts be checked in between.
    Ref rw(ExoValueToExport(type, v, 1));
    EXPECT_STREQ(XObjectType(rw), "exo.objref.valRef");
    EXPECT_EQ(Slot<ValueRefEmptyFunc>(rw, 3)(rw), 0);
    XObject got = nullptr;
    EXPECT_EQ(Slot<ValueRefGetFunc>(rw, 4)(rw, &got), 0);
    EXPECT_EQ(got, obj);
    // Get adds a reference for the caller, which makes three until the release below.
    EXPECT_EQ(t->refs.load(), 3);
    XObjectRelease(got);
    EXPECT_EQ(Slot<ValueRefSetFunc>(rw, 5)(rw, nullptr), 0);
    // Setting null drops the value's reference, leaving the test's own. A get on the empty value
    // then fails.
    EXPECT_EQ(t->refs.load(), 1);
    EXPECT_EQ(Slot<ValueRefGetFunc>(rw, 4)(rw, &got), (KxResult)KXe_FAILED);
    Ref ro(ExoValueToExport(type, v, 0));
    EXPECT_EQ(Slot<ValueRefSetFunc>(ro, 5)(ro, obj), VALUE_E_READONLY);
    Slot<ValueRefSetFunc>(rw, 5)(rw, obj);
    // A new value object holds its own copy: the value is freed, the reference lives on.
    Ref own(NewExoValueToExport(type));
    Slot<ValueRefSetFunc>(own, 5)(own, obj);
    // One reference each for the test, for v and for the value inside own.
    EXPECT_EQ(t->refs.load(), 3);
  }
  // Leaving the scope freed own's value and its reference. The objects over v did not free v, so
  // its reference still counts.
  EXPECT_EQ(t->refs.load(), 2);
  type->free(type, v);
  // Freeing the value releases the object it referred to.
  EXPECT_EQ(t->refs.load(), 1);
  XObjectRelease(obj);
}

KxResult EncodeThing(void *target, ExoTextBuffer *b, int32_t, uint32_t) {
  // An empty text stands for a null target. snprintf keeps within the capacity and ends the text,
  // and a cut text still counts as success.
  snprintf(b->text, (size_t)b->capacity, "%s", target ? "thing" : "");
  return 0;
}

TEST(References, PointerValueObject) {
  // Static storage keeps the name alive past this test; nothing here takes the definition back.
  static char name[] = "&valuetest.thing";
  int32_t code = ExoPointerDefine(name, nullptr, EncodeThing, 1, nullptr);
  // A code above 0 means success, and the type is then found by that code.
  ASSERT_GT(code, 0);
  ExoType *type = ExoTypeByCode(code);
  void *v = type->alloc(type);
  Ref target(NewExoValueToExport(T("integer")));
  // The flag 1 asks for a writable interface object. The same query is used again below with 0 for
  // a read-only one.
  ExoInterfaceQuery q = {G(VALUEREFERENCE_IID_TEXT), 1};
  Ref ref((XObject)type->info(type, v, EXO_I_INTERFACE, &q));
  ASSERT_NE(ref.p, nullptr);
  EXPECT_EQ(Slot<ValueRefEmptyFunc>(ref, 3)(ref), 1);
  EXPECT_EQ(Slot<ValueRefSetFunc>(ref, 5)(ref, target), 0);
  // The value keeps the target's instance data, not the interface pointer that was passed in. That
  // is why the foreign object below is refused.
  EXPECT_EQ(type->info(type, v, EXO_I_RAWPTR, nullptr), XObjectCastTrans(target));
  EXPECT_EQ(Slot<ValueRefEmptyFunc>(ref, 3)(ref), 0);
  // A plug-in's own object has no instance data to point at.
  static XCOMMethod plain[3] = {};
  TestObject *t = new TestObject;
  t->Add(G(VALUE2_IID_TEXT), plain);
  Ref foreign(t->Ifc());
  EXPECT_EQ(Slot<ValueRefSetFunc>(ref, 5)(ref, foreign), (KxResult)KXe_BADARG);
  q.flags = 0;
  Ref ro((XObject)type->info(type, v, EXO_I_INTERFACE, &q));
  // Clearing counts as a change too, so even null is refused.
  EXPECT_EQ(Slot<ValueRefSetFunc>(ro, 5)(ro, nullptr), VALUE_E_READONLY);
  type->free(type, v);
}

// ---- Value arrays, object arrays, visitors --------------------------------------------------------

TEST(Arrays, ValueAndObjectArrays) {
  Ord values;
  OrdInit(&values);
  // The array takes over the elements and leaves the Ord empty, so the same Ord can be filled
  // again for the text array below.
  Ref arr(ValueArrayFromOrd("integer", &values));
  EXPECT_EQ(Slot<ValueArrayCountFunc>(arr, 5)(arr), 0);
  int32_t seven = 7;
  EXPECT_EQ(Slot<ValueArrayAppendFunc>(arr, 10)(arr, &seven), 0);
  char b[16];
  EXPECT_EQ(Slot<ValueArrayGetTextFunc>(arr, 14)(arr, 0, b, sizeof b), 0);
  EXPECT_STREQ(b, "7");
  EXPECT_EQ(Slot<ValueArrayGetTextFunc>(arr, 14)(arr, 5, b, sizeof b), VALUE_E_RANGE);
  // Setting past the end is an error: set replaces an element and does not make the array longer.
  EXPECT_EQ(Slot<ValueArraySetFunc>(arr, 21)(arr, 5, &seven), VALUE_E_RANGE);
  // Value arrays do not offer the reset that vectors do.
  EXPECT_EQ(Slot<ValueArrayResetFunc>(arr, 16)(arr), (KxResult)KXe_NOTIMPL);
  // Texts read whole; an array handed over is left empty.
  ExoType *s = T("string");
  // The element is allocated by its type and passes to the array with the Ord, so the test does
  // not free it.
  void *e = s->alloc(s);
  // Long enough to show that the text is read in full rather than cut to a small fixed buffer.
  std::string longText(3000, 'x');
  s->method(s, e, EXO_M_SET, (void *)longText.c_str());
  OrdAppend(&values, e);
  Ref texts(ValueArrayFromOrd("string", &values));
  EXPECT_EQ(values.count, 0u);
  DString ds;
  DStringInit(&ds);
  const char *got = ValueArrayGetDString(texts, 0, &ds);
  // The pointer returned is the DString's own text, so it must not be used after DStringFree.
  EXPECT_EQ(got, DStringString(&ds));
  EXPECT_EQ(std::string(DStringString(&ds)), longText);
  // The integer array gives null here: this helper is for arrays of texts.
  EXPECT_EQ(ValueArrayGetDString(arr, 0, &ds), nullptr);
  DStringFree(&ds);
  // The older interface over value arrays.
  Ref old(texts.q(VALUEARRAY1_IID_TEXT));
  ASSERT_NE(old.p, nullptr);
  EXPECT_EQ(Slot<ValueArrayCountFunc>(old, 5)(old), 1);

  Ord objs;
  OrdInit(&objs);
  // The new object's one reference goes into the Ord and from there to the array, so no Ref may
  // hold it here.
  OrdAppend(&objs, NewExoValueToExport(T("float")));
  Ref oa(ArrayObjCreate(&objs));
  EXPECT_EQ(objs.count, 0u);
  // The backing list is borrowed from the array and is not freed here.
  EXPECT_EQ(ArrayObjGetBacking(oa)->count, 1u);
  XObject element = nullptr;
  // The element comes with a reference of its own, released right after.
  EXPECT_EQ(Slot<ObjectArrayGetFunc>(oa, 4)(oa, 0, &element), 0);
  XObjectRelease(element);
  EXPECT_EQ(Slot<ObjectArrayGetFunc>(oa, 4)(oa, 1, &element), VALUE_E_RANGE);
}

TEST(Arrays, Visitors) {
  // Static, so that the cleanup lambda can reach it without a capture and still convert to a plain
  // function pointer.
  static int cleaned;
  auto fails = [](void *, void *) -> KxResult {
    // Leaves the function through the error path, so the return below is not reached. Evaluating
    // has to catch this and turn the code into its result.
    CkptRecover(KXe_OUTOFMEMORY);
    return 0;
  };
  // Returns whatever code the first data pointer carries, which shows that the data reach the
  // function.
  auto code = [](void *d1, void *) -> KxResult { return (KxResult)(intptr_t)d1; };
  Ref v(SpawnVisitorF(code, (void *)(intptr_t)KXe_NOTFOUND, nullptr, [](void *, void *) { cleaned++; }));
  EXPECT_EQ(Slot<VisitorEvaluateFunc>(v, 3)(v), (KxResult)KXe_NOTFOUND);
  VisitorSetData(v, (void *)5, (void *)6);
  void *a = nullptr;
  VisitorGetData(v, &a, nullptr);
  EXPECT_EQ(a, (void *)5);
  // Either out pointer may be null when the caller does not want that part.
  VisitorGetData(v, nullptr, nullptr);
  Ref f(SpawnVisitor(fails, nullptr, nullptr));
  EXPECT_EQ(Slot<VisitorEvaluateFunc>(f, 3)(f), (KxResult)KXe_OUTOFMEMORY);
  // Releases by hand so that the cleanup can be checked while the test still runs; the null below
  // keeps the Ref from releasing again.
  XObjectRelease(v.p);
  v.p = nullptr;
  EXPECT_EQ(cleaned, 1);
}

// ---- Ordinals and tracks --------------------------------------------------------------------------

std::string Ord_(std::initializer_list<int> bytes) {
  std::string s;
  // Each number becomes one byte, so 128 to 255 fit as well. A 0 must not be given, because keys
  // are passed on as zero-ended strings.
  for (int b : bytes)
    s += (char)b;
  return s;
}

std::string Gen(const std::string &a, const std::string &b, bool nullA = false, bool nullB = false) {
  char out[64];
  // Null and the empty string are different inputs to the generator, so the flags choose null and
  // leave the string argument unused.
  OrdinalGenerate(nullA ? nullptr : a.c_str(), nullB ? nullptr : b.c_str(), out);
  return out;
}

TEST(Ordinals, DocumentedCases) {
  // With no bounds the key is the middle byte, 128. With one bound it moves 4 away, to 132 after
  // 128 or 124 before it, which leaves room on both sides.
  EXPECT_EQ(Gen("", "", true, true), Ord_({128}));
  EXPECT_EQ(Gen(Ord_({128}), "", false, true), Ord_({132}));
  EXPECT_EQ(Gen("", Ord_({128}), true), Ord_({124}));
  // With a gap the key is the midpoint, (10 + 20) / 2 = 15. Next to each other, 10 and 11 leave no
  // byte between, so the lower key is extended with 128; the same happens after 255.
  EXPECT_EQ(Gen(Ord_({10}), Ord_({20})), Ord_({15}));
  EXPECT_EQ(Gen(Ord_({10}), Ord_({11})), Ord_({10, 128}));
  EXPECT_EQ(Gen(Ord_({255}), "", false, true), Ord_({255, 128}));
  EXPECT_EQ(Gen(Ord_({1}), Ord_({2})), Ord_({1, 128}));
  char out[8];
  // Byte 0 ends a key, so 1 is the smallest byte there is and nothing sorts before it. This is the
  // failing case, reported as 0.
  EXPECT_EQ(OrdinalGenerate("", "\x01", out), 0);  // nothing lies between
  EXPECT_EQ(OrdinalFraction(1, 2), Ord_({129}));
  EXPECT_EQ(OrdinalFraction(1, 300), Ord_({2, 217}));
  // A zero denominator gives the last byte, 255, instead of a division by zero.
  EXPECT_EQ(OrdinalFraction(1, 0), Ord_({255}));
  std::string ab = Ord_({128, 5});
  char b[8];
  // The two encoders report in opposite ways: here 0 means failure, because "128.5" needs 6 bytes
  // with its terminator, while the RC form below returns 0 for success.
  EXPECT_EQ(OrdinalEncode(ab.c_str(), b, 5), 0);
  EXPECT_EQ(OrdinalEncodeRC(ab.c_str(), b, 6), 0);
  EXPECT_STREQ(b, "128.5");
  char o[8];
  const char *text = "128.5 rest";
  // Returns the position just past the key, here at the space, so a caller can go on parsing from
  // there.
  EXPECT_EQ(OrdinalPull(text, o, 7), text + 5);
  EXPECT_EQ(std::string(o), ab);
  // Each part must be a byte from 1 to 255, and a dot must be followed by another part. The last
  // case fails because three parts do not fit a room of 2.
  EXPECT_EQ(OrdinalPull("0.5", o, 7), nullptr);
  EXPECT_EQ(OrdinalPull("256", o, 7), nullptr);
  EXPECT_EQ(OrdinalPull("1.", o, 7), nullptr);
  EXPECT_EQ(OrdinalPull("1.2.3", o, 2), nullptr);
}

// Random insertions between neighbours: each new key sorts strictly between them.
TEST(Ordinals, RandomInsertionsStayOrdered) {
  std::vector<std::string> keys;
  std::mt19937 rng(5);
  for (int n = 0; n < 10000; n++) {
    // Picks an insertion place from 0 to the number of keys, so the new key can also go before the
    // first or after the last.
    size_t at = keys.empty() ? 0 : rng() % (keys.size() + 1);
    std::string lo = at > 0 ? keys[at - 1] : "", hi = at < keys.size() ? keys[at] : "";
    // Allows two bytes more than the longer neighbour plus the terminator, which fixes how fast
    // keys may grow. The 'Z' fill keeps the vector's own zeros from passing for a terminator that
    // was not written.
    std::vector<char> out(std::max(lo.size(), hi.size()) + 3, 'Z');
    ASSERT_EQ(OrdinalGenerate(lo.c_str(), hi.c_str(), out.data()), 1);
    std::string k = out.data();
    ASSERT_EQ(strlen(out.data()) + 1 <= out.size(), true);
    ASSERT_FALSE(k.empty());
    if (at > 0) {
      // strcmp compares bytes as unsigned, so 128 and above sort after 127 even where plain char
      // is signed.
      ASSERT_LT(strcmp(lo.c_str(), k.c_str()), 0) << n;
    }
    if (at < keys.size()) {
      ASSERT_LT(strcmp(k.c_str(), hi.c_str()), 0) << n;
    }
    // Inserting at the chosen place keeps the list sorted, which the next round needs to find true
    // neighbours.
    keys.insert(keys.begin() + (long)at, k);
  }
  // Also tight neighbours: repeatedly halving one gap.
  std::string lo = Ord_({10}), hi = Ord_({11});
  // The new key replaces the upper bound in even rounds and the lower one in odd rounds, closing
  // in from both sides. Halving costs about one bit a round, so 200 rounds need somewhat over 25
  // bytes, within the 64 that Gen offers.
  for (int n = 0; n < 200; n++) {
    std::string k = Gen(lo, hi);
    ASSERT_TRUE(lo < k && k < hi) << n;
    (n % 2 ? lo : hi) = k;
  }
}

TEST(Ordinals, FractionPerThread) {
  // The pointer leads to storage that belongs to the calling thread. It must still read as 1/2
  // after another thread has computed its own fraction.
  const char *mine = OrdinalFraction(1, 2);
  std::string other;
  // The result is copied into a string inside the thread, because that thread's storage may be
  // gone once it ends.
  std::thread t([&] { other = OrdinalFraction(1, 4); });
  t.join();
  EXPECT_EQ(std::string(mine), Ord_({129}));
  EXPECT_EQ(other, Ord_({65}));
}

TEST(Tracks, IntegerDetentsAndDirection) {
  ExoTrack *t = ExoTrackCreate(EXO_INTEGER);
  ASSERT_NE(t, nullptr);
  ExoTrackSetInt(t, 1);
  for (int i = 0; i < 3; i++)
    ExoTrackDelta(t, 1);
  EXPECT_EQ(ExoTrackInt(t), 3);  // 2, paused, 3
  ExoTrackDelta(t, -1);          // turning back releases the pause
  EXPECT_EQ(ExoTrackInt(t), 2);
  ExoTrackSetInt(t, 9);
  ExoTrackDelta(t, 1);  // 10 is a minor detent: 12 steps are swallowed
  ExoTrackDelta(t, 12);
  // The step to 10 lands on the detent, and the 12 that follow are used up there. The next single
  // step moves on to 11.
  EXPECT_EQ(ExoTrackInt(t), 10);
  ExoTrackDelta(t, 1);
  EXPECT_EQ(ExoTrackInt(t), 11);
  ExoTrackDetents(t, 0);
  ExoTrackDelta(t, 5);
  // With detents off every step counts: 11 + 5 = 16.
  EXPECT_EQ(ExoTrackInt(t), 16);
  EXPECT_EQ(ExoTrackSetFlags(t, 0xFF), 3u);
  ExoTrackSetScale(t, 2);  // not a distance: nothing
  EXPECT_EQ(ExoTrackFloat(t), 16);
  ExoTrackDestroy(t);
  ExoTrack *f = ExoTrackCreate(EXO_FLOAT);
  ExoTrackSetInt(f, 3);  // converted to the type's storage
  EXPECT_EQ(ExoTrackFloat(f), 3);
  double out = 0;
  // Writes the value in the type's own storage, so the variable has to be a double for a float
  // track.
  ExoTrackGet(f, &out);
  EXPECT_EQ(out, 3);
  ExoTrackDestroy(f);
  EXPECT_EQ(ExoTrackCreate(999), nullptr);
}

// ---- Text encodings against iconv -------------------------------------------------------------------

std::string Iconv(const char *from, const char *to, const std::string &text) {
  // An array and not a literal pointer, because mkstemp writes the real name over the X
  // characters.
  char path[] = "/tmp/valuetest-iconv-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  // The text goes through a file, so its bytes need no shell quoting in the command below.
  EXPECT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
  close(fd);
  std::string cmd = std::string("iconv -f ") + from + " -t " + to + " " + path;
  FILE *p = popen(cmd.c_str(), "r");
  std::string out;
  char b[256];
  size_t n;
  while ((n = fread(b, 1, sizeof b, p)) > 0)
    out.append(b, n);
  // Called after all output has been read; it waits for the command and gives its exit status. The
  // temporary file is removed after that.
  EXPECT_EQ(pclose(p), 0) << cmd;
  unlink(path);
  return out;
}

TEST(TextEncodings, ConvertAsIconvDoes) {
  struct Case {
    int32_t enc;
    // The iconv name for the same encoding as enc. The expected bytes come from this name, so the
    // two must be changed together.
    const char *charset;
    const char *utf8;
  } cases[] = {
      {PARLO_ENCODING_SHIFT_JIS, "CP932", "日本語のテキスト、ｶﾀｶﾅ"},
      {PARLO_ENCODING_EUC_KR, "CP949", "한국어 텍스트입니다"},
      {PARLO_ENCODING_GB2312, "CP936", "简体中文文本"},
      {PARLO_ENCODING_BIG5, "CP950", "繁體中文文字"},
  };
  TextEncoding e = TextEncodingCreate();
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(XObjectType(e), "textencoding");
  auto convert = XCOM_METHOD(e, TEXTENC_SLOT_CONVERT, TextEncodingConvertFunc);
  for (const Case &c : cases) {
    // The reference bytes come from iconv and serve twice: as the expected output here and as the
    // input for the way back below.
    std::string native = Iconv("UTF-8", c.charset, c.utf8);
    char out[256];
    EXPECT_EQ(TextEncodingSetSource(e, PARLO_ENCODING_UTF8), 0);
    EXPECT_EQ(TextEncodingSetTarget(e, c.enc), 0);
    ASSERT_EQ(convert(e, c.utf8, out, sizeof out), 0) << c.charset;
    EXPECT_EQ(std::string(out), native) << c.charset;
    // The last argument picks the encoding to count in, 1 for the target and 0 for the source. The
    // converted text must have as many characters as the UTF-8 one, and this has to run before the
    // encodings are swapped below.
    EXPECT_EQ(XCOM_METHOD(e, TEXTENC_SLOT_COUNT, TextEncodingCountFunc)(e, out, 1),
              XCOM_METHOD(e, TEXTENC_SLOT_COUNT, TextEncodingCountFunc)(e, c.utf8, 0));
    TextEncodingSetSource(e, c.enc);
    TextEncodingSetTarget(e, PARLO_ENCODING_UTF8);
    DString src, dst;
    DStringInit(&src);
    DStringInit(&dst);
    DStringSet(&src, native.c_str());
    EXPECT_EQ(TextEncodingConvertDS(e, &src, &dst), 0);
    EXPECT_EQ(std::string(DStringString(&dst)), Iconv(c.charset, "UTF-8", native)) << c.charset;
    DStringFree(&src);
    DStringFree(&dst);
  }
  // Two multi-byte sets: only in place.
  TextEncodingSetSource(e, PARLO_ENCODING_SHIFT_JIS);
  TextEncodingSetTarget(e, PARLO_ENCODING_EUC_JP);
  char buf[16] = "abc\x82\xa0";
  char other[16];
  // The same conversion is refused into a separate buffer and accepted below when source and
  // destination are one.
  EXPECT_EQ(convert(e, buf, other, sizeof other), (KxResult)KXe_FAILED);
  EXPECT_EQ(convert(e, buf, buf, sizeof buf), 0);
  EXPECT_EQ(TextEncodingSetSource(e, 8), (KxResult)KXe_FAILED);
  // The refused encoding leaves the earlier source setting in force.
  EXPECT_EQ(XCOM_METHOD(e, TEXTENC_SLOT_SOURCE, TextEncodingGetFunc)(e), PARLO_ENCODING_SHIFT_JIS);
  // Equal encodings copy, cut to the room.
  TextEncodingSetTarget(e, PARLO_ENCODING_SHIFT_JIS);
  // A room of 5 takes four characters and the terminator, and the cut still returns success,
  // unlike the short-buffer errors of the value calls.
  EXPECT_EQ(convert(e, "0123456789", other, 5), 0);
  EXPECT_STREQ(other, "0123");
  uint32_t ch = 0;
  int32_t len = 0;
  // Takes one character in the source encoding and returns the position after it. The character
  // comes back as its two bytes joined, 0x82A0, not as a Unicode code point.
  const char *next = XCOM_METHOD(e, TEXTENC_SLOT_PULL, TextEncodingPullFunc)(e, "\x82\xa0x", &ch, &len, 0);
  EXPECT_EQ(len, 2);
  EXPECT_EQ(ch, 0x82A0u);
  EXPECT_STREQ(next, "x");
  TextEncodingDestroy(e);
  // The service on "global".
  Ref g(XObjectAllocate("global", nullptr, nullptr)), svc(g.q(TEXTENCODINGSERVICE_IID_TEXT));
  ASSERT_NE(svc.p, nullptr);
  XObject made = nullptr;
  // The object made comes with a reference, released below.
  EXPECT_EQ(Slot<KxResult (*)(XObject, XObject *)>(svc, 3)(svc, &made), 0);
  XObjectRelease(made);
}

}  // namespace
