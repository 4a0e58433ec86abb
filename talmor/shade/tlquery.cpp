/*
** Shader-tree queries: an item's place in the tree, its shading context,
** masking, surface particle generation, and the packets a layer reads and
** writes.  They read the item hierarchy, the "shadeLoc" and "localShader"
** graphs and the setup action; none changes the scene.
**
** The tree-root walk goes up through the owner of a local shader, the
** parent, or (for an item without either) the layer that it masks.  Scene
** files can hold two layers that mask each other, so the walk stops on a
** cycle (Floyd's two-speed walk, no allocation) and then finds no root.
*/
#include <string.h>

#include "talmor/mbin.h"

#include "shade/shadeint.h"

/* ---- Kinds of items ----------------------------------------------------------------------------------- */

/* TLayerIsGroup, TLayerIsFolder: see shade.h. */
int32_t TLayerIsGroup(CineItem *item) { return Shade_IsType(item, gShade.typeGroup); }
int32_t TLayerIsFolder(CineItem *item) { return Shade_IsType(item, gShade.typeFolder); }

static int32_t IsMaterial(CineItem *item) { return Shade_IsType(item, gShade.typeMaterial); }

/* TLayerBaseLayer, TLayerIsMaskLayer, TLayerIsFalloffTexture: see shade.h. */
CineItem *TLayerBaseLayer(CineItem *layer) {
  CineItem *user = Shade_FirstUser(layer);
  return Shade_IsLayer(user) ? user : NULL;
}

int32_t TLayerIsMaskLayer(CineItem *layer) { return TLayerBaseLayer(layer) ? 1 : 0; }

/* TLayerIsGroupMask: see shade.h. */
int32_t TLayerIsGroupMask(CineItem *layer) {
  const char *effect = Shade_IsLayer(layer) ? TLayerEffect(layer) : NULL;
  return effect && strcmp(effect, "groupMask") == 0 ? 1 : 0;
}

/* ---- Tags and settings of shader groups --------------------------------------------------------------- */

#define TAG_PRST 0x50525354u /* 'PRST' */
#define TAG_PPRT 0x50505254u /* 'PPRT' */
#define TAG_LOCK 0x4C4F434Bu /* 'LOCK' */
#define TAG_XMSK 0x584D534Bu /* 'XMSK' */

static int32_t GroupTag(CineItem *item, uint32_t tag) {
  return TLayerIsGroup(item) && CineItemGetTag(item, tag) ? 1 : 0;
}

/* TLayerIsPresetItem, TLayerIsLocked, TLayerIsRefMask, TLayerGroupHasRef: see shade.h. */
int32_t TLayerIsPresetItem(CineItem *item) { return GroupTag(item, TAG_PRST) || GroupTag(item, TAG_PPRT); }
int32_t TLayerIsLocked(CineItem *item) { return GroupTag(item, TAG_LOCK); }
int32_t TLayerIsRefMask(CineItem *item) { return GroupTag(item, TAG_XMSK); }
int32_t TLayerGroupHasRef(CineItem *item) {
  return TLayerIsGroup(item) && CineItemInstanceCount(item) >= 1 ? 1 : 0;
}

/* TLayerGroupApplyToSub: see shade.h. */
int32_t TLayerGroupApplyToSub(CineItem *group) {
  CineAction *setup = Shade_Setup(group);
  if (!setup || CineChannelCount(group) <= TGROUP_CHAN_SUBMASK)
    return 0;
  return CineActionValueInt(setup, group, TGROUP_CHAN_SUBMASK, 0.0);
}

int32_t TLayerIsFalloffTexture(CineItem *layer) {
  return Shade_IsType(Shade_FirstUser(layer), SHADE_T_FALLOFF);
}

/* TLayerNextLayer: see shade.h. */
CineItem *TLayerNextLayer(CineItem *layer) {
  CineItem *parent = layer ? CineItemParent(layer) : NULL;
  if (!parent)
    return NULL;
  Cinema *scene = CineItemContext(layer);
  int32_t index = CineSubItemIndex(scene, parent, layer);
  return index >= 0 ? CineSubItemByIndex(scene, parent, index + 1) : NULL;
}

static int32_t Same(const char *a, const char *b) { return a && strcmp(a, b) == 0; }

/* TLayerIsMasked: see shade.h. */
CineItem *TLayerIsMasked(CineItem *layer) {
  CineItem *parent = layer ? CineItemParent(layer) : NULL;
  if (!parent)
    return NULL;
  Cinema *scene = CineItemContext(layer);
  int32_t count = CineSubItemCount(scene, parent);
  CineItem *mask = NULL;
  for (int32_t i = 0; i < count; i++) {
    CineItem *child = CineSubItemByIndex(scene, parent, i);
    if (child == layer)
      return mask;
    if (Shade_IsLayer(child))
      mask = Same(TLayerEffect(child), "layerMask") ? child : NULL;
  }
  return NULL;
}

/* ---- The tree root and the shading context ------------------------------------------------------------- */

/* One step up: the local shader's owner, else the parent, else the layer
** the item masks; null at a root. */
static CineItem *Up(CineItem *item) {
  HyGraph *local = Shade_LocalGraph(item);
  CineItem *owner = local ? (CineItem *)HyGraphRevLink(local, item) : NULL;
  if (owner)
    return owner;
  CineItem *parent = CineItemParent(item);
  if (parent)
    return parent;
  CineItem *user = Shade_FirstUser(item);
  return Shade_IsLayer(user) ? user : NULL;
}

CineItem *Shade_TreeRoot(CineItem *item) {
  CineItem *slow = item, *fast = item;
  if (!item)
    return NULL;
  for (;;) {
    CineItem *next = Up(fast);
    if (!next)
      return fast;
    fast = next;
    if (!(next = Up(fast)))
      return fast;
    fast = next;
    slow = Up(slow);
    if (slow == fast)
      return NULL; /* a cycle: no root */
  }
}

static int32_t IsRender(CineItem *item) { return Shade_IsType(item, SHADE_T_RENDER); }
static int32_t IsSceneItem(CineItem *item) { return Shade_IsType(item, SHADE_T_SCENE); }

/* The shading context of a folder's role tag. */
static const char *RoleContext(const char *role) {
  static const struct {
    const char *role, *context;
  } kRoles[] = {{"library", "surface"},  {"lightShaders", "light"}, {"envShaders", "environment"},
                {"bakeItems", "scene"},  {"materials", "scene"},    {"nodes", "surface"}};
  if (!role)
    return "scene";
  for (const auto &r : kRoles)
    if (strcmp(role, r.role) == 0)
      return r.context;
  return "surface";
}

/* TLayerShadeContext: see shade.h. */
const char *TLayerShadeContext(CineItem *item) {
  if (!item)
    return "surface";
  if (!Shade_IsLayer(item)) {
    if (IsRender(item) || Shade_IsType(item, SHADE_T_MESH))
      return "surface";
    if (Shade_IsType(item, SHADE_T_LIGHT))
      return "light";
    if (Shade_IsType(item, SHADE_T_ENVIRONMENT))
      return "environment";
    if (IsSceneItem(item))
      return "scene";
  }
  CineItem *base = TLayerBaseLayer(item);
  CineItem *root = Shade_TreeRoot(base ? base : item);
  if (IsSceneItem(root))
    return "scene";
  if (!TLayerIsFolder(root))
    return "surface";
  return RoleContext(CineItemGetTag(root, SHADE_TAG_ROLE));
}

/* ShaderGetLocalFolder: see shade.h. */
CineItem *ShaderGetLocalFolder(CineItem *item) {
  Cinema *scene = item ? CineItemContext(item) : NULL;
  int32_t count = scene ? CineSubItemCount(scene, item) : 0;
  for (int32_t i = 0; i < count; i++) {
    CineItem *child = CineSubItemByIndex(scene, item, i);
    if (!TLayerIsFolder(child))
      continue;
    CineItem *root = Shade_TreeRoot(child);
    if (TLayerIsFolder(root) && Same(CineItemGetTag(root, SHADE_TAG_ROLE), "localShaders"))
      return child;
  }
  return NULL;
}

/* ---- Surface particle generation ------------------------------------------------------------------------ */

static int32_t Contains(const char *text, const char *part) { return text && strstr(text, part); }

static int32_t DrivesSurface(const char *effect) {
  return Contains(effect, "surfParticle") || Same(effect, "vectorDisplace") ||
         Same(effect, "displace");
}

/* 1 when a sub-item of the layer's parent other than the layer writes a
** displacement or surface particle effect. */
static int32_t SiblingDrives(CineItem *layer) {
  CineItem *parent = CineItemParent(layer);
  if (!parent)
    return 0;
  Cinema *scene = CineItemContext(layer);
  int32_t count = CineSubItemCount(scene, parent);
  for (int32_t i = 0; i < count; i++) {
    CineItem *child = CineSubItemByIndex(scene, parent, i);
    if (child != layer && Shade_IsLayer(child) && DrivesSurface(TLayerEffect(child)))
      return 1;
  }
  return 0;
}

/* TLayerIsSPG: see shade.h. */
int32_t TLayerIsSPG(CineItem *item) {
  if (!Shade_IsLayer(item))
    return 0;
  if (TLayerIsGroup(item)) {
    Cinema *scene = CineItemContext(item);
    int32_t count = CineSubItemCount(scene, item);
    for (int32_t i = 0; i < count; i++)
      if (TLayerIsSPG(CineSubItemByIndex(scene, item, i)))
        return 1;
    return 0;
  }
  const char *effect = TLayerEffect(item);
  if (!effect || !*effect)
    return IsMaterial(item);
  if (DrivesSurface(effect) || Contains(effect, "driver"))
    return 1;
  if (Same(effect, "groupMask") || Same(effect, "layerMask"))
    return SiblingDrives(item);
  return IsMaterial(item);
}

/* ---- Layer packets --------------------------------------------------------------------------------------- */

/* LayerTypeAddPackets: see shade.h. */
void LayerTypeAddPackets(XObject view, XObject vtype) {
  if (!view || !vtype)
    return;
  XObject own = NULL;
  KxResult code = ((const TextureLayerMethods *)view->methods)->GetVType(view, &own);
  if (KX_FAILED(code))
    CkptRecover(code);
  if (!own)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, Shade_ReleaseArm, own);
  VTypeMerge(vtype, own);
  CkptEnd();
}

/* LayerEffectPacketsMerge: see shade.h. */
void LayerEffectPacketsMerge(CineItem *layer, XObject effect, XObject vtype) {
  if (!vtype)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  XObject use = effect;
  if (!use) {
    use = TextureEffectAllocate(TLayerEffect(layer));
    if (!use) {
      CkptEnd();
      return;
    }
    CkptArm1(1, Shade_ReleaseArm, use);
  }
  XObject type = XObjectMorph(use, gShade.vtypeIID);
  CkptArm1(1, Shade_ReleaseArm, type);
  VTypeMerge(vtype, type);
  CkptEnd();
}

static void MadeTypeArm(void *at) { XObjectRelease(*(XObject *)at); }

/* LayerPacketVType: see shade.h. */
XObject LayerPacketVType(CineItem *layer, XObject view, XObject vtype) {
  XObject made = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  CkptArm1(0, MadeTypeArm, &made);
  XObject ifc = view, type = vtype;
  if (!ifc) {
    ifc = layer && gShade.layerIID ? CineItemInterface(layer, gShade.layerIID) : NULL;
    if (!ifc)
      CkptRecover(KXe_NOINTERFACE);
    CkptArm1(1, Shade_ReleaseArm, ifc);
  }
  if (!type && !(type = made = VTypeAllocate("sample")))
    CkptRecover(KXe_FAILED);
  LayerTypeAddPackets(ifc, type);
  LayerEffectPacketsMerge(layer, NULL, type);
  CkptEnd();
  return type;
}

/* ---- Visitors ---------------------------------------------------------------------------------------------- */

/* ShadeMaterialLayerVisit: see shade.h. */
int32_t ShadeMaterialLayerVisit(void *lookup, CineItem *layer) {
  ShadeMaterialLookup *m = (ShadeMaterialLookup *)lookup;
  if (!m || !Shade_IsLayer(layer))
    return 0;
  if (!m->group && TLayerIsGroup(layer))
    m->group = layer;
  if (IsMaterial(layer))
    m->material = layer;
  return 0;
}

/* ShadeMaterialBinVisit: see shade.h. */
int32_t ShadeMaterialBinVisit(void *lookup, MeshBin *bin) {
  ShadeMaterialLookup *m = (ShadeMaterialLookup *)lookup;
  if (m && MeshBinTestPol(bin, m->polygon, m->item))
    MeshBinEnumerateLayers(bin, m->item, ShadeMaterialLayerVisit, m);
  return 0;
}

/* ShadeLayerUseVisit: see shade.h. */
int32_t ShadeLayerUseVisit(void *use, CineItem *item) {
  ShadeLayerUse *u = (ShadeLayerUse *)use;
  if (!u)
    return 0;
  if (item == u->target) {
    u->seen = 1;
    return 0;
  }
  if (!u->seen || !Shade_IsLayer(item))
    return 0;
  XObject view = gShade.layerIID ? CineItemInterface(item, gShade.layerIID) : NULL;
  if (!view)
    return 0;
  XObject type = LayerPacketVType(item, view, u->workType);
  XObjectRelease(view);
  if (!type)
    return -1;
  u->workType = type;
  if (VTypeIntersect(u->targetType, u->workType, 1) & 2)
    u->used = 1;
  return u->used;
}
