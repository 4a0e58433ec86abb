// Polygon triangulation: the fixed splits of three and four corners, ear
// order, orientation around a given normal, the two warnings, 16-bit output,
// 200 random simple polygons checked with shapely, and the degenerate
// triangle finder.
#include <cmath>
#include <random>
#include <sstream>

#include <QVector3D>
#include <QVector>

#include <pyx/model/triangulate.h>

#include "pyxtest.h"

using namespace Velmont::Pyx;

namespace {

std::vector<uint32_t> Tris(const std::vector<float> &positions, std::vector<int32_t> corners,
                           const QVector3D *normal = nullptr) {
  QVector<uint32_t> out;
  out.append(777);  // what the list held before stays
  if (normal)
    Triangulate3D(*normal, int(corners.size()), corners.data(), positions.data(), out);
  else
    Triangulate3D(int(corners.size()), corners.data(), positions.data(), out);
  EXPECT_EQ(out.first(), 777u);
  return std::vector<uint32_t>(out.begin() + 1, out.end());
}

using V = std::vector<uint32_t>;

}  // namespace

TEST(Triangulate, ThreeAndFourCorners) {
  const std::vector<float> square = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};
  EXPECT_EQ(Tris(square, {0, 1, 3}), (V{0, 1, 3}));
  EXPECT_EQ(Tris(square, {0, 1, 2, 3}), (V{0, 1, 3, 1, 2, 3}));
  EXPECT_EQ(Tris(square, {3, 2, 1, 0}), (V{3, 2, 0, 2, 1, 0}));
  // In the x-z plane the normal is parallel to the first up vector.
  const std::vector<float> xz = {0, 0, 0, 0, 0, 1, 1, 0, 1, 1, 0, 0};
  EXPECT_EQ(Tris(xz, {0, 1, 2, 3}), (V{0, 1, 3, 1, 2, 3}));
  // A given normal facing away reverses the triangles.
  const QVector3D down(0, 0, -1);
  EXPECT_EQ(Tris(square, {0, 1, 2, 3}, &down), (V{0, 3, 1, 1, 3, 2}));
  EXPECT_EQ(Tris(square, {0, 1, 2}, &down), (V{0, 2, 1}));
  // Concave quadrilaterals are split along corners 1 and 3 whatever corner
  // is reflex.
  const std::vector<float> dart0 = {0.4f, 0.4f, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};
  EXPECT_EQ(Tris(dart0, {0, 1, 2, 3}), (V{0, 1, 3, 1, 2, 3}));
  const std::vector<float> dart2 = {0, 0, 0, 1, 0, 0, 0.6f, 0.6f, 0, 0, 1, 0};
  EXPECT_EQ(Tris(dart2, {0, 1, 2, 3}), (V{0, 1, 3, 1, 2, 3}));
}

TEST(Triangulate, PentagonStartsAtItsSharpestCorner) {
  // Corner 2 is the sharpest (a spike); the rest are blunt.
  const std::vector<float> p = {0, 0, 0, 2, 0, 0, 3, 3, 0, 1.5f, 1.2f, 0, 0, 1, 0};
  const V t = Tris(p, {0, 1, 2, 3, 4});
  ASSERT_EQ(t.size(), 9u);
  EXPECT_EQ(t[1], 2u);
  EXPECT_EQ((V{t[0], t[2]}), (V{1, 3}));
}

TEST(Triangulate, DegeneratePolygonsWarnAndAddNothing) {
  const std::vector<float> p = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 2, 2, 0, 3, 0, 0};
  MessageCapture capture;
  EXPECT_TRUE(Tris(p, {0}).empty());
  EXPECT_TRUE(Tris(p, {0, 1}).empty());
  // A self-intersecting pentagon whose convex corners' triangles all hold
  // another corner: no ear is left.
  const std::vector<float> tangle = {0, 7, 0, 4, 8, 0, 3, 3, 0, 7, 8, 0, 8, 7, 0};
  EXPECT_TRUE(Tris(tangle, {0, 1, 2, 3, 4}).empty());
  const std::vector<std::string> texts = capture.texts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_NE(texts[0].find("Cannot triangulate a polygon with fewer than 3 vertices"),
            std::string::npos);
  EXPECT_NE(texts[1].find("Cannot triangulate a polygon with fewer than 3 vertices"),
            std::string::npos);
  EXPECT_NE(texts[2].find("Unable to triangulate polygon."), std::string::npos);
}

TEST(Triangulate, SixteenBitOutputKeepsTheLowBits) {
  std::vector<float> p(70003 * 3, 0.0f);
  const float tri[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  std::copy(tri, tri + 9, p.begin() + 70000 * 3);
  const int32_t corners[3] = {70000, 70001, 70002};
  QVector<uint16_t> out;
  Triangulate3D(3, corners, p.data(), out);
  EXPECT_EQ(out, (QVector<uint16_t>{4464, 4465, 4466}));
  QVector<uint16_t> given;
  Triangulate3D(QVector3D(0, 0, 1), 3, corners, p.data(), given);
  EXPECT_EQ(given, out);
}

// Random star-shaped and concave polygons in random planes: the n - 2
// triangles must tile the polygon (shapely) and keep its orientation.
TEST(Triangulate, RandomSimplePolygonsAgainstShapely) {
  std::mt19937 rng(1234);
  std::uniform_real_distribution<double> U(0.0, 1.0);
  std::ostringstream in;
  in.precision(9);
  int polygons = 0;
  for (int k = 0; k < 200; k++) {
    const int n = 5 + int(U(rng) * 20);
    // Star-shaped: sorted angles, radii in [0.3, 1]; every fourth polygon
    // pulls alternate corners in deeply (strongly concave).
    std::vector<double> angles(n);
    for (double &a : angles) a = U(rng) * 2 * M_PI;
    std::sort(angles.begin(), angles.end());
    bool distinct = true;
    // Gaps between 0.02 and pi keep the origin inside: the polygon is
    // star-shaped around it, hence simple.
    for (int i = 0; i < n; i++) {
      const double gap = i + 1 < n ? angles[i + 1] - angles[i] : angles[0] + 2 * M_PI - angles[i];
      if (gap < 0.02 || gap > 0.9 * M_PI) distinct = false;
    }
    if (!distinct) continue;
    std::vector<double> x(n), y(n);
    for (int i = 0; i < n; i++) {
      double r = 0.3 + 0.7 * U(rng);
      if (k % 4 == 0 && i % 2) r *= 0.25;
      x[i] = r * std::cos(angles[i]);
      y[i] = r * std::sin(angles[i]);
    }
    const bool clockwise = k % 3 == 0;
    // A random plane frame.
    QVector3D nrm(float(U(rng) - 0.5), float(U(rng) - 0.5), float(U(rng) - 0.5));
    nrm.normalize();
    QVector3D u = QVector3D::crossProduct(nrm, QVector3D(0.3f, 0.5f, 0.8f)).normalized();
    QVector3D v = QVector3D::crossProduct(nrm, u);
    std::vector<float> pos;
    std::vector<int32_t> corners;
    for (int i = 0; i < n; i++) {
      const int j = clockwise ? n - 1 - i : i;
      const QVector3D P = u * float(x[j]) + v * float(y[j]) + QVector3D(1, 2, 3);
      pos.insert(pos.end(), {P.x(), P.y(), P.z()});
      corners.push_back(i);
    }
    QVector<uint32_t> out;
    Triangulate3D(n, corners.data(), pos.data(), out);
    ASSERT_EQ(out.size(), 3 * (n - 2)) << "polygon " << k << ": " << [&] {
      std::ostringstream s;
      for (int i = 0; i < n; i++) s << x[clockwise ? n - 1 - i : i] << ',' << y[clockwise ? n - 1 - i : i] << ' ';
      return s.str();
    }();
    // Plane coordinates of the corners, in corner order.
    in << n;
    for (int i = 0; i < n; i++) {
      const QVector3D P = QVector3D(pos[3 * i], pos[3 * i + 1], pos[3 * i + 2]) - QVector3D(1, 2, 3);
      in << ' ' << QVector3D::dotProduct(P, u) << ' ' << QVector3D::dotProduct(P, v);
    }
    in << ' ' << out.size();
    for (uint32_t t : out) in << ' ' << t;
    in << '\n';
    polygons++;
  }
  ASSERT_GT(polygons, 100);
  const std::string report = RunPython(R"(
import sys
from shapely.geometry import Polygon
from shapely.ops import unary_union
bad = 0
for line in sys.stdin:
    f = line.split()
    n = int(f[0]); pts = [(float(f[1 + 2 * i]), float(f[2 + 2 * i])) for i in range(n)]
    m = int(f[1 + 2 * n]); t = [int(s) for s in f[2 + 2 * n:2 + 2 * n + m]]
    poly = Polygon(pts)
    sign = 1 if poly.exterior.is_ccw else -1
    tris = []
    for k in range(0, m, 3):
        a, b, c = pts[t[k]], pts[t[k + 1]], pts[t[k + 2]]
        cross = (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])
        if cross * sign < -1e-9:
            bad += 1
            print("orientation", line[:40])
        tris.append(Polygon([a, b, c]))
    u = unary_union(tris)
    area = sum(x.area for x in tris)
    if u.symmetric_difference(poly).area > 1e-6 * poly.area or abs(area - poly.area) > 1e-6 * poly.area:
        bad += 1
        print("cover", line[:40], u.symmetric_difference(poly).area / poly.area)
print("bad", bad)
)",
                                       in.str());
  EXPECT_NE(report.find("bad 0"), std::string::npos) << report;
}

TEST(Triangulate, FindDegenerateTriangle) {
  // Points: a proper triangle (0, 1, 2), a line (3, 4, 5), two equal
  // points (0, 0, 1).
  const float points[] = {0, 0, 1, 0, 0, 1, 0, 5, 1, 5, 2, 5};
  const uint32_t proper[] = {0, 1, 2, 2, 1, 0};
  EXPECT_EQ(FindDegenerateTriangle(6, proper, points, 0), -1);
  const uint32_t line[] = {3, 4, 5, 0, 1, 2};
  EXPECT_EQ(FindDegenerateTriangle(6, line, points, 0), 0);
  const uint32_t later[] = {0, 1, 2, 5, 3, 4, 0, 1, 2};
  EXPECT_EQ(FindDegenerateTriangle(9, later, points, 0), 3);
  EXPECT_EQ(FindDegenerateTriangle(9, later, points, 6), -1);
  EXPECT_EQ(FindDegenerateTriangle(3, line, points, 3), -1);
  // Two equal points: the zero edge is parallel to nothing, but the other
  // two edges are opposite, so the triangle is still found.
  const uint32_t twoEqual[] = {0, 1, 2, 0, 0, 1};
  EXPECT_EQ(FindDegenerateTriangle(6, twoEqual, points, 0), 3);
}
