/*
** Envelope evaluation, and the state derived from the keys that keeps it
** read-only.
**
** Every change of the keys brings two derived things up to date before it
** returns: an index of the keys in list order (so that a span is found by
** bisection), and the stored slope of every side whose slope type is not
** manual (the slopes depend on the keys and settings only, never on the
** time evaluated).  Evaluation then reads the keys and writes nothing of
** the envelope: its search hints are kept per thread, keyed by the
** envelope and its stamp, so that any number of threads may evaluate one
** envelope at once while no thread edits it.
*/
#include <math.h>
#include <string.h>

#include <atomic>

#include <brevik/ease.h>
#include <brevik/heap.h>
#include <brevik/umath.h>
#include <brevik/units.h>

#include "grad/gradint.h"

namespace {

std::atomic<uint64_t> gStamps{0};

/* ---- Values with the cycle rule -------------------------------------------- */

double SideValue(const Env *env, const EnvKey *k, int side) {
  return EnvValueAsDouble(env, &k->side[side].value);
}

/* in(K), out(K) and active(K) of the evaluation rules. */
double InValue(const Env *env, const EnvKey *k) {
  return SideValue(env, EnvCycleKey(env, k), 0);
}
double OutValue(const Env *env, const EnvKey *k) {
  const EnvKey *c = EnvCycleKey(env, k);
  return SideValue(env, c, (c->flags & ENVKEY_BREAK_VALUE) ? 1 : 0);
}
double ActiveValue(const Env *env, const EnvKey *k) { return SideValue(env, k, EnvActiveSide(k)); }

double GapOf(const EnvKey *k, int side) {
  if (side == 0) {
    const EnvKey *p = EnvKeyPrev(k);
    return p ? k->time - p->time : 0.0;
  }
  const EnvKey *n = EnvKeyNext(k);
  return n ? n->time - k->time : 0.0;
}

/* The gap with the wrap of a cycling envelope's ends. */
double GapWrapped(const Env *env, const EnvKey *k, int side, int wrap) {
  if (wrap && env && env->cycle && k->owner == env) {
    if (side == 0 && !EnvKeyPrev(k))
      return GapOf(EnvTail(env), 0);
    if (side == 1 && !EnvKeyNext(k))
      return GapOf(EnvHead(env), 1);
  }
  return GapOf(k, side);
}

/* ---- Slopes ---------------------------------------------------------------------- */

double SlopeCompute(const Env *env, const EnvKey *k, int side);

double SmoothSlope(const Env *env, const EnvKey *k, const EnvKey *p, const EnvKey *n) {
  double vp = OutValue(env, p), vi = InValue(env, k), vo = OutValue(env, k), vn = InValue(env, n);
  if (vp == vn)
    return 0.0;
  double range = fabs(vp - vn);
  double d = vn > vp ? vi - vp : vp - vi;
  if (d <= 0.0 || d >= range)
    return 0.0;
  double a = (k->time - p->time) / 3.0, b = (n->time - k->time) / 3.0;
  double s = (vn - vp + vi - vo) / ((n->time - p->time) - a - b);
  if (d / range > 0.5) {
    double h = vo + tan(atan(s)) * b;
    if (vn > vp ? h > vn : h < vn)
      s = (vn - vo) / b;
  } else {
    double h = vi - s * a;
    if (vn > vp ? h < vp : h > vp)
      s = (vi - vp) / a;
  }
  return s;
}

/* Auto flat: 0 when the key's value equals a neighbour's. */
bool FlatAgainst(const Env *env, const EnvKey *k, const EnvKey *p, const EnvKey *n) {
  return fabs(InValue(env, k) - OutValue(env, p)) < ENV_TOL ||
         fabs(OutValue(env, k) - InValue(env, n)) < ENV_TOL;
}

double AutoSlope(const Env *env, const EnvKey *k, int type) {
  const EnvKey *p = EnvKeyPrev(k), *n = EnvKeyNext(k);
  if (!p && !n)
    return 0.0;
  if (p && n) {
    if (type == ENV_SLOPE_SMOOTH)
      return SmoothSlope(env, k, p, n);
    if (type == ENV_SLOPE_AUTOFLAT && FlatAgainst(env, k, p, n))
      return 0.0;
    return (InValue(env, k) - OutValue(env, p) + InValue(env, n) - OutValue(env, k)) /
           (n->time - p->time);
  }
  const EnvKey *first = EnvHead(env), *last = EnvTail(env);
  if (!p) { /* the first key, with a next key */
    if (env->cycle) {
      const EnvKey *pl = EnvKeyPrev(last);
      if (type == ENV_SLOPE_AUTOFLAT && FlatAgainst(env, k, pl, n))
        return 0.0;
      return (InValue(env, k) - OutValue(env, pl) + InValue(env, n) - OutValue(env, k)) /
             ((last->time - pl->time) + (n->time - k->time));
    }
    switch (env->pre) {
    case ENV_BEH_CONSTANT:
    case ENV_BEH_OSCILLATE:
      return 0.0;
    case ENV_BEH_OFFSET:
      if (env->post == ENV_BEH_OFFSET) {
        const EnvKey *pl = EnvKeyPrev(last);
        return (InValue(env, last) - OutValue(env, pl) + InValue(env, n) - OutValue(env, k)) /
               ((n->time - k->time) + (last->time - pl->time));
      }
      return SlopeCompute(env, last, 0);
    default:
      return (InValue(env, n) - OutValue(env, k)) / (n->time - k->time);
    }
  }
  /* the last key, with a previous key */
  if (env->cycle) {
    const EnvKey *nf = EnvKeyNext(first);
    if (type == ENV_SLOPE_AUTOFLAT && FlatAgainst(env, k, p, nf))
      return 0.0;
    return (InValue(env, k) - OutValue(env, p) + InValue(env, nf) - OutValue(env, k)) /
           ((k->time - p->time) + (nf->time - first->time));
  }
  switch (env->post) {
  case ENV_BEH_CONSTANT:
  case ENV_BEH_OSCILLATE:
    return 0.0;
  case ENV_BEH_OFFSET:
    if (env->pre == ENV_BEH_OFFSET) {
      const EnvKey *nf = EnvKeyNext(first);
      return (InValue(env, k) - OutValue(env, p) + InValue(env, nf) - OutValue(env, first)) /
             ((k->time - p->time) + (nf->time - first->time));
    }
    return SlopeCompute(env, first, 0);
  default:
    return (InValue(env, k) - OutValue(env, p)) / (k->time - p->time);
  }
}

/* slope(K, s): the slope type comes through the cycle rule; values are read
** with it, times are the keys' own. */
double SlopeCompute(const Env *env, const EnvKey *k, int side) {
  const EnvKey *c = EnvCycleKey(env, k);
  int type = (int)(c->side[side].type & 0xFF);
  switch (type) {
  case ENV_SLOPE_MANUAL:
    return c->side[side].slope;
  case ENV_SLOPE_LINEARIN: {
    const EnvKey *p = EnvKeyPrev(k);
    return p ? (InValue(env, k) - OutValue(env, p)) / GapOf(k, 0) : 0.0;
  }
  case ENV_SLOPE_LINEAROUT: {
    const EnvKey *n = EnvKeyNext(k);
    return n ? (InValue(env, n) - OutValue(env, k)) / GapOf(k, 1) : 0.0;
  }
  case ENV_SLOPE_AUTO:
  case ENV_SLOPE_AUTOFLAT:
  case ENV_SLOPE_SMOOTH:
    return AutoSlope(env, k, type);
  default:
    return 0.0;
  }
}

void SettleKey(Env *env, EnvKey *k) {
  const EnvKey *c = EnvCycleKey(env, k);
  for (int s = 0; s < 2; s++)
    if ((c->side[s].type & 0xFF) != ENV_SLOPE_MANUAL)
      k->side[s].slope = SlopeCompute(env, k, s);
}

/* ---- The index ------------------------------------------------------------------ */

void IndexRebuild(Env *env) {
  int32_t n = EListCount(&env->keys);
  if (!EnvReserve(env, n)) {
    env->indexOK = 0;
    env->count = 0;
    return;
  }
  int32_t i = 0;
  for (EnvKey *k = EnvHead(env); k; k = EnvKeyNext(k)) {
    env->times[i] = k->time;
    env->index[i++] = k;
  }
  env->count = n;
  env->indexOK = 1;
}

/* Position of a listed key in the index, -1 when it is not there. */
int32_t IndexFind(const Env *env, const EnvKey *key) {
  int32_t lo = 0, hi = env->count;
  double from = key->time - 1e-3;
  while (lo < hi) {
    int32_t mid = lo + (hi - lo) / 2;
    if (env->times[mid] < from)
      lo = mid + 1;
    else
      hi = mid;
  }
  for (int32_t i = lo; i < env->count && env->times[i] <= key->time + 1e-3; i++)
    if (env->index[i] == key)
      return i;
  for (int32_t i = 0; i < env->count; i++)
    if (env->index[i] == key)
      return i;
  return -1;
}

bool IndexUsable(const Env *env) { return env->indexOK && !env->bulk && env->index; }

/* The last position whose key lies less than the tolerance after t (the
** span start of a time inside the keyed range), found by bisection without
** branches on the comparisons; -1 when there is none.  The differences are
** compared, not t + tolerance, so that a key is found at its own time at
** any magnitude. */
int32_t IndexSpan(const Env *env, double t) {
  const double *times = env->times;
  int32_t lo = 0, n = env->count;
  if (n == 0)
    return -1;
  while (n > 1) {
    int32_t half = n >> 1;
    lo = times[lo + half] - t < ENV_TOL ? lo + half : lo;
    n -= half;
  }
  return lo + (times[lo] - t < ENV_TOL ? 1 : 0) - 1;
}

/* The per-thread search hints: the span position last found, per envelope
** and stamp. */
struct EvalHint {
  const Env *env;
  uint64_t stamp;
  int32_t pos;
};
thread_local EvalHint tHints[16];

bool HintFits(const Env *env, int32_t pos, double t) {
  return pos >= 0 && pos + 1 < env->count && env->times[pos] - t < ENV_TOL &&
         !(env->times[pos + 1] - t < ENV_TOL);
}

/* The span of t: cases before the first key and at or after the last key
** first, then the keys around t.  hint (may be null) is the per-thread
** record to narrow and update. */
void SpanCore(const Env *env, double t, EnvKey **start, EnvKey **end, EvalHint *hint) {
  EnvKey *first = EnvHead(env), *last = EnvTail(env);
  *start = *end = NULL;
  if (!first)
    return;
  if (first->time - t > ENV_TOL) {
    *end = first;
    return;
  }
  if (t - last->time > -ENV_TOL) {
    *start = last;
    return;
  }
  if (IndexUsable(env)) {
    int32_t pos = -1;
    if (hint && hint->env == env && hint->stamp == env->stamp) {
      if (HintFits(env, hint->pos, t))
        pos = hint->pos;
      else if (HintFits(env, hint->pos + 1, t))
        pos = hint->pos + 1;
    }
    if (pos < 0)
      pos = IndexSpan(env, t);
    if (pos < 0)
      pos = 0;
    if (hint) {
      hint->env = env;
      hint->stamp = env->stamp;
      hint->pos = pos;
    }
    *start = env->index[pos];
    *end = pos + 1 < env->count ? env->index[pos + 1] : NULL;
    return;
  }
  EnvKey *p = first;
  for (EnvKey *k = EnvKeyNext(first); k && k->time - t < ENV_TOL; k = EnvKeyNext(k))
    p = k;
  *start = p;
  *end = EnvKeyNext(p);
}

void EvalSpan(const Env *env, double t, EnvKey **start, EnvKey **end) {
  EvalHint *hint = &tHints[((uintptr_t)env >> 5) & 15];
  SpanCore(env, t, start, end, hint);
}

/* ---- Curves ---------------------------------------------------------------------- */

double LinearSpan(const Env *env, const EnvKey *p, const EnvKey *n, double t) {
  double a = OutValue(env, p), b = InValue(env, n);
  return a + (b - a) * (t - p->time) / (n->time - p->time);
}

double HermiteSpan(const Env *env, const EnvKey *p, const EnvKey *n, double t) {
  double s0 = EnvSlopeRead(env, p, 1), s1 = EnvSlopeRead(env, n, 0);
  double gap = n->time - p->time;
  double h[4];
  Hermite((t - p->time) / gap, h);
  return (s0 * h[2] + s1 * h[3]) * gap + OutValue(env, p) * h[0] + InValue(env, n) * h[1];
}

double Cubic(double a, double b, double c, double d, double u) {
  return a * u * u * u + b * u * u + c * u + d;
}

double BezierSpan(const Env *env, const EnvKey *p, const EnvKey *n, double t) {
  double a0 = OutValue(env, p), b0 = InValue(env, n);
  double s0 = EnvSlopeRead(env, p, 1), s1 = EnvSlopeRead(env, n, 0);
  double w0 = EnvEffectiveWeight(NULL, p, 1, 0), w1 = EnvEffectiveWeight(NULL, n, 0, 0);
  double al0 = atan(s0), al1 = atan(s1);
  double x0 = p->time, y0 = a0;
  double x1 = p->time + w0 * cos(al0), y1 = a0 + w0 * sin(al0);
  double x2 = n->time - w1 * cos(al1), y2 = b0 - w1 * sin(al1);
  double x3 = n->time, y3 = b0;
  double cx = 3.0 * (x1 - x0), bx = 3.0 * (x2 - x1) - cx, ax = x3 - x0 - cx - bx;
  double cy = 3.0 * (y1 - y0), by = 3.0 * (y2 - y1) - cy, ay = y3 - y0 - cy - by;
  double lo = 0.0, hi = 1.0, width = 1.0, m = 0.0;
  do {
    width /= 2.0;
    m = lo + width;
    if (Cubic(ax, bx, cx, x0, m) > t)
      hi = m;
    else
      lo = m;
  } while (hi - lo > 0.0001);
  return Cubic(ay, by, cy, y0, m);
}

double CurveSpan(const Env *env, const EnvKey *p, const EnvKey *n, double t) {
  switch (env->interp) {
  case ENV_INTERP_LINEAR:
    return LinearSpan(env, p, n, t);
  case ENV_INTERP_STEPPED:
    return ActiveValue(env, p);
  default: {
    uint32_t out = p->side[1].type, in = n->side[0].type;
    if ((out & 0xFF) == ENV_SLOPE_LINEAROUT && (in & 0xFF) == ENV_SLOPE_LINEARIN)
      return LinearSpan(env, p, n, t);
    if ((in & 0xFF) == ENV_SLOPE_STEPPED)
      return OutValue(env, p);
    if ((out | in) & ENV_WEIGHT_MANUAL)
      return BezierSpan(env, p, n, t);
    return HermiteSpan(env, p, n, t);
  }
  }
}

/* ---- Behaviours ------------------------------------------------------------------ */

enum { BEH_MAPPED = 0, BEH_FINAL = 1 };

bool IsOdd(double n) { return fmod(n, 2.0) == 1.0; }

/* The check of t against the keyed range: BEH_FINAL with the value, or
** BEH_MAPPED with the time to evaluate and the offset to add. */
int Behaviour(const Env *env, double t, double *mapped, double *offset, double *value,
              bool integer) {
  const EnvKey *first = EnvHead(env), *last = EnvTail(env);
  *mapped = t;
  *offset = 0.0;
  if (first == last) {
    *value = ActiveValue(env, first);
    return BEH_FINAL;
  }
  bool before = first->time - t > ENV_TOL;
  bool after = !before && t - last->time > ENV_TOL;
  if (!before && !after)
    return BEH_MAPPED;
  double vf = SideValue(env, first, 0), vl = OutValue(env, last);
  double span = last->time - first->time;
  double d = before ? first->time - t : t - last->time;
  switch (before ? env->pre : env->post) {
  case ENV_BEH_RESET:
    *value = 0.0;
    return BEH_FINAL;
  case ENV_BEH_CONSTANT:
  case ENV_BEH_NONE:
    *value = before ? vf : vl;
    return BEH_FINAL;
  case ENV_BEH_REPEAT:
  case ENV_BEH_OSCILLATE:
  case ENV_BEH_OFFSET:
  case ENV_BEH_OSCILLATE_FREE:
  case ENV_BEH_OFFSET_FREE: {
    if (span == 0.0) {
      *value = vl;
      return BEH_FINAL;
    }
    int32_t b = before ? env->pre : env->post;
    double ip = 0.0, f = modf(d / span, &ip), n = ip + 1.0;
    bool offsetting = b == ENV_BEH_OFFSET || b == ENV_BEH_OFFSET_FREE;
    bool mirror = (b == ENV_BEH_OSCILLATE || b == ENV_BEH_OSCILLATE_FREE) && IsOdd(n);
    if (offsetting)
      *offset = before ? -(vl - vf) * n : (vl - vf) * n;
    if (before)
      *mapped = mirror ? first->time + f * span : last->time - f * span;
    else
      *mapped = mirror ? last->time - f * span : first->time + f * span;
    return BEH_MAPPED;
  }
  case ENV_BEH_LINEAR:
    if (integer)
      *value = before ? vf : vl;
    else if (before)
      *value = vf - EnvSlopeRead(env, first, 1) * d;
    else
      *value = vl + EnvSlopeRead(env, last, 0) * d;
    return BEH_FINAL;
  default:
    return BEH_MAPPED;
  }
}

/* A block of size bytes, or null without memory (nothing raised). */
void *AllocQuiet(size_t size) {
  void *volatile block = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  block = AllocHeap(size);
  CkptEnd();
  return block;
}

int32_t TruncInt(double v) {
  if (!(v == v))
    return 0;
  if (v >= 2147483647.0)
    return 2147483647;
  if (v <= -2147483648.0)
    return (int32_t)-2147483647 - 1;
  return (int32_t)v;
}

}  // namespace

/* ---- Derived state ------------------------------------------------------------------ */

void EnvStructureChanged(Env *env) {
  env->hintStart = env->hintEnd = NULL;
  env->stamp = gStamps.fetch_add(1, std::memory_order_relaxed) + 1;
}

int32_t EnvReserve(Env *env, int32_t count) {
  if (count <= env->capacity)
    return 1;
  int64_t cap = env->capacity > 0 ? env->capacity : 8;
  while (cap < count)
    cap *= 2;
  if (cap > 0x10000000)
    return 0;
  EnvKey **block = (EnvKey **)AllocQuiet((size_t)cap * sizeof(EnvKey *));
  double *times = block ? (double *)AllocQuiet((size_t)cap * sizeof(double)) : NULL;
  if (!times) {
    if (block)
      FreeHeap(block, (size_t)cap * sizeof(EnvKey *));
    return 0;
  }
  if (env->index) {
    memcpy(block, env->index, (size_t)env->count * sizeof(EnvKey *));
    memcpy(times, env->times, (size_t)env->count * sizeof(double));
    FreeHeap(env->index, (size_t)env->capacity * sizeof(EnvKey *));
    FreeHeap(env->times, (size_t)env->capacity * sizeof(double));
  }
  env->index = block;
  env->times = times;
  env->capacity = (int32_t)cap;
  return 1;
}

void EnvTimesChanged(Env *env) {
  if (!env->indexOK || env->bulk)
    return;
  for (int32_t i = 0; i < env->count; i++)
    env->times[i] = env->index[i]->time;
}

void EnvReserveOrRaise(Env *env, int32_t count) {
  if (!EnvReserve(env, count))
    CkptRecover(KXe_OUTOFMEMORY);
}

void EnvFreeDerived(Env *env) {
  if (env->index) {
    FreeHeap(env->index, (size_t)env->capacity * sizeof(EnvKey *));
    FreeHeap(env->times, (size_t)env->capacity * sizeof(double));
  }
  env->index = NULL;
  env->times = NULL;
  env->capacity = env->count = 0;
  env->indexOK = 0;
}

void EnvLinkAfter(Env *env, EnvKey *key, EnvKey *after) {
  Insert(&env->keys, &key->node, after ? &after->node : NULL);
  key->owner = env;
  EnvStructureChanged(env);
  if (env->bulk)
    return;
  int32_t pos = 0;
  if (env->indexOK && after) {
    pos = IndexFind(env, after);
    pos = pos < 0 ? -1 : pos + 1;
  }
  if (!env->indexOK || pos < 0 || !EnvReserve(env, env->count + 1)) {
    IndexRebuild(env);
    return;
  }
  memmove(env->index + pos + 1, env->index + pos, (size_t)(env->count - pos) * sizeof(EnvKey *));
  memmove(env->times + pos + 1, env->times + pos, (size_t)(env->count - pos) * sizeof(double));
  env->index[pos] = key;
  env->times[pos] = key->time;
  env->count++;
}

void EnvUnlink(Env *env, EnvKey *key) {
  if (!env->bulk && env->indexOK) {
    int32_t pos = IndexFind(env, key);
    if (pos >= 0) {
      memmove(env->index + pos, env->index + pos + 1,
              (size_t)(env->count - pos - 1) * sizeof(EnvKey *));
      memmove(env->times + pos, env->times + pos + 1,
              (size_t)(env->count - pos - 1) * sizeof(double));
      env->count--;
    } else {
      env->indexOK = 0;
    }
  }
  Remove(&key->node);
  key->owner = NULL;
  EnvStructureChanged(env);
  if (!env->bulk && !env->indexOK)
    IndexRebuild(env);
}

void EnvSpan(Env *env, double t, EnvKey **start, EnvKey **end) {
  SpanCore(env, t, start, end, NULL);
  env->hintStart = *start;
  env->hintEnd = *end;
}

void EnvSpanRead(const Env *env, double t, EnvKey **start, EnvKey **end) {
  SpanCore(env, t, start, end, NULL);
}

void EnvInsertByTime(Env *env, EnvKey *key) {
  EnvKey *p = NULL, *n = NULL;
  SpanCore(env, key->time, &p, &n, NULL);
  EnvLinkAfter(env, key, p);
  env->hintStart = env->hintEnd = NULL;
}

void EnvBulkBegin(Env *env) { env->bulk++; }

void EnvBulkEnd(Env *env) {
  if (env->bulk > 0 && --env->bulk > 0)
    return;
  IndexRebuild(env);
  EnvSettleAll(env);
}

int32_t EnvKeyPosition(const Env *env, const EnvKey *key) {
  if (!key || key->owner != env)
    return -1;
  if (IndexUsable(env))
    return IndexFind(env, key);
  int32_t i = 0;
  for (const EnvKey *k = EnvHead(env); k; k = EnvKeyNext(k), i++)
    if (k == key)
      return i;
  return -1;
}

void EnvSettleNear(Env *env, EnvKey *key) {
  if (env->bulk)
    return;
  EnvKey *set[7];
  int n = 0;
  if (key && key->owner == env) {
    set[n++] = EnvKeyPrev(key);
    set[n++] = key;
    set[n++] = EnvKeyNext(key);
  }
  EnvKey *first = EnvHead(env), *last = EnvTail(env);
  if (first) {
    set[n++] = first;
    set[n++] = EnvKeyNext(first);
    set[n++] = EnvKeyPrev(last);
    set[n++] = last;
  }
  for (int i = 0; i < n; i++) {
    if (!set[i])
      continue;
    bool seen = false;
    for (int j = 0; j < i; j++)
      seen = seen || set[j] == set[i];
    if (!seen)
      SettleKey(env, set[i]);
  }
}

void EnvSettleAll(Env *env) {
  if (env->bulk)
    return;
  for (EnvKey *k = EnvHead(env); k; k = EnvKeyNext(k))
    SettleKey(env, k);
}

double EnvSlopeRead(const Env *env, const EnvKey *key, int32_t side) {
  const EnvKey *c = EnvCycleKey(env, key);
  if (c != key && (c->side[side].type & 0xFF) == ENV_SLOPE_MANUAL)
    return c->side[side].slope;
  return key->side[side].slope;
}

double EnvClampWeight(const EnvKey *key, int32_t side, double weight, double slope) {
  const EnvKey *nb = side == 0 ? EnvKeyPrev(key) : EnvKeyNext(key);
  if (!nb)
    return weight;
  double d = side == 0 ? key->time - nb->time : nb->time - key->time;
  if (!(d > 0.0))
    return weight;
  double c = cos(atan(slope));
  if (weight * c > (4.0 / 3.0) * d) {
    double clamped = (4.0 / 3.0) * d / c;
    ENVTRACE("    Weight Clamped: %f to %f\n", weight, clamped);
    if (DCompare(weight, clamped) != 0)
      weight = clamped;
  }
  return weight;
}

double EnvAutoWeight(const Env *env, const EnvKey *key, int32_t side, int wrap) {
  int i = side;
  double g = GapWrapped(env, key, i, wrap);
  if (g == 0.0) {
    i = 1 - side;
    g = GapWrapped(env, key, i, wrap);
  }
  if (g == 0.0)
    return 0.0;
  double sigma = key->side[i].slope, w = g / 3.0;
  if (sigma != 0.0)
    w *= sqrt(1.0 + sigma * sigma);
  return EnvClampWeight(key, i, w, sigma);
}

double EnvEffectiveWeight(const Env *env, const EnvKey *key, int32_t side, int wrap) {
  const EnvSide *s = &key->side[side];
  if ((s->type & ENV_WEIGHT_MANUAL) && s->weight != 0.0)
    return EnvClampWeight(key, side, s->weight, s->slope);
  return EnvAutoWeight(env, key, side, wrap);
}

/* ---- Exported evaluation ---------------------------------------------------------- */

/*
** EnvEvaluate: the value of a floating-point envelope at t (seconds).  0.0
** for a null or integer envelope or one without keys.  Reads only; safe on
** any number of threads while no thread edits the envelope.
*/
double EnvEvaluate(const Env *env, double t) {
  if (!env || env->type != ENV_TYPE_FLOAT || !EnvHead(env))
    return 0.0;
  double mapped, offset, value;
  if (Behaviour(env, t, &mapped, &offset, &value, false) == BEH_FINAL)
    return value;
  const EnvKey *first = EnvHead(env);
  if (first->time - mapped > ENV_TOL)
    return ActiveValue(env, first) + offset;
  EnvKey *p, *n;
  EvalSpan(env, mapped, &p, &n);
  if (fabs(mapped - p->time) < ENV_TOL)
    return ActiveValue(env, EnvCycleKey(env, p)) + offset;
  if (!n)
    return ActiveValue(env, p) + offset;
  return CurveSpan(env, p, n, mapped) + offset;
}

/*
** EnvEvaluateInt: the value of an integer envelope at t: the value of the
** key at or before t (stepped), plus the behaviours' offset, truncated
** towards zero (saturating at the 32-bit range).  0 for a null or
** floating-point envelope or one without keys.
*/
int32_t EnvEvaluateInt(const Env *env, double t) {
  if (!env || env->type != ENV_TYPE_INT || !EnvHead(env))
    return 0;
  double mapped, offset, value;
  if (Behaviour(env, t, &mapped, &offset, &value, true) == BEH_FINAL)
    return TruncInt(value);
  const EnvKey *first = EnvHead(env);
  if (first->time - mapped > ENV_TOL)
    return TruncInt(ActiveValue(env, first) + offset);
  EnvKey *p, *n;
  EvalSpan(env, mapped, &p, &n);
  const EnvKey *at = fabs(mapped - p->time) < ENV_TOL ? EnvCycleKey(env, p) : p;
  return TruncInt(ActiveValue(env, at) + offset);
}

/*
** EnvBoundsValue: the smallest and largest value sampled from t0 in 200
** steps up to the first sample past t1 (t0 only when t1 < t0, and when the
** range is so large beside t0 that a step does not move).  Stores them
** where the pointers are not null; 1.
*/
int32_t EnvBoundsValue(const Env *env, double t0, double t1, double *min, double *max) {
  double lo = EnvEvaluate(env, t0), hi = lo;
  if (t0 != t1 && t1 >= t0) {
    double step = (t1 - t0) / 200.0, t = t0;
    do {
      double next = t + step;
      if (!(next > t))
        break;
      t = next;
      double v = EnvEvaluate(env, t);
      lo = v < lo ? v : lo;
      hi = v > hi ? v : hi;
    } while (!(t > t1));
  }
  if (min)
    *min = lo;
  if (max)
    *max = hi;
  return 1;
}

/* EnvBoundsValueInt: EnvBoundsValue with EnvEvaluateInt. */
int32_t EnvBoundsValueInt(const Env *env, double t0, double t1, int32_t *min, int32_t *max) {
  int32_t lo = EnvEvaluateInt(env, t0), hi = lo;
  if (t0 != t1 && t1 >= t0) {
    double step = (t1 - t0) / 200.0, t = t0;
    do {
      double next = t + step;
      if (!(next > t))
        break;
      t = next;
      int32_t v = EnvEvaluateInt(env, t);
      lo = v < lo ? v : lo;
      hi = v > hi ? v : hi;
    } while (!(t > t1));
  }
  if (min)
    *min = lo;
  if (max)
    *max = hi;
  return 1;
}

/*
** EnvKeyGetWeightValue: the effective weight of a side (0 in, 1 out) of the
** key in force (the first key for the last key of a cycling envelope),
** gaps wrapping at a cycling envelope's ends.  0 for a bad side or key.
*/
double EnvKeyGetWeightValue(const Env *env, const EnvKey *key, int32_t side) {
  if (!key || !SideOK(side))
    return 0.0;
  return EnvEffectiveWeight(env, EnvCycleKey(env, key), side, 1);
}

/* EnvKeyGetAutoWeightValue: the automatic weight of the side, whatever its
** weight type; 0 for a bad side or key. */
double EnvKeyGetAutoWeightValue(const Env *env, const EnvKey *key, int32_t side) {
  if (!key || !SideOK(side))
    return 0.0;
  return EnvAutoWeight(env, key, side, 1);
}

/*
** EnvKeyGetHandle: the end point of a side's tangent handle, written to
** time and value; the third argument is not read.  Nothing is written for
** a side other than 0 and 1.
*/
void EnvKeyGetHandle(const Env *env, const EnvKey *key, void *reserved, int32_t side,
                     double *time, double *value) {
  (void)reserved;
  if (!key || !SideOK(side))
    return;
  const EnvKey *c = EnvCycleKey(env, key);
  double sigma = EnvSlopeRead(env, key, side);
  double v = (c->flags & ENVKEY_BREAK_VALUE) ? SideValue(env, c, side) : ActiveValue(env, c);
  double w = EnvEffectiveWeight(env, c, side, 1);
  double alpha = atan(sigma), dt = w * cos(alpha), dv = w * sin(alpha);
  if (time)
    *time = side == 1 ? key->time + dt : key->time - dt;
  if (value)
    *value = side == 1 ? v + dv : v - dv;
}

/* EnvKeyGetSpan: the gap to the neighbour on a side (0 before, any other
** after), wrapping at the ends of a cycling envelope. */
double EnvKeyGetSpan(const Env *env, const EnvKey *key, int32_t side) {
  if (!key)
    return 0.0;
  return GapWrapped(env, key, side == 0 ? 0 : 1, 1);
}

/* EnvKeyTimeCompare: 1 when a and b compare as mode says (ENV_CMP_*) with
** the key-time tolerance, else 0 (also for an unknown mode). */
int32_t EnvKeyTimeCompare(double a, double b, int32_t mode) {
  switch (mode) {
  case ENV_CMP_EQ:
    return -ENV_TOL < a - b && a - b < ENV_TOL;
  case ENV_CMP_LT:
    return a < b - ENV_TOL;
  case ENV_CMP_LE:
    return a < b + ENV_TOL;
  case ENV_CMP_GT:
    return a > b + ENV_TOL;
  case ENV_CMP_GE:
    return a > b - ENV_TOL;
  default:
    return 0;
  }
}

/*
** EnvKeyQuantise: moves the key to the nearest whole frame of the global
** rate with the undoable EnvKeySetTime; 1 when it moved, 0 when it already
** lay within the tolerance of that frame.  Raises what EnvKeySetTime raises.
*/
int32_t EnvKeyQuantise(Env *env, EnvKey *key) {
  if (!env || !key)
    return 0;
  double t = FrameToTime((double)TimeToFrame(key->time, NULL));
  if (fabs(t - key->time) < ENV_TOL)
    return 0;
  EnvKeySetTime(env, key, t);
  return 1;
}
