/*
** Small services of texture layers: the blend-mode names, texture-layer
** types by category, the light and texture locator a render output links
** to, the scene's master texture-locator group and the accessors of the
** layer objects that procedural textures receive.
*/
#include <string.h>

#include <brevik/hygraph.h>
#include <brevik/plug.h>

#include "shade/shadeint.h"

static int32_t Same(const char *a, const char *b) { return a && b && strcmp(a, b) == 0; }

/* ---- Blend modes ------------------------------------------------------------------------------------- */

static const char *const kBlendNames[] = {
    "normal",   "add",       "subtract", "difference", "normal multiply",
    "divide",   "multiply",  "screen",   "overlay",    "softlight",
    "hardlight", "darken",   "lighten",  "colordodge", "colorburn",
};
#define BLEND_COUNT ((int32_t)(sizeof kBlendNames / sizeof kBlendNames[0]))

/* TextureLayerBlendCount: see shade.h. */
int32_t TextureLayerBlendCount(void) { return BLEND_COUNT; }

/* TextureLayerBlendName: see shade.h. */
const char *TextureLayerBlendName(int32_t index) {
  return index >= 0 && index < BLEND_COUNT ? kBlendNames[index] : NULL;
}

/* ---- Layer types by category ------------------------------------------------------------------------- */

/* 1 when the type's "package2" server carries the category tag with the
** category or "procedural". */
static int32_t InCategory(int32_t code, const char *category) {
  const char *name = CineTypeName(code);
  Server *server = name ? HostLookupServer(CINE_PACKAGE2_IID_TEXT, name, 0) : NULL;
  const char *tag = server ? ServerGetInfoTag(server, TLAYER_CATEGORY_TAG) : NULL;
  return tag && (Same(tag, category) || Same(tag, "procedural"));
}

/* The index-th type of the category in the layer type list (index -1:
** none, counting only); the number of such types through count. */
static int32_t CategoryScan(const char *category, int32_t index, int32_t *count) {
  *count = 0;
  if (!gShade.layerTypes)
    return 0;
  int32_t n = CineTypeListCount(gShade.layerTypes);
  const int32_t *codes = CineTypeListArray(gShade.layerTypes);
  for (int32_t i = 0; codes && i < n; i++) {
    if (!InCategory(codes[i], category))
      continue;
    if ((*count)++ == index)
      return codes[i];
  }
  return 0;
}

/* TextureLayerDefCount: see shade.h. */
int32_t TextureLayerDefCount(const char *category) {
  int32_t count;
  CategoryScan(category, -1, &count);
  return count;
}

/* TextureLayerDefName: see shade.h. */
const char *TextureLayerDefName(const char *category, int32_t index) {
  int32_t count;
  int32_t code = index >= 0 ? CategoryScan(category, index, &count) : 0;
  return code ? CineTypeName(code) : NULL;
}

/* TextureLayerList: see shade.h. */
void *TextureLayerList(void) { return NULL; }

/* ---- Render outputs ------------------------------------------------------------------------------------ */

static int32_t IsLightOrEnvironment(CineItem *item) {
  return Shade_IsType(item, SHADE_T_LIGHT) || Shade_IsType(item, SHADE_T_ENVIRONMENT);
}

static int32_t IsLocator(CineItem *item) { return Shade_IsType(item, SHADE_T_TXTRLOCATOR); }

/* Replaces output's first target that passes the test by item (null: only
** removes it); the target replaced, or null. */
static CineItem *ReplaceTarget(CineItem *output, CineItem *item, int32_t (*test)(CineItem *)) {
  HyGraph *loc = Shade_LocGraph(output);
  if (!loc)
    return NULL;
  CineItem *old = Shade_FirstForward(output, test);
  if (old)
    HyGraphDeleteLink(loc, output, old, NULL);
  if (item)
    HyGraphAddLink(loc, output, item);
  return old;
}

/* RenderOutputLight, RenderOutputSetLight: see shade.h. */
CineItem *RenderOutputLight(CineItem *output) { return Shade_FirstForward(output, IsLightOrEnvironment); }
CineItem *RenderOutputSetLight(CineItem *output, CineItem *light) {
  return ReplaceTarget(output, light, IsLightOrEnvironment);
}

/* RenderOutputLocator, RenderOutputSetLocator: see shade.h. */
CineItem *RenderOutputLocator(CineItem *output) { return Shade_FirstForward(output, IsLocator); }
CineItem *RenderOutputSetLocator(CineItem *output, CineItem *locator) {
  return ReplaceTarget(output, locator, IsLocator);
}

/* ---- The master texture-locator group -------------------------------------------------------------------------- */

static void DestroyArm(void *item) { CineItemDestroy((CineItem *)item); }

/* TLocMasterGroup: see shade.h. */
CineItem *TLocMasterGroup(Cinema *scene, int32_t create, const char *name) {
  if (!scene)
    return NULL;
  int32_t count = CineItemCount(scene, SHADE_T_GROUPLOC);
  for (int32_t i = 0; i < count; i++) {
    CineItem *group = CineItemByIndex(scene, SHADE_T_GROUPLOC, i);
    if (!CineItemParent(group) && Same(CineItemGetTag(group, SHADE_TAG_ROLE), "masterTLoc"))
      return group;
  }
  if (!create)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CineItem *group = CineItemCreate(scene, SHADE_T_GROUPLOC);
  CkptArm1(0, DestroyArm, group);
  if (name)
    CineItemSetName(group, name);
  CineItemSetTag(group, SHADE_TAG_ROLE, "masterTLoc");
  CkptEnd();
  return group;
}

/* ---- Layer objects of procedural textures ------------------------------------------------------------------------ */

/* TxtrIdxFromLayer, TxtrLocatorIdxFromLayer, TxtrItemFromLayer: not yet
** complete, 0 and null: no layer object of that kind is made yet. */
int64_t TxtrIdxFromLayer(XObject layer) {
  (void)layer;
  return 0;
}

int64_t TxtrLocatorIdxFromLayer(XObject layer) {
  (void)layer;
  return 0;
}

CineItem *TxtrItemFromLayer(XObject layer) {
  (void)layer;
  return NULL;
}
