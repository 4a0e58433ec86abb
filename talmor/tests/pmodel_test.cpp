// Procedural modelling's start-up and its queries on operation items: the
// item types once however often the unit starts, the tool tasks of types
// and their sub-types, walks of the "tool" and "selops" graphs through
// cycles and diamonds (each item once, against the reachable sets), which
// operations need the world transform, the events of "pmodelglobal", and
// the selection kinds of operation types and the layers of selection stacks;
// selection stacks fed from channels and evaluated on the OBJ fixtures
// against numpy's counts of the same points, and mesh-operation filters in
// mesh stacks: new, kept and updated filters and what their evaluation
// reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include <brevik/cache.h>
#include <brevik/exotype.h>
#include <brevik/hygraph.h>
#include <brevik/mt.h>

#include "faultinject.h"
#include "meshfixture.h"
#include "meshtest.h"
#include "pyoracle.h"
#include "plugsupport.h"
#include "scenetest.h"
#include "talmor/ikxmesh.h"
#include "talmor/proc.h"
#include "talmor/pvmath.h"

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
      if (k.defaults[c] >= 0) {
        EXPECT_EQ(CineChannelGetDefault(item, c), (double)k.defaults[c]) << k.names[c];
      }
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

// ---- Selection stacks on meshes -------------------------------------------------------------

// Held in statics: the object model keeps the identifiers it is given.
const GUID *Guid(const char *text) {
  GUID *g = new GUID;
  EXPECT_NE(GUIDDecode(g, text), nullptr);
  return g;
}
const GUID *SelOp2() {
  static const GUID *g = Guid(PMODEL_SELOP2_IID_TEXT);
  return g;
}
const GUID *SelOp1() {
  static const GUID *g = Guid(PMODEL_SELOP1_IID_TEXT);
  return g;
}

// A selection operation selecting the points whose coordinate axis is above 0, with no
// answer where it lies within 0.25 of 0 (gap set); polygons and edges get no answer.
struct Selector {
  int axis = 1;
  bool gap = false;
  bool lock = false;  // each test takes the mesh meta-data lock, as a test validating normals does
  Mesh *mesh = nullptr;
  XObject state = nullptr;
  std::atomic<int> begins{0}, tests{0}, refused{0};
};
Selector *SelectorOf(XObject self) { return (Selector *)TestObject::Of(self)->user; }
KxResult SelSetMesh(XObject self, XObject mesh) {
  SelectorOf(self)->mesh = MeshExtractNEW(mesh);
  return 0;
}
KxResult SelTestVertex(XObject self, void *point) {
  Selector *s = SelectorOf(self);
  s->tests++;
  typedef KxResult (*StateFn)(XObject, void *);
  // From inside its own test a layer's state is refused.
  if (s->state && XCOM_METHOD(s->state, 3, StateFn)(s->state, point) == (KxResult)0x8000001Cu)
    s->refused++;
  if (s->lock) {
    MeshMetaLock(s->mesh);
    MeshMetaUnlock(s->mesh);
  }
  double p[3];
  MeshVertexPos(s->mesh, (Vertex *)point, p);
  if (s->gap && fabs(p[s->axis]) < 0.25)
    return 2;
  return p[s->axis] > 0 ? 0 : 1;
}
KxResult SelNoAnswer(XObject, void *) { return 2; }
// Edges: selected when both points are.
KxResult SelTestEdge(XObject self, void *edge) {
  Selector *s = SelectorOf(self);
  double a[3], b[3];
  MeshVertexPos(s->mesh, ((MeshEdge *)edge)->a, a);
  MeshVertexPos(s->mesh, ((MeshEdge *)edge)->b, b);
  return a[s->axis] > 0 && b[s->axis] > 0 ? 0 : 1;
}
KxResult SelBegin(XObject self, uint32_t kind, XObject state) {
  SelectorOf(self)->begins++;
  SelectorOf(self)->state = state;
  return kind != PMODEL_KIND_POLY;
}
XCOMMethod gSelector[9] = {nullptr,
                           nullptr,
                           nullptr,
                           (XCOMMethod)SelSetMesh,
                           XCOM_NOTIMPL(PModelSelSetTransformFunc),
                           (XCOMMethod)SelTestVertex,
                           (XCOMMethod)SelTestEdge,
                           (XCOMMethod)SelNoAnswer,
                           (XCOMMethod)SelBegin};
// The earlier interface: the same tests, no BeginKind.
XCOMMethod gEarlierSelector[8] = {nullptr,
                                  nullptr,
                                  nullptr,
                                  (XCOMMethod)SelSetMesh,
                                  XCOM_NOTIMPL(PModelSelSetTransformFunc),
                                  (XCOMMethod)SelTestVertex,
                                  (XCOMMethod)SelNoAnswer,
                                  (XCOMMethod)SelNoAnswer};

// A layer testing nothing itself: its BeginKind asks the state object about every point and
// records the answers as its own.
struct Echo {
  Mesh *mesh = nullptr;
  int answers = 0, selectedBelow = 0;
  std::vector<Vertex *> strays;  // recorded as selected first: more than the layer's room
};
KxResult EchoSetMesh(XObject self, XObject mesh) {
  ((Echo *)TestObject::Of(self)->user)->mesh = MeshExtractNEW(mesh);
  return 0;
}
KxResult EchoBegin(XObject self, uint32_t, XObject state) {
  Echo *e = (Echo *)TestObject::Of(self)->user;
  typedef KxResult (*StateFn)(XObject, void *);
  typedef KxResult (*SetFn)(XObject, void *, KxResult);
  for (Vertex *v : e->strays)
    EXPECT_EQ(XCOM_METHOD(state, 6, SetFn)(state, v, 0), 0);
  for (Vertex *v : LivePoints(e->mesh)) {
    KxResult below = XCOM_METHOD(state, 3, StateFn)(state, v);
    e->answers += below == 0 || below == 1;
    e->selectedBelow += below == 0;
    EXPECT_EQ(XCOM_METHOD(state, 6, SetFn)(state, v, below), 0);
  }
  EXPECT_EQ(XCOM_METHOD(state, 3, StateFn)(state, nullptr), (KxResult)0x80000000u);
  return 0;
}
XCOMMethod gEcho[9] = {nullptr,
                       nullptr,
                       nullptr,
                       (XCOMMethod)EchoSetMesh,
                       XCOM_NOTIMPL(PModelSelSetTransformFunc),
                       (XCOMMethod)SelNoAnswer,
                       (XCOMMethod)SelNoAnswer,
                       (XCOMMethod)SelNoAnswer,
                       (XCOMMethod)EchoBegin};
XObject NewEcho(Echo *e) {
  TestObject *t = new TestObject;
  t->Add(SelOp2(), gEcho);
  t->user = e;
  return t->Ifc();
}

bool IsMarked(Mesh *mesh, Vertex *v) {
  bool found = false;
  std::pair<Vertex *, bool *> look = {v, &found};
  MeshEnumerateVrts(mesh, 0x1000,
                    [](Vertex *p, void *d, void *) {
                      auto *l = (std::pair<Vertex *, bool *> *)d;
                      if (p == l->first)
                        *l->second = true;
                      return 0;
                    },
                    &look, nullptr, nullptr);
  return found;
}

XObject NewSelector(Selector *s, bool earlier = false) {
  TestObject *t = new TestObject;
  t->Add(earlier ? SelOp1() : SelOp2(), earlier ? gEarlierSelector : gSelector);
  t->user = s;
  return t->Ifc();
}

// With the polygon types and the plug-in mesh objects a host starts.
class PModelStackTest : public PModelTest {
 protected:
  void SetUp() override {
    PModelTest::SetUp();
    ASSERT_EQ(PVMathStartup(), 1);
    ASSERT_EQ(IKxMeshStartup(), 1);
    units = true;
  }
  void TearDown() override {
    if (units) {
      IKxMeshShutdown();
      PVMathShutdown();
    }
    PModelTest::TearDown();
  }
  bool units = false;
  CineAction *Edit() { return CineActionGetDefault(scene, CINE_ACTION_EDIT); }
  void SetObject(CineItem *item, int32_t channel, XObject object) {
    ASSERT_EQ(InBlock([&] {
                ExoType *t = ExoTypeLookup(0, "objref");
                void *v = t->alloc(t);
                t->method(t, v, EXO_M_SET, object);
                CineActionSetCustom(Edit(), item, channel, v);
              }),
              0);
  }
  void SetInt(CineItem *item, int32_t channel, int32_t value) {
    ASSERT_EQ(InBlock([&] { CineActionSetConstantInt(Edit(), item, channel, value); }), 0);
  }
  // A selection-operation layer of the owner over the object (its reference kept by the item).
  CineItem *Layer(CineItem *owner, XObject op, int32_t blend = 0, int32_t invert = 0) {
    CineItem *item = Make(PMODEL_TYPE_SELOP);
    Link("selops", item, owner);
    SetObject(item, 1, op);
    SetInt(item, 3, blend);
    SetInt(item, 2, invert);
    XObjectRelease(op);
    return item;
  }
  // The owner's stack read through an evaluation context.
  PModelSelStack *Fed(CineItem *owner) {
    PModelSelStack *stack = PModelSelStackCreate(owner);
    CineEval *eval = CineEvalCreate(scene);
    CineEvalSetAction(eval, Edit());
    EXPECT_EQ(PModelSelStackInitialize(stack, eval), 0);
    CineEvalDestroy(eval);
    return stack;
  }
};

// The numbers a numpy script prints about the fixture (its path on the script's input).
std::vector<double> FixtureOracle(const char *script, const char *name) {
  return RunPythonOracle((std::string(kPyFixtures) + script).c_str(), FixturePath(name));
}

// For every blend mode (4 none) and invert of a top layer selecting x > 0, with no answer near
// x = 0, over a bottom layer selecting y > 0: numpy's counts of the fixture's points.
const char *const kLayerCounts = R"(
pos, faces, _, _ = fixture(sys.stdin.read().strip())
below = pos[:, 1] > 0
answer = pos[:, 0] > 0
gap = np.abs(pos[:, 0]) < 0.25
for mode in range(5):
    for invert in (0, 1):
        this = np.where(gap, bool(invert), answer != bool(invert))
        value = [this, below | this, below & ~this, below & this, np.zeros_like(this)][mode]
        print(int(value.sum()))
print(len(pos), len(faces), int(below.sum()))
)";

TEST_F(PModelStackTest, LayersBlendAsNumpyCountsThemOnSmallAndLargeMeshes) {
  for (const char *name : {"cube", "sphere"}) {  // 8 points on the calling thread, 482 on workers
    SCOPED_TRACE(name);
    std::vector<double> want = FixtureOracle(kLayerCounts, name);
    ASSERT_EQ(want.size(), 13u);
    FixtureMesh f = LoadFixture(name);
    ASSERT_NE(f.mesh, nullptr);
    ASSERT_EQ(MeshNumVrts(f.mesh), (uint32_t)want[10]);
    int k = 0;
    for (int32_t mode = 0; mode < 5; mode++)
      for (int32_t invert = 0; invert < 2; invert++, k++) {
        SCOPED_TRACE(testing::Message() << "blend " << mode << " invert " << invert);
        CineItem *owner = Make(PMODEL_TYPE_MESHOP);
        SetInt(owner, 2, (int32_t)PMODEL_KIND_VERX);
        Selector below, top;
        top.axis = 0, top.gap = true;
        CineItem *l0 = Layer(owner, NewSelector(&below, mode == 1), 0, 0);  // the earlier interface once
        Layer(owner, NewSelector(&top), mode, invert);
        PModelSelStack *stack = Fed(owner);
        ASSERT_EQ(PModelSelStackType(stack), PMODEL_KIND_VERX);
        uint32_t kind = 0;
        uint32_t n = PModelSelStackEvaluateMesh(stack, nullptr, f.mesh, nullptr, 0x1000, &kind, 0, 0);
        EXPECT_EQ(n, (uint32_t)want[k]);
        EXPECT_EQ(MeshNumMarkedVertices(f.mesh, 0x1000), (uint32_t)want[k]);
        EXPECT_EQ(kind, PMODEL_KIND_VERX);
        EXPECT_EQ(top.tests.load(), (int)want[10]);
        EXPECT_EQ(top.refused.load(), top.tests.load()) << "a layer's own state is refused in its tests";
        // Up to the bottom layer: numpy's y > 0; a stop layer of another stack: nothing.
        EXPECT_EQ(PModelSelStackEvaluateMesh(stack, PModelSelStackNodeFromItem(stack, l0), f.mesh, nullptr,
                                             0x1000, &kind, 0, 0),
                  (uint32_t)want[12]);
        PModelSelStack *copy = PModelSelStackCopy(stack);
        EXPECT_EQ(PModelSelStackEvaluateMesh(stack, PModelSelStackNodeFromItem(copy, l0), f.mesh, nullptr,
                                             0x1000, &kind, 0, 0),
                  0u);
        PModelSelStackDestroy(copy);
        PModelSelStackDestroy(stack);
      }
    MeshDestroy(f.mesh);
  }
}

// The fixture's edges (each once) with both points above y = 0, and its points so.
const char *const kEdgeCounts = R"(
pos, faces, _, _ = fixture(sys.stdin.read().strip())
edges = {tuple(sorted((f[i], f[(i + 1) % len(f)]))) for f in faces for i in range(len(f))}
up = pos[:, 1] > 0
print(sum(1 for a, b in edges if up[a] and up[b]), len(edges), int(up.sum()))
)";

TEST_F(PModelStackTest, EdgeLayersMarkTheEdgesNumpyFindsAndTheirPoints) {
  for (const char *name : {"cube", "sphere"}) {  // 12 edges on the calling thread, 992 on workers
    SCOPED_TRACE(name);
    std::vector<double> want = FixtureOracle(kEdgeCounts, name);
    ASSERT_EQ(want.size(), 3u);
    FixtureMesh f = LoadFixture(name);
    ASSERT_NE(f.mesh, nullptr);
    CineItem *owner = Make(PMODEL_TYPE_MESHOP);
    SetInt(owner, 2, (int32_t)PMODEL_KIND_EDGE);
    Selector up;
    Layer(owner, NewSelector(&up));
    PModelSelStack *stack = Fed(owner);
    uint32_t kind = 0;
    EXPECT_EQ(PModelSelStackEvaluateMesh(stack, nullptr, f.mesh, nullptr, 0x1000, &kind, 1, 0), (uint32_t)want[0]);
    EXPECT_EQ(kind, PMODEL_KIND_EDGE);
    EXPECT_EQ(MeshNumEdges(f.mesh, MeshEdgesValidate(f.mesh)), (uint32_t)want[1]);
    // Filled: the points of the marked edges (every point above 0 has such an edge here).
    EXPECT_EQ(MeshNumMarkedVertices(f.mesh, 0x1000), (uint32_t)want[2]);
    EXPECT_EQ(MeshNumMarkedPolygons(f.mesh, 0x1000), 0u);
    PModelSelStackDestroy(stack);
    MeshDestroy(f.mesh);
  }
}

TEST_F(PModelStackTest, StacksWithoutLayersFillAndStopLayers) {
  FixtureMesh f = LoadFixture("cube");  // 8 points, 12 edges, 6 quads
  ASSERT_NE(f.mesh, nullptr);
  CineItem *owner = Make(PMODEL_TYPE_MESHOP);
  SetInt(owner, 2, (int32_t)PMODEL_KIND_POLY);
  PModelSelStack *empty = Fed(owner);
  uint32_t kind = 0;
  // No layer: select all marks the stack's kind (every kind with fill), else nothing.
  EXPECT_EQ(PModelSelStackEvaluateMesh(empty, nullptr, f.mesh, nullptr, 0x1000, &kind, 0, 1), 6u);

  EXPECT_EQ(kind, PMODEL_KIND_POLY);
  EXPECT_EQ(MeshNumMarkedVertices(f.mesh, 0x1000), 0u);
  EXPECT_EQ(PModelSelStackEvaluateMesh(empty, nullptr, f.mesh, nullptr, 0x1000, &kind, 1, 1), 6u);
  EXPECT_EQ(MeshNumMarkedVertices(f.mesh, 0x1000), 8u);
  EXPECT_EQ(MeshNumMarkedEdges(f.mesh, 0x1000), 12u);
  EXPECT_EQ(PModelSelStackEvaluateMesh(empty, nullptr, f.mesh, nullptr, 0x1000, &kind, 1, 0), 0u);
  EXPECT_EQ(kind, PMODEL_KIND_NULL);
  EXPECT_EQ(MeshNumMarkedPolygons(f.mesh, 0x1000), 0u);
  EXPECT_EQ(MeshNumMarkedVertices(f.mesh, 0x1000), 0u);
  // A stack not read yet counts nothing and leaves the kind alone.
  PModelSelStack *unread = PModelSelStackCreate(owner);
  kind = 7;
  EXPECT_EQ(PModelSelStackEvaluateMesh(unread, nullptr, f.mesh, nullptr, 0x1000, &kind, 0, 1), 0u);
  EXPECT_EQ(kind, 7u);
  // Points: the cube's points with y > 0 are half of them; fill marks faces and edges only
  // when every point is marked (an inverted layer of y > -2 marks none, of y > 2 all).
  struct Case {
    int32_t blend, invert;
    double shift;  // the layer selects y > shift
    uint32_t points, polygons, edges;
  } cases[] = {{0, 0, 0, 4, 0, 0}, {0, 1, 2, 8, 6, 12}, {0, 1, -2, 0, 0, 0}, {2, 0, -2, 0, 0, 0},
               {1, 0, -2, 8, 6, 12}};
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << "blend " << k.blend << " invert " << k.invert << " shift " << k.shift);
    CineItem *op = Make(PMODEL_TYPE_MESHOP);
    SetInt(op, 2, (int32_t)PMODEL_KIND_VERX);
    FixtureMesh m = LoadFixture("cube");
    for (Vertex *v : m.points) {  // moving the cube moves the selection's threshold
      double p[3];
      MeshVertexPos(m.mesh, v, p);
      p[1] -= k.shift;
      MeshVertexSet(m.mesh, v, p);
    }
    Selector sel;
    Layer(op, NewSelector(&sel), k.blend, k.invert);
    PModelSelStack *stack = Fed(op);
    EXPECT_EQ(PModelSelStackEvaluateMesh(stack, nullptr, m.mesh, nullptr, 0x1000, &kind, 1, 0), k.points);
    EXPECT_EQ(kind, PMODEL_KIND_VERX);
    EXPECT_EQ(MeshNumMarkedPolygons(m.mesh, 0x1000), k.polygons);
    EXPECT_EQ(MeshNumMarkedEdges(m.mesh, 0x1000), k.edges);
    EXPECT_EQ(sel.begins.load(), 1);
    PModelSelStackDestroy(stack);
    MeshDestroy(m.mesh);
  }
  // The selection a mesh operation sees up to one of its layers, read through an evaluation
  // context for a mesh item (a stand-in type of the mesh item's code, without a world matrix).
  {
    int32_t meshType = DefineType("tt.meshItem", 4);
    ASSERT_EQ(meshType, 4);
    CineItem *meshItem = Make(meshType), *op = Make(PMODEL_TYPE_MESHOP);
    SetInt(op, 2, (int32_t)PMODEL_KIND_VERX);
    Selector up, front;
    front.axis = 2;
    CineItem *l0 = Layer(op, NewSelector(&up));        // y > 0
    CineItem *l1 = Layer(op, NewSelector(&front), 3);  // and z > 0
    CineEval *eval = CineEvalCreate(scene);
    CineEvalSetAction(eval, Edit());
    struct Case {
      CineItem *meshItem, *op, *layer;
      uint32_t count;
    } rows[] = {{meshItem, op, l0, 4}, {meshItem, op, l1, 2}, {meshItem, op, nullptr, 2},
                {op, op, l0, 0},       {meshItem, l0, l0, 0}, {meshItem, op, Make(PMODEL_TYPE_SELOP), 0}};
    for (const Case &r : rows) {
      kind = 0;
      EXPECT_EQ(PModelSelOpEvaluateMesh(r.meshItem, r.op, r.layer, f.mesh, eval, 0x1000, &kind, 0, 0), r.count);
    }
    EXPECT_EQ(PModelSelOpEvaluateMesh(meshItem, op, nullptr, f.mesh, nullptr, 0x1000, &kind, 0, 0), 0u);
    CineEvalDestroy(eval);
  }
  // A layer that records, through its state object, what the layers below it select:
  // inverted over y > 0 it selects the other half; at the bottom nothing lies below it.
  for (bool onTop : {true, false}) {
    SCOPED_TRACE(onTop ? "over a layer" : "alone");
    CineItem *op = Make(PMODEL_TYPE_MESHOP);
    SetInt(op, 2, (int32_t)PMODEL_KIND_VERX);
    FixtureMesh m = LoadFixture("cube");
    Selector sel;
    Echo echo;
    Mesh *elsewhere = MeshCreate();
    std::vector<double> xyz(3 * 200, 0.0);
    echo.strays = AddPoints(elsewhere, xyz);
    if (onTop)
      Layer(op, NewSelector(&sel));
    Layer(op, NewEcho(&echo), 0, onTop ? 1 : 0);
    PModelSelStack *stack = Fed(op);
    EXPECT_EQ(PModelSelStackEvaluateMesh(stack, nullptr, m.mesh, nullptr, 0x1000, &kind, 0, 0), onTop ? 4u : 0u);
    EXPECT_EQ(echo.selectedBelow, onTop ? 4 : 0);
    EXPECT_EQ(echo.answers, 8);
    for (Vertex *v : m.points) {
      double p[3];
      MeshVertexPos(m.mesh, v, p);
      EXPECT_EQ(IsMarked(m.mesh, v), onTop && p[1] <= 0);
    }
    PModelSelStackDestroy(stack);
    MeshDestroy(m.mesh);
    MeshDestroy(elsewhere);
  }
  PModelSelStackDestroy(empty);
  PModelSelStackDestroy(unread);
  MeshDestroy(f.mesh);
}

// A channel modifier over mesh operations that feeds each one's selection stack from its
// attributes and counts what the stack marks on a mesh into the operation's "useWorldXfrm".
struct StackModifier {
  CineItem *owner = nullptr;
  Mesh *mesh = nullptr;
  KxResult prepared = -1, evaluated = -1;
  uint32_t kind = 0;
};
struct StackInstance {
  PModelSelStack *stack;
  int32_t first, output;
};
int32_t ModTest(void *data, CineItem *item) { return item == ((StackModifier *)data)->owner; }
void *ModAlloc(void *data, CineModEvalObj *eval, CineItem *item, XObject) {
  StackModifier *m = (StackModifier *)data;
  StackInstance *inst = new StackInstance{PModelSelStackCreate(item), -1, -1};
  m->prepared = PModelSelStackPrepare(inst->stack, eval, &inst->first);
  inst->output = CineEval2AddChannel(eval, item, 3, CINE_MODCHAN_OUTPUT);
  return inst;
}
void ModEvaluate(void *data, void *instance, CineModAttrs *attrs, void *) {
  StackModifier *m = (StackModifier *)data;
  StackInstance *inst = (StackInstance *)instance;
  m->evaluated = PModelSelStackEvaluate(inst->stack, attrs, inst->first);
  uint32_t n = PModelSelStackEvaluateMesh(inst->stack, nullptr, m->mesh, nullptr, 0x1000, &m->kind, 0, 0);
  CineEval2AttrSetInt(attrs, inst->output, (int32_t)n);
}
void ModFree(void *, void *instance) {
  StackInstance *inst = (StackInstance *)instance;
  PModelSelStackDestroy(inst->stack);
  delete inst;
}
const CineMod2Callbacks kStackModifier = {ModTest, ModAlloc, ModEvaluate, nullptr, ModFree, nullptr,
                                          nullptr, nullptr,  nullptr,     nullptr, nullptr, nullptr};

TEST_F(PModelStackTest, ModifiersFeedTheirStacksFromAttributes) {
  FixtureMesh f = LoadFixture("cube");
  ASSERT_NE(f.mesh, nullptr);
  StackModifier m;
  m.owner = Make(PMODEL_TYPE_MESHOP);
  m.mesh = f.mesh;
  SetInt(m.owner, 2, (int32_t)PMODEL_KIND_VERX);
  Selector up, front;
  front.axis = 2;
  Layer(m.owner, NewSelector(&up));
  CineItem *top = Layer(m.owner, NewSelector(&front), 1);  // y > 0 or z > 0: 6 of 8
  ASSERT_EQ(Catch([&] { CineMod2Define("tt.selstack", "meshoperation", nullptr, &kStackModifier, &m, 0); }), 0);
  struct Case {
    int32_t enable, invert;
    int32_t count;
  } cases[] = {{1, 0, 6}, {1, 1, 6}, {0, 0, 4}};  // inverted: y > 0 or z <= 0
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << "enable " << k.enable << " invert " << k.invert);
    SetInt(top, 0, k.enable);
    SetInt(top, 2, k.invert);
    CineEval *eval = CineEvalCreate(scene);
    CineEvalSetAction(eval, Edit());
    ASSERT_EQ(Catch([&] { CinemaEvaluate(eval); }), 0);  // validation makes the instance
    EXPECT_EQ(CineEvalChannelInt(eval, m.owner, 3), k.count);
    EXPECT_EQ(m.prepared, 0);
    EXPECT_EQ(m.evaluated, 0);
    EXPECT_EQ(m.kind, PMODEL_KIND_VERX);
    CineEvalDestroy(eval);
  }
  EXPECT_EQ(PModelSelStackPrepare(nullptr, nullptr, nullptr), (KxResult)0x80000000u);
  EXPECT_EQ(PModelSelStackEvaluate(nullptr, nullptr, 0), (KxResult)0x80000000u);
  MeshDestroy(f.mesh);
}

// ---- Mesh-operation filters ----------------------------------------------------------------

// A mesh operation moving the points that pass its mark mode by +1 in x, or, growing, adding a
// triangle of new points at the first three points moved by its offset; its Match pairs its new
// points with the other's.  Compare answers the object's marker.
struct OpCalls {
  int evaluate = 0, reevaluate = 0, convert = 0, transforms = 0, matches = 0;
  uint32_t kind = 0, mode = 0;
  double grow = 0;  // non-zero: grows by this offset in x
  bool matching = true;
  std::vector<Vertex *> made;
  Polygon *triangle = nullptr;
  KxResult foreign = 0, known = 0;  // the context's answers for a stray point and a shared one
  Mesh *stray = nullptr;
  int pointPairs = 0, polygonPairs = 0;  // visited through the context's enumerations
  bool madeVisited = false;              // with the new points selected beside their pairs
};

// Accessors recording what they are made to select, and a visitor counting its calls.
KxResult AccessorSelect(XObject self, void *element) {
  ((std::vector<void *> *)TestObject::Of(self)->user)->push_back(element);
  return 0;
}
KxResult VisitorCount(XObject self) {
  ++*(int *)TestObject::Of(self)->user;
  return 0;
}
XCOMMethod gAccessor[8] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           (XCOMMethod)AccessorSelect};
XCOMMethod gVisitor[4] = {nullptr, nullptr, nullptr, (XCOMMethod)VisitorCount};

// Pairs of the kind (10 points, 11 polygons) through the context: the visits, and the elements
// selected in the source and target accessors.
int VisitPairs(XObject blend, int slot, std::vector<void *> *sources, std::vector<void *> *targets) {
  static const GUID *point = Guid("37B477FE-ED3C-4EDC-A4A8-9BB24F58A4E6");
  static const GUID *polygon = Guid("DD64141D-DC92-4348-B45B-F73FC64F1E52");
  static const GUID *visitor = Guid("C8FCAD70-DDDF-499E-A03B-A08B906D3E53");
  int visits = 0;
  TestObject *a = new TestObject, *b = new TestObject, *v = new TestObject;
  for (TestObject *t : {a, b}) {
    t->Add(point, gAccessor);
    t->Add(polygon, gAccessor);
  }
  a->user = sources, b->user = targets;
  v->Add(visitor, gVisitor);
  v->user = &visits;
  typedef KxResult (*EnumFn)(XObject, XObject, XObject, XObject);
  EXPECT_EQ(XCOM_METHOD(blend, slot, EnumFn)(blend, a->Ifc(), b->Ifc(), v->Ifc()), 0);
  for (TestObject *t : {a, b, v})
    XObjectRelease(t->Ifc());
  return visits;
}
OpCalls *Calls(XObject self) { return (OpCalls *)TestObject::Of(self)->user; }
KxResult OpEvaluate(XObject self, XObject object, uint32_t kind, uint32_t mode) {
  OpCalls *c = Calls(self);
  c->evaluate++, c->kind = kind, c->mode = mode;
  Mesh *m = MeshExtractNEW(object);
  std::vector<Vertex *> points;
  MeshEnumerateVrts(m, c->grow ? 0 : mode,
                    [](Vertex *v, void *d, void *) {
                      ((std::vector<Vertex *> *)d)->push_back(v);
                      return 0;
                    },
                    &points, nullptr, nullptr);
  if (c->grow) {
    c->made.clear();
    for (int i = 0; i < 3; i++) {
      double p[3];
      MeshVertexPos(m, points[i], p);
      p[0] += c->grow;
      c->made.push_back(MeshNewVertex(m, p));
    }
    c->triangle = MeshNewPolygon(m, Face(), 3, c->made.data(), 0);
    return 0;
  }
  for (Vertex *v : points) {
    double p[3];
    MeshVertexPos(m, v, p);
    p[0] += 1;
    MeshVertexSet(m, v, p);
  }
  return 0;
}
int32_t OpCompare(XObject self, XObject) { return TestObject::Of(self)->marker; }
KxResult OpConvert(XObject self, XObject) {
  Calls(self)->convert++;
  return 0;
}
KxResult OpReEvaluate(XObject self, XObject, uint32_t kind) {
  Calls(self)->reevaluate++;
  Calls(self)->kind = kind;
  return 0;
}
KxResult OpSetTransform(XObject self, const Matrix4 *) {
  Calls(self)->transforms++;
  return (KxResult)0x80000001u;  // accepted
}
KxResult OpMatch(XObject self, XObject other, XObject blend) {
  typedef KxResult (*SetFn)(XObject, void *, void *);
  typedef KxResult (*GetFn)(XObject, void *, void **);
  OpCalls *c = Calls(self), *o = Calls(other);
  c->matches++;
  if (!c->matching)
    return (KxResult)0x80000001u;
  for (size_t i = 0; i < c->made.size() && i < o->made.size(); i++)
    EXPECT_EQ(XCOM_METHOD(blend, 8, SetFn)(blend, c->made[i], o->made[i]), 0);
  std::vector<Vertex *> strays = AddPoints(c->stray, {0, 0, 0});
  c->foreign = XCOM_METHOD(blend, 8, SetFn)(blend, strays[0], o->made[0]);
  std::vector<void *> sources, targets;
  c->pointPairs = VisitPairs(blend, 10, &sources, &targets);
  c->madeVisited = sources.size() == targets.size() && !c->made.empty();
  for (size_t i = 0; c->madeVisited && i < c->made.size(); i++) {
    auto at = std::find(sources.begin(), sources.end(), (void *)c->made[i]);
    c->madeVisited = at != sources.end() && targets[at - sources.begin()] == (void *)o->made[i];
  }
  sources.clear(), targets.clear();
  c->polygonPairs = VisitPairs(blend, 11, &sources, &targets);
  void *same = nullptr;
  Mesh *source = nullptr;
  typedef KxResult (*MeshFn)(XObject, XObject *);
  XObject sourceObject = nullptr;
  if (XCOM_METHOD(blend, 4, MeshFn)(blend, &sourceObject) == 0) {
    source = MeshExtractNEW(sourceObject);
    c->known = XCOM_METHOD(blend, 6, GetFn)(blend, MeshVrtByIndex(source, 0), &same);
    if (same != MeshVrtByIndex(source, 0))
      c->known = -1;
    XObjectRelease(sourceObject);
  }
  return 0;
}
XCOMMethod gOp[10] = {nullptr,
                      nullptr,
                      nullptr,
                      (XCOMMethod)OpEvaluate,
                      (XCOMMethod)OpCompare,
                      (XCOMMethod)OpConvert,
                      (XCOMMethod)OpReEvaluate,
                      (XCOMMethod)OpSetTransform,
                      (XCOMMethod)OpMatch,
                      (XCOMMethod)NoClone};

XObject NewOp(OpCalls *calls, int32_t compare = 0) {
  TestObject *t = new TestObject;
  t->Add(Operation2(), gOp);
  t->user = calls;
  t->marker = compare;
  return t->Ifc();
}

// A mesh tracker that reports filter flags and records the change masks it is given.
struct TrackerCalls {
  uint32_t flags = 0;
  std::vector<uint32_t> changes;
};
KxResult TrackAddChange(XObject self, uint32_t bits) {
  ((TrackerCalls *)TestObject::Of(self)->user)->changes.push_back(bits);
  return 0;
}
KxResult TrackFilter(XObject self, uint32_t *out) {
  *out = ((TrackerCalls *)TestObject::Of(self)->user)->flags;
  return 0;
}
KxResult TrackReport(XObject, void *, uint32_t) { return 0; }
XCOMMethod gTracker[16] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr, (XCOMMethod)TrackAddChange, (XCOMMethod)TrackReport,
                           (XCOMMethod)TrackReport, nullptr, (XCOMMethod)TrackFilter};

TEST_F(PModelStackTest, FiltersAreMadeKeptAndUpdatedAcrossEvaluations) {
  FixtureMesh f = LoadFixture("sphere");
  ASSERT_NE(f.mesh, nullptr);
  // numpy: how many points have y > 0.
  std::vector<double> above =
      FixtureOracle("pos = fixture(sys.stdin.read().strip())[0]\nprint(int((pos[:, 1] > 0).sum()))\n", "sphere");
  ASSERT_EQ(above.size(), 1u);
  MeshStack *bottom = MeshStackCreate();
  ASSERT_EQ(MeshStackApplyMesh(bottom, f.mesh, MESHAPPLY_GENERATOR, "base"), 1);
  CineItem *item = Make(PMODEL_TYPE_MESHOP);
  SetInt(item, 2, (int32_t)PMODEL_KIND_VERX);
  Selector sel;
  sel.lock = true;  // the evaluation holds that lock: the tests must not wait on workers for it
  Layer(item, NewSelector(&sel));
  PModelSelStack *selection = Fed(item);
  Matrix4 xf;
  Matrix4Ident(&xf);
  OpCalls first, same, compatible, other;
  XObject ops[4] = {NewOp(&first), NewOp(&same, 2), NewOp(&compatible, 1), NewOp(&other, 0)};
  MeshStack *stacks[4];
  EvalFilterNode *node = nullptr;
  PortRecorder events("pmodelglobal");
  // A new filter: the operation moves the selected points.
  stacks[0] = MeshStackCopy(bottom);
  EXPECT_EQ(PModelMeshStackAddFilter(item, stacks[0], ops[0], selection, &xf, &node), 0u);
  ASSERT_NE(node, nullptr);
  EvalFilterNode *made = node;
  Mesh *result = MeshStackEvaluate(stacks[0]);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(first.evaluate, 1);
  EXPECT_EQ(first.kind, PMODEL_KIND_VERX);
  EXPECT_EQ(first.mode, 0x1000u);
  EXPECT_EQ(first.transforms, 1) << "a mesh operation needs the world transform";
  EXPECT_EQ(MeshStackHasProcedural(stacks[0]), 1);
  EXPECT_EQ(MeshIsProcedural(result), 1);
  EXPECT_EQ(events.CodesFor(item), (std::vector<uint32_t>{2, 3}));
  uint32_t moved = 0;
  for (uint32_t i = 0; i < MeshNumVrts(f.mesh); i++) {
    double a[3], b[3];
    MeshVertexPos(f.mesh, MeshVrtByIndex(f.mesh, (int32_t)i), a);
    MeshVertexPos(result, MeshVrtByIndex(result, (int32_t)i), b);
    if (b[0] != a[0]) {
      moved++;
      EXPECT_NEAR(b[0], a[0] + 1, 1e-6);
      EXPECT_GT(a[1], 0);
    }
  }
  EXPECT_EQ(moved, (uint32_t)above[0]);
  // The same operation again: the filter and its mesh stay.
  stacks[1] = MeshStackCopy(bottom);
  EXPECT_EQ(PModelMeshStackAddFilter(item, stacks[1], ops[1], selection, &xf, &node), 2u);
  EXPECT_EQ(node, made);
  EXPECT_EQ(MeshStackEvaluate(stacks[1]), result);
  EXPECT_EQ(first.evaluate + same.evaluate + same.reevaluate, 1);
  // A compatible one takes the filter over and evaluates again on its result.
  stacks[2] = MeshStackCopy(bottom);
  EXPECT_EQ(PModelMeshStackAddFilter(item, stacks[2], ops[2], selection, &xf, &node), 1u);
  EXPECT_EQ(node, made);
  EXPECT_EQ(compatible.convert, 1);
  MeshStackEvaluate(stacks[2]);
  EXPECT_EQ(compatible.reevaluate, 1);
  EXPECT_EQ(compatible.evaluate + first.evaluate - 1, 0);
  EXPECT_EQ(sel.begins.load(), 1) << "an updated filter does not evaluate its selection again";
  // Its evaluation reports the update's change mask (0xE20: positions, maps and values) to a
  // tracker that does not collect edits itself, in the listener bits of the mesh header.
  XObject filter = EvalStackFilterGetFilter(made);
  ASSERT_NE(filter, nullptr);
  typedef KxResult (*IdentFn)(XObject, const char **);
  const char *ident = nullptr;
  EXPECT_EQ(XCOM_METHOD(filter, 6, IdentFn)(filter, &ident), 0);
  EXPECT_STREQ(ident, CineItemIdentString(item));
  static const GUID *meshFilterIID = Guid(IKXMESHFILTER_IID_TEXT);
  static const GUID *trackerIID = Guid("8FAD284F-C289-40AB-97D2-63932385BAB6");
  XObject meshFilter = XObjectQuery(filter, meshFilterIID);
  ASSERT_NE(meshFilter, nullptr);
  TrackerCalls tc;
  TestObject *tracker = new TestObject;
  tracker->Add(trackerIID, gTracker);
  tracker->user = &tc;
  Mesh *scratch = MeshInstCreate(f.mesh, 0);
  typedef KxResult (*EvalFn)(XObject, void *, XObject);
  EXPECT_EQ(XCOM_METHOD(meshFilter, 4, EvalFn)(meshFilter, scratch, tracker->Ifc()), 0);
  EXPECT_EQ(tc.changes, (std::vector<uint32_t>{0x1C1}));
  EXPECT_EQ(compatible.reevaluate, 2);
  MeshDestroy(scratch);
  XObjectRelease(meshFilter);
  XObjectRelease(tracker->Ifc());
  // Another operation gets a filter of its own.
  stacks[3] = MeshStackCopy(bottom);
  EXPECT_EQ(PModelMeshStackAddFilter(item, stacks[3], ops[3], selection, &xf, &node), 0u);
  EXPECT_NE(node, made);
  MeshStackEvaluate(stacks[3]);
  EXPECT_EQ(other.evaluate, 1);
  // Missing arguments.
  EXPECT_EQ(PModelMeshStackAddFilter(item, nullptr, ops[0], selection, &xf, &node), 0xFFFFFFFFu);
  EXPECT_EQ(PModelMeshStackAddFilter(item, stacks[3], nullptr, selection, &xf, &node), 0xFFFFFFFFu);
  EXPECT_EQ(PModelMeshStackAddFilter(item, stacks[3], ops[0], nullptr, &xf, &node), 0xFFFFFFFFu);
  EXPECT_EQ(PModelMeshStackAddFilter(item, stacks[3], ops[0], selection, &xf, nullptr), 0xFFFFFFFFu);
  for (MeshStack *s : stacks)
    MeshStackDestroy(s);
  MeshStackDestroy(bottom);
  for (XObject op : ops)
    XObjectRelease(op);
  PModelSelStackDestroy(selection);
  MeshDestroy(f.mesh);
}

// Two stacks over one cube, each with a filter of the same item whose operation adds a
// triangle of new points (at +1 and +3 in x): an operation that pairs its new points with the
// other's through the blend context gets them and, completed from its points, the triangle
// paired, so blends move the new points along x to the target's (the straight line between the
// two offsets); feature matching alone finds the triangles too far apart.
TEST_F(PModelStackTest, OperationsPairTheirOwnResultsForBlends) {
  FixtureMesh f = LoadFixture("cube");
  ASSERT_NE(f.mesh, nullptr);
  MeshStack *bottom = MeshStackCreate();
  ASSERT_EQ(MeshStackApplyMesh(bottom, f.mesh, MESHAPPLY_GENERATOR, "base"), 1);
  CineItem *item = Make(PMODEL_TYPE_MESHOP);
  PModelSelStack *selection = PModelSelStackCreate(item);
  Matrix4 xf;
  Matrix4Ident(&xf);
  for (bool matching : {true, false}) {
    SCOPED_TRACE(matching ? "matching" : "features only");
    OpCalls a, b;
    a.grow = 1, b.grow = 3;
    a.matching = b.matching = matching;
    a.stray = MeshCreate();
    XObject opA = NewOp(&a), opB = NewOp(&b);
    MeshStack *sa = MeshStackCopy(bottom), *sb = MeshStackCopy(bottom);
    EvalFilterNode *na = nullptr, *nb = nullptr;
    ASSERT_EQ(PModelMeshStackAddFilter(item, sa, opA, selection, &xf, &na), 0u);
    ASSERT_EQ(PModelMeshStackAddFilter(item, sb, opB, selection, &xf, &nb), 0u);
    Mesh *A = MeshStackEvaluate(sa), *B = MeshStackEvaluate(sb);
    ASSERT_TRUE(A && B && A != B);
    ASSERT_EQ(a.made.size(), 3u);
    PModelEquivalence *eq = PModelEquivalenceCreate(sa, sb);
    ASSERT_NE(eq, nullptr);
    EXPECT_EQ(a.matches, 1) << "the source filter's operation is asked";
    EXPECT_EQ(b.matches, 0);
    for (int i = 0; i < 8; i++)
      EXPECT_EQ(PModelEquivalentVrt(eq, MeshVrtByIndex(A, i)), MeshVrtByIndex(A, i)) << "shared point " << i;
    for (int i = 0; i < 3; i++)
      EXPECT_EQ(PModelEquivalentVrt(eq, a.made[i]), matching ? b.made[i] : nullptr) << i;
    EXPECT_EQ(PModelEquivalentPol(eq, a.triangle), matching ? b.triangle : nullptr);
    if (matching) {
      EXPECT_EQ(a.foreign, (KxResult)0x80000017u) << "a point of another mesh";
      EXPECT_EQ(a.known, 0) << "a shared point is its own equivalent";
      EXPECT_EQ(a.pointPairs, 8 + 3) << "the shared points and the new ones";
      EXPECT_EQ(a.polygonPairs, 6) << "the shared faces; the triangle is completed later";
      EXPECT_TRUE(a.madeVisited);
      // The mesh library's blend object over the two stacks finds the same pairs.
      static const GUID *synthBlend = Guid("590F4482-3EDE-47DB-A260-651B687D2B1E");
      XObject stackA = EvalStackToExport(sa), stackB = EvalStackToExport(sb);
      XObject ba = XObjectQuery(stackA, synthBlend), bb = XObjectQuery(stackB, synthBlend);
      ASSERT_TRUE(ba && bb);
      typedef KxResult (*MakeFn)(XObject, XObject, XObject *);
      typedef KxResult (*GetFn)(XObject, void *, void **);
      XObject blendObject = nullptr;
      ASSERT_EQ(XCOM_METHOD(ba, 3, MakeFn)(ba, bb, &blendObject), 0);
      for (int i = 0; i < 3; i++) {
        void *got = nullptr;
        EXPECT_EQ(XCOM_METHOD(blendObject, 6, GetFn)(blendObject, a.made[i], &got), 0);
        EXPECT_EQ(got, (void *)b.made[i]);
      }
      void *tri = nullptr;
      EXPECT_EQ(XCOM_METHOD(blendObject, 7, GetFn)(blendObject, a.triangle, &tri), 0);
      EXPECT_EQ(tri, (void *)b.triangle);
      for (XObject o : {blendObject, ba, bb, stackA, stackB})
        XObjectRelease(o);
    }
    // Blends: weight 0 an exact copy; a second blend from the same equivalence moves again.
    for (double weight : {1.0, 0.5, 0.0, 1.0}) {
      SCOPED_TRACE(weight);
      Mesh *blend = PModelCreateBlendMeshFromEquivalence(eq, weight);
      ASSERT_NE(blend, nullptr);
      ASSERT_EQ(MeshNumVrts(blend), 11u);
      for (int i = 0; i < 11; i++) {
        double p[3], q[3];
        MeshVertexPos(A, MeshVrtByIndex(A, i), p);
        MeshVertexPos(blend, MeshVrtByIndex(blend, i), q);
        double dx = matching && i >= 8 ? weight * (b.grow - a.grow) : 0;
        EXPECT_NEAR(q[0], p[0] + dx, 1e-6) << i;
        EXPECT_EQ(q[1], p[1]) << i;
        EXPECT_EQ(q[2], p[2]) << i;
      }
      PModelDestroyBlendMesh(blend);
    }
    PModelEquivalenceDestroy(eq);
    MeshStackDestroy(sa);
    MeshStackDestroy(sb);
    XObjectRelease(opA);
    XObjectRelease(opB);
    MeshDestroy(a.stray);
  }
  PModelSelStackDestroy(selection);
  MeshStackDestroy(bottom);
  MeshDestroy(f.mesh);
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
