// The render service: its callback table, the statistics objects, the
// denoiser command, the stored-frame paths, the fixed-answer exports and the
// frame state's channel counts and fixed-width fields.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <brevik/heap.h>
#include <brevik/image.h>
#include <brevik/strm.h>
#include <brevik/xcom.h>
#include <orvan/bucket.h>
#include <orvan/message.h>
#include <orvan/renderstats.h>
#include <orvan/rsrv.h>
#include <orvan/stubs.h>
#include <talmor/rndr.h>
#include <visor/visor.h>

#include "faultinject.h"
#include "headless.h"
#include "recordjob.h"
#include "../rsrv/rsrvint.h"

namespace {

class RenderServiceTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    ASSERT_TRUE(Start(client));
    funcs = RenderServiceFuncs();
    ASSERT_NE(funcs, nullptr);
  }
  const RenderJobFuncs *funcs = nullptr;
};

const RenderStatsMethods *M(XObject stats) {
  return reinterpret_cast<const RenderStatsMethods *>(stats->methods);
}

int32_t Refs(XObject object) {
  XObjectAddRef(object);
  return XObjectRelease(object);
}

TEST_F(RenderServiceTest, EverySlotIsFilledAndTheCoreForwardsToIt) {
  const void *const *slots = reinterpret_cast<const void *const *>(funcs);
  for (size_t i = 0; i < sizeof(RenderJobFuncs) / sizeof(void *); i++)
    EXPECT_NE(slots[i], nullptr) << i;
  EXPECT_EQ(RenderServiceStartup(), 1);  // counted: nothing is done again
  RenderServiceShutdown();
  EXPECT_EQ(RenderServiceFuncs(), funcs);
}

TEST_F(RenderServiceTest, StatisticsObjectsAnswerByPassAndValue) {
  XObject stats = funcs->RSrv_StatsCreate();
  ASSERT_NE(stats, nullptr);
  XObject v[4];
  for (XObject &value : v)
    value = RenderStatsCreate();
  // Each step appends (new pass flag, value); then the answers are read.
  struct Step {
    int32_t newPass, value;
    int32_t passes, lastCount, last;
  } steps[] = {
      {0, 0, 1, 1, 0},  // no pass yet: pass 0 is opened whatever the flag says
      {0, 1, 1, 2, 1},
      {1, 2, 2, 1, 2},
      {1, 3, 3, 1, 3},
  };
  int32_t n = -1;
  XObject out = nullptr;
  EXPECT_EQ(M(stats)->PassCount(stats, &n), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(M(stats)->LastValue(stats, &out), RENDERSTATSe_EMPTY);
  EXPECT_EQ(M(stats)->ValueCount(stats, 0, &n), RENDERSTATSe_RANGE);
  EXPECT_EQ(n, 0);
  for (const Step &s : steps) {
    XObjectAddRef(v[s.value]);  // the object takes over this reference
    ASSERT_EQ(funcs->RSrv_StatsAppend(stats, s.newPass, v[s.value]), 0);
    EXPECT_EQ(M(stats)->PassCount(stats, &n), 0);
    EXPECT_EQ(n, s.passes);
    EXPECT_EQ(M(stats)->ValueCount(stats, s.passes - 1, &n), 0);
    EXPECT_EQ(n, s.lastCount);
    ASSERT_EQ(M(stats)->LastValue(stats, &out), 0);
    EXPECT_EQ(out, v[s.last]);
    XObjectRelease(out);
  }
  struct Read {
    int32_t pass, index;
    KxResult code;
    int32_t value;  // -1: null
  } reads[] = {{0, 0, 0, 0}, {0, 1, 0, 1}, {1, 0, 0, 2}, {0, -1, RENDERSTATSe_RANGE, -1},
               {0, 2, RENDERSTATSe_RANGE, -1}, {3, 0, RENDERSTATSe_RANGE, -1},
               {-1, 0, RENDERSTATSe_RANGE, -1}};
  for (const Read &r : reads) {
    out = v[0];
    EXPECT_EQ(M(stats)->ValueByIndex(stats, r.pass, r.index, &out), r.code) << r.pass << r.index;
    EXPECT_EQ(out, r.value < 0 ? nullptr : v[r.value]);
    XObjectRelease(out);
  }
  ASSERT_EQ(M(stats)->LastValueOfPass(stats, 0, &out), 0);
  EXPECT_EQ(out, v[1]);
  XObjectRelease(out);
  EXPECT_EQ(M(stats)->LastValueOfPass(stats, 5, &out), RENDERSTATSe_RANGE);
  EXPECT_EQ(Refs(v[1]), 2);
  XObjectRelease(stats);  // lets go of every value
  for (XObject value : v) {
    EXPECT_EQ(Refs(value), 1);
    XObjectRelease(value);
  }
}

TEST_F(RenderServiceTest, ResettingMakesANewCurrentStatisticsObject) {
  RenderStatsReset();
  XObject first = RenderStatsCurrent();
  ASSERT_NE(first, nullptr);
  RenderStatsReset();
  EXPECT_NE(RenderStatsCurrent(), nullptr);
  int32_t n = -1;
  XObject now = RenderStatsCurrent();
  EXPECT_EQ(M(now)->PassCount(now, &n), 0);
  EXPECT_EQ(n, 0);
}

TEST_F(RenderServiceTest, TheDenoiserCommandSetsAndAnswersTheValue) {
  EXPECT_EQ(RenderServiceDenoiserRequired(), 1);
  EXPECT_EQ(CmdFlags("render.denoiserRequired"), 0x1000000u);
  int32_t off = 0, on = 1, value = -1;
  EXPECT_EQ(CmdExecute("render.denoiserRequired", &off, 1), 0);
  EXPECT_EQ(RenderServiceDenoiserRequired(), 0);
  EXPECT_EQ(CmdQueryArg("render.denoiserRequired", 0, &value), 0);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(CmdQueryArg("render.denoiserRequired", 1, &value), (KxResult)0x80000015u);
  EXPECT_EQ(CmdExecute("render.denoiserRequired", &on, 1), 0);
  EXPECT_EQ(RenderServiceDenoiserRequired(), 1);
}

TEST_F(RenderServiceTest, StoredFramePathsLieInTheFrameFolder) {
  std::string dir = this->dir.Path("frames");
  RenderSetFrameDir(dir.c_str());
  struct Case {
    int32_t index, pass;
    std::string path;
  } cases[] = {{-1, 7, dir}, {3, -1, dir + "/frame0003"}, {3, 12, dir + "/frame0003-pass0012"},
               {12345, 0, dir + "/frame12345-pass0000"}};
  for (const Case &c : cases) {
    DString path;
    DStringInit(&path);
    EXPECT_EQ(funcs->RSrv_FramePath(c.index, c.pass, &path), 0);
    EXPECT_EQ(std::string(path.buffer ? path.buffer : ""), c.path);
    DStringFree(&path);
  }
}

TEST_F(RenderServiceTest, FixedAnswersOfTheRenderOnlyEdition) {
  int32_t r = 0, g = 0, b = 7;
  EXPECT_EQ(DispColorRGB(4100, &r, &g, &b), 1);
  EXPECT_EQ(r, 255);
  EXPECT_EQ(g, 255);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(CmdSysIsGlobalInteractionOK(), 0);
  EXPECT_EQ(CompStandardMessageCompose("k", 0, 0, "t"), KXe_NOTIMPL);
  EXPECT_EQ(KxResultMsg(0x80000000u), nullptr);
  EXPECT_EQ(SelTime(), 0.0);
  EXPECT_EQ(RenderViewGamma(), 1.0);
  double v[4][3] = {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}};
  int32_t i = 9;
  EXPECT_EQ(BackdropItemGetSizes(nullptr, &i, v[0], v[1], v[2], v[3]), 0);
  EXPECT_EQ(i, 0);
  for (auto &row : v)
    EXPECT_EQ(row[0] + row[1] + row[2], 0.0);
}

TEST_F(RenderServiceTest, MessageStubsShareOneCode) {
  XObject a = MsgObjectAllocate(), b = MsgObjectAllocate();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const MessageMethods *ma = reinterpret_cast<const MessageMethods *>(a->methods);
  EXPECT_EQ(ma->SetCode(a, 0x80000017u), 0);
  EXPECT_EQ(ma->Code(b), (KxResult)0x80000017u);
  for (int slot = 5; slot <= 13; slot++)
    if (slot != 10) {
      EXPECT_EQ(XCOM_METHOD(a, slot, MessageOtherFunc)(a), KXe_NOTIMPL) << slot;
    }
  XObject c = MsgObjectAllocate();
  EXPECT_EQ(ma->Code(a), 0);  // a new allocation resets it
  EXPECT_EQ(ma->SetCode(b, 5), 0);
  EXPECT_EQ(ma->Reset(c), 0);
  EXPECT_EQ(ma->Code(b), 0);
  for (XObject m : {a, b, c})
    XObjectRelease(m);
}

}  // namespace

namespace {

// The channel counts as a table of (first type, last type, count), read by
// Python: the counts of every type from -1 to 60 must agree.
TEST(FrameState, OutputTypeChannelsAgreeWithTheTable) {
  std::string counts;
  for (int32_t type = -1; type <= 60; type++)
    counts += std::to_string(OutputTypeChannels(type)) + " ";
  std::string script =
      "/usr/bin/python3 -c \"import sys\n"
      "one = {1, 11, 13, 14, 15, 17, 30, 31, 33, 44, 45, 47, 49, 50, 52, 53, 54, 55}\n"
      "want = [(1 if t in one else 0 if t == 19 else 3) if 0 <= t <= 58 else 0 "
      "for t in range(-1, 61)]\n"
      "got = [int(x) for x in sys.argv[1].split()]\n"
      "sys.exit(0 if got == want else 1)\" '" + counts + "'";
  EXPECT_EQ(system(script.c_str()), 0) << counts;
}

TEST(FrameState, FixedTextFieldsKeepTheirWidth) {
  ScratchDir dir("fixedtext");
  struct Case {
    const char *text;
    int32_t width;
    const char *od;  // od -An -c of the field
  } cases[] = {
      {"abc", 8, "   a   b   c  \\0  \\0  \\0  \\0  \\0"},
      {"abcdefgh", 8, "   a   b   c   d   e   f   g  \\0"},
      {"", 2, "  \\0  \\0"},
  };
  for (const Case &c : cases) {
    std::string path = dir.Path("field");
    StrmWrite *s = FileStrmWriteOpen(path.c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(WriteFixedText(s, c.text, c.width), 0);
    StrmWriteDestroy(s);
    std::string command = "od -An -c '" + path + "' > '" + dir.Path("od.txt") + "'";
    ASSERT_EQ(system(command.c_str()), 0);
    std::string od = ReadWholeFile(dir.Path("od.txt"));
    while (!od.empty() && od.back() == '\n')
      od.pop_back();
    EXPECT_EQ(od, c.od) << c.text;
  }
  EXPECT_EQ(WriteFixedText(nullptr, "a", 4), KXe_BADARG);
}

}  // namespace

namespace {

float *PixelOf(XObject rb, int32_t x, int32_t y) {
  typedef float *(*PixelFn)(XObject, int32_t, int32_t);
  return reinterpret_cast<PixelFn>(rb->methods[RENDERBUFFER_SLOT_PIXEL])(rb, x, y);
}

// A frame of width x height with a colour output (type 0), an alpha output
// (type 1) and an output without pixels (type 19), in 32-pixel buckets.
class FrameTest : public RenderServiceTest {
 protected:
  void SetUp() override {
    RenderServiceTest::SetUp();
    settings = static_cast<RenderSettings *>(StdAlloc(sizeof(RenderSettings)));
    Shape(8, 6);
  }
  void TearDown() override {
    RSrvSetFrameStateForTest(nullptr, nullptr, nullptr, 0, 0, 0, nullptr, 0, 0);
    RenderSetSlaveMode(0);
    if (fb)
      XFrameBufferDestroy(fb);
    RenderSettingsFreeState(settings);
    FreeHeap(settings, sizeof(RenderSettings));
    RenderServiceTest::TearDown();
  }
  void Shape(int32_t width, int32_t height) {
    settings->width = width;
    settings->height = height;
    settings->bucketWidth = settings->bucketHeight = 32;
    const int32_t region[4] = {0, width - 1, 0, height - 1};
    memcpy(settings->region, region, sizeof region);
    settings->outputCount = 3;
    const int32_t types[3] = {0, 1, 19};
    for (int32_t i = 0; i < 3; i++) {
      RenderOutputInit(&settings->outputs[i]);  // neutral finishing: copies keep their values
      settings->outputs[i].type = types[i];
      snprintf(settings->outputs[i].name, sizeof settings->outputs[i].name, "out%d", i);
    }
  }
  KxResult Create(int32_t noWorkMaps) {
    return Catch([&] { FrameBufferCreate(nullptr, settings, 3, 1, 0, 0, noWorkMaps, &fb); });
  }
  RenderSettings *settings = nullptr;
  XFrameBuffer *fb = nullptr;
};

// Every worker writes its own state on every ray: a state that shared a cache line with
// the block before it (another worker's storage) would move that line between two
// workers' caches.  Per worker count each state must start on a line of its own, with
// the fields the creation sets.
TEST_F(FrameTest, EachWorkersStateStartsOnACacheLineOfItsOwn) {
  for (int32_t workers : {1, 3, 12}) {
    SCOPED_TRACE(workers);
    settings->threadCount = workers;
    ASSERT_EQ(Catch([&] { RenderBucketStatesCreate(settings); }), 0);
    ASSERT_EQ(RenderWorkerCount(), workers);
    for (int32_t i = 0; i < workers; i++) {
      const Bucket *b = RenderWorkerState(i);
      ASSERT_NE(b, nullptr);
      EXPECT_EQ((uintptr_t)b % WORKER_STATE_ALIGN, 0u) << "worker " << i;
      EXPECT_EQ(b->workerIndex, i);
      EXPECT_EQ(b->settings, settings);
      EXPECT_EQ(b->randomState, i + 1);
      EXPECT_EQ(b->rayCounter, 0);
    }
    RenderBucketStatesFree();
  }
}

TEST_F(FrameTest, CreationMakesOneBufferPerOutputWithPixelsAndTheWorkMaps) {
  struct Case {
    int32_t renderType, noWorkMaps;
    size_t stateRows, valueRows, bucketRows;
  } cases[] = {
      {3, 0, 6, 6, 34},
      {2, 0, 6, 0, 34},
      {3, 1, 0, 0, 0},
  };
  for (const Case &c : cases) {
    settings->renderType = c.renderType;
    ASSERT_EQ(Create(c.noWorkMaps), 0);
    ASSERT_NE(fb, nullptr);
    EXPECT_EQ(BufferCount(fb), 2);
    EXPECT_EQ(RSrvOutputBufferForTest(0), BufferByIndex(fb, 0));
    EXPECT_EQ(RSrvOutputBufferForTest(1), BufferByIndex(fb, 1));
    EXPECT_EQ(RSrvOutputBufferForTest(2), nullptr);
    int32_t w = 0, h = 0;
    EXPECT_EQ(BufferSize(fb, 1, &w, &h), 0);
    EXPECT_EQ(w * 100 + h, 806);
    EXPECT_EQ(settings->imageBytes.rows, c.stateRows);
    EXPECT_EQ(settings->imageWork.rows, c.valueRows);
    EXPECT_EQ(settings->bucketWork.rows, c.bucketRows);
    if (c.stateRows) {
      EXPECT_EQ(settings->imageBytes.rowBytes, 8u);
      EXPECT_EQ(settings->bucketWork.rowBytes, 34 * sizeof(float));
      for (size_t y = 0; y < c.stateRows; y++)
        for (size_t x = 0; x < 8; x++)
          EXPECT_EQ(static_cast<uint8_t *>(settings->imageBytes.row[y])[x], 0);
    }
    if (c.valueRows) {
      EXPECT_EQ(settings->imageWork.rowBytes, 8 * sizeof(float));
    }
    XFrameBufferDestroy(fb);
    fb = nullptr;
    RenderSettingsFreeState(settings);
  }
  // A failed creation releases what was made and leaves no table entry.
  settings->renderType = 3;
  ASSERT_EQ(Create(0), 0);  // the buffer servers are cached from here on
  XFrameBufferDestroy(fb);
  fb = nullptr;
  RenderSettingsFreeState(settings);
  auto op = [](void *context) {
    RenderSettings *s = static_cast<RenderSettings *>(context);
    XFrameBuffer *made = nullptr;
    if (CKPT_BEGIN()) {
      EXPECT_EQ(made, nullptr);
      for (int32_t i = 0; i < 3; i++)
        EXPECT_EQ(RSrvOutputBufferForTest(i), nullptr);
      RenderSettingsFreeState(s);
      CkptPropagate();
      return;
    }
    FrameBufferCreate(nullptr, s, 0, 0, 0, 0, 0, &made);
    CkptEnd();
    XFrameBufferDestroy(made);
    RenderSettingsFreeState(s);
  };
  // A failure in each allocation of the work maps (the last 49 of a whole
  // run: 3 row tables and 6 + 6 + 34 rows) releases everything.
  FaultRun whole = RunWithAllocationBudget(op, settings, 1 << 30);
  ASSERT_EQ(whole.code, 0);
  for (int64_t allowed = whole.counts.allocations - 49; allowed < whole.counts.allocations;
       allowed++) {
    FaultRun run = RunWithAllocationBudget(op, settings, allowed);
    EXPECT_EQ(run.code, KXe_OUTOFMEMORY) << allowed;
    EXPECT_EQ(run.counts.liveBytes, 0) << allowed;
  }
  XFrameBuffer *none = reinterpret_cast<XFrameBuffer *>(1);
  EXPECT_EQ(Catch([&] { FrameBufferCreate(nullptr, nullptr, 0, 0, 0, 0, 0, &none); }), KXe_BADARG);
  EXPECT_EQ(none, nullptr);
}

// State bytes 7, path-traced sample totals 5 and pixels 1 everywhere, then a
// clear of the region columns 2-4, rows 1-3.
TEST_F(FrameTest, ClearingTouchesTheRegionAndStopsAtTheStateBytesWithBucketsOnDisk) {
  struct Case {
    bool onDisk, regionOnly;
    float pixelIn, pixelOut;
  } cases[] = {
      {false, true, 0, 1},
      {false, false, 0, 0},
      {true, true, 1, 1},
      {true, false, 1, 1},
  };
  for (const Case &c : cases) {
    settings->renderFlags = 0;
    settings->renderType = 3;
    ASSERT_EQ(Create(0), 0);
    ASSERT_NE(settings->imageWork.row, nullptr);
    for (int32_t o = 0; o < 2; o++)
      for (int32_t y = 0; y < 6; y++)
        for (int32_t x = 0; x < 8; x++) {
          float *p = PixelOf(RSrvOutputBufferForTest(o), x, y);
          ASSERT_NE(p, nullptr);
          p[0] = 1;
          if (o == 0)
            p[1] = p[2] = 1;
        }
    for (int32_t y = 0; y < 6; y++) {
      memset(settings->imageBytes.row[y], 7, 8);
      for (int32_t x = 0; x < 8; x++)
        static_cast<float *>(settings->imageWork.row[y])[x] = 5;
    }
    const int32_t region[4] = {2, 4, 1, 3};
    memcpy(settings->region, region, sizeof region);
    if (c.onDisk)
      settings->renderFlags = RENDERf_BKT_WRITE;
    FrameBufferClear(settings, c.regionOnly);
    for (int32_t y = 0; y < 6; y++)
      for (int32_t x = 0; x < 8; x++) {
        const bool in = x >= 2 && x <= 4 && y >= 1 && y <= 3;
        EXPECT_EQ(static_cast<uint8_t *>(settings->imageBytes.row[y])[x], in ? 0 : 7);
        EXPECT_EQ(static_cast<float *>(settings->imageWork.row[y])[x], in ? 0 : 5) << x << "," << y;
        const float want = in ? c.pixelIn : c.pixelOut;
        EXPECT_EQ(PixelOf(RSrvOutputBufferForTest(0), x, y)[2], want) << x << "," << y;
        EXPECT_EQ(PixelOf(RSrvOutputBufferForTest(1), x, y)[0], want) << x << "," << y;
      }
    XFrameBufferDestroy(fb);
    fb = nullptr;
    RenderSettingsFreeState(settings);
  }
  // A region outside the frame clears nothing and writes nowhere.
  ASSERT_EQ(Create(0), 0);
  const int32_t outside[4] = {20, 40, -9, -1};
  memcpy(settings->region, outside, sizeof outside);
  FrameBufferClear(settings, 1);
  FrameBufferClear(nullptr, 1);
  // A render buffer's rectangle clear zeroes every channel of the pixels it
  // has and stops at the buffer's edges (8 x 6 here), a pixel at a time.
  const struct {
    int32_t x0, x1, y0, y1;
  } rects[] = {{-3, 1, -2, 0}, {6, 12, 4, 9}, {3, 3, 2, 2}, {5, 2, 0, 5}, {-9, 20, -9, 20}};
  XFrameBufferDestroy(fb);
  fb = nullptr;
  RenderSettingsFreeState(settings);
  settings->renderFlags = 0;
  ASSERT_EQ(Create(0), 0);
  for (const auto &q : rects) {
    for (int32_t o = 0; o < 2; o++)
      for (int32_t y = 0; y < 6; y++)
        for (int32_t x = 0; x < 8; x++)
          for (int32_t c = 0; c < (o == 0 ? 3 : 1); c++)
            PixelOf(RSrvOutputBufferForTest(o), x, y)[c] = 1;
    for (int32_t o = 0; o < 2; o++)
      RenderBufferClearRect(RSrvOutputBufferForTest(o), q.x0, q.x1, q.y0, q.y1);
    for (int32_t o = 0; o < 2; o++)
      for (int32_t y = 0; y < 6; y++)
        for (int32_t x = 0; x < 8; x++)
          for (int32_t c = 0; c < (o == 0 ? 3 : 1); c++) {
            const bool in = x >= q.x0 && x <= q.x1 && y >= q.y0 && y <= q.y1;
            EXPECT_EQ(PixelOf(RSrvOutputBufferForTest(o), x, y)[c], in ? 0.0f : 1.0f)
                << q.x0 << "," << q.x1 << "," << q.y0 << "," << q.y1 << " at " << x << "," << y;
          }
  }
  RenderBufferClearRect(nullptr, 0, 7, 0, 5);
  // A row run of a render buffer (8 x 6) gives the pixels its slot 12 gives,
  // from x to the row's end, channels apart; none outside the buffer.
  const struct {
    int32_t x, y, pixels;
  } runs[] = {{0, 0, 8}, {5, 3, 3}, {7, 5, 1}, {-1, 0, 0}, {8, 2, 0}, {0, 6, 0}, {3, -1, 0}};
  for (const auto &r : runs)
    for (int32_t o = 0; o < 2; o++) {
      XObject rb = RSrvOutputBufferForTest(o);
      int32_t pixels = -1, stride = -1;
      float *row = RenderBufferRow(rb, r.x, r.y, &pixels, &stride);
      ASSERT_EQ(pixels, r.pixels) << r.x << "," << r.y;
      EXPECT_EQ(stride, r.pixels ? (o == 0 ? 3 : 1) : 0);
      EXPECT_EQ(row == nullptr, r.pixels == 0);
      for (int32_t k = 0; k < pixels; k++)
        EXPECT_EQ(row + k * stride, PixelOf(rb, r.x + k, r.y)) << r.x + k << "," << r.y;
    }
  int32_t pixels = -1, stride = -1;
  EXPECT_EQ(RenderBufferRow(nullptr, 0, 0, &pixels, &stride), nullptr);
  EXPECT_EQ(pixels + stride, 0);
}

// A 128 x 64 frame in 32-pixel buckets shown at half size: the bucket of
// column 2, row 0 (pixels 64-95, 0-31) is outlined at 32-47, 0-15 in
// yellow ((255/255)^2.2, (255/255)^2.2, 0), or cyan when its worker
// exchanges red and blue; waiting buckets and buckets outside the region
// get no outline.  The buckets come from a list given, or from the frame
// pass's own work items that its workers are rendering.
TEST_F(FrameTest, TheProgressImageOutlinesTheBucketsBeingRendered) {
  Shape(128, 64);
  ASSERT_EQ(Create(0), 0);
  const int32_t region[4] = {0, 95, 0, 63};
  memcpy(settings->region, region, sizeof region);
  for (int32_t run = 0; run < 4; run++) {
    const int32_t exchange = run & 1, fromWorkList = run >> 1;
    Image image = ImageCreate(IMAGE_RGBFP, 64, 32);
    ASSERT_NE(image, nullptr);
    XObject writable = ImageToWritable(image);
    const float black[3] = {0, 0, 0};
    for (uint32_t y = 0; y < 32; y++)
      for (uint32_t x = 0; x < 64; x++)
        ImageSetPixel(writable, x, y, IMAGE_RGBFP, black);
    XObjectRelease(writable);
    RSrvBucketRecord buckets[] = {
        {2, 0, {0, exchange}, RSRV_BUCKET_RENDERING},
        {0, 1, {0, 0}, RSRV_BUCKET_WAITING},
        {1, 1, {0, 0}, RSRV_BUCKET_DONE},
        {3, 0, {0, 0}, RSRV_BUCKET_RENDERING},  // columns 96-127: outside the region
    };
    BucketWorkItem items[4];
    for (int32_t i = 0; i < 4; i++) {
      items[i].column = buckets[i].column;
      items[i].row = buckets[i].row;
      items[i].memoryStream = 0;
      items[i].stream = nullptr;
      items[i].networkAssignment = buckets[i].worker[1] ? &items[i] : nullptr;
      items[i].state.store(buckets[i].state);
    }
    // The workers of the two rendering items, and one between items.
    Bucket workers[3] = {};
    workers[0].workItem = &items[3];
    workers[2].workItem = &items[0];
    Bucket *list[3] = {&workers[0], &workers[1], &workers[2]};
    RecordingJob job;
    RSrvSetFrameStateForTest(settings, fb, image, 0.5, 0, 0, fromWorkList ? nullptr : buckets, 4, 0);
    if (fromWorkList)
      BucketSetWorkersForTest(list, 3, nullptr, items, 4);
    EXPECT_EQ(RendProg_UpdateProgressFrame(job.Object()), 0);
    BucketSetWorkersForTest(nullptr, 0, nullptr, nullptr, 0);
    EXPECT_EQ(RSrvProgressChangedForTest(), 1);
    // One notice for the copy, one for each rendering bucket (of the work list: each outlined).
    EXPECT_EQ(job.calls, std::vector<std::string>(fromWorkList ? 2 : 3, "ProgressImageChanged"));
    const float yellow[3] = {1, 1, 0}, cyan[3] = {0, 1, 1};
    const float *line = exchange ? cyan : yellow;
    for (uint32_t y = 0; y < 32; y++)
      for (uint32_t x = 0; x < 64; x++) {
        float p[3];
        ASSERT_EQ(ImageGetPixel(image, x, y, IMAGE_RGBFP, p), 0);
        const bool inBox = x >= 32 && x <= 47 && y <= 15;
        const bool edge = inBox && (x == 32 || x == 47 || y == 0 || y == 15);
        for (int k = 0; k < 3; k++)
          EXPECT_EQ(p[k], edge ? line[k] : 0.0f) << x << "," << y << " " << k;
      }
    RSrvSetFrameStateForTest(nullptr, nullptr, nullptr, 0, 0, 0, nullptr, 0, 0);
    XObjectRelease(image);
  }
}

TEST_F(FrameTest, NothingIsCopiedOnASlaveOrWithoutAnImageOrFrame) {
  ASSERT_EQ(Create(0), 0);
  Image image = ImageCreate(IMAGE_RGBFP, 4, 4);
  struct Case {
    bool slave, withImage, withFrame;
    KxResult result;
  } cases[] = {
      {true, true, true, (KxResult)0x8000001c},
      {false, false, true, (KxResult)0x8000001c},
      {false, true, false, (KxResult)0x8000001c},
      {false, true, true, 0},
  };
  for (const Case &c : cases) {
    RecordingJob job;
    RenderSetSlaveMode(c.slave);
    // Job flag 0x2: no notices to the job.
    RSrvSetFrameStateForTest(settings, c.withFrame ? fb : nullptr, c.withImage ? image : nullptr,
                             1.0, 0, 0, nullptr, 0, 0x2);
    EXPECT_EQ(RendProg_UpdateProgressFrame(job.Object()), c.result);
    EXPECT_EQ(RSrvProgressChangedForTest(), c.result == 0);
    EXPECT_TRUE(job.calls.empty());
    RenderSetSlaveMode(0);
  }
  RSrvSetFrameStateForTest(nullptr, nullptr, nullptr, 0, 0, 0, nullptr, 0, 0);
  XObjectRelease(image);
}

// The temporary files of stored frame 3, pass 1, 32-pixel buckets, two
// pre-pass files; everything else in the bucket folder stays, and so does
// the bucket folder itself.
TEST_F(FrameTest, TemporaryFilesAreDeletedByNameInsideTheBucketFolder) {
  ScratchDir buckets("buckets");
  const std::string saved = RenderBucketDir();
  const int32_t nested = RenderWithNestedBucketFilesIsEnabled();
  // A network slave's size file ("bktSize%04d%04d.tmp") lies in the shared folder, which
  // this edition has none of: nothing of the bucket folder is deleted for it.
  struct Case {
    bool nested, onDisk, slave;
  } cases[] = {{true, true, false}, {false, true, false}, {true, false, false}, {true, true, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.nested << c.onDisk << c.slave);
    RenderSetBucketDir(buckets.path().c_str());
    RenderWithNestedBucketFiles(c.nested);
    RenderSetSlaveMode(c.slave);
    mkdir(buckets.Path("Slot0003").c_str(), 0700);
    const char *files[] = {"Slot0003/b.tmp",        "bktSize0003000100320032.tmp",
                           "bktSize0004000100320032.tmp", "icpf02_00000.tmp",
                           "icpf16_00001.tmp",      "icpf02_00002.tmp",
                           "icpf01_00001.tmp",      "icpf32_00000.tmp",
                           "icpf64_00000.tmp",      "icpf01_00002.tmp",
                           "other.tmp",             "bktSize00320032.tmp"};
    for (const char *f : files)
      WriteWholeFile(buckets.Path(f), "x");
    settings->renderFlags = c.onDisk ? RENDERf_BKT_WRITE : 0;
    RSrvSetFrameStateForTest(settings, nullptr, nullptr, 0, 0, 0, nullptr, 0, 0);
    RSrvSetTempStateForTest(3, 1, 2);
    RenderTempFilesDelete();
    RenderSetSlaveMode(0);
    auto exists = [&](const char *name) { return access(buckets.Path(name).c_str(), F_OK) == 0; };
    EXPECT_EQ(exists("Slot0003"), !(c.nested && c.onDisk));
    EXPECT_EQ(exists("bktSize0003000100320032.tmp"), !c.onDisk || c.slave);
    EXPECT_TRUE(exists("bktSize0004000100320032.tmp"));
    EXPECT_TRUE(exists("bktSize00320032.tmp"));
    EXPECT_FALSE(exists("icpf02_00000.tmp"));
    EXPECT_FALSE(exists("icpf16_00001.tmp"));
    // Levels 1 and 6 write the spacings 1 and 32; no level writes 64.
    EXPECT_FALSE(exists("icpf01_00001.tmp"));
    EXPECT_FALSE(exists("icpf32_00000.tmp"));
    EXPECT_TRUE(exists("icpf64_00000.tmp"));
    EXPECT_TRUE(exists("icpf02_00002.tmp"));
    EXPECT_TRUE(exists("icpf01_00002.tmp"));
    EXPECT_TRUE(exists("other.tmp"));
    EXPECT_TRUE(exists("."));
    // The count was reset: a second call deletes no pre-pass file.
    WriteWholeFile(buckets.Path("icpf02_00000.tmp"), "x");
    RenderTempFilesDelete();
    EXPECT_TRUE(exists("icpf02_00000.tmp"));
  }
  RenderSetBucketDir(saved.c_str());
  RenderWithNestedBucketFiles(nested);
  RSrvSetTempStateForTest(0, 0, 0);
}

}  // namespace
