/*
** The "variationTexture" and "tensionTexture" layers' evaluators
** ("sfilt.variation", "sfilt.Tension"): one number per sample mapped
** through the layer's value, colour and alpha gradients, written as the
** layer's direct result.
**
** Variation takes an identifier of the shaded thing: the texture effect of
** its type ("particleID", "textureParticleID", "surfaceID"), or, for a
** mesh part and for an effect no one defines, the render vertices'
** "partID" feature.  Tension takes the surface's stretch ("tension", type
** "area") or twist ("torsion", type "angle") feature.  Both move the number
** by the texture locator's random offset.
**
** The block owns copies of the five gradient stacks (sharing the channels'
** filters), the effect and its own vector type, released with the last
** reference; it is written by Create only.
*/
#include <string.h>

#include <brevik/db.h>
#include <brevik/heap.h>

#include "talmor/grad.h"
#include "talmor/svec.h"
#include "talmor/tblx.h"

#include "proc/procint.h"

enum { VAR_VALUE = 7, VAR_RED, VAR_GREEN, VAR_BLUE, VAR_ALPHA, VAR_TYPE };

typedef struct VariationData {
  XObject effect;      /* null: the number comes from a vertex feature */
  XObject vectorType;
  GradStack *valueGradient;
  GradStack *colorRed, *colorGreen, *colorBlue, *alphaGradient;
  int32_t type;
  int32_t tension;     /* 1 for the tension layer */
} VariationData;

static void VariationFree(void *data) {
  VariationData *d = (VariationData *)data;
  if (!d)
    return;
  GradStackDestroy(d->valueGradient);
  GradStackDestroy(d->colorRed);
  GradStackDestroy(d->colorGreen);
  GradStackDestroy(d->colorBlue);
  GradStackDestroy(d->alphaGradient);
  XObjectRelease(d->effect);
  XObjectRelease(d->vectorType);
  FreeHeap(d, sizeof *d);
}

void Proc_VariationRef(void *data, int32_t first) {
  if (!first)
    VariationFree(data);
}

/* The effect of a variation type; null for a mesh part and any other type. */
static const char *VariationEffect(int32_t type) {
  return type == 0 ? "particleID" : type == 1 ? "textureParticleID" : type == 3 ? "surfaceID" : NULL;
}

/* Create of both types.  Raises (everything made so far released). */
static XObject VariationCreateAs(int32_t tension, CineModAttrs *attrs, int32_t first) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  VariationData *d = (VariationData *)StdAlloc(sizeof *d);
  memset(d, 0, sizeof *d);
  CkptArm1(0, VariationFree, d);
  d->tension = tension;
  GradStack *value = Proc_GradientStack(attrs, first, VAR_VALUE);
  GradStack *red = Proc_GradientStack(attrs, first, VAR_RED);
  GradStack *green = Proc_GradientStack(attrs, first, VAR_GREEN);
  GradStack *blue = Proc_GradientStack(attrs, first, VAR_BLUE);
  GradStack *alpha = Proc_GradientStack(attrs, first, VAR_ALPHA);
  d->type = CineEval2AttrGetInt(attrs, PROC_ATTR(first, VAR_TYPE));
  const char *effect = tension ? NULL : VariationEffect(d->type);
  if (effect)
    d->effect = TextureEffectAllocate(effect);
  /* The vertex packets: the gradient packets and the position packet the
  ** feature is read from. */
  d->vectorType = VTypeAllocate("sample");
  if (!d->vectorType)
    CkptRecover(KXe_OUTOFMEMORY);
  VTypeMerge(d->vectorType, gProc.vtypes[PROC_VT_VERTEX]);
  XObject effectType = d->effect ? XObjectQuery(d->effect, gProc.vtypeIID) : NULL;
  if (effectType) {
    CkptArm1(1, Shade_ReleaseArm, effectType); /* released when the frame ends either way */
    VTypeMerge(d->vectorType, effectType);
  }
  d->valueGradient = GradStackCopy(value);
  d->colorRed = GradStackCopy(red);
  d->colorGreen = GradStackCopy(green);
  d->colorBlue = GradStackCopy(blue);
  d->alphaGradient = GradStackCopy(alpha);
  XObject made = XObjectAllocate(tension ? "sfilt.Tension" : "sfilt.variation", d, gProc.evalIID);
  if (!made)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptEnd(); /* the object owns the block now */
  return made;
}

static XObject VariationCreate(XObject view, CineModAttrs *attrs, CineItem *item, int32_t first) {
  (void)view, (void)item;
  return VariationCreateAs(0, attrs, first);
}

static XObject TensionCreate(XObject view, CineModAttrs *attrs, CineItem *item, int32_t first) {
  (void)view, (void)item;
  return VariationCreateAs(1, attrs, first);
}

/* The common channels and the gradients are read once; anything else per sample. */
static uint32_t VariationKindTest(XObject view, const TextureLayerChanDesc *desc) {
  (void)view;
  const int32_t code = desc ? desc->code : 0;
  return code == 0 || code == VAR_TYPE ? 1u : 2u;
}

static const VariationData *VariationOf(XObject self) { return (const VariationData *)XObjectCastTrans(self); }

static void VariationEvaluate(XObject self, XObject nodal, GV *vector, int32_t pass) {
  (void)nodal, (void)pass;
  const VariationData *d = VariationOf(self);
  SVPktTxtrOutput *out = vector ? SVTxtrOutputPacket(vector) : NULL;
  if (!d || !out)
    return;
  float n = 0.0f;
  if (d->effect) {
    /* An effect writes as many floats as its value has: the first is the number. */
    float value[16] = {0.0f};
    XCOM_METHOD(d->effect, TXFX_SLOT_GET, TextureEffectGetMethod)(d->effect, vector, value, NULL);
    n = value[0];
  } else {
    const SVPktPosition *pos = SVPositionPacket(vector);
    const int32_t *offsets = pos ? pos->vmapOffset : NULL;
    if (!offsets) {
      DBLprintf(1, "#[fail] <%s>:%d %s %s\n", PROC_UNIT, (int)__LINE__,
                d->tension ? "Tension texture has NULL offset." : "Variation texture has NULL offset.",
                "Offset should exist");
      return;
    }
    if (offsets[0] == -1)
      return;
    n = pos->vmapValues ? pos->vmapValues[offsets[0] - 12] : 0.0f;
  }
  Proc_GradientResult(out, Proc_LocatorShift(vector, n), d->valueGradient, d->colorRed, d->colorGreen,
                      d->colorBlue, d->alphaGradient);
}

/* In every pass. */
static int32_t VariationBind(XObject self, XObject passType, const char *context, MeshBin *bin,
                             int32_t surfaceKind) {
  (void)self, (void)passType, (void)context, (void)bin, (void)surfaceKind;
  return 0;
}

static KxResult VariationGetVType(XObject self, XObject *out) {
  const VariationData *d = VariationOf(self);
  return Proc_OwnVTypeOut(d ? d->vectorType : NULL, out);
}

/* ---- "textureVMap": the one vertex feature ----------------------------------------------------- */

static int32_t VariationFeatureCount(XObject self) { return VariationOf(self) ? 1 : 0; }

static KxResult VariationFeatureName(XObject self, int32_t index, const char **out) {
  if (!out)
    return KXe_BADARG;
  *out = NULL;
  const VariationData *d = VariationOf(self);
  if (!d || index != 0)
    return KXe_BADARG;
  *out = !d->tension ? "partID" : d->type == 0 ? "tension" : "torsion";
  return 0;
}

static uint32_t VariationFeatureType(XObject self, int32_t index) {
  (void)index;
  return VariationOf(self) ? TBX_FEATURE_BASE : 0u;
}

TextureEvalMethods gProcVariationMethods = {
    NULL, NULL, NULL, Nil_Setup, Nil_Cleanup, VariationEvaluate, NULL, VariationBind, NULL, Nil_Smoothing,
    NULL, Nil_Opaque, VariationGetVType, NULL, NULL, NULL, NULL, NULL, NULL, NULL};

TextureVMapMethods gProcVariationVMapMethods = {NULL, NULL, NULL, VariationFeatureCount,
                                                VariationFeatureName, VariationFeatureType};

const TextureLayerTypeFuncs gProcVariationFuncs = {
    NULL, NULL, VariationKindTest, NULL, NULL, VariationCreate, NULL, NULL, NULL, NULL};
const TextureLayerTypeFuncs gProcTensionFuncs = {
    NULL, NULL, VariationKindTest, NULL, NULL, TensionCreate, NULL, NULL, NULL, NULL};
