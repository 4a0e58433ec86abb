/*
 * Implements foreign objects as method tables paired with an instance pointer, next to small
 * wrappers that start the image units and read maps. Each constructor pairs its tables with the
 * object's own address, so a call through an interface pointer finds its object through Owner, and
 * the pairs of one object share one count. That count starts at 1 for the test's own hold, and a
 * release never deletes. The destructors expect it back at 1, so whoever was handed an interface
 * must let go of it before the object goes out of scope.
 */
#include "iutilsupport.h"

#include <stdio.h>
#include <string.h>

#include <gtest/gtest.h>

#include <brevik/guid.h>
#include <brevik/mt.h>
#include <brevik/port.h>
#include <brevik/strm.h>
#include <brevik/strmunit.h>

int32_t StartUtilities() {
  if (!ImageStartup())
    return 0;
  // A failure here takes the image start back, so a caller that gets 0 has nothing to stop.
  if (!IUtilStartup()) {
    ImageShutdown();
    return 0;
  }
  return 1;
}

void StopUtilities() {
  // Stopped in the reverse order of the start.
  IUtilShutdown();
  ImageShutdown();
}

std::vector<float> LevelTexels(MIPmap *map, int32_t level, int32_t *w, int32_t *h) {
  int32_t lw = 0, lh = 0;
  MIPmapTestLevel(map, level, &lw, &lh, nullptr);
  // The product is formed in size_t, not in int. Texel (1, 2) of a level 4 wide starts at float (2
  // * 4 + 1) * 4 = 36.
  std::vector<float> out((size_t)lw * lh * 4);
  for (int32_t y = 0; y < lh; y++)
    for (int32_t x = 0; x < lw; x++)
      EXPECT_EQ(MIPmapTestTexel(map, level, x, y, &out[((size_t)y * lw + x) * 4]), 0);
  if (w)
    *w = lw;
  if (h)
    *h = lh;
  return out;
}

void PostEditEnd(Image image) {
  ImageEditEnd(image);
  // Off the main thread the event is queued: delivered here and now.
  if (!MTSysMainThread())
    PortProcessQueued();
}

std::vector<float> Sample(MIPmap *map, double u, double v, double width) {
  // Filled with -1 first, so a call that writes nothing is not mistaken for a black sample.
  std::vector<float> out(4, -1.0f);
  MIPmapSample(map, u, v, width, out.data());
  return out;
}

// ---- Foreign objects -----------------------------------------------------------------

namespace {

// The cast is unchecked: T must be the type whose constructor filled the pair, so each table is
// built from functions of one T.
template <class T>
T *Owner(XObject self) {
  return (T *)self->instance;
}

template <class T>
int32_t AddRef(XObject self) {
  return ++Owner<T>(self)->refs;
}
template <class T>
int32_t Release(XObject self) {
  return --Owner<T>(self)->refs;
}

// The stack's base node: the evaluation-filter interface and the metrics
// path (no image path: the stack makes no pixels).
KxResult StackQuery(XObject self, const GUID *iid, XObject *out) {
  TestStack *s = Owner<TestStack>(self);
  if (GUIDCompare(iid, GUIDLookup(EVALFILTER_IID_TEXT)) == 0)
    *out = &s->pairs[0];
  else if (GUIDCompare(iid, GUIDLookup(IMAGEMETRICSPATH_IID_TEXT)) == 0)
    *out = &s->pairs[1];
  else
    return KXe_NOINTERFACE;
  s->refs++;
  return 0;
}
KxResult StackMetrics(XObject self, ImageMetrics *out) {
  TestStack *s = Owner<TestStack>(self);
  *out = s->metrics;
  return s->answer;
}
// Each test stack's node is its own kind: never shared with another's.
const char *StackKind(XObject self) { return Owner<TestStack>(self)->kind; }
// Answers 2 for the same test stack and 0 for two different ones, in step with the kind names,
// which also differ per object.
int32_t StackCompare(XObject self, XObject other) {
  return Owner<TestStack>(self) == Owner<TestStack>(other) ? 2 : 0;
}
KxResult StackUpdate(XObject, XObject) { return 0; }
KxResult StackIdent(XObject, const char **out) {
  *out = nullptr;
  return KXe_NOTIMPL;
}
// Callers pick a method by its slot, and the casts switch off type checking, so order and
// signatures have to be kept in line with the interface by hand. Query, AddRef and Release are
// slots 0 to 2 in each table.
XCOMMethod gStackFilterMethods[] = {(XCOMMethod)StackQuery,   (XCOMMethod)AddRef<TestStack>,
                                    (XCOMMethod)Release<TestStack>, (XCOMMethod)StackKind,
                                    (XCOMMethod)StackCompare, (XCOMMethod)StackUpdate,
                                    (XCOMMethod)StackIdent};
// Slots 3 and 4 share one function, so both give the same metrics and the same answer.
XCOMMethod gStackMethods[] = {(XCOMMethod)StackQuery, (XCOMMethod)AddRef<TestStack>,
                              (XCOMMethod)Release<TestStack>, (XCOMMethod)StackMetrics,
                              (XCOMMethod)StackMetrics};

// The image with levels.
KxResult LevelsQuery(XObject self, const GUID *iid, XObject *out) {
  TestLevels *t = Owner<TestLevels>(self);
  XObject found = nullptr;
  if (GUIDCompare(iid, GUIDLookup(IMAGE_IID_TEXT)) == 0)
    found = &t->pairs[0];
  else if (GUIDCompare(iid, GUIDLookup(LEVELSAMPLER_IID_TEXT)) == 0)
    found = &t->pairs[1];
  if (!found)
    return KXe_NOINTERFACE;
  t->refs++;
  *out = found;
  return 0;
}
// Halves per level but stops at 1: a width of 5 gives 5, 2, 1, and at level 3, where the shift
// yields 0, still 1.
int32_t LevelW(const TestLevels *t, int32_t l) { return t->w >> l > 0 ? t->w >> l : 1; }
int32_t LevelH(const TestLevels *t, int32_t l) { return t->h >> l > 0 ? t->h >> l : 1; }
// The level is part of the colour, so a reader can tell which level a texel came from: (64, 32) of
// level 2 is (0.25, 0.125, 0.125, 1).
void Texel(int32_t l, int32_t x, int32_t y, float *out) {
  out[0] = x / 256.0f;
  out[1] = y / 256.0f;
  out[2] = l / 16.0f;
  out[3] = 1.0f;
}
void ImageSize(XObject self, int32_t *w, int32_t *h) {
  *w = Owner<TestLevels>(self)->w;
  *h = Owner<TestLevels>(self)->h;
}
ImagePixelFormat ImageFormat(XObject) { return IMAGE_RGBAFP; }
KxResult ImagePixel(XObject self, uint32_t x, uint32_t y, ImagePixelFormat format, void *out) {
  TestLevels *t = Owner<TestLevels>(self);
  if (format != IMAGE_RGBAFP)
    return KXe_NOTIMPL;
  // The coordinates are unsigned, so the upper bound is the only one to test.
  if (x >= (uint32_t)t->w || y >= (uint32_t)t->h)
    return IMAGE_E_RANGE;
  Texel(0, (int32_t)x, (int32_t)y, (float *)out);
  return 0;
}
// Fills the caller's buffer, which needs room for 4 * w floats, and answers null for another
// format, a null buffer or a line past the end.
void *ImageLine(XObject self, uint32_t y, ImagePixelFormat format, void *buffer) {
  TestLevels *t = Owner<TestLevels>(self);
  if (format != IMAGE_RGBAFP || !buffer || y >= (uint32_t)t->h)
    return nullptr;
  for (int32_t x = 0; x < t->w; x++)
    Texel(0, x, (int32_t)y, (float *)buffer + 4 * x);
  return buffer;
}
int32_t Count(XObject self) { return Owner<TestLevels>(self)->levels; }
KxResult Size(XObject self, int32_t l, int32_t *w, int32_t *h) {
  TestLevels *t = Owner<TestLevels>(self);
  if (l < 0 || l >= t->levels)
    return IMAGE_E_RANGE;
  *w = LevelW(t, l);
  *h = LevelH(t, l);
  return 0;
}
KxResult Points(XObject self, int32_t l, ImageSamplePoint *points, int32_t n) {
  TestLevels *t = Owner<TestLevels>(self);
  // Counts calls, not points: sixteen points in one call are one read. Reads through One are
  // counted here too; those of the image interface are not.
  t->reads++;
  EXPECT_LE(n, 16);
  for (int32_t i = 0; i < n; i++) {
    // A failing read still fills each point, with a value no real texel has, so a caller that uses
    // the points despite the error shows it in its results. The range check is skipped in this
    // case.
    if (t->fail) {
      for (int c = 0; c < 4; c++)
        points[i].out[c] = 1e30f;
      continue;
    }
    EXPECT_TRUE(points[i].x >= 0 && points[i].x < LevelW(t, l) && points[i].y >= 0 &&
                points[i].y < LevelH(t, l));
    Texel(l, points[i].x, points[i].y, points[i].out);
  }
  return t->fail ? KXe_FAILED : 0;
}
// Goes through Points as a batch of one, so the fail switch, the range check and the read count
// apply alike. The format is ignored: out receives four floats.
KxResult One(XObject self, int32_t l, int32_t x, int32_t y, ImagePixelFormat, void *out) {
  ImageSamplePoint p = {x, y, (float *)out};
  return Points(self, l, &p, 1);
}
float *SamplerLine(XObject, int32_t, int32_t, float *) { return nullptr; }
XCOMMethod gLevelImageMethods[] = {(XCOMMethod)LevelsQuery, (XCOMMethod)AddRef<TestLevels>,
                                   (XCOMMethod)Release<TestLevels>, (XCOMMethod)ImageSize,
                                   (XCOMMethod)ImageFormat, (XCOMMethod)ImagePixel,
                                   (XCOMMethod)ImageLine};
XCOMMethod gSamplerMethods[] = {(XCOMMethod)LevelsQuery, (XCOMMethod)AddRef<TestLevels>,
                                (XCOMMethod)Release<TestLevels>, (XCOMMethod)Count,
                                (XCOMMethod)Size, (XCOMMethod)Points, (XCOMMethod)One,
                                (XCOMMethod)SamplerLine};

// The monitor.
KxResult MonitorQuery(XObject self, const GUID *iid, XObject *out) {
  if (GUIDCompare(iid, GUIDLookup(MONITOR_IID_TEXT)) != 0)
    return KXe_NOINTERFACE;
  Owner<TestMonitor>(self)->refs++;
  *out = self;
  return 0;
}
KxResult MonitorTotal(XObject self, uint32_t steps) {
  Owner<TestMonitor>(self)->total = steps;
  return 0;
}
KxResult MonitorStep(XObject self, uint32_t steps) {
  TestMonitor *m = Owner<TestMonitor>(self);
  // Steps add up across calls and go on counting after a failure. With failAt 3, two calls of 2
  // steps answer 0, then 0x80000007 at a total of 4.
  m->steps += steps;
  return m->failAt && m->steps >= m->failAt ? (KxResult)0x80000007u : 0;
}
XCOMMethod gMonitorMethods[] = {(XCOMMethod)MonitorQuery, (XCOMMethod)AddRef<TestMonitor>,
                                (XCOMMethod)Release<TestMonitor>, (XCOMMethod)MonitorTotal,
                                (XCOMMethod)MonitorStep};

}  // namespace

TestStack::TestStack() {
  static std::atomic<int32_t> made{0};
  memset(&metrics, 0, sizeof metrics);
  metrics.layer = -1;
  // The counter runs for the whole program, so a later stack does not repeat the name of an
  // earlier one.
  snprintf(kind, sizeof kind, "teststack%d", (int)++made);
  pairs[0] = {gStackFilterMethods, this};
  pairs[1] = {gStackMethods, this};
}

EvalStack *TestStack::Object() {
  if (!stack) {
    stack = ImageStackCreate();
    // This reference is handed over to the stack, which gives it up when it is destroyed; without
    // it the count would end below 1.
    refs++;
    ImageStackAddFilter(stack, &pairs[0]);
  }
  // Metrics set since the last call are read anew.
  ImageCacheMetricsInvalidate(metrics.fileName);
  return stack;
}

TestStack::~TestStack() {
  // The stack's hold on the base node has to end before the count is checked, hence destroy and
  // purge first.
  if (stack) {
    ImageStackDestroy(stack);
    EvalStackPurgeImmediate();
  }
  EXPECT_EQ(refs.load(), 1) << "a reference to the test stack is left";
}

TestLevels::TestLevels(int32_t w_, int32_t h_, int32_t levels_) : w(w_), h(h_), levels(levels_) {
  pairs[0] = {gLevelImageMethods, this};
  pairs[1] = {gSamplerMethods, this};
}
TestLevels::~TestLevels() { EXPECT_EQ(refs.load(), 1) << "a reference to the test levels is left"; }

TestMonitor::TestMonitor() { pair = {gMonitorMethods, this}; }
TestMonitor::~TestMonitor() { EXPECT_EQ(refs.load(), 1) << "a reference to the monitor is left"; }
