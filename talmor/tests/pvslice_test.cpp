// The polygon slice and its line knife: random lines cut an L-shaped
// polygon, a convex octagon and a notched 40-gon, and the pieces match
// shapely's split by the same line (count, areas, union); the knife's edge
// cases (through two corners, an end inside and its reuse, the notch pair,
// cut edges switched off, a miss).
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include <brevik/axistest.h>
#include <brevik/ckpt.h>
#include <talmor/pvedit.h>
#include <talmor/pvtools.h>

#include "../../pvmath/pvint.h"
#include "faultinject.h"
#include "meshtest.h"
#include "pyoracle.h"

namespace {

::testing::Environment *const gEnv =
    AddStartedEnvironment(StartMeshGeometryUnits, StopMeshGeometryUnits, true);

// One polygon of (x, y) points at z = 0 in a mesh of its own, and a slice.
struct Sliced {
  Mesh *mesh = MeshCreate();
  PolySlice *slice = SliceCreate();
  Polygon *polygon = nullptr;
  std::vector<Vertex *> points;
  explicit Sliced(const std::vector<double> &xy) {
    for (size_t i = 0; i + 1 < xy.size(); i += 2) {
      double p[3] = {xy[i], xy[i + 1], 0};
      points.push_back(MeshNewVertex(mesh, p));
    }
    polygon = MeshNewPolygon(mesh, Face(), (uint32_t)points.size(), points.data(), 0);
  }
  ~Sliced() {
    SliceDestroy(slice);
    MeshDestroy(mesh);
  }
  void Start() { SliceStart(slice, mesh, mesh, polygon, 1); }
  void Knife(double ax, double ay, double bx, double by) {
    Vector a = {ax, ay, 0}, b = {bx, by, 0};
    SliceKnifeByLine(slice, &a, &b);
  }
  bool Alive(Polygon *p) {
    std::vector<Polygon *> live = LivePolygons(mesh);
    return std::find(live.begin(), live.end(), p) != live.end();
  }
  void AppendPieces(std::string *text) {
    std::vector<Polygon *> live = LivePolygons(mesh);
    *text += std::to_string(live.size()) + "\n";
    for (Polygon *p : live) {
      *text += std::to_string(p->vertexCount);
      for (int k = 0; k < p->vertexCount; k++) {
        float f[3];
        MeshVertexPosF(mesh, p->vertices[k], f);
        double xy[2] = {f[0], f[1]};
        PutNumbers(text, xy, 2);
      }
      *text += "\n";
    }
  }
};

// A regular n-gon of radius r whose points i with i % 10 in {0, 3, 6} are
// pulled in to r * notch (notch 1: none).
std::vector<double> Ring(int n, double r, double notch) {
  std::vector<double> xy;
  for (int i = 0; i < n; i++) {
    double a = 2 * M_PI * i / n, rr = i % 10 % 3 == 0 && i % 10 < 9 ? r * notch : r;
    xy.push_back(rr * cos(a));
    xy.push_back(rr * sin(a));
  }
  return xy;
}

// Per case: the ring, the line, our pieces.  Prints per case: shapely's
// piece count, ours, shapely's sorted areas, ours, and the area of the
// symmetric difference between the union of our pieces and the ring.
const char *const kSplitOracle = R"(
import sys
from shapely.geometry import Polygon, LineString
from shapely.ops import split, unary_union
lines = [l for l in sys.stdin.read().split('\n') if l.strip()]
def pts(line):
    f = [float(x) for x in line.split()]
    n = int(f[0])
    return [(f[1 + 2 * k], f[2 + 2 * k]) for k in range(n)]
out = []
i = 0
while i < len(lines):
    ring = Polygon(pts(lines[i]))
    f = [float(x) for x in lines[i + 1].split()]
    knife = LineString([(f[0], f[1]), (f[2], f[3])])
    m = int(lines[i + 2])
    ours = [Polygon(pts(lines[i + 3 + k])) for k in range(m)]
    i += 3 + m
    want = sorted(g.area for g in split(ring, knife).geoms)
    have = sorted(abs(p.area) for p in ours)
    out += [len(want), len(have)] + want + have
    out.append(unary_union([p.buffer(0) for p in ours]).symmetric_difference(ring).area)
print(' '.join('%.17g' % x for x in out))
)";

// One knife line per case across its outline, checked against shapely's
// split: the cut polygon is gone exactly when pieces were made, and the cut
// count is the number of pieces less one.  The number of cases that cut.
int ExpectSplitsAsShapely(const std::vector<std::vector<double>> &shapes,
                          const std::vector<size_t> &shapeOf,
                          const std::vector<std::vector<double>> &lines) {
  std::string input;
  std::vector<uint32_t> cuts;
  std::vector<bool> kept;
  for (size_t c = 0; c < lines.size(); c++) {
    const std::vector<double> &shape = shapes[shapeOf[c]];
    const std::vector<double> &line = lines[c];
    Sliced t(shape);
    t.Start();
    t.Knife(line[0], line[1], line[2], line[3]);
    cuts.push_back(SliceDone(t.slice));
    kept.push_back(t.Alive(t.polygon));
    input += std::to_string(shape.size() / 2);
    PutNumbers(&input, shape.data(), shape.size());
    input += "\n";
    PutNumbers(&input, line.data(), 4);
    input += "\n";
    t.AppendPieces(&input);
  }
  std::vector<double> got = RunPythonOracle(kSplitOracle, input);
  size_t at = 0;
  int cutCases = 0;
  for (size_t c = 0; c < cuts.size(); c++) {
    if (at + 1 >= got.size()) {
      ADD_FAILURE() << "oracle output ends at case " << c;
      break;
    }
    size_t nw = (size_t)got[at], nh = (size_t)got[at + 1];
    EXPECT_EQ(nh, nw) << "case " << c;
    if (at + 3 + nw + nh > got.size()) {
      ADD_FAILURE() << "oracle output ends at case " << c;
      break;
    }
    for (size_t k = 0; k < nw && k < nh; k++)
      EXPECT_NEAR(got[at + 2 + nw + k], got[at + 2 + k], 1e-5 * (1 + got[at + 2 + k]))
          << "case " << c << " piece " << k;
    EXPECT_LT(got[at + 2 + nw + nh], 1e-5) << "case " << c;
    EXPECT_EQ(cuts[c] + 1, nw) << "case " << c;
    EXPECT_EQ(kept[c], cuts[c] == 0) << "case " << c;
    cutCases += cuts[c] > 0;
    at += 3 + nw + nh;
  }
  return cutCases;
}

// Random lines across three outlines.
TEST(SliceKnife, RandomLinesSplitAsShapelySplits) {
  const std::vector<std::vector<double>> shapes = {
      {0, 0, 4, 0, 4, 1, 1, 1, 1, 3, 0, 3},  // L
      Ring(8, 2, 1),                         // octagon
      Ring(40, 5, 0.55),                     // twelve notches
  };
  uint32_t state = 99;
  auto rnd = [&] {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) / double(1 << 24);
  };
  std::vector<size_t> shapeOf;
  std::vector<std::vector<double>> lines;
  for (size_t s = 0; s < shapes.size(); s++) {
    double lo[2] = {1e9, 1e9}, hi[2] = {-1e9, -1e9};
    for (size_t i = 0; i < shapes[s].size(); i += 2)
      for (int c = 0; c < 2; c++)
        lo[c] = std::min(lo[c], shapes[s][i + c]), hi[c] = std::max(hi[c], shapes[s][i + c]);
    for (int k = 0; k < 100; k++) {
      double px = lo[0] + rnd() * (hi[0] - lo[0]), py = lo[1] + rnd() * (hi[1] - lo[1]);
      double a = rnd() * M_PI, dx = 30 * cos(a), dy = 30 * sin(a);
      shapeOf.push_back(s);
      lines.push_back({px - dx, py - dy, px + dx, py + dy});
    }
  }
  EXPECT_GT(ExpectSplitsAsShapely(shapes, shapeOf, lines), 150);
}

// Lines that meet the outline at its corners or run along its edges: through
// the L's inner corner, along an edge from outside to outside, along an
// edge and on across the inside, and through a corner only touching it.
TEST(SliceKnife, LinesThroughCornersAndAlongEdgesSplitAsShapely) {
  const std::vector<std::vector<double>> shapes = {
      {0, 0, 4, 0, 4, 1, 1, 1, 1, 3, 0, 3},                // L
      {0, 0, 2, 0, 2, 2, 0, 2},                            // square
      {0, 0, 3, 0, 3, 3, 2, 3, 2, 1, 1, 1, 1, 3, 0, 3},    // U
  };
  const struct {
    size_t shape;
    double line[4];
  } cases[] = {
      {0, {-1, 1, 5, 1}},      // along the L's inner edge and across its foot
      {0, {1, -1, 1, 4}},      // along the L's inner upright and across its foot
      {0, {-1, -1, 3, 3}},     // from corner (0, 0) through the inner corner (1, 1)
      {0, {0, 4, 4, 0}},       // through (1, 3) and (4, 0), across the inner corner
      {1, {-1, 0, 3, 0}},      // along the square's bottom: no piece
      {1, {-1, 3, 3, -1}},     // the other diagonal
      {1, {1, -1, 1, 3}},      // down the middle
      {1, {-1, 1, 1, 3}},      // touches the corner (0, 2) only
      {1, {1, 3, 3, 1}},       // touches the corner (2, 2) only
      {2, {-1, 1, 4, 1}},      // along the notch's floor
      {2, {-1, 3, 4, 3}},      // along both tops of the U
      {2, {1, -1, 1, 4}},      // along the notch's left wall
      {2, {-1, -1, 4, 4}},     // the diagonal through the corners (0, 0), (1, 1) and (3, 3)
  };
  std::vector<size_t> shapeOf;
  std::vector<std::vector<double>> lines;
  for (const auto &c : cases) {
    shapeOf.push_back(c.shape);
    lines.emplace_back(c.line, c.line + 4);
  }
  ExpectSplitsAsShapely(shapes, shapeOf, lines);
}

// The knife's edge cases on a unit square and a notched outline.
TEST(SliceKnife, EdgeCases) {
  const std::vector<double> square = {0, 0, 2, 0, 2, 2, 0, 2};
  {
    SCOPED_TRACE("through two corners: the diagonal, no new point");
    Sliced t(square);
    t.Start();
    t.Knife(-1, -1, 3, 3);
    EXPECT_EQ(MeshNumVrts(t.mesh), 4u);
    EXPECT_EQ(EListCount(SliceNewEdgeList(t.slice)), 1);
    EXPECT_EQ(SliceDone(t.slice), 1u);
    std::vector<Polygon *> live = LivePolygons(t.mesh);
    ASSERT_EQ(live.size(), 2u);
    for (Polygon *p : live)
      EXPECT_EQ(p->vertexCount, 3);
  }
  {
    SCOPED_TRACE("an end inside: one inner point, found again by the same end");
    Sliced t(square);
    t.Start();
    t.Knife(-1, 1, 1, 1.5);
    EXPECT_EQ(MeshNumVrts(t.mesh), 6u);  // the crossing and the inner point
    t.Knife(-1, 1, 1, 1.5);
    EXPECT_EQ(MeshNumVrts(t.mesh), 6u);
    SliceAbort(t.slice);
    EXPECT_TRUE(t.Alive(t.polygon));
    EXPECT_EQ(MeshNumVrts(t.mesh), 6u);  // made points stay after an abort
  }
  {
    SCOPED_TRACE("an end within tolerance of a corner reuses it");
    Sliced t(square);
    t.Start();
    t.Knife(-1, 0.5, 2, 2);
    EXPECT_EQ(MeshNumVrts(t.mesh), 5u);
    EXPECT_EQ(SliceDone(t.slice), 1u);
  }
  {
    SCOPED_TRACE("a notch: four crossings, two cuts, three pieces");
    Sliced t({0, 0, 3, 0, 3, 3, 2, 3, 2, 1, 1, 1, 1, 3, 0, 3});
    t.Start();
    t.Knife(-1, 2, 4, 2);
    EXPECT_EQ(SliceDone(t.slice), 2u);
    EXPECT_EQ(LivePolygons(t.mesh).size(), 3u);
  }
  {
    SCOPED_TRACE("no cut edges: points inserted, nothing rebuilt");
    Sliced t(square);
    SliceSetNoCrossEdges(t.slice, 1);
    t.Start();
    t.Knife(-1, 1, 3, 1);
    EXPECT_EQ(MeshNumVrts(t.mesh), 6u);
    EXPECT_EQ(SliceDone(t.slice), 0u);
    EXPECT_TRUE(t.Alive(t.polygon));
  }
  {
    SCOPED_TRACE("a miss and an immediate done change nothing");
    Sliced t(square);
    t.Start();
    t.Knife(3, 3, 4, 5);
    EXPECT_EQ(SliceDone(t.slice), 0u);
    EXPECT_TRUE(t.Alive(t.polygon));
    EXPECT_EQ(MeshNumVrts(t.mesh), 4u);
    EXPECT_EQ(MeshNumPols(t.mesh), 1u);
  }
}

// The pieces' texture values: a square whose "uv" is (x + y, 2y) at its
// corners, cut by lines that leave pieces of three, four and five points;
// the map is affine in the position, so every corner of every piece must
// read (x + y, 2y) at its own place, the new points' corners included.
TEST(SliceKnife, PiecesReadTheirMapAtTheirOwnPlace) {
  const double lines[][4] = {{1, -1, 1, 3}, {-1, 0.5, 3, 1.5}, {-0.5, 1, 1, 2.5}, {0.5, -1, 1.5, 3}};
  for (const auto &l : lines) {
    SCOPED_TRACE(l[0] + 10 * l[1]);
    Sliced t({0, 0, 2, 0, 2, 2, 0, 2});
    VMap *uv = VMapFindPublic(t.mesh, VMAP_TXUV, "uv", 1);
    for (Vertex *v : t.points) {
      float p[3];
      MeshVertexPosF(t.mesh, v, p);
      float value[2] = {p[0] + p[1], 2 * p[1]};
      VMapSet(uv, v, value);
    }
    t.Start();
    t.Knife(l[0], l[1], l[2], l[3]);
    EXPECT_EQ(SliceDone(t.slice), 1u);
    std::vector<Polygon *> live = LivePolygons(t.mesh);
    EXPECT_EQ(live.size(), 2u);
    for (Polygon *q : live)
      for (int k = 0; k < q->vertexCount; k++) {
        float p[3];
        MeshVertexPosF(t.mesh, q->vertices[k], p);
        const float *value = VMapEval(uv, q->vertices[k], q);
        ASSERT_NE(value, nullptr);
        EXPECT_NEAR(value[0], p[0] + p[1], 1e-5) << q->vertexCount << " points, corner " << k;
        EXPECT_NEAR(value[1], 2 * p[1], 1e-5) << q->vertexCount << " points, corner " << k;
      }
  }
}

// Knife points: on edges in either direction, on a vertex, and alone.
TEST(SliceKnife, KnifePointsOnEdgesAndVertices) {
  const std::vector<double> square = {0, 0, 2, 0, 2, 2, 0, 2};
  auto area = [](Mesh *m, Polygon *p) {
    double a = 0;
    for (int k = 0; k < p->vertexCount; k++) {
      float u[3], w[3];
      MeshVertexPosF(m, p->vertices[k], u);
      MeshVertexPosF(m, p->vertices[(k + 1) % p->vertexCount], w);
      a += 0.5 * (u[0] * w[1] - w[0] * u[1]);
    }
    return fabs(a);
  };
  auto at = [](Mesh *m, double x, double y) {
    double p[3] = {x, y, 0};
    return MeshNewVertex(m, p);
  };
  {
    SCOPED_TRACE("two edge points, the second given against its edge's direction");
    Sliced t(square);
    std::vector<Vertex *> &v = t.points;
    SliceKnifePoint a = {t.mesh, v[0], v[1], 0, at(t.mesh, 1, 0), 0.5};
    SliceKnifePoint b = {t.mesh, v[3], v[2], 0, at(t.mesh, 1.5, 2), 0.75};
    t.Start();
    SliceKnifePols(t.slice, &a, &b);
    EXPECT_EQ(SliceDone(t.slice), 1u);
    std::vector<double> areas;
    for (Polygon *p : LivePolygons(t.mesh))
      areas.push_back(area(t.mesh, p));
    std::sort(areas.begin(), areas.end());
    ASSERT_EQ(areas.size(), 2u);
    EXPECT_NEAR(areas[0], 1.5, 1e-6);
    EXPECT_NEAR(areas[1], 2.5, 1e-6);
  }
  {
    SCOPED_TRACE("an edge point to a corner: the triangle cut off");
    Sliced t(square);
    std::vector<Vertex *> &v = t.points;
    SliceKnifePoint a = {t.mesh, v[0], v[1], 0, at(t.mesh, 1, 0), 0.5};
    SliceKnifePoint b = {t.mesh, nullptr, nullptr, 1, v[2], 0};
    t.Start();
    SliceKnifePols(t.slice, &a, &b);
    EXPECT_EQ(SliceDone(t.slice), 1u);
    std::vector<double> areas;
    for (Polygon *p : LivePolygons(t.mesh))
      areas.push_back(area(t.mesh, p));
    std::sort(areas.begin(), areas.end());
    ASSERT_EQ(areas.size(), 2u);
    EXPECT_NEAR(areas[0], 1, 1e-6);
    EXPECT_NEAR(areas[1], 3, 1e-6);
  }
  {
    SCOPED_TRACE("a lone point at t = 0 finds the edge's first corner and counts a cut");
    Sliced t(square);
    SliceKnifePoint a = {t.mesh, t.points[1], t.points[2], 0, t.points[1], 0};
    t.Start();
    SliceKnifeEdges(t.slice, &a);
    EXPECT_EQ(MeshNumVrts(t.mesh), 4u);
    EXPECT_EQ(SliceDone(t.slice), 1u);
  }
  {
    SCOPED_TRACE("a lone point inside an edge becomes a fifth corner");
    Sliced t(square);
    SliceKnifePoint a = {t.mesh, t.points[1], t.points[2], 0, at(t.mesh, 2, 0.5), 0.25};
    t.Start();
    SliceKnifeEdges(t.slice, &a);
    EXPECT_EQ(SliceDone(t.slice), 1u);
    std::vector<Polygon *> live = LivePolygons(t.mesh);
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0]->vertexCount, 5);
    EXPECT_NEAR(area(t.mesh, live[0]), 4, 1e-6);
  }
}

}  // namespace
