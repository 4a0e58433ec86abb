// Curve reduction: on 1,000 random value curves and 1,000 random colour
// curves the reduced curve, linearly interpolated, stays within the
// tolerance of every input sample and keeps both ends; lines, steps, short
// inputs, clamping, the colour band rule and a last window that ends open.
#include <brevik/curvereduce.h>

#include <gtest/gtest.h>

#include <math.h>

#include <random>
#include <vector>

namespace {

// The reduced curve at a position (positions increase; the first segment
// that holds it).
template <typename S, typename F>
double At(const std::vector<S> &out, int n, double x, F value) {
  for (int k = 0; k + 1 < n; k++)
    if (x >= out[k].position && x <= out[k + 1].position) {
      double w = out[k + 1].position - out[k].position;
      double f = w > 0 ? (x - out[k].position) / w : 0;
      return value(out[k]) + f * (value(out[k + 1]) - value(out[k]));
    }
  return NAN;
}

// A random curve: positions with gaps of 0.001 to 0.05, values a smooth
// wave with noise; no two positions close enough to make a step.
std::vector<double> Positions(std::mt19937 &rng, int count) {
  std::vector<double> p(count);
  std::uniform_real_distribution<double> gap(0.001, 0.05);
  p[0] = std::uniform_real_distribution<double>(-1, 1)(rng);
  for (int i = 1; i < count; i++) p[i] = p[i - 1] + gap(rng);
  return p;
}

double Wave(std::mt19937 &rng, double x, double a, double f, double ph) {
  return 0.5 + a * sin(f * x + ph) + std::uniform_real_distribution<double>(-0.05, 0.05)(rng);
}

TEST(CurveReduce, RandomCurvesStayWithinTheTolerance) {
  std::mt19937 rng(42);
  for (int c = 0; c < 1000; c++) {
    int count = 3 + (int)(rng() % 300);
    double e = std::uniform_real_distribution<double>(0.002, 0.1)(rng);
    double a = std::uniform_real_distribution<double>(0, 0.45)(rng);
    double f = std::uniform_real_distribution<double>(0.5, 40)(rng), ph = rng() % 7;
    std::vector<double> pos = Positions(rng, count);
    std::vector<CurveSample> in(count), out(2 * count);
    for (int i = 0; i < count; i++) in[i] = {Wave(rng, pos[i], a, f, ph), pos[i], 0};
    int n = CurveReduce(count, e, in.data(), out.data(), 0);
    ASSERT_GE(n, 2);
    ASSERT_LE(n, 2 * count - 2);
    EXPECT_EQ(out[0].position, in[0].position);
    EXPECT_EQ(out[n - 1].position, in[count - 1].position);
    EXPECT_EQ(out[n - 1].value, in[count - 1].value);
    for (int k = 1; k < n; k++) ASSERT_GT(out[k].position, out[k - 1].position);
    for (int i = 0; i < count; i++) {
      double v = At(out, n, in[i].position, [](const CurveSample &s) { return s.value; });
      ASSERT_LE(fabs(v - in[i].value), e * (1 + 1e-9)) << "curve " << c << " sample " << i;
    }
  }
}

TEST(CurveReduce, ColourCurvesStayWithinTheTolerance) {
  std::mt19937 rng(43);
  for (int c = 0; c < 1000; c++) {
    int count = 3 + (int)(rng() % 300);
    double e = std::uniform_real_distribution<double>(0.002, 0.1)(rng);
    std::vector<double> pos = Positions(rng, count);
    double amp[3], fr[3];
    for (int k = 0; k < 3; k++) {
      amp[k] = std::uniform_real_distribution<double>(0, 0.3)(rng);
      fr[k] = std::uniform_real_distribution<double>(0.5, 30)(rng);
    }
    std::vector<ColorCurveSample> in(count), out(2 * count);
    for (int i = 0; i < count; i++) {
      in[i] = {Wave(rng, pos[i], amp[0], fr[0], 0), Wave(rng, pos[i], amp[1], fr[1], 1),
               Wave(rng, pos[i], amp[2], fr[2], 2), pos[i], 0, {}};
    }
    int n = ColorCurveReduce(count, e, in.data(), out.data(), 0);
    ASSERT_GE(n, 2);
    ASSERT_LE(n, 2 * count - 2);
    EXPECT_EQ(out[n - 1].position, in[count - 1].position);
    for (int i = 0; i < count; i++) {
      double x = in[i].position;
      double r = At(out, n, x, [](const ColorCurveSample &s) { return s.red; });
      double g = At(out, n, x, [](const ColorCurveSample &s) { return s.green; });
      double b = At(out, n, x, [](const ColorCurveSample &s) { return s.blue; });
      ASSERT_LE(fabs(r - in[i].red), e * (1 + 1e-9)) << c << " " << i;
      ASSERT_LE(fabs(g - in[i].green), e * (1 + 1e-9)) << c << " " << i;
      ASSERT_LE(fabs(b - in[i].blue), e * (1 + 1e-9)) << c << " " << i;
    }
  }
}

TEST(CurveReduce, LinesShortInputsStepsAndClamping) {
  CurveSample line[11], out[22];
  ColorCurveSample cline[11], cout[22];
  for (int i = 0; i < 11; i++) {
    line[i] = {0.2 + 0.05 * i, 0.1 * i, 0};
    cline[i] = {0.1 * i, 0.5, 1 - 0.1 * i, 0.1 * i, 0, {}};
  }
  EXPECT_EQ(CurveReduce(11, 0.01, line, out, 0), 2);
  EXPECT_EQ(out[1].position, 1.0);
  EXPECT_EQ(ColorCurveReduce(11, 0.01, cline, cout, 1), 2);
  EXPECT_EQ(CurveReduce(1, 0.01, line, out, 0), 2);
  EXPECT_EQ(out[1].value, line[0].value);
  EXPECT_EQ(CurveReduce(2, 0.01, line, out, 0), 2);
  EXPECT_EQ(CurveReduce(0, 0.01, line, out, 0), 0);
  EXPECT_EQ(CurveReduce(3, 0.01, nullptr, out, 0), 0);
  CurveSample close[2] = {{0.1, 0.5, 0}, {0.9, 0.5001, 0}};
  EXPECT_EQ(CurveReduce(2, 0.01, close, out, 0), 3);
  EXPECT_EQ(out[0].position, out[1].position);
  ColorCurveSample marked[2] = {{0, 0, 0, 0.5, 0, {}}, {1, 1, 1, 0.6, 1, {}}};
  EXPECT_EQ(ColorCurveReduce(2, 0.01, marked, cout, 0), 3);

  // A jump between samples 0.0001 apart: the sample before it and the
  // corridor's point both stand at its position.
  CurveSample jump[8];
  for (int i = 0; i < 8; i++) jump[i] = {i < 4 ? 0.2 : 0.8, 0.1 * i, 0};
  jump[4].position = jump[3].position + 0.0001;
  int n = CurveReduce(8, 0.01, jump, out, 0);
  int at = 0;
  for (int k = 0; k < n; k++) at += out[k].position == jump[3].position;
  EXPECT_EQ(at, 2);

  // Clamping, the first sample included.
  CurveSample wild[3] = {{1.3, 0, 0}, {0.5, 0.5, 0}, {-0.2, 1, 0}};
  n = CurveReduce(3, 0.01, wild, out, 1);
  EXPECT_EQ(out[0].value, 1.0);
  EXPECT_EQ(out[n - 1].value, 0.0);
  n = CurveReduce(3, 0.01, wild, out, 0);
  EXPECT_EQ(out[0].value, 1.3);
  // Output fields beyond value and position are not written.
  out[0].user = 99;
  CurveReduce(3, 0.01, wild, out, 0);
  EXPECT_EQ(out[0].user, 99u);
}

TEST(CurveReduce, ColourBandOutsideInOneChannelEndsTheWindow) {
  // Green alone leaves its corridor at the fourth sample.
  ColorCurveSample in[6], out[12];
  for (int i = 0; i < 6; i++) in[i] = {0.5, i < 3 ? 0.5 : 0.515, 0.5, 0.1 * i, 0, {}};
  int n = ColorCurveReduce(6, 0.01, in, out, 0);
  EXPECT_GT(n, 2);
  EXPECT_NEAR(out[1].position, 0.2, 1e-15);
  for (int i = 0; i < 6; i++) in[i].green = 0.5;
  EXPECT_EQ(ColorCurveReduce(6, 0.01, in, out, 0), 2);
}

TEST(CurveReduce, AWindowStillOpenAtTheEndIsCheckedBeforeTheLastSample) {
  // Flat, then the last sample far off: the segment from the first to the
  // last sample would miss the flat samples, so the corridor's point at the
  // last flat sample is emitted first.
  CurveSample in[10], out[20];
  ColorCurveSample cin[10], cout[20];
  for (int i = 0; i < 10; i++) {
    in[i] = {i < 9 ? 0.0 : 1.0, 0.1 * i, 0};
    cin[i] = {0.3, i < 9 ? 0.0 : 1.0, 0.3, 0.1 * i, 0, {}};
  }
  int n = CurveReduce(10, 0.05, in, out, 0);
  ASSERT_EQ(n, 3);
  EXPECT_EQ(out[1].position, in[8].position);
  EXPECT_NEAR(out[1].value, 0.0, 0.05);
  n = ColorCurveReduce(10, 0.05, cin, cout, 0);
  ASSERT_EQ(n, 3);
  EXPECT_EQ(cout[1].position, cin[8].position);
  EXPECT_NEAR(cout[1].green, 0.0, 0.05);
}

}  // namespace
