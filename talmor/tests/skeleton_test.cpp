// Straight skeletons: the graph's skeleton nodes and the arcs between them
// against CGAL's interior straight skeleton (a rectangle, an L, a square
// with a square hole, random star-shaped outlines), the outline vertices'
// first arcs against CGAL's contour bisectors; the empty and two-point
// loops, short edges, convex outlines without split tests; bisector
// offsets, clipping and scaling against closed forms, marks, and minimal
// paths against scipy's Dijkstra; allocation failures.
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <brevik/ckpt.h>
#include <brevik/geoloop.h>
#include <talmor/pvedit.h>

#include "../../pvedit/pveditint.h"
#include "cgaloracle.h"
#include "faultinject.h"
#include "meshtest.h"
#include "pyoracle.h"

namespace {

::testing::Environment *const gEnv =
    AddStartedEnvironment(StartMeshGeometryUnits, StopMeshGeometryUnits, true);

// A builder of loops in the XY plane (x, y pairs each) and its graph, freed with the object.
struct Skeleton {
  EList loops;
  SkeletonBuilder *builder = nullptr;
  SkeletonGraph *graph = nullptr;
  explicit Skeleton(const std::vector<std::vector<double>> &xy, bool build = true) {
    NewList(&loops);
    AxisTest at;
    AxisTestSet(&at, 2);
    for (const auto &l : xy) {
      GeoLoop *loop = GeoLoopNew(&loops, &at);
      for (size_t i = 0; i + 1 < l.size(); i += 2)
        GeoLoopAddNode(loop, l[i], l[i + 1], 0.5, 0);
    }
    builder = SkeletonBuilderCreate(&loops);
    if (build)
      graph = SkeletonGraphCreate(builder);
  }
  ~Skeleton() {
    SkeletonGraphDestroy(graph);
    SkeletonBuilderDestroy(builder);
    GeoLoopFreeList(&loops);
  }
  std::vector<SkeletonNode *> Nodes() const {
    std::vector<SkeletonNode *> out;
    for (uint32_t i = 0; i < graph->nodes.count; i++)
      out.push_back((SkeletonNode *)graph->nodes.elements[i]);
    return out;
  }
  SkeletonNode *At(double x, double y) const {
    for (SkeletonNode *n : Nodes())
      if (fabs(n->position->x - x) < 1e-9 && fabs(n->position->y - y) < 1e-9)
        return n;
    return nullptr;
  }
};

// Clusters of points within tol: the cluster index of each point.
std::vector<int> Cluster(const std::vector<double> &xy, double tol, std::vector<double> *centres) {
  std::vector<int> id;
  for (size_t i = 0; i + 1 < xy.size(); i += 2) {
    int found = -1;
    for (size_t c = 0; c + 1 < centres->size() && found < 0; c += 2)
      if (hypot(xy[i] - (*centres)[c], xy[i + 1] - (*centres)[c + 1]) <= tol)
        found = int(c / 2);
    if (found < 0) {
      found = int(centres->size() / 2);
      centres->insert(centres->end(), {xy[i], xy[i + 1]});
    }
    id.push_back(found);
  }
  return id;
}

// Compares a graph with CGAL's skeleton of the same loops: skeleton vertices merged within
// 1e-9 of the diameter both ways, the bisectors between them, and each outline vertex's arc.
void ExpectLikeCgal(const std::vector<std::vector<double>> &loops, const char *name) {
  SCOPED_TRACE(name);
  Skeleton s(loops);
  std::vector<std::vector<double>> holes(loops.begin() + 1, loops.end());
  CgalSkeleton c = CgalInteriorSkeleton(loops[0], holes);
  double lo[2] = {1e300, 1e300}, hi[2] = {-1e300, -1e300};
  for (size_t i = 0; i < loops[0].size(); i++) {
    lo[i % 2] = std::min(lo[i % 2], loops[0][i]);
    hi[i % 2] = std::max(hi[i % 2], loops[0][i]);
  }
  double tol = 1e-9 * hypot(hi[0] - lo[0], hi[1] - lo[1]);
  // Skeleton points of both sides in one clustering, CGAL's first.
  std::vector<double> centres;
  std::vector<int> cgalId = Cluster(c.nodes, tol, &centres);
  size_t cgalClusters = centres.size() / 2;
  std::vector<double> ours;
  std::vector<SkeletonNode *> skelNodes;
  for (SkeletonNode *n : s.Nodes())
    if (n->type == 1) {
      ours.insert(ours.end(), {n->position->x, n->position->y});
      skelNodes.push_back(n);
    }
  std::vector<int> ourId = Cluster(ours, tol, &centres);
  EXPECT_EQ(centres.size() / 2, cgalClusters) << "skeleton nodes CGAL does not have";
  std::set<int> mine(ourId.begin(), ourId.end());
  EXPECT_EQ(mine.size(), cgalClusters) << "CGAL skeleton vertices the graph lacks";
  // Bisectors between skeleton vertices as cluster pairs.
  std::set<std::pair<int, int>> want, got;
  for (size_t i = 0; i + 1 < c.inner.size(); i += 2) {
    int a = cgalId[c.inner[i]], b = cgalId[c.inner[i + 1]];
    if (a != b)
      want.insert({std::min(a, b), std::max(a, b)});
  }
  auto idOf = [&](SkeletonNode *n) {
    return ourId[std::find(skelNodes.begin(), skelNodes.end(), n) - skelNodes.begin()];
  };
  for (uint32_t i = 0; i < s.graph->arcs.count; i++) {
    SkeletonArc *r = (SkeletonArc *)s.graph->arcs.elements[i];
    if (r->type != 1)
      continue;
    int a = idOf(r->a), b = idOf(r->b);
    if (a != b)
      got.insert({std::min(a, b), std::max(a, b)});
  }
  EXPECT_EQ(got, want);
  // Every outline vertex's arc ends where CGAL's contour bisector does.
  for (size_t i = 0; i + 2 < c.spokes.size(); i += 3) {
    SkeletonNode *v = s.At(c.spokes[i], c.spokes[i + 1]);
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(v->type, 0u);
    ASSERT_EQ(v->arcs.count, 1u);
    SkeletonArc *r = (SkeletonArc *)v->arcs.elements[0];
    SkeletonNode *o = r->a == v ? r->b : r->a;
    EXPECT_EQ(o->type, 1u);
    EXPECT_EQ(r->type, 0u);
    const double *p = &centres[2 * cgalId[int(c.spokes[i + 2])]];
    EXPECT_NEAR(o->position->x, p[0], tol);
    EXPECT_NEAR(o->position->y, p[1], tol);
  }
}

TEST(Skeleton, GraphsMatchCgal) {
  ExpectLikeCgal({{0, 0, 4, 0, 4, 2, 0, 2}}, "rectangle");
  ExpectLikeCgal({{0, 0, 4, 0, 4, 1, 1, 1, 1, 3, 0, 3}}, "L");
  // The hole turned and off the centre: with sides parallel to the outline's, whole sides meet
  // at once, and a centred hole makes every corner meet another head-on.
  ExpectLikeCgal({{0, 0, 6, 0, 6, 6, 0, 6}, {3.555336, 3.39552, 2.89552, 2.144664, 1.644664, 2.80448, 2.30448, 4.055336}},
                 "square with a hole");
  std::mt19937 rng(2024);
  std::uniform_real_distribution<double> d(0, 1);
  for (int k = 0; k < 200; k++) {
    std::vector<double> star;
    for (int i = 0; i < 20; i++) {
      double a = 2 * M_PI * (i + 0.8 * d(rng) - 0.4) / 20, r = 0.4 + 0.6 * d(rng);
      star.insert(star.end(), {10 * r * cos(a), 10 * r * sin(a)});
    }
    ExpectLikeCgal({star}, ("star " + std::to_string(k)).c_str());
  }
}

TEST(Skeleton, SmallAndDegenerateLoops) {
  {  // no loops: nothing to shrink
    Skeleton s({});
    EXPECT_EQ(s.builder->wave->vertices.count, 0u);
    EXPECT_EQ(s.builder->wave->edges.count, 0u);
    EXPECT_EQ(s.builder->wave->trackCount, 0);
    EXPECT_EQ(s.graph->nodes.count, 0u);
    EXPECT_EQ(s.graph->arcs.count, 0u);
  }
  {  // two points: a two-edge loop, removed at once; the first point's track reaches the second
    Skeleton s({{0, 0, 3, 0}});
    EXPECT_EQ(s.builder->wave->edges.count, 0u);
    ASSERT_EQ(s.graph->nodes.count, 2u);
    ASSERT_EQ(s.graph->arcs.count, 1u);
    EXPECT_EQ(((SkeletonArc *)s.graph->arcs.elements[0])->type, 0u);
    EXPECT_DOUBLE_EQ(s.Nodes()[0]->bisector[0], 3.0);
  }
  {  // a convex outline has no reflex corner, so no split test; a tiny edge collapses first
    Skeleton s({{0, 0, 4, 0, 4, 2, 4 - 1e-8, 2 + 1e-8, 0, 2}}, false);
    for (uint32_t i = 0; i < s.builder->wave->sectors.count; i++) {
      WaveSector *sec = (WaveSector *)s.builder->wave->sectors.elements[i];
      EXPECT_EQ(sec->reflex1 + sec->reflex2, 0);
      EXPECT_NE(sec->event->kind, 2);
    }
    s.graph = SkeletonGraphCreate(s.builder);
    ASSERT_NE(s.At(1, 1), nullptr);
    ASSERT_NE(s.At(3, 1), nullptr);
    EXPECT_EQ(s.At(3, 1)->type, 1u);
  }
  {  // coinciding input points share one node; every input still binds within the nodes
    Skeleton s({{0, 0, 4, 0, 4, 2, 4, 2, 0, 2}});
    for (SkeletonNode *n : s.Nodes())
      EXPECT_LT(n->index, s.graph->nodes.count);
    ASSERT_NE(s.At(4, 2), nullptr);
    EXPECT_NE(s.At(4, 2)->input, nullptr);
  }
}

TEST(Skeleton, BisectorsMarksAndPaths) {
  Skeleton s({{0, 0, 4, 0, 4, 2, 0, 2}});
  SkeletonNode *c = s.At(0, 0), *m1 = s.At(1, 1), *m2 = s.At(3, 1), *far = s.At(4, 2),
               *tl = s.At(0, 2), *br = s.At(4, 0);
  ASSERT_TRUE(c && m1 && m2 && far && tl && br);
  double pos[2];
  EXPECT_EQ(SkeletonGraphNodePos(m1, pos), SkeletonGraphNodeIndex(m1));
  EXPECT_NEAR(pos[0], 1.0, 1e-12);
  EXPECT_EQ(SkeletonGraphNodeType(c), 0);
  EXPECT_EQ(SkeletonGraphNodeType(m1), 1);
  // Offsets: the corner's bisector runs to (1, 1), in 3-D at the loop's depth.
  Vector dir = {9, 9, 9};
  EXPECT_NEAR(SkeletonGraphOffset(c, &dir), sqrt(2.0), 1e-12);
  EXPECT_NEAR(dir.x, M_SQRT1_2, 1e-12);
  EXPECT_NEAR(dir.y, M_SQRT1_2, 1e-12);
  EXPECT_NEAR(dir.z, 0.0, 1e-12);
  Vector kept = {9, 9, 9};
  EXPECT_EQ(SkeletonGraphOffset(m1, &kept), 0.0);
  EXPECT_EQ(kept.x, 9.0);
  // Clipping by the diagonal from (0, 2) to (4, 0): it lies beyond the bisector's end until the
  // bisector is scaled to 3, when it crosses at (4/3, 4/3).
  EXPECT_NEAR(SkeletonGraphClipDistance(c, tl, br), sqrt(2.0), 1e-12);
  EXPECT_EQ(SkeletonGraphClipDistance(m1, tl, br), 0.0);
  SkeletonGraphScaleBisector(c, 3.0);
  EXPECT_NEAR(SkeletonGraphClipDistance(c, tl, br), 4 * sqrt(2.0) / 3, 1e-12);
  SkeletonGraphScaleBisector(c, 0.5);
  EXPECT_NEAR(hypot(c->bisector[0], c->bisector[1]), 0.5, 1e-15);
  // Marks.
  SkeletonGraphMarkNodes(s.graph, 0x0041);
  for (SkeletonNode *n : s.Nodes())
    EXPECT_EQ(n->mark, 0x41u);
  SkeletonGraphMarkNodes(s.graph, 0x00400000);
  for (SkeletonNode *n : s.Nodes())
    EXPECT_EQ(n->mark, 0x01u);
  // Paths: across the skeleton, to a neighbour, to itself.
  Ord path;
  SkeletonGraphMinimalPath(s.graph, c, far, &path);
  ASSERT_EQ(path.count, 3u);
  EXPECT_EQ(path.elements[0], m1);
  EXPECT_EQ(path.elements[1], m2);
  EXPECT_EQ(path.elements[2], far);
  OrdFree(&path);
  SkeletonGraphMarkNodes(s.graph, 0x00400000);
  SkeletonGraphMinimalPath(s.graph, c, m1, &path);
  ASSERT_EQ(path.count, 1u);
  EXPECT_EQ(path.elements[0], m1);
  OrdFree(&path);
  SkeletonGraphMarkNodes(s.graph, 0x00400000);
  SkeletonGraphMinimalPath(s.graph, c, c, &path);
  EXPECT_EQ(path.count, 0u);
  OrdFree(&path);
}

// On an outline with an off-centre hole, measured in tenths (every arc shorter than 1), the
// path around the hole is the shorter way, as scipy's Dijkstra finds over the same arcs.
TEST(Skeleton, MinimalPathTakesTheShorterWayAround) {
  Skeleton s({{0, 0, 0.6, 0, 0.6, 0.6, 0, 0.6},
              {0.4055336, 0.230448, 0.280448, 0.1644664, 0.2144664, 0.289552, 0.339552, 0.3555336}});
  SkeletonNode *a = s.At(0, 0), *b = s.At(0.6, 0.6);
  ASSERT_TRUE(a && b);
  std::string input = std::to_string(s.graph->nodes.count) + " " +
                      std::to_string(s.graph->arcs.count) + "\n";
  for (uint32_t i = 0; i < s.graph->arcs.count; i++) {
    SkeletonArc *r = (SkeletonArc *)s.graph->arcs.elements[i];
    double v[3] = {double(r->a->index), double(r->b->index),
                   hypot(r->a->position->x - r->b->position->x,
                         r->a->position->y - r->b->position->y)};
    AppendNumbers(&input, v, 3);
  }
  input += " " + std::to_string(a->index) + " " + std::to_string(b->index);
  std::vector<double> want = RunPythonOracle(R"(
import sys, numpy as np
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import dijkstra
t = sys.stdin.read().split()
n, m = int(t[0]), int(t[1])
e = np.array(t[2:2 + 3 * m], dtype=float).reshape(m, 3)
g = coo_matrix((e[:, 2], (e[:, 0].astype(int), e[:, 1].astype(int))), shape=(n, n))
print(repr(dijkstra(g, directed=False, indices=int(t[2 + 3 * m]))[int(t[3 + 3 * m])]))
)",
                                             input);
  ASSERT_EQ(want.size(), 1u);
  Ord path;
  SkeletonGraphMinimalPath(s.graph, a, b, &path);
  ASSERT_GT(path.count, 0u);
  EXPECT_EQ(path.elements[path.count - 1], b);
  double len = 0;
  SkeletonNode *prev = a;
  for (uint32_t i = 0; i < path.count; i++) {
    SkeletonNode *n = (SkeletonNode *)path.elements[i];
    len += hypot(n->position->x - prev->position->x, n->position->y - prev->position->y);
    prev = n;
  }
  EXPECT_NEAR(len, want[0], 1e-12);
  OrdFree(&path);
}

TEST(Skeleton, AllocationFailuresReleaseEverything) {
  EList loops;
  NewList(&loops);
  AxisTest at;
  AxisTestSet(&at, 2);
  GeoLoop *loop = GeoLoopNew(&loops, &at);
  const double xy[] = {0, 0, 4, 0, 4, 1, 1, 1, 1, 3, 0, 3};
  for (int i = 0; i < 6; i++)
    GeoLoopAddNode(loop, xy[2 * i], xy[2 * i + 1], 0, 0);
  EXPECT_GT(SweepAllocationFailures(
                [](void *c) {
                  // Released newest first when the frame ends, however it ends.
                  SkeletonBuilder *b = SkeletonBuilderCreate(static_cast<EList *>(c));
                  CkptArm1(1, Arm1<SkeletonBuilder *, SkeletonBuilderDestroy>, b);
                  SkeletonGraph *g = SkeletonGraphCreate(b);
                  CkptArm1(1, Arm1<SkeletonGraph *, SkeletonGraphDestroy>, g);
                  Ord path;
                  SkeletonGraphMinimalPath(g, (SkeletonNode *)g->nodes.elements[0],
                                           (SkeletonNode *)g->nodes.elements[3], &path);
                  OrdFree(&path);
                },
                &loops),
            0);
  GeoLoopFreeList(&loops);
}

}  // namespace
