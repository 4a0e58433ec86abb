// The render driver: bucket orders against independent walks, time samples,
// the bucket memory estimate, the number formatters and progress fractions,
// the service callbacks before a job, the denoiser probe and
// the per-line post-processing of saved outputs.
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <dlfcn.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iomanip>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <brevik/colormgmt.h>
#include <brevik/config.h>
#include <brevik/db.h>
#include <brevik/elist.h>
#include <brevik/heap.h>
#include <brevik/image.h>
#include <brevik/sysinfo.h>
#include <brevik/syspath.h>
#include <brevik/workq.h>
#include <orvan/bucket.h>
#include <orvan/rdriver.h>
#include <orvan/rsrv.h>
#include <talmor/rndr.h>

#include "faultinject.h"
#include "headless.h"
#include "imagesupport.h"
#include "pyoracle.h"
#include "plugsupport.h"
#include "recordjob.h"
#include "testfiles.h"
#include "testframe.h"

namespace {

class DriverTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    ASSERT_TRUE(Start(client));
    settings = static_cast<RenderSettings *>(StdAlloc(sizeof(RenderSettings)));
  }
  void TearDown() override {
    RenderBucketListFree();
    FreeHeap(settings, sizeof(RenderSettings));
    SessionTest::TearDown();
  }
  // The bucket list of a width x height frame of 1-pixel buckets in order.
  std::vector<std::pair<int, int>> List(int32_t cols, int32_t rows, int32_t order) {
    settings->width = cols;
    settings->height = rows;
    settings->bucketWidth = settings->bucketHeight = 1;
    settings->bucketOrder = order;
    EXPECT_EQ(SetupBucketPositions(settings), 0);
    std::vector<std::pair<int, int>> out;
    for (int32_t i = 0; i < RenderBucketListCount(); i++) {
      int32_t c = -1, r = -1, state = -1;
      EXPECT_EQ(RenderBucketListAt(i, &c, &r, &state), 0);
      EXPECT_EQ(state, 0);
      out.emplace_back(c, r);
    }
    return out;
  }
  static bool IsPermutation(const std::vector<std::pair<int, int>> &list, int cols, int rows) {
    std::set<std::pair<int, int>> seen(list.begin(), list.end());
    if ((int)list.size() != cols * rows || (int)seen.size() != cols * rows)
      return false;
    for (const auto &p : list)
      if (p.first < 0 || p.first >= cols || p.second < 0 || p.second >= rows)
        return false;
    return true;
  }
  RenderSettings *settings = nullptr;
};

// ---- Bucket orders ---------------------------------------------------------------------------

TEST_F(DriverTest, RowsAndColumnsOfAFullHdFrame) {
  settings->width = 1920;
  settings->height = 1080;
  settings->bucketWidth = settings->bucketHeight = 64;
  settings->bucketOrder = 0;
  ASSERT_EQ(SetupBucketPositions(settings), 0);
  ASSERT_EQ(RenderBucketListCount(), 30 * 17);
  for (int32_t i = 0; i < 31; i++) {
    int32_t c, r;
    RenderBucketListAt(i, &c, &r, nullptr);
    EXPECT_EQ(std::make_pair(c, r), std::make_pair(i % 30, i / 30)) << i;
  }
  settings->bucketOrder = 1;
  ASSERT_EQ(SetupBucketPositions(settings), 0);
  int32_t c, r;
  RenderBucketListAt(17, &c, &r, nullptr);
  EXPECT_EQ(std::make_pair(c, r), std::make_pair(1, 0));
  EXPECT_EQ(RenderBucketListAt(510, &c, &r, nullptr), -1);
}

TEST_F(DriverTest, TheSpiralStartsNearTheCentreAndListsEveryBucketOnce) {
  auto three = List(3, 3, 2);
  ASSERT_FALSE(three.empty());
  EXPECT_EQ(three[0], std::make_pair(1, 0));  // row (3 - 2) / 2, not the middle row
  EXPECT_TRUE(IsPermutation(three, 3, 3));
  std::mt19937 random(88);
  for (int k = 0; k < 200; k++) {
    const int cols = 1 + (int)(random() % 23), rows = 1 + (int)(random() % 23);
    EXPECT_TRUE(IsPermutation(List(cols, rows, 2), cols, rows)) << cols << " x " << rows;
  }
}

// An independent Hilbert curve: the classic d2xy, compared up to the eight symmetries of
// the square (the turtle's start and turning sense pick one of them).
const char *const kHilbert = R"(
import sys
def d2xy(n, d):
    x = y = 0
    s, t = 1, d
    while s < n:
        rx = 1 & (t // 2)
        ry = 1 & (t ^ rx)
        if ry == 0:
            if rx == 1:
                x, y = s - 1 - x, s - 1 - y
            x, y = y, x
        x += s * rx
        y += s * ry
        t //= 4
        s *= 2
    return x, y
for n in map(int, sys.stdin.read().split()):
    for d in range(n * n):
        print(*d2xy(n, d))
)";

TEST_F(DriverTest, HilbertOnPowersOfTwoMatchesAnIndependentCurveAndStepsToNeighbours) {
  std::string input;
  const int sides[] = {2, 4, 8, 16};
  for (int n : sides)
    input += std::to_string(n) + " ";
  std::vector<double> oracle = RunPythonOracle(kHilbert, input);
  size_t at = 0;
  for (int n : sides) {
    auto list = List(n, n, 3);
    ASSERT_TRUE(IsPermutation(list, n, n)) << n;
    for (size_t i = 1; i < list.size(); i++)
      EXPECT_EQ(abs(list[i].first - list[i - 1].first) + abs(list[i].second - list[i - 1].second), 1)
          << n << " step " << i;
    ASSERT_GE(oracle.size(), at + 2 * (size_t)n * n);
    bool any = false;
    for (int sym = 0; sym < 8 && !any; sym++) {
      bool all = true;
      for (int d = 0; d < n * n && all; d++) {
        int x = (int)oracle[at + 2 * d], y = (int)oracle[at + 2 * d + 1];
        if (sym & 1)
          std::swap(x, y);
        if (sym & 2)
          x = n - 1 - x;
        if (sym & 4)
          y = n - 1 - y;
        all = list[d] == std::make_pair(x, y);
      }
      any = all;
    }
    EXPECT_TRUE(any) << "no symmetry of the square maps the curve of side " << n;
    at += 2 * (size_t)n * n;
  }
  // Off powers of two the curve of the next order is clipped to the grid.
  EXPECT_TRUE(IsPermutation(List(5, 3, 3), 5, 3));
}

TEST_F(DriverTest, RandomIsAPermutationThatRestoresTheSeedAndOtherOrdersListNothing) {
  const int32_t before = SeedRandom(4242);
  SeedRandom(4242);
  auto list = List(7, 5, 4);
  EXPECT_TRUE(IsPermutation(list, 7, 5));
  EXPECT_EQ(SeedRandom(before), 4242);
  EXPECT_TRUE(List(7, 5, 7).empty());
  EXPECT_EQ(BucketsAllDone(), 1);  // an empty list is done
}

// ---- Frame words -----------------------------------------------------------------------------

TEST_F(DriverTest, TimeSamplesSpreadOverTheShutter) {
  struct Case {
    int32_t passes, blur, only, extend;
    float length, offset;
    int32_t count;
    std::vector<double> times;  // in 1/48 s
  } cases[] = {
      {4, 1, 0, 0, 0.5f, 0.0f, 4, {-0.5, -0.25, 0.0, 0.25, 0.5}},
      {1, 0, 1, 0, 0.5f, 0.0f, 1, {-0.5, 0.5}},
      {2, 1, 0, 1, 0.5f, 0.0f, 2, {-0.75, 0.0, 0.75}},
      {2, 0, 0, 0, 0.5f, 0.5f, 2, {1.0, 1.0, 1.0}},
  };
  for (const Case &c : cases) {
    settings->passCount = c.passes;
    settings->motionBlur = c.blur;
    settings->motionOnly = c.only;
    settings->blurExtend = c.extend;
    settings->blurLength = c.length;
    settings->blurOffset = c.offset;
    double times[8] = {};
    EXPECT_EQ(RenderFrameTimeSamples(settings, 24.0, times), c.count);
    for (size_t i = 0; i < c.times.size(); i++)
      EXPECT_NEAR(times[i] * 48.0, c.times[i], 1e-12) << c.passes << " " << i;
  }
}

TEST_F(DriverTest, TheBucketMemoryEstimateShrinksBucketsOnlyAboveTwoGigabytes) {
  settings->bucketWidth = settings->bucketHeight = 64;
  settings->aaSamples = 64;
  settings->outputCount = 1;
  settings->threadCount = 32;
  EXPECT_EQ(RenderBucketMemoryEstimate(settings), 2622423552.0);
  RenderBucketShrink(settings);
  EXPECT_EQ(settings->bucketWidth * 1000 + settings->bucketHeight, 32032);
  EXPECT_EQ(RenderBucketMemoryEstimate(settings), 655950336.0);
  settings->bucketWidth = settings->bucketHeight = 64;
  settings->threadCount = 16;
  EXPECT_EQ(RenderBucketMemoryEstimate(settings), 1311211776.0);
  RenderBucketShrink(settings);
  EXPECT_EQ(settings->bucketWidth, 64);
  // Halving stops at 4 x 4 however many workers there are.
  settings->threadCount = 1 << 20;
  RenderBucketShrink(settings);
  EXPECT_EQ(settings->bucketWidth * 1000 + settings->bucketHeight, 4004);
}

// ---- Statistics ------------------------------------------------------------------------------

TEST_F(DriverTest, NumberFormattersAndProgressFractions) {
  struct Case {
    int32_t kind;
    double value;
    const char *text;
  } cases[] = {
      {RSTATS_LARGE, 1234567, "1.23 M"},     {RSTATS_LARGE, 123456789, "123 M"},
      {RSTATS_LARGE, 3e9, "3.00 B"},         {RSTATS_LARGE, 2.5e13, "25.0 T"},
      {RSTATS_COUNT, 999999, "999999"},      {RSTATS_COUNT, 5e6, "5.00 M"},
      {RSTATS_MEMORY, 1536, "1.50 KB"},      {RSTATS_MEMORY, 200.0 * 1048576, "200 MB"},
      {RSTATS_MEMORY, 3.0 * 1073741824, "3.00 GB"},
      {RSTATS_DURATION, 3725.4, "1h 2m 5s"}, {RSTATS_DURATION, 75.5, "1m 15.5s"},
      {RSTATS_DURATION, 12.25, "12.2s"},     {RSTATS_SECONDS, 3725.4, "3725.4s"},
      {RSTATS_REMAINING, 30, "< 1m"},        {RSTATS_REMAINING, 5400, "1h 30m"},
      {RSTATS_REMAINING, 150, "3m"},         {RSTATS_REMAINING, 0, ""},  // "done": no text here
  };
  for (const Case &c : cases) {
    char text[64];
    EXPECT_STREQ(RenderStatsFormat(c.kind, c.value, text, sizeof text), c.text)
        << c.kind << " " << c.value;
  }
  const double P = 1000.0;
  EXPECT_DOUBLE_EQ(RenderPercentDoneFrame(P, 2, 4, 1, 2, P / 2), 0.8125);
  EXPECT_DOUBLE_EQ(RenderPercentDonePass(P, 2, 4, P / 2), 0.625);
  EXPECT_EQ(RenderPercentDoneFrame(0, 2, 4, 1, 2, 0), 0.0);
  EXPECT_EQ(RenderPercentDonePass(P, 4, 4, 0), 1.0);
  EXPECT_EQ(RenderPercentDoneFrame(P, 0, 4, 2, 2, 0), 1.0);
}

TEST_F(DriverTest, CallbacksBeforeAJobAnswerNeutrally) {
  const RenderJobFuncs *f = RenderServiceFuncs();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->RSrv_JobStatus(), (KxResult)0x06400001);
  EXPECT_EQ(f->RSrv_OutputCount(), 0);
  EXPECT_EQ(f->RSrv_OutputName(0), nullptr);
  EXPECT_EQ(f->RSrv_OutputType(0), -1);
  EXPECT_EQ(f->RSrv_OutputType(-5), -1);
  EXPECT_EQ(f->RSrv_RefreshProgressImageMetrics(), (KxResult)0x80000017u);  // no job
  EXPECT_EQ(f->RSrv_UpdateProgressImage(), (KxResult)0x80000017u);
  EXPECT_EQ(f->RSrv_JobStats(), RenderStatsCurrent());
  RenderAbort(1);
  EXPECT_EQ(f->RSrv_JobStatus(), (KxResult)0x80000007u);
  RenderAbort(0);
  EXPECT_EQ(f->RenderSvcCleanup(), 0);
}

// The probe answers the neutral kinds itself.  The OptiX layer offers no device unless asked
// for its processor mode ("cpu"), and a failed OptiX probe is kept: later frames do not ask
// again.  The image-filter layer offers one processor device by default; with graphics
// devices the first whose vendor is not Intel is chosen, unless "intelDenoiser" is on.
TEST_F(DriverTest, TheDenoiserProbeChoosesWhatTheLayersOffer) {
  DenoiserProbeResetForTest();
  unsetenv("KX_DENOISE_LAYER");
  int32_t device = -7, type = -7;
  EXPECT_EQ(DenoiserProbe(0, &device, &type), 1);
  EXPECT_EQ(DenoiserProbe(7, &device, &type), 0);
  EXPECT_EQ(DenoiserProbe(-1, nullptr, nullptr), 0);
  EXPECT_EQ(DenoiserProbe(1, nullptr, nullptr), 0);
  setenv("KX_DENOISE_LAYER", "cpu", 1);
  EXPECT_EQ(DenoiserProbe(1, nullptr, nullptr), 0);  // kept
  DenoiserProbeResetForTest();
  EXPECT_EQ(DenoiserProbe(1, nullptr, nullptr), 1);
  unsetenv("KX_DENOISE_LAYER");
  struct Case {
    const char *gpus, *cpus;  // the layer's devices (null: unset)
    bool intel;               // the channel "intelDenoiser" on
    int32_t answer, device, type;
  } cases[] = {
      {nullptr, nullptr, false, 1, 0, 1},
      {nullptr, "0", false, 0, -7, -7},
      {"Intel(R) Corporation|Advanced Micro Devices, Inc.", nullptr, false, 1, 1, 0},
      {"Intel(R) Corporation|Advanced Micro Devices, Inc.", nullptr, true, 1, 0, 0},
      {"Advanced Micro Devices, Inc.|Intel(R) Corporation|Other", nullptr, true, 1, 1, 0},
      {"Intel(R) Corporation", nullptr, false, 1, 0, 0},
      {"Advanced Micro Devices, Inc.|Other", nullptr, true, 1, 0, 0},
  };
  for (const Case &c : cases) {
    DenoiserProbeResetForTest();
    c.gpus ? setenv("KX_RIF_GPUS", c.gpus, 1) : unsetenv("KX_RIF_GPUS");
    c.cpus ? setenv("KX_RIF_CPUS", c.cpus, 1) : unsetenv("KX_RIF_CPUS");
    DBselect("intelDenoiser", c.intel ? 1 : 0);
    device = type = -7;
    EXPECT_EQ(DenoiserProbe(2, &device, &type), c.answer) << (c.gpus ? c.gpus : "-");
    if (c.answer) {
      EXPECT_EQ(device, c.device) << (c.gpus ? c.gpus : "-") << " " << c.intel;
      EXPECT_EQ(type, c.type) << (c.gpus ? c.gpus : "-");
    }
  }
  DBselect("intelDenoiser", 0);
  unsetenv("KX_RIF_GPUS");
  unsetenv("KX_RIF_CPUS");
  DenoiserProbeResetForTest();
}

// ---- Per-line post-processing ----------------------------------------------------------------

class LineTest : public DriverTest {
 protected:
  void Make(int32_t width, int32_t height, float gamma) {
    const int32_t types[2] = {0, 1};
    FillTestFrame(settings, width, height, 2, types, gamma);
    ASSERT_EQ(Catch([&] { FrameBufferCreate(nullptr, settings, 0, 0, 0, 0, 1, &fb); }), 0);
    XFrameBufferRenderBegin(fb, settings);
    RSrvSetFrameStateForTest(settings, fb, nullptr, 1.0, 0, 0, nullptr, 0, 0);
  }
  void TearDown() override {
    RSrvSetFrameStateForTest(nullptr, nullptr, nullptr, 0, 0, 0, nullptr, 0, 0);
    if (fb)
      XFrameBufferDestroy(fb);
    RenderFreeOutputs(settings);
    RenderSettingsFreeState(settings);
    DriverTest::TearDown();
  }
  // Line y of the output list as the saver asks for it (format 11 float, 3 bytes).
  std::vector<float> Line(int32_t y, ImagePixelFormat format, int32_t floats) {
    std::vector<float> out;
    EXPECT_EQ(Catch([&] {
                RenderSaveBegin(settings->width);
                const float *line = (const float *)OutputListLine(fb, format, y);
                if (line)
                  out.assign(line, line + floats);
                RenderSaveEnd();
              }),
              0);
    return out;
  }
  XFrameBuffer *fb = nullptr;
};

TEST_F(LineTest, GammaAndDitherOfSavedColourLines) {
  Make(100, 2, 2.0f);
  XObject colour = RSrvOutputBufferForTest(0);
  for (int32_t x = 0; x < 100; x++)
    for (int k = 0; k < 3; k++)
      RenderBufferPixel(colour, x, 0)[k] = k == 0 ? 0.25f : k == 1 ? 0.0f : 1.0f;
  ASSERT_EQ(RenderOutputListSet(settings, 0, -1), 0);
  EXPECT_EQ(RenderOutputListStride(), 3);
  // Float savers are never dithered: 0.25 under gamma 2 is exactly 0.5.
  std::vector<float> line = Line(0, IMAGE_RGBFP, 300);
  ASSERT_EQ(line.size(), 300u);
  for (int32_t x = 0; x < 100; x++) {
    EXPECT_FLOAT_EQ(line[3 * x], 0.5f);
    EXPECT_EQ(line[3 * x + 1], 0.0f);
    EXPECT_FLOAT_EQ(line[3 * x + 2], 1.0f);
  }
  // An 8-bit saver of a buffer that asks for dithering: one draw per pixel, at most half
  // a step, never below zero.
  typedef void (*SetModeFn)(XObject, int32_t);
  typedef int32_t (*ModeFn)(XObject);
  const int32_t mode = reinterpret_cast<ModeFn>(colour->methods[RENDERBUFFER_SLOT_MODE])(colour);
  reinterpret_cast<SetModeFn>(colour->methods[RENDERBUFFER_SLOT_SETMODE])(colour, mode | 0x2);
  line = Line(0, IMAGE_RGB, 300);
  ASSERT_EQ(line.size(), 300u);
  int moved = 0;
  for (int32_t x = 0; x < 100; x++) {
    const float r = line[3 * x] - 0.5f;
    EXPECT_LE(fabsf(r), 0.5f / 255.0f + 1e-7f);
    EXPECT_GE(line[3 * x + 1], 0.0f);
    EXPECT_NEAR(line[3 * x + 2] - 1.0f, r, 1e-6);  // the same draw for every channel
    moved += r != 0.0f;
  }
  EXPECT_GT(moved, 90);
  // A line's dither is the line's own, not the next draws of a thread: asked again (as a
  // save on other threads or a second save would) it gives the same values; the next line,
  // of the same colour, is dithered otherwise.
  for (int32_t x = 0; x < 100; x++)
    for (int k = 0; k < 3; k++)
      RenderBufferPixel(colour, x, 1)[k] = k == 0 ? 0.25f : k == 1 ? 0.0f : 1.0f;
  EXPECT_EQ(Line(0, IMAGE_RGB, 300), line);
  std::vector<float> next = Line(1, IMAGE_RGB, 300);
  ASSERT_EQ(next.size(), 300u);
  EXPECT_NE(next, line);
  // The colour with its alpha output: four floats, the alpha last.
  RenderBufferPixel(RSrvOutputBufferForTest(1), 3, 0)[0] = 0.5f;
  ASSERT_EQ(RenderOutputListSet(settings, 0, 1), 0);
  EXPECT_EQ(RenderOutputListStride(), 4);
  EXPECT_EQ(RenderOutputListFormat(), IMAGE_RGBAFP);
  line = Line(0, IMAGE_RGBAFP, 400);
  ASSERT_EQ(line.size(), 400u);
  EXPECT_FLOAT_EQ(line[4 * 3 + 3], sqrtf(0.5f));  // the alpha output's own gamma
  EXPECT_FLOAT_EQ(line[4 * 3], 0.5f);             // not premultiplied: unchanged
}

// A vector output (a normal) saves its values as they are unless the output remaps them:
// then it takes the output's gamma like a colour.
TEST_F(LineTest, VectorOutputsTakeTheGammaOnlyWhenRemapped) {
  Make(4, 1, 2.0f);
  settings->outputs[0].type = 12;
  XObject normal = RSrvOutputBufferForTest(0);
  for (int32_t x = 0; x < 4; x++)
    for (int k = 0; k < 3; k++)
      RenderBufferPixel(normal, x, 0)[k] = 0.25f;
  for (int32_t remap : {0, 1}) {
    settings->outputs[0].remap = remap;
    ASSERT_EQ(RenderOutputListSet(settings, 0, -1), 0);
    std::vector<float> line = Line(0, IMAGE_RGBFP, 12);
    ASSERT_EQ(line.size(), 12u);
    for (float v : line)
      EXPECT_FLOAT_EQ(v, remap ? 0.5f : 0.25f) << remap;
  }
}

TEST_F(LineTest, SideBySideCompositesTakeEveryOtherPixelOfEachEye) {
  Make(100, 1, 1.0f);
  settings->renderFlags |= RENDERf_STEREO_LEFT | RENDERf_STEREO_RIGHT;
  XFrameBufferDestroy(fb);
  fb = nullptr;
  ASSERT_EQ(Catch([&] { FrameBufferCreate(nullptr, settings, 0, 0, 0, 0, 1, &fb); }), 0);
  XFrameBufferRenderBegin(fb, settings);
  RSrvSetFrameStateForTest(settings, fb, nullptr, 1.0, 0, 0, nullptr, 0, 0);
  XObject colour = RSrvOutputBufferForTest(0);
  for (int32_t eye = 0; eye < 2; eye++) {
    BufferSetEyeSide(fb, eye);
    for (int32_t x = 0; x < 100; x++)
      RenderBufferPixel(colour, x, 0)[0] = (float)(x + 1000 * eye);
  }
  BufferSetEyeSide(fb, 0);
  BufferSetStereoEyeDisplay(fb, 2);
  ASSERT_EQ(RenderOutputListSet(settings, 0, -1), 0);
  BufferSetStereoComposite(fb, 6);
  std::vector<float> line = Line(0, IMAGE_RGBFP, 300);
  ASSERT_EQ(line.size(), 300u);
  for (int32_t x = 0; x < 50; x++) {
    EXPECT_EQ(line[3 * x], (float)(2 * x)) << x;
    EXPECT_EQ(line[3 * (50 + x)], (float)(1000 + 2 * x)) << x;
  }
  BufferSetStereoComposite(fb, 7);
  line = Line(0, IMAGE_RGBFP, 600);
  ASSERT_EQ(line.size(), 600u);
  EXPECT_EQ(line[3 * 99], 99.0f);
  EXPECT_EQ(line[3 * 100], 1000.0f);
  EXPECT_EQ(line[3 * 199], 1099.0f);
  int32_t side = -1;
  BufferGetEyeSide(fb, &side);
  EXPECT_EQ(side, 0);  // restored after every line
}

// A frame taller than one batch of lines converted ahead: every line the saver asks for,
// in order and then out of order, holds its own row's values, and a save that ends, or
// whose file fails mid-write, leaves no worker thread behind.
TEST_F(LineTest, LinesConvertedAheadAreTheirOwnRowsAndTheSaveLeavesNoThread) {
  const int32_t W = 37, H = 150;  // two full batches and a part
  Make(W, H, 1.0f);
  XObject colour = RSrvOutputBufferForTest(0);
  for (int32_t y = 0; y < H; y++)
    for (int32_t x = 0; x < W; x++) {
      float *p = RenderBufferPixel(colour, x, y);
      p[0] = (float)y / H, p[1] = (float)x / W, p[2] = 0.5f;
    }
  ASSERT_EQ(RenderOutputListSet(settings, 0, -1), 0);
  const int32_t before = ProcessThreads();
  std::vector<int32_t> asked;
  for (int32_t y = 0; y < H; y++)
    asked.push_back(y);
  asked.insert(asked.end(), {0, 1, 63, 64, 65, 127, 128, 149, 10, 140, 70});
  std::vector<std::string> wrong;
  ASSERT_EQ(Catch([&] {
              RenderSaveBegin(settings->width);
              for (int32_t y : asked) {
                const float *line = (const float *)OutputListLine(fb, IMAGE_RGBFP, y);
                for (int32_t x = 0; x < W; x++)
                  if (!line || line[3 * x] != (float)y / H || line[3 * x + 1] != (float)x / W) {
                    wrong.push_back("x " + std::to_string(x) + " y " + std::to_string(y));
                    break;
                  }
              }
              RenderSaveEnd();
            }),
            0);
  EXPECT_TRUE(wrong.empty()) << wrong.front();
  EXPECT_EQ(ProcessThreadsSettled(before), before);
  // The file may grow to about 90 of its 150 lines: the write fails in the second batch.
  ScratchDir folder{"aheadfull"};
  const std::string path = folder.path() + "/cut.tga";
  ASSERT_EQ(ImageStartup(), 1);
  rlimit was{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
  const rlimit cut = {10000, was.rlim_max};
  void (*sigWas)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &cut), 0);
  const KxResult saved = SaveOutputImage(fb, 0, path.c_str(), IMAGE_TARGA_FORMAT, IMAGE_RGBFP, nullptr, nullptr);
  setrlimit(RLIMIT_FSIZE, &was);
  signal(SIGXFSZ, sigWas);
  EXPECT_NE(saved, 0);
  EXPECT_EQ(ProcessThreadsSettled(before), before);
  ImageShutdown();
}

// An 8-bit save of a dithered frame taller than two batches of lines converted ahead is the
// same file whichever of the pool's threads convert its lines: the saving thread alone, one
// pool thread besides it, or all; Pillow reads each channel within a level of the value
// under the gamma (the dither moves it by at most half a level).
TEST_F(LineTest, AnEightBitSaveIsOneFileAtEveryPoolSize) {
  const int32_t W = 53, H = 150;
  const float gamma = 2.2f;
  Make(W, H, gamma);
  XObject colour = RSrvOutputBufferForTest(0);
  typedef void (*SetModeFn)(XObject, int32_t);
  typedef int32_t (*ModeFn)(XObject);
  const int32_t mode = reinterpret_cast<ModeFn>(colour->methods[RENDERBUFFER_SLOT_MODE])(colour);
  reinterpret_cast<SetModeFn>(colour->methods[RENDERBUFFER_SLOT_SETMODE])(colour, mode | 0x2);
  std::mt19937 draw(121);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<float> values;
  for (int32_t y = 0; y < H; y++)
    for (int32_t x = 0; x < W; x++) {
      float *p = RenderBufferPixel(colour, x, y);
      for (int k = 0; k < 3; k++)
        values.push_back(p[k] = unit(draw));
    }
  ASSERT_EQ(RenderOutputListSet(settings, 0, -1), 0);
  ASSERT_EQ(ImageStartup(), 1);
  ASSERT_EQ(MTPoolPrepare(), 1);
  ScratchDir folder{"poolsizes"};
  std::vector<std::string> files;
  for (int32_t poolThreads : {0, 1, -1}) {
    const std::string path = folder.path() + "/t" + std::to_string(poolThreads + 1) + ".tga";
    MTPoolSetJoinLimitForTest(poolThreads);
    const KxResult saved =
        SaveOutputImage(fb, 0, path.c_str(), IMAGE_TARGA_FORMAT, IMAGE_RGBFP, nullptr, nullptr);
    MTPoolSetJoinLimitForTest(-1);
    ASSERT_EQ(saved, 0) << poolThreads;
    std::ifstream in(path, std::ios::binary);
    files.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    EXPECT_GT(files.back().size(), (size_t)W * H * 3) << poolThreads;
  }
  EXPECT_TRUE(files[0] == files[1]) << "one pool thread";
  EXPECT_TRUE(files[0] == files[2]) << "all pool threads";
  const std::vector<double> got = RunPythonOracle(R"(
import sys
from PIL import Image
im = Image.open(sys.stdin.read().strip()).convert('RGB')
print(im.size[0], im.size[1], ' '.join(str(v) for p in im.getdata() for v in p))
)", folder.path() + "/t0.tga");
  ASSERT_EQ(got.size(), 2 + (size_t)W * H * 3);
  int32_t far = 0;
  for (size_t i = 0; i < values.size(); i++)
    far += fabs(got[2 + i] - floor(pow(values[i], 1.0 / gamma) * 255.0 + 0.5)) > 1.0;
  EXPECT_EQ(far, 0);
  ImageShutdown();
}

// An 8-bit save without dither holds, for every value of a colour and of a scalar output,
// the byte of pow(value, 1 / gamma) rounded half up, as Pillow reads it: at the usual gamma
// and at steep ones, for values whose answer lies next to the middle between two levels
// (found by scanning every float) and for an even sweep of values.
TEST_F(LineTest, AnEightBitSaveHoldsTheByteOfEveryValueUnderTheGamma) {
  struct Case {
    float gamma;
    std::vector<float> edges;  // values next to a level's edge under the gamma
  } cases[] = {
      {2.2f, {0.00211028568f, 0.00211028615f}},
      {0.1f, {0.536088526f, 0.536088705f}},
      {0.01f, {0.939549506f, 0.998770773f}},  // the second two levels away at worst
  };
  ASSERT_EQ(ImageStartup(), 1);
  ScratchDir folder{"gammabytes"};
  for (const Case &c : cases) {
    std::vector<float> values = c.edges;
    for (int32_t k = 0; k <= 200; k++)
      values.push_back((float)k / 200.0f);
    const int32_t W = (int32_t)values.size();
    Make(W, 2, c.gamma);
    // The colour buffer's kind dithers by default: not here (its mode is put back after).
    XObject colour = RSrvOutputBufferForTest(0);
    typedef void (*SetModeFn)(XObject, int32_t);
    typedef int32_t (*ModeFn)(XObject);
    const int32_t mode = reinterpret_cast<ModeFn>(colour->methods[RENDERBUFFER_SLOT_MODE])(colour);
    reinterpret_cast<SetModeFn>(colour->methods[RENDERBUFFER_SLOT_SETMODE])(colour, mode & ~0x2);
    for (int32_t y = 0; y < 2; y++)
      for (int32_t x = 0; x < W; x++) {
        float *p = RenderBufferPixel(colour, x, y);
        p[0] = p[1] = p[2] = values[x];
        RenderBufferPixel(RSrvOutputBufferForTest(1), x, y)[0] = values[x];
      }
    for (int32_t output : {0, 1}) {
      ASSERT_EQ(RenderOutputListSet(settings, output, -1), 0);
      const std::string path = folder.path() + "/g" + std::to_string(output) + ".tga";
      ASSERT_EQ(SaveOutputImage(fb, output, path.c_str(), IMAGE_TARGA_FORMAT, RenderOutputListFormat(),
                                nullptr, nullptr),
                0);
      const std::vector<double> got = RunPythonOracle(R"(
import sys
from PIL import Image
im = Image.open(sys.stdin.read().strip()).convert('RGB')
print(' '.join(str(p[0]) for p in im.getdata()))
)", path);
      ASSERT_EQ(got.size(), 2 * values.size());
      const float invGamma = settings->outputs[output].process.invGamma;
      for (int32_t i = 0; i < 2 * W; i++) {
        const float v = values[i % W], want = (float)pow((double)v, (double)invGamma);
        EXPECT_EQ(got[i], floor((double)want * 255.0 + 0.5))
            << "gamma " << c.gamma << " output " << output << " value " << std::setprecision(9) << v;
      }
    }
    reinterpret_cast<SetModeFn>(colour->methods[RENDERBUFFER_SLOT_SETMODE])(colour, mode);
    RSrvSetFrameStateForTest(nullptr, nullptr, nullptr, 0, 0, 0, nullptr, 0, 0);
    XFrameBufferDestroy(fb);
    fb = nullptr;
    RenderFreeOutputs(settings);
  }
  ImageShutdown();
}

// ---- Lines of frames whose buckets are kept on disk ------------------------------------------

// Bucket files of a colour and an alpha output of a W x H frame in b x b buckets, each
// bucket with its one-pixel apron of random floats; the bucket at (1, 1) has no file and
// the one at (0, 2) is cut in half.  Prints the frame that summing every bucket's block at
// its place gives: per pixel r, g, b, alpha.
const char *kWriteFrameBuckets = R"(
import sys, os, numpy as np
W, H, b, folder = sys.stdin.read().split()
W, H, b = int(W), int(H), int(b)
rng = np.random.default_rng(88)
comps = (3, 1)
canvas = [np.zeros((H + 2, W + 2, k)) for k in comps]
for row in range(-(-H // b)):
    for col in range(-(-W // b)):
        x0, y0 = col * b, row * b
        w, h = min(x0 + b, W) - x0 + 2, min(y0 + b, H) - y0 + 2
        blocks = [rng.random((h, w, k), dtype=np.float32) for k in comps]
        if (row, col) == (1, 1):
            continue
        flat = np.concatenate([x.ravel() for x in blocks])
        if (row, col) == (0, 2):
            flat[len(flat) // 2:] = 0
            flat[:len(flat) // 2].astype('>f4').tofile(os.path.join(folder, 'bkt%04d%04d%04d%04d.tmp' % (0, 0, row, col)))
        else:
            flat.astype('>f4').tofile(os.path.join(folder, 'bkt%04d%04d%04d%04d.tmp' % (0, 0, row, col)))
        at = 0
        for k, x in zip(comps, blocks):
            n = x.size
            canvas[comps.index(k)][y0:y0 + h, x0:x0 + w] += flat[at:at + n].reshape(h, w, k)
            at += n
frame = np.concatenate([c[1:H + 1, 1:W + 1] for c in canvas], axis=2)
print(' '.join('%.9g' % v for v in frame.ravel()))
)";

class BucketLineTest : public LineTest {
 protected:
  void SetUp() override {
    LineTest::SetUp();
    RenderSetBucketDir(folder.c_str());
    RenderWithNestedBucketFiles(0);
  }
  void TearDown() override {
    if (strip)
      XFrameBufferDestroy(strip);
    LineTest::TearDown();
  }
  ScratchDir scratch{"strip"};
  const std::string folder = scratch.path();
  XFrameBuffer *strip = nullptr;
};

TEST_F(BucketLineTest, StripsFromBucketFilesSumTheAprons) {
  const int32_t W = 37, H = 29, b = 8;
  const int32_t types[2] = {0, 1};
  FillTestFrame(settings, W, H, 2, types, 1.0f);
  settings->bucketWidth = settings->bucketHeight = b;
  for (int32_t i = 0; i < 2; i++) {
    settings->outputs[i].process.enabled = 0;  // raw values
    settings->outputs[i].components = i == 0 ? 3 : 1;
  }
  const std::vector<double> want = RunPythonOracle(
      kWriteFrameBuckets, std::to_string(W) + " " + std::to_string(H) + " " + std::to_string(b) +
                              " " + folder);
  ASSERT_EQ(want.size(), (size_t)W * H * 4);
  ASSERT_EQ(Catch([&] { FrameBufferCreateWithOutputs(settings, 0, 0, &strip); }), 0);
  ASSERT_NE(strip, nullptr);
  ASSERT_EQ(RenderOutputListSet(settings, 0, 1), 0);
  // Top to bottom, then lines out of order (each loads its row and the row above).
  std::vector<int32_t> order;
  for (int32_t y = 0; y < H; y++)
    order.push_back(y);
  for (int32_t y : {28, 3, 17, 7, 8, 0, 16, 23, 15})
    order.push_back(y);
  RenderSaveBegin(W);
  for (int32_t y : order) {
    const float *line = static_cast<const float *>(OutputListBucketLine(strip, IMAGE_RGBAFP, y));
    ASSERT_NE(line, nullptr) << y;
    for (int32_t x = 0; x < W; x++)
      for (int32_t k = 0; k < 4; k++)
        ASSERT_NEAR(line[4 * x + k], want[((size_t)y * W + x) * 4 + k], 2e-6)
            << "x " << x << " y " << y << " channel " << k;
  }
  EXPECT_EQ(OutputListBucketLine(strip, IMAGE_RGBAFP, H), nullptr);
  RenderSaveEnd();
}

TEST_F(BucketLineTest, AnOutputKeptInBucketFilesSavesAsTheSummedFrame) {
  const int32_t W = 37, H = 29, b = 8;
  const int32_t types[2] = {0, 1};
  FillTestFrame(settings, W, H, 2, types, 1.0f);
  settings->bucketWidth = settings->bucketHeight = b;
  settings->renderFlags |= RENDERf_BKT_WRITE;
  for (int32_t i = 0; i < 2; i++)
    settings->outputs[i].components = i == 0 ? 3 : 1;
  ASSERT_EQ(Catch([&] { FrameBufferCreate(nullptr, settings, 0, 0, 0, 0, 1, &fb); }), 0);
  RSrvSetFrameStateForTest(settings, fb, nullptr, 1.0, 0, 0, nullptr, 0, 0);
  ASSERT_EQ(BufferBucketsOnDisk(fb, 0), 1);
  const std::vector<double> want = RunPythonOracle(
      kWriteFrameBuckets, std::to_string(W) + " " + std::to_string(H) + " " + std::to_string(b) +
                              " " + folder);
  ASSERT_EQ(want.size(), (size_t)W * H * 4);
  ASSERT_EQ(RenderOutputListSet(settings, 0, -1), 0);
  const std::string path = folder + "/saved.tga";
  ASSERT_EQ(SaveOutputImage(fb, 0, path.c_str(), IMAGE_TARGA_FORMAT, IMAGE_RGBFP, nullptr, nullptr), 0);
  // Pillow reads the Targa: each channel the clamped, rounded 8-bit value of the sum.
  const std::vector<double> got = RunPythonOracle(R"(
import sys
from PIL import Image
im = Image.open(sys.stdin.read().strip()).convert('RGB')
print(im.size[0], im.size[1], ' '.join(str(v) for p in im.getdata() for v in p))
)", path);
  ASSERT_EQ(got.size(), 2 + (size_t)W * H * 3);
  EXPECT_EQ(got[0], W);
  EXPECT_EQ(got[1], H);
  for (int32_t y = 0; y < H; y++)
    for (int32_t x = 0; x < W; x++)
      for (int32_t k = 0; k < 3; k++) {
        const double v = want[((size_t)y * W + x) * 4 + k];
        const double expect = v >= 1.0 ? 255.0 : floor(v * 255.0 + 0.5);
        ASSERT_NEAR(got[2 + ((size_t)y * W + x) * 3 + k], expect, 1.0)
            << "x " << x << " y " << y << " channel " << k;
      }
}

// A layered save of a frame kept in bucket files, through the OpenEXR saver test module:
// OpenImageIO reads each layer's channels back as numpy's sums of the buckets' blocks.
TEST_F(BucketLineTest, ALayeredSaveOfBucketFilesWritesTheSummedLayers) {
  ASSERT_EQ(ImageStartup(), 1);
  ASSERT_NE(AddTestModule("exrsaver", ProgramDir() + "/testmodules/exrsaver.so"), nullptr);
  ConfigMasterEnable();
  ASSERT_GE(SaverFormatIndex(LAYEREDIMAGE_ALIAS, "exrlayers"), 0);
  const int32_t W = 37, H = 29, b = 8;
  const int32_t types[2] = {0, 1};
  FillTestFrame(settings, W, H, 2, types, 1.0f);
  settings->bucketWidth = settings->bucketHeight = b;
  settings->renderFlags |= RENDERf_BKT_WRITE;
  for (int32_t i = 0; i < 2; i++) {
    settings->outputs[i].process.enabled = 0;  // raw values
    settings->outputs[i].components = i == 0 ? 3 : 1;
  }
  ASSERT_EQ(Catch([&] { FrameBufferCreate(nullptr, settings, 0, 0, 0, 0, 1, &fb); }), 0);
  RSrvSetFrameStateForTest(settings, fb, nullptr, 1.0, 0, 0, nullptr, 0, 0);
  const std::vector<double> want = RunPythonOracle(
      kWriteFrameBuckets, std::to_string(W) + " " + std::to_string(H) + " " + std::to_string(b) +
                              " " + folder);
  ASSERT_EQ(want.size(), (size_t)W * H * 4);
  const std::string path = folder + "/layers.exr";
  XObject fbx = nullptr;
  ASSERT_EQ(Catch([&] { fbx = XFrameBufferToExport(fb); }), 0);
  EXPECT_EQ(RenderServiceFuncs()->RSrv_FrameSaveLayered(fbx, path.c_str(), "exrlayers", nullptr, nullptr), 0);
  XObjectRelease(fbx);
  const std::vector<double> got =
      RunPythonOracle(kPyReadChannels, path + "\nout0.R out0.G out0.B out1.A\n");
  ASSERT_EQ(got.size(), 2 + (size_t)W * H * 4);
  EXPECT_EQ(got[0], W);
  EXPECT_EQ(got[1], H);
  const size_t n = (size_t)W * H;
  for (size_t i = 0; i < n; i++)
    for (int32_t k = 0; k < 4; k++)
      ASSERT_NEAR(got[2 + k * n + i], want[i * 4 + k], 2e-6) << "pixel " << i << " channel " << k;
  ImageShutdown();
}

// A stored pass saved as a layered image answers the saver's failure: with a folder in the
// way of the file, one pass saved on its own and the save of every stored pass both fail; with
// nothing in the way both succeed and write the file.
TEST_F(LineTest, ALayeredSaveOfAStoredPassAnswersTheSaversFailure) {
  ScratchDir frames{"layeredfail"};
  RenderSetFrameDir(frames.path().c_str());
  ASSERT_EQ(ImageStartup(), 1);
  ASSERT_NE(AddTestModule("exrsaver", ProgramDir() + "/testmodules/exrsaver.so"), nullptr);
  ConfigMasterEnable();
  ASSERT_GE(SaverFormatIndex(LAYEREDIMAGE_ALIAS, "exrlayers"), 0);
  const int32_t types[2] = {0, 1};
  FillTestFrame(settings, 4, 3, 2, types, 1.0f);
  ASSERT_EQ(Catch([&] { FrameBufferCreate(nullptr, settings, 3, 0, 0, 3, 1, &fb); }), 0);
  XFrameBufferRenderBegin(fb, settings);
  RSrvSetFrameStateForTest(settings, fb, nullptr, 1.0, 0, 0, nullptr, 0, 0);
  ASSERT_EQ(FrameStore(nullptr, fb, settings, 3, 0, 3, 1, 1), 0);
  const RenderJobFuncs *rs = RenderServiceFuncs();
  // Nothing in the way: the file the save of every pass writes gives the name to block.
  ScratchDir out{"layeredout"};
  const std::string open = out.path() + "/open", shut = out.path() + "/shut";
  ASSERT_EQ(mkdir(open.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(shut.c_str(), 0755), 0);
  EXPECT_EQ(rs->RSrv_FrameSavePassesAsLayeredImages(3, (open + "/p.exr").c_str(), "exrlayers", nullptr, nullptr), 0);
  std::vector<std::string> written;
  if (DIR *d = opendir(open.c_str())) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.')
        written.push_back(e->d_name);
    closedir(d);
  }
  ASSERT_EQ(written.size(), 1u);
  ASSERT_EQ(mkdir((shut + "/" + written[0]).c_str(), 0755), 0);
  EXPECT_TRUE(KX_FAILED(rs->RSrv_FrameSavePassesAsLayeredImages(3, (shut + "/p.exr").c_str(), "exrlayers", nullptr,
                                                                 nullptr)));
  XObject fbx = nullptr;
  ASSERT_EQ(Catch([&] { fbx = XFrameBufferToExport(fb); }), 0);
  EXPECT_EQ(rs->RSrv_FrameSavePassLayered(fbx, (open + "/one.exr").c_str(), "exrlayers", nullptr, nullptr), 0);
  EXPECT_TRUE(KX_FAILED(rs->RSrv_FrameSavePassLayered(fbx, (shut + "/" + written[0]).c_str(), "exrlayers", nullptr,
                                                      nullptr)));
  XObjectRelease(fbx);
  ImageShutdown();
}

// A layered saver that recalls pass 1 of stored frame 3 while it saves: afterwards the current
// frame buffer holds pass 0 again, the pass the save began with, by its pixels and name.
TEST_F(LineTest, ALayeredSaveThatMovesToAnotherPassRecallsThePassItBeganWith) {
  ScratchDir frames{"recallsave"};
  RenderSetFrameDir(frames.path().c_str());
  ASSERT_EQ(ImageStartup(), 1);
  ASSERT_NE(AddTestModule("recallsaver", ProgramDir() + "/testmodules/recallsaver.so"), nullptr);
  ConfigMasterEnable();
  ASSERT_GE(SaverFormatIndex(LAYEREDIMAGE_ALIAS, "recalllayers"), 0);
  const int32_t W = 4, H = 3, types[2] = {0, 1};
  FillTestFrame(settings, W, H, 2, types, 1.0f);
  settings->outputPattern = "[<pass>]<FFFF>";
  for (int32_t pass = 1; pass >= 0; pass--) {  // pass 0 stays current
    XFrameBuffer *p = nullptr;
    ASSERT_EQ(Catch([&] { FrameBufferCreate(nullptr, settings, 3, pass, 0, 3, 1, &p); }), 0);
    XFrameBufferRenderBegin(p, settings);
    BufferSetRenderPassName(p, pass ? "shadow" : "beauty");
    RSrvSetFrameStateForTest(settings, p, nullptr, 1.0, 0, 0, nullptr, 0, 0);
    for (int32_t y = 0; y < H; y++)
      for (int32_t x = 0; x < W; x++)
        for (int k = 0; k < 3; k++)
          RenderBufferPixel(RSrvOutputBufferForTest(0), x, y)[k] = 0.25f + (float)pass;
    ASSERT_EQ(FrameStore(nullptr, p, settings, 3, 0, 3, 1, 1), 0);
    if (pass)
      XFrameBufferDestroy(p);
    else
      fb = p;
  }
  RSrvSetOutputFormatForTest("recalllayers");
  RenderSaveOutputs(nullptr);
  RSrvSetOutputFormatForTest(nullptr);
  EXPECT_EQ(RenderSaveStatus(), 0);
  fb = RSrvFrameBufferForTest();  // the recalled frame buffer, now the fixture's
  ASSERT_NE(fb, nullptr);
  EXPECT_EQ(BufferGetPassIndex(fb), 0);
  char name[512] = "";
  BufferGetRenderPassName(fb, name);
  EXPECT_STREQ(name, "beauty");
  for (int32_t y = 0; y < H; y++)
    for (int32_t x = 0; x < W; x++)
      EXPECT_EQ(RenderBufferPixel(RSrvOutputBufferForTest(0), x, y)[1], 0.25f) << x << " " << y;
  ImageShutdown();
}

// An output saved under its own name takes its own saver: with "PNG" a PNG file, without one
// a Targa (Pillow tells the format from the file's bytes).
TEST_F(LineTest, AnOutputIsSavedWithItsOwnSaver) {
  ScratchDir folder{"ownsaver"};
  ASSERT_EQ(ImageStartup(), 1);
  Make(4, 3, 1.0f);
  const std::string own = folder.path() + "/own", plain = folder.path() + "/plain";
  settings->outputs[0].fileName = own.c_str();
  settings->outputs[0].format = IMAGE_PNG_FORMAT;
  RenderSaveOutputs(nullptr);
  EXPECT_EQ(RenderSaveStatus(), 0);
  settings->outputs[0].fileName = plain.c_str();
  settings->outputs[0].format = nullptr;
  RenderSaveOutputs(nullptr);
  EXPECT_EQ(RenderSaveStatus(), 0);
  const std::string formats = RunCommand(
      "cd '" + folder.path() + "' && /usr/bin/python3 -c 'import glob\nfrom PIL import Image\n"
      "print(sorted((f.split(\".\")[0], Image.open(f).format) for f in glob.glob(\"*.*\")))'");
  EXPECT_EQ(formats, "[(\'own\', \'PNG\'), (\'plain\', \'TGA\')]\n");
  settings->outputs[0].fileName = nullptr;
  ImageShutdown();
}

// With previews asked for, a saved Targa or PNG file keeps its preview: the file's pixels
// (as Pillow reads them) at (x W / w, y H / h) of a w x h image whose longer side is at most
// the side asked for, in the format the file holds them.  Previews off, a file that could not
// be written, or the next job's saves keep none.
TEST_F(LineTest, ASavedFileKeepsThePreviewOfItsPixels) {
  ScratchDir folder{"preview"};
  ASSERT_EQ(ImageStartup(), 1);
  struct Case {
    const char *format;
    int32_t width, height, side, w, h;
  } cases[] = {
      {IMAGE_TARGA_FORMAT, 300, 170, 128, 128, 72}, {IMAGE_PNG_FORMAT, 90, 200, 128, 57, 128},
      {IMAGE_TARGA_FORMAT, 40, 30, 128, 40, 30},    {IMAGE_PNG_FORMAT, 37, 150, 16, 3, 16},
      {IMAGE_TARGA_FORMAT, 1, 130, 64, 1, 64},
  };
  std::mt19937 draw(206);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::string base;  // the output's file name, which the settings point at
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
    if (fb)
      XFrameBufferDestroy(fb);
    fb = nullptr;
    RenderFreeOutputs(settings);
    RenderSettingsFreeState(settings);
    Make(c.width, c.height, 2.2f);
    XObject colour = RSrvOutputBufferForTest(0);
    for (int32_t y = 0; y < c.height; y++)
      for (int32_t x = 0; x < c.width; x++) {
        float *p = RenderBufferPixel(colour, x, y);
        p[0] = unit(draw), p[1] = unit(draw), p[2] = unit(draw);
      }
    base = folder.path() + "/" + std::to_string(&c - cases);
    settings->outputs[0].fileName = base.c_str();
    settings->outputs[0].format = c.format;
    RenderSetSavePreview(c.side);
    RenderSaveOutputs(nullptr);
    ASSERT_EQ(RenderSaveStatus(), 0);
    ASSERT_EQ(RenderSavedCount(), 1);
    Image preview = RenderSavedPreview(0);
    ASSERT_TRUE(preview);
    int32_t size[2] = {0, 0};
    RenderPreviewSize(c.width, c.height, c.side, size);
    EXPECT_EQ(size[0], c.w);
    EXPECT_EQ(size[1], c.h);
    int32_t w = 0, h = 0;
    ImageGetSize(preview, &w, &h);
    const ImagePixelFormat format = ImageGetFormat(preview);
    ASSERT_EQ(w, c.w);
    ASSERT_EQ(h, c.h);
    // The channels first (the colour with the frame's alpha output: four), then the pixels.
    std::vector<double> got = {(double)(format & IMAGE_CHANNELS_MASK)};
    for (int32_t y = 0; y < h; y++)
      for (int32_t x = 0; x < w; x++) {
        uint8_t pixel[4] = {};
        EXPECT_EQ(ImageGetPixel(preview, (uint32_t)x, (uint32_t)y, format, pixel), 0);
        got.insert(got.end(), pixel, pixel + (format & IMAGE_CHANNELS_MASK));
      }
    XObjectRelease(preview);
    const std::vector<double> want = RunPythonOracle(R"(
import sys
import numpy as np
from PIL import Image
path, w, h = sys.stdin.read().split('\n')[:3]
a = np.asarray(Image.open(path))
H, W = a.shape[:2]
w, h = int(w), int(h)
rows = [y * H // h for y in range(h)]
cols = [x * W // w for x in range(w)]
print(a.shape[2], ' '.join(str(v) for v in a[rows][:, cols].ravel()))
)", std::string(RenderSavedPath(0)) + "\n" + std::to_string(c.w) + "\n" + std::to_string(c.h));
    EXPECT_EQ(got[0], 4);
    EXPECT_TRUE(got == want);
  }
  // The same save without previews, one that cannot write its file, and the next job's saves.
  RenderSetSavePreview(0);
  RenderSaveOutputs(nullptr);
  ASSERT_EQ(RenderSavedCount(), 1);
  EXPECT_EQ(RenderSavedPreview(0), nullptr);
  RenderSetSavePreview(128);
  const std::string missing = folder.path() + "/file/in/the/way";
  WriteWholeFile(folder.path() + "/file", "a file where a folder would be");
  settings->outputs[0].fileName = missing.c_str();
  RenderSaveOutputs(nullptr);
  EXPECT_NE(RenderSaveStatus(), 0);
  EXPECT_EQ(RenderSavedCount(), 0);
  EXPECT_EQ(RenderSavedPreview(0), nullptr);
  RenderSetSavePreview(0);
  settings->outputs[0].fileName = nullptr;
  settings->outputs[0].format = nullptr;
  ImageShutdown();
}

// A save on its own asks the last job whether it ran out of memory: an
// allocation that failed since, in other work, does not stop it.
TEST_F(LineTest, ASaveOnItsOwnIsNotRefusedForAnAllocationThatFailedOutsideAJob) {
  ScratchDir folder{"afterfailure"};
  ASSERT_EQ(ImageStartup(), 1);
  Make(4, 3, 1.0f);
  const uint64_t failures = HeapFailureCount();
  FaultRun run = RunWithAllocationBudget([](void *) { StdAlloc(16); }, nullptr, 0);
  EXPECT_EQ(run.code, KXe_OUTOFMEMORY);
  EXPECT_EQ(HeapFailureCount(), failures + 1);
  const std::string path = folder.path() + "/after";
  settings->outputs[0].fileName = path.c_str();
  RenderSaveOutputs(nullptr);
  EXPECT_EQ(RenderSaveStatus(), 0);
  EXPECT_EQ(RunCommand("ls '" + folder.path() + "' | wc -l"), "1\n");
  settings->outputs[0].fileName = nullptr;
  ImageShutdown();
}

// ---- Movies --------------------------------------------------------------------------------------

// A movie module: records the calls of the "movie" interface and reads every line of each
// added frame as three floats a pixel.
struct MovieModule {
  XObjectPair pair;
  XCOMMethod methods[8] = {};
  int32_t refs = 1;
  KxResult openResult = 0;
  std::vector<std::string> calls;
  std::vector<float> frame;
  static MovieModule *Of(XObject o) { return static_cast<MovieModule *>(o->instance); }
  static int32_t AddRef(XObject o) { return ++Of(o)->refs; }
  static int32_t Release(XObject o) { return --Of(o)->refs; }
  static KxResult Open(XObject o, const char *path, int32_t w, int32_t h) {
    Of(o)->calls.push_back("open " + std::string(path) + " " + std::to_string(w) + " " +
                           std::to_string(h));
    return Of(o)->openResult;
  }
  static KxResult Rate(XObject o, int32_t rate) {
    Of(o)->calls.push_back("rate " + std::to_string(rate));
    return 0;
  }
  static KxResult Add(XObject o, Image image) {
    MovieModule *m = Of(o);
    m->calls.push_back("frame");
    const int32_t w = ImageWidth(image), h = ImageHeight(image);
    m->frame.assign((size_t)w * h * 3, -1.0f);
    for (int32_t y = 0; y < h; y++)
      ImageDataLine(image, (uint32_t)y, IMAGE_RGBFP, &m->frame[(size_t)y * w * 3]);
    return 0;
  }
  MovieModule() {
    methods[1] = reinterpret_cast<XCOMMethod>(AddRef);
    methods[2] = reinterpret_cast<XCOMMethod>(Release);
    methods[MOVIE_SLOT_OPEN] = reinterpret_cast<XCOMMethod>(Open);
    methods[MOVIE_SLOT_FRAMERATE] = reinterpret_cast<XCOMMethod>(Rate);
    methods[MOVIE_SLOT_ADDFRAME] = reinterpret_cast<XCOMMethod>(Add);
    pair = {methods, this};
  }
};

class MovieTest : public LineTest {
 protected:
  void TearDown() override {
    RSrvSetMovieForTest(nullptr, 0);
    RenderAbort(0);
    LineTest::TearDown();
  }
};

TEST_F(MovieTest, EachFrameAppendsTheProgressOutputToTheMovieOpenedOnce) {
  Make(6, 4, 1.0f);
  XObject colour = RSrvOutputBufferForTest(0);
  for (int32_t y = 0; y < 4; y++)
    for (int32_t x = 0; x < 6; x++)
      for (int k = 0; k < 3; k++)
        RenderBufferPixel(colour, x, y)[k] = 0.125f * (float)k + 0.0625f * (float)x + 0.25f * (float)y / 4;
  MovieModule movie;
  RSrvSetMovieForTest(&movie.pair, 24);
  RenderSaveOutputs(nullptr);
  RenderSaveOutputs(nullptr);
  EXPECT_EQ(RenderSaveStatus(), 0);
  EXPECT_EQ(movie.calls, (std::vector<std::string>{"open  6 4", "rate 24", "frame", "frame"}));
  ASSERT_EQ(movie.frame.size(), 6u * 4u * 3u);
  for (int32_t y = 0; y < 4; y++)
    for (int32_t x = 0; x < 6; x++)
      for (int k = 0; k < 3; k++)
        EXPECT_FLOAT_EQ(movie.frame[((size_t)y * 6 + x) * 3 + k], RenderBufferPixel(colour, x, y)[k])
            << x << " " << y << " " << k;
  int32_t started = 0;
  EXPECT_EQ(RSrvMovieForTest(&started), &movie.pair);
  EXPECT_EQ(started, 1);
  EXPECT_EQ(RenderSavedCount(), 0);  // no image files beside the movie
}

// The movie's frames go through the colour mapping that the default image format would get:
// brevik's colour-mapping test module serves "A:sRGB", whose forward mapping is the sRGB
// encoding of IEC 61966-2-1, checked here against its closed form.  The module is in place
// before the session starts, which starts it as the engine's colour-mapping module.  The
// mapping is the save's own: the output keeps none afterwards.
class ColourMovieTest : public MovieTest {
 protected:
  void SetUp() override {
    mkdir(dir.Path("A").c_str(), 0700);
    WriteWholeFile(dir.Path("A/config.ocio"), "ocio_profile_version: 1\n");
    unsetenv("OCIO");
    ASSERT_EQ(ColorMappingStartup(), 1);
    SetColorSearchPath(dir.path());
    ASSERT_NE(AddTestModule("cmsmodule", ProgramDir() + "/testmodules/cmsmodule.so"), nullptr);
    MovieTest::SetUp();
  }
  void TearDown() override {
    MovieTest::TearDown();
    ColorMappingShutdown();
  }
  ScratchDir dir{"rmoviecms"};
};

TEST_F(ColourMovieTest, MovieFramesAreColourMappedForTheDefaultImageFormat) {
  ASSERT_EQ(CMSGetAvailableColorspacesCount("A"), 2);
  ASSERT_EQ(Catch([] {
              HostAddBuiltIn("saver", "rt.moviedefault", [](void *, Server *) -> XObject {
                return nullptr;
              }, nullptr);
            }),
            0);
  const std::string before = ImageGetDefaultFormat();
  ImageSetDefaultFormat("rt.moviedefault");
  Make(6, 4, 1.0f);
  strcpy(settings->outputs[0].colorSpace, "A:sRGB");
  XObject colour = RSrvOutputBufferForTest(0);
  for (int32_t y = 0; y < 4; y++)
    for (int32_t x = 0; x < 6; x++)
      for (int k = 0; k < 3; k++)
        RenderBufferPixel(colour, x, y)[k] = 0.001f + 0.125f * (float)k + 0.0625f * (float)x + 0.05f * (float)y;
  MovieModule movie;
  RSrvSetMovieForTest(&movie.pair, 24);
  RenderSaveOutputs(nullptr);
  ImageSetDefaultFormat(before.c_str());
  EXPECT_EQ(RenderSaveStatus(), 0);
  EXPECT_EQ(settings->outputs[0].process.colorMapping, nullptr);
  ASSERT_EQ(movie.frame.size(), 6u * 4u * 3u);
  for (int32_t y = 0; y < 4; y++)
    for (int32_t x = 0; x < 6; x++)
      for (int k = 0; k < 3; k++) {
        const double v = RenderBufferPixel(colour, x, y)[k];
        const double srgb = v <= 0.0031308 ? 12.92 * v : 1.055 * pow(v, 1 / 2.4) - 0.055;
        EXPECT_NEAR(movie.frame[((size_t)y * 6 + x) * 3 + k], srgb, 1e-5) << x << " " << y << " " << k;
      }
}

// A layered save maps each output for the saver's format: with brevik's colour-mapping test
// module serving "A:sRGB", OpenImageIO reads back the sRGB encoding (IEC 61966-2-1's closed
// form) of the colour output, and the output keeps no mapping of the save afterwards.
TEST_F(ColourMovieTest, ALayeredSaveMapsEachOutputForItsFormat) {
  const std::string folder = dir.path();
  ASSERT_EQ(ImageStartup(), 1);
  ASSERT_NE(AddTestModule("exrsaver", ProgramDir() + "/testmodules/exrsaver.so"), nullptr);
  ConfigMasterEnable();
  ASSERT_EQ(CMSGetAvailableColorspacesCount("A"), 2);
  const int32_t W = 6, H = 4;
  Make(W, H, 1.0f);
  strcpy(settings->outputs[0].colorSpace, "A:sRGB");
  XObject colour = RSrvOutputBufferForTest(0);
  for (int32_t y = 0; y < H; y++)
    for (int32_t x = 0; x < W; x++)
      for (int k = 0; k < 3; k++)
        RenderBufferPixel(colour, x, y)[k] = 0.001f + 0.125f * (float)k + 0.0625f * (float)x + 0.05f * (float)y;
  const std::string path = folder + "/mapped.exr";
  XObject fbx = nullptr;
  ASSERT_EQ(Catch([&] { fbx = XFrameBufferToExport(fb); }), 0);
  EXPECT_EQ(RenderServiceFuncs()->RSrv_FrameSaveLayered(fbx, path.c_str(), "exrlayers", nullptr, nullptr), 0);
  XObjectRelease(fbx);
  EXPECT_EQ(settings->outputs[0].process.colorMapping, nullptr);
  const std::vector<double> got = RunPythonOracle(kPyReadChannels, path + "\nout0.R out0.G out0.B\n");
  ASSERT_EQ(got.size(), 2 + (size_t)W * H * 3);
  const size_t n = (size_t)W * H;
  for (int32_t y = 0; y < H; y++)
    for (int32_t x = 0; x < W; x++)
      for (int k = 0; k < 3; k++) {
        const double v = RenderBufferPixel(colour, x, y)[k];
        const double srgb = v <= 0.0031308 ? 12.92 * v : 1.055 * pow(v, 1 / 2.4) - 0.055;
        // The layers are dithered by at most half an 8-bit step.
        EXPECT_NEAR(got[2 + k * n + (size_t)y * W + x], srgb, 0.5 / 255 + 1e-5) << x << " " << y << " " << k;
      }
  ImageShutdown();
}

TEST_F(MovieTest, AMovieThatCannotBeOpenedAbortsTheRenderAndIsLetGo) {
  Make(6, 4, 1.0f);
  MovieModule movie;
  movie.openResult = (KxResult)0x80000017u;
  movie.refs = 2;  // the test's own and the one handed over
  RSrvSetMovieForTest(&movie.pair, 24);
  RenderSaveOutputs(nullptr);
  EXPECT_EQ(RenderSaveStatus(), (KxResult)0x80000009u);
  EXPECT_EQ(RenderAborted(), 1);
  EXPECT_EQ(movie.refs, 1);
  EXPECT_EQ(RSrvMovieForTest(nullptr), nullptr);
  EXPECT_EQ(movie.calls, (std::vector<std::string>{"open  6 4"}));
}

// ---- Denoising -----------------------------------------------------------------------------------

// OpenCV (Debian's python3-opencv) filters the same float image: the bilateral filter with
// the disc's diameter, the colour sigma and a spatial sigma so wide that space weighs
// nothing, or the median of the square.  Input: width height kind radius sigma, then the
// pixels (three floats each, row by row); output: the filtered pixels.
const char *const kPyOpenCvFilter = R"(
import sys
import numpy as np
import cv2
v = sys.stdin.read().split()
w, h, kind, radius, sigma = int(v[0]), int(v[1]), int(v[2]), int(v[3]), float(v[4])
img = np.array(v[5:], dtype=np.float64).astype(np.float32).reshape(h, w, 3)
if kind == 2:
    out = cv2.bilateralFilter(img, 2 * radius + 1, sigma, 1e6)
else:
    out = cv2.medianBlur(img, 2 * radius + 1)
print(" ".join("%.9g" % x for x in out.astype(np.float64).ravel()))
)";

// The stand-in of the OptiX layer's learned stage, in numpy: over the 5 x 5 pixels round
// each pixel, weights exp(-(d^2 / (2 1.5^2) + |da|^2 / (2 0.1^2) + |dn|^2 / (2 0.2^2)))
// with the distance d and the albedo and normal differences da, dn.  Input: width height,
// then the colour, albedo and normal images (three floats a pixel each).
const char *const kPyCrossBilateral = R"(
import sys
import numpy as np
v = sys.stdin.read().split()
w, h = int(v[0]), int(v[1])
a = np.array(v[2:], dtype=np.float64).reshape(3, h, w, 3)
col, alb, nor = a[0], a[1], a[2]
num = np.zeros_like(col)
den = np.zeros((h, w))
for dy in range(-2, 3):
    for dx in range(-2, 3):
        ys, xs = slice(max(0, -dy), min(h, h - dy)), slice(max(0, -dx), min(w, w - dx))
        yq, xq = slice(max(0, dy), min(h, h + dy)), slice(max(0, dx), min(w, w + dx))
        e = (dx * dx + dy * dy) / (2 * 1.5 ** 2)
        e = e + ((alb[ys, xs] - alb[yq, xq]) ** 2).sum(-1) / (2 * 0.1 ** 2)
        e = e + ((nor[ys, xs] - nor[yq, xq]) ** 2).sum(-1) / (2 * 0.2 ** 2)
        wgt = np.exp(-e)
        num[ys, xs] += wgt[..., None] * col[yq, xq]
        den[ys, xs] += wgt
print(" ".join("%.9g" % x for x in (num / den[..., None]).ravel()))
)";

class DenoiseTest : public LineTest {
 protected:
  void SetUp() override {
    LineTest::SetUp();
    setenv("KX_DENOISE_LAYER", "cpu", 1);
    DenoiserProbeResetForTest();
  }
  void TearDown() override {
    unsetenv("KX_DENOISE_LAYER");
    unsetenv("KX_DENOISE_FAIL");
    DenoiserProbeResetForTest();
    LineTest::TearDown();
  }
  // A W x H frame of outputs of the given types, each filled with its own noise in [0, 1).
  void Frame(const std::vector<int32_t> &types) {
    FillTestFrame(settings, W, H, (int32_t)types.size(), types.data(), 1.0f);
    ASSERT_EQ(Catch([&] { FrameBufferCreate(nullptr, settings, 0, 0, 0, 0, 1, &fb); }), 0);
    XFrameBufferRenderBegin(fb, settings);
    RSrvSetFrameStateForTest(settings, fb, nullptr, 1.0, 0, 0, nullptr, 0, 0);
    std::mt19937 random(17);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (size_t i = 0; i < types.size(); i++)
      for (int32_t y = 0; y < H; y++)
        for (int32_t x = 0; x < W; x++)
          for (int k = 0; k < 3; k++)
            RenderBufferPixel(RSrvOutputBufferForTest((int32_t)i), x, y)[k] = unit(random);
  }
  std::vector<float> Pixels(int32_t output) {
    std::vector<float> out;
    for (int32_t y = 0; y < H; y++)
      for (int32_t x = 0; x < W; x++)
        for (int k = 0; k < 3; k++)
          out.push_back(RenderBufferPixel(RSrvOutputBufferForTest(output), x, y)[k]);
    return out;
  }
  static std::string Numbers(const std::vector<float> &values) {
    std::string text;
    for (float v : values) {
      char n[32];
      snprintf(n, sizeof n, " %.9g", v);
      text += n;
    }
    return text;
  }
  // The layers' own records (they are loaded by the probe).
  static void OptixCounts(int64_t counts[4]) {
    void *lib = dlopen((ProgramDir() + "/liboptix.so.6.0.0").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr);
    reinterpret_cast<void (*)(int64_t *)>(dlsym(lib, "kxOptixLayerCounts"))(counts);
    dlclose(lib);
  }
  static int64_t RifAlive() {
    void *lib = dlopen((ProgramDir() + "/libRadeonImageFilters.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(lib, nullptr);
    if (!lib)
      return -1;
    int64_t counts[2];
    reinterpret_cast<void (*)(int64_t *)>(dlsym(lib, "kxRifLayerCounts"))(counts);
    dlclose(lib);
    return counts[0];
  }
  static constexpr int32_t W = 24, H = 20;
};

// The stand-in bilateral filter (the output itself as its one input; sigma 0.1, radius 3 and
// sigma 0.3, radius 2) and median (radius 1 and 2) give what OpenCV's filters give away from
// the border; the layer's kernel cache folder is made in the temporary folder.
TEST_F(DenoiseTest, TheImageFiltersMatchOpenCvAwayFromTheBorder) {
  struct Case {
    int32_t kind, radius;
    float sigma;
  } cases[] = {{2, 3, 0.1f}, {2, 2, 0.3f}, {5, 1, 0.0f}, {5, 2, 0.0f}};
  PythonOracleProcess python;  // OpenCV is loaded once
  for (const Case &c : cases) {
    Frame({0});
    RenderOutput *o = &settings->outputs[0];
    o->denoiserSelection = c.kind;
    o->denoiseRadius = c.radius;
    o->denoiseBlur[0] = c.sigma;
    const std::vector<float> before = Pixels(0);
    EXPECT_EQ(Catch([&] { EXPECT_EQ(RifDenoise(nullptr, settings), 1); }), 0) << c.kind;
    const std::vector<float> after = Pixels(0);
    const std::vector<double> want = python.Run(
        kPyOpenCvFilter, std::to_string(W) + " " + std::to_string(H) + " " + std::to_string(c.kind) + " " +
                             std::to_string(c.radius) + " " + std::to_string(c.sigma) + Numbers(before));
    ASSERT_EQ(want.size(), after.size());
    int32_t differ = 0;
    for (int32_t y = c.radius; y < H - c.radius; y++)
      for (int32_t x = c.radius; x < W - c.radius; x++)
        for (int k = 0; k < 3; k++) {
          const size_t i = ((size_t)y * W + x) * 3 + k;
          EXPECT_NEAR(after[i], want[i], 1e-4) << c.kind << " " << c.radius << " at " << x << " " << y;
          differ += fabs(after[i] - before[i]) > 1e-3;
        }
    EXPECT_GT(differ, 0) << c.kind;
    XFrameBufferDestroy(fb);
    fb = nullptr;
    RenderFreeOutputs(settings);
  }
  const char *temp = FileSystemPath(SYSPATH_TEMP);
  ASSERT_NE(temp, nullptr);
  struct stat st;
  EXPECT_EQ(stat((std::string(temp) + "/AMDkernelsCache").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// The edge-avoiding filter does not blend across an edge that its weights see: two flat
// halves (0.2 and 0.8) stay as they are when the normal guide (turned at the same column)
// or the colour weighs the difference, and blend at the edge when neither does.
TEST_F(DenoiseTest, TheEdgeAvoidingFilterKeepsEdgesItsGuidesSee) {
  struct Case {
    float colorW, normalW;
    bool kept;
  } cases[] = {{0.0f, 0.1f, true}, {0.05f, 0.0f, true}, {0.0f, 0.0f, false}};
  for (const Case &c : cases) {
    Frame({0, 16});
    for (int32_t y = 0; y < H; y++)
      for (int32_t x = 0; x < W; x++) {
        float *colour = RenderBufferPixel(RSrvOutputBufferForTest(0), x, y);
        float *normal = RenderBufferPixel(RSrvOutputBufferForTest(1), x, y);
        for (int k = 0; k < 3; k++) {
          colour[k] = x < W / 2 ? 0.2f : 0.8f;
          normal[k] = (x < W / 2) == (k == 2) ? 1.0f : 0.0f;
        }
      }
    RenderOutput *o = &settings->outputs[0];
    o->denoiserSelection = 4;
    o->denoiseWeights[0] = c.colorW;
    o->denoiseWeights[1] = c.normalW;
    EXPECT_EQ(Catch([&] { EXPECT_EQ(RifDenoise(nullptr, settings), 1); }), 0);
    const float left = RenderBufferPixel(RSrvOutputBufferForTest(0), W / 2 - 1, H / 2)[0];
    const float right = RenderBufferPixel(RSrvOutputBufferForTest(0), W / 2, H / 2)[0];
    if (c.kept) {
      EXPECT_NEAR(left, 0.2f, 1e-5) << c.colorW << " " << c.normalW;
      EXPECT_NEAR(right, 0.8f, 1e-5) << c.colorW << " " << c.normalW;
    } else {
      EXPECT_GT(left, 0.3f);
      EXPECT_LT(right, 0.7f);
    }
    XFrameBufferDestroy(fb);
    fb = nullptr;
    RenderFreeOutputs(settings);
  }
}

// An output of the kind without parameters stops the run with 0x86400006 when its turn
// comes: the output before it is denoised, the one after is not, and no library object is
// left.
TEST_F(DenoiseTest, TheKindWithoutParametersFailsTheRunAtItsTurn) {
  Frame({0, 0, 0});
  const int32_t kinds[3] = {5, 3, 5};
  for (int i = 0; i < 3; i++) {
    settings->outputs[i].denoiserSelection = kinds[i];
    settings->outputs[i].denoiseRadius = 1;
  }
  const std::vector<float> first = Pixels(0), last = Pixels(2);
  const int64_t alive = RifAlive();
  EXPECT_EQ(Catch([&] { RifDenoise(nullptr, settings); }), RDRVe_NODENOISER);
  EXPECT_NE(Pixels(0), first);
  EXPECT_EQ(Pixels(2), last);
  EXPECT_EQ(RifAlive(), alive);
}

// Both OptiX outputs are denoised through one command list, guided by the highest-indexed
// albedo and normal outputs (numpy computes the stand-in stage); the other outputs stay.
TEST_F(DenoiseTest, OptixOutputsShareOneCommandListAndTheHighestGuides) {
  Frame({0, 0, 34, 34, 16, 0});
  settings->outputs[0].denoiserSelection = settings->outputs[1].denoiserSelection = 1;
  const std::vector<float> decoy = Pixels(2), albedo = Pixels(3), normal = Pixels(4), plain = Pixels(5);
  std::vector<std::vector<float>> before = {Pixels(0), Pixels(1)};
  int64_t start[4], end[4];
  OptixCounts(start);
  EXPECT_EQ(OptixDenoise(nullptr, settings), 1);
  OptixCounts(end);
  EXPECT_EQ(end[0] - start[0], 1);  // one command list
  EXPECT_EQ(end[1] - start[1], 2);  // run once for each output
  EXPECT_EQ(end[3], start[3]);      // everything destroyed
  for (int j = 0; j < 2; j++) {
    const std::vector<double> want = RunPythonOracle(
        kPyCrossBilateral, std::to_string(W) + " " + std::to_string(H) + Numbers(before[j]) + Numbers(albedo) +
                               Numbers(normal));
    const std::vector<float> got = Pixels(j);
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < got.size(); i++)
      ASSERT_NEAR(got[i], want[i], 1e-5) << "output " << j << " value " << i;
  }
  EXPECT_EQ(Pixels(2), decoy);
  EXPECT_EQ(Pixels(5), plain);
}

// A buffer that cannot be mapped fails the run without its pixels being read or written:
// map calls 1 and 2 fill the guides, 3 the input of output 0, 4 its result, 6 the result of
// output 1.  Outputs done before the failure keep their new pixels; everything is destroyed.
TEST_F(DenoiseTest, AnOptixBufferThatCannotBeMappedFailsTheRun) {
  struct Case {
    const char *fail;
    bool first, second;  // output 0, output 1 denoised
  } cases[] = {{"rtBufferMap:1", false, false}, {"rtBufferMap:4", false, false},
               {"rtBufferMap:6", true, false},  {"rtCommandListExecute:2", true, false},
               {"rtCommandListFinalize", false, false}};
  for (const Case &c : cases) {
    Frame({0, 0, 34, 16});
    settings->outputs[0].denoiserSelection = settings->outputs[1].denoiserSelection = 1;
    const std::vector<float> first = Pixels(0), second = Pixels(1);
    int64_t start[4], end[4];
    OptixCounts(start);
    setenv("KX_DENOISE_FAIL", c.fail, 1);
    EXPECT_EQ(OptixDenoise(nullptr, settings), 0) << c.fail;
    unsetenv("KX_DENOISE_FAIL");
    OptixCounts(end);
    EXPECT_EQ(end[3], start[3]) << c.fail;
    EXPECT_EQ(Pixels(0) != first, c.first) << c.fail;
    EXPECT_EQ(Pixels(1) != second, c.second) << c.fail;
    XFrameBufferDestroy(fb);
    fb = nullptr;
    RenderFreeOutputs(settings);
  }
}

}  // namespace

namespace {

// ---- Bake borders and the target image --------------------------------------------------------

// The baked colour of the tests below: a linear field over the texels.
void Field(double x, double y, double out[3]) {
  out[0] = 0.1 * x + 0.05 * y + 1.0;
  out[1] = 0.02 * x - 0.03 * y + 0.5;
  out[2] = 2.0;
}

class BakeTest : public LineTest {
 protected:
  static constexpr int32_t W = 48, H = 32, X0 = 10, X1 = 30, Y0 = 8, Y1 = 20;
  // The rectangle [X0, X1] x [Y0, Y1] covered with the field, a partly
  // covered texel at (5, 5) holding 7s, and junk elsewhere.
  void Fill(float junk) {
    Make(W, H, 1.0f);
    colour = RSrvOutputBufferForTest(0), alpha = RSrvOutputBufferForTest(1);
    ASSERT_NE(colour, nullptr);
    ASSERT_NE(alpha, nullptr);
    for (int32_t y = 0; y < H; y++)
      for (int32_t x = 0; x < W; x++) {
        const bool in = x >= X0 && x <= X1 && y >= Y0 && y <= Y1;
        double f[3];
        Field(x, y, f);
        float *c = RenderBufferPixel(colour, x, y);
        for (int k = 0; k < 3; k++)
          c[k] = in ? (float)f[k] : junk;
        RenderBufferPixel(alpha, x, y)[0] = in ? 1.0f : 0.0f;
      }
    RenderBufferPixel(alpha, 5, 5)[0] = 0.99951f;  // just below covering
    for (int k = 0; k < 3; k++)
      RenderBufferPixel(colour, 5, 5)[k] = 7.0f;
  }
  // The expected colour of (x, y) after expanding by size, or nothing when it keeps its value.
  static bool Want(int32_t x, int32_t y, int32_t size, double out[3]) {
    const bool in = x >= X0 && x <= X1 && y >= Y0 && y <= Y1;
    if (in) {
      Field(x, y, out);
      return true;
    }
    // Straight out of an edge: one texel gets the field, the next the field half a step nearer.
    const bool rows = y >= Y0 && y <= Y1, cols = x >= X0 && x <= X1;
    const int32_t d = rows ? (x < X0 ? X0 - x : x > X1 ? x - X1 : 0) : cols ? (y < Y0 ? Y0 - y : y - Y1) : 0;
    if (!(rows || cols) || d == 0 || d >= size || d > 2)
      return false;
    const double step = d == 1 ? 1.0 : 1.5;
    if (rows)
      Field(x < X0 ? X0 - step : X1 + step, y, out);
    else
      Field(x, y < Y0 ? Y0 - step : Y1 + step, out);
    return true;
  }
  // The frame of Fill, for the next Fill.
  void Release() {
    RSrvSetFrameStateForTest(nullptr, nullptr, nullptr, 0, 0, 0, nullptr, 0, 0);
    if (fb)
      XFrameBufferDestroy(fb);
    fb = nullptr;
    RenderFreeOutputs(settings);
    RenderSettingsFreeState(settings);
  }
  XObject colour = nullptr, alpha = nullptr;
};

// Size 1 only empties the partly covered texel; size 2 extends the rectangle
// one texel by the full gradient; size 3 one more by half of it; the alpha
// expanded with itself covers the same texels; a normal-map bake leaves no
// texel at (0, 0, 0); an abort changes nothing.
TEST_F(BakeTest, BordersGrowByTheGradientOneTexelAGeneration) {
  for (int32_t size : {1, 2, 3}) {
    SCOPED_TRACE(testing::Message() << "size " << size);
    Fill(9.0f);
    ASSERT_EQ(Catch([&] {
                BorderExpand(colour, alpha, size);
                BorderExpand(alpha, alpha, size);
              }),
              0);
    for (int32_t y = 0; y < H; y++)
      for (int32_t x = 0; x < W; x++) {
        const float *c = RenderBufferPixel(colour, x, y);
        double want[3];
        if (Want(x, y, size, want)) {
          for (int k = 0; k < 3; k++)
            ASSERT_NEAR(c[k], want[k], 1e-5) << x << "," << y;
          ASSERT_EQ(RenderBufferPixel(alpha, x, y)[0], 1.0f) << x << "," << y;
        } else if (x == 5 && y == 5) {
          ASSERT_EQ(c[0], 0.0f);
        } else if (size < 3 || (x - X0) * (x - X1) <= 0 || (y - Y0) * (y - Y1) <= 0) {
          // Corners fill from the third generation on (by whichever neighbour reaches them first).
          if (!((x == X0 - 1 || x == X1 + 1) && (y == Y0 - 1 || y == Y1 + 1) && size == 3)) {
            ASSERT_EQ(c[0], 9.0f) << x << "," << y;
          }
        }
      }
    Release();
  }
  {
    SCOPED_TRACE("normal map");
    Fill(0.0f);
    BakeSetNormalMapForTest(1);
    ASSERT_EQ(Catch([&] { BorderExpand(colour, alpha, 2); }), 0);
    BakeSetNormalMapForTest(0);
    for (int32_t y = 0; y < H; y++)
      for (int32_t x = 0; x < W; x++) {
        const float *c = RenderBufferPixel(colour, x, y);
        double want[3];
        if (Want(x, y, 2, want))
          ASSERT_NEAR(c[0], want[0], 1e-5) << x << "," << y;
        else
          ASSERT_TRUE(c[0] == 0.5f && c[1] == 0.5f && c[2] == 1.0f) << x << "," << y;
      }
    Release();
  }
  {
    SCOPED_TRACE("aborted");
    Fill(9.0f);
    RenderAbort(1);
    ASSERT_EQ(Catch([&] { BorderExpand(colour, alpha, 3); }), 0);
    RenderAbort(0);
    EXPECT_EQ(RenderBufferPixel(colour, 5, 5)[0], 7.0f);
    EXPECT_EQ(RenderBufferPixel(colour, X0 - 1, Y0)[0], 9.0f);
  }
}

// The baked texels into a float image: all channels, and by selectors.
TEST_F(BakeTest, ChannelSelectorsPickWhatTheImageReceives) {
  Fill(0.0f);
  struct Case {
    int32_t source, destination;
    bool plain;       // WriteBakeImage
    float want[4];    // of texel (X0, Y0) whose baked value is (b0, b1, b2) and alpha 1, over an image of (0.1, 0.2, 0.3, 0.4)
  };
  double f[3];
  Field(X0, Y0, f);
  const float r = (float)f[0], g = (float)f[1], b = (float)f[2];
  const Case cases[] = {
      {0, 0, true, {r, g, b, 1.0f}},
      {3, 5, false, {0.1f, 0.2f, 0.3f, g}},     // green into alpha, colour kept
      {4, 0, false, {b, b, b, b}},              // blue everywhere
      {1, 0, false, {r, g, b, 1.0f}},           // a source naming nothing: alpha 1
      {0, 2, false, {r, 0.2f, 0.3f, 0.4f}},     // only red replaced
      {0, 6, false, {r, g, b, 0.4f}},           // colour replaced, alpha kept
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "source " << c.source << " destination " << c.destination);
    Image image = nullptr;
    ASSERT_EQ(Catch([&] { image = ImageCreate(IMAGE_RGBAFP, W, H); }), 0);
    XObject writable = nullptr;
    ASSERT_EQ(Catch([&] { writable = ImageToWritable(image); }), 0);
    const float old[4] = {0.1f, 0.2f, 0.3f, 0.4f};
    for (int32_t y = 0; y < H; y++)
      for (int32_t x = 0; x < W; x++)
        ImageSetPixel(writable, (uint32_t)x, (uint32_t)y, IMAGE_RGBAFP, old);
    if (c.plain)
      WriteBakeImage(colour, alpha, image, writable);
    else
      WriteBakeImageChannels(colour, alpha, image, writable, c.source, c.destination);
    float px[4];
    ASSERT_EQ(ImageGetPixel(image, X0, Y0, IMAGE_RGBAFP, px), 0);
    for (int k = 0; k < 4; k++)
      EXPECT_FLOAT_EQ(px[k], c.want[k]) << k;
    XObjectRelease(writable);
    XObjectRelease((XObject)image);
  }
}

}  // namespace
