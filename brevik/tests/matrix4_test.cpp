// Four-by-four transforms: composition (plain and AVX), inversion and
// decomposition checked against Eigen; mirroring and the accessors.
#include <brevik/db.h>
#include <brevik/matrix.h>
#include <brevik/matrix4.h>
#include <brevik/sysinfo.h>

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cmath>
#include <cstring>
#include <random>

namespace {

using RowMat4 = Eigen::Matrix<double, 4, 4, Eigen::RowMajor>;

RowMat4 ToEigen(const Matrix4 &m) {
  return Eigen::Map<const RowMat4>(&m.m[0][0]);
}

Matrix4 FromEigen(const RowMat4 &e) {
  Matrix4 m;
  Eigen::Map<RowMat4>(&m.m[0][0]) = e;
  return m;
}

double MaxAbs(const RowMat4 &e) { return e.cwiseAbs().maxCoeff(); }

bool BitEqual(const Matrix4 &a, const Matrix4 &b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Column-vector rotation of rotation order `order` (first axis applied
// first) built with Eigen.
Eigen::Matrix3d EigenRotation(int order, const double ang[3]) {
  const int32_t *ax = RotationOrder(order);
  Eigen::Matrix3d r = Eigen::Matrix3d::Identity();
  for (int n = 0; n < 3; n++)
    r = Eigen::AngleAxisd(ang[ax[n]], Eigen::Vector3d::Unit(ax[n])).matrix() * r;
  return r;
}

// Row-vector transform: scale, then shear, then rotate, then translate.
RowMat4 EigenTransform(const double s[3], const double sh[3], int order,
                       const double ang[3], const double t[3]) {
  Eigen::Matrix3d S = Eigen::Vector3d(s[0], s[1], s[2]).asDiagonal();
  Eigen::Matrix3d H;
  H << 1, 0, 0, sh[0], 1, 0, sh[1], sh[2], 1;
  Eigen::Matrix3d U = EigenRotation(order, ang).transpose();
  RowMat4 m = RowMat4::Identity();
  m.topLeftCorner<3, 3>() = S * H * U;
  m(3, 0) = t[0];
  m(3, 1) = t[1];
  m(3, 2) = t[2];
  return m;
}

RowMat4 FromDecomposition(const double d[12], int order) {
  return EigenTransform(d, d + 3, order, d + 6, d + 9);
}

Matrix4 RandomMatrix(std::mt19937_64 &rng) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::uniform_int_distribution<int> e(-30, 30);
  Matrix4 m;
  for (auto &row : m.m)
    for (double &x : row)
      x = std::ldexp(u(rng), e(rng));
  return m;
}

TEST(Matrix4Compose, AppliesFirstThenSecond) {
  Matrix4 t, r;
  Vector shift = {1, 0, 0}, origin = {0, 0, 0}, out;
  Matrix4CreateTranslation(&t, &shift);
  Matrix4CreateRotation(&r, M_PI / 2, 2);
  Matrix4Compose(&t, &r);
  Matrix4Multiply(&out, &t, &origin);
  EXPECT_NEAR(out.x, 0.0, 1e-15);
  EXPECT_NEAR(out.y, 1.0, 1e-15);
  EXPECT_NEAR(out.z, 0.0, 1e-15);
}

TEST(Matrix4Compose, MatchesEigenAndSquaresInPlace) {
  std::mt19937_64 rng(11);
  for (int n = 0; n < 200; n++) {
    Matrix4 a = RandomMatrix(rng), b = RandomMatrix(rng);
    RowMat4 expect = ToEigen(a) * ToEigen(b);
    Matrix4 m = a;
    Matrix4Compose(&m, &b);
    EXPECT_LE(MaxAbs(ToEigen(m) - expect), 1e-15 * MaxAbs(expect) * 16);

    // Composing a matrix with itself squares it in both routines.
    Matrix4 sq = a;
    Matrix4ComposePlain(&sq, &sq);
    Matrix4 copy = a, plain = a;
    Matrix4ComposePlain(&plain, &copy);
    EXPECT_TRUE(BitEqual(sq, plain));
    if (SystemHasAVX()) {
      Matrix4 sqAvx = a;
      Matrix4ComposeAVX(&sqAvx, &sqAvx);
      EXPECT_TRUE(BitEqual(sqAvx, plain));
    }
  }
}

TEST(Matrix4Compose, AVXIsBitIdenticalToPlain) {
  if (!SystemHasAVX())
    GTEST_SKIP() << "no AVX on this processor or system";
  std::mt19937_64 rng(1804);
  const int count = 1000000;
  int mismatches = 0;
  for (int n = 0; n < count; n++) {
    Matrix4 a = RandomMatrix(rng), b = RandomMatrix(rng);
    Matrix4 p = a, v = a, d = a;
    Matrix4ComposePlain(&p, &b);
    Matrix4ComposeAVX(&v, &b);
    Matrix4Compose(&d, &b);
    mismatches += !BitEqual(p, v) + !BitEqual(p, d);
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(Matrix4Compose, IdentityLeavesMatrixInBothRoutines) {
  std::mt19937_64 rng(5);
  Matrix4 id, a = RandomMatrix(rng);
  Matrix4Ident(&id);
  Matrix4 l = id, r = a;
  Matrix4ComposePlain(&l, &a);
  Matrix4ComposePlain(&r, &id);
  EXPECT_TRUE(BitEqual(l, a));
  EXPECT_TRUE(BitEqual(r, a));
  if (SystemHasAVX()) {
    l = id, r = a;
    Matrix4ComposeAVX(&l, &a);
    Matrix4ComposeAVX(&r, &id);
    EXPECT_TRUE(BitEqual(l, a));
    EXPECT_TRUE(BitEqual(r, a));
  }
}

TEST(Matrix4Invert, MatchesEigenOnRandomMatrices) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  int checked = 0;
  while (checked < 2000) {
    RowMat4 e;
    for (int i = 0; i < 16; i++)
      e(i / 4, i % 4) = u(rng) * 10.0;
    Eigen::JacobiSVD<RowMat4> svd(e);
    double cond = svd.singularValues()(0) / svd.singularValues()(3);
    if (!(cond < 1e3))
      continue;  // keep the comparison about the routine, not conditioning
    Matrix4 m = FromEigen(e);
    ASSERT_EQ(Matrix4Invert(&m), 1);
    RowMat4 ref = e.inverse();
    EXPECT_LE(MaxAbs(ToEigen(m) - ref) / MaxAbs(ref), 1e-12);
    checked++;
  }
}

TEST(Matrix4Invert, SingularAndSpecialCases) {
  // det = 1e-25: refused, m untouched.
  Matrix4 m;
  Matrix4Ident(&m);
  m.m[0][0] = 1e-25;
  Matrix4 before = m;
  EXPECT_EQ(Matrix4Invert(&m), 0);
  EXPECT_TRUE(BitEqual(m, before));

  // A pure translation inverts to the negated translation.
  Vector t = {1.5, -2.0, 4.25}, got;
  Matrix4CreateTranslation(&m, &t);
  ASSERT_EQ(Matrix4Invert(&m), 1);
  Matrix4GetTranslation(&got, &m);
  EXPECT_EQ(got.x, -1.5);
  EXPECT_EQ(got.y, 2.0);
  EXPECT_EQ(got.z, -4.25);

  // CopyInv copies, then inverts.
  Matrix4 src, dst;
  Matrix4CreateRotation(&src, 0.7, 1);
  EXPECT_EQ(Matrix4CopyInv(&dst, &src), 1);
  Matrix4Compose(&dst, &src);
  Matrix4 id;
  Matrix4Ident(&id);
  EXPECT_EQ(Matrix4Equal(&dst, &id, nullptr), 1);
}

TEST(Matrix4CompInv, ComposesWithInverseOrRefusesSingular) {
  std::mt19937_64 rng(3);
  Matrix4 a = RandomMatrix(rng), n;
  double ang[3] = {0.3, -1.1, 2.0}, s[3] = {2, 3, 0.5}, sh[3] = {0, 0, 0},
         t[3] = {1, 2, 3};
  n = FromEigen(EigenTransform(s, sh, 4, ang, t));
  Matrix4 m = a;
  EXPECT_EQ(Matrix4CompInv(&m, &n), 1);
  RowMat4 expect = ToEigen(a) * ToEigen(n).inverse();
  EXPECT_LE(MaxAbs(ToEigen(m) - expect), 1e-12 * MaxAbs(expect));

  // A singular n leaves m as it was and reports the failure.
  Matrix4 z;
  Matrix4Ident(&z);
  z.m[2][0] = z.m[2][1] = z.m[2][2] = 0.0;
  m = a;
  EXPECT_EQ(Matrix4CompInv(&m, &z), 0);
  EXPECT_TRUE(BitEqual(m, a));
}

TEST(Matrix4Decompose, RecomposesRandomTransformsForAllOrders) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> scale(0.2, 3.0), sign(-1.0, 1.0),
      outer(-3.1, 3.1), middle(-1.5, 1.5), shear(-0.8, 0.8), move(-50, 50);
  for (int order = 0; order < 6; order++) {
    const int32_t *ax = RotationOrder(order);
    for (int n = 0; n < 300; n++) {
      double s[3], ang[3], t[3], sh[3] = {0, 0, 0};
      for (int i = 0; i < 3; i++) {
        s[i] = scale(rng);
        t[i] = move(rng);
      }
      ang[ax[0]] = outer(rng);
      ang[ax[1]] = middle(rng);
      ang[ax[2]] = outer(rng);
      RowMat4 e = EigenTransform(s, sh, order, ang, t);
      Matrix4 m = FromEigen(e);
      double d[12];
      ASSERT_EQ(Matrix4Decompose(&m, d, order), 1);
      for (int i = 0; i < 3; i++) {
        EXPECT_NEAR(d[i], s[i], 1e-12);
        EXPECT_NEAR(d[3 + i], 0.0, 1e-12);
        EXPECT_NEAR(d[6 + i], ang[i], 1e-11);
        EXPECT_EQ(d[9 + i], t[i]);
      }
      EXPECT_LE(MaxAbs(FromDecomposition(d, order) - e), 1e-12 * MaxAbs(e));

      // With shear and mirrored axes the angles change, but the parts
      // still rebuild the transform.
      for (int i = 0; i < 3; i++) {
        sh[i] = shear(rng);
        if (sign(rng) < 0)
          s[i] = -s[i];
      }
      e = EigenTransform(s, sh, order, ang, t);
      m = FromEigen(e);
      ASSERT_EQ(Matrix4Decompose(&m, d, order), 1);
      EXPECT_LE(MaxAbs(FromDecomposition(d, order) - e), 1e-12 * MaxAbs(e));
    }
  }
}

TEST(Matrix4Decompose, StatedCases) {
  // Translation (1, 2, 3), rotation 0.3 about X, scale (2, 3, 4), order 0.
  double s[3] = {2, 3, 4}, sh[3] = {0, 0, 0}, ang[3] = {0.3, 0, 0},
         t[3] = {1, 2, 3}, d[12];
  Matrix4 m = FromEigen(EigenTransform(s, sh, 0, ang, t));
  ASSERT_EQ(Matrix4Decompose(&m, d, 0), 1);
  const double expect[12] = {2, 3, 4, 0, 0, 0, 0.3, 0, 0, 1, 2, 3};
  for (int i = 0; i < 12; i++)
    EXPECT_NEAR(d[i], expect[i], 1e-14) << i;

  // A negative scale x comes back as such, with the same rotation.
  s[0] = -2;
  m = FromEigen(EigenTransform(s, sh, 0, ang, t));
  ASSERT_EQ(Matrix4Decompose(&m, d, 0), 1);
  EXPECT_NEAR(d[0], -2.0, 1e-14);
  EXPECT_NEAR(d[6], 0.3, 1e-14);

  // A perspective element: 0 and twelve zeros.
  m.m[0][3] = 0.5;
  ASSERT_EQ(Matrix4Decompose(&m, d, 0), 0);
  for (double x : d)
    EXPECT_EQ(x, 0.0);

  // m[3][3] = 0: 0 with out untouched; an unknown order: 0.
  Matrix4Ident(&m);
  m.m[3][3] = 0.0;
  for (double &x : d)
    x = 7.0;
  EXPECT_EQ(Matrix4Decompose(&m, d, 0), 0);
  EXPECT_EQ(d[0], 7.0);
  Matrix4Ident(&m);
  EXPECT_EQ(Matrix4Decompose(&m, d, 6), 0);

  // An element that is not a number or infinite, wherever it stands: 0.
  for (int cell = 0; cell < 16; cell++)
    for (double bad : {NAN, INFINITY}) {
      m = FromEigen(EigenTransform(s, sh, 0, ang, t));
      m.m[cell / 4][cell % 4] = bad;
      EXPECT_EQ(Matrix4Decompose(&m, d, 0), 0) << "element " << cell << " " << bad;
    }
}

TEST(Matrix4Decompose, ZeroRowsFollowEnableZeroScales) {
  double s[3] = {2, 3, 4}, sh[3] = {0.2, -0.1, 0.3}, ang[3] = {0.4, -0.2, 1.1},
         t[3] = {5, 6, 7}, d[12];
  RowMat4 full = EigenTransform(s, sh, 2, ang, t);

  DBselect("enableZeroScales", 0);
  Matrix4 m = FromEigen(full);
  m.m[2][0] = m.m[2][1] = m.m[2][2] = 0.0;
  ASSERT_EQ(Matrix4Decompose(&m, d, 2), 1);
  for (int i = 0; i < 9; i++)
    EXPECT_EQ(d[i], 0.0) << i;
  EXPECT_EQ(d[9], 5.0);
  EXPECT_EQ(d[11], 7.0);

  // With the channel on, a flat transform (any one row zero) decomposes
  // into parts that rebuild it.
  DBselect("enableZeroScales", 1);
  for (int row = 0; row < 3; row++) {
    m = FromEigen(full);
    m.m[row][0] = m.m[row][1] = m.m[row][2] = 0.0;
    ASSERT_EQ(Matrix4Decompose(&m, d, 2), 1);
    EXPECT_LE(MaxAbs(FromDecomposition(d, 2) - ToEigen(m)), 1e-12) << row;
    EXPECT_EQ(d[row], 0.0);
  }
  // One non-zero row along an axis keeps its scale and no rotation.
  Matrix4Ident(&m);
  m.m[0][0] = 2.0;
  m.m[1][1] = m.m[2][2] = 0.0;
  ASSERT_EQ(Matrix4Decompose(&m, d, 0), 1);
  EXPECT_EQ(d[0], 2.0);
  for (int i = 1; i < 9; i++)
    EXPECT_EQ(d[i], 0.0) << i;
  DBselect("enableZeroScales", 0);
}

TEST(Matrix4Mirror, ModesAxesAndFrames) {
  double s[3] = {1, 2, 3}, sh[3] = {0, 0, 0}, ang[3] = {0.5, 0.2, -0.7},
         t[3] = {4, 5, 6};
  const Matrix4 a = FromEigen(EigenTransform(s, sh, 0, ang, t));

  Matrix4 m = a;
  Matrix4Mirror(&m, nullptr, 0, 0, 1);
  Matrix4 expect = a;
  expect.m[3][0] = -4.0;
  EXPECT_TRUE(BitEqual(m, expect));

  m = a;
  Matrix4Mirror(&m, nullptr, 1, 0, 3);
  EXPECT_TRUE(BitEqual(m, a));

  // Mode 0 on Y with a frame equals mirroring the transform seen in the
  // frame: p M F^-1 D F with D = diag(1, -1, 1, 1).
  double fs[3] = {1, 1, 1}, fa[3] = {0.3, 0.9, -0.4}, ft[3] = {-2, 1, 0.5};
  Matrix4 frame = FromEigen(EigenTransform(fs, sh, 3, fa, ft));
  RowMat4 D = RowMat4::Identity();
  D(1, 1) = -1;
  RowMat4 want = ToEigen(a) * ToEigen(frame).inverse() * D * ToEigen(frame);
  m = a;
  Matrix4Mirror(&m, &frame, 1, 0, 0);
  EXPECT_LE(MaxAbs(ToEigen(m) - want), 1e-12 * MaxAbs(want));

  // keepHanded rebuilds the mirrored row from the other two: the
  // determinant keeps its sign and the row its length.
  m = a;
  Matrix4Mirror(&m, nullptr, 2, 1, 2);
  Eigen::Matrix3d before = ToEigen(a).topLeftCorner<3, 3>();
  Eigen::Matrix3d after = ToEigen(m).topLeftCorner<3, 3>();
  EXPECT_GT(before.determinant() * after.determinant(), 0.0);
  EXPECT_NEAR(after.row(2).norm(), before.row(2).norm(), 1e-12);
  EXPECT_NEAR(after.row(2).dot(after.row(0)), 0.0, 1e-12);
  EXPECT_NEAR(after.row(2).dot(after.row(1)), 0.0, 1e-12);

  // Axis codes are clamped; a singular frame leaves the transform alone.
  Matrix4 c1 = a, c2 = a;
  Matrix4Mirror(&c1, nullptr, 7, 0, 0);
  Matrix4Mirror(&c2, nullptr, 2, 0, 0);
  EXPECT_TRUE(BitEqual(c1, c2));
  Matrix4 flat;
  Matrix4Ident(&flat);
  flat.m[1][1] = 0.0;
  m = a;
  Matrix4Mirror(&m, &flat, 0, 0, 0);
  EXPECT_TRUE(BitEqual(m, a));
}

TEST(Matrix4, ConstructionTransformsAndAccessors) {
  // Rotations match Eigen in the row-vector form; bad axis codes and angle
  // 0 give the identity.
  for (int axis = 0; axis < 3; axis++) {
    Matrix4 r;
    Matrix4CreateRotation(&r, 0.6, axis);
    Eigen::Matrix3d e =
        Eigen::AngleAxisd(0.6, Eigen::Vector3d::Unit(axis)).matrix().transpose();
    EXPECT_LE((ToEigen(r).topLeftCorner<3, 3>() - e).cwiseAbs().maxCoeff(), 1e-15);
  }
  Matrix4 r, id;
  Matrix4Ident(&id);
  Matrix4CreateRotation(&r, 0.6, 5);
  EXPECT_EQ(Matrix4IsIdent(&r), 1);
  Matrix4CreateRotation(&r, 0.0, 1);
  EXPECT_TRUE(BitEqual(r, id));

  // Points move as the row vector p M; floats are computed in double.
  std::mt19937_64 rng(9);
  Matrix4 m = RandomMatrix(rng);
  Vector p = {0.25, -3.0, 8.0}, out;
  Matrix4Multiply(&out, &m, &p);
  Eigen::RowVector4d e = Eigen::RowVector4d(p.x, p.y, p.z, 1.0) * ToEigen(m);
  double tol = 1e-14 * MaxAbs(ToEigen(m)) * 10;
  EXPECT_NEAR(out.x, e(0), tol);
  EXPECT_NEAR(out.y, e(1), tol);
  EXPECT_NEAR(out.z, e(2), tol);
  FVector fp = {0.25f, -3.0f, 8.0f}, fo;
  Matrix4MultiplyF(&fo, &m, &fp);
  EXPECT_EQ(fo.x, (float)out.x);
  EXPECT_EQ(fo.y, (float)out.y);
  EXPECT_EQ(fo.z, (float)out.z);

  // The 3x3 part is the transpose of the column-form Matrix.
  Matrix col, back;
  Vector hpb = {0.3, -0.2, 0.1};
  MatrixHPB(&col, &hpb);
  Matrix4Ident(&m);
  Matrix4SetSubMatrix(&m, &col, 1);
  Vector x = {1, 2, 3}, viaRow;
  Matrix4Multiply(&viaRow, &m, &x);
  FVector fx = {1, 2, 3}, viaCol;
  MatrixMultiplyF(&viaCol, &col, &fx);
  EXPECT_NEAR(viaRow.x, viaCol.x, 1e-6);
  EXPECT_NEAR(viaRow.y, viaCol.y, 1e-6);
  EXPECT_NEAR(viaRow.z, viaCol.z, 1e-6);
  Matrix4GetSubMatrix(&back, &m, 1);
  EXPECT_EQ(std::memcmp(&back, &col, sizeof back), 0);
  EXPECT_EQ(m.m[3][3], 1.0);

  // Scale, shear, translation, transpose and interpolation.
  Vector s = {2, 3, 4}, got;
  Matrix4CreateScale(&m, &s);
  Matrix4GetScale(&got, &m);
  EXPECT_EQ(got.x, 2.0);
  EXPECT_EQ(got.z, 4.0);
  m.m[1][0] = 5, m.m[2][0] = 6, m.m[2][1] = 7;
  Matrix4GetShear(&got, &m);
  EXPECT_EQ(got.x, 5.0);
  EXPECT_EQ(got.y, 6.0);
  EXPECT_EQ(got.z, 7.0);
  Matrix4SetTranslation(&m, &s);
  Matrix4InvertTranslation(&m);
  Matrix4GetTranslation(&got, &m);
  EXPECT_EQ(got.y, -3.0);
  Matrix4 tr = m;
  Matrix4Transpose(&tr);
  EXPECT_EQ(tr.m[0][3], -2.0);
  EXPECT_EQ(tr.m[0][1], 5.0);
  Matrix4 mid;
  Matrix4Interpolate(&mid, &id, &m, 0.5);
  EXPECT_EQ(mid.m[0][0], 1.5);
  EXPECT_EQ(mid.m[3][2], -2.0);
}

TEST(Matrix4Equal, ToleranceAndSum) {
  Matrix4 a, b;
  Matrix4Ident(&a);
  b = a;
  b.m[2][1] = 1e-12;
  double sum = -1;
  EXPECT_EQ(Matrix4Equal(&a, &b, &sum), 1);
  EXPECT_EQ(sum, 0.0);
  b.m[2][1] = 0.5;
  b.m[0][0] = 2.0;
  EXPECT_EQ(Matrix4Equal(&a, &b, &sum), 0);
  EXPECT_EQ(sum, 1.25);
  b = a;
  a.m[1][2] = b.m[1][2] = NAN;
  EXPECT_EQ(Matrix4Equal(&a, &b, nullptr), 1);
  EXPECT_EQ(Matrix4IsIdent(&a), 0);
}

}  // namespace
