/*
** Envelope storage: the "ends" and "key" blocks written inside the block
** the owner opened, and read back; and the input/output hooks an outside
** layer may install.
**
** Times and values are stored as 32-bit floats (integer envelopes store
** their values as 32-bit integers).  A file may hold keys in any order and
** keys that float rounding made equal: they load sorted by time, and of
** keys within the time tolerance of each other the one later in the file
** stays.
*/
#include <float.h>
#include <math.h>
#include <stdlib.h>

#include <brevik/heap.h>

#include "grad/gradint.h"

namespace {

const BlkDef kEnvBlocks[] = {
    {9999, "-p-a-d-"},
    {1, "ends"},
    {2, "key"},
    {0, NULL},
};
const BlkDef *const kEndsBlock = &kEnvBlocks[1];
const BlkDef *const kKeyBlock = &kEnvBlocks[2];

EnvIOHooks gHooks;

float ToFloat(double v) {
  if (v > FLT_MAX)
    return HUGE_VALF;
  if (v < -FLT_MAX)
    return -HUGE_VALF;
  return (float)v;
}

void Check(KxResult rc) {
  if (rc < 0)
    CkptRecover(rc);
}

void WriteSide(const Env *env, BlkWrite w, const EnvSide *side) {
  int32_t type = (int32_t)side->type;
  BlkWriteI4(w, &type, 1);
  if (env->type == ENV_TYPE_INT) {
    int32_t v = side->value.i;
    BlkWriteI4(w, &v, 1);
  } else {
    float v = ToFloat(side->value.f);
    BlkWriteFP(w, &v, 1);
  }
  float sw[2] = {ToFloat(side->slope), ToFloat(side->weight)};
  BlkWriteFP(w, sw, 2);
}

/* A float read, or 0 for one that is not finite (as the binary reader gives
** them): keys need finite times, and values that are not numbers would
** spread through every curve they touch. */
double Finite(float v) { return isfinite(v) ? (double)v : 0.0; }

void ReadSide(const Env *env, BlkRead r, EnvSide *side) {
  int32_t type = 0;
  BlkReadI4(r, &type, -1);
  side->type = (uint32_t)type;
  if (env->type == ENV_TYPE_INT) {
    int32_t v = 0;
    BlkReadI4(r, &v, -1);
    EnvValueSetInt(&side->value, v);
  } else {
    float v = 0.0f;
    BlkReadFP(r, &v, -1);
    side->value.f = Finite(v);
  }
  float sw[2] = {0.0f, 0.0f};
  BlkReadFP(r, sw, -2);
  side->slope = Finite(sw[0]);
  side->weight = Finite(sw[1]);
}

/* What a load has read so far: keys in file order, numbered in their mark. */
struct LoadState {
  EList keys;
  int32_t count;
};

int CompareLoaded(const void *a, const void *b) {
  const EnvKey *x = *(const EnvKey *const *)a, *y = *(const EnvKey *const *)b;
  if (x->time != y->time)
    return x->time < y->time ? -1 : 1;
  return x->mark < y->mark ? -1 : x->mark > y->mark;
}

/* Gives the envelope the loaded keys, sorted and merged.  Without memory
** for the sort they are given in file order after their predecessor in
** time, which sorts them too, only more slowly. */
void Install(Env *env, LoadState *st) {
  if (!st->count)
    return;
  EnvKey **volatile sorted = NULL;
  size_t size = (size_t)st->count * sizeof(EnvKey *);
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
  } else {
    sorted = (EnvKey **)AllocHeap(size);
    CkptEnd();
  }
  EnvReserve(env, st->count);
  EnvBulkBegin(env);
  if (sorted) {
    int32_t n = 0;
    ENode *node;
    while ((node = RemHead(&st->keys)) != NULL)
      sorted[n++] = (EnvKey *)node;
    qsort(sorted, (size_t)n, sizeof(EnvKey *), CompareLoaded);
    EnvKey *kept = NULL;
    for (int32_t i = 0; i < n; i++) {
      EnvKey *k = sorted[i];
      if (kept && fabs(k->time - kept->time) < ENV_TOL) {
        EnvKey *loser = k->mark > kept->mark ? kept : k;
        if (loser == kept) {
          EnvUnlink(env, kept);
          EnvLinkAfter(env, k, EnvTail(env));
          kept = k;
        }
        EnvKeyFree(loser);
        continue;
      }
      EnvLinkAfter(env, k, EnvTail(env));
      kept = k;
    }
    FreeHeap(sorted, size);
  } else {
    ENode *node;
    while ((node = RemHead(&st->keys)) != NULL) {
      EnvKey *k = (EnvKey *)node, *p = NULL, *n = NULL;
      EnvSpanRead(env, k->time, &p, &n);
      if (p && fabs(p->time - k->time) < ENV_TOL) {
        EnvUnlink(env, p);
        EnvKeyFree(p);
        EnvSpanRead(env, k->time, &p, &n);
      }
      EnvLinkAfter(env, k, p);
    }
  }
  for (EnvKey *k = EnvHead(env); k; k = EnvKeyNext(k))
    k->mark = 0;
  st->count = 0;
  EnvBulkEnd(env);
}

/* Reads the blocks into st and the envelope's behaviours; raises what the
** reader raises. */
void ReadBlocks(Env *env, BlkRead r, LoadState *st) {
  uint32_t id;
  while ((id = BlkFindBlock(r, kEnvBlocks, 0)) != 0) {
    if (id == kEndsBlock->id) {
      uint32_t ends[2] = {ENV_BEH_CONSTANT, ENV_BEH_CONSTANT};
      BlkReadU4(r, ends, -2);
      env->pre = (int32_t)ends[0];
      env->post = (int32_t)ends[1];
    } else if (id == kKeyBlock->id) {
      EnvKey *key = EnvKeyNew();
      AddTail(&st->keys, &key->node);
      key->mark = (uint32_t)++st->count;
      float t = 0.0f;
      BlkReadFP(r, &t, -1);
      key->time = Finite(t);
      BlkReadU4(r, &key->flags, -1);
      ReadSide(env, r, &key->side[0]);
      if (key->flags & (ENVKEY_BREAK_VALUE | ENVKEY_BREAK_SLOPE | ENVKEY_BREAK_WEIGHT))
        ReadSide(env, r, &key->side[1]);
      else
        key->side[1] = key->side[0];
    }
    Check(BlkReadEnd(r));
  }
}

}  // namespace

/*
** EnvSave: writes the envelope's blocks ("ends" when a behaviour is not 1,
** then one "key" per key) into the writer's open block.  1; failures of
** the writer are raised.
*/
int32_t EnvSave(const Env *env, BlkWrite writer) {
  if (!env || !writer)
    return 0;
  if (env->pre != ENV_BEH_CONSTANT || env->post != ENV_BEH_CONSTANT) {
    uint32_t ends[2] = {(uint32_t)env->pre, (uint32_t)env->post};
    BlkWriteBlock(writer, kEndsBlock, BLKOPEN_ONELINE);
    BlkWriteU4(writer, ends, 2);
    Check(BlkWriteEnd(writer));
  }
  for (const EnvKey *k = EnvHead(env); k; k = EnvKeyNext(k)) {
    BlkWriteBlock(writer, kKeyBlock, BLKOPEN_ONELINE);
    float t = ToFloat(k->time);
    BlkWriteFP(writer, &t, 1);
    BlkWriteU4(writer, &k->flags, 1);
    WriteSide(env, writer, &k->side[0]);
    if (k->flags & (ENVKEY_BREAK_VALUE | ENVKEY_BREAK_SLOPE | ENVKEY_BREAK_WEIGHT))
      WriteSide(env, writer, &k->side[1]);
    Check(BlkWriteEnd(writer));
  }
  return 1;
}

/*
** EnvLoad: replaces the envelope's keys and behaviours by those of the
** blocks in the reader's open block.  The old keys go with an undoable
** clear step (which, whenever undo records, also gives the old keys and
** behaviours back on undo).  The keys load sorted, near-equal times merged;
** no event.  1; a failure of the reader or the undo service is raised,
** the keys read before a reader's failure staying in the envelope.
*/
int32_t EnvLoad(Env *env, BlkRead reader) {
  if (!env || !reader)
    return 0;
  EnvKeysClearStep(env, 1);
  env->pre = env->post = ENV_BEH_CONSTANT;
  env->hintStart = env->hintEnd = NULL;
  LoadState *st = (LoadState *)StdAlloc(sizeof *st);
  if (!st)
    return 0;
  NewList(&st->keys);
  KxResult code = 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(&code);
  } else {
    ReadBlocks(env, reader, st);
    CkptEnd();
  }
  Install(env, st);
  EnvFreeKeyList(&st->keys);
  FreeHeap(st, sizeof *st);
  EnvSettleAll(env);
  if (code < 0)
    CkptRecover(code);
  return code < 0 ? 0 : 1;
}

/* EnvIOInit: installs the save and load hooks (null clears both). */
void EnvIOInit(const EnvIOHooks *hooks) {
  gHooks.save = hooks ? hooks->save : NULL;
  gHooks.load = hooks ? hooks->load : NULL;
}

/* EnvSaveLWIO, EnvLoadLWIO: call the hook with the arguments as given; 0
** without a hook. */
int32_t EnvSaveLWIO(void *a, void *b, void *c, void *d, void *e) {
  return gHooks.save ? gHooks.save(a, b, c, d, e) : 0;
}

int32_t EnvLoadLWIO(void *a, void *b, void *c, void *d) {
  return gHooks.load ? gHooks.load(a, b, c, d) : 0;
}
