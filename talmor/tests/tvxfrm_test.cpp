// Tool transforms against numpy and scipy: ten thousand transforms of every kind (rotations
// from scipy, general matrices with and without a stored inverse, translations or matrices
// alone, transforms whose flags switch their fields off) applied forwards and back, in double
// and single precision, and as numpy's 4x4 row-vector matrices.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <vector>

#include <talmor/tpipe.h>

#include "pyoracle.h"

namespace {

// Per case: flags, matrix (row-major), inverse (row-major, when flag 4), translation, point,
// numpy's image of the point (matrix only under flag 2, translation only under flag 1), and
// numpy's way back from the image: the translation off, then the stored inverse under flag 4,
// else the transpose (the point itself for a rotation, not for a general matrix).
// Kinds: 0 rotation (scipy), 1 general matrix, 2 general with its inverse, 3 translation
// alone, 4 matrix alone, 5 flags 0 over filled fields.  General matrices are U diag(s) V with
// s in [0.5, 2], so their condition stays below 4.
const char *const kOracle = R"PY(
import sys
import numpy as np
from scipy.spatial.transform import Rotation
n, seed = (int(v) for v in sys.stdin.read().split())
rng = np.random.default_rng(seed)
out = []
for i in range(n):
    kind = i % 6
    M = Rotation.random(random_state=rng).as_matrix()
    if kind in (1, 2, 4):
        U = Rotation.random(random_state=rng).as_matrix()
        M = U @ np.diag(rng.uniform(0.5, 2.0, 3)) @ M
    t = rng.uniform(-5, 5, 3)
    p = rng.uniform(-5, 5, 3)
    flags = [3, 3, 7, 1, 2, 0][kind]
    inv = np.linalg.inv(M) if flags & 4 else np.zeros((3, 3))
    q = p.copy()
    if flags & 2:
        q = M @ q
    if flags & 1:
        q = q + t
    b = q.copy()
    if flags & 1:
        b = b - t
    if flags & 2:
        b = (inv if flags & 4 else M.T) @ b
    out.append(np.concatenate(([flags], M.ravel(), inv.ravel(), t, p, q, b)))
np.savetxt(sys.stdout, np.array(out), fmt='%.17g')
)PY";

struct Case {
  TVXfrm x;
  double p[3], want[3], back[3];
};

std::vector<Case> Cases(int n, int seed) {
  std::vector<double> v = RunPythonOracle(kOracle, std::to_string(n) + " " + std::to_string(seed));
  const size_t per = 1 + 9 + 9 + 3 + 3 + 3 + 3;
  EXPECT_EQ(v.size(), per * (size_t)n);
  std::vector<Case> cases;
  for (size_t at = 0; at + per <= v.size(); at += per) {
    Case c;
    memset(&c.x, 0, sizeof c.x);
    const double *r = &v[at];
    c.x.flags = (uint32_t)r[0];
    memcpy(c.x.matrix.m, r + 1, 9 * sizeof(double));
    memcpy(c.x.inverse.m, r + 10, 9 * sizeof(double));
    c.x.translation = {r[19], r[20], r[21]};
    memcpy(c.p, r + 22, sizeof c.p);
    memcpy(c.want, r + 25, sizeof c.want);
    memcpy(c.back, r + 28, sizeof c.back);
    cases.push_back(c);
  }
  return cases;
}

TEST(TVXfrm, AppliesAndInvertsAsNumpyDoesInDoubleAndSinglePrecision) {
  static_assert(sizeof(TVXfrm) == 184, "the packet's size");
  std::vector<Case> cases = Cases(10000, 17);
  int checked = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(checked);
    int32_t moves = (c.x.flags & 3u) != 0;
    double q[3] = {c.p[0], c.p[1], c.p[2]};
    ASSERT_EQ(TVXfrmApply(&c.x, q), moves);
    for (int k = 0; k < 3; k++)
      ASSERT_NEAR(q[k], c.want[k], 1e-12);
    ASSERT_EQ(TVXfrmApplyInverse(&c.x, q), moves);
    for (int k = 0; k < 3; k++)
      ASSERT_NEAR(q[k], c.back[k], 1e-12);
    // Single precision: the double steps on the widened floats, rounded back.
    // Each float passes through memory: g++ 12 at -O3 otherwise widens the unrounded double.
    float f[3];
    double d[3];
    for (int k = 0; k < 3; k++) {
      volatile float rounded = (float)c.p[k];
      f[k] = rounded;
      d[k] = rounded;
    }
    ASSERT_EQ(TVXfrmApplyF(&c.x, f), moves);
    TVXfrmApply(&c.x, d);
    for (int k = 0; k < 3; k++)
      ASSERT_EQ(f[k], (float)d[k]);
    for (int k = 0; k < 3; k++)
      d[k] = f[k];
    ASSERT_EQ(TVXfrmApplyInverseF(&c.x, f), moves);
    TVXfrmApplyInverse(&c.x, d);
    for (int k = 0; k < 3; k++)
      ASSERT_EQ(f[k], (float)d[k]);
    // As a 4x4 matrix: the row vector (p, 1) times it is numpy's image; and back.
    Matrix4 m;
    TVXfrmToMatrix(&c.x, &m);
    for (int k = 0; k < 3; k++) {
      double row = c.p[0] * m.m[0][k] + c.p[1] * m.m[1][k] + c.p[2] * m.m[2][k] + m.m[3][k];
      ASSERT_NEAR(row, c.want[k], 1e-12);
      ASSERT_EQ(m.m[k][3], 0.0);
    }
    ASSERT_EQ(m.m[3][3], 1.0);
    if (c.x.flags == 3 || c.x.flags == 7) {
      TVXfrm back;
      back.word1 = 11, back.word2 = 12;
      ASSERT_EQ(TVXfrmFromMatrix(&back, &m), &back);
      EXPECT_EQ(back.flags, 7u);
      EXPECT_EQ(memcmp(&back.matrix, &c.x.matrix, sizeof back.matrix), 0);
      EXPECT_EQ(memcmp(&back.translation, &c.x.translation, sizeof back.translation), 0);
      EXPECT_EQ(back.word1, 11u);
      EXPECT_EQ(back.word2, 12u);
      Matrix4 again;
      TVXfrmToMatrix(&back, &again);
      EXPECT_EQ(memcmp(&again, &m, sizeof m), 0);
      double r[3] = {c.want[0], c.want[1], c.want[2]};
      TVXfrmApplyInverse(&back, r);  // through the inverse the conversion stored
      for (int k = 0; k < 3; k++)
        ASSERT_NEAR(r[k], c.p[k], 1e-12);
    }
    checked++;
  }
  EXPECT_EQ(checked, 10000);
}

// The flags a 4x4 matrix gives, the identity and its test, equality and copies.
TEST(TVXfrm, FlagsIdentityEqualityAndCopies) {
  Matrix4 m;
  memset(&m, 0, sizeof m);
  for (int k = 0; k < 4; k++)
    m.m[k][k] = 1;
  TVXfrm x;
  x.word1 = 5, x.word2 = 6;
  EXPECT_EQ(TVXfrmFromMatrix(&x, &m)->flags, 0u);
  EXPECT_TRUE(TVXfrmIsIdentity(&x));
  m.m[3][1] = 2.5;
  EXPECT_EQ(TVXfrmFromMatrix(&x, &m)->flags, 1u);
  m.m[3][1] = 0;
  m.m[0][0] = m.m[1][1] = 0, m.m[0][1] = 1, m.m[1][0] = -1;  // a quarter turn about z
  EXPECT_EQ(TVXfrmFromMatrix(&x, &m)->flags, 6u);
  double p[3] = {1, 0, 0};
  TVXfrmApply(&x, p);  // the row vector (1, 0, 0) times the block: (0, 1, 0)
  EXPECT_EQ(p[0], 0.0);
  EXPECT_EQ(p[1], 1.0);
  // A singular block keeps the identity as its inverse.
  memset(&m, 0, sizeof m);
  m.m[3][3] = 1, m.m[0][0] = 2;
  EXPECT_EQ(TVXfrmFromMatrix(&x, &m)->flags, 6u);
  EXPECT_EQ(x.inverse.m[0][0], 1.0);
  EXPECT_EQ(x.inverse.m[1][1], 1.0);
  EXPECT_EQ(x.inverse.m[0][1], 0.0);

  // The identity leaves the two further words alone; within tolerance is still identity.
  TVXfrm id;
  memset(&id, 0x5A, sizeof id);
  EXPECT_EQ(TVXfrmIdentity(&id), 1);
  EXPECT_EQ(id.flags, 0u);
  EXPECT_EQ(id.word1, 0x5A5A5A5Au);
  EXPECT_EQ(id.word2, 0x5A5A5A5Au);
  EXPECT_EQ(id.translation.y, 0.0);
  EXPECT_EQ(id.inverse.m[2][2], 1.0);
  id.flags = TVXFRM_MATRIX;
  id.matrix.m[0][1] = 1e-12;
  EXPECT_TRUE(TVXfrmIsIdentity(&id));
  id.matrix.m[0][1] = 1e-3;
  EXPECT_FALSE(TVXfrmIsIdentity(&id));
  id.flags = 0;  // a matrix not in use is no move
  EXPECT_TRUE(TVXfrmIsIdentity(&id));
  id.translation.z = 1e-300;
  EXPECT_FALSE(TVXfrmIsIdentity(&id));

  // Flags 0 move nothing whatever the fields hold.
  TVXfrm junk;
  memset(&junk, 0, sizeof junk);
  junk.matrix.m[0][0] = 3, junk.translation = {1, 2, 3};
  double q[3] = {1, 1, 1};
  EXPECT_EQ(TVXfrmApply(&junk, q), 0);
  EXPECT_EQ(TVXfrmApplyInverse(&junk, q), 0);
  EXPECT_EQ(q[0], 1.0);
  EXPECT_EQ(q[2], 1.0);
  junk.flags = TVXFRM_TRANSLATE;
  EXPECT_EQ(TVXfrmApply(&junk, q), 1);
  EXPECT_EQ(q[2], 4.0);

  // Equality: translations exactly, matrices within tolerance, flags and inverses ignored.
  TVXfrm a, b;
  TVXfrmIdentity(&a);
  TVXfrmIdentity(&b);
  a.flags = 7, b.flags = 0;
  a.inverse.m[1][2] = 9;
  EXPECT_TRUE(TVXfrmEqual(&a, &b));
  b.matrix.m[2][2] = 1 + 1e-12;
  EXPECT_TRUE(TVXfrmEqual(&a, &b));
  b.translation.x = 1e-300;
  EXPECT_FALSE(TVXfrmEqual(&a, &b));
  EXPECT_FALSE(TVXfrmEqual(&a, nullptr));
  EXPECT_FALSE(TVXfrmEqual(nullptr, &b));

  TVXfrm c;
  memset(&c, 0, sizeof c);
  b.word1 = 7, b.word2 = 8;
  TVXfrmCopy(&c, &b);
  EXPECT_EQ(memcmp(&c, &b, sizeof c), 0);
  TVXfrmCopy(nullptr, &b);
  TVXfrmCopy(&c, nullptr);
  EXPECT_EQ(c.word2, 8u);
  EXPECT_EQ(TVXfrmApply(nullptr, q), 0);
  EXPECT_EQ(TVXfrmApplyF(&a, nullptr), 0);
}

}  // namespace
