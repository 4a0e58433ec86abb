/*
** The procedural-texture unit's start-up and shut-down, and the table of
** its fifteen layer types.
**
** ProcStartup counts its starts; only a first start that succeeds keeps
** its count.  It defines the evaluator object types, then walks the type
** table: each type gets its vector type, a layer record (TextureLayerDefine,
** made again at every first start since the shade unit releases the
** records' vector types when it stops), its channels when the scene core
** does not hold its package from an earlier start, its item type below
** "textureLayer" and its tag.  Object types, channels and item types live
** as long as the object model and the scene core, so a start after a
** failed one defines only what a lookup does not find; a failed start
** takes back the unit state (vector types, the scene word, the listener,
** the thread slot) and its count.
*/
#include <math.h>
#include <string.h>

#include <brevik/guid.h>
#include <brevik/port.h>
#include <brevik/texthint.h>

#include "talmor/item.h"
#include "talmor/svec.h"

#include "proc/procint.h"

// Static storage starts this at zero, and the rest of the unit relies on that: a null vector type,
// scene word or slot means not built yet, and a count of 0 means not started.
ProcUnit gProc;

// Marks a channel without a default. NAN stands only in rows with the stored flag, whose branch in
// ProcAddChannel passes no default. An integer or boolean row needs a real number, because its
// default is cast to int.
#define NONE NAN
#define PROC_CLOUDELEMENT_IID_TEXT "d738ab9f-1d5f-4ef5-aeb0-689279604b24"

/* ---- Channel tables --------------------------------------------------------------------------------
** Per channel: name, value type, vector mode (0, RGB, RGBA), default (NONE
** for none), the input type of a gradient channel, whether a string-like
** value is stored as a typed value, integer choice names, bound hints, and
** the internal flag.
*/
typedef struct ProcChan {
  // The position of a row matters as much as its name: channels are added in table order, and the
  // evaluators find them by fixed index. Inserting or moving a row shifts the indices behind it.
  const char *name;
  const char *type;
  // The gradient and plain branches of ProcAddChannel pass this on; integer, boolean and stored
  // rows leave it unread.
  int32_t vector;
  double deflt;
  // A non-null name here selects the gradient branch of ProcAddChannel, which passes no bounds, so
  // bounds set on such a row would have no effect.
  const char *gradient;
  // Tested before the gradient name, so a stored row ignores its gradient, default and bounds.
  int32_t stored;
  // Read only for integer and boolean rows, as are the choice lists below.
  const TextHint *names;
  const TextHint *bounds;
  int32_t internal;
} ProcChan;

// Closes a hint list. The lists carry no count, so each must end with this entry, and -1 can't
// serve as a choice value in them.
#define HINT_END {-1, NULL}
static const TextHint kMin1[] = {{1, "&min"}, HINT_END};
static const TextHint kRatio[] = {{1000, "%min"}, {10, "&max"}, HINT_END};
static const TextHint kUnit[] = {{0, "%min"}, {10000, "%max"}, HINT_END};
// The same range that RipplesLimit enforces at evaluation, where a count of 0 becomes 1 and 20
// becomes 16. Change the two together.
static const TextHint kSources[] = {{1, "&min"}, {16, "&max"}, HINT_END};
static const TextHint kVariationTypes[] = {
    {0, "particle"}, {1, "txtrParticle"}, {2, "meshPart"}, {3, "item"}, HINT_END};
static const TextHint kTensionTypes[] = {{0, "area"}, {1, "angle"}, HINT_END};
// The number is what the channel holds and the name is its label, so the grid's default of 2 in
// kGridChannels means "square". Renumbering would change what that default selects.
static const TextHint kGridTypes[] = {
    {0, "line"}, {1, "triangle"}, {2, "square"}, {3, "hexagon"}, {4, "cube"}, HINT_END};
static const TextHint kDotsTypes[] = {{0, "square"}, {1, "hexagon"}, {2, "cube"}, HINT_END};
static const TextHint kCheckerTypes[] = {{0, "square"}, {1, "cube"}, HINT_END};
static const TextHint kNoiseTypes[] = {{0, "simple"}, {1, "fractal"}, {2, "turbulence"}, HINT_END};
static const TextHint kCellularTypes[] = {{0, "round"}, {1, "angular"}, HINT_END};
static const TextHint kOcclusionTypes[] = {
    {0, "hemisphere"}, {1, "up"},        {2, "downSlope"}, {3, "reflection"}, {4, "concavity"},
    {5, "convexity"},  {6, "both"},      {7, "thickness"}, {8, "curvature"},  HINT_END};

// These macros fill a ProcChan by position, so a field added to or moved in the struct must be
// followed in each of them and in the rows written out by hand.
#define PCT(name, d) {name, "percent", 0, d, NULL, 0, NULL, NULL, 0}
#define FLT(name, d) {name, "float", 0, d, NULL, 0, NULL, NULL, 0}
#define INT(name, d, names, bounds) {name, "integer", 0, d, NULL, 0, names, bounds, 0}
#define BOOL(name, d) {name, "boolean", 0, d, NULL, 0, NULL, NULL, 0}
// One default serves the whole vector. A colour whose components differ, such as the wood tones,
// has to be set afterwards through a ProcDefault list.
#define RGB(name, d) {name, "color1", CINE_VEC_RGB, d, NULL, 0, NULL, NULL, 0}
#define TYPED(name, type, d) {name, type, 0, d, NULL, 0, NULL, NULL, 0}

// The colours spread over three channels each, so these eight rows make 12 channels:
// 1+3+1+1+3+1+1+1. The ripples evaluator shows the result: its link range starts at 7, the head
// fills 7 to 18, and its own first channel is RIPPLES_SOURCES = 19. Adding a head row would move
// the own channels of each two-colour type.
static const ProcChan kHeadChannels[] = {
    PCT("value1", 0.0), RGB("color1", 0.0), PCT("alpha1", 1.0), PCT("value2", 1.0),
    RGB("color2", 1.0), PCT("alpha2", 1.0), PCT("bias", 0.5),   PCT("gain", 0.5)};

static const ProcChan kCapsuleChannels[] = {
    PCT("value", 1.0), RGB("color", 0.0), FLT("alpha", 0.0), INT("type", 0, NULL, NULL)};
static const ProcChan kProcessChannels[] = {
    PCT("bias", 0.5), PCT("gain", 0.5), PCT("hue", 0.0), PCT("sat", 0.0), PCT("val", 0.0),
    TYPED("hueShift", "angle", 0.0)};
// The map name is stored as a typed value and has no default. The "color" flag is the one channel
// in these tables marked internal.
static const ProcChan kVMapChannels[] = {
    {"vmap", "vertmapname", 0, NONE, NULL, 1, NULL, NULL, 0},
    {"color", "boolean", 0, 0.0, NULL, 0, NULL, NULL, 1}};
static const ProcChan kVariationChannels[] = {
    {"value", "percent", 0, 1.0, "percent", 0, NULL, NULL, 0},
    {"color", "color1", CINE_VEC_RGBA, 1.0, "percent", 0, NULL, NULL, 0},
    INT("type", 0, kVariationTypes, NULL)};
static const ProcChan kTensionChannels[] = {
    {"value", "percent", 0, 1.0, "percent", 0, NULL, NULL, 0},
    {"color", "color1", CINE_VEC_RGBA, 1.0, "percent", 0, NULL, NULL, 0},
    INT("type", 0, kTensionTypes, NULL)};
static const ProcChan kGridChannels[] = {
    INT("type", 2, kGridTypes, NULL), PCT("lineWidth", 0.1), PCT("transWidth", 0.1),
    PCT("variation", 0.0), PCT("varyHue", 0.0), PCT("varySat", 0.0), PCT("varyAlpha", 0.0)};
static const ProcChan kDotsChannels[] = {
    INT("type", 0, kDotsTypes, NULL), PCT("dotWidth", 0.8), PCT("transWidth", 0.1),
    PCT("variation", 0.0), PCT("varyHue", 0.0), PCT("varySat", 0.0), PCT("varyAlpha", 0.0)};
static const ProcChan kCheckerChannels[] = {
    INT("type", 0, kCheckerTypes, NULL), PCT("transWidth", 0.1), PCT("variation", 0.0),
    PCT("varyHue", 0.0), PCT("varySat", 0.0), PCT("varyAlpha", 0.0)};
static const ProcChan kNoiseChannels[] = {
    INT("type", 1, kNoiseTypes, NULL),
    INT("freqs", 4, NULL, kMin1),
    {"freqRatio", "float", 0, 2.0, NULL, 0, NULL, kRatio, 0},
    {"ampRatio", "float", 0, 0.5, NULL, 0, NULL, kRatio, 0},
    FLT("smoothTops", 0.0),
    BOOL("flowNoise", 0),
    FLT("angle", 0.0)};
static const ProcChan kCellularChannels[] = {
    INT("type", 1, kCellularTypes, NULL),
    PCT("cellWidth", 0.6),
    PCT("transWidth", 0.3),
    INT("freqs", 1, NULL, kMin1),
    {"freqRatio", "float", 0, 2.0, NULL, 0, NULL, kRatio, 0},
    {"ampRatio", "float", 0, 0.5, NULL, 0, NULL, kRatio, 0},
    PCT("variation", 0.0),
    PCT("varyHue", 0.0),
    PCT("varySat", 0.0),
    FLT("smoothTops", 0.0)};
static const ProcChan kWoodChannels[] = {
    PCT("ringScale", 0.25), PCT("wave", 0.5), PCT("waveScale", 1.0), PCT("grain", 0.5),
    PCT("grainScale", 0.1)};
// Written out in full because PCT leaves the bounds null and these two need kUnit.
static const ProcChan kWeaveChannels[] = {
    {"yarnWidth", "percent", 0, 0.6, NULL, 0, NULL, kUnit, 0},
    {"roundness", "percent", 0, 0.6, NULL, 0, NULL, kUnit, 0}};
// The order matches the enum in ripples.cpp: sources 19, wavelength 20, phase 21. RipplesNodeFree
// passes the same count of three.
static const ProcChan kRipplesChannels[] = {
    INT("sources", 8, NULL, kSources), PCT("wavelength", 0.2), PCT("phase", 0.0)};
// Angles are in radians: M_PI / 4.0 is 45 degrees and the cutoff of 0.174533 is 10 degrees.
static const ProcChan kOcclusionChannels[] = {
    INT("type", 0, kOcclusionTypes, NULL),
    INT("rays", 24, NULL, NULL),
    TYPED("dist", "distance", 0.2),
    TYPED("spread", "angle", M_PI / 4.0),
    BOOL("sameSurf", 0),
    TYPED("minAngle", "angle", 0.0),
    TYPED("maxAngle", "angle", M_PI / 4.0),
    PCT("varAmp", 0.0),
    TYPED("varScl", "distance", 1.0),
    TYPED("cutoff", "angle", 0.174533),
    BOOL("useCache", 0),
    TYPED("spot", "distance", 0.0)};
static const ProcChan kGradientChannels[] = {
    {"value", "percent", 0, 1.0, "percent", 0, NULL, NULL, 0},
    {"color", "color1", CINE_VEC_RGBA, 1.0, "percent", 0, NULL, NULL, 0},
    {"param", "string", 0, NONE, NULL, 1, NULL, NULL, 0},
    FLT("inVal", 0.0)};

/* Head defaults a type changes after its channels: one value per component. */
typedef struct ProcDefault {
  const char *channel;
  // A scalar channel gives only the first value and C fills the rest with zeros; a colour gives
  // three.
  double values[3];
} ProcDefault;
static const ProcDefault kWoodDefaults[] = {{"color1", {0.4, 0.25, 0.1}}, {"color2", {0.6, 0.45, 0.3}}};
// Swaps the tones of kHeadChannels, where the first is 0 and the second 1. For ripples a crest,
// which takes the first tone, thus comes out white and a trough black. The alphas are not listed
// and stay at 1.
static const ProcDefault kLightOnDarkDefaults[] = {
    {"value1", {1.0}}, {"color1", {1.0, 1.0, 1.0}}, {"value2", {0.0}}, {"color2", {0.0, 0.0, 0.0}}};

/* ---- The type table -------------------------------------------------------------------------------- */

typedef struct ProcType {
  // Serves as package name, item type name and layer name at once. It is also compared as text:
  // "vmapTexture" in ProcStartup and "occlusion" in ProcDefineObjects trigger extra steps, which a
  // rename here alone would silently drop.
  const char *name;
  uint32_t flags;
  // Index into kVTypes and gProc.vtypes. Types with the same kind share one vector type, as the
  // eight pattern types do.
  int32_t vtype;               /* PROC_VT_* */
  // Must equal the name the type's create function uses; RipplesCreate asks for "sfilt.ripples" by
  // its own literal.
  const char *object;          /* the evaluator object type */
  const char *tagKey, *tagValue;
  // Decides where the own channels begin: with the head they follow its 12 channels, without it
  // they come first. The evaluator's indices depend on it.
  int32_t twoColor;            /* the two-colour head comes first */
  const ProcChan *own;
  int32_t ownCount;
  const ProcDefault *defaults; /* head defaults changed afterwards */
  int32_t defaultCount;
  int32_t localData;           /* per-item local data of size 0 */
  const TextureLayerTypeFuncs *funcs;
  TextureEvalMethods *methods;
  XCOMRefFunc ref;             /* the object type's reference callback */
  TextureVMapMethods *vmap;    /* "textureVMap", or null */
} ProcType;

// Expands to two initialisers, the pointer and the count, so one use fills two fields. It needs a
// real array; with a pointer the sizeof division would give a wrong count.
#define CH(table) table, (int32_t)(sizeof table / sizeof table[0])
#define DEFS(table) table, (int32_t)(sizeof table / sizeof table[0])
#define NODE "shaderNode", "internalTexture"

// The loops run to PROC_TYPE_COUNT and compare the name of each row, so a count larger than the
// number of rows would hand strcmp a null name. The variation and tension rows share methods and
// reference callback but keep separate object types, channels and layer functions.
static const ProcType kTypes[PROC_TYPE_COUNT] = {
    {"capsule", 0x81u, PROC_VT_CAPSULE, "sfilt.capsule", "pkg.createCmd", "-", 0, CH(kCapsuleChannels),
     NULL, 0, 0, &gProcCapsuleFuncs, &gProcCapsuleMethods, Proc_CapsuleRef, NULL},
    {"process", 0x80u, PROC_VT_PROCESS, "sfilt.process", NODE, 0, CH(kProcessChannels), NULL, 0, 0,
     &gProcProcessFuncs, &gProcProcessMethods, Proc_ProcessRef, NULL},
    {"vmapTexture", 0x4080u, PROC_VT_VERTEX, "sfilt.vmap", NODE, 1, CH(kVMapChannels), NULL, 0, 0,
     &gProcVMapFuncs, &gProcVMapMethods, Proc_VMapRef, &gProcVMapFeatureMethods},
    {"variationTexture", 0x4080u, PROC_VT_VERTEX, "sfilt.variation", NODE, 0, CH(kVariationChannels),
     NULL, 0, 0, &gProcVariationFuncs, &gProcVariationMethods, Proc_VariationRef, &gProcVariationVMapMethods},
    {"tensionTexture", 0x4080u, PROC_VT_VERTEX, "sfilt.Tension", NODE, 0, CH(kTensionChannels), NULL,
     0, 0, &gProcTensionFuncs, &gProcVariationMethods, Proc_VariationRef, &gProcVariationVMapMethods},
    {"grid", 0x2081u, PROC_VT_PATTERN, "sfilt.grid", NODE, 1, CH(kGridChannels), NULL, 0, 0,
     &gProcGridFuncs, &gProcGridMethods, Proc_PatternRef, NULL},
    {"dots", 0x2081u, PROC_VT_PATTERN, "sfilt.dots", NODE, 1, CH(kDotsChannels), NULL, 0, 0,
     &gProcDotsFuncs, &gProcDotsMethods, Proc_PatternRef, NULL},
    {"checker", 0x2081u, PROC_VT_PATTERN, "sfilt.checker", NODE, 1, CH(kCheckerChannels), NULL, 0, 0,
     &gProcCheckerFuncs, &gProcCheckerMethods, Proc_PatternRef, NULL},
    {"noise", 0x2081u, PROC_VT_PATTERN, "sfilt.noise", NODE, 1, CH(kNoiseChannels), NULL, 0, 0,
     &gProcNoiseFuncs, &gProcNoiseMethods, Proc_PatternRef, NULL},
    {"cellular", 0x2081u, PROC_VT_PATTERN, "sfilt.cellular", NODE, 1, CH(kCellularChannels), NULL, 0,
     0, &gProcCellularFuncs, &gProcCellularMethods, Proc_PatternRef, NULL},
    {"wood", 0x2081u, PROC_VT_PATTERN, "sfilt.wood", NODE, 1, CH(kWoodChannels), DEFS(kWoodDefaults),
     0, &gProcWoodFuncs, &gProcWoodMethods, Proc_PatternRef, NULL},
    {"weave", 0x2081u, PROC_VT_PATTERN, "sfilt.weave", NODE, 1, CH(kWeaveChannels),
     DEFS(kLightOnDarkDefaults), 0, &gProcWeaveFuncs, &gProcWeaveMethods, Proc_PatternRef, NULL},
    {"ripples", 0x2081u, PROC_VT_PATTERN, "sfilt.ripples", NODE, 1, CH(kRipplesChannels),
     DEFS(kLightOnDarkDefaults), 0, &gProcRipplesFuncs, &gProcRipplesMethods, Proc_PatternRef, NULL},
    {"occlusion", 0x80u, PROC_VT_OCCLUSION, "sfilt.occlusion", NODE, 1, CH(kOcclusionChannels), NULL,
     0, 0, &gProcOcclusionFuncs, &gProcOcclusionMethods, Proc_OcclusionRef, NULL},
    {"gradient", 0xC000081u, PROC_VT_GRADIENT, "sfilt.gradient", NODE, 0, CH(kGradientChannels), NULL,
     0, 1, &gProcGradientFuncs, &gProcGradientMethods, Proc_GradientRef, NULL},
};

/* ---- Vector types ---------------------------------------------------------------------------------- */

typedef struct ProcPacket {
  const char *name;
  uint32_t access;
} ProcPacket;

static const ProcPacket kPatternPackets[] = {
    {"sample.facet", VTYPE_READ}, {"texture.input", VTYPE_READ}, {"texture.output", VTYPE_WRITE}};
static const ProcPacket kInOutPackets[] = {{"texture.input", VTYPE_READ}, {"texture.output", VTYPE_WRITE}};
static const ProcPacket kVertexPackets[] = {
    {"sample.position", VTYPE_READ}, {"texture.input", VTYPE_READ}, {"texture.output", VTYPE_WRITE}};
static const ProcPacket kOcclusionPackets[] = {
    {"sample.position", VTYPE_READ}, {"sample.ray", VTYPE_READ}, {"surface.normal", VTYPE_READ},
    {"texture.input", VTYPE_READ}, {"texture.output", VTYPE_WRITE}};

// Filled by position, so the rows must stand in the order of the PROC_VT_* values. A swapped row
// would still compile but give a layer type the wrong packets.
static const struct {
  const ProcPacket *packets;
  int32_t count;
} kVTypes[PROC_VT_COUNT] = {
    {CH(kPatternPackets)}, {CH(kInOutPackets)},      {CH(kInOutPackets)},
    {CH(kVertexPackets)},  {CH(kOcclusionPackets)}, {CH(kInOutPackets)},
};

/* The unit's vector type of that kind, built on first need.  Raises. */
static XObject ProcVType(int32_t kind) {
  // The cache is what lets several table rows share a type, and what makes the early pattern call
  // in ProcStartup count for the later rows.
  if (gProc.vtypes[kind])
    return gProc.vtypes[kind];
  XObject type = VTypeAllocate("sample");
  if (!type)
    CkptRecover(KXe_OUTOFMEMORY);
  gProc.vtypes[kind] = type; /* the unit's release takes it back on failure */
  for (int32_t i = 0; i < kVTypes[kind].count; i++)
    if (!VTypeAddPacket(type, kVTypes[kind].packets[i].name, kVTypes[kind].packets[i].access))
      DB_CHECK_FAILED(PROC_UNIT, KXe_FAILED, "vector type without packet",
                      kVTypes[kind].packets[i].name);
  return type;
}

/* ---- Registration ---------------------------------------------------------------------------------- */

static void ProcCheck(int32_t ok, const char *what) {
  // Turns a zero result into a raise. During a start that leaves the normal path, so the caller
  // needs no error return and ProcFailedStart does the clean-up.
  if (!ok)
    DB_CHECK_FAILED(PROC_UNIT, KXe_FAILED, "not registered:", what);
}

static void ProcAddChannel(const char *package, const ProcChan *c) {
  const int32_t internal = c->internal ? CINECHAN_INTERNAL : CINECHAN_NOP;
  int32_t ok;
  // The order of the tests is the rule: integer and boolean first, then stored, then gradient,
  // then plain. For example, "vmap" goes to the stored branch, and variation's "value", with its
  // gradient type "percent", to the third.
  if (!strcmp(c->type, "integer") || !strcmp(c->type, "boolean"))
    ok = CinePackageAddChannel(package, CINE_CHANNEL(c->name, 0, c->type), CINE_DEFINT((int)c->deflt),
                               CINE_INTHINTS(c->names, 0), CINE_USERHINTS(c->bounds, 0), internal,
                               CINE_CHANNEL_END);
  else if (c->stored)
    ok = CinePackageAddChannel(package, CINE_CHANNEL(c->name, 0, c->type),
                               CINE_VALUETYPE(0, (const char *)0), internal, CINE_CHANNEL_END);
  else if (c->gradient)
    ok = CinePackageAddChannel(package, CINE_CHANNEL(c->name, 0, c->type), CINE_VECTOR(c->vector),
                               CINE_DEFAULT(c->deflt), CINE_VALUETYPE(0, c->gradient), internal,
                               CINE_CHANNEL_END);
  else
    ok = CinePackageAddChannel(package, CINE_CHANNEL(c->name, 0, c->type), CINE_VECTOR(c->vector),
                               CINE_DEFAULT(c->deflt), CINE_USERHINTS(c->bounds, 0), internal,
                               CINE_CHANNEL_END);
  ProcCheck(ok, c->name);
}

static void ProcAddChannels(const char *package, const ProcChan *channels, int32_t count) {
  for (int32_t i = 0; i < count; i++)
    ProcAddChannel(package, &channels[i]);
}

/* One layer type of the table.  Raises. */
static void ProcDefineType(int32_t index) {
  const ProcType *t = &kTypes[index];
  /* A type the scene core kept from an earlier start keeps its channels. */
  const int32_t kept = CineLookupType(t->name) > 0;
  // Stands outside the test on kept, because the record and its vector type are needed again even
  // when the channels survive.
  TextureLayerDefine("procedural", t->name, ProcVType(t->vtype), t->flags, t->funcs);
  if (!kept) {
    CinePackageKeepChannels(t->name, 0); /* what a failed start left of them */
    if (t->twoColor)
      ProcAddChannels(t->name, kHeadChannels, (int32_t)(sizeof kHeadChannels / sizeof kHeadChannels[0]));
    // The own channels must follow the head, and the changed defaults must follow both, since
    // CinePackageSetDefault names channels that have to exist by then.
    ProcAddChannels(t->name, t->own, t->ownCount);
    for (int32_t i = 0; i < t->defaultCount; i++)
      CinePackageSetDefault(t->name, t->defaults[i].channel, t->defaults[i].values);
    if (t->localData)
      CinePackageSetLocal(t->name, NULL, NULL, 0);
  }
  // Comes after the channels on purpose. The lookup above takes an existing item type as proof of
  // a full channel set; if the type were defined first, a failure among the channels would leave a
  // half-filled package that the next start would keep. A kept type passes here too, since the tag
  // needs its code.
  const int32_t code = CineDefineType(0, SHADE_TYPE_TEXTURELAYER, t->name);
  ProcCheck(code > 0, t->name);
  CineTypeAddTag(code, t->tagKey, t->tagValue);
}

/* An object type with its interface, each defined once per process. */
static void ProcDefineObject(const char *name, XCOMRefFunc ref, const GUID *iid, XCOMMethod *methods) {
  // Object and interface are tested apart because one object can carry two interfaces. For
  // "sfilt.vmap" the first call defines the object with its evaluator interface, and the second
  // finds the object and adds only the "textureVMap" one.
  if (!XCOMObjectDefined(name))
    ProcCheck(XCOMDefineObject(name, ref), name);
  if (!XCOMInterfaceDefined(name, iid))
    ProcCheck(XCOMAddInterface(name, iid, methods), name);
}

static void ProcDefineObjects(void) {
  const GUID *cloud = GUIDLookup(PROC_CLOUDELEMENT_IID_TEXT);
  // Checked before the loop, so a failed lookup stops the start before an object type is defined.
  ProcCheck(cloud != NULL, "cloudelement");
  for (int32_t i = 0; i < PROC_TYPE_COUNT; i++) {
    const ProcType *t = &kTypes[i];
    ProcDefineObject(t->object, t->ref, gProc.evalIID, (XCOMMethod *)t->methods);
    if (t->vmap)
      ProcDefineObject(t->object, t->ref, gProc.vmapIID, (XCOMMethod *)t->vmap);
    if (!strcmp(t->name, "occlusion"))
      ProcDefineObject("occlusion.elt", NULL, cloud, gProcOcclusionEltMethods);
  }
}

/* ---- The unit state --------------------------------------------------------------------------------- */

static void ProcReleaseState(void) {
  for (int32_t k = 0; k < PROC_VT_COUNT; k++) {
    XObjectRelease(gProc.vtypes[k]);
    // Clearing the slot makes ProcVType build a new type at the next first start instead of
    // returning the released one.
    gProc.vtypes[k] = NULL;
  }
  // The listener goes before the scene data, so that no scene event reaches it once that data is
  // being taken down.
  if (gProc.dbListening)
    GlobalPortDetach(CINE_DB_PORT, &gProc.dbListening);
  gProc.dbListening = 0;
  // Closes each open scene while the scene word still exists, the counterpart of the opening loop
  // in ProcStartup. The test on sceneData skips the loop when the start failed before allocating
  // it.
  for (uint32_t i = 0; gProc.sceneData && i < CinemaCount(); i++)
    Proc_VMapSceneClosed(CinemaByIndex(i));
  if (gProc.sceneData)
    XtraFree(gProc.sceneData);
  gProc.sceneData = NULL;
  if (gProc.occlusionSlot)
    MTSlotDestroy(gProc.occlusionSlot);
  gProc.occlusionSlot = NULL;
}

static void ProcFailedStart(void) {
  ProcReleaseState();
  // Without this reset the next ProcStartup would count to 2 and report success with nothing
  // registered.
  gProc.starts = 0;
}

/* ProcStartup: see proc.h. */
int32_t ProcStartup(void) {
  // The first call counts 0 to 1 and does the work; a second counts 1 to 2 and returns success at
  // once. Each such call needs its own ProcShutdown.
  if (++gProc.starts != 1)
    return 1;
  // A raise in the steps below arrives here, and the caller gets 0.
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  // Armed before the first step that can raise, so a failure at any later point finds the clean-up
  // in place. ProcReleaseState copes with a partly built state by testing what exists.
  CkptArm0(0, ProcFailedStart);
  gProc.evalIID = GUIDLookup(TEXTUREEVAL_IID_TEXT);
  gProc.vmapIID = GUIDLookup(TEXTUREVMAP_IID_TEXT);
  gProc.vtypeIID = GUIDLookup(VTYPE_IID_TEXT);
  // ProcDefineObjects registers interfaces under these identifiers, so they have to be valid
  // before it runs.
  ProcCheck(gProc.evalIID && gProc.vmapIID && gProc.vtypeIID, "interface names");
  ProcVType(PROC_VT_PATTERN);
  // Object types come before layer types, because a layer's create function makes its evaluator by
  // object name, as RipplesCreate does.
  ProcDefineObjects();
  for (int32_t i = 0; i < PROC_TYPE_COUNT; i++) {
    ProcDefineType(i);
    if (!strcmp(kTypes[i].name, "vmapTexture")) {
      // Allocated before the listener is attached and the scenes are opened, so the data is there
      // when either needs it.
      gProc.sceneData = CinemaAllocXtra(NULL, 8);
      ProcCheck(GlobalPortAttach(CINE_DB_PORT, &gProc.dbListening, Proc_VMapSceneListener),
                CINE_DB_PORT);
      // The address of this field identifies the listener to the port in attach, filter and
      // detach, while its value tells ProcReleaseState whether to detach. It is set only after the
      // attach succeeded.
      gProc.dbListening = 1;
      GlobalPortSetFilter(CINE_DB_PORT, &gProc.dbListening, 0x13000u, 0u);
      // Scenes open before this start are handed over here by hand; the listener covers the time
      // from its attachment on.
      for (uint32_t k = 0; k < CinemaCount(); k++)
        Proc_VMapSceneOpened(CinemaByIndex(k));
    }
  }
  gProc.occlusionSlot = MTSlotCreate(Proc_OcclusionCacheSize(), NULL, NULL);
  ProcCheck(gProc.occlusionSlot != NULL, "occlusion slot");
  CkptEnd();
  return 1;
}

/* ProcShutdown: see proc.h. */
void ProcShutdown(void) {
  // With two starts, the first shutdown counts 2 to 1 and returns, and the second reaches 0 and
  // releases. A call without a start, or after a failed one, stops at the first test and leaves
  // the count at 0 rather than below it.
  if (gProc.starts <= 0 || --gProc.starts > 0)
    return;
  ProcReleaseState();
}

/* The file's own macros end with it (a unity build includes the next file after it). */
#undef RGB
