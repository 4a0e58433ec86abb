// Quaternions and dual quaternions checked against Eigen and against the
// 4x4 transforms they stand for.
#include <brevik/matrix4.h>
#include <brevik/quaternion.h>

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cmath>
#include <random>

namespace {

Quaternion FromEigen(const Eigen::Quaterniond &e) {
  return Quaternion{e.x(), e.y(), e.z(), e.w()};
}

Matrix FromEigen(const Eigen::Matrix3d &e) {
  Matrix m;
  for (int r = 0; r < 3; r++)
    for (int c = 0; c < 3; c++)
      m.m[r][c] = e(r, c);
  return m;
}

double MaxDiff(const Matrix &m, const Eigen::Matrix3d &e) {
  double d = 0;
  for (int r = 0; r < 3; r++)
    for (int c = 0; c < 3; c++)
      d = std::max(d, std::fabs(m.m[r][c] - e(r, c)));
  return d;
}

double QDiff(const Quaternion &a, const Quaternion &b) {
  return std::max({std::fabs(a.x - b.x), std::fabs(a.y - b.y),
                   std::fabs(a.z - b.z), std::fabs(a.w - b.w)});
}

// Equal up to the sign that every rotation quaternion may take.
double RotDiff(const Quaternion &a, const Quaternion &b) {
  Quaternion n = {-b.x, -b.y, -b.z, -b.w};
  return std::min(QDiff(a, b), QDiff(a, n));
}

struct Rng {
  std::mt19937_64 g{2002};
  double U(double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(g);
  }
  Eigen::Quaterniond UnitQ() {
    Eigen::Vector4d v(U(-1, 1), U(-1, 1), U(-1, 1), U(-1, 1));
    v.normalize();
    return Eigen::Quaterniond(v(3), v(0), v(1), v(2));
  }
  // Row-vector rigid motion: p' = p R^T + t.
  Matrix4 Rigid(Eigen::Matrix3d *rot, Eigen::Vector3d *t) {
    *rot = UnitQ().toRotationMatrix();
    *t = Eigen::Vector3d(U(-20, 20), U(-20, 20), U(-20, 20));
    Matrix4 m;
    Matrix4Ident(&m);
    for (int r = 0; r < 3; r++)
      for (int c = 0; c < 3; c++)
        m.m[r][c] = (*rot)(c, r);
    for (int c = 0; c < 3; c++)
      m.m[3][c] = (*t)(c);
    return m;
  }
};

TEST(Quaternion, MultiplyMatchesEigen) {
  Rng rng;
  for (int n = 0; n < 1000; n++) {
    Eigen::Quaterniond a = rng.UnitQ(), b = rng.UnitQ();
    a.coeffs() *= rng.U(0.5, 2.0);  // not only unit quaternions
    Quaternion qa = FromEigen(a), qb = FromEigen(b), out;
    QuaternionMultiply(&qa, &qb, &out);
    EXPECT_LE(QDiff(out, FromEigen(a * b)), 1e-12);
  }
}

TEST(Quaternion, SlerpMatchesEigen) {
  Rng rng;
  for (int n = 0; n < 1000; n++) {
    Eigen::Quaterniond a = rng.UnitQ(), b = rng.UnitQ();
    double t = rng.U(-0.25, 1.25);
    Quaternion qa = FromEigen(a), qb = FromEigen(b), out;
    QuaternionSlerp(&qa, &qb, t, &out);
    EXPECT_LE(QDiff(out, FromEigen(a.slerp(t, b))), 1e-12);
    // The output may be one of the inputs.
    QuaternionSlerp(&qa, &qb, t, &qa);
    EXPECT_LE(QDiff(qa, out), 0.0);
  }
}

TEST(Quaternion, SlerpEdges) {
  Quaternion a = {0.5, -0.5, 0.5, 0.5}, neg = {-0.5, 0.5, -0.5, -0.5}, out;
  for (double t : {0.0, 0.3, 1.0}) {
    QuaternionSlerp(&a, &neg, t, &out);
    EXPECT_LE(QDiff(out, a), 1e-15) << t;
  }
  Quaternion b = {0, 0, std::sin(0.4), std::cos(0.4)};
  QuaternionSlerp(&a, &b, 0.0, &out);
  EXPECT_LE(QDiff(out, a), 1e-15);
  QuaternionSlerp(&a, &b, 1.0, &out);
  EXPECT_LE(RotDiff(out, b), 1e-15);
}

TEST(Quaternion, MatrixConversionsUseTheStatedForms) {
  Rng rng;
  for (int n = 0; n < 1000; n++) {
    Eigen::Quaterniond e = rng.UnitQ();
    Eigen::Matrix3d col = e.toRotationMatrix();
    Quaternion q = FromEigen(e), back;
    Matrix row;
    // QuaternionToMatrix writes the row-vector form: the transpose.
    QuaternionToMatrix(&q, &row);
    EXPECT_LE(MaxDiff(row, col.transpose()), 1e-12);
    // ... and scales away a non-unit length.
    Quaternion big = {q.x * 3, q.y * 3, q.z * 3, q.w * 3};
    Matrix rowBig;
    QuaternionToMatrix(&big, &rowBig);
    EXPECT_LE(MaxDiff(rowBig, col.transpose()), 1e-12);
    // MatrixToQuaternion reads the column form (all four branches).
    Matrix cm = FromEigen(col);
    MatrixToQuaternion(&cm, &back);
    EXPECT_LE(RotDiff(back, q), 1e-12);
    // Round trip without the transpose gives the conjugate.
    MatrixToQuaternion(&row, &back);
    Quaternion conj;
    QuaternionConjugate(&q, &conj);
    EXPECT_LE(RotDiff(back, conj), 1e-12);
  }

  // Near and at half turns about a slanted axis the rotation survives, and
  // w stays >= 0 while 1 + trace > 0.
  for (double ang : {M_PI, M_PI - 1e-9, M_PI - 1e-6, 3.0, 2.0}) {
    Eigen::Quaterniond e(Eigen::AngleAxisd(ang, Eigen::Vector3d(1, 2, 3).normalized()));
    Eigen::Matrix3d col = e.toRotationMatrix();
    Matrix cm = FromEigen(col);
    Quaternion back;
    MatrixToQuaternion(&cm, &back);
    EXPECT_LE(RotDiff(back, FromEigen(e)), 1e-12) << ang;
    if (1 + col.trace() > 0) {
      EXPECT_GE(back.w, 0.0) << ang;
    }
  }

  // Half turns about an axis take the largest-diagonal branch.
  Matrix hx = {{{1, 0, 0}, {0, -1, 0}, {0, 0, -1}}};
  Matrix hz = {{{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}}};
  Quaternion q;
  MatrixToQuaternion(&hx, &q);
  EXPECT_LE(QDiff(q, Quaternion{1, 0, 0, 0}), 0.0);
  MatrixToQuaternion(&hz, &q);
  EXPECT_LE(QDiff(q, Quaternion{0, 0, 1, 0}), 0.0);

  // Degenerate quaternions give the identity.
  Matrix m;
  for (Quaternion z : {Quaternion{0, 0, 0, 0}, Quaternion{0, 0, 0, 2},
                       Quaternion{0, 0, 0, 1e-6}}) {
    QuaternionToMatrix(&z, &m);
    EXPECT_LE(MaxDiff(m, Eigen::Matrix3d::Identity()), 0.0);
  }
}

TEST(Quaternion, InterpolateMatricesTransformAndAngleAxis) {
  Rng rng;
  Eigen::Quaterniond a = rng.UnitQ(), b = rng.UnitQ();
  Matrix ma = FromEigen(a.toRotationMatrix()), mb = FromEigen(b.toRotationMatrix());
  Matrix out;
  RotationMatrixInterpolate(&ma, &mb, 0.0, &out);
  EXPECT_LE(MaxDiff(out, a.toRotationMatrix().transpose()), 1e-12);
  RotationMatrixInterpolate(&ma, &mb, 0.4, &out);
  EXPECT_LE(MaxDiff(out, a.slerp(0.4, b).toRotationMatrix().transpose()), 1e-12);

  for (int n = 0; n < 200; n++) {
    Eigen::Quaterniond e = rng.UnitQ();
    if (e.w() < 0)
      e.coeffs() *= -1.0;  // Eigen reports angles up to pi only
    Quaternion q = FromEigen(e);
    Vector p = {rng.U(-5, 5), rng.U(-5, 5), rng.U(-5, 5)}, o;
    QuaternionTransform(&q, &p, &o);
    Eigen::Vector3d r = e * Eigen::Vector3d(p.x, p.y, p.z);
    EXPECT_NEAR(o.x, r.x(), 1e-12);
    EXPECT_NEAR(o.y, r.y(), 1e-12);
    EXPECT_NEAR(o.z, r.z(), 1e-12);
    // A non-unit quaternion also scales by its squared length; out may be p.
    Quaternion q2 = {q.x * 2, q.y * 2, q.z * 2, q.w * 2};
    QuaternionTransform(&q2, &p, &p);
    EXPECT_NEAR(p.x, 4 * r.x(), 1e-11);

    double angle;
    Vector axis;
    QuaternionAngleAxis(&q2, &angle, &axis);
    Eigen::AngleAxisd aa(e);
    EXPECT_NEAR(angle, aa.angle(), 1e-10);
    EXPECT_NEAR(axis.x, aa.axis().x(), 1e-10);
    EXPECT_NEAR(axis.z, aa.axis().z(), 1e-10);
  }

  // The identity has no axis: the caller's value stays.
  Quaternion id;
  QuaternionIdent(&id);
  double angle = 5;
  Vector axis = {7, 8, 9};
  QuaternionAngleAxis(&id, &angle, &axis);
  EXPECT_EQ(angle, 0.0);
  EXPECT_EQ(axis.x, 7.0);

  Vector ax = {0, 0, 1};
  Quaternion v;
  VectorToQuaternion(&ax, M_PI / 3, &v);
  EXPECT_LE(QDiff(v, FromEigen(Eigen::Quaterniond(
                         Eigen::AngleAxisd(M_PI / 3, Eigen::Vector3d::UnitZ())))),
            1e-15);

  Quaternion z = {0, 0, 0, 0}, nz;
  QuaternionNormalize(&z, &nz);
  EXPECT_LE(QDiff(nz, id), 0.0);
  Quaternion s = {0, 3, 0, 4};
  QuaternionNormalize(&s, &s);
  EXPECT_LE(QDiff(s, Quaternion{0, 0.6, 0, 0.8}), 1e-16);
}

TEST(DualQuaternion, TransformEqualsRigidMatrix) {
  Rng rng;
  for (int n = 0; n < 1000; n++) {
    Eigen::Matrix3d rot;
    Eigen::Vector3d t;
    Matrix4 m = rng.Rigid(&rot, &t);
    DQ dq;
    DQFromMatrix(&dq, &m);
    EXPECT_EQ(dq.normalized, 1);
    Vector p = {rng.U(-10, 10), rng.U(-10, 10), rng.U(-10, 10)}, a, b, tr;
    DQTransform(&dq, &p, &a);
    Matrix4Multiply(&b, &m, &p);
    EXPECT_NEAR(a.x, b.x, 1e-12);
    EXPECT_NEAR(a.y, b.y, 1e-12);
    EXPECT_NEAR(a.z, b.z, 1e-12);
    DQGetTranslation(&dq, &tr);
    EXPECT_NEAR(tr.x, t.x(), 1e-12);
    EXPECT_NEAR(tr.z, t.z(), 1e-12);

    // DQ(n) DQ(m) moves points as p M N.
    Matrix4 m2 = rng.Rigid(&rot, &t);
    DQ dq2, prod;
    DQFromMatrix(&dq2, &m2);
    DQMultiply(&dq2, &dq, &prod);
    Matrix4 mm = m;
    Matrix4Compose(&mm, &m2);
    DQTransform(&prod, &p, &a);
    Matrix4Multiply(&b, &mm, &p);
    EXPECT_NEAR(a.x, b.x, 1e-11);
    EXPECT_NEAR(a.y, b.y, 1e-11);
    EXPECT_NEAR(a.z, b.z, 1e-11);

    // A scaled copy normalises back to the same transform.
    DQ scaled;
    DQScale(&dq, &scaled, 2.5f);
    DQNormalize(&scaled);
    DQTransform(&scaled, &p, &a);
    Matrix4Multiply(&b, &m, &p);
    EXPECT_NEAR(a.x, b.x, 1e-12);
    EXPECT_NEAR(a.z, b.z, 1e-12);
  }
}

TEST(DualQuaternion, WeightedSumKeepsOneHemisphere) {
  Rng rng;
  Eigen::Matrix3d rot;
  Eigen::Vector3d t;
  Matrix4 m = rng.Rigid(&rot, &t);
  DQ dqs[2], out;
  DQFromMatrix(&dqs[0], &m);
  DQScale(&dqs[0], &dqs[1], -1.0f);  // the same motion, other sign
  const float w[2] = {0.5f, 0.5f};
  DQWeightedSum(&out, w, dqs, 2);
  EXPECT_EQ(out.normalized, 1);
  EXPECT_LE(QDiff(out.real, dqs[0].real), 1e-15);
  Vector p = {1, 2, 3}, a, b;
  DQTransform(&out, &p, &a);
  Matrix4Multiply(&b, &m, &p);
  EXPECT_NEAR(a.x, b.x, 1e-12);
  EXPECT_NEAR(a.y, b.y, 1e-12);

  // Only members 1 to 63 are flipped: members from 64 on enter with their
  // own sign.  Identity first, then -B (B a quarter turn about Z, which
  // lies in the first's hemisphere) at index 64..69 with weight 1.
  DQ many[70];
  float wm[70];
  for (int k = 0; k < 70; k++) {
    DQIdent(&many[k]);
    wm[k] = 0.0f;
  }
  wm[0] = 1.0f;
  const double h = std::sqrt(0.5);
  for (int k = 64; k < 70; k++) {
    many[k].real = Quaternion{0, 0, -h, -h};
    wm[k] = 1.0f;
  }
  DQWeightedSum(&out, wm, many, 70);
  Quaternion expect = {0, 0, -6 * h, 1 - 6 * h};
  QuaternionNormalize(&expect, &expect);
  EXPECT_LE(QDiff(out.real, expect), 1e-15);
  // The same member at index 5 is flipped instead.
  for (int k = 64; k < 70; k++)
    wm[k] = 0.0f;
  many[5].real = Quaternion{0, 0, -h, -h};
  wm[5] = 6.0f;
  DQWeightedSum(&out, wm, many, 70);
  expect = Quaternion{0, 0, 6 * h, 1 + 6 * h};
  QuaternionNormalize(&expect, &expect);
  EXPECT_LE(QDiff(out.real, expect), 1e-15);

  // Nothing to blend: the identity.
  DQWeightedSum(&out, nullptr, nullptr, 0);
  EXPECT_LE(QDiff(out.real, Quaternion{0, 0, 0, 1}), 0.0);
}

TEST(DualQuaternion, IdentNormNormalizeAndAdd) {
  DQ dq;
  DQIdent(&dq);
  EXPECT_EQ(dq.normalized, 0);
  DQNormalize(&dq);
  EXPECT_EQ(dq.normalized, 1);
  EXPECT_LE(QDiff(dq.real, Quaternion{0, 0, 0, 1}), 0.0);
  EXPECT_LE(QDiff(dq.dual, Quaternion{0, 0, 0, 0}), 0.0);

  dq.real = Quaternion{0, 0, 0, 2};
  EXPECT_EQ(DQNorm(&dq), 4.0);
  dq.real = Quaternion{1, 2, 3, 4};
  EXPECT_NEAR(DQNorm(&dq), 30.0, 1e-13);

  // Normalising makes the dual part orthogonal to the real part.
  dq.dual = Quaternion{0.5, -1, 2, 3};
  DQNormalize(&dq);
  const Quaternion &r = dq.real, &d = dq.dual;
  EXPECT_NEAR(r.x * r.x + r.y * r.y + r.z * r.z + r.w * r.w, 1.0, 1e-15);
  EXPECT_NEAR(r.x * d.x + r.y * d.y + r.z * d.z + r.w * d.w, 0.0, 1e-15);

  DQ a, b, sum;
  DQIdent(&a);
  DQIdent(&b);
  b.dual = Quaternion{1, 2, 3, 4};
  sum.normalized = 7;
  DQAdd(&a, &b, &sum);
  EXPECT_EQ(sum.real.w, 2.0);
  EXPECT_EQ(sum.dual.z, 3.0);
  EXPECT_EQ(sum.normalized, 7);
}

}  // namespace
