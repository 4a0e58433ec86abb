/*
** Texture-layer types: their definition (TextureLayerDefine2), the item
** types and packages of the shader tree, the built-in layer types, and the
** listener that turns plug-in servers into layer types.
**
** A type record lives from its definition to the process's global clean-up
** (the wrappers of the type's items point at it); the vector type it holds
** is released when the unit stops.  The built-in types other than
** "constant" get empty callback tables, so that their items answer
** "textureLayer" with their flags; the issues of their evaluators fill the
** tables.
*/
#include <string.h>

#include <brevik/dstring.h>
#include <brevik/gstring.h>
#include <brevik/heap.h>
#include <brevik/port.h>

#include "shade/shadeint.h"

/* ---- TextureLayerDefine2 ---------------------------------------------------------------------------- */

static void FreeRecord(void *data) {
  TextureLayerTypeRec *rec = (TextureLayerTypeRec *)data;
  FreeHeap(rec, sizeof *rec);
}

static void FreeRecordArm(void *data) {
  TextureLayerTypeRec *rec = (TextureLayerTypeRec *)data;
  OrdRemoveElt(&gShade.records, rec);
  XObjectRelease(rec->vtype);
  FreeRecord(rec);
}

/* TextureLayerDefine2: see shade.h. */
void TextureLayerDefine2(const char *category, const char *name, XObject vtype, uint32_t flags,
                         const TextureLayerTypeFuncs *funcs, void *clientData) {
  if (!name)
    SHADE_CHECK_FAILED(KXe_BADARG, "layer type without a name", "");
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  TextureLayerTypeRec *rec = (TextureLayerTypeRec *)StdAlloc(sizeof *rec);
  memset(rec, 0, sizeof *rec);
  rec->funcs = funcs;
  rec->clientData = clientData;
  rec->flags = flags;
  rec->vtype = XObjectAddRef(vtype);
  CkptArm1(0, FreeRecordArm, rec); /* before the append, which may fail */
  OrdAppend(&gShade.records, rec);
  CinePackageDefine(name);
  if (funcs)
    CinePackageAttachFunc2(name, Shade_WrapperAttach, TextureLayerAttachTest, rec);
  if (category) {
    Server *server = HostLookupServer(CINE_PACKAGE2_IID_TEXT, name, 1);
    if (!server || !HostAddTag(server, TLAYER_CATEGORY_TAG, category))
      SHADE_CHECK_FAILED(KXe_FAILED, "no layer category for", name);
  }
  if (!GlobalListSetCleanup(FreeRecord, rec))
    CkptRecover(KXe_OUTOFMEMORY);
  CkptEnd();
}

/* TextureLayerDefine: see shade.h. */
void TextureLayerDefine(const char *category, const char *name, XObject vtype, uint32_t flags,
                        const TextureLayerTypeFuncs *funcs) {
  TextureLayerDefine2(category, name, vtype, flags, funcs, NULL);
}

/* TextureLayerAttachTest: see shade.h. */
int32_t TextureLayerAttachTest(void *unused, const GUID *iid) {
  (void)unused;
  return iid && gShade.layerIID && GUIDCompare(iid, gShade.layerIID) == 0 ? 1 : 0;
}

/* ---- Vector types ----------------------------------------------------------------------------------------- */

typedef struct PacketUse {
  const char *name;
  uint32_t flags;
} PacketUse;

/* A new "sample" type of the packets, kept by the unit; a packet the
** category lacks fails the start unless optional. */
static XObject MakeType(const PacketUse *packets, int32_t count, int32_t optionalFrom) {
  XObject type = VTypeAllocate("sample");
  if (!type)
    CkptRecover(KXe_FAILED);
  if (CKPT_BEGIN()) {
    XObjectRelease(type); /* not listed: the unit's release would miss it */
    CkptPropagate();
    return NULL;
  }
  OrdAppend(&gShade.vtypes, type);
  CkptEnd();
  for (int32_t i = 0; i < count; i++)
    if (!VTypeAddPacket(type, packets[i].name, packets[i].flags) && i < optionalFrom)
      SHADE_CHECK_FAILED(KXe_FAILED, "layer vector type without packet", packets[i].name);
  return type;
}
#define MAKE_TYPE(list) MakeType(list, (int32_t)(sizeof list / sizeof list[0]), 1000)

static const PacketUse kMaterialPackets[] = {
    {"sample.parms", 1}, {"surface.normal", 1}, {"displace", 1},      {"surfFlags", 1},
    {"sample.stencil", 1}, {"fur", 1},          {"sample.bump", 1}, {"sample.volume", 1},
    {"sample.density", 1}};
static const PacketUse kMaskPackets[] = {{"sample.mask", 3}, {"shaderType", 2}};
static const PacketUse kFxShadePackets[] = {
    {"shade.output", 3}, {"shade.opacity", 3}, {"surfFlags", 1}, {"sample.mask", 1}, {"shadeFog", 1}};
static const PacketUse kFlagsOnlyPackets[] = {{"surfFlags", 1}};
static const PacketUse kFogOnlyPackets[] = {{"shadeFog", 1}};
static const PacketUse kBumpOnlyPackets[] = {{"sample.bump", 1}};
static const PacketUse kConstantPackets[] = {
    {"sample.facet", 2}, {"texture.input", 2}, {"texture.output", 1}};
static const PacketUse kImageMapPackets[] = {
    {"sample.facet", 2}, {"texture.input", 2},   {"texture.output", 1},
    {"sample.xfrm", 2},  {"sample.position", 2}, {"surface.normal", 2}};
static const PacketUse kDefaultPackets[] = {
    {"sample.parms", 2},    {"sample.parmsRecolor", 2}, {"sample.parmsUE", 2},
    {"sample.parmsUT", 2},  {"sample.parmsGLTF", 2},    {"sample.dissolve", 2},
    {"sample.ray", 2},      {"sample.position", 2},     {"surface.normal", 2},
    {"displace", 2},        {"fur", 2},                 {"particleSample", 2},
    {"shade.opacity", 1},   {"shade.output", 1},        {"surfFlags", 1},
    {"sample.bump", 1}};
static const PacketUse kMatcapPackets[] = {
    {"sample.parms", 2},  {"sample.ray", 2},   {"sample.position", 2}, {"surface.normal", 2},
    {"shade.opacity", 1}, {"shade.output", 1}, {"surfFlags", 1}};
static const PacketUse kGamePackets[] = {{"sample.parms", 1}};
static const PacketUse kProjectShaderPackets[] = {
    {"sample.parms", 2},  {"sample.ray", 2},   {"sample.position", 2}, {"surface.normal", 2},
    {"shade.opacity", 1}, {"shade.output", 1}, {"surfFlags", 1},       {"sample.stencil", 1}};
static const PacketUse kProjectTexturePackets[] = {
    {"sample.ray", 2}, {"sample.position", 2}, {"surface.normal", 2},
    {"texture.input", 1}, {"texture.output", 1}};
/* "renderBucket" belongs to the render jobs, which may not have defined it yet. */
static const PacketUse kRenderOutputPackets[] = {{"sample.mask", 2}, {"renderBucket", 3}};
static const PacketUse kShadingPackets[] = {
    {"displace", 3}, {"sample.bump", 3}, {"surfFlags", 3}, {"shade.components", 3},
    {"shade.output", 3}};

/* The plug-in kinds' types: value textures, compositing shaders, custom materials. */
static XObject gKindTypes[3];

XObject Shade_PluginVType(int32_t kind) { return kind >= 0 && kind < 3 ? gKindTypes[kind] : NULL; }

/* ---- The tree's item types and packages --------------------------------------------------------------------- */

#define HINT_END {-1, NULL}
static const TextHint kUnitHints[] = {{0, "&min"}, {1, "&max"}, HINT_END};
static const TextHint kBlendHints[] = {
    {0, "normal"},     {1, "add"},      {2, "subtract"},  {3, "difference"}, {4, "normalmult"},
    {5, "divide"},     {6, "multiply"}, {7, "screen"},    {8, "overlay"},    {9, "softlight"},
    {10, "hardlight"}, {11, "darken"},  {12, "lighten"},  {13, "colordodge"}, {14, "colorburn"},
    {18, "normalblend"}, HINT_END};
static const TextHint kSurfTypeHints[] = {{0, "all"}, {1, "surface"}, {2, "fur"}, HINT_END};

#define BOOL_CH(name, def) CINE_CHANNEL(name, 0, "boolean"), CINE_DEFINT(def)
#define PCT_CH(name, def) CINE_CHANNEL(name, 0, "percent"), CINE_DEFAULT(def)
#define FLOAT_CH(name, def) CINE_CHANNEL(name, 0, "float"), CINE_DEFAULT(def)
#define INT_CH(name, def) CINE_CHANNEL(name, 0, "integer"), CINE_DEFINT(def)
#define TEXT_CH(name) CINE_CHANNEL(name, 0, "string"), CINE_VALUETYPE(0, (const char *)0)
#define FILTER_CH(name) CINE_CHANNEL(name, 0, "texFilter"), CINE_VALUETYPE(0, (const char *)0)
#define COLOR_CH(name, def) \
  CINE_CHANNEL(name, 0, "color1"), CINE_VECTOR(CINE_VEC_RGB), CINE_DEFAULT(def)

static void Check(int32_t ok) {
  if (!ok)
    CkptRecover(KXe_FAILED);
}

/* The test of "tlayer.impl": the "texture" interface and the Tableau item query. */
static int32_t ImplTest(void *unused, const GUID *iid) {
  (void)unused;
  return iid && (GUIDCompare(iid, gShade.textureIID) == 0 ||
                 GUIDCompare(iid, gShade.itemQueryIID) == 0);
}

static void DefineType(int32_t code, int32_t super, const char *name) {
  if (CineDefineType(code, super, name) != code)
    SHADE_CHECK_FAILED(KXe_FAILED, "item type not defined:", name);
}

/* Shade_DefineTreeTypes: "shader" (34), the "textureLayer" package and
** type (12 under 34), "textureOutput" and "shaderFolder".  Raises. */
void Shade_DefineTreeTypes(void) {
  CinePackageDefine("shader");
  DefineType(SHADE_TYPE_SHADER, 0, "shader");
  CineTypeAddTag(SHADE_TYPE_SHADER, "pkg.createCmd", "-");
  CinePackageDefine("textureLayer");
  CinePackageSetLocal("textureLayer", Shade_LayerQuery, Shade_LayerLocal, 0);
  CinePackageAttachFunc2("textureLayer", Shade_ImplAttach, ImplTest, NULL);
  CinePackageCollectFunc("textureLayer", Shade_LayerCollect);
  Check(CinePackageAddChannel("textureLayer", BOOL_CH("enable", 1), PCT_CH("opacity", 1.0),
                              CINE_USERHINTS(kUnitHints, 0), CINE_CHANNEL("blend", 0, "integer"),
                              CINE_DEFINT(0), CINE_INTHINTS(kBlendHints, 0), BOOL_CH("invert", 0),
                              TEXT_CH("effect"), BOOL_CH("gldisp", 1), FILTER_CH("filter"),
                              CINE_CHANNEL_END));
  DefineType(SHADE_TYPE_TEXTURELAYER, SHADE_TYPE_SHADER, "textureLayer");
  CineTypeAddTag(SHADE_TYPE_TEXTURELAYER, "pkg.createCmd", "-");
  CinePackageDefine("textureOutput");
  Check(CinePackageAddChannel("textureOutput", PCT_CH("textureValue", 1.0),
                              COLOR_CH("textureColor", 0.0), PCT_CH("textureAlpha", 1.0),
                              PCT_CH("rawTextureValue", 1.0), COLOR_CH("rawTextureColor", 0.0),
                              PCT_CH("rawTextureAlpha", 1.0), CINE_CHANNEL_END));
  Server *server = HostLookupServer(CINE_PACKAGE2_IID_TEXT, "textureOutput", 1);
  if (!server)
    CkptRecover(KXe_FAILED);
  HostAddTag(server, "modifierOptions", "");
  gShade.outputPackage = CinePackageFind("textureOutput");
  CinePackageDefine("shaderFolder");
  gShade.typeFolder = CineDefineType(0, SHADE_TYPE_TEXTURELAYER, "shaderFolder");
  server = HostLookupServer(CINE_PACKAGE2_IID_TEXT, "shaderFolder", 1);
  if (gShade.typeFolder <= 0 || !server || !HostAddTag(server, TLAYER_CATEGORY_TAG, "procedural"))
    SHADE_CHECK_FAILED(KXe_FAILED, "item type not defined:", "shaderFolder");
}

/* ---- The built-in layer types ----------------------------------------------------------------------------------
** One table each, empty until the issue of the type's evaluator fills it.
*/
static TextureLayerTypeFuncs gImageMapFuncs, gMatcapFuncs, gUnrealFuncs, gUnityFuncs,
    gGLTFFuncs, gProjShaderFuncs, gProjTextureFuncs, gRenderOutputFuncs;

static int32_t DefineLayer(const char *category, const char *name, XObject type, uint32_t flags,
                           const TextureLayerTypeFuncs *funcs) {
  TextureLayerDefine(category, name, type, flags, funcs);
  int32_t code = CineDefineType(0, SHADE_TYPE_TEXTURELAYER, name);
  if (code <= 0)
    SHADE_CHECK_FAILED(KXe_FAILED, "item type not defined:", name);
  return code;
}

/* Shade_DefineLayerTypes: the built-in types with their categories, flags
** and vector types, and the channels of "advancedMaterial", "mask",
** "constant" and "defaultShader".  Raises.
** Not yet complete: the other built-in types' own channels come with the
** shader-tree start-up issue. */
void Shade_DefineLayerTypes(void) {
  TextureLayerDefine("surface", "advancedMaterial", MAKE_TYPE(kMaterialPackets), 0x225280u,
                     &gShadeMaterialFuncs);
  Check(CinePackageAddChannel(
      "advancedMaterial", COLOR_CH("diffCol", 0.8), FLOAT_CH("diffAmt", 0.8),
      COLOR_CH("specCol", 1.0), FLOAT_CH("specAmt", 0.04), COLOR_CH("reflCol", 1.0),
      FLOAT_CH("reflAmt", 0.0), COLOR_CH("tranCol", 1.0), FLOAT_CH("tranAmt", 0.0),
      COLOR_CH("subsCol", 1.0), FLOAT_CH("subsAmt", 0.0), COLOR_CH("lumiCol", 1.0),
      FLOAT_CH("radiance", 0.0), COLOR_CH("exitCol", 1.0), FLOAT_CH("coatAmt", 0.0),
      FLOAT_CH("dissAmt", 0.0), FLOAT_CH("diffRough", 0.0), FLOAT_CH("rough", 0.4),
      FLOAT_CH("coatRough", 0.0), FLOAT_CH("coatBump", 0.0), FLOAT_CH("aniso", 0.0),
      FLOAT_CH("specFres", 0.0), FLOAT_CH("reflFres", 0.0), FLOAT_CH("refIndex", 1.0),
      FLOAT_CH("disperse", 0.0), FLOAT_CH("tranRough", 0.0), FLOAT_CH("tranDist", 0.0),
      FLOAT_CH("subsDist", 0.0), FLOAT_CH("subsDepth", 0.0), FLOAT_CH("subsPhase", 0.0),
      FLOAT_CH("bump", 0.0), FLOAT_CH("bumpAmp", 0.01), FLOAT_CH("displace", 0.0),
      FLOAT_CH("smooth", 1.0), FLOAT_CH("smAngle", 40.0), FLOAT_CH("rndWidth", 0.0),
      FLOAT_CH("rndAngle", 0.0), COLOR_CH("clipCol", 0.0), FLOAT_CH("clipValue", 0.0),
      FLOAT_CH("importance", 1.0), FLOAT_CH("scatterAmt", 0.0), COLOR_CH("scatterCol", 1.0),
      FLOAT_CH("absorbAmt", 0.0), COLOR_CH("absorbCol", 1.0), FLOAT_CH("density", 0.0),
      FLOAT_CH("redShift", 0.0), FLOAT_CH("luminousAmt", 0.0), COLOR_CH("luminousCol", 1.0),
      FLOAT_CH("sheen", 0.0), FLOAT_CH("sheenTint", 0.0), FLOAT_CH("specTint", 0.0),
      FLOAT_CH("flatness", 0.0), FLOAT_CH("metallic", 0.0), FLOAT_CH("bumpVal", 0.0),
      FLOAT_CH("dispVal", 0.0), FLOAT_CH("stenVal", 0.0), COLOR_CH("glColor", 0.0),
      BOOL_CH("dblSided", 0), INT_CH("brdfType", 0), BOOL_CH("useRefIdx", 0),
      BOOL_CH("reflSpec", 0), INT_CH("reflType", 0), BOOL_CH("reflBlur", 1),
      INT_CH("reflRays", 64), INT_CH("tranRays", 64), INT_CH("subsSmps", 64),
      BOOL_CH("sameSurf", 0), BOOL_CH("rndSame", 0), BOOL_CH("clearBump", 0),
      BOOL_CH("clipMatte", 0), BOOL_CH("clipEnable", 0), BOOL_CH("radInter", 0),
      BOOL_CH("glOverride", 0), INT_CH("smoothWeight", 0), INT_CH("normalMethod", 0),
      BOOL_CH("smoothCrease", 0), BOOL_CH("specRefIdx", 0), BOOL_CH("perRayFres", 0),
      TEXT_CH("uvMap"), BOOL_CH("isVectorMap", 0), CINE_CHANNEL_END));
  gShade.typeMaterial = CineDefineType(0, SHADE_TYPE_TEXTURELAYER, "advancedMaterial");
  if (gShade.typeMaterial <= 0)
    SHADE_CHECK_FAILED(KXe_FAILED, "item type not defined:", "advancedMaterial");
  XObject maskType = MAKE_TYPE(kMaskPackets);
  TextureLayerDefine("procedural", "mask", maskType, 0x4000790u, &gShadeGroupFuncs);
  Check(CinePackageAddChannel("mask", TEXT_CH("ptag"), TEXT_CH("ptyp"), BOOL_CH("submask", 0),
                              CINE_CHANNEL("surfType", 0, "integer"), CINE_DEFINT(0),
                              CINE_INTHINTS(kSurfTypeHints, 0), BOOL_CH("addLayer", 1),
                              BOOL_CH("instApply", 1), FILTER_CH("binFilter"),
                              FILTER_CH("spgFilter"), CINE_CHANNEL_END));
  gShade.typeGroup = CineDefineType(0, SHADE_TYPE_TEXTURELAYER, "mask");
  if (gShade.typeGroup <= 0)
    SHADE_CHECK_FAILED(KXe_FAILED, "item type not defined:", "mask");
  gShade.constantType = MAKE_TYPE(kConstantPackets);
  gShade.fxShadeType = MAKE_TYPE(kFxShadePackets);
  gShade.flagsOnlyType = MAKE_TYPE(kFlagsOnlyPackets);
  gShade.fogOnlyType = MAKE_TYPE(kFogOnlyPackets);
  gShade.bumpOnlyType = MAKE_TYPE(kBumpOnlyPackets);
  TextureLayerDefine("procedural", "constant", gShade.constantType, 0x600081u,
                     &gShadeConstantFuncs);
  Check(CinePackageAddChannel("constant", PCT_CH("value", 1.0), COLOR_CH("color", 0.0),
                              CINE_CHANNEL_END));
  gShade.typeConstant = CineDefineType(0, SHADE_TYPE_TEXTURELAYER, "constant");
  if (gShade.typeConstant <= 0)
    SHADE_CHECK_FAILED(KXe_FAILED, "item type not defined:", "constant");
  CineTypeAddTag(gShade.typeConstant, "shaderNode", "internalTexture");
  int32_t imageMap = DefineLayer("procedural", "imageMap", MAKE_TYPE(kImageMapPackets),
                                 0x82A088Bu, &gImageMapFuncs);
  CineTypeAddTag(imageMap, "shaderNode", "internalTexture");
  XObject defaultType = MAKE_TYPE(kDefaultPackets);
  TextureLayerDefine("surface", "defaultShader", defaultType, 0x4000108u, &gShadeDefShadeFuncs);
  Check(CinePackageAddChannel(
      "defaultShader", FLOAT_CH("shadeRate", 1.0), FLOAT_CH("dirMult", 1.0), FLOAT_CH("indMult", 1.0),
      FLOAT_CH("indSat", 1.0), FLOAT_CH("indSatOut", 1.0), INT_CH("indType", 0), INT_CH("fogType", 0),
      INT_CH("fogEnv", 0), COLOR_CH("fogColor", 0.0), FLOAT_CH("fogStart", 0.0),
      FLOAT_CH("fogEnd", 10.0), FLOAT_CH("fogDensity", 0.1), INT_CH("alphaType", 0),
      FLOAT_CH("alphaVal", 1.0), INT_CH("lightLink", 0), BOOL_CH("shadCast", 1),
      BOOL_CH("shadRecv", 1), BOOL_CH("visCam", 1), BOOL_CH("visInd", 1), BOOL_CH("visRefl", 1),
      BOOL_CH("visRefr", 1), BOOL_CH("visOccl", 1), BOOL_CH("quaEnable", 1),
      BOOL_CH("visEnable", 1), BOOL_CH("lgtEnable", 1), BOOL_CH("fogEnable", 1),
      BOOL_CH("shdEnable", 1), CINE_CHANNEL_END));
  gShade.typeDefault = CineDefineType(0, SHADE_TYPE_TEXTURELAYER, "defaultShader");
  if (gShade.typeDefault <= 0)
    SHADE_CHECK_FAILED(KXe_FAILED, "item type not defined:", "defaultShader");
  DefineLayer("surface", "matcapShader", MAKE_TYPE(kMatcapPackets), 0xA00002u, &gMatcapFuncs);
  DefineLayer("surface", "unrealShader", MAKE_TYPE(kGamePackets), 0x1200000u, &gUnrealFuncs);
  DefineLayer("surface", "unityShader", MAKE_TYPE(kGamePackets), 0x1200000u, &gUnityFuncs);
  DefineLayer("surface", "glTFShader", MAKE_TYPE(kGamePackets), 0x1200000u, &gGLTFFuncs);
  DefineLayer("surface", "projectShader", MAKE_TYPE(kProjectShaderPackets), 0x2A00002u,
              &gProjShaderFuncs);
  DefineLayer("surface", "projectTexture", MAKE_TYPE(kProjectTexturePackets), 0x2200082u,
              &gProjTextureFuncs);
  gShade.typeRenderOutput =
      DefineLayer("surface", "renderOutput", MakeType(kRenderOutputPackets, 2, 1), 0u,
                  &gRenderOutputFuncs);
  gKindTypes[0] = MAKE_TYPE(kConstantPackets);
  gKindTypes[1] = defaultType;
  gKindTypes[2] = MAKE_TYPE(kShadingPackets);
}

/* ---- Plug-in layer kinds -------------------------------------------------------------------------------------- */

typedef struct PluginKind {
  const char *className;
  const char *pattern;
  const char *category;
  uint32_t flags;         /* added to the plug-in's own */
  int32_t flagsSlot;      /* 0: the plug-in has no flags */
  const char *nodeTag;    /* "shaderNode" value, or null */
  const TextureLayerTypeFuncs *funcs;
  CinePackageAddChanFn addChannels;
} PluginKind;

static const PluginKind kKinds[3] = {
    {"valueTexture2", "val.%s", "procedural", 0x2081u, 0, "valueTexture", &gShadeValueTxFuncs,
     Shade_PluginAddChannels},
    {"compShader2", "shade.%s", "surface", 0x800100u, COMPSHADER2_SLOT_FLAGS, NULL,
     &gShadeCompShaderFuncs, Shade_CompAddChannels},
    {"customMaterial4", "material.%s", "surface", 0x1000200u, CUSTMAT4_SLOT_FLAGS,
     "customMaterial", &gShadeCustMatFuncs, Shade_CustAddChannels},
};

/* Defines the layer type of one server of a kind; nothing when it cannot
** be made or its name is a type already (a repeated announcement). */
static void DefinePluginType(const PluginKind *kind, int32_t k, const char *serverName) {
  Server *server = HostLookupServer(kind->className, serverName, 0);
  if (!server)
    return;
  XObject object = NULL;
  if (KX_FAILED(ServerAllocateErr(server, &object)) || !object)
    return;
  CkptArm1(1, Shade_ReleaseArm, object);
  uint32_t flags = kind->flags;
  if (kind->flagsSlot) {
    XObject ifc = NULL;
    if (CKPT_BEGIN()) {
      CkptSuckCode(NULL);
      return; /* no interface of the kind: no type */
    }
    ifc = XObjectMorph(object, GUIDLookup(kind->className));
    CkptArm1(1, Shade_ReleaseArm, ifc);
    flags |= XCOM_METHOD(ifc, kind->flagsSlot, ShadePlugFlags)(ifc);
    CkptEnd();
  }
  DString name;
  DStringInit(&name);
  CkptArm1(1, DStringFreeArm, &name);
  const char *typeName = DSprintf(&name, kind->pattern, serverName);
  if (CineLookupType(typeName) > 0)
    return;
  TextureLayerDefine2(kind->category, typeName, gKindTypes[k], flags, kind->funcs, server);
  CinePackageAddChanFunc(typeName, kind->addChannels, server);
  int32_t code = CineDefineType(0, SHADE_TYPE_TEXTURELAYER, typeName);
  if (code > 0 && kind->nodeTag)
    CineTypeAddTag(code, "shaderNode", kind->nodeTag);
}

/* One announcement in its own frame: a failure defines nothing and is not passed on. */
static void Announce(int32_t k, const char *serverName) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  DefinePluginType(&kKinds[k], k, serverName);
  CkptEnd();
}

/* TextureLayerPluginListener: see shade.h. */
void TextureLayerPluginListener(void *key, void *clientData, uint32_t event, uint64_t data) {
  (void)key;
  (void)clientData;
  const char *className = (const char *)(uintptr_t)data;
  if (event != HOST_EVENT_SETTLED || !className || !gShade.starts)
    return;
  const char *serverName = className + strlen(className) + 1;
  for (int32_t k = 0; k < 3; k++)
    if (strcmp(className, kKinds[k].className) == 0) {
      Announce(k, serverName);
      return;
    }
}
