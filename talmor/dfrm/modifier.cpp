/*
** The deformer modifier "$dfrm": for every target mesh of a deformer it
** places a "meshi.filter" into the mesh's evaluation stack, and for every
** item the deformer moves as a whole it rewrites the item's world position,
** rotation and scale matrices.  Filters are kept in the instance's cache of
** each evaluation and reused while the stack beneath them is unchanged; a
** pure position change upstream then re-runs only the point pass.
**
** The mesh filter gathers the points the influence enumerates once, then
** moves them by weight and offset in batches of at most 512 points on a
** worker group.  Batches only read the influence and write their own slice
** of the new positions; the positions are stored on the evaluating thread.
**
** A procedural-modelling tool acts as a deformer through its mesh
** operation: each target gets the operation's copy for it as a
** mesh-operation filter over the tool's selection stack, and the filter of
** the last evaluation is offered back while only the operation changed.
*/
#include <math.h>
#include <string.h>

#include <brevik/cache.h>
#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/matrix4.h>
#include <brevik/workq.h>

#include "eval/evalint.h"
#include "talmor/ikxmesh.h"
#include "talmor/mesh.h"
#include "talmor/proc.h"
#include "dfrmint.h"

#define BATCH 512

/* Channels of a procedural-modelling tool item. */
#define DFRM_CHAN_TOOL_OPERATION 1 /* "meshOpObj" */
#define DFRM_CHAN_TOOL_WORLD     3 /* "useWorldXfrm" */

static void *DataOf(XObject self) { return ((XCOMInstance *)self->instance)->data; }
static const IKxMeshInfluenceMethods *MI(XObject o) { return (const IKxMeshInfluenceMethods *)o->methods; }
static const IKxDeformerMethods *DM(XObject o) { return (const IKxDeformerMethods *)o->methods; }
static const IKxItemInfluenceMethods *IM(XObject o) { return (const IKxItemInfluenceMethods *)o->methods; }

static void Release(XObject *o) {
  if (*o)
    XObjectRelease(*o);
  *o = NULL;
}
static void ReleaseArm(void *o) { XObjectRelease((XObject)o); }

/* ---- The point pass -------------------------------------------------------------------------- */

typedef struct PassBatch {
  int32_t first, count;
} PassBatch;

typedef struct PassJob {
  XObject influence;
  Vertex *const *points;
  const uint32_t *keys;
  VFarray positions;
  uint32_t flags;
} PassJob;

/* One batch: weights, offsets (batch forms first), new positions in place. */
static void RunBatch(const PassJob *job, const PassBatch *b) {
  XObject infl = job->influence;
  const int32_t n = b->count, at = b->first;
  const uint32_t key = job->keys ? job->keys[at] : 0;
  Vertex *const *pts = job->points ? job->points + at : NULL;
  const VFarray p = {job->positions.x + at, job->positions.y + at, job->positions.z + at};
  const int32_t weighted = !(job->flags & DFRM_INFL_NOWEIGHTS);
  const int32_t after = (job->flags & DFRM_INFL_SCALEAFTER) != 0;
  float w[BATCH], ox[BATCH], oy[BATCH], oz[BATCH];
  VFarray o = {ox, oy, oz};
  if (weighted && MI(infl)->BatchWeights(infl, key, pts, &p, w, n) == KXe_NOTIMPL)
    for (int32_t i = 0; i < n; i++) {
      const FVector q = {p.x[i], p.y[i], p.z[i]};
      w[i] = MI(infl)->Weight(infl, pts ? pts[i] : NULL, &q);
    }
  if (!after) {
    if (MI(infl)->BatchOffsets(infl, key, pts, &p, weighted ? w : NULL, &o, n) == KXe_NOTIMPL)
      for (int32_t i = 0; i < n; i++) {
        const FVector q = {p.x[i], p.y[i], p.z[i]};
        FVector d = {0.0f, 0.0f, 0.0f};
        MI(infl)->Offset(infl, pts ? pts[i] : NULL, weighted ? w[i] : 1.0f, &q, &d);
        ox[i] = d.x, oy[i] = d.y, oz[i] = d.z;
      }
  } else {
    if (MI(infl)->BatchOffsets(infl, key, pts, &p, NULL, &o, n) == KXe_NOTIMPL)
      for (int32_t i = 0; i < n; i++) {
        FVector d = {0.0f, 0.0f, 0.0f};
        if (!weighted || w[i] > 0.0f) {
          const FVector q = {p.x[i], p.y[i], p.z[i]};
          MI(infl)->Offset(infl, pts ? pts[i] : NULL, 1.0f, &q, &d);
        }
        ox[i] = d.x, oy[i] = d.y, oz[i] = d.z;
      }
    if (weighted)
      for (int32_t i = 0; i < n; i++) {
        const float s = w[i] > 0.0f ? w[i] : 0.0f;
        ox[i] *= s, oy[i] *= s, oz[i] *= s;
      }
  }
  for (int32_t i = 0; i < n; i++) {
    p.x[i] += ox[i];
    p.y[i] += oy[i];
    p.z[i] += oz[i];
  }
}

static void BatchWork(void *element, void *data, void **) {
  gDfrmInBatch = 1;
  RunBatch((const PassJob *)data, (const PassBatch *)element);
  gDfrmInBatch = 0;
}


/* The length of the batch at at: at most 512 points that share one group key. */
static int32_t BatchLength(const uint32_t *keys, int32_t at, int32_t count) {
  int32_t n = 1;
  while (at + n < count && n < BATCH && (!keys || keys[at + n] == keys[at]))
    n++;
  return n;
}

static int32_t CountBatches(const uint32_t *keys, int32_t count) {
  int32_t batches = 0;
  for (int32_t at = 0; at < count; batches++)
    at += BatchLength(keys, at, count);
  return batches;
}

/* Runs the batches of the list (already cut) on the workers.  Raises. */
static void RunPass(const PassJob *job, PassBatch *list, int32_t batches, int32_t count, int32_t threads) {
  Ord work;
  OrdInit(&work);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, Dfrm_FreeOrdArm, &work);
  OrdSetMax(&work, (uint32_t)batches);
  for (int32_t at = 0, b = 0; at < count; b++) {
    const int32_t n = BatchLength(job->keys, at, count);
    list[b] = {at, n};
    OrdAppend(&work, &list[b]);
    at += n;
  }
  if (threads == 1 || batches == 1)
    for (int32_t b = 0; b < batches; b++)
      RunBatch(job, &list[b]);
  else
    MTProcessWorklist(BatchWork, &work, threads, (void *)job);
  CkptEnd();
}

/* Runs the pass on the list of size bytes and frees the list, also when the pass raises.  Kept
   apart from the batch count so that its checkpoint covers only this frame.  Raises. */
static void RunPassFreeing(const PassJob *job, PassBatch *list, size_t size, int32_t batches, int32_t count,
                           int32_t threads) {
  if (CKPT_BEGIN()) {
    FreeHeap(list, size);
    CkptPropagate();
    return;
  }
  RunPass(job, list, batches, count, threads);
  CkptEnd();
  FreeHeap(list, size);
}

/* DeformPointPass: see dfrmint.h. */
void DeformPointPass(XObject influence, Vertex *const *points, const uint32_t *keys, VFarray *positions,
                     int32_t count, uint32_t flags, int32_t threads) {
  if (!influence || count <= 0)
    return;
  const int32_t batches = CountBatches(keys, count);
  const size_t size = sizeof(PassBatch) * (size_t)batches;
  PassBatch *list = (PassBatch *)StdAlloc(size);
  const PassJob job = {influence, points, keys, *positions, flags};
  RunPassFreeing(&job, list, size, batches, count, threads);
}

/* ---- The mesh filter ------------------------------------------------------------------------- */

static const GUID kEvalFilterIID = {0xD1A07939, 0xDB83, 0x4869, {0x94, 0x27, 0xA7, 0x8D, 0x13, 0x4D, 0xA5, 0x75}};
static const GUID kMeshFilterIID = {0x9AA6236A, 0xCF0F, 0x4E72, {0xB8, 0xF3, 0x20, 0xBB, 0xC5, 0x53, 0x2B, 0x61}};
static const GUID kTrackerIID = {0x8FAD284F, 0xC289, 0x40AB, {0x97, 0xD2, 0x63, 0x93, 0x23, 0x85, 0xBA, 0xB6}};

typedef struct MeshInfluenceFilter {
  XObject influence, deformer, visitor;
  CineItem *target, *item;
  Mesh *mesh; /* being built; its source is the mesh beneath */
  /* The points the influence enumerated, with their group keys. */
  Vertex **points;
  uint32_t *keys;
  uint32_t count, capacity;
  int32_t listed;
  Matrix4 transform;
  uint32_t scaleAfter, weightsNeeded, index, partition, bound;
  uint32_t flags;
} MeshInfluenceFilter;

static void FilterDropList(MeshInfluenceFilter *f) {
  if (f->capacity) {
    FreeHeap(f->points, sizeof(Vertex *) * f->capacity);
    FreeHeap(f->keys, sizeof(uint32_t) * f->capacity);
  }
  f->points = NULL;
  f->keys = NULL;
  f->count = f->capacity = 0;
  f->listed = 0;
}

static void FilterRef(void *data, int32_t first) {
  if (first || !data)
    return;
  MeshInfluenceFilter *f = (MeshInfluenceFilter *)data;
  FilterDropList(f);
  Release(&f->influence);
  Release(&f->deformer);
  Release(&f->visitor);
  FreeHeap(f, sizeof *f);
}

static MeshInfluenceFilter *FilterOf(XObject object) {
  const char *type = object ? XObjectType(object) : NULL;
  return type && !strcmp(type, "meshi.filter") ? (MeshInfluenceFilter *)XObjectCastTrans(object) : NULL;
}

/* The visitor: the influence's current point joins the list unless marked. */
static KxResult VisitPoint(XObject self) {
  MeshInfluenceFilter *f = (MeshInfluenceFilter *)DataOf(self);
  uint32_t key = 0;
  Vertex *point = MI(f->influence)->CurrentPoint(f->influence, &key);
  if (!point || Dfrm_PointMarked(point))
    return 0;
  if (f->count == f->capacity) {
    const uint32_t cap = f->capacity ? f->capacity * 2 : 256;
    Vertex **p = (Vertex **)StdAlloc(sizeof(Vertex *) * cap);
    uint32_t *k = (uint32_t *)StdAlloc(sizeof(uint32_t) * cap);
    if (f->count) {
      memcpy(p, f->points, sizeof(Vertex *) * f->count);
      memcpy(k, f->keys, sizeof(uint32_t) * f->count);
      FreeHeap(f->points, sizeof(Vertex *) * f->capacity);
      FreeHeap(f->keys, sizeof(uint32_t) * f->capacity);
    }
    f->points = p;
    f->keys = k;
    f->capacity = cap;
  }
  f->points[f->count] = point;
  f->keys[f->count++] = key;
  return 0;
}

static XCOMMethod gVisitor[4] = {NULL, NULL, NULL, (XCOMMethod)VisitPoint};

static const char *FilterKind(XObject) { return "meshInfluenceFilter"; }
static int32_t FilterCompare(XObject, XObject) { return 0; }
static KxResult FilterIdent(XObject self, const char **out) {
  MeshInfluenceFilter *f = FilterOf(self);
  const char *ident = f && f->item ? CineItemIdentString(f->item) : NULL;
  if (!ident)
    return KXe_FAILED;
  if (out)
    *out = ident;
  return 0;
}
static uint32_t FilterType(XObject) { return MESHFILT_MODIFIER | MESHFILT_RAW | MESHFILT_DEFORM; }

typedef KxResult (*TrackerChangeFn)(XObject self, uint32_t bits);
typedef KxResult (*TrackerFilterFn)(XObject self, uint32_t *out);
typedef KxResult (*TrackerPointFn)(XObject self, void *point, uint32_t flags);

/* The first evaluation binds the target and gathers the points.  Raises. */
static void FilterBind(MeshInfluenceFilter *f, Mesh *mesh) {
  if (!f->bound) {
    if (f->deformer) {
      DM(f->deformer)->SetTransform(f->deformer, f->index, &f->transform);
      XObject view = MeshToExportNEW(mesh, 0);
      CkptArm1(1, ReleaseArm, view);
      DM(f->deformer)->Bind(f->deformer, f->index, view, CineItemAsXObject(f->target));
    }
    f->bound = 1;
  }
  if (!f->listed) {
    f->listed = 1;
    MI(f->influence)->Enumerate(f->influence, f->visitor, (int32_t)f->partition);
  }
}

static void FreeFloatsArm(void *p, size_t size) { FreeHeap(p, size); }

static KxResult FilterEvaluate(XObject self, void *meshArg, XObject trackerArg) {
  MeshInfluenceFilter *f = FilterOf(self);
  Mesh *mesh = (Mesh *)meshArg;
  if (!f || !mesh)
    return KXe_FAILED;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  MeshSetProcedural(mesh);
  f->mesh = mesh;
  /* Positions come from beneath: a reused level is handed its last result. */
  Mesh *source = MeshInstSource(mesh);
  if (!source)
    source = mesh;
  XObject tracker = trackerArg ? XObjectQuery(trackerArg, &kTrackerIID) : NULL;
  if (tracker)
    CkptArm1(1, ReleaseArm, tracker);
  uint32_t mode = 127;
  if (tracker && XCOM_METHOD(tracker, 15, TrackerFilterFn)(tracker, &mode) < 0)
    mode = 127;
  FilterBind(f, source);
  if (f->count) {
    MI(f->influence)->SelectPartition(f->influence, (int32_t)f->partition);
    const size_t size = sizeof(float) * 3 * f->count;
    float *xyz = (float *)StdAlloc(size);
    CkptArm2PS(1, FreeFloatsArm, xyz, size);
    VFarray p = {xyz, xyz + f->count, xyz + 2 * f->count};
    for (uint32_t i = 0; i < f->count; i++) {
      float v[3];
      MeshVertexPosF(source, f->points[i], v);
      p.x[i] = v[0], p.y[i] = v[1], p.z[i] = v[2];
    }
    DeformPointPass(f->influence, f->points, f->keys, &p, (int32_t)f->count, f->flags, 0);
    /* A context asking for point reports (mode bit 4) hears of each point that
       moved, and of the mesh's change only when one did. */
    const int32_t perPoint = tracker && (mode & 4u);
    uint32_t reported = 0;
    for (uint32_t i = 0; i < f->count; i++) {
      const float v[3] = {p.x[i], p.y[i], p.z[i]};
      if (perPoint) {
        float was[3];
        MeshVertexPosF(source, f->points[i], was);
        if ((was[0] != v[0] || was[1] != v[1] || was[2] != v[2]) &&
            XCOM_METHOD(tracker, 12, TrackerPointFn)(tracker, f->points[i], 4u) == 0)
          reported++;
      }
      MeshVertexSetF(mesh, f->points[i], v);
    }
    if (tracker && (reported || !perPoint))
      XCOM_METHOD(tracker, 11, TrackerChangeFn)(tracker, MeshSDKChangeMaskFromInternal(0x20u));
    MeshChangeEvent(mesh, 0x20u);
  }
  CkptEnd();
  return 0;
}

static KxResult FilterGenerate(XObject, void *) { return KXe_NOTIMPL; }

static XCOMMethod gFilterStack[7] = {NULL, NULL, NULL, (XCOMMethod)FilterKind, (XCOMMethod)FilterCompare,
                                     XCOM_NOTIMPL(EvalFilterUpdateFunc), (XCOMMethod)FilterIdent};
static XCOMMethod gFilterMesh[6] = {NULL, NULL, NULL, (XCOMMethod)FilterType, (XCOMMethod)FilterEvaluate,
                                    (XCOMMethod)FilterGenerate};

/* Points a filter at new influence objects and a transform (unbinding it).  Raises. */
static void FilterSet(MeshInfluenceFilter *f, XObject influence, XObject deformer, const Matrix4 *transform) {
  if (f->bound && f->deformer)
    DM(f->deformer)->Bind(f->deformer, f->index, NULL, NULL);
  f->bound = 0;
  FilterDropList(f);
  XObject mi = XObjectMorph(influence, gDfrm.meshInfluenceIID);
  Release(&f->influence);
  f->influence = mi;
  Release(&f->deformer);
  f->deformer = deformer ? XObjectAddRef(deformer) : NULL;
  f->transform = *transform;
  f->flags = MI(mi)->Flags(mi);
  f->scaleAfter = f->flags & DFRM_INFL_SCALEAFTER ? 1u : 0u;
  f->weightsNeeded = f->flags & DFRM_INFL_NOWEIGHTS ? 0u : 1u;
}

/* A new filter object.  Raises. */
static XObject FilterCreate(CineItem *item, CineItem *target, uint32_t index, uint32_t partition, XObject influence,
                            XObject deformer, const Matrix4 *transform) {
  MeshInfluenceFilter *f = (MeshInfluenceFilter *)StdAlloc(sizeof *f);
  memset(f, 0, sizeof *f);
  if (CKPT_BEGIN()) {
    FilterRef(f, 0);
    CkptPropagate();
    return NULL;
  }
  f->item = item;
  f->target = target;
  f->index = index;
  f->partition = partition;
  FilterSet(f, influence, deformer, transform);
  f->visitor = XObjectAllocate("meshi.visitor", f, gDfrm.visitorIID);
  CkptEnd();
  return XObjectAllocate("meshi.filter", f, NULL);
}

/* ---- The modifier ---------------------------------------------------------------------------- */

typedef struct DeformTargetRecord {
  DeformTarget entry; /* a copy */
  int32_t mesh, transform, allow;
  uint32_t output;
} DeformTargetRecord;

typedef struct DeformModInstance {
  CineItem *item;
  DeformEnableRecord enable;
  DeformTargetRecord *targets;
  uint32_t count;
  Ord chainAttrs, chainNext; /* the chained outputs */
  uint32_t flags;
  int32_t deformerAttr, worldAttr; /* a tool: its operation and "useWorldXfrm" */
  int32_t selectionAttr;           /* a tool: the first of its selection stack's inputs, or -1 */
  PModelSelStack *selection;       /* a tool's */
  uint32_t operationChanges, otherChanges; /* a tool's changes since its last evaluation */
  uint32_t itemTargets;
  uint32_t pending; /* from the changed callback */
  uint32_t dropLinks; /* the deformer itself changed: new filters for every target */
  Ord notices;        /* target changes since the last evaluation: (target index << 32) | code */
} DeformModInstance;

/* One cached filter: the target it serves and the stack node made for it. */
typedef struct DeformFilterLink {
  uint32_t target;
  EvalFilterNode *node;
  struct DeformEvalCache *cache;
} DeformFilterLink;

typedef struct DeformEvalCache {
  XObject deformer; /* IKxDeformer view, held */
  Ord links;        /* DeformFilterLink */
  uint32_t pending;
} DeformEvalCache;

static CineModInst *InstanceOfAttrs(CineModAttrs *attrs) {
  return attrs && attrs->ops->isInstance ? (CineModInst *)(void *)((char *)attrs - offsetof(CineModInst, source))
                                         : NULL;
}

static void LinkObit(void *data) {
  DBLSprintf(0, "time", "SLOW: fnode deletion\n");
  ((DeformFilterLink *)data)->node = NULL;
}

static void LinkDelete(DeformEvalCache *c, uint32_t i) {
  DeformFilterLink *l = (DeformFilterLink *)c->links.elements[i];
  if (l->node)
    EvalStackFilterNodeSetObit(l->node, NULL, NULL);
  DBLSprintf(0, "time", "SLOW: tcache delete\n");
  FreeHeap(l, sizeof *l);
  OrdRemove(&c->links, NULL, (int)i);
}

static int32_t LinkFind(const DeformEvalCache *c, uint32_t target) {
  for (uint32_t i = 0; i < c->links.count; i++)
    if (((DeformFilterLink *)c->links.elements[i])->target == target)
      return (int32_t)i;
  return -1;
}

static void LinksClear(DeformEvalCache *c) {
  while (c->links.count)
    LinkDelete(c, c->links.count - 1);
}

static void FreeEvalCache(DeformEvalCache *c) {
  DBLSprintf(0, "time", "SLOW: dfrm#%p cache delete\n", (void *)c);
  LinksClear(c);
  OrdFree(&c->links);
  Release(&c->deformer);
  FreeHeap(c, sizeof *c);
}

static int32_t DfrmTest(void *, CineItem *item) {
  DeformTreeRebuild(CineItemContext(item));
  const DeformItemCache *c = DeformItemCacheGet(item);
  return c && c->targets.count > 0;
}

static void FreeInstance(DeformModInstance *d) {
  DeformEnableRecordFree(&d->enable);
  PModelSelStackDestroy(d->selection);
  if (d->count)
    FreeHeap(d->targets, sizeof(DeformTargetRecord) * d->count);
  OrdFree(&d->chainAttrs);
  OrdFree(&d->chainNext);
  OrdFree(&d->notices);
  FreeHeap(d, sizeof *d);
}
static void FreeInstanceArm(void *d) { FreeInstance((DeformModInstance *)d); }

static void Chain(DeformModInstance *d, int32_t attribute, CineItem *next) {
  OrdAppend(&d->chainAttrs, (void *)(intptr_t)attribute);
  OrdAppend(&d->chainNext, next);
}

static void *DfrmAlloc(void *, CineModEvalObj *eval, CineItem *item, XObject) {
  DeformModInstance *d = (DeformModInstance *)StdAlloc(sizeof *d);
  memset(d, 0, sizeof *d);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(0, FreeInstanceArm, d);
  d->item = item;
  d->pending = DFRM_CHANGE_NONE;
  DeformTreeRebuild(CineItemContext(item));
  const DeformItemCache *c = DeformItemCacheGet(item);
  const DeformerTypeInfo *info = DeformerTypeInfoGet(item);
  d->flags = info ? info->flags : 0;
  d->selectionAttr = -1;
  if (!info || (!(d->flags & DFRM_FLAG_TOOL) && info->deformerChannel < 0))
    CkptRecover((KxResult)0x80000017u);
  DeformEnableRecordInit(&d->enable, item, eval);
  if (d->flags & DFRM_FLAG_TOOL) {
    /* The operation, the selection stack's inputs, then whether to work in world space. */
    d->deformerAttr = CineEval2AddChannel(eval, item, DFRM_CHAN_TOOL_OPERATION, CINE_MODCHAN_INPUT);
    d->selection = PModelSelStackCreate(item);
    int32_t first = -1;
    if (PModelSelStackPrepare(d->selection, eval, &first) == 0)
      d->selectionAttr = first;
    d->worldAttr = CineEval2AddChannel(eval, item, DFRM_CHAN_TOOL_WORLD, CINE_MODCHAN_INPUT);
  } else {
    d->deformerAttr = CineEval2AddChannel(eval, item, info->deformerChannel, CINE_MODCHAN_INPUT);
    const int32_t world = CineItemLookupChannel(item, "world");
    d->worldAttr = world >= 0 ? CineEval2AddChannel(eval, item, world, CINE_MODCHAN_INPUT) : -1;
  }
  d->count = c ? c->targets.count : 0;
  if (d->count) {
    d->targets = (DeformTargetRecord *)StdAlloc(sizeof(DeformTargetRecord) * d->count);
    memset(d->targets, 0, sizeof(DeformTargetRecord) * d->count);
  }
  uint32_t meshes = 0, items = 0;
  for (uint32_t i = 0; i < d->count; i++) {
    DeformTargetRecord *r = &d->targets[i];
    r->entry = *(const DeformTarget *)c->targets.elements[i];
    r->mesh = r->transform = r->allow = -1;
    CineItem *t = r->entry.target;
    const int32_t both = CINE_MODCHAN_INPUT | CINE_MODCHAN_OUTPUT;
    if (r->entry.kind == DFRM_TARGET_ITEM) {
      r->output = items++;
      d->itemTargets = 1;
      for (int32_t k = 0; k < 3; k++) {
        const int32_t a = CineEval2AddChannel(eval, t, DFRM_CHAN_WPOS + k, both);
        if (k == 0)
          r->transform = a;
        Chain(d, a, r->entry.next);
      }
    } else {
      r->output = meshes++;
      const int32_t stack = r->entry.kind == DFRM_TARGET_MESH ? DFRM_CHAN_MESH_STACK : DFRM_CHAN_INST_STACK;
      r->mesh = CineEval2AddChannel(eval, t, stack, both);
      r->transform = CineEval2AddChannel(eval, t, DFRM_CHAN_WORLD_MATRIX, CINE_MODCHAN_INPUT);
      if (r->entry.kind == DFRM_TARGET_MESHINST)
        r->allow = CineEval2AddChannel(eval, t, DFRM_CHAN_INST_ALLOW, CINE_MODCHAN_INPUT);
      Chain(d, r->mesh, r->entry.next);
    }
  }
  CkptEnd();
  return d;
}

/* Hands a new cache block to the instance; frees the block when that raises.
** Returns 1, or 0 when it failed (and the block is gone).  Raises. */
int32_t Dfrm_SetCacheData(CineModInst *inst, void *block, size_t size) {
  if (CKPT_BEGIN()) {
    FreeHeap(block, size);
    CkptPropagate();
    return 0;
  }
  Mod_SetCacheData(inst, block);
  CkptEnd();
  return 1;
}

/* The cache of this evaluation, made on first use.  Raises. */
static DeformEvalCache *EvalCache(CineModAttrs *attrs) {
  CineModInst *inst = InstanceOfAttrs(attrs);
  DeformEvalCache *c = inst ? (DeformEvalCache *)Mod_CacheData(inst) : NULL;
  if (c)
    return c;
  c = (DeformEvalCache *)StdAlloc(sizeof *c);
  memset(c, 0, sizeof *c);
  c->pending = 0;
  if (inst && !Dfrm_SetCacheData(inst, c, sizeof *c))
    return NULL;
  return c;
}

static void FreeEvalCacheArm(void *c) { FreeEvalCache((DeformEvalCache *)c); }

static MeshStack *StackOf(CineModAttrs *attrs, int32_t attribute) {
  CineEval2AttrReadVal(attrs, attribute);
  void *value = CineEval2AttrWriteVal(attrs, attribute);
  return value ? EvalStackExoExtract(value) : NULL;
}

/* Copies the three matrices of an item target through unchanged. */
static void PassMatrices(CineModAttrs *attrs, int32_t first) {
  for (int32_t k = 0; k < 3; k++) {
    const Matrix4 *in = (const Matrix4 *)CineEval2AttrReadVal(attrs, first + k);
    Matrix4 *out = (Matrix4 *)CineEval2AttrWriteVal(attrs, first + k);
    if (in && out && in != out)
      *out = *in;
  }
}

static void PassThrough(DeformModInstance *d, DeformEvalCache *c, CineModAttrs *attrs) {
  LinksClear(c);
  Release(&c->deformer);
  for (uint32_t i = 0; i < d->count; i++) {
    const DeformTargetRecord *r = &d->targets[i];
    if (r->entry.kind == DFRM_TARGET_ITEM)
      PassMatrices(attrs, r->transform);
    else
      StackOf(attrs, r->mesh);
  }
  c->pending = 0;
}

static double Tolerance(double v) { return fabs(v) * 1.2e-7 + 1e-30; }

/* DeformItemMove: see dfrmint.h. */
void DeformItemMove(XObject infl, XObject items, uint32_t index, Vertex *element, Matrix4 *pos, Matrix4 *rot,
                    Matrix4 *scl) {
  uint32_t flags = 0xFFFFFFFFu;
  if (!items || IM(items)->Flags(items, index, &flags) != 0)
    flags = 0xFFFFFFFFu;
  const FVector p = {(float)pos->m[3][0], (float)pos->m[3][1], (float)pos->m[3][2]};
  const float w = MI(infl)->Weight(infl, element, &p);
  FVector o = {0.0f, 0.0f, 0.0f};
  MI(infl)->Offset(infl, element, w, &p, &o);
  const double pp[3] = {(double)p.x + o.x, (double)p.y + o.y, (double)p.z + o.z};
  if (flags & DFRM_ITEM_POSITION)
    pos->m[3][0] = pp[0], pos->m[3][1] = pp[1], pos->m[3][2] = pp[2];
  if (!(flags & (DFRM_ITEM_ROTATION | DFRM_ITEM_SCALE)))
    return;
  double tol = 0.0;
  const double six[6] = {p.x, p.y, p.z, pp[0], pp[1], pp[2]};
  for (double v : six)
    tol = Tolerance(v) > tol ? Tolerance(v) : tol;
  const double step = tol * 300000.0;
  double rows[3][3], s[3];
  for (int32_t i = 0; i < 3; i++) {
    FVector q = p;
    (&q.x)[i] = (float)((&q.x)[i] + step);
    const float wq = flags & DFRM_ITEM_REWEIGHT ? MI(infl)->Weight(infl, element, &q) : w;
    FVector oq = {0.0f, 0.0f, 0.0f};
    MI(infl)->Offset(infl, element, wq, &q, &oq);
    /* The probe's own displacement: the float step actually taken. */
    const double taken = (double)(&q.x)[i] - (double)(&p.x)[i];
    const double qq[3] = {(double)q.x + oq.x, (double)q.y + oq.y, (double)q.z + oq.z};
    double len = 0.0;
    for (int32_t k = 0; k < 3; k++) {
      rows[i][k] = qq[k] - pp[k];
      len += rows[i][k] * rows[i][k];
    }
    len = sqrt(len);
    s[i] = taken > 0.0 ? len / taken : 0.0;
    for (int32_t k = 0; k < 3 && len > 0.0; k++)
      rows[i][k] /= len;
  }
  if (flags & DFRM_ITEM_ROTATION) {
    /* Gram-Schmidt on the probe rows gives the turn, applied after the item's own. */
    double b[3][3];
    memcpy(b, rows, sizeof b);
    for (int32_t i = 0; i < 3; i++) {
      for (int32_t j = 0; j < i; j++) {
        double dot = 0.0;
        for (int32_t k = 0; k < 3; k++)
          dot += b[i][k] * b[j][k];
        for (int32_t k = 0; k < 3; k++)
          b[i][k] -= dot * b[j][k];
      }
      const double len = sqrt(b[i][0] * b[i][0] + b[i][1] * b[i][1] + b[i][2] * b[i][2]);
      for (int32_t k = 0; k < 3 && len > 0.0; k++)
        b[i][k] /= len;
    }
    double r3[3][3];
    for (int32_t i = 0; i < 3; i++)
      for (int32_t j = 0; j < 3; j++) {
        double v = 0.0;
        for (int32_t k = 0; k < 3; k++)
          v += rot->m[i][k] * b[k][j];
        r3[i][j] = v;
      }
    for (int32_t i = 0; i < 3; i++)
      for (int32_t j = 0; j < 3; j++)
        rot->m[i][j] = r3[i][j];
  }
  if (flags & DFRM_ITEM_SCALE)
    scl->m[0][0] *= s[0], scl->m[1][1] *= s[1], scl->m[2][2] *= s[2];
}

/* Moves one whole item target through its three matrices. */
static void MoveItem(DeformEvalCache *c, CineModAttrs *attrs, XObject infl, XObject items, const DeformTargetRecord *r) {
  Matrix4 m[3];
  for (int32_t k = 0; k < 3; k++) {
    const Matrix4 *in = (const Matrix4 *)CineEval2AttrReadVal(attrs, r->transform + k);
    in ? (void)(m[k] = *in) : Matrix4Ident(&m[k]);
  }
  DeformItemMove(infl, items, r->output, (Vertex *)r->entry.target, &m[0], &m[1], &m[2]);
  for (int32_t k = 0; k < 3; k++) {
    Matrix4 *out = (Matrix4 *)CineEval2AttrWriteVal(attrs, r->transform + k);
    if (out)
      *out = m[k];
  }
  if (c->pending == DFRM_CHANGE_NONE)
    c->pending = DFRM_CHANGE_POSITIONS;
}

static const GUID *MeshOperationIID(void) {
  static GUID iid;
  static const GUID *known = GUIDDecode(&iid, IKXMESHOPERATION2_IID_TEXT);
  return known;
}

/* The target's world matrix when wanted and readable, else the identity. */
static void TargetTransform(CineModAttrs *attrs, const DeformTargetRecord *r, int32_t world, Matrix4 *out) {
  const Matrix4 *m = world ? (const Matrix4 *)CineEval2AttrReadVal(attrs, r->transform) : NULL;
  m ? (void)(*out = *m) : Matrix4Ident(out);
}

/* The link of target i now serves the node. */
static void LinkSet(DeformEvalCache *c, uint32_t i, EvalFilterNode *node) {
  const int32_t at = LinkFind(c, i);
  if (at >= 0)
    LinkDelete(c, (uint32_t)at);
  DeformFilterLink *l = (DeformFilterLink *)StdAlloc(sizeof *l);
  *l = {i, node, c};
  OrdAppend(&c->links, l);
  if (node)
    EvalStackFilterNodeSetObit(node, LinkObit, l);
}

/*
** One mesh target of a tool: the operation's copy for the target goes into
** the target's stack as a mesh-operation filter.  The filter of the last
** evaluation is offered back only when the operation alone changed since
** then and the copy is the target's own (or it is the only target).  A
** failure leaves this target as it was read and is absorbed.
*/
static void ToolTarget(DeformModInstance *d, DeformEvalCache *c, CineModAttrs *attrs, XObject operation, uint32_t i,
                       int32_t world) {
  const DeformTargetRecord *r = &d->targets[i];
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  MeshStack *stack = StackOf(attrs, r->mesh);
  XObject copy = stack ? PModelMeshOpClone(operation, r->entry.target) : NULL;
  if (!copy) {
    CkptEnd();
    return;
  }
  CkptArm1(1, ReleaseArm, copy);
  Matrix4 transform;
  TargetTransform(attrs, r, world, &transform);
  const int32_t at = LinkFind(c, i);
  const DeformFilterLink *link = at >= 0 ? (const DeformFilterLink *)c->links.elements[at] : NULL;
  EvalFilterNode *node = NULL;
  if ((copy != operation || d->count == 1) && link && link->node && d->operationChanges && !d->otherChanges)
    node = link->node;
  const uint32_t result = PModelMeshStackAddFilter(d->item, stack, copy, d->selection, &transform, &node);
  if (result != 0xFFFFFFFFu && node) {
    LinkSet(c, i, node);
    /* Kept as it was, updated in place, or new; several targets report the most changed. */
    c->pending = ChangeCodeMerge(c->pending, result == 2   ? DFRM_CHANGE_NONE
                                             : result == 1 ? DFRM_CHANGE_POSITIONS
                                                           : 0u);
  }
  CkptEnd();
}

/* A tool's evaluation: its operation on every mesh target, or every stack unchanged without one. */
static void ToolEvaluate(DeformModInstance *d, DeformEvalCache *c, CineModAttrs *attrs) {
  XObject raw = Dfrm_ReadObject(attrs, d->deformerAttr);
  XObject operation = raw ? XObjectQuery(raw, MeshOperationIID()) : NULL;
  if (operation)
    CkptArm1(1, ReleaseArm, operation);
  const int32_t needs = PModelMeshOpNeedsTransform(d->item) || PModelSelStackNeedsTransform(d->selection);
  const int32_t world = needs && (d->worldAttr < 0 || CineEval2AttrGetInt(attrs, d->worldAttr));
  if (d->selectionAttr >= 0)
    PModelSelStackEvaluate(d->selection, attrs, d->selectionAttr);
  for (uint32_t i = 0; i < d->count; i++) {
    const DeformTargetRecord *r = &d->targets[i];
    if (r->entry.kind == DFRM_TARGET_ITEM)
      PassMatrices(attrs, r->transform);
    else if (!operation)
      StackOf(attrs, r->mesh);
    else
      ToolTarget(d, c, attrs, operation, i, world);
  }
  d->operationChanges = d->otherChanges = 0;
}

static void DfrmEvaluate(void *, void *instance, CineModAttrs *attrs, void *) {
  DeformModInstance *d = (DeformModInstance *)instance;
  DeformEvalCache *const c = EvalCache(attrs);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  if (!InstanceOfAttrs(attrs))
    CkptArm1(1, FreeEvalCacheArm, c);
  c->pending = ChangeCodeMerge(c->pending, d->pending);
  d->pending = DFRM_CHANGE_NONE;
  /* Each changed target is told to the influence; all but a pure position
  ** change need a new filter for it. */
  for (uint32_t k = 0; k < d->notices.count; k++) {
    const uint64_t n = (uint64_t)(uintptr_t)d->notices.elements[k];
    const uint32_t target = (uint32_t)(n >> 32), code = (uint32_t)n;
    const int32_t at = LinkFind(c, target);
    if (at < 0 || target >= d->count)
      continue;
    if (c->deformer)
      DM(c->deformer)->Invalidate(c->deformer, d->targets[target].output, code);
    if (code != DFRM_CHANGE_POSITIONS)
      LinkDelete(c, (uint32_t)at);
  }
  d->notices.count = 0;
  if (d->dropLinks) {
    LinksClear(c);
    Release(&c->deformer);
    d->dropLinks = 0;
  }
  const int32_t enabled = DeformEnableRecordTest(&d->enable, attrs);
  const int32_t tool = (d->flags & DFRM_FLAG_TOOL) != 0;
  XObject raw = enabled && !tool ? Dfrm_ReadObject(attrs, d->deformerAttr) : NULL;
  XObject infl = raw ? XObjectQuery(raw, gDfrm.meshInfluenceIID) : NULL;
  if (infl)
    CkptArm1(1, ReleaseArm, infl);
  if (enabled && tool) {
    ToolEvaluate(d, c, attrs);
  } else if (!infl || (MI(infl)->Flags(infl) & DFRM_INFL_NODEFORM) || CineEval2IsSetup(attrs)) {
    PassThrough(d, c, attrs);
  } else {
    const int32_t world = d->worldAttr < 0 ? 1 : CineEval2AttrGetInt(attrs, d->worldAttr);
    XObject items = XObjectQuery(infl, gDfrm.itemInfluenceIID);
    if (items)
      CkptArm1(1, ReleaseArm, items);
    XObject deformer = XObjectQuery(infl, gDfrm.deformerIID);
    Release(&c->deformer);
    c->deformer = deformer;
    if (d->itemTargets)
      MI(infl)->SelectPartition(infl, 0);
    for (uint32_t i = 0; i < d->count; i++) {
      const DeformTargetRecord *r = &d->targets[i];
      if (r->entry.kind == DFRM_TARGET_ITEM) {
        if (items)
          MoveItem(c, attrs, infl, items, r);
        else
          PassMatrices(attrs, r->transform);
        continue;
      }
      MeshStack *stack = StackOf(attrs, r->mesh);
      const int32_t at = LinkFind(c, i);
      if (r->allow >= 0 && !CineEval2AttrGetInt(attrs, r->allow)) {
        if (at >= 0)
          LinkDelete(c, (uint32_t)at);
        continue;
      }
      if (!stack || !deformer) /* without a deformer view the target passes through */
        continue;
      Matrix4 transform;
      TargetTransform(attrs, r, world, &transform);
      DeformFilterLink *link = at >= 0 ? (DeformFilterLink *)c->links.elements[at] : NULL;
      if (link && link->node && EvalStackOldFilterOK(stack, link->node)) {
        MeshInfluenceFilter *f = FilterOf(EvalStackFilterGetFilter(link->node));
        if (f) {
          FilterSet(f, infl, deformer, &transform);
          EvalStackAddOldFilter(stack, link->node, 1);
          if (c->pending == DFRM_CHANGE_NONE)
            c->pending = DFRM_CHANGE_POSITIONS;
          continue;
        }
      }
      DBLSprintf(0, "time", "SLOW: dfrm#%p new filter (%s)\n", (void *)d,
                !link ? "null cache" : !link->node ? "null fnode" : "bad fnode");
      if (at >= 0)
        LinkDelete(c, (uint32_t)at);
      const uint32_t partition = DM(deformer)->Partition(deformer, r->output);
      XObject filter = FilterCreate(d->item, r->entry.target, r->output, partition, infl, deformer, &transform);
      MeshStackAddFilter2(stack, filter);
      LinkSet(c, i, EvalStackFirstFilter(stack));
      c->pending = 0;
    }
  }
  if (c->pending == 0)
    DBLSprintf(0, "time", "SLOW: dfrm#%p returning OK\n", (void *)d);
  CineEval2AttrSetWrapResult(attrs, (KxResult)c->pending);
  c->pending = DFRM_CHANGE_NONE;
  CkptEnd();
}

static int32_t DfrmStillValid(void *, void *instance, CineItem *item, void *) {
  DeformModInstance *d = (DeformModInstance *)instance;
  if (item != d->item)
    return 0;
  DeformTreeRebuild(CineItemContext(item));
  const DeformItemCache *c = DeformItemCacheGet(item);
  const uint32_t n = c ? c->targets.count : 0;
  if (n != d->count || (d->selection && !PModelSelStackValid(d->selection)))
    return 0;
  for (uint32_t i = 0; i < n; i++) {
    const DeformTarget *t = (const DeformTarget *)c->targets.elements[i];
    if (t->target != d->targets[i].entry.target || t->next != d->targets[i].entry.next ||
        t->kind != d->targets[i].entry.kind)
      return 0;
  }
  return DeformEnableRecordSame(&d->enable, item);
}

static void DfrmFree(void *, void *instance) { FreeInstance((DeformModInstance *)instance); }

static int32_t DfrmChainCount(void *, void *instance, void *) {
  return (int32_t)((DeformModInstance *)instance)->chainAttrs.count;
}

static CineItem *DfrmChain(void *, void *instance, int32_t index, int32_t *attribute) {
  DeformModInstance *d = (DeformModInstance *)instance;
  if (index < 0 || (uint32_t)index >= d->chainAttrs.count)
    return NULL;
  if (attribute)
    *attribute = (int32_t)(intptr_t)d->chainAttrs.elements[index];
  return (CineItem *)d->chainNext.elements[index];
}

static void DfrmReleaseCache(void *, void *, void *data) { FreeEvalCache((DeformEvalCache *)data); }

/* Keeps a target's change for the next evaluation; without room for it
** every filter is made anew. */
static void Notice(DeformModInstance *d, uint32_t target, uint32_t code) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    d->dropLinks = 1;
    return;
  }
  OrdAppend(&d->notices, (void *)(uintptr_t)(((uint64_t)target << 32) | code));
  CkptEnd();
}

static void DfrmChanged(void *, void *instance, CineItem *item, int32_t channel, int32_t code) {
  DeformModInstance *d = (DeformModInstance *)instance;
  if ((uint32_t)code == DFRM_CHANGE_NONE)
    return;
  if (d->flags & DFRM_FLAG_TOOL) {
    /* The operation alone changing lets the next evaluation offer each filter back. */
    PModelSendInvalidateEvent(d->item);
    if (item == d->item && channel == DFRM_CHAN_TOOL_OPERATION) {
      d->operationChanges++;
    } else if (item == d->item) {
      d->otherChanges++;
      d->dropLinks = 1;
    } else {
      d->otherChanges++;
      for (uint32_t i = 0; i < d->count; i++)
        if (d->targets[i].entry.target == item)
          Notice(d, i, 0u);
    }
    return;
  }
  if (item == d->item) {
    if ((uint32_t)code != DFRM_CHANGE_POSITIONS && (uint32_t)code != DFRM_CHANGE_POLYTYPES)
      d->dropLinks = 1;
    return;
  }
  for (uint32_t i = 0; i < d->count; i++) {
    const DeformTargetRecord *r = &d->targets[i];
    const int32_t stack = r->entry.kind == DFRM_TARGET_MESH ? DFRM_CHAN_MESH_STACK
                          : r->entry.kind == DFRM_TARGET_MESHINST ? DFRM_CHAN_INST_STACK
                                                                   : -1;
    if (r->entry.target != item || channel != stack)
      continue;
    d->pending = ChangeCodeMerge(d->pending, (uint32_t)code);
    Notice(d, i, (uint32_t)code);
  }
}

static const CineMod2Callbacks kDfrm = {DfrmTest,         DfrmAlloc, DfrmEvaluate,     DfrmStillValid,
                                        DfrmFree,         NULL,      DfrmChainCount,   DfrmChain,
                                        DfrmReleaseCache, DfrmChanged, NULL,           NULL};

/* Dfrm_RegisterModifier: see dfrmint.h. */
void Dfrm_RegisterModifier(void) {
  if (!XCOMObjectDefined("meshi.filter")) {
    XCOMDefineObject("meshi.filter", FilterRef);
    XCOMAddInterface("meshi.filter", &kEvalFilterIID, gFilterStack);
    XCOMAddInterface("meshi.filter", &kMeshFilterIID, gFilterMesh);
  }
  if (!XCOMObjectDefined("meshi.visitor")) {
    XCOMDefineObject("meshi.visitor", NULL);
    XCOMAddInterface("meshi.visitor", gDfrm.visitorIID, gVisitor);
  }
  if (!Mod_IsDefined("$dfrm"))
    CineMod2Define("$dfrm", NULL, "deformers deformTree selops", &kDfrm, NULL, 127);
}
