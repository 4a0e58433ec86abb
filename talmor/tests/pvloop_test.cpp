// Edge loops, rings and polygon loops, and the one-step point query: the
// torus and grid fixtures, whose grid lines are known by construction
// (torus point (i, j) is i * 12 + j; grid point (x, y) is y * 11 + x), and
// hand-built poles.
#include <gtest/gtest.h>

#include <math.h>

#include <set>
#include <string>
#include <vector>

#include <talmor/pvmath.h>

#include "meshfixture.h"
#include "faultinject.h"
#include "meshtest.h"

namespace {

::testing::Environment *const gEnv =
    AddStartedEnvironment(StartMeshGeometryUnits, StopMeshGeometryUnits, true);

const int kMajor = 48, kMinor = 12;

MeshEdge *EdgeOf(Mesh *m, Vertex *a, Vertex *b) {
  return MeshGetPolyEdge(m, MeshEdgesValidate(m), a, b);
}

// The unordered point-index pair of an edge.
std::pair<int, int> Pair(const FixtureMesh &f, MeshEdge *e) {
  int a = -1, b = -1;
  for (size_t i = 0; i < f.points.size(); i++) {
    if (f.points[i] == e->a)
      a = (int)i;
    if (f.points[i] == e->b)
      b = (int)i;
  }
  return {std::min(a, b), std::max(a, b)};
}

// A torus edge's grid line: (0, j) for edges along the large circle at minor
// index j, (1, i) for edges round the small circle at major index i.
std::pair<int, int> TorusLine(std::pair<int, int> e) {
  int ia = e.first / kMinor, ja = e.first % kMinor, ib = e.second / kMinor, jb = e.second % kMinor;
  if (ja == jb)
    return {0, ja};
  EXPECT_EQ(ia, ib);
  return {1, ia};
}

TEST(EdgeLoops, EveryTorusLoopIsOneFullGridCircle) {
  FixtureMesh f = LoadFixture("torus");
  ASSERT_NE(f.mesh, nullptr);
  MeshEdgeTable *t = MeshEdgesAllocate(f.mesh);
  std::vector<MeshEdge *> all;
  for (MeshEdge *e = MeshIterateEdges(t, nullptr); e; e = MeshIterateEdges(t, e))
    all.push_back(e);
  ASSERT_EQ(all.size(), (size_t)(2 * kMajor * kMinor));
  for (MeshEdge *e : all) {
    uint32_t n = 0;
    MeshEdge **loop = MeshLoopEdgeList(f.mesh, t, e, &n);
    std::pair<int, int> line = TorusLine(Pair(f, e));
    ASSERT_EQ(n, (uint32_t)(line.first == 0 ? kMajor : kMinor));
    ASSERT_EQ(loop[0], e);
    std::set<MeshEdge *> seen(loop, loop + n);
    EXPECT_EQ(seen.size(), n);
    for (uint32_t i = 0; i < n; i++) {
      EXPECT_EQ(TorusLine(Pair(f, loop[i])), line);
      EXPECT_TRUE(loop[i]->marks & 0x80);
    }
  }
  MeshDestroy(f.mesh);
}

TEST(EdgeLoops, TorusRingsAndBands) {
  FixtureMesh f = LoadFixture("torus");
  MeshEdgesAllocate(f.mesh);
  auto I = [&](int i, int j) { return ((i + kMajor) % kMajor) * kMinor + (j + kMinor) % kMinor; };
  // Each edge from (i, j) one step along (di, dj); its rungs are the same step taken from every
  // point of the band across it.
  struct Case {
    int i, j, di, dj;
  } cases[] = {{5, 3, 1, 0}, {5, 3, 0, 1}, {47, 11, 1, 0}};
  for (const Case &c : cases) {
    Vertex *a = f.points[I(c.i, c.j)], *b = f.points[I(c.i + c.di, c.j + c.dj)];
    MeshEdge *e = EdgeOf(f.mesh, a, b);
    ASSERT_NE(e, nullptr);
    std::set<std::pair<int, int>> want;
    int rungs = c.di ? kMinor : kMajor;
    for (int k = 0; k < rungs; k++) {
      int i = c.di ? c.i : k, j = c.di ? k : c.j;
      int u = I(i, j), v = I(i + c.di, j + c.dj);
      want.insert({std::min(u, v), std::max(u, v)});
    }
    Ord ring;
    ASSERT_EQ(EdgeRingList(f.mesh, e, 0, &ring), rungs);
    EXPECT_EQ(ring.elements[0], e);
    std::set<std::pair<int, int>> got;
    for (uint32_t k = 0; k < ring.count; k++) {
      got.insert(Pair(f, (MeshEdge *)ring.elements[k]));
      // In walking order: consecutive rungs share a quad.
      EXPECT_NE(MeshEdgeSharedPolygon(f.mesh, (MeshEdge *)ring.elements[k],
                                      (MeshEdge *)ring.elements[(k + 1) % ring.count]),
                nullptr);
    }
    EXPECT_EQ(got, want);
    OrdFree(&ring);
    // The band: the quads between the rungs, each once.
    uint32_t n = 0;
    Polygon **band = MeshLoopPolygonList(f.mesh, nullptr, e, &n);
    ASSERT_EQ(n, (uint32_t)rungs);
    std::set<Polygon *> quads(band, band + n);
    EXPECT_EQ(quads.size(), n);
    for (Polygon *q : quads) {
      int onRungs = 0;
      for (uint32_t k = 0; k < 4; k++) {
        int u = -1, v = -1;
        for (size_t x = 0; x < f.points.size(); x++) {
          if (f.points[x] == q->vertices[k])
            u = (int)x;
          if (f.points[x] == q->vertices[(k + 1) % 4])
            v = (int)x;
        }
        onRungs += want.count({std::min(u, v), std::max(u, v)}) != 0;
      }
      EXPECT_EQ(onRungs, 2);
    }
  }
  MeshDestroy(f.mesh);
}

TEST(EdgeLoops, OpenGridLoopsRunBorderToBorderAndAlongTheBorder) {
  FixtureMesh f = LoadFixture("grid");
  MeshEdgeTable *t = MeshEdgesAllocate(f.mesh);
  auto P = [&](int x, int y) { return f.points[y * 11 + x]; };
  // An interior edge of row 4: the whole row, x = 0 .. 10.
  uint32_t n = 0;
  MeshEdge **loop = MeshLoopEdgeList(f.mesh, t, EdgeOf(f.mesh, P(3, 4), P(4, 4)), &n);
  ASSERT_EQ(n, 10u);
  std::set<std::pair<int, int>> want, got;
  for (int x = 0; x < 10; x++)
    want.insert({4 * 11 + x, 4 * 11 + x + 1});
  for (uint32_t i = 0; i < n; i++)
    got.insert(Pair(f, loop[i]));
  EXPECT_EQ(got, want);
  // A border edge: the whole border, turning at the corners.
  loop = MeshLoopEdgeList(f.mesh, t, EdgeOf(f.mesh, P(5, 0), P(6, 0)), &n);
  EXPECT_EQ(n, 40u);
  for (uint32_t i = 0; i < n; i++)
    EXPECT_TRUE(MeshEdgeIsBorder(f.mesh, loop[i]));
  // A ring from an end rung of the bottom strip lists its 11 rungs in order.
  Ord ring;
  ASSERT_EQ(EdgeRingList(f.mesh, EdgeOf(f.mesh, P(0, 0), P(0, 1)), 0, &ring), 11);
  for (int x = 0; x <= 10; x++)
    EXPECT_EQ(Pair(f, (MeshEdge *)ring.elements[x]), std::make_pair(x, 11 + x));
  OrdFree(&ring);
  MeshDestroy(f.mesh);
}

// A pole of valence v with two rings of quads around it: centre 0, then per
// spoke k the points r1 (1 + 4k), m1 (2 + 4k), r2 (3 + 4k), m2 (4 + 4k).
struct Pole {
  Mesh *m = MeshCreate();
  std::vector<Vertex *> p;
  explicit Pole(int v) {
    std::vector<double> xyz = {0, 0, 0};
    for (int k = 0; k < v; k++) {
      double a = 2 * M_PI * k / v, b = 2 * M_PI * (k + 0.5) / v;
      xyz.insert(xyz.end(), {cos(a), sin(a), 0, cos(b), sin(b), 0, 2 * cos(a), 2 * sin(a), 0,
                             2 * cos(b), 2 * sin(b), 0});
    }
    p = AddPoints(m, xyz);
    for (int k = 0; k < v; k++) {
      int n = (k + 1) % v;
      Vertex *inner[] = {p[0], R1(k), M1(k), R1(n)};
      Vertex *a[] = {R1(k), R2(k), M2(k), M1(k)};
      Vertex *b[] = {M1(k), M2(k), R2(n), R1(n)};
      for (Vertex **q : {inner, a, b})
        MeshNewPolygon(m, Face(), 4, q, 0);
    }
  }
  ~Pole() { MeshDestroy(m); }
  Vertex *R1(int k) { return p[1 + 4 * k]; }
  Vertex *M1(int k) { return p[2 + 4 * k]; }
  Vertex *R2(int k) { return p[3 + 4 * k]; }
  Vertex *M2(int k) { return p[4 + 4 * k]; }
};

TEST(EdgeLoops, PolesOfValenceFiveStopAndSixPassThroughTheThirdEdge) {
  for (int v : {5, 6}) {
    Pole pole(v);
    Mesh *m = pole.m;
    MeshEdgeTable *t = MeshEdgesAllocate(m);
    uint32_t n = 0;
    MeshEdge **loop = MeshLoopEdgeList(m, t, EdgeOf(m, pole.p[0], pole.R1(0)), &n);
    std::set<MeshEdge *> got(loop, loop + n), want = {EdgeOf(m, pole.p[0], pole.R1(0)),
                                                      EdgeOf(m, pole.R1(0), pole.R2(0))};
    if (v == 6)
      want.insert({EdgeOf(m, pole.p[0], pole.R1(3)), EdgeOf(m, pole.R1(3), pole.R2(3))});
    EXPECT_EQ(got, want) << "valence " << v;
    EXPECT_EQ(n, want.size());
  }
}

TEST(EdgeLoops, AStuckEdgeGivesItsLargestClosedPolygonsOutline) {
  // A triangle and a pentagon on one edge whose ends both have odd valence.
  Mesh *m = MeshCreate();
  std::vector<Vertex *> p =
      AddPoints(m, {0, 0, 0, 1, 0, 0, 0.5, -1, 0, 1.5, 0.8, 0, 0.5, 1.5, 0, -0.5, 0.8, 0});
  Vertex *tri[] = {p[1], p[0], p[2]};
  Vertex *pent[] = {p[0], p[1], p[3], p[4], p[5]};
  MeshNewPolygon(m, Face(), 3, tri, 0);
  MeshNewPolygon(m, Face(), 5, pent, 0);
  MeshEdgeTable *t = MeshEdgesAllocate(m);
  MeshEdge *e = EdgeOf(m, p[0], p[1]);
  uint32_t n = 0;
  MeshEdge **loop = MeshLoopEdgeList(m, t, e, &n);
  ASSERT_EQ(n, 5u);
  EXPECT_EQ(loop[0], e);
  std::vector<MeshEdge *> rest(loop + 1, loop + n), want = {
      EdgeOf(m, p[1], p[3]), EdgeOf(m, p[3], p[4]), EdgeOf(m, p[4], p[5]), EdgeOf(m, p[5], p[0])};
  EXPECT_EQ(rest, want);
  MeshDestroy(m);
}

TEST(EdgeLoops, RingStopsAtATriangleAndHonoursTheFilter) {
  // A strip of three quads and a triangle at its end.
  Mesh *m = MeshCreate();
  std::vector<Vertex *> p =
      AddPoints(m, {0, 0, 0, 1, 0, 0, 2, 0, 0, 3, 0, 0, 0, 1, 0, 1, 1, 0, 2, 1, 0, 3, 1, 0,
                    4, 0.5, 0});
  std::vector<Polygon *> q;
  for (int i = 0; i < 3; i++) {
    Vertex *v[] = {p[i], p[i + 1], p[i + 5], p[i + 4]};
    q.push_back(MeshNewPolygon(m, Face(), 4, v, 0));
  }
  Vertex *tri[] = {p[3], p[8], p[7]};
  MeshNewPolygon(m, Face(), 3, tri, 0);
  Ord ring;
  EXPECT_EQ(EdgeRingList(m, EdgeOf(m, p[0], p[4]), 0, &ring), 4);
  EXPECT_EQ(ring.elements[3], EdgeOf(m, p[3], p[7]));
  OrdFree(&ring);
  // Only the first two quads carry the filter's bit: the ring stops after them.
  MeshMarkPolygon(q[0], 0x2);
  MeshMarkPolygon(q[1], 0x2);
  EXPECT_EQ(EdgeRingList(m, EdgeOf(m, p[0], p[4]), 0x2, &ring), 3);
  OrdFree(&ring);
  MeshDestroy(m);
}

TEST(EdgeLoops, ExtendedVertexTable) {
  Mesh *grid = QuadGrid(4);
  std::vector<Vertex *> g = LivePoints(grid);
  auto G = [&](int x, int y) { return g[y * 5 + x]; };
  // A quad and a triangle on edge (0, 1): point 1 has the three neighbours 0, 2 and 4.
  Mesh *mixed = MeshCreate();
  std::vector<Vertex *> x = AddPoints(mixed, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0.5, -1, 0});
  Vertex *quad[] = {x[0], x[1], x[2], x[3]};
  Vertex *tri[] = {x[1], x[0], x[4]};
  MeshNewPolygon(mixed, Face(), 4, quad, 0);
  MeshNewPolygon(mixed, Face(), 3, tri, 0);
  Pole five(5);
  struct Case {
    const char *what;
    Mesh *mesh;
    Vertex *from, *at, *want;
  } cases[] = {
      {"interior straight ahead", grid, G(1, 2), G(2, 2), G(3, 2)},
      {"interior upwards", grid, G(2, 1), G(2, 2), G(2, 3)},
      {"border", grid, G(1, 0), G(2, 0), G(3, 0)},
      {"border corner", grid, G(3, 0), G(4, 0), G(4, 1)},
      {"valence 3 takes the quad's point", mixed, x[0], x[1], x[2]},
      {"valence 5", five.m, five.R1(0), five.p[0], nullptr},
      {"no edge", grid, G(0, 0), G(2, 2), nullptr},
  };
  for (const Case &c : cases)
    EXPECT_EQ(MeshICExtendedVertex(MeshICValidate(c.mesh), c.mesh, c.from, c.at), c.want)
        << c.what;
  MeshDestroy(grid);
  MeshDestroy(mixed);
}

}  // namespace
