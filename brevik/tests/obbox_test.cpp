// Oriented bounding boxes: the fit against numpy's symmetric eigensolver,
// the three entry points, and the fall-back to the axis-aligned box.
#include <brevik/obbox.h>
#include <brevik/bboxops.h>

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "pyoracle.h"

namespace {

void ExpectVec(const Vector &v, double x, double y, double z, double eps) {
  EXPECT_NEAR(v.x, x, eps);
  EXPECT_NEAR(v.y, y, eps);
  EXPECT_NEAR(v.z, z, eps);
}

// numpy: eigenvectors of the population covariance (eigh), by decreasing
// eigenvalue, and the extents and centre of the points projected on them
// about the centre of their axis-aligned box.
const char *kFitScript = R"(
for P in point_sets():
    C = (P.min(axis=0) + P.max(axis=0)) / 2
    vals, vecs = np.linalg.eigh(np.cov(P.T, bias=True))
    axes = vecs[:, ::-1].T
    q = (P - C) @ axes.T
    lo, hi = q.min(axis=0), q.max(axis=0)
    centre = C + axes.T @ ((lo + hi) / 2)
    print(' '.join(repr(float(x)) for x in np.concatenate([axes.ravel(), hi - lo, centre])))
)";

TEST(OBBoxFit, AxesAndExtentsMatchNumpy) {
  std::mt19937_64 rng(1);
  std::normal_distribution<double> g(0, 1);
  std::uniform_real_distribution<double> u(-1, 1);
  const int kSets = 100;
  std::vector<std::vector<Vector>> sets;
  std::string in;
  for (int s = 0; s < kSets; s++) {
    // An anisotropic cloud, rotated by a random orthonormal frame.
    Vector a = {u(rng), u(rng), u(rng)}, b = {u(rng), u(rng), u(rng)};
    double la = sqrt(a.x * a.x + a.y * a.y + a.z * a.z);
    a = {a.x / la, a.y / la, a.z / la};
    double d = a.x * b.x + a.y * b.y + a.z * b.z;
    b = {b.x - d * a.x, b.y - d * a.y, b.z - d * a.z};
    double lb = sqrt(b.x * b.x + b.y * b.y + b.z * b.z);
    b = {b.x / lb, b.y / lb, b.z / lb};
    Vector c = {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
    int n = 20 + s * 3;
    std::vector<Vector> pts;
    for (int i = 0; i < n; i++) {
      double x = g(rng) * 5, y = g(rng) * 2, z = g(rng) * 0.5;
      pts.push_back(Vector{10 + x * a.x + y * b.x + z * c.x, -3 + x * a.y + y * b.y + z * c.y,
                           x * a.z + y * b.z + z * c.z});
    }
    AppendPointSet(&in, &pts[0].x, pts.size());
    sets.push_back(pts);
  }
  std::vector<double> r = RunPythonOracle((std::string(kPyPointSets) + kFitScript).c_str(), in);
  ASSERT_EQ(r.size(), (size_t)kSets * 15);
  for (int s = 0; s < kSets; s++) {
    const double *want = &r[15 * s];
    OBBox box;
    ASSERT_EQ(OBBoxMake(&box, (int32_t)sets[s].size(), sets[s].data()), 0) << s;
    for (int k = 0; k < 3; k++) {
      const Vector &ax = box.axis[k];
      double dot = ax.x * want[3 * k] + ax.y * want[3 * k + 1] + ax.z * want[3 * k + 2];
      double sign = dot < 0 ? -1 : 1;
      ExpectVec(ax, sign * want[3 * k], sign * want[3 * k + 1], sign * want[3 * k + 2], 1e-9);
      EXPECT_NEAR(box.extent[k], want[9 + k], 1e-9);
    }
    ExpectVec(box.centre, want[12], want[13], want[14], 1e-9);
  }
}

struct Cloud {
  const Vector *pts;
  int n;
  int calls;
};

int32_t EnumCloud(void *user, OBBoxVisitFn visit, void *data) {
  Cloud *c = (Cloud *)user;
  c->calls++;
  for (int i = c->n - 1; i >= 0; i--) visit(&c->pts[i], data);  // any order
  return 17;  // ignored
}

TEST(OBBoxFit, EntryPointsAgree) {
  std::mt19937_64 rng(2);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<Vector> pts;
  std::vector<FVector> fpts;
  for (int i = 0; i < 50; i++) {
    FVector f = {(float)(u(rng) * 4), (float)(u(rng) + 0.5 * u(rng)), (float)(u(rng) * 0.1)};
    fpts.push_back(f);
    pts.push_back(Vector{f.x, f.y, f.z});
  }
  OBBox a, b, c;
  int ra = OBBoxMake(&a, 50, pts.data());
  int rb = OBBoxMakeF(&b, 50, fpts.data());
  Cloud cloud = {pts.data(), 50, 0};
  int rc = OBBoxMakeByEnum(&c, EnumCloud, &cloud);
  EXPECT_EQ(cloud.calls, 3);
  EXPECT_EQ(ra, rb);
  EXPECT_EQ(ra, rc);
  EXPECT_EQ(memcmp(&a, &b, sizeof a), 0);
  for (int k = 0; k < 3; k++) {
    ExpectVec(c.axis[k], a.axis[k].x, a.axis[k].y, a.axis[k].z, 1e-12);
    EXPECT_NEAR(c.extent[k], a.extent[k], 1e-12);
  }
}

TEST(OBBoxFit, SpecialPointSets) {
  // Corners of an axis-aligned cuboid: the axis-aligned box, result 1.
  std::vector<Vector> cuboid;
  for (int k = 0; k < 8; k++) cuboid.push_back(Vector{(k & 1) ? 4.0 : 0.0, (k & 2) ? 2.0 : 0.0, (k & 4) ? 1.0 : 0.0});
  OBBox box;
  ASSERT_EQ(OBBoxMake(&box, 8, cuboid.data()), 1);
  ExpectVec(box.axis[0], 1, 0, 0, 0);
  ExpectVec(box.axis[2], 0, 0, 1, 0);
  ExpectVec(box.centre, 2, 1, 0.5, 0);
  EXPECT_EQ(box.extent[0], 4);
  EXPECT_EQ(box.extent[1], 2);

  // A rectangle turned 30 degrees about z at z = 5: flat, so the fit stays.
  const double c = cos(M_PI / 6), s = sin(M_PI / 6);
  std::vector<Vector> rect;
  for (int k = 0; k < 4; k++) {
    double x = (k & 1) ? 3 : -3, y = (k & 2) ? 1 : -1;
    rect.push_back(Vector{x * c - y * s, x * s + y * c, 5});
  }
  ASSERT_EQ(OBBoxMake(&box, 4, rect.data()), 0);
  EXPECT_NEAR(fabs(box.axis[2].z), 1, 1e-12);
  EXPECT_NEAR(fabs(box.axis[0].x), c, 1e-12);
  EXPECT_NEAR(box.extent[0], 6, 1e-12);
  EXPECT_NEAR(box.extent[1], 2, 1e-12);
  EXPECT_NEAR(box.extent[2], 0, 1e-12);
  ExpectVec(box.centre, 0, 0, 5, 1e-12);

  // One point: zero extents and the axes z, x, y.
  Vector one = {1, 2, 3};
  ASSERT_EQ(OBBoxMake(&box, 1, &one), 0);
  ExpectVec(box.axis[0], 0, 0, 1, 0);
  ExpectVec(box.axis[1], 1, 0, 0, 0);
  ExpectVec(box.axis[2], 0, 1, 0, 0);
  ExpectVec(box.centre, 1, 2, 3, 0);
  EXPECT_EQ(box.extent[1], 0);

  // A square slab turned about z: the in-plane axes are undetermined, the
  // result is the axis-aligned box.
  for (double angle : {0.0, 0.3, 1.0}) {
    std::vector<Vector> slab;
    for (int k = 0; k < 8; k++) {
      double x = (k & 1) ? 1 : -1, y = (k & 2) ? 1 : -1, z = (k & 4) ? 0.2 : 0;
      slab.push_back(Vector{x * cos(angle) - y * sin(angle), x * sin(angle) + y * cos(angle), z});
    }
    ASSERT_EQ(OBBoxMake(&box, 8, slab.data()), 1) << angle;
    ExpectVec(box.axis[1], 0, 1, 0, 0);
    EXPECT_NEAR(box.extent[2], 0.2, 1e-15);
  }

  // No points: the box is not written.
  memset(&box, 0x5a, sizeof box);
  OBBox before = box;
  EXPECT_EQ(OBBoxMake(&box, 0, nullptr), 0);
  EXPECT_EQ(OBBoxMakeF(&box, -1, nullptr), 0);
  Cloud none = {nullptr, 0, 0};
  EXPECT_EQ(OBBoxMakeByEnum(&box, EnumCloud, &none), 0);
  EXPECT_EQ(memcmp(&box, &before, sizeof box), 0);
}

TEST(OBBoxSnap, Rules) {
  BBox bounds = {{0, 0, 0}, {2, 3, 4}, {0, 0, 0}, {0, 0, 0}};
  BBoxSetExtent(&bounds);
  auto make = [](double e0, double e1, double e2, Vector a2) {
    OBBox b = {{{1, 0, 0}, {0, 1, 0}, a2}, {e0, e1, e2}, {9, 9, 9}};
    return b;
  };
  OBBox o = make(3, 2, 4, Vector{0, 0, 1});  // same volume: replaced
  EXPECT_EQ(OBBoxSnapToBBox(&o, &bounds), 1);
  EXPECT_EQ(o.extent[1], 3);
  ExpectVec(o.centre, 1, 1.5, 2, 0);
  o = make(3.5, 2, 3, Vector{0, 0, 1});  // smaller volume, unequal in-plane extents
  EXPECT_EQ(OBBoxSnapToBBox(&o, &bounds), 0);
  o = make(3, 3, 1, Vector{0, 0.6, 0.8});  // equal extents, oblique flat axis
  EXPECT_EQ(OBBoxSnapToBBox(&o, &bounds), 0);
  o = make(2.5, 2.5, 1, Vector{0, 0, -1});  // equal extents, flat axis is z
  EXPECT_EQ(OBBoxSnapToBBox(&o, &bounds), 1);
  o = make(3, 2, 0, Vector{0, 0, 1});  // flat fit: kept
  EXPECT_EQ(OBBoxSnapToBBox(&o, &bounds), 0);
  BBox flat = bounds;
  flat.extent[0] = 0;
  o = make(3, 2, 4, Vector{0, 0, 1});
  EXPECT_EQ(OBBoxSnapToBBox(&o, &flat), 0);
  o = make(3, 2, NAN, Vector{0, 0, 1});
  EXPECT_EQ(OBBoxSnapToBBox(&o, &bounds), 0);
}

}  // namespace
