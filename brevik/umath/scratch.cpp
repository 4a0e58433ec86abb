/*
** Scratch buffers: a process-wide pool of reusable temporary buffers.
**
** The pool is an Ord of entries in creation order and one MTLock that
** guards the array and every entry's fields.  An entry is free (held 0) or
** in use (held = the size its holder asked for).  Capacities only grow;
** entries are never removed before math shut-down.
**
** Acquisition takes the best-fitting free entry under the lock.  When none
** is large enough, the smallest free entry (or a new one) is reserved under
** the lock and grown after the lock is released: the entry is marked in use,
** so nobody else takes it meanwhile.  The new block is published (buffer and
** capacity) under the lock again, because TempRelease and the scans read
** those fields of entries other threads hold.
*/
#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/mt.h>
#include <brevik/ord.h>
#include <brevik/scratch.h>

#include "vmath_int.h"

typedef struct TempEntry {
  void *buffer;    /* heap block, null for a new entry */
  size_t capacity; /* the block's size in bytes */
  size_t held;     /* 0 when free, else the size the holder asked for */
} TempEntry;

static MTLock gPoolLock;
static Ord gPool;

/* The buffer of every size-0 request: never written, not in the pool. */
static uint64_t gEmptyBuffer;

/* Smallest capacity growth rounds up to. */
#define TEMP_MIN_CAPACITY 32

static void UnlockPool(void *lock) {
  MTLockUnlock(static_cast<MTLock>(lock));
}

static void DestroyPoolLock(void) {
  MTDestroyLock(gPoolLock);
  gPoolLock = nullptr;
}

void ScratchPoolCreate(void) {
  gPoolLock = MTCreateLock();
  CkptArm0(0, DestroyPoolLock);
  OrdInit(&gPool);
}

void ScratchPoolDestroy(void) {
  uint64_t total = 0, largest = 0;
  uint32_t count = gPool.count;
  for (uint32_t i = 0; i < count; i++) {
    TempEntry *e = static_cast<TempEntry *>(gPool.elements[i]);
    total += e->capacity;
    if (e->capacity > largest)
      largest = e->capacity;
    FreeHeap(e->buffer, e->capacity);
    FreeHeap(e, sizeof(TempEntry));
  }
  DBLprintf(3, "%d temp buffers; %ld total bytes; %ld max bytes\n", (int)count, (long)total,
            (long)largest);
  OrdFree(&gPool);
  if (gPoolLock)
    DestroyPoolLock();
}

/* Free entry of the smallest capacity that is at least size (size 0: any
** capacity); earliest on ties.  Called with the lock held. */
static TempEntry *FindFree(size_t size) {
  TempEntry *best = nullptr;
  for (uint32_t i = 0; i < gPool.count; i++) {
    TempEntry *e = static_cast<TempEntry *>(gPool.elements[i]);
    if (e->held || e->capacity < size)
      continue;
    if (!best || e->capacity < best->capacity)
      best = e;
  }
  return best;
}

/* Reserves the smallest free entry, or a new one appended to the pool, for
** size bytes.  Runs with the lock released by an armed action. */
static TempEntry *ReserveEntry(size_t size) {
  TempEntry *e;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return nullptr;
  }
  MTLockLock(gPoolLock);
  CkptArm1(1, UnlockPool, gPoolLock);
  e = FindFree(0);
  if (!e) {
    e = static_cast<TempEntry *>(StdAlloc(sizeof(TempEntry)));
    CkptArm2PS(0, StdFreeArm, e, sizeof(TempEntry));
    OrdAppend(&gPool, e);
  }
  e->held = size;
  CkptEnd();
  return e;
}

static void ReleaseEntry(TempEntry *e) {
  MTLockLock(gPoolLock);
  e->held = 0;
  MTLockUnlock(gPoolLock);
}

/* Grows a reserved entry to max(size, 32) bytes, keeping its contents.  On
** a failure the entry keeps its old block and capacity and is free again. */
static int GrowEntry(TempEntry *e, size_t size) {
  size_t capacity = size > TEMP_MIN_CAPACITY ? size : TEMP_MIN_CAPACITY;
  void *block;
  if (CKPT_BEGIN()) {
    ReleaseEntry(e);
    CkptPropagate();
    return 0;
  }
  /* Only the holder changes the block of an entry in use, so reading it
  ** here without the lock is safe. */
  block = StdRealloc(e->buffer, e->capacity, capacity);
  CkptEnd();
  if (!block) {
    ReleaseEntry(e);
    return 0;
  }
  MTLockLock(gPoolLock);
  e->buffer = block;
  e->capacity = capacity;
  MTLockUnlock(gPoolLock);
  return 1;
}

void VMathNotStarted(const char *what) {
  DB_CHECK_FAILED("umath", KXe_FAILED, what, "used before VMathStartup");
}

void *TempAcquireFast(size_t size) {
  TempEntry *e;
  void *buffer;
  if (size == 0)
    return &gEmptyBuffer;
  if (!gPoolLock) {
    VMathNotStarted("TempAcquireFast");
    return nullptr;
  }
  MTLockLock(gPoolLock);
  e = FindFree(size);
  if (e) {
    e->held = size;
    buffer = e->buffer;
    MTLockUnlock(gPoolLock);
    return buffer;
  }
  MTLockUnlock(gPoolLock);

  e = ReserveEntry(size);
  if (!e)
    return nullptr;
  if (e->capacity < size && !GrowEntry(e, size))
    return nullptr;
  return e->buffer;
}

void TempRelease(const void *buffer) {
  if (!buffer || buffer == &gEmptyBuffer || !gPoolLock)
    return;
  MTLockLock(gPoolLock);
  for (uint32_t i = 0; i < gPool.count; i++) {
    TempEntry *e = static_cast<TempEntry *>(gPool.elements[i]);
    if (e->buffer == buffer) {
      e->held = 0;
      break;
    }
  }
  MTLockUnlock(gPoolLock);
}

void TempPoolGetStats(const void *buffer, TempPoolStats *out) {
  TempPoolStats s = {};
  if (gPoolLock) {
    MTLockLock(gPoolLock);
    s.entries = (int32_t)gPool.count;
    for (uint32_t i = 0; i < gPool.count; i++) {
      TempEntry *e = static_cast<TempEntry *>(gPool.elements[i]);
      if (e->held)
        s.inUse++;
      s.totalBytes += e->capacity;
      if (e->capacity > s.maxBytes)
        s.maxBytes = e->capacity;
      if (buffer && e->buffer == buffer && !s.capacity) {
        s.capacity = e->capacity;
        s.held = e->held;
      }
    }
    MTLockUnlock(gPoolLock);
  }
  *out = s;
}
