/*
** The texture-locator unit's start and stop: the "txtrLocator" item type
** with its channels, the filter object of its evaluations, the capsule
** objects, the "$tloc" and "$tlocTlocInput" modifiers, the locator stack's
** paths, the sprite semaphore and thread slot, the shader tree's
** sample-channel service and the scene listeners.
*/
#include <string.h>

#include <brevik/cache.h>
#include <brevik/ckpt.h>
#include <brevik/config.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/plug.h>
#include <brevik/exotype.h>
#include <brevik/texthint.h>

#include "talmor/eval.h"
#include "talmor/iloc.h"
#include "talmor/item.h"
#include "talmor/shade.h"
#include "txtrint.h"

TxtrGlobals gTxtr = {0, {-1, -1, -1}, NULL, NULL, 0, NULL, NULL, NULL, {NULL, 0, 0}, 0, 0};

#define TXTR_SERVICE_IID_TEXT "2055F206-1682-11E3-9F05-6ACC6088709B"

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
** Channels 29 to 69 of the package, in order, one channel a row (the
** falloff rates one vector of three).
*/
typedef struct LocatorRow {
  const char *name, *type;
  double value;
  const TextHint *hints;
  int32_t vector; /* CINE_VEC_XYZ, or -1 for a single channel */
} LocatorRow;

static const LocatorRow kRows[] = {
    {"projType", "integer", 0, kProjTypes, -1},
    {"projAxis", "axis", 2, NULL, -1},
    {"tileU", "integer", 1, kTiles, -1},
    {"wrapU", "float", 1.0, NULL, -1},
    {"tileV", "integer", 1, kTiles, -1},
    {"wrapV", "float", 1.0, NULL, -1},
    {"world", "boolean", 0, NULL, -1},
    {"fallType", "integer", 0, kFallTypes, -1},
    {"falloff", "float", 0.0, NULL, CINE_VEC_XYZ},
    {"uvMap", "string", 0, NULL, -1},
    {"stack", "evalstack", 0, NULL, -1},
    {"m00", "float", 1.0, NULL, -1},
    {"m01", "float", 0.0, NULL, -1},
    {"m02", "float", 0.0, NULL, -1},
    {"m10", "float", 0.0, NULL, -1},
    {"m11", "float", 1.0, NULL, -1},
    {"m12", "float", 0.0, NULL, -1},
    {"m20", "float", 0.0, NULL, -1},
    {"m21", "float", 0.0, NULL, -1},
    {"m22", "float", 1.0, NULL, -1},
    {"worldXfrm", "boolean", 1, NULL, -1},
    {"legacyRotation", "boolean", 1, NULL, -1},
    {"psize", "distance", 0.2, NULL, -1},
    {"bias", "percent", 0.5, NULL, -1},
    {"gain", "percent", 0.8, NULL, -1},
    {"sizeRandom", "percent", 0.0, NULL, -1},
    {"rotation", "angle", 0.0, NULL, -1},
    {"rotRandom", "angle", 0.0, NULL, -1},
    {"localProjection", "boolean", 1, NULL, -1},
    {"localNormal", "boolean", 0, NULL, -1},
    {"textureOffsetAmplitude", "float", 0.0, NULL, -1},
    {"uvRotation", "angle", 0.0, NULL, -1},
    {"useUDIM", "boolean", 0, NULL, -1},
    {"legacyUVRotation", "boolean", 1, NULL, -1},
    {"tngtType", "integer", 0, kTangentTypes, -1},
    {"randOffset", "integer", 0, kRandOffsets, -1},
    {"useOcclusion", "integer", 0, kOcclusion, -1},
    {"vectorMap", "string", 0, NULL, -1},
    {"overscan", "percent", 0.0, NULL, -1},
};
enum { ROW_COUNT = sizeof kRows / sizeof kRows[0] };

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
  else if (row->vector >= 0)
    ok = CinePackageAddChannel("txtrLocator", CINE_CHANNEL(row->name, 0, row->type), CINE_VECTOR(row->vector),
                               CINE_DEFAULT(row->value), CINE_CHANNEL_END);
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

/* Adds every registered texture-input package to the locator. */
static void AddInputPackages(CineItem *item) {
  for (uint32_t i = 0; i < gTxtr.inputPackages.count; i++) {
    CinePackage *package = ((TLocInputPackage *)gTxtr.inputPackages.elements[i])->package;
    if (package && !CineItemTestPackage(item, package))
      CineItemAddPackage(item, package);
  }
}

/*
** The item callback: a new locator takes the settings of a new item
** (current UV rotation, UDIM tiles) and goes under the scene's "Texture
** Group", made when missing.  Loaded items keep the package defaults that
** predate these channels.  New locators, and every locator at the end of a
** batch, get the texture-input packages.
*/
static KxResult LocatorEvent(CineItem *item, void *, int32_t code, void *) {
  if ((code != CINE_MSG_NEWITEM && code != CINE_MSG_BATCHEND) || !item)
    return 0;
  KxResult failure = 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(&failure);
    return failure;
  }
  if (code == CINE_MSG_NEWITEM) {
    Cinema *scene = CineItemContext(item);
    CineAction *action = CineActionGetDefault(scene, CINE_ACTION_EDIT);
    if (action) {
      CineActionSetValueInt(action, item, CineItemLookupChannel(item, "legacyUVRotation"), 0, 0.0, 0x100);
      CineActionSetValueInt(action, item, CineItemLookupChannel(item, "useUDIM"), 1, 0.0, 0x100);
    }
    CineItem *group = TLocMasterGroup(scene, 1, "Texture Group");
    if (group && group != item)
      CineItemSetParent(item, group, -1);
  }
  AddInputPackages(item);
  CkptEnd();
  return 0;
}

/*
** The scene core keeps a package definition past the start that made it,
** also when that start failed half way: the rows finished whole are
** counted, a row the failure cut short is dropped, and the next start goes
** on from there rather than taking the half package.
*/
static size_t gRowsDefined;

static int32_t RecordsOf(size_t rows) {
  int32_t n = 0;
  for (size_t i = 0; i < rows; i++)
    n += kRows[i].vector == CINE_VEC_XYZ ? 3 : 1;
  return n;
}

static void DefinePackage(void) {
  if (CinePackageDefineOnce("txtrLocator"))
    gRowsDefined = 0;
  else if (CinePackageKeepChannels("txtrLocator", RecordsOf(gRowsDefined)) != RecordsOf(gRowsDefined))
    CkptRecover(KXe_FAILED);
  CinePackageSetLocal("txtrLocator", LocatorQuery, LocatorEvent, 0);
  CinePackageCollectFunc("txtrLocator", Txtr_CollectLocators);
  for (; gRowsDefined < ROW_COUNT; gRowsDefined++)
    AddRow(&kRows[gRowsDefined]);
}

/* The stack type's paths, each added unless the type holds it: the types go when the cache
   unit stops, so a start after a full stop adds them again, and one after a start that failed
   between them adds only those missing. */
static void AddPaths(void) {
  for (int32_t k = 0; k < TXTR_PATH_COUNT; k++) {
    const GUID *iid = GUIDLookup(gTxtrPathIIDs[k]);
    int32_t index = EvalStackTypeFindPath("txtrlocStack", iid);
    if (index < 0)
      index = EvalStackTypeAddPath("txtrlocStack", iid);
    if (index < 0)
      CkptRecover(KXe_FAILED);
    gTxtr.path[k] = index;
  }
}

static void ClearPaths(void) {
  for (int32_t i = 0; i < TXTR_PATH_COUNT; i++)
    gTxtr.path[i] = -1;
}

/* The sprite hits of a thread: an ordered array. */
static void FreeSpriteHits(void *value, void *) { OrdFree((Ord *)value); }

static void StopSprites(void) {
  if (gTxtr.hasSpriteHits)
    MTSlotDestroy(gTxtr.spriteHits);
  gTxtr.hasSpriteHits = 0;
  gTxtr.spriteHits = NULL;
  if (gTxtr.spriteLock)
    MTDestroySemaphore(gTxtr.spriteLock);
  gTxtr.spriteLock = NULL;
}

static void StartSprites(void) {
  gTxtr.spriteLock = MTCreateSemaphore(1, 1);
  if (!gTxtr.spriteLock)
    CkptRecover(KXe_OUTOFMEMORY);
  gTxtr.spriteHits = MTSlotCreate(sizeof(Ord), FreeSpriteHits, NULL);
  gTxtr.hasSpriteHits = 1;
}

/* The shader tree's sample-channel service, looked up once configuration is enabled (not when
   the unit stopped before that). */
static void FetchService(void *) {
  if (!gTxtr.starts || gTxtr.service)
    return;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  gTxtr.service = GlobalService(GUIDLookup(TXTR_SERVICE_IID_TEXT));
  CkptEnd();
}

static void ReleaseService(void) {
  if (gTxtr.service)
    XObjectRelease(gTxtr.service);
  gTxtr.service = NULL;
}

/* Txtr_FreeInputPackages: see txtrint.h. */
void Txtr_FreeInputPackages(void) {
  for (uint32_t i = 0; i < gTxtr.inputPackages.count; i++)
    FreeHeap(gTxtr.inputPackages.elements[i], sizeof(TLocInputPackage));
  OrdFree(&gTxtr.inputPackages);
  gTxtr.inputChannels = 0;
}

static void FreeRecordArm(void *record) { FreeHeap(record, sizeof(TLocInputPackage)); }

/* TxtrAddInputPackage: see txtrint.h. */
int32_t TxtrAddInputPackage(const char *name, int32_t channels, int32_t type) {
  CinePackage *package = gTxtr.starts && name ? CinePackageFind(name) : NULL;
  if (!package)
    return 0;
  for (uint32_t i = 0; i < gTxtr.inputPackages.count; i++)
    if (((TLocInputPackage *)gTxtr.inputPackages.elements[i])->package == package)
      return 1;
  TLocInputPackage *record = (TLocInputPackage *)StdAlloc(sizeof *record);
  record->package = package;
  record->count = channels > 0 ? channels : 0;
  record->type = type;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm1(0, FreeRecordArm, record);
  OrdAppend(&gTxtr.inputPackages, record);
  CkptEnd();
  gTxtr.inputChannels += record->count;
  return 1;
}

/* TxtrInputPackageCount, TxtrInputPackage: see txtrint.h. */
int32_t TxtrInputPackageCount(void) { return (int32_t)gTxtr.inputPackages.count; }
const TLocInputPackage *TxtrInputPackage(int32_t index) {
  return index >= 0 && (uint32_t)index < gTxtr.inputPackages.count
             ? (const TLocInputPackage *)gTxtr.inputPackages.elements[index]
             : NULL;
}

/* TxtrInputChannelCount: see txtrint.h. */
int32_t TxtrInputChannelCount(void) { return gTxtr.inputChannels; }

/* TxtrStackPath: see txtrint.h. */
int32_t TxtrStackPath(int32_t which) {
  return gTxtr.starts && which >= 0 && which < TXTR_PATH_COUNT ? gTxtr.path[which] : -1;
}

/* TxtrStartCount, TxtrChannelService: see txtrint.h. */
int32_t TxtrStartCount(void) { return gTxtr.starts; }
XObject TxtrChannelService(void) { return gTxtr.service; }

/* What the first start made, undone in the reverse order (also by a start that fails). */
static void StopUnit(void) {
  Txtr_DetachListeners();
  StopSprites();
  ReleaseService();
  Txtr_FreeInputPackages();
  ClearPaths();
  gTxtr.dataCapsule = NULL;
}

/*
** TxtrStartup: see txtr.h.  A failure runs the armed stops and lowers the
** count again, so that the next call starts afresh.
*/
int32_t TxtrStartup(void) {
  if (++gTxtr.starts != 1)
    return 1;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  CkptArm2PI(0, CkptAssignInt, &gTxtr.starts, 0);
  CkptStartUnit(CinemaStartup, CinemaShutdown);
  CkptStartUnit(ILocatorStartup, ILocatorShutdown);
  CkptArm0(0, StopUnit);
  Txtr_DefineLocatorFilter();
  DefinePackage();
  if (CineDefineType(TXTR_TYPE_LOCATOR, TXTR_TYPE_SUPER, "txtrLocator") <= 0)
    CkptRecover(KXe_FAILED);
  CineTypeAddTag(TXTR_TYPE_LOCATOR, "readsParticles", "1");
  Txtr_DefineCapsules();
  gTxtr.dataCapsule = CinePackageFind("data.capsule");
  AddPaths();
  StartSprites();
  /* A start after the enable looks the service up at once: the queue would keep it waiting. */
  if (ConfigIsEnabled())
    FetchService(NULL);
  else
    ConfigWaitForEnable(FetchService, NULL);
  Txtr_AttachListeners();
  /* Last: the modifiers stay defined until the action unit stops, and a next start finds
     any that a failed one left. */
  Txtr_DefineModifiers();
  CkptEnd();
  return 1;
}

/* TxtrShutdown: see txtr.h. */
void TxtrShutdown(void) {
  if (gTxtr.starts <= 0 || --gTxtr.starts != 0)
    return;
  StopUnit();
  ILocatorShutdown();
  CinemaShutdown();
}
