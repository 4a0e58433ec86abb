// ctest label: thread
// One evaluator object of each pattern type shared by eight threads: every
// thread's results equal one thread's bit for bit and the evaluator's data
// is unchanged afterwards.  The sample-channel service here is a fake of
// the test's own, which links every declared channel and answers per-sample
// values of its own: with "nodalState" set the output follows them, and the
// evaluator's data still does not change.
#include <math.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/config.h>
#include <brevik/plug.h>
#include <talmor/shade.h>
#include <talmor/svec.h>
#include <talmor/svpacket.h>

#include "faultinject.h"
#include "scenetest.h"
#include "shadetest.h"
#include "svectest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

// Used both to register the fake's methods and as the tag on its server; one definition keeps the
// two in agreement.
#define FAKE_IID "2055F206-1682-11E3-9F05-6ACC6088709B"

// The fake's per-sample values: dotWidth 0.5 and transWidth 0 of dots
// (channels 20, 21), lineWidth 0.5 of grid (20), value1 0.125 (7) of all.
int32_t F_Add(XObject, XObject, XObject, int32_t channel, int32_t *map, uint32_t) {
  // Maps each channel to its own number, so the index passed to the value functions is the channel
  // itself and can be tested directly.
  if (map)
    map[channel] = channel;
  return channel;
}
// Channels asked for by name are refused and the map is left as it was.
int32_t F_AddName(XObject, XObject, XObject, const char *, int32_t *, uint32_t) { return -1; }
double F_Float(XObject, XObject, int32_t *map, int32_t index, double deflt) {
  // An unlinked channel, or a missing map, must give back the caller's default, which leaves the
  // stored value in force.
  if (!map || map[index] < 0)
    return deflt;
  switch (index) {
  case 7: return 0.125;
  case 20: return 0.5;
  case 21: return 0.0;
  default: return deflt;
  }
}
int32_t F_Int(XObject, XObject, int32_t *map, int32_t index, int32_t deflt) {
  (void)map, (void)index;
  // Integer channels keep their stored values even when linked; only floating point ones are
  // driven by the fake.
  return deflt;
}
XObject F_Value(XObject, XObject, int32_t *, int32_t, XObject deflt) { return deflt; }
int32_t F_Test(XObject, XObject, int32_t) { return 1; }
int32_t F_TestName(XObject, XObject, const char *) { return 1; }
int32_t F_Unmapped(XObject, const int32_t *map, int32_t count) {
  // A single linked entry settles the answer as 0; a null map or a count of 0 counts as unmapped.
  for (int32_t i = 0; map && i < count; i++)
    if (map[i] >= 0)
      return 0;
  return 1;
}
// The position in the table selects the method, and the casts switch off the compiler's check of
// the signatures, so order and parameter lists must be kept by hand.
XCOMMethod gFakeMethods[11] = {nullptr, nullptr, nullptr, (XCOMMethod)F_Add, (XCOMMethod)F_AddName,
                               (XCOMMethod)F_Float, (XCOMMethod)F_Int, (XCOMMethod)F_Value,
                               (XCOMMethod)F_Test, (XCOMMethod)F_TestName, (XCOMMethod)F_Unmapped};

// The object name and the GUID must be those under which SetUp registers the method table, which
// has to happen before the first allocation.
XObject AllocFake(void *, Server *) { return XObjectAllocate("test.fakeChannels", nullptr, GUIDLookup(FAKE_IID)); }

// The shade unit with the fake as its sample-channel service.
class ProcThreads : public SceneTest {
 protected:
  // Builds in order of dependence: the base fixture, the shade unit, then the fake service and the
  // pattern types, and last the scene in which the tests create their items.
  void SetUp() override {
    SceneTest::SetUp();
    ASSERT_EQ(ShadeStartup(), 1);
    ASSERT_EQ(Catch([] {
                // SetUp runs once for each test, and the definition may still exist from an
                // earlier one, so it is made only when absent. The server below is likewise looked
                // up before it is added.
                if (!XCOMObjectDefined("test.fakeChannels")) {
                  XCOMDefineObject("test.fakeChannels", nullptr);
                  XCOMAddInterface("test.fakeChannels", GUIDLookup(FAKE_IID), gFakeMethods);
                }
                Server *s = HostLookupServer("serviceExtension", "test.fakeChannels", 0);
                if (!s)
                  s = HostAddBuiltIn("serviceExtension", "test.fakeChannels", AllocFake, nullptr);
                HostAddTag(s, "extension.guid", FAKE_IID);
                for (const char *type : {"dots", "grid", "checker", "noise", "cellular", "wood", "weave", "ripples"})
                  ShadeSceneTestAccess::Define(type);
              }),
              0);
    Settle();
    ConfigMasterEnable();
    ASSERT_EQ(InBlock([&] { scene = CinemaCreate(0); }), 0);
  }
  // Works backwards from SetUp: the evaluation goes before the scene it was created on, and the
  // shade unit before the base fixture. The undo list is emptied before and after the cleanup,
  // which itself runs with undo suspended.
  void TearDown() override {
    if (eval)
      CineEvalDestroy(eval);
    UndoSysClear();
    UndoSuspendBegin();
    EXPECT_EQ(Catch([] { CinemaCleanup(); }), 0);
    UndoSuspendEnd();
    UndoSysClear();
    ShadeShutdown();
    SceneTest::TearDown();
  }
  // Derives from ShadeSceneTest only to reach its DefineEvaluatorModifier from this fixture, which
  // has another base.
  struct ShadeSceneTestAccess : ShadeSceneTest {
    static void Define(const char *type) { DefineEvaluatorModifier(type); }
  };
  // Creates an item and stores the given values in the setup action at time 0. Channels not in the
  // map are not written, so an empty map tests the type with its defaults.
  CineItem *Layer(const char *type, const std::map<int32_t, double> &values) {
    CineItem *item = nullptr;
    EXPECT_EQ(InBlock([&] { item = CineItemCreate(scene, CineLookupType(type)); }), 0);
    CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
    for (const auto &[c, v] : values)
      EXPECT_EQ(InBlock([&] { CineActionSetValue(setup, item, c, v, 0.0, 0); }), 0);
    return item;
  }
  // Destroys the evaluation of the previous call first, so a test works with one evaluator at a
  // time and should finish with it before asking for the next.
  XObject Evaluator(CineItem *item) {
    if (eval)
      CineEvalDestroy(eval);
    eval = CineEvalCreate(scene);
    CineEvalSetAction(eval, CineActionGetDefault(scene, CINE_ACTION_EDIT));
    EXPECT_EQ(CinemaEvaluate(eval), 0);
    return (XObject)CineEvalChannelVal(eval, item, TLAYER_CHAN_FILTER);
  }
  static const TextureEvalMethods *M(XObject e) { return (const TextureEvalMethods *)e->methods; }
  Cinema *scene = nullptr;
  CineEval *eval = nullptr;
};

// The evaluator's first 52 bytes: its two-colour head.
std::vector<uint8_t> Head(XObject e) {
  // Returns a copy, so that a later write into the object shows up as a difference. Data beyond
  // these 13 floats is not compared.
  const uint8_t *b = (const uint8_t *)XObjectCastTrans(e);
  return std::vector<uint8_t>(b, b + 13 * sizeof(float));
}

struct Result {
  double t, v0, v1, c1[3], a1;
  // Compares bits, so 0 and -0 differ and a NaN equals itself. This works because the struct is
  // seven doubles with no padding whose contents could vary.
  bool operator==(const Result &o) const { return memcmp(this, &o, sizeof o) == 0; }
};

// Results at n positions of a lattice of its own, on a vector of the thread's.
std::vector<Result> Sweep(XObject e, int n, int32_t nodal) {
  // Evaluate writes its output into the vector, so each call makes its own and the threads share
  // nothing but the evaluator. If the vector cannot be made the result is empty, which a caller
  // can tell by its size.
  std::vector<Result> out(n);
  GV *v = nullptr;
  if (Catch([&] { v = GVCreate("sample", RenderSampleVType(), 0); }) || !v)
    return {};
  SVPktTxtrInput *in = SVTxtrInputPacket(v);
  SVPktTxtrOutput *o = SVTxtrOutputPacket(v);
  in->nodalState = nodal;
  for (int i = 0; i < n; i++) {
    // The position depends on i alone, so each thread visits the same points in the same order and
    // the results can be compared entry by entry.
    in->tPos[0] = -2.0f + 0.0137f * (float)i;
    in->tPos[1] = 1.5f - 0.0071f * (float)i;
    in->tPos[2] = 0.3f + 0.0029f * (float)i;
    in->projAxis = i % 3;
    // Clears the output of the previous position, so a field the evaluator does not write cannot
    // carry an old value along; the alphas start at 1 instead.
    memset(o, 0, sizeof *o);
    o->outAlpha0 = o->outAlpha1 = 1.0;
    ((const TextureEvalMethods *)e->methods)->Evaluate(e, nullptr, v, 0);
    Result r{};
    r.t = o->outMix, r.v0 = o->outValue0, r.v1 = o->outValue1, r.a1 = o->outAlpha1;
    memcpy(r.c1, o->outColor1, sizeof r.c1);
    out[i] = r;
  }
  GVDestroy(v);
  return out;
}

TEST_F(ProcThreads, EightThreadsOnOneEvaluatorMatchOneThread) {
  const std::map<int32_t, double> vary = {{22, 0.3}, {23, 0.2}, {24, 0.4}, {25, 0.1}};
  // Cellular: two octaves, angular, every variation; ripples: sixteen sources.
  const std::map<int32_t, double> cells = {{19, 1}, {22, 2}, {25, 0.3}, {26, 0.2}, {27, 0.4}, {28, 0.5}};
  const std::map<int32_t, double> sixteen = {{19, 16}};
  for (const char *type : {"dots", "grid", "checker", "noise", "cellular", "wood", "weave", "ripples"}) {
    SCOPED_TRACE(type);
    const std::string name = type;
    XObject e = Evaluator(Layer(type, name == "cellular" ? cells : name == "ripples" ? sixteen : vary));
    ASSERT_NE(e, nullptr);
    const std::vector<uint8_t> head = Head(e);
    const std::vector<Result> one = Sweep(e, 2000, 0);
    // Without this, a failure in every sweep would leave nothing but empty vectors, and those
    // would compare equal.
    ASSERT_EQ(one.size(), 2000u);
    // Sized before the threads start: each writes its own element and the outer vector does not
    // move, so no lock is needed.
    std::vector<std::vector<Result>> many(8);
    RunTogether(8, [&](int i) { many[i] = Sweep(e, 2000, 0); });
    for (int i = 0; i < 8; i++)
      EXPECT_TRUE(many[i] == one) << "thread " << i;
    EXPECT_EQ(Head(e), head);
  }
}

TEST_F(ProcThreads, PerSampleValuesChangeTheOutputAndNotTheEvaluator) {
  for (const char *type : {"dots", "grid"}) {
    SCOPED_TRACE(type);
    CineItem *item = Layer(type, {});
    XObject e = Evaluator(item);
    ASSERT_NE(e, nullptr);
    XObject view = CineItemInterface(item, GUIDLookup("textureLayer"));
    ASSERT_NE(view, nullptr);
    // Links the channels through the fake, whose F_Add ignores the object arguments, so nulls do.
    // It must come before the sweeps with nodalState 1, as an unlinked channel would return its
    // default.
    ASSERT_EQ(((const TextureLayerMethods *)view->methods)->LinkSample(view, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(((const TextureLayerMethods *)view->methods)->IsConstant(view), 0);
    XObjectRelease(view);
    const std::vector<uint8_t> head = Head(e);
    const std::vector<Result> before = Sweep(e, 400, 0);
    std::vector<std::vector<Result>> driven(8);
    RunTogether(8, [&](int i) { driven[i] = Sweep(e, 400, 1); });
    ASSERT_EQ(driven[0].size(), 400u);
    int changed = 0;
    for (int k = 0; k < 400; k++) {
      // Exact, because 0.125 has an exact binary form and no rounding can enter on the way.
      EXPECT_EQ(driven[0][k].v1, 0.125);  // value1 as the service gives it
      // Not every point has to change, since some give the same t for both settings; a minimum of
      // more than 40 in 400 shows that the pattern itself follows the service.
      changed += driven[0][k].t != before[k].t;
    }
    EXPECT_GT(changed, 40);
    for (int i = 1; i < 8; i++)
      EXPECT_TRUE(driven[i] == driven[0]);
    EXPECT_EQ(Head(e), head);
    // Goes back to nodalState 0 after the driven sweeps: a value from the service left behind in
    // the evaluator would show here.
    EXPECT_TRUE(Sweep(e, 400, 0) == before);
  }
}

// A material's output pass (0, and 10 on its own) at a sample with "nodalState"
// set takes the service's values (diffuse red, channel 7: 0.125), and the stored
// ones again without it.
TEST_F(ProcThreads, MaterialOutputPassFollowsTheSampleValues) {
  ASSERT_GT(MaterialItemType(), 0);
  // SetUp defines the pattern types only, so the material's modifier is added here, before its
  // item is created.
  ASSERT_EQ(Catch([] { ShadeSceneTestAccess::Define("advancedMaterial"); }), 0);
  Settle();
  CineItem *item = nullptr;
  ASSERT_EQ(InBlock([&] { item = CineItemCreate(scene, MaterialItemType()); }), 0);
  CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
  // The stored 0.75 is far from the fake's 0.125 and both are exact in binary, so the result shows
  // plainly which source was used.
  ASSERT_EQ(InBlock([&] { CineActionSetValue(setup, item, 7, 0.75, 0.0, 0); }), 0);
  XObject e = Evaluator(item);
  ASSERT_NE(e, nullptr);
  XObject view = CineItemInterface(item, GUIDLookup("textureLayer"));
  ASSERT_NE(view, nullptr);
  ASSERT_EQ(((const TextureLayerMethods *)view->methods)->LinkSample(view, nullptr, nullptr, nullptr), 0);
  XObjectRelease(view);
  GV *v = nullptr;
  ASSERT_EQ(Catch([&] { v = GVCreate("sample", RenderSampleVType(), 0); }), 0);
  ASSERT_NE(v, nullptr);
  for (int32_t pass : {0, 10})
    for (int32_t nodal : {1, 0, 1}) {
      SCOPED_TRACE(pass * 10 + nodal);
      SVTxtrInputPacket(v)->nodalState = nodal;
      // A value neither source can supply, so a pass that writes nothing fails instead of passing
      // on the previous result.
      SVParmsPacket(v)->diffColor[0] = -1.0f;
      M(e)->Evaluate(e, nullptr, v, pass);
      EXPECT_EQ(SVParmsPacket(v)->diffColor[0], nodal ? 0.125f : 0.75f);
    }
  GVDestroy(v);
}

}  // namespace
