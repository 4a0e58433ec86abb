/*
** Procedural modelling: the item types of mesh operations, tool
** operations and selection operations with their packages and channels,
** the "tool" and "selops" graphs, the interface aliases, the event port
** "pmodelglobal", and the queries on operation items: their tool tasks,
** the tool graph, whether an operation needs the world transform and the
** meshes a procedural item changes.
**
** Graph walks keep the items they reached and go on only from items
** reached for the first time, so a cycle ends and a diamond is walked once.
**
** Operation objects (interface "meshoperation2") are copied for one mesh
** item through their Clone method (slot 9).
**
** A mesh operation runs on a mesh as a "pmodel.filter" of the mesh's
** stack.  When the stack is built again, the filter the item put there
** before is offered back: an operation that Compares as the same keeps it
** with its cached mesh, a compatible one takes it over (Convert) and
** evaluates again on the cached result (ReEvaluate), any other gets a new
** filter.  The filter's record holds the item, the operation, a copy of
** the selection stack, the transform and how the filter came to be.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/hygraph.h>
#include <brevik/log.h>
#include <brevik/port.h>
#include <brevik/token.h>
#include <brevik/xcom.h>
#include <brevik/cache.h>

#include "talmor/dfrm.h"
#include "talmor/ikxmesh.h"
#include "talmor/item.h"
#include "talmor/mesh.h"
#include "proc/procint.h"
#include "talmor/proc.h"
#include <brevik/texthint.h>

namespace {

const uint32_t kActor = 0x41435452u; /* ACTR */
const char kPort[] = "pmodelglobal";

struct Unit {
  uint32_t starts;
  Port *port;
  Xtra *kinds; /* per item: its supported selection kinds */
  uint32_t vectorStarts;
};
Unit gUnit;
int32_t gSource; /* the port's own source key */

const TextHint kBlendHints[] = {{0, "override"}, {1, "add"}, {2, "subtract"}, {3, "multiply"},
                                {0, "=selop_blendMode_arg"}, {-1, NULL}};

void DefinePackages(void) {
  if (CinePackageDefineOnce("meshoperation") &&
      !CinePackageAddChannel("meshoperation", CINE_CHANNEL("enable", 0, "boolean"), CINE_DEFINT(1),
                             CINE_CHANNEL("meshOpObj", 0, "objref"), CINE_VALUETYPE(0, NULL),
                             CINE_INTERNAL,
                             CINE_CHANNEL("selectionType", 0, "integer"),
                             CINE_DEFINT((int32_t)PMODEL_KIND_POLY), CINE_INTERNAL,
                             CINE_CHANNEL("useWorldXfrm", 0, "boolean"), CINE_DEFINT(1),
                             CINE_CHANNEL_END))
    CkptRecover(KXe_FAILED);
  if (CineDefineType(PMODEL_TYPE_MESHOP, 0, "meshoperation") <= 0)
    CkptRecover(KXe_FAILED);
  CinePackageDefineOnce("tooloperation");
  if (CineDefineType(PMODEL_TYPE_TOOLOP, PMODEL_TYPE_MESHOP, "tooloperation") <= 0)
    CkptRecover(KXe_FAILED);
  if (CinePackageDefineOnce("selectionoperation") &&
      !CinePackageAddChannel("selectionoperation", CINE_CHANNEL("enable", 0, "boolean"),
                             CINE_DEFINT(1), CINE_CHANNEL("selopobj", 0, "objref"), CINE_VALUETYPE(0, NULL),
                             CINE_INTERNAL,
                             CINE_CHANNEL("invert", 0, "boolean"), CINE_DEFINT(0),
                             CINE_CHANNEL("blendmode", 0, "integer"), CINE_DEFAULT(0.0),
                             CINE_INTHINTS(kBlendHints, 0), CINE_CHANNEL_END))
    CkptRecover(KXe_FAILED);
  if (CineDefineType(PMODEL_TYPE_SELOP, 0, "selectionoperation") <= 0)
    CkptRecover(KXe_FAILED);
}

/* A global port lives until the ports stop: the unit lets go of it. */
void DestroyPort(void) { gUnit.port = NULL; }

void FreeKinds(void) {
  if (gUnit.kinds)
    XtraFree(gUnit.kinds);
  gUnit.kinds = NULL;
}

void FailedStart(void) { gUnit.starts = 0; }
void FailedVectorStart(void) { gUnit.vectorStarts = 0; }

void Send(void *data, uint32_t event) {
  if (data && gUnit.port)
    PortNotify(gUnit.port, &gSource, event, (uint64_t)(uintptr_t)data);
}

HyGraph *SceneGraph(CineItem *item, const char *name) {
  Cinema *scene = item ? CineItemContext(item) : NULL;
  CinemaGraph *g = scene ? CinemaGraphLookup(scene, name) : NULL;
  return g ? CinemaGraphHyGraph(g) : NULL;
}

int32_t Has(const Ord *o, const void *p) {
  for (uint32_t i = 0; i < o->count; i++)
    if (o->elements[i] == p)
      return 1;
  return 0;
}

void OrdFreeArm(void *o) { OrdFree((Ord *)o); }

/*
** Depth first from the item in the direction (non-zero forward), every
** item reached once: those of the filter type (0: any) go into out unless
** there already.
*/
void Walk(HyGraph *g, CineItem *from, int32_t forward, int32_t type, Ord *out, Ord *seen) {
  int32_t n = forward ? HyGraphFwdCount(g, from) : HyGraphRevCount(g, from);
  for (int32_t i = 0; i < n; i++) {
    CineItem *next =
        (CineItem *)(forward ? HyGraphFwdByIndex(g, from, i) : HyGraphRevByIndex(g, from, i));
    if (!next || Has(seen, next))
      continue;
    OrdAppend(seen, next);
    if ((!type || CineItemTestType(next, type)) && !Has(out, next))
      OrdAppend(out, next);
    Walk(g, next, forward, type, out, seen);
  }
}

int32_t Collect(CineItem *item, const char *graph, Ord *out, int32_t forward, int32_t type) {
  HyGraph *g = SceneGraph(item, graph);
  if (!item || !out || !g)
    return 0;
  Ord seen;
  OrdInit(&seen);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm1(1, OrdFreeArm, &seen);
  Walk(g, item, forward, type, out, &seen); /* a cycle back to the item reaches it too */
  CkptEnd();
  return (int32_t)out->count;
}

int32_t NeedsTransform(CineItem *item, Ord *visited) {
  if (!item || !CineItemTestType(item, PMODEL_TYPE_MESHOP))
    return 0;
  if (CineItemTestType(item, PMODEL_TYPE_TOOLOP) && PModelToolIsActor(item)) {
    Ord tools;
    OrdInit(&tools);
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return 0;
    }
    CkptArm1(1, OrdFreeArm, &tools);
    PModelToolGraphCollectItems(item, &tools, 0);
    int32_t any = 0;
    for (uint32_t i = 0; !any && i < tools.count; i++) {
      CineItem *t = (CineItem *)tools.elements[i];
      if (Has(visited, t))
        continue;
      OrdAppend(visited, t);
      any = NeedsTransform(t, visited);
    }
    CkptEnd();
    if (any)
      return 1;
  }
  return CineTypeGetTag(CineItemType(item), "pmodel.noXfrm", 1) ? 0 : 1;
}

typedef KxResult (*CloneFn)(XObject self, XObject item, XObject *out);

void ReleaseArm(void *object) {
  if (object)
    XObjectRelease((XObject)object);
}

/* The operation's copy for the item as "meshoperation2", or the operation with one more
** reference when it makes none; raises what the query raises. */
XObject Clone(XObject operation, CineItem *item) {
  static GUID iid;
  static const GUID *known = GUIDDecode(&iid, IKXMESHOPERATION2_IID_TEXT);
  XObject copy = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  XObject self = CineItemToExport(item);
  CkptArm1(1, ReleaseArm, self);
  XObject made = NULL;
  if (XCOM_METHOD(operation, 9, CloneFn)(operation, self, &made) >= 0 && made) {
    CkptArm1(1, ReleaseArm, made);
    copy = known ? XObjectQuery(made, known) : NULL;
  } else {
    copy = XObjectAddRef(operation);
  }
  CkptEnd();
  return copy;
}

/* ---- "pmodel.filter" --------------------------------------------------------------------- */

const char kFilterType[] = "pmodel.filter";
const GUID kEvalFilterIID = {0xD1A07939, 0xDB83, 0x4869, {0x94, 0x27, 0xA7, 0x8D, 0x13, 0x4D, 0xA5, 0x75}};
const GUID kMeshFilterIID = {0x9AA6236A, 0xCF0F, 0x4E72, {0xB8, 0xF3, 0x20, 0xBB, 0xC5, 0x53, 0x2B, 0x61}};
const GUID kMatchIID = {0x590F4482, 0x3EDE, 0x47DB, {0xA2, 0x60, 0x65, 0x1B, 0x68, 0x7D, 0x2B, 0x1E}};
const GUID kTrackerIID = {0x8FAD284F, 0xC289, 0x40AB, {0x97, 0xD2, 0x63, 0x93, 0x23, 0x85, 0xBA, 0xB6}};
const uint32_t kSelected = 0x1000;

enum { kNew = 0, kUpdated = 1, kKept = 2 };

struct FilterRecord {
  CineItem *item;
  Matrix4 transform;
  XObject operation;
  PModelSelStack *selection;
  uint32_t state;
  uint32_t needsTransform;
};

const GUID *Operation2(void) {
  static GUID iid;
  static const GUID *known = GUIDDecode(&iid, IKXMESHOPERATION2_IID_TEXT);
  return known;
}

void FreeRecord(FilterRecord *r) {
  if (r->operation)
    XObjectRelease(r->operation);
  PModelSelStackDestroy(r->selection);
  FreeHeap(r, sizeof *r);
}
void FreeRecordArm(void *r) { FreeRecord((FilterRecord *)r); }

/* The record goes with the object's last reference. */
void FilterRef(void *data, int32_t first) {
  if (!first && data)
    FreeRecord((FilterRecord *)data);
}

/* The record behind any interface of a "pmodel.filter" object, else null. */
FilterRecord *RecordOf(XObject object) {
  const char *type = object ? XObjectType(object) : NULL;
  return type && strcmp(type, kFilterType) == 0 ? (FilterRecord *)XObjectCastTrans(object) : NULL;
}

const char *FilterKind(XObject) { return "meshStack"; }
int32_t FilterCompare(XObject, XObject) { return 0; }
KxResult FilterIdent(XObject self, const char **out) {
  FilterRecord *r = RecordOf(self);
  const char *ident = r && r->item ? CineItemIdentString(r->item) : NULL;
  if (!ident)
    return KXe_FAILED;
  if (out)
    *out = ident;
  return 0;
}
uint32_t FilterType(XObject) { return MESHFILT_MODIFIER | MESHFILT_RAW | MESHFILT_PROCEDURAL; }

typedef KxResult (*TrackerChangeFn)(XObject self, uint32_t bits);
typedef KxResult (*TrackerFilterFn)(XObject self, uint32_t *out);

/* The change mask a tracker gets and the mesh announces after an evaluation. */
uint32_t Report(FilterRecord *r, Mesh *mesh, XObject trackerArg) {
  uint32_t mask = r->state == kUpdated ? 0xE20u : 0x3u;
  XObject tracker = trackerArg ? XObjectQuery(trackerArg, &kTrackerIID) : NULL;
  if (!tracker)
    return mask;
  CkptArm1(1, ReleaseArm, tracker);
  uint32_t flags = 127;
  if (XCOM_METHOD(tracker, 15, TrackerFilterFn)(tracker, &flags) < 0)
    flags = 127;
  if (r->state == kNew || (flags & 0xCu))
    mask = MeshTrackerCollectMeshEdits(mesh, tracker);
  XCOM_METHOD(tracker, 11, TrackerChangeFn)(tracker, MeshSDKChangeMaskFromInternal(mask));
  return mask;
}

void TestsOnWorkersArm(void) { PModelSelTestsInline(-1); }

/*
** The mesh filter's evaluate: the selection marks its elements with 0x1000
** (not after an update, whose operation works on what it made before),
** the operation runs on a writable object over the mesh between the edit
** events, and the change is reported.  A failing method fails the level
** with its code.  The selection's element tests run on this thread: it
** holds the mesh meta-data lock, which they may take.
*/
KxResult FilterEvaluate(XObject self, void *meshArg, XObject tracker) {
  FilterRecord *r = RecordOf(self);
  Mesh *mesh = (Mesh *)meshArg;
  if (!r || !r->operation || !mesh)
    return KXe_FAILED;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  uint32_t kind = PMODEL_KIND_VERX;
  if (r->selection) {
    kind = PModelSelStackRawType(r->selection);
    if (r->state != kUpdated) {
      PModelSelTestsInline(1);
      CkptArm0(1, TestsOnWorkersArm);
      PModelSelStackEvaluateMesh(r->selection, NULL, mesh, &r->transform, kSelected, &kind, 1, 1);
    }
  }
  XObject object = MeshToExportNEW(mesh, 1);
  if (!object)
    CkptRecover(KXe_FAILED);
  CkptArm1(1, ReleaseArm, object);
  MeshSetProcedural(mesh);
  uint32_t delta = MeshInstDelta(mesh);
  PModelSendMeshEditPreEvent(r->item);
  XObject op = r->operation;
  KxResult result;
  if (r->state == kUpdated) {
    result = XCOM_METHOD(op, 6, PModelOpReEvaluateFunc)(op, object, kind);
  } else {
    if (r->needsTransform) {
      KxResult t = XCOM_METHOD(op, 7, PModelOpSetTransformFunc)(op, &r->transform);
      if (t < 0 && t != KXe_NOTIMPL)
        CkptRecover(t);
    }
    result = XCOM_METHOD(op, 3, PModelOpEvaluateFunc)(op, object, kind, kSelected);
  }
  if (result < 0)
    CkptRecover(result);
  PModelSendMeshEditPostEvent(r->item);
  uint32_t mask = Report(r, mesh, tracker);
  if (MeshBatchMask(mesh) == 0 && MeshInstDelta(mesh) == delta)
    MeshChangeEvent(mesh, mask);
  CkptEnd();
  return 0;
}

KxResult FilterGenerate(XObject, void *) { return KXe_NOTIMPL; }
KxResult MatchNotImplemented(XObject) { return KXe_NOTIMPL; }

/* This filter's operation pairs its result with the other filter's. */
KxResult FilterMatch(XObject self, XObject other, XObject blend) {
  FilterRecord *a = RecordOf(self), *b = RecordOf(other);
  if (!a || !b || !a->operation || !b->operation)
    return KXe_NOTIMPL;
  return XCOM_METHOD(a->operation, 8, PModelOpMatchFunc)(a->operation, b->operation, blend);
}

XCOMMethod gFilterStack[7] = {NULL, NULL, NULL, (XCOMMethod)FilterKind, (XCOMMethod)FilterCompare,
                              XCOM_NOTIMPL(EvalFilterUpdateFunc), (XCOMMethod)FilterIdent};
XCOMMethod gFilterMesh[6] = {NULL, NULL, NULL, (XCOMMethod)FilterType, (XCOMMethod)FilterEvaluate,
                             (XCOMMethod)FilterGenerate};
XCOMMethod gFilterMatch[5] = {NULL, NULL, NULL, (XCOMMethod)MatchNotImplemented,
                              (XCOMMethod)FilterMatch};

void DefineFilter(void) {
  if (XCOMObjectDefined(kFilterType))
    return;
  XCOMDefineObject(kFilterType, FilterRef);
  XCOMAddInterface(kFilterType, &kEvalFilterIID, gFilterStack);
  XCOMAddInterface(kFilterType, &kMeshFilterIID, gFilterMesh);
  XCOMAddInterface(kFilterType, &kMatchIID, gFilterMatch);
}

/* The record of the node's filter when it is one of ours. */
FilterRecord *NodeRecord(EvalFilterNode *node) {
  return node ? RecordOf(EvalStackFilterGetFilter(node)) : NULL;
}

/* A new filter object owning its new record (freed when the object cannot be made). */
XObject NewFilter(CineItem *item, XObject operation, PModelSelStack *selection,
                  const Matrix4 *transform) {
  FilterRecord *r = (FilterRecord *)StdAlloc(sizeof *r);
  XObject volatile filter = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(0, FreeRecordArm, r);
  r->item = item;
  r->needsTransform = (uint32_t)PModelMeshOpNeedsTransform(item);
  r->transform = *transform;
  r->operation = XObjectAddRef(operation);
  r->selection = PModelSelStackCopy(selection);
  r->state = kNew;
  filter = XObjectAllocate(kFilterType, r, NULL);
  CkptEnd();
  return filter;
}

uint32_t AddFilter(CineItem *item, MeshStack *stack, XObject operation, PModelSelStack *selection,
                   const Matrix4 *transform, EvalFilterNode **node) {
  uint32_t result = kNew;
  FilterRecord *old = *node && EvalStackOldFilterOK(stack, *node) ? NodeRecord(*node) : NULL;
  if (old && old->operation) {
    result = (uint32_t)XCOM_METHOD(operation, 4, PModelOpCompareFunc)(operation, old->operation);
    if (result == kUpdated &&
        XCOM_METHOD(operation, 5, PModelOpConvertFunc)(operation, old->operation) < 0)
      result = kNew;
    if (result != kUpdated && result != kKept)
      result = kNew;
  }
  if (result == kKept) {
    old->state = kKept;
    EvalStackAddOldFilter(stack, *node, 0);
  } else if (result == kUpdated) {
    XObject taken = XObjectMorph(operation, Operation2());
    XObjectRelease(old->operation);
    old->operation = taken;
    old->transform = *transform;
    old->state = kUpdated;
    EvalStackAddOldFilter(stack, *node, 1);
  } else {
    MeshStackAddFilter2(stack, NewFilter(item, operation, selection, transform));
    *node = EvalStackFirstFilter(stack);
  }
  return result;
}

}  // namespace

Xtra *PModelItemSlot(void) { return gUnit.kinds; }

extern "C" {

int32_t PModelStartup(void) {
  if (++gUnit.starts != 1)
    return 1;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm0(0, FailedStart);
  CkptStartUnit(LogStartup, LogShutdown);
  CkptStartUnit(CinemaStartup, CinemaShutdown);
  CkptStartUnit(PortsStartup, PortsShutdown);
  CkptStartUnit(MeshStartup, MeshShutdown);
  LogRegisterSubSystem("pmodel");
  DefinePackages();
  if (!GUIDSetAlias("selectionoperation2", PMODEL_SELOP2_IID_TEXT))
    CkptRecover(KXe_FAILED);
  GUIDSetClass(NULL, PMODEL_SELOP2_IID_TEXT);
  GUIDSetClass(PMODEL_SELOP1_IID_TEXT, PMODEL_SELOP2_IID_TEXT);
  if (!GUIDSetAlias("selectionstate", PMODEL_SELSTATE_IID_TEXT))
    CkptRecover(KXe_FAILED);
  GUIDSetClass(NULL, PMODEL_SELSTATE_IID_TEXT);
  if (!GUIDSetAlias("meshelementgroup", PMODEL_ELEMENTGROUP_IID_TEXT))
    CkptRecover(KXe_FAILED);
  CinemaGraphDefault("tool", CINE_GRAPH_ITEMS);
  CinemaGraphDefault("selops", CINE_GRAPH_ITEMS);
  PModelSelAddTranslator();
  gUnit.port = GlobalPortAcquire(kPort, NULL, &gSource, NULL);
  if (!gUnit.port)
    CkptRecover(KXe_FAILED);
  CkptArm0(0, DestroyPort);
  DefineFilter();
  gUnit.kinds = CineItemAllocXtra(NULL, 4);
  CkptArm0(0, FreeKinds);
  PModelSelDefineObjects();
  PModelBlendDefine();
  CkptEnd();
  return 1;
}

void PModelShutdown(void) {
  if (!gUnit.starts || --gUnit.starts)
    return;
  PModelSelKindsStop();
  FreeKinds();
  DestroyPort();
  MeshShutdown();
  PortsShutdown();
  CinemaShutdown();
  LogShutdown();
}

void PModelSendInvalidateEvent(void *data) { Send(data, 1); }
void PModelSendMeshEditPreEvent(void *data) { Send(data, 2); }
void PModelSendMeshEditPostEvent(void *data) { Send(data, 3); }
void PModelSendSelectionEvent(void *data) { Send(data, 4); }

int32_t PModelIsProceduralItemType(int32_t type) {
  return type > 0 && (CineTypeTest(type, PMODEL_TYPE_MESHOP) || CineTypeTest(type, PMODEL_TYPE_SELOP));
}

uint32_t PModelToolTypeTask(int32_t type) {
  const char *tag = type < 0 ? NULL : CineTypeGetTag(type, "tool.task", 1);
  return tag ? StringID4(tag) : 0;
}

uint32_t PModelToolTask(CineItem *item) { return item ? PModelToolTypeTask(CineItemType(item)) : 0; }
int32_t PModelToolTypeIsActor(int32_t type) { return PModelToolTypeTask(type) == kActor; }
int32_t PModelToolIsActor(CineItem *item) { return PModelToolTask(item) == kActor; }

HyGraph *PModelToolGraph(Cinema *scene) {
  CinemaGraph *g = scene ? CinemaGraphLookup(scene, "tool") : NULL;
  return g ? CinemaGraphHyGraph(g) : NULL;
}

int32_t PModelToolGraphCollectAll(CineItem *item, Ord *items, int32_t direction) {
  return Collect(item, "tool", items, direction, 0);
}

int32_t PModelToolGraphCollectItems(CineItem *item, Ord *items, int32_t direction) {
  return Collect(item, "tool", items, direction, PMODEL_TYPE_TOOLOP);
}

HyGraph *PModelSelOpGraph(Cinema *scene) {
  CinemaGraph *g = scene ? CinemaGraphLookup(scene, "selops") : NULL;
  return g ? CinemaGraphHyGraph(g) : NULL;
}

int32_t PModelSelOpGraphCollectItems(CineItem *item, Ord *items, int32_t direction) {
  return Collect(item, "selops", items, direction, PMODEL_TYPE_SELOP);
}

int32_t PModelSelOpMeshOpItems(CineItem *item, Ord *items) {
  if (!item || !CineItemTestType(item, PMODEL_TYPE_SELOP))
    return 0;
  return Collect(item, "selops", items, 1, PMODEL_TYPE_MESHOP);
}

int32_t PModelMeshOpNeedsTransform(CineItem *item) {
  Ord visited;
  OrdInit(&visited);
  volatile int32_t needs = 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm1(1, OrdFreeArm, &visited);
  OrdAppend(&visited, item);
  needs = NeedsTransform(item, &visited);
  CkptEnd();
  return needs;
}

int32_t PModelCollectMeshes(CineItem *item, Ord *meshes) {
  if (!item || !meshes || !PModelIsProceduralItemType(CineItemType(item)))
    return 0;
  Ord ops, found;
  OrdInit(&ops), OrdInit(&found);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm1(1, OrdFreeArm, &ops);
  CkptArm1(1, OrdFreeArm, &found);
  if (CineItemTestType(item, PMODEL_TYPE_SELOP))
    PModelSelOpMeshOpItems(item, &ops);
  else if (CineItemTestType(item, PMODEL_TYPE_TOOLOP) && !PModelToolIsActor(item))
    PModelToolGraphCollectItems(item, &ops, 1);
  else
    OrdAppend(&ops, item);
  for (uint32_t i = 0; i < ops.count; i++) {
    found.count = 0;
    DeformerItemGetMeshes((CineItem *)ops.elements[i], &found);
    for (uint32_t k = 0; k < found.count; k++)
      if (!Has(meshes, found.elements[k]))
        OrdAppend(meshes, found.elements[k]);
  }
  CkptEnd();
  return (int32_t)meshes->count;
}

XObject PModelMeshOpClone(XObject operation, CineItem *item) {
  if (!operation)
    return NULL;
  XObject volatile copy = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  copy = Clone(operation, item);
  CkptEnd();
  return copy;
}

int32_t PModelMeshOpSwapClone(XObject *operation, CineItem *item) {
  if (!operation || !*operation || !item)
    return 0;
  XObject copy = PModelMeshOpClone(*operation, item);
  if (!copy)
    return 0;
  XObjectRelease(*operation);
  *operation = copy;
  return 1;
}

uint32_t PModelMeshStackAddFilter(CineItem *item, MeshStack *stack, XObject operation,
                                  PModelSelStack *selection, const Matrix4 *transform,
                                  EvalFilterNode **node) {
  if (!stack || !operation || !selection || !node || !transform)
    return 0xFFFFFFFFu;
  volatile uint32_t result = 0xFFFFFFFFu;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0xFFFFFFFFu;
  }
  result = AddFilter(item, stack, operation, selection, transform, node);
  CkptEnd();
  return result;
}

int32_t VectorToolsStartup(void) {
  if (++gUnit.vectorStarts != 1)
    return 1;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm0(0, FailedVectorStart);
  CkptStartUnit(CinemaStartup, CinemaShutdown);
  const char *aliases[][2] = {{"vectorcanvas", "7A7915F0-E496-40D3-BD22-733D73885652"},
                              {"vectorshape", "2B56643A-9697-42F4-99F9-04F96038D45E"},
                              {"vectorpath", "13C5B133-4AE3-4934-B748-E2B1D3904874"},
                              {"vectorlistener", "90310E7B-85DB-4E5D-839B-25562FF50713"}};
  for (auto &a : aliases)
    if (!GUIDSetAlias(a[0], a[1]))
      CkptRecover(KXe_FAILED);
  CkptEnd();
  return 1;
}

void VectorToolsShutdown(void) {
  if (!gUnit.vectorStarts || --gUnit.vectorStarts)
    return;
  CinemaShutdown();
}

}  // extern "C"
