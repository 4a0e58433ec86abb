// ctest label: thread
// Layer evaluators and layer types: plug-in servers announced by the host
// become "val.", "shade." and "material." layer types; the "constant"
// evaluator made through a modifier's attributes; the plug-in evaluators'
// passes (shading components, surface flags, bump, displacement), a value
// texture's vertex-map and packet requests, an older custom material of a
// module served through the translator, workers shading surfaces of
// different components at once; the "texFilter" value type's references;
// the per-thread scratch sample vectors.
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/config.h>
#include <brevik/exotype.h>
#include <brevik/mt.h>
#include <brevik/plug.h>
#include <talmor/shade.h>
#include <talmor/svpacket.h>
#include <talmor/tblx.h>
#include <talmor/txtr.h>

#include "faultinject.h"
#include "shadetest.h"
#include "svectest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

// ---- Plug-in servers of the three kinds (and an old value texture) --------------------------------

std::atomic<int> gInstances{0};    // plug-in objects alive
std::atomic<int> gChannelCalls{0};  // set-up-channels calls

KxResult PlugSetupChannels(XObject, XObject) {
  gChannelCalls++;
  return 0;
}
uint32_t CompFlags(XObject) { return 0x4; }
uint32_t CustFlags(XObject) { return 0x8; }
KxResult CustNoChanFlags(XObject, int32_t, uint32_t *) { return (KxResult)0x80000001u; }

KxResult PlugLink(XObject, CineModEvalObj *, XObject) { return 0; }
KxResult PlugLinkSample(XObject, XObject, XObject, int32_t *) { return 0; }
KxResult PlugAllocData(XObject, CineModAttrs *, void **data) {
  *data = malloc(8);
  return 0;
}
std::atomic<int> gBinds{0}, gSetups{0};
std::atomic<int> gAskMaps{0};  // value textures ask for vertex maps and a packet while bound
KxResult PlugBind(XObject, XObject evaluator, void *data) {
  gBinds += evaluator && data ? 1 : 100;
  if (gAskMaps) {
    XObject request = XObjectQuery(evaluator, GUIDLookup(VALUETEXTUREREQUEST_IID_TEXT));
    if (!request)
      return KXe_NOINTERFACE;
    const ValueTextureRequest *r = (const ValueTextureRequest *)request->methods;
    KxResult code = r->AddVMap(request, 0x54585556u, "uvA");  // 'TXUV'
    if (!code)
      code = r->AddVMap(request, 0x57474854u, "weights");  // 'WGHT'
    if (!code)
      code = r->AddPacket(request, "sample.driver");
    if (!code && r->AddPacket(request, "no.such.packet") == 0)
      code = KXe_FAILED;  // an unknown packet must be refused
    XObjectRelease(request);
    return code;
  }
  return 0;
}
KxResult PlugSetup(XObject, void *) {
  gSetups++;
  return 0;
}
void PlugFreeData(XObject, void *data) { free(data); }
int32_t PlugConstant(XObject, int32_t *) { return 1; }
KxResult PlugNoPacket(XObject, const char **name) {
  *name = nullptr;
  return 0;
}
KxResult PlugPacket(XObject, const char **name) {
  *name = "sample.driver";  // a custom packet the material writes
  return 0;
}

// The shading slots: components filled with 1 (diffuse) ... 6 (luminosity)
// and 7 to 10 for the illumination triples, each triple's three channels
// alike; the output colour 99.
void FillComponents(SVPktShadeComponents *c, SVPktShadeOutput *out) {
  float *f = (float *)c;
  static const float kValue[15] = {1, 11, 12, 13, 2, 3, 4, 5, 6, 7, 8, 9, 10, 14, 15};
  for (int t = 0; t < 15; t++)
    for (int k = 0; k < 3; k++)
      f[3 * t + k] = kValue[t];
  for (float &x : out->color)
    x = 99.0f;
}
KxResult PlugShade(XObject, GV *, XObject, SVPktShadeComponents *c, SVPktShadeOutput *out, void *data) {
  if (!data)
    return KXe_FAILED;
  FillComponents(c, out);
  return 0;
}
KxResult PlugSurfFlags(XObject, SVPktSurfFlags *flags) {
  flags->surfFlagBits |= 0x10u;
  return 0;
}
KxResult PlugOpaque(XObject, int32_t *opaque) {
  *opaque = 1;
  return 0;
}
KxResult PlugClear(XObject, int32_t *opaque) {
  *opaque = 0;
  return 0;
}
std::atomic<int> gFullShades{0};
KxResult PlugFullShade(XObject, XObject, int32_t *map, GV *vector, void *data) {
  gFullShades += map && vector && data ? 1 : 100;
  return 0;
}
std::atomic<int> gDisplaceAnswer{0};
KxResult PlugDisplace(XObject, float *distance) {
  *distance = 0.75f;
  return gDisplaceAnswer.load();
}
KxResult PlugBump(XObject, float *bump, uint32_t *clearBump) {
  bump[1] = 0.5f;  // bumpAmp, after bumpScale
  return *clearBump ? 0 : 1;
}
KxResult PlugSmoothing(XObject, double *a, double *b, int32_t *c, int32_t *d, int32_t *e) {
  *a = 0.5, *b = 0.25, *c = 1, *d = 2, *e = 3;
  return 0;
}

XCOMMethod gValueTx2[12], gValueTx[9], gComp2[13], gCust4[20];

void PlugRef(void *, int32_t first) { gInstances += first ? 1 : -1; }

struct Kind {
  const char *cls, *object, *iid;
  XCOMMethod *methods;
  const char *server;
};
const Kind kKinds[] = {{"valueTexture2", "test.vtx2", VALUETEXTURE2_IID_TEXT, gValueTx2, "tst"},
                       {"compShader2", "test.comp2", COMPSHADER2_IID_TEXT, gComp2, "tst"},
                       {"customMaterial4", "test.cust4", CUSTOMMATERIAL4_IID_TEXT, gCust4, "tst"},
                       {"valueTexture", "test.vtx", VALUETEXTURE_IID_TEXT, gValueTx, "old"}};

XObject AllocPlug(void *data, Server *) {
  const Kind *k = static_cast<const Kind *>(data);
  return XObjectAllocate(k->object, (void *)k, GUIDLookup(k->iid));
}

void DefinePlugins() {
  gValueTx2[3] = gComp2[3] = gCust4[3] = gValueTx[3] = (XCOMMethod)PlugSetupChannels;
  gComp2[COMPSHADER2_SLOT_FLAGS] = (XCOMMethod)CompFlags;
  gCust4[CUSTMAT4_SLOT_FLAGS] = (XCOMMethod)CustFlags;
  gCust4[CUSTMAT4_SLOT_CHANFLAGS] = (XCOMMethod)CustNoChanFlags;
  gValueTx2[VALUETX2_SLOT_LINKCHANNELS] = gComp2[COMPSHADER2_SLOT_LINKCHANNELS] =
      gCust4[CUSTMAT4_SLOT_LINKCHANNELS] = (XCOMMethod)PlugLink;
  gValueTx2[VALUETX2_SLOT_LINKSAMPLE] = gCust4[CUSTMAT4_SLOT_LINKSAMPLE] = (XCOMMethod)PlugLinkSample;
  gValueTx2[VALUETX2_SLOT_ALLOCDATA] = gComp2[COMPSHADER2_SLOT_ALLOCDATA] =
      gCust4[CUSTMAT4_SLOT_ALLOCDATA] = (XCOMMethod)PlugAllocData;
  gValueTx2[VALUETX2_SLOT_BIND] = (XCOMMethod)PlugBind;
  gValueTx2[VALUETX2_SLOT_SETUP] = (XCOMMethod)PlugSetup;
  gValueTx2[VALUETX2_SLOT_FREEDATA] = gComp2[COMPSHADER2_SLOT_FREEDATA] =
      gCust4[CUSTMAT4_SLOT_FREEDATA] = (XCOMMethod)PlugFreeData;
  gValueTx2[VALUETX2_SLOT_CONSTANT] = gCust4[CUSTMAT4_SLOT_CONSTANT] = (XCOMMethod)PlugConstant;
  gComp2[COMPSHADER2_SLOT_PACKET] = (XCOMMethod)PlugNoPacket;
  gCust4[CUSTMAT4_SLOT_PACKET] = (XCOMMethod)PlugPacket;
  gComp2[COMPSHADER2_SLOT_SHADE] = gCust4[CUSTMAT4_SLOT_SHADE] = (XCOMMethod)PlugShade;
  gComp2[COMPSHADER2_SLOT_SURFFLAGS] = gCust4[CUSTMAT4_SLOT_SURFFLAGS] = (XCOMMethod)PlugSurfFlags;
  gComp2[COMPSHADER2_SLOT_OPACITY] = (XCOMMethod)PlugOpaque;
  gCust4[CUSTMAT4_SLOT_OPACITY] = (XCOMMethod)PlugClear;
  gCust4[CUSTMAT4_SLOT_FULLSHADE] = (XCOMMethod)PlugFullShade;
  gCust4[CUSTMAT4_SLOT_DISPLACE] = (XCOMMethod)PlugDisplace;
  gCust4[CUSTMAT4_SLOT_BUMP] = (XCOMMethod)PlugBump;
  gCust4[CUSTMAT4_SLOT_SMOOTHING] = (XCOMMethod)PlugSmoothing;
  for (const Kind &k : kKinds) {
    if (!XCOMObjectDefined(k.object))
      XCOMDefineObject(k.object, PlugRef);
    XCOMAddInterface(k.object, GUIDLookup(k.iid), k.methods);
    HostAddBuiltIn(k.cls, k.server, AllocPlug, (void *)&k);
  }
}

using ShadeEval = ShadeSceneTest;

// The announcement data of the plug-in host: class, then server name.
std::vector<char> Announcement(const char *cls, const char *name) {
  std::vector<char> data(cls, cls + strlen(cls) + 1);
  data.insert(data.end(), name, name + strlen(name) + 1);
  return data;
}

TEST_F(ShadeEval, PluginServersBecomeLayerTypesOnce) {
  ASSERT_EQ(Catch([] { DefinePlugins(); }), 0);
  Settle();  // the host announces each server on "plugin-database"
  Settle();  // and the packages the listener defined become types
  const struct {
    const char *type, *category;
    uint32_t flags;
  } rows[] = {{"val.tst", "procedural", 0x2081u},
              {"shade.tst", "surface", 0x4u | 0x800100u},
              {"material.tst", "surface", 0x8u | 0x1000200u}};
  for (const auto &row : rows) {
    int32_t code = CineLookupType(row.type);
    ASSERT_GT(code, 0) << row.type;
    EXPECT_NE(CineTypeTest(code, SHADE_TYPE_TEXTURELAYER), 0) << row.type;
    Server *server = HostLookupServer(CINE_PACKAGE2_IID_TEXT, row.type, 0);
    ASSERT_NE(server, nullptr);
    EXPECT_STREQ(ServerGetInfoTag(server, TLAYER_CATEGORY_TAG), row.category);
    CineItem *item = Make(code);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(TLayerFlags(item), row.flags) << row.type;
  }
  EXPECT_GT(gChannelCalls.load(), 0);  // the packages asked the plug-ins for channels

  // A server of the old interface is listed among the new one's servers and
  // serves through the translator: asked nothing it lacks, always constant.
  int32_t old = CineLookupType("val.old");
  ASSERT_GT(old, 0);
  CineItem *oldLayer = Make(old);
  XObject oldView = View(oldLayer);
  ASSERT_NE(oldView, nullptr);
  EXPECT_EQ(TLayerFlags(oldLayer), 0x2081u);
  EXPECT_EQ(Layer(oldView)->LinkSample(oldView, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(Layer(oldView)->IsConstant(oldView), 1);
  XObjectRelease(oldView);

  // A custom material without channel flags: 1 for code 0, 2 for others (the view adds 2).
  CineItem *material = Make(CineLookupType("material.tst"));
  XObject view = View(material);
  ASSERT_NE(view, nullptr);
  TextureLayerChanDesc first = {material, 0}, other = {material, 9};
  EXPECT_EQ(Layer(view)->ChannelFlags(view, &first), 3u);
  EXPECT_EQ(Layer(view)->ChannelFlags(view, &other), 2u);
  XObjectRelease(view);

  // The same announcements again, and one of the old class itself, define nothing.
  int32_t packages = HostNumServers("package2");
  for (const char *cls : {"valueTexture2", "compShader2", "customMaterial4", "valueTexture"}) {
    std::vector<char> data = Announcement(cls, strcmp(cls, "valueTexture") ? "tst" : "old");
    TextureLayerPluginListener(nullptr, nullptr, HOST_EVENT_SETTLED, (uint64_t)(uintptr_t)data.data());
  }
  EXPECT_EQ(HostNumServers("package2"), packages);
  EXPECT_LE(CineLookupType("val.tst.1"), 0);
}

// ---- The layer wrapper -------------------------------------------------------------------------

int gConstantAsks = 0;
KxResult LinkFive(XObject, XObject, CineItem *, int32_t *) { return 5; }
int32_t SaysConstant(XObject, int32_t *) {
  gConstantAsks++;
  return 1;
}
void *CopyClient(void *) { return malloc(16); }  // per-layer data the type must free
void FreeClient(void *, void *data) { free(data); }

TEST_F(ShadeEval, WrapperAnswersForItsTypeTable) {
  static const TextureLayerTypeFuncs empty = {};
  static const TextureLayerTypeFuncs linkOnly = {nullptr, nullptr, nullptr, nullptr, nullptr,
                                                 nullptr, LinkFive, nullptr, CopyClient, FreeClient};
  static const TextureLayerTypeFuncs linkConst = {nullptr, nullptr, nullptr,  nullptr,      nullptr,
                                                  nullptr, LinkFive, SaysConstant, nullptr, nullptr};
  const struct {
    const char *name, *category;
    const TextureLayerTypeFuncs *funcs;
    KxResult link;
    int32_t constant;
  } rows[] = {{"wNone", nullptr, nullptr, 0, 0},
              {"wEmpty", "procedural", &empty, 0, 1},
              {"wLink", "surface", &linkOnly, 5, 0},
              {"wConst", nullptr, &linkConst, 5, 1}};
  for (const auto &row : rows) {
    int32_t code = 0;
    ASSERT_EQ(Catch([&] {
                TextureLayerDefine(row.category, row.name, nullptr, 0x40 + (row.funcs ? 1 : 0),
                                   row.funcs);
                code = CineDefineType(0, SHADE_TYPE_TEXTURELAYER, row.name);
              }),
              0);
    Settle();
    Server *server = HostLookupServer(CINE_PACKAGE2_IID_TEXT, row.name, 0);
    ASSERT_NE(server, nullptr);
    const char *category = ServerGetInfoTag(server, TLAYER_CATEGORY_TAG);
    EXPECT_EQ(category ? std::string(category) : "-", row.category ? row.category : "-");
    CineItem *item = Make(code);
    XObject view = View(item);
    if (!row.funcs) {  // no table: the layer has no "textureLayer" interface at all
      EXPECT_EQ(view, nullptr);
      EXPECT_EQ(TLayerFlags(item), 0u);
      continue;
    }
    ASSERT_NE(view, nullptr) << row.name;
    EXPECT_EQ(TLayerFlags(item), 0x41u);
    TextureLayerChanDesc desc = {item, 0};
    EXPECT_EQ(Layer(view)->ChannelFlags(view, &desc), 2u);
    gConstantAsks = 0;
    EXPECT_EQ(Layer(view)->LinkSample(view, nullptr, nullptr, nullptr), row.link) << row.name;
    EXPECT_EQ(Layer(view)->IsConstant(view), row.constant) << row.name;
    EXPECT_EQ(Layer(view)->IsConstant(view), row.constant) << row.name;
    EXPECT_LE(gConstantAsks, 1) << row.name;  // settled once
    XObject out = reinterpret_cast<XObject>(1);
    EXPECT_EQ(Layer(view)->Alloc(view, nullptr, TLAYER_CHAN_FIRST, &out), 0);
    EXPECT_EQ(out, nullptr);  // no alloc in the table: no evaluator
    XObjectRelease(view);
  }
}

// ---- The constant layer ------------------------------------------------------------------------

// A test modifier that does what the layer modifier does: the base channels
// and the type's inputs in, the evaluator out into "filter".
struct LayerMod {
  int32_t type = 0;
  XObject view = nullptr;
};

const TextureLayerMethods *Layer(XObject view) { return (const TextureLayerMethods *)view->methods; }

int32_t OnType(void *data, CineItem *item) {
  return CineItemType(item) == static_cast<LayerMod *>(data)->type;
}

void *AllocLayer(void *data, CineModEvalObj *eval, CineItem *item, XObject) {
  for (int32_t c = 0; c < TLAYER_CHAN_FILTER; c++)
    CineEval2AddChannel(eval, item, c, CINE_MODCHAN_INPUT);
  CineEval2AddChannel(eval, item, TLAYER_CHAN_FILTER, CINE_MODCHAN_OUTPUT);
  XObject view = CineItemInterface(item, GUIDLookup("textureLayer"));
  Layer(view)->AddInputs(view, eval);
  static_cast<LayerMod *>(data)->view = view;
  return view;
}

void EvaluateLayer(void *, void *instance, CineModAttrs *attrs, void *) {
  XObject view = static_cast<XObject>(instance), evaluator = nullptr;
  ASSERT_EQ(Layer(view)->Alloc(view, attrs, TLAYER_CHAN_FIRST, &evaluator), 0);
  XObject *slot = (XObject *)CineEval2AttrWriteVal(attrs, TLAYER_CHAN_FILTER);
  ASSERT_NE(slot, nullptr);
  XObjectRelease(*slot);
  *slot = evaluator;
}

void FreeLayer(void *, void *instance) { XObjectRelease(static_cast<XObject>(instance)); }

const CineMod2Callbacks kLayerMod = {OnType, AllocLayer, EvaluateLayer, nullptr, FreeLayer, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

TEST_F(ShadeEval, UndrivenConstantWritesItsStoredValueAndColour) {
  ConfigMasterEnable();  // the unit takes the sample-channel service
  XObject service = GlobalService(GUIDLookup(SAMPLECHANNEL_SERVICE_IID_TEXT));
  ASSERT_NE(service, nullptr);
  XObjectRelease(service);
  LayerMod mod;
  mod.type = CineLookupType("constant");
  ASSERT_GT(mod.type, 0);
  ASSERT_EQ(Catch([&] {
              HoldLayerModifier();  // the evaluator alone, not its layer object
              CineMod2Define("testLayer", "constant", nullptr, &kLayerMod, &mod, 0);
            }),
            0);
  Settle();
  CineItem *item = Make(mod.type);
  CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
  const double stored[4] = {0.25, 0.5, 0.125, 0.75};
  ASSERT_EQ(InBlock([&] {
              for (int32_t i = 0; i < 4; i++)
                CineActionSetValue(setup, item, TLAYER_CHAN_FIRST + i, stored[i], 0.0, 0);
              CineActionSetString(setup, item, TLAYER_CHAN_EFFECT, "diffColor");
            }),
            0);
  CineEval *eval = CineEvalCreate(scene);
  CineEvalSetAction(eval, CineActionGetDefault(scene, CINE_ACTION_EDIT));
  ASSERT_EQ(CinemaEvaluate(eval), 0);
  // An object channel reads as the object it holds.
  XObject evaluator = (XObject)CineEvalChannelVal(eval, item, TLAYER_CHAN_FILTER);
  ASSERT_NE(evaluator, nullptr);
  const TextureEvalMethods *m = (const TextureEvalMethods *)evaluator->methods;
  EXPECT_EQ(m->Blend, nullptr);  // the wrapper answers these
  EXPECT_EQ(m->GetItem, nullptr);
  EXPECT_EQ(m->Opaque(evaluator), 0);

  // Linking through the service links nothing per sample: the layer is constant.
  XObject view = View(item);
  EXPECT_EQ(Layer(view)->LinkSample(view, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(Layer(view)->IsConstant(view), 1);
  XObjectRelease(view);

  XObject type = nullptr;
  ASSERT_EQ(m->GetVType(evaluator, &type), 0);
  GV *vector = GVCreate("sample", type, 0);
  ASSERT_NE(vector, nullptr);
  SVPktTxtrOutput *out = SVTxtrOutputPacket(vector);
  ASSERT_NE(out, nullptr);
  out->outAlpha0 = 0.0;
  m->Evaluate(evaluator, nullptr, vector, 0);
  out = SVTxtrOutputPacket(vector);
  EXPECT_EQ(out->outKind, 1u);
  EXPECT_EQ(out->outAlpha0, 1.0);
  EXPECT_EQ(out->outValue0, 0.25);
  EXPECT_EQ(out->outColor0[0], 0.5);
  EXPECT_EQ(out->outColor0[1], 0.125);
  EXPECT_EQ(out->outColor0[2], 0.75);
  GVDestroy(vector);
  XObjectRelease(type);
  CineEvalDestroy(eval);
}

// ---- Plug-in evaluators --------------------------------------------------------------------------

TEST_F(ShadeEval, PluginLayersMakeTheirEvaluatorsFromTheAttributes) {
  ASSERT_EQ(Catch([] { DefinePlugins(); }), 0);
  Settle();
  Settle();
  ConfigMasterEnable();
  const char *types[] = {"val.tst", "shade.tst", "material.tst"};
  LayerMod mods[3];
  CineItem *items[3];
  CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
  for (int i = 0; i < 3; i++) {
    mods[i].type = CineLookupType(types[i]);
    ASSERT_GT(mods[i].type, 0) << types[i];
    std::string name = std::string("testLayer") + std::to_string(i);
    ASSERT_EQ(Catch([&] {
                HoldLayerModifier();  // the evaluators alone, not their layer objects
                CineMod2Define(name.c_str(), types[i], nullptr, &kLayerMod, &mods[i], 0);
              }),
              0);
    items[i] = Make(mods[i].type);
  }
  Settle();
  // The compositing layer over-full (clamped), the material at half opacity;
  // whether a layer is opaque is each plug-in's own answer.
  ASSERT_EQ(InBlock([&] {
              CineActionSetValue(setup, items[1], TLAYER_CHAN_OPACITY, 1.5, 0.0, 0);
              CineActionSetValue(setup, items[2], TLAYER_CHAN_OPACITY, 0.5, 0.0, 0);
              CineActionSetValueInt(setup, items[2], TLAYER_CHAN_INVERT, 1, 0.0, 0);
            }),
            0);
  gBinds = gSetups = 0;
  CineEval *eval = CineEvalCreate(scene);
  CineEvalSetAction(eval, CineActionGetDefault(scene, CINE_ACTION_EDIT));
  ASSERT_EQ(CinemaEvaluate(eval), 0);
  const char *names[] = {"sfilt.valueTx", "sfilt.compShader", "sfilt.custMaterial"};
  const struct {
    double opacity;
    int32_t invert, opaque;
  } blend[] = {{0, 0, 0}, {1.0, 0, 1}, {0.5, 1, 0}};
  for (int i = 0; i < 3; i++) {
    XObject evaluator = (XObject)CineEvalChannelVal(eval, items[i], TLAYER_CHAN_FILTER);
    ASSERT_NE(evaluator, nullptr) << types[i];
    EXPECT_STREQ(XObjectType(evaluator), names[i]);
    const TextureEvalMethods *m = (const TextureEvalMethods *)evaluator->methods;
    CineItem *item = nullptr;
    EXPECT_EQ(m->GetItem(evaluator, &item), 0);
    EXPECT_EQ(item, items[i]);
    EXPECT_EQ(m->Setup(evaluator, 0), 0);
    XObject type = nullptr;
    ASSERT_EQ(m->GetVType(evaluator, &type), 0);
    EXPECT_NE(type, nullptr);
    XObjectRelease(type);
    if (i == 0) {
      EXPECT_EQ(m->Blend, nullptr);  // the wrapper answers for value textures
      continue;
    }
    double opacity = -1;
    int32_t invert = -1, mode = -1;
    EXPECT_EQ(m->Blend(evaluator, &opacity, &invert, &mode), 1) << types[i];
    EXPECT_EQ(opacity, blend[i].opacity) << types[i];
    EXPECT_EQ(invert, blend[i].invert) << types[i];
    EXPECT_EQ(mode, 0);
    EXPECT_EQ(m->Opaque(evaluator), blend[i].opaque) << types[i];
  }
  EXPECT_EQ(gBinds.load(), 1);   // the value texture's data bound to its evaluator
  EXPECT_EQ(gSetups.load(), 1);  // only the value texture sets up through the plug-in
  CineEvalDestroy(eval);
}

// The evaluators of plug-in layer types made by the test modifiers, one per type.
class PluginLayers : public ShadeSceneTest {
 protected:
  void SetUp() override {
    ShadeSceneTest::SetUp();
    ASSERT_EQ(Catch([] { DefinePlugins(); }), 0);
    Settle();
    Settle();
    ConfigMasterEnable();
    ASSERT_EQ(Catch([] { HoldLayerModifier(); }), 0);
  }
  void TearDown() override {
    gAskMaps = 0;
    ShadeSceneTest::TearDown();
  }
  // A layer of the type (its test modifier defined on first use).
  CineItem *Layer(const char *type) {
    LayerMod &mod = mods[type];
    if (!mod.type) {
      mod.type = CineLookupType(type);
      EXPECT_GT(mod.type, 0) << type;
      std::string name = std::string("test.") + type;
      EXPECT_EQ(Catch([&] { CineMod2Define(name.c_str(), type, nullptr, &kLayerMod, &mod, 0); }), 0);
      Settle();
    }
    return Make(mod.type);
  }
  static int32_t Bind(XObject e, const char *packet) {
    XObject type = VTypeAllocate("sample");
    VTypeAddPacket(type, packet, VTYPE_WRITE);
    int32_t pass = M(e)->Bind(e, type, nullptr, nullptr, 0);
    XObjectRelease(type);
    return pass;
  }
  // A sample of the render type with every component at 0.5 and the output colour 0.25.
  static GV *Sample() {
    GV *v = GVCreate("sample", RenderSampleVType(), 0);
    float *c = (float *)SVShadeComponentsPacket(v);
    for (int i = 0; i < 45; i++)
      c[i] = 0.5f;
    for (float &x : SVShadeOutputPacket(v)->color)
      x = 0.25f;
    return v;
  }
  std::map<std::string, LayerMod> mods;
};

// The triples of "shade.components" in their order, and the values the test
// plug-ins give them; 0.5 for a triple the layer keeps from below.
const char *const kTriples[15] = {"diffuse",    "diffDir",      "diffInd",    "diffUns",  "specular",
                                  "reflection", "transparency", "subsurface", "luminosity", "illum",
                                  "illumDir",   "illumInd",     "illumUns",   "volumeScattering",
                                  "volumeOpacity"};
const float kPlugged[15] = {1, 11, 12, 13, 2, 3, 4, 5, 6, 7, 8, 9, 10, 14, 15};

void ExpectComponents(GV *v, const std::vector<const char *> &plugged, const char *what) {
  const float *c = (const float *)SVShadeComponentsPacket(v);
  for (int t = 0; t < 15; t++) {
    bool kept = false;
    for (const char *name : plugged)
      kept = kept || strcmp(name, kTriples[t]) == 0;
    EXPECT_EQ(c[3 * t + 1], kept ? kPlugged[t] : 0.5f) << what << " " << kTriples[t];
  }
}

TEST_F(PluginLayers, ACompositingShaderKeepsTheComponentItsTypeWrites) {
  CineItem *layer = Layer("shade.tst");
  SetEffect(layer, "diffShade");  // its type writes "shade.diffuse"
  XObject e = Evaluator(layer);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(Bind(e, "shade.output"), 12);
  EXPECT_EQ(Bind(e, "surfFlags"), 1);
  EXPECT_EQ(Bind(e, "sample.bump"), 2);
  EXPECT_EQ(Bind(e, "displace"), -1);  // left out of that pass
  EXPECT_EQ(M(e)->Opaque(e), 1);       // the plug-in says so
  GVRef v(Sample());
  M(e)->Evaluate(e, nullptr, v.get(), 12);
  ExpectComponents(v.get(), {"diffuse"}, "pass 12");
  EXPECT_EQ(SVShadeOutputPacket(v.get())->color[0], 1.0f + 5 * 0.5f);  // the six triples
  GVRef w(Sample());
  M(e)->Evaluate(e, nullptr, w.get(), 10);
  ExpectComponents(w.get(), {"diffuse", "diffDir", "diffInd", "diffUns", "specular", "reflection",
                             "transparency", "subsurface", "luminosity", "illum", "illumDir", "illumInd",
                             "illumUns", "volumeScattering", "volumeOpacity"},
                   "pass 10");
  EXPECT_EQ(SVShadeOutputPacket(w.get())->color[0], 99.0f);
  SVPktSurfFlags *flags = SVShadeFlags(v.get());
  flags->lightLinkGroup = (void *)1;
  M(e)->Evaluate(e, nullptr, v.get(), 1);
  EXPECT_EQ(flags->lightLinkGroup, nullptr);
  EXPECT_EQ(flags->lightLinkMode, 1);
  EXPECT_EQ(flags->surfFlagBits & 0x400010u, 0x400010u);
  const int32_t layers = SVBumpPacket(v.get())->bumpLayer;
  M(e)->Evaluate(e, nullptr, v.get(), 2);
  EXPECT_EQ(SVBumpPacket(v.get())->bumpLayer, layers + 1);
}

TEST_F(PluginLayers, ACustomMaterialShadesTheComponentTheSurfaceNames) {
  XObject e = Evaluator(Layer("material.tst"));
  ASSERT_NE(e, nullptr);
  const struct {
    const char *packet;
    int32_t pass;
  } binds[] = {{"shade.output", 3}, {"surfFlags", 0}, {"displace", 1}, {"sample.bump", 2}, {"sample.parms", -1}};
  for (const auto &b : binds)
    EXPECT_EQ(Bind(e, b.packet), b.pass) << b.packet;
  EXPECT_EQ(M(e)->Material(e), 1);
  EXPECT_EQ(M(e)->Opaque(e), 0);
  double a = 0, b = 0;
  int32_t c = 0, d = 0, f = 0;
  EXPECT_EQ(M(e)->Smoothing(e, &a, &b, &c, &d, &f), 1);
  EXPECT_EQ(a, 0.5);
  EXPECT_EQ(f, 3);
  // Component mode: the name in the sample's own surface flags chooses.
  const std::vector<const char *> kIllum = {"illum", "illumDir", "illumInd", "illumUns"};
  const struct {
    const char *name;
    std::vector<const char *> kept;
    float output;
  } rows[] = {{"fullShade", {"diffuse", "diffDir", "diffInd", "diffUns", "specular", "reflection", "transparency",
                             "subsurface", "luminosity", "illum", "illumDir", "illumInd", "illumUns",
                             "volumeScattering", "volumeOpacity"}, 99.0f},
              {"lumiShade", {"luminosity"}, 5 * 0.5f},  // luminosity stays out of the output
              {"diffShade", {"diffuse", "diffDir", "diffInd", "diffUns"}, 1.0f + 4 * 0.5f},
              {"specShade", {"specular"}, 2.0f + 4 * 0.5f},
              {"someOther", {}, 99.0f}};  // the output as the plug-in left it
  for (const auto &row : rows) {
    GVRef v(Sample());
    SVPktSurfFlags *flags = SVShadeFlags(v.get());
    flags->surfFlagBits = 0x800000u;
    strncpy(flags->effectName, row.name, sizeof flags->effectName - 1);
    M(e)->Evaluate(e, nullptr, v.get(), 0);  // the flags pass
    EXPECT_EQ(flags->surfFlagBits, 0xC00010u) << row.name;
    M(e)->Evaluate(e, nullptr, v.get(), 3);
    std::vector<const char *> kept = row.kept;
    if (strcmp(row.name, "fullShade") != 0)
      kept.insert(kept.end(), kIllum.begin(), kIllum.end());
    ExpectComponents(v.get(), kept, row.name);
    EXPECT_EQ(SVShadeOutputPacket(v.get())->color[0], row.output) << row.name;
  }
  // Outside component mode pass 3 is the full shading, with the channel map.
  GVRef v(Sample());
  gFullShades = 0;
  M(e)->Evaluate(e, nullptr, v.get(), 3);
  EXPECT_EQ(gFullShades.load(), 1);
  // Displacement: a distance given, or a failing query that changes nothing.
  SVPktDisplace *disp = SVDisplace(v.get());
  SVPktSurfNormal *n = SVSurfNormalPacket(v.get());
  disp->dispHeight = 0.3f, disp->dispVector[0] = 0.2f, n->wNorm0[2] = 1.0f, n->wNorm[0] = 1.0f;
  gDisplaceAnswer = 1;
  const SVPktDisplace before = *disp;
  M(e)->Evaluate(e, nullptr, v.get(), 1);
  EXPECT_EQ(memcmp(&before, disp, sizeof before), 0);
  gDisplaceAnswer = 0;
  M(e)->Evaluate(e, nullptr, v.get(), 1);
  EXPECT_EQ(disp->dispDist, 0.75f);
  EXPECT_EQ(disp->dispHeight, 0.0f);
  EXPECT_EQ(disp->dispVector[0], 0.0f);
  EXPECT_EQ(n->wNorm[0], 0.0f);
  EXPECT_EQ(n->wNorm[2], 1.0f);
  disp->dispVectorLock = 1, disp->maxDisp = 0.5f;  // a locked bound grows to the distance
  M(e)->Evaluate(e, nullptr, v.get(), 1);
  EXPECT_EQ(disp->maxDisp, 0.75f);
  // Bump: the plug-in's answer 0 with clearBump set clears the amplitude.
  SVPktBump *bump = SVBumpPacket(v.get());
  bump->bumpLayerLimit = 4;
  for (uint32_t clear : {1u, 0u}) {
    SVParmsPacket(v.get())->clearBump = clear;
    bump->bumpAmp = 0.0f;
    M(e)->Evaluate(e, nullptr, v.get(), 2);
    EXPECT_EQ(bump->bumpAmp, clear ? 0.0f : 0.5f) << "clearBump " << clear;
  }
}

TEST_F(PluginLayers, AValueTextureListsTheMapsItsPluginAskedFor) {
  gAskMaps = 1;
  XObject e = Evaluator(Layer("val.tst"));
  ASSERT_NE(e, nullptr);
  XObject vmap = XObjectQuery(e, GUIDLookup(TEXTUREVMAP_IID_TEXT));
  ASSERT_NE(vmap, nullptr);
  const TextureVMapMethods *m = (const TextureVMapMethods *)vmap->methods;
  ASSERT_EQ(m->Count(vmap), 2);
  const char *name = nullptr;
  EXPECT_EQ(m->Name(vmap, 0, &name), 0);
  EXPECT_STREQ(name, "uvA");
  EXPECT_EQ(m->Type(vmap, 1), 0x57474854u);
  EXPECT_EQ(m->Name(vmap, 2, &name), (KxResult)0x80000015u);  // at the count
  EXPECT_EQ(m->Type(vmap, 2), 0u);
  EXPECT_EQ(m->Name(vmap, -1, &name), (KxResult)0x80000015u);
  XObjectRelease(vmap);
  XObject type = nullptr;
  ASSERT_EQ(M(e)->GetVType(e, &type), 0);
  EXPECT_EQ(VTypeTestName(type, "sample.driver"), 3u);
  EXPECT_EQ(VTypeTestName(type, "texture.value"), 3u);
  XObjectRelease(type);
}

// ---- An older custom material of a module ----------------------------------------------------------
// A plug-in object of its own making, offering only "customMaterial": the
// object system presents it as "customMaterial4" through the translator.

struct OldMaterial {
  XObjectPair pair;
  std::atomic<int> refs{1};
};
std::atomic<int> gOldFullShades{0}, gOldAlive{0};
KxResult OldQuery(XObject self, const GUID *iid, XObject *out) {
  if (GUIDCompare(iid, GUIDLookup(CUSTOMMATERIAL_IID_TEXT)) == 0) {
    static_cast<OldMaterial *>(self->instance)->refs++;
    *out = self;
    return 0;
  }
  *out = nullptr;
  return KXe_NOINTERFACE;
}
int32_t OldAddRef(XObject self) { return ++static_cast<OldMaterial *>(self->instance)->refs; }
int32_t OldRelease(XObject self) {
  OldMaterial *o = static_cast<OldMaterial *>(self->instance);
  int32_t left = --o->refs;
  if (left == 0) {
    delete o;
    gOldAlive--;
  }
  return left;
}
KxResult OldFullShade(XObject, GV *vector, void *data) {  // slot 7: (sample vector, data) only
  gOldFullShades += vector && data ? 1 : 100;
  return 0;
}
XCOMMethod gOldMethods[17];

XObject AllocOld(void *, Server *) {
  OldMaterial *o = new OldMaterial;
  o->pair.methods = gOldMethods;
  o->pair.instance = o;
  gOldAlive++;
  return &o->pair;
}

TEST_F(PluginLayers, AnOlderCustomMaterialServesThroughTheTranslator) {
  gOldMethods[0] = (XCOMMethod)OldQuery;
  gOldMethods[1] = (XCOMMethod)OldAddRef;
  gOldMethods[2] = (XCOMMethod)OldRelease;
  gOldMethods[3] = (XCOMMethod)PlugSetupChannels;
  gOldMethods[4] = (XCOMMethod)PlugLink;
  gOldMethods[5] = (XCOMMethod)PlugAllocData;
  gOldMethods[7] = (XCOMMethod)OldFullShade;
  gOldMethods[14] = (XCOMMethod)PlugNoPacket;
  gOldMethods[15] = (XCOMMethod)PlugFreeData;
  gOldMethods[16] = (XCOMMethod)CustNoChanFlags;
  ASSERT_NE(HostAddBuiltIn("customMaterial", "old", AllocOld, nullptr), nullptr);
  Settle();
  Settle();
  int32_t type = CineLookupType("material.old");
  ASSERT_GT(type, 0);
  CineItem *old = Layer("material.old");
  EXPECT_EQ(TLayerFlags(old), 0x1000201u);  // the translator's flags 1 and the kind's
  XObject e = Evaluator(old);
  ASSERT_NE(e, nullptr);
  GVRef v(Sample());
  gOldFullShades = 0;
  M(e)->Evaluate(e, nullptr, v.get(), 3);
  EXPECT_EQ(gOldFullShades.load(), 1);
}

// ---- Workers -----------------------------------------------------------------------------------

TEST_F(PluginLayers, WorkersShadingSurfacesOfTwoComponentsEachGetTheirOwn) {
  XObject e = Evaluator(Layer("material.tst"));
  ASSERT_NE(e, nullptr);
  struct Work {
    XObject e;
    int worker;
    std::atomic<int> *bad;
  } work[8];
  std::atomic<int> bad{0};
  MTThreadFunc body = [](MTThread, void *argument) -> int32_t {
    Work *w = static_cast<Work *>(argument);
    for (int i = 0; i < 200; i++) {
      const bool diffuse = (i + w->worker) % 2 == 0;
      GV *v = Sample();
      SVPktSurfFlags *flags = SVShadeFlags(v);
      flags->surfFlagBits = 0x800000u;
      strcpy(flags->effectName, diffuse ? "diffShade" : "specShade");
      M(w->e)->Evaluate(w->e, nullptr, v, 0);
      M(w->e)->Evaluate(w->e, nullptr, v, 3);
      const SVPktShadeComponents *c = SVShadeComponentsPacket(v);
      if (c->diffuse[0] != (diffuse ? 1.0f : 0.5f) || c->specular[0] != (diffuse ? 0.5f : 2.0f))
        (*w->bad)++;
      GVDestroy(v);
    }
    return 0;
  };
  std::vector<MTThread> threads;
  for (int t = 0; t < 8; t++) {
    work[t] = {e, t, &bad};
    threads.push_back(MTThreadCreate(body, &work[t], MT_PRIORITY_NORMAL));
    ASSERT_NE(threads.back(), nullptr);
  }
  for (MTThread t : threads)
    MTThreadRun(t);
  for (MTThread t : threads) {
    MTThreadWait(t);
    MTThreadDestroy(t);
  }
  EXPECT_EQ(bad.load(), 0);
}

// ---- Local-shader walks ----------------------------------------------------------------------

// A modifier on one local-shader group that adds its children's channels
// and the walk's as the shader modifiers do, and reads them back through
// the group stack; the counter must end where the adding ended.
struct WalkMod {
  int32_t kind = 0;
  CineItem *group = nullptr;
  std::vector<std::pair<CineItem *, int32_t>> children;  // the group's own channels, in order
  std::vector<CineItem *> listed;
  int32_t added = -1, consumed = -1;
};

int32_t OnGroup(void *data, CineItem *item) { return item == static_cast<WalkMod *>(data)->group; }

void *AllocWalk(void *data, CineModEvalObj *eval, CineItem *item, XObject) {
  WalkMod *w = static_cast<WalkMod *>(data);
  CineEval2AddChannel(eval, item, TLAYER_CHAN_FILTER, CINE_MODCHAN_OUTPUT);  // attribute 0
  for (const auto &[child, channel] : w->children)
    CineEval2AddChannel(eval, child, channel, CINE_MODCHAN_INPUT);
  Ord items;
  OrdInit(&items);
  LocalShaderAddContext c = {&items, eval, w->kind};
  LocalShaderWalk(CineItemContext(item), item, LocalShader_AddChannel, &c);
  w->listed.assign((CineItem **)items.elements, (CineItem **)items.elements + items.count);
  OrdFree(&items);
  // A channel the walk never adds: its index is one past the walk's inputs.
  w->added = CineEval2AddChannel(eval, item, TLAYER_CHAN_OPACITY, CINE_MODCHAN_INPUT);
  return w;
}

void EvaluateWalk(void *, void *instance, CineModAttrs *attrs, void *) {
  WalkMod *w = static_cast<WalkMod *>(instance);
  int32_t attribute = 1;
  EvalStack *stack = ShadeGroupStack(w->group, attrs, &attribute, w->kind);
  w->consumed = attribute;
  if (stack)
    EvalStackRelease(stack);
}

const CineMod2Callbacks kWalkMod = {OnGroup, AllocWalk, EvaluateWalk, nullptr, nullptr, nullptr,
                                    nullptr, nullptr,   nullptr,      nullptr, nullptr, nullptr};

TEST_F(ShadeEval, GroupStackReadingConsumesWhatAddingAdded) {
  int32_t layer = CineLookupType("constant"), group = ShaderGroupItemType();
  int32_t folder = TLayerFolderIType();
  int32_t effectType = LayerType(0x80);  // a type whose layers store effects
  CineItem *f = Make(folder), *x = Make(layer), *p = Make(group), *y = Make(layer);
  CineItem *ls = Make(group), *l1 = Make(layer), *r = Make(group), *ls2 = Make(group);
  CineItem *a = Make(effectType), *sub = Make(folder), *gs = Make(group), *sp = Make(effectType);
  CineItem *m1 = Make(layer), *g2 = Make(group), *z = Make(layer), *m2 = Make(layer);
  CineItem *owner = Make(layer), *owner2 = Make(layer);
  CineItem *c1 = Make(layer), *c2 = Make(group), *c3 = Make(effectType), *mc = Make(layer);
  CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
  HyGraph *loc = TextureLayerHyGraph(scene);
  CinemaGraph *localGraph = CinemaGraphLookup(scene, "localShader");
  ASSERT_NE(loc, nullptr);
  ASSERT_NE(localGraph, nullptr);
  HyGraph *local = CinemaGraphHyGraph(localGraph);
  ASSERT_EQ(InBlock([&] {
              for (CineItem *i : {x, p, a, sub, gs})
                CineItemSetParent(i, f, -1);
              for (CineItem *i : {y, ls, l1, r, ls2})
                CineItemSetParent(i, p, -1);
              CineItemSetParent(sp, gs, -1);
              for (CineItem *i : {c1, c2, c3})
                CineItemSetParent(i, ls, -1);
              HyGraphAddLink(loc, c1, mc);
              CineActionSetString(setup, c3, TLAYER_CHAN_EFFECT, "displace");
              CineItemSetParent(z, g2, -1);
              CineItemSetSource(r, g2);  // a childless group with a source: a reference
              HyGraphAddLink(loc, l1, m1);
              HyGraphAddLink(loc, g2, m2);
              HyGraphAddLink(local, owner, ls);
              HyGraphAddLink(local, owner2, ls2);
              CineActionSetString(setup, a, TLAYER_CHAN_EFFECT, "vectorDisplace");
              CineActionSetString(setup, sp, TLAYER_CHAN_EFFECT, "driverA");
              CineActionSetValueInt(setup, r, TLAYER_CHAN_ENABLE, 0, 0.0, 0);  // still read
            }),
            0);
  ASSERT_EQ(ItemIsLocalShader(ls), 1);
  ASSERT_EQ(TLayerIsGroupRef(r), 1);
  ASSERT_EQ(LocalShaderToItem(ls), owner);

  // Worked out by hand: the group's children C1 (masked), C2 (a group), C3
  // (displacing); then the walk: L1, R (as G2), then A and Gs one level up.
  const struct {
    int32_t kind, inputs;
    std::vector<std::pair<CineItem *, int32_t>> children;
    std::vector<CineItem *> listed;
  } rows[] = {
      // MC, C1, C2, C3; M1, L1, R.enable, M2, G2, A, Gs
      {6, 7, {{mc, 6}, {c1, 6}, {c2, 6}, {c3, 6}}, {m1, l1, m2, g2, a, gs}},
      // C2.binFilter; R.enable, G2.binFilter, Gs.binFilter
      {13, 3, {{c2, 13}}, {l1, g2, a, gs}},
      // C3.filter; R.enable, A.filter, Gs.spgFilter
      {14, 3, {{c3, 6}}, {a, gs}}};
  std::vector<WalkMod> mods(3);
  for (int i = 0; i < 3; i++) {
    mods[i].kind = rows[i].kind;
    mods[i].children = rows[i].children;
    mods[i].group = ls;
    std::string name = "walk" + std::to_string(rows[i].kind);
    ASSERT_EQ(Catch([&] { CineMod2Define(name.c_str(), "mask", nullptr, &kWalkMod, &mods[i], 0); }), 0);
  }
  Settle();
  CineEval *eval = CineEvalCreate(scene);
  CineEvalSetAction(eval, CineActionGetDefault(scene, CINE_ACTION_EDIT));
  ASSERT_EQ(CinemaEvaluate(eval), 0);
  CineEvalChannelVal(eval, ls, TLAYER_CHAN_FILTER);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(mods[i].listed, rows[i].listed) << "kind " << rows[i].kind;
    EXPECT_EQ(mods[i].added, 1 + (int32_t)rows[i].children.size() + rows[i].inputs)
        << "kind " << rows[i].kind;
    EXPECT_EQ(mods[i].consumed, mods[i].added) << "kind " << rows[i].kind;
  }
  CineEvalDestroy(eval);
}

// ---- "texFilter" -----------------------------------------------------------------------------

TEST_F(ShadeEval, FilterValuesBalanceTheirReferences) {
  ExoType *t = ExoTypeLookup(0, "texFilter");
  ASSERT_NE(t, nullptr);
  XObject object = VTypeAllocate("sample");  // any counted object will do
  ASSERT_NE(object, nullptr);
  XObject *a = (XObject *)t->alloc(t), *b = (XObject *)t->alloc(t);
  EXPECT_EQ(*a, nullptr);
  EXPECT_EQ(t->method(t, a, EXO_M_SET, object), 1);
  EXPECT_EQ(t->method(t, a, EXO_M_SET, object), 1);  // the same object: no second reference
  EXPECT_EQ(t->method(t, b, EXO_M_COPY, a), 1);
  EXPECT_EQ(t->method(t, b, EXO_M_COPY, a), 1);
  EXPECT_EQ(t->info(t, b, EXO_I_RAWPTR, nullptr), (void *)object);
  EXPECT_EQ(t->info(t, b, 1, nullptr), nullptr);
  EXPECT_EQ(t->method(t, b, 1, a), -1);
  EXPECT_EQ(t->method(t, b, EXO_M_COPY, nullptr), 1);  // no source: kept
  EXPECT_EQ(*b, object);
  XObject *empty = (XObject *)t->alloc(t);
  EXPECT_EQ(t->method(t, a, EXO_M_COPY, empty), 1);  // from a value holding null: cleared
  EXPECT_EQ(*a, nullptr);
  t->free(t, empty);
  t->free(t, a);
  t->free(t, b);
  XObjectRelease(object);  // the last reference: LeakSanitizer sees any imbalance
  t->free(t, nullptr);
}

// ---- Scratch sample vectors ----------------------------------------------------------------

TEST_F(ShadeEval, ScratchVectorsNestPerThreadAndGoWithTheThread) {
  std::atomic<int> failures{0};
  GV *mine = ShadeScratchTake();
  ASSERT_NE(mine, nullptr);
  ShadeScratchGive();
  auto work = [&] {
    for (int round = 0; round < 3; round++) {
      std::vector<GV *> taken;
      for (int depth = 0; depth < 19; depth++) {  // past two growths of the array
        GV *v = ShadeScratchTake();
        if (!v)
          failures++;
        for (GV *t : taken)
          if (t == v)
            failures++;  // a level handed out twice
        taken.push_back(v);
      }
      for (int depth = 0; depth < 19; depth++)
        ShadeScratchGive();
      if (ShadeScratchTake() != taken[0])  // the same vectors again, level by level
        failures++;
      ShadeScratchGive();
    }
  };
  // Threads of the thread layer, whose slot values go when they end.
  auto body = [](MTThread, void *argument) -> int32_t {
    (*static_cast<decltype(work) *>(argument))();
    return 0;
  };
  std::vector<MTThread> threads;
  ASSERT_EQ(Catch([&] {
              for (int i = 0; i < 8; i++)
                threads.push_back(MTThreadCreate(body, &work, 0));
              for (MTThread t : threads)
                MTThreadRun(t);
            }),
            0);
  for (MTThread t : threads) {
    MTThreadWait(t);
    MTThreadDestroy(t);
  }
  EXPECT_EQ(failures.load(), 0);
  ShadeScratchGive();  // giving back on an empty stack changes nothing
  EXPECT_NE(ShadeScratchTake(), nullptr);
  ShadeScratchGive();
}

}  // namespace
