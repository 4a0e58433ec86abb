// ctest label: thread
// One locator stack shared by eight threads whose samples override the
// locator's UV offset per sample: each thread maps with its own value, the
// shared record stays byte for byte as it was, and a locator whose
// channels the sample-channel service finds unlinked is decided once and
// never overridden; a locator's channels are linked per sample when the
// service drives one of them.  The service is a fake of the test's own.
#include <string.h>

#include <atomic>
#include <memory>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/config.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/plug.h>
#include <brevik/xcom.h>
#include <talmor/txtr.h>

#include "../txtr/txtrint.h"
#include "faultinject.h"
#include "layerkindtest.h"
#include "scenetest.h"
#include "svectest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartLayerKindProgram, StopLayerKindProgram, true);

#define FAKE_IID "2055F206-1682-11E3-9F05-6ACC6088709B"
#define CHANNEL_M02 44

// The calling thread's per-sample UV offset.
thread_local double tOffset = 0.0;
std::atomic<int32_t> gUnmappedCalls{0};

// The one channel the fake links (answering 0 and writing it into the map); -1 none.
std::atomic<int32_t> gDrivenChannel{-1};
int32_t F_Add(XObject, XObject, XObject, int32_t channel, int32_t *map, uint32_t) {
  if (channel != gDrivenChannel)
    return -1;
  if (map)
    map[channel] = 0;
  return 0;
}
int32_t F_AddName(XObject, XObject, XObject, const char *, int32_t *, uint32_t) { return -1; }
double F_Float(XObject, XObject, int32_t *map, int32_t index, double deflt) {
  return index == 0x40000000 + CHANNEL_M02 && map && map[CHANNEL_M02] >= 0 ? tOffset : deflt;
}
int32_t F_Int(XObject, XObject, int32_t *, int32_t, int32_t deflt) { return deflt; }
XObject F_Value(XObject, XObject, int32_t *, int32_t, XObject deflt) { return deflt; }
int32_t F_Test(XObject, XObject, int32_t) { return 1; }
int32_t F_TestName(XObject, XObject, const char *) { return 1; }
int32_t F_Unmapped(XObject, const int32_t *map, int32_t count) {
  gUnmappedCalls++;
  for (int32_t i = 0; map && i < count; i++)
    if (map[i] >= 0)
      return 0;
  return 1;
}
XCOMMethod gFakeMethods[11] = {nullptr, nullptr, nullptr, (XCOMMethod)F_Add, (XCOMMethod)F_AddName,
                               (XCOMMethod)F_Float, (XCOMMethod)F_Int, (XCOMMethod)F_Value,
                               (XCOMMethod)F_Test, (XCOMMethod)F_TestName, (XCOMMethod)F_Unmapped};
XObject AllocFake(void *, Server *) { return XObjectAllocate("test.fakeLocChannels", nullptr, GUIDLookup(FAKE_IID)); }

#define PACKET_NAME(name, type, fields, bytes, accessor, slot) name,
const char *const kPackets[] = {SVPKT_TABLE(PACKET_NAME)};
#undef PACKET_NAME

GVRef NewSample() {
  std::vector<std::pair<const char *, uint32_t>> packets;
  for (const char *name : kPackets)
    packets.push_back({name, 3});
  ObjectRef type = MakeType("sample", packets);
  return GVRef(GVCreate("sample", type.get(), 0));
}

// A planar locator along Z at the origin, on a stack of its own (which owns the record).
TLocStack *PlanarStack(TLocFilterData **record) {
  TLocInputs in;
  memset(&in, 0, sizeof in);
  in.projType = 1, in.projAxis = 2, in.tileU = in.tileV = 1, in.wrapU = in.wrapV = 1.0;
  in.world = in.worldXfrm = in.legacyRotation = 1;
  in.m[0] = in.m[4] = in.m[8] = 1.0;
  in.scale[0] = in.scale[1] = in.scale[2] = 1.0;
  for (int k = 0; k < 4; k++)
    in.world4.m[k][k] = in.local4.m[k][k] = 1.0;
  void *raw = StdAlloc(sizeof(TLocFilterData));
  memset(raw, 0, sizeof(TLocFilterData));
  TLocFilterData *d = new (raw) TLocFilterData();
  OrdInit(&d->falloffs);
  EXPECT_EQ(Catch([&] { TLocFilterDataFill(d, &in); }), 0);
  TLocStack *stack = TLocStackCreate();
  EXPECT_EQ(Catch([&] {
              TLocStackAddFilter(stack, XObjectAllocate("tfilt.locator", d, GUIDLookup(EVALFILTER_IID_TEXT)));
            }),
            0);
  *record = d;
  return stack;
}

// Offers the fake as the sample-channel service and lets the unit find it.
void UseFakeService() {
  ASSERT_EQ(Catch([] {
              if (!XCOMObjectDefined("test.fakeLocChannels")) {
                XCOMDefineObject("test.fakeLocChannels", nullptr);
                XCOMAddInterface("test.fakeLocChannels", GUIDLookup(FAKE_IID), gFakeMethods);
              }
              Server *s = HostLookupServer("serviceExtension", "test.fakeLocChannels", 0);
              if (!s)
                s = HostAddBuiltIn("serviceExtension", "test.fakeLocChannels", AllocFake, nullptr);
              HostAddTag(s, "extension.guid", FAKE_IID);
            }),
            0);
  Settle();
  ConfigMasterEnable();
}

class TLocThreads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { UseFakeService(); }
};

class TLocLinks : public LayerKindTest {
 protected:
  static void SetUpTestSuite() { UseFakeService(); }
  void TearDown() override {
    gDrivenChannel = -1;
    LayerKindTest::TearDown();
  }
};

}  // namespace

TEST_F(TLocThreads, EightThreadsOverrideTheirOwnSamplesAndLeaveTheRecordAlone) {
  ASSERT_NE(TxtrChannelService(), nullptr);
  TLocFilterData *d = nullptr;
  TLocStack *stack = PlanarStack(&d);
  std::vector<int32_t> map(80, -1);
  map[CHANNEL_M02] = 0, map[29] = 0;  // the UV offset, and the projection type, follow the samples
  GVRef first = NewSample();
  SVTxtrInputPacket(first.get())->locatorMap = map.data();
  double uvw[3];
  TLocStackMapEvaluate(stack, nullptr, first.get(), uvw, -1);  // decides the record's state
  EXPECT_EQ(d->sampleChannels.load(), 1);
  std::vector<uint8_t> before((const uint8_t *)d, (const uint8_t *)d + sizeof *d);
  const int kThreads = 8, kRounds = 2000;
  std::vector<GVRef> samples;
  for (int t = 0; t < kThreads; t++) {
    samples.push_back(NewSample());
    SVTxtrInputPacket(samples.back().get())->locatorMap = map.data();
    double *p = SVPositionPacket(samples.back().get())->wPos;
    p[0] = 0.1, p[1] = 0.2, p[2] = 0.0;
  }
  std::vector<int32_t> wrong(kThreads, 0);
  RunTogether(kThreads, [&](int t) {
    tOffset = 0.01 * (t + 1);
    GV *v = samples[t].get();
    for (int i = 0; i < kRounds; i++) {
      double out[3];
      TLocStackMapEvaluate(stack, nullptr, v, out, -1);
      if (out[0] != (double)(float)(0.6 + tOffset) || out[1] != (double)0.7f)
        wrong[t]++;
    }
  });
  for (int t = 0; t < kThreads; t++)
    EXPECT_EQ(wrong[t], 0) << "thread " << t;
  EXPECT_EQ(memcmp(before.data(), d, sizeof *d), 0);
  TLocStackDestroy(stack);
}

TEST_F(TLocThreads, AnUnlinkedLocatorIsDecidedOnceAndNeverOverridden) {
  TLocFilterData *d = nullptr;
  TLocStack *stack = PlanarStack(&d);
  std::vector<int32_t> map(80, -1);
  map[CHANNEL_M02] = 0;  // past the channels the service is asked about: unlinked
  GVRef v = NewSample();
  SVTxtrInputPacket(v.get())->locatorMap = map.data();
  double *p = SVPositionPacket(v.get())->wPos;
  p[0] = 0.1, p[1] = 0.2;
  tOffset = 0.25;
  const int32_t calls = gUnmappedCalls;
  for (int i = 0; i < 3; i++) {
    double out[3];
    TLocStackMapEvaluate(stack, nullptr, v.get(), out, -1);
    EXPECT_EQ(out[0], (double)0.6f) << i;
    if (i == 0)
      map[29] = 0;  // linked later: the decision stands
  }
  EXPECT_EQ(d->sampleChannels.load(), 0);
  EXPECT_EQ(gUnmappedCalls - calls, 1);
  TLocStackDestroy(stack);
}

// A locator links its channels 29 to 69 as sample channels: it has a
// per-sample channel exactly when the service links one of those, and the
// linked one is marked in the map.
TEST_F(TLocLinks, TheLocatorLinksWhenTheServiceDrivesOneOfItsChannels) {
  ASSERT_NE(TxtrChannelService(), nullptr);
  CineItem *loc = Make(TXTR_TYPE_LOCATOR);
  ASSERT_TRUE(loc);
  struct Case {
    int32_t driven, linked;
  } cases[] = {{CHANNEL_M02, 1}, {29, 1}, {69, 1}, {28, 0}, {70, 0}, {-1, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.driven);
    gDrivenChannel = c.driven;
    std::vector<int32_t> map(80, -1);
    EXPECT_EQ(TxtrLocatorLinkSampleChans(loc, nullptr, map.data()), c.linked);
    for (int32_t i = 0; i < (int32_t)map.size(); i++)
      EXPECT_EQ(map[i], c.linked && i == c.driven ? 0 : -1) << i;
  }
  gDrivenChannel = CHANNEL_M02;
  EXPECT_EQ(TxtrLocatorLinkSampleChans(nullptr, nullptr, nullptr), 0);
}
