/*
** The shade unit's state, its start-up and shut-down, and the helpers its
** files share: the unit lock, the link graphs of a layer's scene, type
** tests and stored texts.
**
** ShadeStartup starts the texture-locator unit, then registers, in this
** order: the graphs "shadeLoc" and "localShader", the interface names and "shaderStack" paths, the layer
** type list, the value type "texFilter", the object types and the
** translator of old value textures, the item types of the tree and the
** built-in layer types, the scratch-vector slot, the listeners, the log and
** the lock; it then starts the procedural-texture unit and last queues
** the fetch of the sample-channel service at the configuration's enable.  Each step arms its undoing, so a failed start
** leaves nothing registered.
*/
#include <string.h>

#include <brevik/cache.h>
#include <brevik/config.h>
#include <brevik/dstring.h>
#include <brevik/heap.h>
#include <brevik/port.h>

#include "talmor/mbin.h"
#include "talmor/proc.h"
#include "talmor/txtr.h"

#include "shade/shadeint.h"

ShadeUnit gShade;

/* ---- Lock and helpers ------------------------------------------------------------------------------ */

static void LeaveArm(void *cs) { MTLeaveCS((MTCriticalSection)cs); }

void Shade_LockArmed(void) {
  CkptArm1(1, LeaveArm, gShade.lock);
  MTEnterCS(gShade.lock);
}

void Shade_ReleaseArm(void *object) { XObjectRelease((XObject)object); }

static HyGraph *GraphOf(CineItem *item, const char *name) {
  Cinema *scene = item ? CineItemContext(item) : NULL;
  CinemaGraph *graph = scene ? CinemaGraphLookup(scene, name) : NULL;
  return graph ? CinemaGraphHyGraph(graph) : NULL;
}

HyGraph *Shade_LocGraph(CineItem *item) { return item ? TextureLayerHyGraph(CineItemContext(item)) : NULL; }
HyGraph *Shade_LocalGraph(CineItem *item) { return GraphOf(item, "localShader"); }

CineAction *Shade_Setup(CineItem *item) {
  Cinema *scene = item ? CineItemContext(item) : NULL;
  return scene ? CineActionGetDefault(scene, CINE_ACTION_SETUP) : NULL;
}

int32_t Shade_IsType(CineItem *item, int32_t code) {
  return item && code > 0 && CineItemTestType(item, code) ? 1 : 0;
}

int32_t Shade_IsLayer(CineItem *item) { return Shade_IsType(item, SHADE_TYPE_TEXTURELAYER); }

int32_t Shade_IsRenderOutput(CineItem *item) { return Shade_IsType(item, gShade.typeRenderOutput); }

CineItem *Shade_FirstUser(CineItem *item) {
  HyGraph *graph = Shade_LocGraph(item);
  return graph ? (CineItem *)HyGraphRevLink(graph, item) : NULL;
}

const char *Shade_StoredText(CineItem *item, int32_t channel) {
  CineAction *setup = Shade_Setup(item);
  if (!setup || channel < 0 || channel >= CineChannelCount(item))
    return NULL;
  DString *text = (DString *)CineActionValueCust(setup, item, channel);
  if (!text)
    return NULL;
  const char *chars = DStringString(text);
  return chars ? chars : "";
}

/* ---- Type codes ------------------------------------------------------------------------------------- */

int32_t TLayerFolderIType(void) { return gShade.typeFolder; }
int32_t ShaderGroupItemType(void) { return gShade.typeGroup; }
int32_t MaterialItemType(void) { return gShade.typeMaterial; }
int32_t DefaultShaderIType(void) { return gShade.typeDefault; }

/* ---- Interfaces and "shaderStack" --------------------------------------------------------------------- */

static const GUID *Alias(const char *name, const char *text) {
  const GUID *iid = GUIDSetAlias(name, text);
  if (!iid)
    SHADE_CHECK_FAILED(KXe_FAILED, "interface name not registered:", name);
  return iid;
}

static int32_t AddPath(const GUID *iid) {
  int32_t index = EvalStackTypeAddPath("shaderStack", iid);
  if (index < 0)
    SHADE_CHECK_FAILED(KXe_FAILED, "no path of the shader stack for", GUIDGetName(iid));
  return index;
}

void Shade_RegisterInterfaces(void) {
  gShade.textureIID = Alias("texture", TEXTURE_IID_TEXT);
  gShade.layerIID = Alias("textureLayer", TEXTURELAYER_IID_TEXT);
  gShade.evalIID = Alias("textureEval", TEXTUREEVAL_IID_TEXT);
  Alias("textureEval1", TEXTUREEVAL1_IID_TEXT);
  gShade.maskIID = Alias("textureMask", TEXTUREMASK_IID_TEXT);
  gShade.vmapIID = Alias("textureVMap", TEXTUREVMAP_IID_TEXT);
  gShade.glIID = Alias("textureGL", TEXTUREGL_IID_TEXT);
  gShade.valueTx2IID = Alias("valueTexture2", VALUETEXTURE2_IID_TEXT);
  gShade.valueTxIID = Alias("valueTexture", VALUETEXTURE_IID_TEXT);
  gShade.compShader2IID = Alias("compShader2", COMPSHADER2_IID_TEXT);
  Alias("compShader", COMPSHADER_IID_TEXT);
  gShade.custMat4IID = Alias("customMaterial4", CUSTOMMATERIAL4_IID_TEXT);
  Alias("customMaterial", CUSTOMMATERIAL_IID_TEXT);
  Alias("customMaterial2", CUSTOMMATERIAL2_IID_TEXT);
  Alias("customMaterial3", CUSTOMMATERIAL3_IID_TEXT);
  GUIDSetClass(NULL, "textureEval");
  GUIDSetClass("textureEval1", "textureEval");
  GUIDSetClass(NULL, "valueTexture2");
  GUIDSetClass("valueTexture", "valueTexture2");
  GUIDSetClass(NULL, "compShader2");
  GUIDSetClass("compShader", "compShader2");
  GUIDSetClass(NULL, "customMaterial4");
  GUIDSetClass("customMaterial", "customMaterial4");
  GUIDSetClass("customMaterial2", "customMaterial4");
  GUIDSetClass("customMaterial3", "customMaterial4");
  gShade.itemQueryIID = GUIDLookup(TABLEAUITEMQUERY_IID_TEXT);
  gShade.tagsIID = GUIDLookup("C2004BC7-6A90-4BD3-BDF7-B375C790DB70");
  gShade.vtypeIID = GUIDLookup(VTYPE_IID_TEXT);
  gShade.serviceIID = GUIDLookup(SAMPLECHANNELS_IID_TEXT);
  gShade.filterIID = GUIDLookup(EVALFILTER_IID_TEXT);
  if (!gShade.itemQueryIID || !gShade.tagsIID || !gShade.vtypeIID || !gShade.serviceIID ||
      !gShade.filterIID)
    CkptRecover(KXe_FAILED);
  gShade.pathEval = AddPath(gShade.evalIID);
  gShade.pathMask = AddPath(gShade.maskIID);
  gShade.pathVMap = AddPath(gShade.vmapIID);
  gShade.pathGL = AddPath(gShade.glIID);
}

/* ---- The value type "texFilter" ------------------------------------------------------------------------
** A value is one word holding a referenced object (the layer's evaluator),
** null when new.
*/

static void *FilterAlloc(ExoType *type) {
  (void)type;
  XObject *value = (XObject *)StdAlloc(sizeof(XObject));
  *value = NULL;
  return value;
}

static void FilterFree(ExoType *type, void *value) {
  (void)type;
  if (!value)
    return;
  XObjectRelease(*(XObject *)value);
  FreeHeap(value, sizeof(XObject));
}

/* The query handler: 0xFFF1 gives the object held; every other operation 0. */
static void *FilterInfo(ExoType *type, void *value, uint32_t op, void *arg) {
  (void)type;
  (void)arg;
  return op == EXO_I_RAWPTR && value ? (void *)*(XObject *)value : NULL;
}

/*
** The copy handler: 0xFFF0 copies from another value (arg), 0xFFF1 stores
** the object arg; the old object is released and the new one referenced.
** Without a source (null arg) the value keeps its object.  1; -1 for any
** other operation.
*/
static int32_t FilterCopy(ExoType *type, void *value, uint32_t op, void *arg) {
  (void)type;
  if ((op != EXO_M_COPY && op != EXO_M_SET) || !value)
    return -1;
  if (!arg)
    return 1;
  XObject source = op == EXO_M_COPY ? *(XObject *)arg : (XObject)arg;
  XObject *held = (XObject *)value;
  if (source != *held) {
    XObjectAddRef(source);
    XObjectRelease(*held);
    *held = source;
  }
  return 1;
}

static ExoType gFilterType = {"texFilter", 0, sizeof(XObject), FilterAlloc, FilterFree, FilterInfo,
                              FilterCopy};

/* A registry started again still holds the type: ExoTypeDefine answers 0 then. */
void Shade_DefineFilterType(void) { ExoTypeDefine(&gFilterType); }

/* ---- Records --------------------------------------------------------------------------------------------- */

/* The vector types the type records hold go with the unit (the records
** themselves with the global clean-up). */
void Shade_ReleaseRecords(void) {
  for (uint32_t i = 0; i < gShade.records.count; i++) {
    TextureLayerTypeRec *rec = (TextureLayerTypeRec *)gShade.records.elements[i];
    XObjectRelease(rec->vtype);
    rec->vtype = NULL;
  }
  OrdFree(&gShade.records);
  for (uint32_t i = 0; i < gShade.vtypes.count; i++)
    XObjectRelease((XObject)gShade.vtypes.elements[i]);
  OrdFree(&gShade.vtypes);
  gShade.constantType = NULL;
  gShade.fxShadeType = NULL;
  gShade.defaultShaderType = NULL;
  gShade.flagsOnlyType = gShade.fogOnlyType = gShade.bumpOnlyType = NULL;
}

/* ---- The sample-channel service ---------------------------------------------------------------------------- */

static void FetchChannelService(void *data) {
  (void)data;
  if (!gShade.starts || !gShade.lock)
    return;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  XObject service = GlobalService(gShade.serviceIID);
  Shade_LockArmed();
  XObject old = gShade.channels.exchange(service, std::memory_order_acq_rel);
  CkptEnd();
  XObjectRelease(old);
}

void Shade_QueueChannelService(void) {
  /* A start after the enable looks the service up at once: the queue would keep it waiting. */
  if (ConfigIsEnabled())
    FetchChannelService(NULL);
  else
    ConfigWaitForEnable(FetchChannelService, NULL);
}

void Shade_ReleaseChannelService(void) {
  XObject old = gShade.channels.exchange(NULL, std::memory_order_acq_rel);
  XObjectRelease(old);
}

void Shade_LinkChannels(XObject context, CineItem *item, int32_t first, int32_t count,
                        int32_t *map) {
  XObject service = Shade_Channels();
  if (!service || !map)
    return;
  XObject itemObject = CineItemAsXObject(item);
  SChanAddMethod add = XCOM_METHOD(service, SCHAN_SLOT_ADD, SChanAddMethod);
  for (int32_t c = first; c < first + count; c++)
    add(service, context, itemObject, c, map, 1);
}

double Shade_ChannelFloat(XObject nodal, int32_t *map, int32_t index, double deflt) {
  XObject service = Shade_Channels();
  if (!service || !map)
    return deflt;
  return XCOM_METHOD(service, SCHAN_SLOT_FLOAT, SChanFloatMethod)(service, nodal, map, index, deflt);
}

int32_t Shade_ChannelInt(XObject nodal, int32_t *map, int32_t index, int32_t deflt) {
  XObject service = Shade_Channels();
  if (!service || !map)
    return deflt;
  return XCOM_METHOD(service, SCHAN_SLOT_INT, SChanIntMethod)(service, nodal, map, index, deflt);
}

int32_t Shade_Unmapped(const int32_t *map, int32_t count) {
  XObject service = Shade_Channels();
  if (!service)
    return 1;
  return XCOM_METHOD(service, SCHAN_SLOT_UNMAPPED, SChanUnmappedMethod)(service, map, count);
}

/* ---- Start-up and shut-down ------------------------------------------------------------------------------- */

static void DestroyLock(void) {
  if (gShade.lock)
    MTDestroyCriticalSection(gShade.lock);
  gShade.lock = NULL;
  if (gShade.imageMapLock)
    MTDestroyCriticalSection(gShade.imageMapLock);
  gShade.imageMapLock = NULL;
}

static void DestroyTypeList(void) {
  if (gShade.layerTypes)
    CineTypeListDestroy(gShade.layerTypes);
  gShade.layerTypes = NULL;
}

static void ClearCodes(void) {
  gShade.typeFolder = gShade.typeGroup = gShade.typeMaterial = gShade.typeDefault = 0;
  gShade.typeRenderOutput = gShade.typeConstant = 0;
  gShade.outputPackage = NULL;
}

static void FailedStart(void) { gShade.starts = 0; }

/* The test of the layer type list: a type below "textureLayer" that may be created. */
static int32_t LayerTypeTest(void *data, int32_t code, CineTypeList *list) {
  (void)data;
  (void)list;
  return code != SHADE_TYPE_TEXTURELAYER && CineTypeTest(code, SHADE_TYPE_TEXTURELAYER) &&
         CineTypeCreateOK(code);
}

/* ShadeStartup: see shade.h. */
int32_t ShadeStartup(void) {
  if (++gShade.starts != 1)
    return 1;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  CkptArm0(0, FailedStart);
  CkptStartUnit(CinemaStartup, CinemaShutdown);
  CkptStartUnit(SVecStartup, SVecShutdown);
  CkptStartUnit(CacheStartup, CacheShutdown);
  CkptStartUnit(TxtrStartup, TxtrShutdown);
  CinemaGraphDefault("shadeLoc", CINE_GRAPH_ITEMS | CINE_GRAPH_NOCOPY);
  CinemaGraphDefault("localShader", CINE_GRAPH_ITEMS | CINE_GRAPH_NOCOPY);
  Shade_RegisterInterfaces();
  OrdInit(&gShade.records);
  OrdInit(&gShade.vtypes);
  CkptArm0(0, Shade_ReleaseRecords);
  CkptArm0(0, ClearCodes);
  gShade.layerTypes = CineTypeListCreate(LayerTypeTest, NULL, CINE_TYPELIST_ALLTYPES);
  CkptArm0(0, DestroyTypeList);
  Shade_DefineFilterType();
  Shade_DefineObjects();
  Shade_DefineTreeTypes();
  Shade_DefineLayerTypes();
  Shade_OfferTreeLayerAbsorb();
  Shade_DefineModifiers();
  Shade_DefineGroupModifiers();
  if (ShadeNodalIsEnabled())
    Shade_DefineNodeModifier();
  Shade_CreateScratch();
  CkptArm0(0, Shade_DestroyScratch);
  CkptArm0(0, DestroyLock);
  gShade.lock = MTCreateCriticalSectionForSure();
  gShade.imageMapLock = MTCreateCriticalSectionForSure();
  CkptArm0(0, Shade_DestroyInspector);
  Shade_CreateInspector();
  Shade_AttachListeners();
  CkptArm0(0, Shade_DetachListeners);
  CkptStartUnit(MBinStartup, MBinShutdown);
  gShade.log = LogRegisterSubSystem("shade");
  LogSysEnableLogging("shade", 0);
  CkptStartUnit(ProcStartup, ProcShutdown);
  Shade_QueueChannelService();
  CkptEnd();
  return 1;
}

/* ShadeShutdown: see shade.h. */
void ShadeShutdown(void) {
  if (gShade.starts <= 0 || --gShade.starts > 0)
    return;
  ProcShutdown();
  MBinShutdown();
  Shade_DetachListeners();
  Shade_ReleaseChannelService();
  Shade_DestroyScratch();
  Shade_DestroyInspector();
  DestroyLock();
  DestroyTypeList();
  Shade_ReleaseRecords();
  ClearCodes();
  gShade.log = NULL;
  TxtrShutdown();
  CacheShutdown();
  SVecShutdown();
  CinemaShutdown();
}
