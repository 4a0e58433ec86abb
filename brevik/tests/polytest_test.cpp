// Planar polygon tests (checked against Shapely on random polygons) and the
// small geometry utilities beside them.
#include <brevik/polytest.h>

#include <gtest/gtest.h>

#include <math.h>

#include <random>
#include <string>
#include <vector>

#include "pyoracle.h"

namespace {

using Poly = std::vector<float>;  // x0 y0 x1 y1 ...; floats so both forms see the same points

// Float to double is exact, so the double calls, the float calls and the oracle are given
// identical coordinates and can be held to the same answer.
std::vector<double> Widen(const Poly &p) { return std::vector<double>(p.begin(), p.end()); }

int32_t Count(const Poly &p) { return (int32_t)(p.size() / 2); }

// A simple (star-shaped) polygon: sorted angles, random radii; clockwise when
// reversed.
Poly StarPolygon(std::mt19937_64 &rng, double cx, double cy, double scale, bool reverse) {
  std::uniform_real_distribution<double> u(0, 1);
  // u lies in [0, 1), so the cast adds 0 to 7 and n runs from 3 to 10.
  int n = 3 + (int)(u(rng) * 8);
  std::vector<double> ang(n);
  for (auto &a : ang) a = u(rng) * 2 * M_PI;
  // Without the sort the vertices would jump about the centre and the edges would often cross;
  // sorted, they go round it counter-clockwise.
  std::sort(ang.begin(), ang.end());
  Poly p;
  for (int i = 0; i < n; i++) {
    // The radius stays between 0.3 and 1 times scale, so no vertex falls on the centre: a scale of
    // 3 gives 0.9 to 3.
    double r = scale * (0.3 + 0.7 * u(rng));
    p.push_back((float)(cx + r * cos(ang[i])));
    p.push_back((float)(cy + r * sin(ang[i])));
  }
  // Whole points are swapped, x together with y, so the outline stays and the direction flips.
  // With n = 5, points 0 and 4 and then 1 and 3 change places, and point 2 stays.
  if (reverse)
    for (int i = 0, j = n - 1; i < j; i++, j--) {
      std::swap(p[2 * i], p[2 * j]);
      std::swap(p[2 * i + 1], p[2 * j + 1]);
    }
  return p;
}

// Unordered points in the unit square, 4 to 9 of them, so edges are free to cross. Use it where a
// self-intersecting loop is an acceptable input.
Poly RandomPolygon(std::mt19937_64 &rng) {
  std::uniform_real_distribution<double> u(0, 1);
  int n = 4 + (int)(u(rng) * 6);
  Poly p;
  for (int i = 0; i < 2 * n; i++) p.push_back((float)u(rng));
  return p;
}

// The oracle's input: each polygon's point count, then its points.
std::string Encode(const std::vector<Poly> &polys) {
  std::string in;
  for (const Poly &p : polys) {
    std::vector<double> d = Widen(p);
    // The count travels as a double in the same number stream as the coordinates, which is why the
    // reader turns it back with int(float(...)).
    double n = Count(p);
    AppendNumbers(&in, &n, 1);
    AppendNumbers(&in, d.data(), d.size());
  }
  return in;
}

// Prefix of each oracle script. poly() advances the shared position past one polygon, 7 tokens for
// a triangle, so a script must call it exactly once per polygon and in the order Encode wrote
// them.
const char *kReadPolys = R"(
import sys
from shapely.geometry import LinearRing, Polygon, Point
tok = sys.stdin.read().split()
pos = 0
def poly():
    global pos
    n = int(float(tok[pos])); pos += 1
    pts = [(float(tok[pos + 2 * i]), float(tok[pos + 2 * i + 1])) for i in range(n)]
    pos += 2 * n
    return pts
)";

TEST(PolyArea, SquaresAndDegenerates) {
  // The same unit square in both directions: counter-clockwise is positive, clockwise negative.
  // Given a count of 2, the first two points enclose nothing and the area is 0.
  const double ccw[] = {0, 0, 1, 0, 1, 1, 0, 1}, cw[] = {0, 0, 0, 1, 1, 1, 1, 0};
  EXPECT_DOUBLE_EQ(GeoLoopSignedArea(4, ccw), 1);
  EXPECT_DOUBLE_EQ(GeoLoopSignedArea(4, cw), -1);
  EXPECT_EQ(GeoLoopSignedArea(2, ccw), 0);
  const float fccw[] = {0, 0, 2, 0, 2, 3, 0, 3};
  EXPECT_DOUBLE_EQ(GeoLoopSignedAreaF(4, fccw), 6);
}

TEST(PolyArea, MatchesShapelyAreaAndOrientation) {
  std::mt19937_64 rng(21);
  std::vector<Poly> polys;
  // Odd n gives a reversed polygon, so both signs occur. The centre lies off the origin, so a
  // result that depended on position would show.
  for (int n = 0; n < 1000; n++) polys.push_back(StarPolygon(rng, 0.5, -2, 3, n & 1));
  std::string in = Encode(polys);
  std::string script = std::string(kReadPolys) + R"(
for _ in range(1000):
    pts = poly()
    print(Polygon(pts).area, 1 if LinearRing(pts).is_ccw else -1)
)";
  std::vector<double> r = RunPythonOracle(script.c_str(), in);
  // Two numbers per polygon, the area at 2n and the orientation at 2n + 1. The count is asserted
  // because the loop below indexes by it.
  ASSERT_EQ(r.size(), 2000u);
  for (int n = 0; n < 1000; n++) {
    std::vector<double> d = Widen(polys[n]);
    double a = GeoLoopSignedArea(Count(polys[n]), d.data());
    double af = GeoLoopSignedAreaF(Count(polys[n]), polys[n].data());
    // The oracle's area has no sign, so size and sign are compared separately. The tolerance is
    // relative for large areas and keeps a floor of 1e-12 for tiny ones; an area of 9 allows
    // 1e-11.
    EXPECT_NEAR(fabs(a), r[2 * n], 1e-12 * (1 + r[2 * n])) << n;
    EXPECT_EQ(a > 0 ? 1 : -1, r[2 * n + 1]) << n;
    EXPECT_DOUBLE_EQ(a, af) << n;
  }
}

TEST(PolySelfIntersect, Shapes) {
  // Edge 0 from (0,0) to (1,1) and edge 2 from (1,0) to (0,1) cross at (0.5, 0.5). In the triangle
  // any two edges share a vertex, and such a meeting must not count as a crossing.
  const double bowTie[] = {0, 0, 1, 1, 1, 0, 0, 1};
  const double convex[] = {0, 0, 2, 0, 3, 2, -1, 1};
  const double triangle[] = {0, 0, 1, 1, 1, 0};
  EXPECT_EQ(GeoLoopSelfIntersect(4, bowTie), 1);
  EXPECT_EQ(GeoLoopSelfIntersect(4, convex), 0);
  EXPECT_EQ(GeoLoopSelfIntersect(3, triangle), 0);
  // The closing edge takes part: here it crosses edge 1.
  const double closing[] = {0, 0, 2, 2, 2, 0, 1, -1, 1, 3};
  EXPECT_EQ(GeoLoopSelfIntersect(5, closing), 1);
  const float fbow[] = {0, 0, 1, 1, 1, 0, 0, 1};
  EXPECT_EQ(GeoLoopSelfIntersectF(4, fbow), 1);
}

TEST(PolySelfIntersect, MatchesShapelySimplicity) {
  std::mt19937_64 rng(22);
  std::vector<Poly> polys;
  // One polygon in four is a star and the rest are random, so both answers come up.
  for (int n = 0; n < 1000; n++)
    polys.push_back(n % 4 == 0 ? StarPolygon(rng, 0, 0, 1, n & 1) : RandomPolygon(rng));
  std::string in = Encode(polys);
  std::string script = std::string(kReadPolys) + R"(
for _ in range(1000):
    print(0 if LinearRing(poly()).is_simple else 1)
)";
  std::vector<double> r = RunPythonOracle(script.c_str(), in);
  ASSERT_EQ(r.size(), 1000u);
  int crossing = 0;
  for (int n = 0; n < 1000; n++) {
    std::vector<double> d = Widen(polys[n]);
    EXPECT_EQ(GeoLoopSelfIntersect(Count(polys[n]), d.data()), (int)r[n]) << n;
    EXPECT_EQ(GeoLoopSelfIntersectF(Count(polys[n]), polys[n].data()), (int)r[n]) << n;
    crossing += (int)r[n];
  }
  // Guards the sample itself: if nearly all loops were simple, or nearly all crossing, the
  // comparison would pass while testing just one answer.
  EXPECT_GT(crossing, 300);
  EXPECT_LT(crossing, 900);
}

TEST(PolyCross, SharedEdgesAndNesting) {
  // The squares share the edge x = 1, and touching along it is not a crossing. The last argument,
  // when 1, also counts a vertex of one loop lying inside the other.
  const double a[] = {0, 0, 1, 0, 1, 1, 0, 1}, b[] = {1, 0, 2, 0, 2, 1, 1, 1};
  EXPECT_EQ(GeoLoopCrossIntersect(4, a, 4, b, 0), 0);
  EXPECT_EQ(GeoLoopCrossIntersect(4, a, 4, b, 1), 0);  // boundary vertices don't count
  // The small square spans 4 to 5 inside one spanning 0 to 10. No edges meet, so the answer is 0
  // without the containment flag and 1 with it, in either argument order.
  const double big[] = {0, 0, 10, 0, 10, 10, 0, 10}, small[] = {4, 4, 5, 4, 5, 5, 4, 5};
  EXPECT_EQ(GeoLoopCrossIntersect(4, big, 4, small, 0), 0);
  EXPECT_EQ(GeoLoopCrossIntersect(4, big, 4, small, 1), 1);
  EXPECT_EQ(GeoLoopCrossIntersect(4, small, 4, big, 1), 1);
  EXPECT_EQ(GeoLoopCrossIntersect(2, big, 4, small, 1), 0);
  // A thin sliver piercing a square: its long edges cross the square's
  // edges although none of its vertices lies within the square's bounds.
  const double square[] = {0, 0, 1, 0, 1, 1, 0, 1};
  // The lower long edge is at y = 0.445 where x = 0 and at 0.455 where x = 1, so it enters and
  // leaves through the square's sides. A test that looked at vertices alone would miss it.
  const double sliver[] = {-5, 0.4, 6, 0.5, -5, 0.6};
  EXPECT_EQ(GeoLoopCrossIntersect(3, sliver, 4, square, 0), 1);
  EXPECT_EQ(GeoLoopCrossIntersect(4, square, 3, sliver, 0), 1);
  const float fbig[] = {0, 0, 10, 0, 10, 10, 0, 10}, fsmall[] = {4, 4, 5, 4, 5, 5, 4, 5};
  EXPECT_EQ(GeoLoopCrossIntersectF(4, fbig, 4, fsmall, 1), 1);
}

TEST(PolyCross, MatchesShapely) {
  std::mt19937_64 rng(23);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<Poly> pairs;  // a0, b0, a1, b1, ...
  for (int n = 0; n < 1000; n++) {
    double cx = u(rng), cy = u(rng);
    pairs.push_back(StarPolygon(rng, cx, cy, 0.1 + u(rng), n & 1));
    // Here b may cross itself, which exercises the -1 answer of the script. Elsewhere n & 2 picks
    // b's direction independently of n & 1 for a, so the directions occur in different
    // combinations.
    if (n % 5 == 0)
      pairs.push_back(RandomPolygon(rng));
    else if (n % 5 == 1)  // small, about a's centre: often nested
      pairs.push_back(StarPolygon(rng, cx, cy, 0.02 + u(rng) * 0.05, n & 2));
    else
      pairs.push_back(StarPolygon(rng, u(rng), u(rng), 0.05 + u(rng) * 0.6, n & 2));
  }
  std::string in = Encode(pairs);
  // Vertex containment is compared only where b is simple: Shapely's polygon
  // of a self-intersecting ring is invalid.
  std::string script = std::string(kReadPolys) + R"(
for _ in range(1000):
    a = poly(); b = poly()
    ra, rb = LinearRing(a), LinearRing(b)
    cross = 1 if ra.intersects(rb) else 0
    if rb.is_simple:
        pa, pb = Polygon(a), Polygon(b)
        inside = any(pb.contains(Point(p)) for p in a) or any(pa.contains(Point(p)) for p in b)
        print(cross, 1 if cross or inside else 0)
    else:
        print(cross, -1)
)";
  std::vector<double> r = RunPythonOracle(script.c_str(), in);
  ASSERT_EQ(r.size(), 2000u);
  int crossed = 0, contained = 0;
  for (int n = 0; n < 1000; n++) {
    const Poly &fa = pairs[2 * n], &fb = pairs[2 * n + 1];
    std::vector<double> a = Widen(fa), b = Widen(fb);
    int na = Count(fa), nb = Count(fb);
    EXPECT_EQ(GeoLoopCrossIntersect(na, a.data(), nb, b.data(), 0), (int)r[2 * n]) << n;
    EXPECT_EQ(GeoLoopCrossIntersectF(na, fa.data(), nb, fb.data(), 0), (int)r[2 * n]) << n;
    crossed += (int)r[2 * n];
    // -1 marks a self-intersecting b, for which the oracle gives no containment answer; the edge
    // crossing was still compared above.
    if (r[2 * n + 1] < 0) continue;
    EXPECT_EQ(GeoLoopCrossIntersect(na, a.data(), nb, b.data(), 1), (int)r[2 * n + 1]) << n;
    EXPECT_EQ(GeoLoopCrossIntersectF(na, fa.data(), nb, fb.data(), 1), (int)r[2 * n + 1]) << n;
    // Counts the pairs that the containment flag alone turns from 0 to 1, the nested ones; the
    // lower limit below makes sure there are enough of them.
    contained += (int)r[2 * n + 1] && !(int)r[2 * n];
  }
  EXPECT_GT(crossed, 200);
  EXPECT_GT(contained, 100);
}

// ---- Utilities -------------------------------------------------------------------

TEST(GeomUtil, NormalizeMultiplyTolerance) {
  // A zero vector has no direction: the result is 0 and the vector is left as it was. The next one
  // has length 5, so 3 and -4 become 0.6 and -0.8.
  Vector z = {0, 0, 0};
  EXPECT_EQ(VNormalize(&z), 0);
  EXPECT_EQ(z.x, 0);
  Vector v = {3, 0, -4};
  EXPECT_EQ(VNormalize(&v), 1);
  EXPECT_DOUBLE_EQ(v.x, 0.6);
  EXPECT_DOUBLE_EQ(v.z, -0.8);

  // Rows are dotted with the vector: 1 - 2 + 6 = 5, 4 - 5 + 12 = 11, 7 - 8 + 20 = 19. Whole
  // numbers this small are exact in doubles, so plain equality holds.
  Matrix m = {{{1, 2, 3}, {4, 5, 6}, {7, 8, 10}}};
  Vector in = {1, -1, 2}, out;
  MatrixMultiply(&out, &m, &in);
  EXPECT_EQ(out.x, 5);
  EXPECT_EQ(out.y, 11);
  EXPECT_EQ(out.z, 19);

  Vector small = {1e-5, -3e-4, 0}, large = {1, -6720000, 5};
  EXPECT_EQ(VTolerance(&small), 1e-10);
  EXPECT_DOUBLE_EQ(VTolerance(&large), 2);
}

TEST(GeomUtil, PointSegmentDistance) {
  // The result is the unclamped position along the line, 0 at a and 1 at b, while the distance is
  // to the segment. For (-1,1,0) the position is -0.5, but the nearest point is a, at sqrt(2).
  Vector a = {0, 0, 0}, b = {2, 0, 0};
  struct {
    Vector p;
    double t, dist;
  } cases[] = {
      {{1, 1, 0}, 0.5, 1},
      {{-1, 1, 0}, -0.5, sqrt(2)},
      {{5, 0, 4}, 2.5, 5},  // beyond B: the distance to B
      {{2, 0, 0}, 1, 0},
  };
  for (auto &c : cases) {
    // No distance is negative, so a result left unwritten would fail the check.
    double d = -1;
    EXPECT_DOUBLE_EQ(DistancePointLineSegment(&c.p, &a, &b, &d), c.t);
    EXPECT_DOUBLE_EQ(d, c.dist);
    EXPECT_DOUBLE_EQ(DistancePointLineSegment(&c.p, &a, &b, nullptr), c.t);
  }
  // A segment of zero length is a point.
  Vector p = {3, 4, 0};
  double d = -1;
  EXPECT_EQ(DistancePointLineSegment(&p, &a, &a, &d), 0);
  EXPECT_DOUBLE_EQ(d, 5);
}

TEST(GeomUtil, RayPlane) {
  // The plane is z = 5. Going up at 2 per unit from z = 0 takes 2.5 units, and y becomes 2 + 0.5 *
  // 2.5 = 3.25.
  Vector pp = {0, 0, 5}, n = {0, 0, 1}, o = {1, 2, 0}, hit;
  Vector up = {0, 0.5, 2}, down = {0, 0, -1}, flat = {1, 0, 0};
  EXPECT_EQ(RaytracePlane(&pp, &n, &o, &up, &hit), 1);
  EXPECT_DOUBLE_EQ(hit.y, 3.25);
  EXPECT_DOUBLE_EQ(hit.z, 5);
  // -1 means the plane lies behind the ray, yet the hit point on the backward extension is still
  // written.
  EXPECT_EQ(RaytracePlane(&pp, &n, &o, &down, &hit), -1);
  EXPECT_DOUBLE_EQ(hit.z, 5);
  hit = {9, 9, 9};
  EXPECT_EQ(RaytracePlane(&pp, &n, &o, &flat, &hit), 0);
  EXPECT_EQ(hit.x, 9);  // not written
  // An origin in the plane gives -1 as well, not 1, and the hit is the origin itself.
  Vector onPlane = {7, 7, 5};
  EXPECT_EQ(RaytracePlane(&pp, &n, &onPlane, &up, &hit), -1);
  EXPECT_EQ(hit.x, 7);
  EXPECT_EQ(hit.z, 5);
  EXPECT_EQ(RaytracePlane(&pp, &n, &o, &up, nullptr), 1);
}

// Stereo parallax by angles: each eye looks at the convergence point, and a
// point's image position is 1/2 + tan(angle from the eye's axis towards the
// separation) / (2 w).
TEST(GeomUtil, StereoParallaxMatchesToedInPinholes) {
  std::mt19937_64 rng(31);
  std::uniform_real_distribution<double> u(-1, 1);
  Vector cam = {1, 2, 3}, sep = {0.2, 0, 0}, conv = {0, 0, -1};
  const double w = 0.6;
  // Works in the xz plane with angles measured from -z; y plays no part. For a point 2 straight
  // ahead, the eye at +0.1 gets 0.5 + 0.0415 and the other 0.5 - 0.0415, a parallax of about
  // 0.083.
  auto imagePos = [&](double h, const Vector &q) {
    double ex = cam.x + h, ez = cam.z;  // the eye, on the camera's x axis
    double axisAngle = atan2(cam.x + conv.x - ex, -(cam.z + conv.z - ez));
    double pointAngle = atan2(q.x - ex, -(q.z - ez));
    return 0.5 + tan(pointAngle - axisAngle) / (2 * w);
  };
  for (int n = 0; n < 200; n++) {
    // Depth runs from 1.5 to 9.5 in front of the camera, so the point is ahead of both eyes and on
    // the far side of the convergence distance of 1.
    Vector q = {cam.x + u(rng) * 3, cam.y + u(rng) * 5, cam.z - 1.5 - (u(rng) + 1) * 4};
    double expect = imagePos(0.1, q) - imagePos(-0.1, q);
    EXPECT_NEAR(StereoParallaxOffset(&cam, w, &sep, &conv, &q), expect, 1e-12) << n;
  }
  // The convergence point itself has no parallax.
  Vector c = {cam.x + conv.x, cam.y + conv.y, cam.z + conv.z};
  EXPECT_NEAR(StereoParallaxOffset(&cam, w, &sep, &conv, &c), 0, 1e-15);
}

}  // namespace
