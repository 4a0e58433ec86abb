// The irradiance cache.  Linear irradiance stored with its exact gradient
// is reproduced in both placements; the lookup's edge cases as one table;
// the four-lane candidate test against its scalar twin (NaN rejects in
// both); a full ray stack stores nothing.  In a furnace the cache gives
// the environment back at 10^3 points, and the default model's indirect
// diffuse through it gives albedo x environment on spheres of two albedos.
// Under an emitting rectangle the cache answers the Lambert polygon
// formula (numpy; a numpy Monte Carlo integral confirms the formula) over
// the plane below, and the JG sampler's translational gradient is the
// formula's central difference.  The three samplers' rotational gradients
// follow numpy's derivative of the exact irradiance under a sky brighter
// to one side; beside a glowing wall their translational and rotational
// gradients, and CM's radii, follow the polygon formula's derivatives, and
// a cached value answers a turned shading normal through its rotational
// gradient.  With the environment sampled as a light, the gathers' share
// and the light's add up to the environment for every envMIS.
// Allocation failures of the stores release everything.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/heap.h>
#include <talmor/raytrace.h>
#include <talmor/rndjob.h>
#include <talmor/rndr.h>
#include <talmor/shdr.h>
#include <talmor/svec.h>

#include "../raytrace/raytrace_private.h"
#include "../shdr/shdrint.h"
#include "faultinject.h"
#include "girig.h"
#include "pyoracle.h"
#include "tblxtest.h"
#include "testfiles.h"
#include "tracescene.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartGiProgram, StopGiProgram, true);

const float kUp[3] = {0.0f, 0.0f, 1.0f}, kX[3] = {1.0f, 0.0f, 0.0f}, kDown[3] = {0.0f, 0.0f, -1.0f};

// Stores grey irradiance e at p with the translational gradient (gx, 0, 0).
void StoreAt(IrrCache *cache, const float p[3], const float n[3], const float t[3], float e, float gx, float r1,
             float r2, int32_t set = 0) {
  const float E[3] = {e, e, e}, gT[3] = {gx, 0.0f, 0.0f}, gR[3] = {0, 0, 0};
  IrrCacheStoreValue(cache, p, n, t, E, nullptr, gT, gR, r1, r2, set, 0);
}

// Irradiance E(x) = a + b x stored at scattered points with its exact
// relative gradient b / E(p) is reproduced at 10^3 points, in both
// placements.
TEST(IrrCache, LinearIrradianceIsReproduced) {
  for (int32_t overlap : {0, 1}) {
    GiRig rig;
    IrrCache *cache = rig.NewCache(overlap, 0.5f, 40.0f);
    IrrCacheSetLock(cache, 1);
    rig.rs->irrGradients = 2;
    rig.rs->irrValues = 3;
    const float a = 2.0f, bx = 0.4f;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    for (int i = 0; i < 3000; i++) {
      const float p[3] = {u(rng), u(rng), 0.0f};
      StoreAt(cache, p, kUp, kX, a + bx * p[0], bx / (a + bx * p[0]), 0.6f, 0.6f);
    }
    EXPECT_EQ(IrrCacheNumValues(cache, 0), 3000);
    EXPECT_EQ(IrrCacheNumValues(cache, 1), 0);
    EXPECT_EQ(IrrCacheMemoryUsage(cache),
              (uint64_t)IrrCacheNumMults(cache) * 400u + (uint64_t)cache->nodeCount * 120u);
    int answered = 0;
    for (int i = 0; i < 1000; i++) {
      const float x[3] = {u(rng) * 0.9f, u(rng) * 0.9f, 0.0f};
      float e[3] = {-1, -1, -1}, nearest[3];
      if (!IrrCacheEstimateIrradiance(rig.b, x, kDown, rig.normal(), 0.0f, 0.1f, 0.1f, e, nullptr, nearest))
        continue;
      answered++;
      for (int k = 0; k < 3; k++)
        ASSERT_NEAR(e[k], a + bx * x[0], 1e-4f) << "overlap " << overlap;
    }
    EXPECT_GT(answered, 990) << "overlap " << overlap;
  }
}

// What a lookup accepts, as a table: each case stores values into a fresh
// locked cache and asks at the origin (normal +z, footprints 0.1; spacings
// 0.5 and 40, so a value of radius r is looked up within r / 2).
TEST(IrrCache, LookupCases) {
  struct Value {
    float p[3], n[3], t[3];
    float r1, r2;
    int32_t set;
  };
  const float tilt15[3] = {0.0f, -0.25881904f, 0.96592583f}, tilt5[3] = {0.0f, -0.08715574f, 0.9961947f};
  struct Case {
    const char *what;
    std::vector<Value> values;
    int32_t overlap, pass, depth, minimum;
    float query[3];
    int32_t want;
  } cases[] = {
      {"a coincident value counts 16", {{{0, 0, 0}, {0, 0, 1}, {1, 0, 0}, 0.6f, 0.6f, 0}}, 0, 0, 0, 16, {0, 0, 0}, 1},
      {"but not 17", {{{0, 0, 0}, {0, 0, 1}, {1, 0, 0}, 0.6f, 0.6f, 0}}, 0, 0, 0, 17, {0, 0, 0}, 0},
      {"a value apart counts 1", {{{0.05f, 0, 0}, {0, 0, 1}, {1, 0, 0}, 0.6f, 0.6f, 0}}, 0, 0, 0, 2, {0, 0, 0}, 0},
      {"a pass asks for 2 values", {{{0.05f, 0, 0}, {0, 0, 1}, {1, 0, 0}, 0.6f, 0.6f, 0}}, 0, 1, 0, 1, {0, 0, 0}, 0},
      {"15 degrees off at pass 0",
       {{{0, 0, 0}, {tilt15[0], tilt15[1], tilt15[2]}, {1, 0, 0}, 0.6f, 0.6f, 1}}, 0, 0, 1, 1, {0, 0, 0}, 1},
      {"15 degrees off during a pass",
       {{{0, 0, 0}, {tilt15[0], tilt15[1], tilt15[2]}, {1, 0, 0}, 0.6f, 0.6f, 1}}, 0, 1, 1, 1, {0, 0, 0}, 0},
      {"5 degrees off during a pass",
       {{{0, 0, 0}, {tilt5[0], tilt5[1], tilt5[2]}, {1, 0, 0}, 0.6f, 0.6f, 1}}, 0, 1, 1, 1, {0, 0, 0}, 1},
      {"weight 1/3 is too little at depth 0", {{{0.2f, 0, 0}, {0, 0, 1}, {1, 0, 0}, 0.6f, 0.6f, 0}}, 0, 0, 0, 1,
       {0, 0, 0}, 0},
      {"and enough at depth 1", {{{0.2f, 0, 0}, {0, 0, 1}, {1, 0, 0}, 0.6f, 0.6f, 1}}, 0, 0, 1, 1, {0, 0, 0}, 1},
      {"the sets are apart", {{{0.2f, 0, 0}, {0, 0, 1}, {1, 0, 0}, 0.6f, 0.6f, 0}}, 0, 0, 1, 1, {0, 0, 0}, 0},
      {"off the query's plane", {{{0, 0, 0.15f}, {0, 0, 1}, {1, 0, 0}, 0.6f, 0.6f, 0}}, 0, 0, 0, 1, {0, 0, 0}, 0},
      {"ellipse: along the tangent", {{{0.3f, 0, 0}, {0, 0, 1}, {1, 0, 0}, 0.8f, 0.4f, 1}}, 1, 0, 1, 1, {0, 0, 0}, 1},
      {"ellipse: as far across is out", {{{0, 0.3f, 0}, {0, 0, 1}, {1, 0, 0}, 0.8f, 0.4f, 1}}, 1, 0, 1, 1, {0, 0, 0}, 0},
      {"ellipse: half as far across", {{{0, 0.15f, 0}, {0, 0, 1}, {1, 0, 0}, 0.8f, 0.4f, 1}}, 1, 0, 1, 1, {0, 0, 0}, 1},
      {"single placement: no ellipse", {{{0, 0.3f, 0}, {0, 0, 1}, {1, 0, 0}, 0.8f, 0.4f, 1}}, 0, 0, 1, 1, {0, 0, 0}, 1},
      {"a value on an octant face, found from both sides",
       {{{0, 0, 0}, {0, 0, 1}, {1, 0, 0}, 0.6f, 0.6f, 1}}, 1, 0, 1, 1, {-0.1f, -0.1f, 0}, 1},
      {"nothing stored", {}, 0, 0, 0, 1, {0, 0, 0}, 0},
  };
  for (const Case &c : cases) {
    GiRig rig;
    IrrCache *cache = rig.NewCache(c.overlap, 0.5f, 40.0f);
    IrrCacheSetPass(cache, c.pass, 0.5f, 40.0f, 1.0f);
    IrrCacheSetLock(cache, 1);
    rig.rs->irrValues = c.minimum;
    rig.b->nestingCounters[3] = c.depth;
    for (const Value &v : c.values) {
      const float e[3] = {2.0f, 3.0f, 4.0f}, zero[3] = {0, 0, 0};
      IrrCacheStoreValue(cache, v.p, v.n, v.t, e, nullptr, zero, zero, v.r1, v.r2, v.set, 0);
    }
    EXPECT_EQ(IrrCacheNumValues(cache, 0) + IrrCacheNumValues(cache, 1), (int32_t)c.values.size()) << c.what;
    float e[3] = {-1, -1, -1}, second[3] = {-1, -1, -1}, nearest[3] = {-1, -1, -1};
    EXPECT_EQ(IrrCacheEstimateIrradiance(rig.b, c.query, kDown, rig.normal(), 0.0f, 0.1f, 0.1f, e, second, nearest),
              c.want)
        << c.what;
    if (c.want) {
      EXPECT_NEAR(e[1], 3.0f, 1e-6f) << c.what;
      EXPECT_NEAR(second[1], 3.0f, 1e-6f) << c.what;  // no second colour given: the irradiance
      EXPECT_EQ(nearest[1], c.depth == 0 ? 3.0f : -1.0f) << c.what;
    } else {
      EXPECT_EQ(e[1], -1.0f) << c.what;  // untouched
      EXPECT_EQ(second[1], 0.0f) << c.what;
    }
  }
  GiRig rig;
  EXPECT_EQ(IrrCacheMemoryUsage(rig.NewCache(0, 1, 1)), 120u);
}

// The four-lane candidate test and its one-lane twin agree on every lane,
// a NaN position or radius rejecting in both.
TEST(IrrCache, CandidateTestsAgree) {
  IrrCacheBlock *b = (IrrCacheBlock *)aligned_alloc(16, sizeof(IrrCacheBlock));
  memset(b, 0, sizeof *b);
  const float q[3] = {0.0f, 0.0f, 0.0f};
  struct Lane {
    float x, r;
    uint32_t want;
  } lanes[][4] = {
      {{0.1f, 1.0f, 1}, {0.6f, 1.0f, 0}, {NAN, 1.0f, 0}, {0.1f, NAN, 0}},
      {{0.3f, 0.0f, 1}, {0.3f, 100.0f, 1}, {0.3f, INFINITY, 1}, {-0.4f, 1.0f, 1}},
      {{0.55f, 0.5f, 0}, {0.35f, 0.5f, 1}, {INFINITY, 1.0f, 0}, {0.0f, -1.0f, 1}},
  };
  for (const auto &set : lanes) {
    uint32_t want = 0;
    for (int i = 0; i < 4; i++) {
      b->position[0][i] = set[i].x, b->position[1][i] = b->position[2][i] = 0.0f;
      b->radius[i] = set[i].r;
      want |= set[i].want << i;
    }
    // low 0.4 and high 0.5 bound every radius r / 2 (s = 1)
    const uint32_t mask = IrrCacheCandidates4(b, q, 0.4f, 0.5f, 1.0f);
    EXPECT_EQ(mask, want);
    for (int i = 0; i < 4; i++)
      EXPECT_EQ(IrrCacheCandidatesScalar(b, i, q, 0.4f, 0.5f, 1.0f), (mask >> i) & 1u) << i;
  }
  free(b);
}

// A full ray stack: no new value is stored, the caller is told to gather.
TEST(IrrCache, FullRayStackStoresNothing) {
  GiRig rig;
  IrrCache *cache = rig.NewCache(0, 0.5f, 40.0f);
  rig.b->rayDepth = BUCKET_DEPTHS - 2;
  const float x[3] = {0, 0, 0};
  float e[3] = {-1, -1, -1}, nearest[3];
  EXPECT_EQ(IrrCacheEstimateIrradiance(rig.b, x, kDown, rig.normal(), 0.0f, 0.1f, 0.1f, e, nullptr, nearest), 0);
  EXPECT_EQ(IrrCacheNumValues(cache, 0), 0);
  EXPECT_EQ(e[0], -1.0f);
  EXPECT_EQ(rig.b->irradianceCreated, 0);
  for (int32_t variant : {1, 2}) {  // the other variants refuse alike
    rig.rs->irrSampling = variant;
    EXPECT_EQ(IrrCacheEstimateIrradiance(rig.b, x, kDown, rig.normal(), 0.0f, 0.1f, 0.1f, e, nullptr, nearest), 0);
    EXPECT_EQ(IrrCacheNumValues(cache, 0), 0);
    EXPECT_EQ(rig.b->rayDepth, BUCKET_DEPTHS - 2);
  }
}

// What the PD (variant 1) and CM (2) samplers trace and return, as a
// table over an open sky: their ray counts (every ray brings one
// environment shading), the sample position PD hands on, a gather nested
// in another (the secondary count; CM answers its nearest hit without
// gradients, else radii of the sky's curvature), a second colour (two rays
// a sample), a non-finite sky (magenta, no gradients, radius 0); the
// bucket's state comes back.
TEST(IrrCache, GradientSamplerCountsAndState) {
  GiRig rig;
  struct Case {
    const char *what;
    int32_t variant, rays, rays2, pass, depth;
    bool second, nan;
    uint32_t position;
    int wantRays;
    uint32_t wantPosition;
  } cases[] = {
      {"PD during a pass", 1, 64, 25, 1, 0, false, false, 7, 64, 71},
      {"PD outside the passes: the secondary count", 1, 64, 25, 0, 0, false, false, 0, 25, 25},
      {"PD nested", 1, 64, 25, 1, 1, false, false, 0, 25, 25},
      {"PD with a second colour", 1, 32, 32, 1, 0, true, false, 0, 64, 32},
      {"PD under a non-finite sky", 1, 64, 64, 1, 0, false, true, 0, 64, 64},
      {"CM during a pass: 10 x 10", 2, 100, 25, 1, 0, false, false, 0, 100, 0},
      {"CM outside the passes: 5 x 5 raised to 6 x 6", 2, 100, 25, 0, 0, false, false, 0, 36, 0},
      {"CM of 10^4 rays: 64 x 64", 2, 10000, 25, 1, 0, false, false, 0, 4096, 0},
      {"CM nested", 2, 100, 49, 1, 1, false, false, 0, 49, 0},
      {"CM with a second colour", 2, 36, 36, 1, 0, true, false, 0, 72, 0},
      {"CM under a non-finite sky", 2, 64, 64, 1, 0, false, true, 0, 64, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    rig.Reset();
    rig.rs->irrRays = c.rays, rig.rs->irrRays2 = c.rays2;
    rig.rs->irrGradients = 3;
    IrrCacheSetPass(nullptr, c.pass, 0.0f, 0.0f, 1.0f);
    rig.b->nestingCounters[3] = c.depth;
    rig.b->nestingCounters[1] = 5;
    rig.b->time = 0.25f;
    gGiUniform[0] = c.nan ? NAN : 0.6f, gGiUniform[1] = gGiUniform[2] = 0.6f;
    gGiEnvRays = 0;
    const float x[3] = {0, 0, 0};
    float e[3], second[3], gT[3] = {0, 0, 0}, gR[3] = {0, 0, 0}, t[3] = {0, 0, 0}, minor = -5.0f;
    uint32_t position = c.position;
    const float r = c.variant == 1 ? RaySampleHemisphereGradPD(rig.b, x, kDown, rig.normal(), 0.0f, e,
                                                               c.second ? second : nullptr, gT, gR, &position)
                                   : RaySampleHemisphereGradCM(rig.b, x, kDown, rig.normal(), 0.0f, e,
                                                               c.second ? second : nullptr, gT, gR, t, &minor);
    EXPECT_EQ(gGiEnvRays, c.wantRays);
    if (c.variant == 1) {
      EXPECT_EQ(position, c.wantPosition);
    }
    EXPECT_EQ(rig.b->rayDepth, 0);
    EXPECT_EQ(rig.b->nestingCounters[3], c.depth);
    EXPECT_EQ(rig.b->nestingCounters[1], 5);
    EXPECT_EQ(rig.b->time, 0.25f);
    if (c.nan) {
      EXPECT_EQ(e[0], 1.0f);
      EXPECT_EQ(e[1], 0.0f);
      EXPECT_EQ(e[2], 1.0f);
      EXPECT_EQ(r, 0.0f);
      for (int k = 0; k < 3; k++) {
        EXPECT_EQ(gT[k], 0.0f);
        EXPECT_EQ(gR[k], 0.0f);
      }
      if (c.variant == 2) {
        EXPECT_EQ(minor, 0.0f);
      }
      continue;
    }
    EXPECT_NEAR(e[0], 0.6f, 1e-5f);
    if (c.second) {
      EXPECT_NEAR(second[0], 0.6f, 1e-5f);
    }
    if (c.variant == 1 || c.depth == 1) {
      EXPECT_EQ(r, 1e16f);  // nothing hit
    } else {  // the curvature of a sky 1000 away
      EXPECT_GT(minor, 10.0f);
      EXPECT_LE(minor, r);
      EXPECT_LT(r, 1e6f);
    }
    if (c.variant == 2) {
      EXPECT_EQ(minor, c.depth == 1 ? 1e16f : minor);
      EXPECT_NEAR(t[0] * t[0] + t[1] * t[1] + t[2] * t[2], 1.0f, 1e-5f);
    }
    if (c.depth == 1 && c.variant == 2) {
      for (int k = 0; k < 3; k++) {
        EXPECT_EQ(gT[k], 0.0f);
        EXPECT_EQ(gR[k], 0.0f);
      }
    }
  }
  IrrCacheSetPass(nullptr, 0, 0.0f, 0.0f, 0.0f);
  gGiUniform[0] = gGiUniform[1] = gGiUniform[2] = 1.0f;
}

// Every stored value of a node and its children has finite gradients and radii.
int32_t NonFiniteValues(const IrrCacheNode *node) {
  int32_t bad = 0;
  for (int32_t set = 0; set < 2; set++)
    for (const IrrCacheBlock *b = set ? node->secondaryBlocks : node->firstBounceBlocks; b; b = b->next)
      for (int32_t i = 0; i < b->count; i++) {
        bool ok = isfinite(b->radius[i]) && isfinite(b->minorRadius[i]);
        for (int k = 0; k < 3; k++)
          ok = ok && isfinite(b->translationGradient[k][i]) && isfinite(b->rotationGradient[k][i]) &&
               isfinite(b->irradiance[k][i]);
        bad += !ok;
      }
  for (const IrrCacheNode *c : node->children)
    if (c)
      bad += NonFiniteValues(c);
  return bad;
}

// In a uniform environment the cache filled by each sampling variant (JG,
// PD, CM) answers the environment at 10^3 points of a plane and of a
// sphere, and holds no value with a non-finite gradient or radius; the
// default model's indirect diffuse through the cache, on a sphere of
// albedo 0.5 and one of albedo 1, is albedo x environment.  (PD's and CM's
// rotational gradients are estimates that do not vanish in a furnace at
// 64 rays, from PD's empty cells and CM's jittered strata, so their values
// on the sphere are made with the translational gradient alone.)
TEST(IrrCache, FurnaceThroughTheCache) {
  GiRig rig;
  gGiUniform[0] = 0.7f, gGiUniform[1] = 0.5f, gGiUniform[2] = 0.3f;
  rig.rs->irrRays = rig.rs->irrRays2 = 64;
  rig.rs->irrGradients = 3;
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> u(-1.5f, 1.5f);
  std::normal_distribution<float> g;
  for (int32_t variant : {2, 1, 0}) {
    rig.rs->irrSampling = variant;
    IrrCache *cache = rig.NewCache(0, 0.5f, 40.0f);
    rig.b->irradianceCreated = 0;
    for (int i = 0; i < 1000; i++) {
      rig.Reset();
      float x[3] = {u(rng), u(rng), 0.0f};
      rig.rs->irrGradients = i < 700 || variant == 0 ? 3 : 2;
      if (i >= 700) {  // a point of a sphere of radius 2 about the origin
        float n[3] = {g(rng), g(rng), g(rng)};
        const float l = sqrtf(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        for (int k = 0; k < 3; k++)
          n[k] /= l, x[k] = 2.0f * n[k];
        rig.SetNormals(n[0], n[1], n[2]);
      }
      float e[3], nearest[3];
      ASSERT_EQ(IrrCacheEstimateIrradiance(rig.b, x, kDown, rig.normal(), 0.0f, 0.01f, 0.05f, e, nullptr, nearest),
                1);
      for (int k = 0; k < 3; k++)
        ASSERT_NEAR(e[k], gGiUniform[k], variant == 0 ? 1e-5f : 1e-4f) << i << ", variant " << variant;
    }
    EXPECT_GT(IrrCacheNumValues(cache, 0), 10) << variant;
    EXPECT_EQ(NonFiniteValues(&cache->root), 0) << variant;
    EXPECT_EQ(rig.b->irradianceCreated, 1);
  }

  RenderSettings *rs = rig.rs;
  rs->renderFlags |= RENDERf_INDIRECT;
  rs->irrUsage = 1;
  rs->indirectLimit = 1;
  rs->radianceCache = 1;
  rs->pixelSpread = 0.001f;
  for (float albedo : {0.5f, 1.0f}) {
    for (int i = 0; i < 50; i++) {
      rig.Reset();
      float n[3] = {g(rng), g(rng), g(rng)};
      const float l = sqrtf(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
      GV *v = rig.v();
      SVPktRay *ray = SVRayPacket(v);
      SVPktPosition *pos = SVPositionPacket(v);
      for (int k = 0; k < 3; k++) {
        n[k] /= l;
        pos->wPos[k] = 2.0 * n[k];
        ray->direction[k] = -n[k];
      }
      ray->distance = 10.0f;
      pos->spot = 0.05f;
      pos->bias = 1e-4f;
      rig.SetNormals(n[0], n[1], n[2]);
      SVPktParms *p = SVParmsPacket(v);
      memset(p, 0, sizeof *p);
      p->matImportance = 1.0f;
      SVPktShadeComponents *sc = SVShadeComponentsPacket(v);
      memset(sc, 0, sizeof *sc);
      DefaultShadeState st;
      memset(&st, 0, sizeof st);
      st.ray = ray, st.position = pos, st.normal = rig.normal(), st.parms = p, st.components = sc;
      st.geometry = SVGeometryPacket(v), st.bucket = rig.b;
      st.diffuseColor[0] = st.diffuseColor[1] = st.diffuseColor[2] = albedo;
      ShadeIndirectDiffuse(v, &st, 0);
      for (int k = 0; k < 3; k++)
        ASSERT_NEAR(sc->diffInd[k], albedo * gGiUniform[k], 0.01f * albedo * gGiUniform[k]) << albedo;
    }
  }
}

// ---- An emitting rectangle over a plane ----------------------------------------------------

// The unit square 1 above the plane z = 0 (centred over the origin), seen
// from below, emits kEmit; nothing else lights the plane.
const float kEmit = 2.0f;
KxResult EmitterShade(XObject, GV *sample) {
  SVPktShadeOutput *out = SVShadeOutputPacket(sample);
  out->color[0] = out->color[1] = out->color[2] = kEmit;
  return 0;
}
XCOMMethod gEmitterMethods[] = {nullptr, nullptr, nullptr, (XCOMMethod)EmitterShade};

// numpy: the Lambert polygon formula's irradiance over pi (what a gather
// answers) below the square, per point, and at every point whose third
// number is 1 also a 10^6-ray cosine-weighted Monte Carlo integral and the
// formula's central differences at +-1e-3 in x and y.
const char *const kPyRectangle = R"PY(
import sys, numpy as np
V = np.array([[-0.5, -0.5, 1], [0.5, -0.5, 1], [0.5, 0.5, 1], [-0.5, 0.5, 1]], dtype=np.float64)
L = float(sys.argv[1]) if len(sys.argv) > 1 else 2.0
def formula(x):
    a = V - x; a /= np.linalg.norm(a, axis=1)[:, None]
    s = 0.0
    for i in range(4):
        p, q = a[i], a[(i + 1) % 4]
        g = np.cross(p, q); g /= np.linalg.norm(g)
        s += np.arccos(np.clip(p @ q, -1, 1)) * g[2]
    return abs(s) / (2 * np.pi) * 2.0
rng = np.random.default_rng(5)
d = np.array(sys.stdin.read().split(), dtype=np.float64).reshape(-1, 3)
out = []
for x, y, full in d:
    p = np.array([x, y, 0.0]); out.append(formula(p))
    if full:
        u = rng.random(1000000); v = rng.random(1000000)
        r = np.sqrt(u); phi = 2 * np.pi * v; z = np.sqrt(1 - u)
        t = 1.0 / z; hx = x + r * np.cos(phi) * t; hy = y + r * np.sin(phi) * t
        out.append(2.0 * np.mean((np.abs(hx) <= 0.5) & (np.abs(hy) <= 0.5)))
        h = 1e-3
        out.append((formula(p + [h, 0, 0]) - formula(p - [h, 0, 0])) / (2 * h))
        out.append((formula(p + [0, h, 0]) - formula(p - [0, h, 0])) / (2 * h))
print(' '.join(repr(v) for v in out))
)PY";

const float kSquare[18] = {-0.5f, -0.5f, 1, 0.5f, -0.5f, 1, 0.5f, 0.5f, 1, -0.5f, -0.5f, 1, 0.5f, 0.5f, 1, -0.5f, 0.5f, 1};

// A scene of one emitting quad (two triangles, kEmit), by default the square.
struct RectangleScene {
  TraceScene scene{true};
  GiRig *rig = nullptr;
  XObject slice = nullptr;
  explicit RectangleScene(const float (&quad)[18] = kSquare) {
    slice = MakeSlice("rayirr.emitter", gEmitterMethods, nullptr);
    EXPECT_EQ(Catch([&] {
                GeoSurface *s = scene.AddSurface(quad, 2, 2);
                s->outputSlice = slice;
                scene.Finish();
              }),
              0);
    scene.settings->renderFlags |= RENDERf_NEED_SHADE;
    rig = new GiRig(&scene);
    gGiUniform[0] = gGiUniform[1] = gGiUniform[2] = 0.0f;
  }
  ~RectangleScene() {
    delete rig;
    for (GeoSurface *s : scene.all)
      s->outputSlice = nullptr;
    XObjectRelease(slice);
  }
};

// A pre-pass over a grid fills the cache below the square; then, locked,
// it answers the polygon formula within 2 % at 10^3 points of the plane
// (the formula confirmed within 0.5 % by numpy's Monte Carlo integral at
// five of them).  The JG sampler at those five gives the formula's value
// and, times the luminance, its central difference as the translational
// gradient (within 10 %).
TEST(IrrCache, InterpolatesTheLightOfARectangle) {
  RectangleScene r;
  GiRig &rig = *r.rig;
  IrrCache *cache = rig.NewCache(0, 0.5f, 15.0f);
  rig.rs->irrRays = rig.rs->irrRays2 = 4096;
  rig.rs->irrGradients = 3;
  rig.rs->irrValues = 3;
  std::mt19937 rng(29);
  std::uniform_real_distribution<float> u(-0.8f, 0.8f);
  const float checked[5][2] = {{0.0f, 0.0f}, {0.6f, 0.1f}, {-0.4f, 0.7f}, {0.75f, -0.75f}, {0.45f, 0.45f}};
  std::vector<float> points;
  std::string in;
  for (int i = 0; i < 1000; i++) {
    const float x = i < 5 ? checked[i][0] : u(rng), y = i < 5 ? checked[i][1] : u(rng);
    points.push_back(x), points.push_back(y);
    const double row[3] = {x, y, i < 5 ? 1.0 : 0.0};
    AppendNumbers(&in, row, 3);
  }
  const std::vector<double> want = RunPythonOracle(kPyRectangle, in);
  ASSERT_EQ(want.size(), 1000u + 5u * 3u);
  IrrCacheSetPass(cache, 1, 0.5f, 15.0f, 1.0f);
  for (int i = 0; i < 24 * 24; i++) {  // the pre-pass, a pixel per point
    rig.Reset();
    rig.b->pixelX = i % 37, rig.b->pixelY = i / 37;
    const float x[3] = {-0.85f + 1.7f * (float)(i % 24) / 23.0f, -0.85f + 1.7f * (float)(i / 24) / 23.0f, 0.0f};
    float e[3], nearest[3];
    ASSERT_EQ(IrrCacheEstimateIrradiance(rig.b, x, kDown, rig.normal(), 0.0f, 0.01f, 0.05f, e, nullptr, nearest), 1);
  }
  const int32_t stored = IrrCacheNumValues(cache, 0);
  EXPECT_LT(stored, 24 * 24 * 3 / 4);  // interpolated, not gathered everywhere
  IrrCacheSetPass(cache, 0, 0.5f, 15.0f, 1.0f);
  IrrCacheSetLock(cache, 1);
  size_t w = 0;
  for (int i = 0; i < 1000; i++) {
    const double formula = want[w++];
    const float x[3] = {points[2 * i], points[2 * i + 1], 0.0f};
    rig.Reset();
    rig.b->pixelX = i % 37, rig.b->pixelY = i / 37;
    if (i < 5) {
      const double mc = want[w++], gx = want[w++], gy = want[w++];
      EXPECT_NEAR(mc, formula, 0.005 * formula) << "Monte Carlo at " << x[0] << ", " << x[1];
      float e[3], gT[3] = {0, 0, 0}, gR[3] = {0, 0, 0}, t[3], minor;
      RaySampleHemisphereGradJG(rig.b, x, kDown, rig.normal(), 0.0f, e, nullptr, gT, gR, t, &minor);
      EXPECT_NEAR(e[0], formula, 0.025 * formula) << x[0] << ", " << x[1];
      const double y = 0.3 * e[0] + 0.59 * e[1] + 0.11 * e[2];
      const double ex = gT[0] * y - gx, ey = gT[1] * y - gy, len = sqrt(gx * gx + gy * gy);
      if (i > 0) {  // the centre's gradient is 0
        EXPECT_LE(sqrt(ex * ex + ey * ey), 0.1 * len) << "gradient at " << x[0] << ", " << x[1];
      }
      EXPECT_NEAR(gT[2], 0.0f, 1e-6f);
      EXPECT_GT(minor, 0.99f);  // the nearest hits are the square's, 1 away at least
      // The PD and CM variants: the formula within 3 / sqrt(N), the
      // translational gradient x the luminance its difference within 10 %
      // (PD) and 15 % (CM: the triangles across the square's edge take a
      // miss's luminance, so the lit polygon of the grid is a stratum
      // smaller than the square, which costs it about 12 % here).
      for (int32_t variant : {1, 2}) {
        float pe[3], pT[3] = {0, 0, 0}, pR[3] = {0, 0, 0}, pt[3] = {0, 0, 0}, pminor = 0.0f;
        uint32_t position = 0;
        rig.Reset();
        const float r = variant == 1 ? RaySampleHemisphereGradPD(rig.b, x, kDown, rig.normal(), 0.0f, pe, nullptr, pT,
                                                                 pR, &position)
                                     : RaySampleHemisphereGradCM(rig.b, x, kDown, rig.normal(), 0.0f, pe, nullptr, pT,
                                                                 pR, pt, &pminor);
        EXPECT_NEAR(pe[0], formula, 3.0 / 64.0 * formula) << "variant " << variant << " at " << x[0] << ", " << x[1];
        const double py = 0.3 * pe[0] + 0.59 * pe[1] + 0.11 * pe[2];
        const double px = pT[0] * py - gx, pz = pT[1] * py - gy;
        if (i > 0) {
          EXPECT_LE(sqrt(px * px + pz * pz), (variant == 1 ? 0.1 : 0.15) * len)
              << "variant " << variant << " gradient at " << x[0] << ", " << x[1] << ": " << pT[0] * py << " "
              << pT[1] * py << " for " << gx << " " << gy;
        }
        EXPECT_NEAR(pT[2], 0.0f, 1e-3 * len + 1e-6);
        EXPECT_GT(r, 0.99f) << variant;
        if (variant == 1) {
          EXPECT_EQ(position, 4096u);
        } else {
          EXPECT_GT(pminor, 0.0f);
          EXPECT_LE(pminor, r);
          EXPECT_NEAR(pt[0] * pt[0] + pt[1] * pt[1] + pt[2] * pt[2], 1.0f, 1e-5f);
        }
      }
      // Refining the cells and strata across the square's edge keeps the
      // formula, PD averaging them, CM leaving out the brightest and the
      // darkest ray of each; both trace rays beyond the first pass.
      rig.rs->indirectSuper = 1;
      for (int32_t variant : {1, 2}) {
        rig.rs->indirectReject = variant == 2;
        float pe[3], pT[3] = {0, 0, 0}, pR[3] = {0, 0, 0}, pt[3], pminor;
        uint32_t position = 0;
        rig.Reset();
        const int32_t before = rig.b->numIndirectRays;
        if (variant == 1)
          RaySampleHemisphereGradPD(rig.b, x, kDown, rig.normal(), 0.0f, pe, nullptr, pT, pR, &position);
        else
          RaySampleHemisphereGradCM(rig.b, x, kDown, rig.normal(), 0.0f, pe, nullptr, pT, pR, pt, &pminor);
        EXPECT_NEAR(pe[0], formula, 3.0 / 64.0 * formula) << "refined, variant " << variant;
        EXPECT_GT(rig.b->numIndirectRays - before, 4096) << "refined, variant " << variant;
        if (variant == 1) {
          EXPECT_EQ(position, 4096u);  // the second round does not move it
        }
      }
      rig.rs->indirectSuper = rig.rs->indirectReject = 0;
    }
    float e[3], nearest[3];
    ASSERT_EQ(IrrCacheEstimateIrradiance(rig.b, x, kDown, rig.normal(), 0.0f, 0.01f, 0.05f, e, nullptr, nearest), 1)
        << i;
    ASSERT_NEAR(e[0], formula, 0.02 * formula) << i << " at " << x[0] << ", " << x[1];
  }
  EXPECT_EQ(IrrCacheNumValues(cache, 0), stored);
}

// ---- Gradients against the exact irradiance -----------------------------------------------

// What a gradient sampler (0 JG, 1 PD, 2 CM) answers at x for the normal n.
struct Sampled {
  float e[3], gT[3] = {0, 0, 0}, gR[3] = {0, 0, 0}, tangent[3] = {0, 0, 0}, minor = 0.0f, radius = 0.0f;
  uint32_t position = 0;
  double Y() const { return 0.3 * e[0] + 0.59 * e[1] + 0.11 * e[2]; }
};
Sampled SampleAt(GiRig &rig, int32_t variant, const float x[3], const float n[3]) {
  Sampled s;
  rig.Reset();
  rig.SetNormals(n[0], n[1], n[2]);
  if (variant == 0)
    s.radius = RaySampleHemisphereGradJG(rig.b, x, kDown, rig.normal(), 0.0f, s.e, nullptr, s.gT, s.gR, s.tangent,
                                         &s.minor);
  else if (variant == 1)
    s.radius = RaySampleHemisphereGradPD(rig.b, x, kDown, rig.normal(), 0.0f, s.e, nullptr, s.gT, s.gR, &s.position);
  else
    s.radius = RaySampleHemisphereGradCM(rig.b, x, kDown, rig.normal(), 0.0f, s.e, nullptr, s.gT, s.gR, s.tangent,
                                         &s.minor);
  return s;
}

// |a - b| of two 3-vectors, and |b|.
double Apart(const float a[3], const double b[3]) {
  return sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}
double Length(const double b[3]) { return sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]); }

// The sky (1 + 0.6 a . d)^2 of the unit axis a along (0.8, -0.3, 0.5).
const double kSkyAxis[3] = {0.8 / 0.98994949366116653, -0.3 / 0.98994949366116653, 0.5 / 0.98994949366116653};
void QuadraticSky(const double d[3], float c[3]) {
  const double l = sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  const double s = 1.0 + 0.6 * (d[0] * kSkyAxis[0] + d[1] * kSkyAxis[1] + d[2] * kSkyAxis[2]) / l;
  c[0] = c[1] = c[2] = (float)(s * s);
}

// numpy: under that sky, per normal n given, the irradiance over pi
// (Gauss-Legendre in sin^2 of the polar angle by 512 sectors, exact for
// the sky to 1e-9) and the relative rotational gradient: the central
// differences of the irradiance as n turns about two tangent axes T and B,
// (dE/dT T + dE/dB B) / E.
const char *const kPySkyTurn = R"PY(
import sys, numpy as np
A = np.array([0.8, -0.3, 0.5]); A /= np.linalg.norm(A)
s, ws = np.polynomial.legendre.leggauss(96); s = 0.5 * (s + 1); ws = 0.5 * ws
phi = (np.arange(512) + 0.5) / 512 * 2 * np.pi
def frame(n):
    t = np.cross([0.0, 1.0, 0.0] if abs(n[1]) < 0.9 else [1.0, 0.0, 0.0], n); t /= np.linalg.norm(t)
    return t, np.cross(n, t)
def E(n):
    t, b = frame(n)
    r, c = np.sqrt(s)[:, None, None], np.sqrt(1 - s)[:, None, None]
    d = r * (np.cos(phi)[None, :, None] * t + np.sin(phi)[None, :, None] * b) + c * n
    return np.sum((1.0 + 0.6 * (d @ A)) ** 2 * ws[:, None]) / 512
def turn(n, axis, e):
    return n * np.cos(e) + np.cross(axis, n) * np.sin(e) + axis * (axis @ n) * (1 - np.cos(e))
out = []
for n in np.array(sys.stdin.read().split(), dtype=np.float64).reshape(-1, 3):
    n = n / np.linalg.norm(n); e0 = E(n); T, B = frame(n); h = 1e-4
    g = sum((E(turn(n, ax, h)) - E(turn(n, ax, -h))) / (2 * h) * ax for ax in (T, B)) / e0
    out += [e0] + list(g)
print(' '.join(repr(v) for v in out))
)PY";

// How far each sampler's rotational gradient may fall short of the exact
// one, relative: JG's and PD's sums take each ring's tangent at its middle
// and so undercount the last ring's light near the horizon (by 6 % at
// JG's 36 rings, 12 % at PD's 12, as numpy integrates the formulas
// under the sky below); CM holds the cosine at 0.1 or above (7 %).
const double kTurnBias[3] = {0.1, 0.16, 0.12};

// Under a sky brighter to one side, each sampler's irradiance is numpy's
// and its rotational gradient numpy's derivative of the exact irradiance
// as the normal turns, for the normal +z and a tilted one (a gradient
// turned, mirrored or taken about the wrong axes is off by its whole
// length).  irrGrads 1 writes only the rotational gradient and 2 only the
// translational one (0 here: nothing is hit).
TEST(IrrCache, RotationalGradientFollowsTheSky) {
  GiRig rig;
  gGiSky = QuadraticSky;
  rig.rs->irrRays = rig.rs->irrRays2 = 4096;
  const float normals[2][3] = {{0.0f, 0.0f, 1.0f}, {0.48f, -0.6f, 0.64f}};
  std::string in;
  for (const auto &n : normals) {
    const double row[3] = {n[0], n[1], n[2]};
    AppendNumbers(&in, row, 3);
  }
  const std::vector<double> want = RunPythonOracle(kPySkyTurn, in);
  ASSERT_EQ(want.size(), 8u);
  const float x[3] = {0.0f, 0.0f, 0.0f};
  for (int32_t which : {1, 2})
    for (int32_t variant : {0, 1, 2})
      for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(testing::Message() << "irrGrads " << which << ", variant " << variant << ", normal " << i);
        rig.rs->irrGradients = which;
        const Sampled s = SampleAt(rig, variant, x, normals[i]);
        const double E = want[4 * i], *gR = &want[4 * i + 1];
        EXPECT_NEAR(s.e[0], E, 0.01 * E);
        if (which == 1) {
          EXPECT_LE(Apart(s.gR, gR), kTurnBias[variant] * Length(gR))
              << s.gR[0] << " " << s.gR[1] << " " << s.gR[2] << " for " << gR[0] << " " << gR[1] << " " << gR[2];
          for (int k = 0; k < 3; k++)
            EXPECT_EQ(s.gT[k], 0.0f);
        } else {
          for (int k = 0; k < 3; k++) {
            EXPECT_EQ(s.gR[k], 0.0f);
            EXPECT_NEAR(s.gT[k], 0.0f, 1e-3f);  // CM's misses lie 1000 away
          }
        }
      }
  gGiSky = nullptr;
}

// numpy: the wall x = D (|y| <= 1.5, 0 <= z <= 1.5) emitting 2 seen from a
// point x of the plane z = 0, by the polygon formula (its irradiance over
// pi, for any normal n): at x for n = +z the irradiance; the relative
// translational gradient (central differences in x and y); the relative
// rotational gradient (n turned about x and y; the part of the wall a
// turn takes below the horizon changes the irradiance in second order
// only); the radii (4 / |l|)^(1/4) of the eigenvalues l of the relative
// Hessian in the plane (x 0.99, as CM normalises), the smaller first, and
// the eigenvector of the smaller magnitude; the irradiance for n turned 5
// degrees toward the wall.
const char *const kPyWall = R"PY(
import sys, numpy as np
def E(x, n, D):
    V = np.array([[D, -1.5, 0], [D, 1.5, 0], [D, 1.5, 1.5], [D, -1.5, 1.5]], dtype=np.float64)
    a = V - x; a /= np.linalg.norm(a, axis=1)[:, None]
    s = 0.0
    for i in range(4):
        p, q = a[i], a[(i + 1) % 4]
        g = np.cross(p, q); g /= np.linalg.norm(g)
        s += np.arccos(np.clip(p @ q, -1, 1)) * (g @ n)
    return abs(s) / (2 * np.pi) * 2.0
def turn(n, axis, e):
    return n * np.cos(e) + np.cross(axis, n) * np.sin(e) + axis * (axis @ n) * (1 - np.cos(e))
v = np.array(sys.stdin.read().split(), dtype=np.float64)
D, x, n, X, Y = v[0], v[1:4], np.array([0.0, 0.0, 1.0]), np.eye(3)[0], np.eye(3)[1]
e0 = E(x, n, D); h = 1e-4
gt = [(E(x + h * ax, n, D) - E(x - h * ax, n, D)) / (2 * h) / e0 for ax in (X, Y)]
gr = [(E(x, turn(n, ax, h), D) - E(x, turn(n, ax, -h), D)) / (2 * h) / e0 for ax in (X, Y)]
h = 2e-3; ex, ey = h * X, h * Y
hxx = (E(x + ex, n, D) - 2 * e0 + E(x - ex, n, D)) / h ** 2
hyy = (E(x + ey, n, D) - 2 * e0 + E(x - ey, n, D)) / h ** 2
hxy = (E(x + ex + ey, n, D) - E(x + ex - ey, n, D) - E(x - ex + ey, n, D) + E(x - ex - ey, n, D)) / (4 * h * h)
lam, vec = np.linalg.eigh(np.array([[hxx, hxy], [hxy, hyy]]) / e0 * 0.99)
order = np.argsort(-np.abs(lam)); lam, vec = lam[order], vec[:, order]
r = (4 / np.abs(lam)) ** 0.25
out = [e0] + gt + gr + list(r) + list(vec[:, 1]) + [E(x, turn(n, Y, np.radians(5)), D)]
print(' '.join(repr(v) for v in out))
)PY";

// How far each sampler's translational gradient may stray from the exact
// one beside the wall below, relative.  Ward and Heckbert's sums over
// ring and sector borders are exact only for fine strata: numpy's sums of
// the same formulas over rays cast at the wall give JG's 36 rings 7 % and
// PD's 12 rings 27 % 0.5 from it (and 2 % with 200 rings); CM's lit
// polygon is a stratum smaller than the wall.
const double kMoveBias[3] = {0.1, 0.3, 0.2};

// A glowing wall standing on the plane, 0.5 and 1.5 away: each sampler's
// irradiance is the polygon formula's, its translational and rotational
// gradients numpy's derivatives of the formula along the plane and as the
// normal turns; CM's radii are those of the formula's Hessian and, 1.5
// away, the radius it returns lies along the eigenvector of the smaller
// curvature (0.5 away the wall's foot, the nearest light, lies below the
// grid's last row of hits, so the grid's polygon curves less across the
// wall than the wall does: the radii come within 12 %, their axes swap).
// A value made during a pre-pass, looked up in the final pass at its own
// point for a shading normal turned 5 degrees toward the wall: with
// irrGrads 1 the rotational gradient takes it most of the way to the
// formula's irradiance for that normal; with 2 it stays the value's own.
TEST(IrrCache, GradientsBesideAGlowingWall) {
  for (float D : {0.5f, 1.5f}) {
    SCOPED_TRACE(testing::Message() << "wall " << D << " away");
    const float wall[18] = {D, -1.5f, 0, D, 1.5f, 0, D, 1.5f, 1.5f, D, -1.5f, 0, D, 1.5f, 1.5f, D, -1.5f, 1.5f};
    RectangleScene r(wall);
    GiRig &rig = *r.rig;
    rig.rs->irrRays = rig.rs->irrRays2 = 4096;
    rig.rs->irrGradients = 3;
    const float x[3] = {0.0f, 0.4f, 0.0f};
    std::string in;
    const double row[4] = {D, x[0], x[1], x[2]};
    AppendNumbers(&in, row, 4);
    const std::vector<double> want = RunPythonOracle(kPyWall, in);
    ASSERT_EQ(want.size(), 10u);
    const double E = want[0], gT[3] = {want[1], want[2], 0.0}, gR[3] = {want[3], want[4], 0.0};
    for (int32_t variant : {0, 1, 2}) {
      SCOPED_TRACE(testing::Message() << "variant " << variant);
      const Sampled s = SampleAt(rig, variant, x, kUp);
      EXPECT_NEAR(s.e[0], E, 0.03 * E);
      EXPECT_LE(Apart(s.gT, gT), kMoveBias[variant] * Length(gT))
          << s.gT[0] << " " << s.gT[1] << " " << s.gT[2] << " for " << gT[0] << " " << gT[1];
      EXPECT_LE(Apart(s.gR, gR), (kTurnBias[variant] + 0.05) * Length(gR))
          << s.gR[0] << " " << s.gR[1] << " " << s.gR[2] << " for " << gR[0] << " " << gR[1];
      if (variant == 2) {
        EXPECT_NEAR(s.minor, want[5], 0.15 * want[5]);
        EXPECT_NEAR(s.radius, want[6], 0.15 * want[6]);
        if (D > 1.0f) {
          EXPECT_GT(fabs(s.tangent[0] * want[7] + s.tangent[1] * want[8]), 0.98)
              << s.tangent[0] << " " << s.tangent[1] << " " << s.tangent[2] << " for " << want[7] << " " << want[8];
        }
      }
    }
    for (int32_t variant : {0, 1, 2}) {
      SCOPED_TRACE(testing::Message() << "cached, variant " << variant);
      rig.rs->irrSampling = variant;
      rig.rs->irrGradients = 3;
      IrrCache *cache = rig.NewCache(0, 0.5f, 40.0f);
      IrrCacheSetPass(cache, 1, 0.5f, 40.0f, 1.0f);
      rig.Reset();
      float e[3], nearest[3];
      ASSERT_EQ(IrrCacheEstimateIrradiance(rig.b, x, kDown, rig.normal(), 0.0f, 0.01f, 0.05f, e, nullptr, nearest), 1);
      ASSERT_EQ(IrrCacheNumValues(cache, 0), 1);
      IrrCacheSetPass(cache, 0, 0.5f, 40.0f, 1.0f);
      IrrCacheSetLock(cache, 1);
      for (int32_t which : {1, 2}) {
        rig.rs->irrGradients = which;
        rig.Reset();
        const float turned[3] = {(float)sin(M_PI / 36.0), 0.0f, (float)cos(M_PI / 36.0)};
        memcpy(rig.normal()->wNorm, turned, sizeof turned);
        float got[3];
        ASSERT_EQ(IrrCacheEstimateIrradiance(rig.b, x, kDown, rig.normal(), 0.0f, 0.01f, 0.05f, got, nullptr, nearest),
                  1);
        if (which == 1) {  // the turn's first order: most of the way from the value's own
          EXPECT_LE(fabs(got[0] - want[9]), 0.2 * fabs(want[9] - e[0])) << "stored " << e[0] << " for " << want[9];
        } else {
          EXPECT_EQ(got[0], e[0]);
        }
      }
    }
    rig.rs->irrSampling = 0;
  }
}

// ---- Environment weighting ------------------------------------------------------------------

// With the environment sampled as a light (envSample) its diffuse light
// is shared: the light's samples take p^2 / (c^2 + p^2) of every
// direction when envMIS is set (any of its values), the gathers the rest,
// c^2 / (c^2 + p^2), of the rays that leave the scene (c the cosine, p the
// map's density, which for a uniform environment is 1/4 everywhere); with
// envMIS 0 the light takes all.  In a furnace of L the gathers' share is
// the closed form (1 - ln 17 / 16) L, the light's (ln 17 / 16) L, and
// their sum L, for envMIS 0 to 3: the hemisphere gather, the JG, PD and CM
// samplers, the normal +z and a tilted one.
TEST(IrrCache, EnvironmentWeightingSharesTheLight) {
  GiRig rig;
  gGiUniform[0] = gGiUniform[1] = gGiUniform[2] = 0.8f;
  RenderSettings *rs = rig.rs;
  rs->envSample = 1;
  rs->irrRays = rs->irrRays2 = 4096;
  rs->irrGradients = 0;
  EnvMap *map = EnvMapCreate();
  ASSERT_NE(map, nullptr);
  rig.b->envMap = map;
  rig.Reset();
  EnvMapInit(map, rig.b);
  const double share = 1.0 - log(17.0) / 16.0;
  const float x[3] = {0.0f, 0.0f, 0.0f}, normals[2][3] = {{0.0f, 0.0f, 1.0f}, {0.48f, -0.6f, 0.64f}};
  for (int32_t mis : {0, 1, 2, 3})
    for (const auto &n : normals) {
      rs->envMIS = mis;
      const double gathered = mis ? share * 0.8 : 0.0;
      // The light's samples.
      rig.Reset();
      rig.SetNormals(n[0], n[1], n[2]);
      GV *v = rig.v();
      SVPktParms *p = SVParmsPacket(v);
      memset(p, 0, sizeof *p);
      DefaultShadeState st;
      memset(&st, 0, sizeof st);
      st.ray = SVRayPacket(v), st.position = SVPositionPacket(v), st.normal = rig.normal(), st.parms = p;
      st.geometry = SVGeometryPacket(v), st.bucket = rig.b;
      float light[3];
      ShadeEnvironmentSamples(&st, v, x, 4096, 1.0f, light, nullptr);
      EXPECT_NEAR(light[0], 0.8 - gathered, 0.01) << "envMIS " << mis << ", the light's samples, normal " << n[0];
      for (int32_t variant : {-1, 0, 1, 2}) {
        SCOPED_TRACE(testing::Message() << "envMIS " << mis << ", variant " << variant << ", normal " << n[0]);
        float e[3];
        if (variant < 0) {
          rig.Reset();
          rig.SetNormals(n[0], n[1], n[2]);
          RaySampleHemisphere(rig.b, x, kDown, rig.normal(), 0.0f, 4096, 0, 1.0f, e, nullptr);
        } else {
          const Sampled s = SampleAt(rig, variant, x, n);
          memcpy(e, s.e, sizeof e);
        }
        EXPECT_NEAR(e[0], gathered, 0.005);
        EXPECT_NEAR(e[0] + light[0], 0.8, 0.01);
      }
    }
  rig.b->envMap = nullptr;
  EnvMapDestroy(map);
}

// ---- Allocation failures --------------------------------------------------------------------

void DestroyPhotonsArm(void *m) { PhotonMapDestroy((PhotonMap *)m); }

// With every allocation budget, the stores give back every byte: a cache
// made, filled (an insertion without memory stores nothing and goes on),
// saved and loaded again; a photon map made, filled and balanced; an
// environment map made.
TEST(GlobalIllumination, AllocationFailuresReleaseEverything) {
  GiRig rig;
  ScratchDir dir("rayirr");
  static std::string path;
  path = dir.Path("cache.irr");
  static GeoCache *box;
  box = &rig.box;
  for (int64_t allowed = 0;; allowed++) {
    const FaultRun run = RunWithAllocationBudget(
        [](void *) {
          IrrCache *cache = IrrCacheCreate(box, nullptr);
          for (int i = 0; i < 40; i++) {
            const float p[3] = {0.1f * (float)i - 2.0f, 0.05f * (float)(i % 7), 0.0f};
            StoreAt(cache, p, kUp, kX, 1.0f, 0.0f, 0.01f * (float)(i % 5 + 1), 0.01f);
          }
          IrrCacheSave(cache, path.c_str());
          IrrCacheLoad(cache, path.c_str());
          IrrCacheDestroy(cache);
          PhotonMap *map = PhotonMapCreate(64);
          CkptArm1(0, DestroyPhotonsArm, map);
          for (int i = 0; i < 50; i++) {
            const double p[3] = {(double)(i % 5), (double)(i % 7), (double)(i % 11)};
            const float d[3] = {0, 0, -1}, power[3] = {1, 1, 1};
            PhotonMapStorePhoton(map, p, d, power);
          }
          PhotonMapBalanceTree(map);
          EnvMapDestroy(EnvMapCreate());
          PhotonMapDestroy(map);
        },
        nullptr, allowed);
    EXPECT_EQ(run.counts.liveBytes, 0) << allowed;
    if (run.counts.injected == 0) {
      EXPECT_EQ(run.code, 0);
      break;
    }
    EXPECT_TRUE(run.code == 0 || run.code == KXe_OUTOFMEMORY) << allowed;
    if (::testing::Test::HasFailure() || allowed > 1000)
      break;
  }
}

}  // namespace
