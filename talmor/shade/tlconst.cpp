/*
** The opacity test, the built-in "constant" layer type and its evaluator,
** and the definition of the unit's object types.
**
** A "constant" evaluator reads its value, colour and effect once when it
** is made; per sample it asks the sample-channel service for the values
** of the channels that the nodal graph drives, with the stored ones as
** defaults.  It keeps a reference to its layer's "textureLayer" view,
** whose channel map the linking fills, and never writes its record after
** creation, so render workers share it.
*/
#include <math.h>
#include <string.h>

#include <brevik/dstring.h>
#include <brevik/heap.h>

#include "talmor/svpacket.h"

#include "shade/shadeint.h"

/* ---- TLayerIsOpaque ---------------------------------------------------------------------------------- */

static int32_t Same(const char *a, const char *b) { return a && strcmp(a, b) == 0; }

/* TLayerIsOpaque: see shade.h. */
int32_t TLayerIsOpaque(double opacity, int32_t mode, CineItem *layer) {
  if (!(opacity == 1.0) || mode != 0)
    return 0; /* a NaN is not 1.0 either */
  if (!layer || TLayerMaskLayer(layer))
    return 0;
  CineItem *parent = CineItemParent(layer);
  if (!parent)
    return 1;
  Cinema *scene = CineItemContext(layer);
  int32_t count = CineSubItemCount(scene, parent);
  CineItem *mask = NULL;
  for (int32_t i = 0; i < count; i++) {
    CineItem *child = CineSubItemByIndex(scene, parent, i);
    if (child == layer) {
      if (mask)
        return 0; /* the layer just before is a layer mask */
      break;
    }
    if (Shade_IsLayer(child))
      mask = Same(TLayerEffect(child), "layerMask") ? child : NULL;
  }
  for (int32_t i = 0; i < count; i++) {
    CineItem *child = CineSubItemByIndex(scene, parent, i);
    if (Shade_IsLayer(child) && Same(TLayerEffect(child), "groupMask"))
      return 0;
  }
  return 1;
}

/* ---- "sfilt.constant" --------------------------------------------------------------------------------- */

typedef struct ConstantRec {
  char *effect; /* the effect text, null when none */
  double value;
  double color[3];
  XObject view; /* the layer's "textureLayer" view (referenced), or null */
} ConstantRec;

static void FreeConstant(ConstantRec *rec) {
  StringFree(rec->effect);
  XObjectRelease(rec->view);
  FreeHeap(rec, sizeof *rec);
}

static void ConstantRef(void *data, int32_t first) {
  if (!first && data)
    FreeConstant((ConstantRec *)data);
}

static void FreeConstantArm(void *data) { FreeConstant((ConstantRec *)data); }

static ConstantRec *ConstantOf(XObject self) { return (ConstantRec *)XObjectCastTrans(self); }

/* The channel map of the layer, or null before any linking. */
static int32_t *ConstantMap(const ConstantRec *rec) {
  TextureLayerWrapper *w = Shade_Wrapper(rec->view);
  return w ? w->channelMap : NULL;
}

static void C_Evaluate(XObject self, XObject nodal, GV *vector, int32_t pass) {
  (void)pass;
  const ConstantRec *rec = ConstantOf(self);
  SVPktTxtrOutput *out = vector ? SVTxtrOutputPacket(vector) : NULL;
  if (!rec || !out)
    return;
  int32_t *map = ConstantMap(rec);
  out->outKind = 1;
  out->outAlpha0 = 1.0;
  out->outValue0 = Shade_ChannelFloat(nodal, map, TLAYER_CHAN_FIRST, rec->value);
  for (int32_t i = 0; i < 3; i++)
    out->outColor0[i] = Shade_ChannelFloat(nodal, map, TLAYER_CHAN_FIRST + 1 + i, rec->color[i]);
}

static KxResult C_GetVType(XObject self, XObject *out) {
  (void)self;
  if (!out)
    return KXe_BADARG;
  *out = XObjectAddRef(gShade.constantType);
  return 0;
}

static TextureEvalMethods gConstantMethods = {
    NULL, NULL, NULL, (KxResult(*)(XObject, int32_t))Nil_Setup, Nil_Cleanup, C_Evaluate,
    NULL, NULL, NULL, Nil_Smoothing, NULL, Nil_Opaque, C_GetVType, NULL, NULL, NULL, NULL,
    NULL, NULL, NULL};

/* The effect text of attribute index, copied (null when none). */
char *Shade_AttrText(CineModAttrs *attrs, int32_t index) {
  DString *text = (DString *)CineEval2AttrReadVal(attrs, index);
  const char *chars = text ? DStringString(text) : NULL;
  return chars ? StringCopy(chars) : NULL;
}

/* alloc: the evaluator of a "constant" layer.  Raises. */
static XObject ConstantAlloc(XObject view, CineModAttrs *attrs, CineItem *item, int32_t first) {
  (void)item;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  ConstantRec *rec = (ConstantRec *)StdAlloc(sizeof *rec);
  memset(rec, 0, sizeof *rec);
  CkptArm1(0, FreeConstantArm, rec);
  rec->value = CineEval2AttrGetFloat(attrs, first);
  for (int32_t i = 0; i < 3; i++)
    rec->color[i] = CineEval2AttrGetFloat(attrs, first + 1 + i);
  rec->effect = Shade_AttrText(attrs, TLAYER_CHAN_EFFECT);
  rec->view = XObjectAddRef(view);
  XObject object = XObjectAllocate("sfilt.constant", rec, gShade.evalIID);
  if (!object)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptEnd(); /* the object owns the record now */
  return object;
}

static KxResult ConstantLinkSample(XObject view, XObject context, CineItem *item, int32_t *map) {
  (void)view;
  Shade_LinkChannels(context, item, TLAYER_CHAN_FIRST, 4, map);
  return 0;
}

static int32_t ConstantIsConstant(XObject view, int32_t *map) {
  (void)view;
  return map ? Shade_Unmapped(map + TLAYER_CHAN_FIRST, 4) : 1;
}

const TextureLayerTypeFuncs gShadeConstantFuncs = {
    NULL, NULL, NULL, NULL, NULL, ConstantAlloc, ConstantLinkSample, ConstantIsConstant, NULL, NULL};

void Shade_DefineConstantObjects(void) {
  if (!XCOMObjectDefined("sfilt.constant"))
    XCOMDefineObject("sfilt.constant", ConstantRef);
  XCOMAddInterface("sfilt.constant", gShade.evalIID, (XCOMMethod *)&gConstantMethods);
}

/* ---- Object types ---------------------------------------------------------------------------------------- */

/* Shade_DefineObjects: "tlayer.impl", the layer wrapper, the evaluators of
** this unit and the translators of the older plug-in interfaces.  Raises. */
void Shade_DefineObjects(void) {
  Shade_DefineImplObject();
  Shade_DefineWrapperObject();
  Shade_DefineConstantObjects();
  Shade_DefineFxShadeObject();
  Shade_DefineDefShadeObject();
  Shade_DefineMaterialObject();
  Shade_DefineFilterObject();
  Shade_DefineGroupObject();
  Shade_DefineImageMapObject();
  Shade_DefineMatcapObject();
  Shade_DefineGameObjects();
  Shade_DefineProjectObject();
  Shade_DefineRenderOutputObject();
  Shade_DefineValueTxTranslator();
  Shade_DefinePluginTranslators();
}
