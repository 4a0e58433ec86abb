/*
** The "sfilt.textureLayer" object and the layer modifier "$shader" that
** builds it into every plain layer's "filter" channel.
**
** The object wraps a layer's own evaluator with the layer's enable,
** opacity, blend mode, invert and effect: its Evaluate decides whether the
** layer runs, scales it by opacity and masks, and blends its result into
** the sample's packets or into its texture effect's value.  The record is
** only read once made, so render workers share it; scratch vectors come
** from the calling thread's stack.
**
** A layer with texture locators keeps one LayerLocatorRef per locator
** linked to it, holding a reference to the locator's stack and the maps
** the stack names; Evaluate repeats the layer per locator through them.
*/
#include <stddef.h>
#include <string.h>

#include <brevik/heap.h>
#include <brevik/hygraph.h>

#include "talmor/rndjob.h"
#include "talmor/svec.h"
#include "talmor/svpacket.h"
#include "talmor/txtr.h"
#include "svec/svecint.h"

#include "shade/shadedirect.h"
#include "shade/shadeint.h"
#include "tblx/tblxint.h"

/* Vertex-feature code of the part value a locator's random offset reads. */
#define VFEATURE_CODE 0x20767274u
#define VMAP_TXUV 0x54585556u /* 'TXUV' */
#define VMAP_VECT 0x56454354u /* 'VECT' */
#define LOCATOR_MODE_PART 2   /* random offset by part: the "partID" feature */

/* One texture locator of a layer. */
typedef struct LayerLocatorRef {
  struct LayerLocatorRef *next;
  TLocStack *stack;     /* a copy of the locator's stack (owned) */
  char *uvMap;          /* kept for UV projection only, else null */
  uint32_t uvType;      /* 'TXUV' */
  char *vectorMap;      /* null without one */
  uint32_t vectorType;  /* 'VECT' */
  int32_t mode;         /* the stack's random-offset mode */
} LayerLocatorRef;

typedef struct LayerFilterData {
  XObject effect;  /* owned, may be null */
  XObject view;    /* the layer's "textureLayer" view (referenced) */
  XObject inner;   /* the layer type's evaluator (owned) */
  XObject vmap;    /* its "textureVMap" view (owned), may be null */
  XObject gl;      /* its "textureGL" view (owned), may be null */
  LayerLocatorRef *locators, *lastLocator; /* in link order (owned) */
  int32_t locatorEntries;                  /* vertex maps and features the locators read */
  XObject vtype;   /* owned */
  XObject maskType; /* the effect's packets (owned) */
  CineItem *item, *linked;
  double opacity;
  char *effectName;
  uint32_t layerKey, linkedKey;
  int32_t enable, blend, invert, gldisp, vmapCount;
  uint32_t flags, effKind, eff10, eff20;
  ShadeDirectLayer direct; /* its evaluate null when the layer has no direct run */
} LayerFilterData;

static void FreeLocator(LayerLocatorRef *l) {
  if (l->stack)
    EvalStackRelease(l->stack);
  StringFree(l->uvMap);
  StringFree(l->vectorMap);
  FreeHeap(l, sizeof *l);
}

static void FreeFilter(LayerFilterData *r) {
  while (r->locators) {
    LayerLocatorRef *l = r->locators;
    r->locators = l->next;
    FreeLocator(l);
  }
  XObjectRelease(r->gl);
  XObjectRelease(r->effect);
  XObjectRelease(r->view);
  XObjectRelease(r->inner);
  XObjectRelease(r->vmap);
  XObjectRelease(r->vtype);
  XObjectRelease(r->maskType);
  StringFree(r->effectName);
  FreeHeap(r, sizeof *r);
}

static void FilterRef(void *data, int32_t first) {
  if (!first && data)
    FreeFilter((LayerFilterData *)data);
}

static void FreeFilterArm(void *data) { FreeFilter((LayerFilterData *)data); }

static const LayerFilterData *RecOf(XObject self) { return (const LayerFilterData *)Shade_MethodData(self); }
static const TextureEvalMethods *Inner(const LayerFilterData *r) {
  return (const TextureEvalMethods *)r->inner->methods;
}
/* The layer's channel map for Shade_Channel*: none without the sample-channel
** service, which then answers every channel's stored value whatever the map. */
static int32_t *MapOf(const LayerFilterData *r) {
  if (!Shade_Channels())
    return NULL;
  TextureLayerWrapper *w = Shade_Wrapper(r->view);
  return w ? w->channelMap : NULL;
}

/* ---- Evaluation ---------------------------------------------------------------------------------- */

/* Masks (the sample's mask packet, may be null): a pending mask for any layer (1)
** or for this one scales w and is used up; the packet's layer opacity is set to
** the result. */
static double Masked(const LayerFilterData *r, SVPktMask *mask, double w) {
  if (!mask)
    return w;
  if (mask->maskId != 0 && (mask->maskId == 1 || (uint32_t)mask->maskId == r->layerKey)) {
    w *= mask->maskWeight;
    mask->maskId = 0;
  }
  mask->layerOpacity = (float)w;
  return w;
}

/* The inner evaluator's texture output reduced into "texture.value". */
static void EvaluateValue(const LayerFilterData *r, XObject nodal, GV *vector, int32_t pass) {
  SVPktTxtrOutput *out = SVTxtrOutputPacketIn(vector);
  SVPktTxtrValue *val = SVTxtrValuePacketIn(vector);
  if (!out || !val)
    return;
  memset(out, 0, sizeof *out);
  out->outAlpha0 = out->outAlpha1 = 1.0;
  Inner(r)->Evaluate(r->inner, nodal, vector, pass);
  if (out->outKind == 1) {
    val->texValue = r->invert ? 1.0 - out->outValue0 : out->outValue0;
    val->texAlpha = out->outAlpha0;
    for (int k = 0; k < 3; k++)
      val->texColor[k] = r->invert ? 1.0 - out->outColor0[k] : out->outColor0[k];
  } else if (out->outKind == 0) {
    double t = r->invert ? 1.0 - out->outMix : out->outMix;
    val->texValue = out->outValue0 + (out->outValue1 - out->outValue0) * t;
    val->texAlpha = out->outAlpha0 + (out->outAlpha1 - out->outAlpha0) * t;
    for (int k = 0; k < 3; k++)
      val->texColor[k] = out->outColor0[k] + (out->outColor1[k] - out->outColor0[k]) * t;
  }
}

/* The locators' channel map put in force in "texture.input"; the one it replaced. */
static void *UseLocatorMap(const LayerFilterData *r, SVPktTxtrInput *in) {
  void *before = in->locatorMap;
  TextureLayerWrapper *w = Shade_Wrapper(r->view);
  in->locatorMap = w ? w->locatorMap : NULL;
  return before;
}

/* A value layer: its value blended into the effect's value, once per copy
** of the locator node (once without one); f is the node's falloff.  Out of
** line: the shading layers' path through EffectLayer keeps no frame for it. */
static __attribute__((noinline)) void EffectValue(const LayerFilterData *r, XObject nodal, GV *vector,
                                                  int32_t pass, double w, const LayerLocatorRef *node,
                                                  double f) {
  SVPktMask *mask = SVMaskPacketIn(vector);
  w = Masked(r, mask, w);
  SVPktTxtrInput *in = SVTxtrInputPacketIn(vector);
  const SVPktPosition *pos = SVPositionPacketIn(vector);
  void *locatorMap = NULL;
  int32_t copies = 1;
  if (in) {
    if (!in->particleValid)
      in->particleID = 0.0f, in->tileIndex = 0;
    if (pos)
      for (int k = 0; k < 3; k++)
        in->tPos[k] = (float)pos->oPos[k];
    in->globalMapping = (r->flags & 0x80000u) != 0;
    if (node)
      locatorMap = UseLocatorMap(r, in);
    in->alphaIsOne = 0;
  }
  if (node) {
    copies = TLocStackCountEvaluate(node->stack, nodal, vector);
    TLocStackSpotEvaluate(node->stack, nodal, vector);
  }
  const int32_t noWrite = in ? in->noWrite : 0;
  float v[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  if (r->eff10 && !noWrite)
    XCOM_METHOD(r->effect, TXFX_SLOT_GET, TextureEffectGetMethod)(r->effect, vector, v, r->item);
  SVPktTxtrValue *val = SVTxtrValuePacketIn(vector);
  double weight = w;
  for (int32_t i = 0; i < copies; i++) {
    const int32_t sprite = copies > 1 ? i : -1;
    double g = node ? 1.0 - TLocStackFalloffEvaluate(node->stack, nodal, vector, sprite) : 1.0;
    if (g <= 0.0)
      continue;
    if (in)
      in->skipCopy = 0;
    double d = (1.0 - f) * g;
    if (node) {
      double uvw[3] = {0.0, 0.0, 0.0};
      TLocStackMapEvaluate(node->stack, nodal, vector, uvw, sprite);
      if (in && in->skipCopy)
        continue;
    }
    if (in)
      in->valueKind = r->effKind;
    if (r->effKind <= 1)
      EvaluateValue(r, nodal, vector, pass);
    weight = w * d;
    if (val) {
      SVPktTxtrValue t = *val;
      if (in && in->alphaIsOne)
        t.texAlpha = 1.0;
      TextureLayerBlendValue(&t, v, r->effKind == 1, r->blend, weight);
    }
  }
  const SVPktRay *ray = SVRayPacketIn(vector);
  if (val && ShadeInspector() && ray && ray->depth == 0) {
    double words[5] = {val->texValue, val->texAlpha, val->texColor[0], val->texColor[1], val->texColor[2]};
    ShadeInspectorSetValue(r->item, ray->bucketWord, (int32_t)r->effKind, words, weight);
  }
  if (r->eff20 && !noWrite)
    XCOM_METHOD(r->effect, TXFX_SLOT_SET, TextureEffectSetMethod)(r->effect, vector, v, r->item);
  if (in && node)
    in->locatorMap = locatorMap;
  if (r->linked && mask && r->effectName && strcmp(r->effectName, "layerMask") == 0)
    mask->maskId = (int32_t)r->linkedKey; /* the next layer is masked by this one's value */
}

/* The inner evaluator, run once per texture locator whose falloff leaves
** something of the sample (once without locators). */
static void RunInner(const LayerFilterData *r, XObject nodal, GV *vector, int32_t pass) {
  SVPktTxtrInput *in = (r->flags & TLAYER_F_LOCATOR) ? SVTxtrInputPacketIn(vector) : NULL;
  if (!in) {
    Inner(r)->Evaluate(r->inner, nodal, vector, pass);
    return;
  }
  in->uvw[0] = in->uvw[1] = in->uvw[2] = 0.0f;
  in->globalMapping = (r->flags & 0x80000u) != 0;
  void *before = UseLocatorMap(r, in);
  if (!r->locators) {
    Inner(r)->Evaluate(r->inner, nodal, vector, pass);
  } else {
    for (const LayerLocatorRef *l = r->locators; l; l = l->next) {
      if (TLocStackFalloffEvaluate(l->stack, nodal, vector, -1) >= 1.0)
        continue;
      double uvw[3] = {0.0, 0.0, 0.0};
      TLocStackMapEvaluate(l->stack, nodal, vector, uvw, -1);
      Inner(r)->Evaluate(r->inner, nodal, vector, pass);
    }
  }
  in->locatorMap = before;
}

/* A layer's packets saved, the layer run, inverted and blended back by w;
** located: the inner evaluator runs through the layer's locators.  Apart
** from Layered, so that a layer with nothing to blend or invert (nearly
** every one) runs without a stack frame. */
static __attribute__((noinline)) void LayeredBlend(const LayerFilterData *r, XObject nodal, GV *vector,
                                                   int32_t pass, double w, XObject type, int32_t located) {
  GV *saved = NULL;
  if (w != 1.0 || r->blend != 0) {
    saved = ShadeScratchTake();
    if (saved)
      GVCopyTypeFast(saved, vector, type);
  }
  if (located)
    RunInner(r, nodal, vector, pass);
  else
    Inner(r)->Evaluate(r->inner, nodal, vector, pass);
  if (r->invert)
    GVInvertTypeFast(vector, type);
  if (saved) {
    GVBlendTypeFast(vector, saved, vector, w, r->blend, type);
    ShadeScratchGive();
  }
}

static void Layered(const LayerFilterData *r, XObject nodal, GV *vector, int32_t pass, double w,
                    XObject type, int32_t located) {
  if (w != 1.0 || r->blend != 0 || r->invert) {
    LayeredBlend(r, nodal, vector, pass, w, type, located);
  } else if (located) {
    RunInner(r, nodal, vector, pass);
  } else {
    Inner(r)->Evaluate(r->inner, nodal, vector, pass);
  }
}

/* 1 when the sample's frame leaves out the layers whose effect rules hold
** 0x80 without 0x400000: its render flags lack RENDERf_EFFECT_HIDDEN. */
static int32_t FrameHidesEffect(const LayerFilterData *r, GV *vector) {
  if (!(r->flags & TLAYER_F_EFFECT80) || (r->flags & 0x400000u))
    return 0;
  Bucket *bucket = SVGetBucket(vector);
  return bucket && bucket->settings && !(bucket->settings->renderFlags & RENDERf_EFFECT_HIDDEN);
}

/* A layer with an effect, at opacity w: apart from TL_Evaluate, whose plain
** layers then need no stack frame for the effect's state. */
static __attribute__((noinline)) void EffectLayer(const LayerFilterData *r, XObject nodal, GV *vector,
                                                  int32_t pass, double w) {
  if (FrameHidesEffect(r, vector))
    return;
  const LayerLocatorRef *node = NULL;
  double f = 0.0;
  if ((r->flags & TLAYER_F_LOCATOR) && r->lastLocator) {
    node = r->lastLocator;
    f = TLocStackFalloffEvaluate(node->stack, nodal, vector, -1);
    if (f >= 1.0)
      return;
  }
  if (r->flags & TLAYER_F_EFFECT100) { /* a shading layer */
    SVPktRay *ray = SVRayPacketIn(vector);
    float importance = ray ? ray->importance : 0.0f;
    if (ray)
      ray->importance = (float)(importance * w);
    Layered(r, nodal, vector, pass, w, r->maskType, 0);
    if (ray)
      ray->importance = importance;
    return;
  }
  EffectValue(r, nodal, vector, pass, w, node, f);
}

/* Shade_LayerPlaced: see shadeint.h.  Without locators RunInner writes only
** constants of its own; a mask the layer itself takes (masked layers, mask
** layers) is its builder's to rule out. */
int32_t Shade_LayerPlaced(XObject evaluator) {
  const char *type = evaluator ? XObjectType(evaluator) : NULL;
  if (!type || strcmp(type, "sfilt.textureLayer") != 0)
    return 0;
  const LayerFilterData *r = (const LayerFilterData *)XObjectCastTrans(evaluator);
  return r && !r->effect && r->opacity == 1.0 && r->blend == 0 && !r->invert && !r->locators &&
         Tblx_LightMaterialPlaced(r->inner);
}

/* ---- Direct runs -------------------------------------------------------------------------------- */

std::atomic<int32_t> gShadeDirectLayers{1};

/* ShadeDirectLayersSetEnable, ShadeLayerHasDirectRun: see shade.h. */
void ShadeDirectLayersSetEnable(int32_t flag) { gShadeDirectLayers.store(flag ? 1 : 0, std::memory_order_relaxed); }
int32_t ShadeLayerHasDirectRun(XObject evaluator) { return Shade_DirectLayer(evaluator) != NULL; }

/* The record's direct run, once the record is whole: what TL_Evaluate does at
** w = 1 without blend or invert comes down to the inner evaluator's run, the
** mask bookkeeping of Masked aside (a layer without effect) or the importance
** EffectLayer scales by 1 and puts back (a shading layer that FrameHidesEffect
** never leaves out and that has no locator to fall off). */
static void SetDirect(LayerFilterData *r) {
  const int32_t shading = r->effect && (r->flags & TLAYER_F_EFFECT100) &&
                          (!(r->flags & TLAYER_F_EFFECT80) || (r->flags & 0x400000u));
  r->direct.evaluate = NULL;
  if (!r->enable || r->opacity != 1.0 || r->blend != 0 || r->invert || (r->flags & TLAYER_F_LOCATOR) ||
      (r->effect && !shading) || !Inner(r)->Evaluate)
    return;
  r->direct.evaluate = Inner(r)->Evaluate;
  r->direct.inner = r->inner;
  r->direct.layerKey = r->layerKey;
  r->direct.masked = !r->effect;
}

/* The layer's opacity at the sample: without the sample-channel service the stored one. */
static double Opacity(const LayerFilterData *r, XObject nodal) {
  return Shade_Channels() ? Shade_ChannelFloat(nodal, MapOf(r), TLAYER_CHAN_OPACITY, r->opacity) : r->opacity;
}

/* The layer at the opacity w read for the sample. */
static void EvaluateAt(const LayerFilterData *r, XObject nodal, GV *vector, int32_t pass, double w) {
  if (w == 0.0)
    return;
  if (r->effect) {
    EffectLayer(r, nodal, vector, pass, w);
    return;
  }
  w = Masked(r, SVMaskPacketIn(vector), w);
  Layered(r, nodal, vector, pass, w, r->vtype, 1);
}

/* Shade_DirectLayer: see shadeint.h. */
const ShadeDirectLayer *Shade_DirectLayer(XObject evaluator) {
  const char *type = evaluator ? XObjectType(evaluator) : NULL;
  if (!type || strcmp(type, "sfilt.textureLayer") != 0)
    return NULL;
  const LayerFilterData *r = (const LayerFilterData *)XObjectCastTrans(evaluator);
  return r && r->direct.evaluate ? &r->direct : NULL;
}

/* Shade_DirectLayerOwnPath: see shadedirect.h. */
void Shade_DirectLayerOwnPath(const ShadeDirectLayer *d, XObject nodal, GV *vector, int32_t pass) {
  const LayerFilterData *r = (const LayerFilterData *)((const char *)d - offsetof(LayerFilterData, direct));
  if (!vector)
    return;
  const double w = Opacity(r, nodal);
  if (w == 1.0 && Shade_Channels() && gShadeDirectLayers.load(std::memory_order_relaxed) &&
      Shade_DirectLayerRun(d, nodal, vector, pass))
    return;
  EvaluateAt(r, nodal, vector, pass, w);
}

static void TL_Evaluate(XObject self, XObject nodal, GV *vector, int32_t pass) {
  const LayerFilterData *r = RecOf(self);
  if (!r || !vector || !r->enable)
    return;
  if (r->direct.evaluate)
    Shade_DirectLayerEvaluate(&r->direct, nodal, vector, pass);
  else
    EvaluateAt(r, nodal, vector, pass, Opacity(r, nodal));
}

static KxResult TL_Setup(XObject self, int32_t pass) {
  const LayerFilterData *r = RecOf(self);
  return r && Inner(r)->Setup ? Inner(r)->Setup(r->inner, pass) : 0;
}
static void TL_Cleanup(XObject self) {
  const LayerFilterData *r = RecOf(self);
  if (r && Inner(r)->Cleanup)
    Inner(r)->Cleanup(r->inner);
}
static XObject TL_PassPackets(XObject self, XObject passType, XObject out) {
  const LayerFilterData *r = RecOf(self);
  return r && Inner(r)->PassPackets ? Inner(r)->PassPackets(r->inner, passType, out) : NULL;
}
static int32_t TL_Bind(XObject self, XObject passType, const char *context, MeshBin *bin, int32_t kind) {
  const LayerFilterData *r = RecOf(self);
  if (!r || !Inner(r)->Bind)
    return 0;
  return r->enable ? Inner(r)->Bind(r->inner, passType, context, bin, kind) : -1;
}
static void TL_RequestFeatures(XObject self, XObject shaderType, XObject request, MeshBin *bin, int32_t kind) {
  const LayerFilterData *r = RecOf(self);
  if (r && Inner(r)->RequestFeatures)
    Inner(r)->RequestFeatures(r->inner, shaderType, request, bin, kind);
}
static int32_t TL_Smoothing(XObject self, double *a, double *b, int32_t *c, int32_t *d, int32_t *e) {
  const LayerFilterData *r = RecOf(self);
  if (!r || !r->enable || r->opacity == 0.0 || !Inner(r)->Smoothing)
    return 0;
  return Inner(r)->Smoothing(r->inner, a, b, c, d, e);
}
static int32_t TL_Blend(XObject self, double *opacity, int32_t *invert, int32_t *mode) {
  const LayerFilterData *r = RecOf(self);
  if (!r)
    return 0;
  if (opacity) *opacity = r->opacity;
  if (invert) *invert = r->invert;
  if (mode) *mode = r->blend;
  return r->enable;
}
#define FORWARD_INT(name)                                              \
  static int32_t TL_##name(XObject self) {                             \
    const LayerFilterData *r = RecOf(self);                            \
    return r && Inner(r)->name ? Inner(r)->name(r->inner) : 0;         \
  }
FORWARD_INT(Opaque)
FORWARD_INT(Implicit)
FORWARD_INT(Shader)
FORWARD_INT(Material)
static KxResult TL_GetVType(XObject self, XObject *out) {
  const LayerFilterData *r = RecOf(self);
  if (!r || !out)
    return KXe_BADARG;
  *out = XObjectAddRef(r->vtype);
  return 0;
}
static KxResult TL_GetMaskVType(XObject self, XObject *out) {
  const LayerFilterData *r = RecOf(self);
  if (!r || !out)
    return KXe_BADARG;
  *out = r->maskType ? XObjectAddRef(r->maskType) : NULL;
  return 0;
}
static KxResult TL_GetItem(XObject self, CineItem **out) {
  const LayerFilterData *r = RecOf(self);
  if (!r || !out)
    return KXe_BADARG;
  *out = r->item;
  return 0;
}

static TextureEvalMethods gFilterMethods = {
    NULL, NULL, NULL, TL_Setup, TL_Cleanup, TL_Evaluate, TL_PassPackets, TL_Bind, TL_RequestFeatures,
    TL_Smoothing, TL_Blend, TL_Opaque, TL_GetVType, TL_GetMaskVType, TL_GetItem, TL_Implicit,
    TL_Shader, TL_Material, NULL, NULL};

/*
** "textureVMap": while the layer shows, the inner evaluator's maps, then
** per texture locator its UV map, its vector map and, for a random offset
** by part, the "partID" feature, each when the locator has it.
*/
static int32_t Shows(const LayerFilterData *r) { return r && r->enable && r->opacity != 0.0; }

static int32_t TV_Count(XObject self) {
  const LayerFilterData *r = RecOf(self);
  return Shows(r) ? r->vmapCount + r->locatorEntries : 0;
}

/* Entry index of the locators' list (0 based): its name and type, 0 when out of range. */
static int32_t LocatorEntry(const LayerFilterData *r, int32_t index, const char **name, uint32_t *type) {
  for (const LayerLocatorRef *l = r->locators; l; l = l->next) {
    const char *names[3] = {l->uvMap, l->vectorMap, l->mode == LOCATOR_MODE_PART ? "partID" : NULL};
    const uint32_t types[3] = {l->uvType, l->vectorType, VFEATURE_CODE};
    for (int k = 0; k < 3; k++) {
      if (!names[k])
        continue;
      if (index-- == 0) {
        *name = names[k];
        *type = types[k];
        return 1;
      }
    }
  }
  return 0;
}

static KxResult TV_Name(XObject self, int32_t index, const char **out) {
  const LayerFilterData *r = RecOf(self);
  if (!r || !out || index < 0 || index >= TV_Count(self))
    return KXe_BADARG;
  if (index < r->vmapCount)
    return ((const TextureVMapMethods *)r->vmap->methods)->Name(r->vmap, index, out);
  uint32_t type = 0;
  return LocatorEntry(r, index - r->vmapCount, out, &type) ? 0 : KXe_BADARG;
}
static uint32_t TV_Type(XObject self, int32_t index) {
  const LayerFilterData *r = RecOf(self);
  if (!r || index < 0 || index >= TV_Count(self))
    return 0;
  if (index < r->vmapCount)
    return ((const TextureVMapMethods *)r->vmap->methods)->Type(r->vmap, index);
  const char *name = NULL;
  uint32_t type = 0;
  return LocatorEntry(r, index - r->vmapCount, &name, &type) ? type : 0;
}
static TextureVMapMethods gFilterVMapMethods = {NULL, NULL, NULL, TV_Count, TV_Name, TV_Type};

/* "textureGL": the inner evaluator's viewport view, 0 without one. */
static KxResult TG_Begin(XObject self, void *context) {
  const LayerFilterData *r = RecOf(self);
  const TextureGLMethods *m = r && r->gl ? (const TextureGLMethods *)r->gl->methods : NULL;
  return m && m->Begin ? m->Begin(r->gl, context) : 0;
}
static KxResult TG_End(XObject self, void *context) {
  const LayerFilterData *r = RecOf(self);
  const TextureGLMethods *m = r && r->gl ? (const TextureGLMethods *)r->gl->methods : NULL;
  return m && m->End ? m->End(r->gl, context) : 0;
}
static TextureGLMethods gFilterGLMethods = {NULL, NULL, NULL, TG_Begin, TG_End};

/* The evaluation-stack filter view: a kind of its own, never the same as another. */
static const char *TF_Kind(XObject self) {
  (void)self;
  return "tlayer:_internal";
}
int32_t Shade_StackFilterCompare(XObject self, XObject other) {
  (void)self, (void)other;
  return 0;
}
KxResult Shade_StackFilterUpdate(XObject self, XObject from) {
  (void)self, (void)from;
  return KXe_NOTIMPL;
}
KxResult Shade_StackFilterIdentity(XObject self, const char **out) {
  (void)self, (void)out;
  return KXe_NOTIMPL;
}
static XCOMMethod gFilterStackMethods[7] = {NULL, NULL, NULL, (XCOMMethod)TF_Kind,
                                            (XCOMMethod)Shade_StackFilterCompare,
                                            (XCOMMethod)Shade_StackFilterUpdate,
                                            (XCOMMethod)Shade_StackFilterIdentity};

void Shade_DefineFilterObject(void) {
  if (!XCOMObjectDefined("sfilt.textureLayer"))
    XCOMDefineObject("sfilt.textureLayer", FilterRef);
  XCOMAddInterface("sfilt.textureLayer", gShade.evalIID, (XCOMMethod *)&gFilterMethods);
  XCOMAddInterface("sfilt.textureLayer", gShade.vmapIID, (XCOMMethod *)&gFilterVMapMethods);
  XCOMAddInterface("sfilt.textureLayer", gShade.glIID, (XCOMMethod *)&gFilterGLMethods);
  XCOMAddInterface("sfilt.textureLayer", gShade.filterIID, gFilterStackMethods);
}

/* ---- The layer modifier "$shader" ---------------------------------------------------------------- */

typedef struct SLayerMod {
  CineItem *item;
  CineItem *next;      /* the layer after a "layerMask" layer, else null */
  Ord deps;            /* parent, base layer, mask layer, then linked items by kind */
  int32_t parentEffect, firstLocator, baseEnable;
  int32_t kindStart[6]; /* list positions: locators, clips, lights, cameras, groups, end */
  int32_t locatorCount; /* locator-stack attributes, from firstLocator on */
} SLayerMod;

static const uint32_t kKindFlags[5] = {TLAYER_F_LOCATOR, TLAYER_F_CLIP, TLAYER_F_LIGHTS, TLAYER_F_CAMERA,
                                       TLAYER_F_GROUPS};
static const int32_t kKindTypes[5] = {SHADE_T_TXTRLOCATOR, SHADE_T_MEDIACLIP, SHADE_T_LIGHT, SHADE_T_CAMERA,
                                      SHADE_T_GROUP};

static uint32_t FlagsOf(XObject view) {
  return view ? ((const TextureLayerMethods *)view->methods)->Flags(view) : 0;
}

/* Adds the channel of item named name as an input: its attribute index, -1
** when the item has no such channel or it cannot be added. */
static int32_t AddNamedInput(CineModEvalObj *eval, CineItem *item, const char *name) {
  int32_t channel = CineItemLookupChannel(item, name);
  return channel >= 0 ? CineEval2AddChannel(eval, item, channel, CINE_MODCHAN_INPUT) : -1;
}

static void FreeMod(SLayerMod *m) {
  OrdFree(&m->deps);
  FreeHeap(m, sizeof *m);
}
static void FreeModArm(void *m) { FreeMod((SLayerMod *)m); }

static int32_t LM_Test(void *data, CineItem *item) {
  (void)data;
  if (!Shade_IsLayer(item) || TLayerIsFolder(item) || TLayerIsGroup(item))
    return 0;
  XObject view = gShade.layerIID ? CineItemInterface(item, gShade.layerIID) : NULL;
  XObjectRelease(view);
  return view != NULL;
}

/* The instance of a layer, null when a channel cannot be added.  Raises. */
static SLayerMod *AllocMod(CineModEvalObj *eval, CineItem *item, XObject view) {
  uint32_t flags = FlagsOf(view);
  for (int32_t c = 0; c <= TLAYER_CHAN_FILTER; c++)
    if (CineEval2AddChannel(eval, item, c, c == TLAYER_CHAN_FILTER ? 3 : CINE_MODCHAN_INPUT) < 0)
      return NULL;
  const KxResult added = ((const TextureLayerMethods *)view->methods)->AddInputs(view, eval);
  if (added < 0)
    CkptRecover(added);
  SLayerMod *m = (SLayerMod *)StdAlloc(sizeof *m);
  CkptArm1(0, FreeModArm, m);
  m->item = item;
  m->parentEffect = m->firstLocator = m->baseEnable = -1;
  CineItem *parent = CineItemParent(item);
  if (TLayerIsGroup(parent))
    m->parentEffect = CineEval2AddChannel(eval, parent, TLAYER_CHAN_EFFECT, CINE_MODCHAN_INPUT);
  OrdAppend(&m->deps, parent);
  CineItem *base = TLayerIsMaskLayer(item) ? TLayerBaseLayer(item) : NULL;
  if (base)
    m->baseEnable = CineEval2AddChannel(eval, base, TLAYER_CHAN_ENABLE, CINE_MODCHAN_INPUT);
  OrdAppend(&m->deps, base);
  OrdAppend(&m->deps, TLayerMaskLayer(item));
  HyGraph *graph = Shade_LocGraph(item);
  int32_t links = graph ? HyGraphFwdCount(graph, item) : 0;
  for (int32_t k = 0; k < 5; k++) {
    m->kindStart[k] = (int32_t)m->deps.count;
    if (!(flags & kKindFlags[k]))
      continue;
    for (int32_t i = 0; i < links; i++) {
      CineItem *to = (CineItem *)HyGraphFwdByIndex(graph, item, i);
      if (!Shade_IsType(to, kKindTypes[k]))
        continue;
      if (kKindFlags[k] == TLAYER_F_LOCATOR) {
        /* The stacks' attributes follow one another from the first on; a
        ** locator whose stack cannot be added ends the list of them. */
        int32_t a = AddNamedInput(eval, to, "stack");
        if (a >= 0 && (m->firstLocator < 0 || a == m->firstLocator + m->locatorCount)) {
          if (m->firstLocator < 0)
            m->firstLocator = a;
          m->locatorCount++;
        }
      } else if (kKindFlags[k] == TLAYER_F_CLIP) {
        AddNamedInput(eval, to, "imageStack");
      }
      OrdAppend(&m->deps, to);
    }
  }
  m->kindStart[5] = (int32_t)m->deps.count;
  return m;
}

static void *LM_Alloc(void *data, CineModEvalObj *eval, CineItem *item, XObject itemObject) {
  (void)data, (void)itemObject;
  XObject view = CineItemInterface(item, gShade.layerIID);
  if (!view)
    return NULL;
  if (CKPT_BEGIN()) {
    XObjectRelease(view);
    CkptPropagate();
    return NULL;
  }
  SLayerMod *m = AllocMod(eval, item, view);
  CkptEnd();
  XObjectRelease(view);
  return m;
}

void Shade_FreeTextArm(void *text) { StringFree((char *)text); }

/* The effect text of an attribute (a copy, null when none).  Raises. */
static char *EffectText(CineModAttrs *attrs, int32_t index) {
  return index >= 0 ? Shade_AttrText(attrs, index) : NULL;
}

/* Appends the locator whose stack is attribute index to the layer's list,
** with the maps its stack names (a locator without a stack value maps
** nothing).  Raises (the record owns what it holds). */
static void AddLocator(LayerFilterData *r, CineModAttrs *attrs, int32_t index) {
  EvalStack *source = EvalStackExoExtract(CineEval2AttrReadVal(attrs, index));
  LayerLocatorRef *l = (LayerLocatorRef *)StdAlloc(sizeof *l);
  if (r->lastLocator)
    r->lastLocator->next = l;
  else
    r->locators = l;
  r->lastLocator = l;
  l->uvType = VMAP_TXUV;
  l->vectorType = VMAP_VECT;
  l->stack = EvalStackCopy(source);
  const char *uv = NULL, *vector = NULL;
  int32_t projection = 0;
  TLocStackUVMap(l->stack, &uv, NULL, NULL, &projection, NULL, NULL, NULL, NULL, &l->mode, NULL);
  if (uv && *uv && projection == 6)
    l->uvMap = StringCopy(uv);
  if (TLocStackVectorMap(l->stack, &vector) && vector && *vector)
    l->vectorMap = StringCopy(vector);
  r->locatorEntries += (l->uvMap != NULL) + (l->vectorMap != NULL) + (l->mode == LOCATOR_MODE_PART);
}

/* The record's vector type, holding the inner evaluator's packets.  Raises. */
static void NewPackets(LayerFilterData *r) {
  r->vtype = VTypeAllocate("sample");
  if (!r->vtype)
    CkptRecover(KXe_OUTOFMEMORY);
  XObject own = NULL;
  if (Inner(r)->GetVType && Inner(r)->GetVType(r->inner, &own) >= 0 && own) {
    if (CKPT_BEGIN()) {
      XObjectRelease(own);
      CkptPropagate();
      return;
    }
    VTypeMerge(r->vtype, own);
    CkptEnd();
    XObjectRelease(own);
  }
}

/* The record's texture effect (none for null, "" or "all"), its kinds and
** its packets, merged into the record's vector type.  Raises. */
static void SetEffect(LayerFilterData *r, const char *effect) {
  if (effect && *effect && strcmp(effect, TXFX_ALL) != 0) {
    r->effectName = StringCopy(effect);
    r->effect = TextureEffectAllocate(effect);
  }
  r->maskType = VTypeAllocate("sample");
  if (!r->maskType)
    CkptRecover(KXe_OUTOFMEMORY);
  if (r->effect) {
    uint32_t type = XCOM_METHOD(r->effect, TXFX_SLOT_TYPE, TextureEffectTypeMethod)(r->effect);
    r->effKind = (type & ~0xF0u) == TXFX_KIND_TRIPLE ? 1 : (type & ~0xF0u);
    r->eff10 = (type & TXFX_LISTED) != 0;
    r->eff20 = (type & TXFX_WRITABLE) != 0;
    XObject fxType = XObjectQuery(r->effect, gShade.vtypeIID);
    if (fxType) {
      if (CKPT_BEGIN()) {
        XObjectRelease(fxType); /* its type holds the effect */
        CkptPropagate();
        return;
      }
      VTypeMerge(r->maskType, fxType);
      VTypeMerge(r->vtype, fxType);
      CkptEnd();
      XObjectRelease(fxType);
    }
  }
}

/* The layer's object, or null (a mask layer of a disabled base layer).  Raises. */
static XObject BuildLayerObject(CineModAttrs *attrs, SLayerMod *m, CineItem *item) {
  if (m->baseEnable >= 0 && !CineEval2AttrGetInt(attrs, m->baseEnable))
    return NULL;
  XObject view = CineItemInterface(item, gShade.layerIID);
  if (!view)
    return NULL;
  CkptArm1(1, Shade_ReleaseArm, view);
  const TextureLayerMethods *lm = (const TextureLayerMethods *)view->methods;
  uint32_t flags = FlagsOf(view);
  XObject object = NULL;
  if (flags & TLAYER_F_GROUP) {
    int32_t attribute = 0;
    if (lm->AllocGroup(view, attrs, &attribute, TLAYER_CHAN_FILTER, &object) < 0)
      CkptRecover(KXe_FAILED);
    return object;
  }
  LayerFilterData *r = (LayerFilterData *)StdAlloc(sizeof *r);
  CkptArm1(0, FreeFilterArm, r);
  r->view = XObjectAddRef(view);
  r->item = item;
  r->flags = flags;
  if (lm->Alloc(view, attrs, TLAYER_CHAN_FIRST, &r->inner) < 0 || !r->inner)
    CkptRecover(KXe_FAILED);
  if (!XObjectQuery(r->inner, gShade.evalIID))
    CkptRecover(KXe_NOINTERFACE);
  XObjectRelease(r->inner); /* the query's reference */
  NewPackets(r);
  if (TLayerMaskLayer(item) || TLayerIsMasked(item)) {
    VTypeAddPacket(r->vtype, "sample.mask", VTYPE_READ | VTYPE_WRITE);
    VTypeAddPacket(r->vtype, "shaderType", VTYPE_READ);
  }
  r->enable = CineEval2AttrGetInt(attrs, TLAYER_CHAN_ENABLE);
  r->blend = CineEval2AttrGetInt(attrs, TLAYER_CHAN_BLEND);
  double o = CineEval2AttrGetFloat(attrs, TLAYER_CHAN_OPACITY);
  r->opacity = o < 0.0 ? 0.0 : o > 1.0 ? 1.0 : o;
  r->invert = CineEval2AttrGetInt(attrs, TLAYER_CHAN_INVERT);
  r->gldisp = CineEval2AttrGetInt(attrs, TLAYER_CHAN_GLDISP);
  r->vmap = XObjectQuery(r->inner, gShade.vmapIID);
  r->gl = XObjectQuery(r->inner, gShade.glIID);
  if (r->vmap)
    r->vmapCount = ((const TextureVMapMethods *)r->vmap->methods)->Count(r->vmap);

  char *own_text = EffectText(attrs, TLAYER_CHAN_EFFECT);
  CkptArm1(1, Shade_FreeTextArm, own_text);
  char *group_text = EffectText(attrs, m->parentEffect);
  CkptArm1(1, Shade_FreeTextArm, group_text);
  SetEffect(r, Shade_EvaluationEffect(item, flags, own_text, group_text));
  if (TLayerIsMaskLayer(item))
    r->linked = TLayerBaseLayer(item);
  else if (r->effectName && strcmp(r->effectName, "layerMask") == 0)
    r->linked = m->next = TLayerNextLayer(item);
  r->layerKey = (uint32_t)(uintptr_t)item;
  r->linkedKey = r->linked ? (uint32_t)(uintptr_t)r->linked : 0;
  if (flags & TLAYER_F_LOCATOR)
    for (int32_t i = 0; i < m->locatorCount; i++)
      AddLocator(r, attrs, m->firstLocator + i);
  VTypeAddPacket(r->vtype, "sample.xfrm", VTYPE_READ);
  SetDirect(r);
  object = XObjectAllocate("sfilt.textureLayer", r, gShade.evalIID);
  if (!object)
    CkptRecover(KXe_OUTOFMEMORY);
  return object;
}

/* Shade_FilterWrap: see shadeint.h. */
XObject Shade_FilterWrap(XObject inner, const char *effect, uint32_t flags) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(0, Shade_ReleaseArm, inner);
  if (!inner || !XObjectQuery(inner, gShade.evalIID))
    CkptRecover(KXe_NOINTERFACE);
  XObjectRelease(inner); /* the query's reference */
  LayerFilterData *r = (LayerFilterData *)StdAlloc(sizeof *r);
  r->inner = inner; /* the record owns it from here on */
  CkptEnd();
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(0, FreeFilterArm, r);
  r->flags = flags;
  r->enable = 1, r->opacity = 1.0;
  NewPackets(r);
  r->vmap = XObjectQuery(r->inner, gShade.vmapIID);
  r->gl = XObjectQuery(r->inner, gShade.glIID);
  if (r->vmap)
    r->vmapCount = ((const TextureVMapMethods *)r->vmap->methods)->Count(r->vmap);
  SetEffect(r, effect);
  SetDirect(r);
  XObject object = XObjectAllocate("sfilt.textureLayer", r, gShade.evalIID);
  if (!object)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptEnd();
  return object;
}

static void LM_Evaluate(void *data, void *instance, CineModAttrs *attrs, void *node) {
  (void)data, (void)node;
  SLayerMod *m = (SLayerMod *)instance;
  XObject *slot = (XObject *)CineEval2AttrWriteRawVal(attrs, TLAYER_CHAN_FILTER);
  if (!slot)
    return;
  XObject volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL); /* the layer gets no object */
  } else {
    made = BuildLayerObject(attrs, m, m->item);
    CkptEnd();
  }
  XObjectRelease(*slot);
  *slot = made;
}

static int32_t LM_StillValid(void *data, void *instance, CineItem *item, void *node) {
  (void)data, (void)node;
  SLayerMod *m = (SLayerMod *)instance;
  XObject view = gShade.layerIID ? CineItemInterface(item, gShade.layerIID) : NULL;
  uint32_t flags = Shade_IsRenderOutput(item) ? TLAYER_F_RENDEROUT : FlagsOf(view);
  XObjectRelease(view);
  if (m->deps.count < 3 || CineItemParent(item) != OrdAt(&m->deps, 0))
    return 0;
  if (TLayerIsMaskLayer(item) && TLayerBaseLayer(item) != OrdAt(&m->deps, 1))
    return 0;
  if (m->next && TLayerNextLayer(item) != m->next)
    return 0;
  HyGraph *graph = Shade_LocGraph(item);
  int32_t links = graph ? HyGraphFwdCount(graph, item) : 0;
  if ((int32_t)m->deps.count != links + 3)
    return 0; /* a layer with a mask layer fails here at every check, and is rebuilt */
  for (int32_t k = 0; k < 5; k++) {
    if (!(flags & kKindFlags[k]))
      continue;
    int32_t at = m->kindStart[k];
    for (int32_t i = 0; i < links; i++) {
      CineItem *to = (CineItem *)HyGraphFwdByIndex(graph, item, i);
      CineItem *had = at < (int32_t)m->deps.count ? (CineItem *)OrdAt(&m->deps, at) : NULL;
      at++;
      if (to != had && Shade_IsType(to, kKindTypes[k]))
        return 0;
    }
  }
  return 1;
}

static void LM_Free(void *data, void *instance) {
  (void)data;
  if (instance)
    FreeMod((SLayerMod *)instance);
}

static const CineMod2Callbacks gLayerModCallbacks = {LM_Test, LM_Alloc, LM_Evaluate, LM_StillValid,
                                                     LM_Free, NULL,     NULL,        NULL,
                                                     NULL,    NULL,     NULL,        NULL};

/* Shade_DefineModifiers: the layer modifier "$shader".  Raises. */
void Shade_DefineModifiers(void) {
  CineMod2Define("$shader", "textureLayer", "parent shadeLoc itemGroups", &gLayerModCallbacks, NULL, 0);
}
