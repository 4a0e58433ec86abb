// ctest label: thread (also run under ThreadSanitizer)
// Quad fill of loop lists: grid counts, a square and a ring, a glyph-like
// outline with a hole against Shapely (area, containment), the same result
// on 1 and 8 threads, world positions and boundary edges, and allocation
// failures.
#include <brevik/bezier.h>
#include <brevik/geoquads.h>
#include <brevik/heap.h>
#include <brevik/vmath.h>

#include <gtest/gtest.h>

#include <math.h>

#include <string>
#include <vector>

#include "faultinject.h"
#include "pyoracle.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(VMathStartup, VMathShutdown);

struct List {
  EList list;
  List() { NewList(&list); }
  ~List() { GeoLoopFreeList(&list); }
};

// Holds a fill result, which may be null: an ASSERT_NE that fails returns through this destructor.
// Each one is declared after its List and so destroyed first, while the loops that its vertices
// refer to through span still exist.
struct Quads {
  GeoLoopQuadsData *d;
  explicit Quads(GeoLoopQuadsData *q) : d(q) {}
  ~Quads() { GeoLoopFreeQuadsData(d); }
};

// Runs counter-clockwise as long as x0 < x1 and y0 < y1; a hole needs GeoLoopReverse afterwards.
GeoLoop *Square(EList *list, double x0, double y0, double x1, double y1, double z = 0) {
  GeoLoop *l = GeoLoopNew(list, nullptr);
  GeoLoopAddNode(l, x0, y0, z, 0);
  GeoLoopAddNode(l, x1, y0, z, 0);
  GeoLoopAddNode(l, x1, y1, z, 0);
  GeoLoopAddNode(l, x0, y1, z, 0);
  return l;
}

// Adds only the start and the two controls. The end of the span is whichever node is added next,
// or the loop's first node if nothing follows.
void AddSpan(GeoLoop *l, double x0, double y0, double x1, double y1, double x2, double y2) {
  GeoLoopAddNode(l, x0, y0, 0, 0)->kind = GEOLOOP_SPAN;
  GeoLoopAddNode(l, x1, y1, 0, 0)->kind = GEOLOOP_CONTROL;
  GeoLoopAddNode(l, x2, y2, 0, 0)->kind = GEOLOOP_CONTROL;
}

// A glyph-like outline: a rounded rectangle (straight sides, quarter-circle
// spans at the corners, sharp joins nowhere) with a circular hole off
// centre, given clockwise.
void Glyph(EList *list) {
  const double k = 0.5522847498, r = 1.5;
  GeoLoop *o = GeoLoopNew(list, nullptr);
  // Corners of the rectangle [0, 8] x [0, 10] rounded by r.
  GeoLoopAddNode(o, r, 0, 0, 0);
  AddSpan(o, 8 - r, 0, 8 - r + k * r, 0, 8, r - k * r);
  AddSpan(o, 8, 10 - r, 8, 10 - r + k * r, 8 - r + k * r, 10);
  AddSpan(o, r, 10, r - k * r, 10, 0, 10 - r + k * r);
  AddSpan(o, 0, r, 0, r - k * r, r - k * r, 0);
  GeoLoop *h = GeoLoopNew(list, nullptr);
  // Four spans make the circle, each ending on the start of the next and the last one closing on
  // the first node. Controls at k times the radius from the ends, here 0.5523 * 2 = 1.105, make a
  // cubic follow a quarter circle closely.
  const double cx = 4.5, cy = 6, c = 2;
  AddSpan(h, cx + c, cy, cx + c, cy - k * c, cx + k * c, cy - c);
  AddSpan(h, cx, cy - c, cx - k * c, cy - c, cx - c, cy - k * c);
  AddSpan(h, cx - c, cy, cx - c, cy + k * c, cx - k * c, cy + c);
  AddSpan(h, cx, cy + c, cx + k * c, cy + c, cx + c, cy + k * c);
}

// The loops sampled densely: n points per span, the nodes of plain edges.
std::vector<std::vector<double>> Sampled(EList *list, int n) {
  std::vector<std::vector<double>> out;
  for (ENode *e = list->head; e->succ; e = e->succ) {
    GeoLoop *l = reinterpret_cast<GeoLoop *>(e);
    std::vector<GeoLoopNode *> nodes;
    for (ENode *x = l->nodes.head; x->succ; x = x->succ) nodes.push_back(reinterpret_cast<GeoLoopNode *>(x));
    std::vector<double> pts;
    for (size_t i = 0; i < nodes.size(); i++) {
      // Controls do not lie on the curve; they are read through their span's start below.
      if (nodes[i]->kind == GEOLOOP_CONTROL) continue;
      if (nodes[i]->kind == GEOLOOP_PLAIN) {
        pts.push_back(nodes[i]->pos.x);
        pts.push_back(nodes[i]->pos.y);
        continue;
      }
      // The controls always follow their start directly, but the end may be the loop's first node,
      // hence the modulo on the fourth point only.
      Vector cp[4] = {nodes[i]->pos, nodes[i + 1]->pos, nodes[i + 2]->pos, nodes[(i + 3) % nodes.size()]->pos};
      // Stops at (n - 1) / n: the point at 1 is the next node, which adds itself.
      for (int k = 0; k < n; k++) {
        Vector p;
        CubicBezierEval0(cp, (double)k / n, &p);
        pts.push_back(p.x);
        pts.push_back(p.y);
      }
    }
    out.push_back(pts);
  }
  return out;
}

// Shoelace formula, positive for a counter-clockwise face. In a sum over all faces a flipped one
// subtracts, so the area checks also notice wrong winding.
double QuadArea(const GeoQuadFace *f) {
  double a = 0;
  for (int i = 0; i < 4; i++) {
    const GeoQuadVertex *p = f->v[i], *q = f->v[(i + 1) % 4];
    a += p->x * q->y - q->x * p->y;
  }
  return a / 2;
}

TEST(GeoLoopGenQuadsData, GridCountsAndBestStep) {
  List l;
  Square(&l.list, 0, 0, 1, 1);
  // A single cell in either direction and a negative count are refused with null, while 0 asks for
  // the step to be chosen.
  EXPECT_EQ(GeoLoopGenQuadsData(&l.list, 1, 8, 0), nullptr);
  EXPECT_EQ(GeoLoopGenQuadsData(&l.list, 8, 1, 0), nullptr);
  EXPECT_EQ(GeoLoopGenQuadsData(&l.list, -3, 8, 0), nullptr);
  EXPECT_EQ(BestStep(&l.list), 10);  // straight edges only
  // The 0 for the first count makes BestStep decide both: nv comes out as 10 although 8 was
  // passed. Keeping all faces leaves the full grid of 10 * 10 faces and 11 * 11 vertices.
  Quads q(GeoLoopGenQuadsData(&l.list, 0, 8, GEOQUADS_KEEP_ALL));
  ASSERT_NE(q.d, nullptr);
  EXPECT_EQ(q.d->nu, 10);
  EXPECT_EQ(q.d->nv, 10);
  EXPECT_EQ(q.d->faces.count, 100u);
  EXPECT_EQ(q.d->vertices.count, 121u);
  // A span of speed sqrt(10) at 1/3: 31.
  List s;
  GeoLoop *g = GeoLoopNew(&s.list, nullptr);
  // The derivative of this curve is (3, 3(1 - 2t)), which is (3, 1) at t = 1/3. Its length is
  // 3.162, and ten times that, cut to a whole number, is 31.
  AddSpan(g, 0, 0, 1, 1, 2, 1);
  GeoLoopAddNode(g, 3, 0, 0, 0);
  EXPECT_EQ(BestStep(&s.list), 31);
}

TEST(GeoLoopGenQuadsData, ASquareCoveringTheGridAndARing) {
  List l;
  Square(&l.list, 0, 0, 4, 4, 2.5);
  Quads all(GeoLoopGenQuadsData(&l.list, 8, 8, 0));
  ASSERT_NE(all.d, nullptr);
  // The border vertices lie on the square's edges: every face is kept.
  EXPECT_EQ(all.d->faces.count, 64u);
  double area = 0;
  for (uint32_t i = 0; i < all.d->faces.count; i++)
    area += QuadArea(static_cast<GeoQuadFace *>(all.d->faces.elements[i]));
  EXPECT_NEAR(area, 16, 1e-5);
  for (uint32_t i = 0; i < all.d->vertices.count; i++) {
    GeoQuadVertex *v = static_cast<GeoQuadVertex *>(all.d->vertices.elements[i]);
    EXPECT_DOUBLE_EQ(v->state, 2.5);  // world z: the loop's plane
    // Flatten writes faces and edges as vertex indices, which identifies them only while each
    // index equals the vertex's position in the array.
    EXPECT_EQ(v->index, (int32_t)i);
  }

  List ring;
  Square(&ring.list, 0, 0, 10, 10);
  // The sides at 3.2, 3.3, 6.8 and 6.7 miss the lines of a 0.5 grid, so the fill cannot match the
  // hole by leaving out whole cells: its vertices have to move onto the edges.
  GeoLoop *hole = Square(&ring.list, 3.2, 3.3, 6.8, 6.7);
  GeoLoopReverse(hole);
  Quads r(GeoLoopGenQuadsData(&ring.list, 20, 20, 0));
  ASSERT_NE(r.d, nullptr);
  double ringArea = 0;
  for (uint32_t i = 0; i < r.d->faces.count; i++) {
    GeoQuadFace *f = static_cast<GeoQuadFace *>(r.d->faces.elements[i]);
    double cx = 0, cy = 0;
    for (int c = 0; c < 4; c++) {
      cx += f->v[c]->x / 4;
      cy += f->v[c]->y / 4;
    }
    EXPECT_FALSE(cx > 3.2 && cx < 6.8 && cy > 3.3 && cy < 6.7) << cx << " " << cy;
    ringArea += QuadArea(f);
  }
  // The expected area is 100 - 12.24 = 87.76, with 1% allowed either way.
  EXPECT_NEAR(ringArea, 100 - 3.6 * 3.4, 0.01 * (100 - 3.6 * 3.4));
}

TEST(GeoLoopGenQuadsData, AGlyphWithAHoleMatchesShapely) {
  List l;
  Glyph(&l.list);
  Quads q(GeoLoopGenQuadsData(&l.list, 64, 64, 0));
  ASSERT_NE(q.d, nullptr);
  ASSERT_GT(q.d->faces.count, 1000u);
  double area = 0;
  for (uint32_t i = 0; i < q.d->faces.count; i++)
    area += QuadArea(static_cast<GeoQuadFace *>(q.d->faces.elements[i]));

  // 2000 points per span bring the polygon given to Shapely so close to the curves that the 1%
  // area tolerance is left to the quads.
  std::vector<std::vector<double>> loops = Sampled(&l.list, 2000);
  std::string in;
  // Each block is a count of pairs followed by the pairs. The script reads outline, hole and
  // vertices in that order, which holds because Glyph adds the outline first.
  for (auto &p : loops) {
    double n = p.size() / 2;
    AppendNumbers(&in, &n, 1);
    AppendNumbers(&in, p.data(), p.size());
  }
  std::vector<double> verts;
  for (uint32_t i = 0; i < q.d->vertices.count; i++) {
    GeoQuadVertex *v = static_cast<GeoQuadVertex *>(q.d->vertices.elements[i]);
    verts.push_back(v->x);
    verts.push_back(v->y);
  }
  double nv = verts.size() / 2;
  AppendNumbers(&in, &nv, 1);
  AppendNumbers(&in, verts.data(), verts.size());
  std::vector<double> r = RunPythonOracle(R"(
import sys
import numpy as np
from shapely.geometry import Polygon, Point
from shapely.prepared import prep
t = sys.stdin.read().split(); pos = 0
def block():
    global pos
    n = int(float(t[pos])); pos += 1
    a = np.array(t[pos:pos + 2 * n], dtype=float).reshape(-1, 2); pos += 2 * n
    return a
outer = block(); hole = block(); verts = block()
region = Polygon(outer, [hole])
grown = prep(region.buffer(1e-6 * 10))
print(region.area)
print(sum(1 for v in verts if not grown.covers(Point(v[0], v[1]))))
)", in);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_NEAR(area, r[0], 0.01 * r[0]);
  // The region is grown by 1e-5 before the test, so that vertices lying on the outline are not
  // counted as outside through rounding.
  EXPECT_EQ(r[1], 0) << "vertices outside the grown outline";
}

// The full result as numbers, for comparisons.
std::vector<double> Flatten(const GeoLoopQuadsData *d) {
  std::vector<double> out;
  for (uint32_t i = 0; i < d->vertices.count; i++) {
    const GeoQuadVertex *v = static_cast<const GeoQuadVertex *>(d->vertices.elements[i]);
    out.insert(out.end(), {v->x, v->y, v->state, v->spanParam, (double)v->boundary,
                           v->span ? (double)v->span->index : -1.0});
  }
  for (uint32_t i = 0; i < d->faces.count; i++) {
    const GeoQuadFace *f = static_cast<const GeoQuadFace *>(d->faces.elements[i]);
    for (int c = 0; c < 4; c++) out.push_back(f->v[c]->index);
    out.push_back(f->outside);
  }
  for (uint32_t i = 0; i < d->edges.count; i++) {
    const GeoQuadEdge *e = static_cast<const GeoQuadEdge *>(d->edges.elements[i]);
    out.push_back(e->v[0]->index);
    out.push_back(e->v[1]->index);
  }
  return out;
}

TEST(GeoLoopGenQuadsData, TheSameResultOnOneAndEightThreads) {
  List l;
  Glyph(&l.list);
  for (int32_t flags : {0, GEOQUADS_RESHAPE, GEOQUADS_KEEP_ALL | GEOQUADS_NO_CORNER_SNAP}) {
    GeoQuadsSetTestThreads(1);
    Quads one(GeoLoopGenQuadsData(&l.list, 48, 40, flags));
    GeoQuadsSetTestThreads(8);
    Quads eight(GeoLoopGenQuadsData(&l.list, 48, 40, flags));
    // A second fill on eight threads shows a result that depends on scheduling, even where the
    // first happened to equal the single-threaded one.
    Quads again(GeoLoopGenQuadsData(&l.list, 48, 40, flags));
    // Set back before the ASSERT, which returns on failure and would leave eight threads in force
    // for later tests.
    GeoQuadsSetTestThreads(0);
    ASSERT_TRUE(one.d && eight.d && again.d);
    EXPECT_EQ(Flatten(one.d), Flatten(eight.d)) << flags;
    EXPECT_EQ(Flatten(eight.d), Flatten(again.d)) << flags;
  }
}

TEST(GeoLoopGenQuadsData, BoundaryVerticesFollowTheLoops) {
  List l;
  Glyph(&l.list);
  Quads q(GeoLoopGenQuadsData(&l.list, 32, 32, 0));
  ASSERT_NE(q.d, nullptr);
  int onBoundary = 0;
  for (uint32_t i = 0; i < q.d->vertices.count; i++) {
    GeoQuadVertex *v = static_cast<GeoQuadVertex *>(q.d->vertices.elements[i]);
    EXPECT_EQ(v->state, 0);  // world z
    if (v->boundary) {
      onBoundary++;
      ASSERT_NE(v->span, nullptr);
      EXPECT_GE(v->spanParam, 0);
      EXPECT_LE(v->spanParam, 1);
    }
  }
  EXPECT_GT(onBoundary, 50);
  ASSERT_GT(q.d->edges.count, 50u);
  // Consecutive edges share a vertex, and follow each loop's node order.
  for (uint32_t i = 0; i + 1 < q.d->edges.count; i++) {
    GeoQuadEdge *a = static_cast<GeoQuadEdge *>(q.d->edges.elements[i]);
    GeoQuadEdge *b = static_cast<GeoQuadEdge *>(q.d->edges.elements[i + 1]);
    // Edges of all loops share one array, so neighbours may belong to different loops; such a pair
    // says nothing about order and is skipped.
    if (a->v[1]->span->loop != b->v[0]->span->loop) continue;
    if (a->v[1] != b->v[0]) continue;  // the closing edge of a loop
    // Along a loop the start of an edge must not sort after its end. The closing edge breaks this
    // by nature, which is why it was skipped above.
    EXPECT_LE(GeoQuadVertexCompare(a->v[0], a->v[1]), 0);
    EXPECT_EQ(a->v[0]->span->loop, a->v[1]->span->loop);
  }
}

// Hands the result straight to the free call, null included, so whatever stays allocated after a
// failed run was left by the fill itself.
void FillOp(void *list) {
  GeoLoopFreeQuadsData(GeoLoopGenQuadsData(static_cast<EList *>(list), 12, 12, GEOQUADS_RESHAPE));
}

TEST(GeoLoopGenQuadsData, AllocationFailuresGiveNullAndFreeEverything) {
  List l;
  Glyph(&l.list);
  GeoLoopListValidate(&l.list);
  // The worker threads' group is kept between fills: made once before the
  // sweep, it is not counted against a run.
  FillOp(&l.list);
  int64_t budget = 0;
  for (; budget < 20000; budget++) {
    FaultRun run = RunWithAllocationBudget(FillOp, &l.list, budget);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.counts.liveBytes, 0) << budget;
    if (run.counts.injected == 0) break;
    // Budgets 0 to 41 are tried one by one; from there this and the loop's own increment make
    // steps of 38, so 41 is followed by 79 and 117. The break comes first, so the final budget is
    // that of the run that went through.
    if (budget > 40) budget += 37;  // the long tail of vertex allocations: sample it
  }
  EXPECT_LT(budget, 20000);
}

}  // namespace
