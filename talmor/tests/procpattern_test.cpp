// The dots, grid, checker and noise evaluators against independent
// oracles: the nearest lattice point of each dot lattice from
// scipy.spatial.cKDTree over generated lattice points, the distance to the
// grid cells' borders from shapely geometry, the checker's parity from the
// floor sums in numpy, Schlick's published bias and gain in numpy, and the
// noise functions of the math library at the same point.
#include <math.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/noise.h>

#include "faultinject.h"
#include "proctest.h"
#include "pyoracle.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

class ProcPattern : public ProcLayerTest {};

struct Sample {
  float p[3];
  int32_t axis;
};

std::vector<Sample> RandomSamples(int n, uint32_t seed, float range = 3.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-range, range);
  std::uniform_int_distribution<int> axis(0, 2);
  std::vector<Sample> s(n);
  for (Sample &x : s) {
    for (float &c : x.p)
      c = u(rng);
    x.axis = axis(rng);
  }
  return s;
}

void AppendSamples(std::string *in, const std::vector<Sample> &samples) {
  *in += std::to_string(samples.size()) + "\n";
  for (const Sample &s : samples) {
    double v[4] = {s.p[0], s.p[1], s.p[2], (double)s.axis};
    AppendNumbers(in, v, 4);
    *in += "\n";
  }
}

// Reads "kind a b" then the samples; the plane coordinates of the axis.
const char *const kPlane = R"(
import sys
import numpy as np
data = sys.stdin.read().split()
def take(n):
    global data
    out, data = data[:n], data[n:]
    return out
def samples():
    n = int(take(1)[0])
    a = np.array(take(4 * n), dtype=float).reshape(n, 4)
    x, y, z, ax = (a[:, k] for k in range(4))
    u = np.where(ax == 0, -z, x)
    v = np.where(ax == 1, -z, y)
    return x, y, z, u, v, ax
def smooth(q):
    return q * q * (3 - 2 * q)
)";

// Dots: the distance to the nearest lattice point from a k-d tree, the
// coverage 1 inside r = dotWidth / 2, 0 beyond r + transWidth, the smooth
// step between.
const std::string kDotsOracle = std::string(kPlane) + R"(
from scipy.spatial import cKDTree
out = []
while data:
    kind, width, trans = (float(t) for t in take(3))
    x, y, z, u, v, ax = samples()
    r = np.arange(-8, 9)
    if kind == 0:
        pts = np.array([(i, j) for i in r for j in r], dtype=float)
        q = np.stack([u, v], 1)
    elif kind == 1:
        s3 = np.sqrt(3.0)
        pts = np.array([(i, s3 * (j + 0.5)) for i in r for j in r] +
                       [(i + 0.5, s3 * j) for i in r for j in r], dtype=float)
        q = np.stack([u, v], 1)
    else:
        pts = np.array([(i, j, k) for i in r for j in r for k in r], dtype=float)
        q = np.stack([x, y, z], 1)
    d = cKDTree(pts).query(q)[0]
    rad = width / 2
    c = np.where(d <= rad, 1.0, np.where(d >= rad + trans, 0.0,
                 smooth(np.clip((rad + trans - d) / max(trans, 1e-30), 0, 1))))
    out.extend(c)
print(' '.join(repr(float(t)) for t in out))
)";

TEST_F(ProcPattern, DotsCoverageFollowsTheNearestLatticePoint) {
  struct Case {
    int type;
    double width, trans;
  };
  const Case cases[] = {{0, 0.2, 0.8}, {1, 0.2, 0.8}, {2, 0.2, 0.8},
                        {0, 0.9, 0.15}, {1, 0.5, 0.3}, {2, 1.2, 0.25}};
  std::string in;
  std::vector<std::vector<Sample>> sets;
  for (size_t k = 0; k < 6; k++) {
    sets.push_back(RandomSamples(1700, 11 + (uint32_t)k));
    double head[3] = {(double)cases[k].type, cases[k].width, cases[k].trans};
    AppendNumbers(&in, head, 3);
    in += "\n";
    AppendSamples(&in, sets.back());
  }
  std::vector<double> want = RunPythonOracle(kDotsOracle.c_str(), in);
  ASSERT_EQ(want.size(), 6u * 1700u);
  const double *w = want.data();
  for (size_t k = 0; k < 6; k++) {
    SCOPED_TRACE(k);
    XObject e = Evaluator(Layer("dots", {{19, cases[k].type}, {20, cases[k].width}, {21, cases[k].trans}}));
    ASSERT_NE(e, nullptr);
    int bad = 0;
    for (const Sample &s : sets[k]) {
      SVPktTxtrOutput o = Run(e, s.p, s.axis);
      EXPECT_EQ(o.outKind, 0u);
      if (fabs(o.outMix - *w) > 1e-5 && bad++ < 5)
        ADD_FAILURE() << s.p[0] << " " << s.p[1] << " " << s.p[2] << " axis " << s.axis << ": " << o.outMix
                      << " vs " << *w;
      w++;
    }
  }
}

// Grid: m is half a cell less the distance to the nearest border of the
// cell (shapely: lines at whole y, unit squares, the triangle lattice's
// three line families, the hexagons of the dot lattice); the coverage is 0
// up to e = h - transWidth, 1 from h = (1 - lineWidth) / 2, a smooth step between.
const std::string kGridOracle = std::string(kPlane) + R"(
from shapely.geometry import Point, LineString, Polygon, MultiLineString
from shapely.ops import unary_union
W = 6
def lines_family(n, c):
    # lines n . p = c + k for a unit normal n
    t = np.array([-n[1], n[0]])
    out = []
    for k in range(-2 * W, 2 * W + 1):
        o = np.array(n) * (c + k)
        out.append(LineString([tuple(o - 3 * W * t), tuple(o + 3 * W * t)]))
    return out
hexes = None
out = []
while data:
    kind, lw, trans = (float(t) for t in take(3))
    x, y, z, u, v, ax = samples()
    if kind == 0:
        borders = unary_union([LineString([(-3 * W, k), (3 * W, k)]) for k in range(-W, W + 1)])
        pts = [Point(0.0, w) for w in np.where(ax == 1, x, y)]
    elif kind == 1:
        h = np.sqrt(3) / 2
        borders = unary_union(lines_family((0.0, 1.0), -0.5) + lines_family((h, -0.5), -0.25) +
                              lines_family((-h, -0.5), -0.25))
        pts = [Point(a, b) for a, b in zip(u, v)]
    elif kind == 2:
        borders = unary_union([Polygon([(i - .5, j - .5), (i + .5, j - .5), (i + .5, j + .5), (i - .5, j + .5)]).exterior
                               for i in range(-W, W + 1) for j in range(-W, W + 1)])
        pts = [Point(a, b) for a, b in zip(u, v)]
    else:
        s3 = np.sqrt(3.0)
        R = 1 / s3
        cells = [(i, s3 * (j + 0.5)) for i in range(-W, W + 1) for j in range(-W, W)] + \
                [(i + 0.5, s3 * j) for i in range(-W, W + 1) for j in range(-W, W)]
        ang = np.radians(30 + 60 * np.arange(6))
        borders = unary_union([Polygon([(cx + R * np.cos(a), cy + R * np.sin(a)) for a in ang]).exterior
                               for cx, cy in cells])
        pts = [Point(a, b) for a, b in zip(u, v)]
    d = np.array([borders.distance(p) for p in pts])
    m = 0.5 - d
    hh = 0.5 - 0.5 * lw
    e = hh - trans
    c = np.where(m <= e, 0.0, np.where(m >= hh, 1.0, smooth(np.clip((m - e) / max(trans, 1e-30), 0, 1))))
    out.extend(c)
print(' '.join(repr(float(t)) for t in out))
)";

TEST_F(ProcPattern, GridCoverageFollowsTheDistanceToTheCellBorders) {
  struct Case {
    int type;
    double line, trans;
  };
  const Case cases[] = {{0, 0.0, 0.5}, {1, 0.0, 0.5}, {2, 0.0, 0.5}, {3, 0.0, 0.5},
                        {0, 0.1, 0.1}, {1, 0.2, 0.15}, {2, 0.1, 0.1}, {3, 0.3, 0.2}};
  std::string in;
  std::vector<std::vector<Sample>> sets;
  for (size_t k = 0; k < 8; k++) {
    sets.push_back(RandomSamples(1250, 31 + (uint32_t)k, 2.5f));
    double head[3] = {(double)cases[k].type, cases[k].line, cases[k].trans};
    AppendNumbers(&in, head, 3);
    in += "\n";
    AppendSamples(&in, sets.back());
  }
  std::vector<double> want = RunPythonOracle(kGridOracle.c_str(), in);
  ASSERT_EQ(want.size(), 8u * 1250u);
  const double *w = want.data();
  for (size_t k = 0; k < 8; k++) {
    SCOPED_TRACE(k);
    XObject e = Evaluator(Layer("grid", {{19, cases[k].type}, {20, cases[k].line}, {21, cases[k].trans}}));
    ASSERT_NE(e, nullptr);
    int bad = 0;
    for (const Sample &s : sets[k]) {
      SVPktTxtrOutput o = Run(e, s.p, s.axis);
      if (fabs(o.outMix - *w) > 1e-5 && bad++ < 5)
        ADD_FAILURE() << s.p[0] << " " << s.p[1] << " " << s.p[2] << " axis " << s.axis << ": " << o.outMix
                      << " vs " << *w;
      w++;
    }
  }
}

// Checker: away from the soft band the first tone shows exactly where the
// sum of floor(2 c) over the coordinates is odd; across a border the ramp
// rises monotonically through 0.5.
const std::string kCheckerOracle = std::string(kPlane) + R"(
out = []
while data:
    kind, = (float(t) for t in take(1))
    x, y, z, u, v, ax = samples()
    if kind == 0:
        s = np.floor(2 * u) + np.floor(2 * v)
        f = np.stack([u, v], 1)
    else:
        s = np.floor(2 * x) + np.floor(2 * y) + np.floor(2 * z)
        f = np.stack([x, y, z], 1)
    band = np.min(np.abs(2 * f - np.round(2 * f)), 1) / 2
    out.extend(np.stack([np.mod(s, 2), band], 1).ravel())
print(' '.join(repr(float(t)) for t in out))
)";

TEST_F(ProcPattern, CheckerParityAwayFromTheBordersAndAMonotoneRamp) {
  std::string in;
  std::vector<std::vector<Sample>> sets;
  for (int type = 0; type < 2; type++) {
    sets.push_back(RandomSamples(3000, 51 + (uint32_t)type));
    double head = type;
    AppendNumbers(&in, &head, 1);
    in += "\n";
    AppendSamples(&in, sets.back());
  }
  std::vector<double> want = RunPythonOracle(kCheckerOracle.c_str(), in);
  ASSERT_EQ(want.size(), 2u * 3000u * 2u);
  const double *w = want.data();
  const double trans = 0.2;  // the band reaches 0.05 units from a border
  for (int type = 0; type < 2; type++) {
    XObject e = Evaluator(Layer("checker", {{19, type}, {20, trans}}));
    ASSERT_NE(e, nullptr);
    int checked = 0;
    for (const Sample &s : sets[type]) {
      const double parity = w[0], band = w[1];
      w += 2;
      if (band < 0.25 * trans + 1e-4)
        continue;
      checked++;
      EXPECT_EQ(Run(e, s.p, s.axis).outMix, parity) << type << ": " << s.p[0] << " " << s.p[1] << " " << s.p[2];
    }
    EXPECT_GT(checked, 1200);
    // Across the border at x = 0.5 (axis 2, y = 0.25): monotone, 0.5 on it.
    double last = -1;
    for (int i = 0; i <= 200; i++) {
      const float p[3] = {0.4f + 0.001f * (float)i, 0.25f, 0.25f};
      const double t = Run(e, p, 2).outMix;
      EXPECT_GE(t, last) << p[0];
      last = t;
    }
    const float on[3] = {0.5f, 0.25f, 0.25f};
    EXPECT_NEAR(Run(e, on, 2).outMix, 0.5, 1e-6);
  }
}

// Schlick's bias b(x) = x / ((1/b - 2)(1 - x) + 1) and gain, applied to the
// raw coverage with the gain complement 1 - gain; bias 0 counts as 0.0001.
const char *const kSchlickOracle = R"(
import sys
import numpy as np
a = np.array(sys.stdin.read().split(), dtype=float)
bias, gain = a[0], a[1]
x = a[2:]
def b(x, p):
    p = np.clip(p, 1e-4, 0.9999)
    return x if p == 0.5 else x / ((1 / p - 2) * (1 - x) + 1)
def g(x, p):
    if p == 0.5:
        return x
    p = np.clip(p, 1e-4, 0.9999)
    k = 1 / p - 2
    return np.where(x < 0.5, x / (k * (1 - 2 * x) + 1), (k * (1 - 2 * x) - x) / (k * (1 - 2 * x) - 1))
gc = 1 - np.clip(gain, 1e-4, 0.9999)
print(' '.join(repr(float(t)) for t in g(b(x, bias), gc)))
)";

TEST_F(ProcPattern, BiasAndGainShapeTheCoverageAsSchlicksFormulas) {
  // Square dots of width 0 and edge 1 along y = 0: raw coverage s(1 - d).
  std::vector<float> xs;
  for (int i = 1; i < 100; i++)
    xs.push_back(0.005f * (float)i);
  XObject plain = Evaluator(Layer("dots", {{20, 0.0}, {21, 1.0}}));
  std::vector<double> raw;
  for (float x : xs) {
    const float p[3] = {x, 0.0f, 0.0f};
    raw.push_back(Run(plain, p).outMix);
  }
  const double pairs[][2] = {{0.2, 0.3}, {0.8, 0.7}, {0.5, 0.9}, {0.05, 0.5}, {0.0, 0.6}, {1.0, 0.0}};
  for (const auto &bg : pairs) {
    SCOPED_TRACE(std::to_string(bg[0]) + " " + std::to_string(bg[1]));
    std::string in;
    AppendNumbers(&in, bg, 2);
    in += " ";
    AppendNumbers(&in, raw.data(), raw.size());
    std::vector<double> want = RunPythonOracle(kSchlickOracle, in);
    ASSERT_EQ(want.size(), raw.size());
    XObject e = Evaluator(Layer("dots", {{17, bg[0]}, {18, bg[1]}, {20, 0.0}, {21, 1.0}}));
    for (size_t i = 0; i < xs.size(); i++) {
      const float p[3] = {xs[i], 0.0f, 0.0f};
      EXPECT_NEAR(Run(e, p).outMix, want[i], 1e-6) << xs[i];
    }
  }
  // 0.5 and 0.5 leave the coverage as it is; a coverage that is not a
  // number is taken as 0.5.
  const float nan3[3] = {NAN, NAN, NAN};
  EXPECT_EQ(Run(plain, nan3).outMix, 0.5);
  XObject biased = Evaluator(Layer("dots", {{17, 0.9}, {20, 0.0}, {21, 1.0}}));
  EXPECT_NEAR(Run(biased, nan3).outMix, 0.9, 1e-6);  // bias(0.5) is the bias
}

// The two-colour output and Opaque of each pattern type: A the second
// tone, B the first; opaque only for both alphas exactly 1.
TEST_F(ProcPattern, TwoColourOutputAndOpaqueAnswers) {
  for (const char *type : {"dots", "grid", "checker", "noise"}) {
    SCOPED_TRACE(type);
    std::map<int32_t, double> v = {{7, 0.25}, {11, 1.0}, {12, 0.75}, {16, 0.999}};
    PutColor(&v, 8, 0.1, 0.2, 0.3);
    PutColor(&v, 13, 0.6, 0.5, 0.4);
    XObject e = Evaluator(Layer(type, v));
    ASSERT_NE(e, nullptr);
    const float p[3] = {0.3f, 0.2f, 0.1f};
    SVPktTxtrOutput o = Run(e, p);
    EXPECT_EQ(o.outKind, 0u);
    EXPECT_NEAR(o.outValue0, 0.75, 1e-6);
    EXPECT_NEAR(o.outValue1, 0.25, 1e-6);
    EXPECT_NEAR(o.outColor0[0], 0.6, 1e-4);
    EXPECT_NEAR(o.outColor1[2], 0.3, 1e-4);
    EXPECT_NEAR(o.outAlpha0, 0.999, 1e-6);
    EXPECT_EQ(o.outAlpha1, 1.0);
    EXPECT_EQ(M(e)->Opaque(e), 0);
    XObject opaque = Evaluator(Layer(type, {{16, 1.0}}));
    EXPECT_EQ(M(opaque)->Opaque(opaque), 1);
    // An alpha of 0.9999 (which a stored value this close to the default
    // does not keep) is not opaque: the head's alpha2 is its tenth float.
    float *head = (float *)XObjectCastTrans(opaque);
    head[9] = 0.9999f;
    EXPECT_EQ(M(opaque)->Opaque(opaque), 0);
    head[9] = NAN;
    EXPECT_EQ(M(opaque)->Opaque(opaque), 0);
    head[9] = 1.0f;
    EXPECT_EQ(M(opaque)->Opaque(opaque), 1);
  }
}

// Noise: t is the clamped octave sum of the math library at the same point
// with the layer's octave count: one for "simple", freqs for the others,
// scaled by octaveScale when it is switched on; flow noise takes the count
// truncated; turbulence folds it; the ratios are clamped to [0.1, 10].
TEST_F(ProcPattern, NoiseIsTheOctaveSumWithTheLayersOctaveCount) {
  struct Case {
    int type, freqs, flow, scaleOn;
    float scale;
    double freqRatio, ampRatio, smooth, angle, octaves;  // octaves: what the sum gets
  };
  const Case cases[] = {
      {0, 4, 0, 0, 1.0f, 2.0, 0.5, 0.0, 0.0, 1.0},   {0, 4, 0, 1, 2.0f, 2.0, 0.5, 0.0, 0.0, 2.0},
      {1, 4, 0, 1, 0.5f, 2.0, 0.5, 0.0, 0.0, 2.0},   {1, 5, 0, 1, 0.5f, 2.0, 0.5, 0.3, 0.0, 2.5},
      {1, 5, 1, 1, 0.5f, 2.0, 0.5, 0.3, 0.7, 2.0},   {2, 3, 0, 0, 1.0f, 3.0, 0.6, 0.0, 0.0, 3.0},
      {2, 3, 1, 0, 1.0f, 3.0, 0.6, 0.0, 1.1, 3.0},   {1, 3, 0, 0, 1.0f, 20.0, 0.01, 0.0, 0.0, 3.0},
      {1, 4, 0, 1, 0.0f, 2.0, 0.5, 0.0, 0.0, 0.0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " freqs " + std::to_string(c.freqs) + " flow " + std::to_string(c.flow) +
                 " octaves " + std::to_string(c.octaves));
    XObject e = Evaluator(Layer("noise", {{19, c.type}, {20, c.freqs}, {21, c.freqRatio}, {22, c.ampRatio},
                                          {23, c.smooth}, {24, c.flow}, {25, c.angle}}));
    ASSERT_NE(e, nullptr);
    Input()->octaveScaleOn = c.scaleOn;
    Input()->octaveScale = c.scale;
    const double fr = fmin(fmax(c.freqRatio, 0.1), 10.0), ar = fmin(fmax(c.ampRatio, 0.1), 10.0);
    for (const Sample &s : RandomSamples(200, 71)) {
      const double x = s.p[0], y = s.p[1], z = s.p[2];
      double n = c.flow ? FlowNoiseFractal(x, y, z, (float)ar, (float)fr, (int)c.octaves, (float)c.smooth, (float)c.angle)
                        : PNoiseFractalSV(x, y, z, (float)ar, (float)fr, c.octaves, (float)c.smooth);
      float f = (float)n;
      if (c.type == 2)
        f = (float)fabs(1.0 - 2.0 * (double)f);
      f = f < 0.0f ? 0.0f : f > 1.0f ? 1.0f : f;
      const double t = Run(e, s.p, s.axis).outMix;
      EXPECT_NEAR(t, f, 1e-6);
      EXPECT_GE(t, 0.0);
      EXPECT_LE(t, 1.0);
      if (c.octaves == 0.0) {
        EXPECT_EQ(t, 0.5);
      }
    }
  }
  Input()->octaveScaleOn = 0;
  Input()->octaveScale = 1.0f;
}

}  // namespace
