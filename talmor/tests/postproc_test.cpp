// The post-processing record of a render output and its pixel operations:
// tone mapping, the vignette, hue and saturation against numpy and Python's
// colorsys, the edge cases of the stages as one table, and the specialised
// variants against the general functions bit for bit.
#include <math.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <talmor/rndjob.h>

#include "pyoracle.h"

namespace {

// A neutral record as an output with default finishing settings gives it.
RenderProcess Neutral() {
  RenderOutput output;
  RenderOutputInit(&output);
  RenderProcess p;
  // The conversion leaves some fields unwritten, stereoEye among them, so the record is zeroed
  // first to give them a known value.
  memset(&p, 0, sizeof p);
  // Without settings there is no image size to take, so tests of the vignette set invWidth and
  // invHeight themselves.
  RenderOutputToRenderProcess(&output, &p, nullptr);
  OrdFree(&output.bins);
  return p;
}

struct Rgb {
  float c[3];
};

// The whole colour path of one pixel.
Rgb Finish(const RenderProcess &p, Rgb in, int x = -1, int y = -1) {
  // The order matters: input levels and tone mapping, then hue and saturation, then output levels,
  // each stage reading the result of the one before. The default coordinates of -1 leave the
  // vignette out.
  Rgb a, b, c;
  RenderInputLevelAndToneMapColor(&p, in.c, a.c, x, y);
  RenderHueSatPixelColor(&p, a.c, b.c);
  RenderOutputLevelPixelColor(&p, b.c, c.c);
  return c;
}

TEST(PostProcess, ToneMappingAtFullAmountIsReinhardOnLuminance) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(0.0f, 8.0f);
  RenderProcess lum = Neutral();
  // toneMap keeps its neutral value, which selects the luminance form; the value 1 selects the
  // per-channel form. Each channel is scaled by 1 / (1 + L): the pixel (2, 0, 0) has L = 0.6 and
  // becomes (1.25, 0, 0), so a saturated colour may stay above 1.
  lum.toneAmount = 1.0f;
  std::string input;
  std::vector<Rgb> in(500), got(500);
  for (size_t i = 0; i < in.size(); i++) {
    in[i] = {{u(rng), u(rng), u(rng)}};
    RenderInputLevelAndToneMapColor(&lum, in[i].c, got[i].c, -1, -1);
    double v[3] = {in[i].c[0], in[i].c[1], in[i].c[2]};
    AppendNumbers(&input, v, 3);
  }
  std::vector<double> want = RunPythonOracle(
      "import sys, numpy as np\n"
      "c = np.array(sys.stdin.read().split(), dtype=np.float64).reshape(-1, 3)\n"
      "L = 0.3 * c[:, 0] + 0.59 * c[:, 1] + 0.11 * c[:, 2]\n"
      "print(' '.join(repr(x) for x in (c * (1.0 / (1.0 + L))[:, None]).ravel()))\n",
      input);
  ASSERT_EQ(want.size(), 3 * in.size());
  // The tolerance grows with the expected value because float rounding errors do too.
  for (size_t i = 0; i < in.size(); i++)
    for (int k = 0; k < 3; k++)
      EXPECT_NEAR(got[i].c[k], want[3 * i + k], 2e-6 * (1 + want[3 * i + k])) << i;
}

TEST(PostProcess, VignetteIsCosineFourthOfTheScaledRadius) {
  const int W = 40, H = 30;
  for (float amount : {1.0f, 0.5f}) {
    RenderProcess p = Neutral();
    p.vignette = amount;
    p.invWidth = 1.0f / W;
    p.invHeight = 1.0f / H;
    std::vector<double> got;
    // Rows are the outer loop, matching the order in which ravel flattens the oracle's grid.
    for (int y = 0; y < H; y++)
      for (int x = 0; x < W; x++) {
        // A white pixel makes the output the vignette factor itself, so reading one channel is
        // enough.
        float one[3] = {1, 1, 1}, out[3];
        RenderInputLevelAndToneMapColor(&p, one, out, x, y);
        got.push_back(out[1]);
      }
    std::string input = std::to_string(W) + " " + std::to_string(H) + " " + std::to_string(amount);
    // The radius is taken at the pixel's centre. For pixel (0, 0) of 40 by 30, u = -0.975 and v =
    // 0.967, so r = 0.33 and the factor is 0.814 at amount 1. Amount 0.5 goes half the way from 1,
    // to 0.907.
    std::vector<double> want = RunPythonOracle(
        "import sys, numpy as np\n"
        "w, h, a = sys.stdin.read().split(); w = int(w); h = int(h); a = float(a)\n"
        "y, x = np.mgrid[0:h, 0:w]\n"
        "u = (x + 0.5) * 2 / w - 1; v = 1 - (y + 0.5) * 2 / h\n"
        "r = np.hypot(u, v) * 12 / 50\n"
        "print(' '.join(repr(f) for f in (1 + a * (np.cos(np.arctan(r)) ** 4 - 1)).ravel()))\n",
        input);
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < got.size(); i++)
      EXPECT_NEAR(got[i], want[i], 1e-6) << i;
  }
  // The corner of a large image at amount 1, and no vignette off the image.
  RenderProcess p = Neutral();
  p.vignette = 1.0f;
  // With pixels this small the centre of pixel (0, 0) is practically the corner, where the radius
  // is sqrt(2) * 0.24 and the factor 1 / (1 + 0.1152)^2 = 0.804.
  p.invWidth = p.invHeight = 1.0f / 100000;
  float one[3] = {1, 1, 1}, out[3];
  RenderInputLevelAndToneMapColor(&p, one, out, 0, 0);
  EXPECT_NEAR(out[0], pow(cos(atan(sqrt(2.0) * 12 / 50)), 4), 1e-4);
  EXPECT_NEAR(out[0], 0.804, 0.001);
  // One negative coordinate is enough to switch the vignette off.
  RenderInputLevelAndToneMapColor(&p, one, out, -1, 0);
  EXPECT_EQ(out[0], 1.0f);
}

TEST(PostProcess, HueSaturationAndColorizationFollowColorsys) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> c01(0.0f, 1.0f), hue(-3.1f, 3.1f), sat(0.0f, 2.5f);
  std::string input;
  std::vector<Rgb> got;
  for (int i = 0; i < 400; i++) {
    RenderProcess p = Neutral();
    // The index forces neutral settings in turn: no hue shift when i % 4 is 1, saturation 1 when
    // it is 2, and no colorization for even i. The stages are thus tried both alone and together.
    p.hueOffset = (i % 4 == 1) ? 0.0f : hue(rng);
    p.saturation = (i % 4 == 2) ? 1.0f : sat(rng);
    p.colorization = (i % 2) ? c01(rng) : 0.0f;
    for (int k = 0; k < 3; k++)
      p.targetColor[k] = c01(rng);
    Rgb in = {{c01(rng), c01(rng), c01(rng)}}, out;
    RenderHueSatPixelColor(&p, in.c, out.c);
    got.push_back(out);
    // Nine numbers per record, in the order in which the oracle's loop unpacks them.
    double v[9] = {in.c[0], in.c[1], in.c[2], p.hueOffset, p.saturation, p.colorization,
                   p.targetColor[0], p.targetColor[1], p.targetColor[2]};
    AppendNumbers(&input, v, 9);
  }
  // A saturation pushed above 1 is moved into the value and then cut to 1. For (0.8, 0.2, 0.2) at
  // saturation 2, s goes from 0.75 to 1.5, v from 0.8 to 1.2, and the result is (1.2, 0, 0). The
  // hue wraps around, and colorization blends towards the target last.
  std::vector<double> want = RunPythonOracle(
      "import sys, colorsys, math\n"
      "a = [float(t) for t in sys.stdin.read().split()]\n"
      "out = []\n"
      "for i in range(0, len(a), 9):\n"
      "    r, g, b, off, sat, col, tr, tg, tb = a[i:i + 9]\n"
      "    h, s, v = colorsys.rgb_to_hsv(r, g, b)\n"
      "    h = h * 2 * math.pi + off\n"
      "    s = s * sat\n"
      "    if s > 1: v, s = v * s, 1.0\n"
      "    rgb = colorsys.hsv_to_rgb((h / (2 * math.pi)) % 1.0, s, v)\n"
      "    out += [c + col * (t - c) for c, t in zip(rgb, (tr, tg, tb))]\n"
      "print(' '.join(repr(x) for x in out))\n",
      input);
  ASSERT_EQ(want.size(), 3 * got.size());
  for (size_t i = 0; i < got.size(); i++)
    for (int k = 0; k < 3; k++)
      EXPECT_NEAR(got[i].c[k], want[3 * i + k], 2e-5) << i;
}

// The stages' edge cases: one record change, one pixel, the expected result.
TEST(PostProcess, EdgeCasesOfTheColourPath) {
  struct Case {
    const char *what;
    // A plain function pointer, so the lambdas in the table cannot capture; each row writes its
    // numbers into the record directly.
    void (*set)(RenderProcess *);
    Rgb in, want;
  };
  const float third = 1.0f / 3;
  const Case cases[] = {
      {"processing off passes negatives and all", [](RenderProcess *p) {
         // The exposure and output black are set to show that a disabled record ignores them. The
         // negative channel also passes through, whereas the enabled neutral record in the next
         // row raises it to 0.
         p->enabled = 0;
         p->exposure = 4;
         p->outputBlack = 0.5f;
       }, {{-0.5f, 2, 0.25f}}, {{-0.5f, 2, 0.25f}}},
      {"neutral raises negatives to 0", [](RenderProcess *) {}, {{-0.5f, 2, 0.25f}}, {{0, 2, 0.25f}}},
      {"neutral black stays black", [](RenderProcess *) {}, {{0, 0, 0}}, {{0, 0, 0}}},
      {"input black 0.2 maps grey 0.2 to 0", [](RenderProcess *p) { p->inputBlack = 0.2f; },
       {{0.2f, 0.2f, 0.2f}}, {{0, 0, 0}}},
      {"input black 0.2 keeps grey 1", [](RenderProcess *p) { p->inputBlack = 0.2f; },
       {{1, 1, 1}}, {{1, 1, 1}}},
      {"tone map grey 1 to 0.5", [](RenderProcess *p) { p->toneAmount = 1; }, {{1, 1, 1}},
       {{0.5f, 0.5f, 0.5f}}},
      {"tone map grey 3 to 0.75", [](RenderProcess *p) { p->toneAmount = 1; }, {{3, 3, 3}},
       {{0.75f, 0.75f, 0.75f}}},
      {"per-channel tone map grey 3 to 0.75", [](RenderProcess *p) {
         // For grey the luminance equals each channel, so this form must agree with the row above:
         // 3 / (1 + 3) = 0.75.
         p->toneAmount = 1;
         p->toneMap = 1;
       }, {{3, 3, 3}}, {{0.75f, 0.75f, 0.75f}}},
      {"hue pi turns red to cyan", [](RenderProcess *p) { p->hueOffset = (float)M_PI; },
       {{1, 0, 0}}, {{0, 1, 1}}},
      {"saturation 2 of 0.75 brightens by 1.5", [](RenderProcess *p) { p->saturation = 2; },
       {{0.8f, 0.2f, 0.2f}}, {{1.2f, 0, 0}}},
      {"colorization 1 gives the target", [](RenderProcess *p) {
         p->colorization = 1;
         p->targetColor[0] = 0.25;
         p->targetColor[1] = 0.5;
         p->targetColor[2] = 0.75;
       }, {{0.9f, 0.1f, 0.4f}}, {{0.25f, 0.5f, 0.75f}}},
      {"colorization 0.5 gives the midpoint", [](RenderProcess *p) {
         p->colorization = 0.5f;
         p->targetColor[0] = p->targetColor[1] = p->targetColor[2] = 0;
       }, {{1, 0.5f, 0.25f}}, {{0.5f, 0.25f, 0.125f}}},
      {"output black 0.1 on black", [](RenderProcess *p) { p->outputBlack = 0.1f; }, {{0, 0, 0}},
       {{0.1f, 0.1f, 0.1f}}},
      {"output minimums on black", [](RenderProcess *p) {
         p->outputMinRed = 0.1f;
         p->outputMinGreen = 0.2f;
         p->outputMinBlue = 0.3f;
       }, {{0, 0, 0}}, {{0.1f, 0.2f, 0.3f}}},
      {"output white 2 doubles", [](RenderProcess *p) { p->outputWhite = 2; }, {{third, 0.25f, 0.5f}},
       {{2 * third, 0.5f, 1}}},
      {"exposure 0.5", [](RenderProcess *p) { p->exposure = 0.5f; }, {{1, 2, 4}},
       {{0.5f, 1, 2}}},
      {"input gray 2 takes square roots", [](RenderProcess *p) {
         // The record stores the gray level and its inverse separately, so a change has to write
         // both. The inverse is the exponent: 0.25 to the power 0.5 is 0.5.
         p->inputGray = 2;
         p->invInputGray = 0.5f;
       }, {{0.25f, 1, 4}}, {{0.5f, 1, 2}}},
  };
  for (const Case &c : cases) {
    // Each row starts from a fresh neutral record, so no setting carries over to the next one.
    RenderProcess p = Neutral();
    c.set(&p);
    Rgb got = Finish(p, c.in);
    for (int k = 0; k < 3; k++)
      EXPECT_NEAR(got.c[k], c.want.c[k], 2e-6) << c.what << " channel " << k;
  }
}

TEST(PostProcess, LevelsOfOneAndValuesStayFinite) {
  RenderProcess p = Neutral();
  // Black levels equal to the white level leave a range of 0 to divide by, both for the overall
  // levels and for red and green. The pixels below have channels under, on and above that level.
  p.inputBlack = 1;
  p.minRed = 1;
  p.minGreen = 1;
  p.redWhite = p.greenWhite = 1;
  p.outputBlack = 0;
  const Rgb pixels[] = {{{0.5f, 2, 1}}, {{1, 1, 1}}, {{3, 0, 0.5f}}};
  for (const Rgb &in : pixels) {
    Rgb got = Finish(p, in);
    for (float c : got.c)
      EXPECT_TRUE(std::isfinite(c));
    EXPECT_TRUE(std::isfinite(RenderInputLevelAndToneMapValue(&p, in.c[0])));
    EXPECT_TRUE(std::isfinite(RenderOutputLevelPixelValue(&p, in.c[0])));
  }
  // Single values: never negative, and an undefined one ends as 0.
  RenderProcess q = Neutral();
  q.inputBlack = 0.2f;
  q.outputBlack = 0.1f;
  // The values lie on both sides of the input black 0.2, where subtracting the level alone would
  // give a negative result.
  for (float v : {-3.0f, -0.1f, 0.0f, 0.1f, 0.5f, 7.0f}) {
    EXPECT_GE(RenderOutputLevelPixelValue(&q, v), 0.0f) << v;
    EXPECT_GE(RenderInputLevelAndToneMapValue(&q, v), 0.0f) << v;
  }
  q.inputGray = 2;
  q.invInputGray = 0.5f;  // the square root of a negative value is undefined
  // -1 becomes (-1 - 0.2) / 0.8 = -1.5, whose square root is not a number; the function must turn
  // that into 0 instead of passing it on.
  EXPECT_EQ(RenderInputLevelAndToneMapValue(&q, -1.0f), 0.0f);
  // With no black level and an exponent of 1, tone mapping alone is left: 3 / (1 + 3) = 0.75.
  q.toneAmount = 1;
  q.inputBlack = 0;
  q.invInputGray = 1;
  EXPECT_FLOAT_EQ(RenderInputLevelAndToneMapValue(&q, 3.0f), 0.75f);
}

TEST(PostProcess, RecordFromAnOutputCutsNamesAndKeepsFStopPositive) {
  RenderOutput output;
  RenderOutputInit(&output);
  output.type = 11;
  output.components = 1;
  // The last byte stays as RenderOutputInit left it, because the buffer needs its terminator. The
  // record keeps at most 63 characters of the name and 255 of the identity.
  memset(output.name, 'n', sizeof output.name - 1);
  memset(output.process.identity, 'i', sizeof output.process.identity - 1);
  output.process.fStop = 0;
  output.process.vignette = 0.5f;
  RenderSettings *settings = RenderSettingsAllocate();
  // The record stores the inverse size: 1 / 200 = 0.005 and 1 / 50 = 0.02.
  settings->width = 200;
  settings->height = 50;
  RenderProcess p;
  memset(&p, 0, sizeof p);
  // A marker set before the conversion, to show that the conversion leaves this field alone.
  p.stereoEye = 2;
  RenderOutputToRenderProcess(&output, &p, settings);
  EXPECT_EQ(p.flags, 0xfefffffeu);
  EXPECT_EQ(p.outputType, 11);
  EXPECT_EQ(p.components, 1);
  EXPECT_EQ(p.alphaBuffer, -1);
  EXPECT_EQ(p.enabled, 1);
  EXPECT_EQ(p.sourceGamma, 1.0f);
  EXPECT_EQ(p.stereoEye, 2);  // not written
  EXPECT_FLOAT_EQ(p.fStop, 0.0001f);
  EXPECT_FLOAT_EQ(p.invWidth, 0.005f);
  EXPECT_FLOAT_EQ(p.invHeight, 0.02f);
  EXPECT_EQ(strlen(p.name), 63u);
  EXPECT_EQ(strlen(p.identity), 255u);
  RenderSettingsFree(settings);
  OrdFree(&output.bins);
}

// Random records whose settings are each neutral or not, with every bit allowed.
RenderProcess RandomRecord(std::mt19937 &rng) {
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  // The first draw decides between neutral and not, the second places the value in the range. For
  // maybe(1, 0.5, 3), a first draw of 0.7 and a second of 0.4 give 0.5 + 2.5 * 0.4 = 1.5. Exact
  // neutral values matter because the choice of variant depends on them.
  auto maybe = [&](float neutral, float lo, float hi) {
    return u(rng) < 0.5f ? neutral : lo + (hi - lo) * u(rng);
  };
  RenderProcess p = Neutral();
  p.hueOffset = maybe(0, -3, 3);
  p.saturation = maybe(1, 0, 2);
  p.colorization = maybe(0, 0, 1);
  for (int k = 0; k < 3; k++) {
    p.targetColor[k] = u(rng);
  }
  p.inputBlack = maybe(0, 0, 0.5f);
  p.outputBlack = maybe(0, 0, 0.3f);
  p.outputWhite = maybe(1, 0.5f, 3);
  p.minRed = maybe(0, 0, 0.3f);
  p.greenWhite = maybe(1, 0.5f, 2);
  p.outputMinBlue = maybe(0, 0, 0.2f);
  p.outputMaxRed = maybe(1, 0.5f, 2);
  return p;
}

TEST(PostProcess, ChosenVariantsEqualTheGeneralFunctionsBitForBit) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> pix(-0.5f, 4.0f);
  // Counts of how often each variant was due, so that the test cannot pass without having tried
  // them.
  int hueVariants[8] = {}, levelVariants[4] = {};
  const RenderPixelColorFunc levels[4] = {
      RenderOutputLevelPixelColor_NOP, RenderOutputLevelPixelColor_BlackWhite,
      RenderOutputLevelPixelColor_ComponentRGB, RenderOutputLevelPixelColor_BlackWhite_ComponentRGB};
  for (int i = 0; i < 100000; i++) {
    RenderProcess p = RandomRecord(rng);
    // A disabled record must pass the pixel through in both the general function and the chosen
    // one.
    if (i % 97 == 0)
      p.enabled = 0;
    float in[3] = {pix(rng), pix(rng), pix(rng)};
    // Black has a maximum channel of 0, the value by which a saturation is normally divided, and
    // random pixels would hardly hit it.
    if (i % 13 == 0)
      in[0] = in[1] = in[2] = 0;
    float general[3], variant[3];
    RenderHueSatPixelColor(&p, in, general);
    RenderPixelColorFunc hs = RenderChooseHueSat(&p, p.flags);
    hs(&p, in, variant);
    for (int k = 0; k < 3; k++)
      ASSERT_EQ(general[k], variant[k]) << "hue/sat record " << i;
    // The index has bit 0 for a hue shift, bit 1 for saturation and bit 2 for colorization, so a
    // record with hue and colorization counts under 5. Disabled records are left out because their
    // settings have no effect.
    if (p.enabled)
      hueVariants[(p.hueOffset != 0) | (p.saturation != 1) << 1 | (p.colorization != 0) << 2]++;
    RenderOutputLevelPixelColor(&p, in, general);
    RenderPixelColorFunc ol = RenderChooseOutputLevel(&p, p.flags);
    ol(&p, in, variant);
    for (int k = 0; k < 3; k++)
      ASSERT_EQ(general[k], variant[k]) << "output-level record " << i;
    // Here the returned pointer itself is compared, so the count shows which variant was really
    // chosen.
    for (int v = 0; v < 4; v++)
      levelVariants[v] += ol == levels[v];
  }
  // Each setting is neutral half the time, so each of the eight combinations is expected about
  // 12000 times. The rarest output-level case, with four neutral settings, comes up in about 1 of
  // 16 records, or 6000 times, so 1000 leaves a wide margin.
  for (int n : hueVariants)
    EXPECT_GT(n, 1000);
  for (int n : levelVariants)
    EXPECT_GT(n, 1000);
}

}  // namespace
