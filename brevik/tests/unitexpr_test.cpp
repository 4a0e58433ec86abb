// Unit terms and unit expressions: the term readers of every quantity on
// the documented cases, the evaluator against Python's own arithmetic on
// random expressions, unit powers, bracket nesting far past any real input,
// and the scalers under the unit, time, light and percent settings.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <brevik/unitexpr.h>
#include <brevik/units.h>
#include <parlo/lang.h>

#include "faultinject.h"
#include "pyoracle.h"

namespace {

// The unit, time, light, percent, frame rate, force and scale settings are global and the tests
// change them without putting them back. UnitPowers, for one, ends in METRICCM with force setting
// 2, so each test relies on this teardown, which also runs after a failed ASSERT.
class UnitExprTest : public ::testing::Test {
 protected:
  void TearDown() override {
    UnitSystemSet(UNITS_METRIC);
    TimeSystemSet(0);
    LightSystemSet(0);
    PercentSystemSet(0);
    TimeGlobalSetFPS(30);
    ForceSystemSet(0);
    GameUnitSetScale(0.01875);
  }
};

struct Read {
  ExprTerm term;
  // A copy, so it stays valid when the text was a temporary, as in AngleTerms.
  std::string rest; // the text after the term
  bool ok;
};

Read Term(ExprTermReader reader, const char *text) {
  // The -1 values show up in a failed comparison if a reader never fills the term. A null return
  // means no term was read; rest is then empty as well, so only ok tells failure from a fully
  // consumed text.
  Read r{{-1, -1}, "", false};
  const char *end = reader(text, &r.term);
  r.ok = end != nullptr;
  if (end)
    r.rest = end;
  return r;
}

struct Eval {
  ExprTerm term;
  std::string rest;
};

Eval Evaluate(const ExprTermOps &ops, const std::string &text) {
  Eval e{{-1, -1}, ""};
  // The returned tail points into text and is copied at once. It has to be non-null even for empty
  // or malformed input, since a std::string is built from it.
  e.rest = EvaluateUnitExpression(text.c_str(), &ops, &e.term);
  return e;
}

// Each reader is paired with the scaler of its own quantity, which the evaluator needs when a bare
// number meets a term that has a unit.
const ExprTermOps kPlain = {PullPlainTerm, ScalePlainTerm};
const ExprTermOps kDistance = {PullDistanceTerm, ScaleDistanceTerm};
const ExprTermOps kPercent = {PullPercentTerm, ScalePercentTerm};
const ExprTermOps kTime = {PullTimeTerm, ScaleTimeTerm};

TEST_F(UnitExprTest, DistanceTerms) {
  Read r = Term(PullDistanceTerm, "2ft");
  EXPECT_DOUBLE_EQ(r.term.value, 0.6096);
  EXPECT_EQ(r.term.power, 1);
  r = Term(PullDistanceTerm, "5'3\"");
  EXPECT_DOUBLE_EQ(r.term.value, 5 * 0.3048 + 3 * 0.0254);
  EXPECT_EQ(r.rest, "");
  // Without the closing quote the inches do not join: the term is 5 feet, 1.524 m, and "3" is left
  // over.
  r = Term(PullDistanceTerm, "5'3");
  EXPECT_DOUBLE_EQ(r.term.value, 1.524);
  EXPECT_EQ(r.term.power, 1);
  EXPECT_EQ(r.rest, "3");
  // An unknown name is swallowed but gives no unit, so the power stays 0.
  r = Term(PullDistanceTerm, "3 xyz + 1");
  EXPECT_EQ(r.term.value, 3);
  EXPECT_EQ(r.term.power, 0);
  EXPECT_EQ(r.rest, " + 1");
  // Case decides between prefixes here: "Mm" gives 2e6 and "mm" gives 0.002.
  EXPECT_DOUBLE_EQ(Term(PullDistanceTerm, "2 Mm").term.value, 2e6);
  EXPECT_DOUBLE_EQ(Term(PullDistanceTerm, "2 mm").term.value, 0.002);
  EXPECT_DOUBLE_EQ(Term(PullDistanceTerm, "4 \"").term.value, 0.1016);
  EXPECT_FALSE(Term(PullDistanceTerm, "ft").ok);
  GameUnitSetScale(0.5);
  EXPECT_DOUBLE_EQ(Term(PullDistanceTerm, "3u").term.value, 1.5);
}

TEST_F(UnitExprTest, QuantityTerms) {
  struct Case {
    ExprTermReader reader;
    const char *text;
    double value;
  } cases[] = {
      {PullSpeedTerm, "10 kph", 10 / 3.6},
      {PullAccelerationTerm, "1 G", 9.80665},
      {PullForceTerm, "2 lbsf", 2 / 0.225},
      {PullForceTerm, "3 kN", 3000},
      {PullAccelerationTerm, "2 m/s2", 2},
      {PullSpeedTerm, "3 kn/h", 3 * 1852 / 3600.0},
      {PullMassTerm, "5 gr", 5 * 0.000065},
      {PullMassTerm, "2 T", 2000},
  };
  for (const Case &c : cases) {
    Read r = Term(c.reader, c.text);
    EXPECT_DOUBLE_EQ(r.term.value, c.value) << c.text;
    EXPECT_EQ(r.term.power, 1) << c.text;
    EXPECT_EQ(r.rest, "") << c.text;
  }
  // Literal results, independent of the factors written in the table above.
  EXPECT_NEAR(Term(PullSpeedTerm, "10 kph").term.value, 2.7778, 5e-5);
  EXPECT_NEAR(Term(PullForceTerm, "2 lbsf").term.value, 8.8889, 5e-5);
  // "/" belongs to a name only before a letter.
  Read r = Term(PullForceTerm, "2 N/2");
  EXPECT_EQ(r.term.value, 2);
  EXPECT_EQ(r.rest, "/2");
}

TEST_F(UnitExprTest, TimeTerms) {
  // Expected values assume 30 frames per second. Fields count from frames upwards, so "10:15" is
  // 10 + 15/30 = 10.5 s, and "2' +08" is 2 * 18.3 + 8 = 44.6 frames, about 1.487 s.
  struct Case {
    const char *text;
    double seconds;
    int power;
  } cases[] = {
      {"10:15", 10.5, 1},           {"01:00:00:00", 3600, 1},     {"-00:00:01:15", -1.5, 1},
      {"-01:30:00:00", -5400, 1},   {"2' +08", (2 * 18.3 + 8) / 30, 1}, {"2'+8F", (2 * 18.3 + 8) / 30, 1},
      {"12f", 0.4, 1},              {"12 s", 12, 1},              {"12", 12, 0},
      {"1:2:3:4:5", 3600 + 120 + 3 + 4 / 30.0, 1},
  };
  for (const Case &c : cases) {
    Read r = Term(PullTimeTerm, c.text);
    EXPECT_NEAR(r.term.value, c.seconds, 1e-12) << c.text;
    EXPECT_EQ(r.term.power, c.power) << c.text;
  }
  // At most four fields are taken; the fifth stays in the text with its colon.
  EXPECT_EQ(Term(PullTimeTerm, "1:2:3:4:5").rest, ":5");
  // A field that is missing or negative: the text after the last ":" is a plain number.
  Read r = Term(PullTimeTerm, "10:-5");
  EXPECT_EQ(r.term.value, -5);
  EXPECT_EQ(r.term.power, 0);
  EXPECT_FALSE(Term(PullTimeTerm, "10:").ok);
  // Footage whose ending does not fit is a plain number from the start.
  r = Term(PullTimeTerm, "2'+8x");
  EXPECT_EQ(r.term.value, 2);
  EXPECT_EQ(r.rest, "'+8x");

  EXPECT_DOUBLE_EQ(Evaluate(kTime, "12").term.value, 12);
  TimeSystemSet(1);
  // With setting 1 a bare number counts frames: 12 / 30 = 0.4 s. Power -1 applies the inverse, 0.4
  // * 30 = 12.
  EXPECT_DOUBLE_EQ(ScaleTimeTerm(12, 1), 0.4);
  EXPECT_DOUBLE_EQ(ScaleTimeTerm(0.4, -1), 12);
  TimeSystemSet(0);
  EXPECT_EQ(ScaleTimeTerm(12, 1), 12);
}

TEST_F(UnitExprTest, LightPercentPixelTerms) {
  EXPECT_DOUBLE_EQ(Term(PullLightTerm, "250 cd/m2").term.value, 250 / 179.0);
  EXPECT_DOUBLE_EQ(Term(PullLightTerm, "250 CD/M2").term.value, 250 / 179.0);
  Read r = Term(PullLightTerm, "1 W/srm2");
  EXPECT_EQ(r.term.value, 1);
  EXPECT_EQ(r.term.power, 1);
  // Unlike an unknown distance name, this one is left in the text; only the space before it is
  // consumed.
  r = Term(PullLightTerm, "2 cd");
  EXPECT_EQ(r.term.power, 0);
  EXPECT_EQ(r.rest, "cd");
  LightSystemSet(1);
  EXPECT_DOUBLE_EQ(ScaleLightTerm(179, 1), 1);
  LightSystemSet(0);

  r = Term(PullPercentTerm, "50 %");
  EXPECT_DOUBLE_EQ(r.term.value, 0.5);
  EXPECT_EQ(r.term.power, 1);
  EXPECT_DOUBLE_EQ(ScalePercentTerm(50, 1), 0.5);
  // The bare 50 takes the unit of the other operand before the sum: 50 / 100 + 0.1 = 0.6.
  Eval e = Evaluate(kPercent, "50 + 10%");
  EXPECT_DOUBLE_EQ(e.term.value, 0.6);
  PercentSystemSet(1);
  EXPECT_EQ(ScalePercentTerm(50, 1), 50);

  r = Term(PullPixelTerm, "640 pixels");
  EXPECT_EQ(r.term.value, 640);
  EXPECT_EQ(r.term.power, 1);
  r = Term(PullPixelTerm, "64 pix");
  EXPECT_EQ(r.term.power, 0);
  EXPECT_EQ(r.rest, "pix");
}

TEST_F(UnitExprTest, AngleTerms) {
  const std::string degree = ParloSpecial(PARLO_SPECIAL_DEGREE);
  const double rad = M_PI / 180;
  Read r = Term(PullAngleTerm, ("30" + degree + " 15'").c_str());
  EXPECT_NEAR(r.term.value, 30.25 * rad, 1e-15);
  EXPECT_EQ(r.term.power, 1);
  r = Term(PullAngleTerm, "30 15'");
  EXPECT_NEAR(r.term.value, 30.25 * rad, 1e-15);
  // Minutes and seconds are fractions of a degree: 30 + 15/60 + 36/3600 = 30.26.
  r = Term(PullAngleTerm, "30 15' 36\"");
  EXPECT_NEAR(r.term.value, 30.26 * rad, 1e-15);
  EXPECT_EQ(r.rest, "");
  r = Term(PullAngleTerm, "30 15");
  EXPECT_EQ(r.term.value, 30);
  EXPECT_EQ(r.term.power, 0);
  EXPECT_EQ(r.rest, "15");
  const ExprTermOps angle = {PullAngleTerm, ScaleAngleTerm};
  Eval e = Evaluate(angle, "30 15");
  // The evaluator leaves a result without a unit unscaled, so the caller applies 1 - power
  // factors: one for this bare 30, none for a value that already has power 1.
  EXPECT_DOUBLE_EQ(ScaleAngleTerm(e.term.value, 1 - e.term.power), 30 * rad);
}

// The reader itself takes a bare number, or one with an unknown name, as millimetres, so the
// scaler has nothing left to do and returns its value unchanged.
TEST_F(UnitExprTest, FocalLengthTerms) {
  struct Case {
    const char *text;
    double metres;
    const char *rest;
  } cases[] = {
      {"35", 0.035, ""}, {"35mm", 0.035, ""}, {"1.4in", 0.03556, ""}, {"35 xyz", 0.035, ""},
      {"2\"", 0.0508, ""}, {"1'6\"", 0.4572, ""}, {"1'6", 0.30479999999999996, "6"},
  };
  for (const Case &c : cases) {
    Read r = Term(PullFocalLengthTerm, c.text);
    EXPECT_NEAR(r.term.value, c.metres, 1e-15) << c.text;
    EXPECT_EQ(r.rest, c.rest) << c.text;
  }
  EXPECT_EQ(ScaleFocalLengthTerm(2, 5), 2);
}

TEST_F(UnitExprTest, EvaluatorCases) {
  // Powers group from the left: "2^3^2" is 8^2 = 64, not 2^9. Incomplete input still gives a
  // value: a leading "*" is ignored, a missing right operand keeps the left one, and an open
  // bracket closes at the end of the text. An unmatched ")" ends the expression and stays in the
  // rest.
  struct Case {
    const char *text;
    double value;
    const char *rest;
  } cases[] = {
      {"2 3", 2, ""},        {"-(2+3)*2", -10, ""}, {"--5", 5, ""},     {"2*-3", -6, ""},
      {"*5", 5, ""},         {"2^3^2", 64, ""},     {"2+3*4^2", 50, ""}, {"", 0, ""},
      {"(1+2)*3", 9, ""},    {"-(2)", -2, ""},      {"2^3", 8, ""},      {"1+2)*3", 3, ")*3"},
      {"4/2/2", 1, ""},      {"2 +", 2, ""},        {"  7  ", 7, ""},    {"1 + (2", 3, ""},
      {"3 + x", 3, "x"},
  };
  for (const Case &c : cases) {
    Eval e = Evaluate(kPlain, c.text);
    EXPECT_DOUBLE_EQ(e.term.value, c.value) << c.text;
    EXPECT_EQ(e.term.power, 0) << c.text;
    EXPECT_EQ(e.rest, c.rest) << c.text;
  }
  ExprTerm t;
  // The given end character stops the evaluation and is not consumed.
  EXPECT_STREQ(EvaluateUnitSubexpression("1+2;3", &kPlain, &t, ';'), ";3");
  EXPECT_EQ(t.value, 3);
}

TEST_F(UnitExprTest, UnitPowers) {
  Eval e = Evaluate(kDistance, "1 + 2ft");
  EXPECT_DOUBLE_EQ(e.term.value, 1.6096);
  EXPECT_EQ(e.term.power, 1);
  // Multiplying adds powers, dividing subtracts them and raising multiplies them, so ft * ft / ft
  // comes back to 1.
  e = Evaluate(kDistance, "2ft * 3ft");
  EXPECT_EQ(e.term.power, 2);
  e = Evaluate(kDistance, "2ft * 3ft / 1ft");
  EXPECT_EQ(e.term.power, 1);
  e = Evaluate(kDistance, "(2m)^2");
  EXPECT_EQ(e.term.power, 2);
  // A bare number added to a length counts in the standard unit.
  UnitSystemSet(UNITS_ENGLISH);
  e = Evaluate(kDistance, "1 + 1in");
  EXPECT_DOUBLE_EQ(e.term.value, 0.3048 + 0.0254);
  UnitSystemSet(UNITS_METRICCM);
  EXPECT_DOUBLE_EQ(ScaleDistanceTerm(2, 2), 2);
  // Powers far beyond any real unit stay bounded and fast.
  e = Evaluate(kDistance, "2m^1000000000 + 1");
  EXPECT_EQ(e.term.power, 1000000000);
  e = Evaluate(kDistance, "2m^1e300");
  EXPECT_EQ(e.term.power, 2147483647);
  ForceSystemSet(2);
  EXPECT_DOUBLE_EQ(ScaleForceTerm(1, 1), 1 / 0.225);
  EXPECT_DOUBLE_EQ(ScaleForceTerm(1, -1), 0.225);
}

// Brackets nest as deep as any text asks without exhausting the stack; past
// 64 levels the expression ends at the "(".
TEST_F(UnitExprTest, DeepBrackets) {
  std::string deep(200000, '(');
  deep += "1";
  Eval e = Evaluate(kPlain, deep);
  EXPECT_EQ(e.term.value, 0);
  // 60 levels stay under the limit, so the brackets must close properly and the "*3" after them
  // still apply.
  std::string nested = std::string(60, '(') + "2" + std::string(60, ')') + "*3";
  EXPECT_EQ(Evaluate(kPlain, nested).term.value, 6);
}

// Random expressions of + - * / with unary minus and brackets, which Python
// evaluates with the same precedence and grouping.
std::string RandomExpression(std::mt19937_64 &rng, int depth) {
  std::uniform_int_distribution<int> pick(0, 9), count(1, 4), op(0, 3);
  std::uniform_real_distribution<double> number(1, 100);
  std::string s;
  int n = count(rng);
  for (int i = 0; i < n; i++) {
    if (i)
      s += std::string(" ") + "+-*/"[op(rng)] + " ";
    if (pick(rng) == 0)
      s += "-";
    // The depth limit ends the recursion, which a three in ten chance of a bracket alone would not
    // guarantee.
    if (depth < 4 && pick(rng) < 3) {
      s += "(" + RandomExpression(rng, depth + 1) + ")";
    } else {
      char text[32];
      // Numbers lie between 1 and 100, so the text is at most "100.000" and fits the buffer, and
      // no literal divisor is zero.
      snprintf(text, sizeof text, "%.3f", number(rng));
      s += text;
    }
  }
  return s;
}

TEST_F(UnitExprTest, EvaluatorMatchesPython) {
  // The fixed seed repeats the same random sequence, so a failing expression can be reproduced.
  std::mt19937_64 rng(120);
  std::vector<std::string> texts;
  std::string input;
  for (int i = 0; i < 2000; i++) {
    texts.push_back(RandomExpression(rng, 0));
    input += texts.back() + "\n";
  }
  std::vector<double> want = RunPythonOracle(
      "import sys\n"
      "for line in sys.stdin:\n"
      "    print(repr(float(eval(line))))\n",
      input);
  // Has to stop the test on a mismatch, because the loop indexes both vectors together.
  ASSERT_EQ(want.size(), texts.size());
  for (size_t i = 0; i < texts.size(); i++) {
    Eval e = Evaluate(kPlain, texts[i]);
    // The tolerance is relative to the expected value; the tiny constant keeps it above zero when
    // that value is 0.
    ASSERT_NEAR(e.term.value, want[i], fabs(want[i]) * 1e-12 + 1e-300) << texts[i];
    ASSERT_EQ(e.rest, "") << texts[i];
  }
}

}  // namespace
