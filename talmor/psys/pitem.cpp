/*
** Particle items: the particle-item interface of mesh items and mesh
** instances ("imesh.pItem", "inst.pItem"), the shared prepare and evaluate
** steps, and the "$repObj" modifier that fills a replicator's
** "particleObj" channel from its particle source.
*/
#include <string.h>

#include <brevik/attrib.h>
#include <brevik/cache.h>
#include <brevik/ckpt.h>
#include <brevik/exotype.h>
#include <brevik/heap.h>

#include "talmor/eval.h"
#include "talmor/imesh.h"
#include "talmor/item.h"
#include "talmor/mesh.h"
#include "talmor/psys.h"
#include "../eval/evalint.h"
#include "psysint.h"

// Fixed channel indices, used without a lookup by name, so each must match the channel's position
// on its item type.
#define CHAN_MESH_STACK   38 /* a mesh item's mesh stack */
#define CHAN_PARTICLEOBJ  49 /* a replicator's "particleObj" */

// The signatures of slots 3 and 4 of the particle-item interface. Both the method tables and the
// calls by slot number depend on them.
typedef KxResult (*PrepareFn)(XObject self, XObject eval, int32_t *index);
typedef KxResult (*EvaluateFn)(XObject self, XObject attributes, int32_t index, XObject *out);

// Works for both object kinds, since MeshQuery and InstQuery each store the item itself as the
// object's data.
static CineItem *ItemOf(XObject self) { return (CineItem *)((XCOMInstance *)self->instance)->data; }
static void ReleaseObject(void *object) { XObjectRelease((XObject)object); }

static int32_t IsGenerator(CineItem *item) {
  // A type number of zero or less names no usable type, so it is skipped and the item is tested
  // only against the other one.
  const int32_t a = SurfGenIType(), b = SurfGenLocIType();
  return (a > 0 && CineItemTestType(item, a)) || (b > 0 && CineItemTestType(item, b));
}

/* ParticleItemPrepare: see psysint.h. */
KxResult ParticleItemPrepare(XObject self, XObject eval, int32_t *index, int32_t channel) {
  if (!index)
    return KXe_BADARG;
  // An error raised further down comes back here and leaves as a plain result code, so nothing is
  // thrown across the interface call.
  if (CKPT_BEGIN())
    return CkptLatchCode();
  CineItem *item = ItemOf(self);
  XObject e = XObjectMorph(eval, GUIDLookup(CINE_EVALUATION_IID_TEXT));
  CkptArm1(1, ReleaseObject, e);
  XObject itemObject = CineItemAsXObject(item);
  KxResult rc = XCOM_METHOD(e, EVALUATION_SLOT_ADDCHANNEL, EvalAddChannelFunc)(e, itemObject, channel,
                                                                              CINE_MODCHAN_INPUT, index);
  if (KX_FAILED(rc))
    CkptRecover(rc);
  // A generator needs its "spacing" too. It must be added straight after the main channel, because
  // ParticleItemEvaluate gets only the first index and reads spacing at index + 1: with the stack
  // at 4, spacing is expected at 5. The index returned here is therefore dropped.
  if (IsGenerator(item)) {
    int32_t spacing = -1;
    rc = XCOM_METHOD(e, EVALUATION_SLOT_ADDCHANNEL, EvalAddChannelFunc)(
        e, itemObject, CineItemLookupChannel(item, "spacing"), CINE_MODCHAN_INPUT, &spacing);
    if (KX_FAILED(rc))
      CkptRecover(rc);
  }
  CkptEnd();
  return 0;
}

/* The mesh stack held by an attribute's value object. */
static EvalStack *StackOf(XObject value) {
  // The type name is checked before the cast; a value of another type gives null, which the
  // evaluate step reports as KXe_NOTFOUND.
  const char *type = XObjectType(value);
  return type && !strcmp(type, "eval.stack") ? (EvalStack *)XObjectCastTrans(value) : NULL;
}

/* ParticleItemEvaluate: see psysint.h. */
KxResult ParticleItemEvaluate(XObject self, XObject attributes, int32_t index, XObject *out) {
  if (!out)
    return KXe_BADARG;
  *out = NULL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  CineItem *item = ItemOf(self);
  XObject a = XObjectMorph(attributes, gPSys.attributesIID);
  CkptArm1(1, ReleaseObject, a);
  XObject value = NULL;
  const KxResult rc = XCOM_METHOD(a, ATTR_SLOT_VALUE, AttrValueFunc)(a, index, &value, 0);
  // Armed before the result is tested, so that a value handed back along with a failure is
  // released as well.
  if (value)
    CkptArm1(1, ReleaseObject, value);
  if (KX_FAILED(rc))
    CkptRecover(rc);
  EvalStack *stack = StackOf(value);
  if (!stack)
    CkptRecover(KXe_NOTFOUND);
  float spacing = 0.0f;
  const int32_t generator = IsGenerator(item);
  // Only generators had the second channel added in the prepare step; for other items index + 1
  // would be some other attribute or none.
  if (generator) {
    double d = 0.0;
    XCOM_METHOD(a, ATTR_SLOT_GETFLT, AttrGetFltFunc)(a, index + 1, &d);
    spacing = (float)d;
  }
  Mesh *mesh = MeshStackEvaluateObj(stack);
  if (!mesh)
    CkptRecover(KXe_NOTFOUND);
  /* The first mesh up the instance chain that has a stroke instance gives that instead. */
  for (Mesh *m = mesh; m; m = MeshInstSource(m)) {
    // The nearest stroke wins and ends the walk. When no mesh in the chain has one, the evaluated
    // mesh itself is used.
    Mesh *stroke = MeshStroke(m);
    if (stroke) {
      mesh = stroke;
      break;
    }
  }
  *out = MeshAsParticleObject(mesh, 1, generator ? &spacing : NULL);
  // The value object that supplied the stack is released when the checkpoint ends, so the stack is
  // handed to the particle object before that.
  PSys_MeshParticlesHoldStack(*out, stack);
  CkptEnd();
  return 0;
}

static KxResult MeshPrepare(XObject self, XObject eval, int32_t *index) {
  return ParticleItemPrepare(self, eval, index, CHAN_MESH_STACK);
}

/* "inst.pItem": the source mesh item's particle item does the work. */
static KxResult Forward(XObject self, XObject *pitem) {
  CineItem *source = IInstGetSource(ItemOf(self));
  if (!source)
    return KXe_NOTFOUND;
  *pitem = CineItemInterface(source, gPSys.pitemIID);
  // On success the caller owns the interface reference and releases it after its one call; on
  // failure there is nothing to release.
  return *pitem ? 0 : KXe_NOINTERFACE;
}

static KxResult InstPrepare(XObject self, XObject eval, int32_t *index) {
  XObject pitem = NULL;
  KxResult rc = Forward(self, &pitem);
  if (rc)
    return rc;
  // The source's own object is passed as self, so the channels added are those of the source mesh
  // item and not of the instance.
  rc = XCOM_METHOD(pitem, 3, PrepareFn)(pitem, eval, index);
  XObjectRelease(pitem);
  return rc;
}

static KxResult InstEvaluate(XObject self, XObject attributes, int32_t index, XObject *out) {
  XObject pitem = NULL;
  KxResult rc = Forward(self, &pitem);
  if (rc)
    return rc;
  rc = XCOM_METHOD(pitem, 4, EvaluateFn)(pitem, attributes, index, out);
  XObjectRelease(pitem);
  return rc;
}

// The entry for slot 3 is a wrapper because the shared prepare step takes a channel argument that
// the interface lacks; the evaluate step fits slot 4 as it is.
static XCOMMethod gMeshMethods[5] = {NULL, NULL, NULL, (XCOMMethod)MeshPrepare, (XCOMMethod)ParticleItemEvaluate};
static XCOMMethod gInstMethods[5] = {NULL, NULL, NULL, (XCOMMethod)InstPrepare, (XCOMMethod)InstEvaluate};

static XObject MeshQuery(CineItem *item, void *, const GUID *) {
  return XObjectAllocate("imesh.pItem", item, gPSys.pitemIID);
}
static XObject InstQuery(CineItem *item, void *, const GUID *) {
  return XObjectAllocate("inst.pItem", item, gPSys.pitemIID);
}

/* ---- "$repObj" ------------------------------------------------------------------------------ */

typedef struct RepObjInstance {
  CineItem *source;
  XObject pitem; /* null when the source offers no particle-item interface */
  int32_t index;
} RepObjInstance;

static int32_t RepObjTest(void *, CineItem *item) { return ReplicatorParticle(item) != NULL; }

static void FreeRepObj(RepObjInstance *m) {
  if (m->pitem)
    XObjectRelease(m->pitem);
  FreeHeap(m, sizeof *m);
}
static void FreeRepObjArm(void *m) { FreeRepObj((RepObjInstance *)m); }

static void *RepObjAlloc(void *, CineModEvalObj *eval, CineItem *item, XObject) {
  RepObjInstance *m = (RepObjInstance *)StdAlloc(sizeof *m);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  // Armed with 0, this runs only when an error is raised; on success the instance outlives the
  // checkpoint and RepObjFree disposes of it.
  CkptArm1(0, FreeRepObjArm, m);
  m->source = ReplicatorParticle(item);
  m->pitem = m->source ? CineItemInterface(m->source, gPSys.pitemIID) : NULL;
  if (m->pitem) {
    // This must be the first channel added and must get index 0, because RepObjEvaluate writes
    // attribute 0. The source's channels follow: for a generator, for example, its main channel at
    // 1 (kept in m->index) and spacing at 2.
    if (CineEval2AddChannel(eval, item, CHAN_PARTICLEOBJ, CINE_MODCHAN_INPUT | CINE_MODCHAN_OUTPUT) != 0)
      CkptRecover(KXe_FAILED);
    XObject e = CineModEvalToExport(eval);
    CkptArm1(1, ReleaseObject, e);
    const KxResult rc = XCOM_METHOD(m->pitem, 3, PrepareFn)(m->pitem, e, &m->index);
    if (KX_FAILED(rc))
      CkptRecover(rc);
  }
  CkptEnd();
  return m;
}

static void RepObjEvaluate(void *userData, void *instance, CineModAttrs *attrs, void *) {
  RepObjInstance *m = (RepObjInstance *)instance;
  ExoType *objref = (ExoType *)userData;
  // Without a particle interface RepObjAlloc added no channels, so there is no attribute 0 to
  // write.
  if (!m->pitem || !objref)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  void *raw = CineEval2AttrWriteRawVal(attrs, 0);
  XObject a = CineModAttrsToExport(attrs);
  CkptArm1(1, ReleaseObject, a);
  XObject object = NULL;
  const KxResult rc = XCOM_METHOD(m->pitem, 4, EvaluateFn)(m->pitem, a, m->index, &object);
  if (KX_FAILED(rc))
    CkptRecover(rc);
  // The reference from the evaluate call is dropped at the end of the checkpoint, after the
  // channel's value has been set.
  CkptArm1(1, ReleaseObject, object);
  if (raw)
    objref->method(objref, raw, EXO_M_SET, object);
  CkptEnd();
}

static int32_t RepObjStillValid(void *, void *instance, CineItem *item, void *) {
  // The instance keeps the source and its interface from allocation, so it holds good only while
  // the replicator still names that same source.
  return ReplicatorParticle(item) == ((RepObjInstance *)instance)->source;
}

static void RepObjFree(void *, void *instance) { FreeRepObj((RepObjInstance *)instance); }

static const CineMod2Callbacks kRepObj = {RepObjTest, RepObjAlloc, RepObjEvaluate, RepObjStillValid,
                                          RepObjFree, NULL,        NULL,           NULL,
                                          NULL,       NULL,        NULL,           NULL};

/* PSys_DefineParticleItems: see psysint.h. */
void PSys_DefineParticleItems(void) {
  if (!XCOMObjectDefined("imesh.pItem")) {
    XCOMDefineObject("imesh.pItem", NULL);
    XCOMAddInterface("imesh.pItem", gPSys.pitemIID, gMeshMethods);
  }
  if (!XCOMObjectDefined("inst.pItem")) {
    XCOMDefineObject("inst.pItem", NULL);
    XCOMAddInterface("inst.pItem", gPSys.pitemIID, gInstMethods);
  }
  /* The packages outlive the objects' definitions and the other way round: each query is
     added unless the package answers already. */
  const int32_t mesh = CineLookupType("mesh"), inst = CineLookupType("meshInst");
  if (mesh > 0 && !CineTypeSupportIfc(mesh, gPSys.pitemIID))
    CinePackageAddQueryFunc("mesh", MeshQuery, NULL, gPSys.pitemIID);
  if (inst > 0 && !CineTypeSupportIfc(inst, gPSys.pitemIID))
    CinePackageAddQueryFunc("meshInst", InstQuery, NULL, gPSys.pitemIID);
  // The queries added above can change which item types answer the interface, so a list built
  // earlier must not be reused.
  if (gPSys.particleItems)
    CineTypeListInvalidate(gPSys.particleItems);
}

/* PSys_DefineRepObj: see psysint.h. */
void PSys_DefineRepObj(void) {
  // The "objref" type given here comes back as userData in RepObjEvaluate, which uses it to set
  // the channel's value.
  if (!Mod_IsDefined("$repObj"))
    CineMod2Define("$repObj", "replicator", "particle", &kRepObj, ExoTypeLookup(0, "objref"), 0);
}
