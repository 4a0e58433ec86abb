// 2x2 and 3x3 matrices, checked against Eigen where it offers an
// independent answer (inverses, symmetric eigenvalues, axis rotations).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include <eigen3/Eigen/Dense>

#include <brevik/matrix.h>
#include <brevik/umath.h>

namespace {

const double kPi = 3.14159265358979323846;

// Copies by row and column index rather than mapping the memory, so Eigen's column-major default
// storage cannot transpose the result. The tests use the matrix in column-vector form, M * v.
Eigen::Matrix3d ToEigen(const Matrix &m) {
  Eigen::Matrix3d e;
  for (int r = 0; r < 3; r++)
    for (int c = 0; c < 3; c++) e(r, c) = m.m[r][c];
  return e;
}

Matrix FromEigen(const Eigen::Matrix3d &e) {
  Matrix m;
  for (int r = 0; r < 3; r++)
    for (int c = 0; c < 3; c++) m.m[r][c] = e(r, c);
  return m;
}

Eigen::Matrix3d AxisRot(int axis, double a) {
  return Eigen::AngleAxisd(a, Eigen::Vector3d::Unit(axis)).toRotationMatrix();
}

double MaxDiff(const Matrix &a, const Eigen::Matrix3d &b) {
  return (ToEigen(a) - b).cwiseAbs().maxCoeff();
}

Matrix Ident() {
  Matrix m;
  MatrixIdent(&m);
  return m;
}

// Each test that draws from it builds its own with a fixed seed, so with the same standard library
// a failing case number names the same input on the next run. Adding or removing a draw shifts all
// later values of that test.
struct Rng {
  std::mt19937_64 gen;
  explicit Rng(uint64_t seed) : gen(seed) {}
  double U(double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(gen);
  }
  // Nine independent draws, so the result is in general neither orthogonal nor symmetric and its
  // determinant can have either sign.
  Matrix M(double r = 1.0) {
    Matrix m;
    for (auto &row : m.m)
      for (double &x : row) x = U(-r, r);
    return m;
  }
};

// ---- 2x2 ---------------------------------------------------------------------

TEST(Matrix2D, ComposeRotateScaleInvert) {
  Matrix2D m, n = {2, 0, 0, 3};
  Matrix2DIdent(&m);
  Matrix2DRotate(&m, kPi / 2);  // then scale: n R
  // The second argument is applied last: m becomes n * m. (1, 0) turns to (0, 1) and is then
  // scaled to (0, 3); scaling first would give (0, 2), so the check on out[1] fixes the order.
  Matrix2DCompose(&m, &n);
  double in[2] = {1, 0}, out[2];
  Matrix2DMultiply(out, &m, in);
  EXPECT_NEAR(out[0], 0.0, 1e-15);
  EXPECT_NEAR(out[1], 3.0, 1e-15);
  Matrix2D keep = {1, 2, 3, 4}, k2 = keep;
  // Angle 0 must leave the elements bit for bit as they were, which is why memcmp is used and not
  // a tolerance.
  Matrix2DRotate(&k2, 0.0);
  EXPECT_EQ(std::memcmp(&k2, &keep, sizeof keep), 0);
  double s[2] = {10, 100};
  // Scaling works on rows: {1, 2, 3, 4} becomes {10, 20, 300, 400}. Scaling the columns would give
  // m01 = 200 and m10 = 30.
  Matrix2DScale(&k2, s);
  EXPECT_EQ(k2.m01, 20.0);
  EXPECT_EQ(k2.m10, 300.0);
  Matrix2DTranspose(&k2);
  EXPECT_EQ(k2.m01, 300.0);

  Matrix2D inv;
  EXPECT_EQ(Matrix2DInvert(&inv, &keep), 1);
  Matrix2DCompose(&inv, &keep);
  EXPECT_NEAR(inv.m00, 1, 1e-15);
  EXPECT_NEAR(inv.m01, 0, 1e-15);
  EXPECT_NEAR(inv.m11, 1, 1e-15);
  // The determinant is 1 * 4 - 2 * 2 = 0. The call must answer 0 and leave the nines in dst.
  Matrix2D sing = {1, 2, 2, 4}, dst = {9, 9, 9, 9};
  EXPECT_EQ(Matrix2DInvert(&dst, &sing), 0);
  EXPECT_EQ(dst.m00, 9.0);
  // Source and destination are the same object, so the result must not depend on elements already
  // overwritten. The determinant is -2, hence m00 = 4 / -2.
  EXPECT_EQ(Matrix2DInvert(&keep, &keep), 1);  // in place
  EXPECT_DOUBLE_EQ(keep.m00, -2.0);

  // The float product rounds the first term to float before adding.
  Matrix2D f = {1.0 / 3, 1e-9, 0, 1};
  float fin[2] = {1.0f, 1.0f}, fout[2];
  Matrix2DMultiplyF(fout, &f, fin);
  EXPECT_EQ(fout[0], (float)((double)(float)(1.0 / 3) + 1e-9));
  EXPECT_EQ(fout[1], 1.0f);
}

// ---- 3x3 basics --------------------------------------------------------------

TEST(Matrix, IdentityEqualityAndColumns) {
  Matrix m = Ident();
  EXPECT_EQ(MatrixIsIdent(&m), 1);
  m.m[1][1] = std::nan("");
  // A NaN is never taken for an identity element. MatrixEqual further down behaves differently.
  EXPECT_EQ(MatrixIsIdent(&m), 0);
  Matrix a = Ident(), b = Ident();
  double sum = -1;
  b.m[2][1] = 1e-12;
  EXPECT_EQ(MatrixEqual(&a, &b, &sum), 1);
  // A difference within the tolerance is not added to the sum at all; otherwise 1e-24 would show
  // here. The start value of -1 proves that sum is written.
  EXPECT_EQ(sum, 0.0);
  b.m[0][2] = 0.5;
  b.m[1][0] = -0.25;
  EXPECT_EQ(MatrixEqual(&a, &b, &sum), 0);
  // The sum is made of squared differences: 0.5 * 0.5 + 0.25 * 0.25 = 0.3125, so the sign of a
  // difference does not matter.
  EXPECT_DOUBLE_EQ(sum, 0.3125);
  EXPECT_EQ(MatrixEqual(&a, &b, nullptr), 0);
  b = a;
  b.m[0][0] = std::nan("");
  // A NaN on one side only still counts as equal, so this function cannot be used to detect NaN
  // elements.
  EXPECT_EQ(MatrixEqual(&a, &b, nullptr), 1);

  Vector x = {1, 2, 3}, y = {4, 5, 6}, z = {7, 8, 9}, ox, oy, oz;
  // The three vectors become the columns: m[2][0] is x.z = 3 and m[0][2] is z.x = 7.
  MatrixFromXYZ(&m, &x, &y, &z);
  EXPECT_EQ(m.m[2][0], 3.0);
  EXPECT_EQ(m.m[0][2], 7.0);
  MatrixToXYZ(&m, &ox, &oy, &oz);
  EXPECT_EQ(oy.z, 6.0);
  FVector fx = {1, 0, 0}, fy = {0, 2, 0}, fz = {0, 0, 3}, gz;
  MatrixFromXYZF(&m, &fx, &fy, &fz);
  EXPECT_EQ(m.m[2][2], 3.0);
  MatrixToXYZF(&m, &fx, &fy, &gz);
  EXPECT_EQ(gz.z, 3.0f);
  FVector in = {1, 1, 1}, out;
  MatrixMultiplyF(&out, &m, &in);
  EXPECT_EQ(out.y, 2.0f);
  MatrixMultiplyF(&in, &m, &in);  // in place
  EXPECT_EQ(in.z, 3.0f);

  Vector s = {2, 3, 4};
  m = Ident();
  MatrixScale(&m, &s);
  EXPECT_EQ(m.m[2][2], 4.0);
  EXPECT_DOUBLE_EQ(MatrixMaxLength(&m), 4.0);
  EXPECT_EQ(MatrixIsUnity(&m, 0.5), 0);
  // The diagonal is 2, 3, 4, and the entry 4 lies exactly 3 away from 1, which puts this call
  // right on the bound.
  EXPECT_EQ(MatrixIsUnity(&m, 3.0), 1);  // bound included
  Matrix lo = Ident(), hi = m, mid;
  MatrixInterpolate(&mid, &lo, &hi, 0.5);
  EXPECT_DOUBLE_EQ(mid.m[1][1], 2.0);
  MatrixTranspose(&hi);
  EXPECT_EQ(MatrixHandedness(&hi), 0);
  // One flipped sign takes the determinant from 24 to -24, and the answer changes from 0 to 1 for
  // the mirrored matrix.
  hi.m[1][1] = -3;
  EXPECT_EQ(MatrixHandedness(&hi), 1);
}

TEST(Matrix, RotationsMatchEigen) {
  Rng rng(1);
  for (int axis = 0; axis < 3; axis++)
    for (int i = 0; i < 20; i++) {
      double a = rng.U(-4, 4);
      // A general matrix is rotated instead of the identity, so multiplying on the wrong side
      // would show up as a difference.
      Matrix m = rng.M();
      Matrix r = m;
      MatrixRotate(&r, a, axis);  // r = R m
      EXPECT_LT(MaxDiff(r, AxisRot(axis, a) * ToEigen(m)), 1e-14);
    }
  Matrix odd = rng.M(), keep = odd;
  MatrixRotate(&odd, 0.0, 1);
  EXPECT_EQ(std::memcmp(&odd, &keep, sizeof odd), 0);

  // Compose: apply R_z(90) first, then R_x(90): (1, 0, 0) -> (0, 0, 1).
  Matrix m = Ident(), n = Ident();
  MatrixRotate(&m, kPi / 2, 2);
  MatrixRotate(&n, kPi / 2, 0);
  // The turn about Z takes (1, 0, 0) to (0, 1, 0) and the turn about X takes that to (0, 0, 1). In
  // the other order the X turn would do nothing and the result would be (0, 1, 0).
  MatrixCompose(&m, &n);
  Eigen::Vector3d v = ToEigen(m) * Eigen::Vector3d(1, 0, 0);
  EXPECT_LT((v - Eigen::Vector3d(0, 0, 1)).norm(), 1e-15);

  for (int i = 0; i < 50; i++) {
    // Eigen's Random draws from std::rand, not from rng, so the seed above governs only the angles
    // here.
    Eigen::Vector3d ax = Eigen::Vector3d::Random().normalized();
    double a = rng.U(-3, 3);
    Vector u = {ax.x(), ax.y(), ax.z()};
    MatrixAxisRotation(&m, &u, std::sin(a), std::cos(a));
    EXPECT_LT(MaxDiff(m, Eigen::AngleAxisd(a, ax).toRotationMatrix()), 1e-15);
  }
}

TEST(Matrix, HeadingPitchBank) {
  Vector hpb = {0, 0, 0}, back;
  Matrix m;
  MatrixHPB(&m, &hpb);
  EXPECT_EQ(MatrixIsIdent(&m), 1);
  hpb = {0.3, -0.2, 0.1};
  MatrixHPB(&m, &hpb);
  // Bank about Z acts first, then pitch about X, then heading about Y. The vector holds them as x
  // = heading, y = pitch, z = bank.
  EXPECT_LT(MaxDiff(m, AxisRot(1, 0.3) * AxisRot(0, -0.2) * AxisRot(2, 0.1)),
            1e-15);
  MatrixToHPB(&back, &m);
  EXPECT_NEAR(back.x, 0.3, 1e-15);
  EXPECT_NEAR(back.y, -0.2, 1e-15);
  EXPECT_NEAR(back.z, 0.1, 1e-15);
  // At a pitch of +-90 degrees reached in two steps, rounding leaves
  // |m12| a little above 1 in about one case of seventy; the pitch must
  // still come out as +-pi/2, not NaN.
  Rng rng(2);
  for (int i = 0; i < 2000; i++) {
    double sign = i & 1 ? 1 : -1, part = rng.U(-1, 1);
    m = Ident();
    MatrixRotate(&m, rng.U(-3, 3), 2);
    // The two pitch steps add up to sign * pi/2, but each one rounds. The rotations multiply from
    // the left, so bank, pitch and heading are built up in the same order as in MatrixHPB.
    MatrixRotate(&m, sign * kPi / 2 - part, 0);
    MatrixRotate(&m, part, 0);
    MatrixRotate(&m, rng.U(-3, 3), 1);
    MatrixToHPB(&back, &m);
    // The arcsine is very steep near 1: an error of 1e-16 in the sine already moves the angle by
    // about 1.5e-8, so a tighter tolerance than this could fail on rounding alone.
    ASSERT_NEAR(back.y, sign * kPi / 2, 1e-7) << "case " << i;
  }
}

TEST(Matrix, VectorRotation) {
  double x[3] = {1, 0, 0}, y[3] = {0, 1, 0}, nx[3] = {-1, 0, 0};
  Matrix m;
  MatrixVectorRotation(&m, x, y);
  EXPECT_LT(MaxDiff(m, (Eigen::Matrix3d() << 0, -1, 0, 1, 0, 0, 0, 0, 1)
                           .finished()),
            1e-15);
  MatrixVectorRotation(&m, x, x);
  EXPECT_EQ(MatrixIsIdent(&m), 1);
  // Opposite vectors have a zero cross product and thus no axis of their own. The expected result
  // is a half turn about Y, diag(-1, 1, -1).
  MatrixVectorRotation(&m, x, nx);
  EXPECT_LT(MaxDiff(m, Eigen::Vector3d(-1, 1, -1).asDiagonal().toDenseMatrix()),
            1e-15);
  Rng rng(3);
  for (int i = 0; i < 500; i++) {
    // The vectors are not unit length, so the routine has to work from directions only; the checks
    // normalise both sides for the same reason.
    Eigen::Vector3d f(rng.U(-2, 2), rng.U(-2, 2), rng.U(-2, 2));
    Eigen::Vector3d t(rng.U(-2, 2), rng.U(-2, 2), rng.U(-2, 2));
    MatrixVectorRotation(&m, f.data(), t.data());
    Eigen::Matrix3d e = ToEigen(m);
    EXPECT_LT((e * f.normalized() - t.normalized()).norm(), 1e-12);
    EXPECT_LT((e * e.transpose() - Eigen::Matrix3d::Identity()).norm(), 1e-12);
    EXPECT_NEAR(e.determinant(), 1.0, 1e-12);
    // Half the turn twice is the whole turn.
    MatrixVectorRotationStep(&m, f.data(), t.data(), 0.5f);
    Eigen::Matrix3d h = ToEigen(m);
    // Both matrices turn about the same axis, so applying the half step twice must give the full
    // rotation.
    EXPECT_LT((h * h - e).norm(), 1e-12);
  }
}

// Opposite vectors: a half turn about an axis perpendicular to them (about
// Y wherever Y is perpendicular), whatever their direction.
TEST(Matrix, OppositeVectorsTurnAboutAPerpendicularAxis) {
  // The list covers directions along Y, perpendicular to Y and in between. The last one is almost
  // but not exactly parallel to Y, where a cross product with Y is tiny yet not zero.
  const Eigen::Vector3d dirs[] = {{0, -3, 0}, {0, 1, 0}, {1, 0, 0}, {0, 0, -2},
                                  {1, 1, 0}, {0.3, -0.8, 0.5}, {1e-9, 1, 0}};
  for (const Eigen::Vector3d &f : dirs) {
    Eigen::Vector3d t = -2.5 * f;
    Matrix m;
    MatrixVectorRotation(&m, f.data(), t.data());
    Eigen::Matrix3d e = ToEigen(m);
    SCOPED_TRACE(testing::Message() << f.transpose());
    EXPECT_LT((e * f.normalized() - t.normalized()).norm(), 1e-12);
    EXPECT_LT((e * e.transpose() - Eigen::Matrix3d::Identity()).norm(), 1e-12);
    EXPECT_NEAR(e.determinant(), 1.0, 1e-12);
    // Only {1, 0, 0} and {0, 0, -2} get here; for the others Y is not perpendicular and the choice
    // of axis is left open.
    if (f.y() == 0) {
      EXPECT_LT((e - Eigen::Vector3d(-1, 1, -1).asDiagonal().toDenseMatrix()).norm(), 1e-12);
    }
  }
}

TEST(Matrix, NormalizeGivesARightHandedFrame) {
  Rng rng(4);
  for (int i = 0; i < 200; i++) {
    Matrix m = rng.M();
    MatrixNormalize(&m);
    Eigen::Matrix3d e = ToEigen(m);
    EXPECT_LT((e * e.transpose() - Eigen::Matrix3d::Identity()).norm(), 1e-12);
    // The random input may be left-handed, yet the determinant must come out as +1, so normalising
    // also has to undo a mirroring.
    EXPECT_NEAR(e.determinant(), 1.0, 1e-12);
  }
}

// ---- Inversion -----------------------------------------------------------------

TEST(Matrix, RandomInversesMatchEigen) {
  Rng rng(5);
  int tested = 0;
  for (int i = 0; i < 20000; i++) {
    Matrix m = rng.M(10);
    Eigen::Matrix3d e = ToEigen(m);
    // Relative accuracy of any inverse is bounded by cond * eps: compare
    // only reasonably conditioned matrices at 1e-12.
    Eigen::JacobiSVD<Eigen::Matrix3d> svd(e);
    const Eigen::Vector3d sigma = svd.singularValues();  // in decreasing order
    double cond = sigma(0) / sigma(2);
    if (cond > 1e3) continue;
    tested++;
    Matrix inv;
    ASSERT_EQ(MatrixInvert(&inv, &m), 1);
    Eigen::Matrix3d ref = e.inverse();
    double rel = (ToEigen(inv) - ref).norm() / ref.norm();
    ASSERT_LT(rel, 1e-12) << "case " << i << " cond " << cond;
    // This overwrites m, so it has to come after the comparison with inv. The in-place result must
    // match the separate one bit for bit.
    ASSERT_EQ(MatrixInvert(&m, &m), 1);  // in place
    EXPECT_EQ(std::memcmp(&m, &inv, sizeof m), 0);
  }
  // Guards against the conditioning filter skipping so many matrices that the loop proves little.
  EXPECT_GT(tested, 15000);
}

TEST(Matrix, SingularMatricesAreReported) {
  Matrix out, keep;
  // The fill value makes any write by a refused inversion visible in the memcmp below.
  for (auto &row : out.m)
    for (double &x : row) x = 42.0;
  keep = out;
  struct {
    const char *what;
    Matrix m;
  } cases[] = {
      {"zero row", {{{1, 2, 3}, {0, 0, 0}, {4, 5, 6}}}},
      {"zero first column", {{{0, 1, 2}, {0, 3, 4}, {0, 5, 7}}}},
      {"rank two", {{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}}},
      {"dependent rows", {{{0.1, 0.7, 0.3}, {0.2, 1.4, 0.6}, {1, 0, 2}}}},
      {"near singular", {{{1, 1, 1}, {1, 1 + 1e-15, 1}, {0, 1, 3}}}},
      {"zero", {{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}}},
  };
  // The near singular case has a determinant of only about 3e-15 and must be refused as well, not
  // just exact zeros.
  for (auto &c : cases) {
    EXPECT_EQ(MatrixInvert(&out, &c.m), 0) << c.what;
    EXPECT_EQ(std::memcmp(&out, &keep, sizeof out), 0) << c.what;
  }
  // Random rank-deficient matrices: row 2 a combination of rows 0 and 1.
  Rng rng(6);
  for (int i = 0; i < 2000; i++) {
    Matrix m = rng.M();
    double a = rng.U(-2, 2), b = rng.U(-2, 2);
    // The combination is rounded, so elimination may leave a tiny remainder instead of 0. Refusing
    // these matrices takes a threshold, not a comparison with zero.
    for (int c = 0; c < 3; c++) m.m[2][c] = a * m.m[0][c] + b * m.m[1][c];
    EXPECT_EQ(MatrixInvert(&out, &m), 0) << "case " << i;
  }
  // Badly scaled but regular matrices still invert.
  Matrix d = {{{2, 0, 0}, {0, 4, 0}, {0, 0, 8}}};
  ASSERT_EQ(MatrixInvert(&out, &d), 1);
  EXPECT_EQ(out.m[0][0], 0.5);
  EXPECT_EQ(out.m[1][1], 0.25);
  EXPECT_EQ(out.m[2][2], 0.125);
  Matrix close = {{{1, 1, 0}, {1, 1 + 1e-8, 0}, {0, 0, 1}}};
  ASSERT_EQ(MatrixInvert(&out, &close), 1);  // ill-conditioned, not singular
  // The determinant is about 1e-8, so element [0][1] of the inverse is about -1e8. The division
  // turns this into a relative check.
  EXPECT_NEAR(out.m[0][1] / -1e8, 1.0, 1e-6);
  // An entry of 1e-200 next to 1e150 is still regular, so smallness has to be judged relative to
  // the matrix and not by a fixed limit.
  Matrix tiny = {{{1e-200, 0, 0}, {0, 1, 1e-3}, {0, 1e-3, 1e150}}};
  EXPECT_EQ(MatrixInvert(&out, &tiny), 1);
  EXPECT_DOUBLE_EQ(out.m[0][0], 1e200);
}

// ---- Euler angles ----------------------------------------------------------------

TEST(Matrix, RotationOrders) {
  const int want[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2},
                          {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
  for (int o = 0; o < 6; o++) {
    const int32_t *ord = RotationOrder(o);
    ASSERT_NE(ord, nullptr);
    for (int k = 0; k < 3; k++) EXPECT_EQ(ord[k], want[o][k]);
  }
  EXPECT_EQ(RotationOrder(6), nullptr);
  EXPECT_EQ(RotationOrder(-1), nullptr);
  double ang[3] = {1, 2, 3};
  // An unknown order answers -1 and leaves the angles alone, here even with a null matrix.
  EXPECT_EQ(MatrixUpdateEuler(nullptr, ang, 7), -1.0);
  EXPECT_EQ(ang[0], 1.0);
}

TEST(Matrix, EulerDecomposeAndRecomposeForAllOrders) {
  Rng rng(7);
  for (int o = 0; o < 6; o++) {
    const int32_t *ord = RotationOrder(o);
    int i = ord[0], j = ord[1], k = ord[2];
    for (int n = 0; n < 100; n++) {
      // The middle angle stays inside +-pi/2 and the outer ones inside +-pi, which makes the
      // decomposition unique. Beyond that, (ai + pi, pi - aj, ak + pi) describes the same rotation
      // and the comparison would fail.
      double ai = rng.U(-3, 3), aj = rng.U(-1.5, 1.5), ak = rng.U(-3, 3);
      // The first axis is applied first: M = R_k R_j R_i.
      Eigen::Matrix3d e = AxisRot(k, ak) * AxisRot(j, aj) * AxisRot(i, ai);
      Matrix m = FromEigen(e);
      double out[3], sw[3];
      // The angles come out by position in the order, whereas MatrixUpdateEuler takes them by
      // axis. For order 3, {1, 2, 0}, out[0] belongs in ang[1].
      MatrixToEuler(&m, i, j, k, 0, out);
      EXPECT_NEAR(out[0], ai, 1e-12) << "order " << o;
      EXPECT_NEAR(out[1], aj, 1e-12) << "order " << o;
      EXPECT_NEAR(out[2], ak, 1e-12) << "order " << o;
      MatrixToEuler(&m, i, j, k, 1, sw);
      EXPECT_EQ(sw[0], out[2]);
      EXPECT_EQ(sw[2], out[0]);

      // Refinement from perturbed angles (indexed by axis) converges back to
      // a rotation equal to m.
      double ang[3];
      ang[i] = ai + rng.U(-0.02, 0.02);
      ang[j] = aj + rng.U(-0.02, 0.02);
      ang[k] = ak + rng.U(-0.02, 0.02);
      double err = MatrixUpdateEuler(&m, ang, o);
      EXPECT_LE(err, 1e-6) << "order " << o;
      Eigen::Matrix3d re =
          AxisRot(k, ang[k]) * AxisRot(j, ang[j]) * AxisRot(i, ang[i]);
      EXPECT_LT((re - e).norm(), 2e-3) << "order " << o;
    }
    // At a middle angle of exactly 90 degrees the third angle is 0 and the
    // first absorbs the rest.
    Eigen::Matrix3d pole = AxisRot(k, 0.4) * AxisRot(j, kPi / 2) * AxisRot(i, 0.3);
    Matrix m = FromEigen(pole);
    double out[3];
    MatrixToEuler(&m, i, j, k, 0, out);
    EXPECT_EQ(out[2], 0.0);
    Eigen::Matrix3d re =
        AxisRot(k, out[2]) * AxisRot(j, out[1]) * AxisRot(i, out[0]);
    EXPECT_LT((re - pole).norm(), 1e-7) << "order " << o;
  }
  // An exact match needs no refinement.
  double ang[3] = {0, 0, 0};
  Matrix id = Ident();
  EXPECT_EQ(MatrixUpdateEuler(&id, ang, 3), 0.0);
  EXPECT_EQ(ang[1], 0.0);
}

// ---- Eigen-decomposition --------------------------------------------------------

TEST(Matrix, SymmetricEigenvaluesMatchEigen) {
  Rng rng(8);
  for (int i = 0; i < 2000; i++) {
    Eigen::Matrix3d e;
    for (int r = 0; r < 3; r++)
      for (int c = r; c < 3; c++) e(r, c) = e(c, r) = rng.U(-5, 5);
    Eigen::Vector3d ref =
        Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(e).eigenvalues();

    double a[9], values[3], vectors[9];
    for (int r = 0; r < 3; r++)
      for (int c = 0; c < 3; c++) a[3 * r + c] = e(r, c);
    // These are the elements [1][0], [2][0] and [2][1]; using any of them would throw the
    // eigenvalues far off.
    a[3] = a[6] = a[7] = 99;  // the lower triangle is not read
    ASSERT_EQ(MatrixEigenVectors(a, values, vectors), 1);
    // The input array is used as working space and its off-diagonal element ends as exactly 0, so
    // callers that still need the matrix must keep a copy, as e does here.
    EXPECT_EQ(a[1], 0.0);
    Eigen::Vector3d got(values[0], values[1], values[2]);
    // The routine returns its values unsorted while Eigen's are ascending. Only this copy is
    // sorted, because values[n] must stay paired with its vector below.
    std::sort(got.data(), got.data() + 3);
    EXPECT_LT((got - ref).cwiseAbs().maxCoeff(), 1e-10) << "case " << i;
    for (int n = 0; n < 3; n++) {
      // Eigenvector n is column n of the row-major array, at n, 3 + n and 6 + n.
      Eigen::Vector3d v(vectors[n], vectors[3 + n], vectors[6 + n]);
      EXPECT_NEAR(v.norm(), 1.0, 1e-12);
      EXPECT_LT((e * v - values[n] * v).norm(), 1e-10);
    }

  }
  double diag[9] = {3, 0, 0, 0, -1, 0, 0, 0, 2}, values[3], vectors[9];
  EXPECT_EQ(MatrixEigenVectors(diag, values, vectors), 1);
  // A matrix that is already diagonal keeps its values in place, 3, -1, 2, and gets unit axes as
  // vectors.
  EXPECT_EQ(values[0], 3.0);
  EXPECT_EQ(values[1], -1.0);
  EXPECT_EQ(vectors[0], 1.0);
  EXPECT_EQ(vectors[1], 0.0);
  EXPECT_EQ(vectors[4], 1.0);
}

TEST(Matrix, DominantEigenvectorByPowerIteration) {
  Eigen::Matrix3d q =
      Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized())
          .toRotationMatrix();
  // By construction the eigenvalues are 5, 1 and 0.5, and the columns of q are the eigenvectors.
  Eigen::Matrix3d e = q * Eigen::Vector3d(5, 1, 0.5).asDiagonal() *
                      q.transpose();
  Matrix m = FromEigen(e);
  Vector v;
  double value;
  EXPECT_EQ(MatrixMaxEigenVector(&m, &v, &value), 1);
  EXPECT_NEAR(value, 5.0, 1e-9);
  Eigen::Vector3d ev(v.x, v.y, v.z);
  // An eigenvector is only determined up to its sign, hence the absolute value.
  EXPECT_NEAR(std::fabs(ev.dot(q.col(0))), 1.0, 1e-9);
  Matrix zero = {};
  // The product with a zero matrix has no direction to normalise. The call still succeeds, with
  // value 0 and a vector whose x is 1/sqrt(3).
  EXPECT_EQ(MatrixMaxEigenVector(&zero, &v, &value), 1);
  EXPECT_EQ(value, 0.0);
  EXPECT_NEAR(v.x, 1 / std::sqrt(3.0), 1e-15);
}

}  // namespace
