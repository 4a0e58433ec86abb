/*
** The locator interface object ("locator.item"): how plug-ins reach the
** transform system of a locator-like item.
**
** The object wraps one item (its data is the item).  Methods that read
** take a channel-read object (an evaluation context's export object);
** methods that write take an action export object, or null for the setup
** action.  Transform types: 0 scale, 1 rotation, 2 position, 3 pivot; any
** other value fails with 0x80000003.  Every method runs in its own
** checkpoint frame and returns the failure code of what failed inside.
**
** Matrices that the methods invert are checked: a singular world, parent
** or stack matrix (a zero scale) fails with 0x80000000 instead of writing
** garbage.
*/
#include <string.h>

#include <brevik/matrix.h>
#include <brevik/matrix4.h>

#include "iloc/ilocint.h"

static const char *const kLocObjType = "locator.item";
#define READ_IID_TEXT "D5A8C4FD-151C-4D8B-97E1-6E1B4087886B"

// Null until ILoc_DefineLocatorObject has run. EvalOf morphs with the second and LocatorQuery
// allocates with the first, so that definition must come before any use of either.
static const GUID *gLocIID, *gReadIID;

// A missing transform gives E_NOTFOUND where a method merely looks it up, and E_NOTMADE where it
// had to be created and could not be.
#define E_NOTFOUND ((KxResult)0x80000017u)
#define E_NOTMADE  ((KxResult)0x8000001cu)

/* ---- Helpers (they raise) ------------------------------------------------------------------ */

static CineItem *ItemOf(XObject self) {
  // The type is compared by its text, so a null object or an object of another type raises
  // KXe_BADARG before its data is taken for an item. Like the other raising helpers, this needs
  // the caller's checkpoint frame to be open.
  const char *type = self ? XObjectType(self) : NULL;
  CineItem *item = type && strcmp(type, kLocObjType) == 0 ? (CineItem *)XObjectCastTrans(self) : NULL;
  if (!item)
    CkptRecover(KXe_BADARG);
  return item;
}

static void ReleaseArm(void *object) { XObjectRelease((XObject)object); }

/* The evaluation of a channel-read object; 0x80000000 without one. */
static CineEval *EvalOf(XObject read) {
  if (!read)
    CkptRecover(KXe_FAILED);
  // The morphed object is held by the caller's frame and not released here: the arm with 1 runs at
  // the frame's normal end as well as on failure. The evaluation returned must therefore be used
  // before that frame's CkptEnd.
  XObject r = XObjectMorph(read, gReadIID);
  CkptArm1(1, ReleaseArm, r);
  CineEval *eval = CineEvalFromExport(r);
  if (!eval)
    CkptRecover(KXe_FAILED);
  return eval;
}

/* The target action and its time; the setup action (time 0) for null. */
static CineAction *ActionOf(XObject action, CineItem *item, double *time) {
  *time = 0.0;
  // A null action selects the setup action, but an action object that yields nothing is refused
  // with KXe_BADARG. Falling back to setup there would write the values into an action the caller
  // did not name.
  CineAction *a = action ? CineActionExportExtract(action, time) : NULL;
  if (!a && !action)
    a = CineActionGetDefault(CineItemContext(item), CINE_ACTION_SETUP);
  if (!a)
    CkptRecover(KXe_BADARG);
  return a;
}

static XfrmStdKind KindOf(int32_t type) {
  // The check also guards M_ZeroTransform, which indexes its name table with the kind.
  if (type < 0 || type > 3)
    CkptRecover(KXe_BADARG);
  return type; /* 0 scale, 1 rotation, 2 position, 3 pivot */
}


/* The set-value flag of a channel in the action (see iloc.h). */
static int32_t SetFlag(CineAction *action, CineItem *item, int32_t channel) {
  // Setup gives 0x100 and any other type except edit gives 0. For the edit action the channel's
  // state decides, read from the action that holds the channel: the edit action itself, or else
  // the one found for the channel. An animated channel gives 0; one that is not animated, or has
  // no holder, gives 0x100.
  int32_t type = CineActionType(action);
  if (type == CINE_ACTION_SETUP)
    return 0x100;
  if (type != CINE_ACTION_EDIT)
    return 0;
  CineAction *holder = CineActionTestChannel(action, item, channel)
                           ? action
                           : CineActionForChannel(action, item, channel, -1, 0);
  if (!holder)
    return 0x100;
  return CineActionState(holder, item, channel) == ACT_STATE_ANIMATED ? 0 : 0x100;
}

/* Channels 2 to 4 of a transform in the action at time. */
static void SetVector(CineAction *action, double time, CineItem *xfrm, const double v[3]) {
  // Relies on the three channels being consecutive from XFRM_CHAN_X. The flag is worked out per
  // channel, since X can be animated while Y is not.
  for (int32_t i = 0; i < 3; i++)
    CineActionSetValue(action, xfrm, XFRM_CHAN_X + i, v[i], time,
                       SetFlag(action, xfrm, XFRM_CHAN_X + i));
}

static CineItem *StdTransform(CineItem *item, XfrmStdKind kind) {
  // The last argument 1 creates the transform when the item has none, so every method that comes
  // through here can change the item's stack even if it fails later. M_GetTransformItem passes 0
  // to look without creating.
  CineItem *x = XfrmGetStdTransform(item, kind, 1);
  if (!x)
    CkptRecover(E_NOTMADE);
  return x;
}

static void MatrixChannel(CineEval *eval, CineItem *item, int32_t channel, Matrix4 *out) {
  // A channel without a value counts as the identity, so callers can compose or invert the result
  // without a null test.
  const Matrix4 *m = (const Matrix4 *)CineEvalChannelVal(eval, item, channel);
  if (m)
    Matrix4Copy(out, m);
  else
    Matrix4Ident(out);
}

static void Invert(Matrix4 *m) {
  if (!Matrix4Invert(m))
    CkptRecover(KXe_FAILED);
}

static void Extract(CineEval *eval, CineItem *item, XfrmStdKind kind, const Matrix4 *wanted,
                    Matrix4 *out) {
  if (!XfrmExtractTransform(eval, item, kind, wanted, out))
    CkptRecover(KXe_FAILED);
}

/* The rotation order of a rotation transform (setup action), 0 to 5. */
static int32_t OrderOf(CineItem *rot) {
  // The order is read from the setup action at time 0, whatever action or time the method works
  // in. A value outside 0 to 5 counts as 4, so a stored 7 is handled as 4 and RotationOrder gets a
  // valid index.
  CineAction *setup = CineActionGetDefault(CineItemContext(rot), CINE_ACTION_SETUP);
  int32_t order = CineActionValueInt(setup, rot, XFRM_CHAN_ORDER, 0.0);
  return order < 0 || order > 5 ? 4 : order;
}

/* The angles (by axis X, Y, Z) of the 3x3 of a Matrix4 for the order. */
static void EulerOf(const Matrix4 *m, int32_t order, double angles[3]) {
  Matrix r;
  Matrix4GetSubMatrix(&r, m, 1);
  const int32_t *axes = RotationOrder(order);
  double out[3] = {0.0, 0.0, 0.0};
  MatrixToEuler(&r, axes[0], axes[1], axes[2], 0, out);
  // MatrixToEuler gives the angles in the sequence of the axes, while the channels are laid out X,
  // Y, Z. With the axes 2, 0, 1, out[0] goes to angles[2], out[1] to angles[0] and out[2] to
  // angles[1].
  for (int32_t i = 0; i < 3; i++)
    angles[axes[i]] = out[i];
}

static void Decompose(const Matrix4 *m, double out[12]) {
  // Layout of the twelve values as the callers use them: 0 to 2 scale, 3 to 5 shear, 6 to 8
  // rotation angles, 9 to 11 translation.
  if (!Matrix4Decompose(m, out, 0)) {
    Iloc_Fail(__LINE__, "SDK SetRotation: ", "Matrix Decompose failed");
    CkptRecover(KXe_FAILED);
  }
}

/* The lower-triangular scale and shear block S H of a decomposition. */
static void ScaleShear(const double d[12], Matrix *out) {
  // Row i is the shear row times scale i, and the memset supplies the zeros above the diagonal.
  // With scales 2, 3, 4 and d[3] = 0.5, the second row is 1.5, 3, 0.
  memset(out, 0, sizeof *out);
  out->m[0][0] = d[0];
  out->m[1][0] = d[3] * d[1];
  out->m[1][1] = d[1];
  out->m[2][0] = d[4] * d[2];
  out->m[2][1] = d[5] * d[2];
  out->m[2][2] = d[2];
}

/* m = block (row-vector 3x3) then the rotation given as a Matrix, then t. */
static void Rebuild(Matrix4 *m, const Matrix *block, const Matrix4 *rotation, const Vector *t) {
  // Built in a local matrix and copied at the end. The translation is set after the rotation is
  // composed; set earlier, it would be rotated too. The block is already in row-vector form, hence
  // the 0, where matrices from callers go in with 1.
  Matrix4 b;
  Matrix4Ident(&b);
  Matrix4SetSubMatrix(&b, block, 0);
  Matrix4Compose(&b, rotation);
  Matrix4SetTranslation(&b, t);
  Matrix4Copy(m, &b);
}

/* ---- Compensation of the children ----------------------------------------------------------- */

static void Compensate(CineEval *eval, CineItem *item, const Matrix4 *change) {
  // The values go into the evaluation's own action at its time, not into the action object handed
  // to the setter.
  Cinema *scene = CineItemContext(item);
  CineAction *action = CineEvalAction(eval);
  double time = CineEvalTime(eval);
  int32_t n = CineSubItemCount(scene, item);
  for (int32_t i = 0; i < n; i++) {
    CineItem *child = CineSubItemByIndex(scene, item, i);
    // Direct children of the core type are adjusted; their own descendants follow them and need no
    // change.
    if (!child || !CineItemTestType(child, XFRM_TYPE_CORE))
      continue;
    Matrix4 m, e;
    XfrmLocalTransform4(eval, child, &m);
    // For a world placement, change is W0 M^-1, so the child's new local matrix L W0 M^-1 under
    // the new parent M gives L W0, its old world matrix. Example: the parent goes from x = 5 to x
    // = 8, so change moves by -3; a child at local 1 gets -2 and stays at world 6.
    Matrix4Compose(&m, change);
    CineItem *rot = StdTransform(child, XFRM_STD_ROTATION);
    // Both extractions are finished before either vector is written, so the position is not worked
    // out from a stack whose rotation has just been altered.
    Extract(eval, child, XFRM_STD_ROTATION, &m, &e);
    double angles[3];
    EulerOf(&e, OrderOf(rot), angles);
    CineItem *pos = StdTransform(child, XFRM_STD_TRANSLATION);
    Extract(eval, child, XFRM_STD_TRANSLATION, &m, &e);
    Vector t;
    Matrix4GetTranslation(&t, &e);
    double v[3] = {t.x, t.y, t.z};
    SetVector(action, time, rot, angles);
    SetVector(action, time, pos, v);
  }
}

/* The shared steps of the three setters: M is the new (world or local)
** matrix; W0 the world matrix before.  Leaves M in the parent's space. */
static void PlaceSteps(CineEval *eval, CineItem *item, Matrix4 *m, int32_t world,
                       int32_t compensate, Matrix4 *change) {
  // Must run before the setter writes any channel, while the evaluation still gives the old world
  // matrix, and before the step below moves M into the parent's space. Without compensate, change
  // is left unset, and the setters then do not read it.
  if (compensate) {
    XfrmWorldTransform4(eval, item, change);
    Matrix4 inv = *m;
    Invert(&inv);
    Matrix4Compose(change, &inv);
  }
  if (world) {
    // Without an ancestor of the core type, world space is the parent's space and M stays as it
    // is. With an unrotated, unscaled parent at x = 10, a wanted world x of 12 becomes a local 2.
    CineItem *anc = CineItemParentOfType(item, XFRM_TYPE_CORE);
    if (anc) {
      Matrix4 aw;
      XfrmWorldTransform4(eval, anc, &aw);
      Invert(&aw);
      Matrix4Compose(m, &aw);
    }
  }
}

/* ---- Methods --------------------------------------------------------------------------------- */

#define BEGIN()        \
  if (CKPT_BEGIN())    \
    return CkptLatchCode();
// Contains the return, so it must be a method's last statement. CkptEnd also runs the cleanups
// armed with 1, such as the release in EvalOf; a return that skipped it would leave the frame
// open.
#define END()   \
  CkptEnd(); \
  return 0;

static KxResult M_Visible(XObject self, XObject read) {
  BEGIN();
  CineItem *item = ItemOf(self);
  CineEval *eval = EvalOf(read);
  // Both 0 (visible) and 1 (not visible) are answers, not failures, so callers must not take every
  // non-zero result for an error. The test comes before CkptEnd because the evaluation's object is
  // released there.
  KxResult r = ILocVisible(item, eval) ? 0 : 1;
  CkptEnd();
  return r;
}

static KxResult M_WorldTransformation(XObject self, XObject read, Matrix *m, Vector *offset) {
  BEGIN();
  CineItem *item = ItemOf(self);
  CineEval *eval = EvalOf(read);
  Matrix4 w;
  XfrmWorldTransform4(eval, item, &w);
  if (m)
    Matrix4GetSubMatrix(m, &w, 1);
  if (offset)
    Matrix4GetTranslation(offset, &w);
  END();
}

// Both outputs are optional. The index handed out is that of the X channel; Y and Z follow it.
static void HandOut(CineItem *x, XObject *out, int32_t *index) {
  if (out)
    *out = CineItemToExport(x);
  if (index)
    *index = XFRM_CHAN_X;
}

static KxResult M_GetTransformItem(XObject self, int32_t type, XObject *out) {
  // Cleared before the frame opens, so that a failure of any later step leaves the caller with
  // null and not a stale object.
  if (out)
    *out = NULL;
  BEGIN();
  CineItem *item = ItemOf(self);
  CineItem *x = XfrmGetStdTransform(item, KindOf(type), 0);
  if (!x)
    CkptRecover(E_NOTFOUND);
  HandOut(x, out, NULL);
  END();
}

static KxResult M_AddTransformItem(XObject self, int32_t type, XObject *out, int32_t *index) {
  if (out)
    *out = NULL;
  BEGIN();
  CineItem *item = ItemOf(self);
  HandOut(StdTransform(item, KindOf(type)), out, index);
  END();
}

static KxResult M_SetTransformVector(XObject self, XObject action, int32_t type, const Vector *v) {
  BEGIN();
  CineItem *item = ItemOf(self);
  XfrmStdKind kind = KindOf(type);
  double time;
  CineAction *a = ActionOf(action, item, &time);
  CineItem *x = StdTransform(item, kind);
  // A null vector still leaves the standard transform created. Given values go in at time 0 with
  // the flag 0x100, regardless of the action's time and the channel's state.
  if (v) {
    const double d[3] = {v->x, v->y, v->z};
    for (int32_t i = 0; i < 3; i++)
      CineActionSetValue(a, x, XFRM_CHAN_X + i, d[i], 0.0, 0x100);
  }
  END();
}

/* Slots 8, 9, 11, 12: a new transform of the type's item type placed
** before / after the standard one (place 0 / 1), first (2) or last (3). */
static KxResult AddTransform(XObject self, XObject action, int32_t type, const Vector *v,
                             XObject *out, int32_t *index, int32_t place) {
  if (out)
    *out = NULL;
  BEGIN();
  CineItem *item = ItemOf(self);
  XfrmStdKind kind = KindOf(type);
  double time;
  CineAction *a = ActionOf(action, item, &time);
  // The target is found before the new transform is added, so "first" cannot mean the new one.
  // Place 3 has no target, and the new transform stays where XfrmAddTransformItem puts it.
  CineItem *target = place <= 1 ? StdTransform(item, kind) : place == 2 ? XfrmGetFirstTransform(item) : NULL;
  CineItem *x = XfrmAddTransformItem(item, Xfrm_ItemTypeOfKind(kind));
  if (!x)
    CkptRecover(E_NOTMADE);
  // Only place 1 goes after its target; places 0 and 2 go before it.
  if (target)
    XfrmMoveRelative(x, target, place == 1);
  if (v) {
    const double d[3] = {v->x, v->y, v->z};
    for (int32_t i = 0; i < 3; i++)
      CineActionSetValue(a, x, XFRM_CHAN_X + i, d[i], time, SetFlag(a, x, XFRM_CHAN_X + i));
  }
  HandOut(x, out, index);
  END();
}

static KxResult M_AddPre(XObject self, XObject action, int32_t type, const Vector *v, XObject *out,
                         int32_t *index) {
  return AddTransform(self, action, type, v, out, index, 0);
}
static KxResult M_AddPost(XObject self, XObject action, int32_t type, const Vector *v, XObject *out,
                          int32_t *index) {
  return AddTransform(self, action, type, v, out, index, 1);
}
// Keeps slot 10 of the method table occupied, so that the slots after it keep their numbers.
static KxResult M_Reserved(XObject self) {
  (void)self;
  return 0;
}
static KxResult M_Prepend(XObject self, XObject action, int32_t type, const Vector *v, XObject *out,
                          int32_t *index) {
  return AddTransform(self, action, type, v, out, index, 2);
}
static KxResult M_Append(XObject self, XObject action, int32_t type, const Vector *v, XObject *out,
                         int32_t *index) {
  return AddTransform(self, action, type, v, out, index, 3);
}

static KxResult M_SetPosition(XObject self, XObject read, XObject action, const Vector *v,
                              int32_t world, int32_t compensate) {
  BEGIN();
  CineItem *item = ItemOf(self);
  CineEval *eval = EvalOf(read);
  double time;
  CineAction *a = ActionOf(action, item, &time);
  Matrix4 m, change, e;
  if (world)
    XfrmWorldTransform4(eval, item, &m);
  else
    XfrmLocalTransform4(eval, item, &m);
  // A null vector keeps the current position: the matrix goes through the same steps unchanged.
  if (v)
    Matrix4SetTranslation(&m, v);
  PlaceSteps(eval, item, &m, world, compensate, &change);
  CineItem *pos = StdTransform(item, XFRM_STD_TRANSLATION);
  // M is the whole local matrix wanted; the extraction gives the share the standard position
  // transform must supply, given the rest of the stack. That is why the vector written can differ
  // from the one passed in.
  Extract(eval, item, XFRM_STD_TRANSLATION, &m, &e);
  Vector t;
  Matrix4GetTranslation(&t, &e);
  const double d[3] = {t.x, t.y, t.z};
  SetVector(a, time, pos, d);
  if (compensate)
    Compensate(eval, item, &change);
  END();
}

/* Set rotation (which 1) and set scale (which 0) share their steps. */
static KxResult SetRotScale(XObject self, XObject read, XObject action, const Matrix *rotation,
                            const Matrix4 *scale, int32_t world, int32_t compensate) {
  BEGIN();
  CineItem *item = ItemOf(self);
  CineEval *eval = EvalOf(read);
  double time;
  CineAction *a = ActionOf(action, item, &time);
  Matrix4 m, change, e, r;
  if (world)
    XfrmWorldTransform4(eval, item, &m);
  else
    XfrmLocalTransform4(eval, item, &m);
  double d[12];
  // The current matrix is split so that one part can be replaced and the rest put back. A matrix
  // that cannot be decomposed fails here, before anything is written.
  Decompose(&m, d);
  Vector t = {d[9], d[10], d[11]};
  Matrix block;
  // A new rotation keeps the item's scale, shear and translation.
  if (rotation) {
    ScaleShear(d, &block);
    Matrix4Ident(&r);
    Matrix4SetSubMatrix(&r, rotation, 1);
  } else {
    // A new scale keeps rotation and translation but drops the shear, since the block holds just
    // the diagonal of the matrix passed in. The decomposed angles are turned back into a rotation
    // with order 0.
    memset(&block, 0, sizeof block);
    for (int32_t i = 0; i < 3; i++)
      block.m[i][i] = scale ? scale->m[i][i] : 1.0;
    Xfrm_RotationMatrix(&r, 0, d[6], d[7], d[8]);
  }
  Rebuild(&m, &block, &r, &t);
  PlaceSteps(eval, item, &m, world, compensate, &change);
  if (rotation) {
    CineItem *rot = StdTransform(item, XFRM_STD_ROTATION);
    Extract(eval, item, XFRM_STD_ROTATION, &m, &e);
    double angles[3];
    EulerOf(&e, OrderOf(rot), angles);
    SetVector(a, time, rot, angles);
  } else {
    CineItem *scl = StdTransform(item, XFRM_STD_SCALE);
    Extract(eval, item, XFRM_STD_SCALE, &m, &e);
    const double s[3] = {e.m[0][0], e.m[1][1], e.m[2][2]};
    SetVector(a, time, scl, s);
  }
  if (compensate)
    Compensate(eval, item, &change);
  END();
}

static KxResult M_SetRotation(XObject self, XObject read, XObject action, const Matrix *rotation,
                              int32_t world, int32_t compensate) {
  // SetRotScale takes a null rotation to mean "set scale", so a null let through here would set a
  // scale of 1, 1, 1 instead of failing.
  if (!rotation)
    return KXe_BADARG;
  return SetRotScale(self, read, action, rotation, NULL, world, compensate);
}

static KxResult M_SetScale(XObject self, XObject read, XObject action, const Matrix4 *scale,
                           int32_t world, int32_t compensate) {
  if (!scale)
    return KXe_BADARG;
  return SetRotScale(self, read, action, NULL, scale, world, compensate);
}

static KxResult M_LocalPosition(XObject self, XObject read, Vector *v) {
  if (!v)
    return KXe_BADARG;
  BEGIN();
  CineItem *item = ItemOf(self);
  CineEval *eval = EvalOf(read);
  Matrix4 m, e;
  XfrmLocalTransform4(eval, item, &m);
  // The vector is both input and output: a wanted local position comes in, and the value the
  // standard position transform would need for it goes out. No channel is written, and on failure
  // the vector keeps its input.
  Matrix4SetTranslation(&m, v);
  Extract(eval, item, XFRM_STD_TRANSLATION, &m, &e);
  Matrix4GetTranslation(v, &e);
  END();
}

static KxResult M_LocalRotation(XObject self, XObject read, Matrix *rotation) {
  if (!rotation)
    return KXe_BADARG;
  BEGIN();
  CineItem *item = ItemOf(self);
  CineEval *eval = EvalOf(read);
  Matrix4 m, e, r;
  XfrmLocalTransform4(eval, item, &m);
  double d[12];
  Decompose(&m, d);
  Vector t = {d[9], d[10], d[11]};
  Matrix block;
  // The counterpart of M_LocalPosition for a rotation: the wanted rotation is joined with the
  // item's current scale, shear and translation, and replaced by the standard rotation transform's
  // share at the end.
  ScaleShear(d, &block);
  Matrix4Ident(&r);
  Matrix4SetSubMatrix(&r, rotation, 1);
  Rebuild(&m, &block, &r, &t);
  Extract(eval, item, XFRM_STD_ROTATION, &m, &e);
  Matrix4GetSubMatrix(rotation, &e, 1);
  END();
}

static void OrdFreeArm(void *ord) { OrdFree((Ord *)ord); }

/* The transform of the kind's item type with role 21 in the stack, or
** null.  Raises. */
static CineItem *FindZero(CineItem *item, XfrmStdKind kind) {
  Ord stack;
  OrdInit(&stack);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  // Armed before the array is filled, so that it is freed if the fill or the scan raises, and by
  // CkptEnd otherwise. The function has its own frame so that the array does not live until the
  // method's end.
  CkptArm1(1, OrdFreeArm, &stack);
  XfrmGetTransformArray(item, &stack);
  CineItem *found = NULL;
  for (uint32_t i = 0; i < stack.count && !found; i++) {
    CineItem *x = (CineItem *)stack.elements[i];
    if (CineItemType(x) == Xfrm_ItemTypeOfKind(kind) && XfrmTransformType(x) == XFRM_ROLE_ZERO)
      found = x;
  }
  CkptEnd();
  return found;
}

static KxResult M_ZeroTransform(XObject self, XObject read, XObject action, int32_t type) {
  BEGIN();
  CineItem *item = ItemOf(self);
  XfrmStdKind kind = KindOf(type);
  // A pivot has no zero transform, and the name table below stops at position.
  if (kind == XFRM_STD_PIVOT)
    CkptRecover(KXe_BADARG);
  CineEval *eval = EvalOf(read);
  double time;
  CineAction *a = ActionOf(action, item, &time);
  CineItem *zero = FindZero(item, kind);
  CineItem *std = StdTransform(item, kind);
  if (!zero) {
    static const char *const kNames[3] = {"Scale Zero", "Rotation Zero", "Position Zero"};
    zero = XfrmAddTransformItem(item, Xfrm_ItemTypeOfKind(kind));
    if (!zero)
      CkptRecover(KXe_FAILED);
    XfrmSetTransformType(zero, XFRM_ROLE_ZERO);
    // A zero transform found by its role is reused where it stands; just a new one is placed after
    // the standard transform.
    XfrmMoveRelative(zero, std, 1);
    CineItemSetName(zero, kNames[kind]);
  }
  Matrix4 zm, sm;
  MatrixChannel(eval, zero, XFRM_CHAN_MATRIX, &zm);
  MatrixChannel(eval, std, XFRM_CHAN_MATRIX, &sm);
  double zv[3], sv[3];
  if (kind == XFRM_STD_TRANSLATION) {
    for (int32_t i = 0; i < 3; i++) {
      // The offsets add: a zero of 3 and a standard of 2 become 5 and 0, so the item stays in
      // place.
      zv[i] = zm.m[3][i] + sm.m[3][i];
      sv[i] = 0.0;
    }
  } else if (kind == XFRM_STD_ROTATION) {
    // Angles about several axes cannot simply be added, so the matrices are multiplied, standard
    // first, and the product is split again in the zero transform's own order.
    Matrix4 p = sm;
    Matrix4Compose(&p, &zm);
    EulerOf(&p, OrderOf(zero), zv);
    sv[0] = sv[1] = sv[2] = 0.0;
  } else {
    for (int32_t i = 0; i < 3; i++) {
      // Factors multiply, 2 and 3 giving 6 and 1. They are read from the target action at its
      // time, whereas position and rotation come from the evaluation's matrices.
      zv[i] = CineActionValue(a, zero, XFRM_CHAN_X + i, time) *
              CineActionValue(a, std, XFRM_CHAN_X + i, time);
      sv[i] = 1.0;
    }
  }
  // Written after all the values are known, because the new zero values depend on the old standard
  // ones.
  for (int32_t i = 0; i < 3; i++) {
    CineActionSetConstant(a, zero, XFRM_CHAN_X + i, zv[i]);
    CineActionSetConstant(a, std, XFRM_CHAN_X + i, sv[i]);
  }
  END();
}

static KxResult M_WorldTransform4(XObject self, XObject read, Matrix4 *out) {
  if (!out)
    return KXe_BADARG;
  BEGIN();
  CineItem *item = ItemOf(self);
  XfrmWorldTransform4(EvalOf(read), item, out);
  END();
}

static KxResult M_WorldInverse(XObject self, XObject read, Matrix *m, Vector *offset) {
  BEGIN();
  CineItem *item = ItemOf(self);
  Matrix4 w;
  XfrmWorldTransform4(EvalOf(read), item, &w);
  Matrix r;
  Matrix4GetSubMatrix(&r, &w, 1);
  // A singular matrix fails even if the caller asked for the offset alone.
  if (!MatrixInvert(&r, &r))
    CkptRecover(KXe_FAILED);
  if (m)
    *m = r;
  if (offset) {
    Matrix4GetTranslation(offset, &w);
    // The offset is the plain negated world position, not rotated by the inverse: it is to be
    // added to a point before the inverse matrix is applied. World position 1, 2, 3 gives -1, -2,
    // -3.
    offset->x = -offset->x;
    offset->y = -offset->y;
    offset->z = -offset->z;
  }
  END();
}

/* local = worldMatrix wParentMatrix^-1.  Raises. */
static void LocalOf(XObject self, XObject read, Matrix4 *local) {
  CineItem *item = ItemOf(self);
  CineEval *eval = EvalOf(read);
  Matrix4 parent;
  XfrmWorldTransform4(eval, item, local);
  // With no parent value the identity is used and local equals world. M_LocalTransform4 passes the
  // caller's matrix straight in, so its contents count only when the method returns 0.
  MatrixChannel(eval, item, XFRM_CHAN_WPARENT, &parent);
  Invert(&parent);
  Matrix4Compose(local, &parent);
}

static KxResult M_LocalTransformation(XObject self, XObject read, Matrix *m, Vector *offset) {
  BEGIN();
  Matrix4 local;
  LocalOf(self, read, &local);
  if (m)
    Matrix4GetSubMatrix(m, &local, 1);
  if (offset)
    Matrix4GetTranslation(offset, &local);
  END();
}

static KxResult M_LocalTransform4(XObject self, XObject read, Matrix4 *out) {
  if (!out)
    return KXe_BADARG;
  BEGIN();
  LocalOf(self, read, out);
  END();
}

// Callers reach a method by its index here, and the casts hide its signature from the compiler. A
// reordered entry or changed parameter list would still build but break the calls.
static XCOMMethod gLocMethods[] = {NULL,
                                   NULL,
                                   NULL,
                                   (XCOMMethod)M_Visible,
                                   (XCOMMethod)M_WorldTransformation,
                                   (XCOMMethod)M_GetTransformItem,
                                   (XCOMMethod)M_AddTransformItem,
                                   (XCOMMethod)M_SetTransformVector,
                                   (XCOMMethod)M_AddPre,
                                   (XCOMMethod)M_AddPost,
                                   (XCOMMethod)M_Reserved,
                                   (XCOMMethod)M_Prepend,
                                   (XCOMMethod)M_Append,
                                   (XCOMMethod)M_SetPosition,
                                   (XCOMMethod)M_SetRotation,
                                   (XCOMMethod)M_SetScale,
                                   (XCOMMethod)M_LocalPosition,
                                   (XCOMMethod)M_LocalRotation,
                                   (XCOMMethod)M_ZeroTransform,
                                   (XCOMMethod)M_WorldTransform4,
                                   (XCOMMethod)M_WorldInverse,
                                   (XCOMMethod)M_LocalTransformation,
                                   (XCOMMethod)M_LocalTransform4};

/* ILoc_DefineLocatorObject: the object type "locator.item" (once while the
** object model lives).  Raises. */
void ILoc_DefineLocatorObject(void) {
  // Looked up before the early return below, so the ids are set again on a later start, when the
  // type already exists.
  gLocIID = GUIDLookup(ILOC_LOCATOR_IID_TEXT);
  gReadIID = GUIDLookup(READ_IID_TEXT);
  if (!gLocIID || !gReadIID)
    CkptRecover(KXe_FAILED);
  if (GUIDClass(ILOC_LOCATOR_IID_TEXT))
    return;
  // No reference callback, unlike the deformer records: the data is the scene item itself, which
  // the object does not free.
  XCOMDefineObject(kLocObjType, NULL);
  XCOMAddInterface(kLocObjType, gLocIID, gLocMethods);
  // Marked last, so that a definition that raises is not taken for a finished one at the next
  // start.
  GUIDSetClass(NULL, ILOC_LOCATOR_IID_TEXT);
}

static XObject LocatorQuery(CineItem *item, void *data, const GUID *iid) {
  (void)data;
  (void)iid;
  return XObjectAllocate(kLocObjType, item, gLocIID);
}

/* ILoc_DefineLocatorQuery: the locator package answers the interface with
** a new "locator.item" object. */
void ILoc_DefineLocatorQuery(void) { CinePackageAddQueryFunc("locator", LocatorQuery, NULL, gLocIID); }

/* The file's own macros end with it (a unity build includes the next file after it). */
#undef BEGIN
#undef END
