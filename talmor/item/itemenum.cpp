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
** Not yet complete: the "item.coll" collections and closures.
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
void CineItemCollectReferences(CineItem *item, Ord *out) {
  if (!item || !out)
    return;
  Cinema *scene = item->slot->scene;
  for (uint32_t r = 0; r < scene->parentRegs.count; r++) {
    CineSubCinemaRegistration *reg = (CineSubCinemaRegistration *)scene->parentRegs.elements[r];
    for (uint32_t x = 0; x < reg->xrefs.count; x++) {
      CineXRef *xref = (CineXRef *)reg->xrefs.elements[x];
      void *ref = NULL;
      if (xref->itemMap && PMapGet(xref->itemMap, item, &ref) && ref) {
        OrdAppend(out, ref);
        CineItemCollectReferences((CineItem *)ref, out);
      }
    }
  }
}
