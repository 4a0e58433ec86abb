// Spline patches and circle fills.  A planar square ring evaluates as the
// bilinear square and fills with a grid of quads that shapely finds tiling
// it; side shortcuts, refusals and sides made by offset; the boundary
// split of closed chains.  Circle fills of several ring sizes, with and
// without the inset band and on a caller's ring: the polygon counts, and
// shapely's union of the polygons equals the ring's area while the sum of
// their areas equals the union (no overlap), every polygon turning as the
// winding asks.
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <string>
#include <vector>

#include <brevik/ckpt.h>
#include <talmor/poly.h>
#include <talmor/pvedit.h>
#include <talmor/pvtools.h>

#include "../../pvmath/pvint.h"
#include "faultinject.h"
#include "meshtest.h"
#include "pyoracle.h"

namespace {

::testing::Environment *const gEnv =
    AddStartedEnvironment(StartMeshGeometryUnits, StopMeshGeometryUnits, true);

// Per case: a line "count x y ..." of the ring, then the polygon count and a line per polygon.
// Prints per case: the ring's area, the union's area, the sum of areas, the number of polygons
// turning counter-clockwise, and the area of the union's symmetric difference with the ring.
const char *const kTileOracle = R"(
import sys
from shapely.geometry import Polygon
from shapely.ops import unary_union
lines = [l for l in sys.stdin.read().split('\n') if l.strip()]
def pts(line):
    f = [float(x) for x in line.split()]
    n = int(f[0])
    return [(f[1 + 2 * k], f[2 + 2 * k]) for k in range(n)]
out = []
i = 0
while i < len(lines):
    ring = Polygon(pts(lines[i]))
    m = int(lines[i + 1])
    ours = [Polygon(pts(lines[i + 2 + k])) for k in range(m)]
    i += 2 + m
    u = unary_union(ours)
    out += [ring.area, u.area, sum(p.area for p in ours),
            sum(1 for p in ours if p.exterior.is_ccw), u.symmetric_difference(ring).area]
print(' '.join('%.17g' % x for x in out))
)";

void PutXY(std::string *text, Mesh *m, const std::vector<Vertex *> &vs) {
  std::vector<double> xy;
  for (Vertex *v : vs) {
    double p[3];
    MeshVertexPos(m, v, p);
    xy.push_back(p[0]), xy.push_back(p[1]);
  }
  *text += std::to_string(vs.size());
  PutNumbers(text, xy.data(), xy.size());
  *text += '\n';
}

void PutPolygons(std::string *text, Mesh *m, const std::vector<Polygon *> &ps) {
  *text += std::to_string(ps.size()) + "\n";
  for (Polygon *p : ps)
    PutXY(text, m, std::vector<Vertex *>(p->vertices, p->vertices + p->vertexCount));
}

std::vector<Vertex *> Slice(const std::vector<Vertex *> &ring, size_t first, size_t count) {
  std::vector<Vertex *> out;
  for (size_t k = 0; k < count; k++)
    out.push_back(ring[(first + k) % ring.size()]);
  return out;
}

// An Ord over the points (the caller frees it).
Ord List(const std::vector<Vertex *> &vs) {
  Ord o;
  OrdInit(&o);
  for (Vertex *v : vs)
    OrdAppend(&o, v);
  return o;
}

// The unit square's border with n points a side (corners shared), counter-clockwise from (0, 0).
std::vector<Vertex *> SquareRing(Mesh *m, int n) {
  std::vector<double> xyz;
  const double corner[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  for (int s = 0; s < 4; s++)
    for (int i = 0; i < n - 1; i++) {
      double t = (double)i / (n - 1);
      const double *a = corner[s], *b = corner[(s + 1) % 4];
      xyz.insert(xyz.end(), {a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t, 0.0});
    }
  return AddPoints(m, xyz);
}

struct SquarePatch {
  Mesh *m = MeshCreate();
  std::vector<Vertex *> ring;
  Ord c[4];
  SplinePatch *patch = nullptr;
  explicit SquarePatch(int n, int leaveOut = 0) {
    ring = SquareRing(m, n);
    for (int s = 0; s < 4; s++)
      c[s] = List(s < 4 - leaveOut ? Slice(ring, s * (n - 1), n) : std::vector<Vertex *>());
    patch = SplinePatchCreate(m, &c[0], &c[1], &c[2], &c[3]);
  }
  ~SquarePatch() {
    SplinePatchDestroy(patch);
    for (Ord &o : c)
      OrdFree(&o);
    MeshDestroy(m);
  }
};

void Collect(Polygon *p, void *data) { static_cast<std::vector<Polygon *> *>(data)->push_back(p); }

TEST(SplinePatch, SquareEvaluatesBilinearAndFillsAGridOfQuadsTilingIt) {
  SquarePatch sq(5);
  ASSERT_NE(sq.patch, nullptr);
  double out[3];
  for (double u : {0.1, 0.25, 0.5, 0.7, 0.93})
    for (double v : {0.05, 0.3, 0.5, 0.85}) {
      EXPECT_EQ(SplinePatchEval0(sq.patch, u, v, out), nullptr);
      EXPECT_NEAR(out[0], u, 1e-12) << u << " " << v;
      EXPECT_NEAR(out[1], v, 1e-12) << u << " " << v;
      EXPECT_NEAR(out[2], 0.0, 1e-12);
    }
  // Boundary shortcuts hand back the side's own points, writing nothing.
  out[0] = -7;
  EXPECT_EQ(SplinePatchEval0(sq.patch, 0.0, 0.5, out), sq.ring[14]);  // left side's point 2
  EXPECT_EQ(SplinePatchEval0(sq.patch, 1.0, 0.25, out), sq.ring[5]);
  EXPECT_EQ(SplinePatchEval0(sq.patch, 0.75, 0.0, out), sq.ring[3]);
  EXPECT_EQ(SplinePatchEval0(sq.patch, 0.75, 1.0, out), sq.ring[9]);
  EXPECT_EQ(out[0], -7);

  std::vector<Polygon *> made;
  uint32_t points = MeshListCount(sq.m, 0);
  EXPECT_EQ(SplinePatchFillQuads(sq.patch, sq.m, 0, Face(), Collect, &made), 16u);
  ASSERT_EQ(made.size(), 16u);
  EXPECT_EQ(MeshListCount(sq.m, 0), points + 9);  // only the 3 x 3 interior points are new
  for (Polygon *p : made)
    EXPECT_EQ(p->vertexCount, 4);
  std::string in;
  PutXY(&in, sq.m, sq.ring);
  PutPolygons(&in, sq.m, made);
  std::vector<double> r = RunPythonOracle(kTileOracle, in);
  ASSERT_EQ(r.size(), 5u);
  EXPECT_NEAR(r[1], 1.0, 1e-12);  // union
  EXPECT_NEAR(r[2], 1.0, 1e-12);  // sum: no overlap
  EXPECT_NEAR(r[4], 0.0, 1e-12);
  // Reverse 0 keeps the grid's own turn (top row first, right to left): clockwise cells.
  EXPECT_EQ(r[3], 0.0);
}

TEST(SplinePatch, RefusalsAndSidesMadeByOffset) {
  {
    // Opposite sides of different counts.
    Mesh *m = MeshCreate();
    std::vector<Vertex *> ring = SquareRing(m, 4);
    std::vector<Vertex *> bottom = Slice(ring, 0, 4), right = Slice(ring, 3, 4),
                          top = Slice(ring, 6, 3), left = Slice(ring, 9, 4);
    Ord c[4] = {List(bottom), List(right), List(top), List(left)};
    EXPECT_EQ(SplinePatchCreate(m, &c[0], &c[1], &c[2], &c[3]), nullptr);
    // One side alone: too few.
    EXPECT_EQ(SplinePatchCreate(m, &c[0], nullptr, nullptr, nullptr), nullptr);
    // Two opposite sides leave the other two with neither neighbours nor an opposite.
    EXPECT_EQ(SplinePatchCreate(m, nullptr, &c[1], nullptr, &c[3]), nullptr);
    for (Ord &o : c)
      OrdFree(&o);
    MeshDestroy(m);
  }
  // Only c0 and c1: the other two are offsets; the fill makes (n0 - 1) x (n1 - 1) quads whose
  // union is the square.
  SquarePatch sq(4, 2);
  ASSERT_NE(sq.patch, nullptr);
  double out[3];
  EXPECT_EQ(SplinePatchEval0(sq.patch, 0.0, 1.0 / 3, out), nullptr);  // an offset side has no points
  EXPECT_NEAR(out[0], 0.0, 1e-7);  // float positions
  EXPECT_NEAR(out[1], 1.0 / 3, 1e-7);
  std::vector<Polygon *> made;
  EXPECT_EQ(SplinePatchFillQuads(sq.patch, sq.m, 1, Face(), Collect, &made), 9u);
  std::string in;
  PutXY(&in, sq.m, sq.ring);
  PutPolygons(&in, sq.m, made);
  std::vector<double> r = RunPythonOracle(kTileOracle, in);
  ASSERT_EQ(r.size(), 5u);
  EXPECT_NEAR(r[1], 1.0, 1e-9);
  EXPECT_NEAR(r[2], 1.0, 1e-9);
  EXPECT_EQ(r[3], 9.0);  // reversed: counter-clockwise
}

TEST(SplinePatch, AllocationFailuresKeepNothing) {
  SquarePatch sq(4, 2);  // two sides given, two made by offset; the mesh's meta-data made
  ASSERT_NE(sq.patch, nullptr);
  EXPECT_GT(SweepAllocationFailures(
                [](void *c) {
                  SquarePatch *s = static_cast<SquarePatch *>(c);
                  SplinePatchDestroy(SplinePatchCreate(s->m, &s->c[0], &s->c[1], nullptr, nullptr));
                },
                &sq),
            0);
}

// Closed chains split into sides: without corners by the ring's count, with corners (by the
// callback) where opposite sides have equal lengths.
int32_t IsCorner(Vertex *v, void *data) {
  const std::vector<Vertex *> *corners = static_cast<const std::vector<Vertex *> *>(data);
  return std::find(corners->begin(), corners->end(), v) != corners->end();
}

TEST(SplinePatch, SplitBoundsOfClosedChains) {
  const struct {
    int n;
    std::vector<int> corners;
    std::vector<int> sides;  // point counts of c0..c3, empty: nothing
  } cases[] = {{8, {}, {3, 3, 3, 3}},           {10, {}, {4, 3, 4, 3}},
               {12, {}, {4, 4, 4, 4}},          {9, {}, {}},
               {12, {0, 2, 6, 8}, {3, 5, 3, 5}}, {12, {0, 2, 6, 9}, {}},
               // The points before the first corner close the last side.
               {12, {1, 3, 7, 9}, {3, 5, 3, 5}}, {10, {2, 4, 7, 9}, {3, 4, 3, 4}}};
  for (const auto &k : cases) {
    Mesh *m = MeshCreate();
    std::vector<double> xyz;
    for (int i = 0; i < k.n; i++)
      xyz.insert(xyz.end(), {cos(2 * M_PI * i / k.n), sin(2 * M_PI * i / k.n), 0.0});
    std::vector<Vertex *> ring = AddPoints(m, xyz);
    MeshNewPolygon(m, Face(), (uint32_t)k.n, ring.data(), 0);
    EList edges;
    EdgeInitList(&edges);
    for (int i = 0; i < k.n; i++)
      EdgeAppend(&edges, nullptr, ring[i], ring[(i + 1) % k.n], EDGE_FORWARD);
    Ord c[4];
    for (Ord &o : c)
      OrdInit(&o);
    std::vector<Vertex *> corners;
    for (int i : k.corners)
      corners.push_back(ring[i]);
    int32_t ok = SplinePatchSplitBounds(m, &edges, &c[0], &c[1], &c[2], &c[3],
                                        corners.empty() ? nullptr : IsCorner, &corners);
    EXPECT_EQ(ok, k.sides.empty() ? 0 : 1) << k.n;
    size_t at = k.corners.empty() ? 0 : (size_t)k.corners[0];
    for (int s = 0; s < 4 && !k.sides.empty(); s++) {
      ASSERT_EQ((int)c[s].count, k.sides[s]) << k.n << " side " << s;
      for (uint32_t i = 0; i < c[s].count; i++)
        EXPECT_EQ(c[s].elements[i], ring[(at + i) % k.n]) << k.n << " side " << s;
      at += c[s].count - 1;
    }
    EdgeFreeList(&edges);
    for (Ord &o : c)
      OrdFree(&o);
    MeshDestroy(m);
  }
}

// A hole in a grid with its top side left out: the side is walked along the hole's border;
// the fill closes the hole, the cells along the walked side taking the tags of the polygon
// across it.
TEST(SplinePatch, MissingSideWalkedAlongTheBorder) {
  Mesh *m = QuadGrid(4);
  std::vector<Polygon *> grid = LivePolygons(m);
  std::vector<Vertex *> pts = LivePoints(m);
  auto P = [&](int x, int y) { return pts[(size_t)y * 5 + x]; };
  for (Polygon *p : grid) {
    double c[3] = {0, 0, 0};
    for (int k = 0; k < 4; k++) {
      double q[3];
      MeshVertexPos(m, p->vertices[k], q);
      c[0] += q[0] / 4, c[1] += q[1] / 4;
    }
    if (c[0] > 1 && c[0] < 3 && c[1] > 1 && c[1] < 3)
      MeshFreePolygon(m, p);
    else
      PTagSet(p, MESH_CODE('M', 'A', 'T', 'R'), c[1] > 3 ? "top" : "other");
  }
  Ord c0 = List({P(1, 1), P(2, 1), P(3, 1)}), c1 = List({P(3, 1), P(3, 2), P(3, 3)}),
      c3 = List({P(1, 3), P(1, 2), P(1, 1)});
  SplinePatch *patch = SplinePatchCreate(m, &c0, &c1, nullptr, &c3);
  ASSERT_NE(patch, nullptr);
  double out[3];
  EXPECT_EQ(SplinePatchEval0(patch, 0.5, 1.0, out), P(2, 3));
  EXPECT_EQ(SplinePatchEval0(patch, 1.0, 1.0, out), P(3, 3));
  std::vector<Polygon *> made;
  EXPECT_EQ(SplinePatchFillQuads(patch, m, 0, Face(), Collect, &made), 4u);
  std::string in;
  PutXY(&in, m, {P(1, 1), P(3, 1), P(3, 3), P(1, 3)});
  PutPolygons(&in, m, made);
  std::vector<double> r = RunPythonOracle(kTileOracle, in);
  ASSERT_EQ(r.size(), 5u);
  EXPECT_NEAR(r[1], 4.0, 1e-9);
  EXPECT_NEAR(r[2], 4.0, 1e-9);
  EXPECT_NEAR(r[4], 0.0, 1e-9);
  int onTop = 0;
  for (Polygon *p : made) {
    bool top = false;
    for (int k = 0; k < p->vertexCount; k++)
      top = top || p->vertices[k] == P(2, 3);
    if (top) {
      onTop++;
      EXPECT_STREQ(TagText(p, MESH_CODE('M', 'A', 'T', 'R')), "top");
    }
  }
  EXPECT_EQ(onTop, 2);
  SplinePatchDestroy(patch);
  for (Ord *o : {&c0, &c1, &c3})
    OrdFree(o);
  MeshDestroy(m);
}

// The circle fill hands the patch's inner grid positions to the callback, which lifts them.
TEST(FillCircleWithQuads, PositionCallbackAdjustsTheInnerGrid) {
  Mesh *m = MeshCreate();
  Ord out;
  OrdInit(&out);
  const double centre[3] = {0, 0, 0};
  auto lift = [](void *data, double u, double v, const double *pos, double *adjusted) -> int32_t {
    ++*static_cast<int *>(data);
    EXPECT_TRUE(u > 0 && u < 1 && v > 0 && v < 1) << u << " " << v;
    adjusted[0] = pos[0], adjusted[1] = pos[1], adjusted[2] = pos[2] + 1.0;
    return 1;
  };
  int calls = 0;
  EXPECT_EQ(MeshFillCircleWithQuads(m, Face(), 1, 12, 1.0, 2, 0, centre, nullptr, &out, lift,
                                    &calls),
            9u);
  EXPECT_EQ(calls, 4);
  std::vector<Vertex *> all = LivePoints(m);
  ASSERT_EQ(all.size(), 16u);
  for (size_t i = 0; i < all.size(); i++) {
    double q[3];
    MeshVertexPos(m, all[i], q);
    EXPECT_EQ(q[2], i < 12 ? 0.0 : 1.0) << i;
  }
  OrdFree(&out);
  MeshDestroy(m);
}

// An open chain with the corners a callback names: three corners and equal first and third
// sides give three sides (the fourth left for the patch to complete), two corners two sides.
TEST(SplinePatch, SplitBoundsOfOpenChains) {
  const struct {
    std::vector<int> corners;
    std::vector<int> sides;
  } cases[] = {{{0, 2, 4}, {3, 3, 3, 0}}, {{0, 3}, {4, 4, 0, 0}}, {{0, 1, 4}, {}}};
  for (const auto &k : cases) {
    Mesh *m = MeshCreate();
    std::vector<double> xyz;
    for (int i = 0; i < 7; i++)
      xyz.insert(xyz.end(), {(double)i, 0.1 * i * i, 0.0});
    std::vector<Vertex *> run = AddPoints(m, xyz);
    EList edges;
    EdgeInitList(&edges);
    for (int i = 0; i < 6; i++)
      EdgeAppend(&edges, nullptr, run[i], run[i + 1], EDGE_FORWARD);
    std::vector<Vertex *> corners;
    for (int i : k.corners)
      corners.push_back(run[i]);
    Ord c[4];
    for (Ord &o : c)
      OrdInit(&o);
    EXPECT_EQ(SplinePatchSplitBounds(m, &edges, &c[0], &c[1], &c[2], &c[3], IsCorner, &corners),
              k.sides.empty() ? 0 : 1);
    size_t at = 0;
    for (int s = 0; s < 4 && !k.sides.empty(); s++) {
      ASSERT_EQ((int)c[s].count, k.sides[s]) << s;
      for (uint32_t i = 0; i < c[s].count; i++)
        EXPECT_EQ(c[s].elements[i], run[at + i]) << s;
      if (c[s].count)
        at += c[s].count - 1;
    }
    EdgeFreeList(&edges);
    for (Ord &o : c)
      OrdFree(&o);
    MeshDestroy(m);
  }
}

// The polygons a fill of n ring points makes: one quad, two, or the patch grid's cells.
int GridCells(int n) {
  if (n == 4)
    return 1;
  if (n == 6)
    return 2;
  int m = n / 4;
  if (n % 4 == 0)
    return m * m;
  if (n % 4 == 3)
    return ((n + 1) / 4) * ((n + 1) / 4);
  return (m + 1) * m;
}

TEST(FillCircleWithQuads, RingsTileTheirPolygon) {
  PythonOracleProcess py;
  for (bool given : {false, true})
    for (bool inset : {false, true})
      for (int winding : {0, 1})
        for (int n : {4, 5, 6, 7, 8, 10, 12, 16, 32}) {
          Mesh *m = MeshCreate();
          std::vector<Vertex *> boundary;
          if (given) {  // a caller's ring: an ellipse with uneven spacing
            std::vector<double> xyz;
            for (int i = 0; i < n; i++) {
              double a = 2 * M_PI * (i + 0.3 * sin(3.0 * i)) / n;
              xyz.insert(xyz.end(), {3.0 * cos(a) + 0.2, 2.2 * sin(a) - 0.1, 0.0});
            }
            boundary = AddPoints(m, xyz);
          }
          const double centre[3] = {given ? 0.2 : 0.0, given ? -0.1 : 0.0, 0.0};
          Ord out;
          OrdInit(&out);
          uint32_t count = MeshFillCircleWithQuads(m, Face(), winding, (uint32_t)n, 2.0, 2,
                                                   inset ? 1u : 0u, centre,
                                                   given ? boundary.data() : nullptr, &out,
                                                   nullptr, nullptr);
          std::string label = "n " + std::to_string(n) + (given ? " given" : "") +
                              (inset ? " inset" : "") + " winding " + std::to_string(winding);
          EXPECT_EQ((int)count, GridCells(n) + (inset ? n : 0)) << label;
          ASSERT_EQ(out.count, count) << label;
          std::vector<Polygon *> ps((Polygon **)out.elements, (Polygon **)out.elements + count);
          int triangles = 0;
          for (Polygon *p : ps)
            triangles += p->vertexCount == 3;
          EXPECT_EQ(triangles, n % 4 == 1 || n % 4 == 3 ? 1 : 0) << label;
          std::vector<Vertex *> ring = given ? boundary : LivePoints(m);
          ring.resize(n);
          std::string in;
          PutXY(&in, m, ring);
          PutPolygons(&in, m, ps);
          std::vector<double> r = py.Run(kTileOracle, in);
          if (r.size() != 5u) {
            ADD_FAILURE() << label;
            r.assign(5, -1.0);
          }
          EXPECT_NEAR(r[1], r[0], 1e-9) << label;  // the band's outer border is the ring
          EXPECT_NEAR(r[2], r[1], 1e-9) << label;  // no overlap
          EXPECT_NEAR(r[4], 0.0, 1e-9) << label;
          // The ring runs counter-clockwise: winding 1 keeps that turn for every polygon.
          EXPECT_EQ(r[3], winding ? (double)count : 0.0) << label;
          OrdFree(&out);
          MeshDestroy(m);
        }
}

TEST(FillCircleWithQuads, GeneratedCircleLayoutAndInsetDistance) {
  Mesh *m = MeshCreate();
  Ord out;
  OrdInit(&out);
  const double centre[3] = {0, 0, 0};
  EXPECT_EQ(MeshFillCircleWithQuads(m, Face(), 1, 3, 1.0, 2, 0, centre, nullptr, &out, nullptr,
                                    nullptr),
            0u);
  EXPECT_EQ(MeshListCount(m, 0), 0u);
  // n = 16 with the inset: vertex i of the circle (angle 2 pi i / 16) stands at ring index
  // (2 + i) mod 16, which the first band quad starts from; the inset is 1.8 pi / 16 (below
  // half the radius).  Winding 1 reverses the band quad to ring 0, ring 1, inner 1, inner 0.
  EXPECT_EQ(MeshFillCircleWithQuads(m, Face(), 1, 16, 2.0, 2, 1, centre, nullptr, &out, nullptr,
                                    nullptr),
            32u);
  std::vector<Vertex *> pts = LivePoints(m);
  Polygon *band = (Polygon *)out.elements[0];
  EXPECT_EQ(band->vertices[0], pts[14]);  // ring[0] is circle vertex 14
  EXPECT_EQ(band->vertices[1], pts[15]);
  double p[3], q[3];
  MeshVertexPos(m, band->vertices[0], p);
  MeshVertexPos(m, band->vertices[3], q);
  EXPECT_NEAR(hypot(p[0], p[1]), 2.0, 1e-6);  // float positions
  EXPECT_EQ(p[2], 0.0);
  EXPECT_NEAR(hypot(p[0], p[1]) - hypot(q[0], q[1]), 1.8 * M_PI / 16, 1e-6);
  EXPECT_NEAR(atan2(p[1], p[0]), atan2(sin(2 * M_PI * 14 / 16), cos(2 * M_PI * 14 / 16)), 1e-6);
  // A circle in the plane of axis 1 stays in it.
  EXPECT_EQ(MeshFillCircleWithQuads(m, Face(), 1, 8, 1.0, 1, 0, centre, nullptr, &out, nullptr,
                                    nullptr),
            4u);
  for (uint32_t i = 0; i < out.count; i++)
    for (int k = 0; k < ((Polygon *)out.elements[i])->vertexCount; k++) {
      MeshVertexPos(m, ((Polygon *)out.elements[i])->vertices[k], p);
      EXPECT_EQ(p[1], 0.0);
    }
  // A list that held polygons is emptied, not appended to.
  EXPECT_EQ(MeshFillCircleWithQuads(m, Face(), 1, 4, 1.0, 2, 0, centre, nullptr, &out, nullptr,
                                    nullptr),
            1u);
  EXPECT_EQ(out.count, 1u);
  OrdFree(&out);
  MeshDestroy(m);
}

}  // namespace
