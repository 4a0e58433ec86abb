/*
** Locator and rotation deformers.
**
** A locator or a rotation transform linked into the "deformers" graph acts
** as a deformer: its modifier packs its motion into a small deformation
** object stored in its `deformation` channel ("objref"), which the
** deformers of the system read through the deformation interface.
**
** "$locDef" turns a locator's motion since its setup (rest) state into a
** matrix ("world", "local") or a rotation about the rest frame (the
** rotation modes), chosen by `deformMode`.  "$rotDef" rotates points about
** the owner's frame by the rotation item's angles.
**
** Frames are inverted checked: a frame that cannot be inverted (a zero
** world scale) gives no deformation object, so that no reader ever sees
** the garbage an unchecked inverse would give.
**
** The records are never changed after creation; each evaluation makes a
** new object and readers hold their own reference.
*/
#include <string.h>

#include <brevik/heap.h>
#include <brevik/matrix.h>
#include <brevik/matrix4.h>

#include "iloc/ilocint.h"

static const char *const kRotDefType = "rotation.def";
static const char *const kLocDefType = "locator.deform";

static const GUID *gDeformIID;

/* ---- Records --------------------------------------------------------------------------------- */

typedef struct RotDefRecord {
  Matrix4 frame;    /* M */
  Matrix4 inverse;  /* M^-1 */
  Matrix4 full;     /* F = M^-1 R M */
  double angles[3]; /* X, Y, Z (radians) */
  int32_t order;
} RotDefRecord;

typedef struct LocDefRecord {
  Matrix4 deform;   /* D */
  Matrix4 restInv;  /* W^-1 (rotation mode) */
  Matrix4 rest;     /* W (rotation mode) */
  double angles[3]; /* about axes[0], axes[1], axes[2] (rotation mode) */
  int32_t axes[3];
  int32_t rotation; /* 0 matrix mode, 1 rotation mode */
} LocDefRecord;

static void Product3(Matrix4 *out, const Matrix4 *a, const Matrix4 *b, const Matrix4 *c) {
  Matrix4Copy(out, a);
  Matrix4Compose(out, b);
  Matrix4Compose(out, c);
}

/* The 4x4 (row-vector) rotation of the angles about the axes, each applied
** in turn, scaled by weight. */
static void AxesRotation(Matrix4 *out, const int32_t axes[3], const double angles[3], double weight) {
  Matrix r;
  MatrixIdent(&r);
  for (int32_t i = 0; i < 3; i++)
    MatrixRotate(&r, angles[i] * weight, axes[i]);
  Matrix4Ident(out);
  Matrix4SetSubMatrix(out, &r, 1);
}

/* The rotation of a rotation record at weight w, about its frame. */
static void RotDefMatrix(const RotDefRecord *rec, double w, Matrix4 *out) {
  Matrix4 r;
  Xfrm_RotationMatrix(&r, rec->order, rec->angles[0] * w, rec->angles[1] * w, rec->angles[2] * w);
  Product3(out, &rec->inverse, &r, &rec->frame);
}

static void LocDefMatrix(const LocDefRecord *rec, double w, Matrix4 *out) {
  Matrix4 r;
  AxesRotation(&r, rec->axes, rec->angles, w);
  Product3(out, &rec->restInv, &r, &rec->rest);
}

static void Offset(const Matrix4 *m, const FVector *p, double scale, FVector *out) {
  Vector q = {p->x, p->y, p->z}, r;
  Matrix4Multiply(&r, m, &q);
  out->x = (float)((r.x - q.x) * scale);
  out->y = (float)((r.y - q.y) * scale);
  out->z = (float)((r.z - q.z) * scale);
}

/* ---- The deformation interface ------------------------------------------------------------- */

static void *RecordOf(XObject self, const char *type) {
  const char *own = self ? XObjectType(self) : NULL;
  return own && strcmp(own, type) == 0 ? XObjectCastTrans(self) : NULL;
}

static KxResult R_Flags(XObject self) {
  (void)self;
  return 3;
}

static KxResult R_Matrix(XObject self, Matrix4 *out) {
  const RotDefRecord *rec = (const RotDefRecord *)RecordOf(self, kRotDefType);
  if (!rec || !out)
    return KXe_BADARG;
  Matrix4Copy(out, &rec->full);
  return 0;
}

static KxResult R_Offset(XObject self, const FVector *pos, float weight, FVector *out) {
  const RotDefRecord *rec = (const RotDefRecord *)RecordOf(self, kRotDefType);
  if (!rec || !pos || !out)
    return KXe_BADARG;
  Matrix4 m;
  RotDefMatrix(rec, weight, &m);
  Offset(&m, pos, 1.0, out);
  return 0;
}

static KxResult R_Nothing(XObject self) {
  (void)self;
  return 0;
}

static KxResult R_Offsets(XObject self, const VFarray *pos, const float *weights, VFarray *out,
                          int32_t count) {
  const RotDefRecord *rec = (const RotDefRecord *)RecordOf(self, kRotDefType);
  if (!rec || !pos || !out)
    return KXe_BADARG;
  for (int32_t i = 0; i < count; i++) {
    FVector p = {pos->x[i], pos->y[i], pos->z[i]}, o;
    if (weights) {
      Matrix4 m;
      RotDefMatrix(rec, weights[i], &m);
      Offset(&m, &p, 1.0, &o);
    } else {
      Offset(&rec->full, &p, 1.0, &o);
    }
    out->x[i] = o.x;
    out->y[i] = o.y;
    out->z[i] = o.z;
  }
  return 0;
}

static KxResult L_Flags(XObject self) {
  (void)self;
  return 2;
}

static KxResult L_Matrix(XObject self, Matrix4 *out) {
  const LocDefRecord *rec = (const LocDefRecord *)RecordOf(self, kLocDefType);
  if (!rec || !out)
    return KXe_BADARG;
  Matrix4Copy(out, &rec->deform);
  return 0;
}

/* One point of a locator record at weight w. */
static void LocDefPoint(const LocDefRecord *rec, const FVector *p, double w, FVector *out) {
  if (!rec->rotation) {
    Offset(&rec->deform, p, w, out);
    return;
  }
  Matrix4 m;
  LocDefMatrix(rec, w, &m);
  Offset(&m, p, 1.0, out);
}

static KxResult L_Offset(XObject self, const FVector *pos, float weight, FVector *out) {
  const LocDefRecord *rec = (const LocDefRecord *)RecordOf(self, kLocDefType);
  if (!rec || !pos || !out)
    return KXe_BADARG;
  LocDefPoint(rec, pos, weight, out);
  return 0;
}

static KxResult L_Offsets(XObject self, const VFarray *pos, const float *weights, VFarray *out,
                          int32_t count) {
  const LocDefRecord *rec = (const LocDefRecord *)RecordOf(self, kLocDefType);
  if (!rec || !pos || !out)
    return KXe_BADARG;
  for (int32_t i = 0; i < count; i++) {
    FVector p = {pos->x[i], pos->y[i], pos->z[i]}, o;
    LocDefPoint(rec, &p, weights ? weights[i] : 1.0, &o);
    out->x[i] = o.x;
    out->y[i] = o.y;
    out->z[i] = o.z;
  }
  return 0;
}

static XCOMMethod gRotDefMethods[] = {NULL,
                                      NULL,
                                      NULL,
                                      (XCOMMethod)R_Flags,
                                      (XCOMMethod)R_Matrix,
                                      (XCOMMethod)R_Offset,
                                      (XCOMMethod)R_Nothing,
                                      (XCOMMethod)R_Offsets};
static XCOMMethod gLocDefMethods[] = {NULL,
                                      NULL,
                                      NULL,
                                      (XCOMMethod)L_Flags,
                                      (XCOMMethod)L_Matrix,
                                      (XCOMMethod)L_Offset,
                                      (XCOMMethod)R_Nothing,
                                      (XCOMMethod)L_Offsets};

static void RotDefRef(void *data, int32_t first) {
  if (!first && data)
    FreeHeap(data, sizeof(RotDefRecord));
}

static void LocDefRef(void *data, int32_t first) {
  if (!first && data)
    FreeHeap(data, sizeof(LocDefRecord));
}

/* ILoc_DefineDeformObjects: the object types "rotation.def" and
** "locator.deform" (once while the object model lives).  Raises. */
void ILoc_DefineDeformObjects(void) {
  gDeformIID = GUIDLookup(ILOC_DEFORM_IID_TEXT);
  if (!gDeformIID)
    CkptRecover(KXe_FAILED);
  if (GUIDClass(ILOC_DEFORM_IID_TEXT))
    return;
  XCOMDefineObject(kRotDefType, RotDefRef);
  XCOMAddInterface(kRotDefType, gDeformIID, gRotDefMethods);
  XCOMDefineObject(kLocDefType, LocDefRef);
  XCOMAddInterface(kLocDefType, gDeformIID, gLocDefMethods);
  GUIDSetClass(NULL, ILOC_DEFORM_IID_TEXT);
}

static void RecordFreeArm(void *rec, void *size) { FreeHeap(rec, (size_t)(uintptr_t)size); }

/* Wraps the record in a new object of the type (the record is freed here
** when that fails, else with the object) and stores the object into the
** output attribute as an "objref" value.  Raises. */
static void StoreObject(CineModAttrs *attrs, int32_t output, const char *type, void *rec,
                        size_t size) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm2(0, RecordFreeArm, rec, (void *)(uintptr_t)size);
  XObject object = XObjectAllocate(type, rec, gDeformIID);
  CkptEnd();
  if (!object)
    return;
  if (CKPT_BEGIN()) {
    XObjectRelease(object);
    CkptPropagate();
    return;
  }
  ExoType *objref = ExoTypeLookup(0, "objref");
  void *slot = CineEval2AttrWriteVal(attrs, output);
  if (objref && slot)
    objref->method(objref, slot, EXO_M_SET, object);
  CkptEnd();
  XObjectRelease(object);
}

/* ---- "$rotDef" ---------------------------------------------------------------------------------- */

/* Attributes of "$rotDef" in declaration order. */
enum { RD_OUT, RD_ORDER, RD_X, RD_Y, RD_Z, RD_WPARENT, RD_WORLD };

static HyGraph *Deformers(CineItem *item) {
  CinemaGraph *graph = item ? CinemaGraphLookup(CineItemContext(item), "deformers") : NULL;
  return graph ? CinemaGraphHyGraph(graph) : NULL;
}

static int32_t HasDeformerLink(CineItem *item) {
  HyGraph *hg = Deformers(item);
  return hg && HyGraphFwdCount(hg, item) > 0;
}

static int32_t RotDefTest(void *userData, CineItem *item) {
  (void)userData;
  if (!CineItemTestType(item, XFRM_TYPE_TRANSFORM))
    return 0;
  CineItem *owner = XfrmRootItem(item);
  return owner && CineItemTestType(owner, XFRM_TYPE_CORE) && HasDeformerLink(item);
}

static void *RotDefAlloc(void *userData, CineModEvalObj *eval, CineItem *item, XObject itemObject) {
  (void)userData;
  (void)itemObject;
  CineItem *owner = XfrmRootItem(item);
  CineEval2AddChannel(eval, item, XFRM_CHAN_DEFORMATION, CINE_MODCHAN_OUTPUT);
  CineEval2AddChannel(eval, item, XFRM_CHAN_ORDER, CINE_MODCHAN_INPUT);
  for (int32_t c = XFRM_CHAN_X; c <= XFRM_CHAN_Z; c++)
    CineEval2AddChannel(eval, item, c, CINE_MODCHAN_INPUT);
  CineEval2AddChannel(eval, owner, XFRM_CHAN_WPARENT, CINE_MODCHAN_INPUT);
  CineEval2AddChannel(eval, owner, XFRM_CHAN_WORLD, CINE_MODCHAN_INPUT);
  return owner;
}

static const Matrix4 *ReadMatrix(CineModAttrs *attrs, int32_t index) {
  return (const Matrix4 *)CineEval2AttrReadVal(attrs, index);
}

static void RotDefEvaluate(void *userData, void *instance, CineModAttrs *attrs, void *node) {
  (void)userData;
  (void)instance;
  (void)node;
  RotDefRecord r;
  memset(&r, 0, sizeof r);
  const Matrix4 *parent = ReadMatrix(attrs, RD_WPARENT);
  const Matrix4 *world = ReadMatrix(attrs, RD_WORLD);
  Matrix4Ident(&r.frame);
  if (parent)
    Matrix4Copy(&r.frame, parent);
  Vector t = {0.0, 0.0, 0.0};
  if (world)
    Matrix4GetTranslation(&t, world);
  Matrix4SetTranslation(&r.frame, &t);
  if (!Matrix4CopyInv(&r.inverse, &r.frame))
    return; /* a singular frame deforms nothing */
  r.order = CineEval2AttrGetInt(attrs, RD_ORDER);
  r.angles[0] = CineEval2AttrGetFloat(attrs, RD_X);
  r.angles[1] = CineEval2AttrGetFloat(attrs, RD_Y);
  r.angles[2] = CineEval2AttrGetFloat(attrs, RD_Z);
  RotDefMatrix(&r, 1.0, &r.full);
  RotDefRecord *rec = (RotDefRecord *)StdAlloc(sizeof(RotDefRecord));
  *rec = r;
  StoreObject(attrs, RD_OUT, kRotDefType, rec, sizeof *rec);
}

static int32_t RotDefStillValid(void *userData, void *instance, CineItem *item, void *node) {
  (void)userData;
  (void)node;
  return XfrmRootItem(item) == (CineItem *)instance;
}

/* ---- "$locDef" ---------------------------------------------------------------------------------- */

typedef struct LocDefInst {
  CineModEvalObj *eval;
  int32_t first; /* output; +1 mode, +2 world, +3 parent world, +4 world rotation */
} LocDefInst;

static int32_t LocDefTest(void *userData, CineItem *item) {
  (void)userData;
  return HasDeformerLink(item);
}

static void *LocDefAlloc(void *userData, CineModEvalObj *eval, CineItem *item, XObject itemObject) {
  (void)userData;
  (void)itemObject;
  int32_t first = CineEval2AddChannel(eval, item, ILOC_CHAN_DEFORMATION, CINE_MODCHAN_OUTPUT);
  const int32_t rest = CINE_MODCHAN_INPUT | CINE_MODCHAN_ALTERNATE;
  CineEval2AddChannel(eval, item, ILOC_CHAN_DEFORMMODE, CINE_MODCHAN_INPUT);
  CineEval2AddChannel(eval, item, XFRM_CHAN_WORLD, rest);
  CineEval2AddChannel(eval, item, XFRM_CHAN_WPARENT, rest);
  CineEval2AddChannel(eval, item, XFRM_CHAN_WROT, rest);
  /* Made last: a declaration that raises leaves nothing behind. */
  LocDefInst *inst = (LocDefInst *)StdAlloc(sizeof(LocDefInst));
  inst->eval = eval;
  inst->first = first;
  return inst;
}

static void CopyOrIdent(Matrix4 *out, const Matrix4 *in) {
  if (in)
    Matrix4Copy(out, in);
  else
    Matrix4Ident(out);
}

static void LocDefEvaluate(void *userData, void *instance, CineModAttrs *attrs, void *node) {
  (void)userData;
  (void)node;
  LocDefInst *inst = (LocDefInst *)instance;
  int32_t f = inst->first;
  int32_t mode = CineEval2AttrGetInt(attrs, f + 1);
  Matrix4 world, parent, restWorld, restParent;
  CopyOrIdent(&world, ReadMatrix(attrs, f + 2));
  CopyOrIdent(&parent, ReadMatrix(attrs, f + 3));
  /* The rest values: the same inputs read in the setup action. */
  CineEval2SetAlternateSetup(inst->eval);
  if (CKPT_BEGIN()) {
    CineEval2ClearAlternate(inst->eval);
    CkptPropagate();
    return;
  }
  CopyOrIdent(&restWorld, ReadMatrix(attrs, f + 2));
  CopyOrIdent(&restParent, ReadMatrix(attrs, f + 3));
  CkptEnd();
  CineEval2ClearAlternate(inst->eval);

  Matrix4 current, restInv;
  if (!Matrix4CopyInv(&restInv, &restWorld))
    return; /* a singular rest frame deforms nothing */
  Matrix4Copy(&current, &world);
  if (mode != 0) {
    /* The current local motion placed under the rest parent. */
    if (!Matrix4CompInv(&current, &parent))
      return;
    Matrix4Compose(&current, &restParent);
  }
  LocDefRecord *rec = (LocDefRecord *)StdAlloc(sizeof(LocDefRecord));
  memset(rec, 0, sizeof *rec);
  if (mode == 0 || mode == 1) {
    Matrix4Copy(&rec->deform, &restInv);
    Matrix4Compose(&rec->deform, &current);
  } else {
    static const int32_t kAxes[3][3] = {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}};
    const int32_t *axes = kAxes[mode == 2 ? 0 : mode == 3 ? 1 : 2];
    Matrix4 t;
    Matrix4Copy(&t, &current);
    Matrix4Compose(&t, &restInv);
    Matrix r;
    Matrix4GetSubMatrix(&r, &t, 1);
    MatrixToEuler(&r, axes[0], axes[1], axes[2], 0, rec->angles);
    memcpy(rec->axes, axes, sizeof rec->axes);
    Matrix4Copy(&rec->rest, &restWorld);
    Matrix4Copy(&rec->restInv, &restInv);
    LocDefMatrix(rec, 1.0, &rec->deform);
    rec->rotation = 1;
  }
  StoreObject(attrs, f, kLocDefType, rec, sizeof *rec);
}

static int32_t AlwaysValid(void *userData, void *instance, CineItem *item, void *node) {
  (void)userData;
  (void)instance;
  (void)item;
  (void)node;
  return 1;
}

static void LocDefFree(void *userData, void *instance) {
  (void)userData;
  if (instance)
    FreeHeap(instance, sizeof(LocDefInst));
}

static const CineMod2Callbacks kRotDefCallbacks = {
    RotDefTest, RotDefAlloc, RotDefEvaluate, RotDefStillValid, NULL, NULL,
    NULL,       NULL,        NULL,           NULL,             NULL, NULL};
static const CineMod2Callbacks kLocDefCallbacks = {
    LocDefTest, LocDefAlloc, LocDefEvaluate, AlwaysValid, LocDefFree, NULL,
    NULL,       NULL,        NULL,           NULL,        NULL,       NULL};

/* ILoc_DefineDeformers: the modifiers "$rotDef" and "$locDef".  Raises. */
void ILoc_DefineDeformers(void) {
  CineMod2Define("$rotDef", "rotation", "deformers xfrmCore", &kRotDefCallbacks, NULL, 132);
  CineMod2Define("$locDef", "locator", "deformers", &kLocDefCallbacks, NULL, 132);
}
