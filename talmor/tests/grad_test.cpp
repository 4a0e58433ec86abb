// Gradients: the curve for time 0 between time keys, curves kept parallel,
// the time-key edits and their undo, the events, storage in the three block
// forms, and built curves that are freed, not leaked, when replaced.
#include <gtest/gtest.h>

#include <math.h>

#include <string>
#include <vector>

#include <brevik/port.h>
#include <brevik/units.h>

#include "faultinject.h"
#include "gradtest.h"
#include "pyoracle.h"
#include "testfiles.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartGradUnits, StopGradUnits, true);

class Gradient : public ::testing::Test {
 protected:
  void SetUp() override {
    UndoSysClear();
    fps_ = TimeGlobalFPS();
    grad_ = GradCreate(nullptr);
    port_ = PortCreateNamed(this, nullptr, nullptr, "test");
    PortAttach(port_, this, Listen);
    GradSetPort(grad_, port_);
  }
  void TearDown() override {
    UndoSysClear();
    GradDestroyNoUndo(grad_);
    PortDestroy(port_);
    TimeGlobalSetFPS(fps_);
  }
  static void Listen(void *key, void *, uint32_t event, uint64_t data) {
    Gradient *self = (Gradient *)key;
    const GradEvent *ev = (const GradEvent *)(uintptr_t)data;
    EXPECT_EQ(ev->grad, self->grad_);
    EXPECT_EQ(ev->start, -33600000.0);
    self->events_.push_back(event);
  }
  // A time key at t whose curve has the keys.
  GradKey *Key(double t, const std::vector<KeySpec> &curve) {
    UndoScope block;
    return GradCreateKey(grad_, MakeEnv(curve), t);
  }
  std::vector<double> Times() {
    std::vector<double> out;
    for (GradKey *k = GradFirstKey(grad_); k; k = (GradKey *)k->node.succ)
      if (k->node.succ)
        out.push_back(GradKeyTime(k));
    return out;
  }
  double fps_ = 30;
  Grad *grad_ = nullptr;
  Port *port_ = nullptr;
  std::vector<uint32_t> events_;
};

TEST_F(Gradient, TheCurveForTimeZeroLiesBetweenTheTimeKeys) {
  GradKey *a = Key(-1, {{0, 0}});
  EXPECT_EQ(GradGetEnvelope(grad_, 99.0), a->env); /* one time key: its own curve */
  Key(1, {{0, 2}});
  Env *built = GradGetEnvelope(grad_, 5.0);
  ASSERT_NE(built, nullptr);
  ASSERT_EQ(KeysOf(built).size(), 1u);
  EnvKey *k = EnvFirstKey(built);
  EXPECT_EQ(EnvKeyTime(k), 0.0);
  EXPECT_EQ(EnvKeyValue(built, k), 1.0);
  EXPECT_EQ(EnvKeyGetWeightType(built, k, 0), ENV_WEIGHT_MANUAL);
  EXPECT_EQ(EnvKeyGetWeightType(built, k, 1), ENV_WEIGHT_MANUAL);
  EXPECT_EQ(GradGetEnvelope(grad_, -3.0), built); /* not built again */
  // A time key within 0.01 of 0 answers with its own curve.
  GradKey *near = Key(-0.005, {{0, 7}});
  EXPECT_EQ(GradGetEnvelope(grad_, 0), near->env);
  // Interpolated slopes and weights where the curves' slope types differ.
  Grad *g = GradCreate(nullptr);
  {
    UndoScope block;
    GradCreateKey(g, MakeEnv({{0, 0, ENV_SLOPE_MANUAL, 1.0}, {1, 1, ENV_SLOPE_MANUAL, 1.0}}), -1);
    GradCreateKey(g, MakeEnv({{0, 2}, {1, 3}}), 3);
  }
  Env *c = GradGetEnvelope(g, 0);
  ASSERT_EQ(KeysOf(c).size(), 2u);
  EnvKey *c0 = EnvFirstKey(c);
  EXPECT_EQ(EnvKeyValue(c, c0), 0.5);
  EXPECT_EQ(EnvKeyIsBroken(c, c0, ENVKEY_BREAK_SLOPE), 1);
  EXPECT_EQ(EnvKeyGetSlopeType(c, c0, 0), ENV_SLOPE_MANUAL);
  EXPECT_DOUBLE_EQ(EnvKeyGetSlopeValue(c, c0, 1), 0.75 * 1.0 + 0.25 * 0.0);
  EXPECT_DOUBLE_EQ(c0->side[1].weight, 1.0 / 3.0); /* both curves' spans are 1 */
  UndoSysClear();
  GradDestroyNoUndo(g);
}

// The built curve between its keys, read through a gradient stack: keys
// interpolated between the time keys' curves, the smooth slopes of the new
// keys' own values (flat at the held ends), handles a third of the
// interpolated spans long along them, the Bezier's time solved by scipy.
TEST_F(Gradient, TheBuiltCurveBetweenItsKeysIsTheWeightedBezierOfTheBlend) {
  const char *script = R"PY(
import sys, math
import numpy as np
from scipy.optimize import brentq
d = np.array(sys.stdin.read().split(), float)
f, n = d[0], int(d[1])
ax, ay, bx, by = d[2:2+n], d[2+n:2+2*n], d[2+2*n:2+3*n], d[2+3*n:2+4*n]
x, y = ax + (bx - ax) * f, ay + (by - ay) * f
sl = [0.0 if i in (0, n - 1) else smooth_slope(x, y, i) for i in range(n)]
out = []
for t in d[2+4*n:]:
    i = np.searchsorted(x, t) - 1
    w = (x[i+1] - x[i]) / 3
    a0, a1 = math.atan(sl[i]), math.atan(sl[i+1])
    p = [(x[i], y[i]), (x[i] + w * math.cos(a0), y[i] + w * math.sin(a0)),
         (x[i+1] - w * math.cos(a1), y[i+1] - w * math.sin(a1)), (x[i+1], y[i+1])]
    bez = lambda u, k: ((1-u)**3 * p[0][k] + 3*(1-u)**2*u * p[1][k] +
                        3*(1-u)*u**2 * p[2][k] + u**3 * p[3][k])
    u = brentq(lambda u: bez(u, 0) - t, 0, 1, xtol=1e-15)
    us = np.linspace(0, 1, 2001)  # the sampled largest rise, with a margin
    dy = 1.05 * np.abs(np.gradient(bez(us, 1), us)).max()
    out += [bez(u, 1), dy * 2.0**-14 + 1e-12]  # the bisection stops within 2^-14 of u
print(' '.join('%.17g' % v for v in out))
)PY";
  const std::vector<KeySpec> a = {{0, 0}, {1, 2}, {2.5, 3}, {4, 1}, {5, 1.5}};
  const std::vector<KeySpec> b = {{0.5, 1}, {1.5, 5}, {2, 6}, {3.5, -2}, {6, 0}};
  const struct {
    double t0, t1;
  } cases[] = {{-1, 3}, {-3, 1}};  // time 0 a quarter and three quarters of the way
  for (const auto &c : cases) {
    Grad *g = GradCreate(nullptr);
    {
      UndoScope block;
      GradCreateKey(g, MakeEnv(a), c.t0);
      GradCreateKey(g, MakeEnv(b), c.t1);
    }
    GradStack *stack = GradStackCreate();
    ASSERT_EQ(GradStackAddEnvelope(stack, nullptr, GradGetEnvelope(g, 0), 0.0), 1);
    const double f = -c.t0 / (c.t1 - c.t0);
    std::vector<double> in = {f, (double)a.size()}, inputs;
    for (const auto *keys : {&a, &b}) {
      for (const KeySpec &k : *keys)
        in.push_back(k.time);
      for (const KeySpec &k : *keys)
        in.push_back(k.value);
    }
    for (int i = 1; i < 300; i++) {
      double x = a.front().time + (b.front().time - a.front().time) * f + i / 300.0 * 5.0;
      bool atKey = false;
      for (size_t k = 0; k < a.size(); k++)
        atKey = atKey || fabs(x - (a[k].time + (b[k].time - a[k].time) * f)) < 2e-4;
      if (!atKey)
        inputs.push_back(x);
    }
    in.insert(in.end(), inputs.begin(), inputs.end());
    std::string text;
    AppendNumbers(&text, in.data(), in.size());
    std::vector<double> want = RunPythonOracle(SmoothSlopeScript(script).c_str(), text);
    ASSERT_EQ(want.size(), 2 * inputs.size());
    for (size_t i = 0; i < inputs.size(); i++)
      EXPECT_LE(fabs(GradStackEvaluate(stack, inputs[i]) - want[2 * i]), want[2 * i + 1])
          << "f " << f << " at " << inputs[i];
    GradStackRelease(stack);
    UndoSysClear();
    GradDestroyNoUndo(g);
  }
}

TEST_F(Gradient, ACurveKeyAddedToOneTimeKeyIsAddedToEvery) {
  GradKey *a = Key(0, {{0, 0}, {1, 1}});
  GradKey *b = Key(1, {{-1, 5}, {2, 6}});
  GradKey *c = Key(2, {{0, 3}, {1, 4}});
  {
    UndoScope block;
    EnvAddKey(a->env, -0.5, 9.0); /* position 0 */
  }
  for (GradKey *k : {a, b, c})
    EXPECT_EQ(KeysOf(k->env).size(), 3u);
  // b's first key is not after -0.5: the key goes 0.01 before it, and the
  // time carried on fits c.
  EXPECT_EQ(EnvKeyTime(EnvFirstKey(b->env)), -1.01);
  EXPECT_EQ(EnvKeyTime(EnvFirstKey(c->env)), -1.01);
  EXPECT_EQ(EnvKeyValue(c->env, EnvFirstKey(c->env)), EnvEvaluate(c->env, -1.01));
  // Past the next key of a curve: half way between the keys around it.
  {
    UndoScope block;
    EnvAddKey(b->env, 1.5, 2.0); /* position 2 of b */
  }
  EXPECT_EQ(EnvKeyTime(KeysOf(a->env)[2]), 0.5);
  EXPECT_EQ(EnvKeyTime(KeysOf(c->env)[2]), 0.5);
  UndoSysUndo(0);
  // A key removed from one curve goes from every curve; undo brings all back.
  {
    UndoScope block;
    EnvDelKey(b->env, KeysOf(b->env)[1]);
  }
  EXPECT_EQ(KeysOf(a->env).size(), 2u);
  EXPECT_EQ(KeysOf(c->env).size(), 2u);
  UndoSysUndo(0);
  EXPECT_EQ(KeysOf(a->env).size(), 3u);
  EXPECT_EQ(KeysOf(c->env).size(), 3u);
  // Without recording nothing is matched.
  {
    SuspendScope suspend;
    EnvAddKey(a->env, 5.0, 1.0);
  }
  EXPECT_EQ(KeysOf(b->env).size(), 3u);
}

TEST_F(Gradient, TheBuiltCurveFollowsEveryChange) {
  GradKey *a = Key(-1, {{0, 0}});
  Key(1, {{0, 2}});
  EXPECT_EQ(EnvEvaluate(GradGetEnvelope(grad_, 0), 0), 1.0);
  {
    UndoScope block;
    EnvKeySetValue(a->env, EnvFirstKey(a->env), 4.0);
  }
  EXPECT_EQ(EnvEvaluate(GradGetEnvelope(grad_, 0), 0), 3.0);
  UndoSysUndo(0);
  EXPECT_EQ(EnvEvaluate(GradGetEnvelope(grad_, 0), 0), 1.0);
  {
    UndoScope block;
    GradKeySetTime(grad_, a, -3.0);
  }
  EXPECT_DOUBLE_EQ(EnvEvaluate(GradGetEnvelope(grad_, 0), 0), 1.5);
  // Time keys added and removed replace the built curve; the old ones are
  // freed (LeakSanitizer checks), and so is the last one with the gradient.
  for (int i = 0; i < 5; i++) {
    UndoScope block;
    GradKey *k = GradCreateKey(grad_, MakeEnv({{0, (double)i}}), 2.0 + i);
    GradGetEnvelope(grad_, 0);
    GradDeleteKey(grad_, k);
  }
  // A key added to the built curve makes it a time key of its own.
  Env *built = GradGetEnvelope(grad_, 0);
  {
    UndoScope block;
    EnvAddKey(built, 0.5, 1.0);
  }
  EXPECT_EQ(GradGetKey(grad_, 0.0)->env, built);
  EXPECT_EQ(Times(), (std::vector<double>{-3, 0, 1}));
  EXPECT_EQ(KeysOf(a->env).size(), 2u); /* kept parallel */
  EXPECT_EQ(GradGetEnvelope(grad_, 0), built);
  UndoSysUndo(0);
  EXPECT_EQ(Times(), (std::vector<double>{-3, 1}));
  EXPECT_EQ(KeysOf(a->env).size(), 1u);
}

TEST_F(Gradient, TimeKeyEditsAndTheirUndo) {
  TimeGlobalSetFPS(10.0);
  GradKey *a = Key(0, {{0, 0}}), *b = Key(1, {{0, 1}});
  Env *spare = MakeEnv({{0, 9}});
  {
    UndoScope block;
    EXPECT_EQ(GradCreateKey(grad_, spare, 1.0), b); /* already there: nothing added */
  }
  EnvDestroyNoUndo(spare);
  EXPECT_EQ(Times(), (std::vector<double>{0, 1}));
  events_.clear();
  {
    UndoScope block;
    GradKeySetTime(grad_, a, 5.0); /* stops one frame before b */
  }
  EXPECT_DOUBLE_EQ(GradKeyTime(a), 0.9);
  EXPECT_EQ(events_, (std::vector<uint32_t>{GRAD_EV_RETIMED}));
  UndoSysUndo(0);
  EXPECT_EQ(GradKeyTime(a), 0.0);
  {
    UndoScope block;
    GradScaleAllKeys(grad_, 0, 0.001);
    EXPECT_TRUE(UndoBlockIsEmpty());
    GradScaleAllKeys(grad_, 1, 3.0);
    GradShiftAllKeys(grad_, 0.5);
  }
  EXPECT_EQ(Times(), (std::vector<double>{-1.5, 1.5}));
  UndoSysUndo(0);
  EXPECT_EQ(Times(), (std::vector<double>{0, 1}));
  // Quantising: 1.6 frames to 2 frames; onto another key it is deleted.
  GradKey *q = Key(0.16, {{0, 5}});
  {
    UndoScope block;
    GradKeyQuantise(grad_, q);
  }
  EXPECT_DOUBLE_EQ(GradKeyTime(q), 0.2);
  GradKey *r = Key(0.25, {{0, 6}});
  {
    UndoScope block;
    GradKeyQuantise(grad_, r); /* 2.5 frames: to 2, where q is */
  }
  EXPECT_EQ(Times(), (std::vector<double>{0, GradKeyTime(q), 1}));
  UndoSysUndo(0);
  EXPECT_EQ(Times(), (std::vector<double>{0, GradKeyTime(q), 0.25, 1}));
  EXPECT_EQ(GradNextKey(grad_, GradKeyTime(q)), r);
  EXPECT_EQ(GradPrevKey(grad_, 0.25), q);
  EXPECT_EQ(GradPrevKey(grad_, 0.0), nullptr);
  EXPECT_EQ(GradNextKey(grad_, 1.0), nullptr);
  // Outside an undo block the edit is made, with a warning.
  GradShiftAllKeys(grad_, 1.0);
  EXPECT_EQ(GradKeyTime(GradFirstKey(grad_)), 1.0);
}

TEST_F(Gradient, CopiesAndClearsUndo) {
  Key(0, {{0, 0}, {1, 1}});
  Key(2, {{0, 5}, {1, 6}});
  Grad *dst = GradCreate(nullptr);
  {
    UndoScope block;
    GradCreateKey(dst, MakeEnv({{3, 3}}), 7.0);
  }
  std::string before = SaveGradForm(dst, BLK_FORM_TEXT);
  {
    UndoScope block;
    EXPECT_EQ(GradCopy(dst, grad_), 1);
  }
  EXPECT_EQ(SaveGradForm(dst, BLK_FORM_TEXT), SaveGradForm(grad_, BLK_FORM_TEXT));
  UndoSysUndo(0);
  EXPECT_EQ(SaveGradForm(dst, BLK_FORM_TEXT), before);
  UndoSysRedo(0);
  {
    UndoScope block;
    GradClearKeys(dst);
  }
  EXPECT_EQ(GradFirstKey(dst), nullptr);
  UndoSysUndo(0);
  EXPECT_EQ(SaveGradForm(dst, BLK_FORM_TEXT), SaveGradForm(grad_, BLK_FORM_TEXT));
  UndoSysClear();
  GradDestroyNoUndo(dst);
}

TEST_F(Gradient, StorageRoundTripsInEveryForm) {
  Key(-0.5, {{0, 0}, {1.0 / 3, 2, ENV_SLOPE_MANUAL, 1.5}});
  GradKey *b = Key(2.25, {{0, 1}, {0.5, 3}});
  EnvSetPreBehaviorDirect(b->env, ENV_BEH_REPEAT);
  std::string text = SaveGradForm(grad_, BLK_FORM_TEXT);
  for (int32_t form : {BLK_FORM_BINARY, BLK_FORM_TEXT, BLK_FORM_XMLFILE}) {
    Grad *back = GradCreate(nullptr);
    {
      UndoScope block;
      EXPECT_EQ(LoadGradForm(back, SaveGradForm(grad_, form), form), 0);
    }
    EXPECT_EQ(SaveGradForm(back, BLK_FORM_TEXT), text) << form;
    EXPECT_NEAR(EnvEvaluate(GradGetEnvelope(back, 0), 0.2), EnvEvaluate(GradGetEnvelope(grad_, 0), 0.2),
                1e-6);
    UndoSysClear();
    GradDestroyNoUndo(back);
  }
  ScratchDir dir("grad");
  WriteWholeFile(dir.Path("g.xml"), SaveGradForm(grad_, BLK_FORM_XMLFILE));
  RunCommand("xmllint --noout " + dir.Path("g.xml"));
  // Time keys at one time: the later one stays.
  const std::string twice =
      "{ gradient\n  { gkey\n    { time\n      1\n    }\n    key 0 0 64 1 0 0\n  }\n"
      "  { gkey\n    { time\n      1\n    }\n    key 0 0 64 2 0 0\n  }\n}\n";
  Grad *g = GradCreate(nullptr);
  {
    UndoScope block;
    EXPECT_EQ(LoadGradForm(g, twice, BLK_FORM_TEXT), 0);
  }
  ASSERT_EQ(GradFirstKey(g), GradLastKey(g));
  EXPECT_EQ(EnvKeyValue(nullptr, EnvFirstKey(GradGetEnvelope(g, 0))), 2.0);
  UndoSysClear();
  GradDestroyNoUndo(g);
}

}  // namespace
