/*
** The "gradient" layer's evaluator "sfilt.gradient": one input number per
** sample (the value of the texture effect its "param" names, "slope" when
** that is empty, or, when "inVal" is driven by the render item's sample
** channel, that channel's value), moved by the texture locator's random
** offset and mapped through the layer's value, colour and alpha gradients,
** written as the layer's one direct result.
**
** The evaluator owns copies of the gradient stacks (sharing the channels'
** filters), the effect, its own vector type (the gradient packets with the
** effect's) and a copy of the "param" text, all released with its last
** reference; the text lives as long as the object.
**
** User interfaces draw the gradients without rendering through the
** exported strips: evenly spaced samples over the span of the keys.
*/
#include <math.h>
#include <string.h>

#include <brevik/heap.h>

#include "talmor/grad.h"
#include "talmor/svec.h"
#include "talmor/tblx.h"

#include "proc/procint.h"

enum { GRAD_VALUE = 7, GRAD_RED, GRAD_GREEN, GRAD_BLUE, GRAD_ALPHA, GRAD_PARAM, GRAD_INVAL };

typedef struct GradientData {
  CineItem *item;
  XObject effect;      /* null: the layer writes nothing */
  XObject vectorType;
  GradStack *colorRed, *colorGreen, *colorBlue;
  GradStack *alphaGradient;
  GradStack *valueGradient;
  double inVal;
  char *param;         /* the "param" text as read, or null */
  int64_t textureIndex;
  int32_t inValDriven;
  XObject view;        /* the layer's view, for its channel map */
} GradientData;

/* Releases what the block holds and frees it (the last reference, or a
** failed Create). */
static void GradientFree(void *data) {
  GradientData *g = (GradientData *)data;
  if (!g)
    return;
  GradStackDestroy(g->valueGradient);
  GradStackDestroy(g->colorRed);
  GradStackDestroy(g->colorGreen);
  GradStackDestroy(g->colorBlue);
  GradStackDestroy(g->alphaGradient);
  XObjectRelease(g->vectorType);
  XObjectRelease(g->effect);
  XObjectRelease(g->view);
  StringFree(g->param);
  FreeHeap(g, sizeof *g);
}

void Proc_GradientRef(void *data, int32_t first) {
  if (!first)
    GradientFree(data);
}

GradStack *Proc_GradientStack(CineModAttrs *attrs, int32_t first, int32_t channel) {
  GradStack **cell = (GradStack **)CineEval2AttrReadVal(attrs, PROC_ATTR(first, channel));
  return cell ? *cell : NULL;
}

/* Create: the block, its gradient copies, effect and vector type.  Raises
** (everything made so far released). */
static XObject GradientCreate(XObject view, CineModAttrs *attrs, CineItem *item, int32_t first) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  GradientData *g = (GradientData *)StdAlloc(sizeof *g);
  memset(g, 0, sizeof *g);
  CkptArm1(0, GradientFree, g);
  g->item = item;
  GradStack *value = Proc_GradientStack(attrs, first, GRAD_VALUE);
  GradStack *red = Proc_GradientStack(attrs, first, GRAD_RED);
  GradStack *green = Proc_GradientStack(attrs, first, GRAD_GREEN);
  GradStack *blue = Proc_GradientStack(attrs, first, GRAD_BLUE);
  GradStack *alpha = Proc_GradientStack(attrs, first, GRAD_ALPHA);
  g->param = Shade_AttrText(attrs, PROC_ATTR(first, GRAD_PARAM));
  g->inVal = CineEval2AttrGetFloat(attrs, PROC_ATTR(first, GRAD_INVAL));
  g->textureIndex = TxtrIdxFromLayer(view);
  g->valueGradient = GradStackCopy(value);
  g->colorRed = GradStackCopy(red);
  g->colorGreen = GradStackCopy(green);
  g->colorBlue = GradStackCopy(blue);
  g->alphaGradient = GradStackCopy(alpha);
  g->effect = TextureEffectAllocate(g->param && *g->param ? g->param : "slope");
  g->inValDriven = CineChannelIsSampleDriven(item, GRAD_INVAL);
  g->vectorType = VTypeAllocate("sample");
  if (!g->vectorType)
    CkptRecover(KXe_OUTOFMEMORY);
  VTypeMerge(g->vectorType, gProc.vtypes[PROC_VT_GRADIENT]);
  XObject effectType = g->effect ? XObjectQuery(g->effect, gProc.vtypeIID) : NULL;
  if (effectType) {
    CkptArm1(1, Shade_ReleaseArm, effectType); /* released when the frame ends either way */
    VTypeMerge(g->vectorType, effectType);
  }
  g->view = XObjectAddRef(view);
  XObject made = XObjectAllocate("sfilt.gradient", g, gProc.evalIID);
  if (!made)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptEnd(); /* the object owns the block now */
  return made;
}

/* Only the input channel is read per sample. */
static KxResult GradientDeclare(XObject view, XObject context, CineItem *item, int32_t *map) {
  (void)view;
  Shade_LinkChannels(context, item, GRAD_INVAL, 1, map);
  return 0;
}

static int32_t GradientNodeFree(XObject view, int32_t *map) {
  (void)view;
  return map ? Shade_Unmapped(map + GRAD_INVAL, 1) : 1;
}

static const GradientData *GradientOf(XObject self) { return (const GradientData *)XObjectCastTrans(self); }

static void GradientEvaluate(XObject self, XObject nodal, GV *vector, int32_t pass) {
  (void)pass;
  const GradientData *g = GradientOf(self);
  SVPktTxtrOutput *out = vector ? SVTxtrOutputPacket(vector) : NULL;
  if (!g || !g->effect || !out)
    return;
  float x = 0.0f;
  if (!g->inValDriven) {
    /* An effect writes as many floats as its value has (up to four): the
    ** input is the first. */
    float value[16] = {0.0f};
    XCOM_METHOD(g->effect, TXFX_SLOT_GET, TextureEffectGetMethod)(g->effect, vector, value, g->item);
    x = value[0];
  } else {
    x = (float)Shade_ChannelFloat(nodal, Proc_Map(g->view), GRAD_INVAL, g->inVal);
  }
  Proc_GradientResult(out, Proc_LocatorShift(vector, x), g->valueGradient, g->colorRed, g->colorGreen,
                      g->colorBlue, g->alphaGradient);
}

float Proc_LocatorShift(GV *vector, float x) {
  const SVPktTxtrLocator *loc = SVTxtrLocatorPacket(vector);
  if (!loc)
    return x;
  const float l = 0.3f * loc->textureOffset[0] + 0.59f * loc->textureOffset[1] + 0.11f * loc->textureOffset[2];
  return (float)(x + ((double)l - 0.5) * loc->textureOffsetAmp * 0.1);
}

void Proc_GradientResult(SVPktTxtrOutput *out, float x, const GradStack *value, const GradStack *red,
                         const GradStack *green, const GradStack *blue, const GradStack *alpha) {
  const double at = x;
  out->outKind = 1;
  out->outAlpha0 = GradStackEvaluate(alpha, at);
  out->outValue0 = GradStackEvaluate(value, at);
  out->outColor0[0] = GradStackEvaluate(red, at);
  out->outColor0[1] = GradStackEvaluate(green, at);
  out->outColor0[2] = GradStackEvaluate(blue, at);
}

KxResult Proc_OwnVTypeOut(XObject vectorType, XObject *out) {
  if (!out)
    return KXe_BADARG;
  *out = NULL;
  if (!vectorType)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  *out = XObjectAddRef(vectorType);
  CkptEnd();
  return 0;
}

static KxResult GradientGetVType(XObject self, XObject *out) {
  const GradientData *g = GradientOf(self);
  return Proc_OwnVTypeOut(g ? g->vectorType : NULL, out);
}

TextureEvalMethods gProcGradientMethods = {
    NULL, NULL, NULL, Nil_Setup, Nil_Cleanup, GradientEvaluate, NULL, NULL, NULL, Nil_Smoothing,
    NULL, Nil_Opaque, GradientGetVType, NULL, NULL, NULL, NULL, NULL, NULL, NULL};

const TextureLayerTypeFuncs gProcGradientFuncs = {
    NULL, NULL, NULL, NULL, NULL, GradientCreate, GradientDeclare, GradientNodeFree, NULL, NULL};

/* ---- Strips for user interfaces ---------------------------------------------------------------- */

/* The block of a "sfilt.gradient" object; null for any other object. */
static const GradientData *GradientOfExported(XObject object) {
  const char *type = XObjectType(object);
  return type && !strcmp(type, "sfilt.gradient") ? GradientOf(object) : NULL;
}

/* Samples the gradients of the four slots (one may fill several) over the
** union of the present ones' key ranges. */
static void GradientStrip(const GradStack *const set[4], int32_t n, float *strip, float *range,
                          float *start) {
  float lo = 33600000.0f, hi = -33600000.0f;
  for (int32_t k = 0; k < 4; k++) {
    if (!set[k])
      continue;
    (void)GradStackEvaluate(set[k], 0.0); /* readies the envelope */
    double a, b;
    GradStackRangeEnv(set[k], &a, &b);
    lo = (float)fmin((double)lo, a);
    hi = (float)fmax((double)hi, b);
  }
  float span = hi - lo;
  if (!(span > 0.0f)) {
    lo = 0.0f;
    span = 0.0f;
  }
  *range = span;
  const float step = n > 0 ? 1.0f / (float)n : 0.0f;
  float f = 0.0f;
  for (int32_t i = 0; i < n; i++) {
    const float x = f * span + lo;
    float *s = strip + 4 * (size_t)i;
    for (int32_t k = 0; k < 4; k++)
      s[k] = (float)GradStackEvaluate(set[k], x);
    f += step;
  }
  *start = lo;
}

/* Both strip forms: the colour set, or (value form) the value gradient
** three times and the alpha. */
static KxResult GradientRender(XObject object, int32_t valueForm, int32_t n, float *strip, float *range,
                               float *start) {
  const GradientData *g = GradientOfExported(object);
  if (!g || !range || !start || (n > 0 && !strip))
    return KXe_BADARG;
  const GradStack *const color[4] = {g->colorRed, g->colorGreen, g->colorBlue, g->alphaGradient};
  const GradStack *const value[4] = {g->valueGradient, g->valueGradient, g->valueGradient, g->alphaGradient};
  GradientStrip(valueForm ? value : color, n, strip, range, start);
  return 0;
}

/*
** Gradient_GetTypeName: the input-parameter text of a gradient layer's
** evaluator object to *out (null or empty when the layer names none; it
** lives as long as the object).  0; 0x80000003, nothing written, for an
** object that is not "sfilt.gradient" or a null out.  Arms nothing.
*/
KxResult Gradient_GetTypeName(XObject object, const char **out) {
  const GradientData *g = GradientOfExported(object);
  if (!g || !out)
    return KXe_BADARG;
  *out = g->param;
  return 0;
}

/*
** Gradient_AGLRenderColor: n evenly spaced samples of the red, green, blue
** and alpha gradients of a "sfilt.gradient" object into strip (4 n floats)
** over the span of their keys: sample i at *start + i / n * *range.  A
** span that is empty (no keys, one key) gives range 0 and start 0; a
** gradient the layer lacks gives 0 in its place; n of 0 or below writes only
** range and start.  0; 0x80000003, nothing written, for any other object,
** a null range or start, or a null strip with n above 0.  Arms nothing.
*/
KxResult Gradient_AGLRenderColor(XObject object, int32_t n, float *strip, float *range, float *start) {
  return GradientRender(object, 0, n, strip, range, start);
}

/*
** Gradient_AGLRenderValue: as Gradient_AGLRenderColor over the value and
** alpha gradients; each sample holds the value three times, then the alpha.
*/
KxResult Gradient_AGLRenderValue(XObject object, int32_t n, float *strip, float *range, float *start) {
  return GradientRender(object, 1, n, strip, range, start);
}
