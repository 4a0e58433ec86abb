/*
** Force items: item type 25 over package "force.root", a kind of locator.
** The item's own kind-specific modifier writes a raw force object into
** "forceObj"; "$forceDef" scales it by the item's strength, torque, invert
** switch and linked falloffs, writes the result back, and writes into
** "filterObj" the particle filter that the simulation runs on particle
** chunks: it adds 0.01 times the force to each particle's "force" feature.
**
** Threads: "$forceDef" runs on the evaluation thread; a filter's step begin
** runs in the simulation's serial stage and sets the active force, which
** its chunk operations on the worker threads only read.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/exotype.h>
#include <brevik/farray.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/hygraph.h>

#include "talmor/dfrm.h"
#include "talmor/eval.h"
#include "talmor/iloc.h"
#include "talmor/item.h"
#include "talmor/psys.h"
#include "talmor/vertex.h"
#include "../eval/evalint.h"
#include "dfrmint.h"

#define FORCE_TYPE     25
#define FORCE_LOCATOR  3
#define FALLOFF_OBJ    29 /* a falloff item's "falloffObj" */
#define PRTI           0x70727469u
#define FORCE_SCALE    0.01f /* what one unit of force adds to a particle's "force" per step */

static struct {
  int32_t starts;
  const GUID *forceIID, *filterIID, *falloffIID;
  ExoType *objref;
} gForce;

/* ---- Falloff sums ------------------------------------------------------------------------------ */

static const IKxFalloffMethods *FalloffTable(XObject f) { return (const IKxFalloffMethods *)f->methods; }

/* sum[i] := the sum of the falloffs' weights at position i (n <= 512); a falloff without the batch
   form gives its single-point weights. */
static void SumFalloffs(const Ord *falloffs, const VFarray *positions, float *sum, int32_t n) {
  float w[FORCE_BATCH_MAX];
  ArrayFsetC(sum, 0.0f, n);
  for (uint32_t k = 0; k < falloffs->count; k++) {
    XObject f = (XObject)falloffs->elements[k];
    if (FalloffTable(f)->BatchWeights(f, positions, NULL, NULL, w, n) == KXe_NOTIMPL)
      for (int32_t i = 0; i < n; i++) {
        const FVector p = {positions->x[i], positions->y[i], positions->z[i]};
        w[i] = FalloffTable(f)->Weight(f, &p, NULL, NULL);
      }
    ArrayFaddV(sum, w, n);
  }
}

static float SumFalloffsAt(const Ord *falloffs, const FVector *p) {
  if (!falloffs->count)
    return 1.0f;
  double k = 0.0;
  for (uint32_t i = 0; i < falloffs->count; i++) {
    XObject f = (XObject)falloffs->elements[i];
    k += FalloffTable(f)->Weight(f, p, NULL, NULL);
  }
  return (float)k;
}

/* ---- "force.nil" ------------------------------------------------------------------------------- */

/* Its instance word is the complement of the flags it reports. */
static uint32_t NilFlags(XObject self) {
  return ~(uint32_t)(uintptr_t)((XCOMInstance *)self->instance)->data;
}
static KxResult NilForce(XObject, const FVector *, FVector *f) {
  *f = FVector{0.0f, 0.0f, 0.0f};
  return 0;
}
static KxResult NilForceVel(XObject, const FVector *, const FVector *, FVector *f) { return NilForce(NULL, NULL, f); }
static KxResult NilForceMass(XObject, const FVector *, float, FVector *f) { return NilForce(NULL, NULL, f); }
static KxResult NilForceVelMass(XObject, const FVector *, const FVector *, float, FVector *f) {
  return NilForce(NULL, NULL, f);
}
static KxResult NilBatch(XObject, const VFarray *, const VFarray *, const float *, VFarray *f, int32_t n) {
  VFarrayVCLR(f, n);
  return 0;
}
static KxResult NilBatchTorque(XObject, const VFarray *, const VFarray *, const VFarray *, const float *,
                               VFarray *f, VFarray *t, int32_t n) {
  VFarrayVCLR(f, n);
  VFarrayVCLR(t, n);
  return 0;
}
static IKxForceMethods gNilMethods = {NULL,         NULL,        NULL,         NilFlags,
                                      NilForce,     NilForceVel, NilForceMass, NilForceVelMass,
                                      NilBatch,     NilBatchTorque};

/* A nil force reporting the flags (one reference). */
static XObject ForceNilCreate(uint32_t flags) {
  return XObjectAllocate("force.nil", (void *)(uintptr_t)~flags, gForce.forceIID);
}

/* ---- "force.scale" ----------------------------------------------------------------------------- */

typedef struct ForceScale {
  XObject inner;
  Ord falloffs; /* IKxFalloff, held */
  float strength, torque;
} ForceScale;

static ForceScale *ScaleOf(XObject self) { return (ForceScale *)((XCOMInstance *)self->instance)->data; }
static const IKxForceMethods *ForceTable(XObject f) { return (const IKxForceMethods *)f->methods; }

static void FreeScale(ForceScale *s) {
  for (uint32_t i = 0; i < s->falloffs.count; i++)
    XObjectRelease((XObject)s->falloffs.elements[i]);
  OrdFree(&s->falloffs);
  XObjectRelease(s->inner);
  FreeHeap(s, sizeof *s);
}
static void ScaleRef(void *data, int32_t first) {
  if (!first)
    FreeScale((ForceScale *)data);
}

static uint32_t ScaleFlags(XObject self) {
  XObject in = ScaleOf(self)->inner;
  return ForceTable(in)->Flags(in);
}

static KxResult Scaled(XObject self, const FVector *p, FVector *f, KxResult rc) {
  if (KX_FAILED(rc))
    return rc;
  const ForceScale *s = ScaleOf(self);
  const float k = SumFalloffsAt(&s->falloffs, p) * s->strength;
  f->x *= k, f->y *= k, f->z *= k;
  return rc;
}
static KxResult ScaleForce(XObject self, const FVector *p, FVector *f) {
  XObject in = ScaleOf(self)->inner;
  return Scaled(self, p, f, ForceTable(in)->Force(in, p, f));
}
static KxResult ScaleForceVel(XObject self, const FVector *p, const FVector *v, FVector *f) {
  XObject in = ScaleOf(self)->inner;
  return Scaled(self, p, f, ForceTable(in)->ForceVel(in, p, v, f));
}
static KxResult ScaleForceMass(XObject self, const FVector *p, float m, FVector *f) {
  XObject in = ScaleOf(self)->inner;
  return Scaled(self, p, f, ForceTable(in)->ForceMass(in, p, m, f));
}
static KxResult ScaleForceVelMass(XObject self, const FVector *p, const FVector *v, float m, FVector *f) {
  XObject in = ScaleOf(self)->inner;
  return Scaled(self, p, f, ForceTable(in)->ForceVelMass(in, p, v, m, f));
}

/* The split arrays of a batch, moved on by at entries (null stays null). */
static VFarray At(const VFarray *a, int32_t at) {
  return a ? VFarray{a->x + at, a->y + at, a->z + at} : VFarray{NULL, NULL, NULL};
}

/* Both batch forms, in runs of at most 512 entries; torques is null for the plain form. */
static KxResult ScaleBatches(XObject self, const VFarray *p, const VFarray *v, const VFarray *w, const float *m,
                             VFarray *f, VFarray *t, int32_t count) {
  const ForceScale *s = ScaleOf(self);
  float k[FORCE_BATCH_MAX];
  for (int32_t at = 0; at < count; at += FORCE_BATCH_MAX) {
    const int32_t n = count - at < FORCE_BATCH_MAX ? count - at : FORCE_BATCH_MAX;
    const VFarray pn = At(p, at), vn = At(v, at), wn = At(w, at);
    VFarray fn = At(f, at), tn = At(t, at);
    const KxResult rc =
        t ? ForceTable(s->inner)->BatchTorque(s->inner, &pn, v ? &vn : NULL, w ? &wn : NULL, m ? m + at : NULL,
                                              &fn, &tn, n)
          : ForceTable(s->inner)->Batch(s->inner, &pn, v ? &vn : NULL, m ? m + at : NULL, &fn, n);
    if (KX_FAILED(rc))
      return rc;
    VFarrayVSCLc(&fn, s->strength, n);
    if (t)
      VFarrayVSCLc(&tn, s->torque, n);
    if (s->falloffs.count) {
      SumFalloffs(&s->falloffs, &pn, k, n);
      VFarrayVSCL(&fn, k, n);
      if (t)
        VFarrayVSCL(&tn, k, n);
    }
  }
  return 0;
}
static KxResult ScaleBatch(XObject self, const VFarray *p, const VFarray *v, const float *m, VFarray *f,
                           int32_t n) {
  return ScaleBatches(self, p, v, NULL, m, f, NULL, n);
}
static KxResult ScaleBatchTorque(XObject self, const VFarray *p, const VFarray *v, const VFarray *w,
                                 const float *m, VFarray *f, VFarray *t, int32_t n) {
  return ScaleBatches(self, p, v, w, m, f, t, n);
}
static IKxForceMethods gScaleMethods = {NULL,           NULL,          NULL,           ScaleFlags,
                                        ScaleForce,     ScaleForceVel, ScaleForceMass, ScaleForceVelMass,
                                        ScaleBatch,     ScaleBatchTorque};

static void FreeScaleArm(void *s) { FreeScale((ForceScale *)s); }

/* A scaled force over inner (held) with the non-null falloffs (held); one reference.  Raises. */
static XObject ForceScaleCreate(XObject inner, float strength, float torque, XObject const *falloffs, int32_t count) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  ForceScale *s = (ForceScale *)StdAlloc(sizeof *s);
  memset(s, 0, sizeof *s);
  OrdInit(&s->falloffs);
  CkptArm1(0, FreeScaleArm, s);
  s->inner = XObjectAddRef(inner);
  s->strength = strength;
  s->torque = torque;
  for (int32_t i = 0; i < count; i++) {
    if (!falloffs[i])
      continue;
    OrdAppend(&s->falloffs, NULL); /* room first: a failure then leaks no reference */
    s->falloffs.elements[s->falloffs.count - 1] = XObjectAddRef(falloffs[i]);
  }
  XObject object = XObjectAllocate("force.scale", s, gForce.forceIID);
  if (!object)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptEnd();
  return object;
}

/* ---- "filt.force" ------------------------------------------------------------------------------ */

enum { FF_FORCE, FF_POS, FF_VEL, FF_MASS, FF_TORQUE, FF_ANGVEL, FF_COUNT };
static const char *const kFeatureNames[FF_COUNT] = {"force", "pos", "vel", "mass", "torque", "angVel"};

typedef struct ForceFilter {
  XObject force;  /* held */
  XObject active; /* held; set at each step begin */
  XObject vertex; /* made on the first feature-list call */
  uint32_t flags;
  int32_t index[FF_COUNT]; /* first word of each feature, -1 when not needed */
} ForceFilter;

static ForceFilter *FilterOf(XObject self) { return (ForceFilter *)((XCOMInstance *)self->instance)->data; }

static void FreeFilter(ForceFilter *f) {
  XObjectRelease(f->vertex);
  XObjectRelease(f->active);
  XObjectRelease(f->force);
  FreeHeap(f, sizeof *f);
}
static void FilterRef(void *data, int32_t first) {
  if (!first)
    FreeFilter((ForceFilter *)data);
}

static int32_t Needed(uint32_t flags, int32_t feature) {
  switch (feature) {
    case FF_VEL: return (flags & FORCE_READS_VELOCITY) != 0;
    case FF_MASS: return (flags & FORCE_READS_MASS) != 0;
    case FF_TORQUE: return (flags & FORCE_MAKES_TORQUE) != 0;
    case FF_ANGVEL: return (flags & FORCE_READS_VELOCITY) && (flags & FORCE_MAKES_TORQUE);
    default: return 1;
  }
}

static void ReleaseArm(void *object) { XObjectRelease((XObject)object); }

/* The particle vertex format the filter needs, made once: "force" and "pos", and "vel", "mass",
   "torque" and "angVel" as the force's flags ask.  Null when it cannot be made. */
static XObject FilterFeatures(XObject self, XObject) {
  typedef KxResult (*AddFn)(XObject, uint32_t, const char *, int32_t *);
  typedef KxResult (*LookupFn)(XObject, uint32_t, const char *, uint32_t *);
  ForceFilter *f = FilterOf(self);
  if (f->vertex)
    return f->vertex;
  XObject vertex = TableauVertexAllocate();
  if (!vertex)
    return NULL;
  int32_t index[FF_COUNT];
  for (int32_t k = 0; k < FF_COUNT; k++) {
    index[k] = -1;
    int32_t entry = -1;
    if (Needed(f->flags, k) &&
        KX_FAILED(XCOM_METHOD(vertex, TVERTEX_SLOT_ADD, AddFn)(vertex, PRTI, kFeatureNames[k], &entry))) {
      XObjectRelease(vertex);
      return NULL;
    }
  }
  for (int32_t k = 0; k < FF_COUNT; k++) {
    uint32_t offset = 0;
    if (Needed(f->flags, k) &&
        !KX_FAILED(XCOM_METHOD(vertex, TVERTEX_SLOT_LOOKUP, LookupFn)(vertex, PRTI, kFeatureNames[k], &offset)))
      index[k] = (int32_t)offset;
  }
  memcpy(f->index, index, sizeof index);
  f->vertex = vertex;
  return vertex;
}

static uint32_t FilterFlags(XObject) { return 0x21; }
static KxResult FilterBegin(XObject, XObject, XObject, double) { return KXe_NOTIMPL; }

/* The value read from the item's "filterObj" this step: its force becomes the active one. */
static KxResult FilterStepBegin(XObject self, XObject value, double) {
  ForceFilter *f = FilterOf(self);
  const ForceFilter *now = value && XObjectType(value) && !strcmp(XObjectType(value), "filt.force")
                               ? (const ForceFilter *)XObjectCastTrans(value)
                               : NULL;
  XObject force = now ? now->force : f->force;
  XObjectAddRef(force);
  XObjectRelease(f->active);
  f->active = force;
  return 0;
}
static KxResult FilterEnd(XObject) { return 0; }
static KxResult FilterFrame(XObject, uint32_t) { return KXe_NOTIMPL; }
static KxResult FilterParticle(XObject, uint32_t, float *) { return KXe_NOTIMPL; }

static VFarray Words(float **words, int32_t index, uint32_t at) {
  return index >= 0 ? VFarray{words[index] + at, words[index + 1] + at, words[index + 2] + at}
                    : VFarray{NULL, NULL, NULL};
}

/* Per particle: the single form that matches the inputs the force reads, its results into f. */
static KxResult SingleForces(XObject force, uint32_t flags, const VFarray *p, const VFarray *v, const float *m,
                             VFarray *out, int32_t n) {
  const IKxForceMethods *t = ForceTable(force);
  for (int32_t i = 0; i < n; i++) {
    const FVector pos = {p->x[i], p->y[i], p->z[i]};
    FVector vel = {0, 0, 0}, r = {0, 0, 0};
    if (v && v->x)
      vel = FVector{v->x[i], v->y[i], v->z[i]};
    KxResult rc;
    if ((flags & FORCE_READS_VELOCITY) && (flags & FORCE_READS_MASS) && m)
      rc = t->ForceVelMass(force, &pos, &vel, m[i], &r);
    else if ((flags & FORCE_READS_VELOCITY) && v && v->x)
      rc = t->ForceVel(force, &pos, &vel, &r);
    else if ((flags & FORCE_READS_MASS) && m)
      rc = t->ForceMass(force, &pos, m[i], &r);
    else
      rc = t->Force(force, &pos, &r);
    if (KX_FAILED(rc))
      return rc;
    out->x[i] = r.x, out->y[i] = r.y, out->z[i] = r.z;
  }
  return 0;
}

/*
** Adds 0.01 times the active force to every particle's "force" feature;
** with torque the force's torques are written into "torque".  A force
** without the batch form answers per particle through its single forms
** (torques then stay as they are).  The force's failure code otherwise.
*/
static KxResult FilterChunk(XObject self, uint32_t, float **words, int32_t *, uint32_t, uint32_t count) {
  const ForceFilter *f = FilterOf(self);
  XObject force = f->active ? f->active : f->force;
  if (!force || f->index[FF_FORCE] < 0 || f->index[FF_POS] < 0)
    return KXe_FAILED;
  const uint32_t flags = f->flags;
  VFarrayBuf buffer;
  VFarrayBufInit(&buffer);
  VFarray *scratch = (VFarray *)&buffer;
  for (uint32_t at = 0; at < count; at += FORCE_BATCH_MAX) {
    const int32_t n = (int32_t)(count - at < FORCE_BATCH_MAX ? count - at : FORCE_BATCH_MAX);
    const VFarray p = Words(words, f->index[FF_POS], at);
    const VFarray v = Words(words, (flags & FORCE_READS_VELOCITY) ? f->index[FF_VEL] : -1, at);
    const VFarray w = Words(words, (flags & FORCE_READS_VELOCITY) ? f->index[FF_ANGVEL] : -1, at);
    const float *m = (flags & FORCE_READS_MASS) && f->index[FF_MASS] >= 0 ? words[f->index[FF_MASS]] + at : NULL;
    VFarray sum = Words(words, f->index[FF_FORCE], at);
    KxResult rc;
    if ((flags & FORCE_MAKES_TORQUE) && f->index[FF_TORQUE] >= 0) {
      VFarray torque = Words(words, f->index[FF_TORQUE], at);
      rc = ForceTable(force)->BatchTorque(force, &p, v.x ? &v : NULL, w.x ? &w : NULL, m, scratch, &torque, n);
    } else {
      rc = ForceTable(force)->Batch(force, &p, v.x ? &v : NULL, m, scratch, n);
    }
    if (rc == KXe_NOTIMPL)
      rc = SingleForces(force, flags, &p, &v, m, scratch, n);
    if (KX_FAILED(rc))
      return rc;
    VFarrayVADDSvc(&sum, scratch, FORCE_SCALE, n);
  }
  return 0;
}

static ParticleFilterMethods gFilterMethods = {NULL,          NULL,        NULL,       FilterFeatures,
                                               FilterFlags,   FilterBegin, FilterStepBegin,
                                               FilterEnd,     FilterFrame, FilterChunk, FilterParticle};

static void FreeFilterArm(void *f) { FreeFilter((ForceFilter *)f); }

/* A force filter over the force (held), with its flags; one reference.  Raises. */
static XObject ForceFilterCreate(XObject force) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  ForceFilter *f = (ForceFilter *)StdAlloc(sizeof *f);
  memset(f, 0, sizeof *f);
  for (int32_t k = 0; k < FF_COUNT; k++)
    f->index[k] = -1;
  CkptArm1(0, FreeFilterArm, f);
  f->force = XObjectAddRef(force);
  f->flags = force ? ForceTable(force)->Flags(force) : 0;
  XObject object = XObjectAllocate("filt.force", f, gForce.filterIID);
  if (!object)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptEnd();
  return object;
}

/* ---- "$forceDef" ------------------------------------------------------------------------------- */

enum { IN_OBJ, IN_FILTER, IN_ENABLE, IN_STRENGTH, IN_TORQUE, IN_INVERT, IN_FALLOFFS };

typedef struct ForceDefInstance {
  Ord falloffs; /* the falloff items, in reverse-link order */
} ForceDefInstance;

/* The falloff items shaping the force: the sources of its "forceFalloff" reverse links that are
   falloffs, in link order. */
static void LinkedFalloffs(CineItem *item, Ord *out) {
  CinemaGraph *graph = CinemaGraphLookup(CineItemContext(item), "forceFalloff");
  HyGraph *hg = graph ? CinemaGraphHyGraph(graph) : NULL;
  const int32_t n = hg ? HyGraphRevCount(hg, item) : 0;
  for (int32_t i = 0; i < n; i++) {
    CineItem *other = (CineItem *)HyGraphRevByIndex(hg, item, i);
    if (other && CineItemTestType(other, DFRM_TYPE_FALLOFF))
      OrdAppend(out, other);
  }
}

static int32_t DefTest(void *, CineItem *item) { return CineItemTestType(item, FORCE_TYPE); }

static void FreeDef(ForceDefInstance *d) {
  OrdFree(&d->falloffs);
  FreeHeap(d, sizeof *d);
}
static void FreeDefArm(void *d) { FreeDef((ForceDefInstance *)d); }

static void Add(CineModEvalObj *eval, CineItem *item, int32_t channel, int32_t flags, int32_t want) {
  if (CineEval2AddChannel(eval, item, channel, flags) != want)
    CkptRecover(KXe_FAILED);
}

static void *DefAlloc(void *, CineModEvalObj *eval, CineItem *item, XObject) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  ForceDefInstance *d = (ForceDefInstance *)StdAlloc(sizeof *d);
  OrdInit(&d->falloffs);
  CkptArm1(0, FreeDefArm, d);
  LinkedFalloffs(item, &d->falloffs);
  Add(eval, item, 29, CINE_MODCHAN_INPUT | CINE_MODCHAN_OUTPUT, IN_OBJ);
  Add(eval, item, 30, CINE_MODCHAN_OUTPUT, IN_FILTER);
  for (int32_t c = 31; c <= 34; c++)
    Add(eval, item, c, CINE_MODCHAN_INPUT, IN_ENABLE + c - 31);
  for (uint32_t i = 0; i < d->falloffs.count; i++)
    Add(eval, (CineItem *)d->falloffs.elements[i], FALLOFF_OBJ, CINE_MODCHAN_INPUT, IN_FALLOFFS + (int32_t)i);
  CkptEnd();
  return d;
}

/* The object an "objref" value holds, or null. */
static XObject Held(void *value) { return value ? *(XObject *)value : NULL; }

static void Store(CineModAttrs *attrs, int32_t attribute, XObject object) {
  CineEval2AttrWriteObjRef(attrs, attribute, object);
}

static void DefEvaluate(void *, void *instance, CineModAttrs *attrs, void *) {
  const ForceDefInstance *d = (const ForceDefInstance *)instance;
  if (!d)
    return;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  XObject current = Held(CineEval2AttrReadVal(attrs, IN_OBJ));
  XObject force = current;
  XObject made = NULL;
  if (!CineEval2AttrGetInt(attrs, IN_ENABLE)) {
    made = ForceNilCreate(current ? ForceTable(current)->Flags(current) : 0);
  } else {
    double s = CineEval2AttrGetFloat(attrs, IN_STRENGTH), t = CineEval2AttrGetFloat(attrs, IN_TORQUE);
    if (CineEval2AttrGetInt(attrs, IN_INVERT))
      s = -s, t = -t;
    if (!current) {
      CkptEnd();
      return; /* nothing to scale, and no filter without a force */
    }
    if (s != 1.0 || t != 1.0 || d->falloffs.count) {
      const int32_t n = (int32_t)d->falloffs.count;
      XObject *falloffs = (XObject *)StdAlloc((n ? n : 1) * sizeof(XObject));
      CkptArm2PS(1, FreeHeap, falloffs, (n ? n : 1) * sizeof(XObject));
      for (int32_t i = 0; i < n; i++) {
        falloffs[i] = XObjectQuery(Held(CineEval2AttrReadVal(attrs, IN_FALLOFFS + i)), gForce.falloffIID);
        if (falloffs[i])
          CkptArm1(1, ReleaseArm, falloffs[i]);
      }
      made = ForceScaleCreate(current, (float)s, (float)t, falloffs, n);
    }
  }
  if (made) {
    CkptArm1(1, ReleaseArm, made);
    force = made;
  }
  Store(attrs, IN_OBJ, force);
  XObject filter = ForceFilterCreate(force);
  CkptArm1(1, ReleaseArm, filter);
  Store(attrs, IN_FILTER, filter);
  CkptEnd();
}

static int32_t DefStillValid(void *, void *instance, CineItem *item, void *) {
  const ForceDefInstance *d = (const ForceDefInstance *)instance;
  return d && Dfrm_SameCollected(item, LinkedFalloffs, &d->falloffs);
}

static void DefFree(void *, void *instance) {
  if (instance)
    FreeDef((ForceDefInstance *)instance);
}

static const CineMod2Callbacks gDefCallbacks = {DefTest, DefAlloc, DefEvaluate, DefStillValid, DefFree, NULL,
                                                NULL,    NULL,     NULL,        NULL,          NULL,    NULL};

/* ---- Start-up ---------------------------------------------------------------------------------- */

/* The channels of "force.root", item channels 29 to 34. */
static void DefinePackage(void) {
  /* The scene core keeps a definition past a stop: a whole one stays, a part is dropped. */
  CinePackageDefineOnce("force.root");
  if (CinePackageKeepChannels("force.root", -1) == 6)
    return;
  CinePackageKeepChannels("force.root", 0);
  const int32_t ok =
      CinePackageAddChannel("force.root", CINE_CHANNEL("forceObj", 0, "objref"), CINE_VALUETYPE(0, NULL),
                            CINE_INTERNAL, CINE_CHANNEL("filterObj", 0, "objref"), CINE_VALUETYPE(0, NULL),
                            CINE_INTERNAL, CINE_CHANNEL("enable", 0, "boolean"), CINE_DEFINT(1),
                            CINE_CHANNEL("strength", 0, "percent"), CINE_DEFAULT(1.0),
                            CINE_CHANNEL("torque", 0, "percent"), CINE_DEFAULT(1.0),
                            CINE_CHANNEL("invert", 0, "boolean"), CINE_DEFINT(0), CINE_CHANNEL_END);
  if (!ok)
    CkptRecover(KXe_FAILED);
}

static void DefineObjects(void) {
  if (!XCOMObjectDefined("force.nil")) {
    XCOMDefineObject("force.nil", NULL);
    XCOMAddInterface("force.nil", gForce.forceIID, (XCOMMethod *)&gNilMethods);
  }
  if (!XCOMObjectDefined("force.scale")) {
    XCOMDefineObject("force.scale", ScaleRef);
    XCOMAddInterface("force.scale", gForce.forceIID, (XCOMMethod *)&gScaleMethods);
  }
  if (!XCOMObjectDefined("filt.force")) {
    XCOMDefineObject("filt.force", FilterRef);
    XCOMAddInterface("filt.force", gForce.filterIID, (XCOMMethod *)&gFilterMethods);
  }
}

/* ForceStartup: see dfrm.h. */
int32_t ForceStartup(void) {
  if (++gForce.starts != 1)
    return 1;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  CkptArm2PI(0, CkptAssignInt, &gForce.starts, 0);
  CkptStartUnit(CinemaStartup, CinemaShutdown);
  CkptStartUnit(ILocatorStartup, ILocatorShutdown); /* the force type is a kind of locator */
  gForce.forceIID = GUIDLookup(IKX_FORCE_IID_TEXT);
  gForce.filterIID = GUIDLookup(PARTICLE_FILTER_IID_TEXT);
  gForce.falloffIID = GUIDLookup(IKX_FALLOFF_IID_TEXT);
  gForce.objref = ExoTypeLookup(0, "objref");
  if (!gForce.forceIID || !gForce.filterIID || !gForce.falloffIID || !gForce.objref)
    CkptRecover(KXe_FAILED);
  DefineObjects();
  DefinePackage();
  if (CineDefineType(FORCE_TYPE, FORCE_LOCATOR, "force.root") != FORCE_TYPE)
    CkptRecover(KXe_FAILED);
  CineTypeAddTag(FORCE_TYPE, "pkg.createCmd", "-");
  CineTypeAddTag(FORCE_TYPE, "particleFilter.channel", "filterObj");
  /* The modifiers stay defined until the action unit stops; a next start finds one a failed
     start left. */
  if (!Mod_IsDefined("$forceDef"))
    CineMod2Define("$forceDef", "force.root", "forceFalloff", &gDefCallbacks, gForce.objref, 127);
  CinemaGraphDefault("forceFalloff", CINE_GRAPH_ITEMS);
  CkptEnd();
  return 1;
}

/* ForceShutdown: see dfrm.h. */
void ForceShutdown(void) {
  if (gForce.starts <= 0 || --gForce.starts != 0)
    return;
  ILocatorShutdown();
  CinemaShutdown();
}
