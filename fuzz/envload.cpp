/*
** Fuzzing harness: envelope and gradient blocks (EnvLoad, GradLoad) read
** from any bytes.  The first byte picks the block form (its value modulo 3:
** binary, text, XML) and what is read (the value divided by 3, modulo 3: a
** floating-point envelope, an integer envelope, a gradient); the rest is the
** stream, the blocks at its top level.  What loads must hold its keys in
** time order, evaluate everywhere, and write blocks that read back into the
** same blocks.
*/
#include <math.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/strm.h>
#include <brevik/undo.h>
#include <talmor/grad.h>

#include "fuzz.h"

namespace {

void ReadDestroyArm(void *s) { StrmReadDestroy((StrmRead *)s); }
void WriteDestroyArm(void *s) { StrmWriteDestroy((StrmWrite *)s); }
void ReaderArm(void *r) { BlkReadDestroy((BlkRead)r); }
void WriterArm(void *w) { BlkWriteDestroy((BlkWrite)w); }
void EnvArm(void *e) { EnvDestroyNoUndo((Env *)e); }
void GradArm(void *g) { GradDestroyNoUndo((Grad *)g); }

const int32_t kForms[3] = {BLK_FORM_BINARY, BLK_FORM_TEXT, BLK_FORM_XML};

/* A reader of the form over n bytes, armed to be released. */
BlkRead Reader(const void *data, uint64_t n, int32_t form) {
  StrmRead *s = MemStrmReadCreate(data, n, 0);
  if (!s)
    FuzzFail("no memory stream");
  CkptArm1(1, ReadDestroyArm, s);
  BlkRead r = BlkReadCreate(s, form);
  if (!r)
    FuzzFail("no block reader");
  CkptArm1(1, ReaderArm, r);
  return r;
}

/* What an envelope or a gradient writes in the form, in a stream armed to be
** released. */
StrmWrite *Written(const Env *env, const Grad *grad, int32_t form) {
  StrmWrite *s = MemStrmWriteCreate(0);
  CkptArm1(1, WriteDestroyArm, s);
  BlkWrite w = BlkWriteCreate(s, form);
  if (!w)
    FuzzFail("no block writer");
  CkptArm1(1, WriterArm, w);
  if (env)
    EnvSave(env, w);
  else
    GradSave(grad, w);
  return s;
}

void CheckEnvelope(Env *env) {
  const EnvKey *prev = NULL;
  for (EnvKey *k = EnvFirstKey(env); k; k = EnvNextKey(env, EnvKeyTime(k))) {
    if (prev && !(EnvKeyTime(k) - EnvKeyTime(prev) >= ENV_TIME_TOLERANCE))
      FuzzFail("keys out of time order");
    prev = k;
  }
  double first = 0, last = 0, lo, hi;
  EnvBoundsTime(env, &first, &last);
  const double times[] = {first - 3.5, first, (first + last) / 2, last, last + 7.25, 1e30, -1e30};
  for (double t : times) {
    EnvEvaluate(env, t);
    EnvEvaluateInt(env, t);
  }
  if (EnvIsKeyed(env))
    EnvBoundsValue(env, first - 1, last + 1, &lo, &hi);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzStartup();
  if (!UndoSysStartup())
    FuzzFail("the undo system did not start");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzStartup();
  static int started = UndoSysStartup(); /* undo stays suspended: edits are made at once */
  (void)started;
  if (size < 1)
    return 0;
  int32_t form = kForms[data[0] % 3];
  int what = data[0] / 3 % 3;
  if (CKPT_BEGIN()) {
    CkptSuckCode(nullptr);
    return 0;
  }
  Env *volatile env = NULL, *volatile again = NULL;
  Grad *volatile grad = NULL, *volatile gradAgain = NULL;
  if (what < 2) {
    env = what ? EnvCreateInt(NULL) : EnvCreate(NULL);
    again = what ? EnvCreateInt(NULL) : EnvCreate(NULL);
    CkptArm1(1, EnvArm, env);
    CkptArm1(1, EnvArm, again);
  } else {
    grad = GradCreate(NULL);
    gradAgain = GradCreate(NULL);
    if (!grad || !gradAgain)
      FuzzFail("no gradient");
    CkptArm1(1, GradArm, grad);
    CkptArm1(1, GradArm, gradAgain);
  }
  KxResult code = 0;
  BlkRead r = Reader(data + 1, size - 1, form);
  if (CKPT_BEGIN()) {
    CkptSuckCode(&code);
  } else {
    if (env)
      EnvLoad(env, r);
    else
      GradLoad(grad, r);
    CkptEnd();
  }
  if (env) {
    CheckEnvelope(env);
  } else {
    for (GradKey *k = GradFirstKey(grad); k; k = GradNextKey(grad, GradKeyTime(k)))
      ;
    Env *curve = GradGetEnvelope(grad, 0);
    if (curve)
      CheckEnvelope(curve);
  }
  /* Written, read back and written again: the same bytes. */
  StrmWrite *first = Written(env, grad, form);
  BlkRead back = Reader(first->data, first->size, form);
  if (env)
    EnvLoad(again, back);
  else
    GradLoad(gradAgain, back);
  StrmWrite *second = Written(again, gradAgain, form);
  if (first->size != second->size ||
      (first->size && memcmp(first->data, second->data, (size_t)first->size) != 0))
    FuzzFail("blocks written did not read back the same");
  (void)code;
  CkptEnd();
  return 0;
}
