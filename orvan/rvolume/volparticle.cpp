/*
** Particles of volume items.  The "$pvolObj" modifier writes the particle
** object of a volume item's particle source into the item's "particleObj"
** channel, from which the element build takes the particles that become its
** primitives.  An instance lives from one validation to the next (it is
** rebuilt each time).
**
** A particle-cloud item is a particle source of its own: the "$pcloud"
** modifier fills its "particles" channel, and its "pcloud.pItem" object
** (answered by the package's query) offers the particle-item interface.
** The generation and the interface's methods are not yet complete.
*/
#include <brevik/ckpt.h>
#include <brevik/exotype.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/plug.h>
#include <talmor/eval.h>

#include "rvolume/rvolumeint.h"

namespace {

typedef KxResult (*PrepareFunc)(XObject self, XObject eval, int32_t *index);
typedef KxResult (*ParticlesFunc)(XObject self, XObject attributes, int32_t index, XObject *out);

/* An instance: the source, its particle-item interface (null: none) and its input. */
struct PVolObj {
  CineItem *source;
  XObject pitem;
  int32_t index;
};

const GUID *ParticleItemIID(void) { return GUIDLookup(PARTICLE_ITEM_IID_TEXT); }

void FreeInstance(PVolObj *m) {
  if (m->pitem)
    XObjectRelease(m->pitem);
  FreeHeap(m, sizeof *m);
}
void FreeArm(void *m) { FreeInstance((PVolObj *)m); }
void ReleaseArm(void *o) {
  if (o)
    XObjectRelease((XObject)o);
}

int32_t Test(void *, CineItem *item) {
  return ReplicatorParticle(item) != NULL && CineItemLookupChannel(item, "particleObj") >= 0;
}

void *Allocate(void *, CineModEvalObj *eval, CineItem *item, XObject) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  PVolObj *m = (PVolObj *)StdAlloc(sizeof *m);
  CkptArm1(0, FreeArm, m);
  m->source = ReplicatorParticle(item);
  m->pitem = m->source ? CineItemInterface(m->source, ParticleItemIID()) : NULL;
  if (m->pitem) {
    if (CineEval2AddChannelName(eval, item, "particleObj",
                                CINE_MODCHAN_INPUT | CINE_MODCHAN_OUTPUT) < 0)
      CkptRecover(KXe_FAILED);
    XObject e = CineModEvalToExport(eval);
    CkptArm1(1, ReleaseArm, e);
    const KxResult rc = XCOM_METHOD(m->pitem, 3, PrepareFunc)(m->pitem, e, &m->index);
    if (KX_FAILED(rc))
      CkptRecover(rc);
  }
  CkptEnd();
  return m;
}

void Evaluate(void *userData, void *instance, CineModAttrs *attrs, void *) {
  PVolObj *m = (PVolObj *)instance;
  ExoType *objref = (ExoType *)userData;
  if (!m->pitem || !objref)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  void *raw = CineEval2AttrWriteRawVal(attrs, 0);
  XObject a = CineModAttrsToExport(attrs);
  CkptArm1(1, ReleaseArm, a);
  XObject object = NULL;
  const KxResult rc = XCOM_METHOD(m->pitem, 4, ParticlesFunc)(m->pitem, a, m->index, &object);
  if (KX_FAILED(rc))
    CkptRecover(rc);
  CkptArm1(1, ReleaseArm, object);
  if (raw)
    objref->method(objref, raw, EXO_M_SET, object);
  CkptEnd();
}

int32_t StillValid(void *, void *, CineItem *, void *) { return 0; }

void Free(void *, void *instance) { FreeInstance((PVolObj *)instance); }

const CineMod2Callbacks kPVolObj = {Test, Allocate, Evaluate, StillValid, Free, NULL,
                                    NULL, NULL,     NULL,     NULL,       NULL, NULL};

/* ---- Particle clouds ------------------------------------------------------------------------ */

/* "pcloud.pItem": instance data is the cloud item.  Prepare (slot 3) and
   particles (slot 4) are not yet complete: both answer 0x80000001. */
XCOMMethod gCloudItemMethods[5] = {NULL, NULL, NULL, XCOM_NOTIMPL(PrepareFunc),
                                   XCOM_NOTIMPL(ParticlesFunc)};

XObject CloudQuery(CineItem *item, void *, const GUID *) {
  return XObjectAllocate("pcloud.pItem", item, ParticleItemIID());
}

/* A "$pcloud" instance: the cloud item. */
struct PCloud {
  CineItem *item;
};

int32_t CloudTest(void *, CineItem *) { return 1; }

void *CloudAllocate(void *, CineModEvalObj *, CineItem *item, XObject) {
  PCloud *m = (PCloud *)StdAlloc(sizeof *m);
  m->item = item;
  return m;
}

/* The generation: not yet complete; it registers no inputs and writes no particles. */
void CloudEvaluate(void *, void *, CineModAttrs *, void *) {}

int32_t CloudStillValid(void *, void *instance, CineItem *item, void *) {
  return ((PCloud *)instance)->item == item;
}

void CloudFree(void *, void *instance) { FreeHeap(instance, sizeof(PCloud)); }

const CineMod2Callbacks kPCloud = {CloudTest, CloudAllocate, CloudEvaluate, CloudStillValid,
                                   CloudFree, NULL,          NULL,          NULL,
                                   NULL,      NULL,          NULL,          NULL};

}  // namespace

/* PCloudDefine: "pcloud.pItem", the package's query for it and "$pcloud", each unless held. */
void PCloudDefine(void) {
  const GUID *iid = ParticleItemIID();
  if (!XCOMObjectDefined("pcloud.pItem")) {
    XCOMDefineObject("pcloud.pItem", NULL);
    XCOMAddInterface("pcloud.pItem", iid, gCloudItemMethods);
  }
  if (!CineTypeSupportIfc(gPCloudType, iid))
    CinePackageAddQueryFunc("pcloud", CloudQuery, NULL, iid);
  if (HostLookupServer("evalModifier", "$pcloud", 0))
    return;
  CineMod2Define("$pcloud", "pcloud", "parent", &kPCloud, NULL, 0);
  CineMod2DefineRequired("$pcloud", "pcloud");
}

/* PVolObjDefine: the modifier and its required type, unless a start before defined it. */
void PVolObjDefine(void) {
  if (HostLookupServer("evalModifier", "$pvolObj", 0))
    return;
  CineMod2Define("$pvolObj", "baseVolume", "particle sgenSource", &kPVolObj,
                 ExoTypeLookup(0, "objref"), 0);
  CineMod2DefineRequired("$pvolObj", "baseVolume");
}
