// Jitter and sample tables: the run-time tables against an independent
// minimal standard generator, the progressive sequences' spacing over every
// prefix (brute force), the tiles' statistics and the scatter order.
#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <vector>

#include <brevik/elist.h>
#include <brevik/jitter.h>
#include <brevik/vmath.h>

#include "faultinject.h"

namespace {

// Park and Miller's minimal standard generator: x = 16807 x mod (2^31 - 1),
// each value x / 2^31 rounded to float.
struct MinStd {
  int64_t state;
  float Next() {
    state = state * 16807 % 2147483647;
    return (float)((double)state / 2147483648.0);
  }
};

struct Tables {
  float a[1024], b[1024];
  uint32_t p[1024];
};

Tables Expected() {
  Tables t;
  MinStd g{1963};
  for (float &v : t.a)
    v = g.Next();
  for (float &v : t.b)
    v = g.Next();
  for (uint32_t &v : t.p)
    v = (uint32_t)(g.Next() * 1024.0f);
  return t;
}

void ExpectTablesMatch(const Tables &t) {
  for (uint32_t c : {0u, 1u, 517u, 1023u, 4000000000u})
    for (uint32_t b : {0u, 3u, 1000u, 123456789u})
      for (uint32_t a = 0; a < 1024; a++) {
        uint32_t ia = (a + t.p[(a + c) & 1023] + 59 * b) & 1023;
        uint32_t ib = (b + t.p[(c + b) & 1023] + 59 * a) & 1023;
        float first, second;
        Jitter2(a, b, c, &first, &second);
        ASSERT_EQ(Jitter(a, b, c), t.a[ia]) << a << " " << b << " " << c;
        ASSERT_EQ(first, t.a[ia]);
        ASSERT_EQ(second, t.b[ib]) << a << " " << b << " " << c;
      }
}

// Runs first: the tables are filled once per process.
TEST(JitterTables, FilledFromTheSeededGeneratorWhichIsRestored) {
  SeedRandom(4242);
  JitterTableInit();
  EXPECT_EQ(SeedRandom(4242), 4242);  // the caller's state is back
  Tables t = Expected();
  ExpectTablesMatch(t);
  for (uint32_t v : t.p)
    ASSERT_LT(v, 1024u);
  // A second call neither refills the tables nor touches the generator.
  SeedRandom(99);
  JitterTableInit();
  EXPECT_EQ(SeedRandom(99), 99);
  // After math start-up (which calls it too) they are the same.
  EnsureCkptBlock();
  ASSERT_EQ(VMathStartup(), 1);
  ExpectTablesMatch(t);
  VMathShutdown();
}

TEST(JitterTables, PointHashIsRepeatableAndDependsOnTheSeed) {
  JitterTableInit();
  Tables t = Expected();
  int differ = 0;
  for (int i = 0; i < 200; i++) {
    float x = 0.37f * i, y = -1.5f + 0.01f * i, z = 1e6f * i;
    float v = Jitter3F(x, y, z, 17);
    EXPECT_EQ(v, Jitter3F(x, y, z, 17));
    EXPECT_GE(v, 0.0f);
    EXPECT_LT(v, 1.0f);
    differ += v != Jitter3F(x, y, z, 18);
  }
  EXPECT_GT(differ, 180);
  // The origin hashes to gx = gy = gz = 0; 1/54826956 to gx = 1 (folding is
  // only needed beyond 2^31 / 54826956, about 39.2).
  EXPECT_EQ(Jitter3F(0, 0, 0, 5), t.a[t.p[5]]);
  float unit = (float)(1.0 / 54826956.0);
  uint32_t gx = (uint32_t)((double)unit * 54826956.0);
  EXPECT_EQ(Jitter3F(unit, 0, 0, 0), t.a[(gx + t.p[gx & 1023]) & 1023]);
  // Large and odd coordinates still hash into the table.
  for (float v : {1e30f, -1e30f, 40.0f, -40.0f, INFINITY, NAN}) {
    float j = Jitter3F(v, v, v, 3);
    EXPECT_GE(j, 0.0f);
    EXPECT_LT(j, 1.0f);
  }
}

double WrapDistanceSquared(float ax, float ay, float bx, float by) {
  double dx = fabs((double)ax - bx), dy = fabs((double)ay - by);
  dx = std::min(dx, 1 - dx);
  dy = std::min(dy, 1 - dy);
  return dx * dx + dy * dy;
}

TEST(PoissonDisk, EveryPrefixKeepsItsMinimumDistance) {
  const int count = 16384;
  std::vector<float> x(count), y(count);
  for (int i = 0; i < count; i++) {
    PoissonDiskSample(i, &x[i], &y[i]);
    ASSERT_GE(x[i], 0.0f);
    ASSERT_LT(x[i], 1.0f);
    ASSERT_GE(y[i], 0.0f);
    ASSERT_LT(y[i], 1.0f);
  }
  // The fixed leading points; the bound holds from 7 points on (the leading
  // points themselves come to 0.70 / sqrt(3) at three points).
  const float lead[8][2] = {{0.5f, 0.5f},       {0.9853f, 0.87959f}, {0.42083f, 0.89652f},
                            {0.97926f, 0.41546f}, {0.60369f, 0.16052f}, {0.29423f, 0.1644f},
                            {0.73902f, 0.6863f},  {0.18901f, 0.69591f}};
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(x[i], lead[i][0]);
    EXPECT_EQ(y[i], lead[i][1]);
  }
  double minimum = INFINITY, worst = INFINITY;
  int worstAt = 0;
  for (int n = 1; n < count; n++) {
    for (int j = 0; j < n; j++)
      minimum = std::min(minimum, WrapDistanceSquared(x[n], y[n], x[j], y[j]));
    double scaled = sqrt(minimum * (double)(n + 1));
    if (n + 1 >= 7 && scaled < worst) {
      worst = scaled;
      worstAt = n + 1;
    }
  }
  EXPECT_GE(worst, 0.74) << "at " << worstAt << " points";
}

TEST(PoissonDisk, OneDimensionalGapsStayWithinBoundsForEveryPrefix) {
  const int count = 1024;
  const float lead[12] = {0.5f,     0.9853f,  0.23328f, 0.74259f, 0.36178f, 0.61662f,
                          0.10729f, 0.84856f, 0.91621f, 0.42974f, 0.17155f, 0.29645f};
  std::vector<double> sorted;
  double lo = INFINITY, hi = 0, hiLate = 0;
  for (int n = 0; n < count; n++) {
    float v = PoissonDiskSample1D(n);
    ASSERT_GT(v, 0.0f);
    ASSERT_LT(v, 1.0f);
    if (n < 12) {
      EXPECT_EQ(v, lead[n]);
    }
    sorted.insert(std::upper_bound(sorted.begin(), sorted.end(), (double)v), (double)v);
    size_t m = sorted.size();
    double smallest = 1 - sorted[m - 1] + sorted[0], largest = smallest;
    for (size_t i = 1; i < m; i++) {
      smallest = std::min(smallest, sorted[i] - sorted[i - 1]);
      largest = std::max(largest, sorted[i] - sorted[i - 1]);
    }
    if (m > 12) {  // past the fixed leading values
      lo = std::min(lo, smallest * m);
      hi = std::max(hi, largest * m);
    }
    if (m >= 512)
      hiLate = std::max(hiLate, largest * m);
  }
  // The leading values force a largest gap of 1.633 / n within 24 values,
  // and no sequence keeps every largest gap below 1.44 / n.
  EXPECT_GE(lo, 0.63);
  EXPECT_LE(hi, 1.64);
  EXPECT_LE(hiLate, 1.51);
}

TEST(SampleTables, IndicesWrapAndOffsetsWrapBelowOne) {
  float x, y, x2, y2;
  PoissonDiskSample(0, &x, &y);
  EXPECT_EQ(x, 0.5f);
  EXPECT_EQ(y, 0.5f);
  PoissonDiskSample(16384, &x2, &y2);
  EXPECT_EQ(x2, x);
  EXPECT_EQ(y2, y);
  PoissonDiskOffsetSample(0, 0.75f, 0.25f, &x, &y);
  EXPECT_EQ(x, 0.25f);
  EXPECT_EQ(y, 0.75f);
  EXPECT_EQ(PoissonDiskSample1D(1024), 0.5f);
  EXPECT_EQ(PoissonDiskSample1D(0), 0.5f);
  EXPECT_EQ(PoissonDiskOffsetSample1D(1, 0.5f), (float)((double)(0.9853f + 0.5f) - 1.0));
  EXPECT_EQ(PoissonDiskOffsetSample1D(2, 0.5f), 0.23328f + 0.5f);
  EXPECT_EQ(SampleOffset1D(128, 0), SampleOffset1D(0, 0));
  EXPECT_EQ(SampleOffset1D(0, 0), 0.0989f);
  EXPECT_EQ(SampleOffset1D(0, 1), 0.9209f);
  SampleOffset2D(1, 0, &x, &y);
  EXPECT_EQ(x, 0.5044f);
  EXPECT_EQ(y, 0.5838f);
  SampleOffset2D(129, 257, &x, &y);
  EXPECT_EQ(x, 0.1769f);
  EXPECT_EQ(y, 0.7217f);
  // A negative index reads inside the table (its value modulo the size).
  PoissonDiskSample(-1, &x, &y);
  PoissonDiskSample(16383, &x2, &y2);
  EXPECT_EQ(x, x2);
  EXPECT_EQ(SampleOffset1D(-1, -128), SampleOffset1D(127, 0));
}

// The wrapped offsets bit for bit against the plain rule (the sum in float,
// 1 taken away in double when the sum is 1 or more), over sums on both sides
// of 1, exactly 1, signed zeros, large values, infinities and NaN.
TEST(SampleTables, OffsetWrapMatchesThePlainRuleBitForBit) {
  auto wrap = [](float o, float v) {
    float s = o + v;
    if (s >= 1.0f)
      s = (float)((double)s - 1.0);
    return s;
  };
  auto bits = [](float f) {
    uint32_t u;
    memcpy(&u, &f, sizeof u);
    return u;
  };
  const float offsets[] = {0.0f,  -0.0f, 0.5f,  nextafterf(0.5f, 0.0f), nextafterf(0.5f, 1.0f),
                           0.25f, 0.75f, 0.99999994f, 1.0f, 1.5f, 3.0f, -0.5f, -1e-30f, 1e30f,
                           INFINITY, -INFINITY, NAN};
  for (int32_t n : {0, 1, 2, 3, 17, 1023}) {
    float p[2];
    PoissonDiskSample(n, &p[0], &p[1]);
    const float p1 = PoissonDiskSample1D(n);
    for (volatile float offset : offsets) {
      const float o = offset;  // kept from compile-time folding, which drops a NaN's sign
      SCOPED_TRACE(testing::Message() << "n " << n << " offset " << o);
      float x, y;
      PoissonDiskOffsetSample(n, o, o, &x, &y);
      EXPECT_EQ(bits(x), bits(wrap(o, p[0])));
      EXPECT_EQ(bits(y), bits(wrap(o, p[1])));
      EXPECT_EQ(bits(PoissonDiskOffsetSample1D(n, o)), bits(wrap(o, p1)));
    }
  }
}

TEST(SampleTables, TilesAreEvenAndNeighboursDiffer) {
  const float row0[8] = {0.0989f, 0.6845f, 0.254f, 0.8147f, 0.3723f, 0.8729f, 0.4184f, 0.9667f};
  for (int c = 0; c < 8; c++)
    EXPECT_EQ(SampleOffset1D(c, 0), row0[c]);
  int bins[10] = {}, close = 0;
  double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0, adjacent = 0;
  for (int r = 0; r < 128; r++)
    for (int c = 0; c < 128; c++) {
      float v = SampleOffset1D(c, r);
      ASSERT_GE(v, 0.0f);
      ASSERT_LE(v, 1.0f);
      EXPECT_NEAR(v * 10000.0, nearbyint(v * 10000.0), 1e-3);  // four places
      bins[std::min(9, (int)(v * 10))]++;
      if (c < 127 && fabs(v - SampleOffset1D(c + 1, r)) < 0.05f)
        close++;
      float x, y, nx, ny;
      SampleOffset2D(c, r, &x, &y);
      ASSERT_GE(x, 0.0f);
      ASSERT_LE(y, 1.0f);
      sx += x, sy += y, sxx += x * x, syy += y * y, sxy += x * y;
      if (c < 127) {
        SampleOffset2D(c + 1, r, &nx, &ny);
        adjacent += hypot(x - nx, y - ny);
      }
    }
  for (int b : bins)
    EXPECT_NEAR(b, 1638.4, 30);
  // Independent values would have 9.75 % of such pairs.
  EXPECT_LT(close / (128.0 * 127), 0.005);
  double n = 128 * 128;
  double corr = (sxy / n - sx / n * sy / n) /
                sqrt((sxx / n - sx / n * sx / n) * (syy / n - sy / n * sy / n));
  EXPECT_LT(fabs(corr), 0.03);
  // Independent points average 0.521 apart.
  EXPECT_GT(adjacent / (128 * 127), 0.56);
}

TEST(SampleScatter, QuadrantOrderAndEveryCellOnce) {
  const int want[5][2] = {{0, 0}, {2, 2}, {2, 0}, {0, 2}, {1, 1}};
  for (int n = 0; n < 5; n++) {
    int32_t x, y;
    SampleScatter(4, n, &x, &y);
    EXPECT_EQ(x, want[n][0]) << n;
    EXPECT_EQ(y, want[n][1]) << n;
  }
  for (int n : {0, 1, 7, 1000}) {
    int32_t x = 5, y = 5;
    SampleScatter(1, n, &x, &y);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 0);
  }
  for (int size = 2; size <= 64; size *= 2) {
    std::set<int> seen;
    for (int n = 0; n < size * size; n++) {
      int32_t x, y;
      SampleScatter(size, n, &x, &y);
      ASSERT_GE(x, 0);
      ASSERT_LT(x, size);
      ASSERT_GE(y, 0);
      ASSERT_LT(y, size);
      seen.insert(y * size + x);
    }
    EXPECT_EQ((int)seen.size(), size * size);
  }
}

}  // namespace
