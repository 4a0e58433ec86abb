// Sample vectors: levels in stack and list form against a model of plain
// byte arrays (typed and untyped, with standard packets and a plug-in's
// packets behind the older interface), the documented edge cases, growth of
// the level storage, object packets and their references, copies, blends
// and inversions, and the "vec.stack" and "vec.list" objects as a C plug-in
// drives them.
#include <string.h>

#include <random>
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

using Bytes = std::vector<uint8_t>;

int32_t Index(const char *category, const char *name) { return VPacketOffset(category, name); }

// What a packet's init makes of zero bytes (zero bytes without init).
Bytes InitValue(const char *category, int32_t index) {
  Bytes b((size_t)VPacketSize(category, index), 0);
  XObject ifc = VPacketInterface(category, index);
  XCOM_METHOD(ifc, VPACKET_SLOT_INIT, VPacketDataMethod)(ifc, b.data());
  return b;
}

// The model: per element or level, per packet, the bytes; an element or a
// level never written holds what the vector would make of it.
struct Model {
  bool typed = false, list = false;
  std::vector<Bytes> init;  // per packet
  std::vector<std::vector<Bytes>> levels;
  bool zeroFirst = true;    // a typed vector's level 0 is zero-filled until GVClear
  uint32_t current = 0, count = 0;

  Bytes Fresh(size_t p, size_t level) const {
    return typed && level == 0 && zeroFirst ? Bytes(init[p].size(), 0) : init[p];
  }
  std::vector<Bytes> FreshLevel(size_t level) const {
    std::vector<Bytes> l;
    for (size_t p = 0; p < init.size(); p++)
      l.push_back(Fresh(p, level));
    return l;
  }
  void Reset() {
    levels.assign(1, FreshLevel(0));
    current = count = 0;
  }
  std::vector<Bytes> &At() {
    while (levels.size() <= current)
      levels.push_back(list ? FreshLevel(levels.size()) : levels.back());
    return levels[current];
  }
};

struct Config {
  const char *category;
  std::vector<const char *> packets;
};

// A typed vector's first level in a caller's block (GVCreateOver), with guard bytes after it.
struct LentLevel {
  static constexpr size_t kGuard = 64;
  Bytes block;
  size_t bytes = 0;
  void Make(XObject type) {
    bytes = GVLevelBytes(type);
    block.assign(bytes + kGuard, 0);
    for (size_t i = bytes; i < block.size(); i++)
      block[i] = (uint8_t)(0xA5 ^ i);
  }
  bool GuardKept() const {
    for (size_t i = bytes; i < block.size(); i++)
      if (block[i] != (uint8_t)(0xA5 ^ i))
        return false;
    return true;
  }
};

// over: a typed vector's first level lies in a block of the test's (GVCreateOver).
void RunModel(const Config &config, bool typed, bool list, uint32_t seed, int steps, bool over = false) {
  SCOPED_TRACE(std::string(config.category) + (typed ? " typed" : " untyped") + (list ? " list" : " stack") +
               (over ? " over a lent level" : ""));
  std::vector<int32_t> index;
  Model m;
  m.typed = typed;
  m.list = list;
  m.zeroFirst = true;
  for (const char *name : config.packets) {
    index.push_back(Index(config.category, name));
    ASSERT_GE(index.back(), 0) << name;
    m.init.push_back(InitValue(config.category, index.back()));
  }
  m.Reset();
  ObjectRef type;
  if (typed) {
    type.reset(VTypeAllocate(config.category));
    for (const char *name : config.packets)
      VTypeAddPacket(type.get(), name, 3);
  }
  LentLevel lent;
  if (over)
    lent.Make(type.get());
  GVRef v(over ? GVCreateOver(config.category, type.get(), list, lent.block.data(), lent.bytes)
               : GVCreate(config.category, type.get(), list));
  ASSERT_NE(v, nullptr);
  if (over) {
    ASSERT_EQ(GVPacketBlock(v.get()), lent.block.data());
  }
  std::mt19937 rng(seed);
  for (int step = 0; step < steps; step++) {
    uint32_t op = rng() % 100;
    size_t p = rng() % index.size();
    if (op < 30) {  // write the whole packet
      uint8_t *at = static_cast<uint8_t *>(GVPacket(v.get(), index[p], GV_READ | GV_WRITE));
      ASSERT_NE(at, nullptr) << step;
      Bytes &want = m.At()[p];
      ASSERT_EQ(Bytes(at, at + want.size()), want) << "before writing, step " << step;
      for (uint8_t &b : want)
        b = (uint8_t)rng();
      memcpy(at, want.data(), want.size());
      if (typed) {
        ASSERT_EQ(GVTypePacketFast(v.get(), index[p]), at);
        const int32_t other = index[rng() % index.size()];
        const GVPacketPair pair = GVTypePacketPairFast(v.get(), index[p], other);
        ASSERT_EQ(pair.first, at) << step;
        ASSERT_EQ(pair.second, GVTypePacketFast(v.get(), other)) << step;
      }
      ASSERT_EQ(GVPacketFast(v.get(), index[p]), at);
    } else if (op < 60) {  // read
      const uint8_t *at = static_cast<const uint8_t *>(GVPacket(v.get(), index[p], GV_READ));
      ASSERT_NE(at, nullptr) << step;
      const Bytes &want = m.At()[p];
      ASSERT_EQ(Bytes(at, at + want.size()), want) << "step " << step << " packet " << p;
    } else if (!list && op < 80) {
      GVPush(v.get());
      m.At();  // a copy of the level below
      m.current++;
      m.At();
    } else if (!list && op < 98) {
      if (m.current == 0)
        continue;
      ASSERT_EQ(GVPop(v.get()), m.current - 1);
      m.levels.pop_back();
      m.current--;
    } else if (list && op < 80) {
      ASSERT_EQ(GVAppend(v.get()), m.count);
      m.current = m.count++;
    } else if (list && op < 98) {
      uint32_t n = rng() % (m.count + 2);
      ASSERT_EQ(GVSetCurrent(v.get(), n), m.count);
      m.current = n < m.count ? n : m.count;
    } else {
      GVClear(v.get());
      m.zeroFirst = false;  // level 0 is initialised afresh
      m.Reset();
    }
    ASSERT_EQ(GVCurrent(v.get()), m.current);
    if (list) {
      ASSERT_EQ(GVCount(v.get()), m.count);
    }
  }
  if (over) {
    // The levels moved to the vector's own block once it grew; the lent block keeps its
    // bounds and outlives the vector, which must not free it.
    EXPECT_NE(v->block.base, lent.block.data());
    v.reset();
    EXPECT_TRUE(lent.GuardKept());
  }
}

// The categories and packets the model runs over.
const Config kModelConfigs[] = {
    {"sample", {"sample.position", "sample.parmsUE", "shade.output", "sample.xfrm", "sample.groupMask"}},
    {VECTEST_CATEGORY, {"test.bytes", "test.old"}},
};

TEST(GV, LevelsMatchTheModel) {
  uint32_t seed = 1;
  for (const Config &c : kModelConfigs)
    for (int typed = 0; typed < 2; typed++)
      for (int list = 0; list < 2; list++)
        RunModel(c, typed, list, seed++, 10000);
}

TEST(GV, LevelsOverALentBlockMatchTheModel) {
  uint32_t seed = 101;
  for (const Config &c : kModelConfigs)
    for (int list = 0; list < 2; list++)
      RunModel(c, true, list, seed++, 10000, true);
}

TEST(GV, CreateOverTakesOnlyABlockOfTheLevelsSize) {
  XObject rt = RenderSampleVType();
  const size_t bytes = GVLevelBytes(rt);
  EXPECT_EQ(bytes, (size_t)SVec_Round8(VTypeSize(rt)));
  EXPECT_EQ(GVLevelBytes(nullptr), 0u);
  Bytes block(bytes, 0);
  struct Case {
    const char *what;
    XObject type;
    void *level;
    size_t bytes;
    bool made;
  } cases[] = {
      {"the level's size", rt, block.data(), bytes, true},
      {"8 bytes short", rt, block.data(), bytes - 8, false},
      {"no block", rt, nullptr, bytes, false},
      {"no type", nullptr, block.data(), bytes, false},
  };
  for (const Case &c : cases) {
    GVRef v(GVCreateOver("sample", c.type, 0, c.level, c.bytes));
    EXPECT_EQ(v != nullptr, c.made) << c.what;
    if (v) {
      SVPositionPacket(v.get())->wPos[0] = 2.5;
      EXPECT_EQ((uint8_t *)SVPositionPacket(v.get()), block.data() + VTypePacketOffset(rt, Index("sample", "sample.position")));
    }
  }
}

TEST(GV, TypedStackEdgeCases) {
  XObject rt = RenderSampleVType();
  GVRef v(GVCreate("sample", rt, 0));
  int32_t pos = Index("sample", "sample.position"), ue = Index("sample", "sample.parmsUE");
  // Level 0: zero, no init.
  EXPECT_EQ(SVParmsUnrealPacket(v.get())->specUE, 0.0f);
  SVPositionPacket(v.get())->wPos[0] = 2.5;
  uint8_t *level0 = static_cast<uint8_t *>(GVPacketBlock(v.get()));
  GVPush(v.get());
  // No access yet: the fast address is still level 0's.
  EXPECT_EQ((uint8_t *)GVTypePacketFast(v.get(), pos), level0 + VTypePacketOffset(rt, pos));
  SVPktPosition *p1 = static_cast<SVPktPosition *>(GVPacket(v.get(), pos, GV_READ));
  ASSERT_NE(p1, nullptr);
  EXPECT_EQ(p1->wPos[0], 2.5);  // a copy of level 0
  EXPECT_EQ(SVPositionPacket(v.get()), p1);
  // Levels lie one after the other, each the type's size rounded to 8.
  EXPECT_EQ(static_cast<uint8_t *>(GVPacketBlock(v.get())), v->block.base + SVec_Round8(VTypeSize(rt)));
  EXPECT_EQ(SVParmsUnrealPacket(v.get())->specUE, 0.0f);  // copied, not initialised
  p1->wPos[0] = 9.0;
  // Pop resets the popped level: the next push starts from level 0 again.
  EXPECT_EQ(GVPop(v.get()), 0u);
  GVPush(v.get());
  EXPECT_EQ(static_cast<SVPktPosition *>(GVPacket(v.get(), pos, GV_READ))->wPos[0], 2.5);
  // Out of range and untyped calls.
  EXPECT_EQ(GVPacket(v.get(), -1, GV_READ), nullptr);
  EXPECT_EQ(GVPacket(v.get(), 1 << 20, GV_READ), nullptr);
  EXPECT_EQ(GVListPacket(v.get(), ue), nullptr);
  // Clear: level 0 is initialised afresh (init runs this time).
  GVClear(v.get());
  EXPECT_EQ(GVCurrent(v.get()), 0u);
  EXPECT_EQ(static_cast<SVPktParmsUE *>(GVPacket(v.get(), ue, GV_READ))->specUE, 1.0f);
  EXPECT_EQ(SVPositionPacket(v.get())->wPos[0], 0.0);
}

TEST(GV, UntypedStackReadsTheNearestLevelBelow) {
  GVRef v(GVCreate("sample", nullptr, 0));
  int32_t out = Index("sample", "shade.output"), ray = Index("sample", "sample.ray");
  EXPECT_EQ(GVPacketBlock(v.get()), nullptr);
  EXPECT_EQ(GVPacket(v.get(), out, GV_READ | GV_IFPRESENT), nullptr);  // never written
  SVPktShadeOutput *o0 = static_cast<SVPktShadeOutput *>(GVPacket(v.get(), out, GV_WRITE));
  ASSERT_NE(o0, nullptr);
  o0->color[0] = 0.25f;
  GVPush(v.get());
  EXPECT_EQ(GVPacket(v.get(), out, GV_READ), o0);  // level 0's, no storage added
  EXPECT_EQ(v->slots[out].initialised, 1u);
  SVPktShadeOutput *o1 = static_cast<SVPktShadeOutput *>(GVPacket(v.get(), out, GV_WRITE));
  ASSERT_NE(o1, nullptr);
  EXPECT_EQ((uint8_t *)o1, v->slots[out].base + 124);  // level 1
  EXPECT_EQ(o1->color[0], 0.25f);
  EXPECT_EQ(v->slots[out].initialised, 2u);
  EXPECT_EQ(v->slots[ray].base, nullptr);  // only what was used has storage
  // An index beyond the slots, and a packet indexed after the vector was made.
  EXPECT_EQ(GVPacket(v.get(), 1 << 20, GV_WRITE), nullptr);
  VPacketDefine("sample", "gvtest.late", nullptr, 4);
  int32_t late = Index("sample", "gvtest.late");
  ASSERT_GE(late, 0);
  EXPECT_EQ(GVPacket(v.get(), late, GV_WRITE), nullptr);
  GVRef w(GVCreate("sample", nullptr, 0));
  EXPECT_NE(GVPacket(w.get(), late, GV_WRITE), nullptr);
}

TEST(GV, ListElementsAreIndependent) {
  ObjectRef type = MakeType("sample", {{"sample.parmsUE", 3}});
  int32_t ue = Index("sample", "sample.parmsUE");
  GVRef v(GVCreate("sample", type.get(), 1));
  EXPECT_EQ(GVAppend(v.get()), 0u);
  EXPECT_EQ(GVAppend(v.get()), 1u);
  EXPECT_EQ(GVAppend(v.get()), 2u);
  EXPECT_EQ(GVCount(v.get()), 3u);
  EXPECT_EQ(GVSetCurrent(v.get(), 5), 3u);
  EXPECT_EQ(GVCurrent(v.get()), 3u);
  // Element 3 (one past the last) is made by the next access, initialised.
  EXPECT_EQ(static_cast<SVPktParmsUE *>(GVPacket(v.get(), ue, GV_READ))->opacUE, 1.0f);
  GVSetCurrent(v.get(), 1);
  static_cast<SVPktParmsUE *>(GVPacket(v.get(), ue, GV_WRITE))->opacUE = 0.5f;
  GVSetCurrent(v.get(), 2);
  EXPECT_EQ(static_cast<SVPktParmsUE *>(GVPacket(v.get(), ue, GV_READ))->opacUE, 1.0f);
  GVSetCurrent(v.get(), 0);
  EXPECT_EQ(static_cast<SVPktParmsUE *>(GVPacket(v.get(), ue, GV_READ))->opacUE, 0.0f);
  GVSetCurrent(v.get(), 1);
  EXPECT_EQ(static_cast<SVPktParmsUE *>(GVPacket(v.get(), ue, GV_READ))->opacUE, 0.5f);
}

TEST(GV, LevelStorageGrowsInSteps) {
  struct Row {
    uint32_t levels, allocated;
  } rows[] = {{1, 1}, {2, 8}, {8, 8}, {9, 32}, {33, 64}, {512, 512}, {513, 768}, {769, 1024}};
  for (int typed = 0; typed < 2; typed++) {
    ObjectRef type = MakeType(VECTEST_CATEGORY, {{"test.bytes", 3}});
    GVRef v(GVCreate(VECTEST_CATEGORY, typed ? type.get() : nullptr, 0));
    int32_t bytes = Index(VECTEST_CATEGORY, "test.bytes");
    uint32_t at = 0;
    std::vector<uint8_t> want;  // per level: the byte written there or copied from below
    for (const Row &row : rows) {
      while (at + 1 < row.levels) {
        GVPush(v.get());
        at++;
      }
      uint8_t *p = static_cast<uint8_t *>(GVPacket(v.get(), bytes, GV_WRITE));
      ASSERT_NE(p, nullptr);
      want.resize(at + 1, want.empty() ? 0 : want.back());
      p[12] = want[at] = (uint8_t)(at * 7 + 1);
      uint32_t allocated = typed ? v->block.allocated : v->slots[bytes].allocated;
      EXPECT_EQ(allocated, row.allocated) << row.levels << (typed ? " typed" : " untyped");
    }
    // Every level kept its byte through the moves.
    for (uint32_t level = at; level > 0; level--) {
      EXPECT_EQ(static_cast<uint8_t *>(GVPacket(v.get(), bytes, GV_READ))[12], want[level]) << level;
      GVPop(v.get());
    }
  }
}

TEST(GV, ObjectPacketsHoldBalancedReferences) {
  int32_t obj = Index(VECTEST_CATEGORY, "test.object"), plain = Index(VECTEST_CATEGORY, "test.plain");
  int32_t live = gVecTest.liveObjects;  // the packet's shared object among them
  {
    ObjectRef type = MakeType(VECTEST_CATEGORY, {{"test.object", 3}, {"test.plain", 3}});
    GVRef v(GVCreate(VECTEST_CATEGORY, type.get(), 0));
    EXPECT_EQ(GVPacket(v.get(), obj, GV_READ), nullptr);  // level 0: zero-filled
    ObjectRef five(VecTestNewObject(5));
    EXPECT_EQ(GVSetPacket(v.get(), obj, five.get()), 0);
    EXPECT_EQ(VecTestObjectValue(static_cast<XObject>(GVPacket(v.get(), obj, GV_READ))), 5);
    // A value without the interface is refused; the object stays.
    EXPECT_EQ(GVSetPacket(v.get(), obj, type.get()), (KxResult)0x80000000u);
    EXPECT_EQ(VecTestObjectValue(static_cast<XObject>(GVPacket(v.get(), obj, GV_READ))), 5);
    // Level 1 holds the same object; a new object at level 1 goes with the pop.
    GVPush(v.get());
    EXPECT_EQ(GVPacket(v.get(), obj, GV_READ), five.get());
    {
      ObjectRef seven(VecTestNewObject(7));
      EXPECT_EQ(GVSetObject(v.get(), obj, seven.get()), 0);
    }
    EXPECT_EQ(VecTestObjectValue(static_cast<XObject>(GVPacket(v.get(), obj, GV_READ))), 7);
    int32_t withSeven = gVecTest.liveObjects;
    GVPop(v.get());
    EXPECT_EQ(gVecTest.liveObjects, withSeven - 1);
    EXPECT_EQ(VecTestObjectValue(static_cast<XObject>(GVPacket(v.get(), obj, GV_READ))), 5);
    // Reset: the packet's shared object.
    GVReset(v.get());
    EXPECT_EQ(VecTestObjectValue(static_cast<XObject>(GVPacket(v.get(), obj, GV_READ))), -1);
    // A plain packet has no object interface: nothing stored.
    DbCapture capture(1);
    EXPECT_EQ(GVSetObject(v.get(), plain, five.get()), 1);
    EXPECT_TRUE(capture.contains("Object packet has no interface !")) << capture.text();
  }
  {
    // Untyped: the first access stores the shared object; copies add references.
    GVRef v(GVCreate(VECTEST_CATEGORY, nullptr, 0));
    EXPECT_EQ(VecTestObjectValue(static_cast<XObject>(GVPacket(v.get(), obj, GV_WRITE))), -1);
    ObjectRef nine(VecTestNewObject(9));
    GVPush(v.get());
    GVPush(v.get());
    EXPECT_EQ(GVSetPacket(v.get(), obj, nine.get()), 0);
    GVPop(v.get());
    EXPECT_EQ(VecTestObjectValue(static_cast<XObject>(GVPacket(v.get(), obj, GV_READ))), -1);
  }
  EXPECT_EQ(gVecTest.liveObjects, live);  // every reference given back
}

TEST(GV, CopiesBlendsAndInversionsThroughThePackets) {
  int32_t plain = Index(VECTEST_CATEGORY, "test.plain"), old = Index(VECTEST_CATEGORY, "test.old");
  int32_t bytes = Index(VECTEST_CATEGORY, "test.bytes");
  VecTestCounts before = gVecTest;
  // Untyped copy: only what the source holds.
  GVRef a(GVCreate(VECTEST_CATEGORY, nullptr, 0)), b(GVCreate(VECTEST_CATEGORY, nullptr, 0));
  VecTestPlain *pa = static_cast<VecTestPlain *>(GVPacket(a.get(), plain, GV_WRITE));
  pa->value[0] = 0.25f;
  uint8_t *oa = static_cast<uint8_t *>(GVPacket(a.get(), old, GV_WRITE));
  EXPECT_EQ(oa[0], VECTEST_OLD_FILL);
  oa[3] = 0x33;
  GVCopy(b.get(), a.get());
  EXPECT_EQ(static_cast<VecTestPlain *>(GVPacket(b.get(), plain, GV_READ))->value[0], 0.25f);
  EXPECT_EQ(static_cast<uint8_t *>(GVPacket(b.get(), old, GV_READ))[3], 0x33);  // bytes fallback
  EXPECT_EQ(GVPacket(b.get(), bytes, GV_READ | GV_IFPRESENT), nullptr);
  EXPECT_EQ(gVecTest.copies, before.copies + 1);
  EXPECT_GE(gVecTest.oldCopies, before.oldCopies + 1);

  // Typed: copy, blend and invert what the type writes.
  ObjectRef type = MakeType(VECTEST_CATEGORY, {{"test.plain", 1}, {"test.old", 1}, {"test.bytes", 2}});
  GVRef x(GVCreate(VECTEST_CATEGORY, type.get(), 0)), y(GVCreate(VECTEST_CATEGORY, type.get(), 0)),
      z(GVCreate(VECTEST_CATEGORY, type.get(), 0));
  auto P = [&](GV *v) { return static_cast<VecTestPlain *>(GVTypePacketFast(v, plain)); };
  auto B = [&](GV *v) { return static_cast<uint8_t *>(GVTypePacketFast(v, bytes)); };
  P(x.get())->value[1] = 0.5f;
  B(x.get())[0] = 0x44;
  GVCopyType(y.get(), x.get(), type.get());
  EXPECT_EQ(P(y.get())->value[1], 0.5f);
  EXPECT_EQ(B(y.get())[0], 0);  // read only: not copied
  P(x.get())->value[1] = 0.75f;
  GVCopyTypeFast(y.get(), x.get(), type.get());
  EXPECT_EQ(P(y.get())->value[1], 0.75f);
  // z = mix of x (0.25) and y (0.75) by 0.5.
  P(x.get())->value[2] = 0.25f;
  P(y.get())->value[2] = 0.75f;
  GVBlend(z.get(), x.get(), y.get(), 0.5, 4, type.get());
  EXPECT_EQ(P(z.get())->value[2], 0.5f);
  EXPECT_EQ(P(z.get())->serial, 4);
  EXPECT_EQ(static_cast<uint8_t *>(GVTypePacketFast(z.get(), old))[0], 4);  // older slot 12
  GVBlendTypeFast(z.get(), x.get(), y.get(), 1.0, 9, type.get());
  EXPECT_EQ(P(z.get())->value[2], 0.75f);
  EXPECT_EQ(P(z.get())->serial, 9);
  GVInvert(z.get(), type.get());
  EXPECT_EQ(P(z.get())->value[2], 0.25f);
  GVInvertTypeFast(z.get(), type.get());
  EXPECT_EQ(P(z.get())->value[2], 0.75f);
  EXPECT_EQ(static_cast<uint8_t *>(GVTypePacketFast(z.get(), old))[1], 0xFF);
  // Untyped blend and invert: every packet the destination holds.
  VecTestPlain *pb = static_cast<VecTestPlain *>(GVPacket(b.get(), plain, GV_WRITE));
  pb->value[0] = 1.0f;
  GVBlend(b.get(), b.get(), a.get(), 0.5, 0, nullptr);
  EXPECT_EQ(pb->value[0], 0.625f);
  GVInvert(b.get(), nullptr);
  EXPECT_EQ(pb->value[0], 0.375f);
  EXPECT_EQ(gVecTest.blends, before.blends + 3);
  EXPECT_EQ(gVecTest.inverts, before.inverts + 3);
}

TEST(GV, AVectorKeepsTheSizeOfItsTypeAtCreation) {
  ObjectRef type = MakeType(VECTEST_CATEGORY, {{"test.bytes", 3}});
  GVRef v(GVCreate(VECTEST_CATEGORY, type.get(), 0));
  ASSERT_EQ(VTypeAddPacket(type.get(), "test.plain", 3), 1);
  EXPECT_EQ(GVPacket(v.get(), Index(VECTEST_CATEGORY, "test.plain"), GV_WRITE), nullptr);
  EXPECT_NE(GVPacket(v.get(), Index(VECTEST_CATEGORY, "test.bytes"), GV_WRITE), nullptr);
}

// A batch of stores: each item in turn, as GVPacket with GV_WRITE answers
// its packet (the level brought up from the one below first), from the
// item's byte within the packet on, the items on packets the vector does not
// hold skipped; typed and untyped.
TEST(GV, StoredPacketsAreCopiedInTurn) {
  const int32_t bytes = Index(VECTEST_CATEGORY, "test.bytes"), plain = Index(VECTEST_CATEGORY, "test.plain");
  ASSERT_GE(bytes, 0);
  ASSERT_GE(plain, 0);
  const uint8_t a[13] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, b[4] = {0xb0, 0xb1, 0xb2, 0xb3};
  const GVBytes items[] = {{a, sizeof a, bytes, 0}, {b, sizeof b, plain, 0}, {b, sizeof b, bytes, 0},
                           {b, 3, bytes, 9},           {a, sizeof a, -1, 0},    {a, sizeof a, 1 << 20, 0}};
  const uint8_t bytesAfter[13] = {0xb0, 0xb1, 0xb2, 0xb3, 5, 6, 7, 8, 9, 0xb0, 0xb1, 0xb2, 13};
  ObjectRef type = MakeType(VECTEST_CATEGORY, {{"test.bytes", 3}});
  for (XObject t : {type.get(), (XObject) nullptr}) {
    SCOPED_TRACE(t ? "typed" : "untyped");
    GVRef v(GVCreate(VECTEST_CATEGORY, t, 0));
    uint8_t *level0 = (uint8_t *)GVPacket(v.get(), bytes, GV_WRITE);
    ASSERT_TRUE(level0);
    memset(level0, 0x55, 13);
    GVPush(v.get());
    ASSERT_EQ(Catch([&] { GVStorePackets(v.get(), items, sizeof items / sizeof items[0]); }), 0);
    const uint8_t *level1 = (const uint8_t *)GVPacket(v.get(), bytes, GV_READ);
    ASSERT_TRUE(level1);
    EXPECT_EQ(Bytes(level1, level1 + 13), Bytes(bytesAfter, bytesAfter + 13));
    const uint8_t *p = (const uint8_t *)GVPacket(v.get(), plain, GV_READ);
    if (t) {
      EXPECT_EQ(p, nullptr);  // not in the type: skipped
    } else {
      ASSERT_TRUE(p);
      EXPECT_EQ(Bytes(p, p + 4), Bytes(b, b + 4));
    }
    EXPECT_EQ(GVPop(v.get()), 0u);
    const uint8_t *below = (const uint8_t *)GVPacket(v.get(), bytes, GV_READ);
    EXPECT_EQ(Bytes(below, below + 13), Bytes(13, 0x55));  // the level below kept its bytes
  }
}

// A store plan against the stores it stands for: per case, two vectors of one
// type with the same bytes, the items stored into one by GVStorePackets and
// into the other through a plan made from them; the blocks must agree byte
// for byte.  The cases cover packets that touch (joined copies), an item over
// an earlier one, copies of every length class, skipped items, an object
// packet (no plan), a vector of another type that places the packets alike
// (its own tables, the plan's places), and the plan's fall-backs: a level above
// the cursor, a vector of another type, tables that place the packets anew, and a vector
// made before its type gained a packet (its block too short for it).  Each
// vector's whole store (two levels) is compared, so a copy beyond a level shows.
// Every case runs with the plan's long copies in the library's copy and in
// 32-byte moves (where the processor has them).
TEST(GV, StorePlansStoreWhatTheStoresWould) {
  struct Item {
    const char *packet;
    size_t size;
    uint32_t at;  // where in the packet
  };
  enum Use { kSame, kPushed, kOtherType, kAlikeType, kReordered, kOlder, kGained };
  struct Case {
    const char *name, *category;
    std::vector<const char *> type;
    std::vector<Item> items;
    bool planned;
    Use use;
  };
  const Case cases[] = {
      {"touching packets", "sample", {"sample.parms", "sample.parmsRecolor", "sample.mask"},
       {{"sample.parmsRecolor", 48, 0}, {"sample.parms", 360, 0}, {"sample.mask", 16, 0}}, true, kSame},
      {"a later item over an earlier", "sample", {"sample.parms", "sample.mask"},
       {{"sample.parms", 360, 0}, {"sample.parms", 33, 0}, {"sample.mask", 16, 0}, {"sample.mask", 5, 0}},
       true, kSame},
      {"short copies", "sample", {"sample.parms", "sample.mask", "sample.dissolve", "sample.density"},
       {{"sample.parms", 31, 0}, {"sample.mask", 9, 0}, {"sample.dissolve", 3, 0}, {"sample.density", 7, 0}},
       true, kSame},
      {"long copies of each kind apart", "sample", {"sample.parms", "texture.locator", "sample.parmsRecolor"},
       {{"sample.parms", 33, 0}, {"sample.parms", 64, 40}, {"sample.parms", 65, 110}, {"sample.parms", 128, 180},
        {"sample.parms", 40, 312}, {"texture.locator", 129, 0}, {"texture.locator", 127, 140},
        {"sample.parmsRecolor", 47, 1}},
       true, kSame},
      {"long copies between the steps", "sample", {"sample.parms", "texture.locator"},
       {{"sample.parms", 96, 0}, {"sample.parms", 255, 100}, {"texture.locator", 280, 0}}, true, kSame},
      {"empty and odd copies", "sample", {"sample.parms", "sample.mask", "sample.density"},
       {{"sample.parms", 0, 0}, {"sample.parms", 17, 0}, {"sample.mask", 1, 0}, {"sample.density", 12, 0}},
       true, kSame},
      {"bytes within their packets, over and under whole ones", "sample",
       {"sample.parms", "sample.parmsRecolor", "sample.mask", "groupLayer"},
       {{"groupLayer", 20, 0}, {"groupLayer", 8, 12}, {"sample.parmsRecolor", 40, 8}, {"sample.parms", 4, 356},
        {"sample.mask", 16, 0}, {"sample.mask", 3, 2}, {"sample.parms", 0, 360}}, true, kSame},
      {"items the type lacks", "sample", {"sample.mask"},
       {{"sample.parms", 360, 0}, {nullptr, 4, 0}, {"sample.mask", 16, 0}}, true, kSame},
      {"an object packet", VECTEST_CATEGORY, {"test.bytes", "test.object"},
       {{"test.bytes", 13, 0}, {"test.object", 0, 0}}, false, kSame},
      {"a level above the cursor", "sample", {"sample.parms", "sample.mask"},
       {{"sample.parms", 360, 0}, {"sample.mask", 16, 0}}, true, kPushed},
      {"another type", "sample", {"sample.parms", "sample.mask"},
       {{"sample.parms", 360, 0}, {"sample.mask", 16, 0}}, true, kOtherType},
      {"another type of the same places", "sample", {"sample.parms", "sample.parmsRecolor", "sample.mask"},
       {{"sample.parmsRecolor", 48, 0}, {"sample.parms", 360, 0}, {"sample.mask", 16, 0}, {"sample.density", 4, 0}},
       true, kAlikeType},
      {"packets placed anew", "sample", {"sample.parms", "sample.mask"},
       {{"sample.parms", 360, 0}, {"sample.mask", 16, 0}}, true, kReordered},
      {"a vector older than a packet", "sample", {"sample.mask", "sample.parms"},
       {{"sample.parms", 360, 0}, {"sample.mask", 16, 0}}, true, kOlder},
      {"a packet the type gained after the plan", "sample", {"sample.parms", "sample.mask"},
       {{"sample.parms", 360, 0}, {"sample.mask", 16, 0}}, true, kGained},
  };
  std::vector<uint8_t> source(512);
  for (size_t i = 0; i < source.size(); i++)
    source[i] = (uint8_t)(i * 7 + 1);
  const int32_t wide = GVWideStoresInUse();
  struct Restore {
    ~Restore() { GVWideStoresSetEnable(1); }
  } restore;
  for (int32_t w = 0; w <= 1; w++)
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(w ? "wide stores" : "library copies");
    GVWideStoresSetEnable(w);
    ASSERT_EQ(GVWideStoresInUse(), w && wide);
    std::vector<std::pair<const char *, uint32_t>> packets;
    for (const char *name : c.type)
      packets.push_back({name, 3});
    ObjectRef type = MakeType(c.category, c.use == kOlder ? decltype(packets)(packets.begin(), packets.end() - 1) : packets);
    GVRef older(c.use == kOlder ? GVCreate(c.category, type.get(), 0) : nullptr);
    GVRef olderStored(c.use == kOlder ? GVCreate(c.category, type.get(), 0) : nullptr);
    if (c.use == kOlder) {
      ASSERT_EQ(VTypeAddPacket(type.get(), packets.back().first, packets.back().second), 1);
    }
    std::vector<GVBytes> items;
    for (size_t k = 0; k < c.items.size(); k++) {
      const int32_t index = c.items[k].packet ? Index(c.category, c.items[k].packet) : -1;
      if (c.items[k].packet) {
        ASSERT_GE(index, 0) << c.items[k].packet;
      }
      items.push_back(GVBytes{source.data() + 11 * k, c.items[k].size, index, c.items[k].at});
    }
    GVRef planned(GVCreate(c.category, type.get(), 0));
    GVStorePlan *plan = GVStorePlanMake(planned.get(), items.data(), (uint32_t)items.size());
    EXPECT_EQ(plan != nullptr, c.planned);
    GVRef gainedStored(c.use == kGained ? GVCreate(c.category, type.get(), 0) : nullptr);
    if (c.use == kGained) {  // the items keep their places: the plan still holds for these vectors
      ASSERT_EQ(VTypeAddPacket(type.get(), "sample.density", 3), 1);
    }
    ObjectRef other = c.use == kOtherType   ? MakeType(c.category, {{c.type.back(), 3}, {c.type.front(), 3}})
                      : c.use == kAlikeType ? MakeType(c.category, packets)
                                            : nullptr;
    XObject useType = other ? other.get() : type.get();
    if (c.use == kReordered) {
      VTypeClear(type.get());
      for (auto it = packets.rbegin(); it != packets.rend(); ++it)
        ASSERT_EQ(VTypeAddPacket(type.get(), it->first, it->second), 1);
      planned.reset(GVCreate(c.category, type.get(), 0));
    } else if (c.use == kOtherType || c.use == kAlikeType) {
      planned.reset(GVCreate(c.category, useType, 0));
    } else if (c.use == kOlder) {
      planned = std::move(older);
    }
    GVRef stored(c.use == kOlder    ? olderStored.release()
                 : c.use == kGained ? gainedStored.release()
                                    : GVCreate(c.category, useType, 0));
    ASSERT_TRUE(planned && stored);
    const int32_t first = Index(c.category, c.type.front());
    for (GV *v : {planned.get(), stored.get()}) {
      GVPush(v);  // a second level made
      ASSERT_TRUE(GVPacket(v, first, GV_READ));
      GVPop(v);
      if (c.planned)  // every packet plain: the store filled with a pattern
        memset(v->block.base, 0xC3, (size_t)v->block.allocated * v->block.stride);
      if (c.use == kPushed)
        GVPush(v);
    }
    ASSERT_EQ(Catch([&] { GVStorePlanned(planned.get(), plan, items.data(), (uint32_t)items.size()); }), 0);
    ASSERT_EQ(Catch([&] { GVStorePackets(stored.get(), items.data(), (uint32_t)items.size()); }), 0);
    ASSERT_EQ(planned->block.stride, stored->block.stride);
    for (int level = c.use == kPushed ? 1 : 0; level >= 0; level--) {
      SCOPED_TRACE(level);
      if (level < (c.use == kPushed ? 1 : 0)) {
        GVPop(planned.get());
        GVPop(stored.get());
      }
      // A read brings the cursor to the level.
      const uint8_t *a = (const uint8_t *)GVPacket(planned.get(), first, GV_READ);
      const uint8_t *b = (const uint8_t *)GVPacket(stored.get(), first, GV_READ);
      ASSERT_TRUE(a && b);
      a = (const uint8_t *)GVPacketBlock(planned.get()), b = (const uint8_t *)GVPacketBlock(stored.get());
      EXPECT_EQ(Bytes(a, a + planned->block.stride), Bytes(b, b + stored->block.stride));
    }
    if (c.planned) {
      const uint8_t *a = planned->block.base, *b = stored->block.base;
      ASSERT_EQ(planned->block.allocated, stored->block.allocated);
      EXPECT_EQ(Bytes(a, a + (size_t)planned->block.allocated * planned->block.stride),
                Bytes(b, b + (size_t)stored->block.allocated * stored->block.stride));
    }
    GVStorePlanFree(plan);
  }
}

// A vector keeps that a plan made for another vector's tables places its items as
// its own tables do.  What it keeps must answer for that plan and those tables alone:
// per case, a vector of a type alike to the plan's takes the plan (and keeps it), then
// either later plans, each made after the one before was freed, for a type that places
// the packets the other way round (a plan at a freed plan's address is another plan),
// or the same plan after the vector's type was emptied and given the packets the other
// way round.  Each store is checked against GVStorePackets on a twin vector.
TEST(GV, APlanKeptByAVectorHoldsOnlyForThatPlanAndLayout) {
  enum Then { kLaterPlans, kTypePlacedAnew };
  struct Case {
    const char *name;
    Then then;
  };
  const Case cases[] = {{"plans made after the kept one was freed", kLaterPlans},
                        {"the vector's type emptied and placed anew", kTypePlacedAnew}};
  std::vector<uint8_t> source(512);
  for (size_t i = 0; i < source.size(); i++)
    source[i] = (uint8_t)(i * 5 + 3);
  const int32_t parms = Index("sample", "sample.parms"), mask = Index("sample", "sample.mask");
  ASSERT_GE(parms, 0);
  ASSERT_GE(mask, 0);
  const std::vector<GVBytes> items = {{source.data(), 360, parms, 0}, {source.data() + 7, 16, mask, 0}};
  const std::vector<std::pair<const char *, uint32_t>> forward = {{"sample.parms", 3}, {"sample.mask", 3}},
                                                       backward = {{"sample.mask", 3}, {"sample.parms", 3}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ObjectRef made = MakeType("sample", forward), alike = MakeType("sample", forward);
    GVRef maker(GVCreate("sample", made.get(), 0));
    GVRef v(GVCreate("sample", alike.get(), 0)), twin(GVCreate("sample", alike.get(), 0));
    ASSERT_TRUE(maker && v && twin);
    auto store = [&](const GVStorePlan *plan) {
      for (GV *g : {v.get(), twin.get()})
        memset(g->block.base, 0xC3, (size_t)g->block.allocated * g->block.stride);
      ASSERT_EQ(Catch([&] { GVStorePlanned(v.get(), plan, items.data(), (uint32_t)items.size()); }), 0);
      ASSERT_EQ(Catch([&] { GVStorePackets(twin.get(), items.data(), (uint32_t)items.size()); }), 0);
      ASSERT_EQ(v->block.allocated * v->block.stride, twin->block.allocated * twin->block.stride);
      EXPECT_EQ(Bytes(v->block.base, v->block.base + (size_t)v->block.allocated * v->block.stride),
                Bytes(twin->block.base, twin->block.base + (size_t)twin->block.allocated * twin->block.stride));
    };
    GVStorePlan *kept = GVStorePlanMake(maker.get(), items.data(), (uint32_t)items.size());
    ASSERT_TRUE(kept);
    store(kept);
    store(kept);  // the kept answer
    if (c.then == kLaterPlans) {
      GVStorePlanFree(kept);
      ObjectRef other = MakeType("sample", backward);
      GVRef otherMaker(GVCreate("sample", other.get(), 0));
      for (int k = 0; k < 9; k++) {
        SCOPED_TRACE(k);
        GVStorePlan *plan = GVStorePlanMake(otherMaker.get(), items.data(), (uint32_t)items.size());
        ASSERT_TRUE(plan);
        store(plan);
        GVStorePlanFree(plan);
      }
    } else {
      VTypeClear(alike.get());
      for (const auto &p : backward)
        ASSERT_EQ(VTypeAddPacket(alike.get(), p.first, p.second), 1);
      store(kept);
      GVStorePlanFree(kept);
    }
  }
}

TEST(GV, InitFailuresReachTheCallersFrame) {
  // The object packet before the failing one is initialised first: its
  // reference must be given back when the level fails.
  ObjectRef type = MakeType(VECTEST_CATEGORY, {{"test.object", 3}, {"test.failinit", 3}});
  int32_t fail = Index(VECTEST_CATEGORY, "test.failinit");
  int32_t live = gVecTest.liveObjects;
  GVRef v(GVCreate(VECTEST_CATEGORY, type.get(), 1));
  GVAppend(v.get());
  GVAppend(v.get());  // element 1 needs init
  EXPECT_EQ(Catch([&] { GVPacket(v.get(), fail, GV_READ); }), (KxResult)0x80000000u);
  EXPECT_EQ(gVecTest.liveObjects, live);
  EXPECT_EQ(v->block.initialised, 1u);  // the failed level is not counted
  EXPECT_EQ(GVPacket(v.get(), fail, GV_READ), nullptr);  // no frame: null
  GVSetCurrent(v.get(), 0);
  EXPECT_NE(GVPacket(v.get(), fail, GV_READ), nullptr);  // level 0 never ran init
  // Untyped likewise.
  GVRef u(GVCreate(VECTEST_CATEGORY, nullptr, 0));
  EXPECT_EQ(Catch([&] { GVPacket(u.get(), fail, GV_WRITE); }), (KxResult)0x80000000u);
  EXPECT_EQ(u->slots[fail].initialised, 0u);
  EXPECT_EQ(u->slots[fail].cursorLevel, -1);
}

// A batch of exports: each object stands for its own vector and drives it as a lone export
// would; a batch mixing lists with stacks, or holding a null vector, makes nothing.
TEST(GV, ExportsMadeTogetherEachServeTheirOwnVector) {
  const int32_t plain = Index(VECTEST_CATEGORY, "test.plain");
  ObjectRef type = MakeType(VECTEST_CATEGORY, {{"test.plain", 3}});
  for (int list = 0; list < 2; list++) {
    SCOPED_TRACE(list ? "lists" : "stacks");
    GVRef a(GVCreate(VECTEST_CATEGORY, type.get(), list)), b(GVCreate(VECTEST_CATEGORY, nullptr, list)),
        c(GVCreate(VECTEST_CATEGORY, type.get(), list));
    GV *const vectors[] = {a.get(), b.get(), c.get()};
    XObject out[3];
    ASSERT_EQ(GVToExportEach(vectors, 3, out), 3);
    ObjectRef oa(out[0]), ob(out[1]), oc(out[2]);
    for (int i = 0; i < 3; i++) {
      ASSERT_NE(out[i], nullptr) << i;
      EXPECT_STREQ(XObjectType(out[i]), list ? "vec.list" : "vec.stack") << i;
      EXPECT_EQ(((XCOMInstance *)out[i]->instance)->data, vectors[i]) << i;
    }
    // A packet set through the second object lands in the second vector only.
    if (list)
      GVAppend(b.get());
    VecTestPlain value = {{1, 2, 3}, 17, 0.0};
    EXPECT_EQ(XCOM_METHOD(out[1], GVOBJ_SLOT_SET, GVObjSetMethod)(out[1], plain, &value), 0);
    EXPECT_EQ(static_cast<VecTestPlain *>(GVPacket(b.get(), plain, GV_READ))->serial, 17);
    EXPECT_NE(static_cast<VecTestPlain *>(GVPacket(a.get(), plain, GV_READ))->serial, 17);
    // The typed ones answer with their type.
    XObject vt = XObjectQuery(out[2], GUIDLookup(VTYPE_IID_TEXT));
    EXPECT_EQ(vt, type.get());
    XObjectRelease(vt);
  }
  GVRef stack(GVCreate(VECTEST_CATEGORY, nullptr, 0)), list(GVCreate(VECTEST_CATEGORY, nullptr, 1));
  GV *const mixed[] = {stack.get(), list.get()}, *const holed[] = {stack.get(), nullptr};
  XObject out[2] = {(XObject)&out, (XObject)&out};
  EXPECT_EQ(GVToExportEach(mixed, 2, out), 0);
  EXPECT_EQ(out[0], nullptr);
  EXPECT_EQ(out[1], nullptr);
  out[0] = out[1] = (XObject)&out;
  EXPECT_EQ(GVToExportEach(holed, 2, out), 0);
  EXPECT_EQ(out[0], nullptr);
  EXPECT_EQ(GVToExportEach(mixed, 0, out), 0);
}

TEST(GV, PluginDrivesTheExportedObjects) {
  int32_t plain = Index(VECTEST_CATEGORY, "test.plain");
  for (int typed = 0; typed < 2; typed++) {
    ObjectRef type = MakeType(VECTEST_CATEGORY, {{"test.plain", 3}});
    GVRef v(GVCreate(VECTEST_CATEGORY, typed ? type.get() : nullptr, 0));
    ObjectRef stack(GVToExport(v.get()));
    ASSERT_NE(stack, nullptr);
    VecTestStackReport r = VecTestStack(stack.get(), plain, 3.0f);
    EXPECT_EQ(r.writeCode, 0);
    EXPECT_EQ(r.pushCode, 0);
    EXPECT_EQ(r.atLevel1, 4.0f);
    EXPECT_EQ(r.popCode, 0);
    EXPECT_EQ(r.afterPop, 3.0f);
    EXPECT_EQ(r.popLowCode, SVEC_E_RANGE);
    EXPECT_EQ(r.badIndexCode, (KxResult)0x80000017u);
    EXPECT_NE(r.viaSlot3, nullptr);
    if (typed) {
      EXPECT_EQ(r.viaService, r.viaSlot3);
      XObject vt = XObjectQuery(stack.get(), GUIDLookup(VTYPE_IID_TEXT));
      EXPECT_EQ(vt, type.get());
      XObjectRelease(vt);
    }
  }
  // The list object.
  ObjectRef type = MakeType(VECTEST_CATEGORY, {{"test.plain", 3}});
  GVRef v(GVCreate(VECTEST_CATEGORY, type.get(), 1));
  ObjectRef list(GVToExport(v.get()));
  XObject o = list.get();
  uint32_t n = 9;
  for (uint32_t i = 0; i < 3; i++) {
    EXPECT_EQ(XCOM_METHOD(o, GVLIST_SLOT_APPEND, GVListAppendMethod)(o, &n), 0);
    EXPECT_EQ(n, i);
  }
  EXPECT_EQ(XCOM_METHOD(o, GVLIST_SLOT_COUNT, GVListQueryMethod)(o), 3u);
  EXPECT_EQ(XCOM_METHOD(o, GVLIST_SLOT_SETCUR, GVListSetMethod)(o, 3), SVEC_E_RANGE);
  EXPECT_EQ(XCOM_METHOD(o, GVLIST_SLOT_SETCUR, GVListSetMethod)(o, 1), 0);
  EXPECT_EQ(XCOM_METHOD(o, GVLIST_SLOT_CURRENT, GVListQueryMethod)(o), 1u);
  VecTestPlain value = {{1, 2, 3}, 11, 0.0};
  EXPECT_EQ(XCOM_METHOD(o, GVOBJ_SLOT_SET, GVObjSetMethod)(o, plain, &value), 0);
  EXPECT_EQ(static_cast<VecTestPlain *>(GVPacket(v.get(), plain, GV_READ))->serial, 11);
  EXPECT_EQ(XCOM_METHOD(o, GVLIST_SLOT_CLEAR, GVObjVoidMethod)(o), 0);
  EXPECT_EQ(GVCount(v.get()), 0u);
  EXPECT_EQ(GVCurrent(v.get()), 0u);
}

}  // namespace
