// Mesh and UV smoothing: a jittered flat grid stays flat with its border
// fixed and relaxes toward the regular grid; with "keep on surface" the
// icosphere's smoothed points lie on the input surface, without it they
// leave it; one and eight workers agree bit for bit; closed forms of small
// fans (a centre that stays, a raised point that comes back to the plane),
// corner, border and sharp-edge fixes at two angles, morph positions and
// no iterations; UV smoothing keeps corners and bounds, writes only values
// that held the starting UV; allocation-failure sweeps.
#include <gtest/gtest.h>

#include <math.h>

#include <map>
#include <string>
#include <vector>

#include <brevik/mt.h>
#include <talmor/pvedit.h>
#include <talmor/pvmath.h>

#include "faultinject.h"
#include "meshfixture.h"
#include "meshtest.h"

namespace {

::testing::Environment *const gEnv =
    AddStartedEnvironment(StartMeshGeometryUnits, StopMeshGeometryUnits, true);

struct Pos {
  double p[3];
};
using Results = std::map<Vertex *, Pos>;

void Collect(void *data, Vertex *v, const double *at) {
  Results *r = static_cast<Results *>(data);
  EXPECT_EQ(r->count(v), 0u) << "a point handed twice";
  (*r)[v] = Pos{{at[0], at[1], at[2]}};
}

// A small deterministic jitter in [-a, a].
struct Jitter {
  uint64_t state = 0x9E3779B97F4A7C15ull;
  double operator()(double a) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return a * (2.0 * (double)(state >> 11) / (double)(1ull << 53) - 1.0);
  }
};

void MarkAll(const FixtureMesh &f, uint32_t bits) {
  for (Vertex *v : f.points)
    MeshMarkVertex(v, bits);
}

// The grid's points 0..120 at (i, j); interior points jittered in the plane.
FixtureMesh JitteredGrid() {
  FixtureMesh f = LoadFixture("grid");
  Jitter jitter;
  for (int j = 1; j < 10; j++)
    for (int i = 1; i < 10; i++) {
      double at[3] = {i + jitter(0.3), j + jitter(0.3), 0.0};
      MeshVertexSet(f.mesh, f.points[j * 11 + i], at);
    }
  MeshChangeEvent(f.mesh, MESH_CHG_POSITIONS);
  MarkAll(f, 0x1);
  return f;
}

double GridError(const FixtureMesh &f, const Results &r) {
  double sum = 0.0;
  for (int k = 0; k < 121; k++) {
    auto it = r.find(f.points[k]);
    double at[3];
    if (it != r.end())
      memcpy(at, it->second.p, sizeof at);
    else
      MeshVertexPos(f.mesh, f.points[k], at);
    sum += pow(at[0] - k % 11, 2) + pow(at[1] - k / 11, 2);
  }
  return sqrt(sum / 121);
}

TEST(MeshSmoothing, JitteredGridStaysFlatWithItsBorderFixedAndRelaxes) {
  FixtureMesh f = JitteredGrid();
  Results none;
  double before = GridError(f, none);
  Results r;
  MeshSmoothing(f.mesh, nullptr, 0x1, 1.0, 30, 0x2, 0.0, Collect, &r);
  EXPECT_EQ(r.size(), 81u);  // the 81 interior points; the 40 border points lost mark 0x1
  for (int k = 0; k < 121; k++) {
    bool border = k % 11 == 0 || k % 11 == 10 || k / 11 == 0 || k / 11 == 10;
    Vertex *v = f.points[k];
    EXPECT_EQ((v->hdr.marks & 0x1) == 0, border) << "point " << k;
    if (border)
      continue;
    ASSERT_EQ(r.count(v), 1u);
    EXPECT_EQ(r[v].p[2], 0.0);
    EXPECT_GT(r[v].p[0], 0.0);
    EXPECT_LT(r[v].p[0], 10.0);
  }
  EXPECT_LT(GridError(f, r), 0.5 * before);
  // The strength sets the step: a tenth of it relaxes less in the same iterations.
  MarkAll(f, 0x1);
  Results slow;
  MeshSmoothing(f.mesh, nullptr, 0x1, 0.1, 30, 0x2, 0.0, Collect, &slow);
  EXPECT_GT(GridError(f, slow), GridError(f, r));
  EXPECT_LT(GridError(f, slow), before);
  MeshDestroy(f.mesh);
}

TEST(MeshSmoothing, FlagsFixCornersBordersAndSharpEdges) {
  // Flag 1 alone: only the grid's four corners are fixed; the border slides along itself.
  FixtureMesh f = JitteredGrid();
  Results r;
  MeshSmoothing(f.mesh, nullptr, 0x1, 1.0, 10, 0x1, 0.0, Collect, &r);
  EXPECT_EQ(r.size(), 117u);
  for (int k : {0, 10, 110, 120})
    EXPECT_EQ(r.count(f.points[k]), 0u);
  // The border points slide along the border, pushed off it only by what their inner
  // neighbours hand them.
  for (int k = 1; k < 10; k++) {
    EXPECT_NEAR(r[f.points[k]].p[1], 0.0, 0.05) << "bottom row point " << k;
    EXPECT_NEAR(r[f.points[110 + k]].p[1], 10.0, 0.05) << "top row point " << k;
    EXPECT_EQ(r[f.points[k]].p[2], 0.0);
  }
  MeshDestroy(f.mesh);

  // Flag 4 on the cube: every edge joins two faces at 90 degrees.
  struct Case {
    double angle;
    size_t moved;
  };
  for (Case c : {Case{M_PI / 6, 0u}, Case{100.0 * M_PI / 180.0, 8u}}) {
    SCOPED_TRACE(c.angle);
    FixtureMesh cube = LoadFixture("cube");
    MarkAll(cube, 0x4);
    Results out;
    MeshSmoothing(cube.mesh, nullptr, 0x4, 1.0, 3, 0x4, c.angle, Collect, &out);
    EXPECT_EQ(out.size(), c.moved);
    for (Vertex *v : cube.points)
      EXPECT_EQ((v->hdr.marks & 0x4) != 0, c.moved != 0);
    MeshDestroy(cube.mesh);
  }
  // Under mark mode 0 (every point) a fixed point keeps its place too.
  FixtureMesh g = JitteredGrid();
  Results all;
  MeshSmoothing(g.mesh, nullptr, 0, 1.0, 10, 0x2, 0.0, Collect, &all);
  EXPECT_EQ(all.size(), 121u);
  for (int k = 0; k < 11; k++) {
    double at[3];
    MeshVertexPos(g.mesh, g.points[k], at);
    EXPECT_EQ(all[g.points[k]].p[0], at[0]);
    EXPECT_EQ(all[g.points[k]].p[1], at[1]);
  }
  MeshDestroy(g.mesh);
}

// A fan of n triangles round a centre point (index n) with its rim at radius 1;
// the rim does not pass the mark mode.
Mesh *Fan(int n, double centreZ, std::vector<Vertex *> *v) {
  Mesh *m = MeshCreate();
  std::vector<double> xyz;
  for (int k = 0; k < n; k++)
    xyz.insert(xyz.end(), {cos(2 * M_PI * k / n), sin(2 * M_PI * k / n), 0.0});
  xyz.insert(xyz.end(), {0.0, 0.0, centreZ});
  *v = AddPoints(m, xyz);
  for (int k = 0; k < n; k++) {
    Vertex *t[3] = {(*v)[n], (*v)[k], (*v)[(k + 1) % n]};
    MeshNewPolygon(m, Face(), 3, t, 0);
  }
  MeshChangeEvent(m, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  MeshMarkVertex((*v)[n], 0x8);
  return m;
}

TEST(MeshSmoothing, ClosedFormsOfSmallFans) {
  std::vector<Vertex *> v;
  // A regular planar fan: U = 0 at the centre and no rim point moves.
  for (int n : {5, 6, 8}) {
    Mesh *m = Fan(n, 0.0, &v);
    Results r;
    MeshSmoothing(m, nullptr, 0x8, 1.0, 5, 0, 0.0, Collect, &r);
    ASSERT_EQ(r.size(), 1u);
    for (int c = 0; c < 3; c++)
      EXPECT_NEAR(r[v[n]].p[c], 0.0, 1e-15) << "fan of " << n;
    MeshDestroy(m);
  }
  // Raised above four symmetric neighbours: it comes back toward their plane, straight down.
  Mesh *m = Fan(4, 0.5, &v);
  Results r;
  MeshSmoothing(m, nullptr, 0x8, 1.0, 1, 0, 0.0, Collect, &r);
  EXPECT_NEAR(r[v[4]].p[0], 0.0, 1e-15);
  EXPECT_NEAR(r[v[4]].p[1], 0.0, 1e-15);
  EXPECT_LT(r[v[4]].p[2], 0.5);
  EXPECT_GE(r[v[4]].p[2], 0.0);
  // The closed form of one step: each edge to (1, 0, 0) has e = (-1, 0, 0.5) / L and
  // U = (0, 0, -0.5 * 4) * step, and L / S = 1 / 4.
  double L = sqrt(1.25), step = 1.0 / 20.0, uz = -2.0 * step;
  double ez = 0.5 / L, moved = 4 * (uz - uz * ez * ez) / 4;
  EXPECT_NEAR(r[v[4]].p[2], 0.5 + moved, 1e-14);
  // No iterations: the setter gets the starting positions, with a morph added.
  VMap *morph = VMapFindPublic(m, VMAP_MORF, "up", 1);
  const float up[3] = {0.25f, 0.0f, 1.0f};
  VMapSet(morph, v[4], up);
  Results start;
  MeshSmoothing(m, morph, 0x8, 1.0, 0, 0, 0.0, Collect, &start);
  EXPECT_EQ(start[v[4]].p[0], 0.25);
  EXPECT_EQ(start[v[4]].p[2], 1.5);
  // Smoothing works on the morphed position: from z = 1.5 it comes down, in x toward 0.
  Results morphed;
  MeshSmoothing(m, morph, 0x8, 1.0, 3, 0, 0.0, Collect, &morphed);
  EXPECT_LT(morphed[v[4]].p[2], 1.5);
  EXPECT_LT(morphed[v[4]].p[0], 0.25);
  MeshDestroy(m);
}

// The point's distance from the unsmoothed surface along its normal.
double SurfaceDistance(Mesh *mesh, Vertex *v, const double *at) {
  double n[3];
  VertexGeoNormal(mesh, v, n);
  Vector o = {at[0], at[1], at[2]}, d = {n[0], n[1], n[2]};
  double t = 1e9;
  if (!MeshHitTestByRay(mesh, 14, 0, 0, 0, &o, &d, nullptr, &t, nullptr, nullptr, nullptr))
    return 1e9;
  return fabs(t);
}

TEST(MeshSmoothing, KeepOnSurfaceProjectsOntoTheIcosphere) {
  FixtureMesh f = LoadFixture("icosphere");
  // Ten iterations: each of them projects.
  MarkAll(f, 0x1);
  Results kept, free;
  MeshSmoothing(f.mesh, nullptr, 0x1, 2.0, 10, 0x8, 0.0, Collect, &kept);
  MeshSmoothing(f.mesh, nullptr, 0x1, 2.0, 10, 0x0, 0.0, Collect, &free);
  ASSERT_EQ(kept.size(), 642u);
  double worstKept = 0.0, worstFree = 0.0;
  for (Vertex *v : f.points) {
    worstKept = std::max(worstKept, SurfaceDistance(f.mesh, v, kept[v].p));
    worstFree = std::max(worstFree, SurfaceDistance(f.mesh, v, free[v].p));
  }
  EXPECT_LT(worstKept, 1e-6);
  EXPECT_GT(worstFree, 1e-4);
  MeshDestroy(f.mesh);
}

TEST(MeshSmoothing, OneAndEightWorkersAgreeBitForBit) {
  FixtureMesh f = LoadFixture("icosphere");
  Jitter jitter;
  for (Vertex *v : f.points) {
    double at[3];
    MeshVertexPos(f.mesh, v, at);
    for (double &c : at)
      c += jitter(0.01);
    MeshVertexSet(f.mesh, v, at);
  }
  MeshChangeEvent(f.mesh, MESH_CHG_POSITIONS);
  std::vector<Results> runs;
  for (int32_t workers : {1, 8, 3}) {
    int32_t was = MeshWalkSetWorkers(workers);
    for (uint32_t flags : {0x0u, 0x8u}) {
      MarkAll(f, 0x1);
      runs.emplace_back();
      MeshSmoothing(f.mesh, nullptr, 0x1, 1.0, 15, flags, 0.0, Collect, &runs.back());
    }
    MeshWalkSetWorkers(was);
  }
  for (size_t i = 2; i < runs.size(); i++)
    for (Vertex *v : f.points)
      for (int c = 0; c < 3; c++)
        ASSERT_EQ(runs[i][v].p[c], runs[i % 2][v].p[c]) << "run " << i;
  MeshDestroy(f.mesh);
}

struct UVSet {
  Vertex *v;
  Polygon *p;
  float uv[2];
};

void CollectUV(void *data, Vertex *v, Polygon *p, const float *uv) {
  static_cast<std::vector<UVSet> *>(data)->push_back({v, p, {uv[0], uv[1]}});
}

TEST(UVSmoothing, CornersStayAndEveryUVStaysInsideTheBounds) {
  // A 10 x 10 grid with one continuous UV per point, the inner ones jittered.
  Mesh *m = QuadGrid(10);
  std::vector<Vertex *> v;
  for (int k = 0; k < 121; k++)
    v.push_back(MeshVrtByIndex(m, k));
  VMap *uv = VMapFindPublic(m, VMAP_TXUV, "uv", 1);
  Jitter jitter;
  for (int k = 0; k < 121; k++) {
    int i = k % 11, j = k / 11;
    bool inner = i > 0 && i < 10 && j > 0 && j < 10;
    float at[2] = {(float)((i + (inner ? jitter(0.35) : 0.0)) / 10),
                   (float)((j + (inner ? jitter(0.35) : 0.0)) / 10)};
    VMapSet(uv, v[k], at);
  }
  MeshChangeEvent(m, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  for (Vertex *x : v)
    MeshMarkVertex(x, 0x2);
  // No setter: nothing is written.
  std::vector<float> before;
  for (Vertex *x : v)
    before.insert(before.end(), VMapGet(uv, x), VMapGet(uv, x) + 2);
  UVSmoothing(uv, 0x2, 1.0, 10, 0x1, nullptr, nullptr);
  for (size_t k = 0; k < v.size(); k++) {
    EXPECT_EQ(VMapGet(uv, v[k])[0], before[2 * k]);
    EXPECT_EQ(VMapGet(uv, v[k])[1], before[2 * k + 1]);
  }
  for (uint32_t flags : {0x1u, 0x2u}) {
    SCOPED_TRACE(flags);
    for (Vertex *x : v)
      MeshMarkVertex(x, 0x2);
    std::vector<UVSet> out;
    UVSmoothing(uv, 0x2, 1.0, 20, flags, CollectUV, &out);
    EXPECT_EQ(out.size(), flags == 1 ? 117u : 81u);
    double moved = 0.0;
    for (const UVSet &s : out) {
      EXPECT_EQ(s.p, nullptr);  // the values are continuous
      // With the borders fixed every UV stays inside the grid's bounds; with the corners
      // alone the border points slide along the border, pushed off it only by a little.
      float slack = flags == 2 ? 0.0f : 0.01f;
      EXPECT_GE(s.uv[0], -slack);
      EXPECT_LE(s.uv[0], 1.0f + slack);
      EXPECT_GE(s.uv[1], -slack);
      EXPECT_LE(s.uv[1], 1.0f + slack);
      for (int k : {0, 10, 110, 120})
        EXPECT_NE(s.v, v[k]);
      const float *was = VMapGet(uv, s.v);
      moved += fabs(s.uv[0] - was[0]) + fabs(s.uv[1] - was[1]);
    }
    EXPECT_GT(moved, 0.1);
  }
  MeshDestroy(m);
  // The fixture's grid keeps its UVs per corner: every corner value is written through its
  // polygon.  (Its map points take their marks from the corners, which carry none: mark
  // mode 0, under which the fixed border points are handed their unmoved UVs too.)
  FixtureMesh f = LoadFixture("grid");
  std::vector<UVSet> out;
  UVSmoothing(f.uv, 0, 1.0, 3, 0x2, CollectUV, &out);
  EXPECT_EQ(out.size(), 100u * 4);
  for (const UVSet &s : out) {
    ASSERT_NE(s.p, nullptr);
    EXPECT_NE(VMapPGet(f.uv, s.v, s.p), nullptr);
  }
  MeshDestroy(f.mesh);
}

TEST(UVSmoothing, OnlyValuesHoldingTheStartingUVAreWritten) {
  // Two quads side by side; the shared points 1 and 4 carry a per-polygon value in quad 1
  // (a seam): the island borders then fix nothing with flags 0, and each of the seam's two
  // map points writes back only the value it started from.
  Mesh *m = MeshCreate();
  std::vector<Vertex *> v = AddPoints(m, {0, 0, 0, 1, 0, 0, 2, 0, 0, 0, 1, 0, 1, 1, 0, 2, 1, 0,
                                          0, 2, 0, 1, 2, 0, 2, 2, 0});
  VMap *uv = VMapFindPublic(m, VMAP_TXUV, "uv", 1);
  for (int k = 0; k < 9; k++) {
    float at[2] = {0.1f * (float)(k % 3), 0.1f * (float)(k / 3)};
    VMapSet(uv, v[k], at);
  }
  const int quads[4][4] = {{0, 1, 4, 3}, {1, 2, 5, 4}, {3, 4, 7, 6}, {4, 5, 8, 7}};
  std::vector<Polygon *> p;
  for (const auto &q : quads) {
    Vertex *c[4] = {v[q[0]], v[q[1]], v[q[2]], v[q[3]]};
    p.push_back(MeshNewPolygon(m, Face(), 4, c, 0));
  }
  // Raise the middle point in UV so that it has something to smooth.
  const float raised[2] = {0.13f, 0.16f};
  VMapSet(uv, v[4], raised);
  // Quad 3 sees point 4 elsewhere: a value of its own.
  const float own[2] = {0.5f, 0.5f};
  VMapPSet(uv, v[4], p[3], own);
  MeshChangeEvent(m, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  // Point 4's map points stand for corners and take the corners' marks: mark mode 0.
  std::vector<UVSet> out;
  UVSmoothing(uv, 0, 1.0, 5, 0, CollectUV, &out);
  int continuous = 0, ownValue = 0;
  for (const UVSet &s : out)
    if (s.v == v[4]) {
      if (!s.p)
        continuous++;
      else if (s.p == p[3])
        ownValue++;
      else
        ADD_FAILURE() << "a per-polygon value that was never stored";
    }
  EXPECT_EQ(continuous, 1);
  EXPECT_EQ(ownValue, 1);
  MeshDestroy(m);
}

struct SmoothRun {
  Mesh *mesh;
  VMap *uv;
};

void SmoothBoth(void *data) {
  SmoothRun *r = static_cast<SmoothRun *>(data);
  MeshSmoothing(r->mesh, nullptr, 0, 1.0, 1, 0xF, 0.5, nullptr, nullptr);
  UVSmoothing(r->uv, 0, 1.0, 1, 0x3, nullptr, nullptr);
}

// One worker: the walks then run on the calling thread, and the sweep stays quick.
TEST(MeshSmoothing, AllocationFailuresLeaveNothing) {
  FixtureMesh f = LoadFixture("cube");
  SmoothRun r{f.mesh, f.uv};
  int32_t was = MeshWalkSetWorkers(1);
  ASSERT_EQ(RunInCkptFrame(SmoothBoth, &r), 0);
  EXPECT_GT(SweepAllocationFailures(SmoothBoth, &r), 0);
  MeshWalkSetWorkers(was);
  MeshDestroy(f.mesh);
}

}  // namespace
