// Layer values: blending a layer's texture value into an effect value
// against a numpy compositor on the W3C Compositing and Blending formulas
// (the modes it has) and the reoriented normal blend of Barre-Brisebois and
// Hill (2012), one value at a time and as whole stacks of "constant" layers
// (masks and groups among them) run by layered shaders; the shade
// inspector's store, alone and with render threads recording together; the
// effect-shade evaluator on hand-made effects.
#include <math.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/config.h>
#include <talmor/shade.h>
#include <talmor/shdr.h>
#include <talmor/svpacket.h>
#include <talmor/tblx.h>

#include "faultinject.h"
#include "pyoracle.h"
#include "shadetest.h"
#include "svectest.h"
#include "tblxtest.h"

namespace {

// The render scene's units stay up for the whole program: the stacks run
// through its layered shaders.
::testing::Environment *const gEnv = AddStartedEnvironment(StartTableauProgram, StopTableauProgram, true);

// ---- Blending -------------------------------------------------------------------------------------

SVPktTxtrValue Value(double v, double a, double r, double g, double b) {
  SVPktTxtrValue t;
  t.texValue = v, t.texAlpha = a, t.texColor[0] = r, t.texColor[1] = g, t.texColor[2] = b;
  return t;
}

// Input per case: mode, opacity, colour flag, the texture value (value,
// alpha, colour) and the target (four floats).  Output per case: the four
// target floats after blending.  The modes the W3C text defines take its
// formulas (soft light only where they agree with the layer table: above a
// backdrop of 1/4 or below a source of 1/2); the others follow the layer
// table.  The last number counts the cases where the W3C form was used.
// The functions: blend(m, o, colour, value, alpha, colour triple, target)
// gives the four target floats after one layer value is blended in.
const char *kBlendFuncs = R"PY(
import sys
import numpy as np
f32 = np.float32
w3c_used = 0

def w3c(m, cs, cb):
    # B(cb, cs) of the W3C text, or None where it has no such mode.
    if m == 0: return cs
    if m == 3: return abs(cb - cs)
    if m == 6: return cb * cs
    if m == 7: return cb + cs - cb * cs
    def hard(cb, cs):
        return cb * 2 * cs if cs <= 0.5 else cb + (2 * cs - 1) - cb * (2 * cs - 1)
    if m == 8: return hard(cs, cb)           # overlay: hard light with the layers swapped
    if m == 9 and (cs <= 0.5 or cb > 0.25):
        if cs <= 0.5: return cb - (1 - 2 * cs) * cb * (1 - cb)
        return cb + (2 * cs - 1) * (np.sqrt(cb) - cb)
    if m == 10: return hard(cb, cs)
    if m == 11: return min(cb, cs)
    if m == 12: return max(cb, cs)
    if m == 13:
        if cb == 0: return 0.0
        if cs == 1: return 1.0
        return min(1.0, cb / (1 - cs))
    if m == 14:
        if cb == 1: return 1.0
        if cs == 0: return 0.0
        return 1 - min(1.0, (1 - cb) / cs)
    return None

def table(m, t, b):
    if m == 1: return t + b
    if m == 2: return b - t
    if m in (4, 18): return np.sqrt(abs(t * b))
    if m == 5: return ((t + 1) / (b + 1) - 0.5) / 1.5
    if m == 9:
        if t < 0.5: return (2 * t + (1 - 2 * t) * b) * b
        return 0.0 if b < 0 else (2 * t - 1) * np.sqrt(b) + 2 * (1 - min(t, 1)) * b
    if m == 15: return 1 - 2 * (1 - t) * (1 - b)
    return 0.0

def inside(x): return 0 <= x <= 1

def rnm(base, layer, o):
    # Reoriented normal mapping (Barre-Brisebois and Hill): the detail
    # normal weakened towards (0, 0, 1) by the opacity, onto the base.
    n2 = 2 * np.array(layer, dtype=f32) - 1
    n2 = np.array([n2[0] * o, n2[1] * o, (1 - o) + n2[2] * o], dtype=f32)
    q = float(np.dot(n2, n2))
    n2 = n2 / np.sqrt(q) if q > 0 else np.array([0, 0, 1], dtype=f32)
    n1 = 2 * np.array(base, dtype=f32) - 1
    q = float(np.dot(n1, n1))
    n1 = n1 / np.sqrt(q) if q > 0 else np.array([0, 0, 1], dtype=f32)
    t = n1 + np.array([0, 0, 1], dtype=f32)
    u = n2 * np.array([-1, -1, 1], dtype=f32)
    r = t * np.dot(t, u) / t[2] - u if t[2] != 0 else np.zeros(3)
    r[2] = max(r[2], 0)
    q = float(np.dot(r, r))
    return list(base) if not q > 0 else list(0.5 * r / np.sqrt(q) + 0.5)

def blend(m, o, colour, val, a, col, tgt):
    global w3c_used
    tgt = [float(f32(x)) for x in tgt]
    if m == 0 and a == 1 and o == 1:
        return [col[0], col[1], col[2], 1.0] if colour else [val] + tgt[1:]
    w = a * o
    res = list(tgt)
    if colour and m == 18:
        res[:3] = rnm(tgt[:3], col, o)
    else:
        chans = [(col[i], i) for i in range(3)] if colour else [(val, 0)]
        for t, i in chans:
            b = tgt[i]
            x = w3c(m, t, b) if (inside(t) and inside(b)) else None
            if x is None: x = table(m, t, b) if m not in (0, 3, 6, 7, 8, 10, 11, 12, 13, 14) else None
            else: w3c_used += 1
            if x is None:  # outside [0, 1]: the layer table's own form
                x = {0: t, 3: abs(b - t), 6: t * b, 7: 1 - (1 - t) * (1 - b),
                     11: min(t, b), 12: max(t, b)}.get(m)
                if x is None:
                    if m == 8: x = 2*t*b if 2*b < 1 else (1.0 if b >= 1 or t >= 1 else 1 - 2*(1-b)*(1-t))
                    if m == 10: x = 2*t*b if 2*t < 1 else (1.0 if t >= 1 or b >= 1 else 1 - 2*(1-t)*(1-b))
                    if m == 13: x = 1.0 if b >= 1 else 0.0 if b == 0 else 1.0 if t >= 1 else min(b/(1-t), 1.0)
                    if m == 14: x = 1.0 if b >= 1 else 0.0 if t == 0 else max(1 - (1-b)/t, 0.0)
            res[i] = b * (1 - w) + x * w
    if colour:
        res[3] = 1 - (1 - tgt[3]) * (1 - w)
    return res
)PY";

const std::string kBlendOracle = std::string(kBlendFuncs) + R"PY(
v = [float(x) for x in sys.stdin.read().split()]
n = int(v[0]); rows = np.array(v[1:], dtype=np.float64).reshape(n, 12)
for row in rows:
    r = blend(int(row[0]), row[1], int(row[2]), row[3], row[4], row[5:8], row[8:12])
    print(' '.join('%.9g' % x for x in r))
print(w3c_used)
)PY";

struct BlendCase {
  int32_t mode;
  double opacity;
  int32_t colour;
  SVPktTxtrValue value;
  float target[4];
};

TEST(ShadeValueBlend, EveryModeMatchesTheCompositor) {
  std::mt19937 rng(66);
  std::uniform_real_distribution<double> unit(0.0, 1.0), wide(-0.25, 1.25);
  std::vector<BlendCase> cases;
  const double kAlphas[] = {1.0, 0.5, 0.0}, kOpacities[] = {1.0, 0.3};
  for (int32_t mode = 0; mode <= 19; mode++)
    for (double a : kAlphas)
      for (double o : kOpacities)
        for (int32_t colour = 0; colour <= 1; colour++)
          for (int k = 0; k < 12; k++) {
            auto draw = [&] { return k < 8 ? unit(rng) : wide(rng); };  // some outside [0, 1]
            BlendCase c{mode, o, colour, Value(draw(), a, draw(), draw(), draw()),
                        {(float)draw(), (float)draw(), (float)draw(), (float)unit(rng)}};
            if (k == 0)  // the edges the modes special-case
              c.target[0] = 0.0f, c.value.texValue = c.value.texColor[0] = 1.0;
            cases.push_back(c);
          }
  std::string input = std::to_string(cases.size());
  for (const BlendCase &c : cases) {
    double row[12] = {(double)c.mode, c.opacity, (double)c.colour, c.value.texValue, c.value.texAlpha,
                      c.value.texColor[0], c.value.texColor[1], c.value.texColor[2],
                      c.target[0], c.target[1], c.target[2], c.target[3]};
    input += ' ';
    AppendNumbers(&input, row, 12);
  }
  std::vector<double> want = RunPythonOracle(kBlendOracle.c_str(), input);
  ASSERT_EQ(want.size(), cases.size() * 4 + 1);
  EXPECT_GT(want.back(), 1000) << "the W3C forms should decide most cases";
  int bad = 0;
  for (size_t i = 0; i < cases.size(); i++) {
    BlendCase c = cases[i];
    TextureLayerBlendValue(&c.value, c.target, c.colour, c.mode, c.opacity);
    for (int j = 0; j < (c.colour ? 4 : 1); j++) {
      if (!(fabs(c.target[j] - want[i * 4 + j]) <= 1e-5) && bad++ < 10) {
        ADD_FAILURE() << "mode " << c.mode << " opacity " << c.opacity << " alpha "
                      << c.value.texAlpha << " colour " << c.colour << " channel " << j << ": "
                      << c.target[j] << " want " << want[i * 4 + j];
      }
    }
    if (!c.colour) {
      EXPECT_EQ(c.target[1], cases[i].target[1]) << "a scalar blend touched the next float";
    }
  }
  EXPECT_EQ(bad, 0);
}

TEST(ShadeValueBlend, HandWorkedValues) {
  struct Row {
    int32_t mode;
    double value, alpha, opacity;
    float target, want;
  } rows[] = {
      {6, 0.5, 1.0, 1.0, 0.8f, 0.4f},              // multiply
      {0, 1.7, 1.0, 1.0, 0.2f, 1.7f},              // normal copies, also outside [0, 1]
      {0, 0.6, 0.5, 1.0, 0.2f, 0.4f},              // alpha 0.5 mixes half-way
      {0, 0.6, 1.0, 0.5, 0.2f, 0.4f},              // and so does opacity 0.5
      {13, 0.7, 1.0, 1.0, 0.0f, 0.0f},             // colour dodge over 0
      {5, 0.0, 1.0, 1.0, 0.0f, (float)(1.0 / 3)},  // divide: no zero case
      {5, 0.4, 1.0, 1.0, 0.4f, (float)(1.0 / 3)},
      {9, 1.5, 1.0, 1.0, 0.25f, 1.0f},             // soft light clamps the layer's 1.5 to 1
  };
  for (const Row &r : rows) {
    SVPktTxtrValue v = Value(r.value, r.alpha, 0, 0, 0);
    float t[4] = {r.target, -9.0f, -9.0f, -9.0f};
    TextureLayerBlendValue(&v, t, 0, r.mode, r.opacity);
    EXPECT_NEAR(t[0], r.want, 1e-6) << "mode " << r.mode;
    EXPECT_EQ(t[1], -9.0f);
  }
  // A colour blend raises alpha 0 to the weight and keeps alpha 1.
  SVPktTxtrValue v = Value(0, 0.5, 0.2, 0.4, 0.6);
  float zero[4] = {0, 0, 0, 0}, one[4] = {0, 0, 0, 1};
  TextureLayerBlendValue(&v, zero, 1, 1, 0.8);
  TextureLayerBlendValue(&v, one, 1, 1, 0.8);
  EXPECT_NEAR(zero[3], 0.4, 1e-6);
  EXPECT_EQ(one[3], 1.0f);
  TextureLayerBlendValue(nullptr, one, 1, 0, 1.0);  // nothing to blend: nothing happens
  EXPECT_EQ(one[3], 1.0f);
}

// ---- Whole stacks -----------------------------------------------------------------------------------

// A stack is run from its first step on.  Steps (13 numbers each): kind (0
// a layer, 1 a "layerMask" layer masking the next layer, 2 a group begins,
// 3 it ends), colour flag, mode, opacity, invert, value, colour (three),
// and for a group its opacity, blend mode (0 normal or 6 multiply, of the
// packet blend), sub-mask flag and "groupMask" value (-1: no such layer).
// Input: the stack count, then per stack the starting diffAmount and
// diffColor, the step count and the steps.  Output per stack: diffAmount
// and diffColor after the stack.  A group shades its layers as one layer:
// its opacity is scaled by its group-mask layer's value when it has one
// (the mask pass), and once more with the sub-mask; the result is mixed
// over the values below by the packet blend.
const std::string kStackOracle = std::string(kBlendFuncs) + R"PY(
v = [float(x) for x in sys.stdin.read().split()]
pos = 0
def take(n):
    global pos
    r = v[pos:pos + n]; pos += n
    return r
def packet(m, a, b, t):
    x = b if m == 0 else a * b
    return float(f32(a + (x - a) * t))
(n,) = take(1)
for _ in range(int(n)):
    val, r, g, b, count = take(5)
    val = float(f32(val)); col = [float(f32(x)) for x in (r, g, b)] + [1.0]
    pending, groups = None, []
    for _ in range(int(count)):
        kind, colour, m, o, inv, t, cr, cg, cb, go, gm, sub, gmask = take(13)
        kind, m, colour = int(kind), int(m), int(colour)
        if kind == 2:
            groups.append((val, list(col), go, int(gm), int(sub), gmask)); continue
        if kind == 3:
            bval, bcol, go, gm, sub, gmask = groups.pop()
            keep = float(f32(gmask)) if gmask >= 0 else (0.0 if sub else 1.0)
            og = keep * go if gmask >= 0 else go
            if og <= 0:
                val, col = bval, bcol; continue
            if sub: og *= keep
            if og != 1 or gm != 0:
                val = packet(gm, bval, val, og)
                col = [packet(gm, bcol[k], col[k], og) for k in range(3)] + [col[3]]
            continue
        w = o
        if kind == 0 and pending is not None:
            w, pending = w * pending, None
        if w == 0: continue
        if inv: t, cr, cg, cb = 1 - t, 1 - cr, 1 - cg, 1 - cb
        if kind == 1:
            pending = float(f32(blend(m, w, 0, t, 1.0, [0, 0, 0], [1.0, 0, 0, 0])[0])); continue
        if colour:
            col = [float(f32(x)) for x in blend(m, w, 1, 0.0, 1.0, [cr, cg, cb], col)]
        else:
            val = float(f32(blend(m, w, 0, t, 1.0, [0, 0, 0], [val, 0, 0, 0])[0]))
    print('%.9g %.9g %.9g %.9g' % (val, col[0], col[1], col[2]))
)PY";

struct StackStep {
  int kind, colour, mode;
  double opacity;
  int invert;
  double value, r, g, b;
  double groupOpacity;
  int groupMode, subMask;
  double groupMask;
};

MeshBin *const kStackBin = reinterpret_cast<MeshBin *>(0x2000);

// Layered shaders run a layer's object with the pass its Bind gave.
void RunLayer(void *data, GV *sample, int32_t value) {
  XObject o = static_cast<XObject>(data);
  ((const TextureEvalMethods *)o->methods)->Evaluate(o, nullptr, sample, value);
}
int32_t BindLayer(void *data, XObject wanted, void *context) {
  XObject o = static_cast<XObject>(data);
  const TextureEvalMethods *m = (const TextureEvalMethods *)o->methods;
  return m->Bind ? m->Bind(o, wanted, (const char *)context, kStackBin, 0) : 0;
}
const LShaderLayerFuncs kLayerCall = {nullptr, RunLayer, nullptr, BindLayer, nullptr, nullptr};

class ShadeStack : public ShadeSceneTest {
 protected:
  void SetUp() override {
    ShadeSceneTest::SetUp();
    ConfigMasterEnable();
    Settle();
  }
  void TearDown() override {
    for (XObject s : shaders)
      XObjectRelease(s);
    if (eval)
      CineEvalDestroy(eval);
    ShadeSceneTest::TearDown();
  }
  CineItem *Layer(CineItem *parent, const char *effect, double opacity, int mode, int invert, double value,
                  double r = 0, double g = 0, double b = 0) {
    CineItem *item = Make(CineLookupType("constant"), parent);
    CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
    EXPECT_EQ(InBlock([&] {
                CineActionSetValue(setup, item, TLAYER_CHAN_OPACITY, opacity, 0.0, 0);
                CineActionSetValue(setup, item, TLAYER_CHAN_BLEND, mode, 0.0, 0);
                CineActionSetValue(setup, item, TLAYER_CHAN_INVERT, invert, 0.0, 0);
                const double v[4] = {value, r, g, b};
                for (int k = 0; k < 4; k++)
                  CineActionSetValue(setup, item, TLAYER_CHAN_FIRST + k, v[k], 0.0, 0);
              }),
              0);
    SetEffect(item, effect);
    return item;
  }
  CineItem *Group(CineItem *parent, const StackStep &s) {
    CineItem *group = Make(CineLookupType("mask"), parent);
    CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
    EXPECT_EQ(InBlock([&] {
                CineActionSetValue(setup, group, TLAYER_CHAN_OPACITY, s.groupOpacity, 0.0, 0);
                CineActionSetValue(setup, group, TLAYER_CHAN_BLEND, s.groupMode, 0.0, 0);
                CineActionSetValue(setup, group, TGROUP_CHAN_SUBMASK, s.subMask, 0.0, 0);
              }),
              0);
    SetEffect(group, "diffAmount");
    return group;
  }
  XObject Filter(CineItem *item) { return (XObject)CineEvalChannelVal(eval, item, TLAYER_CHAN_FILTER); }
  // A layered shader of the items' objects, the first item run first.
  XObject Shader(const std::vector<CineItem *> &items) {
    XObject shader = nullptr;
    EXPECT_EQ(Catch([&] {
                shader = LShaderAllocate("sample", nullptr, nullptr, kStackBin);
                for (size_t i = 0; i < items.size(); i++) {
                  XObject o = Filter(items[i]), type = nullptr;
                  ASSERT_NE(o, nullptr) << i;
                  LShaderAddLayer(shader, 1000 - (int32_t)i, &kLayerCall, "layer", 0, o);
                  ((const TextureEvalMethods *)o->methods)->GetVType(o, &type);
                  LShaderMergeVType(shader, type);
                  XObjectRelease(type);
                }
              }),
              0);
    shaders.push_back(shader);
    return shader;
  }
  CineEval *eval = nullptr;
  std::vector<XObject> shaders;
};

TEST_F(ShadeStack, StacksCompositeAsTheCompositorSays) {
  std::mt19937 rng(6601);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const double kOpacities[] = {1.0, 0.6, 0.25, 0.0};
  struct Stack {
    double value, colour[3];
    std::vector<StackStep> steps;
    std::vector<CineItem *> top;  // the folder's layers in order
    std::vector<std::pair<CineItem *, std::vector<CineItem *>>> groups;
  };
  std::vector<Stack> stacks(24);
  int modesSeen[19] = {};
  for (size_t k = 0; k < stacks.size(); k++) {
    Stack &st = stacks[k];
    st.value = unit(rng);
    for (double &c : st.colour)
      c = unit(rng);
    CineItem *folder = Make(CineLookupType("shaderFolder"));
    auto layerStep = [&](int kind, int colour) {
      StackStep s = {kind, colour, pick(0, 18), kOpacities[pick(0, 3)], pick(0, 3) == 0, unit(rng),
                     unit(rng), unit(rng), unit(rng), 0, 0, 0, -1};
      if (kind == 1)
        s.mode = 0, s.colour = 0;
      modesSeen[s.mode]++;
      return s;
    };
    const int n = pick(3, 7), groupAt = k % 3 == 2 ? -1 : pick(0, n);
    for (int i = 0; i <= n; i++) {
      if (i == groupAt) {
        StackStep g = {2, 0, 0, 0, 0, 0, 0, 0, 0, kOpacities[pick(0, 2)], pick(0, 1) ? 6 : 0, pick(0, 1),
                       pick(0, 1) ? unit(rng) : -1.0};
        st.steps.push_back(g);
        CineItem *group = Group(folder, g);
        std::vector<CineItem *> inner;
        if (g.groupMask >= 0)
          inner.push_back(Layer(group, "groupMask", 1.0, 0, 0, g.groupMask));
        for (int j = 0; j < 2; j++) {
          StackStep s = layerStep(0, 0);
          st.steps.push_back(s);
          inner.push_back(Layer(group, "diffAmount", s.opacity, s.mode, s.invert, s.value));
        }
        st.steps.push_back({3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1});
        st.top.push_back(group);
        st.groups.push_back({group, inner});
        continue;
      }
      if (i == n)
        break;
      // A mask before a plain layer now and then (never just before a group).
      if (i + 1 < n && i + 1 != groupAt && pick(0, 3) == 0) {
        StackStep m = layerStep(1, 0);
        st.steps.push_back(m);
        st.top.push_back(Layer(folder, "layerMask", m.opacity, m.mode, m.invert, m.value));
      }
      StackStep s = layerStep(0, pick(0, 1));
      st.steps.push_back(s);
      st.top.push_back(Layer(folder, s.colour ? "diffColor" : "diffAmount", s.opacity, s.mode, s.invert,
                             s.value, s.r, s.g, s.b));
    }
  }
  eval = CineEvalCreate(scene);
  CineEvalSetAction(eval, CineActionGetDefault(scene, CINE_ACTION_EDIT));
  ASSERT_EQ(CinemaEvaluate(eval), 0);

  std::vector<double> input = {(double)stacks.size()};
  std::vector<float> got;
  for (Stack &st : stacks) {
    // A group's inner shader, set for the key its Bind then finds (one group a stack).
    for (auto &[group, inner] : st.groups) {
      XObject g = Filter(group);
      ASSERT_NE(g, nullptr);
      EXPECT_STREQ(XObjectType(g), "sfilt.txtrGroup");
      XObject innerShader = Shader(inner);
      TextureGroupSetBuildContext(nullptr, 1, group);
      ASSERT_EQ(TextureGroupSetShader(g, kStackBin, 0, innerShader), 0);
    }
    // The pass writes the material parameters (and the masks the groups keep).
    ObjectRef pass = MakeType("sample", {{"sample.parms", VTYPE_WRITE}, {"sample.mask", VTYPE_WRITE}});
    XObject outer = Shader(st.top), slice = nullptr;
    ASSERT_EQ(TBX_CALL(TBXSHADER, TbxShader, outer, Slice)(outer, pass.get(), (void *)"surface", &slice), 0);
    GVRef v;
    ASSERT_EQ(Catch([&] { v.reset(GVCreate("sample", RenderSampleVType(), 0)); }), 0);
    SVPktParms *parms = SVParmsPacket(v.get());
    parms->diffAmount = (float)st.value;
    for (int c = 0; c < 3; c++)
      parms->diffColor[c] = (float)st.colour[c];
    TBX_CALL(TBXSLICE, TbxSlice, slice, Evaluate)(slice, v.get());
    XObjectRelease(slice);
    got.insert(got.end(), {parms->diffAmount, parms->diffColor[0], parms->diffColor[1], parms->diffColor[2]});
    input.insert(input.end(), {st.value, st.colour[0], st.colour[1], st.colour[2], (double)st.steps.size()});
    for (const StackStep &s : st.steps)
      input.insert(input.end(), {(double)s.kind, (double)s.colour, (double)s.mode, s.opacity, (double)s.invert,
                                 s.value, s.r, s.g, s.b, s.groupOpacity, (double)s.groupMode, (double)s.subMask,
                                 s.groupMask});
  }
  for (int m = 0; m <= 18; m++)
    EXPECT_GT(modesSeen[m], 0) << "mode " << m << " was never drawn";
  std::string text;
  AppendNumbers(&text, input.data(), input.size());
  const std::vector<double> want = RunPythonOracle(kStackOracle.c_str(), text);
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < got.size(); i++)
    EXPECT_NEAR(got[i], want[i], 1e-5) << "stack " << i / 4 << " value " << i % 4;
}

TEST_F(ShadeStack, ALayerOfOpacityZeroLeavesEverySampleByteAlone) {
  CineItem *item = Layer(nullptr, "diffAmount", 0.0, 6, 1, 0.5);
  eval = CineEvalCreate(scene);
  CineEvalSetAction(eval, CineActionGetDefault(scene, CINE_ACTION_EDIT));
  ASSERT_EQ(CinemaEvaluate(eval), 0);
  XObject o = Filter(item);
  ASSERT_NE(o, nullptr);
  GVRef v;
  ASSERT_EQ(Catch([&] { v.reset(GVCreate("sample", RenderSampleVType(), 0)); }), 0);
  const int32_t size = VTypeSize(RenderSampleVType());
  ASSERT_GT(size, 0);
  unsigned char *block = (unsigned char *)GVPacketBlock(v.get());
  for (int32_t i = 0; i < size; i++)
    block[i] = (unsigned char)(i * 7 + 3);
  std::vector<unsigned char> before(block, block + size);
  RunLayer(o, v.get(), 0);
  EXPECT_EQ(memcmp(before.data(), block, size), 0);
}

// ---- The shade inspector -----------------------------------------------------------------------

class ShadeInspectorTest : public ShadeSceneTest {
 protected:
  void SetUp() override {
    ShadeSceneTest::SetUp();
    ShadeInspectorEnable(1);
  }
  void TearDown() override {
    ShadeInspectorSetItem(nullptr, 0, 0);
    ShadeInspectorClear();
    ShadeInspectorEnable(0);
    ShadeSceneTest::TearDown();
  }
  // Items are keys only: the store never reads them.
  static CineItem *Key(uintptr_t address) { return reinterpret_cast<CineItem *>(address); }
};

std::vector<uintptr_t> Enumerated(int32_t slot, int32_t *count) {
  std::vector<uintptr_t> seen;
  *count = ShadeInspectorEnumerateItems(
      slot,
      [](void *data, CineItem *item, const ShadeInspectorRecord *) {
        static_cast<std::vector<uintptr_t> *>(data)->push_back(reinterpret_cast<uintptr_t>(item));
      },
      &seen);
  return seen;
}

TEST_F(ShadeInspectorTest, RecordsPerItemAndSlotInAddressOrder) {
  ASSERT_GE(ShadeInspectorSlotCount(), 1);
  // The last two share their low 32 bits and the first has the high bit
  // of them set: only the whole address keeps them apart and in order.
  const uintptr_t keys[] = {0x80000010u, 0x300000020u, 0x100000040u, 0x200000040u};
  const double v1[5] = {0.25, 9, 0.5, 0.75, 1.0}, v2[5] = {0.5, 8, 1, 1, 1};
  ASSERT_EQ(Catch([&] {
              for (uintptr_t k : keys)
                ShadeInspectorSetValue(Key(k), 0, 1, v1, 0.5);
              ShadeInspectorSetValue(Key(keys[1]), 0, 2, v2, 0.25);  // replaces the first
              ShadeInspectorAddValue(Key(keys[2]), 0, 3, v2, 0.125);  // adds words 0, 2, 3, 4
            }),
            0);
  int32_t count = 0;
  EXPECT_EQ(Enumerated(0, &count),
            (std::vector<uintptr_t>{0x80000010u, 0x100000040u, 0x200000040u, 0x300000020u}));
  EXPECT_EQ(count, 4);

  int32_t kind = 0;
  double got[5], extra = 0;
  ASSERT_EQ(ShadeInspectorGetValue(Key(keys[1]), 0, &kind, got, &extra), 1);
  EXPECT_EQ(kind, 2);
  EXPECT_EQ(extra, 0.25);
  EXPECT_EQ(std::vector<double>(got, got + 5), std::vector<double>(v2, v2 + 5));
  ASSERT_EQ(ShadeInspectorGetValue(Key(keys[2]), 0, &kind, got, &extra), 1);
  EXPECT_EQ(std::vector<double>(got, got + 5), (std::vector<double>{0.75, 9, 1.5, 1.75, 2.0}));
  EXPECT_EQ(kind, 3);
  EXPECT_EQ(ShadeInspectorGetValue(Key(0x999), 0, &kind, got, &extra), 0);  // no record

  // Off: nothing is read; clearing empties every list.
  ShadeInspectorEnable(0);
  EXPECT_EQ(ShadeInspectorGetValue(Key(keys[1]), 0, &kind, got, &extra), 0);
  ShadeInspectorEnable(1);
  ShadeInspectorClear();
  EXPECT_TRUE(Enumerated(0, &count).empty());
  EXPECT_EQ(count, 0);
}

TEST_F(ShadeInspectorTest, AnInspectedItemTakesTheFixedRecordOnly) {
  const double v[5] = {0.5, 0, 0.1, 0.2, 0.3};
  ShadeInspectorSetItem(Key(0x1000), 0, 1);
  ASSERT_EQ(Catch([&] {
              ShadeInspectorSetValue(Key(0x2000), 0, 0, v, 1.0);  // another item: dropped
              ShadeInspectorSetValue(Key(0x1000), 0, 1, v, 0.5);
            }),
            0);
  double got[5] = {}, extra = 0;
  int32_t kind = -1;
  EXPECT_EQ(ShadeInspectorGetValue(Key(0x2000), 0, &kind, got, &extra), 0);
  ASSERT_EQ(ShadeInspectorGetValue(Key(0x1000), 0, &kind, got, &extra), 1);
  EXPECT_EQ(kind, 1);
  EXPECT_EQ(extra, 0.5);
  EXPECT_EQ(got[4], 0.3);
  int32_t count = -1;
  EXPECT_TRUE(Enumerated(0, &count).empty());  // the lists were not touched
  ShadeInspectorSetItem(Key(0x1000), 0, 1);    // reset: the fixed record is unset
  EXPECT_EQ(ShadeInspectorGetValue(Key(0x1000), 0, &kind, got, &extra), 0);
}

TEST_F(ShadeInspectorTest, ASlotOutsideTheTableIsDropped) {
  const double v[5] = {1, 1, 1, 1, 1};
  const int32_t n = ShadeInspectorSlotCount();
  ASSERT_EQ(Catch([&] {
              ShadeInspectorSetValue(Key(0x40), n, 0, v, 1);
              ShadeInspectorSetValue(Key(0x40), -1, 0, v, 1);
              ShadeInspectorSetValue(Key(0x40), 0x7fffffff, 0, v, 1);
            }),
            0);
  double got[5];
  EXPECT_EQ(ShadeInspectorGetValue(Key(0x40), n, nullptr, got, nullptr), 0);
  for (int32_t s = 0; s < n; s++)
    EXPECT_EQ(ShadeInspectorGetValue(Key(0x40), s, nullptr, got, nullptr), 0) << s;
  int32_t count = 0;
  EXPECT_TRUE(Enumerated(n, &count).empty());
}

TEST_F(ShadeInspectorTest, ThreadsRecordingTogetherKeepOneRecordEach) {
  const int kThreads = 8, kItems = 200, kRounds = 20;
  RunTogether(kThreads, [&](int t) {
    for (int r = 0; r < kRounds; r++)
      for (int i = 0; i < kItems; i++) {
        const double v[5] = {1, (double)t, 1, 1, 1};
        // Two threads share each slot, so each list is written concurrently.
        ShadeInspectorAddValue(Key(0x1000 + 16 * (uintptr_t)i), t % 4 % ShadeInspectorSlotCount(), 0, v, 0);
      }
  });
  const int32_t slots = ShadeInspectorSlotCount() < 4 ? ShadeInspectorSlotCount() : 4;
  double total = 0;
  for (int32_t s = 0; s < slots; s++) {
    int32_t count = 0;
    std::vector<uintptr_t> seen = Enumerated(s, &count);
    EXPECT_EQ(count, kItems) << s;
    for (size_t i = 1; i < seen.size(); i++)
      EXPECT_LT(seen[i - 1], seen[i]);
    for (int i = 0; i < kItems; i++) {
      double got[5];
      ASSERT_EQ(ShadeInspectorGetValue(Key(0x1000 + 16 * (uintptr_t)i), s, nullptr, got, nullptr), 1);
      total += got[0];
    }
  }
  EXPECT_EQ(total, (double)kThreads * kItems * kRounds);  // no lost update
}

// ---- The effect-shade evaluator ------------------------------------------------------------------

float gEffectValue[4];
uint32_t gEffectType;
uint32_t EffectType() { return gEffectType; }
const char *EffectTypeName() { return "float"; }
int32_t GetFour(GV *, float *value, void *) {
  memcpy(value, gEffectValue, sizeof gEffectValue);  // an "RGBA" effect fills four floats
  return 1;
}
const TextureEffectAccessors kFxAccessors = {EffectType, EffectTypeName, GetFour, nullptr};

class FxShadeTest : public ShadeSceneTest {
 protected:
  void SetUp() override {
    ShadeSceneTest::SetUp();
    ObjectRef type = MakeType("sample", {{"sample.mask", VTYPE_READ}});
    ASSERT_EQ(Catch([&] { TextureEffectDefine("surface", "tst.fxShade", type.get(), &kFxAccessors); }), 0);
    effect.reset(TextureEffectAllocate("tst.fxShade"));
    ASSERT_NE(effect, nullptr);
    eval.reset(ShadeFxShadeAllocate(effect.get()));
    ASSERT_NE(eval, nullptr);
    ASSERT_EQ(Catch([&] { vector.reset(GVCreate("sample", RenderSampleVType(), 0)); }), 0);
    ASSERT_NE(vector, nullptr);
  }
  void TearDown() override {  // before the units stop
    vector.reset();
    eval.reset();
    effect.reset();
    ShadeSceneTest::TearDown();
  }
  void Evaluate(int32_t pass) {
    XObject e = eval.get();
    ((const TextureEvalMethods *)e->methods)->Evaluate(e, nullptr, vector.get(), pass);
  }
  ObjectRef effect, eval;
  GVRef vector;
};

TEST_F(FxShadeTest, ShowsTheEffectAsTheSurfaceColour) {
  struct Row {
    uint32_t type;
    float value[4];
    float want[3];
    float alpha;
  } rows[] = {
      {0x10, {0.25f}, {0.625f, 0.375f, 0.375f}, 1.0f},  // towards red
      {0x00, {0.25f}, {0.25f, 0.25f, 0.25f}, 1.0f},
      {0x30, {0.25f}, {0.25f, 0.25f, 0.25f}, 1.0f},     // 0x20 holds it off
      {0x90, {0.25f}, {0.25f, 0.25f, 0.25f}, 1.0f},     // 0x80 on kind 0 too
      {0x92, {0.25f}, {0.625f, 0.375f, 0.375f}, 1.0f},  // but not on another kind
      {0x01, {0.1f, 0.2f, 0.3f, 0.4f}, {0.1f, 0.2f, 0.3f}, 0.9f},  // a colour: alpha kept
  };
  for (const Row &r : rows) {
    gEffectType = r.type;
    memcpy(gEffectValue, r.value, sizeof gEffectValue);
    SVPktShadeOutput *out = SVShadeOutputPacket(vector.get());
    ASSERT_NE(out, nullptr);
    out->color[0] = out->color[1] = out->color[2] = 0.5f;
    out->alpha = 0.9f;
    Evaluate(0);
    for (int i = 0; i < 3; i++)
      EXPECT_FLOAT_EQ(out->color[i], r.want[i]) << std::hex << r.type << " " << i;
    EXPECT_EQ(out->alpha, r.alpha) << std::hex << r.type;
  }
}

TEST_F(FxShadeTest, LaterPassesShadeFlatAndBindByWhatThePassWrites) {
  SVPktSurfFlags *flags = SVShadeFlags(vector.get());
  SVPktShadeFog *fog = SVShadeFog(vector.get());
  ASSERT_TRUE(flags && fog);
  flags->surfFlagBits = 0x1;
  flags->indirectSatOut = 0.0f;  // as a new sample's packet starts
  fog->fogType = 3;
  int32_t before = ShdrStandInCalls("DefaultOpacity");
  Evaluate(1);
  Evaluate(2);
  Evaluate(3);
  EXPECT_EQ(flags->shadingRate, 1.0f);
  EXPECT_EQ(flags->directMult, 1.0f);
  EXPECT_EQ(flags->indirectMult, 1.0f);
  EXPECT_EQ(flags->indirectSat, 1.0f);
  EXPECT_EQ(flags->indirectSatOut, 1.0f);  // indirect rays see the effect in its colours
  EXPECT_EQ(flags->indirectType, 2);
  EXPECT_EQ(flags->surfFlagBits, 0x2f31u);
  EXPECT_EQ(fog->fogType, 0);
  EXPECT_EQ(ShdrStandInCalls("DefaultOpacity"), before + 1);

  const TextureEvalMethods *m = (const TextureEvalMethods *)eval->methods;
  struct Row {
    std::vector<std::pair<const char *, uint32_t>> packets;
    int32_t pass;
  } rows[] = {{{{"surfFlags", VTYPE_WRITE}, {"shadeFog", VTYPE_WRITE}}, 1},
              {{{"shade.opacity", VTYPE_WRITE}, {"shadeFog", VTYPE_WRITE}}, 2},
              {{{"shadeFog", VTYPE_WRITE}, {"surfFlags", VTYPE_READ}}, 3},
              {{{"shade.output", VTYPE_WRITE}}, 0}};
  for (const Row &r : rows) {
    ObjectRef pass = MakeType("sample", r.packets);
    EXPECT_EQ(m->Bind(eval.get(), pass.get(), "surface", nullptr, 0), r.pass);
  }
  XObject type = nullptr;
  ASSERT_EQ(m->GetVType(eval.get(), &type), 0);
  ObjectRef own(type);
  EXPECT_EQ(TypePackets(type), (std::set<std::string>{"shade.output w", "shade.opacity w", "surfFlags w",
                                                      "sample.mask w", "shadeFog w"}));
}

}  // namespace
