// Layer blend modes and the colour functions of material parameters,
// against oracles in Python: the mode table and its precision contract
// transcribed into numpy (and, inside [0, 1], checked there against the
// W3C compositing formulas of the same modes), the reoriented normal-map
// blend as Barre-Brisebois and Hill published it (2012), and the
// recolouring through Python's colorsys.
#include <math.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pyoracle.h"
#include "svectest.h"

namespace {

// The grid of inputs: -0.5 to 1.5 in steps of 0.05 (0, 0.5 and 1 exact).
std::vector<float> Grid() {
  std::vector<float> g;
  for (int k = 0; k <= 40; k++)
    g.push_back((float)(k - 10) / 20.0f);
  return g;
}

const float kOpacities[] = {0.0f, 0.3f, 1.0f};
const int kModes = 20;  // 0 to 19 (19: above the table)

// Input: the grid, then the opacities.  Output per mode, opacity and pair
// (a, b) of the grid: the ScalarBlendValue result, then the single-precision
// (ColorBlendValue) result, each rounded to a float as the contract says.
// Finally the number of disagreements with the W3C forms inside [0, 1].
const char *kModeOracle = R"PY(
import sys
import numpy as np
vals = [float(x) for x in sys.stdin.read().split()]
g = np.array(vals[:41], dtype=np.float32)
ts = np.array(vals[41:], dtype=np.float32)
A, B = np.meshgrid(g, g, indexing='ij')
A = A.ravel(); B = B.ravel()
f32 = np.float32
one, two, half = f32(1), f32(2), f32(0.5)
Ad, Bd = A.astype(np.float64), B.astype(np.float64)

def f_mode(m, wide):
    # f(a, b) of the table as a float32 array; wide: the double formulas.
    with np.errstate(all='ignore'):
        if m == 0: return B.copy()
        if m == 1: return A + B
        if m == 2: return A - B
        if m == 3: return np.abs(A - B)
        if m in (4, 18): return np.sqrt(np.abs(A * B))
        if m == 5:
            v = (((Bd + 1) / (Ad + 1) - 0.5) / 1.5).astype(f32) if wide else \
                ((B + one) / (A + one) - half) / f32(1.5)
            return np.where((A == 0) & (B == 0), f32(0), v).astype(f32)
        if m == 6: return A * B
        if m == 7:
            return (1 - (1 - Ad) * (1 - Bd)).astype(f32) if wide else one - (one - A) * (one - B)
        if m in (8, 10):
            x = A if m == 8 else B
            hi = np.where((A < 1) & (B < 1), one - two * (one - A) * (one - B), one)
            return np.where(two * x < one, two * A * B, hi).astype(f32)
        if m == 9:
            aa = A * A
            lo = (2 * Ad * Bd + aa.astype(np.float64) * (1 - 2 * Bd)).astype(f32) if wide else \
                 two * A * B + aa * (one - two * B)
            hi = (np.sqrt(np.maximum(Ad, 0)) * (2 * Bd - 1) + 2 * Ad * (1 - Bd)).astype(f32) if wide else \
                 np.sqrt(np.maximum(A, 0)) * (two * B - one) + two * A * (one - B)
            hi = np.where(A < 0, f32(0), hi)
            return np.where(B < 0.5, lo, hi).astype(f32)
        if m == 11: return np.minimum(A, B)
        if m == 12: return np.maximum(A, B)
        if m == 13:
            q = np.minimum(Ad / (1 - Bd), 1).astype(f32) if wide else np.minimum(A / (one - B), one)
            return np.where(A >= 1, one, np.where(A == 0, f32(0), np.where(B >= 1, one, q))).astype(f32)
        if m == 14:
            q = np.maximum(1 - (1 - Ad) / Bd, 0).astype(f32) if wide else np.maximum(one - (one - A) / B, f32(0))
            return np.where(A >= 1, one, np.where(B == 0, f32(0), q)).astype(f32)
        if m == 15:
            return (1 - 2 * (1 - Ad) * (1 - Bd)).astype(f32) if wide else one - two * (one - A) * (one - B)
        return np.zeros_like(A)

out = []
for m in range(20):
    for t in ts:
        td = np.float64(t)
        if m == 0:
            scalar = (Ad * (1 - td) + td * Bd).astype(f32)
            colour = A + (B - A) * t
        else:
            wide = m in (5, 7, 9, 13, 14, 15)
            scalar = (Ad * (1 - td) + (t * f_mode(m, wide)).astype(np.float64)).astype(f32)
            colour = (Ad * (1 - td) + (t * f_mode(m, False)).astype(np.float64)).astype(f32)
        out.append(np.stack([scalar, colour], axis=1).ravel())
for o in out:
    print(' '.join('%.9g' % x for x in o))

# The W3C forms of the same modes on [0, 1] (backdrop a, source b).
inside = (A >= 0) & (A <= 1) & (B >= 0) & (B <= 1)
def w3c(m):
    a, b = Ad, Bd
    with np.errstate(all='ignore'):
        if m == 3: return np.abs(a - b)
        if m == 6: return a * b
        if m == 7: return a + b - a * b
        hard = lambda cb, cs: np.where(cs <= 0.5, cb * 2 * cs, 1 - (1 - cb) * (1 - (2 * cs - 1)))
        if m == 8: return hard(b, a)
        if m == 10: return hard(a, b)
        if m == 11: return np.minimum(a, b)
        if m == 12: return np.maximum(a, b)
        if m == 13: return np.where(a == 0, 0, np.where(b == 1, 1, np.minimum(1, a / (1 - b))))
        if m == 14: return np.where(a == 1, 1, np.where(b == 0, 0, 1 - np.minimum(1, (1 - a) / b)))
bad = 0
for m in (3, 6, 7, 8, 10, 11, 12, 13, 14):
    d = np.abs(f_mode(m, True).astype(np.float64) - w3c(m))
    bad += int(np.sum(d[inside] > 1e-6))
print(bad)
)PY";

TEST(SVecBlend, ModesFollowTheTableAndTheirPrecision) {
  std::vector<float> g = Grid();
  std::string input;
  for (float v : g)
    AppendNumbers(&input, std::vector<double>{v}.data(), 1);
  for (float t : kOpacities)
    AppendNumbers(&input, std::vector<double>{t}.data(), 1);
  std::vector<double> want = RunPythonOracle(kModeOracle, input);
  const size_t n = g.size() * g.size();
  ASSERT_EQ(want.size(), kModes * 3 * n * 2 + 1);
  EXPECT_EQ(want.back(), 0) << "the table disagrees with the W3C forms";
  int scalarBad = 0, colourBad = 0;
  size_t at = 0;
  for (int m = 0; m < kModes; m++) {
    for (float t : kOpacities) {
      for (size_t i = 0; i < n; i++) {
        float a = g[i / g.size()], b = g[i % g.size()];
        float s = ScalarBlendValue(a, b, t, (uint32_t)m), w = (float)want[at + 2 * i];
        if (!(s == w || (isnan(s) && isnan(w)))) {
          if (scalarBad++ < 5)
            ADD_FAILURE() << "scalar mode " << m << " t " << t << " a " << a << " b " << b
                          << ": " << s << " want " << want[at + 2 * i];
        }
      }
      // Triples of consecutive pairs (wrapping) through ColorBlendValue; mode
      // 18 is the normal-map combination, checked below.
      if (m != 18) {
        for (size_t i = 0; i < n; i += 3) {
          float a[3], b[3], r[3];
          for (int c = 0; c < 3; c++) {
            size_t k = (i + c) % n;
            a[c] = g[k / g.size()];
            b[c] = g[k % g.size()];
          }
          ColorBlendValue(r, a, b, t, m);
          for (int c = 0; c < 3; c++) {
            float w = (float)want[at + 2 * ((i + c) % n) + 1];
            if (!(r[c] == w || (isnan(r[c]) && isnan(w))) && colourBad++ < 5)
              ADD_FAILURE() << "colour mode " << m << " t " << t << " a " << a[c] << " b "
                            << b[c] << ": " << r[c] << " want " << w;
          }
        }
      }
      at += 2 * n;
    }
  }
  EXPECT_EQ(scalarBad, 0);
  EXPECT_EQ(colourBad, 0);
}

TEST(SVecBlend, DocumentedValues) {
  struct Row {
    float a, b, t;
    uint32_t mode;
    float want;
  } rows[] = {
      {0.2f, 0.7f, 0.5f, 0, 0.45f},
      {0.2f, 0.7f, 0.5f, 1, 0.55f},
      {0.0f, 0.0f, 1.0f, 5, 0.0f},   // f = 0, not 1/3
      {0.5f, 0.75f, 1.0f, 13, 1.0f}, // min(1, 2)
      {0.0f, 1.0f, 1.0f, 13, 0.0f},
      {0.4f, 0.0f, 1.0f, 14, 0.0f},
      {1.0f, 0.3f, 1.0f, 14, 1.0f},
      {0.8f, 0.3f, 0.25f, 16, 0.6f}, // a (1 - t)
      {0.8f, 0.3f, 0.25f, 17, 0.6f},
      {0.8f, 0.3f, 0.25f, 19, 0.6f},
      {0.8f, 0.3f, 0.25f, 1000, 0.6f},
      {0.25f, 0.64f, 1.0f, 18, 0.4f}, // sqrt(|ab|), as mode 4
      {-0.25f, 0.64f, 1.0f, 4, 0.4f},
  };
  for (const Row &r : rows)
    EXPECT_FLOAT_EQ(ScalarBlendValue(r.a, r.b, r.t, r.mode), r.want)
        << r.mode << " " << r.a << " " << r.b << " " << r.t;
  // The result may alias either input.
  float a[3] = {0.2f, 0.4f, 0.6f}, b[3] = {0.6f, 0.4f, 0.2f};
  ColorBlendValue(a, a, b, 0.5f, 6);
  EXPECT_FLOAT_EQ(a[0], 0.2f * 0.5f + 0.5f * 0.12f);
  EXPECT_FLOAT_EQ(a[2], 0.6f * 0.5f + 0.5f * 0.12f);
  ColorBlendValue(b, a, b, 1.0f, 0);
  EXPECT_FLOAT_EQ(b[0], 0.6f);
  // Modes 16 and 17 at full opacity give black.
  float black[3];
  ColorBlendValue(black, b, b, 1.0f, 16);
  EXPECT_EQ(black[0] + black[1] + black[2], 0.0f);
}

// Input: count, then per case t, the base (encoded) and the layer (encoded).
// Output: the combination as published, with the detail weakened by t,
// re-encoded; a zero-length detail counts as (0, 0, 1).
const char *kRnmOracle = R"PY(
import sys
import numpy as np
v = np.array([float(x) for x in sys.stdin.read().split()])
n = int(v[0]); c = v[1:].reshape(n, 7)
t = c[:, 0:1]; base = c[:, 1:4]; layer = c[:, 4:7]
d = np.concatenate([(2 * layer[:, :2] - 1) * t, (1 - t) + t * (2 * layer[:, 2:3] - 1)], axis=1)
dl = np.linalg.norm(d, axis=1, keepdims=True)
d = np.where(dl > 0, d / np.where(dl > 0, dl, 1), [0, 0, 1])
nb = 2 * base - 1
nb = nb / np.linalg.norm(nb, axis=1, keepdims=True)
# Blending in Detail: t = n1 + (0, 0, 1), u = n2 * (-1, -1, 1),
# r = t * dot(t, u) / t.z - u.
tt = nb + [0, 0, 1]
u = d * [-1, -1, 1]
r = tt * np.sum(tt * u, axis=1, keepdims=True) / tt[:, 2:3] - u
r[:, 2] = np.maximum(r[:, 2], 0)
r = r / np.linalg.norm(r, axis=1, keepdims=True)
print(' '.join('%.9g' % x for x in (0.5 * r + 0.5).ravel()))
)PY";

TEST(SVecBlend, NormalMapCombinationMatchesThePublishedBlend) {
  std::mt19937 rng(62);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  const int n = 10000;
  std::vector<float> cases;
  std::string input = std::to_string(n) + "\n";
  for (int i = 0; i < n; i++) {
    // Base normals of the upper hemisphere (z encoded above 0.55), layers anywhere.
    float t = i % 10 == 0 ? 1.0f : unit(rng);
    float row[7] = {t,          unit(rng), unit(rng), 0.55f + 0.45f * unit(rng),
                    unit(rng), unit(rng), unit(rng)};
    for (float x : row) {
      cases.push_back(x);
      double d = x;
      AppendNumbers(&input, &d, 1);
    }
  }
  std::vector<double> want = RunPythonOracle(kRnmOracle, input);
  ASSERT_EQ(want.size(), (size_t)n * 3);
  int bad = 0;
  for (int i = 0; i < n; i++) {
    const float *c = &cases[7 * i];
    float r[3] = {-1, -1, -1}, run[3] = {-2, -2, -2};
    ColorBlendValue(r, c + 1, c + 4, c[0], 18);
    BlendFloatRun(run, c + 1, c + 4, 3, 18, c[0]);
    for (int k = 0; k < 3; k++) {
      EXPECT_EQ(r[k], run[k]);
      if (fabs(r[k] - want[3 * i + k]) > 1e-5 && bad++ < 5)
        ADD_FAILURE() << "case " << i << " component " << k << ": " << r[k] << " want "
                      << want[3 * i + k];
    }
  }
  EXPECT_EQ(bad, 0);
}

TEST(SVecBlend, NormalMapCombinationEdgeCases) {
  auto expectNear3 = [](const float *got, float x, float y, float z) {
    EXPECT_NEAR(got[0], x, 1e-6);
    EXPECT_NEAR(got[1], y, 1e-6);
    EXPECT_NEAR(got[2], z, 1e-6);
  };
  // Opacity 0: the base, renormalised (encoded).
  float base[3] = {0.5f + 0.3f, 0.5f, 0.5f + 0.4f}, layer[3] = {0.1f, 0.9f, 0.7f}, r[3];
  ColorBlendValue(r, base, layer, 0.0f, 18);
  expectNear3(r, 0.5f + 0.5f * 0.6f, 0.5f, 0.5f + 0.5f * 0.8f);
  // A flat base at opacity 1: the layer, renormalised.
  float flat[3] = {0.5f, 0.5f, 1.0f}, tilted[3] = {0.5f + 0.15f, 0.5f, 0.5f + 0.2f};
  ColorBlendValue(r, flat, tilted, 1.0f, 18);
  expectNear3(r, 0.5f + 0.5f * 0.6f, 0.5f, 0.5f + 0.5f * 0.8f);
  // A zero-length layer normal at opacity 1 counts as (0, 0, 1): the base
  // normalised, a negative z clamped to 0.
  float grey[3] = {0.5f, 0.5f, 0.5f}, down[3] = {0.5f + 0.3f, 0.5f, 0.5f - 0.4f};
  BlendFloatRun(r, down, grey, 3, 18, 1.0f);
  expectNear3(r, 1.0f, 0.5f, 0.5f);
  // A combined normal of zero length (base straight down) writes nothing.
  float under[3] = {0.5f, 0.5f, 0.0f}, kept[3] = {7.0f, 8.0f, 9.0f};
  ColorBlendValue(kept, under, tilted, 0.7f, 18);
  expectNear3(kept, 7.0f, 8.0f, 9.0f);
  // Single floats under mode 18: sqrt(|ab|) mixed by the opacity.
  float a1 = 0.25f, b1 = 0.81f, out1;
  BlendFloatRun(&out1, &a1, &b1, 1, 18, 0.5f);
  EXPECT_FLOAT_EQ(out1, 0.25f * 0.5f + 0.5f * 0.45f);
  // Other runs blend each float as ScalarBlendValue does; n < 1 does nothing.
  float below[4] = {0.1f, 0.5f, 0.9f, 0.3f}, above[4] = {0.7f, 0.2f, 0.4f, 0.6f}, run[4];
  BlendFloatRun(run, below, above, 4, 9, 0.6f);
  for (int i = 0; i < 4; i++)
    EXPECT_EQ(run[i], ScalarBlendValue(below[i], above[i], 0.6f, 9));
  run[0] = 5.0f;
  BlendFloatRun(run, below, above, 0, 1, 1.0f);
  EXPECT_EQ(run[0], 5.0f);
}

TEST(SVecBlend, SpecularExponentsFromRoughnessAndAnisotropy) {
  struct Row {
    float rough, aniso;
    double u, v;
  } rows[] = {
      {0.0f, 0.0f, 16384, 16384},
      {-1.0f, 0.0f, 16384, 16384},  // a negative roughness counts as 0
      {1.0f, 0.0f, 16, 16},
      {0.25f, 0.0f, 512, 512},
      {1.96f, 0.0f, exp2(4 + 10 * (1 - 1.4)), exp2(4 + 10 * (1 - 1.4))},
      {4.0f, 0.0f, exp2(4 + 10 * (1 - 1.4)), exp2(4 + 10 * (1 - 1.4))},
      {0.25f, 0.5f, 512 * exp2(2.5), 512 / exp2(2.5)},
      {0.25f, -0.5f, 512 / exp2(2.5), 512 * exp2(2.5)},
  };
  for (const Row &r : rows) {
    SVPktParms p;
    memset(&p, 0, sizeof p);
    p.rough = r.rough;
    p.anisotropic = r.aniso;
    SampleParms_UpdateSpecExp(&p);
    EXPECT_FLOAT_EQ(p.specExpU, (float)r.u) << r.rough << " " << r.aniso;
    EXPECT_FLOAT_EQ(p.specExpV, (float)r.v) << r.rough << " " << r.aniso;
    EXPECT_EQ(p.rough, r.rough);  // the clamp is for the exponents only
  }
}

TEST(SVecBlend, TintOfABaseColour) {
  struct Row {
    float c[3];
    float want[3];
  } rows[] = {
      {{0, 0, 0}, {1, 1, 1}},
      {{0.5f, 0.5f, 0.5f}, {1, 1, 1}},
      {{-0.2f, 0, 0}, {1, 1, 1}},  // no positive luminance
      {{0.2f, 0.4f, 0.6f}, {0.2f / 0.362f, 0.4f / 0.362f, 0.6f / 0.362f}},
      {{1, 0, 0}, {1 / 0.3f, 0, 0}},
  };
  for (const Row &r : rows) {
    float tint[3];
    SampleParms_GetPrincipledTint(r.c, tint);
    for (int i = 0; i < 3; i++)
      EXPECT_NEAR(tint[i], r.want[i], 1e-5 * fabs(r.want[i]) + 1e-7) << r.c[0] << " " << i;
  }
}

TEST(SVecBlend, RecolouringMatchesColorsys) {
  std::mt19937 rng(1862);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  const int n = 2000;
  std::vector<float> cases;
  std::string input = std::to_string(n) + "\n";
  for (int i = 0; i < 9 * n; i++) {
    // Values may leave [0, 1] after the shift; the conversion scales them.
    float x = unit(rng);
    if (i % 9 >= 6 && i / 9 % 7 == 0)
      x = 0.5f;  // some grey targets
    cases.push_back(x);
    double d = x;
    AppendNumbers(&input, &d, 1);
  }
  std::vector<double> want = RunPythonOracle(kRecolorOracle, input);
  ASSERT_EQ(want.size(), (size_t)n * 3);
  int bad = 0;
  for (int i = 0; i < n; i++) {
    float r[3];
    Apply_Recoloring(&cases[9 * i], &cases[9 * i + 3], &cases[9 * i + 6], r);
    for (int k = 0; k < 3; k++)
      if (fabs(r[k] - want[3 * i + k]) > 2e-5 * fmax(1.0, fabs(want[3 * i + k])) && bad++ < 5)
        ADD_FAILURE() << "case " << i << " component " << k << ": " << r[k] << " want "
                      << want[3 * i + k];
  }
  EXPECT_EQ(bad, 0);
  // The result may alias the colour.  A white target weighs the saturation
  // step by 1 - (1 x 1)^10 = 0, so the result is the target itself.
  float c[3] = {0.8f, 0.3f, 0.2f}, s[3] = {0.4f, 0.4f, 0.4f}, white[3] = {1, 1, 1};
  Apply_Recoloring(c, s, white, c);
  EXPECT_FLOAT_EQ(c[0], 1.0f);
  EXPECT_FLOAT_EQ(c[1], 1.0f);
  EXPECT_FLOAT_EQ(c[2], 1.0f);
}

}  // namespace
