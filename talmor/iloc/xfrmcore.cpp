/*
** The core transform package's world matrices: the modifiers "$world",
** "$wparent" and "$wpivot", and the accessors through which the rest of
** the system reads local and world transforms.
**
** worldMatrix is the product of the stored world scale, rotation and
** position matrices (channels 4, 3, 2), or, for an item placed by its
** transform stack alone (none of those stored), its localMatrix followed by
** its wParentMatrix; wParentMatrix follows the parent's
** worldMatrix, or a parentMatrix driven by a channel link; the world pivot
** matrices come from worldMatrix and wParentMatrix with the pivot and the
** pivot rotation applied first.  The world position, rotation and scale
** accessors read the stored channels, or, for an item placed by its stack
** alone, the parts of its worldMatrix.
*/
#include <math.h>

#include <brevik/heap.h>
#include <brevik/matrix.h>

#include "iloc/ilocint.h"

namespace {

template <class T>
T *NewInstance() {
  return (T *)StdAlloc(sizeof(T));
}

template <class T>
void FreeInstance(void *, void *instance) {
  FreeHeap(instance, sizeof(T));
}

template <class T>
void FreeArmed(void *p) {
  FreeHeap(p, sizeof(T));
}

const Matrix4 *Read(CineModAttrs *attrs, int32_t index) {
  return index < 0 ? NULL : (const Matrix4 *)CineEval2AttrReadVal(attrs, index);
}

void Copy(Matrix4 *out, const Matrix4 *m) {
  if (m)
    *out = *m;
  else
    Matrix4Ident(out);
}

/* ---- "$world" ------------------------------------------------------------------------------- */

/* 1 when the item has transforms of its own in "xfrmCore". */
int32_t Stacked(CineItem *item) {
  HyGraph *hg = XfrmCoreGraph(CineItemContext(item));
  return hg && HyGraphRevCount(hg, item) > 0;
}

/* 1 when an action of the item's scene stores a world scale, rotation or
** position of the item.  A stored placement (what loaders and callers
** keep) is the item's world as it stands; an item placed by its transform
** stack alone follows the stack (and its parent) at the evaluation's time,
** where it would otherwise stay at the origin whatever its transforms hold
** or however they are keyed.  Read at each evaluation: a value stored
** after an instance was made changes no graph that would replace it. */
int32_t StoredWorld(CineItem *item) {
  for (CineAction *a = CineActionFirst(CineItemContext(item)); a; a = CineActionNext(a))
    for (int32_t c = XFRM_CHAN_WPOS; c <= XFRM_CHAN_WSCL; c++)
      if (ActValue_Find(a, item, c, 0x20, 0.0, NULL))
        return 1;
  return 0;
}

void *WorldAlloc(void *, CineModEvalObj *eval, CineItem *item, XObject) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  XfrmWorldInst *inst = NewInstance<XfrmWorldInst>();
  CkptArm1(0, FreeArmed<XfrmWorldInst>, inst);
  inst->item = item;
  inst->stacked = Stacked(item);
  inst->attr[0] = CineEval2AddChannel(eval, item, XFRM_CHAN_WSCL, CINE_MODCHAN_INPUT);
  inst->attr[1] = CineEval2AddChannel(eval, item, XFRM_CHAN_WROT, CINE_MODCHAN_INPUT);
  inst->attr[2] = CineEval2AddChannel(eval, item, XFRM_CHAN_WPOS, CINE_MODCHAN_INPUT);
  inst->attr[3] = CineEval2AddChannel(eval, item, XFRM_CHAN_WORLD, CINE_MODCHAN_OUTPUT);
  inst->attr[4] = inst->attr[5] = -1;
  if (inst->stacked) {
    inst->attr[4] = CineEval2AddChannel(eval, item, XFRM_CHAN_LOCAL, CINE_MODCHAN_INPUT);
    inst->attr[5] = CineEval2AddChannel(eval, item, XFRM_CHAN_WPARENT, CINE_MODCHAN_INPUT);
  }
  CkptEnd();
  return inst;
}

/* world = S rot pos, where a world scale with one or two zero diagonal
** entries has them replaced by 0.0001; for an item placed by its stack
** alone, world = local wparent. */
void WorldEvaluate(void *, void *instance, CineModAttrs *attrs, void *) {
  const XfrmWorldInst *inst = (const XfrmWorldInst *)instance;
  Matrix4 s, t;
  if (inst->stacked && !StoredWorld(inst->item)) {
    /* The stored inputs are read all the same: a change reaches this
    ** modifier only through an input whose value was made, so a world
    ** value stored later would otherwise leave the stack's world in place. */
    for (int32_t i = 0; i < 3; i++)
      Read(attrs, inst->attr[i]);
    /* Row vectors: the local matrix acts first, then the parent's world. */
    Copy(&s, Read(attrs, inst->attr[4]));
    Copy(&t, Read(attrs, inst->attr[5]));
    Matrix4Compose(&s, &t);
    Matrix4 *out = (Matrix4 *)CineEval2AttrWriteVal(attrs, inst->attr[3]);
    if (out)
      *out = s;
    return;
  }
  Copy(&s, Read(attrs, inst->attr[0]));
  int32_t zeros = 0;
  for (int32_t i = 0; i < 3; i++)
    zeros += DCompare(s.m[i][i], 0.0) == 0;
  if (zeros == 1 || zeros == 2)
    for (int32_t i = 0; i < 3; i++)
      if (DCompare(s.m[i][i], 0.0) == 0)
        s.m[i][i] = 0.0001;
  Copy(&t, Read(attrs, inst->attr[1]));
  Matrix4Compose(&s, &t);
  Copy(&t, Read(attrs, inst->attr[2]));
  Matrix4Compose(&s, &t);
  Matrix4 *out = (Matrix4 *)CineEval2AttrWriteVal(attrs, inst->attr[3]);
  if (out)
    *out = s;
}

int32_t WorldStillValid(void *, void *instance, CineItem *item, void *) {
  const XfrmWorldInst *inst = (const XfrmWorldInst *)instance;
  return inst->item == item && inst->stacked == Stacked(item);
}

/* ---- "$wparent" ----------------------------------------------------------------------------- */

/* The instance's {parent, link} for the item now. */
void ParentOf(CineItem *item, CineItem **parent, int32_t *link) {
  *link = Xfrm_ChannelLinked(item, XFRM_CHAN_PARENT);
  CineItem *p = *link ? NULL : CineItemParent(item);
  *parent = Xfrm_IsLocated(p) ? p : NULL;
}

void *WParentAlloc(void *, CineModEvalObj *eval, CineItem *item, XObject) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  XfrmWParentInst *inst = NewInstance<XfrmWParentInst>();
  CkptArm1(0, FreeArmed<XfrmWParentInst>, inst);
  ParentOf(item, &inst->parent, &inst->link);
  inst->output = CineEval2AddChannel(eval, item, XFRM_CHAN_WPARENT, CINE_MODCHAN_OUTPUT);
  inst->input = -1;
  if (inst->link)
    inst->input = CineEval2AddChannel(eval, item, XFRM_CHAN_PARENT, CINE_MODCHAN_INPUT);
  else if (inst->parent)
    inst->input = CineEval2AddChannel(eval, inst->parent, XFRM_CHAN_WORLD, CINE_MODCHAN_INPUT);
  CkptEnd();
  return inst;
}

void WParentEvaluate(void *, void *instance, CineModAttrs *attrs, void *) {
  const XfrmWParentInst *inst = (const XfrmWParentInst *)instance;
  Matrix4 *out = (Matrix4 *)CineEval2AttrWriteVal(attrs, inst->output);
  if (out)
    Copy(out, Read(attrs, inst->input));
}

int32_t WParentStillValid(void *, void *instance, CineItem *item, void *) {
  const XfrmWParentInst *inst = (const XfrmWParentInst *)instance;
  CineItem *parent;
  int32_t link;
  ParentOf(item, &parent, &link);
  return parent == inst->parent && link == inst->link;
}

/* ---- "$wpivot" ------------------------------------------------------------------------------ */

void *WPivotAlloc(void *, CineModEvalObj *eval, CineItem *item, XObject) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  XfrmWPivotInst *inst = NewInstance<XfrmWPivotInst>();
  CkptArm1(0, FreeArmed<XfrmWPivotInst>, inst);
  inst->item = item;
  inst->pivot = XfrmGetStdTransform(item, XFRM_STD_PIVOT, 0);
  inst->pivotRot = XfrmGetStdTransform(item, XFRM_STD_PIVOTROT, 0);
  inst->attr[0] = CineEval2AddChannel(eval, item, XFRM_CHAN_WORLD, CINE_MODCHAN_INPUT);
  inst->attr[1] = inst->pivot ? CineEval2AddChannel(eval, inst->pivot, XFRM_CHAN_MATRIX, CINE_MODCHAN_INPUT) : -1;
  inst->attr[2] = CineEval2AddChannel(eval, item, XFRM_CHAN_WPARENT, CINE_MODCHAN_INPUT);
  inst->attr[3] =
      inst->pivotRot ? CineEval2AddChannel(eval, inst->pivotRot, XFRM_CHAN_MATRIX, CINE_MODCHAN_INPUT) : -1;
  inst->attr[4] = CineEval2AddChannel(eval, item, XFRM_CHAN_WPIVPOS, CINE_MODCHAN_OUTPUT);
  inst->attr[5] = CineEval2AddChannel(eval, item, XFRM_CHAN_WPIVROT, CINE_MODCHAN_OUTPUT);
  CkptEnd();
  return inst;
}

/* first (when present) applied before second. */
void Before(Matrix4 *out, const Matrix4 *first, const Matrix4 *second) {
  Copy(out, first ? first : second);
  if (first && second)
    Matrix4Compose(out, second);
}

void WPivotEvaluate(void *, void *instance, CineModAttrs *attrs, void *) {
  const XfrmWPivotInst *inst = (const XfrmWPivotInst *)instance;
  Matrix4 p, r;
  Before(&p, Read(attrs, inst->attr[1]), Read(attrs, inst->attr[0]));
  for (int32_t i = 0; i < 3; i++)
    for (int32_t j = 0; j < 3; j++)
      p.m[i][j] = i == j ? 1.0 : 0.0;
  Before(&r, Read(attrs, inst->attr[3]), Read(attrs, inst->attr[2]));
  r.m[3][0] = r.m[3][1] = r.m[3][2] = 0.0;
  Matrix4 *out = (Matrix4 *)CineEval2AttrWriteVal(attrs, inst->attr[4]);
  if (out)
    *out = p;
  out = (Matrix4 *)CineEval2AttrWriteVal(attrs, inst->attr[5]);
  if (out)
    *out = r;
}

int32_t WPivotStillValid(void *, void *instance, CineItem *item, void *) {
  const XfrmWPivotInst *inst = (const XfrmWPivotInst *)instance;
  return XfrmGetStdTransform(item, XFRM_STD_PIVOT, 0) == inst->pivot &&
         XfrmGetStdTransform(item, XFRM_STD_PIVOTROT, 0) == inst->pivotRot;
}

const CineMod2Callbacks kWorld = {NULL, WorldAlloc, WorldEvaluate, WorldStillValid,
                                  FreeInstance<XfrmWorldInst>, NULL, NULL, NULL, NULL, NULL, NULL, NULL};
const CineMod2Callbacks kWParent = {NULL, WParentAlloc, WParentEvaluate, WParentStillValid,
                                    FreeInstance<XfrmWParentInst>, NULL, NULL, NULL, NULL, NULL, NULL, NULL};
const CineMod2Callbacks kWPivot = {NULL, WPivotAlloc, WPivotEvaluate, WPivotStillValid,
                                   FreeInstance<XfrmWPivotInst>, NULL, NULL, NULL, NULL, NULL, NULL, NULL};

/* ---- Accessors ---------------------------------------------------------------------------- */

void Channel4(CineEval *eval, CineItem *item, int32_t channel, Matrix4 *out) {
  Copy(out, (const Matrix4 *)CineEvalChannelVal(eval, item, channel));
}

void Channel3(CineEval *eval, CineItem *item, int32_t channel, Matrix *out) {
  Matrix4 m;
  Channel4(eval, item, channel, &m);
  Matrix4GetSubMatrix(out, &m, 1);
}

void Offset(CineEval *eval, CineItem *item, int32_t channel, Vector *out) {
  Matrix4 m;
  Channel4(eval, item, channel, &m);
  Matrix4GetTranslation(out, &m);
}

void Attr4(CineModAttrs *attrs, int32_t index, Matrix4 *out) { Copy(out, Read(attrs, index)); }

/* The world placement part (channel 2, 3 or 4) of an item: its stored value,
** or, for an item placed by its stack alone, that part of its worldMatrix
** W = S R T (row vectors): T its row 3, R its 3x3 rows made unit (the third
** turned over when W mirrors), S their lengths (the third negated then). */
void WorldPart(CineEval *eval, CineItem *item, int32_t channel, Matrix4 *out) {
  if (!XfrmWorldIsDerived(item)) {
    Channel4(eval, item, channel, out);
    return;
  }
  Matrix4 w;
  Channel4(eval, item, XFRM_CHAN_WORLD, &w);
  Matrix4Ident(out);
  if (channel == XFRM_CHAN_WPOS) {
    for (int32_t j = 0; j < 3; j++)
      out->m[3][j] = w.m[3][j];
    return;
  }
  Matrix m;
  Matrix4GetSubMatrix(&m, &w, 0);
  const double det = m.m[0][0] * (m.m[1][1] * m.m[2][2] - m.m[1][2] * m.m[2][1]) -
                     m.m[0][1] * (m.m[1][0] * m.m[2][2] - m.m[1][2] * m.m[2][0]) +
                     m.m[0][2] * (m.m[1][0] * m.m[2][1] - m.m[1][1] * m.m[2][0]);
  if (channel == XFRM_CHAN_WSCL) {
    for (int32_t i = 0; i < 3; i++)
      out->m[i][i] = sqrt(m.m[i][0] * m.m[i][0] + m.m[i][1] * m.m[i][1] + m.m[i][2] * m.m[i][2]);
    if (det < 0.0)
      out->m[2][2] = -out->m[2][2];
    return;
  }
  if (det < 0.0)
    for (int32_t j = 0; j < 3; j++)
      m.m[2][j] = -m.m[2][j];
  MatrixNormalize(&m);
  Matrix4SetSubMatrix(out, &m, 0);
}

void WorldPart3(CineEval *eval, CineItem *item, int32_t channel, Matrix *out) {
  Matrix4 m;
  WorldPart(eval, item, channel, &m);
  Matrix4GetSubMatrix(out, &m, 1);
}

}  // namespace

/* The world modifiers (the unit's start-up, after the scene item's type). */
void XfrmRegisterWorldModifiers(void) {
  CineMod2Define("$world", "xfrmcore", "xfrmCore", &kWorld, NULL, 132);
  CineMod2Define("$wparent", "xfrmcore", "parent chanLinks", &kWParent, NULL, 127);
  CineMod2Define("$wpivot", "xfrmcore", "xfrmCore parent chanLinks", &kWPivot, NULL, 127);
}

void XfrmWorldTransform4(CineEval *eval, CineItem *item, Matrix4 *out) {
  Channel4(eval, item, XFRM_CHAN_WORLD, out);
}

void XfrmWorldTransform3(CineEval *eval, CineItem *item, Matrix *out) {
  Channel3(eval, item, XFRM_CHAN_WORLD, out);
}

void XfrmWorldTransform3Off(CineEval *eval, CineItem *item, Matrix *out, Vector *offset) {
  Matrix4 m;
  Channel4(eval, item, XFRM_CHAN_WORLD, &m);
  Matrix4GetSubMatrix(out, &m, 1);
  Matrix4GetTranslation(offset, &m);
}

int32_t XfrmWorldIsDerived(CineItem *item) { return Stacked(item) && !StoredWorld(item); }

int32_t XfrmWorldFollows(CineItem *item, CineItem *ancestor) {
  if (!item || item == ancestor)
    return 0;
  while (item != ancestor) {
    CineItem *parent;
    int32_t link;
    ParentOf(item, &parent, &link);
    if (!parent || !XfrmWorldIsDerived(item))
      return 0;
    item = parent;
  }
  return 1;
}

void XfrmWorldPosition(CineEval *eval, CineItem *item, Vector *out) {
  Matrix4 m;
  WorldPart(eval, item, XFRM_CHAN_WPOS, &m);
  Matrix4GetTranslation(out, &m);
}

void XfrmWorldPosition4(CineEval *eval, CineItem *item, Matrix4 *out) {
  WorldPart(eval, item, XFRM_CHAN_WPOS, out);
}

void XfrmWorldRotation(CineEval *eval, CineItem *item, Matrix *out) {
  WorldPart3(eval, item, XFRM_CHAN_WROT, out);
}

void XfrmWorldRotation4(CineEval *eval, CineItem *item, Matrix4 *out) {
  WorldPart(eval, item, XFRM_CHAN_WROT, out);
}

void XfrmWorldScale(CineEval *eval, CineItem *item, Matrix *out) {
  WorldPart3(eval, item, XFRM_CHAN_WSCL, out);
}

void XfrmLocalTransform4(CineEval *eval, CineItem *item, Matrix4 *out) {
  Channel4(eval, item, XFRM_CHAN_LOCAL, out);
}

/* XfrmLocalPivotPosition: out = offset of translation(p) localMatrix, p the
** first pivot's position in the evaluation ((0, 0, 0) without one). */
int32_t XfrmLocalPivotPosition(CineEval *eval, CineItem *item, Vector *out) {
  CineItem *pivot = XfrmGetStdTransform(item, XFRM_STD_PIVOT, 0);
  Vector p = {0.0, 0.0, 0.0};
  if (pivot) {
    p.x = CineEvalChannel(eval, pivot, XFRM_CHAN_X);
    p.y = CineEvalChannel(eval, pivot, XFRM_CHAN_Y);
    p.z = CineEvalChannel(eval, pivot, XFRM_CHAN_Z);
  }
  Matrix4 local;
  Channel4(eval, item, XFRM_CHAN_LOCAL, &local);
  Matrix4Multiply(out, &local, &p);
  return pivot ? 1 : 0;
}

int32_t XfrmWorldPivotPosition(CineEval *eval, CineItem *item, Vector *out) {
  Offset(eval, item, XFRM_CHAN_WPIVPOS, out);
  return XfrmGetStdTransform(item, XFRM_STD_PIVOT, 0) ? 1 : 0;
}

int32_t XfrmLocalPivotRotation(CineEval *eval, CineItem *item, Matrix *out) {
  CineItem *pivotRot = XfrmGetStdTransform(item, XFRM_STD_PIVOTROT, 0);
  Matrix4 m;
  if (pivotRot)
    Channel4(eval, pivotRot, XFRM_CHAN_MATRIX, &m);
  else
    Matrix4Ident(&m);
  Matrix4GetSubMatrix(out, &m, 1);
  return pivotRot ? 1 : 0;
}

int32_t XfrmWorldPivotRotation(CineEval *eval, CineItem *item, Matrix *out) {
  Channel3(eval, item, XFRM_CHAN_WPIVROT, out);
  return XfrmGetStdTransform(item, XFRM_STD_PIVOTROT, 0) ? 1 : 0;
}

/* The _Attr forms: which matrix they read is the channel the caller
** declared; the local and world forms are one operation. */
int32_t XfrmWorldTransform3_Attr(CineModAttrs *attrs, int32_t index, Matrix *out) {
  Matrix4 m;
  Attr4(attrs, index, &m);
  Matrix4GetSubMatrix(out, &m, 1);
  return 1;
}

int32_t XfrmLocalTransform3_Attr(CineModAttrs *attrs, int32_t index, Matrix *out) {
  return XfrmWorldTransform3_Attr(attrs, index, out);
}

int32_t XfrmWorldTransform3Off_Attr(CineModAttrs *attrs, int32_t index, Matrix *out, Vector *offset) {
  Matrix4 m;
  Attr4(attrs, index, &m);
  Matrix4GetSubMatrix(out, &m, 1);
  Matrix4GetTranslation(offset, &m);
  return 1;
}

int32_t XfrmWorldPosition_Attr(CineModAttrs *attrs, int32_t index, Vector *out) {
  Matrix4 m;
  Attr4(attrs, index, &m);
  Matrix4GetTranslation(out, &m);
  return 1;
}

int32_t XfrmLocalPosition_Attr(CineModAttrs *attrs, int32_t index, Vector *out) {
  return XfrmWorldPosition_Attr(attrs, index, out);
}
