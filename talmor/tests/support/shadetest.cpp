/*
 * Sets up a scene with the shade unit running and lets tests build shader trees in it and read the
 * evaluators that come out. The builder methods make their changes in undo blocks of their own and
 * turn a raised error into a test failure. For evaluator tests, a substitute modifier takes the
 * place of the layer modifier and writes one type's evaluator to the filter channel. Evaluator()
 * then runs a fresh evaluation and reads that channel back.
 */
#include "shadetest.h"

#include <set>
#include <string>

#include <brevik/hygraph.h>
#include <brevik/xcom.h>
#include <talmor/rndr.h>
#include <talmor/svec.h>
#include <talmor/tblx.h>
#include <talmor/txtr.h>

#include "faultinject.h"

namespace {

const TextureLayerTypeFuncs kPlainFuncs = {};
XCOMMethod gNoMethods[3] = {};

const TextureLayerMethods *LayerOf(XObject view) { return (const TextureLayerMethods *)view->methods; }

// The type name is looked up on each call, so the modifier follows the code the name has at that
// moment.
int32_t OnType(void *data, CineItem *item) {
  return CineItemType(item) == CineLookupType(static_cast<const char *>(data));
}

// Channels are added in number order from 0, so an attribute's position equals its channel number
// up to the filter channel, and EvaluateLayer relies on that. The type's own inputs must come
// after them. The returned view is the modifier's instance, and FreeLayer gives up its reference.
void *AllocLayer(void *, CineModEvalObj *eval, CineItem *item, XObject) {
  for (int32_t c = 0; c < TLAYER_CHAN_FILTER; c++)
    CineEval2AddChannel(eval, item, c, CINE_MODCHAN_INPUT);
  CineEval2AddChannel(eval, item, TLAYER_CHAN_FILTER, CINE_MODCHAN_OUTPUT);
  XObject view = CineItemInterface(item, GUIDLookup("textureLayer"));
  LayerOf(view)->AddInputs(view, eval);
  return view;
}

// A failed Alloc is counted when a sweep has set the counter and is a test failure otherwise.
// Either way the slot is replaced, with null if no evaluator was made.
void EvaluateLayer(void *, void *instance, CineModAttrs *attrs, void *) {
  XObject view = static_cast<XObject>(instance), evaluator = nullptr;
  const KxResult made = LayerOf(view)->Alloc(view, attrs, TLAYER_CHAN_FIRST, &evaluator);
  if (made && ShadeSceneTest::evaluatorFailures)
    ++*ShadeSceneTest::evaluatorFailures;
  else
    EXPECT_EQ(made, 0);
  XObject *slot = (XObject *)CineEval2AttrWriteVal(attrs, TLAYER_CHAN_FILTER);
  // The slot owns its evaluator, so the one from an earlier evaluation is released before being
  // overwritten.
  XObjectRelease(*slot);
  *slot = evaluator;
}

void FreeLayer(void *, void *instance) { XObjectRelease(static_cast<XObject>(instance)); }

const CineMod2Callbacks kEvaluatorMod = {OnType,  AllocLayer, EvaluateLayer, nullptr,
                                         FreeLayer, nullptr,  nullptr,       nullptr,
                                         nullptr, nullptr,    nullptr,       nullptr};

}  // namespace

int64_t *ShadeSceneTest::evaluatorFailures = nullptr;

// The two guards are separate because the object type and the packet are registered in different
// places, and one may exist without the other.
void DefineBucketPacket() {
  if (!XCOMObjectDefined(BUCKET_WRAP_TYPE)) {
    XCOMDefineObject(BUCKET_WRAP_TYPE, nullptr);
    XCOMAddInterface(BUCKET_WRAP_TYPE, GUIDLookup(BUCKET_IID_TEXT), gNoMethods);
  }
  if (VPacketOffset("sample", "renderBucket") < 0) {
    VPacketDefine("sample", "renderBucket", nullptr, 0);
    VPacketSetObject(GUIDLookup(BUCKET_IID_TEXT), BUCKET_WRAP_TYPE, nullptr);
  }
}

void ShadeSceneTest::SetUp() {
  SceneTest::SetUp();
  ASSERT_EQ(ShadeStartup(), 1);
  ASSERT_EQ(SampleChannelServiceDefine(), 1);
  // Turns the servers registered by the two calls above into packages before the scene is made.
  Settle();
  ASSERT_EQ(InBlock([&] { scene = CinemaCreate(0); }), 0);
  ASSERT_NE(scene, nullptr);
}

void ShadeSceneTest::TearDown() {
  // The evaluation refers to the scene, so it goes before the scenes do.
  if (eval)
    CineEvalDestroy(eval);
  eval = nullptr;
  // Scenes go first: their cached evaluators (a group's holds an evaluation
  // stack) are released while the unit that made them still runs.
  UndoSysClear();
  UndoSuspendBegin();
  EXPECT_EQ(Catch([] { CinemaCleanup(); }), 0);
  UndoSuspendEnd();
  UndoSysClear();
  ShadeShutdown();
  SceneTest::TearDown();
}

// The flags value is part of the name, so flags 5 gives "tl5", and a second request for 5 finds
// that type by lookup and returns its code without defining anything.
int32_t ShadeSceneTest::LayerType(uint32_t flags) {
  std::string name = "tl" + std::to_string(flags);
  int32_t code = CineLookupType(name.c_str());
  if (code > 0)
    return code;
  EXPECT_EQ(Catch([&] {
              TextureLayerDefine(nullptr, name.c_str(), nullptr, flags, &kPlainFuncs);
              code = CineDefineType(0, 12, name.c_str());
            }),
            0);
  Settle();
  return code;
}

CineItem *ShadeSceneTest::Make(int32_t type, CineItem *parent) {
  CineItem *item = nullptr;
  EXPECT_EQ(InBlock([&] {
              item = CineItemCreate(scene, type);
              if (parent)
                CineItemSetParent(item, parent, -1);
            }),
            0);
  return item;
}

void ShadeSceneTest::SetEffect(CineItem *item, const char *text) {
  CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
  EXPECT_EQ(InBlock([&] { CineActionSetString(setup, item, 4, text); }), 0);
}

void ShadeSceneTest::LinkLoc(CineItem *from, CineItem *to) {
  HyGraph *graph = TextureLayerHyGraph(scene);
  ASSERT_NE(graph, nullptr);
  EXPECT_EQ(InBlock([&] { HyGraphAddLink(graph, from, to); }), 0);
}

XObject ShadeSceneTest::Evaluator(CineItem *layer) {
  if (eval)
    CineEvalDestroy(eval);
  eval = CineEvalCreate(scene);
  CineEvalSetAction(eval, CineActionGetDefault(scene, CINE_ACTION_EDIT));
  EXPECT_EQ(CinemaEvaluate(eval), 0);
  return (XObject)CineEvalChannelVal(eval, layer, TLAYER_CHAN_FILTER);
}

HyGraph *ShadeSceneTest::ChanLinks(Cinema *scene) {
  HyGraph *links = nullptr;
  // The lookup shares the block with the creation, because a missing graph is added to the scene
  // here.
  EXPECT_EQ(InBlock([&] {
              CinemaGraph *g = CinemaGraphLookup(scene, "chanLinks");
              links = CinemaGraphHyGraph(g ? g : CinemaGraphCreate(scene, "chanLinks", CINE_GRAPH_CHANNELS));
            }),
            0);
  return links;
}

void ShadeSceneTest::Tag(CineItem *folder, const char *role) {
  EXPECT_EQ(InBlock([&] { CineItemSetTag(folder, 0x43554520u, role); }), 0);  // 'CUE '
}

XObject ShadeSceneTest::View(CineItem *item) {
  return CineItemInterface(item, GUIDLookup("textureLayer"));
}

int32_t NoItems(void *, CineItem *) { return 0; }
const CineMod2Callbacks kHeldMod = {NoItems, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

void ShadeSceneTest::HoldLayerModifier() {
  CineMod2Define("$shader", "textureLayer", nullptr, &kHeldMod, nullptr, 0);
}

void ShadeSceneTest::DefineEvaluatorModifier(const char *typeName) {
  HoldLayerModifier();
  // Set nodes stay in place as others are inserted, so the c_str() given to an earlier definition
  // remains valid. Asking again for a type yields the same string.
  static std::set<std::string> names;  // kept while the modifiers are defined
  const std::string &name = *names.insert(std::string("test.") + typeName).first;
  // The modifier gets typeName itself as its data, not a copy, so the caller's string must live as
  // long as the modifier; a literal does.
  CineMod2Define(name.c_str(), typeName, nullptr, &kEvaluatorMod, (void *)typeName, 0);
}
