/*
** Materials and polygon-tag groups: how a shader group records the tag or
** item it binds, and how the group and material of a tag name, an item, a
** polygon or a mesh bin are found, or made.
**
** A group binds a tag through its "ptag" and "ptyp" values in the setup
** action, or an item through its first "shadeLoc" link.  Tag look-ups let
** the deepest match win and read every group's own text; the parent graph
** is a tree, so the walk below a group ends.
*/
#include <string.h>

#include <brevik/dstring.h>

#include "talmor/imesh.h"
#include "talmor/mbin.h"

#include "shade/shadeint.h"

#define PTAG_MATR 0x4D415452u
#define PTAG_PART 0x50415254u
#define PTAG_PICK 0x5049434Bu
#define SHADE_T_MESHINST 7

static const struct {
  uint32_t type;
  const char *name;
} kTagTypes[] = {{PTAG_MATR, "Material"}, {PTAG_PART, "Part"}, {PTAG_PICK, "Selection Set"}};

/* PTagTypeToName: see shade.h. */
const char *PTagTypeToName(uint32_t type) {
  for (const auto &t : kTagTypes)
    if (t.type == type)
      return t.name;
  return NULL;
}

/* TLayerGroupSetPTag: see shade.h. */
void TLayerGroupSetPTag(CineItem *group, const char *tag, uint32_t type) {
  CineAction *setup = Shade_Setup(group);
  if (!setup)
    return;
  const char *name = PTagTypeToName(type);
  CineActionSetString(setup, group, TGROUP_CHAN_PTAG, tag ? tag : "");
  CineActionSetString(setup, group, TGROUP_CHAN_PTYP, name ? name : "");
}

/* TLayerGroupAttributes: see shade.h. */
CineItem *TLayerGroupAttributes(CineItem *group, const char **tag, uint32_t *type, CineItem **item) {
  CineItem *masked = MaskObject(group);
  if (tag)
    *tag = Shade_StoredText(group, TGROUP_CHAN_PTAG);
  if (type)
    *type = PTagTypeToID(Shade_StoredText(group, TGROUP_CHAN_PTYP));
  if (item)
    *item = masked;
  return masked;
}

/* The group's "ptag" text in the action, "" when none. */
static const char *TagIn(CineAction *action, CineItem *group) {
  DString *text = CineChannelCount(group) > TGROUP_CHAN_PTAG
                      ? (DString *)CineActionValueCust(action, group, TGROUP_CHAN_PTAG)
                      : NULL;
  const char *chars = text ? DStringString(text) : NULL;
  return chars ? chars : "";
}

/* What a matching group stands for: an empty group's source item, else itself. */
static CineItem *StandIn(CineItem *group) {
  CineItem *source = CineItemSource(group);
  if (source && CineSubItemCount(CineItemContext(group), group) == 0)
    return source;
  return group;
}

/* PTagGroupLookup: see shade.h. */
CineItem *PTagGroupLookup(CineAction *action, CineItem *group, const char *name) {
  if (!action || !group || !name || !*name)
    return NULL;
  Cinema *scene = CineItemContext(group);
  int32_t count = CineSubItemCount(scene, group);
  for (int32_t i = 0; i < count; i++) {
    CineItem *child = CineSubItemByIndex(scene, group, i);
    if (!TLayerIsGroup(child))
      continue;
    CineItem *below = PTagGroupLookup(action, child, name);
    if (below)
      return below;
    if (strcmp(TagIn(action, child), name) == 0)
      return StandIn(child);
  }
  return NULL;
}

/* ObjectGroupLookup: see shade.h. */
CineItem *ObjectGroupLookup(CineItem *group, CineItem *item) {
  if (!group || !item)
    return NULL;
  Cinema *scene = CineItemContext(group);
  int32_t count = CineSubItemCount(scene, group);
  for (int32_t i = 0; i < count; i++) {
    CineItem *child = CineSubItemByIndex(scene, group, i);
    if (TLayerIsGroup(child) && MaskObject(child) == item)
      return child;
  }
  return NULL;
}

/* The group bound to name below root, else the one masking item. */
static CineItem *FindGroup(CineItem *root, CineItem *item, const char *name) {
  CineItem *found = PTagGroupLookup(Shade_Setup(root), root, name);
  return found ? found : ObjectGroupLookup(root, item);
}

static CineItem *FirstOfType(CineItem *group, int32_t type) {
  if (!group || type <= 0)
    return NULL;
  Cinema *scene = CineItemContext(group);
  return CineSubItemCountType(scene, group, type) > 0 ? CineSubItemByIndexType(scene, group, type, 0)
                                                       : NULL;
}

/* PTagGroupMaterial, GroupMaterial, PTagGroupMaterialUnreal, Unity, GLTF: see shade.h. */
CineItem *PTagGroupMaterial(CineItem *group) { return FirstOfType(group, gShade.typeMaterial); }
CineItem *GroupMaterial(CineItem *group) { return FirstOfType(group, gShade.typeMaterial); }
CineItem *PTagGroupMaterialUnreal(CineItem *group) { return FirstOfType(group, CineLookupType("unrealShader")); }
CineItem *PTagGroupMaterialUnity(CineItem *group) { return FirstOfType(group, CineLookupType("unityShader")); }
CineItem *PTagGroupMaterialGLTF(CineItem *group) { return FirstOfType(group, CineLookupType("glTFShader")); }

static void DestroyArm(void *item) { CineItemDestroy((CineItem *)item); }

/* A new group bound to name as a material tag, under root.  Raises (the
** group goes again); the caller's frame keeps the destruction armed. */
static CineItem *NewTagGroup(CineItem *root, const char *name) {
  CineItem *group = CineItemCreate(CineItemContext(root), gShade.typeGroup);
  if (!group)
    CkptRecover(KXe_FAILED);
  CkptArm1(0, DestroyArm, group);
  TLayerGroupSetPTag(group, name, PTAG_MATR);
  return group;
}

/* MaterialLookup: see shade.h. */
CineItem *MaterialLookup(CineItem *root, CineItem *item, const char *name, int32_t create) {
  if (!root)
    return NULL;
  CineItem *group = FindGroup(root, item, name);
  CineItem *material = PTagGroupMaterial(group ? group : root);
  if (material || !create)
    return material;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  group = NewTagGroup(root, name);
  CineItemSetParent(group, root, -1);
  material = CineItemCreate(CineItemContext(root), gShade.typeMaterial);
  if (!material)
    CkptRecover(KXe_FAILED);
  CkptArm1(0, DestroyArm, material);
  CineItemSetParent(material, group, -1);
  int32_t at = TLayerInitPosition(material, root);
  if (at >= 0)
    CineItemSetParent(group, root, at);
  CkptEnd();
  return material;
}

/* MaterialMaskLookup: see shade.h. */
CineItem *MaterialMaskLookup(CineItem *root, CineItem *item, const char *name, int32_t create) {
  if (!root)
    return NULL;
  CineItem *group = FindGroup(root, item, name);
  if (group || !create)
    return group;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  group = NewTagGroup(root, name);
  CineItemSetParent(group, root, TLayerInitPosition(group, root));
  CkptEnd();
  return group;
}

/* The item whose bins shade a mesh instance: its source. */
static CineItem *BinItem(CineItem *item) {
  return Shade_IsType(item, SHADE_T_MESHINST) ? IInstGetSource(item) : item;
}

static CineItem *Verdict(const ShadeMaterialLookup *m) { return m->material ? m->material : m->group; }

/* MaterialPolLookup: see shade.h. */
CineItem *MaterialPolLookup(CineItem *item, Polygon *polygon) {
  CineItem *bins = BinItem(item);
  if (!bins || !polygon)
    return NULL;
  ShadeMaterialLookup m = {bins, polygon, NULL, NULL};
  MeshBinEnumerateItem(CineItemContext(bins), bins, ShadeMaterialBinVisit, &m, 0);
  return Verdict(&m);
}

/* MaterialMeshBinLookup: see shade.h. */
CineItem *MaterialMeshBinLookup(CineItem *item, MeshBin *bin) {
  CineItem *bins = BinItem(item);
  if (!bins || !bin)
    return NULL;
  ShadeMaterialLookup m = {bins, NULL, NULL, NULL};
  MeshBinEnumerateLayers(bin, bins, ShadeMaterialLayerVisit, &m);
  return Verdict(&m);
}

static int32_t AppendBin(void *list, MeshBin *bin) {
  OrdAppend((Ord *)list, bin);
  return 0;
}

/* TLayerBins: see shade.h. */
int32_t TLayerBins(CineItem *layer, Ord *list) {
  if (!list)
    return 0;
  TxtrEnumerateMeshBin(layer, AppendBin, list);
  return (int32_t)list->count;
}
