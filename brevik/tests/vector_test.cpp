// Tolerance comparison, scalar helpers, cubic evaluation and the vector,
// angle, distance and intersection primitives of the math unit.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <brevik/bbox.h>
#include <brevik/cubic.h>
#include <brevik/umath.h>
#include <brevik/vector.h>

namespace {

const double kPi = 3.14159265358979323846;

// The reference computations below are built on these helpers and not on the library's vector
// functions, so a mistake in the library cannot appear on both sides of a comparison and cancel
// out.
Vector V(double x, double y, double z) { return Vector{x, y, z}; }
Vector Sub(const Vector &a, const Vector &b) {
  return V(a.x - b.x, a.y - b.y, a.z - b.z);
}
Vector Add(const Vector &a, const Vector &b) {
  return V(a.x + b.x, a.y + b.y, a.z + b.z);
}
Vector Mul(const Vector &a, double s) { return V(a.x * s, a.y * s, a.z * s); }
double Dot(const Vector &a, const Vector &b) {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}
Vector Cross(const Vector &a, const Vector &b) {
  return V(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z,
           a.x * b.y - a.y * b.x);
}
double Len(const Vector &a) { return std::sqrt(Dot(a, a)); }

// The do-while makes the three checks one statement. The arguments are expanded three times, so
// pass nothing with side effects. An eps of 0 asks for equal components.
#define EXPECT_VEC_NEAR(a, b, eps)   \
  do {                               \
    EXPECT_NEAR((a).x, (b).x, eps);  \
    EXPECT_NEAR((a).y, (b).y, eps);  \
    EXPECT_NEAR((a).z, (b).z, eps);  \
  } while (0)

// The fixed seeds make failures repeatable. The engine's sequence is set by the standard, but the
// distribution's algorithm is not, so another standard library may draw other cases.
struct Rng {
  std::mt19937_64 gen;
  explicit Rng(uint64_t seed) : gen(seed) {}
  double U(double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(gen);
  }
  // A point of the cube with half side r, not of a ball. C++ leaves the order in which the three
  // arguments are drawn open, so compilers may assign the components differently.
  Vector P(double r = 1.0) { return V(U(-r, r), U(-r, r), U(-r, r)); }
};

// ---- Tolerance and scalar helpers -----------------------------------------

TEST(Tolerance, CompareAtTheToleranceBoundaries) {
  // The result is the sign of a - b, or 0 within a tolerance that grows with magnitude. At 1e6 it
  // is about 0.298, so 0.2 apart is equal and 0.4 is not. Near zero a floor of 1e-10 applies, and
  // a difference of exactly the floor already counts.
  struct {
    double a, b;
    int want;
  } cases[] = {
      {1.0, 1.0 + 2e-7, 0},  {1.0, 1.0 + 3e-7, -1}, {1.0 + 3e-7, 1.0, 1},
      {0.0, 1e-10, -1},      {1e-10, 0.0, 1},       {0.0, 5e-11, 0},
      {-1e6, -1e6 - 0.2, 0}, {-1e6, -1e6 - 0.4, 1}, {5.0, 5.0, 0},
  };
  for (auto &c : cases)
    EXPECT_EQ(DCompare(c.a, c.b), c.want) << c.a << " vs " << c.b;
  double nan = std::nan("");
  // A NaN on either side compares as equal, so a 0 from DCompare does not prove that both numbers
  // are valid.
  EXPECT_EQ(DCompare(nan, 1.0), 0);
  EXPECT_EQ(DCompare(1.0, nan), 0);
  EXPECT_DOUBLE_EQ(DTolerance(0.0), 1e-10);
  EXPECT_DOUBLE_EQ(DTolerance(nan), 1e-10);
  // The sign is dropped and the relative tolerance is 1 / 3360000, about 2.98e-7, which is where
  // tol(1) comes from.
  EXPECT_DOUBLE_EQ(DTolerance(-3360000.0), 1.0);
  // The float difference is taken in single precision: 1 and 1 + 2^-23
  // differ by 1.19e-7, below tol(1) = 2.98e-7.
  EXPECT_EQ(FCompare(1.0f, 1.0f + FLT_EPSILON), 0);
  // Four epsilons are about 4.77e-7, which is above tol(1).
  EXPECT_EQ(FCompare(1.0f, 1.0f + 4 * FLT_EPSILON), -1);
}

TEST(Tolerance, VectorEqualityAndVectorTolerance) {
  double a[3] = {1.0, 2.0, 3.0}, b[3] = {1.0, 2.0 + 1e-9, 3.0};
  EXPECT_EQ(DVecEqual(a, b, 3), 1);
  b[0] = 1.001;
  EXPECT_EQ(DVecEqual(a, b, 3), 0);
  // With a count of 0 nothing is compared and the vectors are equal, although b[0] now differs by
  // 0.001.
  EXPECT_EQ(DVecEqual(a, b, 0), 1);
  b[0] = std::nan("");
  EXPECT_EQ(DVecEqual(a, b, 3), 1);  // a NaN component counts as equal
  float fa[2] = {1.0f, 2.0f}, fb[2] = {1.0f, 2.5f};
  EXPECT_EQ(FVecEqual(fa, fb, 1), 1);
  EXPECT_EQ(FVecEqual(fa, fb, 2), 0);
  FVector v = {-33600.0f, 1.0f, 2.0f};
  // 33600 / 3360000 = 0.01: the component of largest magnitude sets the tolerance, and the 1 and 2
  // add nothing.
  EXPECT_DOUBLE_EQ(VToleranceF(&v), 0.01);
}

TEST(Scalar, FloatClassification) {
  float sn, qn = std::numeric_limits<float>::quiet_NaN();
  // All exponent bits set, a non-zero fraction and its top bit clear: a signalling NaN. It is
  // copied in as bits because converting the number would give an ordinary float value.
  uint32_t bits = 0x7F800001u;
  std::memcpy(&sn, &bits, sizeof sn);
  // 1 stands for either infinity, -1 for both kinds of NaN, and 0 for anything finite, including
  // denormals and negative zero.
  EXPECT_EQ(IEEEFloatTest(INFINITY), 1);
  EXPECT_EQ(IEEEFloatTest(-INFINITY), 1);
  EXPECT_EQ(IEEEFloatTest(qn), -1);
  EXPECT_EQ(IEEEFloatTest(sn), -1);
  EXPECT_EQ(IEEEFloatTest(FLT_MAX), 0);
  EXPECT_EQ(IEEEFloatTest(FLT_TRUE_MIN), 0);
  EXPECT_EQ(IEEEFloatTest(-0.0f), 0);
}

TEST(Scalar, Rounding) {
  // nint rounds halves away from zero, so -0.5 gives -1. toInt cuts toward zero, but first snaps
  // to an integer within tolerance: 1e6 - 0.1 is inside 0.298 and gives 1000000, while 1e6 - 0.5
  // is outside and gives 999999.
  struct {
    double x;
    int nint, toInt;
  } cases[] = {
      {2.5, 3, 2},           {-2.5, -3, -2},          {-0.5, -1, 0},
      {0.49999, 0, 0},       {0.0, 0, 0},             {-0.0, 0, 0},
      {2.9999999999, 3, 3},  {-2.9999999999, -3, -3}, {1e6 - 0.5, 1000000, 999999},  {1e6 - 0.1, 1000000, 1000000},
      {7.0, 7, 7},           {-7.2, -7, -7},
  };
  for (auto &c : cases) {
    EXPECT_EQ(Dnint(c.x), c.nint) << c.x;
    EXPECT_EQ(DtoInt(c.x), c.toInt) << c.x;
  }
  // A plain cast of NaN to int is undefined in C++, so the fixed answer 0 has to come from DtoInt
  // itself.
  EXPECT_EQ(DtoInt(std::nan("")), 0);
  EXPECT_EQ(Fnint(-2.5f), -3);
  EXPECT_EQ(FtoInt(2.5f), 2);
  EXPECT_EQ(FtoInt(-3.0f + 1e-7f), -3);  // within tolerance of -3
  // The fraction is measured from the floor, not from zero: -0.25 - (-1) = 0.75.
  EXPECT_DOUBLE_EQ(DFract(-0.25), 0.75);
  EXPECT_DOUBLE_EQ(DFract(3.5), 0.5);
  EXPECT_FLOAT_EQ(FFract(-1.25f), 0.75f);
  // The result range therefore includes 1, and a caller cannot use it unchecked as an index
  // fraction strictly below 1.
  EXPECT_EQ(FFract(-1e-9f), 1.0f);  // rounds up to 1 in single precision
  EXPECT_DOUBLE_EQ(DRemapRange(5.0, 0.0, 10.0, 100.0, 200.0), 150.0);
  // 20 lies at twice the source range, so the result is 1 + 2 * (-2) = -3.
  EXPECT_DOUBLE_EQ(DRemapRange(20.0, 0.0, 10.0, 1.0, -1.0), -3.0);  // no clamp
  // An empty source range is not guarded: the division by 0 yields an infinity that the caller
  // receives.
  EXPECT_TRUE(std::isinf(DRemapRange(1.0, 2.0, 2.0, 0.0, 1.0)));
}

TEST(Scalar, PowersOfTwo) {
  EXPECT_EQ(IsPowerOfTwo(0), 0);
  EXPECT_EQ(IsPowerOfTwo(1), 1);
  EXPECT_EQ(IsPowerOfTwo(6), 0);
  // The argument is judged by its bits: INT_MIN has only the top bit set and passes, while -2 has
  // 31 bits set and fails.
  EXPECT_EQ(IsPowerOfTwo(INT_MIN), 1);
  EXPECT_EQ(IsPowerOfTwo(-2), 0);
  for (int b = 0; b < 32; b++) {
    EXPECT_EQ(LogBase2FromPowerOfTwo(1u << b), b);
    // 1 << 31 does not fit a signed int, so the loop stops short of it here; the INT_MIN check
    // above covers that bit.
    if (b < 31) {
      EXPECT_EQ(IsPowerOfTwo(1 << b), 1);
    }
  }
  // Zero gives the same answer as 1, so a caller that may hold 0 has to test for it first.
  EXPECT_EQ(LogBase2FromPowerOfTwo(0), 0);
}

TEST(Scalar, ApproximationsStayCloseToLibm) {
  // FastPow and FauxSin are cheap approximations: compare with the C library
  // within their error (about 2% and 0.026).
  for (float b = 0.01f; b < 100.0f; b *= 1.07f)
    for (float e = -3.0f; e <= 3.0f; e += 0.25f) {
      double ref = std::pow((double)b, (double)e);
      // The ratio makes this a relative bound. The powers run from about 1e-6 to 1e6, where one
      // absolute bound would be too loose at one end and too strict at the other.
      EXPECT_NEAR(FastPow(b, e) / ref, 1.0, 0.02) << b << "^" << e;
    }
  // The range covers a little over three periods on each side of zero, so the reduction of large
  // and negative arguments is tested along with the curve.
  for (double x = -20.0; x < 20.0; x += 0.01)
    EXPECT_NEAR(FauxSin(x), std::sin(x), 0.03) << x;
  // At the peaks the approximation has to meet the sine almost exactly, far inside the general
  // bound.
  EXPECT_NEAR(FauxSin(kPi / 2), 1.0, 1e-12);
  EXPECT_NEAR(FauxSin(-kPi / 2), -1.0, 1e-12);
  EXPECT_NEAR(FauxSin(3 * kPi / 2), -1.0, 1e-12);
}

TEST(Scalar, SquareToDiskAndHemisphere) {
  float u = 0.5f, v = 0.5f;
  // The map works in place on coordinates in [0, 1], so u and v must be set again before each
  // call. The square's centre has to land exactly on the disk's origin, where no angle is defined.
  SquareToCircle(&u, &v);
  EXPECT_EQ(u, 0.0f);
  EXPECT_EQ(v, 0.0f);
  u = 1.0f, v = 0.5f;
  SquareToCircle(&u, &v);
  EXPECT_FLOAT_EQ(u, 1.0f);
  EXPECT_NEAR(v, 0.0f, 1e-7);
  FVector h;
  SquareToHemisphere(0.5f, 0.5f, &h);
  // The square's centre maps to the pole, exactly +Z.
  EXPECT_EQ(h.x, 0.0f);
  EXPECT_EQ(h.y, 0.0f);
  EXPECT_EQ(h.z, 1.0f);
  // The concentric map takes the square's border onto the unit circle and
  // its inside into the disk; the hemisphere directions have unit length.
  Rng rng(7);
  for (int i = 0; i < 2000; i++) {
    float a = (float)rng.U(0, 1), b = (float)rng.U(0, 1);
    float x = a, y = b;
    SquareToCircle(&x, &y);
    // The larger distance from the centre after stretching [0, 1] to [-1, 1]. The concentric map
    // turns the square ring at that distance into a circle of the same radius: (0.75, 0.5) gives
    // 0.5.
    float ra = std::max(std::fabs(2 * a - 1), std::fabs(2 * b - 1));
    EXPECT_NEAR(std::sqrt(x * x + y * y), ra, 2e-6);
    SquareToHemisphere(a, b, &h);
    EXPECT_NEAR(h.x * h.x + h.y * h.y + h.z * h.z, 1.0, 1e-5);
    EXPECT_GE(h.z, 0.0f);
  }
}

TEST(Cubic, EvaluationAndTangent) {
  // The braces clear flags as well, so the first evaluations are non-rational and ignore w. At t =
  // 2 w would be 1 + 0.5 + 2 - 1 = 2.5, and dividing by it would give 0.8 instead of 2.
  Cubic c{};
  c.c0 = {1, 2, 3, 1};
  c.c1 = {0.5, -1, 2, 0.25};
  c.c2 = {-2, 0.5, 1, 0.5};
  c.c3 = {1, 1, -1, -0.125};
  Vector p, d;
  CubicEval0(&c, 0.0, &p);
  EXPECT_EQ(p.x, 1.0);
  EXPECT_EQ(p.y, 2.0);
  EXPECT_EQ(p.z, 3.0);
  CubicEval0(&c, 2.0, &p);  // 1 + 1 - 8 + 8 = 2
  EXPECT_DOUBLE_EQ(p.x, 2.0);
  // Tangents against central differences, plain and rational.
  for (uint32_t flags : {0u, (uint32_t)CUBIC_RATIONAL}) {
    c.flags = flags;
    for (double t = 0.1; t < 1.0; t += 0.2) {
      Vector a, b;
      // The step balances two errors: truncation falls with h squared, and rounding grows as 1 /
      // h. Both stay well below the 1e-6 bound here. The sampled w stays above 1, so the rational
      // curve has no pole nearby.
      const double h = 1e-6;
      CubicEval0(&c, t + h, &a);
      CubicEval0(&c, t - h, &b);
      CubicEval1(&c, t, &d);
      EXPECT_VEC_NEAR(d, Mul(Sub(a, b), 0.5 / h), 1e-6);
    }
  }
  c.flags = CUBIC_RATIONAL;  // point = P / w
  CubicEval0(&c, 1.0, &p);
  // At t = 1 each polynomial is the sum of its coefficients: 2.5 / 1.625, about 1.538.
  EXPECT_DOUBLE_EQ(p.y, (2 - 1 + 0.5 + 1) / (1 + 0.25 + 0.5 - 0.125));
  // With w zero everywhere the division by 0 reaches the caller; CubicEval0 neither reports it nor
  // puts another point in its place.
  c.c0.w = c.c1.w = c.c2.w = c.c3.w = 0.0;
  CubicEval0(&c, 0.5, &p);
  EXPECT_FALSE(std::isfinite(p.x));
}

// ---- Vectors ---------------------------------------------------------------

TEST(Vectors, NormaliseAndLength) {
  FVector f = {0, 0, 0};
  // A zero vector has no direction: the call returns 0 and leaves it at zero instead of producing
  // NaN.
  EXPECT_EQ(VNormalizeF(&f), 0);
  EXPECT_EQ(f.x, 0.0f);
  f = {3, 0, 4};
  EXPECT_EQ(VNormalizeF(&f), 1);
  EXPECT_FLOAT_EQ(f.x, 0.6f);
  EXPECT_FLOAT_EQ(f.z, 0.8f);
  // The 9s are a marker that shows a failed call writes nothing to its destination.
  Vector d = V(9, 9, 9), s = V(0, 0, 0);
  EXPECT_EQ(VNormalized(&d, &s), 0);
  EXPECT_EQ(d.x, 9.0);  // untouched
  s = V(0, -2, 0);
  EXPECT_EQ(VNormalized(&d, &s), 1);
  EXPECT_VEC_NEAR(d, V(0, -1, 0), 0);
  FVector fd, fs = {0, 0, -5};
  EXPECT_EQ(VNormalizedF(&fd, &fs), 1);
  EXPECT_EQ(fd.z, -1.0f);
  Vector m = V(1, 2, 2);
  // VMagDir returns the old length and normalises in place, so both come from one call.
  EXPECT_DOUBLE_EQ(VMagDir(&m), 3.0);
  EXPECT_VEC_NEAR(m, V(1.0 / 3, 2.0 / 3, 2.0 / 3), 1e-15);
  Vector z = V(0, 0, 0);
  EXPECT_EQ(VMagDir(&z), 0.0);
  FVector fm = {0, 3, 4};
  EXPECT_FLOAT_EQ(VMagDirF(&fm), 5.0f);
  Vector l = V(3, 4, 0);
  // The return value is the length before the change, 5, not the requested 10.
  EXPECT_DOUBLE_EQ(VSetLength(&l, 10.0), 5.0);
  EXPECT_VEC_NEAR(l, V(6, 8, 0), 1e-14);
  // A target length of 0 is refused: the call returns 0 and the vector keeps its old length, so it
  // cannot be used to clear a vector.
  EXPECT_EQ(VSetLength(&l, 0.0), 0.0);
  EXPECT_VEC_NEAR(l, V(6, 8, 0), 0);
}

TEST(Vectors, ScalePerpTable) {
  // v is scaled until its projection on n is n itself, a factor of |n|^2 / (v . n). For (1, 1, 0)
  // and (2, 0, 0) that is 4 / 2 = 2. A zero n with a non-zero v succeeds and gives zero; a v
  // perpendicular to a non-zero n has no solution, returns 0 and stays as it was.
  struct {
    Vector v, n, want;
    int res;
  } cases[] = {
      {V(1, 1, 0), V(1, 0, 0), V(1, 1, 0), 1},
      {V(1, 1, 0), V(2, 0, 0), V(2, 2, 0), 1},
      {V(0, 1, 0), V(0, 0, 0), V(0, 0, 0), 1},
      {V(0, 1, 0), V(1, 0, 0), V(0, 1, 0), 0},
      {V(0, 0, 0), V(0, 0, 0), V(0, 0, 0), 0},
  };
  for (auto &c : cases) {
    Vector v = c.v;
    EXPECT_EQ(VScalePerp(&v, &c.n), c.res);
    EXPECT_VEC_NEAR(v, c.want, 1e-15);
    FVector fv = {(float)c.v.x, (float)c.v.y, (float)c.v.z};
    FVector fn = {(float)c.n.x, (float)c.n.y, (float)c.n.z};
    EXPECT_EQ(VScalePerpF(&fv, &fn), c.res);
    EXPECT_FLOAT_EQ(fv.y, (float)c.want.y);
  }
}

TEST(Vectors, BasesNormalsAndReflections) {
  Rng rng(11);
  for (int i = 0; i < 200; i++) {
    Vector n = rng.P(), u = rng.P(), v = rng.P();
    // Source and destination may be the same vector. The identities checked below hold only for a
    // unit n, so this has to come first.
    VNormalized(&n, &n);
    // u and v arrive holding random values, and the basis must be orthonormal whatever they held.
    NUVBasis(&n, &u, &v);
    EXPECT_NEAR(Dot(u, u), 1, 1e-12);
    EXPECT_NEAR(Dot(v, v), 1, 1e-12);
    EXPECT_NEAR(Dot(u, v), 0, 1e-12);
    EXPECT_NEAR(Dot(u, n), 0, 1e-12);
    EXPECT_NEAR(Dot(v, n), 0, 1e-12);
    Vector r, w = rng.P();
    VReflected(&r, &w, &n);
    // A reflection flips the part along n and keeps the rest, so the dot product changes sign and
    // the length stays.
    EXPECT_NEAR(Dot(r, n), -Dot(w, n), 1e-12);
    EXPECT_NEAR(Len(r), Len(w), 1e-12);
    Vector o = w;
    VOrthogonalize(&o, &n);
    EXPECT_NEAR(Dot(o, n), 0, 1e-12);
  }
  Vector a = V(0, 0, 0), b = V(1, 0, 0), c = V(0, 1, 0), out;
  EXPECT_EQ(VCrossNormal(&out, &a, &b, &c), 1);  // counter-clockwise: +Z
  EXPECT_VEC_NEAR(out, V(0, 0, 1), 0);
  EXPECT_EQ(NormalTriangle(&out, &a, &b, &c), 1);
  EXPECT_VEC_NEAR(out, V(0, 0, 1), 0);
  // a, b and d lie on one line, so their cross product is zero and no normal exists.
  Vector d = V(2, 0, 0);
  EXPECT_EQ(VCrossNormal(&out, &a, &b, &d), 0);
  EXPECT_EQ(NormalTriangle(&out, &a, &b, &d), 0);
  // out held +Z from the earlier success, so the zero shows that a failure clears the result here,
  // unlike VNormalized.
  EXPECT_VEC_NEAR(out, V(0, 0, 0), 0);
  EXPECT_EQ(CoLinearTriangle(&a, &b, &d, 1e-9), 1);
  EXPECT_EQ(CoLinearTriangle(&a, &b, &c, 1e-9), 0);
  FVector fa = {0, 0, 0}, fb = {0, 1, 0}, fc = {1, 0, 0}, fo;
  // The last two corners are swapped against the double case, which makes the winding clockwise
  // and the normal -Z.
  EXPECT_EQ(VCrossNormalF(&fo, &fa, &fb, &fc), 1);
  EXPECT_EQ(fo.z, -1.0f);
}

TEST(Vectors, Angles) {
  Vector a = V(1, 0, 0), b = V(0, 2, 0), z = V(0, 0, 0);
  EXPECT_NEAR(VAngle(&a, &b, 1), kPi / 2, 1e-15);
  EXPECT_NEAR(AngleVectors(&a, &b), kPi / 2, 1e-15);
  EXPECT_EQ(AngleVectors(&a, &z), 0.0);
  // The true angle is pi - 1e-9, but its cosine rounds to -1, so the bound has to allow for the
  // digits acos loses there.
  Vector c = V(-1, 1e-9, 0);
  EXPECT_NEAR(VAngle(&a, &c, 1), kPi, 1e-8);
  FVector fa = {1, 0, 0}, fb = {1, 1, 0};
  // fb has length sqrt(2), which must be divided out: the bare dot product is 1, and its acos
  // would be 0 instead of pi / 4.
  EXPECT_NEAR(VAngleF(&fa, &fb, 1), kPi / 4, 1e-6);
  // XYAngle agrees with atan2 away from the negative zero y.
  Rng rng(3);
  for (int i = 0; i < 1000; i++) {
    double x = rng.U(-1, 1), y = rng.U(-1, 1);
    EXPECT_NEAR(XYAngle(x, y), std::atan2(y, x), 1e-15);
  }
  EXPECT_DOUBLE_EQ(XYAngle(-1, 0), kPi);
  // The origin is a case where XYAngle departs from atan2, which gives 0 for it.
  EXPECT_DOUBLE_EQ(XYAngle(0, 0), -kPi / 2);
  EXPECT_DOUBLE_EQ(XYAngle(0, 2), kPi / 2);
}

TEST(Vectors, PolarAndSphericalAngles) {
  double h, p;
  // The heading h is 0 along +Z and grows toward +X, and p is positive below the horizon. Straight
  // down has no heading, and 0 is reported.
  Vector v = V(0, -1, 0);
  VectorToPolar(&v, &h, &p);
  EXPECT_EQ(h, 0.0);
  EXPECT_DOUBLE_EQ(p, kPi / 2);
  v = V(0, 0, -1);
  VectorToPolar(&v, &h, &p);
  // Straight back is -pi, not +pi, so code that compares headings must expect the negative end of
  // the range.
  EXPECT_DOUBLE_EQ(h, -kPi);
  v = V(-1, 0, 0);
  VectorToPolar(&v, &h, &p);
  EXPECT_DOUBLE_EQ(h, -kPi / 2);
  v = V(1, -1, 1);  // 45 degrees right, below the horizon
  VectorToPolar(&v, &h, &p);
  EXPECT_NEAR(h, kPi / 4, 1e-15);
  EXPECT_NEAR(p, std::atan(1 / std::sqrt(2.0)), 1e-15);
  FVector fv = {1, -1, 1};
  float fh, fp;
  VectorToPolarF(&fv, &fh, &fp);
  EXPECT_NEAR(fh, kPi / 4, 1e-6);
  EXPECT_NEAR(fp, p, 1e-6);

  double ang[2];
  // These angles follow another convention than VectorToPolar: the first is 0 along -Z and grows
  // through -X, +Z and +X toward a full turn. The two results cannot be exchanged.
  struct {
    Vector v;
    double a0;
  } table[] = {{V(0, 0, 1), kPi}, {V(1, 0, 0), 3 * kPi / 2},
               {V(-1, 0, 0), kPi / 2}, {V(0, 0, -1), 0}};
  for (auto &t : table) {
    VectorToAngles(&t.v, ang);
    EXPECT_NEAR(ang[0], t.a0, 1e-15);
    EXPECT_EQ(ang[1], 0.0);
  }
  Rng rng(5);
  for (int i = 0; i < 1000; i++) {
    Vector u = rng.P(), back;
    // Two angles carry no length, so only a unit vector can survive the round trip.
    VNormalized(&u, &u);
    VectorToAngles(&u, ang);
    AnglesToVector(ang, &back);
    EXPECT_VEC_NEAR(back, u, 1e-7);  // acos near the poles loses digits
    FVector fu = {(float)u.x, (float)u.y, (float)u.z};
    double fang[2];
    VectorToAnglesF(&fu, fang);
    // The first angle is not compared, because rounding to float can carry a vector across the -Z
    // direction, where that angle jumps by a full turn.
    EXPECT_NEAR(fang[1], ang[1], 1e-6);
  }
}

TEST(Triangles, AreasAndPointInTriangle) {
  Vector A = V(0, 0, 0), B = V(4, 0, 0), C = V(0, 3, 0);
  EXPECT_DOUBLE_EQ(AreaTriangle(&A, &B, &C), 6.0);
  EXPECT_EQ(AreaTriangle(&A, &B, &B), 0.0);
  FVector fA = {0, 0, 0}, fB = {0, 0, 4}, fC = {0, 3, 0};
  EXPECT_DOUBLE_EQ(AreaTriangleF(&fA, &fB, &fC), 6.0);
  EXPECT_DOUBLE_EQ(AreaTriangle2D(0, 0, 4, 0, 0, 3), 6.0);
  // The 2D area is signed: the same corners taken clockwise give -6, while the 3D versions above
  // return a plain magnitude.
  EXPECT_DOUBLE_EQ(AreaTriangle2D(0, 0, 0, 3, 4, 0), -6.0);

  double u, v;
  Vector mid = V(2, 1.5, 0), eAB = V(2, 0, 0), eAC = V(0, 1, 0);
  // Corner A and the edges that meet in it count as outside, but the edge BC, where u + v = 1,
  // counts as inside. Triangles that share an edge may therefore both claim or both refuse a point
  // on it.
  EXPECT_EQ(PointInTriangle(&A, &A, &B, &C, &u, &v), 0);
  EXPECT_EQ(PointInTriangle(&eAB, &A, &B, &C, &u, &v), 0);
  EXPECT_EQ(PointInTriangle(&eAC, &A, &B, &C, &u, &v), 0);
  EXPECT_EQ(PointInTriangle(&mid, &A, &B, &C, &u, &v), 1);
  EXPECT_DOUBLE_EQ(u, 0.5);
  EXPECT_DOUBLE_EQ(v, 0.5);
  // In a tilted plane the projection drops the dominant axis.
  Rng rng(9);
  for (int i = 0; i < 2000; i++) {
    Vector a = rng.P(), b = rng.P(), c = rng.P();
    // Each factor runs over [0, 1], so p covers the whole parallelogram and about half of the
    // points fall beyond BC.
    double su = rng.U(0, 1), sv = rng.U(0, 1);
    Vector p = Add(a, Add(Mul(Sub(b, a), su), Mul(Sub(c, a), sv)));
    int in = PointInTriangle(&p, &a, &b, &c, &u, &v);
    // u and v are checked before the verdict is looked at: they must be right for points outside
    // as well.
    EXPECT_NEAR(u, su, 1e-6);
    EXPECT_NEAR(v, sv, 1e-6);
    // Next to BC rounding decides the verdict, so only the parameters are checked there.
    if (std::fabs(su + sv - 1) > 1e-6) {
      EXPECT_EQ(in, su + sv < 1);
    }
    FVector fp = {(float)p.x, (float)p.y, (float)p.z};
    FVector fa = {(float)a.x, (float)a.y, (float)a.z};
    FVector fb = {(float)b.x, (float)b.y, (float)b.z};
    FVector fc = {(float)c.x, (float)c.y, (float)c.z};
    float fu, fv;
    PointInTriangleF(&fp, &fa, &fb, &fc, &fu, &fv);
    // In a thin triangle single-precision rounding is magnified in u and v, so only triangles of
    // some area are held to the bound.
    if (AreaTriangle(&a, &b, &c) > 0.05) {
      EXPECT_NEAR(fu, su, 1e-3);
    }
  }
}

// Reference ray-triangle test: Cramer's rule in long double on
// origin + t dir = A + u (B - A) + v (C - A).
struct RefHit {
  // False only when det is exactly 0; then t, u and v stay 0 and mean nothing.
  bool valid;
  long double det, t, u, v;
};

RefHit RefRayTriangle(const Vector &o, const Vector &d, const Vector &A,
                      const Vector &B, const Vector &C) {
  // The casts come before the subtraction so that the difference is formed in long double. Where
  // that type is wider than double, this saves the digits a double difference would round away.
  long double e1[3] = {(long double)B.x - A.x, (long double)B.y - A.y,
                       (long double)B.z - A.z};
  long double e2[3] = {(long double)C.x - A.x, (long double)C.y - A.y,
                       (long double)C.z - A.z};
  long double r[3] = {(long double)o.x - A.x, (long double)o.y - A.y,
                      (long double)o.z - A.z};
  long double dd[3] = {-(long double)d.x, -(long double)d.y, -(long double)d.z};
  auto det3 = [](const long double *a, const long double *b,
                 const long double *c) {
    return a[0] * (b[1] * c[2] - b[2] * c[1]) -
           b[0] * (a[1] * c[2] - a[2] * c[1]) +
           c[0] * (a[1] * b[2] - a[2] * b[1]);
  };
  // Columns (e1, e2, -d) times (u, v, t) = r.
  long double D = det3(e1, e2, dd);
  // The initialisers follow the declaration order: valid, det, t, u, v. With -d as the third
  // column D has the same sign and value as e1 . (d x e2), which the random test below relies on.
  RefHit h{D != 0, D, 0, 0, 0};
  if (!h.valid) return h;
  // Cramer's rule: r takes the place of the unknown's own column. For the unit triangle with o =
  // (0.25, 0.25, 1) and d = (0, 0, -1), D = 1, u = v = 0.25 and t = 1.
  h.u = det3(r, e2, dd) / D;
  h.v = det3(e1, r, dd) / D;
  h.t = det3(e1, e2, r) / D;
  return h;
}

// The determinant judged as det / |P| against 1e-10, and the quotients taken
// as the test goes: the textbook form, step by step.
int SteppedRayTriangle(const Vector &o, const Vector &d, const Vector &A, const Vector &B,
                       const Vector &C, int cull, double *t, double *u, double *v) {
  // Keep the order of the operations in this function: its results are compared with EXPECT_EQ, so
  // a regrouping that rounds differently makes the test fail.
  Vector e1 = Sub(B, A), e2 = Sub(C, A), P = Cross(d, e2), T = Sub(o, A);
  double det = Dot(e1, P), lp = std::sqrt(Dot(P, P));
  // P vanishes when d is parallel to e2. Setting r to 0 avoids the division and lands in the band
  // that both modes reject.
  double r = lp > 0.0 ? det / lp : 0.0;
  Vector Q = Cross(T, e1);
  if (cull) {
    if (r < 1e-10) return 0;
    // When culling, u and v stay multiplied by det until the hit is certain, so the limits are 0
    // and det and the 1e-10 slack applies to scaled values. A rejection here leaves the unscaled u
    // behind and does not touch t.
    double uu = Dot(T, P);
    *u = uu;
    if (uu < -1e-10 || uu > det + 1e-10) return 0;
    double vv = Dot(d, Q);
    *v = vv;
    if (vv < -1e-10 || uu + vv > det + 1e-10) return 0;
    *t = Dot(e2, Q) / det;
    *u = uu / det;
    *v = vv / det;
    return 1;
  }
  if (r > -1e-10 && r < 1e-10) return 0;
  // Without culling det may be negative, so the division comes first and the limits are 0 and 1
  // for either sign.
  double uu = Dot(T, P) / det;
  *u = uu;
  if (uu < -1e-10 || uu > 1.0000000001) return 0;
  double vv = Dot(d, Q) / det;
  *v = vv;
  if (vv < -1e-10 || uu + vv > 1.0000000001) return 0;
  *t = Dot(e2, Q) / det;
  return 1;
}

TEST(Triangles, GrazingDeterminantsAreJudgedAsTheSteppedTest) {
  // e1 = (a part across P) + s P / |P| makes det / |P| = s: s is put within a
  // few roundings of +-1e-10, and at random elsewhere.
  Rng rng(7);
  int near = 0;
  for (int i = 0; i < 200000; i++) {
    Vector A = rng.P(), C = rng.P(), o = rng.P(3), d = Sub(rng.P(0.5), o);
    // P depends only on the ray and on C - A, so B can still be chosen afterwards to set the
    // determinant.
    Vector P = Cross(d, Sub(C, A));
    double lp = Len(P);
    if (lp == 0) continue;
    Vector w = rng.P();
    // Removing the part of w along P leaves a vector that adds nothing to e1 . P, so s alone fixes
    // the determinant.
    Vector across = Sub(w, Mul(P, Dot(w, P) / (lp * lp)));
    // Every fourth case is spread over +-1e-9. The others sit at +1e-10 for odd i and -1e-10 for
    // even i, shifted by at most 4e-14 of that, so a slightly different way to compute the
    // quotient can change the verdict.
    double s = i % 4 == 3 ? rng.U(-1e-9, 1e-9)
                          : (i % 2 ? 1 : -1) * 1e-10 * (1 + rng.U(-4e-14, 4e-14));
    near += i % 4 != 3;
    Vector B = Add(Add(A, across), Mul(P, s / lp));
    for (int cull = 0; cull < 2; cull++) {
      // Both sides start from the same marker values, so the comparison also covers which outputs
      // an early rejection leaves untouched.
      double t = 5, u = 6, v = 7, rt = 5, ru = 6, rv = 7;
      int hit = IntersectTriangle(&o, &d, &A, &B, &C, cull, &t, &u, &v);
      int want = SteppedRayTriangle(o, d, A, B, C, cull, &rt, &ru, &rv);
      ASSERT_EQ(hit, want) << "case " << i << " cull " << cull;
      EXPECT_EQ(t, rt);
      EXPECT_EQ(u, ru);
      EXPECT_EQ(v, rv);
    }
  }
  // About three quarters of the 200000 cases are meant to lie at the threshold; this catches a
  // loop that skips most of them.
  EXPECT_GT(near, 100000);
}

TEST(Triangles, RayTriangleMatchesReferenceOnRandomCases) {
  Rng rng(42);
  int hits = 0, culledHits = 0, checked = 0;
  for (int i = 0; i < 100000; i++) {
    Vector A = rng.P(), B = rng.P(), C = rng.P();
    Vector o = rng.P(3), d = Sub(rng.P(0.5), o);
    RefHit ref = RefRayTriangle(o, d, A, B, C);
    if (!ref.valid) continue;
    // Leave out cases within 1e-7 of an edge or of a grazing ray, where
    // rounding may decide either way.
    double margin = 1e-7;
    Vector P = Cross(d, Sub(C, A));
    // This is the quantity that SteppedRayTriangle holds against 1e-10. Staying above 1e-6 keeps
    // the verdict independent of rounding.
    double r = (double)ref.det / Len(P);  // the Moller determinant over |P|
    if (std::fabs(r) < 1e-6 || std::fabs((double)ref.u) < margin ||
        std::fabs((double)ref.v) < margin ||
        std::fabs((double)(ref.u + ref.v - 1)) < margin)
      continue;
    checked++;
    // t plays no part, since hits behind the origin count too. Strict comparisons are enough
    // because cases near an edge were dropped above.
    bool inside = ref.u > 0 && ref.v > 0 && ref.u + ref.v < 1;
    double t = -1, u = -1, v = -1;
    int hit = IntersectTriangle(&o, &d, &A, &B, &C, 0, &t, &u, &v);
    ASSERT_EQ(hit, inside ? 1 : 0) << "case " << i;
    if (hit) {
      hits++;
      // The allowed error is absolute up to |t| = 1 and grows with |t| beyond that.
      EXPECT_NEAR(t, (double)ref.t, 1e-9 * std::max(1.0, std::fabs(t)));
      EXPECT_NEAR(u, (double)ref.u, 1e-9);
      EXPECT_NEAR(v, (double)ref.v, 1e-9);
    }
    // Culling keeps only triangles whose normal faces the ray's origin.
    bool front = r > 0;
    double ct = -1, cu, cv;
    int chit = IntersectTriangle(&o, &d, &A, &B, &C, 1, &ct, &cu, &cv);
    ASSERT_EQ(chit, inside && front ? 1 : 0) << "case " << i;
    if (chit) {
      culledHits++;
      EXPECT_DOUBLE_EQ(ct, t);
      EXPECT_NEAR(cu, u, 1e-12);
      EXPECT_NEAR(cv, v, 1e-12);
    }
  }
  // Without these counts the test would pass even if the filter dropped every case or culling
  // removed nothing.
  EXPECT_GT(checked, 90000);
  EXPECT_GT(hits, 5000);
  EXPECT_GT(culledHits, 2000);
  EXPECT_LT(culledHits, hits);
}

TEST(Triangles, RayTriangleEdgesAndFacing) {
  // Counter-clockwise seen from +Z, so the normal is +Z and a ray coming down meets the front.
  Vector A = V(0, 0, 0), B = V(1, 0, 0), C = V(0, 1, 0);
  Vector o = V(0.25, 0.25, 1), down = V(0, 0, -1), up = V(0, 0, 1);
  double t = 0, u = 0, v = 0;
  EXPECT_EQ(IntersectTriangle(&o, &down, &A, &B, &C, 1, &t, &u, &v), 1);
  EXPECT_DOUBLE_EQ(t, 1.0);
  Vector below = V(0.25, 0.25, -1);
  EXPECT_EQ(IntersectTriangle(&below, &up, &A, &B, &C, 1, &t, &u, &v), 0);
  EXPECT_EQ(IntersectTriangle(&below, &up, &A, &B, &C, 0, &t, &u, &v), 1);
  Vector onEdge = V(0, 0.5, 1);  // u = 0
  for (int cull : {0, 1}) {
    EXPECT_EQ(IntersectTriangle(&onEdge, &down, &A, &B, &C, cull, &t, &u, &v),
              1);
    // A point on the edge is a hit here in both modes, while PointInTriangle refuses points on the
    // edges through A.
    EXPECT_EQ(u, 0.0);
  }
  // Behind the origin still counts (t < 0); a parallel ray misses.
  Vector behind = V(0.25, 0.25, -1);
  // A caller that wants only what lies ahead of the ray has to check the sign of t itself.
  EXPECT_EQ(IntersectTriangle(&behind, &down, &A, &B, &C, 0, &t, &u, &v), 1);
  EXPECT_DOUBLE_EQ(t, -1.0);
  Vector side = V(1, 0, 0);
  EXPECT_EQ(IntersectTriangle(&o, &side, &A, &B, &C, 0, &t, &u, &v), 0);
}

TEST(Lines, IntersectionsIn3DAnd2D) {
  Vector p1 = V(0, 0, 0), d1 = V(1, 0, 0), p2 = V(2, -1, 1), d2 = V(0, 1, 0);
  Vector out;
  // The lines are skew, one unit apart in z, and still give 1. The result is the point of the
  // first line nearest to the second, so success does not mean that they meet.
  EXPECT_EQ(IntersectLines(&p1, &d1, &p2, &d2, &out), 1);
  EXPECT_VEC_NEAR(out, V(2, 0, 0), 1e-15);
  Vector d3 = V(2, 0, 0);
  EXPECT_EQ(IntersectLines(&p1, &d1, &p2, &d3, &out), 0);
  double s, t;
  // Each line is given as direction first, then point: (0, 0) + 3 (1, 0) and (3, -2) + 2 (0, 1)
  // both reach (3, 0).
  EXPECT_EQ(IntersectLines2D(1, 0, 0, 0, 0, 1, 3, -2, &s, &t), 1);
  EXPECT_DOUBLE_EQ(s, 3.0);
  EXPECT_DOUBLE_EQ(t, 2.0);
  EXPECT_EQ(IntersectLines2D(1, 1, 0, 0, 2, 2, 0, 1, &s, &t), 0);
}

// ---- Distances -------------------------------------------------------------

double RefSegPoint(const Vector &p, const Vector &a, const Vector &b) {
  Vector e = Sub(b, a);
  // The segment must have length, or this divides by 0. RefPointTriangle's caller ensures it by
  // dropping triangles of tiny area.
  double t = Dot(Sub(p, a), e) / Dot(e, e);
  t = std::min(1.0, std::max(0.0, t));
  Vector q = Add(a, Mul(e, t));
  return Dot(Sub(p, q), Sub(p, q));
}

// Squared distance of p from the triangle: the plane when its foot falls
// inside, else the nearest of the three edges.
double RefPointTriangle(const Vector &p, const Vector &A, const Vector &B,
                        const Vector &C) {
  // n is not normalised, so h counts in units of |n| and the squared distance is h * h * nn. For
  // corners (0, 0, 0), (3, 0, 0), (0, 3, 0) and p = (1, 1, 2): nn = 81, h = 2 / 9, and the result
  // is 4.
  Vector n = Cross(Sub(B, A), Sub(C, A));
  double nn = Dot(n, n);
  double h = Dot(Sub(p, A), n) / nn;
  Vector f = Sub(p, Mul(n, h));
  // The three sub-triangles around the foot f are compared with n, which comes from the same
  // corners, so the signs do not depend on the winding.
  double wA = Dot(Cross(Sub(B, f), Sub(C, f)), n);
  double wB = Dot(Cross(Sub(C, f), Sub(A, f)), n);
  double wC = Dot(Cross(Sub(A, f), Sub(B, f)), n);
  if (wA >= 0 && wB >= 0 && wC >= 0) return h * h * nn;
  return std::min(RefSegPoint(p, A, B),
                  std::min(RefSegPoint(p, B, C), RefSegPoint(p, C, A)));
}

TEST(Distances, PointTriangleMatchesReferenceOnRandomCases) {
  Rng rng(1234);
  for (int i = 0; i < 100000; i++) {
    Vector A = rng.P(), B = rng.P(), C = rng.P(), p = rng.P(2);
    // The reference divides by the squared normal, so thin triangles would test its rounding more
    // than the function.
    if (AreaTriangle(&A, &B, &C) < 1e-3) continue;
    Vector cl;
    double s, t;
    double q = DistancePointTriangle(&p, &A, &B, &C, &cl, &s, &t);
    double ref = RefPointTriangle(p, A, B, C);
    ASSERT_NEAR(q, ref, 1e-9 * std::max(1.0, ref)) << "case " << i;
    EXPECT_GE(s, -1e-12);
    EXPECT_GE(t, -1e-12);
    EXPECT_LE(s + t, 1 + 1e-12);
    // The squared distance returned must belong to the closest point returned, not just match the
    // reference.
    EXPECT_NEAR(Dot(Sub(cl, p), Sub(cl, p)), q, 1e-9);
  }
  Vector A = V(0, 0, 0), B = V(3, 0, 0), C = V(0, 3, 0), p = V(1, 1, 2);
  double s, t;
  // The foot (1, 1, 0) is A + (B - A) / 3 + (C - A) / 3. Null is accepted for the closest point
  // here, and for all three outputs below.
  EXPECT_NEAR(DistancePointTriangle(&p, &A, &B, &C, nullptr, &s, &t), 4.0,
              1e-14);
  EXPECT_NEAR(s, 1.0 / 3, 1e-15);
  EXPECT_NEAR(t, 1.0 / 3, 1e-15);
  EXPECT_GE(DistancePointTriangle(&A, &A, &B, &C, nullptr, nullptr, nullptr),
            0.0);
}

// A triangle that spans no plane is its longest edge: a finite distance and
// a nearest point on that edge wherever the point lies, never 0 by default.
TEST(Distances, PointTriangleSpanningNoPlaneIsItsLongestEdge) {
  struct Case {
    const char *name;
    Vector A, B, C, p;
    double q;
    Vector closest;
  };
  // Each coordinate of the foot of (0, 0.5, 0) on the line along (1, 1, 1): 0.5 / 3, about 0.167.
  // The squared distance left is 0.25 - 0.25 / 3.
  const double third = 0.5 / 3;
  const Case cases[] = {
      {"collinear, beside the middle", V(0, 0, 0), V(1, 0, 0), V(3, 0, 0),
       V(2, 1, 0), 1, V(2, 0, 0)},
      {"collinear, beyond the far end", V(0, 0, 0), V(1, 0, 0), V(3, 0, 0),
       V(5, 0, 2), 8, V(3, 0, 0)},
      {"collinear, the middle corner last", V(3, 0, 0), V(0, 0, 0),
       V(1, 0, 0), V(-1, 0, 1), 2, V(0, 0, 0)},
      {"a repeated corner", V(0, 0, 0), V(0, 0, 0), V(0, 2, 0), V(1, 1, 0), 1,
       V(0, 1, 0)},
      {"one point three times", V(1, 1, 1), V(1, 1, 1), V(1, 1, 1),
       V(1, 1, 3), 4, V(1, 1, 1)},
      {"collinear up to rounding", V(0, 0, 0), V(0.1, 0.1, 0.1),
       V(0.3, 0.3, 0.3), V(0, 0.5, 0), 0.25 - 0.25 / 3,
       V(third, third, third)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Vector cl;
    double s = -1, t = -1;
    double q = DistancePointTriangle(&c.p, &c.A, &c.B, &c.C, &cl, &s, &t);
    EXPECT_NEAR(q, c.q, 1e-12);
    EXPECT_NEAR(cl.x, c.closest.x, 1e-12);
    EXPECT_NEAR(cl.y, c.closest.y, 1e-12);
    EXPECT_NEAR(cl.z, c.closest.z, 1e-12);
    // The parameters name the same point.
    Vector x = Add(c.A, Add(Mul(Sub(c.B, c.A), s), Mul(Sub(c.C, c.A), t)));
    // s and t are not compared by value, because without a plane many pairs name the same point.
    // The bound is on a squared distance: 1e-24 means 1e-12 in length.
    EXPECT_NEAR(Dot(Sub(x, cl), Sub(x, cl)), 0, 1e-24);
  }
  // A NaN coordinate must come through as NaN; any finite distance would hide the bad input.
  Vector A = V(0, 0, 0), B = V(1, 0, 0), C = V(0, 1, 0), p = V(NAN, 0, 0);
  EXPECT_TRUE(std::isnan(DistancePointTriangle(&p, &A, &B, &C, nullptr,
                                               nullptr, nullptr)));
}

// Squared distance of two segments: the convex quadratic over [0,1]^2 takes
// its minimum at the interior critical point or on one of the four sides.
double RefSegSeg(const Vector &a0, const Vector &a1, const Vector &b0,
                 const Vector &b1) {
  Vector u = Sub(a1, a0), v = Sub(b1, b0), w = Sub(a0, b0);
  double a = Dot(u, u), b = Dot(u, v), c = Dot(v, v), d = Dot(u, w),
         e = Dot(v, w);
  // The squared length of w + s u - t v, the vector between the two points at s and t.
  auto f = [&](double s, double t) {
    Vector x = Add(w, Sub(Mul(u, s), Mul(v, t)));
    return Dot(x, x);
  };
  auto clamp = [](double x) { return std::min(1.0, std::max(0.0, x)); };
  double best = INFINITY;
  double D = a * c - b * b;
  // The limit is relative to a * c, so the scale of the segments does not matter. Near-parallel
  // pairs skip the division, and the sides suffice because parallel segments always reach their
  // minimum on one.
  if (D > 1e-12 * a * c) {
    // Both derivatives set to 0. For (0, 0, 0)-(1, 0, 0) against (0.5, -1, 0)-(0.5, 1, 0): a = 1,
    // b = 0, c = 4, d = -0.5, e = 2, D = 4, so s = t = 0.5.
    double s = (b * e - c * d) / D, t = (a * e - b * d) / D;
    if (s >= 0 && s <= 1 && t >= 0 && t <= 1) best = f(s, t);
  }
  // With one parameter fixed the function is a parabola in the other, so clamping its lowest point
  // gives the minimum on that side. Both segments need some length, or c or a is 0 here.
  for (double s : {0.0, 1.0}) best = std::min(best, f(s, clamp((e + b * s) / c)));
  for (double t : {0.0, 1.0}) best = std::min(best, f(clamp((b * t - d) / a), t));
  return best;
}

TEST(Distances, SegmentSegmentMatchesReferenceOnRandomCases) {
  Rng rng(99);
  for (int i = 0; i < 100000; i++) {
    Vector a0 = rng.P(), a1 = rng.P(), b0 = rng.P(), b1 = rng.P();
    double s, t;
    double q = DistanceLineSegments(&a0, &a1, &b0, &b1, &s, &t);
    double ref = RefSegSeg(a0, a1, b0, b1);
    ASSERT_NEAR(q, ref, 1e-9 * std::max(1.0, ref)) << "case " << i;
    // The range is checked without slack, so the parameters must be truly clamped.
    ASSERT_GE(s, 0.0);
    ASSERT_LE(s, 1.0);
    ASSERT_GE(t, 0.0);
    ASSERT_LE(t, 1.0);
  }
  // Parallel side by side at distance 1; crossing segments.
  Vector a0 = V(0, 0, 0), a1 = V(1, 0, 0), b0 = V(0, 1, 0), b1 = V(1, 1, 0);
  double s = -1, t = -1;
  EXPECT_DOUBLE_EQ(DistanceLineSegments(&a0, &a1, &b0, &b1, &s, &t), 1.0);
  // Any s gives distance 1 for this pair; the start of the first segment is the one to be
  // reported.
  EXPECT_EQ(s, 0.0);
  Vector c0 = V(0.5, -1, 0), c1 = V(0.5, 1, 0);
  EXPECT_EQ(DistanceLineSegments(&a0, &a1, &c0, &c1, &s, &t), 0.0);
  EXPECT_DOUBLE_EQ(s, 0.5);
  EXPECT_DOUBLE_EQ(t, 0.5);

  // A zero-length segment is a point: parameter 0 on it, the other clamped.
  struct Degenerate {
    Vector a0, a1, b0, b1;
    double q, s, t;
  } cases[] = {
      {V(0.5, 2, 0), V(0.5, 2, 0), V(0, 0, 0), V(1, 0, 0), 4.0, 0.0, 0.5},
      {V(3, 0, 0), V(3, 0, 0), V(0, 0, 0), V(1, 0, 0), 4.0, 0.0, 1.0},
      {V(-2, 1, 0), V(-2, 1, 0), V(0, 0, 0), V(1, 0, 0), 5.0, 0.0, 0.0},
      {V(0, 0, 0), V(2, 0, 0), V(1.5, -1, 0), V(1.5, -1, 0), 1.0, 0.75, 0.0},
      {V(0, 0, 0), V(2, 0, 0), V(-1, 0, 1), V(-1, 0, 1), 2.0, 0.0, 0.0},
      {V(1, 1, 1), V(1, 1, 1), V(1, 2, 3), V(1, 2, 3), 5.0, 0.0, 0.0},
  };
  for (const Degenerate &c : cases) {
    // Resetting to -1 keeps a value left from the row before from passing as this row's result.
    s = t = -1;
    EXPECT_DOUBLE_EQ(DistanceLineSegments(&c.a0, &c.a1, &c.b0, &c.b1, &s, &t), c.q);
    EXPECT_DOUBLE_EQ(s, c.s);
    EXPECT_DOUBLE_EQ(t, c.t);
  }
}

TEST(Distances, PointLinePlaneCircleArc) {
  // dir has length 5 and the result is still right, so it need not be a unit vector. Unlike the
  // segment and triangle functions, this one returns a plain distance, not a squared one.
  Vector p = V(1, 2, 3), q = V(0, 0, 0), dir = V(0, 0, 5), cl;
  EXPECT_DOUBLE_EQ(DistancePointLine(&p, &q, &dir, &cl), std::sqrt(5.0));
  EXPECT_VEC_NEAR(cl, V(0, 0, 3), 1e-15);
  EXPECT_DOUBLE_EQ(DistancePointLine(&dir, &q, &dir, nullptr), 0.0);
  Vector n = V(0, 0, 1), pp = V(7, 7, 1);
  EXPECT_DOUBLE_EQ(DistancePointPlane(&p, &pp, &n, &cl), 2.0);
  EXPECT_VEC_NEAR(cl, V(1, 2, 1), 0);
  // The distance to a plane is signed: points on the side away from the normal give a negative
  // value.
  EXPECT_DOUBLE_EQ(DistancePointPlane(&q, &pp, &n, nullptr), -1.0);

  Vector c = V(0, 0, 0), x = V(3, 4, 0);
  // The point is 5 from the centre, so it is 5 - 2 = 3 from the circle, and the nearest point is
  // (3, 4, 0) * 2 / 5.
  EXPECT_DOUBLE_EQ(DistPointToCircle(&x, &c, 2.0, &cl), 3.0);
  EXPECT_VEC_NEAR(cl, V(1.2, 1.6, 0), 1e-15);
  EXPECT_DOUBLE_EQ(DistPointToCircle(&c, &c, 2.0, &cl), 0.0);  // unscaled 0

  // Quarter arc from (1,0,0) to (0,1,0).
  Vector S = V(1, 0, 0), E = V(0, 1, 0);
  // beyond and before lie outside the quarter's sweep, so the nearest point is the arc's end or
  // start. inner lies at 45 degrees inside the sweep and is measured to the curve.
  Vector beyond = V(-1, 2, 0), inner = V(2, 2, 0), before = V(2, -1, 0);
  EXPECT_NEAR(DistPointToArc(&beyond, &c, &S, &E, &cl), Len(Sub(beyond, E)),
              1e-15);
  EXPECT_VEC_NEAR(cl, E, 0);
  EXPECT_NEAR(DistPointToArc(&inner, &c, &S, &E, &cl), std::sqrt(8.0) - 1,
              1e-15);
  EXPECT_NEAR(DistPointToArc(&before, &c, &S, &E, nullptr), Len(Sub(before, S)),
              1e-15);
}

TEST(Distances, RaysSegmentsAndRayTriangle) {
  Vector p1 = V(0, 0, 0), d1 = V(1, 0, 0), p2 = V(3, -2, 1), d2 = V(0, 1, 0);
  double t = -1, dist = -1;
  EXPECT_EQ(DistanceRayRay(&p1, &d1, &p2, &d2, &t, &dist), 1);
  // t belongs to the second ray: from (3, -2, 1) it takes 2 steps along +Y to pass above the
  // first.
  EXPECT_DOUBLE_EQ(t, 2.0);
  EXPECT_DOUBLE_EQ(dist, 1.0);
  Vector back = V(0, -1, 0);
  EXPECT_EQ(DistanceRayRay(&p1, &d1, &p2, &back, &t, &dist), 0);  // t < 0
  // t is written even when the result is 0, whereas the parallel case below returns -1 and leaves
  // t alone.
  EXPECT_DOUBLE_EQ(t, -2.0);
  t = 99;
  EXPECT_EQ(DistanceRayRay(&p1, &d1, &p2, &d1, &t, &dist), -1);
  EXPECT_EQ(t, 99.0);

  Vector s0 = V(3, 1, 1), s1 = V(3, 3, 1);  // clamped to t = 0
  EXPECT_EQ(DistanceRayLineSegment(&p1, &d1, &s0, &s1, &t, &dist), 1);
  EXPECT_EQ(t, 0.0);
  EXPECT_DOUBLE_EQ(dist, 1.0);
  // The segment from p1 to the point d1 runs along the ray: parallel gives -1 as for two rays, and
  // null outputs are accepted.
  EXPECT_EQ(DistanceRayLineSegment(&p1, &d1, &p1, &d1, nullptr, nullptr), -1);

  // A ray that passes beside edge AB (y = 0) of the triangle.
  Vector A = V(0, 0, 0), B = V(2, 0, 0), C = V(0, 2, 0);
  Vector o = V(1, -0.5, 1), dn = V(0, 0, -1), pt;
  double o1, o2, o3;
  EXPECT_EQ(DistanceRayTriangle(&o, &dn, &A, &B, &C, &o1, &o2, &o3, &dist, &pt),
            1);
  EXPECT_DOUBLE_EQ(dist, 0.5);
  EXPECT_VEC_NEAR(pt, V(1, 0, 0), 1e-15);
  // For a miss the three values match the weights of A, B and C in the nearest point, here the
  // middle of AB.
  EXPECT_DOUBLE_EQ(o1, 0.5);
  EXPECT_DOUBLE_EQ(o2, 0.5);
  EXPECT_EQ(o3, 0.0);
  Vector hitO = V(0.5, 0.5, 1);
  EXPECT_EQ(DistanceRayTriangle(&hitO, &dn, &A, &B, &C, &o1, &o2, &o3, &dist,
                                &pt),
            1);
  EXPECT_EQ(dist, 0.0);
  // For a hit they match the ray's t and then u, so o1 is 1 and not a weight. The return value is
  // 1 in both cases; the distance of 0 is what marks the hit.
  EXPECT_DOUBLE_EQ(o1, 1.0);
  EXPECT_DOUBLE_EQ(o2, 0.25);
  EXPECT_VEC_NEAR(pt, V(0.5, 0.5, 0), 1e-15);
}

TEST(Surfaces, UVGradientAndLocalCurvature) {
  FVector A = {1, 0, 0}, B = {0, 2, 0}, C = {0, 0, 0}, du, dv;
  float uvA[2] = {1, 0}, uvB[2] = {0, 1}, uvC[2] = {0, 0};
  // The derivatives of position by u and by v: one step in v leads from C to B, hence length 2.
  EXPECT_EQ(UVGradient(&A, &B, &C, uvA, uvB, uvC, &du, &dv), 1);
  EXPECT_FLOAT_EQ(du.x, 1.0f);
  EXPECT_FLOAT_EQ(dv.y, 2.0f);
  float flat[2] = {0.5f, 0.5f};
  // The marker shows that a texture triangle without area returns 0 and leaves the gradients as
  // they were.
  du.x = 42;
  EXPECT_EQ(UVGradient(&A, &B, &C, flat, flat, flat, &du, &dv), 0);
  EXPECT_EQ(du.x, 42.0f);

  // Points with outward normals on a sphere of radius 2 around (1, 1, 1).
  Rng rng(17);
  FVector pts[64], nrm[64];
  float w[64];
  for (int i = 0; i < 64; i++) {
    Vector d = rng.P();
    VNormalized(&d, &d);
    pts[i] = {(float)(1 + 2 * d.x), (float)(1 + 2 * d.y), (float)(1 + 2 * d.z)};
    nrm[i] = {(float)d.x, (float)d.y, (float)d.z};
    // The weights vary, but the points all lie on one sphere, so the fitted curvature must not
    // depend on them.
    w[i] = (float)rng.U(0.5, 1.5);
  }
  float dist;
  FVector g;
  // The curvature is 1 / radius = 0.5 and positive for outward normals; turning the normals round
  // below changes only its sign.
  EXPECT_NEAR(LocalCurvature(pts, nrm, w, 64, &dist, &g), 0.5f, 1e-4);
  EXPECT_NEAR(dist, 0.0f, 1e-4);
  for (auto &n : nrm) n = {-n.x, -n.y, -n.z};
  EXPECT_NEAR(LocalCurvature(pts, nrm, w, 64, nullptr, &g), -0.5f, 1e-4);
  // No points is valid input, even with null arrays: the curvature is 0 and the gradient is
  // cleared.
  EXPECT_EQ(LocalCurvature(nullptr, nullptr, nullptr, 0, &dist, &g), 0.0f);
  EXPECT_EQ(g.x, 0.0f);
}

TEST(Boxes, InflateKeepsTheCentre) {
  BBox b = {{0, 0, 0}, {2, 4, 6}, {2, 4, 6}, {1, 2, 3}};
  // Each face moves out by 0.5, so the extent, a full size and not a half, grows by 1 from 2 to 3.
  // The stored extent must follow the corners.
  BBoxInflate(&b, 0.5);
  EXPECT_EQ(b.minimum[1], -0.5);
  EXPECT_EQ(b.maximum[2], 6.5);
  EXPECT_EQ(b.extent[0], 3.0);
  EXPECT_EQ(b.centre[2], 3.0);
}

}  // namespace
