/*
** The geometry cache's allocation slots: the slot of the calling thread and
** the take and give of polygons, hierarchy items and hierarchy build nodes.
**
** Not yet complete: vertices are not taken here yet, no block is chained
** into the list of its kind, and the memory limit, eviction and reload are
** still to come.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/mt.h>

#include "rndr/geocache_private.h"

/* The record kinds a slot hands out here. */
enum { KIND_POLY, KIND_ITEM, KIND_NODE };

/*
** GeoSlotFor (cache): the allocation slot of the calling thread: the shared
** slot while useSharedSlot is set or before the frame made the slots;
** otherwise the thread's claimed slot, claiming the first unclaimed one (and
** appending a new one when every slot is claimed) under the cache lock.
** Raises 0x80000002 when a new slot cannot be made.
*/
static GeoAllocSlot *ClaimSlot(GeoCache *cache, uint64_t self) {
  GeoAllocSlot *slot = NULL;
  for (uint32_t i = 0; i < cache->threadSlots.count && !slot; i++) {
    GeoAllocSlot *s = (GeoAllocSlot *)cache->threadSlots.elements[i];
    if (s && s->owner == 0)
      slot = s;
  }
  if (!slot) {
    /* The entry first, then its slot: a failure leaves every slot made in the list. */
    OrdAppend(&cache->threadSlots, NULL);
    slot = (GeoAllocSlot *)StdAlloc(sizeof(GeoAllocSlot));
    cache->threadSlots.elements[cache->threadSlots.count - 1] = slot;
  }
  slot->owner = self ? self : 1;
  return slot;
}

GeoAllocSlot *GeoSlotFor(GeoCache *cache) {
  if (cache->useSharedSlot || !cache->slotKey)
    return &cache->sharedSlot;
  GeoAllocSlot *slot = (GeoAllocSlot *)MTSlotGet(cache->slotKey);
  if (slot)
    return slot;
  const uint64_t self = (uint64_t)(uintptr_t)MTSysGetThreadID();
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  GeoCacheLock();
  CkptArm0(1, GeoCacheUnlock);
  slot = ClaimSlot(cache, self);
  CkptEnd();
  MTSlotSet(cache->slotKey, slot);
  return slot;
}

static void **FreeListOf(GeoAllocSlot *slot, int kind) {
  switch (kind) {
  case KIND_POLY: return (void **)&slot->freePolys;
  case KIND_ITEM: return (void **)&slot->freeItems;
  default: return (void **)&slot->freeNodes;
  }
}

/* The link of a free record: a polygon's and an item's next, a node's lane-0 child. */
static inline void **LinkOf(void *record, int kind) {
  return kind == KIND_NODE ? &((GeoMult *)record)->child[0] : (void **)record;
}

static void *Take(GeoCache *cache, int kind, size_t size) {
  GeoAllocSlot *slot = GeoSlotFor(cache);
  void **list = FreeListOf(slot, kind);
  if (!*list && slot != &cache->sharedSlot && *FreeListOf(&cache->sharedSlot, kind)) {
    GeoCacheLock();
    void **shared = FreeListOf(&cache->sharedSlot, kind);
    void *r = *shared;
    if (r) {
      *shared = *LinkOf(r, kind);
      if (kind == KIND_POLY && !*shared)
        cache->sharedSlot.freePolysTail = NULL;
      *LinkOf(r, kind) = NULL;
      *list = r;
    }
    GeoCacheUnlock();
  }
  if (!*list) {
    /* One block: the chain link and byte size (16 bytes, so nodes stay 16-aligned), then the records. */
    const size_t bytes = 16 + size * GEO_BLOCK_RECORDS;
    char *block = (char *)AllocHeap(bytes);
    if (!block)
      return NULL;
    ((void **)block)[0] = slot->blocks;
    ((size_t *)block)[1] = bytes;
    slot->blocks = block;
    char *first = block + 16;
    for (size_t i = 0; i + 1 < GEO_BLOCK_RECORDS; i++)
      *LinkOf(first + i * size, kind) = first + (i + 1) * size;
    *LinkOf(first + (GEO_BLOCK_RECORDS - 1) * size, kind) = *list;
    if (kind == KIND_POLY && !*list)
      slot->freePolysTail = (GeoPoly *)(first + (GEO_BLOCK_RECORDS - 1) * size);
    *list = first;
  }
  void *r = *list;
  *list = *LinkOf(r, kind);
  if (kind == KIND_POLY && !*list)
    slot->freePolysTail = NULL;
  memset(r, 0, size);
  return r;
}

static void Give(GeoCache *cache, int kind, void *record) {
  GeoAllocSlot *slot = GeoSlotFor(cache);
  void **list = FreeListOf(slot, kind);
  *LinkOf(record, kind) = *list;
  if (kind == KIND_POLY && !*list)
    slot->freePolysTail = (GeoPoly *)record;
  *list = record;
}

/*
** GeoPolyAlloc (cache): a zeroed polygon from the calling thread's slot;
** polyBytes +72.  GeoItemAlloc: a zeroed item; itemBytes +16.
** GeoMultAlloc: a zeroed build node; nodeBytes +144 and nNodes +1.  Each
** raises 0x80000002 when a new block cannot be allocated (null without a
** frame to take it).
*/
GeoPoly *GeoPolyAlloc(GeoCache *cache) {
  void *r = Take(cache, KIND_POLY, sizeof(GeoPoly));
  if (!r)
    return (GeoPoly *)(CkptRecover(KXe_OUTOFMEMORY), NULL);
  __atomic_fetch_add(&cache->polyBytes, (int64_t)sizeof(GeoPoly), __ATOMIC_RELAXED);
  return (GeoPoly *)r;
}

GeoItem *GeoItemAlloc(GeoCache *cache) {
  void *r = Take(cache, KIND_ITEM, sizeof(GeoItem));
  if (!r)
    return (GeoItem *)(CkptRecover(KXe_OUTOFMEMORY), NULL);
  __atomic_fetch_add(&cache->itemBytes, (int64_t)sizeof(GeoItem), __ATOMIC_RELAXED);
  return (GeoItem *)r;
}

GeoMult *GeoMultAlloc(GeoCache *cache) {
  void *r = Take(cache, KIND_NODE, sizeof(GeoMult));
  if (!r)
    return (GeoMult *)(CkptRecover(KXe_OUTOFMEMORY), NULL);
  __atomic_fetch_add(&cache->nodeBytes, (int64_t)sizeof(GeoMult), __ATOMIC_RELAXED);
  __atomic_fetch_add(&cache->nNodes, 1, __ATOMIC_RELAXED);
  return (GeoMult *)r;
}

/*
** GeoPolyListFree (cache, first): gives back a list of polygons linked
** through next (polyBytes -72 each).  GeoItemListFree: the same for items.
** GeoMultFree (cache, node): gives back one build node, not its children.
*/
void GeoPolyListFree(GeoCache *cache, GeoPoly *first) {
  int64_t n = 0;
  while (first) {
    GeoPoly *next = first->next;
    Give(cache, KIND_POLY, first);
    first = next;
    n++;
  }
  __atomic_fetch_sub(&cache->polyBytes, n * (int64_t)sizeof(GeoPoly), __ATOMIC_RELAXED);
}

void GeoItemListFree(GeoCache *cache, GeoItem *first) {
  int64_t n = 0;
  while (first) {
    GeoItem *next = first->next;
    Give(cache, KIND_ITEM, first);
    first = next;
    n++;
  }
  __atomic_fetch_sub(&cache->itemBytes, n * (int64_t)sizeof(GeoItem), __ATOMIC_RELAXED);
}

void GeoMultFree(GeoCache *cache, GeoMult *node) {
  Give(cache, KIND_NODE, node);
  __atomic_fetch_sub(&cache->nodeBytes, (int64_t)sizeof(GeoMult), __ATOMIC_RELAXED);
  __atomic_fetch_sub(&cache->nNodes, 1, __ATOMIC_RELAXED);
}
