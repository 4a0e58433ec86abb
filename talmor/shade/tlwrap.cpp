/*
** The texture layer wrapper: the "txtrLayer.wrapper" object that joins a
** layer item to its type record and answers the item's "textureLayer"
** interface.  It keeps the layer's channel maps (one sample-channel index
** per channel, -1 where none is linked) and the settled constant state.
**
** A wrapper belongs to the scene thread: the modifiers and the layered
** shader's preparation call it there; render workers never do.
*/
#include <string.h>

#include <brevik/heap.h>

#include "talmor/txtr.h"

#include "shade/shadeint.h"

static TextureLayerWrapper *WrapperOf(XObject self) {
  return (TextureLayerWrapper *)XObjectCastTrans(self);
}

TextureLayerWrapper *Shade_Wrapper(XObject view) {
  return view ? WrapperOf(view) : NULL;
}

static const TextureLayerTypeFuncs *Funcs(const TextureLayerWrapper *w) { return w->type->funcs; }

/* Shade_NewMap, Shade_FreeMap: see shadeint.h. */
int32_t *Shade_NewMap(int32_t count) {
  if (count <= 0)
    return NULL;
  int32_t *map = (int32_t *)StdAlloc(sizeof(int32_t) * (size_t)count);
  for (int32_t i = 0; i < count; i++)
    map[i] = -1;
  return map;
}

void Shade_FreeMap(int32_t *map, int32_t count) {
  if (map)
    FreeHeap(map, sizeof(int32_t) * (size_t)count);
}

/* Widens the item's map to the item's channel count (channels added since
** the attach get -1), so that no linking writes past it. */
static void FitChannelMap(TextureLayerWrapper *w) {
  int32_t count = CineChannelCount(w->item);
  if (count <= w->channelCount)
    return;
  int32_t *map = Shade_NewMap(count);
  if (w->channelMap)
    memcpy(map, w->channelMap, sizeof(int32_t) * (size_t)w->channelCount);
  Shade_FreeMap(w->channelMap, w->channelCount);
  w->channelMap = map;
  w->channelCount = count;
}

/* ---- Lifetime ------------------------------------------------------------------------------------------ */

static void FreeWrapper(TextureLayerWrapper *w) {
  const TextureLayerTypeFuncs *funcs = Funcs(w);
  if (funcs && funcs->clientFree)
    funcs->clientFree(w->type->clientData, w->clientData);
  Shade_FreeMap(w->channelMap, w->channelCount);
  Shade_FreeMap(w->locatorMap, w->locatorCount);
  FreeHeap(w, sizeof *w);
}

static void WrapperRef(void *data, int32_t first) {
  if (!first && data)
    FreeWrapper((TextureLayerWrapper *)data);
}

static void FreeWrapperArm(void *data) { FreeWrapper((TextureLayerWrapper *)data); }

/* The attach function of a layer type's package: the item's wrapper over
** the type record.  Raises (nothing is left). */
XObject Shade_WrapperAttach(CineItem *item, void *data) {
  TextureLayerTypeRec *rec = (TextureLayerTypeRec *)data;
  if (!rec)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  TextureLayerWrapper *w = (TextureLayerWrapper *)StdAlloc(sizeof *w);
  memset(w, 0, sizeof *w);
  w->type = rec;
  w->item = item;
  w->constant = -1;
  CkptArm1(0, FreeWrapperArm, w);
  w->channelCount = CineChannelCount(item);
  w->channelMap = Shade_NewMap(w->channelCount);
  w->clientData = rec->funcs && rec->funcs->clientCopy ? rec->funcs->clientCopy(rec->clientData)
                                                       : rec->clientData;
  XObject object = XObjectAllocate("txtrLayer.wrapper", w, gShade.layerIID);
  if (!object)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptEnd();
  return object;
}

/* ---- "textureLayer" ------------------------------------------------------------------------------------------ */

static uint32_t W_Flags(XObject self) { return WrapperOf(self)->type->flags; }

static KxResult W_GetVType(XObject self, XObject *out) {
  if (!out)
    return KXe_BADARG;
  *out = XObjectAddRef(WrapperOf(self)->type->vtype);
  return 0;
}

static uint32_t W_ChannelFlags(XObject self, const TextureLayerChanDesc *desc) {
  const TextureLayerTypeFuncs *funcs = Funcs(WrapperOf(self));
  if (!funcs || !funcs->flags)
    return 2;
  return funcs->flags(self, desc) | 2;
}

/* Every channel from the first own one on, but those of the output package. */
void Shade_DefaultInputs(CineModEvalObj *eval, CineItem *item) {
  int32_t count = CineChannelCount(item);
  for (int32_t c = TLAYER_CHAN_FIRST; c < count; c++) {
    CinePackage *package = CineChannelPackage(item, c);
    if (package && package != gShade.outputPackage)
      CineEval2AddChannel(eval, item, c, 1);
  }
}

static KxResult W_AddInputs(XObject self, CineModEvalObj *eval) {
  TextureLayerWrapper *w = WrapperOf(self);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  const TextureLayerTypeFuncs *funcs = Funcs(w);
  if (funcs && funcs->addInputs)
    funcs->addInputs(self, eval, w->item);
  else
    Shade_DefaultInputs(eval, w->item);
  CkptEnd();
  return 0;
}

static KxResult W_AllocGroup(XObject self, CineModAttrs *attrs, int32_t *attribute, int32_t kind,
                             XObject *out) {
  TextureLayerWrapper *w = WrapperOf(self);
  if (!out)
    return KXe_BADARG;
  *out = NULL;
  w->constant = -1;
  w->locatorLinked = 0;
  const TextureLayerTypeFuncs *funcs = Funcs(w);
  if (!funcs || !funcs->allocGroup)
    return 0;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  *out = funcs->allocGroup(self, attrs, w->item, attribute, kind);
  CkptEnd();
  return 0;
}

static KxResult W_Alloc(XObject self, CineModAttrs *attrs, int32_t first, XObject *out) {
  TextureLayerWrapper *w = WrapperOf(self);
  if (!out)
    return KXe_BADARG;
  *out = NULL;
  w->constant = -1;
  w->locatorLinked = 0;
  const TextureLayerTypeFuncs *funcs = Funcs(w);
  if (!funcs || !funcs->alloc)
    return 0;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  *out = funcs->alloc(self, attrs, w->item, first);
  CkptEnd();
  return 0;
}

/* Records the layer's locator with a fresh map when it is new to the
** wrapper (a locator of another channel count gets a map of its size). */
static void RecordLocator(TextureLayerWrapper *w, CineItem *locator) {
  int32_t count = CineChannelCount(locator);
  if (w->locator == locator && w->locatorCount == count)
    return;
  int32_t *map = Shade_NewMap(count);
  Shade_FreeMap(w->locatorMap, w->locatorCount);
  w->locator = locator;
  w->locatorMap = map;
  w->locatorCount = count;
}

static KxResult LinkFrame(TextureLayerWrapper *w, XObject self, XObject context, int32_t *map,
                          int32_t *locatorMap) {
  KxResult result = 0;
  CineItem *locator = TLayerLocator(w->item);
  if (locator) {
    RecordLocator(w, locator);
    w->locatorLinked =
        TxtrLocatorLinkSampleChans(locator, context, locatorMap ? locatorMap : w->locatorMap);
  }
  Shade_LinkChannels(context, w->item, TLAYER_CHAN_OPACITY, 1, map);
  const TextureLayerTypeFuncs *funcs = Funcs(w);
  if (funcs && funcs->linkSample) {
    result = funcs->linkSample(self, context, w->item, map);
    if (w->constant < 0)
      w->constant = funcs->isConstant && funcs->isConstant(self, map) ? 0 : 1;
  }
  return result;
}

static KxResult W_LinkSample(XObject self, XObject context, int32_t *map, int32_t *locatorMap) {
  TextureLayerWrapper *w = WrapperOf(self);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  int32_t *use = map;
  if (!use) {
    FitChannelMap(w);
    use = w->channelMap;
  }
  KxResult result = use ? LinkFrame(w, self, context, use, locatorMap) : 0;
  CkptEnd();
  return result;
}

static int32_t W_IsConstant(XObject self) {
  TextureLayerWrapper *w = WrapperOf(self);
  if (w->constant < 0) {
    const TextureLayerTypeFuncs *funcs = Funcs(w);
    int32_t constant = !funcs || (!funcs->isConstant && !funcs->linkSample) ||
                       (funcs->isConstant && funcs->isConstant(self, w->channelMap));
    w->constant = constant ? 0 : 1;
  }
  return w->constant == 0 ? 1 : 0;
}

static XCOMMethod gLayerMethods[11] = {
    NULL, NULL, NULL,
    (XCOMMethod)W_Flags, (XCOMMethod)W_GetVType, (XCOMMethod)W_ChannelFlags,
    (XCOMMethod)W_AddInputs, (XCOMMethod)W_AllocGroup, (XCOMMethod)W_Alloc,
    (XCOMMethod)W_LinkSample, (XCOMMethod)W_IsConstant,
};

void Shade_DefineWrapperObject(void) {
  if (!XCOMObjectDefined("txtrLayer.wrapper"))
    XCOMDefineObject("txtrLayer.wrapper", WrapperRef);
  XCOMAddInterface("txtrLayer.wrapper", gShade.layerIID, gLayerMethods);
}
