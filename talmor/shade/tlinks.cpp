/*
** Shader-tree links and masks: the "shadeLoc" queries and edits, the layer
** flags and the stored effect, the "tlayer.impl" object of every texture
** layer, and the item callbacks of the "textureLayer" package.
**
** A layer links forward to its texture locator, its image clip, the layer
** that masks it and, for projecting types, a camera; a "mask" group links
** forward to the item it uses as mask.  The queries read the graph of the
** item's own scene and answer null without one; the edits answer the last
** graph operation's result.
*/
#include <string.h>

#include <atomic>

#include <brevik/colormgmt.h>
#include <brevik/dstring.h>
#include <brevik/image.h>

#include "talmor/imesh.h"
#include "talmor/txtr.h"

#include "item/itemint.h"
#include "shade/shadeint.h"

/* ---- Link queries ------------------------------------------------------------------------------------ */

typedef int32_t (*ItemTest)(CineItem *item);

static int32_t IsLocator(CineItem *item) { return Shade_IsType(item, SHADE_T_TXTRLOCATOR); }
static int32_t IsClip(CineItem *item) {
  return Shade_IsType(item, SHADE_T_MEDIACLIP) || Shade_IsType(item, SHADE_T_GROUP);
}
static int32_t IsCamera(CineItem *item) { return Shade_IsType(item, SHADE_T_CAMERA); }
static int32_t Same(const char *a, const char *b) { return a && strcmp(a, b) == 0; }

/* Shade_FirstForward: see shadeint.h. */
CineItem *Shade_FirstForward(CineItem *item, int32_t (*test)(CineItem *)) {
  HyGraph *graph = Shade_LocGraph(item);
  int32_t count = graph ? HyGraphFwdCount(graph, item) : 0;
  for (int32_t i = 0; i < count; i++) {
    CineItem *target = (CineItem *)HyGraphFwdByIndex(graph, item, i);
    if (test(target))
      return target;
  }
  return NULL;
}

/* TLayerLocator, TLayerClip, TLayerMaskLayer: see shade.h. */
CineItem *TLayerLocator(CineItem *layer) { return Shade_FirstForward(layer, IsLocator); }
CineItem *TLayerClip(CineItem *layer) { return Shade_FirstForward(layer, IsClip); }
CineItem *TLayerMaskLayer(CineItem *layer) { return Shade_FirstForward(layer, Shade_IsLayer); }

/* TLayerIsGroupRef: see shade.h. */
int32_t TLayerIsGroupRef(CineItem *item) {
  if (!TLayerIsGroup(item) || !CineItemSource(item))
    return 0;
  return CineSubItemCount(CineItemContext(item), item) == 0 ? 1 : 0;
}

/* Raises a refused or failed link edit. */
static void CheckLink(int32_t code) {
  if (code < 0)
    CkptRecover(code);
  if (code > 0)
    SHADE_CHECK_FAILED(KXe_FAILED, "shader-tree link not made", "");
}

/* MaskSetObject: see shade.h. */
void MaskSetObject(CineItem *group, CineItem *object) {
  HyGraph *graph = Shade_LocGraph(group);
  if (!graph)
    SHADE_CHECK_FAILED(KXe_BADARG, "no shader-tree links for", group ? CineItemName(group) : "");
  const void *old = HyGraphFwdLink(graph, group);
  if (old)
    HyGraphDeleteLink(graph, group, old, NULL);
  if (object)
    CheckLink(HyGraphAddLink(graph, group, object));
}

/* ObjectToMask: see shade.h. */
CineItem *ObjectToMask(CineItem *item) {
  HyGraph *graph = Shade_LocGraph(item);
  int32_t count = graph ? HyGraphRevCount(graph, item) : 0;
  for (int32_t i = 0; i < count; i++) {
    CineItem *user = (CineItem *)HyGraphRevByIndex(graph, item, i);
    if (TLayerIsGroup(user))
      return user;
  }
  return NULL;
}

/* MaskObject: see shade.h. */
CineItem *MaskObject(CineItem *group) {
  HyGraph *graph = Shade_LocGraph(group);
  return graph ? (CineItem *)HyGraphFwdLink(graph, group) : NULL;
}

#define FOURCC(a, b, c, d) \
  (((uint32_t)(a) << 24) | ((uint32_t)(b) << 16) | ((uint32_t)(c) << 8) | (uint32_t)(d))

/* PTagTypeToID: see shade.h. */
uint32_t PTagTypeToID(const char *name) {
  if (!name || !*name || strcmp(name, "Material") == 0)
    return FOURCC('M', 'A', 'T', 'R');
  if (strcmp(name, "Part") == 0)
    return FOURCC('P', 'A', 'R', 'T');
  if (strcmp(name, "Selection Set") == 0)
    return FOURCC('P', 'I', 'C', 'K');
  return 0;
}

/* ---- Link edits ------------------------------------------------------------------------------------------ */

/* Shade_ReplaceLink: see shadeint.h. */
int32_t Shade_ReplaceLink(CineItem *item, int32_t (*test)(CineItem *), CineItem *target) {
  HyGraph *graph = Shade_LocGraph(item);
  if (!graph)
    return 1;
  CineItem *current = Shade_FirstForward(item, test);
  if (current && current == target)
    return 0;
  int32_t result = current ? HyGraphDeleteLink(graph, item, current, NULL) : 1;
  return target ? HyGraphAddLink(graph, item, target) : result;
}

/* Shade_RemoveLink: see shadeint.h. */
int32_t Shade_RemoveLink(CineItem *source, CineItem *target) {
  HyGraph *graph = Shade_LocGraph(source);
  return graph && target ? HyGraphDeleteLink(graph, source, target, NULL) : 1;
}

/* TLocCount, TLocByIndex: see shade.h. */
int32_t TLocCount(CineItem *layer) {
  HyGraph *graph = Shade_LocGraph(layer);
  int32_t count = graph ? HyGraphFwdCount(graph, layer) : 0, found = 0;
  for (int32_t i = 0; i < count; i++)
    found += IsLocator((CineItem *)HyGraphFwdByIndex(graph, layer, i));
  return found;
}

CineItem *TLocByIndex(CineItem *layer, int32_t index) {
  HyGraph *graph = Shade_LocGraph(layer);
  int32_t count = graph && index >= 0 ? HyGraphFwdCount(graph, layer) : 0;
  for (int32_t i = 0; i < count; i++) {
    CineItem *target = (CineItem *)HyGraphFwdByIndex(graph, layer, i);
    if (IsLocator(target) && index-- == 0)
      return target;
  }
  return NULL;
}

/* TLayerSetLocator, TLayerRemLocator: see shade.h. */
int32_t TLayerSetLocator(CineItem *layer, CineItem *locator) {
  HyGraph *graph = Shade_LocGraph(layer);
  if (!graph)
    return 1;
  if (locator)
    return HyGraphAddLink(graph, layer, locator);
  return Shade_RemoveLink(layer, TLayerLocator(layer));
}

int32_t TLayerRemLocator(void *unused, CineItem *layer, CineItem *locator) {
  (void)unused;
  return Shade_RemoveLink(layer, locator);
}

/* The texture layers linking to item, appended in link order. */
static int32_t LayersOf(CineItem *item, Ord *list) {
  HyGraph *graph = Shade_LocGraph(item);
  int32_t count = graph && list ? HyGraphRevCount(graph, item) : 0;
  if (count == 0)
    return 0;
  for (int32_t i = 0; i < count; i++) {
    CineItem *user = (CineItem *)HyGraphRevByIndex(graph, item, i);
    if (Shade_IsLayer(user))
      OrdAppend(list, user);
  }
  return (int32_t)list->count;
}

/* TLocToLayers, TLocToLayer, ClipToLayers: see shade.h. */
int32_t TLocToLayers(CineItem *locator, Ord *list) { return LayersOf(locator, list); }
CineItem *TLocToLayer(CineItem *locator) { return Shade_FirstUser(locator); }
int32_t ClipToLayers(CineItem *clip, Ord *list) { return LayersOf(clip, list); }

/* TLayerSetClip, TLayerRemClip: see shade.h. */
int32_t TLayerSetClip(CineItem *layer, CineItem *clip) { return Shade_ReplaceLink(layer, IsClip, clip); }
int32_t TLayerRemClip(CineItem *layer, CineItem *clip) { return Shade_RemoveLink(layer, clip); }

/* The text of the clip's "colorspace" in its scene's setup action (the
** channel's default when none is stored); null without the channel. */
static const char *ClipColorspace(CineItem *clip) {
  int32_t channel = CineItemLookupChannel(clip, "colorspace");
  if (channel < 0)
    return NULL;
  const char *text = Shade_StoredText(clip, channel);
  return text ? text : "";
}

static void CheckClipSpace(CineItem *clip, Ord *list) {
  const char *space = ClipColorspace(clip);
  const char *wanted = ColorManagementDefaultUtilityOutputColorspace();
  if (space && strcmp(space, wanted ? wanted : "") != 0 && OrdLookup(list, clip, NULL) < 0)
    OrdAppend(list, clip);
}

/* FindWrongColorSpaceNormalClips: see shade.h. */
void FindWrongColorSpaceNormalClips(CineItem *layer, Ord *list) {
  if (!list || !IsKXsEffectNormal(TLayerEffect(layer)))
    return;
  CineItem *clip = TLayerClip(layer);
  if (!clip)
    return;
  int32_t group = CineLookupType("imageGroup"), folder = CineLookupType("imageFolder");
  if (!Shade_IsType(clip, group) && !Shade_IsType(clip, folder)) {
    CheckClipSpace(clip, list);
    return;
  }
  Cinema *scene = CineItemContext(clip);
  int32_t count = CineSubItemCount(scene, clip);
  for (int32_t i = 0; i < count; i++)
    CheckClipSpace(CineSubItemByIndex(scene, clip, i), list);
}

static std::atomic<uint32_t> gNormalClipOption{0xFFFFFFFFu};

/* NormalClipsColorCorrectionGetOption, NormalClipsColorCorrectionSetOption: see shade.h. */
uint32_t NormalClipsColorCorrectionGetOption(void) { return gNormalClipOption.load(std::memory_order_relaxed); }
void NormalClipsColorCorrectionSetOption(uint32_t value) {
  gNormalClipOption.store(value, std::memory_order_relaxed);
}

/* 1 when mask's chain of mask layers meets layer.  A chain that loops on
** itself without the layer (a scene file may hold one) ends the walk. */
static int32_t MaskChainReaches(CineItem *mask, CineItem *layer) {
  CineItem *slow = mask, *fast = mask;
  while (fast) {
    for (int step = 0; step < 2 && fast; step++) {
      if (fast == layer)
        return 1;
      fast = TLayerMaskLayer(fast);
    }
    slow = TLayerMaskLayer(slow);
    if (fast && fast == slow)
      return fast == layer;
  }
  return 0;
}

/* TLayerSetMaskLayer: see shade.h. */
int32_t TLayerSetMaskLayer(CineItem *layer, CineItem *mask) {
  if (mask && (MaskChainReaches(mask, layer) || Shade_ReachedUpwards(layer, mask)))
    return 1;
  return Shade_ReplaceLink(layer, Shade_IsLayer, mask);
}

/* TLayerGroupMaskLayer: see shade.h. */
CineItem *TLayerGroupMaskLayer(CineItem *layer) {
  CineItem *parent = layer ? CineItemParent(layer) : NULL;
  Cinema *scene = parent ? CineItemContext(parent) : NULL;
  int32_t count = scene ? CineSubItemCount(scene, parent) : 0;
  for (int32_t i = 0; i < count; i++) {
    CineItem *child = CineSubItemByIndex(scene, parent, i);
    if (Shade_IsLayer(child) && Same(TLayerEffect(child), "groupMask"))
      return child;
  }
  return NULL;
}

/* MaskRemObject: see shade.h. */
int32_t MaskRemObject(CineItem *group, CineItem *item) { return Shade_RemoveLink(group, item); }

/* TLayerCamera, TLayerSetCamera: see shade.h. */
CineItem *TLayerCamera(CineItem *layer) { return Shade_FirstForward(layer, IsCamera); }
int32_t TLayerSetCamera(CineItem *layer, CineItem *camera) {
  return Shade_ReplaceLink(layer, IsCamera, camera);
}

#define CAMERA_CHAN_USEIMAGES 61
#define CAMERA_CHAN_USEBG     62
#define CAMERA_CHAN_USEFG     63

static int32_t CameraSwitch(CineEval *eval, CineItem *item, int32_t channel) {
  return IsCamera(item) ? CineEvalChannelInt(eval, item, channel) : 0;
}

/* CameraImagesEnable, CameraIsBGImageEnabled, CameraIsFGImageEnabled: see shade.h. */
int32_t CameraImagesEnable(CineEval *eval, CineItem *item) { return CameraSwitch(eval, item, CAMERA_CHAN_USEIMAGES); }
int32_t CameraIsBGImageEnabled(CineEval *eval, CineItem *item) { return CameraSwitch(eval, item, CAMERA_CHAN_USEBG); }
int32_t CameraIsFGImageEnabled(CineEval *eval, CineItem *item) { return CameraSwitch(eval, item, CAMERA_CHAN_USEFG); }

/* ---- Flags and the stored effect ---------------------------------------------------------------------- */

/* TLayerFlags: see shade.h. */
uint32_t TLayerFlags(CineItem *layer) {
  if (Shade_IsRenderOutput(layer))
    return TLAYER_F_RENDEROUT;
  XObject view = layer && gShade.layerIID ? CineItemInterface(layer, gShade.layerIID) : NULL;
  if (!view)
    return 0;
  uint32_t flags = ((const TextureLayerMethods *)view->methods)->Flags(view);
  XObjectRelease(view);
  return flags;
}

/*
** The effect rules.  A masking layer writes "layerMask" and a falloff's
** layer "falloffValue"; groups and render outputs write what they store;
** an empty effect of a type with 0x200 means "(all)"; outside a group a
** type with 0x100 (and not 0x80) and no effect of its own writes the
** default output effect; inside a group that names an effect of its own,
** a layer writes the group's effect unless it is a mask itself.
*/
const char *Shade_EffectWithFlags(CineItem *layer, uint32_t flags) {
  int32_t output = Shade_IsRenderOutput(layer);
  if (!output && !(flags & (TLAYER_F_EFFECT80 | TLAYER_F_EFFECT100)))
    return "";
  CineItem *user = Shade_FirstUser(layer);
  if (Shade_IsLayer(user))
    return "layerMask";
  if (Shade_IsType(user, SHADE_T_FALLOFF))
    return "falloffValue";
  const char *effect = Shade_StoredText(layer, TLAYER_CHAN_EFFECT);
  if (output || TLayerIsGroup(layer))
    return effect;
  if (effect && !*effect && (flags & TLAYER_F_ALL200))
    effect = "(all)";
  CineItem *parent = CineItemParent(layer);
  if (!TLayerIsGroup(parent)) {
    if ((flags & TLAYER_F_EFFECT100) && !(flags & TLAYER_F_EFFECT80) && (!effect || !*effect))
      return TextureEffectDefault("output");
    return effect;
  }
  const char *own = Shade_StoredText(parent, TLAYER_CHAN_EFFECT);
  if (!own || !*own || Same(own, "(all)"))
    return effect;
  if (Same(effect, "layerMask") || Same(effect, "groupMask"))
    return effect;
  return own;
}

/* TLayerEffect: see shade.h. */
const char *TLayerEffect(CineItem *layer) {
  if (!layer)
    return NULL;
  return Shade_EffectWithFlags(layer, TLayerFlags(layer));
}

/*
** The effect a layer's evaluator is built for (the shader modifier's rule,
** which differs from the stored one): a mask layer evaluates "layerMask"
** and a falloff's layer "falloffValue"; otherwise the layer's own effect,
** replaced by its group's specific effect unless it is a mask itself.
** Then by the type flags: with 0x100 a missing or empty effect is the
** "output" default (0x80 does not hold it off); else with 0x80 and
** without 0x200 it is the layer's context default; with 0x200 an empty
** effect is "(all)", without it "(all)" is the context default.
*/
const char *Shade_EvaluationEffect(CineItem *layer, uint32_t flags, const char *own,
                                   const char *group) {
  if (TLayerIsMaskLayer(layer))
    return "layerMask";
  if (TLayerIsFalloffTexture(layer))
    return "falloffValue";
  const char *effect = own;
  if (group && *group && !Same(group, "(all)") && !Same(effect, "layerMask") &&
      !Same(effect, "groupMask"))
    effect = group;
  if (flags & TLAYER_F_EFFECT100) {
    if (!effect || !*effect)
      effect = TextureEffectDefault("output");
  } else if ((flags & TLAYER_F_EFFECT80) && !(flags & TLAYER_F_ALL200) && (!effect || !*effect)) {
    effect = TextureEffectDefault(TLayerShadeContext(layer));
  }
  if (flags & TLAYER_F_ALL200) {
    if (effect && !*effect)
      effect = "(all)";
  } else if (Same(effect, "(all)")) {
    effect = TextureEffectDefault(TLayerShadeContext(layer));
  }
  return effect;
}

/* TLayerEvaluationEffect: see shade.h. */
const char *TLayerEvaluationEffect(CineItem *layer) {
  if (!layer)
    return NULL;
  CineItem *parent = CineItemParent(layer);
  const char *group = TLayerIsGroup(parent) ? Shade_StoredText(parent, TLAYER_CHAN_EFFECT) : NULL;
  return Shade_EvaluationEffect(layer, TLayerFlags(layer), Shade_StoredText(layer, TLAYER_CHAN_EFFECT),
                                group);
}

/* ---- "tlayer.impl" ---------------------------------------------------------------------------------------
** The object's data is its item; it owns nothing.
*/

static CineItem *ImplItem(XObject self) { return (CineItem *)XObjectCastTrans(self); }

/* The item behind an item object, or null for anything else. */
static CineItem *ItemOfObject(XObject object) {
  const char *type = object ? XObjectType(object) : NULL;
  return type && strcmp(type, "item") == 0 ? (CineItem *)XObjectCastTrans(object) : NULL;
}

static KxResult HandOut(CineItem *item, XObject *out) {
  if (!out)
    return KXe_BADARG;
  *out = item ? CineItemToExport(item) : NULL;
  return item ? 0 : KXe_NOTFOUND;
}

static KxResult T_Locator(XObject self, XObject *out) { return HandOut(TLayerLocator(ImplItem(self)), out); }
static KxResult T_Clip(XObject self, XObject *out) { return HandOut(TLayerClip(ImplItem(self)), out); }

/* Replaces the link of the kind: null drops the current one; an item is
** linked once (with keep, a link present to another item of the kind stays
** in front of it; without, it goes). */
static KxResult SetLink(XObject self, XObject object, ItemTest test, int32_t keep) {
  CineItem *layer = ImplItem(self);
  HyGraph *graph = Shade_LocGraph(layer);
  CineItem *target = object ? ItemOfObject(object) : NULL;
  if (!graph || (object && !target))
    return KXe_BADARG;
  CineItem *current = Shade_FirstForward(layer, test);
  if (current && current == target)
    return 0;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  if (current && (!target || !keep))
    HyGraphDeleteLink(graph, layer, current, NULL);
  if (target)
    CheckLink(HyGraphAddLink(graph, layer, target));
  CkptEnd();
  return 0;
}

static KxResult T_SetLocator(XObject self, XObject item) { return SetLink(self, item, IsLocator, 1); }
static KxResult T_SetClip(XObject self, XObject item) { return SetLink(self, item, IsClip, 0); }

static const char *T_ClipFile(XObject self) {
  CineItem *clip = TLayerClip(ImplItem(self));
  int32_t channel = clip ? CineItemLookupChannel(clip, "filename") : -1;
  return channel >= 0 ? Shade_StoredText(clip, channel) : NULL;
}

static void EvalDestroyArm(void *context) { CineEvalDestroy((CineEval *)context); }

static KxResult T_ClipImage(XObject self, Cinema *scene, XObject *out) {
  if (!out)
    return KXe_BADARG;
  *out = NULL;
  CineItem *clip = TLayerClip(ImplItem(self));
  int32_t channel = clip ? CineItemLookupChannel(clip, "imageStack") : -1;
  if (channel < 0 || !scene)
    return KXe_NOTFOUND;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  CineEval *context = CineEvalCreate(scene);
  if (!context)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(1, EvalDestroyArm, context);
  CineEvalSetAction(context, CineActionGetDefault(scene, CINE_ACTION_SETUP));
  CineEvalSetTime(context, 0.0);
  KxResult code = CinemaEvaluate(context);
  if (KX_FAILED(code))
    CkptRecover(code);
  EvalStack *stack = (EvalStack *)CineEvalChannelVal(context, clip, channel);
  Image image = stack && !EvalStackIsEmpty(stack) ? ImageStackBaseImage(stack) : NULL;
  *out = XObjectAddRef(image);
  CkptEnd();
  return *out ? 0 : KXe_NOTFOUND;
}

static int32_t LocatorInt(XObject self, int32_t channel, double time, int32_t none) {
  CineItem *locator = TLayerLocator(ImplItem(self));
  CineAction *setup = Shade_Setup(locator);
  if (!setup || channel >= CineChannelCount(locator))
    return none;
  return CineActionValueInt(setup, locator, channel, time);
}

static int32_t T_ProjectionType(XObject self, double time) {
  return LocatorInt(self, TLOC_CHAN_PROJTYPE, time, 0);
}
static int32_t T_ProjectionAxis(XObject self, double time) {
  return LocatorInt(self, TLOC_CHAN_PROJAXIS, time, 2);
}

static const char *T_Effect(XObject self) { return TLayerEffect(ImplItem(self)); }

static KxResult T_SetEffect(XObject self, const char *text) {
  CineItem *layer = ImplItem(self);
  CineAction *setup = Shade_Setup(layer);
  if (!setup)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  CineActionSetString(setup, layer, TLAYER_CHAN_EFFECT, text ? text : "");
  CkptEnd();
  return 0;
}

static XCOMMethod gTextureMethods[13] = {
    NULL, NULL, NULL,
    (XCOMMethod)T_Locator, (XCOMMethod)T_SetLocator, (XCOMMethod)T_Clip, (XCOMMethod)T_SetClip,
    (XCOMMethod)T_ClipFile, (XCOMMethod)T_ClipImage, (XCOMMethod)T_ProjectionType,
    (XCOMMethod)T_ProjectionAxis, (XCOMMethod)T_Effect, (XCOMMethod)T_SetEffect,
};

/*
** The Tableau item query: only the single-item add is done (the layer's
** proxy in the texture context); every other operation is not.
*/
static KxResult Q_AddElements(XObject self, XObject context) {
  (void)self;
  (void)context;
  return KXe_NOTIMPL;
}

static KxResult Q_AddSingle(XObject self, XObject context) {
  CineItem *layer = ImplItem(self);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  MeshProxyAllocate((TxCon *)XObjectCastTrans(context), layer);
  CkptEnd();
  return 0;
}

static KxResult Q_AddInstance(XObject self, XObject context, XObject argument) {
  (void)self;
  (void)context;
  (void)argument;
  return KXe_NOTIMPL;
}

static KxResult Q_Value(XObject self, XObject context, XObject *out) {
  (void)self;
  (void)context;
  (void)out;
  return KXe_NOTIMPL;
}

static KxResult Q_IndexQuery(XObject self, int32_t index, int32_t *out) {
  (void)self;
  (void)index;
  (void)out;
  return KXe_NOTIMPL;
}

static KxResult Q_BinValue(XObject self, XObject context, XObject bin, XObject *out) {
  (void)self;
  (void)context;
  (void)bin;
  (void)out;
  return KXe_NOTIMPL;
}

static KxResult Q_Test(XObject self, int32_t code, int32_t *out) {
  (void)self;
  (void)code;
  (void)out;
  return KXe_NOTIMPL;
}

static XCOMMethod gItemQueryMethods[10] = {
    NULL, NULL, NULL,
    (XCOMMethod)Q_AddElements, (XCOMMethod)Q_AddSingle, (XCOMMethod)Q_AddInstance,
    (XCOMMethod)Q_Value, (XCOMMethod)Q_IndexQuery, (XCOMMethod)Q_BinValue, (XCOMMethod)Q_Test,
};

void Shade_DefineImplObject(void) {
  if (!XCOMObjectDefined("tlayer.impl"))
    XCOMDefineObject("tlayer.impl", NULL);
  XCOMAddInterface("tlayer.impl", gShade.textureIID, gTextureMethods);
  XCOMAddInterface("tlayer.impl", gShade.itemQueryIID, gItemQueryMethods);
}

XObject Shade_ImplAttach(CineItem *item, void *data) {
  (void)data;
  return XObjectAllocate("tlayer.impl", item, gShade.textureIID);
}

/* ---- Item callbacks of the "textureLayer" package ------------------------------------------------------ */

/* A texture layer may sit under a layer, a render item, a light or an environment. */
static const int32_t kParents[] = {SHADE_TYPE_TEXTURELAYER, SHADE_T_RENDER, SHADE_T_LIGHT,
                                   SHADE_T_ENVIRONMENT, 0};

KxResult Shade_LayerQuery(CineItem *item, void *local, int32_t code, void *arg) {
  (void)item;
  (void)local;
  if (code == CINE_MSG_PARENTS && arg)
    *(const int32_t **)arg = kParents;
  return 0;
}

static int32_t TypeDefined(int32_t code) { return CineTypeName(code) != NULL; }

/* Destroys the layer's locator when no other layer links to it. */
static void LayerGoing(CineItem *layer) {
  CineItem *locator = TLayerLocator(layer);
  HyGraph *graph = Shade_LocGraph(layer);
  if (locator && HyGraphRevCount(graph, locator) == 1)
    CineItemDestroy(locator);
}

static void Link(CineItem *layer, CineItem *target) {
  HyGraph *graph = Shade_LocGraph(layer);
  if (graph && target && CineItemContext(target) == CineItemContext(layer))
    CheckLink(HyGraphAddLink(graph, layer, target));
}

/* A new layer (from: the copied item, or null) or a loaded one (loaded set). */
/*
** A loaded group keeps its layers where its default shader reads them: an
** ordinary layer that stands after the group's last default shader (the
** file's rows carry no order of a parent's children, so a scene file may
** list it so) moves before it, and a group holding a default shader after
** it; the layers moved keep their order.
*/
static void KeepShaderOrder(CineItem *layer) {
  CineItem *parent = CineItemParent(layer);
  Cinema *scene = CineItemContext(layer);
  const int32_t count = parent ? CineSubItemCount(scene, parent) : 0;
  for (int32_t moves = 0; moves < count;) {
    CineItem *wrong = NULL;
    for (int32_t i = 0; i < count && !wrong; i++) {
      CineItem *child = CineSubItemByIndex(scene, parent, i);
      if (child && Shade_IsLayer(child) && GroupValidatePosition(child, 0) >= 0)
        wrong = child;
    }
    if (!wrong)
      return;
    GroupValidatePosition(wrong, 1);
    moves++;
  }
}

static void LayerArrived(CineItem *layer, CineItem *from, int32_t loaded) {
  uint32_t flags = TLayerFlags(layer);
  Cinema *scene = CineItemContext(layer);
  if (!Shade_LocGraph(layer))
    return;
  int32_t same = from && CineItemContext(from) == scene;
  if ((flags & TLAYER_F_LOCATOR) && !TLayerLocator(layer)) {
    CineItem *model = from ? TLayerLocator(from) : NULL;
    CineItem *locator = NULL;
    /* An instance shares the locator; a copy being made is told as one by
    ** the source it is about to get (its source link comes after this). */
    int32_t instance = CineItemSource(layer) || Copy_PendingSource(layer);
    if (model)
      locator = same && !instance ? CineItemCopy(model, 1) : model;
    else if (!loaded && TypeDefined(SHADE_T_TXTRLOCATOR))
      locator = CineItemCreate(scene, SHADE_T_TXTRLOCATOR);
    Link(layer, locator);
  }
  if ((flags & TLAYER_F_CLIP) && !TLayerClip(layer) && same)
    Link(layer, TLayerClip(from));
  if ((flags & TLAYER_F_CAMERA) && !loaded && !Shade_FirstForward(layer, IsCamera))
    Link(layer, TypeDefined(SHADE_T_CAMERA) ? CineItemByIndex(scene, SHADE_T_CAMERA, 0) : NULL);
  if (from && !(flags & TLAYER_F_ALL200) &&
      Same(Shade_StoredText(layer, TLAYER_CHAN_EFFECT), "(all)")) {
    const char *effect = TextureEffectDefault(TLayerShadeContext(from));
    CineActionSetString(Shade_Setup(layer), layer, TLAYER_CHAN_EFFECT, effect ? effect : "");
  }
  if (gShade.outputPackage && CineTypeGetTag(CineItemType(layer), "shaderNode", 1)) {
    int32_t has = CineItemTestPackage(layer, gShade.outputPackage);
    if (flags & TLAYER_F_NOOUTPUT) {
      if (loaded && has)
        CineItemRemPackage(layer, gShade.outputPackage);
    } else if (!has) {
      CineItemAddPackage(layer, gShade.outputPackage);
    }
    if (loaded)
      CineItemAddDefaultGradients(layer);
  }
  if (loaded)
    KeepShaderOrder(layer);
}

KxResult Shade_LayerLocal(CineItem *item, void *local, int32_t code, void *arg) {
  (void)local;
  if (!gShade.starts)
    return 0;
  if (code == CINE_MSG_QUERY7)
    LayerGoing(item);
  else if (code == CINE_MSG_NEWITEM)
    LayerArrived(item, (CineItem *)arg, 0);
  else if (code == CINE_MSG_BATCHEND)
    LayerArrived(item, NULL, 1);
  return 0;
}

/* ---- The collect callback ---------------------------------------------------------------------------------- */

static const CineItemCollMethods *Coll(XObject collection) {
  return (const CineItemCollMethods *)collection->methods;
}

static int32_t InCollection(XObject collection, CineItem *item) {
  return Coll(collection)->Test(collection, CineItemAsXObject(item)) == 0;
}

/* 1 when a collected layer links to the clip. */
static int32_t ClipInUse(XObject collection, CineItem *clip) {
  HyGraph *graph = Shade_LocGraph(clip);
  int32_t count = graph ? HyGraphRevCount(graph, clip) : 0;
  for (int32_t i = 0; i < count; i++) {
    CineItem *user = (CineItem *)HyGraphRevByIndex(graph, clip, i);
    if (Shade_IsLayer(user) && InCollection(collection, user))
      return 1;
  }
  return 0;
}

static void OrdFreeArm(void *ord) { OrdFree((Ord *)ord); }

static int32_t HasCollectedDescendant(XObject collection, CineItem *item) {
  Ord below;
  OrdInit(&below);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm1(1, OrdFreeArm, &below);
  CineItemCollectHierarchy(item, &below);
  int32_t found = 0;
  for (uint32_t i = 0; i < below.count && !found; i++)
    found = below.elements[i] != item && InCollection(collection, (CineItem *)below.elements[i]);
  CkptEnd();
  return found;
}

/* 1 when a member of the group already collected keeps the group out (the
** layers, which bring the group in, do not). */
static int32_t GroupBarred(XObject collection, CineItem *group) {
  int32_t count = GroupMemberCount(group, 0);
  for (int32_t i = 0; i < count; i++) {
    CineItem *member = GroupMemberByIndex(group, 0, i, NULL);
    if (!member || Shade_IsLayer(member) || !InCollection(collection, member))
      continue;
    if (Shade_IsType(member, SHADE_T_MEDIACLIP)) {
      if (ClipInUse(collection, member))
        return 1;
    } else if (Shade_IsType(member, SHADE_T_GROUPLOC)) {
      if (HasCollectedDescendant(collection, member))
        return 1;
    } else if (!Shade_IsType(member, SHADE_T_CHANMODIFY)) {
      return 1;
    }
  }
  return 0;
}

static void CollectGroupsOf(XObject collection, CineItem *layer, Ord *gathered) {
  int32_t count = GroupCountForItem(layer);
  for (int32_t i = 0; i < count; i++) {
    CineItem *group = GroupByIndexForItem(layer, i);
    if (!group || Same(CineItemGetTag(group, SHADE_TAG_SGID), "workspace"))
      continue;
    OrdInsertUnique(gathered, group, NULL);
  }
}

static void CollectFrame(XObject collection) {
  Ord layers, gathered;
  OrdInit(&layers);
  OrdInit(&gathered);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, OrdFreeArm, &layers);
  CkptArm1(1, OrdFreeArm, &gathered);
  int32_t count = 0;
  KxResult code = Coll(collection)->Count(collection, SHADE_TYPE_TEXTURELAYER, &count);
  if (KX_FAILED(code))
    CkptRecover(code);
  for (int32_t i = 0; i < count; i++) {
    XObject object = NULL;
    if (KX_FAILED(Coll(collection)->ByIndex(collection, SHADE_TYPE_TEXTURELAYER, i, &object)))
      continue;
    OrdAppend(&layers, XObjectCastTrans(object));
    XObjectRelease(object);
  }
  for (uint32_t i = 0; i < layers.count; i++)
    CollectGroupsOf(collection, (CineItem *)layers.elements[i], &gathered);
  for (uint32_t g = 0; g < gathered.count; g++) {
    CineItem *group = (CineItem *)gathered.elements[g];
    if (GroupBarred(collection, group))
      continue;
    Coll(collection)->Add(collection, CineItemAsXObject(group));
    int32_t members = GroupMemberCount(group, 0);
    for (int32_t m = 0; m < members; m++) {
      CineItem *member = GroupMemberByIndex(group, 0, m, NULL);
      if (member)
        Coll(collection)->Add(collection, CineItemAsXObject(member));
    }
  }
  CkptEnd();
}

void Shade_LayerCollect(XObject collection, int32_t mode) {
  if (collection && (mode == 1 || mode == 2) && gShade.starts)
    CollectFrame(collection);
}
