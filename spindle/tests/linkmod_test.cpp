// The channel-link modifier: its enumeration of linked channels, node
// allocation, the conversion kinds (checked against Python's math.radians
// and math.degrees over 100 frames of values), raw copies through the
// per-cache value pair and the still-valid test, driven through a stand-in
// evaluation object that records what the node declares, reads and writes.
#include <math.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/attrib.h>
#include <brevik/db.h>
#include <brevik/hygraph.h>
#include <brevik/plug.h>
#include <brevik/value.h>

#include "chanmodtest.h"
#include "dbcapture.h"
#include "pyoracle.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartChanModProgram, StopChanModProgram, true);

// The evaluation object a scene evaluation hands to allocate: declared
// attributes, the values read, the values written and the per-cache data.
struct FakeEval {
  // AddChannel appends one entry per call, so an entry's position is the index the node was given,
  // and the tests can tell the first declaration from the second.
  struct Attr {
    CineItem *item;
    int32_t channel, flags;
  };
  std::vector<Attr> attrs;
  double in = 0.0;
  const char *text = "";
  // NAN and INT32_MIN stand for "nothing written yet". NAN compares unequal even to itself, so a
  // node that skips SetFlt cannot satisfy an EXPECT_EQ on outF.
  double outF = NAN;
  int32_t outI = INT32_MIN;
  std::string outText;
  // Each holds one reference of its own, dropped when Value replaces the object and once more in
  // TearDown.
  XObject inValue = nullptr, outValue = nullptr;  // raw kind: the value objects handed out
  void *cache = nullptr;
  int valueCalls = 0;
};

// The instance pointer is the fixture's own FakeEval, passed to XObjectAllocate in SetUp, so the
// callbacks below write straight into what the tests inspect.
FakeEval *Fake(XObject self) { return static_cast<FakeEval *>(XObjectCastTrans(self)); }

KxResult AddChannel(XObject self, XObject item, int32_t channel, int32_t flags, int32_t *index) {
  FakeEval *f = Fake(self);
  f->attrs.push_back({static_cast<CineItem *>(XObjectCastTrans(item)), channel, flags});
  *index = (int32_t)f->attrs.size() - 1;
  return 0;
}
// Stores the bare pointer and takes no ownership. The node that made the data frees it through its
// slot 9, which ReleaseNode calls.
KxResult SetCache(XObject self, void *data) {
  Fake(self)->cache = data;
  return 0;
}
void *GetCache(XObject self) { return Fake(self)->cache; }
// The typed getters and setters ignore the attribute index: a numeric read gives "in" whichever
// attribute is asked for, here truncated toward zero. Which attributes the node uses is checked
// through attrs instead.
KxResult GetInt(XObject self, int32_t, int32_t *v) {
  *v = (int32_t)Fake(self)->in;
  return 0;
}
KxResult GetFlt(XObject self, int32_t, double *v) {
  *v = Fake(self)->in;
  return 0;
}
KxResult SetInt(XObject self, int32_t, int32_t v) {
  Fake(self)->outI = v;
  return 0;
}
KxResult SetFlt(XObject self, int32_t, double v) {
  Fake(self)->outF = v;
  return 0;
}
KxResult GetText(XObject self, int32_t, char *buffer, int32_t size) {
  snprintf(buffer, (size_t)size, "%s", Fake(self)->text);
  return 0;
}
KxResult SetText(XObject self, int32_t, const char *text) {
  Fake(self)->outText = text;
  return 0;
}
// Makes a new angle value per call. A readable one is preloaded with "in"; a writable one is left
// for the node to fill. The angle type fits the one test that evaluates a raw copy,
// SameTypesCopyRawThroughTheCachedPair.
KxResult Value(XObject self, int32_t index, XObject *out, int32_t writable) {
  FakeEval *f = Fake(self);
  f->valueCalls++;
  ExoType *angle = ExoTypeLookup(EXO_ANGLE, nullptr);
  XObject v = NewExoValueToExport(angle);
  if (!writable)
    XCOM_METHOD(v, VALUE2_SLOT_SETFLT, Value2SetFltFunc)(v, f->in);
  XObject &kept = writable ? f->outValue : f->inValue;
  // The reference from creation moves into the fixture's slot and the caller gets a second one
  // through XObjectAddRef, so the test can still read the value whatever the node does with its
  // own reference.
  XObjectRelease(kept);
  kept = v;
  *out = XObjectAddRef(v);
  (void)index;
  return 0;
}

XCOMMethod gEvalTable[12];
XCOMMethod gAttrTable[ATTR_SLOT_TOTAL];

// Runs from each SetUp, hence the test for an existing definition. A failed assertion in here
// returns from this function only, and SetUp then carries on to its own checks.
void DefineFake() {
  if (XCOMObjectDefined("test.modeval"))  // once per life of the object model
    return;
  gEvalTable[3] = (XCOMMethod)AddChannel;
  gEvalTable[9] = (XCOMMethod)SetCache;
  gEvalTable[10] = (XCOMMethod)GetCache;
  gAttrTable[ATTR_SLOT_VALUE] = (XCOMMethod)Value;
  gAttrTable[ATTR_SLOT_GETINT] = (XCOMMethod)GetInt;
  gAttrTable[ATTR_SLOT_SETINT] = (XCOMMethod)SetInt;
  gAttrTable[ATTR_SLOT_GETFLT] = (XCOMMethod)GetFlt;
  gAttrTable[ATTR_SLOT_SETFLT] = (XCOMMethod)SetFlt;
  gAttrTable[ATTR_SLOT_GETTEXT] = (XCOMMethod)GetText;
  gAttrTable[ATTR_SLOT_SETTEXT] = (XCOMMethod)SetText;
  ASSERT_EQ(Catch([] {
              XCOMDefineObject("test.modeval", nullptr);
              XCOMAddInterface("test.modeval", GUIDLookup(IKX_EVALUATION_IID_TEXT), gEvalTable);
              XCOMAddInterface("test.modeval", GUIDLookup(ATTRIBUTES_IID_TEXT), gAttrTable);
            }),
            0);
}

// Signatures for calls by bare slot number. On the modifier, 3 resets, 4 steps and 5 allocates; on
// a node, 3 evaluates, 4 tests validity and 9 frees the cache. The compiler cannot check a slot
// against its typedef, so change both together.
typedef KxResult (*ResetFunc)(XObject self, XObject scene);
typedef XObject (*NextFunc)(XObject self, int32_t *channel);
typedef KxResult (*AllocFunc)(XObject self, XObject item, int32_t channel, XObject eval, XObject *node);
typedef KxResult (*EvalFunc)(XObject self);
typedef KxResult (*TestFunc)(XObject self, XObject item, int32_t channel);
typedef KxResult (*ReleaseCacheFunc)(XObject self, void *data);

class LinkModTest : public ChanModTest {
 protected:
  void SetUp() override {
    ChanModTest::SetUp();
    DefineFake();
    modifier = ServerAllocate(HostLookupServer("evalModifier", "$channelLink", 0));
    ASSERT_NE(modifier, nullptr);
    evaluation = XObjectAllocate("test.modeval", &fake, GUIDLookup(IKX_EVALUATION_IID_TEXT));
    ASSERT_NE(evaluation, nullptr);
    dest = NewItem();
  }
  // The node goes first because freeing its cache is a call on the node itself. The base class
  // comes last, after the objects made on top of its setup are released.
  void TearDown() override {
    ReleaseNode();
    XObjectRelease(fake.inValue);
    XObjectRelease(fake.outValue);
    XObjectRelease(evaluation);
    XObjectRelease(modifier);
    ChanModTest::TearDown();
  }
  // The cache has to be freed before the node is released, since the node does the freeing.
  // Clearing both pointers lets Allocate and TearDown call this in turn without freeing anything
  // twice.
  void ReleaseNode() {
    if (node && fake.cache)
      XCOM_METHOD(node, 9, ReleaseCacheFunc)(node, fake.cache);
    fake.cache = nullptr;
    XObjectRelease(node);
    node = nullptr;
  }
  // Drops the previous node and its declarations first, so attrs describes this node alone and
  // "node" is null going in. The outputs and valueCalls are not reset; a test that needs that does
  // it itself.
  KxResult Allocate(CineItem *target, int32_t channel) {
    ReleaseNode();
    fake.attrs.clear();
    return XCOM_METHOD(modifier, 5, AllocFunc)(modifier, CineItemAsXObject(target), channel, evaluation, &node);
  }
  KxResult Evaluate() { return XCOM_METHOD(node, 3, EvalFunc)(node); }
  std::vector<std::pair<CineItem *, int32_t>> Enumerate() {
    std::vector<std::pair<CineItem *, int32_t>> out;
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(XCOM_METHOD(modifier, 3, ResetFunc)(modifier, CinemaAsXObject(scene)), 0);
    int32_t channel = -1;
    // A null object ends the enumeration; the channel number is only meaningful beside a non-null
    // one.
    for (XObject o; (o = XCOM_METHOD(modifier, 4, NextFunc)(modifier, &channel));)
      out.push_back({static_cast<CineItem *>(XObjectCastTrans(o)), channel});
    return out;
  }
  FakeEval fake;
  XObject modifier = nullptr, evaluation = nullptr, node = nullptr;
  CineItem *dest = nullptr;
};

// Five links are made and two are expected back. The other three have a modifier item at one end,
// as source (modify to dest) or as destination (effect and modify), and so are left out.
TEST_F(LinkModTest, EnumeratesLinkedChannelsBesideModifierItems) {
  CineItem *modify = NewItem(CHANMOD_TYPE_MODIFY), *effect = NewItem(CineLookupType("ceFloat"));
  ASSERT_EQ(Link(item, kF, dest, kG), 1);
  ASSERT_EQ(Link(item, kF, dest, kAng), 1);
  ASSERT_EQ(Link(modify, CineItemLookupChannel(modify, "draw"), dest, kInt), 1);  // from a modifier item
  ASSERT_EQ(Link(item, kG, effect, CineItemLookupChannel(effect, "opacity")), 1);  // into one
  ASSERT_EQ(Link(item, kG, modify, CineItemLookupChannel(modify, "draw")), 1);
  DBselect("chanlinkmodifier", 1);
  DbCapture capture(0);
  auto found = Enumerate();
  DBselect("chanlinkmodifier", 0);
  EXPECT_EQ(found, (std::vector<std::pair<CineItem *, int32_t>>{{dest, kG}, {dest, kAng}}));
  EXPECT_TRUE(capture.contains("Channel Link Modifier : Reset")) << capture.text();
  EXPECT_TRUE(capture.contains((std::string("Next - Adding ") + CineItemUniqueName(dest) + " : 2").c_str()))
      << capture.text();
}

// The first Allocate fails because nothing is linked to the channel yet. Once linked, the order of
// declarations matters: source first with flags 9, destination second with flags 2.
TEST_F(LinkModTest, AllocateDeclaresTheSourceAndTheDestination) {
  EXPECT_EQ(Allocate(dest, kG), (KxResult)0x80000003u);  // no source link
  EXPECT_EQ(node, nullptr);
  ASSERT_EQ(Link(item, kF, dest, kG), 1);
  ASSERT_EQ(Allocate(dest, kG), 0);
  ASSERT_NE(node, nullptr);
  EXPECT_STREQ(XObjectType(node), "channelLink.mod");
  ASSERT_EQ(fake.attrs.size(), 2u);
  EXPECT_EQ(fake.attrs[0].item, item);
  EXPECT_EQ(fake.attrs[0].channel, kF);
  EXPECT_EQ(fake.attrs[0].flags, 9);
  EXPECT_EQ(fake.attrs[1].item, dest);
  EXPECT_EQ(fake.attrs[1].channel, kG);
  EXPECT_EQ(fake.attrs[1].flags, 2);
  // The evaluation object must offer both interfaces.
  XObject plain = ServerAllocate(HostLookupServer("evalModifier", "$channelLink", 0));
  // The modifier object itself serves as an evaluation object lacking the interfaces. The channel
  // is linked by now, so the different error code comes from that object and not from a missing
  // source.
  XObject none = nullptr;
  EXPECT_EQ(XCOM_METHOD(modifier, 5, AllocFunc)(modifier, CineItemAsXObject(dest), kG, plain, &none),
            (KxResult)0x80000004u);
  EXPECT_EQ(none, nullptr);
  XObjectRelease(plain);
}

// Prints the radians of the whole input, then the degrees, so 100 values give 200 numbers and the
// degrees of value i stand at 100 + i. repr writes a double so that it reads back exactly, which
// allows EXPECT_EQ on the results.
const char *const kAngles = R"(
import sys, math
v = [float(t) for t in sys.stdin.read().split()]
print(' '.join(repr(math.radians(x)) for x in v), ' '.join(repr(math.degrees(x)) for x in v))
)";

TEST_F(LinkModTest, AngleConversionsEqualPythonMathOverAHundredFrames) {
  // The values run from -181.5 at frame 0 to about 194.6 at frame 99, so they cross zero and pass
  // 180 degrees on both sides.
  std::vector<double> values;
  for (int frame = 0; frame < 100; frame++)
    values.push_back(-181.5 + 3.7 * frame + 1e-3 * frame * frame);
  std::string input;
  AppendNumbers(&input, values.data(), values.size());
  std::vector<double> o = RunPythonOracle(kAngles, input);
  ASSERT_EQ(o.size(), 200u);
  ASSERT_EQ(Link(item, kF, dest, kAng), 1);
  ASSERT_EQ(Link(item, kAng2, dest, kG), 1);
  for (int frame = 0; frame < 100; frame++) {
    fake.in = values[(size_t)frame];
    ASSERT_EQ(Allocate(dest, kAng), 0);
    ASSERT_EQ(Evaluate(), 0);
    EXPECT_EQ(fake.outF, o[(size_t)frame]) << "radians, frame " << frame;
    ASSERT_EQ(Allocate(dest, kG), 0);
    ASSERT_EQ(Evaluate(), 0);
    EXPECT_EQ(fake.outF, o[100 + (size_t)frame]) << "degrees, frame " << frame;
  }
}

// Angles are radians on the angle side and degrees elsewhere: 1.0 rad is 57.29 degrees and
// truncates to 57, while integer 90 becomes about 1.5708. Going to a bool, the float -0.5 gives 0
// and 0.5 gives 1, but the integer 3 stays 3.
TEST_F(LinkModTest, ConversionKinds) {
  struct Case {
    int32_t from, to;
    double in;
    bool isFloat;
    double want;
  } cases[] = {
      {kF, kInt, -0.5, false, 0},   {kF, kInt, 2.7, false, 2},     {kF, kInt, -2.7, false, -2},
      {kF, kBool, -0.5, false, 0},  {kF, kBool, 0.5, false, 1},    {kF, kBool, 0.0, false, 0},
      {kInt, kF, 7, true, 7},       {kInt, kBool, 3, false, 3},    {kAng, kInt, 1.0, false, 57},
      {kInt, kAng, 90, true, 90 * 0.017453292519943295},           {kDist, kF, 2.5, true, 2.5},
      {kF, kDist, -1.25, true, -1.25},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to) + " of " + std::to_string(c.in));
    // A new destination per case, since several cases share a destination channel and would
    // otherwise find the link of an earlier case on it.
    CineItem *target = NewItem();
    ASSERT_EQ(Link(item, c.from, target, c.to), 1);
    fake.in = c.in;
    fake.outF = NAN;
    fake.outI = INT32_MIN;
    ASSERT_EQ(Allocate(target, c.to), 0);
    ASSERT_EQ(Evaluate(), 0);
    if (c.isFloat)
      EXPECT_EQ(fake.outF, c.want);
    else
      EXPECT_EQ(fake.outI, (int32_t)c.want);
  }
}

// An angle to an angle copies the value raw, through the value pair kept as
// the evaluation's per-cache data (made once, freed by the node).
TEST_F(LinkModTest, SameTypesCopyRawThroughTheCachedPair) {
  ASSERT_EQ(Link(item, kAng, dest, kAng2), 1);
  ASSERT_EQ(Allocate(dest, kAng2), 0);
  // Set before the first Evaluate, because Value copies "in" when it makes the object. With the
  // pair cached, a later change of "in" would not reach the node.
  fake.in = 1.5;
  ASSERT_EQ(Evaluate(), 0);
  EXPECT_NE(fake.cache, nullptr);
  EXPECT_EQ(fake.valueCalls, 2);
  double out = 0.0;
  ASSERT_NE(fake.outValue, nullptr);
  XCOM_METHOD(fake.outValue, VALUE2_SLOT_GETFLT, Value2GetFltFunc)(fake.outValue, &out);
  EXPECT_EQ(out, 1.5);
  EXPECT_TRUE(std::isnan(fake.outF));  // no set-float: a raw copy
  ASSERT_EQ(Evaluate(), 0);
  EXPECT_EQ(fake.valueCalls, 2);  // the pair is reused
}

// Slot 4 answers 0 while the node is valid and 1 once it is stale. The new source has the same
// channel number as the old one, so the change is visible only if the item is compared too.
TEST_F(LinkModTest, ChangingTheSourceInvalidatesTheNode) {
  CineItem *other = NewItem();
  ASSERT_EQ(Link(item, kF, dest, kG), 1);
  ASSERT_EQ(Allocate(dest, kG), 0);
  DBselect("chanlinkmodifier", 1);
  DbCapture capture(0);
  EXPECT_EQ(XCOM_METHOD(node, 4, TestFunc)(node, CineItemAsXObject(dest), kG), 0);
  EXPECT_TRUE(capture.contains("        Valid")) << capture.text();
  ASSERT_EQ(InUndo([&] {
              HyGraph *g = ChannelLinksGraph(dest);
              ChanModKeyForTest a{item, kF, 0}, b{dest, kG, 0};
              ASSERT_EQ(HyGraphDeleteLink(g, &a, &b, nullptr), 0);
            }),
            0);
  ASSERT_EQ(Link(other, kF, dest, kG), 1);
  capture.clear();
  EXPECT_EQ(XCOM_METHOD(node, 4, TestFunc)(node, CineItemAsXObject(dest), kG), 1);
  EXPECT_TRUE(capture.contains("        Invalid (Link Changed)")) << capture.text();
  DBselect("chanlinkmodifier", 0);
}

}  // namespace
