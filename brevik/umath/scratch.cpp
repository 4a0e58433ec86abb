/*
** Scratch buffers: a process-wide pool of reusable temporary buffers.
**
** The pool is an Ord of entries in creation order and one MTLock that
** guards the array and the creation of entries.  An entry is free (held 0)
** or in use (held = the size its holder asked for).  Capacities only grow;
** entries are never removed before math shut-down.
**
** The everyday path takes no lock.  Every entry is also listed in a fixed
** directory that readers scan without the lock (the Ord's storage may move
** when it grows; the directory never does), and an entry changes hands by a
** compare-and-swap of its held field from 0: the best-fitting free entry
** is chosen by a scan and claimed by that swap, and the scan starts again
** when another thread claimed it first.  So on one thread the choice is the
** best fit, earliest on ties, exactly; across threads it is the best fit at
** the moment of the claim.  An entry has a cache line of its own, so
** threads that hold different entries do not share the lines they write.
** A release finds the thread's last claimed entry without a scan.
**
** When none is large enough, the smallest free entry (or a new one) is
** claimed the same way (a new one is made and listed under the lock) and
** grown by its holder: the entry is in use, so nobody else takes it
** meanwhile, and it names no block until the new one is stored, so that a
** release by the freed old address (which malloc may already have handed
** to another entry) cannot find it.  The new block and capacity are stored
** before the entry is released, which publishes them to the next claimer.
** A pool of more entries than the directory holds scans the Ord under the
** lock instead.
*/
#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/mt.h>
#include <brevik/ord.h>
#include <brevik/scratch.h>

#include "vmath_int.h"

typedef struct TempEntry {
  void *buffer;    /* heap block, null for a new entry (atomic) */
  size_t capacity; /* the block's size in bytes (atomic) */
  size_t held;     /* 0 when free, else the size the holder asked for (atomic) */
} TempEntry;

/* An entry's record: the entry, padded to a cache line. */
#define TEMP_RECORD_SIZE 64
static_assert(sizeof(TempEntry) <= TEMP_RECORD_SIZE, "TempEntry fits its record");

static MTLock gPoolLock;
static Ord gPool;

/* The entries in creation order, readable without the lock: the first
** gListed of them (a count only the lock holder raises). */
#define TEMP_DIRECTORY 1024
static TempEntry *gDirectory[TEMP_DIRECTORY];
static uint32_t gListed;

/* The entry the calling thread claimed last. */
static thread_local TempEntry *tLast __attribute__((tls_model("initial-exec")));

/* The buffer of every size-0 request: never written, not in the pool. */
static uint64_t gEmptyBuffer;

/* Smallest capacity growth rounds up to. */
#define TEMP_MIN_CAPACITY 32

static inline size_t Held(const TempEntry *e) {
  return __atomic_load_n(&e->held, __ATOMIC_ACQUIRE);
}

static inline size_t Capacity(const TempEntry *e) {
  return __atomic_load_n(&e->capacity, __ATOMIC_RELAXED);
}

static inline void *Buffer(const TempEntry *e) {
  return __atomic_load_n(&e->buffer, __ATOMIC_RELAXED);
}

/* Claims a free entry for size: 1 when this thread now holds it. */
static inline int Claim(TempEntry *e, size_t size) {
  size_t free = 0;
  if (!__atomic_compare_exchange_n(&e->held, &free, size, false, __ATOMIC_ACQUIRE,
                                   __ATOMIC_RELAXED))
    return 0;
  tLast = e;
  return 1;
}

static inline void Unclaim(TempEntry *e) {
  __atomic_store_n(&e->held, (size_t)0, __ATOMIC_RELEASE);
}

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
  __atomic_store_n(&gListed, 0u, __ATOMIC_RELEASE);
}

void ScratchPoolDestroy(void) {
  uint64_t total = 0, largest = 0;
  uint32_t count = gPool.count;
  __atomic_store_n(&gListed, 0u, __ATOMIC_RELEASE);
  for (uint32_t i = 0; i < count; i++) {
    TempEntry *e = static_cast<TempEntry *>(gPool.elements[i]);
    total += e->capacity;
    if (e->capacity > largest)
      largest = e->capacity;
    FreeHeap(e->buffer, e->capacity);
    FreeHeap(e, TEMP_RECORD_SIZE);
  }
  DBLprintf(3, "%d temp buffers; %ld total bytes; %ld max bytes\n", (int)count, (long)total,
            (long)largest);
  OrdFree(&gPool);
  if (gPoolLock)
    DestroyPoolLock();
}

/* The entries to scan: the directory's, or null when the pool outgrew it. */
static inline TempEntry *const *Listed(uint32_t *count) {
  uint32_t n = __atomic_load_n(&gListed, __ATOMIC_ACQUIRE);
  if (n > TEMP_DIRECTORY)
    return nullptr;
  *count = n;
  return gDirectory;
}

/* Free entry of the smallest capacity that is at least size (size 0: any
** capacity), earliest on ties, among n entries. */
static TempEntry *FindFreeIn(TempEntry *const *entries, uint32_t n, size_t size) {
  TempEntry *best = nullptr;
  size_t bestCapacity = 0;
  for (uint32_t i = 0; i < n; i++) {
    TempEntry *e = entries[i];
    if (Held(e))
      continue;
    size_t c = Capacity(e);
    if (c < size)
      continue;
    if (!best || c < bestCapacity) {
      best = e;
      bestCapacity = c;
    }
  }
  return best;
}

/* Claims the best free entry for size (size 0: the smallest free one);
** null when none is free (and large enough). */
static TempEntry *ClaimFree(size_t size, size_t want) {
  for (;;) {
    uint32_t n;
    TempEntry *const *entries = Listed(&n);
    TempEntry *e;
    if (entries) {
      e = FindFreeIn(entries, n, want);
      if (!e)
        return nullptr;
      if (Claim(e, size))
        return e;
      continue;
    }
    /* Past the directory: the lock keeps the Ord's storage in place. */
    MTLockLock(gPoolLock);
    e = FindFreeIn(reinterpret_cast<TempEntry *const *>(gPool.elements), gPool.count, want);
    while (e && !Claim(e, size))
      e = FindFreeIn(reinterpret_cast<TempEntry *const *>(gPool.elements), gPool.count, want);
    MTLockUnlock(gPoolLock);
    return e;
  }
}

/* Reserves the smallest free entry, or a new one appended to the pool, for
** size bytes.  The new one is made with the lock held, released by an armed
** action. */
static TempEntry *ReserveEntry(size_t size) {
  TempEntry *e = ClaimFree(size, 0);
  if (e)
    return e;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return nullptr;
  }
  MTLockLock(gPoolLock);
  CkptArm1(1, UnlockPool, gPoolLock);
  e = static_cast<TempEntry *>(StdAlloc(TEMP_RECORD_SIZE));
  CkptArm2PS(0, StdFreeArm, e, TEMP_RECORD_SIZE);
  e->held = size;
  OrdAppend(&gPool, e);
  if (gPool.count <= TEMP_DIRECTORY)
    gDirectory[gPool.count - 1] = e;
  __atomic_store_n(&gListed, gPool.count, __ATOMIC_RELEASE);
  tLast = e;
  CkptEnd();
  return e;
}

static void ReleaseEntry(TempEntry *e) {
  Unclaim(e);
}

/* Grows a reserved entry to max(size, 32) bytes, keeping its contents.  On
** a failure the entry keeps its old block and capacity and is free again.
** The entry names no block while it grows: the old one may be freed before
** the new one is stored, and malloc may hand the freed address to another
** thread at once, whose release by that pointer must not find this entry. */
static int GrowEntry(TempEntry *e, size_t size) {
  size_t capacity = size > TEMP_MIN_CAPACITY ? size : TEMP_MIN_CAPACITY;
  void *old = e->buffer;
  void *block;
  __atomic_store_n(&e->buffer, (void *)nullptr, __ATOMIC_RELAXED);
  if (CKPT_BEGIN()) {
    __atomic_store_n(&e->buffer, old, __ATOMIC_RELAXED);
    ReleaseEntry(e);
    CkptPropagate();
    return 0;
  }
  /* Only the holder changes the block of an entry in use. */
  block = StdRealloc(old, e->capacity, capacity);
  CkptEnd();
  if (!block) {
    __atomic_store_n(&e->buffer, old, __ATOMIC_RELAXED);
    ReleaseEntry(e);
    return 0;
  }
  __atomic_store_n(&e->buffer, block, __ATOMIC_RELAXED);
  __atomic_store_n(&e->capacity, capacity, __ATOMIC_RELAXED);
  return 1;
}

void VMathNotStarted(const char *what) {
  DB_CHECK_FAILED("umath", KXe_FAILED, what, "used before VMathStartup");
}

void *TempAcquireFast(size_t size) {
  TempEntry *e;
  if (size == 0)
    return &gEmptyBuffer;
  if (!gPoolLock) {
    VMathNotStarted("TempAcquireFast");
    return nullptr;
  }
  e = ClaimFree(size, size);
  if (e)
    return e->buffer;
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
  TempEntry *last = tLast;
  if (last && Buffer(last) == buffer && Held(last)) {
    Unclaim(last);
    return;
  }
  uint32_t n;
  TempEntry *const *entries = Listed(&n);
  if (entries) {
    for (uint32_t i = 0; i < n; i++)
      if (Buffer(entries[i]) == buffer) {
        Unclaim(entries[i]);
        return;
      }
    return;
  }
  MTLockLock(gPoolLock);
  for (uint32_t i = 0; i < gPool.count; i++) {
    TempEntry *e = static_cast<TempEntry *>(gPool.elements[i]);
    if (Buffer(e) == buffer) {
      Unclaim(e);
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
      size_t held = Held(e), capacity = Capacity(e);
      if (held)
        s.inUse++;
      s.totalBytes += capacity;
      if (capacity > s.maxBytes)
        s.maxBytes = capacity;
      if (buffer && Buffer(e) == buffer && !s.capacity) {
        s.capacity = capacity;
        s.held = held;
      }
    }
    MTLockUnlock(gPoolLock);
  }
  *out = s;
}
