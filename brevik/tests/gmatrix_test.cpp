// General matrices (element access, products, LU inverse, 64-bit sizes) and
// radial-basis interpolation against scipy.interpolate.RBFInterpolator.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include <brevik/ckpt.h>
#include <brevik/gmatrix.h>
#include <brevik/heap.h>
#include <brevik/scratch.h>
#include <brevik/vmath.h>

#include "dbcapture.h"
#include "faultinject.h"
#include "pyoracle.h"

namespace {

::testing::Environment *const gEnvironment = AddStartedEnvironment(VMathStartup, VMathShutdown);

// Copies n * n values row by row, so v[i * n + j] becomes row i, column j. The vector must hold at
// least n * n values; n = 0 copies nothing. The caller frees the result with NxNMatrixFree.
NxNMatrix *FromRows(uint32_t n, const std::vector<double> &v) {
  NxNMatrix *m = NxNMatrixAllocate(n);
  for (uint32_t i = 0; i < n * n; i++)
    m->data[i] = v[i];
  return m;
}

// Returns a copy, so the result can be compared after the matrix changes or is freed. The count is
// widened to size_t before the multiplication, because n * n alone would be done in 32 bits.
std::vector<double> Elements(const NxNMatrix *m) {
  return std::vector<double>(m->data, m->data + (size_t)m->n * m->n);
}

TEST(NxNMatrix, ElementsOutsideTheMatrixReadZeroAndIgnoreWrites) {
  NxNMatrix *m = NxNMatrixAllocate(3);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->n, 3u);
  // The elements start directly behind the header in the same block, which is why the size test
  // below expects one allocation of 16 bytes plus the elements.
  EXPECT_EQ(m->data, reinterpret_cast<double *>(m + 1));
  NxNMatrixSetElement(m, 1, 2, 7.5);
  NxNMatrixSetElement(m, 3, 0, 9.0);
  // The column needs its own check: flattened, (0, 3) is index 0 * 3 + 3 = 3, which lies inside
  // the block and is really element (1, 0). A test of the index alone would let this write
  // through.
  NxNMatrixSetElement(m, 0, 3, 9.0);
  EXPECT_EQ(NxNMatrixElement(m, 1, 2), 7.5);
  EXPECT_EQ(m->data[5], 7.5);
  EXPECT_EQ(NxNMatrixElement(m, 3, 0), 0.0);
  EXPECT_EQ(NxNMatrixElement(m, 0, 3), 0.0);
  // The sum shows that the refused writes landed nowhere else and that a new matrix starts out as
  // zeros.
  double sum = 0;
  for (double v : Elements(m))
    sum += v;
  EXPECT_EQ(sum, 7.5);
  NxNMatrix *d = NxNMatrixDuplicate(m);
  EXPECT_EQ(Elements(d), Elements(m));
  NxNMatrixFree(d);
  NxNMatrixFree(m);
}

TEST(NxNMatrix, ProductsAndDotsSumInDouble) {
  NxNMatrix *m = FromRows(2, {1, 2, 3, 4});
  double in[2] = {1, -1}, out[2];
  NxNMatrixMultiply(out, m, in);
  EXPECT_EQ(out[0], -1.0);
  EXPECT_EQ(out[1], -1.0);
  // Float products and sums in double, the result rounded to float.
  NxNMatrix *big = FromRows(1, {1.0});
  float fin[1] = {16777217.0f};  // rounds to 16777216 as a float
  float fout[1];
  NxNMatrixMultiplyF(fout, big, fin);
  EXPECT_EQ(fout[0], 16777216.0f);
  // 1e8 + 1 - 1e8 is exact in double, not in float.
  float a[3] = {1e8f, 1.0f, -1e8f}, b[3] = {1.0f, 1.0f, 1.0f};
  EXPECT_EQ(NVectorDotF(a, b, 3), 1.0);
  float c[1] = {1.0f + 1.0f / 4096}, e[1] = {1.0f + 1.0f / 4096};
  // The product rounded to float before it is widened.
  EXPECT_EQ(NVectorDotF(c, e, 1), (double)(c[0] * e[0]));
  // With c = 1 + 2^-12 the exact square is 1 + 2^-11 + 2^-24. The last term is half a float step,
  // so the float product drops it while the double product keeps it. The two expectations
  // therefore tell the two ways of multiplying apart.
  EXPECT_NE(NVectorDotF(c, e, 1), (double)c[0] * (double)e[0]);
  double x[2] = {3, 4};
  EXPECT_EQ(NVectorDot(x, x, 2), 25.0);
  // A zero or negative count is an empty sum; a negative one must not be turned into a huge
  // unsigned count.
  EXPECT_EQ(NVectorDot(x, x, 0), 0.0);
  EXPECT_EQ(NVectorDot(x, x, -2), 0.0);
  EXPECT_EQ(NVectorDotF(a, b, -1), 0.0);
  NxNMatrixFree(big);
  NxNMatrixFree(m);
}

TEST(NxNMatrixInvert, SmallCases) {
  // The inversion works in place, so out is what the matrix holds afterwards: the inverse for
  // result 1, the untouched input for result 0.
  struct Case {
    uint32_t n;
    std::vector<double> in;
    int32_t result;
    std::vector<double> out;  // empty: see below
  } cases[] = {
      {0, {}, 1, {}},
      {2, {0, 1, 1, 0}, 1, {0, 1, 1, 0}},                 // rows exchanged
      {3, {2, 0, 0, 0, -4, 0, 0, 0, 0.5}, 1, {0.5, 0, 0, 0, -0.25, 0, 0, 0, 2}},
      {2, {1, 2, 0, 0}, 0, {1, 2, 0, 0}},                 // zero row: unchanged
      {2, {4, 7, 2, 6}, 1, {0.6, -0.7, -0.2, 0.4}},
  };
  for (const Case &c : cases) {
    NxNMatrix *m = FromRows(c.n, c.in);
    EXPECT_EQ(NxNMatrixInvert(m), c.result) << c.n;
    std::vector<double> got = Elements(m);
    // Must stop the test on a mismatch, since the loop below indexes c.out by the size of got.
    ASSERT_EQ(got.size(), c.out.size());
    for (size_t i = 0; i < got.size(); i++)
      EXPECT_NEAR(got[i], c.out[i], 1e-15) << c.n << " " << i;
    NxNMatrixFree(m);
  }
  // Singular without a zero row: the zero pivot becomes 1e-20.
  NxNMatrix *s = FromRows(2, {1, 2, 2, 4});
  // Elimination leaves 4 - 2 * 2 = 0 as the second pivot. With 1e-20 in its place the entries grow
  // to about 1 / 1e-20 = 1e20, hence the bounds a factor of ten to either side. A result of 1 thus
  // does not prove that the matrix was regular.
  EXPECT_EQ(NxNMatrixInvert(s), 1);
  for (double v : Elements(s)) {
    EXPECT_GT(fabs(v), 1e19);
    EXPECT_LT(fabs(v), 1e21);
  }
  NxNMatrixFree(s);
}

TEST(NxNMatrixInvert, RandomMatricesAgainstNumpy) {
  std::string input;
  std::vector<NxNMatrix *> ms;
  uint32_t seed = 7;
  for (uint32_t n : {1u, 3u, 8u, 17u, 40u}) {
    NxNMatrix *m = NxNMatrixAllocate(n);
    for (uint32_t i = 0; i < n * n; i++) {
      // A fixed seed makes every run use the same matrices. The low 8 bits are dropped because
      // they repeat with short periods in a generator modulo 2^32; the other 24 are scaled to the
      // range from -0.5 up to, but not including, 0.5.
      seed = seed * 1664525u + 1013904223u;
      m->data[i] = (double)(seed >> 8) / (1 << 24) - 0.5;
    }
    // Each matrix is preceded by its size, so the script can split one stream into matrices: a 3
    // is followed by 9 numbers, an 8 by 64.
    double header = n;
    AppendNumbers(&input, &header, 1);
    AppendNumbers(&input, m->data, (size_t)n * n);
    ms.push_back(m);
  }
  std::vector<double> expected = RunPythonOracle(R"PY(
import sys, numpy as np
v = [float(x) for x in sys.stdin.read().split()]
i = 0
while i < len(v):
    n = int(v[i]); a = np.array(v[i + 1:i + 1 + n * n]).reshape(n, n); i += 1 + n * n
    print(' '.join(repr(x) for x in np.linalg.inv(a).ravel()))
)PY",
                                                 input);
  // Runs on across all matrices, as the script prints the inverses one after another in input
  // order.
  size_t at = 0;
  for (NxNMatrix *m : ms) {
    NxNMatrix *copy = NxNMatrixDuplicate(m);
    ASSERT_EQ(NxNMatrixInvert(m), 1);
    for (size_t i = 0; i < (size_t)m->n * m->n; i++, at++) {
      ASSERT_LT(at, expected.size());
      // Absolute for small entries and relative for large ones: an expected 200 allows 1e-9 * 201,
      // about 2e-7.
      EXPECT_NEAR(m->data[i], expected[at], 1e-9 * (1 + fabs(expected[at]))) << m->n;
    }
    NxNMatrixFree(copy);
    NxNMatrixFree(m);
  }
  EXPECT_EQ(at, expected.size());
}

struct AllocCall {
  uint32_t n;
  NxNMatrix *m;
};

// Assigns m only if the allocation returns, so an error raised inside it leaves the caller's
// nullptr in place.
void AllocOp(void *context) {
  AllocCall *c = static_cast<AllocCall *>(context);
  c->m = NxNMatrixAllocate(c->n);
}

TEST(NxNMatrix, SizesAreComputedInSixtyFourBits) {
  // 65536 x 65536 elements overflow 32 bits; the block asked for must be
  // the full 16 + 2^35 bytes (the allocation is made to fail).
  DbCapture capture(1);
  // 65536 * 65536 * 8 + 16 = 34359738384. In 32 bits the element count would wrap to 0 and a
  // 16-byte block would be requested, far too small for the matrix.
  AllocCall call = {65536, nullptr};
  FaultRun run = RunWithAllocationBudget(AllocOp, &call, 0);
  EXPECT_EQ(run.code, KXe_OUTOFMEMORY);
  EXPECT_TRUE(capture.contains("allocation failed (34359738384 bytes)")) << capture.text();
  // A block that no address space holds is refused the same way.
  capture.clear();
  call = {0xFFFFFFFFu, nullptr};
  EXPECT_EQ(RunInCkptFrame(AllocOp, &call), KXe_OUTOFMEMORY);
  EXPECT_EQ(call.m, nullptr);
  // The byte count is not compared here: 0xFFFFFFFF squared, times 8, no longer fits even in 64
  // bits.
  EXPECT_TRUE(capture.contains("allocation failed"));
}

// Kernels receive the squared distance, so this one has to take the root first: d2 = 4 gives r = 2
// and the result 8.
double Cubic(void *, double d2) {
  double r = sqrt(d2);
  return r * r * r;
}

// Needs no root, as the formula uses the squared distance itself: eps = 2 and d2 = 0.25 give
// exp(-1). The double behind user must live as long as the interpolator, because RBInterpolate
// takes no kernel argument of its own.
double Gaussian(void *user, double d2) {
  double eps = *static_cast<double *>(user);
  return exp(-eps * eps * d2);
}

double Zero(void *, double) {
  return 0.0;
}

TEST(RadialBasis, ThreeDimensionalMatrixOfOnePoint) {
  float p[3] = {1, 2, 3};
  NxNMatrix *m = RadialBasisMatrix3D(p, 1, nullptr, Cubic, nullptr);
  ASSERT_EQ(m->n, 5u);
  // Row 0 holds the kernel at distance 0, then 1, x, y, z for the linear polynomial. Column 0
  // mirrors it, and the remaining 4 x 4 corner is zero, so n points give a matrix of size n + 4.
  std::vector<double> want = {0, 1, 1, 2, 3, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0,
                              2, 0, 0, 0, 0, 3, 0, 0, 0, 0};
  EXPECT_EQ(Elements(m), want);
  NxNMatrixFree(m);
}

// scipy's RBFInterpolator with the same kernel: cubic with a linear
// polynomial for the 3-D variant, Gaussian without one for the other.
const char *kScipyRbf = R"PY(
import sys, numpy as np
from scipy.interpolate import RBFInterpolator
v = [float(x) for x in sys.stdin.read().split()]
dims, n, q, kind, eps = int(v[0]), int(v[1]), int(v[2]), int(v[3]), v[4]
i = 5
pts = np.array(v[i:i + n * dims]).reshape(n, dims); i += n * dims
vals = np.array(v[i:i + n * 3]).reshape(n, 3); i += n * 3
xq = np.array(v[i:i + q * dims]).reshape(q, dims)
if kind == 0:
    f = RBFInterpolator(pts, vals, kernel='cubic', degree=1)
else:
    f = RBFInterpolator(pts, vals, kernel='gaussian', epsilon=eps, degree=-1)
print(' '.join(repr(x) for x in f(xq).ravel()))
)PY";

// Arrays are packed without gaps: points holds n * dims floats, values n * 3 and queries q * dims.
struct RbfSet {
  int dims, n, q;
  std::vector<float> points, values, queries;
};

// Builds the same set for the same seed, with coordinates in [0, 1) in steps of 1/10000. Needs
// dims of at least 2, since the sample values read p[0] and p[1]; a third coordinate does not
// influence them.
RbfSet MakeSet(int dims, int n, int q, uint32_t seed) {
  RbfSet s{dims, n, q, {}, {}, {}};
  // Captures seed by reference so that points and queries continue one sequence; a copy per use
  // would make the queries repeat the points.
  auto next = [&seed]() {
    seed = seed * 1664525u + 1013904223u;
    return (float)((seed >> 8) % 10000) / 10000.0f;
  };
  for (int i = 0; i < n * dims; i++)
    s.points.push_back(next());
  for (int i = 0; i < n; i++) {
    const float *p = &s.points[(size_t)i * dims];
    s.values.push_back(sinf(3 * p[0]) + p[1]);
    s.values.push_back(p[0] * p[1]);
    s.values.push_back(cosf(2 * p[0]) - p[1] * p[1]);
  }
  for (int i = 0; i < q * dims; i++)
    s.queries.push_back(next());
  return s;
}

std::vector<double> ScipyValues(const RbfSet &s, int kind, double eps) {
  std::string input;
  // The order must match the script's unpacking, with points, values and queries following. Kind 0
  // selects the cubic kernel and ignores eps; other kinds select the Gaussian.
  double head[5] = {(double)s.dims, (double)s.n, (double)s.q, (double)kind, eps};
  AppendNumbers(&input, head, 5);
  for (const std::vector<float> *a : {&s.points, &s.values, &s.queries})
    for (float f : *a) {
      // Widening is exact, so scipy works on the very values the interpolator gets.
      double d = f;
      AppendNumbers(&input, &d, 1);
    }
  return RunPythonOracle(kScipyRbf, input);
}

void ExpectMatches(const RBInterpolator *r, const RbfSet &s, const std::vector<double> &want) {
  // A failure here leaves only this helper, not the calling test, but it keeps the loop from
  // reading past want. Results are three per query: query 2, channel 1 is want[7].
  ASSERT_EQ(want.size(), (size_t)s.q * 3);
  for (int i = 0; i < s.q; i++) {
    float out[3];
    RBInterpolate(r, &s.queries[(size_t)i * s.dims], out);
    for (int c = 0; c < 3; c++)
      EXPECT_NEAR(out[c], want[(size_t)i * 3 + c], 2e-4 * (1 + fabs(want[(size_t)i * 3 + c])))
          << i << " " << c;
  }
}

TEST(RBInterpolator, ThreeDimensionalCubicMatchesScipy) {
  RbfSet s = MakeSet(3, 40, 25, 11);
  RBInterpolator *r = RBInterpolator3DAlloc(s.points.data(), s.n, s.values.data(), Cubic, nullptr);
  ASSERT_NE(r, nullptr);
  ASSERT_NE(r->inverse[0], nullptr);
  // 40 points plus the 4 polynomial rows.
  EXPECT_EQ(r->inverse[0]->n, 44u);
  ExpectMatches(r, s, ScipyValues(s, 0, 0));
  RBInterpolatorFree(r);
}

TEST(RBInterpolator, ThreeDimensionalVariantReproducesAffineData) {
  RbfSet s = MakeSet(3, 12, 10, 5);
  for (int i = 0; i < s.n; i++) {
    const float *p = &s.points[(size_t)i * 3];
    // Replaces the generated values by affine functions of the position. The polynomial part can
    // represent these alone, so the kernel has nothing to add and the queries must return the same
    // formulas.
    s.values[3 * i] = 2 * p[0] - p[1] + 0.5f * p[2] + 1;
    s.values[3 * i + 1] = -3;
    s.values[3 * i + 2] = p[2];
  }
  RBInterpolator *r = RBInterpolator3DAlloc(s.points.data(), s.n, s.values.data(), Cubic, nullptr);
  for (int i = 0; i < s.q; i++) {
    const float *x = &s.queries[(size_t)i * 3];
    float out[3];
    RBInterpolate(r, x, out);
    EXPECT_NEAR(out[0], 2 * x[0] - x[1] + 0.5f * x[2] + 1, 1e-4);
    EXPECT_NEAR(out[1], -3, 1e-4);
    EXPECT_NEAR(out[2], x[2], 1e-4);
  }
  RBInterpolatorFree(r);
}

TEST(RBInterpolator, WeightedVariantMatchesScipyAndItsSamples) {
  double eps = 2.0;
  RbfSet s = MakeSet(2, 30, 20, 3);
  // Weights of 1 keep the results comparable with scipy, which is given none.
  float ones[2] = {1, 1};
  RBInterpolator *r = RBInterpolatorWPSDAlloc(s.points.data(), 2, s.n, s.values.data(), Gaussian,
                                              &eps, ones);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->dims, 2);
  EXPECT_EQ(r->n, 30);
  ExpectMatches(r, s, ScipyValues(s, 1, eps));
  // Nothing is smoothed, so the interpolant has to pass through its own samples.
  for (int i = 0; i < s.n; i++) {
    float out[3];
    RBInterpolate(r, &s.points[(size_t)i * 2], out);
    for (int c = 0; c < 3; c++)
      EXPECT_NEAR(out[c], s.values[(size_t)i * 3 + c], 1e-3) << i;
  }
  RBInterpolatorFree(r);
}

void BadCountOp(void *context) {
  RbfSet *s = static_cast<RbfSet *>(context);
  RBInterpolatorWPSDAlloc(s->points.data(), 3, -1, s->values.data(), Cubic, nullptr, nullptr);
}

TEST(RBInterpolator, SingularKernelGivesZeroAndBadCountsAreRefused) {
  RbfSet s = MakeSet(3, 5, 1, 9);
  // Every row of the kernel matrix is zero: no channel has an inverse.
  RBInterpolator *r =
      RBInterpolatorWPSDAlloc(s.points.data(), 3, s.n, s.values.data(), Zero, nullptr, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->inverse[0], nullptr);
  // Starts at 1 so that the zeros below prove that RBInterpolate wrote every channel instead of
  // leaving out alone.
  float out[3] = {1, 1, 1};
  RBInterpolate(r, s.queries.data(), out);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[1], 0.0f);
  EXPECT_EQ(out[2], 0.0f);
  RBInterpolatorFree(r);
  EXPECT_EQ(RunInCkptFrame(BadCountOp, &s), KXe_BADARG);
}

struct InterpCall {
  RbfSet *set;
};

// Covers the whole life of an interpolator. The free at the end is reached only when nothing
// fails, so after a failed allocation the library itself has to release what it had taken.
void InterpOp(void *context) {
  RbfSet *s = static_cast<InterpCall *>(context)->set;
  double eps = 1.5;
  RBInterpolator *r = RBInterpolatorWPSDAlloc(s->points.data(), 3, s->n, s->values.data(),
                                              Gaussian, &eps, nullptr);
  float out[3];
  RBInterpolate(r, s->queries.data(), out);
  RBInterpolatorFree(r);
}

TEST(RBInterpolator, AllocationFailuresReleaseEverything) {
  RbfSet s = MakeSet(3, 6, 1, 4);
  // The scratch pool keeps its buffers: warm it up so that the sweep sees
  // only the interpolator's own allocations.
  void *warm[4];
  // All four are held at once before any is released; releasing each one first could hand the same
  // buffer out again and warm up only one.
  for (void *&w : warm)
    w = TempAcquireFast(64);
  for (void *w : warm)
    TempRelease(w);
  InterpCall call = {&s};
  EXPECT_GT(SweepAllocationFailures(InterpOp, &call), 4);
}

}  // namespace
