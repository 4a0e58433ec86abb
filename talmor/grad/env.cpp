/*
** Envelopes: creation, copying and destruction, the envelope-wide settings
** with their undoable setters, the global defaults, queries, the plain key
** fields, the events an envelope announces and the access objects that
** watch it.
*/
#include <math.h>
#include <string.h>

#include <mutex>

#include <brevik/heap.h>

#include "grad/gradint.h"

namespace {

int32_t gDefaultInterp = ENV_INTERP_CURVE;
int32_t gDefaultBehavior = ENV_BEH_CONSTANT;
int32_t gDefaultSlopeType = ENV_SLOPE_SMOOTH;
int32_t gDefaultWeightType = 1;

/* Guards every watcher list: access objects come and go on any thread. */
std::mutex gWatchLock;

void FreeEnvRecord(Env *env) {
  EnvFreeKeyList(&env->keys);
  EnvFreeDerived(env);
  FreeHeap(env, sizeof *env);
}

/* The swap of an envelope's key list with a record's, owners set. */
void SwapKeys(Env *env, EList *other) {
  EList mine;
  MoveList(&mine, &env->keys);
  MoveList(&env->keys, other);
  MoveList(other, &mine);
  for (ENode *n = other->head; n->succ; n = n->succ)
    ((EnvKey *)n)->owner = NULL;
  for (ENode *n = env->keys.head; n->succ; n = n->succ)
    ((EnvKey *)n)->owner = env;
  EnvStructureChanged(env);
  EnvBulkBegin(env);
  EnvBulkEnd(env);
}

/* ---- The clear step ----------------------------------------------------------- */

void KeysClearAll_UndoAction(void *data, int32_t code, void *) {
  KeysClearAll *rec = (KeysClearAll *)data;
  ENVTRACE("KeysClearAll_UndoAction: %lx\n", ENVID(rec->env));
  ENVTRACE(code ? "        : Removing Keys\n" : "        : Restoring Keys\n");
  /* The lists are exchanged both ways, so keys put in without undo (by a
  ** load) go into the record rather than being lost. */
  SwapKeys(rec->env, &rec->keys);
  if (rec->withEnds) {
    int32_t pre = rec->env->pre, post = rec->env->post;
    rec->env->pre = rec->pre;
    rec->env->post = rec->post;
    rec->pre = pre;
    rec->post = post;
    EnvSettleAll(rec->env);
  }
  EnvWatchKeyGone(rec->env, NULL);
  UndoNewCode(code ? 0 : 1);
}

void KeysClearAll_UndoFree(void *data, int32_t code) {
  KeysClearAll *rec = (KeysClearAll *)data;
  ENVTRACE("KeysClearAll_UndoFree: %lx\n", ENVID(rec->env));
  if (rec->keys.head->succ) {
    ENVTRACE("        : Freeing Keys\n");
    EnvFreeKeyList(&rec->keys);
  }
  ENVTRACE("        : Freeing Undo Data\n");
  EnvRecordFree(rec, sizeof *rec);
}

/* ---- Destruction -------------------------------------------------------------- */

void EnvFree_UndoAction(void *data, int32_t code, void *) {
  EnvFreeRec *rec = (EnvFreeRec *)data;
  ENVTRACE("EnvFree_UndoAction: %lx\n", ENVID(rec->env));
  ENVTRACE(code ? "        : Do" : "        : Undo");
  UndoNewCode(code ? 0 : 1);
}

void EnvFree_UndoFree(void *data, int32_t code) {
  EnvFreeRec *rec = (EnvFreeRec *)data;
  ENVTRACE("EnvFree_UndoFree: %lx\n", ENVID(rec->env));
  if (code == 0) {
    ENVTRACE("        : Freeing Envelope\n");
    FreeEnvRecord(rec->env);
  }
  ENVTRACE("        : Freeing Undo Data\n");
  EnvRecordFree(rec, sizeof *rec);
}

/* ---- Copying ------------------------------------------------------------------ */

void KeysCopyAll_UndoAction(void *data, int32_t code, void *) {
  KeysCopyAll *rec = (KeysCopyAll *)data;
  Env *env = rec->env;
  ENVTRACE("KeysCopyAll_UndoAction\n");
  int32_t v;
  v = env->pre, env->pre = rec->pre, rec->pre = v;
  v = env->post, env->post = rec->post, rec->post = v;
  v = env->interp, env->interp = rec->interp, rec->interp = v;
  v = env->cycle, env->cycle = rec->cycle, rec->cycle = v;
  ENVTRACE(code ? "        : Do, Moving Key List from undo data to dst envelope\n"
                : "        : Undo, Moving Key List back to undo data from dst envelope\n");
  SwapKeys(env, &rec->keys);
  if (code == 0)
    EnvWatchKeyGone(env, NULL);
  EnvAnnounce(env, ENV_EV_CHANGED, NULL);
  UndoNewCode(code ? 0 : 1);
}

void KeysCopyAll_UndoFree(void *data, int32_t code) {
  KeysCopyAll *rec = (KeysCopyAll *)data;
  ENVTRACE("KeysCopyAll_UndoFree\n");
  if (rec->keys.head->succ) {
    ENVTRACE("        : Freeing Copied Keys\n");
    EnvFreeKeyList(&rec->keys);
  }
  ENVTRACE("        : Freeing Undo Data\n");
  EnvRecordFree(rec, sizeof *rec);
}

/* Armed while a copy record is filled: frees it with its keys. */
void FreeCopyArm(void *data) { KeysCopyAll_UndoFree(data, 1); }

/* ---- Settings ------------------------------------------------------------------ */

void EnvBehavior_UndoAction(void *data, int32_t, void *) {
  EnvBehaviorRec *rec = (EnvBehaviorRec *)data;
  ENVTRACE("EnvBehavior_UndoAction: %lx\n", ENVID(rec->env));
  int32_t *field = rec->end ? &rec->env->post : &rec->env->pre;
  int32_t old = *field;
  *field = rec->behavior;
  rec->behavior = old;
  EnvSettleAll(rec->env);
  EnvAnnounce(rec->env, ENV_EV_CHANGED, NULL);
}
void EnvBehavior_UndoFree(void *data, int32_t) { EnvRecordFree(data, sizeof(EnvBehaviorRec)); }

void EnvInterp_UndoAction(void *data, int32_t, void *) {
  EnvInterpRec *rec = (EnvInterpRec *)data;
  ENVTRACE("EnvInterp_UndoAction: %lx\n", ENVID(rec->env));
  int32_t old = rec->env->interp;
  rec->env->interp = rec->interp;
  rec->interp = old;
  EnvAnnounce(rec->env, ENV_EV_CHANGED, NULL);
}
void EnvInterp_UndoFree(void *data, int32_t) { EnvRecordFree(data, sizeof(EnvInterpRec)); }

void EnvCycle_UndoAction(void *data, int32_t, void *) {
  EnvCycleRec *rec = (EnvCycleRec *)data;
  ENVTRACE("EnvCycle_UndoAction: %lx\n", ENVID(rec->env));
  int32_t old = rec->env->cycle;
  rec->env->cycle = rec->cycle;
  rec->cycle = old;
  EnvSettleAll(rec->env);
  EnvAnnounce(rec->env, ENV_EV_CHANGED, NULL);
}
void EnvCycle_UndoFree(void *data, int32_t) { EnvRecordFree(data, sizeof(EnvCycleRec)); }

struct DefaultRec {
  int32_t *global;
  int32_t value;
};
void EnvDefault_UndoAction(void *data, int32_t, void *) {
  DefaultRec *rec = (DefaultRec *)data;
  int32_t old = *rec->global;
  *rec->global = rec->value;
  rec->value = old;
}
void EnvDefault_UndoFree(void *data, int32_t) { EnvRecordFree(data, sizeof(DefaultRec)); }

void SetDefault(int32_t *global, int32_t value) {
  DefaultRec *rec = (DefaultRec *)EnvRecordAlloc(sizeof *rec);
  if (!rec)
    return;
  rec->global = global;
  rec->value = value;
  EnvPush(1, EnvDefault_UndoAction, rec, EnvDefault_UndoFree);
}

void SetBehavior(Env *env, int32_t end, int32_t behavior) {
  if (!env || (end ? env->post : env->pre) == behavior)
    return;
  EnvBehaviorRec *rec = (EnvBehaviorRec *)EnvRecordAlloc(sizeof *rec);
  if (!rec)
    return;
  rec->env = env;
  rec->behavior = behavior;
  rec->end = end;
  EnvPush(1, EnvBehavior_UndoAction, rec, EnvBehavior_UndoFree);
}

Env *NewEnv(void *data, int32_t type) {
  Env *env = (Env *)StdAlloc(sizeof *env);
  if (!env)
    return NULL;
  env->data = data;
  env->type = type;
  env->interp = gDefaultInterp;
  env->pre = env->post = gDefaultBehavior;
  NewList(&env->keys);
  EnvStructureChanged(env);
  ENVTRACE("EnvCreate: %lx\n", ENVID(env));
  return env;
}

}  // namespace

/* ---- Shared helpers ------------------------------------------------------------ */

EnvKey *EnvKeyNew(void) { return (EnvKey *)StdAlloc(sizeof(EnvKey)); }

void EnvFreeKeyList(EList *list) {
  ENode *n;
  while ((n = RemHead(list)) != NULL)
    FreeHeap(n, sizeof(EnvKey));
}

void EnvAnnounce(Env *env, uint32_t code, EnvKey *key) {
  if (code == ENV_EV_KEYREMOVE)
    EnvWatchKeyGone(env, NULL);
  if (!env->port)
    return;
  EnvEvent ev = {env, key, -ENV_TIME_ALL, ENV_TIME_ALL};
  PortNotify(env->port, NULL, code, (uint64_t)(uintptr_t)&ev);
}

void EnvWatchKeyGone(Env *env, EnvKey *key) {
  gWatchLock.lock();
  for (EnvWatch *w = env->watchers; w; w = w->next)
    if (!key || w->current == key)
      w->current = NULL;
  gWatchLock.unlock();
}

void EnvWatchAttach(Env *env, EnvWatch *watch) {
  gWatchLock.lock();
  watch->env = env;
  watch->prev = NULL;
  watch->next = env->watchers;
  if (env->watchers)
    env->watchers->prev = watch;
  env->watchers = watch;
  gWatchLock.unlock();
}

void EnvWatchDetach(EnvWatch *watch) {
  gWatchLock.lock();
  if (watch->env) {
    if (watch->prev)
      watch->prev->next = watch->next;
    else
      watch->env->watchers = watch->next;
    if (watch->next)
      watch->next->prev = watch->prev;
  }
  watch->env = NULL;
  watch->next = watch->prev = NULL;
  gWatchLock.unlock();
}

void EnvWatchEnvGone(Env *env) {
  gWatchLock.lock();
  EnvWatch *w = env->watchers;
  env->watchers = NULL;
  while (w) {
    EnvWatch *next = w->next;
    w->env = NULL;
    w->current = NULL;
    w->next = w->prev = NULL;
    w = next;
  }
  gWatchLock.unlock();
}

/*
** The undoable clear step: moves every key out of the envelope into a step
** (undo moves them back; dropping the step while the clear stands frees
** them).  No step for an envelope without keys, unless withEnds asks for
** one whenever undo records: such a step (a load's) also sets both
** behaviours to 1 and gives the earlier ones back on undo.  Raises what
** the undo service raises.
*/
void EnvKeysClearStep(Env *env, int32_t withEnds) {
  if (!EnvHead(env) && !(withEnds && EnvRecording()))
    return;
  ENVTRACE("Keys_ClearAll: %lx\n", ENVID(env));
  KeysClearAll *rec = (KeysClearAll *)EnvRecordAlloc(sizeof *rec);
  if (!rec)
    return;
  rec->env = env;
  NewList(&rec->keys);
  rec->withEnds = withEnds;
  rec->pre = rec->post = ENV_BEH_CONSTANT;
  EnvPush(1, KeysClearAll_UndoAction, rec, KeysClearAll_UndoFree);
}

/* ---- Creation and destruction ------------------------------------------------ */

/*
** EnvCreate: a new floating-point envelope with the client data, no port,
** the default interpolation and behaviours, no keys.  Raises 0x80000002
** (null when no frame takes it).  EnvCreateInt: the same, integer-valued.
*/
Env *EnvCreate(void *data) { return NewEnv(data, ENV_TYPE_FLOAT); }
Env *EnvCreateInt(void *data) { return NewEnv(data, ENV_TYPE_INT); }

/*
** EnvDestroy: announces event 1, clears the keys as one undoable step and
** hands the record to a second step, which frees it when it is dropped
** while the destruction stands; undo gives the envelope back with its keys
** (its access objects stay dropped).  Without recording both steps are
** dropped at once.  Raises what the undo service raises.
*/
void EnvDestroy(Env *env) {
  if (!env)
    return;
  EnvAnnounce(env, ENV_EV_DESTROYED, NULL);
  ENVTRACE("EnvDestroy: %lx\n", ENVID(env));
  EnvKeysClearStep(env, 0);
  ENVTRACE("Env_Free: %lx\n", ENVID(env));
  EnvFreeRec *rec = (EnvFreeRec *)EnvRecordAlloc(sizeof *rec);
  if (!rec)
    return;
  rec->env = env;
  EnvWatchEnvGone(env);
  EnvPush(1, EnvFree_UndoAction, rec, EnvFree_UndoFree);
}

/* EnvDestroyNoUndo: frees the keys and the record at once; no event. */
void EnvDestroyNoUndo(Env *env) {
  if (!env)
    return;
  ENVTRACE("EnvDestroyNoUndo: %lx\n", ENVID(env));
  env->hintStart = env->hintEnd = NULL;
  EnvWatchEnvGone(env);
  ENVTRACE("        : Freeing Keys\n");
  EnvFreeKeyList(&env->keys);
  ENVTRACE("        : Freeing Envelope\n");
  FreeEnvRecord(env);
}

/*
** EnvCopy: dst gets copies of src's keys and src's behaviours,
** interpolation and cycle flag, keeping its own type, data and port: the
** copies are made first (so an envelope may be copied onto itself), then
** dst is cleared and given them, two undoable steps; event 6 on dst.  1,
** or 0 when a failure is passed on (nothing changed, copies freed).
*/
int32_t EnvCopy(Env *dst, const Env *src) {
  if (!dst || !src)
    return 0;
  KeysCopyAll *rec = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  rec = (KeysCopyAll *)EnvRecordAlloc(sizeof *rec);
  NewList(&rec->keys);
  CkptArm1(0, FreeCopyArm, rec);
  rec->env = dst;
  rec->pre = src->pre;
  rec->post = src->post;
  rec->interp = src->interp;
  rec->cycle = src->cycle;
  int32_t count = 0;
  for (const EnvKey *k = EnvHead(src); k; k = EnvKeyNext(k), count++)
    AddTail(&rec->keys, &EnvKeyCopy(k)->node);
  EnvReserveOrRaise(dst, count);
  EnvKeysClearStep(dst, 0);
  CkptEnd();
  ENVTRACE("Keys_CopyAll\n");
  EnvPush(1, KeysCopyAll_UndoAction, rec, KeysCopyAll_UndoFree);
  return 1;
}

/* EnvClearKeys: removes every key as one undoable step, then event 6. */
void EnvClearKeys(Env *env) {
  if (!env)
    return;
  ENVTRACE("EnvClearKeys: %lx\n", ENVID(env));
  EnvKeysClearStep(env, 0);
  EnvAnnounce(env, ENV_EV_CHANGED, NULL);
}

/* ---- Settings --------------------------------------------------------------------- */

int32_t EnvInterpolation(const Env *env) { return env ? env->interp : 0; }

/* EnvSetInterpolation: one undoable step (also for the current mode), event
** 6; modes other than 0, 1 and 2 are ignored. */
void EnvSetInterpolation(Env *env, int32_t mode) {
  if (!env || (uint32_t)mode >= 3)
    return;
  ENVTRACE("EnvSetInterpolation: %lx\n", ENVID(env));
  EnvInterpRec *rec = (EnvInterpRec *)EnvRecordAlloc(sizeof *rec);
  if (!rec)
    return;
  rec->env = env;
  rec->interp = mode;
  EnvPush(1, EnvInterp_UndoAction, rec, EnvInterp_UndoFree);
}

void EnvSetInterpolationDirect(Env *env, int32_t mode) {
  if (env && (uint32_t)mode < 3)
    env->interp = mode;
}

int32_t EnvPreBehavior(const Env *env) { return env ? env->pre : 0; }
int32_t EnvPostBehavior(const Env *env) { return env ? env->post : 0; }

/* EnvSetPreBehavior, EnvSetPostBehavior: one undoable step with event 6,
** none when the behaviour is already the envelope's.  Any value is kept. */
void EnvSetPreBehavior(Env *env, int32_t behavior) { SetBehavior(env, 0, behavior); }
void EnvSetPostBehavior(Env *env, int32_t behavior) { SetBehavior(env, 1, behavior); }

void EnvSetPreBehaviorDirect(Env *env, int32_t behavior) {
  if (env) {
    env->pre = behavior;
    EnvSettleAll(env);
  }
}
void EnvSetPostBehaviorDirect(Env *env, int32_t behavior) {
  if (env) {
    env->post = behavior;
    EnvSettleAll(env);
  }
}

int32_t EnvCycle(const Env *env) { return env ? env->cycle : 0; }

/* EnvSetCycle: one undoable step with event 6, none for the current flag. */
void EnvSetCycle(Env *env, int32_t flag) {
  if (!env)
    return;
  ENVTRACE("EnvSetCycle: %lx\n", ENVID(env));
  if (env->cycle == flag) {
    ENVTRACE("        : The current cycle state is the same as the state being set\n");
    return;
  }
  EnvCycleRec *rec = (EnvCycleRec *)EnvRecordAlloc(sizeof *rec);
  if (!rec)
    return;
  rec->env = env;
  rec->cycle = flag;
  EnvPush(1, EnvCycle_UndoAction, rec, EnvCycle_UndoFree);
}

void EnvSetCycleDirect(Env *env, int32_t flag) {
  if (env) {
    env->cycle = flag;
    EnvSettleAll(env);
  }
}

int32_t EnvType(const Env *env) { return env ? env->type : 0; }
void *EnvData(const Env *env) { return env ? env->data : NULL; }
void EnvSetData(Env *env, void *data) {
  if (env)
    env->data = data;
}
void EnvSetPort(Env *env, Port *port) {
  if (env)
    env->port = port;
}
EList *EnvGetKeyList(Env *env) { return env ? &env->keys : NULL; }

int32_t EnvGetDefaultInterpolation(void) { return gDefaultInterp; }
void EnvSetDefaultInterpolation(int32_t mode) { gDefaultInterp = mode; }
int32_t EnvGetDefaultBehavior(void) { return gDefaultBehavior; }
void EnvSetDefaultBehavior(int32_t behavior) { gDefaultBehavior = behavior; }
int32_t EnvKeyDefaultSlopeType(void) { return gDefaultSlopeType; }
int32_t EnvKeyDefaultWeightType(void) { return gDefaultWeightType; }

/* EnvKeySetDefaultSlopeType, EnvKeySetDefaultWeightType: one undoable step
** that sets the process-wide default; raises what the undo service raises. */
void EnvKeySetDefaultSlopeType(int32_t type) { SetDefault(&gDefaultSlopeType, type); }
void EnvKeySetDefaultWeightType(int32_t type) { SetDefault(&gDefaultWeightType, type); }

/* ---- Queries --------------------------------------------------------------------- */

int32_t EnvIsKeyed(const Env *env) { return env && EnvHead(env) ? 1 : 0; }

int32_t EnvIsAnimated(const Env *env) {
  const EnvKey *k = env ? EnvHead(env) : NULL;
  return k && EnvKeyNext(k) ? 1 : 0;
}

/* EnvBoundsTime: last key time - first key time, storing both; without
** keys the whole time line (and its length). */
double EnvBoundsTime(const Env *env, double *first, double *last) {
  const EnvKey *f = env ? EnvHead(env) : NULL, *l = env ? EnvTail(env) : NULL;
  double a = f ? f->time : -ENV_TIME_ALL, b = l ? l->time : ENV_TIME_ALL;
  if (first)
    *first = a;
  if (last)
    *last = b;
  return b - a;
}

/* EnvTestValidTime: 0 when a "none" behaviour excludes t, else 1 (0 also
** for an envelope without keys that has such a behaviour). */
int32_t EnvTestValidTime(const Env *env, double t) {
  if (!env || (env->pre != ENV_BEH_NONE && env->post != ENV_BEH_NONE))
    return 1;
  const EnvKey *f = EnvHead(env), *l = EnvTail(env);
  if (!f)
    return 0;
  if (env->pre == ENV_BEH_NONE && f->time - t > ENV_TOL)
    return 0;
  if (env->post == ENV_BEH_NONE && t - l->time > ENV_TOL)
    return 0;
  return 1;
}

void EnvClampAll(void) {}

/* ---- Key fields ------------------------------------------------------------------- */

double EnvKeyTime(const EnvKey *key) { return key ? key->time : 0.0; }

double EnvKeyValue(const Env *env, const EnvKey *key) {
  if (!key)
    return 0.0;
  const EnvKey *c = EnvCycleKey(env, key);
  return EnvValueAsDouble(env ? env : c->owner, &c->side[EnvActiveSide(c)].value);
}

int32_t EnvKeyValueInt(const Env *env, const EnvKey *key) {
  if (!key)
    return 0;
  const EnvKey *c = EnvCycleKey(env, key);
  const Env *owner = env ? env : c->owner;
  const EnvValue *v = &c->side[EnvActiveSide(c)].value;
  return owner && owner->type == ENV_TYPE_FLOAT ? (int32_t)v->f : v->i;
}

double EnvKeyGetTangentValue(const EnvKey *key, int32_t side) {
  return key && SideOK(side) ? EnvValueAsDouble(key->owner, &key->side[side].value) : 0.0;
}

int32_t EnvKeyGetTangentValueInt(const EnvKey *key, int32_t side) {
  if (!key || !SideOK(side))
    return 0;
  const EnvValue *v = &key->side[side].value;
  return key->owner && key->owner->type == ENV_TYPE_FLOAT ? (int32_t)v->f : v->i;
}

int32_t EnvKeyGetActiveValue(const EnvKey *key) {
  if (!key || !(key->flags & 0xFFFF))
    return 0;
  return (key->flags & ENVKEY_OUT_ACTIVE) ? 1 : 0;
}

int32_t EnvKeyIsBroken(const Env *env, const EnvKey *key, uint32_t mask) {
  return key && (EnvCycleKey(env, key)->flags & mask) ? 1 : 0;
}

int32_t EnvKeyGetBreakTypes(const Env *env, const EnvKey *key) {
  return key ? (int32_t)(EnvCycleKey(env, key)->flags & 7) : 0;
}

int32_t EnvKeyGetSlopeType(const Env *env, const EnvKey *key, int32_t side) {
  return key && SideOK(side) ? (int32_t)(EnvCycleKey(env, key)->side[side].type & 0xFF) : 0;
}

int32_t EnvKeyGetWeightType(const Env *env, const EnvKey *key, int32_t side) {
  return key && SideOK(side)
             ? (int32_t)(EnvCycleKey(env, key)->side[side].type & ENV_WEIGHT_MANUAL)
             : 0;
}

/* EnvKeyGetSlopeValue: the stored slope of a side of the key in force: the
** user's for a manual side, else the one the keys give (kept current). */
double EnvKeyGetSlopeValue(const Env *env, const EnvKey *key, int32_t side) {
  return key && SideOK(side) ? EnvCycleKey(env, key)->side[side].slope : 0.0;
}

/* The flag setters change no undo history and announce nothing; the slopes
** of the key's envelope follow. */
int32_t EnvKeySetUserFlag(Env *env, EnvKey *key, uint32_t mask) {
  if (!key || (key->flags & mask))
    return 0;
  key->flags |= mask;
  if (key->owner)
    EnvSettleNear(key->owner, key);
  return 1;
}

int32_t EnvKeyClearUserFlag(Env *env, EnvKey *key, uint32_t mask) {
  if (!key || !(key->flags & mask))
    return 0;
  key->flags ^= mask;
  if (key->owner)
    EnvSettleNear(key->owner, key);
  return 1;
}

int32_t EnvKeyGetUserFlag(const EnvKey *key, uint32_t mask) {
  return key && (key->flags & mask) ? 1 : 0;
}

uint32_t EnvKeyTangentSetUserFlag(EnvKey *key, int32_t side, uint32_t mask) {
  if (!key || !SideOK(side) || (side == 1 && !(key->flags & 0xFFFF)))
    return 0;
  uint32_t *type = &key->side[side].type;
  if (*type & mask)
    return *type;
  *type |= mask;
  if (key->owner)
    EnvSettleNear(key->owner, key);
  return *type;
}

uint32_t EnvKeyTangentClearUserFlag(EnvKey *key, int32_t side, uint32_t mask) {
  if (!key || !SideOK(side) || (side == 1 && !(key->flags & 0xFFFF)))
    return 0;
  uint32_t *type = &key->side[side].type;
  if (!(*type & mask))
    return *type;
  *type ^= mask;
  if (key->owner)
    EnvSettleNear(key->owner, key);
  return *type;
}

uint32_t EnvKeyTangentGetUserFlag(const EnvKey *key, int32_t side, uint32_t mask) {
  if (!key || !SideOK(side))
    return 0;
  if (side == 1 && !(key->flags & 0xFFFF))
    return 0xFFFFFFFFu;
  return (key->side[side].type & mask) ? 1 : 0;
}

/*
** EnvKeySetRawTangents: writes one side directly (no undo, no event): value,
** slope, weight, slope type and weight type (non-zero: manual), and the
** key's whole flag word.  Side 0 also gives the out side the slope and the
** types, and the weight -1 (manual) or 0.
*/
void EnvKeySetRawTangents(Env *env, EnvKey *key, int32_t side, double value, int32_t slopeType,
                          double slope, int32_t weightType, double weight, uint32_t flags) {
  (void)env;
  if (!key || !SideOK(side))
    return;
  uint32_t manual = weightType ? ENV_WEIGHT_MANUAL : 0;
  EnvSide *s = &key->side[side];
  s->value.f = value;
  s->slope = slope;
  s->weight = weight;
  s->type = ((s->type & ~0xFFu) | ((uint32_t)slopeType & 0xFF)) & ~(uint32_t)ENV_WEIGHT_MANUAL;
  s->type |= manual;
  key->flags = flags;
  if (side == 0) {
    EnvSide *o = &key->side[1];
    o->slope = slope;
    o->type = ((o->type & ~0xFFu) | ((uint32_t)slopeType & 0xFF)) & ~(uint32_t)ENV_WEIGHT_MANUAL;
    o->type |= manual;
    o->weight = manual ? -1.0 : 0.0;
  }
  if (key->owner)
    EnvSettleNear(key->owner, key);
}

void EnvKeySetRawWeight(EnvKey *key, double weight, int32_t side) {
  if (key && SideOK(side))
    key->side[side].weight = weight;
}

/* EnvKeyCopy: a new unlisted key with key's time, flags and sides.  Raises
** 0x80000002 (null when no frame takes it). */
EnvKey *EnvKeyCopy(const EnvKey *key) {
  if (!key)
    return NULL;
  EnvKey *copy = EnvKeyNew();
  if (!copy)
    return NULL;
  copy->time = key->time;
  copy->flags = key->flags;
  copy->side[0] = key->side[0];
  copy->side[1] = key->side[1];
  return copy;
}

void EnvKeyFree(EnvKey *key) {
  if (key)
    FreeHeap(key, sizeof *key);
}
