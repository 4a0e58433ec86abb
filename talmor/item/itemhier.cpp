/*
** The item hierarchy on the scene's "parent" graph (a tree of items): the
** parent is the target of an item's forward link, the children are the
** sources of its reverse links in their order, the top-level items the
** graph's roots.  Walks are iterative: deep hierarchies need no stack.
**
** A top-level item placed at a position joins the graph's explicit root
** order; one made top-level without a position follows the explicit ones
** in scan order.
*/
#include <string.h>

#include <brevik/heap.h>

#include "item/itemint.h"

CinemaGraph *CinemaParentGraph(Cinema *scene) { return scene ? scene->parentGraph : NULL; }

static HyGraph *ParentsOf(CineItem *item) {
  return item && item->slot ? item->slot->scene->parentHyGraph : NULL;
}

CineItem *CineItemParent(CineItem *item) {
  HyGraph *hg = ParentsOf(item);
  return hg ? (CineItem *)HyGraphFwdLink(hg, item) : NULL;
}

CineItem *CineItemRoot(CineItem *item) {
  CineItem *root = NULL;
  for (CineItem *p = CineItemParent(item); p; p = CineItemParent(p))
    root = p;
  return root;
}

int32_t CineItemTestParent(CineItem *item, CineItem *ancestor) {
  if (!item || !ancestor)
    return 0;
  for (CineItem *p = item; p; p = CineItemParent(p))
    if (p == ancestor)
      return 1;
  return 0;
}

CineItem *CineItemParentOfType(CineItem *item, int32_t code) {
  for (CineItem *p = CineItemParent(item); p; p = CineItemParent(p))
    if (CineItemTestType(p, code))
      return p;
  return NULL;
}

/*
** CineItemSetParent: sets the item's parent at a position among its
** siblings (-1: the end; an existing child moves there), or clears it (a
** position other than -1 then places it in the top-level order).  0; the
** package's refusal of the parent; 0x85100001 for a cycle; without a
** parent CinemaGraphRootSetPos's -2 or -1; raises 0x85100002 for a parent
** of another scene.
*/
int32_t CineItemSetParent(CineItem *item, CineItem *parent, int32_t position) {
  CINE_THREAD("CineItemSetParent");
  HyGraph *hg = ParentsOf(item);
  if (!hg)
    return 1;
  if (parent) {
    CinemaVerifySame(item->slot->scene, parent->slot->scene);
    CinePackageInst *own = item->data->ownInst;
    if (own && own->ifc) {
      KxResult code =
          ((CinePackageInstMethods *)own->ifc->methods)->AllowParent(own->ifc, parent->object);
      if (code != 0 && code != KXe_NOTIMPL)
        return code;
    }
    if (position < 0)
      position = HyGraphRevCount(hg, parent);
    return HyGraphSetLink(hg, item, 0, parent, position);
  }
  const void *old = HyGraphFwdLink(hg, item);
  int32_t result = old ? HyGraphDeleteLink(hg, item, old, NULL) : 0;
  if (position == -1)
    return result;
  return CinemaGraphRootSetPos(item->slot->scene->parentGraph, item, position);
}

/* CineSubItemSetRootIndex: places a top-level item at position of the
** scene's top-level order (null scene: the item's): CinemaGraphRootSetPos's
** result; raises 0x85100002 for an item of another scene. */
int32_t CineSubItemSetRootIndex(Cinema *scene, CineItem *item, int32_t position) {
  CINE_THREAD("CineSubItemSetRootIndex");
  if (!item || !item->slot)
    return -1;
  if (scene)
    CinemaVerifySame(scene, item->slot->scene);
  return CinemaGraphRootSetPos(item->slot->scene->parentGraph, item, position);
}

/* ---- Collections --------------------------------------------------------------------------------- */

int32_t CineItemCollectParents(CineItem *item, Ord *list) {
  uint32_t before = list->count;
  for (CineItem *p = CineItemParent(item); p; p = CineItemParent(p))
    OrdAppend(list, p);
  return (int32_t)(list->count - before);
}

int32_t CineItemCollectChildren(CineItem *item, Ord *list) {
  HyGraph *hg = ParentsOf(item);
  if (!hg || !list)
    return 0;
  int32_t n = HyGraphRevCount(hg, item);
  for (int32_t i = 0; i < n; i++)
    OrdAppend(list, (void *)HyGraphRevByIndex(hg, item, i));
  return n;
}

/* Pre-order from top: an item before its children, children in order;
** items already listed are not appended again (their children are still
** visited). */
static void PreOrder(CineItem *top, Ord *list) { Graph_PreOrderRev(ParentsOf(top), top, list, 1, 1); }

int32_t CineItemCollectHierarchy(CineItem *item, Ord *list) {
  uint32_t before = list->count;
  PreOrder(item, list);
  return (int32_t)(list->count - before);
}

static int32_t ChildCount(CineItem *item) {
  HyGraph *hg = ParentsOf(item);
  return hg ? HyGraphRevCount(hg, item) : 0;
}

/* The parent, checked to be of the item's scene. */
static CineItem *Up(CineItem *item, CineItem *from) {
  CineItem *p = CineItemParent(from);
  if (p)
    CinemaVerifySame(item->slot->scene, p->slot->scene);
  return p;
}

/* The top item of a hierarchy scope. */
static CineItem *ScopeTop(CineItem *item, int32_t mode) {
  CineItem *top = item;
  switch (mode) {
    case 2:
      for (CineItem *p = Up(item, top); p && ChildCount(p) <= 1; p = Up(item, top))
        top = p;
      return top;
    case 3:
    case 4: {
      CineItem *p = Up(item, item);
      if (!p)
        return item;
      for (; p; p = Up(item, p)) {
        top = p;
        if (ChildCount(p) > 1)
          return p;
      }
      return top;
    }
    case 5: {
      CineItem *root = CineItemRoot(item);
      return root ? root : item;
    }
    default:
      return item;
  }
}

int32_t CineItemCollectHierarchyType(CineItem *item, int32_t mode, Ord *list) {
  if (!list || !item || mode == 0)
    return 0;
  uint32_t before = list->count;
  CineItem *top = ScopeTop(item, mode);
  PreOrder(top, list);
  if (mode == 3)
    OrdRemoveElt(list, top);
  return (int32_t)list->count - (int32_t)before;
}

static int32_t IndexIn(const Ord *list, const void *item) {
  for (uint32_t i = 0; i < list->count; i++)
    if (list->elements[i] == item)
      return (int32_t)i;
  return -1;
}

/* 1 when the two hierarchies have the same shape and exact types. */
int32_t CineItemCompareHierarchy(CineItem *a, CineItem *b) {
  if (!a || !b)
    return 0;
  Ord la, lb;
  OrdInit(&la);
  OrdInit(&lb);
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  CkptArm1(1, Cine_OrdFreeArm, &la);
  CkptArm1(1, Cine_OrdFreeArm, &lb);
  PreOrder(a, &la);
  PreOrder(b, &lb);
  int32_t same = la.count == lb.count;
  for (uint32_t i = 1; same && i < la.count; i++) {
    CineItem *x = (CineItem *)la.elements[i], *y = (CineItem *)lb.elements[i];
    same = CineItemType(x) == CineItemType(y) &&
           IndexIn(&la, CineItemParent(x)) == IndexIn(&lb, CineItemParent(y));
  }
  CkptEnd();
  return same;
}

/* ---- Children and top-level items ---------------------------------------------------------------- */

/* The scene a children query reads: the parent's (checked), else scene. */
static Cinema *QueryScene(Cinema *scene, CineItem *parent) {
  if (parent) {
    if (scene)
      CinemaVerifySame(scene, parent->slot->scene);
    return parent->slot->scene;
  }
  return scene;
}

int32_t CineSubItemCount(Cinema *scene, CineItem *parent) {
  Cinema *s = QueryScene(scene, parent);
  if (!s)
    return 0;
  return parent ? ChildCount(parent) : CinemaGraphRootCount(s->parentGraph);
}

CineItem *CineSubItemByIndex(Cinema *scene, CineItem *parent, int32_t index) {
  Cinema *s = QueryScene(scene, parent);
  if (!s || index < 0)
    return NULL;
  if (parent) {
    HyGraph *hg = ParentsOf(parent);
    return index < HyGraphRevCount(hg, parent) ? (CineItem *)HyGraphRevByIndex(hg, parent, index)
                                               : NULL;
  }
  return CinemaGraphRootByIndex(s->parentGraph, index);
}

int32_t CineSubItemIndex(Cinema *scene, CineItem *parent, CineItem *child) {
  if (!child || (!scene && !parent))
    return -1;
  if (parent) {
    HyGraph *hg = ParentsOf(parent);
    int32_t n = HyGraphRevCount(hg, parent);
    for (int32_t i = 0; i < n; i++)
      if (HyGraphRevByIndex(hg, parent, i) == child)
        return i;
    return -1;
  }
  CinemaGraph *g = scene->parentGraph;
  int32_t i = 0;
  for (CineItem *x = CinemaGraphFirstRoot(g); x; x = CinemaGraphNextRoot(g), i++)
    if (x == child) {
      CinemaGraphAbortEnum(g);
      return i;
    }
  return -1;
}

typedef int32_t (*MatchFn)(CineItem *item, const void *data);

static int32_t MatchCode(CineItem *item, const void *data) {
  return CineItemTestType(item, *(const int32_t *)data);
}

static int32_t MatchList(CineItem *item, const void *data) {
  const int32_t *codes = (const int32_t *)data;
  return codes && *codes && CineItemTestTypes(item, codes);
}

/* The index-th matching child (or top-level item); with index -1 the
** number of matches through *count. */
static CineItem *Matching(Cinema *scene, CineItem *parent, MatchFn fn, const void *data,
                          int32_t index, int32_t *count) {
  int32_t n = CineSubItemCount(scene, parent), found = 0;
  for (int32_t i = 0; i < n; i++) {
    CineItem *x = CineSubItemByIndex(scene, parent, i);
    if (x && fn(x, data) && found++ == index)
      return x;
  }
  if (count)
    *count = found;
  return NULL;
}

int32_t CineSubItemCountType(Cinema *scene, CineItem *parent, int32_t code) {
  int32_t n = 0;
  Matching(scene, parent, MatchCode, &code, -1, &n);
  return n;
}

CineItem *CineSubItemByIndexType(Cinema *scene, CineItem *parent, int32_t code, int32_t index) {
  return index < 0 ? NULL : Matching(scene, parent, MatchCode, &code, index, NULL);
}

int32_t CineSubItemCountByTypes(Cinema *scene, CineItem *parent, const int32_t *codes) {
  int32_t n = 0;
  Matching(scene, parent, MatchList, codes, -1, &n);
  return n;
}

CineItem *CineSubItemByIndexByTypes(Cinema *scene, CineItem *parent, const int32_t *codes,
                                    int32_t index) {
  return index < 0 ? NULL : Matching(scene, parent, MatchList, codes, index, NULL);
}

/*
** CineItemSubIndex: the item's position among its parent's children (a
** scene given must be the parent's: 0x85100002 otherwise), or, for an item
** without a parent and a scene given, among the scene's top-level items;
** -1 when none.
*/
int32_t CineItemSubIndex(Cinema *scene, CineItem *item) {
  CineItem *parent = CineItemParent(item);
  if (parent) {
    if (scene)
      CinemaVerifySame(scene, parent->slot->scene);
    return CineSubItemIndex(NULL, parent, item);
  }
  return scene ? CineSubItemIndex(scene, NULL, item) : -1;
}
