/*
** Extra-data containers: containers, groups, items and slots.
**
** Every item's slot array has one entry per root slot followed by one per
** sub slot of its group, with room for at least four entries.  When the
** slots of a container (root) or of a group (sub) are all in use, the slot
** pointer array grows; a group whose arrays have room for the new length
** and whose entries stay in place (a sub growth, or a root growth of a group
** without sub slots) keeps them, and every item of the other affected groups
** gets a new, longer array from a new item zone, with its values copied.
** Readers read values without a lock, so the old arrays cannot simply be
** released: the old item zone is kept on the group's retired list and
** released with the group (or at the last shut-down).  The room spares the
** small growths of a large group (a mesh's points and polygons take their
** first four sub slots one or two at a time) both the copies and the
** retired zones.
** Arrays, entries and slot indexes are written with release stores and read
** with acquire loads; a growth publishes every item's new array before it
** renumbers a sub slot, so a reader that sees a new index also sees the new
** array.
**
** The per-item passes run under the container's lock: the owner's
** enumerator calls a callback with (group, item) and no data word, so the
** callbacks find their slot and growth in the container (current, growth).
** The lock is a leaf, and free callbacks are the owners' code (they may
** take any lock, the mesh meta-data lock among them): a pass that releases
** values only lists them under the lock, in a list of the calling thread,
** and releases them in the same order once the lock is left.  A group's
** removal unlinks the group first, so its entries and arrays are cleared
** at their turn, as an in-place release would (a callback still finds the
** values not yet released); the passes over live groups (removing an item,
** clearing or freeing a slot) clear the entries under the lock, before a
** growth could copy them.
*/
#include <cpuid.h>
#include <stdlib.h>
#include <string.h>

#include "brevik/ckpt.h"
#include "brevik/db.h"
#include "brevik/heap.h"
#include "brevik/token.h"
#include "brevik/workq.h"
#include "xtra/xtraint.h"

#define XTRA_CHECK_FAILED(code) DB_CHECK_FAILED("xtra", (code), "", "")

MTLock gXtraListLock = NULL;
static EList gContainers = {(ENode *)&gContainers.tail, NULL, (ENode *)&gContainers};
static int32_t gStartCount = 0;
static BZ *gSlotZone = NULL;

void XtraListLock(void) {
  if (gXtraListLock)
    MTLockLock(gXtraListLock);
}

void XtraListUnlock(void) {
  if (gXtraListLock)
    MTLockUnlock(gXtraListLock);
}

static void LeaveArm(void *cs) {
  MTLeaveCS((MTCriticalSection)cs);
}

/* Enters the container's lock and arms its release in the current frame. */
static void LockArmed(XCon *con) {
  MTEnterCS(con->lock);
  CkptArm1(1, LeaveArm, con->lock);
}

static inline void *LoadEntry(void **array, uint32_t index) {
  return __atomic_load_n(&array[index], __ATOMIC_ACQUIRE);
}

static inline void StoreEntry(void **array, uint32_t index, void *value) {
  __atomic_store_n(&array[index], value, __ATOMIC_RELEASE);
}

/* A slot record's use: free (0), in use (1), or being freed (2: XtraFree has not yet let go
   of its values, so no allocation takes the record, and no pass but that free reads it). */
#define SLOT_FREEING 2

static inline int32_t SlotInUse(const Xtra *slot) {
  return __atomic_load_n(&slot->inUse, __ATOMIC_ACQUIRE) == 1;
}

static inline int32_t SlotFree(const Xtra *slot) {
  return __atomic_load_n(&slot->inUse, __ATOMIC_ACQUIRE) == 0;
}

/* The entry of the slot in the item's array, null when the item is not managed. */
static inline void **EntryOf(Xtra *slot, void *item) {
  uint32_t index = __atomic_load_n(&slot->index, __ATOMIC_ACQUIRE);
  void **array = XtraLoadArray(item);
  return array ? array + index : NULL;
}

/*
** What a pass under the lock lets go, done in order once the lock is left:
** a value (its free callback, its zone, then its entry cleared when entry is
** set), or an item whose slot array is taken from it (item set).
*/
typedef struct LetGo {
  XtraFreeFunc fn;
  void *data;
  void *value;
  BZ *zone;
  void **entry;
  void *item;
} LetGo;

/*
** The list is the call's own scratch, taken from the C run time rather than
** the heap: it belongs to no object, and when it cannot grow nothing fails
** (what it holds and what comes next are released in place, under the
** lock, in the same order).
*/
typedef struct LetGoList {
  LetGo *items;
  uint32_t count, cap;
  int32_t keepEntries;     /* entries and arrays stay until their turn (an unlinked group) */
  struct LetGoList *saved; /* the thread's list before this pass's */
} LetGoList;

/* The list of the pass the calling thread runs under a container's lock, or null. */
static thread_local LetGoList *tLetGo;

static void DoLetGo(const LetGo *g) {
  if (g->item) {
    XtraStoreArray(g->item, NULL);
    return;
  }
  if (g->fn)
    g->fn(g->value, g->data);
  if (g->zone)
    BZFree(g->zone, g->value);
  if (g->entry)
    __atomic_store_n(g->entry, NULL, __ATOMIC_RELEASE);
}

/* Does what the list holds, in order, and empties it. */
static void RunLetGo(LetGoList *list) {
  for (uint32_t i = 0; i < list->count; i++)
    DoLetGo(&list->items[i]);
  free(list->items);
  list->items = NULL;
  list->count = list->cap = 0;
}

/* Ends the pass (after the container's lock is left): the callbacks run now. */
static void EndLetGo(LetGoList *list) {
  tLetGo = list->saved;
  RunLetGo(list);
}

static void EndLetGoArm(void *list) { EndLetGo((LetGoList *)list); }

/*
** Starts a pass that lets values go, before the container's lock is taken
** in the same frame: the list becomes the thread's; on a failure what was
** taken so far is let go as the frame unwinds, after the lock is left.
*/
static void BeginLetGo(LetGoList *list, int32_t keepEntries) {
  list->keepEntries = keepEntries;
  list->saved = tLetGo;
  tLetGo = list;
  CkptArm1(0, EndLetGoArm, list);
}

/*
** Does g now, or adds it to the thread's list when a pass is under way and
** g calls back or follows what does (what calls no owner's code goes now
** while nothing waits before it).  When the list cannot grow, what it holds
** is done now, under the lock, and so is g: the order stays.
*/
static void LetGoInOrder(const LetGo *g) {
  LetGoList *list = tLetGo;
  if (list && list->count == 0 && !g->fn)
    list = NULL;
  if (list && list->count == list->cap) {
    uint32_t cap = list->cap ? list->cap * 2 : 16;
    LetGo *items = (LetGo *)realloc(list->items, (size_t)cap * sizeof(LetGo));
    if (!items) {
      RunLetGo(list);
      list = NULL;
    } else {
      list->items = items;
      list->cap = cap;
    }
  }
  if (list)
    list->items[list->count++] = *g;
  else
    DoLetGo(g);
}

/*
** Releases one value of the slot: free callback, value zone, entry null.
** Under a pass the entry is cleared now (a live group, whose arrays a growth
** may copy) or at its turn (an unlinked group), and the rest waits.
*/
static void ReleaseValue(Xtra *slot, void **array) {
  void **entry = &array[slot->index];
  void *value = LoadEntry(array, slot->index);
  if (!value)
    return;
  LetGo g = {slot->freeFn, slot->freeData, value, slot->valueZone, entry, NULL};
  if (tLetGo && !tLetGo->keepEntries) {
    StoreEntry(array, slot->index, NULL);
    g.entry = NULL;
  }
  LetGoInOrder(&g);
}

void XtraReleaseItemValues(XConGroup *group, void **array) {
  XCon *con = group->con;
  for (uint32_t i = 0; i < con->rootCap; i++)
    if (SlotInUse(con->rootSlots[i]))
      ReleaseValue(con->rootSlots[i], array);
  for (uint32_t j = 0; j < group->subCap; j++)
    if (SlotInUse(group->subSlots[j]))
      ReleaseValue(group->subSlots[j], array);
}

/* Runs fn over the items of group, or of every group when group is null. */
static void EachItem(XCon *con, XConGroup *group, XConItemFunc fn) {
  if (!con->enumerator)
    return;
  if (group) {
    con->enumerator(group->key, fn);
    return;
  }
  for (ENode *n = con->groups.head; n->succ; n = n->succ)
    con->enumerator(((XConGroup *)n)->key, fn);
}

/* Ends a slot record's use for good: its value zone goes. */
static void DropSlotParts(Xtra *slot) {
  __atomic_store_n(&slot->inUse, 0, __ATOMIC_RELEASE);
  BZDestroy(slot->valueZone);
  slot->valueZone = NULL;
  slot->threadSafe = 0;
}

static void FreeRetired(XConGroup *group) {
  while (group->retired) {
    XConRetired *r = group->retired;
    group->retired = r->next;
    BZDestroy(r->zone);
    FreeHeap(r, sizeof(XConRetired));
  }
}

/* ---- Per-item callbacks -------------------------------------------------- */

static void ClearEntryItem(XConGroup *group, void *item) {
  void **array = XtraLoadArray(item);
  if (array)
    StoreEntry(array, group->con->current->index, NULL);
}

static void ClearValueItem(XConGroup *group, void *item) {
  void **array = XtraLoadArray(item);
  if (array)
    ReleaseValue(group->con->current, array);
}

/*
** The values a slot's free lets go: all of one slot, whose free callback
** runs on each in order once the lock is left.  A value a record, not a
** LetGo: a slot on every polygon of a large mesh lists millions of them.
** Taken from the C run time like the LetGo list, for the same reasons.
*/
typedef struct ValueList {
  Xtra *slot;
  void **values;
  size_t count, cap;
  struct ValueList *saved; /* the thread's list before this pass's */
} ValueList;

static thread_local ValueList *tValues;

static void RunValues(ValueList *list) {
  for (size_t i = 0; i < list->count; i++)
    list->slot->freeFn(list->values[i], list->slot->freeData);
  free(list->values);
  list->values = NULL;
  list->count = list->cap = 0;
}

static void EndValuesArm(void *p) {
  ValueList *list = (ValueList *)p;
  tValues = list->saved;
  RunValues(list);
}

/* The values stay in place: the slot's zone goes whole once the callbacks ran.  When the list
   cannot grow, what it holds and this value are let go now, under the lock, in order. */
static void FreeCallbackItem(XConGroup *group, void *item) {
  Xtra *slot = group->con->current;
  void **array = XtraLoadArray(item);
  if (!array || !slot->freeFn)
    return;
  void *value = LoadEntry(array, slot->index);
  if (!value)
    return;
  ValueList *list = tValues;
  if (list && list->count == list->cap) {
    size_t cap = list->cap ? list->cap * 2 : 64;
    void **values = (void **)realloc(list->values, cap * sizeof(void *));
    if (!values) {
      RunValues(list);
      list = NULL;
    } else {
      list->values = values;
      list->cap = cap;
    }
  }
  if (list)
    list->values[list->count++] = value;
  else
    slot->freeFn(value, slot->freeData);
}

static void ReleaseAllItem(XConGroup *group, void *item) {
  void **array = XtraLoadArray(item);
  if (!array)
    return;
  XtraReleaseItemValues(group, array);
  LetGo g = {NULL, NULL, NULL, NULL, NULL, item};
  LetGoInOrder(&g);
}

static void CountItem(XConGroup *group, void *item) {
  group->itemCount++;
}

/* Gives the item its array of the new length, with its values where they now belong. */
static void RegrowItem(XConGroup *group, void *item) {
  const XConGrowth *g = &group->con->growth;
  void **fresh = (void **)BZAlloc(group->newZone);
  void **old = XtraLoadArray(item);
  if (old) {
    if (g->group) {
      /* Sub growth: the old entries keep their places. */
      for (uint32_t i = 0; i < g->oldRoot + g->oldCap; i++)
        fresh[i] = LoadEntry(old, i);
    } else {
      for (uint32_t i = 0; i < g->oldRoot; i++)
        fresh[i] = LoadEntry(old, i);
      for (uint32_t j = 0; j < group->subCap; j++)
        fresh[g->newRoot + j] = LoadEntry(old, g->oldRoot + j);
    }
  }
  XtraStoreArray(item, fresh);
}

/* ---- Slot search and growth ---------------------------------------------- */

/* The groups a growth touches: the one group, or every group of the container. */
#define FOR_AFFECTED(con, g, h)                                                   \
  for (XConGroup *h = (g) ? (g) : (XConGroup *)(con)->groups.head;               \
       (g) ? h != NULL : ((ENode *)h)->succ != NULL;                              \
       h = (g) ? NULL : (XConGroup *)((ENode *)h)->succ)

/* Armed for failure: undoes what the growth in progress has made. */
static void UndoGrowth(void *conp) {
  XCon *con = (XCon *)conp;
  XConGrowth *g = &con->growth;
  if (!g->active)
    return;
  g->active = 0;
  for (uint32_t j = g->oldCap; j < g->newCap; j++)
    if (g->slots[j])
      BZFree(gSlotZone, g->slots[j]);
  FOR_AFFECTED(con, g->group, h) {
    BZDestroy(h->newZone);
    h->newZone = NULL;
    FreeHeap(h->retiring, sizeof(XConRetired));
    h->retiring = NULL;
  }
  FreeHeap(g->slots, (size_t)g->newCap * sizeof(Xtra *));
  g->slots = NULL;
}

/* Entries an item zone's arrays are given room for, for arrays of length entries. */
static inline uint32_t RoomFor(uint32_t length) {
  return length > XCON_ROOM_MIN ? length : XCON_ROOM_MIN;
}

/*
** Whether group h keeps its arrays through a growth to newCap slots: its
** entries stay where they are (a sub growth, or a root growth of a group
** without sub slots) and its arrays have room for the new length.
*/
static inline int32_t KeepsArrays(const XCon *con, const XConGroup *grown, const XConGroup *h,
                                  uint32_t newCap) {
  if (grown)
    return con->rootCap + newCap <= h->room;
  return h->subCap == 0 && newCap <= h->room;
}

/* Grows the root slots (group null) or the group's sub slots; the first new slot. */
static Xtra *Grow(XCon *con, XConGroup *group) {
  XConGrowth *g = &con->growth;
  uint32_t oldCap = group ? group->subCap : con->rootCap;
  uint32_t newCap = oldCap == 0 ? 1 : oldCap <= 4000 ? oldCap * 2 : oldCap + 1000;
  Xtra **oldSlots = group ? group->subSlots : con->rootSlots;

  memset(g, 0, sizeof *g);
  g->group = group;
  g->oldCap = oldCap;
  g->newCap = newCap;
  g->oldRoot = con->rootCap;
  g->newRoot = group ? con->rootCap : newCap;
  g->slots = (Xtra **)StdAlloc((size_t)newCap * sizeof(Xtra *));
  g->active = 1;
  CkptArm1(0, UndoGrowth, con);
  if (oldCap)
    memcpy(g->slots, oldSlots, (size_t)oldCap * sizeof(Xtra *));

  /* Replacement zones with room for every item and every docket-held array. */
  FOR_AFFECTED(con, group, h) {
    if (KeepsArrays(con, group, h, newCap))
      continue;
    uint32_t length = group ? con->rootCap + newCap : newCap + h->subCap;
    h->newRoom = RoomFor(length);
    h->newZone = BZCreate((size_t)h->newRoom * sizeof(void *));
    if (h->itemZone)
      h->retiring = (XConRetired *)StdAlloc(sizeof(XConRetired));
    h->itemCount = 0;
    if (con->enumerator)
      con->enumerator(h->key, CountItem);
    h->itemCount += XtraDocketHeld(h);
    BZPreAlloc(h->newZone, h->itemCount);
  }
  for (uint32_t j = oldCap; j < newCap; j++) {
    Xtra *slot = (Xtra *)BZAlloc(gSlotZone);
    slot->con = con;
    slot->group = group;
    slot->index = group ? con->rootCap + j : j;
    slot->handedOut = 0;
    g->slots[j] = slot;
  }

  /* Nothing fails from here on. */
  g->active = 0;
  FreeHeap(oldSlots, (size_t)oldCap * sizeof(Xtra *));
  if (group) {
    group->subSlots = g->slots;
    group->subCap = newCap;
    if (newCap > con->maxSubCap)
      con->maxSubCap = newCap;
    group->subHint = (int32_t)oldCap + 1;
  } else {
    con->rootSlots = g->slots;
    con->rootCap = newCap;
    con->rootHint = (int32_t)oldCap + 1;
  }
  con->current = g->slots[oldCap];
  FOR_AFFECTED(con, group, h) {
    if (!h->newZone)
      continue; /* keeps its arrays: the new entries are null already */
    EachItem(con, h, RegrowItem);
    XtraDocketRenew(h, h->newZone);
    /* Only now that every item has its new array may a reader see a new index. */
    if (!group)
      for (uint32_t j = 0; j < h->subCap; j++)
        __atomic_store_n(&h->subSlots[j]->index, newCap + j, __ATOMIC_RELEASE);
    if (h->itemZone) {
      h->retiring->zone = h->itemZone;
      h->retiring->next = h->retired;
      h->retired = h->retiring;
      h->retiring = NULL;
    }
    h->itemZone = h->newZone;
    h->room = h->newRoom;
    h->newZone = NULL;
  }
  g->slots = NULL;
  return con->current;
}

/* A slot not in use among the root slots (group null) or the group's sub slots. */
static Xtra *FindFreeSlot(XCon *con, XConGroup *group) {
  Xtra **slots = group ? group->subSlots : con->rootSlots;
  uint32_t cap = group ? group->subCap : con->rootCap;
  int32_t *hint = group ? &group->subHint : &con->rootHint;
  (*hint)++;
  if (*hint >= 0 && (uint32_t)*hint < cap && SlotFree(slots[*hint]))
    return slots[*hint];
  for (uint32_t i = 0; i < cap; i++)
    if (SlotFree(slots[i])) {
      *hint = (int32_t)i;
      return slots[i];
    }
  return Grow(con, group);
}

/* ---- Start-up ------------------------------------------------------------ */

static void UndoStart(void) {
  BZDestroy(gSlotZone);
  gSlotZone = NULL;
  if (gXtraListLock)
    MTDestroyLock(gXtraListLock);
  gXtraListLock = NULL;
  gStartCount = 0;
}

int32_t XConStartup(void) {
  if (gStartCount++ > 0)
    return 1;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm0(0, UndoStart);
  gXtraListLock = MTCreateLock();
  gSlotZone = BZCreateMT(sizeof(Xtra));
  CkptEnd();
  return 1;
}

static void DestroyContainer(XCon *con) {
  if (con->rootCap || con->maxSubCap)
    DBLprintf(4, "xtra [%s], max root: %2d, max sub: %d\n", ID4String(con->key),
              (int)con->rootCap, (int)con->maxSubCap);
  while (con->groups.head->succ)
    XConRemoveGroup((XConGroup *)con->groups.head, 1);
  for (uint32_t i = 0; i < con->rootCap; i++)
    DropSlotParts(con->rootSlots[i]);
  FreeHeap(con->rootSlots, (size_t)con->rootCap * sizeof(Xtra *));
  LMapDestroy(con->groupsByKey);
  MTDestroyCriticalSection(con->lock);
  FreeHeap(con, sizeof(XCon));
}

void XConShutdown(void) {
  if (gStartCount == 0 || --gStartCount > 0)
    return;
  for (;;) {
    XtraListLock();
    XCon *con = (XCon *)RemHead(&gContainers);
    XtraListUnlock();
    if (!con)
      break;
    DestroyContainer(con);
  }
  XtraDocketFreeAll();
  /* The slot records go with their zone. */
  BZDestroy(gSlotZone);
  gSlotZone = NULL;
  MTDestroyLock(gXtraListLock);
  gXtraListLock = NULL;
}

/* ---- Containers, groups and items ---------------------------------------- */

static void LMapDestroyArm(void *map) {
  LMapDestroy((LMap *)map);
}

XCon *XConCreateR(int32_t key, XConEnumFunc enumerator, void *data) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  XCon *con = (XCon *)StdAlloc(sizeof(XCon));
  CkptArm2PS(0, StdFreeArm, con, sizeof(XCon));
  con->key = (uint32_t)key;
  con->enumerator = enumerator;
  con->data = data;
  NewList(&con->groups);
  con->groupsByKey = LMapCreate(4);
  CkptArm1(0, LMapDestroyArm, con->groupsByKey);
  con->lock = MTCreateCriticalSection();
  if (!con->lock)
    CkptRecover(KXe_OUTOFMEMORY);
  XtraListLock();
  AddTail(&gContainers, &con->node);
  XtraListUnlock();
  CkptEnd();
  return con;
}

static void ZoneDestroyArm(void *location) {
  BZ **zone = (BZ **)location;
  BZDestroy(*zone);
  *zone = NULL;
}

XConGroup *XConAddGroup(XCon *con, void *groupKey) {
  if (!con)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  XConGroup *group = (XConGroup *)StdAlloc(sizeof(XConGroup));
  CkptArm2PS(0, StdFreeArm, group, sizeof(XConGroup));
  group->con = con;
  group->key = groupKey;
  LockArmed(con);
  if (con->rootCap) {
    group->room = RoomFor(con->rootCap);
    group->itemZone = BZCreate((size_t)group->room * sizeof(void *));
    CkptArm1(0, ZoneDestroyArm, &group->itemZone);
  }
  if (LMapSet(con->groupsByKey, groupKey, group) < 0)
    CkptRecover(KXe_OUTOFMEMORY);
  AddTail(&con->groups, &group->node);
  CkptEnd();
  return group;
}

void XConRemoveGroup(XConGroup *group, int32_t freeValues) {
  if (!group)
    return;
  XCon *con = group->con;
  LetGoList letGo = {NULL, 0, 0, 0, NULL};
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  BeginLetGo(&letGo, 1);
  LockArmed(con);
  Remove(&group->node);
  LMapUnset(con->groupsByKey, group->key);
  BZ *zone = group->itemZone;
  group->itemZone = NULL;
  if (freeValues)
    EachItem(con, group, ReleaseAllItem);
  CkptEnd();
  EndLetGo(&letGo);

  for (uint32_t j = 0; j < group->subCap; j++) {
    DropSlotParts(group->subSlots[j]);
    BZFree(gSlotZone, group->subSlots[j]);
  }
  FreeHeap(group->subSlots, (size_t)group->subCap * sizeof(Xtra *));
  XtraDocketOrphan(group);
  BZDestroy(zone);
  /* The owner is going: no reader can still hold an array of an earlier size. */
  FreeRetired(group);
  FreeHeap(group, sizeof(XConGroup));
}

void XConAddItem(XConGroup *group, void *item) {
  if (!group || !item)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  LockArmed(group->con);
  XtraStoreArray(item, group->itemZone ? (void **)BZAlloc(group->itemZone) : NULL);
  CkptEnd();
}

void XConPrepareAddItems(XConGroup *group, int32_t n) {
  if (!group || n <= 0)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  LockArmed(group->con);
  if (group->itemZone)
    BZPreAlloc(group->itemZone, n);
  CkptEnd();
}

void XConRemoveItem(XConGroup *group, void *item) {
  if (!group || !item)
    return;
  LetGoList letGo = {NULL, 0, 0, 0, NULL};
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  BeginLetGo(&letGo, 0);
  LockArmed(group->con);
  void **array = XtraLoadArray(item);
  if (array) {
    XtraReleaseItemValues(group, array);
    XtraStoreArray(item, NULL);
    BZFree(group->itemZone, array);
  }
  CkptEnd();
  EndLetGo(&letGo);
}

/* ---- Slots --------------------------------------------------------------- */

static XCon *FindContainer(uint32_t key) {
  XCon *found = NULL;
  XtraListLock();
  for (ENode *n = gContainers.head; n->succ; n = n->succ)
    if (((XCon *)n)->key == key) {
      found = (XCon *)n;
      break;
    }
  XtraListUnlock();
  return found;
}

XCon *XConFind(int32_t key) { return FindContainer((uint32_t)key); }

XCon *XConFindOrCreate(int32_t key, XConEnumFunc enumerator, void *data) {
  XCon *con = FindContainer((uint32_t)key);
  return con ? con : XConCreateR(key, enumerator, data);
}

Xtra *XtraAlloc(int32_t key, void *groupKey, int32_t valueSize, XtraFreeFunc freeFn,
                void *freeData) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  if (valueSize < 0)
    XTRA_CHECK_FAILED(KXe_BADARG);
  XCon *con = FindContainer((uint32_t)key);
  if (!con || !gSlotZone)
    XTRA_CHECK_FAILED(KXe_NOTFOUND);
  LockArmed(con);
  XConGroup *group = NULL;
  if (groupKey) {
    void *found = NULL;
    if (!LMapGet(con->groupsByKey, groupKey, &found))
      XTRA_CHECK_FAILED(KXe_NOTFOUND);
    group = (XConGroup *)found;
  }
  Xtra *slot = FindFreeSlot(con, group);
  __atomic_store_n(&slot->inUse, 1, __ATOMIC_RELEASE);
  CkptArm2PI(0, CkptAssignInt, &slot->inUse, 0);
  slot->freeFn = freeFn;
  slot->freeData = freeData;
  if (valueSize > 0) {
    slot->valueZone = BZCreate((size_t)valueSize);
    CkptArm1(0, ZoneDestroyArm, &slot->valueZone);
  }
  con->current = slot;
  /* A reused slot's entries start empty.  One never given out has none to clear: every
  ** array comes zeroed from its zone, an entry is written only through its slot, and a
  ** growth copies it to the slot's new index (the flag goes with the slot, not the index). */
  if (slot->handedOut)
    EachItem(con, group, ClearEntryItem);
  slot->handedOut = 1;
  if (group)
    group->subInUse++;
  else
    con->rootInUse++;
  CkptEnd();
  return slot;
}

/* The end of a slot's free: its zone goes, then the record may be taken again. */
static void EndFree(void *p) {
  Xtra *slot = (Xtra *)p;
  BZDestroy(slot->valueZone);
  slot->valueZone = NULL;
  slot->threadSafe = 0;
  __atomic_store_n(&slot->inUse, 0, __ATOMIC_RELEASE);
}

/* The record stays taken until the callbacks and the zone are done (SLOT_FREEING), so the
   free may run beside another thread's use of the container: an allocation meanwhile takes
   another record, and the free's callbacks and zone stay the slot's own. */
static void FreeSlot(Xtra *slot, int32_t callbacks) {
  int32_t inUse = 1;
  if (!slot || !__atomic_compare_exchange_n(&slot->inUse, &inUse, SLOT_FREEING, 0,
                                            __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
    return;
  XCon *con = slot->con;
  ValueList values = {slot, NULL, 0, 0, tValues};
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(0, EndFree, slot);
  tValues = &values;
  CkptArm1(0, EndValuesArm, &values);
  LockArmed(con);
  if (slot->group)
    slot->group->subInUse--;
  else
    con->rootInUse--;
  con->current = slot;
  /* Without a free callback the values need no visit: the zone goes whole below. */
  if (callbacks && slot->freeFn)
    EachItem(con, slot->group, FreeCallbackItem);
  CkptEnd();
  EndValuesArm(&values);
  EndFree(slot);
}

void XtraFree(Xtra *slot) { FreeSlot(slot, 1); }
void XtraFreeWhole(Xtra *slot) { FreeSlot(slot, 0); }

void XtraClear(Xtra *slot) {
  if (!slot)
    return;
  LetGoList letGo = {NULL, 0, 0, 0, NULL};
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  BeginLetGo(&letGo, 0);
  LockArmed(slot->con);
  slot->con->current = slot;
  EachItem(slot->con, slot->group, ClearValueItem);
  CkptEnd();
  EndLetGo(&letGo);
}

void XtraThreadSafety(Xtra *slot) {
  if (slot)
    slot->threadSafe = 1;
}

void *XtraGetAlloc(Xtra *slot, void *item) {
  if (!slot || !item)
    return NULL;
  void **entry = EntryOf(slot, item);
  if (!entry)
    return NULL;
  void *value = __atomic_load_n(entry, __ATOMIC_ACQUIRE);
  if (value || !slot->valueZone)
    return value;
  if (!slot->threadSafe) {
    value = BZAlloc(slot->valueZone);
    __atomic_store_n(entry, value, __ATOMIC_RELEASE);
    return value;
  }
  /* Under the container's lock, in the item's array as it is now: a growth
  ** copies every item's array under that lock, and a value stored into an
  ** array it had already copied would be lost. */
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  LockArmed(slot->con);
  entry = EntryOf(slot, item);
  value = entry ? __atomic_load_n(entry, __ATOMIC_ACQUIRE) : NULL;
  if (entry && !value) {
    value = BZAlloc(slot->valueZone);
    __atomic_store_n(entry, value, __ATOMIC_RELEASE);
  }
  CkptEnd();
  return value;
}

/*
** Makes the missing values of the listed items from one run of the zone
** (a second listing of an item finds its value made: the run's spare
** records go back to the zone); values[i], when asked, the item's value.
** The slot's index is read once: no growth renumbers it meanwhile (the
** container's lock is held, or the caller keeps the slot's items to
** itself as for XtraGetAlloc).  Raises 0x80000002 before anything is
** stored.
*/
static void MakeMissing(Xtra *slot, void *const *items, uint32_t count, void **values) {
  const uint32_t index = __atomic_load_n(&slot->index, __ATOMIC_ACQUIRE);
  int64_t missing = 0;
  for (uint32_t i = 0; i < count; i++) {
    void **array = items[i] ? XtraLoadArray(items[i]) : NULL;
    missing += array && !__atomic_load_n(array + index, __ATOMIC_RELAXED);
  }
  unsigned char *next = missing ? (unsigned char *)BZAllocRun(slot->valueZone, missing) : NULL;
  const size_t stride = (size_t)slot->valueZone->recordSize + 8;
  for (uint32_t i = 0; i < count; i++) {
    void **array = items[i] ? XtraLoadArray(items[i]) : NULL;
    void *value = array ? __atomic_load_n(array + index, __ATOMIC_ACQUIRE) : NULL;
    if (array && !value && next) {
      value = next;
      next += stride;
      missing--;
      __atomic_store_n(array + index, value, __ATOMIC_RELEASE);
    }
    if (values)
      values[i] = value;
  }
  for (; next && missing > 0; missing--, next += stride)
    BZFree(slot->valueZone, next);
}

/* Lists from which MakeMissing is shared out over the pool, and its most shares. */
static const uint32_t kSharedMake = 4096;
static const uint32_t kMostMakeShares = 64;

/* The list cut into shares of consecutive items: per share its missing values, then its first
** slot of the run; whether a share met an item already made by another listing. */
struct MakeShares {
  Xtra *slot;
  void *const *items;
  void **values;
  uint32_t count, shares, index;
  unsigned char *run;
  int64_t total; /* the run's records */
  size_t stride;
  int32_t listedTwice;
  bool writeAhead; /* FetchAhead asks for the entries owned */
  int64_t missing[kMostMakeShares];
  int64_t first[kMostMakeShares];
};

static uint32_t MakeShareStart(const MakeShares *s, uint32_t k) {
  return (uint32_t)((uint64_t)s->count * k / s->shares);
}

/* A pool task: share k's missing values counted. */
static void CountShare(void *data, int32_t k) {
  MakeShares *s = (MakeShares *)data;
  int64_t missing = 0;
  for (uint32_t i = MakeShareStart(s, (uint32_t)k), to = MakeShareStart(s, (uint32_t)k + 1); i < to;
       i++) {
    void **array = s->items[i] ? XtraLoadArray(s->items[i]) : NULL;
    missing += array && !__atomic_load_n(array + s->index, __ATOMIC_RELAXED);
  }
  s->missing[k] = missing;
}

/* How far ahead of the fill its items are asked for: an item's record kAheadItem on, the entry
** of its array kAheadEntry on. */
static const uint32_t kAheadItem = 16, kAheadEntry = 8;

/* Whether the processor takes PREFETCHW: a line asked for ahead of a write comes owned. */
static bool TakesWritePrefetch() {
  unsigned a, b, c, d;
  return __get_cpuid(0x80000001, &a, &b, &c, &d) && (c & bit_PRFCHW);
}

/*
** The fill's exchange on an item's entry waits for every load before it, so each item would
** wait for its own misses in turn.  The items further on are asked for ahead of it: their
** records, then the entries of their arrays, owned where the processor can, so the exchange
** finds its line ready to write.
*/
static inline void FetchAhead(const MakeShares *s, void *item) {
  void **array = item ? __atomic_load_n(XtraItemField(item), __ATOMIC_RELAXED) : NULL;
  if (!array)
    return;
  if (s->writeAhead)
    asm volatile("prefetchw %0" : : "m"(array[s->index]));
  else
    __builtin_prefetch(array + s->index, 1);
}

/* A pool task: share k's slots of the run tied, and given in list order to its items without a
** value (an item listed twice, whose value this run made, is noted: the caller then gives them
** out again). */
static void FillShare(void *data, int32_t k) {
  MakeShares *s = (MakeShares *)data;
  int64_t from = s->first[k];
  BZRunTie(s->slot->valueZone, s->run, from, from + s->missing[k]);
  unsigned char *next = s->run + (size_t)from * s->stride;
  const uintptr_t low = (uintptr_t)s->run, high = low + (uintptr_t)s->total * s->stride;
  const uint32_t to = MakeShareStart(s, (uint32_t)k + 1);
  const uint32_t far = to > kAheadItem ? to - kAheadItem : 0;
  const uint32_t near = to > kAheadEntry ? to - kAheadEntry : 0;
  for (uint32_t i = MakeShareStart(s, (uint32_t)k); i < to; i++) {
    if (i < far && s->items[i + kAheadItem])
      __builtin_prefetch(XtraItemField(s->items[i + kAheadItem]));
    if (i < near)
      FetchAhead(s, s->items[i + kAheadEntry]);
    void **array = s->items[i] ? XtraLoadArray(s->items[i]) : NULL;
    void *value = array ? __atomic_load_n(array + s->index, __ATOMIC_ACQUIRE) : NULL;
    if ((uintptr_t)value >= low && (uintptr_t)value < high) {
      __atomic_store_n(&s->listedTwice, 1, __ATOMIC_RELAXED);
    } else if (array && !value) {
      void *expected = NULL;
      if (__atomic_compare_exchange_n(array + s->index, &expected, (void *)next, false,
                                      __ATOMIC_RELEASE, __ATOMIC_ACQUIRE)) {
        value = next;
        next += s->stride;
      } else {
        value = expected;
        __atomic_store_n(&s->listedTwice, 1, __ATOMIC_RELAXED);
      }
    }
    if (s->values)
      s->values[i] = value;
  }
}

/*
** MakeMissing in shares of the list on the pool: the missing values
** counted per share, one open run made, then each share ties its part of
** the run and gives it out in list order, so every item gets the value the
** one-thread pass gives it.  An item listed twice is not seen in that
** pass: when a share meets one, the run's values are taken back and given
** out again on this thread as MakeMissing gives them.  0 when the pool
** does not run or the run is not made (nothing made); raises 0x80000002
** before anything is stored.
*/
static int32_t MakeMissingShared(Xtra *slot, void *const *items, uint32_t count, void **values,
                                 uint32_t shares) {
  MakeShares s;
  s.slot = slot, s.items = items, s.values = values, s.count = count, s.shares = shares;
  s.index = __atomic_load_n(&slot->index, __ATOMIC_ACQUIRE);
  s.run = NULL;
  s.total = 0;
  s.stride = (size_t)slot->valueZone->recordSize + 8;
  s.listedTwice = 0;
  static const bool writeAhead = TakesWritePrefetch();
  s.writeAhead = writeAhead;
  if (!MTPoolRun(CountShare, &s, (int32_t)shares))
    return 0;
  int64_t missing = 0;
  for (uint32_t k = 0; k < shares; k++)
    s.first[k] = missing, missing += s.missing[k];
  if (!missing) {
    for (uint32_t i = 0; values && i < count; i++) {
      void **array = items[i] ? XtraLoadArray(items[i]) : NULL;
      values[i] = array ? __atomic_load_n(array + s.index, __ATOMIC_ACQUIRE) : NULL;
    }
    return 1;
  }
  s.total = missing;
  s.run = (unsigned char *)BZAllocRunOpen(slot->valueZone, missing);
  if (!s.run)
    return 0;
  if (!MTPoolRun(FillShare, &s, (int32_t)shares))
    for (uint32_t k = 0; k < shares; k++)
      FillShare(&s, (int32_t)k);
  if (!s.listedTwice)
    return 1;
  const unsigned char *end = s.run + (size_t)missing * s.stride;
  for (uint32_t i = 0; i < count; i++) {
    void **array = items[i] ? XtraLoadArray(items[i]) : NULL;
    unsigned char *value =
        array ? (unsigned char *)__atomic_load_n(array + s.index, __ATOMIC_ACQUIRE) : NULL;
    if (value >= s.run && value < end)
      __atomic_store_n(array + s.index, (void *)NULL, __ATOMIC_RELEASE);
  }
  unsigned char *next = s.run;
  for (uint32_t i = 0; i < count; i++) {
    void **array = items[i] ? XtraLoadArray(items[i]) : NULL;
    void *value = array ? __atomic_load_n(array + s.index, __ATOMIC_ACQUIRE) : NULL;
    if (array && !value) {
      value = next;
      next += s.stride;
      missing--;
      __atomic_store_n(array + s.index, value, __ATOMIC_RELEASE);
    }
    if (values)
      values[i] = value;
  }
  for (; missing > 0; missing--, next += s.stride)
    BZFree(slot->valueZone, next);
  return 1;
}

/* MakeMissing, in shares when the list is long enough and several are asked for. */
static void MakeMissingIn(Xtra *slot, void *const *items, uint32_t count, void **values,
                          uint32_t shares) {
  if (shares > kMostMakeShares)
    shares = kMostMakeShares;
  if (count < kSharedMake || shares < 2 || !MakeMissingShared(slot, items, count, values, shares))
    MakeMissing(slot, items, count, values);
}

void XtraGetAllocItems(Xtra *slot, void *const *items, uint32_t count, void **values) {
  XtraGetAllocItemsShared(slot, items, count, values, 1);
}

void XtraGetAllocItemsShared(Xtra *slot, void *const *items, uint32_t count, void **values,
                             uint32_t shares) {
  if (!slot || !items)
    return;
  if (!slot->valueZone || !slot->threadSafe) {
    if (slot->valueZone) {
      MakeMissingIn(slot, items, count, values, shares);
      return;
    }
    for (uint32_t i = 0; values && i < count; i++)
      values[i] = XtraFastGetDB(slot, items[i]);
    return;
  }
  /* One trip through the container's lock, as XtraGetAlloc's for one value. */
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  LockArmed(slot->con);
  MakeMissingIn(slot, items, count, values, shares);
  CkptEnd();
}

void *XtraFastGetDB(Xtra *slot, void *item) {
  if (!slot || !item)
    return NULL;
  void **entry = EntryOf(slot, item);
  return entry ? __atomic_load_n(entry, __ATOMIC_ACQUIRE) : NULL;
}

void *XtraOptGetDB(Xtra *slot, void *item) {
  return XtraFastGetDB(slot, item);
}

void XtraSet(Xtra *slot, void *item, void *value) {
  if (!slot || !item || !SlotInUse(slot))
    return;
  void **entry = EntryOf(slot, item);
  if (!entry)
    return;
  void *old = __atomic_load_n(entry, __ATOMIC_ACQUIRE);
  if (old) {
    if (slot->freeFn)
      slot->freeFn(old, slot->freeData);
    if (slot->valueZone)
      BZFree(slot->valueZone, old);
  }
  __atomic_store_n(entry, value, __ATOMIC_RELEASE);
}

void XtraUnget(Xtra *slot, void *item) {
  if (!slot || !item)
    return;
  void **entry = EntryOf(slot, item);
  if (!entry)
    return;
  void *value = __atomic_load_n(entry, __ATOMIC_ACQUIRE);
  if (value && slot->valueZone)
    BZFree(slot->valueZone, value);
  __atomic_store_n(entry, NULL, __ATOMIC_RELEASE);
}

int32_t XtraItemIsManaged(void *item) {
  return item && XtraLoadArray(item) ? 1 : 0;
}
