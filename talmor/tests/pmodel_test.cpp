// Procedural modelling's start-up and its queries on operation items: the
// item types once however often the unit starts, the tool tasks of types
// and their sub-types, walks of the "tool" and "selops" graphs through
// cycles and diamonds (each item once, against the reachable sets), which
// operations need the world transform, the events of "pmodelglobal", and
// the selection kinds of operation types and the layers of selection stacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include <brevik/hygraph.h>

#include "faultinject.h"
#include "meshtest.h"
#include "plugsupport.h"
#include "scenetest.h"
#include "talmor/ikxmesh.h"
#include "talmor/proc.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

class PModelTest : public SceneTest {
 protected:
  void SetUp() override {
    SceneTest::SetUp();
    ASSERT_EQ(PModelStartup(), 1);
    started = true;
    ASSERT_EQ(InBlock([&] { scene = CinemaCreate(0); }), 0);
  }
  void TearDown() override {
    if (started)
      PModelShutdown();
    SceneTest::TearDown();
  }
  CineItem *Make(int32_t type) {
    CineItem *item = nullptr;
    EXPECT_EQ(InBlock([&] { item = CineItemCreate(scene, type); }), 0);
    return item;
  }
  void Link(const char *graph, CineItem *a, CineItem *b) {
    EXPECT_EQ(InBlock([&] { HyGraphAddLink(CinemaGraphHyGraph(CinemaGraphLookup(scene, graph)), a, b); }), 0);
  }
  // A sub-type of super with the tags (key, value pairs).
  int32_t SubType(const char *name, int32_t super, std::vector<std::pair<const char *, const char *>> tags) {
    int32_t code = DefineType(name, 0, super);
    for (auto &t : tags)
      CineTypeAddTag(code, t.first, t.second);
    return code;
  }
  bool started = false;
  Cinema *scene = nullptr;
};

std::set<CineItem *> AsSet(const Ord &o) {
  std::set<CineItem *> s;
  for (uint32_t i = 0; i < o.count; i++)
    s.insert((CineItem *)o.elements[i]);
  return s;
}

TEST_F(PModelTest, TheTypesExistOnceAndTheirSubTypesAreProcedural) {
  ASSERT_EQ(PModelStartup(), 1);  // counts only
  PModelShutdown();
  EXPECT_EQ(CineLookupType("meshoperation"), PMODEL_TYPE_MESHOP);
  EXPECT_EQ(CineLookupType("tooloperation"), PMODEL_TYPE_TOOLOP);
  EXPECT_EQ(CineLookupType("selectionoperation"), PMODEL_TYPE_SELOP);
  EXPECT_EQ(CineLookupSuper(PMODEL_TYPE_TOOLOP), PMODEL_TYPE_MESHOP);
  int32_t mine = SubType("myop", PMODEL_TYPE_MESHOP, {}), loc = DefineType("loc");
  struct Case {
    int32_t type;
    int32_t procedural;
  } cases[] = {{PMODEL_TYPE_MESHOP, 1}, {PMODEL_TYPE_TOOLOP, 1}, {PMODEL_TYPE_SELOP, 1},
               {mine, 1},               {loc, 0},                {-1, 0}};
  for (const Case &k : cases)
    EXPECT_EQ(PModelIsProceduralItemType(k.type), k.procedural) << k.type;
  // Tasks are read with the super types searched.
  int32_t actor = SubType("actor", PMODEL_TYPE_TOOLOP, {{"tool.task", "ACTR"}});
  int32_t under = SubType("underactor", actor, {});
  int32_t brush = SubType("brush", PMODEL_TYPE_TOOLOP, {{"tool.task", "BRSH"}});
  EXPECT_EQ(PModelToolTypeTask(actor), 0x41435452u);
  EXPECT_EQ(PModelToolTypeIsActor(under), 1);
  EXPECT_EQ(PModelToolTypeIsActor(brush), 0);
  EXPECT_EQ(PModelToolTypeTask(brush), 0x42525348u);
  EXPECT_EQ(PModelToolTypeTask(-3), 0u);
  EXPECT_EQ(PModelToolIsActor(Make(under)), 1);
  EXPECT_EQ(PModelToolTask(nullptr), 0u);
}

TEST_F(PModelTest, OperationItemsBeginWithTheirChannels) {
  struct Case {
    int32_t type;
    const char *names[4];
    int32_t defaults[4];  // of the non-object channels (-1: an object channel)
  } cases[] = {{PMODEL_TYPE_MESHOP, {"enable", "meshOpObj", "selectionType", "useWorldXfrm"},
                {1, -1, (int32_t)PMODEL_KIND_POLY, 1}},
               {PMODEL_TYPE_TOOLOP, {"enable", "meshOpObj", "selectionType", "useWorldXfrm"},
                {1, -1, (int32_t)PMODEL_KIND_POLY, 1}},
               {PMODEL_TYPE_SELOP, {"enable", "selopobj", "invert", "blendmode"}, {1, -1, 0, 0}}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.type);
    CineItem *item = Make(k.type);
    for (int32_t c = 0; c < 4; c++) {
      ASSERT_STREQ(CineChannelName(item, c), k.names[c]);
      if (k.defaults[c] >= 0)
        EXPECT_EQ(CineChannelGetDefault(item, c), (double)k.defaults[c]) << k.names[c];
    }
  }
}

TEST_F(PModelTest, GraphWalksReachEveryItemOnceThroughCyclesAndDiamonds) {
  // tool graph: t0 -> t1 -> t2 -> t0 (a cycle), t0 -> t3, t1 -> t3 (a diamond), t3 -> m (a plain
  // mesh operation), t4 alone.
  std::vector<CineItem *> t;
  for (int i = 0; i < 5; i++)
    t.push_back(Make(PMODEL_TYPE_TOOLOP));
  CineItem *m = Make(PMODEL_TYPE_MESHOP);
  Link("tool", t[0], t[1]), Link("tool", t[1], t[2]), Link("tool", t[2], t[0]);
  Link("tool", t[0], t[3]), Link("tool", t[1], t[3]), Link("tool", t[3], m);
  struct Case {
    CineItem *from;
    int32_t forward, all;
    std::set<CineItem *> want;
  } cases[] = {{t[0], 1, 0, {t[0], t[1], t[2], t[3]}},
               {t[0], 1, 1, {t[0], t[1], t[2], t[3], m}},
               {m, 0, 0, {t[0], t[1], t[2], t[3]}},
               {t[3], 1, 1, {m}},
               {t[3], 0, 0, {t[0], t[1], t[2]}},
               {t[4], 1, 1, {}}};
  for (const Case &k : cases) {
    Ord out;
    OrdInit(&out);
    int32_t n = k.all ? PModelToolGraphCollectAll(k.from, &out, k.forward)
                      : PModelToolGraphCollectItems(k.from, &out, k.forward);
    EXPECT_EQ(n, (int32_t)out.count);
    EXPECT_EQ(AsSet(out), k.want);
    EXPECT_EQ(out.count, k.want.size()) << "each item once";
    OrdFree(&out);
  }
  // selops: two selection operations select for m; the walk keeps mesh operations.
  CineItem *s0 = Make(PMODEL_TYPE_SELOP), *s1 = Make(PMODEL_TYPE_SELOP);
  Link("selops", s0, m), Link("selops", s1, m), Link("selops", s0, s1);
  Ord out;
  OrdInit(&out);
  EXPECT_EQ(PModelSelOpMeshOpItems(s0, &out), 1);
  EXPECT_EQ(AsSet(out), std::set<CineItem *>{m});
  out.count = 0;
  EXPECT_EQ(PModelSelOpGraphCollectItems(m, &out, 0), 2);
  out.count = 0;
  EXPECT_EQ(PModelSelOpMeshOpItems(m, &out), 0) << "not a selection operation";
  Ord meshes;
  OrdInit(&meshes);
  EXPECT_EQ(PModelCollectMeshes(Make(DefineType("loc")), &meshes), 0);
  OrdFree(&meshes);
  OrdFree(&out);
  EXPECT_EQ(PModelToolGraphCollectAll(nullptr, &out, 1), 0);
  EXPECT_NE(PModelToolGraph(scene), nullptr);
  EXPECT_NE(PModelSelOpGraph(scene), nullptr);
}

TEST_F(PModelTest, WhoNeedsTheWorldTransform) {
  int32_t still = SubType("still", PMODEL_TYPE_MESHOP, {{"pmodel.noXfrm", "."}});
  int32_t actor = SubType("actor", PMODEL_TYPE_TOOLOP, {{"tool.task", "ACTR"}, {"pmodel.noXfrm", "."}});
  int32_t stillTool = SubType("stillTool", PMODEL_TYPE_TOOLOP, {{"pmodel.noXfrm", "."}});
  CineItem *plain = Make(PMODEL_TYPE_MESHOP), *quiet = Make(still), *loc = Make(DefineType("loc"));
  CineItem *lone = Make(actor), *fed = Make(actor), *fedQuiet = Make(actor), *ring = Make(actor);
  CineItem *tool = Make(PMODEL_TYPE_TOOLOP), *quietTool = Make(stillTool);
  Link("tool", tool, fed);            // a tool needing it feeds the actor
  Link("tool", quietTool, fedQuiet);  // one that does not
  Link("tool", ring, fedQuiet), Link("tool", fedQuiet, ring);  // actors in a cycle
  struct Case {
    CineItem *item;
    int32_t needs;
  } cases[] = {{plain, 1}, {quiet, 0}, {loc, 0}, {lone, 0}, {fed, 1}, {fedQuiet, 0}, {ring, 0},
               {nullptr, 0}};
  for (const Case &k : cases)
    EXPECT_EQ(PModelMeshOpNeedsTransform(k.item), k.needs);
}

TEST_F(PModelTest, EventsGoOutOnTheGlobalPort) {
  PortRecorder rec("pmodelglobal");
  int a, b;
  PModelSendInvalidateEvent(&a);
  PModelSendMeshEditPreEvent(&b);
  PModelSendMeshEditPostEvent(nullptr);  // ignored
  PModelSendMeshEditPostEvent(&b);
  PModelSendSelectionEvent(&a);
  std::vector<PortEvent> want = {{1, (uint64_t)(uintptr_t)&a}, {2, (uint64_t)(uintptr_t)&b},
                                 {3, (uint64_t)(uintptr_t)&b}, {4, (uint64_t)(uintptr_t)&a}};
  EXPECT_EQ(rec.events, want);
}

uint32_t AnswerEdges(CineItem *) { return 2; }

TEST_F(PModelTest, SelectionTypesFromTagsCallbacksAndTools) {
  const uint32_t V = PMODEL_KIND_VERX, E = PMODEL_KIND_EDGE, P = PMODEL_KIND_POLY;
  struct Case {
    const char *name;
    int32_t super;
    const char *tag, *task;
    uint32_t mask;
    uint32_t asked, chosen;  // PModelSelGetType: requested, answer
  } cases[] = {{"vp", PMODEL_TYPE_MESHOP, "VERX, POLY", nullptr, 5, E, V},
               {"vp2", PMODEL_TYPE_MESHOP, "VERX,POLY", nullptr, 5, P, P},
               {"spaced", PMODEL_TYPE_SELOP, "  POLY ,junk", nullptr, 4, V, P},
               {"junk", PMODEL_TYPE_SELOP, "junk, verx", nullptr, 7, E, E},
               {"untagged", PMODEL_TYPE_SELOP, nullptr, nullptr, 7, 0, V},
               {"dash", PMODEL_TYPE_MESHOP, "EDGE, -, POLY", nullptr, 0, E, E},
               {"dash0", PMODEL_TYPE_MESHOP, "-", nullptr, 0, 0, V},
               {"passive", PMODEL_TYPE_TOOLOP, "POLY", "BRSH", 0, E, E},
               {"actor", PMODEL_TYPE_TOOLOP, "EDGE", "ACTR", 2, P, E}};
  std::vector<int32_t> types;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::pair<const char *, const char *>> tags;
    if (k.tag)
      tags.push_back({"selectionoperation", k.tag});
    if (k.task)
      tags.push_back({"tool.task", k.task});
    int32_t type = SubType(k.name, k.super, tags);
    types.push_back(type);
    CineItem *item = Make(type);
    EXPECT_EQ(PModelSupportedSelTypes(nullptr, type), k.mask);
    EXPECT_EQ(PModelSupportedSelTypes(item, type), k.mask);
    EXPECT_EQ(PModelSupportedSelTypes(item, type), k.mask) << "from the item's cache";
    EXPECT_EQ(PModelSelGetTypeByType(type, k.asked), k.chosen);
    EXPECT_EQ(PModelSelGetType(item, k.asked), k.chosen);
  }
  EXPECT_EQ(PModelSelCompatibleTypes(types[0], types[2]), 4u);
  EXPECT_EQ(PModelSelCompatibleTypes(types[0], types[5]), 0u);
  EXPECT_EQ(PModelSelGetType(nullptr, E), 0u);
  EXPECT_EQ(PModelSelGetTypeByType(-1, 0), V);
  // A callback registered for a type answers for its items, not for the type alone.
  int32_t dynamic = SubType("dynamic", PMODEL_TYPE_SELOP, {{"selectionoperation", "POLY"}});
  PModelSelRegisterDynamicType(dynamic, AnswerEdges);
  PModelSelRegisterDynamicType(-1, AnswerEdges);  // ignored
  CineItem *d = Make(dynamic);
  EXPECT_EQ(PModelSupportedSelTypes(d, dynamic), 2u);
  EXPECT_EQ(PModelSupportedSelTypes(nullptr, dynamic), 4u);
  EXPECT_EQ(PModelSelCompatible(d, Make(types[0])), 0u);
  EXPECT_EQ(PModelSelGetType(d, E), P) << "the kind choice reads the tag";
}

TEST_F(PModelTest, SelectionStacksFollowTheOwnersLinks) {
  int32_t still = SubType("stillSel", PMODEL_TYPE_SELOP, {{"pmodel.noXfrm", "."}});
  CineItem *owner = Make(PMODEL_TYPE_MESHOP), *loc = Make(DefineType("loc"));
  CineItem *s0 = Make(still), *s1 = Make(still), *s2 = Make(PMODEL_TYPE_SELOP);
  Link("selops", s0, owner), Link("selops", loc, owner), Link("selops", s1, owner);
  PModelSelStack *stack = PModelSelStackCreate(owner);
  ASSERT_NE(stack, nullptr);
  EXPECT_EQ(PModelSelStackHasItem(stack, s0), 1);
  EXPECT_EQ(PModelSelStackHasItem(stack, s1), 1);
  EXPECT_EQ(PModelSelStackHasItem(stack, loc), 0) << "only selection operations are layers";
  EXPECT_EQ(PModelSelStackNodeFromItem(stack, s2), nullptr);
  EXPECT_EQ(PModelSelStackValid(stack), 1);
  EXPECT_EQ(PModelSelStackType(stack), PMODEL_KIND_NULL) << "not read yet";
  EXPECT_EQ(PModelSelStackNeedsTransform(stack), 0);
  PModelSelStack *copy = PModelSelStackCopy(stack);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(PModelSelStackNodeFromItem(copy, s0), PModelSelStackNodeFromItem(stack, s0));
  EXPECT_EQ(PModelSelStackValid(copy), 1);
  PModelSelStackCompress(copy);
  // A new layer makes both stale; a stack made now holds it and needs the transform.
  Link("selops", s2, owner);
  EXPECT_EQ(PModelSelStackValid(stack), 0);
  EXPECT_EQ(PModelSelStackValid(copy), 0);
  PModelSelStack *now = PModelSelStackCreate(owner);
  EXPECT_EQ(PModelSelStackValid(now), 1);
  EXPECT_EQ(PModelSelStackNeedsTransform(now), 1);
  EXPECT_EQ(PModelSelStackCreate(nullptr), nullptr);
  EXPECT_EQ(PModelSelStackValid(nullptr), 1);
  for (PModelSelStack *s : {stack, copy, now})
    PModelSelStackDestroy(s);
}

// ---- Cloning operations ---------------------------------------------------------------------

const GUID *Operation2() {
  static GUID g;
  static const GUID *p = GUIDDecode(&g, IKXMESHOPERATION2_IID_TEXT);
  return p;
}

KxResult NoClone(XObject, XObject, XObject *out) {
  *out = nullptr;
  return (KxResult)0x80000001u;
}
XCOMMethod gNoClone[10] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           (XCOMMethod)NoClone};

// Clones into a new operation that remembers the item object it was made for.
KxResult MakeClone(XObject, XObject item, XObject *out);
XCOMMethod gMakeClone[10] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             (XCOMMethod)MakeClone};
KxResult MakeClone(XObject, XObject item, XObject *out) {
  TestObject *t = new TestObject;
  t->Add(Operation2(), gMakeClone);
  t->user = item;
  *out = t->Ifc();
  return 0;
}

TEST_F(PModelTest, OperationsAreClonedForAnItem) {
  ASSERT_NE(Operation2(), nullptr);
  CineItem *item = Make(PMODEL_TYPE_MESHOP);
  // Clone not implemented: the same operation, one reference more; swapping keeps it.
  TestObject *plain = new TestObject;
  plain->Add(Operation2(), gNoClone);
  XObject same = PModelMeshOpClone(plain->Ifc(), item);
  EXPECT_EQ(same, plain->Ifc());
  EXPECT_EQ(plain->refs.load(), 2);
  XObjectRelease(same);
  XObject held = plain->Ifc();
  EXPECT_EQ(PModelMeshOpSwapClone(&held, item), 1);
  EXPECT_EQ(held, plain->Ifc());
  EXPECT_EQ(plain->refs.load(), 1);
  // A cloning operation: a new object made for the item; swapping releases the old one.
  std::atomic<int32_t> live{1};
  TestObject *maker = new TestObject;
  maker->Add(Operation2(), gMakeClone);
  maker->live = &live;
  XObject op = maker->Ifc();
  EXPECT_EQ(PModelMeshOpSwapClone(&op, item), 1);
  ASSERT_NE(op, maker->Ifc());
  EXPECT_EQ(live.load(), 0) << "the old operation went with its reference";
  EXPECT_EQ(TestObject::Of(op)->user, (void *)CineItemAsXObject(item));
  EXPECT_EQ(TestObject::Of(op)->refs.load(), 1);
  XObjectRelease(op);
  XObjectRelease(held);
  XObject none = nullptr;
  EXPECT_EQ(PModelMeshOpSwapClone(&none, item), 0);
  EXPECT_EQ(PModelMeshOpClone(nullptr, item), nullptr);
}

TEST(VectorTools, TheAliasesNameTheirInterfaces) {
  ASSERT_EQ(VectorToolsStartup(), 1);
  ASSERT_EQ(VectorToolsStartup(), 1);
  GUID want;
  ASSERT_TRUE(GUIDDecode(&want, "2B56643A-9697-42F4-99F9-04F96038D45E"));
  const GUID *got = GUIDLookup("vectorshape");
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(memcmp(got, &want, sizeof want), 0);
  VectorToolsShutdown();
  VectorToolsShutdown();
}

}  // namespace
