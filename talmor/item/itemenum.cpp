/*
** Item enumeration: cursors over the items of a scene, slot by slot in
** increasing type code and in insertion order within a slot, filtered by
** type (subtypes included) or by interface; the scene's stack of six
** nested cursors behind CineFirstItem and CineNextItem; counts, indexes
** and collections of items by type, reference and instance.
**
** The stack refuses a seventh nested cursor (0x8000001a) instead of
** writing past the scene record, and an unbalanced CineNextItem or
** CineAbortEnum prints a failed check and leaves the depth at -1.
**
** Item collections ("item.coll") hold members sorted by address and the
** items added since the last coalesce; closures widen a set of items by
** instances or by the packages' Collect passes.
*/
#include <string.h>

#include <brevik/heap.h>

#include "item/itemint.h"

#define ENUM_E_FULL ((KxResult)0x8000001au)

/* 1 when the slot passes the cursor's filter. */
static int32_t SlotPasses(const CineItemEnum *e, const CineItemSlot *slot) {
  if (!slot || !slot->type)
    return 0;
  if (e->iface)
    return CineTypeSupportIfc(slot->type->typeCode, e->iface) != 0;
  if (e->type < 0)
    return 1;
  return CineTypeTest(slot->type->typeCode, e->type) != 0;
}

static void EnterSlot(CineItemEnum *e, int32_t index) {
  Cinema *scene = e->scene;
  e->slotIndex = index;
  e->itemIndex = 0;
  CineItemSlot *slot = (CineItemSlot *)scene->itemSlots.elements[index];
  e->slot = SlotPasses(e, slot) ? slot : NULL;
}

/* One step of a cursor (started when its position is -2): the next item,
** or null at the end (position -2). */
static CineItem *Step(CineItemEnum *e, int32_t first) {
  Cinema *scene = e->scene;
  if (first) {
    e->position = -1;
    if (!scene || !scene->itemSlots.count) {
      e->position = -2;
      return NULL;
    }
    EnterSlot(e, 0);
  } else if (e->position == -2) {
    return NULL;
  }
  for (;;) {
    if (e->slot && (uint32_t)e->itemIndex < e->slot->items.count) {
      CineItem *item = (CineItem *)e->slot->items.elements[e->itemIndex++];
      e->position++;
      return item;
    }
    if ((uint32_t)e->slotIndex + 1 >= scene->itemSlots.count) {
      e->position = -2;
      e->slot = NULL;
      return NULL;
    }
    EnterSlot(e, e->slotIndex + 1);
  }
}

/* ---- The scene's stack ---------------------------------------------------------------------------- */

/*
** CineFirstItem: pushes a cursor of the type (-1 all) and returns its first
** item; none pops it again.  A seventh nested cursor is refused with
** 0x8000001a (the failed-check line; nothing changes).
*/
CineItem *CineFirstItem(Cinema *scene, int32_t type) {
  if (!scene)
    return NULL;
  if (scene->enumDepth + 1 >= CINE_ENUM_STACK)
    DB_CHECK_FAILED(ITEM_UNIT, ENUM_E_FULL, "CineFirstItem()", "more than six nested cursors");
  scene->enumDepth++;
  CineItemEnum *e = &scene->cursors[1 + scene->enumDepth];
  memset(e, 0, sizeof *e);
  e->scene = scene;
  e->type = type;
  e->position = -2;
  CineItem *item = Step(e, 1);
  if (!item)
    scene->enumDepth--;
  return item;
}

/* Nothing to step or abort: a failed check, the depth stays at -1. */
static int32_t Unbalanced(Cinema *scene, const char *where) {
  if (scene->enumDepth >= 0)
    return 0;
  DBLprintf(1, "#[fail] <%s>:%d %s %s\n", ITEM_UNIT, (int)__LINE__, where, "no cursor open");
  scene->enumDepth = -1;
  return 1;
}

CineItem *CineNextItem(Cinema *scene) {
  if (!scene || Unbalanced(scene, "CineNextItem()"))
    return NULL;
  CineItem *item = Step(&scene->cursors[1 + scene->enumDepth], 0);
  if (!item)
    scene->enumDepth--;
  return item;
}

void CineAbortEnum(Cinema *scene) {
  if (!scene || Unbalanced(scene, "CineAbortEnum()"))
    return;
  scene->cursors[1 + scene->enumDepth].position = -2;
  scene->enumDepth--;
}

/* ---- Enumerators ------------------------------------------------------------------------------- */

CineItemEnum *CineItemEnumCreate(Cinema *scene, int32_t type) {
  CineItemEnum *e = (CineItemEnum *)StdAlloc(sizeof(CineItemEnum));
  e->scene = scene;
  e->type = type;
  e->position = -2;
  return e;
}

CineItemEnum *CineItemEnumIfcCreate(Cinema *scene, const GUID *iid) {
  CineItemEnum *e = CineItemEnumCreate(scene, -1);
  e->iface = iid;
  return e;
}

void CineItemEnumDestroy(CineItemEnum *e) {
  if (e)
    FreeHeap(e, sizeof(CineItemEnum));
}

CineItem *CineItemEnumFirst(CineItemEnum *e) { return e ? Step(e, 1) : NULL; }
CineItem *CineItemEnumNext(CineItemEnum *e) { return e ? Step(e, 0) : NULL; }

CineItem *CineItemEnumCinemaFirst(Cinema *scene, CineItemEnum *e) {
  if (!e)
    return NULL;
  e->scene = scene;
  e->position = -2;
  return Step(e, 1);
}

/* ---- Counts and indexes ------------------------------------------------------------------------ */

int32_t CineItemCount(Cinema *scene, int32_t type) {
  if (!scene)
    return 0;
  CineItemEnum e;
  memset(&e, 0, sizeof e);
  e.scene = scene;
  e.type = type < 0 ? -1 : type;
  int32_t n = 0;
  for (uint32_t s = 0; s < scene->itemSlots.count; s++) {
    CineItemSlot *slot = (CineItemSlot *)scene->itemSlots.elements[s];
    if (SlotPasses(&e, slot))
      n += (int32_t)slot->items.count;
  }
  return n;
}

CineItem *CineItemByIndex(Cinema *scene, int32_t type, int32_t index) {
  if (!scene || index < 0)
    return NULL;
  CineItemEnum e;
  memset(&e, 0, sizeof e);
  e.scene = scene;
  e.type = type < 0 ? -1 : type;
  for (uint32_t s = 0; s < scene->itemSlots.count; s++) {
    CineItemSlot *slot = (CineItemSlot *)scene->itemSlots.elements[s];
    if (!SlotPasses(&e, slot))
      continue;
    if ((uint32_t)index < slot->items.count)
      return (CineItem *)slot->items.elements[index];
    index -= (int32_t)slot->items.count;
  }
  return NULL;
}

CineItem *CinemaAnyItem(Cinema *scene, int32_t type) { return CineItemByIndex(scene, type, 0); }

int32_t CineItemCountByTypes(Cinema *scene, const int32_t *codes) {
  int32_t n = 0;
  for (; codes && *codes; codes++)
    n += CineItemCount(scene, *codes);
  return n;
}

CineItem *CineItemByIndexByTypes(Cinema *scene, const int32_t *codes, int32_t index) {
  for (; codes && *codes && index >= 0; codes++) {
    int32_t n = CineItemCount(scene, *codes);
    if (index < n)
      return CineItemByIndex(scene, *codes, index);
    index -= n;
  }
  return NULL;
}

/* The item's index among the items of its own type (subtypes included). */
int32_t CineItemToIndex(Cinema *scene, CineItem *item) {
  if (!scene || !item || !item->slot || !item->slot->type)
    return -1;
  int32_t code = item->slot->type->typeCode;
  CineItemEnum e;
  memset(&e, 0, sizeof e);
  e.scene = scene;
  e.type = code;
  int32_t base = 0;
  for (uint32_t s = 0; s < scene->itemSlots.count; s++) {
    CineItemSlot *slot = (CineItemSlot *)scene->itemSlots.elements[s];
    if (!SlotPasses(&e, slot))
      continue;
    if (slot == item->slot) {
      if (item->typeIndex < slot->items.count && slot->items.elements[item->typeIndex] == item)
        return base + (int32_t)item->typeIndex;
      return -1;
    }
    base += (int32_t)slot->items.count;
  }
  return -1;
}

/* ---- Collecting --------------------------------------------------------------------------------- */

void CineItemCollectType(Cinema *scene, int32_t type, Ord *out) {
  if (!scene || !out)
    return;
  CineItemEnum e;
  memset(&e, 0, sizeof e);
  e.scene = scene;
  e.type = type < 0 ? -1 : type;
  for (CineItem *item = Step(&e, 1); item; item = Step(&e, 0))
    OrdAppend(out, item);
}

/* Every item whose source is the item, and recursively their instances,
** depth first in link order (no recursion on deep chains). */
void CineItemCollectInstances(CineItem *item, Ord *out) {
  HyGraph *hg = item ? item->slot->scene->sourceHyGraph : NULL;
  if (hg && out)
    Graph_PreOrderRev(hg, item, out, 0, 0);
}

/* Every reference item standing for the item, and recursively those
** standing for them, depth first. */
void Item_EachReference(CineItem *item, void (*fn)(CineItem *ref, void *data), void *data) {
  Cinema *scene = item->slot->scene;
  for (uint32_t r = 0; r < scene->parentRegs.count; r++) {
    CineSubCinemaRegistration *reg = (CineSubCinemaRegistration *)scene->parentRegs.elements[r];
    for (uint32_t x = 0; x < reg->xrefs.count; x++) {
      CineXRef *xref = (CineXRef *)reg->xrefs.elements[x];
      void *ref = NULL;
      if (xref->itemMap && PMapGet(xref->itemMap, item, &ref) && ref)
        fn((CineItem *)ref, data);
    }
  }
}

static void CollectReference(CineItem *ref, void *out) {
  OrdAppend((Ord *)out, ref);
  CineItemCollectReferences(ref, (Ord *)out);
}

void CineItemCollectReferences(CineItem *item, Ord *out) {
  if (item && out)
    Item_EachReference(item, CollectReference, out);
}

/* ---- Collections ------------------------------------------------------------------------------- */

static const char kCollType[] = "item.coll";
static const GUID *gCollIID;

static void CollClear(ItemCollection *c) {
  OrdFree(&c->members);
  OrdFree(&c->pending);
  OrdFree(&c->filtered);
  c->filterType = 0;
}

static void CollRef(void *data, int32_t first) {
  ItemCollection *c = (ItemCollection *)data;
  if (!first && c && c->owned) {
    CollClear(c);
    FreeHeap(c, sizeof(ItemCollection));
  }
}

static ItemCollection *CollOf(XObject self) {
  const char *type = self ? XObjectType(self) : NULL;
  return type && strcmp(type, kCollType) == 0 ? (ItemCollection *)XObjectCastTrans(self) : NULL;
}

static int32_t IsMember(const Ord *sorted, const void *item) {
  return OrdSearch(sorted, item, NULL) >= 0;
}

/* Inserts at the sorted place: 1 when it was not there.  Raises. */
static int32_t InsertSorted(Ord *sorted, void *item) {
  int32_t at = OrdSearch(sorted, item, NULL);
  if (at >= 0)
    return 0;
  OrdInsertX(sorted, item, ~at);
  return 1;
}

/* The selection of a type: all members (type below 1) or the filtered
** list, rebuilt when another type is asked.  Raises. */
static const Ord *Selection(ItemCollection *c, int32_t type) {
  if (type < 1)
    return &c->members;
  if (c->filterType != type) {
    c->filtered.count = 0;
    c->filterType = 0;
    for (uint32_t i = 0; i < c->members.count; i++)
      if (CineItemTestType((CineItem *)c->members.elements[i], type))
        OrdAppend(&c->filtered, c->members.elements[i]);
    c->filterType = type;
  }
  return &c->filtered;
}

static KxResult C_Test(XObject self, XObject itemObject) {
  ItemCollection *c = CollOf(self);
  void *item = itemObject ? XObjectCastTrans(itemObject) : NULL;
  return c && item && IsMember(&c->members, item) ? 0 : 1;
}

static KxResult C_Count(XObject self, int32_t type, int32_t *count) {
  ItemCollection *c = CollOf(self);
  if (count)
    *count = 0;
  if (!c || !count)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  *count = (int32_t)Selection(c, type)->count;
  CkptEnd();
  return 0;
}

static KxResult C_ByIndex(XObject self, int32_t type, int32_t index, XObject *out) {
  ItemCollection *c = CollOf(self);
  if (out)
    *out = NULL;
  if (!c || !out)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  const Ord *list = Selection(c, type);
  CkptEnd();
  if (index < 0 || (uint32_t)index >= list->count) {
    DBLprintf(1, "#[fail] <%s>:%d %s %s\n", ITEM_UNIT, (int)__LINE__, "item.coll ByIndex()",
              "index out of range");
    return CINE_E_RANGE;
  }
  *out = CineItemToExport((CineItem *)list->elements[index]);
  return 0;
}

static KxResult C_Add(XObject self, XObject itemObject) {
  ItemCollection *c = CollOf(self);
  CineItem *item = itemObject ? (CineItem *)XObjectCastTrans(itemObject) : NULL;
  if (!c || !item || !item->slot)
    return KXe_BADARG;
  if (IsMember(&c->members, item) || OrdLookup(&c->pending, item, NULL) >= 0)
    return 1;
  const Ord *some = c->members.count ? &c->members : &c->pending;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  if (some->count)
    CinemaVerifySame(((CineItem *)some->elements[0])->slot->scene, item->slot->scene);
  OrdAppend(&c->pending, item);
  CkptEnd();
  return 0;
}

static XCOMMethod gCollMethods[] = {
    NULL, NULL, NULL, (XCOMMethod)C_Test, (XCOMMethod)C_Count, (XCOMMethod)C_ByIndex,
    (XCOMMethod)C_Add,
};

/* The alias at every start; the object type once per life of the object
** model (fresh). */
void Coll_DefineObjects(int32_t fresh) {
  GUIDSetAlias("item.coll", CINE_ITEMCOLL_IID_TEXT);
  gCollIID = GUIDLookup(CINE_ITEMCOLL_IID_TEXT);
  if (!gCollIID)
    CkptRecover(KXe_FAILED);
  if (!fresh)
    return;
  Cine_DefineObject(kCollType, CollRef);
  XCOMAddInterface(kCollType, gCollIID, gCollMethods);
}

static void CollFreeArm(void *c) { FreeHeap(c, sizeof(ItemCollection)); }

XObject ItemCollectionSpawn(void) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  ItemCollection *c = (ItemCollection *)StdAlloc(sizeof(ItemCollection));
  CkptArm1(0, CollFreeArm, c);
  XObject object = XObjectAllocate(kCollType, c, gCollIID);
  c->owned = 1;
  CkptEnd();
  return object;
}

/* Members from an array (sorted, no duplicates).  Raises. */
static void CollSetMembers(ItemCollection *c, const Ord *items) {
  CollClear(c);
  for (uint32_t i = 0; items && i < items->count; i++)
    if (items->elements[i])
      InsertSorted(&c->members, items->elements[i]);
}

/* ItemCollectionReset: see item.h.  Raises 0x80000002. */
void ItemCollectionReset(XObject collection, const Ord *items) {
  ItemCollection *c = CollOf(collection);
  if (c)
    CollSetMembers(c, items);
}

static int32_t CollCoalesce(ItemCollection *c, Ord *out) {
  int32_t added = 0;
  for (uint32_t i = 0; i < c->pending.count; i++)
    added |= InsertSorted(&c->members, c->pending.elements[i]);
  c->pending.count = 0;
  c->filtered.count = 0;
  c->filterType = 0;
  if (out)
    OrdCopy(out, &c->members);
  return added;
}

/* ItemCollectionCoalesce: see item.h.  Raises 0x80000002. */
int32_t ItemCollectionCoalesce(XObject collection, Ord *out) {
  ItemCollection *c = CollOf(collection);
  return c ? CollCoalesce(c, out) : 0;
}

/* ItemCollectionCollectGraph: see item.h. */
KxResult ItemCollectionCollectGraph(XObject collection, int32_t type, const char *graph,
                                    int32_t forward) {
  ItemCollection *c = CollOf(collection);
  if (!c || !graph)
    return KXe_FAILED;
  int32_t count = 0;
  KxResult code = C_Count(collection, type, &count);
  for (int32_t i = 0; KX_SUCCEEDED(code) && i < count; i++) {
    const Ord *list = type < 1 ? &c->members : &c->filtered;
    CineItem *item = (CineItem *)list->elements[i];
    CinemaGraph *g = CinemaGraphLookup(item->slot->scene, graph);
    if (!g || !(CinemaGraphType(g) & CINE_GRAPH_ITEMS))
      return KXe_FAILED;
    int32_t n = forward ? HyGraphFwdCount(g->graph, item) : HyGraphRevCount(g->graph, item);
    for (int32_t k = 0; KX_SUCCEEDED(code) && k < n; k++) {
      CineItem *other = (CineItem *)(forward ? HyGraphFwdByIndex(g->graph, item, k)
                                             : HyGraphRevByIndex(g->graph, item, k));
      if (other)
        code = C_Add(collection, other->object);
    }
  }
  return KX_FAILED(code) ? code : 0;
}

static void CollClearArm(void *c) { CollClear((ItemCollection *)c); }
static void ReleaseArm(void *object) { XObjectRelease((XObject)object); }

/* One pass over the runtime packages' Collect; 1 when a member was added. */
static int32_t CollectPass(ItemCollection *c, XObject object, int32_t mode) {
  int32_t added = 0;
  for (ENode *n = gCine.packages.head; n->succ; n = n->succ) {
    CinePackage *package = (CinePackage *)n;
    if (!package->object)
      continue;
    KxResult code = XCOM_METHOD(package->object, 7, KxResult (*)(XObject, XObject, int32_t))(
        package->object, object, mode);
    if (KX_FAILED(code) && code != KXe_NOTIMPL)
      CkptRecover(code);
    added |= CollCoalesce(c, NULL);
  }
  return added;
}

/*
** CineItemCloseCollection: see item.h.  The collection lives on the stack
** here: its object is released before the call returns.
*/
void CineItemCloseCollection(Ord *items, int32_t mode) {
  if (!items || !items->count)
    return;
  ItemCollection c;
  memset(&c, 0, sizeof c);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, CollClearArm, &c);
  CollSetMembers(&c, items);
  if (mode == 3) {
    int32_t added;
    do {
      for (uint32_t i = 0; i < c.members.count; i++) {
        CineItem *item = (CineItem *)c.members.elements[i];
        HyGraph *hg = item->slot->scene->sourceHyGraph;
        int32_t n = hg ? HyGraphRevCount(hg, item) : 0;
        for (int32_t k = 0; k < n; k++)
          OrdAppend(&c.pending, (void *)HyGraphRevByIndex(hg, item, k));
      }
      added = CollCoalesce(&c, NULL);
    } while (added);
  } else if (mode != -1) {
    XObject object = XObjectAllocate(kCollType, &c, gCollIID);
    CkptArm1(1, ReleaseArm, object);
    while (CollectPass(&c, object, mode)) {
    }
  }
  OrdCopy(items, &c.members);
  CkptEnd();
}
