// Layered shaders built from a "shaderStack" of stand-in layer and group
// evaluators: the layers kept, their order and switched-off state for a
// table of small trees, the bytes of the fixed packets, the effect and
// default-shader layers over a real mesh bin of the cube fixture, and the
// texture context's shader cache (same key, dissolve keys, instancing of a
// second bin's equal key, releases and purges).
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/cache.h>
#include <brevik/db.h>
#include <brevik/exotype.h>
#include <brevik/hygraph.h>
#include <brevik/port.h>
#include <talmor/mbin.h>
#include <talmor/mesh.h>
#include <talmor/pvmath.h>
#include <talmor/shade.h>
#include <talmor/svpacket.h>
#include <talmor/tblx.h>
#include <talmor/vertex.h>

#include "dbcapture.h"
#include "faultinject.h"
#include "meshfixture.h"
#include "pyoracle.h"
#include "shadetest.h"
#include "svectest.h"
#include "tblxtest.h"

namespace {

// The shade unit stays started for the program, so that its registrations
// (layer types, the layer modifiers) are made once: each test's start and
// stop only count.
int32_t StartProgram() {
  return StartInOrder({{StartTableauProgram, StopTableauProgram},
                       {[] { return (int32_t)(ShadeStartup() == 1); }, ShadeShutdown}});
}
void StopProgram() {
  ShadeShutdown();
  StopTableauProgram();
}
::testing::Environment *const gEnv = AddStartedEnvironment(StartProgram, StopProgram, true);

// One stand-in evaluator: a plain layer, or a group (mask) with its members.
struct Filter {
  CineItem *item = nullptr;
  bool mask = false;
  int32_t enable = 1;
  double opacity = 1.0;
  int32_t mode = 0;
  int32_t opaque = 0;
  int32_t subMask = 0, parentSubMask = 0, surfType = 0, addLayer = 0;
  std::vector<std::pair<const char *, uint32_t>> packets;  // what it reads (2) and writes (1)
  EvalStack *inner = nullptr;
  int32_t evaluations = 0;
};

Filter *Of(XObject self) { return static_cast<Filter *>(XObjectCastTrans(self)); }
const char *Kind(XObject) { return "tst.lsFilter"; }
int32_t Compare(XObject, XObject) { return 0; }
KxResult Update(XObject, XObject) { return 0; }
KxResult Ident(XObject, const char **out) {
  *out = nullptr;
  return KXe_NOTIMPL;
}
int32_t Blend(XObject self, double *opacity, int32_t *invert, int32_t *mode) {
  *opacity = Of(self)->opacity;
  *invert = 0;
  *mode = Of(self)->mode;
  return Of(self)->enable;
}
int32_t Opaque(XObject self) { return Of(self)->opaque; }
KxResult GetVType(XObject self, XObject *out) {
  XObject t = VTypeAllocate("sample");
  for (const auto &p : Of(self)->packets)
    VTypeAddPacket(t, p.first, p.second);
  *out = t;
  return 0;
}
KxResult GetItem(XObject self, CineItem **out) {
  *out = Of(self)->item;
  return 0;
}
void Evaluate(XObject self, XObject, GV *, int32_t) { Of(self)->evaluations++; }
KxResult Stack(XObject self, EvalStack **out) {
  *out = Of(self)->inner;
  return 0;
}
int32_t SubMask(XObject self) { return Of(self)->subMask; }
int32_t ParentSubMask(XObject self) { return Of(self)->parentSubMask; }
int32_t SurfaceType(XObject self) { return Of(self)->surfType; }
int32_t AddLayer(XObject self) { return Of(self)->addLayer; }

XCOMMethod gFilterMethods[7] = {nullptr, nullptr, nullptr, (XCOMMethod)Kind, (XCOMMethod)Compare,
                                (XCOMMethod)Update, (XCOMMethod)Ident};
TextureEvalMethods gEvalMethods = [] {
  TextureEvalMethods m = {};
  m.Evaluate = Evaluate;
  m.Blend = Blend;
  m.Opaque = Opaque;
  m.GetVType = GetVType;
  m.GetItem = GetItem;
  return m;
}();
TextureMaskMethods gMaskMethods = {nullptr,     nullptr, nullptr, nullptr,       nullptr, nullptr,
                                   SurfaceType, Stack,   SubMask, ParentSubMask, AddLayer};

void DefineFilters() {
  if (XCOMObjectDefined("tst.lsLayer"))
    return;
  for (const char *name : {"tst.lsLayer", "tst.lsGroup"}) {
    XCOMDefineObject(name, nullptr);
    XCOMAddInterface(name, GUIDLookup(EVALFILTER_IID_TEXT), gFilterMethods);
    XCOMAddInterface(name, GUIDLookup(TEXTUREEVAL_IID_TEXT), (XCOMMethod *)&gEvalMethods);
  }
  XCOMAddInterface("tst.lsGroup", GUIDLookup(TEXTUREMASK_IID_TEXT), (XCOMMethod *)&gMaskMethods);
}

void *NewShaderStack(CineItem *, int32_t) {
  ExoType *type = ExoTypeLookup(0, "evalstack");
  void *value = type ? type->alloc(type) : nullptr;
  if (value)
    EvalStackSetType(EvalStackExoExtract(value), "shaderStack");
  return value;
}

// One layer of a fixture tree.  name: the layer's item, made from its
// first letter's type ('P' a type with flag 0x100, 'G' or 'H' a group);
// packets as "w:name" or "r:name"; children, "submask", "surfType" and
// "addLayer" for groups.
struct Spec {
  Spec(std::string n, std::vector<std::string> p = {}, double op = 1.0, int32_t m = 0, int32_t e = 1,
       int32_t o = 0, int32_t sm = 0, std::vector<Spec> ch = {})
      : name(std::move(n)), packets(std::move(p)), opacity(op), mode(m), enable(e), opaque(o), subMask(sm),
        children(std::move(ch)) {}
  std::string name;
  std::vector<std::string> packets;
  double opacity = 1.0;
  int32_t mode = 0;
  int32_t enable = 1;
  int32_t opaque = 0;
  int32_t subMask = 0;
  std::vector<Spec> children;
  int32_t surfType = 0, addLayer = 0;
};

std::vector<std::string> gLines;
void Capture(const char *channel, const char *line) {
  if (channel && !strcmp(channel, "tableaudump"))
    gLines.push_back(line);
}

// A layer of a built shader as the dump lists it, lowest priority first.
struct Listed {
  std::string name;
  void *data;
};

class LayerShader : public ShadeSceneTest {
 protected:
  void SetUp() override {
    ShadeSceneTest::SetUp();
    ASSERT_EQ(Catch([] { DefineFilters(); }), 0);
  }
  void TearDown() override {
    for (XObject f : filters)
      XObjectRelease(f);
    for (EvalStack *s : stacks)
      EvalStackRelease(s);
    for (CineEval *e : evals)
      CineEvalDestroy(e);
    ShadeSceneTest::TearDown();
  }
  EvalStack *NewStack() {
    EvalStack *s = EvalStackCreate();
    EvalStackSetType(s, "shaderStack");
    stacks.push_back(s);
    return s;
  }
  // Pushes the specs onto stack bottom first; items made under parent, a
  // group whose "submask" is parentSubMask.
  void Push(EvalStack *stack, const std::vector<Spec> &specs, CineItem *parent, int32_t parentSubMask = 0) {
    for (const Spec &s : specs) {
      auto f = std::make_unique<Filter>();
      const bool group = s.name[0] == 'G' || s.name[0] == 'H';
      const int32_t type = group ? CineLookupType("mask") : LayerType(s.name[0] == 'P' ? 0x100u : 0u);
      f->item = Make(type, parent);
      ASSERT_TRUE(f->item);
      ASSERT_EQ(InBlock([&] { CineItemSetName(f->item, s.name.c_str()); }), 0);
      f->mask = group;
      f->enable = s.enable, f->opacity = s.opacity, f->mode = s.mode, f->opaque = s.opaque;
      f->subMask = s.subMask, f->surfType = s.surfType, f->addLayer = s.addLayer;
      f->parentSubMask = parentSubMask;
      for (const std::string &p : s.packets)
        f->packets.push_back({StrKeep(p.substr(2)), p[0] == 'w' ? VTYPE_WRITE : VTYPE_READ});
      if (group) {
        f->inner = NewStack();
        Push(f->inner, s.children, f->item, s.subMask);
      }
      names[s.name] = CineItemUniqueName(f->item);
      XObject o = nullptr;
      ASSERT_EQ(Catch([&] {
                  o = XObjectAllocate(group ? "tst.lsGroup" : "tst.lsLayer", f.get(), GUIDLookup(EVALFILTER_IID_TEXT));
                }),
                0);
      filters.push_back(o);
      byName[s.name] = f.get();
      owned.push_back(std::move(f));
      ASSERT_EQ(Catch([&] { EvalStackAddFilter(stack, XObjectAddRef(o)); }), 0);
    }
  }
  const char *StrKeep(const std::string &s) {
    kept.push_back(std::make_unique<std::string>(s));
    return kept.back()->c_str();
  }
  // The shader's layers, lowest priority first.
  static std::vector<Listed> List(XObject shader) {
    DBcapture(Capture);
    DBselect("tableaudump", 1);
    gLines.clear();
    LShaderDump(shader);
    DBselect("tableaudump", 0);
    DBcapture(NULL);
    std::vector<Listed> out;
    for (const std::string &l : gLines) {
      void *funcs = nullptr, *data = nullptr;
      char name[256] = "";
      const size_t at = l.find("node ");
      if (at != std::string::npos && sscanf(l.c_str() + at, "node %p(%p) : %255[^\n]", &funcs, &data, name) == 3) {
        std::string n = name;
        while (!n.empty() && n.back() == ' ')
          n.pop_back();
        out.push_back({n, data});
      }
    }
    return out;
  }
  // The tree layers from the highest priority down, as "name active" with
  // the fixture's own names.
  std::vector<std::string> TreeLayers(XObject shader) {
    std::vector<Listed> all = List(shader);
    std::vector<std::string> out;
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      for (const auto &n : names)
        if (n.second == it->name)
          out.push_back(n.first + " " + std::to_string(((TreeLayerData *)it->data)->active));
    return out;
  }

  // The evaluator of a new real group of two real layers at half opacity
  // (one layer holding its sub-shader) in a new evaluation of the scene
  // (*eval, destroyed at tear-down); the group item into *item.
  XObject RealGroup(CineEval **eval, CineItem **item = nullptr) {
    CineItem *group = Make(CineLookupType("mask"));
    if (item)
      *item = group;
    for (int i = 0; i < 2; i++)
      SetEffect(Make(CineLookupType("constant"), group), "diffAmount");
    SetEffect(group, "diffAmount");
    CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
    EXPECT_EQ(InBlock([&] { CineActionSetValue(setup, group, TLAYER_CHAN_OPACITY, 0.5, 0.0, 0); }), 0);
    *eval = CineEvalCreate(scene);
    evals.push_back(*eval);
    CineEvalSetAction(*eval, CineActionGetDefault(scene, CINE_ACTION_EDIT));
    EXPECT_EQ(CinemaEvaluate(*eval), 0);
    return (XObject)CineEvalChannelVal(*eval, group, TLAYER_CHAN_FILTER);
  }

  std::vector<std::unique_ptr<Filter>> owned;
  std::vector<CineEval *> evals;
  std::vector<std::unique_ptr<std::string>> kept;
  std::vector<XObject> filters;
  std::vector<EvalStack *> stacks;
  std::map<std::string, std::string> names;  // fixture name -> unique name
  std::map<std::string, Filter *> byName;
};

// A tree, then its tree layers from the highest priority down (priorities
// 0, -1, ... in that order) with their active state, and those of the
// sub-shader of its first group layer.
struct TreeCase {
  const char *what;
  std::vector<Spec> tree;
  std::vector<std::string> layers;
  std::vector<std::string> inner = {};
};

TEST_F(LayerShader, TreesGiveTheLayersInStackOrderWithTheirState) {
  const Spec a{"A", {"w:sample.bump"}}, b{"B", {"w:sample.stencil"}}, c{"C", {"w:sample.facet"}};
  const Spec opaqueBump{"T", {"w:sample.bump"}, 1.0, 0, 1, 1};
  const Spec reader{"R", {"r:sample.bump", "w:sample.facet"}};
  Spec off = b;
  off.enable = 0;
  const Spec pin{"P", {"w:sample.stencil"}, 1.0, 3};
  Spec flat{"G", {}, 1.0, 0, 1, 0, 0, {a, b}};
  Spec part = flat;
  part.opacity = 0.999;
  Spec blended = flat;
  blended.mode = 2;
  Spec masked = flat;
  masked.children = {Spec{"M", {"w:sample.groupMask"}}, b};
  Spec empty = flat;
  empty.children = {off};
  Spec sub = flat;
  sub.subMask = 1;
  Spec offInner{"H", {}, 1.0, 0, 1, 0, 0, {off}};
  Spec subParent = sub;
  subParent.children = {a, offInner};
  Spec fur = flat, furAdded = flat;
  fur.surfType = furAdded.surfType = 2;
  furAdded.addLayer = 1;
  const std::vector<TreeCase> cases = {
      {"three plain layers", {a, b, c}, {"A 1", "B 1", "C 1"}},
      {"a disabled layer adds nothing", {a, off, c}, {"A 1", "C 1"}},
      {"an opaque top layer switches off what it overwrites", {a, b, opaqueBump}, {"A 0", "B 1", "T 1"}},
      {"unless a layer between reads it", {a, reader, b, opaqueBump}, {"A 1", "R 1", "B 1", "T 1"}},
      {"a 0x100 layer with a blend mode pins the layers before it", {a, pin, opaqueBump},
       {"A -1", "P -1", "T 1"}},
      {"a group at opacity 1 is flattened", {c, flat}, {"C 1", "A 1", "B 1"}},
      {"a group at opacity 0.999 is one layer", {c, part}, {"C 1", "G 1"}},
      {"a blended group is one layer", {blended}, {"G 1"}},
      {"a group writing sample.groupMask is not flattened", {masked}, {"G 1"}},
      {"a group whose layers are all off adds nothing", {a, empty}, {"A 1"}},
      {"a submask group is one layer", {sub}, {"G 1"}, {"A 1", "B 1"}},
      {"under a submask group a group of layers all off is one empty layer", {subParent}, {"G 1"}, {"A 1", "H 1"}},
      {"a fur group that adds a layer is one layer", {furAdded}, {"G 1"}, {"A 1", "B 1"}},
      {"a fur group that adds no layer is flattened", {fur}, {"A 1", "B 1"}},
  };
  for (const TreeCase &tc : cases) {
    SCOPED_TRACE(tc.what);
    names.clear();
    EvalStack *stack = NewStack();
    Push(stack, tc.tree, nullptr);
    XObject shader = nullptr;
    ASSERT_EQ(Catch([&] { shader = TableauShaderCreate(nullptr, nullptr, stack, nullptr, nullptr, nullptr); }), 0);
    ASSERT_TRUE(shader);
    EXPECT_EQ(TreeLayers(shader), tc.layers);
    std::vector<Listed> all = List(shader);
    if (!tc.inner.empty()) {
      const TreeLayerData *group = nullptr;
      for (auto it = all.rbegin(); it != all.rend() && !group; ++it)
        if (names.count("G") && it->name == names["G"])
          group = (const TreeLayerData *)it->data;
      ASSERT_TRUE(group);
      ASSERT_EQ(group->group, 1u);
      ASSERT_TRUE(group->subShader);
      EXPECT_EQ(TreeLayers(group->subShader), tc.inner);
      if (names.count("H")) {  // the empty group keeps a sub-shader without layers
        const TreeLayerData *h = nullptr;
        for (const Listed &l : List(group->subShader))
          if (l.name == names["H"])
            h = (const TreeLayerData *)l.data;
        ASSERT_TRUE(h && h->subShader);
        EXPECT_TRUE(TreeLayers(h->subShader).empty());
      }
    }
    // The fixed packets sit above every tree layer.
    ASSERT_FALSE(all.empty());
    const bool env = VPacketOffset("sample", "environment.color") >= 0;
    EXPECT_EQ(all.back().name, env ? "environment.color" : "texture.locator");
    XObjectRelease(shader);
  }
}

// The debug listing: one line per tree layer, first to last, a group's
// sub-shader below it two spaces further in; the statics are not listed.
TEST_F(LayerShader, TheListingPrintsEachTreeLayerIndentedByItsDepth) {
  const Spec a{"A", {"w:sample.bump"}}, b{"B", {"w:sample.stencil"}}, c{"C", {"w:sample.facet"}};
  Spec sub{"G", {}, 1.0, 0, 1, 0, 1, {a, b}};
  EvalStack *stack = NewStack();
  Push(stack, {c, sub}, nullptr);
  XObject shader = nullptr;
  ASSERT_EQ(Catch([&] { shader = TableauShaderCreate(nullptr, nullptr, stack, nullptr, nullptr, nullptr); }), 0);
  ASSERT_TRUE(shader);
  // The lines the dump's layers give, in its order (lowest priority first).
  std::vector<std::string> want;
  std::function<void(XObject, const std::string &)> expect = [&](XObject s, const std::string &indent) {
    for (const Listed &l : List(s))
      for (const auto &n : names)
        if (n.second == l.name) {
          const TreeLayerData *r = (const TreeLayerData *)l.data;
          want.push_back(indent + " LShaderLayer " + l.name + ", enable = " + std::to_string(r->active) + " ");
          if (r->subShader)
            expect(r->subShader, indent + "  ");
        }
  };
  expect(shader, "");
  ASSERT_EQ(want.size(), 4u);
  std::vector<std::string> got;
  {
    DbCapture capture(2);
    ShadeListLayers(shader);
    ShadeListLayers(nullptr);
    std::string text = capture.text();
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
      got.push_back(text.substr(at, end - at));
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(got[1].rfind("   LShaderLayer ", 0), 0u) << got[1];
  XObjectRelease(shader);
}

TEST_F(LayerShader, SwitchedOffLayersDoNotRunAndTheLocatorStaticHoldsHalves) {
  const Spec a{"A", {"w:sample.bump"}}, t{"T", {"w:sample.bump"}, 1.0, 0, 1, 1};
  EvalStack *stack = NewStack();
  Push(stack, {a, t}, nullptr);
  XObject shader = nullptr, slice = nullptr;
  ASSERT_EQ(Catch([&] { shader = TableauShaderCreate(nullptr, nullptr, stack, nullptr, nullptr, nullptr); }), 0);
  ASSERT_TRUE(shader);
  ObjectRef type = MakeType("sample", {{"sample.bump", VTYPE_WRITE}, {"texture.locator", VTYPE_WRITE}});
  ASSERT_EQ(TBX_CALL(TBXSHADER, TbxShader, shader, Slice)(shader, type.get(), NULL, &slice), 0);
  GVRef sample(GVCreate("sample", type.get(), 0));
  const int32_t locator = VPacketOffset("sample", "texture.locator");
  uint8_t *bytes = (uint8_t *)GVPacket(sample.get(), locator, 0);
  ASSERT_TRUE(bytes);
  memset(bytes, 0xff, 280);
  EXPECT_EQ(TBX_CALL(TBXSLICE, TbxSlice, slice, Evaluate)(slice, sample.get()), 0);
  EXPECT_EQ(byName["A"]->evaluations, 0);
  EXPECT_EQ(byName["T"]->evaluations, 1);
  for (int32_t at = 0; at < 280; at += 4) {
    float v;
    memcpy(&v, bytes + at, 4);
    EXPECT_EQ(v, at >= 264 && at <= 272 ? 0.5f : 0.0f) << at;
  }
  XObjectRelease(slice);
  XObjectRelease(shader);
}

int32_t RejectB(void *data, CineItem *layer) { return layer != (CineItem *)data; }

TEST_F(LayerShader, LayerFilterDropsTheLayersItRejectsAndNoStackBuildsNothing) {
  const Spec a{"A", {"w:sample.bump"}}, b{"B", {"w:sample.stencil"}};
  EvalStack *stack = NewStack();
  Push(stack, {a, b}, nullptr);
  TableauShaderOptions o = {};
  o.layerFilter = RejectB;
  o.filterData = byName["B"]->item;
  XObject shader = nullptr;
  ASSERT_EQ(Catch([&] { shader = TableauShaderCreate(nullptr, nullptr, stack, nullptr, nullptr, &o); }), 0);
  ASSERT_TRUE(shader);
  EXPECT_EQ(TreeLayers(shader), std::vector<std::string>{"A 1"});
  EXPECT_EQ(TableauShaderGetTableau(shader), nullptr);
  Tableau *mark = (Tableau *)&o;
  TableauShaderSetTableau(shader, mark);
  EXPECT_EQ(TableauShaderGetTableau(shader), mark);
  XObjectRelease(shader);
  EXPECT_EQ(TableauShaderCreate(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
}

// A layered shader built over a group keeps the group's sub-shader in the
// group's context of that build and in the slices the group's entries bind:
// when the shader goes (as the texture context's purge lets it go), those go
// with it, so every shader made is freed; a second build is a fresh context.
TEST_F(LayerShader, AShadersGroupContextsGoWithIt) {
  CineEval *eval = nullptr;
  XObject g = RealGroup(&eval);
  ASSERT_TRUE(g);
  EvalStack *stack = NewStack();
  ASSERT_EQ(Catch([&] { EvalStackAddFilter(stack, XObjectAddRef(g)); }), 0);
  const int32_t before = LShaderAllocatedCount();
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    XObject built = nullptr, slice = nullptr;
    ASSERT_EQ(Catch([&] { built = TableauShaderCreate(eval, nullptr, stack, nullptr, nullptr, nullptr); }), 0);
    ASSERT_TRUE(built);
    EXPECT_EQ(LShaderAllocatedCount(), before + 2);  // the shader and the group's sub-shader
    ASSERT_EQ(TBX_CALL(TBXSHADER, TbxShader, built, Slice)(built, RenderSampleVType(), (void *)"surface", &slice), 0);
    ASSERT_TRUE(slice);
    GVRef sample(GVCreate("sample", RenderSampleVType(), 0));
    EXPECT_EQ(TBX_CALL(TBXSLICE, TbxSlice, slice, Evaluate)(slice, sample.get()), 0);
    XObjectRelease(slice);
    XObjectRelease(built);
    EXPECT_EQ(LShaderAllocatedCount(), before);
  }
}

// The layer filter's answer for a group is the group's verdict: 0 leaves
// the group out, 2 keeps it with a group mask value of 0 that the group's
// evaluation leaves in the sample, 1 (or no filter) restores the value 1.
// (The shader's "sample.mask" static clears the value first.)
int32_t AnswerOf(void *data, CineItem *) { return *static_cast<int32_t *>(data); }

TEST_F(LayerShader, TheLayerFiltersAnswerIsTheGroupsVerdict) {
  CineEval *eval = nullptr;
  CineItem *group = nullptr;
  XObject g = RealGroup(&eval, &group);
  ASSERT_TRUE(g);
  EvalStack *stack = NewStack();
  ASSERT_EQ(Catch([&] { EvalStackAddFilter(stack, XObjectAddRef(g)); }), 0);
  struct Case {
    bool filtered;
    int32_t answer;
    bool added;
    float maskAfter;
  } cases[] = {{false, 0, true, 1.0f}, {true, 1, true, 1.0f}, {true, 2, true, 0.0f}, {true, 0, false, 0.0f}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.answer);
    int32_t answer = c.answer;
    TableauShaderOptions o = {};
    o.layerFilter = c.filtered ? AnswerOf : nullptr;
    o.filterData = &answer;
    XObject built = nullptr, slice = nullptr;
    ASSERT_EQ(Catch([&] { built = TableauShaderCreate(eval, nullptr, stack, nullptr, nullptr, &o); }), 0);
    ASSERT_TRUE(built);
    ObjectRef held(built);
    int32_t groups = 0;
    for (const Listed &l : List(built))
      groups += l.name == CineItemUniqueName(group);
    EXPECT_EQ(groups, c.added ? 1 : 0);
    ASSERT_EQ(TBX_CALL(TBXSHADER, TbxShader, built, Slice)(built, RenderSampleVType(), (void *)"surface", &slice), 0);
    ObjectRef heldSlice(slice);
    GVRef sample(GVCreate("sample", RenderSampleVType(), 0));
    SVPktMask *mask = SVMaskPacket(sample.get());
    ASSERT_TRUE(mask);
    mask->groupMaskValue = 0.5f;
    EXPECT_EQ(TBX_CALL(TBXSLICE, TbxSlice, slice, Evaluate)(slice, sample.get()), 0);
    EXPECT_EQ(SVMaskPacket(sample.get())->groupMaskValue, c.maskAfter);
  }
}

// The unit stopped to the last start (the program's too) and started again,
// with the scene core running throughout, makes real layers and groups as
// the first start did: a group of two constant layers gets its group
// evaluator and each member its layer evaluator (the layer wrapper).
TEST_F(LayerShader, ARestartedUnitEvaluatesRealLayersAgain) {
  UndoSysClear();
  UndoSuspendBegin();
  EXPECT_EQ(Catch([] { CinemaCleanup(); }), 0);
  UndoSuspendEnd();
  UndoSysClear();
  scene = nullptr;
  ShadeShutdown();  // this test's start
  ShadeShutdown();  // the program's: the unit stops
  ASSERT_EQ(ShadeStartup(), 1);
  ASSERT_EQ(ShadeStartup(), 1);
  ASSERT_EQ(SampleChannelServiceDefine(), 1);
  Settle();
  ASSERT_EQ(InBlock([&] { scene = CinemaCreate(0); }), 0);
  CineEval *eval = nullptr;
  CineItem *group = nullptr;
  XObject g = RealGroup(&eval, &group);
  ASSERT_TRUE(g);
  EXPECT_STREQ(XObjectType(g), "sfilt.txtrGroup");
  ASSERT_EQ(CineSubItemCount(scene, group), 2);
  for (int32_t i = 0; i < 2; i++) {
    XObject f = (XObject)CineEvalChannelVal(eval, CineSubItemByIndex(scene, group, i), TLAYER_CHAN_FILTER);
    ASSERT_TRUE(f);
    EXPECT_STREQ(XObjectType(f), "sfilt.textureLayer");
  }
  // A shader of the group builds and its surface slice evaluates.
  EvalStack *stack = NewStack();
  ASSERT_EQ(Catch([&] { EvalStackAddFilter(stack, XObjectAddRef(g)); }), 0);
  XObject built = nullptr, slice = nullptr;
  ASSERT_EQ(Catch([&] { built = TableauShaderCreate(eval, nullptr, stack, nullptr, nullptr, nullptr); }), 0);
  ASSERT_TRUE(built);
  ObjectRef held(built);
  ASSERT_EQ(TBX_CALL(TBXSHADER, TbxShader, built, Slice)(built, RenderSampleVType(), (void *)"surface", &slice), 0);
  ASSERT_TRUE(slice);
  ObjectRef heldSlice(slice);
  GVRef sample(GVCreate("sample", RenderSampleVType(), 0));
  EXPECT_EQ(TBX_CALL(TBXSLICE, TbxSlice, slice, Evaluate)(slice, sample.get()), 0);
}

// ---- The shader cache of a texture context -------------------------------------------------

class ShaderCache : public LayerShader {
 protected:
  void SetUp() override {
    LayerShader::SetUp();
    // Defined once per life of the object model (a run may restart it between cases).
    if (CineLookupType("tt.lsRender") < 0) {
      ASSERT_EQ(Catch([] {
                  // The render item's "shadeStack" is channel 76.
                  static char names[76][8];
                  CineChannelDesc descs[77] = {};
                  for (int i = 0; i < 76; i++) {
                    snprintf(names[i], sizeof names[i], "c%d", i);
                    descs[i] = {names[i], EXO_INTEGER, 0, 0.0, -1, nullptr, 0};
                  }
                  CinePackageDefine("tt.lsRender");
                  CinePackageAddChannelDesc("tt.lsRender", descs, 76);
                  CinePackageAddChannel("tt.lsRender", CINE_CHANNEL("shadeStack", 0, "evalstack"),
                                        CINE_VALUETYPE(0, "shaderStack"), CINE_FUNCS(NewShaderStack, NULL),
                                        CINE_CHANNEL("sampleVec", 0, "float"), CINE_CHANNEL_END);
                  CineDefineType(9, 0, "tt.lsRender");
                }),
                0);
      Settle();
    }
    render = Make(9);
    ASSERT_TRUE(render);
    ASSERT_EQ(CineItemLookupChannel(render, "shadeStack"), 76);
    plainType = LayerType(0);
  }
  void TearDown() override {
    if (context) {
      EXPECT_EQ(Catch([&] { TxConDestroy(context); }), 0);
    }
    LayerShader::TearDown();
  }
  // A context over the render item whose stack holds one plain layer; with
  // events, its listeners are attached.
  void Start(bool events = false) {
    CineEval *eval = ShadeCineEval(scene);
    EvalStack *stack = (EvalStack *)CineEvalChannelVal(eval, render, 76);
    ASSERT_TRUE(stack);
    Push(stack, {Spec{"A", {"w:sample.bump"}}}, nullptr);
    ASSERT_EQ(Catch([&] {
                static const double offsets[2] = {0.0, 0.01};
                context = TxConCreate(render, CineActionGetDefault(scene, CINE_ACTION_EDIT));
                if (events)
                  TxConEnableEvents(context);
                TxConSetMultiples(context, 1, offsets);
                TxConSetFrame(context, 0.0);
                TxConUpdate(context, 0);
              }),
              0);
    ASSERT_TRUE(context);
  }
  XObject Lookup(CineItem *item, MeshBin *bin, double dissolve) {
    XObject s = nullptr;
    EXPECT_EQ(Catch([&] { s = TxConLookupShader(context, item, bin, 1, 0, dissolve); }), 0);
    return s;
  }
  CineItem *render = nullptr;
  int32_t plainType = 0;
  TxCon *context = nullptr;
};

// Two modifiers of the items of "tt.lsSampled": with data, one writes "f"
// and "i" from the render item's "sampleVec" (7 and 9, whatever it reads);
// without, the other writes "g" from nothing (7).
void *SampledAlloc(void *data, CineModEvalObj *eval, CineItem *item, XObject) {
  if (data) {
    CineItem *render = CineRenderItem(CineItemContext(item));
    if (!render || CineEval2AddChannelName(eval, render, "sampleVec", CINE_MODCHAN_INPUT) < 0)
      return nullptr;
    CineEval2AddChannelName(eval, item, "f", CINE_MODCHAN_OUTPUT);
    CineEval2AddChannelName(eval, item, "i", CINE_MODCHAN_OUTPUT);
  } else {
    CineEval2AddChannelName(eval, item, "g", CINE_MODCHAN_OUTPUT);
  }
  return item;
}
void SampledEvaluate(void *data, void *, CineModAttrs *attrs, void *) {
  if (data) {
    CineEval2AttrSetFloat(attrs, 1, 7.0);
    CineEval2AttrSetInt(attrs, 2, 9);
  } else {
    CineEval2AttrSetFloat(attrs, 0, 7.0);
  }
}
int32_t SampledKeep(void *, void *, CineItem *, void *) { return 1; }
void SampledFree(void *, void *) {}
const CineMod2Callbacks kSampled = {nullptr, SampledAlloc, SampledEvaluate, SampledKeep, SampledFree, nullptr,
                                    nullptr, nullptr,      nullptr,         nullptr,     nullptr,     nullptr};

// Layer evaluators read a channel that the render item's per-sample
// channel drives as stored, any other as evaluated.
TEST_F(ShaderCache, ChannelsDrivenPerSampleAreReadAsStored) {
  static int sampleData = 1;
  int32_t type = CineLookupType("tt.lsSampled");
  if (type < 0) {
    ASSERT_EQ(Catch([&] {
                CinePackageDefine("tt.lsSampled");
                CinePackageAddChannel("tt.lsSampled", CINE_CHANNEL("f", 0, "float"), CINE_DEFAULT(0.5),
                                      CINE_CHANNEL("g", 0, "float"), CINE_DEFAULT(0.5),
                                      CINE_CHANNEL("i", 0, "integer"), CINE_DEFAULT(3), CINE_CHANNEL_END);
                type = CineDefineType(0, 0, "tt.lsSampled");
                CineMod2Define("tt.lsFromSample", "tt.lsSampled", nullptr, &kSampled, &sampleData, 0);
                CineMod2Define("tt.lsFromNothing", "tt.lsSampled", nullptr, &kSampled, nullptr, 0);
              }),
              0);
    Settle();
  }
  CineItem *item = Make(type);
  const int32_t f = CineItemLookupChannel(item, "f"), g = CineItemLookupChannel(item, "g");
  const int32_t i = CineItemLookupChannel(item, "i");
  CineAction *edit = CineActionGetDefault(scene, CINE_ACTION_EDIT);
  ASSERT_EQ(InBlock([&] {
              CineActionSetValue(edit, item, f, 0.25, 0.0, 0);
              CineActionSetValue(edit, item, g, 0.25, 0.0, 0);
              CineActionSetValueInt(edit, item, i, 4, 0.0, 0);
            }),
            0);
  CineEval *eval = CineEvalCreate(scene);
  CineEvalSetAction(eval, edit);
  ASSERT_EQ(CinemaEvaluate(eval), 0);
  ASSERT_EQ(CineChannelIsSampleDriven(item, f), 1);
  ASSERT_EQ(CineChannelIsSampleDriven(item, g), 0);
  EXPECT_DOUBLE_EQ(CineEvalChannel(eval, item, f), 7.0);  // what the modifier computes
  EXPECT_DOUBLE_EQ(ShaderEvalGetFloat(eval, item, f), 0.25);
  EXPECT_DOUBLE_EQ(ShaderEvalGetFloat(eval, item, g), 7.0);
  EXPECT_EQ(CineEvalChannelInt(eval, item, i), 9);
  EXPECT_EQ(ShaderEvalGetInt(eval, item, i), 4);
  EXPECT_EQ(ShaderEvalReadVal(eval, render, 76), CineEvalChannelVal(eval, render, 76));
  EXPECT_NE(ShaderEvalReadVal(eval, render, 76), nullptr);
  EXPECT_EQ(ShaderEvalGetFloat(nullptr, item, f), 0.0);
  EXPECT_EQ(ShaderEvalReadVal(eval, nullptr, 0), nullptr);
  CineEvalDestroy(eval);
}

TEST_F(ShaderCache, SameKeySameShaderAndEveryDissolveItsOwn) {
  Start();
  CineItem *item = Make(plainType);
  XObject first = Lookup(item, nullptr, 0.5);
  ASSERT_TRUE(first);
  EXPECT_EQ(Lookup(item, nullptr, 0.5), first);
  XObject quarter = Lookup(item, nullptr, 0.25);
  XObject near = Lookup(item, nullptr, 0.5000001);
  ASSERT_TRUE(quarter && near);
  EXPECT_NE(quarter, first);
  EXPECT_NE(near, first);  // six decimals would have shared the first one's shader
  EXPECT_NE(near, quarter);
  EXPECT_EQ(Lookup(item, nullptr, 0.5000001), near);
  // Another item keys by its own address.
  CineItem *other = Make(plainType);
  EXPECT_NE(Lookup(other, nullptr, 0.5), first);
  EXPECT_EQ(TableauShaderGetTableau(first), TxConGetTableau(context));
}

TEST_F(ShaderCache, ReleasingTheLastEntryRemovesTheKeyAndAPurgeFreesEveryShader) {
  Start();
  CineItem *item = Make(plainType);
  const int32_t before = LShaderAllocatedCount();
  XObject first = Lookup(item, nullptr, 0.0);
  ASSERT_TRUE(first);
  XObject kept = XObjectAddRef(first);
  TxConReleaseShader(context, first);
  // The key went with its last entry: the next lookup builds anew.
  XObject again = Lookup(item, nullptr, 0.0);
  ASSERT_TRUE(again);
  EXPECT_NE(again, kept);
  XObjectRelease(kept);
  ASSERT_TRUE(Lookup(item, nullptr, 0.75));
  EXPECT_GT(LShaderAllocatedCount(), before);
  ASSERT_EQ(Catch([&] { TxConPurge(context); }), 0);
  EXPECT_EQ(LShaderAllocatedCount(), before);
  // What is left is the hidden-item shader alone, as the count dump says.
  DBcapture(Capture);
  DBselect("tableaudump", 1);
  gLines.clear();
  LShaderDumpCount();
  DBselect("tableaudump", 0);
  DBcapture(NULL);
  ASSERT_EQ(gLines.size(), 1u);
  EXPECT_NE(gLines[0].find("Number of currently allocated LShaders = 1"), std::string::npos) << gLines[0];
  // After a purge there is no sample cache: lookups answer null.
  EXPECT_EQ(Lookup(item, nullptr, 0.0), nullptr);
}

// A purge of the texture context frees the shaders it cached and, with
// them, the sub-shaders their group layers keep in the groups' contexts.
TEST_F(ShaderCache, APurgeFreesTheGroupSubShadersOfItsShaders) {
  CineEval *own = nullptr;
  XObject g = RealGroup(&own);
  ASSERT_TRUE(g);
  EvalStack *stack = (EvalStack *)CineEvalChannelVal(ShadeCineEval(scene), render, 76);
  ASSERT_TRUE(stack);
  ASSERT_EQ(Catch([&] { EvalStackAddFilter(stack, XObjectAddRef(g)); }), 0);
  Start();
  const int32_t before = LShaderAllocatedCount();
  XObject shader = Lookup(Make(plainType), nullptr, 0.0);
  ASSERT_TRUE(shader);
  EXPECT_EQ(LShaderAllocatedCount(), before + 2);  // the shader and the group's sub-shader
  ASSERT_EQ(Catch([&] { TxConPurge(context); }), 0);
  EXPECT_EQ(LShaderAllocatedCount(), before);
}

struct SweepCtx {
  TxCon *context;
  CineItem *item;
};

// One lookup that builds, then its release: every allocation failure on the
// way comes back with nothing kept.
void LookupAndRelease(void *p) {
  SweepCtx *c = (SweepCtx *)p;
  XObject s = TxConLookupShader(c->context, c->item, nullptr, 1, 0, 0.125);
  TxConReleaseShader(c->context, s);
}

TEST_F(ShaderCache, AllocationFailuresOfABuildKeepNoShader) {
  Start();
  SweepCtx ctx = {context, Make(plainType)};
  LookupAndRelease(&ctx);  // the first build's one-time registrations
  const int32_t before = LShaderAllocatedCount();
  // Each run lets one more allocation succeed, until the lookup completes;
  // a failed one raises out of memory and leaves no byte, shader or key.
  EXPECT_GT(SweepAllocationFailures(LookupAndRelease, &ctx), 0);
  EXPECT_EQ(LShaderAllocatedCount(), before);
  XObject built = nullptr;
  ASSERT_EQ(Catch([&] { built = TxConLookupShader(context, ctx.item, nullptr, 1, 0, 0.125); }), 0);
  ASSERT_TRUE(built);
  XObject same = nullptr;
  ASSERT_EQ(Catch([&] { same = TxConLookupShader(context, ctx.item, nullptr, 1, 0, 0.125); }), 0);
  EXPECT_EQ(same, built);
}

// ---- Shaders of real mesh bins ---------------------------------------------------------------

class BinShader : public ShaderCache {
 protected:
  void SetUp() override {
    ShaderCache::SetUp();
    // The built-in effects, once per life of the sample-vector unit.
    ASSERT_EQ(Catch([] {
                if (XObject known = TextureEffectAllocate("diffColor"))
                  XObjectRelease(known);
                else
                  TextureEffectsDefineBuiltIn();
              }),
              0);
    const int32_t meshType = DefineType("tt.lsMeshItem");
    ASSERT_GT(meshType, 0);
    Settle();
    item = Make(meshType);
    ASSERT_TRUE(item);
    ShadeSetContext(scene, 0.0);
    cube = LoadFixture("cube");
    ASSERT_TRUE(cube.mesh);
    ASSERT_TRUE(MeshOTValidateItem(cube.mesh, item));
    bin = MeshBinFromPol(item, cube.polygons[0]);
    ASSERT_TRUE(bin);
  }
  void TearDown() override {
    if (context) {
      EXPECT_EQ(Catch([&] { TxConDestroy(context); }), 0);
      context = nullptr;
    }
    MeshBinSetContext(nullptr);
    if (cube.mesh)
      MeshDestroy(cube.mesh);
    ShaderCache::TearDown();
  }
  // The mesh unit starts once for the suite: after a second start in this
  // program MeshOTValidateItem validates no bins.
  static void SetUpTestSuite() { ASSERT_EQ(PVMathStartup(), 1); }
  static void TearDownTestSuite() { PVMathShutdown(); }
  CineItem *item = nullptr;
  FixtureMesh cube;
  MeshBin *bin = nullptr;
};

// The last layer of a bin's shader: the effect layer when a shade effect is
// asked for, else the default-shader layer unless a layer writes the
// shading output; shaders without a bin get neither.
TEST_F(BinShader, EffectAndDefaultShaderLayersEndTheShader) {
  struct Case {
    const char *what;
    std::vector<std::string> packets;  // of the one tree layer
    const char *effect;
    bool withBin;
    const char *last;  // null: the tree layer is the last one
  };
  const std::vector<Case> cases = {
      {"nothing writes the shading output", {"w:sample.bump"}, nullptr, true, "sfilt.defShade"},
      {"a layer writes the shading output", {"w:shade.output"}, nullptr, true, nullptr},
      {"a shade effect", {"w:sample.bump"}, "diffColor", true, "sfilt.fxShade"},
      {"a shade effect without a bin", {"w:shade.output"}, "diffColor", false, "sfilt.fxShade"},
      {"no bin, no effect", {"w:sample.bump"}, nullptr, false, nullptr},
      {"an effect no one defined", {"w:shade.output"}, "tt.noSuchEffect", true, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    names.clear();
    EvalStack *stack = NewStack();
    Push(stack, {Spec{"A", c.packets}}, nullptr);
    TableauShaderOptions o = {};
    o.type = 1;
    o.effect = c.effect;
    std::string uv = "tt.uvMap";
    o.effectUVMap = uv.c_str();
    XObject shader = nullptr;
    ASSERT_EQ(Catch([&] {
                shader = TableauShaderCreate(ShadeCineEval(scene), nullptr, stack, c.withBin ? bin : nullptr,
                                             c.withBin ? item : nullptr, &o);
              }),
              0);
    ASSERT_TRUE(shader);
    ObjectRef held(shader);
    uv.assign("overwritten");  // the record keeps its own copy
    std::vector<Listed> all = List(shader);
    int32_t added = 0;
    const Listed *last = nullptr;
    for (const Listed &l : all)
      if (l.name == "sfilt.fxShade" || l.name == "sfilt.defShade")
        added++, last = &l;
    EXPECT_EQ(added, c.last ? 1 : 0);
    if (c.last) {
      ASSERT_TRUE(last);
      EXPECT_EQ(last->name, c.last);
      const TreeLayerData *r = (const TreeLayerData *)last->data;
      EXPECT_EQ(r->active, 1);
      EXPECT_EQ(r->layerFlags, 0u);
      EXPECT_STREQ(XObjectType(r->evaluator), "sfilt.textureLayer");
      if (!strcmp(c.last, "sfilt.fxShade"))
        EXPECT_STREQ(r->effectValue, "tt.uvMap");
      else
        EXPECT_EQ(r->effectValue, nullptr);
      // Below the tree layer: priority -1 (listed before it, lowest first).
      EXPECT_TRUE(&all.front() <= last);
      EXPECT_EQ(TreeLayers(shader), std::vector<std::string>{"A 1"});
    }
  }
}

// The expected bytes of a mesh bin's fixed packets, packed by Python's
// struct from the documented offsets and the table of isolated effects
// ("-" for none): one line of sizes, then per packet its bytes.
const char kPyStatics[] = R"PY(
import struct, math, sys
kind, arg, fx = sys.stdin.read().split()
kind, arg = int(kind), int(arg)
def block(size, floats=(), ints=()):
    b = bytearray(size)
    for off, v in floats: struct.pack_into('<f', b, off, v)
    for off, v in ints: struct.pack_into('<I', b, off, v)
    return b
isolated = {  # name: (parms floats, recolor floats, the word at parms 280 ORed with 2)
  'diffColor': ([(156, 1.0)], [], False), 'specColor': ([(160, 0.4)], [], False),
  'reflColor': ([(164, 1.0)], [], False), 'tranColor': ([(168, 1.0)], [], True),
  'subsColor': ([(172, 1.0)], [], False), 'lumiColor': ([(176, 1.0)], [], False),
  'diffAmount': ([(0, 1.0), (4, 1.0), (8, 1.0)], [], False),
  'specAmount': ([(12, 1.0), (16, 1.0), (20, 1.0)], [], False),
  'rough': ([(12, 1.0), (16, 1.0), (20, 1.0), (160, 0.4)], [], False),
  'reflAmount': ([(24, 1.0), (28, 1.0), (32, 1.0)], [], False),
  'tranAmount': ([(36, 1.0), (40, 1.0), (44, 1.0)], [], True),
  'subsAmount': ([(48, 1.0), (52, 1.0), (56, 1.0)], [], False),
  'lumiAmount': ([(60, 1.0), (64, 1.0), (68, 1.0)], [], False),
  'recolorTo': ([], [(24, 1.0), (28, 1.0), (32, 1.0)], False),
  'recolorFrom': ([], [(12, 1.0), (16, 1.0), (20, 1.0)], False),
  'recolorOriginal': ([], [(0, 1.0), (4, 1.0), (8, 1.0)], False),
  'materialMap': ([], [(36, 1.0), (40, 1.0), (44, 1.0)], False),
}
spec = 2 ** ((1 - math.sqrt(min(1.0, 1.96))) * 10 + 4)
parms = [(188, 1), (204, 1), (192, 0.02), (248, 0.05), (252, 0.05), (220, spec), (224, spec)]
words = []
if fx in isolated:
    own, recolor, transmit = isolated[fx]
    parms += own
    if transmit: words = [(280, 2)]
else:
    parms += [(0, 0.8), (4, 0.8), (8, 0.8), (156, 1)]
    recolor = [(4 * i, 1) for i in range(12)] if fx == '-' else []
out = [
  block(88, [(8, 1), (12, 1), (16, 1), (20, 1)], [(36, 2), (44, 1), (48, 0x203f30)]),
  block(360, parms, words),
  block(48, recolor),
  block(68, [(4 * i, 1) for i in range(9)] + [(48, 1), (52, 1)]),
  block(12, [(0, 1), (8, 1)]),
  block(12, [], [(0, kind), (8, arg)]),
]
print(' '.join(str(len(b)) for b in out))
for b in out: print(' '.join(str(x) for x in b))
)PY";

// A bin's shader gives the material, volume, density and shader-type
// packets their documented bytes, with no isolated effect and with each
// kind of the isolated-effect table (and a name the table does not list).
TEST_F(BinShader, MaterialStaticsHoldTheDocumentedBytes) {
  EvalStack *stack = NewStack();
  Push(stack, {Spec{"A", {"w:shade.output"}}}, nullptr);  // no default-shader layer writes surfFlags
  const char *packets[] = {"surfFlags", "sample.parms", "sample.parmsRecolor", "sample.volume", "sample.density",
                           "shaderType"};
  std::vector<std::pair<const char *, uint32_t>> uses;
  for (const char *p : packets)
    uses.push_back({p, VTYPE_WRITE});
  ObjectRef type = MakeType("sample", uses);
  for (const char *fx : {"-", "tranAmount", "tranColor", "rough", "specColor", "diffAmount", "recolorTo",
                         "materialMap", "tt.notListed"}) {
    SCOPED_TRACE(fx);
    TableauShaderOptions o = {};
    o.type = 3, o.typeArgument = 7;
    o.isolatedEffect = strcmp(fx, "-") ? fx : nullptr;
    XObject shader = nullptr;
    ASSERT_EQ(Catch([&] { shader = TableauShaderCreate(ShadeCineEval(scene), nullptr, stack, bin, item, &o); }), 0);
    ASSERT_TRUE(shader);
    ObjectRef held(shader);
    XObject slice = nullptr;
    ASSERT_EQ(TBX_CALL(TBXSHADER, TbxShader, shader, Slice)(shader, type.get(), NULL, &slice), 0);
    ObjectRef heldSlice(slice);
    GVRef sample(GVCreate("sample", type.get(), 0));
    for (const char *p : packets) {
      const int32_t at = VPacketOffset("sample", p);
      ASSERT_GE(at, 0) << p;
      memset(GVPacket(sample.get(), at, 0), 0xA5, (size_t)VPacketSize("sample", at));
    }
    EXPECT_EQ(TBX_CALL(TBXSLICE, TbxSlice, slice, Evaluate)(slice, sample.get()), 0);
    std::vector<double> expected = RunPythonOracle(kPyStatics, std::string("3 7 ") + fx + "\n");
    ASSERT_GT(expected.size(), 6u);
    size_t next = 6;
    for (size_t k = 0; k < 6; k++) {
      SCOPED_TRACE(packets[k]);
      const size_t size = (size_t)expected[k];
      const uint8_t *bytes = (const uint8_t *)GVPacket(sample.get(), VPacketOffset("sample", packets[k]), 0);
      ASSERT_LE(next + size, expected.size());
      ASSERT_GE((size_t)VPacketSize("sample", VPacketOffset("sample", packets[k])), size);
      for (size_t i = 0; i < size; i++)
        ASSERT_EQ(bytes[i], (uint8_t)expected[next + i]) << "byte " << i;
      next += size;
    }
  }
}

// A second bin whose key text equals the first one's (another item's bin
// of the same description and masks) gets an instance of the first bin's
// shader: its own shader whose one layer is the first shader.
TEST_F(BinShader, ASecondBinWithTheSameKeyGetsAnInstanceOfTheFirstShader) {
  Start();
  CineItem *twinItem = Make(CineItemType(item));
  ASSERT_TRUE(twinItem);
  FixtureMesh twin = LoadFixture("cube");
  ASSERT_TRUE(twin.mesh);
  MeshOTValidateItem(twin.mesh, twinItem);
  MeshBin *other = MeshBinFromPol(twinItem, twin.polygons[0]);
  ASSERT_TRUE(other);
  ASSERT_NE(other, bin);
  ASSERT_STREQ(MeshBinDesc(other), MeshBinDesc(bin));
  XObject first = Lookup(item, bin, 0.5);
  ASSERT_TRUE(first);
  XObject second = Lookup(twinItem, other, 0.5);
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(Lookup(twinItem, other, 0.5), second);
  EXPECT_EQ(LShaderGetMeshBin(second), other);
  EXPECT_EQ(LShaderGetMeshBin(first), bin);
  std::vector<Listed> layers = List(second);
  const auto sub = std::find_if(layers.begin(), layers.end(), [](const Listed &l) { return l.name == "subObject"; });
  ASSERT_NE(sub, layers.end());
  EXPECT_EQ(sub->data, first);  // the instance holds the first bin's shader
  // at priority 100: above a layer added at 99, below one added at 100 (a
  // layer goes after those of its own priority), and above the dissolve at 0.
  static const uint8_t kZero[16] = {};
  ASSERT_EQ(Catch([&] {
              LShaderAddStatic(second, 99, "sample.mask", kZero, sizeof kZero);
              LShaderAddStatic(second, 100, "sample.driver", kZero, sizeof kZero);
            }),
            0);
  std::vector<std::string> order;
  for (const Listed &l : List(second))
    order.push_back(l.name);
  EXPECT_EQ(order, (std::vector<std::string>{"sample.dissolve", "sample.mask", "subObject", "sample.driver"}));
  // The first bin's shader carries the tree layer, the default-shader layer
  // and the bin's statics; the instance adds only its own dissolve.
  std::vector<std::string> firstNames;
  for (const Listed &l : List(first))
    firstNames.push_back(l.name);
  EXPECT_NE(std::find(firstNames.begin(), firstNames.end(), "sfilt.defShade"), firstNames.end());
  EXPECT_NE(std::find(firstNames.begin(), firstNames.end(), "surfFlags"), firstNames.end());
  EXPECT_NE(Lookup(twinItem, other, 0.25), second);  // another dissolve, another key
  TxConReleaseShader(context, second);
  TxConReleaseShader(context, first);
  MeshDestroy(twin.mesh);
}

// A mesh-bin event about a bin reaches the elements of its item whose
// shader is the bin's: 0x100 releases the shader from the cache and queues
// a re-look-up that the Tableau's update runs, giving the element the
// cache's new shader and sending element event 4; 0x800 asks for a full
// update instead, which drops the queue unvisited; the other codes queue an
// empty update or ask for a full one.
TEST_F(BinShader, ABinEventLooksTheShadersOfItsElementsUpAgain) {
  struct Case {
    uint32_t event;
    bool relooked;                       // the element got the cache's new shader
    std::vector<std::string> announced;  // the Tableau's events after the update
  };
  const std::vector<Case> cases = {
      {0x100, true, {"1 0", "5 e 4"}},
      {0x900, false, {"1 0", "2 0"}},
      {2, false, {"1 0"}},
      {3, false, {"1 0"}},
      {0, false, {"2 0"}},
      {1, false, {"2 0"}},
      {0x800, false, {"2 0"}},
  };
  Start(true);
  Tableau *t = TxConGetTableau(context);
  ASSERT_TRUE(t);
  MockElt mock;
  ObjectRef object(MakeElementObject(1u << TABLEAU_SURFACE, &mock));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.event);
    XObject old = Lookup(item, bin, 0.0);
    ASSERT_TRUE(old);
    ObjectRef held(XObjectAddRef(old));  // its address is not reused while compared
    TableauElt *e = nullptr;
    ASSERT_EQ(Catch([&] {
                TableauScanItem(t, item);
                e = TableauAddElement(t, object.get(), old);
                TableauScanItem(t, nullptr);
              }),
              0);
    ASSERT_TRUE(e);
    ASSERT_EQ(TableauEltItem(e), item);
    TableauRecorder recorder(t);
    recorder.Name(e, "e");
    ASSERT_EQ(Catch([&] {
                Port *port = GlobalPortAcquire("mbinPort", nullptr, nullptr, nullptr);
                ASSERT_TRUE(port);
                PortNotify(port, nullptr, c.event, (uint64_t)(uintptr_t)bin);
                TableauUpdate(t);
              }),
              0);
    EXPECT_EQ(recorder.Texts(), c.announced);
    recorder.Detach();
    XObject now = TableauEltShader(e);
    if (c.relooked) {
      EXPECT_NE(now, old);
      EXPECT_EQ(LShaderGetMeshBin(now), bin);
      EXPECT_EQ(Lookup(item, bin, 0.0), now);
    } else {
      EXPECT_EQ(now, old);
    }
    ASSERT_EQ(Catch([&] { TableauRemoveElement(t, e); }), 0);
  }
  // An event about another item's bin, or one without an item, changes nothing.
  XObject kept = Lookup(item, bin, 0.0);
  ASSERT_EQ(Catch([&] {
              Port *port = GlobalPortAcquire("mbinPort", nullptr, nullptr, nullptr);
              PortNotify(port, nullptr, 0x100, 0);
              TableauUpdate(t);
            }),
            0);
  EXPECT_EQ(Lookup(item, bin, 0.0), kept);
}

// The bin's item brings its own default shader into its bins' shaders,
// after the stack's layers: the "defaultShader" member of a shader item
// group (group type 7) holding the item, else the one its "shadeLoc" link
// names; a group of another type does not count.
TEST_F(BinShader, TheItemsDefaultShaderFollowsTheStackInItsBinsShader) {
  const int32_t type = DefaultShaderIType();
  ASSERT_GT(type, 0);
  ASSERT_EQ(GroupStartup(), 1);
  struct Stop {
    ~Stop() { GroupShutdown(); }
  } stop;
  CineItem *linked = Make(type, render), *grouped = Make(type, render), *other = Make(type, render);
  EvalStack *stack = NewStack();
  Push(stack, {Spec{"A", {"w:sample.bump"}}}, nullptr);
  const std::map<std::string, std::string> known = {{names["A"], "A"},
                                                    {CineItemUniqueName(linked), "linked"},
                                                    {CineItemUniqueName(grouped), "grouped"},
                                                    {CineItemUniqueName(other), "other"}};
  // The tree layers of the bin's shader from the highest priority down.
  auto layers = [&] {
    CineEval *eval = ShadeCineEval(scene);
    XObject shader = nullptr;
    EXPECT_EQ(Catch([&] { shader = TableauShaderCreate(eval, nullptr, stack, bin, item, nullptr); }), 0);
    std::vector<std::string> out;
    if (!shader)
      return out;
    std::vector<Listed> all = List(shader);
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if (known.count(it->name))
        out.push_back(known.at(it->name));
    XObjectRelease(shader);
    return out;
  };
  EXPECT_EQ(layers(), std::vector<std::string>{"A"});
  LinkLoc(item, linked);
  EXPECT_EQ(layers(), (std::vector<std::string>{"A", "linked"}));
  CineItem *plainGroup = Make(1), *shaderGroup = Make(1);
  ASSERT_EQ(InBlock([&] {
              GroupAddItem(plainGroup, item);
              GroupAddItem(plainGroup, other);
            }),
            0);
  EXPECT_EQ(layers(), (std::vector<std::string>{"A", "linked"}));
  ASSERT_EQ(InBlock([&] {
              GroupSetType(shaderGroup, 7);
              GroupAddItem(shaderGroup, item);
              GroupAddItem(shaderGroup, grouped);
            }),
            0);
  EXPECT_EQ(layers(), (std::vector<std::string>{"A", "grouped"}));
}

// The tree of a new scene's first image: a default-shader layer and one
// material layer, both real layers evaluated by the scene, over a real bin:
// both stay on, in stack order, and the bin's shader needs no default-shader
// layer of its own since the tree's writes the shading output.
TEST_F(BinShader, TheFirstImagesTreeKeepsItsTwoLayers) {
  CineItem *defaults = Make(DefaultShaderIType(), render), *material = Make(MaterialItemType(), render);
  ASSERT_TRUE(defaults && material);
  CineEval *eval = ShadeCineEval(scene);
  EvalStack *stack = NewStack();
  for (CineItem *layer : {defaults, material}) {
    XObject f = (XObject)CineEvalChannelVal(eval, layer, TLAYER_CHAN_FILTER);
    ASSERT_TRUE(f) << CineItemName(layer);
    ASSERT_EQ(Catch([&] { EvalStackAddFilter(stack, XObjectAddRef(f)); }), 0);
  }
  XObject shader = nullptr;
  ASSERT_EQ(Catch([&] { shader = TableauShaderCreate(eval, nullptr, stack, bin, item, nullptr); }), 0);
  ASSERT_TRUE(shader);
  ObjectRef held(shader);
  std::vector<std::string> layers;  // from the highest priority down
  std::vector<Listed> all = List(shader);
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (it->name == CineItemUniqueName(defaults))
      layers.push_back("default " + std::to_string(((TreeLayerData *)it->data)->active));
    else if (it->name == CineItemUniqueName(material))
      layers.push_back("material " + std::to_string(((TreeLayerData *)it->data)->active));
    else if (it->name == "sfilt.defShade")
      layers.push_back("sfilt.defShade");
  }
  EXPECT_EQ(layers, (std::vector<std::string>{"default 1", "material 1"}));
}

// ---- Nodal shading ------------------------------------------------------------------------------

// A layer type whose evaluator reads two UV maps, "uvA" and "uvB".
int32_t VMCount(XObject) { return 2; }
KxResult VMName(XObject, int32_t index, const char **out) {
  if (index < 0 || index > 1)
    return (KxResult)0x80000015u;
  *out = index ? "uvB" : "uvA";
  return 0;
}
uint32_t VMType(XObject, int32_t index) { return index == 0 || index == 1 ? 0x54585556u : 0u; }  // 'TXUV'
void VMEvaluate(XObject, XObject, GV *, int32_t) {}
KxResult VMGetVType(XObject, XObject *out) {
  *out = VTypeAllocate("sample");
  return 0;
}
TextureEvalMethods gVMapEvalMethods = [] {
  TextureEvalMethods m = {};
  m.Evaluate = VMEvaluate;
  m.GetVType = VMGetVType;
  return m;
}();
TextureVMapMethods gVMapMethods = {nullptr, nullptr, nullptr, VMCount, VMName, VMType};
XObject VMAlloc(XObject, CineModAttrs *, CineItem *, int32_t) {
  return XObjectAllocate("tt.vmapEval", nullptr, GUIDLookup(TEXTUREEVAL_IID_TEXT));
}
const TextureLayerTypeFuncs kVMapFuncs = {nullptr, nullptr, nullptr, nullptr, nullptr, VMAlloc,
                                          nullptr, nullptr, nullptr, nullptr};

int32_t VMapLayerType() {
  int32_t code = CineLookupType("tt.vmapNode");
  if (code > 0)
    return code;
  EXPECT_EQ(Catch([&] {
              if (!XCOMObjectDefined("tt.vmapEval")) {
                XCOMDefineObject("tt.vmapEval", nullptr);
                XCOMAddInterface("tt.vmapEval", GUIDLookup(TEXTUREEVAL_IID_TEXT), (XCOMMethod *)&gVMapEvalMethods);
                XCOMAddInterface("tt.vmapEval", GUIDLookup(TEXTUREVMAP_IID_TEXT), (XCOMMethod *)&gVMapMethods);
              }
              TextureLayerDefine(nullptr, "tt.vmapNode", nullptr, 0, &kVMapFuncs);
              code = CineDefineType(0, SHADE_TYPE_TEXTURELAYER, "tt.vmapNode");
            }),
            0);
  Settle();
  return code;
}

typedef KxResult (*VertexAdd)(XObject, uint32_t, const char *, int32_t *);
typedef KxResult (*VertexLookup)(XObject, uint32_t, const char *, uint32_t *);

// A shading context (an element's vertex) holding the features given.
XObject Vertex(const std::vector<std::pair<uint32_t, const char *>> &features) {
  XObject v = TableauVertexAllocate();
  for (const auto &f : features) {
    int32_t index = -1;
    XCOM_METHOD(v, TVERTEX_SLOT_ADD, VertexAdd)(v, f.first, f.second, &index);
  }
  return v;
}
int32_t Offset(XObject v, uint32_t code, const char *name) {
  uint32_t offset = 0;
  return XCOM_METHOD(v, TVERTEX_SLOT_LOOKUP, VertexLookup)(v, code, name, &offset) == 0 ? (int32_t)offset : -1;
}

// Binding a layer of a shader built with a nodal evaluator registers the
// layer and the render outputs of its render item (in groups and folders
// too, but for those directly in the local shader folder), and fills the
// offsets of the UV maps of the node that feeds it: the last map's offset
// and tangent basis.
TEST_F(BinShader, BindingANodalLayerRegistersItsOutputsAndItsNodesMaps) {
  const int32_t outputType = CineLookupType("renderOutput"), folderType = TLayerFolderIType();
  const int32_t groupType = CineLookupType("mask");
  CineItem *group = Make(groupType, render), *local = Make(folderType, render), *root = Make(folderType);
  CineItem *inner = Make(groupType, local);
  CineItem *outputs[4] = {Make(outputType, render), Make(outputType, group), Make(outputType, local),
                          Make(outputType, inner)};
  Tag(root, "localShaders");
  ASSERT_EQ(InBlock([&] { HyGraphAddLink(LocalShaderHyGraph(scene), root, local); }), 0);
  ASSERT_EQ(ShaderGetLocalFolder(render), local);
  EvalStack *stack = NewStack();
  Push(stack, {{"L", {"w:shade.output"}}}, render);
  CineItem *layer = byName["L"]->item;
  CineItem *node = Make(VMapLayerType());
  HyGraph *links = ChanLinks(scene);
  CineChanKey from = {node, TLAYER_CHAN_OPACITY, 0}, to = {layer, TLAYER_CHAN_OPACITY, 0};
  ASSERT_EQ(InBlock([&] { HyGraphAddLink(links, &from, &to); }), 0);
  CineEval *eval = ShadeCineEval(scene);
  NodalEvaluator *nodal = nullptr;
  ASSERT_EQ(Catch([&] { nodal = NodalEvaluatorCreate(render); }), 0);
  XObject shader = nullptr;
  ASSERT_EQ(Catch([&] { shader = TableauShaderCreate(eval, nodal, stack, bin, item, nullptr); }), 0);
  ASSERT_TRUE(shader);
  ObjectRef want(VTypeAllocate("sample"));
  VTypeAddPacket(want.get(), "shade.output", VTYPE_WRITE);
  const uint32_t TXUV = 0x54585556u, TBAS = 0x54424153u;
  const struct {
    const char *basisOf;  // the map that has a tangent basis
    int32_t flag;         // the entry's flag: the second map's
  } rows[] = {{"uvB", 1}, {"uvA", 0}};
  for (const auto &row : rows) {
    ObjectRef vertex(Vertex({{TXUV, "uvA"}, {TXUV, "uvB"}, {TBAS, row.basisOf}}));
    XObject slice = nullptr;
    ASSERT_EQ(TBX_CALL(TBXSHADER, TbxShader, shader, Slice)(shader, want.get(), vertex.get(), &slice), 0);
    XObjectRelease(slice);
    MeshBinNodalOffsets *entry = nullptr;
    ASSERT_EQ(Catch([&] { entry = MeshBinGetNodalOffsets(bin, node, nodal); }), 0);
    ASSERT_TRUE(entry);
    ASSERT_EQ(entry->count, 2u) << row.basisOf;
    EXPECT_EQ(entry->offsets[0], Offset(vertex.get(), TXUV, "uvA"));
    EXPECT_EQ(entry->offsets[1], Offset(vertex.get(), TXUV, "uvB"));
    EXPECT_EQ(entry->uvOffset, Offset(vertex.get(), TXUV, "uvB"));
    EXPECT_EQ(entry->basisFlag, row.flag) << row.basisOf;
  }
  // The layer and three outputs are entries; the one directly in the local folder is not.
  EXPECT_EQ(NodalEvaluatorEntryCount(nodal), 4);
  for (int i : {2, 0}) {
    XObject view = View(outputs[i]);
    ASSERT_TRUE(view);
    EXPECT_EQ(NodalEvaluatorAdd(view, nodal), 0);
    XObjectRelease(view);
    EXPECT_EQ(NodalEvaluatorEntryCount(nodal), 5) << "output " << i;  // new, then already there
  }
  XObjectRelease(shader);
  NodalEvaluatorDestroy(nodal);  // its bins' offset entries go with it
  MeshBinNodalOffsets *again = nullptr;
  ASSERT_EQ(Catch([&] { again = MeshBinGetNodalOffsets(bin, node, nodal); }), 0);
  EXPECT_EQ(again->count, 0u);
}

}  // namespace
