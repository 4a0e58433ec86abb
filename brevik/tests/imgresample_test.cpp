// Resampling, conversion and blending: box reductions by whole factors as
// Pillow's Image.reduce gives them (within 1), the weights of the point,
// box and Gaussian tables, the weight-table cache, conversion between
// images, and the seventeen blend modes as numpy computes them.
#include <brevik/ckpt.h>
#include <brevik/image.h>
#include <brevik/xcom.h>
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include "dbcapture.h"
#include "faultinject.h"
#include "imagesupport.h"
#include "pyoracle.h"
#include "testfiles.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartImages, ImageShutdown, true);

// ---- Box reductions against Pillow ------------------------------------------------------

// Reads "name mode width height fx fy" lines; the pixels of <name>.in are
// reduced with Image.reduce((fx, fy)) into <name>.out, channel by channel
// (Pillow reduces RGBA with premultiplied alpha; the channels here are
// independent).
const char kReduce[] = R"(
import sys
from PIL import Image
for line in sys.stdin:
    name, mode, w, h, fx, fy = line.split()
    im = Image.frombytes(mode, (int(w), int(h)), open(name + '.in', 'rb').read())
    bands = [b.reduce((int(fx), int(fy))) for b in im.split()]
    out = bands[0] if mode == 'L' else Image.merge(mode, bands)
    open(name + '.out', 'wb').write(out.tobytes())
    print('ok')
)";

// Each case is written as raw bytes, reduced by one Pillow run, then resampled here and compared.
// The files r0.in, r0.out and so on are the only link between the two loops, so both must number
// the cases in the same order.
TEST(Resample, BoxByWholeFactorsAsPillowReduces) {
  ScratchDir dir("reduce");
  // Each width is a multiple of fx and each height a multiple of fy, so an output pixel averages
  // exactly fx * fy whole source pixels: 35 x 21 by 5 and 7 gives 7 x 3, and the last case shrinks
  // to a single pixel. A size that left a remainder would no longer be a plain whole-block
  // average.
  struct Case {
    ImagePixelFormat format;
    const char *mode;
    int32_t w, h, fx, fy;
  } cases[] = {{IMAGE_RGBA, "RGBA", 64, 48, 2, 2}, {IMAGE_RGB, "RGB", 60, 45, 3, 3},
               {IMAGE_GREY, "L", 64, 64, 4, 4},   {IMAGE_RGBA, "RGBA", 40, 30, 2, 3},
               {IMAGE_RGB, "RGB", 35, 21, 5, 7},  {IMAGE_RGBA, "RGBA", 16, 16, 16, 16}};
  std::string list;
  int i = 0;
  for (const Case &c : cases) {
    std::string name = "r" + std::to_string(i++);
    // The name has already advanced i, so the seeds run from 101 upwards and each case gets its
    // own pixels, the same in every run.
    WriteWholeFile(dir.Path((name + ".in").c_str()),
                   RandomPixels(c.format, (uint32_t)(c.w * c.h), 100 + i));
    list += name + " " + c.mode + " " + std::to_string(c.w) + " " + std::to_string(c.h) + " " +
            std::to_string(c.fx) + " " + std::to_string(c.fy) + "\n";
  }
  RunPython(dir.path(), kReduce, list);
  // Counting restarts so that the names match the files written above.
  i = 0;
  for (const Case &c : cases) {
    std::string name = "r" + std::to_string(i++);
    SCOPED_TRACE(name);
    Image src = MakeImage(c.format, c.w, c.h, ReadWholeFile(dir.Path((name + ".in").c_str())));
    Image dst = ImageCreate(c.format, c.w / c.fx, c.h / c.fy);
    ImageResample(dst, src, IMAGE_RESAMPLE_BOX);
    std::string got = ImageBytes(dst, c.format);
    std::string expect = ReadWholeFile(dir.Path((name + ".out").c_str()));
    // The loop below indexes expect by the size of got, so a size mismatch has to stop the test
    // here.
    ASSERT_EQ(got.size(), expect.size());
    int worst = 0;
    // Bytes pass through uint8_t before int; otherwise, where char is signed, 200 against 100
    // would compare as -56 against 100.
    for (size_t k = 0; k < got.size(); k++)
      worst = std::max(worst, abs((int)(uint8_t)got[k] - (int)(uint8_t)expect[k]));
    EXPECT_LE(worst, 1);
    // The single-threaded resampler gives the same bytes.
    Image st = ImageCreate(c.format, c.w / c.fx, c.h / c.fy);
    // This result is held to the first one byte for byte, without the tolerance of 1 allowed
    // against Pillow.
    ImageResample_ST(st, src, IMAGE_RESAMPLE_BOX);
    EXPECT_EQ(ImageBytes(st, c.format), got);
    XObjectRelease(st);
    XObjectRelease(dst);
    XObjectRelease(src);
  }
}

// ---- Weights ------------------------------------------------------------------------------

// One row of float red values resampled to width d; the red values out.
std::vector<float> Row(const std::vector<float> &red, int32_t d, int32_t mode) {
  // Only red carries data; alpha is 1 throughout, and each pixel is four floats, hence the 16
  // bytes appended. The image is one row high before and after, so only the horizontal weights
  // shape the result. Feeding a single 1 among zeros therefore reads out the weight of that source
  // pixel directly.
  std::string bytes;
  for (float r : red) {
    float px[4] = {r, 0, 0, 1};
    bytes.append((const char *)px, 16);
  }
  Image src = MakeImage(IMAGE_RGBAFP, (int32_t)red.size(), 1, bytes);
  Image dst = ImageCreate(IMAGE_RGBAFP, d, 1);
  ImageResample_ST(dst, src, mode);
  std::vector<float> out(d);
  for (int32_t j = 0; j < d; j++) {
    float px[4];
    EXPECT_EQ(ImageGetPixel(dst, (uint32_t)j, 0, IMAGE_RGBAFP, px), 0);
    out[j] = px[0];
  }
  XObjectRelease(src);
  XObjectRelease(dst);
  return out;
}

// The point rule takes the source pixel under the output pixel's centre: for 5 -> 2 the centres
// are 0.5 * 2.5 = 1.25 and 1.5 * 2.5 = 3.75, which fall in pixels 1 and 3.
TEST(Resample, PointAndBoxWeights) {
  // Point 5 -> 2 picks 1 and 3.
  EXPECT_EQ(Row({0, 1, 2, 3, 4}, 2, IMAGE_RESAMPLE_POINT), (std::vector<float>{1, 3}));
  // Box 4 -> 2: halves; 3 -> 2: 2/3 and 1/3.
  std::vector<float> four = Row({1, 0, 0, 0}, 2, IMAGE_RESAMPLE_BOX);
  EXPECT_FLOAT_EQ(four[0], 0.5f);
  EXPECT_FLOAT_EQ(four[1], 0.0f);
  // For 3 -> 2 an output pixel spans 1.5 source pixels. The first covers all of pixel 0 and half
  // of pixel 1, so the weights are 1 / 1.5 = 2/3 and 0.5 / 1.5 = 1/3; the middle pixel is shared
  // equally by both outputs.
  std::vector<float> three = Row({1, 0, 0}, 2, IMAGE_RESAMPLE_BOX);
  EXPECT_FLOAT_EQ(three[0], 2.0f / 3);
  EXPECT_FLOAT_EQ(Row({0, 1, 0}, 2, IMAGE_RESAMPLE_BOX)[0], 1.0f / 3);
  EXPECT_FLOAT_EQ(Row({0, 1, 0}, 2, IMAGE_RESAMPLE_BOX)[1], 1.0f / 3);
  // Upscaling, whatever the mode, is the point rule: 2 -> 5 reads 0, 0, 1, 1, 1.
  for (int32_t mode : {IMAGE_RESAMPLE_POINT, IMAGE_RESAMPLE_BOX, IMAGE_RESAMPLE_GAUSSIAN})
    EXPECT_EQ(Row({7, 9}, 5, mode), (std::vector<float>{7, 7, 9, 9, 9})) << mode;
  // Equal sizes copy.
  std::vector<float> same = {0.1f, -2.0f, 3.5f, 0.25f};
  // The comparison is exact, so even in Gaussian mode equal sizes must neither blur nor clamp:
  // -2.0 and 3.5 have to come back unchanged.
  EXPECT_EQ(Row(same, 4, IMAGE_RESAMPLE_GAUSSIAN), same);
}

// The Gaussian weights of the table for s -> d, by the rule in numpy: the
// resampled row of the values v (one per line: "s d v0 v1 ...").
const char kGaussian[] = R"(
import sys, math, numpy as np
for line in sys.stdin:
    f = line.split()
    s, d = int(f[0]), int(f[1]); v = np.array([float(x) for x in f[2:]])
    r = s / d; m = math.ceil(r); sigma = 0.5 * r
    out = []
    for j in range(d):
        g = (j + 0.5) * r; h = math.floor(g + 0.5)
        taps = []
        for k in range(h - m, h + m):
            if 0 <= k < s:
                t = 2.5066282746310002 * sigma * math.exp(-0.5 / sigma ** 2 * (k + 0.5 - g) ** 2)
                if t >= 0.05: taps.append((k, t))
        total = sum(t for _, t in taps)
        out.append(sum(np.float32(t / total) * v[k] for k, t in taps))
    print(' '.join('%.9g' % x for x in out))
)";

// As an example of the rule, 10 -> 3 has r = 3.33 and m = 4. Output 0 is centred at g = 1.67 with
// h = 2, so the taps run from -2 to 5; those below 0 are dropped and the remaining weights are
// divided by their own sum, which keeps the edges from darkening.
TEST(Resample, GaussianWeightsAsTheRuleGivesThem) {
  std::string input;
  std::vector<std::vector<float>> rows;
  // The list holds pairs of source and target width: 10 -> 3, 17 -> 5, 9 -> 4 and 100 -> 7. None
  // of the ratios is whole, so the outputs of a row see differently placed taps.
  std::vector<int32_t> sizes = {10, 3, 17, 5, 9, 4, 100, 7};
  for (size_t c = 0; c + 1 < sizes.size(); c += 2) {
    std::vector<float> v;
    input += std::to_string(sizes[c]) + " " + std::to_string(sizes[c + 1]);
    for (int32_t k = 0; k < sizes[c]; k++) {
      // The values step through multiples of 0.1 from 0 to 1 in a scrambled order (0, 0.4, 0.8,
      // 0.1, ...), so a tap shifted by one pixel changes the sum. One decimal also survives the
      // six digits of to_string.
      v.push_back((float)((k * 37) % 11) / 10.0f);
      input += " " + std::to_string(v.back());
    }
    input += "\n";
    rows.push_back(v);
  }
  std::vector<double> expect = RunPythonOracle(kGaussian, input);
  // The oracle's numbers arrive as one flat list, 3 + 5 + 4 + 7 = 19 in all; this index walks it
  // across the rows, and the check after the loops catches surplus values.
  size_t at = 0;
  for (size_t c = 0; c < rows.size(); c++) {
    std::vector<float> got = Row(rows[c], sizes[2 * c + 1], IMAGE_RESAMPLE_GAUSSIAN);
    for (float g : got) {
      ASSERT_LT(at, expect.size());
      EXPECT_NEAR(g, expect[at++], 1e-5) << sizes[2 * c] << " -> " << sizes[2 * c + 1];
    }
  }
  EXPECT_EQ(at, expect.size());
}

TEST(Resample, WeightTablesAreKeptAndShared) {
  Image src = ImageCreate(IMAGE_RGB, 91, 53), a = ImageCreate(IMAGE_RGBA, 31, 19),
        b = ImageCreate(IMAGE_RGB, 31, 19);
  ImageClear(src);
  int32_t gen0, hit0, miss0, gen1, hit1, miss1;
  // The first call makes sure the tables exist, whether it builds them or finds them, so the
  // counters are read only after it.
  ImageResample(a, src, IMAGE_RESAMPLE_GAUSSIAN);
  ImageTestResampleCounters(&gen0, &hit0, &miss0);
  ImageResample_ST(b, src, IMAGE_RESAMPLE_GAUSSIAN);
  ImageTestResampleCounters(&gen1, &hit1, &miss1);
  EXPECT_EQ(gen1, gen0);
  // The second call adds two hits, matching one table for 91 -> 31 and one for 53 -> 19. The
  // destination's format and the choice of threaded or single-threaded resampler make no
  // difference to the sharing.
  EXPECT_EQ(hit1, hit0 + 2);
  EXPECT_EQ(miss1, miss0);
  // RGB into RGBA works in bytes: both give the same pixels.
  EXPECT_EQ(ImageBytes(a, IMAGE_RGB), ImageBytes(b, IMAGE_RGB));
  // 3 is not accepted as a resampling mode and raises the error that Catch returns.
  EXPECT_EQ(Catch([&] { ImageResample(a, src, 3); }), KXe_BADARG);
  XObjectRelease(a);
  XObjectRelease(b);
  XObjectRelease(src);
}

TEST(Resample, FloatImagesKeepValuesOutsideTheUnitRange) {
  // Each output averages two equal values, so 2 and -1 must come out exactly; clamping to the unit
  // range would turn them into 1 and 0.
  std::vector<float> v = {2.0f, 2.0f, -1.0f, -1.0f};
  std::vector<float> out = Row(v, 2, IMAGE_RESAMPLE_BOX);
  EXPECT_EQ(out, (std::vector<float>{2.0f, -1.0f}));
}

// ---- Conversion between images -------------------------------------------------------------

TEST(Convert, SizesMustMatch) {
  Image a = ImageCreate(IMAGE_RGB, 10, 10), b = ImageCreate(IMAGE_RGB, 10, 11);
  const float grey[4] = {0.5f, 0.5f, 0.5f, 1};
  // The source is grey and the destination zero, so even a partial conversion before the refusal
  // would show up in the 10 * 10 * 3 = 300 bytes checked at the end.
  ImageSet(b, grey);
  ImageClear(a);
  DbCapture capture(1);
  EXPECT_EQ(Catch([&] { ImageConvert(a, b); }), KXe_BADARG);
  EXPECT_TRUE(capture.contains("#[fail] <image>"));
  EXPECT_EQ(ImageBytes(a, IMAGE_RGB), std::string(300, '\0'));
  XObjectRelease(a);
  XObjectRelease(b);
}

// ---- Blending ----------------------------------------------------------------------------------

// The blend of source pixels onto destination pixels ("mode amount
// channels s0 s1 s2 s3 d0 d1 d2 d3" per line) by the algorithm, f in double
// precision and the update in float.
const char kBlend[] = R"(
import sys, math, numpy as np
f32 = np.float32
def clamp(x, lo, hi): return lo if x < lo else hi if x > hi else x
def f(m, g, s):
    g = float(g); s = float(s)
    if m == 2: return s + g
    if m == 3: return g - s
    if m == 4: return abs(g - s)
    if m == 5: return s * g
    if m == 6: return 1 - (1 - clamp(g, 0, 1)) * (1 - clamp(s, 0, 0.99999))
    if m == 7: return f(5 if g < 0.5 else 14, g, s)
    if m == 8:
        if s < 0.5: return (2 * s + (1 - 2 * s) * g) * g
        return math.sqrt(g) * (2 * s - 1) + 2 * g * (1 - s) if g >= 0 else 0
    if m == 9: return f(5 if s < 0.5 else 14, g, s)
    if m == 10: return min(s, g)
    if m == 11: return max(s, g)
    if m == 12:
        if g >= 1: return 1
        if g == 0: return 0
        if s >= 1: return 1
        return min(1, g / (1 - clamp(s, 0, 0.99999)))
    if m == 13:
        if g == 1: return 1
        if s == 0: return 0
        return max(0, 1 - (1 - clamp(g, 0, 1)) / s)
    if m == 14: return 1 - (1 - clamp(g, 0, 1)) * 2 * (1 - clamp(s, 0, 0.99999))
    return s
for line in sys.stdin:
    v = line.split(); m = int(v[0]); k = f32(v[1]); n = int(v[2])
    S = [f32(x) for x in v[3:7]]; D = [f32(x) for x in v[7:11]]
    c = f32(k * S[3])
    if m == 1:
        if n == 4: D[3] = f32(clamp(float(D[3]) - float(c), 0, 1))
        else: D[:3] = S[:3]
    elif D[3] == 0 and m != 3 or m == 15:
        D = S[:]
    else:
        c = min(f32(1), c); a = f32(D[3] + (f32(1) - D[3]) * c)
        if m == 16:
            D = [f32(D[i] + S[i]) for i in range(3)] + [a]
        else:
            D[3] = f32(clamp(float(a), 0, 1))
            if D[3] > 0: c = f32(c / D[3])
            for i in range(min(n, 3)):
                g = D[i]; fv = f32(f(m, g, S[i])); D[i] = f32(g + (fv - g) * c)
    print(' '.join('%.9g' % x for x in D))
)";

TEST(Blend, EveryModeAsNumpyComputesIt) {
  std::string input;
  std::vector<std::vector<float>> cases;
  uint32_t state = 7;
  // A linear congruential generator with a fixed seed repeats the same cases in every run. The
  // shift discards the low bits, which repeat quickly, and dividing 0..999 by 999 makes both 0 and
  // 1 reachable.
  auto next = [&]() {
    state = state * 1103515245u + 12345u;
    return (float)((state >> 8) % 1000) / 999.0f;
  };
  for (int32_t mode = 0; mode <= 17; mode++)
    for (int rep = 0; rep < 12; rep++) {
      // A case is laid out as mode, amount, channel count, four source values (indices 3 to 6) and
      // four destination values (7 to 10). Source values are stretched to 1.2 to reach the clamps,
      // and rep 2 zeroes the destination alpha to reach the branch that copies the source.
      std::vector<float> c = {(float)mode, rep % 3 == 0 ? 1.0f : next(), rep % 4 == 1 ? 3.0f : 4.0f};
      for (int i = 0; i < 8; i++)
        c.push_back(i == 7 && rep == 2 ? 0.0f : next() * (i < 4 ? 1.2f : 1.0f));
      // These two cases set exact 0 and 1, which random draws would seldom hit but modes 12 and 13
      // treat separately: a destination of 1 stays 1 whatever the source.
      if (rep == 5)
        c[4] = 0;  // a black source channel (colour burn's s = 0)
      if (rep == 6)
        c[7] = 1;  // a white destination channel
      cases.push_back(c);
      std::ostringstream line;
      // Nine significant digits restore a float exactly, so numpy starts from the same inputs.
      line.precision(9);
      for (float v : c)
        line << v << " ";
      input += line.str() + "\n";
    }
  std::vector<double> expect = RunPythonOracle(kBlend, input);
  ASSERT_EQ(expect.size(), cases.size() * 4);
  for (size_t k = 0; k < cases.size(); k++) {
    const std::vector<float> &c = cases[k];
    float s[4] = {c[3], c[4], c[5], c[6]}, d[4] = {c[7], c[8], c[9], c[10]};
    // The blend updates d in place.
    ImageBlendPixel(s, d, c[1], (int32_t)c[0], (int32_t)c[2]);
    for (int i = 0; i < 4; i++)
      EXPECT_NEAR(d[i], expect[4 * k + i], 1e-5) << "mode " << c[0] << " case " << k << " " << i;
  }
}

TEST(Blend, Cases) {
  // Worked by hand: in the second row c = 0.5 * 1, so green goes from 0.5 to 0.5 + (1 - 0.5) * 0.5
  // = 0.75. Mode 1 keeps the colours and lowers alpha to 1 - 0.25, and mode 12 gives 0.5 / (1 -
  // 0.5) = 1.
  struct Case {
    int32_t mode;
    float amount;
    float s[4], d[4], out[4];
  } cases[] = {
      {0, 1, {1, 0, 0, 1}, {0, 0, 1, 1}, {1, 0, 0, 1}},
      {0, 0.5f, {1, 1, 1, 1}, {0, 0.5f, 0, 1}, {0.5f, 0.75f, 0.5f, 1}},
      {5, 1, {0.2f, 0.3f, 0.4f, 0.5f}, {0.9f, 0.9f, 0.9f, 0}, {0.2f, 0.3f, 0.4f, 0.5f}},  // copied
      {1, 1, {0.3f, 0.3f, 0.3f, 0.25f}, {0.1f, 0.2f, 0.3f, 1}, {0.1f, 0.2f, 0.3f, 0.75f}},
      {12, 1, {0.5f, 0.5f, 0.5f, 1}, {0.5f, 0.5f, 0.5f, 1}, {1, 1, 1, 1}},
      {16, 1, {0.25f, 0.25f, 0.25f, 1}, {0.5f, 0.5f, 0.5f, 0.5f}, {0.75f, 0.75f, 0.75f, 1}},
  };
  for (const Case &c : cases) {
    float d[4];
    // The table is const and the blend overwrites its destination, so it works on a copy.
    memcpy(d, c.d, sizeof d);
    ImageBlendPixel(c.s, d, c.amount, c.mode, 4);
    for (int i = 0; i < 4; i++)
      EXPECT_FLOAT_EQ(d[i], c.out[i]) << "mode " << c.mode << " " << i;
  }
  // Subtract onto a transparent destination still subtracts, c divided by
  // the new alpha.
  float s[4] = {0.25f, 0.25f, 0.25f, 0.5f}, d[4] = {1, 1, 1, 0};
  // The new alpha is 0 + 1 * 0.5 = 0.5, so c becomes 0.5 / 0.5 = 1 and the full difference 1 -
  // 0.25 = 0.75 is stored. Copying the source, as other modes do at alpha 0, would give 0.25.
  ImageBlendPixel(s, d, 1, IMAGE_BLEND_SUBTRACT, 4);
  EXPECT_FLOAT_EQ(d[3], 0.5f);
  EXPECT_FLOAT_EQ(d[0], 0.75f);
}

TEST(Blend, MergeRefusesOtherSizes) {
  Image a = ImageCreate(IMAGE_RGBA, 10, 10), b = ImageCreate(IMAGE_RGBA, 10, 12);
  ImageClear(a);
  const float white[4] = {1, 1, 1, 1};
  // White over a cleared destination makes a partly done merge visible in the 10 * 10 * 4 = 400
  // bytes, which must still be zero after the refusal.
  ImageSet(b, white);
  DbCapture capture(1);
  EXPECT_EQ(Catch([&] { ImageMerge(a, b, IMAGE_BLEND_NORMAL, 1); }), KXe_BADARG);
  EXPECT_EQ(ImageBytes(a, IMAGE_RGBA), std::string(400, '\0'));
  XObjectRelease(a);
  XObjectRelease(b);
}

}  // namespace
