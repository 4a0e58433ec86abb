/*
** Texture layers (unit shade): copies of a layer with its links, the
** geometry tests of a layer and the positions of layers in a group.
**
** Copies follow a layer's mask layer, a group's or folder's children and a
** folder's local shaders.  Links are kept acyclic by the setters, but a
** scene file may bring in layers that mask each other, so every copy keeps
** the path of the models it is copying, from the outermost one down, and
** leaves out a link that leads back onto that path: the copy then ends
** instead of recursing without end.  The path is an address list on the
** outermost call's frame, freed by an armed action.
*/
#include <string.h>

#include <brevik/dstring.h>
#include <brevik/hygraph.h>

#include "talmor/clip.h"
#include "talmor/svec.h"
#include "talmor/txtr.h"

#include "shade/shadeint.h"

static int32_t Same(const char *a, const char *b) { return a && b && strcmp(a, b) == 0; }
static int32_t IsMaterial(CineItem *item) { return Shade_IsType(item, gShade.typeMaterial); }
static int32_t IsDefaultShader(CineItem *item) { return Shade_IsType(item, gShade.typeDefault); }

static void OrdFreeArm(void *ord) { OrdFree((Ord *)ord); }

/* ---- The copy path ------------------------------------------------------------------------------------- */

static int32_t OnPath(const Ord *path, CineItem *item) { return OrdLookup(path, item, NULL) >= 0; }

/* Places target first among item's forward links (a group's masked item). */
static int32_t MaskFirst(CineItem *item, CineItem *target) {
  HyGraph *graph = Shade_LocGraph(item);
  if (!graph || !target)
    return 1;
  const void *first = HyGraphFwdLink(graph, item);
  if (first == target)
    return 0;
  if (first)
    HyGraphDeleteLink(graph, item, first, NULL);
  return HyGraphSetLink(graph, item, 0, target, -1);
}

/* Runs step for each child of item (or, with local set, each of its local
** shaders), in order, over a list taken before the first step: the copies
** the steps make may land among the item's children.  Raises. */
typedef void (*MemberStep)(void *data, CineItem *member, int32_t index);

static void EachMember(CineItem *item, int32_t local, MemberStep step, void *data) {
  Ord members;
  OrdInit(&members);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, OrdFreeArm, &members);
  Cinema *scene = CineItemContext(item);
  if (local) {
    int32_t count = CineSubShaderCount(scene, item);
    for (int32_t i = 0; i < count; i++)
      OrdAppend(&members, CineSubShaderByIndex(scene, item, i));
  } else {
    CineItemCollectChildren(item, &members);
  }
  for (uint32_t i = 0; i < members.count; i++)
    step(data, (CineItem *)members.elements[i], (int32_t)i);
  CkptEnd();
}

/* ---- Copying links within a scene ---------------------------------------------------------------------- */

/* TLayerCopyItem: see shade.h. */
void TLayerCopyItem(CineItem *dest, CineItem *source) {
  if (!dest || !source || CineItemContext(dest) != CineItemContext(source))
    return;
  CineItem *clip = TLayerClip(source), *mask = TLayerMaskLayer(source);
  if (clip)
    TLayerSetClip(dest, clip);
  if (mask)
    TLayerSetMaskLayer(dest, mask);
}

/* ---- Duplicating into another scene ---------------------------------------------------------------------- */

/* The clip standing for clip in scene: itself in its own scene; else the
** still's file or the sequence's pattern (read in from) loaded there; null
** for another kind of clip or an empty path.  Raises. */
static CineItem *ClipFor(Cinema *scene, CineAction *from, CineItem *clip) {
  if (!clip || CineItemContext(clip) == scene)
    return clip;
  int32_t sequence = Shade_IsType(clip, CineLookupType("videoSequence"));
  if (!sequence && !Shade_IsType(clip, CineLookupType("videoStill")))
    return NULL;
  int32_t channel = CineItemLookupChannel(clip, sequence ? "pattern" : "filename");
  if (!from)
    from = Shade_Setup(clip);
  DString *text = channel >= 0 && from ? (DString *)CineActionValueCust(from, clip, channel) : NULL;
  const char *path = text ? DStringString(text) : NULL;
  if (!path || !*path)
    return NULL;
  return sequence ? ImageSequenceLoad(scene, path) : ImageCinemaLoad(scene, path, NULL);
}

static void AbortArm(void *scene) { CinemaCopyAbort((Cinema *)scene); }

/* A copy of model made in target's scene (its own when the same).  Raises. */
static CineItem *CopyInto(CineItem *model, Cinema *target) {
  Cinema *scene = CineItemContext(model);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CinemaCopyBegin(scene, target == scene ? NULL : target);
  CkptArm1(0, AbortArm, scene);
  CineItem *copy = CineItemCopy(model, 0);
  CkptEnd();
  CinemaCopyEnd(scene);
  return copy;
}

/* A new item of model's type in scene.  Raises. */
static CineItem *NewLike(Cinema *scene, CineItem *model) {
  CineItem *item = CineItemCreate(scene, CineItemType(model));
  if (!item)
    CkptRecover(KXe_FAILED);
  return item;
}

typedef struct OntoCopy {
  CineAction *to, *from;
  CineItem *dest;
  Ord *path;
  int32_t local, result;
} OntoCopy;

static int32_t DuplicateOnto(CineAction *to, CineAction *from, CineItem *dest, CineItem *source,
                             Ord *path);

/* A new item of the member's type under (or among the local shaders of)
** the copy's destination, filled with a duplicate of the member.  Raises. */
static void OntoMember(void *data, CineItem *member, int32_t index) {
  (void)index;
  OntoCopy *c = (OntoCopy *)data;
  if (OnPath(c->path, member))
    return;
  CineItem *made = NewLike(CineItemContext(c->dest), member);
  c->result = c->local ? CineShaderSetParent(made, c->dest, -1) : CineItemSetParent(made, c->dest, -1);
  DuplicateOnto(c->to, c->from, made, member, c->path);
}

static int32_t DuplicateOnto(CineAction *to, CineAction *from, CineItem *dest, CineItem *source,
                             Ord *path) {
  if (!dest || !source || OnPath(path, source))
    return 1;
  OrdAppend(path, source);
  Cinema *scene = CineItemContext(dest);
  CineActionCopyItemAll(dest, source);
  if (CineItemName(source))
    CineItemSetName(dest, CineItemName(source));
  int32_t result = TLayerSetClip(dest, ClipFor(scene, from, TLayerClip(source)));
  CineItem *locator = TLayerLocator(source);
  if (locator) {
    CineItem *own = TLayerLocator(dest);
    if (own && own != locator)
      CineItemDestroy(own);
    CineItem *copy = CopyInto(locator, scene);
    result = copy ? TLayerSetLocator(dest, copy) : TLayerSetLocator(dest, NULL);
    CineItem *camera = TxtrLocCamera(locator);
    if (camera && TLayerLocator(dest))
      TxtrLocSetCamera(TLayerLocator(dest), camera);
  }
  CineItem *mask = TLayerMaskLayer(source);
  if (mask && !OnPath(path, mask)) {
    CineItem *made = NewLike(scene, mask);
    if (CineItemName(mask))
      CineItemSetName(made, CineItemName(mask));
    DuplicateOnto(to, from, made, mask, path);
    result = TLayerSetMaskLayer(dest, made);
  }
  OntoCopy c = {to, from, dest, path, 0, result};
  if (TLayerIsGroup(source) || TLayerIsFolder(source))
    EachMember(source, 0, OntoMember, &c);
  c.local = 1;
  if (TLayerIsFolder(source))
    EachMember(source, 1, OntoMember, &c);
  OrdPop(path);
  return c.result;
}

/* TLayerDuplicateItem: see shade.h. */
int32_t TLayerDuplicateItem(CineAction *to, CineAction *from, CineItem *item, CineItem *source) {
  Ord path;
  OrdInit(&path);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 1;
  }
  CkptArm1(1, OrdFreeArm, &path);
  int32_t result = DuplicateOnto(to, from, item, source, &path);
  CkptEnd();
  return result;
}

/* ---- Copies within a scene ----------------------------------------------------------------------------- */

typedef struct DeepCopy {
  CineItem *made;
  Ord *path;
  int32_t instance, local;
} DeepCopy;

static CineItem *Duplicate(CineItem *layer, int32_t instance, int32_t deep, Ord *path);

/* A deep duplicate of the member placed at its index under the copy (or
** among the copy's local shaders).  Raises. */
static void DeepMember(void *data, CineItem *member, int32_t index) {
  DeepCopy *c = (DeepCopy *)data;
  CineItem *copy = Duplicate(member, c->instance, 1, c->path);
  if (copy && c->local)
    CineShaderSetParent(copy, c->made, index);
  else if (copy)
    CineItemSetParent(copy, c->made, index);
}

static CineItem *Duplicate(CineItem *layer, int32_t instance, int32_t deep, Ord *path) {
  if (!layer || OnPath(path, layer))
    return NULL;
  CineItem *made;
  if (instance) {
    made = CineItemDuplicate(layer, 1);
  } else {
    made = CineItemCopy(layer, 1);
    CineItem *own = made ? TLayerLocator(made) : NULL;
    if (own) {
      Shade_RemoveLink(made, own);
      CineItemDestroy(own);
    }
  }
  if (!made)
    return NULL;
  OrdAppend(path, layer);
  CineItem *locator = TLayerLocator(layer), *mask = TLayerMaskLayer(layer);
  if (instance) {
    if (locator)
      TLayerSetLocator(made, locator);
    TLayerSetMaskLayer(made, mask);
  } else {
    if (locator) {
      /* The locator's copy projects from the camera its model projects from, as
         the copies of TLayerDuplicateItem and TLayerRestoreLinks do. */
      CineItem *copy = CineItemCopy(locator, 1);
      TLayerSetLocator(made, copy);
      CineItem *camera = TxtrLocCamera(locator);
      if (copy && camera)
        TxtrLocSetCamera(copy, camera);
    }
    TLayerSetMaskLayer(made, Duplicate(mask, 0, 0, path));
  }
  TLayerSetClip(made, TLayerClip(layer));
  if (TLayerIsGroup(layer) && MaskObject(layer))
    MaskFirst(made, MaskObject(layer));
  DeepCopy c = {made, path, instance, 0};
  if (deep && (TLayerIsGroup(layer) || TLayerIsFolder(layer)))
    EachMember(layer, 0, DeepMember, &c);
  c.local = 1;
  if (deep && TLayerIsFolder(layer))
    EachMember(layer, 1, DeepMember, &c);
  OrdPop(path);
  return made;
}

/* TLayerDuplicate: see shade.h. */
CineItem *TLayerDuplicate(CineItem *layer, int32_t instance, int32_t deep) {
  Ord path;
  OrdInit(&path);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(1, OrdFreeArm, &path);
  CineItem *made = Duplicate(layer, instance, deep, &path);
  CkptEnd();
  return made;
}

/* TLayerRestoreLinks: see shade.h. */
int32_t TLayerRestoreLinks(CineItem *layer, CineItem *model, int32_t share, int32_t keepOwner) {
  if (!layer || !model || !Shade_LocGraph(layer))
    return 1;
  CineItem *source = share ? CineItemSource(layer) : NULL;
  CineItem *from = source ? source : model;
  CineItem *own = TLayerLocator(layer), *theirs = TLayerLocator(from);
  int32_t result = 1;
  if (share || !own) {
    if (own && own != theirs)
      CineItemDestroy(own);
  } else if (own == theirs) {
    result = Shade_RemoveLink(layer, own);
  } else {
    CineItemDestroy(own);
  }
  CineItem *mask = TLayerMaskLayer(from);
  CineItem *owner = TLayerBaseLayer(from);
  if (share) {
    if (theirs)
      result = TLayerSetLocator(layer, theirs);
    if (mask)
      result = TLayerSetMaskLayer(layer, mask);
  } else {
    if (theirs) {
      CineItem *copy = CineItemCopy(theirs, 1);
      result = TLayerSetLocator(layer, copy);
      CineItem *camera = TxtrLocCamera(theirs);
      if (copy && camera)
        TxtrLocSetCamera(copy, camera);
    }
    if (mask)
      result = TLayerSetMaskLayer(layer, TLayerDuplicate(mask, 0, 0));
  }
  if (owner && !keepOwner)
    result = TLayerSetMaskLayer(owner, layer);
  result = TLayerSetClip(layer, TLayerClip(from));
  if (TLayerIsGroup(from) && MaskObject(from))
    result = MaskFirst(layer, MaskObject(from));
  CineItem *parent = CineShaderParent(from);
  if (parent)
    result = CineShaderSetParent(layer, parent, CineSubShaderIndex(NULL, parent, from));
  return result;
}

/* ---- Geometry tests -------------------------------------------------------------------------------------- */

#define TLOC_CHAN_VECTORMAP 68
#define TLOC_PROJ_UV        6

/* The locator's "projType" and whether it names a vector map, in eval or
** its scene's edit action at time 0. */
static int32_t LocatorProjection(CineItem *locator, CineEval *eval, int32_t *vectorMap) {
  const char *map = NULL;
  int32_t type;
  if (CineChannelCount(locator) <= TLOC_CHAN_VECTORMAP) {
    type = 0;
  } else if (eval) {
    type = CineEvalChannelInt(eval, locator, TLOC_CHAN_PROJTYPE);
    map = (const char *)CineEvalChannelVal(eval, locator, TLOC_CHAN_VECTORMAP);
  } else {
    CineAction *edit = CineActionGetDefault(CineItemContext(locator), CINE_ACTION_EDIT);
    type = CineActionValueInt(edit, locator, TLOC_CHAN_PROJTYPE, 0.0);
    DString *text = (DString *)CineActionValueCust(edit, locator, TLOC_CHAN_VECTORMAP);
    map = text ? DStringString(text) : NULL;
  }
  if (vectorMap)
    *vectorMap = map && *map && strcmp(map, "(none)") != 0;
  return type;
}

/* 1 when the layer's locator makes it need a vertex feature. */
static int32_t LocatorNeedsFeature(CineItem *layer, CineEval *eval) {
  CineItem *locator = TLayerLocator(layer);
  int32_t vectorMap = 0;
  return locator && (LocatorProjection(locator, eval, &vectorMap) == TLOC_PROJ_UV || vectorMap);
}

/* TLayerHasVertexFeature: see shade.h. */
int32_t TLayerHasVertexFeature(CineItem *layer, CineEval *eval) {
  if (!layer)
    return 0;
  if (LocatorNeedsFeature(layer, eval))
    return 1;
  if (Shade_IsRenderOutput(layer))
    return 0;
  return (TLayerFlags(layer) & 0x4000u) ? 1 : 0;
}

static int32_t Displaces(const char *effect) { return Same(effect, "displace") || Same(effect, "vectorDisplace"); }

/* TLayerHasUVDerivatives: see shade.h. */
int32_t TLayerHasUVDerivatives(CineItem *layer, CineEval *eval) {
  CineItem *locator = TLayerLocator(layer);
  if (locator && LocatorProjection(locator, eval, NULL) != TLOC_PROJ_UV)
    return 0;
  const char *effect = TLayerEffect(layer);
  if (!effect)
    return 0;
  return IsKXsEffectBump(effect) || Displaces(effect) || IsKXsEffectNormal(effect) ? 1 : 0;
}

/* TLayerHasDisplacement: see shade.h. */
int32_t TLayerHasDisplacement(CineItem *layer) {
  if (IsMaterial(layer))
    return 1;
  return Displaces(TLayerEffect(layer));
}

/* TGroupHasDisplacement: see shade.h (direct children only). */
int32_t TGroupHasDisplacement(CineItem *group) {
  if (!TLayerIsGroup(group))
    return 0;
  Cinema *scene = CineItemContext(group);
  int32_t n = CineSubItemCount(scene, group);
  for (int32_t i = 0; i < n; i++) {
    CineItem *child = CineSubItemByIndex(scene, group, i);
    if (Shade_IsLayer(child) && TLayerHasDisplacement(child))
      return 1;
  }
  return 0;
}

/* TLayerHasGLDisplacement: see shade.h. */
int32_t TLayerHasGLDisplacement(CineItem *layer) {
  if (IsMaterial(layer))
    return 1;
  if (!Displaces(TLayerEffect(layer)))
    return 0;
  return (TLayerFlags(layer) & 0x20000u) ? 1 : 0;
}

/* TLayerHasFur: see shade.h. */
int32_t TLayerHasFur(CineItem *layer) {
  if (TLayerFlags(layer) & 0x100000u)
    return 1;
  const char *effect = TLayerEffect(layer);
  return effect && strstr(effect, "fur") ? 1 : 0;
}

/* ---- Counting layers ahead of an item ----------------------------------------------------------------- */

/* TLayerCountVisit: see shade.h. */
int32_t TLayerCountVisit(void *record, CineItem *layer) {
  TLayerCountRecord *r = (TLayerCountRecord *)record;
  if (!r || layer == r->stop)
    return 1;
  if (Same(TLayerEffect(layer), r->effect))
    r->count++;
  if (r->geometry) {
    if (LocatorNeedsFeature(layer, NULL))
      r->count++;
    else if (TLayerFlags(layer) & (0x4000u | 0x100000u))
      r->count++;
  }
  return 0;
}

static int32_t CountAhead(CineItem *start, CineItem *stop, const char *effect, int32_t geometry) {
  TLayerCountRecord r = {stop, effect, 0, geometry};
  if (start)
    TLayerEnumerate(start, TLayerCountVisit, &r);
  return r.count;
}

/* TLayerEffectCount: see shade.h. */
int32_t TLayerEffectCount(CineItem *item, Cinema *scene, const char *context, const char *effect) {
  CineItem *start;
  if (item) {
    start = TLayerRootItem(item);
  } else {
    int32_t type;
    if (!context || Same(context, "surface"))
      type = SHADE_T_RENDER;
    else if (Same(context, "light"))
      type = SHADE_T_LIGHT;
    else if (Same(context, "environment"))
      type = SHADE_T_ENVIRONMENT;
    else
      return 0;
    start = scene && CineTypeName(type) ? CineItemByIndex(scene, type, 0) : NULL;
  }
  return CountAhead(start, item, effect, 0);
}

/* TLayerGeoUpdateCount: see shade.h. */
int32_t TLayerGeoUpdateCount(CineItem *layer) {
  return layer ? CountAhead(TLayerRootItem(layer), layer, "displace", 1) : 0;
}

/* ---- Positions in a group ------------------------------------------------------------------------------- */

static int32_t FindDefault(void *found, CineItem *layer) {
  if (!IsDefaultShader(layer))
    return 0;
  *(int32_t *)found = 1;
  return 1;
}

/* 1 when a default shader lies anywhere below item. */
static int32_t HoldsDefault(CineItem *item) {
  int32_t found = 0;
  TLayerEnumerate(item, FindDefault, &found);
  return found;
}

/* GroupShaderIndex, GroupDefaultShaderIndex: see shade.h. */
int32_t GroupShaderIndex(CineItem *group, int32_t deep) {
  Cinema *scene = group ? CineItemContext(group) : NULL;
  int32_t count = scene ? CineSubItemCount(scene, group) : 0;
  for (int32_t i = count - 1; i >= 0; i--) {
    CineItem *child = CineSubItemByIndex(scene, group, i);
    if (IsDefaultShader(child) || (deep && TLayerIsGroup(child) && HoldsDefault(child)))
      return i;
  }
  return -1;
}

int32_t GroupDefaultShaderIndex(CineItem *group) { return GroupShaderIndex(group, 1); }

/* GroupValidatePosition: see shade.h. */
int32_t GroupValidatePosition(CineItem *layer, int32_t repair) {
  CineItem *parent = layer ? CineItemParent(layer) : NULL;
  if (!parent)
    return -1;
  int32_t at = CineItemSubIndex(CineItemContext(layer), layer);
  int32_t last = GroupShaderIndex(parent, 0), holds = GroupDefaultShaderIndex(layer);
  if (holds < 0 ? at <= last : at >= last)
    return -1;
  if (repair && last >= 0) {
    CineItemSetParent(layer, NULL, 0);
    CineItemSetParent(layer, parent, last);
  }
  return last;
}

/* A child of the render item that stays apart from new layers: a group
** bound to a tag, masking an item or holding a default shader. */
static int32_t BoundGroup(CineItem *child) {
  const char *tag = Shade_StoredText(child, TGROUP_CHAN_PTAG);
  return (tag && *tag) || MaskObject(child) || HoldsDefault(child);
}

/* GroupInsertPosition: see shade.h. */
int32_t GroupInsertPosition(CineItem *group, uint32_t flags) {
  Cinema *scene = group ? CineItemContext(group) : NULL;
  int32_t count = scene ? CineSubItemCount(scene, group) : 0;
  int32_t render = Shade_IsType(group, SHADE_T_RENDER), start;
  if (render) {
    start = GroupShaderIndex(group, 0);
    if (start < 0)
      start = 0;
  } else {
    int32_t shader = (flags & 2) ? GroupDefaultShaderIndex(group) : -1;
    start = shader >= 0 ? shader : 0;
  }
  if (start > count - 1)
    start = count - 1;
  for (int32_t i = start; i >= 0; i--) {
    CineItem *child = CineSubItemByIndex(scene, group, i);
    if ((flags & 1) && render && TLayerIsGroup(child) && BoundGroup(child))
      continue;
    if (flags == 0 && IsMaterial(child))
      return count;
    if (!(flags & 2) && IsDefaultShader(child))
      continue;
    if (!Shade_IsRenderOutput(child))
      return i + 1;
  }
  return start;
}

static XObject ViewOf(CineItem *item) {
  return item && gShade.layerIID ? CineItemInterface(item, gShade.layerIID) : NULL;
}

/* The walk of TLayerInitPosition: the new layer's packets, the packets of
** the children met so far (from the last), the first child with 0x100. */
typedef struct PositionWalk {
  XObject own, later;
  CineItem *first;
  int32_t fromLast;
} PositionWalk;

/* 1 when the new layer goes before child (its view given, released here).  Raises. */
static int32_t GoesBefore(PositionWalk *w, CineItem *child, XObject view) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm1(1, Shade_ReleaseArm, view);
  uint32_t flags = ((const TextureLayerMethods *)view->methods)->Flags(view);
  int32_t before = 0;
  if ((flags & TLAYER_F_EFFECT100) && !w->first)
    w->first = child;
  if (w->fromLast && w->first) {
    before = 1;
  } else {
    TLayerMergeOwnVType(child, view, w->later);
    before = !(flags & 0x800000u) && (VTypeIntersect(w->own, w->later, 1) & 2);
  }
  CkptEnd();
  return before;
}

/* TLayerInitPosition: see shade.h. */
int32_t TLayerInitPosition(CineItem *layer, CineItem *group) {
  XObject view = ViewOf(layer);
  if (!view)
    return -1;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return -1;
  }
  CkptArm1(1, Shade_ReleaseArm, view);
  PositionWalk w = {NULL, NULL, NULL, (TLayerFlags(layer) & 0x400u) != 0};
  w.own = LayerPacketVType(layer, view, NULL);
  if (!w.own)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(1, Shade_ReleaseArm, w.own);
  w.later = VTypeAllocate("sample");
  if (!w.later)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(1, Shade_ReleaseArm, w.later);
  Cinema *scene = group ? CineItemContext(group) : NULL;
  int32_t result = -1;
  for (int32_t i = scene ? CineSubItemCount(scene, group) - 1 : -1; i >= 0 && result < 0; i--) {
    CineItem *child = CineSubItemByIndex(scene, group, i);
    if (child == layer || !Shade_IsLayer(child) || Shade_IsRenderOutput(child))
      continue;
    XObject childView = ViewOf(child);
    if (childView && GoesBefore(&w, child, childView))
      result = i;
  }
  CkptEnd();
  return result;
}
