// ctest label: thread (also run under ThreadSanitizer)
// Groups through the group modifier "$shaderGroup": a "mask" group of
// "constant" layers becomes a "sfilt.txtrGroup" evaluator whose bound
// inner shader (a stand-in here, shading diffAmount to a known value) is
// blended over the values below by the group's opacity and blend mode
// (W3C normal and multiply), masked by the sub-mask, and left alone after
// its mesh bin is destroyed, also while eight workers evaluate.  The
// generator ("$shaderSPG") and bin ("$shaderBin") objects stack only their
// own members, and moving a layer to another group makes it and both
// groups again.
#include <string.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/config.h>
#include <brevik/log.h>
#include <brevik/mt.h>
#include <brevik/port.h>
#include <talmor/rndjob.h>
#include <talmor/rndr.h>
#include <talmor/shade.h>
#include <talmor/svpacket.h>
#include <talmor/tblx.h>

#include "faultinject.h"
#include "shadetest.h"
#include "svectest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

// The stand-in inner shader: its shading slice writes kShaded into
// diffAmount, its mask slice (asked for any type but the pass's) keeps the
// group mask value it sees; both count their evaluations.
constexpr float kShaded = 0.8f;
std::atomic<int> gSliced, gMasked;
std::atomic<float> gSeenMask;
// With a bucket in the sample, the shading slice also sets the output masks
// of the keys kMaskKeys[0] and [1] to kMaskValues.
char kMaskKeys[2];
constexpr float kMaskValues[2] = {1.0f, 0.6f};
KxResult SliceEvaluate(XObject, GV *v) {
  gSliced++;
  if (SVPktParms *p = SVParmsPacket(v))
    p->diffAmount = kShaded;
  if (Bucket *b = SVGetBucket(v))
    for (int i = 0; i < 2; i++)
      BucketSetOutputMask(b, &kMaskKeys[i], kMaskValues[i]);
  return 0;
}
KxResult MaskSliceEvaluate(XObject, GV *v) {
  gMasked++;
  if (SVPktMask *m = SVMaskPacket(v))
    gSeenMask = m->groupMaskValue;
  return 0;
}
XCOMMethod gSliceMethods[LSHADERSLICE_SLOTS] = {nullptr, nullptr, nullptr, (XCOMMethod)SliceEvaluate};
XCOMMethod gMaskSliceMethods[LSHADERSLICE_SLOTS] = {nullptr, nullptr, nullptr, (XCOMMethod)MaskSliceEvaluate};
KxResult ShaderSlice(XObject, XObject type, void *, XObject *slice) {
  *slice = XObjectAllocate(type == RenderSampleVType() ? "tst.groupSlice" : "tst.groupMaskSlice", nullptr,
                           GUIDLookup(TEXTUREEVAL_IID_TEXT));
  return 0;
}
KxResult ShaderSetup(XObject, void *, void *) { return 0; }
XCOMMethod gShaderMethods[TABLEAUSHADER_SLOTS] = {nullptr, nullptr, nullptr, (XCOMMethod)ShaderSetup,
                                                  (XCOMMethod)ShaderSlice};

class ShadeGroup : public ShadeSceneTest {
 protected:
  void SetUp() override {
    ShadeSceneTest::SetUp();
    ConfigMasterEnable();
    ASSERT_EQ(Catch([] {
                const GUID *iid = GUIDLookup(TEXTUREEVAL_IID_TEXT);
                if (!XCOMObjectDefined("tst.groupSlice")) {
                  XCOMDefineObject("tst.groupSlice", nullptr);
                  XCOMAddInterface("tst.groupSlice", iid, gSliceMethods);
                  XCOMDefineObject("tst.groupMaskSlice", nullptr);
                  XCOMAddInterface("tst.groupMaskSlice", iid, gMaskSliceMethods);
                  XCOMDefineObject("tst.groupShader", nullptr);
                  XCOMAddInterface("tst.groupShader", iid, gShaderMethods);
                }
                // The bucket packet, at the same place in every test's packet list.
                DefineBucketPacket();
              }),
              0);
    Settle();
  }
  void TearDown() override {
    v.reset();
    XObjectRelease(shader);
    if (eval)
      CineEvalDestroy(eval);
    ShadeSceneTest::TearDown();
  }
  // A group of two "constant" diffAmount layers, its channels set.
  CineItem *MakeGroup(double opacity, int32_t mode, int32_t subMask, int32_t enable = 1) {
    CineItem *group = Make(CineLookupType("mask"));
    for (int i = 0; i < 2; i++)
      SetEffect(Make(CineLookupType("constant"), group), "diffAmount");
    SetEffect(group, "diffAmount");
    CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
    EXPECT_EQ(InBlock([&] {
                CineActionSetValue(setup, group, TLAYER_CHAN_ENABLE, enable, 0.0, 0);
                CineActionSetValue(setup, group, TLAYER_CHAN_OPACITY, opacity, 0.0, 0);
                CineActionSetValue(setup, group, TLAYER_CHAN_BLEND, mode, 0.0, 0);
                CineActionSetValue(setup, group, TGROUP_CHAN_SUBMASK, subMask, 0.0, 0);
              }),
              0);
    return group;
  }
  // The group's evaluator, bound in bin with the stand-in shader: pass index.
  XObject Bound(CineItem *group, MeshBin *bin, int32_t *pass) {
    eval = CineEvalCreate(scene);
    CineEvalSetAction(eval, CineActionGetDefault(scene, CINE_ACTION_EDIT));
    EXPECT_EQ(CinemaEvaluate(eval), 0);
    XObject g = (XObject)CineEvalChannelVal(eval, group, TLAYER_CHAN_FILTER);
    if (!g)
      return nullptr;
    EXPECT_EQ(Catch([&] { shader = XObjectAllocate("tst.groupShader", nullptr, GUIDLookup(TEXTUREEVAL_IID_TEXT)); }), 0);
    TextureGroupSetBuildContext(nullptr, 7, group);
    EXPECT_EQ(TextureGroupSetShader(g, bin, 0, shader), 0);
    *pass = M(g)->Bind(g, RenderSampleVType(), "surface", bin, 0);
    return g;
  }
  // What the mesh-bin unit announces when it destroys bin.
  static void DestroyBin() {
    Port *port = GlobalPortAcquire("mbinPort", nullptr, nullptr, nullptr);
    if (port)
      PortNotify(port, nullptr, 1, 0x1000);
  }
  static const TextureEvalMethods *M(XObject o) { return (const TextureEvalMethods *)o->methods; }
  GV *Sample(float below) {
    EXPECT_EQ(Catch([&] { v.reset(GVCreate("sample", RenderSampleVType(), 0)); }), 0);
    SVParmsPacket(v.get())->diffAmount = below;
    return v.get();
  }
  CineEval *eval = nullptr;
  XObject shader = nullptr;
  GVRef v;
  MeshBin *const bin = reinterpret_cast<MeshBin *>(0x1000);
};

TEST_F(ShadeGroup, TheInnerShaderBlendsOverTheValuesBelow) {
  struct Row {
    double opacity;
    int32_t mode, subMask, enable;
    double want;  // diffAmount after the group, 0.2 below
    float mask;   // the group mask value the mask slice sees
    int slices;   // shading-slice evaluations
  };
  const Row rows[] = {
      {1.0, 0, 0, 1, 0.8, 1.0f, 1},   // replaces, nothing blended
      {0.5, 0, 0, 1, 0.5, 1.0f, 1},   // normal: 0.2 + 0.5 (0.8 - 0.2)
      {1.0, 6, 0, 1, 0.16, 1.0f, 1},  // multiply: 0.2 x 0.8
      {0.5, 6, 0, 1, 0.18, 1.0f, 1},  // half multiply: 0.2 + 0.5 (0.16 - 0.2)
      {1.0, 0, 1, 1, 0.2, 0.0f, 0},   // sub-mask without tag or mask item: weight 0, not shaded
      {0.0, 0, 0, 1, 0.2, -1.0f, 0},  // opacity 0: untouched
      {1.0, 0, 0, 0, 0.2, -1.0f, 0},  // disabled: untouched
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(testing::Message() << "opacity " << r.opacity << " mode " << r.mode << " submask " << r.subMask
                                    << " enable " << r.enable);
    CineItem *group = MakeGroup(r.opacity, r.mode, r.subMask, r.enable);
    int32_t pass = -1;
    XObject g = Bound(group, bin, &pass);
    ASSERT_NE(g, nullptr);
    EXPECT_STREQ(XObjectType(g), "sfilt.txtrGroup");
    ASSERT_EQ(pass, 0);
    GV *s = Sample(0.2f);
    gSliced = gMasked = 0;
    gSeenMask = -1.0f;
    SVMaskPacket(s)->groupMaskValue = 0.75f;
    M(g)->Evaluate(g, nullptr, s, pass);
    EXPECT_NEAR(SVParmsPacket(s)->diffAmount, r.want, 1e-6);
    EXPECT_EQ(gSliced.load(), r.slices);
    EXPECT_EQ(gMasked.load(), r.mask < 0 ? 0 : 1);
    EXPECT_EQ(gSeenMask.load(), r.mask);
    EXPECT_EQ(SVMaskPacket(s)->groupMaskValue, r.enable && r.opacity > 0 ? r.mask : 0.75f);
    XObjectRelease(shader);
    shader = nullptr;
    CineEvalDestroy(eval);
    eval = nullptr;
  }
}

TEST_F(ShadeGroup, ADestroyedBinLeavesTheSampleAlone) {
  CineItem *group = MakeGroup(0.5, 0, 0);
  int32_t pass = -1;
  XObject g = Bound(group, bin, &pass);
  ASSERT_TRUE(g && pass == 0);
  EXPECT_EQ(M(g)->Bind(g, RenderSampleVType(), "surface", bin, 1), 0) << "a context without inner shader binds nothing";
  ASSERT_EQ(TextureGroupSetShader(g, bin, 1, shader), 0);
  EXPECT_EQ(M(g)->Bind(g, RenderSampleVType(), "surface", bin, 1), 1);
  ASSERT_EQ(Catch([] { DestroyBin(); }), 0);
  for (int32_t p : {0, 1, 2, -1}) {
    GV *s = Sample(0.2f);
    gSliced = 0;
    M(g)->Evaluate(g, nullptr, s, p);
    EXPECT_EQ(SVParmsPacket(s)->diffAmount, 0.2f) << p;
    EXPECT_EQ(gSliced.load(), 0) << p;
  }
}

// A group gathers the output masks its inner shader sets in a list of its
// own and merges them, scaled by its opacity, into the list it found,
// replacing the values there; each failed allocation on the way (the inner
// shader's or the merge's) leaves the bucket the list it found.
struct MaskRun {
  XObject group;
  int32_t pass;
  Bucket *bucket;
  GV *sample;
};
void FreeFoundMasks(void *bucket) { BucketFreeOutputMasks(&static_cast<Bucket *>(bucket)->outputMasks[0]); }
void EvaluateWithMasks(void *data) {
  MaskRun *r = static_cast<MaskRun *>(data);
  CkptArm1(1, FreeFoundMasks, r->bucket);
  char outerKey = 0;
  BucketSetOutputMask(r->bucket, &kMaskKeys[0], 0.25f);  // the list found: one entry replaced,
  BucketSetOutputMask(r->bucket, &outerKey, 0.75f);      // one kept
  ((const TextureEvalMethods *)r->group->methods)->Evaluate(r->group, nullptr, r->sample, r->pass);
  const Ord &list = r->bucket->outputMasks[0];
  EXPECT_EQ(list.count, 3u);
  char hit = 0;
  EXPECT_EQ(BucketGetOutputMask(r->bucket, &hit, &kMaskKeys[0], 11), 0.5f * kMaskValues[0]);
  EXPECT_EQ(BucketGetOutputMask(r->bucket, &hit, &kMaskKeys[1], 11), 0.5f * kMaskValues[1]);
  EXPECT_EQ(BucketGetOutputMask(r->bucket, &hit, &outerKey, 11), 0.75f);
}

TEST_F(ShadeGroup, OutputMasksMergeIntoTheListFoundAndSurviveFailedAllocations) {
  CineItem *group = MakeGroup(0.5, 0, 0);
  int32_t pass = -1;
  XObject g = Bound(group, bin, &pass);
  ASSERT_TRUE(g && pass == 0);
  RenderSettings settings = {};
  settings.renderFlags = RENDERf_OUTPUT_MASKS;
  std::unique_ptr<Bucket> bucket(new Bucket());
  bucket->settings = &settings;
  ObjectRef type(VTypeCopy(RenderSampleVType()));
  ASSERT_GE(VTypeAddPacket(type.get(), "renderBucket", VTYPE_READ), 0);
  GVRef sample;
  ASSERT_EQ(Catch([&] {
              sample.reset(GVCreate("sample", type.get(), 0));
              SVSetBucket(sample.get(), bucket.get());
            }),
            0);
  ASSERT_EQ(SVGetBucket(sample.get()), bucket.get());
  MaskRun run = {g, pass, bucket.get(), sample.get()};
  ASSERT_EQ(RunInCkptFrame(EvaluateWithMasks, &run), 0);  // the scratch vectors made once
  EXPECT_GT(SweepAllocationFailures(EvaluateWithMasks, &run), 0);
  EXPECT_EQ(bucket->outputMasks[0].count, 0u);
  // Off at a ray depth above 0: the inner shader's masks stay where it set them.
  bucket->rayDepth = 1;
  M(g)->Evaluate(g, nullptr, sample.get(), pass);
  EXPECT_EQ(bucket->outputMasks[1].count, 2u);
  BucketFreeOutputMasks(&bucket->outputMasks[1]);
}

// The instances of the evaluators on a group object's stack, top first (the
// stack holds another view of each evaluator than its channel does).
std::vector<void *> StackFilters(XObject group) {
  std::vector<void *> filters;
  XObject mask = group ? XObjectQuery(group, GUIDLookup(TEXTUREMASK_IID_TEXT)) : nullptr;
  EvalStack *stack = nullptr;
  if (!mask || ((const TextureMaskMethods *)mask->methods)->Stack(mask, &stack) < 0)
    stack = nullptr;
  XObjectRelease(mask);
  for (EvalStack *s = stack; s && EvalStackFirstFilter(s); s = EvalStackSource(s)) {
    XObject f = EvalStackFilterGetFilter(EvalStackFirstFilter(s));
    filters.push_back(f ? f->instance : nullptr);
  }
  return filters;
}

TEST_F(ShadeGroup, TheThreeGroupModifiersStackTheirOwnMembers) {
  const int32_t constant = CineLookupType("constant"), mask = CineLookupType("mask");
  CineItem *g = Make(mask);
  CineItem *plain = Make(constant, g), *driver = Make(constant, g), *sub = Make(mask, g);
  CineItem *inner = Make(constant, sub), *innerDriver = Make(constant, sub);
  SetEffect(plain, "diffAmount");
  SetEffect(driver, "driverA");  // a driver (the group names no effect over it): a generator layer
  SetEffect(inner, "diffAmount");
  SetEffect(innerDriver, "driverB");
  EXPECT_EQ(TLayerIsSPG(driver), 1);
  EXPECT_EQ(TLayerIsSPG(sub), 1);
  EXPECT_EQ(TLayerIsSPG(plain), 0);
  eval = CineEvalCreate(scene);
  CineEvalSetAction(eval, CineActionGetDefault(scene, CINE_ACTION_EDIT));
  ASSERT_EQ(CinemaEvaluate(eval), 0);
  auto object = [&](CineItem *item, int32_t channel) { return (XObject)CineEvalChannelVal(eval, item, channel); };
  auto id = [&](CineItem *item, int32_t channel) { return object(item, channel)->instance; };
  for (int32_t channel : {TLAYER_CHAN_FILTER, TGROUP_CHAN_SPGFILTER, TGROUP_CHAN_BINFILTER})
    for (CineItem *group : {g, sub}) {
      ASSERT_NE(object(group, channel), nullptr) << channel;
      EXPECT_STREQ(XObjectType(object(group, channel)), "sfilt.txtrGroup") << channel;
    }
  // Pushed in item order, so the last member is on top; a sub-group enters
  // the generator and bin stacks through its own generator and bin objects.
  using Filters = std::vector<void *>;
  const int32_t F = TLAYER_CHAN_FILTER, SPG = TGROUP_CHAN_SPGFILTER, BIN = TGROUP_CHAN_BINFILTER;
  EXPECT_EQ(StackFilters(object(g, F)), (Filters{id(sub, F), id(driver, F), id(plain, F)}));
  EXPECT_EQ(StackFilters(object(g, SPG)), (Filters{id(sub, SPG), id(driver, F)}));
  EXPECT_EQ(StackFilters(object(g, BIN)), (Filters{id(sub, BIN)}));
  EXPECT_EQ(StackFilters(object(sub, F)), (Filters{id(innerDriver, F), id(inner, F)}));
  EXPECT_EQ(StackFilters(object(sub, SPG)), (Filters{id(innerDriver, F)}));
  EXPECT_EQ(StackFilters(object(sub, BIN)), Filters{});
}

TEST_F(ShadeGroup, MovingALayerToAnotherGroupRebuildsItAndBothGroups) {
  const int32_t constant = CineLookupType("constant"), mask = CineLookupType("mask");
  CineItem *g1 = Make(mask), *g2 = Make(mask);
  CineItem *stay = Make(constant, g1), *moved = Make(constant, g1), *other = Make(constant, g2);
  for (CineItem *item : {g1, g2, stay, moved, other})
    SetEffect(item, "diffAmount");
  eval = CineEvalCreate(scene);
  CineEvalSetAction(eval, CineActionGetDefault(scene, CINE_ACTION_EDIT));
  ASSERT_EQ(CinemaEvaluate(eval), 0);
  const std::vector<CineItem *> items = {stay, moved, other, g1, g2};
  auto objects = [&] {
    std::vector<XObject> out;
    for (CineItem *item : items)
      out.push_back((XObject)CineEvalChannelVal(eval, item, TLAYER_CHAN_FILTER));
    return out;
  };
  std::vector<XObject> before = objects();
  for (XObject o : before) {
    ASSERT_NE(o, nullptr);
    XObjectAddRef(o);  // kept, so that a new object cannot take an old address
  }
  using Filters = std::vector<void *>;
  EXPECT_EQ(StackFilters(before[3]), (Filters{before[1]->instance, before[0]->instance}));
  EXPECT_EQ(StackFilters(before[4]), (Filters{before[2]->instance}));
  ASSERT_EQ(InBlock([&] { CineItemSetParent(moved, g2, -1); }), 0);
  ASSERT_EQ(CinemaEvaluate(eval), 0);
  std::vector<XObject> after = objects();
  EXPECT_EQ(after[0], before[0]) << "a layer that stayed keeps its object";
  EXPECT_EQ(after[2], before[2]);
  EXPECT_NE(after[1], before[1]) << "the moved layer's object is made again";
  EXPECT_NE(after[3], before[3]);
  EXPECT_NE(after[4], before[4]);
  EXPECT_EQ(StackFilters(after[3]), (Filters{after[0]->instance}));
  EXPECT_EQ(StackFilters(after[4]), (Filters{after[1]->instance, after[2]->instance}));
  for (XObject o : before)
    XObjectRelease(o);
}

// What the workers of the test below share: they are threads of the thread
// layer, as render workers are, so each has its own scratch vectors.
struct BinRace {
  XObject group;
  int32_t pass;
  std::atomic<bool> go{false};
  std::atomic<int> warm{0}, blendedEarly{0}, bad{0};
  std::atomic<float> seen{0.0f};
};
BinRace *gRace;

int32_t BinRaceWorker(MTThread, void *) {
  BinRace *r = gRace;
  GV *s = nullptr;
  if (Catch([&] { s = GVCreate("sample", RenderSampleVType(), 0); }) != 0 || !s) {
    r->bad++;
    return 1;
  }
  while (!r->go.load())
    std::this_thread::yield();
  const TextureEvalMethods *m = (const TextureEvalMethods *)r->group->methods;
  int blended = 0;
  for (int i = 0; i < 2000; i++) {
    SVParmsPacket(s)->diffAmount = 0.2f;
    m->Evaluate(r->group, nullptr, s, r->pass);
    float d = SVParmsPacket(s)->diffAmount;
    blended += d != 0.2f;
    if (d != 0.2f && (d < 0.5f - 1e-6f || d > 0.5f + 1e-6f))
      r->bad++, r->seen = d;
    if (i == 49) {  // the bin is still there: each of them blended
      r->blendedEarly += blended == 50;
      r->warm++;
    }
  }
  GVDestroy(s);
  return 0;
}

// The lines of the "shade" log that hold text.
int LoggedLines(const char *text) {
  LogSubSystem log = LogSubSystemLookup("shade");
  int n = 0;
  for (uint32_t i = 0; log && i < LogSubSystemEntryCount(log); i++) {
    const char *m = LogEntryMessage(LogSubSystemPeekEntryByIndex(log, i));
    n += m && strstr(m, text) != nullptr;
  }
  return n;
}

TEST_F(ShadeGroup, WorkersEvaluateWhileTheBinIsDestroyed) {
  CineItem *group = MakeGroup(0.5, 0, 0);
  BinRace race;
  race.pass = -1;
  race.group = Bound(group, bin, &race.pass);
  ASSERT_TRUE(race.group && race.pass == 0);
  gRace = &race;
  const char *line = "has no shader evaluation path";
  const int loggedBefore = LoggedLines(line);
  MTGroup workers = MTGroupCreate(MT_PRIORITY_NORMAL);
  ASSERT_EQ(MTGroupAddThreads(workers, BinRaceWorker, nullptr, 8), 1);
  MTGroupRun(workers);
  race.go = true;
  // Every worker has blended a few samples before the bin goes.
  for (int spins = 0; race.warm.load() < 8 && spins < 200000; spins++)
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  EXPECT_EQ(race.warm.load(), 8);
  ASSERT_EQ(Catch([] { DestroyBin(); }), 0);
  MTGroupWait(workers);
  MTGroupDestroy(workers);
  EXPECT_EQ(race.bad.load(), 0) << "a worker saw " << race.seen.load() << ", neither blended nor left alone";
  EXPECT_EQ(race.blendedEarly.load(), 8) << "a worker had no scratch vector before the bin went";
  GV *s = Sample(0.2f);
  M(race.group)->Evaluate(race.group, nullptr, s, race.pass);
  EXPECT_EQ(SVParmsPacket(s)->diffAmount, 0.2f);
  EXPECT_GT(LoggedLines(line), loggedBefore);
}

}  // namespace
