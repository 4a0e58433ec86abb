/*
** Gradient stacks: chains of filters mapping an input value to an output
** value, the value type "gradstack" whose values hold one stack, and the
** object type "gradstack.eval" that hands a stack to plug-ins.
**
** A chain is released from the top: each filter loses one count, and only
** a filter whose count reaches 0 is freed, together with the next one down
** the same way; the first filter still counted by someone else ends the
** walk, since everything below it is shared.  Only envelope filters have
** an input range; filters of other kinds are never read as envelopes.
*/
#include <float.h>
#include <math.h>
#include <string.h>

#include <brevik/heap.h>
#include <brevik/mt.h>
#include <brevik/umath.h>
#include <brevik/undo.h>
#include <brevik/value.h>
#include <brevik/valkind.h>

#include "grad/gradint.h"

namespace {

/* The data of the built-in filters: an envelope filter has its private
** envelope copy and its weight in a; a linear filter no envelope, its
** factor in a and its offset in b. */
struct BuiltInData {
  Env *env;
  double a;
  double b;
};

const GUID kEvalIID = {0xACCD7C33, 0xD246, 0x4FE5, {0xAB, 0xA0, 0x07, 0x9F, 0x22, 0x5B, 0xBB, 0x34}};
const GUID kValue2IID = {0x83065459, 0xD9EA, 0x11E8, {0xAE, 0xB4, 0xE2, 0x00, 0xE9, 0x30, 0x97, 0x01}};

/* An empty range: the bounds a stack without an envelope reports. */
const double kRangeEmpty = 33600000.0;

/* 1 when x is not a finite 32-bit float. */
bool OutOfRange(double x) {
  if (!(fabs(x) <= (double)FLT_MAX))
    return true; /* beyond the float range, infinite or not a number */
  return IEEEFloatTest((float)x) != 0;
}

void ReleaseChain(GradFilter *f) {
  while (f && MTDecrement(&f->count) == 0) {
    GradFilter *below = f->below;
    if (f->release)
      f->release(f->data);
    FreeHeap(f, sizeof *f);
    f = below;
  }
}

void HoldFilter(GradFilter *f) {
  if (f)
    MTIncrement(&f->count);
}

/* Both built-in kinds: the envelope copy, then the data. */
void ReleaseBuiltIn(void *data) {
  BuiltInData *d = (BuiltInData *)data;
  if (d->env)
    EnvDestroyNoUndo(d->env);
  FreeHeap(d, sizeof *d);
}

/* New built-in data, released by the caller's frame on a failure: the push
** is the last step of the callers, after which the data is the stack's. */
BuiltInData *NewBuiltIn(double a, double b) {
  BuiltInData *d = (BuiltInData *)StdAlloc(sizeof *d);
  d->env = NULL;
  d->a = a;
  d->b = b;
  CkptArm1(0, ReleaseBuiltIn, d);
  return d;
}

double EvaluateEnvelope(void *data, GradFilter **below, double x) {
  const BuiltInData *d = (const BuiltInData *)data;
  double v = EnvEvaluate(d->env, x);
  if (d->a == 0.0)
    return v;
  return v + d->a * GradFilterEvaluate(below, x);
}

double EvaluateLinear(void *data, GradFilter **below, double x) {
  const BuiltInData *d = (const BuiltInData *)data;
  if (d->a == 0.0)
    return d->b;
  return d->a * GradFilterEvaluate(below, x) + d->b;
}

/* ---- The value type "gradstack" --------------------------------------------------- */

/* A value is a cell holding one stack, and one count of it. */
void *ValueAlloc(ExoType *) {
  GradStack **cell = (GradStack **)StdAlloc(sizeof(GradStack *));
  *cell = NULL;
  if (CKPT_BEGIN()) {
    FreeHeap(cell, sizeof *cell);
    CkptPropagate();
    return NULL;
  }
  *cell = GradStackCreate();
  CkptEnd();
  return cell;
}

void ValueFree(ExoType *, void *value) {
  if (!value)
    return;
  GradStack **cell = (GradStack **)value;
  GradStackDestroy(*cell);
  FreeHeap(cell, sizeof *cell);
}

void *ValueInfo(ExoType *, void *value, uint32_t op, void *) {
  GradStack **cell = (GradStack **)value;
  if (!cell)
    return NULL;
  switch (op) {
  case EXO_I_RAWPTR:
    return *cell;
  case EXO_I_OBJECT:
    return *cell ? XObjectAllocate(GRADSTACK_OBJECT_NAME, *cell, NULL) : NULL;
  default:
    return NULL;
  }
}

/* Puts the stack made by make(from) in the cell, releasing the one it held;
** 1, or -1 when making it failed (the cell keeps its stack). */
int32_t ReplaceStack(GradStack **cell, GradStack *from, bool copy) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return -1;
  }
  GradStack *next = copy && from ? GradStackCopy(from) : GradStackCreate();
  CkptEnd();
  if (!next)
    return -1;
  GradStack *old = *cell;
  *cell = next;
  GradStackDestroy(old);
  return 1;
}

int32_t ValueMethod(ExoType *, void *value, uint32_t op, void *arg) {
  GradStack **cell = (GradStack **)value;
  if (!cell)
    return -1;
  switch (op) {
  case EXO_M_CLEAR:
    return ReplaceStack(cell, NULL, false);
  case EXO_M_COPY:
    return ReplaceStack(cell, arg ? *(GradStack **)arg : NULL, true);
  case EXO_M_SET:
    return ReplaceStack(cell, (GradStack *)arg, true);
  default:
    return -1;
  }
}

ExoType gValueType = {GRADSTACK_TYPE_NAME, 0, sizeof(GradStack *), ValueAlloc, ValueFree, ValueInfo,
                      ValueMethod};

/* ---- The object type "gradstack.eval" ------------------------------------------------ */

GradStack *StackOf(XObject self) { return (GradStack *)((XCOMInstance *)self->instance)->data; }

/* The object holds one count of its stack while it is referenced. */
void StackObjectRef(void *data, int32_t first) {
  GradStack *stack = (GradStack *)data;
  if (first)
    GradStackAddRef(stack);
  else
    GradStackDestroy(stack);
}

double ObjEvaluate(XObject self, double x) { return GradStackEvaluate(StackOf(self), x); }

KxResult ObjHold(XObject self) {
  GradStackAddRef(StackOf(self));
  return 0;
}

KxResult ObjDrop(XObject self) {
  GradStackDestroy(StackOf(self));
  return 0;
}

KxResult ObjClone(XObject, XObject *out) {
  if (out)
    *out = NULL;
  return KXe_NOTIMPL;
}

/* The other object's stack, or null when it is not a stack object. */
GradStack *PeerStack(XObject other) {
  const char *type = XObjectType(other);
  return type && strcmp(type, GRADSTACK_OBJECT_NAME) == 0 ? StackOf(other) : NULL;
}

/* Shares the other stack's chain in place of this one's; the stack's own
** count stays as it is.  The other chain is held before this one goes, so
** that copying a stack onto itself keeps it. */
KxResult ObjCopy(XObject self, XObject other) {
  GradStack *to = StackOf(self), *from = PeerStack(other);
  if (!to || !from)
    return KXe_BADARG;
  GradFilter *top = from->top;
  HoldFilter(top);
  ReleaseChain(to->top);
  to->top = top;
  return 0;
}

KxResult ObjCompare(XObject self, XObject other, int32_t *out) {
  GradStack *peer = PeerStack(other);
  if (!peer)
    return KXe_BADARG;
  if (out)
    *out = ComparePointers(StackOf(self), peer);
  return 0;
}

int32_t ObjStorage(XObject) { return 0; }

KxResult ObjTypeName(XObject, const char **out) {
  if (!out)
    return KXe_BADARG;
  *out = GRADSTACK_OBJECT_NAME;
  return 0;
}

void *ObjIntrinsic(XObject) { return NULL; }

#define M(f) (XCOMMethod)(f)
XCOMMethod gEvalMethods[] = {NULL, NULL, NULL, M(ObjEvaluate), M(ObjHold), M(ObjDrop)};
/* Slots 8 to 14 answer 0x80000001, each through its own slot's type. */
XCOMMethod gValueMethods[] = {
    NULL,          NULL,         NULL,
    M(ObjClone),   M(ObjCopy),   M(ObjCompare),  M(ObjStorage),  M(ObjTypeName),
    VALUE2_NI(8),  VALUE2_NI(9), VALUE2_NI(10),  VALUE2_NI(11),  VALUE2_NI(12),
    VALUE2_NI(13), VALUE2_NI(14), M(ObjIntrinsic),
};
#undef M

} // namespace

/* ---- Stacks ----------------------------------------------------------------------------- */

GradStack *GradStackCreate(void) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  GradStack *stack = (GradStack *)StdAlloc(sizeof *stack);
  stack->top = NULL;
  stack->count = 1;
  stack->unused = 0;
  CkptEnd();
  return stack;
}

GradStack *GradStackCopy(GradStack *stack) {
  if (!stack)
    return NULL;
  GradStack *copy = GradStackCreate();
  if (copy) {
    copy->top = stack->top;
    HoldFilter(copy->top);
  }
  return copy;
}

void GradStackAddRef(GradStack *stack) {
  if (stack)
    MTIncrement(&stack->count);
}

void GradStackDestroy(GradStack *stack) {
  if (!stack || MTDecrement(&stack->count) > 0)
    return;
  ReleaseChain(stack->top);
  FreeHeap(stack, sizeof *stack);
}

void GradStackRelease(GradStack *stack) { GradStackDestroy(stack); }

/* Pushes a filter of the kind; raises (the data stays the caller's). */
static void Push(GradStack *stack, int32_t kind, void *source, void *data, GradFilterEvalFunc evaluate,
                 GradFilterReleaseFunc release) {
  GradFilter *f = (GradFilter *)StdAlloc(sizeof *f);
  f->below = stack->top;
  f->evaluate = evaluate;
  f->release = release;
  f->data = data;
  f->count = 1;
  f->kind = kind;
  f->source = source;
  stack->top = f;
}

int32_t GradStackAddFilter(GradStack *stack, void *source, void *data, GradFilterEvalFunc evaluate,
                           GradFilterReleaseFunc release) {
  if (!stack || !evaluate)
    return 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  Push(stack, GRADFILTER_OWN, source, data, evaluate, release);
  CkptEnd();
  return 1;
}

int32_t GradStackAddEnvelope(GradStack *stack, void *source, const Env *envelope, double weight) {
  if (!stack || !envelope)
    return 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  /* The private copy is made directly, without undo steps: evaluation
  ** threads push envelope filters too, and the history is the main
  ** thread's. */
  BuiltInData *d = NewBuiltIn(weight, 0.0);
  d->env = EnvCreate(NULL);
  if (!d->env)
    CkptRecover(KXe_FAILED);
  EnvBulkBegin(d->env);
  CopyKeysDirect(d->env, envelope);
  EnvBulkEnd(d->env);
  Push(stack, GRADFILTER_ENVELOPE, source, d, EvaluateEnvelope, ReleaseBuiltIn);
  CkptEnd();
  return 1;
}

int32_t GradStackAddLinear(GradStack *stack, void *source, double factor, double offset) {
  if (!stack)
    return 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  Push(stack, GRADFILTER_LINEAR, source, NewBuiltIn(factor, offset), EvaluateLinear, ReleaseBuiltIn);
  CkptEnd();
  return 1;
}

double GradFilterEvaluate(GradFilter **cell, double x) {
  if (!cell || !*cell || OutOfRange(x))
    return 0.0;
  GradFilter *f = *cell;
  GradFilter *below = f->below;
  return f->evaluate(f->data, &below, x);
}

double GradStackEvaluate(const GradStack *stack, double x) {
  if (!stack)
    return 0.0;
  GradFilter *top = stack->top;
  return GradFilterEvaluate(&top, x);
}

void GradStackRangeEnv(const GradStack *stack, double *minimum, double *maximum) {
  double lo = kRangeEmpty, hi = -kRangeEmpty;
  const GradFilter *top = stack ? stack->top : NULL;
  Env *env = top && top->kind == GRADFILTER_ENVELOPE ? ((const BuiltInData *)top->data)->env : NULL;
  EnvKey *first = env ? EnvFirstKey(env) : NULL;
  if (first) {
    EnvKey *last = EnvLastKey(env);
    lo = EnvKeyTime(first);
    hi = EnvKeyTime(last ? last : first);
  }
  if (minimum)
    *minimum = lo;
  if (maximum)
    *maximum = hi;
}

/* ---- Type definitions ------------------------------------------------------------------ */

void GradStackDefineTypes(void) {
  /* The object type once while the object model lives (a unit started
  ** again finds it), the value type once per registry. */
  static const char *const kName = GRADSTACK_OBJECT_NAME;
  if (!GUIDClass(GRADSTACK_EVAL_IID_TEXT)) {
    XCOMDefineObject(kName, StackObjectRef);
    XCOMAddInterface(kName, &kEvalIID, gEvalMethods);
    XCOMAddInterface(kName, &kValue2IID, gValueMethods);
    GUIDSetClass(NULL, GRADSTACK_EVAL_IID_TEXT);
  }
  ExoTypeDefine(&gValueType); /* 0 while the registry still holds it */
}
