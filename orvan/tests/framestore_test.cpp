// Stored frame pass files: a Python struct reader written from the file's
// table parses what FrameStore writes (mono, both eyes, header only); files
// numpy writes recall to their pixels; lengths and counts beyond their
// fields, files cut short and stores that fail on the way.
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <brevik/heap.h>
#include <brevik/image.h>
#include <orvan/rdriver.h>
#include <orvan/rsrv.h>
#include <talmor/rndr.h>

#include "faultinject.h"
#include "headless.h"
#include "pyoracle.h"
#include "testframe.h"

namespace {

// The file's table, read with struct: prints the header words, the pass name's length,
// each output's type, name length and first identity byte, the statistics tags, the
// pixel floats and the trailer.
const char *const kReader = R"(
import struct, sys
data = open(sys.stdin.read().strip(), 'rb').read()
at = 0
def u32(n=1):
    global at
    v = struct.unpack_from('>%dI' % n, data, at); at += 4 * n
    return v if n > 1 else v[0]
def text():
    global at
    n = u32(); t = data[at:at + n]; at += n
    return t
magic = data[0:4].decode(); at = 4
version, outputs = u32(), u32()
name = text(); pattern = text()
block = u32(14)
out = [ord(magic[2]), version, outputs, len(name), len(pattern)] + list(block)
types = []
for i in range(outputs):
    rec = u32(48)
    assert data[at - 192:at - 188] == b'ROUT'
    types.append(rec[1])
    space = data[at:at + 1024]; at += 1024 + 3 * 512
    assert space.endswith(b'\0')
    n = text(); ident = text()
    out += [rec[1], len(n), struct.unpack('>f', struct.pack('>I', rec[46]))[0]]
stats = u32(12)
out += [stats[0], stats[2], stats[4], stats[6], stats[8], stats[10], stats[1], stats[5]]
channels = sum(3 if t not in (1, 11) else 1 for t in types)
eyes = 2 if block[9] == 3 else 1
pixels = []
if magic == 'KXFB':
    count = eyes * channels * block[1] * block[2]
    pixels = list(struct.unpack_from('>%df' % count, data, at)); at += 4 * count
    out += list(u32(4))
out += [len(pixels)] + pixels + [len(data) - at]
print(*out)
)";

// Writes a file from the table with numpy: argv-like input "path width height names..."
// (one colour output per name), pixel value of output o, eye 0, row y, column x, channel
// c = o + y / 8 + x / 64 + c / 512; "cut" writes only the first half of the pixels; a
// pass name of passLength bytes, an output count word and a name length word as given.
const char *const kWriter = R"(
import struct, sys
import numpy as np
words = sys.stdin.read().split()
path, w, h, passLength, countWord, nameWord, cut = words[0], *map(int, words[1:7])
names = words[7:]
def t(s): return struct.pack('>I', len(s)) + s
b = b'KXFB' + struct.pack('>II', 20, countWord) + t(b'p' * passLength) + t(b'[<output>]')
b += struct.pack('>14I', 6, w, h, 32, 32, 0, w - 1, 0, h - 1, 0, 0, 0, 0, 2)
for n in names:
    rec = [0] * 48
    rec[0] = struct.unpack('>I', b'ROUT')[0]
    rec[5] = 1
    for k in (16, 17, 18, 19, 28, 29, 30, 31, 33, 39, 41, 43, 45, 46):
        rec[k] = struct.unpack('>I', struct.pack('>f', 1.0))[0]
    b += struct.pack('>48I', *rec) + b'auto'.ljust(1024, b'\0') + b''.join(b'(none)'.ljust(512, b'\0') for _ in range(3))
    nb = n.encode()
    b += (struct.pack('>I', nameWord) + nb if nameWord >= 0 else t(nb)) + t(b'id-' + nb)
for tag, v in ((b'FRME', 7), (b'TIME', 1500), (b'NTHR', 3), (b'AFLT', 1), (b'ASMP', 4), (b'IRAY', 64)):
    b += tag + struct.pack('>I', v)
o, y, x, c = np.meshgrid(np.arange(len(names)), np.arange(h), np.arange(w), np.arange(3), indexing='ij')
px = (o + y / 8 + x / 64 + c / 512).astype('>f4').tobytes()
b += px[:len(px) // 2] if cut else px + struct.pack('>4I', 0, 0, 0, 5)
open(path, 'wb').write(b)
print(len(b))
)";

class FrameStoreTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    ASSERT_TRUE(Start(client));
    RenderSetFrameDir(dir.path().c_str());
    settings = static_cast<RenderSettings *>(StdAlloc(sizeof(RenderSettings)));
  }
  void TearDown() override {
    RSrvSetFrameStateForTest(nullptr, nullptr, nullptr, 0, 0, 0, nullptr, 0, 0);
    if (fb)
      XFrameBufferDestroy(fb);
    RenderFreeOutputs(settings);
    FreeHeap(settings, sizeof(RenderSettings));
    SessionTest::TearDown();
  }
  // A width x height frame with a colour and an alpha output, pixel (x, y) of output o
  // and eye e holding o + y / 8 + x / 64 + c / 512 + e (in place of the frame made before).
  void Make(int32_t width, int32_t height, uint32_t flags, int32_t pass = 1) {
    if (fb) {
      XFrameBufferDestroy(fb);
      fb = nullptr;
      RenderFreeOutputs(settings);
      memset(settings, 0, sizeof *settings);
    }
    const int32_t types[2] = {0, 1};
    FillTestFrame(settings, width, height, 2, types, 2.2f);
    settings->renderFlags = flags;
    settings->outputPattern = "[<output>]<FFFF>";
    settings->threadCount = 3;
    ASSERT_EQ(Catch([&] { FrameBufferCreate(nullptr, settings, 3, pass, 0, 3, 1, &fb); }), 0);
    XFrameBufferRenderBegin(fb, settings);
    BufferSetRenderPassName(fb, "beauty");
    RSrvSetFrameStateForTest(settings, fb, nullptr, 1.0, 0, 0, nullptr, 0, 0);
    // Buckets on disk keep no pixels in the frame buffer.
    const int32_t eyes = (flags & RENDERf_BKT_WRITE) ? 0 : (flags & 3) == 3 ? 2 : 1;
    for (int32_t e = 0; e < eyes; e++) {
      if (eyes == 2)
        BufferSetEyeSide(fb, e);
      for (int32_t o = 0; o < 2; o++)
        for (int32_t y = 0; y < height; y++)
          for (int32_t x = 0; x < width; x++)
            for (int32_t c = 0; c < (o ? 1 : 3); c++)
              RenderBufferPixel(RSrvOutputBufferForTest(o), x, y)[c] = Value(o, y, x, c) + (float)e;
    }
    if (eyes == 2)
      BufferSetEyeSide(fb, 0);
  }
  static float Value(int32_t o, int32_t y, int32_t x, int32_t c) {
    return (float)o + (float)y / 8 + (float)x / 64 + (float)c / 512;
  }
  std::string Path(int32_t index, int32_t pass) {
    DString path;
    DStringInit(&path);
    FrameStorePath(index, pass, &path);
    std::string out = DStringString(&path);
    DStringFree(&path);
    return out;
  }
  std::vector<double> Parse(const std::string &path) { return RunPythonOracle(kReader, path); }
  RenderSettings *settings = nullptr;
  XFrameBuffer *fb = nullptr;
};

TEST_F(FrameStoreTest, AStructReaderParsesMonoStereoAndHeaderOnlyFiles) {
  struct Case {
    uint32_t flags;
    int32_t eyes;
    double magicLetter;  // 'F' or 'W'
  } cases[] = {{0, 1, 'F'}, {3, 2, 'F'}, {RENDERf_BKT_WRITE, 0, 'W'}};
  for (const Case &k : cases) {
    Make(8, 6, k.flags);
    ASSERT_EQ(FrameStore(nullptr, fb, settings, 3, 0, 3, 1, 1), 0);
    const std::string path = Path(3, 1);
    EXPECT_NE(access((path + ".part").c_str(), F_OK), 0);
    std::vector<double> v = Parse(path);
    ASSERT_GE(v.size(), 19u + 6 + 8);
    EXPECT_EQ(v[0], k.magicLetter);
    EXPECT_EQ(v[1], 20);
    EXPECT_EQ(v[2], 2);                        // outputs
    EXPECT_EQ(v[3], 6);                        // "beauty"
    EXPECT_EQ(v[4], 16);                       // the pattern
    EXPECT_EQ(v[5], 6);                        // statistics pairs
    EXPECT_EQ(v[6] * 100 + v[7], 806);         // width, height
    EXPECT_EQ(v[14], k.flags & 3);             // stereo mask
    EXPECT_EQ(v[18], 3);                       // client word B
    EXPECT_EQ(v[19], 0);                       // the colour output's type
    EXPECT_EQ(v[20], 4);                       // "out0"
    EXPECT_NEAR(v[21], 2.2, 1e-6);             // its gamma
    EXPECT_EQ(v[22], 1);                       // the alpha output
    const size_t stats = 25;
    EXPECT_EQ(v[stats], 0x46524D45);           // "FRME"
    EXPECT_EQ(v[stats + 5], 0x49524159);       // "IRAY", the last
    EXPECT_EQ(v[stats + 7], 3);                // NTHR's value
    size_t at = stats + 8;
    if (k.eyes) {
      at += 4;  // the trailer
      EXPECT_EQ(v[at - 3], k.flags & 3);
      EXPECT_EQ(v[at - 1], 4);                 // "out1"'s name length
    }
    ASSERT_LT(at, v.size());
    const size_t floats = (size_t)k.eyes * (3 + 1) * 8 * 6;
    ASSERT_EQ(v[at], floats);
    size_t p = at + 1;
    for (int32_t e = 0; e < k.eyes; e++)
      for (int32_t o = 0; o < 2; o++)
        for (int32_t y = 0; y < 6; y++)
          for (int32_t x = 0; x < 8; x++)
            for (int32_t c = 0; c < (o ? 1 : 3); c++, p++)
              ASSERT_EQ(v[p], Value(o, y, x, c) + (float)e) << e << o << y << x << c;
    EXPECT_EQ(v[p], 0);                        // nothing after the trailer
  }
}

// Frames whose pixels span many of the store's write windows (rows of 4.8 KB against a
// 256 KB window, both eyes) and whose colour rows are larger than a window (276 KB): every
// float the struct reader finds is the frame's, also after a header rewrite, and the
// mono file recalls to its colours.
TEST_F(FrameStoreTest, FramesLargerThanTheWriteWindowStoreAndRecallWhole) {
  struct Case {
    int32_t width, height;
    uint32_t flags;
    int32_t eyes;
  } cases[] = {{300, 230, 3, 2}, {23000, 3, 0, 1}};
  for (const Case &k : cases) {
    Make(k.width, k.height, k.flags);
    // A new file, then a header rewrite that copies the stored pixels across.
    for (int32_t create = 1; create >= 0; create--) {
      BufferSetRenderPassName(fb, create ? "beauty" : "renamed");
      ASSERT_EQ(FrameStore(nullptr, fb, settings, 3, 0, 3, 1, create), 0);
      std::vector<double> v = Parse(Path(3, 1));
      const size_t at = 25 + 8 + 4;  // outputs, statistics and trailer
      const size_t floats = (size_t)k.eyes * (3 + 1) * k.width * k.height;
      ASSERT_EQ(v.size(), at + 1 + floats + 1) << k.width;
      EXPECT_EQ(v[3], create ? 6 : 7);  // the pass name's length
      ASSERT_EQ(v[at], floats);
      EXPECT_EQ(v.back(), 0);  // nothing after the trailer
      size_t p = at + 1;
      for (int32_t e = 0; e < k.eyes; e++)
        for (int32_t o = 0; o < 2; o++)
          for (int32_t y = 0; y < k.height; y++)
            for (int32_t x = 0; x < k.width; x++)
              for (int32_t c = 0; c < (o ? 1 : 3); c++, p++)
                ASSERT_EQ(v[p], Value(o, y, x, c) + (float)e)
                    << k.width << create << e << o << y << x << c;
    }
    if (k.eyes != 1)
      continue;
    XObject recalled = nullptr;
    ASSERT_EQ(RenderServiceFuncs()->RSrv_FrameRecall(3, 1, nullptr, &recalled), 0);
    XFrameBuffer *got = XFrameBufferFromExport(recalled);
    ASSERT_NE(got, nullptr);
    ASSERT_EQ(BufferCount(got), 2);
    int32_t wrong = 0;
    for (int32_t y = 0; y < k.height; y++)
      for (int32_t x = 0; x < k.width; x++) {
        const float *px = RenderBufferPixel(BufferByIndex(got, 0), x, y);
        for (int32_t c = 0; c < 3; c++)
          wrong += !px || px[c] != Value(0, y, x, c);
      }
    XObjectRelease(recalled);
    EXPECT_EQ(wrong, 0) << k.width;
  }
}

TEST_F(FrameStoreTest, FilesWrittenByNumpyRecallToTheirPixels) {
  const std::string path = Path(4, 0);
  struct Case {
    int32_t passLength, countWord, nameWord, cut;
    bool ok;
  } cases[] = {
      {510, 2, -1, 0, true},    // the longest pass name a reader takes
      {511, 2, -1, 0, false},
      {4, 300, -1, 0, false},   // more outputs than a frame holds
      {4, 2, 1000, 0, false},   // a name longer than its field
      {4, 2, 64, 0, false},
      {4, 2, -1, 1, false},     // cut inside the pixels: fewer than the header claims
  };
  for (const Case &k : cases) {
    const std::string input = path + " 7 5 " + std::to_string(k.passLength) + " " +
                              std::to_string(k.countWord) + " " + std::to_string(k.nameWord) +
                              " " + std::to_string(k.cut) + " colour second";
    ASSERT_EQ(RunPythonOracle(kWriter, input).size(), 1u);
    const RenderJobFuncs *f = RenderServiceFuncs();
    char name[512] = "";
    int32_t w = 0, h = 0, outputs = 0, mask = -1, eye = -1, composite = -1;
    EXPECT_EQ(f->RSrv_FramePassInfo(4, 0, name, &w, &h, &outputs, &mask, &eye, &composite) == 0,
              k.passLength <= 510)
        << k.passLength;
    XObject recalled = nullptr;
    KxResult rc = f->RSrv_FrameRecall(4, 0, nullptr, &recalled);
    ASSERT_EQ(rc == 0, k.ok) << k.passLength << " " << k.countWord << " " << k.nameWord;
    if (!k.ok) {
      EXPECT_EQ(recalled, nullptr);
      continue;
    }
    EXPECT_EQ(strlen(name), (size_t)k.passLength);
    EXPECT_EQ(w * 100 + h, 705);
    XFrameBuffer *got = XFrameBufferFromExport(recalled);
    ASSERT_NE(got, nullptr);
    const RenderSettings *s = XFrameBufferRenderSettings(got);
    ASSERT_EQ(s->outputCount, 2);
    EXPECT_STREQ(s->outputs[1].name, "second");
    EXPECT_EQ(s->aaSamples, 4);
    EXPECT_EQ(s->threadCount, 3);
    ASSERT_EQ(BufferCount(got), 2);
    ASSERT_NE(RenderBufferPixel(BufferByIndex(got, 1), 6, 4), nullptr);
    int32_t n = 0;
    for (int32_t o = 0; o < 2; o++)
      for (int32_t y = 0; y < 5; y++)
        for (int32_t x = 0; x < 7; x++, n += 3) {
          const float *px = RenderBufferPixel(BufferByIndex(got, o), x, y);
          for (int32_t c = 0; c < 3; c++) {
            const float want = k.cut && n + c >= 2 * 5 * 7 * 3 / 2 ? 0.0f : Value(o, y, x, c);
            ASSERT_EQ(px[c], want) << o << y << x << c;
          }
        }
    XObjectRelease(recalled);
  }
  EXPECT_EQ(RenderServiceFuncs()->RSrv_FrameTestRecall(4, 0), 0);
  EXPECT_EQ(RenderServiceFuncs()->RSrv_FrameTestRecall(4, 1), (KxResult)0x80000017u);

  // A header that claims far more pixels than its file holds (a few kilobytes claiming
  // 100000 x 100000 of two colour outputs, 240 GB) is refused before a buffer is made.
  ASSERT_EQ(RunPythonOracle(kWriter, path + " 7 5 4 2 -1 0 colour second").size(), 1u);
  std::string bytes = ReadWholeFile(path);
  const size_t block = 12 + (4 + 4) + (4 + 10);  // magic, version, count, pass and pattern texts
  ASSERT_GT(bytes.size(), block + 12);
  for (size_t at : {block + 4, block + 8})
    bytes.replace(at, 4, std::string("\x00\x01\x86\xa0", 4));  // 100000, big-endian
  WriteWholeFile(path, bytes);
  XObject claimed = nullptr;
  EXPECT_EQ(RenderServiceFuncs()->RSrv_FrameRecall(4, 0, nullptr, &claimed), KXe_FAILED);
  EXPECT_EQ(claimed, nullptr);

  // The width described for both eyes side by side (composite 7) is twice the stored one;
  // one that cannot be given so refuses the file.
  const KxResult kNotAvailable = (KxResult)0x80000017u;
  struct Wide {
    uint32_t width, mask, composite;
    KxResult rc;
    int32_t described;
  } wide[] = {
      {100000, 3, 7, 0, 200000},
      {0x3fffffffu, 3, 7, 0, 0x7ffffffe},
      {0x40000000u, 3, 7, kNotAvailable, -1},
      {0x80000000u, 3, 7, kNotAvailable, -1},
      {0x40000000u, 0, 7, 0, 0x40000000},
  };
  for (const Wide &k : wide) {
    ASSERT_EQ(RunPythonOracle(kWriter, path + " 7 5 4 2 -1 0 colour second").size(), 1u);
    bytes = ReadWholeFile(path);
    const uint32_t words[3] = {k.width, k.mask, k.composite};
    const size_t at[3] = {block + 4, block + 36, block + 44};
    for (int i = 0; i < 3; i++)
      for (int b = 0; b < 4; b++)
        bytes[at[i] + b] = (char)(words[i] >> (24 - 8 * b));
    WriteWholeFile(path, bytes);
    char name[512] = "";
    int32_t w = -1, h = -1;
    EXPECT_EQ(RenderServiceFuncs()->RSrv_FramePassOutputInfo(4, 0, name, &w, &h, nullptr), k.rc)
        << k.width;
    if (k.rc == 0) {
      EXPECT_EQ(w, k.described) << k.width;
    }
  }
}

TEST_F(FrameStoreTest, AStoreThatFailsLeavesThePreviousFileAsItWas) {
  Make(64, 48, 0);
  ASSERT_EQ(FrameStore(nullptr, fb, settings, 3, 0, 3, 1, 1), 0);
  const std::string path = Path(3, 1);
  const std::string before = ReadWholeFile(path);
  ASSERT_GT(before.size(), 30000u);
  RenderBufferPixel(RSrvOutputBufferForTest(0), 0, 0)[0] = 99.0f;
  // The file system refuses every byte past the first 20000 of a file.
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 20000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const KxResult rc = FrameStore(nullptr, fb, settings, 3, 0, 3, 1, 1);
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, previous);
  EXPECT_NE(rc, 0);
  EXPECT_EQ(ReadWholeFile(path), before);
  EXPECT_NE(access((path + ".part").c_str(), F_OK), 0);
  // A header rewrite keeps the stored pixels and replaces the header.
  BufferSetRenderPassName(fb, "renamed");
  ASSERT_EQ(FrameStore(nullptr, fb, settings, 3, 0, 3, 1, 0), 0);
  const std::string after = ReadWholeFile(path);
  EXPECT_EQ(after.size(), before.size() + 1);
  EXPECT_EQ(after.substr(after.size() - 20000), before.substr(before.size() - 20000));
  EXPECT_NE(after.find("renamed"), std::string::npos);
  // A folder holding the stored frame's name: the finished file cannot be renamed over
  // it, so the store fails, closes its stream once and takes its temporary file away.
  const std::string taken = Path(5, 1);
  ASSERT_EQ(mkdir(taken.c_str(), 0755), 0);
  WriteWholeFile(taken + "/kept", "kept");
  EXPECT_EQ(FrameStore(nullptr, fb, settings, 5, 0, 3, 1, 1), KXe_FAILED);
  EXPECT_EQ(ReadWholeFile(taken + "/kept"), "kept");
  const std::string takenName = taken.substr(taken.rfind('/') + 1);
  int strays = 0;
  if (DIR *d = opendir(dir.path().c_str())) {
    while (const dirent *e = readdir(d))
      strays += strncmp(e->d_name, "frame0005", 9) == 0 && takenName != e->d_name;
    closedir(d);
  }
  EXPECT_EQ(strays, 0);
  // Deleting a frame goes from pass 0 up while files are there: without a pass 0 the
  // file of pass 1 stays.
  EXPECT_EQ(RenderServiceFuncs()->RSrv_FrameDelete(3), 0);
  EXPECT_EQ(access(path.c_str(), F_OK), 0);
}

// Saving every output of a stored frame's passes as images answers a failure when any
// output's file cannot be written, whichever output it is, and still writes the others.
TEST_F(FrameStoreTest, SavingStoredPassesAsImagesAnswersTheFailureOfAnyOutput) {
  struct Case {
    const char *blocked;  // a folder in the way of this file, or none
    bool fails;
  } cases[] = {{nullptr, false}, {"pout00000.tga", true}, {"pout10000.tga", true}};
  for (const Case &c : cases) {
    Make(4, 3, 0, 0);
    ASSERT_EQ(FrameStore(nullptr, fb, settings, 3, 0, 3, 1, 1), 0);
    const std::string folder = dir.Path(c.blocked ? c.blocked : "none") + ".d";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    if (c.blocked) {
      ASSERT_EQ(mkdir((folder + "/" + c.blocked).c_str(), 0755), 0);
    }
    const KxResult rc = RenderServiceFuncs()->RSrv_FrameSavePassesAsImages(
        3, (folder + "/p.tga").c_str(), IMAGE_TARGA_FORMAT, nullptr, nullptr);
    EXPECT_EQ(KX_FAILED(rc), c.fails) << (c.blocked ? c.blocked : "none") << " " << std::hex << rc;
    for (const char *name : {"pout00000.tga", "pout10000.tga"}) {
      struct stat st {};
      ASSERT_EQ(stat((folder + "/" + name).c_str(), &st), 0) << name;
      if (!c.blocked || strcmp(name, c.blocked) != 0) {
        EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_size > 18) << name;
      }
    }
  }
}

// Saving every output of a stored frame's passes as images never writes two of its files to
// one path: with a pattern that does not name the outputs the second output's save fails and
// the first output's file stays (by Python's struct, the colour's 32-bit Targa, not the
// alpha's 24-bit one); a pattern that cannot be expanded saves nothing and fails.
TEST_F(FrameStoreTest, SavingStoredPassesAsImagesNeverWritesTwoOutputsToOneFile) {
  struct Case {
    const char *pattern;
    bool fails;
    std::vector<std::pair<std::string, int>> files;  // each file and its pixel depth
  } cases[] = {
      {"[<output>]<FFFF>", false, {{"pout00000.tga", 32}, {"pout10000.tga", 24}}},
      {"x<FFFF>", true, {{"px0000.tga", 32}}},
      {"img[<output>", true, {}},
  };
  int n = 0;
  for (const Case &c : cases) {
    Make(4, 3, 0, 0);
    settings->outputPattern = c.pattern;
    ASSERT_EQ(FrameStore(nullptr, fb, settings, 3, 0, 3, 1, 1), 0);
    const std::string folder = dir.Path(("pattern" + std::to_string(n++)).c_str());
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const KxResult rc = RenderServiceFuncs()->RSrv_FrameSavePassesAsImages(
        3, (folder + "/p.tga").c_str(), IMAGE_TARGA_FORMAT, nullptr, nullptr);
    EXPECT_EQ(KX_FAILED(rc), c.fails) << c.pattern << " " << std::hex << rc;
    std::string want, depths = RunCommand("cd '" + folder + "' && /usr/bin/python3 -c \"\n"
                                          "import glob, struct\n"
                                          "for f in sorted(glob.glob('*')):\n"
                                          "  print(f, struct.unpack('<16xBB', open(f, 'rb').read(18))[0])\n\"");
    for (const auto &f : c.files)
      want += f.first + " " + std::to_string(f.second) + "\n";
    EXPECT_EQ(depths, want) << c.pattern;
  }
}

}  // namespace
