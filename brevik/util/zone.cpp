/*
** Zone allocators (BZ), record caches (LeCache) and growing pools (GoPool).
**
** A zone is one heap block: a 32-byte header (list links, free-slot head,
** free-slot count) and then its slots, each an 8-byte link followed by the
** record.  A free slot's link points to the next free slot, a slot in use
** links back to its zone, so BZFree finds the zone from the record alone.
** Records are not padded to 8 bytes, so a link may sit at any address:
** links are read and written with memcpy.
**
** The allocator keeps zones with free slots in front of full ones and looks
** only at the first zone, so allocating and releasing are constant time.
** A run (BZAllocRun) is a zone of its own with exactly the slots asked for,
** all taken: its header keeps its slot count, so it is released, whole or
** record by record, as any zone.
** A checkpoint frame is opened only where a zone or pool block is made and
** a lock must be released on failure; the common path is a few loads and
** stores.
*/
#include "brevik/zone.h"

#include <string.h>

#include "brevik/ckpt.h"
#include "brevik/db.h"
#include "brevik/heap.h"

namespace {

struct Zone {
  ENode node;
  unsigned char *freeHead; /* first free slot, null when full */
  uint32_t freeCount;
  uint32_t slots; /* slots of this zone: slotsPerZone, or a run's count */
};
static_assert(sizeof(Zone) == 32, "zone header is 32 bytes");

struct PoolBlock {
  ENode node;
  unsigned char *next; /* next free byte */
  uint64_t left;       /* bytes left */
  uint64_t capacity;   /* bytes of data after the header */
};
static_assert(sizeof(PoolBlock) == 40, "pool block header is 40 bytes");

const uint64_t kZoneBytes = 16000;   /* the size a zone aims at */
const uint32_t kMinSlots = 10;
const uint64_t kPoolBlockBytes = 8192;
const uint64_t kPoolSpentBelow = 128; /* a block with less left is spent */

/* A request this large can never be met; it is reported as exhaustion. */
const uint64_t kHugeRequest = UINT64_C(1) << 62;

inline void *LoadLink(const unsigned char *slot) {
  void *link;
  memcpy(&link, slot, sizeof link);
  return link;
}

inline void StoreLink(unsigned char *slot, const void *link) {
  memcpy(slot, &link, sizeof link);
}

inline uint64_t SlotBytes(const BZ *bz) {
  return bz->recordSize + 8;
}

inline size_t ZoneBytes(const BZ *bz, uint64_t slots) {
  return (size_t)(SlotBytes(bz) * slots + sizeof(Zone));
}

inline bool ListEmpty(const EList *list) {
  return list->head->succ == NULL;
}

/* ---- Zones --------------------------------------------------------------- */

/*
** Makes a zone at the front of the list with every slot free, chained from
** the last slot backwards.  A heap failure raises 0x80000002 into the
** innermost frame; null when none takes it.
*/
Zone *MakeZone(BZ *bz) {
  size_t bytes = ZoneBytes(bz, bz->slotsPerZone);
  Zone *zone = (Zone *)AllocHeap(bytes);
  if (!zone) {
    RipcordArmCleanup(bytes);
    return NULL;
  }
  uint64_t stride = SlotBytes(bz);
  unsigned char *slot = (unsigned char *)(zone + 1);
  unsigned char *previous = NULL;
  for (uint32_t i = 0; i < bz->slotsPerZone; i++, slot += stride) {
    StoreLink(slot, previous);
    previous = slot;
  }
  zone->freeHead = previous;
  zone->freeCount = bz->slotsPerZone;
  zone->slots = bz->slotsPerZone;
  AddHead(&bz->zones, &zone->node);
  bz->zoneCount++;
  return zone;
}

/* The first zone when it has a free slot, else null. */
inline Zone *OpenZone(BZ *bz) {
  if (ListEmpty(&bz->zones))
    return NULL;
  Zone *zone = (Zone *)bz->zones.head;
  return zone->freeCount ? zone : NULL;
}

void *TakeSlot(BZ *bz, Zone *zone) {
  unsigned char *slot = zone->freeHead;
  zone->freeHead = (unsigned char *)LoadLink(slot);
  StoreLink(slot, zone);
  void *record = slot + 8;
  memset(record, 0, bz->recordSize);
  if (--zone->freeCount == 0) {
    Remove(&zone->node);
    AddTail(&bz->zones, &zone->node);
  }
  return record;
}

void ReleaseZones(BZ *bz) {
  ENode *node;
  while ((node = RemHead(&bz->zones)) != NULL) {
    FreeHeap(node, ZoneBytes(bz, ((Zone *)node)->slots));
    bz->zoneCount--;
  }
}

/* The zone of a run from its first record. */
inline Zone *RunZone(void *first) {
  return (Zone *)((unsigned char *)first - 8) - 1;
}

/* Ties the run's slots from .. to-1 to its zone. */
void TieSlots(BZ *bz, Zone *zone, uint64_t from, uint64_t to) {
  const uint64_t stride = SlotBytes(bz);
  unsigned char *slot = (unsigned char *)(zone + 1) + from * stride;
  for (uint64_t i = from; i < to; i++, slot += stride)
    StoreLink(slot, zone);
}

/*
** Makes a run of count slots, every one taken and zero-filled (the heap's
** zeroed block: a large one comes from the kernel untouched), filed behind
** the open zones, its slots tied unless it is left open; its first record.
** A heap failure raises 0x80000002 into the innermost frame; null when
** none takes it.
*/
unsigned char *MakeRun(BZ *bz, uint64_t count, bool open = false) {
  size_t bytes = ZoneBytes(bz, count);
  Zone *zone = (Zone *)StdAlloc(bytes);
  if (!zone)
    return NULL;
  unsigned char *first = (unsigned char *)(zone + 1);
  if (!open)
    TieSlots(bz, zone, 0, count);
  zone->freeHead = NULL;
  zone->freeCount = 0;
  zone->slots = (uint32_t)count;
  AddTail(&bz->zones, &zone->node);
  bz->zoneCount++;
  return first + 8;
}

/* Creation shared by both forms; `locked` adds the allocator's lock. */
BZ *CreateZoneAllocator(size_t recordSize, bool locked) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  if (recordSize > kHugeRequest)
    RipcordArmCleanup(recordSize);
  BZ *bz = (BZ *)StdAlloc(sizeof(BZ));
  CkptArm2PS(0, StdFreeArm, bz, sizeof(BZ));
  bz->recordSize = recordSize < 4 ? 4 : recordSize;
  NewList(&bz->zones);
  bz->lock = NULL;
  if (locked)
    bz->lock = MTCreateLock();
  uint64_t fit = kZoneBytes / (bz->recordSize + 8);
  if (fit < kMinSlots - 1) {
    bz->slotsPerZone = kMinSlots;
    DBprintf("oversize zone: %d obj size * %d slots = %d bytes\n", (int)recordSize, (int)kMinSlots,
             (int)(recordSize * kMinSlots + 112));
  } else {
    bz->slotsPerZone = (uint32_t)(fit + 1 < kMinSlots ? kMinSlots : fit + 1);
  }
  bz->zoneCount = 0;
  CkptEnd();
  return bz;
}

/* BZAlloc of the locked form: the lock is released when making a zone fails. */
void *AllocLocked(BZ *bz) {
  MTLockLock(bz->lock);
  Zone *zone = OpenZone(bz);
  if (!zone) {
    /* The lock is held when the frame opens, so its unwind releases it. */
    if (CKPT_BEGIN()) {
      MTLockUnlock(bz->lock);
      CkptPropagate();
      return NULL;
    }
    zone = MakeZone(bz);
    CkptEnd();
    if (!zone) {
      MTLockUnlock(bz->lock);
      return NULL;
    }
  }
  void *record = TakeSlot(bz, zone);
  MTLockUnlock(bz->lock);
  return record;
}

/* Makes zones until rest, lowered by each new zone's slots, is 0 or less. */
void MakeZones(BZ *bz, int64_t rest) {
  while (rest > 0 && MakeZone(bz))
    rest -= bz->slotsPerZone;
}

/* MakeZones under the allocator's lock, which the frame's unwind releases. */
void MakeZonesLocked(BZ *bz, int64_t rest) {
  MTLockLock(bz->lock);
  if (CKPT_BEGIN()) {
    MTLockUnlock(bz->lock);
    CkptPropagate();
    return;
  }
  MakeZones(bz, rest);
  CkptEnd();
  MTLockUnlock(bz->lock);
}

uint64_t FreeSlots(BZ *bz) {
  uint64_t total = 0;
  for (ENode *n = bz->zones.head; n->succ; n = n->succ)
    total += ((Zone *)n)->freeCount;
  return total;
}

/* ---- Pools --------------------------------------------------------------- */

/*
** Hands out `rounded` bytes (a multiple of 8): the first open block with
** room, else a new block of max(8192, rounded) bytes; then re-files the
** block by what it has left.
*/
unsigned char *PoolTake(GoPool *pool, uint64_t rounded) {
  PoolBlock *block = NULL;
  for (ENode *n = pool->open.head; n->succ; n = n->succ)
    if (((PoolBlock *)n)->left >= rounded) {
      block = (PoolBlock *)n;
      break;
    }
  if (!block) {
    uint64_t capacity = rounded > kPoolBlockBytes ? rounded : kPoolBlockBytes;
    size_t bytes = (size_t)(sizeof(PoolBlock) + capacity);
    block = (PoolBlock *)AllocHeap(bytes);
    if (!block) {
      RipcordArmCleanup(bytes);
      return NULL;
    }
    block->next = (unsigned char *)(block + 1);
    block->left = capacity;
    block->capacity = capacity;
    AddHead(&pool->open, &block->node);
  }
  unsigned char *result = block->next;
  block->next += rounded;
  block->left -= rounded;
  if (block->left < kPoolSpentBelow) {
    Remove(&block->node);
    AddHead(&pool->spent, &block->node);
  } else if (block->left < rounded) {
    Remove(&block->node);
    AddTail(&pool->open, &block->node);
  } else if (pool->open.head != &block->node) {
    Remove(&block->node);
    AddHead(&pool->open, &block->node);
  }
  pool->handedOut += rounded;
  return result;
}

/* size rounded up to 8; a request that cannot be met reports exhaustion. */
unsigned char *PoolTakeRounded(GoPool *pool, size_t size) {
  if (size > kHugeRequest) {
    RipcordArmCleanup(size);
    return NULL;
  }
  return PoolTake(pool, (size + 7) & ~(uint64_t)7);
}

void ReleaseBlocks(EList *list) {
  ENode *node;
  while ((node = RemHead(list)) != NULL)
    FreeHeap(node, (size_t)(sizeof(PoolBlock) + ((PoolBlock *)node)->capacity));
}

}  // namespace

/* ---- Zone allocators ---------------------------------------------------- */

BZ *BZCreate(size_t recordSize) {
  return CreateZoneAllocator(recordSize, false);
}

BZ *BZCreateMT(size_t recordSize) {
  return CreateZoneAllocator(recordSize, true);
}

void *BZAlloc(BZ *bz) {
  if (bz->lock)
    return AllocLocked(bz);
  Zone *zone = OpenZone(bz);
  if (!zone && !(zone = MakeZone(bz)))
    return NULL;
  return TakeSlot(bz, zone);
}

void BZFree(BZ *bz, void *record) {
  if (!record)
    return;
  if (bz->lock)
    MTLockLock(bz->lock);
  unsigned char *slot = (unsigned char *)record - 8;
  Zone *zone = (Zone *)LoadLink(slot);
  StoreLink(slot, zone->freeHead);
  zone->freeHead = slot;
  zone->freeCount++;
  if (zone->freeCount == zone->slots && bz->zoneCount > 1) {
    Remove(&zone->node);
    bz->zoneCount--;
    FreeHeap(zone, ZoneBytes(bz, zone->slots));
  } else if (zone->freeCount == 1) {
    Remove(&zone->node);
    AddHead(&bz->zones, &zone->node);
  }
  if (bz->lock)
    MTLockUnlock(bz->lock);
}

/* BZAllocRun and BZAllocRunOpen. */
static void *AllocRun(BZ *bz, int64_t count, bool open) {
  if (count <= 0)
    return NULL;
  if (count > (int64_t)UINT32_MAX || (uint64_t)count > kHugeRequest / SlotBytes(bz)) {
    RipcordArmCleanup(kHugeRequest);
    return NULL;
  }
  if (!bz->lock)
    return MakeRun(bz, (uint64_t)count, open);
  MTLockLock(bz->lock);
  if (CKPT_BEGIN()) {
    MTLockUnlock(bz->lock);
    CkptPropagate();
    return NULL;
  }
  unsigned char *first = MakeRun(bz, (uint64_t)count, open);
  CkptEnd();
  MTLockUnlock(bz->lock);
  return first;
}

void *BZAllocRun(BZ *bz, int64_t count) { return AllocRun(bz, count, false); }

void *BZAllocRunOpen(BZ *bz, int64_t count) { return AllocRun(bz, count, true); }

void BZRunTie(BZ *bz, void *first, int64_t from, int64_t to) {
  if (bz && first && from < to)
    TieSlots(bz, RunZone(first), (uint64_t)from, (uint64_t)to);
}

void BZPreAlloc(BZ *bz, int64_t count) {
  if (bz->lock)
    MTLockLock(bz->lock);
  int64_t rest = count - (int64_t)FreeSlots(bz);
  if (bz->lock)
    MTLockUnlock(bz->lock);
  if (rest <= 0)
    return;
  if (!bz->lock) {
    MakeZones(bz, rest); /* a failure goes straight to the caller's frame */
    return;
  }
  MakeZonesLocked(bz, rest);
}

void BZClear(BZ *bz) {
  if (bz->lock)
    MTLockLock(bz->lock);
  ReleaseZones(bz);
  if (bz->lock)
    MTLockUnlock(bz->lock);
}

void BZDestroy(BZ *bz) {
  if (!bz)
    return;
  if (bz->lock)
    MTDestroyLock(bz->lock);
  bz->lock = NULL;
  ReleaseZones(bz);
  FreeHeap(bz, sizeof(BZ));
}

/* ---- Record caches ------------------------------------------------------ */

LeCache *LeCacheCreate(size_t recordSize) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  size_t size = recordSize < sizeof(ENode) ? sizeof(ENode) : recordSize;
  if (size <= kHugeRequest)
    size = (size + 7) & ~(size_t)7;
  LeCache *cache = (LeCache *)StdAlloc(sizeof(LeCache));
  CkptArm2PS(0, StdFreeArm, cache, sizeof(LeCache));
  NewList(&cache->freeRecords);
  cache->zone = BZCreate(size);
  cache->recordSize = size;
  cache->taken = 0;
  CkptEnd();
  return cache;
}

void *LeCacheAlloc(LeCache *cache) {
  ENode *node = RemHead(&cache->freeRecords);
  if (node) {
    memset(node, 0, cache->recordSize);
    return node;
  }
  void *record = BZAlloc(cache->zone);
  if (record)
    cache->taken++;
  return record;
}

void LeCacheFree(LeCache *cache, void *record) {
  if (record)
    AddHead(&cache->freeRecords, (ENode *)record);
}

void LeCacheDestroy(LeCache *cache) {
  if (!cache)
    return;
  BZDestroy(cache->zone);
  FreeHeap(cache, sizeof(LeCache));
}

/* ---- Growing pools ------------------------------------------------------ */

GoPool *GoPoolCreate(void) {
  GoPool *pool = (GoPool *)StdAlloc(sizeof(GoPool));
  if (pool) {
    NewList(&pool->open);
    NewList(&pool->spent);
    pool->handedOut = 0;
  }
  return pool;
}

void *GoPoolAlloc(GoPool *pool, size_t size) {
  unsigned char *p = PoolTakeRounded(pool, size);
  if (p)
    memset(p, 0, size);
  return p;
}

void *GoPoolAllocFast(GoPool *pool, size_t size) {
  return PoolTakeRounded(pool, size);
}

char *GoPoolString(GoPool *pool, const char *text) {
  if (!text)
    return NULL;
  size_t length = strlen(text);
  char *copy = (char *)PoolTake(pool, (length + 8) & ~(uint64_t)7);
  if (copy)
    memcpy(copy, text, length + 1);
  return copy;
}

void GoPoolReset(GoPool *pool) {
  AppendList(&pool->open, &pool->spent);
  for (ENode *n = pool->open.head; n->succ; n = n->succ) {
    PoolBlock *block = (PoolBlock *)n;
    block->next = (unsigned char *)(block + 1);
    block->left = block->capacity;
  }
  pool->handedOut = 0;
}

void GoPoolClear(GoPool *pool) {
  ReleaseBlocks(&pool->open);
  ReleaseBlocks(&pool->spent);
  pool->handedOut = 0;
}

void GoPoolDestroy(GoPool *pool) {
  if (!pool)
    return;
  GoPoolClear(pool);
  FreeHeap(pool, sizeof(GoPool));
}
