// The "advancedMaterial" layer's evaluator, made from random stored channel
// sets through a test modifier: the "sample.parms" image field by field
// against the channel mapping written out here, the physically based
// variant ("brdfType" 3) with the refractive index from the Fresnel
// reflectance at normal incidence, the material flags in "surfFlags", the
// pass numbers of pass types, opacity and vertex maps.
#include <math.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/config.h>
#include <talmor/shade.h>
#include <talmor/svpacket.h>

#include "faultinject.h"
#include "shadetest.h"
#include "svectest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

constexpr int kFloats = 80;  // channels 7 to 86
constexpr int kInts = 21;    // channels 87 to 107

struct Channels {
  double f[kFloats];
  int32_t i[kInts];
  double F(int c) const { return f[c - 7]; }
  int32_t I(int c) const { return i[c - 87]; }
};

// The fixture holds one evaluation at a time. Evaluator destroys the previous one, so a test that
// needs two evaluators together reads the second from the same eval.
class Material : public ShadeSceneTest {
 protected:
  void SetUp() override {
    ShadeSceneTest::SetUp();
    ConfigMasterEnable();
    ASSERT_GT(MaterialItemType(), 0);
    ASSERT_EQ(Catch([] { DefineEvaluatorModifier("advancedMaterial"); }), 0);
    Settle();
  }
  // The evaluation was created on the scene, so it is destroyed before the base class takes the
  // scene down.
  void TearDown() override {
    if (eval)
      CineEvalDestroy(eval);
    ShadeSceneTest::TearDown();
  }
  // Writes into the setup action at time 0. A failed ASSERT returns from this helper alone: the
  // calling test records the failure and goes on.
  void Store(CineItem *item, int32_t channel, double value) {
    CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
    ASSERT_EQ(InBlock([&] { CineActionSetValue(setup, item, channel, value, 0.0, 0); }), 0);
  }
  void StoreText(CineItem *item, int32_t channel, const char *text) {
    CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
    ASSERT_EQ(InBlock([&] { CineActionSetString(setup, item, channel, text); }), 0);
  }
  // Hides the base class's Make, hence the qualified call inside. The loops end at channels 86 and
  // 107, so the vertex map name in channel 108 is left for a test to store.
  CineItem *Make(const Channels &ch) {
    CineItem *item = ShadeSceneTest::Make(MaterialItemType());
    for (int k = 0; k < kFloats; k++)
      Store(item, 7 + k, ch.f[k]);
    for (int k = 0; k < kInts; k++)
      Store(item, 87 + k, ch.i[k]);
    return item;
  }
  // Stored values reach the evaluator through a new evaluation on the edit action, whose filter
  // channel holds the evaluator object itself. Store every item first, then call this. The EXPECT
  // does not stop on failure, so callers test the result for null.
  XObject Evaluator(CineItem *item) {
    if (eval)
      CineEvalDestroy(eval);
    eval = CineEvalCreate(scene);
    CineEvalSetAction(eval, CineActionGetDefault(scene, CINE_ACTION_EDIT));
    EXPECT_EQ(CinemaEvaluate(eval), 0);
    return (XObject)CineEvalChannelVal(eval, item, TLAYER_CHAN_FILTER);
  }
  static const TextureEvalMethods *M(XObject e) { return (const TextureEvalMethods *)e->methods; }
  CineEval *eval = nullptr;
};

// The values depend on the seed and on the order of the draws, so another draw added here changes
// every later value of a test. Floats reach 1.25 to go past the upper clamp of 1, and the small
// integers run from -2 to 6 to cross both ends of their clamps.
Channels Random(std::mt19937 &rng, int32_t brdf) {
  std::uniform_real_distribution<double> u(0.0, 1.25);
  std::uniform_int_distribution<int> bit(0, 1), small(-2, 6);
  Channels ch;
  // Rounding to float here lets the expected products start from the very numbers the scene
  // stores.
  for (double &v : ch.f)
    v = (float)u(rng);  // stored as floats
  for (int32_t &v : ch.i)
    v = bit(rng);
  // The loop above draws only 0 or 1, so the caller's value replaces it to reach 2 and 3 as well.
  ch.i[88 - 87] = brdf;
  ch.i[91 - 87] = small(rng);  // reflType
  ch.i[93 - 87] = small(rng);  // reflRays
  ch.i[94 - 87] = small(rng);
  ch.i[95 - 87] = small(rng);
  return ch;
}

// The "sample.parms" image by the channel mapping.
SVPktParms Expected(const Channels &c) {
  SVPktParms p;
  // Fields that the mapping leaves alone must compare as zero, such as metallic and materialModel
  // when the variant is not 3.
  memset(&p, 0, sizeof p);
  // Copies three consecutive channels. For most colours the channel after them is the amount: 7 to
  // 9 are the diffuse colour and 10 its amount.
  auto col = [&](float *out, int ch) {
    for (int k = 0; k < 3; k++)
      out[k] = (float)c.F(ch + k);
  };
  col(p.diffColor, 7), col(p.specColor, 11), col(p.reflColor, 15), col(p.tranColor, 19);
  col(p.subsColor, 23), col(p.lumiColor, 27), col(p.exitColor, 31), col(p.clipColor, 57);
  for (int k = 0; k < 3; k++) {
    // The product is formed in double and rounded to float once.
    p.diffColorAmt[k] = (float)(c.F(7 + k) * c.F(10));
    p.subsColorAmt[k] = (float)(c.F(23 + k) * c.F(26));
  }
  p.diffAmount = (float)c.F(10), p.specAmount = (float)c.F(14), p.reflAmount = (float)c.F(18);
  p.tranAmount = (float)c.F(22), p.subsAmount = (float)c.F(26), p.lumiAmount = (float)c.F(30);
  p.coatAmount = (float)fmin(fmax(c.F(34), 0), 1), p.matDissolve = (float)c.F(35);
  p.heightScale = (float)c.F(50), p.parmBumpAmp = (float)c.F(51), p.diffRough = (float)c.F(36);
  p.clipValue = (float)c.F(60), p.rough = (float)c.F(37), p.anisotropic = (float)c.F(40);
  p.anisoVecU = 1, p.anisoVecV = 0, p.specFresnel = (float)c.F(41), p.reflFresnel = (float)c.F(42);
  p.refIndex = (float)c.F(43), p.disperse = (float)c.F(44), p.tranRough = (float)c.F(45);
  p.tranDist = (float)c.F(46), p.subsDist = (float)c.F(47), p.subsDepth = (float)c.F(48);
  p.subsPhase = (float)c.F(49);
  // The type is clamped at both ends (-2 gives 0, 6 gives 1), while the counts below have just a
  // lower bound (-2 gives 1, 6 stays 6).
  p.reflType = std::min(std::max(c.I(91), 0), 1);
  p.reflRays = std::max(c.I(93), 1), p.tranRays = std::max(c.I(94), 1), p.subsSmps = std::max(c.I(95), 1);
  uint32_t fl = 0;
  const bool pbr = c.I(88) == 3;
  fl |= c.I(87) ? 0x1u : 0;
  fl |= c.F(22) > 0 || c.F(35) > 0 ? 0x2u : 0;
  // Any non-zero variant sets this bit, so variant 3 carries it together with 0x20000, which it
  // forces whatever channel 90 holds.
  fl |= c.I(88) ? 0x10000u : 0;
  fl |= c.I(90) || pbr ? 0x20000u : 0;
  fl |= c.I(92) ? 0x40000u : 0;
  fl |= c.I(96) ? 0x80000u : 0;
  fl |= c.I(100) ? 0x200000u : 0;
  fl |= c.I(99) ? 0x1000000u : 0;
  fl |= c.I(97) ? 0x2000000u : 0;
  fl |= c.F(55) > 0 ? 0x4000000u : 0;
  fl |= c.I(101) ? 0x8000000u : 0;
  fl |= c.I(89) ? 0x10000000u : 0;
  // Needs variant 3 and both switches. The same bit later decides whether the refractive index is
  // derived from the specular amount.
  fl |= pbr && c.I(89) && c.I(106) ? 0x40000000u : 0;
  fl |= c.I(107) ? 0x80000000u : 0;
  p.parmFlags = fl;
  p.parmIndex = p.parmWordB = -1;
  p.clearBump = (uint32_t)c.I(98), p.clipEnable = (uint32_t)c.I(100), p.clipMatte = (uint32_t)c.I(99);
  p.radInter = (uint32_t)c.I(101);
  // Variant 3 is clamped to 2 here, so materialModel is what tells it from a plain 2.
  p.shadingModel = std::min(std::max(c.I(88), 0), 2);
  p.coatRough = (float)c.F(38), p.coatBump = (float)c.F(39), p.matImportance = (float)c.F(61);
  // This block has to follow the general mapping because it overwrites part of it. The specular
  // amount keeps its channel value, which the index below is computed from.
  if (pbr) {
    p.shadingModel = 2, p.materialModel = 3;
    p.metallic = (float)c.F(80), p.sheen = (float)c.F(76), p.sheenTint = (float)c.F(77);
    p.specularTint = (float)c.F(78), p.flatness = (float)c.F(79);
    // The diffuse amount becomes 1 in this variant, so the scaled colour is the plain colour
    // again.
    col(p.diffColorAmt, 7);
    p.diffAmount = 1, p.specColor[0] = p.specColor[1] = p.specColor[2] = 1;
    p.anisoVecU = 0, p.anisoVecV = 1, p.specFresnel = p.reflFresnel = 1;
    if (fl & 0x40000000u) {  // the index whose normal-incidence reflectance is 0.08 x the amount
      // An amount of 0.5 gives r0 = 0.04 with root 0.2, so the index is 1.2 / 0.8 = 1.5. The
      // largest drawn amount, 1.25, gives r0 = 0.1, which keeps the divisor well above zero.
      double r0 = 0.08 * p.specAmount;
      p.refIndex = (float)((1 + sqrt(r0)) / (1 - sqrt(r0)));
    }
  }
  return p;
}

TEST_F(Material, RandomChannelSetsFillTheImageFieldByField) {
  std::mt19937 rng(124);
  for (int round = 0; round < 12; round++) {
    // Twelve rounds take each variant from 0 to 3 three times, with fresh values from the same
    // generator.
    Channels ch = Random(rng, round % 4);
    // Round 3 is the first with variant 3. Forcing both switches makes sure the derived index is
    // tested whatever the seed draws.
    if (round == 3)
      ch.i[89 - 87] = ch.i[106 - 87] = 1;  // the index from the specular amount
    CineItem *item = Make(ch);
    XObject e = Evaluator(item);
    ASSERT_NE(e, nullptr);
    GVRef v;
    ASSERT_EQ(Catch([&] { v.reset(GVCreate("sample", RenderSampleVType(), 0)); }), 0);
    M(e)->Evaluate(e, nullptr, v.get(), 0);
    const SVPktParms *got = SVParmsPacket(v.get());
    ASSERT_NE(got, nullptr);
    SVPktParms want = Expected(ch);
    // The exponents follow from the roughness and anisotropy: e 2^(5a) and e 2^(-5a).
    EXPECT_GT(got->specExpU, 0.0f);
    // Multiplying the first exponent by 2^(-5a) recovers e, whose square must equal the product of
    // the two. With e = 10 and a = 0.2 they are 20 and 5: the product is 100, and so is (20 /
    // 2)^2.
    EXPECT_NEAR(got->specExpU * got->specExpV, pow(got->specExpU * pow(2.0, -5.0 * want.anisotropic), 2),
                1e-3 * got->specExpU * got->specExpV);
// The tolerance is absolute up to a magnitude of 1 and relative beyond it: a value of 6 may differ
// by 1.2e-5.
#define FIELD(name) EXPECT_NEAR(got->name, want.name, 2e-6 * fmax(1.0, fabs(want.name))) << "round " << round << " " #name
    // Colour channels keep about four decimals through their value type.
#define FIELD3(name) \
  for (int k = 0; k < 3; k++) \
  EXPECT_NEAR(got->name[k], want.name[k], 2e-4 * fmax(1.0, fabs(want.name[k]))) << "round " << round << " " #name

// Integers and flag words must match exactly, since one wrong bit is a different flag.
#define EXACT(name) EXPECT_EQ(got->name, want.name) << "round " << round << " " #name
    FIELD3(diffColor); FIELD3(specColor); FIELD3(reflColor); FIELD3(tranColor); FIELD3(subsColor);
    FIELD3(lumiColor); FIELD3(exitColor); FIELD3(clipColor); FIELD3(diffColorAmt); FIELD3(subsColorAmt);
    FIELD(diffAmount); FIELD(specAmount); FIELD(reflAmount); FIELD(tranAmount); FIELD(subsAmount);
    FIELD(lumiAmount); FIELD(coatAmount); FIELD(matDissolve); FIELD(heightScale); FIELD(parmBumpAmp);
    FIELD(diffRough); FIELD(clipValue); FIELD(rough); FIELD(anisotropic); FIELD(anisoVecU);
    FIELD(anisoVecV); FIELD(specFresnel); FIELD(reflFresnel); FIELD(refIndex); FIELD(disperse);
    FIELD(tranRough); FIELD(tranDist); FIELD(subsDist); FIELD(subsDepth); FIELD(subsPhase);
    FIELD(coatRough); FIELD(coatBump); FIELD(matImportance); FIELD(metallic); FIELD(sheen);
    FIELD(sheenTint); FIELD(specularTint); FIELD(flatness);
    EXACT(reflType); EXACT(reflRays); EXACT(tranRays); EXACT(subsSmps); EXACT(parmFlags);
    EXACT(parmIndex); EXACT(parmWordB); EXACT(clearBump); EXACT(clipEnable); EXACT(clipMatte);
    EXACT(radInter); EXACT(shadingModel); EXACT(materialModel);
#undef FIELD
#undef FIELD3
#undef EXACT
  }
}

// The output pass stores the parameters image whole, in 32-byte moves where the processor has
// them and in 16-byte ones where not: over a sample whose every byte was set to a mark (but the
// texture input's nodal state, which takes the per-sample copy), no word of the packet keeps the
// mark, and both forms leave the whole sample alike.
TEST_F(Material, OutputPassStoresTheParametersWholeInEitherMoveWidth) {
  // Remembers whether the wide form is in use at the start. It is also the last index of the width
  // loop, so at 0 just the narrow form runs.
  const int32_t wide = ShadeWideParmsInUse();
  std::mt19937 rng(7);
  GVRef v;
  ASSERT_EQ(Catch([&] { v.reset(GVCreate("sample", RenderSampleVType(), 0)); }), 0);
  // The block and packet pointers are taken once, so every evaluation below writes into the same
  // storage.
  uint8_t *block = (uint8_t *)GVPacketBlock(v.get());
  const size_t bytes = GVLevelBytes(RenderSampleVType());
  const uint8_t *parms = (const uint8_t *)SVParmsPacket(v.get());
  SVPktTxtrInput *in = SVTxtrInputPacket(v.get());
  ASSERT_TRUE(block && parms && in && bytes >= sizeof(SVPktParms));
  // Four of the bytes that memset writes below, so the two must change together. Read as a float
  // it is a tiny negative number, which the non-negative random channels do not produce.
  constexpr uint32_t kMark = 0xa5a5a5a5u;
  for (int round = 0; round < 4; round++) {
    XObject e = Evaluator(Make(Random(rng, round)));
    ASSERT_NE(e, nullptr);
    // Both passes fill the parameters: 0 is the one chosen for "shade.output", 10 the one for
    // "sample.parms".
    for (int32_t pass : {0, 10}) {
      std::vector<std::vector<uint8_t>> after;
      for (int32_t w = 0; w <= wide; w++) {
        ShadeWideParmsSetEnable(w);
        EXPECT_EQ(ShadeWideParmsInUse(), w);
        memset(block, 0xa5, bytes);
        // Has to come after the memset, whose mark would otherwise stand as a non-zero nodal
        // state.
        in->nodalState = 0;
        M(e)->Evaluate(e, nullptr, v.get(), pass);
        for (size_t at = 0; at < sizeof(SVPktParms); at += 4) {
          uint32_t word;
          memcpy(&word, parms + at, 4);
          EXPECT_NE(word, kMark) << "round " << round << " pass " << pass << " wide " << w << " at " << at;
        }
        // Keeps the whole sample, so the comparison also covers bytes outside the parameters
        // packet.
        after.emplace_back(block, block + bytes);
      }
      ShadeWideParmsSetEnable(1);
      // The second copy exists only where the wide form ran.
      if (wide) {
        EXPECT_TRUE(after[0] == after[1]) << "round " << round << " pass " << pass;
      }
    }
  }
  EXPECT_EQ(ShadeWideParmsInUse(), wide);
}

TEST_F(Material, PassTypesChooseThePassInOrder) {
  std::mt19937 rng(1);
  XObject e = Evaluator(Make(Random(rng, 0)));
  ASSERT_NE(e, nullptr);
  // Each row but the last two pairs one pass's packet with that of the next row, so the result
  // shows which is tested first: "surfFlags" with "shade.output" must give 2, not 0. The last row
  // shows that reading a packet does not choose its pass.
  struct Row {
    std::vector<std::pair<const char *, uint32_t>> packets;
    int32_t pass;
  } rows[] = {
      {{{"surfFlags", VTYPE_WRITE}, {"shade.output", VTYPE_WRITE}}, 2},
      {{{"shade.output", VTYPE_WRITE}, {"shade.opacity", VTYPE_WRITE}}, 0},
      {{{"shade.opacity", VTYPE_WRITE}, {"displace", VTYPE_WRITE}}, 1},
      {{{"displace", VTYPE_WRITE}, {"sample.stencil", VTYPE_WRITE}}, 3},
      {{{"sample.stencil", VTYPE_WRITE}, {"fur", VTYPE_WRITE}}, 4},
      {{{"fur", VTYPE_WRITE}, {"sample.bump", VTYPE_WRITE}}, 5},
      {{{"sample.bump", VTYPE_WRITE}, {"sample.volume", VTYPE_WRITE}}, 6},
      {{{"sample.volume", VTYPE_WRITE}, {"sample.density", VTYPE_WRITE}}, 7},
      {{{"sample.density", VTYPE_WRITE}, {"sample.dissolve", VTYPE_WRITE}}, 8},
      {{{"sample.dissolve", VTYPE_WRITE}, {"sample.parms", VTYPE_WRITE}}, 9},
      {{{"sample.parms", VTYPE_WRITE}}, 10},
      {{{"surfFlags", VTYPE_READ}, {"shadeFog", VTYPE_WRITE}}, -1},
  };
  for (const Row &r : rows) {
    ObjectRef pass = MakeType("sample", r.packets);
    EXPECT_EQ(M(e)->Bind(e, pass.get(), "surface", nullptr, 0), r.pass) << r.packets[0].first;
  }
  ObjectRef bump = MakeType("sample", {{"sample.bump", VTYPE_WRITE}});
  ObjectRef out = MakeType("sample", {});
  EXPECT_NE(M(e)->PassPackets(e, bump.get(), out.get()), nullptr);
  EXPECT_EQ(TypePackets(out.get()), (std::set<std::string>{"sample.bump w"}));  // no UV map: no transform
  EXPECT_EQ(M(e)->Material(e), 1);
  double smooth = 0, angle = 0;
  int32_t a = -1, b = -1, c = -1;
  EXPECT_EQ(M(e)->Smoothing(e, &smooth, &angle, &a, &b, &c), 1);
}

TEST_F(Material, OpacityDecidesHowFlagsJoinAndWhetherTheLayerIsOpaque) {
  std::mt19937 rng(2);
  Channels ch = Random(rng, 0);
  ch.i[98 - 87] = 1;  // clearBump
  CineItem *opaque = Make(ch);
  StoreText(opaque, TLAYER_CHAN_EFFECT, "(all)");
  StoreText(opaque, 108, "(none)");
  // From here ch describes the second item, and the expected flags are computed from it. They
  // serve both items because clearBump has no bit in parmFlags.
  ch.i[98 - 87] = 0;
  CineItem *bumpy = Make(ch);
  StoreText(bumpy, TLAYER_CHAN_EFFECT, "(all)");
  Store(bumpy, TLAYER_CHAN_OPACITY, 0.99);
  StoreText(bumpy, 108, "Texture");
  // Both items are complete before this one evaluation, and the second evaluator is read from it.
  // Another call to Evaluator would destroy the evaluation that the first came from.
  XObject e = Evaluator(opaque);
  XObject f = (XObject)CineEvalChannelVal(eval, bumpy, TLAYER_CHAN_FILTER);
  ASSERT_TRUE(e && f);
  EXPECT_EQ(M(e)->Opaque(e), 1);
  EXPECT_EQ(M(f)->Opaque(f), 0);  // no "clearBump"

  GVRef v;
  ASSERT_EQ(Catch([&] { v.reset(GVCreate("sample", RenderSampleVType(), 0)); }), 0);
  SVPktSurfFlags *flags = SVShadeFlags(v.get());
  ASSERT_NE(flags, nullptr);
  const uint32_t own = Expected(ch).parmFlags;
  // Starting from all ones shows which bits get cleared. The kept mask 0x20D0FFFC is the
  // complement of 0xDF2F0003, the union of the bits that Expected can set.
  flags->surfFlagBits = 0xffffffffu;
  M(e)->Evaluate(e, nullptr, v.get(), 2);  // opacity 1: the material's own bits cleared first
  EXPECT_EQ(flags->surfFlagBits, 0x20D0FFFCu | own) << std::hex << flags->surfFlagBits;
  // Bit 0x4 is not one of the material's own, so it must survive beside them.
  flags->surfFlagBits = 0x4u;
  M(f)->Evaluate(f, nullptr, v.get(), 2);  // 0.99: only added
  EXPECT_EQ(flags->surfFlagBits, 0x4u | own);
  EXPECT_EQ(flags->surfScalarC, (float)ch.F(56));

  // Vertex maps: "(none)" is no map; a named one is a UV map, before "radiance".
  const TextureVMapMethods *vm = nullptr;
  // Each query gives a reference that the end of the test releases.
  XObject ev = XObjectQuery(e, GUIDLookup(TEXTUREVMAP_IID_TEXT)), fv = XObjectQuery(f, GUIDLookup(TEXTUREVMAP_IID_TEXT));
  ASSERT_TRUE(ev && fv);
  vm = (const TextureVMapMethods *)ev->methods;
  // The "radiance" map is counted when channel 101 is set, which both items share, so the named
  // map adds exactly one to the second item's count.
  const int32_t rad = ch.I(101) ? 1 : 0;
  EXPECT_EQ(vm->Count(ev), rad);
  vm = (const TextureVMapMethods *)fv->methods;
  ASSERT_EQ(vm->Count(fv), 1 + rad);
  const char *name = nullptr;
  ASSERT_EQ(vm->Name(fv, 0, &name), 0);
  EXPECT_STREQ(name, "Texture");
  EXPECT_EQ(vm->Type(fv, 0), 0x54585556u);  // 'TXUV'
  EXPECT_LT(vm->Name(fv, 1 + rad, &name), 0);
  XObjectRelease(ev);
  XObjectRelease(fv);
}

}  // namespace
