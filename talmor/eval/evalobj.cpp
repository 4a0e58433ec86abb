/*
** Evaluation objects for plug-ins: "cineeval" (channel reads in a
** context), "eval.cache" (channel writes into a value cache), "mod.eval"
** (a modifier instance's evaluation and Attributes interfaces) and
** "eval.prep" (a read-only stand-in for "mod.eval" over a context) and
** "mod.etor" (the same two interfaces over a stand-alone evaluator's step:
** declarations map channels to the program's values, attributes read and
** write the calling thread's current frame).
**
** Every method answers a KxResult unless its slot type says otherwise; a
** failure raised inside a method is caught in a frame of the method's own
** and answered as its code.  Objects over records that can go before the
** objects do (a context, a cache, an instance) answer 0x80000003 once the
** record is gone: a destroyed context clears the "cineeval" record (see
** CineEvalDestroy), and caches and instances detach their merged objects
** when they are freed; so do steps when their program goes.
*/
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <brevik/attrib.h>
#include <brevik/ckpt.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/texthint.h>
#include <brevik/units.h>
#include <brevik/value.h>
#include <brevik/xcom.h>

#include "eval/evalint.h"
#include "item/itemint.h"

/* ---- "cineeval" ---------------------------------------------------------------------------- */

static CineEval *ContextOf(XObject self) {
  CineEvalExport *rec = (CineEvalExport *)XObjectCastTrans(self);
  return rec ? rec->context : NULL;
}

/* The item of the context's scene with the channel, and the channel's
** type; 0x80000017 when either is missing. */
static KxResult ContextChannel(CineEval *context, XObject itemObject, int32_t channel,
                               CineItem **item, int32_t *type) {
  CineItem *it = Eval_ItemOf(itemObject);
  int32_t t = it && channel >= 0 && CineItemContext(it) == CineEvalContext(context)
                  ? CineChannelType(it, channel)
                  : 0;
  if (t <= 0)
    return KXe_NOTFOUND;
  *item = it;
  *type = t;
  return 0;
}

/* The head of the channel methods: the context (0x80000003 when it was
** destroyed) and the channel. */
#define CONTEXT_METHOD_HEAD()                                                                      \
  CineEval *context = ContextOf(self);                                                             \
  if (!context)                                                                                    \
    return KXe_BADARG;                                                                             \
  CineItem *item = NULL;                                                                           \
  int32_t type = 0;                                                                                \
  {                                                                                                \
    KxResult found = ContextChannel(context, itemObject, channel, &item, &type);                   \
    if (found)                                                                                     \
      return found;                                                                                \
  }

/* Read slot 3: the resolved value as a read-only value object. */
static KxResult EvalReadValue(XObject self, XObject itemObject, int32_t channel, XObject *out) {
  CONTEXT_METHOD_HEAD();
  if (!out)
    return KXe_BADARG;
  *out = NULL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  CineEvalNode *node = NULL;
  CineEvalValue *v = Eval_ContextValue(context, item, channel, &node);
  if (!v || (node->kind != CINE_KIND_INT && node->kind != CINE_KIND_FLOAT && !v->storage))
    CkptRecover(KXe_NOTFOUND);
  *out = ExoValueToExport(node->type, Eval_ValuePointer(node, v), 0);
  CkptEnd();
  return *out ? 0 : KXe_FAILED;
}

/* Read slot 4: an integer channel's value. */
static KxResult EvalReadInt(XObject self, XObject itemObject, int32_t channel, int32_t *out) {
  CONTEXT_METHOD_HEAD();
  if (type != CINE_KIND_INT)
    return (KxResult)0x80000009u;
  if (!out)
    return KXe_BADARG;
  *out = CineEvalChannelInt(context, item, channel);
  return 0;
}

/* Read slot 5: a float channel's value. */
static KxResult EvalReadFloat(XObject self, XObject itemObject, int32_t channel, double *out) {
  CONTEXT_METHOD_HEAD();
  if (type != CINE_KIND_FLOAT)
    return (KxResult)0x80000009u;
  if (!out)
    return KXe_BADARG;
  *out = CineEvalChannel(context, item, channel);
  return 0;
}

/* Read slot 6: the plain value of a channel whose evaluation type is
** text. */
static KxResult EvalReadRaw(XObject self, XObject itemObject, int32_t channel, void **out) {
  CONTEXT_METHOD_HEAD();
  int32_t kind = 0;
  KxResult rc = Eval_ChannelTypeKind(CineChannelEvalType(item, channel), &kind);
  if (rc)
    return rc;
  if (kind != EXO_STORE_TEXT)
    return (KxResult)0x80000009u;
  if (!out)
    return KXe_BADARG;
  *out = CineEvalChannelVal(context, item, channel);
  return 0;
}

/* Read slot 8: the context's time (0.0 once it is gone). */
static double EvalReadTime(XObject self) {
  CineEval *context = ContextOf(self);
  return context ? CineEvalTime(context) : 0.0;
}

/* Read slot 9: 1 when the resolved value is not constant; 0 when it
** cannot be resolved. */
static int32_t EvalReadAnimated(XObject self, XObject itemObject, int32_t channel) {
  CineEval *context = ContextOf(self);
  CineItem *item = NULL;
  int32_t type = 0;
  if (!context || ContextChannel(context, itemObject, channel, &item, &type))
    return 0;
  return CineEvalIsAnimated(context, item, channel);
}

/* Read slot 10: a context never reports a channel as baked. */
static int32_t EvalReadNotBaked(XObject self, XObject itemObject, int32_t channel) { return 1; }

/* Read slot 12: the context moves to time and the scene is evaluated. */
static KxResult EvalReadSetTime(XObject self, double time) {
  CineEval *context = ContextOf(self);
  if (!context)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  CineEvalSetTime(context, time);
  CkptEnd();
  return CinemaEvaluate(context);
}

/* Read slots 13 and 14: the evaluation type's kind and name. */
static KxResult EvalReadKind(XObject self, XObject itemObject, int32_t channel, int32_t *out) {
  CONTEXT_METHOD_HEAD();
  return Eval_ChannelTypeKind(CineChannelEvalType(item, channel), out);
}

static KxResult EvalReadTypeName(XObject self, XObject itemObject, int32_t channel,
                                 const char **out) {
  CONTEXT_METHOD_HEAD();
  return Eval_ChannelTypeName(CineChannelEvalType(item, channel), out);
}

/* Read slot 15: the integer as its choice text (read through slot 4). */
static KxResult EvalReadEncoded(XObject self, XObject itemObject, int32_t channel, char *buffer,
                                int32_t length) {
  CONTEXT_METHOD_HEAD();
  return Eval_EncodedIntText(self, item, itemObject, channel, buffer, length);
}

/* ---- "eval.cache" -------------------------------------------------------------------------- */

static CineEvalCache *CacheOf(XObject self) { return (CineEvalCache *)XObjectCastTrans(self); }

/* The head of the write methods: the cache (0x80000003 once it is gone),
** the item of its scene with the channel (0x80000017) and its channel
** definition. */
#define CACHE_METHOD_HEAD()                                                                        \
  CineEvalCache *cache = CacheOf(self);                                                            \
  if (!cache)                                                                                      \
    return KXe_BADARG;                                                                             \
  CineItem *item = Eval_ItemOf(itemObject);                                                        \
  CineChannelDef *def = item && channel >= 0 && channel < CineChannelCount(item) &&                \
                                CineItemContext(item) == cache->block->scene                       \
                            ? Item_Chan(item, channel)                                             \
                            : NULL;                                                                \
  if (!def)                                                                                        \
    return KXe_NOTFOUND;

/* A typed write: the channel's storage kind must be kind (0x80000003). */
static KxResult CacheWrite(CineEvalCache *cache, CineItem *item, int32_t channel,
                           CineChannelDef *def, int32_t kind, const void *raw, double d,
                           int32_t i) {
  if (def->kind != kind)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  CineEvalNode *node = NULL;
  Eval_WriteValue(cache, item, channel, kind, raw, d, i, &node);
  CkptEnd();
  return 0;
}

/* Write slot 3: the channel's slot in the cache, made valid and constant,
** as a writable value object. */
static KxResult CacheWriteValue(XObject self, XObject itemObject, int32_t channel, XObject *out) {
  CACHE_METHOD_HEAD();
  if (!out)
    return KXe_BADARG;
  *out = NULL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  CineEvalNode *node = NULL;
  CineEvalValue *v = Eval_WriteValue(cache, item, channel, def->kind, NULL, 0.0, 0, &node);
  if (node->kind != CINE_KIND_INT && node->kind != CINE_KIND_FLOAT && !v->storage)
    CkptRecover(KXe_FAILED);
  *out = ExoValueToExport(node->type, Eval_ValuePointer(node, v), 1);
  CkptEnd();
  return *out ? 0 : KXe_FAILED;
}

static KxResult CacheWriteInt(XObject self, XObject itemObject, int32_t channel, int32_t value) {
  CACHE_METHOD_HEAD();
  return CacheWrite(cache, item, channel, def, CINE_KIND_INT, NULL, 0.0, value);
}

static KxResult CacheWriteFloat(XObject self, XObject itemObject, int32_t channel, double value) {
  CACHE_METHOD_HEAD();
  return CacheWrite(cache, item, channel, def, CINE_KIND_FLOAT, NULL, value, 0);
}

/* Write slot 6: an object channel set from the raw value. */
static KxResult CacheWriteRaw(XObject self, XObject itemObject, int32_t channel,
                              const void *value) {
  CACHE_METHOD_HEAD();
  return CacheWrite(cache, item, channel, def, CINE_KIND_OBJECT, value, 0.0, 0);
}

/* Write slots 12 and 13: the evaluation type's kind and name. */
static KxResult CacheKind(XObject self, XObject itemObject, int32_t channel, int32_t *out) {
  CACHE_METHOD_HEAD();
  return Eval_ChannelTypeKind(CineChannelEvalType(item, channel), out);
}

static KxResult CacheTypeName(XObject self, XObject itemObject, int32_t channel,
                              const char **out) {
  CACHE_METHOD_HEAD();
  return Eval_ChannelTypeName(CineChannelEvalType(item, channel), out);
}

/* Write slot 14: the text decoded by the channel's integer hints
** (0x80000017 without), written as slot 4 writes. */
static KxResult CacheWriteEncoded(XObject self, XObject itemObject, int32_t channel,
                                  const char *text) {
  CACHE_METHOD_HEAD();
  const TextHint *hints = CineChannelIntHint(item, channel);
  if (!hints)
    return KXe_NOTFOUND;
  if (!text)
    return KXe_BADARG;
  return CacheWrite(cache, item, channel, def, CINE_KIND_INT, NULL, 0.0,
                    TextHintDecode(text, hints));
}

/* Eval_CacheToExport: the cache's "eval.cache" object (one per cache), one
** reference for the caller.  Eval_ForgetCacheObject detaches it from a
** cache being freed. */
XObject Eval_CacheToExport(CineEvalCache *cache) {
  return cache ? XObjectAllocate("eval.cache", cache, GUIDLookup(CINE_CHANWRITE_IID_TEXT)) : NULL;
}

void Eval_ForgetCacheObject(CineEvalCache *cache) { XObjectDelete("eval.cache", cache); }

/*
** CineEvalGetDriver: the "eval.cache" object of the context's cache (a
** cache is bound first), one reference for the caller; writes through it
** go into the cache, never into an action.  Raises 0x80000003 for a
** context without an action, 0x80000002.
*/
XObject CineEvalGetDriver(CineEval *context) {
  if (!context)
    CkptRecover(KXe_BADARG);
  return Eval_CacheToExport(Eval_ContextCache(context));
}

/* ---- "mod.eval" ---------------------------------------------------------------------------- */

static CineModInst *InstanceOf(XObject self) { return (CineModInst *)XObjectCastTrans(self); }

/* The attribute source of an instance. */
static CineModInst *SourceInstance(CineModAttrs *attrs) {
  return (CineModInst *)(void *)((char *)attrs - offsetof(CineModInst, source));
}

#define INSTANCE_METHOD_HEAD()                                                                     \
  CineModInst *inst = InstanceOf(self);                                                            \
  if (!inst)                                                                                       \
    return KXe_BADARG;

/* The evaluation object behind a "mod.eval" or a "mod.etor" object (the
** instance's or the step's); null once its record is gone. */
static CineModEvalObj *EvalObjOf(XObject self) {
  void *rec = XObjectCastTrans(self);
  if (!rec)
    return NULL;
  const char *type = XObjectType(self);
  if (type && strcmp(type, "mod.etor") == 0)
    return &((EvaluatorStep *)rec)->evalObj;
  return &((CineModInst *)rec)->evalObj;
}

#define EVALOBJ_METHOD_HEAD()                                                                      \
  CineModEvalObj *evalObj = EvalObjOf(self);                                                       \
  if (!evalObj)                                                                                    \
    return KXe_BADARG;

/* Runs a declaration in a frame; its attribute index into *index. */
#define DECLARE(call)                                                                              \
  if (!index)                                                                                      \
    return KXe_BADARG;                                                                             \
  if (CKPT_BEGIN())                                                                                \
    return CkptLatchCode();                                                                        \
  *index = (call);                                                                                 \
  CkptEnd();                                                                                       \
  return 0;

/* Runs a void call in a frame: 0 or the code raised. */
#define GUARDED(call)                                                                              \
  if (CKPT_BEGIN())                                                                                \
    return CkptLatchCode();                                                                        \
  call;                                                                                            \
  CkptEnd();                                                                                       \
  return 0;

static KxResult ModAddChannel(XObject self, XObject itemObject, int32_t channel, int32_t flags,
                              int32_t *index) {
  EVALOBJ_METHOD_HEAD();
  DECLARE(CineEval2AddChannel(evalObj, Eval_ItemOf(itemObject), channel, flags));
}

static KxResult ModAddName(XObject self, XObject itemObject, const char *name, int32_t flags,
                           int32_t *index) {
  EVALOBJ_METHOD_HEAD();
  DECLARE(CineEval2AddChannelName(evalObj, Eval_ItemOf(itemObject), name, flags));
}

static KxResult ModAddTime(XObject self, int32_t *index) {
  EVALOBJ_METHOD_HEAD();
  DECLARE(CineEval2AddTime(evalObj));
}

static KxResult ModAltTime(XObject self, double time) {
  EVALOBJ_METHOD_HEAD();
  GUARDED(CineEval2SetAlternateTime(evalObj, time));
}

static KxResult ModAlternate(XObject self, XObject *out) {
  EVALOBJ_METHOD_HEAD();
  if (!out)
    return KXe_BADARG;
  *out = NULL;
  GUARDED(*out = CineEval2SetAlternate(evalObj));
}

static KxResult ModClearAlternate(XObject self) {
  EVALOBJ_METHOD_HEAD();
  GUARDED(CineEval2ClearAlternate(evalObj));
}

static KxResult ModAltSetup(XObject self) {
  EVALOBJ_METHOD_HEAD();
  GUARDED(CineEval2SetAlternateSetup(evalObj));
}

/* Slot 9: the data kept for the instance in the cache being evaluated,
** or for the step in the calling thread's current frame (data it
** replaces goes to the modifier's release-cache-data callback, which
** also gets it when the cache or frame goes); the modifier's server then
** wants notifications.  0x80000003 outside an evaluation. */
static KxResult ModSetData(XObject self, void *data) {
  EVALOBJ_METHOD_HEAD();
  if (evalObj->step) {
    GUARDED(Etor_SetData(evalObj->step, data));
  }
  GUARDED(Mod_SetCacheData(evalObj->instance, data));
}

/* Slot 10: that data; null outside an evaluation. */
static void *ModGetData(XObject self) {
  CineModEvalObj *evalObj = EvalObjOf(self);
  if (!evalObj)
    return NULL;
  return evalObj->step ? Etor_GetData(evalObj->step) : Mod_CacheData(evalObj->instance);
}

/*
** Slot 12: the sample of the input's bake at the evaluation time moved by
** offset samples, read-only, and the fraction toward the sample after it
** (0 within 0.00005 of a sample).  0x80000015 for an attribute out of
** range, 0x80000003 outside an evaluation or for an input without a bake,
** 0x80000017 for a sample outside the bake.
*/
static KxResult ModBakeSample(XObject self, int32_t attribute, int32_t offset, double *fraction,
                              XObject *out) {
  INSTANCE_METHOD_HEAD();
  if (!fraction || !out)
    return KXe_BADARG;
  *out = NULL;
  if (attribute < 0 || (uint32_t)attribute >= inst->attrCount)
    return (KxResult)0x80000015u;
  CineEvalNode *input = inst->attrs[attribute].input;
  CineBakeRecord *bake = input && input->record
                             ? Eval_FindBakeRef(input->record->item, input->channel)
                             : NULL;
  if (!inst->current || !bake || !bake->type)
    return KXe_BADARG;
  double x = (inst->current->time - bake->start) * bake->rate - 0.5;
  if (!isfinite(x) || fabs(x) > 2147483647.0)
    return KXe_NOTFOUND;
  int64_t i = (int64_t)x;
  double f = x - (double)i;
  if (f < 0.0) {
    i -= 1;
    f += 1.0;
  }
  if (f < 0.00005) {
    f = 0.0;
  } else if (f >= 0.99995) {
    f = 0.0;
    i += 1;
  }
  int64_t k = i + offset;
  if (k < 0 || k >= (int64_t)bake->samples.count)
    return KXe_NOTFOUND;
  *fraction = f;
  GUARDED(*out = ExoValueToExport(bake->type, bake->samples.elements[k], 0));
}

/* Slot 13: the step of one evaluation: the simulation's step while the
** cache simulates, else one frame. */
static double ModTimeStep(XObject self) {
  CineModInst *inst = InstanceOf(self);
  CineEvalCache *cache = inst ? inst->current : NULL;
  if (cache && cache->simState)
    return cache->timeStep;
  return 1.0 / TimeGlobalFPS();
}

/* Slots 14 and 15: the simulation state (bits 2 and 3 of the cache's
** simulation flags) and range of the cache being evaluated. */
static KxResult ModSimState(XObject self, int32_t *out) {
  INSTANCE_METHOD_HEAD();
  if (!inst->current || !out)
    return KXe_BADARG;
  *out = (int32_t)((inst->current->simState >> 2) & 3u);
  return 0;
}

static KxResult ModSimRange(XObject self, double *start, double *end) {
  INSTANCE_METHOD_HEAD();
  if (!inst->current || !start || !end)
    return KXe_BADARG;
  *start = inst->current->simStart;
  *end = inst->current->simEnd;
  return 0;
}

/* ---- "mod.eval" attributes ----------------------------------------------------------------- */

static int32_t ModCount(XObject self) {
  CineModInst *inst = InstanceOf(self);
  return inst ? (int32_t)inst->attrCount : 0;
}

/* The node whose value type the attribute has: its input, else its output;
** null for an index out of range. */
static CineEvalNode *AttrNode(CineModInst *inst, int32_t index) {
  if (index < 0 || (uint32_t)index >= inst->attrCount)
    return NULL;
  return inst->attrs[index].input ? inst->attrs[index].input : inst->attrs[index].output;
}

static KxResult ModType(XObject self, int32_t index, int32_t *out) {
  INSTANCE_METHOD_HEAD();
  CineEvalNode *node = AttrNode(inst, index);
  if (!node)
    return (KxResult)0x80000015u;
  return Eval_ChannelTypeKind(node->type, out);
}

static KxResult ModTypeName(XObject self, int32_t index, const char **out) {
  INSTANCE_METHOD_HEAD();
  CineEvalNode *node = AttrNode(inst, index);
  if (!node)
    return (KxResult)0x80000015u;
  return Eval_ChannelTypeName(node->type, out);
}

static const TextHint *NoHints(XObject self, int32_t index) { return NULL; }

/* The numeric kind of a node's value (EXO_STORE_*; -1 without a type). */
static int32_t ValueKind(CineEvalNode *node) {
  if (!node->type || !node->type->info)
    return -1;
  return (int32_t)(intptr_t)node->type->info(node->type, NULL, EXO_I_STORAGE, NULL);
}

/* The text of a text value, or "" without one. */
static const char *ValueText(CineEvalNode *node, CineEvalValue *v) {
  const char *text = v->storage && v->storageType && v->storageType->info
                         ? (const char *)v->storageType->info(v->storageType, v->storage,
                                                               EXO_I_RAWPTR, NULL)
                         : NULL;
  return text ? text : "";
}

/* Eval_Truncate: a double truncated toward zero into the 32-bit range
** (NaN gives 0). */
int32_t Eval_Truncate(double d) {
  if (!(d == d))
    return 0;
  if (d >= 2147483647.0)
    return INT32_MAX;
  if (d <= -2147483648.0)
    return INT32_MIN;
  return (int32_t)d;
}

/* Slot 9: the input wrapped read-only, or the output prepared for
** writing and wrapped writable; 0x80000000 when it cannot be wrapped. */
static KxResult ModValue(XObject self, int32_t index, XObject *out, int32_t writable) {
  INSTANCE_METHOD_HEAD();
  if (!out)
    return KXe_BADARG;
  *out = NULL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  CineEvalNode *node = NULL;
  CineEvalValue *v = writable ? Mod_OutputValue(inst, index, &node)
                              : Mod_InputValue(inst, index, &node);
  if (!v || (node->kind != CINE_KIND_INT && node->kind != CINE_KIND_FLOAT && !v->storage))
    CkptRecover(KXe_FAILED);
  *out = ExoValueToExport(node->type, Eval_ValuePointer(node, v), writable ? 1 : 0);
  CkptEnd();
  return *out ? 0 : KXe_FAILED;
}

/* Slot 10: the input as an integer: an integer, a float truncated, a text
** by the C atoi rule; 0x80000000 for another kind. */
static KxResult ModGetInt(XObject self, int32_t index, int32_t *out) {
  INSTANCE_METHOD_HEAD();
  if (!out)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  CineEvalNode *node = NULL;
  CineEvalValue *v = Mod_InputValue(inst, index, &node);
  if (!v)
    CkptRecover(KXe_FAILED);
  switch (ValueKind(node)) {
  case EXO_STORE_INT:
  case EXO_STORE_FLOAT: *out = node->kind == CINE_KIND_INT ? v->i : Eval_Truncate(v->d); break;
  case EXO_STORE_TEXT: *out = atoi(ValueText(node, v)); break;
  default: CkptRecover(KXe_FAILED);
  }
  CkptEnd();
  return 0;
}

/* Slot 12: the input as a float: a float, an integer exactly, a text by
** the C atof rule; 0x80000000 for another kind. */
static KxResult ModGetFloat(XObject self, int32_t index, double *out) {
  INSTANCE_METHOD_HEAD();
  if (!out)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  CineEvalNode *node = NULL;
  CineEvalValue *v = Mod_InputValue(inst, index, &node);
  if (!v)
    CkptRecover(KXe_FAILED);
  switch (ValueKind(node)) {
  case EXO_STORE_INT:
  case EXO_STORE_FLOAT: *out = node->kind == CINE_KIND_INT ? (double)v->i : v->d; break;
  case EXO_STORE_TEXT: *out = atof(ValueText(node, v)); break;
  default: CkptRecover(KXe_FAILED);
  }
  CkptEnd();
  return 0;
}

/* Slot 14: the input's display text into buffer (0x8000001e when it does
** not fit). */
static KxResult ModGetText(XObject self, int32_t index, char *buffer, int32_t length) {
  INSTANCE_METHOD_HEAD();
  if (!buffer || length <= 0)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  CineEvalNode *node = NULL;
  CineEvalValue *v = Mod_InputValue(inst, index, &node);
  if (!v || (node->kind != CINE_KIND_INT && node->kind != CINE_KIND_FLOAT && !v->storage))
    CkptRecover(KXe_FAILED);
  ExoEncode(node->type, Eval_ValuePointer(node, v), 1, buffer, length);
  CkptEnd();
  return 0;
}

/* Slots 11 and 13: an integer or a float into a numeric output, converted
** (a float truncated into an integer); 0x80000000 for another kind. */
static KxResult SetNumber(XObject self, int32_t index, double d, int32_t i, int32_t isInt) {
  INSTANCE_METHOD_HEAD();
  if (CKPT_BEGIN())
    return CkptLatchCode();
  CineEvalNode *node = NULL;
  CineEvalValue *v = Mod_OutputValue(inst, index, &node);
  if (node->kind == CINE_KIND_INT)
    v->i = isInt ? i : Eval_Truncate(d);
  else if (node->kind == CINE_KIND_FLOAT)
    v->d = isInt ? (double)i : d;
  else
    CkptRecover(KXe_FAILED);
  CkptEnd();
  return 0;
}

static KxResult ModSetInt(XObject self, int32_t index, int32_t value) {
  return SetNumber(self, index, 0.0, value, 1);
}

static KxResult ModSetFloat(XObject self, int32_t index, double value) {
  return SetNumber(self, index, value, 0, 0);
}

/* Slot 15: a text output set from the text; 0x80000000 for another kind. */
static KxResult ModSetText(XObject self, int32_t index, const char *text) {
  INSTANCE_METHOD_HEAD();
  if (CKPT_BEGIN())
    return CkptLatchCode();
  CineEvalNode *node = NULL;
  CineEvalValue *v = Mod_OutputValue(inst, index, &node);
  if (ValueKind(node) != EXO_STORE_TEXT || !v->storage || !v->storageType->method)
    CkptRecover(KXe_FAILED);
  v->storageType->method(v->storageType, v->storage, EXO_M_SET, (void *)(text ? text : ""));
  CkptEnd();
  return 0;
}

/*
** CineModEvalToExport / CineModAttrsToExport: the instance's "mod.eval"
** object (one per instance), or a stand-alone evaluator step's "mod.etor"
** object (one per step), its evaluation or its Attributes interface, one
** reference for the caller; null for a null argument or another attribute
** source.  Failures pass to the caller's frame.
*/
XObject CineModEvalToExport(CineModEvalObj *eval) {
  if (eval && eval->step)
    return XObjectAllocate("mod.etor", eval->step, GUIDLookup(CINE_EVALUATION_IID_TEXT));
  if (!eval || !eval->instance)
    return NULL;
  return XObjectAllocate("mod.eval", eval->instance, GUIDLookup(CINE_EVALUATION_IID_TEXT));
}

XObject CineModAttrsToExport(CineModAttrs *attrs) {
  EvaluatorStep *step = Etor_StepOf(attrs);
  if (step)
    return XObjectAllocate("mod.etor", step, GUIDLookup(ATTRIBUTES_IID_TEXT));
  if (!attrs || !attrs->ops || !attrs->ops->isInstance)
    return NULL;
  return XObjectAllocate("mod.eval", SourceInstance(attrs), GUIDLookup(ATTRIBUTES_IID_TEXT));
}

/* Eval_ForgetInstanceObject: the instance's object, when it has one,
** lets go of the instance being freed. */
void Eval_ForgetInstanceObject(CineModInst *inst) { XObjectDelete("mod.eval", inst); }

/* ---- "mod.etor" attributes ----------------------------------------------------------------- */

/* A step's attributes read and write the calling thread's current frame of
** the evaluator: an attribute with input and output writes its output from
** the input's value first. */

static EvaluatorStep *EtorOf(XObject self) { return (EvaluatorStep *)XObjectCastTrans(self); }

#define STEP_METHOD_HEAD()                                                                         \
  EvaluatorStep *step = EtorOf(self);                                                              \
  if (!step)                                                                                       \
    return KXe_BADARG;

static int32_t EtorCount(XObject self) {
  EvaluatorStep *step = EtorOf(self);
  return step ? (int32_t)step->attrCount : 0;
}

static KxResult EtorType(XObject self, int32_t index, int32_t *out) {
  STEP_METHOD_HEAD();
  int32_t found = 0;
  ExoType *type = Etor_AttrType(step, index, &found);
  return found ? Eval_ChannelTypeKind(type, out) : (KxResult)0x80000015u;
}

static KxResult EtorTypeName(XObject self, int32_t index, const char **out) {
  STEP_METHOD_HEAD();
  int32_t found = 0;
  ExoType *type = Etor_AttrType(step, index, &found);
  return found ? Eval_ChannelTypeName(type, out) : (KxResult)0x80000015u;
}

/* Slot 9: the input wrapped read-only, or the output (given the input's
** value) wrapped writable; 0x80000000 when it cannot be wrapped. */
static KxResult EtorValue(XObject self, int32_t index, XObject *out, int32_t writable) {
  STEP_METHOD_HEAD();
  if (!out)
    return KXe_BADARG;
  *out = NULL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  ExoType *type = NULL;
  void *value = writable ? Etor_OutputPointer(step, index, &type)
                         : Etor_InputPointer(step, index, &type);
  if (!value || !type)
    CkptRecover(KXe_FAILED);
  *out = ExoValueToExport(type, value, writable ? 1 : 0);
  CkptEnd();
  return *out ? 0 : KXe_FAILED;
}

static KxResult EtorGetInt(XObject self, int32_t index, int32_t *out) {
  STEP_METHOD_HEAD();
  if (!out)
    return KXe_BADARG;
  GUARDED(*out = CineEval2AttrGetInt(&step->source, index));
}

static KxResult EtorGetFloat(XObject self, int32_t index, double *out) {
  STEP_METHOD_HEAD();
  if (!out)
    return KXe_BADARG;
  GUARDED(*out = CineEval2AttrGetFloat(&step->source, index));
}

static KxResult EtorSetInt(XObject self, int32_t index, int32_t value) {
  STEP_METHOD_HEAD();
  GUARDED(CineEval2AttrSetInt(&step->source, index, value));
}

static KxResult EtorSetFloat(XObject self, int32_t index, double value) {
  STEP_METHOD_HEAD();
  GUARDED(CineEval2AttrSetFloat(&step->source, index, value));
}

/* Slot 14: the input's display text into buffer. */
static KxResult EtorGetText(XObject self, int32_t index, char *buffer, int32_t length) {
  STEP_METHOD_HEAD();
  if (!buffer || length <= 0)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  ExoType *type = NULL;
  void *value = Etor_InputPointer(step, index, &type);
  if (!value || !type)
    CkptRecover(KXe_FAILED);
  ExoEncode(type, value, 1, buffer, length);
  CkptEnd();
  return 0;
}

/* Slot 15: a text output set from the text; 0x80000000 for another kind. */
static KxResult EtorSetText(XObject self, int32_t index, const char *text) {
  STEP_METHOD_HEAD();
  if (CKPT_BEGIN())
    return CkptLatchCode();
  ExoType *type = NULL;
  void *value = Etor_OutputPointer(step, index, &type);
  if (!value || !type || !type->info || !type->method ||
      (intptr_t)type->info(type, NULL, EXO_I_STORAGE, NULL) != EXO_STORE_TEXT)
    CkptRecover(KXe_FAILED);
  type->method(type, value, EXO_M_SET, (void *)(text ? text : ""));
  CkptEnd();
  return 0;
}

/* Eval_ForgetStepObject: the step's object, when it has one, lets go of
** the step being freed. */
void Eval_ForgetStepObject(EvaluatorStep *step) { XObjectDelete("mod.etor", step); }

/* ---- "eval.prep" --------------------------------------------------------------------------- */

/* One preparation attribute: a channel read through the reader, or the
** time (no item). */
typedef struct PrepAttr {
  XObject item;
  int32_t channel;
  ExoType *type;
} PrepAttr;

typedef struct PrepRecord {
  XObject reader;            /* a "cineeval" object of the context (held) */
  PrepAttr *attrs;
  uint32_t count, max;
  double time;
} PrepRecord;

static PrepRecord *PrepOf(XObject self) { return (PrepRecord *)XObjectCastTrans(self); }

/* The attribute at index, or null out of range. */
static PrepAttr *PrepAt(PrepRecord *prep, int32_t index) {
  return prep && index >= 0 && (uint32_t)index < prep->count ? &prep->attrs[index] : NULL;
}

/* Appends an attribute; raises 0x80000002 (nothing added). */
static int32_t PrepAdd(PrepRecord *prep, XObject item, int32_t channel, ExoType *type) {
  if (prep->count == prep->max) {
    uint32_t grown = prep->max ? prep->max * 2 : 4;
    prep->attrs = (PrepAttr *)StdRealloc(prep->attrs, sizeof(PrepAttr) * prep->max,
                                         sizeof(PrepAttr) * grown);
    prep->max = grown;
  }
  PrepAttr *a = &prep->attrs[prep->count];
  a->item = item;
  a->channel = channel;
  a->type = type;
  return (int32_t)prep->count++;
}

/* Slot 3: a channel read through the reader; outputs are refused
** (0x80000009), a channel the item lacks gives 0x80000015. */
static KxResult PrepAddChannel(XObject self, XObject itemObject, int32_t channel, int32_t flags,
                               int32_t *index) {
  PrepRecord *prep = PrepOf(self);
  if (!prep || !index)
    return KXe_BADARG;
  if (flags & CINE_MODCHAN_OUTPUT)
    return (KxResult)0x80000009u;
  CineItem *item = Eval_ItemOf(itemObject);
  if (!item || channel < 0 || channel >= CineChannelCount(item))
    return (KxResult)0x80000015u;
  DECLARE(PrepAdd(prep, itemObject, channel, CineChannelEvalType(item, channel)));
}

/* Slot 4: the same by channel name (0x80000017 for a name the item
** lacks). */
static KxResult PrepAddName(XObject self, XObject itemObject, const char *name, int32_t flags,
                            int32_t *index) {
  CineItem *item = Eval_ItemOf(itemObject);
  int32_t channel = item && name ? CineItemLookupChannel(item, name) : -1;
  if (channel < 0)
    return KXe_NOTFOUND;
  return PrepAddChannel(self, itemObject, channel, flags, index);
}

/* Slot 5: the time, an attribute without item. */
static KxResult PrepAddTime(XObject self, int32_t *index) {
  PrepRecord *prep = PrepOf(self);
  if (!prep)
    return KXe_BADARG;
  DECLARE(PrepAdd(prep, NULL, -1, ExoTypeByCode(EXO_TIME)));
}

static void *PrepGetData(XObject self) { return NULL; }
/* Slot 13 of "eval.prep" and "mod.etor": no time step. */
static double ZeroTimeStep(XObject self) { return 0.0; }

static int32_t PrepCount(XObject self) {
  PrepRecord *prep = PrepOf(self);
  return prep ? (int32_t)prep->count : 0;
}

static KxResult PrepType(XObject self, int32_t index, int32_t *out) {
  PrepAttr *a = PrepAt(PrepOf(self), index);
  return a ? Eval_ChannelTypeKind(a->type, out) : (KxResult)0x80000015u;
}

static KxResult PrepTypeName(XObject self, int32_t index, const char **out) {
  PrepAttr *a = PrepAt(PrepOf(self), index);
  return a ? Eval_ChannelTypeName(a->type, out) : (KxResult)0x80000015u;
}

/* The reader's channel attribute at index: 0 and the attribute; else the
** answer (0x80000015 out of range, 0x80000001 for the time). */
static KxResult PrepChannel(XObject self, int32_t index, PrepRecord **prep, PrepAttr **a) {
  *prep = PrepOf(self);
  *a = PrepAt(*prep, index);
  if (!*a)
    return (KxResult)0x80000015u;
  return (*a)->item ? 0 : KXe_NOTIMPL;
}

/* Slot 9: the reader's read-only value object; writable is refused. */
static KxResult PrepValue(XObject self, int32_t index, XObject *out, int32_t writable) {
  PrepRecord *prep;
  PrepAttr *a;
  KxResult rc = PrepChannel(self, index, &prep, &a);
  if (rc == 0 && writable)
    return (KxResult)0x80000009u;
  if (rc)
    return rc;
  return XCOM_METHOD(prep->reader, CHANREAD_SLOT_VALUE, ChanReadObjFunc)(prep->reader, a->item,
                                                                        a->channel, out);
}

/* Slot 10: the reader's integer. */
static KxResult PrepGetInt(XObject self, int32_t index, int32_t *out) {
  PrepRecord *prep;
  PrepAttr *a;
  KxResult rc = PrepChannel(self, index, &prep, &a);
  if (rc)
    return rc;
  return XCOM_METHOD(prep->reader, CHANREAD_SLOT_INT, ChanReadIntFunc)(prep->reader, a->item,
                                                                      a->channel, out);
}

/* Slot 12: the reader's float; the stored time for the time. */
static KxResult PrepGetFloat(XObject self, int32_t index, double *out) {
  PrepRecord *prep;
  PrepAttr *a;
  KxResult rc = PrepChannel(self, index, &prep, &a);
  if (rc == KXe_NOTIMPL && out) {
    *out = prep->time;
    return 0;
  }
  if (rc)
    return rc;
  return XCOM_METHOD(prep->reader, CHANREAD_SLOT_FLOAT, ChanReadFloatFunc)(prep->reader, a->item,
                                                                          a->channel, out);
}

/* Slot 14: the reader's raw value taken as text, copied with its
** terminator when it is shorter than length, else 0x8000001e. */
static KxResult PrepGetText(XObject self, int32_t index, char *buffer, int32_t length) {
  PrepRecord *prep;
  PrepAttr *a;
  KxResult rc = PrepChannel(self, index, &prep, &a);
  if (rc)
    return rc;
  if (!buffer || length <= 0)
    return KXe_BADARG;
  void *raw = NULL;
  rc = XCOM_METHOD(prep->reader, CHANREAD_SLOT_RAW, ChanReadRawFunc)(prep->reader, a->item,
                                                                    a->channel, &raw);
  if (rc)
    return rc;
  const char *text = raw ? (const char *)raw : "";
  size_t n = strlen(text);
  if (n >= (size_t)length)
    return KXe_SHORTBUFFER;
  memcpy(buffer, text, n + 1);
  return 0;
}

/* The last reference frees the record and lets go of the reader. */
static void PrepInstance(void *data, int32_t first) {
  PrepRecord *prep = (PrepRecord *)data;
  if (first || !prep)
    return;
  XObjectRelease(prep->reader);
  if (prep->attrs)
    FreeHeap(prep->attrs, sizeof(PrepAttr) * prep->max);
  FreeHeap(prep, sizeof(PrepRecord));
}

static void PrepFreeArm(void *p) {
  PrepRecord *prep = (PrepRecord *)p;
  PrepInstance(prep, 0);
}

/* A new "eval.prep" object over reader (its reference taken over, also
** on failure) with an empty attribute list and the time.  Raises
** 0x80000002 (nothing kept). */
static XObject NewPrep(XObject reader, double time) {
  XObject volatile object = NULL;
  PrepRecord *volatile made = NULL;
  if (CKPT_BEGIN()) {
    if (!made) /* no record took the reader over */
      XObjectRelease(reader);
    CkptPropagate();
    return NULL;
  }
  PrepRecord *prep = (PrepRecord *)StdAlloc(sizeof(PrepRecord));
  made = prep;
  memset(prep, 0, sizeof *prep);
  prep->reader = reader;
  prep->time = time;
  CkptArm1(0, PrepFreeArm, prep);
  object = XObjectAllocate("eval.prep", prep, GUIDLookup(CINE_EVALUATION_IID_TEXT));
  CkptEnd();
  return object;
}

/*
** CineEvalGeneratePrepObject: a new "eval.prep" object (its evaluation
** interface, one reference for the caller) over a new "cineeval" reader of
** the context that it holds (not owning the context), an empty attribute
** list and the context's time; null for a null context.  Raises
** 0x80000002 (nothing kept).
*/
XObject CineEvalGeneratePrepObject(CineEval *context) {
  if (!context)
    return NULL;
  XObject reader = CineEvalToExport(context, 0);
  return reader ? NewPrep(reader, CineEvalTime(context)) : NULL;
}

/*
** CineEvalGeneratePrepObjectAction: the same over a new "action.rw" reader
** of the action at time; null for a null action.  Raises 0x80000002.
*/
XObject CineEvalGeneratePrepObjectAction(CineAction *action, double time) {
  XObject access = action ? CineActionToExport(action, time) : NULL;
  if (!access)
    return NULL;
  XObject reader = XObjectQuery(access, GUIDLookup(CINE_CHANREAD_IID_TEXT));
  XObjectRelease(access);
  return reader ? NewPrep(reader, time) : NULL;
}

/* CineEvalResetPrepObject: frees every prepared attribute of an
** "eval.prep" object and empties its list; nothing for another object. */
void CineEvalResetPrepObject(XObject object) {
  const char *type = object ? XObjectType(object) : NULL;
  PrepRecord *prep = type && strcmp(type, "eval.prep") == 0 ? PrepOf(object) : NULL;
  if (!prep)
    return;
  if (prep->attrs)
    FreeHeap(prep->attrs, sizeof(PrepAttr) * prep->max);
  prep->attrs = NULL;
  prep->count = prep->max = 0;
}

/* ---- The object types ---------------------------------------------------------------------- */

static XCOMMethod gEvalRead[CHANREAD_SLOT_TOTAL];
static XCOMMethod gCacheWrite[CHANWRITE_SLOT_TOTAL];
static XCOMMethod gModEval[EVALUATION_SLOT_TOTAL];
static XCOMMethod gModAttrs[ATTR_SLOT_TOTAL];
static XCOMMethod gPrepEval[EVALUATION_SLOT_TOTAL];
static XCOMMethod gPrepAttrs[ATTR_SLOT_TOTAL];
static XCOMMethod gEtorEval[EVALUATION_SLOT_TOTAL];
static XCOMMethod gEtorAttrs[ATTR_SLOT_TOTAL];

/* Every slot of an interface answering "not implemented", each method of
** its slot's own type; the implemented slots are filled in afterwards. */
static XCOMMethod *ReadSlotsUnimplemented(XCOMMethod *t) {
  t[CHANREAD_SLOT_VALUE] = t[CHANREAD_SLOT_ENV] = XCOM_NOTIMPL(ChanReadObjFunc);
  t[CHANREAD_SLOT_INT] = t[CHANREAD_SLOT_KIND] = XCOM_NOTIMPL(ChanReadIntFunc);
  t[CHANREAD_SLOT_FLOAT] = XCOM_NOTIMPL(ChanReadFloatFunc);
  t[CHANREAD_SLOT_RAW] = XCOM_NOTIMPL(ChanReadRawFunc);
  t[CHANREAD_SLOT_TIME] = XCOM_NOTIMPL(ChanTimeFunc);
  t[CHANREAD_SLOT_ANIMATED] = t[CHANREAD_SLOT_NOTBAKED] = XCOM_NOTIMPL(ChanQueryFunc);
  t[CHANREAD_SLOT_BAKE] = XCOM_NOTIMPL(ChanReadBakeFunc);
  t[CHANREAD_SLOT_SETTIME] = XCOM_NOTIMPL(ChanSetTimeFunc);
  t[CHANREAD_SLOT_TYPENAME] = XCOM_NOTIMPL(ChanTypeNameFunc);
  t[CHANREAD_SLOT_ENCODED] = XCOM_NOTIMPL(ChanReadTextFunc);
  return t;
}

static XCOMMethod *WriteSlotsUnimplemented(XCOMMethod *t) {
  t[CHANWRITE_SLOT_VALUE] = t[CHANWRITE_SLOT_ENV] = XCOM_NOTIMPL(ChanReadObjFunc);
  t[CHANWRITE_SLOT_INT] = t[CHANWRITE_SLOT_STATE] = XCOM_NOTIMPL(ChanWriteIntFunc);
  t[CHANWRITE_SLOT_FLOAT] = XCOM_NOTIMPL(ChanWriteFloatFunc);
  t[CHANWRITE_SLOT_RAW] = XCOM_NOTIMPL(ChanWriteRawFunc);
  t[CHANWRITE_SLOT_INTKEY] = XCOM_NOTIMPL(ChanWriteIntKeyFunc);
  t[CHANWRITE_SLOT_FLOATKEY] = XCOM_NOTIMPL(ChanWriteFloatKeyFunc);
  t[CHANWRITE_SLOT_BAKE] = XCOM_NOTIMPL(ChanWriteBakeFunc);
  t[CHANWRITE_SLOT_KIND] = XCOM_NOTIMPL(ChanReadIntFunc);
  t[CHANWRITE_SLOT_TYPENAME] = XCOM_NOTIMPL(ChanTypeNameFunc);
  t[CHANWRITE_SLOT_ENCODED] = t[CHANWRITE_SLOT_ENCKEY] = XCOM_NOTIMPL(ChanWriteTextFunc);
  return t;
}

static XCOMMethod *EvaluationSlotsUnimplemented(XCOMMethod *t) {
  t[EVALUATION_SLOT_ADDCHANNEL] = XCOM_NOTIMPL(EvalAddChannelFunc);
  t[EVALUATION_SLOT_ADDNAME] = XCOM_NOTIMPL(EvalAddNameFunc);
  t[EVALUATION_SLOT_ADDTIME] = XCOM_NOTIMPL(EvalAddTimeFunc);
  t[EVALUATION_SLOT_ALTTIME] = XCOM_NOTIMPL(EvalAltTimeFunc);
  t[EVALUATION_SLOT_ALTERNATE] = XCOM_NOTIMPL(EvalAlternateFunc);
  t[EVALUATION_SLOT_CLEARALT] = t[EVALUATION_SLOT_ALTSETUP] = XCOM_NOTIMPL(EvalPlainFunc);
  t[EVALUATION_SLOT_SETDATA] = XCOM_NOTIMPL(EvalSetDataFunc);
  t[EVALUATION_SLOT_GETDATA] = XCOM_NOTIMPL(EvalGetDataFunc);
  t[EVALUATION_SLOT_BAKESAMPLE] = XCOM_NOTIMPL(EvalBakeSampleFunc);
  t[EVALUATION_SLOT_TIMESTEP] = XCOM_NOTIMPL(EvalTimeStepFunc);
  t[EVALUATION_SLOT_SIMSTATE] = XCOM_NOTIMPL(EvalSimStateFunc);
  t[EVALUATION_SLOT_SIMRANGE] = XCOM_NOTIMPL(EvalSimRangeFunc);
  return t;
}

static XCOMMethod *AttrSlotsUnimplemented(XCOMMethod *t) {
  t[ATTR_SLOT_COUNT] = XCOM_NOTIMPL(AttrCountFunc);
  t[ATTR_SLOT_NAME] = XCOM_NOTIMPL(AttrNameFunc);
  t[ATTR_SLOT_LOOKUP] = XCOM_NOTIMPL(AttrLookupFunc);
  t[ATTR_SLOT_TYPE] = XCOM_NOTIMPL(AttrTypeFunc);
  t[ATTR_SLOT_TYPENAME] = XCOM_NOTIMPL(AttrNameFunc);
  t[ATTR_SLOT_HINTS] = XCOM_NOTIMPL(AttrHintsFunc);
  t[ATTR_SLOT_VALUE] = XCOM_NOTIMPL(AttrValueFunc);
  t[ATTR_SLOT_GETINT] = XCOM_NOTIMPL(AttrGetIntFunc);
  t[ATTR_SLOT_SETINT] = XCOM_NOTIMPL(AttrSetIntFunc);
  t[ATTR_SLOT_GETFLT] = XCOM_NOTIMPL(AttrGetFltFunc);
  t[ATTR_SLOT_SETFLT] = XCOM_NOTIMPL(AttrSetFltFunc);
  t[ATTR_SLOT_GETTEXT] = XCOM_NOTIMPL(AttrGetTextFunc);
  t[ATTR_SLOT_SETTEXT] = XCOM_NOTIMPL(AttrSetTextFunc);
  return t;
}

/* Eval_DefineEvalObjects: "cineeval" (packet {context, flag, block}, the
** block's export list kept by its reference callback), "eval.cache",
** "mod.eval" and "mod.etor" (one object per cache, instance and step) and
** "eval.prep". */
void Eval_DefineEvalObjects(void) {
  XCOMMethod *r = ReadSlotsUnimplemented(gEvalRead);
  r[CHANREAD_SLOT_VALUE] = (XCOMMethod)EvalReadValue;
  r[CHANREAD_SLOT_INT] = (XCOMMethod)EvalReadInt;
  r[CHANREAD_SLOT_FLOAT] = (XCOMMethod)EvalReadFloat;
  r[CHANREAD_SLOT_RAW] = (XCOMMethod)EvalReadRaw;
  r[CHANREAD_SLOT_TIME] = (XCOMMethod)EvalReadTime;
  r[CHANREAD_SLOT_ANIMATED] = (XCOMMethod)EvalReadAnimated;
  r[CHANREAD_SLOT_NOTBAKED] = (XCOMMethod)EvalReadNotBaked;
  r[CHANREAD_SLOT_SETTIME] = (XCOMMethod)EvalReadSetTime;
  r[CHANREAD_SLOT_KIND] = (XCOMMethod)EvalReadKind;
  r[CHANREAD_SLOT_TYPENAME] = (XCOMMethod)EvalReadTypeName;
  r[CHANREAD_SLOT_ENCODED] = (XCOMMethod)EvalReadEncoded;
  XCOMDefineObject("cineeval", Eval_ExportInstance);
  XCOMAddInterface("cineeval", GUIDLookup(CINE_CHANREAD_IID_TEXT), r);
  XCOMSetPacket("cineeval", sizeof(CineEvalExport), NULL, NULL);

  XCOMMethod *w = WriteSlotsUnimplemented(gCacheWrite);
  w[CHANWRITE_SLOT_VALUE] = (XCOMMethod)CacheWriteValue;
  w[CHANWRITE_SLOT_INT] = (XCOMMethod)CacheWriteInt;
  w[CHANWRITE_SLOT_FLOAT] = (XCOMMethod)CacheWriteFloat;
  w[CHANWRITE_SLOT_RAW] = (XCOMMethod)CacheWriteRaw;
  w[CHANWRITE_SLOT_KIND] = (XCOMMethod)CacheKind;
  w[CHANWRITE_SLOT_TYPENAME] = (XCOMMethod)CacheTypeName;
  w[CHANWRITE_SLOT_ENCODED] = (XCOMMethod)CacheWriteEncoded;
  XCOMDefineObject("eval.cache", NULL);
  XCOMAddInterface("eval.cache", GUIDLookup(CINE_CHANWRITE_IID_TEXT), w);
  XCOMMergeInst("eval.cache", 1);

  XCOMMethod *e = EvaluationSlotsUnimplemented(gModEval);
  e[EVALUATION_SLOT_ADDCHANNEL] = (XCOMMethod)ModAddChannel;
  e[EVALUATION_SLOT_ADDNAME] = (XCOMMethod)ModAddName;
  e[EVALUATION_SLOT_ADDTIME] = (XCOMMethod)ModAddTime;
  e[EVALUATION_SLOT_ALTTIME] = (XCOMMethod)ModAltTime;
  e[EVALUATION_SLOT_ALTERNATE] = (XCOMMethod)ModAlternate;
  e[EVALUATION_SLOT_CLEARALT] = (XCOMMethod)ModClearAlternate;
  e[EVALUATION_SLOT_SETDATA] = (XCOMMethod)ModSetData;
  e[EVALUATION_SLOT_GETDATA] = (XCOMMethod)ModGetData;
  e[EVALUATION_SLOT_ALTSETUP] = (XCOMMethod)ModAltSetup;
  e[EVALUATION_SLOT_BAKESAMPLE] = (XCOMMethod)ModBakeSample;
  e[EVALUATION_SLOT_TIMESTEP] = (XCOMMethod)ModTimeStep;
  e[EVALUATION_SLOT_SIMSTATE] = (XCOMMethod)ModSimState;
  e[EVALUATION_SLOT_SIMRANGE] = (XCOMMethod)ModSimRange;
  XCOMMethod *a = AttrSlotsUnimplemented(gModAttrs);
  a[ATTR_SLOT_COUNT] = (XCOMMethod)ModCount;
  a[ATTR_SLOT_TYPE] = (XCOMMethod)ModType;
  a[ATTR_SLOT_TYPENAME] = (XCOMMethod)ModTypeName;
  a[ATTR_SLOT_HINTS] = (XCOMMethod)NoHints;
  a[ATTR_SLOT_VALUE] = (XCOMMethod)ModValue;
  a[ATTR_SLOT_GETINT] = (XCOMMethod)ModGetInt;
  a[ATTR_SLOT_SETINT] = (XCOMMethod)ModSetInt;
  a[ATTR_SLOT_GETFLT] = (XCOMMethod)ModGetFloat;
  a[ATTR_SLOT_SETFLT] = (XCOMMethod)ModSetFloat;
  a[ATTR_SLOT_GETTEXT] = (XCOMMethod)ModGetText;
  a[ATTR_SLOT_SETTEXT] = (XCOMMethod)ModSetText;
  XCOMDefineObject("mod.eval", NULL);
  XCOMAddInterface("mod.eval", GUIDLookup(CINE_EVALUATION_IID_TEXT), e);
  XCOMAddInterface("mod.eval", GUIDLookup(ATTRIBUTES_IID_TEXT), a);
  XCOMMergeInst("mod.eval", 1);

  XCOMMethod *pe = EvaluationSlotsUnimplemented(gPrepEval);
  pe[EVALUATION_SLOT_ADDCHANNEL] = (XCOMMethod)PrepAddChannel;
  pe[EVALUATION_SLOT_ADDNAME] = (XCOMMethod)PrepAddName;
  pe[EVALUATION_SLOT_ADDTIME] = (XCOMMethod)PrepAddTime;
  pe[EVALUATION_SLOT_GETDATA] = (XCOMMethod)PrepGetData;
  pe[EVALUATION_SLOT_TIMESTEP] = (XCOMMethod)ZeroTimeStep;
  XCOMMethod *pa = AttrSlotsUnimplemented(gPrepAttrs);
  pa[ATTR_SLOT_COUNT] = (XCOMMethod)PrepCount;
  pa[ATTR_SLOT_TYPE] = (XCOMMethod)PrepType;
  pa[ATTR_SLOT_TYPENAME] = (XCOMMethod)PrepTypeName;
  pa[ATTR_SLOT_HINTS] = (XCOMMethod)NoHints;
  pa[ATTR_SLOT_VALUE] = (XCOMMethod)PrepValue;
  pa[ATTR_SLOT_GETINT] = (XCOMMethod)PrepGetInt;
  pa[ATTR_SLOT_GETFLT] = (XCOMMethod)PrepGetFloat;
  pa[ATTR_SLOT_GETTEXT] = (XCOMMethod)PrepGetText;
  /* A step of a stand-alone evaluator declares and keeps data as an
  ** instance does; it has no bakes, time step or simulation of its own. */
  XCOMMethod *se = gEtorEval;
  memcpy(se, gModEval, sizeof gEtorEval);
  se[EVALUATION_SLOT_TIMESTEP] = (XCOMMethod)ZeroTimeStep;
  se[EVALUATION_SLOT_BAKESAMPLE] = XCOM_NOTIMPL(EvalBakeSampleFunc);
  se[EVALUATION_SLOT_SIMSTATE] = XCOM_NOTIMPL(EvalSimStateFunc);
  se[EVALUATION_SLOT_SIMRANGE] = XCOM_NOTIMPL(EvalSimRangeFunc);
  XCOMMethod *sa = AttrSlotsUnimplemented(gEtorAttrs);
  sa[ATTR_SLOT_COUNT] = (XCOMMethod)EtorCount;
  sa[ATTR_SLOT_TYPE] = (XCOMMethod)EtorType;
  sa[ATTR_SLOT_TYPENAME] = (XCOMMethod)EtorTypeName;
  sa[ATTR_SLOT_HINTS] = (XCOMMethod)NoHints;
  sa[ATTR_SLOT_VALUE] = (XCOMMethod)EtorValue;
  sa[ATTR_SLOT_GETINT] = (XCOMMethod)EtorGetInt;
  sa[ATTR_SLOT_SETINT] = (XCOMMethod)EtorSetInt;
  sa[ATTR_SLOT_GETFLT] = (XCOMMethod)EtorGetFloat;
  sa[ATTR_SLOT_SETFLT] = (XCOMMethod)EtorSetFloat;
  sa[ATTR_SLOT_GETTEXT] = (XCOMMethod)EtorGetText;
  sa[ATTR_SLOT_SETTEXT] = (XCOMMethod)EtorSetText;
  XCOMDefineObject("mod.etor", NULL);
  XCOMAddInterface("mod.etor", GUIDLookup(CINE_EVALUATION_IID_TEXT), se);
  XCOMAddInterface("mod.etor", GUIDLookup(ATTRIBUTES_IID_TEXT), sa);
  XCOMMergeInst("mod.etor", 1);

  XCOMDefineObject("eval.prep", PrepInstance);
  XCOMAddInterface("eval.prep", GUIDLookup(CINE_EVALUATION_IID_TEXT), pe);
  XCOMAddInterface("eval.prep", GUIDLookup(ATTRIBUTES_IID_TEXT), pa);
}
