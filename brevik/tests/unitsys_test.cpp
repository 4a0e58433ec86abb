// Unit systems: the units against SciPy's NIST SP 811 constants (and the
// rounded divisors of the force and mass units), random lengths through
// every distance system's text and back, plain expressions against
// Python's own arithmetic, the standard units and their hint tables, the
// quantity encoders, colour texts, round angles and the other settings.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <brevik/texthint.h>
#include <brevik/units.h>

#include "faultinject.h"
#include "pyoracle.h"

namespace {

// Puts back every setting and standard unit a test may change.
class UnitSys : public ::testing::Test {
 protected:
  void TearDown() override {
    static const int32_t kStandard[][9] = {
        {2, 3, 2, 0, 0}, {3, 1, 1, 0}, {2, 3, 1, 0, 0}, {2, 3, 0, 1, 0, 0, 0, 0, 0}, {3, 1, 0}};
    void (*select[])(int32_t) = {UnitSystemSet, ForceSystemSet, AccelerationSystemSet, SpeedSystemSet,
                                 MassSystemSet};
    const UnitSystem *(*standard[])(int32_t) = {StandardUnitSet, ForceStandardUnitSet,
                                                 AccelerationStandardUnitSet, SpeedStandardUnitSet,
                                                 MassStandardUnitSet};
    const int counts[] = {5, 4, 5, 9, 3};
    for (int q = 0; q < 5; q++) {
      for (int i = 0; i < counts[q]; i++) {
        select[q](i);
        standard[q](kStandard[q][i]);
      }
      select[q](0);
    }
    GameUnitSetScale(0.01875);
    ColorSystemSet(1);
    PercentSystemSet(0);
    LightSystemSet(0);
    LightGlobalSetLPW(179);
    CoordSysSetUpAxis(1);
  }
};

std::string Text(void (*encode)(char *, double, int32_t), double v, int32_t width = 32) {
  char b[96];
  memset(b, 'Z', sizeof b);
  encode(b, v, width);
  EXPECT_EQ(b[width], 'Z') << "wrote past the width";
  return b;
}

double Parse(void (*parse)(const char *, double *, int32_t), const char *text, int32_t flag = 1) {
  double v = -12345;
  parse(text, &v, flag);
  return v;
}

// The exact definitions, printed by SciPy; the rounded divisors and factors
// the force and mass units are defined by.
TEST_F(UnitSys, UnitsMatchTheirDefinitions) {
  std::vector<double> nist = RunPythonOracle(
      "from scipy import constants as c\n"
      "print(c.foot, c.mile, c.nautical_mile, c.inch, c.mil, c.g, c.mph, c.c, c.knot,\n"
      "      c.inch, c.foot, c.mile, c.kmh)\n",
      "");
  ASSERT_EQ(nist.size(), 13u);
  struct Case {
    void (*parse)(const char *, double *, int32_t);
    const char *text;
    double want;
  } cases[] = {
      {ParseExpression, "1 ft", nist[0]},
      {ParseExpression, "1 mi", nist[1]},
      {ParseExpression, "1 nmi", nist[2]},
      {ParseExpression, "1 in", nist[3]},
      {ParseExpression, "1 mil", nist[4]},
      {ParseAccelerationExpression, "1 G", nist[5]},
      {ParseSpeedExpression, "1 mph", nist[6]},
      {ParseSpeedExpression, "1 c", nist[7]},
      {ParseSpeedExpression, "1 kn/h", nist[8]},
      {ParseSpeedExpression, "1 in/s", nist[9]},
      {ParseAccelerationExpression, "1 ft/s2", nist[10]},
      {ParseSpeedExpression, "1 miles/s", nist[11]},
      {ParseSpeedExpression, "1 kph", nist[12]},
      {ParseForceExpression, "1 kgf", 1 / 0.102},
      {ParseForceExpression, "1 gf", 1 / 102.0},
      {ParseForceExpression, "1 tf", 1 / 0.000102},
      {ParseForceExpression, "1 lbsf", 1 / 0.225},
      {ParseForceExpression, "1 ozf", 1 / 3.6},
      {ParseSpeedExpression, "1 Ma", 1 / 0.002939},
      {ParseMassExpression, "1 oz", 0.02835},
      {ParseMassExpression, "1 lbs", 0.453592},
      {ParseMassExpression, "1 gr", 6.5e-5},
      {ParseMassExpression, "1 ct", 0.0002},
      {ParseMassExpression, "1 qt", 100},
      {ParseMassExpression, "1 T", 1000},
      {ParseExpression, "1 kft", 304.8},
      {ParseExpression, "1 c", 0.01},
  };
  for (const Case &c : cases)
    EXPECT_NEAR(Parse(c.parse, c.text), c.want, fabs(c.want) * 1e-9) << c.text;
  // The same units show what they were typed as.
  SpeedSystemSet(4);
  EXPECT_EQ(Text(EncodeSpeed, nist[6]), "1 mph");
  SpeedSystemSet(7);
  EXPECT_EQ(Text(EncodeSpeed, 299792458), "1 c");
  AccelerationSystemSet(3);
  EXPECT_EQ(Text(EncodeAcceleration, 2 * nist[5]), "2 G");
  ForceSystemSet(1);
  EXPECT_EQ(Text(EncodeForce, 1 / 0.102), "1 kgf");
}

// The number part of an encoded length, its decimals and the metres of one
// unit of its last digit's place, so a round trip can be held to what the
// text shows.
double LastDigitMetres(const std::string &text, double standard) {
  size_t end = text.find_last_of("0123456789");
  size_t start = text.find_last_not_of("0123456789.", end);
  start = start == std::string::npos ? 0 : start + 1;
  std::string number = text.substr(start, end + 1 - start);
  size_t point = number.find('.');
  int decimals = point == std::string::npos ? 0 : (int)(number.size() - point - 1);
  std::string suffix = text.substr(end + 1);
  while (!suffix.empty() && suffix[0] == ' ')
    suffix.erase(0, 1);
  static const struct {
    const char *suffix;
    double metres;
  } kUnits[] = {{"um", 1e-6}, {"mm", 1e-3}, {"cm", 0.01}, {"m", 1},       {"km", 1000},   {"Mm", 1e6},
                {"mil", 2.54e-5}, {"in", 0.0254}, {"\"", 0.0254}, {"ft", 0.3048}, {"mi", 1609.344}};
  double unit = standard;
  for (const auto &u : kUnits)
    if (suffix == u.suffix)
      unit = u.metres;
  return pow(10.0, -decimals) * unit;
}

TEST_F(UnitSys, LengthsRoundTripThroughEverySystem) {
  std::mt19937_64 rng(203);
  std::uniform_real_distribution<double> exponent(-5, 5);
  const double standard[] = {1, 1, 0.3048, 0.01875, 1};
  for (int32_t system = 0; system <= 4; system++) {
    UnitSystemSet(system);
    for (int n = 0; n < 2000; n++) {
      double d = pow(10.0, exponent(rng)) * (n % 2 ? -1 : 1);
      std::string text = Text(EncodeUnits, d);
      ASSERT_EQ(text.find('*'), std::string::npos) << text;
      double back = Parse(ParseExpression, text.c_str());
      ASSERT_NEAR(back, d, 0.6 * LastDigitMetres(text, standard[system]) + fabs(d) * 1e-12)
          << "system " << system << ": " << text;
    }
  }
}

// The texts and parses the unit systems are documented with.
TEST_F(UnitSys, DocumentedCases) {
  EXPECT_EQ(Text(EncodeUnits, 0.0015), "1.5 mm");
  EXPECT_EQ(Text(EncodeUnits, 0), "0 m");
  EXPECT_EQ(Text(EncodeUnits, -2.5), "-2.5 m");
  EXPECT_EQ(Text(EncodeUnits, -2.5, 2), "-");
  EXPECT_EQ(Text(EncodeUnits, -2.5, 1), "");
  EXPECT_EQ(Text(EncodeForce, 2500), "2500 N"); // kN lies outside the automatic choice
  EXPECT_EQ(Text(EncodeForce, 1e-12), "0 N");
  EXPECT_EQ(Text(EncodeForce, -3.5), "-3.5 N");
  EXPECT_EQ(Text(EncodeForce, -1e-12), "0 N");
  EXPECT_EQ(Text(EncodeMass, 0.0025), "2.5 g");
  EXPECT_EQ(Text(EncodeSpeed, 1e7), "10000 km/s");
  EXPECT_EQ(Text(EncodeAcceleration, 0.5), "500 mm/s2");
  EXPECT_EQ(Text(EncodeForce, 123456789, 8), "******N"); // the number fills its room: no space

  StandardUnitSet(1); // millimetres
  EXPECT_DOUBLE_EQ(Parse(ParseExpression, "5"), 0.005);
  EXPECT_DOUBLE_EQ(Parse(ParseExpression, "5mm + 3"), 0.008);
  EXPECT_DOUBLE_EQ(Parse(ParseExpression, "2ft 3in"), 0.6096); // an operand after an operand is dropped
  EXPECT_DOUBLE_EQ(Parse(ParseExpression, "2ft3in"), 0.002);  // "ft3in" is one unknown unit word
  EXPECT_DOUBLE_EQ(Parse(ParseExpression, "7 xyz"), 0.007);
  EXPECT_DOUBLE_EQ(Parse(ParseExpression, "2mm * 3mm"), 6e-6 / 0.001); // dimension 2: one mm divided out
  EXPECT_EQ(Text(EncodeUnits, 0), "0 mm");
  EXPECT_EQ(Parse(ParseExpression, "(1 + 2) * 3", 0), 9);
  EXPECT_EQ(Parse(ParseExpression, "-(2)", 0), -2);
  EXPECT_EQ(Parse(ParseExpression, "2 ^ 3", 0), 8);
  EXPECT_EQ(Parse(ParseExpression, "2mm", 0), 2); // no units without the flag
  EXPECT_EQ(Parse(ParseExpression, "", 1), 0);
  EXPECT_EQ(Parse(ParseExpression, nullptr, 1), 0);
  ParseExpression("1", nullptr, 1); // no place for the value: nothing happens

  ForceSystemSet(2);
  EXPECT_DOUBLE_EQ(Parse(ParseForceExpression, "2"), 2 / 0.225); // a plain number is in lbsf
  EXPECT_DOUBLE_EQ(Parse(ParseForceExpression, "1 + 2 N"), 1 / 0.225 + 2);
  EXPECT_DOUBLE_EQ(Parse(ParseForceExpression, "2 lbsf", 0), 2);
  ForceSystemSet(9); // out of range: kept table, stored index
  EXPECT_EQ(ForceSystemGet(), 9);
  EXPECT_EQ(Text(EncodeForce, 1 / 0.225), "1 lbsf");
  ForceSystemSet(3);
  EXPECT_EQ(Text(EncodeForce, 2.5), "2.5 N");
  EXPECT_EQ(Text(EncodeForce, 2500), "2500 N");
  MassSystemSet(0);
  EXPECT_DOUBLE_EQ(Parse(ParseMassExpression, "3"), 3); // kilograms
  MassSystemSet(1);
  EXPECT_DOUBLE_EQ(Parse(ParseMassExpression, "3"), 3 * 0.453592);
}

// Standard units: chosen by index, written into the shared table, read by
// texts and parses, named by the hint tables; indices outside a system's
// units are ignored.
TEST_F(UnitSys, StandardUnitsAndHints) {
  EXPECT_EQ(NumberOfUnits(), 5);
  EXPECT_STREQ(UnitSuffix(3), "km");
  EXPECT_EQ(UnitSuffix(5), nullptr);
  EXPECT_EQ(UnitSuffix(-1), nullptr);
  EXPECT_EQ(BestUnits(0.0015), 1);
  EXPECT_EQ(BestUnits(-2500), 3);
  EXPECT_EQ(BestUnits(1e-12), 2); // far below the smallest unit: the standard one
  EXPECT_EQ(BestUnits(1e12), 4);
  EXPECT_DOUBLE_EQ(ConvertToUnits(2500, 3), 2.5);
  EXPECT_DOUBLE_EQ(ConvertFromUnits(2.5, 1), 0.0025);
  EXPECT_EQ(ConvertToUnits(2500, 9), 2500);

  const UnitSystem *metric = StandardUnitSet(3);
  EXPECT_EQ(StandardUnitGet(), 3);
  EXPECT_EQ(metric->standard, 3);
  EXPECT_EQ(StandardUnitSet(5), metric); // ignored
  EXPECT_EQ(StandardUnitSet(-1), metric);
  EXPECT_EQ(StandardUnitGet(), 3);
  EXPECT_EQ(Text(EncodeUnits, 1e-12), "0 km");
  EXPECT_DOUBLE_EQ(Parse(ParseExpression, "2"), 2000);
  // The index lasts in its own system while another is current.
  UnitSystemSet(UNITS_ENGLISH);
  EXPECT_EQ(StandardUnitGet(), 2);
  EXPECT_DOUBLE_EQ(Parse(ParseExpression, "2"), 0.6096);
  UnitSystemSet(UNITS_METRIC);
  EXPECT_EQ(StandardUnitGet(), 3);

  // Every system of every quantity: the hint's default is the standard
  // unit, its choices index units of the system, the list has its name.
  struct Quantity {
    void (*select)(int32_t);
    int32_t (*standard)(void);
    const TextHint *(*hint)(void);
    const UnitSystem *(*set)(int32_t);
    int systems;
    const char *list;
    int unnamed; // the system without a list name, or -1
  } quantities[] = {
      {UnitSystemSet, StandardUnitGet, StandardUnitHint, StandardUnitSet, 5, "distance-unit", -1},
      {ForceSystemSet, ForceStandardUnitGet, ForceStandardUnitHint, ForceStandardUnitSet, 4, "force-unit", 3},
      {AccelerationSystemSet, AccelerationStandardUnitGet, AccelerationStandardUnitHint,
       AccelerationStandardUnitSet, 5, "acceleration-unit", 4},
      {SpeedSystemSet, SpeedStandardUnitGet, SpeedStandardUnitHint, SpeedStandardUnitSet, 9, "speed-unit", 8},
      {MassSystemSet, MassStandardUnitGet, MassStandardUnitHint, MassStandardUnitSet, 3, "mass-unit", -1},
  };
  StandardUnitSet(2);
  for (const Quantity &q : quantities) {
    for (int s = 0; s < q.systems; s++) {
      q.select(s);
      const TextHint *h = q.hint();
      ASSERT_NE(h, nullptr);
      const UnitSystem *sys = q.set(q.standard());
      int units = 0;
      while (sys->units[units])
        units++;
      int k = 0;
      for (; h[k].name; k++)
        if (h[k].name[0] != '=') {
          EXPECT_GE(h[k].value, 0);
          EXPECT_LT(h[k].value, units) << h[k].name;
        }
      EXPECT_EQ(h[k].value, q.standard()) << q.list << " system " << s;
      if (s == q.unnamed) {
        EXPECT_EQ(TextHintChoiceType(h), nullptr);
      } else {
        EXPECT_STREQ(TextHintChoiceType(h), q.list);
      }
    }
    q.select(0);
  }
  // Names select their own units.
  struct Named {
    void (*select)(int32_t);
    int system;
    const TextHint *(*hint)(void);
    const UnitSystem *(*set)(int32_t);
    const char *name;
    const char *suffix;
  } named[] = {
      {UnitSystemSet, 1, StandardUnitHint, StandardUnitSet, "centimeters", "cm"},
      {UnitSystemSet, 2, StandardUnitHint, StandardUnitSet, "feet", "ft"},
      {MassSystemSet, 0, MassStandardUnitHint, MassStandardUnitSet, "kilograms", "kg"},
      {MassSystemSet, 0, MassStandardUnitHint, MassStandardUnitSet, "tons", "T"},
      {ForceSystemSet, 1, ForceStandardUnitHint, ForceStandardUnitSet, "tonnesforce", "tf"},
      {SpeedSystemSet, 5, SpeedStandardUnitHint, SpeedStandardUnitSet, "knots", "kn/h"},
  };
  for (const Named &n : named) {
    n.select(n.system);
    int32_t unit = TextHintDecode(n.name, n.hint());
    EXPECT_STREQ(n.set(unit)->units[unit]->suffix, n.suffix) << n.name;
  }
}

// Expressions without units: Python evaluates the same expression written
// with explicit brackets and pow(); every operator groups from the left
// and "-" before an operand negates it.
struct Expression {
  std::string text, python;
  int precedence; // of its outermost operator; 9 for an operand
};

Expression RandomExpression(std::mt19937_64 &rng, int depth) {
  std::uniform_int_distribution<int> pick(0, 9), op(0, 4);
  std::uniform_real_distribution<double> number(0.5, 50);
  if (depth >= 4 || pick(rng) < 3) {
    char text[32];
    snprintf(text, sizeof text, "%.3f", number(rng));
    Expression e{text, text, 9};
    if (pick(rng) == 0)
      e = {"-" + e.text, "(-" + e.python + ")", 9};
    return e;
  }
  static const char kOps[] = "+-*/^";
  static const int kPrecedence[] = {1, 1, 2, 2, 3};
  int o = op(rng);
  int p = kPrecedence[o];
  Expression a = RandomExpression(rng, depth + 1), b;
  if (o == 4) { // small whole exponents keep the values finite
    int k = pick(rng) % 4;
    b = {std::to_string(k), std::to_string(k), 9};
  } else {
    b = RandomExpression(rng, depth + 1);
  }
  if (a.precedence < p)
    a.text = "(" + a.text + ")";
  if (b.precedence <= p)
    b.text = "(" + b.text + ")";
  std::string space = pick(rng) < 5 ? " " : "";
  Expression e;
  e.text = a.text + space + kOps[o] + space + b.text;
  e.python = o == 4 ? "pow(" + a.python + ", " + b.python + ")"
                    : "(" + a.python + " " + kOps[o] + " " + b.python + ")";
  e.precedence = p;
  return e;
}

TEST_F(UnitSys, PlainExpressionsMatchPython) {
  std::mt19937_64 rng(2030);
  std::vector<Expression> cases;
  std::string input;
  while (cases.size() < 100) {
    Expression e = RandomExpression(rng, 0);
    if (e.precedence == 9)
      continue;
    cases.push_back(e);
    input += e.python + "\n";
  }
  std::vector<double> want = RunPythonOracle(
      "import sys\n"
      "for line in sys.stdin:\n"
      "    print(repr(float(eval(line))))\n",
      input);
  ASSERT_EQ(want.size(), cases.size());
  for (size_t i = 0; i < cases.size(); i++)
    EXPECT_NEAR(Parse(ParseExpression, cases[i].text.c_str(), 0), want[i], fabs(want[i]) * 1e-12)
        << cases[i].text << "  =  " << cases[i].python;
}

TEST_F(UnitSys, ColourTexts) {
  struct Case {
    int32_t mode;
    double value;
    const char *text;
  } cases[] = {
      {1, 0.5, "0.5"},  {1, 1.0, "1.0"}, {1, -0.001, "0.0"}, {1, 1e21, "1e+21"}, {2, 0.5, "50%"},
      {2, 0.123, "12.3%"}, {3, 0.5, "128"}, {3, 1.2, "306"}, {3, -0.5, "0"}, {4, 1.0, "ff"}, {4, 0.02, "05"},
  };
  for (const Case &c : cases) {
    ColorSystemSet(c.mode);
    EXPECT_EQ(Text(EncodeColor, c.value), c.text) << c.mode << " " << c.value;
  }
  ColorSystemSet(1);
  EXPECT_EQ(Text(EncodeColor, 123.456, 4), "***");
  EXPECT_EQ(Text(EncodeColor, 3, 3), "3"); // no room for the decimal tail
  ColorSystemSet(9);
  char b[8] = "keep";
  EncodeColor(b, 0.5, sizeof b); // another system writes nothing
  EXPECT_STREQ(b, "keep");

  EXPECT_EQ(ParseColor("ff", 4), (double)(255.0f * 0.003921569f));
  EXPECT_EQ(ParseColor("128", 3), (double)(128.0f * 0.003921569f));
  EXPECT_EQ(ParseColor("(1 + 2) / 4", 1), 0.75);
  EXPECT_EQ(ParseColor("50", 2), 0.5);
  EXPECT_EQ(ParseColor("50%", 2), 0.5);
  EXPECT_EQ(ParseColor("50", 7), 0);
  ColorSystemSet(4);
  EXPECT_EQ(ParseColor("80", 0), (double)(128.0f * 0.003921569f)); // 0: the current system
  ColorSystemSet(9);
  EXPECT_EQ(ParseColor("80", 0), 0);
}

TEST_F(UnitSys, RoundAngles) {
  const double deg = M_PI / 180;
  struct Case {
    double degrees;
    int32_t group, mode;
    double want;
  } cases[] = {
      {45, 0, 0, 60},      {45, 0, -1, 30},   {45, 0, 1, 60},  {44, 7, 0, 30},   {100, 7, 0, 90},
      {5, 5, 1, 5},        {1200, 0, -1, 1000}, {3.7, 5, 0, 5}, {3.7, 5, -1, 2},  {0, 5, 0, 0},
      {-45, 4, 0, -50},    {0.37, 5, 0, 0.5},  {1000, 0, 0, 1000}, {10, 0, 0, 10},
  };
  for (const Case &c : cases)
    EXPECT_NEAR(NiceAngleStep(c.degrees * deg, c.group, c.mode), c.want * deg, 1e-12)
        << c.degrees << " " << c.group << " " << c.mode;
}

TEST_F(UnitSys, OtherSettings) {
  EXPECT_EQ(LightGlobalLPW(), 179);
  EXPECT_EQ(RadianceToLuminance(2), 358);
  EXPECT_EQ(LuminanceToRadiance(358), 2);
  EXPECT_EQ(LightGlobalSetLPW(683), 683);
  EXPECT_EQ(RadianceToLuminance(1), 683);
  EXPECT_EQ(GameUnitSetScale(0.5), 0.5);
  EXPECT_DOUBLE_EQ(Parse(ParseExpression, "3u"), 1.5);
  UnitSystemSet(UNITS_GAME);
  EXPECT_DOUBLE_EQ(Parse(ParseExpression, "3"), 1.5);
  EXPECT_EQ(Text(EncodeUnits, 1.5), "3");
  EXPECT_DOUBLE_EQ(NiceUnitStep(1.6, 0, 1), 2.0); // 3.2 units up to 4
  UnitSystemSet(UNITS_METRIC);
  EXPECT_DOUBLE_EQ(NiceUnitStep(0.37, 5, 0), 0.5);

  EXPECT_EQ(CoordSysUpAxis(), 1);
  Vector v = {9, 9, 9};
  CoordSysUpVector(&v);
  EXPECT_EQ(v.x, 0);
  EXPECT_EQ(v.y, 1);
  EXPECT_EQ(v.z, 0);
  CoordSysSetUpAxis(2);
  CoordSysSetUpAxis(3); // not an axis: ignored
  CoordSysSetUpAxis(-1);
  EXPECT_EQ(CoordSysUpAxis(), 2);
  CoordSysUpVector(&v);
  EXPECT_EQ(v.z, 1);
  EXPECT_EQ(v.y, 0);
  CoordSysUpVector(nullptr);
}

// Every encoder, every width from 0 up, on values of every size: the text
// and its terminator stay inside the width.
TEST_F(UnitSys, EncodersStayInsideTheirWidth) {
  void (*encoders[])(char *, double, int32_t) = {EncodeUnits, EncodeForce, EncodeAcceleration,
                                                  EncodeSpeed, EncodeMass, EncodeColor};
  const double values[] = {0, 1e-30, -1e-12, 0.37, -2.5, 12345.678, -1e19, 1e21, -1e300, NAN, INFINITY};
  for (int32_t system = 0; system <= 4; system++) {
    UnitSystemSet(system);
    ForceSystemSet(system);
    AccelerationSystemSet(system);
    SpeedSystemSet(system * 2);
    MassSystemSet(system % 3);
    ColorSystemSet(system);
    for (auto encode : encoders)
      for (double v : values)
        for (int32_t width = 0; width <= 24; width++) {
          char b[40];
          memset(b, 'Z', sizeof b);
          encode(b, v, width);
          ASSERT_EQ(b[width], 'Z') << v << " width " << width;
          if (width > 0 && b[0] != 'Z') {
            ASSERT_NE(memchr(b, 0, (size_t)width), nullptr) << v << " width " << width;
          }
        }
  }
}

}  // namespace
