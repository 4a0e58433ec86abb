/*
** Texture-layer effects and the tests built on packets: whether a layer is
** enabled, whether what it writes can reach a shading context, its
** effect's initial value and setters, the gradient layer's parameter, and
** surface particle layers.
**
** Vector types made here live in a checkpoint frame of their own that
** releases them, also when a merge fails; the failure then passes on.
*/
#include <string.h>

#include <brevik/exotype.h>
#include <brevik/plug.h>

#include "talmor/grad.h"
#include "talmor/svec.h"

#include "shade/shadeint.h"

static int32_t Same(const char *a, const char *b) { return a && b && strcmp(a, b) == 0; }

static XObject ViewOf(CineItem *item) {
  return item && gShade.layerIID ? CineItemInterface(item, gShade.layerIID) : NULL;
}

/* ---- Enable ------------------------------------------------------------------------------------------ */

/*
** TLayerIsEnabled: see shade.h.  Channel 0 is "enable" on texture layers
** only (on a render item it is a component of the ambient colour), so only
** the texture layers of the parent chain are read.
*/
int32_t TLayerIsEnabled(CineItem *item, CineAction *action, double time) {
  if (!item)
    return 1;
  int32_t steps = CineItemCount(CineItemContext(item), -1) + 1;
  for (CineItem *at = item; at && steps-- > 0; at = CineItemParent(at))
    if (Shade_IsLayer(at) && CineActionValueInt(action, at, TLAYER_CHAN_ENABLE, time) == 0)
      return 0;
  return 1;
}

/* ---- Effects ------------------------------------------------------------------------------------------- */

/* TLayerHasEffect: see shade.h. */
int32_t TLayerHasEffect(CineItem *layer) {
  if (Shade_IsRenderOutput(layer))
    return 1;
  XObject view = ViewOf(layer);
  if (!view)
    return 0;
  uint32_t flags = ((const TextureLayerMethods *)view->methods)->Flags(view);
  XObjectRelease(view);
  return (flags & (TLAYER_F_EFFECT80 | TLAYER_F_EFFECT100)) ? 1 : 0;
}

/* TLayerSetEffect: see shade.h. */
void TLayerSetEffect(CineItem *layer, const char *effect) {
  CineAction *setup = Shade_Setup(layer);
  if (setup)
    CineActionSetString(setup, layer, TLAYER_CHAN_EFFECT, effect ? effect : "");
}

/* TLayerInitEffect: see shade.h. */
void TLayerInitEffect(CineItem *layer, const char *context) {
  uint32_t flags = TLayerFlags(layer);
  int32_t own = (flags & (TLAYER_F_EFFECT80 | TLAYER_F_EFFECT100)) != 0;
  int32_t all = (flags & (TLAYER_F_ALL200 | 0x400u)) != 0;
  if (all) {
    TLayerSetEffect(layer, "(all)");
    return;
  }
  if (!own)
    return;
  if (!(flags & TLAYER_F_EFFECT100))
    TLayerSetEffect(layer, TextureEffectDefault(context));
  else if (!(flags & TLAYER_F_EFFECT80))
    TLayerSetEffect(layer, TextureEffectDefault("output"));
  if (TLayerIsFalloffTexture(layer))
    TLayerSetEffect(layer, "falloffValue");
}

/* The server of the texture effect p, asked for again when not listed. */
static Server *EffectServer(const char *param) {
  return param && *param ? HostLookupServer("textureEffect", param, 1) : NULL;
}

/* TLayerGradParamInType: see shade.h. */
const char *TLayerGradParamInType(const char *param) {
  Server *server = EffectServer(param);
  if (!server)
    return NULL;
  const char *name = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  XObject effect = ServerAllocate(server);
  CkptArm1(1, Shade_ReleaseArm, effect);
  if (effect)
    name = XCOM_METHOD(effect, TXFX_SLOT_TYPENAME, TextureEffectTypeNameMethod)(effect);
  CkptEnd();
  return name;
}

#define TGRAD_CHAN_VALUE 7
#define TGRAD_CHAN_COLOR 8 /* to 11 */
#define TGRAD_CHAN_PARAM 12

/* TLayerSetGradParam: see shade.h. */
int32_t TLayerSetGradParam(CineAction *action, CineItem *layer, const char *param) {
  int32_t gradient = CineLookupType("gradient");
  if (!action || !Shade_IsType(layer, gradient) || !EffectServer(param) ||
      CineChannelCount(layer) <= TGRAD_CHAN_PARAM)
    return 0;
  const char *in = TLayerGradParamInType(param);
  ExoType *input = in ? ExoTypeLookup(0, in) : NULL;
  ExoType *value = ExoTypeLookup(0, "float"), *percent = ExoTypeLookup(0, "percent");
  for (int32_t c = TGRAD_CHAN_COLOR; c < TGRAD_CHAN_COLOR + 4; c++) {
    Grad *grad = CineActionGradient(action, layer, c);
    if (grad)
      GradSetIOTypes(grad, input, value);
  }
  Grad *grad = CineActionGradient(action, layer, TGRAD_CHAN_VALUE);
  if (grad)
    GradSetIOTypes(grad, input, percent);
  CineActionSetString(action, layer, TGRAD_CHAN_PARAM, param);
  return 1;
}

/* ---- Packets ---------------------------------------------------------------------------------------- */

/* TLayerMergeOwnVType: see shade.h. */
void TLayerMergeOwnVType(CineItem *item, XObject view, XObject vtype) {
  if (view) {
    LayerTypeAddPackets(view, vtype);
    return;
  }
  XObject own = ViewOf(item);
  if (!own)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, Shade_ReleaseArm, own);
  LayerTypeAddPackets(own, vtype);
  CkptEnd();
}

/* TLayerIsUsed: see shade.h. */
int32_t TLayerIsUsed(CineItem *layer, const char *context) {
  if (!layer || !CineItemParent(layer) || TLayerIsMaskLayer(layer) || TLayerIsGroup(layer))
    return 1;
  XObject view = ViewOf(layer);
  if (!view)
    return 1;
  ShadeLayerUse use = {layer, NULL, NULL, 0, 0};
  int32_t used = 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm1(1, Shade_ReleaseArm, view);
  CineItem *root = TLayerRootItem(layer);
  use.targetType = VTypeAllocate("sample");
  if (!use.targetType)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(1, Shade_ReleaseArm, use.targetType);
  TLayerMergeOwnVType(layer, view, use.targetType);
  XObject output = ShadeContextOutput(context);
  const char *effect = TLayerEffect(layer);
  if (!output || (VTypeIntersect(use.targetType, output, 0) & 1))
    used = 1;
  else if (Same(effect, "layerMask") || (Same(effect, "groupMask") && TLayerIsGroup(CineItemParent(layer))))
    used = 1;
  XObject fx = used ? NULL : TextureEffectAllocate(effect);
  if (fx) {
    CkptArm1(1, Shade_ReleaseArm, fx);
    LayerEffectPacketsMerge(layer, fx, use.targetType);
    used = (VTypeIntersect(use.targetType, output, 0) & 1) != 0;
  }
  if (!used && root) {
    use.workType = VTypeAllocate("sample");
    if (!use.workType)
      CkptRecover(KXe_OUTOFMEMORY);
    CkptArm1(1, Shade_ReleaseArm, use.workType);
    TLayerEnumerate(root, ShadeLayerUseVisit, &use);
    used = use.used;
  }
  CkptEnd();
  return used;
}

/* TLayerIsSurfParticle: see shade.h. */
int32_t TLayerIsSurfParticle(CineItem *layer) {
  if (!TLayerEffect(layer))
    return 0;
  XObject view = ViewOf(layer);
  if (!view)
    return 0;
  static const char *const kWritten[] = {"particleSample", "displace", "texture.output",
                                         "sample.driver", "sample.mask"};
  int32_t found = 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm1(1, Shade_ReleaseArm, view);
  XObject type = LayerPacketVType(layer, view, NULL);
  if (!type)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(1, Shade_ReleaseArm, type);
  for (const char *name : kWritten)
    if (!found && VTypeTestNameSet(type, name))
      found = 1;
  CkptEnd();
  return found;
}

/* TLayerSPInclude: see shade.h. */
int32_t TLayerSPInclude(CineItem *layer) { return TLayerIsGroup(layer) ? 1 : TLayerIsSurfParticle(layer); }
