// The gradient evaluator: the input of the texture effect that "param"
// names, moved by the locator's random offset, mapped through the value,
// colour and alpha gradients against numpy's interp over the same keys;
// effects whose value has one, three or four floats (only the first is the
// input); no effect, a non-finite input.  The variation and tension layers'
// identifiers and vertex features through the same gradients.  The strips drawn for user
// interfaces against numpy sampling of the same keys.
#include <math.h>

#include <algorithm>
#include <array>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/guid.h>

#include <talmor/eval.h>
#include <talmor/grad.h>
#include <talmor/proc.h>
#include <talmor/svec.h>

#include "faultinject.h"
#include "proctest.h"
#include "pyoracle.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

// Effects reading the texture position's x: one float, three and four
// (the further floats are decoys the layer must not take).
uint32_t ScalarCode() { return 0; }
uint32_t ColourCode() { return 0x31; }
const char *FloatName() { return "float"; }
int32_t GetX1(GV *v, float *value, void *) { return value[0] = SVTxtrInputPacket(v)->tPos[0], 1; }
int32_t GetX3(GV *v, float *value, void *) {
  value[0] = SVTxtrInputPacket(v)->tPos[0];
  value[1] = value[2] = 7.0f;
  return 1;
}
int32_t GetX4(GV *v, float *value, void *) {
  GetX3(v, value, nullptr);
  value[3] = 9.0f;
  return 1;
}
const TextureEffectAccessors kX1 = {ScalarCode, FloatName, GetX1, nullptr};
const TextureEffectAccessors kX3 = {ColourCode, FloatName, GetX3, nullptr};
const TextureEffectAccessors kX4 = {ColourCode, FloatName, GetX4, nullptr};

class ProcGradient : public ProcLayerTest {
 protected:
  void SetUp() override {
    ProcLayerTest::SetUp();
    ASSERT_EQ(Catch([] {
                ObjectRef type = MakeType("sample", {{"texture.input", VTYPE_READ}});
                TextureEffectDefine("procedural", "tst.x1", type.get(), &kX1);
                TextureEffectDefine("procedural", "tst.x3", type.get(), &kX3);
                TextureEffectDefine("procedural", "tst.x4", type.get(), &kX4);
                for (const char *layer : {"variationTexture", "tensionTexture"})
                  DefineEvaluatorModifier(layer);
              }),
              0);
  }

  // A gradient layer reading param, whose channel c (7 value, 8 to 10 the
  // colour, 11 alpha) maps keys[c - 7] (input, output pairs) linearly.
  CineItem *GradientLayer(const char *param, const std::vector<std::vector<std::pair<double, double>>> &keys) {
    CineItem *item = KeyedLayer("gradient", {}, keys);
    CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
    EXPECT_EQ(InBlock([&] { CineActionSetString(setup, item, 12, param); }), 0);
    return item;
  }
  // A layer of the type with those values whose gradients map the keys so.
  CineItem *KeyedLayer(const char *type, const std::map<int32_t, double> &values,
                       const std::vector<std::vector<std::pair<double, double>>> &keys) {
    CineItem *item = Layer(type, values);
    CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
    EXPECT_EQ(InBlock([&] {
                CineItemAddDefaultGradients(item);
                for (size_t k = 0; k < keys.size(); k++) {
                  Env *curve = GradGetEnvelope(CineActionWriteGradient(setup, item, 7 + (int32_t)k), 0.0);
                  ASSERT_NE(curve, nullptr);
                  while (EnvKey *old = EnvFirstKey(curve))
                    EnvDelKey(curve, old);
                  for (const auto &[in, out] : keys[k])
                    EnvAddKey(curve, in, out);
                  EnvSetInterpolation(curve, ENV_INTERP_LINEAR);
                }
              }),
              0);
    return item;
  }
};

// Keys of the value, red, green, blue and alpha gradients.
const std::vector<std::vector<std::pair<double, double>>> kKeys = {
    {{0.0, 0.2}, {1.0, 0.8}},
    {{0.0, 1.0}, {1.0, 0.0}},
    {{-0.5, 0.1}, {0.25, 0.9}, {1.5, 0.4}},
    {{0.3, 0.3}},
    {{0.0, 1.0}, {0.8, 0.25}}};

// Per case: the offset added to the input; then the inputs.  Per input the
// value, colour and alpha from numpy's interp of the keys (not a number
// for an input within the envelopes' time tolerance of a key).
const char *const kInterpOracle = R"(
import sys
import numpy as np
keys = [[(0.0, 0.2), (1.0, 0.8)], [(0.0, 1.0), (1.0, 0.0)], [(-0.5, 0.1), (0.25, 0.9), (1.5, 0.4)],
        [(0.3, 0.3)], [(0.0, 1.0), (0.8, 0.25)]]
a = np.array(sys.stdin.read().split(), dtype=float)
out = []
i = 0
while i < len(a):
    shift, n = a[i], int(a[i + 1]); i += 2
    x = (a[i:i + n].astype(np.float32) + shift).astype(np.float32).astype(float); i += n
    cols = np.stack([np.interp(x, [k[0] for k in ks], [k[1] for k in ks]) for ks in keys], 1)
    # the envelopes take an input within their time tolerance of a key as the key
    near = np.any([np.abs(x - k[0]) < 1e-4 for ks in keys for k in ks], 0)
    cols[near] = np.nan
    out.extend(cols.ravel())
print(' '.join(repr(float(t)) for t in out))
)";

TEST_F(ProcGradient, TheEffectsValueMapsThroughTheGradients) {
  // Locator offsets: (colour, amount); the input moves by (luminance - 0.5) * amount * 0.1.
  struct Offset {
    float color[3], amount;
  };
  const Offset offsets[] = {{{0.5f, 0.5f, 0.5f}, 0.0f}, {{0.9f, 0.2f, 0.4f}, 0.0f},
                            {{0.5f, 0.5f, 0.5f}, 3.0f}, {{0.9f, 0.2f, 0.4f}, 0.7f}, {{0.0f, 0.1f, 1.0f}, 2.5f}};
  std::vector<float> xs;
  std::mt19937 rng(12);
  std::uniform_real_distribution<float> u(-1.0f, 2.0f);
  for (int i = 0; i < 1500; i++)
    xs.push_back(u(rng));
  std::string in;
  for (const Offset &o : offsets) {
    const float l = 0.3f * o.color[0] + 0.59f * o.color[1] + 0.11f * o.color[2];
    const double head[2] = {((double)l - 0.5) * o.amount * 0.1, (double)xs.size()};
    AppendNumbers(&in, head, 2);
    for (float x : xs) {
      const double v = x;
      in += " ";
      AppendNumbers(&in, &v, 1);
    }
    in += "\n";
  }
  std::vector<double> want = RunPythonOracle(kInterpOracle, in);
  ASSERT_EQ(want.size(), 5u * 5u * xs.size());
  SVPktTxtrLocator *loc = SVTxtrLocatorPacket(sample.get());
  for (const char *param : {"tst.x1", "tst.x3", "tst.x4"}) {
    SCOPED_TRACE(param);
    XObject e = Evaluator(GradientLayer(param, kKeys));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(M(e)->Opaque(e), 0);
    const double *w = want.data();
    for (const Offset &o : offsets) {
      memcpy(loc->textureOffset, o.color, sizeof o.color);
      loc->textureOffsetAmp = o.amount;
      int bad = 0;
      for (float x : xs) {
        const float p[3] = {x, 0.3f, -0.2f};
        SVPktTxtrOutput r = Run(e, p);
        EXPECT_EQ(r.outKind, 1u);
        const double got[5] = {r.outValue0, r.outColor0[0], r.outColor0[1], r.outColor0[2], r.outAlpha0};
        for (int k = 0; k < 5; k++)
          if (!std::isnan(w[k]) && fabs(got[k] - w[k]) > 1e-6 && bad++ < 5)
            ADD_FAILURE() << "x " << x << " offset amount " << o.amount << " output " << k << ": " << got[k]
                          << " vs " << w[k];
        EXPECT_EQ(r.outValue1, 0.0);  // the B set keeps what the layer put there
        EXPECT_EQ(r.outMix, 0.0);
        w += 5;
      }
    }
    loc->textureOffsetAmp = 0.0f;
    // An input that is not finite gives 0 from every gradient.
    for (float bad : {NAN, INFINITY, -INFINITY}) {
      const float p[3] = {bad, 0.0f, 0.0f};
      SVPktTxtrOutput r = Run(e, p);
      EXPECT_EQ(r.outKind, 1u);
      EXPECT_EQ(r.outValue0, 0.0);
      EXPECT_EQ(r.outColor0[0] + r.outColor0[1] + r.outColor0[2], 0.0);
      EXPECT_EQ(r.outAlpha0, 0.0);
    }
  }
}

// The object's vector type holds the gradient packets and the effect's;
// "(all)" or a name no effect answers to makes an object that writes
// nothing, and an empty "param" reads "slope".
TEST_F(ProcGradient, TheEffectDecidesTheVectorTypeAndWhetherAnythingIsWritten) {
  XObject e = Evaluator(GradientLayer("tst.x3", kKeys));
  ASSERT_NE(e, nullptr);
  XObject type = nullptr;
  ASSERT_EQ(M(e)->GetVType(e, &type), 0);
  const std::set<std::string> packets = TypePackets(type);
  XObjectRelease(type);
  EXPECT_TRUE(packets.count("texture.input r") && packets.count("texture.output w"));
  EXPECT_TRUE(packets.count("texture.locator r"));  // what every effect reads besides its own
  for (const char *none : {"(all)", "no.such.effect"}) {
    SCOPED_TRACE(none);
    XObject quiet = Evaluator(GradientLayer(none, kKeys));
    ASSERT_NE(quiet, nullptr);
    const float p[3] = {0.5f, 0.0f, 0.0f};
    SVPktTxtrOutput r = Run(quiet, p);
    EXPECT_EQ(r.outKind, 0u);
    EXPECT_EQ(r.outValue0 + r.outColor0[0] + r.outColor0[1] + r.outColor0[2], 0.0);
    EXPECT_EQ(r.outAlpha0, 1.0);
    EXPECT_EQ(r.outMix, 0.0);
  }
  XObject slope = Evaluator(GradientLayer("", kKeys));
  ASSERT_NE(slope, nullptr);
  XObject slopeType = nullptr;
  ASSERT_EQ(M(slope)->GetVType(slope, &slopeType), 0);
  ObjectRef own(slopeType);
  XObject effect = TextureEffectAllocate("slope");
  ASSERT_NE(effect, nullptr);
  XObject effectType = XObjectQuery(effect, GUIDLookup(VTYPE_IID_TEXT));
  ASSERT_NE(effectType, nullptr);
  const std::set<std::string> want = TypePackets(effectType), got = TypePackets(slopeType);
  XObjectRelease(effectType);
  XObjectRelease(effect);
  for (const std::string &p : want)
    EXPECT_TRUE(got.count(p)) << p;
  const float p[3] = {0.5f, 0.0f, 0.0f};
  EXPECT_EQ(Run(slope, p).outKind, 1u);
}

// A feature read at the sample: offsets {14} name element 2 of the values.
struct FeatureRun {
  SVPktPosition *pos;
  int32_t offsets[1] = {14};
  float values[3] = {9.0f, 9.0f, 0.0f};
  FeatureRun(GV *sample, float v) : pos(SVPositionPacket(sample)) {
    values[2] = v;
    pos->vmapOffset = offsets;
    pos->vmapValues = values;
  }
  ~FeatureRun() { pos->vmapOffset = nullptr, pos->vmapValues = nullptr; }
};

const char *const kUniqueOracle = R"(
import sys
import numpy as np
print(len(np.unique(np.array(sys.stdin.read().split(), dtype=float))))
)";

// The mesh-part identifier (and a particle identifier, for which no effect
// answers), the stretch and the twist features, and the texture particle
// identifier through its effect, each moved by the locator's offset and
// mapped through the gradients as numpy interpolates the keys; parts with
// one identifier share one colour, as many colours as numpy finds ids.
TEST_F(ProcGradient, VariationAndTensionMapTheirNumberThroughTheGradients) {
  const std::vector<float> ids = {0.01f, 0.135f, 0.135f, 0.26f, 0.635f, 0.635f, 0.385f, 0.01f};
  struct Case {
    const char *layer;
    int32_t type;
    bool effect;  // the number is the texture particle identifier
    float color[3], amount;
  };
  const Case cases[] = {
      {"variationTexture", 2, false, {0.5f, 0.5f, 0.5f}, 0.0f},
      {"variationTexture", 2, false, {0.9f, 0.2f, 0.4f}, 0.7f},
      {"variationTexture", 0, false, {0.5f, 0.5f, 0.5f}, 3.0f},
      {"variationTexture", 1, true, {0.0f, 0.1f, 1.0f}, 2.5f},
      {"tensionTexture", 0, false, {0.0f, 0.1f, 1.0f}, 2.5f},
      {"tensionTexture", 1, false, {0.9f, 0.2f, 0.4f}, 0.0f},
  };
  std::string in;
  for (const Case &c : cases) {
    const float l = 0.3f * c.color[0] + 0.59f * c.color[1] + 0.11f * c.color[2];
    std::vector<double> line = {((double)l - 0.5) * c.amount * 0.1, (double)ids.size()};
    line.insert(line.end(), ids.begin(), ids.end());
    AppendNumbers(&in, line.data(), line.size());
  }
  const std::vector<double> want = RunPythonOracle(kInterpOracle, in);
  ASSERT_EQ(want.size(), 5u * ids.size() * (sizeof cases / sizeof cases[0]));
  std::string idText;
  const std::vector<double> idValues(ids.begin(), ids.end());
  AppendNumbers(&idText, idValues.data(), idValues.size());
  const std::vector<double> unique = RunPythonOracle(kUniqueOracle, idText);
  ASSERT_EQ(unique.size(), 1u);
  SVPktTxtrLocator *loc = SVTxtrLocatorPacket(sample.get());
  const double *w = want.data();
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.layer << " type " << c.type << " amount " << c.amount);
    XObject e = Evaluator(KeyedLayer(c.layer, {{12, c.type}}, kKeys));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(M(e)->Opaque(e), 0);
    memcpy(loc->textureOffset, c.color, sizeof c.color);
    loc->textureOffsetAmp = c.amount;
    std::set<std::array<double, 3>> colours;
    for (float id : ids) {
      const float p[3] = {0.0f, 0.0f, 0.0f};
      SVPktTxtrOutput r;
      if (c.effect) {
        Input()->particleID = id;  // no features: only the effect can answer
        r = Run(e, p);
      } else {
        FeatureRun feature(sample.get(), id);
        r = Run(e, p);
      }
      EXPECT_EQ(r.outKind, 1u);
      const double got[5] = {r.outValue0, r.outColor0[0], r.outColor0[1], r.outColor0[2], r.outAlpha0};
      for (int k = 0; k < 5; k++)
        EXPECT_NEAR(got[k], w[k], 1e-6) << "id " << id << " output " << k;
      colours.insert({r.outColor0[0], r.outColor0[1], r.outColor0[2]});
      w += 5;
    }
    EXPECT_EQ((double)colours.size(), unique[0]);
  }
  loc->textureOffsetAmp = 0.0f;
}

// Without an offset table (a failed check), or with the feature missing
// from the mesh (-1), nothing is written; offsets without values read 0.
// The feature asked for and the vector type.
TEST_F(ProcGradient, VariationAndTensionAskForTheirFeature) {
  const struct {
    const char *layer;
    int32_t type;
    const char *feature;
  } rows[] = {{"variationTexture", 0, "partID"}, {"variationTexture", 1, "partID"},
              {"variationTexture", 2, "partID"}, {"variationTexture", 3, "partID"},
              {"tensionTexture", 0, "tension"},  {"tensionTexture", 1, "torsion"}};
  const int32_t missing[1] = {-1}, at[1] = {12};
  for (const auto &row : rows) {
    SCOPED_TRACE(testing::Message() << row.layer << " type " << row.type);
    XObject e = Evaluator(KeyedLayer(row.layer, {{12, row.type}}, kKeys));
    ASSERT_NE(e, nullptr);
    XObject f = XObjectQuery(e, GUIDLookup(TEXTUREVMAP_IID_TEXT));
    ASSERT_NE(f, nullptr);
    XObjectRelease(f);  // e keeps it
    const TextureVMapMethods *fm = (const TextureVMapMethods *)f->methods;
    EXPECT_EQ(fm->Count(e), 1);
    const char *name = nullptr;
    EXPECT_EQ(fm->Name(e, 0, &name), 0);
    EXPECT_STREQ(name, row.feature);
    EXPECT_NE(fm->Name(e, 1, &name), 0);
    EXPECT_EQ(fm->Type(e, 0), 0x20767274u);
    EXPECT_EQ(M(e)->Bind(e, nullptr, nullptr, nullptr, 0), 0);
    XObject type = nullptr;
    ASSERT_EQ(M(e)->GetVType(e, &type), 0);
    const std::set<std::string> packets = TypePackets(type);
    XObjectRelease(type);
    EXPECT_TRUE(packets.count("texture.input r") && packets.count("texture.output w") &&
                packets.count("sample.position r"));
    if (row.type == 1 || row.type == 3)
      continue;  // an effect supplies the number
    SVPktPosition *pos = SVPositionPacket(sample.get());
    const float p[3] = {0.0f, 0.0f, 0.0f};
    for (const int32_t *offsets : {(const int32_t *)nullptr, missing}) {
      pos->vmapOffset = offsets;
      SVPktTxtrOutput r = Run(e, p);
      EXPECT_EQ(r.outKind, 0u);
      EXPECT_EQ(r.outValue0 + r.outColor0[0] + r.outColor0[1] + r.outColor0[2], 0.0);
      EXPECT_EQ(r.outAlpha0, 1.0);
    }
    pos->vmapOffset = at;
    SVPktTxtrOutput r = Run(e, p);  // the gradients at 0
    pos->vmapOffset = nullptr;
    EXPECT_EQ(r.outKind, 1u);
    EXPECT_FLOAT_EQ((float)r.outValue0, 0.2f);
    EXPECT_FLOAT_EQ((float)r.outColor0[0], 1.0f);
    EXPECT_FLOAT_EQ((float)r.outAlpha0, 1.0f);
  }
}

// Per case the form (1 colour, 0 value) and n, then the value, red, green, blue and alpha keys (a count,
// then input, output pairs).  Per case: start, range, then the 4 n samples
// (the colour form samples red, green, blue, alpha; the value form value
// three times and alpha), over the union of the set's key spans, in single
// precision as the strip steps.
const char *const kStripOracle = R"(
import sys
import numpy as np
f32 = np.float32
out = []
for line in sys.stdin.read().strip().split('\n'):
    a = line.split()
    form, n, i = float(a[0]), int(float(a[1])), 2
    keys = []
    for g in range(5):
        c = int(float(a[i])); i += 1
        keys.append([(float(a[i + 2 * k]), float(a[i + 2 * k + 1])) for k in range(c)]); i += 2 * c
    slots = [keys[1], keys[2], keys[3], keys[4]] if form else [keys[0]] * 3 + [keys[4]]
    lo, hi = f32(33600000.0), f32(-33600000.0)
    for ks in slots:
        if ks:
            lo = f32(min(float(lo), min(k[0] for k in ks)))
            hi = f32(max(float(hi), max(k[0] for k in ks)))
    span = f32(hi - lo)
    if not span > 0:
        lo, span = f32(0), f32(0)
    out += [float(lo), float(span)]
    step, f = (f32(1) / f32(n) if n else f32(0)), f32(0)
    for s in range(n):
        x = float(f32(f * span) + lo)
        out += [float(np.interp(x, [k[0] for k in ks], [k[1] for k in ks])) for ks in slots]
        f = f32(f + step)
print(' '.join(repr(t) for t in out))
)";

// Strips over the span of the set's keys: keys at 0.2 and 0.8 sampled four
// times from 0.2 by 0.15; the union of four spans; the value form ignoring
// the colour keys; one shared key (no span: start 0, range 0, the gradients'
// value at 0).  No samples still reports range and start.
TEST_F(ProcGradient, StripsSampleTheGradientsOverTheirKeys) {
  using Keys = std::vector<std::vector<std::pair<double, double>>>;
  struct Case {
    bool color;
    int32_t n;
    Keys keys;
    float start, range;  // as the strip reports them
  };
  const Case cases[] = {
      {true, 4, {{}, {{0.2, 0.0}, {0.8, 1.0}}, {{0.2, 1.0}, {0.8, 0.5}}, {{0.2, 0.3}, {0.8, 0.9}}, {{0.2, 1.0}, {0.8, 0.0}}},
       0.2f, 0.8f - 0.2f},
      {true, 7, {{{5.0, 1.0}, {9.0, 0.0}}, {{-0.5, 0.1}, {0.25, 0.9}}, {{0.1, 0.2}, {1.5, 0.7}}, {{0.3, 0.3}}, {{0.0, 1.0}, {0.8, 0.25}}},
       -0.5f, 2.0f},
      {false, 5, {{{-1.0, 0.0}, {0.5, 1.0}, {2.0, 0.5}}, {{10.0, 1.0}, {20.0, 0.0}}, {{10.0, 1.0}}, {{-30.0, 1.0}}, {{0.5, 0.2}, {3.0, 1.0}}},
       -1.0f, 4.0f},
      {true, 3, {{}, {{0.4, 0.6}}, {{0.4, 0.1}}, {{0.4, 0.9}}, {{0.4, 0.5}}}, 0.0f, 0.0f},
      {false, 3, {{{0.4, 0.6}}, {{0.0, 1.0}, {1.0, 0.0}}, {}, {}, {{0.4, 0.3}}}, 0.0f, 0.0f},
      {true, 0, {{}, {{0.2, 0.0}, {0.8, 1.0}}, {{0.2, 1.0}}, {{0.2, 0.3}}, {{0.2, 1.0}}}, 0.2f, 0.8f - 0.2f},
  };
  std::string in;
  for (const Case &c : cases) {
    std::vector<double> line = {c.color ? 1.0 : 0.0, (double)c.n};
    for (const auto &g : c.keys) {
      line.push_back((double)g.size());
      for (const auto &[t, v] : g)
        line.insert(line.end(), {t, v});
    }
    AppendNumbers(&in, line.data(), line.size());
  }
  const std::vector<double> want = RunPythonOracle(kStripOracle, in);
  size_t size = 0;
  for (const Case &c : cases)
    size += 2 + 4 * (size_t)c.n;
  ASSERT_EQ(want.size(), size);
  const double *w = want.data();
  int index = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(index++);
    XObject e = Evaluator(GradientLayer("tst.x1", c.keys));
    ASSERT_NE(e, nullptr);
    std::vector<float> strip(4 * (size_t)c.n + 4, -7.0f);  // four past the end stay untouched
    float range = -7.0f, start = -7.0f;
    ASSERT_EQ((c.color ? Gradient_AGLRenderColor : Gradient_AGLRenderValue)(e, c.n, strip.data(), &range, &start), 0);
    EXPECT_FLOAT_EQ(start, c.start);
    EXPECT_FLOAT_EQ(range, c.range);
    EXPECT_EQ(start, (float)w[0]);
    EXPECT_EQ(range, (float)w[1]);
    for (int32_t i = 0; i < 4 * c.n; i++)
      EXPECT_NEAR(strip[i], w[2 + i], 1e-6) << "sample " << i / 4 << " slot " << i % 4;
    for (size_t i = 4 * (size_t)c.n; i < strip.size(); i++)
      EXPECT_EQ(strip[i], -7.0f);
    w += 2 + 4 * c.n;
  }
}

// The input-parameter text; a layer without gradients draws its channels'
// defaults (1) with range 0 and start 0;
// an object that is not a gradient evaluator (another layer's, a null one)
// or a missing output answers 0x80000003 and writes nothing.
TEST_F(ProcGradient, StripsReadOnlyGradientEvaluators) {
  XObject e = Evaluator(GradientLayer("tst.x3", kKeys));
  ASSERT_NE(e, nullptr);
  const char *name = nullptr;
  ASSERT_EQ(Gradient_GetTypeName(e, &name), 0);
  EXPECT_STREQ(name, "tst.x3");
  XObject bare = Evaluator(Layer("gradient", {}));
  ASSERT_NE(bare, nullptr);
  for (auto render : {Gradient_AGLRenderColor, Gradient_AGLRenderValue}) {
    float strip[8], range = -7.0f, start = -7.0f;
    std::fill(strip, strip + 8, -7.0f);
    ASSERT_EQ(render(bare, 2, strip, &range, &start), 0);
    EXPECT_EQ(range, 0.0f);
    EXPECT_EQ(start, 0.0f);
    for (float v : strip)
      EXPECT_EQ(v, 1.0f);
  }
  XObject dots = Evaluator(Layer("dots", {}));
  ASSERT_NE(dots, nullptr);
  for (XObject other : {dots, (XObject) nullptr}) {
    name = "untouched";
    EXPECT_EQ(Gradient_GetTypeName(other, &name), (KxResult)0x80000003u);
    EXPECT_STREQ(name, "untouched");
    for (auto render : {Gradient_AGLRenderColor, Gradient_AGLRenderValue}) {
      float strip[4] = {-7.0f, -7.0f, -7.0f, -7.0f}, range = -7.0f, start = -7.0f;
      EXPECT_EQ(render(other, 1, strip, &range, &start), (KxResult)0x80000003u);
      EXPECT_EQ(range + start + strip[0] + strip[1] + strip[2] + strip[3], -42.0f);
    }
  }
  EXPECT_EQ(Gradient_GetTypeName(e, nullptr), (KxResult)0x80000003u);
  float range = -7.0f, start = -7.0f;
  EXPECT_EQ(Gradient_AGLRenderColor(e, 1, nullptr, &range, &start), (KxResult)0x80000003u);
  EXPECT_EQ(Gradient_AGLRenderValue(e, 0, nullptr, nullptr, &start), (KxResult)0x80000003u);
  EXPECT_EQ(range + start, -14.0f);
}

// The class is named once whatever the count; the count goes back down.
TEST(ExternalRender, StartsCountedAndNamesTheClass) {
  ASSERT_EQ(Catch([] {
              EXPECT_EQ(ExternalRenderStartup(), 1);
              EXPECT_EQ(ExternalRenderStartup(), 1);
            }),
            0);
  const GUID *cls = GUIDClass("externalrender");
  ASSERT_NE(cls, nullptr);
  EXPECT_EQ(cls, GUIDLookup("4D764AD2-E3B8-4689-93E0-613107E044B8"));
  EXPECT_EQ(GUIDClassPtr(cls), cls);
  ExternalRenderShutdown();
  ExternalRenderShutdown();
  ExternalRenderShutdown();  // below zero does nothing
  ASSERT_EQ(Catch([] { EXPECT_EQ(ExternalRenderStartup(), 1); }), 0);
  EXPECT_EQ(GUIDClass("externalrender"), cls);
  ExternalRenderShutdown();
}

}  // namespace
