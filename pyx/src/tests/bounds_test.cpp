// Planes and boxes: the corner and plane numbering, containment, the
// row-vector transform, and the clipping of a box against random view
// frusta checked against scipy's half-space intersection of the two solids.
#include <QMatrix4x4>
#include <QRandomGenerator>

#include <cmath>
#include <sstream>

#include <gtest/gtest.h>

#include <pyx/gl/bounds.h>

#include "pyxtest.h"

using namespace Velmont::Pyx;

namespace {

std::string Str(const QVector3D &v) {
  std::ostringstream s;
  s << "(" << v.x() << ", " << v.y() << ", " << v.z() << ")";
  return s.str();
}

TEST(Bounds, ConstructionContainmentCornersAndPlanes) {
  EXPECT_TRUE(Bounds().isNull());
  EXPECT_TRUE(Bounds(QVector3D(1, 2, 3), QVector3D(1, 2, 3)).isNull());
  EXPECT_FALSE(Bounds(QVector3D(0, 0, 0), QVector3D(1, 0, 0)).isNull());

  const Bounds unit(QVector3D(0, 0, 0), QVector3D(1, 1, 1));
  const float on[3] = {1, 1, 1}, off[3] = {1.0001f, 0, 0};
  EXPECT_TRUE(unit.isInside(QVector3D(1, 1, 1)));
  EXPECT_TRUE(unit.isInside(on));
  EXPECT_FALSE(unit.isInside(QVector3D(1.0001f, 0, 0)));
  EXPECT_FALSE(unit.isInside(off));

  const Bounds none{QVector<QVector3D>()};
  EXPECT_EQ(none.boxLowerBounds(), QVector3D(3.4028235e38f, 3.4028235e38f, 3.4028235e38f));
  EXPECT_EQ(none.boxUpperBounds(), QVector3D(-3.4028235e38f, -3.4028235e38f, -3.4028235e38f));
  const Bounds some({QVector3D(1, -2, 3), QVector3D(-1, 5, 0), QVector3D(0, 0, 7)});
  EXPECT_EQ(some.boxLowerBounds(), QVector3D(-1, -2, 0));
  EXPECT_EQ(some.boxUpperBounds(), QVector3D(1, 5, 7));

  const Bounds box(QVector3D(0, 0, 0), QVector3D(1, 2, 3));
  const QVector<QVector3D> corners = {{0, 0, 0}, {1, 0, 0}, {0, 2, 0}, {1, 2, 0},
                                      {0, 0, 3}, {1, 0, 3}, {0, 2, 3}, {1, 2, 3}};
  EXPECT_EQ(box.corners(), corners);

  struct Want { QVector3D normal; float distance; };
  const Want planes[6] = {{{0, 0, -1}, 0}, {{0, 0, 1}, 3}, {{-1, 0, 0}, 0},
                          {{0, 1, 0}, 2},  {{1, 0, 0}, 1}, {{0, -1, 0}, 0}};
  const QVector<Plane> got = box.planes();
  ASSERT_EQ(got.size(), 6);
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].normal(), planes[i].normal);
    // -0 and 0 both pass: only the value matters.
    EXPECT_EQ(got[i].distance(), planes[i].distance);
    EXPECT_LT(got[i].DistanceTo(QVector3D(0.5f, 1, 1.5f)), 0.0f);
  }
}

TEST(Plane, SidesAndThreePointForm) {
  const Plane p(QVector3D(0, 0, 0), QVector3D(1, 0, 0), QVector3D(0, 1, 0));
  EXPECT_EQ(p.normal(), QVector3D(0, 0, 1));
  EXPECT_EQ(p.distance(), 0.0f);
  EXPECT_EQ(p.WhichSide(QVector3D(4, -3, 0)), 0);
  EXPECT_EQ(p.WhichSide(QVector3D(0, 0, 2)), 1);
  EXPECT_EQ(p.WhichSide(QVector3D(0, 0, -2)), -1);

  const Plane q(QVector3D(0, 2, 0), QVector3D(0, 5, 0));
  EXPECT_EQ(q.distance(), 10.0f);
  EXPECT_EQ(q.DistanceTo(QVector3D(0, 1, 5)), -8.0f);

  // Collinear points: zero normal, every point on the plane, and clipping by
  // it keeps everything.
  const Plane flat(QVector3D(0, 0, 0), QVector3D(1, 1, 1), QVector3D(2, 2, 2));
  EXPECT_EQ(flat.normal(), QVector3D(0, 0, 0));
  EXPECT_EQ(flat.WhichSide(QVector3D(7, -1, 3)), 0);
  const Bounds box(QVector3D(-1, -1, -1), QVector3D(1, 1, 1));
  EXPECT_EQ(box.frustrumClipped({flat}, {}, {}).size(), 24);
}

TEST(Bounds, TransformTakesRowVectors) {
  const Bounds box(QVector3D(0, 0, 0), QVector3D(1, 2, 3));
  QMatrix4x4 column;
  column.translate(5, 0, 0);  // in the last column: out of a row vector's reach
  EXPECT_EQ(box.transform(column).boxLowerBounds(), box.boxLowerBounds());
  EXPECT_EQ(box.transform(column).boxUpperBounds(), box.boxUpperBounds());
  const QMatrix4x4 row = column.transposed();
  EXPECT_EQ(box.transform(row).boxLowerBounds(), QVector3D(5, 0, 0));
  EXPECT_EQ(box.transform(row).boxUpperBounds(), QVector3D(6, 2, 3));
  // Only the two stored corners are mapped: a swap of x and y maps them to
  // (0,0,0) and (2,1,3), and the box is theirs.
  const QMatrix4x4 swap(0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1);
  EXPECT_EQ(box.transform(swap).boxUpperBounds(), QVector3D(2, 1, 3));
  // A rotation by 90 degrees about z: only two corners, so the x extent is
  // that of (0,0,0) and (-2,1,3) (row vector times the rotation's transpose).
  QMatrix4x4 rot;
  rot.rotate(90, 0, 0, 1);
  const Bounds r = box.transform(rot);
  EXPECT_NEAR(r.boxLowerBounds().x(), 0.0f, 1e-6);
  EXPECT_NEAR(r.boxUpperBounds().x(), 2.0f, 1e-6);
  EXPECT_NEAR(r.boxLowerBounds().y(), -1.0f, 1e-6);
}

TEST(Bounds, ClippingEdgeCases) {
  const Bounds box(QVector3D(-1, -1, -1), QVector3D(1, 1, 1));
  // The box clipped by itself: its eight corners, each several times.
  const QVector<QVector3D> self = box.frustrumClipped(box.planes(), box.corners(), {});
  for (const QVector3D &c : box.corners()) EXPECT_GE(self.count(c), 3) << Str(c);
  for (const QVector3D &p : self) EXPECT_TRUE(box.isInside(p)) << Str(p);
  // With an extra plane x <= 0 no point has x > 0, and the cut face shows.
  const QVector<QVector3D> half =
      box.frustrumClipped(box.planes(), box.corners(), {Plane(QVector3D(1, 0, 0), 0.0f)});
  ASSERT_FALSE(half.isEmpty());
  for (const QVector3D &p : half) EXPECT_LE(p.x(), 0.0f) << Str(p);
  EXPECT_GE(half.count(QVector3D(0, 1, 1)), 1);
  // Without frustum corners only the box faces come back: 6 faces of 4.
  EXPECT_EQ(box.frustrumClipped(box.planes(), {}, {}).size(), 24);
  // Too few corners to make faces of are taken as none, not read past.
  EXPECT_EQ(box.frustrumClipped(box.planes(), {QVector3D(0, 0, 0)}, {}).size(), 24);
  // A frustum wholly outside leaves nothing.
  const Bounds far(QVector3D(5, 5, 5), QVector3D(6, 6, 6));
  EXPECT_TRUE(box.frustrumClipped(far.planes(), far.corners(), {}).isEmpty());
}

// A random perspective frustum whose solid holds the origin: its corners
// (inverse view-projection of the clip cube, in corner order) and six
// outward planes through its faces.
void RandomFrustum(QRandomGenerator &rng, QVector<Plane> *planes, QVector<QVector3D> *corners) {
  auto u = [&](double a, double b) { return float(a + (b - a) * rng.generateDouble()); };
  QVector3D eye(u(-1, 1), u(-1, 1), u(-1, 1));
  eye = eye.normalized() * u(1.5, 4.0);
  QMatrix4x4 vp;
  vp.perspective(u(30, 80), u(0.7, 1.8), u(0.3, 1.0), u(4, 12));
  vp.lookAt(eye, QVector3D(u(-0.3, 0.3), u(-0.3, 0.3), u(-0.3, 0.3)), QVector3D(0, 1, 0));
  const QMatrix4x4 inv = vp.inverted();
  corners->clear();
  for (int k = 0; k < 8; ++k)
    corners->append(inv.map(QVector3D(k & 1 ? 1 : -1, k & 2 ? 1 : -1, k & 4 ? 1 : -1)));
  QVector3D centre;
  for (const QVector3D &c : *corners) centre += c / 8;
  static const int faces[6][3] = {{0, 1, 3}, {1, 5, 7}, {5, 4, 6}, {4, 0, 2}, {2, 3, 7}, {4, 5, 1}};
  planes->clear();
  for (const auto &f : faces) {
    Plane p((*corners)[f[0]], (*corners)[f[1]], (*corners)[f[2]]);
    if (p.DistanceTo(centre) > 0) p = Plane(-p.normal(), -p.distance());
    planes->append(p);
  }
}

// scipy's intersection of the twelve half-spaces (the origin lies inside
// both solids) gives the vertices of the solid; their bounds must be the
// bounds of our points, and no point may lie outside a half-space.
TEST(Bounds, FrustumClippingMatchesHalfspaceIntersection) {
  QRandomGenerator rng(1087);
  std::ostringstream in;
  in.precision(9);
  const int cases = 24;
  for (int c = 0; c < cases; ++c) {
    auto u = [&](double a, double b) { return float(a + (b - a) * rng.generateDouble()); };
    const Bounds box(QVector3D(u(-1.5, -0.2), u(-1.5, -0.2), u(-1.5, -0.2)),
                     QVector3D(u(0.2, 1.5), u(0.2, 1.5), u(0.2, 1.5)));
    QVector<Plane> planes;
    QVector<QVector3D> corners;
    RandomFrustum(rng, &planes, &corners);
    const QVector<QVector3D> points = box.frustrumClipped(planes, corners, {});
    for (const Plane &p : box.planes() + planes)
      in << p.normal().x() << " " << p.normal().y() << " " << p.normal().z() << " " << p.distance() << " ";
    in << points.size();
    for (const QVector3D &p : points) in << " " << p.x() << " " << p.y() << " " << p.z();
    in << "\n";
  }
  const char *script = R"(
import sys
import numpy as np
from scipy.spatial import HalfspaceIntersection
for line in sys.stdin:
    v = np.array(line.split(), dtype=float)
    planes = v[:48].reshape(12, 4)
    n = int(v[48])
    pts = v[49:49 + 3 * n].reshape(n, 3)
    hs = HalfspaceIntersection(np.hstack([planes[:, :3], -planes[:, 3:]]), np.zeros(3))
    ref = hs.intersections
    bounds = max(np.abs(pts.min(0) - ref.min(0)).max(), np.abs(pts.max(0) - ref.max(0)).max())
    outside = (pts @ planes[:, :3].T - planes[:, 3]).max()
    print('%.3g %.3g' % (bounds, outside))
)";
  std::istringstream out(RunPython(script, in.str()));
  for (int c = 0; c < cases; ++c) {
    double bounds = 1, outside = 1;
    ASSERT_TRUE(out >> bounds >> outside) << "case " << c;
    EXPECT_LE(bounds, 1e-5) << "case " << c;
    EXPECT_LE(outside, 1e-5) << "case " << c;
  }
}

}  // namespace
