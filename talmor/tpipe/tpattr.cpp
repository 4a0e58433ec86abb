/*
** Undoable setting of one attribute of any object with Attributes, and the
** nearest point on a path.
**
** An attribute set records the old and the new value by the attribute's
** storage type (texts in buffers of 1024 bytes, so a new text keeps at
** most 1023; object values in value blocks of the attribute's value type)
** and makes the change.  While the undo state records, the record goes to
** the undo system, whose calls set the old value (undo) and the new one
** (redo) in turn; otherwise it is freed at once.
**
** The nearest point keeps one process-wide state that a path step updates
** for each sample of the walked path: not re-entrant, main thread only.
*/
#include <string.h>

#include <brevik/attrib.h>
#include <brevik/heap.h>
#include <brevik/undo.h>
#include <brevik/value.h>

#include "tpipe/tpipeint.h"

/* ---- Attribute setting --------------------------------------------------------------------------------- */

static void AttrUndoFree(ToolAttrUndo *u) {
  if (u->oldText)
    FreeHeap(u->oldText, (size_t)u->textSize);
  if (u->newText)
    FreeHeap(u->newText, (size_t)u->textSize);
  if (u->type) {
    if (u->oldValue)
      u->type->free(u->type, u->oldValue);
    if (u->newValue)
      u->type->free(u->type, u->newValue);
  }
  XObjectRelease(u->attrs);
  FreeHeap(u, sizeof *u);
}

static void AttrUndoFreeArm(void *u) { AttrUndoFree((ToolAttrUndo *)u); }

/* Raises the code of a failed attribute method. */
static inline void Check(KxResult r) {
  if (r < 0)
    CkptRecover(r);
}

/* Copies the value of from into to (value2 copy), an object of the attribute's value blocks. */
static void CopyValue(XObject to, XObject from) {
  Check(XCOM_METHOD(to, VALUE2_SLOT_COPY, Value2CopyFunc)(to, from));
}

/*
** The attribute's writable value object (null when it gives none, or a
** failure raised) with its release armed to run when the frame ends.
*/
static XObject AttrValueObject(ToolAttrUndo *u) {
  XObject value = NULL;
  KxResult r = XCOM_METHOD(u->attrs, ATTR_SLOT_VALUE, AttrValueFunc)(u->attrs, u->index, &value, 1);
  if (r < 0 || !value)
    return NULL;
  CkptArm1(1, TPipe_ReleaseArm, value);
  return value;
}

/* A value object over one of the record's blocks, released when the frame ends. */
static XObject BlockObject(ToolAttrUndo *u, void *block, int32_t writable) {
  XObject o = ExoValueToExport(u->type, block, writable);
  if (!o)
    CkptRecover(KXe_FAILED);
  CkptArm1(1, TPipe_ReleaseArm, o);
  return o;
}

/* Sets the attribute from the record's new (direction 1) or old (0) value. */
static void AttrPut(ToolAttrUndo *u, int32_t redo) {
  XObject a = u->attrs;
  switch (u->storage) {
  case EXO_STORE_INT:
    Check(XCOM_METHOD(a, ATTR_SLOT_SETINT, AttrSetIntFunc)(a, u->index,
                                                          redo ? u->newInt : u->oldInt));
    break;
  case EXO_STORE_FLOAT:
    Check(XCOM_METHOD(a, ATTR_SLOT_SETFLT, AttrSetFltFunc)(a, u->index,
                                                          redo ? u->newFloat : u->oldFloat));
    break;
  case EXO_STORE_TEXT:
    Check(XCOM_METHOD(a, ATTR_SLOT_SETTEXT, AttrSetTextFunc)(a, u->index,
                                                            redo ? u->newText : u->oldText));
    break;
  default: {
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return;
    }
    XObject value = AttrValueObject(u);
    if (value)
      CopyValue(value, BlockObject(u, redo ? u->newValue : u->oldValue, 0));
    CkptEnd();
  }
  }
}

static void AttrPutArm(void *u) { AttrPut((ToolAttrUndo *)u, 0); }

/* The undo system's calls: code 0 undoes, 1 redoes, each setting the code of the next. */
static void AttrUndoApply(void *data, int32_t code, void *) {
  AttrPut((ToolAttrUndo *)data, code);
  UndoNewCode(code ? 0 : 1);
}

static void AttrUndoRelease(void *data, int32_t) { AttrUndoFree((ToolAttrUndo *)data); }

/* The record of the attribute index of object, its storage type read. */
static ToolAttrUndo *AttrRecord(XObject object, int32_t index) {
  ToolAttrUndo *u = (ToolAttrUndo *)StdAlloc(sizeof *u);
  CkptArm1(0, AttrUndoFreeArm, u);
  if (!object)
    CkptRecover(KXe_BADARG);
  u->attrs = XObjectQuery(object, gTP.attributes);
  if (!u->attrs)
    CkptRecover(KXe_NOINTERFACE);
  u->index = index;
  Check(XCOM_METHOD(u->attrs, ATTR_SLOT_TYPE, AttrTypeFunc)(u->attrs, index, &u->storage));
  return u;
}

/* The old text read and the new one copied (at most 1023 bytes), then set. */
static void AttrSetText(ToolAttrUndo *u, const char *text) {
  u->textSize = TP_ATTR_TEXT;
  u->oldText = (char *)StdAlloc(TP_ATTR_TEXT);
  u->newText = (char *)StdAlloc(TP_ATTR_TEXT);
  Check(XCOM_METHOD(u->attrs, ATTR_SLOT_GETTEXT, AttrGetTextFunc)(u->attrs, u->index, u->oldText,
                                                                  TP_ATTR_TEXT));
  u->oldText[TP_ATTR_TEXT - 1] = 0;
  size_t n = text ? strlen(text) : 0;
  if (n > TP_ATTR_TEXT - 1)
    n = TP_ATTR_TEXT - 1;
  if (n)
    memcpy(u->newText, text, n);
  u->newText[n] = 0;
  Check(XCOM_METHOD(u->attrs, ATTR_SLOT_SETTEXT, AttrSetTextFunc)(u->attrs, u->index,
                                                                  u->newText));
}

/*
** Hands a record whose change is made to the undo system while recording
** (a failure there takes the change back): 1; 0 when the caller frees it.
*/
static int32_t AttrHand(ToolAttrUndo *u) {
  CkptArm1(0, AttrPutArm, u);
  UndoVirtualSafe();
  if (!TPipe_Recording())
    return 0;
  UndoAddComplete(0, AttrUndoApply, u, AttrUndoRelease);
  return 1;
}

static void GetInt(ToolAttrUndo *u, int32_t *out) {
  Check(XCOM_METHOD(u->attrs, ATTR_SLOT_GETINT, AttrGetIntFunc)(u->attrs, u->index, out));
}

static void GetFloat(ToolAttrUndo *u, double *out) {
  Check(XCOM_METHOD(u->attrs, ATTR_SLOT_GETFLT, AttrGetFltFunc)(u->attrs, u->index, out));
}

extern "C" {

void ToolAttrSet(XObject object, int32_t index, const void *value) {
  TPIPE_MAIN();
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  ToolAttrUndo *u = AttrRecord(object, index);
  XObject a = u->attrs;
  switch (u->storage) {
  case EXO_STORE_INT:
    GetInt(u, &u->oldInt);
    u->newInt = value ? *(const int32_t *)value : 0;
    Check(XCOM_METHOD(a, ATTR_SLOT_SETINT, AttrSetIntFunc)(a, index, u->newInt));
    break;
  case EXO_STORE_FLOAT:
    GetFloat(u, &u->oldFloat);
    u->newFloat = value ? *(const double *)value : 0.0;
    Check(XCOM_METHOD(a, ATTR_SLOT_SETFLT, AttrSetFltFunc)(a, index, u->newFloat));
    break;
  case EXO_STORE_TEXT:
    AttrSetText(u, (const char *)value);
    break;
  default: {
    u->type = AttribIDExoType(a, index);
    if (!u->type) {
      TPIPE_FAIL_LINE("", "");
      CkptRecover(KXe_NOINTERFACE);
    }
    u->oldValue = u->type->alloc(u->type);
    u->newValue = u->type->alloc(u->type);
    if (!u->oldValue || !u->newValue)
      CkptRecover(KXe_OUTOFMEMORY);
    u->type->method(u->type, u->newValue, EXO_M_SET, (void *)value);
    XObject current = AttrValueObject(u);
    if (current) {
      CopyValue(BlockObject(u, u->oldValue, 1), current);
      CopyValue(current, BlockObject(u, u->newValue, 0));
    }
  }
  }
  int32_t kept = AttrHand(u);
  CkptEnd();
  if (!kept)
    AttrUndoFree(u);
}

void ToolAttrDecode(XObject object, int32_t index, const char *text) {
  TPIPE_MAIN();
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  ToolAttrUndo *u = AttrRecord(object, index);
  if (u->storage == EXO_STORE_TEXT) {
    AttrSetText(u, text);
  } else if (u->storage == EXO_STORE_INT || u->storage == EXO_STORE_FLOAT) {
    if (u->storage == EXO_STORE_INT)
      GetInt(u, &u->oldInt);
    else
      GetFloat(u, &u->oldFloat);
    XObject value = AttribIDWrapValue(u->attrs, index, 1);
    if (!value)
      CkptRecover(KXe_FAILED);
    CkptArm1(1, TPipe_ReleaseArm, value);
    XObject raw = XObjectQuery(value, gTP.valueRaw);
    if (!raw)
      CkptRecover(KXe_NOINTERFACE);
    CkptArm1(1, TPipe_ReleaseArm, raw);
    Check(XCOM_METHOD(raw, 4, ValueTextDecodeFunc)(raw, text ? text : ""));
    if (u->storage == EXO_STORE_INT)
      GetInt(u, &u->newInt);
    else
      GetFloat(u, &u->newFloat);
  } else {
    CkptEnd();
    AttrUndoFree(u);
    return;
  }
  int32_t kept = AttrHand(u);
  CkptEnd();
  if (!kept)
    AttrUndoFree(u);
}

/* ---- The nearest point on a path ------------------------------------------------------------------------ */

static double SquaredDistance(const Vector &a, const double *p) {
  double dx = p[0] - a.x, dy = p[1] - a.y, dz = p[2] - a.z;
  return dx * dx + dy * dy + dz * dz;
}

static void SetSample(PathNearestSample *s, double t, double d, const double *p) {
  s->t = t;
  s->d = d;
  s->p = {p[0], p[1], p[2]};
}

/* One sample of the walk: keeps the nearest sample, the one before it and the one after it. */
static void NearestStep(void *data, double t, const double *position) {
  PathNearestState *s = (PathNearestState *)data;
  if (!position)
    return;
  double d = SquaredDistance(s->target, position);
  if (s->waiting) {
    s->waiting = 0;
    SetSample(&s->succ, t, d, position);
  }
  if (s->count == 0) {
    SetSample(&s->best, t, d, position);
    s->pred.p = s->best.p;
    s->succ.p = s->best.p;
    s->waiting = 1;
  } else if (d < s->best.d) {
    s->pred = s->last;
    SetSample(&s->best, t, d, position);
    s->succ.p = s->best.p;
    s->waiting = 1;
  }
  SetSample(&s->last, t, d, position);
  s->count++;
}

double NearestPointOnPath(XObject pathGenerator, void *context, const float *target,
                          double *distance) {
  TPIPE_MAIN();
  PathNearestState *s = &gTP.nearest;
  if (!gTP.nearestStep) {
    gTP.nearestStep = ToolPathStepAllocate(NearestStep, s);
    if (!gTP.nearestStep)
      return 0.0;
  }
  memset(s, 0, sizeof *s);
  if (target)
    s->target = {target[0], target[1], target[2]};
  if (pathGenerator)
    XCOM_METHOD(pathGenerator, TOOLPATHGEN_SLOT_WALK, ToolPathGenWalkMethod)(
        pathGenerator, context, gTP.nearestStep, 2.1, 0.0, 1.0);
  const PathNearestSample &n = s->pred.d > s->succ.d ? s->succ : s->pred;
  const Vector &b = s->best.p;
  double D[3] = {n.p.x - b.x, n.p.y - b.y, n.p.z - b.z};
  double len2 = D[0] * D[0] + D[1] * D[1] + D[2] * D[2];
  double toTarget[3] = {s->target.x - b.x, s->target.y - b.y, s->target.z - b.z};
  double t = s->best.t, out;
  if (!(len2 > 0.0)) {
    double d = toTarget[0] * toTarget[0] + toTarget[1] * toTarget[1] + toTarget[2] * toTarget[2];
    out = s->best.d < d ? s->best.d : d;
  } else {
    double u = (D[0] * toTarget[0] + D[1] * toTarget[1] + D[2] * toTarget[2]) / len2;
    t = s->best.t + u * (n.t - s->best.t);
    double p[3] = {0.0, 0.0, 0.0};
    if (pathGenerator)
      XCOM_METHOD(pathGenerator, TOOLPATHGEN_SLOT_POSITION, ToolPathGenPositionMethod)(
          pathGenerator, context, t, p);
    double d = SquaredDistance(s->target, p);
    out = s->best.d < d ? s->best.d : d;
  }
  if (distance)
    *distance = out;
  return t;
}

}  // extern "C"
