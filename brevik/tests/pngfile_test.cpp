// The PNG loader and saver "PNG": files the saver writes read back through
// Pillow and ImageMagick with the pixels written; files Pillow writes (grey,
// grey with alpha, RGB, RGBA, palettes with and without transparency,
// interlaced) load with the pixels Pillow reads; 16-bit files load with each sample
// reduced to the nearest byte of the same fraction; broken and cut files are
// refused, a chunk ahead of the image data that claims more bytes than the
// file has without costing memory; a failed save leaves no file.  Text chunks: the saver's iTXt
// chunks read back through Pillow and pass pngcheck; the tEXt, zTXt and
// iTXt chunks Pillow writes load as the texts Pillow reads.
#include <brevik/attrib.h>
#include <brevik/dstring.h>
#include <brevik/image.h>
#include <brevik/xcom.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <map>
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
               {IMAGE_RGBAFP, 9, 3, "RGBA"}, {IMAGE_RGBFP, 1, 1, "RGB"},
               // Noise: files larger than the saver's 256 KB write window.
               {IMAGE_RGB, 400, 300, "RGB"}, {IMAGE_RGBA, 700, 500, "RGBA"}};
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

// The file loads as an image of that size and format whose RGBA bytes are rgba.
void ExpectLoads(const std::string &path, int32_t width, int32_t height, ImagePixelFormat format,
                 const std::string &rgba) {
  Image image = ImageLoadNoCache(path.c_str(), nullptr);
  ASSERT_NE(image, nullptr);
  int32_t w = 0, h = 0;
  ImageGetSize(image, &w, &h);
  EXPECT_EQ(w, width);
  EXPECT_EQ(h, height);
  EXPECT_EQ(ImageGetFormat(image), format);
  EXPECT_EQ(Rgba(image), rgba);
  XObjectRelease(image);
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
    ExpectLoads(path, c.w, c.h, c.format, ReadWholeFile(path + ".pil"));
  }
}

// 16-bit files: written byte by byte with zlib (and one grey file by Pillow's "I;16"), each
// sample v of a random image with the ends and the middle of the range among them; the
// 8-bit image holds round(v / 257) of every channel, the reduction of a 16-bit sample to
// the byte of the same fraction, with no transfer curve in between.
const char kWrite16[] = R"(
import struct, sys, zlib
import numpy as np
from PIL import Image
rng = np.random.default_rng(16)
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
for line in sys.stdin:
    name, kind, w, h = line.split()
    w, h = int(w), int(h)
    bands = {'L': 1, 'LA': 2, 'RGB': 3, 'RGBA': 4, 'pil': 1}[kind]
    a = rng.integers(0, 65536, (h, w, bands)).astype('>u2')
    a.flat[:8] = [0, 128, 129, 32767, 32768, 65407, 65408, 65535][:a.size]
    if kind == 'pil':
        Image.fromarray(a[:, :, 0].astype(np.uint16), 'I;16').save(name)
    else:
        colour = {1: 0, 2: 4, 3: 2, 4: 6}[bands]
        rows = b''.join(b'\0' + a[y].tobytes() for y in range(h))
        with open(name, 'wb') as f:
            f.write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 16, colour, 0, 0, 0)) +
                    chunk(b'IDAT', zlib.compress(rows)) + chunk(b'IEND', b''))
    v = (2 * a.astype(np.int64) + 257) // 514
    if bands < 3:
        v = np.concatenate([v[:, :, :1]] * 3 + [v[:, :, 1:]], axis=2)
    if v.shape[2] == 3:
        v = np.concatenate([v, np.full((h, w, 1), 255)], axis=2)
    open(name + '.want', 'wb').write(v.astype(np.uint8).tobytes())
    print('ok')
)";

TEST(PngLoad, SixteenBitFilesLoadAsTheSameFractionsInBytes) {
  ScratchDir dir("png-16");
  struct Case {
    const char *kind;
    int32_t w, h;
    ImagePixelFormat format;
  } cases[] = {{"L", 9, 4, IMAGE_GREY},
               {"LA", 5, 3, IMAGE_RGBA},
               {"RGB", 16, 16, IMAGE_RGB},
               {"RGBA", 7, 6, IMAGE_RGBA},
               {"pil", 12, 5, IMAGE_GREY}};
  std::string list;
  int n = 0;
  for (const Case &c : cases)
    list += dir.Path(("w" + std::to_string(n++) + ".png").c_str()) + " " + c.kind + " " + std::to_string(c.w) +
            " " + std::to_string(c.h) + "\n";
  RunPython(dir.path(), kWrite16, list);
  n = 0;
  for (const Case &c : cases) {
    std::string path = dir.Path(("w" + std::to_string(n++) + ".png").c_str());
    SCOPED_TRACE(path + " " + c.kind);
    ExpectLoads(path, c.w, c.h, c.format, ReadWholeFile(path + ".want"));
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

// The process's peak resident size so far, in KB.
long PeakKb() {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

TEST(PngLoad, AChunkLongerThanTheFileCostsNoMemory) {
  ScratchDir dir("png-long");
  Image image = MakeImage(IMAGE_RGB, 4, 3, RandomPixels(IMAGE_RGB, 12, 5));
  std::string good = dir.Path("good.png");
  ASSERT_EQ(ImageSave2(image, IMAGE_PNG_FORMAT, good.c_str(), nullptr), 0);
  std::string pixels = ImageBytes(image, IMAGE_RGB);
  XObjectRelease(image);
  std::string bytes = ReadWholeFile(good);
  ASSERT_EQ(bytes.compare(12, 4, "IHDR"), 0);
  ASSERT_EQ(bytes.compare(bytes.size() - 8, 4, "IEND"), 0);
  // A text chunk stating 1.5 GB, of which the file holds nine bytes.
  const std::string claim = std::string("\x60\0\0\0tEXtTitle\0abc", 17);
  std::string path = dir.Path("long.png");

  WriteWholeFile(path, bytes.substr(0, 33) + claim + bytes.substr(33));
  long before = PeakKb();
  Image loaded = ImageLoadNoCache(path.c_str(), nullptr);
  EXPECT_EQ(loaded, nullptr);
  if (loaded)
    XObjectRelease(loaded);
  EXPECT_LT(PeakKb() - before, 256L << 10) << "KB at peak for a file of " << bytes.size() + 17 << " bytes";

  // After the image data (in place of the end chunk) it is never read: the image loads whole.
  WriteWholeFile(path, bytes.substr(0, bytes.size() - 12) + claim);
  loaded = ImageLoadNoCache(path.c_str(), nullptr);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(ImageBytes(loaded, IMAGE_RGB), pixels);
  EXPECT_EQ(AttribCount(loaded), 0);
  XObjectRelease(loaded);
}

TEST(PngSave, AFailedSaveLeavesNoFile) {
  ScratchDir dir("png-fail");
  Image image = MakeImage(IMAGE_RGBA, 4, 4, RandomPixels(IMAGE_RGBA, 16, 3));
  std::string path = dir.Path("no/such.png");
  EXPECT_EQ(ImageSave2(image, IMAGE_PNG_FORMAT, path.c_str(), nullptr), KXe_FAILED);
  EXPECT_EQ(ReadWholeFile(path), "");
  XObjectRelease(image);
}

// The string attributes of an image, by name.
std::map<std::string, std::string> Texts(Image image) {
  std::map<std::string, std::string> out;
  for (int32_t i = 0; i < AttribCount(image); i++) {
    const char *type = AttribTypeName(image, i);
    if (!type || std::string(type) != "string")
      continue;
    DString ds;
    DStringInit(&ds);
    if (AttribGetDString(image, i, &ds))
      out[AttribName(image, i)] = DStringString(&ds);
    DStringFree(&ds);
  }
  return out;
}

// A Python function writing a text's UTF-8 bytes as the C++ side's Lines() does.
const char kPyEsc[] = R"(
def esc(v):
    out = ''
    for b in v.encode('utf-8'):
        out += '\\\\' if b == 0x5c else '\\n' if b == 10 else chr(b) if 0x20 <= b < 0x80 else '\\x%02x' % b
    return out
)";

// Pillow's texts of each file named on a line, as "key=value" lines (values escaped).
const char kReadTexts[] = R"(
import sys, subprocess
from PIL import Image
for line in sys.stdin:
    path = line.strip()
    im = Image.open(path)
    im.load()
    with open(path + '.txt', 'w', encoding='utf-8') as f:
        for k, v in sorted(im.text.items()):
            f.write(k + '=' + esc(v) + '\n')
    r = subprocess.run(['/usr/bin/pngcheck', '-t', path], capture_output=True)
    open(path + '.check', 'w').write(str(r.returncode))
    print('ok')
)";

std::string Lines(const std::map<std::string, std::string> &texts) {
  std::string out;
  for (auto &t : texts) {
    std::string escaped;
    for (unsigned char c : t.second) {
      char b[8];
      if (c == '\\')
        escaped += "\\\\";
      else if (c == '\n')
        escaped += "\\n";
      else if (c < 0x80 && c >= 0x20)
        escaped += (char)c;
      else {
        snprintf(b, sizeof b, "\\x%02x", c);
        escaped += b;
      }
    }
    out += t.first + "=" + escaped + "\n";
  }
  return out;
}

// String attributes with keyword names are saved as texts Pillow reads (UTF-8 and long texts
// included, names that are no keyword and attributes of other types left out); a file
// without attributes has no text chunk.  Both pass pngcheck.
TEST(PngText, SavedTextsReadBackThroughPillowAndPngcheck) {
  ScratchDir dir("png-text-out");
  Image image = MakeImage(IMAGE_RGB, 6, 4, RandomPixels(IMAGE_RGB, 24, 11));
  ASSERT_NE(image, nullptr);
  std::string pixels = Rgba(image);
  std::map<std::string, std::string> want = {
      {"Title", "a: b\nsecond line"}, {"ToolPreset", std::string(5000, 'x') + "end"},
      {"Caf\xc3\xa9", "na\xc3\xafve \xe2\x82\xac"}};
  for (auto &t : want)
    ASSERT_GE(ImageAddAttribute(image, t.first.c_str(), "string", t.second.c_str()), 0);
  ASSERT_GE(ImageAddAttribute(image, " bad key", "string", "x"), 0);
  double gamma = 2.2;
  ASSERT_GE(ImageAddAttribute(image, "Gamma", "float", &gamma), 0);
  // Pillow reads texts as Latin-1 keywords; ours is UTF-8 bytes, so it reads the Latin-1 name.
  std::map<std::string, std::string> pillow = want;
  pillow.erase("Caf\xc3\xa9");
  pillow["Caf\xc3\x83\xc2\xa9"] = want["Caf\xc3\xa9"];
  std::string with = dir.Path("with.png"), without = dir.Path("without.png");
  ASSERT_EQ(ImageSave2(image, IMAGE_PNG_FORMAT, with.c_str(), nullptr), 0);
  Image plain = MakeImage(IMAGE_RGB, 6, 4, RandomPixels(IMAGE_RGB, 24, 11));
  ASSERT_EQ(ImageSave2(plain, IMAGE_PNG_FORMAT, without.c_str(), nullptr), 0);
  XObjectRelease(plain);
  XObjectRelease(image);
  RunPython(dir.path(), (std::string(kPyEsc) + kReadTexts).c_str(), with + "\n" + without + "\n");
  EXPECT_EQ(ReadWholeFile(with + ".check"), "0");
  EXPECT_EQ(ReadWholeFile(without + ".check"), "0");
  EXPECT_EQ(ReadWholeFile(without + ".txt"), "");
  EXPECT_TRUE(ReadWholeFile(with + ".txt") == Lines(pillow)) << ReadWholeFile(with + ".txt").substr(0, 200);
  Image back = ImageLoadNoCache(with.c_str(), nullptr);
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(Texts(back) == want);
  EXPECT_EQ(Rgba(back), pixels);
  XObjectRelease(back);
}

// Pillow writes tEXt (Latin-1), zTXt and compressed and plain iTXt chunks; each loads as the
// text Pillow reads back, and a chunk whose checksum is broken is left out.
const char kWriteTexts[] = R"(
import sys, zlib, struct
from PIL import Image, PngImagePlugin
name = sys.stdin.readline().strip()
info = PngImagePlugin.PngInfo()
info.add_text('Plain', 'caf\xe9 au lait')
info.add_text('Packed', 'zipped ' * 300, zip=True)
info.add_itxt('Wide', '\u20ac \u00fc', lang='de', tkey='Breit')
info.add_itxt('WideZip', '\u03bb' * 1000, zip=True)
info.add_text('Broken', 'never seen')
Image.new('RGB', (3, 2), (10, 20, 30)).save(name, pnginfo=info)
im = Image.open(name)
im.load()
with open(name + '.txt', 'w', encoding='utf-8') as f:
    for k, v in sorted(im.text.items()):
        if k != 'Broken':
            f.write(k + '=' + esc(v) + '\n')
# The checksum of one chunk broken (Pillow itself then refuses the file).
data = bytearray(open(name, 'rb').read())
at = data.index(b'tEXtBroken')
n = struct.unpack('>I', data[at - 4:at])[0]
data[at + 4 + n] ^= 0xFF
open(name, 'wb').write(bytes(data))
print('ok')
)";

TEST(PngText, TextsOfPillowLoadAsPillowReadsThem) {
  ScratchDir dir("png-text-in");
  std::string path = dir.Path("texts.png");
  RunPython(dir.path(), (std::string(kPyEsc) + kWriteTexts).c_str(), path + "\n");
  Image image = ImageLoadNoCache(path.c_str(), nullptr);
  ASSERT_NE(image, nullptr);
  std::map<std::string, std::string> texts = Texts(image);
  EXPECT_EQ(texts.count("Broken"), 0u);
  std::string pillow = ReadWholeFile(path + ".txt");
  EXPECT_EQ(pillow.substr(0, 5), "Packe");
  EXPECT_TRUE(Lines(texts) == pillow) << Lines(texts).substr(0, 200);
  XObjectRelease(image);
}

}  // namespace
