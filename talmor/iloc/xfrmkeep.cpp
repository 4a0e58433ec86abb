/*
** Upkeep of transform stacks: the callbacks of the core transform package
** (new items with a source, the collect pass, the load-time conversion of
** pivots kept in "xfrmLocal"), the removal handling the unit's "cinema-db"
** listener hands on, de-instancing, and the channel names of the older
** locator layout.
*/
#include <string.h>

#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/undo.h>

#include "iloc/ilocint.h"

namespace {

HyGraph *Core(CineItem *item) { return XfrmCoreGraph(CineItemContext(item)); }
HyGraph *Local(CineItem *item) { return XfrmLocalGraph(CineItemContext(item)); }

int32_t StackCount(CineItem *item) {
  HyGraph *hg = Core(item);
  return hg ? HyGraphRevCount(hg, item) : 0;
}

CineItem *StackAt(CineItem *item, int32_t index) {
  return (CineItem *)HyGraphRevByIndex(Core(item), item, index);
}

int32_t IsPivotRole(int32_t role) { return role == XFRM_ROLE_PIVOT || role == XFRM_ROLE_PIVROT; }

/* A heap array of items, armed for release. */
typedef struct ItemArray {
  CineItem **items;
  int32_t count;
} ItemArray;

void ItemArrayFree(void *p) {
  ItemArray *a = (ItemArray *)p;
  if (a->items)
    FreeHeap(a->items, sizeof(CineItem *) * (size_t)a->count);
  a->items = NULL;
}

/* The standard scale, rotation and position, when the item has no stack
** and is a texture locator (type 8) or the automatic setting is on; 1 when
** they were added. */
int32_t AutoTransforms(CineItem *item) {
  if (StackCount(item) || !(CineItemTestType(item, 8) || XfrmAutoTransforms()))
    return 0;
  XfrmAddStdTransform(item, XFRM_STD_SCALE);
  XfrmAddStdTransform(item, XFRM_STD_ROTATION);
  XfrmAddStdTransform(item, XFRM_STD_TRANSLATION);
  return 1;
}

/* The source's transforms move to the item, keeping their order. */
void MoveStack(CineItem *item, CineItem *source) {
  HyGraph *hg = Core(source);
  while (StackCount(source)) {
    CineItem *x = StackAt(source, 0);
    HyGraphClearNode(hg, x);
    Xfrm_LinkLast(x, item);
  }
}

/* Copies (or, for an instance whose source holds the transform, duplicates)
** the source's transforms into the item's stack, pivots linked to the
** copies of their inverses.  Raises. */
void CopyStack(CineItem *item, CineItem *source) {
  int32_t n = StackCount(source);
  if (!n)
    return;
  Cinema *scene = CineItemContext(item), *from = CineItemContext(source);
  /* An instance's source link comes after the notification that runs this. */
  CineItem *instanceOf = CineItemSource(item);
  if (!instanceOf)
    instanceOf = Copy_PendingSource(item);
  HyGraph *ofCore = instanceOf ? Core(instanceOf) : NULL;
  ItemArray copies = {NULL, n};
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, ItemArrayFree, &copies);
  copies.items = (CineItem **)StdAlloc(sizeof(CineItem *) * (size_t)n);
  /* The copies are made from the source's scene into the item's. */
  CinemaCopyBegin(from, from != scene ? scene : NULL);
  for (int32_t i = 0; i < n; i++) {
    CineItem *x = StackAt(source, i);
    int32_t shared = ofCore && HyGraphRevTest(ofCore, instanceOf, x) >= 0;
    copies.items[i] = shared ? CineItemDuplicate(x, 0) : CineItemCopy(x, 0);
  }
  CinemaCopyEnd(from);
  HyGraph *core = Core(item), *local = Local(item);
  for (int32_t i = 0; i < n; i++) {
    HyGraphClearNode(core, copies.items[i]);
    Xfrm_LinkLast(copies.items[i], item);
  }
  for (int32_t i = 0; i < n && local; i++) {
    CineItem *x = StackAt(source, i);
    CineItem *inverse = IsPivotRole(Xfrm_Role(x)) ? XfrmGetInverseTransformItem(x) : NULL;
    int32_t j = inverse ? HyGraphRevTest(Core(source), source, inverse) : -1;
    if (j >= 0)
      Graph_AddLinkOrRaise(local, copies.items[i], copies.items[j]);
  }
  CkptEnd();
}

/* Item creation: with a source the item is a copy or an instance of it
** (flag bit 0: a replacement, which takes the source's transforms over). */
KxResult CoreNewItem(CineItem *item, void *, CineItem *source, int32_t flags) {
  if (source && (flags & 1))
    MoveStack(item, source);
  else if (source)
    CopyStack(item, source);
  else
    AutoTransforms(item);
  return 0;
}

/* Item of a collection object by index (one reference released here). */
CineItem *CollectionItem(XObject collection, int32_t index) {
  const CineItemCollMethods *m = (const CineItemCollMethods *)collection->methods;
  XObject object = NULL;
  if (KX_FAILED(m->ByIndex(collection, 0, index, &object)) || !object)
    return NULL;
  CineItem *item = (CineItem *)XObjectCastTrans(object);
  XObjectRelease(object);
  return item;
}

/* Load-time conversion of pivots kept on the owner in "xfrmLocal" into its
** stack: [inverse, ..., pivot, pivot compensation]. */
int32_t ConvertPivots(CineItem *item) {
  if (AutoTransforms(item))
    return 1;
  HyGraph *local = Local(item);
  if (!local || HyGraphRevCount(local, item) == 0)
    return 0;
  DBLprintf(2, "Moving pivots to core graph\n");
  CineItem *inverse = (CineItem *)HyGraphRevLink(local, item);
  CineItem *pivot = NULL, *comp = NULL;
  int32_t n = HyGraphFwdCount(local, item);
  for (int32_t i = 0; i < n; i++) {
    CineItem *x = (CineItem *)HyGraphFwdByIndex(local, item, i);
    int32_t role = Xfrm_Role(x);
    if (role == XFRM_ROLE_PIVOT)
      pivot = x;
    else if (role == XFRM_ROLE_PIVOTC)
      comp = x;
  }
  if (!pivot)
    return 1;
  HyGraphClearNode(local, pivot);
  Xfrm_LinkLast(pivot, item);
  if (comp) {
    HyGraphClearNode(local, comp);
    Xfrm_LinkLast(comp, item);
    XfrmMoveRelative(comp, pivot, 1);
  }
  HyGraphClearNode(local, inverse);
  Xfrm_LinkLast(inverse, item);
  XfrmMoveRelative(inverse, XfrmGetFirstTransform(item), 0);
  Graph_AddLinkOrRaise(local, pivot, inverse);
  return 1;
}

KxResult CoreEvent(CineItem *item, void *, int32_t code, void *) {
  return code == CINE_MSG_BATCHEND ? ConvertPivots(item) : 0;
}

/* The transforms that belong to the removed item alone, destroyed while
** the listener (key) hears nothing. */
void RemoveStack(void *key, CineItem *item) {
  HyGraph *core = Core(item);
  int32_t n = StackCount(item);
  Ord own;
  OrdInit(&own);
  if (CKPT_BEGIN()) {
    GlobalPortEnable(CINE_DB_PORT, key);
    OrdFree(&own);
    CkptPropagate();
    return;
  }
  for (int32_t i = 0; i < n; i++) {
    CineItem *x = StackAt(item, i);
    if (HyGraphFwdCount(core, x) < 2)
      OrdAppend(&own, x);
  }
  if (own.count) {
    GlobalPortDisable(CINE_DB_PORT, key);
    CinemaDestroyItems(CineItemContext(item), &own);
    GlobalPortEnable(CINE_DB_PORT, key);
  }
  OrdFree(&own);
  CkptEnd();
}

}  // namespace

const CinePackageFuncs Xfrm_CoreFuncs = {NULL, NULL, NULL, NULL, CoreNewItem, NULL,
                                         NULL, NULL, NULL, NULL};

/* Collect: every transform of the stack of every item of the collection
** joins it. */
void Xfrm_CoreCollect(XObject collection, int32_t) {
  const CineItemCollMethods *m = (const CineItemCollMethods *)collection->methods;
  int32_t count = 0;
  if (KX_FAILED(m->Count(collection, 0, &count)))
    return;
  for (int32_t i = 0; i < count; i++) {
    CineItem *item = CollectionItem(collection, i);
    int32_t n = Xfrm_IsLocated(item) ? StackCount(item) : 0;
    for (int32_t k = 0; k < n; k++)
      CkptMethod(m->Add(collection, CineItemAsXObject(StackAt(item, k))));
  }
}

KxResult Xfrm_CoreEvent(CineItem *item, void *local, int32_t code, void *argument) {
  return CoreEvent(item, local, code, argument);
}

/*
** XfrmCinemaDbEvent: the removal of a located item destroys the transforms it
** alone owns; the removal of a pivot or pivot rotation destroys its
** inverse; moves of "xfrmCore" links are traced at level 2.  Nothing while
** undoing or redoing or while the scene is remodelled.  Raises the
** destruction's failures.
*/
void XfrmCinemaDbEvent(void *key, Cinema *scene, uint32_t code, void *data) {
  if ((UndoSysState() & UNDO_STATE_UNDOING) || (scene && CinemaIsRemodeling(scene)))
    return;
  if (code == CINE_EV_ITEM_REMOVED) {
    CineItem *item = (CineItem *)data;
    if (Xfrm_IsLocated(item)) {
      RemoveStack(key, item);
    } else if (Xfrm_IsTransform(item) && IsPivotRole(Xfrm_Role(item))) {
      CineItem *inverse = XfrmGetInverseTransformItem(item);
      if (inverse)
        CineItemDestroy(inverse);
    }
  } else if (code == CINE_EV_LINK_MOVED) {
    const CinemaGraphLinkEvent *e = (const CinemaGraphLinkEvent *)data;
    if (e && e->graph && strcmp(CinemaGraphName(e->graph), "xfrmCore") == 0)
      DBLprintf(2, "Transform Link: SET %s to %s\n", CineItemUniqueName(e->source),
                CineItemUniqueName(e->target));
  }
}

/* ---- De-instancing ---------------------------------------------------------------------------- */

/* XfrmDeInstance: in every action, each integer or float channel of each
** transform with a source that holds no value takes the source's constant
** or animated value (by name); then the transforms lose their sources.  0,
** or the failure code. */
KxResult XfrmDeInstance(CineItem *item) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  Cinema *scene = CineItemContext(item);
  int32_t n = item ? StackCount(item) : 0;
  for (CineAction *a = scene ? CineActionFirst(scene) : NULL; a; a = CineActionNext(a))
    for (int32_t i = 0; i < n; i++) {
      CineItem *x = StackAt(item, i), *s = CineItemSource(x);
      int32_t channels = s ? CineChannelCount(x) : 0;
      for (int32_t c = 0; c < channels; c++) {
        int32_t type = CineChannelType(x, c);
        if ((type == CINE_KIND_INT || type == CINE_KIND_FLOAT) && CineActionValueState(a, x, c) == 0 &&
            (CineActionValueState(a, s, c) & ~1) == ACT_STATE_CONSTANT)
          CineActionCopyChannel(a, a, x, s, CineChannelName(s, c), 1);
      }
    }
  for (int32_t i = 0; i < n; i++) {
    CineItem *x = StackAt(item, i);
    if (CineItemSource(x))
      CineItemSetSource(x, NULL);
  }
  CkptEnd();
  return 0;
}

/* ---- Channel names of the older locator layout --------------------------------------------------- */

CineItem *XfrmFindLegacyChannel(CineItem *item, const char *name, int32_t *channel, int32_t *kind) {
  static const struct {
    const char *prefix;
    XfrmStdKind kind;
  } kPrefixes[] = {{"pos.", XFRM_STD_TRANSLATION}, {"rotOrd", XFRM_STD_ROTATION},
                   {"rot.", XFRM_STD_ROTATION},    {"scl.", XFRM_STD_SCALE},
                   {"pivPos.", XFRM_STD_PIVOT},    {"pivPosC.", XFRM_STD_PIVOTCOMP}};
  if (kind)
    *kind = -1;
  if (!Xfrm_IsLocated(item) || !name)
    return NULL;
  CineItem *x = NULL;
  for (size_t i = 0; i < sizeof kPrefixes / sizeof kPrefixes[0]; i++) {
    if (strncmp(name, kPrefixes[i].prefix, strlen(kPrefixes[i].prefix)) != 0)
      continue;
    if (kind)
      *kind = kPrefixes[i].kind;
    x = XfrmGetStdTransform(item, kPrefixes[i].kind, 0);
    if (i == 1) {
      if (channel)
        *channel = XFRM_CHAN_ORDER;
      return x;
    }
    break;
  }
  if (channel) {
    if (strchr(name, 'X'))
      *channel = XFRM_CHAN_X;
    else if (strchr(name, 'Y'))
      *channel = XFRM_CHAN_Y;
    else if (strchr(name, 'Z'))
      *channel = XFRM_CHAN_Z;
  }
  return x;
}
