/*
** Two layer types that draw no pattern of their own.
**
** "sfilt.capsule" writes a fixed direct result (value 1, black, alpha 0)
** whatever its channels hold; the block keeps them for the item capsules.
**
** "sfilt.process" recolours what lies below it in the shader tree: it
** reads the current value of the layer's texture effect at the sample,
** shifts hue, saturation and brightness of its direction, keeps its
** length, and passes every component through Schlick's bias and gain.
** Its block owns the effect object (one reference) and holds the layer's
** view for the per-sample channel reads; both go with the last reference.
*/
#include <math.h>
#include <string.h>

#include <brevik/heap.h>
#include <brevik/polytest.h>

#include "talmor/svec.h"

#include "proc/procint.h"

/* ---- Capsule ------------------------------------------------------------------------------------ */

enum { CAPSULE_VALUE = 7, CAPSULE_COLOR, CAPSULE_ALPHA = 11, CAPSULE_TYPE };

typedef struct CapsuleData {
  float value;
  float color[3];
  float alpha;
  char effect[32]; /* at most 31 characters of the layer's effect */
  int32_t type;
} CapsuleData;

void Proc_CapsuleRef(void *data, int32_t first) {
  if (!first && data)
    FreeHeap(data, sizeof(CapsuleData));
}

static void CapsuleFreeArm(void *data) { FreeHeap(data, sizeof(CapsuleData)); }

/* Create: the block from the channels.  Raises into the caller's frame. */
static XObject CapsuleCreate(XObject view, CineModAttrs *attrs, CineItem *item, int32_t first) {
  (void)view, (void)item;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CapsuleData *d = (CapsuleData *)StdAlloc(sizeof *d);
  memset(d, 0, sizeof *d);
  CkptArm1(0, CapsuleFreeArm, d);
  d->value = (float)CineEval2AttrGetFloat(attrs, PROC_ATTR(first, CAPSULE_VALUE));
  for (int k = 0; k < 3; k++)
    d->color[k] = (float)CineEval2AttrGetFloat(attrs, PROC_ATTR(first, CAPSULE_COLOR + k));
  d->alpha = (float)CineEval2AttrGetFloat(attrs, PROC_ATTR(first, CAPSULE_ALPHA));
  d->type = CineEval2AttrGetInt(attrs, PROC_ATTR(first, CAPSULE_TYPE));
  char *effect = Shade_AttrText(attrs, PROC_ATTR(first, TLAYER_CHAN_EFFECT));
  if (effect) {
    CkptArm1(1, Shade_FreeTextArm, effect);
    strncpy(d->effect, effect, sizeof d->effect - 1);
  }
  XObject made = XObjectAllocate("sfilt.capsule", d, gProc.evalIID);
  if (!made)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptEnd(); /* the object owns the block now */
  return made;
}

static void CapsuleEvaluate(XObject self, XObject nodal, GV *vector, int32_t pass) {
  (void)self, (void)nodal, (void)pass;
  SVPktTxtrOutput *out = vector ? SVTxtrOutputPacket(vector) : NULL;
  if (!out)
    return;
  out->outKind = 1;
  out->outValue0 = 1.0;
  out->outColor0[0] = out->outColor0[1] = out->outColor0[2] = 0.0;
  out->outAlpha0 = 0.0;
}

static KxResult CapsuleGetVType(XObject self, XObject *out) {
  (void)self;
  return Proc_VTypeOut(PROC_VT_CAPSULE, out);
}

/* ---- Process ------------------------------------------------------------------------------------ */

enum { PROCESS_BIAS = 7, PROCESS_GAIN, PROCESS_HUE, PROCESS_SAT, PROCESS_VAL, PROCESS_HUESHIFT };

typedef struct ProcessData {
  int64_t textureIndex;
  float hue, hueShift, sat, val;
  float bias, gain, gainComp; /* bias clamped to [0.0001, 0.9999], complement of the clamped gain */
  XObject effect;             /* null: the layer writes nothing */
  char *effectName;
  XObject view;
} ProcessData;

static void ProcessFree(void *data) {
  ProcessData *d = (ProcessData *)data;
  if (!d)
    return;
  XObjectRelease(d->effect);
  XObjectRelease(d->view);
  Shade_FreeTextArm(d->effectName);
  FreeHeap(d, sizeof *d);
}

void Proc_ProcessRef(void *data, int32_t first) {
  if (!first)
    ProcessFree(data);
}

/* The bias clamp and gain complement of the held bias and gain. */
static void ProcessDerive(ProcessData *d) {
  PatternChannels p;
  memset(&p, 0, sizeof p);
  p.bias = d->bias, p.gain = d->gain;
  Proc_DerivePattern(&p);
  d->bias = p.bias, d->gainComp = p.gainComp;
}

/* Create: the channels, the effect's object and the view.  Raises into the
** caller's frame (everything made so far released). */
static XObject ProcessCreate(XObject view, CineModAttrs *attrs, CineItem *item, int32_t first) {
  (void)item;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  ProcessData *d = (ProcessData *)StdAlloc(sizeof *d);
  memset(d, 0, sizeof *d);
  CkptArm1(0, ProcessFree, d);
  d->textureIndex = TxtrIdxFromLayer(view);
  d->hue = (float)CineEval2AttrGetFloat(attrs, PROC_ATTR(first, PROCESS_HUE));
  d->hueShift = (float)CineEval2AttrGetFloat(attrs, PROC_ATTR(first, PROCESS_HUESHIFT));
  d->sat = (float)CineEval2AttrGetFloat(attrs, PROC_ATTR(first, PROCESS_SAT));
  d->val = (float)CineEval2AttrGetFloat(attrs, PROC_ATTR(first, PROCESS_VAL));
  d->bias = (float)CineEval2AttrGetFloat(attrs, PROC_ATTR(first, PROCESS_BIAS));
  d->gain = (float)CineEval2AttrGetFloat(attrs, PROC_ATTR(first, PROCESS_GAIN));
  ProcessDerive(d);
  d->effectName = Shade_AttrText(attrs, PROC_ATTR(first, TLAYER_CHAN_EFFECT));
  d->effect = TextureEffectAllocate(d->effectName);
  d->view = XObjectAddRef(view);
  XObject made = XObjectAllocate("sfilt.process", d, gProc.evalIID);
  if (!made)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptEnd(); /* the object owns the block now */
  return made;
}

static KxResult ProcessDeclare(XObject view, XObject context, CineItem *item, int32_t *map) {
  (void)view;
  static const int32_t order[] = {PROCESS_HUE, PROCESS_HUESHIFT, PROCESS_SAT,
                                  PROCESS_VAL, PROCESS_BIAS,     PROCESS_GAIN};
  for (int32_t c : order)
    Shade_LinkChannels(context, item, c, 1, map);
  return 0;
}

static int32_t ProcessNodeFree(XObject view, int32_t *map) {
  (void)view;
  return map ? Shade_Unmapped(map + PROCESS_BIAS, PROCESS_HUESHIFT - PROCESS_BIAS + 1) : 1;
}

static const ProcessData *ProcessOf(XObject self) { return (const ProcessData *)XObjectCastTrans(self); }

static double ProcessShape(double x, const ProcessData *d) {
  return SchlickGain(SchlickBias(x, d->bias), d->gainComp);
}

static void ProcessEvaluate(XObject self, XObject nodal, GV *vector, int32_t pass) {
  (void)pass;
  const ProcessData *d = ProcessOf(self);
  SVPktTxtrInput *in = vector ? SVTxtrInputPacket(vector) : NULL;
  SVPktTxtrOutput *out = vector ? SVTxtrOutputPacket(vector) : NULL;
  if (!d || !d->effect || !out)
    return;
  /* An effect writes as many floats as its value has: room for the
  ** largest, the colour the first three. */
  float value[16] = {0.0f};
  XCOM_METHOD(d->effect, TXFX_SLOT_GET, TextureEffectGetMethod)(d->effect, vector, value, NULL);
  ProcessData copy; /* plain data */
  if (in && in->nodalState) {
    int32_t *map = Proc_Map(d->view);
    copy = *d;
    copy.hue = Proc_ChannelFloat(nodal, map, PROCESS_HUE, copy.hue);
    copy.hueShift = Proc_ChannelFloat(nodal, map, PROCESS_HUESHIFT, copy.hueShift);
    copy.sat = Proc_ChannelFloat(nodal, map, PROCESS_SAT, copy.sat);
    copy.val = Proc_ChannelFloat(nodal, map, PROCESS_VAL, copy.val);
    copy.bias = Proc_ChannelFloat(nodal, map, PROCESS_BIAS, copy.bias);
    copy.gain = Proc_ChannelFloat(nodal, map, PROCESS_GAIN, copy.gain);
    ProcessDerive(&copy);
    d = &copy;
  }
  out->outKind = 1;
  Vector c = {fmax(0.0, value[0]), fmax(0.0, value[1]), fmax(0.0, value[2])}, hsv, rgb;
  const double length = sqrt(c.x * c.x + c.y * c.y + c.z * c.z);
  VNormalize(&c);
  ColorRGBtoHSV(&c, &hsv);
  if (d->hueShift != 0.0f)
    hsv.x += d->hueShift;
  else if (d->hue != 0.0f)
    hsv.x *= (double)d->hue + 1.0;
  const double s = hsv.y * ((double)d->sat + 1.0);
  hsv.y = s < 0.0 ? 0.0 : s > 1.0 ? 1.0 : s;
  hsv.z *= (double)d->val + 1.0;
  ColorHSVtoRGB(&hsv, &rgb);
  out->outColor0[0] = ProcessShape(rgb.x, d) * length;
  out->outColor0[1] = ProcessShape(rgb.y, d) * length;
  out->outColor0[2] = ProcessShape(rgb.z, d) * length;
  out->outAlpha0 = 1.0;
  double w = ((double)d->val + 1.0) * value[0];
  w = w < 0.0 ? 0.0 : w > 1.0 ? 1.0 : w;
  out->outValue0 = ProcessShape(w, d);
}

static KxResult ProcessGetVType(XObject self, XObject *out) {
  (void)self;
  return Proc_VTypeOut(PROC_VT_PROCESS, out);
}

TextureEvalMethods gProcCapsuleMethods = {
    NULL, NULL, NULL, Nil_Setup, Nil_Cleanup, CapsuleEvaluate, NULL, NULL, NULL, Nil_Smoothing,
    NULL, Nil_Opaque, CapsuleGetVType, NULL, NULL, NULL, NULL, NULL, NULL, NULL};
const TextureLayerTypeFuncs gProcCapsuleFuncs = {NULL, NULL, NULL, NULL, NULL, CapsuleCreate,
                                                 NULL, NULL, NULL, NULL};

TextureEvalMethods gProcProcessMethods = {
    NULL, NULL, NULL, Nil_Setup, Nil_Cleanup, ProcessEvaluate, NULL, NULL, NULL, Nil_Smoothing,
    NULL, Nil_Opaque, ProcessGetVType, NULL, NULL, NULL, NULL, NULL, NULL, NULL};
const TextureLayerTypeFuncs gProcProcessFuncs = {NULL, NULL, NULL, NULL, NULL, ProcessCreate,
                                                 ProcessDeclare, ProcessNodeFree, NULL, NULL};
