/*
** The render-mesh unit's start-up and shut-down.
**
** IMeshStartup starts the units this one builds on, sets the surface
** interface aliases, defines the "mesh" and "meshInst" packages with their
** channels and item types (4 and 7, under the locator), the "meshInst",
** "meshFeature" and "meshLOD" graphs, the seam-map semaphore and registry
** with their "meshes" listener, the "cinema-db" listeners of the scene and
** of the feature graph caches, the render-mesh Tableau map, the proxy
** vector type and the unit's object classes with the mesh package's
** Tableau source.  Every step is undone when a later one fails, and the
** start count goes back down.
*/
#include <string.h>

#include <brevik/attrib.h>
#include <brevik/ckpt.h>
#include <brevik/cache.h>
#include <brevik/exotype.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/port.h>
#include <brevik/texthint.h>

#include "imesh/imeshint.h"
#include "talmor/eval.h"
#include "talmor/iloc.h"
#include "talmor/ikxitem.h"
#include "talmor/item.h"
#include "talmor/mbin.h"
#include "talmor/pvmath.h"
#include "talmor/svec.h"
#include "tblx/tblxint.h"

namespace {

uint32_t gStarts;

/* A failed first start leaves the count at 0, so the next call starts again. */
void FailedStart(void) {
  gStarts = 0;
  memset(&gIMesh, 0, sizeof gIMesh);
}

/* ---- The per-Tableau listener -------------------------------------------------------------- */

/*
** RenderMeshListener: the Tableau it serves, as the key of its four
** callbacks: on the Tableau's own port and on the global ports "meshes",
** "mbinPort" and "cinema-db" (imeshupd.cpp).  Made with the Tableau's
** render-mesh map entry, destroyed with it (before the Tableau's port).
*/
struct RenderMeshListener {
  Tableau *tableau;
  uint8_t attached[4];
};

const char *const kGlobalPorts[3] = {"meshes", "mbinPort", "cinema-db"};
const PortListenFunc kGlobalCallbacks[3] = {RenderMeshMeshEvent, RenderMeshBinEvent,
                                            RenderMeshSceneEvent};

void RenderMeshListenerDestroy(void *data);

void *RenderMeshListenerCreate(Tableau *tableau) {
  RenderMeshListener *l = (RenderMeshListener *)StdAlloc(sizeof *l);
  l->tableau = tableau;
  if (CKPT_BEGIN()) {
    RenderMeshListenerDestroy(l); /* what was attached goes again */
    CkptPropagate();
    return NULL;
  }
  l->attached[0] = PortAttach(TableauEventPort(tableau), l, RenderMeshTableauEvent) != 0;
  for (int k = 0; k < 3; k++)
    l->attached[k + 1] = GlobalPortAttach(kGlobalPorts[k], l, kGlobalCallbacks[k]) != 0;
  CkptEnd();
  return l;
}

void RenderMeshListenerDestroy(void *data) {
  RenderMeshListener *l = (RenderMeshListener *)data;
  if (l->attached[0])
    PortDetach(TableauEventPort(l->tableau), l);
  for (int k = 0; k < 3; k++)
    if (l->attached[k + 1])
      GlobalPortDetach(kGlobalPorts[k], l);
  FreeHeap(l, sizeof *l);
}

/* ---- Packages and types -------------------------------------------------------------------- */

const TextHint kRadUnitHints[] = {{0, "meters"}, {1, "pixels"}, {-1, NULL}};
const TextHint kSidesHints[] = {{0, "&min"}, {8192, "&max"}, {-1, NULL}};
const TextHint kUnitHints[] = {{0, "&min"}, {1, "&max"}, {-1, NULL}};

/* The default of both "mesh" channels: an evaluation stack of the type "meshStack". */
void *NewMeshStack(CineItem *, int32_t) {
  ExoType *type = ExoTypeLookup(0, "evalstack");
  void *value = type ? type->alloc(type) : NULL;
  if (value)
    EvalStackSetType(EvalStackExoExtract(value), "meshStack");
  return value;
}

void Check(int32_t ok, const char *what) {
  if (!ok) {
    IMESH_FAIL("IMeshStartup:", what);
    CkptRecover(KXe_FAILED);
  }
}

/* The mesh package's table: only the new-item callback. */
const CinePackageFuncs kMeshPackageFuncs = {NULL, NULL, NULL, NULL, IMesh_NewMeshItem,
                                            NULL, NULL, NULL, NULL, NULL};

void DefineMeshPackage(void) {
  CinePackageDefine("mesh");
  CinePackageSetLocal("mesh", IMesh_MeshItemMessage, NULL, 0);
  CinePackageSetFuncs("mesh", &kMeshPackageFuncs);
  Check(CinePackageAddChannel(
            "mesh", CINE_CHANNEL("curves", 0, "boolean"), CINE_DEFINT(0),
            CINE_CHANNEL("radUnit", 0, "integer"), CINE_DEFINT(0), CINE_INTHINTS(kRadUnitHints, 0),
            CINE_CHANNEL("radius", 0, "distance"), CINE_DEFAULT(0.05),
            CINE_CHANNEL("radGrad", 0, "percent"), CINE_VALUETYPE(0, "percent"), CINE_DEFAULT(1.0),
            CINE_CHANNEL("rotGrad", 0, "percent"), CINE_VALUETYPE(0, "percent"), CINE_DEFAULT(0.0),
            CINE_CHANNEL("polygons", 0, "boolean"), CINE_DEFINT(0),
            CINE_CHANNEL("sides", 0, "integer"), CINE_DEFINT(8), CINE_INTHINTS(kSidesHints, 0),
            CINE_CHANNEL("start", 0, "percent"), CINE_DEFAULT(0.0), CINE_USERHINTS(kUnitHints, 0),
            CINE_CHANNEL("end", 0, "percent"), CINE_DEFAULT(1.0), CINE_USERHINTS(kUnitHints, 0),
            CINE_CHANNEL("mesh", 0, "evalstack"), CINE_VALUETYPE(0, "mesh"),
            CINE_FUNCS(NewMeshStack, IMesh_MeshStackBase), CINE_CHANNEL("crvGroup", 0, "objref"), CINE_VALUETYPE(0, "objref"),
            CINE_INTERNAL, CINE_CHANNEL("pcrEnable", 0, "boolean"), CINE_DEFINT(1), CINE_CHANNEL_END),
        "mesh channels");
  Check(CineDefineType(IMESH_TYPE_MESH, IMESH_TYPE_LOCATOR, "mesh") == IMESH_TYPE_MESH, "mesh type");
  CineTypeAddTag(IMESH_TYPE_MESH, "curveGroup.channel", "crvGroup");
  CineTypeAddTag(IMESH_TYPE_MESH, "isMaskItem", ".");
  CineTypeAddTag(IMESH_TYPE_MESH, "allowNonEvalRead", "1");
}

void DefineInstancePackage(void) {
  CinePackageDefine("meshInst");
  CinePackageSetLocal("meshInst", NULL, IMesh_InstItemMessage, 0);
  Check(CinePackageAddChannel("meshInst", CINE_CHANNEL("allowDeform", 0, "boolean"), CINE_DEFINT(0),
                              CINE_CHANNEL("mesh", 0, "evalstack"), CINE_VALUETYPE(0, "mesh"),
                              CINE_FUNCS(NewMeshStack, IMesh_InstStackBase),
                              CINE_CHANNEL("crvGroup", 0, "objref"), CINE_VALUETYPE(0, "objref"),
                              CINE_INTERNAL, CINE_CHANNEL_END),
        "meshInst channels");
  Check(CineDefineType(IMESH_TYPE_MESHINST, IMESH_TYPE_LOCATOR, "meshInst") == IMESH_TYPE_MESHINST,
        "meshInst type");
  CineTypeAddTag(IMESH_TYPE_MESHINST, "curveGroup.channel", "crvGroup");
  CineTypeAddTag(IMESH_TYPE_MESHINST, "isMaskItem", ".");
  CineTypeAddTag(IMESH_TYPE_MESHINST, "pkg.createCmd", "-");
  CineTypeAddTag(IMESH_TYPE_MESHINST, "allowNonEvalRead", "1");
}

/* The render code reads the mesh channels by index: they follow the locator's 29. */
void CheckChannelLayout(void) {
  CinePackage *locator = CinePackageFind("locator"), *mesh = CinePackageFind("mesh");
  if (locator && mesh) { /* the packages make their channel lists on first use */
    Package_ChanLookup(locator, "dissolve");
    Package_ChanLookup(mesh, "mesh");
  }
  Check(locator && mesh &&
            XFRM_CORE_CHANNELS + CineItemPackageChannelCount(locator) == IMESH_CHAN_CURVES &&
            CineItemPackageChannelCount(mesh) == IMESH_CHAN_PCRENABLE + 1 - IMESH_CHAN_CURVES,
        "mesh channel layout");
}

void DestroyMapArm(void) {
  TableauMapDestroy(gIMesh.map);
  gIMesh.map = NULL;
}
void DetachListenerArm(void) { IMesh_DetachSceneListener(); }
void MorphStopArm(void) { IMesh_MorphStop(); }
void ReleaseTypeArm(void) {
  XObjectRelease(gIMesh.proxyType);
  gIMesh.proxyType = NULL;
}

}  // namespace

/* IMesh_Lookup: see imeshint.h. */
const GUID *IMesh_Lookup(const char *text) {
  const GUID *g = GUIDLookup(text);
  if (!g)
    CkptRecover(KXe_FAILED);
  return g;
}

/* IMeshStartup: see imesh.h. */
int32_t IMeshStartup(void) {
  if (++gStarts != 1)
    return 1;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm0(0, FailedStart);
  CkptStartUnit(CinemaStartup, CinemaShutdown);
  CkptStartUnit(MeshStartup, MeshShutdown);
  CkptStartUnit(PVMathStartup, PVMathShutdown);
  CkptStartUnit(TableauStartup, TableauShutdown);
  CkptStartUnit(ILocatorStartup, ILocatorShutdown);
  TxConRegister(); /* the Tableau's objects and containers, once per life of the object model */
  GUIDSetAlias("surface", "75006BDB-93F7-4a41-8B8C-E710D80D3F1A");
  GUIDSetAlias("surfaceItem", "65EC0E0E-FFD7-48a3-9E20-62EA82EF4728");
  GUIDSetAlias("surfaceBin", "48B534C1-7B7C-4147-ADBC-154850898E7F");
  gIMesh.surfaceIID = IMesh_Lookup(TABLEAUSURFACE_IID_TEXT);
  gIMesh.instanceIID = IMesh_Lookup(TABLEAUINSTANCE_IID_TEXT);
  gIMesh.proxyIID = IMesh_Lookup(TABLEAUPROXY_IID_TEXT);
  gIMesh.shaderIID = IMesh_Lookup(TABLEAUSHADER_IID_TEXT);
  gIMesh.sliceIID = IMesh_Lookup(LSHADERSLICE_IID_TEXT);
  gIMesh.soupIID = IMesh_Lookup(TRIANGLESOUP_IID_TEXT);
  gIMesh.vtypeIID = IMesh_Lookup("791B288F-DD69-11D7-857A-000A9593D716");
  gIMesh.vertexIID = IMesh_Lookup(TVERTEX_IID_TEXT);
  gIMesh.viewIID = IMesh_Lookup(SURFACE_IID_TEXT);
  gIMesh.viewBinIID = IMesh_Lookup(SURFACEBIN_IID_TEXT);
  gIMesh.viewItemIID = IMesh_Lookup(SURFACEITEM_IID_TEXT);
  gIMesh.filterIID = IMesh_Lookup(MESHFILTER_IID_TEXT);
  gIMesh.tagsIID = IMesh_Lookup(IKXTAGS_IID_TEXT);
  gIMesh.chanReadIID = IMesh_Lookup(CINE_CHANREAD_IID_TEXT);
  gIMesh.evaluationIID = IMesh_Lookup(CINE_EVALUATION_IID_TEXT);
  gIMesh.attributesIID = IMesh_Lookup(ATTRIBUTES_IID_TEXT);

  DefineMeshPackage();
  DefineInstancePackage();
  CheckChannelLayout();
  CinemaGraphDefault("meshInst", CINE_GRAPH_ITEMS | CINE_GRAPH_NOCOPY);
  CinemaGraphDefault("meshFeature", CINE_GRAPH_ITEMS | CINE_GRAPH_NOCOPY);
  CinemaGraphDefault("meshLOD", CINE_GRAPH_ITEMS | CINE_GRAPH_NOCOPY);

  IMesh_StartSeams();
  CkptArm0(0, IMesh_StopSeams);
  IMesh_AttachSceneListener();
  CkptArm0(0, DetachListenerArm);
  IMesh_StartFeatureGraphs();
  CkptArm0(0, IMesh_StopFeatureGraphs);
  gIMesh.map = TableauMapCreate(RenderMeshListenerCreate, RenderMeshListenerDestroy, NULL);
  CkptArm0(0, DestroyMapArm);
  gIMesh.proxyType = VTypeAllocate("sample");
  if (!gIMesh.proxyType)
    CkptRecover(KXe_FAILED);
  CkptArm0(0, ReleaseTypeArm);
  for (const char *packet : {"displace", "sample.bump", "fur"})
    VTypeAddPacket(gIMesh.proxyType, packet, 1);
  IMesh_DefineTriangleSoup();
  IMesh_DefineProxyObjects();
  IMesh_DefineFurTags();
  IMesh_DefineSurfaceObjects();
  IMesh_DefineSurfaceViews();
  IMesh_DefineInstanceObjects();
  IMesh_DefineShaderObjects();
  IMesh_AttachSurfaceItems();
  IMesh_DefineCurveGroupObject();
  IMesh_DefineCurveModifiers();
  IMesh_MorphStart();
  CkptArm0(0, MorphStopArm);
  IMesh_RegisterFileClient();
  IMesh_StartSmoothing();
  CkptArm0(0, IMesh_StopSmoothing);
  CkptArm0(0, IMesh_StopItemSlots); /* frees what a failed start made */
  IMesh_StartItemSlots();
  IMesh_AttachEmptyListeners();
  CkptArm0(0, IMesh_DetachEmptyListeners);
  CkptEnd();
  return 1;
}

/* IMeshShutdown: see imesh.h. */
void IMeshShutdown(void) {
  if (gStarts == 0 || --gStarts > 0)
    return;
  IMesh_DetachEmptyListeners();
  IMesh_StopItemSlots();
  IMesh_StopSmoothing();
  IMesh_MorphStop();
  XObjectRelease(gIMesh.proxyType);
  gIMesh.proxyType = NULL;
  IMesh_StopFeatureGraphs();
  IMesh_DetachSceneListener();
  TableauMapDestroy(gIMesh.map);
  gIMesh.map = NULL;
  IMesh_StopSeams();
  ILocatorShutdown();
  TableauShutdown();
  CinemaShutdown();
  PVMathShutdown();
  MeshShutdown();
}

/* RenderMeshListenerTableau (listener): the Tableau the listener serves. */
Tableau *RenderMeshListenerTableau(void *listener) {
  return listener ? ((RenderMeshListener *)listener)->tableau : NULL;
}
