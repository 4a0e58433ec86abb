// Axis tests: axis choice, plane set-up, projection to and from plane
// coordinates, vertex projection, orientation and symmetry.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include <brevik/axistest.h>
#include <brevik/matrix.h>

namespace {

const double kPi = 3.14159265358979323846;

Vector V(double x, double y, double z) { return Vector{x, y, z}; }

double Dot3(const double *a, const double *b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// A fixed seed makes the generator repeat its sequence on each run, so a failing random case can
// be reproduced. Each test that draws numbers builds its own instance and does not depend on the
// order in which tests run.
struct Rng {
  std::mt19937_64 gen;
  explicit Rng(uint64_t seed) : gen(seed) {}
  double U(double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(gen);
  }
};

TEST(AxisChoice, ExtentsAndTables) {
  // Extents compare by magnitude, so (-5, 1, 2) has its maximum on axis 0. Ties go to the higher
  // axis: (1, 1, 0) gives maximum 1, (3, 1, 1) gives minimum 2, and the zero vector gives 2 for
  // both.
  struct {
    Vector v;
    int max, min;
  } cases[] = {
      {V(1, 1, 0), 1, 2},  {V(1, 1, 1), 2, 2},   {V(0, 0, 0), 2, 2},
      {V(0, 1, 1), 2, 0},  {V(-5, 1, 2), 0, 1},  {V(1, -3, 2), 1, 0},
      {V(3, 1, 1), 0, 2},
  };
  for (auto &c : cases) {
    EXPECT_EQ(AxisMaxExtent(&c.v), c.max);
    EXPECT_EQ(AxisMinExtent(&c.v), c.min);
    FVector f = {(float)c.v.x, (float)c.v.y, (float)c.v.z};
    EXPECT_EQ(AxisMaxExtentF(&f), c.max);
    EXPECT_EQ(AxisMinExtentF(&f), c.min);
  }
  // The normal pairs run cyclically, so u, v and the axis form a right-handed set. The view pairs
  // name the same two axes but swap them for axes 0 and 1; for axis 2 both tables agree.
  const int pairs[3][2] = {{1, 2}, {2, 0}, {0, 1}};
  const int view[3][2] = {{2, 1}, {0, 2}, {0, 1}};
  for (int a = 0; a < 3; a++) {
    int u = -1, v = -1;
    AxisGetNormals(a, &u, &v);
    EXPECT_EQ(u, pairs[a][0]);
    EXPECT_EQ(v, pairs[a][1]);
    AxisGetViewPlane(a, &u, &v);
    EXPECT_EQ(u, view[a][0]);
    EXPECT_EQ(v, view[a][1]);
    // Starting from nines exposes a component left unwritten, because the sum below would then
    // differ from 1.
    Vector e = V(9, 9, 9);
    AxisGetVector(a, &e);
    EXPECT_EQ(a == 0 ? e.x : a == 1 ? e.y : e.z, 1.0);
    EXPECT_EQ(e.x + e.y + e.z, 1.0);
  }
  // An axis number outside 0 to 2 must leave the output as it was.
  Vector e = V(9, 9, 9);
  AxisGetVector(3, &e);
  EXPECT_EQ(e.x, 9.0);

  // A major axis needs one component that clearly dominates: zero and the tie (1, 1, 0) give -1,
  // while -2 beside 0.01 and 0.03 gives axis 1.
  double m[3] = {0, 0, 0};
  EXPECT_EQ(AxisGetMajor(m), -1);
  double m1[3] = {0.01, -2, 0.03};
  EXPECT_EQ(AxisGetMajor(m1), 1);
  double m2[3] = {1, 1, 0};
  EXPECT_EQ(AxisGetMajor(m2), -1);
  AxisSetMajor(m2, 0, 4.0);
  EXPECT_EQ(m2[0], 4.0);
  EXPECT_EQ(m2[1], 0.0);
  // With axis -1 the value -3 is not stored; x is cleared and z becomes 1.
  AxisSetMajor(m2, -1, -3.0);
  EXPECT_EQ(m2[0], 0.0);
  EXPECT_EQ(m2[2], 1.0);
}

TEST(AxisTestSetUp, PrincipalPlanes) {
  AxisTest at;
  AxisTestSet(&at, 1);
  double p[3] = {1, 2, 3}, u, v, d;
  AxisTestToPlane(&at, p, &u, &v, &d);
  EXPECT_EQ(u, 3.0);  // Y plane: u = z, v = x, depth = y
  EXPECT_EQ(v, 1.0);
  EXPECT_EQ(d, 2.0);
  Vector back;
  AxisTestFromPlane(&at, &back, u, v, d);
  EXPECT_EQ(back.x, 1.0);
  EXPECT_EQ(back.z, 3.0);
  AxisTestToPlane(&at, p, nullptr, nullptr, nullptr);  // outputs optional

  // The smallest extent, 0.1 in y, picks the plane's axis. Flags of 0 mean that the record carries
  // no rotation.
  Vector flat = V(5, 0.1, 3);
  AxisTestSetFromExtent(&at, &flat);
  EXPECT_EQ(at.axis, 1);
  EXPECT_EQ(at.flags, 0);
}

TEST(AxisTestSetUp, FromVectorRotatesTheNormalOntoItsAxis) {
  AxisTest at;
  // Only the exact unit axis takes the path without matrices. The same direction at length 2 sets
  // both flag bits, although the matrices come out as identity.
  double n1[3] = {0, 0, 1}, n2[3] = {0, 0, 2}, n3[3] = {0, 0, -1};
  AxisTestSetFromVector(&at, n1);
  EXPECT_EQ(at.axis, 2);
  EXPECT_EQ(at.flags, 0);
  AxisTestSetFromVector(&at, n2);
  EXPECT_EQ(at.flags, 3);
  EXPECT_EQ(MatrixIsIdent(&at.toPlane), 1);
  EXPECT_EQ(MatrixIsIdent(&at.fromPlane), 1);
  // Opposite vectors do not determine a rotation axis, so the expected diagonal (-1, 1, -1) pins
  // down the one chosen.
  AxisTestSetFromVector(&at, n3);  // half turn about Y
  EXPECT_EQ(at.flags, 3);
  EXPECT_NEAR(at.toPlane.m[0][0], -1, 1e-15);
  EXPECT_NEAR(at.toPlane.m[1][1], 1, 1e-15);
  EXPECT_NEAR(at.toPlane.m[2][2], -1, 1e-15);
  // A normal along -Y turns onto +Y (about an axis perpendicular to Y).
  double down[3] = {0, -3, 0};
  AxisTestSetFromVector(&at, down);
  EXPECT_EQ(at.axis, 1);
  Vector dv = V(0, -3, 0), onto;
  AxisTestMultiply(&onto, &at, &dv);
  EXPECT_NEAR(onto.x, 0, 1e-12);
  EXPECT_NEAR(onto.y, 3, 1e-12);
  EXPECT_NEAR(onto.z, 0, 1e-12);

  Rng rng(1);
  for (int i = 0; i < 500; i++) {
    double n[3] = {rng.U(-1, 1), rng.U(-1, 1), rng.U(-1, 1)};
    AxisTestSetFromVector(&at, n);
    Vector nv = V(n[0], n[1], n[2]), r;
    AxisTestMultiply(&r, &at, &nv);
    // The normal is not normalised first. A rotation keeps length, so the depth component must
    // equal this length and not 1.
    double len = std::sqrt(Dot3(n, n));
    double rr[3] = {r.x, r.y, r.z};
    // The normal lands on the positive depth axis.
    EXPECT_NEAR(rr[at.axis], len, 1e-12);
    EXPECT_NEAR(rr[at.uAxis], 0.0, 1e-12);
    EXPECT_NEAR(rr[at.vAxis], 0.0, 1e-12);
    // Plane coordinates and back.
    double p[3] = {rng.U(-5, 5), rng.U(-5, 5), rng.U(-5, 5)}, u, v, d;
    AxisTestToPlane(&at, p, &u, &v, &d);
    Vector w;
    AxisTestFromPlane(&at, &w, u, v, d);
    EXPECT_NEAR(w.x, p[0], 1e-12);
    EXPECT_NEAR(w.y, p[1], 1e-12);
    EXPECT_NEAR(w.z, p[2], 1e-12);
    // Floats between 4 and 8 are about 4.8e-7 apart, hence the wider tolerance of 1e-5 for
    // coordinates up to 5.
    float pf[3] = {(float)p[0], (float)p[1], (float)p[2]}, fu, fv, fd;
    AxisTestToPlaneF(&at, pf, &fu, &fv, &fd);
    EXPECT_NEAR(fu, u, 1e-5);
    FVector fw, fin = {pf[0], pf[1], pf[2]}, fr;
    AxisTestFromPlaneF(&at, &fw, fu, fv, fd);
    EXPECT_NEAR(fw.y, p[1], 1e-5);
    AxisTestMultiplyF(&fr, &at, &fin);
    // The double reference starts from the rounded float point, so both paths see the same input.
    double pd[3] = {pf[0], pf[1], pf[2]};
    AxisTestToPlane(&at, pd, &u, &v, &d);
    // The multiply returns x, y, z order while the plane call returns u, v, depth. For axis 1, x
    // is the v coordinate, so the expected value is picked by axis.
    EXPECT_NEAR(fr.x, at.uAxis == 0 ? u : at.vAxis == 0 ? v : d, 1e-5);
  }
}

TEST(AxisTestSetUp, FromXYZFrame) {
  AxisTest at;
  Vector x = V(0, 1, 0), y = V(0, 0, 1), z = V(1, 0, 0);
  // The third vector acts as the normal: its x direction selects axis 0, and the first two vectors
  // take the u and v rows.
  AxisTestSetFromXYZ(&at, &x, &y, &z);
  EXPECT_EQ(at.axis, 0);
  EXPECT_EQ(at.uAxis, 1);
  EXPECT_EQ(at.vAxis, 2);
  EXPECT_EQ(at.flags, 3);
  // fromPlane holds the vectors as rows, toPlane as columns.
  EXPECT_EQ(at.fromPlane.m[0][0], 1.0);  // z in row 0
  EXPECT_EQ(at.fromPlane.m[1][1], 1.0);  // x in row 1
  EXPECT_EQ(at.fromPlane.m[2][2], 1.0);  // y in row 2
  Matrix t = at.fromPlane;
  MatrixTranspose(&t);
  // The byte comparison allows no rounding difference, and even a zero of the other sign would
  // fail.
  EXPECT_EQ(std::memcmp(&t, &at.toPlane, sizeof t), 0);
}

TEST(AxisProjection, VertexOntoPlane) {
  AxisTest at;
  AxisTestSet(&at, 2);
  double n[3] = {0, 0, 1}, P[3] = {0, 0, 5}, src[3] = {3, -4, 17}, dst[3];
  EXPECT_EQ(AxisProjectVertex(&at, n, P, src, dst), 1);
  EXPECT_EQ(dst[0], 3.0);
  EXPECT_EQ(dst[1], -4.0);
  EXPECT_EQ(dst[2], 5.0);
  // This normal is perpendicular to the z depth direction, so moving along z can never reach the
  // plane. The call returns 0, and the 42 shows that the output is not touched.
  double nx[3] = {1, 0, 0};
  dst[0] = 42;
  EXPECT_EQ(AxisProjectVertex(&at, nx, P, src, dst), 0);
  EXPECT_EQ(dst[0], 42.0);
  float fn[3] = {0, 0, 1}, fP[3] = {0, 0, 5}, fs[3] = {1, 2, 3}, fd[3];
  EXPECT_EQ(AxisProjectVertexF(&at, fn, fP, fs, fd), 1);
  EXPECT_EQ(fd[2], 5.0f);

  // With a rotation: the point moves along the record's depth direction
  // (fromPlane applied to the depth axis) onto the plane; fromPlane is
  // computed on first use when not valid.
  Rng rng(2);
  for (int i = 0; i < 300; i++) {
    double nn[3] = {rng.U(-1, 1), rng.U(-1, 1), rng.U(-1, 1)};
    AxisTestSetFromVector(&at, nn);
    if (!(at.flags & 1)) continue;
    Matrix saved = at.fromPlane;
    // Clearing bit 2 marks fromPlane as not valid, and zeroing the matrix makes any use of the
    // stale contents show up. The projection must rebuild it and set the bit again, so it writes
    // to the record.
    at.flags &= ~2;
    for (auto &row : at.fromPlane.m)
      for (double &e : row) e = 0;
    double pp[3] = {rng.U(-2, 2), rng.U(-2, 2), rng.U(-2, 2)};
    double s[3] = {rng.U(-2, 2), rng.U(-2, 2), rng.U(-2, 2)}, d[3];
    ASSERT_EQ(AxisProjectVertex(&at, nn, pp, s, d), 1);
    EXPECT_EQ(at.flags, 3);
    EXPECT_EQ(MatrixEqual(&at.fromPlane, &saved, nullptr), 1);
    double diff[3] = {d[0] - pp[0], d[1] - pp[1], d[2] - pp[2]};
    EXPECT_NEAR(Dot3(diff, nn), 0.0, 1e-9);
    double moved[3] = {d[0] - s[0], d[1] - s[1], d[2] - s[2]};
    // The absolute cosine between the movement and the normal must be 1, since the point may start
    // on either side. A tiny movement is skipped because its direction is undefined at zero
    // length.
    double ml = std::sqrt(Dot3(moved, moved)), nl = std::sqrt(Dot3(nn, nn));
    // The depth direction of this record is the normal itself.
    if (ml > 1e-9) {
      EXPECT_NEAR(std::fabs(Dot3(moved, nn)) / (ml * nl), 1, 1e-9);
    }
    float fnn[3] = {(float)nn[0], (float)nn[1], (float)nn[2]};
    float fpp[3] = {(float)pp[0], (float)pp[1], (float)pp[2]};
    float fss[3] = {(float)s[0], (float)s[1], (float)s[2]}, fdd[3];
    ASSERT_EQ(AxisProjectVertexF(&at, fnn, fpp, fss, fdd), 1);
    EXPECT_NEAR(fdd[0], d[0], 1e-4);
  }
}

TEST(AxisProjection, LineIntersectionAndOrientation) {
  AxisTest at;
  double n[3] = {1, 1, 1};
  AxisTestSetFromVector(&at, n);
  // Two lines in the plane x + y + z = 0 crossing at the origin.
  double p1[3] = {1, -1, 0}, d1[3] = {-1, 1, 0};
  double p2[3] = {0, 2, -2}, d2[3] = {0, -1, 1};
  double s = 0, t = 0;
  // The parameters count in units of the unnormalised directions: p1 + 1 * d1 and p2 + 2 * d2 both
  // give (0, 0, 0).
  EXPECT_EQ(AxisTestLineIntersect(&at, p1, d1, p2, d2, &s, &t), 1);
  EXPECT_NEAR(s, 1.0, 1e-12);
  EXPECT_NEAR(t, 2.0, 1e-12);
  // Parallel directions have no single crossing, which is reported as 0.
  EXPECT_EQ(AxisTestLineIntersect(&at, p1, d1, p2, d1, &s, &t), 0);

  double a[3] = {1, -1, 0}, b[3] = {0, 1, -1}, c[3] = {-1, 0, 1};
  int o1 = AxisTriangleOrient(&at, a, b, c);
  int o2 = AxisTriangleOrient(&at, a, c, b);
  EXPECT_NE(o1, o2);
  // The determinant is twice the area. The edges (-1, 2, -1) and (-2, 1, 1) have cross product (3,
  // 3, 3), whose length is the square root of 27; the rotation preserves it.
  EXPECT_NEAR(std::fabs(AxisTriangleDeterm(&at, a, b, c)), std::sqrt(27.0), 1e-12);
  // A repeated vertex gives zero area, which counts as orientation 1, the same as a positive
  // determinant.
  EXPECT_EQ(AxisTriangleOrient(&at, a, a, b), 1);  // degenerate
  AxisTestSet(&at, 2);
  double A[3] = {0, 0, 0}, B[3] = {1, 0, 0}, C[3] = {0, 1, 0};
  EXPECT_EQ(AxisTriangleDeterm(&at, A, B, C), 1.0);
  EXPECT_EQ(AxisTriangleOrient(&at, A, B, C), 1);
  EXPECT_EQ(AxisTriangleOrient(&at, A, C, B), 0);
}

TEST(AxisFrames, ComputeCross) {
  Vector a = V(0, 0, 2), hint = V(1, 0, 5), s, t;
  double unit[3];
  // The result tells which path was taken: 2 when the hint was usable, 1 for the fallback vector,
  // 0 for a zero input. Here the hint's part along z drops out, leaving (1, 0, 0).
  EXPECT_EQ(AxisComputeCross(&a, &hint, &s, &t, unit), 2);
  EXPECT_EQ(unit[2], 1.0);
  EXPECT_NEAR(s.x, 1.0, 1e-15);
  EXPECT_NEAR(t.y, -1.0, 1e-15);  // third = second x n = x cross z
  Vector z = V(0, 0, 0);
  EXPECT_EQ(AxisComputeCross(&z, &hint, &s, &t, nullptr), 0);
  Vector par = V(0, 0, -3);
  EXPECT_EQ(AxisComputeCross(&a, &par, &s, &t, nullptr), 1);
  // (1, 1, -1): the fallback vector (-n.y, n.z, n.x) is parallel to n.
  Vector d = V(1, 1, -1);
  // The fallback becomes (-1, -1, 1), exactly opposite to the input, so both outputs are zero
  // although the call still returns 1. A caller cannot take 1 as proof of a usable frame.
  EXPECT_EQ(AxisComputeCross(&d, nullptr, &s, &t, nullptr), 1);
  EXPECT_EQ(s.x * s.x + s.y * s.y + s.z * s.z, 0.0);
  EXPECT_EQ(t.x * t.x + t.y * t.y + t.z * t.z, 0.0);
  // A hint parallel to a falls back the same way.
  Vector twice = V(2, 2, -2);
  EXPECT_EQ(AxisComputeCross(&d, &twice, &s, &t, nullptr), 1);
  EXPECT_EQ(s.x, 0.0);
  Rng rng(3);
  for (int i = 0; i < 300; i++) {
    Vector r = V(rng.U(-1, 1), rng.U(-1, 1), rng.U(-1, 1));
    ASSERT_EQ(AxisComputeCross(&r, nullptr, &s, &t, unit), 1);
    double sv[3] = {s.x, s.y, s.z}, tv[3] = {t.x, t.y, t.z};
    EXPECT_NEAR(Dot3(sv, sv), 1.0, 1e-12);
    EXPECT_NEAR(Dot3(tv, tv), 1.0, 1e-12);
    EXPECT_NEAR(Dot3(sv, unit), 0.0, 1e-12);
    EXPECT_NEAR(Dot3(tv, unit), 0.0, 1e-12);
    EXPECT_NEAR(Dot3(sv, tv), 0.0, 1e-12);
  }
}

TEST(AxisSymmetry, MirrorAndFoot) {
  Vector n = V(1, 0, 0), p = V(3, 1, 1), out;
  // The plane is x = 2, so x = 3 mirrors to 2 * 2 - 3 = 1. The result is the side of the plane: 1
  // along the normal, -1 against it, 0 on it.
  EXPECT_EQ(AxisSymmetryPos(&n, 2, &p, &out), 1);
  EXPECT_EQ(out.x, 1.0);
  EXPECT_EQ(out.y, 1.0);
  EXPECT_EQ(AxisSymmetryCenter(&n, 2, &p, &out), 1);
  EXPECT_EQ(out.x, 2.0);
  Vector on = V(2, 5, -1), q = V(0.5, 0, 0);
  EXPECT_EQ(AxisSymmetryPos(&n, 2, &on, &out), 0);
  EXPECT_EQ(out.x, 2.0);
  EXPECT_EQ(AxisSymmetryPos(&n, 2, &q, &out), -1);
  EXPECT_EQ(out.x, 3.5);
  Vector n2 = V(0, 2, 0), p2 = V(1, 3, 0);  // plane y = 0.5 (2y = 1)
  // The normal has length 2, so the step is divided by its squared length: 2 * 3 - 1 = 5, and 3 -
  // 2 * 5 * 2 / 4 = -2.
  EXPECT_EQ(AxisSymmetryPos(&n2, 1, &p2, &out), 1);
  EXPECT_DOUBLE_EQ(out.y, -2.0);
  FVector fn = {0, 0, 1}, fp = {1, 2, -3}, fo;
  EXPECT_EQ(AxisSymmetryPosF(&fn, 0, &fp, &fo), -1);
  EXPECT_EQ(fo.z, 3.0f);
  // The foot is half the mirror's movement, taking z from -3 to 0, and the side is still reported
  // as -1.
  EXPECT_EQ(AxisSymmetryCenterF(&fn, 0, &fp, &fo), -1);
  EXPECT_EQ(fo.z, 0.0f);
  (void)kPi;
}

}  // namespace
