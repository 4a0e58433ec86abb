// Smoothed normals at every corner of the shared fixtures against numpy
// (corner-angle weighting, the smoothing angle, hard-edge fans along a
// seam), the hard-edge fan states and the smoothing-group union.
#include <gtest/gtest.h>

#include <math.h>

#include <string>

#include <talmor/pvmath.h>

#include "faultinject.h"
#include "meshfixture.h"
#include "meshtest.h"
#include "smoothcorners.h"

namespace {

::testing::Environment *const gEnv =
    AddStartedEnvironment(StartMeshGeometryUnits, StopMeshGeometryUnits, true);

void ExpectCorners(const FixtureMesh &f, const std::vector<double> &want, const SmoothAsk &ask) {
  std::vector<double> got = SmoothAllCorners(f, ask);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++)
    ASSERT_NEAR(got[i], want[i], 1e-5) << "corner " << i / 3;
}

TEST(SmoothNormals, CornerAngleWeightingMatchesNumpy) {
  for (const char *name : {"sphere", "torus"}) {
    SCOPED_TRACE(name);
    std::vector<double> want = SmoothOracle(name, "angle");
    FixtureMesh f = LoadFixture(name);
    ExpectCorners(f, want, {cos(M_PI / 3), 1, 0x4, 0, 0x1, nullptr});
    MeshDestroy(f.mesh);
  }
}

TEST(SmoothNormals, ThirtyDegreesKeepTheCubesFaces) {
  FixtureMesh f = LoadFixture("cube");
  MeshIC *ic = MeshICValidate(f.mesh);
  for (Polygon *p : f.polygons) {
    const float *g = MeshPolyGeoNormal(MeshGNValidate(f.mesh), p);
    for (uint32_t k = 0; k < p->vertexCount; k++) {
      double n[3];
      ASSERT_EQ(MeshICGetSmoothNormal(ic, f.mesh, p, p->vertices[k], cos(M_PI / 6), 1, n), 1);
      for (int c = 0; c < 3; c++)
        EXPECT_NEAR(n[c], g[c], 1e-6);
    }
  }
  MeshDestroy(f.mesh);
}

TEST(SmoothNormals, HardSeamSplitsTheCylindersFans) {
  std::vector<double> want = SmoothOracle("cylinder", "seam");
  FixtureMesh f = LoadFixture("cylinder");
  VMap *hard = MarkSeamHard(f);
  ExpectCorners(f, want, {-2, 1, 0, 0, 0x8, hard});
  // Without the map the seam is smooth like every other column.
  std::vector<double> smooth = SmoothOracle("cylinder", "plain");
  ExpectCorners(f, smooth, {-2, 1, 0, 0, 0x8, nullptr});
  MeshDestroy(f.mesh);
}

// The centre point of a 2 x 2 grid (4 closed faces) and the middle of its lower border
// (2 faces), with hard edges towards the neighbours named.
TEST(SmoothNormals, HardEdgeFanStates) {
  Mesh *mesh = QuadGrid(2);
  std::vector<Vertex *> v = LivePoints(mesh);
  Vertex *centre = v[4], *border = v[1];
  struct Case {
    Vertex *point;
    std::vector<int> hard;
    uint32_t state;
    uint32_t fans;
  } cases[] = {
      {centre, {5}, 1, 0},          // one hard edge in a closed ring splits nothing
      {centre, {1, 7}, 3, 2},       // two opposite ones make two fans of two faces
      {centre, {1, 3}, 3, 2},       // two at a right angle: one face and the other three
      {centre, {1, 3, 5, 7}, 2, 0}, // every face alone
      {border, {4}, 2, 0},          // the only inner edge hard: both faces alone
      {border, {}, 1, 0},
  };
  int k = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(k);
    VMap *map = VMapFindPublic(mesh, VMAP_HARD, ("hard" + std::to_string(k++)).c_str(), 1);
    for (int n : c.hard)
      VMapESet(map, c.point, v[n], nullptr);
    MeshICHardEdgeFan r = {};
    MeshICVertexHardEdgeInfo(&r, mesh, c.point, map);
    EXPECT_EQ(r.state, c.state);
    if (c.state == 3) {
      ASSERT_EQ(r.polygons.count, c.point == centre ? 4u : 2u);
      uint32_t fans = 0;
      for (uint32_t i = 0; i < r.fans.count; i++)
        fans = std::max<uint32_t>(fans, (uint32_t)(intptr_t)r.fans.items[i] + 1);
      EXPECT_EQ(fans, c.fans);
    }
    MeshICVertexHardEdgeInfo(&r, mesh, c.point, nullptr);  // frees the lists
    EXPECT_EQ(r.state, 1u);
    EXPECT_EQ(r.polygons.items, nullptr);
  }
  MeshDestroy(mesh);
}

// Hard edges from the centre of a 2 x 2 grid up and down split its left
// faces from its right ones; without hard edges all four stay together.
TEST(SmoothNormals, PolygonsAreSmoothAcrossAPointWithinOneFan) {
  Mesh *mesh = QuadGrid(2);
  std::vector<Vertex *> v = LivePoints(mesh);
  std::vector<Polygon *> p = LivePolygons(mesh);  // lower left, lower right, upper left, upper right
  VMap *none = VMapFindPublic(mesh, VMAP_HARD, "none", 1);
  for (int b = 1; b < 4; b++)
    EXPECT_EQ(VertexHardEdgeArePolysSmooth(mesh, v[4], p[0], p[b], none), 1) << b;
  Mesh *split = QuadGrid(2);
  v = LivePoints(split);
  p = LivePolygons(split);
  VMap *hard = VMapFindPublic(split, VMAP_HARD, "hard", 1);
  VMapESet(hard, v[4], v[1], nullptr);
  VMapESet(hard, v[4], v[7], nullptr);
  struct Case {
    int a, b, smooth;
  } cases[] = {{0, 2, 1}, {2, 0, 1}, {1, 3, 1}, {0, 1, 0}, {3, 2, 0}, {0, 3, 0}, {1, 1, 1}};
  for (const Case &c : cases)
    EXPECT_EQ(VertexHardEdgeArePolysSmooth(split, v[4], p[c.a], p[c.b], hard), c.smooth)
        << c.a << " " << c.b;
  EXPECT_NE(MeshHEValidate(split), nullptr);
  MeshDestroy(mesh);
  MeshDestroy(split);
}

TEST(SmoothNormals, SmoothingGroupUnion) {
  Mesh *mesh = QuadGrid(2);
  std::vector<Vertex *> v = LivePoints(mesh);
  std::vector<Polygon *> p = LivePolygons(mesh);
  MeshIC *ic = MeshICValidate(mesh);
  struct Case {
    std::vector<const char *> tags;  // of the four faces around the centre; the first asks
    const char *want;
    int32_t joined;
  } cases[] = {
      {{nullptr, nullptr, nullptr, nullptr}, nullptr, 1},
      {{nullptr, "a", nullptr, nullptr}, nullptr, 0},
      {{"ab", "b", "c", "bc"}, "abc", 1},
      {{"ab", "c", "bc", "b"}, "abc", 1},
      {{"ab", "z", "y", "z"}, "ab", 0},
  };
  for (const Case &c : cases) {
    for (int i = 0; i < 4; i++)
      PTagSet(p[i], PTAG_SMGP, c.tags[i]);
    char buffer[128];
    int32_t joined = -1;
    const char *got = MeshICGetSmoothGroupsForVert(ic, mesh, p[0], v[4], nullptr, buffer, &joined);
    EXPECT_EQ(got ? std::string(got) : "(null)", c.want ? c.want : "(null)");
    EXPECT_EQ(joined, c.joined);
  }
  MeshDestroy(mesh);
}

}  // namespace
