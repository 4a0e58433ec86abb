/*
** Falloff items: item type 26 over package "falloff", a kind of locator.
** The item's kind-specific modifier writes a raw falloff object into
** "falloffObj"; "$fallDef" remaps it by the item's strength, invert switch,
** linked texture layers and gradient and writes the result back.  The
** weights a remap hands out: w = s x raw + o (s = strength, o = 0; inverted
** s = -strength, o = 1), times what the falloff's texture layers write into
** "sampleFalloff" at the point, then through the gradient.
**
** A falloff linked to meshes in "deformers" is a deformer of its own too:
** "$fallMeshInf" writes into "deformerObj" an influence that moves those
** meshes by the falloff item's deformation, weighted by the falloff.
**
** Threads: the remap's texture stage runs under the remap's own lock, with a
** sample vector of its own per call, so one remap may serve the deformer's
** batch workers; the rest of a remap only reads.  "$fallDef" and the
** default-gradient listener run on the scene-evaluation thread.
*/
#include <stddef.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/exotype.h>
#include <brevik/heap.h>
#include <brevik/hygraph.h>
#include <brevik/matrix4.h>
#include <brevik/mt.h>
#include <brevik/port.h>
#include <brevik/undo.h>

#include "talmor/dfrm.h"
#include "talmor/eval.h"
#include "talmor/grad.h"
#include "talmor/iloc.h"
#include "talmor/item.h"
#include "talmor/psys.h"
#include "talmor/shade.h"
#include "talmor/svec.h"
#include "talmor/svpacket.h"
#include "talmor/tblx.h"
#include "../eval/evalint.h"
#include "dfrmint.h"

#define FALLOFF_BOUNDLESS ((KxResult)0x5500001) /* the weight may be non-zero everywhere */
#define LAYER_FILTER      6                     /* a texture layer's evaluator channel */
#define FALLOFF_GRADIENT  36

static const IKxFalloffMethods *Table(XObject f) { return (const IKxFalloffMethods *)f->methods; }
static void ReleaseArm(void *object) { XObjectRelease((XObject)object); }

/* ---- "falloff.nil" --------------------------------------------------------------------------- */

static KxResult NilBounds(XObject, DeformBounds *) { return (KxResult)DFRM_NO_INFLUENCE; }
static float NilWeight(XObject, const FVector *, Vertex *, void *) { return 0.0f; }
static KxResult NilBatch(XObject, const VFarray *, Vertex *const *, void *const *, float *w, int32_t n) {
  if (n > 0)
    memset(w, 0, (size_t)n * sizeof *w);
  return 0;
}
static KxResult NilBind(XObject, XObject, const Matrix4 *) { return KXe_NOTIMPL; }
static IKxFalloffMethods gNilMethods = {NULL, NULL, NULL, NilBounds, NilWeight, NilBatch, NilBind};

/* ---- "falloff.remap" ------------------------------------------------------------------------- */

typedef struct FalloffRemap {
  XObject inner;     /* held */
  XObject shader;    /* held, may be null */
  XObject slice;     /* held, may be null */
  Matrix4 inverse;   /* of the item's world matrix, with a slice */
  MTLock lock;       /* the texture stage's, with a slice */
  XObject sampleType; /* the sample vectors' type (held), with a slice */
  GradStack *gradient; /* held, may be null */
  double scale, offset;
  float scaleF, offsetF;
  int32_t scaled; /* scale or offset differs from 1 and 0 */
} FalloffRemap;

static FalloffRemap *RemapOf(XObject self) { return (FalloffRemap *)((XCOMInstance *)self->instance)->data; }

static void FreeRemap(FalloffRemap *r) {
  XObjectRelease(r->slice);
  XObjectRelease(r->shader);
  XObjectRelease(r->sampleType);
  XObjectRelease(r->inner);
  GradStackRelease(r->gradient);
  if (r->lock)
    MTDestroyLock(r->lock);
  FreeHeap(r, sizeof *r);
}
static void RemapRef(void *data, int32_t first) {
  if (!first)
    FreeRemap((FalloffRemap *)data);
}

static void UnlockArm(void *lock) { MTLockUnlock((MTLock)lock); }
static void DestroyGVArm(void *v) { GVDestroy((GV *)v); }

/*
** The texture stage over n weights: for each point the slice runs on a
** sample at the point (world position, and object position in the item's
** frame) with "sampleFalloff" set to 1, and the weight is multiplied by
** what it leaves there.  Raises what the sample vector or the slice raise.
*/
static void TextureStage(const FalloffRemap *r, const VFarray *p, float *w, int32_t n) {
  GV *v = GVCreate("sample", r->sampleType, 0);
  if (!v)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(1, DestroyGVArm, v);
  SVPktPosition *position = SVPositionPacket(v);
  float *falloff = (float *)SVSampleFalloffPacket(v);
  MTLockLock(r->lock);
  CkptArm1(1, UnlockArm, r->lock);
  for (int32_t i = 0; i < n; i++) {
    const Vector world = {p->x[i], p->y[i], p->z[i]};
    Vector local;
    Matrix4Multiply(&local, &r->inverse, &world);
    position->wPos[0] = world.x, position->wPos[1] = world.y, position->wPos[2] = world.z;
    position->oPos[0] = local.x, position->oPos[1] = local.y, position->oPos[2] = local.z;
    *falloff = 1.0f;
    const KxResult rc = TBX_CALL(TBXSLICE, TbxSlice, r->slice, Evaluate)(r->slice, v);
    if (KX_FAILED(rc))
      CkptRecover(rc);
    w[i] *= *falloff;
  }
}

/* The remap's steps after the inner weights, element-wise; raises. */
static void Remap(const FalloffRemap *r, const VFarray *p, float *w, int32_t n) {
  if (r->scaled)
    for (int32_t i = 0; i < n; i++)
      w[i] = r->scaleF * w[i] + r->offsetF;
  if (r->slice)
    TextureStage(r, p, w, n);
  if (r->gradient)
    for (int32_t i = 0; i < n; i++)
      w[i] = (float)GradStackEvaluate(r->gradient, w[i]);
}

static KxResult RemapBatch(XObject self, const VFarray *p, Vertex *const *points, void *const *polygons, float *w,
                           int32_t n) {
  const FalloffRemap *r = RemapOf(self);
  KxResult rc = Table(r->inner)->BatchWeights(r->inner, p, points, polygons, w, n);
  if (rc == KXe_NOTIMPL) {
    for (int32_t i = 0; i < n; i++) {
      const FVector q = {p->x[i], p->y[i], p->z[i]};
      w[i] = Table(r->inner)->Weight(r->inner, &q, points ? points[i] : NULL, polygons ? polygons[i] : NULL);
    }
    rc = 0;
  }
  if (KX_FAILED(rc))
    return rc;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  Remap(r, p, w, n);
  CkptEnd();
  return 0;
}

/* The single form runs the batch steps on one point, so both give the same weights. */
static float RemapWeight(XObject self, const FVector *p, Vertex *point, void *polygon) {
  float x = p->x, y = p->y, z = p->z, w = 0.0f;
  const VFarray one = {&x, &y, &z};
  Vertex *const points[1] = {point};
  void *const polygons[1] = {polygon};
  return KX_FAILED(RemapBatch(self, &one, points, polygons, &w, 1)) ? 0.0f : w;
}

static KxResult RemapBounds(XObject self, DeformBounds *bounds) {
  const FalloffRemap *r = RemapOf(self);
  const KxResult rc = Table(r->inner)->Bounds(r->inner, bounds);
  if (rc == (KxResult)DFRM_NO_INFLUENCE || r->offset == 0.0)
    return rc;
  return FALLOFF_BOUNDLESS;
}

static KxResult RemapBind(XObject self, XObject mesh, const Matrix4 *transform) {
  XObject inner = RemapOf(self)->inner;
  return Table(inner)->Bind(inner, mesh, transform);
}

static IKxFalloffMethods gRemapMethods = {NULL, NULL, NULL, RemapBounds, RemapWeight, RemapBatch, RemapBind};

static void FreeRemapArm(void *r) { FreeRemap((FalloffRemap *)r); }

/* A new remap over inner (one reference; each object given is held).  Raises. */
static XObject RemapCreate(XObject inner, XObject shader, XObject slice, const Matrix4 *world, GradStack *gradient,
                           double strength, int32_t invert) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  FalloffRemap *r = (FalloffRemap *)StdAlloc(sizeof *r);
  memset(r, 0, sizeof *r);
  CkptArm1(0, FreeRemapArm, r);
  r->inner = XObjectAddRef(inner);
  r->scale = invert ? -strength : strength;
  r->offset = invert ? 1.0 : 0.0;
  r->scaleF = (float)r->scale, r->offsetF = (float)r->offset;
  r->scaled = DCompare(r->scale, 1.0) != 0 || DCompare(r->offset, 0.0) != 0;
  if (gradient) {
    GradStackAddRef(gradient);
    r->gradient = gradient;
  }
  if (slice) {
    r->shader = XObjectAddRef(shader);
    r->slice = XObjectAddRef(slice);
    if (world)
      Matrix4CopyInv(&r->inverse, world);
    else
      Matrix4Ident(&r->inverse);
    /* The render type holds every packet indexed at its first call: one made before the falloff
       packet existed lacks it, and the remap then keeps a type of its own. */
    XObject type = RenderSampleVType();
    if (type && VTypeTestName(type, "sampleFalloff") && VTypeTestName(type, "sample.position"))
      r->sampleType = XObjectAddRef(type);
    else if (!(r->sampleType = RenderAllocSampleVType()))
      CkptRecover(KXe_OUTOFMEMORY);
    r->lock = MTCreateLock();
  }
  XObject object = XObjectAllocate("falloff.remap", r, gDfrm.falloffIID);
  if (!object)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptEnd();
  return object;
}

/* ---- "$fallDef" ------------------------------------------------------------------------------ */

enum { FD_OBJ, FD_ENABLE, FD_STRENGTH, FD_INVERT, FD_GRADIENT, FD_WORLD, FD_FIRST };

typedef struct FalloffDefInstance {
  CineItem *item;
  CineItem *texture; /* the first linked texture layer, or null */
  int32_t sceneStack; /* the render item's shader stack's attribute, -1 none */
  int32_t layers;     /* the first linked layer's filter attribute */
  Ord linked;         /* the linked texture layers, in link order */
} FalloffDefInstance;

static int32_t DefTest(void *, CineItem *item) { return CineItemTestType(item, DFRM_TYPE_FALLOFF); }

static void FreeDef(FalloffDefInstance *d) {
  OrdFree(&d->linked);
  FreeHeap(d, sizeof *d);
}
static void FreeDefArm(void *d) { FreeDef((FalloffDefInstance *)d); }

static int32_t Input(CineModEvalObj *eval, CineItem *item, int32_t channel, int32_t flags) {
  const int32_t attribute = CineEval2AddChannel(eval, item, channel, flags);
  if (attribute < 0)
    CkptRecover(KXe_FAILED);
  return attribute;
}

static void *DefAlloc(void *, CineModEvalObj *eval, CineItem *item, XObject) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  FalloffDefInstance *d = (FalloffDefInstance *)StdAlloc(sizeof *d);
  OrdInit(&d->linked);
  CkptArm1(0, FreeDefArm, d);
  d->item = item;
  d->texture = FalloffTextureItem(item, &d->linked);
  Input(eval, item, 29, CINE_MODCHAN_INPUT | CINE_MODCHAN_OUTPUT);
  Input(eval, item, 31, CINE_MODCHAN_INPUT);
  Input(eval, item, 33, CINE_MODCHAN_INPUT);
  Input(eval, item, 34, CINE_MODCHAN_INPUT);
  Input(eval, item, FALLOFF_GRADIENT, CINE_MODCHAN_INPUT);
  Input(eval, item, DFRM_CHAN_WORLD_MATRIX, CINE_MODCHAN_INPUT);
  CineItem *render = CineRenderItem(CineItemContext(item));
  d->sceneStack = render ? Input(eval, render, RENDER_SHADESTACK, CINE_MODCHAN_INPUT) : -1;
  d->layers = FD_FIRST + (render ? 1 : 0);
  for (uint32_t i = 0; i < d->linked.count; i++)
    Input(eval, (CineItem *)d->linked.elements[i], LAYER_FILTER, CINE_MODCHAN_INPUT);
  CkptEnd();
  return d;
}

static void StackReleaseArm(void *stack) { EvalStackRelease((EvalStack *)stack); }

/* The gradient stack of the channel, or null when the channel holds no curve: a gradient of
   fewer than two keys (the channel's default is one key of 1.0) would make every weight the
   same constant. */
static GradStack *Gradient(CineModAttrs *attrs) {
  GradStack **cell = (GradStack **)CineEval2AttrReadVal(attrs, FD_GRADIENT);
  GradStack *stack = cell ? *cell : NULL;
  double first = 0.0, last = 0.0;
  if (stack)
    GradStackRangeEnv(stack, &first, &last);
  return stack && first < last ? stack : NULL;
}

/* A "shaderStack" of the layers' filter objects (null without any).  Raises. */
static EvalStack *LayerStack(const FalloffDefInstance *d, CineModAttrs *attrs) {
  EvalStack *stack = NULL;
  for (uint32_t i = 0; i < d->linked.count; i++) {
    XObject filter = Dfrm_ReadObject(attrs, d->layers + (int32_t)i);
    if (!filter)
      continue;
    if (!stack) {
      stack = EvalStackCreate();
      if (!stack)
        CkptRecover(KXe_OUTOFMEMORY);
      CkptArm1(1, StackReleaseArm, stack);
      EvalStackSetType(stack, "shaderStack");
    }
    EvalStackAddFilter(stack, XObjectAddRef(filter)); /* takes the reference over */
  }
  return stack;
}

static void DefEvaluate(void *, void *instance, CineModAttrs *attrs, void *) {
  const FalloffDefInstance *d = (const FalloffDefInstance *)instance;
  if (!d)
    return;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  XObject raw = Dfrm_ReadObject(attrs, FD_OBJ);
  if (!CineEval2AttrGetInt(attrs, FD_ENABLE)) {
    XObject nil = XObjectAllocate("falloff.nil", NULL, gDfrm.falloffIID);
    CkptArm1(1, ReleaseArm, nil);
    CineEval2AttrWriteObjRef(attrs, FD_OBJ, nil);
    CkptEnd();
    return;
  }
  const double strength = CineEval2AttrGetFloat(attrs, FD_STRENGTH);
  const int32_t invert = CineEval2AttrGetInt(attrs, FD_INVERT);
  GradStack *gradient = Gradient(attrs);
  const Matrix4 *world = (const Matrix4 *)CineEval2AttrReadVal(attrs, FD_WORLD);
  EvalStack *sceneStack = NULL;
  if (d->sceneStack >= 0) {
    void *value = CineEval2AttrReadVal(attrs, d->sceneStack);
    sceneStack = value ? EvalStackExoExtract(value) : NULL;
  }
  EvalStack *layers = LayerStack(d, attrs);
  XObject shader = NULL;
  XObject slice = layers || sceneStack ? SceneFalloffShader(d->item, layers, sceneStack, NULL, 0, NULL, &shader)
                                       : NULL;
  if (shader)
    CkptArm1(1, ReleaseArm, shader);
  if (slice)
    CkptArm1(1, ReleaseArm, slice);
  XObject out = raw;
  if (raw && (strength != 1.0 || invert || slice || gradient)) {
    out = RemapCreate(raw, shader, slice, world, gradient, strength, invert);
    CkptArm1(1, ReleaseArm, out);
  }
  CineEval2AttrWriteObjRef(attrs, FD_OBJ, out); /* the raw object when nothing remaps it */
  CkptEnd();
}

static int32_t DefStillValid(void *, void *instance, CineItem *item, void *) {
  const FalloffDefInstance *d = (const FalloffDefInstance *)instance;
  if (!d)
    return 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  Ord now;
  OrdInit(&now);
  CkptArm1(1, Dfrm_FreeOrdArm, &now);
  CineItem *first = FalloffTextureItem(item, &now);
  const int32_t same = first == d->texture && Dfrm_SameOrd(&now, &d->linked);
  CkptEnd();
  return same;
}

static void DefFree(void *, void *instance) {
  if (instance)
    FreeDef((FalloffDefInstance *)instance);
}

static const CineMod2Callbacks gDefCallbacks = {DefTest, DefAlloc, DefEvaluate, DefStillValid, DefFree, NULL,
                                                NULL,    NULL,     NULL,        NULL,          NULL,    NULL};

/* ---- "$fallMeshInf" --------------------------------------------------------------------------
** A falloff linked to meshes in "deformers" deforms them by its own item's deformation, weighted
** by its finished falloff: a composite over a default influence with one slot per mesh. */

enum { FM_DEFORMER, FM_DEFORMATION, FM_FALLOFF };

typedef struct FalloffMeshInstance {
  Ord meshes;       /* the mesh and mesh-instance items it links to, in link order */
  uint32_t pending; /* the change code the next evaluation hands on */
} FalloffMeshInstance;

/* The per-evaluation cache: the default influence and the composite written last (both held). */
typedef struct FalloffMeshCache {
  XObject influence, composite;
  uint32_t pending;
} FalloffMeshCache;

static int32_t MeshInfTest(void *, CineItem *item) {
  if (!CineItemTestType(item, DFRM_TYPE_FALLOFF))
    return 0;
  HyGraph *graph = Dfrm_DeformersGraph(item);
  const int32_t n = graph ? HyGraphFwdCount(graph, item) : 0;
  for (int32_t i = 0; i < n; i++) {
    CineItem *target = (CineItem *)HyGraphFwdByIndex(graph, item, i);
    if (target && (CineItemTestType(target, DFRM_TYPE_MESH) || CineItemTestType(target, DFRM_TYPE_MESHINST)))
      return 1;
  }
  return 0;
}

static void FreeMeshInf(FalloffMeshInstance *d) {
  OrdFree(&d->meshes);
  FreeHeap(d, sizeof *d);
}
static void FreeMeshInfArm(void *d) { FreeMeshInf((FalloffMeshInstance *)d); }

static void *MeshInfAlloc(void *, CineModEvalObj *eval, CineItem *item, XObject) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  FalloffMeshInstance *d = (FalloffMeshInstance *)StdAlloc(sizeof *d);
  OrdInit(&d->meshes);
  d->pending = DFRM_CHANGE_NONE;
  CkptArm1(0, FreeMeshInfArm, d);
  DeformersGraphMeshes(item, &d->meshes);
  Input(eval, item, DFRM_CHAN_FALLOFF_DEF, CINE_MODCHAN_OUTPUT);
  Input(eval, item, ILOC_CHAN_DEFORMATION, CINE_MODCHAN_INPUT);
  Input(eval, item, DFRM_CHAN_FALLOFF_OBJ, CINE_MODCHAN_INPUT);
  CkptEnd();
  return d;
}

static CineModInst *InstanceOf(CineModAttrs *attrs) {
  return attrs && attrs->ops->isInstance ? (CineModInst *)(void *)((char *)attrs - offsetof(CineModInst, source))
                                         : NULL;
}

static void ReleaseMeshCache(FalloffMeshCache *c) {
  if (!c)
    return;
  XObjectRelease(c->composite);
  XObjectRelease(c->influence);
  FreeHeap(c, sizeof *c);
}
static void ReleaseMeshCacheArm(void *c) { ReleaseMeshCache((FalloffMeshCache *)c); }

static void MeshInfEvaluate(void *, void *instance, CineModAttrs *attrs, void *) {
  FalloffMeshInstance *d = (FalloffMeshInstance *)instance;
  if (!d)
    return;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  CineModInst *inst = InstanceOf(attrs);
  FalloffMeshCache *c = inst ? (FalloffMeshCache *)Mod_CacheData(inst) : NULL;
  uint32_t code = 0; /* a new cache: anything may have changed */
  if (c) {
    code = ChangeCodeMerge(c->pending, d->pending);
  } else {
    c = (FalloffMeshCache *)StdAlloc(sizeof *c);
    memset(c, 0, sizeof *c);
    if (inst)
      Mod_SetCacheData(inst, c);
    else
      CkptArm1(1, ReleaseMeshCacheArm, c);
  }
  CineEval2AttrSetWrapResult(attrs, (KxResult)code);
  c->pending = d->pending = DFRM_CHANGE_NONE;
  XObject objects[2] = {XObjectQuery(Dfrm_ReadObject(attrs, FM_DEFORMATION), gDfrm.deformationIID),
                        XObjectQuery(Dfrm_ReadObject(attrs, FM_FALLOFF), gDfrm.falloffIID)};
  for (XObject o : objects)
    if (o)
      CkptArm1(1, ReleaseArm, o);
  if (c->composite) {
    DeformCompositeUpdate(c->composite, c->influence, objects, 2, 1);
  } else {
    c->influence = DeformDefaultCreate(d->meshes.count);
    c->composite = DeformCompositeCreate(c->influence, objects, 2, 1);
  }
  CineEval2AttrWriteObjRef(attrs, FM_DEFORMER, c->composite);
  CkptEnd();
}

static int32_t MeshInfStillValid(void *, void *instance, CineItem *item, void *) {
  const FalloffMeshInstance *d = (const FalloffMeshInstance *)instance;
  return d && Dfrm_SameCollected(item, DeformersGraphMeshes, &d->meshes);
}

static void MeshInfFree(void *, void *instance) {
  if (instance)
    FreeMeshInf((FalloffMeshInstance *)instance);
}
static void MeshInfReleaseCache(void *, void *, void *cacheData) { ReleaseMeshCache((FalloffMeshCache *)cacheData); }

/* The item's deformation makes a pending "nothing" a change of positions; its falloff one of
   positions or less a change of everything the weights touch. */
static void MeshInfChanged(void *, void *instance, CineItem *, int32_t channel, int32_t code) {
  FalloffMeshInstance *d = (FalloffMeshInstance *)instance;
  if (!d || (uint32_t)code == DFRM_CHANGE_NONE)
    return;
  if (channel == ILOC_CHAN_DEFORMATION && d->pending == DFRM_CHANGE_NONE)
    d->pending = DFRM_CHANGE_POSITIONS;
  else if (channel == DFRM_CHAN_FALLOFF_OBJ &&
           (d->pending == DFRM_CHANGE_NONE || d->pending == DFRM_CHANGE_POSITIONS))
    d->pending = DFRM_CHANGE_POLYTYPES;
}

static const CineMod2Callbacks gMeshInfCallbacks = {MeshInfTest,       MeshInfAlloc,  MeshInfEvaluate, MeshInfStillValid,
                                                    MeshInfFree,       NULL,          NULL,            NULL,
                                                    MeshInfReleaseCache, MeshInfChanged, NULL,         NULL};

/* ---- The older falloff interface -------------------------------------------------------------
** Both versions of it map onto the falloff interface alike: bounds, weight at a position (no
** point, no polygon) and batch weights over positions. */

typedef struct IKxFalloff1Methods {
  XCOMMethod query, addRef, release;
  KxResult (*Bounds)(XObject self, DeformBounds *bounds);
  float (*Weight)(XObject self, const FVector *position);
  KxResult (*BatchWeights)(XObject self, const VFarray *positions, float *weights, int32_t count);
} IKxFalloff1Methods;

static KxResult OldBounds(XObject self, DeformBounds *bounds) {
  XObject f = XTransOther(self);
  return Table(f)->Bounds(f, bounds);
}
static float OldWeight(XObject self, const FVector *p) {
  XObject f = XTransOther(self);
  return Table(f)->Weight(f, p, NULL, NULL);
}
static KxResult OldBatch(XObject self, const VFarray *p, float *w, int32_t n) {
  XObject f = XTransOther(self);
  return Table(f)->BatchWeights(f, p, NULL, NULL, w, n);
}
static IKxFalloff1Methods gOldMethods = {NULL, NULL, NULL, OldBounds, OldWeight, OldBatch};

/* ---- Default gradient -------------------------------------------------------------------------- */

/*
** A falloff without a gradient curve on channel 36 in the scene's setup
** action (none, or only the channel's one default key) gets one: keys
** (0, 0) with slope type 4 on side 0 and (1, 1) with slope type 2 on side
** 1, behaviour 5 before and after.  One that has a curve keeps it.  Raises.
*/
static void DefaultGradient(CineItem *item) {
  CineAction *setup = CineActionGetDefault(CineItemContext(item), CINE_ACTION_SETUP);
  if (!setup)
    return;
  Grad *grad = CineActionGradient(setup, item, FALLOFF_GRADIENT);
  Env *env = grad ? GradGetEnvelope(grad, 0.0) : NULL;
  if (env && EnvFirstKey(env) && EnvFirstKey(env) != EnvLastKey(env))
    return;
  if (!env) {
    grad = CineActionWriteGradient(setup, item, FALLOFF_GRADIENT);
    env = grad ? GradGetEnvelope(grad, 0.0) : NULL;
  }
  if (!env)
    CkptRecover(KXe_FAILED);
  EnvKey *low = EnvAddKey(env, 0.0, 0.0);
  if (low)
    EnvKeySetSlopeType(env, low, 0, 4);
  EnvKey *high = EnvAddKey(env, 1.0, 1.0);
  if (high)
    EnvKeySetSlopeType(env, high, 1, 2);
  EnvSetPreBehavior(env, 5);
  EnvSetPostBehavior(env, 5);
}

static int32_t gListening;

/* A falloff added by a user edit (inside a recording undo block, not from a file). */
static void NewFalloffListener(void *, void *clientData, uint32_t event, uint64_t data) {
  Cinema *scene = (Cinema *)clientData;
  CineItem *item = (CineItem *)(uintptr_t)data;
  if (event != CINE_EV_ITEM_ADDED || !scene || !item || !CineItemTestType(item, DFRM_TYPE_FALLOFF) ||
      (UndoSysState() & UNDO_STATE_RECMASK) != UNDO_STATE_COMPLETE || CinemaInFlux(scene) == 2 ||
      CineItemWasLoaded(item))
    return;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  DefaultGradient(item);
  CkptEnd();
}

/* After a load, every falloff item that was loaded. */
static void FalloffPostLoad(Cinema *scene) {
  const int32_t n = scene ? CineItemCount(scene, DFRM_TYPE_FALLOFF) : 0;
  for (int32_t i = 0; i < n; i++) {
    CineItem *item = CineItemByIndex(scene, DFRM_TYPE_FALLOFF, i);
    if (item && CineItemWasLoaded(item))
      DefaultGradient(item);
  }
}

/* ---- Registration ------------------------------------------------------------------------------ */

/* Dfrm_RegisterFalloffObjects: see dfrmint.h. */
void Dfrm_RegisterFalloffObjects(void) {
  if (!XCOMObjectDefined("falloff.nil")) {
    XCOMDefineObject("falloff.nil", NULL);
    XCOMAddInterface("falloff.nil", gDfrm.falloffIID, (XCOMMethod *)&gNilMethods);
  }
  if (!XCOMObjectDefined("falloff.remap")) {
    XCOMDefineObject("falloff.remap", RemapRef);
    XCOMAddInterface("falloff.remap", gDfrm.falloffIID, (XCOMMethod *)&gRemapMethods);
  }
}

/* Dfrm_RegisterFalloffTranslators: see dfrmint.h. */
void Dfrm_RegisterFalloffTranslators(void) {
  const GUID *old = GUIDLookup(IKX_FALLOFF1_IID_TEXT);
  if (!old)
    CkptRecover(KXe_FAILED);
  /* At every start: the translator lives as long as the object model, and adding it
     again while that lives keeps the one record. */
  XCOMAddTranslator(gDfrm.falloffIID, old, (XCOMMethod *)&gOldMethods, XCOM_TRANS_PLAIN);
}

/* Dfrm_RegisterFalloffModifiers: see dfrmint.h. */
void Dfrm_RegisterFalloffModifiers(void) {
  if (!Mod_IsDefined("$fallDef"))
    CineMod2Define("$fallDef", "falloff", "shadeLoc", &gDefCallbacks, ExoTypeLookup(0, "objref"), 127);
  if (!Mod_IsDefined("$fallMeshInf"))
    CineMod2Define("$fallMeshInf", "falloff", "deformers", &gMeshInfCallbacks, NULL, 127);
}

/* The channels of "falloff", item channels 29 to 36. */
static void AddFalloffChannels(void) {
  const int32_t ok = CinePackageAddChannel(
      "falloff", CINE_CHANNEL("falloffObj", 0, "objref"), CINE_VALUETYPE(0, NULL), CINE_INTERNAL,
      CINE_CHANNEL("deformerObj", 0, "objref"), CINE_VALUETYPE(0, NULL), CINE_INTERNAL,
      CINE_CHANNEL("enableFalloff", 0, "boolean"), CINE_DEFINT(1), CINE_CHANNEL("enableDeform", 0, "boolean"),
      CINE_DEFINT(1), CINE_CHANNEL("strength", 0, "percent"), CINE_DEFAULT(1.0),
      CINE_CHANNEL("invert", 0, "boolean"), CINE_DEFINT(0), CINE_CHANNEL("toolObj", 0, "objref"),
      CINE_VALUETYPE(0, NULL), CINE_INTERNAL, CINE_CHANNEL("gradient", 0, "percent"), CINE_DEFAULT(1.0),
      CINE_VALUETYPE(0, "percent"), CINE_CHANNEL_END);
  if (!ok)
    CkptRecover(KXe_FAILED);
}

/* Dfrm_RegisterFalloffItem: see dfrmint.h. */
void Dfrm_RegisterFalloffItem(void) {
  /* The scene core keeps a definition past a stop: a whole one stays, a part is dropped. */
  CinePackageDefineOnce("falloff");
  if (CinePackageKeepChannels("falloff", -1) != 8) {
    CinePackageKeepChannels("falloff", 0);
    AddFalloffChannels();
  }
  if (CineDefineType(DFRM_TYPE_FALLOFF, DFRM_TYPE_LOCATOR, "falloff") != DFRM_TYPE_FALLOFF)
    CkptRecover(KXe_FAILED);
  CinePackagePostLoadFunc("falloff", FalloffPostLoad);
  CineTypeAddTag(DFRM_TYPE_FALLOFF, "isMaskItem", ".");
  CineTypeAddTag(DFRM_TYPE_FALLOFF, "shaderContext", "FX");
  CineTypeAddTag(DFRM_TYPE_FALLOFF, "pkg.createCmd", "-");
  CineTypeAddTag(DFRM_TYPE_FALLOFF, "tool.channel", "toolObj");
  CineTypeAddTag(DFRM_TYPE_FALLOFF, "tool.order", "\x90");
  CineTypeAddTag(DFRM_TYPE_FALLOFF, "tool.task", "WGHT");
}

/* Dfrm_AttachFalloffListener, Dfrm_DetachFalloffListener: see dfrmint.h. */
void Dfrm_AttachFalloffListener(void) {
  if (gListening)
    return;
  if (!GlobalPortAttach(CINE_DB_PORT, &gListening, NewFalloffListener))
    CkptRecover(KXe_FAILED);
  GlobalPortSetFilter(CINE_DB_PORT, &gListening, 0x12000u, 0);
  gListening = 1;
}

void Dfrm_DetachFalloffListener(void) {
  if (gListening)
    GlobalPortDetach(CINE_DB_PORT, &gListening);
  gListening = 0;
}
