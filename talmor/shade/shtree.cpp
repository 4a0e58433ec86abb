/*
** The shader tree's structure: its roots and standard folders, the root
** walk of an item, local-shader membership in the "localShader" graph, the
** default and mask shaders of an item, shader-graph membership, the layer
** walk and flat path names.
**
** The tree is a view over scene items and their graphs: nothing here is
** cached, every answer is computed from the scene on each call.  Walks
** that follow links up the tree (root walk, local-shader chains, parent
** chains) end after as many steps as the scene holds items, so a loop that
** a scene file brought in ends them instead of hanging; a local-shader
** link that would close a loop is refused.
*/
#include <string.h>

#include <brevik/hygraph.h>

#include "shade/shadeint.h"

#define SHADE_TAG_LOCK 0x4C4F434Bu /* 'LOCK' */
#define SHADE_T_BAKE   57

static uint32_t gLocalHold;

static int32_t Same(const char *a, const char *b) { return a && b && strcmp(a, b) == 0; }
static int32_t IsRender(CineItem *item) { return Shade_IsType(item, SHADE_T_RENDER); }
static int32_t IsLight(CineItem *item) { return Shade_IsType(item, SHADE_T_LIGHT); }
static int32_t IsEnvironment(CineItem *item) { return Shade_IsType(item, SHADE_T_ENVIRONMENT); }
static const char *Role(CineItem *folder) { return CineItemGetTag(folder, SHADE_TAG_ROLE); }

/* The most steps an upward walk takes in the item's scene: one per item. */
static int32_t StepBound(CineItem *item) {
  Cinema *scene = item ? CineItemContext(item) : NULL;
  return scene ? CineItemCount(scene, -1) + 1 : 0;
}

/* ---- Folders ----------------------------------------------------------------------------------------- */

/* ShaderFolderType: see shade.h. */
int32_t ShaderFolderType(CineItem *folder) {
  const char *role = Role(folder);
  if (!role)
    return -1;
  if (Same(role, "lightShaders"))
    return SHADE_T_LIGHT;
  if (Same(role, "envShaders"))
    return SHADE_T_ENVIRONMENT;
  if (Same(role, "bakeItems"))
    return SHADE_T_BAKE;
  if (Same(role, "nodes"))
    return SHADE_TYPE_SHADER;
  if (Same(role, "materials"))
    return gShade.typeMaterial;
  return SHADE_T_RENDER;
}

/* The first folder of the scene in item order with the role; top-level
** ones only when rootsOnly is set. */
static CineItem *FolderWithRole(Cinema *scene, const char *role, int32_t rootsOnly) {
  if (!scene || gShade.typeFolder <= 0)
    return NULL;
  int32_t count = CineItemCount(scene, gShade.typeFolder);
  for (int32_t i = 0; i < count; i++) {
    CineItem *folder = CineItemByIndex(scene, gShade.typeFolder, i);
    if (rootsOnly && CineItemParent(folder))
      continue;
    if (Same(Role(folder), role))
      return folder;
  }
  return NULL;
}

/* ShaderGetLibraryFolder, ShaderGetMaterialFolder, ShaderGetNodesFolder: see shade.h. */
CineItem *ShaderGetLibraryFolder(Cinema *scene) { return FolderWithRole(scene, "library", 0); }
CineItem *ShaderGetMaterialFolder(Cinema *scene) { return FolderWithRole(scene, "library", 0); }
CineItem *ShaderGetNodesFolder(Cinema *scene) { return FolderWithRole(scene, "nodes", 0); }

/* ShaderGetGlobalFolder: see shade.h. */
CineItem *ShaderGetGlobalFolder(CineItem *item) { return item; }

static void DestroyArm(void *item) { CineItemDestroy((CineItem *)item); }

/* A new top-level folder with name and role (either may be null).  Raises;
** the folder goes again then. */
static CineItem *CreateFolder(Cinema *scene, const char *name, const char *role) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CineItem *folder = CineItemCreate(scene, gShade.typeFolder);
  CkptArm1(0, DestroyArm, folder);
  if (name)
    CineItemSetName(folder, name);
  if (role)
    CineItemSetTag(folder, SHADE_TAG_ROLE, role);
  CineItemSetTag(folder, SHADE_TAG_LOCK, "locked");
  CkptEnd();
  return folder;
}

/* ShaderGetRootFolder: see shade.h. */
CineItem *ShaderGetRootFolder(CineItem *render, int32_t type, int32_t create) {
  Cinema *scene = render ? CineItemContext(render) : NULL;
  if (!scene)
    return NULL;
  if (type == SHADE_T_RENDER)
    return render;
  CineItem *found;
  const char *name = NULL, *role = NULL;
  if (type == 0 || (type == gShade.typeMaterial && type > 0)) {
    found = ShaderGetLibraryFolder(scene);
    name = "Library", role = "library";
  } else if (type == SHADE_TYPE_SHADER) {
    found = ShaderGetNodesFolder(scene);
    name = "Nodes", role = "nodes";
  } else {
    if (type == SHADE_T_LIGHT)
      name = "Lights", role = "lightShaders";
    else if (type == SHADE_T_ENVIRONMENT)
      name = "Environments", role = "envShaders";
    else if (type == SHADE_T_BAKE)
      name = "Bake Items", role = "bakeItems";
    found = role ? FolderWithRole(scene, role, 1) : NULL;
  }
  if (found || !create)
    return found;
  return CreateFolder(scene, name, role);
}

/* TLayerIsRootFolder: see shade.h. */
int32_t TLayerIsRootFolder(CineItem *item) {
  return TLayerIsFolder(item) && !CineItemParent(item) && !CineShaderParent(item) ? 1 : 0;
}

/* TLayerRootFolder: see shade.h. */
CineItem *TLayerRootFolder(CineItem *item) {
  CineItem *top = Shade_TreeRoot(item);
  return TLayerIsFolder(top) || IsRender(top) || Shade_IsType(top, SHADE_T_SCENE) ? top : NULL;
}

static int32_t RootRole(CineItem *item, const char *role) {
  CineItem *root = TLayerRootFolder(item);
  return TLayerIsFolder(root) && Same(Role(root), role) ? 1 : 0;
}

/* TLayerFolderIsGlobal, TLayerFolderIsLocal: see shade.h. */
int32_t TLayerFolderIsGlobal(CineItem *item) { return IsRender(item) || RootRole(item, "globalShaders"); }
int32_t TLayerFolderIsLocal(CineItem *item) { return RootRole(item, "localShaders"); }

/* TLayerFolderIsLibrary, TLayerFolderIsMaterial, TLayerFolderIsNodes: see shade.h. */
int32_t TLayerFolderIsLibrary(CineItem *item) { return item && Same(Role(item), "library"); }
int32_t TLayerFolderIsMaterial(CineItem *item) { return item && Same(Role(item), "materials"); }
int32_t TLayerFolderIsNodes(CineItem *item) { return item && Same(Role(item), "nodes"); }

/* TLayerRootItem: see shade.h. */
CineItem *TLayerRootItem(CineItem *item) {
  if (!item)
    return NULL;
  CineItem *owner = Shade_FirstUser(item);
  if (Shade_IsLayer(item) && Shade_IsLayer(owner))
    item = owner;
  if (IsRender(item) || Shade_IsType(item, SHADE_T_SCENE))
    return item;
  if (!Shade_IsLayer(item))
    return ItemGetLocalShader(item);
  return TLayerRootFolder(item);
}

/* TLayerRootGroup: see shade.h. */
CineItem *TLayerRootGroup(CineItem *layer) {
  CineItem *group = NULL;
  int32_t steps = StepBound(layer);
  for (CineItem *at = layer; at && steps-- > 0; at = CineItemParent(at)) {
    if (IsRender(at))
      return group;
    if (TLayerIsGroup(at))
      group = at;
  }
  return NULL;
}

/* ---- Local shaders ------------------------------------------------------------------------------------------ */

/* LocalShaderHyGraph: see shade.h. */
HyGraph *LocalShaderHyGraph(Cinema *scene) {
  CinemaGraph *graph = scene ? CinemaGraphLookup(scene, "localShader") : NULL;
  return graph ? CinemaGraphHyGraph(graph) : NULL;
}

static HyGraph *LocalOf(Cinema *scene, CineItem *item) {
  return scene ? LocalShaderHyGraph(scene) : Shade_LocalGraph(item);
}

/* CineShaderParent: see shade.h. */
CineItem *CineShaderParent(CineItem *item) {
  HyGraph *local = Shade_LocalGraph(item);
  return local ? (CineItem *)HyGraphRevLink(local, item) : NULL;
}

/* Shade_ReachedUpwards: see shadeint.h. */
int32_t Shade_ReachedUpwards(CineItem *start, CineItem *item) {
  int32_t steps = StepBound(item);
  for (CineItem *at = start; at; steps--) {
    if (at == item || steps <= 0)
      return 1;
    CineItem *next = CineShaderParent(at);
    if (!next)
      next = CineItemParent(at);
    if (!next) {
      CineItem *user = Shade_FirstUser(at);
      next = Shade_IsLayer(at) && Shade_IsLayer(user) ? user : NULL;
    }
    at = next;
  }
  return 0;
}

/* CineShaderSetParent: see shade.h. */
int32_t CineShaderSetParent(CineItem *item, CineItem *parent, int32_t position) {
  HyGraph *local = Shade_LocalGraph(item);
  if (!local)
    return 1;
  if (parent && Shade_ReachedUpwards(parent, item))
    return 1; /* the link would close a loop */
  int32_t result = 0;
  CineItem *old = CineShaderParent(item);
  if (old)
    result = HyGraphDeleteLink(local, old, item, NULL);
  if (!parent)
    return result;
  if (position < 0)
    position = HyGraphFwdCount(local, parent);
  return HyGraphSetLink(local, parent, position, item, -1);
}

/* CineSubShaderCount, CineSubShaderByIndex, CineSubShaderIndex: see shade.h. */
int32_t CineSubShaderCount(Cinema *scene, CineItem *item) {
  HyGraph *local = LocalOf(scene, item);
  return local && item ? HyGraphFwdCount(local, item) : 0;
}

CineItem *CineSubShaderByIndex(Cinema *scene, CineItem *item, int32_t index) {
  HyGraph *local = LocalOf(scene, item);
  return local && item ? (CineItem *)HyGraphFwdByIndex(local, item, index) : NULL;
}

int32_t CineSubShaderIndex(Cinema *scene, CineItem *parent, CineItem *item) {
  HyGraph *local = LocalOf(scene, parent ? parent : item);
  return local && parent && item ? HyGraphFwdTest(local, parent, item) : -1;
}

/* CineShaderSubIndex: see shade.h.  The link graphs keep no links from the
** null key, so an item without a local-shader parent has no such place. */
int32_t CineShaderSubIndex(Cinema *scene, CineItem *item) {
  (void)scene;
  (void)item;
  return -1;
}

/* LocalShaderMaterial: see shade.h. */
CineItem *LocalShaderMaterial(CineItem *group) {
  return group ? CineSubItemByIndex(NULL, group, 0) : NULL;
}

/* LocalShaderSetHold, LocalShaderHold: see shade.h. */
void LocalShaderSetHold(uint32_t flag) { gLocalHold = flag; }
uint32_t LocalShaderHold(void) { return gLocalHold; }

/* ItemLocalShaderStack: see shade.h.  The local shader of an item is a
** light or an environment, never a texture layer: no item has a stack. */
EvalStack *ItemLocalShaderStack(CineEval *eval, CineItem *item, int32_t flag) {
  (void)eval;
  (void)item;
  (void)flag;
  return NULL;
}

/* LocalShaderOverrideFolder: see shade.h. */
CineItem *LocalShaderOverrideFolder(Cinema *scene, CineItem *item) {
  CineItem *render = scene ? CinemaAnyItem(scene, SHADE_T_RENDER) : NULL;
  if (!render)
    return NULL;
  if (IsLight(item))
    return ShaderGetRootFolder(render, SHADE_T_LIGHT, 0);
  if (IsEnvironment(item))
    return ShaderGetRootFolder(render, SHADE_T_ENVIRONMENT, 0);
  int32_t count = CineSubItemCount(scene, render);
  for (int32_t i = 0; i < count; i++) {
    CineItem *child = CineSubItemByIndex(scene, render, i);
    if (TLayerIsFolder(child) && Same(Role(child), "localShaders"))
      return child;
  }
  return NULL;
}

static int32_t NodeCount(Cinema *scene, CineItem *node, int32_t local) {
  return local ? CineSubShaderCount(scene, node) : CineSubItemCount(scene, node);
}

static CineItem *NodeChild(Cinema *scene, CineItem *node, int32_t local, int32_t i) {
  return local ? CineSubShaderByIndex(scene, node, i) : CineSubItemByIndex(scene, node, i);
}

/* LocalShaderEnumOverrideLayersInScene: see shade.h. */
int32_t LocalShaderEnumOverrideLayersInScene(Cinema *scene, CineItem *item,
                                             LocalShaderVisitFunc visit, void *data) {
  if (!item || !visit)
    return 1;
  int32_t local = ItemIsShaderRoot(item);
  CineItem *folder, *node;
  if (local) {
    folder = LocalShaderOverrideFolder(scene ? scene : CineItemContext(item), item);
    node = CineShaderParent(item);
  } else {
    CineItem *owner = TLayerIsGroup(item) ? CineShaderParent(item) : NULL;
    folder = LocalShaderOverrideFolder(scene ? scene : CineItemContext(item), owner);
    node = CineItemParent(item);
  }
  if (!folder || !node)
    return 1;
  int32_t steps = StepBound(item);
  for (CineItem *prev = item; node && steps-- > 0;) {
    Cinema *at = scene ? scene : CineItemContext(node);
    int32_t count = NodeCount(at, node, local), after = 0;
    for (int32_t i = 0; i < count; i++) {
      CineItem *child = NodeChild(at, node, local, i);
      if (!after) {
        after = child == prev;
        continue;
      }
      if (!Shade_IsLayer(child) || TLayerIsFolder(child))
        continue;
      HyGraph *graph = TLayerIsGroup(child) ? Shade_LocalGraph(child) : NULL;
      if (graph && HyGraphRevCount(graph, child) > 0)
        continue;
      if (!visit(child, data))
        return 0;
    }
    if (node == folder)
      return 1;
    prev = node;
    node = local ? CineShaderParent(node) : CineItemParent(node);
  }
  return 1;
}

/* LocalShaderEnumOverrideLayers: see shade.h. */
int32_t LocalShaderEnumOverrideLayers(CineItem *item, LocalShaderVisitFunc visit, void *data) {
  return LocalShaderEnumOverrideLayersInScene(NULL, item, visit, data);
}

/* ---- Default and mask shaders ----------------------------------------------------------------------------------- */

static CineItem *LocTarget(CineItem *item) {
  HyGraph *loc = Shade_LocGraph(item);
  return loc ? (CineItem *)HyGraphFwdLink(loc, item) : NULL;
}

/* The first "defaultShader" member of the first shader item group that
** holds item and has one, or null. */
static CineItem *GroupDefaultShader(CineItem *item) {
  Cinema *scene = CineItemContext(item);
  int32_t count = CineItemCount(scene, SHADE_T_GROUP);
  for (int32_t i = 0; i < count; i++) {
    CineItem *set = CineItemByIndex(scene, SHADE_T_GROUP, i);
    if (GroupType(set) != 7 || GroupMemberItem(set, item) < 0)
      continue;
    CineItem *shader = gShade.typeDefault > 0
                           ? GroupMemberItemTypeByIndex(set, gShade.typeDefault, 1, -1, 0, 0)
                           : NULL;
    if (shader)
      return shader;
  }
  return NULL;
}

/* ItemGetSelfShader: see shade.h. */
CineItem *ItemGetSelfShader(CineItem *item, int32_t create) {
  if (!item || IsRender(item) || IsLight(item) || IsEnvironment(item) ||
      Shade_IsType(item, SHADE_T_CAMERA) || Shade_IsLayer(item))
    return NULL;
  CineItem *shader = GroupDefaultShader(item);
  if (shader)
    return shader;
  HyGraph *loc = Shade_LocGraph(item);
  if (!loc)
    return NULL;
  if (create && !HyGraphFwdCount(loc, item)) {
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return NULL;
    }
    shader = CineItemCreate(CineItemContext(item), gShade.typeDefault);
    CkptArm1(0, DestroyArm, shader);
    if (HyGraphAddLink(loc, item, shader) != 0)
      CkptRecover(KXe_FAILED);
    CkptEnd();
    return shader;
  }
  int32_t steps = StepBound(item);
  for (CineItem *at = item; at && steps-- > 0; at = CineItemParent(at)) {
    CineItem *target = LocTarget(at);
    if (target)
      return target;
  }
  return NULL;
}

/* ItemGetMaskShader: see shade.h. */
CineItem *ItemGetMaskShader(CineItem *item, int32_t create) {
  if (!item || IsRender(item) || IsLight(item) || IsEnvironment(item) || Shade_IsLayer(item) ||
      Shade_IsType(item, SHADE_T_CAMERA))
    return NULL;
  CineItem *mask = ObjectToMask(item);
  if (mask || !create)
    return mask;
  Cinema *scene = CineItemContext(item);
  CineItem *render = CinemaAnyItem(scene, SHADE_T_RENDER);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CineItem *group = CineItemCreate(scene, gShade.typeGroup);
  CkptArm1(0, DestroyArm, group);
  CineItem *material = CineItemCreate(scene, gShade.typeMaterial);
  CkptArm1(0, DestroyArm, material);
  if (render)
    CineItemSetParent(group, render, TLayerInitPosition(group, render));
  CineItemSetParent(material, group, -1);
  MaskSetObject(group, item);
  CkptEnd();
  return group;
}

/* ---- Shader graphs -------------------------------------------------------------------------------------- */

static int32_t GraphFolderType(CineItem *top) {
  int32_t type = ShaderFolderType(top);
  return type == SHADE_T_LIGHT || type == SHADE_T_ENVIRONMENT || type == SHADE_TYPE_SHADER;
}

/* ItemInShaderGraph: see shade.h. */
int32_t ItemInShaderGraph(CineItem *item) {
  CineItem *top = CineShaderParent(item);
  if (top) {
    int32_t steps = StepBound(item);
    for (CineItem *up; (up = CineShaderParent(top)) && steps-- > 0;)
      top = up;
  } else if (TLayerIsFolder(item) && !CineItemParent(item)) {
    top = item;
  } else {
    return 0;
  }
  return GraphFolderType(top) ? 1 : 0;
}

/* ItemUseShaderGraph: see shade.h. */
int32_t ItemUseShaderGraph(CineItem *item) {
  if (!TLayerIsFolder(item))
    return 0;
  CineItem *root = TLayerRootFolder(item);
  return root && GraphFolderType(root) ? 1 : 0;
}

/* ---- Walks and names ------------------------------------------------------------------------------------------- */

static void FreeStack(void *stack) { OrdFree((Ord *)stack); }

/* TLayerEnumerate: see shade.h.  Depth first with an explicit stack of
** (parent, next child index); a parent met again on the stack (a loop) is
** not entered twice. */
int32_t TLayerEnumerate(CineItem *item, TLayerVisitFunc visit, void *data) {
  if (!item || !visit)
    return 0;
  Cinema *scene = CineItemContext(item);
  Ord stack;
  OrdInit(&stack);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm1(0, FreeStack, &stack);
  int32_t stopped = 0;
  OrdAppend(&stack, item);
  OrdAppend(&stack, (void *)(intptr_t)0);
  int32_t bound = StepBound(item);
  while (stack.count && !stopped) {
    uint32_t top = stack.count - 2;
    CineItem *parent = (CineItem *)stack.elements[top];
    int32_t index = (int32_t)(intptr_t)stack.elements[top + 1];
    CineItem *child = CineSubItemByIndex(scene, parent, index);
    if (!child) {
      stack.count -= 2;
      continue;
    }
    stack.elements[top + 1] = (void *)(intptr_t)(index + 1);
    if (!Shade_IsLayer(child))
      continue;
    if (visit(data, child)) {
      stopped = 1;
      break;
    }
    if ((int32_t)(stack.count / 2) <= bound) {
      OrdAppend(&stack, child);
      OrdAppend(&stack, (void *)(intptr_t)0);
    }
  }
  CkptEnd();
  OrdFree(&stack);
  return stopped;
}

/* TLayerFlatName: see shade.h. */
void TLayerFlatName(CineItem *layer, char *buffer) {
  if (!buffer)
    return;
  buffer[0] = 0;
  char old[SHADE_FLATNAME_SIZE];
  int32_t steps = StepBound(layer);
  for (CineItem *at = layer; at && steps-- > 0; at = CineItemParent(at)) {
    CineItem *parent = CineItemParent(at);
    const char *sep = Shade_IsLayer(parent) ? " | " : "";
    const char *name = Shade_IsLayer(at) ? CineItemUniqueName(at) : NULL;
    memcpy(old, buffer, sizeof old);
    size_t used = 0;
    size_t cap = SHADE_FLATNAME_SIZE - 1;
    for (const char *piece : {sep, name ? name : "", (const char *)old}) {
      size_t n = strlen(piece);
      if (n > cap - used)
        n = cap - used;
      memcpy(buffer + used, piece, n);
      used += n;
    }
    buffer[used] = 0;
  }
}
