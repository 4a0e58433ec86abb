// The photometric loader "IES": luminaire files of each symmetry load as the
// image of their intensity over its mean, against scipy's linear
// interpolation of the table at every pixel's direction, with their flux
// (numpy's sum over the pixels' solid angles; the closed forms 4 pi I of a
// uniform luminaire and pi I of a cosine one) and the opening's size in
// metres; files the reader does not take are refused and load as nothing.
#include <math.h>
#include <string.h>

#include <brevik/image.h>
#include <brevik/xcom.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "faultinject.h"
#include "imagesupport.h"
#include "pyoracle.h"
#include "testfiles.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartImages, ImageShutdown, true);

// For each case, five lines: the file of the loaded image's floats, the counts and
// scale, the vertical and horizontal angles, the candela values; prints the largest difference from the table's interpolation over the
// mean and numpy's flux.
const char kOracle[] = R"(
import sys
import numpy as np
from scipy.interpolate import RegularGridInterpolator
W = H = 360
lines = sys.stdin.read().split("\n")
out = []
for i in range(0, len(lines) - 1, 5):
    image = np.fromfile(lines[i], dtype=np.float32).reshape(H, W)
    nv, nh, scale = [float(x) for x in lines[i + 1].split()]
    nv, nh = int(nv), int(nh)
    va, ha = np.array(lines[i + 2].split(), float), np.array(lines[i + 3].split(), float)
    cd = np.array(lines[i + 4].split(), float).reshape(nh, nv)
    theta = (np.arange(H) + 0.5) * 180.0 / H
    h = (np.arange(W) + 0.5) * 360.0 / W
    if nh == 1:
        fold = np.zeros_like(h)
    elif ha[0] == 90:
        fold = np.where(h < 90, 180 - h, np.where(h > 270, 540 - h, h))
    elif ha[-1] == 90:
        f = np.where(h > 180, 360 - h, h)
        fold = np.where(f > 90, 180 - f, f)
    elif ha[-1] == 180:
        fold = np.where(h > 180, 360 - h, h)
    else:
        fold = h
    T, F = np.meshgrid(theta, fold, indexing="ij")
    if nh == 1:
        I = np.interp(T, va, cd[0], left=0.0, right=0.0)
        I[(T < va[0]) | (T > va[-1])] = 0.0
    else:
        f = RegularGridInterpolator((ha, va), cd, bounds_error=False, fill_value=0.0)
        I = f(np.stack([F, T], axis=-1))
    I *= scale
    rows = np.arange(H + 1) * np.pi / H
    omega = 2 * np.pi / W * (np.cos(rows[:-1]) - np.cos(rows[1:]))
    flux = float((I.sum(axis=1) * omega).sum())
    want = I / (flux / (4 * np.pi)) if flux > 0 else I * 0
    out += [float(np.abs(image - want).max()), flux]
print(" ".join(repr(x) for x in out))
)";

std::vector<double> Range(double first, double step, int n) {
  std::vector<double> v;
  for (int k = 0; k < n; k++)
    v.push_back(first + step * k);
  return v;
}

// Each symmetry and number layout: its image against the interpolated table, its flux and size.
TEST(PhotometryLoad, EachSymmetryLoadsAsItsTableOverItsMean) {
  ScratchDir dir("photometry");
  struct Case {
    const char *name;
    Lm63Table table;
    const char *edition, *sep;
    bool tilt;
    double flux;  // a closed form (0: none)
  } cases[] = {
      // Uniform, axially symmetric, in feet: 4 pi x 100 lumens; the opening 1 x 0.5 ft.
      {"uniform", {Range(0, 45, 5), {0}, std::vector<double>(5, 100.0), 1.0, 1.0, 1, -1.0, 0.5},
       "IESNA:LM-63-1995", " ", false, 4 * M_PI * 100},
      // Cosine downwards (none upwards), multiplier 2 and ballast 0.9: about pi x 1000 x 1.8.
      {"cosine", {Range(0, 10, 10), {0}, {}, 2.0, 0.9, 2, 0.3, 0.2}, "IESNA91", ",", true,
       M_PI * 1000 * 1.8},
      // Bilateral (0 to 180), a beam leaning along the length axis; no edition line.
      {"bilateral", {Range(0, 30, 7), {0, 45, 90, 135, 180}, {}, 1.0, 1.0, 2, 0.6, 1.2}, "", " ",
       false, 0},
      // Quadrant (0 to 90) and the 90-270 half, upper hemisphere only for the latter.
      {"quadrant", {Range(0, 22.5, 9), {0, 30, 60, 90}, {}, 1.5, 1.0, 2, 0, 0},
       "IES:LM-63-2019", ",", true, 0},
      {"half", {Range(90, 15, 7), {90, 180, 270}, {}, 1.0, 1.0, 2, 0, 0}, "IESNA:LM-63-2002", " ",
       false, 0},
      // Full (0 to 360), every direction its own.
      {"full", {Range(0, 20, 10), Range(0, 60, 7), {}, 1.0, 1.0, 2, 0, 0}, "IESNA:LM-63-2002",
       " ", false, 0},
      // Intensities past a float's range (a multiplier of 1e40): their ratios to the mean are not.
      {"bright", {Range(0, 30, 7), {0, 45, 90, 135, 180}, {}, 1e40, 1.0, 2, 0, 0}, "", " ", false,
       0},
  };
  for (Case &c : cases) {
    Lm63Table &t = c.table;
    if (!t.candela.empty())
      continue;
    for (size_t h = 0; h < t.horizontal.size(); h++)
      for (double v : t.vertical) {
        const double r = v * M_PI / 180, a = t.horizontal[h] * M_PI / 180;
        t.candela.push_back(!strcmp(c.name, "cosine") ? 1000 * cos(r)
                                                      : 300 + 200 * cos(r) * cos(a) + 40 * h + v);
      }
  }
  std::string input;
  std::vector<XObject> images;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Path((std::string(c.name) + ".ies").c_str());
    WriteWholeFile(path, Lm63Text(c.table, c.edition, c.tilt, c.sep));
    Image image = ImageLoadNoCache(path.c_str(), nullptr);
    ASSERT_NE(image, nullptr);
    images.push_back(image);
    EXPECT_EQ(ImageWidth(image), PHOTOMETRY_IMAGE_WIDTH);
    EXPECT_EQ(ImageHeight(image), PHOTOMETRY_IMAGE_HEIGHT);
    EXPECT_EQ(ImageGetFormat(image), IMAGE_GREYFP);
    const std::string pixels = ImageBytes(image, IMAGE_GREYFP);
    WriteWholeFile(path + ".f32", pixels);
    input += path + ".f32\n";
    const Lm63Table &t = c.table;
    const double head[3] = {(double)t.vertical.size(), (double)t.horizontal.size(),
                            t.multiplier * t.ballast};
    AppendNumbers(&input, head, 3);
    AppendNumbers(&input, t.vertical.data(), t.vertical.size());
    AppendNumbers(&input, t.horizontal.data(), t.horizontal.size());
    AppendNumbers(&input, t.candela.data(), t.candela.size());
    // The opening in metres, across and along the length axis.
    const double unit = t.units == 1 ? 0.3048 : 1.0;
    double w = -1, l = -1;
    EXPECT_GE(ImageFindAttribute(image, "Luminaire.Width", "float", &w), 0);
    EXPECT_GE(ImageFindAttribute(image, "Luminaire.Height", "float", &l), 0);
    EXPECT_NEAR(w, fabs(t.width) * unit, 1e-12);
    EXPECT_NEAR(l, fabs(t.length) * unit, 1e-12);
  }
  const std::vector<double> want = RunPythonOracle(kOracle, input);
  ASSERT_EQ(want.size(), 2 * images.size());
  for (size_t i = 0; i < images.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_LT(want[2 * i], 2e-5);  // single-precision pixels
    double lumens = -1;
    EXPECT_GE(ImageFindAttribute(images[i], "LightMap.Lumens", "float", &lumens), 0);
    EXPECT_NEAR(lumens, want[2 * i + 1], 1e-9 * want[2 * i + 1]);
    if (cases[i].flux > 0) {
      EXPECT_NEAR(lumens, cases[i].flux, 5e-3 * cases[i].flux);
    }
    XObjectRelease(images[i]);
  }
}

// Files the reader does not take load as nothing; a dark luminaire loads black with no flux.
TEST(PhotometryLoad, FilesItDoesNotTakeAreRefused) {
  ScratchDir dir("photometry-bad");
  const Lm63Table good = {Range(0, 45, 5), {0}, std::vector<double>(5, 10.0), 1, 1, 2, 0, 0};
  const std::string text = Lm63Text(good);
  auto replace = [&](const std::string &from, const std::string &to) {
    std::string t = text;
    const size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? t : t.replace(at, from.size(), to);
  };
  Lm63Table descending = good, negative = good, oneAngle = good, badHalf = good, huge = good,
            faint = good;
  huge.multiplier = 1e300;  // 1e301 cd at the most
  faint.multiplier = 1e-305;
  descending.vertical = {0, 45, 90, 80, 180};
  negative.candela[2] = -1;
  oneAngle.vertical = {0};
  oneAngle.candela = {10};
  badHalf.horizontal = {0, 90, 270};
  badHalf.candela.resize(15, 10.0);
  struct Case {
    const char *name;
    std::string text;
  } cases[] = {
      {"type B", replace("5 1 1 2", "5 1 2 2")},
      {"units 3", replace("5 1 1 2", "5 1 1 3")},
      {"no tilt line", replace("TILT=NONE", "TILT NONE")},
      {"a word among the numbers", replace("0 45 90", "0 45 9O")},
      {"cut short", text.substr(0, text.size() - 8)},
      {"angles out of order", Lm63Text(descending)},
      {"a negative candela value", Lm63Text(negative)},
      {"one vertical angle", Lm63Text(oneAngle)},
      {"horizontal 0 to 270", Lm63Text(badHalf)},
      {"an intensity above 1e300 cd", Lm63Text(huge)},
      {"a highest intensity below 1e-300 cd", Lm63Text(faint)},
      {"more values than the file holds", replace("5 1 1 2", "10000 10000 1 2")},
      {"binary", std::string("IESNA\0TILT=NONE\n", 16)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Path("bad.ies");
    WriteWholeFile(path, c.text);
    EXPECT_EQ(ImageLoadNoCache(path.c_str(), nullptr), nullptr);
  }
  Lm63Table dark = good;
  dark.candela.assign(5, 0.0);
  const std::string path = dir.Path("dark.ies");
  WriteWholeFile(path, Lm63Text(dark));
  Image image = ImageLoadNoCache(path.c_str(), nullptr);
  ASSERT_NE(image, nullptr);
  double lumens = -1;
  EXPECT_GE(ImageFindAttribute(image, "LightMap.Lumens", "float", &lumens), 0);
  EXPECT_EQ(lumens, 0.0);
  const std::string pixels = ImageBytes(image, IMAGE_GREYFP);
  EXPECT_EQ(pixels, std::string(pixels.size(), '\0'));
  XObjectRelease(image);
}

}  // namespace
