// MIP maps: the level sizes, levels against numpy's 2 x 2 box reductions
// and the resampler's output, samples of every filter and wrap mode against
// a numpy reference of the sampling rules (tests/oracles/mipsample.py),
// sharing, stacks without pixels, levels an image offers itself (a failed
// read gives zeros), and rebuilding after an image's edit ends.
#include <brevik/db.h>
#include <brevik/image.h>
#include <brevik/iutils.h>
#include <gtest/gtest.h>
#include <math.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "dbcapture.h"
#include "faultinject.h"
#include "imagesupport.h"
#include "iutilsupport.h"
#include "testfiles.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartUtilities, StopUtilities, true);

// A float RGBA (or RGB) image of values in [0, 1), alpha in [alphaLow, 1).
Image RandomFloatImage(ImagePixelFormat format, int32_t w, int32_t h, uint32_t seed,
                       float alphaLow) {
  // The fixed seed gives the same pixels on each run. The oracle is handed the texels themselves,
  // so the tests do not depend on which values a standard library's distribution makes of the
  // seed.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> colour(0.0f, 1.0f), alpha(alphaLow, 1.0f);
  std::string bytes;
  int channels = format & IMAGE_CHANNELS_MASK;
  for (int32_t i = 0; i < w * h; i++)
    for (int c = 0; c < channels; c++) {
      // Channel 3 is alpha and draws from its own range. A three-channel format never gets there,
      // so alphaLow has no effect on an RGB image.
      float v = c == 3 ? alpha(rng) : colour(rng);
      bytes.append((const char *)&v, 4);
    }
  return MakeImage(format, w, h, bytes);
}

Image RandomByteImage(ImagePixelFormat format, int32_t w, int32_t h, uint32_t seed) {
  return MakeImage(format, w, h, RandomPixels(format, (uint32_t)(w * h), seed));
}

struct Settings {
  // As WrapsAtTheEdges shows, wrap 0 counts pixels outside as transparent black, 1 repeats, 2
  // mirrors and 3 holds the edge pixel. The values given to MIPmapCreate and to DumpMap must
  // agree, or the oracle works out samples for another map.
  int32_t wrapU, wrapV, filter;
  float filterScale, minWidth;
};

// Writes the map's description and levels for the oracle under the name.
void DumpMap(const ScratchDir &dir, const std::string &id, MIPmap *map, Image source,
             const Settings &s) {
  int32_t w, h;
  ImageGetSize(source, &w, &h);
  // Level -1 asks for the number of levels, and the null pointers skip the sizes and the scale.
  int32_t n = MIPmapTestLevel(map, -1, nullptr, nullptr, nullptr);
  std::ostringstream text;
  // Nine significant digits bring a float back exactly, so the oracle works with the same filter
  // scale, minimum width and level scales as the map.
  text.precision(9);
  // The first line holds width, height, filter scale, minimum width, filter, both wraps, the
  // channel count and the level count. One line per level follows, with its size and scale, in
  // level order.
  text << w << " " << h << " " << s.filterScale << " " << s.minWidth << " " << s.filter << " "
       << s.wrapU << " " << s.wrapV << " " << (ImageGetFormat(source) & IMAGE_CHANNELS_MASK)
       << " " << n << "\n";
  for (int32_t k = 0; k < n; k++) {
    int32_t lw, lh;
    float scale;
    MIPmapTestLevel(map, k, &lw, &lh, &scale);
    text << lw << " " << lh << " " << scale << "\n";
    // The texels come from the map under test, so the oracle checks the sampling rules alone. How
    // the levels are built is checked by the MIPLevels tests.
    std::vector<float> texels = LevelTexels(map, k, nullptr, nullptr);
    WriteWholeFile(dir.Path(("map" + id + "_" + std::to_string(k) + ".f32").c_str()),
                   std::string((const char *)texels.data(), texels.size() * 4));
  }
  WriteWholeFile(dir.Path(("map" + id + ".txt").c_str()), text.str());
}

// Runs the reference over the requests; one vector of four numbers per request.
std::vector<std::vector<double>> Reference(const ScratchDir &dir, const std::string &requests) {
  WriteWholeFile(dir.Path("requests.txt"), requests);
  // The script gets the directory of dumped maps as its argument and the requests on standard
  // input, so the DumpMap calls must come before this.
  std::string out = RunCommand("/usr/bin/python3 '" +
                               SourcePath("brevik/tests/oracles/mipsample.py") + "' '" +
                               dir.path() + "' < '" + dir.Path("requests.txt") + "'");
  std::vector<std::vector<double>> result;
  std::istringstream lines(out);
  std::string line;
  // Results are matched to requests by position alone. A script that stops early returns fewer
  // lines, which Compare catches by the count.
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::vector<double> v(4);
    f >> v[0] >> v[1] >> v[2] >> v[3];
    result.push_back(v);
  }
  return result;
}

// ---- Level sizes ---------------------------------------------------------------------------

TEST(MIPLevels, SizesHalveFromTheLargestPowersOfTwoBelow) {
  // Level 1 takes the largest power of two strictly below each side, so 7 x 3 goes to 4 x 2 and 16
  // x 16 to 8 x 8. From there each side halves, and a side of 1 stays 1 until both are 1.
  struct Case {
    int32_t w, h;
    std::vector<std::pair<int32_t, int32_t>> levels;
  } cases[] = {
      {640, 480, {{640, 480}, {512, 256}, {256, 128}, {128, 64}, {64, 32}, {32, 16}, {16, 8},
                  {8, 4}, {4, 2}, {2, 1}, {1, 1}}},
      {7, 3, {{7, 3}, {4, 2}, {2, 1}, {1, 1}}},
      {1, 37, {{1, 37}, {1, 32}, {1, 16}, {1, 8}, {1, 4}, {1, 2}, {1, 1}}},
      {16, 16, {{16, 16}, {8, 8}, {4, 4}, {2, 2}, {1, 1}}},
      {2, 1, {{2, 1}, {1, 1}}},
      {1, 1, {{1, 1}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    Image image = ImageCreate(IMAGE_RGBA, c.w, c.h);
    ImageClear(image);
    MIPmap *map = MIPmapCreate(image, 1, 1, 1, 1.0f, 1.0f);
    ASSERT_NE(map, nullptr);
    // An assertion, since the loop below asks the map for as many levels as the table lists.
    ASSERT_EQ(MIPmapTestLevel(map, -1, nullptr, nullptr, nullptr), (int32_t)c.levels.size());
    for (size_t k = 0; k < c.levels.size(); k++) {
      int32_t w, h;
      float scale;
      MIPmapTestLevel(map, (int32_t)k, &w, &h, &scale);
      EXPECT_EQ(w, c.levels[k].first) << k;
      EXPECT_EQ(h, c.levels[k].second) << k;
      // The scale compares the longer sides. For 640 x 480, level 1 (512 x 256) has 640 / 512 =
      // 1.25 and level 2 (256 x 128) has 2.5.
      EXPECT_FLOAT_EQ(scale, (float)std::max(c.w, c.h) / (float)std::max(w, h));
    }
    MIPmapDestroy(map);
    XObjectRelease(image);
  }
}

// ---- Levels against numpy and the resampler -----------------------------------------------------

// For each "name levels float" line: level k >= 2 against the box reduction of
// level k - 1 (floats in float32: ((a + b) + c + d) x 0.25, or (a + b) x 0.5
// along a side of one; bytes (a + b + c + d) >> 2 or (a + b) >> 1).  Prints
// "name k largest-difference".
const char kReductions[] = R"(
import sys
import numpy as np
f32 = np.float32
def load(name, k, w, h):
    return np.fromfile('%s_%d.f32' % (name, k), dtype=np.float32).reshape(h, w, 4)
for line in sys.stdin:
    name, isfloat = line.split()
    sizes = [tuple(map(int, l.split())) for l in open(name + '.txt').read().split('\n') if l]
    for k in range(2, len(sizes)):
        prev, cur = load(name, k - 1, *sizes[k - 1]), load(name, k, *sizes[k])
        if isfloat == '0':
            prev = np.rint(prev.astype(np.float64) / 0.003921569).astype(np.int64)
        h, w = prev.shape[:2]
        if h == 1 or w == 1:
            flat = prev.reshape(-1, 4)
            a, b = flat[0::2], flat[1::2]
            e = (a + b) * f32(0.5) if isfloat == '1' else (a + b) >> 1
            e = e.reshape(cur.shape)
        else:
            a, b, c, d = prev[0::2, 0::2], prev[0::2, 1::2], prev[1::2, 0::2], prev[1::2, 1::2]
            e = (((a + b) + c) + d) * f32(0.25) if isfloat == '1' else (a + b + c + d) >> 2
        if isfloat == '0':
            e = e.astype(np.float32) * f32(0.003921569)
        print(name, k, float(np.max(np.abs(cur.astype(np.float64) - e.astype(np.float64)))))
)";

// Level 1 is compared here with ImageResample, and the levels after it by the Python script, each
// from the level before as the map holds it. A difference therefore points at the level that
// caused it. The one-pixel-wide and one-pixel-high images take the two-texel average.
TEST(MIPLevels, CoarseLevelsAreBoxReductionsAndLevelOneTheResamplerOutput) {
  ScratchDir dir("miplevels");
  struct Case {
    const char *name;
    Image image;
  } cases[] = {{"rgbafp", RandomFloatImage(IMAGE_RGBAFP, 37, 23, 1, 0.0f)},
               {"rgba", RandomByteImage(IMAGE_RGBA, 53, 40, 2)},
               {"tall", RandomFloatImage(IMAGE_RGBAFP, 1, 37, 3, 0.0f)},
               {"wide", RandomByteImage(IMAGE_RGB, 29, 1, 4)},
               {"grey", RandomByteImage(IMAGE_GREY, 20, 12, 5)}};
  std::string list;
  int levels = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MIPmap *map = MIPmapCreate(c.image, 1, 1, 1, 1.0f, 1.0f);
    ASSERT_NE(map, nullptr);
    int32_t n = MIPmapTestLevel(map, -1, nullptr, nullptr, nullptr);
    std::string sizes;
    // Picks the script's arithmetic. Byte texels are turned back into integers and averaged with a
    // shift that rounds down: 10, 11, 11, 11 add up to 43, and 43 >> 2 is 10, where a float
    // average would give 10.75.
    int isFloat = (ImageGetFormat(c.image) & IMAGE_FLOAT_BIT) != 0;
    for (int32_t k = 0; k < n; k++) {
      int32_t w, h;
      std::vector<float> texels = LevelTexels(map, k, &w, &h);
      sizes += std::to_string(w) + " " + std::to_string(h) + "\n";
      // Written before the level 1 check skips the other levels, because the script needs the
      // texels of each level from 1 upwards.
      WriteWholeFile(dir.Path((std::string(c.name) + "_" + std::to_string(k) + ".f32").c_str()),
                     std::string((const char *)texels.data(), texels.size() * 4));
      if (k != 1)
        continue;
      // Level 1 is the full image resampled (Gaussian) into the level's size.
      Image expect = ImageCreate(isFloat ? IMAGE_RGBAFP : IMAGE_RGBA, w, h);
      // The resampler writes into an image of the source's own kind, byte or float, before the
      // conversion to floats below. A byte map's level 1 thus has to show the same rounding to
      // bytes.
      ImageResample(expect, c.image, IMAGE_RESAMPLE_GAUSSIAN);
      std::string want = ImageBytes(expect, IMAGE_RGBAFP);
      // Compared as raw bytes, so there is no tolerance: the map must get the same bits as a
      // direct call of the resampler.
      EXPECT_EQ(std::string((const char *)texels.data(), texels.size() * 4), want);
      XObjectRelease(expect);
    }
    // Level 0 is the image itself.
    std::vector<float> first = LevelTexels(map, 0, nullptr, nullptr);
    EXPECT_EQ(std::string((const char *)first.data(), first.size() * 4),
              ImageBytes(c.image, IMAGE_RGBAFP));
    // The script takes the line number as the level number, so the sizes must stay in level order.
    WriteWholeFile(dir.Path((std::string(c.name) + ".txt").c_str()), sizes);
    list += std::string(c.name) + " " + (isFloat ? "1" : "0") + "\n";
    // Levels 0 and 1 are not box reductions, so a map of n levels adds n - 2 checks.
    levels += n - 2;
    MIPmapDestroy(map);
  }
  std::istringstream out(RunPython(dir.path(), kReductions, list));
  std::string name;
  int k, checked = 0;
  double diff;
  while (out >> name >> k >> diff) {
    // Exact equality works because the script adds in float32 and in a fixed order. Float addition
    // depends on the order, so a build that summed the four texels otherwise could differ in the
    // last bit.
    EXPECT_EQ(diff, 0.0) << name << " level " << k;
    checked++;
  }
  // Without this count a script that printed nothing would pass, as the loop above would simply
  // not run.
  EXPECT_EQ(checked, levels);
  // The 37 x 23, 53 x 40 and 1 x 37 images have seven levels and give five checks each. The 29 x 1
  // and 20 x 12 images have six levels and give four.
  EXPECT_EQ(levels, 5 + 5 + 5 + 4 + 4);
  for (const Case &c : cases)
    XObjectRelease(c.image);
}

// ---- Samples against the reference ----------------------------------------------------------------

struct Request {
  // A request holds the same sample twice: as text for the oracle and as arguments for the
  // library. The map pointer is borrowed, so the map has to outlive the comparison.
  MIPmap *map;
  std::string line;
  int kind;
  double a, b, c, d;
};

// Kind 1 is a sample with one width in c, and d is not used. Kind 2 passes c and d as the widths
// along u and v.
std::vector<float> Run(const Request &r) {
  std::vector<float> out(4);
  if (r.kind == 1)
    MIPmapSample(r.map, r.a, r.b, r.c, out.data());
  else
    MIPmapSample2(r.map, r.a, r.b, r.c, r.d, out.data());
  return out;
}

// Each channel within tolerance, relative to the expected value where that exceeds 1 (a
// premultiplied cubic of small alpha divides by it).
void Compare(const ScratchDir &dir, const std::vector<Request> &requests, double tolerance) {
  std::string text;
  for (const Request &r : requests)
    text += r.line + "\n";
  // All requests go to the oracle in one go, so Python starts once for the whole list.
  std::vector<std::vector<double>> expect = Reference(dir, text);
  ASSERT_EQ(expect.size(), requests.size());
  double worst = 0;
  for (size_t i = 0; i < requests.size(); i++) {
    std::vector<float> got = Run(requests[i]);
    for (int c = 0; c < 4; c++) {
      // An expected 0.2 may be off by the tolerance itself, while an expected 50 may be off by 50
      // times as much. A NaN from the library fails the check below, since no comparison with NaN
      // is true, but it leaves worst unchanged.
      double d = fabs(got[c] - expect[i][c]) / std::max(1.0, fabs(expect[i][c]));
      worst = std::max(worst, d);
      EXPECT_LE(d, tolerance) << requests[i].line << " channel " << c << " got " << got[c]
                              << " expected " << expect[i][c];
    }
  }
  ::testing::Test::RecordProperty("largest_difference", std::to_string(worst));
}

std::string Number(double v) {
  std::ostringstream s;
  // Seventeen significant digits bring a double back exactly, so the oracle samples at the very
  // position the library is given.
  s.precision(17);
  s << v;
  return s.str();
}

TEST(MIPSampling, EveryFilterAndWrapModeMatchesTheReference) {
  ScratchDir dir("mipsample");
  Image images[] = {RandomFloatImage(IMAGE_RGBAFP, 13, 9, 11, 0.5f),
                    RandomFloatImage(IMAGE_RGBFP, 11, 7, 12, 0.0f),
                    RandomByteImage(IMAGE_RGBA, 10, 6, 13)};
  std::mt19937 rng(99);
  // The range covers four widths of the image, so the wraps are tried beyond the first repeat on
  // both sides.
  std::uniform_real_distribution<double> position(-1.5, 2.5);
  std::vector<Request> requests;
  std::vector<MIPmap *> maps;
  int id = 0;
  for (Image image : images)
    for (int32_t filter = 0; filter < 3; filter++)
      for (int32_t wu = 0; wu < 4; wu++)
        for (int32_t wv = 0; wv < 4; wv++) {
          Settings s = {wu, wv, filter, 1.0f, 1.0f};
          MIPmap *map = MIPmapCreate(image, wu, wv, filter, 1.0f, 1.0f);
          ASSERT_NE(map, nullptr);
          // The maps stay alive until Compare has run, as the requests point to them. That makes 3
          // images x 3 filters x 16 wrap pairs = 144 maps, with 24 samples each.
          maps.push_back(map);
          std::string name = std::to_string(id++);
          DumpMap(dir, name, map, image, s);
          for (int k = 0; k < 24; k++) {
            double u = position(rng), v = position(rng);
            requests.push_back({map, "1 " + name + " " + Number(u) + " " + Number(v) + " 0", 1,
                                u, v, 0, 0});
          }
        }
  Compare(dir, requests, 1e-6);
  for (MIPmap *map : maps)
    MIPmapDestroy(map);
  for (Image image : images)
    XObjectRelease(image);
}

TEST(MIPSampling, LevelBlendsAndElongatedFootprintsMatchTheReference) {
  ScratchDir dir("mipblend");
  Image image = RandomFloatImage(IMAGE_RGBAFP, 64, 48, 21, 0.25f);
  Image rgb = RandomFloatImage(IMAGE_RGBFP, 40, 64, 22, 0.0f);
  struct Case {
    Image image;
    Settings s;
  } cases[] = {{image, {1, 3, 1, 1.0f, 1.0f}}, {image, {0, 0, 1, 2.0f, 1.5f}},
               {rgb, {2, 1, 2, 1.0f, 0.5f}}};
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> position(-0.5, 1.5), width(0.0, 1.0), thin(0.0, 0.05);
  std::vector<Request> requests;
  std::vector<MIPmap *> maps;
  int id = 0;
  for (const Case &c : cases) {
    MIPmap *map = MIPmapCreate(c.image, c.s.wrapU, c.s.wrapV, c.s.filter, c.s.filterScale,
                               c.s.minWidth);
    maps.push_back(map);
    std::string name = std::to_string(id++);
    DumpMap(dir, name, map, c.image, c.s);
    for (int k = 0; k < 60; k++) {
      double u = position(rng), v = position(rng);
      // One request in three spreads its width over [0, 1). The others stay below 0.2 and crowd
      // towards 0, which gives the finer levels their share of the samples.
      double w = k % 3 == 0 ? width(rng) : width(rng) * width(rng) * 0.2;
      requests.push_back({map, "1 " + name + " " + Number(u) + " " + Number(v) + " " + Number(w),
                          1, u, v, w, 0});
      // Odd k stretches the second width up to 0.4 against at most 0.05 for the first, giving long
      // footprints. Even k draws both from the same thin range.
      double du = thin(rng), dv = k % 2 ? thin(rng) * 8 : thin(rng);
      requests.push_back({map,
                          "2 " + name + " " + Number(u) + " " + Number(v) + " " + Number(du) +
                              " " + Number(dv),
                          2, u, v, du, dv});
    }
  }
  Compare(dir, requests, 1e-6);
  // Equal widths, and a ratio of 1.05, sample as MIPmapSample does.
  MIPmap *map = maps[0];
  float a[4], b[4];
  MIPmapSample2(map, 0.3, 0.6, 0.02, 0.02, a);
  MIPmapSample(map, 0.3, 0.6, 0.02, b);
  EXPECT_EQ(0, memcmp(a, b, sizeof a));
  // Here the nearly round footprint must match a plain sample of the larger width, 0.021, bit for
  // bit.
  MIPmapSample2(map, 0.3, 0.6, 0.021, 0.02, a);
  MIPmapSample(map, 0.3, 0.6, 0.021, b);
  EXPECT_EQ(0, memcmp(a, b, sizeof a));
  MIPmapSample2(nullptr, 0.3, 0.6, 0.02, 0.02, a);  // nothing
  for (MIPmap *m : maps)
    MIPmapDestroy(m);
  XObjectRelease(image);
  XObjectRelease(rgb);
}

TEST(MIPSampling, WrapsAtTheEdges) {
  // Four pixels whose red is their index (blue 1 marks a pixel read).
  std::string bytes;
  for (int i = 0; i < 4; i++) {
    float px[3] = {(float)i, 0.0f, 1.0f};
    bytes.append((const char *)px, 12);
  }
  Image row = MakeImage(IMAGE_RGBFP, 4, 1, bytes);
  struct Case {
    int32_t wrap;
    double u;
    // The expected reds follow from floor(4u). Wrap 1 takes it modulo 4, so -1 gives 3. Wrap 2
    // mirrors with the end pixel repeated, so 4 gives 3, 8 gives 0 and -1 gives 0. Wrap 3 clamps,
    // so -3 gives 0 and 9 gives 3.
    float red;
  } cases[] = {{1, -0.25, 3}, {1, 0.75, 3}, {2, 1.0, 3}, {2, 2.0, 0}, {2, -0.25, 0},
               {3, -0.75, 0}, {3, 2.25, 3}, {3, 0.5, 2}};
  for (const Case &c : cases) {
    MIPmap *map = MIPmapCreate(row, c.wrap, 1, MIP_FILTER_NEAREST, 1.0f, 1.0f);
    EXPECT_EQ(Sample(map, c.u, 0.5, 0)[0], c.red) << "wrap " << c.wrap << " u " << c.u;
    MIPmapDestroy(map);
  }
  // Wrap none: half a pixel outside blends with transparent black by alpha,
  // which gives the edge pixel; all four taps outside give zeros.
  std::string rgba;
  for (int i = 0; i < 4; i++) {
    float px[4] = {0.2f * (i + 1), 0.5f, 0.25f, 0.8f};
    rgba.append((const char *)px, 16);
  }
  Image edge = MakeImage(IMAGE_RGBAFP, 4, 1, rgba);
  // Wrap 3 along v holds the single row, so only u can lead outside the image.
  MIPmap *none = MIPmapCreate(edge, 0, 3, MIP_FILTER_LINEAR, 1.0f, 1.0f);
  // Pixel centres lie at half positions, so u = 0 falls midway between pixel 0 and the one
  // outside. A plain average would halve red to 0.1 and alpha to 0.4.
  std::vector<float> at = Sample(none, 0.0, 0.5, 0);
  EXPECT_NEAR(at[0], 0.2f, 1e-4);
  EXPECT_NEAR(at[3], 0.8f, 1e-4);
  EXPECT_EQ(Sample(none, -1.0, 0.5, 0), std::vector<float>(4, 0.0f));
  // A NaN position gives zeros even along v, where the wrap would hold any ordinary position
  // inside.
  EXPECT_EQ(Sample(none, 0.5, std::nan(""), 0), std::vector<float>(4, 0.0f));
  MIPmapDestroy(none);
  // The premultiplied cubic of pixels all (1, 0, 0, a) gives red 1.
  std::string red;
  for (int i = 0; i < 16; i++) {
    // Alpha runs from 0.1 to 0.85, so the pixels carry very different weights.
    float px[4] = {1.0f, 0.0f, 0.0f, 0.1f + 0.05f * i};
    red.append((const char *)px, 16);
  }
  Image reds = MakeImage(IMAGE_RGBAFP, 4, 4, red);
  MIPmap *cubic = MIPmapCreate(reds, 1, 1, MIP_FILTER_CUBIC, 1.0f, 1.0f);
  // With red 1, the premultiplied red of each pixel equals its alpha. Both sums then run over the
  // same numbers and their quotient is exactly 1, which is why no tolerance is needed.
  for (double u : {0.1, 0.37, 0.8})
    EXPECT_EQ(Sample(cubic, u, 1.0 - u, 0)[0], 1.0f) << u;
  MIPmapDestroy(cubic);
  XObjectRelease(reds);
  XObjectRelease(edge);
  XObjectRelease(row);
}

// The sample is the colour within 1e-4 (alpha-weighted blends add 0.00001 to their weights).
void ExpectColour(const std::vector<float> &got, std::vector<float> want) {
  for (int c = 0; c < 4; c++)
    EXPECT_NEAR(got[c], want[c], 1e-4) << "channel " << c;
}

// ---- Sharing, stacks and levels of the source ------------------------------------------------------

TEST(MIPMaps, SameSourceAndSettingsShareOneMap) {
  Image image = RandomByteImage(IMAGE_RGBA, 8, 8, 31);
  DbCapture capture(0);
  // The creation and destruction of maps can be seen here only through these debug messages. The
  // topic is switched off again at the end of the test.
  DBselect("mip", DB_ON);
  MIPmap *a = MIPmapCreate(image, 1, 2, 1, 1.0f, 1.0f);
  MIPmap *b = MIPmapCreate(image, 1, 2, 1, 1.0f, 1.0f);
  // This differs from the first map in the minimum width alone, which is enough for a map of its
  // own.
  MIPmap *c = MIPmapCreate(image, 1, 2, 1, 1.0f, 2.0f);
  MIPmap *d = MIPmapCreate(image, 1, 2, 1, NAN, 1.0f);
  MIPmap *e = MIPmapCreate(image, 1, 2, 1, NAN, 1.0f);
  // Both calls return one map with two uses, so it needs two calls of MIPmapDestroy.
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_NE(d, e);  // a NaN setting never matches
  EXPECT_EQ(MIPmapCreate(nullptr, 1, 1, 1, 1, 1), nullptr);
  EXPECT_TRUE(capture.contains("MIP create "));
  // Drops the messages so far, so that what is found below comes from the destroy calls.
  capture.clear();
  MIPmapDestroy(a);
  EXPECT_FALSE(capture.contains("MIP destroy"));
  // The first destroy gave back one use. The map still answers with the four levels of an 8 x 8
  // image: 8, 4, 2 and 1.
  EXPECT_EQ(MIPmapTestLevel(b, -1, nullptr, nullptr, nullptr), 4);  // still alive
  MIPmapDestroy(b);
  EXPECT_TRUE(capture.contains("MIP destroy"));
  MIPmapDestroy(c);
  MIPmapDestroy(d);
  MIPmapDestroy(e);
  MIPmapDestroy(nullptr);
  DBselect("mip", DB_OFF);
  XObjectRelease(image);
}

TEST(MIPMaps, AStackWithoutPixelsSamplesTransparentBlack) {
  TestStack stack;
  MIPmap *map = MIPmapCreateStack(stack.Object(), 1, 1, 2, 1.0f, 1.0f);
  ASSERT_NE(map, nullptr);
  int32_t w, h;
  ASSERT_EQ(MIPmapTestLevel(map, 0, &w, &h, nullptr), 1);
  EXPECT_EQ(w, 1);
  EXPECT_EQ(h, 1);
  for (double width : {0.0, 0.3, 5.0})
    EXPECT_EQ(Sample(map, 0.4, 0.4, width), std::vector<float>(4, 0.0f));
  EXPECT_EQ(MIPmapCreateStack(stack.Object(), 1, 1, 2, 1.0f, 1.0f), map);  // shared
  // The map was handed out twice, so it is given back twice. After that no map of this stack is
  // left to share, and the next creation has to ask the stack again.
  MIPmapDestroy(map);
  MIPmapDestroy(map);
  // A stack whose metrics path fails: the failure passes on, nothing is kept.
  stack.answer = KXe_FAILED;
  // The inner check sees the null result and the outer one the failure code, so both have to
  // arrive.
  EXPECT_EQ(Catch([&] { EXPECT_EQ(MIPmapCreateStack(stack.Object(), 1, 1, 2, 1, 1), nullptr); }),
            KXe_FAILED);
  EXPECT_EQ(MIPmapCreateStack(nullptr, 1, 1, 1, 1, 1), nullptr);
}

TEST(MIPMaps, LevelsOfTheSourceAreReadThroughItsLevelInterface) {
  TestLevels levels(20, 12, 4);  // 20x12, 10x6, 5x3, 2x1
  MIPmap *map = MIPmapCreate(levels.AsImage(), 3, 3, 1, 1.0f, 1.0f);
  ASSERT_NE(map, nullptr);
  // The source's own four levels are used as they are. A chain built from a 20 x 12 image would
  // have six, starting with 16 x 8.
  ASSERT_EQ(MIPmapTestLevel(map, -1, nullptr, nullptr, nullptr), 4);
  int32_t w, h;
  MIPmapTestLevel(map, 2, &w, &h, nullptr);
  EXPECT_EQ(w, 5);
  EXPECT_EQ(h, 3);
  float p[4];
  ASSERT_EQ(MIPmapTestTexel(map, 2, 3, 1, p), 0);
  // The test source encodes where a texel came from: red is x / 256, green y / 256 and blue the
  // level / 16. Texel (3, 1) of level 2 therefore has blue 0.125.
  EXPECT_FLOAT_EQ(p[0], 3 / 256.0f);
  EXPECT_FLOAT_EQ(p[1], 1 / 256.0f);
  EXPECT_FLOAT_EQ(p[2], 2 / 16.0f);
  // A coarse sample blends levels 1 and 2 of the source.
  std::vector<float> coarse = Sample(map, 0.5, 0.5, 0.25);
  // Blue tells the level, so a value strictly between 1/16 and 2/16 shows that two levels were
  // mixed.
  EXPECT_GT(coarse[2], 1 / 16.0f);
  EXPECT_LT(coarse[2], 2 / 16.0f);
  EXPECT_GT(levels.reads.load(), 0);
  // A read that fails gives zeros, not what the read left in the points.
  levels.fail = 1;
  EXPECT_EQ(Sample(map, 0.5, 0.5, 0.25), std::vector<float>(4, 0.0f));
  // Width 0 tests the finest level too, which is also read through the source's interface.
  EXPECT_EQ(Sample(map, 0.5, 0.5, 0.0), std::vector<float>(4, 0.0f));
  levels.fail = 0;
  MIPmapDestroy(map);
}

TEST(MIPMaps, EndingAnEditRebuildsTheCoarseLevels) {
  Image image = ImageCreate(IMAGE_RGBAFP, 32, 16);
  const float red[4] = {1, 0, 0, 1}, green[4] = {0, 1, 0, 1};
  ImageSet(image, red);
  MIPmap *map = MIPmapCreate(image, 1, 1, 1, 1.0f, 1.0f);
  int64_t built0, retired0, pending;
  // The counts run on across maps and tests, so only differences mean anything. This reading
  // follows the creation, so the five builds counted below come from sampling and not from
  // MIPmapCreate.
  MIPmapTestCounts(&built0, &retired0, &pending);
  ExpectColour(Sample(map, 0.5, 0.5, 1.0), {1, 0, 0, 1});
  ExpectColour(Sample(map, 0.5, 0.5, 0.1), {1, 0, 0, 1});
  int64_t built1, retired1;
  MIPmapTestCounts(&built1, &retired1, &pending);
  // A 32 x 16 image has the levels 16 x 8, 8 x 4, 4 x 2, 2 x 1 and 1 x 1 after the first.
  EXPECT_EQ(built1 - built0, 5);  // the five levels after the first, each once
  ImageSet(image, green);
  // Level 0 is the image itself; the built levels keep the old pixels until the edit ends.
  ExpectColour(Sample(map, 0.5, 0.5, 0.0), {0, 1, 0, 1});
  ExpectColour(Sample(map, 0.5, 0.5, 1.0), {1, 0, 0, 1});
  PostEditEnd(image);
  ExpectColour(Sample(map, 0.5, 0.5, 1.0), {0, 1, 0, 1});
  ExpectColour(Sample(map, 0.5, 0.5, 0.1), {0, 1, 0, 1});
  int64_t built2, retired2;
  MIPmapTestCounts(&built2, &retired2, &pending);
  EXPECT_EQ(built2 - built1, 5);
  EXPECT_EQ(retired2 - retired1, 5);  // the old grids ...
  EXPECT_EQ(pending, 0);              // ... freed once no sample held them
  // Other events and other images change nothing.
  Image other = ImageCreate(IMAGE_RGBA, 4, 4);
  PostEditEnd(other);
  // Levels are built when a sample needs them, so without this sample a wrongly discarded level
  // would not show in the count.
  Sample(map, 0.5, 0.5, 1.0);
  MIPmapTestCounts(&built1, nullptr, nullptr);
  EXPECT_EQ(built1, built2);
  XObjectRelease(other);
  MIPmapDestroy(map);
  XObjectRelease(image);
}

TEST(MIPMaps, AFailedBuildLeavesTheLevelToBeBuiltAgain) {
  Image image = RandomFloatImage(IMAGE_RGBAFP, 64, 64, 41, 0.5f);
  MIPmap *map = MIPmapCreate(image, 1, 1, 1, 1.0f, 1.0f);
  float want[4];
  {
    // Another wrap along u keeps this map from being shared with the one under test, whose levels
    // must still be unbuilt when the failures start. The sample lies far enough inside for the
    // wrap not to change its value.
    MIPmap *fresh = MIPmapCreate(image, 2, 1, 1, 1.0f, 1.0f);
    MIPmapSample(fresh, 0.3, 0.7, 0.2, want);
    MIPmapDestroy(fresh);
  }
  // The building of every level fails in turn; the sample gives zeros and
  // 0x80000002, and a later sample builds what is missing.
  struct Call {
    // The callback below captures nothing, so the map and the result travel through its one
    // pointer.
    MIPmap *map;
    float out[4];
  } call = {map, {}};
  int64_t allowed = 0;
  // The budget grows by one allocation a round while the map is kept, so levels finished in an
  // earlier round are not built again. The limit of 200 ends the loop if the sample never
  // succeeds.
  for (; allowed < 200; allowed++) {
    // Filled with 9 so that the zeros expected after a failure must have been written by the
    // sample itself.
    for (float &o : call.out)
      o = 9;
    FaultRun run = RunWithAllocationBudget(
        [](void *c) {
          Call *k = (Call *)c;
          MIPmapSample(k->map, 0.3, 0.7, 0.2, k->out);
        },
        &call, allowed);
    if (run.code == 0)
      break;
    EXPECT_EQ(run.code, KXe_OUTOFMEMORY);
    EXPECT_EQ(std::vector<float>(call.out, call.out + 4), std::vector<float>(4, 0.0f));
  }
  // Above 0 means that at least one round did fail. Below 200 means that the loop ended with a
  // success and not at its limit.
  EXPECT_GT(allowed, 0);
  EXPECT_LT(allowed, 200);
  float got[4];
  MIPmapSample(map, 0.3, 0.7, 0.2, got);
  // After all the failures the map must give the same bits as one whose build was never
  // interrupted, so no half-built level may have been kept.
  EXPECT_EQ(0, memcmp(got, want, sizeof got));
  MIPmapDestroy(map);
  XObjectRelease(image);
}

}  // namespace
