// Displaced segments: refinement against the camera keeps the surface
// closed (every welded edge held by two triangles, the Euler
// characteristic and area unchanged, checked in numpy), short edges are
// never split, strand segments are not refined, a zero rate stops with
// out-of-memory instead of splitting forever; displacement moves every
// vertex by a known height field clamped to the surface's distance.
#include <math.h>
#include <string.h>

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/ckpt.h>
#include <brevik/matrix.h>
#include <brevik/zone.h>
#include <talmor/rndjob.h>
#include <talmor/rndr.h>
#include <talmor/svpacket.h>
#include <talmor/tblx.h>

#include "../rndr/geocache_private.h"
#include "faultinject.h"
#include "pyoracle.h"
#include "scenetest.h"
#include "svectest.h"
#include "tblxtest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartRenderSystem, StopRenderSystem, true);

float gZero[3] = {0, 0, 0};

// A cache on its shared slot with one surface holding one segment built by hand.
struct Disp {
  GeoCache cache;
  GeoSurface surface;
  RenderSettings *frame;
  GeoSegment *seg = nullptr;

  Disp() {
    memset(&cache, 0, sizeof cache);
    memset(&surface, 0, sizeof surface);
    frame = (RenderSettings *)calloc(1, sizeof(RenderSettings));
    cache.useSharedSlot = 1;
    surface.cache = &cache;
    surface.frame = frame;
    surface.refPool = BZCreateMT(12);
    surface.vfPool = BZCreateMT(20);
    surface.featurePool = BZCreateMT(4);
    frame->viewForward[2] = -1.0f;
    frame->cosHalfDiagonal = 0.8f;
    frame->pixelAngle = 0.002f;
    frame->dispRatio = 4.0f;
  }
  ~Disp() {
    GeoSurfaceReleaseGeometry(&surface);
    GeoSlotFreeBlocks(&cache.sharedSlot);
    free(frame);
  }
  // A segment of triangles over the points (normal n), linked into the surface.
  void Mesh(const std::vector<std::array<float, 3>> &pts, const std::vector<std::array<int, 3>> &tris,
            const float n[3] = nullptr) {
    seg = (GeoSegment *)calloc(1, sizeof(GeoSegment));
    seg->surface = &surface;
    seg->flags = 3;
    surface.segments = seg;
    surface.nSegs = 1;
    std::vector<GeoVert *> v;
    for (const auto &p : pts) {
      GeoVert *x = GeoVertAlloc(&cache);
      memcpy(x->pos, p.data(), 12);
      memcpy(x->base, p.data(), 12);
      x->ref = x->pos;
      x->motion = gZero;
      float len = sqrtf(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
      for (int k = 0; k < 3; k++)
        x->normal[k] = n ? n[k] : p[k] / len;
      if (!v.empty())
        v.back()->next = x;
      else
        seg->firstVert = x;
      v.push_back(x);
    }
    seg->lastVert = v.back();
    GeoPoly *last = nullptr;
    for (const auto &t : tris) {
      GeoPoly *p = GeoPolyAlloc(&cache);
      for (int k = 0; k < 3; k++)
        p->v[k] = v[t[k]];
      (last ? last->next : seg->firstPoly) = p;
      last = p;
    }
    seg->lastPoly = last;
    seg->nVrts = (int32_t)v.size();
    seg->nPols = (int32_t)tris.size();
  }
  // Split passes until one adds nothing (at most limit passes); the number run.
  int Refine(int limit = 64) {
    GeoVert *cursor = seg->lastVert;
    int n = 0;
    while (n < limit && GeoSegmentSplitPass(seg, frame, &cursor))
      n++;
    seg->lastVert = cursor;
    return n;
  }
  std::vector<double> Triangles() const {
    std::vector<double> xyz;
    for (GeoPoly *p = seg->firstPoly; p; p = p->next)
      for (int k = 0; k < 3; k++)
        for (int j = 0; j < 3; j++)
          xyz.push_back(p->v[k]->pos[j]);
    return xyz;
  }
};

// An octahedron of radius r (outward winding).
void Octahedron(Disp *d, float r) {
  d->Mesh({{r, 0, 0}, {-r, 0, 0}, {0, r, 0}, {0, -r, 0}, {0, 0, r}, {0, 0, -r}},
          {{0, 2, 4}, {2, 1, 4}, {1, 3, 4}, {3, 0, 4}, {2, 0, 5}, {1, 2, 5}, {3, 1, 5}, {0, 3, 5}});
}

// Welds by position bytes and prints: triangles, edges held by other than
// two triangles, V - E + F, the area.
const char *const kWeld = R"(
import sys, numpy as np
vals = np.array(sys.stdin.read().split(), dtype=np.float64)
n = int(vals[0]); t = vals[1:1 + 3 * n].reshape(-1, 3).astype(np.float32)
keys, inv = np.unique(t.view(np.uint8).reshape(len(t), 12), axis=0, return_inverse=True)
inv = inv.reshape(-1, 3)
e = np.sort(np.concatenate([inv[:, [0, 1]], inv[:, [1, 2]], inv[:, [2, 0]]]), axis=1)
_, counts = np.unique(e, axis=0, return_counts=True)
V, E, F = len(keys), len(counts), len(inv)
p = t.astype(np.float64).reshape(-1, 3, 3)
area = 0.5 * np.linalg.norm(np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0]), axis=1).sum()
print(F, int((counts != 2).sum()), V - E + F, repr(area))
)";

std::vector<double> WeldOracle(const std::vector<double> &xyz) {
  std::string in;
  AppendPointSet(&in, xyz.data(), xyz.size() / 3);
  return RunPythonOracle(kWeld, in);
}

TEST(GeoSegmentSplitPass, RefinementStaysClosedAndKeepsTheAreaUnderEveryCameraAndJitter) {
  // camera distance, rate, edge minimum, jitter, orthographic
  struct Case {
    double camZ;
    float rate, edgeMin, jitter;
    int ortho;
  } cases[] = {{6.0, 1.0f, 0.0f, 0.0f, 0}, {3.0, 2.0f, 0.05f, 0.7f, 0}, {6.0, 1.5f, 0.0f, 0.0f, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.rate);
    Disp d;
    Octahedron(&d, 1.0f);
    d.frame->cameraPos[0][0] = 0.3;
    d.frame->cameraPos[0][2] = c.camZ;
    d.frame->dispRate = c.rate * 40.0f;
    d.frame->dispEdgeMin = c.edgeMin;
    d.frame->dispJitter = c.jitter;
    d.frame->projection = c.ortho;
    d.frame->focusDistance = 5.0f;
    int passes = 0;
    ASSERT_EQ(Catch([&] { passes = d.Refine(); }), 0);
    EXPECT_GT(passes, 1);
    EXPECT_LT(passes, 64);
    EXPECT_EQ(d.seg->nPols, (int32_t)(d.Triangles().size() / 9));
    int nv = 0;
    for (GeoVert *v = d.seg->firstVert; v; v = v->next)
      nv++;
    EXPECT_EQ(nv, d.seg->nVrts);
    std::vector<double> r = WeldOracle(d.Triangles());
    ASSERT_EQ(r.size(), 4u);
    EXPECT_GT(r[0], 8.0);
    EXPECT_EQ(r[1], 0.0) << "edges not held by exactly two triangles";
    EXPECT_EQ(r[2], 2.0);
    EXPECT_NEAR(r[3], 4.0 * sqrt(3.0), 4.0 * sqrt(3.0) * 1e-6);
  }
}

TEST(GeoSegmentSplitPass, ShortEdgesStrandsAndAZeroRate) {
  {
    Disp d; // every edge at most edgeMin: never split
    Octahedron(&d, 0.1f);
    d.frame->dispRate = 1e-6f;
    d.frame->dispEdgeMin = 0.1f * sqrtf(2.0f) * 1.001f;
    EXPECT_EQ(d.Refine(), 0);
    EXPECT_EQ(d.seg->nPols, 8);
  }
  {
    Disp d; // a strand segment reports no change at once
    Octahedron(&d, 1.0f);
    d.seg->flags = 2;
    d.frame->dispRate = 1e-6f;
    EXPECT_EQ(d.Refine(), 0);
    d.seg->flags = 0; // neither strands nor triangles: no endless loop either
    EXPECT_EQ(d.Refine(), 0);
    EXPECT_EQ(d.seg->nVrts, 6);
  }
  {
    Disp d; // rate 0 would split to float degeneracy: out of memory under the limit
    Octahedron(&d, 1.0f);
    d.surface.elt = (TableauElt *)&d; // never read: the segment is loaded
    d.surface.displaceDist = 0.1f;
    d.cache.memLimit = 1u << 20;
    d.frame->dispRate = 0.0f;
    EXPECT_EQ(Catch([&] { GeoSegmentDisplace(d.seg, &d.surface, nullptr, 0); }), (KxResult)0x80000002u);
    EXPECT_FALSE(GeoSegFlags(d.seg) & GEOSf_DISPLACED);
    EXPECT_EQ(GeoCacheTryLock(), 1) << "the cache lock is free";
    GeoCacheUnlock();
  }
}

// The displacement slice: h = A sin(k x) cos(k y) along the sample's normal.
struct Wave {
  float A, k;
  int calls;
};
KxResult WaveEvaluate(XObject self, GV *sample) {
  Wave *w = (Wave *)((XCOMInstance *)self->instance)->data;
  w->calls++;
  const SVPktPosition *p = SVPositionPacket(sample);
  const float *n = SVSurfNormalPacket(sample)->wNorm0;
  const float h = (float)(w->A * sin(w->k * p->wPos[0]) * cos(w->k * p->wPos[1]));
  SVPktDisplace *d = SVDisplace(sample);
  for (int i = 0; i < 3; i++)
    d->dispVector[i] = h * n[i];
  return 0;
}
XCOMMethod gWaveMethods[] = {nullptr, nullptr, nullptr, (XCOMMethod)WaveEvaluate};

TEST(GeoSegmentDisplace, AFlatGridMovesByTheClampedHeightFieldOnceAndCountsRefinement) {
  const int N = 8;
  std::vector<std::array<float, 3>> pts;
  std::vector<std::array<int, 3>> tris;
  for (int j = 0; j <= N; j++)
    for (int i = 0; i <= N; i++)
      pts.push_back({(float)i / N * 2.0f - 1.0f, (float)j / N * 2.0f - 1.0f, 0.0f});
  for (int j = 0; j < N; j++)
    for (int i = 0; i < N; i++) {
      int a = j * (N + 1) + i;
      tris.push_back({a, a + 1, a + N + 2});
      tris.push_back({a, a + N + 2, a + N + 1});
    }
  // Amplitude below and above the displace distance (clamped then).
  for (float A : {0.05f, 0.3f}) {
    SCOPED_TRACE(A);
    Disp d;
    const float up[3] = {0, 0, 1};
    d.Mesh(pts, tris, up);
    d.frame->cameraPos[0][2] = 4.0;
    d.frame->dispRate = 20.0f;
    Wave w = {A, 3.0f, 0};
    ObjectRef type = MakeType("sample", {{"sample.position", 3}, {"sample.ray", 3}, {"surface.normal", 3},
                                         {"displace", 3}, {"sample.xfrm", 3}, {"geometry", 3}});
    d.surface.vtype = type.get();
    d.surface.displaceSlice = MakeSlice("geodisp.wave", gWaveMethods, &w);
    d.surface.elt = (TableauElt *)&d;
    d.surface.displaceDist = 0.1f;
    d.surface.nVrts = d.seg->nVrts, d.surface.nPols = d.seg->nPols;
    ASSERT_EQ(Catch([&] { GeoSegmentDisplace(d.seg, &d.surface, nullptr, 0); }), 0);
    ASSERT_TRUE(GeoSegFlags(d.seg) & GEOSf_DISPLACED);
    EXPECT_TRUE(GeoSegFlags(d.seg) & GEOSf_TESSELLATED);
    EXPECT_GT(d.seg->nPols, 2 * N * N);
    EXPECT_EQ(d.surface.nPols, d.seg->nPols);
    EXPECT_EQ(d.cache.nVrts, (double)(d.seg->nVrts - (N + 1) * (N + 1)));
    EXPECT_EQ(w.calls, d.seg->nVrts);
    for (GeoVert *v = d.seg->firstVert; v; v = v->next) {
      const float h = (float)(A * sin(3.0f * (double)v->base[0]) * cos(3.0f * (double)v->base[1]));
      const float want = h > 0.1f ? 0.1f : (h < -0.1f ? -0.1f : h);
      ASSERT_EQ(v->pos[0], v->base[0]);
      ASSERT_EQ(v->pos[1], v->base[1]);
      ASSERT_EQ(v->pos[2], v->base[2] + want) << v->base[0] << " " << v->base[1];
    }
    GeoSegmentDisplace(d.seg, &d.surface, nullptr, 0); // done once
    EXPECT_EQ(w.calls, d.seg->nVrts);
    XObjectRelease(d.surface.displaceSlice);
    d.surface.displaceSlice = nullptr;
    d.surface.vtype = nullptr;
  }
}

} // namespace

namespace {

// One face of a cube with smoothed corner normals: refinement's smooth lift
// bulges its edges' midpoints out of the face's box, the first one at the
// closed form (0, -1, 0) + 0.12 (4 / sqrt 3) (0, -1, 1) / sqrt 2.  The box
// the segment is culled with, and the surface's, must hold every displaced
// vertex: a ray through the bulge is tested against them first.
TEST(GeoSegmentDisplace, SmoothLiftedMidpointsStayInsideTheBoxesRaysAreCulledWith) {
  const std::vector<std::array<float, 3>> pts = {{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}};
  const std::vector<std::array<int, 3>> tris = {{0, 1, 2}, {0, 2, 3}};
  const float d = 0.05f;
  const double lift = 0.12 * 4.0 / sqrt(3.0) / sqrt(2.0);
  for (int smooth : {0, 1}) {
    SCOPED_TRACE(smooth);
    Disp dp;
    dp.Mesh(pts, tris);
    for (GeoVert *v = dp.seg->firstVert; v; v = v->next) {
      const float n[3] = {v->pos[0], v->pos[1], 1.0f};
      const float len = sqrtf(3.0f);
      for (int k = 0; k < 3; k++)
        v->normal[k] = n[k] / len;
    }
    dp.frame->cameraPos[0][2] = 4.0;
    dp.frame->dispRate = 10.0f;
    dp.frame->renderFlags = smooth ? RENDERf_DISP_SMOOTH : 0u;
    Wave w = {0.2f, 3.0f, 0};
    ObjectRef type = MakeType("sample", {{"sample.position", 3}, {"sample.ray", 3}, {"surface.normal", 3},
                                         {"displace", 3}, {"sample.xfrm", 3}, {"geometry", 3}});
    dp.surface.vtype = type.get();
    dp.surface.displaceSlice = MakeSlice("geodisp.wave", gWaveMethods, &w);
    ObjectRef slice(dp.surface.displaceSlice);
    dp.surface.elt = (TableauElt *)&dp;
    dp.surface.displaceDist = d;
    dp.surface.flags1 |= GEOf1_DISPLACED;
    MatrixIdent(&dp.surface.xfrm0);
    MatrixIdent(&dp.surface.xfrm1);
    ASSERT_EQ(Catch([&] { GeoSurfaceRefreshBounds(&dp.surface); }), 0);
    ASSERT_EQ(Catch([&] { GeoSegmentDisplace(dp.seg, &dp.surface, nullptr, 0); }), 0);
    ASSERT_GT(dp.seg->nVrts, 4);
    bool bulge = false;
    float reach = 0.0f; // the farthest any vertex leaves the face's box
    for (GeoVert *v = dp.seg->firstVert; v; v = v->next) {
      if (fabs(v->base[0]) < 1e-6 && fabs(v->base[1] + 1.0 + lift) < 1e-5 && fabs(v->base[2] - lift) < 1e-5)
        bulge = true;
      for (int k = 0; k < 3; k++) {
        const float lo = k < 2 ? -1.0f : 0.0f, hi = k < 2 ? 1.0f : 0.0f;
        reach = std::max(reach, std::max(lo - v->pos[k], v->pos[k] - hi));
        ASSERT_GE(v->pos[k], dp.seg->box[k]) << k;
        ASSERT_LE(v->pos[k], dp.seg->box[k + 3]) << k;
        ASSERT_GE(v->pos[k], dp.surface.worldBox[k]) << k;
        ASSERT_LE(v->pos[k], dp.surface.worldBox[k + 3]) << k;
      }
    }
    EXPECT_EQ(bulge, smooth == 1) << "the first lifted midpoint";
    if (smooth)
      EXPECT_GT(reach, 2.0f * d) << "the bulge leaves the face's box grown by the displacement";
    else
      EXPECT_LE(reach, d);
    dp.surface.displaceSlice = nullptr;
    dp.surface.vtype = nullptr;
  }
}

} // namespace
