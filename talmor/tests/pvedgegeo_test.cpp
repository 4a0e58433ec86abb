// The geometry of one edge: crossings of 10^4 random segment pairs, exact
// and tolerant, against shapely's LineString intersections (pairs near
// the tolerance band left out); points along curve and bezier edges
// against numpy evaluation of the segment cubics; splits, straight edges
// and linear UVs on small meshes.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <brevik/axistest.h>
#include <talmor/mesh.h>
#include <talmor/pvmath.h>

#include "faultinject.h"
#include "meshtest.h"
#include "pyoracle.h"

namespace {

::testing::Environment *const gEnv =
    AddStartedEnvironment(StartMeshGeometryUnits, StopMeshGeometryUnits, true);

AxisTest PlaneXY() {
  AxisTest a;
  memset(&a, 0, sizeof a);
  a.axis = 2, a.uAxis = 0, a.vAxis = 1;
  return a;
}

// Per pair (a1 a2 b1 b2 as x y): -1 when an end point lies within 1e-4 of
// the other segment or the pair nearly touches, else 1 and A's parameter
// at the crossing, or 0 and 0.
const char kCrossOracle[] = R"(
import sys
from shapely.geometry import LineString, Point
v = [float(x) for x in sys.stdin.read().split()]
out = []
for i in range(0, len(v), 8):
    a1, a2, b1, b2 = (v[i], v[i + 1]), (v[i + 2], v[i + 3]), (v[i + 4], v[i + 5]), (v[i + 6], v[i + 7])
    A, B = LineString([a1, a2]), LineString([b1, b2])
    near = min(B.distance(Point(a1)), B.distance(Point(a2)), A.distance(Point(b1)),
               A.distance(Point(b2)))
    if near < 1e-4:
        out += [-1, 0]
        continue
    x = A.intersection(B)
    if x.is_empty:
        out += [0, 0]
    else:
        out += [1, A.project(x) / A.length]
print(' '.join(repr(x) for x in out))
)";

TEST(EdgeGeometry, CrossingsAgainstShapely) {
  const int kPairs = 10000;
  Mesh *m = MeshCreate();
  std::mt19937 rng(142);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<double> xyz;
  for (int i = 0; i < kPairs * 4; i++)
    xyz.insert(xyz.end(), {u(rng), u(rng), u(rng)});
  auto p = AddPoints(m, xyz);
  std::string input;
  for (int i = 0; i < kPairs * 4; i++) {
    double q[3];
    MeshVertexPos(m, p[i], q);
    AppendNumbers(&input, q, 2);
    input += "\n";
  }
  std::vector<double> o = RunPythonOracle(kCrossOracle, input);
  ASSERT_EQ(o.size(), 2u * kPairs);
  AxisTest xy = PlaneXY();
  int judged = 0, crossings = 0, wrongExact = 0, wrongTol = 0, wrongT = 0;
  for (int i = 0; i < kPairs; i++) {
    if (o[2 * i] < 0)
      continue;
    judged++;
    Vertex **v = &p[4 * i];
    bool cross = o[2 * i] == 1;
    crossings += cross;
    double t = EdgeIntersect(&xy, m, v[0], v[1], m, v[2], v[3]);
    double tt = -1;
    int32_t r = EdgeIntersectTol(&xy, m, v[0], v[1], m, v[2], v[3], 1e-7, &tt);
    wrongExact += (t >= 0) != cross;
    wrongTol += (r == 0) != cross || (r != 0 && r != 3);
    if (cross && (fabs(t - o[2 * i + 1]) > 1e-9 || fabs(tt - o[2 * i + 1]) > 1e-9))
      wrongT++;
  }
  EXPECT_GT(judged, 9000);
  EXPECT_GT(crossings, 1000);
  EXPECT_EQ(wrongExact, 0);
  EXPECT_EQ(wrongTol, 0);
  EXPECT_EQ(wrongT, 0);
  MeshDestroy(m);
}

// Input: records "kind x0 y0 z0 x1 ... t" with the segment's four points
// (bezier: control points; curve: the points before, at both ends and
// after the edge).  Output: x y z per line.
const char kCubicOracle[] = R"(
import sys
import numpy as np
out = []
words = sys.stdin.read().split()
for at in range(0, len(words), 14):
    w = words[at:at + 14]
    p = np.array([float(x) for x in w[1:13]]).reshape(4, 3)
    t = float(w[13])
    if w[0] == 'bezier':
        b = [(1 - t) ** 3, 3 * t * (1 - t) ** 2, 3 * t * t * (1 - t), t ** 3]
        q = sum(b[k] * p[k] for k in range(4))
    else:
        def tangent(a, b, c):
            d0, d1 = np.linalg.norm(b - a), np.linalg.norm(c - b)
            return ((b - a) * d1 + (c - b) * d0) / (d0 + d1)
        p0, p1 = p[1], p[2]
        d0, d1 = tangent(p[0], p[1], p[2]), tangent(p[1], p[2], p[3])
        c2, c3 = 3 * (p1 - p0) - 2 * d0 - d1, 2 * (p0 - p1) + d0 + d1
        q = p0 + d0 * t + c2 * t * t + c3 * t ** 3
    out += list(q)
print(' '.join(repr(x) for x in out))
)";

TEST(EdgeGeometry, PointsAlongCurveAndBezierEdges) {
  Mesh *m = MeshCreate();
  // A curve with both ends as control points (on the curve: points 1 to 4)
  // and a bezier of two segments.
  auto c = AddPoints(m, {0, 0, 0, 1, 0.5, 0, 2, 2, 0.5, 3.5, 2.5, 1, 5, 1, 0, 6, 0, 0});
  Polygon *curve = MeshNewPolygon(m, PolyTypeLookup("curve"), 6, c.data(), 0);
  ASSERT_TRUE(curve);
  curve->hdr.flags |= 0x3;
  auto b = AddPoints(m, {0, 5, 0, 1, 7, 0, 3, 7, 1, 4, 5, 0, 5, 3, -1, 7, 3, 0, 8, 5, 0});
  ASSERT_TRUE(MeshNewPolygon(m, PolyTypeLookup("bezier"), 7, b.data(), 0));
  MeshChangeEvent(m, MESH_CHG_POLYGONS);
  struct Ask {
    const char *kind;
    std::vector<Vertex *> four;  // the points the oracle builds the cubic from
    Vertex *from, *to;
  };
  const Ask asks[] = {
      {"curve", {c[0], c[1], c[2], c[3]}, c[1], c[2]},
      {"curve", {c[1], c[2], c[3], c[4]}, c[2], c[3]},
      {"curve", {c[2], c[3], c[4], c[5]}, c[3], c[4]},
      {"bezier", {b[0], b[1], b[2], b[3]}, b[0], b[3]},
      {"bezier", {b[3], b[4], b[5], b[6]}, b[3], b[6]},
  };
  const double ts[] = {0, 0.1, 0.37, 0.5, 0.81, 1};
  std::string input;
  std::vector<double> got;
  for (const Ask &a : asks)
    for (double t : ts) {
      input += a.kind;
      for (Vertex *v : a.four) {
        double q[3];
        MeshVertexPos(m, v, q);
        input += " ";
        AppendNumbers(&input, q, 3);
      }
      input += " ";
      AppendNumbers(&input, &t, 1);
      input += "\n";
      double out[3];
      EdgeEval0(m, a.from, a.to, t, out);
      got.insert(got.end(), out, out + 3);
    }
  std::vector<double> o = RunPythonOracle(kCubicOracle, input);
  ASSERT_EQ(o.size(), got.size());
  for (size_t i = 0; i < got.size(); i++)
    EXPECT_NEAR(got[i], o[i], 1e-9) << "value " << i;
  MeshDestroy(m);
}

TEST(EdgeGeometry, SplitsStraightEdgesAndLinearUVs) {
  Mesh *m = MeshCreate();
  auto p = AddPoints(m, {0, 0, 0, 2, 0, 0, 2, 2, 0, 0, 2, 0, 1, 0.001, 0, 0.05, 0.05, 0, 9, 9, 0});
  Vertex *q[] = {p[0], p[1], p[2], p[3]};
  Polygon *face = MeshNewPolygon(m, Face(), 4, q, 0);
  AxisTest xy = PlaneXY();
  double t = -1;
  EXPECT_EQ(EdgeSplitTol(&xy, m, p[0], p[1], p[4], 0.01, &t), 0);
  EXPECT_NEAR(t, 0.5, 1e-7);
  EXPECT_EQ(EdgeSplitTol(&xy, m, p[0], p[1], p[5], 0.01, &t), 1) << "|p - a| < 0.1";
  EXPECT_EQ(t, 0);
  EXPECT_EQ(EdgeSplitTol(&xy, m, p[0], p[1], p[6], 0.01, &t), 3);
  Vector d;
  EdgeVector(m, p[0], p[2], &d);
  EXPECT_EQ(d.x, 2);
  EXPECT_EQ(d.y, 2);

  double out[3];
  EdgeEval0(m, p[0], p[2], 0.25, out) ;  // a diagonal: no edge, straight
  EXPECT_NEAR(out[0], 0.5, 1e-12);
  EXPECT_NEAR(out[1], 0.5, 1e-12);
  EdgeEval0(m, p[1], p[2], 0.5, out);  // a face edge: straight too
  EXPECT_NEAR(out[0], 2, 1e-12);
  EXPECT_NEAR(out[1], 1, 1e-12);

  VMap *uv = VMapFindPublic(m, VMAP_TXUV, "UV", 1);
  for (int i = 0; i < 4; i++) {
    float f[2] = {(float)i, (float)(10 * i)};
    VMapSet(uv, p[i], f);
  }
  MeshEdge *e = MeshGetPolyEdge(m, MeshEdgesValidate(m), p[1], p[2]);
  ASSERT_TRUE(e);
  double w[3] = {-1, -1, -1};
  ASSERT_EQ(EdgeUVEval0(m, uv, e, face, 0.25, w), 1);
  const float *ua = VMapEval(uv, e->a, face), *ub = VMapEval(uv, e->b, face);
  EXPECT_NEAR(w[0], ua[0] + (ub[0] - ua[0]) * 0.25, 1e-6);
  EXPECT_NEAR(w[1], ua[1] + (ub[1] - ua[1]) * 0.25, 1e-6);
  EXPECT_EQ(w[2], 0);
  MeshDestroy(m);
}

}  // namespace
