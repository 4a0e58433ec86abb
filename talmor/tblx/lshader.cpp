/*
** Layered shaders ("lShader") and their slices ("slice.lShader").
**
** A shader keeps its layers in ascending priority; a slice keeps the
** layers a requested vector type needs, in the same order, and evaluation
** runs them from the highest priority down.  Each slice node copies what
** evaluation reads (callback, data, flags), and a slice holds a reference
** to its shader, so evaluating never touches the shader's list.
*/
#include <string.h>

#include <brevik/heap.h>

#include "talmor/shade.h"
#include "svec/svecint.h"
#include "tblx/tblxint.h"

struct LShaderLayer {
  ENode node;
  int32_t priority;
  XObject own;              /* what the layer reads (2) and writes (1) */
  XObject wanted;           /* what a slice wants of it */
  const LShaderLayerFuncs *funcs;
  char *name;
  void *data;
  int32_t inSlice;
  uint32_t flags;
};

struct LShader {
  XObject self;             /* tableauShader */
  EList layers;
  void *data;
  MeshBin *bin;
  void (*freeData)(void *);
  XObject vtype;            /* master: the shader */
  LShaderLayer *last;
  std::atomic<int32_t> typeValid;
  int32_t instance;
};

struct LSNode {
  void (*evaluate)(void *data, GV *sample, int32_t value);
  void *data;
  XObject object;           /* a sub-slice, or null */
  int32_t value;
  uint32_t flags;
  const char *name;         /* the layer's (alive with the shader) */
};

/* One thing an evaluation does, in its turn: run, called with data and value
** (a node's layer, or its sub-slice's evaluation with data the sub-slice), or,
** where run is null, the walk's step whose code is value (see Steps). */
struct LSOp {
  void (*run)(void *data, GV *sample, int32_t value);
  void *data;
  int32_t value;
};

struct LSlice {
  XObject shader;           /* one reference: keeps the layers alive */
  LSNode *nodes;
  uint32_t count;
  uint32_t allocated;       /* nodes the array was made for (count may be less) */
  int32_t plainRun;         /* 1 when no node has flag 2, 4 or 8: a straight walk */
  int32_t placed;           /* every node LSHADERf_PLACED (LShaderSlicePlaced) */
  int32_t *steps;           /* otherwise the walk, worked out from the flags (see Steps),
                            ** ending with the run again (STEP_RERUN) when there is one */
  uint32_t stepCount;
  /* With layered sub-slices (instances, sub-shaders): the whole evaluation
  ** as one program over copies of the nodes, the sub-slices' walks spliced
  ** in where they run (see Splice); null otherwise. */
  LSNode *flat;
  uint32_t flatCount;
  int32_t *program;
  uint32_t programCount;
  /* The evaluation as it runs (see MakeOps): the walk above, or the
  ** program, with each node resolved to its call. */
  LSOp *ops;
  uint32_t opCount;
};

static std::atomic<int32_t> gAllocated;
static int32_t gEvalCount;
static int32_t gDebug;
static int32_t gReEval = 1;

static const char kCategoryFallback[] = "sample";

/* ---- Records --------------------------------------------------------------------------- */

int32_t Tblx_IsLShader(XObject object) {
  const char *type = XObjectType(object);
  return type && strcmp(type, "lShader") == 0;
}

static LShader *Rec(XObject shader) {
  if (!Tblx_IsLShader(shader))
    TBLX_CHECK_FAILED(KXe_BADARG, "not a layered shader", "");
  return (LShader *)XObjectCastTrans(shader);
}

static LShader *RecOrNull(XObject shader) {
  return Tblx_IsLShader(shader) ? (LShader *)XObjectCastTrans(shader) : NULL;
}

static LShaderLayer *First(LShader *s) {
  return s->layers.head->succ ? (LShaderLayer *)s->layers.head : NULL;
}

static LShaderLayer *Next(LShaderLayer *l) {
  return l->node.succ->succ ? (LShaderLayer *)l->node.succ : NULL;
}

static LShaderLayer *Last(LShader *s) {
  return s->layers.tailPred->pred ? (LShaderLayer *)s->layers.tailPred : NULL;
}

static LShaderLayer *Prev(LShaderLayer *l) {
  return l->node.pred->pred ? (LShaderLayer *)l->node.pred : NULL;
}

static void FreeLayer(LShaderLayer *l) {
  /* A layer whose making failed holds no data yet: its caller keeps it. */
  if (l->funcs && l->funcs->free && l->data)
    l->funcs->free(l->data);
  StringFree(l->name);
  XObjectRelease(l->own);
  XObjectRelease(l->wanted);
  FreeHeap(l, sizeof *l);
}

static void ClearLayers(LShader *s) {
  for (ENode *n = RemHead(&s->layers); n; n = RemHead(&s->layers))
    FreeLayer((LShaderLayer *)n);
}

/* The last reference went: announce, free layers, type, data and record. */
static void ShaderRef(void *data, int32_t first) {
  if (first)
    return;
  LShader *s = (LShader *)data;
  if (s->data && gTblx.lshaderPort)
    PortNotify(gTblx.lshaderPort, &gTblx, 1, (uint64_t)(uintptr_t)TableauShaderGetTableau(s->self));
  ClearLayers(s);
  XObjectRelease(s->vtype);
  if (s->freeData)
    s->freeData(s->data);
  FreeHeap(s, sizeof *s);
  gAllocated.fetch_sub(1, std::memory_order_relaxed);
}

/* Rebuilds the merged type when a layer changed since the last time. */
static void UpToDate(LShader *s) {
  if (s->typeValid.load(std::memory_order_acquire))
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  RenderSceneLockArmed();
  if (!s->typeValid.load(std::memory_order_relaxed)) {
    VTypeClear(s->vtype);
    for (LShaderLayer *l = First(s); l; l = Next(l))
      VTypeMerge(s->vtype, l->own);
    s->typeValid.store(1, std::memory_order_release);
  }
  CkptEnd();
}

static XObject ShaderContainer(void *data, const GUID *iid) {
  LShader *s = (LShader *)data;
  if (!s || GUIDCompare(iid, gTblx.vtypeIID) != 0)
    return NULL;
  UpToDate(s);
  return XObjectAddRef(s->vtype);
}

/* ---- Building ------------------------------------------------------------------------------- */

static void ReleaseArm(void *o) { XObjectRelease((XObject)o); }
static void FreeShaderRecArm(void *p) { FreeHeap(p, sizeof(LShader)); }

XObject LShaderAllocate(const char *category, void (*freeData)(void *), void *data, MeshBin *bin) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  LShader *s = (LShader *)StdAlloc(sizeof(LShader));
  CkptArm1(0, FreeShaderRecArm, s);
  NewList(&s->layers);
  s->vtype = VTypeAllocate(category ? category : kCategoryFallback);
  if (!s->vtype)
    CkptRecover(KXe_FAILED);
  CkptArm1(0, ReleaseArm, s->vtype);
  s->typeValid.store(1, std::memory_order_relaxed);
  s->data = data;
  s->bin = bin;
  s->freeData = freeData;
  s->self = XObjectAllocate("lShader", s, gTblx.shaderIID);
  if (!s->self)
    CkptRecover(KXe_FAILED);
  XObjectSetMaster(s->vtype, s->self);
  gAllocated.fetch_add(1, std::memory_order_relaxed);
  CkptEnd();
  return s->self;
}

static void FreeLayerArm(void *l) { FreeLayer((LShaderLayer *)l); }

void LShaderAddLayer(XObject shader, int32_t priority, const LShaderLayerFuncs *funcs,
                     const char *name, uint32_t flags, void *data) {
  LShader *s = Rec(shader);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  LShaderLayer *l = (LShaderLayer *)StdAlloc(sizeof(LShaderLayer));
  CkptArm1(0, FreeLayerArm, l);
  l->priority = priority;
  l->funcs = funcs;
  l->flags = flags;
  l->name = StringCopy(name);
  const char *category = LShaderCategory(shader);
  l->own = VTypeAllocate(category);
  l->wanted = VTypeAllocate(category);
  if (!l->own || !l->wanted)
    CkptRecover(KXe_FAILED);
  CkptEnd();
  l->data = data; /* owned from here on: a failure above leaves it to the caller */
  /* After the last layer whose priority is at most its own. */
  LShaderLayer *after = Last(s);
  while (after && after->priority > priority)
    after = Prev(after);
  if (after)
    Insert(&s->layers, &l->node, &after->node);
  else
    AddHead(&s->layers, &l->node);
  s->last = l;
}

void LShaderAddPacket(XObject shader, const char *packet, uint32_t flags) {
  LShader *s = Rec(shader);
  if (!s->last)
    TBLX_CHECK_FAILED(KXe_BADARG, "LShaderAddPacket(): no layer", packet);
  VTypeAddPacket(s->last->own, packet, flags);
  s->typeValid.store(0, std::memory_order_release);
}

void LShaderMergeVType(XObject shader, XObject type) {
  LShader *s = Rec(shader);
  if (!s->last)
    TBLX_CHECK_FAILED(KXe_BADARG, "LShaderMergeVType(): no layer", "");
  VTypeMerge(s->last->own, type);
  s->typeValid.store(0, std::memory_order_release);
}

/* ---- Static packets ---------------------------------------------------------------------------- */

struct StaticData {
  uint64_t size;
  int32_t index;
  int32_t packetSize;
  uint8_t bytes[];
};

static void StaticEvaluate(void *data, GV *sample, int32_t) {
  StaticData *d = (StaticData *)data;
  void *p = SVec_Packet(sample, d->index, GV_WRITE);
  if (p)
    SVec_CopyBytes((uint8_t *)p, d->bytes, (size_t)d->size);
}

static void StaticFree(void *data) {
  StaticData *d = (StaticData *)data;
  FreeHeap(d, sizeof *d + (size_t)d->size);
}

static const LShaderLayerFuncs kStaticFuncs = {StaticFree, StaticEvaluate, NULL, NULL, NULL, NULL};

/* Adjacent static layers (and group initialisers) of a slice, as one node:
** their copies in the order the walk met them, and the layers' names (the
** slice dump's).  The copies
** are planned for the tables of the first vector the run stores into (the
** render's sample vectors, one type per worker, lay the packets out alike);
** plan is null until then, and stays
** null when that vector's tables give no plan (planned set either way). */
struct StaticRun {
  uint32_t count;
  const char **names;
  GVStorePlan *plan;
  int32_t planned;
  GVBytes items[];
};

/* The run's plan, made for the vector at the first call (workers may race:
** one plan is kept, the others freed). */
static const GVStorePlan *RunPlan(StaticRun *run, GV *sample) {
  if (__atomic_load_n(&run->planned, __ATOMIC_ACQUIRE))
    return __atomic_load_n(&run->plan, __ATOMIC_ACQUIRE);
  GVStorePlan *plan = GVStorePlanMake(sample, run->items, run->count), *none = NULL;
  if (plan && !__atomic_compare_exchange_n(&run->plan, &none, plan, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    GVStorePlanFree(plan);
    plan = none;
  }
  __atomic_store_n(&run->planned, 1, __ATOMIC_RELEASE);
  return plan;
}

static void StaticRunEvaluate(void *data, GV *sample, int32_t) {
  StaticRun *run = (StaticRun *)data;
  GVStorePlanned(sample, RunPlan(run, sample), run->items, run->count);
}

static size_t StaticRunBytes(uint32_t count) {
  return sizeof(StaticRun) + (size_t)count * (sizeof(GVBytes) + sizeof(const char *));
}

static void StaticFreeArm(void *p) { StaticFree(p); }

/* The static layer over a copy of size bytes (already cut to the packet's size). */
static void AddStaticLayer(XObject shader, int32_t priority, const char *packet, const void *bytes,
                           uint64_t size, int32_t index, int32_t packetSize) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  StaticData *d = (StaticData *)StdAlloc(sizeof(StaticData) + (size_t)size);
  CkptArm1(0, StaticFreeArm, d);
  d->size = size;
  d->index = index;
  d->packetSize = packetSize;
  if (size)
    memcpy(d->bytes, bytes, (size_t)size);
  LShaderAddLayer(shader, priority, &kStaticFuncs, packet, LSHADERf_PLACED, d);
  CkptEnd();
}

void LShaderAddStatic(XObject shader, int32_t priority, const char *packet, const void *bytes,
                      uint64_t size) {
  const char *category = LShaderCategory(shader);
  int32_t index = VPacketOffset(category, packet);
  if (index < 0)
    TBLX_CHECK_FAILED(KXe_NOTFOUND, "LShaderAddStatic(): no packet", packet);
  int32_t packetSize = VPacketSize(category, index);
  /* Never more than the packet holds. */
  if (packetSize >= 0 && size > (uint64_t)packetSize)
    size = (uint64_t)packetSize;
  AddStaticLayer(shader, priority, packet, bytes, size, index, packetSize);
  LShaderAddPacket(shader, packet, VTYPE_WRITE);
}

/* ---- Sub-shaders and instances ------------------------------------------------------------------- */

static void SubFree(void *data) { XObjectRelease((XObject)data); }

static void SubPrepare(void *data, void *a, void *b) {
  XObject sub = (XObject)data;
  CkptMethodThrow(TBX_CALL(TBXSHADER, TbxShader, sub, SetupLayers)(sub, a, b));
}

static XObject SubSliceObject(void *data, XObject wanted, void *context) {
  XObject sub = (XObject)data, slice = NULL;
  KxResult r = TBX_CALL(TBXSHADER, TbxShader, sub, Slice)(sub, wanted, context, &slice);
  if (KX_FAILED(r))
    CkptRecover(r);
  return slice;
}

static const LShaderLayerFuncs kSubFuncs = {SubFree, NULL, SubPrepare, NULL, SubSliceObject, NULL};

void LShaderAddShader(XObject shader, int32_t priority, XObject object) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  XObject sub = XObjectMorph(object, gTblx.shaderIID);
  CkptArm1(0, ReleaseArm, sub);
  XObject type = XObjectQuery(object, gTblx.vtypeIID);
  if (type)
    CkptArm1(1, ReleaseArm, type);
  LShaderAddLayer(shader, priority, &kSubFuncs, "subObject", 0, sub);
  CkptEnd();
  if (type) {
    LShaderMergeVType(shader, type);
  } else {
    Rec(shader)->typeValid.store(0, std::memory_order_release);
  }
}

static void ReleaseData(void *data) { XObjectRelease((XObject)data); }

XObject LShaderInstance(XObject shader, MeshBin *bin) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  XObjectAddRef(shader);
  CkptArm1(0, ReleaseArm, shader);
  XObject inst = LShaderAllocate(LShaderCategory(shader), ReleaseData, shader, bin);
  if (!inst)
    CkptRecover(KXe_FAILED);
  CkptEnd(); /* the instance owns the reference now */
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(0, ReleaseArm, inst);
  Rec(inst)->instance = 1;
  LShaderAddShader(inst, 100, shader);
  CkptEnd();
  return inst;
}

/* The group initialiser clears the group layer's last two words: as a node,
** or as an item of the static run beside it (see MergeStatics). */
#define GROUP_INIT_AT 12u
static const uint8_t kGroupInitZero[8] = {0};

static void GroupInitEvaluate(void *, GV *sample, int32_t) {
  uint8_t *p = (uint8_t *)SVec_Packet(sample, gTblx.groupLayerIndex, GV_WRITE);
  if (p)
    memcpy(p + GROUP_INIT_AT, kGroupInitZero, sizeof kGroupInitZero);
}

static const LShaderLayerFuncs kGroupInitFuncs = {NULL, GroupInitEvaluate, NULL, NULL, NULL, NULL};

void LShaderAddGroupInit(XObject shader, int32_t priority) {
  LShaderAddLayer(shader, priority, &kGroupInitFuncs, "groupInit", LSHADERf_ALWAYS | LSHADERf_PLACED, NULL);
  LShaderAddPacket(shader, "groupLayer", VTYPE_WRITE);
}

/* ---- Queries ------------------------------------------------------------------------------------- */

const char *LShaderCategory(XObject shader) {
  LShader *s = Rec(shader);
  return XCOM_METHOD(s->vtype, VTYPE_SLOT_CATEGORY, VTypeCategoryMethod)(s->vtype);
}

void LShaderEnumerateLayers(XObject shader, void (*visitor)(void *, void *), void *context) {
  for (LShaderLayer *l = First(Rec(shader)); l; l = Next(l))
    visitor(l->data, context);
}

void LShaderEnumerateLayersR(XObject shader, void (*visitor)(void *, void *), void *context) {
  for (LShaderLayer *l = Last(Rec(shader)); l; l = Prev(l))
    visitor(l->data, context);
}

void *Tblx_LShaderDataOf(XObject shader, void (*freeData)(void *)) {
  LShader *s = RecOrNull(shader);
  while (s && s->instance)
    s = RecOrNull((XObject)s->data);
  return s && s->freeData == freeData ? s->data : NULL;
}

void Tblx_LShaderEnumerateFuncs(XObject shader, const LShaderLayerFuncs *funcs,
                                void (*visitor)(void *, void *), void *context, int32_t reverse) {
  LShader *s = Rec(shader);
  for (LShaderLayer *l = reverse ? Last(s) : First(s); l; l = reverse ? Prev(l) : Next(l))
    if (l->funcs == funcs)
      visitor(l->data, context);
}

void LShaderClear(XObject shader) { ClearLayers(Rec(shader)); }

uint32_t LShaderType(XObject shader) {
  LShader *s = RecOrNull(shader);
  for (LShaderLayer *l = s ? First(s) : NULL; l; l = Next(l)) {
    if (!l->name)
      continue;
    if (strcmp(l->name, "subObject") == 0)
      return LShaderType((XObject)l->data);
    if (strcmp(l->name, "shaderType") == 0 && l->funcs == &kStaticFuncs) {
      StaticData *d = (StaticData *)l->data;
      uint32_t type = 0;
      memcpy(&type, d->bytes, d->size < 4 ? (size_t)d->size : 4);
      return type;
    }
  }
  return 0;
}

MeshBin *LShaderGetMeshBin(XObject shader) {
  LShader *s = RecOrNull(shader);
  return s ? s->bin : NULL;
}

void *LShaderGetData(XObject shader) {
  LShader *s = RecOrNull(shader);
  while (s && s->instance)
    s = RecOrNull((XObject)s->data);
  return s ? s->data : NULL;
}

void LShaderEvalClearCount(void) { gEvalCount = 0; }
int32_t LShaderEvalCount(void) { return gEvalCount; }
int32_t ShaderDebug(void) { return gDebug; }
void ShaderSetDebug(int32_t value) { gDebug = value; }
int32_t LShaderAllocatedCount(void) { return gAllocated.load(std::memory_order_relaxed); }
void LShaderSetReEval(int32_t on) { gReEval = on; }
int32_t Tblx_LShaderReEval(void) { return gReEval; }

/* ---- The hidden-item shader ------------------------------------------------------------------------ */

static void HideEvaluate(void *, GV *sample, int32_t) {
  uint8_t *p = (uint8_t *)GVPacket(sample, gTblx.surfFlagsIndex, GV_WRITE);
  if (p) {
    uint32_t v = 0x20000000u;
    memcpy(p + 48, &v, 4);
  }
}

static const LShaderLayerFuncs kHideFuncs = {NULL, HideEvaluate, NULL, NULL, NULL, NULL};

XObject HideShaderAllocate(MeshBin *bin) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  XObject s = LShaderAllocate("sample", NULL, NULL, bin);
  if (!s)
    CkptRecover(KXe_FAILED);
  CkptArm1(0, ReleaseArm, s);
  LShaderAddLayer(s, 0, &kHideFuncs, "surfFlags", 0, NULL);
  LShaderAddPacket(s, "surfFlags", VTYPE_WRITE);
  CkptEnd();
  return s;
}

XObject HideShaderReference(void) { return XObjectAddRef(gTblx.hidden); }

/* ---- Statics taken over by the layer after them --------------------------------------------------- */

/* The one kind that offers (its nodes known by their run), its offer and the
** run its nodes take with a static (kept once set: slices made with it free
** their records by it). */
static void (*gAbsorbKind)(void *data, GV *sample, int32_t value);
static LShaderAbsorbFunc gAbsorb;
static LShaderAbsorbedRun gAbsorbedRun;

/* Tblx_LShaderSetAbsorb: see tblxint.h. */
void Tblx_LShaderSetAbsorb(const LShaderLayerFuncs *funcs, LShaderAbsorbFunc absorb, LShaderAbsorbedRun run) {
  gAbsorbKind = funcs && absorb && run ? funcs->evaluate : NULL;
  gAbsorb = gAbsorbKind ? absorb : NULL;
  if (gAbsorbKind)
    gAbsorbedRun = run;
}

/* Tblx_LShaderAbsorbedStore: see tblxint.h. */
void Tblx_LShaderAbsorbedStore(const LShaderAbsorbed *absorbed, GV *sample) {
  void *p = SVec_Packet(sample, absorbed->index, GV_WRITE);
  if (p)
    SVec_CopyBytes((uint8_t *)p, (const uint8_t *)absorbed->bytes, absorbed->size);
}

/* A node whose run took over the static before it (its data an LShaderAbsorbed). */
static int32_t IsAbsorbing(const LSNode *n) { return gAbsorbedRun && !n->object && n->evaluate == gAbsorbedRun; }

/* ---- Slicing ------------------------------------------------------------------------------------- */

static void FreeSlice(LSlice *slice) {
  for (uint32_t i = 0; i < slice->count; i++) {
    XObjectRelease(slice->nodes[i].object);
    if (slice->nodes[i].evaluate == StaticRunEvaluate) {
      StaticRun *run = (StaticRun *)slice->nodes[i].data;
      GVStorePlanFree(run->plan);
      FreeHeap(run, StaticRunBytes(run->count));
    } else if (IsAbsorbing(&slice->nodes[i])) {
      FreeHeap(slice->nodes[i].data, sizeof(LShaderAbsorbed));
    }
  }
  if (slice->nodes)
    FreeHeap(slice->nodes, sizeof(LSNode) * slice->allocated);
  if (slice->steps)
    FreeHeap(slice->steps, sizeof(int32_t) * slice->stepCount);
  if (slice->flat)
    FreeHeap(slice->flat, sizeof(LSNode) * slice->flatCount);
  if (slice->program)
    FreeHeap(slice->program, sizeof(int32_t) * slice->programCount);
  if (slice->ops)
    FreeHeap(slice->ops, sizeof(LSOp) * slice->opCount);
  XObjectRelease(slice->shader);
  FreeHeap(slice, sizeof *slice);
}

static void SliceRef(void *data, int32_t first) {
  if (!first)
    FreeSlice((LSlice *)data);
}

static void FreeSliceArm(void *p) { FreeSlice((LSlice *)p); }

static KxResult M_SetupLayers(XObject self, void *a, void *b) {
  LShader *s = RecOrNull(self);
  if (!s)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  RenderSceneLockArmed();
  for (LShaderLayer *l = First(s); l; l = Next(l))
    if (l->funcs && l->funcs->prepare)
      l->funcs->prepare(l->data, a, b);
  CkptEnd();
  return 0;
}

/* ---- The walk of a slice ------------------------------------------------------------------------
** What the evaluation does depends on the nodes' flags alone, except what the
** layers themselves do: so it is worked out when the slice is made, as a list
** of steps (a node index runs the node; the codes below touch the group bit
** of "surfFlags"), and the evaluation only follows it.
*/

enum {
  STEP_CLEAR_NOW = -1, /* the group bit cleared in the packet as it is now */
  STEP_FETCH = -2,     /* the packet taken for the next two */
  STEP_SET = -3,       /* the group bit set in the packet taken */
  STEP_CLEAR = -4,     /* and cleared in it */
  STEP_RERUN = -5,     /* the next entry: the node run again when re-runs are on and the
                       ** group layer's first word is 0 */
  OP_GROUPED = -6      /* an op only (see WalkOps): STEP_FETCH, STEP_SET, the next op,
                       ** STEP_CLEAR */
};

#define LSHADER_GROUP_BIT 0x800000u

/* The steps of the walk over the nodes (stored in out when given) and their
** count; *reRun: the node run once more at the end (when the group layer's
** first word is 0), or -1.  Nodes run from the highest priority down; a group
** end (4) runs in its turn unless a group start (8) was met above it: then it
** runs when the walk back from the start reaches the start, followed by the
** output (2) nodes between, with the group bit set; the group bit is cleared
** before every node once an output node was met. */
static uint32_t Steps(const LSNode *nodes, int32_t n, int32_t *out, int32_t *reRun) {
  uint32_t k = 0;
  auto emit = [&](int32_t step) {
    if (out)
      out[k] = step;
    k++;
  };
  int32_t g = -1, s = n - 1, mark2 = 0, mark8 = 0, plain = 0;
  uint32_t a = 0;
  for (int32_t i = n - 1; i >= 0; i--) {
    uint32_t f = nodes[i].flags;
    a |= f;
    if (a & LSHADERf_OUTPUT)
      emit(STEP_CLEAR_NOW);
    if (f & LSHADERf_OUTPUT)
      mark2 = 1;
    if (f & LSHADERf_GROUPSTART) {
      s = i;
      mark8 = 1;
    }
    if (!(f & LSHADERf_GROUPEND)) {
      emit(i);
      if (!(f & LSHADERf_OPACITY))
        plain = 1;
      continue;
    }
    if (!mark8) {
      plain = 0;
      g = i;
      emit(i);
    }
    emit(STEP_FETCH);
    if (s > i) {
      emit(STEP_SET);
      for (int32_t j = s; j > i; j--) {
        if (j == s && (nodes[j].flags & LSHADERf_GROUPSTART)) {
          plain = 0;
          g = i;
          emit(i);
        } else if (mark2 && (nodes[j].flags & LSHADERf_OUTPUT)) {
          plain = 0;
          g = j;
          emit(j);
        }
      }
    }
    emit(STEP_CLEAR);
  }
  *reRun = g >= 0 && plain ? g : -1;
  return k;
}

/* A static layer's node (its only flag LSHADERf_PLACED, which every static has). */
static int32_t IsStaticNode(const LSNode *n) {
  return n->evaluate == StaticEvaluate && !n->object && (n->flags & ~(uint32_t)LSHADERf_PLACED) == 0;
}

/* The group initialiser's node (its flags as LShaderAddGroupInit gives them). */
static int32_t IsGroupInitNode(const LSNode *n) {
  return n->evaluate == GroupInitEvaluate && !n->object && n->flags == (LSHADERf_ALWAYS | LSHADERf_PLACED);
}

/* Each run of adjacent static and group-initialiser nodes becomes one node
** (raises; the slice stays whole for FreeSlice): the nodes write only their
** own bytes, so their copies, in the walk's order, are the run's.  Not in a
** slice with output nodes: there the walk clears the group bit before every
** node, and a static may write it. */
static void MergeStatics(LSlice *slice, uint32_t groupFlags) {
  if (groupFlags & LSHADERf_OUTPUT)
    return;
  for (uint32_t i = 0; i < slice->count; i++) {
    uint32_t end = i;
    while (end < slice->count && (IsStaticNode(&slice->nodes[end]) || IsGroupInitNode(&slice->nodes[end])))
      end++;
    if (end - i < 2)
      continue;
    StaticRun *run = (StaticRun *)StdAlloc(StaticRunBytes(end - i));
    run->count = end - i;
    run->plan = NULL;
    run->planned = 0;
    run->names = (const char **)&run->items[run->count];
    for (uint32_t k = 0; k < run->count; k++) { /* the walk goes from the last node down */
      const LSNode *n = &slice->nodes[end - 1 - k];
      if (IsGroupInitNode(n)) {
        run->items[k] = GVBytes{kGroupInitZero, sizeof kGroupInitZero, gTblx.groupLayerIndex, GROUP_INIT_AT};
      } else {
        const StaticData *d = (const StaticData *)n->data;
        run->items[k] = GVBytes{d->bytes, (size_t)d->size, d->index, 0};
      }
      run->names[k] = n->name;
    }
    slice->nodes[i].evaluate = StaticRunEvaluate;
    slice->nodes[i].data = run;
    /* The nodes after the run move down and the count drops with them, so
    ** that a raise further on frees every run once. */
    memmove(&slice->nodes[i + 1], &slice->nodes[end], sizeof(LSNode) * (slice->count - end));
    slice->count -= end - i - 1;
  }
}

/* The packet a static or group-initialiser node writes. */
static int32_t WrittenIndex(const LSNode *n) {
  return IsGroupInitNode(n) ? gTblx.groupLayerIndex : ((const StaticData *)n->data)->index;
}

/* Each node that the kind offers for takes over, as its offer says, one of
** the static nodes that run just before it (raises; the slice stays whole for
** FreeSlice): the nearest whose packet no node between writes, only statics
** and group initialisers between, so that its store, made right before the
** layer where the layer might not write those bytes over, leaves what the
** walk left.  Before statics merge; not in a slice with output nodes (see
** MergeStatics).  The layer must run once, right after the statics: neither
** a group end nor an output node, which the walk runs out of turn or again;
** and, like the statics, not an opacity node, so that the walk's re-run (see
** Steps) stays as it was. */
static void AbsorbStatics(LSlice *slice, uint32_t groupFlags) {
  if (!gAbsorb || (groupFlags & LSHADERf_OUTPUT))
    return;
  auto copying = [&](uint32_t j) {
    return j < slice->count && (IsStaticNode(&slice->nodes[j]) || IsGroupInitNode(&slice->nodes[j]));
  };
  for (uint32_t i = slice->count - 1; i > 0 && i < slice->count; i--) {
    LSNode *layer = &slice->nodes[i - 1];
    if (layer->object || layer->evaluate != gAbsorbKind ||
        (layer->flags & (LSHADERf_GROUPEND | LSHADERf_OUTPUT | LSHADERf_OPACITY)))
      continue;
    /* The nodes from i up run before the layer, the nearest first. */
    for (uint32_t j = i; copying(j); j++) {
      const LSNode *st = &slice->nodes[j];
      if (!IsStaticNode(st))
        continue;
      const StaticData *d = (const StaticData *)st->data;
      int32_t between = 0;
      for (uint32_t m = i; m < j && !between; m++)
        between = WrittenIndex(&slice->nodes[m]) == d->index;
      if (between || !gAbsorb(layer->data, layer->value, d->index, (size_t)d->size))
        continue;
      LShaderAbsorbed *a = (LShaderAbsorbed *)StdAlloc(sizeof *a);
      *a = LShaderAbsorbed{layer->data, d->bytes, (size_t)d->size, d->index, st->name};
      layer->evaluate = gAbsorbedRun;
      layer->data = a;
      /* The static's node goes, the nodes above it move down. */
      memmove(&slice->nodes[j], &slice->nodes[j + 1], sizeof(LSNode) * (slice->count - j - 1));
      slice->count--;
      break;
    }
  }
}

/* The record of a layered shader's slice, or null for any other object. */
static const LSlice *SliceRecord(XObject object) {
  const char *type = object ? XObjectType(object) : NULL;
  if (!type || strcmp(type, "slice.lShader") != 0)
    return NULL;
  return (const LSlice *)XObjectCastTrans(object);
}

/* A node whose run is a layered slice's evaluation: it has no flags of its
** own, so it runs once, in its turn, outside any group pass. */
static const LSlice *SplicedSlice(const LSNode *n) {
  return n->flags == 0 ? SliceRecord(n->object) : NULL;
}

/* The program of a slice's evaluation (Splice): the nodes and program entries
** it takes, or, with out, stored there from the counts given on. */
typedef struct Program {
  LSNode *flat;
  int32_t *entries;
  uint32_t nodes, count;
} Program;

static void SpliceNode(const LSNode *n, Program *p, int32_t open);

/* Emits what evaluating the slice does, in its order: its walk (its steps, or
** its nodes from the last down), the sub-slices' walks in place of their nodes,
** and its end's run again.  Evaluating the program does what evaluating the
** slices does, step for step. */
static void Splice(const LSlice *slice, Program *p) {
  auto entry = [&](int32_t e) {
    if (p->entries)
      p->entries[p->count] = e;
    p->count++;
  };
  if (slice->program) {
    /* Already spliced: its own program, renumbered into this one. */
    const uint32_t base = p->nodes;
    for (uint32_t k = 0; k < slice->programCount; k++)
      entry(slice->program[k] >= 0 ? slice->program[k] + (int32_t)base : slice->program[k]);
    for (uint32_t i = 0; i < slice->flatCount; i++) {
      if (p->flat)
        p->flat[p->nodes] = slice->flat[i];
      p->nodes++;
    }
    return;
  }
  if (slice->plainRun) {
    for (int32_t i = (int32_t)slice->count - 1; i >= 0; i--)
      SpliceNode(&slice->nodes[i], p, 1);
  } else {
    for (uint32_t k = 0; k < slice->stepCount; k++) {
      const int32_t step = slice->steps[k];
      if (step >= 0) {
        SpliceNode(&slice->nodes[step], p, 1);
      } else {
        entry(step);
        if (step == STEP_RERUN) /* its node, run as it stands */
          SpliceNode(&slice->nodes[slice->steps[++k]], p, 0);
      }
    }
  }
}

/* A node's entry and copy, or with open and a layered slice, that slice's walk. */
static void SpliceNode(const LSNode *n, Program *p, int32_t open) {
  const LSlice *sub = open ? SplicedSlice(n) : NULL;
  if (sub) {
    Splice(sub, p);
    return;
  }
  if (p->entries)
    p->entries[p->count] = (int32_t)p->nodes;
  p->count++;
  if (p->flat)
    p->flat[p->nodes] = *n;
  p->nodes++;
}

/* Hands statics over to the layers that take them, merges the static runs,
** works out the walk of a slice with group or output
** nodes and, when a node is a layered slice, the program that runs both
** walks as one (raises). */
static void PrepareWalk(LSlice *slice, uint32_t groupFlags) {
  AbsorbStatics(slice, groupFlags);
  MergeStatics(slice, groupFlags);
  if (!slice->plainRun) {
    int32_t reRun = -1;
    uint32_t count = Steps(slice->nodes, (int32_t)slice->count, NULL, &reRun);
    const uint32_t all = count + (reRun >= 0 ? 2 : 0);
    if (all) {
      slice->steps = (int32_t *)StdAlloc(sizeof(int32_t) * all);
      slice->stepCount = all;
      Steps(slice->nodes, (int32_t)slice->count, slice->steps, &reRun);
      if (reRun >= 0) {
        slice->steps[count] = STEP_RERUN;
        slice->steps[count + 1] = reRun;
      }
    }
  }
  int32_t spliced = 0;
  for (uint32_t i = 0; i < slice->count && !spliced; i++)
    spliced = SplicedSlice(&slice->nodes[i]) != NULL;
  if (!spliced)
    return;
  Program size = {NULL, NULL, 0, 0};
  Splice(slice, &size);
  if (!size.count)
    return; /* nothing runs: the walk stays as it is */
  /* Each array is the slice's as soon as it is made, so FreeSlice frees what a raise leaves. */
  slice->flat = (LSNode *)StdAlloc(sizeof(LSNode) * size.nodes);
  slice->flatCount = size.nodes;
  int32_t *entries = (int32_t *)StdAlloc(sizeof(int32_t) * size.count);
  Program out = {slice->flat, entries, 0, 0};
  Splice(slice, &out);
  slice->program = entries;
  slice->programCount = size.count;
}

static void RunSubSlice(void *object, GV *v, int32_t) {
  XObject slice = (XObject)object;
  TBX_CALL(TBXSLICE, TbxSlice, slice, Evaluate)(slice, v);
}

static void RunNothing(void *, GV *, int32_t) {}

/* The op of a node (stored at out when given) and their count: its sub-slice's
** evaluation, or its layer's; a node that runs nothing has none, or, with
** kept (the node a re-run or grouped op runs next), one that does nothing. */
static uint32_t NodeOp(const LSNode *n, LSOp *out, int32_t kept) {
  LSOp op = {NULL, NULL, n->value};
  if (n->object) {
    op.run = RunSubSlice;
    op.data = n->object;
  } else if (n->evaluate) {
    op.run = n->evaluate;
    op.data = n->data;
  } else if (kept) {
    op.run = RunNothing;
  } else {
    return 0;
  }
  if (out)
    *out = op;
  return 1;
}

/* The ops of a walk (entries: node indices and step codes over nodes, the
** entry after STEP_RERUN its node; without entries, the count nodes from the
** last down), stored at out when given, and their count.  A group pass that
** runs one node (take, set, the node, clear) is one OP_GROUPED and the node's
** op. */
static uint32_t WalkOps(const LSNode *nodes, const int32_t *entries, uint32_t count, LSOp *out) {
  uint32_t k = 0;
  for (uint32_t i = 0; i < count; i++) {
    int32_t e = entries ? entries[i] : (int32_t)(count - 1 - i);
    if (e >= 0) {
      k += NodeOp(&nodes[e], out ? out + k : NULL, 0);
      continue;
    }
    int32_t node = -1;
    if (e == STEP_FETCH && i + 3 < count && entries[i + 1] == STEP_SET && entries[i + 2] >= 0 &&
        entries[i + 3] == STEP_CLEAR) {
      e = OP_GROUPED;
      node = entries[i + 2];
      i += 3;
    } else if (e == STEP_RERUN) {
      node = entries[++i];
    }
    if (out)
      out[k] = LSOp{NULL, NULL, e};
    k++;
    if (node >= 0)
      k += NodeOp(&nodes[node], out ? out + k : NULL, 1);
  }
  return k;
}

/* The slice's ops, from its program, its steps, or its nodes from the last
** down (raises; the slice stays whole for FreeSlice). */
static void MakeOps(LSlice *slice) {
  const LSNode *nodes = slice->program ? slice->flat : slice->nodes;
  const int32_t *entries = slice->program ? slice->program : slice->plainRun ? NULL : slice->steps;
  const uint32_t count = slice->program    ? slice->programCount
                         : slice->plainRun ? slice->count
                                           : slice->stepCount;
  const uint32_t ops = WalkOps(nodes, entries, count, NULL);
  if (!ops)
    return;
  slice->ops = (LSOp *)StdAlloc(sizeof(LSOp) * ops);
  slice->opCount = ops;
  WalkOps(nodes, entries, count, slice->ops);
}

static KxResult M_Slice(XObject self, XObject want, void *context, XObject *out) {
  LShader *s = RecOrNull(self);
  if (!s || !want)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  RenderSceneLockArmed();
  UpToDate(s);
  if (!(VTypeIntersect(s->vtype, want, 0) & VTYPE_WRITE)) {
    CkptEnd();
    return KXe_NOTFOUND;
  }
  const char *category = LShaderCategory(self);
  /* Each type is armed before the next is made: making the second may raise. */
  XObject d = VTypeAllocate(category), x = NULL;
  if (!d)
    CkptRecover(KXe_FAILED);
  CkptArm1(1, ReleaseArm, d);
  XObject w = VTypeAllocate(category);
  if (!w)
    CkptRecover(KXe_FAILED);
  CkptArm1(1, ReleaseArm, w);
  VTypeMerge(w, want);
  int32_t output = VTypeTestName(want, "shade.output") != 0;
  int32_t opacity = VTypeTestName(want, "shade.opacity") != 0;
  if (output) {
    for (LShaderLayer *l = First(s); l; l = Next(l)) {
      if (!(l->flags & LSHADERf_OUTPUT))
        continue;
      if (!x) {
        x = VTypeAllocate(category);
        if (!x)
          CkptRecover(KXe_FAILED);
        CkptArm1(1, ReleaseArm, x);
      }
      VTypeMerge(x, l->own);
    }
    if (x)
      VTypeMergeByFlags(w, x, VTYPE_READ, 1);
  }
  uint32_t included = 0;
  for (LShaderLayer *l = First(s); l; l = Next(l)) {
    l->inSlice = 0;
    if (l->flags & LSHADERf_ALWAYS) {
      l->inSlice = 1;
    } else if ((l->flags & LSHADERf_OPACITY) && (output || opacity)) {
      l->inSlice = 1;
    } else if ((VTypeIntersect(l->own, w, 0) & VTYPE_WRITE) ||
               (VTypeIntersect(l->own, d, 1) & VTYPE_READ)) {
      /* The whole intersection: its first common packet may be one the
      ** layer only reads while a later one is what it writes. */
      l->inSlice = 1;
      VTypeClear(l->wanted);
      VTypeMerge(l->wanted, w);
      XObject t = l->own;
      if (l->funcs && l->funcs->sliceType)
        l->funcs->sliceType(l->data, l->wanted, &t);
      VTypeMerge(d, t);
      VTypeMergeByFlags(w, t, VTYPE_READ, 1);
    }
    included += (uint32_t)l->inSlice;
  }
  LSlice *slice = (LSlice *)StdAlloc(sizeof(LSlice));
  CkptArm1(0, FreeSliceArm, slice);
  uint32_t groupFlags = 0;
  int32_t placed = 1;
  slice->shader = XObjectAddRef(self);
  if (included)
    slice->nodes = (LSNode *)StdAlloc(sizeof(LSNode) * included);
  slice->allocated = included;
  for (LShaderLayer *l = First(s); l; l = Next(l)) {
    if (!l->inSlice)
      continue;
    LSNode *n = &slice->nodes[slice->count++];
    n->flags = l->flags;
    groupFlags |= l->flags;
    n->data = l->data;
    n->name = l->name;
    n->evaluate = l->funcs ? l->funcs->evaluate : NULL;
    if (l->funcs && l->funcs->sliceInt)
      n->value = l->funcs->sliceInt(l->data, l->wanted, context);
    else if (l->funcs && l->funcs->sliceObject)
      n->object = l->funcs->sliceObject(l->data, l->wanted, context);
    if (!(n->object ? LShaderSlicePlaced(n->object) : (n->flags & LSHADERf_PLACED) != 0))
      placed = 0;
  }
  slice->plainRun = !(groupFlags & (LSHADERf_OUTPUT | LSHADERf_GROUPEND | LSHADERf_GROUPSTART));
  slice->placed = placed;
  PrepareWalk(slice, groupFlags);
  MakeOps(slice);
  XObject obj = XObjectAllocate("slice.lShader", slice, gTblx.sliceIID);
  if (!obj)
    CkptRecover(KXe_FAILED);
  CkptEnd();
  if (out)
    *out = obj;
  else
    XObjectRelease(obj);
  return 0;
}

/* ---- Evaluation ------------------------------------------------------------------------------------ */

/* The group word of "surfFlags" (bytes 48 to 51) looked up, and the packet's offset from the
   cursor kept in the vector when it is held plain at the current level (a typed vector's tables
   and stride are fixed when it is made, so the offset holds for its life). */
__attribute__((noinline)) static uint32_t *ShadeFlagsLookedUp(GV *v) {
  if (v->type && v->block.cursorLevel == (int32_t)v->current) {
    if (uint8_t *p = (uint8_t *)SVec_PlainAtCursor(v, gTblx.surfFlagsIndex)) {
      __atomic_store_n(&v->surfFlagsAt, (int32_t)(p - v->block.cursor), __ATOMIC_RELAXED);
      return (uint32_t *)(p + 48);
    }
  }
  uint8_t *p = (uint8_t *)SVec_Packet(v, gTblx.surfFlagsIndex, GV_WRITE);
  return p ? (uint32_t *)(p + 48) : NULL;
}

/* The group word at the vector's cursor: at the kept offset while the cursor is at the current
   level, else (or before the first look-up) as GVPacket finds it for writing. */
static inline __attribute__((always_inline)) uint32_t *ShadeFlags(GV *v) {
  const int32_t at = __atomic_load_n(&v->surfFlagsAt, __ATOMIC_RELAXED);
  if (at >= 0 && v->block.cursorLevel == (int32_t)v->current)
    return (uint32_t *)(v->block.cursor + at + 48);
  return ShadeFlagsLookedUp(v);
}

/* A group step op other than OP_GROUPED (its run null) at the vector, with *sf
** the packet the last take found: the op the walk goes on after (a re-run
** step takes the next op with it).  Out of line, so that the walk's own loop
** keeps only the registers of its calls. */
__attribute__((noinline)) static const LSOp *RunStep(const LSOp *op, GV *v, uint32_t **sf) {
  switch (op->value) {
  case STEP_CLEAR_NOW: {
    uint32_t *now = ShadeFlags(v);
    if (now)
      *now &= ~LSHADER_GROUP_BIT;
    break;
  }
  case STEP_FETCH:
    *sf = ShadeFlags(v);
    break;
  case STEP_SET:
    if (*sf)
      **sf |= LSHADER_GROUP_BIT;
    break;
  case STEP_RERUN: {
    /* The next op, the node's run, only when the group layer's first word is 0. */
    const uint32_t *word = gReEval ? (const uint32_t *)GVPacket(v, gTblx.groupLayerIndex, GV_READ) : NULL;
    if (!word || *word != 0)
      op++;
    break;
  }
  default:
    if (*sf)
      **sf &= ~LSHADER_GROUP_BIT;
    break;
  }
  return op;
}

/* Runs the slice's ops in turn (see MakeOps): the walk its steps, its program
** or its plain run of nodes give. */
static KxResult M_Evaluate(XObject self, GV *v) {
  const LSlice *slice = (const LSlice *)((XCOMInstance *)self->instance)->data;
  uint32_t *sf = NULL;
  for (const LSOp *op = slice->ops, *end = op + slice->opCount; op < end; op++) {
    if (op->run) {
      op->run(op->data, v, op->value);
    } else if (op->value == OP_GROUPED) {
      uint32_t *taken = ShadeFlags(v);
      sf = taken;
      if (taken)
        *taken |= LSHADER_GROUP_BIT;
      op++;
      op->run(op->data, v, op->value);
      if (taken)
        *taken &= ~LSHADER_GROUP_BIT;
    } else {
      op = RunStep(op, v, &sf);
    }
  }
  return 0;
}

/* Tblx_LShaderSliceAbsorbedPair: see tblxint.h. */
int32_t Tblx_LShaderSliceAbsorbedPair(XObject slice, LShaderRun runs[2]) {
  memset(runs, 0, 2 * sizeof *runs);
  const LSlice *record = SliceRecord(slice);
  if (!record || record->opCount != 2 || !gAbsorbedRun)
    return 0;
  const LSOp *ops = record->ops;
  if (ops[0].run != gAbsorbedRun || !ops[1].run || ops[1].run == RunSubSlice || ops[1].run == RunNothing)
    return 0;
  for (int i = 0; i < 2; i++)
    runs[i] = LShaderRun{ops[i].run, ops[i].data, ops[i].value};
  return 1;
}

/* LShaderSlicePlaced: see tblx.h. */
int32_t LShaderSlicePlaced(XObject slice) {
  const LSlice *record = SliceRecord(slice);
  return record ? record->placed : 0;
}

/* ---- Dumps ----------------------------------------------------------------------------------------- */

void Tblx_LShaderDumpLines(XObject shader) {
  LShader *s = RecOrNull(shader);
  if (!s)
    return;
  DBSprintf_SkipDBtest("tableaudump", "lshader %p (%s)\n", (void *)shader, LShaderCategory(shader));
  for (LShaderLayer *l = First(s); l; l = Next(l))
    DBSprintf_SkipDBtest("tableaudump", "  node %p(%p) : %s \n", (const void *)l->funcs, l->data,
                         l->name ? l->name : "(unknown)");
  DBSprintf_SkipDBtest("tableaudump", "\n");
}

void LShaderDumpCount(void) {
  if (DBtest("tableaudump"))
    DBSprintf_SkipDBtest("tableaudump", "Number of currently allocated LShaders = %d\n",
                         (int)LShaderAllocatedCount());
}

void LShaderDump(XObject shader) {
  if (DBtest("tableaudump"))
    Tblx_LShaderDumpLines(shader);
}

void LShaderSliceDump(XObject slice) {
  if (!DBtest("tableaudump") || !slice)
    return;
  const LSlice *sl = (const LSlice *)XObjectCastTrans(slice);
  DBSprintf_SkipDBtest("tableaudump", "\n");
  DBSprintf_SkipDBtest("tableaudump", "LShaderSlice 0x%p Nodes :\n", (void *)slice);
  for (int32_t i = (int32_t)sl->count - 1; i >= 0; i--) {
    const LSNode *n = &sl->nodes[i];
    if (n->evaluate == StaticRunEvaluate) {
      const StaticRun *run = (const StaticRun *)n->data;
      for (uint32_t k = 0; k < run->count; k++)
        DBSprintf_SkipDBtest("tableaudump", "  LSNode : %s \n", run->names[k] ? run->names[k] : "(unknown)");
      continue;
    }
    if (IsAbsorbing(n)) {
      const char *name = ((const LShaderAbsorbed *)n->data)->name;
      DBSprintf_SkipDBtest("tableaudump", "  LSNode : %s \n", name ? name : "(unknown)");
    }
    DBSprintf_SkipDBtest("tableaudump", "  LSNode : %s \n", n->name ? n->name : "(unknown)");
  }
  DBSprintf_SkipDBtest("tableaudump", "\n");
}

/* ---- Registration ------------------------------------------------------------------------------------ */

#define TBX_SHADER_ENTRY_(s, n, r, p) (XCOMMethod)M_##n,
static XCOMMethod gShaderMethods[TABLEAUSHADER_SLOTS] = {
    NULL, NULL, NULL, TABLEAUSHADER_METHODS(TBX_SHADER_ENTRY_)};
static XCOMMethod gSliceMethods[LSHADERSLICE_SLOTS] = {
    NULL, NULL, NULL, LSHADERSLICE_METHODS(TBX_SHADER_ENTRY_)};
#undef TBX_SHADER_ENTRY_

void LShaderRegister(void) {
  if (Tblx_Registered(2))
    return;
  if (!Tblx_Registered(1))
    TableauRegister();
  gTblx.sliceIID = GUIDLookup(LSHADERSLICE_IID_TEXT);
  if (!gTblx.sliceIID)
    CkptRecover(KXe_FAILED);
  Tblx_DefineClass("lShader", ShaderRef);
  XCOMSetContainer("lShader", ShaderContainer);
  XCOMAddInterface("lShader", gTblx.shaderIID, gShaderMethods);
  Tblx_DefineClass("slice.lShader", SliceRef);
  XCOMAddInterface("slice.lShader", gTblx.sliceIID, gSliceMethods);
  gTblx.surfFlagsIndex = VPacketOffset("sample", "surfFlags");
  gTblx.groupLayerIndex = VPacketOffset("sample", "groupLayer");
  gTblx.dissolveIndex = VPacketOffset("sample", "sample.dissolve");
  gTblx.particleIndex = VPacketOffset("sample", "particleSample");
  gTblx.lshaderPort = GlobalPortAcquire("lshaderPort", &gTblx, &gTblx, NULL);
  gTblx.hidden = HideShaderAllocate(NULL);
  gTblx.registered |= 2;
}
