// Envelope evaluation: the curves against scipy's interpolators (Hermite
// from manual and automatic slopes, linear, stepped), the behaviours
// outside the keys against a numpy mapping of the time, the weighted Bezier
// inversion against scipy's root finder, and the evaluation rules' cases.
#include <gtest/gtest.h>

#include <math.h>

#include <random>
#include <string>
#include <vector>

#include <brevik/db.h>
#include <brevik/units.h>

#include "dbcapture.h"
#include "faultinject.h"
#include "gradtest.h"
#include "pyoracle.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartGradUnits, StopGradUnits, true);

// Destroys the envelope without touching undo, so an envelope held by EnvPtr is released on each
// way out of a test, including the early return of a failed ASSERT. Tests that keep a bare Env
// pointer must destroy it themselves.
struct EnvDeleter {
  void operator()(Env *e) const { EnvDestroyNoUndo(e); }
};
using EnvPtr = std::unique_ptr<Env, EnvDeleter>;

// The tolerance is absolute for small values and relative above 1: a wanted 0.001 allows 1e-12, a
// wanted 250 allows 2.5e-10. It uses EXPECT, so a loop over many times goes on after a miss.
void ExpectClose(double got, double want, const char *what, double t) {
  EXPECT_LE(fabs(got - want), 1e-12 * std::max(1.0, fabs(want))) << what << " at t=" << t;
}

// Random keys: increasing times with gaps of at least 0.05.
std::vector<KeySpec> RandomKeys(std::mt19937 &rng, int n, int32_t slopeType) {
  std::uniform_real_distribution<double> gap(0.05, 1.5), value(-10, 10), slope(-20, 20);
  std::vector<KeySpec> keys;
  // The first key falls between -1.95 and -0.5, so the keyed range starts at a negative time and
  // the curves are not tested from zero only.
  double t = -2.0;
  for (int i = 0; i < n; i++) {
    t += gap(rng);
    // Braces evaluate left to right, so the value is drawn before the slope. The slope is drawn
    // for every slope type, which keeps the random sequence the same whichever type is asked for.
    keys.push_back({t, value(rng), slopeType, slope(rng)});
  }
  return keys;
}

// Random times inside the keyed range, none within 2e-4 of a key (there
// the envelope answers the key's own value).
std::vector<double> RandomTimes(std::mt19937 &rng, const std::vector<KeySpec> &keys, size_t count) {
  std::uniform_real_distribution<double> u(keys.front().time, keys.back().time);
  std::vector<double> times;
  // Draws again until enough times are clear of the keys. It needs at least two keys: with one,
  // every draw would be that key's own time and the loop would not end. Gaps of 0.05 leave plenty
  // of room beside the excluded 2e-4.
  while (times.size() < count) {
    double t = u(rng);
    bool near = false;
    for (const KeySpec &k : keys)
      near = near || fabs(t - k.time) < 2e-4;
    if (!near)
      times.push_back(t);
  }
  return times;
}

// Builds the flat list the scripts slice by position: the key count, then times, values and
// slopes, then the times to evaluate at. The first three vectors must have one length, since the
// script finds each by the count; the last needs no count because it runs to the end.
std::string OracleInput(const std::vector<double> &x, const std::vector<double> &y,
                        const std::vector<double> &s, const std::vector<double> &t) {
  std::string in = std::to_string(x.size()) + " ";
  AppendNumbers(&in, x.data(), x.size());
  in += " ";
  AppendNumbers(&in, y.data(), y.size());
  in += " ";
  AppendNumbers(&in, s.data(), s.size());
  in += " ";
  AppendNumbers(&in, t.data(), t.size());
  return in;
}

// The keys' times, then their values, then the times to evaluate at.
std::string KeysAndTimes(const std::vector<KeySpec> &keys, const std::vector<double> &times) {
  // No count is written here. The callers put the number of keys in their own header, which the
  // script reads before it slices this part.
  std::vector<double> x, y;
  for (const KeySpec &k : keys) {
    x.push_back(k.time);
    y.push_back(k.value);
  }
  std::string in;
  AppendNumbers(&in, x.data(), x.size());
  in += " ";
  AppendNumbers(&in, y.data(), y.size());
  in += " ";
  AppendNumbers(&in, times.data(), times.size());
  return in;
}

// The envelope at each time against the oracle's line of values (the
// script may call smooth_slope).
void ExpectOracle(const Env *env, const char *script, const std::string &in,
                  const std::vector<double> &times, const char *what) {
  std::vector<double> want = RunPythonOracle(SmoothSlopeScript(script).c_str(), in);
  // A short answer from the script would make the loop read past the end of want. In a helper,
  // ASSERT returns from the helper only, so the calling test carries on.
  ASSERT_EQ(want.size(), times.size());
  for (size_t i = 0; i < times.size(); i++)
    ExpectClose(EnvEvaluate(env, times[i]), want[i], what, times[i]);
}

// With 14 keys the slices are d[1:15] for times, d[15:29] for values, d[29:43] for slopes and the
// rest for evaluation times. Printing 17 significant digits lets each double be read back exactly,
// so the text adds no error to the comparison.
const char *kHermite = R"PY(
import sys
import numpy as np
from scipy.interpolate import CubicHermiteSpline
d = np.array(sys.stdin.read().split(), float)
n = int(d[0]); x, y, s, t = d[1:1+n], d[1+n:1+2*n], d[1+2*n:1+3*n], d[1+3*n:]
print(' '.join('%.17g' % v for v in CubicHermiteSpline(x, y, s)(t)))
)PY";

// The difference quotients of the automatic slope types, in numpy.
const char *kAutoSlopes = R"PY(
import sys
import numpy as np
from scipy.interpolate import CubicHermiteSpline
d = np.array(sys.stdin.read().split(), float)
kind, pre, post, n = int(d[0]), int(d[1]), int(d[2]), int(d[3])
x, y, t = d[4:4+n], d[4+n:4+2*n], d[4+2*n:]
s = np.zeros(n)
for i in range(1, n - 1):
    vp, vi, vn = y[i-1], y[i], y[i+1]
    if kind == 1:
        s[i] = (vn - vp) / (x[i+1] - x[i-1])
        continue
    s[i] = smooth_slope(x, y, i)
ends = (1, 3)
s[0] = 0 if pre in ends else (y[1] - y[0]) / (x[1] - x[0])
s[-1] = 0 if post in ends else (y[-1] - y[-2]) / (x[-1] - x[-2])
print(' '.join('%.17g' % v for v in CubicHermiteSpline(x, y, s)(t)))
)PY";

// Each slope is handed to scipy as given, so this checks the cubic alone, without any slope rule.
// All times lie inside the keyed range, so the end behaviours play no part.
TEST(EnvCurves, ManualSlopesAreTheCubicHermiteSpline) {
  std::mt19937 rng(271);
  std::vector<KeySpec> keys = RandomKeys(rng, 14, ENV_SLOPE_MANUAL);
  EnvPtr env(MakeEnv(keys));
  std::vector<double> x, y, s, times = RandomTimes(rng, keys, 1000);
  for (const KeySpec &k : keys) {
    x.push_back(k.time);
    y.push_back(k.value);
    s.push_back(k.slope);
  }
  std::vector<double> want = RunPythonOracle(kHermite, OracleInput(x, y, s, times));
  ASSERT_EQ(want.size(), times.size());
  for (size_t i = 0; i < times.size(); i++)
    ExpectClose(EnvEvaluate(env.get(), times[i]), want[i], "hermite", times[i]);
}

// The behaviours matter here although no time lies outside the keys, because they decide the
// slopes of the end keys. In the script, codes 1 and 3 make an end flat and other codes give it
// the quotient of its only span.
TEST(EnvCurves, AutomaticSlopesAreTheirDifferenceQuotients) {
  struct Case {
    int32_t type, pre, post;
  } cases[] = {
      {ENV_SLOPE_AUTO, ENV_BEH_CONSTANT, ENV_BEH_CONSTANT},
      {ENV_SLOPE_AUTO, ENV_BEH_RESET, ENV_BEH_LINEAR},
      {ENV_SLOPE_SMOOTH, ENV_BEH_OSCILLATE, ENV_BEH_REPEAT},
  };
  std::mt19937 rng(99);
  for (const Case &c : cases) {
    std::vector<KeySpec> keys = RandomKeys(rng, 12, c.type);
    EnvPtr env(MakeEnv(keys, ENV_INTERP_CURVE, c.pre, c.post));
    std::vector<double> times = RandomTimes(rng, keys, 300);
    // The order is fixed by the script: slope type, behaviour before, behaviour after, key count.
    // The slope type goes in once because all keys of a case share it.
    std::string in = std::to_string(c.type) + " " + std::to_string(c.pre) + " " +
                     std::to_string(c.post) + " " + std::to_string(keys.size()) + " ";
    ExpectOracle(env.get(), kAutoSlopes, in + KeysAndTimes(keys, times), times, "auto");
  }
}

// Every slope type mixed key by key (a combination of two one-bit codes
// among them, which has no rule of its own and so is flat), the spans
// that the linear and stepped types make straight or held, and the
// slopes again after a middle key's value is edited.
const char *kMixedSlopes = R"PY(
import sys
import numpy as np
from scipy.interpolate import CubicHermiteSpline
d = np.array(sys.stdin.read().split(), float)
pre, post, cycle, n = int(d[0]), int(d[1]), int(d[2]), int(d[3])
kind = d[4:4+n].astype(int); x, y, t = d[4+n:4+2*n], d[4+2*n:4+3*n], d[4+3*n:]
# A closed curve: its last key takes the first key's value and slope type.
stype = kind.copy()
if cycle: y[-1], stype[-1] = y[0], kind[0]
def quot(i, j): return (y[j] - y[i]) / (x[j] - x[i])
def across_ends():
    return (y[-1] - y[-2] + y[1] - y[0]) / ((x[-1] - x[-2]) + (x[1] - x[0]))
def slope(i):
    k = stype[i]
    if k == 2: return quot(i - 1, i) if i > 0 else 0.0
    if k == 4: return quot(i, i + 1) if i < n - 1 else 0.0
    if k not in (1, 16, 64): return 0.0
    if cycle and i in (0, n - 1):
        if k == 16 and (abs(y[0] - y[-2]) < 1e-4 or abs(y[0] - y[1]) < 1e-4): return 0.0
        return (y[1] - y[-2]) / ((x[-1] - x[-2]) + (x[1] - x[0]))
    if i == 0:
        if pre == 4: return across_ends() if post == 4 else slope(n - 1)
        return 0.0 if pre in (1, 3) else quot(0, 1)
    if i == n - 1:
        if post == 4: return across_ends() if pre == 4 else slope(0)
        return 0.0 if post in (1, 3) else quot(n - 2, n - 1)
    vp, vi, vn = y[i-1], y[i], y[i+1]
    if k == 16 and (abs(vi - vp) < 1e-4 or abs(vi - vn) < 1e-4): return 0.0
    return smooth_slope(x, y, i) if k == 64 else (vn - vp) / (x[i+1] - x[i-1])
s = np.array([slope(i) for i in range(n)])
curve = CubicHermiteSpline(x, y, s)(t)
span = np.searchsorted(x, t, 'right') - 1
out = []
for v, i, tt in zip(curve, span, t):
    if kind[i] == 4 and kind[i+1] == 2: v = np.interp(tt, x, y)
    elif kind[i+1] == 32: v = y[i]
    out.append(v)
print(' '.join('%.17g' % v for v in out))
)PY";

// Each row of ends gets its own 40 random keys and is evaluated twice, before and after an edit.
// The script works out slopes from its own copy of the rules, and then replaces the cubic on
// straight and held spans.
TEST(EnvCurves, EverySlopeTypeKeyByKeyAndAfterAnEdit) {
  const int32_t kinds[] = {ENV_SLOPE_AUTO,     ENV_SLOPE_LINEARIN, ENV_SLOPE_LINEAROUT,
                           ENV_SLOPE_FLAT,     ENV_SLOPE_AUTOFLAT, ENV_SLOPE_STEPPED,
                           ENV_SLOPE_SMOOTH,   ENV_SLOPE_LINEARIN | ENV_SLOPE_LINEAROUT};
  // pre, post, cycle
  const int32_t ends[][3] = {{ENV_BEH_CONSTANT, ENV_BEH_LINEAR, 0},
                             {ENV_BEH_REPEAT, ENV_BEH_OSCILLATE, 0},
                             {ENV_BEH_OFFSET, ENV_BEH_OFFSET, 0},
                             {ENV_BEH_OFFSET, ENV_BEH_RESET, 0},
                             {ENV_BEH_LINEAR, ENV_BEH_OFFSET, 0},
                             {ENV_BEH_CONSTANT, ENV_BEH_CONSTANT, 1}};
  std::mt19937 rng(4041);
  // pick is an index into the eight entries of kinds, so its upper limit must follow that table.
  // coin gives 0 about one time in three.
  std::uniform_int_distribution<int> pick(0, 7), coin(0, 2);
  std::uniform_real_distribution<double> value(-10, 10);
  // With offset at both ends the script measures one slope across the join: a last span rising 2
  // over 1.0 and a first span rising 1 over 0.5 give 3 / 1.5 = 2 at both ends. With offset at one
  // end only, that end takes the slope of the other end.
  for (const auto &end : ends) {
    std::vector<KeySpec> keys = RandomKeys(rng, 40, ENV_SLOPE_SMOOTH);
    for (size_t i = 0; i < keys.size(); i++) {
      keys[i].slopeType = kinds[pick(rng)];
      if (i > 0 && coin(rng) == 0)  // equal neighbours, for auto flat and smooth
        keys[i].value = keys[i - 1].value;
    }
    // Random types may never put linear out directly before linear in. Forcing the pair on keys 10
    // and 11 makes sure that every row has a straight span.
    keys[10].slopeType = ENV_SLOPE_LINEAROUT;
    keys[11].slopeType = ENV_SLOPE_LINEARIN;
    // The end keys take the automatic types, whose slopes the ends decide.
    const int32_t automatic[] = {ENV_SLOPE_AUTO, ENV_SLOPE_AUTOFLAT, ENV_SLOPE_SMOOTH};
    // The address difference is the row index, which works because end is a reference into ends.
    // Row 0 gets auto and auto flat, row 1 auto flat and smooth, row 2 smooth and auto; rows 3 to
    // 5 repeat this.
    keys.front().slopeType = automatic[(&end - ends) % 3];
    keys.back().slopeType = automatic[(&end - ends + 1) % 3];
    EnvPtr env(MakeEnv(keys, ENV_INTERP_CURVE, end[0], end[1]));
    {
      SuspendScope suspend;
      // The keys vector keeps the last key's own value and type even when the cycle is on. The
      // script gets the flag and itself puts the first key's value and type there.
      EnvSetCycleDirect(env.get(), end[2]);
    }
    // Both passes use the same envelope, so a slope left over from the first pass at keys 19 to 21
    // would show up as a miss in the second.
    for (int pass = 0; pass < 2; pass++) {
      if (pass == 1) {  // a middle key's value changes: its neighbours' slopes follow
        SuspendScope suspend;
        // The copy in keys is changed together with the envelope, since the script's input is
        // built from that copy. Without this the script would still see the old value.
        keys[20].value = value(rng);
        EnvKeySetValue(env.get(), KeysOf(env.get())[20], keys[20].value);
      }
      std::vector<double> times = RandomTimes(rng, keys, 800);
      std::string in = std::to_string(end[0]) + " " + std::to_string(end[1]) + " " +
                       std::to_string(end[2]) + " " + std::to_string(keys.size());
      for (const KeySpec &k : keys)
        in += " " + std::to_string(k.slopeType);
      ExpectOracle(env.get(), kMixedSlopes, in + " " + KeysAndTimes(keys, times), times, "mixed");
    }
  }
}

// The keys carry the smooth type and random slopes, and neither expected line uses them: in these
// two modes the interpolation setting alone decides the result.
TEST(EnvCurves, LinearIsNumpyInterpAndSteppedHoldsThePreviousKey) {
  const char *script = R"PY(
import sys
import numpy as np
d = np.array(sys.stdin.read().split(), float)
n = int(d[0]); x, y, t = d[1:1+n], d[1+n:1+2*n], d[1+3*n:]
print(' '.join('%.17g' % v for v in np.interp(t, x, y)))
print(' '.join('%.17g' % v for v in y[np.searchsorted(x, t, 'right') - 1]))
)PY";
  std::mt19937 rng(5);
  std::vector<KeySpec> keys = RandomKeys(rng, 10, ENV_SLOPE_SMOOTH);
  EnvPtr linear(MakeEnv(keys, ENV_INTERP_LINEAR)), stepped(MakeEnv(keys, ENV_INTERP_STEPPED));
  std::vector<double> x, y, times = RandomTimes(rng, keys, 500);
  for (const KeySpec &k : keys) {
    x.push_back(k.time);
    y.push_back(k.value);
  }
  // The values are passed a second time to fill the slope slot, which this script skips by
  // starting its times at 1 + 3n.
  std::vector<double> want = RunPythonOracle(script, OracleInput(x, y, y, times));
  // The script prints two lines, which arrive as one list: first all linear values, then all held
  // ones. The stepped answer for time i is therefore at times.size() + i.
  ASSERT_EQ(want.size(), 2 * times.size());
  for (size_t i = 0; i < times.size(); i++) {
    ExpectClose(EnvEvaluate(linear.get(), times[i]), want[i], "linear", times[i]);
    // Exact equality is right here because a held value is a key's value with no arithmetic done
    // on it.
    EXPECT_EQ(EnvEvaluate(stepped.get(), times[i]), want[times.size() + i]) << times[i];
  }
}

// ---- Behaviours --------------------------------------------------------------------

// For each behaviour and time outside [t0, t1]: the time in the range and
// the multiple of the value change to add (or, for the behaviours that give
// a value, that value from the end values and slopes).
const char *kBehaviours = R"PY(
import sys, math
import numpy as np
d = np.array(sys.stdin.read().split(), float)
t0, t1, vf, vl, sf, sl = d[:6]
span = t1 - t0
out = []
for beh, t in zip(d[6::2].astype(int), d[7::2]):
    before = t < t0
    dist = (t0 - t) if before else (t - t1)
    if beh == 0: out += [0, 0, 0]; continue
    if beh in (1, 6): out += [0, vf if before else vl, 0]; continue
    if beh == 5: out += [0, vf - sf * dist if before else vl + sl * dist, 0]; continue
    ip = math.floor(dist / span); f = dist / span - ip; n = ip + 1
    mirror = beh in (3, 7) and n % 2 == 1
    if before: tm = t0 + f * span if mirror else t1 - f * span
    else: tm = t1 - f * span if mirror else t0 + f * span
    off = (vl - vf) * n * (-1 if before else 1) if beh in (4, 8) else 0
    out += [1, tm, off]
print(' '.join('%.17g' % v for v in out))
)PY";

// The script returns three numbers for each probe: a flag, a time or a value, and an offset. On
// the range 0 to 2 with values 1 to 3, time 5 is 3 past the end, or 1.5 ranges, so n is 2 and
// repeat maps it to 1.0; offset uses the same time and adds 2 * 2 = 4. Time -0.5 maps to 1.5, with
// -2 added for offset.
TEST(EnvBehaviours, OutsideTheKeysTimeMapsIntoTheRangePlusAnOffset) {
  std::vector<KeySpec> keys = {{0.0, 1.0}, {0.7, 4.0}, {1.3, -2.0}, {2.0, 3.0}};
  std::mt19937 rng(17);
  // Up to 9.0 from a range 2.0 long gives as many as four whole repeats, so both odd and even
  // mirrored passes occur. The lower limit keeps probes clear of the end keys' tolerance.
  std::uniform_real_distribution<double> far(0.001, 9.0);
  // The first and last key's times, then their values. This is written by hand and must be changed
  // whenever the end keys above change.
  std::string in = "0 2 1 3 ";
  std::vector<std::pair<int, double>> probes;
  for (int beh = 0; beh <= 8; beh++)
    for (int i = 0; i < 20; i++) {
      // Even probes lie before the first key and odd ones after the last, ten on each side for
      // each behaviour.
      double t = i % 2 ? 2.0 + far(rng) : -far(rng);
      probes.push_back({beh, t});
    }
  std::vector<std::unique_ptr<Env, EnvDeleter>> envs;
  for (int beh = 0; beh <= 8; beh++)
    envs.emplace_back(MakeEnv(keys, ENV_INTERP_CURVE, beh, beh));
  // The slopes come from the envelope with behaviour 5, the only one whose rule in the script uses
  // them. Both are taken on the side facing the keyed range: the out side of the first key and the
  // in side of the last.
  double sf = EnvKeyGetSlopeValue(envs[5].get(), EnvFirstKey(envs[5].get()), 1);
  double sl = EnvKeyGetSlopeValue(envs[5].get(), EnvLastKey(envs[5].get()), 0);
  AppendNumbers(&in, &sf, 1);
  in += " ";
  AppendNumbers(&in, &sl, 1);
  for (const auto &p : probes) {
    in += " " + std::to_string(p.first) + " ";
    AppendNumbers(&in, &p.second, 1);
  }
  std::vector<double> want = RunPythonOracle(kBehaviours, in);
  ASSERT_EQ(want.size(), 3 * probes.size());
  for (size_t i = 0; i < probes.size(); i++) {
    Env *env = envs[probes[i].first].get();
    double t = probes[i].second, got = EnvEvaluate(env, t);
    // With a nonzero flag the expected value is the envelope's own value at the mapped time plus
    // the offset, so only the mapping is under test. With a zero flag the second number is the
    // value itself.
    double expect = want[3 * i] ? EnvEvaluate(env, want[3 * i + 1]) + want[3 * i + 2] : want[3 * i + 1];
    EXPECT_NEAR(got, expect, 1e-9 * std::max(1.0, fabs(expect)))
        << "behaviour " << probes[i].first << " at " << t;
  }
}

TEST(EnvBehaviours, TheRulesOwnCases) {
  EnvPtr rep(MakeEnv({{0, 0}, {1, 5}, {2, 2}}, ENV_INTERP_CURVE, ENV_BEH_REPEAT, ENV_BEH_REPEAT));
  // The range is 2 long, so 2.5 is half a unit into the next pass and repeats 0.5. Under oscillate
  // the same time runs backwards from the end to 1.5, and 4.5, in the second pass, runs forwards
  // again to 0.5.
  EXPECT_DOUBLE_EQ(EnvEvaluate(rep.get(), 2.5), EnvEvaluate(rep.get(), 0.5));
  EnvPtr osc(MakeEnv({{0, 0}, {1, 5}, {2, 2}}, ENV_INTERP_CURVE, ENV_BEH_OSCILLATE, ENV_BEH_OSCILLATE));
  EXPECT_DOUBLE_EQ(EnvEvaluate(osc.get(), 2.5), EnvEvaluate(osc.get(), 1.5));
  EXPECT_DOUBLE_EQ(EnvEvaluate(osc.get(), 4.5), EnvEvaluate(osc.get(), 0.5));
  EnvPtr off(MakeEnv({{0, 0}, {2, 10}}, ENV_INTERP_CURVE, ENV_BEH_OFFSET, ENV_BEH_OFFSET));
  EXPECT_DOUBLE_EQ(EnvEvaluate(off.get(), 3.0), EnvEvaluate(off.get(), 1.0) + 10.0);
  EXPECT_DOUBLE_EQ(EnvEvaluate(off.get(), -1.0), EnvEvaluate(off.get(), 1.0) - 10.0);
  // Linear continues along the end slope; a single key answers everywhere.
  EnvPtr lin(MakeEnv({{0, 0}, {1, 2, ENV_SLOPE_MANUAL, 3.0}}, ENV_INTERP_CURVE, ENV_BEH_LINEAR,
                     ENV_BEH_LINEAR));
  // The last key has value 2 and slope 3, and the time is 2 past it: 2 + 3 * 2 = 8.
  EXPECT_DOUBLE_EQ(EnvEvaluate(lin.get(), 3.0), 2.0 + 3.0 * 2.0);
  EnvPtr one(MakeEnv({{1, 7}}, ENV_INTERP_CURVE, ENV_BEH_RESET, ENV_BEH_RESET));
  EXPECT_EQ(EnvEvaluate(one.get(), -50.0), 7.0);
  EXPECT_EQ(EnvEvaluate(one.get(), 50.0), 7.0);
  // Integer envelopes hold the value before a time and truncate the offset.
  Env *ints = MakeEnvInt({{0, 1}, {1, 4}});
  EXPECT_EQ(EnvEvaluateInt(ints, 0.9), 1);
  EXPECT_EQ(EnvEvaluateInt(ints, 1.0), 4);
  // Reading an integer envelope through the float evaluator gives 0, not the held value 1.
  EXPECT_EQ(EnvEvaluate(ints, 0.5), 0.0);
  EnvSetPostBehaviorDirect(ints, ENV_BEH_LINEAR);
  // Linear does not extrapolate integers: far past the end the last value, 4, is still held.
  EXPECT_EQ(EnvEvaluateInt(ints, 9.0), 4);
  EnvSetPostBehaviorDirect(ints, ENV_BEH_OFFSET);
  EXPECT_EQ(EnvEvaluateInt(ints, 1.5), 1 + 3);
  EnvSetPreBehaviorDirect(ints, ENV_BEH_OFFSET);
  EXPECT_EQ(EnvEvaluateInt(ints, -0.5), 1 - 3); /* the value at 0.5, one range down */
  EnvDestroyNoUndo(ints);
  // "none" makes times outside the keys invalid.
  EnvPtr none(MakeEnv({{0, 0}, {1, 1}}, ENV_INTERP_CURVE, ENV_BEH_NONE, ENV_BEH_CONSTANT));
  // The first key's time has a tolerance: half a unit before it is invalid, 0.00005 before it
  // still counts as on the key. Only the side set to none rejects times, so 5.0 is valid.
  EXPECT_EQ(EnvTestValidTime(none.get(), -0.5), 0);
  EXPECT_EQ(EnvTestValidTime(none.get(), -0.00005), 1);
  EXPECT_EQ(EnvTestValidTime(none.get(), 5.0), 1);
}

// ---- Weighted Bezier ----------------------------------------------------------------

TEST(EnvCurves, WeightedBezierLiesWithinTheBisectionBoundOfTheRoot) {
  // The handles are placed at the weight's distance along the slope's angle, so a weight is a
  // length and not a time. brentq finds the parameter where the curve reaches the time. The second
  // number is the allowed error: a parameter off by 2^-14 moves the value by at most the steepest
  // dy/du times that, so a steepest 8 allows about 0.0005.
  const char *script = R"PY(
import sys, math
import numpy as np
from scipy.optimize import brentq
d = np.array(sys.stdin.read().split(), float)
t0, v0, s0, w0, t1, v1, s1, w1 = d[:8]
p = [(t0, v0), (t0 + w0 * math.cos(math.atan(s0)), v0 + w0 * math.sin(math.atan(s0))),
     (t1 - w1 * math.cos(math.atan(s1)), v1 - w1 * math.sin(math.atan(s1))), (t1, v1)]
def bez(u, k):
    return ((1-u)**3 * p[0][k] + 3*(1-u)**2*u * p[1][k] + 3*(1-u)*u**2 * p[2][k] + u**3 * p[3][k])
us = np.linspace(0, 1, 20001)
dy = np.abs(np.gradient(bez(us, 1), us)).max()
out = []
for t in d[8:]:
    u = brentq(lambda u: bez(u, 0) - t, 0, 1, xtol=1e-15)
    out += [bez(u, 1), dy * 2.0**-14 + 1e-12]
print(' '.join('%.17g' % v for v in out))
)PY";
  Env *env = MakeEnv({{0, 0, ENV_SLOPE_MANUAL, 2.0}, {1, 3, ENV_SLOPE_MANUAL, -1.0}});
  std::vector<EnvKey *> k = KeysOf(env);
  {
    SuspendScope suspend;
    EnvKeySetWeightType(env, k[0], 1, ENV_WEIGHT_MANUAL);
    EnvKeyBreak(env, k[0], ENVKEY_BREAK_WEIGHT);
    EnvKeySetWeightValue(env, k[0], 1, 0.8);
    EnvKeySetWeightType(env, k[1], 0, ENV_WEIGHT_MANUAL);
    EnvKeySetWeightValue(env, k[1], 0, 0.3);
  }
  // The script unpacks these in order: time, value, slope and weight of the first key's out side,
  // then the same for the second key's in side.
  double in[8] = {0, 0, EnvKeyGetSlopeValue(env, k[0], 1), EnvKeyGetWeightValue(env, k[0], 1),
                  1, 3, EnvKeyGetSlopeValue(env, k[1], 0), EnvKeyGetWeightValue(env, k[1], 0)};
  // The script is fed whatever weight the envelope reports, so a weight that was altered would go
  // unnoticed in the curve comparison. This check proves that 0.8 was kept.
  EXPECT_DOUBLE_EQ(in[3], 0.8);
  std::vector<double> times;
  for (int i = 1; i < 200; i++)
    times.push_back(i / 200.0);
  std::string text;
  AppendNumbers(&text, in, 8);
  text += " ";
  AppendNumbers(&text, times.data(), times.size());
  std::vector<double> want = RunPythonOracle(script, text);
  ASSERT_EQ(want.size(), 2 * times.size());
  for (size_t i = 0; i < times.size(); i++)
    EXPECT_LE(fabs(EnvEvaluate(env, times[i]) - want[2 * i]), want[2 * i + 1]) << times[i];
  EnvDestroyNoUndo(env);
}

TEST(EnvCurves, AWeightPastFourThirdsOfTheGapIsClampedAndSaysSo) {
  Env *env = MakeEnv({{0, 0, ENV_SLOPE_MANUAL, 0.0}, {1, 1, ENV_SLOPE_MANUAL, 0.0}});
  EnvKey *first = EnvFirstKey(env);
  {
    SuspendScope suspend;
    EnvKeySetWeightType(env, first, 1, ENV_WEIGHT_MANUAL);
  }
  // The raw setter stores 5.0 as it is, and the limit shows only on reading. The gap is 1.0, so
  // the read gives 4/3.
  EnvKeySetRawWeight(first, 5.0, 1);
  DBselect("envelope", DB_ON);
  {
    DbCapture capture(2);
    EXPECT_NEAR(EnvKeyGetWeightValue(env, first, 1), 4.0 / 3.0, 1e-15);
    EXPECT_TRUE(capture.contains("    Weight Clamped: 5.000000 to 1.333333\n")) << capture.text();
    // Emptying the capture means the message found next can come only from the evaluation. That it
    // appears again shows the read left the stored 5.0 alone.
    capture.clear();
    EnvEvaluate(env, 0.5);
    EXPECT_TRUE(capture.contains("Weight Clamped")) << capture.text();
  }
  // The debug selection outlives this test, so it is put back before returning.
  DBselect("envelope", DB_LEVEL);
  EnvDestroyNoUndo(env);
}

// ---- The rules' cases -------------------------------------------------------------

TEST(EnvCurves, TheRulesOwnCases) {
  EnvPtr lin(MakeEnv({{0, 0}, {1, 10}}, ENV_INTERP_LINEAR));
  EXPECT_EQ(EnvEvaluate(lin.get(), 0.5), 5.0);
  EnvPtr step(MakeEnv({{0, 0}, {1, 10}}, ENV_INTERP_STEPPED));
  EXPECT_EQ(EnvEvaluate(step.get(), 0.99), 0.0);
  // A step belongs to the new key from its own time on: 0.99 still holds 0, while 1.0 gives 10.
  EXPECT_EQ(EnvEvaluate(step.get(), 1.0), 10.0);
  // Linear out then linear in: a straight line through the curve mode.
  EnvPtr straight(MakeEnv({{0, 0, ENV_SLOPE_LINEAROUT}, {2, 4, ENV_SLOPE_LINEARIN}}));
  EXPECT_DOUBLE_EQ(EnvEvaluate(straight.get(), 0.5), 1.0);
  // A stepped in side holds the previous value over the span.
  EnvPtr held(MakeEnv({{0, 3}, {1, 9, ENV_SLOPE_STEPPED}}));
  EXPECT_EQ(EnvEvaluate(held.get(), 0.999), 3.0);
  // Within the tolerance of a key: the key's value.
  EnvPtr near(MakeEnv({{0, 0}, {1, 2}, {2, 0}}));
  EXPECT_EQ(EnvEvaluate(near.get(), 1.00005), 2.0);
  // Smooth: a local maximum is flat; a key just above its previous value
  // gets the slope that puts its in handle on that value.
  std::vector<EnvKey *> k = KeysOf(near.get());
  EXPECT_EQ(EnvKeyGetSlopeValue(near.get(), k[1], 0), 0.0);
  EnvPtr rise(MakeEnv({{0, 0}, {1, 0.1}, {2, 10}}));
  EnvKey *mid = KeysOf(rise.get())[1];
  // The plain quotient across both neighbours would be 10 / 2 = 5, and an in handle a third of the
  // gap back would sit at 0.1 - 5/3, well below the previous key's 0. The limited slope is 0.1 /
  // (1/3) = 0.3, which puts the handle at 0.
  EXPECT_NEAR(EnvKeyGetSlopeValue(rise.get(), mid, 0), 0.1 / (1.0 / 3.0), 1e-12);
  // Auto flat: flat where the value equals a neighbour's.
  EnvPtr flat(MakeEnv({{0, 1, ENV_SLOPE_AUTOFLAT}, {1, 1, ENV_SLOPE_AUTOFLAT}, {2, 5, ENV_SLOPE_AUTOFLAT}}));
  // The quotient across the neighbours would be (5 - 1) / 2 = 2 and make the curve dip below 1
  // between the two equal keys.
  EXPECT_EQ(EnvKeyGetSlopeValue(flat.get(), KeysOf(flat.get())[1], 0), 0.0);
  // Bounds: 202 samples over [0, 200], the last one past the range.
  EnvPtr ramp(MakeEnv({{0, 0, ENV_SLOPE_LINEAROUT}, {200, 200, ENV_SLOPE_LINEARIN}},
                      ENV_INTERP_LINEAR, ENV_BEH_LINEAR, ENV_BEH_LINEAR));
  double lo = 0, hi = 0;
  EXPECT_EQ(EnvBoundsValue(ramp.get(), 0, 200, &lo, &hi), 1);
  EXPECT_EQ(lo, 0.0);
  EXPECT_DOUBLE_EQ(hi, 201.0);
  // An empty range is still sampled once and reports success, with the value at its start.
  EXPECT_EQ(EnvBoundsValue(ramp.get(), 5, 5, &lo, &hi), 1);
  EXPECT_EQ(lo, 5.0);
  // Near 1e20 neighbouring doubles are 16384 apart, so adding 1 to a time leaves it unchanged. A
  // loop that advanced the time that way would not finish.
  EXPECT_EQ(EnvBoundsValue(ramp.get(), 1e20, 1e20 + 1e5, &lo, &hi), 1); /* ends */
}

TEST(EnvKeys, TimeComparisonAndQuantising) {
  // Times 0.00005 apart count as equal and 0.0002 apart as different, in every mode: 1.0 is not
  // less than 1.00005. The unknown mode 5 answers 0 even for equal times.
  struct {
    double a, b;
    int32_t mode, want;
  } cases[] = {{1.0, 1.00005, ENV_CMP_EQ, 1}, {1.0, 1.0002, ENV_CMP_EQ, 0}, {1.0, 1.0002, ENV_CMP_LT, 1},
               {1.0, 1.00005, ENV_CMP_LT, 0}, {1.00005, 1.0, ENV_CMP_LE, 1}, {1.0002, 1.0, ENV_CMP_GT, 1},
               {1.00005, 1.0, ENV_CMP_GT, 0}, {0.99995, 1.0, ENV_CMP_GE, 1}, {1.0, 1.0, 5, 0}};
  for (const auto &c : cases)
    EXPECT_EQ(EnvKeyTimeCompare(c.a, c.b, c.mode), c.want) << c.a << " " << c.b << " mode " << c.mode;
  double fps = TimeGlobalFPS();
  TimeGlobalSetFPS(25.0);
  EnvPtr env(MakeEnv({{1.01, 1}, {2.00004, 2}}));
  std::vector<EnvKey *> k = KeysOf(env.get());
  {
    UndoScope block;
    // At 25 frames a second, 1.01 s is frame 25.25 and snaps to 25, which is 1.0 s. The second key
    // is within the tolerance of frame 50, so the call returns 0 and its time stays 2.00004.
    EXPECT_EQ(EnvKeyQuantise(env.get(), k[0]), 1);
    EXPECT_EQ(EnvKeyQuantise(env.get(), k[1]), 0);
  }
  EXPECT_DOUBLE_EQ(EnvKeyTime(k[0]), 1.0);
  EXPECT_DOUBLE_EQ(EnvKeyTime(k[1]), 2.00004);
  TimeGlobalSetFPS(fps);
}

TEST(EnvKeys, HandlesAndSpans) {
  EnvPtr env(MakeEnv({{0, 0}, {1, 2, ENV_SLOPE_MANUAL, 1.0}, {3, 0}}));
  EnvKey *k = KeysOf(env.get())[1];
  {
    SuspendScope suspend;
    EnvKeySetWeightType(env.get(), k, 0, ENV_WEIGHT_MANUAL);
    EnvKeySetWeightValue(env.get(), k, 1, 0.5);
  }
  double t = 0, v = 0;
  EnvKeyGetHandle(env.get(), k, nullptr, 1, &t, &v);
  // Slope 1 is an angle of 45 degrees, so a weight of 0.5 reaches about 0.354 in both time and
  // value.
  EXPECT_DOUBLE_EQ(t, 1.0 + 0.5 * cos(atan(1.0)));
  EXPECT_DOUBLE_EQ(v, 2.0 + 0.5 * sin(atan(1.0)));
  EnvKeyGetHandle(env.get(), k, nullptr, 0, &t, &v); /* stored weight 0: automatic */
  // The automatic weight is a third of the gap stretched by sqrt(1 + slope * slope). The cosine
  // cancels the stretch, so the handle lies a third of the gap back, at 2/3.
  EXPECT_DOUBLE_EQ(t, 1.0 - 1.0 / 3.0 * sqrt(2.0) * cos(atan(1.0)));
  EXPECT_EQ(EnvKeyGetSpan(env.get(), k, 0), 1.0);
  // The side 7 is answered as the out side: the gap from 1 to 3.
  EXPECT_EQ(EnvKeyGetSpan(env.get(), k, 7), 2.0);
  // A cycling envelope's ends wrap: the first key's in gap is the last's.
  EnvSetCycleDirect(env.get(), 1);
  EXPECT_EQ(EnvKeyGetSpan(env.get(), EnvFirstKey(env.get()), 0), 2.0);
  EXPECT_EQ(EnvKeyGetSpan(env.get(), EnvLastKey(env.get()), 1), 1.0);
  // Without an envelope there is no cycle to wrap around, so the first key's in gap is 0.
  EXPECT_EQ(EnvKeyGetSpan(nullptr, EnvFirstKey(env.get()), 0), 0.0);
}

}  // namespace
