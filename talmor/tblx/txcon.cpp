/*
** The texture context: the per-render owner of one Tableau per time sample
** with its evaluations and shader cache, its listeners, the "tableau.ctxt"
** sink and the render-item operations of a scene.
*/
#include <math.h>
#include <string.h>

#include <brevik/cache.h>
#include <brevik/heap.h>

#include "talmor/mbin.h"
#include "talmor/rndjob.h"
#include "talmor/shade.h"
#include "talmor/txtr.h"
#include "tblx/tblxint.h"

static TxCon *gMaster;

static void ReleaseArm(void *o) { XObjectRelease((XObject)o); }

TxCon *Tblx_TxConOf(XObject object) {
  const char *type = XObjectType(object);
  if (!type || strcmp(type, "tableau.ctxt") != 0)
    return NULL;
  return (TxCon *)XObjectCastTrans(object);
}

/* Tblx_ItemOf: see tblxint.h. */
CineItem *Tblx_ItemOf(XObject object) {
  const char *type = object ? XObjectType(object) : NULL;
  if (!type || strcmp(type, "item") != 0)
    return NULL;
  return (CineItem *)XObjectCastTrans(object);
}

/* ---- Creation and destruction ------------------------------------------------------------- */

static void FreeContextArm(void *p) { FreeHeap(p, sizeof(TxCon)); }
static void RemoveGroupArm(void *g) { XConRemoveGroup((XConGroup *)g, 1); }
static void ReleaseNodalArm(void *n) { NodalEvaluatorDestroy((NodalEvaluator *)n); }

TxCon *TxConCreateSpecial(CineItem *render, CineAction *action, int32_t mode) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  Tblx_RegisterRenderSource();
  TxCon *c = (TxCon *)StdAlloc(sizeof(TxCon));
  CkptArm1(0, FreeContextArm, c);
  c->render = render;
  c->action = action;
  c->scene = render ? CineItemContext(render) : NULL;
  c->mode = mode;
  c->restrict_ = -1;
  c->preview.m[0][0] = c->preview.m[1][1] = c->preview.m[2][2] = 1.0;
  c->group = XConAddGroup(gTblx.conT, c);
  CkptArm1(0, RemoveGroupArm, c->group);
  XConAddItem(c->group, c);
  c->object = XObjectAllocate("tableau.ctxt", c, gTblx.sinkIID);
  if (!c->object)
    CkptRecover(KXe_FAILED);
  CkptArm1(0, ReleaseArm, c->object);
  c->nodal = NodalEvaluatorCreate(render);
  CkptArm1(0, ReleaseNodalArm, c->nodal);
  if (gMaster && c->nodal)
    OrdAppend(&gMaster->dependents, c->nodal);
  c->proxy = 1;
  CkptEnd();
  return c;
}

TxCon *TxConCreate(CineItem *render, CineAction *action) { return TxConCreateSpecial(render, action, 0); }

static void SceneListener(void *key, void *clientData, uint32_t event, uint64_t data);

void TxConDestroy(TxCon *c) {
  if (!c)
    return;
  TxConSetMultiples(c, 0, NULL);
  OrdFree(&c->dependents);
  OrdFree(&c->bakeItems);
  OrdFree(&c->envClips);
  OrdFree(&c->relookup);
  NodalEvaluatorDestroy(c->nodal); /* tells "nshadePort" it is gone */
  c->nodal = NULL;
  if (c->eventsEnabled && c->scenePort)
    PortDetach(c->scenePort, c);
  if (gMaster == c)
    gMaster = NULL;
  XConRemoveGroup(c->group, 1);
  XObjectRelease(c->object);
  FreeHeap(c, sizeof *c);
}

/* ---- Time samples and the frame --------------------------------------------------------------- */

static void FreeSamples(TxCon *c) {
  if (c->samples)
    FreeHeap(c->samples, sizeof(TxConSample) * (size_t)c->sampleCount);
  c->samples = NULL;
  c->current = NULL;
  c->sampleCount = 0;
}

static void PurgeArm(void *c) { TxConPurge((TxCon *)c); }

void TxConSetMultiples(TxCon *c, int32_t count, const double *offsets) {
  TxConPurge(c);
  FreeSamples(c);
  if (count <= 0)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(0, PurgeArm, c);
  c->samples = (TxConSample *)StdAlloc(sizeof(TxConSample) * (size_t)count);
  c->sampleCount = count;
  for (int32_t k = 0; k < count; k++) {
    c->samples[k].startOffset = offsets ? offsets[k] : 0.0;
    c->samples[k].endOffset = offsets ? offsets[k + 1] : 0.0;
  }
  CkptEnd();
}

static void DestroyEvalAt(void *location) {
  CineEval **e = (CineEval **)location;
  if (*e)
    CineEvalDestroy(*e);
  *e = NULL;
}

/* Makes an evaluation at the time into *at, which holds null; a failure
** leaves it null.  The caller arms its own release of *at. */
static void MakeEvalAt(TxCon *c, double time, CineEval **at) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(0, DestroyEvalAt, at);
  *at = CineEvalCreateSpecial(c->scene, c->mode);
  if (!*at)
    CkptRecover(KXe_OUTOFMEMORY);
  CineEvalSetAction(*at, c->action);
  CineEvalSetTime(*at, time);
  CkptEnd();
}

void TxConSetFrame(TxCon *c, double time) {
  TxConPurge(c);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  c->frameTime = time;
  CkptArm1(0, DestroyEvalAt, &c->frame);
  MakeEvalAt(c, time, &c->frame);
  for (int32_t k = 0; k < c->sampleCount; k++) {
    TxConSample *s = &c->samples[k];
    s->startTime = time + s->startOffset;
    s->endTime = time + s->endOffset;
    TxCon_CacheMake(s);
    CkptArm1(0, DestroyEvalAt, &s->start);
    CkptArm1(0, DestroyEvalAt, &s->end);
    MakeEvalAt(c, s->startTime, &s->start);
    MakeEvalAt(c, s->endTime, &s->end);
  }
  TxConNodalEvalSetFrame(c);
  CkptEnd();
}

void TxConUpdateTimes(TxCon *c, double time, const double times[2]) {
  if (c->frame)
    CineEvalSetTime(c->frame, time);
  TxConSample *s = c->current;
  if (s) {
    if (s->start)
      CineEvalSetTime(s->start, times[0]);
    if (s->end)
      CineEvalSetTime(s->end, times[1]);
    if (s->tableau) {
      s->tableau->time = (float)time;
      s->tableau->duration = (float)(times[1] - times[0]);
    }
  }
  TxConNodalEvalSetFrame(c);
}

CineEval *TxConGetEvalStart(TxCon *c) {
  return c->overStart ? c->overStart : c->current ? c->current->start : NULL;
}

CineEval *TxConGetEvalEnd(TxCon *c) {
  return c->overEnd ? c->overEnd : c->current ? c->current->end : NULL;
}

void TxConSetEvalOverrides(TxCon *c, CineEval *start, CineEval *end) {
  c->overStart = start;
  c->overEnd = end;
}

CineEval *TxConGetEval(TxCon *c) { return c->frame; }
CineEval *TxConGetEvalFrame(TxCon *c) { return c->frame; }

/* ---- Listeners ---------------------------------------------------------------------------------- */

static void EmptyListener(void *, void *, uint32_t, uint64_t) {}

static void DetachAll(TxCon *c, Tableau *t) {
  if (t)
    PortDetach(t->port, c);
  GlobalPortDetach("nshadePort", c);
  GlobalPortDetach("mbinPort", c);
}

static void GlobalVisit(Tableau *t, void *data) {
  TxCon *c = (TxCon *)data;
  for (uint32_t i = 0; i < t->environments.count; i++)
    XObjectRelease((XObject)t->environments.elements[i]);
  t->environments.count = 0;
  c->restrict_ = -1;
  TxCon_AddGlobals(c);
}

static void GlobalRelease(void *data) { ((TxCon *)data)->updatePending = 0; }

void TxCon_QueueGlobalUpdate(TxCon *c) {
  Tableau *t = TxConGetTableau(c);
  if (!t || c->updatePending)
    return;
  c->updatePending = 1;
  TableauUpdateElements(t, GlobalVisit, GlobalRelease, c, 0);
}

/* The Tableau listener: channel changes of the render item, bake item, camera, environments. */
static void TableauListener(void *key, void *clientData, uint32_t event, uint64_t data) {
  if (event != TABLEAUe_CHANNEL)
    return;
  TxCon *c = (TxCon *)key;
  Tableau *t = (Tableau *)clientData;
  TableauEventRec *rec = (TableauEventRec *)(uintptr_t)data;
  CineItem *item = (CineItem *)rec->object;
  if (!item)
    return;
  if (item == c->render) {
    if (rec->code == 76) {
      if (c->single) {
        TableauUpdateAll(t);
        return;
      }
      TxConInvalidateShadeStack(c);
    }
    TxCon_QueueGlobalUpdate(c);
    return;
  }
  int32_t type = CineItemType(item);
  if ((type == 57 && item == c->bakeItem) || (type == 6 && item == c->cameraInUse) || type == 10) {
    TxCon_QueueGlobalUpdate(c);
    return;
  }
  if (type == 8 && RenderEnvSphereIsEnabled()) {
    HyGraph *g = TextureLayerHyGraph(c->scene);
    int32_t n = g ? HyGraphRevCount(g, item) : 0;
    for (int32_t i = 0; i < n; i++) {
      CineItem *from = (CineItem *)HyGraphRevByIndex(g, item, i);
      if (from && CineItemTestType(from, 10)) {
        TxCon_QueueGlobalUpdate(c);
        return;
      }
    }
  }
}

struct AddedItem {
  TxCon *context;
  CineItem *item;
};

static void AddedVisit(Tableau *t, void *data) {
  AddedItem *a = (AddedItem *)data;
  TxCon *c = a->context;
  TxConUpdateBegin(c);
  if (!TxConFilterItem(c, a->item))
    return;
  TableauElt *before = t->lastElement.load(std::memory_order_relaxed);
  TxCon_AskItem(c, a->item, c->single ? 1 : 0);
  TableauElt *after = t->lastElement.load(std::memory_order_relaxed);
  if (after && after != before && after->kind == TABLEAU_PROXY) {
    CkptArm2(1, CkptAssignPtr, &t->currentItem, NULL);
    t->currentItem = a->item;
    TableauProxyEltSample(after);
  }
}

static void AddedRelease(void *data) { FreeHeap(data, sizeof(AddedItem)); }

static void SceneListener(void *key, void *, uint32_t event, uint64_t data) {
  TxCon *c = (TxCon *)key;
  Tableau *t = TxConGetTableau(c);
  if (!t)
    return;
  CineItem *item = (CineItem *)(uintptr_t)data;
  if (event == CINE_EV_ITEM_ADDED && item && !TxCon_Skipped(item)) {
    if (CKPT_BEGIN()) {
      KxResult code;
      CkptSuckCode(&code);
      return;
    }
    AddedItem *a = (AddedItem *)StdAlloc(sizeof(AddedItem));
    a->context = c;
    a->item = item;
    TableauUpdateElements(t, AddedVisit, AddedRelease, a, 0);
    CkptEnd();
  } else if ((event == CINE_EV_ITEM_REMOVED && item && !TxCon_Skipped(item)) ||
             event == CINE_EV_SCENE_DESTROYED) {
    TableauUpdateAll(t);
  }
}

/* ---- Building ------------------------------------------------------------------------------------- */

static TxConSample *SampleAt(TxCon *c, int32_t index) {
  if (!c->samples || index < 0 || index >= c->sampleCount)
    TBLX_CHECK_FAILED(KXe_BADARG, "texture context: no such time sample", "");
  return &c->samples[index];
}

void TxConUpdateBegin(TxCon *c) {
  if (c->frame)
    CinemaEvaluate(c->frame);
  if (c->current) {
    if (c->current->start)
      CinemaEvaluate(c->current->start);
    if (c->current->end)
      CinemaEvaluate(c->current->end);
  }
}

void TxConUpdateEnd(TxCon *c) { (void)c; }

void TxConInvalidateShadeStack(TxCon *c) {
  if (c->shaderStack)
    EvalStackRelease((EvalStack *)c->shaderStack);
  c->shaderStack = NULL;
}

static void RebuildShaderStack(TxCon *c) {
  TxConInvalidateShadeStack(c);
  if (!c->frame)
    return;
  if (c->single && c->stop) {
    c->shaderStack = TextureLayerItemStack(c->frame, c->single);
  } else if (c->render) {
    EvalStack *stack = (EvalStack *)CineEvalChannelVal(c->frame, c->render, 76);
    c->shaderStack = stack ? EvalStackCopy(stack) : NULL;
  }
}

/* Drops a sample's Tableau: detached, destroyed unless borrowed. */
static void DropTableau(TxCon *c, TxConSample *s) {
  Tableau *t = s->tableau;
  if (!t)
    return;
  if (t->eventsEnabled)
    DetachAll(c, t);
  s->tableau = NULL;
  if (!s->borrowed)
    TableauDestroy(t);
  s->borrowed = 0;
}

struct NewTableau {
  TxCon *context;
  TxConSample *sample;
};

static void UndoTableauArm(void *p) {
  NewTableau *n = (NewTableau *)p;
  Tableau *t = n->sample->tableau;
  n->sample->tableau = NULL;
  n->sample->borrowed = 0;
  DetachAll(n->context, t);
  TableauDestroy(t);
}

Tableau *TxConUpdate(TxCon *c, int32_t index) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  RenderSceneLockArmed();
  TxConSample *s = SampleAt(c, index);
  c->current = s;
  TxConUpdateBegin(c);
  RebuildShaderStack(c);
  DropTableau(c, s);
  if (c->single && CineItemTestType(c->single, 9))
    c->single = NULL;
  NewTableau undo = {c, s};
  s->tableau = TableauCreate((float)s->startTime, (float)(s->endTime - s->startTime));
  CkptArm1(0, UndoTableauArm, &undo);
  Tableau *t = s->tableau;
  if (c->eventsEnabled) {
    PortAttach(t->port, c, TableauListener);
    GlobalPortAttach("nshadePort", c, EmptyListener);
    GlobalPortAttach("mbinPort", c, TxCon_MeshBinListener);
  }
  if (c->bakeVMap)
    TableauSetBakeVMap(t, c->bakeVMap, TBX_FEATURE_TXUV);
  if (c->bakeCageVMap)
    TableauSetBakeVMap(t, c->bakeCageVMap, TBX_FEATURE_MORF);
  TableauSetBakeSurfaceItems(t, &c->bakeItems);
  if (c->nodal)
    NodalEvaluatorValidate(c->nodal);
  c->restrict_ = -1;
  TxCon_Collect(c);
  CkptEnd();
  if (c->eventsEnabled)
    TableauEnableEvents(t, 1);
  return t;
}

static void DropShaderVisit(void *data, TableauElt *e) {
  if (e->shader)
    TxConReleaseShader((TxCon *)data, e->shader);
}

/* Steps shared by refresh and flush: drop the kind's cached shaders and its elements. */
static void RemoveKind(TxCon *c, Tableau *t, int32_t kind) {
  TableauScan(t, kind, NULL, NULL, DropShaderVisit, c);
  int32_t k = kind;
  PortNotify(t->port, &t->port, TABLEAUe_KIND, (uint64_t)(uintptr_t)&k);
  Tblx_ClearKind(t, kind);
  /* The instanceable entries recorded elements of the kind: they are built again. */
  TableauMapClear(gTblx.instanceables, t);
}

void TxConRefresh(TxCon *c, int32_t index, int32_t kind) {
  if (kind < 0 || kind >= TABLEAU_KINDS)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  RenderSceneLockArmed();
  TxConSample *s = SampleAt(c, index);
  c->current = s;
  TxConUpdateBegin(c);
  if (s->tableau) {
    RemoveKind(c, s->tableau, kind);
    c->restrict_ = kind;
    TxCon_Collect(c);
  }
  CkptEnd();
}

void TxConFlushElements(TxCon *c, int32_t index, int32_t kind) {
  if (kind < 0 || kind >= TABLEAU_KINDS)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  RenderSceneLockArmed();
  TxConSample *s = SampleAt(c, index);
  c->current = s;
  if (s->tableau)
    RemoveKind(c, s->tableau, kind);
  CkptEnd();
}

void TxConPurge(TxCon *c) {
  if (c->frame) {
    TxConInvalidateShadeStack(c);
    CineEvalDestroy(c->frame);
    c->frame = NULL;
    if (c->nodal)
      NodalEvaluatorSetFrame(c->nodal, NULL);
  }
  for (int32_t k = 0; k < c->sampleCount; k++) {
    TxConSample *s = &c->samples[k];
    TxCon_CacheRelease(s);
    DestroyEvalAt(&s->start);
    DestroyEvalAt(&s->end);
    DropTableau(c, s);
  }
}

Tableau *TxConCopyStates(TxCon *c, TxCon *source) {
  c->itemFilter = source->itemFilter;
  c->itemFilterData = source->itemFilterData;
  c->restrict_ = source->restrict_;
  if (c->nodal && OrdLookup(&source->dependents, c->nodal, NULL) < 0)
    OrdAppend(&source->dependents, c->nodal);
  if (c->sampleCount != source->sampleCount) {
    if (source->sampleCount > 0) {
      int32_t n = source->sampleCount;
      double *offsets = (double *)StdAlloc(sizeof(double) * (size_t)(n + 1));
      if (CKPT_BEGIN()) {
        FreeHeap(offsets, sizeof(double) * (size_t)(n + 1));
        CkptPropagate();
        return NULL;
      }
      for (int32_t k = 0; k < n; k++)
        offsets[k] = source->samples[k].startOffset;
      offsets[n] = source->samples[n - 1].endOffset;
      TxConSetMultiples(c, n, offsets);
      CkptEnd();
      FreeHeap(offsets, sizeof(double) * (size_t)(n + 1));
      if (source->current)
        c->current = &c->samples[source->current - source->samples];
    } else {
      TxConSetMultiples(c, 0, NULL);
    }
  }
  if (!c->frame) {
    TxConSetFrame(c, source->frameTime);
    TxConUpdateBegin(c);
    RebuildShaderStack(c);
  }
  if (!c->current)
    return NULL;
  TxConSample *s = c->current;
  if (s->tableau && !s->borrowed)
    DropTableau(c, s); /* its own would be lost under the borrowed one */
  s->tableau = TxConGetTableau(source);
  s->borrowed = s->tableau != NULL;
  return s->tableau;
}

Tableau *TxConGetTableau(TxCon *c) { return c && c->current ? c->current->tableau : NULL; }

void TxConSetTableau(TxCon *c, Tableau *t) {
  if (!c->current)
    return;
  c->current->tableau = t;
  c->current->borrowed = t != NULL; /* a Tableau handed in stays its owner's */
}

/* ---- Settings ------------------------------------------------------------------------------------- */

CineItem *TxConGetRender(TxCon *c) { return c->render; }
Cinema *TxConGetCinema(TxCon *c) { return c->scene; }
CineAction *TxConGetAction(TxCon *c) { return c->action; }
XObject TxConAsXObject(TxCon *c) { return c->object; }
XObject TxConToExport(TxCon *c) { return XObjectAddRef(c->object); }
void TxConSetBakeItem(TxCon *c, CineItem *item) { c->bakeItem = item; }
CineItem *TxConGetBakeItem(TxCon *c) { return c->bakeItem; }
void TxConSetBakeVMap(TxCon *c, const char *name) { c->bakeVMap = name; }
const char *TxConGetBakeVMap(TxCon *c) { return c->bakeVMap; }
void TxConSetBakeCageVMap(TxCon *c, const char *name) { c->bakeCageVMap = name; }
const char *TxConGetBakeCageVMap(TxCon *c) { return c->bakeCageVMap; }
void TxConSetForceEltUVs(TxCon *c, int32_t force) { c->forceUVs = force; }
int32_t TxConGetForceEltUVs(TxCon *c) { return c->forceUVs; }
int32_t TxConIsPreview(TxCon *c) { return c->previewFlag; }
int32_t TxConIsDraft(TxCon *c) { return c->draft; }
CineItem *TxConPreviewItem(TxCon *c) { return c->single; }
int32_t TxConProxy(TxCon *c) { return c->proxy; }
void TxConSetProxy(TxCon *c, int32_t on) { c->proxy = on; }
TxCon *TxConMaster(void) { return gMaster; }
void TxConSetMaster(TxCon *c) { gMaster = c; }
int32_t TxConSampleCount(TxCon *c) { return c->sampleCount; }
int32_t TxConKindRestriction(TxCon *c) { return c->restrict_; }
CineItem *TxConGetCamera(TxCon *c) { return c->camera; }
void TxConSetCameraInUse(TxCon *c, CineItem *camera) { c->cameraInUse = camera; }
const char *TxConGetShadeEffect(TxCon *c) { return c->shadeEffect; }

void TxConSetItemFilter(TxCon *c, TxConItemFilterFunc filter, void *data) {
  c->itemFilter = filter;
  c->itemFilterData = data;
}

void TxConSetShadeFilter(TxCon *c, CineItem *stop, TxConShadeFilterFunc filter, void *data) {
  c->stop = stop;
  c->shadeFilter = filter;
  c->shadeFilterData = data;
}

void TxConSetPreview(TxCon *c, CineItem *item, void *mesh, const Matrix *transform, int32_t draft) {
  c->previewFlag = 1;
  c->single = item;
  c->sampleMesh = mesh;
  if (transform) {
    c->preview = *transform;
  } else {
    memset(&c->preview, 0, sizeof c->preview);
    c->preview.m[0][0] = c->preview.m[1][1] = c->preview.m[2][2] = 1.0;
  }
  c->draft = draft;
}

void *TxConSampleMesh(TxCon *c, Matrix *transform) {
  if (transform)
    *transform = c->preview;
  return c->sampleMesh;
}

void TxConSetCamera(TxCon *c, CineItem *camera) {
  if (camera == c->camera)
    return;
  c->camera = camera;
  if (TxConGetTableau(c) && !c->updatePending)
    TxCon_QueueGlobalUpdate(c);
}

void TxConSetShadeEffect(TxCon *c, const char *name) {
  const char *old = c->shadeEffect;
  if (old == name || (old && name && strcmp(old, name) == 0))
    return;
  c->shadeEffect = name;
  Tableau *t = TxConGetTableau(c);
  if (t)
    TableauUpdateAll(t);
}

void TxConFilterUpdate(TxCon *c) {
  Tableau *t = TxConGetTableau(c);
  if (t)
    TableauUpdateAll(t);
}

void TxConEnableEvents(TxCon *c) {
  if (c->eventsEnabled)
    return;
  c->eventsEnabled = 1;
  c->scenePort = c->scene ? CinemaPort(c->scene) : NULL;
  if (c->scenePort)
    PortAttach(c->scenePort, c, SceneListener);
}

/* ---- Render-item operations ------------------------------------------------------------------------ */

CineItem *CineRenderItem(Cinema *scene) {
  /* Looked up at every call: a kept pointer would outlive a deleted item. */
  return scene ? CineItemByIndex(scene, 9, 0) : NULL;
}

int32_t CineRenderSampleVec(Cinema *scene) {
  CineItem *render = CineRenderItem(scene);
  return render ? CineItemLookupChannel(render, "sampleVec") : -1;
}

int32_t CineChannelIsSampleDriven(CineItem *item, int32_t channel) {
  Cinema *scene = item ? CineItemContext(item) : NULL;
  CineItem *render = CineRenderItem(scene);
  int32_t sampleVec = CineRenderSampleVec(scene);
  if (!render || sampleVec < 0)
    return 0;
  return CineChannelIsDriven(item, channel, render, sampleVec);
}

/* ---- Dump -------------------------------------------------------------------------------------------- */

#define DUMP(...) DBSprintf_SkipDBtest("tableaudump", __VA_ARGS__)

static const char *NameOf(CineItem *item) {
  const char *name = item ? CineItemUniqueName(item) : NULL;
  return name ? name : "(null)";
}

void TxConDump(TxCon *c) {
  if (!c || !DBtest("tableaudump"))
    return;
  DUMP("TXCON %p, %d refs, %s\n", (void *)c, (int)c->sampleCount, c->previewFlag ? "preview" : "render");
  DUMP("  items: rend=%p, prev=%p, stop=%p\n", (void *)c->render, (void *)c->single, (void *)c->stop);
  DUMP("  frame time %f s\n", c->frameTime);
  if (c->shadeEffect)
    DUMP("  effect %s\n", c->shadeEffect);
  if (c->bakeVMap)
    DUMP("  common bake vmap %s\n", c->bakeVMap);
  for (int32_t k = 0; k < c->sampleCount; k++) {
    TxConSample *s = &c->samples[k];
    DUMP("  REF #%d t=[%f %f], r=[%f %f]\n", (int)k, s->startTime, s->endTime, s->startOffset,
         s->endOffset);
    Tableau *t = s->tableau;
    if (t) {
      DUMP("TABLEAU %p (at %f for %f s)\n", (void *)t, (double)t->time, (double)t->duration);
      Tblx_DumpBody(t);
    }
  }
  (void)NameOf;
}

/* ---- "tableau.ctxt": tableauSink ------------------------------------------------------------------- */

static TxCon *C(XObject self) { return (TxCon *)((XCOMInstance *)self->instance)->data; }

static KxResult X_Time(XObject self, float *time, float *duration) {
  Tableau *t = TxConGetTableau(C(self));
  if (!t)
    return KXe_FAILED;
  float d;
  float at = TableauGetTime(t, &d);
  if (time)
    *time = at;
  if (duration)
    *duration = d;
  return 0;
}

/* Adds go through the context's adders, so a refresh of one kind adds only that kind. */
static KxResult X_AddElement(XObject self, XObject object, XObject shader) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  TxConAddElement(C(self), object, shader);
  CkptEnd();
  return 0;
}

static KxResult X_AddInstance(XObject self, XObject instance, XObject element, XObject shader) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  XObject ifc = XObjectMorph(instance, gTblx.instanceIID);
  CkptArm1(1, ReleaseArm, ifc);
  TxConAddInstance(C(self), ifc, element, shader);
  CkptEnd();
  return 0;
}

static KxResult X_Evaluation(XObject self, int32_t selector, XObject *out) {
  TxCon *c = C(self);
  CineEval *e = selector == 0 ? TxConGetEvalStart(c) : selector == 1 ? TxConGetEvalEnd(c) : c->frame;
  if (out)
    *out = NULL;
  if (!e)
    return KXe_FAILED;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  XObject o = CineEvalToExport(e, 0);
  CkptEnd();
  if (out)
    *out = o;
  else
    XObjectRelease(o);
  return 0;
}

static KxResult X_ItemTest(XObject self, XObject itemObject) {
  TxCon *c = C(self);
  CineItem *item = Tblx_ItemOf(itemObject);
  if (c->itemFilter && !c->itemFilter(c, item, c->itemFilterData))
    return 1;
  if (c->restrict_ == -1)
    return 0;
  if (CKPT_BEGIN())
    return 0;
  XObject q = Tblx_ItemQuery(item);
  if (!q) {
    CkptEnd();
    return 1;
  }
  CkptArm1(1, ReleaseArm, q);
  int32_t value = 1;
  KxResult r = TBX_CALL(TBXQUERY, TbxQuery, q, Test)(q, c->restrict_, &value);
  CkptEnd();
  return r == 0 && value == 0 ? 1 : 0;
}

static KxResult X_BinShader(XObject self, XObject itemObject, XObject bin, XObject *shader) {
  TxCon *c = C(self);
  if (shader)
    *shader = NULL;
  CineItem *item = Tblx_ItemOf(itemObject);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  MeshBin *b = MeshBinLookup(item, bin);
  XObject s = NULL;
  if (TxConFilterItem(c, item)) {
    s = XObjectAddRef(TxConLookupShader(c, item, b, 1, 0, 0.0));
  } else {
    s = HideShaderReference();
  }
  CkptEnd();
  if (!s)
    return KXe_NOTFOUND;
  if (shader)
    *shader = s;
  else
    XObjectRelease(s);
  return 0;
}

static XObject X_InstanceItem(XObject self) {
  Tableau *t = TxConGetTableau(C(self));
  return t && t->instanceItem ? CineItemAsXObject(t->instanceItem) : NULL;
}

/* Methods 8 to 11 pass the Tableau's own result back (a failure is never reported as success). */
static KxResult X_UpdateElements(XObject self, XObject object, int32_t flags) {
  Tableau *t = TxConGetTableau(C(self));
  if (!t)
    return KXe_FAILED;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  KxResult r = TBX_CALL(TBXSINK, TbxSink, t->object, UpdateElements)(t->object, object, flags);
  CkptEnd();
  return r;
}

static KxResult X_UpdateAll(XObject self) {
  Tableau *t = TxConGetTableau(C(self));
  if (!t)
    return KXe_FAILED;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  KxResult r = TBX_CALL(TBXSINK, TbxSink, t->object, UpdateAll)(t->object);
  CkptEnd();
  return r;
}

static KxResult X_EltEvent(XObject self, XObject element, int32_t code) {
  Tableau *t = TxConGetTableau(C(self));
  if (!t)
    return KXe_FAILED;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  KxResult r = TBX_CALL(TBXSINK, TbxSink, t->object, EltEvent)(t->object, element, code);
  CkptEnd();
  return r;
}

static KxResult X_InstEvent(XObject self, XObject instance, int32_t code) {
  Tableau *t = TxConGetTableau(C(self));
  if (!t)
    return KXe_FAILED;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  KxResult r = TBX_CALL(TBXSINK, TbxSink, t->object, InstEvent)(t->object, instance, code);
  CkptEnd();
  return r;
}

static KxResult X_AddInstanceItem(XObject self, XObject itemObject, XObject instItemObject,
                                  XObject instance, XObject vertex, const float *data) {
  TxCon *c = C(self);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  CkptArm1(1, ReleaseArm, instance); /* the object passed in is the call's to release */
  XObject made = vertex && data ? Tblx_InstVecCreate(instance, vertex, data)
                                : XObjectMorph(instance, gTblx.instanceIID);
  CkptArm1(1, ReleaseArm, made);
  TxConAddInstanceItem(c, Tblx_ItemOf(itemObject), Tblx_ItemOf(instItemObject), made);
  CkptEnd();
  return 0;
}

static KxResult X_AddInstanceableElement(XObject self, XObject surface, XObject bin) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  TxConAddInstanceableElement(C(self), surface, bin);
  CkptEnd();
  return 0;
}

#define TBX_CTXT_ENTRY_(s, n, r, p) (XCOMMethod)X_##n,
static XCOMMethod gContextSinkMethods[TABLEAUSINK_SLOTS] = {
    NULL, NULL, NULL, TABLEAUSINK_METHODS(TBX_CTXT_ENTRY_)};
#undef TBX_CTXT_ENTRY_

/* The listener interfaces of the current Tableau's port (container of "tableau.ctxt"). */
static XObject ContextContainer(void *data, const GUID *iid, XObject self) {
  Tableau *t = TxConGetTableau((TxCon *)data);
  return t ? PortListenerIfc(self, iid, t->port) : NULL;
}

static void EnumT(void *owner, XConItemFunc callback) {
  TxCon *c = (TxCon *)owner;
  callback(c->group, c);
}

void TxConRegister(void) {
  if (Tblx_Registered(16))
    return;
  if (!Tblx_Registered(8))
    TableauQueryRegister();
  Tblx_DefineClass("tableau.ctxt", NULL);
  XCOMSetContainer2("tableau.ctxt", ContextContainer);
  XCOMAddInterface("tableau.ctxt", gTblx.sinkIID, gContextSinkMethods);
  gTblx.conT = XConFindOrCreate(TBLX_KEY_TCON, EnumT, NULL); /* an earlier start's, when kept */
  gTblx.nshadePort = GlobalPortAcquire("nshadePort", &gTblx, &gTblx, NULL);
  gTblx.instanceables = TableauMapCreate(NULL, NULL, TxCon_ReleaseInstanceable);
  gTblx.registered |= 16;
}
