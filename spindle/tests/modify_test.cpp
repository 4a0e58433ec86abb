// Channel-modify items with a registered channel-modifier type: channel
// declarations, linked inputs and outputs, the conversions of the
// attribute wrapper, "enable", validity, the type registry queries and the
// removal of dependent items.
#include <math.h>
#include <algorithm>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/plug.h>
#include <brevik/value.h>

#include "chanmodtest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartChanModProgram, StopChanModProgram, true);

// What the test type declares and what its callbacks saw.
struct Seen {
  // The counts start at -2, which the tests never expect, so a callback that did not run is not
  // mistaken for one that saw 0.
  int allocs = 0, frees = 0, evals = 0;
  bool time = false;
  int32_t inputCount = -2, linkCount = -2, secondCount = -2, outputCount = -2, written = -2;
  std::vector<double> inputs;
  double angle = 0.0, second = 0.0, turn = 0.0;
  int32_t readOk = -1;
  double outValue = 0.0;
  CineItem *dependent = nullptr;
  CineItem *dependsOn = nullptr;
  int depends = 0;
};
// Shared by the callbacks and the tests, and reset in SetUp. SumAlloc returns its address as the
// instance's user pointer, which is how SumFree reaches it.
Seen gSeen;

// Channels of the test type "cmSum" after "enable" and "draw".
int32_t In(CineItem *m) { return CineItemLookupChannel(m, "in"); }
int32_t Second(CineItem *m) { return CineItemLookupChannel(m, "second"); }
int32_t Out(CineItem *m) { return CineItemLookupChannel(m, "out"); }
int32_t Turn(CineItem *m) { return CineItemLookupChannel(m, "turn"); }

// The order of these calls fixes the indices SumEvaluate uses: inputs 0, 1 and 2 are "in",
// "second" and "turn", and output 0 is "out". Reordering them here means renumbering there.
void *SumAlloc(ChannelMod *inst, CineModEvalObj *, CineItem *item, ChannelModType *) {
  gSeen.allocs++;
  ChannelModAddInput(inst, In(item));
  ChannelModAddInput(inst, Second(item));
  ChannelModAddInput(inst, Turn(item));
  ChannelModAddOutput(inst, Out(item));
  if (gSeen.time)
    ChannelModAddTime(inst);
  return &gSeen;
}

void SumFree(void *user, ChannelMod *) { static_cast<Seen *>(user)->frees++; }

// out = the sum of every attribute of input 0, plus input 1 (written twice).
void SumEvaluate(ChannelMod *inst, XObject attrs) {
  gSeen.evals++;
  gSeen.inputCount = ChannelModInputCount(inst, 0);
  gSeen.linkCount = ChannelModInputLinkCount(inst, 0);
  gSeen.secondCount = ChannelModInputLinkCount(inst, 1);
  gSeen.outputCount = ChannelModOutputCount(inst, 0);
  gSeen.inputs.clear();
  double sum = 0.0;
  // Reads by index until the call returns 0, one past the last attribute. Three links to "in" give
  // three values; without a link, the item's own channel gives one.
  for (int32_t k = 0;; k++) {
    double v = 0.0;
    if (!ChannelModReadInputFloatByIndex(inst, attrs, 0, k, &v))
      break;
    gSeen.inputs.push_back(v);
    sum += v;
  }
  gSeen.readOk = ChannelModReadInputFloat(inst, attrs, 1, &gSeen.second);
  // Input 1 is read a second time, as an angle, so that one float channel shows both the plain
  // value and its conversion from degrees to radians.
  ChannelModReadInputAngle(inst, attrs, 1, &gSeen.angle);
  ChannelModReadInputAngle(inst, attrs, 2, &gSeen.turn);
  ChannelModWriteOutputFloat(inst, attrs, 0, -1.0);  // set twice: the last value counts
  // The return value is the number of attributes written: the item's own channel plus the linked
  // destinations that are written directly.
  gSeen.written = ChannelModWriteOutputFloat(inst, attrs, 0, sum + gSeen.second);
}

// Says yes for exactly one pair of items, chosen by the test through dependent and dependsOn.
// Calls in mode 1 are counted apart, because that mode is expected while removing items and not
// while collecting them.
int32_t SumDepends(CineItem *typeItem, CineItem *other, Ord *, int32_t mode) {
  if (mode == 1)
    gSeen.depends++;
  return gSeen.dependent == typeItem && gSeen.dependsOn == other;
}

const ChannelModCallbacks kSum = {nullptr, SumAlloc,   SumFree, SumEvaluate, nullptr,
                                  SumDepends, nullptr, nullptr, nullptr,     nullptr};

// The entry with a null name ends the list, leaving three operations.
const TextHint kOps[] = {{0, "add"}, {1, "max"}, {2, "min"}, {0, nullptr}};

class ModifyTest : public ChanModTest {
 protected:
  // The type must be defined and the host settled before NewItem can make an item of it. gSeen is
  // cleared first, so the counters cover this test alone.
  void SetUp() override {
    ChanModTest::SetUp();
    gSeen = Seen();
    ASSERT_EQ(Catch([&] {
                CinePackageDefine("cmSum");
                sum = CineDefineType(0, CHANMOD_TYPE_MODIFY, "cmSum");
                // These names have to match the lookups In, Second, Out and Turn. The hints on
                // "operation" are what the registry later reports as the operations of the type.
                CinePackageAddChannel("cmSum", CINE_CHANNEL("in", 0, "float"), CINE_CHANNEL("second", 0, "float"),
                                      CINE_CHANNEL("out", 0, "float"), CINE_CHANNEL("turn", 0, "angle"),
                                      CINE_CHANNEL("operation", 0, "integer"),
                                      CINE_INTHINTS(kOps, 0), CINE_CHANNEL_END);
                ChannelModDefineType(sum, &kSum, "cmSum");
              }),
              0);
    SettleHost();
    modify = NewItem(sum);
    ASSERT_NE(modify, nullptr);
  }
  // Makes a new evaluation for each call, so keys and links changed since the last read are taken
  // into account. A test that needs one evaluation to live on must use At itself.
  double Read(CineItem *on, int32_t channel, double time = 0.0) {
    CineEval *e = At(time);
    double v = CineEvalChannel(e, on, channel);
    CineEvalDestroy(e);
    return v;
  }
  int32_t sum = 0;
  CineItem *modify = nullptr;
};

TEST_F(ModifyTest, LinkedInputsReadEverySourceAndLinkedOutputsWriteEveryDestination) {
  CineItem *a = NewItem(), *b = NewItem(), *c = NewItem(), *d1 = NewItem(), *d2 = NewItem();
  Key(a, kF, 1.0);
  Key(b, kG, 2.0);
  Key(c, kF, 4.0);
  Key(modify, Second(modify), 0.5);
  ASSERT_EQ(Link(a, kF, modify, In(modify)), 1);
  ASSERT_EQ(Link(b, kG, modify, In(modify)), 1);
  ASSERT_EQ(Link(c, kF, modify, In(modify)), 1);
  ASSERT_EQ(Link(modify, Out(modify), d1, kG), 1);
  ASSERT_EQ(Link(modify, Out(modify), d2, kF), 1);
  // 1 + 2 + 4 from the three sources plus 0.5 from "second". The -1.0 written first does not show.
  EXPECT_DOUBLE_EQ(Read(modify, Out(modify)), 7.5);
  EXPECT_EQ(gSeen.inputCount, 3);
  EXPECT_EQ(gSeen.linkCount, 3);
  // The link count covers links only. The input still delivers a value, here the 0.5 keyed on the
  // item.
  EXPECT_EQ(gSeen.secondCount, 0);  // unlinked: its own channel
  EXPECT_EQ(gSeen.inputs, (std::vector<double>{1.0, 2.0, 4.0}));
  // The item's own "out" channel and the two destinations, d1 and d2.
  EXPECT_EQ(gSeen.outputCount, 3);
  EXPECT_EQ(gSeen.written, 3);
  EXPECT_DOUBLE_EQ(Read(d1, kG), 7.5);
  EXPECT_DOUBLE_EQ(Read(d2, kF), 7.5);
  // Three reads made three evaluations but one allocation, so the instance outlives a single
  // evaluation.
  EXPECT_EQ(gSeen.allocs, 1);
  // A new source of the linked input makes the instance be rebuilt.
  CineItem *e = NewItem();
  Key(e, kF, 8.0);
  ASSERT_EQ(Link(e, kF, modify, In(modify)), 1);
  // 8 more than the earlier 7.5. The changed link set frees the old instance and allocates a
  // second one.
  EXPECT_DOUBLE_EQ(Read(d1, kG), 15.5);
  EXPECT_EQ(gSeen.allocs, 2);
  EXPECT_EQ(gSeen.frees, 1);
}

// Links into other modifier items are not written from here, so two such links leave the count at
// 1, the item's own channel. Adding an ordinary destination raises it to 2.
TEST_F(ModifyTest, OutputsIntoModifierItemsWriteOnlyTheirOwnChannel) {
  CineItem *effect = NewItem(CineLookupType("ceFloat")), *other = NewItem(sum), *plain = NewItem();
  ASSERT_EQ(Link(modify, Out(modify), effect, CineItemLookupChannel(effect, "input")), 1);
  ASSERT_EQ(Link(modify, Out(modify), other, In(other)), 1);
  Key(modify, In(modify), 3.0);
  Read(modify, Out(modify));
  EXPECT_EQ(gSeen.written, 1);
  ASSERT_EQ(Link(modify, Out(modify), plain, kF), 1);
  EXPECT_DOUBLE_EQ(Read(plain, kF), 3.0);
  EXPECT_EQ(gSeen.written, 2);
}

TEST_F(ModifyTest, AnglesAreReadInRadians) {
  Key(modify, Second(modify), 180.0);
  Read(modify, Out(modify));
  EXPECT_EQ(gSeen.readOk, 1);
  // "second" is a float channel holding 180, taken as degrees when read as an angle. The
  // comparison is exact, not approximate.
  EXPECT_EQ(gSeen.angle, M_PI);  // math.pi
  // An angle input keeps its radians.
  Key(modify, Turn(modify), 0.75);
  Read(modify, Out(modify));
  EXPECT_DOUBLE_EQ(gSeen.turn, 0.75);
}

// While "enable" is 0 the keyed 9.0 shows through on "out"; once it is 1, the computed 2.0 takes
// the place of the key.
TEST_F(ModifyTest, DisabledItemsCallNoProvider) {
  Key(modify, In(modify), 2.0);
  Key(modify, Out(modify), 9.0);
  KeyInt(modify, CineItemLookupChannel(modify, "enable"), 0);
  EXPECT_DOUBLE_EQ(Read(modify, Out(modify)), 9.0);
  EXPECT_EQ(gSeen.evals, 0);
  KeyInt(modify, CineItemLookupChannel(modify, "enable"), 1);
  EXPECT_DOUBLE_EQ(Read(modify, Out(modify)), 2.0);
  EXPECT_EQ(gSeen.evals, 1);
}

TEST_F(ModifyTest, OnlyATimeInputMakesATimeChangeReevaluate) {
  Key(modify, In(modify), 2.0);
  // One evaluation is moved from time 0 to 1 and read twice. Read would not do here, as it makes a
  // new evaluation each time. The inputs do not change over time and no time input is declared, so
  // the second read must not evaluate again.
  CineEval *e = At(0.0);
  CineEvalChannel(e, modify, Out(modify));
  CineEvalSetTime(e, 1.0);
  EXPECT_EQ(CinemaEvaluate(e), 0);
  CineEvalChannel(e, modify, Out(modify));
  EXPECT_EQ(gSeen.evals, 1);
  CineEvalDestroy(e);
}

// A value conversion that reads metres as centimetres and writes
// centimetres back as metres.
int gToDistance = 0;
// Returns 0 to accept a pair of types and 1 to decline. Just the two directions between distance
// and float are accepted, which lets ConvRun decide by the source type alone.
KxResult ConvTest(XObject, const char *from, const char *to) {
  bool in = strcmp(from, "distance") == 0 && strcmp(to, "float") == 0;
  bool out = strcmp(from, "float") == 0 && strcmp(to, "distance") == 0;
  return in || out ? 0 : 1;
}
// A distance of 1.25 becomes the float 125, and the float 125 becomes 1.25 again. Only the
// direction into a distance is counted, so a test can see how often an output was converted.
KxResult ConvRun(XObject, XObject from, const char *fromName, XObject to, const char *) {
  double v = 0.0;
  KxResult r = XCOM_METHOD(from, VALUE2_SLOT_GETFLT, Value2GetFltFunc)(from, &v);
  if (KX_FAILED(r))
    return r;
  bool out = strcmp(fromName, "float") == 0;
  gToDistance += out;
  return XCOM_METHOD(to, VALUE2_SLOT_SETFLT, Value2SetFltFunc)(to, out ? v / 100.0 : v * 100.0);
}
XCOMMethod gConvTable[5];
// The converter keeps no state and its methods ignore their object, so the address of the table
// does as the instance pointer.
XObject NewConv(void *, Server *) { return XObjectAllocate("test.d2f", &gConvTable, nullptr); }

TEST_F(ModifyTest, ADistanceSourceReadsThroughTheConversionIntoAFloatInput) {
  if (!XCOMObjectDefined("test.d2f")) {  // once per life of the object model
    gConvTable[3] = (XCOMMethod)ConvTest;
    gConvTable[4] = (XCOMMethod)ConvRun;
    ASSERT_EQ(Catch([] {
                XCOMDefineObject("test.d2f", nullptr);
                XCOMAddInterface("test.d2f", GUIDLookup(VALUECONVERSION_IID_TEXT), gConvTable);
              }),
              0);
  }
  ASSERT_NE(HostAddBuiltIn("valueconversion", "test.d2f", NewConv, nullptr), nullptr);
  ValueConversionFlush();
  CineItem *a = NewItem();
  Key(a, kDist, 1.25);
  ASSERT_EQ(Link(a, kDist, modify, In(modify)), 1);
  EXPECT_DOUBLE_EQ(Read(modify, Out(modify)), 125.0);
  EXPECT_EQ(gSeen.inputs, (std::vector<double>{125.0}));
  // An output linked to a distance writes it converted, once, after the
  // type's evaluate returned (the last value set wins).
  CineItem *d = NewItem();
  ASSERT_EQ(Link(modify, Out(modify), d, kDist), 1);
  // Cleared just before the read, so that the count covers this evaluation alone. SumEvaluate
  // writes its output twice, yet one conversion is expected.
  gToDistance = 0;
  EXPECT_DOUBLE_EQ(Read(d, kDist), 1.25);
  EXPECT_EQ(gToDistance, 1);
  EXPECT_EQ(gSeen.written, 2);
}

TEST_F(ModifyTest, RegistryQueriesAndOperations) {
  EXPECT_EQ(ChannelModID(modify), sum);
  EXPECT_STREQ(ChannelModName(modify), "cmSum");
  // An ordinary item has no channel-modifier type, which the queries report as -1 and a null name.
  EXPECT_EQ(ChannelModID(item), -1);
  EXPECT_EQ(ChannelModName(item), nullptr);
  EXPECT_EQ(ChannelModOpCount(sum), 3);
  EXPECT_STREQ(ChannelModOpByIndex(sum, 1), "max");
  EXPECT_STREQ(ChannelModOpHintByIndex(sum, 2), "min");
  // An index past the end gives the text "error" and not null, and so does a type without
  // operations.
  EXPECT_STREQ(ChannelModOpByIndex(sum, 3), "error");
  EXPECT_STREQ(ChannelModOpByIndex(CHANMOD_TYPE_MODIFY, 0), "error");
  EXPECT_STREQ(ChannelModOpHintUserName("cmSum", "fallback"), "fallback");
  // The sub-types of chanModify: cmSum with three operations, cmPlain
  // without any.
  ASSERT_EQ(Catch([&] {
              CinePackageDefine("cmPlain");
              CineDefineType(0, CHANMOD_TYPE_MODIFY, "cmPlain");
            }),
            0);
  SettleHost();
  // A type with operations is listed once per operation and one without is listed once: three for
  // cmSum and one for cmPlain.
  EXPECT_EQ(ChannelModTypeCount(), 4);
  std::vector<std::string> names;
  for (int32_t i = 0; ChannelModTypeNameByIndex(i, 0); i++)
    names.push_back(ChannelModTypeNameByIndex(i, 0));
  // Sorted before comparing, so the test does not depend on the order in which the types are
  // listed.
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"cmPlain", "cmSum:add", "cmSum:max", "cmSum:min"}));
  EXPECT_EQ(ChannelModTypeNameByIndex(4, 0), nullptr);
  // A second registration of the code adds a record; lookups find one.
  ASSERT_EQ(Catch([&] { ChannelModDefineType(sum, &kSum, "cmSum2"); }), 0);
  EXPECT_EQ(ChannelModID(modify), sum);
}

TEST_F(ModifyTest, DeclaringANegativeChannelFails) {
  ChannelMod *none = nullptr;
  (void)none;
  static const ChannelModCallbacks bad = {
      nullptr, [](ChannelMod *inst, CineModEvalObj *, CineItem *, ChannelModType *) -> void * {
        // Raises during allocation, so the return below is not reached.
        ChannelModAddInput(inst, -1);
        return nullptr;
      },
      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  int32_t code = 0;
  ASSERT_EQ(Catch([&] {
              CinePackageDefine("cmBad");
              code = CineDefineType(0, CHANMOD_TYPE_MODIFY, "cmBad");
              ChannelModDefineType(code, &bad, "cmBad");
            }),
            0);
  SettleHost();
  CineItem *m = NewItem(code);
  // The value is of no interest; the read is there to make the evaluation try to allocate an
  // instance for the item.
  Read(m, 0);
  int instances = 0;
  // Walks the scene's modifiers and counts those whose master channel is on this item. The failed
  // allocation must leave none behind.
  for (CineMod *i = CinemaFirstModifier(scene); i; i = CineModNext(i))
    instances += CineModMasterChannel(i, nullptr) == m;
  EXPECT_EQ(instances, 0);
  // Called outside an evaluation, the error reaches Catch directly and its code can be checked.
  KxResult raised = Catch([] {
    ChannelModAddInput(nullptr, -1);
  });
  EXPECT_EQ(raised, (KxResult)0x80000003u);
}

// Destroying an item that a channel-modify item depends on takes the
// channel-modify item with it, once; destroying both together removes each
// once (the removal of the enclosing batch skips what it already holds).
TEST_F(ModifyTest, DependentItemsGoWithTheItemTheyDependOn) {
  CineItem *target = NewItem(), *keep = NewItem(sum);
  gSeen.dependent = modify;
  gSeen.dependsOn = target;
  ASSERT_EQ(CineItemCount(scene, sum), 2);
  // Only "target" is destroyed by the caller; "modify" goes because SumDepends names it as
  // dependent. "keep" is of the same type but not dependent, so it stays.
  ASSERT_EQ(InUndo([&] { CineItemDestroy(target); }), 0);
  EXPECT_EQ(CineItemCount(scene, sum), 1);
  EXPECT_EQ(CineItemByIndex(scene, sum, 0), keep);
  EXPECT_GT(gSeen.depends, 0);

  CineItem *second = NewItem();
  // The pair is set anew, since "modify" is gone. "keep" is now both listed for removal and
  // dependent on the other listed item, which is the case where it could be removed twice.
  gSeen.dependent = keep;
  gSeen.dependsOn = second;
  Ord both;
  OrdInit(&both);
  ASSERT_EQ(Catch([&] {
              OrdAppend(&both, second);
              OrdAppend(&both, keep);
            }),
            0);
  ASSERT_EQ(InUndo([&] { CinemaDestroyItems(scene, &both); }), 0);
  OrdFree(&both);
  EXPECT_EQ(CineItemCount(scene, sum), 0);
  EXPECT_EQ(CineItemCount(scene, type), 1);  // the fixture's item
}

// Closing a collection adds the channel-modify items that depend on a
// collected item (collect modes 1 and 2), and only those.
TEST_F(ModifyTest, CollectionsTakeTheirDependentChannelModifyItems) {
  CineItem *target = NewItem(), *unrelated = NewItem(sum);
  gSeen.dependent = modify;
  gSeen.dependsOn = target;
  for (int32_t mode : {1, 2}) {
    // A new list per mode, so an item added in mode 1 cannot make the check for mode 2 pass.
    Ord list;
    OrdInit(&list);
    ASSERT_EQ(Catch([&] {
                OrdAppend(&list, target);
                CineItemCloseCollection(&list, mode);
              }),
              0);
    // The pointers are copied out so that the list can be freed before the checks run.
    std::vector<CineItem *> got(reinterpret_cast<CineItem **>(list.elements),
                                reinterpret_cast<CineItem **>(list.elements) + list.count);
    OrdFree(&list);
    EXPECT_NE(std::find(got.begin(), got.end(), modify), got.end()) << "mode " << mode;
    EXPECT_EQ(std::find(got.begin(), got.end(), unrelated), got.end()) << "mode " << mode;
  }
  EXPECT_EQ(gSeen.depends, 0);  // collecting is not a removal
}

}  // namespace
