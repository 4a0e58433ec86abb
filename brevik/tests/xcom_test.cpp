// ctest label: thread (also run under ThreadSanitizer)
// Component objects: types, instances, reference counts, the query with its
// containers, masters and translators, merging, packets, the GUID service and
// the model's start-up and shut-down.
#include <brevik/ckpt.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/xcom.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define WITH_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)  // how clang tells it
#define WITH_ASAN 1
#endif
#endif
#if defined(WITH_ASAN)
#include <sanitizer/lsan_interface.h>
#define IGNORE_LEAK(p) __lsan_ignore_object(p)
#else
#define IGNORE_LEAK(p) ((void)(p))
#endif

#include "dbcapture.h"
#include "faultinject.h"

namespace {

const GUID kIfcA = {0xA0000001, 0x1111, 0x4111, {0x81, 0x11, 1, 2, 3, 4, 5, 6}};
const GUID kIfcB = {0xB0000002, 0x2222, 0x4222, {0x82, 0x22, 1, 2, 3, 4, 5, 6}};
const GUID kIfcC = {0xC0000003, 0x3333, 0x4333, {0x83, 0x33, 1, 2, 3, 4, 5, 6}};
const GUID kIfcD = {0xD0000004, 0x4444, 0x4444, {0x84, 0x44, 1, 2, 3, 4, 5, 6}};
const GUID kIfcE = {0xE0000005, 0x5555, 0x4555, {0x85, 0x55, 1, 2, 3, 4, 5, 6}};
const GUID kAny = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0xC4}};

// Slot 3 of every test interface answers which interface it is.
int32_t NameA(XObject) { return 'A'; }
int32_t NameB(XObject) { return 'B'; }
int32_t NameC(XObject) { return 'C'; }
XCOMMethod gTableA[] = {nullptr, nullptr, nullptr, (XCOMMethod)NameA};
XCOMMethod gTableB[] = {nullptr, nullptr, nullptr, (XCOMMethod)NameB};
XCOMMethod gTableC[] = {nullptr, nullptr, nullptr, (XCOMMethod)NameC};

int32_t Which(XObject obj) {
  return XCOM_METHOD(obj, XCOM_SLOT_FIRST, int32_t (*)(XObject))(obj);
}

void *DataOf(XObject obj) {
  return ((XCOMInstance *)obj->instance)->data;
}

class XcomTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(XCOMStartup(), 1); }
  void TearDown() override { XCOMShutdown(); }

  // A type with interfaces A and B.
  static void DefineAB(const char *name, XCOMRefFunc ref = nullptr) {
    XCOMDefineObject(name, ref);
    XCOMAddInterface(name, &kIfcA, gTableA);
    XCOMAddInterface(name, &kIfcB, gTableB);
  }
};

// ---- instances and reference counts -------------------------------------------

struct RefLog {
  int ups = 0, downs = 0;
  void *lastData = nullptr;
};
RefLog gRefLog;
void LogRef(void *data, int32_t first) {
  (first ? gRefLog.ups : gRefLog.downs)++;
  gRefLog.lastData = data;
}

TEST_F(XcomTest, AllocateQueryAndCount) {
  gRefLog = RefLog();
  DefineAB("ab", LogRef);
  int data = 0;
  XObject a = XObjectAllocate("ab", &data, nullptr);  // the first interface
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(Which(a), 'A');
  EXPECT_STREQ(XObjectType(a), "ab");
  EXPECT_EQ(DataOf(a), &data);
  EXPECT_EQ(XObjectCastTrans(a), &data);
  EXPECT_EQ(gRefLog.ups, 1);
  EXPECT_EQ(gRefLog.lastData, &data);

  // Identifiers compare by value: a copy finds the interface.
  GUID copyB = kIfcB;
  XObject b = XObjectQuery(a, &copyB);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(Which(b), 'B');
  EXPECT_EQ(b->instance, a->instance);
  EXPECT_EQ(XObjectQuery(a, &kIfcC), nullptr);
  EXPECT_EQ(XObjectQuery(nullptr, &kIfcA), nullptr);
  // The type's own list answers without an instance.
  EXPECT_EQ(XCOMInterfaceDefined("ab", &copyB), 1);
  EXPECT_EQ(XCOMInterfaceDefined("ab", &kIfcC), 0);
  EXPECT_EQ(XCOMInterfaceDefined("nonesuch", &kIfcA), 0);
  EXPECT_EQ(XCOMInterfaceDefined(nullptr, &kIfcA), 0);
  EXPECT_EQ(XCOMInterfaceDefined("ab", nullptr), 0);
  EXPECT_EQ(XObjectAddRef(a), a);
  EXPECT_EQ(XObjectAddRef(nullptr), nullptr);

  // One count per instance, whichever pair it is taken or dropped through.
  EXPECT_EQ(XObjectRelease(b), 2);
  EXPECT_EQ(XObjectRelease(b), 1);
  EXPECT_EQ(gRefLog.downs, 0);
  EXPECT_EQ(XObjectRelease(a), 0);
  EXPECT_EQ(gRefLog.downs, 1);
  EXPECT_EQ(gRefLog.ups, 1);
  EXPECT_EQ(XObjectRelease(nullptr), 0);

  XObject viaB = XObjectAllocate("ab", nullptr, &kIfcB);
  EXPECT_EQ(Which(viaB), 'B');
  EXPECT_EQ(gRefLog.ups, 2);
  XObjectRelease(viaB);
}

TEST_F(XcomTest, AllocationErrors) {
  DefineAB("ab");
  [[maybe_unused]] static XObject got;
  DbCapture capture(1);
  EXPECT_EQ(RunInCkptFrame([](void *) { got = XObjectAllocate("ab", nullptr, &kIfcC); }, nullptr),
            KXe_NOINTERFACE);
  EXPECT_TRUE(capture.contains("#[fail] <xcom>:")) << capture.text();
  // No frame to take it: null.
  EXPECT_EQ(XObjectAllocate("ab", nullptr, &kIfcC), nullptr);
  EXPECT_EQ(RunInCkptFrame([](void *) { got = XObjectAllocate("nosuchtype", nullptr, nullptr); }, nullptr),
            KXe_NOTFOUND);
  XCOMDefineObject("empty", nullptr);
  EXPECT_EQ(RunInCkptFrame([](void *) { got = XObjectAllocate("empty", nullptr, nullptr); }, nullptr),
            KXe_NOINTERFACE);

  // Redefinition: the line, and the first definition stays.
  capture.clear();
  EXPECT_EQ(XCOMDefineObject("ab", LogRef), 1);
  EXPECT_TRUE(capture.contains("redefinition of object type:  ab")) << capture.text();
  gRefLog = RefLog();
  XObject a = XObjectAllocate("ab", nullptr, nullptr);
  EXPECT_EQ(gRefLog.ups, 0);

  // Interfaces come before instances.
  EXPECT_EQ(RunInCkptFrame([](void *) { XCOMAddInterface("ab", &kIfcC, gTableC); }, nullptr), KXe_BADARG);
  XObjectRelease(a);
  EXPECT_EQ(XCOMAddInterface("ab", &kIfcC, gTableC), 1);
  a = XObjectAllocate("ab", nullptr, &kIfcC);
  EXPECT_EQ(Which(a), 'C');
  XObjectRelease(a);

  EXPECT_EQ(RunInCkptFrame([](void *) { got = XObjectMorph(nullptr, &kIfcA); }, nullptr), KXe_BADARG);
  static XObject held;
  held = XObjectAllocate("ab", nullptr, nullptr);
  EXPECT_EQ(RunInCkptFrame([](void *) { got = XObjectMorph(held, &kIfcD); }, nullptr), KXe_NOINTERFACE);
  XObject b = XObjectMorph(held, &kIfcB);
  EXPECT_EQ(Which(b), 'B');
  XObjectRelease(b);
  XObjectRelease(held);
}

// A batch: one instance over each datum, each counted and released on its own; the batch
// refuses what it cannot make alike (merging, packets) and leaves nothing behind when it fails.
TEST_F(XcomTest, BatchMakesOneInstanceEach) {
  gRefLog = RefLog();
  DefineAB("many", LogRef);
  int data[5];
  void *ptrs[5];
  for (int i = 0; i < 5; i++)
    ptrs[i] = &data[i];
  XObject out[5];
  ASSERT_EQ(XObjectAllocateEach("many", ptrs, 5, &kIfcB, out), 5);
  EXPECT_EQ(gRefLog.ups, 5);
  for (int i = 0; i < 5; i++) {
    ASSERT_NE(out[i], nullptr);
    EXPECT_EQ(Which(out[i]), 'B');
    EXPECT_EQ(DataOf(out[i]), &data[i]);
    EXPECT_STREQ(XObjectType(out[i]), "many");
    for (int j = 0; j < i; j++)
      EXPECT_NE(out[i]->instance, out[j]->instance);
    XObject a = XObjectQuery(out[i], &kIfcA);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->instance, out[i]->instance);
    EXPECT_EQ(XObjectRelease(a), 1);
  }
  // Alive instances hold the type's interface list.
  EXPECT_EQ(Catch([] { XCOMAddInterface("many", &kIfcC, gTableC); }), KXe_BADARG);
  for (int i = 0; i < 5; i++)
    EXPECT_EQ(XObjectRelease(out[i]), 0);
  EXPECT_EQ(gRefLog.downs, 5);
  EXPECT_EQ(XCOMAddInterface("many", &kIfcC, gTableC), 1);
  EXPECT_EQ(XObjectAllocateEach("many", ptrs, 0, nullptr, out), 0);

  DbCapture capture(1);
  DefineAB("merged");
  XCOMMergeInst("merged", 1);
  XCOMDefineObject("packed", nullptr);
  XCOMAddInterface("packed", &kIfcA, gTableA);
  XCOMSetPacket("packed", sizeof(int), nullptr, nullptr);
  static void *const *gPtrs;
  static XObject gOut[5];
  gPtrs = ptrs;
  const struct {
    const char *name;
    const GUID *iid;
    KxResult code;
  } refused[] = {{"merged", nullptr, KXe_BADARG},
                 {"packed", nullptr, KXe_BADARG},
                 {"nosuchtype", nullptr, KXe_NOTFOUND},
                 {"many", &kIfcD, KXe_NOINTERFACE}};
  for (const auto &c : refused) {
    static const char *name;
    static const GUID *iid;
    name = c.name;
    iid = c.iid;
    for (XObject &o : gOut)
      o = (XObject)&gOut;
    EXPECT_EQ(Catch([] { XObjectAllocateEach(name, gPtrs, 5, iid, gOut); }), c.code) << c.name;
    for (XObject o : gOut)
      EXPECT_EQ(o, nullptr) << c.name;
  }
  EXPECT_EQ(Catch([] { XObjectAllocateEach("many", nullptr, 3, nullptr, gOut); }), KXe_BADARG);

  // Each failing allocation unwinds the instances made before it.
  gRefLog = RefLog();
  EXPECT_GT(SweepAllocationFailures(
                [](void *) {
                  XObjectAllocateEach("many", gPtrs, 5, nullptr, gOut);
                  for (XObject o : gOut)
                    XObjectRelease(o);
                },
                nullptr),
            0);
  EXPECT_EQ(gRefLog.ups, 5);
  EXPECT_EQ(gRefLog.downs, 5);
  // None of the unwound instances is still counted alive.
  EXPECT_EQ(XCOMAddInterface("many", &kIfcE, gTableC), 1);
}

// ---- containers, masters, the any-interface identifier -----------------------------

struct ContainerLog {
  int calls1 = 0, calls2 = 0;
  void *data1 = nullptr, *data2 = nullptr;
  XObject self2 = nullptr;
  XObject part = nullptr;  // handed out for C (second callback) and D (first)
};
ContainerLog gBox;

XObject Container1(void *data, const GUID *iid) {
  gBox.calls1++;
  gBox.data1 = data;
  if (GUIDCompare(iid, &kIfcE) == 0)
    CkptRecover((KxResult)0x80000055u);
  return GUIDCompare(iid, &kIfcD) == 0 ? XObjectAddRef(gBox.part) : nullptr;
}

XObject Container2(void *data, const GUID *iid, XObject self) {
  gBox.calls2++;
  gBox.data2 = data;
  gBox.self2 = self;
  return GUIDCompare(iid, &kIfcC) == 0 ? XObjectAddRef(gBox.part) : nullptr;
}

TEST_F(XcomTest, ContainersAnswerWhatTheTypeDoesNot) {
  gBox = ContainerLog();
  XCOMDefineObject("part", nullptr);
  XCOMAddInterface("part", &kIfcC, gTableC);
  gBox.part = XObjectAllocate("part", nullptr, nullptr);
  DefineAB("box");
  XCOMSetContainer("box", Container1);
  XCOMSetContainer2("box", Container2);
  XCOMMergeInst("box", 1);
  int data = 0;
  XObject box = XObjectAllocate("box", &data, nullptr);

  XObject b = XObjectQuery(box, &kIfcB);  // answered by the type itself
  EXPECT_EQ(gBox.calls1 + gBox.calls2, 0);
  XObjectRelease(b);

  XObject c = XObjectQuery(box, &kIfcC);  // the second callback, first
  EXPECT_EQ(c, gBox.part);
  EXPECT_EQ(gBox.calls2, 1);
  EXPECT_EQ(gBox.calls1, 0);
  EXPECT_EQ(gBox.data2, &data);
  EXPECT_EQ(gBox.self2, box);
  XObjectRelease(c);

  XObject d = XObjectQuery(box, &kIfcD);  // then the first
  EXPECT_EQ(d, gBox.part);
  EXPECT_EQ(gBox.calls2, 2);
  EXPECT_EQ(gBox.calls1, 1);
  XObjectRelease(d);

  // A failure raised in a container ends the query with its code.
  [[maybe_unused]] static XObject got;
  static XObject held;
  held = box;
  EXPECT_EQ(RunInCkptFrame([](void *) { got = XObjectQuery(held, &kIfcE); }, nullptr),
            (KxResult)0x80000055u);

  // The any-interface identifier gives the first interface, after the rest.
  int before = gBox.calls1;
  XObject any = XObjectQuery(box, &kAny);
  EXPECT_EQ(any, box);
  EXPECT_EQ(gBox.calls1, before + 1);
  XObjectRelease(any);

  // Detached: the instance lives on, its containers see null data.
  XObjectDelete("box", &data);
  XObjectRelease(XObjectQuery(box, &kIfcD));
  EXPECT_EQ(gBox.data1, nullptr);
  EXPECT_EQ(DataOf(box), nullptr);
  XObject fresh = XObjectAllocate("box", &data, nullptr);
  EXPECT_NE(fresh->instance, box->instance);
  XObjectRelease(fresh);
  XObjectRelease(box);
  EXPECT_EQ(XObjectRelease(gBox.part), 0);
}

TEST_F(XcomTest, MasterAnswersLast) {
  XCOMDefineObject("master", nullptr);
  XCOMAddInterface("master", &kIfcB, gTableB);
  XCOMAddInterface("master", &kIfcC, gTableC);
  XObject master = XObjectAllocate("master", nullptr, nullptr);
  XCOMDefineObject("sub", nullptr);
  XCOMAddInterface("sub", &kIfcA, gTableA);
  XObject sub = XObjectSubAllocate("sub", nullptr, master, nullptr);

  XObject c = XObjectQuery(sub, &kIfcC);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->instance, master->instance);
  XObjectRelease(c);
  // With a master, even the any-interface question is the master's.
  XObject any = XObjectQuery(sub, &kAny);
  EXPECT_EQ(any, master);
  XObjectRelease(any);
  EXPECT_EQ(XObjectQuery(sub, &kIfcD), nullptr);

  XObjectSetMaster(sub, nullptr);
  EXPECT_EQ(XObjectQuery(sub, &kIfcC), nullptr);
  any = XObjectQuery(sub, &kAny);
  EXPECT_EQ(any, sub);
  XObjectRelease(any);
  XObjectRelease(sub);
  EXPECT_EQ(XObjectRelease(master), 0);
}

// ---- merging and packets ------------------------------------------------------------

TEST_F(XcomTest, MergingSharesOneInstancePerData) {
  DefineAB("merged");
  XCOMMergeInst("merged", 1);
  XObject master = XObjectAllocate("merged", (void *)"master", nullptr);
  int d1 = 0, d2 = 0;
  XObject a = XObjectSubAllocate("merged", &d1, master, nullptr);
  XObject b = XObjectAllocate("merged", &d1, &kIfcB);  // same instance, master cleared
  EXPECT_EQ(b->instance, a->instance);
  EXPECT_EQ(((XCOMInstance *)a->instance)->master, nullptr);
  XObject other = XObjectAllocate("merged", &d2, nullptr);
  EXPECT_NE(other->instance, a->instance);
  EXPECT_EQ(XObjectRelease(a), 1);
  EXPECT_EQ(XObjectRelease(b), 0);
  // Fully released: the next allocation over d1 makes a new instance.
  XObject again = XObjectSubAllocate("merged", &d1, master, nullptr);
  EXPECT_EQ(((XCOMInstance *)again->instance)->master, master);
  EXPECT_EQ(XObjectRelease(again), 0);
  XObjectRelease(other);
  XObjectRelease(master);

  // Null data merges too, and a released null-data instance is gone from
  // the map: a later allocation must not find it.
  XObject n1 = XObjectAllocate("merged", nullptr, nullptr);
  XObject n2 = XObjectAllocate("merged", nullptr, nullptr);
  EXPECT_EQ(n1, n2);
  XObjectRelease(n1);
  XObjectRelease(n2);
  XObject n3 = XObjectAllocate("merged", nullptr, nullptr);
  EXPECT_STREQ(XObjectType(n3), "merged");
  EXPECT_EQ(XObjectRelease(n3), 0);
}

struct Packet {
  int32_t key;
  int32_t extra;
};
std::vector<Packet> gFreedPackets;
void FreePacket(void *data) { gFreedPackets.push_back(*(Packet *)data); }
int CompareKeys(const void *a, const void *b) {
  return ((const Packet *)a)->key - ((const Packet *)b)->key;
}

TEST_F(XcomTest, PacketsAreCopiedAndMergedByContent) {
  gFreedPackets.clear();
  DefineAB("packet");
  XCOMSetPacket("packet", sizeof(Packet), nullptr, FreePacket);
  XCOMMergeInst("packet", 1);
  Packet p1 = {1, 2}, p2 = {1, 2}, p3 = {1, 3};
  XObject a = XObjectAllocate("packet", &p1, nullptr);
  Packet *copy = (Packet *)DataOf(a);
  EXPECT_NE(copy, &p1);
  EXPECT_EQ(copy->extra, 2);
  p1.extra = 9;  // the copy does not follow
  EXPECT_EQ(copy->extra, 2);
  XObject b = XObjectAllocate("packet", &p2, nullptr);  // equal bytes
  EXPECT_EQ(b->instance, a->instance);
  XObject c = XObjectAllocate("packet", &p3, nullptr);  // different bytes
  EXPECT_NE(c->instance, a->instance);
  XObjectRelease(a);
  EXPECT_TRUE(gFreedPackets.empty());
  XObjectRelease(b);
  XObjectRelease(c);
  ASSERT_EQ(gFreedPackets.size(), 2u);
  EXPECT_EQ(gFreedPackets[0].extra, 2);
  EXPECT_EQ(gFreedPackets[1].extra, 3);

  // With a compare callback only the key counts.
  XCOMSetPacket("packet", sizeof(Packet), CompareKeys, FreePacket);
  a = XObjectAllocate("packet", &p2, nullptr);
  c = XObjectAllocate("packet", &p3, nullptr);
  EXPECT_EQ(c->instance, a->instance);
  // Detaching calls the free callback once, the final release not again.
  gFreedPackets.clear();
  XObjectDelete("packet", &p3);
  EXPECT_EQ(gFreedPackets.size(), 1u);
  XObjectDelete("packet", &p3);  // nothing left to detach
  XObjectRelease(a);
  XObjectRelease(c);
  EXPECT_EQ(gFreedPackets.size(), 1u);

  [[maybe_unused]] static XObject got;
  EXPECT_EQ(RunInCkptFrame([](void *) { got = XObjectAllocate("packet", nullptr, nullptr); }, nullptr),
            KXe_BADARG);
}

TEST_F(XcomTest, ShutdownReportsUnreleasedObjects) {
  DefineAB("kept");
  XCOMMergeInst("kept", 1);
  int d1, d2, d3;
  XObject o1 = XObjectAllocate("kept", &d1, nullptr);
  XObject o2 = XObjectAllocate("kept", &d2, nullptr);
  XObject o3 = XObjectAllocate("kept", &d3, nullptr);
  XObjectDelete("kept", &d1);
  XObjectDelete("kept", &d2);
  XObjectRelease(o1);  // a detached instance leaves both counts
  XObjectRelease(o3);
  // Null data without merging is not a detached instance.
  DefineAB("plain");
  XObject p1 = XObjectAllocate("plain", nullptr, nullptr);
  XObject p2 = XObjectAllocate("plain", nullptr, nullptr);
  XObjectRelease(p1);
  {
    DbCapture capture(1);
    XCOMShutdown();
    char kept[80], plain[80];
    snprintf(kept, sizeof kept, "unreleased objects: %-20s (1/1)\n", "kept");
    snprintf(plain, sizeof plain, "unreleased objects: %-20s (1/0)\n", "plain");
    EXPECT_TRUE(capture.contains(kept)) << capture.text();
    EXPECT_TRUE(capture.contains(plain)) << capture.text();
    EXPECT_FALSE(capture.contains("global")) << capture.text();
  }
  // Instances alive at shut-down are not freed.
  IGNORE_LEAK(o2->instance);
  IGNORE_LEAK(p2->instance);
  ASSERT_EQ(XCOMStartup(), 1);
}

// ---- translators ------------------------------------------------------------------------

// A foreign object: its own table, answering only interface A.
struct Foreign {
  XCOMMethod *methods;
  int32_t refs;
};
KxResult ForeignQuery(XObject self, const GUID *iid, XObject *out) {
  if (GUIDCompare(iid, &kIfcA) != 0) {
    *out = nullptr;
    return KXe_NOINTERFACE;
  }
  ((Foreign *)self)->refs++;
  *out = self;
  return 0;
}
int32_t ForeignAddRef(XObject self) { return ++((Foreign *)self)->refs; }
int32_t ForeignRelease(XObject self) { return --((Foreign *)self)->refs; }
XCOMMethod gForeignTable[] = {(XCOMMethod)ForeignQuery, (XCOMMethod)ForeignAddRef,
                              (XCOMMethod)ForeignRelease, (XCOMMethod)NameA};

// Translator methods reach the wrapped interface through XTransOther.
int32_t TransWhich(XObject self) { return 'T' * 256 + Which(XTransOther(self)); }
XCOMMethod gTransD[] = {nullptr, nullptr, nullptr, (XCOMMethod)TransWhich};
XCOMMethod gTransE[] = {nullptr, nullptr, nullptr, (XCOMMethod)TransWhich};
XCOMMethod gTransSpare[] = {nullptr, nullptr, nullptr, (XCOMMethod)TransWhich};

TEST_F(XcomTest, EquivalentTranslatorsServeForeignObjectsOnly) {
  XCOMAddTranslator(&kIfcA, &kIfcD, gTransD, XCOM_TRANS_EQUIVALENT);  // D from A
  Foreign foreign = {gForeignTable, 1};
  XObject f = (XObject)&foreign;
  XObject d = XObjectQuery(f, &kIfcD);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(Which(d), 'T' * 256 + 'A');
  EXPECT_EQ(XTransOther(d), f);
  EXPECT_EQ(foreign.refs, 2);  // the translator holds one
  EXPECT_EQ(XObjectCastTrans(d), nullptr);  // nothing system-made behind it
  EXPECT_EQ(XObjectRelease(d), 0);
  EXPECT_EQ(foreign.refs, 1);

  DefineAB("ab");
  XObject a = XObjectAllocate("ab", nullptr, nullptr);
  EXPECT_EQ(XObjectQuery(a, &kIfcD), nullptr);  // mode 1: not for system objects
  EXPECT_EQ(XTransOther(a), nullptr);  // not a translator
  XObjectRelease(a);
}

TEST_F(XcomTest, PlainTranslatorsServeSystemObjects) {
  XCOMAddTranslator(&kIfcB, &kIfcE, gTransE, XCOM_TRANS_PLAIN);  // E from B
  DefineAB("ab");
  int data = 0;
  XObject a = XObjectAllocate("ab", &data, nullptr);
  XObject e = XObjectQuery(a, &kIfcE);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(Which(e), 'T' * 256 + 'B');
  EXPECT_EQ(XObjectCastTrans(e), &data);
  EXPECT_EQ(XObjectCastTransPrefix(e), &data);
  EXPECT_EQ(((XCOMInstance *)a->instance)->refCount, 2);
  // A query on the translator is answered by the wrapped object.
  XObject back = XObjectQuery(e, &kIfcA);
  EXPECT_EQ(back, a);
  XObjectRelease(back);
  EXPECT_EQ(XObjectAddRef(e), e);
  EXPECT_EQ(XObjectRelease(e), 1);
  EXPECT_EQ(XObjectRelease(e), 0);
  EXPECT_EQ(XObjectRelease(a), 0);
}

TEST_F(XcomTest, TranslatorQuestions) {
  XCOMAddTranslator(&kIfcA, &kIfcC, gTransD, XCOM_TRANS_EQUIVALENT);  // C from A
  XCOMAddTranslator(&kIfcB, &kIfcC, gTransE, XCOM_TRANS_EQUIVALENT);  // C from B
  XCOMAddTranslator(&kIfcD, &kIfcE, gTransSpare, XCOM_TRANS_EXPORT);   // D from E
  const GUID *out[4] = {nullptr, nullptr, nullptr, nullptr};
  EXPECT_EQ(XCOMEquivalentInterfaces(&kIfcC, out, 4), 2);
  EXPECT_EQ(GUIDCompare(out[0], &kIfcA), 0);
  EXPECT_EQ(GUIDCompare(out[1], &kIfcB), 0);
  // A short array gets what fits; the count is the full one.
  out[0] = out[1] = nullptr;
  EXPECT_EQ(XCOMEquivalentInterfaces(&kIfcC, out, 1), 2);
  EXPECT_EQ(GUIDCompare(out[0], &kIfcA), 0);
  EXPECT_EQ(out[1], nullptr);
  EXPECT_EQ(XCOMEquivalentInterfaces(&kIfcC, nullptr, 0), 2);
  EXPECT_EQ(XCOMEquivalentInterfaces(&kIfcA, out, 4), 0);
  EXPECT_EQ(XCOMEquivalentInterfaces(&kIfcD, out, 4), 0);  // export mode

  GUID copy = kIfcA;
  EXPECT_EQ(XCOMIsExportEquivalent(&kIfcA, &copy), 1);
  EXPECT_EQ(XCOMIsExportEquivalent(&kIfcD, &kIfcE), 1);
  EXPECT_EQ(XCOMIsExportEquivalent(&kIfcE, &kIfcD), 0);
  EXPECT_EQ(XCOMIsExportEquivalent(&kIfcC, &kIfcA), 0);  // mode 1 does not count
}

// Translators that could chain a query back to itself are refused; the
// mode-1/mode-2 pair, which cannot, is not.
TEST_F(XcomTest, CyclicTranslatorsAreRefused) {
  DbCapture capture(1);
  XCOMAddTranslator(&kIfcA, &kIfcB, gTransD, XCOM_TRANS_PLAIN);  // B from A
  EXPECT_EQ(RunInCkptFrame([](void *) { XCOMAddTranslator(&kIfcB, &kIfcA, gTransE, XCOM_TRANS_PLAIN); },
                           nullptr),
            KXe_BADARG);  // A from B
  EXPECT_TRUE(capture.contains("cyclic translator:")) << capture.text();
  EXPECT_EQ(RunInCkptFrame([](void *) { XCOMAddTranslator(&kIfcA, &kIfcB, gTransE, XCOM_TRANS_EXPORT); },
                           nullptr),
            KXe_BADARG);  // A from B again
  EXPECT_EQ(RunInCkptFrame([](void *) { XCOMAddTranslator(&kIfcC, &kIfcC, gTransE, XCOM_TRANS_PLAIN); },
                           nullptr),
            KXe_BADARG);  // C from C
  XCOMAddTranslator(&kIfcB, &kIfcC, gTransSpare, XCOM_TRANS_PLAIN);  // C from B: a chain
  EXPECT_EQ(RunInCkptFrame([](void *) { XCOMAddTranslator(&kIfcC, &kIfcA, gTransE, XCOM_TRANS_PLAIN); },
                           nullptr),
            KXe_BADARG);  // A from C closes A <- C <- B <- A
  XCOMAddTranslator(&kIfcD, &kIfcE, gTransE, XCOM_TRANS_EQUIVALENT);  // E from D (foreign only)
  XCOMAddTranslator(&kIfcD, &kIfcE, gTransE, XCOM_TRANS_EXPORT);      // D from E

  // Objects with none of them: every query ends.
  XCOMDefineObject("plainc", nullptr);
  static const GUID kOther = {0xF0000006, 0x6666, 0x4666, {0x86, 0x66, 1, 2, 3, 4, 5, 6}};
  XCOMAddInterface("plainc", &kOther, gTableC);
  XObject o = XObjectAllocate("plainc", nullptr, nullptr);
  for (const GUID *g : {&kIfcA, &kIfcB, &kIfcC, &kIfcD, &kIfcE})
    EXPECT_EQ(XObjectQuery(o, g), nullptr);
  XObjectRelease(o);

  // A chain that is no cycle works: C from B from A.
  XCOMDefineObject("onlya", nullptr);
  XCOMAddInterface("onlya", &kIfcA, gTableA);
  int data = 0;
  XObject a = XObjectAllocate("onlya", &data, nullptr);
  XObject c = XObjectQuery(a, &kIfcC);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(Which(c), 'T' * 256 + 'T' * 256 + 'A');
  EXPECT_EQ(XObjectCastTrans(c), &data);
  EXPECT_EQ(XObjectRelease(c), 0);
  EXPECT_EQ(XObjectRelease(a), 0);
}

// ---- the GUID service ---------------------------------------------------------------------

TEST_F(XcomTest, GlobalObjectOffersTheGuidService) {
  XObject g = XObjectAllocate("global", nullptr, nullptr);
  ASSERT_NE(g, nullptr);
  XObject again = XObjectAllocate("global", nullptr, nullptr);
  EXPECT_EQ(again, g);
  XObjectRelease(again);
  typedef const GUID *(*LookupFn)(XObject, const char *);
  typedef const char *(*NameFn)(XObject, const GUID *);
  typedef int32_t (*CompareFn)(XObject, const GUID *, const GUID *);
  typedef const GUID *(*GuidFn)(XObject, const GUID *);
  const GUID *service = XCOM_METHOD(g, 3, LookupFn)(g, "guidservice");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service, GUIDLookup("guidservice"));
  EXPECT_STREQ(XCOM_METHOD(g, 4, NameFn)(g, service), "guidservice");
  EXPECT_EQ(XCOM_METHOD(g, 5, CompareFn)(g, &kIfcA, &kIfcB), -1);
  GUID copy = *service;
  EXPECT_EQ(XCOM_METHOD(g, 6, GuidFn)(g, &copy), service);
  GUIDSetClass("guidservice", "guidservice");
  EXPECT_EQ(XCOM_METHOD(g, 7, GuidFn)(g, service), service);
  EXPECT_STREQ(XCOM_METHOD(g, 8, NameFn)(g, service), "guidservice");
  {
    DbCapture capture(1);
    EXPECT_EQ(XCOM_METHOD(g, 3, LookupFn)(g, "no such name"), nullptr);
  }
  // The service interface is found by its alias too.
  XObject s = XObjectQuery(g, GUIDLookup("guidservice"));
  EXPECT_EQ(s, g);
  XObjectRelease(s);
  EXPECT_EQ(XObjectRelease(g), 0);
  // Released to 0 and allocated again: a new instance, not the freed one.
  g = XObjectAllocate("global", nullptr, nullptr);
  EXPECT_STREQ(XObjectType(g), "global");
  EXPECT_EQ(XObjectRelease(g), 0);
}

void ReleaseArm(void *obj) { XObjectRelease((XObject)obj); }

TEST(XcomStartup, CountedAndUndoneOnFailure) {
  ASSERT_EQ(XCOMStartup(), 1);
  ASSERT_EQ(XCOMStartup(), 1);
  XCOMShutdown();
  EXPECT_NE(GUIDLookup("guidservice"), nullptr);  // still started
  XCOMShutdown();
  {
    DbCapture capture(1);
    EXPECT_EQ(GUIDLookup("guidservice"), nullptr);  // stopped
  }
  // Start-up, objects and shut-down under allocation failures.
  SweepAllocationFailures(
      [](void *) {
        XCOMStartup();
        CkptArm0(1, XCOMShutdown);
        XCOMDefineObject("swept", nullptr);
        XCOMAddInterface("swept", &kIfcA, gTableA);
        XCOMAddInterface("swept", &kIfcB, gTableB);
        XCOMMergeInst("swept", 1);
        XCOMAddTranslator(&kIfcB, &kIfcC, gTransSpare, XCOM_TRANS_PLAIN);
        static int d1, d2;
        XObject a = XObjectAllocate("swept", &d1, nullptr);
        CkptArm1(1, ReleaseArm, a);
        XObject b = XObjectAllocate("swept", &d2, &kIfcB);
        CkptArm1(1, ReleaseArm, b);
        XObject c = XObjectQuery(b, &kIfcC);
        CkptArm1(1, ReleaseArm, c);
      },
      nullptr);
}

// ---- threads --------------------------------------------------------------------------------

std::atomic<int> gUps{0}, gDowns{0};
void CountRef(void *, int32_t first) { (first ? gUps : gDowns)++; }

// Allocators and releasers race over one datum of a merging type: the last
// release of an instance and a new allocation over the same data must never
// meet (the instance freed while handed out again).
TEST_F(XcomTest, MergingAllocateAndReleaseRace) {
  DefineAB("raced", CountRef);
  XCOMMergeInst("raced", 1);
  gUps = 0;
  gDowns = 0;
  static int shared;
  const int kThreads = 8, kEach = 3000;
  std::mutex lock;
  std::deque<XObject> handed;
  std::atomic<int> allocatorsLeft{kThreads};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.push_back(EngineThread([&, t] {
      for (int i = 0; i < kEach; i++) {
        XObject o = XObjectAllocate("raced", &shared, (i + t) % 2 ? &kIfcB : nullptr);
        if (!o || XObjectType(o) == nullptr || DataOf(o) != &shared)
          bad++;
        std::lock_guard<std::mutex> g(lock);
        handed.push_back(o);
      }
      allocatorsLeft--;
    }));
    threads.push_back(EngineThread([&] {
      for (;;) {
        XObject o = nullptr;
        {
          std::lock_guard<std::mutex> g(lock);
          if (!handed.empty()) {
            o = handed.front();
            handed.pop_front();
          }
        }
        if (o) {
          if (XObjectRelease(o) < 0)
            bad++;
        } else if (allocatorsLeft == 0) {
          std::lock_guard<std::mutex> g(lock);
          if (handed.empty())
            break;
        } else {
          std::this_thread::yield();
        }
      }
    }));
  }
  for (std::thread &t : threads)
    t.join();
  EXPECT_EQ(bad, 0);
  EXPECT_GE(gUps, 1);
  EXPECT_EQ(gUps, gDowns);  // every instance made was retired once
  DbCapture capture(1);
  XCOMShutdown();
  EXPECT_EQ(capture.text(), "");  // no live instance left
  ASSERT_EQ(XCOMStartup(), 1);
}

// Queries, add-refs and releases from many threads over shared objects.
TEST_F(XcomTest, ConcurrentQueriesKeepTheCount) {
  XCOMAddTranslator(&kIfcB, &kIfcE, gTransE, XCOM_TRANS_PLAIN);
  DefineAB("shared", CountRef);
  gUps = 0;
  gDowns = 0;
  XObject a = XObjectAllocate("shared", nullptr, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.push_back(EngineThread([a] {
      for (int i = 0; i < 2000; i++) {
        XObject b = XObjectQuery(a, &kIfcB);
        XObject e = XObjectQuery(b, &kIfcE);
        XObjectRelease(XObjectAddRef(e));
        XObjectRelease(e);
        XObjectRelease(b);
      }
    }));
  for (std::thread &t : threads)
    t.join();
  EXPECT_EQ(((XCOMInstance *)a->instance)->refCount, 1);
  EXPECT_EQ(XObjectRelease(a), 0);
  EXPECT_EQ(gUps, 1);
  EXPECT_EQ(gDowns, 1);
}

// The registry from many threads: one record per value, whoever registers it.
TEST_F(XcomTest, RegistryFromManyThreads) {
  static const char *const kTexts[] = {
      "74568CA9-92C9-4C73-9851-E9169934629A", "74568ca9-92c9-4c73-9851-e9169934629a",
      "DE892B0B-A791-4FA5-B85D-46E8CACB695B", "54A9DD48-3AFC-435F-9F17-2EEB6FB46FBA"};
  const GUID *seen[8][4];
  std::atomic<int> generated{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.push_back(EngineThread([&seen, &generated, t] {
      for (int i = 0; i < 200; i++) {
        for (int k = 0; k < 4; k++) {  // each thread in its own order
          int j = (k + t) % 4;
          seen[t][j] = GUIDLookup(kTexts[j]);
        }
        if (GUIDGenerate())
          generated++;
        GUIDSetAlias("worklist", kTexts[0]);
        GUIDGetName(seen[t][0]);
      }
    }));
  for (std::thread &t : threads)
    t.join();
  EXPECT_EQ(generated, 8 * 200);
  for (int t = 0; t < 8; t++) {
    EXPECT_EQ(seen[t][0], seen[0][0]);
    EXPECT_EQ(seen[t][1], seen[0][0]);  // the other case: the same record
    EXPECT_EQ(seen[t][2], seen[0][2]);
    EXPECT_EQ(seen[t][3], seen[0][3]);
  }
  EXPECT_STREQ(GUIDGetName(seen[0][0]), "worklist");
}

}  // namespace
