// ctest label: thread (also run under ThreadSanitizer)
// Frame buffers: the life of a frame buffer through a render with colour,
// alpha and depth buffers in every storage mode, exports released on two
// threads and a next frame freeing the live outputs; the allocation,
// pass-name and alpha-output cases as tables; a buffer too large to store.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/attrib.h>
#include <brevik/db.h>
#include <brevik/guid.h>
#include <brevik/image.h>
#include <talmor/item.h>
#include <talmor/rndjob.h>
#include <talmor/rndr.h>

#include "dbcapture.h"
#include "faultinject.h"
#include "pyoracle.h"
#include "shadetest.h"
#include "tblxtest.h"

// A buffer of 100000 x 100000 colours cannot be had: the allocator answers null.
extern "C" __attribute__((visibility("default"), used)) const char *__asan_default_options() {
  return "allocator_may_return_null=1";
}

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartTableauProgram, StopTableauProgram, true);

class FrameBufferTest : public ShadeSceneTest {
 protected:
  void SetUp() override {
    ShadeSceneTest::SetUp();
    ASSERT_EQ(RenderJobStartup(), 1);
    settings = RenderSettingsAllocate();
    settings->width = 8;
    settings->height = 6;
  }
  void TearDown() override {
    RenderSettingsFree(settings);
    RenderJobShutdown();
    ShadeSceneTest::TearDown();
  }
  // Appends an output of the type with the item and the bins.
  void AddOutput(int32_t type, CineItem *item, std::vector<void *> bins = {}) {
    RenderOutput *o = &settings->outputs[settings->outputCount++];
    RenderOutputInit(o);
    o->type = type;
    o->components = type == RENDER_OUTPUT_COLOR ? 3 : 1;
    o->item = item;
    for (void *b : bins)
      OrdAppend(&o->bins, b);
    settings->outputChannels += o->components;
  }
  XFrameBuffer *Create() {
    XFrameBuffer *fb = nullptr;
    EXPECT_EQ(Catch([&] { fb = XFrameBufferCreate(settings, 8, 6, 3, 2, 0, 0); }), 0);
    return fb;
  }
  CineItem *Item(CineItem *parent = nullptr) { return Make(LayerType(0), parent); }
  RenderSettings *settings = nullptr;
};

template <class R, class... A>
R Slot(XObject b, int slot, A... args) {
  return XCOM_METHOD(b, slot, R (*)(XObject, A...))(b, args...);
}

TEST_F(FrameBufferTest, LifeThroughARenderInEveryStorageMode) {
  for (uint32_t mode = 0; mode < 4; mode++) {
    SCOPED_TRACE("storage mode " + std::to_string(mode));
    settings->outputCount = 0;
    settings->outputChannels = 0;
    settings->renderFlags = mode;
    int bin = 0;
    AddOutput(RENDER_OUTPUT_COLOR, nullptr, {&bin});
    AddOutput(RENDER_OUTPUT_ALPHA, nullptr, {&bin});
    AddOutput(2, nullptr);  // depth
    XFrameBuffer *fb = Create();
    ASSERT_NE(fb, nullptr);
    float *line = nullptr;
    EXPECT_EQ(BufferGetLineBuffer(fb, &line), 0);
    ASSERT_NE(line, nullptr);
    line[8 * 2 * 5 - 1] = 1;  // width x 2 x channels floats
    XFrameBufferRenderBegin(fb, settings);
    const char *servers[] = {"shade.color", "shade.alpha", "depth"};
    for (int i = 0; i < 3; i++) {
      XObject rb = nullptr;
      ASSERT_EQ(Catch([&] { rb = BufferAllocate(fb, servers[i], nullptr, "", servers[i], 0, 0); }), 0);
      ASSERT_NE(rb, nullptr);
      float *p = Slot<float *>(rb, RENDERBUFFER_SLOT_PIXEL, (int32_t)7, (int32_t)5);
      ASSERT_NE(p, nullptr);
      p[0] = 0.5f;
    }
    EXPECT_EQ(BufferCount(fb), 3);
    // The live record holds work arrays; the end frees them and keeps a deep copy.
    settings->imageWork.rows = 1;
    settings->imageWork.rowBytes = 8 * sizeof(float);
    settings->imageWork.row = (void **)StdAlloc(sizeof(void *));
    settings->imageWork.row[0] = StdAlloc(8 * sizeof(float));
    ASSERT_EQ(Catch([&] { XFrameBufferRenderEnd(fb, settings); }), 0);
    EXPECT_EQ(settings->imageWork.row, nullptr);
    EXPECT_NE(XFrameBufferRenderSettings(fb), settings);
    XObject a = nullptr, b = nullptr;
    ASSERT_EQ(Catch([&] {
      a = XFrameBufferToExport(fb);
      b = XFrameBufferToExport(fb);
    }), 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(XFrameBufferFromExport(a), fb);
    std::thread t1([a] { XObjectRelease(a); }), t2([b] { XObjectRelease(b); });
    t1.join();
    t2.join();
    // The next frame frees the live outputs' bin lists; the finished frame buffer still answers.
    RenderFreeOutputs(settings);
    EXPECT_EQ(BufferAlphaIndex(fb, 0), 1);
    EXPECT_EQ(BufferAlphaIndex(fb, 1), -1);
    EXPECT_EQ(XFrameBufferRenderSettings(fb)->outputs[0].bins.count, 1u);
    EXPECT_EQ(Slot<float *>(BufferAlpha(fb, 0), RENDERBUFFER_SLOT_PIXEL, (int32_t)7, (int32_t)5)[0], 0.5f);
    DbCapture capture(5);
    DBselect("fbtrack", 1);
    EXPECT_EQ(XFrameBufferDestroy(fb), 0);
    DBselect("fbtrack", 0);
    char want[128];
    snprintf(want, sizeof want, "%p - XFrameBufferRelease() called; refCount will be 0", (void *)fb);
    EXPECT_TRUE(capture.contains(want)) << capture.text();
  }
}

TEST_F(FrameBufferTest, ReferenceStepsAreTracked) {
  DbCapture capture(5);
  DBselect("fbtrack", 1);
  XFrameBuffer *fb = Create();
  XObject object = nullptr;
  ASSERT_EQ(Catch([&] { object = XFrameBufferToExport(fb); }), 0);
  EXPECT_EQ(XFrameBufferDestroy(fb), 1);  // the object still holds one
  XObjectRelease(object);
  DBselect("fbtrack", 0);
  char line[3][128];
  snprintf(line[0], 128, "%p - XFrameBufferCreate() called; refCount 1", (void *)fb);
  snprintf(line[1], 128, "%p - XFrameBufferToExport() called; refCount increased to 2", (void *)fb);
  snprintf(line[2], 128, "%p - XFrameBufferRelease() called; refCount will be 0", (void *)fb);
  for (const char *l : line)
    EXPECT_TRUE(capture.contains(l)) << l << "\n" << capture.text();
}

TEST_F(FrameBufferTest, AllocationFindsByIdentityOrServerAndItem) {
  CineItem *i1 = Item(), *i2 = Item();
  XFrameBuffer *fb = Create();
  struct Case {
    const char *server, *identity;
    CineItem *item;
    int32_t unnamed;
    int expect;  // index of the buffer answered; -1 a new one
    int count;   // buffers afterwards
  } cases[] = {
      {"shade.color", "beauty", i1, 1, -1, 1},
      {"depth", "beauty", i2, 0, 0, 1},       // same identity: the first, whatever else
      {"shade.color", "", i2, 0, -1, 2},      // no identity, another item: new
      {"shade.color", "", nullptr, 0, 0, 2},  // null item: the first of the server
      {"shade.color", nullptr, i2, 0, 1, 2},
      {"depth", "", nullptr, 0, -1, 3},
  };
  for (const Case &c : cases) {
    XObject rb = nullptr;
    ASSERT_EQ(Catch([&] { rb = BufferAllocate(fb, c.server, c.item, c.identity, "name", c.unnamed, 0); }), 0);
    EXPECT_EQ(BufferCount(fb), c.count) << c.server;
    EXPECT_EQ(rb, BufferByIndex(fb, c.expect < 0 ? c.count - 1 : c.expect)) << c.server;
    if (c.expect < 0)  // a new buffer sets the unnamed bit of its mode
      EXPECT_EQ(Slot<int32_t>(rb, RENDERBUFFER_SLOT_MODE) & 8, c.unnamed ? 8 : 0) << c.server;
  }
  EXPECT_EQ(BufferLookupByIdentity(fb, "beauty"), BufferByIndex(fb, 0));
  EXPECT_EQ(BufferLookup(fb, "shade.color", i2), BufferByIndex(fb, 1));
  EXPECT_EQ(BufferLookup(fb, "motion", nullptr), nullptr);
  EXPECT_EQ(BufferByIndex(fb, 3), nullptr);
  int32_t w = 0, h = 0;
  EXPECT_EQ(BufferSize(fb, 2, &w, &h), 0);
  EXPECT_EQ(w * 10 + h, 86);
  EXPECT_EQ(BufferSize(fb, 3, &w, &h), KXe_NOTFOUND);
  EXPECT_EQ(ResetBufferImageTree(fb, 9), KXe_NOTFOUND);
  EXPECT_EQ(ResetBufferImageTree(fb, 0), 0);
  // No such server: 0x80000017 and no buffer.
  EXPECT_EQ(Catch([&] { BufferAllocate(fb, "no.such.output", nullptr, "", "x", 0, 0); }), KXe_NOTFOUND);
  EXPECT_EQ(BufferCount(fb), 3);
  // One storage each: selecting the other eye fails, the eye side is still set.
  EXPECT_EQ(BufferSetEyeSide(fb, 5), KXe_FAILED);
  int32_t side = 0;
  BufferGetEyeSide(fb, &side);
  EXPECT_EQ(side, 1);
  EXPECT_EQ(XFrameBufferDestroy(fb), 0);
}

TEST_F(FrameBufferTest, AColourBufferTooLargeFailsWithOutOfMemory) {
  XFrameBuffer *fb = nullptr;
  ASSERT_EQ(Catch([&] { fb = XFrameBufferCreate(settings, 100000, 100000, 0, 0, 0, 0); }), 0);
  EXPECT_EQ(Catch([&] { BufferAllocate(fb, "shade.color", nullptr, "", "c", 0, 0); }), KXe_OUTOFMEMORY);
  EXPECT_EQ(BufferCount(fb), 0);
  // Buckets on disk: no storage, so the buffer is made.
  EXPECT_EQ(Catch([&] { BufferAllocate(fb, "shade.color", nullptr, "", "c", 0, 1); }), 0);
  EXPECT_EQ(BufferBucketsOnDisk(fb, 0), 1);
  EXPECT_EQ(XFrameBufferDestroy(fb), 0);
}

TEST_F(FrameBufferTest, PassNamesUpTo511Characters) {
  XFrameBuffer *fb = Create();
  char got[512];
  const struct {
    size_t length;
    KxResult code;
    size_t kept;
  } cases[] = {{0, 0, 0}, {5, 0, 5}, {511, 0, 511}, {512, KXe_FAILED, 511}, {2000, KXe_FAILED, 511}};
  for (const auto &c : cases) {
    std::string name(c.length, 'p');
    EXPECT_EQ(BufferSetRenderPassName(fb, name.c_str()), c.code) << c.length;
    ASSERT_EQ(BufferGetRenderPassName(fb, got), 0);
    EXPECT_EQ(strlen(got), c.kept) << c.length;
  }
  EXPECT_EQ(BufferSetRenderPassName(fb, nullptr), KXe_FAILED);
  EXPECT_EQ(BufferGetRenderPassName(fb, nullptr), KXe_FAILED);
  EXPECT_EQ(BufferGetSlotIndex(fb) * 10 + BufferGetPassIndex(fb), 32);
  XFrameBufferDestroy(fb);
}

TEST_F(FrameBufferTest, AlphaOutputOfEachOutput) {
  // root > group > {a, b > c}; alpha outputs on root, group and b.
  CineItem *root = Item(), *group = Item(root), *a = Item(group), *b = Item(group), *c = Item(b);
  int bin1 = 0, bin2 = 0;
  struct Case {
    const char *what;
    uint32_t flags;
    std::vector<std::pair<int32_t, CineItem *>> outputs;  // type, item
    std::vector<std::vector<void *>> bins;                 // per output (missing: none)
    int32_t output, expect;
  };
  const Case cases[] = {
      {"an alpha output has none", 0, {{0, a}, {1, a}}, {}, 1, -1},
      {"no alpha output", 0, {{0, a}, {2, a}}, {}, 0, -1},
      {"unmasked: the lower of two", 0, {{0, c}, {1, b}, {1, group}}, {}, 0, 1},
      {"deeper alpha items are skipped", 0, {{0, group}, {1, c}, {1, root}}, {}, 0, 2},
      {"bins must match", 0, {{0, a}, {1, a}, {1, a}}, {{&bin1}, {&bin2}, {&bin1}}, 0, 2},
      {"bin order matters", 0, {{0, a}, {1, a}}, {{&bin1, &bin2}, {&bin2, &bin1}}, 0, -1},
      {"masked: deepest common ancestor", RENDERf_OUTPUT_MASKS, {{0, c}, {1, root}, {1, group}, {1, b}},
       {}, 0, 3},
      {"masked: tie keeps the lower", RENDERf_OUTPUT_MASKS, {{0, a}, {1, group}, {1, b}}, {}, 0, 1},
      {"masked: missing items", RENDERf_OUTPUT_MASKS, {{0, nullptr}, {1, nullptr}}, {}, 0, -1},
      {"unmasked: missing items match", 0, {{0, nullptr}, {1, nullptr}}, {}, 0, 1},
  };
  for (const Case &k : cases) {
    RenderFreeOutputs(settings);
    settings->outputChannels = 0;
    settings->renderFlags = k.flags;
    for (size_t i = 0; i < k.outputs.size(); i++)
      AddOutput(k.outputs[i].first, k.outputs[i].second, i < k.bins.size() ? k.bins[i] : std::vector<void *>{});
    XFrameBuffer *fb = Create();
    XFrameBufferRenderBegin(fb, settings);
    EXPECT_EQ(BufferAlphaIndex(fb, k.output), k.expect) << k.what << " (rendering)";
    ASSERT_EQ(Catch([&] { XFrameBufferRenderEnd(fb, settings); }), 0);
    RenderFreeOutputs(settings);
    EXPECT_EQ(BufferAlphaIndex(fb, k.output), k.expect) << k.what << " (finished)";
    XFrameBufferDestroy(fb);
  }
}

TEST_F(FrameBufferTest, StereoWordsNeedAttachedSettings) {
  XFrameBuffer *fb = nullptr;
  ASSERT_EQ(Catch([&] { fb = XFrameBufferCreate(nullptr, 4, 4, 0, 0, 0, 0); }), 0);
  int32_t v = 7;
  EXPECT_EQ(BufferIsStereo(fb, &v), KXe_FAILED);
  EXPECT_EQ(BufferStereoEyeDisplay(fb, &v), KXe_FAILED);
  EXPECT_EQ(BufferSetStereoComposite(fb, 2), KXe_FAILED);
  EXPECT_EQ(BufferSetEyeSide(fb, 0), 1);  // no buffers
  XFrameBufferRenderBegin(fb, settings);
  settings->renderFlags = RENDERf_STEREO_RIGHT;
  EXPECT_EQ(BufferIsStereo(fb, &v), 0);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(BufferGetStereoMask(fb, &v), 0);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(BufferSetStereoComposite(fb, 6), 0);
  EXPECT_EQ(BufferStereoComposite(fb, &v), 0);
  EXPECT_EQ(v, 6);
  ASSERT_EQ(ImageStartup(), 1);
  for (uint32_t flags : {0u, (uint32_t)RENDERf_STEREO_RIGHT}) {
    settings->renderFlags = flags;
    Image image = XFrameBufferCreateTargetImage(fb, 4, 4, IMAGE_RGB);
    EXPECT_NE(image, nullptr);
    Image right = image ? StereoImageRight(image) : nullptr;
    EXPECT_EQ(right != nullptr, flags != 0);
    if (right)
      XObjectRelease(right);
    if (image)
      XObjectRelease(image);
  }
  // Attributes of a layered image: added once, set by their storage.
  LayeredImage layered = LayeredImageCreate(4, 4, 1);
  ASSERT_NE(layered, nullptr);
  const int32_t frames = 12;
  const double seconds = 2.5;
  EXPECT_EQ(XFrameBufferAttribute(layered, "frames", "integer", &frames), 0);
  EXPECT_EQ(XFrameBufferAttribute(layered, "seconds", "float", &seconds), 0);
  EXPECT_EQ(XFrameBufferAttribute(layered, "camera", "string", "cam1"), 0);
  EXPECT_EQ(XFrameBufferAttribute(layered, "frames", "integer", nullptr), 0);  // found again
  XObject attrs = XObjectQuery(layered, GUIDLookup(ATTRIBUTES_IID_TEXT));
  ASSERT_NE(attrs, nullptr);
  EXPECT_EQ(AttribCount(attrs), 3);
  int32_t gotFrames = 0;
  double gotSeconds = 0;
  char text[32] = "";
  AttribTextBuffer tb = {text, (int32_t)sizeof text};
  AttribGet(attrs, AttribLookup(attrs, "frames"), &gotFrames);
  AttribGet(attrs, AttribLookup(attrs, "seconds"), &gotSeconds);
  AttribGet(attrs, AttribLookup(attrs, "camera"), &tb);
  EXPECT_EQ(gotFrames, 12);
  EXPECT_EQ(gotSeconds, 2.5);
  EXPECT_STREQ(text, "cam1");
  XObjectRelease(attrs);
  XObjectRelease(layered);
  ImageShutdown();
  XFrameBufferDestroy(fb);
}

}  // namespace

// ---- Bucket files and tiles ----

namespace {

// Writes the bucket files of a frame as the render's writer lays them out
// (numpy, big-endian floats, one-pixel apron, outputs in order) and prints
// the frame each output assembles inside the region: border pixels of each
// cut bucket scaled by 1/E or 1/C of the weight blocks given (filters 1, 2).
const char *kWriteBuckets = R"(
import sys, os, numpy as np
a = sys.stdin.read().split()
W, H, bw, bh, rx0, rx1, ry0, ry1, scaled, nblocks = map(int, a[:10])
folder = a[10]
comps = [3, 1, 3]
blocks = np.array(a[11:11 + 25 * nblocks], dtype=np.float64).reshape(-1, 5, 5)
E = blocks[:, :3, :].sum() if scaled else 0.0
C = blocks[:, :3, :3].sum() if scaled else 0.0
fe = np.float32(1 / E) if E else np.float32(1)
fc = np.float32(1 / C) if C else np.float32(1)
rng = np.random.default_rng(4)
frames = [np.zeros((H, W, c), dtype=np.float32) for c in comps]
for row in range((H + bh - 1) // bh):
    for col in range((W + bw - 1) // bw):
        x0, x1, y0, y1 = col * bw, col * bw + bw - 1, row * bh, row * bh + bh - 1
        if rx1 < x0 or x1 < rx0 or ry1 < y0 or y1 < ry0:
            continue
        x0, x1, y0, y1 = max(x0, rx0), min(x1, rx1), max(y0, ry0), min(y1, ry1)
        data = b''
        for k, c in enumerate(comps):
            block = rng.random((y1 - y0 + 3, x1 - x0 + 3, c), dtype=np.float32)
            data += block.astype('>f4').tobytes()
            inner = block[1:-1, 1:-1].copy()
            if scaled:
                f = np.ones(inner.shape[:2], dtype=np.float32)
                f[0, :] = f[-1, :] = fe
                f[:, 0] = f[:, -1] = fe
                f[0, 0] = f[0, -1] = f[-1, 0] = f[-1, -1] = fc
                inner = inner * f[:, :, None]
            kx1, ky1 = min(x1, W - 1), min(y1, H - 1)
            frames[k][y0:ky1 + 1, x0:kx1 + 1] = inner[:ky1 - y0 + 1, :kx1 - x0 + 1]
        open(os.path.join(folder, 'bkt%04d%04d%04d%04d.tmp' % (0, 0, row, col)), 'wb').write(data)
print(' '.join(repr(float(v)) for v in np.concatenate([frames[0].ravel(), frames[1].ravel()])))
)";

class BucketFileTest : public FrameBufferTest {
 protected:
  void SetUp() override {
    FrameBufferTest::SetUp();
    char name[] = "/tmp/bucketsXXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    folder = name;
    RenderSetBucketDir(folder.c_str());
    RenderWithNestedBucketFiles(0);
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + folder + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
    FrameBufferTest::TearDown();
  }
  // A bucket-file frame of the outputs shade.color, depth, motion (3, 1, 3 components).
  XFrameBuffer *Frame(int32_t w, int32_t h, int32_t bw, int32_t bh, const int32_t region[4]) {
    settings->width = w;
    settings->height = h;
    settings->bucketWidth = bw;
    settings->bucketHeight = bh;
    memcpy(settings->region, region, sizeof settings->region);
    settings->renderFlags = RENDERf_BKT_WRITE;
    RenderFreeOutputs(settings);
    settings->outputChannels = 0;
    AddOutput(RENDER_OUTPUT_COLOR, nullptr);
    AddOutput(2, nullptr);
    AddOutput(4, nullptr);
    XFrameBuffer *fb = nullptr;
    EXPECT_EQ(Catch([&] { fb = XFrameBufferCreate(settings, w, h, 0, 0, 0, 0); }), 0);
    XFrameBufferRenderBegin(fb, settings);
    const char *servers[] = {"shade.color", "depth", "motion"};
    for (const char *s : servers)
      EXPECT_EQ(Catch([&] { BufferAllocate(fb, s, nullptr, "", s, 0, 1); }), 0);
    return fb;
  }
  // The numpy frames of outputs 0 and 1 for the settings' filter.
  std::vector<double> Write(const int32_t region[4]) {
    std::string input;
    const bool scaled = settings->filter == 1 || settings->filter == 2;
    input += std::to_string(settings->width) + " " + std::to_string(settings->height) + " " +
             std::to_string(settings->bucketWidth) + " " + std::to_string(settings->bucketHeight);
    for (int i = 0; i < 4; i++)
      input += " " + std::to_string(region[i]);
    const int n = settings->aaSamples < 1 ? 1 : settings->aaSamples;
    input += std::string(" ") + (scaled ? "1" : "0") + " " + std::to_string(n) + " " + folder + " ";
    for (int k = 0; k < n; k++) {
      int32_t sx = 32, sy = 32;
      if (n > 1)
        GetSubPix(n, k, &sx, &sy);
      std::vector<double> w(settings->filterWeights[64 * sy + sx], settings->filterWeights[64 * sy + sx] + 25);
      AppendNumbers(&input, w.data(), 25);
    }
    return RunPythonOracle(kWriteBuckets, input);
  }
  std::string folder;
};

// The pixels of output n's level-0 tiles over the frame, frame order, components of the output.
std::vector<float> TilePixels(XFrameBuffer *fb, int32_t n, int32_t w, int32_t h, int32_t comps) {
  std::vector<float> out((size_t)w * h * comps);
  for (int ty = 0; ty * 256 < h; ty++)
    for (int tx = 0; tx * 256 < w; tx++) {
      RenderTile *tile = nullptr;
      EXPECT_EQ(BufferLoadTile(fb, nullptr, n, 0, 0, 0, tx, ty, &tile, 1), 0);
      if (!tile)
        continue;
      for (int y = ty * 256; y < h && y < ty * 256 + 256; y++)
        for (int x = tx * 256; x < w && x < tx * 256 + 256; x++) {
          float px[3] = {};
          BufferTilePixel(tile, BufferByIndex(fb, n), x - tx * 256, y - ty * 256, comps == 3 ? IMAGE_RGBFP : IMAGE_GREYFP, px);
          for (int k = 0; k < comps; k++)
            out[((size_t)y * w + x) * comps + k] = px[k];
        }
      BT *tree = Slot<BT *>(BufferByIndex(fb, n), RENDERBUFFER_SLOT_TILETREE);
      EXPECT_EQ(BufferMarkTile(tree, 0, tx, ty, 0, 0), 0);
    }
  return out;
}

TEST_F(BucketFileTest, TilesAssembleTheBucketFilesInsideTheRegion) {
  ASSERT_EQ(ImageStartup(), 1);
  const int32_t W = 300, H = 200, region[4] = {5, 290, 7, 190};
  for (int32_t filter : {0, 1, 2}) {
    SCOPED_TRACE("filter " + std::to_string(filter));
    settings->filter = filter;
    settings->aaSamples = filter ? 4 : 1;
    RenderSettingsInitWeights(settings);
    XFrameBuffer *fb = Frame(W, H, 32, 32, region);
    std::vector<double> want = Write(region);
    ASSERT_EQ(want.size(), (size_t)W * H * 4);
    std::vector<float> color = TilePixels(fb, 0, W, H, 3), depth = TilePixels(fb, 1, W, H, 1);
    size_t bad = 0;
    for (size_t i = 0; i < color.size(); i++)
      bad += color[i] != (float)want[i];
    for (size_t i = 0; i < depth.size(); i++)
      bad += depth[i] != (float)want[color.size() + i];
    EXPECT_EQ(bad, 0u);
    XFrameBufferDestroy(fb);
  }
  // A file cut short fails and stays; a missing one leaves its area black.
  XFrameBuffer *fb = Frame(W, H, 32, 32, region);
  char name[64];
  RenderBucketFileName(name, sizeof name, 0, 0, 0, 0, 1, 1);
  const std::string cut = folder + "/" + name;
  ASSERT_EQ(truncate(cut.c_str(), 1000), 0);
  Image image = nullptr;
  EXPECT_EQ(BucketReadFromFileIntoImage(fb, 0, 0, 0, 1, 1, &image), KXe_BADARG);
  EXPECT_EQ(image, nullptr);
  EXPECT_EQ(access(cut.c_str(), F_OK), 0);
  RenderBucketFileName(name, sizeof name, 0, 0, 0, 0, 9, 0);
  const std::string outside = folder + "/" + name;  // a bucket below the region
  fclose(fopen(outside.c_str(), "wb"));
  EXPECT_EQ(BucketReadFromFileIntoImage(fb, 0, 0, 0, 9, 0, &image), IMAGE_E_RANGE);
  EXPECT_EQ(access(outside.c_str(), F_OK), 0);
  RenderBucketFileName(name, sizeof name, 0, 0, 0, 0, 2, 3);
  ASSERT_EQ(unlink((folder + "/" + name).c_str()), 0);
  EXPECT_EQ(BucketReadFromFileIntoImage(fb, 0, 0, 0, 2, 3, &image), KXe_NOTFOUND);
  std::vector<float> depth = TilePixels(fb, 1, W, H, 1);
  for (int y = 64; y < 96; y++)
    for (int x = 96; x < 128; x++)
      ASSERT_EQ(depth[(size_t)y * W + x], 0.0f) << x << "," << y;
  EXPECT_NE(depth[(size_t)100 * W + 100], 0.0f);
  XFrameBufferDestroy(fb);
  ImageShutdown();
}

}  // namespace

namespace {

// One-output bucket files of a frame: 128 x 128 buckets of random floats with aprons.
const char *kWriteDepthBuckets = R"(
import sys, os, numpy as np
W, H, b, folder = sys.stdin.read().split()
W, H, b = int(W), int(H), int(b)
rng = np.random.default_rng(8)
for row in range(H // b):
    for col in range(W // b):
        block = rng.random((b + 2, b + 2), dtype=np.float32)
        block.astype('>f4').tofile(os.path.join(folder, 'bkt%04d%04d%04d%04d.tmp' % (0, 0, row, col)))
print(1)
)";

// The 256 x 256 values of a tile.
std::vector<float> Values(const RenderTile *tile, XObject rb) {
  std::vector<float> v(256 * 256);
  for (int y = 0; y < 256; y++)
    for (int x = 0; x < 256; x++)
      BufferTilePixel(tile, rb, x, y, IMAGE_GREYFP, &v[y * 256 + x]);
  return v;
}

struct TileKey {
  int level, x, y;
};

TEST_F(BucketFileTest, EightThreadsShareTheTileCacheUnderItsBudget) {
  ASSERT_EQ(ImageStartup(), 1);
  const int32_t W = 2048, H = 2048, region[4] = {0, W - 1, 0, H - 1};
  ASSERT_EQ(RunPythonOracle(kWriteDepthBuckets, "2048 2048 128 " + folder).size(), 1u);
  auto frame = [&] {
    settings->width = W;
    settings->height = H;
    settings->bucketWidth = settings->bucketHeight = 128;
    memcpy(settings->region, region, sizeof region);
    settings->renderFlags = RENDERf_BKT_WRITE;
    RenderFreeOutputs(settings);
    settings->outputChannels = 0;
    AddOutput(2, nullptr);
    XFrameBuffer *fb = nullptr;
    EXPECT_EQ(Catch([&] { fb = XFrameBufferCreate(settings, W, H, 0, 0, 0, 0); }), 0);
    XFrameBufferRenderBegin(fb, settings);
    EXPECT_EQ(Catch([&] { BufferAllocate(fb, "depth", nullptr, "", "depth", 0, 1); }), 0);
    return fb;
  };
  std::vector<TileKey> keys;
  for (int level = 0; level <= 2; level++)
    for (int y = 0; y < (2048 >> level) / 256; y++)
      for (int x = 0; x < (2048 >> level) / 256; x++)
        if (level > 0 || (x < 4 && y < 4))
          keys.push_back({level, x, y});
  // Single-thread reference under the default (large) cache.
  std::vector<std::vector<float>> want;
  {
    XFrameBuffer *fb = frame();
    XObject rb = BufferByIndex(fb, 0);
    for (const TileKey &k : keys) {
      RenderTile *t = nullptr;
      ASSERT_EQ(BufferLoadTile(fb, nullptr, 0, 0, 0, k.level, k.x, k.y, &t, 1), 0);
      want.push_back(Values(t, rb));
      BufferMarkTile(Slot<BT *>(rb, RENDERBUFFER_SLOT_TILETREE), k.level, k.x, k.y, 0, 0);
    }
    XFrameBufferDestroy(fb);
  }
  const uint64_t cache = RenderFrameCacheSize();
  RenderSetFrameCacheSize(16u << 20);
  XFrameBuffer *fb = frame();
  XObject rb = BufferByIndex(fb, 0);
  BT *tree = Slot<BT *>(rb, RENDERBUFFER_SLOT_TILETREE);
  std::atomic<int> mismatches{0}, failures{0};
  std::vector<std::thread> threads;
  for (int n = 0; n < 8; n++)
    threads.push_back(EngineThread([&, n] {
      for (size_t i = 0; i < keys.size(); i++) {
        const size_t j = (i * 7 + (size_t)n * 5) % keys.size();
        RenderTile *t = nullptr;
        if (BufferLoadTile(fb, nullptr, 0, 0, 0, keys[j].level, keys[j].x, keys[j].y, &t, 1) != 0 || !t) {
          failures++;
          continue;
        }
        if (Values(t, rb) != want[j])  // a held tile stays whole while others purge
          mismatches++;
        BufferMarkTile(tree, keys[j].level, keys[j].x, keys[j].y, 0, 0);
      }
    }));
  for (std::thread &t : threads)
    t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(mismatches.load(), 0);
  // Every cached tile has an image, counted once.
  uint64_t images = 0, levelZero = 0;
  BTPosition at;
  for (void **e = (void **)BTFirst(tree, &at); e; e = (void **)BTNext(tree, &at)) {
    const RenderTile *t = (const RenderTile *)*e;
    images += t->image != nullptr;
    levelZero += t->level == 0;
    EXPECT_EQ(t->inUse, 0u);
  }
  EXPECT_LT(levelZero, 16u);  // the budget purged full-resolution tiles
  EXPECT_EQ(images, 20u + levelZero);  // reduced tiles are never purged
  EXPECT_EQ(Slot<uint64_t>(rb, RENDERBUFFER_SLOT_TILEBYTES), images * 786432u);
  // A reduced tile is kept: loading it again opens no bucket file.
  const int32_t opens = BucketFileOpenCount();
  RenderTile *t = nullptr;
  ASSERT_EQ(BufferLoadTile(fb, nullptr, 0, 0, 0, 2, 1, 1, &t, 0), 0);
  EXPECT_EQ(BucketFileOpenCount(), opens);
  XFrameBufferDestroy(fb);
  RenderSetFrameCacheSize(cache);
  ImageShutdown();
}

}  // namespace
