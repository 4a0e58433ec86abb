/*
** Transform matrices: the matrix rules of the transform kinds, transform
** programs (the instance data of the kind modifiers and of "xfrmcore"),
** the "$inverse" modifier, the standard transform values and matrices
** outside an evaluation, and the backward solution of a stack.
**
** A program is a block of steps ended by a null step; its evaluation runs
** the steps over one running matrix and writes it to attribute 0.  The
** still-valid check rebuilds the program without an evaluation object
** (attribute indexes counted from 0) against the instance's steps: a
** mismatch raises 0x80000007, which the check turns into "not valid".
*/
#include <math.h>
#include <string.h>

#include <atomic>

#include <brevik/heap.h>

#include "iloc/ilocint.h"

namespace {

std::atomic<int32_t> gDefaultOrder{4};

/* The axes of each rotation order, first applied first. */
const int32_t kOrders[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};

int32_t ClampOrder(int32_t order) { return order < 0 ? 0 : order > 5 ? 5 : order; }

void MakeTranslation(Matrix4 *m, double x, double y, double z) {
  Matrix4Ident(m);
  m->m[3][0] = x;
  m->m[3][1] = y;
  m->m[3][2] = z;
}

void MakeScale(Matrix4 *m, double x, double y, double z) {
  Matrix4Ident(m);
  m->m[0][0] = x;
  m->m[1][1] = y;
  m->m[2][2] = z;
}

void MakeShear(Matrix4 *m, double xy, double xz, double yz) {
  Matrix4Ident(m);
  m->m[1][0] = xy;
  m->m[2][0] = xz;
  m->m[2][1] = yz;
}

/* r = a r (column-vector 3x3 matrices). */
void PreMultiply(Matrix *r, const Matrix *a) {
  Matrix out;
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++)
      out.m[i][j] = a->m[i][0] * r->m[0][j] + a->m[i][1] * r->m[1][j] + a->m[i][2] * r->m[2][j];
  *r = out;
}

void AxisRotation(Matrix *a, int32_t axis, double t) {
  double c = cos(t), s = sin(t);
  memset(a, 0, sizeof *a);
  int32_t u = (axis + 1) % 3, v = (axis + 2) % 3;
  a->m[axis][axis] = 1.0;
  a->m[u][u] = c;
  a->m[u][v] = -s;
  a->m[v][u] = s;
  a->m[v][v] = c;
}

/* ---- Program building ------------------------------------------------------------------------ */

void BuilderInit(XfrmBuilder *b, CineItem *item, void *userData, CineModEvalObj *eval,
                 const XfrmStep *check) {
  memset(b, 0, sizeof *b);
  b->scene = CineItemContext(item);
  b->userData = userData;
  b->eval = eval;
  b->check = check;
}

void BuilderFree(void *p) {
  XfrmBuilder *b = (XfrmBuilder *)p;
  if (b->steps)
    FreeHeap(b->steps, sizeof(XfrmStep) * b->max);
  b->steps = NULL;
  b->max = b->count = 0;
}

uint32_t StepCount(const XfrmStep *steps) {
  uint32_t n = 0;
  while (steps[n].fn)
    n++;
  return n;
}

void FreeProgram(XfrmStep *steps) {
  if (steps)
    FreeHeap(steps, sizeof(XfrmStep) * (StepCount(steps) + 1));
}

/* Builds the program of the item by the definition's builder. */
void Build(XfrmBuilder *b, CineItem *item) {
  const XfrmProgramDef *def = (const XfrmProgramDef *)b->userData;
  XfrmBuilder_Channel(b, item, 0, 1);
  def->build(b, item);
}

void *ProgramAlloc(void *userData, CineModEvalObj *eval, CineItem *item, XObject) {
  XfrmBuilder b;
  BuilderInit(&b, item, userData, eval, NULL);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(1, BuilderFree, &b);
  Build(&b, item);
  XfrmStep *steps = (XfrmStep *)StdAlloc(sizeof(XfrmStep) * (b.count + 1));
  if (b.count)
    memcpy(steps, b.steps, sizeof(XfrmStep) * b.count);
  CkptEnd();
  return steps;
}

void ProgramEvaluate(void *, void *instance, CineModAttrs *attrs, void *) {
  Matrix4 running;
  Matrix4Ident(&running);
  for (const XfrmStep *s = (const XfrmStep *)instance; s->fn; s++)
    s->fn(attrs, s, &running);
  Matrix4 *out = (Matrix4 *)CineEval2AttrWriteVal(attrs, 0);
  if (out)
    *out = running;
}

int32_t ProgramStillValid(void *userData, void *instance, CineItem *item, void *) {
  XfrmBuilder b;
  BuilderInit(&b, item, userData, NULL, (const XfrmStep *)instance);
  if (CKPT_BEGIN()) {
    if (CkptLatchCode() == XFRM_E_MISMATCH)
      return 0;
    CkptPropagate();
    return 0;
  }
  Build(&b, item);
  if (b.check[b.checked].fn)
    CkptRecover(XFRM_E_MISMATCH);
  CkptEnd();
  return 1;
}

void ProgramFree(void *, void *instance) { FreeProgram((XfrmStep *)instance); }

/* The transform-kind modifiers: only for a `matrix` no channel link drives. */
int32_t KindTest(void *, CineItem *item) { return !Xfrm_ChannelLinked(item, XFRM_CHAN_MATRIX); }

/* Declares channels 2 to 4 (after the order for a rotation) and adds the
** kind's step reading them. */
void BuildThree(XfrmBuilder *b, CineItem *item, XfrmStepFn fn, int32_t withOrder) {
  int32_t first = XfrmBuilder_Channel(b, item, withOrder ? XFRM_CHAN_ORDER : XFRM_CHAN_X, 0);
  for (int32_t c = withOrder ? XFRM_CHAN_X : XFRM_CHAN_Y; c <= XFRM_CHAN_Z; c++)
    XfrmBuilder_Channel(b, item, c, 0);
  XfrmBuilder_Step(b, fn, first, NULL);
}

void BuildTranslation(XfrmBuilder *b, CineItem *item) { BuildThree(b, item, XfrmStep_Translate, 0); }
void BuildRotation(XfrmBuilder *b, CineItem *item) { BuildThree(b, item, XfrmStep_Rotate, 1); }
void BuildScale(XfrmBuilder *b, CineItem *item) { BuildThree(b, item, XfrmStep_Scale, 0); }
void BuildShear(XfrmBuilder *b, CineItem *item) { BuildThree(b, item, XfrmStep_Shear, 0); }

/* "xfrmcore": identity, then one compose per transform of the stack. */
void BuildCore(XfrmBuilder *b, CineItem *item) {
  XfrmBuilder_Step(b, XfrmStep_Identity, 0, NULL);
  HyGraph *hg = XfrmCoreGraph(CineItemContext(item));
  int32_t n = hg ? HyGraphRevCount(hg, item) : 0;
  for (int32_t i = 0; i < n; i++)
    XfrmBuilder_Step(b, XfrmStep_Compose, 0, (CineItem *)HyGraphRevByIndex(hg, item, i));
}

/* ---- "$inverse" ----------------------------------------------------------------------------- */

int32_t InverseTest(void *, CineItem *item) {
  HyGraph *hg = XfrmLocalGraph(CineItemContext(item));
  return CineItemType(item) == XFRM_TYPE_TRANSFORM && hg && HyGraphRevCount(hg, item) > 0;
}

void FreeInverse(void *p) { FreeHeap(p, sizeof(XfrmInverseInst)); }

void *InverseAlloc(void *, CineModEvalObj *eval, CineItem *item, XObject) {
  CineItem *partner = (CineItem *)HyGraphRevLink(XfrmLocalGraph(CineItemContext(item)), item);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  XfrmInverseInst *inst = (XfrmInverseInst *)StdAlloc(sizeof *inst);
  CkptArm1(0, FreeInverse, inst);
  inst->partner = partner;
  inst->partnerType = CineItemType(partner);
  CineEval2AddChannel(eval, partner, XFRM_CHAN_MATRIX, CINE_MODCHAN_INPUT);
  CineEval2AddChannel(eval, item, XFRM_CHAN_MATRIX, CINE_MODCHAN_OUTPUT);
  CkptEnd();
  return inst;
}

/* A translation's inverse negates its offset, a rotation's is its
** transpose; a scale's and any other partner's is the identity. */
void InverseEvaluate(void *, void *instance, CineModAttrs *attrs, void *) {
  const XfrmInverseInst *inst = (const XfrmInverseInst *)instance;
  const Matrix4 *p = (const Matrix4 *)CineEval2AttrReadVal(attrs, 0);
  Matrix4 *out = (Matrix4 *)CineEval2AttrWriteVal(attrs, 1);
  if (!out)
    return;
  Matrix4Ident(out);
  if (!p)
    return;
  if (inst->partnerType == XFRM_TYPE_TRANSLATION) {
    MakeTranslation(out, -p->m[3][0], -p->m[3][1], -p->m[3][2]);
  } else if (inst->partnerType == XFRM_TYPE_ROTATION) {
    *out = *p;
    Matrix4Transpose(out);
  }
}

int32_t InverseStillValid(void *, void *instance, CineItem *item, void *) {
  HyGraph *hg = XfrmLocalGraph(CineItemContext(item));
  return hg && HyGraphRevLink(hg, item) == ((XfrmInverseInst *)instance)->partner;
}

void InverseFree(void *, void *instance) { FreeInverse(instance); }

/* "xfrmcore": only for items with links in "xfrmCore". */
int32_t CoreTest(void *, CineItem *item) {
  HyGraph *hg = XfrmCoreGraph(CineItemContext(item));
  return hg && (HyGraphRevCount(hg, item) > 0 || HyGraphFwdCount(hg, item) > 0);
}

/* The matrix of a transform built from stored values (time 0), or 0 for a
** plain transform. */
int32_t StoredMatrix(CineAction *action, CineItem *x, Matrix4 *out) {
  double v[3];
  for (int32_t i = 0; i < 3; i++)
    v[i] = CineActionValue(action, x, XFRM_CHAN_X + i, 0.0);
  switch (CineItemType(x)) {
  case XFRM_TYPE_TRANSLATION:
    MakeTranslation(out, v[0], v[1], v[2]);
    return 1;
  case XFRM_TYPE_ROTATION:
    Xfrm_RotationMatrix(out, CineActionValueInt(action, x, XFRM_CHAN_ORDER, 0.0), v[0], v[1], v[2]);
    return 1;
  case XFRM_TYPE_SCALE:
    MakeScale(out, v[0], v[1], v[2]);
    return 1;
  case XFRM_TYPE_SHEAR:
    MakeShear(out, v[0], v[1], v[2]);
    return 1;
  default:
    Matrix4Ident(out);
    return 0;
  }
}

int32_t IsValueType(CineItem *x) {
  int32_t type = CineItemType(x);
  return type >= XFRM_TYPE_TRANSLATION && type <= XFRM_TYPE_SHEAR;
}

void MissingValues(XfrmStdKind kind, Vector *out) {
  double d = kind == XFRM_STD_SCALE ? 1.0 : 0.0;
  out->x = out->y = out->z = d;
}

/* A transform's matrix in the evaluation (identity when it cannot be read). */
void EvalMatrix(CineEval *eval, CineItem *x, Matrix4 *out) {
  const Matrix4 *m = (const Matrix4 *)CineEvalChannelVal(eval, x, XFRM_CHAN_MATRIX);
  if (m)
    *out = *m;
  else
    Matrix4Ident(out);
}

}  // namespace

/* ---- Program records of the unit ----------------------------------------------------------- */

const CineMod2Callbacks Xfrm_KindCallbacks = {
    KindTest, ProgramAlloc, ProgramEvaluate, ProgramStillValid, ProgramFree, NULL,
    NULL,     NULL,         NULL,            NULL,              NULL,        NULL};
const CineMod2Callbacks Xfrm_CoreCallbacks = {
    CoreTest, ProgramAlloc, ProgramEvaluate, ProgramStillValid, ProgramFree, NULL,
    NULL,     NULL,         NULL,            NULL,              NULL,        NULL};
const CineMod2Callbacks Xfrm_InverseCallbacks = {
    InverseTest, InverseAlloc, InverseEvaluate, InverseStillValid, InverseFree, NULL,
    NULL,        NULL,         NULL,            NULL,              NULL,        NULL};

const XfrmProgramDef Xfrm_TranslationProgram = {BuildTranslation};
const XfrmProgramDef Xfrm_RotationProgram = {BuildRotation};
const XfrmProgramDef Xfrm_ScaleProgram = {BuildScale};
const XfrmProgramDef Xfrm_ShearProgram = {BuildShear};
const XfrmProgramDef Xfrm_CoreProgram = {BuildCore};

/* XfrmBuilder_Channel: declares the item's channel (output non-zero: write
** mode 2, else read mode 1) and gives its attribute index; without an
** evaluation object the next index of the count.  Raises the declaration's
** failure. */
int32_t XfrmBuilder_Channel(XfrmBuilder *b, CineItem *item, int32_t channel, int32_t output) {
  if (!b->eval)
    return b->counter++;
  return CineEval2AddChannel(b->eval, item, channel, output ? CINE_MODCHAN_OUTPUT : CINE_MODCHAN_INPUT);
}

/* XfrmBuilder_Step: appends a step (a compose step first declares its
** transform's `matrix` as input and reads it); in still-valid mode compares
** it with the instance's next step instead and raises 0x80000007 on a
** difference.  Raises 0x80000002. */
void XfrmBuilder_Step(XfrmBuilder *b, XfrmStepFn fn, int32_t first, CineItem *xfrm) {
  if (xfrm)
    first = XfrmBuilder_Channel(b, xfrm, XFRM_CHAN_MATRIX, 0);
  if (b->check) {
    const XfrmStep *want = &b->check[b->checked];
    if (!want->fn || want->fn != fn || want->first != first || want->xfrm != xfrm)
      CkptRecover(XFRM_E_MISMATCH);
    b->checked++;
    return;
  }
  if (b->count == b->max) {
    uint32_t grown = b->max ? b->max * 2 : 8;
    b->steps = (XfrmStep *)StdRealloc(b->steps, sizeof(XfrmStep) * b->max, sizeof(XfrmStep) * grown);
    b->max = grown;
  }
  b->steps[b->count].fn = fn;
  b->steps[b->count].first = first;
  b->steps[b->count].xfrm = xfrm;
  b->count++;
}

/* ---- Matrix rules ---------------------------------------------------------------------------- */

/* Xfrm_RotationMatrix: R = identity, then for each axis of the order R =
** Raxis(angle) R (a zero angle leaves it); m = identity with the transpose
** of R in its 3x3 block.  An order outside 0 to 5 is clamped. */
void Xfrm_RotationMatrix(Matrix4 *m, int32_t order, double ax, double ay, double az) {
  const double angles[3] = {ax, ay, az};
  Matrix r = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, a;
  const int32_t *axes = kOrders[ClampOrder(order)];
  for (int32_t k = 0; k < 3; k++) {
    double t = angles[axes[k]];
    if (t == 0.0)
      continue;
    AxisRotation(&a, axes[k], t);
    PreMultiply(&r, &a);
  }
  Matrix4Ident(m);
  Matrix4SetSubMatrix(m, &r, 1);
}

/* Xfrm_ZeroRule: when one or two factors compare equal to 0, each of them
** becomes 0.0001; all three stay 0. */
void Xfrm_ZeroRule(double *s0, double *s1, double *s2) {
  double *s[3] = {s0, s1, s2};
  int32_t zeros = 0;
  for (double *p : s)
    zeros += DCompare(*p, 0.0) == 0;
  if (zeros == 1 || zeros == 2)
    for (double *p : s)
      if (DCompare(*p, 0.0) == 0)
        *p = 0.0001;
}

void XfrmStep_Translate(CineModAttrs *attrs, const XfrmStep *step, Matrix4 *running) {
  MakeTranslation(running, CineEval2AttrGetFloat(attrs, step->first),
                  CineEval2AttrGetFloat(attrs, step->first + 1),
                  CineEval2AttrGetFloat(attrs, step->first + 2));
}

void XfrmStep_Rotate(CineModAttrs *attrs, const XfrmStep *step, Matrix4 *running) {
  Xfrm_RotationMatrix(running, CineEval2AttrGetInt(attrs, step->first),
                      CineEval2AttrGetFloat(attrs, step->first + 1),
                      CineEval2AttrGetFloat(attrs, step->first + 2),
                      CineEval2AttrGetFloat(attrs, step->first + 3));
}

void XfrmStep_Scale(CineModAttrs *attrs, const XfrmStep *step, Matrix4 *running) {
  double x = CineEval2AttrGetFloat(attrs, step->first), y = CineEval2AttrGetFloat(attrs, step->first + 1),
         z = CineEval2AttrGetFloat(attrs, step->first + 2);
  Xfrm_ZeroRule(&x, &y, &z);
  MakeScale(running, x, y, z);
}

void XfrmStep_Shear(CineModAttrs *attrs, const XfrmStep *step, Matrix4 *running) {
  MakeShear(running, CineEval2AttrGetFloat(attrs, step->first),
            CineEval2AttrGetFloat(attrs, step->first + 1),
            CineEval2AttrGetFloat(attrs, step->first + 2));
}

void XfrmStep_Identity(CineModAttrs *, const XfrmStep *, Matrix4 *running) { Matrix4Ident(running); }

/* A matrix that cannot be read leaves the running matrix as it is. */
void XfrmStep_Compose(CineModAttrs *attrs, const XfrmStep *step, Matrix4 *running) {
  const Matrix4 *m = (const Matrix4 *)CineEval2AttrReadVal(attrs, step->first);
  if (m)
    Matrix4Compose(running, m);
}

/* ---- Default rotation order ------------------------------------------------------------------- */

void XfrmSetDefaultRotationOrder(int32_t order) {
  gDefaultOrder.store((uint32_t)order > 5u ? 4 : order, std::memory_order_relaxed);
}

int32_t XfrmDefaultRotationOrder(void) { return gDefaultOrder.load(std::memory_order_relaxed); }

/* ---- Standard transform values and matrices --------------------------------------------------- */

int32_t XfrmStdTransformValues(CineEval *eval, CineAction *action, CineItem *item, XfrmStdKind kind,
                               Vector *out, double time) {
  CineItem *x = XfrmGetStdTransform(item, kind, 0);
  if (!x || !IsValueType(x)) {
    MissingValues(kind, out);
    return 0;
  }
  double v[3];
  for (int32_t i = 0; i < 3; i++)
    v[i] = eval ? CineEvalChannel(eval, x, XFRM_CHAN_X + i) : CineActionValue(action, x, XFRM_CHAN_X + i, time);
  out->x = v[0];
  out->y = v[1];
  out->z = v[2];
  return 1;
}

int32_t XfrmStdTransformValues_Attr(CineModAttrs *attrs, int32_t first, CineItem *item,
                                    XfrmStdKind kind, Vector *out) {
  CineItem *x = XfrmGetStdTransform(item, kind, 0);
  if (!x || !IsValueType(x)) {
    MissingValues(kind, out);
    return 0;
  }
  out->x = CineEval2AttrGetFloat(attrs, first);
  out->y = CineEval2AttrGetFloat(attrs, first + 1);
  out->z = CineEval2AttrGetFloat(attrs, first + 2);
  return 1;
}

/* XfrmStdTransformValueInputs: raises the declaration failures. */
int32_t XfrmStdTransformValueInputs(CineModEvalObj *eval, CineItem *item, XfrmStdKind kind) {
  CineItem *x = XfrmGetStdTransform(item, kind, 0);
  if (!x)
    return 0;
  int32_t first = CineEval2AddChannel(eval, x, XFRM_CHAN_X, CINE_MODCHAN_INPUT);
  CineEval2AddChannel(eval, x, XFRM_CHAN_Y, CINE_MODCHAN_INPUT);
  CineEval2AddChannel(eval, x, XFRM_CHAN_Z, CINE_MODCHAN_INPUT);
  if (CineItemType(x) == XFRM_TYPE_ROTATION)
    CineEval2AddChannel(eval, x, XFRM_CHAN_ORDER, CINE_MODCHAN_INPUT);
  return first;
}

/* XfrmStdTransformMatrix: the stored form follows the step rules with the
** order clamped to 0 to 5 and the scale without its zero rule. */
int32_t XfrmStdTransformMatrix(CineEval *eval, CineAction *action, CineItem *item, XfrmStdKind kind,
                               Matrix4 *out) {
  CineItem *x = XfrmGetStdTransform(item, kind, 0);
  if (!x) {
    Matrix4Ident(out);
    return 0;
  }
  if (eval)
    EvalMatrix(eval, x, out);
  else
    StoredMatrix(action, x, out);
  return 1;
}

/*
** XfrmExtractTransform: creates the standard transform when missing (raises
** the creation's failures), then solves the stack backwards with the
** matrices of the evaluation.  1; 0 with out = identity when the transform
** cannot be made or a matrix of the stack is singular.
*/
int32_t XfrmExtractTransform(CineEval *eval, CineItem *item, XfrmStdKind kind, const Matrix4 *wanted,
                             Matrix4 *out) {
  Matrix4Ident(out);
  CineItem *x = XfrmGetStdTransform(item, kind, 1);
  HyGraph *hg = x ? XfrmCoreGraph(CineItemContext(item)) : NULL;
  int32_t k = hg ? HyGraphRevTest(hg, item, x) : -1;
  if (k < 0)
    return 0;
  int32_t n = HyGraphRevCount(hg, item);
  Matrix4 acc, t;
  Matrix4Ident(&acc);
  for (int32_t i = k - 1; i >= 0; i--) {
    EvalMatrix(eval, (CineItem *)HyGraphRevByIndex(hg, item, i), &t);
    if (!Matrix4CompInv(&acc, &t))
      return 0;
  }
  Matrix4Compose(&acc, wanted);
  for (int32_t i = n - 1; i > k; i--) {
    EvalMatrix(eval, (CineItem *)HyGraphRevByIndex(hg, item, i), &t);
    if (!Matrix4CompInv(&acc, &t))
      return 0;
  }
  *out = acc;
  return 1;
}

/* XfrmBuildTransform: the stack's product, xfrm contributing replacement
** and its "xfrmLocal" partner the replacement's inverse (the replacement
** itself when singular). */
void XfrmBuildTransform(CineEval *eval, CineItem *item, CineItem *xfrm, const Matrix4 *replacement,
                        Matrix4 *out) {
  Matrix4Ident(out);
  Cinema *scene = CineItemContext(item);
  HyGraph *hg = XfrmCoreGraph(scene), *local = XfrmLocalGraph(scene);
  CineItem *partner = local && xfrm ? (CineItem *)HyGraphFwdLink(local, xfrm) : NULL;
  Matrix4 inverse, t;
  Matrix4CopyInv(&inverse, replacement);
  int32_t n = hg ? HyGraphRevCount(hg, item) : 0;
  for (int32_t i = 0; i < n; i++) {
    CineItem *x = (CineItem *)HyGraphRevByIndex(hg, item, i);
    if (x == xfrm)
      Matrix4Compose(out, replacement);
    else if (partner && x == partner)
      Matrix4Compose(out, &inverse);
    else {
      EvalMatrix(eval, x, &t);
      Matrix4Compose(out, &t);
    }
  }
}
