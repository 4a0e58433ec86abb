/*
** Texture-layer types: their definition (TextureLayerDefine2), the item
** types and packages of the shader tree, the built-in layer types, and the
** listener that turns plug-in servers into layer types.
**
** A type record lives from its definition to the process's global clean-up
** (the wrappers of the type's items point at it); the vector type it holds
** is released when the unit stops.  The built-in types' callback tables
** live with their evaluators.
*/
#include <math.h>
#include <string.h>

#include <brevik/dstring.h>
#include <brevik/gstring.h>
#include <brevik/heap.h>
#include <brevik/port.h>

#include "talmor/rndjob.h"

#include "shade/shadeint.h"

/* ---- TextureLayerDefine2 ---------------------------------------------------------------------------- */

static void FreeRecord(void *data) {
  TextureLayerTypeRec *rec = (TextureLayerTypeRec *)data;
  FreeHeap(rec, sizeof *rec);
}

// Undoes a definition that fails part-way. The record may not be in the list yet, because the arm
// is set before the append, so the removal has to cope with an element it does not find. The
// reference taken on the vector type goes back here, since a record that leaves the list is out of
// reach of the unit's stop.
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
  // From here a failure jumps back to this test, runs the armed clean-up and is passed on, so the
  // caller sees the error and no half-made record stays listed.
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  TextureLayerTypeRec *rec = (TextureLayerTypeRec *)StdAlloc(sizeof *rec);
  // Fields not set below start as zero or null.
  memset(rec, 0, sizeof *rec);
  rec->funcs = funcs;
  rec->clientData = clientData;
  rec->flags = flags;
  // The record takes a reference of its own, so the caller's is neither used up nor needed to keep
  // the type alive.
  rec->vtype = XObjectAddRef(vtype);
  CkptArm1(0, FreeRecordArm, rec); /* before the append, which may fail */
  OrdAppend(&gShade.records, rec);
  // The package has to exist before the two steps below, which both find it by name.
  CinePackageDefineOnce(name);
  // A type without callbacks still gets its record and package, but no wrapper is attached to its
  // items. The record goes along as the attachment's data, which is why it has to outlive those
  // items.
  if (funcs)
    CinePackageAttachFunc2(name, Shade_WrapperAttach, TextureLayerAttachTest, rec);
  if (category) {
    // The category is a tag on the package's server. A null category skips the lookup and leaves
    // the type untagged.
    Server *server = HostLookupServer(CINE_PACKAGE2_IID_TEXT, name, 1);
    if (!server || !HostAddTag(server, TLAYER_CATEGORY_TAG, category))
      SHADE_CHECK_FAILED(KXe_FAILED, "no layer category for", name);
  }
  // Kept as the last step that can fail. Until it succeeds the armed clean-up owns the record;
  // afterwards the global list does. Registering earlier would let a later failure free the record
  // once through the arm and again at process end.
  if (!GlobalListSetCleanup(FreeRecord, rec))
    CkptRecover(KXe_OUTOFMEMORY);
  // The arm was set with 0, so it runs on failure and is dropped here; the record stays.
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
  // Answers 0 while the layer interface's identifier is still unset, so nothing matches before the
  // unit has looked it up.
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
  // This frame covers the append alone. Once the type is in the list the unit owns it, so a
  // failure in the packet loop below must not release it as well.
  if (CKPT_BEGIN()) {
    XObjectRelease(type); /* not listed: the unit's release would miss it */
    CkptPropagate();
    return NULL;
  }
  OrdAppend(&gShade.vtypes, type);
  CkptEnd();
  // Packets from index optionalFrom on may be missing. The render output passes 2 and 1: index 0,
  // "sample.mask", has to be there, while index 1, "renderBucket", is skipped without an error if
  // it is not defined yet.
  for (int32_t i = 0; i < count; i++)
    if (!VTypeAddPacket(type, packets[i].name, packets[i].flags) && i < optionalFrom)
      SHADE_CHECK_FAILED(KXe_FAILED, "layer vector type without packet", packets[i].name);
  // The caller borrows this pointer; the reference belongs to the unit's list.
  return type;
}
// Takes the count from the array's size, so it needs a real array and not a pointer. The 1000 lies
// past the end of the lists used here, the longest having 16 entries, which makes each of their
// packets required.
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
// One type object made from this list serves the default shader and also the compositing shader
// plug-ins.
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
// Shared by the three game shaders, but each use of MAKE_TYPE builds a separate type object from
// it.
static const PacketUse kGamePackets[] = {{"sample.parms", 1}};
static const PacketUse kProjectShaderPackets[] = {
    {"sample.parms", 2},  {"sample.ray", 2},   {"sample.position", 2}, {"surface.normal", 2},
    {"shade.opacity", 1}, {"shade.output", 1}, {"surfFlags", 1},       {"sample.stencil", 1}};
static const PacketUse kProjectTexturePackets[] = {
    {"sample.ray", 2}, {"sample.position", 2}, {"surface.normal", 2},
    {"texture.input", 1}, {"texture.output", 1}};
/* "renderBucket" belongs to the render jobs, which may not have defined it yet. */
static const PacketUse kRenderOutputPackets[] = {{"sample.mask", 2}, {"renderBucket", 3}};
static const PacketUse kValueTxPackets[] = {
    {"sample.facet", 2}, {"texture.input", 2}, {"texture.output", 1}, {"texture.value", 3}};
static const PacketUse kShadingPackets[] = {
    {"displace", 3}, {"sample.bump", 3}, {"surfFlags", 3}, {"shade.components", 3},
    {"shade.output", 3}};

/* The plug-in kinds' types: value textures, compositing shaders, custom materials. */
static XObject gKindTypes[3];

// Gives a borrowed pointer. It is null for a kind outside 0 to 2, and also for a valid kind until
// Shade_DefineLayerTypes has filled the table.
XObject Shade_PluginVType(int32_t kind) { return kind >= 0 && kind < 3 ? gKindTypes[kind] : NULL; }

/* ---- The tree's item types and packages --------------------------------------------------------------------- */

#define HINT_END {-1, NULL}
static const TextHint kUnitHints[] = {{0, "&min"}, {1, "&max"}, HINT_END};
// The codes are not contiguous: they run from 0 to 14 and then jump to 18. The channel's default
// of 0 is "normal".
static const TextHint kBlendHints[] = {
    {0, "normal"},     {1, "add"},      {2, "subtract"},  {3, "difference"}, {4, "normalmult"},
    {5, "divide"},     {6, "multiply"}, {7, "screen"},    {8, "overlay"},    {9, "softlight"},
    {10, "hardlight"}, {11, "darken"},  {12, "lighten"},  {13, "colordodge"}, {14, "colorburn"},
    {18, "normalblend"}, HINT_END};

// These macros expand to several arguments each, so they fit only inside the argument list of
// CinePackageAddChannel.
#define BOOL_CH(name, def) CINE_CHANNEL(name, 0, "boolean"), CINE_DEFINT(def)
#define PCT_CH(name, def) CINE_CHANNEL(name, 0, "percent"), CINE_DEFAULT(def)
// The cast matters in a variable argument list, where a plain 0 would be passed as an int and not
// as a pointer.
#define TEXT_CH(name) CINE_CHANNEL(name, 0, "string"), CINE_VALUETYPE(0, (const char *)0)
#define FILTER_CH(name) CINE_CHANNEL(name, 0, "texFilter"), CINE_VALUETYPE(0, (const char *)0)
#define COLOR_CH(name, def) \
  CINE_CHANNEL(name, 0, "color1"), CINE_VECTOR(CINE_VEC_RGB), CINE_DEFAULT(def)

// Turns a zero result into a raised error, so the definitions below can wrap their calls without
// testing each one.
static void Check(int32_t ok) {
  if (!ok)
    CkptRecover(KXe_FAILED);
}

/* Shade_AddPackageChannels: see shadeint.h. */
void Shade_AddPackageChannels(const char *package, const char *table) {
  // The package and the table are named separately so that one package can take several tables:
  // "renderOutput" gets its own and then "renderOutput.watermark".
  int32_t count = 0;
  const ShadeChanDef *defs = Shade_PackageChannels(table, &count);
  if (!defs)
    SHADE_CHECK_FAILED(KXe_FAILED, "no channel table for", table);
  // Rows are added in table order. Other code addresses channels by number, as the render output's
  // evaluator does with 63 for its first sample channel, so inserting or moving a row shifts the
  // ones after it.
  for (int32_t i = 0; i < count; i++) {
    const ShadeChanDef *d = &defs[i];
    // The no-op value holds the argument's place, so each call below keeps the same form whether
    // or not the channel is internal.
    int32_t internal = d->internal ? CINECHAN_INTERNAL : CINECHAN_NOP;
    int32_t ok;
    // The order of the tests matters. Booleans and integers come first and cast their default, so
    // 2.0 becomes 2; they need a real number in the table. Next, a default that is not a number
    // marks a channel without a numeric default, which gets a typed null value instead. This has
    // to precede the colour and general cases, which would pass the NaN on as the default.
    if (!strcmp(d->type, "boolean") || !strcmp(d->type, "integer"))
      ok = CinePackageAddChannel(package, CINE_CHANNEL(d->name, 0, d->type), CINE_DEFINT((int)d->deflt),
                                 CINE_INTHINTS(d->names, 0), CINE_USERHINTS(d->bounds, 0), internal,
                                 CINE_CHANNEL_END);
    else if (isnan(d->deflt))
      ok = CinePackageAddChannel(package, CINE_CHANNEL(d->name, 0, d->type),
                                 CINE_VALUETYPE(0, (const char *)0), CINE_INTHINTS(d->names, 0),
                                 CINE_USERHINTS(d->bounds, 0), internal, CINE_CHANNEL_END);
    else if (!strcmp(d->type, "color1"))
      ok = CinePackageAddChannel(package, CINE_CHANNEL(d->name, 0, d->type), CINE_VECTOR(CINE_VEC_RGB),
                                 CINE_DEFAULT(d->deflt), internal, CINE_CHANNEL_END);
    else
      ok = CinePackageAddChannel(package, CINE_CHANNEL(d->name, 0, d->type), CINE_DEFAULT(d->deflt),
                                 CINE_INTHINTS(d->names, 0), CINE_USERHINTS(d->bounds, 0), internal,
                                 CINE_CHANNEL_END);
    // Stops at the first channel that fails; those added before it stay in the package.
    Check(ok);
  }
}

/* The test of "tlayer.impl": the "texture" interface and the Tableau item query. */
static int32_t ImplTest(void *unused, const GUID *iid) {
  (void)unused;
  return iid && (GUIDCompare(iid, gShade.textureIID) == 0 ||
                 GUIDCompare(iid, gShade.itemQueryIID) == 0);
}

static void DefineType(int32_t code, int32_t super, const char *name) {
  // A type with a fixed code must get exactly that code back. Types defined with code 0 accept
  // whatever positive code they are given, and their callers test for that instead.
  if (CineDefineType(code, super, name) != code)
    SHADE_CHECK_FAILED(KXe_FAILED, "item type not defined:", name);
}

/* Shade_DefineTreeTypes: "shader" (34), the "textureLayer" package and
** type (12 under 34), "textureOutput" and "shaderFolder".  Raises. */
void Shade_DefineTreeTypes(void) {
  // Supertypes come first: "shader", then "textureLayer" under it, then "shaderFolder" under that.
  CinePackageDefineOnce("shader");
  DefineType(SHADE_TYPE_SHADER, 0, "shader");
  CineTypeAddTag(SHADE_TYPE_SHADER, "pkg.createCmd", "-");
  // The result guards the set-up, so a package that already exists does not get its callbacks and
  // channels a second time.
  if (CinePackageDefineOnce("textureLayer")) {
    CinePackageSetLocal("textureLayer", Shade_LayerQuery, Shade_LayerLocal, 0);
    CinePackageAttachFunc2("textureLayer", Shade_ImplAttach, ImplTest, NULL);
    CinePackageCollectFunc("textureLayer", Shade_LayerCollect);
    Check(CinePackageAddChannel("textureLayer", BOOL_CH("enable", 1), PCT_CH("opacity", 1.0),
                                CINE_USERHINTS(kUnitHints, 0), CINE_CHANNEL("blend", 0, "integer"),
                                CINE_DEFINT(0), CINE_INTHINTS(kBlendHints, 0), BOOL_CH("invert", 0),
                                TEXT_CH("effect"), BOOL_CH("gldisp", 1), FILTER_CH("filter"),
                                CINE_CHANNEL_END));
  }
  DefineType(SHADE_TYPE_TEXTURELAYER, SHADE_TYPE_SHADER, "textureLayer");
  CineTypeAddTag(SHADE_TYPE_TEXTURELAYER, "pkg.createCmd", "-");
  if (CinePackageDefineOnce("textureOutput"))
    Check(CinePackageAddChannel("textureOutput", PCT_CH("textureValue", 1.0),
                                COLOR_CH("textureColor", 0.0), PCT_CH("textureAlpha", 1.0),
                                PCT_CH("rawTextureValue", 1.0), COLOR_CH("rawTextureColor", 0.0),
                                PCT_CH("rawTextureAlpha", 1.0), CINE_CHANNEL_END));
  Server *server = HostLookupServer(CINE_PACKAGE2_IID_TEXT, "textureOutput", 1);
  if (!server)
    CkptRecover(KXe_FAILED);
  HostAddTag(server, "modifierOptions", "");
  // Kept so that later users need not look the package up by name.
  gShade.outputPackage = CinePackageFind("textureOutput");
  // The folder does not go through TextureLayerDefine2. It therefore has no type record and no
  // wrapper, and its category tag is set by hand below.
  CinePackageDefineOnce("shaderFolder");
  gShade.typeFolder = CineDefineType(0, SHADE_TYPE_TEXTURELAYER, "shaderFolder");
  server = HostLookupServer(CINE_PACKAGE2_IID_TEXT, "shaderFolder", 1);
  if (gShade.typeFolder <= 0 || !server || !HostAddTag(server, TLAYER_CATEGORY_TAG, "procedural"))
    SHADE_CHECK_FAILED(KXe_FAILED, "item type not defined:", "shaderFolder");
}

/* ---- The built-in layer types ---------------------------------------------------------------------------------- */

/* A built-in layer type with its channel table and, when given, a second
** table after it. */
static int32_t DefineLayer(const char *category, const char *name, XObject type, uint32_t flags,
                           const TextureLayerTypeFuncs *funcs, const char *extra = NULL) {
  /* A type kept by the scene core from an earlier start has its channels. */
  const int32_t kept = CineLookupType(name) > 0;
  // The record is made even for a type that was kept, because records and callbacks belong to this
  // definition; only the channels are skipped. The kept test has to be taken before
  // CineDefineType, after which the name would be found in any case.
  TextureLayerDefine(category, name, type, flags, funcs);
  if (!kept)
    Shade_AddPackageChannels(name, name);
  // The extra table goes last, so the type's own channels keep their numbers whether or not it is
  // added.
  if (extra && !kept)
    Shade_AddPackageChannels(name, extra);
  int32_t code = CineDefineType(0, SHADE_TYPE_TEXTURELAYER, name);
  if (code <= 0)
    SHADE_CHECK_FAILED(KXe_FAILED, "item type not defined:", name);
  return code;
}

/* Shade_DefineLayerTypes: the built-in types with their categories, flags
** and vector types, each with its channel table (a render output's
** watermark channels while watermarking is on).  Raises. */
void Shade_DefineLayerTypes(void) {
  gShade.typeMaterial = DefineLayer("surface", "advancedMaterial", MAKE_TYPE(kMaterialPackets),
                                    0x225280u, &gShadeMaterialFuncs);
  XObject maskType = MAKE_TYPE(kMaskPackets);
  // The item type called "mask" is what the rest of the code treats as a shader group:
  // TLayerIsGroup compares with this code.
  gShade.typeGroup = DefineLayer("procedural", "mask", maskType, 0x4000790u, &gShadeGroupFuncs);
  gShade.constantType = MAKE_TYPE(kConstantPackets);
  // This type and the three after it are not tied to a layer type here; they are built once and
  // left in gShade for other code to use.
  gShade.fxShadeType = MAKE_TYPE(kFxShadePackets);
  gShade.flagsOnlyType = MAKE_TYPE(kFlagsOnlyPackets);
  gShade.fogOnlyType = MAKE_TYPE(kFogOnlyPackets);
  gShade.bumpOnlyType = MAKE_TYPE(kBumpOnlyPackets);
  gShade.typeConstant = DefineLayer("procedural", "constant", gShade.constantType, 0x600081u,
                                    &gShadeConstantFuncs);
  CineTypeAddTag(gShade.typeConstant, "shaderNode", "internalTexture");
  int32_t imageMap = DefineLayer("procedural", "imageMap", MAKE_TYPE(kImageMapPackets),
                                 0x82A088Bu, &gImageMapFuncs);
  CineTypeAddTag(imageMap, "shaderNode", "internalTexture");
  XObject defaultType = MAKE_TYPE(kDefaultPackets);
  gShade.defaultShaderType = defaultType;
  gShade.typeDefault =
      DefineLayer("surface", "defaultShader", defaultType, 0x4000108u, &gShadeDefShadeFuncs);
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
                  &gRenderOutputFuncs,
                  RenderWatermarkingIsEnabled() ? "renderOutput.watermark" : NULL);
  // The index is the plug-in kind, so the order must match kKinds: value textures, compositing
  // shaders, custom materials. Entry 1 reuses the default shader's type object, with no new one
  // made.
  gKindTypes[0] = MAKE_TYPE(kValueTxPackets);
  gKindTypes[1] = defaultType;
  gKindTypes[2] = MAKE_TYPE(kShadingPackets);
}

/* ---- Plug-in layer kinds -------------------------------------------------------------------------------------- */

typedef struct PluginKind {
  // Serves both as the server class that an announcement is matched against and as the name by
  // which the kind's interface is looked up.
  const char *className;
  // Takes the server's name: a value texture called "noise" becomes the type "val.noise". The
  // prefix keeps equal names of different kinds apart.
  const char *pattern;
  const char *category;
  uint32_t flags;         /* added to the plug-in's own */
  int32_t flagsSlot;      /* 0: the plug-in has no flags */
  const char *nodeTag;    /* "shaderNode" value, or null */
  const TextureLayerTypeFuncs *funcs;
  CinePackageAddChanFn addChannels;
} PluginKind;

// An entry's position is the kind number that also selects its vector type in gKindTypes, so the
// two have to be reordered together.
static const PluginKind kKinds[3] = {
    {"valueTexture2", "val.%s", "procedural", 0x2081u, 0, "valueTexture", &gShadeValueTxFuncs,
     Shade_PluginAddChannels},
    {"compShader2", "shade.%s", "surface", 0x800100u, COMPSHADER2_SLOT_FLAGS, NULL,
     &gShadeCompShaderFuncs, Shade_CompAddChannels},
    {"customMaterial4", "material.%s", "surface", 0x1000200u, CUSTMAT4_SLOT_FLAGS,
     "customMaterial", &gShadeCustMatFuncs, Shade_CustAddChannels},
};

/* Defines the layer type of one server of a kind; nothing when it cannot
** be made or its name is a type already (a repeated announcement).  name,
** the caller's, holds the type name (its clean-up is armed by the caller,
** whose frame outlives this call). */
static void DefinePluginType(const PluginKind *kind, int32_t k, const char *serverName, DString *name) {
  Server *server = HostLookupServer(kind->className, serverName, 0);
  if (!server)
    return;
  XObject object = NULL;
  // A server that cannot make an object is passed over without an error.
  if (KX_FAILED(ServerAllocateErr(server, &object)) || !object)
    return;
  // Armed in the frame opened by Announce, as this function has none of its own at this level. The
  // object is thus released when that frame ends, on each way out of here.
  CkptArm1(1, Shade_ReleaseArm, object);
  uint32_t flags = kind->flags;
  if (kind->flagsSlot) {
    XObject ifc = NULL;
    // An inner frame, so that a missing interface ends here and the interface is released before
    // the definition starts. The object stays with the outer frame.
    if (CKPT_BEGIN()) {
      CkptSuckCode(NULL);
      return; /* no interface of the kind: no type */
    }
    ifc = XObjectMorph(object, GUIDLookup(kind->className));
    CkptArm1(1, Shade_ReleaseArm, ifc);
    // The plug-in's flags are added and cannot clear the kind's: a compositing shader that returns
    // 0x1 ends up with 0x800101.
    flags |= XCOM_METHOD(ifc, kind->flagsSlot, ShadePlugFlags)(ifc);
    CkptEnd();
  }
  const char *typeName = DSprintf(name, kind->pattern, serverName);
  if (CineLookupType(typeName) > 0)
    return;
  // All plug-ins of a kind share one callback table, so the server is stored as the record's
  // client data to tell them apart.
  TextureLayerDefine2(kind->category, typeName, gKindTypes[k], flags, kind->funcs, server);
  // A plug-in's channels come from a callback that is given its server, where the built-in types
  // use a fixed table.
  CinePackageAddChanFunc(typeName, kind->addChannels, server);
  int32_t code = CineDefineType(0, SHADE_TYPE_TEXTURELAYER, typeName);
  // Kinds without a node tag, here the compositing shaders, are left untagged.
  if (code > 0 && kind->nodeTag)
    CineTypeAddTag(code, "shaderNode", kind->nodeTag);
}

/* One announcement in its own frame: a failure defines nothing and is not passed on. */
static void Announce(int32_t k, const char *serverName) {
  DString name;
  // Initialised before the frame opens, so that the armed clean-up has a valid string to free.
  DStringInit(&name);
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  // Set with 1, so it runs on success as well as on failure. The type name points into this string
  // and is good only until the frame ends.
  CkptArm1(1, DStringFreeArm, &name);
  DefinePluginType(&kKinds[k], k, serverName, &name);
  CkptEnd();
}

/* TextureLayerPluginListener: see shade.h. */
void TextureLayerPluginListener(void *key, void *clientData, uint32_t event, uint64_t data) {
  (void)key;
  (void)clientData;
  const char *className = (const char *)(uintptr_t)data;
  // Announcements that arrive while the unit is not started are dropped, since the kinds' vector
  // types may not exist then.
  if (event != HOST_EVENT_SETTLED || !className || !gShade.starts)
    return;
  // The event's data is two strings back to back, each with its terminator. For "compShader2" the
  // length is 11, so the server's name begins at offset 12.
  const char *serverName = className + strlen(className) + 1;
  // A class that is none of the three kinds falls through the loop and is ignored.
  for (int32_t k = 0; k < 3; k++)
    if (strcmp(className, kKinds[k].className) == 0) {
      Announce(k, serverName);
      return;
    }
}
