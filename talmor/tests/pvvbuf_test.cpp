// The viewport buffers of mesh bins: per-bin counts against the OBJ files'
// material groups (python3-tinyobjloader), each polygon's slice of its
// bin's buffers against the mesh's own points, client lookups, in-place
// refreshes against a fresh build, and the point buffers.
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <brevik/avb.h>
#include <brevik/port.h>
#include <talmor/imesh.h>
#include <talmor/mbin.h>
#include <talmor/pvmath.h>

#include "faultinject.h"
#include "meshfixture.h"
#include "meshtest.h"
#include "pyoracle.h"
#include "testbins.h"
#include "vbuftest.h"

namespace {

::testing::Environment *const gEnv =
    AddStartedEnvironment(StartMeshGeometryUnits, StopMeshGeometryUnits, true);


struct Bins {
  Bins() { MeshSetBinFunctions(&kTestBins); }
  ~Bins() { MeshSetBinFunctions(nullptr); }
};

int gInvalidations;
void CountInvalidation(void *) { gInvalidations++; }

// Per material in sorted order (no material: ''): the triangles (n - 2 a face) and corners (n a face) of its faces.
const char kCountOracle[] = R"(
pos, faces, mats, _ = fixture(sys.stdin.readline().strip())
out = []
mats = [x or '' for x in mats]
for m in sorted(set(mats)):
    fs = [f for f, n in zip(faces, mats) if n == m]
    out += [sum(len(f) - 2 for f in fs), sum(len(f) for f in fs)]
print(*out)
)";

// The polygon's vertices as the bin buffers hold them.
std::vector<float> Slice(MeshOT *ot, Polygon *p, uint32_t n) {
  uint32_t first = 0, prim = 0;
  AVB idx = nullptr;
  AVB pos = MeshVBGetPolyAVB(p, ot, &first, &idx, &prim);
  std::vector<float> all = Contents<float>(pos);
  if (!pos || all.size() < 3 * (first + n))
    return {};
  return std::vector<float>(all.begin() + 3 * first, all.begin() + 3 * (first + n));
}

TEST(BinBuffers, CountsPerBinMatchTheMaterialGroupsAndSlicesHoldThePolygonsPoints) {
  Bins bins;
  for (const char *name : {"cube", "torus", "sphere", "stairs"}) {
    SCOPED_TRACE(name);
    std::vector<double> o =
        RunPythonOracle((std::string(kPyFixtures) + kCountOracle).c_str(), FixturePath(name));
    FixtureMesh f = LoadFixture(name);
    MeshOT *ot = MeshVBValidate(f.mesh);
    ASSERT_NE(ot, nullptr);
    std::map<std::string, Polygon *> one;
    for (Polygon *p : f.polygons) {
      const char *m = PTagGet(p, PTAG_MATR);
      one[m ? m : ""] = p;
    }
    ASSERT_EQ(o.size(), 2 * one.size());
    uint32_t triangles = 0;
    size_t row = 0;
    for (auto &m : one) {
      MeshBin *bin = TestBinOf(nullptr, m.second);
      AVB pos = nullptr, nrm = nullptr, idx = nullptr;
      MeshVBClient *client = MeshVBClientRegister(1, 0, 1, 3);
      ASSERT_EQ(MeshVBGet(ot, client, bin, 1, &pos, &nrm, nullptr, &idx), 1);
      MeshVBClientRemove(client);
      EXPECT_EQ(Contents<uint32_t>(idx).size(), 3 * o[row]) << m.first;
      EXPECT_EQ(Contents<float>(pos).size(), 3 * o[row + 1]) << m.first;
      EXPECT_EQ(Contents<float>(nrm).size(), 3 * o[row + 1]) << m.first;
      triangles += (uint32_t)o[row];
      row += 2;
    }
    EXPECT_EQ(MeshVBGLPolyCount(f.mesh), (int32_t)triangles);
    // Each polygon's slice holds its own points, and its triangles index inside the slice.
    for (Polygon *p : f.polygons) {
      uint32_t n = MeshNumVrtInPol(p);
      std::vector<float> s = Slice(ot, p, n);
      ASSERT_EQ(s.size(), 3 * n);
      std::multiset<std::vector<float>> got, want;
      for (uint32_t k = 0; k < n; k++) {
        got.insert({s[3 * k], s[3 * k + 1], s[3 * k + 2]});
        double q[3];
        MeshVertexPos(f.mesh, MeshPolVrtByIndex(p, (int32_t)k), q);
        want.insert({(float)q[0], (float)q[1], (float)q[2]});
      }
      EXPECT_EQ(got, want);
      uint32_t first = 0, prim = 0;
      AVB idx = nullptr;
      MeshVBGetPolyAVB(p, ot, &first, &idx, &prim);
      std::vector<uint32_t> ix = Contents<uint32_t>(idx);
      for (uint32_t t = 3 * prim; t < 3 * (prim + n - 2); t++) {
        EXPECT_GE(ix[t], first);
        EXPECT_LT(ix[t], first + n);
      }
    }
    MeshDestroy(f.mesh);
  }
}

TEST(BinBuffers, ClientKindsFindTheirBuffers) {
  Bins bins;
  FixtureMesh f = LoadFixture("cube");
  MeshOT *ot = MeshVBValidate(f.mesh);
  ASSERT_NE(ot, nullptr);
  MeshBin *bin = TestBinOf(nullptr, f.polygons[0]);
  struct Case {
    int32_t kind;
    uint32_t normals;
    int32_t result;
    bool hasNormals;
    size_t indicesPer;  // floats or indices a primitive: 3 triangles, 2 outlines, 0 none
  } cases[] = {{0, 1, 1, true, 3}, {0, 0, 1, false, 3}, {1, 1, 1, true, 2}, {2, 1, 0, false, 0},
               {3, 0, 0, false, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.kind);
    MeshVBClient *client = MeshVBClientRegister(9, c.kind, c.normals, 3);
    AVB pos = (AVB)1, nrm = (AVB)1, idx = (AVB)1;
    EXPECT_EQ(MeshVBGet(ot, client, bin, 1, &pos, &nrm, nullptr, &idx), c.result);
    if (c.result) {
      EXPECT_NE(pos, nullptr);
      EXPECT_EQ(nrm != nullptr, c.hasNormals);
      size_t n = Contents<uint32_t>(idx).size();
      EXPECT_EQ(n % c.indicesPer, 0u);
      EXPECT_GT(n, 0u);
    } else {
      EXPECT_EQ(pos, nullptr);
    }
    // The hidden layer holds nothing of this bin.
    EXPECT_EQ(MeshVBGet(ot, client, bin, 0, &pos, &nrm, nullptr, &idx), 0);
    MeshVBClientRemove(client);
  }
  MeshDestroy(f.mesh);
}

// Every allocation of a registration failing in turn, over enough registrations that the
// client list has to grow: a client that cannot be made comes back null, with nothing
// counted, nothing left allocated and no failure passed on.
TEST(BinBuffers, AClientThatCannotBeMadeLeavesNothingBehind) {
  // The unit's first registration also adds its two default clients, kept for the unit's
  // life: one registration first adds them, whatever ran before.
  ASSERT_EQ(Catch([] { MeshVBClientRemove(MeshVBClientRegister(5, 2, 0, 3)); }), 0);
  std::vector<MeshVBClient *> made;
  uint32_t counts[5];
  for (int i = 0; i < 40; i++) {
    for (int64_t n = 0;; n++) {
      MeshVBClientCounts(counts);
      const uint32_t before = counts[2];
      MeshVBClient *client = nullptr;
      HeapTestFailOnce(n);
      KxResult code = Catch([&] { client = MeshVBClientRegister(5, 2, 0, 3); });
      HeapTestCounts heap;
      HeapTestGetCounts(&heap);
      HeapTestFailAfter(-1);
      EXPECT_EQ(code, 0);
      MeshVBClientCounts(counts);
      if (!heap.injected) {
        ASSERT_NE(client, nullptr);
        EXPECT_EQ(counts[2], before + 1);
        made.push_back(client);
        break;
      }
      EXPECT_EQ(client, nullptr) << "registration " << i << ", allocation " << n << " failing";
      EXPECT_EQ(counts[2], before);
      ASSERT_EQ(heap.liveBytes, 0) << "registration " << i << ", allocation " << n << " failing";
    }
  }
  for (MeshVBClient *c : made)
    MeshVBClientRemove(c);
}

// The bin buffers of every polygon, in polygon order.
std::vector<float> AllSlices(Mesh *mesh, const std::vector<Polygon *> &polygons) {
  MeshOT *ot = MeshVBValidate(mesh);
  std::vector<float> out;
  for (Polygon *p : polygons) {
    std::vector<float> s = Slice(ot, p, MeshNumVrtInPol(p));
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

TEST(BinBuffers, AValidBuildIsKeptAndFreeingRebuilds) {
  Bins bins;
  AVBClientSetInvalFunc(CountInvalidation, nullptr);
  FixtureMesh f = LoadFixture("torus");
  gInvalidations = 0;
  ASSERT_NE(MeshVBValidate(f.mesh), nullptr);
  EXPECT_EQ(gInvalidations, 1);
  ASSERT_NE(MeshVBValidate(f.mesh), nullptr);
  EXPECT_EQ(gInvalidations, 1) << "a second validation without a change builds nothing";
  int32_t triangles = MeshVBGLPolyCount(f.mesh);
  MeshVBFreeAVBs(f.mesh);
  EXPECT_EQ(MeshVBGetPolyAVB(f.polygons[0], MeshOTValidatePCount(f.mesh, nullptr), nullptr,
                             nullptr, nullptr),
            nullptr);
  ASSERT_NE(MeshVBValidate(f.mesh), nullptr);
  EXPECT_EQ(gInvalidations, 2);
  EXPECT_EQ(MeshVBGLPolyCount(f.mesh), triangles);
  std::vector<float> before = AllSlices(f.mesh, f.polygons);
  // Buffers are released on the main thread only: a worker's change leaves them.
  MeshOT *ot = MeshOTValidatePCount(f.mesh, nullptr);
  AVB buffer = MeshVBGetPolyAVB(f.polygons[0], ot, nullptr, nullptr, nullptr);
  EngineThread([&] { MeshChangeEvent(f.mesh, MESH_CHG_POLYTYPE); }).join();
  EXPECT_EQ(MeshVBGetPolyAVB(f.polygons[0], ot, nullptr, nullptr, nullptr), buffer);
  ASSERT_NE(MeshVBValidate(f.mesh), nullptr);
  EXPECT_EQ(gInvalidations, 2);
  MeshChangeEvent(f.mesh, MESH_CHG_POLYTYPE);
  ASSERT_NE(MeshVBValidate(f.mesh), nullptr);
  EXPECT_EQ(gInvalidations, 3) << "a change of the type settings builds again";
  EXPECT_EQ(AllSlices(f.mesh, f.polygons), before);
  AVBClientSetInvalFunc(nullptr, nullptr);
  MeshDestroy(f.mesh);
}

TEST(BinBuffers, MovedPointsAreRewrittenInPlaceAsAFreshBuildWritesThem) {
  Bins bins;
  for (uint32_t change : {(uint32_t)MESH_CHG_POSITIONS, (uint32_t)MESH_CHG_DELTA}) {
    SCOPED_TRACE(change);
    FixtureMesh f = LoadFixture("sphere");
    MeshOT *ot = MeshVBValidate(f.mesh);
    ASSERT_NE(ot, nullptr);
    AVB before = MeshVBGetPolyAVB(f.polygons[0], ot, nullptr, nullptr, nullptr);
    for (int k : {0, 5, 9}) {
      double q[3];
      MeshVertexPos(f.mesh, f.points[k], q);
      q[0] += 0.25, q[2] -= 0.125;
      MeshVertexSet(f.mesh, f.points[k], q);
      if (change == MESH_CHG_DELTA) {
        // A delta change marks the moved points and their polygons and comes with "position".
        MeshMarkVertex(f.points[k], 0x400);
        for (Polygon *p : f.polygons)
          for (uint32_t i = 0; i < MeshNumVrtInPol(p); i++)
            if (MeshPolVrtByIndex(p, (int32_t)i) == f.points[k])
              MeshMarkPolygon(p, 0x400);
      }
    }
    std::vector<float> old = AllSlices(f.mesh, f.polygons);
    MeshChangeEvent(f.mesh, change == MESH_CHG_DELTA
                                ? (MeshChangeMask)(MESH_CHG_POSITIONS | MESH_CHG_DELTA)
                                : (MeshChangeMask)change);
    std::vector<float> inPlace = AllSlices(f.mesh, f.polygons);
    EXPECT_NE(inPlace, old) << "the moved points are drawn where they are";
    EXPECT_EQ(MeshVBGetPolyAVB(f.polygons[0], ot, nullptr, nullptr, nullptr), before)
        << "the buffers stay the same buffers";
    MeshVBFreeAVBs(f.mesh);
    std::vector<float> fresh = AllSlices(f.mesh, f.polygons);
    ASSERT_FALSE(fresh.empty());
    EXPECT_EQ(inPlace, fresh);
    MeshDestroy(f.mesh);
  }
}

TEST(BinBuffers, PointBuffersHoldTheVisiblePointsInOrder) {
  FixtureMesh f = LoadFixture("cube");
  MeshMarkVertex(f.points[2], 0x8000);
  MeshOT *ot = MeshOTValidatePCount(f.mesh, nullptr);
  ASSERT_NE(ot, nullptr);
  uint32_t index = 99;
  AVB pos = MeshVBGetVrtAVB(f.points[3], ot, &index);
  ASSERT_NE(pos, nullptr);
  EXPECT_EQ(index, 2u) << "the hidden point takes no number";
  std::vector<float> all = Contents<float>(pos);
  ASSERT_EQ(all.size(), 3 * (f.points.size() - 1));
  for (size_t i = 0, k = 0; i < f.points.size(); i++) {
    if (i == 2)
      continue;
    double q[3];
    MeshVertexPos(f.mesh, f.points[i], q);
    for (int c = 0; c < 3; c++)
      EXPECT_EQ(all[3 * k + c], (float)q[c]);
    k++;
  }
  for (Vertex *v : f.points)
    MeshMarkVertex(v, 0x8000);
  MeshChangeEvent(f.mesh, MESH_CHG_POINTS);
  EXPECT_EQ(MeshVBGetVrtAVB(f.points[0], MeshOTValidatePCount(f.mesh, nullptr), &index), nullptr)
      << "no buffer when every point is hidden";
  EXPECT_EQ(index, 0u);
  MeshDestroy(f.mesh);
}

}  // namespace

// ---- UV derivatives ------------------------------------------------------------------------

namespace {

// A planar grid of n x n points o + x e1 + y e2 (x, y in 0 .. 1), quads, with the
// continuous UV a (x, y) + c at every point.
struct Grid {
  Mesh *mesh = nullptr;
  VMap *uv = nullptr;
  std::vector<Vertex *> points;
  std::vector<Polygon *> quads;
};

Grid PlanarGrid(int n, const double o[3], const double e1[3], const double e2[3],
                const double a[4], const double c[2], const char *mapName = "uv") {
  Grid g;
  g.mesh = MeshCreate();
  std::vector<double> xyz;
  std::vector<std::pair<double, double>> st;
  for (int j = 0; j < n; j++)
    for (int i = 0; i < n; i++) {
      double x = (double)i / (n - 1), y = (double)j / (n - 1);
      for (int k = 0; k < 3; k++)
        xyz.push_back(o[k] + x * e1[k] + y * e2[k]);
      st.push_back({x, y});
    }
  g.points = AddPoints(g.mesh, xyz);
  g.uv = VMapFindPublic(g.mesh, VMAP_TXUV, mapName, 1);
  for (size_t i = 0; i < g.points.size(); i++) {
    float v[2] = {(float)(a[0] * st[i].first + a[1] * st[i].second + c[0]),
                  (float)(a[2] * st[i].first + a[3] * st[i].second + c[1])};
    VMapSet(g.uv, g.points[i], v);
  }
  for (int j = 0; j + 1 < n; j++)
    for (int i = 0; i + 1 < n; i++) {
      Vertex *q[4] = {g.points[j * n + i], g.points[j * n + i + 1], g.points[(j + 1) * n + i + 1],
                      g.points[(j + 1) * n + i]};
      g.quads.push_back(MeshNewPolygon(g.mesh, Face(), 4, q, 0));
    }
  MeshChangeEvent(g.mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS | MESH_CHG_MAPLIST);
  return g;
}

// numpy: P(u, v) = o + [e1 e2] inv(a) ((u, v) - c), so dP/du and dP/dv are the columns of
// [e1 e2] inv(a).  Input lines: e1 (3), e2 (3), a (4); output: dP/du then dP/dv.
const char kPlaneOracle[] = R"(
import sys
import numpy as np
for line in sys.stdin:
    v = np.array(line.split(), float)
    E = np.stack([v[0:3], v[3:6]], axis=1)
    J = E @ np.linalg.inv(v[6:10].reshape(2, 2))
    print(*J[:, 0], *J[:, 1])
)";

struct Plane {
  double e1[3], e2[3], a[4];
};

std::string PlaneLine(const Plane &p) {
  std::string s;
  for (double x : p.e1)
    s += std::to_string(x) + " ";
  for (double x : p.e2)
    s += std::to_string(x) + " ";
  for (double x : p.a)
    s += std::to_string(x) + " ";
  return s + "\n";
}

TEST(UVDerivatives, AffineUVsOnPlanesGiveTheInverseJacobianAtEveryPoint) {
  const Plane planes[] = {{{1, 0, 0}, {0, 1, 0}, {1, 0, 0, 1}},
                          {{2, 0.5, 0}, {-0.25, 1, 0.5}, {0.5, 0.25, -0.125, 2}},
                          {{0, 0, 3}, {1, 1, 0}, {-1, 0.5, 0.75, 0.25}}};
  std::string input;
  for (const Plane &p : planes)
    input += PlaneLine(p);
  std::vector<double> o = RunPythonOracle(kPlaneOracle, input);
  ASSERT_EQ(o.size(), 6 * std::size(planes));
  const double origin[3] = {0.5, -1, 2}, c[2] = {0.25, -0.5};
  for (size_t k = 0; k < std::size(planes); k++) {
    SCOPED_TRACE(k);
    Grid g = PlanarGrid(6, origin, planes[k].e1, planes[k].e2, planes[k].a, c);
    uint32_t marked = MeshNumMarkedPolygons(g.mesh, 0x40);
    MeshUVDerivs *d = MeshUVDerivValidate(g.mesh);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(MeshNumMarkedPolygons(g.mesh, 0x40), marked) << "no polygon mark moves";
    for (Vertex *p : g.points) {
      float du[3], dv[3], t[3], b[3];
      // Every corner of a point shares one record: a polygon not at the point finds it too.
      MeshUVDerivTBasisGet(d, p, g.quads[0], g.uv, du, dv, t, b);
      for (int i = 0; i < 3; i++) {
        EXPECT_NEAR(du[i], o[6 * k + i], 1e-5);
        EXPECT_NEAR(dv[i], o[6 * k + 3 + i], 1e-5);
        EXPECT_EQ(t[i], du[i]) << "no basis map: the basis repeats the derivatives";
        EXPECT_EQ(b[i], dv[i]);
      }
      UVDerivVBufData cb = {g.uv, d};
      const float *six = MeshUVDerivVBufValue(&cb, p, g.quads.back());
      EXPECT_EQ(std::vector<float>(six, six + 6),
                std::vector<float>({du[0], du[1], du[2], dv[0], dv[1], dv[2]}));
    }
    MeshDestroy(g.mesh);
  }
}

// A grid folded by 90 degrees along its middle column: the points on the fold have equal
// UVs on both sides but hard edges between them, so each side keeps its own derivatives.
TEST(UVDerivatives, AHardFoldSplitsEqualUVsIntoTwoGroups) {
  Mesh *mesh = MeshCreate();
  const int n = 5;  // columns 0..2 in z = 0, columns 2..4 rise in z
  std::vector<double> xyz;
  for (int j = 0; j < n; j++)
    for (int i = 0; i < n; i++)
      xyz.insert(xyz.end(), {(double)std::min(i, 2), (double)j, (double)std::max(i - 2, 0)});
  std::vector<Vertex *> pts = AddPoints(mesh, xyz);
  VMap *uv = VMapFindPublic(mesh, VMAP_TXUV, "uv", 1);
  for (int j = 0; j < n; j++)
    for (int i = 0; i < n; i++) {
      float v[2] = {(float)i, (float)j};
      VMapSet(uv, pts[j * n + i], v);
    }
  std::vector<Polygon *> quads;
  for (int j = 0; j + 1 < n; j++)
    for (int i = 0; i + 1 < n; i++) {
      Vertex *q[4] = {pts[j * n + i], pts[j * n + i + 1], pts[(j + 1) * n + i + 1],
                      pts[(j + 1) * n + i]};
      quads.push_back(MeshNewPolygon(mesh, Face(), 4, q, 0));
    }
  MeshChangeEvent(mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS | MESH_CHG_MAPLIST);
  MeshUVDerivs *d = MeshUVDerivValidate(mesh);
  ASSERT_NE(d, nullptr);
  Vertex *fold = pts[2 * n + 2];
  float du[3], dv[3];
  // Left of the fold u runs along x, right of it along z; v along y on both.
  MeshUVDerivGet(d, fold, quads[1 * (n - 1) + 1], uv, du, dv);
  EXPECT_EQ(std::vector<float>(du, du + 3), std::vector<float>({1, 0, 0}));
  EXPECT_EQ(std::vector<float>(dv, dv + 3), std::vector<float>({0, 1, 0}));
  MeshUVDerivGet(d, fold, quads[1 * (n - 1) + 2], uv, du, dv);
  EXPECT_EQ(std::vector<float>(du, du + 3), std::vector<float>({0, 0, 1}));
  EXPECT_EQ(std::vector<float>(dv, dv + 3), std::vector<float>({0, 1, 0}));
  // Per-polygon records: a polygon away from the point finds none.
  MeshUVDerivGet(d, fold, quads[0], uv, du, dv);
  EXPECT_EQ(std::vector<float>(du, du + 3), std::vector<float>({0, 0, 0}));
  MeshDestroy(mesh);
}

// A band of a sphere, P = (cos 2 pi u sin pi v, sin 2 pi u sin pi v, cos pi v), with the seam
// at u = 0 / 1 held as corner values: the derivatives approach numpy's closed form, and the
// seam's points keep one record per polygon.
const char kSphereOracle[] = R"(
import sys
import numpy as np
uv = np.array([l.split() for l in sys.stdin], float)
u, v = uv[:, 0] * 2 * np.pi, uv[:, 1] * np.pi
du = 2 * np.pi * np.stack([-np.sin(u) * np.sin(v), np.cos(u) * np.sin(v), 0 * u], 1)
dv = np.pi * np.stack([np.cos(u) * np.cos(v), np.sin(u) * np.cos(v), -np.sin(v)], 1)
for a, b in zip(du, dv):
    print(*a, *b)
)";

int32_t WantsSmoothing(void *, uint32_t feature) { return feature == MESHFEATURE_SMOOTHING; }
// Full smoothing up to 30 degrees for every face.
const SmoothingParms kSmooth30 = {1, 0.8660254037844387, 0, 0, 0};
const SmoothingParms *Smooth30(void *, Mesh *, Polygon *) { return &kSmooth30; }

TEST(UVDerivatives, ASphereBandApproachesTheAnalyticDerivativesAndSplitsAtTheSeam) {
  // Smoothed faces: the edges between the band's quads are soft.
  MeshFeatureClient *smooth = MeshFeatureAddClient(nullptr, WantsSmoothing);
  FACESetMaterials(nullptr, nullptr, Smooth30);
  const int nu = 64, nv = 17;
  Mesh *mesh = MeshCreate();
  std::vector<double> xyz;
  std::vector<std::pair<double, double>> st;
  for (int j = 0; j < nv; j++)
    for (int i = 0; i < nu; i++) {
      double u = (double)i / nu, v = 0.25 + 0.5 * j / (nv - 1);
      xyz.insert(xyz.end(), {cos(2 * M_PI * u) * sin(M_PI * v), sin(2 * M_PI * u) * sin(M_PI * v),
                             cos(M_PI * v)});
      st.push_back({u, v});
    }
  std::vector<Vertex *> pts = AddPoints(mesh, xyz);
  VMap *uv = VMapFindPublic(mesh, VMAP_TXUV, "uv", 1);
  for (size_t i = 0; i < pts.size(); i++) {
    float v[2] = {(float)st[i].first, (float)st[i].second};
    VMapSet(uv, pts[i], v);
  }
  std::vector<Polygon *> seamSide;
  for (int j = 0; j + 1 < nv; j++)
    for (int i = 0; i < nu; i++) {
      int i1 = (i + 1) % nu;
      Vertex *q[4] = {pts[j * nu + i], pts[j * nu + i1], pts[(j + 1) * nu + i1],
                      pts[(j + 1) * nu + i]};
      Polygon *p = MeshNewPolygon(mesh, Face(), 4, q, 0);
      if (i1 == 0) {
        seamSide.push_back(p);
        for (int r : {j, j + 1}) {
          float v[2] = {1.0f, (float)st[r * nu].second};
          VMapPSet(uv, pts[r * nu], p, v);
        }
      }
    }
  MeshChangeEvent(mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS | MESH_CHG_MAPLIST);
  std::string input;
  for (auto &s : st)
    input += std::to_string(s.first) + " " + std::to_string(s.second) + "\n";
  std::vector<double> o = RunPythonOracle(kSphereOracle, input);
  ASSERT_EQ(o.size(), 6 * pts.size());
  MeshUVDerivs *d = MeshUVDerivValidate(mesh);
  ASSERT_NE(d, nullptr);
  // A corner triangle's derivatives differ from the surface's by about half a step of the
  // largest (|dP/du| = 2 pi at the equator, times the step 2 pi / nu); twice that bounds them.
  const double tolerance = 2 * M_PI / nu * 2 * M_PI;
  double worst = 0;
  for (size_t i = 0; i < pts.size(); i++) {
    float du[3], dv[3];
    Polygon *side = i % nu == 0 ? seamSide[std::min<size_t>(i / nu, seamSide.size() - 1)] : nullptr;
    MeshUVDerivGet(d, pts[i], side, uv, du, dv);
    for (int k = 0; k < 3; k++) {
      worst = std::max(worst, fabs(du[k] - o[6 * i + k]));
      worst = std::max(worst, fabs(dv[k] - o[6 * i + 3 + k]));
    }
    if (i % nu == 0) {
      // A seam point: no record covers every polygon.
      MeshUVDerivGet(d, pts[i], nullptr, uv, du, dv);
      EXPECT_EQ(std::vector<float>(du, du + 3), std::vector<float>({0, 0, 0})) << i;
    }
  }
  EXPECT_LT(worst, tolerance) << worst;
  MeshDestroy(mesh);
  FACESetMaterials(nullptr, nullptr, nullptr);
  MeshFeatureRemoveClient(smooth);
}

TEST(UVDerivatives, RemovedMapsAndPointsWithoutUVsLoseTheirRecords) {
  const double o[3] = {0, 0, 0}, e1[3] = {1, 0, 0}, e2[3] = {0, 1, 0}, a[4] = {1, 0, 0, 1},
               c[2] = {0, 0};
  Grid g = PlanarGrid(3, o, e1, e2, a, c);
  MeshUVDerivs *d = MeshUVDerivValidate(g.mesh);
  ASSERT_NE(d, nullptr);
  float du[3], dv[3];
  MeshUVDerivGet(d, g.points[4], nullptr, g.uv, du, dv);
  EXPECT_EQ(du[0], 1);
  // A point whose UVs are taken away has no record after the next validation.
  VMapUnset(g.uv, g.points[4]);
  MeshChangeEvent(g.mesh, MESH_CHG_UVBOUND);
  d = MeshUVDerivValidate(g.mesh);
  MeshUVDerivGet(d, g.points[4], nullptr, g.uv, du, dv);
  EXPECT_EQ(std::vector<float>(du, du + 3), std::vector<float>({0, 0, 0}));
  // A map taken off the mesh takes its records with it.
  VMap *old = g.uv;
  VMapDestroy(g.uv);
  d = MeshUVDerivValidate(g.mesh);
  ASSERT_NE(d, nullptr);
  MeshUVDerivGet(d, g.points[0], nullptr, old, du, dv);
  EXPECT_EQ(std::vector<float>(du, du + 3), std::vector<float>({0, 0, 0}));
  MeshDestroy(g.mesh);
}

TEST(UVDerivatives, ABasisMapOfTheUVMapsNameGivesTheTangents) {
  const double o[3] = {0, 0, 0}, e1[3] = {2, 0, 0}, e2[3] = {0, 1, 0}, a[4] = {1, 0, 0, 1},
               c[2] = {0, 0};
  Grid g = PlanarGrid(3, o, e1, e2, a, c, "tex");
  VMap *basis = VMapFindPublic(g.mesh, VMAP_TBAS, "tex", 1);
  const float tb[6] = {0.5f, 0.25f, 0, 0, 0, 1};
  VMapSet(basis, g.points[4], tb);
  MeshChangeEvent(g.mesh, MESH_CHG_MAPLIST);
  MeshUVDerivs *d = MeshUVDerivValidate(g.mesh);
  ASSERT_NE(d, nullptr);
  float du[3], dv[3], t[3], b[3];
  MeshUVDerivTBasisGet(d, g.points[4], nullptr, g.uv, du, dv, t, b);
  EXPECT_EQ(std::vector<float>(du, du + 3), std::vector<float>({2, 0, 0}));
  EXPECT_EQ(std::vector<float>(t, t + 3), std::vector<float>(tb, tb + 3));
  EXPECT_EQ(std::vector<float>(b, b + 3), std::vector<float>(tb + 3, tb + 6));
  UVDerivVBufData cb = {g.uv, d};
  const float *twelve = MeshUVDerivVBufValueBasis(&cb, g.points[4], g.quads[0]);
  EXPECT_EQ(std::vector<float>(twelve + 6, twelve + 12), std::vector<float>(tb, tb + 6));
  // A map of another name is no basis of this one.
  MeshUVDerivTBasisGet(d, g.points[0], nullptr, g.uv, du, dv, t, b);
  EXPECT_EQ(std::vector<float>(t, t + 3), std::vector<float>(du, du + 3));
  MeshDestroy(g.mesh);
}

TEST(UVDerivatives, TheClientCountNeverFallsBelowZero) {
  const struct {
    bool add;
    int32_t result;
  } steps[] = {{false, 0}, {true, 1}, {true, 2}, {false, 1}, {false, 0}, {false, 0}};
  for (const auto &s : steps)
    EXPECT_EQ(s.add ? MeshUVDerivativeClientAdd() : MeshUVDerivativeClientRemove(), s.result);
  EXPECT_EQ(MeshUVDerivativeClientCount(), 0);
}

}  // namespace

// ---- One polygon's vertices ---------------------------------------------------------------

namespace {

// Per face: its corner count, then each corner's texture coordinate as the OBJ file holds it.
const char kCornerUVOracle[] = R"(
tex, faces = uv_fixture(sys.stdin.readline().strip())
out = []
for f in faces:
    out.append(len(f))
    for t in f:
        out += list(tex[t])
print(*out)
)";

TEST(PolygonVertices, SlicesTrianglesAndUVsMatchTheBinBuffersAndTheOBJCorners) {
  Bins bins;
  for (const char *name : {"cube", "sphere", "cylinder"}) {
    SCOPED_TRACE(name);
    std::vector<double> o =
        RunPythonOracle((std::string(kPyFixtures) + kCornerUVOracle).c_str(), FixturePath(name));
    FixtureMesh f = LoadFixture(name);
    ASSERT_NE(f.uv, nullptr);
    MeshOT *ot = MeshVBValidate(f.mesh);
    ASSERT_NE(ot, nullptr);
    size_t at = 0;
    for (Polygon *p : f.polygons) {
      uint32_t n = MeshNumVrtInPol(p);
      ASSERT_EQ(o[at], n);
      float *normals = nullptr, *values = nullptr;
      uint32_t *indices = nullptr, prims = 0, verts = 0;
      float *pos = MeshVBGetPolyVrts(p, f.mesh, &normals, &indices, f.uv, &values, nullptr,
                                     &prims, &verts);
      ASSERT_NE(pos, nullptr);
      ASSERT_EQ(verts, n);
      ASSERT_EQ(prims, n - 2);
      EXPECT_EQ(std::vector<float>(pos, pos + 3 * n), Slice(ot, p, n));
      ASSERT_NE(normals, nullptr);
      // The triangles are the bin's, renumbered from the polygon's first vertex.
      uint32_t first = 0, firstPrim = 0;
      AVB idx = nullptr;
      MeshVBGetPolyAVB(p, ot, &first, &idx, &firstPrim);
      std::vector<uint32_t> bin = Contents<uint32_t>(idx);
      for (uint32_t t = 0; t < 3 * prims; t++)
        EXPECT_EQ(indices[t] + first, bin[3 * firstPrim + t]);
      // Each vertex's UV is the OBJ texture coordinate of the corner at its position.
      for (uint32_t k = 0; k < n; k++) {
        int corner = -1;
        for (uint32_t c = 0; c < n; c++) {
          double q[3];
          MeshVertexPos(f.mesh, MeshPolVrtByIndex(p, (int32_t)c), q);
          if ((float)q[0] == pos[3 * k] && (float)q[1] == pos[3 * k + 1] &&
              (float)q[2] == pos[3 * k + 2])
            corner = (int)c;
        }
        ASSERT_GE(corner, 0);
        EXPECT_EQ(values[2 * k], (float)o[at + 1 + 2 * corner]);
        EXPECT_EQ(values[2 * k + 1], (float)o[at + 2 + 2 * corner]);
      }
      at += 1 + 2 * n;
    }
    EXPECT_EQ(at, o.size());
    MeshDestroy(f.mesh);
  }
}

TEST(PolygonVertices, DerivativesAreTheNormalisedInverseJacobianOfAPlane) {
  const Plane plane = {{2, 0.5, 0}, {-0.25, 1, 0.5}, {0.5, 0.25, -0.125, 2}};
  std::vector<double> o = RunPythonOracle(kPlaneOracle, PlaneLine(plane));
  ASSERT_EQ(o.size(), 6u);
  double du[3] = {o[0], o[1], o[2]}, dv[3] = {o[3], o[4], o[5]};
  for (double *v : {du, dv}) {
    double m = sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    for (int k = 0; k < 3; k++)
      v[k] /= m;
  }
  const double origin[3] = {0, 0, 0}, c[2] = {0, 0};
  Grid g = PlanarGrid(4, origin, plane.e1, plane.e2, plane.a, c);
  for (Polygon *p : {g.quads[0], g.quads[4]}) {
    float *deriv = nullptr;
    uint32_t prims = 0, verts = 0;
    ASSERT_NE(MeshVBGetPolyVrts(p, g.mesh, nullptr, nullptr, g.uv, nullptr, &deriv, &prims,
                                &verts),
              nullptr);
    ASSERT_NE(deriv, nullptr);
    for (uint32_t k = 0; k < verts; k++)
      for (int i = 0; i < 3; i++) {
        EXPECT_NEAR(deriv[6 * k + i], du[i], 1e-5);
        EXPECT_NEAR(deriv[6 * k + 3 + i], dv[i], 1e-5);
      }
  }
  // A map of three floats a value gives its values but no derivatives.
  VMap *rgb = VMapFindPublic(g.mesh, VMAP_RGB, "colour", 1);
  for (Vertex *v : g.points) {
    const float colour[3] = {0.25f, 0.5f, 0.75f};
    VMapSet(rgb, v, colour);
  }
  MeshChangeEvent(g.mesh, MESH_CHG_MAPLIST);
  float *deriv = (float *)&g, *values = nullptr;
  uint32_t *indices = nullptr, prims = 0;
  ASSERT_NE(MeshVBGetPolyVrts(g.quads[1], g.mesh, nullptr, &indices, rgb, &values, &deriv, &prims,
                              nullptr),
            nullptr);
  EXPECT_EQ(deriv, (float *)&g) << "left alone";
  EXPECT_EQ(std::vector<float>(values, values + 3), std::vector<float>({0.25f, 0.5f, 0.75f}));
  MeshDestroy(g.mesh);
}

TEST(PolygonVertices, ACurveGivesNoSurfaceVertices) {
  Mesh *mesh = MeshCreate();
  std::vector<Vertex *> pts = AddLine(mesh, 4);
  PolyType *curve = PolyTypeLookup("curve");
  ASSERT_NE(curve, nullptr);
  Polygon *c = MeshNewPolygon(mesh, curve, 4, pts.data(), 0);
  MeshChangeEvent(mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  uint32_t prims = 7, verts = 7;
  EXPECT_EQ(MeshVBGetPolyVrts(c, mesh, nullptr, nullptr, nullptr, nullptr, nullptr, &prims, &verts),
            nullptr);
  EXPECT_EQ(prims, 0u);
  EXPECT_EQ(verts, 0u);
  // The bin draws it as a curve: its own attributes hold its line.
  MeshOT *ot = MeshVBValidate(mesh);
  uint32_t first = 9;
  AVB idx = nullptr;
  AVB pos = MeshVBGetPolyAVB(c, ot, &first, &idx, nullptr);
  EXPECT_NE(pos, nullptr);
  EXPECT_NE(idx, nullptr);
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(MeshVBGLPolyCount(mesh), 0);
  MeshDestroy(mesh);
}

}  // namespace

namespace {

// A bin dropped by the bin unit ("mbinPort" event 1) takes its entries with it; the next
// query bins the mesh again.
TEST(BinBuffers, ADroppedBinTakesItsEntriesAndTheNextValidationRebins) {
  Bins bins;
  FixtureMesh f = LoadFixture("cube");
  MeshOT *ot = MeshVBValidate(f.mesh);
  ASSERT_NE(ot, nullptr);
  Polygon *p = f.polygons[0];
  MeshBin *bin = TestBinOf(nullptr, p);
  Port *port = GlobalPortAcquire("mbinPort", nullptr, nullptr, nullptr);
  ASSERT_NE(port, nullptr);
  PortNotify(port, nullptr, 0, (uint64_t)(uintptr_t)bin);  // another event: nothing changes
  EXPECT_NE(MeshVBGetPolyAVB(p, ot, nullptr, nullptr, nullptr), nullptr);
  PortNotify(port, nullptr, 1, (uint64_t)(uintptr_t)bin);
  EXPECT_EQ(MeshVBGetPolyAVB(p, ot, nullptr, nullptr, nullptr), nullptr) << "no entry left";
  EXPECT_EQ(MeshOTPolyBin(f.mesh, p), bin) << "rebinned on the next query";
  ot = MeshVBValidate(f.mesh);
  EXPECT_EQ(Slice(ot, p, 4).size(), 12u);
  MeshDestroy(f.mesh);
}

}  // namespace

namespace {

// An allocation failure anywhere in building and freeing a mesh's bin buffers, or in
// reading one polygon's vertices, is taken back (nothing leaks), and reaches the caller.
void BuildAndFree(void *data) {
  FixtureMesh *f = (FixtureMesh *)data;
  Mesh *inst = MeshInstCreate(f->mesh, 0);
  CkptArm1(1, Arm1<Mesh *, MeshDestroy>, inst);
  MeshChangeEvent(inst, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  if (!MeshVBValidate(inst))
    CkptThrow(KXe_OUTOFMEMORY);
  MeshVBFreeAVBs(inst);
}

// The polygon's vertices with every output, on a mesh whose scratch buffers are made already.
struct Kept {
  Mesh *mesh;
  Polygon *polygon;
  VMap *uv;
};
void ReadPolygon(void *data) {
  Kept *k = (Kept *)data;
  uint32_t prims = 0, *indices = nullptr;
  float *normals = nullptr, *values = nullptr, *deriv = nullptr;
  if (!MeshVBGetPolyVrts(k->polygon, k->mesh, &normals, &indices, k->uv, &values, &deriv, &prims,
                         nullptr))
    CkptThrow(KXe_OUTOFMEMORY);
}

TEST(BinBuffers, EveryAllocationFailureIsTakenBack) {
  Bins bins;
  FixtureMesh f = LoadFixture("cube");
  // One instance's buffers kept while the runs build and free theirs: the shared root's slot
  // arrays and the ports' listener lists then have room for the runs' records.
  Mesh *kept = MeshInstCreate(f.mesh, 0);
  MeshChangeEvent(kept, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  MeshVBValidate(kept);
  RunInCkptFrame(BuildAndFree, &f);
  EXPECT_GT(SweepAllocationFailures(BuildAndFree, &f), 8);
  Kept k = {kept, f.polygons[1], f.uv};
  RunInCkptFrame(ReadPolygon, &k);
  EXPECT_GT(SweepAllocationFailures(ReadPolygon, &k), 1);
  MeshDestroy(kept);
  MeshDestroy(f.mesh);
}

}  // namespace
