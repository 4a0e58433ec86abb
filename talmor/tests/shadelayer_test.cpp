// Plain layers through the layer modifier "$shader": stacks of "constant"
// layers composited into the "diffAmount" and "diffColor" effects of the
// sample (opacity, blend modes, invert, pending masks), worked out by hand
// from the compositing formulas; a layer of opacity 0 leaves the sample as
// it was and does not run its evaluator; editing one layer makes only its
// object (and its group's) again, a masked layer is made again at every
// change of the items; a layer of opacity 0 never runs its evaluator; a layer with texture locators runs once per locator (an
// effect layer once, for its last locator) and forwards the viewport view; a
// layer run directly, without its wrapper, leaves the sample byte for byte as
// the wrapper does, over a table of opacities, blends, inverts and masks.
#include <string.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/config.h>
#include <brevik/hygraph.h>
#include <talmor/shade.h>
#include <talmor/svpacket.h>
#include <talmor/txtr.h>

#include "../svec/svecint.h"
#include "faultinject.h"
#include "shadetest.h"
#include "svectest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

struct LayerRow {
  const char *effect;
  double value, r, g, b, opacity;
  int32_t mode, invert;
};

class ShadeLayer : public ShadeSceneTest {
 protected:
  void SetUp() override {
    ShadeSceneTest::SetUp();
    ConfigMasterEnable();  // the built-in effects and the sample-channel service
    Settle();
  }
  void TearDown() override {
    if (eval)
      CineEvalDestroy(eval);
    ShadeSceneTest::TearDown();
  }
  CineItem *Add(const LayerRow &l) {
    CineItem *item = Make(CineLookupType("constant"));
    CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
    EXPECT_EQ(InBlock([&] {
                CineActionSetValue(setup, item, TLAYER_CHAN_OPACITY, l.opacity, 0.0, 0);
                CineActionSetValue(setup, item, TLAYER_CHAN_BLEND, l.mode, 0.0, 0);
                CineActionSetValue(setup, item, TLAYER_CHAN_INVERT, l.invert, 0.0, 0);
                CineActionSetValue(setup, item, TLAYER_CHAN_FIRST, l.value, 0.0, 0);
                CineActionSetValue(setup, item, TLAYER_CHAN_FIRST + 1, l.r, 0.0, 0);
                CineActionSetValue(setup, item, TLAYER_CHAN_FIRST + 2, l.g, 0.0, 0);
                CineActionSetValue(setup, item, TLAYER_CHAN_FIRST + 3, l.b, 0.0, 0);
              }),
              0);
    SetEffect(item, l.effect);
    return item;
  }
  // Each layer's object from the scene's evaluation, in order.
  std::vector<XObject> Objects(const std::vector<CineItem *> &items) {
    eval = CineEvalCreate(scene);
    CineEvalSetAction(eval, CineActionGetDefault(scene, CINE_ACTION_EDIT));
    EXPECT_EQ(CinemaEvaluate(eval), 0);
    std::vector<XObject> out;
    for (CineItem *item : items)
      out.push_back((XObject)CineEvalChannelVal(eval, item, TLAYER_CHAN_FILTER));
    return out;
  }
  static void Run(XObject o, GV *v) { ((const TextureEvalMethods *)o->methods)->Evaluate(o, nullptr, v, 0); }
  CineEval *eval = nullptr;
};

TEST_F(ShadeLayer, ConstantStacksCompositeIntoTheEffects) {
  const LayerRow layers[] = {
      {"diffAmount", 0.8, 0, 0, 0, 1.0, 0, 0},   // normal: 0.8
      {"diffAmount", 0.5, 0, 0, 0, 1.0, 6, 0},   // multiply 0.5 into 0.8: 0.4
      {"diffAmount", 0.25, 0, 0, 0, 0.5, 7, 1},  // inverted to 0.75, screen at half: 0.625
      {"diffAmount", 0.9, 0, 0, 0, 0.0, 0, 0},   // opacity 0: nothing
      {"diffColor", 0, 0.2, 0.4, 0.6, 0.5, 0, 0},  // normal at half over white
      {"diffColor", 0, 0.5, 0.5, 0.5, 1.0, 1, 0},  // add
  };
  std::vector<CineItem *> items;
  for (const LayerRow &l : layers)
    items.push_back(Add(l));
  std::vector<XObject> objects = Objects(items);
  for (size_t i = 0; i < objects.size(); i++)
    ASSERT_NE(objects[i], nullptr) << i;
  EXPECT_STREQ(XObjectType(objects[0]), "sfilt.textureLayer");

  GVRef v;
  ASSERT_EQ(Catch([&] { v.reset(GVCreate("sample", RenderSampleVType(), 0)); }), 0);
  SVPktParms *parms = SVParmsPacket(v.get());
  SVPktTxtrOutput *out = SVTxtrOutputPacket(v.get());
  ASSERT_TRUE(parms && out);
  parms->diffAmount = 0.1f;
  parms->diffColor[0] = parms->diffColor[1] = parms->diffColor[2] = 1.0f;
  const double want[] = {0.8, 0.4, 0.625};
  for (int i = 0; i < 3; i++) {
    Run(objects[i], v.get());
    EXPECT_NEAR(parms->diffAmount, want[i], 1e-6) << i;
  }
  out->outValue0 = -7.0;
  Run(objects[3], v.get());
  EXPECT_NEAR(parms->diffAmount, 0.625, 1e-6);
  EXPECT_EQ(out->outValue0, -7.0) << "a layer of opacity 0 ran its evaluator";
  Run(objects[4], v.get());
  EXPECT_NEAR(parms->diffColor[0], 0.6, 1e-6);
  EXPECT_NEAR(parms->diffColor[1], 0.7, 1e-6);
  EXPECT_NEAR(parms->diffColor[2], 0.8, 1e-6);
  Run(objects[5], v.get());
  EXPECT_NEAR(parms->diffColor[0], 1.1, 1e-6);
  EXPECT_NEAR(parms->diffColor[2], 1.3, 1e-6);
}

TEST_F(ShadeLayer, APendingMaskScalesTheNextLayerOnce) {
  CineItem *a = Add({"diffAmount", 1.0, 0, 0, 0, 1.0, 0, 0});
  CineItem *b = Add({"diffAmount", 1.0, 0, 0, 0, 1.0, 0, 0});
  std::vector<XObject> objects = Objects({a, b});
  ASSERT_TRUE(objects[0] && objects[1]);
  GVRef v;
  ASSERT_EQ(Catch([&] { v.reset(GVCreate("sample", RenderSampleVType(), 0)); }), 0);
  SVPktParms *parms = SVParmsPacket(v.get());
  SVPktMask *mask = SVMaskPacket(v.get());
  ASSERT_TRUE(parms && mask);
  parms->diffAmount = 0.0f;
  mask->maskId = 1;  // any layer
  mask->maskWeight = 0.25f;
  Run(objects[0], v.get());
  EXPECT_NEAR(parms->diffAmount, 0.25, 1e-6);
  EXPECT_EQ(mask->maskId, 0);
  EXPECT_NEAR(mask->layerOpacity, 0.25, 1e-6);
  Run(objects[1], v.get());  // the mask is used up
  EXPECT_NEAR(parms->diffAmount, 1.0, 1e-6);
}

// A layer type whose evaluator counts how often it is made.
std::atomic<int> gMade;
void CountEvaluate(XObject, XObject, GV *v, int32_t) {
  SVPktTxtrOutput *out = SVTxtrOutputPacket(v);
  out->outKind = 1, out->outValue0 = 1.0, out->outAlpha0 = 1.0;
}
TextureEvalMethods gCountMethods = [] {
  TextureEvalMethods m = {};
  m.Evaluate = CountEvaluate;
  return m;
}();
XObject CountAlloc(XObject, CineModAttrs *, CineItem *, int32_t) {
  gMade++;
  return XObjectAllocate("tst.countEval", nullptr, GUIDLookup(TEXTUREEVAL_IID_TEXT));
}
const TextureLayerTypeFuncs kCountFuncs = {nullptr, nullptr, nullptr, nullptr, nullptr, CountAlloc,
                                           nullptr, nullptr, nullptr, nullptr};

// The item type of the counting layers (defined in each test's scene program); 0
// when it could not be.
int32_t CountingType() {
  if (Catch([] {
        if (!XCOMObjectDefined("tst.countEval")) {
          XCOMDefineObject("tst.countEval", nullptr);
          XCOMAddInterface("tst.countEval", GUIDLookup(TEXTUREEVAL_IID_TEXT), (XCOMMethod *)&gCountMethods);
        }
        ObjectRef type = MakeType("sample", {{"texture.output", VTYPE_WRITE}});
        TextureLayerDefine("procedural", "tst.counting", type.get(), 0x80, &kCountFuncs);
        CineDefineType(0, 12, "tst.counting");
      }) != 0)
    return 0;
  return CineLookupType("tst.counting");
}

TEST_F(ShadeLayer, EditingOneLayerRebuildsOnlyItsObject) {
  const int32_t code = CountingType();
  ASSERT_GT(code, 0);
  Settle();
  std::vector<CineItem *> items = {Make(code), Make(code), Make(code)};
  for (CineItem *item : items)
    SetEffect(item, "diffAmount");
  gMade = 0;
  eval = CineEvalCreate(scene);
  CineEvalSetAction(eval, CineActionGetDefault(scene, CINE_ACTION_EDIT));
  ASSERT_EQ(CinemaEvaluate(eval), 0);
  for (CineItem *item : items)
    EXPECT_NE(CineEvalChannelVal(eval, item, TLAYER_CHAN_FILTER), nullptr);
  EXPECT_EQ(gMade.load(), 3);
  CineAction *edit = CineActionGetDefault(scene, CINE_ACTION_EDIT);
  ASSERT_EQ(InBlock([&] { CineActionSetValue(edit, items[1], TLAYER_CHAN_OPACITY, 0.5, 0.0, 0); }), 0);
  ASSERT_EQ(CinemaEvaluate(eval), 0);
  for (CineItem *item : items)
    EXPECT_NE(CineEvalChannelVal(eval, item, TLAYER_CHAN_FILTER), nullptr);
  EXPECT_EQ(gMade.load(), 4) << "only the edited layer's object is made again";
}

TEST_F(ShadeLayer, EditingALayerInAGroupRebuildsOnlyItAndItsGroup) {
  const int32_t code = CountingType(), mask = CineLookupType("mask");
  ASSERT_GT(code, 0);
  ASSERT_GT(mask, 0);
  Settle();
  CineItem *g1 = Make(mask), *g2 = Make(mask);
  CineItem *a = Make(code, g1), *b = Make(code, g1), *c = Make(code, g2);
  for (CineItem *item : {g1, g2, a, b, c})
    SetEffect(item, "diffAmount");
  const std::vector<CineItem *> items = {a, b, c, g1, g2};
  gMade = 0;
  std::vector<XObject> before = Objects(items);
  for (size_t i = 0; i < before.size(); i++)
    ASSERT_NE(before[i], nullptr) << i;
  EXPECT_EQ(gMade.load(), 3);
  XObjectAddRef(before[3]);  // kept, so that a new object cannot take its address
  CineAction *edit = CineActionGetDefault(scene, CINE_ACTION_EDIT);
  ASSERT_EQ(InBlock([&] { CineActionSetValue(edit, b, TLAYER_CHAN_OPACITY, 0.5, 0.0, 0); }), 0);
  ASSERT_EQ(CinemaEvaluate(eval), 0);
  std::vector<XObject> after;
  for (CineItem *item : items)
    after.push_back((XObject)CineEvalChannelVal(eval, item, TLAYER_CHAN_FILTER));
  EXPECT_EQ(gMade.load(), 4) << "only the edited layer's type made an object again";
  EXPECT_EQ(after[0], before[0]);
  EXPECT_NE(after[1], before[1]);
  EXPECT_EQ(after[2], before[2]);
  EXPECT_NE(after[3], before[3]) << "the edited layer's group is made again";
  EXPECT_EQ(after[4], before[4]) << "the other group is left alone";
  XObjectRelease(before[3]);

  // A layer with a mask layer fails the validity test at every check, so it
  // is made again whenever the scene's items change (not when a value
  // does); the objects are made when they are read.
  CineItem *masked = Make(code, g2), *maskLayer = Make(code, g2);
  SetEffect(masked, "diffAmount");
  LinkLoc(masked, maskLayer);
  std::vector<CineItem *> all = {a, b, c, masked, maskLayer, g1, g2};
  auto readAll = [&] {
    std::vector<XObject> out;
    for (CineItem *item : all)
      out.push_back((XObject)CineEvalChannelVal(eval, item, TLAYER_CHAN_FILTER));
    return out;
  };
  ASSERT_EQ(CinemaEvaluate(eval), 0);
  ASSERT_NE(readAll()[3], nullptr);
  for (int round = 0; round < 3; round++) {
    const int made = gMade.load();
    ASSERT_EQ(InBlock([&] { CineActionSetValue(edit, a, TLAYER_CHAN_OPACITY, 0.25 + 0.1 * round, 0.0, 0); }), 0);
    ASSERT_EQ(CinemaEvaluate(eval), 0);
    readAll();
    EXPECT_EQ(gMade.load() - made, 1) << "a value edit made more than the edited layer again";
  }
  int maskedRebuilds = 0;
  for (int round = 0; round < 3; round++) {
    std::vector<XObject> was = readAll();
    for (XObject o : was)
      XObjectAddRef(o);
    const int made = gMade.load();
    SetEffect(Make(code, g1), "diffAmount");
    ASSERT_EQ(CinemaEvaluate(eval), 0);
    std::vector<XObject> now = readAll();
    const int rebuilt = gMade.load() - made - 1;  // less the new layer's own
    maskedRebuilds += now[3] != was[3];
    for (int k : {0, 1, 2, 4})
      EXPECT_EQ(now[k], was[k]) << "an unmasked layer was made again, " << k;
    EXPECT_EQ(rebuilt, now[3] != was[3] ? 1 : 0);
    for (XObject o : was)
      XObjectRelease(o);
  }
  RecordProperty("maskedLayerRebuildsIn3ItemChanges", maskedRebuilds);
}

// A layer type whose evaluator counts its runs and offers a viewport view.
std::atomic<int> gRuns;
void RunEvaluate(XObject, XObject, GV *v, int32_t) {
  gRuns++;
  SVPktTxtrOutput *out = SVTxtrOutputPacket(v);
  out->outKind = 1, out->outValue0 = 0.5, out->outAlpha0 = 1.0;
}
KxResult GLBegin(XObject, void *) { return 5; }
KxResult GLEnd(XObject, void *) { return 7; }
TextureEvalMethods gRunMethods = [] {
  TextureEvalMethods m = {};
  m.Evaluate = RunEvaluate;
  return m;
}();
TextureGLMethods gRunGL = {nullptr, nullptr, nullptr, GLBegin, GLEnd};
XObject RunAlloc(XObject, CineModAttrs *, CineItem *, int32_t) {
  return XObjectAllocate("tst.runEval", nullptr, GUIDLookup(TEXTUREEVAL_IID_TEXT));
}
// The evaluator object of the run-counting layers (defined once).  Raises.
void DefineRunEval() {
  if (XCOMObjectDefined("tst.runEval"))
    return;
  XCOMDefineObject("tst.runEval", nullptr);
  XCOMAddInterface("tst.runEval", GUIDLookup(TEXTUREEVAL_IID_TEXT), (XCOMMethod *)&gRunMethods);
  XCOMAddInterface("tst.runEval", GUIDLookup(TEXTUREGL_IID_TEXT), (XCOMMethod *)&gRunGL);
}
const TextureLayerTypeFuncs kRunFuncs = {nullptr, nullptr, nullptr, nullptr, nullptr, RunAlloc,
                                         nullptr, nullptr, nullptr, nullptr};

TEST_F(ShadeLayer, TextureLocatorsRepeatTheLayerAndTheViewportViewIsForwarded) {
  int32_t locatorType = -1;
  ASSERT_EQ(Catch([&] {
              locatorType = CineLookupType("txtrLocator");  // the shading unit's start defines it
              DefineRunEval();
              ObjectRef type = MakeType("sample", {{"texture.output", VTYPE_WRITE}, {"texture.input", VTYPE_READ}});
              // 0x1 locators; 0x200: no effect, the layer writes its packets; 0x80: an effect layer.
              TextureLayerDefine("procedural", "tst.located", type.get(), 0x201, &kRunFuncs);
              CineDefineType(0, 12, "tst.located");
              TextureLayerDefine("procedural", "tst.locatedFx", type.get(), 0x81, &kRunFuncs);
              CineDefineType(0, 12, "tst.locatedFx");
            }),
            0);
  Settle();
  ASSERT_EQ(locatorType, 8);
  auto locator = [&] { return Make(locatorType); };
  // A new layer of locator types may come with a locator of its own: the
  // runs follow the locators linked in the end.
  struct Row {
    const char *type, *effect;
    int locators;  // linked here
    bool once;     // an effect layer runs for its last locator only
  } rows[] = {
      {"tst.located", nullptr, 0, false},
      {"tst.located", nullptr, 2, false},
      {"tst.locatedFx", "diffAmount", 2, true},
  };
  std::vector<CineItem *> items;
  for (const Row &r : rows) {
    CineItem *item = Make(CineLookupType(r.type));
    if (r.effect)
      SetEffect(item, r.effect);
    for (int i = 0; i < r.locators; i++)
      LinkLoc(item, locator());
    items.push_back(item);
  }
  items.push_back(Add({"diffAmount", 0.5, 0, 0, 0, 1.0, 0, 0}));  // a constant layer: no viewport view
  std::vector<XObject> objects = Objects(items);
  GVRef v;
  ASSERT_EQ(Catch([&] { v.reset(GVCreate("sample", RenderSampleVType(), 0)); }), 0);
  SVPktTxtrInput *in = SVTxtrInputPacket(v.get());
  ASSERT_NE(in, nullptr);
  void *const sentinel = &gRuns;
  for (size_t i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    ASSERT_NE(objects[i], nullptr);
    in->locatorMap = sentinel;
    in->uvw[0] = 9.0f;
    int links = 0;
    HyGraph *graph = TextureLayerHyGraph(scene);
    for (int32_t k = 0; k < HyGraphFwdCount(graph, items[i]); k++)
      links += CineItemType((CineItem *)HyGraphFwdByIndex(graph, items[i], k)) == locatorType;
    EXPECT_GE(links, rows[i].locators);
    gRuns = 0;
    Run(objects[i], v.get());
    EXPECT_EQ(gRuns.load(), rows[i].once ? 1 : std::max(links, 1));
    EXPECT_EQ(in->locatorMap, sentinel) << "the layer's locator map stays in force after it";
    if (!rows[i].effect) {
      EXPECT_EQ(in->uvw[0], 0.0f) << "the coordinates are cleared before the locators map them";
    }
    XObject gl = XObjectQuery(objects[i], GUIDLookup(TEXTUREGL_IID_TEXT));
    ASSERT_NE(gl, nullptr);
    EXPECT_EQ(((const TextureGLMethods *)gl->methods)->Begin(gl, nullptr), 5);
    EXPECT_EQ(((const TextureGLMethods *)gl->methods)->End(gl, nullptr), 7);
    XObjectRelease(gl);
  }
  ASSERT_NE(objects[3], nullptr);
  XObject gl = XObjectQuery(objects[3], GUIDLookup(TEXTUREGL_IID_TEXT));
  ASSERT_NE(gl, nullptr);
  EXPECT_EQ(((const TextureGLMethods *)gl->methods)->Begin(gl, nullptr), 0);
  EXPECT_EQ(((const TextureGLMethods *)gl->methods)->End(gl, nullptr), 0);
  XObjectRelease(gl);
}

// A layer type whose evaluator leaves in "sample.parms" what it was shown of
// the wrapper's work (the ray's importance, the mask packet, the pass) and
// then changes the importance, which a shading layer's wrapper puts back.
void ProbeEvaluate(XObject, XObject, GV *v, int32_t pass) {
  SVPktParms *p = SVParmsPacket(v);
  SVPktRay *ray = SVRayPacket(v);
  const SVPktMask *mask = SVMaskPacket(v);
  p->diffAmount = ray->importance;
  p->specAmount = mask->layerOpacity;
  p->diffColor[0] = (float)mask->maskId;
  p->diffColor[1] = mask->maskWeight;
  p->diffColor[2] = 0.6f;
  p->parmIndex = pass;
  ray->importance = 0.125f;
}
XObject gProbeType;
KxResult ProbeVType(XObject, XObject *out) {
  *out = XObjectAddRef(gProbeType);
  return 0;
}
TextureEvalMethods gProbeMethods = [] {
  TextureEvalMethods m = {};
  m.Evaluate = ProbeEvaluate;
  m.GetVType = ProbeVType;
  return m;
}();
XObject ProbeAlloc(XObject, CineModAttrs *, CineItem *, int32_t) {
  return XObjectAllocate("tst.probeEval", nullptr, GUIDLookup(TEXTUREEVAL_IID_TEXT));
}
const TextureLayerTypeFuncs kProbeFuncs = {nullptr, nullptr, nullptr, nullptr, nullptr, ProbeAlloc,
                                           nullptr, nullptr, nullptr, nullptr};

// A wrapper with nothing of its own to do runs its evaluator directly; every
// case must leave the sample byte for byte as the wrapper's general path
// does, whether the direct run applies or the sample sends it back there.
TEST_F(ShadeLayer, DirectLayerRunsWriteWhatTheirWrappersWould) {
  ASSERT_EQ(Catch([] {
              if (!XCOMObjectDefined("tst.probeEval")) {
                XCOMDefineObject("tst.probeEval", nullptr);
                XCOMAddInterface("tst.probeEval", GUIDLookup(TEXTUREEVAL_IID_TEXT), (XCOMMethod *)&gProbeMethods);
              }
              ObjectRef type = MakeType("sample", {{"sample.parms", VTYPE_READ | VTYPE_WRITE},
                                                   {"sample.ray", VTYPE_READ | VTYPE_WRITE},
                                                   {"sample.mask", VTYPE_READ}});
              XObjectRelease(gProbeType);
              gProbeType = XObjectAddRef(type.get());
              TextureLayerDefine("procedural", "tst.probePlain", type.get(), 0, &kProbeFuncs);
              TextureLayerDefine("procedural", "tst.probeShading", type.get(), TLAYER_F_EFFECT100, &kProbeFuncs);
              CineDefineType(0, 12, "tst.probePlain");
              CineDefineType(0, 12, "tst.probeShading");
            }),
            0);
  Settle();
  const int32_t plain = CineLookupType("tst.probePlain"), shading = CineLookupType("tst.probeShading");
  ASSERT_GT(plain, 0);
  ASSERT_GT(shading, 0);
  enum { NO_MASK, MASK_ANY, MASK_THIS, MASK_OTHER };
  struct Row {
    const char *what;
    int shading;
    double opacity;
    int32_t mode, invert, mask;
    float layerOpacity;  // what the plain layers leave in the mask packet
    int32_t direct;      // the wrapper has a direct run
    const char *effect = nullptr;
  };
  const Row rows[] = {
      {"plain", 0, 1.0, 0, 0, NO_MASK, 1.0f, 1},
      {"plain, a mask pending for any layer", 0, 1.0, 0, 0, MASK_ANY, 0.5f, 1},
      {"plain, a mask pending for this layer", 0, 1.0, 0, 0, MASK_THIS, 0.5f, 1},
      {"plain, a mask pending for another layer", 0, 1.0, 0, 0, MASK_OTHER, 1.0f, 1},
      {"plain at half opacity", 0, 0.5, 0, 0, NO_MASK, 0.5f, 0},
      {"plain, multiplied", 0, 1.0, 6, 0, NO_MASK, 1.0f, 0},
      {"plain, inverted", 0, 1.0, 0, 1, NO_MASK, 1.0f, 0},
      {"shading", 1, 1.0, 0, 0, NO_MASK, 0.3f, 1},
      {"shading, a mask pending for any layer", 1, 1.0, 0, 0, MASK_ANY, 0.3f, 1},
      {"shading at half opacity", 1, 0.5, 0, 0, NO_MASK, 0.3f, 0},
      {"shading, inverted", 1, 1.0, 0, 1, NO_MASK, 0.3f, 0},
      {"a value layer", 0, 1.0, 0, 0, NO_MASK, 1.0f, 0, "diffAmount"},
  };
  CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
  std::vector<CineItem *> items;
  for (const Row &row : rows) {
    CineItem *item = Make(row.shading ? shading : plain);
    ASSERT_EQ(InBlock([&] {
                CineActionSetValue(setup, item, TLAYER_CHAN_OPACITY, row.opacity, 0.0, 0);
                CineActionSetValue(setup, item, TLAYER_CHAN_BLEND, row.mode, 0.0, 0);
                CineActionSetValue(setup, item, TLAYER_CHAN_INVERT, row.invert, 0.0, 0);
              }),
              0);
    if (row.effect)
      SetEffect(item, row.effect);
    items.push_back(item);
  }
  std::vector<XObject> objects = Objects(items);
  for (size_t i = 0; i < std::size(rows); i++) {
    const Row &row = rows[i];
    ASSERT_NE(objects[i], nullptr) << row.what;
    EXPECT_EQ(ShadeLayerHasDirectRun(objects[i]), row.direct) << row.what;
    GVRef a, b;
    ASSERT_EQ(Catch([&] {
                a.reset(GVCreate("sample", RenderSampleVType(), 0));
                b.reset(GVCreate("sample", RenderSampleVType(), 0));
              }),
              0);
    for (GV *v : {a.get(), b.get()}) {
      SVPktParms *p = SVParmsPacket(v);
      p->diffAmount = 0.2f, p->specAmount = 0.4f, p->parmIndex = -3;
      p->diffColor[0] = 0.1f, p->diffColor[1] = 0.2f, p->diffColor[2] = 0.9f;
      SVRayPacket(v)->importance = 0.75f;
      SVPktMask *mask = SVMaskPacket(v);
      mask->layerOpacity = 0.3f;
      mask->maskWeight = 0.5f;
      const int32_t self = (int32_t)(uint32_t)(uintptr_t)items[i];
      mask->maskId = row.mask == MASK_ANY ? 1 : row.mask == MASK_THIS ? self : row.mask == MASK_OTHER ? self + 8 : 0;
    }
    const uint32_t stride = a->block.stride;
    ASSERT_EQ(stride, b->block.stride);
    ASSERT_EQ(memcmp(GVPacketBlock(a.get()), GVPacketBlock(b.get()), stride), 0);
    ShadeDirectLayersSetEnable(1);
    Run(objects[i], a.get());
    ShadeDirectLayersSetEnable(0);
    Run(objects[i], b.get());
    ShadeDirectLayersSetEnable(1);
    EXPECT_EQ(memcmp(GVPacketBlock(a.get()), GVPacketBlock(b.get()), stride), 0) << row.what;
    // The case is the one it says: a shading layer puts the importance back,
    // a plain one sets the mask packet's layer opacity.
    if (row.shading)
      EXPECT_EQ(SVRayPacket(a.get())->importance, 0.75f) << row.what;
    else
      EXPECT_EQ(SVRayPacket(a.get())->importance, 0.125f) << row.what;
    EXPECT_EQ(SVMaskPacket(a.get())->layerOpacity, row.layerOpacity) << row.what;
  }
  XObjectRelease(gProbeType);
  gProbeType = nullptr;
}

TEST_F(ShadeLayer, ALayerOfOpacityZeroNeverRunsItsEvaluator) {
  ASSERT_EQ(Catch([] {
              DefineRunEval();
              ObjectRef type = MakeType("sample", {{"texture.output", VTYPE_WRITE}});
              TextureLayerDefine("procedural", "tst.runs", type.get(), 0x80, &kRunFuncs);
              CineDefineType(0, 12, "tst.runs");
            }),
            0);
  Settle();
  const int32_t code = CineLookupType("tst.runs");
  ASSERT_GT(code, 0);
  CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
  std::vector<CineItem *> items;
  for (double opacity : {0.0, 0.5}) {
    CineItem *item = Make(code);
    SetEffect(item, "diffAmount");
    ASSERT_EQ(InBlock([&] { CineActionSetValue(setup, item, TLAYER_CHAN_OPACITY, opacity, 0.0, 0); }), 0);
    items.push_back(item);
  }
  std::vector<XObject> objects = Objects(items);
  ASSERT_TRUE(objects[0] && objects[1]);
  GVRef v;
  ASSERT_EQ(Catch([&] { v.reset(GVCreate("sample", RenderSampleVType(), 0)); }), 0);
  SVParmsPacket(v.get())->diffAmount = 0.1f;
  gRuns = 0;
  Run(objects[0], v.get());
  EXPECT_EQ(gRuns.load(), 0);
  EXPECT_EQ(SVParmsPacket(v.get())->diffAmount, 0.1f);
  Run(objects[1], v.get());
  EXPECT_EQ(gRuns.load(), 1);
  EXPECT_NEAR(SVParmsPacket(v.get())->diffAmount, 0.3, 1e-6);  // 0.1 + 0.5 (0.5 - 0.1)
}

}  // namespace
