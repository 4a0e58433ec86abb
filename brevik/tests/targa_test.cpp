// The Targa loader and saver "$Targa": files written by Pillow and by
// ImageMagick (true colour of 24 and 32 bits, grey, run-length encoded,
// bottom-up and top-down, an image id) load with the pixels Pillow reads;
// files the saver writes read back through ImageMagick and Pillow with the
// pixels written; the refused headers, cut files, packets that cross a row,
// sides too wide for the header, a failed save that leaves no file, and a
// save to a pipe (this saver's and the PNG saver's).
#include <brevik/ckpt.h>
#include <brevik/guid.h>
#include <brevik/image.h>
#include <brevik/plug.h>
#include <brevik/strm.h>
#include <brevik/xcom.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "faultinject.h"
#include "imagesupport.h"
#include "plugsupport.h"
#include "testfiles.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartImages, ImageShutdown, true);

// ---- Files of other writers ---------------------------------------------------------------

// Writes one Targa file per case line "name writer mode width height rle
// order id" (writer pil or im; order top or bottom; id 0 or 1 for the
// five-byte id "12345") from a random picture, then reads it back with
// Pillow into <name>.raw (tobytes() of the mode it opens as) and prints
// "name mode width height packets-in-rows" (1 when every run-length packet
// stays within its row, or the file is not run-length encoded).
const char kWriteFixtures[] = R"(
import sys, subprocess, numpy as np
from PIL import Image
rng = np.random.default_rng(29)

def packets_in_rows(path):
    d = open(path, 'rb').read()
    idlen, cmap, kind = d[0], d[1], d[2]
    if kind not in (10, 11):
        return 1
    w = d[12] | d[13] << 8; h = d[14] | d[15] << 8
    bpp = 1 if kind == 11 else d[16] // 8
    at = 18 + idlen
    for row in range(h):
        x = 0
        while x < w:
            head = d[at]; at += 1
            n = (head & 0x7F) + 1
            if x + n > w:
                return 0
            at += bpp if head & 0x80 else n * bpp
            x += n
    return 1

for line in sys.stdin:
    name, writer, mode, w, h, rle, order, ident = line.split()
    w, h, rle, ident = int(w), int(h), int(rle), int(ident)
    ch = {'L': 1, 'RGB': 3, 'RGBA': 4}[mode]
    # Runs of equal pixels among the noise, so that run-length packets of both kinds occur.
    a = rng.integers(0, 256, (h, w, ch), dtype=np.uint8)
    a[:, ::3] = a[:, :1]
    im = Image.fromarray(a[:, :, 0] if ch == 1 else a, mode)
    path = name + '.tga'
    if writer == 'pil':
        kw = {'orientation': 1 if order == 'top' else -1}
        if rle: kw['compression'] = 'tga_rle'
        if ident: kw['id_section'] = b'12345'
        im.save(path, **kw)
    else:
        im.save(name + '.png')
        args = ['/usr/bin/convert', name + '.png']
        if ch == 1: args += ['-type', 'Grayscale']
        if rle: args += ['-compress', 'RLE']
        if order == 'top': args += ['-orient', 'TopLeft']
        if ident: args += ['-set', 'comment', '12345']
        subprocess.run(args + [path], check=True)
    back = Image.open(path)
    back.load()
    open(name + '.raw', 'wb').write(back.tobytes())
    print(name, back.mode, back.size[0], back.size[1], packets_in_rows(path))
)";

struct Fixture {
  std::string name, mode;
  int32_t width, height;
  bool packetsInRows;
};

std::vector<Fixture> ReadFixtures(const std::string &text) {
  std::vector<Fixture> out;
  std::istringstream in(text);
  Fixture f;
  int rows;
  while (in >> f.name >> f.mode >> f.width >> f.height >> rows) {
    f.packetsInRows = rows != 0;
    out.push_back(f);
  }
  return out;
}

ImagePixelFormat FormatOf(const std::string &mode) {
  return mode == "L" ? IMAGE_GREY : mode == "RGB" ? IMAGE_RGB : IMAGE_RGBA;
}

TEST(TargaLoad, FilesOfPillowAndImageMagickLoadAsPillowReadsThem) {
  ScratchDir dir("targa-in");
  std::string cases;
  int n = 0;
  for (const char *writer : {"pil", "im"})
    for (const char *mode : {"RGB", "RGBA", "L"})
      for (int rle : {0, 1})
        for (const char *order : {"bottom", "top"})
          for (int width : {1, 3, 10, 17, 257, 1031}) {
            // Rows of 10 pixels end where a step of the decoder's wide loops ends;
            // files of 1031 x 70 outgrow the reader's read-ahead, so rows and
            // packets cross its refills.
            int height = width > 1000 ? 70 : 2 + n % 5, ident = n % 3 == 0;
            cases += "f" + std::to_string(n++) + " " + writer + " " + mode + " " +
                     std::to_string(width) + " " + std::to_string(height) + " " +
                     std::to_string(rle) + " " + order + " " + std::to_string(ident) + "\n";
          }
  std::vector<Fixture> fixtures = ReadFixtures(RunPython(dir.path(), kWriteFixtures, cases));
  ASSERT_EQ((int)fixtures.size(), n);
  for (const Fixture &f : fixtures) {
    SCOPED_TRACE(f.name + " " + f.mode + " " + std::to_string(f.width));
    // The packets of both writers keep to their rows: the reader refuses others.
    ASSERT_TRUE(f.packetsInRows);
    std::string path = dir.Path((f.name + ".tga").c_str());
    Image image = ImageLoadNoCache(path.c_str(), nullptr);
    ASSERT_NE(image, nullptr);
    ImagePixelFormat format = FormatOf(f.mode);
    EXPECT_EQ(ImageGetFormat(image), format);
    EXPECT_EQ(ImageWidth(image), f.width);
    EXPECT_EQ(ImageHeight(image), f.height);
    EXPECT_EQ(ImageBytes(image, format), ReadWholeFile(dir.Path((f.name + ".raw").c_str())));
    XObjectRelease(image);
  }
}

// ---- Hand-made files ---------------------------------------------------------------------------

std::string Header(uint8_t idLength, uint8_t cmap, uint8_t type, uint16_t w, uint16_t h,
                   uint8_t depth, uint8_t descriptor) {
  std::string s(18, '\0');
  s[0] = (char)idLength;
  s[1] = (char)cmap;
  s[2] = (char)type;
  s[12] = (char)(w & 0xFF);
  s[13] = (char)(w >> 8);
  s[14] = (char)(h & 0xFF);
  s[15] = (char)(h >> 8);
  s[16] = (char)depth;
  s[17] = (char)descriptor;
  return s;
}

// The loader's code for the file: it is made to load into an RGBA image of
// the header's size (the result of LoaderLoadData), or its recogniser
// refuses it (the search fails: 1).  flags: the loader flags it set.
struct LoadProbe {
  int32_t width, height;
  KxResult code;
  std::string bytes;
  int32_t flags;
};

KxResult ProbeClient(void *data, LoadJob *job) {
  LoadProbe *p = (LoadProbe *)data;
  p->flags = job->flags;
  Image image = ImageCreate(IMAGE_RGBA, p->width, p->height);
  ImageClear(image);
  XObject w = ImageToWritable(image);
  p->code = LoaderLoadData(w);
  p->bytes = ImageBytes(image, IMAGE_RGBA);
  XObjectRelease(w);
  XObjectRelease(image);
  return 0;
}

KxResult Probe(const std::string &path, LoadProbe *p) {
  p->code = 1;
  KxResult raised = Catch([&] { LoaderFind(path.c_str(), IMAGE_ALIAS, ProbeClient, p, nullptr); });
  EXPECT_EQ(raised, 0);
  return p->code;
}

TEST(TargaLoad, HeadersRefused) {
  ScratchDir dir("targa-bad");
  struct Case {
    const char *what;
    std::string header;
  } cases[] = {
      {"colour-mapped", Header(0, 1, 1, 2, 2, 8, 0)},
      {"colour map with a true-colour type", Header(0, 1, 2, 2, 2, 24, 0)},
      {"type 1", Header(0, 0, 1, 2, 2, 8, 0)},
      {"type 9", Header(0, 0, 9, 2, 2, 8, 0)},
      {"type 32", Header(0, 0, 32, 2, 2, 24, 0)},
      {"zero width", Header(0, 0, 2, 0, 2, 24, 0)},
      {"zero height", Header(0, 0, 2, 2, 0, 24, 0)},
      {"16-bit colour", Header(0, 0, 2, 2, 2, 16, 0)},
      {"right to left", Header(0, 0, 2, 2, 2, 24, 0x10)},
      {"top right", Header(0, 0, 2, 2, 2, 24, 0x30)},
      {"interleaved", Header(0, 0, 2, 2, 2, 24, 0x40)},
      {"header cut", Header(0, 0, 2, 2, 2, 24, 0).substr(0, 17)},
      {"id past the end", Header(200, 0, 2, 2, 2, 24, 0)},
  };
  for (const Case &c : cases) {
    std::string path = dir.Path("bad.tga");
    WriteWholeFile(path, c.header + std::string(12, '\x7f'));
    LoadProbe p = {2, 2, 0, "", 0};
    EXPECT_EQ(Probe(path, &p), 1) << c.what;
    EXPECT_EQ(ImageLoadNoCache(path.c_str(), nullptr), nullptr) << c.what;
  }
  EXPECT_EQ(ImageLoadNoCache(dir.Path("missing.tga").c_str(), nullptr), nullptr);
}

TEST(TargaLoad, HandMadeForms) {
  ScratchDir dir("targa-forms");
  std::string path = dir.Path("x.tga");
  LoadProbe p = {2, 2, 0, "", 0};
  // 32 bits with 8 alpha bits noted (descriptor 0x08): bottom row first.
  WriteWholeFile(path, Header(0, 0, 2, 2, 2, 32, 0x08) +
                           std::string("\x01\x02\x03\x04\x05\x06\x07\x08"
                                       "\x11\x12\x13\x14\x15\x16\x17\x18",
                                       16));
  ASSERT_EQ(Probe(path, &p), 0);
  EXPECT_EQ(p.flags, 0);  // a whole file is not marked short
  EXPECT_EQ(p.bytes, std::string("\x13\x12\x11\x14\x17\x16\x15\x18"
                                 "\x03\x02\x01\x04\x07\x06\x05\x08",
                                 16));
  // Grey run-length of depth 16: the depth of grey types is not read; an
  // id of five bytes is passed over; a footer after the pixels is left.
  WriteWholeFile(path, Header(5, 0, 11, 2, 2, 16, 0x20) + "12345" + "\x81\x40\x01\x50\x60" +
                           std::string(8, '\0') + "TRUEVISION-XFILE." + std::string(1, '\0'));
  Image image = ImageLoadNoCache(path.c_str(), nullptr);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(ImageGetFormat(image), IMAGE_GREY);
  EXPECT_EQ(ImageBytes(image, IMAGE_GREY), "\x40\x40\x50\x60");
  XObjectRelease(image);
  // 24 bits load into an RGB image (alpha 255 when read as RGBA).
  WriteWholeFile(path, Header(0, 0, 10, 3, 1, 24, 0x20) + "\x82\x0a\x0b\x0c");
  image = ImageLoadNoCache(path.c_str(), nullptr);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(ImageGetFormat(image), IMAGE_RGB);
  EXPECT_EQ(ImageBytes(image, IMAGE_RGBA), "\x0c\x0b\x0a\xff\x0c\x0b\x0a\xff\x0c\x0b\x0a\xff");
  XObjectRelease(image);
}

TEST(TargaLoad, PacketsPastTheRowAndCutFilesFail) {
  ScratchDir dir("targa-cut");
  std::string path = dir.Path("x.tga");
  // A run of 4 that starts at the last pixel of a row: nothing beyond the row.
  WriteWholeFile(path, Header(0, 0, 11, 3, 2, 8, 0x20) + "\x01\x10\x11" + "\x83\x99" +
                           std::string(8, '\x22'));
  LoadProbe p = {3, 2, 0, "", 0};
  EXPECT_EQ(Probe(path, &p), STRM_E_FAILED);
  EXPECT_EQ(p.bytes.substr(4, 8), std::string(8, '\0'));  // row 1 untouched
  EXPECT_EQ(ImageLoadNoCache(path.c_str(), nullptr), nullptr);
  // A header that claims more pixels than the file holds is recognised
  // (its metrics are the header's) but marked short, so the loading
  // functions refuse it before an image of that size is made; the loader
  // itself reads none of it.
  for (uint8_t type : {2, 10}) {
    WriteWholeFile(path, Header(0, 0, type, 65535, 65535, 32, 0x20) + std::string(64, '\x7f'));
    LoadProbe huge = {1, 1, 0, "", 0};
    EXPECT_EQ(Probe(path, &huge), STRM_E_FAILED) << (int)type;
    EXPECT_EQ(huge.flags, LOADER_FLAG_SHORT) << (int)type;
    EXPECT_EQ(ImageLoadNoCache(path.c_str(), nullptr), nullptr) << (int)type;
  }
  // Every cut of a good file fails, plain and run-length, in the header, the
  // id and the pixels.
  std::string plain = Header(3, 0, 2, 4, 3, 24, 0) + "abc" + std::string(36, '\x55');
  std::string rle = Header(0, 0, 10, 4, 3, 32, 0x20) +
                    std::string("\x83\x01\x02\x03\x04"
                                "\x01\x01\x02\x03\x04\x05\x06\x07\x08\x81\x09\x0a\x0b\x0c"
                                "\x03",
                                20) +
                    std::string(16, '\x33');
  for (const std::string *file : {&plain, &rle}) {
    WriteWholeFile(path, *file);
    Image whole = ImageLoadNoCache(path.c_str(), nullptr);
    ASSERT_NE(whole, nullptr);
    XObjectRelease(whole);
    WriteWholeFile(dir.Path("full.tga"), *file);
    for (size_t keep = 0; keep < file->size(); keep++) {
      RunCommand("head -c " + std::to_string(keep) + " '" + dir.Path("full.tga") + "' > '" + path +
                 "'");
      EXPECT_EQ(ImageLoadNoCache(path.c_str(), nullptr), nullptr) << "cut at " << keep;
    }
  }
}

// ---- The saver ------------------------------------------------------------------------------------

// Reads each file with Pillow and with ImageMagick ("convert x.tga rgba:-")
// as RGBA bytes into <file>.pil and <file>.im.
const char kReadBack[] = R"(
import sys, subprocess
from PIL import Image
for line in sys.stdin:
    path = line.strip()
    open(path + '.pil', 'wb').write(Image.open(path).convert('RGBA').tobytes())
    im = subprocess.run(['/usr/bin/convert', path, '-depth', '8', 'rgba:-'], check=True, capture_output=True).stdout
    open(path + '.im', 'wb').write(im)
    print('ok')
)";

TEST(TargaSave, PixelsReadBackThroughImageMagickAndPillow) {
  ScratchDir dir("targa-out");
  struct Case {
    ImagePixelFormat format;
    int32_t w, h;
  } cases[] = {{IMAGE_RGBA, 17, 5},  {IMAGE_RGB, 3, 4},    {IMAGE_GREY, 257, 2},
               {IMAGE_RGBAFP, 9, 3}, {IMAGE_GREYFP, 1, 7}, {IMAGE_RGBFP, 5, 5},
               {IMAGE_RGB, 20, 3},   {IMAGE_RGB, 26, 2}};
  std::string list;
  std::vector<std::string> expect;
  int i = 0;
  for (const Case &c : cases) {
    Image image = MakeImage(c.format, c.w, c.h, RandomPixels(c.format, c.w * c.h, 40 + i));
    std::string path = dir.Path(("s" + std::to_string(i++) + ".tga").c_str());
    ASSERT_EQ(ImageSave2(image, IMAGE_TARGA_FORMAT, path.c_str(), nullptr), 0);
    // What was written: RGBA bytes, alpha 255 for three or one channel.
    std::string rgba = ImageBytes(image, IMAGE_RGBA);
    if ((c.format & IMAGE_CHANNELS_MASK) != 4)
      for (size_t k = 3; k < rgba.size(); k += 4)
        rgba[k] = (char)255;
    expect.push_back(rgba);
    list += path + "\n";
    std::string file = ReadWholeFile(path);
    ASSERT_GE(file.size(), 18u);
    bool four = (c.format & IMAGE_CHANNELS_MASK) == 4;
    EXPECT_EQ(file.substr(0, 12), std::string("\0\0\x02", 3) + std::string(9, '\0'));
    EXPECT_EQ((uint8_t)file[12] | (uint8_t)file[13] << 8, c.w);
    EXPECT_EQ((uint8_t)file[14] | (uint8_t)file[15] << 8, c.h);
    EXPECT_EQ((uint8_t)file[16], four ? 32 : 24);
    EXPECT_EQ((uint8_t)file[17], 0x20);
    EXPECT_EQ(file.size(), 18u + (size_t)c.w * c.h * (four ? 4 : 3));
    EXPECT_TRUE(TemporariesBeside(path).empty());
    XObjectRelease(image);
  }
  RunPython(dir.path(), kReadBack, list);
  for (int k = 0; k < i; k++) {
    std::string path = dir.Path(("s" + std::to_string(k) + ".tga").c_str());
    EXPECT_EQ(ReadWholeFile(path + ".pil"), expect[k]) << path;
    EXPECT_EQ(ReadWholeFile(path + ".im"), expect[k]) << path;
    // And through the loader.
    Image back = ImageLoadNoCache(path.c_str(), nullptr);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(ImageBytes(back, IMAGE_RGBA), expect[k]);
    XObjectRelease(back);
  }
}

TEST(TargaSave, FloatPixelsAndHeader) {
  ScratchDir dir("targa-float");
  Image image = ImageCreate(IMAGE_RGBAFP, 2, 2);
  const float px[4] = {1.0f, 0.5f, 0.0f, 1.0f};
  ImageSet(image, px);
  std::string path = dir.Path("f.tga");
  ASSERT_EQ(ImageSave2(image, IMAGE_TARGA_FORMAT, path.c_str(), nullptr), 0);
  std::string file = ReadWholeFile(path);
  EXPECT_EQ(file.substr(12, 6), std::string("\x02\x00\x02\x00\x20\x20", 6));
  EXPECT_EQ(file.substr(18), std::string("\x00\x80\xff\xff\x00\x80\xff\xff\x00\x80\xff\xff"
                                         "\x00\x80\xff\xff",
                                         16));
  Image back = ImageLoadNoCache(path.c_str(), nullptr);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(ImageGetFormat(back), IMAGE_RGBA);
  EXPECT_EQ(ImageBytes(back, IMAGE_RGBA).substr(0, 4), std::string("\xff\x80\x00\xff", 4));
  XObjectRelease(back);
  XObjectRelease(image);
}

// Files many times the saver's 256 KB write window, rows crossing its edges,
// save with no heap
// block larger than the window (the write stream's buffer would otherwise
// grow to hold the whole file) and read back through Pillow and ImageMagick
// with the pixels written.
TEST(TargaSave, LargeFilesGoOutThroughAWindow) {
  ScratchDir dir("targa-large");
  struct Case {
    ImagePixelFormat format;
    int32_t w, h;
  } cases[] = {{IMAGE_RGB, 301, 307}, {IMAGE_RGBA, 16000, 20}, {IMAGE_RGB, 1000, 700}};
  std::string list;
  std::vector<std::string> expect;
  int i = 0;
  for (const Case &c : cases) {
    Image image = MakeImage(c.format, c.w, c.h, RandomPixels(c.format, c.w * c.h, 90 + i));
    std::string path = dir.Path(("l" + std::to_string(i++) + ".tga").c_str());
    HeapTestFailLarge(256 * 1024 + 1);
    const KxResult saved = ImageSave2(image, IMAGE_TARGA_FORMAT, path.c_str(), nullptr);
    HeapTestCounts counts;
    HeapTestGetCounts(&counts);
    HeapTestFailAfter(-1);
    EXPECT_EQ(saved, 0) << path;
    EXPECT_EQ(counts.injected, 0) << path;
    bool four = (c.format & IMAGE_CHANNELS_MASK) == 4;
    EXPECT_EQ(ReadWholeFile(path).size(), 18u + (size_t)c.w * c.h * (four ? 4 : 3)) << path;
    std::string rgba = ImageBytes(image, IMAGE_RGBA);
    if (!four)
      for (size_t k = 3; k < rgba.size(); k += 4)
        rgba[k] = (char)255;
    expect.push_back(rgba);
    list += path + "\n";
    XObjectRelease(image);
  }
  RunPython(dir.path(), kReadBack, list);
  for (int k = 0; k < i; k++) {
    std::string path = dir.Path(("l" + std::to_string(k) + ".tga").c_str());
    EXPECT_TRUE(ReadWholeFile(path + ".pil") == expect[k]) << path;
    EXPECT_TRUE(ReadWholeFile(path + ".im") == expect[k]) << path;
  }
}

// A monitor that fails its step after a number of rows.
struct StopAfter {
  int32_t rows;
  int32_t total = -1;
};
KxResult MonitorTotal(XObject self, uint32_t steps) {
  ((StopAfter *)TestObject::Of(self)->user)->total = (int32_t)steps;
  return 0;
}
KxResult MonitorStep(XObject self, uint32_t) {
  StopAfter *s = (StopAfter *)TestObject::Of(self)->user;
  return --s->rows < 0 ? (KxResult)0x80000007u : 0;
}
XCOMMethod gMonitorMethods[] = {nullptr, nullptr, nullptr, (XCOMMethod)MonitorTotal,
                                (XCOMMethod)MonitorStep};

TEST(TargaSave, RefusalsAndFailuresLeaveNoPartialFile) {
  ScratchDir dir("targa-fail");
  // Sides above 65535 do not fit the header.
  Image wide = ImageCreate(IMAGE_GREY, 70000, 1);
  std::string path = dir.Path("wide.tga");
  EXPECT_EQ(ImageSave2(wide, IMAGE_TARGA_FORMAT, path.c_str(), nullptr), KXe_BADARG);
  EXPECT_EQ(access(path.c_str(), F_OK), -1);
  XObjectRelease(wide);
  // Not an image.
  LayeredImage layered = LayeredImageCreate(2, 2, 0);
  EXPECT_EQ(ImageSave2(layered, IMAGE_TARGA_FORMAT, path.c_str(), nullptr), KXe_BADARG);
  XObjectRelease(layered);
  // A folder that does not exist.
  Image image = MakeImage(IMAGE_RGB, 4, 6, RandomPixels(IMAGE_RGB, 24, 5));
  EXPECT_EQ(ImageSave2(image, IMAGE_TARGA_FORMAT, dir.Path("no/such.tga").c_str(), nullptr),
            KXe_FAILED);
  // A monitor that stops the save half-way: the old file stays as it was.
  path = dir.Path("kept.tga");
  WriteWholeFile(path, "old contents");
  StopAfter stop = {3};
  TestObject monitor;
  monitor.user = &stop;
  monitor.Add(GUIDLookup(HOST_MONITOR_GUID), gMonitorMethods);
  EXPECT_EQ(ImageSave2(image, IMAGE_TARGA_FORMAT, path.c_str(), monitor.Ifc()), KXe_FAILED);
  EXPECT_EQ(stop.total, 6);
  EXPECT_EQ(ReadWholeFile(path), "old contents");
  EXPECT_TRUE(TemporariesBeside(path).empty());
  // A monitor that lets it through: the file replaced.  A file of the
  // user's beside it, named as a temporary file might be, is never touched.
  WriteWholeFile(path + ".tmp", "the user's own");
  stop.rows = 100;
  EXPECT_EQ(ImageSave2(image, IMAGE_TARGA_FORMAT, path.c_str(), monitor.Ifc()), 0);
  EXPECT_EQ(ReadWholeFile(path).size(), 18u + 4 * 6 * 3);
  EXPECT_EQ(ReadWholeFile(path + ".tmp"), "the user's own");
  EXPECT_EQ(TemporariesBeside(path), std::vector<std::string>{"kept.tga.tmp"});
  // A save failing at each of its allocations in turn: the old file stays as it was
  // (unless the failure came once the new one was whole), and no temporary file is left.
  const std::string whole = ReadWholeFile(path);
  for (int64_t n = 0;; n++) {
    WriteWholeFile(path, "old contents");
    HeapTestFailOnce(n);
    const KxResult saved = ImageSave2(image, IMAGE_TARGA_FORMAT, path.c_str(), nullptr);
    HeapTestCounts counts;
    HeapTestGetCounts(&counts);
    HeapTestFailAfter(-1);
    const std::string after = ReadWholeFile(path);
    if (counts.injected == 0) {
      EXPECT_EQ(saved, 0);
      EXPECT_EQ(after, whole);
      break;
    }
    EXPECT_NE(saved, 0) << n;
    EXPECT_TRUE(after == "old contents" || after == whole) << n << " allocations allowed";
    EXPECT_EQ(TemporariesBeside(path), std::vector<std::string>{"kept.tga.tmp"}) << n;
    if (::testing::Test::HasFailure())
      break;
  }
  // An unknown format.
  EXPECT_EQ(ImageSave2(image, "$NoSuchFormat", path.c_str(), nullptr), KXe_NOTFOUND);
  XObjectRelease(image);
}

// A name that is a pipe is written as it stands and stays a pipe, for each
// saver: a reader gets the very bytes a save to a file holds, and a reader
// that goes away fails the save.  A regular file whose write fails (a file
// size limit) fails the save too, its old contents kept.
TEST(ImageFileSave, APipeStaysAPipeAndFailedWritesFailTheSave) {
  ScratchDir dir("save-pipe");
  // Random pixels, larger than a pipe holds, so the writer must wait for
  // its reader.
  Image image = MakeImage(IMAGE_RGB, 300, 200, RandomPixels(IMAGE_RGB, 300 * 200, 17));
  for (const char *format : {IMAGE_TARGA_FORMAT, IMAGE_PNG_FORMAT}) {
    SCOPED_TRACE(format);
    const std::string file = dir.Path("plain");
    ASSERT_EQ(ImageSave2(image, format, file.c_str(), nullptr), 0);
    const std::string whole = ReadWholeFile(file);
    ASSERT_GT(whole.size(), 100000u);
    for (bool quit : {false, true}) {
      SCOPED_TRACE(quit ? "the reader goes away" : "the reader reads all");
      const std::string path = dir.Path("pipe");
      KxResult saved = -1;
      const std::string got =
          SaveIntoPipe(path, quit, [&] { saved = ImageSave2(image, format, path.c_str(), nullptr); });
      if (quit) {
        EXPECT_NE(saved, 0);
        EXPECT_FALSE(got.empty());
      } else {
        EXPECT_EQ(saved, 0);
        EXPECT_TRUE(got == whole) << got.size() << " of " << whole.size() << " bytes";
      }
    }
    // A file size limit below the file's size.
    WriteWholeFile(file, "old contents");
    rlimit was{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
    const rlimit cut = {10000, was.rlim_max};
    void (*sizeWas)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &cut), 0);
    const KxResult saved = ImageSave2(image, format, file.c_str(), nullptr);
    setrlimit(RLIMIT_FSIZE, &was);
    signal(SIGXFSZ, sizeWas);
    EXPECT_NE(saved, 0);
    EXPECT_EQ(ReadWholeFile(file), "old contents");
    EXPECT_TRUE(TemporariesBeside(file).empty());
  }
  XObjectRelease(image);
}

TEST(TargaServers, RegisteredAsTheDefaultFormat) {
  EXPECT_STREQ(ImageGetDefaultFormat(), IMAGE_TARGA_FORMAT);
  Server *loader = HostLookupServer("loader2", IMAGE_TARGA_FORMAT, 0);
  Server *saver = HostLookupServer("saver", IMAGE_TARGA_FORMAT, 0);
  ASSERT_NE(loader, nullptr);
  ASSERT_NE(saver, nullptr);
  EXPECT_STREQ(ServerUserName(loader), "Targa");
  EXPECT_STREQ(ServerGetInfoTag(loader, "loader.dosPattern"), "*.tga");
  EXPECT_STREQ(ServerGetInfoTag(loader, "loader.threadsafe"), "Yes");
  EXPECT_STREQ(ServerGetInfoTag(saver, "saver.dosType"), "tga");
  EXPECT_STREQ(ServerGetInfoTag(saver, "saver.outClass"), IMAGE_ALIAS);
}

}  // namespace
