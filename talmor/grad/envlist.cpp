/*
** Envelope key-list operations: navigation around a time, shifting and
** rippling keys, moving, scaling and transforming selections of keys spread
** over several envelopes, deleting a time range, scaling all key times or
** values, setting a key's value and pasting a copy of a key.  Every change
** is one undoable step (or, for EnvScaleValues, one block of them).
**
** A selection is an Ord of pairs: element 2i a key, 2i + 1 the envelope
** that lists it.  Pairs whose key is not listed in their envelope, and
** later pairs of a key already selected, are left out.
*/
#include <math.h>
#include <string.h>

#include <brevik/heap.h>
#include <brevik/units.h>
#include <brevik/vector.h>

#include "grad/gradint.h"

namespace {

/* Frame snapping: the nearest whole frame of the global rate, halves up. */
double SnapToFrame(double t) {
  double rate = TimeGlobalFPS(), whole = 0.0;
  double f = modf(t * rate, &whole);
  return (f >= 0.5 ? whole + 1.0 : whole) / rate;
}

/* Exchanges the two sides of a key for a negative scale: an unbroken key
** keeps its value on the in side; both slopes change sign. */
void ReverseSides(Env *env, EnvKey *key) {
  EnvSide s = key->side[0];
  key->side[0] = key->side[1];
  key->side[1] = s;
  if (!(EnvCycleKey(env, key)->flags & ENVKEY_BREAK_VALUE))
    key->side[0].value = key->side[1].value;
  key->side[0].slope = -key->side[0].slope;
  key->side[1].slope = -key->side[1].slope;
}

/* Inserts key at its time; a key found within the tolerance there is
** unlinked first and returned (null when none). */
EnvKey *InsertColliding(Env *env, EnvKey *key) {
  EnvKey *hit = NULL, *p, *n;
  EnvSpan(env, key->time, &p, &n);
  if (p && fabs(p->time - key->time) < ENV_TOL) {
    hit = p;
    EnvUnlink(env, p);
    EnvWatchKeyGone(env, p);
  }
  EnvInsertByTime(env, key);
  return hit;
}

void FreeBlock(void *block, size_t size) {
  if (block)
    FreeHeap(block, size);
}

/* ---- Selections: move, scale, box transform ----------------------------------- */

void EditKeyArrayFree(EnvEditKeyArray *rec) {
  size_t n = (size_t)rec->allocated;
  FreeBlock(rec->keys, n * sizeof(EnvKey *));
  FreeBlock(rec->keyEnvs, n * sizeof(Env *));
  FreeBlock(rec->copies, n * sizeof(EnvKey));
  FreeBlock(rec->envs, n * sizeof(Env *));
  FreeBlock(rec->displaced, n * sizeof(EnvKey *));
  FreeBlock(rec->displacedEnvs, n * sizeof(Env *));
  FreeBlock(rec->dropped, n * sizeof(EnvKey *));
  EnvRecordFree(rec, sizeof *rec);
}

void EditArm(void *rec) { EditKeyArrayFree((EnvEditKeyArray *)rec); }

void KeyFreeArm(void *key) { EnvKeyFree((EnvKey *)key); }

/* Selected keys carry a mark while an edit runs. */
void MarkSelection(EnvEditKeyArray *rec, uint32_t mark) {
  for (int32_t i = 0; i < rec->count; i++)
    rec->keys[i]->mark = mark;
}

/* The new time (and, for a transform, value) of a selected key from its copy. */
void MovedPlace(const EnvEditKeyArray *rec, Env *env, const EnvKey *copy, double *time,
                double *value, bool *setValue) {
  double t = copy->time;
  *setValue = false;
  if (!rec->transform) {
    *time = rec->move ? t + rec->amount : (t - rec->pivot) * rec->amount + rec->pivot;
    return;
  }
  double v = EnvValueAsDouble(env, &copy->side[EnvActiveSide(copy)].value);
  const double(*c)[3] = rec->corner;
  double x0 = rec->x0, y0 = rec->y0, x1 = rec->x1, y1 = rec->y1;
  *time = t;
  *value = v;
  bool rect = c[0][0] == c[1][0] && c[2][0] == c[3][0] && c[0][1] == c[2][1] && c[1][1] == c[3][1];
  if (x1 == x0 || y1 == y0)
    return; /* a flat source box: the key stays where it is */
  if (rect) {
    double nt = (t - x0) * (c[2][0] - c[0][0]) / (x1 - x0) + c[0][0];
    double nv = c[3][1] + (v - y0) * (c[2][1] - c[3][1]) / (y1 - y0);
    if (isfinite(nt) && isfinite(nv)) {
      *time = nt;
      *value = nv;
      *setValue = true;
    }
    return;
  }
  double fx = (t - x0) / (x1 - x0), fy = (v - y0) / (y1 - y0);
  double lx = c[1][0] + (c[0][0] - c[1][0]) * fy, ly = c[1][1] + (c[0][1] - c[1][1]) * fy;
  double rx = c[3][0] + (c[2][0] - c[3][0]) * fy, ry = c[3][1] + (c[2][1] - c[3][1]) * fy;
  double bx = c[1][0] + (c[3][0] - c[1][0]) * fx, by = c[1][1] + (c[3][1] - c[1][1]) * fx;
  double tx = c[0][0] + (c[2][0] - c[0][0]) * fx, ty = c[0][1] + (c[2][1] - c[0][1]) * fx;
  double s = 0.0, r = 0.0;
  if (!IntersectLines2D(rx - lx, ry - ly, lx, ly, tx - bx, ty - by, bx, by, &s, &r))
    return; /* parallel lines: the key stays where it is */
  double nt = lx + s * (rx - lx), nv = ly + s * (ry - ly);
  if (!isfinite(nt) || !isfinite(nv))
    return;
  *time = nt;
  *value = nv;
  *setValue = true;
}

void SetInValue(Env *env, EnvKey *key, double value) {
  if (env->type == ENV_TYPE_INT) {
    double r = nearbyint(value);
    r = r > 2147483647.0 ? 2147483647.0 : r < -2147483648.0 ? -2147483648.0 : r;
    EnvValueSetInt(&key->side[0].value, (int32_t)r);
  } else {
    key->side[0].value.f = value;
  }
}

void EditForward(EnvEditKeyArray *rec) {
  MarkSelection(rec, 1);
  for (int32_t i = 0; i < rec->count; i++)
    if (rec->keys[i]->owner)
      EnvUnlink(rec->keys[i]->owner, rec->keys[i]);
  for (int32_t e = 0; e < rec->envCount; e++)
    rec->envs[e]->hintStart = rec->envs[e]->hintEnd = NULL;
  rec->displacedCount = rec->droppedCount = 0;
  for (int32_t i = 0; i < rec->count; i++) {
    EnvKey *key = rec->keys[i];
    Env *env = rec->keyEnvs[i];
    double time, value;
    bool setValue;
    MovedPlace(rec, env, &rec->copies[i], &time, &value, &setValue);
    if (!rec->move && !rec->transform && rec->amount < 0.0)
      ReverseSides(env, key);
    if (rec->snap)
      time = SnapToFrame(time);
    key->time = time;
    if (setValue)
      SetInValue(env, key, value);
    EnvKey *hit = InsertColliding(env, key);
    if (hit && !hit->mark) {
      rec->displaced[rec->displacedCount] = hit;
      rec->displacedEnvs[rec->displacedCount++] = env;
    } else if (hit) {
      rec->dropped[rec->droppedCount++] = hit;
    }
  }
  MarkSelection(rec, 0);
}

void EditBackward(EnvEditKeyArray *rec) {
  for (int32_t i = 0; i < rec->count; i++)
    if (rec->keys[i]->owner)
      EnvUnlink(rec->keys[i]->owner, rec->keys[i]);
  for (int32_t i = 0; i < rec->count; i++) {
    EnvKey *key = rec->keys[i];
    Env *env = rec->keyEnvs[i];
    key->time = rec->copies[i].time;
    if (rec->transform) {
      key->side[0].value = rec->copies[i].side[0].value;
      key->side[1].value = rec->copies[i].side[1].value;
    } else if (!rec->move && rec->amount < 0.0) {
      ReverseSides(env, key);
    }
    EnvInsertByTime(env, key);
  }
  for (int32_t i = 0; i < rec->displacedCount; i++)
    EnvInsertByTime(rec->displacedEnvs[i], rec->displaced[i]);
  rec->displacedCount = rec->droppedCount = 0;
}

void EnvEditKeyArray_UndoAction(void *data, int32_t code, void *) {
  EnvEditKeyArray *rec = (EnvEditKeyArray *)data;
  ENVTRACE("EnvEditKeyArray_UndoAction\n");
  for (int32_t e = 0; e < rec->envCount; e++)
    EnvBulkBegin(rec->envs[e]);
  if (code)
    EditForward(rec);
  else
    EditBackward(rec);
  for (int32_t e = 0; e < rec->envCount; e++)
    EnvBulkEnd(rec->envs[e]);
  for (int32_t e = 0; e < rec->envCount; e++)
    EnvAnnounce(rec->envs[e], ENV_EV_CHANGED, NULL);
  UndoNewCode(code ? 0 : 1);
}

void EnvEditKeyArray_UndoFree(void *data, int32_t) {
  EnvEditKeyArray *rec = (EnvEditKeyArray *)data;
  if (rec->transform) {
    ENVTRACE("EnvTransformKey_UndoData\n");
  } else {
    ENVTRACE("EnvEditKeyArray_UndoFree\n");
  }
  ENVTRACE("        : Freeing Undo Data\n");
  /* While the edit stands it holds the keys moved keys landed on, selected
  ** ones included (they lie in no envelope then). */
  for (int32_t i = 0; i < rec->displacedCount; i++)
    EnvKeyFree(rec->displaced[i]);
  for (int32_t i = 0; i < rec->droppedCount; i++)
    EnvKeyFree(rec->dropped[i]);
  EditKeyArrayFree(rec);
}

/* Builds the record of a selection edit and hands it over; raises what the
** allocations and the undo service raise (nothing changed then). */
void PushKeyArrayEdit(const Ord *pairs, const EnvEditKeyArray *settings) {
  uint32_t n = pairs ? pairs->count / 2 : 0;
  if (n == 0)
    return;
  EnvEditKeyArray *rec = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  rec = (EnvEditKeyArray *)EnvRecordAlloc(sizeof *rec);
  *rec = *settings;
  rec->allocated = (int32_t)n;
  CkptArm1(0, EditArm, rec);
  rec->keys = (EnvKey **)StdAlloc(n * sizeof(EnvKey *));
  rec->keyEnvs = (Env **)StdAlloc(n * sizeof(Env *));
  rec->copies = (EnvKey *)StdAlloc(n * sizeof(EnvKey));
  rec->envs = (Env **)StdAlloc(n * sizeof(Env *));
  rec->displaced = (EnvKey **)StdAlloc(n * sizeof(EnvKey *));
  rec->displacedEnvs = (Env **)StdAlloc(n * sizeof(Env *));
  rec->dropped = (EnvKey **)StdAlloc(n * sizeof(EnvKey *));
  int32_t used = 0;
  for (uint32_t i = 0; i < n; i++) {
    EnvKey *key = (EnvKey *)pairs->elements[2 * i];
    Env *env = (Env *)pairs->elements[2 * i + 1];
    if (!key || !env || key->owner != env)
      continue;
    bool again = false;
    for (int32_t j = 0; j < used && !again; j++)
      again = rec->keys[j] == key;
    if (again)
      continue;
    rec->keys[used] = key;
    rec->keyEnvs[used] = env;
    rec->copies[used] = *key;
    used++;
    bool seen = false;
    for (int32_t e = 0; e < rec->envCount && !seen; e++)
      seen = rec->envs[e] == env;
    if (!seen)
      rec->envs[rec->envCount++] = env;
  }
  CkptEnd();
  if (used == 0) {
    EditKeyArrayFree(rec);
    return;
  }
  rec->count = used;
  EnvPush(1, EnvEditKeyArray_UndoAction, rec, EnvEditKeyArray_UndoFree);
}

/* ---- Range delete ---------------------------------------------------------------- */

struct DelRange {
  Env *env;
  int32_t count;
  EnvKey **keys;
};

void EnvDelKeyRange_UndoAction(void *data, int32_t code, void *) {
  DelRange *rec = (DelRange *)data;
  Env *env = rec->env;
  ENVTRACE("EnvDelKeyRange_UndoAction: %lx\n", ENVID(env));
  EnvBulkBegin(env);
  for (int32_t i = 0; i < rec->count; i++) {
    if (code) {
      EnvUnlink(env, rec->keys[i]);
      EnvWatchKeyGone(env, rec->keys[i]);
    } else {
      EnvInsertByTime(env, rec->keys[i]);
    }
  }
  EnvBulkEnd(env);
  env->hintStart = env->hintEnd = NULL;
  EnvAnnounce(env, ENV_EV_CHANGED, NULL);
  UndoNewCode(code ? 0 : 1);
}

void EnvDelKeyRange_UndoFree(void *data, int32_t code) {
  DelRange *rec = (DelRange *)data;
  ENVTRACE("EnvDelKeyRange_UndoFree: %lx\n", ENVID(rec->env));
  if (code == 0) {
    ENVTRACE("        : Freeing Key Array\n");
    for (int32_t i = 0; i < rec->count; i++)
      EnvKeyFree(rec->keys[i]);
  }
  ENVTRACE("        : Freeing Undo Data\n");
  FreeBlock(rec->keys, (size_t)rec->count * sizeof(EnvKey *));
  EnvRecordFree(rec, sizeof *rec);
}

void DelRangeArm(void *data) {
  DelRange *rec = (DelRange *)data;
  FreeBlock(rec->keys, (size_t)rec->count * sizeof(EnvKey *));
  EnvRecordFree(rec, sizeof *rec);
}

/* ---- Scaling all keys ---------------------------------------------------------------- */

struct ScaleAll {
  Env *env;
  int32_t count;
  int32_t droppedCount;
  EnvKey **keys;
  EnvKey *copies;
  EnvKey **dropped;
  double pivot;
  double scale;
  int32_t snap;
  int32_t values;
  int32_t type;
};

void ScaleAllFree(ScaleAll *rec) {
  size_t n = (size_t)rec->count;
  FreeBlock(rec->keys, n * sizeof(EnvKey *));
  FreeBlock(rec->copies, n * sizeof(EnvKey));
  FreeBlock(rec->dropped, n * sizeof(EnvKey *));
  EnvRecordFree(rec, sizeof *rec);
}

void ScaleAllArm(void *rec) { ScaleAllFree((ScaleAll *)rec); }

void ScaleValue(const ScaleAll *rec, EnvValue *v) {
  if (rec->type == ENV_TYPE_INT) {
    double r = rec->pivot + ((double)v->i - rec->pivot) * rec->scale;
    r = r > 2147483647.0 ? 2147483647.0 : r < -2147483648.0 ? -2147483648.0 : r;
    EnvValueSetInt(v, (int32_t)r);
  } else {
    v->f = rec->pivot + (v->f - rec->pivot) * rec->scale;
  }
}

void EnvScaleAllKeys_UndoAction(void *data, int32_t code, void *) {
  ScaleAll *rec = (ScaleAll *)data;
  Env *env = rec->env;
  ENVTRACE("EnvScaleAllKeys_UndoAction: %lx\n", ENVID(env));
  if (rec->values) {
    for (int32_t i = 0; i < rec->count; i++) {
      EnvKey *key = rec->keys[i];
      for (int s = 0; s < 2; s++) {
        if (code)
          ScaleValue(rec, &key->side[s].value);
        else
          key->side[s].value = rec->copies[i].side[s].value;
        if (rec->scale < 0.0)
          key->side[s].slope = -key->side[s].slope;
      }
    }
    EnvSettleAll(env);
  } else {
    EnvBulkBegin(env);
    for (int32_t i = 0; i < rec->count; i++)
      if (rec->keys[i]->owner)
        EnvUnlink(env, rec->keys[i]);
    env->hintStart = env->hintEnd = NULL;
    if (code) {
      rec->droppedCount = 0;
      for (int32_t i = 0; i < rec->count; i++) {
        EnvKey *key = rec->keys[i];
        double t = (rec->copies[i].time - rec->pivot) * rec->scale + rec->pivot;
        if (rec->scale < 0.0)
          ReverseSides(env, key);
        key->time = rec->snap ? SnapToFrame(t) : t;
        EnvKey *hit = InsertColliding(env, key);
        if (hit)
          rec->dropped[rec->droppedCount++] = hit;
      }
    } else {
      for (int32_t i = 0; i < rec->count; i++) {
        EnvKey *key = rec->keys[i];
        key->time = rec->copies[i].time;
        if (rec->scale < 0.0)
          ReverseSides(env, key);
        EnvInsertByTime(env, key);
      }
      rec->droppedCount = 0;
    }
    EnvBulkEnd(env);
  }
  EnvAnnounce(env, ENV_EV_CHANGED, NULL);
  UndoNewCode(code ? 0 : 1);
}

void EnvScaleAllKeys_UndoFree(void *data, int32_t) {
  ScaleAll *rec = (ScaleAll *)data;
  ENVTRACE("EnvScaleAllKeys_UndoFree: %lx\n", ENVID(rec->env));
  ENVTRACE("        : Freeing Undo Data\n");
  for (int32_t i = 0; i < rec->droppedCount; i++)
    EnvKeyFree(rec->dropped[i]);
  ScaleAllFree(rec);
}

/* ---- Shift and ripple --------------------------------------------------------------- */

void EnvShiftAllKeys_UndoAction(void *data, int32_t code, void *) {
  EnvShiftAllKeysRec *rec = (EnvShiftAllKeysRec *)data;
  ENVTRACE("EnvShiftAllKeys_UndoAction: %lx\n", ENVID(rec->env));
  double dt = code ? rec->offset : -rec->offset;
  for (EnvKey *k = EnvHead(rec->env); k; k = EnvKeyNext(k))
    k->time += dt;
  EnvTimesChanged(rec->env);
  EnvSettleAll(rec->env);
  EnvAnnounce(rec->env, ENV_EV_RETIMED, EnvHead(rec->env));
  UndoNewCode(code ? 0 : 1);
}

void EnvShiftAllKeys_UndoFree(void *data, int32_t) {
  EnvRecordFree(data, sizeof(EnvShiftAllKeysRec));
}

void EnvRippleKeys_UndoAction(void *data, int32_t code, void *) {
  EnvRippleKeysRec *rec = (EnvRippleKeysRec *)data;
  ENVTRACE("EnvRippleKeys_UndoAction: %lx\n", ENVID(rec->env));
  double dt = code ? rec->offset : -rec->offset;
  if (rec->offset <= 0.0) {
    for (EnvKey *k = rec->start; k; k = EnvKeyNext(k))
      k->time += dt;
  } else {
    for (EnvKey *k = rec->start; k && k->time - rec->limit >= ENV_TOL; k = EnvKeyPrev(k))
      k->time += dt;
  }
  EnvTimesChanged(rec->env);
  EnvSettleAll(rec->env);
  EnvAnnounce(rec->env, ENV_EV_CHANGED, NULL);
  UndoNewCode(code ? 0 : 1);
}

void EnvRippleKeys_UndoFree(void *data, int32_t) { EnvRecordFree(data, sizeof(EnvRippleKeysRec)); }

}  // namespace

/* ---- Navigation --------------------------------------------------------------------- */

EnvKey *EnvFirstKey(const Env *env) { return env ? EnvHead(env) : NULL; }
EnvKey *EnvLastKey(const Env *env) { return env ? EnvTail(env) : NULL; }

/* EnvNextKey: the first key lying more than the tolerance after t, or null. */
EnvKey *EnvNextKey(Env *env, double t) {
  if (!env || !EnvHead(env))
    return NULL;
  EnvKey *p, *n;
  EnvSpan(env, t, &p, &n);
  return n;
}

/* EnvPrevKey: the last key lying the tolerance or more before t, or null. */
EnvKey *EnvPrevKey(Env *env, double t) {
  if (!env || !EnvHead(env))
    return NULL;
  EnvKey *p, *n;
  EnvSpan(env, t, &p, &n);
  if (!p)
    return NULL;
  return fabs(t - p->time) < ENV_TOL ? EnvKeyPrev(p) : p;
}

/* ---- Bulk operations ---------------------------------------------------------------- */

/* EnvShiftAllKeys: adds dt to every key's time (also for 0); undoable, event 4. */
void EnvShiftAllKeys(Env *env, double dt) {
  if (!env || !isfinite(dt))
    return;
  ENVTRACE("EnvShiftAllKeys: %lx\n", ENVID(env));
  EnvShiftAllKeysRec *rec = (EnvShiftAllKeysRec *)EnvRecordAlloc(sizeof *rec);
  if (!rec)
    return;
  rec->env = env;
  rec->offset = dt;
  EnvPush(1, EnvShiftAllKeys_UndoAction, rec, EnvShiftAllKeys_UndoFree);
}

/*
** EnvRippleKeys: shifts every key lying after t by dt (whole frames), the
** keys keeping their order: a negative shift stops one frame after the key
** before them.  Nothing when dt is under half a frame or no key lies after
** t.  Undoable, event 6.
*/
void EnvRippleKeys(Env *env, double t, double dt) {
  if (!env || !isfinite(dt))
    return;
  ENVTRACE("EnvRippleKeys: %lx\n", ENVID(env));
  if (dt == 0.0 || TimeToFrame(dt, NULL) == 0)
    return;
  EnvKey *next = EnvNextKey(env, t);
  if (!next)
    return;
  EnvKey *start;
  if (dt > 0.0) {
    start = EnvTail(env);
  } else {
    start = next;
    EnvKey *before = EnvPrevKey(env, next->time);
    if (before) {
      int32_t fp = TimeToFrame(before->time, NULL), fn = TimeToFrame(next->time, NULL);
      if ((int64_t)fn + TimeToFrame(dt, NULL) <= fp) {
        int32_t frames = fp - fn + 1;
        if (frames == 0)
          return;
        dt = FrameToTime((double)frames);
      }
    }
  }
  EnvRippleKeysRec *rec = (EnvRippleKeysRec *)EnvRecordAlloc(sizeof *rec);
  if (!rec)
    return;
  rec->env = env;
  rec->start = start;
  rec->offset = dt;
  rec->limit = t;
  EnvPush(1, EnvRippleKeys_UndoAction, rec, EnvRippleKeys_UndoFree);
}

/* EnvMoveKeyArray: moves every selected key by dt (one undoable step; a key
** moved onto an unselected one removes it); nothing for dt = 0. */
void EnvMoveKeyArray(const Ord *pairs, double dt) {
  ENVTRACE("EnvMoveKeyArray\n");
  if (dt == 0.0 || !isfinite(dt))
    return;
  EnvEditKeyArray settings;
  memset(&settings, 0, sizeof settings);
  settings.amount = dt;
  settings.move = 1;
  PushKeyArrayEdit(pairs, &settings);
}

/* EnvScaleKeyArray: scales the selected keys' times about pivot, snapped to
** whole frames (a negative scale mirrors them and swaps their sides); one
** undoable step; nothing for scale 1. */
void EnvScaleKeyArray(const Ord *pairs, double scale, double pivot) {
  ENVTRACE("EnvScaleKeyArray\n");
  if (scale == 1.0 || !isfinite(scale) || !isfinite(pivot))
    return;
  EnvEditKeyArray settings;
  memset(&settings, 0, sizeof settings);
  settings.amount = scale;
  settings.pivot = pivot;
  settings.snap = 1;
  PushKeyArrayEdit(pairs, &settings);
}

/*
** EnvBoxScaleKeyArray: maps each selected key's time and value from the
** box (x: time, y: value) onto the quadrilateral c0 (min time, max value),
** c1 (min, min), c2 (max, max), c3 (max, min); snapped to frames with snap.
** A key whose mapping is not defined (parallel edges, a flat box) stays
** where it is.  One undoable step.
*/
void EnvBoxScaleKeyArray(const Ord *pairs, const BBox *box, const double c0[3],
                         const double c1[3], const double c2[3], const double c3[3],
                         int32_t snap) {
  if (!box || !c0 || !c1 || !c2 || !c3)
    return;
  EnvEditKeyArray settings;
  memset(&settings, 0, sizeof settings);
  settings.transform = 1;
  settings.snap = snap;
  settings.x0 = box->minimum[0];
  settings.y0 = box->minimum[1];
  settings.x1 = box->maximum[0];
  settings.y1 = box->maximum[1];
  const double *c[4] = {c0, c1, c2, c3};
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 3; j++)
      settings.corner[i][j] = c[i][j];
  PushKeyArrayEdit(pairs, &settings);
}

/*
** EnvDelKeyRange: removes the keys from t0 to t1 (each end within the
** tolerance) as one undoable step, event 6; nothing when none lies there.
*/
void EnvDelKeyRange(Env *env, double t0, double t1) {
  if (!env || !EnvHead(env))
    return;
  ENVTRACE("EnvDelKeyRange: %lx\n", ENVID(env));
  EnvKey *p, *n, *from = NULL;
  EnvSpan(env, t0, &p, &n);
  if (p && fabs(t0 - p->time) < ENV_TOL)
    from = p;
  else if (n && t1 - n->time > -ENV_TOL)
    from = n;
  int32_t count = 0;
  for (EnvKey *k = from; k && k->time - t1 < ENV_TOL; k = EnvKeyNext(k))
    count++;
  if (count == 0)
    return;
  DelRange *rec = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  rec = (DelRange *)EnvRecordAlloc(sizeof *rec);
  CkptArm1(0, DelRangeArm, rec);
  rec->env = env;
  rec->count = count;
  rec->keys = (EnvKey **)StdAlloc((size_t)count * sizeof(EnvKey *));
  int32_t i = 0;
  for (EnvKey *k = from; i < count; k = EnvKeyNext(k))
    rec->keys[i++] = k;
  CkptEnd();
  EnvPush(1, EnvDelKeyRange_UndoAction, rec, EnvDelKeyRange_UndoFree);
}

/*
** EnvScaleAllKeys: with values 0, every key time becomes (time - pivot) *
** scale + pivot, snapped to whole frames (keys landing on each other: the
** later one stays); otherwise both side values of every key are scaled
** about pivot (integers truncated).  A negative scale negates the slopes
** (and mirrors the sides of re-timed keys).  One undoable step, event 6;
** nothing for scale 0.
*/
void EnvScaleAllKeys(Env *env, double pivot, double scale, int32_t values) {
  if (!env || scale == 0.0 || !isfinite(scale) || !isfinite(pivot))
    return;
  int32_t count = EnvKeyCount(env);
  ScaleAll *rec = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  rec = (ScaleAll *)EnvRecordAlloc(sizeof *rec);
  CkptArm1(0, ScaleAllArm, rec);
  rec->env = env;
  rec->count = count;
  rec->pivot = pivot;
  rec->scale = scale;
  rec->snap = 1;
  rec->values = values;
  rec->type = env->type;
  if (count > 0) {
    rec->keys = (EnvKey **)StdAlloc((size_t)count * sizeof(EnvKey *));
    rec->copies = (EnvKey *)StdAlloc((size_t)count * sizeof(EnvKey));
    rec->dropped = (EnvKey **)StdAlloc((size_t)count * sizeof(EnvKey *));
  }
  int32_t i = 0;
  for (EnvKey *k = EnvHead(env); k && i < count; k = EnvKeyNext(k), i++) {
    rec->keys[i] = k;
    rec->copies[i] = *k;
  }
  CkptEnd();
  EnvPush(1, EnvScaleAllKeys_UndoAction, rec, EnvScaleAllKeys_UndoFree);
}

/*
** EnvScaleValues: scales every key's active value about pivot with
** EnvKeySetValue, all in one undo block (aborted when a step fails, the
** failure passed on).
*/
void EnvScaleValues(Env *env, double pivot, double scale) {
  if (!env)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  UndoBlock_Begin(UNDO_BLOCK_COMPLETE, NULL, NULL);
  CkptArm1I(0, UndoBlockAbort, 1);
  for (EnvKey *k = EnvHead(env); k; k = EnvKeyNext(k)) {
    double v = EnvValueAsDouble(env, &k->side[EnvActiveSide(k)].value);
    EnvKeySetValue(env, k, pivot + (v - pivot) * scale);
  }
  CkptEnd();
  UndoBlock_End();
}

/* EnvKeySetValue: sets the active value of the key in force of a
** floating-point envelope (undoable, event 3) when it differs by the
** tolerance or more. */
void EnvKeySetValue(Env *env, EnvKey *key, double value) {
  if (!env || !key || env->type != ENV_TYPE_FLOAT)
    return;
  key = (EnvKey *)EnvCycleKey(env, key);
  int side = EnvActiveSide(key);
  if (fabs(key->side[side].value.f - value) < ENV_TOL)
    return;
  ENVTRACE("EnvKeySetValue: %lx\n", ENVID(key));
  EnvPushKeyValue(env, key, side, value);
}

/*
** EnvKeyPasteCopy: inserts a copy of key at t (undoable, event 2), after
** deleting the key that lay at t (undoable); the copy is made first, so a
** key may be pasted onto its own time.  The new key, or null when a
** failure is passed on.
*/
EnvKey *EnvKeyPasteCopy(Env *env, const EnvKey *key, double t) {
  if (!env || !key || !isfinite(t))
    return NULL;
  ENVTRACE("EnvKeyPaste: %lx\n", ENVID(key));
  KeyAddRem *rec = NULL;
  EnvKey *copy = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  EnvReserveOrRaise(env, EnvKeyCount(env) + 1);
  rec = (KeyAddRem *)EnvRecordAlloc(sizeof *rec);
  CkptArm2PS(0, StdFreeArm, rec, sizeof *rec);
  copy = EnvKeyCopy(key);
  CkptArm1(0, KeyFreeArm, copy);
  copy->time = t;
  EnvKey *other = EnvGetKey(env, t);
  if (other)
    EnvDelKey(env, other);
  CkptEnd();
  rec->env = env;
  rec->key = copy;
  EnvPushAddKey(rec);
  return copy;
}

void EnvShiftKeys(Env *, double) {}
void EnvShiftValues(Env *, double) {}
void EnvShiftValuesInt(Env *, int32_t) {}
void EnvScaleKeys(Env *, double, double) {}
