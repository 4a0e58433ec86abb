// Shortest paths between mesh elements: lengths of point and polygon paths
// on a jittered 30 x 30 grid and the torus fixture, with no mark mode and
// with one mark bit, against scipy's Dijkstra over the same links; paths
// run between neighbours and unreachable pairs give nothing; the edge
// variant's shared far point, closest ends and blocked edges; a dense fan
// whose points are improved many times in one round.
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <talmor/pvedit.h>
#include <talmor/pvmath.h>

#include "faultinject.h"
#include "meshfixture.h"
#include "meshtest.h"
#include "pyoracle.h"

namespace {

::testing::Environment *const gEnv =
    AddStartedEnvironment(StartMeshGeometryUnits, StopMeshGeometryUnits, true);

// Per problem (n, m, then m edges i j w, then p, then p pairs s t): the distance of each pair
// over the undirected graph, -1 when unreachable.
const char *const kDijkstra = R"(
import sys, numpy as np
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import dijkstra
t = sys.stdin.read().split(); at = 0; out = []
while at < len(t):
    n, m = int(t[at]), int(t[at + 1]); at += 2
    e = np.array(t[at:at + 3 * m], dtype=float).reshape(m, 3); at += 3 * m
    p = int(t[at]); at += 1
    pr = np.array(t[at:at + 2 * p], dtype=int).reshape(p, 2); at += 2 * p
    g = coo_matrix((e[:, 2], (e[:, 0].astype(int), e[:, 1].astype(int))), shape=(n, n)).tocsr()
    src = sorted(set(pr[:, 0]))
    d = dijkstra(g, directed=False, indices=src)
    row = {s: i for i, s in enumerate(src)}
    for s, q in pr:
        v = d[row[s], q]
        out.append(-1.0 if np.isinf(v) else v)
print(' '.join(repr(float(x)) for x in out))
)";

double Dist(const double *a, const double *b) {
  return sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
              (a[2] - b[2]) * (a[2] - b[2]));
}

// One problem for the oracle: the elements, the links between those that take part (weights),
// and the pairs asked for.
struct Problem {
  std::map<void *, int> index;
  std::vector<std::vector<double>> where; // position or centroid of each element
  std::set<std::pair<int, int>> links;
  std::vector<std::pair<int, int>> pairs;
  void Write(std::string *in) const {
    *in += std::to_string(where.size()) + " " + std::to_string(links.size()) + "\n";
    for (auto &l : links) {
      double v[3] = {double(l.first), double(l.second),
                     Dist(where[l.first].data(), where[l.second].data())};
      AppendNumbers(in, v, 3);
    }
    *in += " " + std::to_string(pairs.size());
    for (auto &p : pairs)
      *in += " " + std::to_string(p.first) + " " + std::to_string(p.second);
    *in += "\n";
  }
};

// The point and polygon problems of a mesh under a mark mode (marks as set).
void Build(Mesh *m, uint32_t mode, Problem *pts, Problem *pols, std::mt19937 &rng) {
  std::vector<Vertex *> v = LivePoints(m);
  std::vector<Polygon *> p = LivePolygons(m);
  for (size_t i = 0; i < v.size(); i++) {
    pts->index[v[i]] = int(i);
    double q[3];
    MeshVertexPos(m, v[i], q);
    pts->where.push_back({q[0], q[1], q[2]});
  }
  auto in = [&](uint16_t marks) { return !mode || (marks & mode) == mode; };
  std::map<std::pair<Vertex *, Vertex *>, std::vector<int>> byEdge;
  for (size_t i = 0; i < p.size(); i++) {
    pols->index[p[i]] = int(i);
    Vector c;
    PolygonGetCentroid(m, p[i], &c);
    pols->where.push_back({c.x, c.y, c.z});
    int n = p[i]->vertexCount;
    for (int k = 0; k < n; k++) {
      Vertex *a = p[i]->vertices[k], *b = p[i]->vertices[(k + 1) % n];
      byEdge[{std::min(a, b), std::max(a, b)}].push_back(int(i));
      if (in(a->hdr.marks) && in(b->hdr.marks)) {
        int ia = pts->index[a], ib = pts->index[b];
        pts->links.insert({std::min(ia, ib), std::max(ia, ib)});
      }
    }
  }
  for (auto &e : byEdge)
    if (e.second.size() == 2 && in(p[e.second[0]]->hdr.marks) && in(p[e.second[1]]->hdr.marks))
      pols->links.insert({std::min(e.second[0], e.second[1]), std::max(e.second[0], e.second[1])});
  for (int k = 0; k < 250; k++) {
    int a = int(rng() % v.size()), b = int(rng() % v.size());
    if (in(v[a]->hdr.marks) && in(v[b]->hdr.marks))
      pts->pairs.push_back({a, b});
    a = int(rng() % p.size());
    b = int(rng() % p.size());
    if (in(p[a]->hdr.marks) && in(p[b]->hdr.marks))
      pols->pairs.push_back({a, b});
  }
}

// Checks each pair's path against the oracle's distance.
template <class E, class F>
void Check(const Problem &pr, const std::vector<double> &want, size_t *at, F find) {
  std::vector<void *> byIndex(pr.where.size());
  for (auto &e : pr.index)
    byIndex[e.second] = e.first;
  for (auto &q : pr.pairs) {
    double d = want[(*at)++];
    Ord path;
    int32_t n = find((E *)byIndex[q.first], (E *)byIndex[q.second], &path);
    ASSERT_EQ(n, int32_t(path.count));
    if (d < 0 || q.first == q.second) {
      EXPECT_EQ(n, 0) << q.first << " " << q.second;
      continue;
    }
    ASSERT_GE(n, 2);
    EXPECT_EQ(path.elements[0], byIndex[q.first]);
    EXPECT_EQ(path.elements[n - 1], byIndex[q.second]);
    double len = 0;
    for (int i = 1; i < n; i++) {
      int a = pr.index.at(path.elements[i - 1]), b = pr.index.at(path.elements[i]);
      EXPECT_TRUE(pr.links.count({std::min(a, b), std::max(a, b)})) << "not neighbours";
      len += Dist(pr.where[a].data(), pr.where[b].data());
    }
    EXPECT_NEAR(len, d, 1e-9 * (1 + d));
    OrdFree(&path);
  }
}

void ExpectLikeDijkstra(Mesh *m, uint32_t seed) {
  std::mt19937 rng(seed);
  // Mark bit 0x1 on about four points in five and polygons in five.
  for (Vertex *v : LivePoints(m))
    if (rng() % 5)
      v->hdr.marks |= 0x1;
  for (Polygon *p : LivePolygons(m))
    if (rng() % 5)
      p->hdr.marks |= 0x1;
  Problem pts[2], pols[2];
  const uint32_t modes[2] = {0, 0x1};
  std::string input;
  for (int k = 0; k < 2; k++) {
    Build(m, modes[k], &pts[k], &pols[k], rng);
    pts[k].Write(&input);
    pols[k].Write(&input);
  }
  std::vector<double> want = RunPythonOracle(kDijkstra, input);
  size_t expected = 0;
  for (int k = 0; k < 2; k++)
    expected += pts[k].pairs.size() + pols[k].pairs.size();
  ASSERT_EQ(want.size(), expected);
  size_t at = 0;
  for (int k = 0; k < 2; k++) {
    SCOPED_TRACE(modes[k]);
    uint32_t mode = modes[k];
    Check<Vertex>(pts[k], want, &at, [&](Vertex *a, Vertex *b, Ord *path) {
      return ShortestPathBetweenVertices(m, mode, a, b, path);
    });
    Check<Polygon>(pols[k], want, &at, [&](Polygon *a, Polygon *b, Ord *path) {
      return ShortestPathBetweenPolygons(m, mode, a, b, path);
    });
  }
}

TEST(ShortestPath, JitteredGridAndTorusAgainstDijkstra) {
  {
    // 30 x 30 points moved off the grid in all three directions, and 29 x 29 quads.
    Mesh *m = MeshCreate();
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> j(-0.3, 0.3);
    std::vector<double> xyz;
    for (int y = 0; y < 30; y++)
      for (int x = 0; x < 30; x++)
        xyz.insert(xyz.end(), {x + j(rng), y + j(rng), j(rng)});
    std::vector<Vertex *> v = AddPoints(m, xyz);
    for (int y = 0; y < 29; y++)
      for (int x = 0; x < 29; x++) {
        Vertex *q[4] = {v[30 * y + x], v[30 * y + x + 1], v[30 * y + x + 31], v[30 * y + x + 30]};
        MeshNewPolygon(m, Face(), 4, q, 0);
      }
    ExpectLikeDijkstra(m, 11);
    MeshDestroy(m);
  }
  {
    FixtureMesh f = LoadFixture("torus");
    ExpectLikeDijkstra(f.mesh, 12);
    MeshDestroy(f.mesh);
  }
}

TEST(ShortestPath, EdgePaths) {
  // A 4 x 4 grid of points (i, j, 0), point index 4 j + i.
  Mesh *m = QuadGrid(3);
  std::vector<Vertex *> v = LivePoints(m);
  MeshEdgeTable *edges = MeshEdgesValidate(m);
  auto E = [&](int a, int b) { return MeshGetEdge(m, edges, v[a], v[b]); };
  Ord path;
  // Missing or repeated edges: nothing, the path untouched.
  path.count = 77;
  EXPECT_EQ(ShortestPathBetweenEdges(m, 0, nullptr, E(0, 1), nullptr, nullptr, &path), 0);
  EXPECT_EQ(ShortestPathBetweenEdges(m, 0, E(0, 1), E(0, 1), nullptr, nullptr, &path), 0);
  EXPECT_EQ(path.count, 77u);
  // Both ends given and the far ends shared: the three points, no search.
  ASSERT_EQ(ShortestPathBetweenEdges(m, 0, E(0, 1), E(1, 5), v[0], v[5], &path), 3);
  EXPECT_EQ(path.elements[0], v[0]);
  EXPECT_EQ(path.elements[1], v[1]);
  EXPECT_EQ(path.elements[2], v[5]);
  OrdFree(&path);
  // Edges 0-1 and 3-7 ... the closest ends are 1 and 3: the path leaves 1, reaches 3 without
  // running along either edge, then ends at 7.
  int32_t n = ShortestPathBetweenEdges(m, 0, E(0, 1), E(3, 7), nullptr, nullptr, &path);
  ASSERT_EQ(n, 4);
  EXPECT_EQ(path.elements[0], v[1]);
  EXPECT_EQ(path.elements[1], v[2]);
  EXPECT_EQ(path.elements[2], v[3]);
  EXPECT_EQ(path.elements[3], v[7]);
  OrdFree(&path);
  // A given first end leads: from 0, never along 0-1.
  n = ShortestPathBetweenEdges(m, 0, E(0, 1), E(3, 7), v[0], nullptr, &path);
  ASSERT_GE(n, 2);
  EXPECT_EQ(path.elements[0], v[0]);
  EXPECT_NE(path.elements[1], v[1]);
  EXPECT_EQ(path.elements[n - 1], v[7]);
  OrdFree(&path);
  // Unreachable (the second edge's points outside the mark mode): the far end alone.
  for (Vertex *p : v)
    p->hdr.marks |= 0x2;
  v[3]->hdr.marks &= ~0x2;
  v[7]->hdr.marks &= ~0x2;
  n = ShortestPathBetweenEdges(m, 0x2, E(0, 1), E(3, 7), nullptr, nullptr, &path);
  ASSERT_EQ(n, 1);
  OrdFree(&path);
  MeshDestroy(m);
}

TEST(ShortestPath, SmallCasesFanAndFailures) {
  Mesh *m = QuadGrid(2);
  std::vector<Vertex *> v = LivePoints(m);
  Ord path;
  EXPECT_EQ(ShortestPathBetweenVertices(m, 0, v[0], v[0], &path), 0);
  EXPECT_EQ(path.count, 0u);
  // A point of no polygon is in no one's path.
  std::vector<Vertex *> lone = AddPoints(m, {9, 9, 0});
  EXPECT_EQ(ShortestPathBetweenVertices(m, 0, v[0], lone[0], &path), 0);
  EXPECT_EQ(path.count, 0u);
  // The start outside the mark mode: no record, no path.
  v[0]->hdr.marks |= 0x4;
  EXPECT_EQ(ShortestPathBetweenVertices(m, 0x4, v[0], v[8], &path), 0);
  // A failed allocation anywhere frees the slot, frontiers and path.
  struct Ctx {
    Mesh *m;
    Vertex *a, *b;
  } ctx = {m, v[0], v[8]};
  EXPECT_GT(SweepAllocationFailures(
                [](void *c) {
                  Ctx *x = static_cast<Ctx *>(c);
                  Ord p;
                  ShortestPathBetweenVertices(x->m, 0, x->a, x->b, &p);
                  OrdFree(&p);
                },
                &ctx),
            0);
  MeshDestroy(m);

  // A dense fan: a start point joined to 20 points on a half circle, each joined to all of 20
  // targets far along +x.  The half circle's points come in order of growing x, so each one
  // improves every target again within one round: 400 improvements among 41 points.
  Mesh *f = MeshCreate();
  const int k = 20;
  std::vector<double> xyz = {0, 0, 0};
  for (int i = 0; i < k; i++) {
    double a = M_PI * (1 - (i + 0.5) / k);
    xyz.insert(xyz.end(), {cos(a), sin(a), 0});
  }
  for (int j = 0; j < k; j++)
    xyz.insert(xyz.end(), {50.0, j * 0.1, 1.0});
  std::vector<Vertex *> fv = AddPoints(f, xyz);
  for (int i = 0; i + 1 < k; i++) {
    Vertex *t[3] = {fv[0], fv[1 + i], fv[2 + i]};
    MeshNewPolygon(f, Face(), 3, t, 0);
  }
  for (int i = 0; i < k; i++)
    for (int j = 0; j + 1 < k; j++) {
      Vertex *t[3] = {fv[1 + i], fv[1 + k + j], fv[2 + k + j]};
      MeshNewPolygon(f, Face(), 3, t, 0);
    }
  // From the last target back to the start: start, the half circle's last point, the target.
  int32_t len = ShortestPathBetweenVertices(f, 0, fv[2 * k], fv[0], &path);
  ASSERT_EQ(len, 3);
  EXPECT_EQ(path.elements[1], fv[k]);
  OrdFree(&path);
  MeshDestroy(f);
}

}  // namespace
