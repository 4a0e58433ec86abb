/*
** The channel-effect modifier "$channelEffect": a channel-effect item sits
** on a channel link and blends what the link delivers into the
** destination.  "ceFloat" combines two numbers (copy, add, sub, mul, div)
** and "ceMatrix" blends the position, rotation or scale of a 4x4 matrix,
** per axis or uniformly, by an opacity.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/matrix.h>
#include <brevik/matrix4.h>
#include <brevik/quaternion.h>
#include <brevik/umath.h>
#include <brevik/value.h>

#include "chanmod/chanmodint.h"

/* Attribute slots of an instance, in the record's order. */
enum {
  // Used only as indices into the attr and type arrays of ChanEffect. The record holds both scalar
  // and matrix effects, so an instance leaves the slots of the other variant at -1.
  EF_ENABLE,
  EF_OPACITY,
  EF_EFFECT,
  EF_MATRIXTYPE,
  EF_OPACITYX,
  EF_OPACITYY,
  EF_OPACITYZ,
  EF_INPUT,
  EF_OUTPUT,
  // An optional link: EvaluateMatrix tests this slot and keeps the identity as the local frame
  // when it is negative.
  EF_LOCAL,
  EF_COUNT
};

// One instance per effect item. EffectAlloc fills it, the evaluators treat it as constant, and
// EffectStillValid compares it with the present links to decide whether it can be kept.
typedef struct ChanEffect {
  CineItem *item;
  int32_t attr[EF_COUNT];      /* attribute indices, -1 when absent */
  ExoType *type[EF_COUNT];     /* the value type of each attribute's channel */
  int32_t matrix;              /* 1 for a matrix effect */
  // Index 0 belongs to the scalar effect, 1 to 3 to the matrix axes. EffectStillValid depends on
  // this layout when it reads entry i + 1 for axis i.
  int32_t opacityLinked[4];    /* opacity, X, Y, Z taken from their source link */
} ChanEffect;

static int32_t Channel(CineItem *item, const char *name) { return CineItemLookupChannel(item, name); }

// Null when the item has no scene or the scene has no "chanLinks" graph. EffectTest relies on that
// to refuse such items.
static HyGraph *LinksOf(CineItem *item) {
  Cinema *scene = CineItemContext(item);
  CinemaGraph *graph = scene ? CinemaGraphLookup(scene, "chanLinks") : NULL;
  return graph ? CinemaGraphHyGraph(graph) : NULL;
}

// Null covers two cases, a channel the item lacks and a channel without an incoming link. Callers
// that must tell them apart call Channel first, as EffectStillValid does.
static const CineChannelRef *Source(HyGraph *graph, CineItem *item, const char *name) {
  int32_t c = Channel(item, name);
  return c >= 0 ? ChanMod_FirstSource(graph, item, c) : NULL;
}

static const CineChannelRef *Target(HyGraph *graph, CineItem *item, const char *name) {
  int32_t c = Channel(item, name);
  return c >= 0 ? ChanMod_FirstTarget(graph, item, c) : NULL;
}

/* Slot 0: an instance only for an item whose "input" has a source and whose
** "output" has a destination. */
static int32_t EffectTest(void *userData, CineItem *item) {
  (void)userData;
  // The order matters: the graph is tested before it is handed to the two lookups.
  HyGraph *graph = LinksOf(item);
  return graph && Source(graph, item, "input") && Target(graph, item, "output");
}

// A checkpoint arm receives just the pointer, while FreeHeap also wants the size, hence the
// wrapper.
static void FreeEffectArm(void *record) { FreeHeap(record, sizeof(ChanEffect)); }

// Records the attribute index and the value type together, since reads and writes pick their path
// from the type. For a linked channel the item and channel are those of the far end, so the type
// is the far end's as well.
static void Add(ChanEffect *e, int32_t slot, CineModEvalObj *eval, CineItem *item, int32_t channel,
                int32_t flags) {
  e->attr[slot] = CineEval2AddChannel(eval, item, channel, flags);
  e->type[slot] = CineChannelEvalType(item, channel);
}

/* An opacity channel: its source's channel when linked, else its own. */
static void AddOpacity(ChanEffect *e, int32_t slot, int32_t linkedSlot, HyGraph *graph,
                       CineModEvalObj *eval, CineItem *item, const char *name) {
  int32_t c = Channel(item, name);
  // An absent opacity channel leaves the slot at -1, which ReadNumber later reads as 0, that is,
  // no effect on that axis.
  if (c < 0)
    return;
  const CineChannelRef *s = ChanMod_FirstSource(graph, item, c);
  if (s) {
    Add(e, slot, eval, s->item, s->channel, CINE_MODCHAN_INPUT);
    // Remembered because a slot filled from the item's own channel looks just like one filled from
    // a link, and EffectStillValid has to notice a link being made or removed.
    e->opacityLinked[linkedSlot] = 1;
  } else {
    Add(e, slot, eval, item, c, CINE_MODCHAN_INPUT);
  }
}

/* Slot 1: the instance record; raises the declarations' failures. */
static void *EffectAlloc(void *userData, CineModEvalObj *eval, CineItem *item, XObject itemObject) {
  (void)userData;
  (void)itemObject;
  ChanEffect *e = (ChanEffect *)StdAlloc(sizeof(ChanEffect));
  // The declarations below can raise. On that path the armed function frees the record, and the
  // failure is then passed on to the caller instead of being swallowed as in the read helpers.
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  // Armed with 0 so that the record survives the normal CkptEnd and goes to the caller. Compare
  // the arms set with 1 in Converted, whose objects must be released on the normal path too.
  CkptArm1(0, FreeEffectArm, e);
  // Must come before the first Add: a negative index is the mark for "absent" that ReadNumber,
  // EvaluateMatrix and EffectStillValid test.
  for (int32_t i = 0; i < EF_COUNT; i++)
    e->attr[i] = -1;
  e->item = item;
  HyGraph *graph = LinksOf(item);
  const CineChannelRef *r = Source(graph, item, "input");
  if (r)
    Add(e, EF_INPUT, eval, r->item, r->channel, CINE_MODCHAN_INPUT);
  // The destination is declared for input as well as output because both evaluators blend from its
  // current value before writing it.
  r = Target(graph, item, "output");
  if (r)
    Add(e, EF_OUTPUT, eval, r->item, r->channel, CINE_MODCHAN_INPUT | CINE_MODCHAN_OUTPUT);
  r = Source(graph, item, "local");
  if (r)
    Add(e, EF_LOCAL, eval, r->item, r->channel, CINE_MODCHAN_INPUT);
  e->attr[EF_ENABLE] = CineEval2AddChannelName(eval, item, "enable", CINE_MODCHAN_INPUT);
  // The presence of an "effect" channel tells the two item types apart: with it the item is a
  // scalar effect with one opacity, without it a matrix effect with one opacity per axis.
  if (Channel(item, "effect") < 0) {
    Add(e, EF_MATRIXTYPE, eval, item, Channel(item, "matrixType"), CINE_MODCHAN_INPUT);
    AddOpacity(e, EF_OPACITYX, 1, graph, eval, item, "opacity.X");
    AddOpacity(e, EF_OPACITYY, 2, graph, eval, item, "opacity.Y");
    AddOpacity(e, EF_OPACITYZ, 3, graph, eval, item, "opacity.Z");
    e->matrix = 1;
  } else {
    AddOpacity(e, EF_OPACITY, 0, graph, eval, item, "opacity");
    Add(e, EF_EFFECT, eval, item, Channel(item, "effect"), CINE_MODCHAN_INPUT);
    e->matrix = 0;
  }
  // Ends the checkpoint with the record intact; from here EffectFree is what gives the memory
  // back.
  CkptEnd();
  return e;
}

/* ---- Reads and writes by the attribute's value type -------------------------------------------- */

static void ReleaseArm(void *object) { XObjectRelease((XObject)object); }

/* A value object of the wanted type converted from the attribute's value
** (one reference), or null; raises inside. */
static XObject Converted(CineModAttrs *attrs, const ChanEffect *e, int32_t slot, ExoType *wanted) {
  // Must run inside a checkpoint opened by the caller, because the arms below are set in that
  // frame. The conversion and the exported source value then stay alive until the caller's
  // CkptEnd, while the returned object is the caller's own to release.
  ExoType *have = e->type[slot];
  if (!have || !wanted || !have->name || !wanted->name)
    return NULL;
  XObject conversion = ValueObjConversion(have->name, wanted->name);
  if (!conversion)
    return NULL;
  CkptArm1(1, ReleaseArm, conversion);
  XObject from = ExoValueToExport(have, CineEval2AttrReadVal(attrs, e->attr[slot]), 0);
  CkptArm1(1, ReleaseArm, from);
  XObject to = NewExoValueToExport(wanted);
  KxResult code = XCOM_METHOD(conversion, VALUECONVERSION_SLOT_CONVERT, ValueConversionConvertFunc)(
      conversion, from, have->name, to, wanted->name);
  // The result object is not armed, so it has to be released by hand when the conversion reports
  // failure.
  if (KX_FAILED(code)) {
    XObjectRelease(to);
    return NULL;
  }
  return to;
}

/* The attribute as a number: integers as they are, floats (angles in
** degrees) truncated toward zero when integer is set; other kinds
** converted to the wanted type (to "integer" when integer is set).  0 when
** no conversion exists or a step fails. */
static double ReadNumber(CineModAttrs *attrs, const ChanEffect *e, int32_t slot, int32_t wanted,
                         int32_t integer) {
  int32_t index = e->attr[slot];
  // Lets callers read optional slots without a test of their own: an undeclared attribute counts
  // as 0.
  if (index < 0)
    return 0.0;
  ExoType *type = e->type[slot];
  int32_t kind = ChanMod_StorageKind(type);
  if (kind == EXO_STORE_INT)
    return (double)CineEval2AttrGetInt(attrs, index);
  if (kind == EXO_STORE_FLOAT) {
    double v = CineEval2AttrGetFloat(attrs, index);
    // Angles are stored in radians but computed with in degrees, and the scaling comes before the
    // truncation. For example, 0.79 radians becomes about 45.26 and, with integer set, 45;
    // truncating first would give 0.
    if (type->code == CHANMOD_CODE_ANGLE)
      v *= CHANMOD_DEG_PER_RAD;
    return integer ? (double)(int32_t)v : v;
  }
  volatile double value = 0.0;
  // A failure in the conversion must not stop the evaluation, so it is caught here and the number
  // falls back to 0.
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0.0;
  }
  // The integer flag overrides the wanted type, so that the value object made here is the kind the
  // integer getter below expects.
  XObject to = Converted(attrs, e, slot, ExoTypeLookup(integer ? CHANMOD_CODE_INT : wanted, NULL));
  if (to) {
    double v = 0.0;
    int32_t n = 0;
    if (integer && KX_SUCCEEDED(XCOM_METHOD(to, VALUE2_SLOT_GETINT, Value2GetIntFunc)(to, &n)))
      value = n;
    else if (!integer && KX_SUCCEEDED(XCOM_METHOD(to, VALUE2_SLOT_GETFLT, Value2GetFltFunc)(to, &v)))
      value = v;
    XObjectRelease(to);
  }
  CkptEnd();
  return value;
}

static double ReadFloat(CineModAttrs *attrs, const ChanEffect *e, int32_t slot, int32_t wanted) {
  return ReadNumber(attrs, e, slot, wanted, 0);
}

static int32_t ReadInt(CineModAttrs *attrs, const ChanEffect *e, int32_t slot) {
  // The value passes through a double on its way, which holds each 32-bit integer exactly, so
  // nothing is lost for integer attributes.
  return (int32_t)ReadNumber(attrs, e, slot, CHANMOD_CODE_INT, 1);
}

/* The source value object (of type from, one reference) converted into the
** attribute's writable value; failures caught. */
static void WriteConverted(CineModAttrs *attrs, const ChanEffect *e, int32_t slot, ExoType *from,
                           XObject value) {
  // Takes over the caller's reference to value: it is armed with 1 below and so released on both
  // the normal and the failing path. Callers must not touch the object afterwards.
  ExoType *have = e->type[slot];
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  CkptArm1(1, ReleaseArm, value);
  XObject conversion = have && have->name ? ValueObjConversion(from->name, have->name) : NULL;
  if (conversion) {
    CkptArm1(1, ReleaseArm, conversion);
    // Exported with 1, in contrast to the 0 used for reading in Converted, because the conversion
    // stores its result straight into the attribute through this object.
    XObject to = ExoValueToExport(have, CineEval2AttrWriteVal(attrs, e->attr[slot]), 1);
    CkptArm1(1, ReleaseArm, to);
    XCOM_METHOD(conversion, VALUECONVERSION_SLOT_CONVERT, ValueConversionConvertFunc)(
        conversion, value, from->name, to, have->name);
  }
  CkptEnd();
}

static void WriteFloat(CineModAttrs *attrs, const ChanEffect *e, int32_t slot, double x) {
  int32_t index = e->attr[slot];
  ExoType *type = e->type[slot];
  int32_t kind = ChanMod_StorageKind(type);
  if (kind == EXO_STORE_INT) {
    CineEval2AttrSetInt(attrs, index, (int32_t)x);
  } else if (kind == EXO_STORE_FLOAT) {
    CineEval2AttrSetFloat(attrs, index, type->code == CHANMOD_CODE_ANGLE ? x * CHANMOD_RAD_PER_DEG : x);
  } else {
    ExoType *flt = ExoTypeLookup(CHANMOD_CODE_FLOAT, NULL);
    XObject value = flt ? NewExoValueToExport(flt) : NULL;
    if (!value)
      return;
    XCOM_METHOD(value, VALUE2_SLOT_SETFLT, Value2SetFltFunc)(value, x);
    // The reference goes with the call, so there is no release here.
    WriteConverted(attrs, e, slot, flt, value);
  }
}

// Leaves *m as it was when the attribute cannot be read or converted. Callers therefore have to
// preset it, as EvaluateMatrix does with the identity.
static void ReadMatrix(CineModAttrs *attrs, const ChanEffect *e, int32_t slot, Matrix4 *m) {
  ExoType *type = e->type[slot];
  if (type && type->code == CHANMOD_CODE_MATRIX4) {
    const Matrix4 *v = (const Matrix4 *)CineEval2AttrReadVal(attrs, e->attr[slot]);
    if (v)
      *m = *v;
    return;
  }
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  XObject to = Converted(attrs, e, slot, ExoTypeLookup(CHANMOD_CODE_MATRIX4, NULL));
  if (to) {
    // The pointer leads into the converted object, so the matrix is copied out before that object
    // is released.
    const Matrix4 *v = (const Matrix4 *)ExoValueExtract(NULL, to);
    if (v)
      *m = *v;
    XObjectRelease(to);
  }
  CkptEnd();
}

static void WriteMatrix(CineModAttrs *attrs, const ChanEffect *e, int32_t slot, const Matrix4 *m) {
  ExoType *type = e->type[slot];
  if (type && type->code == CHANMOD_CODE_MATRIX4) {
    Matrix4 *v = (Matrix4 *)CineEval2AttrWriteVal(attrs, e->attr[slot]);
    if (v)
      *v = *m;
    return;
  }
  ExoType *m4 = ExoTypeLookup(CHANMOD_CODE_MATRIX4, NULL);
  XObject value = m4 ? NewExoValueToExport(m4) : NULL;
  if (!value)
    return;
  Matrix4 *v = (Matrix4 *)ExoValueExtract(m4, value);
  if (v)
    *v = *m;
  // Hands over the reference, as WriteFloat does.
  WriteConverted(attrs, e, slot, m4, value);
}

/* ---- Evaluation -------------------------------------------------------------------------------- */

static void EvaluateFloat(CineModAttrs *attrs, const ChanEffect *e) {
  // The result is out + a * (r - out), where r is what the operation would give at full opacity.
  // With out 10, in 4, effect 2 and opacity 0.25, r is 6 and 10 + 0.25 * (6 - 10) = 9 is written.
  double a = ReadFloat(attrs, e, EF_OPACITY, CHANMOD_CODE_PERCENT);
  double in = ReadFloat(attrs, e, EF_INPUT, CHANMOD_CODE_FLOAT);
  double out = ReadFloat(attrs, e, EF_OUTPUT, CHANMOD_CODE_FLOAT);
  double r;
  switch (ReadInt(attrs, e, EF_EFFECT)) {
  case 0: r = in; break;
  case 1: r = out + in; break;
  case 2: r = out - in; break;
  case 3: r = out * in; break;
  // A zero divisor leaves the destination's value as the result, which the blend below then
  // reproduces at every finite opacity.
  case 4: r = in == 0.0 ? out : out / in; break;
  // An unknown effect number leaves the destination unchanged for the same reason.
  default: r = out; break;
  }
  WriteFloat(attrs, e, EF_OUTPUT, out + a * (r - out));
}

static double Clamp01(double v) { return v < 0.0 ? 0.0 : v > 1.0 ? 1.0 : v; }

// Gives a at t = 0 and b at t = 1. The matrix code passes the destination's value as a and the
// input's as b, so opacity 0 keeps the destination.
static double Lerp(double a, double b, double t) { return a + (b - a) * t; }

/* The rotation of Q replaced by R's Euler angles blended toward Q's, per
** axis, in the frame L. */
static void BlendEuler(Matrix4 *q4, const Matrix4 *r4, const Matrix4 *l4, double x, double y, double z) {
  Matrix q, r, l1, l0;
  Matrix4GetSubMatrix(&q, q4, 1);
  Matrix4GetSubMatrix(&r, r4, 1);
  Matrix4GetSubMatrix(&l1, l4, 1);
  Matrix4GetSubMatrix(&l0, l4, 0);
  // Both rotations are taken into the local frame before their angles are read, and the result is
  // composed with l1 at the end. With no "local" link, L is the identity.
  MatrixCompose(&q, &l0);
  MatrixCompose(&r, &l0);
  double aq[3], ar[3];
  // The axis order is 2, 0, 1, so the angle array holds the turns about Z, X and Y in that order.
  // The three calls to MatrixRotate below must keep the same order and pairing.
  MatrixToEuler(&q, 2, 0, 1, 0, aq);
  MatrixToEuler(&r, 2, 0, 1, 0, ar);
  Matrix m;
  // MatrixRotate adds each turn to the matrix it is given, so m has to start as the identity.
  memset(&m, 0, sizeof m);
  m.m[0][0] = m.m[1][1] = m.m[2][2] = 1.0;
  // The indices of the angles do not follow the names of the weights: entry 0 goes with z, entry 1
  // with x and entry 2 with y. With ar[1] = 0.2, aq[1] = 0.6 and x = 0.5, the turn about X is 0.4.
  MatrixRotate(&m, Lerp(ar[0], aq[0], z), 2);
  MatrixRotate(&m, Lerp(ar[1], aq[1], x), 0);
  MatrixRotate(&m, Lerp(ar[2], aq[2], y), 1);
  MatrixCompose(&m, &l1);
  Matrix4SetSubMatrix(q4, &m, 1);
}

static void EvaluateMatrix(CineModAttrs *attrs, const ChanEffect *e) {
  Matrix4 q, r, l, out;
  // Presets for ReadMatrix, which leaves its argument alone on failure; an unreadable matrix thus
  // acts as the identity.
  Matrix4Ident(&q);
  Matrix4Ident(&r);
  Matrix4Ident(&l);
  ReadMatrix(attrs, e, EF_INPUT, &q);
  ReadMatrix(attrs, e, EF_OUTPUT, &r);
  if (e->attr[EF_LOCAL] >= 0)
    ReadMatrix(attrs, e, EF_LOCAL, &l);
  double x = Clamp01(ReadFloat(attrs, e, EF_OPACITYX, CHANMOD_CODE_PERCENT));
  double y = Clamp01(ReadFloat(attrs, e, EF_OPACITYY, CHANMOD_CODE_PERCENT));
  double z = Clamp01(ReadFloat(attrs, e, EF_OPACITYZ, CHANMOD_CODE_PERCENT));
  // Each weight is clamped to 0..1, so the sum is 0 just when all three are 0, and 3 just when all
  // three are 1. Weights 1, 1 and 0.5 sum to 2.5 and go on to the blend.
  double s = x + y + z;
  if (s == 0.0) {
    WriteMatrix(attrs, e, EF_OUTPUT, &r);
    return;
  }
  // At full opacity the whole input matrix is copied, whatever the matrix type, which has not been
  // read yet.
  if (s == 3.0) {
    WriteMatrix(attrs, e, EF_OUTPUT, &q);
    return;
  }
  int32_t t = ReadInt(attrs, e, EF_MATRIXTYPE);
  Vector tq, tr, v;
  // Unequal weights need a blend per axis. That branch starts from the input matrix, so the parts
  // not selected by the type come from the input.
  if (DCompare(x, y) != 0 || DCompare(y, z) != 0) {
    out = q;
    if (t == 0) {
      Matrix4GetTranslation(&tq, &q);
      Matrix4GetTranslation(&tr, &r);
      v.x = Lerp(tr.x, tq.x, x);
      v.y = Lerp(tr.y, tq.y, y);
      v.z = Lerp(tr.z, tq.z, z);
      Matrix4SetTranslation(&out, &v);
    } else if (t == 1) {
      BlendEuler(&out, &r, &l, x, y, z);
    } else if (t == 2) {
      Matrix4GetScale(&tq, &q);
      Matrix4GetScale(&tr, &r);
      out.m[0][0] = Lerp(tr.x, tq.x, x);
      out.m[1][1] = Lerp(tr.y, tq.y, y);
      out.m[2][2] = Lerp(tr.z, tq.z, z);
    }
  } else {
    double o = x;
    // With equal weights the result starts from the identity instead, so it holds just the blended
    // part; a type other than 0, 1 or 2 writes the identity.
    Matrix4Ident(&out);
    if (t == 0) {
      Matrix4GetTranslation(&tq, &q);
      Matrix4GetTranslation(&tr, &r);
      v.x = Lerp(tr.x, tq.x, o);
      v.y = Lerp(tr.y, tq.y, o);
      v.z = Lerp(tr.z, tq.z, o);
      Matrix4SetTranslation(&out, &v);
    } else if (t == 1) {
      Matrix mq, mr, m;
      Quaternion a, b, c;
      Matrix4GetSubMatrix(&mr, &r, 0);
      Matrix4GetSubMatrix(&mq, &q, 0);
      MatrixToQuaternion(&mr, &a);
      MatrixToQuaternion(&mq, &b);
      // One common weight allows a spherical blend of the whole rotation from the destination (a)
      // to the input (b), with no need to split it into Euler angles or to use the local frame.
      QuaternionSlerp(&a, &b, o, &c);
      QuaternionToMatrix(&c, &m);
      MatrixTranspose(&m);
      Matrix4SetSubMatrix(&out, &m, 0);
    } else if (t == 2) {
      Matrix4GetScale(&tq, &q);
      Matrix4GetScale(&tr, &r);
      out.m[0][0] = Lerp(tr.x, tq.x, o);
      out.m[1][1] = Lerp(tr.y, tq.y, o);
      out.m[2][2] = Lerp(tr.z, tq.z, o);
    }
  }
  WriteMatrix(attrs, e, EF_OUTPUT, &out);
}

/* Slot 2.  "enable" is declared but does not gate the effect. */
static void EffectEvaluate(void *userData, void *instance, CineModAttrs *attrs, void *node) {
  (void)userData;
  (void)node;
  const ChanEffect *e = (const ChanEffect *)instance;
  // Fixed at allocation. If the item's links change in kind, the instance is dropped through
  // EffectStillValid and not adapted here.
  if (e->matrix)
    EvaluateMatrix(attrs, e);
  else
    EvaluateFloat(attrs, e);
}

/* A link state against what allocation recorded. */
static int32_t Same(int32_t linked, int32_t recorded) { return (linked != 0) == (recorded != 0); }

/* Slot 3: 0 as soon as a link the instance was made from has changed. */
static int32_t EffectStillValid(void *userData, void *instance, CineItem *item, void *node) {
  (void)userData;
  (void)node;
  const ChanEffect *e = (const ChanEffect *)instance;
  // The item recorded at allocation is the one checked; the argument is replaced.
  item = e->item;
  HyGraph *graph = LinksOf(item);
  // Tested apart from the links because a missing channel also yields a null source, which would
  // match a slot recorded as absent.
  if (Channel(item, "input") < 0 || Channel(item, "output") < 0)
    return 0;
  // Compares the presence of each link with what was recorded. An input linked at allocation and
  // unlinked since gives Same(0, 1), which is 0, and the instance is rejected.
  if (!Same(Source(graph, item, "input") != NULL, e->attr[EF_INPUT] >= 0) ||
      !Same(Target(graph, item, "output") != NULL, e->attr[EF_OUTPUT] >= 0) ||
      !Same(Source(graph, item, "local") != NULL, e->attr[EF_LOCAL] >= 0))
    return 0;
  if (!e->matrix)
    return Channel(item, "opacity") >= 0 &&
           Same(Source(graph, item, "opacity") != NULL, e->opacityLinked[0]);
  static const char *const kAxes[3] = {"opacity.X", "opacity.Y", "opacity.Z"};
  for (int32_t i = 0; i < 3; i++)
    if (Channel(item, kAxes[i]) < 0 || !Same(Source(graph, item, kAxes[i]) != NULL, e->opacityLinked[i + 1]))
      return 0;
  return 1;
}

/* Slot 4. */
static void EffectFree(void *userData, void *instance) {
  (void)userData;
  if (instance)
    FreeHeap(instance, sizeof(ChanEffect));
}

// The position in this table decides when a function is called, so the five entries must keep
// their order; the remaining callbacks are left null.
const CineMod2Callbacks gChanEffectCallbacks = {EffectTest, EffectAlloc, EffectEvaluate, EffectStillValid,
                                                EffectFree, NULL,        NULL,           NULL,
                                                NULL,       NULL,        NULL,           NULL};

/* ---- UI hints ---------------------------------------------------------------------------------- */

typedef KxResult (*HintSetFunc)(XObject self, int32_t value);

// The method is called by its index, so HintSetFunc has to match the signature of that slot; the
// compiler cannot check it. A null hints object is skipped.
static void SetHint(XObject hints, int32_t value) {
  if (hints)
    XCOM_METHOD(hints, 19, HintSetFunc)(hints, value);
}

// Matches by substring and the first match wins, so "opacity.X" is handled by the "opacity" test.
// The second name must not be null, the third may be, and a channel that matches nothing leaves
// the hints untouched.
static void Hints(const char *channel, XObject hints, const char *second, const char *third) {
  if (!channel)
    return;
  if (strstr(channel, "opacity"))
    SetHint(hints, 6);
  else if (strstr(channel, second) || (third && strstr(channel, third)))
    SetHint(hints, 2);
  else if (strstr(channel, "input"))
    SetHint(hints, 6);
  else if (strstr(channel, "output"))
    SetHint(hints, 5);
}

/* The UI-hint callbacks of "ceFloat" and "ceMatrix" (stored nowhere in this
** deliverable). */
void ChanMod_EffectHints(const char *channel, XObject hints, void *data) {
  (void)data;
  Hints(channel, hints, "effect", NULL);
}

void ChanMod_MatrixHints(const char *channel, XObject hints, void *data) {
  (void)data;
  Hints(channel, hints, "matrixType", "local");
}
