// Polygon areas and their boxes, Newell normals, flat regions, and the
// tension and torsion of deformed instances, against numpy and scipy
// reading the shared OBJ fixtures with tinyobjloader.
#include <gtest/gtest.h>

#include <math.h>

#include <talmor/pvmath.h>

#include "faultinject.h"
#include "meshfixture.h"
#include "meshtest.h"
#include "pyoracle.h"

namespace {

::testing::Environment *const gEnv =
    AddStartedEnvironment(StartMeshGeometryUnits, StopMeshGeometryUnits, true);

// Per face: the Newell area, the box of its points and its unit Newell normal.
const char kFaceOracle[] = R"(
pos, faces, _, _ = fixture(sys.stdin.read().strip())
p64 = pos.astype(np.float64)
for f in faces:
    q = p64[f]
    nxt = np.roll(q, -1, axis=0)
    n = np.array([np.sum((q[:, 1] - nxt[:, 1]) * (q[:, 2] + nxt[:, 2])),
                  np.sum((q[:, 2] - nxt[:, 2]) * (q[:, 0] + nxt[:, 0])),
                  np.sum((q[:, 0] - nxt[:, 0]) * (q[:, 1] + nxt[:, 1]))])
    area = np.linalg.norm(n) / 2
    lo, hi = pos[f].min(axis=0).astype(np.float64), pos[f].max(axis=0).astype(np.float64)
    print(area, *lo, *hi, *(n / np.linalg.norm(n)))
)";

TEST(PolygonAreas, AreasBoxesAndNormalsMatchNumpy) {
  for (const std::string &name : FixtureNames()) {
    SCOPED_TRACE(name);
    std::vector<double> o =
        RunPythonOracle((std::string(kPyFixtures) + kFaceOracle).c_str(), FixturePath(name));
    FixtureMesh f = LoadFixture(name);
    ASSERT_EQ(o.size(), f.polygons.size() * 10);
    for (size_t i = 0; i < f.polygons.size(); i++) {
      Polygon *p = f.polygons[i];
      const double *w = &o[10 * i];
      // Asked first without a box: the next call's box is still the polygon's.
      double area = PolygonArea(f.mesh, p, nullptr);
      EXPECT_NEAR(area, w[0], 1e-6 * w[0]) << i;
      BBox box;
      EXPECT_EQ(PolygonArea(f.mesh, p, &box), (double)(float)area) << i << " (as stored)";
      for (int k = 0; k < 3; k++) {
        EXPECT_EQ(box.minimum[k], w[1 + k]) << i;
        EXPECT_EQ(box.maximum[k], w[4 + k]) << i;
        EXPECT_EQ(box.extent[k], w[4 + k] - w[1 + k]) << i;
      }
      Vector n;
      ASSERT_EQ(PolygonNewellsNormal(f.mesh, p, &n), 1) << i;
      EXPECT_NEAR(n.x, w[7], 1e-12) << i;
      EXPECT_NEAR(n.y, w[8], 1e-12) << i;
      EXPECT_NEAR(n.z, w[9], 1e-12) << i;
    }
    MeshDestroy(f.mesh);
  }
}

TEST(PolygonAreas, SmallCases) {
  Mesh *mesh = MeshCreate();
  auto sq = AddPoints(mesh, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 2, 0, 0, 2, 1, 0});
  Vertex *left[] = {sq[0], sq[1], sq[2], sq[3]}, *right[] = {sq[1], sq[4], sq[5], sq[2]};
  Polygon *a = MeshNewPolygon(mesh, Face(), 4, left, 0);
  Polygon *b = MeshNewPolygon(mesh, Face(), 4, right, 0);
  auto line = AddPoints(mesh, {0, 0, 5, 1, 0, 5, 1, 1, 5});
  Polygon *curve = MeshNewPolygon(mesh, OpenType(), 3, line.data(), 0);
  BBox box;
  EXPECT_EQ(PolygonArea(mesh, a, &box), 1.0);
  EXPECT_EQ(box.minimum[0], 0.0);
  EXPECT_EQ(box.maximum[0], 1.0);
  EXPECT_EQ(box.maximum[1], 1.0);
  EXPECT_EQ(box.maximum[2], 0.0);
  EXPECT_EQ(PolygonArea(mesh, curve, nullptr), 0.0);
  EXPECT_EQ(PolygonAreaCoplanar(mesh, a), 2.0);
  EXPECT_EQ(PolygonAreaCoplanar(mesh, b), 2.0);
  // Folding the right square up by 45 degrees: each stands alone, and its area follows.
  double up[3] = {2, 0, 1}, up2[3] = {2, 1, 1};
  MeshVertexSet(mesh, sq[4], up);
  MeshVertexSet(mesh, sq[5], up2);
  MeshChangeEvent(mesh, MESH_CHG_POSITIONS);
  EXPECT_EQ(PolygonAreaCoplanar(mesh, a), 1.0);
  EXPECT_NEAR(PolygonAreaCoplanar(mesh, b), sqrt(2.0), 1e-6);
  EXPECT_NEAR(PolygonArea(mesh, b, nullptr), sqrt(2.0), 1e-6);
  MeshDestroy(mesh);
}

// Per face the area of its flat region: faces joined across edges of two faces whose
// normals lie within a degree, grouped by scipy's connected components.
const char kRegionOracle[] = R"(
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import connected_components
pos, faces, _, _ = fixture(sys.stdin.read().strip())
p = pos.astype(np.float64)
normal, area = [], []
for f in faces:
    q = p[f]
    n = sum(np.cross(q[i], q[(i + 1) % len(f)]) for i in range(len(f)))
    area.append(np.linalg.norm(n) / 2)
    normal.append(n / np.linalg.norm(n))
holders = collections.defaultdict(list)
for k, f in enumerate(faces):
    for i in range(len(f)):
        holders[frozenset((f[i], f[(i + 1) % len(f)]))].append(k)
rows, cols = [], []
for h in holders.values():
    if len(h) == 2 and np.dot(normal[h[0]], normal[h[1]]) > np.cos(np.radians(1)):
        rows.append(h[0])
        cols.append(h[1])
graph = coo_matrix((np.ones(len(rows)), (rows, cols)), shape=(len(faces), len(faces)))
count, label = connected_components(graph, directed=False)
total = np.bincount(label, weights=area)
print(count, *total[label])
)";

TEST(PolygonAreas, FlatRegionsMatchConnectedComponents) {
  std::vector<double> o =
      RunPythonOracle((std::string(kPyFixtures) + kRegionOracle).c_str(), FixturePath("stairs"));
  FixtureMesh f = LoadFixture("stairs");
  ASSERT_EQ(o.size(), f.polygons.size() + 1);
  EXPECT_EQ(o[0], 9) << "four risers, three treads, the last tread with the landing's first row"
                        ", and its second row";
  // Asked in reverse order, so that regions are found from their other ends too.
  for (size_t i = f.polygons.size(); i-- > 0;)
    EXPECT_NEAR(PolygonAreaCoplanar(f.mesh, f.polygons[i]), o[1 + i], 1e-6 * o[1 + i]) << i;
  // Bringing the landing's far edge into the plane of its first row joins the whole landing.
  for (int x = 0; x < 3; x++) {
    double at[3] = {(double)x, 6, 4.008};
    MeshVertexSet(f.mesh, f.points[f.points.size() - 3 + x], at);
  }
  MeshChangeEvent(f.mesh, MESH_CHG_POSITIONS);
  double landing = 2 + 4 * sqrt(1 + 0.004 * 0.004);
  EXPECT_NEAR(PolygonAreaCoplanar(f.mesh, f.polygons.back()), landing, 1e-5);
  EXPECT_NEAR(PolygonAreaCoplanar(f.mesh, f.polygons[0]), o[1], 1e-6);
  MeshDestroy(f.mesh);
}

// An instance whose points are the root's mapped by the matrix m.
Mesh *Deformed(const FixtureMesh &f, const double m[3][3]) {
  Mesh *inst = MeshInstCreate(f.mesh, 0);
  for (Vertex *v : f.points) {
    double p[3], q[3];
    MeshVertexPos(f.mesh, v, p);
    for (int r = 0; r < 3; r++)
      q[r] = m[r][0] * p[0] + m[r][1] * p[1] + m[r][2] * p[2];
    MeshVertexSet(inst, v, q);
  }
  MeshChangeEvent(inst, MESH_CHG_POSITIONS);
  return inst;
}

TEST(PolygonAreas, TensionAndTorsionOfScaledAndRotatedInstances) {
  const double s = 1.5, c = cos(0.7), sn = sin(0.7);
  const double scale[3][3] = {{s, 0, 0}, {0, s, 0}, {0, 0, s}};
  const double turn[3][3] = {{c, -sn, 0}, {sn * 0.6, c * 0.6, 0.8}, {-sn * 0.8, -c * 0.8, 0.6}};
  struct Case {
    const double (*m)[3];
    double tension;
  } cases[] = {{scale, s * s - 1}, {turn, 0}};
  for (const char *name : {"sphere", "torus", "grid"}) {
    FixtureMesh f = LoadFixture(name);
    for (const Case &k : cases) {
      Mesh *inst = Deformed(f, k.m);
      MeshIC *ic = MeshICValidate(inst);
      for (size_t i = 0; i < f.points.size(); i++) {
        EXPECT_NEAR(MeshICVertexTension(ic, inst, f.points[i]), k.tension, 1e-6) << name << i;
        EXPECT_NEAR(MeshICVertexTorsion(ic, inst, f.points[i]), 0, 1e-6) << name << i;
      }
      // The root against itself: no change.
      EXPECT_EQ(MeshICVertexTension(MeshICValidate(f.mesh), f.mesh, f.points[1]), 0.0f);
    }
    MeshDestroy(f.mesh);
  }
}

}  // namespace
