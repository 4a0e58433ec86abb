// Polygon tests and measures: inside tests, UV distances, convexity, UV
// areas and point-list orientation against python3-shapely on random star
// polygons in tilted planes (compared in the projection each test uses),
// position weights by reconstruction, and tables of small cases.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <talmor/poly.h>
#include <talmor/ptch.h>
#include <talmor/pvmath.h>

#include "faultinject.h"
#include "meshtest.h"
#include "pyoracle.h"

namespace {

::testing::Environment *const gEnv =
    AddStartedEnvironment(StartMeshGeometryUnits, StopMeshGeometryUnits, true);

// xorshift64*: the same numbers on every machine.
struct Rng {
  uint64_t s;
  double Next() {
    s ^= s >> 12, s ^= s << 25, s ^= s >> 27;
    return (double)((s * 2685821657736338717ull) >> 11) / 9007199254740992.0;
  }
  double In(double lo, double hi) { return lo + (hi - lo) * Next(); }
};

// A star polygon around the origin: n sorted jittered angles, radii in [r0, r1].
std::vector<double> Star(Rng &r, int n, double r0, double r1) {
  std::vector<double> xy;
  for (int k = 0; k < n; k++) {
    double a = (k + (k ? r.In(-0.3, 0.3) : 0)) * 2 * M_PI / n, rad = r.In(r0, r1);
    xy.push_back((float)(rad * cos(a)));
    xy.push_back((float)(rad * sin(a)));
  }
  return xy;
}

// A tilted plane: origin and two orthonormal directions.
struct Plane {
  Vector o, e0, e1;
  Vector At(double x, double y) const {
    return {o.x + x * e0.x + y * e1.x, o.y + x * e0.y + y * e1.y, o.z + x * e0.z + y * e1.z};
  }
};

Plane RandomPlane(Rng &r) {
  Vector a = {r.In(-1, 1), r.In(-1, 1), r.In(-1, 1)}, b = {r.In(-1, 1), r.In(-1, 1), r.In(-1, 1)};
  double la = sqrt(a.x * a.x + a.y * a.y + a.z * a.z);
  a = {a.x / la, a.y / la, a.z / la};
  double d = a.x * b.x + a.y * b.y + a.z * b.z;
  b = {b.x - d * a.x, b.y - d * a.y, b.z - d * a.z};
  double lb = sqrt(b.x * b.x + b.y * b.y + b.z * b.z);
  return {{r.In(-5, 5), r.In(-5, 5), r.In(-5, 5)}, a, {b.x / lb, b.y / lb, b.z / lb}};
}

void Put(std::string *s, double v) {
  char b[32];
  snprintf(b, sizeof b, "%.17g ", v);
  *s += b;
}

// The rotated and the raw plane coordinates of a position on the axis.
void Project(const AxisTest &at, const Vector &p, double *out) {
  Vector q;
  AxisTestMultiply(&q, &at, &p);
  out[0] = (&q.x)[at.uAxis], out[1] = (&q.x)[at.vAxis];
  out[2] = (&p.x)[at.uAxis], out[3] = (&p.x)[at.vAxis];
}

// Per query: contains and exterior distance in the rotated projection, the
// same in the raw projection, contains and distance of the UV point, the
// distance from the UV edge given.
const char kOracle[] = R"PY(
import sys, numpy as np
from shapely.geometry import Polygon, Point, LineString
d = np.array(sys.stdin.read().split(), float); i = 1
for _ in range(int(d[0])):
    n = int(d[i]); i += 1
    v = d[i:i + 6 * n].reshape(n, 6); i += 6 * n
    m = int(d[i]); i += 1
    q = d[i:i + 7 * m].reshape(m, 7); i += 7 * m
    A, B, U = Polygon(v[:, 0:2]), Polygon(v[:, 2:4]), Polygon(v[:, 4:6])
    print(U.area, int(U.convex_hull.equals(U)), int(A.exterior.is_ccw))
    for x in q:
        e = int(x[6]); a, b, u = Point(x[0], x[1]), Point(x[2], x[3]), Point(x[4], x[5])
        edge = LineString([v[e, 4:6], v[(e + 1) % n, 4:6]])
        print(int(A.contains(a)), A.exterior.distance(a), int(B.contains(b)), B.exterior.distance(b),
              int(U.contains(u)), U.exterior.distance(u), edge.distance(u))
)PY";

struct Case {
  Polygon *p;
  std::vector<Vector> queries;  // the last one is the representative point
  std::vector<double> uv;       // UV queries, two a query
  std::vector<int> edges;
};

TEST(PolygonInside, RandomStarsAgainstShapely) {
  Mesh *mesh = MeshCreate();
  VMap *uv = VMapFindPublic(mesh, VMAP_TXUV, "Texture", 1);
  Rng r{0x9e3779b97f4a7c15ull};
  std::vector<Case> cases;
  std::string in = "200 ";
  const int kQueries = 50;
  for (int i = 0; i < 200; i++) {
    int n = 3 + (int)(r.Next() * 30);
    std::vector<double> xy = i % 5 == 0 ? Star(r, n, 1, 1) : Star(r, n, 0.3, 1);
    Plane pl = RandomPlane(r);
    std::vector<Vertex *> pts;
    for (int k = 0; k < n; k++) {
      Vector p = pl.At(xy[2 * k], xy[2 * k + 1]);
      pts.push_back(AddPoints(mesh, {p.x, p.y, p.z})[0]);
      float f[2] = {(float)xy[2 * k], (float)xy[2 * k + 1]};
      VMapSet(uv, pts.back(), f);
    }
    Case c{MeshNewPolygon(mesh, Face(), n, pts.data(), 0), {}, {}, {}};
    AxisTest at;
    PolygonSetTestAxis(mesh, c.p, &at);
    in += std::to_string(n) + " ";
    for (int k = 0; k < n; k++) {
      double pos[3], pr[4];
      MeshVertexPos(mesh, pts[k], pos);
      Project(at, {pos[0], pos[1], pos[2]}, pr);
      for (double v : pr)
        Put(&in, v);
      Put(&in, (float)xy[2 * k]), Put(&in, (float)xy[2 * k + 1]);
    }
    for (int k = 0; k < kQueries; k++) {
      double x = r.In(-1.1, 1.1), y = r.In(-1.1, 1.1);
      c.queries.push_back(pl.At(x, y));
      c.uv.push_back(x), c.uv.push_back(y);
      c.edges.push_back((int)(r.Next() * n));
    }
    Vector rep;
    PolygonRepresentativePoint(mesh, c.p, &rep);
    c.queries.push_back(rep);
    c.uv.push_back(0), c.uv.push_back(0), c.edges.push_back(0);
    in += std::to_string(kQueries + 1) + " ";
    for (size_t k = 0; k < c.queries.size(); k++) {
      double pr[4];
      Project(at, c.queries[k], pr);
      for (double v : pr)
        Put(&in, v);
      Put(&in, c.uv[2 * k]), Put(&in, c.uv[2 * k + 1]), Put(&in, c.edges[k]);
    }
    cases.push_back(c);
  }
  std::vector<double> o = RunPythonOracle(kOracle, in);
  ASSERT_EQ(o.size(), 200 * (3 + 7 * (kQueries + 1)));
  const double *w = o.data();
  const double tol = 1e-3;
  for (int i = 0; i < 200; i++) {
    Case &c = cases[i];
    SCOPED_TRACE(i);
    AxisTest at;
    PolygonSetTestAxis(mesh, c.p, &at);
    EXPECT_NEAR(PolygonAreaUV(mesh, uv, c.p, nullptr), w[0], 1e-6 * w[0]);  // float triangle areas
    EXPECT_EQ(PolygonIsConvex(mesh, c.p), (int)w[1]);
    EXPECT_EQ(VertexListOrientation(&at, mesh, c.p->vertexCount, c.p->vertices), (int)w[2]);
    w += 3;
    for (size_t k = 0; k < c.queries.size(); k++, w += 7) {
      const Vector &q = c.queries[k];
      if (k + 1 == c.queries.size()) {
        EXPECT_EQ(w[0], 1) << "the representative point lies inside";
        EXPECT_EQ(PolygonTestPos(mesh, c.p, &at, &q), 1);
        double lp[3];
        VertexRepresentativePoint(c.p->vertices, c.p->vertexCount, mesh, lp);
        Vector lq = {lp[0], lp[1], lp[2]};
        EXPECT_EQ(PolygonTestPos(mesh, c.p, &at, &lq), 1);
        continue;
      }
      if (w[1] > 1e-9) {
        EXPECT_EQ(PolygonTestPos(mesh, c.p, &at, &q), (int)w[0]) << k;
        float f[3] = {(float)q.x, (float)q.y, (float)q.z};
        if (w[1] > 1e-5) {
          EXPECT_EQ(PolygonTestPosF(mesh, c.p, &at, f), (int)w[0]) << k;
        }
      }
      int32_t t = PolygonTestPosTol(mesh, c.p, &at, &q, tol);
      if (w[3] < tol / 2) {
        EXPECT_EQ(t, 0) << k;
      } else if (w[3] > 2 * tol) {
        EXPECT_EQ(t, w[2] ? 1 : -1) << k;
      }
      double u[2] = {c.uv[2 * k], c.uv[2 * k + 1]}, closest[2] = {-7, -7};
      double d = PolygonDistanceUVPos(uv, c.p, u, closest);
      if (w[5] > 1e-6) {
        EXPECT_EQ(PolygonTestUVPos(uv, c.p, u), (int)w[4]) << k;
        EXPECT_NEAR(d, w[4] ? 0 : w[5], 1e-9) << k;
        if (!w[4]) {
          EXPECT_NEAR(hypot(closest[0] - u[0], closest[1] - u[1]), w[5], 1e-9) << k;
        } else {
          EXPECT_TRUE(closest[0] == u[0] && closest[1] == u[1]) << k;
        }
      }
      EXPECT_NEAR(PolyEdgeDistanceUVPos(uv, c.p, c.edges[k], u, nullptr), w[6], 1e-9) << k;
    }
  }
  MeshDestroy(mesh);
}

// ---- Small cases ----------------------------------------------------------------------------------

struct Square {
  Mesh *mesh = MeshCreate();
  std::vector<Vertex *> v = AddPoints(mesh, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0});
  Polygon *p = MeshNewPolygon(mesh, Face(), 4, v.data(), 0);
  AxisTest at;
  Square() { AxisTestSet(&at, 2); }
  ~Square() { MeshDestroy(mesh); }
};

TEST(PolygonInside, UnitSquareEdgesAndTolerance) {
  Square s;
  struct Row {
    double x, y;
    int inside, tolerant;
  } rows[] = {{0.5, 0.5, 1, 1},  {1.5, 0.5, 0, -1},   {0, 0.5, 1, 0},      {1, 0.5, 0, 0},
              {1, 1, 0, 0},      {0.5, 1e-7, 1, 0},   {0.5, 1 - 1e-7, 1, 0}, {0.5, -1e-3, 0, -1}};
  for (const Row &r : rows) {
    Vector q = {r.x, r.y, 3};
    EXPECT_EQ(PolygonTestPos(s.mesh, s.p, &s.at, &q), r.inside) << r.x << "," << r.y;
    EXPECT_EQ(PolygonTestPosTol(s.mesh, s.p, &s.at, &q, 1e-6), r.tolerant) << r.x << "," << r.y;
  }
  Polygon *empty = MeshNewEmptyPolygon(s.mesh, Face(), 0);
  Vector q = {0.5, 0.5, 0}, rep = {9, 9, 9};
  EXPECT_EQ(PolygonTestPos(s.mesh, empty, &s.at, &q), 0);
  EXPECT_EQ(PolygonTestPosTol(s.mesh, empty, &s.at, &q, 1e-6), -1);
  PolygonRepresentativePoint(s.mesh, empty, &rep);
  EXPECT_EQ(rep.x, 0);
  double w[1] = {5};
  EXPECT_EQ(PolygonPositionWeights(s.mesh, empty, &q, w), 0);
  EXPECT_EQ(w[0], 5);
  EXPECT_EQ(PolygonNeighborVertex(empty, s.v[0], nullptr), nullptr);
}

TEST(PolygonWeights, SquareCasesAndConvexReconstruction) {
  Square s;
  struct Row {
    double x, y, w[4];
    int result;
  } rows[] = {{1, 1, {0, 0, 1, 0}, 1},
              {0.5, 0, {0.5, 0.5, 0, 0}, 1},
              {0.2, 0.1, {0.7, 0.2, 0, 0.1}, 1},
              {0.5, 0.5, {0.25, 0.25, 0.25, 0.25}, 0}};
  for (const Row &r : rows) {
    Vector q = {r.x, r.y, 0};
    double w[4];
    EXPECT_EQ(PolygonPositionWeights(s.mesh, s.p, &q, w), r.result) << r.x << "," << r.y;
    for (int k = 0; k < 4; k++)
      EXPECT_NEAR(w[k], r.w[k], 1e-12) << r.x << "," << r.y << " " << k;
  }
  // Random points inside random convex polygons: the weights rebuild the position.
  Mesh *mesh = MeshCreate();
  Rng r{77};
  int exacts = 0;
  for (int i = 0; i < 100; i++) {
    int n = 3 + (int)(r.Next() * 12);
    std::vector<double> xy = Star(r, n, 1, 1), xyz;
    for (int k = 0; k < n; k++)
      xyz.insert(xyz.end(), {(float)(xy[2 * k] * 3 + 1), (float)(xy[2 * k + 1] * 3 - 2), 0.5});
    std::vector<Vertex *> pts = AddPoints(mesh, xyz);
    for (int k = 0; k < n; k++)  // the positions as the mesh keeps them (floats)
      MeshVertexPos(mesh, pts[k], &xyz[3 * k]);
    Polygon *p = MeshNewPolygon(mesh, Face(), n, pts.data(), 0);
    int k = 1 + (int)(r.Next() * (n - 2));
    double a = r.In(0.01, 0.98), b = r.In(0.01, 0.99 - a), c = 1 - a - b;
    Vector q = {a * xyz[0] + b * xyz[3 * k] + c * xyz[3 * k + 3],
                a * xyz[1] + b * xyz[3 * k + 1] + c * xyz[3 * k + 4], 0.5};
    std::vector<double> w(n);
    // Corner triangles cover a triangle or a quad; the middle of a larger
    // polygon lies in none of them and gets the inverse-square fallback.
    int32_t exact = PolygonPositionWeights(mesh, p, &q, w.data());
    if (n <= 4) {
      EXPECT_EQ(exact, 1) << i;
    }
    double sum = 0, x = 0, y = 0;
    for (int j = 0; j < n; j++)
      sum += w[j], x += w[j] * xyz[3 * j], y += w[j] * xyz[3 * j + 1];
    EXPECT_NEAR(sum, 1, 1e-9) << i;
    if (exact) {
      EXPECT_NEAR(x, q.x, 1e-9) << i;
      EXPECT_NEAR(y, q.y, 1e-9) << i;
    }
    exacts += exact;
  }
  EXPECT_GT(exacts, 50);
  MeshDestroy(mesh);
  EXPECT_EQ(PolygonNeighborVertex(s.p, s.v[1], nullptr), s.v[2]);
  EXPECT_EQ(PolygonNeighborVertex(s.p, s.v[1], s.v[2]), s.v[0]);
}

TEST(PolygonUV, AreaCacheEditsPolesAndMissingValues) {
  Square s;
  VMap *uv = VMapFindPublic(s.mesh, VMAP_TXUV, "Texture", 1);
  const float kUV[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  for (int k = 0; k < 4; k++)
    VMapSet(uv, s.v[k], kUV[k]);
  BBox box;
  EXPECT_EQ(PolygonAreaUV(s.mesh, uv, s.p, nullptr), 1.0);
  EXPECT_EQ(PolygonAreaUV(s.mesh, uv, s.p, &box), 1.0);  // from the cache, with its box
  EXPECT_EQ(box.maximum[0], 1.0);
  EXPECT_EQ(box.maximum[1], 1.0);
  EXPECT_EQ(UVPolygonSignedArea(uv, s.p), 1.0);
  EXPECT_EQ(UVPolygonSelfIntersect(uv, s.p), 0);
  // A UV edit is seen; a pole (two corners on one UV) gives finite distances.
  const float kPole[2] = {1, 1};
  VMapSet(uv, s.v[3], kPole);
  MeshChangeEvent(s.mesh, MESH_CHG_UVBOUND);
  EXPECT_NEAR(PolygonAreaUV(s.mesh, uv, s.p, &box), 0.5, 1e-12);
  double q[2] = {1.5, 1.5}, c[2];
  double d = PolyEdgeDistanceUVPos(uv, s.p, 2, q, c);
  EXPECT_NEAR(d, sqrt(0.5), 1e-12);
  EXPECT_FALSE(isnan(c[0]) || isnan(c[1]));
  EXPECT_NEAR(PolygonDistanceUVPos(uv, s.p, q, c), sqrt(0.5), 1e-12);
  EXPECT_NEAR(PolyVerxDistanceUVPos(uv, s.p, -1, q, c), sqrt(0.5), 1e-12);
  // A bow tie crosses itself.
  const float kTie[2] = {1, 0};
  VMapSet(uv, s.v[3], kUV[3]);
  VMapSet(uv, s.v[2], kTie), VMapSet(uv, s.v[1], kUV[2]);
  EXPECT_EQ(UVPolygonSelfIntersect(uv, s.p), 1);
  // A point without a value: nothing can be tested.
  Vertex *extra = AddPoints(s.mesh, {2, 2, 0})[0];
  Vertex *tri[3] = {s.v[0], s.v[1], extra};
  Polygon *t = MeshNewPolygon(s.mesh, Face(), 3, tri, 0);
  EXPECT_EQ(PolygonTestUVPos(uv, t, q), 0);
  EXPECT_EQ(PolygonDistanceUVPos(uv, t, q, c), 1e10);
  EXPECT_EQ(PolyEdgeDistanceUVPos(uv, t, 0, q, c), 1e10);
  EXPECT_EQ(PolygonAreaUV(s.mesh, uv, t, nullptr), 0.0);
  EXPECT_EQ(UVPolygonSignedArea(uv, t), 0.0);
  // A curve's closing edge counts and its inside is not 0.
  Vertex *chain[3] = {s.v[0], s.v[1], s.v[3]};
  VMapSet(uv, s.v[1], kUV[1]), VMapSet(uv, s.v[3], kUV[3]);
  Polygon *curve = MeshNewPolygon(s.mesh, OpenType(), 3, chain, 0);
  double in[2] = {0.2, 0.2};
  EXPECT_NEAR(PolygonDistanceUVPos(uv, curve, in, c), 0.2, 1e-7);
}

TEST(PolygonCompare, CyclesTwinsEdgesConvexityAndBorders) {
  Mesh *mesh = MeshCreate();
  auto v = AddPoints(mesh, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 2, 0, 0, 2, 1, 0, 0.5, 0.2, 0});
  Vertex *a = v[0], *b = v[1], *c = v[2], *d = v[3];
  Vertex *q1[] = {a, b, c, d}, *q2[] = {c, d, a, b}, *q3[] = {a, d, c, b}, *q4[] = {a, b, d, c};
  Polygon *p1 = MeshNewPolygon(mesh, Face(), 4, q1, 0), *p2 = MeshNewPolygon(mesh, Face(), 4, q2, 0);
  Polygon *p3 = MeshNewPolygon(mesh, Face(), 4, q3, 0), *p4 = MeshNewPolygon(mesh, Face(), 4, q4, 0);
  EXPECT_EQ(PolygonsEquivalent(p1, p2, 0), 1);
  EXPECT_EQ(PolygonsEquivalent(p1, p3, 0), -1);
  EXPECT_EQ(PolygonsEquivalent(p1, p4, 0), 0);
  EXPECT_EQ(PolygonCoLocated(mesh, p1), 1);
  EXPECT_EQ(PolygonIsConvex(mesh, p1), 1);
  EXPECT_EQ(PolygonIsConvex(mesh, p4), 0);  // a bow tie turns against its normal
  // A dart and a neighbour sharing edge b-e.
  Vertex *dart[] = {a, b, c, v[6]}, *side[] = {b, v[4], v[5], c};
  Polygon *pd = MeshNewPolygon(mesh, Face(), 4, dart, 0), *ps = MeshNewPolygon(mesh, Face(), 4, side, 0);
  Vertex *lone[] = {v[4], v[5], v[6]}, *apart[] = {v[0], v[6], v[4]};
  Polygon *pt = MeshNewPolygon(mesh, Face(), 3, lone, 0), *pa = MeshNewPolygon(mesh, Face(), 3, apart, 0);
  MeshChangeEvent(mesh, MESH_CHG_POLYGONS);
  EXPECT_EQ(PolygonIsConvex(mesh, pd), 0);
  MeshEdge *e = PolygonCommonEdge(mesh, pd, ps);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE((e->a == b && e->b == c) || (e->a == c && e->b == b));
  MeshEdge *f = PolygonCommonEdge(mesh, ps, pt);  // edge 4-5, run the same way by both
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->a == v[4] && f->b == v[5]);
  EXPECT_EQ(PolygonCommonEdge(mesh, ps, pa), nullptr);
  MeshDestroy(mesh);

  // Borders, flatness among neighbours and neighbour marks on a flat 3x3 grid.
  Mesh *grid = QuadGrid(3);
  std::vector<Polygon *> faces = LivePolygons(grid);
  EXPECT_EQ(PolygonIsBorder(grid, faces[4]), 0);
  EXPECT_EQ(PolygonIsBorder(grid, faces[0]), 1);
  EXPECT_EQ(PolygonCoPlanar(grid, faces[4]), 1);
  EXPECT_EQ(PolygonIsAngle(grid, faces[4]), 0);
  EXPECT_EQ(PolygonMarkNeighbors(grid, faces[4], 0x10, 0), 4);
  int marked = 0;
  for (Polygon *f : faces)
    marked += (f->hdr.marks & 0x10) != 0;
  EXPECT_EQ(marked, 8);
  MeshDestroy(grid);

  // A 90-degree fold: each face has a neighbour that is not coplanar.
  Mesh *fold = MeshCreate();
  auto fp = AddPoints(fold, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 1, 0, 1, 1, 1, 1});
  Vertex *flat[] = {fp[0], fp[1], fp[2], fp[3]}, *up[] = {fp[1], fp[4], fp[5], fp[2]};
  Polygon *pf = MeshNewPolygon(fold, Face(), 4, flat, 0);
  MeshNewPolygon(fold, Face(), 4, up, 0);
  EXPECT_EQ(PolygonCoPlanar(fold, pf), 0);
  EXPECT_EQ(PolygonIsAngle(fold, pf), 1);
  EXPECT_EQ(PolygonIsBorder(fold, pf), 1);
  MeshDestroy(fold);
}

// shapely: per polygon (its plane coordinates), 1 when it is valid, then 1 when it equals its
// convex hull.
const char kConvexOracle[] = R"PY(
import sys, numpy as np
from shapely.geometry import Polygon
d = np.array(sys.stdin.read().split(), float); i = 1
for _ in range(int(d[0])):
    n = int(d[i]); i += 1
    P = Polygon(d[i:i + 2 * n].reshape(n, 2)); i += 2 * n
    print(int(P.is_valid), int(P.is_valid and P.convex_hull.equals(P)))
)PY";

// Polygons whose first corner (last, first and second point) is straight, so that its normal
// is zero: convex ellipses and concave stars on planes of integer frames, their coordinates on
// a grid of 1/64 so that the straight corner and every product stay exact in float.  The
// convexity test and the strip's refusal agree with shapely's convex hull.
TEST(PolygonCompare, AStraightFirstCornerStillFindsAReflexCorner) {
  Mesh *mesh = MeshCreate();
  Rng r{0x2545f4914f6cdd1dull};
  const int frames[4][6] = {{1, 0, 0, 0, 1, 0}, {0, 1, 0, 0, 0, 1}, {1, 2, 0, 0, 1, 3},
                            {2, -1, 1, 1, 1, -2}};
  std::vector<Polygon *> polys;
  std::string in = "300 ";
  for (int i = 0; i < 300; i++) {
    int n = 5 + (int)(r.Next() * 26);
    std::vector<double> xy = i % 2 ? Star(r, n, 0.3, 1) : Star(r, n, 1, 1);
    for (double &c : xy)
      c = round(c * 64) / 64;
    // Point 0 in the middle of the last and the second.
    xy[0] = (xy[2] + xy[2 * n - 2]) / 2, xy[1] = (xy[3] + xy[2 * n - 1]) / 2;
    const int *f = frames[i % 4];
    std::vector<double> xyz;
    in += std::to_string(n) + " ";
    for (int k = 0; k < n; k++) {
      double x = xy[2 * k], y = xy[2 * k + 1];
      xyz.insert(xyz.end(), {f[0] * x + f[3] * y + 1, f[1] * x + f[4] * y - 2, f[2] * x + f[5] * y});
      Put(&in, x), Put(&in, y);
    }
    std::vector<Vertex *> pts = AddPoints(mesh, xyz);
    polys.push_back(MeshNewPolygon(mesh, Face(), n, pts.data(), 0));
  }
  std::vector<double> o = RunPythonOracle(kConvexOracle, in);
  ASSERT_EQ(o.size(), 600u);
  int concave = 0, valid = 0;
  for (int i = 0; i < 300; i++) {
    if (!o[2 * i])
      continue;  // rounding to the grid folded it
    valid++;
    Polygon *p = polys[i];
    const float *g = MeshPolyGeoNormal(MeshGNValidate(mesh), p);
    ASSERT_TRUE(g && g[0] == 0 && g[1] == 0 && g[2] == 0) << i;
    EXPECT_EQ(PolygonIsConvex(mesh, p), (int)o[2 * i + 1]) << i;
    if (!o[2 * i + 1]) {
      concave++;
      int emitted = 0;
      EXPECT_EQ(PolygonTriangulateStrip(mesh, p,
                                        [](void *k, Polygon *, Vertex *, Vertex *, Vertex *) {
                                          ++*(int *)k;
                                        },
                                        &emitted),
                0)
          << i;
      EXPECT_EQ(emitted, 0) << i;
    }
  }
  EXPECT_GT(valid, 250);
  EXPECT_GT(concave, 100);
  MeshDestroy(mesh);
}

TEST(PolygonValidity, FlatnessRunsCountsAndCurves) {
  Mesh *mesh = MeshCreate();
  auto v = AddPoints(mesh, {0, 0, 0, 10, 0, 0, 10, 10, 1, 0, 10, 0, 5, 0, 0, 10, 0, 0, 20, 0, 0});
  Vertex *bent[] = {v[0], v[1], v[2], v[3]};
  Polygon *pb = MeshNewPolygon(mesh, Face(), 4, bent, 0);
  EXPECT_NEAR(PolygonFlatness(mesh, pb), 0.1, 1e-12);
  EXPECT_EQ(PolygonBadFlatness(mesh, pb, 0.005), 1);
  EXPECT_NEAR(VertexArrayFlatness(mesh, bent, 4), 0.1, 1e-12);
  Vertex *line[] = {v[0], v[1], v[2], v[4]};  // points 3, 0 and 1 on one line
  Polygon *pl = MeshNewPolygon(mesh, Face(), 4, line, 0);
  EXPECT_EQ(PolygonFlatness(mesh, pl), -1);
  EXPECT_EQ(PolygonBadFlatness(mesh, pl, 0.005), 1);
  Vertex *order[] = {v[0], v[1], v[2], v[4]};
  EXPECT_EQ(VertexAdjustOrder(mesh, order, 4), 1);
  EXPECT_EQ(order[0], v[4]);
  Vertex *flat[] = {v[0], v[4], v[1], v[6]};
  EXPECT_EQ(VertexAdjustOrder(mesh, flat, 4), -1);
  EXPECT_EQ(flat[0], v[0]);
  // Straight runs: the middle of a bottom edge; four points on one line then a corner.
  Vertex *rect[] = {v[0], v[4], v[1], v[2], v[3]};
  Polygon *pr = MeshNewPolygon(mesh, Face(), 5, rect, 0);
  EXPECT_EQ(PolygonMarkColinearVrts(mesh, pr, 0x20, 1e-6), 1);
  EXPECT_TRUE(v[4]->hdr.marks & 0x20);
  EXPECT_FALSE(v[1]->hdr.marks & 0x20);
  Vertex *run[] = {v[0], v[4], v[1], v[6], v[2]};
  Polygon *pn = MeshNewPolygon(mesh, Face(), 5, run, 0);
  EXPECT_EQ(PolygonMarkColinearVrts(mesh, pn, 0x20, 1e-6), 2);
  // Repeated points on a polyline: zero-length segments give no NaN and mark the repeat.
  Vertex *rep[] = {v[0], v[4], v[4], v[1], v[2]};
  Polygon *po = MeshNewPolygon(mesh, OpenType(), 5, rep, 0);
  EXPECT_EQ(PolygonMarkColinearVrts(mesh, po, 0x20, 1e-6), 2);
  EXPECT_TRUE((v[4]->hdr.marks & 0x20) && !(v[1]->hdr.marks & 0x20));
  // Validity and creatable counts.
  Vertex *aba[] = {v[0], v[1], v[0]};
  Polygon *pa = MeshNewPolygon(mesh, Face(), 3, aba, 0);
  EXPECT_EQ(PolygonTestValidity(mesh, pa, 0x40), 0x1u);
  EXPECT_EQ(PolygonTestValidity(mesh, pa, 0), 0u);
  // A keyhole: a square, the bridge to a hole, the hole, the bridge back.
  auto k = AddPoints(mesh, {0, 0, 5, 9, 0, 5, 9, 9, 5, 0, 9, 5, 3, 3, 5, 3, 6, 5, 6, 3, 5});
  Vertex *key[] = {k[0], k[1], k[2], k[3], k[0], k[4], k[5], k[6], k[4]};
  Polygon *pk = MeshNewPolygon(mesh, Face(), 9, key, 0);
  EXPECT_EQ(PolygonEdgeIsKeyholeBridge(pk, k[0], k[4]), 1);
  EXPECT_EQ(PolygonEdgeIsKeyholeBridge(pk, k[0], k[1]), 0);
  EXPECT_EQ(PolygonEdgeIsKeyholeBridge(pb, v[0], v[1]), 0);
  EXPECT_EQ(PolygonTestValidity(mesh, pk, 0x40), 0x4u);
  EXPECT_EQ(PolyTypeTestValidity(mesh, pr, SPCHPolyType()), 0x2u);
  EXPECT_EQ(PolyTypeTestValidity(mesh, pb, SPCHPolyType()), 0u);
  struct Row {
    uint32_t count, code;
    int32_t expect;
  } rows[] = {{0, POLYTYPE_FACE_CODE, 0}, {2, POLYTYPE_FACE_CODE, (int32_t)(MeshDeleteMode() == 1)},
              {3, POLYTYPE_CODE('B', 'E', 'Z', 'R'), 0}, {4, POLYTYPE_CODE('B', 'S', 'P', 'L'), 1},
              {3, POLYTYPE_SUBD_CODE, 1}};
  for (const Row &r : rows)
    EXPECT_EQ(PolygonCreatable(r.count, r.code), r.expect) << r.count;
  // A closed curve repeats its first three points at the end, with both end flags.
  Vertex *cv[] = {v[0], v[1], v[2], v[3], v[4], v[0], v[1], v[2]};
  Polygon *pc = MeshNewPolygon(mesh, CURVPolyType(), 8, cv, 0);
  pc->hdr.flags |= 0x3;
  EXPECT_EQ(PolygonCurveIsClosed(pc), 1);
  pc->hdr.flags &= ~0x2;
  EXPECT_EQ(PolygonCurveIsClosed(pc), 0);
  MeshDestroy(mesh);
}

const char kCornerOracle[] = R"PY(
import sys, numpy as np
d = np.array(sys.stdin.read().split(), float)
apex, ring = d[:3], d[3:].reshape(-1, 3)
c = [np.cross(ring[k] - apex, ring[(k + 1) % len(ring)] - apex) for k in range(len(ring))]
s = sum(x / np.linalg.norm(x) for x in c)
print(*(s / np.linalg.norm(s)))
)PY";

TEST(PointNormals, CornerSumsAgainstNumpyAndPointLists) {
  Mesh *mesh = MeshCreate();
  std::vector<double> xyz = {0.1, 0.2, 1.3, 1, 0, 0, 0.3, 1.2, 0.1, -1, 0.2, 0.2, 0.1, -1.1, 0};
  for (double &x : xyz)
    x = (float)x;  // as the mesh keeps them
  auto v = AddPoints(mesh, xyz);
  for (int k = 1; k <= 4; k++) {
    Vertex *tri[] = {v[0], v[k], v[k % 4 + 1]};
    MeshNewPolygon(mesh, Face(), 3, tri, 0);
  }
  std::string in;
  AppendNumbers(&in, xyz.data(), xyz.size());
  std::vector<double> o = RunPythonOracle(kCornerOracle, in);
  ASSERT_EQ(o.size(), 3u);
  double n[3];
  EXPECT_EQ(VertexVirtualNormal(mesh, v[0], n), 1);
  for (int k = 0; k < 3; k++)
    EXPECT_NEAR(n[k], o[k], 1e-12);
  Vertex *loose = AddPoints(mesh, {5, 5, 5})[0];
  EXPECT_EQ(VertexVirtualNormal(mesh, loose, n), 0);
  EXPECT_EQ(n[0], 0);
  // A reflex corner of an "L" is turned to agree with the first corner.
  auto l = AddPoints(mesh, {0, 0, 0, 2, 0, 0, 2, 1, 0, 1, 1, 0, 1, 2, 0, 0, 2, 0});
  Polygon *pl = MeshNewPolygon(mesh, Face(), 6, l.data(), 0);
  EXPECT_EQ(PolygonVertexNormal(mesh, pl, l[3], n), 1);
  EXPECT_EQ(n[2], 1);
  EXPECT_EQ(PolygonGetNormal(mesh, pl, n), 1);
  EXPECT_EQ(n[2], 1);
  EXPECT_EQ(VertexDistance(mesh, l[0], mesh, l[1]), 2);
  AxisTest at;
  AxisTestSet(&at, 2);
  EXPECT_EQ(VertexDistance2D(&at, mesh, l[0], mesh, l[2]), 5);
  // Correcting a counter-clockwise list: flag 1 keeps the first of equal corners.
  Vertex *sq[4] = {l[1], l[2], l[5], l[0]}, *out[4];
  auto s2 = AddPoints(mesh, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0});
  EXPECT_EQ(VertexCorrectList(s2.data(), 4, mesh, &at, 1, out), 0);
  EXPECT_EQ(out[0], s2[0]);
  EXPECT_EQ(VertexCorrectList(s2.data(), 4, mesh, &at, 0, out), 0);
  EXPECT_EQ(VertexCorrectList(sq, 4, mesh, &at, 1, sq), 1);  // in place, from the strongest corner
  EXPECT_EQ(sq[0], l[5]);
  EXPECT_EQ(sq[3], l[2]);
  double rep[3];
  VertexRepresentativePoint(l.data(), 6, mesh, rep);
  Vector q = {rep[0], rep[1], rep[2]};
  EXPECT_EQ(PolygonTestPos(mesh, pl, &at, &q), 1);
  MeshDestroy(mesh);

  // The centre of a 3x3 grid: its 8 surrounding points are marked, not itself.
  Mesh *grid = QuadGrid(3);
  std::vector<Vertex *> pts = LivePoints(grid);
  VertexMarkNeighbors(grid, pts[5], 0x10, 0);
  int marked = 0;
  for (Vertex *p : pts)
    marked += (p->hdr.marks & 0x10) != 0;
  EXPECT_EQ(marked, 8);
  EXPECT_FALSE(pts[5]->hdr.marks & 0x10);
  EXPECT_EQ(VertexGeoNormal(grid, pts[5], n), 1);
  EXPECT_EQ(n[2], 1);
  MeshDestroy(grid);
}

TEST(PointNormals, SmoothNormalsCornerPositionsAndUVs) {
  Mesh *mesh = MeshCreate();
  // Two coplanar triangles (area 0.5 each, normal +z) and a perpendicular quad (area 2, -y).
  auto v = AddPoints(mesh, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0, 0, -2, 1, 0, -2});
  Vertex *t1[] = {v[0], v[1], v[2]}, *t2[] = {v[0], v[2], v[3]}, *q[] = {v[0], v[4], v[5], v[1]};
  MeshNewPolygon(mesh, Face(), 3, t1, 0);
  Polygon *p2 = MeshNewPolygon(mesh, Face(), 3, t2, 0);
  MeshNewPolygon(mesh, Face(), 4, q, 0);
  double n[3];
  EXPECT_EQ(VertexSmoothNormal(mesh, v[0], 0, n), 1);
  EXPECT_NEAR(n[0], 0, 1e-12);
  EXPECT_NEAR(n[1], -M_SQRT1_2, 1e-12);
  EXPECT_NEAR(n[2], M_SQRT1_2, 1e-12);
  EXPECT_EQ(VertexSmoothNormal(mesh, v[0], 0x1, n), 1);
  EXPECT_NEAR(n[1], -2 / sqrt(5.0), 1e-7);
  EXPECT_NEAR(n[2], 1 / sqrt(5.0), 1e-7);
  Vertex *loose = AddPoints(mesh, {7, 7, 7})[0];
  EXPECT_EQ(VertexSmoothNormal(mesh, loose, 0x1, n), 0);
  EXPECT_EQ(n[2], 0);
  // Plain faces: stored positions, corner-normal sums, stored UVs.
  float f[3], g[3];
  EXPECT_EQ(VertexCornerPosition(mesh, v[2], f), 0);
  EXPECT_TRUE(f[0] == 1 && f[1] == 1 && f[2] == 0);
  EXPECT_EQ(VertexPositionToProject(mesh, v[4], f), 0);
  EXPECT_EQ(f[2], -2);
  EXPECT_EQ(VertexCornerNormal(mesh, v[0], f), 0);
  VertexVirtualNormal(mesh, v[0], n);
  for (int k = 0; k < 3; k++)
    EXPECT_EQ(f[k], (float)n[k]);
  VMap *uv = VMapFindPublic(mesh, VMAP_TXUV, "Texture", 1);
  const float kUV[2] = {0.25f, 0.75f};
  VMapSet(uv, v[2], kUV);
  double u[3] = {9, 9, 9};
  EXPECT_EQ(VertexUVPosition(mesh, uv, v[2], nullptr, u), 1);
  EXPECT_TRUE(u[0] == 0.25 && u[1] == 0.75 && u[2] == 0);
  EXPECT_EQ(VertexUVPosition(mesh, uv, v[2], p2, u), 1);
  EXPECT_EQ(VertexUVPosition(mesh, uv, v[4], nullptr, u), 0);
  EXPECT_EQ(VertexUVPosition(mesh, uv, loose, nullptr, u), 0);
  MeshDestroy(mesh);

  // A subdivision cube: the limit corner and normal at a corner, which a
  // polygon flagged 0x800 stops (position) or is passed over for (normal).
  Mesh *cube = MeshCreate();
  std::vector<double> xyz;
  for (int i = 0; i < 8; i++)
    xyz.insert(xyz.end(), {(double)(i & 1), (double)((i >> 1) & 1), (double)(i >> 2)});
  auto c = AddPoints(cube, xyz);
  const int kFaces[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4},
                            {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  std::vector<Polygon *> faces;
  for (const int *q4 : kFaces) {
    Vertex *l[4] = {c[q4[0]], c[q4[1]], c[q4[2]], c[q4[3]]};
    faces.push_back(MeshNewPolygon(cube, PolyTypeCodeLookup(POLYTYPE_SUBD_CODE), 4, l, 0));
  }
  ASSERT_EQ(VertexCornerPosition(cube, c[0], f), 1);
  EXPECT_FLOAT_EQ(f[0], f[1]);
  EXPECT_GT(f[0], 0.1f);
  ASSERT_EQ(SUBDGetCorner(cube, c[0], g), 1);
  EXPECT_EQ(memcmp(f, g, sizeof f), 0);
  EXPECT_EQ(VertexPositionToProject(cube, c[0], f), 1);
  ASSERT_EQ(VertexCornerNormal(cube, c[0], f), 1);
  EXPECT_NEAR(f[0], -1 / sqrt(3.0), 1e-4);
  EXPECT_EQ(VertexSmoothNormal(cube, c[0], 0, n), 1);
  EXPECT_NEAR(n[0], -1 / sqrt(3.0), 1e-4);
  for (Polygon *p : faces)
    p->hdr.flags |= 0x800;
  EXPECT_EQ(VertexCornerPosition(cube, c[0], f), 0);
  EXPECT_EQ(f[0], 0);
  EXPECT_EQ(VertexCornerNormal(cube, c[0], f), 0);
  EXPECT_NEAR(f[0], -1 / sqrt(3.0), 1e-6) << "the corner-normal sum";
  for (Polygon *p : faces)
    p->hdr.flags &= ~0x800;
  MeshDestroy(cube);
}

}  // namespace
