// Colour conversions: HSV against Python's colorsys, L*a*b* against Little
// CMS, the working-space matrices against a derivation made here, the RGBE
// encoding against Greg Ward's frexp/ldexp formula, and the ramps' tables.
#include <brevik/color.h>

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <lcms2.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// ---- HSV -------------------------------------------------------------------

struct HsvCase {
  double r, g, b;     // input colour
  double h, s, v;     // colorsys.rgb_to_hsv (hue in turns)
  double r2, g2, b2;  // colorsys.hsv_to_rgb of (h, s, v)
};

// colorsys' answers for random colours and for quantised ones, whose ties
// between the largest components exercise the order of the hue tests.
std::vector<HsvCase> ColorsysTable() {
  // The fixed seed makes every run print the same 2000 + 300 rows. repr writes enough digits for
  // each double to be read back exactly, which the tight tolerances and the exact comparison of v
  // depend on.
  const char *cmd =
      "/usr/bin/python3 -c \""
      "import colorsys, random\n"
      "rng = random.Random(1804)\n"
      "cols = [(rng.random(), rng.random(), rng.random()) for _ in range(2000)]\n"
      "cols += [(rng.randint(0, 4) / 4, rng.randint(0, 4) / 4, rng.randint(0, 4) / 4)"
      " for _ in range(300)]\n"
      "for r, g, b in cols:\n"
      "    h, s, v = colorsys.rgb_to_hsv(r, g, b)\n"
      "    print(*map(repr, (r, g, b, h, s, v) + colorsys.hsv_to_rgb(h, s, v)))\n"
      "\"";
  std::vector<HsvCase> out;
  FILE *p = popen(cmd, "r");
  if (!p)
    return out;
  HsvCase c;
  // Reading stops at the end of the output or at the first row without nine numbers. popen
  // succeeds as soon as the shell starts, so a missing interpreter shows up here as an empty
  // table, not as a null pipe.
  while (fscanf(p, "%lf %lf %lf %lf %lf %lf %lf %lf %lf", &c.r, &c.g, &c.b,
                &c.h, &c.s, &c.v, &c.r2, &c.g2, &c.b2) == 9)
    out.push_back(c);
  pclose(p);
  return out;
}

// Hue difference in radians, across the wrap at 2 pi.
double HueDiff(double a, double b) {
  // Hues of 0.01 and 2 pi - 0.01 are 0.02 apart, not almost a full turn. Both arguments must
  // already lie within one turn, otherwise the second term can go negative.
  double d = std::fabs(a - b);
  return std::min(d, 2 * M_PI - d);
}

TEST(ColorHSV, MatchesPythonColorsys) {
  std::vector<HsvCase> table = ColorsysTable();
  // Without this check an empty table would skip the loop and the test would pass having compared
  // nothing.
  ASSERT_EQ(table.size(), 2300u) << "could not run /usr/bin/python3";
  for (const HsvCase &c : table) {
    Vector rgb = {c.r, c.g, c.b}, hsv, back;
    ColorRGBtoHSV(&rgb, &hsv);
    EXPECT_GE(hsv.x, 0.0);
    EXPECT_LT(hsv.x, 2 * M_PI);
    EXPECT_LE(HueDiff(hsv.x, c.h * 2 * M_PI), 1e-12) << c.r << " " << c.g << " " << c.b;
    EXPECT_NEAR(hsv.y, c.s, 1e-15);
    // The value is the largest component itself, with no arithmetic on it, so it has to match
    // exactly.
    EXPECT_EQ(hsv.z, c.v);

    Vector in = {c.h * 2 * M_PI, c.s, c.v};
    ColorHSVtoRGB(&in, &back);
    EXPECT_NEAR(back.x, c.r2, 1e-12);
    EXPECT_NEAR(back.y, c.g2, 1e-12);
    EXPECT_NEAR(back.z, c.b2, 1e-12);

    // The float forms compute in double and only round the results.
    FVector frgb = {(float)c.r, (float)c.g, (float)c.b}, fhsv;
    FColorRGBtoHSV(&frgb, &fhsv);
    // Widens the already rounded floats instead of using c.r, c.g and c.b again: both forms must
    // see the same input for their rounded results to be equal.
    Vector wide = {frgb.x, frgb.y, frgb.z}, dh;
    ColorRGBtoHSV(&wide, &dh);
    EXPECT_EQ(fhsv.x, (float)dh.x);
    EXPECT_EQ(fhsv.y, (float)dh.y);
    // The high-dynamic-range form is held only to a few float steps, and its hue goes through
    // HueDiff because rounding may put it on the other side of the wrap.
    FColorRGBtoHSVHDR(&frgb, &fhsv);
    EXPECT_LE(HueDiff(fhsv.x, dh.x), 2e-6);
    EXPECT_NEAR(fhsv.y, dh.y, 1e-6);
    FVector fback;
    FColorHSVtoRGBHDR(&fhsv, &fback);
    EXPECT_NEAR(fback.x, frgb.x, 2e-6);
    EXPECT_NEAR(fback.y, frgb.y, 2e-6);
    EXPECT_NEAR(fback.z, frgb.z, 2e-6);
  }
}

TEST(ColorHSV, StatedCases) {
  struct {
    Vector rgb;
    double hue;
  } cases[] = {{{1, 0, 0}, 0},
               {{0, 1, 0}, 2 * M_PI / 3},
               {{0, 0, 1}, 4 * M_PI / 3},
               {{1, 0, 1}, 5 * M_PI / 3},
               {{1, 1, 0}, M_PI / 3}};
  for (auto &c : cases) {
    Vector hsv;
    ColorRGBtoHSV(&c.rgb, &hsv);
    EXPECT_NEAR(hsv.x, c.hue, 1e-15);
    EXPECT_EQ(hsv.y, 1.0);
  }
  Vector black = {0, 0, 0}, white = {1, 1, 1}, hsv;
  ColorRGBtoHSV(&black, &hsv);
  EXPECT_EQ(hsv.x, 0.0);
  EXPECT_EQ(hsv.y, 0.0);
  EXPECT_EQ(hsv.z, 0.0);
  ColorRGBtoHSV(&white, &hsv);
  EXPECT_EQ(hsv.x, 0.0);
  EXPECT_EQ(hsv.y, 0.0);
  EXPECT_EQ(hsv.z, 1.0);

  // Negative and multi-turn hues reduce into one turn; hues that cannot be
  // reduced still give a colour.
  Vector a = {-M_PI / 3, 1, 1}, b = {5 * M_PI / 3, 1, 1}, c = {5 * M_PI / 3 + 4 * M_PI, 1, 1};
  Vector ra, rb, rc;
  ColorHSVtoRGB(&a, &ra);
  ColorHSVtoRGB(&b, &rb);
  ColorHSVtoRGB(&c, &rc);
  EXPECT_NEAR(ra.x, rb.x, 1e-14);
  EXPECT_NEAR(ra.y, rb.y, 1e-14);
  EXPECT_NEAR(ra.z, rb.z, 1e-14);
  EXPECT_NEAR(rc.z, rb.z, 1e-14);
  // No particular colour is expected for these hues, only finite components. 1e300 is finite, but
  // neighbouring doubles there are much further apart than 2 pi, so its place within a turn means
  // nothing.
  for (double h : {(double)INFINITY, -(double)INFINITY, (double)NAN, 1e300}) {
    Vector in = {h, 0.5, 0.8}, out;
    ColorHSVtoRGB(&in, &out);
    EXPECT_TRUE(std::isfinite(out.x) && std::isfinite(out.y) && std::isfinite(out.z));
  }

  // High-dynamic-range forms.
  FVector bright = {4, 2, 0}, fh, unit = {1, 0.5f, 0}, uh;
  // bright is four times unit, so hue and saturation must come out the same and only the value
  // carries the 4. Scaling by a power of two rounds nothing, hence the exact comparisons.
  FColorRGBtoHSVHDR(&bright, &fh);
  FColorRGBtoHSVHDR(&unit, &uh);
  EXPECT_EQ(fh.z, 4.0f);
  EXPECT_EQ(fh.y, 1.0f);
  EXPECT_EQ(fh.x, uh.x);
  // 6.2831855f is the float nearest to 2 pi. A hue of one full turn must give exactly the colour
  // of hue 0, not fall into a sector past the last.
  FVector full = {6.2831855f, 1, 1}, zero = {0, 1, 1}, r1, r2;
  FColorHSVtoRGBHDR(&full, &r1);
  FColorHSVtoRGBHDR(&zero, &r2);
  EXPECT_EQ(r1.x, r2.x);
  EXPECT_EQ(r1.y, r2.y);
  EXPECT_EQ(r1.z, r2.z);
  // Hue 7: h = 6.68..., beyond the sixth sector: the last case (v, p, q).
  FVector seven = {7.0f, 0.5f, 2.0f}, r7;
  FColorHSVtoRGBHDR(&seven, &r7);
  // 0.95492965 is 6 / (2 pi), sectors per radian. Hue 7 gives h = 6.6845 and f = 0.6845, so the
  // last component is 2 * (1 - 0.34225), about 1.3155. The hue is not reduced to one turn first; a
  // reduced hue would land in the first sector.
  float h = 7.0f * 0.95492965f, f = h - std::floor(h);
  EXPECT_EQ(r7.x, 2.0f);
  EXPECT_EQ(r7.y, 2.0f * (1 - 0.5f));
  EXPECT_EQ(r7.z, 2.0f * (1 - 0.5f * f));
}

// ---- XYZ and L*a*b* ---------------------------------------------------------

// The working space derived here: primaries as columns of xyz, scaled so
// that the white point maps to (1, 1, 1).
Eigen::Matrix3d WorkingRGBtoXYZ() {
  // Rows are the x, y chromaticities of red, green and blue, then of the white point. The missing
  // z is always 1 - x - y.
  const double xy[4][2] = {{0.67, 0.33}, {0.21, 0.71}, {0.14, 0.08}, {0.3101, 0.3162}};
  Eigen::Matrix3d c;
  for (int p = 0; p < 3; p++)
    c.col(p) << xy[p][0], xy[p][1], 1 - xy[p][0] - xy[p][1];
  // Turns the white chromaticity into XYZ with Y = 1, about (0.9807, 1, 1.1818). Solving c * k = w
  // then gives the amount of each primary that adds up to this white, and scaling the columns by k
  // makes RGB (1, 1, 1) map to it.
  Eigen::Vector3d w(xy[3][0] / xy[3][1], 1, (1 - xy[3][0] - xy[3][1]) / xy[3][1]);
  Eigen::Vector3d k = c.inverse() * w;
  return c * k.asDiagonal();
}

cmsCIEXYZ WhiteW() {
  cmsCIExyY xyY = {0.3101, 0.3162, 1.0};
  cmsCIEXYZ w;
  cmsxyY2XYZ(&w, &xyY);
  return w;
}

TEST(ColorXYZ, WorkingSpaceMatrices) {
  Eigen::Matrix3d toXYZ = WorkingRGBtoXYZ();
  cmsCIEXYZ w = WhiteW();
  Vector white = {w.X, w.Y, w.Z}, rgb;
  ColorXYZtoRGB(&white, &rgb);
  EXPECT_NEAR(rgb.x, 1.0, 1e-14);
  EXPECT_NEAR(rgb.y, 1.0, 1e-14);
  EXPECT_NEAR(rgb.z, 1.0, 1e-14);

  // Each primary maps onto its own channel.
  for (int p = 0; p < 3; p++) {
    // Column p is the XYZ of primary p at full strength, so converting it back has to give 1 in
    // channel p and 0 in the others. A swapped row or column in the matrix would show here, though
    // white alone might not reveal it.
    Eigen::Vector3d x = toXYZ.col(p);
    Vector xyz = {x(0), x(1), x(2)};
    ColorXYZtoRGB(&xyz, &rgb);
    const double got[3] = {rgb.x, rgb.y, rgb.z};
    for (int c = 0; c < 3; c++)
      EXPECT_NEAR(got[c], c == p ? 1.0 : 0.0, 1e-14) << p << c;
  }

  // A colour whose RGB would be (2, 1, -1) is shifted and scaled.
  Eigen::Vector3d x = toXYZ * Eigen::Vector3d(2, 1, -1);
  // Adding 1 lifts the smallest component to 0, giving (3, 2, 0); dividing by the largest then
  // gives (1, 2/3, 0).
  Vector xyz = {x(0), x(1), x(2)};
  ColorXYZtoRGB(&xyz, &rgb);
  EXPECT_NEAR(rgb.x, 1.0, 1e-14);
  EXPECT_NEAR(rgb.y, 2.0 / 3.0, 1e-14);
  EXPECT_NEAR(rgb.z, 0.0, 1e-14);
  // Black has a largest component of 0, so the scaling must not divide by it; the result stays 0
  // instead of becoming NaN.
  Vector black = {0, 0, 0};
  ColorXYZtoRGB(&black, &rgb);
  EXPECT_EQ(rgb.x, 0.0);
  EXPECT_EQ(rgb.z, 0.0);
}

TEST(ColorLAB, MatchesLittleCMS) {
  std::mt19937_64 rng(1976);
  std::uniform_real_distribution<double> u(0.0, 1.2);
  // Two different whites show that the white argument is really used and not replaced by a
  // built-in one.
  const cmsCIEXYZ whites[2] = {WhiteW(), *cmsD50_XYZ()};
  for (const cmsCIEXYZ &w : whites) {
    Vector white = {w.X, w.Y, w.Z};
    for (int n = 0; n < 3000; n++) {
      // Small values reach the linear segment near black.
      double scale = n % 3 == 0 ? 0.01 : 1.0;
      // Scaled samples reach 0.012, on both sides of the switch to the linear segment at
      // 216/24389, about 0.00886 of the white. Unscaled ones go up to 1.2, so values brighter than
      // the white are covered too.
      cmsCIEXYZ xyz = {u(rng) * scale, u(rng) * scale, u(rng) * scale};
      cmsCIELab ref;
      cmsXYZ2Lab(&w, &ref, &xyz);
      Vector in = {xyz.X, xyz.Y, xyz.Z}, lab, back;
      ColorXYZtoLAB(&in, &lab, &white);
      EXPECT_NEAR(lab.x, ref.L, 1e-10);
      EXPECT_NEAR(lab.y, ref.a, 1e-10);
      EXPECT_NEAR(lab.z, ref.b, 1e-10);

      cmsCIEXYZ refXYZ;
      cmsLab2XYZ(&w, &refXYZ, &ref);
      ColorLABtoXYZ(&lab, &back, &white);
      EXPECT_NEAR(back.x, refXYZ.X, 1e-12);
      EXPECT_NEAR(back.y, refXYZ.Y, 1e-12);
      EXPECT_NEAR(back.z, refXYZ.Z, 1e-12);
    }
  }

  // RGB to L*a*b* goes through the working space with the white W.
  Eigen::Matrix3d toXYZ = WorkingRGBtoXYZ();
  cmsCIEXYZ w = WhiteW();
  for (int n = 0; n < 500; n++) {
    Eigen::Vector3d c(u(rng), u(rng), u(rng));
    Eigen::Vector3d x = toXYZ * c;
    cmsCIEXYZ xyz = {x(0), x(1), x(2)};
    cmsCIELab ref;
    cmsXYZ2Lab(&w, &ref, &xyz);
    Vector rgb = {c(0), c(1), c(2)}, lab, back;
    ColorRGBtoLAB(&rgb, &lab);
    EXPECT_NEAR(lab.x, ref.L, 1e-9);
    EXPECT_NEAR(lab.y, ref.a, 1e-9);
    EXPECT_NEAR(lab.z, ref.b, 1e-9);
    // Back to RGB: the same colour with its largest component 1.
    ColorLABtoRGB(&lab, &back);
    // The way back divides by the largest component even when that is below 1: (0.6, 0.3, 0.15)
    // returns as (1, 0.5, 0.25). Brightness is therefore lost and only the ratios can be compared.
    // No component is negative here, so no shift takes part.
    double hi = c.maxCoeff();
    EXPECT_NEAR(back.x, c(0) / hi, 1e-12);
    EXPECT_NEAR(back.y, c(1) / hi, 1e-12);
    EXPECT_NEAR(back.z, c(2) / hi, 1e-12);
  }
}

TEST(ColorLAB, StatedCases) {
  Vector white = {0.95, 1.0, 1.09}, lab, xyz;
  // The white measured against itself gives three ratios of 1, so L* is 116 - 16 = 100 and the
  // differences behind a* and b* cancel exactly.
  ColorXYZtoLAB(&white, &lab, &white);
  EXPECT_EQ(lab.x, 100.0);
  EXPECT_EQ(lab.y, 0.0);
  EXPECT_EQ(lab.z, 0.0);
  Vector black = {0, 0, 0};
  ColorXYZtoLAB(&black, &lab, &white);
  EXPECT_NEAR(lab.x, 0.0, 1e-14);
  EXPECT_EQ(lab.y, 0.0);
  Vector l100 = {100, 0, 0}, l8 = {8, 0, 0};
  ColorLABtoXYZ(&l100, &xyz, &white);
  EXPECT_EQ(xyz.x, 0.95);
  EXPECT_EQ(xyz.y, 1.0);
  EXPECT_EQ(xyz.z, 1.09);
  // L* = 8 sits where the cube meets the linear segment: both give epsilon.
  ColorLABtoXYZ(&l8, &xyz, &white);
  // (8 + 16) / 116 is 6/29, and its cube is 216/24389.
  EXPECT_NEAR(xyz.y, 216.0 / 24389.0, 1e-17);
}

// ---- ramps --------------------------------------------------------------------

void ExpectRGB(const FVector &c, float r, float g, float b) {
  EXPECT_FLOAT_EQ(c.x, r);
  EXPECT_FLOAT_EQ(c.y, g);
  EXPECT_FLOAT_EQ(c.z, b);
}

TEST(ColorRamps, WavelengthAndFraction) {
  FVector c;
  ColorWavelengthToRGB(380.0f, &c);
  ExpectRGB(c, 0.3f, 0, 0.3f);
  ColorWavelengthToRGB(780.0f, &c);
  ExpectRGB(c, 0.3f, 0, 0);
  ColorWavelengthToRGB(379.9f, &c);
  ExpectRGB(c, 0, 0, 0);
  ColorWavelengthToRGB(780.1f, &c);
  ExpectRGB(c, 0, 0, 0);
  // From here to 612.5 each colour has full channels and at most one at half. A half value is the
  // middle of a slope, so it moves if either end of that slope is shifted.
  ColorWavelengthToRGB(500.0f, &c);
  ExpectRGB(c, 0, 1, 0.5f);
  ColorWavelengthToRGB(465.0f, &c);
  ExpectRGB(c, 0, 0.5f, 1);
  ColorWavelengthToRGB(545.0f, &c);
  ExpectRGB(c, 0.5f, 1, 0);
  ColorWavelengthToRGB(612.5f, &c);
  ExpectRGB(c, 1, 0.5f, 0);
  ColorWavelengthToRGB(400.0f, &c);  // 410/60 of red, dimmed to 0.65
  ExpectRGB(c, (float)(40.0 / 60.0) * 0.65f, 0, 0.65f);
  ColorWavelengthToRGB(740.0f, &c);
  ExpectRGB(c, 0.65f, 0, 0);
  // The 9s are a marker: a NaN wavelength must leave the output as it was, not set it to black.
  c = {9, 9, 9};
  ColorWavelengthToRGB(NAN, &c);
  ExpectRGB(c, 9, 9, 9);

  // Each quarter of the ramp moves one channel: blue to cyan, green, yellow, then red. 0.375 is
  // halfway through the second quarter, so blue has dropped to 0.5. Fractions outside 0 to 1 take
  // the colour of the nearer end.
  struct {
    float f, r, g, b;
  } ramp[] = {{-1, 0, 0, 1},     {0, 0, 0, 1},       {0.125f, 0, 0.5f, 1},
              {0.25f, 0, 1, 1},  {0.375f, 0, 1, 0.5f}, {0.5f, 0, 1, 0},
              {0.625f, 0.5f, 1, 0}, {0.75f, 1, 1, 0}, {0.875f, 1, 0.5f, 0},
              {1, 1, 0, 0},      {3, 1, 0, 0}};
  for (auto &e : ramp) {
    ColorFractionToRGB(e.f, &c);
    ExpectRGB(c, e.r, e.g, e.b);
  }
}

// ---- RGBE -----------------------------------------------------------------------

// Greg Ward's reference encoding and decoding (Radiance).
void WardEncode(float r, float g, float b, unsigned char out[4]) {
  float v = r;
  if (g > v) v = g;
  if (b > v) v = b;
  if (v < 1e-32) {
    out[0] = out[1] = out[2] = out[3] = 0;
  } else {
    int e;
    // frexp splits v into a mantissa in [0.5, 1) and a power of two, so the factor is 2^(8 - e)
    // and the largest component lands in 128 to 255. For v = 1 the mantissa is 0.5 and e is 1: the
    // factor is 128 and the exponent byte 129.
    v = std::frexp(v, &e) * 256.0 / v;
    // The casts cut off the fraction; an encoder that rounds to nearest would differ from these
    // bytes.
    out[0] = (unsigned char)(r * v);
    out[1] = (unsigned char)(g * v);
    out[2] = (unsigned char)(b * v);
    out[3] = (unsigned char)(e + 128);
  }
}

void WardDecode(const unsigned char in[4], float *r, float *g, float *b) {
  if (in[3]) {
    // Undoes the bias of 128 and the 8 mantissa bits: exponent byte 129 gives 2^-7, and 128 * 2^-7
    // is 1 again.
    float f = std::ldexp(1.0, in[3] - (int)(128 + 8));
    *r = in[0] * f;
    *g = in[1] * f;
    *b = in[2] * f;
  } else {
    *r = *g = *b = 0;
  }
}

TEST(ColorRGBE, MatchesWardFormula) {
  std::mt19937_64 rng(1991);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  // 2^-110 is below the 1e-32 cut-off, so some samples take the black branch, while 2^100 keeps
  // the exponent byte well inside its range.
  std::uniform_int_distribution<int> e(-110, 100);
  for (int n = 0; n < 20000; n++) {
    // One scale serves all three channels because they share an exponent; with separate scales the
    // smaller ones would mostly be cut to 0.
    float k = std::ldexp(1.0f, e(rng));
    FVector c = {u(rng) * k, u(rng) * k, u(rng) * k};
    unsigned char got[4], want[4];
    ColorRGBtoRGBE(&c, got);
    WardEncode(c.x, c.y, c.z, want);
    ASSERT_EQ(std::memcmp(got, want, 4), 0) << c.x << " " << c.y << " " << c.z;
    FVector d;
    float r, g, b;
    ColorRGBEtoRGB(got, &d);
    WardDecode(got, &r, &g, &b);
    // A byte times a power of two fits a float without rounding, so decoding is compared exactly.
    EXPECT_EQ(d.x, r);
    EXPECT_EQ(d.y, g);
    EXPECT_EQ(d.z, b);
  }

  // For mix the largest component 0.5 has e = 0 and a factor of 256, giving 128, 64, 0 and
  // exponent byte 128. tiny lies below the 1e-32 cut-off and must encode as four zeros.
  FVector one = {1, 1, 1}, mix = {0.5f, 0.25f, 0}, tiny = {1e-33f, 0, 0}, d;
  unsigned char q[4];
  ColorRGBtoRGBE(&one, q);
  EXPECT_EQ(q[0], 128);
  EXPECT_EQ(q[1], 128);
  EXPECT_EQ(q[2], 128);
  EXPECT_EQ(q[3], 129);
  ColorRGBEtoRGB(q, &d);
  ExpectRGB(d, 1, 1, 1);
  ColorRGBtoRGBE(&mix, q);
  EXPECT_EQ(q[0], 128);
  EXPECT_EQ(q[1], 64);
  EXPECT_EQ(q[2], 0);
  EXPECT_EQ(q[3], 128);
  ColorRGBtoRGBE(&tiny, q);
  EXPECT_EQ(q[0] | q[1] | q[2] | q[3], 0);
  // An exponent byte of 0 means black whatever the other three bytes hold.
  const unsigned char blackCode[4] = {200, 10, 3, 0};
  ColorRGBEtoRGB(blackCode, &d);
  ExpectRGB(d, 0, 0, 0);
}

}  // namespace
