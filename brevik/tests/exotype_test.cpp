// Value types: the registry (codes, name order against `LC_ALL=C sort`,
// lookup rules, selection flags), the text entry points, the handlers of
// the scalar, integer, boolean and axis types on the documented cases,
// raw texts of random values read back, and the block forms read by
// Python's ElementTree (XML) and struct (binary).
#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <brevik/blk.h>
#include <brevik/dstring.h>
#include <brevik/exotype.h>
#include <brevik/port.h>
#include <brevik/strm.h>
#include <brevik/strmunit.h>
#include <brevik/units.h>
#include <parlo/lang.h>

#include "dbcapture.h"
#include "faultinject.h"
#include "pyoracle.h"
#include "testfiles.h"
#include "valuetypes.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartValueTypes, StopValueTypes, true);

// Passing 0 as the code makes the lookup go by name alone. An unknown name gives null, which the
// lookup tests rely on, so callers that use the result directly must pass a registered name.
ExoType *T(const char *name) { return ExoTypeLookup(0, name); }

// A value of a type, freed at the end of the scope.
struct Value {
  ExoType *type;
  void *v;
  // The type must not be null, since it is used at once to allocate the value. The object owns v
  // and its destructor hands it back to the same type, so a Value must not be copied: two copies
  // would free one pointer.
  explicit Value(ExoType *t) : type(t), v(t->alloc(t)) {}
  explicit Value(const char *name) : Value(T(name)) {}
  ~Value() { type->free(type, v); }
  // Reads the storage as one double, which fits only types whose EXO_I_STORAGE answer is the
  // double form. Use i() for the integer types, and neither for text types, whose storage is a
  // DString.
  double &d() { return *(double *)v; }
  int32_t &i() { return *(int32_t *)v; }
  int32_t method(uint32_t op, void *arg = nullptr) { return type->method(type, v, op, arg); }
  void *info(uint32_t op, void *arg = nullptr) { return type->info(type, v, op, arg); }
  int32_t parse(const char *text) { return method(EXO_M_PARSE, (void *)text); }
  int32_t parseRaw(const char *text) { return method(EXO_M_PARSERAW, (void *)text); }
  // ExoEncodeDS must report 1 here, so a type without text such as "none" cannot go through this
  // helper. The text is copied into a std::string before the DString that owns it is freed.
  std::string text(bool display) {
    DString ds;
    DStringInit(&ds);
    EXPECT_EQ(ExoEncodeDS(type, v, display, &ds), 1) << type->name;
    std::string s = DStringString(&ds);
    DStringFree(&ds);
    return s;
  }
  std::string display() { return text(true); }
  std::string raw() { return text(false); }
  // The display text of the buffer operation in a buffer of capacity bytes.
  std::string buffer(int32_t capacity, uint32_t op = EXO_I_DISPLAY) {
    char b[256];
    // The fill turns b[capacity] into a sentinel: a handler that writes even one byte beyond the
    // capacity it was told replaces the 'Z'. Capacity must therefore stay below 256. The leading
    // zero makes b an empty string if the handler writes nothing.
    memset(b, 'Z', sizeof b);
    b[0] = 0;
    ExoTextBuffer tb = {b, capacity};
    EXPECT_NE(info(op, &tb), nullptr) << type->name;
    EXPECT_EQ(b[capacity], 'Z') << type->name << " wrote past its buffer";
    return b;
  }
  // The level travels in the pointer value itself, not behind it. Level 0 is thus the same null
  // that an unsupported operation returns, so a 0 does not prove that the type implements detents.
  int32_t detent() { return (int32_t)(intptr_t)info(EXO_I_DETENT); }
  // The scale is left at 0 unless a caller also passes EXO_STEP_SCALE. The count may be negative
  // to step down.
  void step(int32_t count, uint32_t flags, double scale = 0) {
    ExoStep s = {scale, count, flags};
    EXPECT_EQ(method(EXO_M_STEP, &s), 1);
  }
};

// ---- Registry ----------------------------------------------------------------

// The first start of the process numbers "color" and "objref" (codes are
// never reused): the case runs in a process of its own.
TEST(ExoRegistry, DefinedCodesFollowTheBuiltIns) {
  // The parent run only launches this same case again with the variable set, then returns. The
  // child finds the variable and goes on to the checks below, so the variable also stops the case
  // from launching itself without end.
  if (!getenv("EXOCODES_OWN_PROCESS")) {
    RunTestInChild("ExoRegistry.DefinedCodesFollowTheBuiltIns", {"EXOCODES_OWN_PROCESS=1"});
    return;
  }
  EXPECT_EQ(T("color")->code, 4096);
  EXPECT_EQ(T("objref")->code, 4097);
  // The registry hands back this very address, as the lookup below shows, so the record has to
  // outlive the test and is static. Copying "float" over it replaces the name too, which is why
  // the name is set a second time.
  static ExoType mine = {"exotest.first", 0, 8, nullptr, nullptr, nullptr, nullptr};
  mine = *T("float");
  mine.name = "exotest.first";
  EXPECT_EQ(ExoTypeDefine(&mine), 4098);
  EXPECT_EQ(ExoTypeLookup(4098, nullptr), &mine);
  // The copy differs from the registered record only in its name, so the 0 shows that a name
  // already taken is refused. The lookup after it checks that the built-in "float" was not
  // replaced.
  static ExoType again = mine;
  again.name = "float";
  EXPECT_EQ(ExoTypeDefine(&again), 0);
  EXPECT_EQ(T("float")->code, EXO_FLOAT);
}

TEST(ExoRegistry, NamesInByteOrder) {
  int32_t n = ExoTypeCount(EXO_SEL_OTHER);
  // The floor of 35 is the 33 built-ins with fixed codes plus "color" and "objref". Types that
  // other tests define may raise the count, so it is not compared exactly.
  ASSERT_GE(n, 35);
  std::string names;
  for (int32_t i = 0; i < n; i++)
    names += std::string(ExoTypeByIndex(EXO_SEL_OTHER, i)->name) + "\n";
  EXPECT_EQ(ExoTypeByIndex(EXO_SEL_OTHER, n), nullptr);
  ScratchDir dir("exotype");
  // The names are written one per line, each with its newline, which is the form sort prints. If
  // the registry is already in byte order, sorting changes nothing and the output equals the
  // input.
  WriteWholeFile(dir.Path("names"), names);
  EXPECT_EQ(RunCommand("LC_ALL=C sort " + dir.Path("names")), names);
  EXPECT_STREQ(ExoTypeByIndex(EXO_SEL_OTHER, 0)->name, "acceleration");
  EXPECT_STREQ(ExoTypeByIndex(EXO_SEL_OTHER, 1)->name, "angle");
  EXPECT_STREQ(ExoTypeByIndex(EXO_SEL_OTHER, 2)->name, "angle3");
  EXPECT_STREQ(ExoTypeByIndex(EXO_SEL_OTHER, 3)->name, "axis");
}

TEST(ExoRegistry, BuiltInCodesAndStorage) {
  struct Case {
    const char *name;
    int32_t code;
    // Storage 1 is a 32-bit integer, 2 a double, 3 a text, and 0 marks types with none of these
    // forms, such as vectors, matrices and "none".
    int storage;
  } cases[] = {
      {"integer", 1, 1},       {"float", 2, 2},       {"distance", 3, 2},    {"percent", 4, 2},
      {"angle", 5, 2},         {"time", 6, 2},        {"light", 7, 2},       {"string", 8, 3},
      {"uvcoord", 9, 2},       {"boolean", 10, 1},    {"axis", 11, 1},       {"memory", 12, 2},
      {"pixel", 13, 1},        {"fpixel", 14, 2},     {"filepath", 15, 3},   {"datetime", 16, 2},
      {"date", 17, 2},         {"timeofday", 18, 2},  {"color1", 19, 2},     {"vertmapname", 20, 3},
      {"speed", 21, 2},        {"acceleration", 22, 2}, {"force", 23, 2},    {"mass", 24, 2},
      {"quaternion", 25, 0},   {"focallength", 26, 2}, {"matrix3", 27, 0},   {"matrix4", 28, 0},
      {"float3", 29, 0},       {"distance3", 30, 0},  {"percent3", 31, 0},   {"angle3", 32, 0},
      {"none", 33, 0},
  };
  for (const Case &c : cases) {
    ExoType *t = T(c.name);
    ASSERT_NE(t, nullptr) << c.name;
    EXPECT_EQ(t->code, c.code) << c.name;
    EXPECT_EQ(ExoTypeLookup(c.code, nullptr), t) << c.name;
    EXPECT_EQ(ExoTypeByCode(c.code), t) << c.name;
    // The storage question is asked with a null value, so a handler has to answer it from the type
    // alone, without touching the value.
    EXPECT_EQ((intptr_t)t->info(t, nullptr, EXO_I_STORAGE, nullptr), c.storage) << c.name;
  }
  // For these compound types the size field holds no byte count but a pointer to the name of the
  // component type. Code that allocates by size must tell the two uses apart.
  EXPECT_STREQ((const char *)(uintptr_t)T("float3")->size, "float");
  EXPECT_STREQ((const char *)(uintptr_t)T("color")->size, "percent");
}

TEST(ExoRegistry, LookupRules) {
  // The name is the fallback when the code is not positive or is unknown: -4 with "float" gives
  // code 2, and 999 with "angle" gives code 5. With no name to fall back on, the result is null.
  EXPECT_EQ(ExoTypeLookup(0, "float"), ExoTypeLookup(2, nullptr));
  EXPECT_EQ(ExoTypeLookup(-4, "float")->code, 2);
  EXPECT_EQ(ExoTypeLookup(999, "angle")->code, 5);
  EXPECT_EQ(ExoTypeLookup(999, nullptr), nullptr);
  EXPECT_EQ(ExoTypeByCode(0), nullptr);
  EXPECT_EQ(ExoTypeByCode(-1), nullptr);
  {
    // Names are case sensitive, and a failed lookup is reported in the debug output. Without an
    // external lookup installed, a name starting with "+" fails like any other.
    DbCapture capture(1);
    EXPECT_EQ(T("Float"), nullptr);
    EXPECT_TRUE(capture.contains("exotype Float not found\n"));
    capture.clear();
    EXPECT_EQ(T("+kind"), nullptr);
    EXPECT_TRUE(capture.contains("exotype +kind not found\n"));
  }
  // The lambda below has to convert to a plain function pointer, so it can capture nothing. It can
  // still return the address of this record because the record is static.
  static ExoType external;
  external = *T("float");
  external.name = "+kind";
  ExoSetExternals([](const char *name) -> ExoType * { return strcmp(name, "+kind") == 0 ? &external : nullptr; });
  {
    DbCapture capture(1);
    EXPECT_EQ(T("+kind"), &external);
    // Once the external lookup is installed, its null for a "+" name is returned without a
    // message, unlike the failure above.
    EXPECT_EQ(T("+other"), nullptr);
    EXPECT_EQ(capture.text(), "");
  }
  // The callback is global state. Removing it keeps later tests from having their "+" names
  // answered by this one.
  ExoSetExternals(nullptr);
}

TEST(ExoRegistry, SelectionFlags) {
  std::vector<std::string> ints;
  for (int32_t i = 0; i < ExoTypeCount(EXO_SEL_INT); i++)
    ints.push_back(ExoTypeByIndex(EXO_SEL_INT, i)->name);
  EXPECT_EQ(ints, (std::vector<std::string>{"axis", "boolean", "integer", "pixel"}));
  EXPECT_EQ(ExoTypeCount(EXO_SEL_TEXT), 3);
  // The classes part the types; bit 16 takes the rest ("float3", "none", ...).
  int32_t all = ExoTypeCount(EXO_SEL_OTHER);
  int32_t classes = ExoTypeCount(EXO_SEL_INT | EXO_SEL_FLOAT | EXO_SEL_TEXT);
  // Combined flags select the union. The union's count equals the sum of the three separate counts
  // only if no type is in two classes.
  EXPECT_EQ(classes, ExoTypeCount(EXO_SEL_INT) + ExoTypeCount(EXO_SEL_FLOAT) + ExoTypeCount(EXO_SEL_TEXT));
  // EXO_SEL_OTHER already covers the whole registry, so adding the three class flags to it must
  // not raise the count.
  EXPECT_EQ(ExoTypeCount(EXO_SEL_INT | EXO_SEL_FLOAT | EXO_SEL_TEXT | EXO_SEL_OTHER), all);
  EXPECT_LT(classes, all);
  for (int32_t i = 0; i < classes; i++)
    EXPECT_STRNE(ExoTypeByIndex(EXO_SEL_INT | EXO_SEL_FLOAT | EXO_SEL_TEXT, i)->name, "float3");
  EXPECT_EQ(ExoTypeCount(0), 0);
  EXPECT_EQ(ExoTypeByIndex(EXO_SEL_INT, -1), nullptr);
}

TEST(ExoRegistry, TextEntryPoints) {
  Value f("float");
  f.d() = 2.5;
  char b[32];
  EXPECT_EQ(ExoEncode(f.type, f.v, 1, b, sizeof b), 1);
  EXPECT_STREQ(b, "2.5");
  EncodeValueRaw(EXO_FLOAT, f.v, b, sizeof b);
  EXPECT_STREQ(b, "2.5");
  // Neither code 0 nor an unknown code may write to the buffer. The marker text shows this, where
  // an empty result could not be told from a buffer that had been cleared.
  strcpy(b, "untouched");
  EncodeValue(0, f.v, b, sizeof b);
  EncodeValue(12345, f.v, b, sizeof b);
  EXPECT_STREQ(b, "untouched");
  // "2.5" needs four bytes with its terminator, so a buffer of 3 raises an error instead of
  // returning a shortened text.
  EXPECT_EQ(Catch([&] { ExoEncode(f.type, f.v, 1, b, 3); }), KXe_SHORTBUFFER);
  DString ds;
  DStringInit(&ds);
  // The same double is read under another type code: 2.5 as a percentage is "250.0 %" for display
  // and "2.5" raw. The second call replaces the string's content and does not append to it.
  EncodeValueDS(EXO_PERCENT, f.v, &ds);
  EXPECT_STREQ(DStringString(&ds), "250.0 %");
  EncodeValueRawDS(EXO_PERCENT, f.v, &ds);
  EXPECT_STREQ(DStringString(&ds), "2.5");
  DecodeValue(EXO_DISTANCE, "2ft", f.v);
  EXPECT_DOUBLE_EQ(f.d(), 0.6096);
  DecodeValueRaw(EXO_FLOAT, "7.25", f.v);
  EXPECT_EQ(f.d(), 7.25);
  // Decoding under code 0 leaves the value as it was, so the 7.25 from the line before is still
  // there.
  DecodeValue(0, "9", f.v);
  EXPECT_EQ(f.d(), 7.25);
  // "none" has no text: the encoders leave the string and the buffer empty.
  Value none("none");
  // Allocating a "none" gives this fixed pointer, not memory. Nothing may read or write through
  // it, and the type's free, which the Value destructor calls, has to accept it.
  EXPECT_EQ(none.v, (void *)(uintptr_t)0x8675309);
  DStringSet(&ds, "old");
  EXPECT_EQ(ExoEncodeDS(none.type, none.v, 1, &ds), 0);
  EXPECT_STREQ(DStringString(&ds), "");
  EXPECT_EQ(ExoEncode(none.type, none.v, 0, b, sizeof b), 0);
  EXPECT_STREQ(b, "");
  EXPECT_EQ(none.info(EXO_I_STORAGE), nullptr);
  EXPECT_EQ(none.info(EXO_I_RAWPTR), nullptr);
  // -1 from method and null from info are the answers for an operation a type does not support.
  // The scalar types give the same answers to unknown operation codes.
  EXPECT_EQ(none.method(EXO_M_CLEAR), -1);
  EXPECT_EQ(none.parse("1"), -1);
  DStringFree(&ds);
}

// A full stop releases the defined types; the next start numbers the
// built-ins "color" and "objref" anew, and defining waits for it.
TEST(ExoRegistry, StopAndStartAgain) {
  ASSERT_NE(T("@ffi"), nullptr);
  int32_t pointer = ExoPointerDefine("&exotest.gone", nullptr, nullptr, 0, nullptr);
  ASSERT_NE(pointer, 0);
  int32_t colour = T("color")->code;
  ExoTypeShutdown();
  {
    DbCapture capture(1);
    // The record is static so that its address would stay valid if the definition were accepted
    // after all. While the registry is stopped, even built-in names such as "float" are not found.
    static ExoType early = {"exotest.early", 0, 8, nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(ExoTypeDefine(&early), 0);
    EXPECT_EQ(T("float"), nullptr);
    EXPECT_EQ(T("@f"), nullptr);
    EXPECT_TRUE(capture.contains("value type defined before ExoTypeStartup")) << capture.text();
  }
  // This must succeed before anything else runs, because the other tests in the process use the
  // same registry.
  ASSERT_EQ(ExoTypeStartup(), 1);
  // Numbering goes on from where it was, so a code kept from before the stop, like the pointer
  // type's below, finds nothing and cannot reach a different type by accident.
  EXPECT_GT(T("color")->code, colour);
  EXPECT_EQ(T("objref")->code, T("color")->code + 1);
  EXPECT_EQ(ExoTypeByCode(pointer), nullptr);
  ExoType *again = T("@ffi");
  ASSERT_NE(again, nullptr);
  // The "@ffi" type gets its code when it is looked up, after the start has numbered "color" and
  // "objref", so its code is the larger.
  EXPECT_GT(again->code, T("objref")->code);
  EXPECT_EQ(T("float")->code, EXO_FLOAT);
}

// A start that runs out of memory at any allocation gives back what it
// took, the records of the types it had defined included, and the next
// start succeeds.
TEST(ExoRegistry, FailedStartReleasesEverything) {
  // The sweep needs a stopped registry, so that each call of the lambda performs a real start with
  // its allocations.
  ExoTypeShutdown();
  EXPECT_GT(SweepAllocationFailures(
                [](void *) {
                  // Only a successful start is shut down here. A failed one has to clean up after
                  // itself, since nothing else would release what it had taken.
                  if (ExoTypeStartup())
                    ExoTypeShutdown();
                },
                nullptr),
            5);
  ASSERT_EQ(ExoTypeStartup(), 1);
  EXPECT_EQ(T("float")->code, EXO_FLOAT);
}

TEST(ExoRegistry, UnitsPortAnnouncesChanges) {
  // The vector is static because the callback captures nothing. It is cleared first, since a
  // repeated run of the test in one process would otherwise begin with the old events.
  static std::vector<uint32_t> events;
  events.clear();
  static int key;
  // The address of key identifies this listener, so the detach below must pass the same one.
  ASSERT_TRUE(GlobalPortAttach("units", &key, [](void *, void *, uint32_t event, uint64_t) {
    events.push_back(event);
  }));
  UnitSystemSet(UNITS_ENGLISH);
  ForceSystemSet(9); // out of range: stored and announced
  ColorSystemSet(2);
  LightSystemSet(1);
  TimeSystemSet(1);
  // The second round restores the defaults. The port announces these changes too, so the expected
  // list is the same five event codes twice: 1 units, 5 force, 2 colour, 3 light, 4 time.
  UnitSystemSet(UNITS_METRIC);
  ForceSystemSet(0);
  ColorSystemSet(1);
  LightSystemSet(0);
  TimeSystemSet(0);
  GlobalPortDetach("units", &key);
  EXPECT_EQ(events, (std::vector<uint32_t>{1, 5, 2, 3, 4, 1, 5, 2, 3, 4}));
}

// ---- Scalar handlers -------------------------------------------------------------

class ExoScalar : public ::testing::Test {
 protected:
  // The unit systems are global to the process, and this runs even when an ASSERT leaves a test
  // early, so no setting reaches the next test. A test that changes a system not listed here has
  // to restore it itself.
  void TearDown() override {
    UnitSystemSet(UNITS_METRIC);
    PercentSystemSet(0);
    ColorSystemSet(1);
    LightSystemSet(0);
    ForceSystemSet(0);
    SpeedSystemSet(0);
    MassSystemSet(0);
    AccelerationSystemSet(0);
  }
};

TEST_F(ExoScalar, FloatFamily) {
  Value f("float");
  f.d() = 3;
  EXPECT_EQ(f.display(), "3.0");
  f.d() = 0.12345;
  EXPECT_EQ(f.display(), "0.1235");
  EXPECT_EQ(f.raw(), "0.1235");
  f.d() = -0.00001; // no minus sign
  EXPECT_EQ(f.display(), "0.0");
  f.d() = 0.123;
  // A step rounds to the nearest multiple of the step size and then adds the count. With 0.123 the
  // plain size 0.001 gives 0.124, the fine size 0.00001 gives 0.12301, and the coarse size 0.1
  // rounds to 0.1 and gives 0.2.
  f.step(1, 0);
  EXPECT_DOUBLE_EQ(f.d(), 0.124);
  f.d() = 0.123;
  f.step(1, EXO_STEP_FINE);
  EXPECT_DOUBLE_EQ(f.d(), 0.12301);
  f.d() = 0.123;
  f.step(1, EXO_STEP_COARSE);
  EXPECT_DOUBLE_EQ(f.d(), 0.2);
  f.d() = 1;
  EXPECT_EQ(f.detent(), 2);
  f.d() = 3;
  EXPECT_EQ(f.detent(), 1);
  f.d() = 3.3;
  EXPECT_EQ(f.detent(), 0);
  EXPECT_EQ(f.parse("2 * (3 + 1.5)"), 1);
  EXPECT_EQ(f.d(), 9);
  // A raw text with no number sets the value to 0 and does not keep the 9 from before.
  f.parseRaw("abc");
  EXPECT_EQ(f.d(), 0);
  // The operations build on each other: 1 + 5 is 6, times 2 is 12, and blending 12 halfway towards
  // 5 gives 8.5. Changing one of them shifts the expected values after it.
  double other = 5, t = 2;
  f.d() = 1;
  EXPECT_EQ(f.method(EXO_M_COMPARE, &other), -1);
  f.method(EXO_M_ADD, &other);
  EXPECT_EQ(f.d(), 6);
  f.method(EXO_M_SCALE, &t);
  EXPECT_EQ(f.d(), 12);
  ExoBlend blend = {&other, 0.5};
  f.method(EXO_M_BLEND, &blend);
  EXPECT_EQ(f.d(), 8.5);
  f.method(EXO_M_CLEAR);
  EXPECT_EQ(f.d(), 0);
  EXPECT_EQ(f.method(0x7777), -1);
  EXPECT_EQ(f.info(0x7777), nullptr);
  // A number that does not fit its room is a row of "*".
  f.d() = 123456.0;
  EXPECT_EQ(f.buffer(5), "****");
}

TEST_F(ExoScalar, Distances) {
  Value d("distance");
  d.d() = 1.5;
  EXPECT_EQ(d.display(), "1.5 m");
  EXPECT_EQ(d.buffer(16), "1.5 m");
  // Display picks a unit that suits the size, here millimetres, while the raw text stays in metres
  // whatever unit system is set.
  d.d() = -0.0025;
  EXPECT_EQ(d.buffer(16), "-2.5 mm");
  EXPECT_EQ(d.raw(), "-0.0025");
  UnitSystemSet(UNITS_ENGLISH);
  // 0.9398 m is 37 inches, hence 3 feet 1 inch. In the other direction 5'3" is 63 inches, and 63 *
  // 0.0254 is 1.6002.
  d.d() = 0.9398;
  EXPECT_EQ(d.buffer(16), "3'1\"");
  d.parse("5'3\"");
  EXPECT_DOUBLE_EQ(d.d(), 1.6002);
  d.parse("2"); // a bare number counts in feet
  EXPECT_DOUBLE_EQ(d.d(), 0.6096);
  UnitSystemSet(UNITS_METRIC);
  // Each operand is converted to metres before the multiplication, so the result is 0.6096 *
  // 0.9144 and not 6 feet.
  d.parse("2ft * 3ft");
  EXPECT_DOUBLE_EQ(d.d(), 0.6096 * 0.9144);
  d.parse("5");
  EXPECT_EQ(d.d(), 5);
  d.d() = 0.37;
  d.step(1, 0); // c = 0.1, s = NiceStep(0.001, 5, 0) = 0.001
  EXPECT_DOUBLE_EQ(d.d(), 0.371);
  // 0.37 / 0.5 rounds to 1, and one step down from there is 0.
  d.d() = 0.37;
  d.step(-1, EXO_STEP_SCALE, 0.3); // s = NiceStep(0.3, 5, 1) = 0.5
  EXPECT_DOUBLE_EQ(d.d(), 0);
  d.d() = 0.1;
  EXPECT_EQ(d.detent(), 2);

  Value focal("focallength");
  // A bare focal length counts in millimetres although the value is stored in metres.
  focal.parse("35");
  EXPECT_DOUBLE_EQ(focal.d(), 0.035);
  EXPECT_EQ(focal.display(), "35 mm");
  focal.parse("1.4in");
  EXPECT_DOUBLE_EQ(focal.d(), 0.03556);
}

TEST_F(ExoScalar, Quantities) {
  Value f("force");
  f.d() = 2500;
  EXPECT_EQ(f.display(), "2500 N"); // kN lies outside the automatic choice
  f.d() = 1e-12;
  EXPECT_EQ(f.display(), "0 N");
  f.parse("2 lbsf");
  EXPECT_NEAR(f.d(), 8.8889, 5e-5);
  // System 2 makes a bare number count in pounds of force. One newton is 0.225 of them, so "1" is
  // stored as 1 / 0.225, about 4.444 N.
  ForceSystemSet(2);
  f.parse("1");
  EXPECT_DOUBLE_EQ(f.d(), 1 / 0.225);
  EXPECT_EQ(f.display(), "1 lbsf");
  f.d() = 1; // s = 1 / (0.278 * 100) below 4.451 N
  // In steps of 1 / 27.8 the value 1 lies at 27.8, which rounds to 28. One more step gives 29 /
  // 27.8, not 1 plus a step.
  f.step(1, 0);
  EXPECT_NEAR(f.d(), 29 / 27.8, 1e-12);

  Value s("speed");
  SpeedSystemSet(5);
  s.d() = 3;
  s.step(1, 0);
  double step = 1.0 / (1.943844 * 100);
  // The expected value repeats the rounding: 3 / step is about 583.15, so the result is 584 steps.
  EXPECT_DOUBLE_EQ(s.d(), (1 + round(3 / step)) * step);
  s.d() = 3;
  EXPECT_EQ(s.display(), "5.8315 kn/h");

  Value m("mass");
  m.d() = 3;
  m.step(1, EXO_STEP_COARSE); // k = 10 for a coarse mass step
  EXPECT_DOUBLE_EQ(m.d(), 3.1);
  m.parse("2 T + 500 kg");
  EXPECT_EQ(m.d(), 2500);
  m.parse("7");
  EXPECT_EQ(m.d(), 7);
  EXPECT_EQ(m.display(), "7 kg");
}

TEST_F(ExoScalar, PercentAngleLight) {
  Value p("percent");
  p.d() = 0.5;
  EXPECT_EQ(p.display(), "50.0 %");
  p.parse("50");
  EXPECT_EQ(p.d(), 0.5);
  // A bare number and one with the sign mean the same in this system, so the sum is 50 % + 10 %.
  // Under system 1, tested below, a bare 50 is stored as 50.
  p.parse("50 + 10%");
  EXPECT_DOUBLE_EQ(p.d(), 0.6);
  p.d() = 2;
  EXPECT_EQ(p.detent(), 2);
  p.d() = 0.3;
  EXPECT_EQ(p.detent(), 1);
  p.d() = 0.35;
  EXPECT_EQ(p.detent(), 0);
  PercentSystemSet(1);
  p.d() = 0.5;
  EXPECT_EQ(p.display(), "0.5");
  p.parse("50");
  EXPECT_EQ(p.d(), 50);
  PercentSystemSet(0);

  const std::string degree = ParloSpecial(PARLO_SPECIAL_DEGREE);
  Value a("angle");
  a.d() = M_PI / 2;
  EXPECT_EQ(a.display(), "90.0 " + degree);
  // The raw text of an angle is in degrees, although the value is held in radians, and raw parsing
  // converts back.
  EXPECT_EQ(a.raw(), "90.0");
  a.parseRaw("45");
  EXPECT_DOUBLE_EQ(a.d(), M_PI / 4);
  EXPECT_EQ(a.detent(), 1);
  a.d() = M_PI / 2;
  EXPECT_EQ(a.detent(), 2);
  a.d() = 0;
  a.step(1, EXO_STEP_COARSE);
  EXPECT_DOUBLE_EQ(a.d(), 5 * M_PI / 180);
  // The second number counts in minutes of arc, and 15 of them are a quarter of a degree.
  a.parse("30 15'");
  EXPECT_DOUBLE_EQ(a.d(), 30.25 * M_PI / 180);
  // The degree sign and the number stay within a small buffer.
  a.d() = 1000;
  EXPECT_EQ(a.buffer(8), "*** " + degree);

  Value l("light");
  LightSystemSet(1);
  l.d() = 1;
  EXPECT_EQ(l.display(), "179 cd/m2");
  l.parse("179");
  EXPECT_DOUBLE_EQ(l.d(), 1);
  l.parse("358 cd/m2");
  EXPECT_DOUBLE_EQ(l.d(), 2);
  LightSystemSet(0);
  l.d() = 1;
  EXPECT_EQ(l.display(), "1.0 W/srm2");
}

TEST_F(ExoScalar, PixelsMemoryColour) {
  Value px("pixel");
  px.i() = 640;
  // The buffer operation adds the unit, while the string encoder gives the bare number for the
  // same value.
  EXPECT_EQ(px.buffer(32), "640 pixels");
  EXPECT_EQ(px.display(), "640");
  px.parse("12.6");
  EXPECT_EQ(px.i(), 13);
  // Pixel counts cannot go below zero when parsed: a negative text becomes 0.
  px.parse("-5");
  EXPECT_EQ(px.i(), 0);
  px.parse("3 pixels * 2");
  EXPECT_EQ(px.i(), 6);
  px.i() = 100;
  EXPECT_EQ(px.detent(), 2);
  px.i() = 30;
  EXPECT_EQ(px.detent(), 1);

  Value fp("fpixel");
  fp.d() = 2.5;
  EXPECT_EQ(fp.display(), "2.5 pixels");
  fp.parse("1.25 pixels");
  EXPECT_EQ(fp.d(), 1.25);

  Value m("memory");
  m.d() = 1536;
  EXPECT_EQ(m.display(), "1.5 K");
  m.d() = 1048576;
  EXPECT_EQ(m.display(), "1 MB");
  m.d() = 3.5 * 1073741824;
  EXPECT_EQ(m.display(), "3.5 GB");
  EXPECT_EQ(m.raw(), "3758096384");
  // A bare number counts in gigabytes of 1073741824 bytes, while the raw text above is a plain
  // count of bytes.
  m.parse("2");
  EXPECT_EQ(m.d(), 2147483648.0);
  m.parse("512k");
  EXPECT_EQ(m.d(), 524288);
  m.parse("-3 MB");
  EXPECT_EQ(m.d(), 0);
  m.d() = 100;
  // The step adds 8388608 bytes, which is 8 MB, without rounding first, so the odd 100 bytes stay.
  m.step(1, 0);
  EXPECT_EQ(m.d(), 8388708);
  m.d() = 2048;
  EXPECT_EQ(m.detent(), 2);

  Value c("color1");
  c.d() = 0.5;
  EXPECT_EQ(c.display(), "0.5");
  ColorSystemSet(2);
  EXPECT_EQ(c.display(), "50%");
  c.parse("50");
  EXPECT_EQ(c.d(), 0.5);
  c.parse("25%");
  EXPECT_EQ(c.d(), 0.25);
  ColorSystemSet(3);
  // System 3 scales by 255. Values above 1 are kept, so 1.2 shows as 306, but negative ones show
  // as 0.
  c.d() = 1.2;
  EXPECT_EQ(c.display(), "306");
  c.d() = -0.5;
  EXPECT_EQ(c.display(), "0");
  ColorSystemSet(4);
  c.d() = 1.0;
  EXPECT_EQ(c.display(), "ff");
  c.d() = 0.02;
  EXPECT_EQ(c.display(), "05");
  c.parse("80");
  // The text is hexadecimal, so "80" is 128. The expected value is computed in single precision
  // because the comparison is exact and a double product would differ in its last digits.
  EXPECT_EQ(c.d(), (double)(128.0f * 0.003921569f));
  // Under a colour system outside the known ones, parsing gives 0 and does not keep the old value.
  ColorSystemSet(7);
  c.parse("80");
  EXPECT_EQ(c.d(), 0);
}

TEST_F(ExoScalar, TextFamily) {
  for (const char *name : {"string", "filepath", "vertmapname"}) {
    Value s(name);
    EXPECT_GE(((DString *)s.v)->capacity, 256) << name;
    s.parse("abc");
    EXPECT_STREQ((const char *)s.info(EXO_I_RAWPTR), "abc");
    EXPECT_EQ(s.display(), "abc");
    // Compare takes a plain C string, as does EXO_M_SET in the tests below, whereas EXO_M_COPY
    // further down takes the other value's own storage.
    EXPECT_EQ(s.method(EXO_M_COMPARE, (void *)"abd"), -1);
    EXPECT_EQ(s.method(EXO_M_COMPARE, (void *)"ab"), 1);
    EXPECT_EQ(s.method(EXO_M_COMPARE, (void *)"abc"), 0);
    // The byte 0xC3 sorts after 'c' only when bytes are unsigned. As signed chars it would be
    // negative and the result would be 1.
    EXPECT_EQ(s.method(EXO_M_COMPARE, (void *)"ab\xC3"), -1); // unsigned bytes
    Value t(name);
    t.method(EXO_M_COPY, s.v);
    EXPECT_EQ(t.raw(), "abc");
    t.method(EXO_M_CLEAR);
    EXPECT_EQ(t.raw(), "");
    EXPECT_EQ(t.info(EXO_I_DISPLAY), nullptr);
  }
}

// A block read brings the whole text, however long, not only what the
// value's first buffer holds.
TEST_F(ExoScalar, LongTextsFromBlocks) {
  std::string text(5000, 'w');
  text += "end";
  Value out("string"), in("string");
  out.method(EXO_M_SET, (void *)text.c_str());
  StrmWrite *s = MemStrmWriteCreate(0);
  BlkWrite w = BlkWriteCreate(s, BLK_FORM_BINARY);
  const BlkDef root = {0x54455854, "text"};
  // Catch returns the code of an error raised inside the lambda, or 0 if it ran to the end, so a
  // failed write is reported here and does not leave the test.
  EXPECT_EQ(Catch([&] {
              BlkWriteBlock(w, &root, 0);
              out.info(EXO_I_WRITE, w);
              BlkWriteEnd(w);
            }),
            0);
  // The bytes belong to the memory stream, so they are copied out before the stream is destroyed.
  // The writer, which uses the stream, goes first.
  std::string bytes((const char *)s->data, s->size);
  BlkWriteDestroy(w);
  StrmWriteDestroy(s);
  StrmRead *rs = MemStrmReadCreate(bytes.data(), bytes.size(), MEMSTRM_COPY);
  BlkRead r = BlkReadCreate(rs, BLK_FORM_BINARY);
  // The empty entry ends the list of blocks to look for.
  static const BlkDef roots[2] = {{0x54455854, "text"}, {0, nullptr}};
  EXPECT_EQ(Catch([&] {
              BlkFindBlock(r, roots, 0);
              in.method(EXO_M_READ, r);
              BlkReadEnd(r);
            }),
            0);
  BlkReadDestroy(r);
  StrmReadDestroy(rs);
  EXPECT_EQ(in.raw(), text);
}

TEST_F(ExoScalar, IntegerBooleanAxis) {
  Value i("integer");
  struct Parse {
    const char *text;
    int32_t value;
  } ints[] = {{"2.5*3", 8}, {"-2.5", -3}, {"1e20", INT32_MAX}, {"-1e20", INT32_MIN}, {"", 0}};
  // Results round to the nearest integer with halves going away from zero, so 7.5 gives 8 and -2.5
  // gives -3. Values beyond 32 bits stop at the limits and do not wrap.
  for (const Parse &c : ints) {
    i.parse(c.text);
    EXPECT_EQ(i.i(), c.value) << c.text;
  }
  i.parseRaw("12abc");
  EXPECT_EQ(i.i(), 12);
  i.parseRaw("abc");
  EXPECT_EQ(i.i(), 0);
  for (auto [v, level] : {std::pair{100, 2}, {30, 1}, {7, 0}, {0, 2}}) {
    i.i() = v;
    EXPECT_EQ(i.detent(), level) << v;
  }
  i.i() = INT32_MAX;
  int32_t one = 1;
  i.method(EXO_M_ADD, &one); // wraps as the machine's arithmetic does
  EXPECT_EQ(i.i(), INT32_MIN);
  i.i() = 3;
  // The coarse flag does not enlarge an integer step: 3 - 5 is -2.
  i.step(-5, EXO_STEP_COARSE);
  EXPECT_EQ(i.i(), -2);
  EXPECT_EQ(i.display(), "-2");

  Value b("boolean");
  // Words match without regard to case but only as a whole, so "yess" is false. A number is true
  // when it is positive. Each loop first sets the opposite value, so a parser that did nothing
  // would fail.
  for (const char *yes : {"Yes", "ON", "TRUE", "1", "2"}) {
    b.i() = 0;
    b.parse(yes);
    EXPECT_EQ(b.i(), 1) << yes;
  }
  for (const char *no : {"off", "-1", "", "yess"}) {
    b.i() = 1;
    b.parse(no);
    EXPECT_EQ(b.i(), 0) << no;
  }
  b.i() = 1;
  EXPECT_EQ(b.display(), "True");
  EXPECT_EQ(b.raw(), "true");
  int32_t seven = 7;
  b.method(EXO_M_SET, &seven);
  EXPECT_EQ(b.i(), 1);

  Value x("axis");
  struct Axis {
    // Letters are accepted in either case, numbers are held to 0 to 2, and an unknown letter falls
    // back to 0.
    const char *text;
    int32_t value;
  } axes[] = {{"Z", 2}, {"y", 1}, {"7", 2}, {"-1", 0}, {"w", 0}, {"1", 1}};
  for (const Axis &c : axes) {
    x.parse(c.text);
    EXPECT_EQ(x.i(), c.value) << c.text;
  }
  // Writing to the storage directly goes round the clamping that EXO_M_SET does below, which is
  // the way to get an invalid axis and its "ERROR" text.
  x.i() = 5;
  EXPECT_EQ(x.display(), "ERROR");
  int32_t raw = -3;
  x.method(EXO_M_SET, &raw);
  EXPECT_EQ(x.i(), 0);
  raw = 9;
  x.method(EXO_M_SET, &raw);
  EXPECT_EQ(x.i(), 2);
  EXPECT_EQ(x.display(), "Z");
  EXPECT_EQ(x.raw(), "z");
}

TEST_F(ExoScalar, VectorsAndReferences) {
  Value v("float3");
  ExoType *t = v.type;
  double *xyz = (double *)v.v;
  EXPECT_EQ(xyz[0], 0);
  double y = 4;
  // One component code serves both directions: method stores the number it is given, and info
  // returns a pointer to the component inside the value.
  EXPECT_EQ(v.method(EXO_I_Y, &y), 1);
  EXPECT_EQ(*(double *)v.info(EXO_I_Y), 4);
  EXPECT_EQ(v.info(EXO_I_GREEN), nullptr);  // colour codes are the colour's alone
  Value rgb("color");
  EXPECT_EQ(rgb.info(EXO_I_GREEN), (double *)rgb.v + 1);
  EXPECT_EQ(rgb.info(EXO_I_Y), nullptr);
  Value m("matrix3"), q("quaternion"), m4("matrix4");
  double *a = (double *)m.v, *b = (double *)q.v, *c = (double *)m4.v;
  // A new matrix or quaternion is the identity, not all zeros: the diagonal sums to 3 or 4, and
  // the quaternion's fourth component is 1. Clearing restores the same state.
  EXPECT_EQ(a[0] + a[4] + a[8], 3);
  EXPECT_EQ(a[1], 0);
  EXPECT_EQ(b[3], 1);
  EXPECT_EQ(c[0] + c[5] + c[10] + c[15], 4);
  a[1] = 7;
  m.method(EXO_M_CLEAR);
  EXPECT_EQ(a[1], 0);
  EXPECT_EQ(a[8], 1);
  (void)t;
}

// ---- Raw texts read back ----------------------------------------------------------

// Every scalar type: 1,000 random values through raw encode and raw decode;
// integers come back exactly, doubles within the raw text's precision (the
// calendar types, whose raw texts are dates, are read back in the time
// tests).
TEST_F(ExoScalar, RawTextsRoundTrip) {
  struct Case {
    const char *name;
    double lo, hi;
    // Raw texts keep four decimals for most types, so the error can reach 0.00005, and 5.5e-5
    // leaves some slack. For angles the rounding happens in degrees, so the tolerance is converted
    // to radians.
    double tolerance; // 0: exact
  } cases[] = {
      {"float", -1e9, 1e9, 5.5e-5},       {"uvcoord", -10, 10, 5.5e-5},      {"distance", -1e6, 1e6, 5.5e-5},
      {"focallength", 0, 1, 5.5e-5},      {"force", -1e5, 1e5, 5.5e-5},      {"acceleration", -1e3, 1e3, 5.5e-5},
      {"speed", 0, 3e8, 5.5e-5},          {"mass", 0, 1e6, 5.5e-5},          {"percent", -5, 5, 5.5e-5},
      {"angle", -10, 10, 5.5e-5 * M_PI / 180}, {"light", 0, 1e4, 5.5e-5},    {"fpixel", -1e4, 1e4, 5.5e-4},
      {"color1", 0, 1.5, 5.5e-5},         {"time", -1e4, 1e4, 5.5e-7},       {"timeofday", 0, 24, 5.5e-5},
      {"memory", 0, 1e15, 0},
      {"integer", -2147483648.0, 2147483647.0, 0}, {"pixel", -1e6, 1e6, 0},  {"boolean", 0, 2, 0},
      {"axis", 0, 3, 0},
  };
  // The fixed seed gives the same sequence on each run, so a failure can be repeated.
  std::mt19937_64 rng(201);
  for (const Case &c : cases) {
    Value a(c.name), b(c.name);
    int storage = (int)(intptr_t)a.info(EXO_I_STORAGE);
    std::uniform_real_distribution<double> dist(c.lo, c.hi);
    for (int n = 0; n < 1000; n++) {
      double x = dist(rng);
      // Values compared exactly are made whole first. For "boolean" the range 0 to 2 then gives 0
      // or 1, and for "axis" 0 to 3 gives 0, 1 or 2.
      if (storage == EXO_STORE_INT || c.tolerance == 0)
        x = floor(x);
      if (storage == EXO_STORE_INT) {
        int32_t k = (int32_t)x;
        a.method(EXO_M_SET, &k);
      } else {
        a.method(EXO_M_SET, &x);
      }
      std::string text = a.raw();
      // Without the clear, a decoder that wrote nothing could pass on the value left from the
      // round before.
      b.method(EXO_M_CLEAR);
      b.parseRaw(text.c_str());
      if (storage == EXO_STORE_INT) {
        ASSERT_EQ(b.i(), a.i()) << c.name << " " << text;
      } else {
        ASSERT_NEAR(b.d(), a.d(), c.tolerance) << c.name << " " << text;
      }
    }
  }
  // Byte 0 is left out because it would end the C strings used here. Lengths up to 600 go past the
  // 256 bytes the text values are checked to start with.
  std::uniform_int_distribution<int> byte(1, 255), length(0, 600);
  for (const char *name : {"string", "filepath", "vertmapname"}) {
    Value a(name), b(name);
    for (int n = 0; n < 1000; n++) {
      std::string s((size_t)length(rng), ' ');
      for (char &ch : s)
        ch = (char)byte(rng);
      a.method(EXO_M_SET, (void *)s.c_str());
      std::string text = a.raw();
      b.parseRaw(text.c_str());
      ASSERT_EQ(b.raw(), s);
    }
  }
}

// Arbitrary texts from the characters that numbers, units, timecodes and
// expressions are made of, parsed by every type's display and raw parsers:
// nothing crashes, overruns or leaks (the sanitizers watch), and the value
// can still be written as text afterwards.
TEST_F(ExoScalar, ArbitraryTextsParse) {
  const char alphabet[] = "0123456789.,eE+-*/^()'\":% \tfFsSmkKMGgBbuinxyzXYZpl\xB0\xC2\xB4_&#@=";
  // The largest index is sizeof alphabet - 2, the last real character, so the terminating zero is
  // never picked.
  std::mt19937_64 rng(4242);
  std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 2), length(0, 40);
  std::vector<ExoType *> types;
  for (int32_t i = 0; i < ExoTypeCount(EXO_SEL_INT | EXO_SEL_FLOAT | EXO_SEL_TEXT); i++)
    types.push_back(ExoTypeByIndex(EXO_SEL_INT | EXO_SEL_FLOAT | EXO_SEL_TEXT, i));
  for (int32_t system : {0, 1, 2, 3, 4}) {
    UnitSystemSet(system);
    ColorSystemSet(system);
    for (int n = 0; n < 2000; n++) {
      std::string text;
      for (size_t k = length(rng); k > 0; k--)
        text += alphabet[pick(rng)];
      for (ExoType *t : types) {
        // A new value for each text keeps the result of one text from affecting the next, and its
        // release at the end of the loop body lets a leak show up.
        Value v(t);
        v.parse(text.c_str());
        v.parseRaw(text.c_str());
        (void)v.display();
        (void)v.raw();
      }
    }
  }
}

// ---- Block forms ------------------------------------------------------------------

struct Sample {
  // The name serves both to look up the type and as the name of the sample's block.
  const char *type;
  double number;      // for the number types
  const char *text;   // for the text types
  const char *kind;   // the block form: f (FP), d (FP8), i (I4), b (I1), s (string)
};

// The order matters: blocks are written, read back and compared with the expected lines by index
// in this table. Some rows probe an edge, such as 1e12 + 3, which a float cannot hold, the text
// with XML's special characters, and the empty text.
const Sample kSamples[] = {
    {"integer", -123456, nullptr, "i"},   {"boolean", 1, nullptr, "b"},     {"axis", 2, nullptr, "b"},
    {"memory", 1e12 + 3, nullptr, "d"},   {"pixel", 1920, nullptr, "i"},    {"float", 0.1, nullptr, "f"},
    {"distance", -2.75, nullptr, "f"},    {"force", 9.81, nullptr, "f"},    {"acceleration", 1e-7, nullptr, "f"},
    {"speed", 299792458, nullptr, "f"},   {"mass", 0.453592, nullptr, "f"}, {"percent", 0.333333, nullptr, "f"},
    {"angle", 3.14159265, nullptr, "f"},  {"time", 2019074.3, nullptr, "f"}, {"light", 1e30, nullptr, "f"},
    {"fpixel", 0.5, nullptr, "f"},        {"uvcoord", 7e-45, nullptr, "f"}, {"color1", 1.0 / 3, nullptr, "f"},
    {"focallength", 0.035, nullptr, "f"}, {"datetime", 2019074.3, nullptr, "f"}, {"date", 2019074, nullptr, "f"},
    {"timeofday", 13.5, nullptr, "f"},    {"string", 0, "a < b & \"c\"", "s"}, {"filepath", 0, "/tmp/x y", "s"},
    {"vertmapname", 0, "", "s"},
};

void Fill(Value &v, const Sample &s) {
  // The storage class decides what EXO_M_SET receives: a C string, a pointer to an int32_t or a
  // pointer to a double. A wrong kind would be read as something else.
  int storage = (int)(intptr_t)v.info(EXO_I_STORAGE);
  if (storage == EXO_STORE_TEXT) {
    v.method(EXO_M_SET, (void *)s.text);
  } else if (storage == EXO_STORE_INT) {
    int32_t k = (int32_t)s.number;
    v.method(EXO_M_SET, &k);
  } else {
    double d = s.number;
    v.method(EXO_M_SET, &d);
  }
}

// What Python compares each block's content with: the sample's value as the
// block form holds it (the float of a number written as FP).
std::string Expected() {
  std::string lines;
  for (const Sample &s : kSamples) {
    // Each line holds type, kind and value. The value comes last because texts may contain spaces
    // and Python splits only twice. "<empty>" stands for the empty text, and 17 digits let a
    // double be read back exactly.
    char line[256];
    if (s.text)
      snprintf(line, sizeof line, "%s %s %s\n", s.type, s.kind, s.text[0] ? s.text : "<empty>");
    else
      snprintf(line, sizeof line, "%s %s %.17g\n", s.type, s.kind, s.number);
    lines += line;
  }
  return lines;
}

// This part is put in front of both scripts and leaves the parsed lines in want. For kind f only
// the expected number is narrowed to single precision here, so a caller has to pass got already
// narrowed.
const char *const kPyCompare =
    "import struct, sys\n"
    "def same(kind, got, want):\n"
    "    if kind == 's':\n"
    "        return got == ('' if want == '<empty>' else want)\n"
    "    if kind in 'ib':\n"
    "        return got == int(float(want))\n"
    "    if kind == 'f':\n"
    "        return got == struct.unpack('>f', struct.pack('>f', float(want)))[0]\n"
    "    return got == float(want)\n"
    "want = [l.rstrip('\\n').split(' ', 2) for l in open(sys.argv[2], encoding='utf-8')]\n";

// The samples as values, made before any frame opens.
std::vector<std::unique_ptr<Value>> SampleValues() {
  // The vector holds pointers, so growing it never copies a Value, which would free the same
  // storage twice.
  std::vector<std::unique_ptr<Value>> values;
  for (const Sample &sample : kSamples) {
    values.push_back(std::make_unique<Value>(sample.type));
    Fill(*values.back(), sample);
  }
  return values;
}

// Writes every sample as a block of its own inside one root block.
void WriteSamples(BlkWrite w, std::vector<std::unique_ptr<Value>> &values, uint32_t id) {
  static const BlkDef root = {0x56414C53, "values"};
  EXPECT_EQ(Catch([&] {
              BlkWriteBlock(w, &root, 0);
              for (size_t i = 0; i < values.size(); i++) {
                // The samples share one id and differ by name. In XML the name becomes the
                // element's tag, while in the binary form the id is what Python finds in the
                // header.
                BlkDef def = {id, kSamples[i].type};
                BlkWriteBlock(w, &def, 0);
                values[i]->info(EXO_I_WRITE, w);
                BlkWriteEnd(w);
              }
              BlkWriteEnd(w);
            }),
            0);
}

TEST_F(ExoScalar, XmlBlocksReadByElementTree) {
  ScratchDir dir("exoxml");
  std::string path = dir.Path("values.xml");
  std::vector<std::unique_ptr<Value>> values = SampleValues();
  StrmWrite *s = FileStrmWriteOpen(path.c_str());
  ASSERT_NE(s, nullptr);
  BlkWrite w = BlkWriteCreate(s, BLK_FORM_XMLFILE);
  ASSERT_NE(w, nullptr);
  WriteSamples(w, values, 0x42424242);
  // The writer is destroyed before the stream it writes to, and both before Python opens the file,
  // so that the file is complete by then.
  BlkWriteDestroy(w);
  StrmWriteDestroy(s);
  WriteWholeFile(dir.Path("want"), Expected());
  std::string script = std::string(kPyCompare) +
                       "import xml.etree.ElementTree as ET\n"
                       "root = ET.parse(sys.argv[1]).getroot()\n"
                       "assert root.tag == 'values' and len(root) == len(want)\n"
                       "for el, (tag, kind, value) in zip(root, want):\n"
                       "    assert el.tag == tag, (el.tag, tag)\n"
                       "    text = el.text or ''\n"
                       "    if kind == 's':\n"
                       "        got = text\n"
                       "    elif kind in 'ib':\n"
                       "        got = int(text)\n"
                       "    elif kind == 'f':\n"
                       "        got = struct.unpack('>f', struct.pack('>f', float(text)))[0]\n"
                       "    else:\n"
                       "        got = float(text)\n"
                       "    print(1 if same(kind, got, value) else 0)\n";
  std::vector<double> ok = RunPythonOracle(
      ("import sys\nsys.argv = ['', '" + path + "', '" + dir.Path("want") + "']\n" + script).c_str(), "");
  // An assertion, because the loop below indexes kSamples by the number of results.
  ASSERT_EQ(ok.size(), sizeof kSamples / sizeof kSamples[0]);
  for (size_t i = 0; i < ok.size(); i++)
    EXPECT_EQ(ok[i], 1) << kSamples[i].type;

  // And the XML reader brings every value back.
  std::vector<std::unique_ptr<Value>> read;
  for (const Sample &sample : kSamples)
    read.push_back(std::make_unique<Value>(sample.type));
  StrmRead *in = FileStrmReadOpen(path.c_str(), nullptr);
  ASSERT_NE(in, nullptr);
  BlkRead r = BlkReadCreate(in, BLK_FORM_XMLFILE);
  static const BlkDef roots[2] = {{0x56414C53, "values"}, {0, nullptr}};
  uint32_t found[sizeof kSamples / sizeof kSamples[0]] = {0};
  EXPECT_EQ(Catch([&] {
              BlkFindBlock(r, roots, 0);
              for (size_t i = 0; i < read.size(); i++) {
                // Only the current sample's name is accepted, so an element out of order or under
                // another name shows up in found[i].
                BlkDef defs[2] = {{0x42424242, kSamples[i].type}, {0, nullptr}};
                found[i] = BlkFindBlock(r, defs, 0);
                read[i]->method(EXO_M_READ, r);
                BlkReadEnd(r);
              }
            }),
            0);
  BlkReadDestroy(r);
  StrmReadDestroy(in);
  for (size_t i = 0; i < read.size(); i++) {
    EXPECT_EQ(found[i], 0x42424242u) << kSamples[i].type;
    // The expected value takes the same loss as the file. For example 2019074.3 becomes 2019074.25
    // as a float, so comparing with the original sample could fail although the reader is right.
    Sample narrowed = kSamples[i];
    if (strcmp(narrowed.kind, "f") == 0)
      narrowed.number = (float)narrowed.number; // FP blocks keep single precision
    Value want(narrowed.type);
    Fill(want, narrowed);
    EXPECT_EQ(read[i]->raw(), want.raw()) << kSamples[i].type;
  }
}

TEST_F(ExoScalar, BinaryBlocksReadByStruct) {
  ScratchDir dir("exobin");
  std::string path = dir.Path("values.bin");
  std::vector<std::unique_ptr<Value>> values = SampleValues();
  StrmWrite *s = FileStrmWriteOpen(path.c_str());
  ASSERT_NE(s, nullptr);
  BlkWrite w = BlkWriteCreate(s, BLK_FORM_BINARY);
  // The id spells VAL0 in ASCII, which the script compares with the first four bytes of each inner
  // block.
  WriteSamples(w, values, 0x56414C30);
  BlkWriteDestroy(w);
  StrmWriteDestroy(s);
  WriteWholeFile(dir.Path("want"), Expected());
  // A block is a four-byte id, a big-endian 16-bit size that leaves out these six bytes, and the
  // content, padded to an even length. Texts carry one or two zero bytes so that their size is
  // even: the 8 bytes of "/tmp/x y" give size 10, the 11 of the quoted sample 12, and the empty
  // text 2.
  std::string script = std::string(kPyCompare) +
                       "data = open(sys.argv[1], 'rb').read()\n"
                       "rid, rsize = struct.unpack('>4sH', data[:6])\n"
                       "assert rid == b'VALS' and rsize == len(data) - 6\n"
                       "pos = 6\n"
                       "width = {'f': 4, 'd': 8, 'i': 4, 'b': 1}\n"
                       "for tag, kind, value in want:\n"
                       "    bid, size = struct.unpack('>4sH', data[pos:pos + 6])\n"
                       "    body = data[pos + 6:pos + 6 + size]\n"
                       "    pos += 6 + size + (size & 1)\n"
                       "    if kind == 's':\n"
                       "        text = body.rstrip(b'\\0').decode('utf-8')\n"
                       "        good = size == len(text.encode()) + (1 if len(text.encode()) % 2 else 2)\n"
                       "        good = good and same(kind, text, value)\n"
                       "    else:\n"
                       "        fmt = {'f': '>f', 'd': '>d', 'i': '>i', 'b': '>b'}[kind]\n"
                       "        good = size == width[kind] and same(kind, struct.unpack(fmt, body)[0], value)\n"
                       "    print(1 if good and bid == b'VAL0' else 0)\n"
                       "assert pos == len(data)\n";
  std::vector<double> ok = RunPythonOracle(
      ("import sys\nsys.argv = ['', '" + path + "', '" + dir.Path("want") + "']\n" + script).c_str(), "");
  ASSERT_EQ(ok.size(), sizeof kSamples / sizeof kSamples[0]);
  for (size_t i = 0; i < ok.size(); i++)
    EXPECT_EQ(ok[i], 1) << kSamples[i].type;
}

}  // namespace
