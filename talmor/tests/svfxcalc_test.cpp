// What the built-in texture effects read and write: every effect on a
// vector typed with just its own type, plain fields, the derived material
// fields, bump, stencil and mask write controls, recolouring, normal maps
// through the tangent basis, displacement, fur, and the inputs.  Geometry
// is checked against numpy; colour conversion against Python's colorsys.
// No sample here has a bucket or a geometry packet (the render core is not
// started), so the inputs that need them give their fallbacks.
#include <math.h>
#include <string.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/plug.h>

#include <talmor/rndjob.h>

#include "../rndr/geocache_private.h"
#include "faultinject.h"
#include "pyoracle.h"
#include "scenetest.h"
#include "svectest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

struct FxCalcTest : ::testing::Test {
  std::map<std::string, ObjectRef> effects;

  void SetUp() override { ASSERT_EQ(StartSVecWithEffects(), 1); }
  void TearDown() override {
    effects.clear();
    StopSVecUnits();
  }

  XObject Fx(const char *name) {
    ObjectRef &e = effects[name];
    if (!e)
      e.reset(TextureEffectAllocate(name));
    EXPECT_NE(e, nullptr) << name;
    return e.get();
  }
  KxResult Get(const char *name, GV *v, float *value) {
    XObject e = Fx(name);
    return e ? XCOM_METHOD(e, TXFX_SLOT_GET, TextureEffectGetMethod)(e, v, value, nullptr)
             : KXe_FAILED;
  }
  KxResult Set(const char *name, GV *v, const float *value) {
    XObject e = Fx(name);
    return e ? XCOM_METHOD(e, TXFX_SLOT_SET, TextureEffectSetMethod)(e, v, value, nullptr)
             : KXe_FAILED;
  }
  // Sets a scalar; the result must be success.
  void Set1(const char *name, GV *v, float x) {
    const float value[4] = {x, 0, 0, 0};
    EXPECT_EQ(Set(name, v, value), 0) << name;
  }
  float Get1(const char *name, GV *v) {
    float value[4] = {-99, -99, -99, -99};
    EXPECT_EQ(Get(name, v, value), 0) << name;
    return value[0];
  }
};

// A zero-filled sample of the render sample vector type (every standard packet).
GVRef NewSample() { return GVRef(GVCreate("sample", RenderSampleVType(), 0)); }

// The bytes of a typed sample at its cursor level.
std::vector<uint8_t> Bytes(GV *v) {
  const uint8_t *p = (const uint8_t *)GVPacketBlock(v);
  return std::vector<uint8_t>(p, p + VTypeSize(RenderSampleVType()));
}

// n bytes at p.
std::vector<uint8_t> Raw(const void *p, size_t n) {
  return std::vector<uint8_t>((const uint8_t *)p, (const uint8_t *)p + n);
}

void Put3(float *out, double x, double y, double z) {
  out[0] = (float)x, out[1] = (float)y, out[2] = (float)z;
}

void Expect3(const float *got, const double *want, double tol, const char *what) {
  for (int i = 0; i < 3; i++)
    EXPECT_NEAR(got[i], want[i], tol) << what << "[" << i << "]";
}

TEST_F(FxCalcTest, EveryEffectWorksOnAVectorOfItsOwnType) {
  // A vector typed with only the effect's type holds every packet the
  // accessors reach (debug builds assert it; sanitisers see stray bytes).
  const int32_t n = HostNumServers("textureEffect");
  ASSERT_EQ(n, 131);
  for (int32_t i = 0; i < n; i++) {
    const char *name = ServerName(ServerByIndex("textureEffect", i));
    SCOPED_TRACE(name);
    XObject e = Fx(name);
    ASSERT_NE(e, nullptr);
    XObject type = XObjectQuery(e, GUIDLookup(VTYPE_IID_TEXT));
    ASSERT_NE(type, nullptr);
    GVRef v(GVCreate("sample", type, 0));
    XObjectRelease(type);
    ASSERT_NE(v, nullptr);
    const bool failing = !strcmp(name, "normal2UT") || !strcmp(name, "objectNormal");
    const uint32_t code = XCOM_METHOD(e, TXFX_SLOT_TYPE, TextureEffectTypeMethod)(e);
    float value[4] = {0.75f, 0.25f, 0.5f, 0.5f};
    EXPECT_EQ(Get(name, v.get(), value), failing ? KXe_FAILED : 0);
    const float in[4] = {0.75f, 0.25f, 0.5f, 0.5f};
    EXPECT_EQ(Set(name, v.get(), in), failing || !(code & TXFX_WRITABLE) ? KXe_FAILED : 0);
  }
}

// The renderer reads the "fur" packet through its own field names: a value
// written through each fur effect reads back in the field of that name.
TEST_F(FxCalcTest, FurEffectsWriteTheRendererFurFields) {
  GVRef s = NewSample();
  GV *v = s.get();
  FurParms *f = (FurParms *)SVFurParms(v);
  const struct {
    const char *name;
    const float *field;
  } rows[] = {
      {"furFlex", &f->flex},         {"furDensity", &f->density},
      {"furCurls", &f->curls},       {"furClumpDensity", &f->clumpDensity},
      {"furStrays", &f->strays},     {"furBend", &f->bend},
      {"furKink", &f->kink},         {"furKinkTip", &f->kinkTip},
      {"furFrizz", &f->frizz},       {"furFrizzTip", &f->frizzTip},
      {"furGrowthJitter", &f->growthJitter}, {"furBump", &f->bump},
      {"furClumps", &f->clumps},
  };
  float k = 1.0f;
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    const float in[4] = {k + 0.25f, 0, 0, 0};
    k += 1.0f;
    ASSERT_EQ(Set(r.name, v, in), 0);
    EXPECT_EQ(*r.field, in[0]);
  }
  // "furLength" scales by the nominal length and clamps to it; locked clumps stay.
  f->length = 2.0f;
  const float half[4] = {0.25f, 0, 0, 0}, over[4] = {3.0f, 0, 0, 0};
  ASSERT_EQ(Set("furLength", v, half), 0);
  EXPECT_EQ(f->lengthValue, 0.5f);
  ASSERT_EQ(Set("furLength", v, over), 0);
  EXPECT_EQ(f->lengthValue, 2.0f);
  f->clumpsLocked = 1;
  f->clumps = 0.125f;
  ASSERT_EQ(Set("furClumps", v, half), 0);
  EXPECT_EQ(f->clumps, 0.125f);
}

TEST_F(FxCalcTest, PlainEffectsCopyTheirField) {
  GVRef s = NewSample();
  GV *v = s.get();
  struct Row {
    const char *name;
    float *field;
    int n;
    bool writable;
  };
  const Row rows[] = {
      {"diffColor", SVParmsPacket(v)->diffColor, 3, true},
      {"sssUE", SVParmsPacket(v)->subsColor, 3, true},
      {"metallicUE", &SVParmsPacket(v)->metallic, 1, true},
      {"metallicUT", &SVParmsPacket(v)->metallic, 1, true},
      {"ccrUE", &SVParmsPacket(v)->coatRough, 1, true},
      {"projectionCulling", &SVParmsPacket(v)->projectionCulling, 1, true},
      {"baseUE", SVParmsUnrealPacket(v)->baseUE, 3, true},
      {"opacUE", &SVParmsUnrealPacket(v)->opacUE, 1, true},
      {"albedo2UT", SVParmsUnityPacket(v)->albedo2UT, 3, true},
      {"metallicGLTF", &SVParmsGLTFPacket(v)->metallicGLTF, 1, true},
      {"emisGLTF", SVParmsGLTFPacket(v)->emisGLTF, 3, true},
      {"materialMap", SVParmsRecolorPacket(v)->materialMap, 3, true},
      {"furStrays", &SVFurParms(v)->furStrays, 1, true},
      {"furClumpDensity", &SVFurParms(v)->furClumpDensity, 1, true},
      {"driverC", &SVDriverPacket(v)->driverC, 1, true},
      {"textureOffset", SVTxtrLocatorPacket(v)->textureOffset, 3, true},
      {"fogShade", SVShadeOutputPacket(v)->color, 3, true},
      {"diffShade", SVShadeOutputPacket(v)->color, 3, true},
      {"bumpHeight", &SVBumpPacket(v)->bumpAmp, 1, false},
      {"textureU", &SVTxtrInputPacket(v)->uvw[0], 1, false},
      {"textureV", &SVTxtrInputPacket(v)->uvw[1], 1, false},
      {"textureParticleID", &SVTxtrInputPacket(v)->particleID, 1, false},
      {"clipDist", &SVClipPacket(v)->clipDist, 1, false},
      {"fluTemperature", &SVFluidPacket(v)->fluTemperature, 1, false},
  };
  float k = 1.0f;
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    const float in[4] = {k + 0.25f, k + 0.5f, k + 0.75f, 99.0f};
    k += 1.0f;
    if (r.writable) {
      // The field takes the value; no other byte of the sample changes.
      std::vector<uint8_t> before = Bytes(v);
      ASSERT_EQ(Set(r.name, v, in), 0);
      std::vector<uint8_t> after = Bytes(v);
      const size_t at = (const uint8_t *)r.field - (const uint8_t *)GVPacketBlock(v);
      memcpy(&before[at], in, r.n * sizeof(float));
      EXPECT_EQ(after, before);
    } else {
      memcpy(r.field, in, r.n * sizeof(float));
    }
    float out[4] = {-1, -1, -1, -1};
    ASSERT_EQ(Get(r.name, v, out), 0);
    for (int i = 0; i < r.n; i++)
      EXPECT_EQ(out[i], in[i]);
    for (int i = r.n; i < 4; i++)
      EXPECT_EQ(out[i], -1.0f);  // a scalar writes one float, a triple three
  }
  // "textureValue" narrows the layer's double.
  SVTxtrValuePacket(v)->texValue = 0.1;
  EXPECT_EQ(Get1("textureValue", v), (float)0.1);
}

TEST_F(FxCalcTest, MaterialEffectsKeepTheirDerivedFields) {
  struct Exp {
    float rough, aniso, u, v;
  };
  const Exp exps[] = {{0, 0, 16384, 16384},      {1, 0, 16, 16},          {0.25f, 0, 512, 512},
                      {4, 0, 0.99999994f, 0.99999994f}, {-1, 0, 16384, 16384},
                      {0, 0.2f, 32768, 8192},    {0, -0.2f, 8192, 32768}};
  for (const Exp &e : exps) {
    SCOPED_TRACE(testing::Message() << "rough " << e.rough << " aniso " << e.aniso);
    for (const char *rough : {"rough", "roughUE"}) {
      // Either order: each write derives the pair from both stored values.
      GVRef a = NewSample(), b = NewSample();
      Set1("anisotropic", a.get(), e.aniso);
      Set1(rough, a.get(), e.rough);
      Set1(rough, b.get(), e.rough);
      Set1("anisotropic", b.get(), e.aniso);
      for (GV *v : {a.get(), b.get()}) {
        EXPECT_FLOAT_EQ(SVParmsPacket(v)->specExpU, e.u) << rough;
        EXPECT_FLOAT_EQ(SVParmsPacket(v)->specExpV, e.v) << rough;
        EXPECT_EQ(SVParmsPacket(v)->rough, e.rough);
        EXPECT_EQ(Get1(rough, v), e.rough);
      }
    }
  }

  struct Dir {
    float value[3], u, v;
  };
  const float h = (float)M_SQRT1_2;
  for (const Dir &d : {Dir{{0.5f, 0.9f, 0.5f}, 1, 0}, Dir{{1, 0, 0.5f}, 1, 0},
                       Dir{{0.5f, 0, 1}, 0, 1}, Dir{{0, 0.3f, 0}, -h, -h}}) {
    GVRef s = NewSample();
    GV *v = s.get();
    Put3(SVTxtrInputPacket(v)->dpdu, 1, 2, 3);
    Put3(SVTxtrInputPacket(v)->dpdv, 4, 5, 6);
    const float in[4] = {d.value[0], d.value[1], d.value[2], 0};
    ASSERT_EQ(Set("anisoDir", v, in), 0);
    const SVPktParms *p = SVParmsPacket(v);
    EXPECT_FLOAT_EQ(p->anisoVecU, d.u) << d.value[0] << " " << d.value[2];
    EXPECT_FLOAT_EQ(p->anisoVecV, d.v) << d.value[0] << " " << d.value[2];
    EXPECT_EQ(memcmp(p->anisoDpdu, SVTxtrInputPacket(v)->dpdu, 12), 0);
    EXPECT_EQ(memcmp(p->anisoDpdv, SVTxtrInputPacket(v)->dpdv, 12), 0);
    float out[4];
    ASSERT_EQ(Get("anisoDir", v, out), 0);
    EXPECT_EQ(memcmp(out, d.value, 12), 0);  // the raw value
  }

  {
    // Transparency and dissolve store the value and ask for opacity.
    GVRef s = NewSample();
    GV *v = s.get();
    SVShadeFlags(v)->surfFlagBits = 0x100;
    Set1("tranAmount", v, 0.4f);
    EXPECT_EQ(SVParmsPacket(v)->tranAmount, 0.4f);
    EXPECT_EQ(SVShadeFlags(v)->surfFlagBits, 0x102u);
    SVShadeFlags(v)->surfFlagBits = 0x8;
    Set1("dissolve", v, 0.6f);
    EXPECT_EQ(SVDissolvePacket(v)->dissolve, 0.6f);
    EXPECT_EQ(SVShadeFlags(v)->surfFlagBits, 0xAu);
    EXPECT_EQ(Get1("dissolve", v), 0.6f);
  }

  {
    // Clamped and spread real-time fields.
    GVRef s = NewSample();
    GV *v = s.get();
    struct Clamp {
      const char *name;
      float *field;
    };
    for (Clamp c : {Clamp{"smoothUT", &SVParmsUnityPacket(v)->smoothUT},
                    Clamp{"roughnessGLTF", &SVParmsGLTFPacket(v)->roughnessGLTF}}) {
      SCOPED_TRACE(c.name);
      Set1(c.name, v, 1.5f);
      EXPECT_EQ(*c.field, 1.0f);
      Set1(c.name, v, -0.5f);
      EXPECT_EQ(*c.field, 0.0f);
      Set1(c.name, v, 0.3f);
      EXPECT_EQ(*c.field, 0.3f);
      *c.field = 2.0f;
      EXPECT_EQ(Get1(c.name, v), 1.0f);
      *c.field = -2.0f;
      EXPECT_EQ(Get1(c.name, v), 0.0f);
    }
    const float mask[4] = {0.3f, 9, 9, 9};
    ASSERT_EQ(Set("detailMaskUT", v, mask), 0);
    EXPECT_EQ(SVParmsUnityPacket(v)->detailMaskUT, 0.3f);
    float out[4] = {0, 0, 0, -1};
    ASSERT_EQ(Get("detailMaskUT", v, out), 0);
    EXPECT_EQ(out[0], 0.3f);
    EXPECT_EQ(out[1], 0.3f);
    EXPECT_EQ(out[2], 0.3f);
    EXPECT_EQ(out[3], -1.0f);
  }

  {
    // Ambient occlusion succeeds and touches nothing; the second UT normal map fails.
    GVRef s = NewSample();
    GV *v = s.get();
    SVParmsPacket(v)->diffColor[0] = 0.5f;
    const std::vector<uint8_t> before = Bytes(v);
    const float in[4] = {0.2f, 0.9f, 0.1f, 0};
    for (const char *name : {"aoUE", "aoUT", "aoGLTF", "normal2UT"}) {
      float out[4] = {7, 7, 7, 7};
      const KxResult want = strcmp(name, "normal2UT") ? 0 : KXe_FAILED;
      EXPECT_EQ(Set(name, v, in), want) << name;
      EXPECT_EQ(Get(name, v, out), want) << name;
      EXPECT_EQ(out[0], 7.0f) << name;
      EXPECT_EQ(Bytes(v), before) << name;
    }
  }
}

TEST_F(FxCalcTest, RecolouringMovesTheDiffuseColourIntoTheTarget) {
  // The diffuse colour at "recolorFrom" is the original; "recolorTo" recolours it.
  struct Case {
    float o[3], f[3], t[3];
  };
  const Case cases[] = {
      {{1, 0, 0}, {1, 0, 0}, {1, 0, 0}},  // T = F = O of full saturation and value: T
      {{0.8f, 0.4f, 0.2f}, {0.9f, 0.3f, 0.1f}, {0.2f, 0.5f, 0.7f}},
      {{0.3f, 0.6f, 0.3f}, {0.4f, 0.5f, 0.2f}, {0.8f, 0.2f, 0.4f}},
      {{0.5f, 0.5f, 0.6f}, {0.2f, 0.6f, 0.9f}, {0.6f, 0.3f, 0.3f}},  // saturation below 0
  };
  std::string input = std::to_string(sizeof cases / sizeof cases[0]) + "\n";
  for (const Case &c : cases)
    for (const float *x : {c.o, c.f, c.t}) {
      const double d[3] = {x[0], x[1], x[2]};
      AppendNumbers(&input, d, 3);
    }
  const std::vector<double> want = RunPythonOracle(kRecolorOracle, input);
  ASSERT_EQ(want.size(), 3 * (sizeof cases / sizeof cases[0]));
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    const Case &c = cases[i];
    GVRef s = NewSample();
    GV *v = s.get();
    memcpy(SVParmsPacket(v)->diffColor, c.o, 12);
    const float f[4] = {c.f[0], c.f[1], c.f[2], 0}, t[4] = {c.t[0], c.t[1], c.t[2], 0};
    ASSERT_EQ(Set("recolorFrom", v, f), 0);
    memset(SVParmsPacket(v)->diffColor, 0, 12);  // the original was taken at "recolorFrom"
    ASSERT_EQ(Set("recolorTo", v, t), 0);
    EXPECT_EQ(memcmp(SVParmsRecolorPacket(v)->recolorOriginal, c.o, 12), 0);
    EXPECT_EQ(memcmp(SVParmsRecolorPacket(v)->recolorFrom, c.f, 12), 0);
    EXPECT_EQ(memcmp(SVParmsRecolorPacket(v)->recolorTo, c.t, 12), 0);
    Expect3(SVParmsPacket(v)->diffColor, &want[3 * i], 1e-5, "diffColor");
  }
}

TEST_F(FxCalcTest, BumpStencilAndMasksFollowTheirWriteControls) {
  for (const char *name : {"bump", "bumpUE", "bumpUT"}) {
    SCOPED_TRACE(name);
    struct Row {
      int32_t countMode, layer, limit;
      float amp;
      int32_t count;
    };
    // Counting writes only count; otherwise a layer above the limit is dropped.
    for (Row r : {Row{1, 0, 5, 0.25f, 4}, Row{0, 3, 3, 0.7f, 3}, Row{0, 4, 3, 0.25f, 3},
                  Row{0, -1, 0, 0.7f, 3}}) {
      GVRef s = NewSample();
      SVPktBump *b = SVBumpPacket(s.get());
      b->bumpCountMode = r.countMode, b->bumpLayer = r.layer, b->bumpLayerLimit = r.limit;
      b->bumpAmp = 0.25f, b->bumpCount = 3;
      Set1(name, s.get(), 0.7f);
      EXPECT_EQ(b->bumpAmp, r.amp) << r.layer;
      EXPECT_EQ(b->bumpCount, r.count) << r.layer;
      EXPECT_EQ(Get1(name, s.get()), r.amp);
    }
  }
  {
    GVRef s = NewSample();
    SVBumpPacket(s.get())->rndWidth = 2.0f;
    Set1("rndWidth", s.get(), 0.75f);
    Set1("rndWidth", s.get(), 0.5f);
    EXPECT_EQ(SVBumpPacket(s.get())->rndWidth, 0.75f);
  }
  {
    GVRef s = NewSample();
    SVPktStencil *st = SVStencilPacket(s.get());
    Set1("stencil", s.get(), 0.4f);
    EXPECT_EQ(st->stencilValue, 0.4f);
    st->stencilCountMode = 1;
    Set1("stencil", s.get(), 0.9f);
    EXPECT_EQ(st->stencilValue, 0.4f);
    EXPECT_EQ(st->stencilCount, 1);
  }
  {
    // "RGBA" get: colour and 1 - stencil clamped, four floats, alpha flagged.
    struct Alpha {
      float stencil, alpha;
    };
    for (Alpha a : {Alpha{0.25f, 0.75f}, Alpha{-1, 1}, Alpha{2, 0}}) {
      GVRef s = NewSample();
      Put3(SVParmsPacket(s.get())->diffColor, 0.1, 0.2, 0.3);
      SVStencilPacket(s.get())->stencilValue = a.stencil;
      float out[5] = {-1, -1, -1, -1, -1};
      ASSERT_EQ(Get("RGBA", s.get(), out), 0);
      EXPECT_EQ(out[0], 0.1f);
      EXPECT_EQ(out[1], 0.2f);
      EXPECT_EQ(out[2], 0.3f);
      EXPECT_EQ(out[3], a.alpha) << a.stencil;
      EXPECT_EQ(out[4], -1.0f);
      EXPECT_EQ(SVTxtrInputPacket(s.get())->alphaIsOne, 1);
    }
    // "RGBA" set: colour, and the stencil from the layer's alpha unless counting.
    struct Write {
      double texAlpha;
      int32_t countMode;
      float stencil;
      int32_t count;
    };
    for (Write w : {Write{0.25, 0, 1, 0}, Write{0.5, 0, 0, 0}, Write{0.9, 0, 0, 0},
                    Write{0.25, 1, 0.5f, 1}}) {
      GVRef s = NewSample();
      SVTxtrValuePacket(s.get())->texAlpha = w.texAlpha;
      SVStencilPacket(s.get())->stencilValue = 0.5f;
      SVStencilPacket(s.get())->stencilCountMode = w.countMode;
      const float in[4] = {0.4f, 0.5f, 0.6f, 0.7f};
      ASSERT_EQ(Set("RGBA", s.get(), in), 0);
      EXPECT_EQ(memcmp(SVParmsPacket(s.get())->diffColor, in, 12), 0);
      EXPECT_EQ(SVStencilPacket(s.get())->stencilValue, w.stencil) << w.texAlpha;
      EXPECT_EQ(SVStencilPacket(s.get())->stencilCount, w.count) << w.texAlpha;
    }
  }
  {
    GVRef s = NewSample();
    SVPktMask *m = SVMaskPacket(s.get());
    Set1("layerMask", s.get(), 0.4f);
    EXPECT_EQ(m->maskWeight, 0.4f);
    EXPECT_EQ(m->maskId, 1);
    EXPECT_EQ(Get1("layerMask", s.get()), 1.0f);
    Set1("groupMask", s.get(), 0.3f);
    EXPECT_EQ(m->groupMaskValue, 0.3f);
    EXPECT_EQ(SVGroupMaskPacket(s.get())->groupMask, 0.3f);
    EXPECT_EQ(Get1("groupMask", s.get()), 0.3f);
  }
}

// Random frames (rows of three vectors) kept away from degenerate ones.
struct Rng {
  std::mt19937 gen;
  explicit Rng(uint32_t seed) : gen(seed) {}
  float Uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(gen); }
  void Vec(float *out, float lo = -1, float hi = 1) {
    for (int i = 0; i < 3; i++)
      out[i] = Uniform(lo, hi);
  }
  void Unit(float *out) {
    for (;;) {
      Vec(out);
      double l = sqrt((double)out[0] * out[0] + (double)out[1] * out[1] + (double)out[2] * out[2]);
      if (l > 0.3) {
        for (int i = 0; i < 3; i++)
          out[i] = (float)(out[i] / l);
        return;
      }
    }
  }
};

double Det(const float *t, const float *b, const float *n) {
  return t[0] * ((double)b[1] * n[2] - (double)b[2] * n[1]) -
         t[1] * ((double)b[0] * n[2] - (double)b[2] * n[0]) +
         t[2] * ((double)b[0] * n[1] - (double)b[1] * n[0]);
}

TEST_F(FxCalcTest, NormalMapsGoThroughTheTangentBasis) {
  // Rows: basis flag, T (dpdu), B (dpdv), N (wNorm0), value.  With the flag
  // clear the basis is normalised; with it set it is used as it stands.
  // For each row numpy gives the basis used, the mapped normal m, m - N,
  // the encoded value of m with the basis's sign and without it.
  static const char kNormals[] = R"(
import sys, numpy as np
a = np.array(sys.stdin.read().split(), float).reshape(-1, 13)
unit = lambda v: v / np.linalg.norm(v)
for r in a:
    flag, T, B, N, x = r[0], r[1:4], r[4:7], r[7:10], r[10:13]
    if flag == 0:
        T, B, N = unit(T), unit(B), unit(N)
    d = 2 * x - 1
    m = unit(T * d[0] + B * d[1] + N * d[2])
    M = np.array([T, B, N])
    c = unit(np.linalg.solve(M.T, m))   # m in the basis's coordinates
    s = np.sign(np.linalg.det(M))
    out = [T, B, N, m, m - r[7:10], 0.5 * c + 0.5, 0.5 * s * c + 0.5]
    print(' '.join(repr(float(v)) for v in np.concatenate(out)))
)";
  Rng rng(63);
  struct Row {
    float flag, t[3], b[3], n[3], x[3];
  };
  std::vector<Row> rows;
  while (rows.size() < 24) {
    Row r;
    r.flag = (float)(rows.size() % 2);
    rng.Vec(r.t), rng.Vec(r.b), rng.Vec(r.n), rng.Vec(r.x, 0, 1);
    double len[3];
    for (int i = 0; i < 3; i++) {
      const float *v = i == 0 ? r.t : i == 1 ? r.b : r.n;
      len[i] = sqrt((double)v[0] * v[0] + (double)v[1] * v[1] + (double)v[2] * v[2]);
    }
    const double d = fabs((2.0 * r.x[0] - 1) * (2.0 * r.x[0] - 1) +
                          (2.0 * r.x[1] - 1) * (2.0 * r.x[1] - 1) +
                          (2.0 * r.x[2] - 1) * (2.0 * r.x[2] - 1));
    if (len[0] < 0.5 || len[1] < 0.5 || len[2] < 0.5 || d < 0.1 ||
        fabs(Det(r.t, r.b, r.n)) / (len[0] * len[1] * len[2]) < 0.4)
      continue;
    rows.push_back(r);
  }
  std::string input;
  for (const Row &r : rows) {
    const float *f = &r.flag;
    for (int i = 0; i < 13; i++) {
      const double x = f[i];
      AppendNumbers(&input, &x, 1);
    }
  }
  const std::vector<double> want = RunPythonOracle(kNormals, input);
  ASSERT_EQ(want.size(), 21 * rows.size());
  int lefthanded = 0;
  for (size_t i = 0; i < rows.size(); i++) {
    SCOPED_TRACE(i);
    const Row &r = rows[i];
    const double *w = &want[21 * i];
    lefthanded += Det(r.t, r.b, r.n) < 0;
    GVRef s = NewSample();
    GV *v = s.get();
    SVPktTxtrInput *in = SVTxtrInputPacket(v);
    SVPktSurfNormal *sn = SVSurfNormalPacket(v);
    in->basisFlag = (int32_t)r.flag;
    memcpy(in->dpdu, r.t, 12), memcpy(in->dpdv, r.b, 12), memcpy(sn->wNorm0, r.n, 12);
    const float x[4] = {r.x[0], r.x[1], r.x[2], 0};
    const double d[3] = {2.0 * r.x[0] - 1, 2.0 * r.x[1] - 1, 2.0 * r.x[2] - 1};

    for (const char *name : {"normal", "normalUE", "normalUT", "normalGLTF"}) {
      SCOPED_TRACE(name);
      memset(sn->wNorm, 0, 12);
      ASSERT_EQ(Set(name, v, x), 0);
      Expect3(sn->wNorm, w + 9, 2e-6, "wNorm");
      Expect3(sn->nmapOffset, w + 12, 2e-6, "nmapOffset");
      const SVPktParmsUT *ut = SVParmsUnityPacket(v);
      const SVPktParmsGLTF *gl = SVParmsGLTFPacket(v);
      for (const float *kept : {ut->utColorB, gl->gltfColorB})
        Expect3(kept, d, 1e-7, "decoded value");
      for (int k = 0; k < 3; k++) {
        Expect3((&ut->utColorC)[k], w + 3 * k, 1e-6, "UT basis");
        Expect3((&gl->gltfColorC)[k], w + 3 * k, 1e-6, "glTF basis");
      }
      float out[4] = {0, 0, 0, -1};
      ASSERT_EQ(Get(name, v, out), 0);
      Expect3(out, w + 15, 1e-5, "encoded with the sign");
      EXPECT_EQ(out[3], -1.0f);
    }

    // The coat: the same normal; the sign only with the basis flag set.
    ASSERT_EQ(Set("normalCoat", v, x), 0);
    Expect3(sn->coatNorm, w + 9, 2e-6, "coatNorm");
    Expect3(sn->coatOffset, w + 12, 2e-6, "coatOffset");
    EXPECT_EQ(sn->coatNormValid, 1);
    float out[4];
    ASSERT_EQ(Get("normalCoat", v, out), 0);
    Expect3(out, r.flag != 0 ? w + 15 : w + 18, 1e-5, "coat encoded");
  }
  EXPECT_GE(lefthanded, 4);  // both hands are met
  EXPECT_LE(lefthanded, 20);

  {
    // Orthonormal right-handed frames from numpy's QR and encoded unit
    // normals: set then get gives the value back, the normal T dx + B dy + N dz.
    static const char kFrames[] = R"(
import numpy as np
rng = np.random.default_rng(63)
for i in range(16):
    Q = np.linalg.qr(rng.normal(size=(3, 3)))[0]
    if np.linalg.det(Q) < 0:
        Q[:, 2] = -Q[:, 2]
    d = rng.normal(size=3)
    d /= np.linalg.norm(d)
    print(' '.join(repr(float(v)) for v in [*Q.T.ravel(), *(0.5 * d + 0.5), *(Q @ d)]))
)";
    const std::vector<double> frames = RunPythonOracle(kFrames, "");
    ASSERT_EQ(frames.size(), 16u * 15);
    for (size_t i = 0; i < 16; i++) {
      SCOPED_TRACE(testing::Message() << "frame " << i);
      const double *f = &frames[15 * i];
      GVRef s = NewSample();
      GV *v = s.get();
      Put3(SVTxtrInputPacket(v)->dpdu, f[0], f[1], f[2]);
      Put3(SVTxtrInputPacket(v)->dpdv, f[3], f[4], f[5]);
      Put3(SVSurfNormalPacket(v)->wNorm0, f[6], f[7], f[8]);
      const float x[4] = {(float)f[9], (float)f[10], (float)f[11], 0};
      for (const char *name : {"normal", "normalCoat"}) {
        float out[4];
        ASSERT_EQ(Set(name, v, x), 0) << name;
        ASSERT_EQ(Get(name, v, out), 0) << name;
        Expect3(out, f + 9, 1e-5, name);
      }
      Expect3(SVSurfNormalPacket(v)->wNorm, f + 12, 1e-6, "wNorm");
      Expect3(SVSurfNormalPacket(v)->coatNorm, f + 12, 1e-6, "coatNorm");
    }
  }
  {
    // A zero tangent-space value changes nothing; (0.5, 0.5, 1) gives the basis's N.
    GVRef s = NewSample();
    GV *v = s.get();
    Put3(SVTxtrInputPacket(v)->dpdu, 2, 0, 0);
    Put3(SVTxtrInputPacket(v)->dpdv, 0, 3, 0);
    Put3(SVSurfNormalPacket(v)->wNorm0, 0, 0, 4);
    Put3(SVSurfNormalPacket(v)->wNorm, 0.6, 0.8, 0);
    const std::vector<uint8_t> before = Bytes(v);
    const float zero[4] = {0.5f, 0.5f, 0.5f, 0};
    ASSERT_EQ(Set("normal", v, zero), 0);
    EXPECT_EQ(Bytes(v), before);
    const float up[4] = {0.5f, 0.5f, 1, 0};
    ASSERT_EQ(Set("normal", v, up), 0);
    const double n[3] = {0, 0, 1}, offset[3] = {0, 0, -3};
    Expect3(SVSurfNormalPacket(v)->wNorm, n, 1e-7, "wNorm");
    Expect3(SVSurfNormalPacket(v)->nmapOffset, offset, 1e-7, "nmapOffset");
  }
  {
    // "objectNormal" does its work and reports failure.
    GVRef s = NewSample();
    GV *v = s.get();
    const float in[4] = {1, 0.5f, 0.5f, 0};
    EXPECT_EQ(Set("objectNormal", v, in), KXe_FAILED);
    const double x[3] = {1, 0, 0};
    Expect3(SVSurfNormalPacket(v)->oNorm, x, 0, "oNorm");
    Expect3(SVSurfNormalPacket(v)->wNorm, x, 0, "wNorm");
    Put3(SVSurfNormalPacket(v)->wNorm, 0.6, -0.8, 0);
    float out[4];
    EXPECT_EQ(Get("objectNormal", v, out), KXe_FAILED);
    const double e[3] = {0.8, 0.1, 0.5};
    Expect3(out, e, 1e-7, "objectNormal");
  }
}

// numpy's frame of a displacement: N and the parts of U and W orthogonal to
// what precedes them (by least squares), then the displacements.  Rows: N
// (unit), dpdu, dpdv, gNorm (unit), scale, value 1, value 2, V0, P0.  Out:
// U', W', V after both values, P after them, V . N, and the fur direction
// and length of value 1 over the scale.
const char kFrames[] = R"(
import sys, numpy as np
a = np.array(sys.stdin.read().split(), float).reshape(-1, 25)
unit = lambda v: v / np.linalg.norm(v)
def away(v, cols):
    A = np.column_stack(cols)
    return v - A @ np.linalg.lstsq(A, v, rcond=None)[0]
for r in a:
    N, u, w, g, s = r[0:3], r[3:6], r[6:9], r[9:12], r[12]
    x1, x2, V0, P0 = r[13:16], r[16:19], r[19:22], r[22:25]
    U = unit(away(u, [N]))
    W = unit(away(w, [N, U]))
    step = lambda x: s * (x[0] * U + x[1] * W + x[2] * N)
    V = V0 + step(x1) + step(x2)
    P = P0 - V0 + V
    F = step(x1)
    if F @ g < 0:
        F = F - (F @ g) * g
    L = np.linalg.norm(F)
    out = [U, W, V, P, [V @ N], F / L, [L]]
    print(' '.join(repr(float(v)) for v in np.concatenate(out)))
)";

TEST_F(FxCalcTest, DisplacementMovesAlongTheNormalAndInTangentSpace) {
  {
    // "displace": the old height is taken out before the new one goes in.
    GVRef s = NewSample();
    GV *v = s.get();
    SVPktDisplace *d = SVDisplace(v);
    Put3(SVSurfNormalPacket(v)->wNorm0, 0.6, 0, 0.8);
    Put3(d->dispVector, 1, 2, 3);
    Put3(d->dispVectorDir, 5, 5, 5);
    d->dispDist = 1;
    Set1("displace", v, 1);
    const double up[3] = {1.6, 2, 3.8}, back[3] = {1, 2, 3}, zero[3] = {0, 0, 0};
    Expect3(d->dispVector, up, 1e-6, "after 1");
    Expect3(d->dispVectorDir, zero, 0, "direction cleared");
    EXPECT_EQ(d->dispSet, 1);
    Set1("displace", v, 0);
    Expect3(d->dispVector, back, 1e-6, "after 0");
    EXPECT_EQ(d->dispHeight, 0.0f);
    // Height is value x scale; "displace" and "displaceHeight" read it back.
    d->dispDist = 2;
    Set1("displace", v, 0.3f);
    EXPECT_FLOAT_EQ(d->dispHeight, 0.6f);
    EXPECT_FLOAT_EQ(Get1("displace", v), 0.3f);
    EXPECT_FLOAT_EQ(Get1("displaceHeight", v), 0.3f);
    d->dispDist = 0;
    EXPECT_FLOAT_EQ(Get1("displaceHeight", v), 0.6f);
  }

  Rng rng(1963);
  std::vector<std::vector<float>> rows;
  for (int i = 0; i < 16; i++) {
    std::vector<float> r(25);
    rng.Unit(&r[0]);
    rng.Vec(&r[3]), rng.Vec(&r[6]);
    if (i % 2)
      memcpy(&r[9], &r[0], 12);  // the fur value below its base plane gets flattened
    else
      rng.Unit(&r[9]);
    r[12] = rng.Uniform(0.2f, 2);
    rng.Vec(&r[13]), rng.Vec(&r[16]), rng.Vec(&r[19]), rng.Vec(&r[22], -5, 5);
    if (i % 4 == 1)
      r[15] = -fabsf(r[15]) - 0.2f;
    rows.push_back(r);
  }
  std::string input;
  for (const auto &r : rows)
    for (float f : r) {
      const double x = f;
      AppendNumbers(&input, &x, 1);
    }
  const std::vector<double> want = RunPythonOracle(kFrames, input);
  ASSERT_EQ(want.size(), 17 * rows.size());
  for (size_t i = 0; i < rows.size(); i++) {
    SCOPED_TRACE(i);
    const float *r = rows[i].data();
    const double *w = &want[17 * i];
    GVRef s = NewSample();
    GV *v = s.get();
    SVPktDisplace *d = SVDisplace(v);
    memcpy(SVSurfNormalPacket(v)->wNorm0, r, 12);
    memcpy(SVTxtrInputPacket(v)->dpdu, r + 3, 12);
    memcpy(SVTxtrInputPacket(v)->dpdv, r + 6, 12);
    memcpy(SVSurfNormalPacket(v)->gNorm, r + 9, 12);
    d->dispDist = r[12];
    memcpy(d->dispVectorDir, r + 19, 12);
    memcpy(d->dispVector, r + 22, 12);

    // Fur first: it works on a saved "displace" packet and gives it back.
    SVPktFur *fur = SVFurParms(v);
    fur->furLengthBase = r[12];
    fur->furLengthAbs = 0.125f;
    d->dispVectorLock = 1;
    const std::vector<uint8_t> saved = Raw(d, sizeof *d);
    const float x1[4] = {r[13], r[14], r[15], 0}, x2[4] = {r[16], r[17], r[18], 0};
    ASSERT_EQ(Set("furDirection", v, x1), 0);
    Expect3(SVParticleSample(v)->ptVectorA, w + 13, 1e-5, "fur direction");
    EXPECT_EQ(fur->furLengthAbs, 0.125f);
    memset(SVParticleSample(v)->ptVectorA, 0, 12);
    ASSERT_EQ(Set("furVector", v, x1), 0);
    Expect3(SVParticleSample(v)->ptVectorA, w + 13, 1e-5, "fur vector");
    EXPECT_NEAR(fur->furLengthAbs, w[16], 1e-5 * (1 + w[16]));
    EXPECT_EQ(Raw(d, sizeof *d), saved);
    float out[4];
    ASSERT_EQ(Get("furVector", v, out), 0);
    EXPECT_EQ(memcmp(out, d->dispVectorDir, 12), 0);

    // A locked vector displacement only marks the packet set.
    d->dispSet = 0;
    ASSERT_EQ(Set("vectorDisplace", v, x1), 0);
    EXPECT_EQ(d->dispSet, 1);
    EXPECT_EQ(Raw(d, 24), std::vector<uint8_t>(saved.begin(), saved.begin() + 24));
    d->dispVectorLock = 0;
    ASSERT_EQ(Set("vectorDisplace", v, x1), 0);
    ASSERT_EQ(Set("vectorDisplace", v, x2), 0);
    Expect3(d->dispVectorDir, w + 6, 1e-5, "V");
    Expect3(d->dispVector, w + 9, 1e-5, "P");
    EXPECT_NEAR(d->dispHeight, w[12], 1e-5);
    ASSERT_EQ(Get("vectorDisplace", v, out), 0);
    EXPECT_EQ(memcmp(out, d->dispVectorDir, 12), 0);
  }

  {
    // Two writes of (1, 0, 0) at scale 1 give V = 2U; zero V reads as the height.
    GVRef s = NewSample();
    GV *v = s.get();
    SVPktDisplace *d = SVDisplace(v);
    Put3(SVSurfNormalPacket(v)->wNorm0, 0, 0, 1);
    Put3(SVTxtrInputPacket(v)->dpdu, 2, 0, 0.5);
    Put3(SVTxtrInputPacket(v)->dpdv, 0, 1, 0);
    d->dispDist = 1;
    const float x[4] = {1, 0, 0, 0};
    Set("vectorDisplace", v, x);
    Set("vectorDisplace", v, x);
    const double twoU[3] = {2, 0, 0};
    Expect3(d->dispVectorDir, twoU, 1e-7, "2U");
    // A zero value or a zero scale adds nothing.
    const float zero[4] = {0, 0, 0, 0};
    Set("vectorDisplace", v, zero);
    d->dispDist = 0;
    Set("vectorDisplace", v, x);
    Expect3(d->dispVectorDir, twoU, 1e-7, "unchanged");
    memset(d->dispVectorDir, 0, 12);
    d->dispHeight = 0.5f;
    float out[4];
    ASSERT_EQ(Get("vectorDisplace", v, out), 0);
    const double h0[3] = {0, 0, 0.5}, h4[3] = {0, 0, 0.125};
    Expect3(out, h0, 0, "height without scale");
    d->dispDist = 4;
    ASSERT_EQ(Get("vectorDisplace", v, out), 0);
    Expect3(out, h4, 0, "height over scale");
  }
}

TEST_F(FxCalcTest, FurLengthClumpsAndFixedFur) {
  GVRef s = NewSample();
  GV *v = s.get();
  SVPktFur *f = SVFurParms(v);
  f->furMaxLength = 2;
  struct Len {
    float value, abs;
  };
  for (Len l : {Len{0.25f, 0.5f}, Len{3, 2}, Len{-3, -2}, Len{-0.5f, -1}}) {
    Set1("furLength", v, l.value);
    EXPECT_EQ(f->furLengthAbs, l.abs) << l.value;
    EXPECT_EQ(Get1("furLength", v), l.abs / 2) << l.value;
  }
  f->furMaxLength = 0;
  EXPECT_EQ(Get1("furLength", v), 0.0f);
  Set1("furLength", v, 0.7f);
  EXPECT_EQ(f->furLengthAbs, 0.0f);

  Set1("furClumps", v, 0.3f);
  EXPECT_EQ(f->furClumps, 0.3f);
  f->furFixed = 1;
  Set1("furClumps", v, 0.9f);
  EXPECT_EQ(f->furClumps, 0.3f);

  // Fixed fur: both direction effects only restore the base length.
  f->furLengthBase = 1.5f;
  Put3(SVSurfNormalPacket(v)->wNorm0, 0, 0, 1);
  Put3(SVTxtrInputPacket(v)->dpdu, 1, 0, 0);
  Put3(SVTxtrInputPacket(v)->dpdv, 0, 1, 0);
  for (const char *name : {"furVector", "furDirection"}) {
    f->furLengthAbs = 0.25f;
    const std::vector<uint8_t> before = Bytes(v);
    const float x[4] = {0.3f, 0.4f, 0.5f, 0};
    ASSERT_EQ(Set(name, v, x), 0) << name;
    EXPECT_EQ(f->furLengthAbs, 1.5f) << name;
    f->furLengthAbs = 0.25f;
    EXPECT_EQ(Bytes(v), before) << name;
  }
}

TEST_F(FxCalcTest, InputsReadTheSampleGeometry) {
  // Rows: wPos, locCenter, the item's offset and world matrix (row by row),
  // ray direction, wNorm, wNorm0, uNorm, distance, path distance.  numpy
  // gives the inverse matrix and the object-space position the sample's
  // packets hold, then the fourteen inputs; the object distances come
  // from solving the world matrix, not from the inverse.
  static const char kInputs[] = R"(
import sys, numpy as np
a = np.array(sys.stdin.read().split(), float).reshape(-1, 32)
unit = lambda v: v / np.linalg.norm(v)
angle = lambda a, b: np.arccos(np.clip(unit(a) @ unit(b), -1, 1))
up = np.array([0.0, 1.0, 0.0])
for r in a:
    p, c, off, A = r[0:3], r[3:6], r[6:9], r[9:18].reshape(3, 3)
    d, w, w0, un, dist, path = r[18:21], r[21:24], r[24:27], r[27:30], r[30], r[31]
    inv = np.linalg.inv(A)
    o = inv @ (p - off)
    e = np.linalg.solve(A, p - c)
    out = [*inv.ravel(), *o, dist + path, np.linalg.norm(p - c), *abs(p - c),
           np.linalg.norm(e), *abs(e), angle(up, w), angle(up, un), 1 - abs(d @ w),
           1 - abs(d @ w0), 1 - unit(c - p) @ w]
    print(' '.join(repr(float(v)) for v in out))
)";
  Rng rng(122);
  std::vector<std::vector<double>> rows;
  std::string input;
  for (int i = 0; i < 20; i++) {
    std::vector<double> r(32);
    for (int k = 0; k < 18; k++)
      r[k] = k < 9 ? rng.Uniform(-10, 10) : rng.Uniform(-1, 1) + ((k - 9) % 4 == 0 ? 2 : 0);
    float f[3];
    for (int k : {18, 21, 24, 27}) {
      do
        rng.Unit(f);
      while (k != 18 && fabsf(f[1]) > 0.99f);  // away from acos's steep ends
      for (int j = 0; j < 3; j++)
        r[k + j] = f[j];
    }
    r[30] = rng.Uniform(0, 50), r[31] = rng.Uniform(0, 50);
    AppendNumbers(&input, r.data(), r.size());
    rows.push_back(r);
  }
  const std::vector<double> want = RunPythonOracle(kInputs, input);
  ASSERT_EQ(want.size(), 26 * rows.size());
  static const char *const kNames[14] = {
      "cameraDistance",  "distance",        "distanceX",    "distanceY",    "distanceZ",
      "objDistance",     "objDistanceX",    "objDistanceY", "objDistanceZ", "slope",
      "slopeUndisplaced", "incidenceAngle", "incidenceNobump", "locatorIncAngle"};
  for (size_t i = 0; i < rows.size(); i++) {
    SCOPED_TRACE(i);
    const double *r = rows[i].data(), *w = &want[26 * i];
    GVRef s = NewSample();
    GV *v = s.get();
    SVPktPosition *pos = SVPositionPacket(v);
    memcpy(pos->wPos, r, 24);
    memcpy(SVTxtrLocatorPacket(v)->locCenter, r + 3, 24);
    SVPktXfrm *x = SVTransformPacket(v);
    memcpy(x->offset, r + 6, 24);
    memcpy(x->invMatrix.m, w, 72);
    memcpy(pos->oPos, w + 9, 24);
    SVPktRay *ray = SVRayPacket(v);
    SVPktSurfNormal *sn = SVSurfNormalPacket(v);
    Put3(ray->direction, r[18], r[19], r[20]);
    Put3(sn->wNorm, r[21], r[22], r[23]);
    Put3(sn->wNorm0, r[24], r[25], r[26]);
    Put3(sn->uNorm, r[27], r[28], r[29]);
    ray->distance = (float)r[30], ray->pathDistance = (float)r[31];
    for (int k = 0; k < 14; k++) {
      const double e = w[12 + k];
      // Object distances are worked in double: 1e-6 of the value.
      const double tol = k >= 5 && k <= 8 ? 1e-6 * fabs(e) + 1e-9 : 2e-6 * (1 + fabs(e));
      EXPECT_NEAR(Get1(kNames[k], v), e, tol) << kNames[k];
    }
  }

  // The Y axis is up without a bucket; "slopeUndisplaced" falls back to gNorm.
  GVRef s = NewSample();
  GV *v = s.get();
  SVPktSurfNormal *sn = SVSurfNormalPacket(v);
  Put3(sn->wNorm, 0, 1, 0);
  EXPECT_EQ(Get1("slope", v), 0.0f);
  Put3(sn->wNorm, 0, 0, 1);
  EXPECT_FLOAT_EQ(Get1("slope", v), (float)M_PI_2);
  Put3(sn->gNorm, 0, -1, 0);
  EXPECT_FLOAT_EQ(Get1("slopeUndisplaced", v), (float)M_PI);
  // Head-on and grazing rays.
  Put3(SVRayPacket(v)->direction, 0, 0, -1);
  EXPECT_EQ(Get1("incidenceAngle", v), 0.0f);
  Put3(SVRayPacket(v)->direction, 0.9999, 0, -0.01414);
  EXPECT_GT(Get1("incidenceAngle", v), 0.98f);
  // At the locator: no distance, and no direction to it.
  const double p[3] = {1.5, -2, 3};
  memcpy(SVPositionPacket(v)->wPos, p, 24);
  memcpy(SVTxtrLocatorPacket(v)->locCenter, p, 24);
  EXPECT_EQ(Get1("distance", v), 0.0f);
  EXPECT_EQ(Get1("locatorIncAngle", v), 1.0f);
  sn->backFacing = 5;
  EXPECT_EQ(Get1("backFacing", v), 1.0f);
  sn->backFacing = 0;
  EXPECT_EQ(Get1("backFacing", v), 0.0f);
}

TEST_F(FxCalcTest, InputsWithoutBucketOrGeometryGiveTheirFallbacks) {
  GVRef s = NewSample();
  GV *v = s.get();
  ASSERT_EQ(SVGetBucket(v), nullptr);
  for (const char *name : {"screenX", "screenY", "screenR", "surfaceID"})
    EXPECT_EQ(Get1(name, v), 0.0f) << name;
  // "thickness" needs the bucket's ray stack: without it, success and the value kept.
  float value[4] = {7.5f, 0, 0, 0};
  const std::vector<uint8_t> before = Bytes(v);
  EXPECT_EQ(Get("thickness", v, value), 0);
  EXPECT_EQ(value[0], 7.5f);
  EXPECT_EQ(Bytes(v), before);
}

}  // namespace
