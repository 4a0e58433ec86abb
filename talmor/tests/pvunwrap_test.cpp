// Edge lists through the polygon edit context: outlines with holes unwrapped
// into polygons (areas against shapely), the twist test against shapely's
// LinearRing.is_simple, untwisted figure-eights against the faces shapely
// polygonizes, the walk's failure codes, and the tiny join's corner cuts
// against their closed forms.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>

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

// A mesh and an edit context over it, in the z = 0 plane.
struct Plane {
  Mesh *mesh = MeshCreate();
  PolEdit *edit = PolEditCreate();
  AxisTest axis;
  EList edges;
  Plane() {
    PolEditSetMesh(edit, mesh, mesh);
    AxisTestSet(&axis, 2);
    EdgeInitList(&edges);
  }
  ~Plane() {
    EdgeFreeList(&edges);
    PolEditDestroy(edit);
    MeshDestroy(mesh);
  }
  // Points at (x, y, 0) and one-way edges around them as a closed loop.
  std::vector<Vertex *> Loop(const std::vector<double> &xy) {
    std::vector<Vertex *> v;
    for (size_t i = 0; i + 1 < xy.size(); i += 2) {
      double p[3] = {xy[i], xy[i + 1], 0};
      v.push_back(MeshNewVertex(mesh, p));
    }
    for (size_t i = 0; i < v.size(); i++)
      EdgeCreate(&edges, nullptr, v[i], v[(i + 1) % v.size()], EDGE_FORWARD);
    return v;
  }
  void Xy(Vertex *v, double *out) {
    float f[3];
    MeshVertexPosF(mesh, v, f);
    out[0] = f[0], out[1] = f[1];
  }
  void AppendPolygon(std::string *text, Polygon *p) {
    *text += std::to_string(p->vertexCount);
    for (int k = 0; k < p->vertexCount; k++) {
      double xy[2];
      Xy(p->vertices[k], xy);
      PutNumbers(text, xy, 2);
    }
    *text += "\n";
  }
};

// Regular n-gon of radius r about (cx, cy), counter-clockwise or not, with
// the radii of every other vertex scaled by `notch` (a star).
std::vector<double> Star(int n, double cx, double cy, double r, double notch, bool ccw,
                         double phase) {
  std::vector<double> xy;
  for (int i = 0; i < n; i++) {
    double a = phase + (ccw ? 1 : -1) * 2 * M_PI * i / n, rr = i % 2 ? r * notch : r;
    xy.push_back(cx + rr * cos(a));
    xy.push_back(cy + rr * sin(a));
  }
  return xy;
}

// Per case: the outline, its holes, then the polygons made; prints per case
// shapely's area of the outline less its holes and the sum of the made
// loops' signed areas.
const char *const kAreaOracle = R"(
import sys
import numpy as np
from shapely.geometry import Polygon
lines = sys.stdin.read().split('\n')
i = 0
out = []
def ring(line):
    f = [float(x) for x in line.split()]
    n = int(f[0])
    return np.array(f[1:1 + 2 * n]).reshape(n, 2)
while i < len(lines) and lines[i].strip():
    holes, made = map(int, lines[i].split())
    outer = ring(lines[i + 1])
    hs = [ring(lines[i + 2 + k]) for k in range(holes)]
    loops = [ring(lines[i + 2 + holes + k]) for k in range(made)]
    i += 2 + holes + made
    area = Polygon(outer, hs).area
    signed = 0.0
    for p in loops:
        x, y = p[:, 0], p[:, 1]
        signed += 0.5 * np.sum(x * np.roll(y, -1) - np.roll(x, -1) * y)
    out += [area, signed]
print(' '.join('%.17g' % x for x in out))
)";

std::string RingText(const std::vector<double> &xy) {
  std::string t = std::to_string(xy.size() / 2);
  PutNumbers(&t, xy.data(), xy.size());
  return t + "\n";
}

// Outlines with holes become polygons whose signed areas add up to the
// outline's area less the holes: one bridge per hole joins them, and the
// edges' list order does not matter.
TEST(PolEditUnwrap, OutlinesWithHolesKeepTheirArea) {
  struct Case {
    std::vector<double> outer;
    std::vector<std::vector<double>> holes;
  };
  std::vector<Case> cases = {
      {{0, 0, 4, 0, 4, 4, 0, 4}, {{1, 1, 1, 3, 3, 3, 3, 1}}},  // the holed square
      {{0, 0, 4, 0, 4, 4, 0, 4}, {}},
  };
  for (int k = 0; k < 6; k++) {
    double phase = 0.37 * k;
    cases.push_back({Star(10 + 2 * k, 0, 0, 5, 0.6, true, phase),
                     k % 2 ? std::vector<std::vector<double>>{}
                           : std::vector<std::vector<double>>{Star(4 + k, 0.2, 0.1, 1.5, 1, false,
                                                                   phase)}});
  }
  cases.push_back({Star(12, 0, 0, 8, 0.8, true, 0.1),
                   {Star(4, -3, 0, 1, 1, false, 0.3), Star(5, 3, 0.5, 1.2, 1, false, 0.2)}});
  std::string input;
  std::vector<size_t> bridges;
  for (size_t c = 0; c < cases.size(); c++) {
    SCOPED_TRACE(c);
    Plane p;
    p.Loop(cases[c].outer);
    for (auto &h : cases[c].holes)
      p.Loop(h);
    Ord made;
    OrdInit(&made);
    ASSERT_EQ(PolEditUnwrapPolygonsList(p.edit, &p.edges, nullptr, &p.axis, 1, 1e-9, &made), 0);
    ASSERT_GE(made.count, 1);
    size_t points = 0;
    for (uint32_t i = 0; i < made.count; i++)
      points += ((Polygon *)made.elements[i])->vertexCount;
    size_t sides = cases[c].outer.size() / 2;
    for (auto &h : cases[c].holes)
      sides += h.size() / 2;
    // Every side once and each bridge twice.
    EXPECT_EQ(points, sides + 2 * cases[c].holes.size());
    input += std::to_string(cases[c].holes.size()) + " " + std::to_string(made.count) + "\n";
    input += RingText(cases[c].outer);
    for (auto &h : cases[c].holes)
      input += RingText(h);
    for (uint32_t i = 0; i < made.count; i++)
      p.AppendPolygon(&input, (Polygon *)made.elements[i]);
    // Every walked direction is used up.
    for (Edge *e = PVEdgeFirst(&p.edges); e; e = PVEdgeNext(e))
      EXPECT_EQ(e->flags, 0u);
    OrdFree(&made);
  }
  std::vector<double> want = RunPythonOracle(kAreaOracle, input);
  ASSERT_EQ(want.size(), 2 * cases.size());
  for (size_t c = 0; c < cases.size(); c++)
    EXPECT_NEAR(want[2 * c + 1], want[2 * c], 1e-5) << c;
}

// The walk's failures: an empty list, a lone open edge, and a walk trapped
// in a loop that never returns to its first edge (the step limit).
TEST(PolEditUnwrap, FailuresOfTheWalk) {
  {
    Plane p;
    EXPECT_EQ(PolEditUnwrapPolygons(p.edit, &p.edges, nullptr, &p.axis, 0, 1e-9),
              (KxResult)0x80000000u);
  }
  {
    Plane p;
    std::vector<Vertex *> v = AddPoints(p.mesh, {0, 0, 0, 1, 0, 0});
    EdgeCreate(&p.edges, nullptr, v[0], v[1], EDGE_FORWARD);
    EXPECT_EQ(PolEditUnwrapPolygons(p.edit, &p.edges, nullptr, &p.axis, 0, 1e-9),
              (KxResult)0x85200002u);
    EXPECT_EQ(MeshNumPols(p.mesh), 0u);
  }
  {
    Plane p;
    // P -> Q, then the triangle Q -> R -> S -> Q: the walk circles it.
    std::vector<Vertex *> v = AddPoints(p.mesh, {-1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0});
    EdgeCreate(&p.edges, nullptr, v[3], v[1], EDGE_FORWARD);
    EdgeCreate(&p.edges, nullptr, v[2], v[3], EDGE_FORWARD);
    EdgeCreate(&p.edges, nullptr, v[1], v[2], EDGE_FORWARD);
    EdgeCreate(&p.edges, nullptr, v[0], v[1], EDGE_FORWARD);
    EXPECT_EQ(PolEditUnwrapPolygons(p.edit, &p.edges, nullptr, &p.axis, 0, 1e-9),
              (KxResult)0x85200003u);
  }
}

// Turn modes choose opposite ways at a junction: a square split by a
// diagonal both ways (mode 1 on a counter-clockwise outline) gives two
// triangles; mode 0 follows the outline and gives the square.
TEST(PolEditUnwrap, TurnModesChooseOppositeWays) {
  for (uint32_t mode : {0u, 1u}) {
    SCOPED_TRACE(mode);
    Plane p;
    std::vector<Vertex *> v = p.Loop({0, 0, 2, 0, 2, 2, 0, 2});
    EdgeCreate(&p.edges, nullptr, v[0], v[2], EDGE_INNER);
    Ord made;
    OrdInit(&made);
    KxResult r = PolEditUnwrapPolygonsList(p.edit, &p.edges, nullptr, &p.axis, mode, 1e-9, &made);
    if (mode == 1) {
      EXPECT_EQ(r, 0);
      ASSERT_EQ(made.count, 2);
      for (int i = 0; i < 2; i++)
        EXPECT_EQ(((Polygon *)made.elements[i])->vertexCount, 3);
    } else {
      ASSERT_GE(made.count, 1);
      EXPECT_EQ(((Polygon *)made.elements[0])->vertexCount, 4);
    }
    OrdFree(&made);
  }
}

// Random polygons of four to seven points: twisted exactly when shapely's
// ring is not simple.
TEST(PolEditTwist, AgreesWithShapelyOnRandomPolygons) {
  Plane p;
  std::vector<Polygon *> polys;
  std::string input;
  uint32_t state = 12345;
  auto rnd = [&] {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) / double(1 << 24);
  };
  std::vector<Vertex *> tri = AddPoints(p.mesh, {0, 0, 0, 1, 0, 0, 0, 1, 0});
  Polygon *triangle = MeshNewPolygon(p.mesh, Face(), 3, tri.data(), 0);
  EXPECT_EQ(PolEditTestPolyTwisted(p.edit, triangle), 0);
  for (int i = 0; i < 1000; i++) {
    int n = 4 + i % 4;
    std::vector<double> xyz;
    for (int k = 0; k < n; k++)
      xyz.insert(xyz.end(), {rnd() * 10, rnd() * 10, 0});
    std::vector<Vertex *> v = AddPoints(p.mesh, xyz);
    polys.push_back(MeshNewPolygon(p.mesh, Face(), n, v.data(), 0));
    input += std::to_string(n);
    for (int k = 0; k < n; k++)
      PutNumbers(&input, &xyz[3 * k], 2);
    input += "\n";
  }
  std::vector<double> simple = RunPythonOracle(R"(
import sys
from shapely.geometry import LinearRing
out = []
for line in sys.stdin.read().split('\n'):
    f = [float(x) for x in line.split()]
    if not f:
        continue
    n = int(f[0])
    out.append(1 if LinearRing([(f[1 + 2 * k], f[2 + 2 * k]) for k in range(n)]).is_simple else 0)
print(' '.join(str(x) for x in out))
)",
                                               input);
  ASSERT_EQ(simple.size(), polys.size());
  int twisted = 0;
  for (size_t i = 0; i < polys.size(); i++) {
    int t = PolEditTestPolyTwisted(p.edit, polys[i]);
    twisted += t;
    EXPECT_EQ(t, simple[i] ? 0 : 1) << i;
  }
  EXPECT_GT(twisted, 100);
  EXPECT_LT(twisted, 900);
}

// Untwisting: the pieces of figure-eights (the output and removed lists
// together) bound the faces shapely polygonizes from the ring (within the
// points' single precision); a convex polygon keeps its sides.
TEST(PolEditUntwist, FigureEightsSplitIntoShapelyFaces) {
  const std::vector<std::vector<double>> rings = {
      {0, 0, 4, 2, 4, 0, 0, 2},                   // a bow tie
      {0, 0, 6, 3, 6, 0, 0, 1},                   // lopsided
      {0, 0, 3, 0, 3, 3, 1, 3, 1, -2, 0, -2},     // one crossing, one lobe inside-out
      {0, 0, 4, 0, 0, 3, 2, -1, 2, 4},            // a pentagram: five crossings
  };
  std::string input;
  std::vector<int> counts;
  for (size_t r = 0; r < rings.size(); r++) {
    SCOPED_TRACE(r);
    Plane p;
    std::vector<Vertex *> v;
    for (size_t i = 0; i < rings[r].size(); i += 2) {
      double q[3] = {rings[r][i], rings[r][i + 1], 0};
      v.push_back(MeshNewVertex(p.mesh, q));
    }
    // The crossing point is met from both sides: the search finds it again.
    PolEditSetSearch(p.edit, 1, 1e-6);
    EList out, removed;
    int anchor = 0;
    int32_t steps = PolEditCreateUnTwistedEdges(p.edit, (int32_t)v.size(), v.data(), &anchor,
                                                &p.axis, 1e-9, &out, &removed);
    EXPECT_GT(steps, 0);
    std::string segs;
    int n = 0;
    for (EList *l : {&out, &removed})
      for (Edge *e = PVEdgeFirst(l); e; e = PVEdgeNext(e), n++) {
        EXPECT_EQ(e->flags, 1u);
        double a[2], b[2];
        p.Xy(e->A, a);
        p.Xy(e->B, b);
        PutNumbers(&segs, a, 2);
        PutNumbers(&segs, b, 2);
      }
    EXPECT_GT(PVEdgeFirst(&out) != nullptr, 0);
    input += RingText(rings[r]) + std::to_string(n) + segs + "\n";
    EdgeFreeList(&out);
    EdgeFreeList(&removed);
  }
  // Per ring: the sorted face areas of the ring and of the pieces.
  std::vector<double> got = RunPythonOracle(R"(
import sys
from shapely.geometry import LinearRing, LineString
from shapely.ops import polygonize, unary_union
lines = [l for l in sys.stdin.read().split('\n') if l.strip()]
out = []
for i in range(0, len(lines), 2):
    f = [float(x) for x in lines[i].split()]
    n = int(f[0])
    ring = LinearRing([(f[1 + 2 * k], f[2 + 2 * k]) for k in range(n)])
    want = sorted(p.area for p in polygonize(unary_union(ring)))
    g = [float(x) for x in lines[i + 1].split()]
    m = int(g[0])
    segs = [LineString([(g[1 + 4 * k], g[2 + 4 * k]), (g[3 + 4 * k], g[4 + 4 * k])]) for k in range(m)]
    have = sorted(p.area for p in polygonize(unary_union(segs)))
    out.append(len(want))
    out.append(len(have))
    out += want + have
print(' '.join('%.17g' % x for x in out))
)",
                                            input);
  size_t at = 0;
  for (size_t r = 0; r < rings.size(); r++) {
    ASSERT_LT(at + 1, got.size());
    size_t nw = (size_t)got[at], nh = (size_t)got[at + 1];
    EXPECT_EQ(nh, nw) << r;
    ASSERT_LE(at + 2 + nw + nh, got.size());
    for (size_t k = 0; k < nw && k < nh; k++)
      EXPECT_NEAR(got[at + 2 + nw + k], got[at + 2 + k], 1e-5) << r;
    at += 2 + nw + nh;
  }
  {
    Plane p;
    std::vector<Vertex *> v = AddPoints(p.mesh, {0, 0, 0, 2, 0, 0, 3, 2, 0, 1, 3, 0, -1, 1, 0});
    EList out, removed;
    EXPECT_EQ(PolEditCreateUnTwistedEdges(p.edit, 5, v.data(), nullptr, &p.axis, 1e-9, &out,
                                          &removed),
              0);
    EXPECT_EQ(EListCount(&out), 5);
    EXPECT_EQ(EListCount(&removed), 0);
    for (Edge *e = PVEdgeFirst(&out); e; e = PVEdgeNext(e))
      EXPECT_EQ(e->flags, 1u);
    EdgeFreeList(&out);
  }
}

// Tiny joins at corners: 90 degrees cuts L off both edges; 170 and 30
// degrees cut nothing; a middle edge flagged at both ends and shorter than
// 3L is cut once at its middle; an edge shorter than L is never cut.
TEST(PolEditTinyJoin, CutsCornersOfSixtyToHundredThirtyFiveDegrees) {
  struct Case {
    const char *name;
    std::vector<double> chain;     // x, y of the chain's points
    double length;
    std::vector<double> wantNew;   // x, y of the new points, in any order
  };
  const double c170 = cos(170 * M_PI / 180), s170 = sin(170 * M_PI / 180);
  const double c30 = cos(30 * M_PI / 180), s30 = sin(30 * M_PI / 180);
  const std::vector<Case> cases = {
      {"right angle", {0, 0, 4, 0, 4, 4}, 1, {3, 0, 4, 1}},
      {"170 degrees", {0, 0, 4, 0, 4 - 4 * c170, -4 * s170}, 1, {}},
      {"30 degrees", {0, 0, 4, 0, 4 - 4 * c30, 4 * s30}, 1, {}},
      {"short middle", {0, 0, 0, 4, 2, 4, 2, 0}, 1, {0, 3, 1, 4, 2, 3}},
      {"long middle", {0, 0, 0, 4, 4, 4, 4, 0}, 1, {0, 3, 1, 4, 3, 4, 4, 3}},
      {"shorter than L", {0, 0, 0.5, 0, 0.5, 4}, 1, {0.5, 1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Plane p;
    std::vector<Vertex *> v;
    for (size_t i = 0; i < c.chain.size(); i += 2) {
      double q[3] = {c.chain[i], c.chain[i + 1], 0};
      v.push_back(MeshNewVertex(p.mesh, q));
    }
    for (size_t i = 0; i + 1 < v.size(); i++)
      EdgeAppend(&p.edges, nullptr, v[i], v[i + 1], EDGE_FORWARD);
    uint32_t before = MeshNumVrts(p.mesh);
    PolEditTinyJoinEdges(p.edit, &p.edges, c.length);
    std::vector<Vertex *> all = LivePoints(p.mesh);
    ASSERT_EQ(all.size() - before, c.wantNew.size() / 2);
    for (size_t k = 0; k < c.wantNew.size(); k += 2) {
      bool found = false;
      for (size_t i = before; i < all.size(); i++) {
        double xy[2];
        p.Xy(all[i], xy);
        found |= fabs(xy[0] - c.wantNew[k]) < 1e-6 && fabs(xy[1] - c.wantNew[k + 1]) < 1e-6;
      }
      EXPECT_TRUE(found) << c.wantNew[k] << " " << c.wantNew[k + 1];
    }
    // The chain stays connected: every edge still ends where the next starts.
    EXPECT_EQ(EListCount(&p.edges), (int32_t)(v.size() - 1 + c.wantNew.size() / 2));
    double total = 0;
    for (Edge *e = PVEdgeFirst(&p.edges); e; e = PVEdgeNext(e))
      total += VertexDistance(p.mesh, e->A, p.mesh, e->B);
    double want = 0;
    for (size_t i = 2; i < c.chain.size(); i += 2)
      want += hypot(c.chain[i] - c.chain[i - 2], c.chain[i + 1] - c.chain[i - 1]);
    EXPECT_NEAR(total, want, 1e-5);
  }
}

}  // namespace
