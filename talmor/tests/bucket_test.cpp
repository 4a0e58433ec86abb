// The bucket services of the render jobs: the pixel reconstruction filter's
// weight table against a numpy reference built from the published filter
// kernels, the fixed sub-pixel sample positions, the frames and passes of a
// render item, output masks against an ordered map, and the bucket camera
// and its scanline frustum against numpy.
#include <float.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <random>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/exotype.h>
#include <brevik/guid.h>
#include <brevik/valkind.h>
#include <brevik/value.h>
#include <talmor/eval.h>
#include <talmor/iloc.h>
#include <talmor/item.h>
#include <talmor/nla2.h>
#include <talmor/raytrace.h>
#include <talmor/rndjob.h>
#include <talmor/svpacket.h>
#include <talmor/tblx.h>

#include "faultinject.h"
#include "pyoracle.h"
#include "shadetest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

// For each filter named on the standard input (0 box, 1 triangle,
// 2 gaussian, 3 catmull-rom, 4 mitchell), the 4096 x 25 weights normalised
// to sum 1, in float64: the Mitchell-Netravali cubic with (B, C) = (0, 1/2)
// and (1/3, 1/3), box of half-width 1/2, triangle of half-width 1 and the
// truncated gaussian exp(-4 x^2) - 2^-9 below 1.5.
const char *const kFilterOracle = R"PY(
import sys
import numpy as np

def cubic(x, B, C):
    x = np.abs(x)
    near = ((12 - 9*B - 6*C) * x**3 + (-18 + 12*B + 6*C) * x**2 + (6 - 2*B)) / 6
    far = (-(B + 6*C) * x**3 + (6*B + 30*C) * x**2 + (-12*B - 48*C) * x + (8*B + 24*C)) / 6
    return np.where(x < 1, near, np.where(x < 2, far, 0.0))

def kernel(kind, x):
    x = np.abs(x)
    if kind == 0: return np.where(x < 0.5, 1.0, 0.0)
    if kind == 1: return np.where(x < 1, 1 - x, 0.0)
    if kind == 2: return np.where(x < 1.5, np.exp(-4 * x * x) - 2.0**-9, 0.0)
    if kind == 3: return cubic(x, 0.0, 0.5)
    return cubic(x, 1/3, 1/3)

s = (np.arange(64) - 31.5) / 64            # sub-pixel offset of row or column
off = np.arange(-2, 3)                      # neighbour offsets
out = []
for kind in map(int, sys.stdin.read().split()):
    f = kernel(kind, off[None, :] - s[:, None])    # 64 x 5
    w = f[:, None, :, None] * f[None, :, None, :]  # r, c, i, j
    w = w.reshape(4096, 25)
    w = w / w.sum(axis=1, keepdims=True)
    out.append(w.ravel())
np.savetxt(sys.stdout, np.concatenate(out), fmt='%.17g')
)PY";

// RenderSettings holds the whole weight table, 4096 entries of 25 floats or about 400 KB, so the
// tests keep it on the heap. They create it with new RenderSettings(), and the scanline helper
// relies on the fields it leaves unset being zero.
struct SettingsFree {
  void operator()(RenderSettings *s) const { delete s; }
};
using Settings = std::unique_ptr<RenderSettings, SettingsFree>;

// The weights of one entry sum to 1 / aaSamples, so adding up all samples of a pixel needs no
// later division. The reference is normalised to 1 and is divided by samples here: with the box
// filter and 4 samples the centre weight is 0.25.
TEST(PixelFilter, WeightsMatchPublishedKernels) {
  // The reference is flat, ordered by filter, then entry, then weight. Entry e stands for
  // sub-pixel row e / 64 and column e % 64, and weight k for the neighbour at row offset k / 5 - 2
  // and column offset k % 5 - 2.
  std::vector<double> ref = RunPythonOracle(kFilterOracle, "0 1 2 3 4");
  const size_t perFilter = RENDER_FILTER_ENTRIES * RENDER_FILTER_TAPS;
  ASSERT_EQ(ref.size(), 5 * perFilter);
  Settings s(new RenderSettings());
  for (int filter = 0; filter < 5; filter++) {
    // The counts are powers of two, so dividing the float64 reference by them adds no rounding of
    // its own.
    for (int samples : {1, 4, 1024}) {
      SCOPED_TRACE("filter " + std::to_string(filter) + ", samples " + std::to_string(samples));
      s->filter = filter;
      s->aaSamples = samples;
      RenderSettingsInitWeights(s.get());
      int bad = 0;
      // The scan stops after the entry that brings the count to five, since a wrong kernel would
      // otherwise report up to 4096 x 25 failures.
      for (int e = 0; e < RENDER_FILTER_ENTRIES && bad < 5; e++) {
        const float *w = s->filterWeights[e];
        const double *want = &ref[filter * perFilter + e * RENDER_FILTER_TAPS];
        double largest = 0, sum = 0;
        for (int k = 0; k < RENDER_FILTER_TAPS; k++) {
          // The tolerance is taken from the entry's largest weight, not from the weight under
          // test. Many weights are exactly zero or close to it, where an error relative to the
          // weight itself would leave no room for float rounding.
          largest = std::max(largest, fabs(want[k]) / samples);
          sum += w[k];
        }
        for (int k = 0; k < RENDER_FILTER_TAPS; k++) {
          if (fabs(w[k] - want[k] / samples) > 1e-6 * largest) {
            ADD_FAILURE() << "entry " << e << " weight " << k << ": " << w[k] << " against "
                          << want[k] / samples;
            bad++;
          }
        }
        if (fabs(sum * samples - 1.0) > 1e-6) {
          ADD_FAILURE() << "entry " << e << " sums to " << sum;
          bad++;
        }
        // The mirrored sub-pixel position holds the mirrored weights.  Their
        // products are equal; the entry's sum is rounded to float after each
        // of its 24 additions, taken in the other order, so each weight may
        // differ by that rounding: at most 24 half-steps of a float.
        const float *m = s->filterWeights[64 * (63 - e / 64) + (63 - e % 64)];
        for (int k = 0; k < RENDER_FILTER_TAPS; k++) {
          // Mirroring both axes turns entry e into 4095 - e and weight k into 24 - k. For e = 1
          // (row 0, column 1) the partner is 64 * 63 + 62 = 4094, and weight 0, the neighbour at
          // (-2, -2), pairs with weight 24 at (2, 2).
          float a = w[k], b = m[RENDER_FILTER_TAPS - 1 - k];
          if (fabsf(a - b) > 12 * FLT_EPSILON * std::max(fabsf(a), fabsf(b))) {
            ADD_FAILURE() << "entry " << e << " weight " << k << " is not mirrored: " << a << ", " << b;
            bad++;
          }
        }
      }
    }
  }
}

// Sub-pixel offsets reach at most 31.5 / 64 = 0.492 from the pixel centre. The own pixel is
// therefore always within the box's half-width of 0.5, while a neighbour is at least 0.508 away.
// The one remaining weight is index 12 = 2 * 5 + 2, the neighbour offset (0, 0).
TEST(PixelFilter, BoxAtOneSampleGivesTheOwnPixelOnly) {
  Settings s(new RenderSettings());
  s->filter = 0;
  s->aaSamples = 1;
  // Filling the table with bytes 0x7f makes each float about 3.4e38, so a zero weight that the
  // call fails to write shows up instead of passing on fresh memory.
  memset(s->filterWeights, 0x7f, sizeof s->filterWeights);
  RenderSettingsInitWeights(s.get());
  for (int e = 0; e < RENDER_FILTER_ENTRIES; e++)
    for (int k = 0; k < RENDER_FILTER_TAPS; k++)
      ASSERT_EQ(s->filterWeights[e][k], k == 12 ? 1.0f : 0.0f) << "entry " << e << " weight " << k;
  RenderSettingsInitWeights(nullptr);  // no record: nothing happens
}

// Cutting the 64 x 64 grid into n columns and n rows, the n samples must occupy every column once
// and every row once. For n = 4, sample 2 lies at (40, 56), which is column 40 * 4 / 64 = 2 and
// row 56 * 4 / 64 = 3.
TEST(SubPixel, TablesAreRookPatterns) {
  for (int n : {2, 4, 8, 16, 32}) {
    SCOPED_TRACE("n " + std::to_string(n));
    std::vector<int> columns, rows;
    for (int i = 0; i < n; i++) {
      // Starting at -1 lets the range checks below catch an output that was not written.
      int32_t x = -1, y = -1;
      GetSubPix(n, i, &x, &y);
      ASSERT_GE(x, 0);
      ASSERT_LT(x, 64);
      ASSERT_GE(y, 0);
      ASSERT_LT(y, 64);
      columns.push_back(x * n / 64);
      rows.push_back(y * n / 64);
    }
    // Sorted cell numbers equal to 0 .. n - 1 prove a permutation: a cell used twice would leave
    // another one missing.
    std::vector<int> all(n);
    for (int i = 0; i < n; i++)
      all[i] = i;
    std::sort(columns.begin(), columns.end());
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(columns, all);
    EXPECT_EQ(rows, all);
  }
}

// Besides three table entries this pins the fallback. The counts 1, 3, 64, 0 and -4, and the
// indices -1 and 4 for a count of 4, all answer (0, 0). Both outputs are written even then, as the
// -1 they start from must be gone.
TEST(SubPixel, Cases) {
  struct Case {
    int n, i, x, y;
  } cases[] = {
      {4, 2, 40, 56}, {2, 1, 48, 48}, {32, 31, 17, 37}, {1, 0, 0, 0},  {3, 1, 0, 0},
      {64, 5, 0, 0},  {0, 0, 0, 0},   {-4, 0, 0, 0},    {4, 4, 0, 0}, {4, -1, 0, 0},
  };
  for (const Case &c : cases) {
    int32_t x = -1, y = -1;
    GetSubPix(c.n, c.i, &x, &y);
    EXPECT_EQ(x, c.x) << "n " << c.n << " i " << c.i;
    EXPECT_EQ(y, c.y) << "n " << c.n << " i " << c.i;
  }
}

// A scene with the render item types and one render item.
class RenderFramesTest : public ShadeSceneTest {
 protected:
  void SetUp() override {
    ShadeSceneTest::SetUp();
    ASSERT_EQ(GroupStartup(), 1);
    ASSERT_EQ(TableauStartup(), 1);
    ASSERT_EQ(NLA2Startup(), 1);
    clipType = CineLookupType("actionclip");
    Settle();
    // Scene edits in this fixture run inside InBlock and must answer 0. The tests then store their
    // channel values in the scene's setup action and hand the same action to the render calls.
    ASSERT_EQ(InBlock([&] { scene = CinemaCreate(0); }), 0);
    render = Make(RenderPolyType());
    ASSERT_NE(render, nullptr);
    setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
  }
  // The units go down in the reverse order of SetUp, before the base class ends the scene they
  // were started on. A test that starts a further unit, such as the locator, shuts it down itself
  // before this runs.
  void TearDown() override {
    NLA2Shutdown();
    TableauShutdown();
    GroupShutdown();
    ShadeSceneTest::TearDown();
  }
  // Stores a value on the render item by channel name. A negative lookup result means the item has
  // no such channel. The assertions leave only this helper, so a calling test carries on after a
  // failure here.
  void SetInt(const char *name, int32_t value) {
    int32_t channel = CineItemLookupChannel(render, name);
    ASSERT_GE(channel, 0) << name;
    ASSERT_EQ(InBlock([&] { CineActionSetValueInt(setup, render, channel, value, 0.0, 0x100); }), 0);
  }
  // Stores the frame list parsed from text.
  void SetList(const char *text) {
    int32_t channel = CineItemLookupChannel(render, "frmRange");
    ASSERT_GE(channel, 0);
    ASSERT_EQ(InBlock([&] {
                // The action hands out the channel's storage for writing. It is wrapped as an
                // export object and morphed to the int range interface, whose parser then fills
                // the stored value. Both references are released before the block ends.
                void *value = CineActionWriteCustom(setup, render, channel);
                ASSERT_NE(value, nullptr);
                XObject object = ExoValueToExport(ExoTypeLookup(0, "+intrange"), value, 1);
                XObject range = XObjectMorph(object, GUIDLookup(INTRANGE_IID_TEXT));
                EXPECT_EQ(IntRngFromString(range, text), 0);
                XObjectRelease(range);
                XObjectRelease(object);
              }),
              0);
  }
  // Returns the frame numbers as integers; the list stores them cast to pointers. The -99 put in
  // first would lead every result if RenderGetFrames appended instead of starting over.
  std::vector<int32_t> Frames() {
    Ord frames = {nullptr, 0, 0};
    OrdAppend(&frames, (void *)(intptr_t)-99);  // emptied first
    EXPECT_EQ(Catch([&] { RenderGetFrames(render, setup, &frames); }), 0);
    std::vector<int32_t> out;
    for (uint32_t i = 0; i < frames.count; i++)
      out.push_back((int32_t)(intptr_t)frames.elements[i]);
    OrdFree(&frames);
    return out;
  }
  int32_t clipType = 0;
  CineItem *render = nullptr;
  CineAction *setup = nullptr;
};

TEST_F(RenderFramesTest, FramesComeFromTheRangeAndTheList) {
  // State bit 1 means the list opens with "...", so frames from first up to its first number are
  // added. Bit 2 means it ends with "...", which adds those after its last number up to last. Bit
  // 4 goes with a list naming no numbers, where first, last and step alone decide. "...5,10,20..."
  // with 1 to 25 gives 1-4, then 5, 10, 20, then 21-25, state 1 + 2 = 3.
  struct Case {
    const char *list;
    int32_t first, last, step;
    std::vector<int32_t> frames;
    int32_t state;
  } cases[] = {
      {"", 1, 10, 3, {1, 4, 7, 10}, 7},
      {"", 10, 1, -4, {10, 6, 2}, 7},
      {"", 5, 1, 1, {}, 7},
      {"", 1, 3, 0, {1, 2, 3}, 7},
      {"", 2, -3, -2, {2, 0, -2}, 7},
      {"...5,10,20...", 1, 25, 1, {1, 2, 3, 4, 5, 10, 20, 21, 22, 23, 24, 25}, 3},
      {"9-5,3", 1, 100, 1, {9, 8, 7, 6, 5, 3}, 0},
      {"...", 1, 7, 3, {1, 4, 7}, 7},
      {"5,1-10,20", 1, 100, 1, {5, 1, 2, 3, 4, 6, 7, 8, 9, 10, 20}, 0},
      {"...4", 2, 100, 5, {2, 3, 4}, 1},
      {"8...", 1, 10, 5, {8, 9, 10}, 2},
      {"...3,5...", 6, 4, 1, {3, 5}, 3},  // first past the list, last before it: no extra frames
      {"", INT32_MAX - 2, INT32_MAX, 2, {INT32_MAX - 2, INT32_MAX}, 7},
      {"", INT32_MIN + 2, INT32_MIN, -2, {INT32_MIN + 2, INT32_MIN}, 7},
      {"2147483645...", 0, INT32_MAX, 1, {INT32_MAX - 2, INT32_MAX - 1, INT32_MAX}, 2},
  };
  // The step counts only while the list names no numbers: "8..." with step 5 still gives 8, 9, 10,
  // but "..." with step 3 gives 1, 4, 7. A frame named twice keeps its first place, as the 5 in
  // "5,1-10,20". The rows at INT32_MAX and INT32_MIN need the walk to end without stepping past
  // the 32-bit range.
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("list \"") + c.list + "\" first " + std::to_string(c.first));
    // All four channels are written for every case, because values stored in the setup action stay
    // there for the next one.
    SetInt("first", c.first);
    SetInt("last", c.last);
    SetInt("step", c.step);
    SetList(c.list);
    EXPECT_EQ(Frames(), c.frames);
    EXPECT_EQ(RenderGetFrameRangeState(render, setup), c.state);
    // The range query reports first and last as stored, whatever the list says. A step of 0 reads
    // back as 1, the same step the frame walk uses.
    int32_t first = 0, last = 0, step = 0;
    ASSERT_EQ(Catch([&] { RenderGetFrameRange(render, setup, &first, &last, &step); }), 0);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(last, c.last);
    EXPECT_EQ(step, c.step ? c.step : 1);
  }
}

// Asking for frames raises an error for an item without the channels and for null, and leaves the
// list empty. The state query answers 0 instead, the same value as a plain list such as "9-5,3",
// so 0 alone does not tell a bad item from a good one.
TEST_F(RenderFramesTest, BadItemsFailOrAnswerZero) {
  CineItem *plain = Make(clipType);
  ASSERT_NE(plain, nullptr);
  Ord frames = {nullptr, 0, 0};
  EXPECT_NE(Catch([&] { RenderGetFrames(plain, setup, &frames); }), 0);  // no frame channels
  EXPECT_NE(Catch([&] { RenderGetFrames(nullptr, setup, &frames); }), 0);
  EXPECT_EQ(frames.count, 0u);
  OrdFree(&frames);
  EXPECT_EQ(RenderGetFrameRangeState(plain, setup), 0);
  EXPECT_EQ(RenderGetFrameRangeState(nullptr, setup), 0);
  EXPECT_EQ(RenderGetFrameRangeStateObj(nullptr), 0);
}

TEST_F(RenderFramesTest, OutputPatternFallsBackToTheDefault) {
  const char *kDefault = "[<pass>][<output>][<LR>]<FFFF>";
  CineEval *eval = CineEvalCreate(scene);
  ASSERT_NE(eval, nullptr);
  CineEvalSetAction(eval, setup);
  EXPECT_STREQ(RenderGetOutputPattern(render, eval), kDefault);  // absent
  EXPECT_STREQ(RenderGetOutputPattern(nullptr, eval), kDefault);
  int32_t channel = CineItemLookupChannel(render, "outPat");
  ASSERT_EQ(InBlock([&] { CineActionSetString(setup, render, channel, ""); }), 0);
  // The pattern is read through the evaluation, not from the action, so every stored string is
  // followed by an evaluation before it is checked.
  CinemaEvaluate(eval);
  EXPECT_STREQ(RenderGetOutputPattern(render, eval), kDefault);  // empty
  ASSERT_EQ(InBlock([&] { CineActionSetString(setup, render, channel, "<output>_<FFFF>"); }), 0);
  CinemaEvaluate(eval);
  EXPECT_STREQ(RenderGetOutputPattern(render, eval), "<output>_<FFFF>");
  CineEvalDestroy(eval);
}

// The members are added as b, other, a, c, which differs from their order of creation, so the
// result shows that member order counts. The member called other has the group's own type, not the
// clip type, and is left out.
TEST_F(RenderFramesTest, PassesAreTheGroupsClipsInMemberOrder) {
  int32_t clip = clipType;
  CineItem *group = Make(1);
  CineItem *a = Make(clip), *b = Make(clip), *other = Make(1), *c = Make(clip);
  ASSERT_TRUE(group && a && b && other && c);
  for (CineItem *member : {b, other, a, c})
    ASSERT_EQ(InBlock([&] { GroupAddItem(group, member); }), 0);
  Ord passes = {nullptr, 0, 0};
  OrdAppend(&passes, render);  // appended to, not emptied
  ASSERT_EQ(Catch([&] { RenderGetRenderPasses(group, &passes); }), 0);
  std::vector<void *> got(passes.elements, passes.elements + passes.count);
  EXPECT_EQ(got, (std::vector<void *>{render, b, a, c}));
  OrdFree(&passes);
}

// Without a camera the three outputs keep their -9. With one, mode is 0 while stereo is off and
// eye + 1 while it is on, so eye 2 gives mode 3. Eye and composition are passed through even when
// stereo is off, as the first case shows with 1 and 3.
TEST_F(RenderFramesTest, StereoComesFromTheRenderCamera) {
  int32_t mode = -9, eye = -9, composition = -9;
  ASSERT_EQ(Catch([&] { RenderGetStereoscopic(render, setup, &mode, &eye, &composition); }), 0);
  EXPECT_EQ((std::vector<int32_t>{mode, eye, composition}), (std::vector<int32_t>{-9, -9, -9}));  // no camera
  // The locator unit defines the camera items.
  ASSERT_EQ(ILocatorStartup(), 1);
  Settle();
  // The test makes the camera but sets no link from the render item to it; its presence in the
  // scene is enough for the stereo query to find it.
  CineItem *camera = Make(CineLookupType("camera"));
  ASSERT_NE(camera, nullptr);
  struct Case {
    int32_t stereo, eye, composition, mode;
  } cases[] = {{0, 1, 3, 0}, {1, 0, 1, 1}, {1, 1, 7, 2}, {1, 2, 9, 3}};
  for (const Case &c : cases) {
    for (auto [name, value] : {std::pair<const char *, int32_t>{"stereo", c.stereo},
                               {"stereoEye", c.eye}, {"stereoComp", c.composition}})
      ASSERT_EQ(InBlock([&] {
                  CineActionSetValueInt(setup, camera, CineItemLookupChannel(camera, name), value, 0.0, 0x100);
                }),
                0);
    ASSERT_EQ(Catch([&] { RenderGetStereoscopic(render, setup, &mode, &eye, &composition); }), 0);
    EXPECT_EQ((std::vector<int32_t>{mode, eye, composition}),
              (std::vector<int32_t>{c.mode, c.eye, c.composition}));
  }
  ILocatorShutdown();
}

TEST(BucketRegion, TilesAreClippedToTheRegion) {
  // Tiles are 32 pixels wide and high, and all bounds are inclusive. Row 2, column 3 starts as x
  // 96..127, y 64..95 and is cut to 96..99 and 64..79. A result of 0 means no overlap, and the
  // bounds then stay those of the full tile.
  Settings s(new RenderSettings());
  s->width = 100;
  s->height = 80;
  s->bucketWidth = s->bucketHeight = 32;
  Bucket b = {};
  b.settings = s.get();
  struct Case {
    int32_t region[4];  // x0, x1, y0, y1
    int32_t row, column;
    int32_t result, x0, x1, y0, y1;
  } cases[] = {
      {{0, 99, 0, 79}, 2, 3, 1, 96, 99, 64, 79},   // the last tile of the image
      {{0, 49, 0, 79}, 0, 2, 0, 64, 95, 0, 31},    // right of the region: left unclipped
      {{0, 99, 0, 79}, 0, 0, 1, 0, 31, 0, 31},
      {{40, 60, 10, 20}, 0, 1, 1, 40, 60, 10, 20}, // a region inside one tile
      {{40, 60, 10, 20}, 1, 1, 0, 32, 63, 32, 63}, // below the region
      {{40, 63, 10, 32}, 1, 1, 1, 40, 63, 32, 32}, // a one-row overlap
      {{64, 99, 0, 79}, 0, 1, 0, 32, 63, 0, 31},   // left of the region
  };
  for (const Case &c : cases) {
    memcpy(s->region, c.region, sizeof c.region);
    EXPECT_EQ(BucketInitRegion(&b, c.row, c.column), c.result) << c.row << ", " << c.column;
    // Row and column are recorded in the bucket whether or not the tile meets the region.
    EXPECT_EQ(b.row, c.row);
    EXPECT_EQ(b.column, c.column);
    EXPECT_EQ((std::vector<int32_t>{b.x0, b.x1, b.y0, b.y1}),
              (std::vector<int32_t>{c.x0, c.x1, c.y0, c.y1}))
        << c.row << ", " << c.column;
  }
}

// Two shutter cameras: rotations about different axes with unequal axis scales.
void ShutterCameras(RenderSettings *s) {
  const double open[3][3] = {{0.8, -0.6, 0.0}, {0.6, 0.8, 0.0}, {0.0, 0.0, 1.0}};
  const double ca = cos(0.7), sa = sin(0.7);
  const double close[3][3] = {{1.0, 0.0, 0.0}, {0.0, ca, -sa}, {0.0, sa, ca}};
  const double scaleOpen[3] = {1.0, 2.0, 0.5}, scaleClose[3] = {1.5, 1.0, 3.0};
  for (int r = 0; r < 3; r++)
    for (int c = 0; c < 3; c++) {
      // The factor scales column c, because the camera's axes are the columns. The rotations have
      // unit columns, so the axis lengths are exactly 1, 2, 0.5 at shutter open and 1.5, 1, 3 at
      // shutter close.
      s->cameraOrient[0].m[r][c] = open[r][c] * scaleOpen[c];
      s->cameraOrient[1].m[r][c] = close[r][c] * scaleClose[c];
    }
  const double pos[2][3] = {{0.1, 2.0, 5.0}, {-0.3, 2.5, 4.0}};
  memcpy(s->cameraPos, pos, sizeof pos);
  s->focalLength[0] = 0.05f;
  s->focalLength[1] = 0.035f;
  s->distortion[0] = 0.0f;
  s->distortion[1] = 0.2f;
  s->fStop = 4.0f;
  // With type 2 the camera setup leaves the screen matrix and the frustum planes alone.
  // ScanlineCamera changes the type to 1 to have them computed.
  s->renderType = 2;
}

TEST(BucketCamera, ShutterEndsAreExactAndTheMiddleRescalesTheAxes) {
  Settings s(new RenderSettings());
  ShutterCameras(s.get());
  Bucket b = {};
  b.settings = s.get();
  for (int end = 0; end < 2; end++) {
    b.time = (float)end;
    BucketInitCamera(&b, s.get());
    // The comparison is bitwise, so blending and rescaling at the shutter ends would fail it
    // through rounding alone.
    EXPECT_EQ(memcmp(&b.cameraMatrix, &s->cameraOrient[end], sizeof(Matrix)), 0) << "t " << end;
    for (int k = 0; k < 3; k++)
      EXPECT_EQ(b.cameraPos[k], (float)s->cameraPos[end][k]);
    EXPECT_EQ(b.focalLength, s->focalLength[end]);
    EXPECT_EQ(b.distortion, s->distortion[end]);
    // The radius is focal length / (2 * fStop), and 2 * 4 = 8. At shutter open that is 0.05 / 8 =
    // 0.00625.
    EXPECT_FLOAT_EQ(b.lensRadius, s->focalLength[end] / 8.0f);
  }
  const char *kOracle = R"PY(
import sys
import numpy as np
v = np.array([float(x) for x in sys.stdin.read().split()])
t, a, b = v[0], v[1:10].reshape(3, 3), v[10:19].reshape(3, 3)
m = a + (b - a) * t
la, lb = np.linalg.norm(a, axis=0), np.linalg.norm(b, axis=0)
m = m / np.linalg.norm(m, axis=0) * (la + (lb - la) * t)
print(*m.ravel())
)PY";
  // Blending two rotated axes shortens them, so each blended column is brought back to the blended
  // length. At t = 0.5 column 0 becomes (1.15, 0.3, 0), about 1.19 long, and is stretched to (1 +
  // 1.5) / 2 = 1.25.
  for (float t : {0.5f, 0.25f}) {
    std::string input;
    double tt = t;
    AppendNumbers(&input, &tt, 1);
    AppendNumbers(&input, &s->cameraOrient[0].m[0][0], 9);
    AppendNumbers(&input, &s->cameraOrient[1].m[0][0], 9);
    std::vector<double> want = RunPythonOracle(kOracle, input);
    ASSERT_EQ(want.size(), 9u);
    b.time = t;
    BucketInitCamera(&b, s.get());
    for (int e = 0; e < 9; e++)
      EXPECT_NEAR(b.cameraMatrix.m[e / 3][e % 3], want[e], 1e-6) << "t " << t << " element " << e;
    EXPECT_NEAR(b.focalLength, 0.05 + (0.035 - 0.05) * t, 1e-7);
    EXPECT_NEAR(b.cameraPos[0], 0.1 + (-0.3 - 0.1) * t, 1e-6);
  }
}


// A zero-filled bucket on the heap (the record is large), freed with its mask lists.
struct BucketFree {
  // There is one mask list per ray depth, and all are freed before the record that holds them.
  // Lists a test has already emptied are passed again, so freeing an empty list must do nothing.
  void operator()(Bucket *b) const {
    for (Ord &list : b->outputMasks)
      BucketFreeOutputMasks(&list);
    delete b;
  }
};
using BucketPtr = std::unique_ptr<Bucket, BucketFree>;

// The entries of a mask list as a map, checking that the keys rise strictly.
std::map<void *, float> MaskMap(const Ord &list) {
  std::map<void *, float> out;
  for (uint32_t i = 0; i < list.count; i++) {
    const BucketOutputMask *e = (const BucketOutputMask *)list.elements[i];
    // Strictly rising keys also rule out duplicates, which the map would hide by overwriting. The
    // pointers are compared as integers because the language leaves the order of unrelated
    // pointers unspecified.
    if (i > 0) {
      EXPECT_LT((uintptr_t)((const BucketOutputMask *)list.elements[i - 1])->key, (uintptr_t)e->key);
    }
    out[e->key] = e->value;
  }
  return out;
}

// rayDepth selects the list that setting, lookup and merging work on. Each round builds a target
// at depth 1 and a source at depth 0, merges the source into the target and compares both with
// plain maps.
TEST(OutputMasks, SetLookUpAndMergeAgreeWithAnOrderedMap) {
  BucketPtr b(new Bucket());
  std::mt19937 rng(72);
  // The addresses of these 64 bytes serve as keys, not their contents. With so few of them, the
  // 60-set round is sure to meet repeated keys in practice.
  static char pool[64];
  std::uniform_int_distribution<int> pick(0, 63);
  std::uniform_real_distribution<float> amount(-1.0f, 2.0f);
  for (int n : {1, 3, 4, 5, 9, 60}) {
    SCOPED_TRACE("sets " + std::to_string(n));
    // The target: an outer list made at depth 1 and taken out of the bucket.
    b->rayDepth = 1;
    std::map<void *, float> target;
    for (int i = 0; i < 6; i++) {
      void *key = &pool[pick(rng)];
      float v = amount(rng);
      ASSERT_EQ(Catch([&] { EXPECT_EQ(BucketSetOutputMask(b.get(), key, v)->value, v); }), 0);
      target[key] = v;
    }
    // The list header is copied out and its slot reset, so that one owner remains for the entries.
    // Without the reset the bucket's deleter would free them a second time.
    Ord outer = b->outputMasks[1];
    OrdInit(&b->outputMasks[1]);
    b->rayDepth = 0;
    std::map<void *, float> want;
    for (int i = 0; i < n; i++) {
      void *key = &pool[pick(rng)];
      float v = amount(rng);
      ASSERT_EQ(Catch([&] { BucketSetOutputMask(b.get(), key, v); }), 0);
      want[key] = v;  // a second set of a key replaces its value
    }
    EXPECT_EQ(MaskMap(b->outputMasks[0]), want);
    // The hit is just some non-null address here. With a hit, a key that has no mask answers 0,
    // and a stored one answers its value.
    char hit = 0;
    for (char &k : pool) {
      auto it = want.find(&k);
      EXPECT_EQ(BucketGetOutputMask(b.get(), &hit, &k, 11), it == want.end() ? 0.0f : it->second);
    }
    // Merging scales the source values by the factor and writes them over the target's. A key with
    // 0.8 in the source and 1.5 in the target ends at 0.4, while keys found only in the target
    // keep their value.
    ASSERT_EQ(Catch([&] { BucketMergeOutputMasks(b.get(), &outer, 0.5f); }), 0);
    for (const auto &kv : want)
      target[kv.first] = kv.second * 0.5f;  // replaced, not blended or added
    EXPECT_EQ(MaskMap(outer), target);
    b->rayDepth = -1;  // no ray in flight: nothing merged
    ASSERT_EQ(Catch([&] { BucketMergeOutputMasks(b.get(), &outer, 3.0f); }), 0);
    EXPECT_EQ(MaskMap(outer), target);
    BucketFreeOutputMasks(&outer);
    // The depth 0 list must start empty in the next round, or keys from this one would show up
    // beside the new ones.
    BucketFreeOutputMasks(&b->outputMasks[0]);
    EXPECT_EQ(outer.count, 0u);
  }
}

TEST(OutputMasks, WithoutAHitOnlyColourAndVolumesCount) {
  BucketPtr b(new Bucket());
  char key = 0;
  ASSERT_EQ(Catch([&] { BucketSetOutputMask(b.get(), &key, 0.25f); }), 0);
  const struct {
    int32_t type;
    float want;
  } cases[] = {{0, 1.0f}, {42, 1.0f}, {43, 1.0f}, {44, 1.0f}, {11, 0.0f}, {1, 0.0f}, {41, 0.0f}, {45, 0.0f}};
  // With a null hit the stored 0.25 is ignored and the output type alone decides: 0 and 42 to 44
  // give 1, the others tested give 0.
  for (const auto &c : cases)
    EXPECT_EQ(BucketGetOutputMask(b.get(), nullptr, &key, c.type), c.want) << c.type;
  EXPECT_EQ(BucketGetOutputMask(b.get(), &key, &key, 11), 0.25f);
}

// A scanline camera on a 300 x 200 frame.
void ScanlineCamera(RenderSettings *s) {
  // This comes first because the lines below replace some of what it sets, the render type among
  // them.
  ShutterCameras(s);
  s->renderType = 1;
  s->width = 300;
  s->height = 200;
  s->invWidth = 1.0f / 300;
  s->invHeight = 1.0f / 200;
  s->filmWidth = 0.036f;
  s->filmHeight = 0.024f;
  s->frameAspect = 1.5f;
  s->squeeze = 1.0f;
  s->focusDistance = 5.0f;
  s->bucketWidth = s->bucketHeight = 32;
  // The region holds inclusive pixel bounds, so the last column is 299. Its two lower bounds stay
  // at the zero of the newly created record.
  s->region[1] = 299;
  s->region[3] = 199;
}

TEST(BucketCamera, ScanlineProjectionAndTileFrustumMatchNumpy) {
  const char *kOracle = R"PY(
import sys
import numpy as np
v = np.array([float(x) for x in sys.stdin.read().split()])
m, pos, f, fw, fh, w, h, aspect = v[0:9].reshape(3, 3), v[9:12], v[12], v[13], v[14], v[15], v[16], v[17]
x0, x1, y0, y1, ortho, focus = v[18:24]
sy = f / (fh * 0.5) / (focus if ortho else 1.0)
sx = sy / aspect
screen = np.linalg.inv(m) * np.array([[sx], [sy], [-1.0]])
def ray(x, y):
    px, py = x + 0.5, y + 0.5
    nx, ny = 2 * px / w - 1, 1 - 2 * py / h
    d = m @ np.array([0.5 * fw * nx, 0.5 * fh * ny, -f])
    return d / np.linalg.norm(d)
A, B, C, D = ray(x0, y0), ray(x1, y0), ray(x0, y1), ray(x1, y1)
planes = [np.cross(A, C), np.cross(D, B), np.cross(B, A), np.cross(C, D)]
inside = ray((x0 + x1) / 2, (y0 + y1) / 2)
outside = [ray(x0 - 3, (y0 + y1) / 2), ray(x1 + 3, (y0 + y1) / 2), ray((x0 + x1) / 2, y0 - 3), ray((x0 + x1) / 2, y1 + 3)]
print(*screen.ravel(), *np.concatenate(planes), *inside, *np.concatenate(outside))
)PY";
  Settings s(new RenderSettings());
  ScanlineCamera(s.get());
  // The tile is taken at time 0.3, where the closing distortion of 0.2 would be blended in as
  // 0.06. The opening value is already 0.
  s->distortion[1] = 0.0f;  // the oracle's pinhole has no lens distortion
  for (int ortho = 0; ortho < 2; ortho++) {
    SCOPED_TRACE(ortho ? "orthographic scale" : "perspective");
    s->projection = ortho;
    Bucket b = {};
    b.settings = s.get();
    b.time = 0.3f;
    // The region must be set before the camera, since the frustum is built from the tile's bounds.
    // Row 2, column 3 covers x 96..127 and y 64..95.
    ASSERT_EQ(BucketInitRegion(&b, 2, 3), 1);
    BucketInitCamera(&b, s.get());
    std::string input;
    // The bucket's own blended matrix and position are fed to the oracle, so this test checks the
    // projection apart from the shutter blend.
    AppendNumbers(&input, &b.cameraMatrix.m[0][0], 9);
    // These 15 values must keep the order in which the oracle unpacks v[9] to v[23].
    const double rest[] = {b.cameraPos[0], b.cameraPos[1], b.cameraPos[2], b.focalLength,
                           s->filmWidth, s->filmHeight, 300, 200, s->frameAspect,
                           (double)b.x0, (double)b.x1, (double)b.y0, (double)b.y1, (double)ortho,
                           s->focusDistance};
    AppendNumbers(&input, rest, sizeof rest / sizeof rest[0]);
    std::vector<double> want = RunPythonOracle(kOracle, input);
    ASSERT_EQ(want.size(), 9u + 12 + 3 + 12);
    for (int e = 0; e < 9; e++)
      EXPECT_NEAR(b.screenMatrix.m[e / 3][e % 3], want[e], 1e-5 * fabs(want[e]) + 1e-9) << "element " << e;
    // The orthographic rays are parallel: their side planes are degenerate.
    for (int k = 0; k < 4 && !ortho; k++) {
      // The answer holds 9 screen elements, 12 plane components, the centre ray at 21 and four
      // outside rays from 24. Planes and outside rays share one order: x0 side, x1 side, y0 side,
      // y1 side.
      const double *inside = &want[21], *outside = &want[24 + 3 * k];
      double dotIn = 0, dotOut = 0;
      for (int j = 0; j < 3; j++) {
        EXPECT_NEAR(b.frustumPlanes[k][j], want[9 + 3 * k + j], 1e-5) << "plane " << k << " axis " << j;
        // The sign of each normal component picks the corner index: j for zero or more, j + 3 for
        // a negative one.
        EXPECT_EQ(b.planeCorners[k][j], b.frustumPlanes[k][j] >= 0 ? j : j + 3);
        dotIn += b.frustumPlanes[k][j] * inside[j];
        dotOut += b.frustumPlanes[k][j] * outside[j];
      }
      // The normals point out of the tile, so a direction lies inside when its product with all
      // four is negative.
      EXPECT_LT(dotIn, 0.0) << "the tile's centre lies inside side " << k;
      EXPECT_GT(dotOut, 0.0) << "a ray past side " << k << " lies outside it";
    }
  }
}

TEST(BucketCamera, ViewCornersAndRaytraceLeaveTheProjection) {
  Settings s(new RenderSettings());
  ScanlineCamera(s.get());
  for (int end = 0; end < 2; end++) {
    // Both shutter ends get the same matrix, so time does not matter. It is no rotation, but its
    // determinant is 0.5, so the inverse needed for the screen matrix exists.
    s->cameraOrient[end] = Matrix{};
    s->cameraOrient[end].m[0][0] = 1.0;
    s->cameraOrient[end].m[1][2] = 1.0;
    s->cameraOrient[end].m[2][0] = 0.5;
    s->cameraOrient[end].m[2][1] = -0.5;
  }
  Bucket b = {};
  b.settings = s.get();
  ASSERT_EQ(BucketInitRegion(&b, 0, 0), 1);
  BucketInitCamera(&b, s.get());
  // The expected indices fit the camera's third column, (0, 1, 0): j for the positive component
  // and j + 3 for the zeros. Here a zero takes the higher index, unlike in planeCorners.
  EXPECT_EQ((std::vector<int32_t>(b.viewCorners, b.viewCorners + 3)), (std::vector<int32_t>{3, 1, 5}));
  s->renderType = 2;
  Matrix before = b.screenMatrix;
  float planes[4][3];
  memcpy(planes, b.frustumPlanes, sizeof planes);
  // Moving to the other shutter end changes the focal length from 0.05 to 0.035. A setup that
  // returned at once would leave the old value and fail the last check.
  b.time = 1.0f;
  BucketInitCamera(&b, s.get());
  EXPECT_EQ(memcmp(&before, &b.screenMatrix, sizeof before), 0);
  EXPECT_EQ(memcmp(planes, b.frustumPlanes, sizeof planes), 0);
  EXPECT_EQ(b.focalLength, s->focalLength[1]);  // the first steps still ran
}

TEST(BucketStats, ClearEveryCounterButTheSecondWord) {
  Bucket b = {};
  // A non-zero filling is needed to tell a cleared word from an untouched one; stats[1] must still
  // hold its 7 afterwards.
  for (int32_t &w : b.stats)
    w = 7;
  BucketInitStats(&b);
  for (int k = 0; k < BUCKET_STATS_WORDS; k++)
    EXPECT_EQ(b.stats[k], k == 1 ? 7 : 0) << k;
}


}  // namespace
