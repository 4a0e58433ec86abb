/*
** Local shaders and shader stacks: the predicates of local shaders, the
** local-shader walk and its two visitors (adding the evaluators' channels
** to an evaluation, reading them back into a stack), the group stack, the
** listeners that keep shader-tree links whole across copies and vertex-map
** renames, and the small services of the layered-shader builder.
**
** The adding and reading walks visit the same items in the same order and
** read exactly one attribute for every channel added, so a reader never
** runs past what its modifier asked for.
*/
#include <string.h>

#include <brevik/dstring.h>
#include <brevik/port.h>

#include "talmor/imesh.h"
#include "talmor/mesh.h"

#include "shade/shadeint.h"

/* ---- Predicates --------------------------------------------------------------------------------------- */

static int32_t IsLight(CineItem *item) { return Shade_IsType(item, SHADE_T_LIGHT); }
static int32_t IsEnvironment(CineItem *item) { return Shade_IsType(item, SHADE_T_ENVIRONMENT); }

/* ItemGetLocalShader: see shade.h. */
CineItem *ItemGetLocalShader(CineItem *item) {
  return IsLight(item) || IsEnvironment(item) ? item : NULL;
}

/* ItemIsShaderRoot: see shade.h. */
int32_t ItemIsShaderRoot(CineItem *item) {
  return Shade_IsType(item, SHADE_T_RENDER) || IsLight(item) || IsEnvironment(item);
}

/* ItemIsLocalShader: see shade.h. */
int32_t ItemIsLocalShader(CineItem *item) {
  HyGraph *local = TLayerIsGroup(item) ? Shade_LocalGraph(item) : NULL;
  return local && HyGraphRevCount(local, item) > 0 ? 1 : 0;
}

/* LocalShaderToItem: see shade.h. */
CineItem *LocalShaderToItem(CineItem *group) {
  HyGraph *local = Shade_LocalGraph(group);
  return local ? (CineItem *)HyGraphRevLink(local, group) : NULL;
}

/* ---- The walk --------------------------------------------------------------------------------------------- */

static int32_t Same(const char *a, const char *b) { return a && strcmp(a, b) == 0; }

/* LocalShaderWalk: see shade.h. */
int32_t LocalShaderWalk(Cinema *scene, CineItem *group, LocalShaderVisitFunc visit, void *context) {
  if (!group || !visit)
    return 1;
  if (!scene)
    scene = CineItemContext(group);
  CineItem *owner = LocalShaderToItem(group);
  const char *role = IsLight(owner) ? "lightShaders" : IsEnvironment(owner) ? "envShaders" : NULL;
  for (CineItem *current = group; current;) {
    CineItem *parent = CineItemParent(current);
    if (!parent)
      break;
    int32_t count = CineSubItemCount(scene, parent);
    for (int32_t i = CineSubItemIndex(scene, parent, current) + 1; i < count; i++) {
      CineItem *child = CineSubItemByIndex(scene, parent, i);
      if (!Shade_IsLayer(child) || ItemIsLocalShader(child) || TLayerIsFolder(child))
        continue;
      if (!visit(child, context))
        return 0;
    }
    if (role && TLayerIsFolder(parent) && Same(CineItemGetTag(parent, SHADE_TAG_ROLE), role))
      break;
    current = parent;
  }
  return 1;
}

/* ---- The adding visitor --------------------------------------------------------------------------------- */

static void AddInput(LocalShaderAddContext *c, CineItem *item, int32_t channel) {
  if (c->eval)
    CineEval2AddChannel(c->eval, item, channel, CINE_MODCHAN_INPUT);
}

/* LocalShader_AddChannel: see shade.h. */
int32_t LocalShader_AddChannel(CineItem *item, void *context) {
  LocalShaderAddContext *c = (LocalShaderAddContext *)context;
  if (!c || !item)
    return 1;
  if (TLayerIsGroupRef(item)) {
    AddInput(c, item, TLAYER_CHAN_ENABLE);
    item = CineItemSource(item);
  }
  int32_t kind = c->kind;
  if (kind == 14 && !TLayerIsSPG(item))
    return 1;
  if (kind == 6 || kind == 14) {
    CineItem *mask = TLayerMaskLayer(item);
    if (mask) {
      AddInput(c, mask, TLAYER_CHAN_FILTER);
      if (c->items)
        OrdAppend(c->items, mask);
    }
    AddInput(c, item, kind == 14 && TLayerIsGroup(item) ? TGROUP_CHAN_SPGFILTER : TLAYER_CHAN_FILTER);
  } else if (kind == 13 && TLayerIsGroup(item)) {
    AddInput(c, item, TGROUP_CHAN_BINFILTER);
  }
  if (c->items)
    OrdAppend(c->items, item);
  if (gShade.log)
    LogMessage(gShade.log, 1, "  -> LocalShader_AddChannel() add item  = %s\n",
               CineItemUniqueName(item));
  return 1;
}

/* ---- The reading visitor and the group stack --------------------------------------------------------- */

/* The evaluator held by a "texFilter" attribute, or null. */
static XObject ReadFilter(CineModAttrs *attrs, int32_t *attribute) {
  XObject *value = (XObject *)CineEval2AttrReadVal(attrs, (*attribute)++);
  return value ? *value : NULL;
}

static void Push(EvalStack *stack, XObject filter) {
  if (filter)
    EvalStackAddFilter(stack, XObjectAddRef(filter));
}

/* The masking layer's evaluator (when the item has one), then the item's. */
static XObject ReadMasked(CineModAttrs *attrs, EvalStack *stack, int32_t *attribute,
                          CineItem *item) {
  if (TLayerMaskLayer(item))
    Push(stack, ReadFilter(attrs, attribute));
  return ReadFilter(attrs, attribute);
}

/* LocalShader_ReadChannel: see shade.h. */
int32_t LocalShader_ReadChannel(CineItem *item, void *context) {
  LocalShaderReadContext *c = (LocalShaderReadContext *)context;
  if (!c || !item || !c->attribute)
    return 1;
  int32_t enable = 1;
  if (TLayerIsGroupRef(item)) {
    enable = CineEval2AttrGetInt(c->attrs, (*c->attribute)++);
    item = CineItemSource(item);
  }
  XObject last = NULL;
  if (c->kind == 6 || (c->kind == 14 && TLayerIsSPG(item)))
    last = ReadMasked(c->attrs, c->stack, c->attribute, item);
  else if (c->kind == 13 && TLayerIsGroup(item))
    last = ReadFilter(c->attrs, c->attribute);
  if (enable)
    Push(c->stack, last);
  return 1;
}

static void StackReleaseArm(void *stack) { EvalStackRelease((EvalStack *)stack); }

/* ShadeGroupStack: see shade.h. */
EvalStack *ShadeGroupStack(CineItem *group, CineModAttrs *attrs, int32_t *attribute, int32_t kind) {
  if (!group || !attribute)
    SHADE_CHECK_FAILED(KXe_BADARG, "group stack without group or counter", "");
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  EvalStack *stack = EvalStackCreate();
  if (!stack)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(0, StackReleaseArm, stack);
  EvalStackSetType(stack, "shaderStack");
  CineItem *g = TLayerIsGroupRef(group) ? CineItemSource(group) : group;
  Cinema *scene = CineItemContext(g);
  int32_t count = CineSubItemCount(scene, g);
  for (int32_t i = 0; i < count; i++) {
    CineItem *child = CineSubItemByIndex(scene, g, i);
    if (!Shade_IsLayer(child))
      continue;
    if (kind == 6 || kind == 14) {
      if (kind == 6 || TLayerIsSPG(child))
        Push(stack, ReadMasked(attrs, stack, attribute, child));
    } else if (kind != 13 || TLayerIsGroup(child)) {
      Push(stack, ReadFilter(attrs, attribute));
    }
  }
  if (ItemIsLocalShader(g)) {
    LocalShaderReadContext c = {attrs, stack, attribute, kind};
    LocalShaderWalk(scene, g, LocalShader_ReadChannel, &c);
  }
  CkptEnd();
  return stack;
}

/* ---- Builder services --------------------------------------------------------------------------------------- */

/* ShaderBuildPortListener: see shade.h. */
void ShaderBuildPortListener(void *key, void *clientData, uint32_t event, uint64_t data) {
  (void)clientData;
  XObject *field = (XObject *)key;
  if (event == 1 && field && *field && (uint64_t)(uintptr_t)*field == data)
    *field = NULL;
}

/* ShadeCollectLayers, ShadeCollectAppend: see shade.h. */
int32_t ShadeCollectLayers(void *list, CineItem *item) {
  if (list && (Shade_IsLayer(item) || Shade_IsType(item, SHADE_T_TXTRLOCATOR)))
    OrdAppend((Ord *)list, item);
  return 0;
}

int32_t ShadeCollectAppend(void *list, CineItem *item) {
  if (list)
    OrdAppend((Ord *)list, item);
  return 0;
}

/* ---- The copy listener ------------------------------------------------------------------------------------------ */

/* Every item linked to a in shadeLoc links to b as well. */
static void ShareUsers(HyGraph *graph, CineItem *a, CineItem *b) {
  int32_t count = HyGraphRevCount(graph, a);
  for (int32_t i = 0; i < count; i++) {
    const void *user = HyGraphRevByIndex(graph, a, i);
    if (user != b)
      HyGraphAddLink(graph, user, b);
  }
}

/* Replaces the owner's "localShader" link to a (its end when a is not
** found) by one to b, after dropping b's own owner link. */
static void MoveOwner(HyGraph *local, CineItem *owner, CineItem *a, CineItem *b) {
  const void *was = HyGraphRevLink(local, b);
  if (was)
    HyGraphDeleteLink(local, was, b, NULL);
  int32_t position = -1, count = HyGraphFwdCount(local, owner);
  for (int32_t i = 0; i < count; i++)
    if (HyGraphFwdByIndex(local, owner, i) == a)
      position = i;
  if (position >= 0)
    HyGraphDeleteLink(local, owner, a, NULL);
  HyGraphSetLink(local, owner, position, b, -1);
}

/* The copy b took the place of a. */
static void CopyTookPlace(CineItem *a, CineItem *b) {
  HyGraph *graph = Shade_LocGraph(a), *local = Shade_LocalGraph(a);
  if (!graph || !b || a == b)
    return;
  CineItem *owner = ItemIsLocalShader(a) ? LocalShaderToItem(a) : NULL;
  int32_t plain = !Shade_IsType(a, SHADE_T_RENDER) && !IsLight(a) && !IsEnvironment(a) &&
                  !Shade_IsLayer(a) && !Shade_IsType(a, SHADE_T_CAMERA);
  CineItem *group = plain ? ObjectToMask(a) : NULL;
  CineItem *shaded = IsLight(a) || IsEnvironment(a) ? a : NULL;
  if (Shade_IsLayer(a)) {
    /* The replacement shares the model's locator and mask layer, takes its
    ** place as its owner's mask layer and keeps its clip. */
    TLayerRestoreLinks(b, a, 1, 0);
  } else {
    ShareUsers(graph, a, b);
  }
  if (shaded) {
    if (local)
      HyGraphAddLink(local, b, shaded);
    const void *first = HyGraphFwdLink(graph, shaded);
    if (first)
      HyGraphDeleteLink(graph, shaded, first, NULL);
    HyGraphAddLink(graph, shaded, b);
  } else if (group) {
    MaskSetObject(group, b);
  }
  if (owner && local)
    MoveOwner(local, owner, a, b);
}

void Shade_CopyEnded(Cinema *scene, Ord *replaced) {
  (void)scene;
  for (uint32_t i = 0; replaced && i < replaced->count; i++) {
    CineItem *a = (CineItem *)replaced->elements[i];
    CopyTookPlace(a, CineItemRedirectCopy(a));
  }
}

/* ---- The vertex-map listener ---------------------------------------------------------------------------------
** One listener per open scene, keyed by the scene's record.
*/

typedef struct ShadeSceneRec {
  Cinema *scene; /* set while the scene's vertex-map listener is attached */
} ShadeSceneRec;

static void VMapListener(void *key, void *clientData, uint32_t event, uint64_t data) {
  (void)clientData;
  ShadeSceneRec *rec = (ShadeSceneRec *)key;
  const MeshVMapEvent *ev = (const MeshVMapEvent *)(uintptr_t)data;
  static const char *const kChannels[] = {"vmap", "uvmap", NULL};
  /* A "vmapTexture" layer's "vmap" names a weight map: its own unit keeps it in step. */
  if (rec && IMeshMapEventApplies(event, ev, rec->scene) && ev->type == VMAP_TXUV)
    IMeshFollowMapEventExcept(rec->scene, event, ev, SHADE_TYPE_TEXTURELAYER, CineLookupType("vmapTexture"),
                              kChannels);
}

static void SceneOpened(Cinema *scene) {
  if (!gShade.sceneData || !scene)
    return;
  ShadeSceneRec *rec = (ShadeSceneRec *)XtraGetAlloc(gShade.sceneData, scene);
  if (!rec || rec->scene)
    return;
  rec->scene = scene;
  if (!GlobalPortAttach("vmaps", rec, VMapListener))
    rec->scene = NULL;
}

static void SceneClosed(Cinema *scene) {
  ShadeSceneRec *rec =
      gShade.sceneData && scene ? (ShadeSceneRec *)XtraOptGetDB(gShade.sceneData, scene) : NULL;
  if (!rec || !rec->scene)
    return;
  GlobalPortDetach("vmaps", rec);
  rec->scene = NULL;
}

static void DbListener(void *key, void *clientData, uint32_t event, uint64_t data) {
  (void)key;
  (void)clientData;
  if (!gShade.starts)
    return;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  if (event == CINE_EV_SCENE_CREATED)
    SceneOpened((Cinema *)(uintptr_t)data);
  else if (event == CINE_EV_SCENE_DESTROYED)
    SceneClosed((Cinema *)(uintptr_t)data);
  else if (event == CINE_EV_COPY_ENDED)
    Shade_CopyEnded((Cinema *)clientData, (Ord *)(uintptr_t)data);
  CkptEnd();
}

/* ---- Attaching ------------------------------------------------------------------------------------------------ */

void Shade_AttachListeners(void) {
  gShade.sceneData = CinemaAllocXtra(NULL, (int32_t)sizeof(ShadeSceneRec));
  if (!GlobalPortAttach("plugin-database", &gShade, TextureLayerPluginListener))
    CkptRecover(KXe_FAILED);
  gShade.pluginListening = 1;
  if (!GlobalPortAttach(CINE_DB_PORT, &gShade.dbListening, DbListener))
    CkptRecover(KXe_FAILED);
  GlobalPortSetFilter(CINE_DB_PORT, &gShade.dbListening, CINE_EV_SCENE_CREATED, 0);
  gShade.dbListening = 1;
  for (uint32_t i = 0; i < CinemaCount(); i++)
    SceneOpened(CinemaByIndex(i));
}

void Shade_DetachListeners(void) {
  if (gShade.dbListening)
    GlobalPortDetach(CINE_DB_PORT, &gShade.dbListening);
  gShade.dbListening = 0;
  if (gShade.pluginListening)
    GlobalPortDetach("plugin-database", &gShade);
  gShade.pluginListening = 0;
  for (uint32_t i = 0; gShade.sceneData && i < CinemaCount(); i++)
    SceneClosed(CinemaByIndex(i));
  if (gShade.sceneData)
    XtraFree(gShade.sceneData);
  gShade.sceneData = NULL;
}
