// Package channel modifiers: a package that offers IKxChanModPackage
// declares named channels through "chanSetup.manager" and computes them
// with an operator that reads and writes through "chanSetup.modData".
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include <brevik/attrib.h>
#include <brevik/plug.h>
#include <brevik/value.h>

#include "chanmodtest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartChanModProgram, StopChanModProgram, true);

// Signatures for methods called by slot number. XCOM_METHOD casts to the type it is given, so slot
// and signature must be kept matching by hand.
typedef KxResult (*AddChannelFunc)(XObject self, const char *name, uint32_t flags);
typedef KxResult (*AddTimeFunc)(XObject self);
// Serves two slots of the data object: 5 to get a channel for reading and 8 to get one for
// writing.
typedef KxResult (*ReadFunc)(XObject self, const char *name, XObject *out);
typedef KxResult (*ReadTimeFunc)(XObject self, XObject *out);

int gSetUps = 0, gEvals = 0;
// Result of asking for the output through the read slot, kept here so that the test can check it
// after the evaluation.
KxResult gMisnamed = 0;

// IKxChanModPackage: declares "a" (input), "b" (output) and the time.
KxResult PackageSetUp(XObject, XObject manager) {
  gSetUps++;
  XCOM_METHOD(manager, 3, AddChannelFunc)(manager, "a", 1);
  XCOM_METHOD(manager, 3, AddChannelFunc)(manager, "b", 3);  // bit 1 set: an output
  return XCOM_METHOD(manager, 4, AddTimeFunc)(manager);
}

// The operator: b = 2 a + 10 time; asking for "b" as a value is refused.
KxResult Evaluate(XObject self) {
  // Counts runs of the operator, next to gSetUps, which counts declarations.
  gEvals++;
  XObject data = static_cast<XObject>(XObjectCastTrans(self));
  XObject a = nullptr, b = nullptr, t = nullptr, wrong = nullptr;
  double av = 0.0, tv = 0.0;
  // Success and a non-null object are both required before use. If either is lacking, av stays 0
  // and the test sees a wrong sum. The object handed out is released here after the read.
  if (KX_SUCCEEDED(XCOM_METHOD(data, 5, ReadFunc)(data, "a", &a)) && a) {
    XCOM_METHOD(a, VALUE2_SLOT_GETFLT, Value2GetFltFunc)(a, &av);
    XObjectRelease(a);
  }
  if (KX_SUCCEEDED(XCOM_METHOD(data, 7, ReadTimeFunc)(data, &t)) && t) {
    XCOM_METHOD(t, VALUE2_SLOT_GETFLT, Value2GetFltFunc)(t, &tv);
    XObjectRelease(t);
  }
  // Deliberately asks for the output through the read slot. Only the result code matters, and the
  // test compares it with 0x80000017.
  gMisnamed = XCOM_METHOD(data, 5, ReadFunc)(data, "b", &wrong);
  XObjectRelease(wrong);
  if (KX_SUCCEEDED(XCOM_METHOD(data, 8, ReadFunc)(data, "b", &b)) && b) {
    // With a = 1.5 and time 2 this stores 3 + 20 = 23.
    XCOM_METHOD(b, VALUE2_SLOT_SETFLT, Value2SetFltFunc)(b, 2.0 * av + 10.0 * tv);
    XObjectRelease(b);
  }
  return 0;
}

XCOMMethod gOperatorTable[4];

// Acts only when first is zero, dropping the reference to the data object that MakeOperator took.
// Nothing is added when first is nonzero, because that reference was taken before the allocation.
void OperatorRef(void *data, int32_t first) {
  if (!first)
    XObjectRelease(static_cast<XObject>(data));
}

// The operator keeps the data object as its instance data with a reference of its own, so Evaluate
// can reach it through XObjectCastTrans for as long as the operator lives.
KxResult MakeOperator(XObject, XObject data, XObject *out) {
  *out = XObjectAllocate("test.chanOperator", XObjectAddRef(data), GUIDLookup(IKX_CHANNELOPERATOR_IID_TEXT));
  return *out ? 0 : KXe_FAILED;
}

// Index 3 holds PackageSetUp and index 4 MakeOperator, both filled in by SetUp.
XCOMMethod gPackageTable[5];

// The package interface forwarded to a plain package object the test
// package holds.
XObject Base(XObject self) { return static_cast<XObject>(XObjectCastTrans(self)); }
// The base object is passed as self in place of the wrapper, since the base's method expects its
// own object. NewInstance and SupportIfc forward in the same way.
KxResult AddChannels(XObject self, XObject addChan) {
  XObject b = Base(self);
  return reinterpret_cast<const CinePackageMethods *>(b->methods)->AddChannels(b, addChan);
}
KxResult NewInstance(XObject self, XObject *out) {
  XObject b = Base(self);
  return reinterpret_cast<const CinePackageMethods *>(b->methods)->NewInstance(b, out);
}
KxResult SupportIfc(XObject self, const GUID *iid) {
  XObject b = Base(self);
  return reinterpret_cast<const CinePackageMethods *>(b->methods)->SupportIfc(b, iid);
}
// PostLoad and Collect are not forwarded; they report that they are not implemented.
KxResult PostLoad(XObject, XObject) { return KXe_NOTIMPL; }
KxResult Collect(XObject, XObject, int32_t) { return KXe_NOTIMPL; }
XCOMMethod gPackage2Table[8];

// Releases the base package that PackageAlloc handed to the wrapper, again only when first is
// zero.
void PackageRef(void *data, int32_t first) {
  if (!first)
    XObjectRelease(static_cast<XObject>(data));
}
// Wraps a fresh object of the plain package cmPkgBase. The wrapper takes over the reference from
// ServerAllocate, so no extra one is added, and a failed base allocation gives null instead of a
// wrapper around nothing.
XObject PackageAlloc(void *, Server *) {
  XObject base = ServerAllocate(HostLookupServer("package2", "cmPkgBase", 0));
  return base ? XObjectAllocate("test.chanPackage", base, GUIDLookup(CINE_PACKAGE2_IID_TEXT)) : nullptr;
}

class PackageTest : public ChanModTest {
 protected:
  void SetUp() override {
    ChanModTest::SetUp();
    // SetUp runs before each test of the fixture, but the object types outlive a test, so tables
    // and definitions are made only if the name is still unknown.
    if (!XCOMObjectDefined("test.chanPackage")) {  // once per life of the object model
      gPackage2Table[3] = (XCOMMethod)AddChannels;
      gPackage2Table[4] = (XCOMMethod)NewInstance;
      gPackage2Table[5] = (XCOMMethod)SupportIfc;
      gPackage2Table[6] = (XCOMMethod)PostLoad;
      gPackage2Table[7] = (XCOMMethod)Collect;
      gPackageTable[3] = (XCOMMethod)PackageSetUp;
      gPackageTable[4] = (XCOMMethod)MakeOperator;
      gOperatorTable[3] = (XCOMMethod)Evaluate;
      ASSERT_EQ(Catch([] {
                  XCOMDefineObject("test.chanPackage", PackageRef);
                  // Both interfaces go on the same object type, so one object answers as an
                  // ordinary package and as a channel-modifier package.
                  XCOMAddInterface("test.chanPackage", GUIDLookup(CINE_PACKAGE2_IID_TEXT), gPackage2Table);
                  XCOMAddInterface("test.chanPackage", GUIDLookup(IKX_CHANMODPACKAGE_IID_TEXT), gPackageTable);
                  XCOMDefineObject("test.chanOperator", OperatorRef);
                  XCOMAddInterface("test.chanOperator", GUIDLookup(IKX_CHANNELOPERATOR_IID_TEXT), gOperatorTable);
                }),
                0);
    }
    // Reset for each test, so the counts checked later belong to that test alone.
    gSetUps = gEvals = 0;
    ASSERT_EQ(Catch([] {
                // cmPkgBase supplies the real channels a and b. The cmPkg server added below
                // reaches them through AddChannels, and PackageSetUp declares the same two names
                // to the modifier.
                CinePackageDefine("cmPkgBase");
                CinePackageAddChannel("cmPkgBase", CINE_CHANNEL("a", 0, "float"), CINE_CHANNEL("b", 0, "float"),
                                      CINE_CHANNEL_END);
                Server *server = HostAddBuiltIn("package2", "cmPkg", PackageAlloc, nullptr);
                ASSERT_NE(server, nullptr);
                // This tag makes items of the package a kind of chanModify, which the first test
                // confirms with CineItemTestType.
                HostAddTag(server, "super", "chanModify");
              }),
              0);
    SettleHost();
    // Looked up after the host has settled. The tests create their items from this code, so it
    // must be positive.
    code = CinePackageItemType(CinePackageFind("cmPkg"));
    ASSERT_GT(code, 0);
  }
  int32_t code = 0;
};

TEST_F(PackageTest, TheOperatorComputesTheDeclaredChannels) {
  CineItem *m = NewItem(code);
  ASSERT_NE(m, nullptr);
  ASSERT_TRUE(CineItemTestType(m, CHANMOD_TYPE_MODIFY));
  int32_t a = CineItemLookupChannel(m, "a"), b = CineItemLookupChannel(m, "b");
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  Key(m, a, 1.5);
  // The linked item shows that the computed value also travels on through a channel link, not just
  // to a direct read of b.
  CineItem *dest = NewItem();
  ASSERT_EQ(Link(m, b, dest, kF), 1);
  // The input is the same at both times, so only the time term moves the result: 3 at time 0 and
  // 23 at time 2.
  for (double t : {0.0, 2.0}) {
    CineEval *e = At(t);
    EXPECT_DOUBLE_EQ(CineEvalChannel(e, m, b), 3.0 + 10.0 * t) << t;
    EXPECT_DOUBLE_EQ(CineEvalChannel(e, dest, kF), 3.0 + 10.0 * t) << t;
    CineEvalDestroy(e);
  }
  EXPECT_EQ(gSetUps, 1);  // set up once per package record
  EXPECT_EQ(gMisnamed, (KxResult)0x80000017u);
  // The declared flags answer the channel-flag query (with a registered
  // type anywhere, as the query asks for a non-empty registry).
  static const ChannelModCallbacks none = {};
  ASSERT_EQ(Catch([] { ChannelModDefineType(CHANMOD_TYPE_ITEM, &none, "itemModify"); }), 0);
  EXPECT_EQ(ChanModChannelFlags(m, a), 1u);
  // Channel b was declared with flags 3, yet the query answers 2; a was declared with 1 and
  // answers 1. The undeclared enable channel answers 0.
  EXPECT_EQ(ChanModChannelFlags(m, b), 2u);
  EXPECT_EQ(ChanModChannelFlags(m, CineItemLookupChannel(m, "enable")), 0u);
}

// An item channel modifier: the item object offers IKxChanModItem and
// declares and computes through the "modData.legacy" object.
typedef KxResult (*LegacyAddFunc)(XObject self, int32_t channel);
typedef KxResult (*LegacyReadFunc)(XObject self, XObject attrs, int32_t input, double *value);
typedef KxResult (*LegacyWriteFunc)(XObject self, XObject attrs, int32_t output, double value);
typedef KxResult (*LegacyCountFunc)(XObject self, int32_t index, int32_t *count);

// Record of what the item interface was given and answered. It serves as the user data of the
// callbacks, which lets the test inspect it after evaluation.
struct ItemSeen {
  int allocs = 0, evals = 0, frees = 0;
  int32_t count = -1;
  KxResult negative = 0;
  std::string evalType;  // the type of the evaluation object allocate got
  XObject wrapper = nullptr;  // the attributes evaluate got, kept past it
  KxResult name = 0, lookup = 0;
} gItem;

KxResult ItemAllocate(XObject, XObject data, XObject eval, XObject itemObject, void **user) {
  gItem.allocs++;
  // The type name is tested for null first, because a std::string must not be assigned from a null
  // pointer.
  gItem.evalType = eval && XObjectType(eval) ? XObjectType(eval) : "";
  CineItem *item = static_cast<CineItem *>(XObjectCastTrans(itemObject));
  // The first input and the first output each get index 0, which ItemEvaluate uses below. The -1
  // that follows is a refused channel, and its code is kept for the test.
  XCOM_METHOD(data, 3, LegacyAddFunc)(data, CineItemLookupChannel(item, "a"));
  XCOM_METHOD(data, 4, LegacyAddFunc)(data, CineItemLookupChannel(item, "b"));
  gItem.negative = XCOM_METHOD(data, 3, LegacyAddFunc)(data, -1);
  *user = &gItem;
  return 0;
}
uint32_t ItemFlags(XObject, XObject, int32_t) { return 0; }
// The user pointer is the one ItemAllocate stored. The result of the final write is returned, so a
// refused write becomes the result of the evaluation.
KxResult ItemEvaluate(XObject, XObject data, XObject attrs, void *user) {
  ItemSeen *seen = static_cast<ItemSeen *>(user);
  seen->evals++;
  double a = 0.0;
  XCOM_METHOD(data, 8, LegacyReadFunc)(data, attrs, 0, &a);
  XCOM_METHOD(data, 6, LegacyCountFunc)(data, 0, &seen->count);
  const char *name = nullptr;
  int32_t index = -1;
  seen->name = XCOM_METHOD(attrs, ATTR_SLOT_NAME, AttrNameFunc)(attrs, 0, &name);
  seen->lookup = XCOM_METHOD(attrs, ATTR_SLOT_LOOKUP, AttrLookupFunc)(attrs, "a", &index);
  // Takes one reference on the first evaluation only, so the wrapper outlives the evaluation and
  // the test has exactly one to release.
  if (!seen->wrapper)
    seen->wrapper = XObjectAddRef(attrs);
  return XCOM_METHOD(data, 15, LegacyWriteFunc)(data, attrs, 0, a + 100.0);
}
KxResult ItemFree(XObject, void *user) {
  static_cast<ItemSeen *>(user)->frees++;
  return 0;
}
XCOMMethod gItemTable[7];
// The object carries a pointer to the static gItem and its type is defined without a reference
// callback, so nothing is freed with it.
XObject MakeItemIfc(CineItem *, void *, const GUID *) {
  return XObjectAllocate("test.chanModItem", &gItem, GUIDLookup(IKX_CHANMODITEM_IID_TEXT));
}

TEST_F(PackageTest, AnItemInterfaceDeclaresThroughTheLegacyDataObject) {
  if (!XCOMObjectDefined("test.chanModItem")) {  // once per life of the object model
    gItemTable[3] = (XCOMMethod)ItemAllocate;
    gItemTable[4] = (XCOMMethod)ItemFlags;
    gItemTable[5] = (XCOMMethod)ItemEvaluate;
    gItemTable[6] = (XCOMMethod)ItemFree;
    ASSERT_EQ(Catch([] {
                XCOMDefineObject("test.chanModItem", nullptr);
                XCOMAddInterface("test.chanModItem", GUIDLookup(IKX_CHANMODITEM_IID_TEXT), gItemTable);
              }),
              0);
  }
  // Clears what an earlier run recorded, since gItem is shared by the whole program.
  gItem = ItemSeen();
  int32_t itemType = 0;
  ASSERT_EQ(Catch([&] {
              CinePackageDefine("cmItem");
              itemType = CineDefineType(0, CHANMOD_TYPE_MODIFY, "cmItem");
              CinePackageAddChannel("cmItem", CINE_CHANNEL("a", 0, "float"), CINE_CHANNEL("b", 0, "float"),
                                    CINE_CHANNEL_END);
              // Ties the interface to the item type: a query for this interface on a cmItem item
              // is answered by MakeItemIfc.
              CinePackageAddQueryFunc("cmItem", MakeItemIfc, nullptr, GUIDLookup(IKX_CHANMODITEM_IID_TEXT));
            }),
            0);
  SettleHost();
  CineItem *m = NewItem(itemType);
  Key(m, CineItemLookupChannel(m, "a"), 2.0);
  CineEval *e = At(0.0);
  // The keyed 2 plus the 100 added by ItemEvaluate.
  EXPECT_DOUBLE_EQ(CineEvalChannel(e, m, CineItemLookupChannel(m, "b")), 102.0);
  // The evaluation must be gone before the kept wrapper is questioned below, as those checks are
  // about a wrapper with no evaluation behind it.
  CineEvalDestroy(e);
  EXPECT_EQ(gItem.allocs, 1);
  EXPECT_EQ(gItem.evals, 1);
  EXPECT_EQ(gItem.count, 1);
  EXPECT_EQ(gItem.negative, (KxResult)0x80000003u);
  EXPECT_EQ(gItem.evalType, "mod.eval");
  // Names and lookups are the evaluation's own attributes' answers (which
  // name nothing); outside an evaluation the wrapper has none to ask.
  EXPECT_EQ(gItem.name, (KxResult)0x80000001u);
  EXPECT_EQ(gItem.lookup, (KxResult)0x80000001u);
  ASSERT_NE(gItem.wrapper, nullptr);
  const char *name = "x";
  int32_t index = 7;
  XObject w = gItem.wrapper;
  // The code differs from the one recorded during the evaluation, 0x80000000 against 0x80000001,
  // which tells a missing evaluation from a name that isn't found.
  EXPECT_EQ(XCOM_METHOD(w, ATTR_SLOT_NAME, AttrNameFunc)(w, 0, &name), (KxResult)0x80000000u);
  EXPECT_EQ(XCOM_METHOD(w, ATTR_SLOT_LOOKUP, AttrLookupFunc)(w, "a", &index), (KxResult)0x80000000u);
  EXPECT_EQ(XCOM_METHOD(w, ATTR_SLOT_HINTS, AttrHintsFunc)(w, 0), nullptr);
  // Gives back the reference taken in ItemEvaluate and clears the pointer, so that gItem doesn't
  // keep a stale object.
  XObjectRelease(w);
  gItem.wrapper = nullptr;
}

}  // namespace
