// Deep shadow maps.  Geometry: every direction of a cube map lands on the
// face of its largest component with a pixel whose own ray comes back to
// it, for each kind; maps are found by their light after random making
// and destroying.  Curves: the pixels' curves of surfaces and volume
// steps against their closed forms, merged curves keeping every node of
// both (ties too), monotone and holding their end; reduction within 0.02
// of the original (numpy interpolation), a dense march within the node
// limit.  Shadows: the map's answer over a plane below an opaque box and
// stacks of semi-transparent quads against traced shadow rays and the
// closed form (shapely projects the outlines into the map: points 2 pixels
// from an edge are judged), a fog slab against 1 - exp(-sigma d) (numpy),
// and the sample's packets as they were.  Pictures: saved as Targa and
// read back by ImageMagick's identify and netpbm's tgatoppm.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <array>
#include <map>
#include <set>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/image.h>
#include <brevik/xcom.h>
#include <talmor/raytrace.h>
#include <talmor/rndjob.h>
#include <talmor/rndr.h>
#include <talmor/shade.h>
#include <talmor/shdr.h>
#include <talmor/svec.h>
#include <talmor/tblx.h>

#include "../raytrace/raytrace_private.h"
#include "fakevolume.h"
#include "faultinject.h"
#include "girig.h"
#include "occluders.h"
#include "pyoracle.h"
#include "testfiles.h"
#include "tracescene.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartGiProgram, StopGiProgram, true);

// The light of the shadow cases: at (0, 0, 6) looking straight down.
const float kLight[3] = {0, 0, 6}, kFirst[3] = {1, 0, 0}, kSecond[3] = {0, -1, 0}, kThird[3] = {0, 0, -1};

DSMap *NewMap(void *key, int32_t res, int32_t mono, int32_t kind, float angle) {
  DSMap *m = nullptr;
  EXPECT_EQ(Catch([&] { m = DSMapCreate(key, res, mono, kind); }), 0);
  DSMapSetTransform(m, kLight, kFirst, kSecond, kThird, angle);
  return m;
}

DSPixel *Pixel(DSMap *m, int32_t face, int32_t x, int32_t y) {
  return &m->faces[face]->pixels[y * m->width + x];
}

// ---- Records, faces and projection --------------------------------------------------------

TEST(DSMapGeometry, RecordsFacesAndTheMapList) {
  DSMap *cube = NewMap((void *)0x10, 4, 0, 2, 0.3f);
  EXPECT_EQ(DSMapSizeOf(cube), 3072);
  EXPECT_EQ(cube->faceCount, 6);
  for (int f = 0; f < 6; f++)
    EXPECT_EQ((double)cube->faces[f]->angle, 1.5706963539123535);
  EXPECT_EQ(DSMapSampleCount(cube, 4, 0, 0), -2);  // x = width
  EXPECT_EQ(DSMapSampleCount(cube, 0, -1, 0), -2);
  EXPECT_EQ(DSMapSampleCount(cube, 0, 0, 6), -2);  // no such face
  EXPECT_EQ(DSMapSampleCount(cube, 1, 1, 3), -1);  // not computed
  struct Face { double d[3]; int32_t face; };
  for (const Face &c : {Face{{0, -3, 1}, 3}, Face{{-2, 1, 1}, 5}, Face{{0, 0, 5}, 0}, Face{{1, 0.5, -0.2}, 4},
                        Face{{0.1, 0.2, -3}, 1}, Face{{0.3, 2, 0}, 2}}) {
    int32_t f = -1;
    EXPECT_EQ(DSMapProject(cube, c.d, nullptr, nullptr, nullptr, nullptr, &f), 1);
    EXPECT_EQ(f, c.face) << c.d[0] << " " << c.d[1] << " " << c.d[2];
  }
  // Kind 0 with identity axes and a right angle: straight ahead is the centre.
  DSMap *spot = NewMap((void *)0x20, 100, 0, 0, 0.0f);
  const float o[3] = {0, 0, 0}, x[3] = {1, 0, 0}, y[3] = {0, 1, 0}, z[3] = {0, 0, 1};
  DSMapSetTransform(spot, o, x, y, z, (float)(M_PI / 2));
  const double ahead[3] = {0, 0, 1}, behind[3] = {0, 0, -1}, side[3] = {1, 0, 0};
  float u, v;
  int32_t px, py, f;
  EXPECT_EQ(DSMapProject(spot, ahead, &u, &v, &px, &py, &f), 1);
  EXPECT_EQ(u, 0.5f);
  EXPECT_EQ(px, 50);
  EXPECT_EQ(py, 50);
  EXPECT_EQ(DSMapProject(spot, behind, &u, &v, &px, &py, &f), 0);  // nothing behind a perspective face
  EXPECT_EQ(DSMapProject(spot, side, &u, &v, &px, &py, &f), 0);
  // Kind 1, half-width 10: -10 across is u = 0, pixel 0; +10 is u = 1, outside.
  DSMap *sun = NewMap((void *)0x30, 64, 1, 1, 0.0f);
  DSMapSetTransform(sun, o, x, y, z, 10.0f);
  const double left[3] = {-10, 0, 3}, right[3] = {10, 0, 3};
  EXPECT_EQ(DSMapProject(sun, left, &u, &v, &px, &py, &f), 1);
  EXPECT_EQ(u, 0.0f);
  EXPECT_EQ(px, 0);
  EXPECT_EQ(DSMapProject(sun, right, &u, &v, &px, &py, &f), 0);
  EXPECT_EQ(u, 1.0f);
  // A map of a kind above 2 has no face: nothing projects onto it.
  DSMap *none = NewMap((void *)0x40, 8, 0, 3, 0.5f);
  EXPECT_EQ(none->faceCount, 0);
  EXPECT_EQ(DSMapSizeOf(none), 0);
  EXPECT_EQ(DSMapProject(none, ahead, &u, &v, &px, &py, &f), 0);
  // Two references: the first destroy only lowers the count.
  spot->refs = 2;
  DSMapDestroy(spot, 0);
  EXPECT_EQ(DSMapLookup((void *)0x20), spot);
  for (DSMap *m : {cube, spot, sun, none})
    DSMapDestroy(m, 0);
  EXPECT_EQ(DSMapLookup((void *)0x20), nullptr);

  // Random makings and destructions: every live map is found by its key,
  // none of the destroyed ones; the comparators order keys as unsigned.
  std::mt19937_64 rng(3);
  std::map<uintptr_t, DSMap *> live;
  for (int i = 0; i < 400; i++) {
    const uintptr_t key = (rng() % 150 + 1) * 0x9e3779b97f4a7c15ull;  // high bits too
    auto it = live.find(key);
    if (it == live.end()) {
      live[key] = NewMap((void *)key, 2, i & 1, (int32_t)(key % 3), 0.5f);
    } else {
      DSMapDestroy(it->second, 0);
      live.erase(it);
    }
    if (i % 50 == 0 || i == 399)
      for (uint64_t k = 1; k <= 150; k++) {
        const uintptr_t probe = k * 0x9e3779b97f4a7c15ull;
        auto found = live.find(probe);
        ASSERT_EQ(DSMapLookup((void *)probe), found == live.end() ? nullptr : found->second);
      }
  }
  DSMap a{}, b{};
  a.key = (void *)0xffff000000000000ull, b.key = (void *)0x1;
  EXPECT_GT(DSMapCompare(&a, &b), 0);
  EXPECT_LT(DSMapKeyCompare((void *)0x1, &a), 0);
  EXPECT_EQ(DSMapKeyCompare(a.key, &a), 0);
  for (auto &kv : live)
    DSMapDestroy(kv.second, 0);
}

// Per kind: random directions inside the face land on a pixel in range
// whose own ray projects back to that pixel (and face).  The cube takes
// every direction, on the face of its largest component.
TEST(DSMapGeometry, PixelRaysProjectBackToTheirPixel) {
  struct Kind { int32_t kind, res; float angle; int n; };
  for (const Kind &c : {Kind{0, 48, 0.6f, 20000}, Kind{1, 40, 3.0f, 20000}, Kind{2, 32, 0.0f, 100000}}) {
    SCOPED_TRACE(c.kind);
    DSMap *m = NewMap((void *)0x77, c.res, 0, c.kind, c.angle);
    std::mt19937 rng(5 + c.kind);
    std::normal_distribution<double> g;
    std::uniform_real_distribution<double> u(-1, 1);
    int inside = 0;
    for (int i = 0; i < c.n; i++) {
      double d[3];
      if (c.kind == 1)
        d[0] = 3.2 * u(rng), d[1] = 3.2 * u(rng), d[2] = -2 - u(rng);
      else
        d[0] = g(rng), d[1] = g(rng), d[2] = g(rng) - (c.kind == 0 ? 3.0 : 0.0);
      float fu, fv;
      int32_t x, y, f;
      const int32_t on = DSMapProject(m, d, &fu, &fv, &x, &y, &f);
      if (c.kind == 2) {
        int k = fabs(d[0]) > fabs(d[1]) && fabs(d[0]) > fabs(d[2]) ? 0 : (fabs(d[1]) > fabs(d[2]) ? 1 : 2);
        ASSERT_EQ(on, 1);
        ASSERT_EQ(f, d[k] > 0 ? 4 - 2 * k : 5 - 2 * k);
      }
      if (!on)
        continue;
      inside++;
      ASSERT_TRUE(x >= 0 && x < c.res && y >= 0 && y < c.res);
      double origin[3];
      float dir[3];
      DSMapPixelToRay(m, (float)x, (float)y, f, origin, dir);
      double back[3];
      for (int k = 0; k < 3; k++)
        back[k] = c.kind == 1 ? origin[k] - kLight[k] + dir[k] : dir[k];
      int32_t bx, by, bf;
      ASSERT_EQ(DSMapProject(m, back, &fu, &fv, &bx, &by, &bf), 1);
      ASSERT_EQ(bf, f);
      ASSERT_EQ(bx, x);
      ASSERT_EQ(by, y);
      ASSERT_NEAR(fu, (x + 0.5f) / c.res, 1e-5f);
    }
    EXPECT_GT(inside, c.n / 4);
    DSMapDestroy(m, 0);
  }
}

// ---- Curves -------------------------------------------------------------------------------

VRaySurface Surface(double distance, double t0, double t1, double t2) {
  VRaySurface s{};
  s.distance = distance;
  s.transparency[0] = t0, s.transparency[1] = t1, s.transparency[2] = t2;
  return s;
}
VRayVolume Step(double distance, double depth, double length) {
  VRayVolume s{};
  s.distance = distance;
  s.depth[0] = s.depth[1] = s.depth[2] = depth;
  s.length = length;
  return s;
}

// The cases of single curves against their closed forms.
TEST(DSMapCurves, SurfacesAndVolumeStepsGiveTheirCurves) {
  DSMap *colour = NewMap((void *)0x1, 8, 0, 0, 0.5f), *grey = NewMap((void *)0x2, 8, 1, 0, 0.5f);
  VRay *v = VRayCreate();
  // One surface at 5 of transparency 0.5: a step from 0 to 0.5 at 5.
  VRaySurface s = Surface(5, 0.5, 0.5, 0.5);
  VRayAddSurface(v, &s);
  EXPECT_EQ(DSMapSetVRay(colour, v, 0, 0, 0), 5.0);
  DSPixel *p = Pixel(colour, 0, 0, 0);
  ASSERT_EQ(p->nodeCount, 2);
  EXPECT_EQ(p->colorNodes[0].opacity[0], 0.0f);
  EXPECT_EQ(p->colorNodes[0].depth, 5.0f);
  EXPECT_EQ(p->colorNodes[0].step, 0);
  EXPECT_EQ(p->colorNodes[1].opacity[1], 0.5f);
  EXPECT_EQ(p->colorNodes[1].depth, 5.0f);
  EXPECT_EQ(p->colorNodes[1].step, 1);
  EXPECT_EQ(DSMapSizeOf(colour), 8 * 8 * 32 + 2 * 20);
  // Already computed: the depth again, nothing changed.
  VRayClear(v);
  s = Surface(1, 0, 0, 0);
  VRayAddSurface(v, &s);
  EXPECT_EQ(DSMapSetVRay(colour, v, 0, 0, 0), 5.0);
  EXPECT_EQ(p->nodeCount, 2);
  EXPECT_EQ(DSMapSizeOf(colour), 8 * 8 * 32 + 2 * 20);
  // A single channel keeps the luminance of (1, 0, 0).
  VRayClear(v);
  s = Surface(2, 1, 0, 0);
  VRayAddSurface(v, &s);
  DSMapSetVRay(grey, v, 1, 0, 0);
  DSPixel *g = Pixel(grey, 0, 1, 0);
  ASSERT_NE(g->greyNodes, nullptr);
  EXPECT_EQ(g->colorNodes, nullptr);
  EXPECT_NEAR(1.0 - g->greyNodes[1].opacity, 0.30000001192092896, 1e-7);
  EXPECT_EQ(DSMapSizeOf(grey), 8 * 8 * 32 + 2 * 12);
  // Two volume steps: nodes at 1, 2, 3 of 0, 1 - exp(-0.5), 1 - exp(-1.5).
  VRayClear(v);
  VRayVolume a = Step(2, 1.0, 1), b = Step(1, 0.5, 1);  // out of order: sorted first
  VRayAddVolume(v, &a);
  VRayAddVolume(v, &b);
  EXPECT_EQ(DSMapSetVRay(colour, v, 1, 0, 0), 1.0);
  p = Pixel(colour, 0, 1, 0);
  ASSERT_EQ(p->nodeCount, 3);
  const double want[3][2] = {{1, 0}, {2, 1 - exp(-0.5)}, {3, 1 - exp(-1.5)}};
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(p->colorNodes[i].depth, (float)want[i][0]);
    EXPECT_EQ(p->colorNodes[i].opacity[2], (float)want[i][1]);
  }
  // A surface at 4 (0.5) behind steps at 1 and 2: five nodes 1, 2, 3, 4, 4.
  VRayClear(v);
  a = Step(1, 1, 1), b = Step(2, 1, 1), s = Surface(4, 0.5, 0.5, 0.5);
  VRayAddVolume(v, &a);
  VRayAddVolume(v, &b);
  VRayAddSurface(v, &s);
  DSMapSetVRay(colour, v, 2, 0, 0);
  p = Pixel(colour, 0, 2, 0);
  ASSERT_EQ(p->nodeCount, 5);
  const double merged[5][2] = {{1, 0}, {2, 1 - exp(-1.0)}, {3, 1 - exp(-2.0)}, {4, 1 - exp(-2.0)},
                               {4, 1 - 0.5 * exp(-2.0)}};
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(p->colorNodes[i].depth, (float)merged[i][0]) << i;
    EXPECT_NEAR(p->colorNodes[i].opacity[0], merged[i][1], 1e-6) << i;
  }
  EXPECT_EQ(p->depth, 1.0f);
  // An empty volume ray: computed, no nodes.
  VRayClear(v);
  EXPECT_EQ(DSMapSetVRay(colour, v, 3, 0, 0), 0.0);
  EXPECT_EQ(DSMapSampleCount(colour, 3, 0, 0), 0);
  EXPECT_EQ(DSMapSetVRay(colour, v, 8, 0, 0), 0.0);  // outside: nothing
  VRayDestroy(v);
  DSMapDestroy(colour, 0);
  DSMapDestroy(grey, 0);
}

// Random volume rays of surfaces and steps, ties forced: the merged curve
// holds every node of the two separate curves (depths as a multiset),
// never decreases, and a lookup at and past its last depth gives its last
// opacity, before its first 0.
TEST(DSMapCurves, MergedCurvesKeepEveryNodeAndHoldTheirEnd) {
  DSMap *m = NewMap((void *)0x3, 4, 0, 0, 0.5f);
  std::mt19937 rng(17);
  std::uniform_int_distribution<int> slot(1, 12);
  std::uniform_real_distribution<double> tr(0.2, 1.0);
  for (int round = 0; round < 6; round++) {
    VRay *both = VRayCreate(), *surfaces = VRayCreate(), *volumes = VRayCreate();
    for (int i = 0; i < 5; i++) {
      VRaySurface s = Surface(0.5 * slot(rng), tr(rng), tr(rng), tr(rng));
      VRayAddSurface(both, &s);
      VRayAddSurface(surfaces, &s);
      VRayVolume st = Step(0.5 * slot(rng), tr(rng), 0.5);  // steps start on the surfaces' grid
      VRayAddVolume(both, &st);
      VRayAddVolume(volumes, &st);
    }
    DSMapSetVRay(m, both, 0, round % 4, 0);
    DSMapSetVRay(m, surfaces, 1, round % 4, 0);
    DSMapSetVRay(m, volumes, 2, round % 4, 0);
    const DSPixel *p = Pixel(m, 0, 0, round % 4), *ps = Pixel(m, 0, 1, round % 4), *pv = Pixel(m, 0, 2, round % 4);
    ASSERT_EQ(p->nodeCount, ps->nodeCount + pv->nodeCount);
    std::multiset<float> all, got;
    for (int i = 0; i < ps->nodeCount; i++)
      all.insert(ps->colorNodes[i].depth);
    for (int i = 0; i < pv->nodeCount; i++)
      all.insert(pv->colorNodes[i].depth);
    for (int i = 0; i < p->nodeCount; i++) {
      got.insert(p->colorNodes[i].depth);
      if (i > 0)
        for (int k = 0; k < 3; k++) {
          ASSERT_GE(p->colorNodes[i].depth, p->colorNodes[i - 1].depth);
          ASSERT_GE(p->colorNodes[i].opacity[k], p->colorNodes[i - 1].opacity[k]);
        }
    }
    EXPECT_EQ(got, all);
    // The last opacity at the last depth and past it; 0 before the first.
    const DSColorNode &last = p->colorNodes[p->nodeCount - 1];
    const float u = 0.5f / 4, v = (round % 4 + 0.5f) / 4;
    for (float z : {last.depth, last.depth + 0.25f, last.depth * 3}) {
      float o[3];
      DSMapEvaluate(m, nullptr, 0, u, v, z, o);
      for (int k = 0; k < 3; k++)
        EXPECT_EQ(o[k], last.opacity[k]) << z;
    }
    float o[3];
    DSMapEvaluate(m, nullptr, 0, u, v, p->colorNodes[0].depth * 0.99f, o);
    EXPECT_EQ(o[0], 0.0f);
    for (VRay *x : {both, surfaces, volumes})
      VRayDestroy(x);
    if (round % 4 == 3) {  // a fresh map for the next rows
      DSMapDestroy(m, 0);
      m = NewMap((void *)0x3, 4, 0, 0, 0.5f);
    }
  }
  DSMapDestroy(m, 0);
}

// numpy: per march of n steps (step i at 1 + 0.001 i, of length 0.001 and
// optical depth 0.004 (1 + sin(0.003 i))), its curve, 1 - exp(-sum) at
// each step's start and at the end, against the reduced nodes (depth,
// opacity) given: the largest gap at the original nodes by linear
// interpolation (the curve read is held to 0 ... 1).  Input: per march n,
// the node count m and the m nodes.
const char *const kPyReduced = R"PY(
import sys, numpy as np
v = np.array(sys.stdin.read().split(), float); at = 0; out = []
while at < len(v):
    n, m = int(v[at]), int(v[at + 1]); r = v[at + 2:at + 2 + 2 * m].reshape(m, 2); at += 2 + 2 * m
    i = np.arange(n, dtype=float)
    tau = np.concatenate([[0.0], np.cumsum(0.004 * (1.0 + np.sin(0.003 * i)))])
    start = 1.0 + 0.001 * i
    z = np.concatenate([start, [start[-1] + 0.001]]).astype(np.float32).astype(float)
    o = (1 - np.exp(-tau)).astype(np.float32).astype(float)
    out.append(np.max(np.abs(np.clip(np.interp(z, r[:, 0], r[:, 1]), 0, 1) - o)))
print(' '.join(repr(x) for x in out))
)PY";

// A march of 10^5 steps (4 x 10^4 single channel) of varying density
// keeps at most 32767 nodes, within 0.02 of its curve; the reduction of a
// curve of 2000 steps does the same in place.
TEST(DSMapCurves, LongCurvesAreReducedWithinTheTolerance) {
  std::string input;
  int marches = 0;
  for (int32_t mono : {0, 1}) {
    SCOPED_TRACE(mono);
    DSMap *m = NewMap((void *)0x4, 4, mono, 0, 0.5f);
    for (int n : {mono ? 40000 : 100000, 2000}) {
      VRay *v = VRayCreate();
      for (int i = 0; i < n; i++) {
        const double d = 0.001 * i, tau = 0.004 * (1.0 + sin(0.003 * i));
        VRayVolume st = Step(1 + d, tau, 0.001);
        VRayAddVolume(v, &st);
      }
      const int32_t y = n == 2000 ? 1 : 0;
      DSMapSetVRay(m, v, 0, y, 0);
      DSPixel *p = Pixel(m, 0, 0, y);
      if (n == 2000) {
        ASSERT_EQ(p->nodeCount, 2001);
        ASSERT_EQ(Catch([&] { DSPixelReduce(m, p); }), 0);
      }
      EXPECT_LE(p->nodeCount, 32767);
      EXPECT_GT(p->nodeCount, 2);
      EXPECT_LT(p->nodeCount, n / 10);
      const double head[2] = {(double)n, (double)p->nodeCount};
      AppendNumbers(&input, head, 2);
      for (int i = 0; i < p->nodeCount; i++) {
        const double row[2] = {mono ? p->greyNodes[i].depth : p->colorNodes[i].depth,
                               mono ? p->greyNodes[i].opacity : p->colorNodes[i].opacity[1]};
        AppendNumbers(&input, row, 2);
      }
      marches++;
      VRayDestroy(v);
    }
    DSMapDestroy(m, 0);
  }
  const std::vector<double> gap = RunPythonOracle(kPyReduced, input);
  ASSERT_EQ(gap.size(), (size_t)marches);
  for (int k = 0; k < marches; k++)
    EXPECT_LE(gap[k], 0.02 + 1e-6) << "march " << k;
}

// ---- Shadows against traced shadow rays --------------------------------------------------

// shapely: per point on the receiver, 1 when it lies more than 2 map
// pixels from every occluder's projected outline, and the closed-form
// opacity 1 - prod(1 - o) of the outlines holding it.  Input: kind, R, the
// field of view s (the half-width w of a parallel map), the light's
// position and axes, the occluders (opacity, corner count, corners), the
// points.
const char *const kPyOutline = R"PY(
import sys, numpy as np
from shapely.geometry import Polygon, Point, MultiPoint
v = np.array(sys.stdin.read().split(), float); at = [0]
def take(n):
    r = v[at[0]:at[0] + n]; at[0] += n; return r
kind, R, s = take(3); pos = take(3); ax = take(9).reshape(3, 3)
def pix(p):
    d = p - pos
    if kind == 1:
        return (ax[:2] @ d + s) * 0.5 / s * R
    return ((ax[:2] @ d) / (ax[2] @ d) + s) / s * 0.5 * R
occ = []
for _ in range(int(take(1)[0])):
    o, n = take(2)
    pts = take(int(n) * 3).reshape(-1, 3)
    occ.append((o, MultiPoint([tuple(pix(p)) for p in pts]).convex_hull))
out = []
for _ in range(int(take(1)[0])):
    q = Point(*pix(take(3)))
    T, edge = 1.0, 1e9
    for o, P in occ:
        edge = min(edge, P.exterior.distance(q))
        if P.contains(q):
            T *= 1 - o
    out += [1.0 if edge > 2 else 0.0, 1 - T]
print(' '.join(repr(x) for x in out))
)PY";

// The map's answer at a point of the receiver and a traced shadow ray's,
// on a level pushed for them.
struct Answers {
  double map;        // DSMapRayEvaluate's result
  float mapOpacity;  // the shadowing opacity it gives (0 when it gives none)
  float traced;      // the traced ray's opacity (0 when it meets nothing)
};
Answers Shade(GiRig &rig, DSMap *map, const double p[3], float f = 0.0f) {
  Answers a{};
  GV *lv = RayPush(rig.b);
  EXPECT_NE(lv, nullptr);
  LightSourcePacket *src = (LightSourcePacket *)SVLightSourcePacket(lv);
  double d[3], len = 0;
  for (int k = 0; k < 3; k++)
    d[k] = p[k] - kLight[k], len += d[k] * d[k];
  len = sqrt(len);
  for (int k = 0; k < 3; k++) {
    // A distant light's packet holds its direction and 1e16.
    src->direction[k] = map->kind == 1 ? kThird[k] : (float)(d[k] / len);
    SVPositionPacket(lv)->wPos[k] = p[k];
  }
  if (map->kind == 1)
    len = 1e16;
  src->distance = (float)len;
  SVPktShadeOpacity *op = SVShadeOpacityPacket(lv);
  op->opacity[0] = op->opacity[1] = op->opacity[2] = 0.0f;
  EXPECT_EQ(Catch([&] { a.map = DSMapRayEvaluate(map, lv, f); }), 0);
  a.mapOpacity = a.map > 0 ? op->opacity[1] : 0.0f;
  if (map->singleChannel) {
    EXPECT_EQ(op->opacity[0], op->opacity[1]);
    EXPECT_EQ(op->opacity[2], op->opacity[1]);
  }
  SVPktRay *r = SVRayPacket(lv);
  for (int k = 0; k < 3; k++)
    r->origin[k] = p[k], r->direction[k] = -src->direction[k];
  r->nearDistance = 0.0f;
  r->farDistance = (float)len;
  r->rayFlags = RAYf_SURFACES | RAYf_OPACITY | RAYf_SHADOW;
  op->opacity[0] = op->opacity[1] = op->opacity[2] = 0.0f;
  float t = -1;
  EXPECT_EQ(Catch([&] { t = RayEvaluate(rig.b, lv); }), 0);
  a.traced = t > 0 ? op->opacity[1] : 0.0f;
  RayPop(rig.b);
  return a;
}

// Each kind, colour and single channel, over an opaque box and a stack of
// three semi-transparent quads: on a grid of receiver points, those more
// than 2 pixels from any outline get the traced opacity and the closed
// form within 1e-4 from the map, and a lookup outside a spot map gives -1.
// The spot cases include a map set up as a spot light's element sets its
// own (its X and Y axes and its aim, -Z of a light looking down, and half
// its cone as the angle) and asked as light evaluation asks it, with the
// cosine between the view and the light's direction: a camera looking
// along the light (0.9) and one looking against it (-0.5, which doubles
// the depth bias).
TEST(DSMapShadows, MapsAnswerAsTracedShadowRays) {
  const float lo[3] = {-1.0f, -0.5f, 2.0f}, hi[3] = {0.5f, 1.0f, 3.0f};
  const std::vector<Occluder> box = {Box(lo, hi)};
  const std::vector<Occluder> stack = {Quad(3.5f, -1.2f, -1.2f, 0.3f, 0.8f, 0.3f),
                                       Quad(2.5f, -0.5f, -1.0f, 1.0f, 0.5f, 0.5f),
                                       Quad(1.5f, -1.5f, -0.5f, 0.5f, 1.2f, 0.2f)};
  // The frame of a light element looking down: its X, its Y and -Z.
  const float elementSecond[3] = {0, 1, 0};
  struct Case {
    const char *name;
    int32_t kind, mono, res;
    float angle;
    const std::vector<Occluder> *occ;
    const float *second = kSecond;  // the light's second axis
    float f = 0.0f;                 // what light evaluation passes
  };
  const Case cases[] = {
      {"spot over a box", 0, 0, 64, 0.6f, &box},
      {"spot over a stack", 0, 0, 64, 0.6f, &stack},
      {"single-channel spot over a stack", 0, 1, 48, 0.6f, &stack},
      {"sun over a stack", 1, 0, 64, 3.5f, &stack},
      {"point over a box", 2, 0, 64, 0.0f, &box},
      {"point over a stack", 2, 1, 64, 0.0f, &stack},
      {"spot element of cone 1.3, viewed along the light", 0, 0, 64, 0.5f * 1.3f, &stack, elementSecond, 0.9f},
      {"spot element of cone 1.1, viewed against the light", 0, 0, 56, 0.5f * 1.1f, &box, elementSecond, -0.5f},
  };
  ShadeTestHooks hooks = {nullptr, OpacityHook};
  ShadeSetTestHooks(&hooks);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    gOpacity.clear();
    TraceScene scene(true);
    ASSERT_EQ(Catch([&] { AddOccluders(scene, *c.occ); }), 0);
    GiRig rig(&scene);
    DSMap *map = NewMap(&scene, c.res, c.mono, c.kind, c.angle);
    DSMapSetTransform(map, kLight, kFirst, c.second, kThird, c.angle);
    std::string input;
    const double head[3] = {(double)c.kind, (double)c.res,
                            c.kind == 1 ? c.angle : (c.kind == 2 ? sin(1.5706963539123535) : sin(c.angle))};
    AppendNumbers(&input, head, 3);
    double frame[12] = {kLight[0], kLight[1], kLight[2]};
    // The cube's points all lie below the light, on its face 1 (-z): any
    // frame looking down serves for the pixel distances.
    for (int k = 0; k < 3; k++)
      frame[3 + k] = kFirst[k], frame[6 + k] = c.second[k], frame[9 + k] = kThird[k];
    AppendNumbers(&input, frame, 12);
    const double count = (double)c.occ->size();
    AppendNumbers(&input, &count, 1);
    for (const Occluder &o : *c.occ) {
      const double h[2] = {o.opacity, (double)(o.corners.size() / 3)};
      AppendNumbers(&input, h, 2);
      for (float x : o.corners) {
        const double dx = x;
        AppendNumbers(&input, &dx, 1);
      }
    }
    std::vector<std::array<double, 3>> points;
    for (int i = 0; i < 22; i++)
      for (int j = 0; j < 22; j++)
        points.push_back({-2.3 + 4.6 * i / 21, -2.3 + 4.6 * j / 21, 0.0});
    const double n = (double)points.size();
    AppendNumbers(&input, &n, 1);
    for (auto &p : points)
      AppendNumbers(&input, p.data(), 3);
    const std::vector<double> want = RunPythonOracle(kPyOutline, input);
    ASSERT_EQ(want.size(), 2 * points.size());
    int judged = 0, shadowed = 0, lit = 0;
    for (size_t i = 0; i < points.size(); i++) {
      const Answers a = Shade(rig, map, points[i].data(), c.f);
      ASSERT_GE(a.map, 0.0) << i;  // every point lies on the map
      if (want[2 * i] == 0.0)
        continue;
      judged++;
      EXPECT_NEAR(a.mapOpacity, a.traced, 1e-4) << points[i][0] << " " << points[i][1];
      EXPECT_NEAR(a.mapOpacity, want[2 * i + 1], 1e-4) << points[i][0] << " " << points[i][1];
      (want[2 * i + 1] > 0 ? shadowed : lit)++;
    }
    EXPECT_GT(shadowed, 10);
    EXPECT_GT(lit, 10);
    EXPECT_GT(judged, 60);
    if (c.kind == 0) {
      // Beside the light, off the face: no answer, and the packets as they were.
      GV *lv = RayPush(rig.b);
      LightSourcePacket *src = (LightSourcePacket *)SVLightSourcePacket(lv);
      src->direction[0] = 1, src->direction[1] = 0, src->direction[2] = 0, src->distance = 3;
      SVPktRay before = *SVRayPacket(lv);
      SVPktVolRay volBefore = *SVVolRayPacket(lv);
      EXPECT_EQ(DSMapRayEvaluate(map, lv, 0.0f), -1.0);
      EXPECT_EQ(memcmp(&before, SVRayPacket(lv), sizeof before), 0);
      EXPECT_EQ(memcmp(&volBefore, SVVolRayPacket(lv), sizeof volBefore), 0);
      RayPop(rig.b);
    }
    DSMapDestroy(map, 0);
  }
  ShadeSetTestHooks(nullptr);
  gOpacity.clear();
}

// A lookup that computes its pixels leaves the level's ray, volume ray and
// opacity as they were (but for the opacity it answers); a point in front
// of every occluder answers 0 and leaves the opacity alone; softness 2.5
// and 9 blur the shadow's edge (within the traced opacities' range) while
// the map's interior stays as hard.
TEST(DSMapShadows, LookupsKeepTheSamplesPacketsAndSoftnessBlursEdges) {
  gOpacity.clear();
  TraceScene scene(true);
  const float lo[3] = {-1.0f, -1.0f, 2.0f}, hi[3] = {1.0f, 1.0f, 3.0f};
  ASSERT_EQ(Catch([&] { AddOccluders(scene, {Box(lo, hi)}); }), 0);
  GiRig rig(&scene);
  DSMap *map = NewMap(&scene, 64, 0, 0, 0.6f);
  GV *lv = RayPush(rig.b);
  LightSourcePacket *src = (LightSourcePacket *)SVLightSourcePacket(lv);
  src->direction[0] = src->direction[1] = 0, src->direction[2] = -1, src->distance = 6;
  SVPktRay *r = SVRayPacket(lv);
  r->origin[0] = 7.5, r->direction[1] = 0.25f, r->rayFlags = 0x1234, r->farDistance = 33.0f;
  const SVPktRay before = *r;
  const SVPktVolRay volBefore = *SVVolRayPacket(lv);
  SVPktShadeOpacity *op = SVShadeOpacityPacket(lv);
  op->opacity[0] = op->opacity[1] = op->opacity[2] = 0.125f;
  EXPECT_EQ(DSMapSampleCount(map, 32, 32, 0), -1);
  double D = DSMapRayEvaluate(map, lv, 0.0f);
  // The box's top along the four pixels' rays, half a pixel (s / 64) off the
  // axis both ways, from the walk's start 0.0001 on.
  const double half = sin(0.6) / 64;
  EXPECT_NEAR(D, 3 * sqrt(1 + 2 * half * half) + 0.0001, 2e-6);
  EXPECT_EQ(op->opacity[0], 1.0f);
  EXPECT_EQ(memcmp(&before, r, sizeof before), 0);
  EXPECT_EQ(memcmp(&volBefore, SVVolRayPacket(lv), sizeof volBefore), 0);
  EXPECT_GT(DSMapSampleCount(map, 32, 32, 0), 0);
  // In front of the box: unshadowed, the opacity untouched.
  src->distance = 2.5f;
  op->opacity[0] = 0.125f;
  EXPECT_EQ(DSMapRayEvaluate(map, lv, 0.0f), 0.0);
  EXPECT_EQ(op->opacity[0], 0.125f);
  // Softness at two values: along a line across the box's shadow edge the
  // soft answers pass from 1 to 0 over more points than the hard ones.
  auto across = [&](float softness) {
    DSMapSetQuality(map, 1, softness);
    int between = 0;
    for (int i = 0; i <= 80; i++) {
      const double p[3] = {1.5 + 1.5 * i / 80.0, 0.1, 0.0};
      const Answers a = Shade(rig, map, p);
      if (a.mapOpacity > 0.02f && a.mapOpacity < 0.98f)
        between++;
      EXPECT_GE(a.mapOpacity, 0.0f);
      EXPECT_LE(a.mapOpacity, 1.0f);
    }
    return between;
  };
  const int hard = across(1.0f), soft = across(2.5f), softer = across(9.0f);
  EXPECT_LT(hard, soft);
  EXPECT_LT(soft, softer);
  RayPop(rig.b);
  DSMapDestroy(map, 0);
}

// numpy: the transmittance through the slab (entry 2, exit 3 from the light
// along the axis) up to each lookup depth z - sin(2 A / R) z.
const char *const kPyFog = R"PY(
import sys, numpy as np
v = np.array(sys.stdin.read().split(), float)
sigma, A, R = v[:3]; z = v[3:]
d = z - np.sin(2 * A / R) * z
print(' '.join(repr(x) for x in 1 - np.exp(-sigma * np.clip(d - 2.0, 0.0, 1.0))))
)PY";

// A homogeneous fog slab between 2 and 3 from the light, marched in 500
// steps, at two extinctions: the map's opacity at depths through and past
// the slab is numpy's 1 - exp(-sigma d); before the slab nothing.
TEST(DSMapShadows, FogSlabFollowsBeerLambert) {
  Tableau *tableau = nullptr;
  XObject shader = nullptr, object = nullptr;
  fakevolume::FakeVolume slab;
  slab.roles = 1;
  const float box[6] = {-4, -4, 3, 4, 4, 4};  // z from 3 to 4: 2 to 3 below the light at 6
  memcpy(slab.box, box, sizeof box);
  slab.steps = 500;
  VolCache cache{};
  RenderSettings frame{};
  static const LShaderLayerFuncs funcs = {};
  ASSERT_EQ(Catch([&] {
              tableau = TableauCreate(0.0f, 1.0f);
              shader = LShaderAllocate("sample", nullptr, nullptr, nullptr);
              LShaderAddLayer(shader, 1, &funcs, "volume", 0, nullptr);
              LShaderAddPacket(shader, "sample.density", VTYPE_WRITE);
              LShaderAddPacket(shader, "sample.volume", VTYPE_WRITE);
              object = XObjectAllocate(fakevolume::VolumeType(), &slab, nullptr);
              TableauAddElement(tableau, object, shader);
              VolCacheAttachTableau(&cache, tableau, 0);
              VolCacheGetAllObjects(&cache, &frame);
              VolCacheInit(&cache);
              VolCacheRenderInit(&cache, nullptr);
            }),
            0);
  GiRig rig;
  rig.b->volumeCache = &cache;
  for (double sigma : {0.7, 2.5}) {
    SCOPED_TRACE(sigma);
    slab.sigma = sigma;
    DSMap *map = NewMap((void *)0x5, 32, 0, 0, 0.5f);
    std::vector<double> depths = {1.5, 2.3, 2.6, 2.9, 3.2, 3.6, 5.0};
    std::string input;
    const double head[3] = {sigma, 0.5f, 32};
    AppendNumbers(&input, head, 3);
    AppendNumbers(&input, depths.data(), depths.size());
    const std::vector<double> want = RunPythonOracle(kPyFog, input);
    ASSERT_EQ(want.size(), depths.size());
    for (size_t i = 0; i < depths.size(); i++) {
      GV *lv = RayPush(rig.b);
      LightSourcePacket *src = (LightSourcePacket *)SVLightSourcePacket(lv);
      src->direction[0] = 0.01f, src->direction[1] = 0, src->direction[2] = -0.99995f;
      src->distance = (float)depths[i];
      SVPktShadeOpacity *op = SVShadeOpacityPacket(lv);
      op->opacity[0] = op->opacity[1] = op->opacity[2] = 0.0f;
      double D = -1;
      ASSERT_EQ(Catch([&] { D = DSMapRayEvaluate(map, lv, 0.0f); }), 0);
      if (want[i] == 0.0) {
        EXPECT_EQ(D, 0.0) << depths[i];
      } else {
        EXPECT_NEAR(D, 2.0, 1e-3) << depths[i];  // the slab's entry
        EXPECT_NEAR(op->opacity[0], want[i], 1e-3) << depths[i];
      }
      EXPECT_EQ(SVVolRayPacket(lv)->vray, nullptr);
      RayPop(rig.b);
    }
    DSMapDestroy(map, 0);
  }
  EXPECT_GT(slab.marches, 0);
  EXPECT_EQ(Catch([&] { VolCacheClear(&cache); TableauDestroy(tableau); }), 0);
  XObjectRelease(object);
  XObjectRelease(shader);
}

// ---- Pictures -----------------------------------------------------------------------------

// What a program prints for a command, and its exit status.
std::string Output(const std::string &command, int *status) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (!p)
    return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    out.append(buf, n);
  *status = pclose(p);
  return out;
}

// The image of a grey and a colour map saved as Targa: identify reads its
// size, tgatoppm its pixels: red where nothing is computed, the rounded
// grey of the curve's end (0.5 is 128, 1.2 is 255; a colour curve's
// luminance).  The debug picture's frame and plots stay inside the image,
// also for a curve of one depth and a pixel outside the map.
TEST(DSMapPictures, ImagesOpenInOtherProgramsAndShowTheCurves) {
  ScratchDir dir("dsmap");
  DSMap *grey = NewMap((void *)0x6, 6, 1, 0, 0.5f), *colour = NewMap((void *)0x7, 6, 0, 0, 0.5f);
  VRay *v = VRayCreate();
  VRaySurface s = Surface(2, 0.5, 0.5, 0.5);
  VRayAddSurface(v, &s);
  DSMapSetVRay(grey, v, 1, 0, 0);
  VRayClear(v);
  s = Surface(2, 0.2, 0.4, 0.6);
  VRayAddSurface(v, &s);
  DSMapSetVRay(colour, v, 2, 3, 0);
  VRayClear(v);
  VRayVolume st = Step(1, 5.0, 1);
  VRayAddVolume(v, &st);
  DSMapSetVRay(grey, v, 2, 0, 0);  // opacity 1 - exp(-5)
  Pixel(grey, 0, 2, 0)->greyNodes[1].opacity = 1.2f;  // beyond 1: shown white
  VRayDestroy(v);
  struct Expect { DSMap *map; int x, y; int rgb[3]; };
  const int lum = (int)lround((0.3 * 0.8 + 0.59 * 0.6 + 0.11 * 0.4) * 255);
  for (const Expect &e : {Expect{grey, 1, 0, {128, 128, 128}}, Expect{grey, 2, 0, {255, 255, 255}},
                          Expect{grey, 4, 4, {255, 0, 0}}, Expect{colour, 2, 3, {lum, lum, lum}},
                          Expect{colour, 0, 0, {255, 0, 0}}}) {
    XObject image = nullptr;
    ASSERT_EQ(Catch([&] { image = DSMapToImage(e.map); }), 0);
    ASSERT_NE(image, nullptr);
    const std::string path = dir.path() + "/map.tga";
    ASSERT_EQ(ImageSave(image, IMAGE_TARGA_FORMAT, path.c_str(), nullptr), 1);
    XObjectRelease(image);
    int status = -1;
    EXPECT_EQ(Output("identify -format '%w %h' " + path, &status), "6 6");
    EXPECT_EQ(status, 0);
    const std::string ppm = Output("tgatoppm " + path + " 2>/dev/null", &status);
    EXPECT_EQ(status, 0);
    const std::string header = "P6\n6 6\n255\n";
    ASSERT_EQ(ppm.size(), header.size() + 6 * 6 * 3);
    ASSERT_EQ(ppm.substr(0, header.size()), header);
    const unsigned char *px = (const unsigned char *)ppm.data() + header.size() + 3 * (e.y * 6 + e.x);
    for (int k = 0; k < 3; k++)
      EXPECT_NEAR(px[k], e.rgb[k], 1) << e.x << " " << e.y;
  }
  // The debug picture: frame rows 10, 60 and 110 for a height of 120.
  XObject image = nullptr;
  ASSERT_EQ(Catch([&] { image = DSMap_PixelDebugImage(grey, 100, 120, 2, 0); }), 0);
  uint8_t px[3];
  for (int row : {10, 60, 110}) {
    ImageGetPixel(image, 50, (uint32_t)row, IMAGE_RGB, px);
    EXPECT_EQ(px[2], 200) << row;
  }
  ImageGetPixel(image, 50, 30, IMAGE_RGB, px);
  EXPECT_EQ(px[2], 0);  // the background
  XObjectRelease(image);
  // A curve of one depth (dz = 0), a pixel outside the map, a colour map: no fault.
  for (auto args : {std::array<int, 3>{1, 0, 0}, std::array<int, 3>{9, 2, 0}, std::array<int, 3>{-1, -5, 0},
                    std::array<int, 3>{2, 3, 1}}) {
    image = nullptr;
    ASSERT_EQ(Catch([&] { image = DSMap_PixelDebugImage(args[2] ? colour : grey, 64, 48, args[0], args[1]); }),
              0);
    ASSERT_NE(image, nullptr);
    XObjectRelease(image);
  }
  DSMapDestroy(grey, 0);
  DSMapDestroy(colour, 0);
}

}  // namespace
