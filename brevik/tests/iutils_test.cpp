// Image utilities: the counted start, compositing against Pillow's
// alpha_composite, antialiased lines (the end points, the blended pairs,
// lines longer than 32767 pixels), and fractional reads against scipy's
// map_coordinates.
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

// Returns the pixel as a vector so that EXPECT_EQ can compare and print all four channels at once.
// A failed read is reported here with its position, and the zeroed buffer keeps the returned value
// defined.
std::vector<uint8_t> Pixel(Image image, int32_t x, int32_t y) {
  uint8_t p[4] = {0, 0, 0, 0};
  EXPECT_EQ(ImageGetPixel(image, (uint32_t)x, (uint32_t)y, IMAGE_RGBA, p), 0) << x << "," << y;
  return std::vector<uint8_t>(p, p + 4);
}

// Makes an image of one colour, which the caller releases with XObjectRelease. The bytes are added
// as a list of four chars, so a zero channel counts as data and doesn't end the string.
Image Filled(int32_t w, int32_t h, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  std::string bytes;
  for (int32_t i = 0; i < w * h; i++)
    bytes += std::string{(char)r, (char)g, (char)b, (char)a};
  return MakeImage(IMAGE_RGBA, w, h, bytes);
}

// The environment has already started the utilities, so these two starts are nested ones. Each
// needs its own shutdown: one too many would stop the utilities for the tests that follow.
TEST(IUtilStart, StartsAreCounted) {
  EXPECT_EQ(IUtilStartup(), 1);
  EXPECT_EQ(IUtilStartup(), 1);
  IUtilShutdown();
  IUtilShutdown();
  // Still started by the environment: maps work.
  Image image = Filled(4, 4, 1, 2, 3, 4);
  MIPmap *map = MIPmapCreate(image, 1, 1, 1, 1, 1);
  EXPECT_NE(map, nullptr);
  MIPmapDestroy(map);
  XObjectRelease(image);
  // Nothing is compared here; the two calls only have to return.
  IUtilBlend();
  IUtilConvolution();
}

// ---- Compositing -----------------------------------------------------------------------------

// Reads "dst src ox oy out" lines: Pillow's alpha_composite of src over dst at (ox, oy).
const char kOver[] = R"(
import sys
from PIL import Image
for line in sys.stdin:
    d, s, ox, oy, out, dw, dh, sw, sh = line.split()
    dst = Image.frombytes('RGBA', (int(dw), int(dh)), open(d, 'rb').read())
    src = Image.frombytes('RGBA', (int(sw), int(sh)), open(s, 'rb').read())
    dst.alpha_composite(src, dest=(int(ox), int(oy)))
    open(out, 'wb').write(dst.tobytes())
    print('ok')
)";

// Works in two passes: the first writes raw pixels for each case and collects one line per case,
// then a single Python run composes them, and the second pass rebuilds the same images from the
// kept bytes and compares.
TEST(ImageComposite, OverAsPillowComposesIt) {
  ScratchDir dir("composite");
  struct Case {
    // The cases are a source wholly inside, one that covers the destination exactly, and one that
    // hangs over: 4x8 at (7, 1) in 10x6 loses one column (7 + 4 = 11) and three rows (1 + 8 = 9).
    int32_t dw, dh, sw, sh, ox, oy;
  } cases[] = {{16, 12, 7, 5, 3, 4}, {9, 9, 9, 9, 0, 0}, {10, 6, 4, 8, 7, 1}};
  std::string list;
  std::vector<std::string> dsts, srcs;
  int i = 0;
  for (const Case &c : cases) {
    std::string d = RandomPixels(IMAGE_RGBA, (uint32_t)(c.dw * c.dh), 10 + i);
    std::string s = RandomPixels(IMAGE_RGBA, (uint32_t)(c.sw * c.sh), 20 + i);
    dsts.push_back(d);
    srcs.push_back(s);
    std::string n = std::to_string(i++);
    WriteWholeFile(dir.Path(("d" + n).c_str()), d);
    WriteWholeFile(dir.Path(("s" + n).c_str()), s);
    std::ostringstream l;
    // The field order must match the split() in kOver. The file names are relative, so they open
    // only when the script runs in the scratch directory.
    l << "d" << n << " s" << n << " " << c.ox << " " << c.oy << " o" << n << " " << c.dw << " "
      << c.dh << " " << c.sw << " " << c.sh << "\n";
    list += l.str();
  }
  RunPython(dir.path(), kOver, list);
  i = 0;
  for (const Case &c : cases) {
    std::string n = std::to_string(i);
    Image dst = MakeImage(IMAGE_RGBA, c.dw, c.dh, dsts[i]);
    Image src = MakeImage(IMAGE_RGBA, c.sw, c.sh, srcs[i]);
    // With ox = 3 the offset is 3.9, which must land on column 3 as in Pillow's integer dest;
    // rounding would shift the image to column 4.
    const float at[2] = {(float)c.ox + 0.9f, (float)c.oy + 0.3f};  // truncated
    ASSERT_EQ(ImageComposite(dst, src, at), 0);
    std::string got = ImageBytes(dst, IMAGE_RGBA);
    std::string want = ReadWholeFile(dir.Path(("o" + n).c_str()));
    // Equal sizes are asserted first because the loop below indexes both strings by the length of
    // got.
    ASSERT_EQ(got.size(), want.size());
    int worst = 0;
    for (size_t k = 0; k < got.size(); k++)
      worst = std::max(worst, abs((int)(uint8_t)got[k] - (int)(uint8_t)want[k]));
    // Allows two levels per channel for different rounding in the two blends. The bytes pass
    // through uint8_t first, since a signed char would turn 200 into -56.
    EXPECT_LE(worst, 2) << "case " << n;
    XObjectRelease(dst);
    XObjectRelease(src);
    i++;
  }
}

TEST(ImageComposite, OpaqueCopiesTransparentLeavesAndOutsideChangesNothing) {
  // The destination has colour but zero alpha, so a clear source over it gives a result alpha of
  // 0. The colour 10, 20, 30 must survive even then.
  Image dst = Filled(6, 4, 10, 20, 30, 0);
  Image opaque = Filled(2, 2, 200, 100, 50, 255);
  Image clear = Filled(2, 2, 200, 100, 50, 0);
  const float at[2] = {1, 1};
  EXPECT_EQ(ImageComposite(dst, clear, at), 0);
  EXPECT_EQ(Pixel(dst, 1, 1), (std::vector<uint8_t>{10, 20, 30, 0}));
  EXPECT_EQ(ImageComposite(dst, opaque, at), 0);
  // The 2x2 source at (1, 1) covers columns and rows 1 to 2, so (2, 2) is its last pixel and (3,
  // 2) the first one beyond it.
  EXPECT_EQ(Pixel(dst, 2, 2), (std::vector<uint8_t>{200, 100, 50, 255}));
  EXPECT_EQ(Pixel(dst, 3, 2), (std::vector<uint8_t>{10, 20, 30, 0}));
  std::string before = ImageBytes(dst, IMAGE_RGBA);
  // The offsets just miss: -2.5 truncates to -2, so a source two pixels wide ends at column -1,
  // while 6 and 4 are the width and height. The last two don't fit in 32-bit integers, so they
  // must be handled before any conversion. Missing the image is a success, not an error.
  for (const auto &p : std::vector<std::pair<float, float>>{
           {-2.5f, 0}, {0, -2.5f}, {6, 0}, {0, 4}, {-3e9f, 1}, {1, 1e30f}}) {
    const float far[2] = {p.first, p.second};
    EXPECT_EQ(ImageComposite(dst, opaque, far), 0) << p.first << "," << p.second;
  }
  EXPECT_EQ(ImageBytes(dst, IMAGE_RGBA), before);
  // Partly outside on the left: only the columns inside change.
  const float left[2] = {-1, 2};
  // The source covers columns -1 and 0 of rows 2 and 3, so its right column lands in column 0 and
  // column 1 stays as it was.
  EXPECT_EQ(ImageComposite(dst, opaque, left), 0);
  EXPECT_EQ(Pixel(dst, 0, 3), (std::vector<uint8_t>{200, 100, 50, 255}));
  EXPECT_EQ(Pixel(dst, 1, 3), (std::vector<uint8_t>{10, 20, 30, 0}));
  const float nan[2] = {NAN, 0};
  EXPECT_EQ(ImageComposite(dst, opaque, nan), KXe_BADARG);
  EXPECT_EQ(ImageComposite(dst, nullptr, at), KXe_BADARG);
  // A destination without the writable image interface is refused.
  Image indexed = ImageIndexCreate(4, IMAGE_RGBA, 4, 4);
  EXPECT_EQ(ImageComposite(indexed, opaque, at), KXe_NOINTERFACE);
  XObjectRelease(indexed);
  XObjectRelease(dst);
  XObjectRelease(opaque);
  XObjectRelease(clear);
}

// ---- Lines -------------------------------------------------------------------------------------

const float kWhite[4] = {1, 1, 1, 1};

// Covers a level line, a sloping line in both directions, a steep line with a half-transparent
// colour, and then bad and far-off coordinates.
TEST(ImageDrawLine, EndPointsFullAndPairsBlendedBetween) {
  Image image = Filled(6, 4, 0, 0, 0, 255);
  const float a[2] = {0, 0}, b[2] = {5, 0};
  ASSERT_EQ(ImageDrawLine(image, a, b, kWhite), 0);
  for (int32_t x = 0; x < 6; x++)
    EXPECT_EQ(Pixel(image, x, 0), (std::vector<uint8_t>{255, 255, 255, 255})) << x;
  XObjectRelease(image);

  // (0, 0) to (4, 2): per column the intensities 255 - w and w of the 16-bit
  // accumulator, each (v + (v >> 8)) >> 8 of colour x intensity (which gives
  // 254 for 255 x 255).
  for (int swapped = 0; swapped < 2; swapped++) {
    image = Filled(6, 4, 0, 0, 0, 255);
    // The end point (4.7, 2.2) is truncated to (4, 2), where the table below has its last full
    // pixel.
    const float p[2] = {0, 0}, q[2] = {4.7f, 2.2f};
    // Both directions are held to the same table, so the result mustn't depend on which end comes
    // first.
    ASSERT_EQ(swapped ? ImageDrawLine(image, q, p, kWhite) : ImageDrawLine(image, p, q, kWhite), 0);
    // The slope 2/4 steps the accumulator by 32768. In column 1, w is 128: row 0 gets intensity
    // 127, 127 x 255 = 32385, (32385 + 126) >> 8 = 126, and row 1 gets 127. In column 2 the
    // accumulator wraps to 0 and the line moves to row 1 with 254. The end points are 255 because
    // they are stored without blending.
    int expect[4][6] = {{255, 126, 0, 0, 0, 0}, {0, 127, 254, 126, 0, 0}, {0, 0, 0, 127, 255, 0},
                        {0, 0, 0, 0, 0, 0}};
    for (int32_t y = 0; y < 4; y++)
      for (int32_t x = 0; x < 6; x++) {
        std::vector<uint8_t> px = Pixel(image, x, y);
        EXPECT_EQ(px[0], expect[y][x]) << x << "," << y << " swapped " << swapped;
        EXPECT_EQ(px[3], 255);
      }
    XObjectRelease(image);
  }
  // Mostly vertical, right to left; the blend keeps the pixel's alpha.
  image = Filled(4, 7, 100, 0, 0, 77);
  const float top[2] = {3, 0}, bottom[2] = {0, 6};
  const float blue[4] = {0, 0, 1, 0.5f};
  ASSERT_EQ(ImageDrawLine(image, top, bottom, blue), 0);
  // End points replace the whole pixel, alpha included: 0.5 x 255 = 127.5 is stored as 127 in
  // place of 77.
  EXPECT_EQ(Pixel(image, 3, 0), (std::vector<uint8_t>{0, 0, 255, 127}));
  EXPECT_EQ(Pixel(image, 0, 6), (std::vector<uint8_t>{0, 0, 255, 127}));
  // Row 1 (w = 128): (3, 1) weighs 127, (2, 1) 128; (3, 2) wraps to x 2.
  EXPECT_EQ(Pixel(image, 3, 1), (std::vector<uint8_t>{50, 0, 126, 77}));
  // The old red is weighed by 255 - 128 = 127: 100 x 127 = 12700, (12700 + 49) >> 8 = 49. Blue
  // reaches 127, so the colour's own alpha of 0.5 doesn't weaken the blend.
  EXPECT_EQ(Pixel(image, 2, 1), (std::vector<uint8_t>{49, 0, 127, 77}));
  EXPECT_EQ(Pixel(image, 2, 2), (std::vector<uint8_t>{0, 0, 254, 77}));
  XObjectRelease(image);
  // Bad arguments.
  const float nan[2] = {NAN, 0};
  EXPECT_EQ(ImageDrawLine(nullptr, a, b, kWhite), KXe_BADARG);
  // The image is assigned inside the call and stays in use below, where its zero pixels would show
  // any white written by mistake.
  EXPECT_EQ(ImageDrawLine(image = Filled(2, 2, 0, 0, 0, 0), nan, b, kWhite), KXe_BADARG);
  // Far outside: nothing inside changes, and the call ends.
  std::string before = ImageBytes(image, IMAGE_RGBA);
  // The x doesn't fit in a 32-bit integer, and both rows lie far below the two-row image.
  const float far0[2] = {-1e20f, 5000}, far1[2] = {-1e20f, 9000};
  EXPECT_EQ(ImageDrawLine(image, far0, far1, kWhite), 0);
  EXPECT_EQ(ImageBytes(image, IMAGE_RGBA), before);
  XObjectRelease(image);
}

// A length of 39999 would read as -25537 in a signed 16-bit value and reverse the line, hence
// images of 40000 pixels in both directions.
TEST(ImageDrawLine, LinesLongerThan32767PixelsKeepTheirDirection) {
  Image wide = Filled(40000, 2, 0, 0, 0, 255);
  const float a[2] = {0, 0}, b[2] = {39999, 1};
  ASSERT_EQ(ImageDrawLine(wide, a, b, kWhite), 0);
  EXPECT_EQ(Pixel(wide, 39999, 1)[0], 255);
  // The accumulator steps by 65536 / 39999 = 1 a column: row 0 keeps almost all of it.
  EXPECT_EQ(Pixel(wide, 20000, 0)[0], 176);  // intensity 255 - 78
  // At column 20000 the accumulator is 20000 and w = 20000 >> 8 = 78, which gives (78 x 255 + 77)
  // >> 8 = 77. By column 39998 it still hasn't wrapped, so row 1 is full only at the end point.
  EXPECT_EQ(Pixel(wide, 20000, 1)[0], 77);
  XObjectRelease(wide);
  Image tall = Filled(1, 40000, 0, 0, 0, 255);
  const float c[2] = {0, 0}, d[2] = {0, 39999};
  ASSERT_EQ(ImageDrawLine(tall, c, d, kWhite), 0);
  // The rows lie on both sides of the 16-bit limit, and 39998 is the last one before the end
  // point. A straight vertical line keeps full intensity, as the level one does.
  for (int32_t y : {1, 20000, 32767, 32768, 39998})
    EXPECT_EQ(Pixel(tall, 0, y)[0], 255) << y;
  XObjectRelease(tall);
}

// ---- Fractional reads ------------------------------------------------------------------------------

// Reads "file w h" and then "u v" lines: scipy's bilinear map_coordinates at
// (v h, u w), pixel i at coordinate i.
const char kBilinear[] = R"(
import sys
import numpy as np
from scipy import ndimage
name, w, h = sys.stdin.readline().split()
w, h = int(w), int(h)
img = np.fromfile(name, dtype=np.float32).astype(np.float64).reshape(h, w, 4)
for line in sys.stdin:
    u, v = map(float, line.split())
    out = [ndimage.map_coordinates(img[:, :, c], [[v * h], [u * w]], order=1)[0] for c in range(4)]
    print(' '.join('%.12g' % x for x in out))
)";

TEST(ImageGetPixelBlend, BilinearAsScipyWithTheLastColumnUnblended) {
  ScratchDir dir("pixelblend");
  const int32_t w = 7, h = 5;
  std::string bytes = RandomPixels(IMAGE_RGBAFP, (uint32_t)(w * h), 3);
  WriteWholeFile(dir.Path("img"), bytes);
  Image image = MakeImage(IMAGE_RGBAFP, w, h, bytes);
  std::mt19937 rng(5);
  // Keeps u x w below 6 and v x h below 4, so each random point has a right and a lower neighbour
  // to blend with. The edges are tested separately below.
  std::uniform_real_distribution<float> du(0.0f, (w - 1.0f) / w - 1e-4f),
      dv(0.0f, (h - 1.0f) / h - 1e-4f);
  std::vector<std::pair<float, float>> at;
  std::string input = "img " + std::to_string(w) + " " + std::to_string(h) + "\n";
  for (int k = 0; k < 40; k++) {
    at.push_back({du(rng), dv(rng)});
    std::ostringstream l;
    // Nine significant digits are enough to identify a float, so scipy samples at the same place.
    l.precision(9);
    l << at.back().first << " " << at.back().second << "\n";
    input += l.str();
  }
  // The script prints four channel values per point in input order, so the loops below must read
  // them in that same order.
  std::istringstream out(RunPython(dir.path(), kBilinear, input));
  for (const auto &p : at) {
    float got[4];
    ImageGetPixelBlend(image, p.first, p.second, w, h, got);
    for (int c = 0; c < 4; c++) {
      double want;
      out >> want;
      EXPECT_NEAR(got[c], want, 1e-5) << p.first << "," << p.second;
    }
  }
  // u = 1 (and beyond, and NaN as 0): the pixel of the last column itself.
  float px[4], got[4];
  ASSERT_EQ(ImageGetPixel(image, w - 1, 2, IMAGE_RGBAFP, px), 0);
  // v x h is 2.5, halfway between rows 2 and 3, yet the result must equal pixel (6, 2) bit for
  // bit: in the last column the rows aren't blended either.
  ImageGetPixelBlend(image, 1.0f, 2.5f / h, w, h, got);
  EXPECT_EQ(0, memcmp(px, got, sizeof px));
  ImageGetPixelBlend(image, 7.0f, 2.5f / h, w, h, got);
  EXPECT_EQ(0, memcmp(px, got, sizeof px));
  ASSERT_EQ(ImageGetPixel(image, 0, 0, IMAGE_RGBAFP, px), 0);
  // NaN for u and a negative v both act as 0, which gives the first pixel exactly.
  ImageGetPixelBlend(image, NAN, -3.0f, w, h, got);
  EXPECT_EQ(0, memcmp(px, got, sizeof px));
  // A size larger than the image reads missing pixels as zeros.
  ImageGetPixelBlend(image, 0.99f, 0.99f, w * 4, h * 4, got);
  // The scaled position is about (27.7, 19.8), far outside the 7x5 image, so the pixels it blends
  // are all missing.
  EXPECT_EQ(std::vector<float>(got, got + 4), std::vector<float>(4, 0.0f));
  XObjectRelease(image);
}

}  // namespace
