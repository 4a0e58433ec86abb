// Editing clip images: a missing sequence frame made from the frame before
// it (checked with ImageMagick) and found again under its own name, one
// edited image per clip, an unchanged image scene left unchanged, the
// conversion from the clip's colour space (numpy), setting and clearing
// an image with the cue tag, and frames without a name in the series
// that write no file.
#include <brevik/opalfile.h>
#include <brevik/units.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <talmor/clip.h>

#include <string>
#include <vector>

#include "cliptest.h"
#include "pyoracle.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

class ClipEditTest : public ClipTest {
 protected:
  // A sequence clip of the pattern (first 1, open or given last, start 1).
  CineItem *Sequence(const std::string &pattern, int32_t last) {
    CineItem *seq = NewItem("videoSequence");
    SetText(seq, "pattern", pattern);
    SetInt(seq, "firstFrame", 1);
    SetInt(seq, "lastFrame", last);
    SetInt(seq, "startFrame", 1);
    SetText(seq, "colorspace", "(none)");
    return seq;
  }
  // A context at scene frame `frame`.
  CineEval *Frame(int frame) { return At(frame / TimeGlobalFPS()); }
  // An image scene holding one still clip of the file.
  CineItem *ImageScene(const std::string &file, const char *space) {
    Cinema *image = nullptr;
    EXPECT_EQ(InBlock([&] { image = CinemaCreate(CLIP_TYPE_MEDIACLIP); }), 0);
    CineItem *still = NewItem("videoStill", image);
    SetText(still, "filename", file);
    SetText(still, "format", IMAGE_TARGA_FORMAT);
    SetText(still, "colorspace", space);
    EXPECT_EQ(InBlock([&] {
                CinemaSetFilename(image, file.c_str());
                CinemaChanged(image, 0);
              }),
              0);
    return still;
  }
  size_t FileCount() {
    size_t n = 0;
    DIR *d = opendir(dir.path().c_str());
    while (struct dirent *e = d ? readdir(d) : nullptr)
      n += e->d_name[0] != '.';
    if (d)
      closedir(d);
    return n;
  }
  std::string Compare(const std::string &a, const std::string &b) {
    RunCommand("/usr/bin/convert '" + a + "' -auto-orient '" + a + ".png'");
    RunCommand("/usr/bin/convert '" + b + "' -auto-orient '" + b + ".png'");
    return RunCommand("/usr/bin/compare -metric AE '" + a + ".png' '" + b +
                      ".png' null: 2>&1 || true");
  }
};

TEST_F(ClipEditTest, MissingFrameStartsAsTheFrameBeforeIt) {
  WriteRgba(dir.Path("seq_0003.tga"), 5, 4, SomeRgba(5, 4, 3));
  WriteRgba(dir.Path("seq_0005.tga"), 5, 4, SomeRgba(5, 4, 5));
  CineItem *seq = Sequence(dir.Path("seq_[####].tga"), 10);
  CineEval *e = Frame(4);
  EXPECT_EQ(ClipImageEdit(Edit(), seq, e, nullptr, 0), nullptr);  // nothing edited yet
  Image edited = nullptr;
  ASSERT_EQ(InBlock([&] { edited = ClipImageEdit(Edit(), seq, e, nullptr, 1); }), 0);
  ASSERT_NE(edited, nullptr);
  std::string made = dir.Path("seq_0004.tga");
  ASSERT_EQ(FileTestType(made.c_str()), 1);
  EXPECT_EQ(Compare(dir.Path("seq_0003.tga"), made), "0");
  // The same image again, without loading; and the edit cache knows it
  // under frame 4's name, where a fresh clip of the series finds it.
  Image again = nullptr;
  ASSERT_EQ(InBlock([&] { again = ClipImageEdit(Edit(), seq, e, nullptr, 1); }), 0);
  EXPECT_EQ(again, edited);
  EXPECT_EQ(IEditCacheBaseImage(made.c_str(), nullptr), edited);
  CineItem *other = Sequence(dir.Path("seq_[####].tga"), 10);
  Image found = nullptr;
  ASSERT_EQ(InBlock([&] { found = ClipImageEdit(Edit(), other, Frame(4), nullptr, 1); }), 0);
  EXPECT_EQ(found, edited);
}

TEST_F(ClipEditTest, FramesWithoutANameInTheSeriesWriteNoFile) {
  for (int i = 1; i <= 9; i++)
    WriteRgba(dir.Path(("s_00" + std::to_string(i) + ".tga").c_str()), 2, 2, SomeRgba(2, 2, i));
  CineItem *seq = Sequence(dir.Path("s_[###].tga"), -1);
  size_t before = FileCount();
  Image edited = nullptr;
  ASSERT_EQ(InBlock([&] { edited = ClipImageEdit(Edit(), seq, Frame(1005), nullptr, 1); }), 0);
  // The frame shown (9) is edited in place; no file is written, and frame
  // 5 (what cutting 1005 to three digits would name) is left alone.
  EXPECT_NE(edited, nullptr);
  EXPECT_EQ(FileCount(), before);
  EXPECT_EQ(IEditCacheBaseImage(dir.Path("s_005.tga").c_str(), nullptr), nullptr);
}

TEST_F(ClipEditTest, StillEditKeepsTheSceneUnchangedAndConvertsOnce) {
  std::string file = dir.Path("still.tga");
  WriteRgba(file, 4, 3, SomeRgba(4, 3, 8));
  CineItem *still = ImageScene(file, kHalve);
  Cinema *image = CineItemContext(still);
  ASSERT_EQ(CinemaHasChanged(image), 0u);
  Image edited = nullptr;
  ASSERT_EQ(InBlock([&] { edited = ClipImageEdit(Edit(), still, At(0.0), nullptr, 1); }), 0);
  ASSERT_NE(edited, nullptr);
  EXPECT_EQ(CinemaHasChanged(image), 0u);
  // Stored in the working space: the image-to-working mapping halves, in
  // the file's 8-bit channels.
  std::vector<double> want = RunPythonOracle(
      "import sys, numpy as np\nfrom PIL import Image\n"
      "a = np.asarray(Image.open(sys.stdin.read().strip()).convert('RGBA'), dtype=np.float64) / "
      "255.0\na[:, :, :3] = np.floor(a[:, :, :3] * 255 / 2 + 0.5) / 255\nprint(' '.join(repr(float(v)) for v in a.reshape(-1)))\n",
      file);
  std::vector<float> got = Pixels(edited);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++)
    ASSERT_NEAR(got[i], want[i], 1e-6) << i;
  Image again = nullptr;
  ASSERT_EQ(InBlock([&] { again = ClipImageEdit(Edit(), still, At(0.0), nullptr, 1); }), 0);
  EXPECT_EQ(again, edited);
  // A blank clip is never edited.
  EXPECT_EQ(ClipImageEdit(Edit(), NewItem("videoBlank"), At(0.0), nullptr, 1), nullptr);
}

TEST_F(ClipEditTest, SetAndClearSwapTheShownImageAndClearTheCue) {
  std::string file = dir.Path("shown.tga");
  WriteRgba(file, 3, 2, SomeRgba(3, 2, 4));
  CineItem *still = ImageScene(file, "(none)");
  ASSERT_EQ(InBlock([&] { CineItemSetTag(still, CLIP_TAG_CUE, "cue"); }), 0);
  std::vector<float> fromFile =
      Pixels(VideoClipPreviewEvaluate(still, At(0.0, CineItemContext(still)), 3, 2, nullptr, nullptr));
  ASSERT_EQ(fromFile.size(), 24u);
  const float red[4] = {1, 0, 0, 1};
  Image plain = ImageCreate(IMAGE_RGBAFP, 3, 2);
  ASSERT_NE(plain, nullptr);
  ASSERT_EQ(Catch([&] { ImageSet(plain, red); }), 0);
  ASSERT_EQ(InBlock([&] { ClipImageSet(CineActionGetDefault(CineItemContext(still), 0), still, plain); }), 0);
  XObjectRelease(plain);
  EXPECT_EQ(CineItemGetTag(still, CLIP_TAG_CUE), nullptr);
  // The edited image is shown, unmapped.
  std::vector<float> shown = Pixels(VideoClipPreviewEvaluate(still, At(0.0, CineItemContext(still)), 3, 2, nullptr, nullptr));
  ASSERT_EQ(shown.size(), 24u);
  for (size_t i = 0; i < shown.size(); i++)
    EXPECT_EQ(shown[i], red[i % 4]) << i;
  ASSERT_EQ(InBlock([&] { CineItemSetTag(still, CLIP_TAG_CUE, "cue"); }), 0);
  ASSERT_EQ(InBlock([&] { ClipImageClear(CineActionGetDefault(CineItemContext(still), 0), still); }), 0);
  EXPECT_EQ(CineItemGetTag(still, CLIP_TAG_CUE), nullptr);
  EXPECT_EQ(Pixels(VideoClipPreviewEvaluate(still, At(0.0, CineItemContext(still)), 3, 2, nullptr, nullptr)), fromFile);
}

}  // namespace
