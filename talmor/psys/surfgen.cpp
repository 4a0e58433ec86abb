/*
** Surface generators: the "surfGen" texture layer type with its
** shader-tree evaluator ("sfilt.surfGen"), the "surfGenLoc" locator type,
** their packages and channels, the "sgenSource" graph of their sources and
** masks, their particle-item interfaces, the queries on sources, and the
** "$surfGen" / "$surfGenLoc" modifiers with their "surfGen.trisoup" receiver.
**
** Not yet complete: the modifiers scatter no points yet (their "mesh" output
** stays an empty stack) and the receiver takes no vertices or triangles;
** both come with the point generation.
*/
#include <string.h>

#include <brevik/btree.h>
#include <brevik/cache.h>
#include <brevik/ckpt.h>
#include <brevik/dstring.h>
#include <brevik/exotype.h>
#include <brevik/heap.h>
#include <brevik/hygraph.h>
#include <brevik/texthint.h>

#include "talmor/eval.h"
#include "talmor/item.h"
#include "talmor/mbin.h"
#include "talmor/psys.h"
#include "talmor/shade.h"
#include "talmor/svec.h"
#include "talmor/svpacket.h"
#include "talmor/tblx.h"
#include "../eval/evalint.h"
#include "psysint.h"

static struct {
  int32_t surfGenType, locType;
  XObject layerVType; /* the unit's "particleSample" type (read and written), not held here */
  const GUID *evalIID, *surfaceItemIID;
} gGen;

/* Item channels of a "surfGen" layer: the texture layer's seven, then its package. */
enum { SG_ENABLE = 0, SG_OPACITY = 1, SG_BLEND = 2, SG_INVERT = 3, SG_EFFECT = 4, SG_MESH = 7, SG_SPACING = 8,
       SG_DENSITY = 9, SG_SCALE = 10 };
#define LOC_MESH 29

/* ---- Types and sources --------------------------------------------------------------------- */

/* SurfGenLocIType, SurfGenIType: see psys.h. */
int32_t SurfGenLocIType(void) { return gGen.locType; }
int32_t SurfGenIType(void) { return gGen.surfGenType; }

static HyGraph *SourceGraph(CineItem *item) {
  Cinema *scene = item ? CineItemContext(item) : NULL;
  CinemaGraph *graph = scene ? CinemaGraphLookup(scene, "sgenSource") : NULL;
  return graph ? CinemaGraphHyGraph(graph) : NULL;
}

/* SurfGenSource: see psys.h. */
CineItem *SurfGenSource(CineItem *item) {
  HyGraph *g = SourceGraph(item);
  return g && HyGraphRevCount(g, item) > 0 ? (CineItem *)HyGraphRevByIndex(g, item, 0) : NULL;
}

/* SurfGenSetSource: see psys.h. */
void SurfGenSetSource(CineItem *item, CineItem *source) {
  HyGraph *g = SourceGraph(item);
  if (!g || source == item)
    return;
  for (int32_t n = HyGraphRevCount(g, item); n > 0; n--)
    HyGraphDeleteLink(g, HyGraphRevByIndex(g, item, n - 1), item, NULL);
  if (source && CineItemContext(source) == CineItemContext(item))
    HyGraphAddLink(g, source, item);
}

/* SurfGenTestSource: see psys.h. */
int32_t SurfGenTestSource(int32_t type) {
  return type > 0 && gGen.surfaceItemIID && CineTypeSupportIfc(type, gGen.surfaceItemIID) ? 1 : 0;
}

/* SurfGenLocTestMask: see psys.h. */
int32_t SurfGenLocTestMask(CineItem *item, CineItem *candidate) {
  HyGraph *g = SourceGraph(item);
  return g && candidate && HyGraphRevTest(g, item, candidate) >= 0 ? 1 : 0;
}

/* ---- "sfilt.surfGen" ----------------------------------------------------------------------- */

/* The data of a "sfilt.surfGen" object. */
typedef struct LayerEvaluatorSurfGen {
  CineItem *item;
  XObject vtype, passVType;
  float opacity, density, spacing, scale;
  int32_t enable, invert, blend, opaque;
  XObject effect;
} LayerEvaluatorSurfGen;

static LayerEvaluatorSurfGen *RecOf(XObject self) { return (LayerEvaluatorSurfGen *)XObjectCastTrans(self); }

static void FreeRec(LayerEvaluatorSurfGen *rec) {
  XObjectRelease(rec->vtype);
  XObjectRelease(rec->passVType);
  XObjectRelease(rec->effect);
  FreeHeap(rec, sizeof *rec);
}
static void FreeRecArm(void *rec) { FreeRec((LayerEvaluatorSurfGen *)rec); }
static void RecRef(void *data, int32_t first) {
  if (!first && data)
    FreeRec((LayerEvaluatorSurfGen *)data);
}

static KxResult SgSetup(XObject, int32_t) { return 0; }
static void SgCleanup(XObject) {}

/* Per sample: the first pass carries the layer's spacing, density and scale into the sample. */
static void SgEvaluate(XObject self, XObject, GV *vector, int32_t pass) {
  const LayerEvaluatorSurfGen *rec = RecOf(self);
  if (!rec || !vector || pass != 0)
    return;
  SVPktParticle *p = SVParticleSample(vector);
  if (!p)
    return;
  p->length = rec->spacing;
  p->particleDensity = rec->density;
  p->size = rec->scale;
}

static XObject SgPassPackets(XObject self, XObject passType, XObject out) {
  const LayerEvaluatorSurfGen *rec = RecOf(self);
  if (!rec || !passType || !VTypeTestNameSet(passType, "particleSample"))
    return out;
  if (out)
    VTypeMerge(out, rec->passVType);
  return out ? out : rec->passVType;
}

static int32_t SgBind(XObject, XObject passType, const char *, MeshBin *, int32_t) {
  return passType && VTypeTestNameSet(passType, "particleSample") ? 0 : -1;
}
static void SgRequest(XObject, XObject, XObject, MeshBin *, int32_t) {}
static int32_t SgSmoothing(XObject, double *, double *, int32_t *, int32_t *, int32_t *) { return 0; }
static int32_t SgBlend(XObject, double *, int32_t *, int32_t *) { return 0; }
static int32_t SgOpaque(XObject self) {
  const LayerEvaluatorSurfGen *rec = RecOf(self);
  return rec ? rec->opaque : 0;
}
static KxResult SgGetVType(XObject self, XObject *out) {
  const LayerEvaluatorSurfGen *rec = RecOf(self);
  if (!out || !rec)
    return KXe_BADARG;
  *out = XObjectAddRef(rec->vtype);
  return 0;
}
static KxResult SgNotImpl(XObject, XObject *) { return KXe_NOTIMPL; }
static KxResult SgNotImplItem(XObject, CineItem **) { return KXe_NOTIMPL; }
static int32_t SgZero(XObject) { return 0; }

static TextureEvalMethods gSgMethods = {NULL,        NULL,          NULL,     SgSetup,   SgCleanup,  SgEvaluate,
                                        SgPassPackets, SgBind,      SgRequest, SgSmoothing, SgBlend,  SgOpaque,
                                        SgGetVType,  SgNotImpl,     SgNotImplItem, SgZero, SgZero,   SgZero,
                                        NULL,        NULL};

static uint32_t SgTest(XObject, const TextureLayerChanDesc *) { return 1; }

static void SgAddInputs(XObject, CineModEvalObj *eval, CineItem *item) {
  static const int32_t kChannels[] = {SG_ENABLE, SG_OPACITY, SG_INVERT, SG_BLEND, SG_EFFECT,
                                      SG_SPACING, SG_DENSITY, SG_SCALE};
  for (size_t i = 0; i < sizeof kChannels / sizeof kChannels[0]; i++)
    CineEval2AddChannel(eval, item, kChannels[i], CINE_MODCHAN_INPUT);
}

static float Clamp01(double v) { return v < 0.0 ? 0.0f : v > 1.0 ? 1.0f : (float)v; }

static XObject SgAlloc(XObject, CineModAttrs *attrs, CineItem *item, int32_t first) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  LayerEvaluatorSurfGen *rec = (LayerEvaluatorSurfGen *)StdAlloc(sizeof *rec);
  memset(rec, 0, sizeof *rec);
  CkptArm1(0, FreeRecArm, rec);
  rec->item = item;
  rec->enable = CineEval2AttrGetInt(attrs, first);
  rec->opacity = Clamp01(CineEval2AttrGetFloat(attrs, first + 1));
  rec->invert = CineEval2AttrGetInt(attrs, first + 2);
  rec->blend = CineEval2AttrGetInt(attrs, first + 3);
  DString *text = (DString *)CineEval2AttrReadVal(attrs, first + 4);
  const char *effect = text ? DStringString(text) : NULL;
  if (effect && *effect)
    rec->effect = TextureEffectAllocate(effect);
  const int32_t all = !effect || !*effect || !strcmp(effect, TXFX_ALL);
  rec->opaque = TLayerIsOpaque(rec->opacity, rec->blend, item) && all ? 1 : 0;
  rec->spacing = (float)CineEval2AttrGetFloat(attrs, first + 5);
  rec->density = (float)CineEval2AttrGetFloat(attrs, first + 6);
  rec->scale = (float)CineEval2AttrGetFloat(attrs, first + 7);
  rec->vtype = VTypeAllocate("sample");
  VTypeMerge(rec->vtype, gGen.layerVType);
  rec->passVType = VTypeAllocate("sample");
  VTypeMerge(rec->passVType, gGen.layerVType);
  XObject object = XObjectAllocate("sfilt.surfGen", rec, gGen.evalIID);
  if (!object)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptEnd();
  return object;
}

static const TextureLayerTypeFuncs gSgFuncs = {NULL, NULL, SgTest, SgAddInputs, NULL, SgAlloc, NULL, NULL, NULL, NULL};

/* ---- Packages ------------------------------------------------------------------------------ */

static const TextHint kMinZero[] = {{0, "&min"}, {0, NULL}};

static void Added(int32_t ok) {
  if (!ok)
    CkptRecover(KXe_FAILED);
}

/* A new "mesh" value: an empty evaluation stack of the mesh kind. */
static void *NewMeshStack(CineItem *, int32_t) {
  ExoType *type = ExoTypeLookup(0, "evalstack");
  void *value = type ? type->alloc(type) : NULL;
  if (value)
    EvalStackSetType(EvalStackExoExtract(value), "meshStack");
  return value;
}

/* The channels both generators share; the locator's "ptag" and "display" behind "useBase". */
static void AddChannels(const char *package, int32_t locator) {
  Added(CinePackageAddChannel(package, CINE_CHANNEL("mesh", 0, "evalstack"), CINE_VALUETYPE(0, NULL),
                              CINE_FUNCS(NewMeshStack, NULL), CINE_CHANNEL("spacing", 0, "distance"),
                              CINE_DEFAULT(0.1), CINE_CHANNEL("density", 0, "percent"), CINE_DEFAULT(1.0),
                              CINE_CHANNEL("scale", 0, "percent"), CINE_DEFAULT(1.0),
                              CINE_CHANNEL("maxCount", 0, "integer"), CINE_DEFINT(100000),
                              CINE_INTHINTS(kMinZero, 0), CINE_CHANNEL("minDist", 0, "distance"), CINE_DEFAULT(0.0),
                              CINE_CHANNEL("seed", 0, "integer"), CINE_DEFINT(151),
                              CINE_CHANNEL("useBase", 0, "boolean"), CINE_DEFINT(0), CINE_CHANNEL_END));
  if (locator)
    Added(CinePackageAddChannel(package, CINE_CHANNEL("ptag", 0, "string"), CINE_VALUETYPE(0, "string"),
                                CINE_CHANNEL("display", 0, "percent"), CINE_DEFAULT(1.0), CINE_CHANNEL_END));
  Added(CinePackageAddChannel(
      package, CINE_CHANNEL("densInput", 0, "string"), CINE_VALUETYPE(0, "string"),
      CINE_CHANNEL("densGrad", 0, "percent"), CINE_VALUETYPE(0, "percent"), CINE_DEFAULT(1.0),
      CINE_CHANNEL("densVMap", 0, "vertmapname"), CINE_VALUETYPE(0, "vertmapname"),
      CINE_CHANNEL("sizeInput", 0, "string"), CINE_VALUETYPE(0, "string"), CINE_CHANNEL("sizeGrad", 0, "percent"),
      CINE_VALUETYPE(0, "percent"), CINE_DEFAULT(1.0), CINE_CHANNEL("sizeVMap", 0, "vertmapname"),
      CINE_VALUETYPE(0, "vertmapname"), CINE_CHANNEL("dirVMap", 0, "vertmapname"),
      CINE_VALUETYPE(0, "vertmapname"), CINE_CHANNEL_END));
}

/* The "surfGenLoc" package callback: notification 6 seeds the gradient channels' keys. */
static KxResult LocNotify(CineItem *item, void *, int32_t code, void *) {
  if (code == 6 && item)
    CineItemAddDefaultGradients(item);
  return 0;
}

/* ---- Particle items ------------------------------------------------------------------------ */

static KxResult GenPrepare(XObject self, XObject eval, int32_t *index) {
  return ParticleItemPrepare(self, eval, index, SG_MESH);
}
static KxResult LocPrepare(XObject self, XObject eval, int32_t *index) {
  return ParticleItemPrepare(self, eval, index, LOC_MESH);
}
static XCOMMethod gGenPItem[5] = {NULL, NULL, NULL, (XCOMMethod)GenPrepare, (XCOMMethod)ParticleItemEvaluate};
static XCOMMethod gLocPItem[5] = {NULL, NULL, NULL, (XCOMMethod)LocPrepare, (XCOMMethod)ParticleItemEvaluate};

static XObject GenQuery(CineItem *item, void *, const GUID *) {
  return XObjectAllocate("surfGen.pItem", item, gPSys.pitemIID);
}
static XObject LocQuery(CineItem *item, void *, const GUID *) {
  return XObjectAllocate("surfGenLoc.pItem", item, gPSys.pitemIID);
}

/* ---- "$surfGen", "$surfGenLoc" and "surfGen.trisoup" ---------------------------------------- */

/*
** Not yet complete: the generators' modifier, one callback table for both
** items.  An instance owns the item's "mesh" channel and writes nothing into
** it, so the channel keeps its empty stack until the point generation comes.
*/
static int32_t GenModTest(void *, CineItem *) { return 1; }
static void *GenModAlloc(void *, CineModEvalObj *eval, CineItem *item, XObject) {
  const int32_t mesh = CineItemType(item) == gGen.locType ? LOC_MESH : SG_MESH;
  if (CineEval2AddChannel(eval, item, mesh, CINE_MODCHAN_OUTPUT) != 0)
    CkptRecover(KXe_FAILED);
  return item;
}
static void GenModEvaluate(void *, void *, CineModAttrs *, void *) {}
static void GenModFree(void *, void *) {}
static int32_t GenModInputChanged(void *, void *, CineItem *, int32_t) { return 1; }
/* The cache data of an instance is its tree of "used" flags. */
static void GenModReleaseCache(void *, void *, void *cacheData) { BTDestroy((BT *)cacheData); }

static const CineMod2Callbacks kGenMod = {GenModTest, GenModAlloc,        GenModEvaluate, NULL,
                                          GenModFree, GenModInputChanged, NULL,           NULL,
                                          GenModReleaseCache, NULL,       NULL,           NULL};

/*
** Not yet complete: the generators' point receiver.  It accepts every box
** and starts blocks, but vertices and triangles answer 0x80000001 until the
** point generation comes.
*/
static int32_t GenSoupTestBox(XObject, const float *) { return 1; }
static KxResult GenSoupSegment(XObject, uint32_t, int32_t type) { return type == 3 ? 0 : 1; }
static KxResult GenSoupVertex(XObject, const float *, uint32_t *) { return KXe_NOTIMPL; }
static KxResult GenSoupPolygon(XObject, uint32_t, uint32_t, uint32_t) { return KXe_NOTIMPL; }
static void GenSoupConnect(XObject, int32_t) {}

static XCOMMethod gGenSoup[TRIANGLESOUP_SLOTS] = {NULL,
                                                  NULL,
                                                  NULL,
                                                  (XCOMMethod)GenSoupTestBox,
                                                  (XCOMMethod)GenSoupSegment,
                                                  (XCOMMethod)GenSoupVertex,
                                                  (XCOMMethod)GenSoupPolygon,
                                                  (XCOMMethod)GenSoupConnect};

/* ---- Start-up ------------------------------------------------------------------------------ */

/* PSys_DefineSurfGen: see psysint.h. */
void PSys_DefineSurfGen(void) {
  gGen.evalIID = GUIDLookup(TEXTUREEVAL_IID_TEXT);
  gGen.surfaceItemIID = GUIDLookup(SURFACEITEM_IID_TEXT);
  if (!gGen.evalIID || !gGen.surfaceItemIID)
    CkptRecover(KXe_NOTFOUND);
  gGen.layerVType = gPSys.vtypes[PSYS_VT_SURFGEN];
  if (!gGen.layerVType)
    CkptRecover(KXe_NOTFOUND);
  if (!XCOMObjectDefined("sfilt.surfGen")) {
    XCOMDefineObject("sfilt.surfGen", RecRef);
    XCOMAddInterface("sfilt.surfGen", gGen.evalIID, (XCOMMethod *)&gSgMethods);
  }
  /* The layer type defines the package; its channels follow unless the scene core kept the type. */
  int32_t code = CineLookupType("surfGen");
  TextureLayerDefine("surface", "surfGen", gGen.layerVType, 0x200u, &gSgFuncs);
  if (code <= 0) {
    AddChannels("surfGen", 0);
    code = CineDefineType(0, 12, "surfGen");
    if (code <= 0)
      CkptRecover(KXe_FAILED);
  }
  gGen.surfGenType = code;
  code = CineLookupType("surfGenLoc");
  if (code <= 0) {
    if (CinePackageDefineOnce("surfGenLoc")) {
      CinePackageSetLocal("surfGenLoc", LocNotify, NULL, 0);
      AddChannels("surfGenLoc", 1);
    }
  }
  CinemaGraphDefault("sgenSource", CINE_GRAPH_ITEMS);
  if (code <= 0) {
    code = CineDefineType(0, 3, "surfGenLoc");
    if (code <= 0)
      CkptRecover(KXe_FAILED);
    CineTypeAddTag(code, "isMaskItem", ".");
    CineTypeAddTag(code, "shaderContext", "FX");
  }
  gGen.locType = code;
  if (!XCOMObjectDefined("surfGen.pItem")) {
    XCOMDefineObject("surfGen.pItem", NULL);
    XCOMAddInterface("surfGen.pItem", gPSys.pitemIID, gGenPItem);
  }
  if (!XCOMObjectDefined("surfGenLoc.pItem")) {
    XCOMDefineObject("surfGenLoc.pItem", NULL);
    XCOMAddInterface("surfGenLoc.pItem", gPSys.pitemIID, gLocPItem);
  }
  if (!XCOMObjectDefined("surfGen.trisoup")) {
    XCOMDefineObject("surfGen.trisoup", NULL);
    XCOMAddInterface("surfGen.trisoup", gPSys.soupIID, gGenSoup);
  }
  if (!CineTypeSupportIfc(gGen.surfGenType, gPSys.pitemIID))
    CinePackageAddQueryFunc("surfGen", GenQuery, NULL, gPSys.pitemIID);
  if (!CineTypeSupportIfc(gGen.locType, gPSys.pitemIID))
    CinePackageAddQueryFunc("surfGenLoc", LocQuery, NULL, gPSys.pitemIID);
  if (gPSys.particleItems)
    CineTypeListInvalidate(gPSys.particleItems);
}

/* PSys_DefineSurfGenModifiers: see psysint.h. */
void PSys_DefineSurfGenModifiers(void) {
  if (!Mod_IsDefined("$surfGen"))
    CineMod2Define("$surfGen", "surfGen", "parent shadeLoc", &kGenMod, NULL, 0);
  if (!Mod_IsDefined("$surfGenLoc"))
    CineMod2Define("$surfGenLoc", "surfGenLoc", "parent shadeLoc sgenSource", &kGenMod, NULL, 0);
}

/* PSys_FreeSurfGen: see psysint.h. */
void PSys_FreeSurfGen(void) {
  gGen.layerVType = NULL;
  gGen.surfGenType = gGen.locType = 0;
}
