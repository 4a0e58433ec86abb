/*
** Replica enumeration: a replicator's cache read back replica by replica
** in world (or a parent's) space, thinned by the display density, with
** the evaluation at the replica's own time for callers that instance it;
** and the "replicator.enum" object that presents the same walk to
** plug-ins and the scene service.  On the main thread the evaluation an
** enumeration hands its caller is the scene's own special one, kept per
** scene until the scene ends.
*/
#include <string.h>

#include <brevik/cache.h>
#include <brevik/ckpt.h>
#include <brevik/elist.h>
#include <brevik/heap.h>
#include <brevik/matrix.h>
#include <brevik/matrix4.h>
#include <brevik/mt.h>
#include <brevik/port.h>
#include <brevik/xtra.h>

#include "talmor/eval.h"
#include "talmor/iloc.h"
#include "talmor/item.h"
#include "talmor/psys.h"
#include "psysint.h"

#define CHAN_DISPDENSITY 42
#define CHAN_CACHEOBJ    50

static void DestroyEvalArm(void *e) { CineEvalDestroy((CineEval *)e); }

/* ---- The per-scene special evaluation ------------------------------------------------------------ */

static void DestroyEvalValue(void *value, void *) {
  if (value)
    CineEvalDestroy((CineEval *)value);
}

/* "cinema-db": a scene that is going takes its special evaluation with it. */
static void SceneListener(void *, void *, uint32_t event, uint64_t data) {
  Cinema *scene = (Cinema *)(uintptr_t)data;
  if (event == CINE_EV_SCENE_DESTROYED && scene && gPSys.sceneEvals && XtraOptGetDB(gPSys.sceneEvals, scene))
    XtraSet(gPSys.sceneEvals, scene, NULL);
}

/* "cinema-db": a surface item added or removed makes the scene's surface generators run again. */
static void SurfaceItemListener(void *, void *, uint32_t event, uint64_t data) {
  CineItem *item = (CineItem *)(uintptr_t)data;
  if ((event != CINE_EV_ITEM_ADDED && event != CINE_EV_ITEM_REMOVED) || !item ||
      !CineTypeSupportIfc(CineItemType(item), GUIDLookup(PSYS_SURFACEITEM_IID_TEXT)))
    return;
  Cinema *scene = CineItemContext(item);
  CineMod2Invalidate(scene, "$surfGen");
  CineMod2Invalidate(scene, "$surfGenLoc");
}

/* PSys_DefineSceneEvals: see psysint.h. */
void PSys_DefineSceneEvals(void) {
  if (!GlobalPortAttach("cinema-db", &gPSys.replicaMap, SurfaceItemListener))
    CkptRecover(KXe_OUTOFMEMORY);
  GlobalPortSetFilter("cinema-db", &gPSys.replicaMap, 0x12000u, 0);
  gPSys.sceneEvals = CinemaAllocXtraF(NULL, 0, DestroyEvalValue, NULL);
  if (!gPSys.sceneEvals)
    CkptRecover(KXe_OUTOFMEMORY);
  if (!GlobalPortAttach("cinema-db", &gPSys.sceneEvals, SceneListener))
    CkptRecover(KXe_OUTOFMEMORY);
  GlobalPortSetFilter("cinema-db", &gPSys.sceneEvals, 0x11000u, 0);
}

/* PSys_FreeSceneEvals: see psysint.h. */
void PSys_FreeSceneEvals(void) {
  GlobalPortDetach("cinema-db", &gPSys.replicaMap);
  GlobalPortDetach("cinema-db", &gPSys.sceneEvals);
  if (gPSys.sceneEvals)
    XtraFree(gPSys.sceneEvals);
  gPSys.sceneEvals = NULL;
}

/* Sets the evaluation to the action and time and evaluates the scene. */
static CineEval *Ready(CineEval *e, CineAction *action, double time) {
  CineEvalSetAction(e, action);
  CineEvalSetTime(e, time);
  KxResult rc = CinemaEvaluate(e);
  if (KX_FAILED(rc))
    CkptRecover(rc);
  return e;
}

/* A special evaluation of the scene at the action and time, armed to go at the frame's end. */
static CineEval *SpecialEval(Cinema *scene, CineAction *action, double time) {
  CineEval *e = CineEvalCreateSpecial(scene, 2);
  if (!e)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(1, DestroyEvalArm, e);
  return Ready(e, action, time);
}

/* The scene's special evaluation at the action and time: on the main thread the one the scene
   keeps (made and kept at the first call), elsewhere one of the enumeration's own. */
static CineEval *SceneEval(Cinema *scene, CineAction *action, double time) {
  if (!MTSysMainThread() || !gPSys.sceneEvals)
    return SpecialEval(scene, action, time);
  CineEval *e = (CineEval *)XtraOptGetDB(gPSys.sceneEvals, scene);
  if (!e) {
    e = CineEvalCreateSpecial(scene, 2);
    if (!e)
      CkptRecover(KXe_OUTOFMEMORY);
    XtraSet(gPSys.sceneEvals, scene, e); /* from here on the slot owns it */
  }
  return Ready(e, action, time);
}

/* A mesh or mesh instance prototype's stack at the evaluation's time, its filters barred from
   reuse: the replica's own time must not hand its nodes to another time. */
static void LockPrototypeStack(CineEval *eval, CineItem *prototype) {
  if (!eval || !prototype)
    return;
  const int32_t channel = CineItemTestType(prototype, 4) ? 38 : CineItemTestType(prototype, 7) ? 30 : -1;
  EvalStack *stack = channel >= 0 ? (EvalStack *)CineEvalChannelVal(eval, prototype, channel) : NULL;
  if (stack)
    EvalStackLockNodes(stack);
}

/* ReplicaCacheEnumerate: see psysint.h. */
void ReplicaCacheEnumerate(ReplicaCache *cache, float density, const Matrix4 *T, ReplicaCallback callback,
                           void *data, ReplicaEvalRecord *record, Cinema *scene, CineAction *action,
                           double time) {
  if (!cache || !cache->first || !callback)
    return;
  Matrix P;
  Matrix4GetSubMatrix(&P, T, 1);
  if (record && scene) {
    if (cache->flags & 0x1u)
      time = cache->time;
    record->eval = SceneEval(scene, action, time);
    record->shutterEval = record->shutter != 0.0 ? SpecialEval(scene, action, time + record->shutter) : NULL;
    record->hasOwnTime = cache->timeMode != 0;
  }
  ReplicaInfo info;
  memset(&info, 0, sizeof info);
  for (int k = 0; k < 3; k++)
    info.rotationVariation[k] = cache->rotVar[k], info.scaleVariation[k] = cache->sclVar[k];
  info.baseScale = cache->baseScale;
  info.renderMultiplier = (float)cache->renderMult;
  info.multiplierRadius = (float)(cache->multRadius != 0.0 ? cache->multRadius : cache->spacing);
  info.flags = cache->flags;
  info.seeds = cache->seeds;
  for (Replica *r = cache->first; r; r = r->next) {
    if (density < 1.0f && KeyedRandom(r->key, cache->densitySeed) > density)
      continue;
    if (record && record->eval && cache->timeMode == 2) {
      CineEvalSetTime(record->eval, r->time);
      if (record->shutterEval)
        CineEvalSetTime(record->shutterEval, r->time + record->shutter);
      LockPrototypeStack(record->eval, r->prototype);
      LockPrototypeStack(record->shutterEval, r->prototype);
    }
    if (record)
      record->instance = r->instance;
    Vector position;
    Matrix4Multiply(&position, T, &r->position);
    Matrix world = r->world;
    MatrixCompose(&world, &P);
    info.orientation = r->orientation;
    MatrixCompose(&info.orientation, &P);
    info.key = r->key, info.id = r->id, info.dissolve = r->dissolve, info.age = r->age;
    info.size = r->size, info.luminance = r->luminance;
    memcpy(info.color, r->color, sizeof info.color);
    info.instance = r->instance;
    info.source = r->source;
    callback(data, &position, &world, &info, r->prototype);
  }
}

/* ReplicatorEnumerateLocal: see psys.h. */
void ReplicatorEnumerateLocal(CineItem *replicator, CineEval *eval, int32_t display, const Matrix4 *parent,
                              ReplicaCallback callback, void *data, ReplicaEvalRecord *record) {
  if (!replicator || !eval || !parent)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  ReplicaCache *cache = PSys_CacheOf((XObject)CineEvalChannelVal(eval, replicator, CHAN_CACHEOBJ));
  float density = 1.0f;
  if (display)
    density = (float)CineEvalChannel(eval, replicator, CHAN_DISPDENSITY);
  if (density > 0.0f)
    ReplicaCacheEnumerate(cache, density, parent, callback, data, record, CineEvalContext(eval),
                          CineEvalAction(eval), CineEvalTime(eval));
  CkptEnd();
}

/* ReplicatorEnumerate: see psys.h. */
void ReplicatorEnumerate(CineItem *replicator, CineEval *eval, int32_t display, ReplicaCallback callback,
                         void *data, ReplicaEvalRecord *record) {
  if (!replicator || !eval)
    return;
  Matrix4 world;
  XfrmWorldTransform4(eval, replicator, &world);
  ReplicatorEnumerateLocal(replicator, eval, display, &world, callback, data, record);
}
