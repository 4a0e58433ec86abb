// Media clips: the counted start-up (and a failed first start), the clip
// types with their channels and defaults, the hierarchy queries, the
// listener's purge of cached images, the filters each kind and channel
// asks for with their pixels against ImageMagick and numpy, group
// composites against the image library's blending formulas, and the
// colour-space choice.
#include <brevik/cache.h>
#include <brevik/colormgmt.h>
#include <brevik/guid.h>
#include <brevik/hygraph.h>
#include <brevik/units.h>
#include <gtest/gtest.h>
#include <talmor/clip.h>

#include <cmath>
#include <string>
#include <vector>

#include "cliptest.h"
#include "pyoracle.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

// The pixels numpy reads from a file through Pillow (RGBA floats 0..1),
// after the Python expression op over array a (h x w x 4).
std::vector<double> NumpyPixels(const std::string &file, const char *op) {
  // The script is put together as text, so op must be one valid Python expression that fits after
  // "r = ". The file name goes in through standard input instead, so quotes or backslashes in a
  // path need no escaping. The result is flattened row by row with the channels side by side, and
  // repr prints enough digits for the double to come back exactly.
  std::string script = std::string(
                           "import sys, numpy as np\n"
                           "from PIL import Image\n"
                           "a = np.asarray(Image.open(sys.stdin.read().strip()).convert('RGBA'), "
                           "dtype=np.float64) / 255.0\n"
                           "r = ") +
                       op + "\nprint(' '.join(repr(float(x)) for x in r.reshape(-1)))\n";
  return RunPythonOracle(script.c_str(), file);
}

// Compares flat channel lists, so an index in a message divided by 4 gives the pixel and the
// remainder gives the channel. A size mismatch ends only this helper; the calling test goes on.
void ExpectNear(const std::vector<float> &got, const std::vector<double> &want, double tol,
                const char *what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  // Counts values out of tolerance. The increment runs only after the tolerance test fails, so the
  // first five bad values are reported and a wholly wrong image does not flood the log.
  size_t bad = 0;
  for (size_t i = 0; i < got.size(); i++)
    if (std::fabs(got[i] - want[i]) > tol && bad++ < 5)
      ADD_FAILURE() << what << " at " << i << ": " << got[i] << " vs " << want[i];
}

TEST_F(ClipTest, StartIsCountedAndDefinesTheTypes) {
  // Read before the extra start, so that the check after it can show that a repeated start leaves
  // the type's code as it was.
  int32_t still = CineLookupType("videoStill");
  // The answer 1 is what a start gives when the unit is already running. The expectation sits
  // inside the lambda because Catch's own result only tells whether the call raised an error.
  ASSERT_EQ(Catch([] { EXPECT_EQ(ClipStartup(), 1); }), 0);
  EXPECT_EQ(CineLookupType("videoStill"), still);
  // One stop of two starts leaves the unit running: sequences still scan
  // under the video semaphore.
  ClipShutdown();
  // One letter is no valid PNG. Resolving the pattern needs a file of a matching name, not a
  // readable image.
  WriteWholeFile(dir.Path("f_01.png"), "x");
  char out[VIDEOSEQ_NAME_MAX];
  std::string pattern = dir.Path("f_[##].png");
  EXPECT_NE(VideoSeqResolvePattern(out, pattern.c_str(), 0.0, 24.0, 1, 1, 1, 0, nullptr, nullptr),
            nullptr);

  EXPECT_EQ(CineLookupType("mediaClip"), CLIP_TYPE_MEDIACLIP);
  EXPECT_EQ(CineLookupType("videoClip"), CLIP_TYPE_VIDEOCLIP);
  // A code of -1 marks a type that has no constant or accessor to compare with here; for those
  // only a positive code and the right super type are checked.
  struct Case {
    const char *name;
    int32_t super;
    int32_t code;
  } cases[] = {{"videoStill", CLIP_TYPE_VIDEOCLIP, -1},
               {"videoSequence", CLIP_TYPE_VIDEOCLIP, -1},
               {"videoBlank", CLIP_TYPE_VIDEOCLIP, -1},
               {"imageLayer", CLIP_TYPE_VIDEOCLIP, ClipLayerItemType()},
               {"imageGroup", CLIP_TYPE_VIDEOCLIP, ClipGroupItemType()},
               {"imageFolder", CLIP_TYPE_MEDIACLIP, ClipFolderItemType()},
               {"audioClip", 0, AudioItemType()},
               {"audioFile", AudioItemType(), AudioFileItemType()}};
  for (const Case &c : cases) {
    int32_t code = CineLookupType(c.name);
    // Stops the test on a failed lookup, since the super type query below would otherwise run on a
    // code that names no type.
    ASSERT_GT(code, 0) << c.name;
    if (c.code != -1) {
      EXPECT_EQ(code, c.code) << c.name;
    }
    EXPECT_EQ(CineLookupSuper(code), c.super) << c.name;
  }
  // The image kinds answer IKxVideoClip; groups and folders do not.
  const GUID *iid = GUIDLookup(VIDEOCLIP_IID_TEXT);
  for (const char *t : {"videoStill", "videoSequence", "videoBlank", "imageLayer"})
    EXPECT_EQ(CineTypeSupportIfc(CineLookupType(t), iid), 1) << t;
  for (const char *t : {"imageGroup", "imageFolder", "audioFile"})
    EXPECT_EQ(CineTypeSupportIfc(CineLookupType(t), iid), 0) << t;
}

TEST_F(SceneTest, AFailedFirstClipStartLowersItsCount) {
  // A type holding the fixed code of "mediaClip" makes the start fail.
  ASSERT_EQ(DefineType("squatter", CLIP_TYPE_MEDIACLIP), CLIP_TYPE_MEDIACLIP);
  EXPECT_NE(Catch([] { ClipStartup(); }), 0);
  // The count went back: the next call starts again (and fails again)
  // rather than answering 1 for a unit that never started.
  int32_t started = -1;
  // The assignment happens only if ClipStartup returns. When it raises an error, started keeps its
  // -1, which tells a failure apart from any returned count.
  EXPECT_NE(Catch([&] { started = ClipStartup(); }), 0);
  EXPECT_EQ(started, -1);
}

TEST_F(ClipTest, ChannelsAndDefaults) {
  CineItem *still = NewItem("videoStill");
  ASSERT_NE(still, nullptr);
  // Playback and the image stack are expected at fixed positions 0 and 1, while the filename is
  // only required to come somewhere after colorRange.
  EXPECT_EQ(CineItemLookupChannel(still, "playback"), 0);
  EXPECT_EQ(CineItemLookupChannel(still, "imageStack"), 1);
  EXPECT_GT(CineItemLookupChannel(still, "filename"), CineItemLookupChannel(still, "colorRange"));

  CineItem *blank = NewItem("videoBlank");
  CineEval *e = At(0.0);
  // No channel of this clip has been set, so the values read are the defaults that its type
  // defines. A changed default must be changed here too.
  struct Int {
    const char *channel;
    int32_t value;
  } ints[] = {{"width", 640}, {"height", 480},  {"pixelType", 0}, {"hasAlpha", 0},
              {"isGrey", 0},  {"alphaMode", 1}, {"udim", 1001},   {"enable", 1}};
  for (const Int &c : ints)
    EXPECT_EQ(CineEvalChannelInt(e, blank, CineItemLookupChannel(blank, c.channel)), c.value)
        << c.channel;
  for (const char *c : {"color.R", "color.G", "color.B", "color.A"})
    EXPECT_EQ(CineEvalChannel(e, blank, CineItemLookupChannel(blank, c)), 0.0) << c;
  EXPECT_EQ(CineEvalChannel(e, blank, CineItemLookupChannel(blank, "opacity")), 1.0);
  // The colour space is a text channel, so it is read as a generic value pointer and cast, unlike
  // the number channels above.
  const char *space =
      (const char *)CineEvalChannelVal(e, blank, CineItemLookupChannel(blank, "colorspace"));
  ASSERT_NE(space, nullptr);
  EXPECT_STREQ(space, "(default)");
  CineItem *layer = NewItem("imageLayer");
  EXPECT_EQ(CineChannelIsInternal(layer, CineItemLookupChannel(layer, "layer")), 1);
  EXPECT_EQ(CineChannelIsInternal(layer, CineItemLookupChannel(layer, "filename")), 0);
}

TEST_F(ClipTest, HierarchyQueries) {
  CineItem *outer = NewItem("imageGroup");
  CineItem *inner = NewItem("imageGroup");
  CineItem *layer = NewItem("imageLayer");
  CineItem *loose = NewItem("videoStill");
  // Builds the chain outer, inner, layer, with loose left outside it, so one tree serves the root
  // and the layered queries.
  ASSERT_EQ(InBlock([&] {
              CineItemSetParent(inner, outer, -1);
              CineItemSetParent(layer, inner, -1);
            }),
            0);
  // The root is reached through both groups, not just the direct parent. An item without a parent
  // is its own root.
  EXPECT_EQ(ClipRootItem(layer), outer);
  EXPECT_EQ(ClipRootItem(loose), loose);
  // What counts is having a group above, not being one: inner is a group and still layered, while
  // outer holds children but has no parent and answers 0.
  EXPECT_EQ(ClipIsLayered(layer), 1);
  EXPECT_EQ(ClipIsLayered(inner), 1);
  EXPECT_EQ(ClipIsLayered(outer), 0);
  EXPECT_EQ(ClipDuration(layer), 0.0);
  // Items without the stack channel, or no context value.
  ImageMetrics m;
  EXPECT_EQ(VideoClipMetrics(NewItem("imageFolder"), &m, At(0.0)), -1);
  EXPECT_EQ(VideoClipPreviewEvaluate(NewItem("audioFile"), At(0.0), 8, 8, nullptr, &m), nullptr);
}

TEST_F(ClipTest, StillClipShowsTheFilePixelForPixel) {
  std::string src = dir.Path("still.tga");
  // The sides differ and are both odd, so swapped width and height or a wrong row length would
  // show up as differing pixels.
  WriteRgba(src, 7, 5, SomeRgba(7, 5, 1));
  CineItem *still = Still(src);
  // With "(none)" no colour mapping is added, which lets the output be compared with the file's
  // own values.
  SetText(still, "colorspace", "(none)");
  CineEval *e = At(0.0);
  ImageMetrics m;
  memset(&m, 0, sizeof m);
  ASSERT_EQ(VideoClipMetrics(still, &m, e), 0);
  EXPECT_EQ(m.width, 7);
  EXPECT_EQ(m.height, 5);
  // Asks for the file's own size, so that no scaling can alter the pixels before the comparison.
  Image image = VideoClipPreviewEvaluate(still, e, 7, 5, nullptr, nullptr);
  ASSERT_NE(image, nullptr);
  std::string out = dir.Path("back.tga");
  ASSERT_EQ(Catch([&] { EXPECT_EQ(ImageSave(image, IMAGE_TARGA_FORMAT, out.c_str(), nullptr), 1); }), 0);
  // ImageMagick 6 compares a top-left Targa's rows as stored: both files
  // go through -auto-orient first.
  RunCommand("/usr/bin/convert '" + src + "' -auto-orient '" + src + ".png'");
  RunCommand("/usr/bin/convert '" + out + "' -auto-orient '" + out + ".png'");
  // The AE metric counts differing pixels, so "0" means identical images. ImageMagick prints the
  // number on standard error, hence the redirection, and it exits with an error status when images
  // differ, hence "|| true". The null: target discards the difference picture.
  EXPECT_EQ(RunCommand("/usr/bin/compare -metric AE '" + src + ".png' '" + out +
                       ".png' null: 2>&1 || true"),
            "0");
  // The listener drops the file's cached stack images when the clip goes.
  EXPECT_NE(ImageCacheBaseImage(src.c_str(), nullptr), nullptr);
  // The image was just seen in the cache, so its absence after this block comes from destroying
  // the clip.
  ASSERT_EQ(InBlock([&] { CineItemDestroy(still); }), 0);
  EXPECT_EQ(ImageCacheBaseImage(src.c_str(), nullptr), nullptr);
}

TEST_F(ClipTest, ChannelAndInterlaceFiltersEqualNumpy) {
  std::string src = dir.Path("c.tga");
  WriteRgba(src, 5, 6, SomeRgba(5, 6, 2));
  // Each op gives the expected picture in numpy. Channel picks repeat one channel three times with
  // alpha 1. With the 6 rows used here, field 1 shows rows 0,0,2,2,4,4 and field 0 shows rows
  // 1,1,3,3,5,5; the final slice would only cut something off at an odd height.
  struct Case {
    const char *what;
    int32_t channel;  // ImageStackAddColorFilter's, -1: interlace field
    int32_t field;
    const char *op;
  } cases[] = {
      {"strip", 0, 0, "np.dstack([a[:,:,0], a[:,:,1], a[:,:,2], np.ones(a.shape[:2])])"},
      {"alpha", 1, 0, "np.dstack([a[:,:,3]] * 3 + [np.ones(a.shape[:2])])"},
      {"alpha7", 7, 0, "np.dstack([a[:,:,3]] * 3 + [np.ones(a.shape[:2])])"},
      {"red", 2, 0, "np.dstack([a[:,:,0]] * 3 + [np.ones(a.shape[:2])])"},
      {"green", 3, 0, "np.dstack([a[:,:,1]] * 3 + [np.ones(a.shape[:2])])"},
      {"blue", 4, 0, "np.dstack([a[:,:,2]] * 3 + [np.ones(a.shape[:2])])"},
      {"field1", -1, 1, "np.repeat(a[0::2], 2, axis=0)[:a.shape[0]]"},
      {"field0", -1, 0, "np.repeat(a[1::2], 2, axis=0)[:a.shape[0]]"},
  };
  CineItem *still = Still(src);
  SetText(still, "colorspace", "(none)");
  CineEval *e = At(0.0);
  EvalStack *base = StackOf(e, still);
  ASSERT_NE(base, nullptr);
  for (const Case &c : cases) {
    // Each case gets its own copy, because added filters stay on a stack and would otherwise pile
    // up from case to case.
    EvalStack *stack = EvalStackCopy(base);
    std::vector<float> got;
    ASSERT_EQ(Catch([&] {
                if (c.channel >= 0) {
                  ImageStackAddColorFilter(stack, c.channel);
                } else {
                  // The field number itself travels in the pointer argument, widened through
                  // intptr_t; it is not an address and must not be dereferenced.
                  EvalStackAddFilter(stack, XObjectAllocate("ifilt.interlace",
                                                            (void *)(intptr_t)c.field,
                                                            GUIDLookup(EVALFILTER_IID_TEXT)));
                }
                got = Pixels(ImageStackEvaluate(stack, 5, 6, 1));
              }),
              0)
        << c.what;
    // These filters pick or repeat stored values without blending, so the tolerance only covers
    // the difference between float and double.
    ExpectNear(got, NumpyPixels(src, c.op), 1e-6, c.what);
    EvalStackRelease(stack);
  }
  // Metrics: strip keeps three channels, the others leave one.
  ImageMetrics m;
  EvalStack *stack = EvalStackCopy(base);
  // An ASSERT inside the lambda leaves only the lambda, so the release after it is still reached.
  ASSERT_EQ(Catch([&] {
              ImageStackAddColorFilter(stack, 0);
              ASSERT_EQ(ImageStackFetchMetrics(stack, &m), 0);
              EXPECT_EQ(m.format & IMAGE_CHANNELS_MASK, 3);
              // Added on top of the strip filter on the same stack, so the channel count goes from
              // 3 to 1 and the metrics must follow the whole chain of filters.
              ImageStackAddColorFilter(stack, 2);
              ASSERT_EQ(ImageStackFetchMetrics(stack, &m), 0);
              EXPECT_EQ(m.format & IMAGE_CHANNELS_MASK, 1);
            }),
            0);
  EvalStackRelease(stack);
}

TEST_F(ClipTest, ModifierAddsTheFiltersTheChannelsAskFor) {
  std::string src = dir.Path("m.tga");
  WriteRgba(src, 4, 4, SomeRgba(4, 4, 3));
  CineItem *still = Still(src);
  // Two requests at once: the space that halves the colours and an alpha mode of 0, which drops
  // alpha. The expected picture therefore has halved colours and alpha 1.
  SetText(still, "colorspace", kHalve);
  SetInt(still, "alphaMode", 0);
  CineEval *e = At(0.0);
  std::vector<float> got = Pixels(VideoClipPreviewEvaluate(still, e, 4, 4, nullptr, nullptr));
  ExpectNear(got,
             NumpyPixels(src, "np.dstack([a[:,:,0] / 2, a[:,:,1] / 2, a[:,:,2] / 2, "
                              "np.ones(a.shape[:2])])"),
             1e-6, "halved, alpha stripped");
  // An unknown space adds no mapping; alpha is kept.
  SetText(still, "colorspace", "no such space");
  SetInt(still, "alphaMode", 1);
  // Evaluated in a new context, since the channels were changed after e was made.
  got = Pixels(VideoClipPreviewEvaluate(still, At(0.0), 4, 4, nullptr, nullptr));
  ExpectNear(got, NumpyPixels(src, "a"), 1e-6, "unmapped");
}

TEST_F(ClipTest, BlankClipIsItsColourAndFormat) {
  CineItem *blank = NewItem("videoBlank");
  // These fractions are exact in binary, so the cast to float loses nothing and the pixels can be
  // compared with != instead of a tolerance.
  const double rgba[4] = {0.25, 0.5, 0.75, 0.125};
  const char *names[4] = {"color.R", "color.G", "color.B", "color.A"};
  for (int i = 0; i < 4; i++)
    SetFloat(blank, names[i], rgba[i]);
  SetText(blank, "colorspace", "(none)");
  SetInt(blank, "pixelType", 1);
  SetInt(blank, "hasAlpha", 1);
  // Grey is asked for together with alpha, and alpha wins: the format below is four-channel float,
  // not a grey one.
  SetInt(blank, "isGrey", 1);
  CineEval *e = At(0.0);
  ImageMetrics m;
  ASSERT_EQ(VideoClipMetrics(blank, &m, e), 0);
  EXPECT_EQ(m.width, 640);
  EXPECT_EQ(m.height, 480);
  EXPECT_EQ(m.format, IMAGE_RGBAFP);
  Image image = VideoClipPreviewEvaluate(blank, e, 640, 480, nullptr, nullptr);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(ImageGetFormat(image), IMAGE_RGBAFP);
  std::vector<float> px = Pixels(image);
  // Must hold before the loop: four values for each of 640 x 480 pixels, 1,228,800 in all. An
  // empty result would otherwise pass unnoticed.
  ASSERT_EQ(px.size(), 4u * 640 * 480);
  for (size_t i = 0; i < px.size(); i++)
    if (px[i] != (float)rgba[i % 4]) {
      // One report is enough, as a wrong colour would probably be wrong over the whole picture.
      ADD_FAILURE() << "pixel value " << i << ": " << px[i];
      break;
    }
  // Grey without alpha is one channel; integer without either three.
  SetInt(blank, "hasAlpha", 0);
  ASSERT_EQ(VideoClipMetrics(blank, &m, At(0.0)), 0);
  EXPECT_EQ(m.format, IMAGE_GREYFP);
  SetInt(blank, "isGrey", 0);
  SetInt(blank, "pixelType", 0);
  ASSERT_EQ(VideoClipMetrics(blank, &m, At(0.0)), 0);
  EXPECT_EQ(m.format, IMAGE_RGB);
}

// Default colour spaces from metrics.
TEST(ClipColorspace, DefaultFromMetrics) {
  EnsureCkptBlock();
  // An embedded name beats the hint, as the last case shows with hint 2. Otherwise hints 1, 2 and
  // 3 pick the 8-bit, 16-bit and float names whatever the format, so float RGB with hint 1 gives
  // "s8", and hint 4 gives "(none)". Hint 0 goes by the format: one-channel images get "(none)",
  // float colour gets "sf" and integer colour gets "s8".
  struct Case {
    int32_t hint;
    ImagePixelFormat format;
    const char *embedded;
    const char *want;
  } cases[] = {{0, IMAGE_RGB, "", "s8"},         {0, IMAGE_RGBA, "", "s8"},
               {0, IMAGE_GREY, "", "(none)"},    {0, IMAGE_GREYFP, "", "(none)"},
               {0, 0x101, "", "(none)"},         {0, IMAGE_RGBFP, "", "sf"},
               {1, IMAGE_RGBFP, "", "s8"},       {2, IMAGE_RGB, "", "s16"},
               {3, IMAGE_RGB, "", "sf"},         {4, IMAGE_RGB, "", "(none)"},
               {9, IMAGE_RGB, "", "before"},     {2, IMAGE_RGB, "embedded", "embedded"}};
  for (const Case &c : cases) {
    ImageMetrics m;
    // Clears the fields that the case does not set, so that the answer cannot depend on leftover
    // stack contents.
    memset(&m, 0, sizeof m);
    m.colorHint = c.hint;
    m.format = c.format;
    snprintf(m.colorName, sizeof m.colorName, "%s", c.embedded);
    DString out;
    DStringInit(&out);
    // A marker that shows whether the query wrote anything: with the unknown hint 9 the string
    // must come back untouched.
    DStringSet(&out, "before");
    ClipQueryDefaultColorspace(&m, &out, "s8", "s16", "sf");
    EXPECT_STREQ(DStringString(&out), c.want) << c.hint << " " << c.format;
    DStringFree(&out);
  }
}

}  // namespace

namespace {

// The image library's merge of one layer onto the image, in numpy.
const char *const kMergePy = R"(
import sys, numpy as np
from PIL import Image
def load(p):
    return np.asarray(Image.open(p).convert('RGBA'), dtype=np.float64) / 255.0
def result(m, g, s):
    return {0: s, 2: s + g, 5: s * g}[m]
def merge(D, S, mode, amount):
    D = D.copy()
    for y in range(D.shape[0]):
        for x in range(D.shape[1]):
            d, s = D[y, x], S[y, x]
            c = np.float32(amount) * s[3]
            if d[3] == 0:
                D[y, x] = s
                continue
            c = min(c, 1.0)
            a = min(max(d[3] + (1 - d[3]) * c, 0.0), 1.0)
            d[3] = a
            if a > 0:
                c /= a
            for i in range(3):
                d[i] = d[i] + (result(mode, d[i], s[i]) - d[i]) * c
    # The composite has the layers' 8-bit channels: each merge rounds.
    return np.floor(np.clip(D, 0, 1) * 255 + 0.5) / 255
lines = sys.stdin.read().split()
D = None
for i in range(0, len(lines), 3):
    S = load(lines[i])
    D = np.zeros(S.shape) if D is None else D
    D = merge(D, S, int(lines[i + 1]), float(lines[i + 2]))
print(' '.join(repr(float(v)) for v in D.reshape(-1)))
)";

// The group filter on top of a group's stack.
XObject TopFilter(EvalStack *stack) {
  // Returns null for a stack without filters. The tests treat the result as borrowed: whoever
  // needs it beyond the life of its stack must add a reference.
  EvalFilterNode *node = EvalStackFirstFilter(stack);
  return node ? EvalStackFilterGetFilter(node) : nullptr;
}

}  // namespace

TEST_F(ClipTest, GroupCompositesItsLayersWithTheLibrarysBlending) {
  CineItem *group = NewItem("imageGroup");
  SetText(group, "colorspace", "(none)");
  // The clip's blend numbers are not the library's mode numbers: choice 1 is checked against mode
  // 2, which adds, and choice 6 against mode 5, which multiplies. The oracle knows only modes 0, 2
  // and 5, so a layer with another blend needs a new entry in the script.
  struct Layer {
    const char *name;
    int32_t blend;   // the clip's choice
    int32_t mode;    // the library's mode, for the oracle
    double opacity;
    int32_t enable;
  } layers[] = {{"a.tga", 0, 0, 0.5, 1}, {"b.tga", 1, 2, 0.5, 1}, {"c.tga", 6, 5, 0.5, 1},
                {"d.tga", 0, 0, 1.0, 0}, {"e.tga", 1, 2, 0.0, 1}, {"missing.tga", 0, 0, 1.0, 1}};
  std::vector<CineItem *> children;
  uint32_t seed = 10;
  for (const Layer &l : layers) {
    std::string path = dir.Path(l.name);
    // The missing file is never written, but its clip is still made and enabled. The seed moves on
    // with each written file, so no two layers share a seed.
    if (std::string(l.name) != "missing.tga")
      WriteRgba(path, 6, 4, SomeRgba(6, 4, seed++));
    CineItem *clip = Still(path);
    SetText(clip, "colorspace", "(none)");
    SetInt(clip, "blend", l.blend);
    SetFloat(clip, "opacity", l.opacity);
    SetInt(clip, "enable", l.enable);
    ASSERT_EQ(InBlock([&] { CineItemSetParent(clip, group, -1); }), 0);
    children.push_back(clip);
  }
  CineEval *e = At(0.0);
  EvalStack *stack = StackOf(e, group);
  ASSERT_NE(stack, nullptr);
  ImageMetrics m;
  ASSERT_EQ(Catch([&] { EXPECT_EQ(ImageStackFetchMetrics(stack, &m), 0); }), 0);
  EXPECT_EQ(m.width, 6);
  EXPECT_EQ(m.height, 4);
  EXPECT_EQ(m.format, IMAGE_RGBA);
  std::vector<float> got;
  ASSERT_EQ(Catch([&] { got = Pixels(ImageStackEvaluate(stack, 6, 4, 1)); }), 0);
  // The last child first, the first child last (on top); the disabled one,
  // the one at opacity 0 and the missing one take no part.
  std::string input;
  // Feeds c, b, a to the script. The image starts empty with alpha 0, where the merge copies the
  // source pixel, so c's multiply mode and opacity have no effect there. Then b is added at 0.5
  // and a is laid over at 0.5. The script splits its input at white space, so the paths must not
  // contain any.
  for (int i : {2, 1, 0})
    input += dir.Path(layers[i].name) + " " + std::to_string(layers[i].mode) + " " +
             std::to_string(layers[i].opacity) + "\n";
  // Allows one step of an 8-bit channel plus a little slack, because a value near a half step may
  // round the other way in the library's arithmetic.
  ExpectNear(got, RunPythonOracle(kMergePy, input), 1.01 / 255, "composite");

  // The group filter keeps the stacks it composites: the composite can be
  // made again after the layer clips and their values are gone.
  XObject filter = TopFilter(stack);
  ASSERT_NE(filter, nullptr);
  // Taken before the contexts go, since the stack that lent the filter goes with them. It is given
  // back at the end of the test.
  XObjectAddRef(filter);
  for (CineEval *c : contexts)
    CineEvalDestroy(c);
  // The destroyed contexts must also leave the list, or it would keep dangling pointers that could
  // be used or destroyed again.
  contexts.clear();
  ASSERT_EQ(InBlock([&] {
              for (CineItem *c : children)
                CineItemDestroy(c);
            }),
            0);
  XObject path = XObjectQuery(filter, GUIDLookup(IMAGESTACKPATH_IID_TEXT));
  ASSERT_NE(path, nullptr);
  XObject made = nullptr;
  // The call goes through the interface's method slot, so the object is named twice: once to find
  // the function and once as its own first argument. The image comes back through made and belongs
  // to the caller, who releases it.
  EXPECT_EQ(XCOM_METHOD(path, STACKPATH_SLOT_GENERATE, StackPathGenerateFunc)(path, 6, 4, 0, &made),
            0);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(ImageWidth(made), 6);
  XObjectRelease(made);
  XObjectRelease(path);
  XObjectRelease(filter);
}

TEST_F(ClipTest, GroupIsNoLargerThanItsLargestLayer) {
  CineItem *group = NewItem("imageGroup");
  SetText(group, "colorspace", "(none)");
  CineItem *blank = NewItem("videoBlank");
  SetInt(blank, "width", 100);
  SetInt(blank, "height", 50);
  SetInt(blank, "hasAlpha", 1);
  SetFloat(blank, "color.A", 1.0);
  SetText(blank, "colorspace", "(none)");
  // A folder is no image clip. As a second child it checks that such an item in a group neither
  // stops the composite nor affects its size.
  CineItem *folder = NewItem("imageFolder");
  ASSERT_EQ(InBlock([&] {
              CineItemSetParent(blank, group, -1);
              CineItemSetParent(folder, group, -1);
            }),
            0);
  XObject filter = TopFilter(StackOf(At(0.0), group));
  ASSERT_NE(filter, nullptr);
  XObject path = XObjectQuery(filter, GUIDLookup(IMAGESTACKPATH_IID_TEXT));
  ASSERT_NE(path, nullptr);
  XObject made = nullptr;
  // Asks for 200 x 200 while the only layer is 100 x 50. The composite comes back at the layer's
  // size instead of being enlarged.
  EXPECT_EQ(XCOM_METHOD(path, STACKPATH_SLOT_GENERATE, StackPathGenerateFunc)(path, 200, 200, 0,
                                                                             &made),
            0);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(ImageWidth(made), 100);
  EXPECT_EQ(ImageHeight(made), 50);
  XObjectRelease(made);
  XObjectRelease(path);
  // Moving the clip out of the group remakes the group's instance: the
  // composite then has no layer and no size.
  ASSERT_EQ(InBlock([&] { CineItemSetParent(blank, nullptr, -1); }), 0);
  // The filter is fetched anew through a new context, as the earlier one still belongs to the
  // state before the move.
  filter = TopFilter(StackOf(At(0.0), group));
  ASSERT_NE(filter, nullptr);
  path = XObjectQuery(filter, GUIDLookup(IMAGESTACKPATH_IID_TEXT));
  // Reset because it still holds the released image's address; only then does a null afterwards
  // say something about this call.
  made = nullptr;
  // Still returns 0: a group without layers is not an error, it just yields no image. Callers must
  // test the image as well as the result.
  EXPECT_EQ(XCOM_METHOD(path, STACKPATH_SLOT_GENERATE, StackPathGenerateFunc)(path, 200, 200, 0,
                                                                             &made),
            0);
  EXPECT_EQ(made, nullptr);
  XObjectRelease(path);
}

TEST_F(ClipTest, LastTextureLayerLinkGoingPurgesTheClipsCachedImages) {
  std::string src = dir.Path("linked.tga");
  WriteRgba(src, 3, 3, SomeRgba(3, 3, 21));
  CineItem *still = Still(src);
  SetText(still, "colorspace", "(none)");
  // Two separate sources link to the same clip, so removing one link leaves the clip in use.
  CineItem *a = NewItem("imageFolder"), *b = NewItem("imageFolder");
  HyGraph *hg = nullptr;
  ASSERT_EQ(InBlock([&] {
              hg = CinemaGraphHyGraph(CinemaGraphCreate(scene, "shadeLoc", CINE_GRAPH_ITEMS));
              HyGraphAddLink(hg, a, still);
              HyGraphAddLink(hg, b, still);
            }),
            0);
  // The evaluation is what loads the file into the cache. Without it the checks for a purge would
  // succeed on a cache that was empty from the start.
  ASSERT_NE(VideoClipPreviewEvaluate(still, At(0.0), 3, 3, nullptr, nullptr), nullptr);
  ASSERT_NE(ImageCacheBaseImage(src.c_str(), nullptr), nullptr);
  ASSERT_EQ(InBlock([&] { HyGraphDeleteLink(hg, a, still, nullptr); }), 0);
  EXPECT_NE(ImageCacheBaseImage(src.c_str(), nullptr), nullptr);  // b still uses it
  // With the second link gone nothing in this graph points to the clip, and its image leaves the
  // cache although the clip itself still exists.
  ASSERT_EQ(InBlock([&] { HyGraphDeleteLink(hg, b, still, nullptr); }), 0);
  EXPECT_EQ(ImageCacheBaseImage(src.c_str(), nullptr), nullptr);
}

TEST_F(ClipTest, SequenceFiltersMatchWhenTheyShowTheSameFile) {
  // Ten files with different seeds, so that a wrong frame would show in the pixels as well as in
  // the name. The two-digit names fit the [##] of the pattern.
  for (int i = 1; i <= 10; i++) {
    char name[32];
    snprintf(name, sizeof name, "q_%02d.tga", i);
    WriteRgba(dir.Path(name), 2, 2, SomeRgba(2, 2, 100 + i));
  }
  CineItem *seq = NewItem("videoSequence");
  SetText(seq, "pattern", dir.Path("q_[##].tga"));
  SetInt(seq, "firstFrame", 1);
  SetInt(seq, "lastFrame", 10);
  // With first and start both 1, scene frame n shows file n up to 10. Later frames hold the last
  // file, so 12 and 13 both show q_10.
  SetInt(seq, "startFrame", 1);
  SetText(seq, "colorspace", "(none)");
  // Turns a scene frame into a time. Each call makes its own context, so the four filters below
  // come from separate evaluations.
  auto filterAt = [&](int frame) {
    return TopFilter(StackOf(At(frame / TimeGlobalFPS()), seq));
  };
  auto compare = [](XObject x, XObject y) {
    return XCOM_METHOD(x, EVALFILTER_SLOT_COMPARE, EvalFilterCompareFunc)(x, y);
  };
  XObject f12 = filterAt(12), f13 = filterAt(13), f3 = filterAt(3), f4 = filterAt(4);
  ASSERT_TRUE(f12 && f13 && f3 && f4);
  EXPECT_EQ(compare(f12, f13), EVALFILTER_SAME);  // both hold frame 10
  // Frames 3 and 4 show different files, so the filters must not count as the same; otherwise one
  // frame's image could stand in for the other's.
  EXPECT_EQ(compare(f3, f4), 0);
  // The frame shown is the file's.
  CineEval *e = At(4 / TimeGlobalFPS());
  char name[VIDEOSEQ_NAME_MAX];
  // Checks the name first and the pixels after it, so a failure tells a wrongly chosen file apart
  // from a wrongly loaded one.
  ASSERT_EQ(Catch([&] { EXPECT_EQ(VideoSeqEvalFilename(seq, e, name), 1); }), 0);
  EXPECT_EQ(std::string(name), dir.Path("q_04.tga"));
  std::vector<float> got = Pixels(VideoClipPreviewEvaluate(seq, e, 2, 2, nullptr, nullptr));
  ExpectNear(got, NumpyPixels(dir.Path("q_04.tga"), "a"), 1e-6, "frame 4");
}
