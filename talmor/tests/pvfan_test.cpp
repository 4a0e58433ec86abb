// The edges round a point: fans checked with numpy angles in each point's
// tangent plane, border points against the pairs that occur once over all
// face outlines (Python), and straight runs and winding on small meshes.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <brevik/ord.h>
#include <talmor/pvmath.h>

#include "faultinject.h"
#include "meshfixture.h"
#include "meshtest.h"
#include "pyoracle.h"

namespace {

::testing::Environment *const gEnv =
    AddStartedEnvironment(StartMeshGeometryUnits, StopMeshGeometryUnits, true);

// Input: the fixture path, then per point "index border fanOk k neighbours...".
// Output: points checked, fans that do not turn one way round the normal
// (a closed fan exactly once, an open one less than once), border flags
// unlike the pairs met once over all outlines, and listed fans that start
// at a border edge whose face does not leave the point along it.
const char kFanOracle[] = R"(
lines = sys.stdin.read().splitlines()
pos, faces, _, _ = fixture(lines[0])
pos = pos.astype(np.float64)
uses, leaving = collections.Counter(), set()
normal = np.zeros((len(pos), 3))
for f in faces:
    n = np.zeros(3)
    for i in range(len(f)):
        a, b = pos[f[i]], pos[f[(i + 1) % len(f)]]
        n += np.cross(a, b)
    for i in range(len(f)):
        a, b = f[i], f[(i + 1) % len(f)]
        normal[a] += n
        if a != b:
            uses[(min(a, b), max(a, b))] += 1
            leaving.add((a, b))
border = {p for k, c in uses.items() if c == 1 for p in k}
once = {k for k, c in uses.items() if c == 1}
checked = badfan = badborder = badstart = 0
for line in lines[1:]:
    w = [int(x) for x in line.split()]
    p, flag, ok, k, nbrs = w[0], w[1], w[2], w[3], w[4:]
    badborder += flag != (p in border)
    if not ok or k < 2:
        continue
    checked += 1
    nrm = normal[p] / np.linalg.norm(normal[p])
    u = np.cross(nrm, [1, 0, 0])
    if np.linalg.norm(u) < 0.1:
        u = np.cross(nrm, [0, 1, 0])
    u /= np.linalg.norm(u)
    v = np.cross(nrm, u)
    ang = [np.arctan2(np.dot(pos[q] - pos[p], v), np.dot(pos[q] - pos[p], u)) for q in nbrs]
    closed = p not in border
    steps = [(ang[(i + 1) % k] - ang[i]) % (2 * np.pi) for i in range(k if closed else k - 1)]
    if not (all(s < np.pi for s in steps) or all(s > np.pi for s in steps)):
        badfan += 1
    elif closed and abs(sum(s if s < np.pi else s - 2 * np.pi for s in steps)) < 6:
        badfan += 1
    if not closed:
        key = (min(p, nbrs[0]), max(p, nbrs[0]))
        badstart += key not in once or (p, nbrs[0]) not in leaving
print(checked, badfan, badborder, badstart)
)";

TEST(PointFans, FixturesTurnRoundTheNormal) {
  for (const char *name : {"sphere", "torus", "grid", "holed", "cylinder", "keyhole"}) {
    SCOPED_TRACE(name);
    FixtureMesh f = LoadFixture(name);
    std::map<Vertex *, int> id;
    for (size_t i = 0; i < f.points.size(); i++)
      id[f.points[i]] = (int)i;
    std::string input = FixturePath(name) + "\n";
    int notAll = 0;
    for (size_t i = 0; i < f.points.size(); i++) {
      Vertex *p = f.points[i];
      Ord fan;
      int32_t ok = VertexEdgeFanList(f.mesh, p, &fan);
      int32_t k = 0;
      MeshVertexEdgeList(f.mesh, MeshEdgesValidate(f.mesh), p, &k);
      if (k && (!ok || (int32_t)fan.count != k))
        notAll++;
      input += std::to_string(i) + " " + std::to_string(VertexIsBorder(f.mesh, p)) + " " +
               std::to_string(ok) + " " + std::to_string(fan.count);
      for (uint32_t j = 0; j < fan.count; j++) {
        MeshEdge *e = (MeshEdge *)fan.elements[j];
        input += " " + std::to_string(id[e->a == p ? e->b : e->a]);
      }
      input += "\n";
      OrdFree(&fan);
    }
    EXPECT_EQ(notAll, 0) << "points whose fan misses edges";
    std::vector<double> o =
        RunPythonOracle((std::string(kPyFixtures) + kFanOracle).c_str(), input);
    ASSERT_EQ(o.size(), 4u);
    EXPECT_GT(o[0], 0);
    EXPECT_EQ(o[1], 0) << "fans not turning one way once round";
    EXPECT_EQ(o[2], 0) << "border flags unlike the pairs met once";
    EXPECT_EQ(o[3], 0) << "open fans not starting at a leaving border edge";
    MeshDestroy(f.mesh);
  }
}

TEST(PointFans, CurvesSlitsRunsAndWinding) {
  Mesh *m = MeshCreate();
  // A five-point polygon with three points along its bottom side; a
  // second quad sharing its right side; curves meeting at a loose point.
  auto p = AddPoints(m, {0, 0, 0, 1, 0, 0, 2, 0, 0, 2, 2, 0, 0, 2, 0, 3, 0, 0, 3, 2, 0,
                         9, 9, 0, 10, 9, 0, 9, 10, 0, 8, 9, 0});
  Vertex *five[] = {p[0], p[1], p[2], p[3], p[4]}, *quad[] = {p[2], p[5], p[6], p[3]};
  MeshNewPolygon(m, Face(), 5, five, 0);
  MeshNewPolygon(m, Face(), 4, quad, 0);
  for (int i : {8, 9, 10}) {
    Vertex *c[] = {p[7], p[i]};
    MeshNewPolygon(m, OpenType(), 2, c, 0);
  }
  EXPECT_EQ(VertexIsColinear(m, p[1], 0.0), 1);
  EXPECT_EQ(VertexIsColinear(m, p[4], 0.0), 0) << "a corner";
  EXPECT_EQ(VertexIsColinear(m, p[2], 1.0), 0) << "three neighbours";

  Ord fan;
  EXPECT_EQ(VertexEdgeFanList(m, p[7], &fan), 1);
  int32_t k = 0;
  MeshEdge **all = MeshVertexEdgeList(m, MeshEdgesValidate(m), p[7], &k);
  ASSERT_EQ((int32_t)fan.count, k);
  EXPECT_EQ(std::vector<void *>(fan.elements, fan.elements + k),
            std::vector<void *>(all, all + k))
      << "curves: the point's edges in list order";
  OrdFree(&fan);
  EXPECT_EQ(VertexIsBorder(m, p[7]), 1);
  EXPECT_EQ(VertexIsBorder(m, p[1]), 1);

  // Winding: the right side of the quad runs p6 -> p3 there.
  Vertex *same[] = {p[6], p[3], p[8], p[9]}, *other[] = {p[3], p[6], p[8], p[9]};
  Vertex *apart[] = {p[8], p[9], p[10]};
  EXPECT_EQ(VertexPolygonOrient(m, same, 4, Face(), -1), 1);
  EXPECT_EQ(VertexPolygonOrient(m, other, 4, Face(), -1), 0);
  EXPECT_EQ(VertexPolygonOrient(m, apart, 3, Face(), -1), -1) << "no border pair";
  EXPECT_EQ(VertexPolygonOrient(m, same, 2, Face(), 7), 7) << "fewer than 3";
  EXPECT_EQ(VertexPolygonOrient(m, same, 4, OpenType(), 7), 7) << "not a closed type";
  MeshDestroy(m);
}

TEST(PointFans, SlitEdgesDoNotMakeBorders) {
  // A square walked round and into its centre and back: the slit is held twice.
  Mesh *m = MeshCreate();
  auto p = AddPoints(m, {0, 0, 0, 2, 0, 0, 2, 2, 0, 0, 2, 0, 1, 1, 0});
  Vertex *walk[] = {p[0], p[1], p[2], p[3], p[0], p[4]};
  // 0 1 2 3 0 4 (back to 0): the pair {0, 4} twice.
  MeshNewPolygon(m, Face(), 6, walk, 0);
  EXPECT_EQ(VertexIsBorder(m, p[4]), 0) << "only on the slit";
  EXPECT_EQ(VertexIsBorder(m, p[1]), 1);
  MeshDestroy(m);
}

}  // namespace
