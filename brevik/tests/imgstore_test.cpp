// The image store: the records and tiles of a store file as an independent
// Python reader finds them (sizes, tile sizes, level 0 as the image, coarse
// levels as numpy's box reductions), images read back at a size, missing
// keys and files, replacing, keys, the progress monitor, MIP maps of stacks
// made from a stored key, and store files whose records do not hold what
// their header promises.
#include <brevik/blk.h>
#include <brevik/ckpt.h>
#include <brevik/image.h>
#include <brevik/iutils.h>
#include <brevik/recstore.h>
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "faultinject.h"
#include "imagesupport.h"
#include "iutilsupport.h"
#include "testfiles.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartUtilities, StopUtilities, true);

Image RandomImage(ImagePixelFormat format, int32_t w, int32_t h, uint32_t seed) {
  return MakeImage(format, w, h, RandomPixels(format, (uint32_t)(w * h), seed));
}

// Adds the image under key, failures coming back as codes.
KxResult Add(const std::string &path, Image image, const char *key, int32_t replace,
             XObject monitor = nullptr) {
  return Catch([&] { ImgStoreAddImage(path.c_str(), image, key, replace, monitor); });
}

// The stored image (one reference, or null) and the code the call raised.
Image Get(const std::string &path, const char *key, int32_t size, KxResult *code = nullptr) {
  Image image = nullptr;
  KxResult c = Catch([&] { image = ImgStoreGetImage(path.c_str(), key, size); });
  if (code)
    *code = c;
  else
    EXPECT_EQ(c, 0);
  return image;
}

std::set<std::string> Keys(const std::string &path) {
  StrHash *keys = StrHashCreate(1);
  ImgStoreGetKeys(path.c_str(), keys);
  std::set<std::string> out;
  StrHashEnumerate(
      keys, [](void *data, const char *key, void *) { ((std::set<std::string> *)data)->insert(key); },
      &out);
  StrHashDestroy(keys);
  return out;
}

// ---- The file as an independent reader sees it ----------------------------------------------

// The record store read by its layout (the record store tests' reader); for
// "file key isfloat level1" lines
// the key's header, each level's size and tile bytes (tile size by the rule),
// level 0 against <key>.in (RGBA), level 1 against <level1> and every later
// level against the box reduction of the one before.  Prints per key:
// "key w h format range0 range1 levels tiles(level 0) problems".
const char kStoreReader[] = R"(
import struct, sys
import numpy as np
sys.path.insert(0, sys.stdin.readline().strip())
import recstore_list
f32 = np.float32
def records(data):
    entries = recstore_list.read_entries(data, b'imagarch')
    out = {}
    for at, (off, length, parent, code, name) in entries.items():
        path = tuple((struct.pack('>I', c).decode(), n.decode())
                     for c, n in recstore_list.element_path(entries, at))
        out[path] = data[off:off + length] if off else b''
    return out
def tile_size(w, h, isfloat):
    t, cap = 1, 16 if isfloat else 32
    while t < min(w, h) and t < cap:
        t *= 2
    return t
def untile(raw, w, h, isfloat):
    t = tile_size(w, h, isfloat)
    across, down = -(-w // t), -(-h // t)
    dtype = np.float32 if isfloat else np.uint8
    a = np.frombuffer(raw, dtype=dtype)
    assert a.size == across * down * t * t * 4, 'tile bytes'
    a = a.reshape(down, across, t, t, 4).transpose(0, 2, 1, 3, 4).reshape(down * t, across * t, 4)
    return a[:h, :w], t
def reduce(prev, isfloat):
    h, w = prev.shape[:2]
    p = prev if isfloat else prev.astype(np.int64)
    if h == 1 or w == 1:
        f = p.reshape(-1, 4)
        e = (f[0::2] + f[1::2]) * f32(0.5) if isfloat else (f[0::2] + f[1::2]) >> 1
        return e.reshape(max(h // 2, 1), max(w // 2, 1), 4)
    a, b, c, d = p[0::2, 0::2], p[0::2, 1::2], p[1::2, 0::2], p[1::2, 1::2]
    return (((a + b) + c) + d) * f32(0.25) if isfloat else (a + b + c + d) >> 2
for line in sys.stdin:
    name, key, isfloat, level1 = line.split()
    isfloat = isfloat == '1'
    recs = records(open(name, 'rb').read())
    head = recs[(('IMAG', key),)]
    w, h, fmt = struct.unpack_from('<III', head, 0)
    r0, r1 = struct.unpack_from('<ff', head, 12)
    problems, levels, prev, first_tile = [], 0, None, 0
    while (('IMAG', key), ('LEVL', str(levels))) in recs:
        lw, lh = struct.unpack('<II', recs[(('IMAG', key), ('LEVL', str(levels)))])
        px, t = untile(recs[(('IMAG', key), ('BLKS', str(levels)))], lw, lh, isfloat)
        if levels == 0:
            first_tile = t
            want = np.fromfile(key + '.in', dtype=np.float32 if isfloat else np.uint8)
            if not np.array_equal(px.reshape(-1), want):
                problems.append('level0')
        elif levels == 1:
            want = np.fromfile(level1, dtype=np.float32 if isfloat else np.uint8)
            if not np.array_equal(px.reshape(-1), want):
                problems.append('level1')
        elif not np.array_equal(px, reduce(prev, isfloat)):
            problems.append('level%d' % levels)
        prev, levels = px, levels + 1
    print(key, w, h, fmt, repr(r0), repr(r1), levels, first_tile, ','.join(problems) or 'none')
)";

TEST(ImageStoreFile, RecordsAndTilesAsAnIndependentReaderFindsThem) {
  ScratchDir dir("imgstore-file");
  std::string store = dir.Path("textures.isis");
  struct Case {
    const char *key;
    ImagePixelFormat format;
    int32_t w, h, levels, tile;
  } cases[] = {{"float", IMAGE_RGBAFP, 37, 23, 7, 16}, {"bytes", IMAGE_RGB, 53, 40, 7, 32},
               {"row", IMAGE_RGBA, 29, 1, 6, 1},       {"grey", IMAGE_GREYFP, 12, 6, 5, 8},
               {"dot", IMAGE_RGBA, 1, 1, 2, 1}};
  std::string list = SourcePath("brevik/tests/oracles") + "\n";
  for (const Case &c : cases) {
    Image image = RandomImage(c.format, c.w, c.h, (uint32_t)c.w);
    ASSERT_EQ(Add(store, image, c.key, c.key == cases[0].key), 0) << c.key;
    int isFloat = (c.format & IMAGE_FLOAT_BIT) != 0;
    ImagePixelFormat tiles = isFloat ? IMAGE_RGBAFP : IMAGE_RGBA;
    WriteWholeFile(dir.Path((std::string(c.key) + ".in").c_str()), ImageBytes(image, tiles));
    // Level 1: the image resampled (Gaussian) into the level's size.
    int32_t lw = 1, lh = 1;
    while (lw * 2 < c.w)
      lw *= 2;
    while (lh * 2 < c.h)
      lh *= 2;
    Image half = ImageCreate(tiles, lw, lh);
    ImageResample(half, image, IMAGE_RESAMPLE_GAUSSIAN);
    WriteWholeFile(dir.Path((std::string(c.key) + ".l1").c_str()), ImageBytes(half, tiles));
    XObjectRelease(half);
    XObjectRelease(image);
    list += store + " " + c.key + " " + (isFloat ? "1 " : "0 ") + dir.Path(c.key) + ".l1\n";
  }
  std::istringstream out(RunPython(dir.path(), kStoreReader, list));
  for (const Case &c : cases) {
    std::string key, problems, r0, r1;
    int32_t w, h, format, levels, tile;
    out >> key >> w >> h >> format >> r0 >> r1 >> levels >> tile >> problems;
    SCOPED_TRACE(key);
    EXPECT_EQ(key, c.key);
    EXPECT_EQ(w, c.w);
    EXPECT_EQ(h, c.h);
    EXPECT_EQ(format, c.format);
    EXPECT_EQ(levels, c.levels);
    EXPECT_EQ(tile, c.tile);
    EXPECT_EQ(problems, "none");
    if (!(c.format & IMAGE_FLOAT_BIT)) {
      EXPECT_EQ(r0, "0.0");  // byte images: the range 0 to 1
      EXPECT_EQ(r1, "1.0");
    }
  }
  EXPECT_EQ(Keys(store), (std::set<std::string>{"float", "bytes", "row", "grey", "dot"}));
}

// ---- Reading back --------------------------------------------------------------------------------

TEST(ImageStoreRead, SizesFollowTheStoredAspect) {
  ScratchDir dir("imgstore-read");
  std::string store = dir.Path("s.isis");
  Image wide = RandomImage(IMAGE_RGBA, 640, 480, 1);
  Image tall = RandomImage(IMAGE_RGB, 480, 640, 2);
  ASSERT_EQ(Add(store, wide, "wide", 1), 0);
  ASSERT_EQ(Add(store, tall, "tall", 0), 0);
  // Size 0: the stored image, byte for byte.
  Image back = Get(store, "wide", 0);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(ImageWidth(back), 640);
  EXPECT_EQ(ImageHeight(back), 480);
  EXPECT_EQ(ImageGetFormat(back), IMAGE_RGBA);
  EXPECT_TRUE(ImageBytes(back, IMAGE_RGBA) == ImageBytes(wide, IMAGE_RGBA));
  XObjectRelease(back);
  back = Get(store, "tall", -5);
  EXPECT_EQ(ImageWidth(back), 480);
  EXPECT_EQ(ImageHeight(back), 640);
  EXPECT_TRUE(ImageBytes(back, IMAGE_RGB) == ImageBytes(tall, IMAGE_RGB));
  XObjectRelease(back);
  // Size 100: level 3 (128 x 64), the one the MIP map builds, resampled to 100 x 75.
  back = Get(store, "wide", 100);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(ImageWidth(back), 100);
  EXPECT_EQ(ImageHeight(back), 75);
  MIPmap *map = MIPmapCreate(wide, 1, 1, 1, 1, 1);
  int32_t lw, lh;
  std::vector<float> texels = LevelTexels(map, 3, &lw, &lh);
  ASSERT_EQ(lw, 128);
  ASSERT_EQ(lh, 64);
  Image texelImage = MakeImage(IMAGE_RGBAFP, lw, lh,
                                std::string((const char *)texels.data(), texels.size() * 4));
  Image level3 = ImageDuplicate(texelImage, IMAGE_RGBA);  // the byte level again
  Image expect = ImageCreate(IMAGE_RGBA, 100, 75);
  ImageResample(expect, level3, IMAGE_RESAMPLE_GAUSSIAN);
  EXPECT_TRUE(ImageBytes(back, IMAGE_RGBA) == ImageBytes(expect, IMAGE_RGBA));
  XObjectRelease(texelImage);
  XObjectRelease(expect);
  XObjectRelease(level3);
  XObjectRelease(back);
  MIPmapDestroy(map);
  // Upright: the width follows the aspect; beyond the stored size: from level 0.
  back = Get(store, "tall", 100);
  EXPECT_EQ(ImageWidth(back), 75);
  EXPECT_EQ(ImageHeight(back), 100);
  XObjectRelease(back);
  back = Get(store, "wide", 1000);
  EXPECT_EQ(ImageWidth(back), 1000);
  EXPECT_EQ(ImageHeight(back), 750);
  XObjectRelease(back);
  ImageMetrics metrics;
  ImgStoreGetMetrics(store.c_str(), "wide", 100, &metrics);
  EXPECT_EQ(metrics.width, 100);
  EXPECT_EQ(metrics.height, 75);
  EXPECT_EQ(metrics.format, IMAGE_RGBA);
  EXPECT_DOUBLE_EQ(metrics.pixelAspect, 640.0 / 480.0);
  EXPECT_EQ(metrics.layer, -1);
  ImgStoreGetMetrics(store.c_str(), "tall", 0, &metrics);
  EXPECT_EQ(metrics.width, 480);
  EXPECT_EQ(metrics.height, 640);
  XObjectRelease(wide);
  XObjectRelease(tall);
}

TEST(ImageStoreRead, MissingKeysAndFiles) {
  ScratchDir dir("imgstore-missing");
  std::string store = dir.Path("s.isis");
  Image image = RandomImage(IMAGE_RGBA, 8, 8, 3);
  ASSERT_EQ(Add(store, image, "here", 1), 0);
  EXPECT_EQ(Get(store, "gone", 0), nullptr);
  ImageMetrics metrics;
  memset(&metrics, 0x55, sizeof metrics);
  ImgStoreGetMetrics(store.c_str(), "gone", 0, &metrics);
  EXPECT_EQ(metrics.layer, -1);
  EXPECT_EQ(metrics.width, 0);
  EXPECT_EQ(metrics.height, 0);
  std::string none = dir.Path("none.isis");
  KxResult code;
  EXPECT_EQ(Get(none, "here", 0, &code), nullptr);
  EXPECT_EQ(code, KXe_NOTFOUND);
  memset(&metrics, 0x55, sizeof metrics);
  ImgStoreGetMetrics(none.c_str(), "here", 0, &metrics);
  EXPECT_EQ(metrics.layer, -1);
  EXPECT_EQ(metrics.width, 0);
  EXPECT_TRUE(Keys(none).empty());
  EXPECT_EQ(Add(store, image, "", 0), KXe_BADARG);
  EXPECT_EQ(Add(store, nullptr, "k", 0), KXe_BADARG);
  XObjectRelease(image);
}

TEST(ImageStoreWrite, ReplacingAndAddingKeys) {
  ScratchDir dir("imgstore-keys");
  std::string store = dir.Path("s.isis");
  Image big = RandomImage(IMAGE_RGBAFP, 64, 64, 4), small = RandomImage(IMAGE_RGBA, 4, 4, 5);
  ASSERT_EQ(Add(store, big, "a", 0), 0);  // adding makes the file
  ASSERT_EQ(Add(store, big, "b", 0), 0);
  EXPECT_EQ(Keys(store), (std::set<std::string>{"a", "b"}));
  // A key stored again keeps none of its old levels.
  ASSERT_EQ(Add(store, small, "a", 0), 0);
  Image back = Get(store, "a", 0);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(ImageWidth(back), 4);
  EXPECT_TRUE(ImageBytes(back, IMAGE_RGBA) == ImageBytes(small, IMAGE_RGBA));
  XObjectRelease(back);
  back = Get(store, "a", 64);
  EXPECT_EQ(ImageWidth(back), 64);
  XObjectRelease(back);
  // Replacing starts the file afresh.
  ASSERT_EQ(Add(store, small, "c", 1), 0);
  EXPECT_EQ(Keys(store), (std::set<std::string>{"c"}));
  StrHash *plain = StrHashCreate(0);  // a table that keeps no copies gets nothing
  ImgStoreGetKeys(store.c_str(), plain);
  EXPECT_EQ(StrHashLookupKey(plain, "c"), nullptr);
  StrHashDestroy(plain);
  XObjectRelease(big);
  XObjectRelease(small);
}

TEST(ImageStoreWrite, TheMonitorCountsStepsAndCanAbort) {
  ScratchDir dir("imgstore-monitor");
  std::string store = dir.Path("s.isis");
  Image image = RandomImage(IMAGE_RGBA, 640, 480, 6);
  TestMonitor monitor;
  ASSERT_EQ(Add(store, image, "k", 1, monitor.Object()), 0);
  EXPECT_EQ(monitor.total, 2u * 11 + 1);
  EXPECT_EQ(monitor.steps, 2u * 11 + 1);
  TestMonitor stop;
  stop.failAt = 3;
  EXPECT_EQ(Add(store, image, "late", 0, stop.Object()), (KxResult)0x80000007u);
  EXPECT_EQ(stop.steps, 3u);
  // What was written stays; the key without levels reads as missing.
  EXPECT_EQ(Get(store, "late", 0), nullptr);
  Image back = Get(store, "k", 0);
  EXPECT_NE(back, nullptr);
  XObjectRelease(back);
  XObjectRelease(image);
}

TEST(ImageStoreWrite, AllocationFailuresReleaseWhatWasMade) {
  ScratchDir dir("imgstore-fail");
  ImageTestSetProcessors(4);
  struct Context {
    std::string path;
    Image image;
  } context = {dir.Path("s.isis"), RandomImage(IMAGE_RGBA, 40, 20, 7)};
  ImgStoreAddImage(context.path.c_str(), context.image, "k", 1, nullptr);
  // Adding changes what the store keeps, so each budget only has to fail cleanly, and
  // leave the store to take the next add (on any number of resampling threads).
  int64_t allowed = 0;
  for (; allowed < 4000; allowed += 7) {
    FaultRun run = RunWithAllocationBudget(
        [](void *c) {
          Context *k = (Context *)c;
          ImgStoreAddImage(k->path.c_str(), k->image, "k", 0, nullptr);
        },
        &context, allowed);
    if (run.code == 0)
      break;
    EXPECT_EQ(run.code, KXe_OUTOFMEMORY) << allowed;
  }
  EXPECT_LT(allowed, 4000);
  // Reading releases all it made on every path (the store's reader, made by
  // the first read, stays with the store).
  XObjectRelease(ImgStoreGetImage(context.path.c_str(), "k", 7));
  int64_t made = SweepAllocationFailures(
      [](void *c) {
        Context *k = (Context *)c;
        XObjectRelease(ImgStoreGetImage(k->path.c_str(), "k", 7));
      },
      &context, 3000);
  EXPECT_GT(made, 0);
  Image back = ImgStoreGetImage(context.path.c_str(), "k", 0);
  EXPECT_NE(back, nullptr);
  if (back) {
    EXPECT_TRUE(ImageBytes(back, IMAGE_RGBA) == ImageBytes(context.image, IMAGE_RGBA));
  }
  XObjectRelease(back);
  ImageTestSetProcessors(0);
  XObjectRelease(context.image);
}

// ---- MIP maps of stored keys ---------------------------------------------------------------------

TEST(ImageStoreMaps, AStackOfAStoredKeySamplesAsTheOriginal) {
  ScratchDir dir("imgstore-mip");
  std::string store = dir.Path("s.isis");
  struct Case {
    ImagePixelFormat format;
    int32_t w, h, wrap, filter;
  } cases[] = {{IMAGE_RGBA, 100, 60, 1, 1}, {IMAGE_RGBAFP, 33, 70, 0, 2}, {IMAGE_RGB, 1, 1, 3, 0}};
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> position(-0.2, 1.2), width(0.0, 0.6);
  int n = 0;
  for (const Case &c : cases) {
    std::string key = "key" + std::to_string(n++);
    Image image = RandomImage(c.format, c.w, c.h, (uint32_t)c.w);
    ASSERT_EQ(Add(store, image, key.c_str(), 0), 0);
    TestStack stack;
    snprintf(stack.metrics.storePath, sizeof stack.metrics.storePath, "%s", store.c_str());
    snprintf(stack.metrics.storeKey, sizeof stack.metrics.storeKey, "%s", key.c_str());
    MIPmap *stored = MIPmapCreateStack(stack.Object(), c.wrap, c.wrap, c.filter, 1.0f, 1.0f);
    MIPmap *direct = MIPmapCreate(image, c.wrap, c.wrap, c.filter, 1.0f, 1.0f);
    ASSERT_NE(stored, nullptr);
    ASSERT_NE(stored, direct);
    for (int k = 0; k < 200; k++) {
      double u = position(rng), v = position(rng), w = k % 4 ? width(rng) * width(rng) : 2.0;
      float a[4], b[4];
      MIPmapSample(stored, u, v, w, a);
      MIPmapSample(direct, u, v, w, b);
      ASSERT_EQ(0, memcmp(a, b, sizeof a)) << key << " at " << u << "," << v << " width " << w;
    }
    MIPmapDestroy(stored);
    MIPmapDestroy(direct);
    XObjectRelease(image);
  }
  // A stored key that is missing: the stack's base image, here none.
  TestStack missing;
  snprintf(missing.metrics.storePath, sizeof missing.metrics.storePath, "%s", store.c_str());
  snprintf(missing.metrics.storeKey, sizeof missing.metrics.storeKey, "nothing");
  MIPmap *empty = MIPmapCreateStack(missing.Object(), 1, 1, 1, 1, 1);
  EXPECT_EQ(MIPmapTestLevel(empty, -1, nullptr, nullptr, nullptr), 1);
  MIPmapDestroy(empty);
  // A store file that is missing: the failure passes on.
  snprintf(missing.metrics.storePath, sizeof missing.metrics.storePath, "%s",
           dir.Path("none.isis").c_str());
  EXPECT_EQ(Catch([&] { EXPECT_EQ(MIPmapCreateStack(missing.Object(), 1, 1, 1, 1, 1), nullptr); }),
            KXe_NOTFOUND);
}

// ---- Store files that do not hold what their headers promise ----------------------------------------

// Changes one record of key in the file (through the store's shared object): its data
// replaced by bytes.
void Rewrite(const std::string &path, const char *key, uint32_t code, const char *name,
             const std::string &bytes) {
  RecordStore s = nullptr;
  ASSERT_EQ(Catch([&] {
              s = ManagedStoreOpen(ManagedStoreLookup(path.c_str(), RECSTORE_KIND_IMAGES),
                                   RECSTORE_UPDATE);
            }),
            0);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(RecSelect(s, IMGSTORE_IMAG, key, nullptr), 0);
  if (code) {
    ASSERT_EQ(RecBase(s, RECBASE_PUSH), 0);
    ASSERT_EQ(RecSelect(s, code, name, nullptr), 0);
  }
  ASSERT_EQ(RecSetSize(s, bytes.size()), 0);
  if (!bytes.empty()) {
    ASSERT_EQ(RecWrite(s, bytes.data(), 0, bytes.size()), 0);
  }
  RecBase(s, RECBASE_CLEAR);
}

TEST(ImageStoreRead, RecordsThatDisagreeWithTheirHeaderAreRefused) {
  ScratchDir dir("imgstore-bad");
  Image image = RandomImage(IMAGE_RGBA, 64, 32, 8);
  struct Case {
    const char *what;
    uint32_t code;
    const char *name;
    std::string bytes;
  } cases[] = {
      {"short tiles", IMGSTORE_BLKS, "2", std::string(100, 'x')},
      {"level size", IMGSTORE_LEVL, "1", std::string("\x21\0\0\0\x10\0\0\0", 8)},
      {"format 7", 0, "", std::string("\x40\0\0\0\x20\0\0\0\x07\0\0\0\0\0\0\0\0\0\x80\x3f", 20)},
      {"short header", 0, "", std::string("\x40\0\0\0", 4)},
      {"huge sides", 0, "", std::string("\xff\xff\xff\x7f\xff\xff\xff\x7f\x04\0\0\0\0\0\0\0\0\0\0\0", 20)},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = dir.Path(("bad" + std::to_string(n++) + ".isis").c_str());
    ASSERT_EQ(Add(path, image, "k", 1), 0);
    Rewrite(path, "k", c.code, c.name, c.bytes);
    KxResult code;
    EXPECT_EQ(Get(path, "k", 8, &code), nullptr);
    EXPECT_EQ(code, BLK_E_FAILED);
    TestStack stack;
    snprintf(stack.metrics.storePath, sizeof stack.metrics.storePath, "%s", path.c_str());
    snprintf(stack.metrics.storeKey, sizeof stack.metrics.storeKey, "k");
    EXPECT_EQ(Catch([&] { EXPECT_EQ(MIPmapCreateStack(stack.Object(), 1, 1, 1, 1, 1), nullptr); }),
              BLK_E_FAILED);
    ImageMetrics metrics;
    ImgStoreGetMetrics(path.c_str(), "k", 0, &metrics);
    EXPECT_EQ(metrics.width, 0);
  }
  XObjectRelease(image);
}

}  // namespace
