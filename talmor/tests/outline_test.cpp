// The outline triangulator of the text and curve-fill types: outlines with
// holes and islands, joined by components or by nested loops, checked by
// shapely (triangle area against the even-odd area, the triangles' union
// against the outline, centroids inside) with mapbox-earcut's area as a
// second opinion; and the walk's own cases: an empty list, one triangle,
// one bridge for a ring and for two components, collinear faces,
// top-level loops never bridged.
#include <gtest/gtest.h>

#include <math.h>

#include <random>
#include <string>
#include <vector>

#include <brevik/umath.h>

#include <brevik/axistest.h>
#include <talmor/pvtools.h>

#include "faultinject.h"
#include "talmor/poly.h"
#include "../../pvmath/pvint.h"
#include "meshtest.h"
#include "pyoracle.h"

namespace {

struct Pt {
  uint32_t index;  // OutlinePointHead
  double u, v;
};

typedef std::vector<std::pair<double, double>> Ring;

double SignedArea(const Ring &r) {
  double a = 0;
  for (size_t i = 0; i < r.size(); i++) {
    const auto &p = r[i], &q = r[(i + 1) % r.size()];
    a += p.first * q.second - q.first * p.second;
  }
  return a / 2;
}

// One call of the triangulator over rings; hole rings (by the caller's
// nesting) run counter-clockwise, the others clockwise.
struct Outline {
  std::vector<Pt> points;
  std::vector<std::vector<uint32_t>> rings;
  std::vector<OutlineLoop> loops;
  std::vector<uint32_t> tris;
  OutlineContext ctx{};
  AxisTest axis{};
  Ord loopOrd{};

  static void Coords(void *user, const void *point, double out[3]) {
    const Pt *p = (const Pt *)point;
    out[0] = p->u, out[1] = p->v, out[2] = 0;
  }
  static void Emit(void *user, uint32_t a, uint32_t b, uint32_t c) {
    std::vector<uint32_t> &t = ((Outline *)user)->tris;
    t.insert(t.end(), {a, b, c});
  }

  // rings with their enclosing ring (-1 none); holes are those at odd depth.
  Outline(const std::vector<Ring> &in, const std::vector<int> &enclosing, bool loopMode) {
    size_t total = 0;
    for (const Ring &r : in)
      total += r.size();
    points.reserve(total);
    for (const Ring &r : in) {
      rings.emplace_back();
      for (const auto &p : r) {
        rings.back().push_back((uint32_t)points.size());
        points.push_back({(uint32_t)points.size(), p.first, p.second});
      }
    }
    EdgeInitList(&ctx.edges);
    ctx.coords = Coords, ctx.emit = Emit, ctx.user = this, ctx.loopMode = loopMode;
    ctx.failHeader = "-- triangulation failed: axis %d flags [%x]\n";
    double z[3] = {0, 0, 1};
    AxisTestSetFromVector(&axis, z);
    loops.resize(in.size());
    for (size_t k = 0; k < in.size(); k++) {
      int depth = 0;
      for (int e = enclosing.empty() ? -1 : enclosing[k]; e >= 0; e = enclosing[e])
        depth++;
      bool cw = SignedArea(in[k]) < 0, wantCw = depth % 2 == 0;
      const std::vector<uint32_t> &ring = rings[k];
      size_t n = ring.size();
      OutlineLoop &l = loops[k];
      l.bounds[0] = l.bounds[1] = 1e30f, l.bounds[3] = l.bounds[4] = -1e30f;
      for (size_t i = 0; i < n; i++) {
        Pt *a = &points[ring[i]], *b = &points[ring[(i + 1) % n]];
        if (cw == wantCw)
          EdgeCreate(&ctx.edges, nullptr, (Vertex *)a, (Vertex *)b, EDGE_FORWARD);
        else
          EdgeCreate(&ctx.edges, nullptr, (Vertex *)a, (Vertex *)b, EDGE_BACKWARD);
        OrdAppend(&l.points, a);
        l.bounds[0] = fminf(l.bounds[0], (float)a->u), l.bounds[1] = fminf(l.bounds[1], (float)a->v);
        l.bounds[3] = fmaxf(l.bounds[3], (float)a->u), l.bounds[4] = fmaxf(l.bounds[4], (float)a->v);
      }
      l.enclosing = enclosing.empty() || enclosing[k] < 0 ? nullptr : &loops[enclosing[k]];
    }
    for (OutlineLoop &l : loops)
      OrdAppend(&loopOrd, &l);
    ctx.loops = &loopOrd;
  }
  ~Outline() {
    EdgeFreeList(&ctx.edges);
    OutlineFreeArrays(&ctx);
    for (OutlineLoop &l : loops)
      OrdFree(&l.points);
    OrdFree(&loopOrd);
  }
  int32_t Run() { return OutlineTriangulate(&ctx, &axis, 1e-10); }
  int Bridges() {
    int n = 0;
    for (Edge *e = PVEdgeFirst(&ctx.edges); e; e = PVEdgeNext(e))
      n += (e->state & OUTLINE_BRIDGE) != 0;
    return n;
  }
  double TriangleArea(size_t t) const {
    const Pt &a = points[tris[3 * t]], &b = points[tris[3 * t + 1]], &c = points[tris[3 * t + 2]];
    return ((b.u - a.u) * (c.v - a.v) - (c.u - a.u) * (b.v - a.v)) / 2;
  }
};

Ring Circle(int n, double cx, double cy, double r, double jitter, std::mt19937 *rng) {
  std::uniform_real_distribution<double> j(-jitter, jitter);
  Ring ring;
  for (int i = 0; i < n; i++) {
    double a = 2 * M_PI * i / n, rr = r * (1 + (rng ? j(*rng) : 0));
    ring.push_back({cx + rr * cos(a), cy + rr * sin(a)});
  }
  return ring;
}

Ring Box(double x0, double y0, double x1, double y1) {
  return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
}

// Per case: "rings" then each ring's points, then the triangles; prints the
// even-odd area, earcut's area over the same rings, the area of the union of
// the triangles, the area of its symmetric difference with the outline and
// the number of centroids outside.
const char *kOracle = R"(
import sys
import numpy as np
from shapely.geometry import Polygon
from shapely.ops import unary_union
import mapbox_earcut as earcut
tok = sys.stdin.read().split()
pos = 0
def take():
    global pos
    pos += 1
    return tok[pos - 1]
ncases = int(take())
for _ in range(ncases):
    nr = int(take())
    rings = []
    for _ in range(nr):
        n = int(take())
        rings.append([(float(take()), float(take())) for _ in range(n)])
    nt = int(take())
    tris = [[(float(take()), float(take())) for _ in range(3)] for _ in range(nt)]
    shape = Polygon(rings[0]).buffer(0)
    for r in rings[1:]:
        shape = shape.symmetric_difference(Polygon(r).buffer(0))
    # earcut: each top-level outline with its holes; islands are outlines again
    polys = list(shape.geoms) if shape.geom_type == 'MultiPolygon' else [shape]
    ea = 0.0
    for p in polys:
        verts = [np.array(p.exterior.coords[:-1])] + [np.array(i.coords[:-1]) for i in p.interiors]
        ends = np.cumsum([len(v) for v in verts]).astype(np.uint32)
        allv = np.vstack(verts)
        idx = earcut.triangulate_float64(allv, ends).reshape(-1, 3)
        for a, b, c in idx:
            ea += abs(np.cross(allv[b] - allv[a], allv[c] - allv[a])) / 2
    tp = [Polygon(t) for t in tris if Polygon(t).area > 0]
    u = unary_union(tp)
    outside = sum(1 for t in tris if Polygon(t).area > 1e-12 and
                  not shape.buffer(1e-9).contains(Polygon(t).centroid))
    print(shape.area, ea, u.area, u.symmetric_difference(shape).area, outside)
)";

struct OracleCase {
  const char *what;
  std::vector<Ring> rings;
  std::vector<int> enclosing;
  bool loopMode;
};

TEST(OutlineTriangulate, FillsOutlinesAsShapelySees) {
  std::mt19937 rng(138);
  std::vector<OracleCase> cases = {
      {"square", {Box(0, 0, 1, 1)}, {-1}, false},
      {"comb", {{{0, 0}, {5, 0}, {5, 3}, {4, 3}, {4, 1}, {3, 1}, {3, 3}, {2, 3}, {2, 1}, {1, 1}, {1, 3}, {0, 3}}},
       {-1}, false},
      {"ring (o)", {Circle(24, 0, 0, 2, 0, nullptr), Circle(16, 0.1, 0, 1, 0, nullptr)}, {-1, 0}, false},
      {"stem and dot (i)", {Box(0, 0, 1, 5), Box(0, 6, 1, 7)}, {-1, -1}, false},
      {"two holes", {Box(0, 0, 10, 4), Box(1, 1, 3, 3), Box(6, 1, 9, 3)}, {-1, 0, 0}, false},
      {"jagged star", {Circle(40, 0, 0, 3, 0.45, &rng)}, {-1}, false},
      {"nested loops",
       {Circle(30, 0, 0, 10, 0.1, &rng), Circle(20, 0.5, 0, 6, 0.1, &rng), Circle(12, 0.5, 0.3, 2, 0.1, &rng),
        Circle(10, 25, 0, 3, 0.2, &rng)},
       {-1, 0, 1, -1}, true},
      {"outline with two holes (loops)",
       {Box(0, 0, 10, 4), Circle(9, 2, 2, 1, 0.2, &rng), Circle(11, 7, 2, 1.2, 0.2, &rng)}, {-1, 0, 0}, true},
  };
  for (int k = 0; k < 6; k++)  // random nested outlines
    cases.push_back({"random nested",
                     {Circle(20 + k, 0, 0, 10, 0.15, &rng), Circle(14, 0.3 * k, 0, 5, 0.15, &rng),
                      Circle(8, 0.3 * k, 0, 2, 0.15, &rng), Circle(9 + k, 30, 5, 4, 0.3, &rng)},
                     {-1, 0, 1, -1}, true});
  std::string input = std::to_string(cases.size()) + "\n";
  std::vector<double> sums;
  for (const OracleCase &c : cases) {
    SCOPED_TRACE(c.what);
    Outline o(c.rings, c.enclosing, c.loopMode);
    EXPECT_EQ(o.Run(), 1);
    double sum = 0;
    for (size_t t = 0; t < o.tris.size() / 3; t++) {
      EXPECT_LE(o.TriangleArea(t), 1e-12) << "triangle " << t << " runs clockwise";
      sum -= o.TriangleArea(t);
    }
    sums.push_back(sum);
    input += std::to_string(c.rings.size()) + "\n";
    for (const Ring &r : c.rings) {
      input += std::to_string(r.size());
      for (const auto &p : r) {
        double uv[2] = {p.first, p.second};
        PutNumbers(&input, uv, 2);
      }
      input += "\n";
    }
    input += std::to_string(o.tris.size() / 3);
    for (uint32_t i : o.tris) {
      double uv[2] = {o.points[i].u, o.points[i].v};
      PutNumbers(&input, uv, 2);
    }
    input += "\n";
  }
  std::vector<double> r = RunPythonOracle(kOracle, input);
  ASSERT_EQ(r.size(), 5 * cases.size());
  for (size_t k = 0; k < cases.size(); k++) {
    SCOPED_TRACE(cases[k].what);
    double area = r[5 * k];
    EXPECT_NEAR(sums[k], area, 1e-9 * area);
    EXPECT_NEAR(r[5 * k + 1], area, 1e-9 * area) << "earcut agrees";
    EXPECT_NEAR(r[5 * k + 2], area, 1e-9 * area) << "triangles do not overlap";
    EXPECT_LT(r[5 * k + 3], 1e-9 * area) << "union equals the outline";
    EXPECT_EQ(r[5 * k + 4], 0) << "centroids outside";
  }
}

TEST(OutlineTriangulate, WalkCases) {
  {  // Only zero-length edges: success, nothing emitted.
    Outline o({}, {}, false);
    Pt p{0, 1, 1};
    EdgeCreate(&o.ctx.edges, nullptr, (Vertex *)&p, (Vertex *)&p, EDGE_FORWARD);
    EXPECT_EQ(o.Run(), 1);
    EXPECT_TRUE(o.tris.empty());
    EXPECT_EQ(PVEdgeFirst(&o.ctx.edges), nullptr);
  }
  {  // A triangle: one record, its points in face order, clockwise.
    Outline o({{{0, 0}, {0, 1}, {1, 0}}}, {-1}, false);
    EXPECT_EQ(o.Run(), 1);
    ASSERT_EQ(o.tris.size(), 3u);
    EXPECT_LT(o.TriangleArea(0), 0);
    std::vector<uint32_t> sorted = o.tris;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<uint32_t>{0, 1, 2}));
  }
  {  // A ring: one bridge, walked both ways; n + m + 2 points, n + m triangles.
    Outline o({Circle(12, 0, 0, 2, 0, nullptr), Circle(8, 0, 0, 1, 0, nullptr)}, {-1, 0}, false);
    EXPECT_EQ(o.Run(), 1);
    EXPECT_EQ(o.Bridges(), 1);
    for (Edge *e = PVEdgeFirst(&o.ctx.edges); e; e = PVEdgeNext(e))
      EXPECT_EQ(e->flags, 0u) << "every half-edge walked once";
    EXPECT_EQ(o.tris.size() / 3, 20u);
  }
  {  // Two components side by side: joined by one bridge, which lies outside
     // both, so the sharpest-turn walk fills each on its own.
    Outline o({Box(0, 0, 1, 5), Box(0, 6, 1, 7)}, {-1, -1}, false);
    EXPECT_EQ(o.Run(), 1);
    EXPECT_EQ(o.Bridges(), 1);
    EXPECT_EQ(o.tris.size() / 3, 4u);
  }
  {  // Two top-level loops: no bridge, both filled.
    Outline o({Box(0, 0, 1, 1), Box(3, 0, 4, 1)}, {-1, -1}, true);
    EXPECT_EQ(o.Run(), 1);
    EXPECT_EQ(o.Bridges(), 0);
    EXPECT_EQ(o.tris.size() / 3, 4u);
  }
  {  // All collinear: no ear and no area, cut from corner 0 into n - 2 flat triangles.
    Outline o({}, {}, false);
    std::vector<Pt> line = {{0, 0, 0}, {1, 1, 0}, {2, 2, 0}, {3, 3, 0}};
    for (int i = 0; i < 3; i++)
      EdgeCreate(&o.ctx.edges, nullptr, (Vertex *)&line[i], (Vertex *)&line[i + 1], EDGE_FORWARD);
    EdgeCreate(&o.ctx.edges, nullptr, (Vertex *)&line[3], (Vertex *)&line[0], EDGE_FORWARD);
    o.points = line;
    EXPECT_EQ(o.Run(), 1);
    EXPECT_EQ(o.tris.size() / 3, 2u);
    for (size_t t = 0; t < o.tris.size() / 3; t++)
      EXPECT_EQ(o.TriangleArea(t), 0);
  }
}

}  // namespace
