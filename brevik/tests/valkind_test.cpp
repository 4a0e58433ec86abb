// Value kinds: integer ranges (parse, print, walks and membership against a
// plain std::set model of random ranges, buffer limits, block-stream round
// trips in the three forms, conversions), patterns (tests, lists, text,
// the boolean array view, streams with lying counts, conversions), generic
// values (holding, unwrapping, compare, conversions through a test server)
// and array values (element types, copy on write, carriers, conversion,
// compare, interpolation).
#include <gtest/gtest.h>

#include <string.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include <brevik/blk.h>
#include <brevik/exotype.h>
#include <brevik/mt.h>
#include <brevik/plug.h>
#include <brevik/strm.h>
#include <brevik/strmunit.h>
#include <brevik/valkind.h>
#include <brevik/value.h>

#include "faultinject.h"

namespace {

// ---- Set-up: the four kinds, the streams, and a scalar conversion server ------------

bool Numeric(int32_t storage) { return storage == EXO_STORE_INT || storage == EXO_STORE_FLOAT; }
// An unregistered name yields -1 in place of a storage kind, so callers can pass names that may
// not exist.
int32_t StorageOf(const char *name) {
  ExoType *t = ExoTypeLookup(0, name);
  return t ? (int32_t)(intptr_t)t->info(t, nullptr, EXO_I_STORAGE, nullptr) : -1;
}
// Names beginning with '+' are turned down whatever their storage, so this server stays out of
// conversions of the kinds under test. The name must not be null, as its first character is read
// here.
bool Scalar(const char *name) {
  int32_t s = StorageOf(name);
  return name[0] != '+' && (Numeric(s) || s == EXO_STORE_TEXT);
}

// A test conversion server between the plain scalar types: numbers as
// numbers, everything else through the text.
bool gWithScalars = false;  // the scalar server converts (WithScalars)

// Answers 0 for a pair it converts and 1 for one it does not. The switch is tested first, so while
// it is off the names are not looked at.
KxResult ScalarTest(XObject, const char *from, const char *to) {
  return gWithScalars && Scalar(from) && Scalar(to) ? 0 : 1;
}
// Two numeric types meet in a double, so a float 2.5 set into an integer arrives there as 2. If
// either side is text, the value travels as text through a buffer of 256 bytes. A failed get is
// returned as it is and leaves the target unset.
KxResult ScalarConvert(XObject, XObject from, const char *fromName, XObject to, const char *toName) {
  if (Numeric(StorageOf(fromName)) && Numeric(StorageOf(toName))) {
    double d = 0;
    KxResult rc = XCOM_METHOD(from, VALUE2_SLOT_GETFLT, Value2GetFltFunc)(from, &d);
    return rc < 0 ? rc : XCOM_METHOD(to, VALUE2_SLOT_SETFLT, Value2SetFltFunc)(to, d);
  }
  char text[256];
  KxResult rc = XCOM_METHOD(from, VALUE2_SLOT_GETSTRING, Value2GetStringFunc)(from, text, sizeof text);
  return rc < 0 ? rc : XCOM_METHOD(to, VALUE2_SLOT_SETSTRING, Value2SetStringFunc)(to, text);
}
// The conversion methods begin at slot 3: test at 3, convert at 4. Converter calls them by the
// same two numbers, so the positions must not move.
XCOMMethod gScalarMethods[5] = {nullptr, nullptr, nullptr, (XCOMMethod)ScalarTest, (XCOMMethod)ScalarConvert};
const char kScalarType[] = "valkindtest.scalar";
XObject MakeScalar(void *, Server *) { return XObjectAllocate(kScalarType, nullptr, nullptr); }

// The type and its interface are defined before the factory is registered, because MakeScalar
// allocates objects of that type. The result is 1 when the registration gave a server, in the form
// of a startup step.
int32_t DefineScalar() {
  XCOMDefineObject(kScalarType, nullptr);
  XCOMAddInterface(kScalarType, GUIDLookup(VALUECONVERSION_IID_TEXT), gScalarMethods);
  return HostAddBuiltIn("valueconversion", "valkindtest.scalar", MakeScalar, nullptr) != nullptr;
}

// Each startup function is paired with its shutdown. The scalar server comes last and has no
// shutdown of its own.
int32_t Start() {
  return StartInOrder({{MTStartup, MTShutdown},
                       {IntRangeStartup, IntRangeShutdown},
                       {PatternStartup, PatternShutdown},
                       {ArrayExoStartup, ArrayExoShutdown},
                       {StreamStartup, StreamShutdown},
                       {DefineScalar, nullptr}});
}
// Takes the layers down in the reverse of the order in Start, the thread layer last. A layer added
// to Start needs its shutdown at the mirrored place here.
void Stop() {
  StreamShutdown();
  ArrayExoShutdown();
  PatternShutdown();
  IntRangeShutdown();
  MTShutdown();
}
::testing::Environment *const gEnv = AddStartedEnvironment(Start, Stop, true);

// The scalar conversions for one scope (the cached answers are flushed both ways).
struct WithScalars {
  // The switch is set before the flush: a refusal cached while the server was off would otherwise
  // still be the answer inside the scope.
  WithScalars() {
    gWithScalars = true;
    ValueConversionFlush();
  }
  // The flush is needed on the way out too. Checks after the scope expect conversions to fail
  // again, such as reading an integer element as text in ElementTypesAndCarriers.
  ~WithScalars() {
    gWithScalars = false;
    ValueConversionFlush();
  }
};

// An interface pointer released at the end of the scope.
struct Ref {
  XObject p = nullptr;
  Ref() = default;
  // Takes over a reference the caller already owns and adds none, so the result of an allocate,
  // clone or query call goes straight in.
  explicit Ref(XObject o) : p(o) {}
  ~Ref() { XObjectRelease(p); }
  // Copying is barred because two holders of one pointer would release the same reference twice.
  Ref(const Ref &) = delete;
  Ref &operator=(const Ref &) = delete;
  // Lets a Ref stand wherever an XObject is expected. The pointer is only lent, so a temporary Ref
  // serves for the length of the full expression it appears in.
  operator XObject() const { return p; }
  // The interface returned carries a reference of its own, which is why callers put it in another
  // Ref.
  XObject q(const char *iid) const { return XObjectQuery(p, GUIDLookup(iid)); }
};

// Fetches method i from the object's table as type F. Nothing checks that F fits the slot, so
// index and function type must be kept in step by hand. The object is passed again as the first
// argument of the call.
template <class F> F Slot(XObject o, int i) { return XCOM_METHOD(o, i, F); }

// Slots first to last (8 to 14) of a value2 object answer "not implemented",
// each called through its own type.
void ExpectValue2NotImplemented(XObject v, int first, int last) {
  int32_t i = 0;
  double d = 0;
  char text[8];
  // The switch gives each slot a call with its exact signature; calling them all through one
  // function type would be undefined behaviour.
  for (int slot = first; slot <= last; slot++) {
    KxResult r = 0;
    switch (slot) {
      case 8: r = Slot<Value2ReservedFunc>(v, 8)(v); break;
      case 9: r = Slot<Value2GetIntFunc>(v, 9)(v, &i); break;
      case 10: r = Slot<Value2SetIntValueFunc>(v, 10)(v, 1); break;
      case 11: r = Slot<Value2GetFltFunc>(v, 11)(v, &d); break;
      case 12: r = Slot<Value2SetFltFunc>(v, 12)(v, 1.0); break;
      case 13: r = Slot<Value2GetStringFunc>(v, 13)(v, text, (int32_t)sizeof text); break;
      case 14: r = Slot<Value2SetStringFunc>(v, 14)(v, "1"); break;
      default: ADD_FAILURE() << "no such slot " << slot;
    }
    EXPECT_EQ(r, (KxResult)KXe_NOTIMPL) << slot;
  }
}

// The conversion server between two types, and its two slots.
struct Converter {
  // Members are initialised in the order declared, and conv is queried from server.p, so server
  // must stay first. Destruction runs the other way and releases the interface before the server.
  Ref server, conv;
  // The two names only choose the server. Test and Convert take names of their own, so one
  // Converter can also be asked about pairs its server should refuse.
  Converter(const char *from, const char *to)
      : server(ValueObjConversion(from, to)), conv(XObjectQuery(server.p, GUIDLookup(VALUECONVERSION_IID_TEXT))) {}
  // 0 means the pair is served and 1 that it is not; a null name gets 1 from the range server but
  // KXe_FAILED from the pattern server.
  KxResult Test(const char *from, const char *to) { return Slot<ValueConversionTestFunc>(conv, 3)(conv, from, to); }
  KxResult Convert(XObject from, const char *fromName, XObject to, const char *toName) {
    return Slot<ValueConversionConvertFunc>(conv, 4)(conv, from, fromName, to, toName);
  }
};

// A new value of the named type (value2 interface).
XObject New(const char *type) {
  // The caller owns the new value. An unknown type name gives null instead of a failed
  // expectation.
  ExoType *t = ExoTypeLookup(0, type);
  return t ? NewExoValueToExport(t) : nullptr;
}

std::string TypeName(XObject v) {
  const char *name = nullptr;
  if (Slot<Value2TypeNameFunc>(v, VALUE2_SLOT_TYPE)(v, &name) < 0 || !name)
    return "?";
  return name;
}
// Asks for the type inside a value: the held type of a generic, the element type of an array.
// Failure gives an empty string, and rc, when passed, tells why, such as KXe_NOTIMPL for an empty
// generic.
std::string SubType(XObject v, KxResult *rc = nullptr) {
  const char *name = nullptr;
  KxResult r = Slot<Value2TypeNameFunc>(v, VALUE2_SLOT_RESERVED)(v, &name);
  if (rc)
    *rc = r;
  return r < 0 || !name ? "" : name;
}
int32_t GetInt(XObject v) {
  // -999 marks a result that was not written. The expectation below does not end the test, so a
  // failed get shows up as -999 in later comparisons as well.
  int32_t n = -999;
  EXPECT_GE(Slot<Value2GetIntFunc>(v, VALUE2_SLOT_GETINT)(v, &n), 0);
  return n;
}
double GetFlt(XObject v) {
  double d = -999;
  EXPECT_GE(Slot<Value2GetFltFunc>(v, VALUE2_SLOT_GETFLT)(v, &d), 0);
  return d;
}
// The caller owns the value returned, here and in Flt.
XObject Int(int32_t n) {
  XObject v = New("integer");
  Slot<Value2SetIntValueFunc>(v, VALUE2_SLOT_SETINT)(v, n);
  return v;
}
XObject Flt(double d) {
  XObject v = New("float");
  Slot<Value2SetFltFunc>(v, VALUE2_SLOT_SETFLT)(v, d);
  return v;
}
// The return code differs by kind. Ranges and patterns answer 0 and put the order in d alone;
// generics and arrays answer 0 for equal and 1 for different, with the direction in d. Check both
// when adding a case.
KxResult Compare(XObject a, XObject b, int32_t *d) { return Slot<Value2CompareObjFunc>(a, VALUE2_SLOT_COMPARE)(a, b, d); }

// ---- Integer ranges -----------------------------------------------------------------------

XObject Range(const char *text) {
  // The parse answers 0 even for text it cannot read, such as "x", which simply leaves an empty
  // range. What was understood therefore shows in Print, not in this code.
  XObject r = IntRngAllocate();
  EXPECT_NE(r, nullptr);
  EXPECT_EQ(IntRngFromString(r, text), 0);
  return r;
}
std::string Print(XObject r) {
  DString ds;
  DStringInit(&ds);
  EXPECT_EQ(IntRngToDString(r, &ds), 0);
  // The text is copied out before the dynamic string that owns it is freed.
  std::string s = DStringString(&ds);
  DStringFree(&ds);
  return s;
}
// Walks with the start call and then next until it fails.
std::vector<int32_t> Walk(XObject r, KxResult (*start)(XObject, int32_t *), KxResult (*step)(XObject, int32_t *),
                          size_t limit = 1000) {
  // A start call that fails gives an empty list, which is how a range with nothing to walk
  // appears.
  std::vector<int32_t> out;
  int32_t v = 0;
  if (start(r, &v) != 0)
    return out;
  out.push_back(v);
  // The limit keeps a faulty step that does not fail from looping without end. It is tested before
  // the step, so at the limit the walk position is not moved again.
  while (out.size() < limit && step(r, &v) == 0)
    out.push_back(v);
  return out;
}
using V = std::vector<int32_t>;

TEST(IntRange, ParseAndPrintTable) {
  struct Case {
    const char *text, *printed;
    // Whether the range is open at its start ("...5" holds everything up to 5) and at its end
    // ("5..." holds everything from 5).
    bool before, after;
  };
  // A piece keeps just the integers no earlier piece has, in the order written: in "1-3,7-9,0-10"
  // the last piece shrinks to 0, 4-6 and 10. Descending pieces stay descending and neighbours are
  // not joined. Reading stops at the first thing that does not fit and keeps the pieces before it,
  // so "1,4-,9" is "1". Numbers too large are held at the limits of int32_t.
  const Case cases[] = {
      {"", "", false, false},
      {"...", "...", true, true},
      {"  ...  ", "...", true, true},
      {"...5", "...5", true, false},
      {"5...", "5...", false, true},
      {"...1-3,7...", "...1-3,7...", true, true},
      {"1-10,5,15", "1-10,15", false, false},
      {"20-18,1", "20-18,1", false, false},
      {"1,5,3", "1,5,3", false, false},
      {"1-3,7-9,0-10", "1-3,7-9,0,4-6,10", false, false},
      {"1-3,7-9,0-10,20", "1-3,7-9,0,4-6,10,20", false, false},
      {"1...,5", "1...", false, true},
      {"1.5", "1", false, false},
      {"3,1 2", "3", false, false},
      {"1 2", "", false, false},
      {"1-3, 5 , 9-7...", "1-3,5,9-7...", false, true},
      {"-3--1", "-3--1", false, false},
      {"5-1", "5-1", false, false},
      {"10-1,5", "10-1", false, false},
      {"4-", "", false, false},
      {"1,4-,9", "1", false, false},
      {"1-3-5", "1-3", false, false},
      {"1,,2", "1", false, false},
      {"\t7 - 9", "7-9", false, false},
      {"99999999999,-99999999999", "2147483647,-2147483648", false, false},
      {"x", "", false, false},
      {"...x", "...", true, true},  // nothing read after "...": every integer, as "..." reads
      {"1-3,4-6", "1-3,4-6", false, false},
  };
  for (const Case &c : cases) {
    Ref r(Range(c.text));
    EXPECT_EQ(Print(r), c.printed) << '"' << c.text << '"';
    EXPECT_EQ(IntRngAllBefore(r), c.before) << c.text;
    EXPECT_EQ(IntRngAllAfter(r), c.after) << c.text;
    // What is printed reads back as the same text.
    Ref back(Range(Print(r).c_str()));
    // Printed text has no repeats left to remove, so a second round of parsing and printing must
    // change nothing.
    EXPECT_EQ(Print(back), c.printed) << c.text;
  }
}

TEST(IntRange, WalksAndMembership) {
  // The start call fixes the order for the steps that follow: First and Last select the order of
  // the text, Min and Max the numeric order. Next and Prev then move forwards or backwards in that
  // order.
  Ref r(Range("20-18,1"));
  EXPECT_EQ(Walk(r, IntRngFirst, IntRngNext), (V{20, 19, 18, 1}));
  EXPECT_EQ(Walk(r, IntRngMin, IntRngNext), (V{1, 18, 19, 20}));
  EXPECT_EQ(Walk(r, IntRngLast, IntRngPrev), (V{1, 18, 19, 20}));
  EXPECT_EQ(Walk(r, IntRngMax, IntRngPrev), (V{20, 19, 18, 1}));
  int32_t v = 0;
  EXPECT_EQ(IntRngCurrent(r, &v), (KxResult)KXe_FAILED);  // walked off the front
  // Running off the front keeps the numeric order chosen by IntRngMax, so the next step forward
  // enters at the smallest member, 1.
  EXPECT_EQ(IntRngNext(r, &v), 0);                         // and on again from the minimum
  EXPECT_EQ(v, 1);
  EXPECT_EQ(IntRngCurrent(r, &v), 0);
  EXPECT_EQ(v, 1);

  Ref s(Range("1-10,5,15"));
  EXPECT_EQ(IntRngMin(s, &v), 0);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(IntRngMax(s, &v), 0);
  EXPECT_EQ(v, 15);
  EXPECT_EQ(Walk(s, IntRngMin, IntRngNext), (V{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 15}));
  // The temporary Ref lives until the end of the statement, so the range outlasts its walk.
  EXPECT_EQ(Walk(Ref(Range("1-3,8-6")), IntRngFirst, IntRngNext), (V{1, 2, 3, 8, 7, 6}));
  // "1,5,3" neither rises nor falls, so text order and numeric order cannot be mistaken for each
  // other, as they could with "20-18,1" read backwards.
  EXPECT_EQ(Walk(Ref(Range("1,5,3")), IntRngFirst, IntRngNext), (V{1, 5, 3}));
  EXPECT_EQ(Walk(Ref(Range("1,5,3")), IntRngMin, IntRngNext), (V{1, 3, 5}));

  // A range never walked: previous and current fail; an empty range gives nothing.
  Ref fresh(Range("4-6"));
  // 42 is a marker: calls that fail must leave the output variable alone.
  v = 42;
  EXPECT_EQ(IntRngPrev(fresh, &v), (KxResult)KXe_FAILED);
  EXPECT_EQ(IntRngCurrent(fresh, &v), (KxResult)KXe_FAILED);
  EXPECT_EQ(v, 42);
  // "..." contains every integer but lists none, so a walk has no place to start and fails just as
  // for the empty range.
  for (const char *text : {"", "..."}) {
    Ref e(Range(text));
    EXPECT_EQ(IntRngMin(e, &v), (KxResult)KXe_FAILED);
    EXPECT_EQ(IntRngFirst(e, &v), (KxResult)KXe_FAILED);
    EXPECT_EQ(IntRngNext(e, &v), (KxResult)KXe_FAILED);
    EXPECT_EQ(v, 42);
  }

  struct Member {
    const char *text;
    int32_t value;
    bool in;
  };
  // In "...1-3,7..." the open start covers everything below 1 and the open end everything from 7
  // up, so -100 and 100 are members and only 4, 5 and 6 are not.
  const Member members[] = {
      {"", 0, false},          {"...", INT32_MIN, true}, {"...", 12345, true},   {"...5", 5, true},
      {"...5", -1000000, true}, {"...5", 6, false},      {"5...", 5, true},      {"5...", INT32_MAX, true},
      {"5...", 4, false},      {"...1-3,7...", 2, true},  {"...1-3,7...", 100, true}, {"...1-3,7...", -100, true},
      {"...1-3,7...", 5, false}, {"1-10,5,15", 12, false}, {"1-10,5,15", 15, true}, {"1...,5", 1000, true},
      {"1...,5", 0, false},
  };
  for (const Member &m : members) {
    Ref x(Range(m.text));
    EXPECT_EQ(IntRngTest(x, m.value), m.in) << m.text << " " << m.value;
  }
  // A null range does not restrict: the membership test accepts 3. The question about an open
  // start answers no, and a step is a bad argument.
  EXPECT_EQ(IntRngTest(nullptr, 3), 1);
  EXPECT_EQ(IntRngAllBefore(nullptr), 0);
  EXPECT_EQ(IntRngNext(nullptr, &v), (KxResult)KXe_BADARG);
}

// Random ranges against a model: the set of their integers (membership,
// ascending walk) and the text order without repeats (text-order walk).
TEST(IntRange, RandomRangesAgreeWithAModelSet) {
  // The fixed seed gives the same 300 ranges on each run, so a failing text can be reproduced.
  std::mt19937 rng(25);
  for (int round = 0; round < 300; round++) {
    std::string text;
    std::set<int32_t> members;
    std::vector<int32_t> order;
    // Zero to five pieces; zero gives the empty text, so the empty range is part of the
    // comparison.
    int pieces = (int)(rng() % 6);
    for (int p = 0; p < pieces; p++) {
      // The cast comes before the subtraction, since unsigned arithmetic would wrap below 0. Ends
      // lie between -20 and 20, close enough together that pieces often overlap.
      int32_t a = (int32_t)(rng() % 41) - 20, b = a;
      // About half the pieces get an end of their own. It may lie below the start, which makes a
      // descending piece.
      if (rng() % 2)
        b = (int32_t)(rng() % 41) - 20;
      // A single number is sometimes written as a piece with equal ends, so -3 appears both as
      // "-3" and as "-3--3".
      text += (p ? "," : "") + std::to_string(a) + (a != b || rng() % 3 == 0 ? "-" + std::to_string(b) : "");
      // Steps from a towards b in the direction of the piece. The exit test stands at the bottom
      // so that b itself is included and a piece with equal ends runs once.
      for (int32_t x = a;; x += a <= b ? 1 : -1) {
        // insert reports true just for a new member, so order receives each integer at its first
        // appearance, the same rule by which the parser drops repeats.
        if (members.insert(x).second)
          order.push_back(x);
        if (x == b)
          break;
      }
    }
    Ref r(Range(text.c_str()));
    // Runs five beyond the possible members on either side, so integers outside the range are
    // tested as well.
    for (int32_t x = -25; x <= 25; x++)
      ASSERT_EQ(IntRngTest(r, x) == 1, members.count(x) == 1) << text << " at " << x;
    EXPECT_EQ(Walk(r, IntRngMin, IntRngNext), V(members.begin(), members.end())) << text;
    EXPECT_EQ(Walk(r, IntRngFirst, IntRngNext), order) << text;
    // A walk back from the last member must be the exact reverse of the text order, hence the
    // comparison through reverse iterators.
    V back = Walk(r, IntRngLast, IntRngPrev);
    EXPECT_EQ(V(back.rbegin(), back.rend()), order) << text;
    // Comparing the walk, and not just the members, shows that printing keeps the order of the
    // pieces too.
    Ref again(Range(Print(r).c_str()));
    EXPECT_EQ(Walk(again, IntRngFirst, IntRngNext), order) << text;
  }
}

TEST(IntRange, BufferLimits) {
  char buffer[16];
  struct Fit {
    const char *text;
    // Sizes count the terminating null: "...1-3" has six characters, so 6 is too short and 7 is
    // enough.
    int32_t tooShort, enough;
  };
  for (const Fit &f : {Fit{"...1-3", 6, 7}, Fit{"9", 1, 2}, Fit{"-10", 3, 4}, Fit{"", 0, 1}}) {
    Ref r(Range(f.text));
    // The empty text already fits in one byte, which leaves no positive size that is too short.
    if (f.tooShort > 0) {
      EXPECT_EQ(IntRngToString(r, buffer, f.tooShort), nullptr) << f.text;
    }
    EXPECT_EQ(IntRngToString(r, buffer, f.enough), buffer) << f.text;
    EXPECT_STREQ(buffer, f.text);
  }
  // A long range grows the dynamic string until it fits.
  std::string text, printed;
  // Writes the 1000 numbers 0, 6, 12 up to 5994, which come to 4813 characters with their commas.
  // None are neighbours and none repeat, so the printed text must equal the input.
  for (int i = 0; i < 2000; i += 2)
    text += (i ? "," : "") + std::to_string(i * 3);
  Ref r(Range(text.c_str()));
  EXPECT_EQ(Print(r), text);
  EXPECT_EQ(IntRngToDString(r, nullptr), (KxResult)KXe_FAILED);
}

TEST(IntRange, ValueInterfaces) {
  // r and two are interfaces of one object, so text set through two further down is visible when r
  // is printed.
  Ref r(Range("...1-3,9-7"));
  Ref two(r.q(VALUE2_IID_TEXT));
  ASSERT_NE(two.p, nullptr);
  EXPECT_EQ(TypeName(two), "+intrange");
  EXPECT_EQ(Slot<Value2StorageKindFunc>(two, VALUE2_SLOT_STORAGE)(two), EXO_STORE_OBJECT);
  // The span ends at 13 because slot 14, setting from text, does work for ranges and is used
  // below.
  ExpectValue2NotImplemented(two, 8, 13);
  EXPECT_EQ(Slot<Value2WrappedObjectFunc>(two, VALUE2_SLOT_INTRINSIC)(two), nullptr);
  // Clone and copy carry the walk state too; compare follows the text order.
  int32_t v = 0;
  // First and one step put the walk on 2. If the clone carries that position, its own next step
  // gives 3 without a start call.
  ASSERT_EQ(IntRngFirst(r, &v), 0);
  ASSERT_EQ(IntRngNext(r, &v), 0);
  XObject clone = nullptr;
  ASSERT_EQ(Slot<Value2CloneFunc>(two, VALUE2_SLOT_CLONE)(two, &clone), 0);
  Ref c(clone);
  EXPECT_EQ(TypeName(c), "+intrange");
  Ref cr(c.q(INTRANGE_IID_TEXT));
  EXPECT_EQ(IntRngNext(cr, &v), 0);
  EXPECT_EQ(v, 3);
  int32_t d = 9;
  EXPECT_EQ(Compare(two, c, &d), 0);
  EXPECT_EQ(d, 0);
  struct Order {
    const char *a, *b;
    int sign;
  };
  // An open start ranks above a closed one and an open end above a closed end; a range that goes
  // on ranks above one that stops. The last pair guards against comparing by subtraction:
  // 2147483647 minus -2147483648 wraps to -1 in 32 bits and would turn the order round.
  for (const Order &o : {Order{"1-3", "1-4", -1}, Order{"...1", "1", 1}, Order{"1", "1...", -1}, Order{"1,2", "1", 1},
                          Order{"5", "1", 1}, Order{"3-1", "1-3", 1}, Order{"2147483647", "-2147483648", 1}}) {
    Ref a(Range(o.a)), b(Range(o.b));
    Ref at(a.q(VALUE2_IID_TEXT));
    // The second operand is passed as the range interface, not value2, and must be accepted in
    // that form too.
    EXPECT_EQ(Compare(at, b, &d), 0);
    // Just the sign of d is part of the contract for ranges, so it is reduced to -1, 0 or 1 first.
    EXPECT_EQ((d > 0) - (d < 0), o.sign) << o.a << " vs " << o.b;
  }
  // Set text through value2; objects of other kinds are refused.
  EXPECT_EQ(Slot<Value2SetStringFunc>(two, VALUE2_SLOT_SETSTRING)(two, "4,2"), 0);
  EXPECT_EQ(Print(r), "4,2");
  Ref i(Int(3));
  EXPECT_EQ(Slot<Value2CopyFunc>(two, VALUE2_SLOT_COPY)(two, i), (KxResult)KXe_FAILED);
  EXPECT_EQ(Compare(two, i, &d), (KxResult)KXe_FAILED);
  // The value type "+intrange" makes range objects.
  Ref made(New("+intrange"));
  ASSERT_NE(made.p, nullptr);
  EXPECT_EQ(TypeName(made), "+intrange");
  // The test-driver entry points do nothing.
  UTestInitialize();
  UTestTest("x", 1);
  UTestSetResult(1);
  UTestExecuteArgs("x");
  UTestDone();
  EXPECT_EQ(UTestDSResult(), nullptr);
  EXPECT_EQ(UTestAlloc(8), nullptr);
  EXPECT_EQ(UTestCopyString("x"), nullptr);
  EXPECT_EQ(UTestExecute("x"), 0);
}

// Writes a value through ValueStream as the single block "VALU" in a block
// form and reads it back into another object.
struct Streamed {
  std::string bytes;
};
// The entry with id 0 ends the table. Writer and reader both name the block by its index, 0.
const BlkDef kValueBlock[] = {{0x56414C55, "value"}, {0, nullptr}};

std::string WriteValue(XObject object, int32_t form) {
  StrmWrite *s = MemStrmWriteCreate(MEMSTRM_MACHINE_ORDER);
  BlkWrite w = BlkWriteCreate(s, form);
  EXPECT_NE(w, nullptr);
  Ref stream(XObjectQuery(object, GUIDLookup(VALUESTREAM_IID_TEXT)));
  // An error raised inside the block calls comes back as a nonzero code from Catch, so it fails
  // the expectation and does not leave the function past the clean-up below.
  EXPECT_EQ(Catch([&] {
              BlkWriteBlock(w, kValueBlock, 0);
              EXPECT_EQ(Slot<ValueStreamWriteFunc>(stream, 3)(stream, w), 0);
              BlkWriteEnd(w);
            }),
            0);
  BlkWriteDestroy(w);
  // The stream owns the data, so the bytes are copied before it is destroyed. The explicit size
  // keeps null bytes, which the binary form may contain.
  std::string bytes((const char *)s->data, (size_t)s->size);
  StrmWriteDestroy(s);
  return bytes;
}

KxResult ReadValue(XObject object, const std::string &bytes, int32_t form) {
  StrmRead *s = MemStrmReadCreate(bytes.data(), bytes.size(), MEMSTRM_MACHINE_ORDER);
  BlkRead r = BlkReadCreate(s, form);
  EXPECT_NE(r, nullptr);
  Ref stream(XObjectQuery(object, GUIDLookup(VALUESTREAM_IID_TEXT)));
  // Starts at 1 so that a block that is not found cannot pass for a successful read, which gives
  // 0.
  KxResult rc = 1;
  EXPECT_EQ(Catch([&] {
              // The value is read only once its block has been found, and the block is closed
              // afterwards, mirroring the begin and end in WriteValue.
              if (BlkFindBlock(r, kValueBlock, 0) == kValueBlock[0].id) {
                rc = Slot<ValueStreamReadFunc>(stream, 4)(stream, r);
                BlkReadEnd(r);
              }
            }),
            0);
  BlkReadDestroy(r);
  StrmReadDestroy(s);
  return rc;
}

const int32_t kForms[] = {BLK_FORM_BINARY, BLK_FORM_TEXT, BLK_FORM_XML};

TEST(IntRange, StreamRoundTripInEveryForm) {
  for (int32_t form : kForms) {
    // The texts cover no pieces, an open range without pieces, both open ends around a descending
    // piece, and the two limits of int32_t.
    for (const char *text : {"", "...", "...1-3,9-7,-4...", "2147483647,-2147483648"}) {
      Ref r(Range(text));
      std::string bytes = WriteValue(r, form);
      Ref back(IntRngAllocate());
      ASSERT_EQ(ReadValue(back, bytes, form), 0) << form;
      // Compared with what the source prints, not with the literal, because parsing may already
      // have trimmed the pieces.
      EXPECT_EQ(Print(back), Print(r)) << form << " " << text;
    }
  }
}

TEST(IntRange, Conversions) {
  Converter c("+intrange", "string");
  ASSERT_NE(c.conv.p, nullptr);
  EXPECT_EQ(c.Test("+intrange", "string"), 0);
  // The server is one-way for numbers: an integer becomes a range, but a range does not become an
  // integer.
  EXPECT_EQ(c.Test("+intrange", "integer"), 1);
  EXPECT_EQ(c.Test("string", "+intrange"), 0);
  EXPECT_EQ(c.Test("integer", "+intrange"), 0);
  EXPECT_EQ(c.Test("float", "+intrange"), 0);
  EXPECT_EQ(c.Test("+pattern", "+intrange"), 0);
  EXPECT_EQ(c.Test("color", "+intrange"), 1);
  EXPECT_EQ(c.Test("string", "integer"), 1);
  EXPECT_EQ(c.Test(nullptr, "+intrange"), 1);

  Ref r(Range("1-3,9..."));
  Ref two(r.q(VALUE2_IID_TEXT));
  Ref s(New("string"));
  EXPECT_EQ(c.Convert(two, "+intrange", s, "string"), 0);
  char text[64];
  Slot<Value2GetStringFunc>(s, VALUE2_SLOT_GETSTRING)(s, text, sizeof text);
  EXPECT_STREQ(text, "1-3,9...");
  Slot<Value2SetStringFunc>(s, VALUE2_SLOT_SETSTRING)(s, "20-18");
  EXPECT_EQ(c.Convert(s, "string", two, "+intrange"), 0);
  EXPECT_EQ(Print(r), "20-18");
  Ref n(Int(7));
  // A number replaces the whole range by that single member; nothing of "20-18" remains.
  EXPECT_EQ(c.Convert(n, "integer", two, "+intrange"), 0);
  EXPECT_EQ(Print(r), "7");
  // A pattern gives its true positions from 0 to 99.
  Ref p(New("+pattern"));
  // Three entries repeat over the positions, so the true ones are 2, 5, 8 and so on up to 98.
  Slot<Value2SetStringFunc>(p, VALUE2_SLOT_SETSTRING)(p, "False, False, True");
  EXPECT_EQ(c.Convert(p, "+pattern", two, "+intrange"), 0);
  V every3;
  for (int i = 2; i < 100; i += 3)
    every3.push_back(i);
  EXPECT_EQ(Walk(r, IntRngFirst, IntRngNext), every3);
  // Convert refuses the pair that Test turned down, so a caller who skips the test still gets a
  // failure.
  EXPECT_EQ(c.Convert(two, "+intrange", n, "integer"), (KxResult)KXe_FAILED);
  EXPECT_EQ(c.Convert(nullptr, "string", two, "+intrange"), (KxResult)KXe_FAILED);
}

// ---- Patterns ---------------------------------------------------------------------------------

XObject Pattern(const char *text) {
  XObject p = New("+pattern");
  EXPECT_NE(p, nullptr);
  EXPECT_EQ(Slot<Value2SetStringFunc>(p, VALUE2_SLOT_SETSTRING)(p, text), 0);
  return p;
}
std::string Text(XObject p) {
  char buffer[512];
  EXPECT_EQ(Slot<Value2GetStringFunc>(p, VALUE2_SLOT_GETSTRING)(p, buffer, sizeof buffer), 0);
  return buffer;
}
// Answers 0 for a true position and 1 for a false one, so it must not be read as a boolean. The
// list repeats without end: position a is taken modulo its length.
KxResult PTest(XObject pattern, uint32_t a, uint32_t b) {
  Ref p(XObjectQuery(pattern, GUIDLookup("pattern")));
  return Slot<PatternTestFunc>(p, PATTERN_SLOT_TEST)(p, a, b);
}
KxResult PList(XObject pattern, int32_t start, int32_t end, std::string *out, int32_t length = 512) {
  Ref p(XObjectQuery(pattern, GUIDLookup("pattern")));
  // The buffer has at least one byte even for length 0, so a valid pointer goes along with the
  // length under test. Filling it with 'x' ensures that an end of text found in it was written by
  // the call.
  std::vector<char> buffer((size_t)std::max(length, 1), 'x');
  KxResult rc = Slot<PatternListFunc>(p, PATTERN_SLOT_LIST)(p, start, end, buffer.data(), length);
  // out is written on success only; after a failed call it still holds the previous list.
  if (out && rc == 0)
    *out = buffer.data();
  return rc;
}

TEST(Pattern, TestsListsAndText) {
  Ref empty(New("+pattern"));
  EXPECT_EQ(Text(empty), "");
  // An empty pattern is false at a position, and must get there without dividing by its length of
  // 0.
  EXPECT_EQ(PTest(empty, 0, 0), 1);
  std::string list = "?";
  EXPECT_EQ(PList(empty, 0, 10, &list), 0);
  EXPECT_EQ(list, "");

  Ref tf(Pattern("True, False"));
  EXPECT_EQ(Text(tf), "True, False");
  EXPECT_EQ(PTest(tf, 0, 0), 0);
  EXPECT_EQ(PTest(tf, 1, 0), 1);
  // With 0 as the second argument an odd position meets False, as 1 did above; the 1 here shifts
  // position 3 onto the True entry.
  EXPECT_EQ(PTest(tf, 3, 1), 0);
  // The end is not included: 6 is even and would be true, yet the list stops at 4. Equal bounds
  // therefore give an empty list, and a start beyond the end is an error.
  EXPECT_EQ(PList(tf, 0, 6, &list), 0);
  EXPECT_EQ(list, "0, 2, 4");
  EXPECT_EQ(PList(tf, 5, 5, &list), 0);
  EXPECT_EQ(list, "");
  EXPECT_EQ(PList(tf, 6, 5, &list), (KxResult)KXe_FAILED);
  EXPECT_EQ(PList(tf, -4, 1, &list), 0);  // positions below 0 wrap as unsigned numbers
  EXPECT_EQ(list, "-4, -2, 0");
  // "0, 2, 4" has seven characters and needs eight bytes with the terminating null.
  EXPECT_EQ(PList(tf, 0, 6, &list, 7), (KxResult)KXe_SHORTBUFFER);
  EXPECT_EQ(PList(tf, 0, 6, &list, 8), 0);
  EXPECT_EQ(PList(tf, 0, 6, &list, 0), (KxResult)KXe_FAILED);
  // A long span of a pattern without a true entry ends at once.
  Ref none(Pattern("F,F,F"));
  // Checking each position would take over four billion steps, so the pattern must be seen to have
  // no true entry first.
  EXPECT_EQ(PList(none, INT32_MIN, INT32_MAX, &list), 0);
  EXPECT_EQ(list, "");
  // With true entries the same span ends early in another way: the 512 bytes of PList run out.
  EXPECT_EQ(PList(tf, INT32_MIN, INT32_MAX, &list), (KxResult)KXe_SHORTBUFFER);

  Ref three(Pattern("1,0,0"));
  EXPECT_EQ(PTest(three, (uint32_t)-1, 0), 0);  // 0xFFFFFFFF mod 3 is 0

  struct Parse {
    const char *text, *printed;
  };
  // The results follow from the first telling letter of each entry between commas: "about" is true
  // by its t, "nonsense" false by its n. An entry without one, such as "x" or an empty one, adds
  // nothing at all, not a False. "True False" has no comma and stays one entry.
  for (const Parse &p : {Parse{"   no,YES, nonsense ,1", "False, True, False, True"}, Parse{"1,0", "True, False"},
                         Parse{"yes,no", "True, False"}, Parse{"True False", "True"}, Parse{"x, 1", "True"},
                         Parse{"", ""}, Parse{",,,t", "True"}, Parse{"abc", ""}, Parse{"about,nay", "True, False"}}) {
    Ref x(Pattern(p.text));
    EXPECT_EQ(Text(x), p.printed) << p.text;
  }
  // Text that does not fit leaves the empty text.
  char small[11] = "unchanged";
  EXPECT_EQ(Slot<Value2GetStringFunc>(tf, VALUE2_SLOT_GETSTRING)(tf, small, 11), (KxResult)KXe_SHORTBUFFER);
  EXPECT_STREQ(small, "");
  EXPECT_EQ(Slot<Value2GetStringFunc>(tf, VALUE2_SLOT_GETSTRING)(tf, small, 0), (KxResult)KXe_FAILED);
  EXPECT_EQ(Slot<Value2SetStringFunc>(tf, VALUE2_SLOT_SETSTRING)(tf, nullptr), (KxResult)KXe_FAILED);
}

TEST(Pattern, BooleanArrayCloneAndCompare) {
  Ref p(Pattern("T,F,T"));
  // The array is a view of the pattern's own list, so changes made through it appear in the
  // pattern's text.
  Ref a(p.q(VALUEARRAY_IID_TEXT));
  ASSERT_NE(a.p, nullptr);
  EXPECT_EQ(Slot<ValueArrayCountFunc>(a, VALUEARRAY_SLOT_COUNT)(a), 3);
  int32_t n = 0;
  const char *name = nullptr;
  EXPECT_EQ(Slot<ValueArrayIntOutFunc>(a, VALUEARRAY_SLOT_STORAGE)(a, &n), 0);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(Slot<ValueArrayNameFunc>(a, VALUEARRAY_SLOT_TYPE)(a, &name), 0);
  EXPECT_STREQ(name, "boolean");
  auto get = Slot<ValueArrayGetIntFunc>(a, VALUEARRAY_SLOT_GETINT);
  EXPECT_EQ(get(a, 3, &n), VALUE_E_RANGE);
  EXPECT_EQ(get(a, -1, &n), VALUE_E_RANGE);
  // Any nonzero number is stored as true: 7 reads back as 1. The new entry has index 3, which was
  // out of range two calls earlier.
  EXPECT_EQ(Slot<ValueArrayAddIntFunc>(a, VALUEARRAY_SLOT_ADDINT)(a, 7), 0);
  EXPECT_EQ(get(a, 3, &n), 0);
  EXPECT_EQ(n, 1);
  // From T,F,T,T this gives F,F,T,T; removing index 1 then leaves F,T,T, the text checked below.
  // Index 3 is out of range again after the removal.
  EXPECT_EQ(Slot<ValueArraySetIntFunc>(a, VALUEARRAY_SLOT_SETINT)(a, 0, 0), 0);
  EXPECT_EQ(Slot<ValueArraySetIntFunc>(a, VALUEARRAY_SLOT_SETINT)(a, 4, 0), VALUE_E_RANGE);
  EXPECT_EQ(Slot<ValueArrayRemoveFunc>(a, VALUEARRAY_SLOT_REMOVE)(a, 1), 0);
  EXPECT_EQ(Slot<ValueArrayRemoveFunc>(a, VALUEARRAY_SLOT_REMOVE)(a, 3), VALUE_E_RANGE);
  EXPECT_EQ(Text(p), "False, True, True");
  {
    // The slots a pattern's array does not offer, each called through its
    // own type.
    int32_t i = 0;
    double d = 0;
    char text[8];
    XObject none = nullptr;
    EXPECT_EQ(Slot<ValueArrayResetFunc>(a, 6)(a), (KxResult)KXe_NOTIMPL);
    EXPECT_EQ(Slot<ValueArrayAddValueFunc>(a, 7)(a, nullptr), (KxResult)KXe_NOTIMPL);
    EXPECT_EQ(Slot<ValueArrayAppendFltFunc>(a, 9)(a, 1.0), (KxResult)KXe_NOTIMPL);
    EXPECT_EQ(Slot<ValueArrayAddTextFunc>(a, 10)(a, "x"), (KxResult)KXe_NOTIMPL);
    EXPECT_EQ(Slot<ValueArrayGetValueFunc>(a, 11)(a, 0, &none), (KxResult)KXe_NOTIMPL);
    EXPECT_EQ(Slot<ValueArrayGetFltFunc>(a, 13)(a, 0, &d), (KxResult)KXe_NOTIMPL);
    EXPECT_EQ(Slot<ValueArrayGetTextFunc>(a, 14)(a, 0, text, (int32_t)sizeof text), (KxResult)KXe_NOTIMPL);
    EXPECT_EQ(Slot<ValueArrayResetFunc>(a, 15)(a), (KxResult)KXe_NOTIMPL);
    EXPECT_EQ(Slot<ValueArraySetValueFunc>(a, 18)(a, 0, nullptr), (KxResult)KXe_NOTIMPL);
    EXPECT_EQ(Slot<ValueArraySetFltFunc>(a, 20)(a, 0, 1.0), (KxResult)KXe_NOTIMPL);
    EXPECT_EQ(Slot<ValueArraySetTextFunc>(a, 21)(a, 0, "x"), (KxResult)KXe_NOTIMPL);
    (void)i;
  }

  XObject clone = nullptr;
  ASSERT_EQ(Slot<Value2CloneFunc>(p, VALUE2_SLOT_CLONE)(p, &clone), 0);
  Ref c(clone);
  int32_t d = 5;
  EXPECT_EQ(Compare(p, c, &d), 0);
  EXPECT_EQ(d, 0);
  // Emptying through the array view empties the pattern itself, while the clone made before it
  // must be untouched.
  Slot<ValueArrayResetFunc>(a, VALUEARRAY_SLOT_RESET)(a);
  EXPECT_EQ(Text(p), "");
  EXPECT_EQ(Text(c), "False, True, True");  // the clone kept its own list
  EXPECT_EQ(Compare(p, c, &d), 0);
  EXPECT_LT(d, 0);  // shorter first
  // With equal lengths the entries decide, and true ranks above false.
  Ref t1(Pattern("T,T")), t2(Pattern("T,F"));
  EXPECT_EQ(Compare(t1, t2, &d), 0);
  EXPECT_GT(d, 0);
  EXPECT_EQ(Slot<Value2CopyFunc>(t2, VALUE2_SLOT_COPY)(t2, t1), 0);
  EXPECT_EQ(Text(t2), "True, True");
  EXPECT_EQ(TypeName(t2), "+pattern");
}

TEST(Pattern, StreamRoundTripAndLyingCounts) {
  for (int32_t form : kForms) {
    Ref p(Pattern("T,F,F,T,T"));
    std::string bytes = WriteValue(p, form);
    // The target starts with an entry of its own, so a read that added to the list where it should
    // replace it would be noticed.
    Ref back(Pattern("T"));
    ASSERT_EQ(ReadValue(back, bytes, form), 0);
    int32_t d = 1;
    EXPECT_EQ(Compare(p, back, &d), 0);
    EXPECT_EQ(d, 0) << form;
  }
  // Blocks that claim 2^31 - 1 entries but hold two: the read stops at the
  // end of the block.  A block without a count leaves the list empty.
  for (int32_t form : kForms) {
    for (int words : {3, 0}) {
      StrmWrite *s = MemStrmWriteCreate(MEMSTRM_MACHINE_ORDER);
      BlkWrite w = BlkWriteCreate(s, form);
      // With three words the block holds the false count and then the entries 1 and 0; with none
      // it is empty.
      const int32_t lying[] = {INT32_MAX, 1, 0};
      ASSERT_EQ(Catch([&] {
                  BlkWriteBlock(w, kValueBlock, 0);
                  BlkWriteI4(w, lying, words);
                  BlkWriteEnd(w);
                }),
                0);
      BlkWriteDestroy(w);
      std::string bytes((const char *)s->data, (size_t)s->size);
      StrmWriteDestroy(s);
      // Four old entries stand in the target. They must be gone after either block, including the
      // one without a count.
      Ref q(Pattern("F,F,F,F"));
      EXPECT_EQ(ReadValue(q, bytes, form), 0) << form;
      EXPECT_EQ(Text(q), words ? "True, False" : "") << form;
    }
  }
}

TEST(Pattern, Conversions) {
  Converter c("+pattern", "string");
  ASSERT_NE(c.conv.p, nullptr);
  EXPECT_EQ(c.Test("+pattern", "string"), 0);
  EXPECT_EQ(c.Test("+pattern", "integer"), 1);
  EXPECT_EQ(c.Test("string", "+pattern"), 0);
  EXPECT_EQ(c.Test("string", "integer"), 1);
  // This server reports a null name as a failure, where the range server answers 1.
  EXPECT_EQ(c.Test(nullptr, "string"), (KxResult)KXe_FAILED);
  Ref p(Pattern("y,n"));
  Ref s(New("string"));
  EXPECT_EQ(c.Convert(p, "+pattern", s, "string"), 0);
  char text[64];
  Slot<Value2GetStringFunc>(s, VALUE2_SLOT_GETSTRING)(s, text, sizeof text);
  EXPECT_STREQ(text, "True, False");
  Slot<Value2SetStringFunc>(s, VALUE2_SLOT_SETSTRING)(s, "0,0,1");
  EXPECT_EQ(c.Convert(s, "string", p, "+pattern"), 0);
  EXPECT_EQ(Text(p), "False, False, True");
  Ref n(Int(1));
  EXPECT_EQ(c.Convert(n, "integer", p, "+pattern"), (KxResult)KXe_FAILED);
  // Pattern to pattern is not a conversion this server makes; the copy slot is there for that.
  EXPECT_EQ(c.Convert(p, "+pattern", p, "+pattern"), (KxResult)KXe_FAILED);
  EXPECT_EQ(c.Convert(s, "nosuchtype", p, "+pattern"), (KxResult)KXe_FAILED);
}

// ---- Generic values ---------------------------------------------------------------------------

XObject Ref0(XObject generic) { return XObjectQuery(generic, GUIDLookup(VALUEREFERENCE_IID_TEXT)); }
// The code from the set slot is handed on unchanged, because several tests are about the refusals.
KxResult SetHeld(XObject generic, XObject object) {
  Ref r(Ref0(generic));
  return Slot<ValueRefSetFunc>(r, 5)(r, object);
}
// Returns a reference the caller must release, or null when the generic is empty. rc, when passed,
// receives the slot's own code.
XObject Held(XObject generic, KxResult *rc = nullptr) {
  Ref r(Ref0(generic));
  XObject out = nullptr;
  KxResult code = Slot<ValueRefGetFunc>(r, 4)(r, &out);
  if (rc)
    *rc = code;
  return out;
}
// Read the result with care: 1 means the generic is empty, 0 that it holds a value.
int32_t IsSet(XObject generic) {
  Ref r(Ref0(generic));
  return Slot<ValueRefEmptyFunc>(r, 3)(r);
}

TEST(Generic, HoldsUnwrapsAndClones) {
  Ref g(New("+generic"));
  ASSERT_NE(g.p, nullptr);
  EXPECT_EQ(TypeName(g), "+generic");
  EXPECT_EQ(IsSet(g), 1);
  KxResult rc = 0;
  EXPECT_EQ(Held(g, &rc), nullptr);
  EXPECT_EQ(rc, (KxResult)KXe_FAILED);
  SubType(g, &rc);
  EXPECT_EQ(rc, (KxResult)KXe_NOTIMPL);
  XObject clone = nullptr;
  ASSERT_EQ(Slot<Value2CloneFunc>(g, VALUE2_SLOT_CLONE)(g, &clone), 0);
  Ref emptyClone(clone);
  EXPECT_EQ(IsSet(emptyClone), 1);

  Ref i(Int(42));
  EXPECT_EQ(SetHeld(g, i), 0);
  EXPECT_EQ(IsSet(g), 0);
  EXPECT_EQ(SubType(g), "integer");
  Ref back(Held(g));
  EXPECT_EQ(back.p, i.p);  // the very object
  EXPECT_EQ(GetInt(back), 42);

  // A generic holding a generic holds the generic itself.
  Ref outer(New("+generic"));
  EXPECT_EQ(SetHeld(outer, g), 0);
  // The answer is "+generic" and not "integer", which shows that g was not opened when it was
  // stored.
  EXPECT_EQ(SubType(outer), "+generic");
  // An empty generic given empties and answers 0x80000000; null when empty is a bad argument.
  Ref empty(New("+generic"));
  EXPECT_EQ(SetHeld(outer, empty), (KxResult)KXe_FAILED);
  EXPECT_EQ(IsSet(outer), 1);
  EXPECT_EQ(SetHeld(outer, nullptr), (KxResult)KXe_BADARG);
  // Null empties a generic that holds something and succeeds; on one already empty, as just above,
  // it is refused.
  EXPECT_EQ(SetHeld(g, nullptr), 0);
  EXPECT_EQ(IsSet(g), 1);
  // A generic cannot come to hold itself, even through another.
  EXPECT_EQ(SetHeld(g, i), 0);
  EXPECT_EQ(SetHeld(outer, g), 0);
  // At this point outer holds g, so accepting outer would close a ring, g to outer to g.
  // References round a ring would keep both objects alive for good.
  EXPECT_EQ(SetHeld(g, outer), (KxResult)KXe_BADARG);
  EXPECT_EQ(SetHeld(g, g), (KxResult)KXe_BADARG);
  // The refused calls must leave g with the integer it held before.
  EXPECT_EQ(SubType(g), "integer");

  // Clones and copies hold clones.
  ASSERT_EQ(Slot<Value2CloneFunc>(g, VALUE2_SLOT_CLONE)(g, &clone), 0);
  Ref c(clone);
  Ref held(Held(c));
  // A different pointer with the same number shows that cloning went down into the held value and
  // did not share it.
  EXPECT_NE(held.p, i.p);
  EXPECT_EQ(GetInt(held), 42);
  Ref copy(New("+generic"));
  EXPECT_EQ(Slot<Value2CopyFunc>(copy, VALUE2_SLOT_COPY)(copy, g), 0);
  Ref copied(Held(copy));
  EXPECT_NE(copied.p, i.p);
  EXPECT_EQ(GetInt(copied), 42);
  // Copying from an empty generic succeeds and drops the 42 that copy held.
  EXPECT_EQ(Slot<Value2CopyFunc>(copy, VALUE2_SLOT_COPY)(copy, empty), 0);
  EXPECT_EQ(IsSet(copy), 1);
  EXPECT_EQ(Slot<Value2CopyFunc>(copy, VALUE2_SLOT_COPY)(copy, i), (KxResult)KXe_FAILED);
  ExpectValue2NotImplemented(g, 9, 14);
}

TEST(Generic, Compare) {
  Ref a(New("+generic")), b(New("+generic")), e(New("+generic"));
  Ref three(Int(3)), five(Int(5));
  SetHeld(a, three);
  SetHeld(b, five);
  int32_t d = 0;
  EXPECT_EQ(Compare(a, b, &d), 1);
  EXPECT_LT(d, 0);
  SetHeld(b, three);
  EXPECT_EQ(Compare(a, b, &d), 0);
  EXPECT_EQ(d, 0);
  // A value against nothing is an error in either direction, while two empty generics compare as
  // equal.
  EXPECT_EQ(Compare(a, e, &d), (KxResult)KXe_FAILED);
  EXPECT_EQ(Compare(e, a, &d), (KxResult)KXe_FAILED);
  Ref e2(New("+generic"));
  EXPECT_EQ(Compare(e, e2, &d), 0);  // both nothing
  EXPECT_EQ(Compare(a, three, &d), (KxResult)KXe_FAILED);
  // Values of different types order by their objects' addresses.
  Ref f(Flt(1.0));
  SetHeld(b, f);
  EXPECT_EQ(Compare(a, b, &d), 1);
  // The addresses may differ from run to run, so the expected sign is worked out from the
  // pointers. Both objects are still alive here, which makes their addresses distinct.
  EXPECT_EQ(d, three.p < f.p ? -1 : 1);
}

TEST(Generic, Conversions) {
  // The generic's server looks for a second server between the held type and the target, and the
  // scalar server plays that part for the whole test.
  WithScalars scalars;
  Converter c("+generic", "string");
  ASSERT_NE(c.conv.p, nullptr);
  // Test accepts any target, since what can be done depends on the value held when Convert is
  // called.
  EXPECT_EQ(c.Test("+generic", "anything"), 0);
  EXPECT_EQ(c.Test("float", "+generic"), 0);
  EXPECT_EQ(c.Test("float", "string"), 1);
  EXPECT_EQ(c.Test(nullptr, "+generic"), 1);

  Ref g(New("+generic"));
  Ref half(Flt(2.5));
  SetHeld(g, half);
  Ref s(New("string"));
  EXPECT_EQ(c.Convert(g, "+generic", s, "string"), 0);  // through the scalar server
  char text[64];
  Slot<Value2GetStringFunc>(s, VALUE2_SLOT_GETSTRING)(s, text, sizeof text);
  EXPECT_STREQ(text, "2.5");
  Ref f(Flt(9.0));
  EXPECT_EQ(c.Convert(g, "+generic", f, "float"), 0);  // the same type: a copy
  EXPECT_EQ(GetFlt(f), 2.5);
  Ref empty(New("+generic"));
  // f held 2.5 from the conversion before, so reading 0.0 shows that it was reset and not left
  // alone.
  EXPECT_EQ(c.Convert(empty, "+generic", f, "float"), 0);  // the default of the type
  EXPECT_EQ(GetFlt(f), 0.0);
  Ref pat(New("+pattern"));
  // Patterns have a '+' name, which Scalar turns down, so no route from float exists even inside
  // this scope.
  EXPECT_EQ(c.Convert(g, "+generic", pat, "+pattern"), (KxResult)KXe_FAILED);  // no server

  // Into a generic: a clone; generic to generic: a new value copying the held one.
  Ref into(New("+generic"));
  EXPECT_EQ(c.Convert(f, "float", into, "+generic"), 0);
  Ref held(Held(into));
  EXPECT_NE(held.p, f.p);
  EXPECT_EQ(GetFlt(held), 0.0);
  EXPECT_EQ(c.Convert(g, "+generic", into, "+generic"), 0);
  Ref held2(Held(into));
  EXPECT_NE(held2.p, half.p);
  EXPECT_EQ(GetFlt(held2), 2.5);
  // into held 2.5, and an empty source must empty it.
  EXPECT_EQ(c.Convert(empty, "+generic", into, "+generic"), 0);
  EXPECT_EQ(IsSet(into), 1);
  // Neither side is a generic, so this server refuses, though the scalar server would convert the
  // pair if asked directly.
  EXPECT_EQ(c.Convert(f, "float", s, "string"), (KxResult)KXe_FAILED);
  EXPECT_EQ(c.Convert(nullptr, "float", into, "+generic"), (KxResult)KXe_FAILED);
}

// ---- Array values -------------------------------------------------------------------------------

struct Arr {
  XObject two, va;
  // Takes over the caller's reference to value2 and queries a second one for the array interface.
  // The destructor releases both.
  explicit Arr(XObject value2) : two(value2), va(XObjectQuery(value2, GUIDLookup(VALUEARRAY_IID_TEXT))) {}
  Arr() : Arr(New("+array")) {}
  ~Arr() {
    XObjectRelease(va);
    XObjectRelease(two);
  }
  int32_t Count() { return Slot<ValueArrayCountFunc>(va, VALUEARRAY_SLOT_COUNT)(va); }
  KxResult AddInt(int32_t v) { return Slot<ValueArrayAddIntFunc>(va, VALUEARRAY_SLOT_ADDINT)(va, v); }
  KxResult AddNum(double v) { return Slot<ValueArrayAppendFltFunc>(va, VALUEARRAY_SLOT_APPENDF)(va, v); }
  KxResult AddText(const char *t) { return Slot<ValueArrayAddTextFunc>(va, VALUEARRAY_SLOT_ADDTEXT)(va, t); }
  KxResult AddValue(XObject v) { return Slot<ValueArrayAddValueFunc>(va, VALUEARRAY_SLOT_ADDVALUE)(va, v); }
  KxResult GetInt(int32_t i, int32_t *out) { return Slot<ValueArrayGetIntFunc>(va, VALUEARRAY_SLOT_GETINT)(va, i, out); }
  KxResult GetNum(int32_t i, double *out) { return Slot<ValueArrayGetFltFunc>(va, VALUEARRAY_SLOT_GETF)(va, i, out); }
  // "!" stands for failure, so it can be told from an element whose text is empty. Elements that
  // are not text need a server to convert them.
  std::string GetText(int32_t i) {
    char b[64] = "";
    return Slot<ValueArrayGetTextFunc>(va, VALUEARRAY_SLOT_GETTEXT)(va, i, b, sizeof b) < 0 ? "!" : b;
  }
  std::string Type() {
    const char *name = nullptr;
    return Slot<ValueArrayNameFunc>(va, VALUEARRAY_SLOT_TYPE)(va, &name) < 0 ? "!" : name;
  }
  std::vector<int32_t> Ints() {
    std::vector<int32_t> out;
    // An element that cannot be read as an integer stays in the result as -999, so the positions
    // of the others do not shift.
    for (int32_t i = 0; i < Count(); i++) {
      int32_t n = -999;
      GetInt(i, &n);
      out.push_back(n);
    }
    return out;
  }
};

TEST(Array, ElementTypesAndCarriers) {
  Arr a;
  EXPECT_EQ(TypeName(a.two), "+array");
  EXPECT_EQ(a.Count(), 0);
  EXPECT_EQ(a.Type(), "!");
  int32_t n = 0;
  EXPECT_EQ(a.GetInt(0, &n), VALUE_E_RANGE);
  // The first element added gives an untyped array its element type; later ones have to match it
  // or be converted to it.
  EXPECT_EQ(a.AddInt(5), 0);
  EXPECT_EQ(a.Type(), "integer");
  EXPECT_EQ(SubType(a.two), "integer");
  EXPECT_EQ(a.AddText("7"), (KxResult)KXe_FAILED);  // no text-to-integer server
  EXPECT_EQ(a.AddText(nullptr), (KxResult)KXe_BADARG);
  {
    WithScalars scalars;
    EXPECT_EQ(a.AddText("7"), 0);
    EXPECT_EQ(a.Ints(), (V{5, 7}));
    double d = 0;
    EXPECT_EQ(a.GetNum(1, &d), 0);  // through the integer-to-float server
    EXPECT_EQ(d, 7.0);
    EXPECT_EQ(a.GetText(0), "5");
  }
  Ref f(Flt(1.5));
  // A value object is not converted to the element type, and with two elements present the type
  // cannot change, so the array stays as it was.
  EXPECT_EQ(a.AddValue(f), (KxResult)KXe_FAILED);  // another element type
  EXPECT_EQ(a.Count(), 2);
  EXPECT_EQ(a.GetText(0), "!");  // no server now

  // reset: no body, no element type.
  EXPECT_EQ(Slot<ValueArrayResetFunc>(a.va, VALUEARRAY_SLOT_RESET)(a.va), 0);
  EXPECT_EQ(a.Type(), "!");
  EXPECT_EQ(a.AddNum(1.5), 0);
  EXPECT_EQ(a.Type(), "float");

  // Removing the last element keeps the element type.
  Arr b;
  b.AddInt(1);
  EXPECT_EQ(Slot<ValueArrayRemoveFunc>(b.va, VALUEARRAY_SLOT_REMOVE)(b.va, 0), 0);
  EXPECT_EQ(Slot<ValueArrayRemoveFunc>(b.va, VALUEARRAY_SLOT_REMOVE)(b.va, 0), VALUE_E_RANGE);
  EXPECT_EQ(b.Type(), "integer");
  EXPECT_EQ(b.AddNum(2.5), (KxResult)KXe_FAILED);  // no float-to-integer server
  {
    WithScalars scalars;
    // The array is empty but still typed, so the plain number is converted, 2.5 to 2. A value
    // object added to the same empty array, as a few steps below, sets a new type instead.
    EXPECT_EQ(b.AddNum(2.5), 0);
    EXPECT_EQ(b.Type(), "integer");
    EXPECT_EQ(b.Ints(), (V{2}));
  }
  EXPECT_EQ(Slot<ValueArrayRemoveFunc>(b.va, VALUEARRAY_SLOT_REMOVE)(b.va, 0), 0);
  EXPECT_EQ(b.AddValue(f), 0);  // empty again: the value chooses the type
  EXPECT_EQ(b.Type(), "float");

  // A distance array takes a number unchanged; a generic added stands for its value.
  Arr c;
  Ref dist(New("distance"));
  Slot<Value2SetFltFunc>(dist, VALUE2_SLOT_SETFLT)(dist, 2.0);
  EXPECT_EQ(c.AddValue(dist), 0);
  // The plain number goes in as a distance without a server and without scaling: 0.25 reads back
  // as 0.25.
  EXPECT_EQ(c.AddNum(0.25), 0);
  double d = 0;
  EXPECT_EQ(c.GetNum(1, &d), 0);
  EXPECT_EQ(d, 0.25);
  Ref g(New("+generic"));
  Ref gd(New("distance"));
  SetHeld(g, gd);
  // The generic is opened and its distance is stored, so it matches the element type. An empty
  // generic has nothing to store and fails.
  EXPECT_EQ(c.AddValue(g), 0);
  EXPECT_EQ(c.Count(), 3);
  Ref eg(New("+generic"));
  EXPECT_EQ(c.AddValue(eg), (KxResult)KXe_FAILED);
  EXPECT_EQ(c.AddValue(nullptr), (KxResult)KXe_FAILED);

  // Set slots: same storage directly, the single element retypes.
  Arr s;
  s.AddInt(1);
  s.AddInt(2);
  EXPECT_EQ(Slot<ValueArraySetIntFunc>(s.va, VALUEARRAY_SLOT_SETINT)(s.va, 1, 9), 0);
  EXPECT_EQ(Slot<ValueArraySetIntFunc>(s.va, VALUEARRAY_SLOT_SETINT)(s.va, 2, 9), VALUE_E_RANGE);
  EXPECT_EQ(s.Ints(), (V{1, 9}));
  Ref six(Int(6));
  EXPECT_EQ(Slot<ValueArraySetValueFunc>(s.va, VALUEARRAY_SLOT_SETVALUE)(s.va, 0, six), 0);
  // With two elements, a float in place of one would leave the array with mixed types, so it is
  // refused and both integers stay.
  EXPECT_EQ(Slot<ValueArraySetValueFunc>(s.va, VALUEARRAY_SLOT_SETVALUE)(s.va, 0, f), (KxResult)KXe_FAILED);
  EXPECT_EQ(s.Ints(), (V{6, 9}));
  Arr one;
  one.AddInt(1);
  // The only element is being replaced, so no other element is left to disagree and the array
  // takes the type of the new value.
  EXPECT_EQ(Slot<ValueArraySetValueFunc>(one.va, VALUEARRAY_SLOT_SETVALUE)(one.va, 0, f), 0);
  EXPECT_EQ(one.Type(), "float");
  XObject out = nullptr;
  EXPECT_EQ(Slot<ValueArrayGetValueFunc>(one.va, VALUEARRAY_SLOT_GETVALUE)(one.va, 0, &out), 0);
  Ref element(out);
  EXPECT_EQ(GetFlt(element), 1.5);
  EXPECT_NE(element.p, f.p);  // the array holds its own copy
  EXPECT_EQ(Slot<ValueArrayGetValueFunc>(one.va, VALUEARRAY_SLOT_GETVALUE)(one.va, 1, &out), VALUE_E_RANGE);
}

TEST(Array, CopyOnWrite) {
  Arr a;
  a.AddInt(1);
  a.AddInt(2);
  Arr b;
  // Afterwards the two arrays compare as equal, yet each must behave as if it had elements of its
  // own from the next change on.
  EXPECT_EQ(Slot<Value2CopyFunc>(b.two, VALUE2_SLOT_COPY)(b.two, a.two), 0);
  int32_t d = 9;
  EXPECT_EQ(Compare(a.two, b.two, &d), 0);
  EXPECT_EQ(d, 0);
  // Changes the copy first; the part with e below changes the source first. Both directions are
  // needed, as either side may be the one that has to separate.
  EXPECT_EQ(b.AddInt(3), 0);
  EXPECT_EQ(a.Ints(), (V{1, 2}));
  EXPECT_EQ(b.Ints(), (V{1, 2, 3}));
  // A clone changed through an element handed out leaves the original alone.
  XObject clone = nullptr;
  ASSERT_EQ(Slot<Value2CloneFunc>(a.two, VALUE2_SLOT_CLONE)(a.two, &clone), 0);
  Arr c(clone);
  XObject out = nullptr;
  ASSERT_EQ(Slot<ValueArrayGetValueFunc>(c.va, VALUEARRAY_SLOT_GETVALUE)(c.va, 0, &out), 0);
  // The element handed out is the clone's own and not a copy, so writing 100 into it changes c. It
  // must already be separate from a's element by then.
  Slot<Value2SetIntValueFunc>(out, VALUE2_SLOT_SETINT)(out, 100);
  XObjectRelease(out);
  EXPECT_EQ(c.Ints(), (V{100, 2}));
  EXPECT_EQ(a.Ints(), (V{1, 2}));
  // Changing the original after copying leaves the copy as it was.
  Arr e;
  Slot<Value2CopyFunc>(e.two, VALUE2_SLOT_COPY)(e.two, a.two);
  // a goes from {1, 2} to {1, -5} and, without its first element, to {-5}; e must still show {1,
  // 2}.
  Slot<ValueArraySetIntFunc>(a.va, VALUEARRAY_SLOT_SETINT)(a.va, 1, -5);
  Slot<ValueArrayRemoveFunc>(a.va, VALUEARRAY_SLOT_REMOVE)(a.va, 0);
  EXPECT_EQ(a.Ints(), (V{-5}));
  EXPECT_EQ(e.Ints(), (V{1, 2}));
  EXPECT_EQ(Slot<Value2CopyFunc>(e.two, VALUE2_SLOT_COPY)(e.two, nullptr), (KxResult)KXe_FAILED);
}

TEST(Array, CompareConvertAndInterpolate) {
  Arr a, b, none;
  for (int32_t v : {1, 2, 3})
    a.AddInt(v);
  for (int32_t v : {1, 2, 4})
    b.AddInt(v);
  int32_t d = 0;
  EXPECT_EQ(Compare(a.two, b.two, &d), 1);
  EXPECT_LT(d, 0);
  // An empty array ranks after one with elements, the reverse of patterns, where the shorter list
  // comes first.
  EXPECT_EQ(Compare(none.two, a.two, &d), 1);
  EXPECT_EQ(d, 1);
  EXPECT_EQ(Compare(a.two, none.two, &d), 1);
  EXPECT_EQ(d, -1);
  b.AddInt(5);
  EXPECT_EQ(Compare(a.two, b.two, &d), 1);
  EXPECT_EQ(d, -1);
  EXPECT_EQ(Compare(a.two, b.two, nullptr), (KxResult)KXe_FAILED);
  Arr fl;
  for (double v : {1.0, 2.0, 3.0})
    fl.AddNum(v);
  // Just the code is checked here: the sign depends on the type records, which this test cannot
  // predict.
  EXPECT_EQ(Compare(a.two, fl.two, &d), 1);  // other element types: by type record

  Arr x, y;
  x.AddNum(0.0);
  x.AddNum(10.0);
  y.AddNum(10.0);
  y.AddNum(20.0);
  Ref math(XObjectQuery(x.two, GUIDLookup(VALUEMATH_IID_TEXT)));
  auto blend = Slot<ValueMathBlendFunc>(math, 7);
  // The result is written into x: halfway from 0 to 10 is 5, and halfway from 10 to 20 is 15. y is
  // only read.
  EXPECT_EQ(blend(math, y.two, 0.5), 0);
  double n = 0;
  x.GetNum(0, &n);
  EXPECT_EQ(n, 5.0);
  x.GetNum(1, &n);
  EXPECT_EQ(n, 15.0);
  // a has three elements and x two, and elements are blended in pairs, so unequal counts are
  // refused. A value that is not an array is refused as well.
  EXPECT_EQ(blend(math, a.two, 0.5), (KxResult)KXe_FAILED);  // other counts
  EXPECT_EQ(blend(math, none.two, 0.5), (KxResult)KXe_FAILED);
  Ref f(Flt(1));
  EXPECT_EQ(blend(math, f, 0.5), (KxResult)KXe_FAILED);
  EXPECT_EQ(Slot<ValueMathDetentFunc>(math, 4)(math), 0);
  EXPECT_EQ(Slot<ValueMathNumberFunc>(math, 5)(math, 1.0), (KxResult)KXe_NOTIMPL);
  {
    // Integers interpolated towards floats convert the floats first.
    WithScalars scalars;
    Arr i2;
    i2.AddInt(0);
    i2.AddInt(10);
    Ref m2(XObjectQuery(i2.two, GUIDLookup(VALUEMATH_IID_TEXT)));
    // 10.0 and 20.0 become the integers 10 and 20, and halfway from 0 and 10 gives 5 and 15. The
    // target keeps its element type.
    EXPECT_EQ(Slot<ValueMathBlendFunc>(m2, 7)(m2, y.two, 0.5), 0);
    EXPECT_EQ(i2.Ints(), (V{5, 15}));
  }

  Converter c("+array", "integer");
  ASSERT_NE(c.conv.p, nullptr);
  EXPECT_EQ(c.Test("+array", "integer"), 0);
  EXPECT_EQ(c.Test("integer", "+array"), 0);
  EXPECT_EQ(c.Test("+array", "+array"), 1);
  EXPECT_EQ(c.Test("+array", "+generic"), 1);
  EXPECT_EQ(c.Test("nosuchtype", "+array"), 1);
  Arr seven;
  seven.AddInt(7);
  seven.AddInt(8);
  Ref i(Int(0));
  // The first element stands for the whole array: 7 is delivered and 8 is ignored. An empty array
  // has no first element, so the same conversion fails for none below.
  EXPECT_EQ(c.Convert(seven.two, "+array", i, "integer"), 0);
  EXPECT_EQ(GetInt(i), 7);
  Ref three(Int(3));
  // The other direction replaces the content: both old elements go and the array holds just 3.
  EXPECT_EQ(c.Convert(three, "integer", seven.two, "+array"), 0);
  EXPECT_EQ(seven.Ints(), (V{3}));
  EXPECT_EQ(c.Convert(none.two, "+array", i, "integer"), (KxResult)KXe_FAILED);
  Ref f2(Flt(0));
  // An element whose type differs from the target needs a server of its own, and outside
  // WithScalars there is none from integer to float.
  EXPECT_EQ(c.Convert(seven.two, "+array", f2, "float"), (KxResult)KXe_FAILED);  // no server
}

// ---- Allocation failures --------------------------------------------------------------------

void ReleaseArm(void *object) { XObjectRelease((XObject)object); }
// Turns a negative code into a raised error so that the sweep sees the failure. Codes of 0 and
// above pass, since 1 is an ordinary answer in this interface.
void Check(KxResult rc) {
  if (rc < 0)
    CkptThrow(rc);
}

// Every allocation a parse and a copy on write make may fail: each failing
// run raises 0x80000002 and leaves nothing allocated.
TEST(ValueKinds, AllocationFailuresReleaseEverything) {
  // Builds forty pieces such as "7-13" and "14-26", many of them overlapping, so that the parser
  // has to split pieces and allocate often.
  std::string text;
  for (int i = 0; i < 40; i++)
    text += std::to_string(i * 7 % 50) + "-" + std::to_string(i * 13 % 60) + ",";
  // Both types are looked up before the sweeps, so the lookups are not among the allocations made
  // to fail.
  ExoType *range = ExoTypeLookup(0, "+intrange"), *array = ExoTypeLookup(0, "+array");
  ASSERT_NE(range, nullptr);
  ASSERT_NE(array, nullptr);
  // The sweep passes its function a single untyped pointer, and a lambda without captures cannot
  // reach the locals, so what a run needs travels in this struct.
  struct Ctx {
    const char *text;
    ExoType *range, *array;
  } ctx = {text.c_str(), range, array};
  EXPECT_GT(SweepAllocationFailures(
                [](void *c) {
                  Ctx *x = (Ctx *)c;
                  XObject r = NewExoValueToExport(x->range);
                  // Armed directly after creation: if the parse raises, the release registered
                  // here is what frees the range.
                  CkptArm1(1, ReleaseArm, r);
                  Check(Slot<Value2SetStringFunc>(r, VALUE2_SLOT_SETSTRING)(r, x->text));
                },
                &ctx),
            0);
  // The first lookup of the array interface records its GUID for the life
  // of the registry: made before the sweep, which counts what the runs keep.
  ASSERT_NE(GUIDLookup(VALUEARRAY_IID_TEXT), nullptr);
  EXPECT_GT(SweepAllocationFailures(
                [](void *c) {
                  Ctx *x = (Ctx *)c;
                  XObject a = NewExoValueToExport(x->array);
                  CkptArm1(1, ReleaseArm, a);
                  XObject va = XObjectMorph(a, GUIDLookup(VALUEARRAY_IID_TEXT));
                  CkptArm1(1, ReleaseArm, va);
                  // Five elements are added one at a time, so that a failure can also strike an
                  // array that is partly filled.
                  for (int i = 0; i < 5; i++)
                    Check(Slot<ValueArrayAddIntFunc>(va, VALUEARRAY_SLOT_ADDINT)(va, i));
                  XObject b = NewExoValueToExport(x->array);
                  CkptArm1(1, ReleaseArm, b);
                  Check(Slot<Value2CopyFunc>(b, VALUE2_SLOT_COPY)(b, a));
                  XObject vb = XObjectMorph(b, GUIDLookup(VALUEARRAY_IID_TEXT));
                  CkptArm1(1, ReleaseArm, vb);
                  // The first change to b after the copy is the step that has to give it elements
                  // of its own. A failure here must release both arrays and both interfaces, which
                  // is why each was armed as soon as it existed.
                  Check(Slot<ValueArrayAddIntFunc>(vb, VALUEARRAY_SLOT_ADDINT)(vb, 9));
                },
                &ctx),
            0);
}

}  // namespace
