// Array value buffers: the flat, chunked and hybrid classes, their copies
// and sizes, chunk runs and crossing grabs, the hybrid class's refresh of a
// host class (a recording class installed by the test), bad requests, and
// the release of everything on allocation failures.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <brevik/avb.h>
#include <brevik/db.h>
#include <brevik/heap.h>

#include "dbcapture.h"
#include "faultinject.h"

namespace {

std::vector<float> Ramp(size_t n, float from = 1.0f) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; i++)
    v[i] = from + static_cast<float>(i);
  return v;
}

// The bytes the heap's test hook counts as live, measured around f.
template <class F>
int64_t LiveBytesAfter(F &&f) {
  HeapTestFailAfter(INT64_MAX / 2);
  f();
  HeapTestCounts c;
  HeapTestGetCounts(&c);
  HeapTestFailAfter(-1);
  return c.liveBytes;
}

// The elements of a chunked buffer, gathered run by run.
std::vector<float> ChunkContents(AVB b, uint32_t length, uint32_t components) {
  std::vector<float> out;
  for (uint32_t e = 0; e < length;) {
    uint32_t run = 0;
    const float *p = static_cast<const float *>(AVBChunkGetRun(b, e, &run));
    if (!p || run == 0)
      break;
    out.insert(out.end(), p, p + static_cast<size_t>(run) * components);
    e += run;
  }
  return out;
}

// ---- Flat buffers -------------------------------------------------------------

TEST(AvbFlat, CreateCopiesTheAskedElementsAndReportsItsShape) {
  struct Case {
    uint32_t components, count, copyCount, expectCopied;
  } cases[] = {{3, 8, 0, 8}, {3, 8, 5, 5}, {3, 8, 8, 8}, {3, 8, 99, 8}, {1, 1, 0, 1}, {4, 0, 0, 0}};
  for (const Case &c : cases) {
    std::vector<float> src = Ramp(static_cast<size_t>(c.count) * c.components);
    AVB b = AVBCreateVCopy(AVB_CLASS_FLAT, c.components, c.count, src.data(), c.copyCount);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->ops->classNumber, AVB_CLASS_FLAT);
    uint64_t compSize = 0;
    uint32_t count = 9, components = 9, integer = 9;
    float *data = static_cast<float *>(AVBGetSystemData(b, &compSize, &count, &components, &integer));
    EXPECT_EQ(compSize, 4u);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(components, c.components);
    EXPECT_EQ(integer, 0u);
    size_t copied = static_cast<size_t>(c.expectCopied) * c.components;
    EXPECT_EQ(std::vector<float>(data, data + copied), std::vector<float>(src.begin(), src.begin() + copied))
        << c.count << "/" << c.copyCount;
    // The size grows by exactly the element bytes.
    AVB empty = AVBCreateVCopy(AVB_CLASS_FLAT, 1, 0, nullptr, 0);
    EXPECT_EQ(AVBSize(b) - AVBSize(empty), static_cast<uint64_t>(c.count) * c.components * 4);
    AVBDestroy(empty);
    AVBDestroy(b);
  }
}

TEST(AvbFlat, GrabWriteAndCopyIntoNullAndIntoATarget) {
  const int32_t src[] = {10, 11, 20, 21, 30, 31, 40, 41};
  AVB b = AVBCreateICopy(AVB_CLASS_FLAT, 2, 4, src, 0);
  AVBUpdateBegin(b, 1);
  int32_t *p = static_cast<int32_t *>(AVBGrab(b, 1, 2));
  EXPECT_EQ(p[0], 20);
  p[1] = -21;
  AVBDrop(b);
  const int32_t two[] = {-30, -31, -40, -41};
  AVBSet(b, two, 2, 2);  // the count is in elements
  AVBUpdateEnd(b);

  AVB copy = nullptr;
  AVBCopy(&copy, b);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->ops->classNumber, AVB_CLASS_FLAT);
  uint32_t integer = 0, count = 0;
  const int32_t *c = static_cast<const int32_t *>(AVBGetSystemData(copy, nullptr, &count, nullptr, &integer));
  EXPECT_EQ(integer, 1u);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(std::vector<int32_t>(c, c + 8), (std::vector<int32_t>{10, 11, 20, -21, -30, -31, -40, -41}));
  EXPECT_NE(c, AVBGetSystemData(b, nullptr, nullptr, nullptr, nullptr));

  // Into an existing target of the same shape: overwritten.
  AVB target = AVBCreateICopy(AVB_CLASS_FLAT, 2, 4, nullptr, 0);
  AVBCopy(&target, b);
  EXPECT_EQ(memcmp(AVBGetSystemData(target, nullptr, nullptr, nullptr, nullptr), c, 32), 0);
  AVBDestroy(target);
  AVBDestroy(copy);
  AVBDestroy(b);
}

TEST(AvbFlat, RequestsOutsideTheBufferAreRefusedAndChangeNothing) {
  std::vector<float> src = Ramp(12);
  AVB b = AVBCreateVCopy(AVB_CLASS_FLAT, 3, 4, src.data(), 0);
  AVB smaller = AVBCreateVCopy(AVB_CLASS_FLAT, 3, 3, nullptr, 0);
  AVB chunked = AVBCreateVCopy(AVB_CLASS_CHUNKED, 3, 4, nullptr, 0);
  std::vector<float> big(300, -1.0f);
  EXPECT_EQ(Catch([&] { AVBSet(b, big.data(), 2, 3); }), KXe_BADARG);
  EXPECT_EQ(Catch([&] { AVBSet(b, big.data(), 0xFFFFFFFFu, 2); }), KXe_BADARG);
  EXPECT_EQ(Catch([&] { AVBGrab(b, 3, 2); }), KXe_BADARG);
  EXPECT_EQ(Catch([&] { AVBCopy(&smaller, b); }), KXe_BADARG);
  EXPECT_EQ(Catch([&] { AVBCopy(&chunked, b); }), KXe_BADARG);
  const float *data = static_cast<const float *>(AVBGetSystemData(b, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(std::vector<float>(data, data + 12), src);
  // Whole-range operations are inside.
  EXPECT_EQ(Catch([&] { AVBSet(b, big.data(), 0, 4); AVBGrab(b, 4, 0); AVBDrop(b); }), 0);
  AVBDestroy(chunked);
  AVBDestroy(smaller);
  AVBDestroy(b);
}

TEST(AvbFlat, HeapExhaustionIsReportedOnVboAndRaisedOutOfMemory) {
  DBselect("vbo", DB_ON);
  {
    DbCapture cap(DB_QUIET);
    FaultRun run = RunWithAllocationBudget([](void *) { AVBCreateVCopy(AVB_CLASS_FLAT, 3, 8, nullptr, 0); },
                                           nullptr, 0);
    EXPECT_EQ(run.code, KXe_OUTOFMEMORY);
    EXPECT_EQ(run.counts.liveBytes, 0);
    EXPECT_TRUE(cap.contains("[vbo] -- system AVB allocation failure (4 x 3 x 8)\n")) << cap.text();
    // A size beyond the address space fails the same way, before any allocation.
    cap.clear();
    EXPECT_EQ(Catch([] { AVBCreateVCopy(AVB_CLASS_FLAT, 0x80000000u, 0x80000000u, nullptr, 0); }),
              KXe_OUTOFMEMORY);
    EXPECT_TRUE(cap.contains("[vbo] -- system AVB allocation failure (4 x -2147483648 x -2147483648)\n"))
        << cap.text();
  }
  DBselect("vbo", DB_OFF);
  // With no frame to take the failure the create answers null.
  HeapTestFailAfter(0);
  AVB none = AVBCreateVCopy(AVB_CLASS_FLAT, 3, 8, nullptr, 0);
  HeapTestFailAfter(-1);
  EXPECT_EQ(none, nullptr);
}

// ---- Chunked buffers ------------------------------------------------------------

TEST(AvbChunked, ChunksHoldWholeElementsAndRunsEndAtChunkOrBufferEnd) {
  AVB b = AVBCreateVCopy(AVB_CLASS_CHUNKED, 3, 171, nullptr, 0);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->ops->classNumber, AVB_CLASS_CHUNKED);
  uint32_t run = 0;
  char *e0 = static_cast<char *>(AVBChunkGetRun(b, 0, &run));
  EXPECT_EQ(run, 170u);  // 2,040-byte chunks of 12-byte elements
  char *e169 = static_cast<char *>(AVBChunkGetRun(b, 169, &run));
  EXPECT_EQ(run, 1u);
  EXPECT_EQ(e169, e0 + 169 * 12);
  char *e170 = static_cast<char *>(AVBChunkGetRun(b, 170, &run));
  EXPECT_EQ(run, 1u);  // cut at the buffer's end
  EXPECT_EQ(reinterpret_cast<uintptr_t>(e0) % 16, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(e170) % 16, 0u);
  EXPECT_NE(e170, e0 + 170 * 12);
  EXPECT_EQ(AVBChunkGetRunLength(b, 100), 70u);
  EXPECT_EQ(AVBChunkGetRunLength(b, 171), 0u);
  EXPECT_EQ(AVBChunkGetRun(b, 171, &run), nullptr);
  EXPECT_EQ(run, 0u);
  EXPECT_EQ(AVBSize(b), 0u);

  // 171 elements need two chunks; back to 170 releases one, to 171 takes one again.
  int64_t released = LiveBytesAfter([&] { AVBChunkSetLength(b, 170); });
  EXPECT_LT(released, -2040);
  EXPECT_EQ(AVBChunkGetRunLength(b, 169), 1u);
  EXPECT_EQ(AVBChunkGetRun(b, 170, &run), nullptr);
  EXPECT_EQ(LiveBytesAfter([&] { AVBChunkSetLength(b, 171); }), -released);
  EXPECT_EQ(LiveBytesAfter([&] { AVBChunkSetLength(b, 340); }), 0);  // still two chunks
  AVBDestroy(b);
}

TEST(AvbChunked, CrossingGrabGoesThroughTheCopyBufferUntilTheDrop) {
  std::vector<float> src = Ramp(200 * 3);
  AVB b = AVBCreateVCopy(AVB_CLASS_CHUNKED, 3, 200, src.data(), 0);
  EXPECT_EQ(ChunkContents(b, 200, 3), src);
  uint32_t run = 0;
  float *first = static_cast<float *>(AVBChunkGetRun(b, 0, &run));
  float *second = static_cast<float *>(AVBChunkGetRun(b, 170, &run));

  // Inside one chunk: the chunk's own storage.
  AVBUpdateBegin(b, 1);
  EXPECT_EQ(AVBGrab(b, 10, 160), first + 30);
  AVBDrop(b);

  // Elements 160 to 179 cross into the second chunk.
  float *g = static_cast<float *>(AVBGrab(b, 160, 20));
  ASSERT_NE(g, nullptr);
  EXPECT_NE(g, first + 160 * 3);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(g) % 16, 0u);
  EXPECT_EQ(std::vector<float>(g, g + 60), std::vector<float>(src.begin() + 480, src.begin() + 540));
  EXPECT_EQ(AVBChunkGetRun(b, 0, &run), nullptr);  // no runs while grabbed
  EXPECT_EQ(run, 0u);
  for (int i = 0; i < 60; i++)
    g[i] = -g[i];
  EXPECT_EQ(first[160 * 3], src[480]);  // the chunks see the change only at the drop
  AVBDrop(b);
  AVBUpdateEnd(b);
  for (int i = 480; i < 540; i++)
    src[i] = -src[i];
  EXPECT_EQ(ChunkContents(b, 200, 3), src);
  EXPECT_EQ(second[0], src[510]);

  // Writes cross chunks piece by piece.
  std::vector<float> w = Ramp(30 * 3, 5000.0f);
  AVBSet(b, w.data(), 150, 30);
  std::copy(w.begin(), w.end(), src.begin() + 450);
  EXPECT_EQ(ChunkContents(b, 200, 3), src);
  EXPECT_EQ(Catch([&] { AVBSet(b, w.data(), 190, 30); }), KXe_BADARG);
  EXPECT_EQ(Catch([&] { AVBGrab(b, 190, 11); }), KXe_BADARG);
  EXPECT_EQ(ChunkContents(b, 200, 3), src);

  // Only the asked elements come from a source.
  std::vector<float> part = Ramp(200 * 3, 7.0f);
  AVB c = AVBCreateVCopy(AVB_CLASS_CHUNKED, 3, 200, part.data(), 180);
  std::vector<float> got = ChunkContents(c, 200, 3);
  got.resize(540);
  EXPECT_EQ(got, std::vector<float>(part.begin(), part.begin() + 540));
  AVB none = nullptr;
  AVBCopy(&none, c);  // the chunked class copies nothing
  EXPECT_EQ(none, nullptr);
  AVBDestroy(c);
  AVBDestroy(b);
}

TEST(AvbChunked, ElementsAboveTheChunkTargetGetAChunkEach) {
  const uint32_t comps = 600;  // 2,400-byte elements
  std::vector<float> src = Ramp(static_cast<size_t>(comps) * 3);
  AVB b = AVBCreateVCopy(AVB_CLASS_CHUNKED, comps, 3, src.data(), 0);
  ASSERT_NE(b, nullptr);
  for (uint32_t e = 0; e < 3; e++)
    EXPECT_EQ(AVBChunkGetRunLength(b, e), 1u);
  const float *g = static_cast<const float *>(AVBGrab(b, 0, 3));
  EXPECT_EQ(std::vector<float>(g, g + src.size()), src);
  AVBDrop(b);
  AVBDestroy(b);
  EXPECT_EQ(Catch([] { AVBCreateVCopy(AVB_CLASS_CHUNKED, 0, 10, nullptr, 0); }), KXe_BADARG);
}

TEST(AvbChunked, FailedGrowthLeavesTheBufferAsItWas) {
  std::vector<float> src = Ramp(100 * 3);
  AVB b = AVBCreateVCopy(AVB_CLASS_CHUNKED, 3, 100, src.data(), 0);
  struct Ctx {
    AVB b;
  } ctx{b};
  // Growing to 5 chunks: the third new chunk fails.
  FaultRun run = RunWithAllocationBudget([](void *c) { AVBChunkSetLength(static_cast<Ctx *>(c)->b, 850); },
                                         &ctx, 3);
  EXPECT_EQ(run.code, KXe_OUTOFMEMORY);
  EXPECT_GE(run.counts.liveBytes, 0);  // the chunk array may keep its larger storage
  EXPECT_LT(run.counts.liveBytes, 2040);  // but no chunk stays
  EXPECT_EQ(AVBChunkGetRunLength(b, 99), 1u);  // still 100 elements
  EXPECT_EQ(AVBChunkGetRunLength(b, 100), 0u);
  EXPECT_EQ(ChunkContents(b, 100, 3), src);
  // A grab through the copy buffer that cannot have it leaves no grab behind.
  AVBChunkSetLength(b, 340);
  run = RunWithAllocationBudget([](void *c) { AVBGrab(static_cast<Ctx *>(c)->b, 160, 20); }, &ctx, 0);
  EXPECT_EQ(run.code, KXe_OUTOFMEMORY);
  EXPECT_NE(AVBChunkGetRun(b, 0, nullptr), nullptr);
  AVBDestroy(b);
}

// ---- Hybrid buffers and a host class ------------------------------------------

// A class-1 buffer that records what it is sent.
struct RecBuf {
  AVBRec handle;
  uint32_t components, count, integer;
  std::vector<uint32_t> store;  // the elements' bits
};

std::string gLog;
const AVBClass *RecClass();

void Log(const char *fmt, uint32_t a = 0, uint32_t b = 0) {
  char text[64];
  snprintf(text, sizeof text, fmt, a, b);
  gLog += text;
}

RecBuf *Rec(AVB b) { return reinterpret_cast<RecBuf *>(b); }

AVB RecCreate(uint32_t a, uint32_t n, const void *src, uint32_t k, uint32_t integer) {
  RecBuf *r = new RecBuf{{RecClass(), nullptr}, a, n, integer, std::vector<uint32_t>(static_cast<size_t>(a) * n)};
  r->handle.state = r;
  uint32_t copied = (k == 0 || k >= n) ? n : k;
  if (src)
    memcpy(r->store.data(), src, static_cast<size_t>(copied) * a * 4);
  Log(integer ? "createI(%u,%u) " : "createV(%u,%u) ", n, copied);
  return &r->handle;
}

const AVBClass *RecClass() {
  static const AVBClass ops = {
      [](AVB b) { Log("destroy "); delete Rec(b); },
      [](AVB, int32_t mode) { Log("begin(%u) ", static_cast<uint32_t>(mode)); },
      [](AVB) { Log("end "); },
      [](AVB b, uint32_t first, uint32_t) -> void * { return &Rec(b)->store[first * Rec(b)->components]; },
      [](AVB) {},
      [](AVB b, const void *src, uint32_t first, uint32_t count) {
        Log("write(%u,%u) ", first, count);
        memcpy(&Rec(b)->store[first * Rec(b)->components], src, static_cast<size_t>(count) * Rec(b)->components * 4);
      },
      [](AVB *, AVB) {},
      [](AVB b) -> uint64_t { return 1000 + Rec(b)->store.size() * 4; },
      AVB_CLASS_SYSTEM};
  return &ops;
}

const AVBDefinition kRecDefinition = {
    [](uint32_t a, uint32_t n, const float *s, uint32_t k) { return RecCreate(a, n, s, k, 0); },
    [](uint32_t a, uint32_t n, const int32_t *s, uint32_t k) { return RecCreate(a, n, s, k, 1); }};

// The hybrid tests install the recording class and take it away again.
class AvbHybrid : public ::testing::Test {
 protected:
  void SetUp() override {
    AVBSetDefinition(AVB_CLASS_SYSTEM, &kRecDefinition);
    gLog.clear();
  }
  void TearDown() override { AVBSetDefinition(AVB_CLASS_SYSTEM, nullptr); }

  static std::vector<uint32_t> Inner(AVB h) {
    uint32_t count = 0, comps = 0;
    const uint32_t *d = static_cast<const uint32_t *>(AVBGetSystemData(h, nullptr, &count, &comps, nullptr));
    return std::vector<uint32_t>(d, d + static_cast<size_t>(count) * comps);
  }
  // Refreshes the system copy; the log of what it was sent.
  static std::string Refresh(AVB h) {
    gLog.clear();
    AVB sys = AVBHybridCastType(h, AVB_CLASS_SYSTEM);
    EXPECT_NE(sys, nullptr);
    EXPECT_EQ(Rec(sys)->store, Inner(h)) << "system copy differs after the refresh";
    return gLog;
  }
};

TEST_F(AvbHybrid, RefreshSendsTheSmallestChangedRangeOrTheWholeBufferAfterMode0) {
  std::vector<float> src = Ramp(40 * 2);
  AVB h = AVBCreateVCopy(AVB_CLASS_HYBRID, 2, 40, src.data(), 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(AVBHybridCastType(h, AVB_CLASS_HYBRID), h);
  AVB inner = AVBHybridCastType(h, AVB_CLASS_FLAT);
  EXPECT_EQ(inner->ops->classNumber, AVB_CLASS_FLAT);
  EXPECT_EQ(AVBGetSystemData(inner, nullptr, nullptr, nullptr, nullptr),
            AVBGetSystemData(h, nullptr, nullptr, nullptr, nullptr));
  uint64_t bare = AVBSize(h);
  EXPECT_EQ(bare - AVBSize(inner), 40u);  // the hybrid record

  EXPECT_EQ(Refresh(h), "createV(40,40) ");
  AVB sys = AVBHybridCastType(h, AVB_CLASS_SYSTEM);
  EXPECT_EQ(AVBSize(h), bare + AVBSize(sys));
  EXPECT_EQ(Refresh(h), "");  // nothing changed

  // Reading grabs change nothing.
  AVBUpdateBegin(h, AVB_MODE_READ);
  AVBGrab(h, 3, 10);
  AVBDrop(h);
  AVBUpdateEnd(h);
  EXPECT_EQ(Refresh(h), "");

  // Two grabs and a write: the range that covers them.
  AVBUpdateBegin(h, 1);
  static_cast<float *>(AVBGrab(h, 5, 3))[0] = -1;
  AVBDrop(h);
  static_cast<float *>(AVBGrab(h, 20, 2))[3] = -2;
  AVBDrop(h);
  const float two[4] = {-3, -4, -5, -6};
  AVBSet(h, two, 12, 2);
  AVBUpdateEnd(h);
  EXPECT_EQ(Refresh(h), "begin(1) write(5,17) end ");

  // Up to the last element.
  AVBUpdateBegin(h, 1);
  AVBSet(h, two, 38, 2);
  AVBUpdateEnd(h);
  EXPECT_EQ(Refresh(h), "begin(1) write(38,2) end ");

  // Mode 0 marks the whole buffer.
  AVBUpdateBegin(h, 0);
  AVBUpdateEnd(h);
  EXPECT_EQ(Refresh(h), "begin(0) write(0,40) end ");
  gLog.clear();
  AVBDestroy(h);
  EXPECT_EQ(gLog, "destroy ");
}

TEST_F(AvbHybrid, CopiesMatchAndACopyTargetLosesItsSystemCopy) {
  const int32_t src[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  AVB h = AVBCreateICopy(AVB_CLASS_HYBRID, 3, 3, src, 0);
  uint32_t integer = 0;
  AVBGetSystemData(h, nullptr, nullptr, nullptr, &integer);
  EXPECT_EQ(integer, 1u);
  EXPECT_EQ(Refresh(h), "createI(3,3) ");

  AVB copy = nullptr;
  AVBCopy(&copy, h);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->ops->classNumber, AVB_CLASS_HYBRID);
  EXPECT_EQ(Inner(copy), Inner(h));
  AVBGetSystemData(copy, nullptr, nullptr, nullptr, &integer);
  EXPECT_EQ(integer, 1u);
  EXPECT_EQ(Refresh(copy), "createI(3,3) ");

  // Copying into it again discards its system copy, made anew on demand.
  const int32_t row[] = {-7, -8, -9};
  AVBSet(h, row, 2, 1);
  gLog.clear();
  AVBCopy(&copy, h);
  EXPECT_EQ(gLog, "destroy ");
  EXPECT_EQ(Inner(copy), Inner(h));
  EXPECT_EQ(Refresh(copy), "createI(3,3) ");
  AVBDestroy(copy);
  AVBDestroy(h);
}

TEST_F(AvbHybrid, WithoutAClassOneDefinitionTheSystemCopyIsRefused) {
  AVBSetDefinition(AVB_CLASS_SYSTEM, nullptr);
  AVB h = AVBCreateVCopy(AVB_CLASS_HYBRID, 3, 4, nullptr, 0);
  AVB got = h;
  EXPECT_EQ(Catch([&] { got = AVBHybridCastType(h, AVB_CLASS_SYSTEM); }), KXe_NOTFOUND);
  EXPECT_EQ(got, h);  // the raise left before the assignment
  EXPECT_EQ(AVBHybridCastType(h, AVB_CLASS_FLAT)->ops->classNumber, AVB_CLASS_FLAT);
  EXPECT_EQ(Catch([] { AVBCreateVCopy(AVB_CLASS_SYSTEM, 3, 4, nullptr, 0); }), KXe_NOTFOUND);
  AVBDestroy(h);
}

// ---- Dispatch and bad requests ---------------------------------------------------

TEST(AvbClasses, UnknownClassesAndOperationsOfAnotherClassAreRefused) {
  AVB flat = AVBCreateVCopy(AVB_CLASS_FLAT, 3, 4, nullptr, 0);
  AVB chunked = AVBCreateVCopy(AVB_CLASS_CHUNKED, 3, 4, nullptr, 0);
  EXPECT_EQ(Catch([] { AVBCreateVCopy(4, 3, 4, nullptr, 0); }), KXe_BADARG);
  EXPECT_EQ(Catch([] { AVBCreateICopy(-1, 3, 4, nullptr, 0); }), KXe_BADARG);
  EXPECT_EQ(Catch([] { AVBSetDefinition(4, nullptr); }), KXe_BADARG);
  EXPECT_EQ(Catch([&] { AVBChunkSetLength(flat, 10); }), KXe_BADARG);
  EXPECT_EQ(Catch([&] { AVBChunkGetRun(flat, 0, nullptr); }), KXe_BADARG);
  EXPECT_EQ(Catch([&] { AVBHybridCastType(flat, AVB_CLASS_FLAT); }), KXe_BADARG);
  EXPECT_EQ(Catch([&] { AVBGetSystemData(chunked, nullptr, nullptr, nullptr, nullptr); }), KXe_BADARG);
  AVBDestroy(nullptr);
  AVBDestroy(chunked);
  AVBDestroy(flat);
}

// ---- Allocation failures ----------------------------------------------------------

// Engine-side test code: a buffer made here is destroyed if a later step fails.
AVB Keep(AVB b) {
  CkptArm1(0, [](void *p) { AVBDestroy(static_cast<AVB>(p)); }, b);
  return b;
}

// Creates a buffer of the class *context names, copies it into null, destroys both.
void CreateAndCopy(void *context) {
  static const float src[16 * 2] = {};
  AVB b = Keep(AVBCreateVCopy(*static_cast<int32_t *>(context), 2, 16, src, 0));
  AVB c = nullptr;
  AVBCopy(&c, b);
  Keep(c);
  AVBDestroy(c);
  AVBDestroy(b);
}

TEST(AvbFailures, EveryAllocationFailureReleasesWhatTheOperationTook) {
  for (int32_t cls : {AVB_CLASS_FLAT, AVB_CLASS_HYBRID}) {
    SCOPED_TRACE(cls);
    EXPECT_GT(SweepAllocationFailures(CreateAndCopy, &cls), 1);
  }
  EXPECT_GT(SweepAllocationFailures(
                [](void *) {
                  static float src[400 * 3];
                  AVB b = Keep(AVBCreateVCopy(AVB_CLASS_CHUNKED, 3, 400, src, 0));
                  AVBChunkSetLength(b, 900);
                  AVBGrab(b, 160, 30);
                  AVBDrop(b);
                  AVBDestroy(b);
                },
                nullptr),
            5);
}

}  // namespace
