// The cellular, wood, weave and ripples evaluators against independent
// oracles: the nearest and second-nearest feature points of the cellular
// field from scipy.spatial.cKDTree over Worley's feature points of the
// surrounding cells, with the octave sum, the minimal standard random
// generator of the tone variation and colorsys's HSV in numpy; the weave
// and ripples formulas in numpy (the ripple centres drawn there from the
// jitter table's values by rejection); the wood rings against the noise
// functions of the math library at the same point.
#include <math.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/jitter.h>
#include <brevik/noise.h>

#include "faultinject.h"
#include "proctest.h"
#include "pyoracle.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

// Adds nothing to ProcLayerTest; it only gives these tests a suite name of their own.
class ProcTexture : public ProcLayerTest {};

// Wraps the coordinates in a struct because a bare array cannot be the element type of a
// std::vector.
struct Pos {
  float p[3];
};

// Draws each coordinate uniformly between -range and range. The fixed seed repeats the same points
// from run to run. Another standard library may draw different ones, which does no harm, since the
// evaluator and the oracle both get the points drawn here.
std::vector<Pos> RandomPositions(int n, uint32_t seed, float range) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-range, range);
  std::vector<Pos> out(n);
  for (Pos &x : out)
    for (float &c : x.p)
      c = u(rng);
  return out;
}

// Writes the count ahead of the points, because the cellular oracle first takes one number n and
// then 3 * n coordinates. The oracle splits its input at white space, so the line breaks only help
// a reader.
void AppendPositions(std::string *in, const std::vector<Pos> &ps) {
  *in += std::to_string(ps.size()) + "\n";
  for (const Pos &s : ps) {
    // Widening a float to double is exact, so no rounding happens here between the point given to
    // the evaluator and the one written for the oracle.
    const double v[3] = {s.p[0], s.p[1], s.p[2]};
    AppendNumbers(in, v, 3);
    *in += "\n";
  }
}

// ---- Cellular ------------------------------------------------------------------------------------

// Per case: type, cellWidth, transWidth, octave count, freqRatio, ampRatio,
// smoothTops, value1, color1, variation, varyHue, varySat; then the
// positions.  Per position: t, the first tone's value and colour, and the
// identifier of the nearest feature point of the last octave (-1: none).
const char *const kCellularOracle = R"(
import sys, math, colorsys
import numpy as np
from scipy.spatial import cKDTree
# Steven Worley's feature-point counts per cube.
POISSON = [4,3,1,1,1,2,4,2,2,2,5,1,0,2,1,2,2,0,4,3,2,1,2,1,3,2,2,4,2,2,5,1,2,3,2,2,2,2,2,3,
  2,4,2,5,3,2,2,2,5,3,3,5,2,1,3,3,4,4,2,3,0,4,2,2,2,1,3,2,2,2,3,3,3,1,2,0,2,1,1,2,2,2,2,5,3,2,
  3,2,3,2,2,1,0,2,1,1,2,1,2,2,1,3,4,2,2,2,5,4,2,4,2,2,5,4,3,2,2,5,4,3,3,3,5,2,2,2,2,2,3,1,1,4,
  2,1,3,3,4,3,2,4,3,3,3,4,5,1,4,2,4,3,1,2,3,5,3,2,1,3,1,3,3,3,2,3,1,5,5,4,2,2,4,1,3,4,1,5,3,3,
  5,3,4,3,2,2,1,1,1,1,1,2,4,5,4,5,4,2,1,5,1,1,2,3,3,3,2,5,2,3,3,2,0,2,1,1,4,2,1,3,2,1,2,2,3,2,
  5,5,3,4,5,5,2,4,4,5,3,2,2,2,1,4,2,3,3,4,2,5,4,2,4,2,2,2,4,5,3,2]
M = 0xffffffff
def churn(s):
    return (1402024253 * s + 586950981) & M
cube_cache = {}
def cube(x, y, z):
    key = (x, y, z)
    if key not in cube_cache:
        seed = (702395077 * x + 915488749 * y + 2120969693 * z) & M
        s = churn(seed)
        pts = []
        for _ in range(POISSON[seed >> 24]):
            i = s
            s = churn(s); fx = (s + 0.5) / 4294967296.0
            s = churn(s); fy = (s + 0.5) / 4294967296.0
            s = churn(s); fz = (s + 0.5) / 4294967296.0
            s = churn(s)
            pts.append((x + fx, y + fy, z + fz, i))
        cube_cache[key] = pts
    return cube_cache[key]
def nearest_two(p):
    # the feature points of the 27 cubes around p, by a k-d tree
    pts = np.floor(p).astype(int)
    groups = {}
    for k, c in enumerate(map(tuple, pts)):
        groups.setdefault(c, []).append(k)
    f1 = np.full(len(p), 999999.9); f2 = np.full(len(p), 999999.9); ids = np.full(len(p), -1.0)
    for c, idx in groups.items():
        fs = [q for i in (-1, 0, 1) for j in (-1, 0, 1) for k in (-1, 0, 1)
              for q in cube(c[0] + i, c[1] + j, c[2] + k)]
        if not fs:
            continue
        arr = np.array(fs)
        d, n = cKDTree(arr[:, :3]).query(p[idx], k=2)
        f1[idx] = d[:, 0]; f2[idx] = d[:, 1]; ids[idx] = arr[n[:, 0], 3]
    return f1, f2, ids
def next_random(state):
    s = 1 if state < 1 else state
    s = (16807 * s) % 2147483647
    x = float(np.float32(s) * np.float32(2.0 ** -31))
    return s, min(x, float(np.nextafter(np.float32(1), np.float32(0))))
data = sys.stdin.read().split()
pos = 0
def take(n):
    global pos
    out = data[pos:pos + n]; pos += n
    return [float(t) for t in out]
out = []
while pos < len(data):
    kind, width, trans, o, fr, ar, smooth, value1, r1, g1, b1, var, vhue, vsat = take(14)
    n = int(take(1)[0])
    p = np.array(take(3 * n)).reshape(n, 3)
    rad = 1.0 - (width + trans) if kind == 1 else width
    octaves = max(int(math.ceil(o)), 0) if o > 0 else 0
    frac = o - (octaves - 1) if octaves > o else 1.0
    amp, total, acc = 1.0, 0.0, np.zeros(n)
    ids = np.full(n, -1.0)
    q = p.copy()
    for i in range(octaves):
        f1, f2, found = nearest_two(q)
        ids = np.where(found >= 0, found, ids)
        d = (f2 - f1 if kind == 1 else f1) * 1.6666667
        c = np.where(d <= rad, 1.0, np.where(d >= rad + trans, 0.0, 0.0))
        mid = (d > rad) & (d < rad + trans)
        t = (rad - d[mid] + trans) / trans
        c[mid] = t * t * (3 - 2 * t)
        c = c * amp
        if smooth > 0 and i > 0:
            c = c * acc ** smooth
        if i == octaves - 1:
            c = c * frac
        q = q * fr
        total += amp; acc = acc + c; amp *= ar
    with np.errstate(invalid='ignore', divide='ignore'):
        t = acc / total if total else np.full(n, np.nan)
    if kind == 1:
        t = 1 - t
    t = np.where(np.isfinite(t), np.clip(t, 0, 1), 0.5)
    h, s, v = colorsys.rgb_to_hsv(r1, g1, b1)
    for k in range(n):
        tone = [value1, r1, g1, b1]
        if var > 0 or vhue > 0 or vsat > 0:
            ident = int(ids[k]) if ids[k] >= 0 else 0
            state = ident - (1 << 32) if ident >= (1 << 31) else ident
            rs = []
            for _ in range(4):
                state, x = next_random(state)
                rs.append(2.0 * x - 1.0)
            hue = h + vhue * rs[0]  # a fraction of a turn
            sat = min(max(s + vsat * rs[1], 0.0), 1.0)
            val = min(max(v + var * rs[2], 0.0), 1.0)
            rgb = colorsys.hsv_to_rgb(hue % 1.0, sat, val)
            tone = [min(max(value1 + var * rs[3], 0.0), 1.0)] + list(rgb)
        out.extend([t[k]] + tone + [ids[k]])
print(' '.join(repr(float(x)) for x in out))
)";

// One layer setting with its expected tone inputs. The octave count the oracle sees is freqs *
// octaveScale, while the layer stores freqs alone and the scale travels in the sample's input
// packet. The ratios are held unclamped, as a user could enter them.
struct CellCase {
  int type;
  double width, trans;
  int freqs;
  float octaveScale;  // applied when not 1
  double freqRatio, ampRatio, smooth;
  double value1, color1[3], variation, varyHue, varySat;
};

// Runs in two passes: the first writes every case and its points into one input, so that Python
// starts once, and the second walks the answers in the same order. The order of cases and points
// must therefore stay alike in both loops.
TEST_F(ProcTexture, CellularCoverageFollowsTheNearestFeaturePointsOverItsOctaves) {
  // Cases 1 and 2 differ in type only. In the fifth, 5 * 0.5 gives 2.5 octaves: the oracle runs
  // three, weights the last by 2.5 - 2 = 0.5, yet still divides by the full amplitude sum 1 + 0.4
  // + 0.16 = 1.56. Only the last two cases vary the tone, the final one by variation alone.
  const CellCase cases[] = {
      {0, 0.6, 0.3, 1, 1.0f, 2.0, 0.5, 0.0, 0.0, {0, 0, 0}, 0.0, 0.0, 0.0},
      {1, 0.6, 0.3, 1, 1.0f, 2.0, 0.5, 0.0, 0.0, {0, 0, 0}, 0.0, 0.0, 0.0},
      {0, 0.4, 0.5, 2, 1.0f, 2.0, 0.5, 0.0, 0.0, {0, 0, 0}, 0.0, 0.0, 0.0},
      {1, 0.3, 0.4, 3, 1.0f, 1.7, 0.6, 0.7, 0.0, {0, 0, 0}, 0.0, 0.0, 0.0},
      {0, 0.5, 0.4, 5, 0.5f, 2.2, 0.4, 0.0, 0.0, {0, 0, 0}, 0.0, 0.0, 0.0},   // 2.5 octaves
      {0, 0.6, 0.3, 2, 1.0f, 20.0, 0.01, 1.3, 0.0, {0, 0, 0}, 0.0, 0.0, 0.0}, // ratios clamped
      {1, 0.5, 0.3, 1, 1.0f, 2.0, 0.5, 0.0, 0.4, {0.8, 0.3, 0.2}, 0.3, 0.1, 0.4},
      {0, 0.7, 0.2, 2, 1.0f, 2.0, 0.5, 0.0, 0.6, {0.2, 0.5, 0.9}, 0.2, 0.0, 0.0},
  };
  const int kPer = 1250;
  std::string in;
  std::vector<std::vector<Pos>> sets;
  for (size_t k = 0; k < sizeof cases / sizeof cases[0]; k++) {
    const CellCase &c = cases[k];
    // A seed per case gives each its own points. The range reaches below 0 on each axis, so cubes
    // with negative indices, where floor and truncation differ, are sampled too.
    sets.push_back(RandomPositions(kPer, 91 + (uint32_t)k, 2.5f));
    // The product is taken in single precision and only then widened, so a scale that is not exact
    // in binary would round as a float does.
    const double o = (double)((float)c.freqs * c.octaveScale);
    // The oracle has no clamp of its own, so it gets the ratios already held to 0.1 to 10: 20
    // becomes 10 and 0.01 becomes 0.1. The layer below gets the raw values, which tests the
    // evaluator's own clamp.
    const double fr = fmin(fmax(c.freqRatio, 0.1), 10.0), ar = fmin(fmax(c.ampRatio, 0.1), 10.0);
    // The order must match the names the oracle unpacks from take(14); a swapped pair would still
    // parse and merely give wrong answers.
    const double head[14] = {(double)c.type, c.width, c.trans, o, fr, ar, c.smooth, c.value1,
                             c.color1[0], c.color1[1], c.color1[2], c.variation, c.varyHue, c.varySat};
    AppendNumbers(&in, head, 14);
    in += "\n";
    AppendPositions(&in, sets.back());
  }
  std::vector<double> want = RunPythonOracle(kCellularOracle, in);
  // Six numbers per point: t, value, three colour parts and the feature point's identifier. This
  // has to stop the test on a mismatch, since w is advanced below without any bounds check.
  ASSERT_EQ(want.size(), sets.size() * kPer * 6);
  const double *w = want.data();
  for (size_t k = 0; k < sets.size(); k++) {
    const CellCase &c = cases[k];
    SCOPED_TRACE(k);
    // Keyed by channel index. Channel 22 gets the unscaled octave count, as the scale comes with
    // the sample instead.
    std::map<int32_t, double> v = {{7, c.value1}, {19, c.type},       {20, c.width},    {21, c.trans},
                                   {22, c.freqs}, {23, c.freqRatio},  {24, c.ampRatio}, {25, c.variation},
                                   {26, c.varyHue}, {27, c.varySat},  {28, c.smooth}};
    PutColor(&v, 8, c.color1[0], c.color1[1], c.color1[2]);
    XObject e = Evaluator(Layer("cellular", v));
    ASSERT_NE(e, nullptr);
    // Set for every case, also when the scale is 1, because the input packet keeps its contents
    // between cases and the 0.5 of the fifth would otherwise carry over to the sixth.
    Input()->octaveScaleOn = c.octaveScale != 1.0f;
    Input()->octaveScale = c.octaveScale;
    // The same condition as in the oracle: if all three amounts are 0, the tone is the stored one
    // at every point and there is nothing to compare between feature points.
    const bool varies = c.variation > 0 || c.varyHue > 0 || c.varySat > 0;
    // Maps the oracle's identifier to the output at the first sample that met it; -1, for no
    // feature point found, is a key like the others.
    std::map<double, SVPktTxtrOutput> byId;  // one tone per feature point
    int bad = 0, sameTone = 0, otherTone = 0, shared = 0;
    for (const Pos &s : sets[k]) {
      SVPktTxtrOutput o = Run(e, s.p);
      bool ok = fabs(o.outMix - w[0]) <= 1e-5 && fabs(o.outValue1 - w[1]) <= 1e-5;
      for (int j = 0; j < 3; j++)
        ok = ok && fabs(o.outColor1[j] - w[2 + j]) <= 1e-5;
      // Counts every mismatch but prints the first five only, so a broken formula does not flood
      // the log with 1250 lines per case.
      if (!ok && bad++ < 5)
        ADD_FAILURE() << s.p[0] << " " << s.p[1] << " " << s.p[2] << ": t " << o.outMix << " vs " << w[0]
                      << ", value " << o.outValue1 << " vs " << w[1] << ", red " << o.outColor1[0] << " vs "
                      << w[2];
      EXPECT_EQ(o.outAlpha1, 1.0);  // alpha does not vary
      if (varies) {
        // A repeated identifier leaves the stored output in place and gives fresh = false. The
        // tone is drawn from a generator started with the identifier, so two samples of one
        // feature point must agree exactly, without a tolerance.
        auto [it, fresh] = byId.emplace(w[5], o);
        if (!fresh) {
          sameTone++;
          EXPECT_EQ(it->second.outValue1, o.outValue1);
          EXPECT_EQ(it->second.outColor1[0], o.outColor1[0]);
        }
      }
      // Advances for every sample, whether it matched or not, to keep w in step with the points.
      w += 6;
    }
    if (!varies)
      continue;
    // Identifiers with the top bit set are negative states, taken as 1:
    // they share one tone; the others each have their own.
    const SVPktTxtrOutput *negative = nullptr;
    // The map is sorted, so the identifiers from 2147483648 up come last. As an example,
    // 3000000000 becomes the state -1294967296, which the generator replaces by 1; its first draw
    // is then 16807 / 2^31, about 0.0000078, and the hue shift almost exactly -varyHue.
    for (auto a = byId.begin(); a != byId.end(); ++a) {
      if (a->first >= 2147483648.0) {
        // Each such entry is compared with the one before it, and equality along the chain makes
        // them all equal.
        if (negative) {
          shared++;
          EXPECT_EQ(negative->outValue1, a->second.outValue1);
        }
        // A pointer to a map element stays valid here because nothing is inserted or erased during
        // the walk.
        negative = &a->second;
        continue;
      }
      auto b = std::next(a);
      // Leaves out the keys -1 and 0, which both start the generator from state 1, and a neighbour
      // from the negative group. The remaining neighbours start from different states.
      if (b != byId.end() && b->first < 2147483648.0 && a->first > 0) {
        otherTone++;
        const SVPktTxtrOutput &x = a->second, &y = b->second;
        // One differing component is enough: clamping to 0 to 1 can make single components of two
        // tones coincide even though their draws differ.
        EXPECT_TRUE(x.outValue1 != y.outValue1 || x.outColor1[0] != y.outColor1[0] ||
                    x.outColor1[1] != y.outColor1[1] || x.outColor1[2] != y.outColor1[2])
            << a->first << " " << b->first;
      }
    }
    // The comparisons above run only when the sampled points happen to offer such pairs. These
    // minimums make the test fail if a change of seed, range or count leaves them without work.
    EXPECT_GT(sameTone, 100);
    EXPECT_GT(otherTone, 20);
    EXPECT_GT(shared, 5);
  }
  Input()->octaveScaleOn = 0;
  Input()->octaveScale = 1.0f;
}

// The region of the round pattern: a region holding no feature point gives
// coverage 0; a region of size 0 is the whole field; a count of 0 octaves
// gives t 0.5.
TEST_F(ProcTexture, CellularRegionsAndAnEmptyOctaveCount) {
  // Type 0 with a single layer setting throughout; what changes between the steps below is only
  // the input and locator packets of the sample, never the evaluator.
  XObject plain = Evaluator(Layer("cellular", {{19, 0}, {20, 0.6}, {21, 0.3}}));
  ASSERT_NE(plain, nullptr);
  // The coverage with no region set, kept as the reference for the region of size 0.
  std::vector<double> free;
  const std::vector<Pos> ps = RandomPositions(300, 7, 3.0f);
  for (const Pos &s : ps)
    free.push_back(Run(plain, s.p).outMix);
  SVPktTxtrLocator *loc = SVTxtrLocatorPacket(sample.get());
  // Moves the locator centre more than a million units away from points that all lie within 3 of
  // the origin on each axis.
  loc->locCenter[0] = loc->locCenter[1] = loc->locCenter[2] = 1e6;
  Input()->regionOn = 1;
  Input()->regionSize = 0.0f;
  int covered = 0;
  for (size_t i = 0; i < ps.size(); i++) {
    // Compared exactly: with size 0 the far centre must have no influence at all, not merely a
    // small one.
    EXPECT_EQ(Run(plain, ps[i].p).outMix, free[i]);
    covered += free[i] > 0.0;
  }
  // Makes sure the field is not empty at these points, so that the zeros expected next come from
  // the region and not from a pattern that was 0 anyway.
  EXPECT_GT(covered, 50);
  Input()->regionSize = 1e-3f;
  for (const Pos &s : ps)
    EXPECT_EQ(Run(plain, s.p).outMix, 0.0);
  // The region is switched off first, or its coverage of 0 could hide the value for the empty
  // octave count.
  Input()->regionOn = 0;
  Input()->regionSize = 0.0f;
  Input()->octaveScaleOn = 1;
  // A scale of 0 makes the count 0 whatever the layer stores. No amplitude is summed then, and the
  // oracle's counterpart of this case turns the 0 / 0 into 0.5.
  Input()->octaveScale = 0.0f;
  EXPECT_EQ(Run(plain, ps[0].p).outMix, 0.5);
  Input()->octaveScaleOn = 0;
  Input()->octaveScale = 1.0f;
}

// ---- Weave -----------------------------------------------------------------------------------------

// Per case: yarnWidth, roundness, then the positions with their axes.
const char *const kWeaveOracle = R"(
import sys
import numpy as np
a = np.array(sys.stdin.read().split(), dtype=float)
out = []
i = 0
while i < len(a):
    yw, rnd, n = a[i], a[i + 1], int(a[i + 2]); i += 3
    s = a[i:i + 4 * n].reshape(n, 4); i += 4 * n
    x, y, z, ax = s.T
    u = np.where(ax == 0, -z, x); v = np.where(ax == 1, -z, y)
    A = 2 * (u - np.floor(u)); B = 2 * (v - np.floor(v))
    same = (A < 1) == (B < 1)
    p = np.where(same, B, A); q = np.where(same, A, B)
    p = np.where(p >= 1, p - 1, p); q = np.where(q >= 1, q - 1, q)
    h = 0.5 * yw; lo, hi, r = 0.5 - h, 0.5 + h, h * rnd
    def thread(across, arch):
        d = np.where(across < lo + r, lo - across + r, np.where(across >= hi - r, across - hi + r, 0.0))
        return arch - 4 * (r - np.sqrt(np.maximum(r * r - d * d, 0)))
    first = (lo <= q) & (q < hi)
    second = ~first & (lo <= p) & (p < hi)
    yv = np.where(first, thread(q, 0.5 * np.sin(np.pi * p) + 0.5),
                  np.where(second, thread(p, 0.5 - 0.5 * np.sin(np.pi * q)), -1.0))
    out.extend(np.clip((yv + 1) * 0.5, 0, 1))
print(' '.join(repr(float(t)) for t in out))
)";

// Positions on a grid of 1/512 (exact in floats, so a shift by one unit is exact too).
std::vector<Pos> GridPositions(int n, uint32_t seed) {
  std::mt19937 rng(seed);
  // Both ends are included, so coordinates run from -4 to 4. Multiples of 0.5, which are borders
  // between the weave's squares, can be hit exactly, which also tests the side on which a
  // comparison includes its limit.
  std::uniform_int_distribution<int> u(-2048, 2048);
  std::vector<Pos> out(n);
  for (Pos &x : out)
    for (float &c : x.p)
      c = (float)u(rng) / 512.0f;
  return out;
}

TEST_F(ProcTexture, WeaveFollowsTheThreadsOfEachSquareAndRepeatsEveryUnit) {
  // The third case has threads as wide as the square, leaving no gaps; the fourth has width 0, so
  // no point lies on a thread and t is 0 everywhere. The last is out of range and counts as width
  // 1 and roundness 0.
  const double cases[][2] = {{0.6, 0.6}, {0.5, 0.0}, {1.0, 0.3}, {0.0, 0.5}, {0.8, 1.0}, {1.4, -0.2}};
  const int kPer = 1700;
  std::string in;
  std::vector<std::vector<Pos>> sets;
  for (size_t k = 0; k < 6; k++) {
    sets.push_back(GridPositions(kPer, 21 + (uint32_t)k));
    // Clamped for the oracle only; the layer below is built from the raw pair, so the evaluator
    // has to clamp by itself.
    const double head[3] = {fmin(fmax(cases[k][0], 0), 1), fmin(fmax(cases[k][1], 0), 1), (double)kPer};
    AppendNumbers(&in, head, 3);
    for (size_t i = 0; i < sets.back().size(); i++) {
      const Pos &s = sets.back()[i];
      // The axis cycles 0, 1, 2 with the point's index and goes in as a fourth column. The
      // checking loop derives it from the index again, so both must use the same rule.
      const double v[4] = {s.p[0], s.p[1], s.p[2], (double)(i % 3)};
      in += " ";
      AppendNumbers(&in, v, 4);
    }
    in += "\n";
  }
  std::vector<double> want = RunPythonOracle(kWeaveOracle, in);
  ASSERT_EQ(want.size(), 6u * kPer);
  const double *w = want.data();
  for (size_t k = 0; k < 6; k++) {
    SCOPED_TRACE(k);
    XObject e = Evaluator(Layer("weave", {{19, cases[k][0]}, {20, cases[k][1]}}));
    ASSERT_NE(e, nullptr);
    int bad = 0;
    for (size_t i = 0; i < sets[k].size(); i++, w++) {
      const Pos &s = sets[k][i];
      const int32_t axis = (int32_t)(i % 3);
      const double t = Run(e, s.p, axis).outMix;
      if (fabs(t - *w) > 1e-5 && bad++ < 5)
        ADD_FAILURE() << s.p[0] << " " << s.p[1] << " " << s.p[2] << " axis " << axis << ": " << t << " vs " << *w;
      // The shift goes up on two coordinates and down on the third, so every axis choice sees a
      // move along both thread directions. Grid values up to 5 with nine binary places fit a float
      // exactly, which allows the exact comparison.
      const float shifted[3] = {s.p[0] + 1.0f, s.p[1] - 1.0f, s.p[2] + 1.0f};
      EXPECT_EQ(Run(e, shifted, axis).outMix, t);
    }
  }
  // The plain weave's published points (yarnWidth 0.5, roundness 0).
  XObject e = Evaluator(Layer("weave", {{19, 0.5}, {20, 0.0}}));
  // With width 0.5 the thread covers 0.25 to 0.75. At (0.25, 0.5) the doubled coordinates are 0.5
  // and 1, in different halves, so p = 0.5 and q = 0; p is on the second thread, its height is 0.5
  // - 0.5 sin(0) = 0.5, and t = (0.5 + 1) / 2 = 0.75. At (0, 0.5) both p and q are 0, outside the
  // threads, and t is 0.
  const struct {
    float a, b, t;
  } points[] = {{0.25f, 0.5f, 0.75f}, {0.25f, 0.6f, 0.603f}, {0.0f, 0.5f, 0.0f}};
  for (const auto &pt : points) {
    // For axis 2 the pattern reads x and y only, so the third coordinate, 7 here and 0 below, has
    // no effect.
    const float p[3] = {pt.a, pt.b, 7.0f};
    EXPECT_NEAR(Run(e, p, 2).outMix, pt.t, 1e-3) << pt.a << " " << pt.b;
  }
  const float q02[3] = {0.25f, 0.6f, 0.0f};
  // Undoes the mapping t = (s + 1) / 2 to compare the height itself, with a far tighter tolerance
  // than the table's rounded 0.603 permits.
  EXPECT_NEAR(Run(e, q02, 2).outMix * 2 - 1, 0.5 - 0.5 * sin(0.2 * M_PI), 1e-6);  // s = 0.2061
}

// ---- Ripples ---------------------------------------------------------------------------------------

// Input: the jitter values J(i, j, k) for i < 16, j < 32, k < 3; then per
// case: sources, wavelength, phase and the positions.  The centres are the
// first draws 2 J - 1 inside the unit ball, put on the sphere.
// Input: the jitter values J(i, j, k) for i < 16, j < 32, k < 3; then per
// case: sources, wavelength, phase and the positions.  The centres are the
// first draws 2 J - 1 inside the unit ball, put on the sphere; the sum
// takes the evaluator's single precision steps.
const char *const kRipplesOracle = R"(
import sys
import numpy as np
f32 = np.float32
a = np.array(sys.stdin.read().split(), dtype=float)
J = a[:16 * 32 * 3].reshape(16, 32, 3)
i = 16 * 32 * 3
centres = []
for s in range(16):
    for j in range(32):
        c = (2 * J[s, j] - 1).astype(f32)
        n = np.sqrt(np.sum(c * c, dtype=f32), dtype=f32)
        if n <= 1:
            centres.append((c * (1.0 / float(n))).astype(f32))
            break
centres = np.array(centres, dtype=f32)
out = [float(np.linalg.norm(c.astype(float))) for c in centres]
while i < len(a):
    n, wl, ph, m = int(a[i]), f32(a[i + 1]), f32(a[i + 2]), int(a[i + 3]); i += 4
    p = a[i:i + 3 * m].reshape(m, 3).astype(f32); i += 3 * m
    c = np.zeros((1, 3), dtype=f32) if n == 1 else centres[:n]
    total = np.zeros(m, dtype=f32)
    for k in range(len(c)):
        d = p - c[k]
        dist = np.sqrt(np.sum(d * d, axis=1, dtype=f32).astype(float))
        phi = (dist / float(wl)).astype(f32) - ph
        total = (total.astype(float) + np.sin(6.283185307179586 * phi.astype(float))).astype(f32)
    t = ((total / f32(len(c))).astype(float) + 1) * 0.5
    out.extend(np.clip(t.astype(f32), 0, 1))
print(' '.join(repr(float(t)) for t in out))
)";

// Proceeds like the weave test, with one difference: the oracle's input starts with the jitter
// values and its output with 16 centre lengths, and both are passed before the first case is
// reached.
TEST_F(ProcTexture, RipplesSumTheSineWavesOfSourcesOnTheUnitSphere) {
  struct Case {
    int sources;
    double wavelength, phase;
    // The source count after clamping to 1 to 16, as the oracle needs it: 40 becomes 16 and -3
    // becomes 1. The layer gets the unclamped sources.
    int used;
  };
  const Case cases[] = {{1, 0.2, 0.0, 1}, {7, 0.35, 0.3, 7}, {16, 0.2, 0.0, 16},
                        {40, 0.5, 1.25, 16}, {-3, 0.3, 0.1, 1}, {1, 0.0, 0.0, 1}};
  std::string in;
  // The nesting must stay source, draw, component, because the oracle reshapes these 1536 numbers
  // to 16 x 32 x 3 in that order.
  for (uint32_t s = 0; s < 16; s++)
    for (uint32_t j = 0; j < 32; j++)
      for (uint32_t k = 0; k < 3; k++) {
        const double v = Jitter(s, j, k);
        AppendNumbers(&in, &v, 1);
        in += " ";
      }
  const int kPer = 1700;
  std::vector<Pos> ps = RandomPositions(kPer, 5, 2.0f);
  for (const Case &c : cases) {
    // The wavelength is kept from 0, by which the oracle would divide. At 0.0001 a distance of
    // 3.46 makes about 34600 waves, where neighbouring floats lie 1/256 of a wave apart; rounding
    // alone could then move the sine by about 0.01, so the oracle must round where the evaluator
    // does.
    const double head[4] = {(double)c.used, fmax(c.wavelength, 0.0001), c.phase, (double)kPer};
    AppendNumbers(&in, head, 4);
    for (const Pos &s : ps) {
      const double v[3] = {s.p[0], s.p[1], s.p[2]};
      in += " ";
      AppendNumbers(&in, v, 3);
    }
    in += "\n";
  }
  std::vector<double> want = RunPythonOracle(kRipplesOracle, in);
  // Also catches a source with none of its 32 draws inside the ball: the oracle would add no
  // centre for it and the output would be short.
  ASSERT_EQ(want.size(), 16u + 6u * kPer);
  for (int s = 0; s < 16; s++)
    EXPECT_NEAR(want[s], 1.0, 1e-6) << "centre " << s;
  const double *w = want.data() + 16;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sources);
    XObject e = Evaluator(Layer("ripples", {{19, c.sources}, {20, c.wavelength}, {21, c.phase}}));
    ASSERT_NE(e, nullptr);
    // A second layer with the same sources has the same centres.
    std::vector<double> first;
    int bad = 0;
    for (const Pos &s : ps) {
      // The axis changes from sample to sample although the oracle is not told of it, so a match
      // also shows that the ripples do not depend on the axis.
      const double t = Run(e, s.p, (int32_t)(first.size() % 3)).outMix;
      first.push_back(t);
      if (fabs(t - *w) > 1e-5 && bad++ < 5)
        ADD_FAILURE() << s.p[0] << " " << s.p[1] << " " << s.p[2] << ": " << t << " vs " << *w;
      w++;
    }
    XObject other = Evaluator(Layer("ripples", {{19, c.sources}, {20, c.wavelength}, {21, c.phase}}));
    // Exact equality with a separately built evaluator; the call leaves the axis at its default,
    // whereas the stored results were taken with all three.
    for (size_t i = 0; i < 200; i++)
      EXPECT_EQ(Run(other, ps[i].p).outMix, first[i]);
  }
  // One source at the origin: 0.5 with phase 0, 0 with phase 0.25.
  const float origin[3] = {0.0f, 0.0f, 0.0f};
  // At the origin the distance to the single source is 0, so the wavelength, left at its default,
  // drops out. The wave is sin(0) = 0, giving 0.5; a phase of 0.25 makes it sin(-pi / 2) = -1,
  // giving 0.
  EXPECT_NEAR(Run(Evaluator(Layer("ripples", {{19, 1}})), origin).outMix, 0.5, 1e-6);
  EXPECT_NEAR(Run(Evaluator(Layer("ripples", {{19, 1}, {21, 0.25}})), origin).outMix, 0.0, 1e-6);
}

// ---- Wood ------------------------------------------------------------------------------------------

struct WoodCase {
  // A scale of 0 is allowed and stands for the default: WoodAt then uses 1 in place of the inverse
  // of ringScale and grainScale, and 0.25 for the wave frequency.
  double ringScale, wave, waveScale, grain, grainScale;
};

// The ring profile of a phase f: 0, a rise, 1, a fall.
double Profile(double f) {
  auto ramp = [](double s) { return s * s * (3 - 2 * s); };
  if (f <= 0.35)
    return 0.0;
  // The rise is half a ring wide, hence the factor 2: f = 0.6 gives ramp(0.5) = 0.5.
  if (f < 0.85)
    return ramp((f - 0.35) * 2);
  if (f <= 0.9)
    return 1.0;
  // The fall takes the last tenth: f = 0.95 gives ramp(0.5) = 0.5, and f near 1 gives nearly 0,
  // which joins the start of the next ring without a step.
  return ramp((1 - f) * 10);
}

// The rings at a position from the library's noise, with the single
// precision steps of the evaluator: the distance from the axis, bent by the
// two wave noises, times 1/ringScale, shifted by the slow ring noise; grain
// streaks on top.
double WoodAt(const WoodCase &c, const float pos[3], int axis) {
  // A negative ringScale is not treated as 0: -0.3 gives about -3.33, and the radius below turns
  // negative with it.
  const float rs = c.ringScale ? (float)(1 / (double)(float)c.ringScale) : 1.0f;
  const float ws = c.waveScale ? (float)(0.25 / (double)(float)c.waveScale) : 0.25f;
  // Multiplied by the ring frequency, so the streaks shrink and grow together with the rings.
  const float gs = (c.grainScale ? (float)(1 / (double)(float)c.grainScale) : 1.0f) * rs;
  // Dividing by the wave frequency makes the bend grow with the wavelength: wave 0.5 at waveScale
  // 1 gives 0.5 / 0.25 = 2.
  const float wa = (float)c.wave / ws, grain = (float)c.grain;
  float u = pos[0], v = pos[1], w = pos[2];
  // Turns the axes so that w runs along the trunk and u and v lie across it; axis 2 needs no turn.
  if (axis == 0)
    u = -pos[2], v = pos[1], w = pos[0];
  else if (axis == 1)
    u = pos[0], v = -pos[2], w = pos[1];
  // The factor 0.1 makes the bends change ten times more slowly along the axis than across it.
  const double a = u * ws, b = v * ws, z = 0.1 * (double)(w * ws);
  // Both noises are read at the unbent position; the offset 77.77 in the second takes it from
  // another part of the noise, so u and v do not bend alike.
  const float bu = (float)(u + (PNoiseFractal(a, b, z, 0.5, 2, 4) - 0.5) * wa);
  const float bv = (float)(v + (PNoiseFractal(a, b, z + 77.77, 0.5, 2, 4) - 0.5) * wa);
  const float r = (float)(sqrt((double)(bu * bu + bv * bv)) * rs);
  // The slow shift depends on r alone, so without waves the rings remain circles.
  const float ring = (float)(3 * PNoise3D(0.25 * r, 0, 0) + r);
  // Subtracting the floor keeps the phase at 0 or above for negative rings as well: -0.2 gives
  // 0.8, where truncation would give -0.2.
  double p = Profile((float)(ring - floorf(ring)));
  if (grain != 0) {
    const float g = (float)PNoiseFractal(bu * gs, bv * gs, 0.02 * (double)(w * gs), 0.5, 2, 2) - 0.5f;
    // With grain 1 and p = 0.4, a noise of 0.25 or more above the middle gives 0.2 + 0.7 = 0.9,
    // and one below it gives 0.2. The light streaks can exceed 1, which the final clamp cuts off.
    p = g > 0 ? (1 - 0.5 * grain) * p + 0.5 * (p + 1) * grain * fminf(4 * g, 1) : p * (1 - 0.5 * grain);
  }
  return fmin(fmax((float)p, 0.0f), 1.0f);
}

TEST_F(ProcTexture, WoodRingsFollowTheDistanceFromTheAxis) {
  // Only the first case has neither wave nor grain and so reaches the rotation check. The fourth
  // leaves all scales at 0 to test the defaults, and the last has a negative ringScale.
  const WoodCase cases[] = {{0.25, 0.0, 1.0, 0.0, 0.1}, {0.25, 0.5, 1.0, 0.5, 0.1}, {0.4, 1.2, 0.5, 0.0, 0.1},
                            {0.0, 0.0, 0.0, 0.8, 0.0}, {-0.3, 0.3, 2.0, 1.0, 0.3}};
  const std::vector<Pos> ps = RandomPositions(1000, 17, 2.0f);
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> turn(0, 2 * M_PI);
  for (const WoodCase &c : cases) {
    SCOPED_TRACE(std::to_string(c.ringScale) + " wave " + std::to_string(c.wave) + " grain " +
                 std::to_string(c.grain));
    XObject e = Evaluator(
        Layer("wood", {{19, c.ringScale}, {20, c.wave}, {21, c.waveScale}, {22, c.grain}, {23, c.grainScale}}));
    ASSERT_NE(e, nullptr);
    int bad = 0, rotated = 0;
    for (size_t i = 0; i < ps.size(); i++) {
      const int axis = (int)(i % 3);
      const double t = Run(e, ps[i].p, axis).outMix, want = WoodAt(c, ps[i].p, axis);
      // Tighter than in the other tests, since WoodAt uses the same noise functions and rounds to
      // single precision at the same steps.
      if (fabs(t - want) > 1e-6 && bad++ < 5)
        ADD_FAILURE() << ps[i].p[0] << " " << ps[i].p[1] << " " << ps[i].p[2] << " axis " << axis << ": " << t
                      << " vs " << want;
      if (c.wave != 0 || c.grain != 0)
        continue;
      // Unbent rings are circles about the axis: a turn about it, or a
      // move along it, changes nothing.
      const double a = turn(rng);
      const float x = ps[i].p[0], y = ps[i].p[1];
      // The turn is made in the x-y plane and the move along z, so both evaluations use axis 2
      // whatever axis this index had above. The fall of the profile is at most 15 per ring and
      // there are 4 rings per unit, so a radius error of 3e-7 moves t by roughly 2e-5.
      const float moved[3] = {(float)(x * cos(a) - y * sin(a)), (float)(x * sin(a) + y * cos(a)), ps[i].p[2] + 5.0f};
      // (the turned position's rounding moves the radius by a few 1e-7)
      EXPECT_NEAR(Run(e, moved, 2).outMix, Run(e, ps[i].p, 2).outMix, 1e-4);
      rotated++;
    }
    // Wave and grain change t only where their amplitudes are not 0.
    WoodCase flat = c;
    // Keeps the scales and clears only the two amplitudes, so any difference from the evaluator is
    // due to wave or grain.
    flat.wave = flat.grain = 0;
    int changed = 0;
    for (size_t i = 0; i < ps.size(); i++)
      changed += fabs(WoodAt(flat, ps[i].p, (int)(i % 3)) - Run(e, ps[i].p, (int)(i % 3)).outMix) > 1e-3;
    if (c.wave == 0 && c.grain == 0)
      EXPECT_EQ(changed, 0);
    else
      EXPECT_GT(changed, 100);
  }
}

}  // namespace
