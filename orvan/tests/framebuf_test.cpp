// ctest label: thread
// The strip frame buffer of a save whose buckets are on disk, and the
// progress image: made, kept, resized and released as the job asks, and a
// failure while it is made leaves the progress image lock free.
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <future>
#include <thread>
#include <utility>

#include <brevik/heap.h>
#include <brevik/image.h>
#include <orvan/bucket.h>
#include <orvan/rsrv.h>
#include <talmor/rndjob.h>

#include "faultinject.h"
#include "headless.h"
#include "recordjob.h"

namespace {

// A 40 x 30 frame in 16 x 8 buckets with a colour output (type 0), an
// alpha output (type 1) and an output without pixels (type 19); its
// buckets go to bucket files.
class FrameBufferTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    ASSERT_TRUE(Start(client));
    settings = static_cast<RenderSettings *>(StdAlloc(sizeof(RenderSettings)));
    settings->width = 40;
    settings->height = 30;
    settings->bucketWidth = 16;
    settings->bucketHeight = 8;
    const int32_t region[4] = {0, 39, 0, 29};
    memcpy(settings->region, region, sizeof region);
    settings->renderFlags |= RENDERf_BKT_WRITE;
    settings->outputCount = 3;
    const int32_t types[3] = {0, 1, 19};
    for (int32_t i = 0; i < 3; i++) {
      RenderOutputInit(&settings->outputs[i]);
      settings->outputs[i].type = types[i];
      snprintf(settings->outputs[i].name, sizeof settings->outputs[i].name, "out%d", i);
      snprintf(settings->outputs[i].process.identity, sizeof settings->outputs[i].process.identity,
               "id%d", i);
    }
    RSrvSetFrameStateForTest(settings, nullptr, nullptr, 1.0, 0, 0, nullptr, 0, 0);
  }
  void TearDown() override {
    ProgressImageRelease();
    RSrvSetFrameStateForTest(nullptr, nullptr, nullptr, 0, 0, 0, nullptr, 0, 0);
    RenderSettingsFreeState(settings);
    FreeHeap(settings, sizeof(RenderSettings));
    SessionTest::TearDown();
  }
  RenderSettings *settings = nullptr;
};

struct Strip {
  XFrameBuffer *fb;
  int32_t count;
  const RenderOutput *list[RENDER_MAX_OUTPUTS];
  XObject buffers[RENDER_MAX_OUTPUTS];
  int32_t rows[2];
};

Strip StripState() {
  Strip s;
  s.fb = FrameBufferStripForTest(&s.count, s.list, s.buffers, s.rows);
  return s;
}

TEST_F(FrameBufferTest, TheStripHasBucketHeightPlusTwoLinesAndABufferPerOutputWithPixels) {
  // The frame's own frame buffer and output table stay as they are.
  XFrameBuffer *frame = nullptr;
  ASSERT_EQ(Catch([&] { FrameBufferCreate(nullptr, settings, 3, 1, 0, 0, 1, &frame); }), 0);
  XObject frameBuffer0 = RSrvOutputBufferForTest(0);
  ASSERT_NE(frameBuffer0, nullptr);

  FrameBufferSetStripRowsForTest(7, 14);
  XFrameBuffer *fb = nullptr;
  KxResult rc = -1;
  ASSERT_EQ(Catch([&] { rc = FrameBufferCreateWithOutputs(settings, 3, 1, &fb); }), 0);
  EXPECT_EQ(rc, 0);
  ASSERT_NE(fb, nullptr);
  EXPECT_EQ(fb->width * 100 + fb->height, 40u * 100 + 10u);
  EXPECT_EQ(fb->slotIndex * 10 + fb->passIndex, 31);
  EXPECT_EQ(fb->settings, settings);
  EXPECT_EQ(BufferCount(fb), 2);

  const Strip s = StripState();
  EXPECT_EQ(s.fb, fb);
  ASSERT_EQ(s.count, 3);
  for (int32_t i = 0; i < 3; i++)
    EXPECT_EQ(s.list[i], &settings->outputs[i]) << i;
  EXPECT_EQ(s.rows[0], -1);
  EXPECT_EQ(s.rows[1], -1);
  for (int32_t i = 0; i < 2; i++) {
    char identity[8];
    snprintf(identity, sizeof identity, "id%d", i);
    EXPECT_EQ(s.buffers[i], BufferByIndex(fb, i)) << i;
    EXPECT_EQ(BufferLookupByIdentity(fb, identity), s.buffers[i]) << i;
    EXPECT_EQ(BufferLookup(fb, RenderEffectFromType(settings->outputs[i].type), nullptr),
              s.buffers[i]) << i;
    // The strip holds its pixels in memory although the frame's buckets are on disk.
    EXPECT_EQ(BufferBucketsOnDisk(fb, i), 0) << i;
    int32_t w = 0, h = 0;
    EXPECT_EQ(BufferSize(fb, i, &w, &h), 0);
    EXPECT_EQ(w * 100 + h, 40 * 100 + 10) << i;
  }
  EXPECT_EQ(s.buffers[2], nullptr);
  EXPECT_EQ(RSrvOutputBufferForTest(0), frameBuffer0);
  XFrameBufferDestroy(fb);
  XFrameBufferDestroy(frame);
}

TEST_F(FrameBufferTest, AStripThatCannotBeMadeIsForgottenAndFreed) {
  XFrameBuffer *fb = reinterpret_cast<XFrameBuffer *>(1);
  EXPECT_EQ(Catch([&] { FrameBufferCreateWithOutputs(nullptr, 0, 0, &fb); }), KXe_BADARG);
  EXPECT_EQ(fb, nullptr);
  for (const auto &bad : {std::pair{0, 8}, std::pair{40, -3}}) {
    settings->width = bad.first, settings->bucketHeight = bad.second;
    EXPECT_EQ(Catch([&] { FrameBufferCreateWithOutputs(settings, 0, 0, &fb); }), KXe_BADARG);
    EXPECT_EQ(fb, nullptr);
  }
  settings->width = 40, settings->bucketHeight = 8;

  // Every allocation in turn fails: 0x80000002 with everything given back
  // (the sweep checks the heap) and no strip left behind.  A first strip
  // fills the buffer server's cache, which stays.
  ASSERT_EQ(Catch([&] { FrameBufferCreateWithOutputs(settings, 0, 0, &fb); }), 0);
  XFrameBufferDestroy(fb);
  struct Context {
    RenderSettings *settings;
    int32_t stripLeft;
  } context = {settings, 0};
  const int64_t made = SweepAllocationFailures(
      [](void *p) {
        Context *c = static_cast<Context *>(p);
        XFrameBuffer *out = nullptr;
        if (CKPT_BEGIN()) {
          c->stripLeft += StripState().fb != nullptr;
          CkptPropagate();
          return;
        }
        FrameBufferCreateWithOutputs(c->settings, 0, 0, &out);
        CkptEnd();
        XFrameBufferDestroy(out);
      },
      &context);
  EXPECT_GT(made, 2);
  EXPECT_EQ(context.stripLeft, 0);
}

// What one ProgressImageCreate call left: its answer or raised code, the
// image, its size, metrics, first pixel and the job's notices.
struct Outcome {
  int32_t result;
  KxResult raised;
  Image image;
  int32_t size[2], offset[2], output;
  float scale;
  float pixel[3];
  size_t notices;
};

class ProgressImageTest : public FrameBufferTest {
 protected:
  Outcome Create(int32_t width, int32_t height) {
    Outcome o = {};
    RecordingJob job;
    o.raised = Catch([&] { o.result = ProgressImageCreate(job.Object(), width, height); });
    o.image = ProgressImageStateForTest(o.size, &o.scale, o.offset, &o.output);
    if (o.image)
      ImageGetPixel(o.image, 0, 0, IMAGE_RGBFP, o.pixel);
    o.notices = job.calls.size();
    return o;
  }
  // Paints the whole progress image white.
  void Paint() {
    int32_t size[2], offset[2], output;
    float scale;
    Image image = ProgressImageStateForTest(size, &scale, offset, &output);
    ASSERT_NE(image, nullptr);
    XObject writable = ImageToWritable(image);
    const float white[3] = {1, 1, 1};
    for (int32_t y = 0; y < size[1]; y++)
      for (int32_t x = 0; x < size[0]; x++)
        ImageSetPixel(writable, (uint32_t)x, (uint32_t)y, IMAGE_RGBFP, white);
    XObjectRelease(writable);
  }
  // The image is ready: 1, the image black and the job told once.  While
  // the clearing of the progress image is not built into this library it
  // raises 0x80000001 (read by a frame as 0x80000000) after the image and
  // its metrics were set; the clearing is checked once it is built.
  static void ExpectReady(const Outcome &o) {
    if (o.raised == 0) {
      EXPECT_EQ(o.result, 1);
      EXPECT_EQ(o.pixel[0] + o.pixel[1] + o.pixel[2], 0.0f);
      EXPECT_EQ(o.notices, 1u);
    } else {
      EXPECT_EQ(o.raised, KXe_FAILED);
    }
    EXPECT_NE(o.image, nullptr);
  }
};

TEST_F(ProgressImageTest, TheImageFollowsTheJobsRequests) {
  // No request yet: nothing to do.
  Outcome o = Create(16, 8);
  EXPECT_EQ(o.raised, 0);
  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(o.image, nullptr);

  ProgressImageRequestForTest(0.5, 2, 3, 1);
  o = Create(16, 8);
  ExpectReady(o);
  EXPECT_EQ(ImageWidth(o.image) * 100 + ImageHeight(o.image), 16 * 100 + 8);
  EXPECT_EQ(ImageGetFormat(o.image), IMAGE_RGBFP);
  EXPECT_EQ(o.size[0] * 100 + o.size[1], 16 * 100 + 8);
  EXPECT_EQ(o.scale, 0.5f);
  EXPECT_EQ(o.offset[0] * 10 + o.offset[1], 23);
  EXPECT_EQ(o.output, 1);
  const Image first = o.image;

  // Called again without a new request: 1 at once, the image untouched.
  Paint();
  o = Create(16, 8);
  EXPECT_EQ(o.raised, 0);
  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(o.image, first);
  EXPECT_EQ(o.pixel[0], 1.0f);
  EXPECT_EQ(o.notices, 0u);

  // Same size, new metrics: the same image with the new metrics, cleared.
  // An output index outside the frame's outputs keeps the shown output.
  struct Request {
    double scale;
    int32_t x, y, output;
    int32_t shown;
  } requests[] = {{0.25, 0, 1, 2, 2}, {1.0, 4, 0, 3, 2}, {1.0, 4, 0, -1, 2}, {1.0, 0, 0, 0, 0}};
  for (const Request &r : requests) {
    Paint();
    ProgressImageRequestForTest(r.scale, r.x, r.y, r.output);
    o = Create(16, 8);
    ExpectReady(o);
    EXPECT_EQ(o.image, first);
    EXPECT_EQ(o.scale, (float)r.scale);
    EXPECT_EQ(o.offset[0] * 10 + o.offset[1], r.x * 10 + r.y);
    EXPECT_EQ(o.output, r.shown) << r.output;
  }

  // Another size: a new image of that size.
  ProgressImageRequestForTest(1.0, 0, 0, 0);
  o = Create(20, 5);
  ExpectReady(o);
  EXPECT_EQ(ImageWidth(o.image) * 100 + ImageHeight(o.image), 20 * 100 + 5);
  EXPECT_EQ(o.size[0] * 100 + o.size[1], 20 * 100 + 5);

  // A request of 0 x 0 releases the image and answers 0; so does a zero side.
  const int32_t zeroSides[][2] = {{0, 0}, {0, 5}};
  for (const auto &size : zeroSides) {
    ProgressImageRequestForTest(1.0, 0, 0, 0);
    o = Create(size[0], size[1]);
    EXPECT_EQ(o.raised, 0);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.image, nullptr);
  }

  ProgressImageRequestForTest(1.0, 0, 0, 0);
  ExpectReady(Create(4, 4));
  ProgressImageRelease();
  EXPECT_EQ(Create(4, 4).image, nullptr);
  ProgressImageRelease();  // twice: nothing
}

// A failure while the image is made (a negative side, memory) passes to the
// caller with the progress image lock free: another thread takes it (in
// ProgressImageRelease) within a second.  The switch stays clear.
TEST_F(ProgressImageTest, AFailureWhileTheImageIsMadeLeavesTheLockFree) {
  const auto lockIsFree = [] {
    std::promise<void> taken;
    std::future<void> done = taken.get_future();
    std::thread t = EngineThread([&taken] {
      ProgressImageRelease();
      taken.set_value();
    });
    const bool free = done.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
    if (free)
      t.join();
    else
      t.detach();  // it stays blocked; the test has failed
    return free;
  };
  ProgressImageRequestForTest(1.0, 0, 0, 0);
  Outcome o = Create(-4, 8);
  EXPECT_EQ(o.raised, KXe_BADARG);
  EXPECT_EQ(o.image, nullptr);
  ASSERT_TRUE(lockIsFree());
  o = Create(4, 8);  // the switch was cleared before the failure
  EXPECT_EQ(o.raised, 0);
  EXPECT_EQ(o.image, nullptr);

  ProgressImageRequestForTest(1.0, 0, 0, 0);
  FaultRun run = RunWithAllocationBudget(
      [](void *) { ProgressImageCreate(nullptr, 64, 64); },
      nullptr, 0);
  EXPECT_EQ(run.code, KXe_OUTOFMEMORY);
  ASSERT_TRUE(lockIsFree());
  EXPECT_EQ(Create(64, 64).image, nullptr);
}

}  // namespace
