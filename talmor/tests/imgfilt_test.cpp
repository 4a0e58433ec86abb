// The image filter stack: blur kernels (tap counts and the weights of the
// documented edge cases), the blur of a random 256 x 256 RGBA float image
// against scipy's correlate1d (rows, then columns) with the kernels
// normalised, gamma and brightness per channel choice against numpy, the
// filters' comparison, and adding a filter under failing allocations.
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/cache.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/image.h>
#include <brevik/xcom.h>
#include <talmor/txtr.h>

#include "../txtr/txtrint.h"
#include "faultinject.h"
#include "pyoracle.h"
#include "scenetest.h"
#include "testfiles.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartRenderProgram, StopRenderProgram, true);

// MakeImage, Pixels and the blur loops share this size. The Python script of the blur test spells
// the shape out as (256, 256, 4), so a change here needs the same change there. The check on the
// file's length, 256 * 256 * 16 = 1048576 bytes, catches a mismatch.
const int W = 256, H = 256;

// Gives a test a scene and an evaluation set to the scene's setup action. Item writes channel
// values into that same action, so a filter built from the item with eval reads what the test
// stored.
class ImageFilters : public SceneTest {
 protected:
  void SetUp() override {
    SceneTest::SetUp();
    ASSERT_EQ(ImageFilterStartup(), 1);
    Settle();
    ASSERT_EQ(InBlock([&] { scene = CinemaCreate(0); }), 0);
    eval = CineEvalCreate(scene);
    CineEvalSetAction(eval, CineActionGetDefault(scene, CINE_ACTION_SETUP));
  }
  void TearDown() override {
    // The evaluation was made from the scene and goes before it. Undo is suspended around the
    // scene's cleanup and cleared on both sides of it, and the filter system shuts down after both
    // are gone.
    CineEvalDestroy(eval);
    UndoSysClear();
    UndoSuspendBegin();
    EXPECT_EQ(Catch([] { CinemaCleanup(); }), 0);
    UndoSuspendEnd();
    UndoSysClear();
    ImageFilterShutdown();
    SceneTest::TearDown();
  }
  // Creates an item of the named type in the scene and stores the given channel values in the
  // setup action. Channels that are not listed are left as the new item has them. An unknown
  // channel name fails the test with that name, but the function still returns the item.
  CineItem *Item(const char *type, std::vector<std::pair<const char *, double>> values) {
    CineItem *item = nullptr;
    EXPECT_EQ(InBlock([&] { item = CineItemCreate(scene, CineLookupType(type)); }), 0);
    CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
    for (const auto &[name, v] : values) {
      const int32_t c = CineItemLookupChannel(item, name);
      EXPECT_GE(c, 0) << name;
      // These two channels go through the integer setter, the others through the double one. All
      // values arrive as doubles, so a further whole-number channel has to be named here to be
      // stored as an integer.
      const bool whole = !strcmp(name, "blurType") || !strcmp(name, "channels");
      EXPECT_EQ(InBlock([&] {
                  if (whole)
                    CineActionSetValueInt(setup, item, c, (int32_t)v, 0.0, 0);
                  else
                    CineActionSetValue(setup, item, c, v, 0.0, 0);
                }),
                0);
    }
    return item;
  }
  // The image path of the one filter a stack holds.
  static XObject PathOf(EvalStack *stack) {
    // Gives null when the stack holds no filter or the filter has no image path, so callers check
    // the result or know the filter was added. The queried path is a reference of its own and the
    // caller releases it; the filter it came from is not released here.
    EvalFilterNode *node = EvalStackFirstFilter(stack);
    XObject filter = node ? EvalStackFilterGetFilter(node) : nullptr;
    return filter ? XObjectQuery(filter, GUIDLookup(IMAGESTACKPATH_IID_TEXT)) : nullptr;
  }
  Cinema *scene = nullptr;
  CineEval *eval = nullptr;
};

// A float RGBA image of the bytes (W x H x 4 floats).
Image MakeImage(const std::string &bytes) {
  // A pixel is four floats, 16 bytes, so row y starts at byte y * 4096. The writable interface is
  // a second reference to the image and is released after the rows are set; the image itself
  // belongs to the caller.
  Image image = ImageCreate(IMAGE_RGBAFP, W, H);
  XObject writable = XObjectQuery(image, GUIDLookup(WRITABLEIMAGE_IID_TEXT));
  for (int y = 0; y < H; y++)
    ImageSetLine(writable, y, IMAGE_RGBAFP, bytes.data() + (size_t)y * W * 16);
  XObjectRelease(writable);
  return image;
}

std::vector<float> Pixels(Image image) {
  std::vector<float> out((size_t)W * H * 4), line(W * 4);
  for (int y = 0; y < H; y++) {
    // The copy reads from the returned pointer and not from line, so it is right whether the call
    // filled the scratch buffer or pointed somewhere else.
    const float *p = (const float *)ImageDataLine(image, y, IMAGE_RGBAFP, line.data());
    memcpy(out.data() + (size_t)y * W * 4, p, W * 16);
  }
  return out;
}

}  // namespace

TEST(BlurKernels, TapCountsAndWeights) {
  // The expected tap counts are odd wherever there is a kernel, with the peak in the middle. For
  // the tent of size 2.5 the centre is tap 5, so tap 3 has d = 2 and weight 1 - 2 / 5 = 0.6, and
  // the two end taps weigh 0.
  const struct {
    const char *what;
    int32_t type;
    double size;
    std::vector<float> weights;  // empty: only the count is checked
    int32_t taps;
  } rows[] = {
      {"Gaussian 2.5", 0, 2.5, {}, 15},
      {"Gaussian 0: one tap of 1", 0, 0.0, {1.0f}, 1},
      {"Gaussian 0.1 takes three taps", 0, 0.1, {}, 3},
      {"Gaussian of a negative size: one tap", 0, -4.0, {1.0f}, 1},
      {"Tent 2.5: 1 - d / 5", 1, 2.5, {0, 0.2f, 0.4f, 0.6f, 0.8f, 1, 0.8f, 0.6f, 0.4f, 0.2f, 0}, 11},
      {"Square 2.5: 0.5 at d = 3", 2, 2.5, {0.5f, 1, 1, 1, 1, 1, 0.5f}, 7},
      {"Square 0: one tap", 2, 0.0, {1.0f}, 1},
      {"an unknown type makes none", 3, 2.5, {}, 0},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    float w[64];
    EXPECT_EQ(ImageFilterBlurKernel(row.type, row.size, w, 64), row.taps);
    for (size_t i = 0; i < row.weights.size(); i++)
      EXPECT_NEAR(w[i], row.weights[i], 1e-6) << i;
  }
  // The Gaussian's weights: exp(-(2d / (2s + 1))^2).
  float w[15];
  // The buffer has exactly the 15 places needed. The centre is tap 7 and 2s + 1 is 6, so tap 7
  // weighs 1 and tap 0 weighs exp(-(14 / 6)^2), about 0.0043. The weights are not normalised to a
  // sum of 1.
  ASSERT_EQ(ImageFilterBlurKernel(0, 2.5, w, 15), 15);
  for (int i = 0; i < 15; i++)
    EXPECT_NEAR(w[i], exp(-pow(2.0 * fabs(7.0 - i) / 6.0, 2)), 1e-6) << i;
}

// Three blurs of one random image (width and height differ, so rows and columns cannot swap):
// interior pixels equal scipy's, channels outside the choice are copied.
TEST_F(ImageFilters, BlursMatchScipysCorrelationInTheInterior) {
  ScratchDir dir("imgfilt");
  const struct {
    int32_t type;
    double width, height;
    int32_t channels;
  } cases[] = {{0, 2.5, 1.5, 0}, {1, 2.5, 1.0, 1}, {2, 2.5, 0.6, 2}};
  // The script takes the first word as the folder and the rest as numbers, so the scratch path
  // must hold no spaces. Two kernels follow for each case, width before height, each as its tap
  // count and then its weights; the script steps on by 1 + n after each.
  std::string input = dir.path();
  std::vector<double> taps;
  for (const auto &c : cases) {
    float k[64];
    for (double s : {c.width, c.height}) {
      const int32_t n = ImageFilterBlurKernel(c.type, s, k, 64);
      input += " " + std::to_string(n);
      for (int i = 0; i < n; i++)
        input += " " + std::to_string(k[i]);
    }
  }
  // The script makes the random image itself and leaves it in image.bin, so both sides blur the
  // same floats. It divides each kernel by its sum, because the kernels sent are raw weights. The
  // lone printed 1 comes after the last file is written and shows that the run got to its end.
  const std::vector<double> ok = RunPythonOracle(R"(
import sys
import numpy as np
from scipy.ndimage import correlate1d
words = sys.stdin.read().split()
folder, rest = words[0], [float(x) for x in words[1:]]
img = np.random.default_rng(139).random((256, 256, 4), dtype=np.float32)
img.tofile(folder + '/image.bin')
channels = [[0, 1, 2], [0, 1, 2, 3], [3]]
at = 0
for case in range(3):
    ks = []
    for _ in range(2):
        n = int(rest[at]); k = np.array(rest[at + 1: at + 1 + n], np.float64); at += 1 + n
        ks.append(k / k.sum())
    out = img.astype(np.float64).copy()
    for ch in channels[case]:
        rows = correlate1d(img[:, :, ch].astype(np.float64), ks[0], axis=1, mode='nearest')
        out[:, :, ch] = correlate1d(rows, ks[1], axis=0, mode='nearest')
    out.astype(np.float32).tofile(folder + '/blur%d.bin' % case)
print(1)
)",
                                                 input);
  ASSERT_EQ(ok.size(), 1u);
  const std::string bytes = ReadWholeFile(dir.Path("image.bin"));
  ASSERT_EQ(bytes.size(), (size_t)W * H * 16);
  Image source = MakeImage(bytes);
  const std::vector<float> original = Pixels(source);
  for (int i = 0; i < 3; i++) {
    const auto &c = cases[i];
    SCOPED_TRACE("blur type " + std::to_string(c.type));
    CineItem *item = Item("iblurfilter", {{"blurType", c.type}, {"width", c.width}, {"height", c.height},
                                          {"channels", c.channels}});
    EvalStack *stack = EvalStackCreate();
    EvalStackSetType(stack, IMAGE_STACK_TYPE);
    ASSERT_EQ(ImageStackAddBlurFilter(stack, item, eval), 1);
    XObject path = PathOf(stack);
    ASSERT_NE(path, nullptr);
    // The blur answers mode 2 and is run on a whole image through the apply slot. Gamma and
    // brightness answer 1 in the next test and are run there pixel by pixel.
    EXPECT_EQ(XCOM_METHOD(path, STACKPATH_SLOT_MODE, StackPathModeFunc)(path, source), 2);
    Image out = nullptr;
    ASSERT_EQ(XCOM_METHOD(path, STACKPATH_SLOT_APPLY, StackPathApplyFunc)(path, 0, source, &out), 0);
    ASSERT_NE(out, nullptr);
    const std::vector<float> got = Pixels(out);
    const std::string want = ReadWholeFile(dir.Path(("blur" + std::to_string(i) + ".bin").c_str()));
    ASSERT_EQ(want.size(), bytes.size());
    const float *w = (const float *)want.data();
    // A null buffer with capacity 0 asks for the tap count alone. Half of it is the reach of the
    // kernel: 15 taps give rx = 7, and x then runs from 7 to 248, so x - 7 and x + 7 stay within 0
    // to 255 and the script's border mode plays no part.
    const int rx = ImageFilterBlurKernel(c.type, c.width, nullptr, 0) / 2,
              ry = ImageFilterBlurKernel(c.type, c.height, nullptr, 0) / 2;
    int bad = 0;
    for (int y = ry; y < H - ry; y++)
      for (int x = rx; x < W - rx; x++)
        for (int k = 0; k < 4; k++) {
          const size_t at = ((size_t)y * W + x) * 4 + k;
          // bad counts all mismatches, but just the first five are printed, so a wrong kernel does
          // not flood the log with up to 262144 lines.
          if (fabs(got[at] - w[at]) > 1e-5 && bad++ < 5)
            ADD_FAILURE() << "pixel " << x << "," << y << " channel " << k << ": " << got[at] << " want " << w[at];
        }
    EXPECT_EQ(bad, 0);
    // Channels outside the choice are the source's everywhere.
    const uint32_t mask[3] = {0x7, 0xF, 0x8};
    // Bit k of the mask stands for channel k: 0x7 is red, green and blue, 0x8 is alpha, matching
    // the script's channel lists. The comparison is exact and includes the borders. With 0xF no
    // channel is outside, so case 1 checks nothing here.
    for (size_t at = 0; at < got.size(); at++)
      if (!(mask[i] >> (at % 4) & 1u) && got[at] != original[at]) {
        ADD_FAILURE() << "channel " << at % 4 << " changed at " << at / 4;
        break;
      }
    XObjectRelease(out);
    XObjectRelease(path);
    EvalStackRelease(stack);
  }
  XObjectRelease(source);
}

// Gamma and brightness on random pixels for every channel choice, against numpy; gamma 0.05 acts
// as 0.1; a maximum of 0 and a value below 0 keep the channel; a choice above 5 writes nothing.
TEST_F(ImageFilters, GammaAndBrightnessFollowTheChannelChoice) {
  const std::vector<double> o = RunPythonOracle(R"(
import numpy as np
rng = np.random.default_rng(5)
px = rng.uniform(-0.2, 1.5, (6, 4)).astype(np.float32)
masks = [[1, 1, 1, 0], [1, 1, 1, 1], [0, 0, 0, 1], [1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0]]
for p in px:
    print(' '.join(repr(float(x)) for x in p))
for gamma, top in [(2.2, 1.0), (0.05, 1.3), (1.7, 0.0)]:
    ig = np.float32(1.0 / max(gamma, 0.1))
    for m in masks:
        for p in px:
            r = p.astype(np.float64) / top if top != 0 else -np.ones(4)
            g = np.where((np.array(m) == 1) & (r >= 0), np.power(np.maximum(r, 0), float(ig)) * np.float32(top), p)
            print(' '.join(repr(float(np.float32(x))) for x in g))
for m in masks:
    for p in px:
        print(' '.join(repr(float(np.float32(x))) for x in np.where(np.array(m) == 1, p + np.float32(0.2), p)))
)",
                                                "");
  // The answer holds the 24 input floats first, then 3 gamma settings * 6 choices * 24 results,
  // then 6 * 24 brightness results, 600 numbers in all. The index at starts behind the inputs and
  // moves by 4 per pixel, so the loops below must nest in the script's order.
  ASSERT_EQ(o.size(), 24u + 3 * 6 * 24 + 6 * 24);
  const double gammas[3][2] = {{2.2, 1.0}, {0.05, 1.3}, {1.7, 0.0}};
  size_t at = 24;
  // Rounds 0 to 2 are the gamma settings and round 3 is brightness. In round 1 the exponent is 1 /
  // 0.1 = 10 and the maximum 1.3, so a chosen channel of 0.65 becomes 0.5^10 * 1.3, about 0.00127.
  for (int g = 0; g <= 3; g++) {
    for (int32_t choice = 0; choice < 6; choice++) {
      SCOPED_TRACE((g < 3 ? "gamma " + std::to_string(gammas[g][0]) : std::string("brightness")) + " choice " +
                   std::to_string(choice));
      CineItem *item = g < 3 ? Item("igammafilter", {{"gamma", gammas[g][0]}, {"maxPoint", gammas[g][1]},
                                                     {"minPoint", 0.3}, {"channels", choice}})
                             : Item("ibrightfilter", {{"bright", 0.2}, {"channels", choice}});
      EvalStack *stack = EvalStackCreate();
      EvalStackSetType(stack, IMAGE_STACK_TYPE);
      ASSERT_EQ(g < 3 ? ImageStackAddGammaFilter(stack, item, eval) : ImageStackAddBrightFilter(stack, item, eval), 1);
      XObject path = PathOf(stack);
      ASSERT_NE(path, nullptr);
      EXPECT_EQ(XCOM_METHOD(path, STACKPATH_SLOT_MODE, StackPathModeFunc)(path, nullptr), 1);
      typedef KxResult (*PixelFunc)(XObject, const float *, float *);
      for (int p = 0; p < 6; p++, at += 4) {
        float in[4], out[4];
        for (int k = 0; k < 4; k++)
          in[k] = (float)o[4 * p + k];
        EXPECT_EQ(XCOM_METHOD(path, STACKPATH_SLOT_PIXEL, PixelFunc)(path, in, out), 0);
        for (int k = 0; k < 4; k++)
          EXPECT_NEAR(out[k], o[at + k], 2e-6 * fabs(o[at + k]) + 1e-7) << "pixel " << p << " channel " << k;
      }
      // A choice outside the list writes nothing.
      if (choice == 0) {
        // One check per round is enough, so it hangs on choice 0. The output starts at -1, a value
        // the input of 0.5 would not give, which shows that the pixel call left it alone.
        CineItem *odd = g < 3 ? Item("igammafilter", {{"channels", 6}}) : Item("ibrightfilter", {{"channels", 9}});
        EvalStack *other = EvalStackCreate();
        EvalStackSetType(other, IMAGE_STACK_TYPE);
        ASSERT_EQ(g < 3 ? ImageStackAddGammaFilter(other, odd, eval) : ImageStackAddBrightFilter(other, odd, eval), 1);
        XObject q = PathOf(other);
        float in[4] = {0.5f, 0.5f, 0.5f, 0.5f}, out[4] = {-1, -1, -1, -1};
        XCOM_METHOD(q, STACKPATH_SLOT_PIXEL, PixelFunc)(q, in, out);
        EXPECT_EQ(out[0], -1.0f);
        XObjectRelease(q);
        EvalStackRelease(other);
      }
      XObjectRelease(path);
      EvalStackRelease(stack);
    }
  }
}

// Equal filters compare as the same (the stack reuses the node), others not; a failing
// allocation leaves the stack as it was.
TEST_F(ImageFilters, EqualFiltersShareANodeAndFailuresChangeNothing) {
  // a and b are separate items with the same settings, so a shared node in stacks one and two can
  // come from comparing values and not from comparing items. c differs in width alone.
  CineItem *a = Item("iblurfilter", {{"width", 3.0}}), *b = Item("iblurfilter", {{"width", 3.0}}),
           *c = Item("iblurfilter", {{"width", 3.5}}), *g = Item("igammafilter", {{"gamma", 2.0}});
  EvalStack *one = EvalStackCreate(), *two = EvalStackCreate(), *three = EvalStackCreate();
  for (EvalStack *s : {one, two, three})
    EvalStackSetType(s, IMAGE_STACK_TYPE);
  ASSERT_EQ(ImageStackAddBlurFilter(one, a, eval), 1);
  ASSERT_EQ(ImageStackAddBlurFilter(two, b, eval), 1);
  ASSERT_EQ(ImageStackAddBlurFilter(three, c, eval), 1);
  EXPECT_EQ(EvalStackFirstFilter(one), EvalStackFirstFilter(two));
  EXPECT_NE(EvalStackFirstFilter(one), EvalStackFirstFilter(three));
  XObject f1 = EvalStackFilterGetFilter(EvalStackFirstFilter(one));
  XObject f3 = EvalStackFilterGetFilter(EvalStackFirstFilter(three));
  typedef int32_t (*CompareFunc)(XObject, XObject);
  // The result 0 stands for different. f1 and f3 are used without a release of their own while the
  // stacks still hold their nodes.
  EXPECT_EQ(XCOM_METHOD(f1, EVALFILTER_SLOT_COMPARE, CompareFunc)(f1, f3), 0);
  EvalStack *fresh = EvalStackCreate();
  EvalStackSetType(fresh, IMAGE_STACK_TYPE);
  int32_t failed = 0, done = 0;
  // Each pass lets n allocations succeed before one fails, and n grows until the filter is added;
  // 200 bounds the loop. The same stack is used throughout, so anything left over from a failed
  // pass would show in the emptiness check. Injection is switched off before the checks run, and a
  // failed count above 0 proves that it hit.
  for (int64_t n = 0; n < 200 && !done; n++) {
    HeapTestFailAfter(n);
    done = ImageStackAddGammaFilter(fresh, g, eval);
    HeapTestFailAfter(-1);
    if (!done) {
      failed++;
      EXPECT_EQ(EvalStackIsEmpty(fresh), 1) << n;
    }
  }
  EXPECT_EQ(done, 1);
  EXPECT_GT(failed, 0);
  for (EvalStack *s : {one, two, three, fresh})
    EvalStackRelease(s);
}
