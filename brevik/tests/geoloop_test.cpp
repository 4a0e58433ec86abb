// Polygon loops: validation, reversal and parents; point tests and
// intersections against Shapely on random polygons with holes; clean-up
// and reduction; offsets against Shapely's mitred buffer and the untangling
// of overlapping squares against Shapely's union and intersection.
#include <brevik/geoloop.h>
#include <brevik/heap.h>
#include <brevik/vmath.h>

#include <gtest/gtest.h>

#include <math.h>

#include <random>
#include <string>
#include <vector>

#include "dbcapture.h"
#include "faultinject.h"
#include "pyoracle.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(VMathStartup, VMathShutdown);

using Pts = std::vector<std::pair<double, double>>;

// Owns the loops of a test: going out of scope frees them with their nodes, also when an ASSERT
// returns early. The EList itself lives inside the struct, unlike the one GeoLoopOffset returns,
// which sits on the heap and needs FreeHeap after GeoLoopFreeList.
struct List {
  EList list;
  List() { NewList(&list); }
  ~List() { GeoLoopFreeList(&list); }
};

// The nodes keep the order of pts, and the loop belongs to the list. Nothing is validated here, so
// ccw keeps its starting value of 1 whatever the winding, until GeoLoopValidate measures it.
GeoLoop *AddLoop(EList *list, const Pts &pts) {
  GeoLoop *l = GeoLoopNew(list, nullptr);
  for (auto &p : pts) GeoLoopAddNode(l, p.first, p.second, 0, 0);
  return l;
}

// Indices count from 0 and follow the current order, so the same index names another node after a
// removal or a reversal. The cast relies on the list link being the first member of GeoLoopNode.
GeoLoopNode *Node(GeoLoop *l, int i) {
  ENode *e = EListByIndex(&l->nodes, i);
  return reinterpret_cast<GeoLoopNode *>(e);
}

// Walks to the tail sentinel, the one entry whose succ is null, so an empty loop gives an empty
// vector. Coordinates are copied unrounded: comparing the result with EXPECT_EQ demands exact
// equality, order and starting node included.
Pts PointsOf(GeoLoop *l) {
  Pts p;
  for (ENode *e = l->nodes.head; e->succ; e = e->succ) {
    GeoLoopNode *n = reinterpret_cast<GeoLoopNode *>(e);
    p.push_back({n->pos.x, n->pos.y});
  }
  return p;
}

const Pts kUnit = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};

// ---- Records, validation, reversal, parents --------------------------------------

TEST(GeoLoop, NewLoopsValidationAndDuplicates) {
  List l;
  GeoLoop *a = GeoLoopNew(&l.list, nullptr);
  EXPECT_EQ(a->closed, 1u);
  EXPECT_EQ(a->ccw, 1);
  EXPECT_EQ(a->valid, 0u);
  EXPECT_EQ(a->axisTest.axis, 2);
  EXPECT_EQ(a->axisTest.uAxis, 0);
  GeoLoopAddNode(a, 0, 0, 0, 0);
  GeoLoopAddNode(a, 1, 0, 0, 0);
  GeoLoopAddNode(a, 1, 1, 0, 0);
  GeoLoopAddNode(a, 1, 1 + 1e-12, 0, 0);  // a duplicate of node 2
  GeoLoopAddNode(a, 0, 1, 0, 0);
  GeoLoopAddNode(a, 0, 0, 0, 0);          // equal to the first: kept
  // A partner node outside any loop, linked both ways with the node that is about to be removed as
  // a duplicate. Validation has to hand the link on to the surviving node 2, or linker would point
  // at a freed node.
  GeoLoopNode *linker = GeoLoopNodeNew(5, 5, 5, 0);
  linker->link = Node(a, 3);
  Node(a, 3)->link = linker;
  EXPECT_EQ(GeoLoopValidate(a), 1);
  // Six nodes went in and only the near-duplicate goes. The last node equals the first but stays,
  // so duplicates are judged between list neighbours and not across the closing edge.
  EXPECT_EQ(EListCount(&a->nodes), 5);
  EXPECT_EQ(linker->link, Node(a, 2));
  EXPECT_EQ(a->ccw, 1);
  // EXPECT_DOUBLE_EQ allows four units in the last place, about 1e-15 here, so a bound of 1 +
  // 1e-12 would fail: the box has to come from the nodes that are left.
  EXPECT_DOUBLE_EQ(a->bounds.maximum[1], 1);
  // No loop owns this node, so freeing the list would not reach it.
  GeoLoopFreeNode(linker);

  GeoLoop *cw = AddLoop(&l.list, {{0, 0}, {0, 1}, {1, 1}, {1, 0}});
  GeoLoopValidate(cw);
  EXPECT_LT(GeoLoopArea(cw), 0);
  EXPECT_EQ(cw->ccw, 0);
  // Two nodes enclose nothing: the area is exactly 0, and ccw drops from its starting 1 to 0, so
  // the flag stands for a strictly positive area.
  GeoLoop *two = AddLoop(&l.list, {{0, 0}, {1, 0}});
  GeoLoopValidate(two);
  EXPECT_EQ(GeoLoopArea(two), 0);
  EXPECT_EQ(two->ccw, 0);

  // Control nodes are never removed, even on top of their neighbours.
  GeoLoop *sp = AddLoop(&l.list, {{0, 0}, {0, 0}, {1, 1}, {1, 1}, {2, 0}});
  // Kinds are set after the nodes are added. Node 1 sits on its predecessor and node 2 on its
  // successor, so both sides of a control are tried, and all five nodes must survive.
  Node(sp, 0)->kind = GEOLOOP_SPAN;
  Node(sp, 1)->kind = GEOLOOP_CONTROL;
  Node(sp, 2)->kind = GEOLOOP_CONTROL;
  GeoLoopValidate(sp);
  EXPECT_EQ(EListCount(&sp->nodes), 5);
}

// A span is stored as a SPAN node, two CONTROL nodes and then its end, which is simply the next
// node and carries no mark of its own. Walking the other way swaps the ends, so the SPAN kind has
// to move from the old start to the old end: kinds S C C P over (0,0)..(3,0) become S C C P over
// (3,0)..(0,0).
TEST(GeoLoop, ReversalMovesSpanStarts) {
  List l;
  GeoLoop *a = AddLoop(&l.list, {{0, 0}, {1, 1}, {2, 1}, {3, 0}});
  Node(a, 0)->kind = GEOLOOP_SPAN;
  Node(a, 1)->kind = GEOLOOP_CONTROL;
  Node(a, 2)->kind = GEOLOOP_CONTROL;
  GeoLoopReverse(a);
  Pts p = PointsOf(a);
  EXPECT_EQ(p, (Pts{{3, 0}, {2, 1}, {1, 1}, {0, 0}}));
  EXPECT_EQ(Node(a, 0)->kind, GEOLOOP_SPAN);
  EXPECT_EQ(Node(a, 1)->kind, GEOLOOP_CONTROL);
  EXPECT_EQ(Node(a, 3)->kind, GEOLOOP_PLAIN);
  EXPECT_EQ(a->ccw, 0);
  // A second reversal must restore points, kinds and the ccw flag, which flips along with the
  // order; the loop was never validated, so the flag began at its default of 1.
  GeoLoopReverse(a);
  EXPECT_EQ(PointsOf(a), (Pts{{0, 0}, {1, 1}, {2, 1}, {3, 0}}));
  EXPECT_EQ(Node(a, 0)->kind, GEOLOOP_SPAN);
  EXPECT_EQ(a->ccw, 1);

  // A span ending on the first node: after reversal its start leads.
  GeoLoop *w = AddLoop(&l.list, {{0, 0}, {1, 0}, {2, 1}, {1, 2}});
  Node(w, 1)->kind = GEOLOOP_SPAN;
  Node(w, 2)->kind = GEOLOOP_CONTROL;
  Node(w, 3)->kind = GEOLOOP_CONTROL;
  GeoLoopReverse(w);
  EXPECT_EQ(PointsOf(w), (Pts{{0, 0}, {1, 2}, {2, 1}, {1, 0}}));
  EXPECT_EQ(Node(w, 0)->kind, GEOLOOP_SPAN);
  EXPECT_EQ(Node(w, 1)->kind, GEOLOOP_CONTROL);
  EXPECT_EQ(Node(w, 3)->kind, GEOLOOP_PLAIN);
}

// All three nested squares are given counter-clockwise, so the hole's orientation can only come
// from its depth: directions alternate from outline to hole to island.
TEST(GeoLoop, ParentsOfAnOutlineHoleAndIsland) {
  List l;
  GeoLoop *o = AddLoop(&l.list, {{0, 0}, {10, 0}, {10, 10}, {0, 10}});
  GeoLoop *h = AddLoop(&l.list, {{2, 2}, {8, 2}, {8, 8}, {2, 8}});
  GeoLoop *i = AddLoop(&l.list, {{4, 4}, {6, 4}, {6, 6}, {4, 6}});
  // Lies inside the outline but is open, so it must get no parent.
  GeoLoop *open = AddLoop(&l.list, {{1, 1}, {1.5, 1}, {1.5, 1.5}});
  open->closed = 0;
  GeoLoopListValidate(&l.list);
  GeoLoopListSetParents(&l.list);
  EXPECT_EQ(o->parent, nullptr);
  EXPECT_EQ(o->ccw, 1);
  EXPECT_EQ(h->parent, o);
  EXPECT_EQ(h->ccw, 0);
  // The signed area is taken from the nodes, so this shows that the points themselves were
  // reversed and not just the ccw flag.
  EXPECT_LT(GeoLoopArea(h), 0);
  EXPECT_EQ(i->parent, h);
  EXPECT_EQ(i->ccw, 1);
  EXPECT_EQ(open->parent, nullptr);
}

TEST(GeoLoop, DumpPrintsTheLoopAndItsNodes) {
  List l;
  GeoLoop *a = AddLoop(&l.list, kUnit);
  GeoLoopValidate(a);
  // Marks print in hexadecimal: 0x12 appears as 12, where a decimal print would show 18.
  Node(a, 1)->marks = 0x12;
  DbCapture capture(2);
  GeoLoopDump(a);
  for (const char *line : {"++ geometry loop [", "\tn of nodes = 4\n", "\tccw = 1\n", "\tclosed = 1\n",
                           "\ttest axis = 2\n", "\tarea = 1.000000\n", "\tbox min = 0.000000 0.000000 0.000000\n",
                           "\tbox max = 1.000000 1.000000 0.000000\n", "node flags (0) marks (12) data (",
                           "\t\tv = 1.000000 0.000000 0.000000\n"})
    EXPECT_TRUE(capture.contains(line)) << line;
}

// ---- Point tests -----------------------------------------------------------------------

TEST(GeoLoopTestPos, TheUnitSquare) {
  List l;
  GeoLoop *sq = AddLoop(&l.list, kUnit);
  GeoLoopValidate(sq);
  // r is 1 inside, 0 on the boundary and -1 outside; dist is the unsigned distance to the nearest
  // edge, so (0.5, 0.5) and (1.5, 0.5) both expect 0.5. The last row, 1e-6 off the right side,
  // must still count as outside, which keeps the boundary tolerance below that.
  struct Case {
    double x, y;
    int32_t r;
    double dist;
  } cases[] = {{0.5, 0.5, 1, 0.5}, {1.5, 0.5, -1, 0.5}, {1, 0.5, 0, 0}, {1, 1, 0, 0},
               {0.5, 0, 0, 0},     {0.3, 0.7, 0, 0},    {1 + 1e-6, 0.5, -1, 1e-6}};
  for (const Case &c : cases) {
    Vector p{c.x, c.y, 0};
    double d = -1;
    int32_t r = GeoLoopTestPos(sq, &p, &d);
    // This row only triggers the triangle check; its r and dist are not compared. The point (0.7,
    // 0.7) lies on the edge x = y that both triangles share, one wound counter-clockwise and the
    // other clockwise, and must be on the boundary of each.
    if (c.x == 0.3) {  // on the slanted edge of a triangle, both ways round
      List t;
      GeoLoop *a = AddLoop(&t.list, {{0, 0}, {1, 1}, {0, 1}});
      GeoLoop *b = AddLoop(&t.list, {{0, 0}, {0, 1}, {1, 1}});
      GeoLoopValidate(a);
      GeoLoopValidate(b);
      Vector q{0.7, 0.7, 0};
      EXPECT_EQ(GeoLoopTestPos(a, &q, nullptr), 0);
      EXPECT_EQ(GeoLoopTestPos(b, &q, nullptr), 0);
      continue;
    }
    EXPECT_EQ(r, c.r) << c.x << " " << c.y;
    EXPECT_NEAR(d, c.dist, 1e-12) << c.x << " " << c.y;
  }
  Vector corner{2, 2, 0};
  // The perpendiculars from (2, 2) meet the lines of all four edges beyond the edges' ends, and
  // the corner (1, 1) does not stand in for them: the answer is infinity, not sqrt(2).
  EXPECT_TRUE(std::isinf(GeoLoopDistToPos(sq, &corner)));
  FVector f{0.25f, 0.5f, 0};
  EXPECT_EQ(GeoLoopTestPosF(sq, &f, nullptr), 1);
  sq->closed = 0;
  EXPECT_EQ(GeoLoopTestPos(sq, &corner, nullptr), -1);
}

// Random polygons with holes, concave and nested: star-shaped outlines,
// holes inside them and islands inside the holes.
Pts Star(std::mt19937_64 &rng, double cx, double cy, double r0, double r1, int n, bool cw) {
  std::uniform_real_distribution<double> u(0, 1);
  Pts p;
  for (int i = 0; i < n; i++) {
    double a = 2 * M_PI * (i + 0.3 * u(rng)) / n, r = r0 + (r1 - r0) * u(rng);
    p.push_back({cx + r * cos(a), cy + r * sin(a)});
  }
  if (cw) std::reverse(p.begin(), p.end());
  return p;
}

// Writes the number of loops, then for each loop its point count and its x y pairs. The Python
// side reads in the same order with num(), where each value is a float, so counts pass through
// int() there.
std::string EncodeLoops(const std::vector<Pts> &loops) {
  std::string in;
  double n = loops.size();
  AppendNumbers(&in, &n, 1);
  for (const Pts &p : loops) {
    double c = p.size();
    AppendNumbers(&in, &c, 1);
    for (auto &q : p) {
      double xy[2] = {q.first, q.second};
      AppendNumbers(&in, xy, 2);
    }
  }
  return in;
}

TEST(GeoLoopTestPos, RandomShapesWithHolesMatchShapely) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(0, 1);
  for (int shape = 0; shape < 20; shape++) {
    // Outline of radius 6..10, a hole of radius 2..3.5 at an offset, an
    // island of radius 0.5..1 in the hole; orientations random, so that
    // parents must fix them.
    std::vector<Pts> loops = {Star(rng, 0, 0, 6, 10, 12 + shape % 5, u(rng) < 0.5),
                              Star(rng, 1, 0.5, 2, 3.5, 7, u(rng) < 0.5),
                              Star(rng, 1, 0.5, 0.5, 1, 5, u(rng) < 0.5)};
    List l;
    for (const Pts &p : loops) AddLoop(&l.list, p);
    GeoLoopListValidate(&l.list);
    std::vector<GeoLoop *> g;
    // The orientations have to be noted between validation and GeoLoopListSetParents, which may
    // reverse loops. Shapely sees the points as generated, so its is_ccw answers compare with
    // these and not with the final flags.
    std::vector<int> given;
    for (ENode *e = l.list.head; e->succ; e = e->succ) {
      g.push_back(reinterpret_cast<GeoLoop *>(e));
      given.push_back(g.back()->ccw ? 1 : -1);
    }
    GeoLoopListSetParents(&l.list);
    // The sizes guarantee the nesting. The outline's edges stay at least 6 * cos(19.5 degrees) =
    // 5.65 from the origin, while the hole reaches at most 1.12 + 3.5 = 4.62; the hole's edges
    // stay 1.67 from its centre, beyond the island's 1.
    EXPECT_EQ(g[0]->parent, nullptr);
    EXPECT_EQ(g[1]->parent, g[0]);
    EXPECT_EQ(g[2]->parent, g[1]);
    EXPECT_EQ(g[0]->ccw, 1);
    EXPECT_EQ(g[1]->ccw, 0);
    EXPECT_EQ(g[2]->ccw, 1);

    std::vector<double> pts;
    // The points cover [-12, 12] in both directions, wider than the largest radius of 10, so
    // inside and outside both occur.
    for (int i = 0; i < 400; i++) {
      pts.push_back(u(rng) * 24 - 12);
      pts.push_back(u(rng) * 24 - 12);
    }
    std::string in = EncodeLoops(loops);
    AppendNumbers(&in, pts.data(), pts.size());
    std::vector<double> r = RunPythonOracle(R"(
import sys
from shapely.geometry import Polygon, Point, LinearRing
t = sys.stdin.read().split(); pos = 0
def num():
    global pos
    pos += 1
    return float(t[pos - 1])
loops = []
for _ in range(int(num())):
    n = int(num())
    loops.append([(num(), num()) for _ in range(n)])
outline, hole, island = [Polygon(p) for p in loops]
region = outline.difference(hole).union(island)
for p in loops: print(1 if LinearRing(p).is_ccw else -1)
while pos < len(t):
    q = Point(num(), num())
    print(1 if region.contains(q) else -1, 1 if Polygon(loops[0]).contains(q) else -1)
)", in);
    // Three orientations come first, then two answers per point, so point i reads index 3 + 2i for
    // the whole region and 4 + 2i for the outline alone.
    ASSERT_EQ(r.size(), 3 + 400 * 2u);
    for (int i = 0; i < 3; i++) EXPECT_EQ(given[i], (int)r[i]) << shape << " loop " << i;
    for (int i = 0; i < 400; i++) {
      Vector p{pts[2 * i], pts[2 * i + 1], 0};
      double d;
      int32_t inList = GeoLoopListTestPos(&l.list, &p, &d);
      int32_t inOutline = GeoLoopTestPos(g[0], &p, nullptr);
      // A point on the boundary has no counterpart in the oracle: Shapely's contains is false
      // there and prints -1, so zeros are left out of the comparison.
      if (inList != 0) {
        EXPECT_EQ(inList, (int32_t)r[3 + 2 * i]) << shape << " point " << i;
      }
      if (inOutline != 0) {
        EXPECT_EQ(inOutline, (int32_t)r[4 + 2 * i]) << shape << " point " << i;
      }
    }
  }
}

// ---- Intersections -------------------------------------------------------------------

TEST(GeoLoopTestIntersection, SquaresNestingConcaveLoopsAndFigureEight) {
  List l;
  GeoLoop *a = AddLoop(&l.list, {{0, 0}, {2, 0}, {2, 2}, {0, 2}});
  GeoLoop *b = AddLoop(&l.list, {{1, 1}, {3, 1}, {3, 3}, {1, 3}});
  GeoLoop *far = AddLoop(&l.list, {{5, 5}, {6, 5}, {6, 6}, {5, 6}});
  GeoLoop *inner = AddLoop(&l.list, {{0.5, 0.5}, {1.5, 0.5}, {1.5, 1.5}, {0.5, 1.5}});
  // A U shape whose box corners hold both corners of a bar crossing its gap.
  GeoLoop *u = AddLoop(&l.list, {{0, 10}, {6, 10}, {6, 16}, {4, 16}, {4, 12}, {2, 12}, {2, 16}, {0, 16}});
  GeoLoop *bar = AddLoop(&l.list, {{0.5, 13}, {5.5, 13}, {5.5, 14}, {0.5, 14}});
  // The edges (0,20)-(2,22) and (2,20)-(0,22) cross at (1, 21). A null second loop asks for a test
  // of the loop against itself, which a plain square must answer with 0 even though its
  // neighbouring edges share corners.
  GeoLoop *eight = AddLoop(&l.list, {{0, 20}, {2, 22}, {2, 21}, {2, 20}, {0, 22}, {0, 21}});
  GeoLoopListValidate(&l.list);
  EXPECT_EQ(GeoLoopTestIntersection(a, b), 1);
  EXPECT_EQ(GeoLoopTestIntersection(a, far), 0);
  EXPECT_EQ(GeoLoopTestIntersection(a, inner), 0);
  EXPECT_EQ(GeoLoopTestIntersection(inner, a), 0);
  EXPECT_EQ(GeoLoopTestIntersection(u, bar), 1);
  EXPECT_EQ(GeoLoopTestIntersection(eight, nullptr), 1);
  EXPECT_EQ(GeoLoopTestIntersection(a, nullptr), 0);
  // An L beside a square: the line of an edge meets the other edge, the
  // edge itself does not reach it.
  List m;
  GeoLoop *sq = AddLoop(&m.list, {{0, 0}, {1, 0}, {1, 1}, {0, 1}});
  // The box of the L is [-1, 3] in both directions and contains the unit square, so comparing
  // boxes cannot settle this pair and the edges have to be looked at.
  GeoLoop *lsh = AddLoop(&m.list, {{2, -1}, {3, -1}, {3, 3}, {-1, 3}, {-1, 2}, {2, 2}});
  GeoLoopListValidate(&m.list);
  EXPECT_EQ(GeoLoopTestIntersection(sq, lsh), 0);
  EXPECT_EQ(GeoLoopTestIntersections(&m.list, 1), 0);
  EXPECT_EQ(GeoLoopTestIntersections(&l.list, 0), 1);
  EXPECT_EQ(GeoLoopTestIntersections(nullptr, 0), 0);
  Ord hits;
  OrdInit(&hits);
  // An edge is named by its start node: Node(a, 1) stands for (2,0)-(2,2), which meets b's bottom
  // (1,1)-(3,1) at (2, 1). The hit is reported the same way, as b's node 0.
  EXPECT_EQ(GeoLoopEdgeHits(b, Node(a, 1), &hits, 0), 1);  // a's right edge crosses b's bottom
  EXPECT_EQ(hits.count, 1u);
  EXPECT_EQ(hits.elements[0], Node(b, 0));
  OrdFree(&hits);
}

// ---- Clean-up and reduction ------------------------------------------------------------

TEST(GeoLoopCleanup, ShortStraightStepsDuplicatesAndFactors) {
  List l;
  // The step of 0.05 runs straight along the bottom side, so dropping its node leaves the shape
  // unchanged and the result is exactly the unit square.
  GeoLoop *a = AddLoop(&l.list, {{0, 0}, {0.05, 0}, {1, 0}, {1, 1}, {0, 1}});
  EXPECT_EQ(GeoLoopCleanup(a, 1), 1);
  EXPECT_EQ(PointsOf(a), kUnit);
  // 45 degrees off the side at the same distance: kept.
  GeoLoop *b = AddLoop(&l.list, {{0, 0}, {0.0354, 0.0354}, {1, 0}, {1, 1}, {0, 1}});
  GeoLoopCleanup(b, 1);
  EXPECT_EQ(EListCount(&b->nodes), 5);
  GeoLoop *c = AddLoop(&l.list, {{0, 0}, {0.05, 0}, {1, 0}, {1, 0}, {1, 1}, {0, 1}});
  GeoLoopCleanup(c, 0);  // factor 0: only the duplicate
  EXPECT_EQ(EListCount(&c->nodes), 5);
  // Even with the factor raised to 5, only the extra node goes and the four corners stay.
  GeoLoop *d = AddLoop(&l.list, {{0, 0}, {0.05, 0}, {1, 0}, {1, 1}, {0, 1}});
  GeoLoopCleanup(d, 5);
  EXPECT_EQ(EListCount(&d->nodes), 4);
  // A last node close to the start goes, sharp corner or not.
  GeoLoop *e = AddLoop(&l.list, {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {-0.05, -0.05}});
  GeoLoopCleanup(e, 1);
  EXPECT_EQ(PointsOf(e), kUnit);
  GeoLoop *open = AddLoop(&l.list, {{0, 0}, {0.05, 0}, {1, 0}});
  open->closed = 0;
  EXPECT_EQ(GeoLoopCleanup(open, 1), 0);
  EXPECT_EQ(EListCount(&open->nodes), 3);
  // Steps of 0.01 would be short enough to remove between plain nodes. Losing a control would make
  // the following node take its place in the span, so both must still be found at indices 1 and 2.
  GeoLoop *sp = AddLoop(&l.list, {{0, 0}, {0.01, 0}, {0.02, 0}, {1, 0}, {1, 1}, {0, 1}});
  Node(sp, 0)->kind = GEOLOOP_SPAN;
  Node(sp, 1)->kind = GEOLOOP_CONTROL;
  Node(sp, 2)->kind = GEOLOOP_CONTROL;
  GeoLoopCleanup(sp, 1);
  EXPECT_EQ(Node(sp, 1)->kind, GEOLOOP_CONTROL);
  EXPECT_EQ(Node(sp, 2)->kind, GEOLOOP_CONTROL);
}

TEST(GeoLoopReduce, CollinearNodesGoSpansStay) {
  List l;
  GeoLoop *a = AddLoop(&l.list, {{0, 0}, {0.5, 0}, {1, 0}, {1, 1}, {0, 1}});
  GeoLoopReduce(a);
  EXPECT_EQ(PointsOf(a), kUnit);
  // All three nodes lie on one line, but a closed loop is not reduced below three. The open loop
  // that follows may shrink to its two ends.
  GeoLoop *t = AddLoop(&l.list, {{0, 0}, {0.5, 0}, {1, 0}});
  GeoLoopReduce(t);
  EXPECT_EQ(EListCount(&t->nodes), 3);
  GeoLoop *o = AddLoop(&l.list, {{0, 0}, {0.5, 0.5}, {1, 1}});
  o->closed = 0;
  GeoLoopReduce(o);
  EXPECT_EQ(PointsOf(o), (Pts{{0, 0}, {1, 1}}));
  // A straight span: its start, controls and end all lie on one line.
  GeoLoop *s = AddLoop(&l.list, {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {4, 1}, {0, 1}});
  Node(s, 1)->kind = GEOLOOP_SPAN;
  Node(s, 2)->kind = GEOLOOP_CONTROL;
  Node(s, 3)->kind = GEOLOOP_CONTROL;
  GeoLoopReduce(s);
  EXPECT_EQ(EListCount(&s->nodes), 7);
}

// ---- Offset and untangling ----------------------------------------------------------------

TEST(GeoLoopOffset, SquaresMarksAndHoles) {
  List l;
  GeoLoop *sq = AddLoop(&l.list, {{0, 0}, {0.5, 0}, {1, 0}, {1, 1}, {0, 1}});
  GeoLoopValidate(sq);
  // A positive distance moves each edge to the right of its direction, which is outward for a
  // counter-clockwise loop. The node at (0.5, 0) lies between two collinear edges, has no corner
  // to mitre and moves straight down to (0.5, -d).
  for (double d : {0.1, -0.1}) {
    EList *r = GeoLoopOffset(&l.list, d, 0);
    ASSERT_NE(r, nullptr);
    GeoLoop *c = reinterpret_cast<GeoLoop *>(r->head);
    Pts p = PointsOf(c);
    Pts want = {{-d, -d}, {0.5, -d}, {1 + d, -d}, {1 + d, 1 + d}, {-d, 1 + d}};
    ASSERT_EQ(p.size(), want.size());
    for (size_t i = 0; i < p.size(); i++) {
      EXPECT_NEAR(p[i].first, want[i].first, 1e-12);
      EXPECT_NEAR(p[i].second, want[i].second, 1e-12);
    }
    EXPECT_TRUE(Node(c, 0)->marks & GEOLOOP_MARK_LEFT);
    EXPECT_TRUE(Node(c, 1)->marks & GEOLOOP_MARK_PARALLEL);
    // Source and result are tied together, loop by twin and node by link. These checks have to
    // come before the result is freed, and the second pass must find the ties renewed.
    EXPECT_EQ(sq->twin, c);
    for (int i = 0; i < 5; i++) EXPECT_EQ(Node(sq, i)->link, Node(c, i));
    // The loops go first and then the list header, which GeoLoopOffset allocated separately; every
    // caller here frees in this order.
    GeoLoopFreeList(r);
    FreeHeap(r, sizeof(EList));
  }
  // A clockwise hole offset outward shrinks.
  List h;
  // The right-hand side of a clockwise loop is its inside, so the same positive distance takes 0.1
  // off each side: 0.8 * 0.8 = 0.64.
  GeoLoop *hole = AddLoop(&h.list, {{0, 0}, {0, 1}, {1, 1}, {1, 0}});
  GeoLoopValidate(hole);
  EList *r = GeoLoopOffset(&h.list, 0.1, 0);
  EXPECT_NEAR(fabs(GeoLoopArea(reinterpret_cast<GeoLoop *>(r->head))), 0.64, 1e-12);
  GeoLoopFreeList(r);
  FreeHeap(r, sizeof(EList));
}

TEST(GeoLoopOffset, AThinRectangleReversesItsShortEdges) {
  List l;
  GeoLoop *a = AddLoop(&l.list, {{0, 0}, {1, 0}, {1, 0.2}, {0, 0.2}});
  GeoLoopValidate(a);
  // An inset of 0.15 from both sides turns the height 0.2 into 0.2 - 0.3 = -0.1, so the short
  // edges, which start at nodes 1 and 3, run backwards; the long ones keep 0.7. With untangling
  // off the nodes are only marked and none is dropped or moved.
  EList *r = GeoLoopOffset(&l.list, -0.15, 0);
  GeoLoop *c = reinterpret_cast<GeoLoop *>(r->head);
  EXPECT_TRUE(Node(c, 1)->marks & GEOLOOP_MARK_REVERSED);
  EXPECT_TRUE(Node(c, 3)->marks & GEOLOOP_MARK_REVERSED);
  EXPECT_TRUE(Node(c, 0)->marks & GEOLOOP_MARK_BEFOREREV);
  EXPECT_TRUE(Node(c, 2)->marks & GEOLOOP_MARK_BEFOREREV);
  EXPECT_EQ(EListCount(&c->nodes), 4);
  for (int i = 0; i < 4; i++) EXPECT_FALSE(Node(c, i)->marks & GEOLOOP_MARK_MOVED);
  GeoLoopFreeList(r);
  FreeHeap(r, sizeof(EList));
}

TEST(GeoLoopOffset, ConvexLoopsMatchShapelysMitredBuffer) {
  std::mt19937_64 rng(9);
  std::vector<Pts> polys;
  for (int i = 0; i < 40; i++) {
    // Convex: sorted angles on an ellipse.
    std::uniform_real_distribution<double> u(0, 1);
    int n = 5 + i % 6;
    std::vector<double> ang;
    // Jitter of up to 0.6 of a step keeps the angles in order, and points taken in order on an
    // ellipse form a convex loop. Growing it gives one mitred corner per node, which is why the
    // vertex counts can be compared directly.
    for (int k = 0; k < n; k++) ang.push_back(2 * M_PI * (k + 0.6 * u(rng)) / n);
    Pts p;
    for (double a : ang) p.push_back({3 * cos(a), 2 * sin(a)});
    polys.push_back(p);
  }
  // The Python text repeats this value as a literal, so the two must change together. The huge
  // mitre_limit there stops Shapely from cutting off sharp corners.
  const double d = 0.25;
  std::string in = EncodeLoops(polys);
  std::vector<double> r = RunPythonOracle(R"(
import sys
from shapely.geometry import Polygon
t = sys.stdin.read().split(); pos = 0
def num():
    global pos
    pos += 1
    return float(t[pos - 1])
for _ in range(int(num())):
    n = int(num())
    p = Polygon([(num(), num()) for _ in range(n)])
    b = p.buffer(0.25, join_style=2, mitre_limit=1e9)
    c = list(b.exterior.coords)[:-1]
    print(len(c), *[v for q in c for v in q])
)", in);
  // Records differ in length, a count followed by that many pairs, so the cursor runs on from one
  // polygon to the next.
  size_t pos = 0;
  for (const Pts &p : polys) {
    List l;
    AddLoop(&l.list, p);
    GeoLoopListValidate(&l.list);
    EList *res = GeoLoopOffset(&l.list, d, 0);
    Pts got = PointsOf(reinterpret_cast<GeoLoop *>(res->head));
    ASSERT_LT(pos, r.size());
    size_t n = (size_t)r[pos++];
    ASSERT_EQ(n, got.size());
    // Shapely starts the ring elsewhere: match each vertex to the nearest.
    for (size_t i = 0; i < n; i++) {
      double best = 1e300;
      for (auto &g : got)
        best = std::min(best, hypot(g.first - r[pos + 2 * i], g.second - r[pos + 2 * i + 1]));
      EXPECT_LT(best, 1e-9);
    }
    pos += 2 * n;
    GeoLoopFreeList(res);
    FreeHeap(res, sizeof(EList));
  }
}

TEST(GeoLoopOffset, OverlappingSquaresUntangleToTheirOutlineAndOverlap) {
  List l;
  AddLoop(&l.list, {{0, 0}, {2, 0}, {2, 2}, {0, 2}});
  AddLoop(&l.list, {{1, 1}, {3, 1}, {3, 3}, {1, 3}});
  GeoLoopListValidate(&l.list);
  std::vector<double> shapely = RunPythonOracle(R"(
from shapely.geometry import box
a, b = box(0, 0, 2, 2), box(1, 1, 3, 3)
u = a.union(b)
print(u.area, len(u.interiors), a.intersection(b).area)
)", "");
  ASSERT_EQ(shapely.size(), 3u);
  // A distance of 0 leaves every edge in place, so the result shows the untangling alone. The
  // union has area 4 + 4 - 1 = 7 and the overlap 1.
  EList *r = GeoLoopOffset(&l.list, 0, 1);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(EListCount(r), 2);
  GeoLoop *outline = nullptr, *hole = nullptr;
  for (ENode *e = r->head; e->succ; e = e->succ) {
    GeoLoop *g = reinterpret_cast<GeoLoop *>(e);
    (g->ccw ? outline : hole) = g;
  }
  // Sorting by ccw leaves one pointer null if both loops turn the same way, and this catches it.
  ASSERT_TRUE(outline && hole);
  // The outline is Shapely's union; the overlap, which the even-odd fill
  // of the two squares leaves empty, is a clockwise hole in it.
  EXPECT_NEAR(GeoLoopArea(outline), shapely[0], 1e-12);
  EXPECT_EQ(shapely[1], 0);
  EXPECT_EQ(outline->parent, nullptr);
  EXPECT_EQ(hole->parent, outline);
  EXPECT_NEAR(-GeoLoopArea(hole), shapely[2], 1e-12);
  // Every source node links to a node of the result.
  for (ENode *e = l.list.head; e->succ; e = e->succ)
    for (ENode *n = reinterpret_cast<GeoLoop *>(e)->nodes.head; n->succ; n = n->succ) {
      GeoLoopNode *s = reinterpret_cast<GeoLoopNode *>(n);
      ASSERT_NE(s->link, nullptr);
      EXPECT_TRUE(s->link->loop == outline || s->link->loop == hole);
    }
  GeoLoopFreeList(r);
  FreeHeap(r, sizeof(EList));

  // With untangling off, each source loop yields one result loop, crossing or not.
  EList *plain = GeoLoopOffset(&l.list, 0, 0);
  EXPECT_EQ(EListCount(plain), 2);
  GeoLoopFreeList(plain);
  FreeHeap(plain, sizeof(EList));
}

// Frees its own result, so bytes still live after a run can only have been left behind by
// GeoLoopOffset. Null is the expected answer when an allocation fails.
void OffsetUntangleOp(void *list) {
  EList *r = GeoLoopOffset(static_cast<EList *>(list), 0.1, 1);
  if (r) {
    GeoLoopFreeList(r);
    FreeHeap(r, sizeof(EList));
  }
}

TEST(GeoLoopOffset, AllocationFailuresFreeEverything) {
  // GeoLoopOffset answers null for a failure rather than passing it on:
  // every run must leave nothing allocated, until one runs through.
  List l;
  AddLoop(&l.list, {{0, 0}, {2, 0}, {2, 2}, {0, 2}});
  AddLoop(&l.list, {{1, 1}, {3, 1}, {3, 3}, {1, 3}});
  GeoLoopListValidate(&l.list);
  int64_t budget = 0;
  // The budget grows by one per round, moving the failure a little further into the call each
  // time, until a round has nothing injected. The source list is allocated before the runs and
  // does not count as live in them.
  for (; budget < 2000; budget++) {
    FaultRun run = RunWithAllocationBudget(OffsetUntangleOp, &l.list, budget);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.counts.liveBytes, 0) << budget;
    if (run.counts.injected == 0) break;
  }
  // Ending above 10 shows that failures really were injected at many points; ending below 2000
  // shows that the loop left through its break, with one complete run.
  EXPECT_GT(budget, 10);
  EXPECT_LT(budget, 2000);
}

}  // namespace
