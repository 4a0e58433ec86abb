// Numbered-frame file-name patterns on real files in a temporary folder:
// frame choice with hold, repeat and pingpong, missing frames and the
// wanted name, the digit rules of the field, the bounds against Python's
// os.listdir and re, and the ends that must neither divide by zero nor
// leave the range.
#include <brevik/heap.h>
#include <gtest/gtest.h>
#include <talmor/clip.h>

#include <string>
#include <vector>

#include "faultinject.h"
#include "pyoracle.h"
#include "scenetest.h"
#include "testfiles.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

const double kRate = 24.0;

class ClipSeqTest : public SceneTest {
 protected:
  void Touch(const char *name) { WriteWholeFile(dir_.Path(name), "x"); }
  void Series(const char *fmt, int from, int to, int skip = -1) {
    for (int i = from; i <= to; i++) {
      if (i == skip)
        continue;
      char name[64];
      snprintf(name, sizeof name, fmt, i);
      Touch(name);
    }
  }
  std::string P(const char *name) const { return dir_.Path(name); }

  // The file chosen for scene frame `frame`, "" for none; wanted receives
  // the wanted name.
  std::string Resolve(const char *pattern, int frame, int first, int last, int start, int end,
                      std::string *wanted = nullptr) {
    char out[VIDEOSEQ_NAME_MAX], want[VIDEOSEQ_NAME_MAX];
    want[0] = 0;
    std::string pat = P(pattern);
    char *r = nullptr;
    KxResult code = Catch([&] {
      r = VideoSeqResolvePattern(out, pat.c_str(), frame / kRate, kRate, first, last, start, end,
                                 want, nullptr);
    });
    EXPECT_EQ(code, 0);
    if (wanted)
      *wanted = want;
    if (!r) {
      EXPECT_STREQ(out, "");
      return "";
    }
    EXPECT_EQ(r, out);
    return std::string(out).substr(dir_.path().size() + 1);
  }

  ScratchDir dir_{"clipseq"};
};

TEST_F(ClipSeqTest, EndBehavioursChooseTheFramesOfTheSeries) {
  Series("shot_%04d.exr", 1, 10);
  Touch("shot_0001.png");    // another suffix
  Touch("shot_00x1.exr");    // not all digits
  Touch("other_0002.exr");   // another prefix
  const char *pat = "shot_[####].exr";
  EXPECT_EQ(Resolve(pat, 5, 1, 10, 1, VIDEOSEQ_HOLD), "shot_0005.exr");
  EXPECT_EQ(Resolve(pat, 0, 1, 10, 1, VIDEOSEQ_HOLD), "shot_0001.exr");
  EXPECT_EQ(Resolve(pat, 20, 1, 10, 1, VIDEOSEQ_HOLD), "shot_0010.exr");
  EXPECT_EQ(Resolve(pat, 11, 1, 10, 1, VIDEOSEQ_REPEAT), "shot_0001.exr");
  EXPECT_EQ(Resolve(pat, 12, 1, 10, 1, VIDEOSEQ_REPEAT), "shot_0002.exr");
  EXPECT_EQ(Resolve(pat, -2, 1, 10, 1, VIDEOSEQ_REPEAT), "shot_0008.exr");
  // The start frame is the scene frame showing the first frame.
  EXPECT_EQ(Resolve(pat, 13, 1, 10, 10, VIDEOSEQ_HOLD), "shot_0004.exr");
  // Pingpong: a triangle wave 1 .. 10 .. 1 of period 18.
  for (int frame = -20; frame <= 40; frame++) {
    int t = ((frame - 1) % 18 + 18) % 18;
    int expect = 1 + (t <= 9 ? t : 18 - t);
    char name[32];
    snprintf(name, sizeof name, "shot_%04d.exr", expect);
    EXPECT_EQ(Resolve(pat, frame, 1, 10, 1, VIDEOSEQ_PINGPONG), name) << frame;
  }
  // First and last given the wrong way round are swapped.
  EXPECT_EQ(Resolve(pat, 20, 10, 1, 10, VIDEOSEQ_HOLD), "shot_0010.exr");
  // An open end shows the last file at or before the frame.
  EXPECT_EQ(Resolve(pat, 30, 1, -1, 1, VIDEOSEQ_HOLD), "shot_0010.exr");
  EXPECT_EQ(Resolve(pat, -3, 1, -1, 1, VIDEOSEQ_REPEAT), "");
}

TEST_F(ClipSeqTest, MissingFrameTakesTheNearestEarlierOneAndNamesTheWantedFile) {
  Series("shot_%04d.exr", 1, 10, 4);
  std::string wanted;
  EXPECT_EQ(Resolve("shot_[####].exr", 4, 1, 10, 1, VIDEOSEQ_HOLD, &wanted), "shot_0003.exr");
  EXPECT_EQ(wanted, P("shot_0004.exr"));
  // A wanted name already given is kept.
  char out[VIDEOSEQ_NAME_MAX], want[VIDEOSEQ_NAME_MAX] = "keep";
  std::string pat = P("shot_[####].exr");
  ASSERT_EQ(Catch([&] {
              VideoSeqResolvePattern(out, pat.c_str(), 4 / kRate, kRate, 1, 10, 1, 0, want,
                                     nullptr);
            }),
            0);
  EXPECT_STREQ(want, "keep");
  // Nothing at or before the first frame of the range.
  EXPECT_EQ(Resolve("shot_[####].exr", 1, 2, 10, 2, VIDEOSEQ_HOLD, &wanted), "shot_0002.exr");
}

TEST_F(ClipSeqTest, FieldDigitRulesAndFrameRange) {
  Touch("img7.png");
  Touch("img007.png");
  Touch("img0007.png");
  struct Case {
    const char *pattern;
    int count;
  } cases[] = {{"img[###].png", 2}, {"img[*].png", 3}, {"img[].png", 3},
               {"img[???].png", 0}, {"img[*#].png", 3}, {"img[#?##].png", 2}};
  for (const Case &c : cases) {
    int32_t first = 5, last = 5;
    std::string pat = P(c.pattern);
    EXPECT_EQ(VideoSeqFindPatternBounds(pat.c_str(), &first, &last), c.count) << c.pattern;
    EXPECT_EQ(first, c.count ? 7 : -1) << c.pattern;
  }
  // Field [####:20]: the range starts at 20 and hold shows it.
  Series("render_%04d.png", 18, 25);
  EXPECT_EQ(Resolve("render_[####:20].png", 1, 1, 100, 1, VIDEOSEQ_HOLD), "render_0020.png");
  EXPECT_EQ(Resolve("render_[####:-3].png", 1, 1, 100, 1, VIDEOSEQ_HOLD), "");
  // A plain name is its own result; a "[" without "]" resolves to nothing.
  char out[VIDEOSEQ_NAME_MAX];
  EXPECT_STREQ(VideoSeqResolvePattern(out, "/no/such/file.png", 0, kRate, 1, 10, 1, 0, nullptr,
                                      nullptr),
               "/no/such/file.png");
  std::string open = P("img[##.png");
  EXPECT_EQ(VideoSeqResolvePattern(out, open.c_str(), 0, kRate, 1, 10, 1, 0, nullptr, nullptr),
            nullptr);
  int32_t first = 5, last = 5;
  EXPECT_EQ(VideoSeqFindPatternBounds(open.c_str(), &first, &last), 0);
  EXPECT_EQ(first, 5);
}

TEST_F(ClipSeqTest, BoundsEqualPythonReOverTheListing) {
  for (int i : {1, 1000, 42, 7, 0, 99999})
    WriteWholeFile(dir_.Path(("img" + std::to_string(i) + ".png").c_str()), "x");
  Touch("img12.png.bak");
  Touch("img.png");
  Touch("Img5.png");
  Touch("img-3.png");
  std::vector<double> py = RunPythonOracle(
      "import os, re, sys\n"
      "d = sys.stdin.read().strip()\n"
      "k = [int(m.group(1)) for m in (re.fullmatch(r'img([0-9]+)\\.png', n) for n in "
      "os.listdir(d)) if m]\n"
      "print(len(k), min(k), max(k))\n",
      dir_.path());
  ASSERT_EQ(py.size(), 3u);
  int32_t first, last;
  std::string pat = P("img[*].png");
  EXPECT_EQ(VideoSeqFindPatternBounds(pat.c_str(), &first, &last), (int32_t)py[0]);
  EXPECT_EQ(first, (int32_t)py[1]);
  EXPECT_EQ(last, (int32_t)py[2]);
}

TEST_F(ClipSeqTest, EndsStayInTheRangeAndTooLongFramesGetNoName) {
  Touch("one_05.png");
  // One frame: pingpong once divided by the empty span.
  for (int frame : {-7, 0, 5, 6, 100})
    EXPECT_EQ(Resolve("one_[##].png", frame, 5, 5, 5, VIDEOSEQ_PINGPONG), "one_05.png") << frame;
  Series("r_%02d.png", 5, 25);
  // A range 10 to 20 well above 1: every frame lands inside it.
  for (int frame = -40; frame <= 60; frame++) {
    int rep = 10 + (((frame - 10) % 11) + 11) % 11;
    int t = (((frame - 10) % 20) + 20) % 20;
    int pp = 10 + (t <= 10 ? t : 20 - t);
    char a[16], b[16];
    snprintf(a, sizeof a, "r_%02d.png", rep);
    snprintf(b, sizeof b, "r_%02d.png", pp);
    EXPECT_EQ(Resolve("r_[##].png", frame, 10, 20, 10, VIDEOSEQ_REPEAT), a) << frame;
    EXPECT_EQ(Resolve("r_[##].png", frame, 10, 20, 10, VIDEOSEQ_PINGPONG), b) << frame;
  }
  // Frame 1005 of a three-digit series: the file it falls back to, but no
  // wanted name (cutting it to 005 would name another frame).
  Series("s_%03d.png", 1, 9);
  std::string wanted;
  EXPECT_EQ(Resolve("s_[###].png", 1005, 1, -1, 1, VIDEOSEQ_HOLD, &wanted), "s_009.png");
  EXPECT_EQ(wanted, "");
}

TEST_F(ClipSeqTest, TooLongNamesFailWithShortBuffer) {
  std::string longName(VIDEOSEQ_NAME_MAX, 'a');
  char out[VIDEOSEQ_NAME_MAX];
  EXPECT_EQ(Catch([&] {
              VideoSeqResolvePattern(out, longName.c_str(), 0, kRate, 1, 1, 1, 0, nullptr,
                                     nullptr);
            }),
            (KxResult)0x8000001E);
  EXPECT_STREQ(out, "");
}

TEST(ClipSeqPattern, PatternsFromFileNames) {
  EnsureCkptBlock();
  struct Case {
    const char *path;
    const char *pattern;  // null: no pattern
  } cases[] = {
      {"C:/a/render_001_final.png", "C:/a/render_[###]_final.png"},
      {"C:/a/shot.0042", "C:/a/shot.[####]"},
      {"C:/a/plate.png", nullptr},
      {"/x/1/img12.tga", "/x/1/img[##].tga"},
      {"/x/f42", "/x/f[##]"},
      {"/x/f42.", nullptr},
      {"/x/.5", "/x/.[#]"},
      {"/x2/name", nullptr},
  };
  char buffer[VIDEOSEQ_NAME_MAX];
  for (const Case &c : cases) {
    char *p = VideoSeqFindPatternInFilename(buffer, c.path);
    if (!c.pattern) {
      EXPECT_EQ(p, nullptr) << c.path;
      continue;
    }
    ASSERT_NE(p, nullptr) << c.path;
    EXPECT_STREQ(p, c.pattern);
    StringFree(p);
  }
  EXPECT_EQ(VideoSeqFindPatternInFilename(buffer, nullptr), nullptr);
  std::string longName = std::string(VIDEOSEQ_NAME_MAX - 3, 'a') + "12";
  EXPECT_EQ(VideoSeqFindPatternInFilename(buffer, longName.c_str()), nullptr);
}

}  // namespace
