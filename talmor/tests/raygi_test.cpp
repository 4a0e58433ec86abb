// The environment map and hemisphere gathering.  The map over a sun disc
// and a gradient sky against numpy's table of the same sky (scipy's
// chi-square of 10^6 samples, the density's integral over numpy's uniform
// directions, every lookup the colour of its cell with straight up in the
// top row).  Gathering in a furnace (a uniform environment comes back, ray
// by ray and batched, and from the JG sampler with zero gradients), with
// Oren-Nayar weights against scipy's integral of the weight at two
// roughnesses, its ray counts and bucket state as a table, and the
// weighting of a ray that finds light geometry.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/heap.h>
#include <brevik/xcom.h>
#include <talmor/raytrace.h>
#include <talmor/rndjob.h>
#include <talmor/rndr.h>
#include <talmor/shdr.h>
#include <talmor/svec.h>
#include <talmor/tblx.h>

#include "../raytrace/raytrace_private.h"
#include "faultinject.h"
#include "girig.h"
#include "pyoracle.h"
#include "tblxtest.h"
#include "testfiles.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartGiProgram, StopGiProgram, true);

// ---- The environments --------------------------------------------------------------------------

// The sun and sky of the environment map's tests, and the same in numpy.
const float kSun[3] = {0.3f, 0.6f, -0.7416198f};  // unit
const double kSunCos = 0.99756405;                 // cos 4 degrees
void SunSky(const double d[3], float c[3]) {
  const double y = d[1];
  const double sky = 0.2 + 0.3 * (1.0 + y);
  c[0] = (float)(sky * 0.4), c[1] = (float)(sky * 0.6), c[2] = (float)(sky * 1.0);
  if (d[0] * kSun[0] + d[1] * kSun[1] + d[2] * kSun[2] >= kSunCos)
    c[0] += 20.0f, c[1] += 18.0f, c[2] += 15.0f;
}
const char *const kPySunSky = R"PY(
import numpy as np
SUN = np.array([0.3, 0.6, -0.7416198], dtype=np.float32).astype(np.float64)
def sunsky(d):
    y = d[..., 1]
    sky = 0.2 + 0.3 * (1.0 + y)
    c = np.stack([sky * 0.4, sky * 0.6, sky * 1.0], axis=-1).astype(np.float32).astype(np.float64)
    sun = (d @ SUN) >= 0.99756405
    c[sun] += np.array([20.0, 18.0, 15.0])
    return c
def table():
    # the map's cell weights: luminance x pi cos(pitch) + 1e-6 at the cell centres
    r = np.arange(256); c = np.arange(512)
    pitch = ((r - 128) + 0.5) * np.pi / 256; heading = ((c - 256) + 0.5) * np.pi / 256
    P, H = np.meshgrid(pitch, heading, indexing='ij')
    d = np.stack([-np.cos(P) * np.sin(H), np.sin(P), -np.cos(P) * np.cos(H)], axis=-1)
    col = sunsky(d) * (np.cos(P) * np.pi)[..., None]
    return 0.3 * col[..., 0] + 0.59 * col[..., 1] + 0.11 * col[..., 2] + 1e-6
)PY";

// ---- The environment map -----------------------------------------------------------------------

// The environment map of the sun and sky, made on a rig's bucket.
struct SkyMap {
  GiRig rig;
  EnvMap *map = nullptr;
  SkyMap() {
    gGiSky = SunSky;
    EXPECT_EQ(Catch([&] { map = EnvMapCreate(); }), 0);
    const int32_t depth = rig.b->nestingCounters[3];
    EXPECT_EQ(Catch([&] { EnvMapInit(map, rig.b); }), 0);
    EXPECT_EQ(rig.b->nestingCounters[3], depth);
  }
  ~SkyMap() { EnvMapDestroy(map); }
};

// The cell (row, column) of a direction, by the map's angle convention.
void CellOf(const float d[3], int32_t *row, int32_t *column) {
  const double l = sqrt((double)d[0] * d[0] + (double)d[1] * d[1] + (double)d[2] * d[2]);
  const double pitch = asin(fmax(-1.0, fmin(1.0, d[1] / l))), heading = atan2(-(double)d[0], -(double)d[2]);
  *row = std::min(255, std::max(0, (int32_t)floor((pitch / M_PI + 0.5) * 256.0)));
  *column = ((int32_t)floor((heading / M_PI + 1.0) * 256.0) % 512 + 512) % 512;
}
void CellCentre(int32_t row, int32_t column, double d[3]) {
  const double p = ((row - 128) + 0.5) * M_PI / 256, h = ((column - 256) + 0.5) * M_PI / 256;
  d[0] = -cos(p) * sin(h), d[1] = sin(p), d[2] = -cos(p) * cos(h);
}

// 10^6 samples binned into 8 x 16 blocks of cells follow numpy's table of
// the same sky (scipy's chi-square); the density the sampler answers is
// the lookup's for the same direction.
TEST(EnvMap, SamplesFollowTheSkysTable) {
  SkyMap sky;
  std::mt19937 rng(1963);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<double> counts(32 * 32, 0.0);
  int32_t mismatched = 0;
  const int32_t n = 1000000;
  for (int32_t i = 0; i < n; i++) {
    float d[3], radiance[3], pdf = 0.0f;
    const float u1 = u(rng), u2 = u(rng);
    EnvMapSample(sky.map, u1, u2, d, radiance, &pdf);
    int32_t row, column;
    CellOf(d, &row, &column);
    counts[(row / 8) * 32 + column / 16] += 1.0;
    if (i % 100 == 0) {
      float seen[3], density = 0.0f;
      EnvMapLookup(sky.map, d, seen, &density);
      mismatched += !(fabsf(density - pdf) <= 1e-4f * pdf);
    }
  }
  EXPECT_LE(mismatched, 10);  // directions on a cell's edge may look up in its neighbour
  std::string in;
  AppendNumbers(&in, counts.data(), counts.size());
  const std::string script = std::string(kPySunSky) + R"PY(
import sys
from scipy.stats import chisquare
obs = np.array(sys.stdin.read().split(), dtype=np.float64)
w = table()
exp = w.reshape(32, 8, 32, 16).sum(axis=(1, 3)).ravel()
exp = exp / exp.sum() * obs.sum()
big = exp >= 5
o, e = obs[big], exp[big]
if (~big).any():
    o = np.append(o, obs[~big].sum()); e = np.append(e, exp[~big].sum())
print(chisquare(o, e).pvalue, big.sum())
)PY";
  const std::vector<double> r = RunPythonOracle(script.c_str(), in);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_GT(r[0], 0.01);
  EXPECT_GT(r[1], 500.0);  // most blocks take part
}

// Over numpy's 10^6 uniform directions (stratified), the mean of the
// density over pi, times 4 pi, is 1: the density integrates to 1.
TEST(EnvMap, DensityIntegratesToOne) {
  SkyMap sky;
  ScratchDir dir("raygi");
  const std::string file = dir.Path("dirs.f32");
  RunPythonOracle(R"PY(
import sys, numpy as np
path = sys.stdin.read().strip()
rng = np.random.default_rng(7)
n = 1000
i, j = np.meshgrid(np.arange(n), np.arange(n), indexing='ij')
z = -1 + 2 * (i + rng.random((n, n))) / n
phi = 2 * np.pi * (j + rng.random((n, n))) / n
s = np.sqrt(1 - z * z)
np.stack([s * np.cos(phi), z, s * np.sin(phi)], axis=-1).astype('<f4').tofile(path)
print(1)
)PY",
                  file);
  const std::string bytes = ReadWholeFile(file);
  ASSERT_EQ(bytes.size(), 12000000u);
  const float *d = (const float *)bytes.data();
  double sum = 0.0;
  for (size_t i = 0; i < 1000000; i++) {
    float radiance[3], pdf = 0.0f;
    EnvMapLookup(sky.map, d + 3 * i, radiance, &pdf);
    sum += pdf / M_PI * 4.0 * M_PI;
  }
  EXPECT_NEAR(sum / 1e6, 1.0, 0.01);
}

// Every lookup answers the colour of the cell its direction falls in, as
// environment shading gives it at the cell's centre; straight up and
// straight down are in the top and bottom rows.
TEST(EnvMap, LookupIsTheColourOfItsCell) {
  SkyMap sky;
  std::mt19937 rng(5);
  std::normal_distribution<float> g;
  std::vector<std::array<float, 3>> dirs = {{0, 1, 0}, {0, -1, 0}, {0.0f, 1.0f, 1e-7f}, {kSun[0], kSun[1], kSun[2]}};
  for (int i = 0; i < 4000; i++)
    dirs.push_back({g(rng), g(rng), g(rng)});
  for (const auto &d : dirs) {
    float radiance[3], pdf = 0.0f, want[3];
    EnvMapLookup(sky.map, d.data(), radiance, &pdf);
    int32_t row, column;
    CellOf(d.data(), &row, &column);
    double centre[3];
    CellCentre(row, column, centre);
    SunSky(centre, want);
    for (int k = 0; k < 3; k++)
      ASSERT_NEAR(radiance[k], want[k], 1e-5f * want[k]) << d[0] << " " << d[1] << " " << d[2];
    ASSERT_GT(pdf, 0.0f);
  }
  float up[3], down[3], pdf;
  const float zenith[3] = {0, 1, 0}, nadir[3] = {0, -1, 0};
  EnvMapLookup(sky.map, zenith, up, &pdf);
  EnvMapLookup(sky.map, nadir, down, &pdf);
  EXPECT_GT(up[2], 0.79f);   // the sky's top, not its bottom
  EXPECT_LT(down[2], 0.21f);
}

// ---- Gathering -------------------------------------------------------------------------------

// In a uniform environment every gather ray brings back L: gathering and
// the JG sampler answer L on a plane and over a sphere's normals, ray by
// ray and through the batch, and JG's gradients vanish.
TEST(Gather, FurnaceGivesTheEnvironmentBack) {
  GiRig rig;
  gGiUniform[0] = 0.7f, gGiUniform[1] = 0.5f, gGiUniform[2] = 0.3f;
  std::mt19937 rng(11);
  std::normal_distribution<float> g;
  for (int32_t n : {64, 256, 1024, 4096}) {
    for (int32_t batch : {1, 64}) {
      rig.rs->batchSize = batch;
      rig.rs->irrRays = rig.rs->irrRays2 = n;
      for (int s = 0; s < 4; s++) {
        rig.Reset();
        if (s > 0)
          rig.SetNormals(g(rng), g(rng), g(rng));  // a point on a convex sphere
        const float origin[3] = {0.0f, 0.0f, 0.0f};
        float c[3];
        RaySampleHemisphere(rig.b, origin, rig.view(), rig.normal(), 0.0f, n, 0, 1.0f, c,
                            nullptr);
        for (int k = 0; k < 3; k++)
          ASSERT_NEAR(c[k], gGiUniform[k], 1e-4f * gGiUniform[k]) << n << " rays, batch " << batch;
        if (batch == 1)
          continue;
        float e[3], gT[3] = {0, 0, 0}, gR[3] = {0, 0, 0}, t[3], minor = 0.0f;
        rig.rs->irrGradients = 3;
        const float r = RaySampleHemisphereGradJG(rig.b, origin, rig.view(), rig.normal(),
                                                  0.0f, e, nullptr, gT, gR, t, &minor);
        EXPECT_EQ(r, 1e16f);  // open sky: nothing hit
        EXPECT_EQ(minor, 1e16f);
        for (int k = 0; k < 3; k++) {
          EXPECT_NEAR(e[k], gGiUniform[k], 1e-4f * gGiUniform[k]);
          EXPECT_LT(fabsf(gT[k]), 1e-3f);
          EXPECT_LT(fabsf(gR[k]), 1e-3f);
        }
        EXPECT_EQ(rig.b->rayDepth, 0);
        EXPECT_EQ(rig.b->nestingCounters[3], 0);
      }
    }
  }
}

// scipy: the mean Oren-Nayar weight over cosine-distributed directions for
// roughness s and a view at 45 degrees (the weight's own formula, A + B
// max(0, cos dphi) sin(max) tan(min)).
const char *const kPyOrenNayar = R"PY(
import sys, numpy as np
from scipy.integrate import dblquad
for s in [float(x) for x in sys.stdin.read().split()]:
    s2 = s * s; A = 1 - 0.5 * s2 / (s2 + 0.33); B = 0.45 * s2 / (s2 + 0.09); tr = np.pi / 4
    w = lambda t, p: (A + B * max(0.0, np.cos(p)) * np.sin(max(t, tr)) * np.tan(min(t, tr))) * np.cos(t) * np.sin(t) / np.pi
    print(dblquad(w, 0, 2 * np.pi, 0, np.pi / 2, epsabs=1e-10)[0])
)PY";

// A roughness away from 0, at two values: the uniform environment comes
// back scaled by scipy's mean weight, from both samplers (within 3 / sqrt(N)).
TEST(Gather, OrenNayarWeightsMatchTheirIntegral) {
  GiRig rig;
  const float rough[2] = {0.3f, 0.8f};
  const std::vector<double> want = RunPythonOracle(kPyOrenNayar, "0.3 0.8");
  ASSERT_EQ(want.size(), 2u);
  const int32_t n = 4096;
  rig.rs->irrRays = rig.rs->irrRays2 = n;
  for (int i = 0; i < 2; i++) {
    rig.Reset();
    const float view[3] = {-0.70710677f, 0.0f, -0.70710677f};  // from +x, 45 degrees up
    const float origin[3] = {0, 0, 0};
    float c[3], e[3], gT[3] = {0, 0, 0}, gR[3] = {0, 0, 0}, t[3], minor;
    RaySampleHemisphere(rig.b, origin, view, rig.normal(), rough[i], n, 0, 1.0f, c, nullptr);
    RaySampleHemisphereGradJG(rig.b, origin, view, rig.normal(), rough[i], e, nullptr, gT, gR, t, &minor);
    EXPECT_NEAR(c[0], want[i], 3.0 / sqrt(n) * want[i]) << rough[i];
    EXPECT_NEAR(e[0], want[i], 3.0 / sqrt(n) * want[i]) << rough[i];
    EXPECT_LT(want[i], 0.99);  // the weight is felt
  }
  // A negative roughness weighs like 0.
  rig.Reset();
  const float origin[3] = {0, 0, 0}, view[3] = {0, 0, -1};
  float c[3];
  RaySampleHemisphere(rig.b, origin, view, rig.normal(), -0.5f, 256, 0, 1.0f, c, nullptr);
  EXPECT_NEAR(c[0], 1.0f, 1e-5f);
}

// How many rays a gather traces and where it leaves the bucket, as a table.
TEST(Gather, CountsAndBucketState) {
  GiRig rig;
  struct Case {
    const char *what;
    int32_t rays, depth, pass, fullStack;
    float threshold;  // adaptive below 1
    bool tilted, noSurfaces;
    int wantRays;
  } cases[] = {
      {"nominal count", 100, 0, 0, 0, 1.0f, false, false, 100},
      {"inside another gather: one ray", 100, 1, 0, 0, 1.0f, false, false, 1},
      {"irradiance pass: at most 16", 100, 0, 1, 0, 0.1f, false, false, 16},
      {"adaptive, converged at the first check", 16, 0, 0, 0, 0.1f, false, false, 16},
      {"full ray stack: nothing", 100, 0, 0, 1, 1.0f, false, false, 0},
      {"shading normal below the surface: nothing traced", 64, 0, 0, 0, 1.0f, true, false, 0},
      {"without surfaces too: two per sample", 32, 0, 0, 0, 1.0f, false, true, 64},
  };
  for (const Case &c : cases) {
    rig.Reset();
    rig.rs->sampleThreshold = c.threshold;
    IrrCacheSetPass(nullptr, c.pass, 0.0f, 0.0f, 1.0f);
    rig.b->nestingCounters[3] = c.depth;
    if (c.fullStack)
      rig.b->rayDepth = BUCKET_DEPTHS - 2;
    const float below[3] = {0.0f, 0.0f, -1.0f};
    if (c.tilted)
      memcpy(rig.normal()->wNorm, below, sizeof below);
    const int32_t level = rig.b->rayDepth + 1;
    const uint16_t before = level < BUCKET_DEPTHS ? rig.b->gatherCounters[level] : 0;
    gGiEnvRays = 0;
    const float origin[3] = {0, 0, 0};
    float col[3] = {9, 9, 9}, bare[3] = {9, 9, 9};
    RaySampleHemisphere(rig.b, origin, rig.view(), rig.normal(), 0.0f, c.rays, 0, 1.0f, col,
                        c.noSurfaces ? bare : nullptr);
    EXPECT_EQ(gGiEnvRays, c.wantRays) << c.what;
    EXPECT_EQ(rig.b->nestingCounters[3], c.depth) << c.what;
    EXPECT_EQ(rig.b->rayDepth, c.fullStack ? BUCKET_DEPTHS - 2 : 0) << c.what;
    const float want = c.wantRays ? 1.0f : 0.0f;
    EXPECT_NEAR(col[0], want, 1e-5f) << c.what;
    if (c.noSurfaces) {
      EXPECT_NEAR(bare[0], want, 1e-5f) << c.what;
    }
    if (!c.fullStack && !c.tilted) {  // the sequence goes on where the gather left it
      EXPECT_EQ((uint16_t)(rig.b->gatherCounters[level] - before), c.noSurfaces ? c.wantRays / 2 : c.wantRays)
          << c.what;
    }
  }
  IrrCacheSetPass(nullptr, 0, 0.0f, 0.0f, 0.0f);
}

// A gather ray that hits light geometry head on at distance 1, the light
// of area 1: the power heuristic keeps half of its colour.
TEST(Gather, EmitterHitKeepsItsShareOfTheLight) {
  GiRig rig;
  GV *v = rig.b->depthVectors[1];
  LgtSource light{};
  light.radius = (float)(1.0 / sqrt(M_PI));  // a disc of area 1
  GeoSurface *emitter = (GeoSurface *)calloc(1, sizeof(GeoSurface));
  emitter->lightRef = &light;
  SVGeometryPacket(v)->surface = emitter;
  const float down[3] = {0.0f, 0.0f, -1.0f}, up[3] = {0.0f, 0.0f, 1.0f};
  memcpy(SVSurfNormalPacket(v)->gNorm, down, sizeof down);
  SVPktRay *ray = SVRayPacket(v);
  ray->color[0] = ray->color[1] = ray->color[2] = 2.0f;
  const double origin[3] = {0, 0, 0};
  RayGatherEmitter(rig.b, v, up, 1.0f, 1.0f, origin, 0x100885u);
  EXPECT_NEAR(ray->color[0], 1.0f, 1e-6f);
  emitter->lightRef = nullptr;  // no light: the colour stays
  RayGatherEmitter(rig.b, v, up, 1.0f, 1.0f, origin, 0x100885u);
  EXPECT_NEAR(ray->color[0], 1.0f, 1e-6f);
  SVGeometryPacket(v)->surface = nullptr;
  free(emitter);
}

}  // namespace
