// The PNG loader and saver "PNG": files the saver writes read back through
// Pillow and ImageMagick with the pixels written; files Pillow writes (grey,
// grey with alpha, RGB, RGBA, palettes with and without transparency,
// interlaced) load with the pixels Pillow reads; broken and cut files are
// refused; a failed save leaves no file.
#include <brevik/image.h>
#include <brevik/xcom.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "faultinject.h"
#include "imagesupport.h"
#include "testfiles.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartImages, ImageShutdown, true);

const char kReadBack[] = R"(
import sys, subprocess
from PIL import Image
for line in sys.stdin:
    path = line.strip()
    im = Image.open(path)
    open(path + '.mode', 'w').write(im.mode + ' %d %d' % im.size)
    open(path + '.pil', 'wb').write(im.convert('RGBA').tobytes())
    out = subprocess.run(['/usr/bin/convert', path, '-depth', '8', 'rgba:-'], check=True, capture_output=True).stdout
    open(path + '.im', 'wb').write(out)
    print('ok')
)";

// RGBA bytes of the image as an 8-bit file of its channel count holds them.
std::string Rgba(Image image) {
  std::string rgba = ImageBytes(image, IMAGE_RGBA);
  if ((ImageGetFormat(image) & IMAGE_CHANNELS_MASK) != 4)
    for (size_t k = 3; k < rgba.size(); k += 4)
      rgba[k] = (char)255;
  return rgba;
}

TEST(PngSave, PixelsReadBackThroughPillowAndImageMagick) {
  ScratchDir dir("png-out");
  struct Case {
    ImagePixelFormat format;
    int32_t w, h;
    const char *mode;
  } cases[] = {{IMAGE_RGBA, 17, 5, "RGBA"}, {IMAGE_RGB, 64, 48, "RGB"}, {IMAGE_GREY, 257, 2, "L"},
               {IMAGE_RGBAFP, 9, 3, "RGBA"}, {IMAGE_RGBFP, 1, 1, "RGB"}};
  std::string list;
  std::vector<std::string> expect;
  int i = 0;
  for (const Case &c : cases) {
    Image image = MakeImage(c.format, c.w, c.h, RandomPixels(c.format, c.w * c.h, 70 + i));
    ASSERT_NE(image, nullptr);
    std::string path = dir.Path(("s" + std::to_string(i++) + ".png").c_str());
    ASSERT_EQ(ImageSave2(image, IMAGE_PNG_FORMAT, path.c_str(), nullptr), 0);
    EXPECT_TRUE(TemporariesBeside(path).empty());
    expect.push_back(Rgba(image));
    list += path + "\n";
    XObjectRelease(image);
  }
  RunPython(dir.path(), kReadBack, list);
  for (int k = 0; k < i; k++) {
    SCOPED_TRACE(k);
    std::string path = dir.Path(("s" + std::to_string(k) + ".png").c_str());
    EXPECT_EQ(ReadWholeFile(path + ".mode"), std::string(cases[k].mode) + " " +
                                                 std::to_string(cases[k].w) + " " +
                                                 std::to_string(cases[k].h));
    EXPECT_EQ(ReadWholeFile(path + ".pil"), expect[k]);
    EXPECT_EQ(ReadWholeFile(path + ".im"), expect[k]);
    Image back = ImageLoadNoCache(path.c_str(), nullptr);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(Rgba(back), expect[k]);
    XObjectRelease(back);
  }
}

const char kWriteFiles[] = R"(
import sys
from PIL import Image
import numpy as np
rng = np.random.default_rng(5)
for line in sys.stdin:
    name, mode, w, h, extra = line.split()
    w, h = int(w), int(h)
    if mode == 'P':
        im = Image.fromarray(rng.integers(0, 16, (h, w), dtype=np.uint8), 'P')
        im.putpalette(list(rng.integers(0, 256, 48)))
        if extra == 'trns':
            im.info['transparency'] = bytes(rng.integers(0, 256, 16, dtype=np.uint8))
    else:
        bands = {'L': 1, 'LA': 2, 'RGB': 3, 'RGBA': 4}[mode]
        a = rng.integers(0, 256, (h, w, bands), dtype=np.uint8)
        im = Image.fromarray(a[:, :, 0] if bands == 1 else a, mode)
    kw = {'interlace': 1} if extra == 'interlace' else {}
    if mode == 'P' and extra == 'trns':
        im.save(name, transparency=im.info['transparency'])
    else:
        im.save(name, **kw)
    im = Image.open(name)
    open(name + '.pil', 'wb').write(im.convert('RGBA').tobytes())
    print('ok')
)";

TEST(PngLoad, FilesOfPillowLoadAsPillowReadsThem) {
  ScratchDir dir("png-in");
  struct Case {
    const char *mode;
    int32_t w, h;
    const char *extra;
    ImagePixelFormat format;
  } cases[] = {{"L", 5, 3, "-", IMAGE_GREY},      {"LA", 7, 2, "-", IMAGE_RGBA},
               {"RGB", 64, 48, "-", IMAGE_RGB},   {"RGBA", 3, 9, "-", IMAGE_RGBA},
               {"P", 11, 4, "-", IMAGE_RGB},      {"P", 6, 6, "trns", IMAGE_RGBA},
               {"RGB", 33, 17, "interlace", IMAGE_RGB}};
  std::string list;
  int n = 0;
  for (const Case &c : cases)
    list += dir.Path(("f" + std::to_string(n++) + ".png").c_str()) + " " + c.mode + " " +
            std::to_string(c.w) + " " + std::to_string(c.h) + " " + c.extra + "\n";
  RunPython(dir.path(), kWriteFiles, list);
  n = 0;
  for (const Case &c : cases) {
    std::string path = dir.Path(("f" + std::to_string(n++) + ".png").c_str());
    SCOPED_TRACE(path + " " + c.mode + " " + c.extra);
    Image image = ImageLoadNoCache(path.c_str(), nullptr);
    ASSERT_NE(image, nullptr);
    int32_t w = 0, h = 0;
    ImageGetSize(image, &w, &h);
    EXPECT_EQ(w, c.w);
    EXPECT_EQ(h, c.h);
    EXPECT_EQ(ImageGetFormat(image), c.format);
    EXPECT_EQ(Rgba(image), ReadWholeFile(path + ".pil"));
    XObjectRelease(image);
  }
}

TEST(PngLoad, BrokenAndCutFilesAreRefused) {
  ScratchDir dir("png-bad");
  Image image = MakeImage(IMAGE_RGB, 40, 30, RandomPixels(IMAGE_RGB, 1200, 9));
  std::string good = dir.Path("good.png");
  ASSERT_EQ(ImageSave2(image, IMAGE_PNG_FORMAT, good.c_str(), nullptr), 0);
  XObjectRelease(image);
  std::string bytes = ReadWholeFile(good);
  ASSERT_GT(bytes.size(), 60u);
  std::string crc = bytes;
  crc[crc.size() / 2] ^= 0x55;  // inside the image data: its checksum no longer holds
  std::string header = bytes;
  header[16] = 0x7F;  // a width of more than two thousand million pixels
  for (const std::string &b : {bytes.substr(0, 7), bytes.substr(0, 40), bytes.substr(0, bytes.size() - 20),
                               crc, header, std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, 'x')}) {
    std::string path = dir.Path("bad.png");
    WriteWholeFile(path, b);
    Image loaded = ImageLoadNoCache(path.c_str(), nullptr);
    EXPECT_EQ(loaded, nullptr) << b.size();
    if (loaded)
      XObjectRelease(loaded);
  }
}

TEST(PngSave, AFailedSaveLeavesNoFile) {
  ScratchDir dir("png-fail");
  Image image = MakeImage(IMAGE_RGBA, 4, 4, RandomPixels(IMAGE_RGBA, 16, 3));
  std::string path = dir.Path("no/such.png");
  EXPECT_EQ(ImageSave2(image, IMAGE_PNG_FORMAT, path.c_str(), nullptr), KXe_FAILED);
  EXPECT_EQ(ReadWholeFile(path), "");
  XObjectRelease(image);
}

}  // namespace
