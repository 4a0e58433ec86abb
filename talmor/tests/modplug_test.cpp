// A modifier server of its own (not a callback-table definition): its
// server object scans (item, master channel) pairs, its node objects are
// allocated over the instance's evaluation object and evaluated when an
// output is read; a failing allocation is logged and skipped, a node that
// asks to be rebuilt is made again, and a node whose evaluate is not
// implemented passes its input through.  A server's GUID list makes
// changed types offering one of its interfaces re-check it, the record of
// a server the host removes goes with its instances, and a stand-alone
// evaluator over plug-in instances computes through nodes of its own.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include <brevik/attrib.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/plug.h>
#include <brevik/xcom.h>

#include "actiontest.h"
#include "dbcapture.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

#define PLUG_MODIFIER_IID "30AAAF24-9699-4737-8E3B-E264AA4B7A3E"
#define PLUG_NODE_IID "8D3BEC86-E10B-426A-8BA3-846250E25AF4"
#define PLUG_NODE1_IID "FA406E1C-5E6A-4574-A795-AA0F07DFAFB5"

// What the server is told to do and what it saw.
struct Plug {
  CineItem *fail = nullptr;  // allocation fails for this item
  int32_t stale = 0;         // the node test's answer
  int32_t notImpl = 0;       // evaluate answers 0x80000001
  int32_t older = 0;         // nodes offer only the older node interface (2: foreign nodes)
  int linkCounts = 0;        // the older interface's link count was asked
  int allocs = 0, frees = 0, evals = 0;
  std::string evalType;
} gPlug;

struct Scan {
  Cinema *scene;
  int32_t index, number;
};

struct Node {
  XObject attrs;
  int32_t in, out, number;
};

// A node made by the plug-in itself (not by the object model), offering
// only the older node interface; freed at its last release.
struct ForeignNode {
  XObjectPair pair;
  Node *node;
  int32_t refs;
};
XCOMMethod gForeign1Table[9];

void *Data(XObject self) {
  if (self->methods == gForeign1Table)
    return static_cast<ForeignNode *>(self->instance)->node;
  return XObjectCastTrans(self);
}

KxResult ScanReset(XObject self, XObject scene) {
  Scan *s = static_cast<Scan *>(Data(self));
  s->scene = static_cast<Cinema *>(XObjectCastTrans(scene));
  s->index = 0;
  s->number = kVX;
  return s->scene ? 0 : (KxResult)0x80000003u;
}

// Every item of the test type, with the master channels kVX and kVY.
XObject ScanNext(XObject self, int32_t *number) {
  Scan *s = static_cast<Scan *>(Data(self));
  int32_t type = CineLookupType("actp");
  if (!s->scene || s->index >= CineItemCount(s->scene, type))
    return nullptr;
  CineItem *item = CineItemByIndex(s->scene, type, s->index);
  *number = s->number;
  if (++s->number > kVY) {
    s->number = kVX;
    s->index++;
  }
  return CineItemAsXObject(item);
}

// Reads kF0, writes the master channel.
KxResult ScanAllocate(XObject, XObject itemObject, int32_t number, XObject eval, XObject *node) {
  CineItem *item = static_cast<CineItem *>(XObjectCastTrans(itemObject));
  if (item == gPlug.fail)
    return (KxResult)0x80000123u;
  gPlug.allocs++;
  gPlug.evalType = XObjectType(eval);
  Node *n = static_cast<Node *>(StdAlloc(sizeof(Node)));
  n->number = number;
  auto add = XCOM_METHOD(eval, EVALUATION_SLOT_ADDCHANNEL, EvalAddChannelFunc);
  if (add(eval, itemObject, kF0, CINE_MODCHAN_INPUT, &n->in) != 0 ||
      add(eval, itemObject, number, CINE_MODCHAN_OUTPUT, &n->out) != 0) {
    FreeHeap(n, sizeof(Node));
    return (KxResult)0x80000003u;
  }
  n->attrs = XObjectQuery(eval, GUIDLookup(ATTRIBUTES_IID_TEXT));
  if (gPlug.older == 2) {
    ForeignNode *f = new ForeignNode{{gForeign1Table, nullptr}, n, 1};
    f->pair.instance = f;
    *node = &f->pair;
    return 0;
  }
  *node = gPlug.older ? XObjectAllocate("test.plugnode1", n, GUIDLookup(PLUG_NODE1_IID))
                      : XObjectAllocate("test.plugnode", n, GUIDLookup(PLUG_NODE_IID));
  return 0;
}

// The master channel's number times the input.
KxResult NodeEvaluate(XObject self) {
  Node *n = static_cast<Node *>(Data(self));
  gPlug.evals++;
  if (gPlug.notImpl)
    return (KxResult)0x80000001u;
  double v = 0.0;
  KxResult r = XCOM_METHOD(n->attrs, ATTR_SLOT_GETFLT, AttrGetFltFunc)(n->attrs, n->in, &v);
  if (r != 0)
    return r;
  return XCOM_METHOD(n->attrs, ATTR_SLOT_SETFLT, AttrSetFltFunc)(n->attrs, n->out, v * n->number);
}
int32_t NodeTest(XObject, XObject, int32_t) { return gPlug.stale; }
KxResult NodeNotImpl(XObject) { return (KxResult)0x80000001u; }
int32_t NodeLinkCount(XObject) { return 0; }
int32_t Node1LinkCount(XObject) {
  gPlug.linkCounts++;
  return 0;
}
KxResult NodeFreeData(XObject, void *) { return 0; }

void NodeRef(void *data, int32_t first) {
  if (first || !data)
    return;
  Node *n = static_cast<Node *>(data);
  gPlug.frees++;
  XObjectRelease(n->attrs);
  FreeHeap(n, sizeof(Node));
}
int32_t ForeignAddRef(XObject self) { return ++static_cast<ForeignNode *>(self->instance)->refs; }
int32_t ForeignRelease(XObject self) {
  ForeignNode *f = static_cast<ForeignNode *>(self->instance);
  int32_t left = --f->refs;
  if (left == 0) {
    NodeRef(f->node, 0);
    delete f;
  }
  return left;
}
KxResult ForeignQuery(XObject self, const GUID *iid, XObject *out) {
  *out = nullptr;
  if (GUIDCompare(iid, GUIDLookup(PLUG_NODE1_IID)) != 0)
    return (KxResult)0x80000004u;
  ForeignAddRef(self);
  *out = self;
  return 0;
}

void ScanRef(void *data, int32_t first) {
  if (!first && data)
    FreeHeap(data, sizeof(Scan));
}

XObject ScanFactory(void *, Server *) {
  Scan *s = static_cast<Scan *>(StdAlloc(sizeof(Scan)));
  s->scene = nullptr;
  return XObjectAllocate("test.plugscan", s, GUIDLookup(PLUG_MODIFIER_IID));
}

XCOMMethod gScanTable[6];
XCOMMethod gNodeTable[10];
XCOMMethod gNode1Table[9];

class ModPlugTest : public ActionTest {
 protected:
  void SetUp() override {
    ActionTest::SetUp();
    gPlug = Plug();
    if (!XCOMObjectDefined("test.plugscan")) {  // once per life of the object model
      gScanTable[3] = (XCOMMethod)ScanReset;
      gScanTable[4] = (XCOMMethod)ScanNext;
      gScanTable[5] = (XCOMMethod)ScanAllocate;
      gNodeTable[3] = (XCOMMethod)NodeEvaluate;
      gNodeTable[4] = (XCOMMethod)NodeTest;
      for (int s = 5; s <= 8; s++)
        gNodeTable[s] = (XCOMMethod)NodeNotImpl;
      gNodeTable[7] = (XCOMMethod)NodeLinkCount;
      gNodeTable[9] = (XCOMMethod)NodeFreeData;
      // The older layout: no notify, the later slots one lower.
      gNode1Table[3] = (XCOMMethod)NodeEvaluate;
      gNode1Table[4] = (XCOMMethod)NodeTest;
      gNode1Table[5] = (XCOMMethod)NodeNotImpl;
      gNode1Table[6] = (XCOMMethod)Node1LinkCount;
      gNode1Table[7] = (XCOMMethod)NodeNotImpl;
      gNode1Table[8] = (XCOMMethod)NodeFreeData;
      for (int s = 3; s <= 8; s++)
        gForeign1Table[s] = gNode1Table[s];
      gForeign1Table[XCOM_SLOT_QUERY] = (XCOMMethod)ForeignQuery;
      gForeign1Table[XCOM_SLOT_ADDREF] = (XCOMMethod)ForeignAddRef;
      gForeign1Table[XCOM_SLOT_RELEASE] = (XCOMMethod)ForeignRelease;
      ASSERT_EQ(Catch([] {
                  XCOMDefineObject("test.plugscan", ScanRef);
                  XCOMAddInterface("test.plugscan", GUIDLookup(PLUG_MODIFIER_IID), gScanTable);
                  XCOMDefineObject("test.plugnode", NodeRef);
                  XCOMAddInterface("test.plugnode", GUIDLookup(PLUG_NODE_IID), gNodeTable);
                  XCOMDefineObject("test.plugnode1", NodeRef);
                  XCOMAddInterface("test.plugnode1", GUIDLookup(PLUG_NODE1_IID), gNode1Table);
                }),
                0);
    }
    if (!HostLookupServer("evalModifier", "plugtest", 0)) {
      Server *server = HostAddBuiltIn("evalModifier", "plugtest", ScanFactory, nullptr);
      ASSERT_NE(server, nullptr);
      HostAddTag(server, "modifier.typeList", "actp");
    }
    Raw(Edit(), kF0, 2.0);
    Raw(Edit(), kVX, 1.0);
    Raw(Edit(), kVY, 1.0);
  }
  // kVX and kVY of an item at time 0.
  std::pair<double, double> Read(CineItem *on) {
    CineEval *e = EditAt(0.0);
    std::pair<double, double> v{CineEvalChannel(e, on, kVX), CineEvalChannel(e, on, kVY)};
    CineEvalDestroy(e);
    return v;
  }
  // The outputs computed through older nodes, and the nodes let go of.
  void ReadThroughOlderNodes() {
    EXPECT_EQ(Read(item), std::make_pair(2.0 * (double)kVX, 2.0 * (double)kVY));
    EXPECT_EQ(gPlug.evals, 2);
    EXPECT_EQ(gPlug.linkCounts, 2);  // the ordering asked slot 6 of the older layout
    gPlug.stale = 1;
    NewItem();
    Read(item);
    EXPECT_EQ(gPlug.frees, 2);  // the translators let go of the nodes they presented
  }
  std::set<std::string> Names(const std::string &prefix = "plugtest:") {
    std::set<std::string> names;
    for (CineMod *m = CinemaFirstModifier(scene); m; m = CineModNext(m))
      if (std::string(CineModName(m)).rfind(prefix, 0) == 0)
        names.insert(CineModName(m));
    return names;
  }
};

TEST_F(ModPlugTest, EveryScannedPairGetsAnInstanceThatRunsWhenRead) {
  CineItem *failing = NewItem();
  gPlug.fail = failing;
  Raw(Edit(), kF0, 2.0, failing);
  Raw(Edit(), kVX, 1.0, failing);
  DbCapture capture(1);
  EXPECT_EQ(Read(item), std::make_pair(2.0 * (double)kVX, 2.0 * (double)kVY));
  EXPECT_EQ(gPlug.evals, 2);
  EXPECT_EQ(gPlug.evalType, "mod.eval");
  std::string ident = CineItemIdentString(item);
  EXPECT_EQ(Names(), (std::set<std::string>{"plugtest:" + ident + ":" + std::to_string(kVX),
                                            "plugtest:" + ident + ":" + std::to_string(kVY)}));
  // The failing item is logged once per pair and keeps its own values.
  std::string line = std::string("failed to create modifier: plugtest for ") + CineItemUniqueName(failing);
  EXPECT_NE(capture.text().find(line), std::string::npos) << capture.text();
  EXPECT_EQ(Read(failing).first, 1.0);
  // A second read at the same time runs nothing.
  EXPECT_EQ(Read(item), std::make_pair(2.0 * (double)kVX, 2.0 * (double)kVY));
  EXPECT_EQ(gPlug.evals, 2);
}

TEST_F(ModPlugTest, AStaleNodeIsBuiltAgainAndANotImplementedEvaluatePassesThrough) {
  EXPECT_EQ(Read(item), std::make_pair(2.0 * (double)kVX, 2.0 * (double)kVY));
  EXPECT_EQ(gPlug.allocs, 2);
  // A changed type of the server's list has the scan checked: nodes still
  // good are kept.
  NewItem();
  Read(item);
  EXPECT_EQ(gPlug.allocs, 4);  // only the new item's pairs
  EXPECT_EQ(gPlug.frees, 0);
  gPlug.stale = 1;
  gPlug.notImpl = 1;
  NewItem();
  EXPECT_EQ(Read(item), std::make_pair(1.0, 1.0));  // each output keeps the value before it
  EXPECT_EQ(gPlug.frees, 4);                        // every old node was rebuilt
  EXPECT_EQ(gPlug.allocs, 4 + 6);
}

TEST_F(ModPlugTest, NodesOfferingOnlyTheOlderInterfaceAreTranslated) {
  gPlug.older = 1;
  ReadThroughOlderNodes();
}

// Nodes the plug-in makes itself get the object model's translator.
TEST_F(ModPlugTest, ForeignNodesOfferingOnlyTheOlderInterfaceAreTranslated) {
  gPlug.older = 2;
  ReadThroughOlderNodes();
}

// Definitions counting their still-valid checks and allocations.
#define GUIDTEST_IID "5D1E0C7A-3B2F-4E51-9A66-1C2B3D4E5F60"
struct Counts {
  int checks = 0, allocs = 0;
};
int32_t OffersGuidIfc(void *, const GUID *iid) { return GUIDCompare(iid, GUIDLookup(GUIDTEST_IID)) == 0; }
void *CountAlloc(void *data, CineModEvalObj *, CineItem *, XObject) {
  static_cast<Counts *>(data)->allocs++;
  return data;
}
int32_t CountCheck(void *data, void *, CineItem *, void *) {
  static_cast<Counts *>(data)->checks++;
  return 1;
}
const CineMod2Callbacks kCounting = {nullptr, CountAlloc, nullptr, CountCheck, nullptr, nullptr,
                                     nullptr, nullptr,    nullptr, nullptr,    nullptr, nullptr};

TEST_F(ModPlugTest, TheGuidListAndTheFirstValidFlagDecideWhatIsScanned) {
  int32_t offering = DefineType("gdtp");
  ASSERT_EQ(Catch([] { CinePackageAttachFunc("gdtp", nullptr, OffersGuidIfc); }), 0);
  ASSERT_TRUE(CineTypeSupportIfc(offering, GUIDLookup(GUIDTEST_IID)));
  static Counts guided, plain, idle;
  guided = plain = idle = Counts();
  ASSERT_EQ(Catch([] {
              CineMod2Define("guided", "actp", nullptr, &kCounting, &guided, 0);
              CineMod2DefineGUIDs("guided", GUIDTEST_IID);
              CineMod2Define("plain", "actp", nullptr, &kCounting, &plain, 0);
              CineMod2Define("idle", "gdtp", nullptr, &kCounting, &idle, 0);
            }),
            0);
  Read(item);
  EXPECT_EQ(guided.allocs, 1);
  EXPECT_EQ(plain.allocs, 1);
  EXPECT_EQ(idle.allocs, 0);
  // A new item of a type only the GUID list names re-checks that server
  // alone; the server that started valid (no item of its type) still gets
  // its instance.
  CineItem *other = nullptr;
  ASSERT_EQ(InBlock([&] { other = CineItemCreate(scene, offering); }), 0);
  ASSERT_NE(other, nullptr);
  Read(item);
  EXPECT_EQ(guided.checks, 1);
  EXPECT_EQ(plain.checks, 0);
  EXPECT_EQ(idle.allocs, 1);
  EXPECT_EQ(guided.allocs + plain.allocs, 2);
}

TEST_F(ModPlugTest, TheRecordOfARemovedServerGoesWithItsInstances) {
  Server *temp = HostAddBuiltIn("evalModifier", "plugtemp", ScanFactory, nullptr);
  ASSERT_NE(temp, nullptr);
  HostAddTag(temp, "modifier.typeList", "actp");
  EXPECT_EQ(Read(item), std::make_pair(2.0 * (double)kVX, 2.0 * (double)kVY));
  EXPECT_EQ(Names("plugtemp:").size(), 2u);
  EXPECT_EQ(gPlug.allocs, 4);
  ASSERT_NE(ServerRemove(temp), nullptr);
  EXPECT_EQ(HostLookupServer("evalModifier", "plugtemp", 0), nullptr);
  EXPECT_EQ(Read(item), std::make_pair(2.0 * (double)kVX, 2.0 * (double)kVY));
  EXPECT_TRUE(Names("plugtemp:").empty());
  EXPECT_EQ(Names().size(), 2u);
  EXPECT_EQ(gPlug.frees, 2);  // only the removed server's nodes
}

TEST_F(ModPlugTest, AnEvaluatorOverPluginInstancesComputesThroughItsOwnNodes) {
  Read(item);
  int allocs = gPlug.allocs;
  Evaluator *ev = nullptr;
  int32_t in = -1, out = -1;
  ASSERT_EQ(Catch([&] {
              ev = EvaluatorCreate(scene);
              in = EvaluatorAddChannel(ev, item, kF0, EVALUATOR_INPUT);
              out = EvaluatorAddChannel(ev, item, kVY, EVALUATOR_OUTPUT);
            }),
            0);
  CineEval *e = EditAt(0.0);
  ASSERT_EQ(EvaluatorInit(ev, e, nullptr), 0);
  EXPECT_EQ(gPlug.allocs, allocs + 1);  // the step's node: only kVY's instance runs
  EXPECT_EQ(gPlug.evalType, "mod.etor");
  for (double v : {3.0, -0.5}) {
    double got = 0.0;
    ASSERT_EQ(Catch([&] {
                EvaluatorSetInput(ev, in, &v);
                got = EvaluatorGetOutput(ev, out);
              }),
              0);
    EXPECT_EQ(got, v * (double)kVY);
  }
  EXPECT_EQ(Read(item).second, 2.0 * (double)kVY);  // the scene's own value is untouched
  EvaluatorDestroy(ev);
  CineEvalDestroy(e);
  EXPECT_EQ(gPlug.frees, 1);
}

}  // namespace
