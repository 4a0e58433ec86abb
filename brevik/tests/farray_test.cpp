// Float array operations: every function against its element formula
// evaluated in the same single-precision order, plus the buffer set-up.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include <brevik/farray.h>

namespace {

// 37 is 9 * 4 + 1 and also 4 * 8 + 5, so a loop working four or eight floats at a time is left
// with a tail that has to come out right as well.
const int N = 37;  // not a multiple of any vector width

// Owns three planes of N random floats, with v holding raw pointers into them. The implicit copy
// duplicates the vectors but copies v as it is, so a copy's v still points into the source's
// storage. Re-aim v after each copy that will be passed on through it.
struct Planes {
  std::vector<float> x, y, z;
  VFarray v;
  explicit Planes(std::mt19937 &g) : x(N), y(N), z(N) {
    std::uniform_real_distribution<float> d(-10.0f, 10.0f);
    // The comma operator fixes the order of the draws, x then y then z for each element, so a
    // given seed gives repeatable planes.
    for (int i = 0; i < N; i++) x[i] = d(g), y[i] = d(g), z[i] = d(g);
    v = VFarray{x.data(), y.data(), z.data()};
  }
  float *plane(int k) { return k == 0 ? x.data() : k == 1 ? y.data() : z.data(); }
  // Compares the contents only and ignores v, so two objects with separate storage can be equal.
  bool same(const Planes &o) const { return x == o.x && y == o.y && z == o.z; }
};

// Each case pairs a call with the formula for one element. The comparison is exact, without a
// tolerance, so the order of additions in a formula matters: regrouping the terms can change the
// last bit and fail the case.
TEST(FloatArrays, OneComponentFormulas) {
  std::mt19937 g(1);
  std::uniform_real_distribution<float> d(-10.0f, 10.0f);
  std::vector<float> a(N), b(N), p(N), q(N), r(N);
  for (int i = 0; i < N; i++) a[i] = d(g), b[i] = d(g), p[i] = d(g), q[i] = d(g), r[i] = d(g);
  const float c = 1.7f, t = 0.3f;
  struct Case {
    const char *name;
    std::function<void(float *, int)> run;       // writes its output into o
    std::function<float(int)> want;              // element i of the output
  } cases[] = {
      {"setC", [&](float *o, int n) { ArrayFsetC(o, c, n); }, [&](int) { return c; }},
      {"addC", [&](float *o, int n) { std::copy(a.begin(), a.end(), o); ArrayFaddC(o, c, n); },
       [&](int i) { return a[i] + c; }},
      {"addV", [&](float *o, int n) { std::copy(a.begin(), a.end(), o); ArrayFaddV(o, b.data(), n); },
       [&](int i) { return a[i] + b[i]; }},
      {"mulV", [&](float *o, int n) { std::copy(a.begin(), a.end(), o); ArrayFmulV(o, b.data(), n); },
       [&](int i) { return a[i] * b[i]; }},
      {"setVC", [&](float *o, int n) { ArrayFsetVC(o, a.data(), c, n); },
       [&](int i) { return a[i] * c; }},
      {"addVC", [&](float *o, int n) { std::copy(a.begin(), a.end(), o); ArrayFaddVC(o, b.data(), c, n); },
       [&](int i) { return b[i] * c + a[i]; }},
      {"LERP", [&](float *o, int n) { ArrayFLERP(o, a.data(), b.data(), t, n); },
       [&](int i) { return a[i] + (b[i] - a[i]) * t; }},
      {"sum", [&](float *o, int n) {
         ArrayFsumVC1VC2VC3C4(o, p.data(), 0.5f, q.data(), -2.0f, r.data(), 3.0f, c, n); },
       [&](int i) { return p[i] * 0.5f + c + q[i] * -2.0f + r[i] * 3.0f; }},
  };
  for (auto &cs : cases) {
    // Where a function only writes its output, an element it skips keeps -99 and shows up as a
    // mismatch. The cases that update in place copy a over this fill first.
    std::vector<float> out(N, -99.0f);
    cs.run(out.data(), N);
    for (int i = 0; i < N; i++) ASSERT_EQ(out[i], cs.want(i)) << cs.name << " " << i;
  }
  // n < 1 does nothing.
  std::vector<float> keep = a;
  // One buffer goes through all eight functions with both counts and is compared once afterwards,
  // so a failure here does not tell which function wrote to it.
  for (int n : {0, -5}) {
    ArrayFsetC(keep.data(), c, n);
    ArrayFaddC(keep.data(), c, n);
    ArrayFaddV(keep.data(), b.data(), n);
    ArrayFmulV(keep.data(), b.data(), n);
    ArrayFsetVC(keep.data(), b.data(), c, n);
    ArrayFaddVC(keep.data(), b.data(), c, n);
    ArrayFLERP(keep.data(), b.data(), p.data(), t, n);
    ArrayFsumVC1VC2VC3C4(keep.data(), p.data(), 1, q.data(), 1, r.data(), 1, 1, n);
  }
  EXPECT_EQ(keep, a);
  // c4 is added right after the first product: 1e8 + 1 rounds to 1e8.
  float big = 1e8f, one = 1.0f, negBig = -1e8f, zero = 0.0f, out = -1;
  // Floats near 1e8 are 8 apart, so the 1 is lost in the first sum and -1e8 then brings it to 0.
  // Adding the constant last would give 1 instead.
  ArrayFsumVC1VC2VC3C4(&out, &big, 1.0f, &negBig, 1.0f, &zero, 1.0f, one, 1);
  EXPECT_EQ(out, 0.0f);
  float lerpA = 0.1f, lerpB = 0.7f, o0, o1;
  ArrayFLERP(&o0, &lerpA, &lerpB, 0.0f, 1);
  ArrayFLERP(&o1, &lerpA, &lerpB, 1.0f, 1);
  EXPECT_EQ(o0, lerpA);
  // At t = 1 the result is a + (b - a), which rounding can leave a bit away from b, so the
  // expectation repeats the expression rather than naming lerpB.
  EXPECT_EQ(o1, lerpA + (lerpB - lerpA));
}

TEST(FloatArrays, SplitThreeComponentFormulas) {
  std::mt19937 g(2);
  std::vector<float> s(N);
  std::uniform_real_distribution<float> d(-3.0f, 3.0f);
  for (float &e : s) e = d(g);
  // The three components differ, so a function that applied the wrong one to a plane would be
  // caught.
  const float c = -0.75f, cv[3] = {1.5f, -2.0f, 0.25f};
  Planes A(g), B(g);
  struct Case {
    const char *name;
    bool inPlace;  // the result lands in a copy of A, else in a fresh output
    // The arguments are the output, A, B and the count. In-place cases leave the A argument
    // unnamed, because their output already starts with A's values.
    std::function<void(VFarray *, const VFarray *, const VFarray *, int)> run;
    std::function<float(float, float, int, int)> want;  // (a, b, k, i)
  } cases[] = {
      {"CLR", true, [&](VFarray *o, const VFarray *, const VFarray *, int n) { VFarrayVCLR(o, n); },
       [&](float, float, int, int) { return 0.0f; }},
      {"SCL", true, [&](VFarray *o, const VFarray *, const VFarray *, int n) { VFarrayVSCL(o, s.data(), n); },
       [&](float a, float, int, int i) { return a * s[i]; }},
      {"SCLc", true, [&](VFarray *o, const VFarray *, const VFarray *, int n) { VFarrayVSCLc(o, c, n); },
       [&](float a, float, int, int) { return a * c; }},
      {"ADD", true, [&](VFarray *o, const VFarray *, const VFarray *b, int n) { VFarrayVADD(o, b, n); },
       [&](float a, float b, int, int) { return a + b; }},
      {"ADDc", true, [&](VFarray *o, const VFarray *, const VFarray *, int n) { VFarrayVADDc(o, cv, n); },
       [&](float a, float, int k, int) { return a + cv[k]; }},
      {"SUB", true, [&](VFarray *o, const VFarray *, const VFarray *b, int n) { VFarrayVSUB(o, b, n); },
       [&](float a, float b, int, int) { return a - b; }},
      {"ADDS", true, [&](VFarray *o, const VFarray *, const VFarray *b, int n) { VFarrayVADDS(o, b, s.data(), n); },
       [&](float a, float b, int, int i) { return b * s[i] + a; }},
      {"ADDSvc", true, [&](VFarray *o, const VFarray *, const VFarray *b, int n) { VFarrayVADDSvc(o, b, c, n); },
       [&](float a, float b, int, int) { return b * c + a; }},
      {"SCL3", false, [&](VFarray *o, const VFarray *a, const VFarray *, int n) { VFarrayVSCL3(o, a, s.data(), n); },
       [&](float a, float, int, int i) { return a * s[i]; }},
      {"SCL3cv", false, [&](VFarray *o, const VFarray *, const VFarray *, int n) { VFarrayVSCL3cv(o, cv, s.data(), n); },
       [&](float, float, int k, int i) { return cv[k] * s[i]; }},
      {"ADD3", false, [&](VFarray *o, const VFarray *a, const VFarray *b, int n) { VFarrayVADD3(o, a, b, n); },
       [&](float a, float b, int, int) { return a + b; }},
      {"SUB3", false, [&](VFarray *o, const VFarray *a, const VFarray *b, int n) { VFarrayVSUB3(o, a, b, n); },
       [&](float a, float b, int, int) { return a - b; }},
      {"ADDS3", false, [&](VFarray *o, const VFarray *a, const VFarray *b, int n) { VFarrayVADDS3(o, a, b, s.data(), n); },
       [&](float a, float b, int, int i) { return b * s[i] + a; }},
  };
  for (auto &cs : cases) {
    Planes out = A;  // in-place operand, or a scratch output
    // Without this, out.v would still point into A, and an in-place case would overwrite the
    // operand that the expected values and all later cases read.
    out.v = VFarray{out.x.data(), out.y.data(), out.z.data()};
    Planes before = out;
    // The counts below 1 run first, while out still equals the snapshot, so any write by them is
    // visible before the full run changes the planes.
    cs.run(&out.v, &A.v, &B.v, 0);
    cs.run(&out.v, &A.v, &B.v, -1);
    EXPECT_TRUE(out.same(before)) << cs.name << ": n < 1 changed the planes";
    cs.run(&out.v, &A.v, &B.v, N);
    for (int k = 0; k < 3; k++)
      for (int i = 0; i < N; i++)
        ASSERT_EQ(out.plane(k)[i], cs.want(A.plane(k)[i], B.plane(k)[i], k, i))
            << cs.name << " plane " << k << " element " << i;
    if (!cs.inPlace) {
      // The three-operand forms may also write over their first input.
      Planes self = A;
      self.v = VFarray{self.x.data(), self.y.data(), self.z.data()};
      // Output and first input are the same planes here, and the result must match the run with
      // separate storage. SCL3cv reads neither array operand, so for it this is a plain repeat.
      cs.run(&self.v, &self.v, &B.v, N);
      EXPECT_TRUE(self.same(out)) << cs.name << " in place";
    }
  }
}

TEST(FloatArrays, DotLengthAndTransforms) {
  std::mt19937 g(3);
  Planes A(g), B(g), O(g);
  std::vector<float> out(N);
  VFarrayVDOT(out.data(), &A.v, &B.v, N);
  for (int i = 0; i < N; i++)
    ASSERT_EQ(out[i], A.x[i] * B.x[i] + A.y[i] * B.y[i] + A.z[i] * B.z[i]);
  // Passing A as both operands makes the result the root of each vector's dot product with itself.
  VFarrayVLEN(out.data(), &A.v, &A.v, N);
  for (int i = 0; i < N; i++)
    ASSERT_EQ(out[i], std::sqrt(A.x[i] * A.x[i] + A.y[i] * A.y[i] + A.z[i] * A.z[i]));
  float x = 3, y = 4, z = 0, len = 0;
  // Holds the addresses of x, y and z, so assigning new values to those variables later changes
  // the input vector without rebuilding this.
  VFarray v345 = {&x, &y, &z};
  VFarrayVLEN(&len, &v345, &v345, 1);
  EXPECT_EQ(len, 5.0f);

  // Column vectors: a quarter turn about z maps (1, 0, 0) to (0, 1, 0).
  Matrix rz = {{{0, -1, 0}, {1, 0, 0}, {0, 0, 1}}};
  float ox, oy, oz;
  VFarray o1 = {&ox, &oy, &oz};
  x = 1, y = 0, z = 0;
  // The second matrix row (1, 0, 0) gives oy = 1. Applying the matrix transposed would give -1, so
  // this pins the row and column convention.
  VFarrayMatrixMultiply(&o1, &rz, &v345, 1);
  EXPECT_EQ(ox, 0.0f);
  EXPECT_EQ(oy, 1.0f);
  EXPECT_EQ(oz, 0.0f);
  // Row vectors with the translation row: the identity plus (1, 2, 3).
  Matrix4 tr = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {1, 2, 3, 1}}};
  VFarrayMatrix4Multiply(&O.v, &tr, &A.v, N);
  for (int i = 0; i < N; i++) {
    // The zero products are written out to follow the general formula, in which the translation is
    // added right after the x product.
    EXPECT_EQ(O.x[i], A.x[i] * 1.0f + 1.0f + A.y[i] * 0.0f + A.z[i] * 0.0f);
    EXPECT_EQ(O.z[i], A.z[i] + 3.0f);
  }
  // General matrices: the double elements rounded to float once, the
  // element formula in the written order.
  Matrix m = {{{0.3, -1.1, 2.2}, {0.7, 0.1, -0.4}, {1.0 / 3, 5, -2}}};
  // The upper 3x3 repeats m, yet the results differ: Matrix4 is indexed [column of input][k], the
  // transpose of the [k][column] use for Matrix. For k = 0 the sum is x * 0.3 - 4 + y * 0.7 + z /
  // 3, with -4 from the last row.
  Matrix4 m4 = {{{0.3, -1.1, 2.2, 0}, {0.7, 0.1, -0.4, 0},
                 {1.0 / 3, 5, -2, 0}, {-4, 0.5, 7.25, 1}}};
  VFarrayMatrixMultiply(&O.v, &m, &A.v, N);
  for (int k = 0; k < 3; k++)
    for (int i = 0; i < N; i++)
      ASSERT_EQ(O.plane(k)[i], A.x[i] * (float)m.m[k][0] + A.y[i] * (float)m.m[k][1] +
                                   A.z[i] * (float)m.m[k][2]);
  VFarrayMatrix4Multiply(&O.v, &m4, &A.v, N);
  for (int k = 0; k < 3; k++)
    for (int i = 0; i < N; i++)
      ASSERT_EQ(O.plane(k)[i], A.x[i] * (float)m4.m[0][k] + (float)m4.m[3][k] +
                                   A.y[i] * (float)m4.m[1][k] + A.z[i] * (float)m4.m[2][k]);
  // O still holds the Matrix4 results, so a count of 0 that wrote anything would show against this
  // snapshot.
  Planes keep = O;
  VFarrayMatrixMultiply(&O.v, &m, &A.v, 0);
  EXPECT_TRUE(O.same(keep));
}

TEST(FloatArrays, BufferSetUp) {
  static VFarrayBuf buf;
  float *x = VFarrayBufInit(&buf);
  EXPECT_EQ(x, buf.x);
  // The float data starts directly after the three plane pointers, with no padding between them.
  EXPECT_EQ((const char *)buf.x, (const char *)&buf + 3 * sizeof(float *));
  // 512 floats of 4 bytes make 2048 bytes, so the planes lie back to back.
  EXPECT_EQ((const char *)buf.y - (const char *)buf.x, 2048);
  EXPECT_EQ((const char *)buf.z - (const char *)buf.y, 2048);
  // The set-up buffer works as a VFarray of up to 512 elements.
  ArrayFsetC(buf.x, 1.0f, VFARRAY_BUF_LEN);
  ArrayFsetC(buf.y, 2.0f, VFARRAY_BUF_LEN);
  ArrayFsetC(buf.z, 2.0f, VFARRAY_BUF_LEN);
  float len[VFARRAY_BUF_LEN];
  // The cast reads the buffer's leading pointers as a VFarray, which holds only while the buffer
  // begins with x, y and z in that order.
  VFarrayVLEN(len, (const VFarray *)&buf, (const VFarray *)&buf, VFARRAY_BUF_LEN);
  EXPECT_EQ(len[0], 3.0f);
  // The root of 1 + 4 + 4 is 3. Checking the last element also shows that the planes do not
  // overlap: a fill of y running into the end of x would leave 2 there and change the length.
  EXPECT_EQ(len[VFARRAY_BUF_LEN - 1], 3.0f);
}

}  // namespace
