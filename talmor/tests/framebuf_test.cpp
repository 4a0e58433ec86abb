// ctest label: thread (also run under ThreadSanitizer)
// ctest program: own (it sets the sanitizer's allocator options of its process)
// Frame buffers: the life of a frame buffer through a render with colour,
// alpha and depth buffers in every storage mode, exports released on two
// threads and a next frame freeing the live outputs; the allocation,
// pass-name and alpha-output cases as tables; a buffer too large to store.
#include <dlfcn.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/attrib.h>
#include <brevik/config.h>
#include <brevik/db.h>
#include <brevik/guid.h>
#include <brevik/image.h>
#include <brevik/plug.h>
#include <talmor/item.h>
#include <talmor/rndjob.h>
#include <talmor/rndr.h>

#include "dbcapture.h"
#include "faultinject.h"
#include "plugsupport.h"
#include "pyoracle.h"
#include "shadetest.h"
#include "tblxtest.h"
#include "testfiles.h"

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
    if (c.expect < 0) {  // a new buffer sets the unnamed bit of its mode
      EXPECT_EQ(Slot<int32_t>(rb, RENDERBUFFER_SLOT_MODE) & 8, c.unnamed ? 8 : 0) << c.server;
    }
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

// ---- Buffer to image ----------------------------------------------------------------

// A frame buffer of w x h with one in-memory "shade.color" output holding the values.
XFrameBuffer *ColorFrame(FrameBufferTest *t, RenderSettings *settings, int w, int h,
                         const std::vector<float> &rgb) {
  settings->width = w;
  settings->height = h;
  settings->renderFlags = 0;
  RenderFreeOutputs(settings);
  settings->outputChannels = 0;
  settings->outputCount = 0;
  RenderOutput *o = &settings->outputs[settings->outputCount++];
  RenderOutputInit(o);
  o->type = RENDER_OUTPUT_COLOR;
  o->components = 3;
  settings->outputChannels = 3;
  (void)t;
  XFrameBuffer *fb = nullptr;
  EXPECT_EQ(Catch([&] { fb = XFrameBufferCreate(settings, w, h, 0, 0, 0, 0); }), 0);
  XFrameBufferRenderBegin(fb, settings);
  XObject rb = nullptr;
  EXPECT_EQ(Catch([&] { rb = BufferAllocate(fb, "shade.color", nullptr, "", "shade.color", 0, 0); }), 0);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      memcpy(Slot<float *>(rb, RENDERBUFFER_SLOT_PIXEL, (int32_t)x, (int32_t)y), &rgb[3 * ((size_t)y * w + x)],
             3 * sizeof(float));
  return fb;
}

std::vector<float> RandomRgb(size_t n, uint32_t seed, float lo, float hi) {
  std::vector<float> v(3 * n);
  for (float &f : v) {
    seed = seed * 1664525u + 1013904223u;
    f = lo + (hi - lo) * (float)(seed >> 8) / 16777216.0f;
  }
  return v;
}

std::vector<float> RgbPixels(Image image) {
  const int w = ImageWidth(image), h = ImageHeight(image);
  std::vector<float> out((size_t)w * h * 3);
  for (int y = 0; y < h; y++) {
    const float *line = (const float *)ImageDataLine(image, y, IMAGE_RGBFP, out.data() + (size_t)y * w * 3);
    if (line != out.data() + (size_t)y * w * 3)
      memcpy(out.data() + (size_t)y * w * 3, line, sizeof(float) * w * 3);
  }
  return out;
}

struct CopyCall {
  XFrameBuffer *fb;
  Image image;
  double zoom;
};

TEST_F(FrameBufferTest, CopyToImagePlansTheZoomAndAgreesAcrossWorkers) {
  ASSERT_EQ(ImageStartup(), 1);
  const int W = 300, H = 200;
  std::vector<float> rgb = RandomRgb((size_t)W * H, 11, -0.5f, 1.5f);
  XFrameBuffer *fb = ColorFrame(this, settings, W, H, rgb);
  ASSERT_NE(fb, nullptr);
  // Zoom 1, neutral settings: the buffer with negatives raised to 0, on 1 and 8 workers.
  std::vector<float> images[2];
  for (int k = 0; k < 2; k++) {
    ImageProcessSetWorkers(k ? 8 : 1);
    Image image = ImageCreate(IMAGE_RGBFP, W, H);
    ASSERT_EQ(BufferCopyToImage(fb, nullptr, 0, 0, 0, image, IMAGE_RGBFP, 0, 0, 1.0, nullptr, 0x80000000u), 0);
    images[k] = RgbPixels(image);
    XObjectRelease(image);
  }
  EXPECT_TRUE(images[0] == images[1]);
  for (size_t i = 0; i < rgb.size(); i++)
    ASSERT_EQ(images[0][i], std::max(rgb[i], 0.0f)) << i;
  // The zoom plans: level and intermediate size (0 when none is made).
  struct Plan {
    double zoom;
    int iw, ih, level, bw, bh;
  } plans[] = {{0.5, 150, 100, 1, 0, 0}, {0.25, 75, 50, 2, 0, 0}, {0.4, 120, 80, 1, 151, 101}, {2.0, 200, 100, 0, 100, 50}};
  for (const Plan &p : plans) {
    for (int k = 0; k < 2; k++) {
      ImageProcessSetWorkers(k ? 8 : 1);
      Image image = ImageCreate(IMAGE_RGBFP, p.iw, p.ih);
      ASSERT_EQ(BufferCopyToImage(fb, nullptr, 0, 0, 0, image, IMAGE_RGBFP, 0, 0, p.zoom, nullptr, 0x80000000u), 0)
          << p.zoom;
      int32_t level = -1, bw = -1, bh = -1;
      BufferCopyTestLastPlan(&level, &bw, &bh);
      EXPECT_EQ(level, p.level) << p.zoom;
      EXPECT_EQ(bw, p.bw) << p.zoom;
      EXPECT_EQ(bh, p.bh) << p.zoom;
      images[k] = RgbPixels(image);
      XObjectRelease(image);
    }
    EXPECT_TRUE(images[0] == images[1]) << p.zoom;
    if (p.zoom == 2.0) {  // the 100 x 50 corner stretched: pixel (i, j) shows frame pixel (i / 2, j / 2)
      for (int j = 0; j < p.ih; j++)
        for (int i = 0; i < p.iw; i++)
          for (int c = 0; c < 3; c++)
            ASSERT_EQ(images[0][3 * (j * p.iw + i) + c], std::max(rgb[3 * ((j / 2) * W + i / 2) + c], 0.0f)) << i << "," << j;
    }
    if (p.zoom == 0.5) {  // level 1: numpy's 2 x 2 block means, raised after
      std::string input = std::to_string(W) + " " + std::to_string(H) + " ";
      std::vector<double> v(rgb.begin(), rgb.end());
      AppendNumbers(&input, v.data(), v.size());
      std::vector<double> want = RunPythonOracle(
          "import sys, numpy as np\n"
          "v = sys.stdin.read().split(); W, H = int(v[0]), int(v[1])\n"
          "a = np.array(v[2:], dtype=np.float64).reshape(H, W, 3)\n"
          "m = a.reshape(H // 2, 2, W // 2, 2, 3).mean(axis=(1, 3))\n"
          "print(' '.join(repr(float(x)) for x in np.maximum(m, 0).ravel()))\n",
          input);
      ASSERT_EQ(want.size(), images[0].size());
      for (size_t i = 0; i < want.size(); i++)
        ASSERT_NEAR(images[0][i], want[i], 1e-5) << i;
    }
  }
  // A zoom that is not a positive number; an output that does not exist.
  Image image = ImageCreate(IMAGE_RGBFP, 4, 4);
  EXPECT_EQ(BufferCopyToImage(fb, nullptr, 0, 0, 0, image, IMAGE_RGBFP, 0, 0, 0.0, nullptr, 0), KXe_BADARG);
  EXPECT_EQ(BufferCopyToImage(fb, nullptr, 3, 0, 0, image, IMAGE_RGBFP, 0, 0, 1.0, nullptr, 0), KXe_OUTOFMEMORY);
  // A frame wholly outside the image: 0 and the image cleared.
  EXPECT_EQ(BufferCopyRegionToImage(fb, nullptr, 0, 0, 0, image, IMAGE_RGBFP, 0, 1000, 0, 0, 1, nullptr, 0x80000000u), 0);
  for (float f : RgbPixels(image))
    ASSERT_EQ(f, 0.0f);
  XObjectRelease(image);
  // Allocation failures (tile loads among them) come back as their code on both paths.
  for (int k = 0; k < 2; k++) {
    ImageProcessSetWorkers(k ? 8 : 1);
    bool completed = false;
    for (int64_t budget = 0; budget < 400 && !completed; budget++) {
      XFrameBuffer *fresh = ColorFrame(this, settings, W, H, rgb);
      Image target = ImageCreate(IMAGE_RGBFP, 150, 100);
      CopyCall call = {fresh, target, 0.5};
      FaultRun run = RunWithAllocationBudget(
          [](void *c) {
            CopyCall *cc = (CopyCall *)c;
            const KxResult code = BufferCopyToImage(cc->fb, nullptr, 0, 0, 0, cc->image, IMAGE_RGBFP, 0, 0, cc->zoom,
                                                    nullptr, 0x80000000u);
            if (code)
              CkptThrow(code);
          },
          &call, budget);
      if (run.code == 0)
        completed = true;
      else
        ASSERT_EQ(run.code, KXe_OUTOFMEMORY) << "workers " << (k ? 8 : 1) << " budget " << budget;
      XObjectRelease(target);
      XFrameBufferDestroy(fresh);
    }
    EXPECT_TRUE(completed);
  }
  ImageProcessSetWorkers(0);
  XFrameBufferDestroy(fb);
  ImageShutdown();
}

// The bloom against scipy: a numpy bright pass, convolve1d down the columns then along the rows.
const char kBloomOracle[] = R"(import sys, numpy as np
from scipy.ndimage import convolve1d
v = sys.stdin.read().split(); W, H, T, R = int(v[0]), int(v[1]), float(v[2]), int(v[3])
a = np.array(v[4:], dtype=np.float64).reshape(H, W, 3)
rows, cols = max((H + 1) // 2, 2), max((W + 1) // 2, 2)
G = np.zeros((rows, cols, 3))
jj, ii = np.mgrid[0:H, 0:W]
np.add.at(G, (jj // 2, ii // 2), np.where(a > T, (a - T) * 0.25, 0))
q = np.arange(R + 1) / R
k = 2.0 ** (-8 * q * q) - 1 / 256
k /= k[0] + 2 * k[1:].sum()
kern = np.concatenate((k[::-1], k[1:]))
G = G + convolve1d(convolve1d(G, kern, axis=0, mode='constant'), kern, axis=1, mode='constant')
orow, ocol = jj // 2, ii // 2
nrow = np.clip(np.where(jj % 2 == 0, orow - 1, orow + 1), 0, rows - 1)
ncol = np.clip(np.where(ii % 2 == 0, ocol - 1, ocol + 1), 0, cols - 1)
out = np.minimum(a, T) + 0.625 * G[orow, ocol] + 0.125 * (G[nrow, ocol] + G[orow, ncol] + G[nrow, ncol])
print(' '.join(repr(float(x)) for x in out.ravel()))
)";

TEST_F(FrameBufferTest, BloomIsTheSeparableBlurOfTheBrightPass) {
  ASSERT_EQ(ImageStartup(), 1);
  const int W = 64, H = 48;
  std::vector<float> rgb = RandomRgb((size_t)W * H, 21, 0.0f, 0.9f);
  const int bright[][3] = {{5, 7, 0}, {40, 30, 1}, {63, 47, 2}, {20, 0, 0}};
  for (const auto &b : bright)
    for (int c = 0; c < 3; c++)
      rgb[3 * ((size_t)b[1] * W + b[0]) + c] = c == b[2] ? 6.0f : 2.5f;
  struct Case {
    int iw, ih;
    float radius, threshold;
    int R;
  } cases[] = {{W, H, 0.1f, 1.0f, 3}, {W, H, 0.0f, 1.0f, 1}, {W, H, 0.5f, 0.5f, 16}, {1, 1, 0.3f, 0.2f, 1}};
  for (const Case &c : cases) {
    XFrameBuffer *fb = ColorFrame(this, settings, W, H, rgb);
    RenderOutputProcess *p = &fb->settings->outputs[0].process;
    p->enabled = 0;  // colours pass the finishing unchanged, so only the bloom shows
    p->bloom = 1;
    p->bloomRadius = c.radius;
    p->bloomThreshold = c.threshold;
    Image image = ImageCreate(IMAGE_RGBFP, c.iw, c.ih);
    ASSERT_EQ(BufferCopyToImage(fb, nullptr, 0, 0, 0, image, IMAGE_RGBFP, 0, 0, 1.0, nullptr, 0x80000000u), 0);
    std::vector<float> got = RgbPixels(image);
    std::string input = std::to_string(c.iw) + " " + std::to_string(c.ih) + " " + std::to_string(c.threshold) + " " +
                        std::to_string(c.R) + " ";
    std::vector<double> v;
    for (int y = 0; y < c.ih; y++)
      for (int x = 0; x < c.iw * 3; x++)
        v.push_back(rgb[(size_t)y * W * 3 + x]);
    AppendNumbers(&input, v.data(), v.size());
    std::vector<double> want = RunPythonOracle(kBloomOracle, input);
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < want.size(); i++)
      ASSERT_NEAR(got[i], want[i], 2e-3 * std::abs(want[i]) + 1e-5) << "radius " << c.radius << " at " << i;
    // With no pixel above the threshold the bloom changes nothing.
    if (c.iw == W) {
      p->bloomThreshold = 10.0f;
      ASSERT_EQ(BufferCopyToImage(fb, nullptr, 0, 0, 0, image, IMAGE_RGBFP, 0, 0, 1.0, nullptr, 0x80000000u), 0);
      got = RgbPixels(image);
      for (size_t i = 0; i < got.size(); i++)
        ASSERT_EQ(got[i], rgb[i]) << i;
    }
    XObjectRelease(image);
    XFrameBufferDestroy(fb);
  }
  ImageShutdown();
}

// The image-processing object's copy methods go through its read view: its gamma shows
// (FastPow within 1 %).
TEST_F(FrameBufferTest, ImageProcessingCopiesAnOutputWithItsOwnSettings) {
  ASSERT_EQ(ImageStartup(), 1);
  const int W = 20, H = 10;
  std::vector<float> rgb = RandomRgb((size_t)W * H, 31, -0.2f, 1.2f);
  XFrameBuffer *fb = ColorFrame(this, settings, W, H, rgb);
  XObject exported = nullptr;
  ASSERT_EQ(Catch([&] { exported = XFrameBufferToExport(fb); }), 0);
  XObject object = ImageProcessingCreate();
  ASSERT_NE(object, nullptr);
  Slot<KxResult>(object, 100, 2.0);  // gamma 2: every channel the square root
  for (int slot : {11, 12}) {
    Image image = ImageCreate(IMAGE_RGBFP, W, H);
    const KxResult code = slot == 11 ? Slot<KxResult>(object, 11, exported, (int32_t)0, image, 0.0, 0.0, 1.0)
                                     : Slot<KxResult>(object, 12, exported, (int32_t)0, image, 0.0, 0.0, 1.0,
                                                      (uint32_t)0xfeffffffu);
    ASSERT_EQ(code, 0) << slot;
    std::vector<float> got = RgbPixels(image);
    for (size_t i = 0; i < got.size(); i++)
      ASSERT_NEAR(got[i], std::sqrt(std::max(rgb[i], 0.0f)), 0.01 * std::sqrt(std::max(rgb[i], 0.0f)) + 1e-6) << slot << " " << i;
    XObjectRelease(image);
  }
  XObjectRelease(object);
  XObjectRelease(exported);
  XFrameBufferDestroy(fb);
  ImageShutdown();
}

// The "frameBuffer" object's per-output setters, their limits and the index check.
TEST_F(FrameBufferTest, FrameBufferObjectSettersLimitAndCheckTheIndex) {
  ASSERT_EQ(ImageStartup(), 1);
  std::vector<float> rgb = RandomRgb(8 * 6, 41, 0.0f, 1.0f);
  XFrameBuffer *fb = ColorFrame(this, settings, 8, 6, rgb);
  XObject o = nullptr;
  ASSERT_EQ(Catch([&] { o = XFrameBufferToExport(fb); }), 0);
  RenderOutputProcess *p = &fb->settings->outputs[0].process;
  p->iso = 100;  // the camera values an evaluated output holds
  p->shutter = 1.0f / 48;
  p->fStop = 4;
  // Setter slot, value; getter slot and the value it must answer; a second field and its value.
  const struct {
    int set;
    double value;
    int get;
    double want;
    const float *other;
    double otherWant;
  } cases[] = {
      {39, 0.0, 38, 0.0001, &p->exposure, 10000},   {34, 1.7, 33, 1.0, nullptr, 0},
      {34, -0.2, 33, 0.0, nullptr, 0},              {46, 0.05, 45, 0.1, &p->invRedWhite, 10},
      {80, 1.5, 79, 1.0, nullptr, 0},               {80, -3, 79, -3, nullptr, 0},
      {37, 0.001, 35, 0.01, &p->invInputGray, 100}, {95, 2.5, 93, 2.5, &p->invGamma, 0.4},
      {30, 0.3, 29, 0.3, nullptr, 0},               {84, 7, 83, 1.0, nullptr, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Slot<KxResult>(o, c.set, (int32_t)0, c.value), 0) << c.set;
    EXPECT_NEAR(Slot<double>(o, c.get, (int32_t)0), c.want, 1e-6 * std::abs(c.want) + 1e-9) << c.set;
    if (c.other) {
      EXPECT_NEAR(*c.other, c.otherWant, 1e-4 * c.otherWant) << c.set;
    }
  }
  // expType 1: white leaves the exposure; setting expType again recomputes it.
  const float before = p->exposure;
  EXPECT_EQ(Slot<KxResult>(o, 62, (int32_t)0, (int32_t)1), 0);
  const float photo = RenderOutputExposure(1, p->white, p->iso, p->shutter, p->fStop);
  EXPECT_EQ(p->exposure, photo);
  EXPECT_NE(photo, before);
  EXPECT_EQ(Slot<KxResult>(o, 39, (int32_t)0, 5.0), 0);
  EXPECT_EQ(p->exposure, photo);
  EXPECT_EQ(Slot<int32_t>(o, 61, (int32_t)0), 1);
  // Target colours: hue (in radians), saturation and value as Python's colorsys gives them.
  const double colours[][3] = {{1, 0, 0}, {0.2, 0.5, 0.9}, {0.3, 0.3, 0.3}};
  std::string input;
  AppendNumbers(&input, &colours[0][0], 9);
  std::vector<double> hsv = RunPythonOracle(
      "import sys, colorsys, math\n"
      "v = [float(x) for x in sys.stdin.read().split()]\n"
      "hsv = [colorsys.rgb_to_hsv(*v[i:i + 3]) for i in range(0, len(v), 3)]\n"
      "print(' '.join(repr(x) for h, s, val in hsv for x in (h * 2 * math.pi, s, val)))\n",
      input);
  ASSERT_EQ(hsv.size(), 9u);
  for (int k = 0; k < 3; k++) {
    EXPECT_EQ(Slot<KxResult>(o, 76, (int32_t)0, colours[k][0], colours[k][1], colours[k][2]), 0);
    double back[3] = {};
    EXPECT_EQ(Slot<KxResult>(o, 75, (int32_t)0, back), 0);
    for (int c = 0; c < 3; c++) {
      EXPECT_NEAR(back[c], colours[k][c], 1e-7);
      EXPECT_NEAR(p->targetHSV[c], hsv[3 * k + c], 1e-6) << k << " " << c;
    }
  }
  // Output index outputCount: getters 0, setters 0x80000015, nothing written.
  const int32_t past = fb->settings->outputCount;
  EXPECT_EQ(Slot<KxResult>(o, 39, past, 3.0), (KxResult)0x80000015u);
  EXPECT_EQ(Slot<KxResult>(o, 62, past, (int32_t)1), (KxResult)0x80000015u);
  EXPECT_EQ(Slot<double>(o, 38, past), 0.0);
  EXPECT_EQ(Slot<int32_t>(o, 23, past), 0);
  EXPECT_EQ(Slot<const char *>(o, 96, past), nullptr);
  EXPECT_EQ(Slot<const char *>(o, 96, (int32_t)0), fb->settings->outputs[0].colorSpace);
  // Stored colour space and mapping live with the frame buffer; process records.
  EXPECT_EQ(Slot<KxResult>(o, 97, "linear"), 0);
  EXPECT_EQ(Slot<KxResult>(o, 97, "sRGB"), 0);
  RenderProcess *record = nullptr;
  EXPECT_EQ(Slot<KxResult>(o, 101, (int32_t)0, &record), 0);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->white, p->white);
  EXPECT_EQ(Slot<KxResult>(o, 102, &record), 0);
  EXPECT_EQ(Slot<KxResult>(o, 101, (int32_t)0, (RenderProcess **)nullptr), KXe_FAILED);
  // The attribute interface asked twice: the frame buffer's one block, a reference each time.
  XObject a1 = XObjectQuery(o, GUIDLookup(ATTRIBUTES_IID_TEXT));
  XObject a2 = XObjectQuery(o, GUIDLookup(ATTRIBUTES_IID_TEXT));
  EXPECT_NE(a1, nullptr);
  EXPECT_EQ(a1, a2);
  XObjectRelease(a1);
  XObjectRelease(a2);
  EXPECT_EQ(Slot<int32_t>(o, 17), 1);
  EXPECT_EQ(Slot<int32_t>(o, 22, (int32_t)0), 0);
  EXPECT_EQ(Slot<KxResult>(o, 26, (int32_t)0, (int32_t)1), 0);
  EXPECT_EQ(Slot<int32_t>(o, 22, (int32_t)0), 1);
  XObjectRelease(o);
  XFrameBufferDestroy(fb);
  ImageShutdown();
}

// The line function of the layered-image tests: the render buffer's pixels of row y (one
// float per pixel for a one-channel buffer, else three).
// The pixel format the last line was asked in.
int32_t gAskedFormat = -1;

const float *BufferRow(XFrameBuffer *fb, XObject rb, int32_t, int32_t y, int32_t format) {
  static thread_local float row[3 * 64];
  gAskedFormat = format;
  const int comps = Slot<int32_t>(rb, RENDERBUFFER_SLOT_ISVECTOR) == 1 ? 3 : 1;
  for (uint32_t x = 0; x < fb->width && x < 64; x++) {
    const float *px = Slot<float *>(rb, RENDERBUFFER_SLOT_PIXEL, (int32_t)x, y);
    for (int k = 0; k < comps; k++)
      row[comps * x + k] = px[k];
  }
  return row;
}

// A pass as a layered image: channel names, lines, the stereo width, life past the frame buffer.
TEST_F(FrameBufferTest, PassAsLayeredImageNamesChannelsAndOutlivesItsFrameBuffer) {
  ASSERT_EQ(ImageStartup(), 1);
  const int W = 12, H = 5;
  std::vector<float> rgb = RandomRgb((size_t)W * H, 51, 0.0f, 1.0f);
  for (int stereo = 0; stereo < 2; stereo++) {
    XFrameBuffer *fb = ColorFrame(this, settings, W, H, rgb);
    RenderSettings *s = fb->settings;
    s->outputs[0].process.unnamed = 1;
    RenderOutput *mask = &s->outputs[s->outputCount++];
    RenderOutputInit(mask);
    mask->type = RENDER_OUTPUT_ALPHA;
    mask->components = 1;
    strcpy(mask->name, "mask");
    XObject rb = nullptr;
    ASSERT_EQ(Catch([&] { rb = BufferAllocate(fb, "shade.alpha", nullptr, "", "mask", 0, 0); }), 0);
    for (int y = 0; y < H; y++)
      for (int x = 0; x < W; x++)
        Slot<float *>(rb, RENDERBUFFER_SLOT_PIXEL, (int32_t)x, (int32_t)y)[0] = 0.25f * x - y;
    if (stereo) {
      s->renderFlags |= 1;
      s->stereoComposition = 7;
    }
    int32_t count = -1;
    LayeredImage layered = nullptr;
    ASSERT_EQ(Catch([&] {
                layered = XFrameBufferPassAsLayeredImageByLine(fb, W, H, nullptr, nullptr, BufferRow, nullptr,
                                                               nullptr, nullptr, &count);
              }),
              0);
    ASSERT_NE(layered, nullptr);
    EXPECT_EQ(count, 2);
    int32_t lw = 0, lh = 0;
    XCOM_METHOD(layered, LAYERED_SLOT_SIZE, LayeredSizeFunc)(layered, &lw, &lh);
    EXPECT_EQ(lw, stereo ? 2 * W : W);
    if (stereo) {
      XObjectRelease(layered);
      XFrameBufferDestroy(fb);
      continue;
    }
    const char *want[2][3] = {{"R", "G", "B"}, {"mask.A", nullptr, nullptr}};
    for (int layer = 0; layer < 2; layer++)
      for (int c = 0; c < 3 && want[layer][c]; c++) {
        const char *name = nullptr;
        EXPECT_EQ(XCOM_METHOD(layered, LAYERED_SLOT_CHANNEL, LayeredChannelFunc)(layered, layer, c, &name), 0);
        EXPECT_STREQ(name, want[layer][c]) << layer << " " << c;
      }
    XFrameBufferDestroy(fb);  // the layers keep the frame buffer they read
    for (int layer = 0; layer < 2; layer++) {
      Image image = nullptr;
      ASSERT_EQ(XCOM_METHOD(layered, LAYERED_SLOT_IMAGE, LayeredImageFunc)(layered, layer, &image), 0);
      const int comps = layer == 0 ? 3 : 1;
      std::vector<float> buffer((size_t)W * 4);
      for (int y = 0; y < H; y++) {
        const float *line = (const float *)ImageDataLine(image, y, comps == 3 ? IMAGE_RGBFP : IMAGE_GREYFP, buffer.data());
        ASSERT_NE(line, nullptr);
        for (int x = 0; x < W; x++)
          for (int k = 0; k < comps; k++)
            ASSERT_EQ(line[comps * x + k], layer == 0 ? rgb[3 * ((size_t)y * W + x) + k] : 0.25f * x - y) << layer;
        // Each line is asked for in the layer's own floating-point format (so not dithered).
        EXPECT_EQ(gAskedFormat, comps == 3 ? IMAGE_RGBFP : IMAGE_GREYFP) << layer;
      }
      XObjectRelease(image);
    }
    XObjectRelease(layered);
  }
  // Channel names of outputs that are not their effect's default.
  RenderProcess p;
  memset(&p, 0, sizeof p);
  char names[4][512];
  const struct {
    int32_t type, unnamed, itemIndex, count;
    const char *layer, *first, *last;
  } cases[] = {{RENDER_OUTPUT_COLOR, 1, 2, 3, "layer", "layer.R", "layer.B"},
               {RENDER_OUTPUT_COLOR, 1, 1, 3, "x", "R", "B"},
               {RENDER_OUTPUT_COLOR, 0, 0, 4, "beauty", "beauty.R", "beauty.A"},
               {RENDER_OUTPUT_ALPHA, 1, 0, 1, "a", "A", "A"},
               {RENDER_OUTPUT_ALPHA, 0, 0, 1, "mask", "mask.A", "mask.A"}};
  for (const auto &c : cases) {
    p.outputType = c.type;
    p.unnamed = c.unnamed;
    p.itemIndex = c.itemIndex;
    memset(names, 0, sizeof names);
    ImageChannelLayerNames(&p, c.layer, names, c.count);
    EXPECT_STREQ(names[0], c.first) << c.layer;
    EXPECT_STREQ(names[c.count - 1], c.last) << c.layer;
  }
  ImageShutdown();
}

// ---- Frame recall of the line producers --------------------------------------------------

// The runtime's table for the recall tests: slot 12 hands out one more reference to the
// stored "frameBuffer" object (or nothing) and records what it was asked; the provider
// hands out the provided frame buffer with one reference, which the release callback drops.
struct RecallLog {
  XObject stored = nullptr;
  std::vector<std::pair<int32_t, int32_t>> asked;
  XFrameBuffer *provided = nullptr;
  int provisions = 0;
  std::vector<XFrameBuffer *> released;
} gRecall;

RenderJobFuncs RecallTable() {
  RenderJobFuncs t;
  memset(&t, 0, sizeof t);
  t.RSrv_FrameRecall = [](int32_t frame, int32_t pass, XObject fill, XObject *out) -> KxResult {
    EXPECT_EQ(fill, nullptr);
    gRecall.asked.emplace_back(frame, pass);
    *out = nullptr;
    if (!gRecall.stored)
      return KXe_NOTFOUND;
    XObjectAddRef(gRecall.stored);
    *out = gRecall.stored;
    return 0;
  };
  return t;
}

KxResult ProvideFrame(RenderSettings *, int32_t, int32_t, XFrameBuffer **out) {
  gRecall.provisions++;
  __atomic_add_fetch(&gRecall.provided->refCount, 1, __ATOMIC_ACQ_REL);
  *out = gRecall.provided;
  return 0;
}

void ReleaseProvided(XFrameBuffer *fb) {
  gRecall.released.push_back(fb);
  XFrameBufferDestroy(fb);
}

int32_t References(XObject o) {
  XObjectAddRef(o);
  return XObjectRelease(o);
}

std::vector<float> LayerRow(LayeredImage layered, int32_t y, int w) {
  Image image = nullptr;
  EXPECT_EQ(XCOM_METHOD(layered, LAYERED_SLOT_IMAGE, LayeredImageFunc)(layered, 0, &image), 0);
  std::vector<float> row((size_t)w * 3);
  const float *line = image ? (const float *)ImageDataLine(image, y, IMAGE_RGBFP, row.data()) : nullptr;
  EXPECT_NE(line, nullptr);
  if (line && line != row.data())
    memcpy(row.data(), line, sizeof(float) * row.size());
  XObjectRelease(image);
  return row;
}

std::vector<float> Row(const std::vector<float> &rgb, int32_t y, int w) {
  return std::vector<float>(rgb.begin() + (size_t)3 * w * y, rgb.begin() + (size_t)3 * w * (y + 1));
}

// When the pass a layer reads has moved on, its producer lets go of the frame buffer,
// recalls the stored frame through slot 12 (with the frame buffer's slot and pass) and
// reads on from it, or from the provider's frame buffer; every frame buffer it took is
// given back when it moves on or ends (ASan and LSan watch the frees), and with nothing
// recalled the last line stays as it was.
TEST_F(FrameBufferTest, LineProducersRecallTheStoredFrameAndGiveItBack) {
  ASSERT_EQ(ImageStartup(), 1);
  const int W = 9, H = 4;
  const std::vector<float> first = RandomRgb((size_t)W * H, 3, 0.0f, 1.0f),
                           recalled = RandomRgb((size_t)W * H, 5, 0.0f, 1.0f),
                           provided = RandomRgb((size_t)W * H, 7, 0.0f, 1.0f);
  static const RenderJobFuncs table = RecallTable();
  RenderJobSetFuncs(&table);
  XFrameBuffer *stored = ColorFrame(this, settings, W, H, recalled);
  stored->slotIndex = 3;
  stored->passIndex = 2;
  XObject storedObject = nullptr;
  ASSERT_EQ(Catch([&] { storedObject = XFrameBufferToExport(stored); }), 0);
  XFrameBufferDestroy(stored);  // the object holds it now
  const int32_t baseline = References(storedObject);
  const struct {
    bool stored, provider;
  } cases[] = {{true, false}, {true, true}, {false, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "stored " << c.stored << " provider " << c.provider);
    gRecall = RecallLog();
    gRecall.stored = c.stored ? storedObject : nullptr;
    if (c.provider) {
      gRecall.provided = ColorFrame(this, settings, W, H, provided);
      gRecall.provided->slotIndex = 3;
      gRecall.provided->passIndex = 2;
    }
    XFrameBuffer *fb = ColorFrame(this, settings, W, H, first);
    fb->slotIndex = 3;
    fb->passIndex = 2;
    LayeredImage layered = nullptr;
    ASSERT_EQ(Catch([&] {
                layered = XFrameBufferPassAsLayeredImageByLine(
                    fb, W, H, c.provider ? ProvideFrame : nullptr, c.provider ? ReleaseProvided : nullptr,
                    BufferRow, nullptr, nullptr, nullptr, nullptr);
              }),
              0);
    ASSERT_NE(layered, nullptr);
    XFrameBufferDestroy(fb);  // the layer keeps it
    EXPECT_EQ(LayerRow(layered, 0, W), Row(first, 0, W));
    EXPECT_TRUE(gRecall.asked.empty());
    fb->passIndex = 4;  // the pass moves on; the layer's hold is the last one
    const std::vector<float> &next = c.provider ? provided : c.stored ? recalled : first;
    EXPECT_EQ(LayerRow(layered, 1, W), Row(next, c.stored ? 1 : 0, W));
    EXPECT_EQ(LayerRow(layered, 2, W), Row(next, c.stored ? 2 : 0, W));
    using Asked = std::vector<std::pair<int32_t, int32_t>>;
    const Asked once = {{3, 2}}, twice = {{3, 2}, {3, 2}};
    EXPECT_EQ(gRecall.asked, c.stored ? once : twice);
    // The recalled object is held while its frame buffer is read, and given back once a
    // provider's frame buffer replaces it.
    EXPECT_EQ(References(storedObject), baseline + (c.stored && !c.provider ? 1 : 0));
    EXPECT_EQ(gRecall.provisions, c.provider ? 1 : 0);
    EXPECT_TRUE(gRecall.released.empty());
    XObjectRelease(layered);
    EXPECT_EQ(References(storedObject), baseline);
    if (c.provider) {
      EXPECT_EQ(gRecall.released, std::vector<XFrameBuffer *>{gRecall.provided});
      EXPECT_EQ(gRecall.provided->refCount, 1);
      XFrameBufferDestroy(gRecall.provided);
    }
  }
  XObjectRelease(storedObject);
  RenderJobSetFuncs(nullptr);
  ImageShutdown();
}

// ---- Saving a pass through a layered-image saver ----------------------------------------

// The channels exrheader lists for a file (in the file's order) and its data window.
struct ExrHeader {
  std::vector<std::string> channels;
  std::string dataWindow;
};

ExrHeader ReadExrHeader(const std::string &path) {
  ExrHeader h;
  const std::string text = RunCommand("/usr/bin/exrheader '" + path + "'");
  size_t at = text.find("channels (type chlist):\n");
  EXPECT_NE(at, std::string::npos) << text;
  if (at == std::string::npos)
    return h;
  at = text.find('\n', at) + 1;
  while (at < text.size() && text.compare(at, 4, "    ") == 0) {
    const size_t comma = text.find(',', at);
    h.channels.push_back(text.substr(at + 4, comma - at - 4));
    at = text.find('\n', at) + 1;
  }
  const size_t dw = text.find("dataWindow (type box2i): ");
  if (dw != std::string::npos)
    h.dataWindow = text.substr(dw + 25, text.find('\n', dw) - dw - 25);
  return h;
}

// A pass of colour, mask and depth saved through the OpenEXR test saver module: exrheader
// lists the channel names the layers give, OpenImageIO reads back the line function's
// values exactly, and a pass composed side by side at full width is twice as wide.
TEST_F(FrameBufferTest, SavingAPassWritesItsLayersThroughTheLayeredSaver) {
  ASSERT_EQ(ImageStartup(), 1);
  ASSERT_NE(AddTestModule("exrsaver", ProgramDir() + "/testmodules/exrsaver.so"), nullptr);
  ConfigMasterEnable();
  ASSERT_GE(SaverFormatIndex(LAYEREDIMAGE_ALIAS, "exrlayers"), 0);
  void *module = dlopen((ProgramDir() + "/testmodules/exrsaver.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(module, nullptr);  // the host loaded it to read its tags
  auto saves = reinterpret_cast<int32_t (*)()>(dlsym(module, "ExrSaverSaves"));
  ASSERT_NE(saves, nullptr);
  const int W = 12, H = 5;
  ScratchDir dir("fbexr");
  const std::vector<float> rgb = RandomRgb((size_t)W * H, 61, -0.5f, 4.0f);
  for (int stereo = 0; stereo < 2; stereo++) {
    XFrameBuffer *fb = ColorFrame(this, settings, W, H, rgb);
    RenderSettings *s = fb->settings;
    s->outputs[0].process.unnamed = 1;
    const struct {
      int32_t type;
      const char *effect, *name;
      int unnamed;
    } more[] = {{RENDER_OUTPUT_ALPHA, "shade.alpha", "mask", 0}, {11, "depth", "", 1}};
    for (int m = 0; m < 2; m++) {
      RenderOutput *o = &s->outputs[s->outputCount++];
      RenderOutputInit(o);
      o->type = more[m].type;
      o->components = 1;
      o->process.unnamed = more[m].unnamed;
      strcpy(o->name, more[m].name);
      XObject rb = nullptr;
      ASSERT_EQ(Catch([&] { rb = BufferAllocate(fb, more[m].effect, nullptr, "", more[m].effect, 0, 0); }), 0);
      for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
          Slot<float *>(rb, RENDERBUFFER_SLOT_PIXEL, (int32_t)x, (int32_t)y)[0] =
              m == 0 ? 0.25f * x - y : 100.0f + 3.5f * y + x;
    }
    if (stereo) {
      s->renderFlags |= 1;
      s->stereoComposition = 7;
    }
    const std::string path = dir.Path(stereo ? "stereo.exr" : "pass.exr");
    const int32_t before = saves();
    EXPECT_EQ(XFrameBufferSavePassByLine(fb, W, H, "exrlayers", path.c_str(), nullptr, nullptr, BufferRow,
                                         nullptr, nullptr, nullptr, nullptr),
              0);
    EXPECT_EQ(saves(), before + 1);
    XFrameBufferDestroy(fb);
    const ExrHeader header = ReadExrHeader(path);
    EXPECT_EQ(header.channels, (std::vector<std::string>{"B", "G", "R", "Z", "mask.A"}));
    const int lw = stereo ? 2 * W : W;
    EXPECT_EQ(header.dataWindow, "(0 0) - (" + std::to_string(lw - 1) + " " + std::to_string(H - 1) + ")");
    if (stereo)
      continue;
    const std::vector<double> read = RunPythonOracle(kPyReadChannels, path + "\nR G B mask.A Z\n");
    ASSERT_EQ(read.size(), 2 + 5u * W * H);
    EXPECT_EQ(read[0], W);
    EXPECT_EQ(read[1], H);
    for (int y = 0; y < H; y++)
      for (int x = 0; x < W; x++) {
        const size_t i = (size_t)y * W + x, n = (size_t)W * H;
        for (int k = 0; k < 3; k++)
          ASSERT_EQ(read[2 + k * n + i], rgb[3 * i + k]) << x << " " << y;
        ASSERT_EQ(read[2 + 3 * n + i], 0.25f * x - y) << x << " " << y;
        ASSERT_EQ(read[2 + 4 * n + i], 100.0f + 3.5f * y + x) << x << " " << y;
      }
  }
  // A saver that does not exist is the save's failure, and nothing is written.
  XFrameBuffer *fb = ColorFrame(this, settings, W, H, rgb);
  EXPECT_LT(XFrameBufferSavePassByLine(fb, W, H, "$NoSuchSaver", dir.Path("none.exr").c_str(), nullptr,
                                       nullptr, BufferRow, nullptr, nullptr, nullptr, nullptr),
            0);
  EXPECT_NE(access(dir.Path("none.exr").c_str(), F_OK), 0);
  XFrameBufferDestroy(fb);
  dlclose(module);
  ImageShutdown();
}

}  // namespace

// Every allocation of a frame buffer with one colour buffer failing in turn:
// each failed run gives back every byte it took, and the run with enough
// memory completes.
static void DestroyFrameBuffer(void *fb) { XFrameBufferDestroy(static_cast<XFrameBuffer *>(fb)); }

static void MakeOneBuffer(void *data) {
  XFrameBuffer *fb = XFrameBufferCreate(static_cast<RenderSettings *>(data), 8, 8, 0, 0, 0, 0);
  CkptArm1(1, DestroyFrameBuffer, fb);
  BufferAllocate(fb, "shade.color", nullptr, "", "c", 0, 0);
}

TEST_F(FrameBufferTest, AllocatingABufferLeaksNothingWhenMemoryRunsOut) {
  // A first run fills the process-wide caches a buffer allocation keeps.
  ASSERT_EQ(Catch([&] { MakeOneBuffer(settings); }), 0);
  EXPECT_GT(SweepAllocationFailures(MakeOneBuffer, settings), 0);
}
