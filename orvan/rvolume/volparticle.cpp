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
** Each evaluation adds a fresh cloud from a random state reset to the
** item's seed, so the same inputs give the same cloud; the scene's
** particle shader thins it further.
*/
#include <math.h>
#include <string.h>

#include <brevik/attrib.h>
#include <brevik/ckpt.h>
#include <brevik/elist.h>
#include <brevik/exotype.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/octree.h>
#include <brevik/plug.h>
#include <brevik/units.h>
#include <brevik/value.h>
#include <brevik/cache.h>
#include <talmor/eval.h>
#include <talmor/psys.h>
#include <talmor/svec.h>
#include <talmor/svpacket.h>
#include <talmor/tblx.h>
#include <talmor/tsurf.h>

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

const uint32_t kPRTI = 0x70727469u; /* 'prti' */

CineItem *CloudItem(XObject self) { return (CineItem *)XObjectCastTrans(self); }

/* Prepare (slot 3): the item's "particles" channel as an input of the evaluation. */
KxResult CloudPrepare(XObject self, XObject eval, int32_t *index) {
  if (!index || !eval)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  XObject e = XObjectMorph(eval, GUIDLookup(CINE_EVALUATION_IID_TEXT));
  if (!e)
    CkptRecover(KXe_NOTFOUND);
  CkptArm1(1, ReleaseArm, e);
  const KxResult rc = XCOM_METHOD(e, EVALUATION_SLOT_ADDNAME, EvalAddNameFunc)(
      e, CineItemAsXObject(CloudItem(self)), "particles", CINE_MODCHAN_INPUT, index);
  if (KX_FAILED(rc))
    CkptRecover(rc);
  CkptEnd();
  return 0;
}

/* Particles (slot 4): the triangle group of input index as a particle source. */
KxResult CloudParticles(XObject, XObject attributes, int32_t index, XObject *out) {
  if (!out || !attributes)
    return KXe_BADARG;
  *out = NULL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  XObject a = XObjectMorph(attributes, GUIDLookup(ATTRIBUTES_IID_TEXT));
  if (!a)
    CkptRecover(KXe_NOTFOUND);
  CkptArm1(1, ReleaseArm, a);
  XObject value = NULL;
  const KxResult rc = XCOM_METHOD(a, ATTR_SLOT_VALUE, AttrValueFunc)(a, index, &value, 0);
  CkptArm1(1, ReleaseArm, value);
  if (KX_FAILED(rc))
    CkptRecover(rc);
  /* The value is the group's object, or a value object holding a group cell. */
  TriGroup *group = value ? TriGroupFromExport(value) : NULL;
  void *raw = value && !group ? ExoValueExtract(ExoTypeLookup(0, "tgroup"), value) : NULL;
  if (raw && raw != (void *)value)
    group = TriGroupExoExtract(raw);
  if (!group)
    CkptRecover(KXe_NOTFOUND);
  XObject groupObject = TriGroupToExport(group);
  CkptArm1(1, ReleaseArm, groupObject);
  *out = TriGroupAsParticles(groupObject);
  CkptEnd();
  return *out ? 0 : KXe_FAILED;
}

/* "pcloud.pItem": instance data is the cloud item. */
XCOMMethod gCloudItemMethods[5] = {NULL, NULL, NULL, (XCOMMethod)CloudPrepare,
                                   (XCOMMethod)CloudParticles};

XObject CloudQuery(CineItem *item, void *, const GUID *) {
  return XObjectAllocate("pcloud.pItem", item, ParticleItemIID());
}

/* The cloud's inputs after the time, in the order they are registered. */
enum {
  IN_SHAPE, IN_DIMENSION, IN_HEIGHT, IN_SEED, IN_COUNT, IN_DENSX, IN_DENSY, IN_DENSZ,
  IN_SCATTERING, IN_SCATTERDIR, IN_SCATTERVAR, IN_SCATTERDIST, IN_DISTRIB, IN_MINDIST,
  IN_MAXDIST, IN_TOTAL
};
const char *const kCloudInputs[IN_TOTAL] = {
    "shape",      "dimension",  "height",     "randomSeed",  "numParticles",
    "densityX",   "densityY",   "densityZ",   "scattering",  "scatterDir",
    "scatterVar", "scatterDist", "distrib",   "minDist",     "maxDist"};

/* A "$pcloud" instance: the cloud item and its attributes (time, inputs, output). */
struct PCloud {
  CineItem *item;
  int32_t time;
  int32_t input[IN_TOTAL];
  int32_t output;
  int32_t stack;  /* the render item's shader stack, -1 without a render item */
  NodalEvaluator *nodal;  /* made for the render item (null without one) */
};

int32_t CloudTest(void *, CineItem *) { return 1; }

void CloudFreeInstance(PCloud *m) {
  NodalEvaluatorDestroy(m->nodal);
  FreeHeap(m, sizeof *m);
}
void CloudFreeArm(void *m) { CloudFreeInstance((PCloud *)m); }

void *CloudAllocate(void *, CineModEvalObj *eval, CineItem *item, XObject) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  PCloud *m = (PCloud *)StdAlloc(sizeof *m);
  CkptArm1(0, CloudFreeArm, m);
  m->item = item;
  m->time = CineEval2AddTime(eval);
  for (int32_t i = 0; i < IN_TOTAL; i++)
    if ((m->input[i] = CineEval2AddChannelName(eval, item, kCloudInputs[i], CINE_MODCHAN_INPUT)) < 0)
      CkptRecover(KXe_FAILED);
  m->output = CineEval2AddChannelName(eval, item, "particles", CINE_MODCHAN_OUTPUT);
  CineItem *render = CineRenderItem(CineItemContext(item));
  m->stack = render ? CineEval2AddChannel(eval, render, RENDER_SHADESTACK, CINE_MODCHAN_INPUT) : -1;
  m->nodal = render ? NodalEvaluatorCreate(render) : NULL;
  if (m->time < 0 || m->output < 0 || (render && m->stack < 0))
    CkptRecover(KXe_FAILED);
  CkptEnd();
  return m;
}

/* The distribution's weight of a unit-space candidate, clamped to 0..1 and squared. */
double DistributionWeight(int32_t distrib, const double c[3]) {
  double w = 1.0;
  const double radial = sqrt(c[0] * c[0] + c[2] * c[2]);
  switch (distrib) {
    case 1:
      w = 1.0 - sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
      break;
    case 2: {
      const double s = 1.0 - radial;
      w = c[1] > 0 ? s * (1.0 - c[1]) : c[1] > -0.5 ? s * sqrt(2.0 * c[1] + 1.0)
                                      : c[1] < -0.5 ? 0.0 : s;
      break;
    }
    case 3: {
      const double s = 1.0 - radial;
      w = c[1] < 0 ? s * (1.0 + c[1]) : c[1] < 0.5 ? s * sqrt(1.0 - 2.0 * c[1])
                                      : c[1] > 0.5 ? 0.0 : s;
      break;
    }
    case 4:
      w = radial < 0.5    ? 0.0
          : radial < 0.75 ? 4.0 * (radial - 0.5)
          : radial > 0.75 ? 1.0 - 4.0 * (radial - 0.75)
                          : 0.75;
      break;
    default:
      break;
  }
  w = w < 0.0 ? 0.0 : w > 1.0 ? 1.0 : w;
  return w * w;
}

/* The base-2 radical inverse of j. */
float RadicalInverse(uint32_t j) {
  double value = 0.0, place = 0.5;
  for (; j; j >>= 1, place *= 0.5)
    if (j & 1u)
      value += place;
  return (float)value;
}

/* The spacing scan: 1 when a placed point lies closer than the distance to the candidate. */
struct SpacingScan {
  double c[3], minSq;
};
int SpacingHit(void *user, const FVector *p, void *) {
  const SpacingScan *s = (const SpacingScan *)user;
  const double dx = p->x - s->c[0], dy = p->y - s->c[1], dz = p->z - s->c[2];
  return s->minSq > dx * dx + dy * dy + dz * dz;
}

void OctreeArm(void *tree) { OctreeDestroy((Octree *)tree); }

/*
** One try at particle j: a candidate (about a base point of an earlier
** particle when maxDist is set), thinned by the distribution, the density
** gradients, the shape and the spacing to the placed points; 1 with the
** particle's position, velocity and the candidate before scaling (unit)
** and after (placed), 0 when the try fails.
*/
int32_t CloudTry(const PCloudSettings *cs, int32_t j, const float *base, int32_t *rnd,
                 Octree *placedTree, double unit[3], double placed[3], double pos[3],
                 double vel[3]) {
  double c[3];
  if (cs->maxDist > 0.0) {
    int32_t b = 0;
    if (j > 1) {
      b = (int32_t)(j * NextRandom(rnd));
      b = b < 0 ? 0 : b > j - 1 ? j - 1 : b;
    }
    const double r1 = NextRandom(rnd);
    double radius = cs->minDist;
    if (!(cs->minDist > r1 * cs->maxDist)) {
      NextRandom(rnd);
      radius = NextRandom(rnd) * cs->maxDist;
    }
    for (int k = 0; k < 3; k++)
      c[k] = (j > 0 ? base[3 * b + k] : 0.0) + radius * (2.0 * NextRandom(rnd) - 1.0);
  } else {
    for (int k = 0; k < 3; k++)
      c[k] = 2.0 * NextRandom(rnd) - 1.0;
  }
  memcpy(unit, c, sizeof c);
  const double a = NextRandom(rnd);
  double w = DistributionWeight(cs->distrib, c);
  for (int k = 0; k < 3; k++)
    if (cs->density[k])
      w *= GradStackEvaluate(cs->density[k], c[k]);
  if (a > w)
    return 0;
  switch (cs->shape) {
    case 0:
      if (c[0] * c[0] + c[1] * c[1] + c[2] * c[2] > 1.0)
        return 0;
      for (double &v : c)
        v *= cs->dimension;
      break;
    case 1:
      for (double &v : c)
        v *= cs->dimension;
      break;
    case 2:
      if (c[0] * c[0] + c[1] * c[1] > 1.0)
        return 0;
      c[0] *= cs->dimension, c[1] *= cs->dimension, c[2] *= cs->height / 2.0;
      break;
    default:
      break;
  }
  if (cs->minDist > 0.0) {
    SpacingScan scan = {{c[0], c[1], c[2]}, cs->minDist * cs->minDist};
    const double box[6] = {c[0] - cs->minDist, c[1] - cs->minDist, c[2] - cs->minDist,
                           c[0] + cs->minDist, c[1] + cs->minDist, c[2] + cs->minDist};
    if (OctreeScanBBox(placedTree, box, SpacingHit, &scan))
      return 0;
  }
  double v[3];
  for (double &x : v)
    x = 2.0 * NextRandom(rnd) - 1.0;
  const double r4 = NextRandom(rnd);
  memcpy(placed, c, sizeof c);
  if (cs->scattering) {
    const double len = sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
    const double k = (r4 - 1.0) * cs->scatterVar + 1.0;
    const double fps = TimeGlobalFPS();
    const double s0 = cs->scatterDist ? GradStackEvaluate(cs->scatterDist, cs->time) : 0.0;
    const double s1 = cs->scatterDist && fps > 0.0
                          ? GradStackEvaluate(cs->scatterDist, cs->time + 1.0 / fps)
                          : s0;
    for (int i = 0; i < 3; i++) {
      double d = len > 0.0 ? c[i] / len : 0.0;
      d += (v[i] - d) * cs->scatterDir;
      pos[i] = c[i] + d * k * s0;
      vel[i] = c[i] + d * k * s1 - pos[i];
    }
  } else {
    memcpy(pos, c, sizeof c);
    vel[0] = vel[1] = vel[2] = 0.0;
  }
  if (cs->particleSlice && cs->particleVector) {
    GV *v = cs->particleVector;
    SVPktPosition *at = SVPositionPacket(v);
    SVPktParticle *pt = SVParticleSample(v);
    if (at)
      for (int k = 0; k < 3; k++)
        at->wPos[k] = at->oPos[k] = pos[k];
    if (pt) {
      for (int k = 0; k < 3; k++)
        pt->velocity[k] = (float)vel[k];
      pt->age = (float)cs->time, pt->ID = RadicalInverse((uint32_t)j), pt->particleDensity = 1.0f;
    }
    TBX_CALL(TBXSLICE, TbxSlice, cs->particleSlice, Evaluate)(cs->particleSlice, v);
    if (pt && a > pt->particleDensity)
      return 0;
  }
  return 1;
}

}  // namespace

/*
** PCloudGenerate: the generation into a new surface of the group: one vertex per
** particle with 'prti' "vel", "age", "size" and "id"; a particle that no
** try places lies at the origin with zero values and leaves no point in
** the spacing tree (its base point is the origin).  Raises; the tree and
** the base points are freed by armed clean-ups.
*/
void PCloudGenerate(const PCloudSettings *cs, TriGroup *group) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  TriSurf *surface = TriGroupAddSurf(group);
  const uint32_t count = (uint32_t)cs->count;
  TriSurfSetSize(surface, count, 0);
  const uint32_t vVel = TriSurfAddVector(surface, kPRTI, "vel");
  const uint32_t vAge = TriSurfAddVector(surface, kPRTI, "age");
  const uint32_t vSize = TriSurfAddVector(surface, kPRTI, "size");
  const uint32_t vId = TriSurfAddVector(surface, kPRTI, "id");
  Octree *tree = OctreeCreate(8, NULL);
  CkptArm1(1, OctreeArm, tree);
  const size_t bytes = sizeof(float) * 3 * count;
  float *base = (float *)StdAlloc(bytes);
  CkptArm2PS(1, StdFreeArm, base, bytes);
  int32_t rnd = (int32_t)cs->seedState;
  const double root = 2.0 * sqrt((double)count);
  const int32_t tries = root > 100.0 ? (int32_t)root : 100;
  for (uint32_t j = 0; j < count; j++) {
    double unit[3] = {0, 0, 0}, placed[3], pos[3] = {0, 0, 0}, vel[3] = {0, 0, 0};
    int32_t accepted = 0;
    for (int32_t t = 0; t < tries && !accepted; t++)
      accepted = CloudTry(cs, (int32_t)j, base, &rnd, tree, unit, placed, pos, vel);
    if (!accepted)
      for (int k = 0; k < 3; k++)
        unit[k] = pos[k] = vel[k] = 0.0;
    float *p = TriSurfVectorWrite(surface, 0, j);
    float *v = TriSurfVectorWrite(surface, vVel, j);
    for (int k = 0; k < 3; k++)
      p[k] = (float)pos[k], v[k] = (float)vel[k], base[3 * j + k] = (float)unit[k];
    *TriSurfVectorWrite(surface, vAge, j) = accepted ? (float)cs->time : 0.0f;
    *TriSurfVectorWrite(surface, vSize, j) = 1.0f;
    *TriSurfVectorWrite(surface, vId, j) = accepted ? RadicalInverse(j) : 0.0f;
    if (accepted) {
      const FVector at = {(float)placed[0], (float)placed[1], (float)placed[2]};
      OctreeAddPoint(tree, &at, base + 3 * j);
    }
  }
  CkptEnd();
}

namespace {

void DestroyVectorArm(void *v) { GVDestroy((GV *)v); }

/* The gradient stack of a gradient input (null without one). */
const GradStack *GradientOf(CineModAttrs *attrs, int32_t index) {
  GradStack **cell = (GradStack **)CineEval2AttrReadVal(attrs, index);
  return cell ? *cell : NULL;
}

/* The evaluation: the settings read, then the cloud generated into the output group. */
void CloudEvaluate(void *, void *instance, CineModAttrs *attrs, void *) {
  PCloud *m = (PCloud *)instance;
  const int32_t *in = m->input;
  PCloudSettings cs;
  memset(&cs, 0, sizeof cs);
  cs.time = CineEval2AttrGetFloat(attrs, m->time);
  cs.shape = CineEval2AttrGetInt(attrs, in[IN_SHAPE]);
  cs.dimension = CineEval2AttrGetFloat(attrs, in[IN_DIMENSION]);
  cs.height = CineEval2AttrGetFloat(attrs, in[IN_HEIGHT]);
  cs.seedState = CineEval2AttrGetInt(attrs, in[IN_SEED]);
  const double n = CineEval2AttrGetFloat(attrs, in[IN_COUNT]);
  cs.count = n >= 1.0 ? (n < 2147483647.0 ? (int32_t)n : 2147483647) : 1;
  for (int k = 0; k < 3; k++)
    cs.density[k] = GradientOf(attrs, in[IN_DENSX + k]);
  cs.scattering = CineEval2AttrGetInt(attrs, in[IN_SCATTERING]);
  cs.scatterDir = CineEval2AttrGetFloat(attrs, in[IN_SCATTERDIR]);
  cs.scatterVar = CineEval2AttrGetFloat(attrs, in[IN_SCATTERVAR]);
  cs.scatterDist = GradientOf(attrs, in[IN_SCATTERDIST]);
  cs.distrib = CineEval2AttrGetInt(attrs, in[IN_DISTRIB]);
  cs.minDist = CineEval2AttrGetFloat(attrs, in[IN_MINDIST]);
  cs.maxDist = CineEval2AttrGetFloat(attrs, in[IN_MAXDIST]);
  /* A group of its own: the value may share the group of the value it was copied from
     (the default's, or another cloud's), which writing into would change as well. */
  void *raw = CineEval2AttrWriteRawVal(attrs, m->output);
  ExoType *type = ExoTypeLookup(0, "tgroup");
  if (raw && type && type->method)
    type->method(type, raw, EXO_M_CLEAR, NULL);
  TriGroup *group = raw ? TriGroupExoExtract(raw) : NULL;
  if (!group)
    CkptRecover(KXe_NOTFOUND);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  /* The scene's particle shader, when its layers reach the cloud, on a sample of its own. */
  void *stackValue = m->stack >= 0 ? CineEval2AttrReadVal(attrs, m->stack) : NULL;
  EvalStack *stack = stackValue ? EvalStackExoExtract(stackValue) : NULL;
  XObject shader = NULL;
  NodalEvaluatorSetAttr(attrs, m->nodal);
  cs.particleSlice = stack ? SceneParticleShader(m->item, stack, m->nodal, 0, NULL, &shader) : NULL;
  CkptArm1(1, ReleaseArm, shader);
  CkptArm1(1, ReleaseArm, cs.particleSlice);
  if (cs.particleSlice) {
    cs.particleVector = GVCreate("sample", RenderSampleVType(), 0);
    if (!cs.particleVector)
      CkptRecover(KXe_OUTOFMEMORY);
    CkptArm1(1, DestroyVectorArm, cs.particleVector);
  }
  PCloudGenerate(&cs, group);
  CkptEnd();
}

int32_t CloudStillValid(void *, void *instance, CineItem *item, void *) {
  return ((PCloud *)instance)->item == item;
}

void CloudFree(void *, void *instance) { CloudFreeInstance((PCloud *)instance); }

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
