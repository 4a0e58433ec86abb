// Falloff and particle shaders: the texture layers linked to an item in
// link order, the falloff shader whose slice multiplies in what a constant
// "falloffValue" layer writes, the particle shader writing a constant
// density, a shader with neither stack, and the particle effects' own
// accessors (speed, hair length with its read flag, the tangent-space
// particle normal).
#include <math.h>
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include <brevik/config.h>
#include <talmor/psys.h>
#include <talmor/shade.h>
#include <talmor/svec.h>
#include <talmor/svpacket.h>
#include <talmor/tblx.h>

#include "faultinject.h"
#include "shadetest.h"
#include "svectest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

class ParticleShaderTest : public ShadeSceneTest {
 protected:
  void SetUp() override {
    ShadeSceneTest::SetUp();
    ConfigMasterEnable();
    ASSERT_EQ(PSysStartup(), 1);
    Settle();
    setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
  }
  void TearDown() override {
    sample.reset();
    for (EvalStack *s : stacks)
      EvalStackRelease(s);
    if (eval)
      CineEvalDestroy(eval);
    eval = nullptr;
    PSysShutdown();
    ShadeSceneTest::TearDown();
  }
  // A "constant" layer writing the value through the effect.
  CineItem *Constant(const char *effect, double value) {
    CineItem *item = Make(CineLookupType("constant"));
    EXPECT_EQ(InBlock([&] { CineActionSetValue(setup, item, TLAYER_CHAN_FIRST, value, 0.0, 0); }), 0);
    SetEffect(item, effect);
    return item;
  }
  // A "shaderStack" of the layer's evaluator in a fresh evaluation of the setup action.
  EvalStack *StackOf(CineItem *layer) {
    if (eval)
      CineEvalDestroy(eval);
    eval = CineEvalCreate(scene);
    CineEvalSetAction(eval, setup);
    EXPECT_EQ(CinemaEvaluate(eval), 0);
    EvalStack *stack = nullptr;
    EXPECT_EQ(Catch([&] { stack = (EvalStack *)TextureLayerItemStack(eval, layer); }), 0);
    EXPECT_TRUE(stack);
    if (stack)
      stacks.push_back(stack);
    return stack;
  }
  // A sample vector holding every "sample" packet indexed now.
  GV *Sample() {
    ObjectRef type(VTypeAllocate("sample"));
    VTypeAddCategoryPackets(type.get());
    sample.reset(GVCreate("sample", type.get(), 0));
    return sample.get();
  }
  static KxResult Evaluate(XObject slice, GV *v) { return TBX_CALL(TBXSLICE, TbxSlice, slice, Evaluate)(slice, v); }

  CineAction *setup = nullptr;
  std::vector<EvalStack *> stacks;
  GVRef sample;
};

TEST_F(ParticleShaderTest, TheTextureItemIsTheFirstOfTheLinkedLayersInLinkOrder) {
  CineItem *falloff = Make(CineLookupType("locator"));
  CineItem *layers[3] = {Constant("falloffValue", 0.1), Constant("falloffValue", 0.2), Constant("diffAmount", 0.3)};
  Ord list;
  OrdInit(&list);
  OrdAppend(&list, scene);  // what the list held before stays
  EXPECT_EQ(FalloffTextureItem(falloff, &list), nullptr);
  EXPECT_EQ(FalloffTextureItem(falloff, nullptr), nullptr);
  EXPECT_EQ(list.count, 1u);
  for (CineItem *layer : {layers[1], layers[0], layers[2]})
    LinkLoc(layer, falloff);
  EXPECT_EQ(FalloffTextureItem(falloff, &list), layers[1]);
  ASSERT_EQ(list.count, 4u);
  EXPECT_EQ(list.elements[1], layers[1]);
  EXPECT_EQ(list.elements[2], layers[0]);
  EXPECT_EQ(list.elements[3], layers[2]);
  EXPECT_EQ(FalloffTextureItem(falloff, nullptr), layers[1]);
  EXPECT_EQ(FalloffTextureItem(nullptr, nullptr), nullptr);
  OrdFree(&list);
}

// The falloff shader's slice writes only "sampleFalloff": a constant layer of 0.5 and one of
// 0.25 through "falloffValue"; the particle shader's slice the density a constant layer writes.
TEST_F(ParticleShaderTest, TheSlicesWriteWhatTheLayersWriteThroughTheEffects) {
  const struct {
    const char *effect;
    double value;
    bool particle;
  } kCases[] = {{"falloffValue", 0.5, false}, {"falloffValue", 0.25, false}, {"particleDensity", 0.3, true},
                {"particleDensity", 0.7, true}};
  for (const auto &c : kCases) {
    SCOPED_TRACE(testing::Message() << c.effect << " " << c.value);
    CineItem *item = Make(CineLookupType("locator"));
    EvalStack *stack = StackOf(Constant(c.effect, c.value));
    XObject shader = nullptr;
    XObject slice = c.particle ? SceneParticleShader(item, stack, nullptr, 0, nullptr, &shader)
                               : SceneFalloffShader(item, stack, nullptr, nullptr, 0, nullptr, &shader);
    ASSERT_TRUE(shader);
    ASSERT_TRUE(slice);
    GV *v = Sample();
    ASSERT_TRUE(v);
    float *falloff = (float *)SVSampleFalloffPacket(v);
    SVPktParticle *particle = SVParticleSample(v);
    *falloff = 1.0f;
    particle->particleDensity = 1.0f;
    EXPECT_EQ(Evaluate(slice, v), 0);
    EXPECT_FLOAT_EQ(c.particle ? particle->particleDensity : *falloff, (float)c.value);
    EXPECT_EQ(c.particle ? *falloff : particle->particleDensity, 1.0f);  // the other is left
    XObjectRelease(slice);
    XObjectRelease(shader);
  }
  // Neither a stack nor a scene stack: no shader and no slice.
  XObject shader = (XObject)&shader;
  EXPECT_EQ(SceneFalloffShader(Make(CineLookupType("locator")), nullptr, nullptr, nullptr, 0, nullptr, &shader),
            nullptr);
  EXPECT_EQ(shader, nullptr);
}

// The falloff layers' stack goes on top of the scene's: both run, the extra one last.
TEST_F(ParticleShaderTest, TheFalloffsOwnLayersRunAfterTheScenesStack) {
  CineItem *item = Make(CineLookupType("locator"));
  EvalStack *context = StackOf(Constant("falloffValue", 0.5));
  EvalStack *own = StackOf(Constant("falloffValue", 0.125));
  XObject shader = nullptr;
  XObject slice = SceneFalloffShader(item, own, context, nullptr, 0, nullptr, &shader);
  ASSERT_TRUE(shader && slice);
  GV *v = Sample();
  *(float *)SVSampleFalloffPacket(v) = 1.0f;
  EXPECT_EQ(Evaluate(slice, v), 0);
  EXPECT_FLOAT_EQ(*(float *)SVSampleFalloffPacket(v), 0.125f);
  XObjectRelease(slice);
  XObjectRelease(shader);
}

// The accessors of the particle effects on a sample vector: velocity length, hair length
// (read sets its flag), and the normal effect turning its value by the surface frame.
TEST_F(ParticleShaderTest, ParticleEffectAccessors) {
  auto effect = [](const char *name) { return ObjectRef(TextureEffectAllocate(name)); };
  auto get = [](XObject e, GV *v, float *out) {
    return XCOM_METHOD(e, TXFX_SLOT_GET, TextureEffectGetMethod)(e, v, out, nullptr);
  };
  auto set = [](XObject e, GV *v, const float *in) {
    return XCOM_METHOD(e, TXFX_SLOT_SET, TextureEffectSetMethod)(e, v, in, nullptr);
  };
  GV *v = Sample();
  SVPktParticle *p = SVParticleSample(v);
  p->velocity[0] = 3, p->velocity[1] = 4, p->velocity[2] = 12;
  p->length = 0.75f;
  p->age = 2.5f;
  float value[4] = {0};
  ObjectRef speed = effect("particleVelocity"), hair = effect("hairLength"), age = effect("particleAge");
  ASSERT_TRUE(speed && hair && age);
  EXPECT_EQ(get(speed.get(), v, value), 0);
  EXPECT_FLOAT_EQ(value[0], 13.0f);
  EXPECT_NE(set(speed.get(), v, value), 0);  // read-only
  EXPECT_EQ(p->lengthRead, 0);
  EXPECT_EQ(get(hair.get(), v, value), 0);
  EXPECT_FLOAT_EQ(value[0], 0.75f);
  EXPECT_EQ(p->lengthRead, 1);
  EXPECT_EQ(get(age.get(), v, value), 0);
  EXPECT_FLOAT_EQ(value[0], 2.5f);
  EXPECT_STREQ(TextureEffectDefault("scene"), "falloffValue");

  // The normal: x along dP/du and y along dP/dv made orthogonal to the normal, z along it.
  ObjectRef normal = effect("surfParticleNormal");
  ASSERT_TRUE(normal);
  SVPktSurfNormal *n = SVSurfNormalPacket(v);
  SVPktTxtrInput *in = SVTxtrInputPacket(v);
  const float wNorm[3] = {0, 0, 2}, dpdu[3] = {2, 0, 1}, dpdv[3] = {0, 3, 0};
  memcpy(n->wNorm, wNorm, sizeof wNorm);
  memcpy(in->dpdu, dpdu, sizeof dpdu);
  memcpy(in->dpdv, dpdv, sizeof dpdv);
  const struct {
    float value[3];
    float start[3];
    float want[3];
  } kNormals[] = {
      {{0, 0, 0}, {0.6f, 0.8f, 0}, {0.6f, 0.8f, 0}},                    // zero: unchanged
      {{1, 0, 0}, {0, 0, 1}, {0.70710678f, 0, 0.70710678f}},             // along dP/du, its z removed
      {{0, 1, 1}, {0, 0, 0}, {0, 0.70710678f, 0.70710678f}},             // dP/dv plus the normal
      {{0, 0, -1}, {0, 0, 3}, {0, 0, 1}},                                  // (0, 0, 2) normalised
  };
  for (const auto &c : kNormals) {
    memcpy(p->ptVectorA, c.start, sizeof c.start);
    EXPECT_EQ(set(normal.get(), v, c.value), 0);
    for (int k = 0; k < 3; k++)
      EXPECT_NEAR(p->ptVectorA[k], c.want[k], 1e-6) << c.value[0] << c.value[1] << c.value[2] << " " << k;
  }
}

}  // namespace
