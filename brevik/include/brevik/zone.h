/*
** Zone allocators, record caches and growing pools (unit util).
**
** Three allocators for the engine's many small records, all on top of the
** heap (heap.h):
**
**   BZ       equal-sized, zero-filled records carved from zones of many
**            slots; allocating and releasing a record costs no heap call,
**            and a zone that becomes entirely free goes back to the heap
**            (the last one is kept).  BZCreateMT makes one with its own
**            lock that may be shared between threads.
**   LeCache  a free list of released records in front of a BZ: released
**            records are reused first and never go back to the zones.
**   GoPool   small allocations of any size packed into large blocks and
**            released only all together (reset or clear), for data that
**            lives exactly as long as one task.
**
** Zones are sized to about 16,000 bytes: (record size + 8) x slots + 32,
** with 16000 / (record size + 8) + 1 slots but at least 10.  Each slot is an
** 8-byte link followed by the record; callers get the record's address.
**
** Heap exhaustion while making a zone or a pool block logs and raises
** 0x80000002 into the caller's checkpoint frame (the lock of a thread-safe
** allocator is released on the way); with no frame to take it the failing
** call returns null.  Only a BZ made by BZCreateMT may be used by several
** threads at once; the others belong to one thread or to a caller's lock.
*/
#ifndef BREVIK_ZONE_H
#define BREVIK_ZONE_H

#include <stddef.h>
#include <stdint.h>

#include "brevik/elist.h"
#include "brevik/export.h"
#include "brevik/mt.h"

typedef struct BZ {
  uint64_t recordSize;   /* bytes per record, at least 4 */
  EList zones;           /* zones with free slots in front, full zones behind */
  MTLock lock;           /* BZCreateMT only, else null */
  uint32_t slotsPerZone; /* slots carved from each zone */
  uint32_t zoneCount;    /* zones in the list */
} BZ;

typedef struct LeCache {
  EList freeRecords;     /* released records, their first two words their links */
  BZ *zone;              /* where new records come from (no lock) */
  uint64_t recordSize;   /* bytes per record */
  uint32_t taken;        /* records taken from the zone allocator */
} LeCache;

typedef struct GoPool {
  EList open;            /* blocks with 128 bytes or more left */
  EList spent;           /* blocks with less than 128 bytes left */
  uint64_t handedOut;    /* rounded bytes handed out since creation, reset or clear */
} GoPool;

BREVIK_BEGIN_DECLS

/* ---- Zone allocators ---------------------------------------------------- */

/*
** BZCreate: a new allocator of recordSize-byte records (below 4 counts as 4)
** without a lock; no zone is made yet.  When fewer than 9 records fit in
** 16,000 bytes the zones get 10 slots and "oversize zone: ..." is printed.
** Raises 0x80000002 into the caller's frame; null when no frame takes it.
** BZCreateMT: the same with the allocator's own lock.
*/
BREVIK_API BZ *BZCreate(size_t recordSize);
BREVIK_API BZ *BZCreateMT(size_t recordSize);

/*
** BZAlloc: a zero-filled record.  Makes a zone when the first one has no
** free slot.  Raises 0x80000002 (lock released); null when no frame takes it.
*/
BREVIK_API void *BZAlloc(BZ *bz);

/*
** BZFree: returns a record of this allocator to its zone; a zone left
** entirely free goes back to the heap unless it is the last.  Null does
** nothing.
*/
BREVIK_API void BZFree(BZ *bz, void *record);

/*
** BZAllocRun: count zero-filled records (count above 0) carved from one
** heap block of their own: the first, the others following it at
** recordSize + 8 bytes each.  Each is released with BZFree as any record;
** the block goes back to the heap once all of them are (unless it is the
** allocator's last zone).  Raises 0x80000002 (lock released) with nothing
** taken; null when no frame takes it, and for a count of 0 or less.
*/
BREVIK_API void *BZAllocRun(BZ *bz, int64_t count);

/*
** BZAllocRunOpen: a run as BZAllocRun makes it, its records zero-filled,
** but its slots not yet tied to the run: the caller ties every one with
** BZRunTie (on any threads, each slot once) before any record of the run
** is released, so that a large run's pages are first touched by the
** threads that fill it.  Raises as BZAllocRun.
**
** BZRunTie: takes (allocator, the run's first record, from, to); ties the
** run's slots from .. to-1.
*/
BREVIK_API void *BZAllocRunOpen(BZ *bz, int64_t count);
BREVIK_API void BZRunTie(BZ *bz, void *first, int64_t from, int64_t to);

/*
** BZPreAlloc: makes zones until at least count free slots exist.  Raises
** 0x80000002 (lock released); the zones made before the failure stay.
*/
BREVIK_API void BZPreAlloc(BZ *bz, int64_t count);

/* BZClear: releases every zone and with it every record; the allocator stays usable. */
BREVIK_API void BZClear(BZ *bz);

/* BZDestroy: destroys the lock, releases every zone and the allocator.  Null does nothing. */
BREVIK_API void BZDestroy(BZ *bz);

/* ---- Record caches ------------------------------------------------------ */

/*
** LeCacheCreate: a new cache over a new BZ.  A record holds the free-list
** links while released, so records are at least 16 bytes and a multiple of
** 8 (the size is rounded up).  Raises 0x80000002; null when not passed on.
*/
BREVIK_API LeCache *LeCacheCreate(size_t recordSize);

/* LeCacheAlloc: a zero-filled record, a released one first.  Raises as BZAlloc. */
BREVIK_API void *LeCacheAlloc(LeCache *cache);

/* LeCacheFree: keeps the record for reuse (it stays the cache's).  Null does nothing. */
BREVIK_API void LeCacheFree(LeCache *cache, void *record);

/* LeCacheDestroy: releases every record, the zone allocator and the cache.  Null does nothing. */
BREVIK_API void LeCacheDestroy(LeCache *cache);

/* ---- Growing pools ------------------------------------------------------ */

/* GoPoolCreate: a new, empty pool.  Raises 0x80000002; null when not passed on. */
BREVIK_API GoPool *GoPoolCreate(void);

/*
** GoPoolAlloc: size bytes, zero-filled and 8-byte aligned, valid until the
** pool is reset, cleared or destroyed.  Requests are rounded up to 8 bytes;
** a new block holds max(8192, rounded size).  Raises 0x80000002; null when
** no frame takes it.  GoPoolAllocFast: the same, not zero-filled.
*/
BREVIK_API void *GoPoolAlloc(GoPool *pool, size_t size);
BREVIK_API void *GoPoolAllocFast(GoPool *pool, size_t size);

/* GoPoolString: a copy of text in the pool (null for null).  Raises as GoPoolAlloc. */
BREVIK_API char *GoPoolString(GoPool *pool, const char *text);

/* GoPoolReset: makes every block empty again and keeps the memory. */
BREVIK_API void GoPoolReset(GoPool *pool);

/* GoPoolClear: releases every block; the pool stays usable. */
BREVIK_API void GoPoolClear(GoPool *pool);

/* GoPoolDestroy: releases every block and the pool.  Null does nothing. */
BREVIK_API void GoPoolDestroy(GoPool *pool);

BREVIK_END_DECLS

#endif
