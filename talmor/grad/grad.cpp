/*
** Gradients: time keys, each holding a curve envelope that maps an input
** value to an output value, kept structurally parallel; the curve for time
** 0 interpolated between the time keys around it; the undoable time-key
** edits; storage.
**
** The curve for time 0 (the built curve) is kept current: every change of
** the gradient on the main thread (time keys added, removed or re-timed,
** a curve edited, the behaviours set) rebuilds it before the change is
** announced, and the curve it replaces is freed then, since no evaluation
** runs while the gradient changes.  GradGetEnvelope only reads; a curve
** missing when an evaluating thread asks for it (nothing has changed since
** the gradient was made) is built once under a lock.  The built curve stays
** valid until the gradient next changes.
*/
#include <float.h>
#include <math.h>
#include <string.h>

#include <mutex>

#include <brevik/heap.h>
#include <brevik/umath.h>
#include <brevik/units.h>

#include "grad/gradint.h"

namespace {

std::mutex gBuildLock;

const BlkDef kGradBlocks[] = {{1, "gkey"}, {2, "time"}, {0, NULL}};
const BlkDef kKeyBlockOnly[] = {{1, "gkey"}, {0, NULL}};
const BlkDef kTimeBlockOnly[] = {{2, "time"}, {0, NULL}};

GradKey *GHead(const Grad *g) {
  GradKey *k = (GradKey *)g->keys.head;
  return k->node.succ ? k : NULL;
}
GradKey *GTail(const Grad *g) {
  GradKey *k = (GradKey *)g->keys.tailPred;
  return k->node.pred ? k : NULL;
}
GradKey *GNext(const GradKey *k) {
  GradKey *n = (GradKey *)k->node.succ;
  return n && n->node.succ ? n : NULL;
}
GradKey *GPrev(const GradKey *k) {
  GradKey *p = (GradKey *)k->node.pred;
  return p && p->node.pred ? p : NULL;
}
int32_t GCount(const Grad *g) { return EListCount(&g->keys); }

GradKey *KeyOfEnv(const Grad *g, const Env *env) {
  for (GradKey *k = GHead(g); k; k = GNext(k))
    if (k->env == env)
      return k;
  return NULL;
}

Env *LoadBuilt(const Grad *g) { return __atomic_load_n(&g->built, __ATOMIC_ACQUIRE); }
void StoreBuilt(Grad *g, Env *env) { __atomic_store_n(&g->built, env, __ATOMIC_RELEASE); }

void FailedCheck(int line, const char *what) {
  DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "grad", line, what, "");
}

void Announce(Grad *g, uint32_t code, GradKey *key) {
  if (!g->clientPort || g->changing)
    return;
  GradEvent ev = {g, key, -ENV_TIME_ALL, ENV_TIME_ALL};
  PortNotify(g->clientPort, NULL, code, (uint64_t)(uintptr_t)&ev);
}

/* ---- The built curve ----------------------------------------------------------------- */

/* The time key whose curve answers for time 0 without interpolating, or
** null with the two time keys around 0 (either may be null). */
Env *OwnCurve(const Grad *g, GradKey **k1, GradKey **k2) {
  *k1 = *k2 = NULL;
  GradKey *k = GHead(g);
  if (k && !GNext(k))
    return k->env;
  while (k) {
    if (fabs(k->time) <= 0.01)
      return k->env;
    GradKey *n = GNext(k);
    if (n && DCompare(n->time, 0.0) != 1) {
      k = n;
      continue;
    }
    *k1 = k;
    *k2 = n;
    break;
  }
  return NULL;
}

}  // namespace

/* CopyKeysDirect: dst (a curve no one else holds yet, between EnvBulkBegin
** and EnvBulkEnd) gets copies of src's keys and its settings, with no undo
** step and no event.  Raises 0x80000002 (the keys copied so far are dst's). */
void CopyKeysDirect(Env *dst, const Env *src) {
  dst->pre = src->pre;
  dst->post = src->post;
  dst->interp = src->interp;
  dst->cycle = src->cycle;
  for (const EnvKey *k = EnvHead(src); k; k = EnvKeyNext(k))
    EnvLinkAfter(dst, EnvKeyCopy(k), EnvTail(dst));
}

namespace {

/* A key of the curve being built at t: the one already there (its active
** value set) or a new one with the default slope type. */
EnvKey *AddKeyDirect(Env *env, double t, double value) {
  EnvKey *p = NULL, *n = NULL;
  EnvSpanRead(env, t, &p, &n);
  if (p && fabs(p->time - t) < ENV_TOL) {
    EnvValue *v = &p->side[EnvActiveSide(p)].value;
    if (fabs(v->f - value) >= ENV_TOL)
      v->f = value;
    return p;
  }
  EnvKey *key = EnvKeyNew();
  uint32_t slope = (uint32_t)EnvKeyDefaultSlopeType() & 0xFF;
  key->time = t;
  key->side[0].value.f = value;
  key->side[0].type = key->side[1].type = slope;
  EnvLinkAfter(env, key, p);
  return key;
}

double SideWeight(const Env *env, const EnvKey *k, int side) {
  if (EnvKeyGetWeightType(env, k, side) == 0)
    return EnvKeyGetSpan(env, k, side) / 3.0;
  return EnvKeyGetWeightValue(env, k, side);
}

/* The curve between two time keys at time 0, key by key. */
void Interpolate(Env *e, const GradKey *k1, const GradKey *k2) {
  double f = (0.0 - k1->time) / (k2->time - k1->time);
  const Env *ea = k1->env, *eb = k2->env;
  for (const EnvKey *a = EnvHead(ea), *b = EnvHead(eb); a && b; a = EnvKeyNext(a), b = EnvKeyNext(b)) {
    double va = EnvKeyValue(ea, a), vb = EnvKeyValue(eb, b);
    EnvKey *key = AddKeyDirect(e, a->time + (b->time - a->time) * f, va + (vb - va) * f);
    if (EnvKeyIsBroken(ea, a, ENVKEY_BREAK_SLOPE) || EnvKeyIsBroken(eb, b, ENVKEY_BREAK_SLOPE) ||
        EnvKeyGetSlopeType(ea, a, 0) != EnvKeyGetSlopeType(eb, b, 0) ||
        EnvKeyGetSlopeType(ea, a, 1) != EnvKeyGetSlopeType(eb, b, 1)) {
      if (!(key->flags & ENVKEY_BREAK_SLOPE)) {
        key->side[1].type = (key->side[1].type & ~0xFFu) | (key->side[0].type & 0xFF);
        key->side[1].slope = key->side[0].slope;
        key->flags |= ENVKEY_BREAK_SLOPE;
      }
      for (int s = 0; s < 2; s++) {
        double sa = EnvKeyGetSlopeValue(ea, a, s), sb = EnvKeyGetSlopeValue(eb, b, s);
        key->side[s].type &= ~0xFFu;
        key->side[s].slope = sa + (sb - sa) * f;
      }
    }
    if (!(key->flags & ENVKEY_BREAK_WEIGHT)) {
      key->side[1].type = (key->side[1].type & ~(uint32_t)ENV_WEIGHT_MANUAL) |
                          (key->side[0].type & ENV_WEIGHT_MANUAL);
      key->flags |= ENVKEY_BREAK_WEIGHT;
    }
    for (int s = 0; s < 2; s++) {
      double wa = SideWeight(ea, a, s), wb = SideWeight(eb, b, s);
      key->side[s].type |= ENV_WEIGHT_MANUAL;
      key->side[s].weight = wa + (wb - wa) * f;
    }
  }
}

void DestroyArm(void *env) { EnvDestroyNoUndo((Env *)env); }

/* Builds the curve for time 0 (or null when a time key's own curve answers
** for it); raises 0x80000002 (nothing kept). */
Env *BuildCurve(Grad *g) {
  GradKey *k1, *k2;
  if (OwnCurve(g, &k1, &k2))
    return NULL;
  Env *volatile e = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  e = EnvCreate(g);
  CkptArm1(0, DestroyArm, e);
  e->pre = g->pre;
  e->post = g->post;
  e->interp = ENV_INTERP_CURVE;
  EnvBulkBegin(e);
  GradKey *first = GHead(g), *last = GTail(g);
  if (first && DCompare(0.0, first->time) == -1)
    CopyKeysDirect(e, first->env);
  else if (last && DCompare(0.0, last->time) == 1)
    CopyKeysDirect(e, last->env);
  else if (k1 && k2)
    Interpolate(e, k1, k2);
  EnvBulkEnd(e);
  e->data = g;
  e->port = g->ownPort;
  CkptEnd();
  return e;
}

/* Drops the built curve; freed unless it has become a time key's curve. */
void DropBuilt(Grad *g) {
  Env *b = LoadBuilt(g);
  StoreBuilt(g, NULL);
  g->builtTime = GRAD_TIME_NONE;
  if (!b || KeyOfEnv(g, b))
    return;
  b->port = NULL;
  EnvDestroyNoUndo(b);
}

/* Brings the built curve up to date (main thread); a failure to build it
** leaves none, to be built when asked for. */
void Rebuild(Grad *g) {
  if (g->changing)
    return;
  DropBuilt(g);
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    FailedCheck(__LINE__, "cannot build the curve for time 0");
    return;
  }
  Env *e = BuildCurve(g);
  CkptEnd();
  if (e) {
    g->builtTime = 0.0;
    StoreBuilt(g, e);
  }
}

/* A change of the gradient: the curve follows, then the event goes out. */
void Changed(Grad *g, uint32_t code, GradKey *key) {
  Rebuild(g);
  Announce(g, code, key);
}

/* ---- Time keys -------------------------------------------------------------------------- */

void InsertTimeKey(Grad *g, GradKey *key) {
  double t = key->time;
  GradKey *first = GHead(g), *last = GTail(g);
  if (!first || DCompare(t, first->time) == -1) {
    AddHead(&g->keys, &key->node);
  } else if (DCompare(t, last->time) == 1) {
    AddTail(&g->keys, &key->node);
  } else {
    GradKey *after = NULL, *fallback = first;
    for (GradKey *k = first; k; k = GNext(k)) {
      GradKey *n = GNext(k);
      if (DCompare(k->time, t) == -1 && n && DCompare(n->time, t) == 1) {
        after = k;
        break;
      }
      if (DCompare(k->time, t) <= 0)
        fallback = k;
    }
    Insert(&g->keys, &key->node, &(after ? after : fallback)->node);
  }
  g->hintStart = g->hintEnd = NULL;
  if (LoadBuilt(g) == key->env) {
    StoreBuilt(g, NULL);
    g->builtTime = GRAD_TIME_NONE;
  }
  Changed(g, GRAD_EV_KEYADDED, key);
}

void RemoveTimeKey(Grad *g, GradKey *key) {
  Announce(g, GRAD_EV_KEYREMOVE, key);
  Remove(&key->node);
  g->hintStart = g->hintEnd = NULL;
  Rebuild(g);
}

void FreeTimeKey(GradKey *key) {
  EnvDestroyNoUndo(key->env);
  FreeHeap(key, sizeof *key);
}

struct TimeKeyRec {
  Grad *grad;
  GradKey *key;
};

/* Adding: code 1 inserts, code 0 removes. */
void RunCreate(TimeKeyRec *rec, int32_t code) {
  if (code)
    InsertTimeKey(rec->grad, rec->key);
  else
    RemoveTimeKey(rec->grad, rec->key);
}
void GradCreateKey_UndoAction(void *data, int32_t code, void *) {
  RunCreate((TimeKeyRec *)data, code);
  UndoNewCode(code ? 0 : 1);
}
void GradCreateKey_UndoFree(void *data, int32_t code) {
  TimeKeyRec *rec = (TimeKeyRec *)data;
  if (code == 1)
    FreeTimeKey(rec->key);
  EnvRecordFree(rec, sizeof *rec);
}

/* Deleting: code 1 removes, code 0 inserts again. */
void RunDelete(TimeKeyRec *rec, int32_t code) {
  if (code)
    RemoveTimeKey(rec->grad, rec->key);
  else
    InsertTimeKey(rec->grad, rec->key);
}
void GradDeleteKey_UndoAction(void *data, int32_t code, void *) {
  RunDelete((TimeKeyRec *)data, code);
  UndoNewCode(code ? 0 : 1);
}
void GradDeleteKey_UndoFree(void *data, int32_t code) {
  TimeKeyRec *rec = (TimeKeyRec *)data;
  if (code == 0)
    FreeTimeKey(rec->key);
  EnvRecordFree(rec, sizeof *rec);
}

/*
** Hands an applied record to the undo service with the code of its next
** run when undo records, else releases it at once, warning (unless undo is
** suspended or the edit is one step of a larger one) that it cannot be
** undone.
*/
void Hand(int32_t code, UndoApplyFunc action, void *rec, UndoFreeFunc release,
          const char *name, bool quiet) {
  if (EnvRecording()) {
    EnvHandOver(code, action, rec, release, 1);
    return;
  }
  release(rec, code);
  if (!quiet && !(UndoSysState() & UNDO_STATE_SUSPENDED))
    DBprintf("Gradient Warning: %s() called outside Undo Block\n", name);
}

GradKey *CreateKey(Grad *g, Env *curve, double t, bool quiet) {
  for (GradKey *k = GHead(g); k; k = GNext(k))
    if (DCompare(k->time, t) == 0)
      return k;
  TimeKeyRec *rec = NULL;
  GradKey *key = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  rec = (TimeKeyRec *)StdAlloc(sizeof *rec);
  CkptArm2PS(0, StdFreeArm, rec, sizeof *rec);
  key = (GradKey *)StdAlloc(sizeof *key);
  CkptEnd();
  key->time = t;
  key->env = curve;
  curve->port = g->ownPort;
  curve->data = g;
  rec->grad = g;
  rec->key = key;
  RunCreate(rec, 1);
  Hand(0, GradCreateKey_UndoAction, rec, GradCreateKey_UndoFree, "GradCreateKey", quiet);
  return key;
}

void DeleteKey(Grad *g, GradKey *key, bool quiet) {
  TimeKeyRec *rec = (TimeKeyRec *)StdAlloc(sizeof *rec);
  if (!rec)
    return;
  rec->grad = g;
  rec->key = key;
  RunDelete(rec, 1);
  Hand(0, GradDeleteKey_UndoAction, rec, GradDeleteKey_UndoFree, "GradDeleteKey", quiet);
}

struct RetimeRec {
  Grad *grad;
  GradKey *key;
  double time;
};

void RunRetime(RetimeRec *rec) {
  GradKey *key = rec->key;
  double old = key->time, t = rec->time, frame = 1.0 / TimeGlobalFPS();
  if (old <= t) {
    GradKey *n = GNext(key);
    key->time = n && n->time <= t ? n->time - frame : t;
  } else {
    GradKey *p = GPrev(key);
    key->time = p && t <= p->time ? p->time + frame : t;
  }
  rec->time = old;
  Changed(rec->grad, GRAD_EV_RETIMED, key);
}
void GradKeySetTime_UndoAction(void *data, int32_t, void *) { RunRetime((RetimeRec *)data); }
void GradKeySetTime_UndoFree(void *data, int32_t) { EnvRecordFree(data, sizeof(RetimeRec)); }

struct AllKeysRec {
  Grad *grad;
  double pivot;
  double amount;
  int32_t scale;
};

void RunAllKeys(AllKeysRec *rec, int32_t code) {
  Grad *g = rec->grad;
  for (GradKey *k = GHead(g); k; k = GNext(k)) {
    if (!rec->scale)
      k->time += code ? rec->amount : -rec->amount;
    else if (code)
      k->time = rec->pivot + (k->time - rec->pivot) * rec->amount;
    else
      k->time = (k->time - rec->pivot) * (1.0 / rec->amount) + rec->pivot;
  }
  Changed(g, GRAD_EV_RETIMED, GHead(g));
}
void GradAllKeys_UndoAction(void *data, int32_t code, void *) {
  RunAllKeys((AllKeysRec *)data, code);
  UndoNewCode(code ? 0 : 1);
}
void GradAllKeys_UndoFree(void *data, int32_t) { EnvRecordFree(data, sizeof(AllKeysRec)); }

/* ---- The listener on the own port -------------------------------------------------------- */

EnvKey *KeyAt(const Env *env, int32_t i) {
  if (i < 0)
    return NULL;
  if (env->indexOK && !env->bulk)
    return i < env->count ? env->index[i] : NULL;
  return (EnvKey *)EListByIndex(&env->keys, i);
}

/* Adds to e the key matching one added at position i, at the running time
** t moved between e's keys i - 1 and i when it does not lie between them
** (0.01 beyond an end key, else half way); the key follows e's own curve. */
void MatchKey(Env *e, int32_t i, double *t) {
  EnvKey *p = KeyAt(e, i - 1), *q = i == 0 ? EnvHead(e) : (p ? EnvKeyNext(p) : NULL);
  bool afterP = !p || DCompare(*t, p->time) == 1;
  bool beforeQ = !q || DCompare(*t, q->time) == -1;
  if (!afterP || !beforeQ) {
    if (p && q)
      *t = (p->time + q->time) / 2.0;
    else if (p)
      *t = p->time + 0.01;
    else if (q)
      *t = q->time - 0.01;
  }
  EnvAddKey(e, *t, EnvEvaluate(e, *t));
}

void EnableArm(void *g) { PortEnable(((Grad *)g)->ownPort, g); }

/* Keeps the other curves parallel to one that gained or lost the key at
** position i (time t); raises what the key edits raise. */
void KeepParallel(Grad *g, const Env *source, int32_t i, double t, bool added) {
  PortDisable(g->ownPort, g);
  CkptArm1(1, EnableArm, g);
  for (GradKey *k = GHead(g); k; k = GNext(k)) {
    if (k->env == source)
      continue;
    if (added) {
      MatchKey(k->env, i, &t);
    } else {
      EnvKey *victim = KeyAt(k->env, i);
      if (victim)
        EnvDelKey(k->env, victim);
    }
  }
}

void CurveEvent(Grad *g, uint32_t event, const EnvEvent *ev) {
  Env *env = ev->env;
  if (env == LoadBuilt(g)) {
    if (event == ENV_EV_CHANGED) {
      g->pre = env->pre;
      g->post = env->post;
      return;
    }
    if (event != ENV_EV_KEYADDED || EnvKeyPosition(env, ev->key) < 0)
      return;
    /* A key added to the built curve makes it a time key of its own. */
    int32_t i = EnvKeyPosition(env, ev->key);
    double t = ev->key->time;
    StoreBuilt(g, NULL);
    g->builtTime = GRAD_TIME_NONE;
    CkptArm2PI(1, CkptAssignInt, &g->changing, g->changing);
    g->changing++;
    GradKey *own = CreateKey(g, env, 0.0, false);
    if (own && own->env == env && GCount(g) > 1)
      KeepParallel(g, env, i, t, true);
    g->changing--;
    Changed(g, GRAD_EV_KEYADDED, own);
    return;
  }
  GradKey *tk = KeyOfEnv(g, env);
  if (!tk)
    return;
  switch (event) {
  case ENV_EV_CHANGED:
    g->pre = env->pre;
    g->post = env->post;
    Changed(g, GRAD_EV_CHANGED, NULL);
    break;
  case ENV_EV_KEYCHANGED:
  case ENV_EV_RETIMED:
    Changed(g, GRAD_EV_CURVE, tk);
    break;
  case ENV_EV_KEYREMOVE:
    if (EnvRecording()) {
      int32_t i = EnvKeyPosition(env, ev->key);
      if (i >= 0)
        KeepParallel(g, env, i, 0.0, false);
    }
    Changed(g, GRAD_EV_CURVE, tk);
    break;
  case ENV_EV_KEYADDED:
    if (EnvRecording() && GCount(g) > 1) {
      int32_t i = EnvKeyPosition(env, ev->key);
      if (i >= 0)
        KeepParallel(g, env, i, ev->key->time, true);
    }
    Changed(g, GRAD_EV_CURVE, tk);
    break;
  default:
    break;
  }
}

}  // namespace

/* The listener of a gradient's own port: its curves' events.  Failures of
** the edits it makes are reported, not passed through the envelope edit
** that announced the event. */
void GradCurveEvent(void *key, void *clientData, uint32_t event, uint64_t data) {
  (void)clientData;
  Grad *g = (Grad *)key;
  const EnvEvent *ev = (const EnvEvent *)(uintptr_t)data;
  if (!g || !ev)
    return;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    FailedCheck(__LINE__, "curve event not followed");
    return;
  }
  CurveEvent(g, event, ev);
  CkptEnd();
}

/* ---- Creation and destruction -------------------------------------------------------- */

namespace {
void FreeGradArm(void *g) {
  Grad *grad = (Grad *)g;
  if (grad->ownPort)
    PortDestroy(grad->ownPort);
  FreeHeap(grad, sizeof *grad);
}
}  // namespace

/*
** GradCreate: a gradient with the client data, no time keys, the default
** behaviours and its own port (which its curves report to).  Null when a
** failure was caught (what was made is freed).
*/
Grad *GradCreate(void *data) {
  Grad *volatile g = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  g = (Grad *)StdAlloc(sizeof(Grad));
  CkptArm1(0, FreeGradArm, g);
  g->data = data;
  g->pre = g->post = EnvGetDefaultBehavior();
  g->builtTime = GRAD_TIME_NONE;
  NewList(&g->keys);
  g->ownPort = PortCreateNamed(g, NULL, NULL, "grad");
  PortAttach(g->ownPort, g, GradCurveEvent);
  CkptEnd();
  return g;
}

namespace {
void DestroyGrad(Grad *g, bool undoable) {
  if (undoable)
    Announce(g, GRAD_EV_DESTROYED, NULL);
  GradKey *k;
  while ((k = GHead(g)) != NULL) {
    k->env->port = NULL;
    if (undoable)
      EnvDestroy(k->env);
    else
      EnvDestroyNoUndo(k->env);
    Remove(&k->node);
    FreeHeap(k, sizeof *k);
  }
  DropBuilt(g);
  PortDestroy(g->ownPort);
  FreeHeap(g, sizeof *g);
}
}  // namespace

/* GradDestroy: announces 257, destroys every curve (undoable steps) and
** frees the gradient.  GradDestroyNoUndo: the same at once, no event. */
void GradDestroy(Grad *g) {
  if (g)
    DestroyGrad(g, true);
}
void GradDestroyNoUndo(Grad *g) {
  if (g)
    DestroyGrad(g, false);
}

/* GradClearKeys: removes every time key (undoable; the curves are freed
** when the history lets go of the removal), then 264.  Raises what the
** undo service raises (the keys removed so far stay removed). */
void GradClearKeys(Grad *g) {
  if (!g)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm2PI(1, CkptAssignInt, &g->changing, g->changing);
  g->changing++;
  GradKey *k;
  while ((k = GHead(g)) != NULL)
    DeleteKey(g, k, true);
  CkptEnd();
  Changed(g, GRAD_EV_CHANGED, NULL);
}

namespace {
void ClearArm(void *g) { GradClearKeys((Grad *)g); }
}  // namespace

/*
** GradCopy: dst takes src's client data, types and time keys, each with a
** new curve copied from src's (keeping that curve's own settings); dst's
** own time keys go first.  Undoable; 264.  1, or 0 when a failure is passed
** on (dst then holds no time keys).  Copying a gradient onto itself changes
** nothing.
*/
int32_t GradCopy(Grad *dst, const Grad *src) {
  if (!dst || !src)
    return 0;
  if (dst == src)
    return 1;
  Env *volatile curve = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm2PI(1, CkptAssignInt, &dst->changing, dst->changing);
  dst->data = src->data;
  DropBuilt(dst);
  GradClearKeys(dst);
  CkptArm1(0, ClearArm, dst);
  dst->changing++;
  CkptArm2(0, CkptFreeAndClearPtr, (void *)&curve, (void *)DestroyArm);
  for (GradKey *k = GHead(src); k; k = GNext(k)) {
    curve = EnvCreate(dst);
    curve->port = dst->ownPort;
    curve->pre = src->pre;
    curve->post = src->post;
    curve->interp = ENV_INTERP_CURVE;
    EnvCopy(curve, k->env);
    CreateKey(dst, curve, k->time, true);
    curve = NULL;
  }
  dst->inType = src->inType;
  dst->outType = src->outType;
  CkptEnd();
  Changed(dst, GRAD_EV_CHANGED, NULL);
  return 1;
}

void *GradGetData(const Grad *g) { return g ? g->data : NULL; }
void GradSetData(Grad *g, void *data) {
  if (g)
    g->data = data;
}

/* GradSetIOTypes: stores the input and output value types; 263. */
void GradSetIOTypes(Grad *g, ExoType *input, ExoType *output) {
  if (!g)
    return;
  g->inType = input;
  g->outType = output;
  Announce(g, GRAD_EV_TYPES, NULL);
}

void GradIOTypes(const Grad *g, ExoType **input, ExoType **output) {
  if (!g)
    return;
  if (input)
    *input = g->inType;
  if (output)
    *output = g->outType;
}

void GradSetPort(Grad *g, Port *port) {
  if (g)
    g->clientPort = port;
}

/* GradSetBehavior: the pre- (end 0) or post-behaviour of the built curve;
** no event. */
void GradSetBehavior(Grad *g, int32_t end, int32_t behavior) {
  if (!g)
    return;
  if (end == 0)
    g->pre = behavior;
  else
    g->post = behavior;
  Rebuild(g);
}

int32_t GradBehavior(const Grad *g, int32_t end) {
  return g ? (end == 0 ? g->pre : g->post) : 0;
}

int32_t GradIsAnimated(const Grad *g) { return g && GHead(g) && GNext(GHead(g)) ? 1 : 0; }
GradKey *GradFirstKey(const Grad *g) { return g ? GHead(g) : NULL; }
GradKey *GradLastKey(const Grad *g) { return g ? GTail(g) : NULL; }
double GradKeyTime(const GradKey *key) { return key ? key->time : 0.0; }

namespace {
/* The span of t over the time keys (DCompare), updating the hints. */
void GradSpan(Grad *g, double t, GradKey **start, GradKey **end) {
  *start = *end = NULL;
  GradKey *k = GHead(g);
  if (!k)
    return;
  if (DCompare(t, k->time) == -1) {
    *end = k;
  } else {
    GradKey *h = g->hintStart;
    if (h && h->node.succ && DCompare(h->time, t) <= 0)
      k = h;
    for (GradKey *n = GNext(k); n && DCompare(n->time, t) <= 0; n = GNext(n))
      k = n;
    *start = k;
    *end = GNext(k);
  }
  g->hintStart = *start;
  g->hintEnd = *end;
}
}  // namespace

/* GradGetKey: the time key at t (DCompare), or null. */
GradKey *GradGetKey(Grad *g, double t) {
  if (!g)
    return NULL;
  GradKey *p, *n;
  GradSpan(g, t, &p, &n);
  return p && DCompare(p->time, t) == 0 ? p : NULL;
}

/* GradNextKey: the first time key after t, or null. */
GradKey *GradNextKey(Grad *g, double t) {
  if (!g)
    return NULL;
  GradKey *p, *n;
  GradSpan(g, t, &p, &n);
  return n;
}

/* GradPrevKey: the last time key before t, or null. */
GradKey *GradPrevKey(Grad *g, double t) {
  if (!g)
    return NULL;
  GradKey *p, *n;
  GradSpan(g, t, &p, &n);
  if (!p)
    return NULL;
  return DCompare(p->time, t) == 0 ? GPrev(p) : p;
}

/*
** GradCreateKey: a time key at t holding the curve (which gets the own port
** and the gradient as client data), or the time key already at t (the
** curve then untouched).  Undoable when undo records; otherwise made at
** once with a warning.  Raises 0x80000002 (null when no frame takes it).
*/
GradKey *GradCreateKey(Grad *g, Env *curve, double t) {
  if (!g || !curve || !isfinite(t))
    return NULL;
  return CreateKey(g, curve, t, false);
}

/* GradDeleteKey: removes the time key (undoable as GradCreateKey); its
** curve is freed when the removal can no longer be undone. */
void GradDeleteKey(Grad *g, GradKey *key) {
  if (g && key)
    DeleteKey(g, key, false);
}

/* GradKeySetTime: re-times a time key, stopping one frame short of its
** neighbours so the order never changes; undoable as GradCreateKey. */
void GradKeySetTime(Grad *g, GradKey *key, double t) {
  if (!g || !key || key->time == t || !isfinite(t))
    return;
  RetimeRec *rec = (RetimeRec *)StdAlloc(sizeof *rec);
  if (!rec)
    return;
  rec->grad = g;
  rec->key = key;
  rec->time = t;
  RunRetime(rec);
  Hand(1, GradKeySetTime_UndoAction, rec, GradKeySetTime_UndoFree, "GradKeySetTime", false);
}

/*
** GradKeyQuantise: moves a time key to its whole frame (fractions above
** one half round up): deleted when another time key already lies there,
** else re-timed with GradKeySetTime.  Nothing for a frame before the
** first time key.
*/
void GradKeyQuantise(Grad *g, GradKey *key) {
  if (!g || !key || !GHead(g))
    return;
  double fps = TimeGlobalFPS(), whole = 0.0;
  double f = modf(key->time * fps, &whole);
  double t = (whole + (f > 0.5 ? 1.0 : 0.0)) / fps;
  if (DCompare(t, GHead(g)->time) == -1)
    return;
  for (GradKey *k = GHead(g); k; k = GNext(k))
    if (k != key && DCompare(k->time, t) == 0) {
      GradDeleteKey(g, key);
      return;
    }
  GradKeySetTime(g, key, t);
}

/* GradShiftAllKeys: adds offset to every time key's time; undoable, 262. */
void GradShiftAllKeys(Grad *g, double offset) {
  if (!g || !isfinite(offset))
    return;
  AllKeysRec *rec = (AllKeysRec *)StdAlloc(sizeof *rec);
  if (!rec)
    return;
  rec->grad = g;
  rec->amount = offset;
  RunAllKeys(rec, 1);
  Hand(0, GradAllKeys_UndoAction, rec, GradAllKeys_UndoFree, "GradShiftAllKeys", false);
}

/* GradScaleAllKeys: scales every time key's time about pivot; nothing for
** a factor below 0.01; undoable, 262. */
void GradScaleAllKeys(Grad *g, double pivot, double factor) {
  if (!g || !(factor >= 0.01) || !isfinite(factor) || !isfinite(pivot))
    return;
  AllKeysRec *rec = (AllKeysRec *)StdAlloc(sizeof *rec);
  if (!rec)
    return;
  rec->grad = g;
  rec->pivot = pivot;
  rec->amount = factor;
  rec->scale = 1;
  RunAllKeys(rec, 1);
  Hand(0, GradAllKeys_UndoAction, rec, GradAllKeys_UndoFree, "GradScaleAllKeys", false);
}

/*
** GradGetEnvelope: the curve for time 0 (the time argument is not read): a
** time key's own curve when it answers (one time key, or one within 0.01
** of 0), else the built curve.  Reads only, on any thread; null when the
** curve cannot be built for want of memory.
*/
Env *GradGetEnvelope(Grad *g, double t) {
  (void)t;
  if (!g)
    return NULL;
  GradKey *k1, *k2;
  Env *own = OwnCurve(g, &k1, &k2);
  if (own)
    return own;
  Env *built = LoadBuilt(g);
  if (built)
    return built;
  gBuildLock.lock();
  built = LoadBuilt(g);
  if (!built) {
    if (CKPT_BEGIN()) {
      CkptSuckCode(NULL);
    } else {
      built = BuildCurve(g);
      CkptEnd();
      if (built) {
        g->builtTime = 0.0;
        StoreBuilt(g, built);
      }
    }
  }
  gBuildLock.unlock();
  return built;
}

/*
** GradSave: one "gkey" block per time key: its time (attribute "time", a
** 32-bit float) and its curve's blocks.  1, or 0 when a failure of the
** writer is passed on.
*/
int32_t GradSave(const Grad *g, BlkWrite writer) {
  if (!g || !writer)
    return 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  for (const GradKey *k = GHead(g); k; k = GNext(k)) {
    BlkWriteBlock(writer, &kGradBlocks[0], 0);
    BlkWriteBlock(writer, &kGradBlocks[1], BLKOPEN_ATTR);
    float t = k->time > FLT_MAX ? HUGE_VALF : k->time < -FLT_MAX ? -HUGE_VALF : (float)k->time;
    BlkWriteFP(writer, &t, 1);
    KxResult rc = BlkWriteEnd(writer);
    if (rc < 0)
      CkptRecover(rc);
    EnvSave(k->env, writer);
    rc = BlkWriteEnd(writer);
    if (rc < 0)
      CkptRecover(rc);
  }
  CkptEnd();
  return 1;
}

/*
** GradLoad: replaces the time keys by those of the "gkey" blocks written by
** GradSave, each curve read with EnvLoad; of time keys at equal times the
** later one stays.  The types and behaviours are the gradient's own.  1,
** or 0 when a failure of the reader or the undo service is passed on (the
** time keys read before it stay).
*/
int32_t GradLoad(Grad *g, BlkRead reader) {
  if (!g || !reader)
    return 0;
  Env *volatile curve = NULL;
  if (CKPT_BEGIN()) {
    Changed(g, GRAD_EV_CHANGED, NULL);
    CkptPropagate();
    return 0;
  }
  GradClearKeys(g);
  CkptArm2PI(1, CkptAssignInt, &g->changing, g->changing);
  g->changing++;
  CkptArm2(0, CkptFreeAndClearPtr, (void *)&curve, (void *)DestroyArm);
  const char *type = XObjectType(reader);
  bool xml = type && strcmp(type, BLK_TYPE_READXML) == 0;
  while (BlkFindBlock(reader, kKeyBlockOnly, 0) != 0) {
    double t = 0.0;
    if (BlkFindBlock(reader, kTimeBlockOnly, xml ? BLKFIND_ATTRS : BLKFIND_NEXTONLY) ==
        kTimeBlockOnly[0].id) {
      float v = 0.0f;
      BlkReadFP(reader, &v, -1);
      t = isfinite(v) ? v : 0.0;
      BlkReadEnd(reader);
    }
    curve = EnvCreate(g);
    curve->pre = g->pre;
    curve->post = g->post;
    EnvLoad(curve, reader);
    for (GradKey *k = GHead(g); k; k = GNext(k))
      if (DCompare(k->time, t) == 0) {
        DeleteKey(g, k, true);
        break;
      }
    CreateKey(g, curve, t, true);
    curve = NULL;
    KxResult rc = BlkReadEnd(reader);
    if (rc < 0)
      CkptRecover(rc);
  }
  CkptEnd();
  Changed(g, GRAD_EV_CHANGED, NULL);
  return 1;
}
