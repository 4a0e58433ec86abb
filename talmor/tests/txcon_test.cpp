// The texture context: one Tableau per time sample built by asking the
// scene's items in order (the skipped types never, the render item last),
// refreshes under a kind restriction, the adders' restriction, and
// dependent contexts that borrow a Tableau.
#include <string.h>

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/ckpt.h>
#include <brevik/undo.h>
#include <talmor/eval.h>
#include <talmor/item.h>

#include "faultinject.h"
#include "scenetest.h"
#include "tblxtest.h"

namespace {

::testing::Environment *const gEnv =
    AddStartedEnvironment(StartTableauProgram, StopTableauProgram, true);

// Item types: two plain element sources, a light (5), the five types a
// collection skips, and the render item (9); every one of them has a
// counting source.
const int32_t kSkipped[] = {18, 12, 6, 8};
const int32_t kRender = 9, kLight = 5;
int32_t gPlainA, gPlainB, gNoSource;

struct Asked {
  CineItem *item;
  int32_t method;  // 1 elements, 2 single-item elements
  float time, duration;
};
std::vector<Asked> gAsked;
MockElt gSurfData, gLightData;
XObject gSurface, gLight;

void Ask(CineItem *item, TxCon *context, int32_t method) {
  Tableau *t = TxConGetTableau(context);
  float duration = -1;
  const float time = TableauGetTime(t, &duration);
  gAsked.push_back({item, method, time, duration});
  // Lights add a light element, everything else a surface.
  TxConAddElement(context, CineItemTestType(item, kLight) ? gLight : gSurface, NULL);
}
void AddElements(void *, CineItem *item, TxCon *context) { Ask(item, context, 1); }
void AddSingle(void *, CineItem *item, TxCon *context) { Ask(item, context, 2); }
// The kind test: lights answer for kind 2, everything else for kind 0.
int32_t Test(void *, CineItem *item, int32_t kind) {
  return CineItemTestType(item, kLight) ? kind == TABLEAU_LIGHT : kind == TABLEAU_SURFACE;
}
const TableauItemFuncs kSource = {AddElements, AddSingle, NULL, NULL, NULL, NULL, Test};

int32_t Define(const char *name, int32_t code) {
  int32_t type = -1;
  EXPECT_EQ(Catch([&] {
              CinePackageDefine(name);
              type = CineDefineType(code, 0, name);
            }),
            0)
      << name;
  return type;
}

class TxConTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static const char *const kNames[] = {"tt.xfrm", "tt.layer", "tt.camera", "tt.txloc"};
    for (size_t i = 0; i < 4; i++)
      ASSERT_EQ(Define(kNames[i], kSkipped[i]), kSkipped[i]);
    ASSERT_EQ(Define("tt.render", kRender), kRender);
    ASSERT_EQ(Define("tt.light", kLight), kLight);
    gPlainA = Define("tt.plainA", 0);
    gPlainB = Define("tt.plainB", 0);
    gNoSource = Define("tt.nosource", 0);
    ASSERT_EQ(Catch([] {
                for (const char *p : {"tt.xfrm", "tt.layer", "tt.camera", "tt.txloc", "tt.render",
                                      "tt.light", "tt.plainA", "tt.plainB"})
                  TableauItemPackage(p, &kSource, NULL);
              }),
              0);
    Settle();
    gSurface = MakeElementObject(1u << TABLEAU_SURFACE, &gSurfData);
    gLight = MakeElementObject(1u << TABLEAU_LIGHT, &gLightData);
  }
  static void TearDownTestSuite() {
    XObjectRelease(gSurface);
    XObjectRelease(gLight);
  }
  void SetUp() override {
    gAsked.clear();
    UndoSysMasterEnable();
    ASSERT_EQ(InBlock([&] { scene = CinemaCreate(0); }), 0);
    action = CineActionGetDefault(scene, CINE_ACTION_EDIT);
  }
  void TearDown() override {
    for (TxCon *c : contexts)
      EXPECT_EQ(Catch([&] { TxConDestroy(c); }), 0);
    UndoSysClear();
    UndoSuspendBegin();
    EXPECT_EQ(Catch([&] { CinemaDestroy(scene); }), 0);
    UndoSuspendEnd();
    UndoSysClear();
  }
  CineItem *Item(int32_t type) {
    CineItem *made = nullptr;
    EXPECT_EQ(InBlock([&] { made = CineItemCreate(scene, type); }), 0);
    return made;
  }
  TxCon *Context(CineItem *render) {
    TxCon *c = nullptr;
    EXPECT_EQ(Catch([&] { c = TxConCreate(render, action); }), 0);
    if (c)
      contexts.push_back(c);
    return c;
  }
  void Forget(TxCon *c) { contexts.erase(std::find(contexts.begin(), contexts.end(), c)); }

  Cinema *scene = nullptr;
  CineAction *action = nullptr;
  std::vector<TxCon *> contexts;
};

TEST_F(TxConTest, SamplesAskEveryItemInSceneOrderAndTheRenderItemLast) {
  std::mt19937 rng(1906);
  const int32_t pool[] = {gPlainA, gPlainB, gNoSource, kLight, 18, 12, 6, 8};
  CineItem *render = nullptr;
  std::vector<CineItem *> expected;
  for (int i = 0; i < 200; i++) {
    if (i == 37) {  // the render item sits among the others
      render = Item(kRender);
      continue;
    }
    const int32_t type = pool[std::uniform_int_distribution<int>(0, 7)(rng)];
    CineItem *it = Item(type);
    ASSERT_TRUE(it);
    if (type == gPlainA || type == gPlainB || type == kLight)
      expected.push_back(it);
  }
  // Scene order: by type code, in creation order within a type.
  std::stable_sort(expected.begin(), expected.end(),
                   [](CineItem *a, CineItem *b) { return CineItemType(a) < CineItemType(b); });
  expected.push_back(render);
  ASSERT_EQ(CineRenderItem(scene), render);

  TxCon *c = Context(render);
  ASSERT_TRUE(c);
  const double offsets[4] = {0.0, 0.01, 0.025, 0.0625};
  const double frame = 1.5;
  ASSERT_EQ(Catch([&] {
              TxConSetMultiples(c, 3, offsets);
              TxConSetFrame(c, frame);
            }),
            0);
  ASSERT_EQ(TxConSampleCount(c), 3);
  std::vector<Tableau *> tableaus;
  for (int k = 0; k < 3; k++) {
    SCOPED_TRACE(k);
    gAsked.clear();
    Tableau *t = nullptr;
    ASSERT_EQ(Catch([&] { t = TxConUpdate(c, k); }), 0);
    ASSERT_TRUE(t);
    tableaus.push_back(t);
    float duration = -1;
    EXPECT_EQ(TableauGetTime(t, &duration), (float)(frame + offsets[k]));
    EXPECT_EQ(duration, (float)((frame + offsets[k + 1]) - (frame + offsets[k])));
    ASSERT_EQ(gAsked.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
      EXPECT_EQ(gAsked[i].item, expected[i]) << i;
      EXPECT_EQ(gAsked[i].method, 1);
      EXPECT_EQ(gAsked[i].time, (float)(frame + offsets[k]));
    }
    const int32_t lights = (int32_t)std::count_if(expected.begin(), expected.end(), [](CineItem *it) {
      return CineItemTestType(it, kLight) != 0;
    });
    EXPECT_EQ(TableauEltCount(t, TABLEAU_LIGHT), lights);
    EXPECT_EQ(TableauEltCount(t, TABLEAU_SURFACE), (int32_t)expected.size() - lights);
    for (int32_t i = 0; i < TableauEltCount(t, TABLEAU_SURFACE); i++)
      EXPECT_NE(TableauEltItem(TableauEltByIndex(t, TABLEAU_SURFACE, i)), nullptr);
  }
  EXPECT_EQ(TxConGetTableau(c), tableaus[2]);

  // A refresh of the lights asks again only the items that answer for them.
  gAsked.clear();
  const int32_t surfaces = TableauEltCount(tableaus[1], TABLEAU_SURFACE);
  ASSERT_EQ(Catch([&] { TxConRefresh(c, 1, TABLEAU_LIGHT); }), 0);
  EXPECT_EQ(TxConKindRestriction(c), TABLEAU_LIGHT);
  EXPECT_EQ(TableauEltCount(tableaus[1], TABLEAU_SURFACE), surfaces);
  for (const Asked &a : gAsked)
    EXPECT_TRUE(CineItemTestType(a.item, kLight) || a.item == render);
  EXPECT_EQ(TableauEltCount(tableaus[1], TABLEAU_LIGHT),
            (int32_t)std::count_if(gAsked.begin(), gAsked.end(),
                                   [](const Asked &a) { return CineItemTestType(a.item, kLight) != 0; }));

  // Under the light restriction a surface adds nothing and returns null;
  // instances add nothing either.
  ASSERT_EQ(Catch([&] {
              EXPECT_EQ(TxConAddElement(c, gSurface, NULL), nullptr);
              EXPECT_EQ(TxConAddInstance(c, gSurface, gLight, NULL), nullptr);
            }),
            0);
  EXPECT_EQ(TableauEltCount(tableaus[1], TABLEAU_SURFACE), surfaces);
}

TEST_F(TxConTest, DependentContextsBorrowTheSourceTableau) {
  CineItem *render = Item(kRender);
  Item(gPlainA);
  TxCon *source = Context(render);
  const double offsets[2] = {0, 0};
  Tableau *t = nullptr;
  ASSERT_EQ(Catch([&] {
              TxConSetMultiples(source, 1, offsets);
              TxConSetFrame(source, 0.25);
              t = TxConUpdate(source, 0);
            }),
            0);
  float duration = -1;
  EXPECT_EQ(TableauGetTime(t, &duration), 0.25f);
  EXPECT_EQ(duration, 0.f);
  const int32_t before = TableauEltCount(t, TABLEAU_SURFACE);

  // One dependent gives the Tableau back before it goes, the other does
  // not: neither may destroy it.
  for (bool giveBack : {true, false}) {
    SCOPED_TRACE(giveBack);
    TxCon *dependent = Context(render);
    ASSERT_EQ(Catch([&] { EXPECT_EQ(TxConCopyStates(dependent, source), t); }), 0);
    ASSERT_EQ(Catch([&] { TxConAddElement(dependent, gSurface, NULL); }), 0);
    EXPECT_EQ(TableauEltCount(t, TABLEAU_SURFACE), before + 1 + (giveBack ? 0 : 1));
    if (giveBack)
      TxConSetTableau(dependent, NULL);
    ASSERT_EQ(Catch([&] {
                TxConPurge(dependent);
                TxConDestroy(dependent);
              }),
              0);
    Forget(dependent);
  }
  EXPECT_EQ(TxConGetTableau(source), t);
  EXPECT_EQ(TableauEltCount(t, TABLEAU_SURFACE), before + 2);
  ASSERT_EQ(Catch([&] { TxConAddElement(source, gSurface, NULL); }), 0);

  // A second update of the sample makes a new Tableau.
  gAsked.clear();
  ASSERT_EQ(Catch([&] { TxConUpdate(source, 0); }), 0);
  EXPECT_EQ(TableauEltCount(TxConGetTableau(source), TABLEAU_SURFACE), before);
  EXPECT_EQ(gAsked.size(), 2u);
}

// A frame whose making fails at any allocation (an evaluation, a sample's shader cache)
// leaves no evaluation behind and frees each one once; the next frame is made whole.
TEST_F(TxConTest, AFrameThatFailsAtAnyAllocationDestroysEachEvaluationOnce) {
  struct Run {
    TxCon *c;
    bool leftFrame = false;
  } run{Context(Item(kRender))};
  const double offsets[3] = {0, 0.25, 0.5};
  ASSERT_EQ(Catch([&] { TxConSetMultiples(run.c, 2, offsets); }), 0);
  const int64_t made = SweepAllocationFailures(
      [](void *p) {
        Run *r = static_cast<Run *>(p);
        KxResult code = 0;
        if (CKPT_BEGIN()) {
          CkptSuckCode(&code);
        } else {
          TxConSetFrame(r->c, 1.0);
          CkptEnd();
        }
        if (code)
          r->leftFrame |= TxConGetEvalFrame(r->c) != nullptr;
        TxConPurge(r->c);
        CkptRecover(code);
      },
      &run);
  EXPECT_GT(made, 5);  // three evaluations at least, and the caches
  EXPECT_FALSE(run.leftFrame);
  ASSERT_EQ(Catch([&] { TxConSetFrame(run.c, 2.0); }), 0);
  EXPECT_NE(TxConGetEvalFrame(run.c), nullptr);
}

// Channel values of the instanceable path: compared by key, and adding
// their elements through the context's sink when asked.
struct InstVal {
  int32_t key;
  int32_t calls = 0;
  std::vector<XObject> elements;
};
InstVal *ValOf(XObject o) { return (InstVal *)((XCOMInstance *)o->instance)->data; }
KxResult ValCompare(XObject self, XObject other) {
  return (KxResult)((ValOf(self)->key > ValOf(other)->key) - (ValOf(self)->key < ValOf(other)->key));
}
KxResult ValAddElements(XObject self, XObject context, XObject, XObject) {
  InstVal *v = ValOf(self);
  v->calls++;
  for (XObject e : v->elements) {
    KxResult r = TBX_CALL(TBXSINK, TbxSink, context, AddInstanceableElement)(context, e, NULL);
    if (r)
      return r;
  }
  return 0;
}
XCOMMethod gValMethods[TABLEAUINSTANCEABLE_SLOTS];

// An instanceable without a surface of its own is asked for its elements
// through a stand-in sink, which answers every method but the item test (0),
// the instance item (null) and the adding of an element as not implemented,
// each through its own slot's type.  Adding nothing leaves no surface.
struct SinkProbe {
  std::vector<KxResult> answers;
  KxResult itemTest = -1;
  XObject instanceItem = nullptr, out = nullptr;
  float time = 7, duration = 7;
};
KxResult ProbeAddElements(XObject self, XObject sink, XObject, XObject) {
  SinkProbe *p = (SinkProbe *)((XCOMInstance *)self->instance)->data;
  p->answers = {TBX_CALL(TBXSINK, TbxSink, sink, Time)(sink, &p->time, &p->duration),
                TBX_CALL(TBXSINK, TbxSink, sink, AddElement)(sink, self, nullptr),
                TBX_CALL(TBXSINK, TbxSink, sink, AddInstance)(sink, self, self, nullptr),
                TBX_CALL(TBXSINK, TbxSink, sink, Evaluation)(sink, 0, &p->out),
                TBX_CALL(TBXSINK, TbxSink, sink, BinShader)(sink, self, nullptr, &p->out),
                TBX_CALL(TBXSINK, TbxSink, sink, UpdateElements)(sink, self, 0),
                TBX_CALL(TBXSINK, TbxSink, sink, UpdateAll)(sink),
                TBX_CALL(TBXSINK, TbxSink, sink, EltEvent)(sink, self, 1),
                TBX_CALL(TBXSINK, TbxSink, sink, InstEvent)(sink, self, 1),
                TBX_CALL(TBXSINK, TbxSink, sink, AddInstanceItem)(sink, self, self, self, nullptr, nullptr)};
  p->itemTest = TBX_CALL(TBXSINK, TbxSink, sink, ItemTest)(sink, self);
  p->instanceItem = TBX_CALL(TBXSINK, TbxSink, sink, InstanceItem)(sink);
  return 0;
}
XCOMMethod gProbeMethods[TABLEAUINSTANCEABLE_SLOTS] = {
    nullptr, nullptr, nullptr, XCOM_NOTIMPL(TbxInstableCompareFunc), (XCOMMethod)ProbeAddElements,
    XCOM_NOTIMPL(TbxInstableSourceFunc)};

TEST_F(TxConTest, TheStandInSinkOfAnInstanceableAnswersEachSlotAsItsOwn) {
  if (!XCOMObjectDefined("tt.sinkprobe")) {
    ASSERT_EQ(Catch([] {
                XCOMDefineObject("tt.sinkprobe", NULL);
                XCOMAddInterface("tt.sinkprobe", GUIDLookup(TABLEAUITEMQUERY_IID_TEXT), gProbeMethods);
              }),
              0);
  }
  SinkProbe probe;
  XObject o = XObjectAllocate("tt.sinkprobe", &probe, NULL);
  ASSERT_NE(o, nullptr);
  XObject surface = o;
  ASSERT_EQ(Catch([&] { surface = TableauInstanceableToSurface(o); }), 0);
  EXPECT_EQ(surface, nullptr);
  ASSERT_EQ(probe.answers.size(), 10u);
  for (size_t i = 0; i < probe.answers.size(); i++)
    EXPECT_EQ(probe.answers[i], KXe_NOTIMPL) << i;
  EXPECT_EQ(probe.itemTest, 0);
  EXPECT_EQ(probe.instanceItem, nullptr);
  EXPECT_EQ(probe.out, nullptr);
  EXPECT_EQ(probe.time, 7.0f);
  EXPECT_EQ(probe.duration, 7.0f);
  XObjectRelease(o);
}

TEST_F(TxConTest, InstanceablesFillOneEntryPerKeyAndInstanceItPerCall) {
  static int32_t instable = 0;
  if (!instable) {
    instable = Define("tt.instable", 0);
    ASSERT_EQ(Catch([] {
                CineTypeAddTag(instable, "inst.channel", "none");
                gValMethods[TBXINSTABLE_SLOT_Compare] = (XCOMMethod)ValCompare;
                gValMethods[TBXINSTABLE_SLOT_AddElements] = (XCOMMethod)ValAddElements;
                XCOMDefineObject("tt.instval", NULL);
                XCOMAddInterface("tt.instval", GUIDLookup(TABLEAUITEMQUERY_IID_TEXT), gValMethods);
              }),
              0);
    Settle();
  }
  CineItem *render = Item(kRender);
  CineItem *item = Item(instable);
  TxCon *c = Context(render);
  const double offsets[2] = {0, 0.5};
  Tableau *t = nullptr;
  ASSERT_EQ(Catch([&] {
              TxConSetMultiples(c, 1, offsets);
              TxConSetFrame(c, 0);
              t = TxConUpdate(c, 0);
            }),
            0);
  const int32_t surfaces = TableauEltCount(t, TABLEAU_SURFACE);  // the render item's

  MockElt d[3];
  InstVal a, b;
  a.key = 1;
  b.key = 2;
  std::vector<XObject> held;
  for (int i = 0; i < 3; i++) {
    held.push_back(MakeElementObject(1u << TABLEAU_SURFACE, &d[i]));
    (i < 2 ? a : b).elements.push_back(held.back());
  }
  XObject va = XObjectAllocate("tt.instval", &a, NULL), vb = XObjectAllocate("tt.instval", &b, NULL);
  const double origin[3] = {0, 0, 0};
  XObject placement = MakeInstance(origin, Identity());
  for (XObject v : {va, va, vb, va, vb})
    ASSERT_EQ(Catch([&] { TxConAddInstanceable(c, item, NULL, placement, v, v, v); }), 0);
  EXPECT_EQ(a.calls, 1);
  EXPECT_EQ(b.calls, 1);
  ASSERT_EQ(TableauEltCount(t, TABLEAU_SURFACE), surfaces + 3);
  for (int i = 0; i < 3; i++) {
    TableauElt *e = TableauEltByIndex(t, TABLEAU_SURFACE, surfaces + i);
    EXPECT_STREQ(XObjectType(TableauEltObject(e)), "tableau.instance");  // wrapped
    EXPECT_EQ(TableauInstCount(e), i < 2 ? 3 : 2);
    EXPECT_NE(TableauEltShader(e), nullptr);  // hidden: the hidden-item shader
  }
  // Outside the filling of an entry an instanceable element is refused.
  EXPECT_EQ(Catch([&] { TxConAddInstanceableElement(c, held[0], NULL); }), (KxResult)0x80000009);
  // The context's sink passes a Tableau method's result back.
  XObject sink = TxConAsXObject(c);
  EXPECT_EQ(TBX_CALL(TBXSINK, TbxSink, sink, EltEvent)(sink, held[0], 15), KXe_NOTFOUND);
  ASSERT_EQ(Catch([&] { TxConPurge(c); }), 0);  // the records go with the Tableau
  for (XObject o : held)
    XObjectRelease(o);
  XObjectRelease(va);
  XObjectRelease(vb);
  XObjectRelease(placement);
}

}  // namespace
