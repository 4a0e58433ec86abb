/*
** The texture-locator unit's start and stop: the "txtrLocator" item type
** with its channels, the filter object of its evaluations and the "$tloc"
** modifier that makes them.
**
** Not yet complete: "$tlocTlocInput", "inst.capsule", the package's
** collect callback and its texture-input packages, the stack type's paths, the sprite semaphore and thread slot,
** the shader-tree service lookup and the "cinema-db" and "vmaps" listeners
** come with the texture-locator stack, sprite and capsule units.
*/
#include <string.h>

#include <brevik/cache.h>
#include <brevik/ckpt.h>
#include <brevik/exotype.h>
#include <brevik/texthint.h>

#include "talmor/eval.h"
#include "talmor/iloc.h"
#include "talmor/item.h"
#include "talmor/shade.h"
#include "txtrint.h"

static int32_t gTxtrStarts;

static const TextHint kProjTypes[] = {{0, "none"},      {1, "planar"}, {2, "cylindrical"}, {3, "spherical"},
                                      {4, "cubic"},     {5, "front"},  {6, "uv"},          {7, "lightprobe"},
                                      {8, "implicitUV"}, {9, "box"},   {-1, NULL}};
static const TextHint kTiles[] = {{0, "reset"}, {1, "repeat"}, {2, "mirror"}, {3, "edge"}, {-1, NULL}};
static const TextHint kFallTypes[] = {{0, "cubic"},   {1, "spherical"}, {2, "linearX"},
                                      {3, "linearY"}, {4, "linearZ"},   {-1, NULL}};
static const TextHint kTangentTypes[] = {{0, "dpdudpdv"}, {1, "dpducross"}, {-1, NULL}};
static const TextHint kRandOffsets[] = {{0, "none"}, {1, "particle"}, {2, "meshPart"}, {3, "item"}, {-1, NULL}};
static const TextHint kOcclusion[] = {{0, "through"},  {1, "culled"},   {2, "flipped"},
                                      {3, "flippedU"}, {4, "flippedV"}, {-1, NULL}};

/*
** Channels 29 to 69 of the package, in order, one record a row: the falloff
** rates are three rows of their own, so that a start that failed inside the
** package leaves whole rows for the next start to go on from.
*/
typedef struct LocatorRow {
  const char *name, *type;
  double value;
  const TextHint *hints;
} LocatorRow;

static const LocatorRow kRows[] = {
    {"projType", "integer", 0, kProjTypes}, {"projAxis", "axis", 2, NULL},
    {"tileU", "integer", 1, kTiles},        {"wrapU", "float", 1.0, NULL},
    {"tileV", "integer", 1, kTiles},        {"wrapV", "float", 1.0, NULL},
    {"world", "boolean", 0, NULL},          {"fallType", "integer", 0, kFallTypes},
    {"falloff.X", "float", 0.0, NULL},      {"falloff.Y", "float", 0.0, NULL},
    {"falloff.Z", "float", 0.0, NULL},      {"uvMap", "string", 0, NULL},
    {"stack", "evalstack", 0, NULL},        {"m00", "float", 1.0, NULL},
    {"m01", "float", 0.0, NULL},
    {"m02", "float", 0.0, NULL},
    {"m10", "float", 0.0, NULL},
    {"m11", "float", 1.0, NULL},
    {"m12", "float", 0.0, NULL},
    {"m20", "float", 0.0, NULL},
    {"m21", "float", 0.0, NULL},
    {"m22", "float", 1.0, NULL},
    {"worldXfrm", "boolean", 1, NULL},
    {"legacyRotation", "boolean", 1, NULL},
    {"psize", "distance", 0.2, NULL},
    {"bias", "percent", 0.5, NULL},
    {"gain", "percent", 0.8, NULL},
    {"sizeRandom", "percent", 0.0, NULL},
    {"rotation", "angle", 0.0, NULL},
    {"rotRandom", "angle", 0.0, NULL},
    {"localProjection", "boolean", 1, NULL},
    {"localNormal", "boolean", 0, NULL},
    {"textureOffsetAmplitude", "float", 0.0, NULL},
    {"uvRotation", "angle", 0.0, NULL},
    {"useUDIM", "boolean", 0, NULL},
    {"legacyUVRotation", "boolean", 1, NULL},
    {"tngtType", "integer", 0, kTangentTypes},
    {"randOffset", "integer", 0, kRandOffsets},
    {"useOcclusion", "integer", 0, kOcclusion},
    {"vectorMap", "string", 0, NULL},
    {"overscan", "percent", 0.0, NULL},
};

/* A new empty locator stack for the "stack" channel's value. */
static void *NewLocatorStack(CineItem *, int32_t) {
  ExoType *type = ExoTypeLookup(0, "evalstack");
  void *value = type ? type->alloc(type) : NULL;
  if (value)
    EvalStackSetType(EvalStackExoExtract(value), "txtrlocStack");
  return value;
}

static int32_t Whole(const char *type) {
  return !strcmp(type, "integer") || !strcmp(type, "boolean") || !strcmp(type, "axis");
}

static void AddRow(const LocatorRow *row) {
  int32_t ok;
  if (!strcmp(row->type, "evalstack"))
    ok = CinePackageAddChannel("txtrLocator", CINE_CHANNEL(row->name, 0, row->type), CINE_VALUETYPE(0, NULL),
                               CINE_FUNCS(NewLocatorStack, NULL), CINE_CHANNEL_END);
  else if (!strcmp(row->type, "string"))
    ok = CinePackageAddChannel("txtrLocator", CINE_CHANNEL(row->name, 0, row->type), CINE_CHANNEL_END);
  else if (Whole(row->type))
    ok = CinePackageAddChannel("txtrLocator", CINE_CHANNEL(row->name, 0, row->type),
                               CINE_DEFINT((int32_t)row->value), CINE_INTHINTS(row->hints, 0), CINE_CHANNEL_END);
  else
    ok = CinePackageAddChannel("txtrLocator", CINE_CHANNEL(row->name, 0, row->type), CINE_DEFAULT(row->value),
                               CINE_CHANNEL_END);
  if (!ok)
    CkptRecover(KXe_FAILED);
}

/* The package's query callback: query 8 (the parent types) gets the fixed list {3, 0}; every
   other query is refused. */
static const int32_t kParentTypes[2] = {TXTR_TYPE_SUPER, 0};
static KxResult LocatorQuery(CineItem *, void *, int32_t code, void *argument) {
  if (code != CINE_MSG_PARENTS || !argument)
    return (KxResult)0x80000001;
  *(const int32_t **)argument = kParentTypes;
  return 0;
}

/*
** The item callback: a new locator takes the settings of a new item
** (current UV rotation, UDIM tiles) and goes under the scene's "Texture
** Group", made when missing.  Loaded items keep the package defaults that
** predate these channels.
*/
static KxResult LocatorEvent(CineItem *item, void *, int32_t code, void *) {
  if (code != CINE_MSG_NEWITEM || !item)
    return 0;
  Cinema *scene = CineItemContext(item);
  CineAction *action = CineActionGetDefault(scene, CINE_ACTION_EDIT);
  if (action) {
    CineActionSetValueInt(action, item, CineItemLookupChannel(item, "legacyUVRotation"), 0, 0.0, 0x100);
    CineActionSetValueInt(action, item, CineItemLookupChannel(item, "useUDIM"), 1, 0.0, 0x100);
  }
  CineItem *group = TLocMasterGroup(scene, 1, "Texture Group");
  if (group && group != item)
    CineItemSetParent(item, group, -1);
  return 0;
}

/*
** The scene core keeps a package definition past the start that made it,
** also when that start failed half way: the rows it holds are counted, and
** the next start goes on after them rather than taking the half package.
*/
static size_t gRowsDefined;

static void DefinePackage(void) {
  if (CinePackageDefineOnce("txtrLocator"))
    gRowsDefined = 0;
  CinePackageSetLocal("txtrLocator", LocatorQuery, LocatorEvent, 0);
  for (; gRowsDefined < sizeof kRows / sizeof kRows[0]; gRowsDefined++)
    AddRow(&kRows[gRowsDefined]);
}

/* TxtrStartCount: see txtrint.h. */
int32_t TxtrStartCount(void) { return gTxtrStarts; }

/*
** TxtrStartup: see txtr.h.  A failure runs the armed stops and lowers the
** count again, so that the next call starts afresh.
*/
int32_t TxtrStartup(void) {
  if (++gTxtrStarts != 1)
    return 1;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  CkptArm2PI(0, CkptAssignInt, &gTxtrStarts, 0);
  CkptStartUnit(CinemaStartup, CinemaShutdown);
  CkptStartUnit(ILocatorStartup, ILocatorShutdown);
  Txtr_DefineLocatorFilter();
  DefinePackage();
  if (CineDefineType(TXTR_TYPE_LOCATOR, TXTR_TYPE_SUPER, "txtrLocator") <= 0)
    CkptRecover(KXe_FAILED);
  CineTypeAddTag(TXTR_TYPE_LOCATOR, "readsParticles", "1");
  /* Last: the scene core keeps a modifier once defined, so no earlier failure may leave one
     behind for the next start to define again. */
  Txtr_DefineModifiers();
  CkptEnd();
  return 1;
}

/* TxtrShutdown: see txtr.h. */
void TxtrShutdown(void) {
  if (gTxtrStarts <= 0 || --gTxtrStarts != 0)
    return;
  ILocatorShutdown();
  CinemaShutdown();
}
