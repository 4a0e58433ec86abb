// Unit number formatting and nice steps: the texts of the distance systems
// against the documented cases, EncodeDouble against the C library's printf
// on random values, every width down to 0 kept inside the buffer, and
// NiceStep against a brute-force search over each mantissa group.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <random>
#include <string>

#include <brevik/units.h>

#include "faultinject.h"

namespace {

// Restores the distance system and the other settings a test changes.
class UnitsTest : public ::testing::Test {
 protected:
  // Runs after each test, even one that an ASSERT cut short, so a changed scale or limit can't
  // reach the next test. The values are the ones SettingsHoldTheirDefaults expects to find.
  void TearDown() override {
    UnitSystemSet(UNITS_METRIC);
    EnglishSetInchLimit(36);
    GameUnitSetScale(0.01875);
  }
};

using Encoder = void (*)(char *, double, int32_t);

// The width must be 1 to 64: the returned string is read up to a terminator that f has to write,
// since the 'Z' fill leaves none in the buffer.
std::string Encode(Encoder f, double m, int32_t width = 16) {
  char buffer[64];
  memset(buffer, 'Z', sizeof buffer);
  f(buffer, m, width);
  return buffer;
}

// The width counts the terminator. At width 8, 12345.678 loses the space and two decimals to
// become "12.35km", 7 characters; at width 6 the number has 3 places left, which turn into stars.
// 1e27 m is 1e21 Mm, large enough for the exponent form.
TEST_F(UnitsTest, MetricTexts) {
  struct Case {
    double m;
    int32_t width;
    const char *text;
  } cases[] = {
      {1.5, 16, "1.5 m"},         {0.0025, 16, "2.5 mm"},     {0, 16, "0 m"},
      {12345.678, 16, "12.3457 km"}, {1e-12, 16, "0 m"},      {12345.678, 8, "12.35km"},
      {0.0015, 16, "1.5 mm"},     {1e-5, 16, "10 um"},        {3e7, 16, "30 Mm"},
      {1e27, 16, "1e+21 Mm"},     {1234567890.0, 6, "***Mm"},  {10, 16, "10 m"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(Encode(EncodeMetricUnits, c.m, c.width), c.text) << c.m << " width " << c.width;
  UnitSystemSet(UNITS_METRICCM);
  EXPECT_EQ(Encode(EncodeMetricUnits, 0.025), "2.5 cm");
  EXPECT_EQ(Encode(EncodeMetricUnits, 0), "0 m");
}

// 0.9144 m is exactly 36 inches and stays in inches, as the limit is inclusive; 0.9398 m is 37 and
// splits into 3'1". Whole feet such as 3.6576 m show no inch part.
TEST_F(UnitsTest, EnglishTexts) {
  struct Case {
    double m;
    const char *text;
  } cases[] = {
      {0.9144, "36\""},      {0.9398, "3'1\""},    {3.6576, "12'"},      {20000, "12.4274 mi"},
      {0.0001, "3.937 mil"}, {1.6002, "5'3\""},    {0.0254 * 5.25, "5.25\""}, {0, "0 ft"},
      {0.3, "11.811\""},
  };
  for (const Case &c : cases)
    EXPECT_EQ(Encode(EncodeEnglishUnits, c.m), c.text) << c.m;
  // With the limit at 12, the same 36 inches lie past it and become feet.
  EnglishSetInchLimit(12);
  EXPECT_EQ(Encode(EncodeEnglishUnits, 0.9144), "3'");
}

// The scale is metres per game unit: 0.0375 / 0.01875 = 2, and 0.1 / 0.01875 = 5.33.
TEST_F(UnitsTest, GameAndPlainTexts) {
  EXPECT_EQ(Encode(EncodeGameUnits, 0.0375), "2");
  EXPECT_EQ(Encode(EncodeGameUnits, 30), "1600");
  EXPECT_EQ(Encode(EncodeGameUnits, 0.1), "5.33");
  GameUnitSetScale(1);
  EXPECT_EQ(Encode(EncodeGameUnits, 20), "20");
  EXPECT_EQ(Encode(EncodePlainUnits, 0.00003), "0.00003");
  EXPECT_EQ(Encode(EncodePlainUnits, 0), "0");
  EXPECT_EQ(Encode(EncodePlainUnits, 2.25), "2.3");
  EXPECT_EQ(Encode(EncodePlainUnits, 1.234e-9), "0");
  EXPECT_EQ(Encode(EncodePlainUnits, 0.0123), "0.012");
}

TEST_F(UnitsTest, EncodeDoubleCases) {
  char b[16];
  EXPECT_EQ(EncodeDouble(3.0, b, 8, 2, 1), 0);
  EXPECT_STREQ(b, "3.0");
  EncodeDouble(3.14159, b, 8, 2, 1);
  EXPECT_STREQ(b, "3.14");
  // The result is 1 here because a nonzero value has lost all its digits; the minus sign goes with
  // them.
  EXPECT_EQ(EncodeDouble(-0.001, b, 8, 2, 1), 1);
  EXPECT_STREQ(b, "0.0");
  EXPECT_EQ(EncodeDouble(-0.001, b, 8, 2, 0), 1);
  EXPECT_STREQ(b, "0");
  EncodeDouble(-0.00001, b, 8, 4, 0);
  EXPECT_STREQ(b, "0");
  // Unlike the unit encoders, this width leaves out the terminator: 4 gives four stars, so the
  // buffer needs one byte more.
  EncodeDouble(123456.0, b, 4, 2, 1);
  EXPECT_STREQ(b, "****");
  EncodeDouble(12.0, b, 3, 2, 1); // "12" leaves one character: no ".0"
  EXPECT_STREQ(b, "12");
  EXPECT_EQ(EncodeDouble(2.5e21, b, 12, 2, 1), 0);
  EXPECT_STREQ(b, "2.5e+21");
  EncodeDouble(0.15, b, 8, 12, 0); // decimals above 8 count as 8
  EXPECT_STREQ(b, "0.15");
}

// The fixed-text rule with glibc's printf as the oracle for the digits.
std::string PrintfFixed(double v, int p, int room) {
  static const double bias[9] = {0.05, 0.005, 5e-4, 5e-5, 5e-6, 5e-7, 5e-8, 5e-9, 5e-10};
  char text[128];
  // Returns before the trimming and the star rule, neither of which applies to the exponent form;
  // the caller cuts this text to the width itself.
  if (fabs(v) > 1e20) {
    snprintf(text, sizeof text, "%g", v);
    return text;
  }
  // The bias is a twentieth of the last place, added away from zero, so ties don't round to even:
  // with p 0, 2.5 becomes 2.55 and prints "3", and 2.46 also prints "3".
  snprintf(text, sizeof text, "%.*f", p, v + (v < 0 ? -bias[p] : bias[p]));
  std::string s = text;
  // Without this check, p 0 would strip the zeros of a whole number and turn "100" into "1".
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0')
      s.pop_back();
    if (s.back() == '.')
      s.pop_back();
  }
  // Room is checked before "-0" loses its sign, so -0.001 with p 2 and room 1 gives "*", not "0".
  if ((int)s.size() > room)
    s.assign(room, '*');
  if (s == "-0")
    s = "0";
  return s;
}

TEST_F(UnitsTest, EncodeDoubleMatchesPrintf) {
  std::mt19937_64 rng(19);
  std::uniform_real_distribution<double> mantissa(-10, 10);
  // Exponents up to 22 take values past 1e20 into the exponent form, and decimals 0 to 8 reach
  // each entry of the bias table.
  std::uniform_int_distribution<int> exponent(-12, 22), decimals(0, 8), width(1, 30);
  for (int i = 0; i < 20000; i++) {
    double v = mantissa(rng) * pow(10.0, exponent(rng));
    int p = decimals(rng), w = width(rng);
    char b[64];
    EncodeDouble(v, b, w, p, 0);
    std::string want = PrintfFixed(v, p, w);
    // An exponent text too long for the width is cut, not starred: "2.5e+21" at width 4 is "2.5e".
    if (fabs(v) > 1e20)
      want = want.substr(0, (size_t)w);
    ASSERT_EQ(b, want) << v << " p " << p << " w " << w;
  }
}

// No encoder writes past the width it is given, for any width and magnitude.
TEST_F(UnitsTest, EncodersStayInsideTheirWidth) {
  Encoder encoders[] = {EncodeMetricUnits, EncodeEnglishUnits, EncodeGameUnits, EncodePlainUnits};
  // Several values sit at unit changes: 37 inches is just over the default inch limit, and
  // 16093.44 m is ten miles.
  const double values[] = {0, 1e-9, 0.0004, 0.01, 0.3, 1.6, 37 * 0.0254, 100, 16000, 16093.44, 1e9, 1e30};
  for (int system = 0; system <= 4; system++) {
    UnitSystemSet(system);
    for (Encoder f : encoders)
      for (double m : values)
        for (int32_t width = 0; width <= 20; width++) {
          char buffer[40];
          memset(buffer, 'Z', sizeof buffer);
          f(buffer, m, width);
          // Starting at width covers the first byte past the end; at width 0 the whole buffer must
          // stay untouched.
          for (int i = width; i < (int)sizeof buffer; i++) {
            ASSERT_EQ(buffer[i], 'Z') << "system " << system << " value " << m << " width " << width;
          }
          // Width 0 has no room for a terminator, so strlen would have nothing to stop it.
          if (width > 0) {
            ASSERT_LT(strlen(buffer), (size_t)width);
          }
        }
  }
}

TEST_F(UnitsTest, SettingsHoldTheirDefaults) {
  EXPECT_EQ(UnitSystemGet(), 0);
  EXPECT_EQ(EnglishInchLimit(), 36);
  EXPECT_DOUBLE_EQ(GameUnitScale(), 0.01875);
  EXPECT_DOUBLE_EQ(LightGlobalLPW(), 179);
  EXPECT_DOUBLE_EQ(TimeGlobalFPS(), 30);
  EXPECT_DOUBLE_EQ(TimeGlobalFPFt(), 18.3);
  EXPECT_EQ(TimeSystemGet(), 0);
  EXPECT_EQ(PercentSystemGet(), 0);
  EXPECT_EQ(ColorSystemGet(), 1);
  EXPECT_EQ(LightSystemGet(), 0);
  EXPECT_EQ(ForceSystemGet(), 0);
  EXPECT_EQ(MassSystemGet(), 0);
  TimeGlobalSetFPS(0); // ignored
  EXPECT_DOUBLE_EQ(TimeGlobalFPS(), 30);
  // An index out of range is stored and keeps the current table.
  UnitSystemSet(9);
  EXPECT_EQ(UnitSystemGet(), 9);
  EXPECT_EQ(Encode(EncodeMetricUnits, 1.5), "1.5 m");
  // EncodeMetricUnits follows the current system whatever its name says, so 0.3048 m reads as
  // feet.
  UnitSystemSet(UNITS_ENGLISH);
  EXPECT_EQ(Encode(EncodeMetricUnits, 0.3048), "1 ft");
}

// ---- Nice steps --------------------------------------------------------------

TEST_F(UnitsTest, NiceStepCases) {
  EXPECT_DOUBLE_EQ(NiceStep(0.37, 0, 0), 1.0);
  EXPECT_DOUBLE_EQ(NiceStep(0.37, 5, 0), 0.5);
  EXPECT_DOUBLE_EQ(NiceStep(0.37, 5, -1), 0.2);
  EXPECT_DOUBLE_EQ(NiceStep(0.37, 5, 1), 0.5);
  // Nearest is measured in logarithms: 7.5 lies midway between 5 and 10, but its ratio to 10 is
  // smaller (1.33 against 1.5).
  EXPECT_DOUBLE_EQ(NiceStep(7.5, 5, 0), 10);
  EXPECT_DOUBLE_EQ(NiceStep(-3, 7, 0), -2.5);
  EXPECT_DOUBLE_EQ(NiceStep(1000, 5, 1), 1000);
  EXPECT_EQ(NiceStep(0, 3, 1), 0);
  EXPECT_DOUBLE_EQ(NiceEnglishStep(0.01, 5, 0), 0.0127);
  EXPECT_DOUBLE_EQ(NiceEnglishStep(20000, 5, 0), 16093.44);
  // 0.002 m is 0.079 inch, between the binary fractions 1/16 and 1/8.
  EXPECT_DOUBLE_EQ(NiceEnglishStep(0.002, 0, -1), 0.0015875);
  EXPECT_DOUBLE_EQ(NiceEnglishStep(0.002, 0, 1), 0.003175);
  EXPECT_DOUBLE_EQ(NiceEnglishStep(15000, 0, 1), 16093.44); // 10^5 ft is past ten miles
  EXPECT_NEAR(NiceEnglishStep(0.0001, 0, 0), 0.000254, 1e-15);
  EXPECT_DOUBLE_EQ(NiceGameUnitStep(0.05, 0, 0), 0.0375);
  EXPECT_DOUBLE_EQ(NiceGameUnitStep(0.05, 0, 1), 0.075);
  // Exactly 2 units still moves up to 4 in mode 1, while mode -1 keeps 2.
  EXPECT_DOUBLE_EQ(NiceGameUnitStep(0.0375, 0, 1), 0.075);
  EXPECT_DOUBLE_EQ(NiceGameUnitStep(0.0375, 0, -1), 0.0375);
  EXPECT_EQ(NiceGameUnitStep(0, 0, 0), 0);
}

// A brute-force search: every mantissa of the group at the neighbouring
// powers of ten, chosen in logarithms (nearest: ties go up).
double BruteNiceStep(double x, int group, int mode) {
  static const double groups[8][5] = {{1, 10}, {1, 2, 10}, {1, 2.5, 10}, {1, 2, 2.5, 10},
                                      {1, 5, 10}, {1, 2, 5, 10}, {1, 2.5, 5, 10}, {1, 2, 2.5, 5, 10}};
  // Short rows of groups are padded with zeros; these counts keep the loop off them.
  static const int counts[8] = {2, 3, 3, 4, 3, 4, 4, 5};
  double a = fabs(x), la = log10(a);
  double k0 = floor(la);
  double best = NAN, bestScore = INFINITY;
  for (double k = k0 - 1; k <= k0 + 1; k++) {
    for (int i = 0; i < counts[group]; i++) {
      // Adding k to the mantissa's logarithm keeps exact powers of ten whole, so they compare
      // equal to la.
      double c = groups[group][i] * pow(10.0, k), lc = log10(groups[group][i]) + k;
      double score;
      if (mode < 0)
        score = lc <= la ? la - lc : INFINITY;
      else if (mode > 0)
        score = lc >= la ? lc - la : INFINITY;
      else
        score = fabs(lc - la);
      // A ruled-out candidate scores INFINITY and can't win the first tie, because comparing with
      // the initial NAN is false.
      if (score < bestScore || (score == bestScore && c > best)) {
        bestScore = score;
        best = c;
      }
    }
  }
  return x < 0 ? -best : best;
}

TEST_F(UnitsTest, NiceStepMatchesBruteForce) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> mantissa(1, 10);
  std::uniform_int_distribution<int> exponent(-30, 30), sign(0, 1);
  for (int group = 0; group < 8; group++) {
    for (int i = 0; i < 10000; i++) {
      double x = mantissa(rng) * pow(10.0, exponent(rng)) * (sign(rng) ? -1 : 1);
      for (int mode = -1; mode <= 1; mode++) {
        double want = BruteNiceStep(x, group, mode), got = NiceStep(x, group, mode);
        // The tolerance is relative because the steps span some sixty powers of ten.
        ASSERT_NEAR(got, want, fabs(want) * 1e-13) << x << " group " << group << " mode " << mode;
      }
    }
  }
}

}  // namespace
