// Axis-aligned boxes: building, transforms, tolerance, point and overlap
// tests, distances, and the ray and line tests (checked against exact double
// slab and clipping references on random cases).
#include <brevik/bboxops.h>

#include <gtest/gtest.h>

#include <float.h>
#include <math.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "faultinject.h"

namespace {

BBox MakeBox(double x0, double y0, double z0, double x1, double y1, double z1) {
  BBox b = {{x0, y0, z0}, {x1, y1, z1}, {0, 0, 0}, {0, 0, 0}};
  BBoxSetExtent(&b);
  return b;
}

Vector V(double x, double y, double z) { return Vector{x, y, z}; }

void ExpectVec(const Vector &v, double x, double y, double z, double eps = 1e-12) {
  EXPECT_NEAR(v.x, x, eps);
  EXPECT_NEAR(v.y, y, eps);
  EXPECT_NEAR(v.z, z, eps);
}

// Exact slab interval of the line o + t d against the box: false when the
// line misses; [lo, hi] otherwise (a zero component inside its slab leaves
// that slab unbounded, ends included).
bool SlabInterval(const double lo3[3], const double hi3[3], const double o[3],
                  const double d[3], double *lo, double *hi) {
  *lo = -INFINITY;
  *hi = INFINITY;
  for (int i = 0; i < 3; i++) {
    if (d[i] == 0) {
      if (o[i] < lo3[i] || o[i] > hi3[i]) return false;
      continue;
    }
    double t0 = (lo3[i] - o[i]) / d[i], t1 = (hi3[i] - o[i]) / d[i];
    if (t0 > t1) std::swap(t0, t1);
    *lo = std::max(*lo, t0);
    *hi = std::min(*hi, t1);
  }
  return *lo <= *hi;
}

TEST(BBoxBuild, GrowsPointByPointAndDerivesOnRequest) {
  BBox b = MakeBox(0, 0, 0, 0, 0, 0);
  b.extent[0] = 42;  // stale derived fields survive until BBoxSetExtent
  b.centre[1] = 7;
  Vector p[] = {V(1, 2, 3), V(-1, 5, 0), V(4, -2, 1), V(0, 0, 9)};
  BBoxInit(&b, &p[0]);
  for (int i = 1; i < 4; i++) BBoxExpand(&b, &p[i]);
  EXPECT_EQ(b.extent[0], 42);
  EXPECT_EQ(b.centre[1], 7);
  BBoxSetExtent(&b);
  EXPECT_EQ(b.minimum[0], -1);
  EXPECT_EQ(b.minimum[1], -2);
  EXPECT_EQ(b.minimum[2], 0);
  EXPECT_EQ(b.maximum[0], 4);
  EXPECT_EQ(b.maximum[1], 5);
  EXPECT_EQ(b.maximum[2], 9);
  EXPECT_EQ(b.extent[0], 5);
  EXPECT_EQ(b.centre[2], 4.5);

  FVector f = {10, -10, 0.5f};
  BBoxExpandF(&b, &f);
  EXPECT_EQ(b.maximum[0], 10);
  EXPECT_EQ(b.minimum[1], -10);
  BBoxInitF(&b, &f);
  EXPECT_EQ(b.minimum[2], 0.5);
  EXPECT_EQ(b.maximum[2], 0.5);

  BBox u = MakeBox(0, 0, 0, 1, 1, 1), o = MakeBox(-2, 0.5, 0.5, 0.5, 3, 0.75);
  BBoxUnifon(&u, &o);
  BBoxSetExtent(&u);
  EXPECT_EQ(u.minimum[0], -2);
  EXPECT_EQ(u.maximum[1], 3);
  EXPECT_EQ(u.maximum[2], 1);

  BBox c;
  BBox src = MakeBox(1, 2, 3, 5, 6, 7);
  src.extent[0] = src.centre[0] = 1e9;  // not read by the copy
  BBoxCopy(&c, &src);
  EXPECT_EQ(c.extent[0], 4);
  EXPECT_EQ(c.centre[0], 3);

  Vector off = V(1, -1, 2);
  BBoxOffset(&c, &off);
  EXPECT_EQ(c.minimum[0], 2);
  EXPECT_EQ(c.maximum[2], 9);
  EXPECT_EQ(c.centre[1], 3);
  EXPECT_EQ(c.extent[1], 4);

  c.centre[0] = 0;
  c.extent[0] = 10;
  BBoxSetMinMax(&c);
  EXPECT_EQ(c.minimum[0], -5);
  EXPECT_EQ(c.maximum[0], 5);
}

TEST(BBoxBuild, TransformsBoundTheMovedCorners) {
  const double s = sqrt(0.5);
  BBox b = MakeBox(0, 0, 0, 1, 1, 1);
  Matrix rz = {{{s, -s, 0}, {s, s, 0}, {0, 0, 1}}};  // 45 degrees about z
  BBoxTransform(&b, &rz);
  EXPECT_NEAR(b.minimum[0], -s, 1e-15);
  EXPECT_NEAR(b.maximum[0], s, 1e-15);
  EXPECT_NEAR(b.minimum[1], 0, 1e-15);
  EXPECT_NEAR(b.maximum[1], 2 * s, 1e-15);
  EXPECT_NEAR(b.extent[1], 2 * s, 1e-15);
  EXPECT_NEAR(b.centre[0], 0, 1e-15);

  // The same rotation as a row-vector Matrix4 with a translation row.
  BBox c = MakeBox(0, 0, 0, 1, 1, 1);
  Matrix4 m = {{{s, s, 0, 0}, {-s, s, 0, 0}, {0, 0, 1, 0}, {10, 20, 30, 1}}};
  BBoxTransform4(&c, &m);
  EXPECT_NEAR(c.minimum[0], 10 - s, 1e-14);
  EXPECT_NEAR(c.maximum[1], 20 + 2 * s, 1e-14);
  EXPECT_NEAR(c.minimum[2], 30, 1e-14);
  EXPECT_NEAR(c.centre[2], 30.5, 1e-14);
}

TEST(BBoxMeasure, ToleranceFudgeExtentAndOffsets) {
  struct {
    BBox box;
    double tol;
  } cases[] = {
      {MakeBox(-0.000336, 0, 0, 0.0003, 0.0001, 0), 1e-10},
      {MakeBox(0, 0, 0, 3360000, 1, 1), 1},
      {MakeBox(-6720000, 0, 0, 1, 1, 1), 2},
  };
  for (auto &c : cases) EXPECT_DOUBLE_EQ(BBoxTolerance(&c.box), c.tol);

  BBox f = MakeBox(0, 0, 0, 3360000, 2, 1);
  EXPECT_DOUBLE_EQ(BBoxFudge(&f), 1);
  EXPECT_EQ(f.minimum[0], -1);
  EXPECT_EQ(f.maximum[2], 2);
  EXPECT_EQ(f.extent[1], 4);
  EXPECT_EQ(f.centre[0], 1680000);

  BBox e = MakeBox(0, 0, 0, 1, 7, 3);
  EXPECT_EQ(BBoxMaxExtent(&e), 7);

  BBox a = MakeBox(0, 0, 0, 1, 1, 1), b = MakeBox(3, 4, 0, 4, 5, 1);
  EXPECT_DOUBLE_EQ(BBoxMaxOffset(&a, &b), 5);
  BBox g = MakeBox(0, 0, 0, 2, 1, 1);  // only the maximum-x corners move
  EXPECT_DOUBLE_EQ(BBoxMaxOffset(&a, &g), 1);
}

TEST(BBoxTests, PointsAndOverlapIncludeTheBoundary) {
  BBox a = MakeBox(0, 0, 0, 1, 1, 1);
  BBox faceShared = MakeBox(1, 0, 0, 2, 1, 1), apart = MakeBox(1.001, 0, 0, 2, 1, 1);
  EXPECT_EQ(BBoxOverlap(&a, &faceShared), 1);
  EXPECT_EQ(BBoxOverlap(&faceShared, &a), 1);
  EXPECT_EQ(BBoxOverlap(&a, &apart), 0);

  Vector onFace = V(1, 0.5, 0.5), out = V(0.5, 0.5, 1.5);
  EXPECT_EQ(BBoxTestPoint(&a, &onFace), 1);
  EXPECT_EQ(BBoxTestPoint(&a, &out), 0);
  FVector fin = {0.25f, 1.0f, 0.0f}, fout = {0.25f, 1.0001f, 0.0f};
  EXPECT_EQ(BBoxTestPointF(&a, &fin), 1);
  EXPECT_EQ(BBoxTestPointF(&a, &fout), 0);

  // Plane of the y axis: the in-plane axes are z and x; y is ignored.
  AxisTest at;
  AxisTestSet(&at, 1);
  EXPECT_EQ(BBoxTestPointOnAxis(&a, &out, &at), 0);
  Vector farInY = V(0.5, 100, 0.5);
  EXPECT_EQ(BBoxTestPointOnAxis(&a, &farInY, &at), 1);
  FVector ffar = {1.0f, -50.0f, 0.0f};
  EXPECT_EQ(BBoxTestPointOnAxisF(&a, &ffar, &at), 1);
  BBox aboveInY = MakeBox(0.5, 10, 0.5, 2, 11, 2);
  EXPECT_EQ(BBoxTestOverlapOnAxis(&a, &aboveInY, &at), 1);
  EXPECT_EQ(BBoxOverlap(&a, &aboveInY), 0);
  BBox besideInX = MakeBox(1.5, 0, 0, 2, 1, 1);
  EXPECT_EQ(BBoxTestOverlapOnAxis(&a, &besideInX, &at), 0);
}

TEST(BBoxTests, DistancesToNearestAndFarthestPoints) {
  BBox b = MakeBox(-1, -2, -3, 1, 2, 3);
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-6, 6);
  for (int n = 0; n < 1000; n++) {
    Vector p = V(u(rng), u(rng), u(rng));
    double pa[3] = {p.x, p.y, p.z}, nearSq = 0, farSq = 0;
    for (int i = 0; i < 3; i++) {
      double c = std::clamp(pa[i], b.minimum[i], b.maximum[i]);
      nearSq += (pa[i] - c) * (pa[i] - c);
    }
    for (int k = 0; k < 8; k++) {
      double d = 0;
      for (int i = 0; i < 3; i++) {
        double c = (k >> i & 1) ? b.maximum[i] : b.minimum[i];
        d += (pa[i] - c) * (pa[i] - c);
      }
      farSq = std::max(farSq, d);
    }
    EXPECT_NEAR(BBoxDistanceToPoint(&b, &p), nearSq, 1e-12);
    EXPECT_NEAR(BBoxDistanceFromPoint(&b, &p), farSq, 1e-12);
  }
  Vector inside = V(0.5, 0.5, 0.5);
  EXPECT_EQ(BBoxDistanceToPoint(&b, &inside), 0);
}

TEST(BBoxRay, FaceCrossingsOfSimpleRays) {
  BBox b = MakeBox(0, 0, 0, 1, 1, 1);
  Vector hit, first, second;

  // From inside: exactly one face on the way out.
  Vector o = V(0.5, 0.5, 0.5), d = V(1, 0.5, 0.25);
  ASSERT_EQ(BBoxRayIntersect(&b, &o, &d, &hit), 1);
  ExpectVec(hit, 1, 0.75, 0.625);
  EXPECT_EQ(BBoxRayIntersections(&b, &o, &d, &first, nullptr), 1);
  ExpectVec(first, 1, 0.75, 0.625);

  // From outside: the nearest crossing is where the ray enters.
  o = V(-1, 0.5, 0.5);
  d = V(1, 0, 0);
  ASSERT_EQ(BBoxRayIntersect(&b, &o, &d, &hit), 1);
  ExpectVec(hit, 0, 0.5, 0.5);
  ASSERT_EQ(BBoxRayIntersections(&b, &o, &d, &first, &second), 2);
  ExpectVec(first, 1, 0.5, 0.5);  // face order: maximum x first
  ExpectVec(second, 0, 0.5, 0.5);
  EXPECT_EQ(BBoxRayIntersect(&b, &o, &d, nullptr), 1);

  // Pointing away: nothing ahead.  The line still meets the box.
  d = V(-1, 0, 0);
  EXPECT_EQ(BBoxRayIntersect(&b, &o, &d, &hit), 0);
  EXPECT_EQ(BBoxRayIntersections(&b, &o, &d, nullptr, nullptr), 0);
  ASSERT_EQ(BBoxLineIntersect(&b, &o, &d, &hit), 1);
  ExpectVec(hit, 1, 0.5, 0.5);  // the first face in face order

  // Through an edge: one crossing per face touched there.
  o = V(-1, -1, 0.5);
  d = V(1, 1, 0);
  EXPECT_EQ(BBoxRayIntersections(&b, &o, &d, nullptr, nullptr), 4);
}

TEST(BBoxRay, NearestHitAgreesWithExactSlabs) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(-1, 1);
  int hits = 0;
  for (int n = 0; n < 20000; n++) {
    BBox b = MakeBox(0, 0, 0, 0, 0, 0);
    Vector c = V(u(rng) * 3, u(rng) * 3, u(rng) * 3);
    BBoxInit(&b, &c);
    Vector c2 = V(c.x + 0.1 + u(rng) + 1, c.y + 0.1 + u(rng) + 1, c.z + 0.1 + u(rng) + 1);
    BBoxExpand(&b, &c2);
    Vector o = V(u(rng) * 5, u(rng) * 5, u(rng) * 5), d = V(u(rng), u(rng), u(rng));
    if (n & 1)  // aim at the box's neighbourhood
      d = V(c.x + 1 + 2 * u(rng) - o.x, c.y + 1 + 2 * u(rng) - o.y, c.z + 1 + 2 * u(rng) - o.z);
    double oa[3] = {o.x, o.y, o.z}, da[3] = {d.x, d.y, d.z}, lo, hi;
    bool line = SlabInterval(b.minimum, b.maximum, oa, da, &lo, &hi);
    if (line && hi - lo < 1e-6) continue;  // grazing an edge
    if (line && (fabs(lo) < 1e-6 || fabs(hi) < 1e-6)) continue;  // origin on a face
    bool ahead = line && hi > 0;
    Vector hit;
    ASSERT_EQ(BBoxRayIntersect(&b, &o, &d, &hit), ahead ? 1 : 0) << n;
    int count = BBoxRayIntersections(&b, &o, &d, nullptr, nullptr);
    EXPECT_EQ(count, !ahead ? 0 : lo > 0 ? 2 : 1);
    double near = ahead ? (lo > 0 ? lo : hi) : 0;
    if (ahead) {
      hits++;
      ExpectVec(hit, o.x + near * d.x, o.y + near * d.y, o.z + near * d.z, 1e-9);
    }
    for (double tn : {-1.0, 0.0, 0.5}) {
      double tf = tn + 1.5;
      if (line && (fabs(lo - tf) < 1e-6 || fabs(hi - tn) < 1e-6)) continue;
      bool touches = line && std::max(lo, tn) <= std::min(hi, tf);
      EXPECT_EQ(BBoxRayIntersectTest(&b, &o, &d, tn, tf), touches ? 1 : 0) << n;
    }
  }
  EXPECT_GT(hits, 1000);
}

TEST(BBoxRay, BoundedTestInsideTheBoxAndRejections) {
  BBox b = MakeBox(0, 0, 0, 1, 1, 1);
  Vector o = V(0.5, 0.5, 0.5), d = V(1, 0, 0);
  // Both ends inside: no face lies between them, the end-point check answers.
  EXPECT_EQ(BBoxRayIntersectTest(&b, &o, &d, 0.1, 0.2), 1);
  EXPECT_EQ(BBoxRayIntersectTest(&b, &o, &d, 0.6, 2), 0);
  Vector zero = V(0, 0, 0);
  EXPECT_EQ(BBoxRayIntersectTest(&b, &o, &zero, 0, 1), 1);
}

// ---- The float slab test ---------------------------------------------------------

BBoxFastRay Prepare(const float o[3], const float d[3], float nearT, float farT) {
  BBoxFastRay r;
  for (int i = 0; i < 3; i++) {
    r.origin[i] = o[i];
    r.dir[i] = d[i];
    r.invDir[i] = 1.0f / d[i];
    bool pos = r.invDir[i] >= 0;
    r.slot[2 * i] = (uint8_t)(pos ? i : i + 3);
    r.slot[2 * i + 1] = (uint8_t)(pos ? i + 3 : i);
  }
  r.nearLimit = nearT;
  r.farLimit = farT;
  return r;
}

TEST(BBoxFast, AgreesWithExactSlabsAwayFromEdges) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<float> u(-1, 1);
  std::uniform_int_distribution<int> pick(0, 19);
  int hits = 0, misses = 0, compared = 0;
  for (int n = 0; n < 1000000; n++) {
    float box[6];
    for (int i = 0; i < 3; i++) {
      box[i] = u(rng) * 10;
      box[i + 3] = box[i] + 0.01f + (u(rng) + 1) * 2.5f;
    }
    float o[3], d[3];
    for (int i = 0; i < 3; i++) {
      o[i] = u(rng) * 20;
      d[i] = u(rng);
      if (n & 8)  // aim at the box's neighbourhood
        d[i] = (box[i] + box[i + 3]) / 2 + u(rng) * 3 - o[i];
    }
    // Some rays parallel to a slab, some of them lying in its boundary plane.
    int special = pick(rng);
    if (special < 3) d[special] = 0;
    if (special == 0) o[0] = box[(n & 1) ? 0 : 3];
    float nearT = (n & 2) ? 0.0f : u(rng) * 5;
    float farT = (n & 4) ? FLT_MAX : nearT + (u(rng) + 1) * 20;
    double bl[3] = {box[0], box[1], box[2]}, bh[3] = {box[3], box[4], box[5]};
    double od[3] = {o[0], o[1], o[2]}, dd[3] = {d[0], d[1], d[2]}, lo, hi;
    bool line = SlabInterval(bl, bh, od, dd, &lo, &hi);
    bool exact = line && lo < farT && nearT < hi;
    if (line) {
      double scale = 1e-6 * (1 + std::max(fabs(lo), fabs(hi)));
      if (hi - lo < scale || fabs(lo - farT) < scale || fabs(hi - nearT) < scale) continue;
    }
    BBoxFastRay r = Prepare(o, d, nearT, farT);
    int got = BBoxRayIntersectTestFast(box, &r);
    compared++;
    exact ? hits++ : misses++;
    ASSERT_EQ(got, exact ? 1 : 0) << "case " << n;
  }
  EXPECT_GT(compared, 900000);
  EXPECT_GT(hits, 50000);
  EXPECT_GT(misses, 50000);
}

TEST(BBoxFast, LimitsAndRaysInBoundaryPlanes) {
  const float box[6] = {0, 0, 0, 1, 1, 1};
  const float o[3] = {-1, 0.5f, 0.5f}, d[3] = {1, 0, 0};
  // Entry at t = 1, exit at t = 2; both limits are strict.
  BBoxFastRay r = Prepare(o, d, 0, 1);
  EXPECT_EQ(BBoxRayIntersectTestFast(box, &r), 0);
  r = Prepare(o, d, 0, 1.0001f);
  EXPECT_EQ(BBoxRayIntersectTestFast(box, &r), 1);
  r = Prepare(o, d, 2, FLT_MAX);
  EXPECT_EQ(BBoxRayIntersectTestFast(box, &r), 0);

  // The y and z components are 0: their slabs are infinite and clamped.
  r = Prepare(o, d, 0, FLT_MAX);
  EXPECT_EQ(BBoxRayIntersectTestFast(box, &r), 1);
  const float oOut[3] = {-1, 1.5f, 0.5f};
  r = Prepare(oOut, d, 0, FLT_MAX);
  EXPECT_EQ(BBoxRayIntersectTestFast(box, &r), 0);

  // Rays lying in a face plane (0 times an infinite inverse direction): they
  // touch the box when they cross it within the face, from either side of
  // zero.
  const float onMin[3] = {-1, 0, 0.5f}, onMax[3] = {-1, 1, 0.5f};
  const float dNeg[3] = {1, -0.0f, 0};
  for (const float *p : {onMin, onMax}) {
    r = Prepare(p, d, 0, FLT_MAX);
    EXPECT_EQ(BBoxRayIntersectTestFast(box, &r), 1);
    r = Prepare(p, dNeg, 0, FLT_MAX);
    EXPECT_EQ(BBoxRayIntersectTestFast(box, &r), 1);
    r = Prepare(p, d, 0, 0.5f);  // stops before the box
    EXPECT_EQ(BBoxRayIntersectTestFast(box, &r), 0);
  }
  const float onPlaneAway[3] = {2, 0, 0.5f};
  r = Prepare(onPlaneAway, d, 0, FLT_MAX);
  EXPECT_EQ(BBoxRayIntersectTestFast(box, &r), 0);
}

// ---- Lines -------------------------------------------------------------------------

TEST(BBoxLine, SeparatingAxisTestAnswersForTheDoubledBox) {
  BBox b = MakeBox(-1, -1, -1, 1, 1, 1);
  struct {
    Vector p, d;
    int expect;
  } cases[] = {
      {V(0, 1.5, 0), V(1, 0, 0), 1},   // misses the box, meets the doubled one
      {V(0, 2.5, 0), V(1, 0, 0), 0},
      {V(5, 5, 5), V(1, 1, 1), 1},     // through the centre
      {V(0, 3.9, 0), V(1, 1, 0), 1},   // diagonal within the doubled box
      {V(0, 4.1, 0), V(1, 1, 0), 0},
  };
  for (auto &c : cases) EXPECT_EQ(BBoxLineIntersectTest(&b, &c.p, &c.d), c.expect);

  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(-1, 1);
  double lo3[3] = {-2, -2, -2}, hi3[3] = {2, 2, 2};
  for (int n = 0; n < 20000; n++) {
    Vector p = V(u(rng) * 6, u(rng) * 6, u(rng) * 6), d = V(u(rng), u(rng), u(rng));
    double pa[3] = {p.x, p.y, p.z}, da[3] = {d.x, d.y, d.z}, lo, hi;
    bool meets = SlabInterval(lo3, hi3, pa, da, &lo, &hi);
    if (meets && hi - lo < 1e-6) continue;
    if (!meets) {  // skip near misses: widen the box a little and retry
      double l2[3] = {-2.00001, -2.00001, -2.00001}, h2[3] = {2.00001, 2.00001, 2.00001};
      if (SlabInterval(l2, h2, pa, da, &lo, &hi)) continue;
    }
    EXPECT_EQ(BBoxLineIntersectTest(&b, &p, &d), meets ? 1 : 0) << n;
  }
}

// Liang-Barsky clipping of segment a-b to the rectangle: true when some part
// of the segment lies in it (ends included).
bool ClipSegment(double x0, double y0, double x1, double y1, double ax, double ay,
                 double bx, double by) {
  double t0 = 0, t1 = 1, dx = bx - ax, dy = by - ay;
  double p[4] = {-dx, dx, -dy, dy}, q[4] = {ax - x0, x1 - ax, ay - y0, y1 - ay};
  for (int i = 0; i < 4; i++) {
    if (p[i] == 0) {
      if (q[i] < 0) return false;
      continue;
    }
    double r = q[i] / p[i];
    if (p[i] < 0) t0 = std::max(t0, r);
    else t1 = std::min(t1, r);
  }
  return t0 <= t1;
}

TEST(BBoxLine, SegmentOnTheAxisPlaneAgreesWithClipping) {
  BBox b = MakeBox(0, 0, 0, 1, 1, 1);
  AxisTest at;
  AxisTestSet(&at, 2);  // plane of z: x and y
  Vector in0 = V(0.2, 0.2, 9), in1 = V(0.8, 0.7, -9);
  EXPECT_EQ(BBoxTestLineOnAxis(&b, &in0, &in1, &at), 1);
  Vector across0 = V(-1, 0.5, 0), across1 = V(2, 0.6, 0);
  EXPECT_EQ(BBoxTestLineOnAxis(&b, &across0, &across1, &at), 1);
  Vector corner0 = V(-0.5, 1, 0), corner1 = V(1, -0.5, 0);  // cuts the corner
  EXPECT_EQ(BBoxTestLineOnAxis(&b, &corner0, &corner1, &at), 1);
  Vector miss0 = V(-1, 0.2, 0), miss1 = V(0.2, -1, 0);  // passes the corner by
  EXPECT_EQ(BBoxTestLineOnAxis(&b, &miss0, &miss1, &at), 0);
  FVector f0 = {-1, 0.5f, 0}, f1 = {2, 0.5f, 0};
  EXPECT_EQ(BBoxTestLineOnAxisF(&b, &f0, &f1, &at), 1);

  AxisTest atx;
  AxisTestSet(&atx, 0);  // plane of x: y and z
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> u(-1, 2);
  for (int n = 0; n < 20000; n++) {
    Vector a = V(u(rng) * 5, u(rng), u(rng)), c = V(u(rng) * 5, u(rng), u(rng));
    bool expect = ClipSegment(0, 0, 1, 1, a.y, a.z, c.y, c.z);
    // Skip segments that pass within 1e-9 of the rectangle without entering.
    if (!expect && ClipSegment(-1e-9, -1e-9, 1 + 1e-9, 1 + 1e-9, a.y, a.z, c.y, c.z))
      continue;
    if (expect && !ClipSegment(1e-9, 1e-9, 1 - 1e-9, 1 - 1e-9, a.y, a.z, c.y, c.z))
      continue;
    EXPECT_EQ(BBoxTestLineOnAxis(&b, &a, &c, &atx), expect ? 1 : 0) << n;
  }
}

// ---- Corner and edge buffers -------------------------------------------------

TEST(BBoxBuffers, CornerBufferTakesTheMaximumWhereTheCornerBitIsSet) {
  BBox b = {{-1.5, 2.25, -8}, {3.5, 4.75, 0.125}, {9, 9, 9}, {9, 9, 9}};  // stale extent, centre
  AVB v = BBoxVertexAVB(&b, nullptr, AVB_CLASS_FLAT);
  ASSERT_NE(v, nullptr);
  ExpectVec(Vector{b.extent[0], b.extent[1], b.extent[2]}, 5, 2.5, 8.125);
  ExpectVec(Vector{b.centre[0], b.centre[1], b.centre[2]}, 1, 3.5, -3.9375);
  uint32_t count = 0, comps = 0, integer = 9;
  const float *f = static_cast<const float *>(AVBGetSystemData(v, nullptr, &count, &comps, &integer));
  ASSERT_EQ(count, 8u);
  ASSERT_EQ(comps, 3u);
  EXPECT_EQ(integer, 0u);
  for (int k = 0; k < 8; k++)
    for (int i = 0; i < 3; i++)
      EXPECT_EQ(f[3 * k + i], static_cast<float>((k >> i & 1) ? b.maximum[i] : b.minimum[i]))
          << "corner " << k << " axis " << i;

  // Into a given buffer (chunked: the grab must have been dropped), and unfilled without a box.
  AVB c = AVBCreateVCopy(AVB_CLASS_CHUNKED, 3, 8, nullptr, 0);
  b.minimum[0] = -2;
  EXPECT_EQ(BBoxVertexAVB(&b, c, AVB_CLASS_FLAT), c);
  uint32_t run = 0;
  const float *g = static_cast<const float *>(AVBChunkGetRun(c, 0, &run));
  ASSERT_EQ(run, 8u);
  for (int k = 0; k < 8; k++)
    for (int i = 0; i < 3; i++)
      EXPECT_EQ(g[3 * k + i], static_cast<float>((k >> i & 1) ? b.maximum[i] : b.minimum[i]));
  EXPECT_EQ(g[0], -2.0f);
  AVB bare = BBoxVertexAVB(nullptr, nullptr, AVB_CLASS_HYBRID);
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(bare->ops->classNumber, AVB_CLASS_HYBRID);
  AVBGetSystemData(bare, nullptr, &count, &comps, nullptr);
  EXPECT_EQ(count * comps, 24u);
  AVBDestroy(bare);
  AVBDestroy(c);
  AVBDestroy(v);
}

TEST(BBoxBuffers, EdgeBufferJoinsCornersDifferingOnOneAxis) {
  AVB e = BBoxEdgeAVB(AVB_CLASS_FLAT);
  ASSERT_NE(e, nullptr);
  uint32_t count = 0, comps = 0, integer = 0;
  const int32_t *ix = static_cast<const int32_t *>(AVBGetSystemData(e, nullptr, &count, &comps, &integer));
  ASSERT_EQ(count, 12u);
  ASSERT_EQ(comps, 2u);
  EXPECT_EQ(integer, 1u);
  std::vector<int32_t> got(ix, ix + 24);
  EXPECT_EQ(got, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 0, 2, 1, 3, 4, 6, 5, 7, 0, 4, 1, 5, 2, 6, 3, 7}));
  // Independently: edge j of axis j / 4 joins a corner without that bit to the one with it,
  // and the twelve edges are all the box has.
  std::vector<std::pair<int, int>> edges;
  for (int j = 0; j < 12; j++) {
    int a = got[2 * j], c = got[2 * j + 1], axis = j / 4;
    EXPECT_EQ(a ^ c, 1 << axis) << j;
    EXPECT_EQ(a & (1 << axis), 0) << j;
    edges.emplace_back(a, c);
  }
  std::sort(edges.begin(), edges.end());
  EXPECT_EQ(std::unique(edges.begin(), edges.end()), edges.end());
  AVBDestroy(e);
  AVB again = BBoxEdgeAVB(AVB_CLASS_CHUNKED);
  uint32_t run = 0;
  const int32_t *jx = static_cast<const int32_t *>(AVBChunkGetRun(again, 0, &run));
  ASSERT_EQ(run, 12u);
  EXPECT_EQ(std::vector<int32_t>(jx, jx + 24), got);
  AVBDestroy(again);
}

// A class-1 buffer whose grab fails, recording what the builders do to it.
std::string gBufLog;
AVBRec gFailing;
const AVBClass kFailingClass = {
    [](AVB) { gBufLog += "destroy "; },
    [](AVB, int32_t) { gBufLog += "begin "; },
    [](AVB) { gBufLog += "end "; },
    [](AVB, uint32_t, uint32_t) -> void * {
      CkptRecover(KXe_FAILED);
      return nullptr;
    },
    [](AVB) { gBufLog += "drop "; },
    [](AVB, const void *, uint32_t, uint32_t) {},
    [](AVB *, AVB) {},
    [](AVB) -> uint64_t { return 0; },
    AVB_CLASS_SYSTEM};

TEST(BBoxBuffers, FailuresReleaseWhatTheBuildersBegan) {
  gFailing = AVBRec{&kFailingClass, nullptr};
  const AVBDefinition failing = {[](uint32_t, uint32_t, const float *, uint32_t) { return &gFailing; },
                                 [](uint32_t, uint32_t, const int32_t *, uint32_t) { return &gFailing; }};
  AVBSetDefinition(AVB_CLASS_SYSTEM, &failing);
  struct Case {
    FaultOp op;
    const char *log;
  } cases[] = {
      {[](void *) { BBoxEdgeAVB(AVB_CLASS_SYSTEM); }, "begin end destroy "},
      {[](void *) {
         BBox b = {{0, 0, 0}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}};
         BBoxVertexAVB(&b, nullptr, AVB_CLASS_SYSTEM);
       }, "begin end destroy "},
      {[](void *) {
         BBox b = {{0, 0, 0}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}};
         BBoxVertexAVB(&b, &gFailing, AVB_CLASS_SYSTEM);  // not made here: kept
       }, "begin end "},
  };
  for (const Case &c : cases) {
    gBufLog.clear();
    EXPECT_EQ(RunInCkptFrame(c.op, nullptr), KXe_FAILED);
    EXPECT_EQ(gBufLog, c.log);
  }
  AVBSetDefinition(AVB_CLASS_SYSTEM, nullptr);
  EXPECT_EQ(RunInCkptFrame([](void *) { BBoxEdgeAVB(AVB_CLASS_SYSTEM); }, nullptr), KXe_NOTFOUND);

  // Heap exhaustion at every allocation leaves nothing alive.
  EXPECT_GT(SweepAllocationFailures(
                [](void *) {
                  BBox b = {{0, 0, 0}, {1, 2, 3}, {0, 0, 0}, {0, 0, 0}};
                  AVB v = BBoxVertexAVB(&b, nullptr, AVB_CLASS_HYBRID);
                  CkptArm1(0, [](void *p) { AVBDestroy(static_cast<AVB>(p)); }, v);
                  AVB e = BBoxEdgeAVB(AVB_CLASS_CHUNKED);
                  AVBDestroy(e);
                  AVBDestroy(v);
                },
                nullptr),
            2);
}

}  // namespace
