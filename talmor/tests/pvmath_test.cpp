// Derived mesh data of the pvmath unit: the edge table's records and their
// common polygons and hidden marks, dense edge indices in order of first
// appearance, the marked-edge walk, and the geometric normal of a point.
#include <gtest/gtest.h>

#include "faultinject.h"
#include "meshtest.h"
#include "talmor/pvmath.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartMeshUnits, StopMeshUnits, true);

struct TwoTriangles {
  Mesh *mesh;
  std::vector<Vertex *> v;  // a, b, c, d
  Polygon *first, *second;
};

// (a, b, c) and (c, b, d): the edge b-c is shared.
TwoTriangles Make() {
  TwoTriangles t;
  t.mesh = MeshCreate();
  t.v = AddPoints(t.mesh, {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0});
  Vertex *p[3] = {t.v[0], t.v[1], t.v[2]}, *q[3] = {t.v[2], t.v[1], t.v[3]};
  t.first = MeshNewPolygon(t.mesh, Face(), 3, p, 0);
  t.second = MeshNewPolygon(t.mesh, Face(), 3, q, 0);
  MeshChangeEvent(t.mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  return t;
}

TEST(PVMathEdges, RecordsIndicesAndCommonPolygonsOfTwoTriangles) {
  TwoTriangles t = Make();
  Mesh *m = t.mesh;
  MeshEdgeTable *edges = MeshEdgesAllocate(m);
  ASSERT_NE(edges, nullptr);
  EXPECT_EQ(MeshNumEdges(m, edges), 5u);
  EXPECT_EQ(edges->state, 0x3u);
  MeshEdge *shared = MeshGetEdge(m, edges, t.v[2], t.v[1]);
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->a, t.v[1]);  // made from the point first in point order
  EXPECT_EQ(shared->polygon, t.first);
  EXPECT_EQ(MeshGetEdge(m, edges, t.v[0], t.v[3]), nullptr);
  EXPECT_EQ(MeshGetEdge(m, edges, t.v[0], t.v[0]), nullptr);

  // Indices follow the polygons' edges in order: a-b, b-c, c-a, then b-d, d-c.
  MeshEdgeIndexTable *index = MeshEdgeIndexValidate(m);
  ASSERT_EQ(MeshGetEdgeIndexCount(m, index), 5u);
  const int order[5][2] = {{0, 1}, {1, 2}, {2, 0}, {1, 3}, {3, 2}};
  for (uint32_t i = 0; i < 5; i++) {
    MeshEdge *e = MeshGetEdgeByIndex(m, index, i);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e, MeshGetEdge(m, edges, t.v[order[i][0]], t.v[order[i][1]])) << i;
    EXPECT_EQ(MeshGetEdgeIndex(m, index, e), i);
  }
  EXPECT_EQ(MeshGetEdgeByIndex(m, index, 5), nullptr);
  ASSERT_EQ(MeshEdgePolyCount(m, shared), 2u);
  EXPECT_EQ(MeshEdgePolyList(m, shared)[0], t.first);
  EXPECT_EQ(MeshEdgePolyList(m, shared)[1], t.second);

  // A hidden polygon is no edge's common polygon; a refresh keeps the records.
  MeshMarkEdge(shared, 0x0002);
  MeshMarkPolygon(t.first, 0x8000);
  MeshChangeEvent(m, MESH_CHG_EDIT40);
  edges = MeshEdgesAllocate(m);
  EXPECT_EQ(MeshGetEdge(m, edges, t.v[1], t.v[2]), shared);
  EXPECT_EQ(shared->polygon, t.second);
  EXPECT_EQ(shared->marks & 0x0002, 0x0002);
  EXPECT_EQ(MeshGetEdge(m, edges, t.v[0], t.v[1])->polygon, nullptr);

  // Both points hidden: the edge is hidden; one shown again: it is not.
  MeshMarkVertex(t.v[1], 0x8000);
  MeshMarkVertex(t.v[2], 0x8000);
  MeshChangeEvent(m, MESH_CHG_EDIT40);
  MeshEdgesAllocate(m);
  EXPECT_EQ(shared->marks & MESH_EDGE_HIDDEN, MESH_EDGE_HIDDEN);
  EXPECT_EQ(MeshGetEdge(m, edges, t.v[0], t.v[1])->marks & MESH_EDGE_HIDDEN, 0);
  MeshMarkVertex(t.v[2], 0x80000000u);
  MeshChangeEvent(m, MESH_CHG_EDIT40);
  MeshEdgesAllocate(m);
  EXPECT_EQ(shared->marks & MESH_EDGE_HIDDEN, 0);
  MeshDestroy(m);
}

int32_t CountOrStop(MeshEdge *, void *count, void *stopAt) {
  return ++*(int *)count == *(int *)stopAt ? 5 : 0;
}

TEST(PVMathEdges, EnumerationByMarksAndItsStop) {
  TwoTriangles t = Make();
  Mesh *m = t.mesh;
  MeshEdgeTable *edges = MeshEdgesValidate(m);
  MeshMarkEdge(MeshGetEdge(m, edges, t.v[0], t.v[1]), 0x1);
  MeshMarkEdge(MeshGetEdge(m, edges, t.v[3], t.v[2]), 0x1);
  int count = 0, never = -1, third = 3;
  EXPECT_EQ(MeshEnumerateEdges(m, edges, 0x1, CountOrStop, &count, &never), 0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(MeshNumMarkedEdges(m, 0x1), 2u);
  EXPECT_EQ(MeshNumMarkedEdges(m, 0x10000), 3u);
  count = 0;
  EXPECT_EQ(MeshEnumerateEdges(m, edges, 0, CountOrStop, &count, &third), 5);
  EXPECT_EQ(count, 3);
  // Iteration from no edge meets each record once, then nothing.
  int steps = 0;
  for (MeshEdge *e = MeshIterateEdges(edges, nullptr); e; e = MeshIterateEdges(edges, e))
    steps++;
  EXPECT_EQ(steps, 5);
  MeshDestroy(m);
}

TEST(PVMathGeometry, PointNormalOfAFlatGridAndAdjacency) {
  Mesh *m = MeshCreate();
  std::vector<double> xyz;
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++)
      xyz.insert(xyz.end(), {double(i), double(j), 2.0});
  std::vector<Vertex *> v = AddPoints(m, xyz);
  for (int j = 0; j < 3; j++)
    for (int i = 0; i < 3; i++) {
      Vertex *q[4] = {v[j * 4 + i], v[j * 4 + i + 1], v[j * 4 + i + 5], v[j * 4 + i + 4]};
      MeshNewPolygon(m, Face(), 4, q, 0);
    }
  MeshChangeEvent(m, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  double n[3];
  EXPECT_EQ(VertexGeoNormal(m, v[5], n), 1);
  EXPECT_EQ(n[0], 0.0);
  EXPECT_EQ(n[1], 0.0);
  EXPECT_EQ(n[2], 1.0);
  MeshIC *ic = MeshICValidate(m);
  uint32_t count = 0;
  MeshICPolygonList(ic, v[5], &count);
  EXPECT_EQ(count, 4u);
  MeshICVertexList(ic, v[5], &count);
  EXPECT_EQ(count, 4u);  // the shared edges' far ends, each once
  MeshICVertexList(ic, v[0], &count);
  EXPECT_EQ(count, 2u);
  // A lone point has no polygon and no normal.
  std::vector<Vertex *> lone = AddPoints(m, {9, 9, 9});
  MeshChangeEvent(m, MESH_CHG_POINTS);
  EXPECT_EQ(VertexGeoNormal(m, lone[0], n), 0);
  EXPECT_EQ(n[2], 0.0);
  EXPECT_EQ(MeshICPolygonList(MeshICValidate(m), lone[0], &count), nullptr);
  EXPECT_EQ(count, 0u);
  MeshDestroy(m);
}

}  // namespace
