/*
** The records of envelopes and gradients, and what the sources of the grad
** unit share.  The action store and channel evaluation hold these records
** as values and read them; nothing else defines them.
*/
#ifndef TALMOR_GRADINT_H
#define TALMOR_GRADINT_H

#include <stddef.h>
#include <stdint.h>

#include <brevik/db.h>
#include <brevik/undo.h>

#include "talmor/grad.h"

/* A side's value: a double, or (integer envelopes) a 32-bit integer in the
** low half with the high half zero. */
typedef union EnvValue {
  double f;
  int32_t i;
  uint64_t raw;
} EnvValue;

typedef struct EnvSide {
  uint32_t type;   /* low byte slope type, ENV_WEIGHT_MANUAL, user bits above */
  uint32_t unused;
  EnvValue value;
  double slope;    /* manual: the user's; otherwise computed from the keys */
  double weight;   /* 0: automatic */
} EnvSide;

struct EnvKey {
  ENode node;      /* next, previous */
  double time;
  uint32_t flags;  /* ENVKEY_* and user flags */
  uint32_t mark;   /* scratch mark of the edits of many keys, 0 between them */
  EnvSide side[2]; /* in, out */
  Env *owner;      /* the envelope that lists the key; null while unlisted */
};

typedef struct EnvWatch EnvWatch;

struct Env {
  void *data;
  Port *port;
  int32_t type;
  int32_t interp;
  int32_t cycle;
  int32_t pre;
  int32_t post;
  int32_t unused;
  EList keys;
  EnvKey *hintStart;   /* the span the last main-thread search found */
  EnvKey *hintEnd;
  /* Derived from the keys, brought up to date by every change: the keys in
  ** list order (when index is set and indexOK), and a stamp that changes
  ** whenever keys are inserted, removed or reordered (unique in the
  ** process, so that per-thread search hints never match another
  ** envelope). */
  EnvKey **index;
  double *times;       /* the index's key times, for the bisection */
  int32_t count;
  int32_t capacity;
  int32_t indexOK;
  int32_t bulk;        /* inside a change of many keys: index rebuilt at its end */
  uint64_t stamp;
  EnvWatch *watchers;  /* access objects over this envelope */
};

/* The data of every envelope event. */
typedef struct EnvEvent {
  Env *env;
  EnvKey *key;
  double start;
  double end;
} EnvEvent;

/* An access object's hold on its envelope: dropped when the envelope is
** destroyed, and its current key dropped when that key leaves. */
struct EnvWatch {
  EnvWatch *next;
  EnvWatch *prev;
  Env *env;          /* null once the envelope is gone */
  EnvKey *current;   /* key access objects: the current key, or null */
  int32_t editable;
  int32_t integer;
};

/* ---- Gradients ------------------------------------------------------------ */

struct GradKey {
  ENode node;
  Env *env;       /* the curve, owned; client data the gradient, port the own port */
  double time;
};

struct Grad {
  void *data;
  ExoType *inType;
  ExoType *outType;
  Port *clientPort;
  Port *ownPort;
  Env *built;           /* the curve for time 0, owned; null when none is current */
  int32_t pre;
  int32_t post;
  double builtTime;     /* GRAD_TIME_NONE when built is not current */
  EList keys;
  GradKey *hintStart;
  GradKey *hintEnd;
  int32_t changing;     /* inside a change of many keys: rebuilt and announced at its end */
  int32_t unused;
};

/* The data of every gradient event. */
typedef struct GradEvent {
  Grad *grad;
  GradKey *key;
  double start;
  double end;
} GradEvent;

#define GRAD_TIME_NONE (-33600000.0)

/* ---- Undo records of key edits ------------------------------------------- */

typedef struct KeyAddRem { Env *env; EnvKey *key; } KeyAddRem;
typedef struct KeySetTime { Env *env; EnvKey *key; double time; } KeySetTime;
typedef struct KeySetValue {
  Env *env; EnvKey *key; double value; int32_t valueInt; int32_t isDouble; int32_t side;
} KeySetValue;
typedef struct KeySetSlopeValue {
  Env *env; EnvKey *key; int32_t side; double slope[2];
} KeySetSlopeValue;
typedef struct KeySetSlopeType {
  Env *env; EnvKey *key; int32_t side; int32_t type[2]; double slope[2]; double weight[2];
} KeySetSlopeType;
typedef struct KeySetWeightType {
  Env *env; EnvKey *key; int32_t side; int32_t manual[2]; double weight[2];
} KeySetWeightType;
typedef struct KeySetWeightValue { Env *env; EnvKey *key; int32_t side; double weight; } KeySetWeightValue;
typedef struct KeyBreak {
  Env *env; EnvKey *key; int32_t part; double slope; double weight; double value;
  int32_t slopeType; int32_t manual; uint32_t flags;
} KeyBreak;
typedef struct KeyTangentInvert { Env *env; EnvKey *key; int32_t swap; } KeyTangentInvert;
typedef struct KeysClearAll {
  Env *env; EList keys; int32_t withEnds; int32_t pre; int32_t post;
} KeysClearAll;
typedef struct EnvFreeRec { Env *env; } EnvFreeRec;
typedef struct KeysCopyAll {
  Env *env; EList keys; int32_t pre; int32_t post; int32_t interp; int32_t cycle;
} KeysCopyAll;
typedef struct EnvBehaviorRec { Env *env; int32_t behavior; int32_t end; } EnvBehaviorRec;
typedef struct EnvInterpRec { Env *env; int32_t interp; } EnvInterpRec;
typedef struct EnvCycleRec { Env *env; int32_t cycle; } EnvCycleRec;
typedef struct EnvShiftAllKeysRec { Env *env; double offset; } EnvShiftAllKeysRec;
typedef struct EnvRippleKeysRec { Env *env; EnvKey *start; double offset; double limit; } EnvRippleKeysRec;
/* Moving, scaling or transforming a selection: the pairs (key, its
** envelope), the distinct envelopes, the keys an edited key landed on
** (held while the edit stands) and a copy of each selected key. */
typedef struct EnvEditKeyArray {
  int32_t count;          /* selected keys */
  int32_t allocated;      /* size of the arrays */
  int32_t envCount;
  int32_t displacedCount;
  EnvKey **keys;
  Env **keyEnvs;
  EnvKey *copies;
  Env **envs;
  EnvKey **displaced;
  Env **displacedEnvs;
  EnvKey **dropped;       /* selected keys another selected key landed on */
  int32_t droppedCount;
  int32_t unused2;
  double amount;          /* offset or scale */
  double pivot;
  int32_t move;
  int32_t snap;
  int32_t transform;      /* a box transform: the fields below */
  int32_t unused;
  double x0, y0, x1, y1;  /* the source box */
  double corner[4][3];    /* the target corners */
} EnvEditKeyArray;

/* ---- Shared helpers --------------------------------------------------------- */

#define ENV_CHANNEL "envelope"
#define ENV_TOL ENV_TIME_TOLERANCE

/* A trace line on the "envelope" channel. */
#define ENVTRACE(...)                                   \
  do {                                                  \
    if (DBtest(ENV_CHANNEL))                            \
      DBSprintf_SkipDBtest(ENV_CHANNEL, __VA_ARGS__);   \
  } while (0)
/* The identity of a record in the trace lines. */
#define ENVID(p) ((unsigned long)(uintptr_t)(p))

static inline EnvKey *EnvKeyNext(const EnvKey *k) {
  EnvKey *n = (EnvKey *)k->node.succ;
  return n && n->node.succ ? n : NULL;
}
static inline EnvKey *EnvKeyPrev(const EnvKey *k) {
  EnvKey *p = (EnvKey *)k->node.pred;
  return p && p->node.pred ? p : NULL;
}
static inline EnvKey *EnvHead(const Env *env) {
  EnvKey *k = (EnvKey *)env->keys.head;
  return k->node.succ ? k : NULL;
}
static inline EnvKey *EnvTail(const Env *env) {
  EnvKey *k = (EnvKey *)env->keys.tailPred;
  return k->node.pred ? k : NULL;
}
static inline int SideOK(int32_t side) { return side == 0 || side == 1; }
static inline int32_t EnvKeyCount(const Env *env) {
  return env->indexOK && !env->bulk ? env->count : EListCount(&env->keys);
}

/* The value helpers: an integer stored keeps the high half zero. */
static inline void EnvValueSetInt(EnvValue *v, int32_t i) { v->raw = (uint32_t)i; }
static inline double EnvValueAsDouble(const Env *env, const EnvValue *v) {
  return env && env->type == ENV_TYPE_INT ? (double)v->i : v->f;
}

/* The key the cycle rule reads in place of key (the first for the last key
** of a cycling envelope); key itself otherwise or with a null envelope. */
static inline const EnvKey *EnvCycleKey(const Env *env, const EnvKey *key) {
  if (!env || !env->cycle || !key || key->owner != env || EnvKeyNext(key))
    return key;
  const EnvKey *first = EnvHead(env);
  return first ? first : key;
}
/* Active side index of a key: 1 with bits 0 and 3 set, else 0. */
static inline int EnvActiveSide(const EnvKey *k) {
  return (k->flags & (ENVKEY_BREAK_VALUE | ENVKEY_OUT_ACTIVE)) ==
                 (ENVKEY_BREAK_VALUE | ENVKEY_OUT_ACTIVE)
             ? 1
             : 0;
}

/* Structure and derived state (enveval.cpp). */
void EnvTimesChanged(Env *env); /* key times changed in place, order kept */
void EnvLinkAfter(Env *env, EnvKey *key, EnvKey *after); /* after null: at the head */
void EnvUnlink(Env *env, EnvKey *key);
void EnvInsertByTime(Env *env, EnvKey *key);             /* after the span start of its time */
void EnvBulkBegin(Env *env);
void EnvBulkEnd(Env *env);     /* rebuilds the index, settles every slope */
void EnvStructureChanged(Env *env);
void EnvSettleNear(Env *env, EnvKey *key); /* slopes around key and at the ends */
void EnvSettleAll(Env *env);
/* grad.cpp: keys and settings copied into a private curve, no undo. */
void CopyKeysDirect(Env *dst, const Env *src);
int32_t EnvReserve(Env *env, int32_t count); /* 1 when the index holds count keys */
void EnvReserveOrRaise(Env *env, int32_t count);
void EnvFreeDerived(Env *env);
/* The span of t, as the main thread searches it (updates the hints). */
void EnvSpan(Env *env, double t, EnvKey **start, EnvKey **end);
/* The span of t without writing anything. */
void EnvSpanRead(const Env *env, double t, EnvKey **start, EnvKey **end);
int32_t EnvKeyPosition(const Env *env, const EnvKey *key); /* list position, -1 absent */
double EnvAutoWeight(const Env *env, const EnvKey *key, int32_t side, int wrap);
double EnvEffectiveWeight(const Env *env, const EnvKey *key, int32_t side, int wrap);
double EnvClampWeight(const EnvKey *key, int32_t side, double weight, double slope);
double EnvSlopeRead(const Env *env, const EnvKey *key, int32_t side);

/* Events and watchers (env.cpp). */
void EnvAnnounce(Env *env, uint32_t code, EnvKey *key);
void EnvWatchKeyGone(Env *env, EnvKey *key); /* null: every key */
void EnvWatchAttach(Env *env, EnvWatch *watch);
void EnvWatchDetach(EnvWatch *watch);
void EnvWatchEnvGone(Env *env);
void EnvFreeKeyList(EList *list);
EnvKey *EnvKeyNew(void);
void EnvKeysClearStep(Env *env, int32_t withEnds);
/* The key value step of a floating-point envelope (envedit.cpp). */
void EnvPushKeyValue(Env *env, EnvKey *key, int32_t side, double value);
/* The key-add step of a record filled with a new key (envedit.cpp). */
void EnvPushAddKey(KeyAddRem *rec);

/* Undo plumbing (envedit.cpp). */
void EnvPush(int32_t code, UndoApplyFunc action, void *record, UndoFreeFunc release);
void EnvHandOver(int32_t code, UndoApplyFunc action, void *record, UndoFreeFunc release,
                 int32_t done);
int32_t EnvRecording(void); /* an open block records and the thread is not suspended */
void *EnvRecordAlloc(size_t size);
void EnvRecordFree(void *record, size_t size);

/* Gradients read their curves' events (grad.cpp). */
void GradCurveEvent(void *key, void *clientData, uint32_t event, uint64_t data);

/* Filter kinds: only envelope filters have a range. */
#define GRADFILTER_OWN      0 /* GradStackAddFilter */
#define GRADFILTER_ENVELOPE 1
#define GRADFILTER_LINEAR   2

struct GradFilter {
  GradFilter *below;
  GradFilterEvalFunc evaluate;
  GradFilterReleaseFunc release; /* may be null */
  void *data;
  volatile int32_t count;        /* the stack or filters above holding it */
  int32_t kind;                  /* GRADFILTER_* */
  void *source;                  /* who pushed it; not read here */
};

struct GradStack {
  GradFilter *top;
  volatile int32_t count;        /* holders */
  int32_t unused;
};

/* Defines "gradstack.eval" (once while the object model lives) and the value
** type "gradstack"; the first GradientStartup calls it.  Raises. */
void GradStackDefineTypes(void);

#endif
