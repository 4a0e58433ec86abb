// Packets and vector types: lookup and its messages, item packets, the
// layout rule, flag merging, copies, merges, intersections, the
// "vectorType" object and the packet service as a C plug-in uses them,
// object packets, the older packet interface, the pool and the growth of a
// category beyond a block's index range.
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../svec/svecint.h"
#include "dbcapture.h"
#include "faultinject.h"
#include "svectest.h"
#include "vecpackets.h"

namespace {

int32_t Start() { return StartInOrder({{StartSVecUnits, StopSVecUnits}, {VecTestDefine, nullptr}}); }
::testing::Environment *const gEnv = AddStartedEnvironment(Start, StopSVecUnits, true);

bool Logged(const std::string &text) {
  std::vector<std::string> texts = SVecLogTexts();
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

int32_t Index(const char *name) { return VPacketOffset("sample", name); }

TEST(VType, LayoutFollowsTheOrderOfAddition) {
  ObjectRef t = MakeType("sample", {{"sample.position", 1}, {"sample.ray", 1}, {"sample.groupMask", 2}});
  EXPECT_EQ(VTypePacketOffset(t.get(), Index("sample.position")), 0);
  EXPECT_EQ(VTypePacketOffset(t.get(), Index("sample.ray")), 176);
  EXPECT_EQ(VTypePacketOffset(t.get(), Index("sample.groupMask")), 288);
  EXPECT_EQ(VTypeSize(t.get()), 292);
  // Adding again merges the flags only.
  EXPECT_EQ(VTypeAddPacket(t.get(), "sample.ray", 2), 1);
  EXPECT_EQ(VTypePacketOffset(t.get(), Index("sample.ray")), 176);
  EXPECT_EQ(VTypeSize(t.get()), 292);
  EXPECT_EQ(VTypeCount(t.get()), 3);
  EXPECT_EQ(VTypeTestName(t.get(), "sample.ray"), 3u);
  EXPECT_EQ(VTypeTestNameSet(t.get(), "sample.groupMask"), 0u);
  EXPECT_EQ(VTypeTestNameGet(t.get(), "sample.groupMask"), 2u);
  // The next packet starts on a multiple of 8.
  EXPECT_EQ(VTypeAddPacket(t.get(), "sample.xfrm", 3), 1);
  EXPECT_EQ(VTypePacketOffset(t.get(), Index("sample.xfrm")), 296);
  EXPECT_EQ(VTypeSize(t.get()), 296 + 192);
  // A missing packet adds nothing.
  EXPECT_EQ(VTypeAddPacket(t.get(), "no.such.packet", 3), 0);
  EXPECT_EQ(VTypeCount(t.get()), 4);
  // Offsets of absent and out-of-range indices.
  EXPECT_EQ(VTypePacketOffset(t.get(), Index("shade.output")), -1);
  EXPECT_EQ(VTypePacketOffset(t.get(), -1), -1);
  EXPECT_EQ(VTypePacketOffset(t.get(), 1 << 20), -1);
  EXPECT_EQ(VTypePacketSubID(t.get(), 1 << 20), nullptr);
  VTypeClear(t.get());
  EXPECT_EQ(VTypePacketOffset(t.get(), Index("sample.ray")), -1);
  EXPECT_EQ(VTypeSize(t.get()), 0);
  EXPECT_EQ(VTypeCount(t.get()), 0);
  EXPECT_EQ(VTypeTestName(t.get(), "sample.ray"), 0u);
}

TEST(VType, FlagsMerge) {
  struct Row {
    uint32_t first, second, want;
  } rows[] = {{1, 2, 3}, {2, 2, 2}, {5, 1, 1}, {1, 5, 5}, {4, 4, 4}, {3, 8, 3}, {6, 1, 3}};
  for (const Row &r : rows) {
    ObjectRef t(VTypeAllocate("sample"));
    VTypeAddPacket(t.get(), "shade.output", r.first);
    VTypeAddPacket(t.get(), "shade.output", r.second);
    EXPECT_EQ(VTypeTestName(t.get(), "shade.output"), r.want) << r.first << " " << r.second;
    // The read and written lists follow the flags.
    XObject o = t.get();
    EXPECT_EQ(XCOM_METHOD(o, VTYPE_SLOT_COUNT, VTypeCountMethod)(o, 1), (r.want & 1) ? 1 : 0);
    EXPECT_EQ(XCOM_METHOD(o, VTYPE_SLOT_COUNT, VTypeCountMethod)(o, 2), (r.want & 2) ? 1 : 0);
    EXPECT_EQ(XCOM_METHOD(o, VTYPE_SLOT_COUNT, VTypeCountMethod)(o, 0), 1);
  }
}

TEST(VType, ObjectAndByteSizedPacketsInAType) {
  ObjectRef t = MakeType(VECTEST_CATEGORY, {{"test.bytes", 3}, {"test.object", 3}, {"test.plain", 1}});
  int32_t bytes = VPacketOffset(VECTEST_CATEGORY, "test.bytes");
  int32_t object = VPacketOffset(VECTEST_CATEGORY, "test.object");
  int32_t plain = VPacketOffset(VECTEST_CATEGORY, "test.plain");
  EXPECT_EQ(VPacketSize(VECTEST_CATEGORY, object), 8);  // an object packet takes 8 bytes
  EXPECT_STREQ(VPacketSubID(VECTEST_CATEGORY, object), "test.objpkt");
  EXPECT_EQ(VPacketSubID(VECTEST_CATEGORY, plain), nullptr);
  EXPECT_EQ(VTypePacketOffset(t.get(), bytes), 0);
  EXPECT_EQ(VTypePacketOffset(t.get(), object), 16);
  EXPECT_EQ(VTypePacketOffset(t.get(), plain), 24);
  EXPECT_EQ(VTypeSize(t.get()), 24 + (int32_t)sizeof(VecTestPlain));
  EXPECT_STREQ(VTypePacketSubID(t.get(), object), "test.objpkt");
  EXPECT_EQ(VTypePacketSubID(t.get(), plain), nullptr);
  // A packet of another category is not in this one.
  EXPECT_EQ(VTypeAddPacket(t.get(), "sample.ray", 3), 0);
}

TEST(VType, LookupMessagesAndCategories) {
  ClearSVecLog();
  EXPECT_EQ(VPacketOffset(VECTEST_CATEGORY, "test.none"), -1);
  EXPECT_TRUE(Logged("Could not lookup packet: test.none !\n"));
  EXPECT_EQ(VPacketOffset(VECTEST_CATEGORY, "test.notag"), -1);
  EXPECT_TRUE(Logged("Packet server has wrong category: test.notag !\n"));
  size_t messages = SVecLogTexts().size();
  EXPECT_EQ(VPacketOffset(VECTEST_CATEGORY, "test.wrongcat"), -1);  // silently
  EXPECT_EQ(SVecLogTexts().size(), messages);
  int32_t wrong = VPacketOffset("other", "test.wrongcat");
  EXPECT_GE(wrong, 0);
  // A tag of several categories: "test.old" is in both.
  EXPECT_GE(VPacketOffset("other", "test.old"), 0);
  EXPECT_GE(VPacketOffset(VECTEST_CATEGORY, "test.old"), 0);
  // A failed lookup makes no record and the next lookup tries again.
  int32_t count = VPacketDefCount(VECTEST_CATEGORY);
  EXPECT_EQ(VPacketOffset(VECTEST_CATEGORY, "test.none"), -1);
  EXPECT_EQ(VPacketDefCount(VECTEST_CATEGORY), count);
  EXPECT_EQ(VPacketOffset(nullptr, "test.plain"), -1);
  EXPECT_EQ(VPacketDefCount("no such category"), 0);
}

TEST(VType, ItemPacketsGetAnIndexPerKey) {
  int32_t plain = VPacketOffset(VECTEST_CATEGORY, "test.plain");
  int32_t k5 = VPacketItemOffset(VECTEST_CATEGORY, "test.plain", 5);
  int32_t k6 = VPacketItemOffset(VECTEST_CATEGORY, "test.plain", 6);
  EXPECT_NE(k5, plain);
  EXPECT_NE(k6, k5);
  EXPECT_EQ(VPacketItemOffset(VECTEST_CATEGORY, "test.plain", 5), k5);
  EXPECT_EQ(VPacketItemOffset(VECTEST_CATEGORY, "test.plain", 0), plain);  // the first record
  EXPECT_STREQ(VPacketName(VECTEST_CATEGORY, k6), "test.plain");
  EXPECT_EQ(VPacketSize(VECTEST_CATEGORY, k6), (int32_t)sizeof(VecTestPlain));

  // A type holding it only as an item packet does not name it.
  ObjectRef t(VTypeAllocate(VECTEST_CATEGORY));
  EXPECT_EQ(VTypeAddItemPacket(t.get(), "test.plain", 5, 1), 1);
  EXPECT_EQ(VTypeTestName(t.get(), "test.plain"), 0u);
  EXPECT_EQ(VTypePacketOffset(t.get(), k5), 0);
  EXPECT_EQ(VTypeAddItemPacket(t.get(), "test.plain", 5, 2), 1);  // merged
  EXPECT_EQ(VTypeCount(t.get()), 1);
  EXPECT_EQ(VTypeAddPacket(t.get(), "test.plain", 2), 1);  // the ordinary entry is another
  EXPECT_EQ(VTypeCount(t.get()), 2);
  EXPECT_EQ(VTypeTestName(t.get(), "test.plain"), 2u);
  XObject o = t.get();
  uint32_t flags = 0;
  EXPECT_EQ(XCOM_METHOD(o, VTYPE_SLOT_TEST, VTypeTestMethod)(o, k5), 3u);
  EXPECT_EQ(XCOM_METHOD(o, VTYPE_SLOT_BYINDEX, VTypeByIndexMethod)(o, 0, 1, &flags), plain);
  EXPECT_EQ(flags, 2u);
}

// Types by (packet, flags) lists of "sample" packets.
using Spec = std::vector<std::pair<const char *, uint32_t>>;

TEST(VType, CopiesMergesAndComparisons) {
  Spec a = {{"sample.position", 1}, {"sample.ray", 2}, {"shade.output", 3}, {"sample.bump", 1}};
  ObjectRef ta = MakeType("sample", a);
  ObjectRef copy(VTypeCopy(ta.get()));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(VTypeSize(copy.get()), VTypeSize(ta.get()));
  for (const auto &p : a) {
    EXPECT_EQ(VTypeTestName(copy.get(), p.first), p.second) << p.first;
    EXPECT_EQ(VTypePacketOffset(copy.get(), Index(p.first)), VTypePacketOffset(ta.get(), Index(p.first)));
  }

  // Merges into a type that already holds "sample.ray" written.
  struct MergeRow {
    uint32_t flags;
    int32_t exchange;
    Spec want;  // the merged type's flags
  } rows[] = {
      {0, 0, {{"sample.ray", 3}, {"sample.position", 1}, {"shade.output", 3}, {"sample.bump", 1}}},
      {2, 0, {{"sample.ray", 3}, {"shade.output", 3}, {"sample.position", 0}}},
      {1, 0, {{"sample.ray", 1}, {"sample.position", 1}, {"shade.output", 3}, {"sample.bump", 1}}},
      // Exchange: the read list is added as written, the written list as read.
      {2, 1, {{"sample.ray", 1}, {"shade.output", 1}, {"sample.position", 0}}},
      {3, 1, {{"sample.ray", 1}, {"shade.output", 1}, {"sample.bump", 0}}},
      {1, 1, {{"sample.ray", 1}, {"sample.position", 2}, {"shade.output", 2}, {"sample.bump", 2}}},
  };
  for (const MergeRow &row : rows) {
    ObjectRef t = MakeType("sample", {{"sample.ray", 1}});
    if (row.flags == 0)
      VTypeMerge(t.get(), ta.get());
    else
      VTypeMergeByFlags(t.get(), ta.get(), row.flags, row.exchange);
    for (const auto &p : row.want)
      EXPECT_EQ(VTypeTestName(t.get(), p.first), p.second)
          << p.first << " flags " << row.flags << " exchange " << row.exchange;
  }
  ObjectRef whole = MakeType("sample", {});
  VTypeMerge(whole.get(), ta.get());  // in order: the same layout
  EXPECT_EQ(VTypePacketOffset(whole.get(), Index("sample.bump")), VTypePacketOffset(ta.get(), Index("sample.bump")));

  // Intersections and overwrites.
  ObjectRef writesOutput = MakeType("sample", {{"shade.output", 1}});
  ObjectRef readsOutput = MakeType("sample", {{"shade.output", 2}, {"sample.ray", 3}});
  ObjectRef nothing = MakeType("sample", {{"sample.ray", 2}});
  struct CompareRow {
    XObject type, other;
    int32_t exchange;
    uint32_t intersect;
  } compares[] = {
      {writesOutput.get(), readsOutput.get(), 1, 2},  // 1 -> 6, & 2
      {writesOutput.get(), readsOutput.get(), 0, 0},
      {readsOutput.get(), writesOutput.get(), 0, 0},
      {readsOutput.get(), writesOutput.get(), 1, 1},  // 2 -> 1, & 1
      {readsOutput.get(), readsOutput.get(), 0, 3},
      {readsOutput.get(), readsOutput.get(), 1, 3},   // 2 -> 1 and 3 -> 7
      {ta.get(), readsOutput.get(), 0, 2},  // ray 2 & 3, output 3 & 2
  };
  for (const CompareRow &c : compares) {
    EXPECT_EQ(VTypeIntersect(c.type, c.other, c.exchange), c.intersect);
    EXPECT_EQ(VTypeIntersectFast(c.type, c.other, c.exchange) != 0, c.intersect != 0);
  }
  EXPECT_EQ(VTypeOverwrite(nothing.get(), writesOutput.get()), 1);  // writes nothing
  EXPECT_EQ(VTypeOverwrite(writesOutput.get(), readsOutput.get()), 0);
  EXPECT_EQ(VTypeOverwrite(writesOutput.get(), ta.get()), 1);
  EXPECT_EQ(VTypeOverwrite(ta.get(), writesOutput.get()), 0);
}

TEST(VType, ObjectSlotsDumpAndCounters) {
  ObjectRef t = MakeType("sample", {{"sample.ray", 2}, {"shade.output", 1}, {"sample.position", 3}});
  XObject o = t.get();
  EXPECT_STREQ(XCOM_METHOD(o, VTYPE_SLOT_CATEGORY, VTypeCategoryMethod)(o), "sample");
  uint32_t flags = 9;
  EXPECT_EQ(XCOM_METHOD(o, VTYPE_SLOT_BYINDEX, VTypeByIndexMethod)(o, 2, 1, &flags), Index("sample.position"));
  EXPECT_EQ(flags, 3u);
  EXPECT_EQ(XCOM_METHOD(o, VTYPE_SLOT_BYINDEX, VTypeByIndexMethod)(o, 1, 0, nullptr), Index("shade.output"));
  {
    DbCapture capture(1);
    EXPECT_EQ(XCOM_METHOD(o, VTYPE_SLOT_BYINDEX, VTypeByIndexMethod)(o, 1, 2, &flags), 0);
    EXPECT_TRUE(capture.contains("VType out of range")) << capture.text();
    EXPECT_TRUE(capture.contains("<svec>")) << capture.text();
  }
  ClearSVecLog();
  VTypeDump(o);
  std::vector<std::string> log = SVecLogTexts();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0], "VTypeDump()... \n");
  EXPECT_EQ(log[1], ">sample.ray: get=2, set=0 \n");
  EXPECT_EQ(log[2], ">shade.output: get=0, set=1 \n");
  EXPECT_EQ(log[3], ">sample.position: get=2, set=1 \n");

  VTypeAddPacketCountEnable(1);
  {
    ObjectRef a = MakeType("sample", {{"sample.ray", 1}, {"sample.ray", 2}});
    ObjectRef b = MakeType("sample", {});
    EXPECT_EQ(VTypeAllocateCount(), 2);
    EXPECT_EQ(VTypeAddPacketCount(), 2);
  }
  VTypeAddPacketCountEnable(0);
  ObjectRef c = MakeType("sample", {{"sample.ray", 1}});
  EXPECT_EQ(VTypeAllocateCount(), 0);
  EXPECT_EQ(VTypeAddPacketCount(), 0);
}

TEST(VType, PluginReachesTypesThroughThePacketService) {
  VecTestServiceReport r = VecTestService();
  EXPECT_EQ(r.lookupCode, 0);
  EXPECT_EQ(r.index, VPacketOffset(VECTEST_CATEGORY, "test.plain"));
  EXPECT_EQ(r.missingCode, (KxResult)0x80000017u);
  EXPECT_EQ(r.nameCode, 0);
  EXPECT_STREQ(r.name, "test.plain");
  EXPECT_EQ(r.rangeCode, SVEC_E_RANGE);
  EXPECT_EQ(r.allocCode, 0);
  EXPECT_EQ(r.addCode, 0);
  EXPECT_EQ(r.addMissingCode, 0);  // the add reports 0 whatever it found
  EXPECT_STREQ(r.category, VECTEST_CATEGORY);
  EXPECT_EQ(r.typeTest, 3);
  EXPECT_EQ(r.typeCount, 1);
  EXPECT_EQ(r.byIndex, r.index);
  EXPECT_EQ(r.byIndexFlags, 3u);
}

TEST(VType, ObjectPacketDefinitionsKeepTheFirstTypeName) {
  const GUID *iid = GUIDLookup(VECTEST_OBJ_IID_TEXT);
  VPacketDefine(VECTEST_CATEGORY, "test.object2", nullptr, 0);
  EXPECT_STREQ(VPacketSetObject(iid, "test.objpkt", nullptr), "test.objpkt");
  VPacketDefine(VECTEST_CATEGORY, "test.object2", nullptr, 0);  // defined again
  EXPECT_STREQ(VPacketSetObject(iid, "test.objinst", nullptr), "test.objpkt");
  int32_t index = VPacketOffset(VECTEST_CATEGORY, "test.object2");
  EXPECT_STREQ(VPacketSubID(VECTEST_CATEGORY, index), "test.objpkt");
  XObject ifc = VPacketInterface(VECTEST_CATEGORY, index);
  const GUID *got = XCOM_METHOD(ifc, VPACKET_SLOT_OBJECT, VPacketObjectMethod)(ifc);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(GUIDCompare(got, iid), 0);
  // A plain packet's interface names no object interface.
  ifc = VPacketInterface(VECTEST_CATEGORY, VPacketOffset(VECTEST_CATEGORY, "test.plain"));
  EXPECT_EQ(XCOM_METHOD(ifc, VPACKET_SLOT_OBJECT, VPacketObjectMethod)(ifc), nullptr);
}

namespace {

// Instances of the data function and those given back, by the packet's release or by
// the object type at its last reference.
int gDataMade = 0, gDataFreed = 0;
void *CountedData() {
  void *d = StdAlloc(8);
  gDataMade++;
  return d;
}
void FreeCountedData(void *d) {
  FreeHeap(d, 8);
  gDataFreed++;
}
void CountedDataRef(void *d, int32_t first) {
  if (!first)
    FreeCountedData(d);
}
XCOMMethod gCountedMethods[4] = {};

}  // namespace

// The first lookup of an object packet makes its shared object over an instance of the
// packet's data function.  With any one allocation of the lookup failing, the instance
// made before the object is given back, and the next lookup works.
TEST(VType, AFailedSharedObjectGivesItsDataBack) {
  const GUID *iid = GUIDLookup(VECTEST_OBJ_IID_TEXT);
  if (!XCOMObjectDefined("test.counteddata")) {
    ASSERT_EQ(Catch([&] {
                XCOMDefineObject("test.counteddata", CountedDataRef);
                XCOMAddInterface("test.counteddata", iid, gCountedMethods);
              }),
              0);
  }
  ASSERT_EQ(Catch([&] {
              VPacketDefine(VECTEST_CATEGORY, "test.counted", nullptr, 0);
              VPacketSetObject(iid, "test.counteddata", CountedData);
              VPacketSetObjectFree(FreeCountedData);
            }),
            0);
  DbCapture quiet(0);
  int32_t index = -1;
  int failedAfterData = 0;
  for (int64_t allowed = 0; allowed < 200; allowed++) {
    int made = gDataMade;
    FaultRun run = RunWithAllocationBudget(
        [](void *c) { *static_cast<int32_t *>(c) = VPacketOffset(VECTEST_CATEGORY, "test.counted"); }, &index,
        allowed);
    if (run.counts.injected == 0)
      break;
    EXPECT_EQ(gDataMade, gDataFreed) << allowed;
    failedAfterData += gDataMade > made;
  }
  EXPECT_GT(failedAfterData, 0);  // a run failed between the instance and its object
  ASSERT_GE(index, 0);
  EXPECT_EQ(gDataMade, gDataFreed + 1);  // the shared object holds one
}

TEST(VType, OlderPacketInterfaceIsTranslated) {
  int32_t index = VPacketOffset(VECTEST_CATEGORY, "test.old");
  ASSERT_GE(index, 0);
  EXPECT_EQ(VPacketSize(VECTEST_CATEGORY, index), VECTEST_OLD_SIZE);
  XObject ifc = VPacketInterface(VECTEST_CATEGORY, index);
  ASSERT_NE(ifc, nullptr);
  uint8_t a[VECTEST_OLD_SIZE], b[VECTEST_OLD_SIZE], r[VECTEST_OLD_SIZE];
  VecTestCounts before = gVecTest;
  EXPECT_EQ(XCOM_METHOD(ifc, VPACKET_SLOT_INIT, VPacketDataMethod)(ifc, a), 0);
  EXPECT_EQ(a[VECTEST_OLD_SIZE - 1], VECTEST_OLD_FILL);
  // The copy is not implemented: the fallback copies the reported size.
  memset(b, 0, sizeof b);
  EXPECT_EQ(XCOM_METHOD(ifc, VPACKET_SLOT_COPY, VPacketCopyMethod)(ifc, b, a), (KxResult)0x80000001u);
  EXPECT_EQ(PacketCopyOrBytes(ifc, b, a), 0);
  EXPECT_EQ(memcmp(a, b, sizeof a), 0);
  EXPECT_EQ(gVecTest.oldCopies, before.oldCopies + 2);
  // Blend and invert reach the older slots 12 and 13; no fields are described.
  EXPECT_EQ(XCOM_METHOD(ifc, VPACKET_SLOT_BLEND, VPacketBlendMethod)(ifc, r, a, b, 0.5f, 9), 0);
  EXPECT_EQ(r[0], 9);
  EXPECT_EQ(XCOM_METHOD(ifc, VPACKET_SLOT_INVERT, VPacketDataMethod)(ifc, r), 0);
  EXPECT_EQ(r[1], 0xFF);
  EXPECT_EQ(gVecTest.oldBlends, before.oldBlends + 1);
  EXPECT_EQ(gVecTest.oldInverts, before.oldInverts + 1);
  EXPECT_EQ(XCOM_METHOD(ifc, VPACKET_SLOT_FIELDS, VPacketFieldsMethod)(ifc), 0);
  // Our own packets copy through their callback.
  XObject plain = VPacketInterface(VECTEST_CATEGORY, VPacketOffset(VECTEST_CATEGORY, "test.plain"));
  VecTestPlain p = {{1, 2, 3}, 4, 5.0}, q = {};
  EXPECT_EQ(PacketCopyOrBytes(plain, &q, &p), 0);
  EXPECT_EQ(q.serial, 4);
  EXPECT_EQ(gVecTest.copies, before.copies + 1);
}

struct Place {
  const void *block;
  int32_t slot;
  bool operator==(const Place &o) const { return block == o.block && slot == o.slot; }
};
Place PlaceOf(const ObjectRef &type) {
  Place p;
  SVec_TypePlace(type.get(), &p.block, &p.slot);
  return p;
}

TEST(VType, SampleTypesComeFromBlocksOfAThousand) {
  std::vector<ObjectRef> types;
  for (int i = 0; i < 1000; i++)
    types.emplace_back(VTypeAllocate("sample"));
  const void *first = PlaceOf(types[0]).block;
  for (const ObjectRef &t : types)
    ASSERT_EQ(PlaceOf(t).block, first);
  types.emplace_back(VTypeAllocate("sample"));  // the 1001st
  const void *second = PlaceOf(types.back()).block;
  EXPECT_NE(second, first);
  // A freed record of the first block queues that block behind the second.
  Place freed = PlaceOf(types[500]);
  types[500].reset();
  for (int i = 0; i < 999; i++) {
    types.emplace_back(VTypeAllocate("sample"));
    ASSERT_EQ(PlaceOf(types.back()).block, second) << i;
  }
  types.emplace_back(VTypeAllocate("sample"));  // the second is full
  EXPECT_TRUE(PlaceOf(types.back()) == freed);
  EXPECT_EQ(VTypeCount(types.back().get()), 0);  // taken empty

  // Other categories: blocks of 100, the last block with room first.
  std::vector<ObjectRef> others;
  for (int i = 0; i < 101; i++)
    others.emplace_back(VTypeAllocate(VECTEST_CATEGORY));
  const void *a = PlaceOf(others[0]).block, *b = PlaceOf(others[100]).block;
  EXPECT_NE(a, b);
  EXPECT_EQ(PlaceOf(others[99]).block, a);
  others[3].reset();
  others.emplace_back(VTypeAllocate(VECTEST_CATEGORY));
  EXPECT_EQ(PlaceOf(others.back()).block, b);
}

TEST(VType, TypesAndVectorsSurviveTheGrowthOfTheirCategory) {
  // A category of 40 packets: past the 32 indices of its first block.
  std::vector<std::string> names;
  for (int i = 0; i < 40; i++) {
    names.push_back("grow." + std::to_string(i));
    VPacketDefine("grow", names.back().c_str(), nullptr, 4 + i);
  }
  ObjectRef t(VTypeAllocate("grow"));
  for (int i = 0; i < 4; i++)
    ASSERT_EQ(VTypeAddPacket(t.get(), names[i].c_str(), 3), 1);
  std::vector<int32_t> before;
  for (int i = 0; i < 4; i++)
    before.push_back(VTypePacketOffset(t.get(), i));
  GVRef v(GVCreate("grow", t.get(), 0));  // keeps the tables of before
  uint8_t *p2 = static_cast<uint8_t *>(GVPacket(v.get(), 2, GV_WRITE));
  ASSERT_NE(p2, nullptr);
  memset(p2, 0x42, 6);
  for (int i = 4; i < 40; i++)
    ASSERT_GE(VPacketOffset("grow", names[i].c_str()), 0);
  ASSERT_EQ(VTypeAddPacket(t.get(), names[37].c_str(), 1), 1);  // grows the block
  for (int i = 0; i < 4; i++)
    EXPECT_EQ(VTypePacketOffset(t.get(), i), before[i]);
  // Sizes 4, 5, 6, 7 at 0, 8, 16, 24 (size 31): the new packet at 32.
  EXPECT_EQ(before, (std::vector<int32_t>{0, 8, 16, 24}));
  EXPECT_EQ(VTypePacketOffset(t.get(), 37), 32);
  // The vector made before reads through the old tables: same packets, same
  // bytes, and the new packet is not part of it.
  EXPECT_EQ(GVPacket(v.get(), 2, GV_READ), p2);
  EXPECT_EQ(p2[5], 0x42);
  EXPECT_EQ(GVPacket(v.get(), 37, GV_READ), nullptr);
  GVRef w(GVCreate("grow", t.get(), 0));
  EXPECT_NE(GVPacket(w.get(), 37, GV_READ), nullptr);
}

}  // namespace
