// Connected parts, orphan points and mark clearing over the element index.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "faultinject.h"
#include "meshtest.h"
#include "pyoracle.h"
#include "talmor/pvmath.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartMeshUnits, StopMeshUnits, true);

const uint32_t kPoly = 0x504F4C59, kVerx = 0x56455258;

// Three shells with their points interleaved in point order, and orphans
// (points 3 and 11).  Shell A: two triangles; shell B: a quad and a
// triangle; shell C: one triangle.
const std::vector<std::vector<int>> kFaces = {
    {0, 4, 8}, {4, 8, 12}, {1, 5, 9, 13}, {5, 9, 2}, {6, 10, 7}};
const int kPoints = 14;
const int kShell[5] = {0, 0, 1, 1, 2};

struct Shells {
  Mesh *mesh;
  std::vector<Vertex *> v;
  std::vector<Polygon *> p;
};

Shells MakeShells() {
  Shells s;
  s.mesh = MeshCreate();
  std::vector<double> xyz;
  for (int i = 0; i < kPoints; i++)
    xyz.insert(xyz.end(), {double(i), double(i % 3), 0});
  s.v = AddPoints(s.mesh, xyz);
  for (const auto &f : kFaces) {
    std::vector<Vertex *> q;
    for (int i : f)
      q.push_back(s.v[i]);
    s.p.push_back(MeshNewPolygon(s.mesh, Face(), (uint32_t)q.size(), q.data(), 0));
  }
  MeshChangeEvent(s.mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  return s;
}

// scipy's components of the point adjacency, relabelled by first point.
const char *const kComponents = R"(
import sys
import numpy as np
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import connected_components
data = sys.stdin.read().split('|')
n = int(data[0])
rows, cols = [], []
for face in data[1:]:
    f = [int(x) for x in face.split()]
    for i in range(len(f)):
        rows.append(f[i]); cols.append(f[(i + 1) % len(f)])
g = coo_matrix((np.ones(len(rows)), (rows, cols)), shape=(n, n))
_, labels = connected_components(g, directed=False)
order = {}
print(' '.join(str(order.setdefault(l, len(order))) for l in labels))
)";

TEST(MeshParts, PointPartsMatchScipyComponentsAndOrphans) {
  Shells s = MakeShells();
  MeshIndexTable *t = MeshIndexValidate(s.mesh);
  std::string input = std::to_string(kPoints);
  for (const auto &f : kFaces) {
    input += "|";
    for (int i : f)
      input += " " + std::to_string(i);
  }
  std::vector<double> want = RunPythonOracle(kComponents, input);
  ASSERT_EQ(want.size(), (size_t)kPoints);
  EXPECT_EQ(MeshElementPartCount(t), 5);  // three shells and two orphans
  for (int i = 0; i < kPoints; i++)
    EXPECT_EQ(MeshVertexPart(t, s.v[i]), (int32_t)want[i]) << "point " << i;
  for (size_t i = 0; i < s.p.size(); i++)
    EXPECT_EQ(MeshPolygonPart(t, s.p[i]), MeshVertexPart(t, s.p[i]->vertices[0]));
  EXPECT_EQ(MeshVertexPart(t, nullptr), -1);

  ASSERT_EQ(MeshNumOrphanVrts(t), 2);
  EXPECT_EQ(MeshOrphanVertexByIndex(t, 0), s.v[3]);
  EXPECT_EQ(MeshOrphanVertexByIndex(t, 1), s.v[11]);
  EXPECT_EQ(MeshOrphanVertexByIndex(t, 2), nullptr);
  EXPECT_EQ(MeshOrphanVertexByIndex(t, -1), nullptr);
  MeshDestroy(s.mesh);
}

TEST(MeshParts, MarkedPolygonFloodsAndKindChanges) {
  Shells s = MakeShells();
  MeshIndexTable *t = MeshIndexValidate(s.mesh);
  for (size_t i = 0; i < s.p.size(); i++)
    if (kShell[i] != 1)
      MeshMarkPolygon(s.p[i], 0x1);
  // Marked shells A and C form two parts, unmarked shell B one; orphans none.
  EXPECT_EQ(MeshElementMarkPartCount(t, kPoly, 0x1), 3);
  EXPECT_EQ(MeshVertexPart(t, s.v[0]), 0);
  EXPECT_EQ(MeshVertexPart(t, s.v[6]), 1);
  EXPECT_EQ(MeshVertexPart(t, s.v[1]), 2);
  // The same kind and mode keep the parts: no flood marks the points again.
  MeshClearVertexMarks(t, 0x8);
  EXPECT_EQ(MeshElementMarkPartCount(t, kPoly, 0x1), 3);
  EXPECT_EQ(s.v[0]->hdr.marks & 0x8, 0);
  EXPECT_EQ(MeshElementPartCount(t), 5);
  // 'VERX' with a point mode: marked points among themselves.
  MeshMarkVertex(s.v[0], 0x2);
  MeshMarkVertex(s.v[4], 0x2);
  MeshMarkVertex(s.v[3], 0x2);
  // Marked {0, 4} and {3}, then unmarked {1, 2, 5, 9, 13}, {6, 7, 10}, {8, 12}, {11}.
  EXPECT_EQ(MeshElementMarkPartCount(t, kVerx, 0x2), 6);
  EXPECT_EQ(MeshVertexPart(t, s.v[8]), 4);
  MeshDestroy(s.mesh);
}

TEST(MeshParts, ClearMarksReachesBitsSetAfterValidation) {
  Shells s = MakeShells();
  MeshIndexTable *t = MeshIndexValidate(s.mesh);
  EXPECT_EQ(MeshClearVertexMarks(t, 0x40), 0);
  MeshMarkVertex(s.v[5], 0x40);
  MeshMarkPolygon(s.p[2], 0x40);
  EXPECT_EQ(MeshClearVertexMarks(t, 0x40), 1);
  EXPECT_EQ(s.v[5]->hdr.marks & 0x40, 0);
  EXPECT_EQ(s.p[2]->hdr.marks & 0x40, 0x40);
  EXPECT_EQ(MeshClearPolygonMarks(t, 0x40), 1);
  EXPECT_EQ(s.p[2]->hdr.marks & 0x40, 0);
  MeshDestroy(s.mesh);
}

TEST(MeshParts, ConcurrentRequestsAgree) {
  Mesh *mesh = QuadGrid(20);
  MeshIndexTable *t = MeshIndexValidate(mesh);
  MeshICValidate(mesh);
  std::vector<std::thread> threads;
  std::vector<int32_t> counts(8, -2);
  for (int i = 0; i < 8; i++)
    threads.push_back(EngineThread([t, &counts, i] { counts[i] = MeshElementPartCount(t); }));
  for (auto &th : threads)
    th.join();
  for (int32_t c : counts)
    EXPECT_EQ(c, 1);
  for (int i = 0; i < 21 * 21; i += 37)
    EXPECT_EQ(MeshVertexPart(t, LivePoints(mesh)[i]), 0);
  MeshDestroy(mesh);
}

}  // namespace
