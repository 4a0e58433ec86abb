/*
** The group evaluator "sfilt.txtrGroup": a "mask" group at render time.
**
** A group holds the evaluation stack of its members and, per mesh bin it
** is bound in, a context whose inner layered shader shades the members.
** Evaluate blends that shader's result over the values below by the
** group's opacity, blend mode and invert flag.
**
** Threads.  Bind and RequestFeatures may run on one thread while workers
** evaluate on others.  The bound entries (mask slice, shading slice,
** context) are therefore an append-only array published with release
** stores: a worker reads the count, then the array, then the entry's
** context, without a lock.  A grown array keeps the old one (retired)
** until the evaluator is destroyed.  Contexts are added and removed under
** the shade lock, a leaf lock under which only heap blocks are taken and
** given back.  A removed context's entries are nulled atomically and the
** context itself is kept until the evaluator's destruction, so a worker
** that read it before the removal still reads a whole record.  The
** layered-shader builder's nodal evaluator, build word and item reach Bind
** through a per-thread record (TextureGroupSetBuildContext).
*/
#include <string.h>

#include <brevik/heap.h>
#include <brevik/hygraph.h>
#include <brevik/port.h>

#include "talmor/svec.h"
#include "talmor/svpacket.h"
#include "talmor/rndjob.h"
#include "talmor/tblx.h"

#include "shade/shadeint.h"

#define GROUP_LOG_ERROR 3u

typedef struct GroupRec GroupRec;

/* A group's context of one key (bin, shaded item, surface kind, nodal
** evaluator, build word): the group's packets and its inner shader there. */
typedef struct GroupBinEntry {
  MeshBin *bin;
  CineItem *item;
  int32_t kind;
  XObject nodal;
  uint32_t word;
  XObject vtype;  /* "sample" with the group's packets (owned) */
  XObject shader; /* the inner layered shader (owned), null until the builder sets it */
  GroupRec *group;
} GroupBinEntry;

/* One bound entry: the slices a Bind made of a context's inner shader. */
typedef struct GroupEntry {
  XObject maskSlice, shadeSlice; /* owned, may be null */
  GroupBinEntry *ctx;            /* atomic: null once the context is removed */
  uint32_t word;                 /* the build word of its context */
} GroupEntry;

struct GroupRec {
  XObject evaluator; /* the inner stack's top (held by the stack), or null */
  XObject effect;    /* owned, may be null */
  XObject vtype;     /* the effect's and the group's packets (owned), with an effect */
  XObject groupType; /* "sample.mask", "shaderType" (owned) */
  XObject maskType;  /* "sample.groupMask" (owned) */
  Ord contexts;      /* live contexts, under the shade lock */
  Ord retired;       /* removed contexts and replaced entry arrays, freed at destruction */
  GroupEntry **entries; /* atomic pointer; entries never move */
  int32_t count;        /* atomic */
  int32_t capacity;
  EvalStack *stack;
  CineItem *maskItem, *group, *parent;
  double opacity;
  char *tag, *tagType, *effectName;
  int32_t enable, blend, invert, gldisp, subMask, surfType, addLayer, parentSubMask;
  int32_t verdict;
  uint32_t tagCode;
  int32_t listening;
};

/* The builder's part of a context key, per thread. */
static thread_local struct {
  XObject nodal;
  uint32_t word;
  CineItem *item;
} tBuild;

/* TextureGroupSetBuildContext: see shade.h. */
void TextureGroupSetBuildContext(XObject nodal, uint32_t word, CineItem *item) {
  tBuild.nodal = nodal;
  tBuild.word = word;
  tBuild.item = item;
}

static GroupRec *GroupOf(XObject self) { return self ? (GroupRec *)XObjectCastTrans(self) : NULL; }

/* ---- Lifetime -------------------------------------------------------------------------------------- */

static void FreeCtx(GroupBinEntry *c) {
  XObjectRelease(c->vtype);
  XObjectRelease(c->shader);
  FreeHeap(c, sizeof *c);
}

typedef struct RetiredArray {
  GroupEntry **entries;
  int32_t capacity;
} RetiredArray;

static void MeshBinListener(void *key, void *clientData, uint32_t event, uint64_t data);
static void NodalListener(void *key, void *clientData, uint32_t event, uint64_t data);

static void FreeGroup(GroupRec *g) {
  if (g->listening) {
    GlobalPortDetach("nshadePort", g);
    GlobalPortDetach("mbinPort", g);
  }
  if (g->stack)
    EvalStackRelease(g->stack);
  XObjectRelease(g->effect);
  XObjectRelease(g->vtype);
  XObjectRelease(g->groupType);
  XObjectRelease(g->maskType);
  for (uint32_t i = 0; i < g->contexts.count; i++)
    FreeCtx((GroupBinEntry *)OrdAt(&g->contexts, (int)i));
  OrdFree(&g->contexts);
  for (uint32_t i = 0; i < g->retired.count; i++) {
    void *p = OrdAt(&g->retired, (int)i);
    if (((uintptr_t)p & 1u) == 0) {
      FreeCtx((GroupBinEntry *)p);
    } else {
      RetiredArray *a = (RetiredArray *)((uintptr_t)p & ~(uintptr_t)1u);
      FreeHeap(a->entries, sizeof *a->entries * (size_t)a->capacity);
      FreeHeap(a, sizeof *a);
    }
  }
  OrdFree(&g->retired);
  for (int32_t i = 0; i < g->count; i++) {
    GroupEntry *e = g->entries[i];
    XObjectRelease(e->maskSlice);
    XObjectRelease(e->shadeSlice);
    FreeHeap(e, sizeof *e);
  }
  if (g->entries)
    FreeHeap(g->entries, sizeof *g->entries * (size_t)g->capacity);
  StringFree(g->tag);
  StringFree(g->tagType);
  StringFree(g->effectName);
  FreeHeap(g, sizeof *g);
}

static void GroupRef(void *data, int32_t first) {
  if (!first && data)
    FreeGroup((GroupRec *)data);
}
static void FreeGroupArm(void *data) { FreeGroup((GroupRec *)data); }

/* ---- Contexts ------------------------------------------------------------------------------------- */

static int32_t SameKey(const GroupBinEntry *c, MeshBin *bin, CineItem *item, int32_t kind, XObject nodal,
                       uint32_t word) {
  return c->bin == bin && c->item == item && c->kind == kind && c->nodal == nodal && c->word == word;
}

/* The context of the key; the caller holds the shade lock. */
static GroupBinEntry *FindCtx(GroupRec *g, MeshBin *bin, int32_t kind) {
  for (uint32_t i = 0; i < g->contexts.count; i++) {
    GroupBinEntry *c = (GroupBinEntry *)OrdAt(&g->contexts, (int)i);
    if (SameKey(c, bin, tBuild.item, kind, tBuild.nodal, tBuild.word))
      return c;
  }
  return NULL;
}

/* Adds made unless a context of its key is there; the context kept.  Raises. */
static GroupBinEntry *InsertCtx(GroupRec *g, GroupBinEntry *made, MeshBin *bin, int32_t kind) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  Shade_LockArmed();
  GroupBinEntry *c = FindCtx(g, bin, kind);
  if (!c) {
    OrdAppend(&g->contexts, made); /* the last step that may raise */
    c = made;
  }
  CkptEnd();
  return c;
}

/* The context of the key, made when missing.  Raises. */
static GroupBinEntry *FindOrMakeCtx(GroupRec *g, MeshBin *bin, int32_t kind) {
  MTEnterCS(gShade.lock);
  GroupBinEntry *c = FindCtx(g, bin, kind);
  MTLeaveCS(gShade.lock);
  if (c)
    return c;
  GroupBinEntry *volatile made = NULL;
  if (CKPT_BEGIN()) {
    if (made)
      FreeCtx(made);
    CkptPropagate();
    return NULL;
  }
  made = (GroupBinEntry *)StdAlloc(sizeof(GroupBinEntry));
  made->bin = bin, made->item = tBuild.item, made->kind = kind;
  made->nodal = tBuild.nodal, made->word = tBuild.word, made->group = g;
  made->vtype = VTypeAllocate("sample");
  if (!made->vtype)
    CkptRecover(KXe_OUTOFMEMORY);
  VTypeMerge(made->vtype, g->groupType);
  c = InsertCtx(g, made, bin, kind);
  CkptEnd();
  if (c != made)
    FreeCtx(made);
  return c;
}

/* Appends one bound entry under the shade lock: its index.  Raises. */
static int32_t AppendEntry(GroupRec *g, GroupEntry *e) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return -1;
  }
  Shade_LockArmed();
  if (g->count == g->capacity) {
    int32_t capacity = g->capacity ? g->capacity * 2 : 8;
    GroupEntry **grown = (GroupEntry **)StdAlloc(sizeof *grown * (size_t)capacity);
    CkptArm2PS(0, FreeHeap, grown, sizeof *grown * (size_t)capacity);
    if (g->entries) {
      RetiredArray *old = (RetiredArray *)StdAlloc(sizeof *old);
      CkptArm2PS(0, FreeHeap, old, sizeof *old);
      old->entries = g->entries;
      old->capacity = g->capacity;
      OrdAppend(&g->retired, (void *)((uintptr_t)old | 1u)); /* the last step that may raise */
      memcpy(grown, g->entries, sizeof *grown * (size_t)g->count);
    }
    __atomic_store_n(&g->entries, grown, __ATOMIC_RELEASE);
    g->capacity = capacity;
  }
  g->entries[g->count] = e;
  __atomic_store_n(&g->count, g->count + 1, __ATOMIC_RELEASE);
  int32_t index = g->count - 1;
  CkptEnd();
  return index;
}

/* Removes every context that matches; the caller holds the shade lock. */
static void RemoveCtxs(GroupRec *g, MeshBin *bin, XObject nodal) {
  for (uint32_t i = 0; i < g->contexts.count;) {
    GroupBinEntry *c = (GroupBinEntry *)OrdAt(&g->contexts, (int)i);
    if ((bin && c->bin == bin) || (nodal && c->nodal == nodal)) {
      for (int32_t k = 0; k < g->count; k++)
        if (__atomic_load_n(&g->entries[k]->ctx, __ATOMIC_ACQUIRE) == c)
          __atomic_store_n(&g->entries[k]->ctx, (GroupBinEntry *)NULL, __ATOMIC_RELEASE);
      OrdAppend(&g->retired, c); /* workers may still read it: freed with the evaluator */
      OrdRemove(&g->contexts, NULL, (int)i);
    } else {
      i++;
    }
  }
}

static void RemoveArmed(GroupRec *g, MeshBin *bin, XObject nodal) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL); /* out of memory for the retired list: the contexts stay */
    return;
  }
  Shade_LockArmed();
  RemoveCtxs(g, bin, nodal);
  CkptEnd();
}

static void MeshBinListener(void *key, void *clientData, uint32_t event, uint64_t data) {
  (void)clientData;
  if (event == 1 && data)
    RemoveArmed((GroupRec *)key, (MeshBin *)(uintptr_t)data, NULL);
}

static void NodalListener(void *key, void *clientData, uint32_t event, uint64_t data) {
  (void)clientData;
  if (event == 1 && data)
    RemoveArmed((GroupRec *)key, NULL, (XObject)(uintptr_t)data);
}

/* TextureGroupSetShader: see shade.h. */
KxResult TextureGroupSetShader(XObject group, MeshBin *bin, int32_t kind, XObject shader) {
  GroupRec *g = GroupOf(group);
  if (!g)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  GroupBinEntry *c = FindOrMakeCtx(g, bin, kind);
  MTEnterCS(gShade.lock);
  XObject old = c->shader;
  c->shader = XObjectAddRef(shader);
  MTLeaveCS(gShade.lock);
  XObjectRelease(old);
  CkptEnd();
  return 0;
}

/* Takes one thing of the build word out of the group under the shade lock
** (an entry's slices, else a live or removed context) and frees it after
** leaving the lock: 0 when nothing of the word is left. */
static int32_t DropOne(GroupRec *g, uint32_t word) {
  XObject slices[2] = {NULL, NULL};
  GroupBinEntry *gone = NULL;
  int32_t found = 0;
  MTEnterCS(gShade.lock);
  for (int32_t k = 0; k < g->count && !found; k++) {
    GroupEntry *e = g->entries[k];
    if (e->word != word || (!e->maskSlice && !e->shadeSlice && !__atomic_load_n(&e->ctx, __ATOMIC_ACQUIRE)))
      continue;
    __atomic_store_n(&e->ctx, (GroupBinEntry *)NULL, __ATOMIC_RELEASE);
    slices[0] = e->maskSlice, slices[1] = e->shadeSlice;
    e->maskSlice = e->shadeSlice = NULL;
    found = 1;
  }
  for (uint32_t i = 0; i < g->contexts.count && !found; i++) {
    GroupBinEntry *c = (GroupBinEntry *)OrdAt(&g->contexts, (int)i);
    if (c->word == word) {
      OrdRemove(&g->contexts, NULL, (int)i);
      gone = c, found = 1;
    }
  }
  for (uint32_t i = 0; i < g->retired.count && !found; i++) {
    void *p = OrdAt(&g->retired, (int)i);
    if (((uintptr_t)p & 1u) == 0 && ((GroupBinEntry *)p)->word == word) {
      OrdRemove(&g->retired, NULL, (int)i);
      gone = (GroupBinEntry *)p, found = 1;
    }
  }
  MTLeaveCS(gShade.lock);
  XObjectRelease(slices[0]);
  XObjectRelease(slices[1]);
  if (gone)
    FreeCtx(gone);
  return found;
}

/* TextureGroupDropContexts: see shade.h. */
void TextureGroupDropContexts(XObject group, uint32_t word) {
  const char *kind = group ? XObjectType(group) : NULL;
  GroupRec *g = kind && strcmp(kind, "sfilt.txtrGroup") == 0 ? GroupOf(group) : NULL;
  if (!g)
    return;
  while (DropOne(g, word)) {
  }
}

/* TextureGroupSetVerdict: see shade.h. */
void TextureGroupSetVerdict(XObject group, int32_t verdict) {
  GroupRec *g = GroupOf(group);
  if (g)
    g->verdict = verdict;
}

/* ---- textureEval ------------------------------------------------------------------------------------ */

static KxResult G_Setup(XObject self, int32_t pass) {
  (void)self, (void)pass;
  return 0;
}
static void G_Cleanup(XObject self) { (void)self; }

static XObject Slice(XObject shader, XObject type, const char *context) {
  XObject slice = NULL;
  if (TBX_CALL(TBXSHADER, TbxShader, shader, Slice)(shader, type, (void *)context, &slice) < 0)
    return NULL;
  return slice;
}

static int32_t G_Bind(XObject self, XObject passType, const char *context, MeshBin *bin, int32_t kind) {
  GroupRec *g = GroupOf(self);
  if (!g)
    return -1;
  GroupEntry *volatile e = NULL;
  if (CKPT_BEGIN()) {
    if (e) {
      XObjectRelease(e->maskSlice);
      XObjectRelease(e->shadeSlice);
      FreeHeap(e, sizeof *e);
    }
    CkptSuckCode(NULL);
    return -1;
  }
  GroupBinEntry *c = FindOrMakeCtx(g, bin, kind);
  int32_t index;
  if (!c->shader) {
    index = __atomic_load_n(&g->count, __ATOMIC_ACQUIRE) - 1;
  } else {
    e = (GroupEntry *)StdAlloc(sizeof *e);
    e->maskSlice = Slice(c->shader, g->maskType, context);
    e->shadeSlice = Slice(c->shader, passType, context);
    e->ctx = c;
    e->word = c->word;
    index = AppendEntry(g, e);
  }
  CkptEnd();
  return index;
}

static void G_RequestFeatures(XObject self, XObject shaderType, XObject request, MeshBin *bin, int32_t kind) {
  GroupRec *g = GroupOf(self);
  if (!g)
    return;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  GroupBinEntry *c = FindOrMakeCtx(g, bin, kind);
  if (c->shader)
    TBX_CALL(TBXSHADER, TbxShader, c->shader, SetupLayers)(c->shader, shaderType, request);
  CkptEnd();
}

static void SliceEvaluate(XObject slice, GV *vector) { TBX_CALL(TBXSLICE, TbxSlice, slice, Evaluate)(slice, vector); }

/* What the inner shader's evaluation of one group pass works on. */
typedef struct GroupPass {
  const GroupRec *g;
  GroupEntry *e;
  XObject type; /* the packets the group blends */
  GV *vector;
  SVPktMask *m;
  SVPktRay *ray;
  SVPktGroupLayer *gl;
  GV *below; /* the scratch copy of the sample to blend back over, or null */
} GroupPass;

/* The inner shader run over the sample at the group's opacity o, then
** inverted and blended back over the values below; the opacity, times the
** group mask value for a sub-mask, is returned. */
static double ShadeInner(const GroupPass *p, double o) {
  const GroupRec *g = p->g;
  float importance = p->ray ? p->ray->importance : 0.0f;
  int32_t wordD = p->gl ? p->gl->groupWordD : 0;
  if (p->below)
    GVCopyTypeFast(p->below, p->vector, p->type);
  if (p->gl)
    p->gl->groupWordD = 0;
  if (p->ray)
    p->ray->importance = (float)(o * importance);
  SliceEvaluate(p->e->shadeSlice, p->vector);
  if (g->subMask) {
    o *= p->m ? p->m->groupMaskValue : 1.0;
    if (p->ray)
      p->ray->importance = (float)(importance * o);
  }
  if (g->invert)
    GVInvertTypeFast(p->vector, p->type);
  if ((o != 1.0 || g->blend != 0) && p->below)
    GVBlendTypeFast(p->vector, p->below, p->vector, o, g->blend, p->type);
  if (p->gl)
    p->gl->groupWordD = wordD;
  if (p->ray)
    p->ray->importance = importance;
  return o;
}

/* A bucket whose mask list of ray depth 0 (the only depth that keeps
** masks) gathers a group's own masks, and the outer list set aside. */
typedef struct MaskSwap {
  Bucket *bucket;
  Ord outer;
} MaskSwap;

/* Frees the group's list and puts the outer one back: armed to run on a
** failure as well as at the end of the gathering. */
static void RestoreOuterMasks(void *data) {
  MaskSwap *swap = (MaskSwap *)data;
  BucketFreeOutputMasks(&swap->bucket->outputMasks[0]);
  swap->bucket->outputMasks[0] = swap->outer;
}

/* ShadeInner with the group's own masks gathered in an empty list of the
** bucket and merged into the outer list, scaled by the opacity returned.
** A failure on the way (the inner shader's or the merge's allocations)
** gives the bucket its outer list back, gives the scratch vector back when
** one was taken, and passes on. */
static double GatherMasks(const GroupPass *p, double o, Bucket *bucket, int32_t scratchTaken) {
  MaskSwap swap = {bucket, bucket->outputMasks[0]};
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0.0;
  }
  OrdInit(&bucket->outputMasks[0]);
  CkptArm1(1, RestoreOuterMasks, &swap);
  if (scratchTaken)
    CkptArm0(0, ShadeScratchGive);
  const double done = ShadeInner(p, o);
  BucketMergeOutputMasks(bucket, &swap.outer, (float)done);
  CkptEnd(); /* RestoreOuterMasks */
  return done;
}

/* The surface-type and add-layer test of the sample's group state: 0 when
** the group does nothing here. */
static int32_t SurfacePasses(const GroupRec *g, GV *vector) {
  if (!g->surfType)
    return 1;
  const SVPktShaderType *t = SVShaderType(vector);
  SVPktGroupLayer *gl = SVGroupLayer(vector);
  if (!t || (uint32_t)g->surfType != t->shaderWordA)
    return 0;
  if (g->addLayer && g->surfType == 2 && gl) {
    if (gl->groupCounting == 0 || gl->groupWordE < 1) {
      int32_t differed = (uint32_t)gl->groupWordD != t->shaderSelect;
      gl->groupWordD++;
      if (differed)
        return 0;
    } else {
      gl->groupWordC++;
    }
  }
  if (g->surfType == 2 && gl)
    gl->groupWordE++;
  return 1;
}

static void G_Evaluate(XObject self, XObject nodal, GV *vector, int32_t pass) {
  (void)nodal;
  GroupRec *g = GroupOf(self);
  if (!g || !vector || pass < 0 || !g->enable || g->opacity == 0.0)
    return;
  if (pass >= __atomic_load_n(&g->count, __ATOMIC_ACQUIRE))
    return;
  if (!SurfacePasses(g, vector))
    return;
  GroupEntry *e = __atomic_load_n(&g->entries, __ATOMIC_ACQUIRE)[pass];
  GroupBinEntry *c = __atomic_load_n(&e->ctx, __ATOMIC_ACQUIRE);
  if (!c) {
    if (gShade.log)
      LogMessageSimple(gShade.log, GROUP_LOG_ERROR,
                       "Group_Eval() has no shader evaluation path. "
                       "That means that a mesh bin was destroyed independently of its mesh item.");
    return;
  }
  SVPktMask *m = SVMaskPacket(vector);
  SVPktRay *ray = SVRayPacket(vector);
  SVPktGroupLayer *gl = SVGroupLayer(vector);
  float maskValue = (g->tag && *g->tag) || g->maskItem ? 1.0f : g->subMask ? 0.0f : 1.0f;
  if (g->verdict == 2)
    maskValue = 0.0f;
  SVPktMask kept = {};
  if (m) {
    kept = *m;
    m->groupMaskValue = maskValue;
  }
  double o = g->opacity;
  GV *scratch = NULL;
  int32_t stuck = 0; /* no scratch vector where one is needed: the sample stays as it was */
  if (e->maskSlice && (!gl || gl->groupCounting == 0)) {
    scratch = ShadeScratchTake();
    if (scratch) {
      GVCopyTypeFast(scratch, vector, c->vtype);
      SliceEvaluate(e->maskSlice, vector);
      o = (m ? m->groupMaskValue : 1.0) * g->opacity;
      GVCopyTypeFast(vector, scratch, c->vtype);
      if (m)
        m->groupMaskValue = maskValue;
    } else {
      stuck = 1;
    }
  }
  int32_t blendBack = o != 1.0 || g->blend != 0 || g->subMask;
  if (!stuck && o > 0.0 && e->shadeSlice && blendBack && !scratch && !(scratch = ShadeScratchTake()))
    stuck = 1;
  if (!stuck && o > 0.0 && e->shadeSlice) {
    GroupPass p = {g, e, g->effect ? g->vtype : c->vtype, vector, m, ray, gl, blendBack ? scratch : NULL};
    Bucket *bucket = SVGetBucket(vector);
    if (bucket && bucket->settings && (bucket->settings->renderFlags & RENDERf_OUTPUT_MASKS) &&
        bucket->rayDepth == 0)
      o = GatherMasks(&p, o, bucket, scratch != NULL);
    else
      o = ShadeInner(&p, o);
  }
  if (scratch)
    ShadeScratchGive();
  if (ShadeInspector() && ray && ray->depth == 0) {
    double words[5] = {o, g->opacity, 0.0, 0.0, 0.0};
    ShadeInspectorSetValue(g->group, ray->bucketWord, 0, words, g->opacity);
  }
  if (m && g->verdict != 2) {
    *m = kept;
    m->groupMaskValue = maskValue;
  }
}

static int32_t G_Blend(XObject self, double *opacity, int32_t *invert, int32_t *mode) {
  GroupRec *g = GroupOf(self);
  if (!g)
    return 0;
  if (opacity) *opacity = g->opacity;
  if (invert) *invert = g->invert;
  if (mode) *mode = g->blend;
  return g->enable;
}
static KxResult G_GetVType(XObject self, XObject *out) {
  GroupRec *g = GroupOf(self);
  if (!g || !out)
    return KXe_BADARG;
  *out = XObjectAddRef(g->groupType);
  return 0;
}
static KxResult G_GetItem(XObject self, CineItem **out) {
  GroupRec *g = GroupOf(self);
  if (!g || !out)
    return KXe_BADARG;
  *out = g->group;
  return 0;
}

static TextureEvalMethods gGroupMethods = {
    NULL,         NULL,    NULL, G_Setup, G_Cleanup,  G_Evaluate, NULL,        G_Bind,      G_RequestFeatures,
    Nil_Smoothing, G_Blend, NULL, G_GetVType, NULL, G_GetItem, Nil_Implicit, Nil_Shader, Nil_Material,
    NULL,         NULL};

/* ---- textureMask, textureVMap, the stack-filter view ------------------------------------------------- */

static uint32_t GM_TagType(XObject self) {
  GroupRec *g = GroupOf(self);
  return g ? g->tagCode : 0;
}
static KxResult GM_Tag(XObject self, const char **out) {
  GroupRec *g = GroupOf(self);
  if (!g || !out)
    return KXe_BADARG;
  *out = g->tag;
  return 0;
}
static KxResult GM_MaskItem(XObject self, CineItem **out) {
  GroupRec *g = GroupOf(self);
  if (!g || !out)
    return KXe_BADARG;
  *out = g->maskItem;
  return 0;
}
static int32_t GM_SurfaceType(XObject self) {
  GroupRec *g = GroupOf(self);
  return g ? g->surfType : 0;
}
static KxResult GM_Stack(XObject self, EvalStack **out) {
  GroupRec *g = GroupOf(self);
  if (!g || !out)
    return KXe_BADARG;
  *out = g->stack;
  return 0;
}
static int32_t GM_SubMask(XObject self) {
  GroupRec *g = GroupOf(self);
  return g ? g->subMask : 0;
}
static int32_t GM_ParentSubMask(XObject self) {
  GroupRec *g = GroupOf(self);
  return g ? g->parentSubMask : 0;
}
static int32_t GM_AddLayer(XObject self) {
  GroupRec *g = GroupOf(self);
  return g ? g->addLayer : 0;
}
static TextureMaskMethods gGroupMaskMethods = {NULL,       NULL,           NULL,     GM_TagType,
                                               GM_Tag,     GM_MaskItem,    GM_SurfaceType, GM_Stack,
                                               GM_SubMask, GM_ParentSubMask, GM_AddLayer};

static int32_t GV_Count(XObject self) {
  (void)self;
  return 0;
}
static KxResult GV_Name(XObject self, int32_t index, const char **out) {
  (void)self, (void)index, (void)out;
  return KXe_NOTIMPL;
}
static uint32_t GV_Type(XObject self, int32_t index) {
  (void)self, (void)index;
  return 0;
}
static TextureVMapMethods gGroupVMapMethods = {NULL, NULL, NULL, GV_Count, GV_Name, GV_Type};

static const char *GF_Kind(XObject self) {
  (void)self;
  return "group:_internal";
}
static XCOMMethod gGroupStackMethods[7] = {NULL, NULL, NULL, (XCOMMethod)GF_Kind,
                                           (XCOMMethod)Shade_StackFilterCompare,
                                           (XCOMMethod)Shade_StackFilterUpdate,
                                           (XCOMMethod)Shade_StackFilterIdentity};

void Shade_DefineGroupObject(void) {
  if (!XCOMObjectDefined("sfilt.txtrGroup"))
    XCOMDefineObject("sfilt.txtrGroup", GroupRef);
  XCOMAddInterface("sfilt.txtrGroup", gShade.evalIID, (XCOMMethod *)&gGroupMethods);
  XCOMAddInterface("sfilt.txtrGroup", gShade.maskIID, (XCOMMethod *)&gGroupMaskMethods);
  XCOMAddInterface("sfilt.txtrGroup", gShade.vmapIID, (XCOMMethod *)&gGroupVMapMethods);
  XCOMAddInterface("sfilt.txtrGroup", gShade.filterIID, gGroupStackMethods);
}

/* ---- The "mask" layer type ---------------------------------------------------------------------------- */

static uint32_t GroupFlags(XObject view, const TextureLayerChanDesc *desc) {
  (void)view;
  if (!desc || desc->code < 0 || desc->code >= TLAYER_CHAN_FIRST)
    return 1;
  return 2;
}

static void GroupAddInputs(XObject view, CineModEvalObj *eval, CineItem *item) { (void)view, (void)eval, (void)item; }

/* The first item linked from the group in "shadeLoc" of a mask item type, or null. */
static CineItem *MaskItemOf(CineItem *group) {
  HyGraph *graph = Shade_LocGraph(group);
  int32_t links = graph ? HyGraphFwdCount(graph, group) : 0;
  const int32_t *types = CineMaskTypes();
  for (int32_t i = 0; i < links; i++) {
    CineItem *to = (CineItem *)HyGraphFwdByIndex(graph, group, i);
    if (types && CineItemTestTypes(to, types))
      return to;
  }
  return NULL;
}

static double Clamp01(double v) { return v < 0.0 ? 0.0 : v > 1.0 ? 1.0 : v; }

/* allocGroup of the "mask" type: the group evaluator.  Raises. */
static XObject GroupAlloc(XObject view, CineModAttrs *attrs, CineItem *group, int32_t *attribute, int32_t kind) {
  (void)view;
  GroupRec *g = (GroupRec *)StdAlloc(sizeof *g);
  CkptArm1(0, FreeGroupArm, g);
  const int32_t c = *attribute;
  const int32_t own = kind == TLAYER_CHAN_FILTER ? c + 7 : c + 6; /* the group's own channels */
  g->group = group;
  g->parent = CineItemParent(group);
  g->enable = CineEval2AttrGetInt(attrs, c);
  g->opacity = Clamp01(CineEval2AttrGetFloat(attrs, c + 1));
  g->blend = CineEval2AttrGetInt(attrs, c + 2);
  g->invert = CineEval2AttrGetInt(attrs, c + 3);
  g->effectName = Shade_AttrText(attrs, c + 4);
  g->gldisp = CineEval2AttrGetInt(attrs, c + 5);
  g->tag = Shade_AttrText(attrs, own);
  g->tagType = Shade_AttrText(attrs, own + 1);
  g->subMask = CineEval2AttrGetInt(attrs, own + 2);
  g->surfType = CineEval2AttrGetInt(attrs, own + 3);
  g->addLayer = CineEval2AttrGetInt(attrs, own + 4);
  g->tagCode = PTagTypeToID(g->tagType);
  *attribute = c + 13;
  if (TLayerIsGroup(g->parent))
    g->parentSubMask = CineEval2AttrGetInt(attrs, (*attribute)++);
  g->maskItem = MaskItemOf(group);
  g->groupType = VTypeAllocate("sample");
  g->maskType = VTypeAllocate("sample");
  if (!g->groupType || !g->maskType)
    CkptRecover(KXe_OUTOFMEMORY);
  VTypeAddPacket(g->groupType, "sample.mask", VTYPE_READ | VTYPE_WRITE);
  VTypeAddPacket(g->groupType, "shaderType", VTYPE_READ);
  VTypeAddPacket(g->maskType, "sample.groupMask", VTYPE_WRITE);
  if (g->effectName && *g->effectName) {
    g->effect = TextureEffectAllocate(g->effectName);
    g->vtype = VTypeAllocate("sample");
    if (!g->vtype)
      CkptRecover(KXe_OUTOFMEMORY);
    XObject fxType = g->effect ? XObjectQuery(g->effect, gShade.vtypeIID) : NULL;
    if (fxType) {
      VTypeMerge(g->vtype, fxType);
      XObjectRelease(fxType);
    }
    VTypeMerge(g->vtype, g->groupType);
  }
  g->stack = ShadeGroupStack(group, attrs, attribute, kind);
  g->evaluator = TxtrEvalFromStack(g->stack);
  if (!GlobalPortAttach("mbinPort", g, MeshBinListener) || !GlobalPortAttach("nshadePort", g, NodalListener)) {
    g->listening = 1; /* detached again by the clean-up */
    CkptRecover(KXe_FAILED);
  }
  g->listening = 1;
  XObject object = XObjectAllocate("sfilt.txtrGroup", g, gShade.evalIID);
  if (!object)
    CkptRecover(KXe_OUTOFMEMORY);
  return object;
}

const TextureLayerTypeFuncs gShadeGroupFuncs = {NULL, NULL, GroupFlags, GroupAddInputs, GroupAlloc,
                                                NULL, NULL, NULL,       NULL,           NULL};
