// Separable convolution: random images and kernels against scipy's
// convolve1d on both axes in the interior and the renormalised windows at
// the borders, the channels each mode filters, byte images, one band
// against eight bit for bit, the small kernels of the rules, refused
// arguments and a band's failure reported.
#include <brevik/image.h>
#include <brevik/iutils.h>
#include <gtest/gtest.h>
#include <math.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "faultinject.h"
#include "imagesupport.h"
#include "iutilsupport.h"
#include "testfiles.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartUtilities, StopUtilities, true);

// For "name w h channels first count normalise" lines, with name.in (float32
// pixels), name.kv and name.kh (float32 kernels): name.ref, the filtered
// image by the rule (float64: tap i at offset i - (n - 1) / 2, a window cut
// at an edge divided by the sum of the taps it used, the channels not
// filtered copied), and name.int, scipy's convolve1d along the rows and
// then the columns (kernels reversed, as convolve1d flips them) with 0 where
// either pass reached an edge.
const char kConvolve[] = R"(
import sys
import numpy as np
from scipy import ndimage
def rule(a, k, axis):
    a = np.moveaxis(a, axis, 0)
    n, half = len(k), (len(k) - 1) // 2
    out = np.zeros_like(a)
    for p in range(a.shape[0]):
        lo, hi = max(-half, -p), min(n - 1 - half, a.shape[0] - 1 - p)
        s = sum(k[i + half] * a[p + i] for i in range(lo, hi + 1))
        if lo != -half or hi != n - 1 - half:
            total = sum(k[i + half] for i in range(lo, hi + 1))
            s = s * (1.0 / total if total != 0 else 1.0)
        out[p] = s
    return np.moveaxis(out, 0, axis)
for line in sys.stdin:
    name, w, h, c, first, count, norm = line.split()
    w, h, c, first, count = int(w), int(h), int(c), int(first), int(count)
    img = np.fromfile(name + '.in', dtype=np.float32).astype(np.float64).reshape(h, w, c)
    kv = np.fromfile(name + '.kv', dtype=np.float32).astype(np.float64)
    kh = np.fromfile(name + '.kh', dtype=np.float32).astype(np.float64)
    if norm == '1':
        kv = kv / kv.sum() if kv.sum() != 0 else kv
        kh = kh / kh.sum() if kh.sum() != 0 else kh
    ref, inner = img.copy(), np.zeros_like(img)
    sel = slice(first, first + count)
    ref[:, :, sel] = rule(rule(img[:, :, sel], kv, 0), kh, 1)
    full = ndimage.convolve1d(ndimage.convolve1d(img[:, :, sel], kv[::-1], axis=0, mode='constant'),
                              kh[::-1], axis=1, mode='constant')
    hv, hh = (len(kv) - 1) // 2, (len(kh) - 1) // 2
    mask = np.zeros((h, w), bool)
    mask[hv:h - (len(kv) - 1 - hv), hh:w - (len(kh) - 1 - hh)] = True
    inner[:, :, sel] = np.where(mask[:, :, None], full, 0)
    ref.tofile(name + '.ref')
    inner.tofile(name + '.int')
    print(name, int(mask.sum()))
)";

// The lower bound of 0.05 for positive kernels keeps the sum of a window cut at an edge at 0.05 or
// more, so dividing by it stays well conditioned; other kernels take taps of either sign. Each
// call moves rng on, so the order of the calls decides which taps a case gets.
std::vector<float> RandomKernel(std::mt19937 &rng, int32_t n, bool positive) {
  std::uniform_real_distribution<float> d(positive ? 0.05f : -1.0f, 1.0f);
  std::vector<float> k(n);
  for (float &v : k)
    v = d(rng);
  return k;
}

std::string Floats(const std::vector<float> &v) {
  return std::string((const char *)v.data(), v.size() * 4);
}

// The way back for the float64 files of the script: eight bytes make one value, and a shorter
// remainder would be dropped by the division.
std::vector<double> Doubles(const std::string &bytes) {
  std::vector<double> v(bytes.size() / 8);
  memcpy(v.data(), bytes.data(), v.size() * 8);
  return v;
}

// A count other than 1 or 3 falls through to four channels.
ImagePixelFormat FloatFormat(int32_t channels) {
  return channels == 1 ? IMAGE_GREYFP : channels == 3 ? IMAGE_RGBFP : IMAGE_RGBAFP;
}

TEST(Convolution, FloatImagesMatchScipyInsideAndTheEdgeRuleAtTheBorders) {
  ScratchDir dir("convolve");
  // The cases cover cut windows and odd lengths on purpose: 31 taps on a 12 by 9 image leave no
  // interior pixel at all, since the half width of 15 exceeds both sides, and the 6 and 4 tap
  // kernels are even, so they reach further forward than back (6 taps run from -2 to +3).
  struct Case {
    int32_t w, h, channels, nV, nH, mode, channel, normalise;
  } cases[] = {{41, 29, 4, 5, 7, 4, 0, 1}, {23, 37, 3, 9, 3, 3, 0, 0}, {30, 20, 1, 3, 11, 1, 0, 1},
               {19, 17, 4, 7, 1, 3, 0, 1}, {16, 25, 4, 1, 5, 1, 2, 0}, {12, 9, 4, 31, 31, 4, 0, 1},
               {33, 14, 3, 6, 4, 1, 1, 1}};
  std::mt19937 rng(17);
  std::string list;
  // The filtered images wait here until the script has run, because the references for the cases
  // are made together in one go.
  std::vector<Image> results;
  int i = 0;
  for (const Case &c : cases) {
    // The name takes i before the increment and the pixel seed takes it after, so case 0 is named
    // "0" and seeded with 101.
    std::string name = std::to_string(i++);
    ImagePixelFormat f = FloatFormat(c.channels);
    std::string pixels = RandomPixels(f, (uint32_t)(c.w * c.h), (uint32_t)(100 + i));
    // The normalise flag also picks the positive kernels, so a kernel that is to be divided by its
    // sum cannot have a sum near zero.
    std::vector<float> kv = RandomKernel(rng, c.nV, c.normalise), kh = RandomKernel(rng, c.nH, c.normalise);
    WriteWholeFile(dir.Path((name + ".in").c_str()), pixels);
    WriteWholeFile(dir.Path((name + ".kv").c_str()), Floats(kv));
    WriteWholeFile(dir.Path((name + ".kh").c_str()), Floats(kh));
    Image source = MakeImage(f, c.w, c.h, pixels);
    Image destination = ImageCreate(f, c.w, c.h);
    // The horizontal count and kernel go before the vertical ones here, the opposite of the order
    // of nV and nH in the table.
    EXPECT_EQ(IUtilConvolution2Pass(source, destination, c.nH, c.nV, c.mode, c.channel, kh.data(),
                                    kv.data(), c.normalise),
              0);
    results.push_back(destination);
    XObjectRelease(source);
    // The mode doubles as the number of channels: 4 gives channels 0 to 3, 3 gives 0 to 2, and 1
    // gives the single channel named by the case, so mode 1 with channel 2 becomes the slice from
    // 2 to 3.
    int32_t count = c.mode, first = c.mode == 1 ? c.channel : 0;
    std::ostringstream l;
    l << dir.Path(name.c_str()) << " " << c.w << " " << c.h << " " << c.channels << " " << first
      << " " << count << " " << c.normalise << "\n";
    list += l.str();
  }
  // The script answers one line per case in the order of the list, so the second loop can walk the
  // cases and the output in step.
  std::istringstream out(RunPython(dir.path(), kConvolve, list));
  i = 0;
  for (const Case &c : cases) {
    std::string name, path = dir.Path(std::to_string(i).c_str());
    int inside;
    // The pixel count that follows each name has to be read as well, or the next name would be
    // taken from the wrong place.
    out >> name >> inside;
    SCOPED_TRACE(name);
    std::vector<double> ref = Doubles(ReadWholeFile(path + ".ref"));
    std::vector<double> inner = Doubles(ReadWholeFile(path + ".int"));
    std::string bytes = ImageBytes(results[i], FloatFormat(c.channels));
    std::vector<float> got(bytes.size() / 4);
    memcpy(got.data(), bytes.data(), bytes.size());
    ASSERT_EQ(got.size(), ref.size());
    // The same rounding as in the script: 6 taps give a half width of 2, which leaves 3 taps on
    // the far side.
    int32_t hv = (c.nV - 1) / 2, hh = (c.nH - 1) / 2;
    double worstRule = 0, worstScipy = 0;
    for (int32_t y = 0; y < c.h; y++)
      for (int32_t x = 0; x < c.w; x++)
        for (int32_t ch = 0; ch < c.channels; ch++) {
          size_t k = ((size_t)y * c.w + x) * c.channels + ch;
          // The error is relative for references above 1 and absolute below, so values near zero
          // do not blow it up.
          double scale = std::max(1.0, fabs(ref[k]));
          worstRule = std::max(worstRule, fabs(got[k] - ref[k]) / scale);
          bool filtered = c.mode == 1 ? ch == c.channel : ch < c.mode;
          // Interior means that the whole window fits on both axes. For 41 by 29 with 5 vertical
          // and 7 horizontal taps, that is y from 2 to 26 and x from 3 to 37.
          bool interior = y >= hv && y < c.h - (c.nV - 1 - hv) && x >= hh && x < c.w - (c.nH - 1 - hh);
          if (filtered && interior && c.nV % 2 && c.nH % 2)  // scipy centres even kernels elsewhere
            worstScipy = std::max(worstScipy, fabs(got[k] - inner[k]) / scale);
          if (!filtered) {  // copied unchanged
            EXPECT_EQ(got[k], (float)ref[k]) << x << "," << y << " channel " << ch;
          }
        }
    // The references are float64 and the results float32, so the bound allows for about eight
    // float epsilons.
    EXPECT_LE(worstRule, 1e-6);
    EXPECT_LE(worstScipy, 1e-6);
    XObjectRelease(results[i]);
    i++;
  }
}

// Two routes have to meet byte for byte: filtering the byte image directly, and widening it to
// floats, filtering those and converting the result back.
TEST(Convolution, ByteImagesAreFilteredAsFloatsAndRoundedBack) {
  const int32_t w = 27, h = 19;
  std::string pixels = RandomPixels(IMAGE_RGBA, (uint32_t)(w * h), 5);
  Image bytes = MakeImage(IMAGE_RGBA, w, h, pixels), dst = ImageCreate(IMAGE_RGBA, w, h);
  Image floats = ImageDuplicate(bytes, IMAGE_RGBAFP), fdst = ImageCreate(IMAGE_RGBAFP, w, h);
  // The taps sum to 16 and the calls ask for normalising, so the brightness is kept.
  const float k[5] = {1, 4, 6, 4, 1};
  ASSERT_EQ(IUtilConvolution2Pass(bytes, dst, 5, 5, 3, 0, k, k, 1), 0);
  ASSERT_EQ(IUtilConvolution2Pass(floats, fdst, 5, 5, 3, 0, k, k, 1), 0);
  Image rounded = ImageDuplicate(fdst, IMAGE_RGBA);
  EXPECT_TRUE(ImageBytes(dst, IMAGE_RGBA) == ImageBytes(rounded, IMAGE_RGBA));
  // Alpha is copied.
  std::string out = ImageBytes(dst, IMAGE_RGBA);
  // Mode 3 leaves out the fourth channel, which is every fourth byte from index 3.
  for (size_t i = 3; i < out.size(); i += 4)
    ASSERT_EQ(out[i], pixels[i]);
  for (Image im : {bytes, dst, floats, fdst, rounded})
    XObjectRelease(im);
}

TEST(Convolution, OneBandAndEightBandsAgreeBitForBit) {
  const int32_t w = 97, h = 61;
  Image source = MakeImage(IMAGE_RGBAFP, w, h, RandomPixels(IMAGE_RGBAFP, w * h, 9));
  std::mt19937 rng(3);
  std::vector<float> kv = RandomKernel(rng, 13, false), kh = RandomKernel(rng, 9, false);
  std::string first;
  // One band has to come first, as its result is what the others are held to. The 61 rows divide
  // evenly by neither 8 nor 3, and 61 equals the height.
  for (int32_t bands : {1, 8, 3, 61}) {
    ImageTestSetProcessors(bands);
    Image d = ImageCreate(IMAGE_RGBAFP, w, h);
    ASSERT_EQ(IUtilConvolution2Pass(source, d, 9, 13, 4, 0, kh.data(), kv.data(), 1), 0);
    std::string bytes = ImageBytes(d, IMAGE_RGBAFP);
    if (first.empty())
      first = bytes;
    EXPECT_TRUE(bytes == first) << bands << " bands";
    XObjectRelease(d);
  }
  // Filtering in place reads the rows as they were.
  Image copy = ImageDuplicate(source, IMAGE_RGBAFP);
  // With 13 vertical taps a row needs the six above it, which an in-place filter may already have
  // overwritten; equality with the separate destination shows that it does not read them back.
  ASSERT_EQ(IUtilConvolution2Pass(copy, copy, 9, 13, 4, 0, kh.data(), kv.data(), 1), 0);
  EXPECT_TRUE(ImageBytes(copy, IMAGE_RGBAFP) == first);
  ImageTestSetProcessors(0);
  XObjectRelease(copy);
  XObjectRelease(source);
}

// Four floats a pixel whatever the format of the image, so the red of pixel x is at index 4 * x.
std::vector<float> Row(Image image, int32_t y) {
  std::vector<float> out((size_t)ImageWidth(image) * 4);
  for (int32_t x = 0; x < ImageWidth(image); x++)
    ImageGetPixel(image, (uint32_t)x, (uint32_t)y, IMAGE_RGBAFP, &out[(size_t)x * 4]);
  return out;
}

TEST(Convolution, TheSmallKernelsOfTheRules) {
  const int32_t w = 6, h = 5;
  std::string pixels = RandomPixels(IMAGE_RGBAFP, w * h, 21);
  Image source = MakeImage(IMAGE_RGBAFP, w, h, pixels);
  Image d = ImageCreate(IMAGE_RGBAFP, w, h);
  // {1} both ways copies.
  const float one[1] = {1};
  // Multiplying by 1 is exact, so the result can be compared by its bytes.
  ASSERT_EQ(IUtilConvolution2Pass(source, d, 1, 1, 4, 0, one, one, 0), 0);
  EXPECT_TRUE(ImageBytes(d, IMAGE_RGBAFP) == pixels);
  // {1, 2, 1} normalised keeps a constant image constant, edges included.
  Image flat = ImageCreate(IMAGE_RGBAFP, w, h);
  const float grey[4] = {0.25f, 0.5f, 0.75f, 1.0f};
  ImageSet(flat, grey);
  const float blur[3] = {1, 2, 1};
  // Normalised, the taps are 0.25, 0.5 and 0.25. At x 0 only 0.5 and 0.25 are used; their sum of
  // 0.75 divides the partial sum and gives the grey back.
  ASSERT_EQ(IUtilConvolution2Pass(flat, d, 3, 3, 4, 0, blur, blur, 1), 0);
  for (int32_t y = 0; y < h; y++)
    for (int32_t x = 0; x < w; x++) {
      float p[4];
      ImageGetPixel(d, (uint32_t)x, (uint32_t)y, IMAGE_RGBAFP, p);
      for (int c = 0; c < 4; c++)
        EXPECT_FLOAT_EQ(p[c], grey[c]) << x << "," << y;
    }
  // {-1, 0, 1} along rows, not normalised: neighbours' difference inside; at
  // an edge the used taps sum to 1 or -1, which divides the partial sum.
  std::string ramp;
  for (int32_t y = 0; y < h; y++)
    for (int32_t x = 0; x < w; x++) {
      // Red holds the squares 0, 1, 4, 9, 16, 25, whose differences vary with x, so a shifted
      // window would show.
      float p[4] = {(float)(x * x), 0, 0, 1};
      ramp.append((const char *)p, 16);
    }
  Image r = MakeImage(IMAGE_RGBAFP, w, h, ramp);
  const float diff[3] = {-1, 0, 1};
  ASSERT_EQ(IUtilConvolution2Pass(r, d, 3, 1, 1, 0, diff, one, 0), 0);
  // The rows are alike and the vertical kernel is a single 1, so one row stands for them all.
  std::vector<float> row = Row(d, 2);
  EXPECT_FLOAT_EQ(row[0], 1.0f);                 // x 0: taps 0 and 1 used, sum 1: 0 x 0 + 1 x 1
  EXPECT_FLOAT_EQ(row[4 * 2], 9.0f - 1.0f);      // x 2: 3^2 - 1^2
  EXPECT_FLOAT_EQ(row[4 * 5], -16.0f / -1.0f);   // x 5: taps -1 and 0 used, sum -1: -(4^2) / -1
  // Mode 1 with channel 2 filters blue only.
  const float box[3] = {1, 1, 1};
  // The destination still holds the ramp's result, so red, green and alpha can match the source
  // only if the call copies them.
  ASSERT_EQ(IUtilConvolution2Pass(source, d, 3, 3, 1, 2, box, box, 1), 0);
  for (int32_t x = 0; x < w; x++) {
    float a[4], b[4];
    ImageGetPixel(source, (uint32_t)x, 1, IMAGE_RGBAFP, a);
    ImageGetPixel(d, (uint32_t)x, 1, IMAGE_RGBAFP, b);
    EXPECT_EQ(a[0], b[0]);
    EXPECT_EQ(a[1], b[1]);
    EXPECT_EQ(a[3], b[3]);
  }
  // Mode 1 with channel 3 (and a channel beyond the last): alpha only.
  for (int32_t ch : {3, 9}) {
    ASSERT_EQ(IUtilConvolution2Pass(source, d, 3, 3, 1, ch, box, box, 1), 0);
    float a[4], b[4];
    ImageGetPixel(source, 2, 2, IMAGE_RGBAFP, a);
    ImageGetPixel(d, 2, 2, IMAGE_RGBAFP, b);
    // Twelve bytes are the red, green and blue floats.
    EXPECT_EQ(0, memcmp(a, b, 12));
    EXPECT_NE(a[3], b[3]);
  }
  for (Image im : {source, d, flat, r})
    XObjectRelease(im);
}

TEST(Convolution, BadArgumentsAreRefusedWithNothingWritten) {
  Image source = MakeImage(IMAGE_RGBAFP, 8, 8, RandomPixels(IMAGE_RGBAFP, 64, 1));
  Image d = ImageCreate(IMAGE_RGBAFP, 8, 8), small = ImageCreate(IMAGE_RGBAFP, 8, 7);
  Image rgb = MakeImage(IMAGE_RGB, 8, 8, RandomPixels(IMAGE_RGB, 64, 2));
  Image indexed = ImageIndexCreate(4, IMAGE_RGBA, 8, 8);
  // Gives the destination known contents, so that a write by a refused call would show in the
  // comparison below.
  ImageClear(d);
  std::string before = ImageBytes(d, IMAGE_RGBAFP);
  const float k[3] = {1, 2, 1};
  // The destination is one row shorter than the source.
  EXPECT_EQ(IUtilConvolution2Pass(source, small, 3, 3, 4, 0, k, k, 1), KXe_BADARG);
  // Modes 2 and 0 are refused, as are an empty kernel, a missing kernel and an indexed destination
  // in the calls after them.
  EXPECT_EQ(IUtilConvolution2Pass(source, d, 3, 3, 2, 0, k, k, 1), KXe_BADARG);
  EXPECT_EQ(IUtilConvolution2Pass(source, d, 3, 3, 0, 0, k, k, 1), KXe_BADARG);
  EXPECT_EQ(IUtilConvolution2Pass(source, d, 0, 3, 4, 0, k, k, 1), KXe_BADARG);
  EXPECT_EQ(IUtilConvolution2Pass(source, d, 3, 3, 4, 0, nullptr, k, 1), KXe_BADARG);
  EXPECT_EQ(IUtilConvolution2Pass(source, indexed, 3, 3, 4, 0, k, k, 1), KXe_BADARG);
  EXPECT_TRUE(ImageBytes(d, IMAGE_RGBAFP) == before);
  // A mode above the channel count is held to it.
  Image rgbOut = ImageCreate(IMAGE_RGB, 8, 8);
  EXPECT_EQ(IUtilConvolution2Pass(rgb, rgbOut, 3, 3, 4, 0, k, k, 1), 0);
  for (Image im : {source, d, small, rgb, indexed, rgbOut})
    XObjectRelease(im);
}

TEST(Convolution, ABandThatRunsOutOfMemoryIsReported) {
  // The lambda below captures nothing and gets its data through one void pointer, so the images
  // and the result travel together here.
  struct Call {
    Image source, destination;
    // Starts at 1, so a run that ended before the assignment could not pass for a success.
    KxResult result;
  } call = {MakeImage(IMAGE_RGBAFP, 40, 30, RandomPixels(IMAGE_RGBAFP, 1200, 4)),
            ImageCreate(IMAGE_RGBAFP, 40, 30), 1};
  Image want = ImageCreate(IMAGE_RGBAFP, 40, 30);
  const float k[5] = {1, 2, 3, 2, 1};
  // The expected image is made before any budget applies.
  ASSERT_EQ(IUtilConvolution2Pass(call.source, want, 5, 5, 4, 0, k, k, 1), 0);
  ImageTestSetProcessors(2);
  int failures = 0;
  int64_t allowed = 0;
  // The budget grows by one allocation a round, so the failure moves to a later allocation each
  // time until the call completes; 400 only bounds the loop.
  for (; allowed < 400; allowed++) {
    FaultRun run = RunWithAllocationBudget(
        [](void *c) {
          Call *k2 = (Call *)c;
          const float kernel[5] = {1, 2, 3, 2, 1};
          k2->result = IUtilConvolution2Pass(k2->source, k2->destination, 5, 5, 4, 0, kernel,
                                             kernel, 1);
        },
        &call, allowed);
    EXPECT_EQ(run.code, 0);  // nothing raised through: the result tells
    if (call.result == 0)
      break;
    EXPECT_EQ(call.result, KXe_OUTOFMEMORY) << allowed;
    failures++;
  }
  // At least three budgets must fail, which shows that the loop met several allocations and not
  // just the first.
  EXPECT_GT(failures, 2);
  // The destination has been through all the failed runs, and the one that completed must still
  // give the full result.
  EXPECT_TRUE(ImageBytes(call.destination, IMAGE_RGBAFP) == ImageBytes(want, IMAGE_RGBAFP));
  ImageTestSetProcessors(0);
  for (Image im : {call.source, call.destination, want})
    XObjectRelease(im);
}

}  // namespace
