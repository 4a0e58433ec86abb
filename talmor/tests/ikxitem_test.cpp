// The scene interface unit: its counted start-up, the scene graph
// interfaces and the scene services, driven from a plug-in module written
// in C (tests/modules/ikxplugin.c) and checked against the flat API.
#include <string.h>

#include <string>

#include <brevik/guid.h>
#include <brevik/hygraph.h>
#include <brevik/matrix4.h>
#include <talmor/ikxitem.h>

#include "ikxplugin.h"
#include "loctest.h"
#include "pyoracle.h"

namespace {

const KxResult kFailed = (KxResult)0x80000000u, kNotImpl = (KxResult)0x80000001u,
               kBadArg = (KxResult)0x80000003u, kRange = (KxResult)0x80000015u,
               kNotFound = (KxResult)0x80000017u, kNotMade = (KxResult)0x8000001Cu;

class IKxTest : public LocatorTest {
 protected:
  void SetUp() override {
    // The interfaces join the scene and item types before the fixture's
    // scene is made (no interface is added to a type with live objects).
    ASSERT_EQ(Catch([] { ASSERT_EQ(IKxItemStartup(), 1); }), 0);
    LocatorTest::SetUp();
  }
  void TearDown() override {
    for (XObject o : held_)
      XObjectRelease(o);
    held_.clear();
    IKxItemShutdown();
    LocatorTest::TearDown();
  }
  // An object released by TearDown.
  XObject Hold(XObject o) {
    if (o)
      held_.push_back(o);
    return o;
  }
  XObject ItemObject(CineItem *item) { return Hold(CineItemToExport(item)); }
  // A graph object over the scene's graph of that name, as the scene
  // interface hands it out: the graph itself is the object's data.
  XObject GraphObject(const char *name) {
    CinemaGraph *g = CinemaGraphLookup(scene, name);
    EXPECT_NE(g, nullptr) << name;
    bool items = (CinemaGraphType(g) & CINE_GRAPH_ITEMS) != 0;
    return Hold(XObjectAllocate(items ? "scene.itemgraph" : "scene.changraph", g,
                                GUIDLookup(items ? IKXITEMGRAPH_IID_TEXT
                                                 : IKXCHANNELGRAPH_IID_TEXT)));
  }
  XObject Service(const char *iid) { return Hold(IkxPlugService(iid)); }

 private:
  std::vector<XObject> held_;
};

TEST_F(IKxTest, StartingTwiceRegistersOnceAndEveryInterfaceIsFound) {
  EXPECT_EQ(IKxItemStartup(), 1);  // counted: adds nothing again
  IKxItemShutdown();
  // Mixed-case identifiers and their aliases name one interface.
  struct Case {
    const char *alias, *text;
  } cases[] = {{"scenegraph", IKXSCENEGRAPH_IID_TEXT},
               {"itemgraph", IKXITEMGRAPH_IID_TEXT},
               {"channelgraph", IKXCHANNELGRAPH_IID_TEXT},
               {"scriptquery", IKXSCRIPTQUERY_IID_TEXT}};
  for (const Case &c : cases) {
    std::string upper = c.text;
    for (char &ch : upper)
      ch = (char)toupper((unsigned char)ch);
    EXPECT_NE(GUIDLookup(c.alias), nullptr) << c.alias;
    EXPECT_EQ(GUIDLookup(c.alias), GUIDLookup(upper.c_str())) << c.alias;
  }
  // Both services answer on the global object, each once.
  for (const char *iid : {IKXSCENESERVICE3_IID_TEXT, IKXSCENESERVICE2_IID_TEXT}) {
    XObject s = Service(iid);
    ASSERT_NE(s, nullptr) << iid;
    EXPECT_EQ(IkxPlugNoArgs(s, 3), kNotImpl);
  }
  XObject s2 = Service(IKXSCENESERVICE2_IID_TEXT);
  EXPECT_EQ(IkxPlugNoArgs(s2, IKXSVC2_SLOT_RESERVED2), kNotImpl);
  EXPECT_EQ(IkxPlugNoArgs(s2, IKXSVC2_SLOT_RESERVED29), 0);
  // A script query object answers "not implemented" to all four methods.
  XObject sq = XObjectAllocate("sceneservice3.sq", calloc(1, 4), GUIDLookup("scriptquery"));
  ASSERT_NE(sq, nullptr);
  for (int32_t slot = 3; slot < 7; slot++)
    EXPECT_EQ(IkxPlugNoArgs(sq, slot), kNotImpl) << slot;
  XObjectRelease(sq);
}

TEST_F(IKxTest, ItemGraphLinksFromCAreTheGraphsOwn) {
  CineItem *a = Make(ILOC_TYPE_LOCATOR), *b = Make(ILOC_TYPE_LOCATOR), *c = Make(ILOC_TYPE_LOCATOR);
  XObject oa = ItemObject(a), ob = ItemObject(b), oc = ItemObject(c);
  XObject g = GraphObject("deformers");
  HyGraph *hg = CinemaGraphHyGraph(CinemaGraphLookup(scene, "deformers"));
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(InBlock([&] {
              EXPECT_EQ(IkxPlugItemLink(g, oa, ob), 0);
              EXPECT_EQ(IkxPlugItemLink(g, oa, oc), 0);
              EXPECT_EQ(IkxPlugItemSetLink(g, oa, 0, oc, -1), 0);  // c moves first
            }),
            0);
  ASSERT_EQ(HyGraphFwdCount(hg, a), 2);
  EXPECT_EQ(HyGraphFwdByIndex(hg, a, 0), c);
  int32_t n = -1;
  EXPECT_EQ(IkxPlugItemCount(g, oa, 1, &n), 0);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(IkxPlugItemCount(g, ob, 0, &n), 0);
  EXPECT_EQ(n, 1);
  for (int32_t i = 0; i < 2; i++) {
    XObject other = nullptr;
    EXPECT_EQ(IkxPlugItemByIndex(g, oa, 1, i, &other), 0);
    EXPECT_EQ(XObjectCastTrans(other), HyGraphFwdByIndex(hg, a, i)) << i;
    XObjectRelease(other);
  }
  XObject other = nullptr;
  EXPECT_EQ(IkxPlugItemByIndex(g, ob, 0, 0, &other), 0);
  EXPECT_EQ(XObjectCastTrans(other), a);
  XObjectRelease(other);
  other = oa;  // cleared on failure
  EXPECT_EQ(IkxPlugItemByIndex(g, oa, 1, 2, &other), kNotFound);
  EXPECT_EQ(other, nullptr);
  // A scene object where an item belongs is a bad argument.
  XObject so = Hold(CinemaToExport(scene));
  EXPECT_EQ(IkxPlugItemLink(g, so, ob), kBadArg);
  EXPECT_EQ(InBlock([&] { EXPECT_EQ(IkxPlugItemUnlink(g, oa, ob), 0); }), 0);
  EXPECT_EQ(HyGraphFwdCount(hg, a), 1);
  EXPECT_EQ(IkxPlugItemUnlink(g, oa, ob), 1) << "no longer linked";
  // Links are undoable like any other.
  EXPECT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(HyGraphFwdCount(hg, a), 2);
}

TEST_F(IKxTest, ChannelGraphLinksCarryTheirChannels) {
  CineItem *a = Make(ILOC_TYPE_LOCATOR), *b = Make(ILOC_TYPE_LOCATOR);
  XObject oa = ItemObject(a), ob = ItemObject(b);
  XObject g = GraphObject("chanLinks");
  HyGraph *hg = CinemaGraphHyGraph(CinemaGraphLookup(scene, "chanLinks"));
  EXPECT_EQ(XObjectType(g), std::string("scene.changraph"));
  EXPECT_EQ(InBlock([&] { EXPECT_EQ(IkxPlugChanLink(g, oa, 4, ob, 7), 0); }), 0);
  CineChanKey ka = {a, 4, 0}, kb = {b, 7, 0}, kOther = {a, 5, 0};
  EXPECT_EQ(HyGraphFwdCount(hg, &ka), 1);
  EXPECT_EQ(HyGraphRevCount(hg, &kb), 1);
  EXPECT_EQ(HyGraphFwdCount(hg, &kOther), 0) << "another channel of the item";
  int32_t n = -1, ch = -1;
  EXPECT_EQ(IkxPlugChanCount(g, ob, 7, 0, &n), 0);
  EXPECT_EQ(n, 1);
  XObject other = nullptr;
  EXPECT_EQ(IkxPlugChanByIndex(g, oa, 4, 1, 0, &other, &ch), 0);
  EXPECT_EQ(XObjectCastTrans(other), b);
  EXPECT_EQ(ch, 7);
  XObjectRelease(other);
  EXPECT_EQ(IkxPlugChanByIndex(g, ob, 7, 0, 0, &other, &ch), 0);
  EXPECT_EQ(XObjectCastTrans(other), a);
  EXPECT_EQ(ch, 4);
  XObjectRelease(other);
  other = oa;
  EXPECT_EQ(IkxPlugChanByIndex(g, oa, 4, 1, 1, &other, &ch), kNotFound);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(InBlock([&] { EXPECT_EQ(IkxPlugChanUnlink(g, oa, 4, ob, 7), 0); }), 0);
  EXPECT_EQ(HyGraphFwdCount(hg, &ka), 0);
  // Outside an undo block the edit fails in the graph, not through the plug-in.
  EXPECT_NE(IkxPlugChanLink(g, oa, 4, ob, 7), 0);
  EXPECT_EQ(HyGraphFwdCount(hg, &ka), 0);
}

TEST_F(IKxTest, SceneGraphReadsAgreeWithTheFlatApi) {
  CineItem *a = Make(ILOC_TYPE_LOCATOR), *b = Make(ILOC_TYPE_LOCATOR);
  XObject g = GraphObject("deformers");
  CinemaGraph *graph = CinemaGraphLookup(scene, "deformers");
  const char *name = nullptr;
  EXPECT_EQ(IkxPlugGraphName(g, &name), 0);
  EXPECT_EQ(name, CinemaGraphName(graph)) << "the graph's own text";
  XObject so = nullptr;
  EXPECT_EQ(IkxPlugGraphScene(g, &so), 0);
  EXPECT_EQ(XObjectCastTrans(so), scene);
  XObjectRelease(so);
  int32_t n = -1;
  EXPECT_EQ(IkxPlugGraphRootCount(g, &n), 0);
  EXPECT_EQ(n, CinemaGraphRootCount(graph));
  ASSERT_GE(n, 2);
  void *walked[64] = {};
  EXPECT_EQ(IkxPlugGraphWalkRoots(g, walked, 64), n);
  for (int32_t i = 0; i < n && i < 64; i++) {
    XObject item = nullptr;
    EXPECT_EQ(IkxPlugGraphRootByIndex(g, i, &item), 0);
    EXPECT_EQ(item, walked[i]) << i;
    EXPECT_EQ(XObjectCastTrans(item), CinemaGraphRootByIndex(graph, i)) << i;
    XObjectRelease(item);
  }
  XObject item = ItemObject(a);
  EXPECT_EQ(IkxPlugGraphRootByIndex(g, n, &item), kRange);
  EXPECT_EQ(item, nullptr);
  // The explicit root order, set and cleared through slots 9 and 10.
  XObject sg = Hold(XObjectQuery(g, GUIDLookup(IKXSCENEGRAPH_IID_TEXT)));
  ASSERT_NE(sg, nullptr);
  XObject ob = ItemObject(b);
  EXPECT_EQ(InBlock([&] {
              EXPECT_EQ(XCOM_METHOD(sg, IKXSCENEGRAPH_SLOT_ROOTSETPOS,
                                    IKxSceneGraphRootSetPosFunc)(sg, ob, 0),
                        0);
            }),
            0);
  EXPECT_EQ(CinemaGraphRootByIndex(graph, 0), b);
  EXPECT_EQ(InBlock([&] {
              EXPECT_EQ(XCOM_METHOD(sg, IKXSCENEGRAPH_SLOT_ROOTREMOVE,
                                    IKxSceneGraphRootRemoveFunc)(sg, ob),
                        0);
            }),
            0);
  EXPECT_EQ(CinemaGraphRootCount(graph), n);
}

TEST_F(IKxTest, ServiceTypeSlotsAndTheirErrors) {
  XObject s3 = Service(IKXSCENESERVICE3_IID_TEXT), s2 = Service(IKXSCENESERVICE2_IID_TEXT);
  ASSERT_TRUE(s3 && s2);
  // Service 2 offers service 3's type slots one slot later.
  struct Svc {
    XObject s;
    int32_t count, byName, name;
  } svcs[] = {{s3, IKXSVC3_SLOT_TYPECOUNT, IKXSVC3_SLOT_TYPEBYNAME, IKXSVC3_SLOT_TYPENAME},
              {s2, IKXSVC2_SLOT_TYPECOUNT, IKXSVC2_SLOT_TYPEBYNAME, IKXSVC2_SLOT_TYPENAME}};
  for (const Svc &v : svcs) {
    EXPECT_EQ(IkxPlugTypeCount(v.s, v.count), CineTypeCount());
    int32_t code = 0;
    EXPECT_EQ(IkxPlugTypeByName(v.s, v.byName, "locator", &code), 0);
    EXPECT_EQ(code, ILOC_TYPE_LOCATOR);
    const char *name = nullptr;
    EXPECT_EQ(IkxPlugTypeName(v.s, v.name, code, &name), 0);
    EXPECT_EQ(name, CineTypeName(code)) << "the scene core's own text";
    EXPECT_EQ(IkxPlugTypeByName(v.s, v.byName, "noSuchType", &code), kNotFound);
    EXPECT_EQ(IkxPlugTypeByName(v.s, v.byName, nullptr, &code), kBadArg);
  }
}

// The world matrix is the product of the stored world scale, rotation and
// position matrices (row vectors), numpy's product being the oracle.
const char *const kWorldOracle = R"(
import sys
import numpy as np
v = [float(x) for x in sys.stdin.read().split()]
scl, rot, pos = (np.array(v[i:i + 16]).reshape(4, 4) for i in (0, 16, 32))
for e in (scl @ rot @ pos).flatten():
    print(repr(float(e)))
)";

// The remaining service-3 slots, called through their typed prototypes:
// pointers and texts are the flat API's own.
TEST_F(IKxTest, ServiceThreeSlotsWrapTheFlatApi) {
  XObject s = Service(IKXSCENESERVICE3_IID_TEXT);
  XObject so = nullptr;
  EXPECT_EQ(XCOM_METHOD(s, IKXSVC3_SLOT_ROOT, IKxSvcSceneOutFunc)(s, &so), 0);
  EXPECT_EQ(XObjectCastTrans(so), CinemaRoot());
  XObjectRelease(so);
  int32_t code = -1, n = -1;
  EXPECT_EQ(XCOM_METHOD(s, IKXSVC3_SLOT_TYPEBYINDEX, IKxSvcTypeByIndexFunc)(s, 0, &code), 0);
  EXPECT_EQ(code, CineTypeByIndex(0));
  EXPECT_EQ(XCOM_METHOD(s, IKXSVC3_SLOT_TYPEBYINDEX, IKxSvcTypeByIndexFunc)(s, 1 << 20, &code),
            kNotFound);
  EXPECT_EQ(XCOM_METHOD(s, IKXSVC3_SLOT_TYPETEST, IKxSvcTypeTestFunc)(s, ILOC_TYPE_CAMERA,
                                                                       XFRM_TYPE_CORE),
            0);
  EXPECT_EQ(XCOM_METHOD(s, IKXSVC3_SLOT_TYPETEST, IKxSvcTypeTestFunc)(s, XFRM_TYPE_CORE,
                                                                       ILOC_TYPE_CAMERA),
            1);
  EXPECT_EQ(XCOM_METHOD(s, IKXSVC3_SLOT_SUPERTYPE, IKxSvcSuperTypeFunc)(s, ILOC_TYPE_CAMERA, &code),
            0);
  EXPECT_EQ(code, CineLookupSuper(ILOC_TYPE_CAMERA));
  const TextHint *hints = nullptr;
  EXPECT_EQ(XCOM_METHOD(s, IKXSVC3_SLOT_VECTORHINTS, IKxSvcVectorHintsFunc)(s, &hints), 0);
  EXPECT_EQ(hints, CineChannelVectorTextHints());
  EXPECT_EQ(XCOM_METHOD(s, IKXSVC3_SLOT_SUBTYPECOUNT, IKxSvcSubTypeCountFunc)(s, XFRM_TYPE_CORE, &n),
            0);
  EXPECT_EQ(n, CineSubTypeCount(XFRM_TYPE_CORE));
  const char *text = "x";
  EXPECT_EQ(XCOM_METHOD(s, IKXSVC3_SLOT_SUBTYPENAME, IKxSvcSubTypeNameFunc)(s, XFRM_TYPE_CORE, n,
                                                                             &text),
            kNotFound);
  EXPECT_EQ(XCOM_METHOD(s, IKXSVC3_SLOT_TYPETAG, IKxSvcTypeTagFunc)(s, ILOC_TYPE_LOCATOR,
                                                                     "noSuchTag", &text),
            kNotFound);
  // Scenes made and destroyed, and references made, through the service.
  XObject made = nullptr;
  EXPECT_EQ(InBlock([&] {
              EXPECT_EQ(XCOM_METHOD(s, IKXSVC3_SLOT_CREATESCENE, IKxSvcSceneOutFunc)(s, &made), 0);
            }),
            0);
  ASSERT_NE(made, nullptr);
  Cinema *sub = (Cinema *)XObjectCastTrans(made);
  XObject main = Hold(CinemaToExport(scene));
  EXPECT_EQ(InBlock([&] {
              EXPECT_EQ(XCOM_METHOD(s, IKXSVC3_SLOT_CREATEREF, IKxSvcCreateRefFunc)(s, main, made,
                                                                                   0),
                        0);
            }),
            0);
  EXPECT_EQ(CineXRefCount(scene, sub), 1);
  // Raw loads: only mode 0, and a file name is needed.
  XObject loaded = main;
  EXPECT_EQ(XCOM_METHOD(s, IKXSVC3_SLOT_RAWLOAD, IKxSvcRawLoadFunc)(s, 1, "x.lxo", nullptr,
                                                                     &loaded),
            kNotImpl);
  EXPECT_EQ(loaded, nullptr);
  EXPECT_EQ(XCOM_METHOD(s, IKXSVC3_SLOT_RAWLOAD, IKxSvcRawLoadFunc)(s, 0, nullptr, nullptr,
                                                                     &loaded),
            kBadArg);
  EXPECT_EQ(XCOM_METHOD(s, IKXSVC3_SLOT_RAWLOAD, IKxSvcRawLoadFunc)(s, 0, "/no/such/file.lxo",
                                                                     nullptr, &loaded),
            kNotFound);
  EXPECT_EQ(loaded, nullptr);
  XObjectRelease(made);
  // Instances are not built yet: the scene side answers "none".
  XObject item = ItemObject(Make(ILOC_TYPE_LOCATOR)), out = item;
  EXPECT_EQ(XCOM_METHOD(s, IKXSVC3_SLOT_INSTSOURCE, IKxSvcItemOutFunc)(s, item, &out), kNotFound);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(XCOM_METHOD(s, IKXSVC3_SLOT_MESHINSTCOUNT, IKxSvcMeshInstCountFunc)(s, item), 0);
  // Collections: spawned, gathered and closed; a null one fails.
  XObject coll = nullptr;
  EXPECT_EQ(XCOM_METHOD(s, IKXSVC3_SLOT_SPAWNCOLL, IKxSvcSpawnCollectionFunc)(s, &coll), 0);
  ASSERT_NE(coll, nullptr);
  Hold(coll);
  EXPECT_EQ(XCOM_METHOD(s, IKXSVC3_SLOT_CLOSECOLL, IKxSvcCloseCollectionFunc)(s, coll, 3), 0);
  EXPECT_EQ(XCOM_METHOD(s, IKXSVC3_SLOT_COLLECTGRAPH, IKxSvcCollectGraphFunc)(s, nullptr, -1,
                                                                             "parent", 1),
            kFailed);
  const GUID *locIID = GUIDLookup(IKXITEMGRAPH_IID_TEXT);
  EXPECT_EQ(XCOM_METHOD(s, IKXSVC3_SLOT_TYPESUPPORTS, IKxSvcTypeSupportsFunc)(s, ILOC_TYPE_LOCATOR,
                                                                             locIID),
            CineTypeSupportIfc(ILOC_TYPE_LOCATOR, locIID) ? 0 : 1);
}

TEST_F(IKxTest, WorldTransformAtATimeIsTheEvaluatedWorldMatrix) {
  XObject s2 = Service(IKXSCENESERVICE2_IID_TEXT);
  CineItem *loc = Make(ILOC_TYPE_LOCATOR);
  XObject ol = ItemObject(loc);
  const double c = 0.6, sn = 0.8;
  const Matrix4 scl = {{{2, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 2, 0}, {0, 0, 0, 1}}};
  const Matrix4 rot = {{{c, sn, 0, 0}, {-sn, c, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
  const Matrix4 pos = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {1, 2, 3, 1}}};
  CineAction *sceneAction = CineActionGetDefault(scene, CINE_ACTION_SCENE);
  SetMatrix(sceneAction, loc, XFRM_CHAN_WSCL, scl);
  SetMatrix(sceneAction, loc, XFRM_CHAN_WROT, rot);
  SetMatrix(sceneAction, loc, XFRM_CHAN_WPOS, pos);
  std::string input;
  for (const Matrix4 *m : {&scl, &rot, &pos})
    AppendNumbers(&input, &m->m[0][0], 16);
  std::vector<double> want = RunPythonOracle(kWorldOracle, input);
  ASSERT_EQ(want.size(), 16u);

  Matrix r;
  Vector p;
  EXPECT_EQ(IkxPlugWorldTransform(s2, ol, 0.0, &r, &p), 0);
  Matrix4 w;
  XfrmWorldTransform4(Evaluate(sceneAction), loc, &w);
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++) {
      // The 3x3 part comes transposed, for column vectors.
      EXPECT_EQ(r.m[i][j], w.m[j][i]) << i << j;
      EXPECT_NEAR(r.m[i][j], want[(size_t)(4 * j + i)], 1e-12) << i << j;
    }
  EXPECT_NEAR(p.x, want[12], 1e-12);
  EXPECT_NEAR(p.y, want[13], 1e-12);
  EXPECT_NEAR(p.z, want[14], 1e-12);
  EXPECT_EQ(p.x, w.m[3][0]);
}

TEST_F(IKxTest, LegacyTransformSlots) {
  XObject s2 = Service(IKXSCENESERVICE2_IID_TEXT);
  CineItem *loc = Make(ILOC_TYPE_LOCATOR);
  XObject ol = ItemObject(loc);
  XObject x = ol;
  EXPECT_EQ(IkxPlugStdTransform(s2, ol, 4, &x), kBadArg);
  EXPECT_EQ(x, nullptr);
  const double v[3] = {0.5, 0.25, 2.0};
  int32_t channel = -1;
  EXPECT_EQ(InBlock([&] {
              EXPECT_EQ(IkxPlugAddTransform(s2, IKXSVC2_SLOT_ADDXFRMAFTER, ol, 0, v, &x, &channel), 0);
            }),
            0);
  ASSERT_NE(x, nullptr);
  Hold(x);
  CineItem *added = (CineItem *)XObjectCastTrans(x);
  EXPECT_EQ(channel, XFRM_CHAN_X);
  EXPECT_EQ(CineItemType(added), XFRM_TYPE_SCALE);
  CineAction *setupAction = CineActionGetDefault(scene, CINE_ACTION_SETUP);
  for (int32_t i = 0; i < 3; i++)
    EXPECT_EQ(CineActionValue(setupAction, added, XFRM_CHAN_X + i, 0.0), v[i]) << i;
  // The standard scale exists now and the new one sits right after it.
  XObject std = nullptr;
  EXPECT_EQ(IkxPlugStdTransform(s2, ol, 0, &std), 0);
  Hold(std);
  EXPECT_NE(XObjectCastTrans(std), added);
  // Slot 23 writes the standard transform, made when missing.
  ASSERT_EQ(XfrmGetStdTransform(loc, XFRM_STD_ROTATION, 0), nullptr);
  EXPECT_EQ(InBlock([&] { EXPECT_EQ(IkxPlugSetStdTransform(s2, ol, XFRM_STD_ROTATION, 0.1, 0.2, 0.3), 0); }),
            0);
  CineItem *rotation = XfrmGetStdTransform(loc, XFRM_STD_ROTATION, 0);
  ASSERT_NE(rotation, nullptr);
  const double w[3] = {0.1, 0.2, 0.3};
  for (int32_t i = 0; i < 3; i++)
    EXPECT_EQ(CineActionValue(setupAction, rotation, XFRM_CHAN_X + i, 0.0), w[i]) << i;
}

TEST_F(IKxTest, ImageNamesOfAnyLengthAreSearchedSafely) {
  XObject s3 = Service(IKXSCENESERVICE3_IID_TEXT);
  XObject so = Hold(CinemaToExport(scene));
  std::string longName(4096, 'a');
  longName += ".png";
  XObject clip = so;
  KxResult r = IkxPlugLoadImage(s3, so, longName.c_str(), &clip);
  EXPECT_LT(r, 0) << "a name no file has is refused";
  EXPECT_EQ(clip, nullptr);
  EXPECT_EQ(IkxPlugLoadImage(s3, so, nullptr, &clip), kBadArg);
  EXPECT_EQ(IkxPlugLoadImage(s3, nullptr, "x.png", &clip), kBadArg);
}

// The first start fails at each of its allocations in turn.  Every failed
// run is passed on and leaves the count at 0, so the run after it starts
// afresh and fails again (a count left at 1 would answer 1 at once).  The scene core runs around the sweep: what a failed
// run registered stays on its types until the core stops, as interfaces do.
void StartAndStop(void *) {
  if (IKxItemStartup() == 1)
    IKxItemShutdown();
}

TEST(IKxStartTest, AFailedFirstStartIsUndoneAndCanBeRetried) {
  EnsureCkptBlock();
  ASSERT_EQ(UndoSysStartup(), 1);
  ASSERT_EQ(CinemaStartup(), 1);
  int64_t allowed = 0;
  for (; allowed < 100000; allowed++) {
    FaultRun run = RunWithAllocationBudget(StartAndStop, nullptr, allowed);
    if (run.counts.injected == 0) {
      EXPECT_EQ(run.code, 0);
      break;
    }
    EXPECT_EQ(run.code, KXe_OUTOFMEMORY) << allowed << " allocations allowed";
    if (::testing::Test::HasFailure())
      break;
  }
  EXPECT_GT(allowed, 3);
  // Started normally after the sweep, the services answer.
  EXPECT_EQ(Catch([] { EXPECT_EQ(IKxItemStartup(), 1); }), 0);
  XObject s3 = IkxPlugService(IKXSCENESERVICE3_IID_TEXT);
  ASSERT_NE(s3, nullptr);
  EXPECT_EQ(IkxPlugTypeCount(s3, IKXSVC3_SLOT_TYPECOUNT), CineTypeCount());
  XObjectRelease(s3);
  IKxItemShutdown();
  CinemaShutdown();
  UndoSysShutdown();
}

}  // namespace
