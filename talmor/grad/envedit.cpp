/*
** Envelope key editing: every edit of one key as an undo record handed to
** the undo service, which runs it at once and again on undo and redo.
** Exchanging records swap what they hold with the live values, so running
** one again takes its change back exactly; toggling records do one thing
** for code 1 and the opposite for code 0 and leave the other code for their
** next run.  Each action brings the derived state (index, slopes) up to
** date before it announces its event.
*/
#include <math.h>
#include <string.h>

#include <brevik/heap.h>

#include "grad/gradint.h"

/* ---- Undo plumbing ------------------------------------------------------------ */

namespace {

/* The record being handed over on this thread, and whether the undo
** service released it: on a failure a record it did not release is
** released here, so no failure path leaks or frees it twice. */
thread_local void *tHanding;
thread_local bool tReleased;

}  // namespace

void *EnvRecordAlloc(size_t size) { return StdAlloc(size); }

void EnvRecordFree(void *record, size_t size) {
  if (record && record == tHanding)
    tReleased = true;
  FreeHeap(record, size);
}

int32_t EnvRecording(void) {
  return (UndoSysState() & UNDO_STATE_RECMASK) == UNDO_STATE_COMPLETE;
}

/*
** Hands a record to the undo service: applied now (UndoApplyPending) or,
** with done set, recorded as already applied (UndoAddComplete).  On a
** failure the record is released with code (the code of its next run)
** unless the service did so, and the failure reaches the caller's frame.
*/
void EnvHandOver(int32_t code, UndoApplyFunc action, void *record, UndoFreeFunc release,
                 int32_t done) {
  if (!record)
    return;
  void *outer = tHanding;
  bool outerReleased = tReleased;
  tHanding = record;
  tReleased = false;
  if (CKPT_BEGIN()) {
    bool released = tReleased;
    tHanding = outer;
    tReleased = outerReleased;
    if (!released)
      release(record, code);
    CkptPropagate();
    return;
  }
  if (done)
    UndoAddComplete(code, action, record, release);
  else
    UndoApplyPending(code, action, record, release);
  CkptEnd();
  tHanding = outer;
  tReleased = outerReleased;
}

void EnvPush(int32_t code, UndoApplyFunc action, void *record, UndoFreeFunc release) {
  EnvHandOver(code, action, record, release, 0);
}

namespace {

/* The key edited in place of key: the first for the last key of a cycling
** envelope. */
EnvKey *KeyInForce(Env *env, EnvKey *key) { return (EnvKey *)EnvCycleKey(env, key); }

bool Same(double a, double b) { return fabs(a - b) < ENV_TOL; }

void FreeUndoData(void) { ENVTRACE("        : Freeing Undo Data\n"); }

/* ---- KeyAddRem ---------------------------------------------------------------- */

void KeyAddRem_UndoAction(void *data, int32_t code, void *) {
  KeyAddRem *rec = (KeyAddRem *)data;
  Env *env = rec->env;
  EnvKey *key = rec->key;
  ENVTRACE("KeyAddRem_UndoAction: %lx\n", ENVID(key));
  if (code == 1) {
    ENVTRACE("        : Adding Key to Envelope\n");
    EnvInsertByTime(env, key);
    EnvSettleNear(env, key);
    EnvAnnounce(env, ENV_EV_KEYADDED, key);
    UndoNewCode(0);
  } else {
    ENVTRACE("        : Removing Key from Envelope\n");
    EnvAnnounce(env, ENV_EV_KEYREMOVE, key);
    EnvKey *p = EnvKeyPrev(key), *n = EnvKeyNext(key);
    EnvUnlink(env, key);
    EnvWatchKeyGone(env, key);
    EnvSettleNear(env, p);
    EnvSettleNear(env, n);
    EnvAnnounce(env, ENV_EV_CHANGED, NULL);
    UndoNewCode(1);
  }
}

void KeyAddRem_UndoFree(void *data, int32_t code) {
  KeyAddRem *rec = (KeyAddRem *)data;
  ENVTRACE("KeyAddRem_UndoFree: %lx\n", ENVID(rec->key));
  if (code == 1) {
    ENVTRACE("        : Freeing Keyframe\n");
    EnvKeyFree(rec->key);
  }
  FreeUndoData();
  EnvRecordFree(rec, sizeof *rec);
}

/* ---- KeySetTime -------------------------------------------------------------------- */

void KeySetTime_UndoAction(void *data, int32_t, void *) {
  KeySetTime *rec = (KeySetTime *)data;
  Env *env = rec->env;
  EnvKey *key = rec->key;
  ENVTRACE("KeySetTime_UndoAction: %lx\n", ENVID(key));
  EnvKey *p = EnvKeyPrev(key), *n = EnvKeyNext(key);
  EnvUnlink(env, key);
  double t = key->time;
  key->time = rec->time;
  rec->time = t;
  EnvSettleNear(env, p);
  EnvSettleNear(env, n);
  EnvInsertByTime(env, key);
  EnvSettleNear(env, key);
  EnvAnnounce(env, ENV_EV_RETIMED, key);
}

void KeySetTime_UndoFree(void *data, int32_t) {
  KeySetTime *rec = (KeySetTime *)data;
  ENVTRACE("KeySetTime_UndoFree: %lx\n", ENVID(rec->key));
  FreeUndoData();
  EnvRecordFree(rec, sizeof *rec);
}

/* ---- KeySetValue ------------------------------------------------------------------ */

void KeySetValue_UndoAction(void *data, int32_t, void *) {
  KeySetValue *rec = (KeySetValue *)data;
  ENVTRACE("KeySetValue_UndoAction: %lx\n", ENVID(rec->key));
  EnvValue *v = &rec->key->side[rec->side].value;
  if (rec->isDouble) {
    double old = v->f;
    v->f = rec->value;
    rec->value = old;
  } else {
    int32_t old = v->i;
    EnvValueSetInt(v, rec->valueInt);
    rec->valueInt = old;
  }
  EnvSettleNear(rec->env, rec->key);
  EnvAnnounce(rec->env, ENV_EV_KEYCHANGED, rec->key);
}

void KeySetValue_UndoFree(void *data, int32_t) {
  KeySetValue *rec = (KeySetValue *)data;
  ENVTRACE("KeySetValue_UndoFree: %lx\n", ENVID(rec->key));
  FreeUndoData();
  EnvRecordFree(rec, sizeof *rec);
}

/* ---- KeySetSlopeValue --------------------------------------------------------------- */

void KeySetSlopeValue_UndoAction(void *data, int32_t, void *) {
  KeySetSlopeValue *rec = (KeySetSlopeValue *)data;
  ENVTRACE("KeySetSlopeValue_UndoAction: %lx\n", ENVID(rec->key));
  for (int s = 0; s < 2; s++) {
    if (rec->side != 2 && rec->side != s)
      continue;
    double old = rec->key->side[s].slope;
    rec->key->side[s].slope = rec->slope[s];
    rec->slope[s] = old;
  }
  EnvSettleNear(rec->env, rec->key);
  EnvAnnounce(rec->env, ENV_EV_KEYCHANGED, rec->key);
}

void KeySetSlopeValue_UndoFree(void *data, int32_t) {
  KeySetSlopeValue *rec = (KeySetSlopeValue *)data;
  ENVTRACE("KeySetSlopeValue_UndoFree: %lx\n", ENVID(rec->key));
  ENVTRACE("         Freeing Undo Data\n");
  EnvRecordFree(rec, sizeof *rec);
}

/* ---- KeySetSlopeType ----------------------------------------------------------------- */

void KeySetSlopeType_UndoAction(void *data, int32_t, void *) {
  KeySetSlopeType *rec = (KeySetSlopeType *)data;
  ENVTRACE("KeySetSlopeType_UndoAction: %lx\n", ENVID(rec->key));
  for (int s = 0; s < 2; s++) {
    if (rec->side != 2 && rec->side != s)
      continue;
    EnvSide *side = &rec->key->side[s];
    int32_t type = (int32_t)(side->type & 0xFF);
    double slope = side->slope, weight = side->weight;
    side->type = (side->type & ~0xFFu) | ((uint32_t)rec->type[s] & 0xFF);
    side->slope = rec->slope[s];
    side->weight = rec->weight[s];
    rec->type[s] = type;
    rec->slope[s] = slope;
    rec->weight[s] = weight;
  }
  EnvSettleNear(rec->env, rec->key);
  EnvAnnounce(rec->env, ENV_EV_KEYCHANGED, rec->key);
}

void KeySetSlopeType_UndoFree(void *data, int32_t) {
  KeySetSlopeType *rec = (KeySetSlopeType *)data;
  ENVTRACE("KeySetSlopeType_UndoFree: %lx\n", ENVID(rec->key));
  FreeUndoData();
  EnvRecordFree(rec, sizeof *rec);
}

/* ---- KeySetWeightType ------------------------------------------------------------------ */

void KeySetWeightType_UndoAction(void *data, int32_t, void *) {
  KeySetWeightType *rec = (KeySetWeightType *)data;
  ENVTRACE("KeySetWeightType_UndoAction: %lx\n", ENVID(rec->key));
  for (int s = 0; s < 2; s++) {
    if (rec->side != 2 && rec->side != s)
      continue;
    EnvSide *side = &rec->key->side[s];
    int32_t manual = (side->type & ENV_WEIGHT_MANUAL) ? 1 : 0;
    double weight = side->weight;
    side->type = (side->type & ~(uint32_t)ENV_WEIGHT_MANUAL) | (rec->manual[s] ? ENV_WEIGHT_MANUAL : 0);
    side->weight = rec->weight[s];
    rec->manual[s] = manual;
    rec->weight[s] = weight;
  }
  EnvAnnounce(rec->env, ENV_EV_KEYCHANGED, rec->key);
}

void KeySetWeightType_UndoFree(void *data, int32_t) {
  KeySetWeightType *rec = (KeySetWeightType *)data;
  ENVTRACE("KeySetWeightType_UndoFree: %lx\n", ENVID(rec->key));
  FreeUndoData();
  EnvRecordFree(rec, sizeof *rec);
}

/* ---- KeySetWeightValue ----------------------------------------------------------------- */

void KeySetWeightValue_UndoAction(void *data, int32_t, void *) {
  KeySetWeightValue *rec = (KeySetWeightValue *)data;
  ENVTRACE("KeySetWeightValue_UndoAction: %lx\n", ENVID(rec->key));
  double *weight = &rec->key->side[rec->side].weight;
  double old = *weight;
  *weight = rec->weight;
  rec->weight = old;
  EnvAnnounce(rec->env, ENV_EV_KEYCHANGED, rec->key);
}

void KeySetWeightValue_UndoFree(void *data, int32_t) {
  KeySetWeightValue *rec = (KeySetWeightValue *)data;
  ENVTRACE("KeySetWeightValue_UndoFree: %lx\n", ENVID(rec->key));
  FreeUndoData();
  EnvRecordFree(rec, sizeof *rec);
}

/* ---- KeyBreak ----------------------------------------------------------------------- */

void KeyBreak_UndoAction(void *data, int32_t code, void *) {
  KeyBreak *rec = (KeyBreak *)data;
  EnvKey *key = rec->key;
  EnvSide *out = &key->side[1];
  ENVTRACE("KeyBreak_UndoAction: %lx\n", ENVID(key));
  switch (rec->part) {
  case ENVKEY_BREAK_VALUE:
    if (rec->env->type == ENV_TYPE_INT) {
      int32_t old = out->value.i;
      EnvValueSetInt(&out->value, (int32_t)rec->value);
      rec->value = (double)old;
    } else {
      double old = out->value.f;
      out->value.f = rec->value;
      rec->value = old;
    }
    break;
  case ENVKEY_BREAK_SLOPE: {
    int32_t type = (int32_t)(out->type & 0xFF);
    double slope = out->slope;
    out->type = (out->type & ~0xFFu) | ((uint32_t)rec->slopeType & 0xFF);
    out->slope = rec->slope;
    rec->slopeType = type;
    rec->slope = slope;
    break;
  }
  case ENVKEY_BREAK_WEIGHT: {
    int32_t manual = (out->type & ENV_WEIGHT_MANUAL) ? 1 : 0;
    double weight = out->weight;
    out->type = (out->type & ~(uint32_t)ENV_WEIGHT_MANUAL) | (rec->manual ? ENV_WEIGHT_MANUAL : 0);
    out->weight = rec->weight;
    rec->manual = manual;
    rec->weight = weight;
    break;
  }
  default:
    break;
  }
  /* The flag word is exchanged whole, so that undo gives back exactly the
  ** flags the key had (its active side included). */
  uint32_t flags = key->flags;
  key->flags = rec->flags;
  rec->flags = flags;
  EnvSettleNear(rec->env, key);
  EnvAnnounce(rec->env, ENV_EV_KEYCHANGED, key);
  UndoNewCode(code ? 0 : 1);
}

void KeyBreak_UndoFree(void *data, int32_t) {
  KeyBreak *rec = (KeyBreak *)data;
  ENVTRACE("KeyBreak_UndoFree: %lx\n", ENVID(rec->key));
  FreeUndoData();
  EnvRecordFree(rec, sizeof *rec);
}

/* ---- KeyTangentInvert -------------------------------------------------------------- */

void KeyTangentInvert_UndoAction(void *data, int32_t, void *) {
  KeyTangentInvert *rec = (KeyTangentInvert *)data;
  EnvKey *key = rec->key;
  if (rec->swap) {
    EnvSide side = key->side[0];
    key->side[0] = key->side[1];
    key->side[1] = side;
    if (!(EnvCycleKey(rec->env, key)->flags & ENVKEY_BREAK_VALUE))
      key->side[0].value = key->side[1].value;
  }
  key->side[0].slope = -key->side[0].slope;
  key->side[1].slope = -key->side[1].slope;
  EnvSettleNear(rec->env, key);
  EnvAnnounce(rec->env, ENV_EV_CHANGED, NULL);
}

void KeyTangentInvert_UndoFree(void *data, int32_t) {
  EnvRecordFree(data, sizeof(KeyTangentInvert));
}

/* Allocates a key record and fills its envelope and key. */
template <class R>
R *NewRecord(Env *env, EnvKey *key) {
  R *rec = (R *)EnvRecordAlloc(sizeof(R));
  if (rec) {
    rec->env = env;
    rec->key = key;
  }
  return rec;
}

int32_t BreakOrUnify(Env *env, EnvKey *key, int32_t part, bool brk) {
  if (!env || !key)
    return 0;
  ENVTRACE(brk ? "EnvKeyBreak: %lx\n" : "EnvKeyUnify: %lx\n", ENVID(key));
  key = KeyInForce(env, key);
  bool any = (key->flags & (uint32_t)part) != 0;
  if (brk && any) {
    ENVTRACE("        : Key is already broken\n");
    return 0;
  }
  if (!brk && !any) {
    ENVTRACE("        : Key is not broken\n");
    return 0;
  }
  KeyBreak *rec = NewRecord<KeyBreak>(env, key);
  if (!rec)
    return 0;
  const EnvSide *in = &key->side[0];
  rec->part = part;
  rec->slope = in->slope;
  rec->weight = brk ? key->side[1].weight : in->weight;
  rec->value = EnvValueAsDouble(env, &in->value);
  rec->slopeType = (int32_t)(in->type & 0xFF);
  rec->manual = (in->type & ENV_WEIGHT_MANUAL) ? 1 : 0;
  rec->flags = brk ? key->flags | (uint32_t)part : key->flags & ~(uint32_t)part;
  EnvPush(brk ? 1 : 0, KeyBreak_UndoAction, rec, KeyBreak_UndoFree);
  return 1;
}

void PushValue(Env *env, EnvKey *key, int32_t side, double value, int32_t valueInt,
               int32_t isDouble) {
  KeySetValue *rec = NewRecord<KeySetValue>(env, key);
  if (!rec)
    return;
  rec->value = value;
  rec->valueInt = valueInt;
  rec->isDouble = isDouble;
  rec->side = side;
  EnvPush(1, KeySetValue_UndoAction, rec, KeySetValue_UndoFree);
}

}  // namespace

/* The key value step of a floating-point envelope, used by EnvKeySetValue. */
void EnvPushKeyValue(Env *env, EnvKey *key, int32_t side, double value) {
  PushValue(env, key, side, value, 0, 1);
}

void EnvPushAddKey(KeyAddRem *rec) { EnvPush(1, KeyAddRem_UndoAction, rec, KeyAddRem_UndoFree); }

/* ---- Operations ------------------------------------------------------------------- */

/* EnvGetKey: the key within the tolerance of t, or null. */
EnvKey *EnvGetKey(Env *env, double t) {
  if (!env)
    return NULL;
  EnvKey *p, *n;
  EnvSpan(env, t, &p, &n);
  return p && fabs(p->time - t) < ENV_TOL ? p : NULL;
}

/*
** EnvKeySetTime: re-times key to t (keeping the list in time order),
** deleting first another key found at t (its own undoable step).  1 when
** re-timed, 0 when key already lay at t.  Raises what the undo service
** raises.
*/
int32_t EnvKeySetTime(Env *env, EnvKey *key, double t) {
  if (!env || !key || key->owner != env || !isfinite(t))
    return 0;
  ENVTRACE("EnvKeySetTime: %lx\n", ENVID(key));
  if (Same(key->time, t))
    return 0;
  EnvKey *other = EnvGetKey(env, t);
  if (other && other != key)
    EnvDelKey(env, other);
  KeySetTime *rec = NewRecord<KeySetTime>(env, key);
  if (!rec)
    return 0;
  rec->time = t;
  EnvPush(1, KeySetTime_UndoAction, rec, KeySetTime_UndoFree);
  return 1;
}

/* EnvDelKey: removes key (undoable; the key is freed when the history lets
** go of the deletion).  Raises what the undo service raises. */
void EnvDelKey(Env *env, EnvKey *key) {
  if (!env || !key || key->owner != env)
    return;
  ENVTRACE("EnvDelKey: %lx\n", ENVID(key));
  KeyAddRem *rec = NewRecord<KeyAddRem>(env, key);
  EnvPush(0, KeyAddRem_UndoAction, rec, KeyAddRem_UndoFree);
}

/*
** EnvAddKey: a new key at t with the value on its in side and the default
** slope type on both sides, or the key already at t with its value set.
** Null for an integer envelope.  Raises what the undo service raises
** (0x80000002 too); the envelope is then unchanged.
*/
EnvKey *EnvAddKey(Env *env, double t, double value) {
  if (!env || env->type != ENV_TYPE_FLOAT || !isfinite(t))
    return NULL;
  ENVTRACE("EnvAddKey\n");
  EnvKey *p, *n;
  EnvSpan(env, t, &p, &n);
  if (p && fabs(p->time - t) < ENV_TOL) {
    ENVTRACE("        : Setting Keyframe value\n");
    EnvKeySetValue(env, p, value);
    return p;
  }
  ENVTRACE("        : Creating new Keyframe\n");
  KeyAddRem *rec = NULL;
  EnvKey *key = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  EnvReserveOrRaise(env, EnvKeyCount(env) + 1);
  rec = NewRecord<KeyAddRem>(env, NULL);
  CkptArm2PS(0, StdFreeArm, rec, sizeof *rec);
  key = EnvKeyNew();
  CkptEnd();
  uint32_t slope = (uint32_t)EnvKeyDefaultSlopeType() & 0xFF;
  key->time = t;
  key->side[0].value.f = value;
  key->side[0].type = key->side[1].type = slope;
  rec->key = key;
  EnvPush(1, KeyAddRem_UndoAction, rec, KeyAddRem_UndoFree);
  return key;
}

namespace {
void RestoreType(void *env, int32_t type) { ((Env *)env)->type = type; }
}  // namespace

/*
** EnvAddKeyInt: EnvAddKey for an integer envelope, the key's integer then
** set to value (undoable).  Null for a floating-point envelope.
*/
EnvKey *EnvAddKeyInt(Env *env, double t, int32_t value) {
  if (!env || env->type != ENV_TYPE_INT)
    return NULL;
  EnvKey *volatile key = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  env->type = ENV_TYPE_FLOAT;
  CkptArm2PI(1, RestoreType, env, ENV_TYPE_INT);
  key = EnvAddKey(env, t, 0.0);
  CkptEnd();
  if (!key)
    return NULL;
  EnvSettleNear(env, key);
  EnvKeySetValueInt(env, key, value);
  return key;
}

/* EnvKeySetValueInt: sets the integer of the active side of the key in
** force (undoable); nothing for a floating-point envelope or an equal value. */
void EnvKeySetValueInt(Env *env, EnvKey *key, int32_t value) {
  if (!env || !key || env->type != ENV_TYPE_INT)
    return;
  key = KeyInForce(env, key);
  int side = EnvActiveSide(key);
  if (key->side[side].value.i == value)
    return;
  ENVTRACE("EnvKeySetValueInt: %lx\n", ENVID(key));
  PushValue(env, key, side, 0.0, value, 0);
}

/* EnvKeySetTangentValue: sets one side's value of key itself (undoable);
** nothing for an integer envelope, a bad side or a value within 0.0001. */
void EnvKeySetTangentValue(Env *env, EnvKey *key, int32_t side, double value) {
  if (!env || !key || env->type != ENV_TYPE_FLOAT || !SideOK(side))
    return;
  if (Same(key->side[side].value.f, value))
    return;
  ENVTRACE("EnvKeySetTangentValue: %lx\n", ENVID(key));
  PushValue(env, key, side, value, 0, 1);
}

/* EnvKeySetTangentValueInt: the integer twin of EnvKeySetTangentValue. */
void EnvKeySetTangentValueInt(Env *env, EnvKey *key, int32_t side, int32_t value) {
  if (!env || !key || env->type != ENV_TYPE_INT || !SideOK(side))
    return;
  if (key->side[side].value.i == value)
    return;
  ENVTRACE("EnvKeySetTangentValueInt: %lx\n", ENVID(key));
  PushValue(env, key, side, 0.0, value, 0);
}

/*
** EnvKeySetActiveValue: makes the out side (which 1; only for a key broken
** in some part) or the in side (0) the active one, directly (no undo),
** announcing event 3.  1 when something changed.
*/
int32_t EnvKeySetActiveValue(Env *env, EnvKey *key, int32_t which) {
  if (!env || !key || which > 1)
    return 0;
  uint32_t flags = key->flags;
  if (which == 1) {
    if (!(flags & 0xFFFF))
      return 0;
    flags |= ENVKEY_OUT_ACTIVE;
  } else if (which == 0) {
    flags &= ~(uint32_t)ENVKEY_OUT_ACTIVE;
  }
  if (flags == key->flags)
    return 0;
  key->flags = flags;
  if (key->owner)
    EnvSettleNear(key->owner, key);
  if (env->port)
    EnvAnnounce(env, ENV_EV_KEYCHANGED, key);
  return 1;
}

/* EnvKeySetSlopeValue: the stored slope of a side (both sides of a key
** whose slope is not broken) of the key in force; undoable. */
void EnvKeySetSlopeValue(Env *env, EnvKey *key, int32_t side, double slope) {
  if (!env || !key)
    return;
  ENVTRACE("EnvKeySetSlopeValue: %lx\n", ENVID(key));
  if (!SideOK(side)) {
    ENVTRACE("        : Invalid tangent argument\n");
    return;
  }
  key = KeyInForce(env, key);
  if (!(key->flags & ENVKEY_BREAK_SLOPE)) {
    if (Same(key->side[0].slope, slope) && Same(key->side[1].slope, slope)) {
      ENVTRACE("        : The slope values in both tangents are the same as the value being set\n");
      return;
    }
    side = 2;
  } else if (Same(key->side[side].slope, slope)) {
    ENVTRACE("        : The slope value in tangent [%d] is the same as the value being set\n",
             side);
    return;
  }
  KeySetSlopeValue *rec = NewRecord<KeySetSlopeValue>(env, key);
  if (!rec)
    return;
  rec->side = side;
  rec->slope[0] = rec->slope[1] = slope;
  EnvPush(1, KeySetSlopeValue_UndoAction, rec, KeySetSlopeValue_UndoFree);
}

/*
** EnvKeySetSlopeType: the slope type of a side (both for a key whose slope
** is not broken) of the key in force, keeping its current slope and
** replacing the stored weights by the automatic ones; undoable.  Nothing
** for a type of 256 or more, a negative type or a side other than 0 and 1.
*/
void EnvKeySetSlopeType(Env *env, EnvKey *key, int32_t side, int32_t type) {
  if (!env || !key)
    return;
  ENVTRACE("EnvKeySetSlopeType: %lx\n", ENVID(key));
  if ((uint32_t)type >= 256) {
    ENVTRACE("        : Invalid slope type argument\n");
    return;
  }
  if (!SideOK(side)) {
    ENVTRACE("        : Invalid tangent argument\n");
    return;
  }
  key = KeyInForce(env, key);
  double slope = key->side[side].slope;
  if (!(key->flags & ENVKEY_BREAK_SLOPE)) {
    if ((int32_t)(key->side[0].type & 0xFF) == type && (int32_t)(key->side[1].type & 0xFF) == type) {
      ENVTRACE("        : The slope types in both tangents are the same as the type being set\n");
      return;
    }
    side = 2;
  } else if ((int32_t)(key->side[side].type & 0xFF) == type) {
    ENVTRACE("        : The slope type in tangent [%d] is the same as the type being set\n", side);
    return;
  }
  KeySetSlopeType *rec = NewRecord<KeySetSlopeType>(env, key);
  if (!rec)
    return;
  rec->side = side;
  rec->type[0] = rec->type[1] = type;
  rec->slope[0] = rec->slope[1] = slope;
  rec->weight[0] = EnvAutoWeight(NULL, key, 0, 0);
  rec->weight[1] = EnvAutoWeight(NULL, key, 1, 0);
  EnvPush(1, KeySetSlopeType_UndoAction, rec, KeySetSlopeType_UndoFree);
}

/*
** EnvKeySetWeightValue: the stored weight of a side of the key in force,
** clamped to four thirds of the gap and raised to at least 0.01; undoable.
** Nothing for a side other than 0 and 1.
*/
void EnvKeySetWeightValue(Env *env, EnvKey *key, int32_t side, double weight) {
  if (!env || !key)
    return;
  ENVTRACE("EnvKeySetWeightValue: %lx\n", ENVID(key));
  if (!SideOK(side)) {
    ENVTRACE("        : Invalid tangent argument\n");
    return;
  }
  key = KeyInForce(env, key);
  weight = EnvClampWeight(key, side, weight, key->side[side].slope);
  if (weight < 0.01)
    weight = 0.01;
  KeySetWeightValue *rec = NewRecord<KeySetWeightValue>(env, key);
  if (!rec)
    return;
  rec->side = side;
  rec->weight = weight;
  EnvPush(1, KeySetWeightValue_UndoAction, rec, KeySetWeightValue_UndoFree);
}

/*
** EnvKeySetWeightType: manual (256) or automatic (0) weight for a side
** (both for a key whose weight is not broken) of the key in force, the
** stored weight becoming 0; undoable, and undo gives the earlier stored
** weight back.  Nothing for another type or a side other than 0 and 1.
*/
void EnvKeySetWeightType(Env *env, EnvKey *key, int32_t side, int32_t type) {
  if (!env || !key)
    return;
  ENVTRACE("EnvKeySetWeightType: %lx\n", ENVID(key));
  if (type != 0 && type != ENV_WEIGHT_MANUAL) {
    ENVTRACE("        : Invalid weight type argument\n");
    return;
  }
  if (!SideOK(side)) {
    ENVTRACE("        : Invalid tangent argument\n");
    return;
  }
  key = KeyInForce(env, key);
  uint32_t want = (uint32_t)type;
  if (!(key->flags & ENVKEY_BREAK_WEIGHT)) {
    if ((key->side[0].type & ENV_WEIGHT_MANUAL) == want &&
        (key->side[1].type & ENV_WEIGHT_MANUAL) == want) {
      ENVTRACE("        : The weight types in both tangents are the same as the type being set\n");
      return;
    }
    side = 2;
  } else if ((key->side[side].type & ENV_WEIGHT_MANUAL) == want) {
    ENVTRACE("        : The weight type in tangent [%d] is the same as the type being set\n",
             side);
    return;
  }
  KeySetWeightType *rec = NewRecord<KeySetWeightType>(env, key);
  if (!rec)
    return;
  rec->side = side;
  rec->manual[0] = rec->manual[1] = type ? 1 : 0;
  rec->weight[0] = rec->weight[1] = 0.0;
  EnvPush(1, KeySetWeightType_UndoAction, rec, KeySetWeightType_UndoFree);
}

/* EnvKeyBreak, EnvKeyUnify: break or unify a part (1 value, 2 slope, 4
** weight) of the key in force, the in side's part copied onto the out side;
** undoable.  1 when done, 0 when already broken / not broken. */
int32_t EnvKeyBreak(Env *env, EnvKey *key, int32_t part) { return BreakOrUnify(env, key, part, true); }
int32_t EnvKeyUnify(Env *env, EnvKey *key, int32_t part) { return BreakOrUnify(env, key, part, false); }

int32_t EnvKeyUnifyAll(Env *env, EnvKey *key) {
  int32_t a = EnvKeyUnify(env, key, ENVKEY_BREAK_VALUE);
  int32_t b = EnvKeyUnify(env, key, ENVKEY_BREAK_SLOPE);
  int32_t c = EnvKeyUnify(env, key, ENVKEY_BREAK_WEIGHT);
  return a | b | c;
}

/* EnvKeyTangentInvert: negates both slopes, and with swap first exchanges
** the two sides (an unbroken key keeping its value); undoable, event 6. */
void EnvKeyTangentInvert(Env *env, EnvKey *key, int32_t swap) {
  if (!env || !key)
    return;
  KeyTangentInvert *rec = NewRecord<KeyTangentInvert>(env, key);
  if (!rec)
    return;
  rec->swap = swap;
  EnvPush(1, KeyTangentInvert_UndoAction, rec, KeyTangentInvert_UndoFree);
}
