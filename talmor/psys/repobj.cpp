/*
** The "replicator.enum" object (a replicator's replicas for plug-ins and
** the scene service) and the particle service on "global".
*/
#include <string.h>

#include <brevik/attrib.h>
#include <brevik/btree.h>
#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/exotype.h>
#include <brevik/value.h>
#include <brevik/heap.h>
#include <brevik/matrix4.h>
#include <brevik/ord.h>

#include "talmor/eval.h"
#include "talmor/iloc.h"
#include "talmor/item.h"
#include "talmor/psys.h"
#include "talmor/tblx.h"
#include "talmor/tsurf.h"
#include "../eval/evalint.h"
#include "psysint.h"

// Lets a visitor walk the replicas of a replicator, and registers a service on "global" that hands
// out such enumerators and answers queries on feature packages, triangle groups and particle
// items. ReplicatorEnumAllocate ties an item to an optional cache and transform. EnumEnumerate
// then sends each replica through Visit, which stores it in the ReplicatorEnum record before
// calling the visitor, and the visitor reads it back through the getters in slots 4 to 10. The
// service works in the same way for packages, with gVisit as the shared state. Raised errors are
// caught by checkpoint frames and, in the slot methods that open one, become result codes.
#define PSYS_ENUM_IID_TEXT    "01EC90A9-924F-4475-BA6A-FFF8A2691CD5"
#define PSYS_SERVICE_IID_TEXT "34928BF8-3917-47EF-8350-DD3A3DDED7EE"
#define CHAN_CACHEOBJ         50

/* The data of a "replicator.enum" object. */
typedef struct ReplicatorEnum {
  // Borrowed: no reference is taken on the item, so it has to outlive the enumerator.
  CineItem *item;
  ReplicaCache *cache; /* its own (from evaluated inputs), or null */
  XObject cacheObject; /* the reference held on it */
  // From here to instance, except for visitor, the fields describe the replica Visit stored last,
  // and they keep those values after the enumeration ends.
  Vector position;
  Matrix4 transform;
  Matrix world;
  float key, id, dissolve;
  CineItem *prototype;
  // The morphed visitor, one reference, held until the next EnumEnumerate replaces it or FreeEnum
  // runs.
  XObject visitor;
  int32_t result;
  // Both are copied from the ReplicaInfo without a reference; EnumGeometry adds one to whatever it
  // hands out.
  XObject source, instance;
  PMap *surfaces; /* instance object -> SurfaceEntry */
} ReplicatorEnum;

/* One instance object's surface, both held (the instance so that its address stays its own). */
typedef struct SurfaceEntry {
  XObject instance, surface;
} SurfaceEntry;

static void FreeSurfaceEntry(void *value, void *) {
  SurfaceEntry *s = (SurfaceEntry *)value;
  if (!s)
    return;
  // The surface is still null if making it raised, whereas the instance is set before the entry
  // can reach this function.
  if (s->surface)
    XObjectRelease(s->surface);
  XObjectRelease(s->instance);
  FreeHeap(s, sizeof *s);
}

static ReplicatorEnum *EnumOf(XObject self) { return (ReplicatorEnum *)((XCOMInstance *)self->instance)->data; }
static void ReleaseObject(void *object) { XObjectRelease((XObject)object); }

static void FreeEnum(ReplicatorEnum *e) {
  if (e->visitor)
    XObjectRelease(e->visitor);
  if (e->cacheObject)
    XObjectRelease(e->cacheObject);
  if (e->surfaces)
    PMapDestroy(e->surfaces);
  FreeHeap(e, sizeof *e);
}
static void FreeEnumArm(void *e) { FreeEnum((ReplicatorEnum *)e); }

// The object's reference hook: a nonzero first leaves the record alone, zero frees it.
static void EnumRef(void *data, int32_t first) {
  if (!first)
    FreeEnum((ReplicatorEnum *)data);
}

// ReplicaCacheEnumerate calls this once per replica with the enumerator object itself as data. All
// fields must be stored before the visitor is called, because the visitor receives no arguments
// but itself and has to ask the enumerator for the replica.
static int32_t Visit(void *data, const Vector *position, const Matrix *world, const ReplicaInfo *info,
                     CineItem *prototype) {
  typedef int32_t (*VisitFn)(XObject self);
  XObject self = (XObject)data;
  ReplicatorEnum *e = EnumOf(self);
  e->prototype = prototype;
  e->position = *position;
  e->world = *world;
  e->key = info->key, e->id = info->id, e->dissolve = info->dissolve;
  e->source = info->source;
  e->instance = info->instance;
  e->result = XCOM_METHOD(e->visitor, 3, VisitFn)(e->visitor);
  return e->result;
}

/* Slot 3: the replicas, each shown to the visitor's slot 3; its last result. */
static KxResult EnumEnumerate(XObject self, XObject visitor, XObject evaluation, int32_t local) {
  ReplicatorEnum *e = EnumOf(self);
  // Cleared first, so that an enumeration without replicas returns 0 and not the result of an
  // earlier one.
  e->result = 0;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  XObject v = XObjectMorph(visitor, gPSys.visitorIID);
  if (e->visitor)
    XObjectRelease(e->visitor);
  // Stored in the record at once, so a later raise needs no release here: FreeEnum or the next
  // call drops it.
  e->visitor = v;
  Matrix4 T;
  Matrix4Ident(&T);
  // Without its own cache the enumerator reads the item's cache channel and world transform from
  // the evaluation, which is then required. With one, the evaluation is ignored, and transform and
  // time come from the record and the cache. In both cases a nonzero local leaves T as the
  // identity, giving replicas in the replicator's own space.
  if (!e->cache) {
    CineEval *eval = evaluation ? CineEvalFromExport(evaluation) : NULL;
    if (!eval) {
      DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "psys", 2414, "evaluation", "required");
      CkptRecover(KXe_BADARG);
    }
    if (!local)
      XfrmWorldTransform4(eval, e->item, &T);
    ReplicaCacheEnumerate(PSys_CacheOf((XObject)CineEvalChannelVal(eval, e->item, CHAN_CACHEOBJ)), 1.0f, &T,
                          Visit, self, NULL, NULL, NULL, CineEvalTime(eval));
  } else {
    if (!local)
      T = e->transform;
    ReplicaCacheEnumerate(e->cache, 1.0f, &T, Visit, self, NULL, NULL, NULL, e->cache->time);
  }
  CkptEnd();
  return (KxResult)e->result;
}

// Gives the prototype of the current replica, not the replicator item the enumerator was made for.
// As in the next two getters, a null out is accepted and still returns 0.
static KxResult EnumItem(XObject self, XObject *out) {
  if (out)
    *out = CineItemToExport(EnumOf(self)->prototype);
  return 0;
}
// The caller's out must have room for three doubles.
static KxResult EnumPosition(XObject self, double *out) {
  ReplicatorEnum *e = EnumOf(self);
  if (out)
    out[0] = e->position.x, out[1] = e->position.y, out[2] = e->position.z;
  return 0;
}
static KxResult EnumMatrix(XObject self, Matrix *out) {
  if (out)
    *out = EnumOf(self)->world;
  return 0;
}
static float EnumKey(XObject self) { return EnumOf(self)->key; }
static float EnumDissolve(XObject self) { return EnumOf(self)->dissolve; }
static float EnumId(XObject self) { return EnumOf(self)->id; }

static void FreeSurfaceArm(void *p) { FreeSurfaceEntry(p, NULL); }

/* The surface of an instance object: made once (TableauInstanceableToSurface) and kept. */
static XObject InstanceSurface(ReplicatorEnum *e, XObject instance) {
  void *value = NULL;
  if (PMapGet(e->surfaces, instance, &value))
    return ((SurfaceEntry *)value)->surface;
  SurfaceEntry *s = (SurfaceEntry *)StdAlloc(sizeof *s);
  s->instance = XObjectAddRef(instance);
  s->surface = NULL;
  CkptArm1(0, FreeSurfaceArm, s);
  s->surface = TableauInstanceableToSurface(instance);
  if (PMapSet(e->surfaces, instance, s) < 0)
    CkptRecover(KXe_OUTOFMEMORY);
  return s->surface;
}

/* Slot 10: the current replica's geometry: its instance object's surface (made once per
   instance object and kept), or else its cached source object; 0x80000000 without either. */
static KxResult EnumGeometry(XObject self, XObject *out) {
  ReplicatorEnum *e = EnumOf(self);
  if (!out)
    return KXe_BADARG;
  *out = NULL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  // The instance object takes precedence: the source is used only for a replica without one.
  XObject found = e->instance && e->surfaces ? InstanceSurface(e, e->instance) : e->source;
  if (!found)
    CkptRecover(KXe_FAILED);
  *out = XObjectAddRef(found);
  CkptEnd();
  return 0;
}

// The index is the slot number callers use, so entries must keep their positions; the enumerator's
// own methods start at slot 3.
static XCOMMethod gEnumMethods[11] = {NULL,
                                      NULL,
                                      NULL,
                                      (XCOMMethod)EnumEnumerate,
                                      (XCOMMethod)EnumItem,
                                      (XCOMMethod)EnumPosition,
                                      (XCOMMethod)EnumMatrix,
                                      (XCOMMethod)EnumKey,
                                      (XCOMMethod)EnumDissolve,
                                      (XCOMMethod)EnumId,
                                      (XCOMMethod)EnumGeometry};

/* ReplicatorEnumAllocate: see psysint.h. */
XObject ReplicatorEnumAllocate(CineItem *item, XObject cacheObject, const Matrix4 *transform) {
  ReplicatorEnum *e = (ReplicatorEnum *)StdAlloc(sizeof *e);
  if (CKPT_BEGIN()) {
    // The armed cleanup has freed the record by now, and the error goes on to the caller, which
    // therefore needs a frame of its own.
    CkptPropagate();
    return NULL;
  }
  // Armed with 0, the cleanup runs only on a raise; after success the object owns the record and
  // EnumRef frees it.
  CkptArm1(0, FreeEnumArm, e);
  e->surfaces = PMapCreate();
  PMapSetFree(e->surfaces, FreeSurfaceEntry, NULL);
  e->item = item;
  e->cache = PSys_CacheOf(cacheObject);
  // The object is held because e->cache points to the cache it supplies. If it yields no cache it
  // is not kept, and EnumEnumerate goes by the evaluation instead.
  if (e->cache)
    e->cacheObject = XObjectAddRef(cacheObject);
  // Copied by value, as SvcEnumeratorFromInputs releases the matrix value behind this pointer when
  // its frame ends.
  if (transform)
    e->transform = *transform;
  else
    Matrix4Ident(&e->transform);
  XObject object = XObjectAllocate("replicator.enum", e, GUIDLookup(PSYS_ENUM_IID_TEXT));
  CkptEnd();
  return object;
}

/* ---- The particle service ------------------------------------------------------------------ */

static struct {
  // Nonzero only while SvcFeaturePackages is calling a visitor; SvcFeature and SvcFirstChannel
  // refuse to answer otherwise.
  int32_t running;
  const char *feature;
  int32_t first;
} gVisit;

static KxResult SvcNotImpl(XObject) { return KXe_NOTIMPL; }

// The enumerator made here has neither cache nor transform, so its EnumEnumerate must be given an
// evaluation.
static KxResult SvcEnumerator(XObject, XObject item, XObject *out) {
  if (!out)
    return KXe_BADARG;
  *out = NULL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  *out = ReplicatorEnumAllocate(Eval_ItemOf(item), NULL, NULL);
  CkptEnd();
  return 0;
}

static void RestoreRunning(void *previous) { gVisit.running = (int32_t)(intptr_t)previous; }

// Shows the item's packages to the visitor's slot 3 and stops at the first nonzero result, which
// it returns. With results 0 then 5 for three packages, the third is not visited and 5 comes back.
static KxResult SvcFeaturePackages(XObject, XObject item, XObject visitor) {
  typedef int32_t (*VisitPkgFn)(XObject self, CinePackage *package);
  volatile KxResult result = 0; /* read after the frame only on success */
  if (CKPT_BEGIN())
    return CkptLatchCode();
  XObject v = XObjectMorph(visitor, gPSys.visitorIID);
  CkptArm1(1, ReleaseObject, v);
  CineItem *it = Eval_ItemOf(item);
  Ord packages;
  OrdInit(&packages);
  CkptArm1(1, (CkptFn1)OrdFree, &packages);
  PVFPackageList(it, &packages);
  // The old value is saved before running is set, and restored on success and on a raise alike. A
  // call made from inside a visitor thus puts back 1, and only the outermost one puts back 0.
  CkptArm1(1, RestoreRunning, (void *)(intptr_t)gVisit.running);
  gVisit.running = 1;
  for (uint32_t i = 0; i < packages.count && !result; i++) {
    CinePackage *package = (CinePackage *)packages.elements[i];
    // Both values must be in place before the visitor runs, as it fetches them through SvcFeature
    // and SvcFirstChannel.
    gVisit.feature = FeaturePkgIdent(CinePackageName(package), NULL);
    gVisit.first = CineItemPackageStartIndex(it, package);
    result = (KxResult)XCOM_METHOD(v, 3, VisitPkgFn)(v, package);
  }
  CkptEnd();
  return result;
}

static KxResult SvcFeature(XObject, const char **out) {
  if (!gVisit.running)
    return KXe_ALREADYSET;
  if (out)
    *out = gVisit.feature;
  return 0;
}

static KxResult SvcFirstChannel(XObject, int32_t *out) {
  if (!gVisit.running)
    return KXe_ALREADYSET;
  if (out)
    *out = gVisit.first;
  return 0;
}

static KxResult SvcTriGroup(XObject, XObject group, XObject *out) {
  if (out)
    *out = TriGroupAsParticles(group);
  return 0;
}

// Returns 0 even when either object is not a triangle group, in which case nothing is blended.
static KxResult SvcBlend(XObject, XObject destination, XObject source, double weight) {
  TriGroup *d = TriGroupFromExport(destination), *s = TriGroupFromExport(source);
  if (d && s)
    TriGroupBlend(d, s, weight);
  return 0;
}

// Declares the cache channel and then channel 7, the world matrix, and reports only the first
// index. SvcEnumeratorFromInputs reads the matrix at index + 1, so nothing may be declared between
// the two: an index of 4 means the cache at 4 and the matrix at 5.
static KxResult SvcAddInputs(XObject, XObject evaluation, XObject item, int32_t *index) {
  if (!index)
    return KXe_BADARG;
  XObject e = XObjectQuery(evaluation, GUIDLookup(CINE_EVALUATION_IID_TEXT));
  if (!e)
    return KXe_NOINTERFACE;
  int32_t second = -1;
  KxResult rc = XCOM_METHOD(e, EVALUATION_SLOT_ADDCHANNEL, EvalAddChannelFunc)(e, item, CHAN_CACHEOBJ,
                                                                              CINE_MODCHAN_INPUT, index);
  if (!KX_FAILED(rc))
    rc = XCOM_METHOD(e, EVALUATION_SLOT_ADDCHANNEL, EvalAddChannelFunc)(e, item, 7, CINE_MODCHAN_INPUT, &second);
  XObjectRelease(e);
  // Success codes other than 0 are flattened to 0.
  return KX_FAILED(rc) ? rc : 0;
}

static KxResult SvcEnumeratorFromInputs(XObject, XObject attributes, int32_t index, XObject item, XObject *out) {
  if (!out)
    return KXe_BADARG;
  *out = NULL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  XObject a = XObjectMorph(attributes, gPSys.attributesIID);
  CkptArm1(1, ReleaseObject, a);
  XObject cache = NULL, matrix = NULL;
  // The result code is not looked at; a value left null counts as absent.
  XCOM_METHOD(a, ATTR_SLOT_VALUE, AttrValueFunc)(a, index, &cache, 0);
  if (cache)
    CkptArm1(1, ReleaseObject, cache);
  XCOM_METHOD(a, ATTR_SLOT_VALUE, AttrValueFunc)(a, index + 1, &matrix, 0);
  if (matrix)
    CkptArm1(1, ReleaseObject, matrix);
  // The cache attribute is a reference value, so the cache object itself has to be fetched from
  // it. It may be released when the frame ends, because ReplicatorEnumAllocate takes its own
  // reference.
  XObject held = NULL;
  if (cache) {
    typedef KxResult (*GetFn)(XObject, XObject *);
    if (!KX_FAILED(XCOM_METHOD(cache, 4, GetFn)(cache, &held)) && held) /* the reference's get */
      CkptArm1(1, ReleaseObject, held);
  }
  // A result equal to the value object itself is not taken as a matrix; the enumerator then gets
  // no transform and uses the identity.
  const Matrix4 *m = matrix ? (const Matrix4 *)ExoValueExtract(ExoTypeLookup(0, "matrix4"), matrix) : NULL;
  *out = ReplicatorEnumAllocate(Eval_ItemOf(item), held, m && (void *)m != (void *)matrix ? m : NULL);
  CkptEnd();
  return 0;
}

static KxResult SvcParticleObject(XObject, XObject item, XObject evaluation, XObject *out) {
  if (!out)
    return KXe_BADARG;
  *out = ParticleItemEvalObject(Eval_ItemOf(item), CineEvalFromExport(evaluation));
  return *out ? 0 : KXe_NOTFOUND;
}

static XCOMMethod gServiceMethods[13] = {NULL,
                                         NULL,
                                         NULL,
                                         (XCOMMethod)SvcNotImpl,
                                         (XCOMMethod)SvcEnumerator,
                                         (XCOMMethod)SvcFeaturePackages,
                                         (XCOMMethod)SvcFeature,
                                         (XCOMMethod)SvcFirstChannel,
                                         (XCOMMethod)SvcTriGroup,
                                         (XCOMMethod)SvcBlend,
                                         (XCOMMethod)SvcAddInputs,
                                         (XCOMMethod)SvcEnumeratorFromInputs,
                                         (XCOMMethod)SvcParticleObject};

/* PSys_DefineEnumerator: see psysint.h. */
void PSys_DefineEnumerator(void) {
  const GUID *iid = GUIDLookup(PSYS_ENUM_IID_TEXT);
  // The tests on both definitions let this function run again without defining anything twice.
  if (!XCOMObjectDefined("replicator.enum")) {
    XCOMDefineObject("replicator.enum", EnumRef);
    XCOMAddInterface("replicator.enum", iid, gEnumMethods);
  }
  const GUID *service = GUIDLookup(PSYS_SERVICE_IID_TEXT);
  if (!XCOMInterfaceDefined("global", service))
    XCOMAddInterface("global", service, gServiceMethods);
}
