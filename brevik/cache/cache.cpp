/*
** Slot caches (unit cache): the cache list, the owner-tracked re-entrant
** lock, slots with their tethered data, trimming, purges, dumps, and the
** unit's start and stop.
*/
#include <stdio.h>
#include <string.h>

#include "brevik/db.h"
#include "brevik/heap.h"
#include "brevik/log.h"
#include "brevik/ord.h"
#include "brevik/sysinfo.h"
#include "cache/cacheint.h"

// Keeps named caches whose slots hold data in tethers, and drops the data of the least recently
// used slots when a cache exceeds its maximum. A slot sits at the head of its cache's active list
// after each use, moves to the inactive list when Trim empties it, and becomes an orphan, with no
// cache, when it is removed or its cache is destroyed. Slot functions find the right lock through
// CacheSlotLock, change the slot and the cache's totals together, then unlock. Caches are found
// through one list with a lock of its own. CacheStartup must have run before caches can be made or
// looked up.
static int32_t gStartCount;
static MTLock gListLock; /* the list of caches */
static EList gCaches;

/* ---- The lock ------------------------------------------------------------------------------ */

/* The main thread's record, taken at start-up: comparing records costs a
** thread-local read where asking the platform costs a system call. */
static MTThread gMainRecord;

// gMainRecord is null when start-up ran on another thread; the platform is then asked on each
// call.
static int OnMain(void) {
  MTThread me = MTSysGetThreadID();
  return gMainRecord ? me == gMainRecord : MTSysMainThread();
}

// Call right after the lock is taken. mainHolds and owner are stored atomically because
// CacheCSMainThreadLocks and CacheHeldCS read them without the lock.
static void Held(Cache *c) {
  MTThread me = MTSysGetThreadID();
  __atomic_store_n(&c->owner, me, __ATOMIC_RELAXED);
  c->holds++;
  if (gMainRecord ? me == gMainRecord : MTSysMainThread())
    __atomic_add_fetch(&c->mainHolds, 1, __ATOMIC_RELAXED);
}

static void Enter(Cache *c) {
  MTLockLock(c->lock);
  Held(c);
}

static void Leave(Cache *c) {
  if (OnMain())
    __atomic_sub_fetch(&c->mainHolds, 1, __ATOMIC_RELAXED);
  // The owner is cleared at the outermost leave only. DumpOne, for example, enters (holds 1) and
  // CacheSizeOfActive enters again (holds 2); the inner leave brings holds back to 1 and the
  // thread still counts as owner. All of this must precede the unlock, after which another thread
  // may write the same fields.
  if (--c->holds == 0)
    __atomic_store_n(&c->owner, (MTThread)NULL, __ATOMIC_RELAXED);
  MTLockUnlock(c->lock);
}

static void LeaveArm(void *cache) { Leave((Cache *)cache); }

// The result tells whether the caller is the main thread, not whether the lock was taken: 0 comes
// back for a null cache and also for a successful enter on another thread.
int32_t CacheEnterCS(Cache *cache) {
  if (!cache)
    return 0;
  Enter(cache);
  return OnMain();
}

void CacheLeaveCS(Cache *cache) {
  if (cache)
    Leave(cache);
}

// A result of 1 must be matched by CacheLeaveCS; 0 means a null cache or a lock that could not be
// had at once, and nothing is held.
int32_t CacheTryCS(Cache *cache) {
  if (!cache || !MTLockTryLock(cache->lock))
    return 0;
  Held(cache);
  return 1;
}

// Locking this directly bypasses Held, so owner, holds and mainHolds do not show such a hold.
MTLock CacheCS(Cache *cache) { return cache ? cache->lock : NULL; }

/* Only the owner stores its own record in owner: another thread's value never equals it (a
   thread without a record cannot tell, and answers 0). */
int32_t CacheHeldCS(Cache *cache) {
  MTThread me = MTSysGetThreadID();
  return cache && me && __atomic_load_n(&cache->owner, __ATOMIC_RELAXED) == me;
}

// A snapshot read without the lock; it can be out of date by the time the caller looks at it.
int32_t CacheCSMainThreadLocks(Cache *cache) {
  return cache ? __atomic_load_n(&cache->mainHolds, __ATOMIC_RELAXED) : 0;
}

/* Orphans are in no cache: one lock guards the fields of all of them.  It is
** made once and kept, for orphans released after the last stop. */
static MTLock gOrphanLock;

// Returns with a lock held in both cases: the cache's, or the orphan lock when the result is NULL.
// Hand that result to CacheSlotUnlock rather than reading slot->cache again, since the slot may be
// unlinked in between, as CacheSlotRelease does.
Cache *CacheSlotLock(CacheSlot *slot) {
  for (;;) {
    Cache *c = __atomic_load_n(&slot->cache, __ATOMIC_ACQUIRE);
    if (!c) {
      MTLockLock(gOrphanLock);
      return NULL;
    }
    Enter(c);
    // The slot may have been orphaned while this thread waited for the lock, so the cache is
    // checked again and the search restarted if it changed. The orphan branch needs no such check:
    // nothing puts an orphan back into a cache.
    if (__atomic_load_n(&slot->cache, __ATOMIC_ACQUIRE) == c)
      return c;
    Leave(c);
  }
}

void CacheSlotUnlock(Cache *cache) {
  if (cache)
    Leave(cache);
  else
    MTLockUnlock(gOrphanLock);
}

static void SlotUnlockArm(void *cache) { CacheSlotUnlock((Cache *)cache); }

/* ---- Accounting (with the lock held) ---------------------------------------------------------- */

static uint64_t Counted(int32_t size) { return size > 0 ? (uint64_t)size : 0; }

// Works from the slot's old size, so call it before storing a new one. The total stops at 0
// instead of wrapping: a total of 100 less a slot of 150 gives 0. The slot's size is cleared too,
// so a second call takes off nothing.
static void SizeOff(Cache *c, CacheSlot *s) {
  uint64_t n = Counted(s->size);
  c->size = c->size > n ? c->size - n : 0;
  s->size = 0;
}

/* The slot's data is dropped: size and misses 0. */
static void Drop(Cache *c, CacheSlot *s) {
  __atomic_store_n(&s->misses, 0, __ATOMIC_RELAXED);
  if (c)
    SizeOff(c, s);
  else
    s->size = 0;
  TetherSetData(s->data, NULL, NULL, 0);
}

// Remove takes the node from whichever list holds it. The inactive flag tells which one that was,
// so activeCount grows only when a trimmed slot comes back.
static void ToHead(Cache *c, CacheSlot *s) {
  Remove(&s->node);
  AddHead(&c->active, &s->node);
  if (s->inactive) {
    s->inactive = 0;
    c->activeCount++;
  }
}

// The table entry is removed only if it leads to this slot; an entry of the same name that belongs
// to another slot stays.
static void Unhash(Cache *c, CacheSlot *s) {
  if (s->name && StrHashLookup(c->names, s->name) == s)
    StrHashRemove(c->names, s->name);
}

/* Takes the slot out of its cache: it becomes an orphan. */
static void Unlink(Cache *c, CacheSlot *s) {
  Remove(&s->node);
  c->slotCount--;
  if (!s->inactive)
    c->activeCount--;
  SizeOff(c, s);
  Unhash(c, s);
  // Cleared last, with release order, to pair with the acquire loads in CacheSlotLock.
  __atomic_store_n(&s->cache, (Cache *)NULL, __ATOMIC_RELEASE);
}

/* With the slot's lock held. */
static void Info(CacheSlot *slot, CacheSlotInfo *info) {
  // The slot's own string, not a copy: it is valid until the slot is renamed or freed.
  info->name = slot->name;
  info->setTime = slot->setTime;
  info->state = slot->state;
  info->useTime = __atomic_load_n(&slot->useTime, __ATOMIC_RELAXED);
  info->useCount = __atomic_load_n(&slot->useCount, __ATOMIC_RELAXED);
  info->misses = __atomic_load_n(&slot->misses, __ATOMIC_RELAXED);
  info->size = slot->size;
  info->refCount = __atomic_load_n(&slot->refs, __ATOMIC_RELAXED);
}

static void DumpLogLocked(Cache *c);

/* Trims the least recently used unlocked slots until the cache is within its
** maximum or one slot is left active; keep is spared. */
static void Trim(Cache *c, CacheSlot *keep) {
  if (!c->maximum || c->activeCount <= 1)
    return;
  // keep is spared by locking it for the length of the walk. A slot its user had already locked is
  // left out of this, so that its lock is not taken away at the end.
  int spared = keep && !keep->locked;
  if (spared)
    keep->locked = 1;
  ENode *n = c->active.tailPred;
  // Walks from the tail, the least recently used end, until the list header, whose pred is null.
  // With a maximum of 100 and sizes 50, 40 and 30 from head to tail, the total of 120 falls to 90
  // after the 30 is dropped, and the walk ends with two slots active.
  while (n->pred && c->size > c->maximum && c->activeCount >= 2) {
    ENode *prev = n->pred;
    CacheSlot *s = (CacheSlot *)n;
    // An empty slot is passed over, since dropping it would gain nothing.
    if (!s->locked && s->size > 0) {
      Drop(c, s);
      Remove(&s->node);
      AddHead(&c->inactive, &s->node);
      s->inactive = 1;
      c->activeCount--;
    }
    n = prev;
  }
  if (spared)
    keep->locked = 0;
  if (OnMain())
    DumpLogLocked(c);
}

// A maximum of 0 means no limit.
static void TrimIfOver(Cache *c, CacheSlot *keep) {
  if (c->maximum && c->size > c->maximum)
    Trim(c, keep);
}

/* ---- Caches -------------------------------------------------------------------------------------- */

static Cache *FindCache(const char *name) {
  // Call with gListLock held. The cast from node to cache needs link to stay the first member of
  // Cache, as node must in CacheSlot for the slot lists.
  for (ENode *n = gCaches.head; n->succ; n = n->succ)
    if (strcmp(((Cache *)n)->name, name) == 0)
      return (Cache *)n;
  return NULL;
}

// Also undoes a half-built cache when CacheCreate fails, hence the tests of names and lock.
static void FreeCacheRecord(Cache *c) {
  if (c->names)
    StrHashDestroy(c->names);
  if (c->lock)
    MTDestroyLock(c->lock);
  StringFree(c->name);
  FreeHeap(c, sizeof *c);
}

static void FreeCacheArm(void *c) { FreeCacheRecord((Cache *)c); }

static void ListUnlockArm(void) { MTLockUnlock(gListLock); }

// Returns the existing cache if the name is taken. Context and free function are replaced as a
// pair when either is given, so passing just one clears the other; passing neither leaves both as
// they were.
Cache *CacheCreate(const char *name, void *context, CacheFreeFunc freeFn) {
  if (gStartCount <= 0 || !name)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  MTLockLock(gListLock);
  // Armed with 1, the unlock also runs at CkptEnd, which is why no plain unlock follows. Arms set
  // with 0 are for the failure path.
  CkptArm0(1, ListUnlockArm);
  Cache *c = FindCache(name);
  if (!c) {
    c = (Cache *)StdAlloc(sizeof *c);
    CkptArm1(0, FreeCacheArm, c);
    c->name = StringCopy(name);
    NewList(&c->active);
    NewList(&c->inactive);
    c->names = StrHashCreate(1);
    c->lock = MTCreateLock();
    c->maximum = CACHE_DEFAULT_MAXIMUM;
    AddTail(&gCaches, &c->link);
  }
  if (context || freeFn) {
    c->context = context;
    c->freeFn = freeFn;
  }
  CkptEnd();
  return c;
}

// The list lock covers the search alone. The pointer returned holds no reference, so the caller
// must know that the cache is not destroyed meanwhile.
Cache *CacheLookup(const char *name) {
  if (gStartCount <= 0 || !name)
    return NULL;
  MTLockLock(gListLock);
  Cache *c = FindCache(name);
  MTLockUnlock(gListLock);
  return c;
}

const char *CacheName(Cache *cache) { return cache ? cache->name : NULL; }
void *CacheContext(Cache *cache) { return cache ? cache->context : NULL; }

/* Orphans every slot of a list. */
static void OrphanAll(Cache *c, EList *list) {
  ENode *n;
  // Unlink removes the head each time, so the loop takes the new head until the list is empty. The
  // slots themselves live on until their last reference is released.
  while ((n = list->head)->succ) {
    CacheSlot *s = (CacheSlot *)n;
    Drop(c, s);
    Unlink(c, s);
  }
}

void CacheDestroy(Cache *cache) {
  if (!cache)
    return;
  DBLprintf(3, "CacheDestroy():  Cache %s had %d remaining slots\n", cache->name,
            (int)cache->slotCount);
  // Leaving the list first stops new lookups from finding the cache. The record is freed after
  // Leave, because freeing it destroys the lock, and after the slots are unlinked, because Unlink
  // uses the name table.
  MTLockLock(gListLock);
  Remove(&cache->link);
  MTLockUnlock(gListLock);
  Enter(cache);
  OrphanAll(cache, &cache->active);
  OrphanAll(cache, &cache->inactive);
  Leave(cache);
  FreeCacheRecord(cache);
}

/* Every cache, in list order. */
static void Caches(Ord *out) {
  // The list is copied so that ForEachCache can run its callbacks without holding the list lock.
  MTLockLock(gListLock);
  CkptArm0(0, ListUnlockArm);
  for (ENode *n = gCaches.head; n->succ; n = n->succ)
    OrdAppend(out, n);
  MTLockUnlock(gListLock);
}

static void OrdFreeArm(void *ord) { OrdFree((Ord *)ord); }

/* fn(cache, data) for the cache, or for every cache in list order.  One cache
** given needs no list, so that purging it (a shut-down does) allocates nothing. */
static void ForEachCache(Cache *cache, void (*fn)(Cache *, void *), void *data) {
  if (gStartCount <= 0)
    return;
  Ord caches;
  OrdInit(&caches);
  // PurgeOne and EnumerateList set arms without opening a frame of their own; they rely on this
  // one.
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, OrdFreeArm, &caches);
  if (cache) {
    fn(cache, data);
  } else {
    Caches(&caches);
    for (uint32_t i = 0; i < caches.count; i++)
      fn((Cache *)caches.elements[i], data);
  }
  CkptEnd();
}

void CacheSetAbsoluteMaxMemory(Cache *cache, uint64_t bytes) {
  if (!cache)
    return;
  Enter(cache);
  cache->maximum = bytes;
  // Called directly rather than through TrimIfOver, so on the main thread a dump is logged even
  // when nothing had to be dropped, provided a limit is set and more than one slot is active.
  Trim(cache, NULL);
  Leave(cache);
}

uint64_t CacheAbsoluteMaxMemory(Cache *cache) { return cache ? cache->maximum : 0; }

// Adds 8 bytes for each slot counted: two slots of 100 and 0 bytes give 116. With referenced set,
// slots without references are left out.
static int64_t SumActive(Cache *c, int referenced) {
  int64_t sum = 0;
  for (ENode *n = c->active.head; n->succ; n = n->succ) {
    CacheSlot *s = (CacheSlot *)n;
    if (!referenced || __atomic_load_n(&s->refs, __ATOMIC_RELAXED) != 0)
      sum += (int64_t)s->size + 8;
  }
  return sum;
}

int64_t CacheSizeOfAll(Cache *cache) {
  if (!cache)
    return 0;
  Enter(cache);
  int64_t sum = SumActive(cache, 0);
  // The sum replaces the running total, so this query, and the dumps that call it, change the
  // figure Trim compares with the maximum.
  cache->size = (uint64_t)sum;
  Leave(cache);
  return sum;
}

int64_t CacheSizeOfActive(Cache *cache) {
  if (!cache)
    return 0;
  Enter(cache);
  int64_t sum = SumActive(cache, 1);
  Leave(cache);
  return sum;
}

typedef struct PurgeJob {
  CachePurgeTestFunc test;
  void *data;
  int32_t remove;
} PurgeJob;

// Visits the active list alone; slots already trimmed are not tested. The test runs with the cache
// lock held, and no test means that all active slots match.
static void PurgeOne(Cache *c, void *job) {
  const PurgeJob *p = (const PurgeJob *)job;
  Enter(c);
  CkptArm1(0, LeaveArm, c);
  ENode *n = c->active.head;
  while (n->succ) {
    // Read before the slot is handled, because Unlink takes the node out of the list.
    ENode *next = n->succ;
    CacheSlot *s = (CacheSlot *)n;
    CacheSlotInfo info;
    Info(s, &info);
    if (!p->test || p->test(s, &info, p->data)) {
      Drop(c, s);
      if (p->remove)
        Unlink(c, s);
    }
    n = next;
  }
  Leave(c);
}

// With remove set, matching slots become orphans; otherwise they lose their data but keep their
// name and place. Neither frees a slot that is still referenced.
void CachePurge(Cache *cache, CachePurgeTestFunc test, void *data, int32_t remove) {
  PurgeJob job = {test, data, remove};
  ForEachCache(cache, PurgeOne, &job);
}

/* ---- Dumps ------------------------------------------------------------------------------------------ */

static void DumpOne(Cache *c, void *) {
  Enter(c);
  // Entering again here is fine, as the lock is re-entrant. The dumps call a slot inactive when it
  // has no references, which is not the same as being on the inactive list.
  int64_t active = CacheSizeOfActive(c), all = CacheSizeOfAll(c);
  DBprintf("\n");
  DBprintf("Cache Dump (%s): active = %d   all = %d  inactive = %d\n", c->name, (int)active,
           (int)all, (int)(all - active));
  DBprintf("\n");
  for (ENode *n = c->active.head; n->succ; n = n->succ) {
    CacheSlot *s = (CacheSlot *)n;
    DBprintf("   Cache Slot (%s) = %d bytes \n", s->name ? s->name : "", (int)s->size);
  }
  Leave(c);
}

static void ReleaseArm(void *object) { XObjectRelease((XObject)object); }

static void DumpLogLocked(Cache *c) {
  LogSubSystem log = LogSubSystemLookup("Cache");
  if (!log)
    return;
  if (CKPT_BEGIN()) {
    // The failure ends here, so trouble with logging does not reach the caller of Trim.
    CkptSuckCode(NULL);
    return;
  }
  CkptArm1(1, ReleaseArm, log);
  int64_t active = CacheSizeOfActive(c), all = CacheSizeOfAll(c);
  LogMessage(log, LOG_TYPE_INFO, "Cache Dump (%s): active = %d   all = %d  inactive = %d", c->name,
             (int)active, (int)all, (int)(all - active));
  double totalActive = 0, totalInactive = 0;
  for (ENode *n = c->active.head; n->succ; n = n->succ) {
    CacheSlot *s = (CacheSlot *)n;
    // Bytes to units of 2^20: 1,572,864 prints as 1.500.
    double mb = (double)s->size / (1 << 20);
    int32_t refs = __atomic_load_n(&s->refs, __ATOMIC_RELAXED);
    const char *name = s->name ? s->name : "";
    if (refs < 1) {
      LogMessage(log, LOG_TYPE_INFO, "   Cache Slot (%s) = %6.3f Mb (inactive)", name, mb);
      totalInactive += mb;
    } else {
      LogMessage(log, LOG_TYPE_INFO, "   Cache Slot (%s) = %6.3f Mb (active, useCount = %d)", name,
                 mb, (int)refs);
      totalActive += mb;
    }
  }
  LogMessage(log, LOG_TYPE_INFO, "   -> Total Active = %6.3f Mb", totalActive);
  LogMessage(log, LOG_TYPE_INFO, "   -> Total Inactive = %6.3f Mb", totalInactive);
  CkptEnd();
}

static void DumpLogOne(Cache *c, void *) {
  Enter(c);
  DumpLogLocked(c);
  Leave(c);
}

void CacheDump(Cache *cache) { ForEachCache(cache, DumpOne, NULL); }

void CacheDumpLog(Cache *cache) {
  if (OnMain())
    ForEachCache(cache, DumpLogOne, NULL);
}

void DBCacheDump(void) {}

/* ---- Slots ------------------------------------------------------------------------------------------- */

CacheSlot *CacheSlotAllocate(Cache *cache) {
  if (!cache) {
    DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "cache", (int)__LINE__,
              "NULL cache used to access cache slots", "");
    return NULL;
  }
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CacheSlot *s = (CacheSlot *)StdAlloc(sizeof *s);
  CkptArm2PS(0, StdFreeArm, s, sizeof *s);
  s->data = TetherCreate(NULL);
  s->refs = 1;
  // Copied at creation: a free function given to the cache later does not reach slots that already
  // exist.
  s->freeFn = cache->freeFn;
  s->cache = cache;
  Enter(cache);
  AddHead(&cache->active, &s->node);
  cache->slotCount++;
  cache->activeCount++;
  Leave(cache);
  CkptEnd();
  return s;
}

// The caller must already hold a reference, or the cache lock after finding the slot by name;
// otherwise the slot could be freed first.
CacheSlot *CacheSlotAddRef(CacheSlot *slot) {
  if (slot)
    __atomic_add_fetch(&slot->refs, 1, __ATOMIC_ACQ_REL);
  return slot;
}

static void FreeSlot(CacheSlot *s) {
  TetherSetData(s->data, NULL, NULL, 0);
  TetherDestroy(s->data);
  StringFree(s->name);
  FreeHeap(s, sizeof *s);
}

/* The last reference is given back under the cache lock, so that a slot
** found by name under the lock can not be freed under its finder. */
int32_t CacheSlotRelease(CacheSlot *slot) {
  if (!slot)
    return 0;
  // While other references remain, the count drops without a lock. A failed exchange means that
  // another thread changed the count, so it is read again; at 1 or less the locked path below
  // takes over.
  for (;;) {
    int32_t n = __atomic_load_n(&slot->refs, __ATOMIC_ACQUIRE);
    if (n <= 1)
      break;
    if (__atomic_compare_exchange_n(&slot->refs, &n, n - 1, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
      return n - 1;
  }
  Cache *c = CacheSlotLock(slot);
  // The result need not be 0: a finder holding the lock may have raised the count from 1 to 2
  // since it was read, in which case 1 is left and the slot stays.
  int32_t n = __atomic_sub_fetch(&slot->refs, 1, __ATOMIC_ACQ_REL);
  if (n == 0 && c)
    Unlink(c, slot);
  CacheSlotUnlock(c);
  // Freed after unlocking; c was found through the slot, but the unlock no longer needs the slot.
  if (n == 0)
    FreeSlot(slot);
  return n;
}

void CacheSlotSetName(CacheSlot *slot, const char *name) {
  if (!slot)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  Cache *c = CacheSlotLock(slot);
  CkptArm1(0, SlotUnlockArm, c);
  if (!(slot->name && name && strcmp(slot->name, name) == 0)) {
    char *copy = StringCopy(name);
    CkptArm1(0, StringFreeArm, copy);
    // The new name goes in before the old one comes out, so a failure here frees the copy and
    // leaves the slot under its old name. Unhash must then run before slot->name is freed, as it
    // looks that string up.
    if (c && copy)
      StrHashAdd(c->names, copy, slot, 0);
    if (c)
      Unhash(c, slot);
    StringFree(slot->name);
    slot->name = copy;
  }
  CacheSlotUnlock(c);
  CkptEnd();
}

// Adds no reference. To keep the slot, hold the cache lock with CacheEnterCS across both this call
// and CacheSlotAddRef.
CacheSlot *CacheSlotLookup(Cache *cache, const char *name) {
  if (!cache || !name)
    return NULL;
  Enter(cache);
  CacheSlot *s = (CacheSlot *)StrHashLookup(cache->names, name);
  Leave(cache);
  return s;
}

// Matches names that contain text anywhere, case-sensitively; an empty text matches any named
// slot. Only the active list is searched, and callbacks run with the cache lock held.
void CacheSlotLookupPattern(Cache *cache, const char *text, CachePatternFunc callback, void *data) {
  if (!cache || !text || !callback)
    return;
  Enter(cache);
  if (CKPT_BEGIN()) {
    // The lock was taken before the frame was opened, so the failure path has to leave it by hand.
    Leave(cache);
    CkptPropagate();
    return;
  }
  for (ENode *n = cache->active.head, *next; n->succ; n = next) {
    next = n->succ;
    CacheSlot *s = (CacheSlot *)n;
    if (s->name && strstr(s->name, text))
      callback(data, s);
  }
  CkptEnd();
  Leave(cache);
}

typedef struct EnumJob {
  CacheEnumFunc callback;
  void *data;
} EnumJob;

static void EnumerateList(Cache *c, void *job) {
  const EnumJob *e = (const EnumJob *)job;
  Enter(c);
  CkptArm1(0, LeaveArm, c);
  for (ENode *n = c->active.head, *next; n->succ; n = next) {
    next = n->succ;
    e->callback((CacheSlot *)n, e->data);
  }
  Leave(c);
}

void CacheSlotEnumerate(Cache *cache, CacheEnumFunc callback, void *data) {
  EnumJob job = {callback, data};
  if (callback)
    ForEachCache(cache, EnumerateList, &job);
}

void CacheSlotSetData(CacheSlot *slot, void *data, int32_t state, int32_t size, CacheFreeFunc freeFn,
                      int32_t attach) {
  if (!slot)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  Cache *c = CacheSlotLock(slot);
  CkptArm1(0, SlotUnlockArm, c);
  // Null data acts as a purge: state and size are ignored, and the slot keeps its place in the
  // list.
  if (!data) {
    Drop(c, slot);
  } else {
    /* Publishing first: a failure leaves the slot as it was. */
    TetherSetData(slot->data, data, freeFn ? freeFn : slot->freeFn, attach);
    // An attached caller also holds the slot itself. CacheSlotReleaseData does not touch refs, so
    // this reference goes back through CacheSlotRelease.
    if (attach)
      __atomic_add_fetch(&slot->refs, 1, __ATOMIC_ACQ_REL);
    __atomic_store_n(&slot->misses, 0, __ATOMIC_RELAXED);
    slot->state = state;
    slot->setTime = MSRuntime();
    if (c) {
      // The old size must come off before the new one is stored: with a total of 500, replacing
      // 120 by 200 gives 380, then 580. The slot is then passed to TrimIfOver as the one to spare.
      SizeOff(c, slot);
      ToHead(c, slot);
      slot->size = size;
      c->size += Counted(size);
      TrimIfOver(c, slot);
    } else {
      slot->size = size;
    }
  }
  CacheSlotUnlock(c);
  CkptEnd();
}

// Changes state and size for data already in place; setTime and misses stay as they are. Like new
// data, it makes the slot the most recently used and may trim others.
void CacheSlotUpdate(CacheSlot *slot, int32_t state, int32_t size) {
  if (!slot)
    return;
  Cache *c = CacheSlotLock(slot);
  if (c) {
    SizeOff(c, slot);
    ToHead(c, slot);
  }
  slot->state = state;
  slot->size = size;
  if (c) {
    c->size += Counted(size);
    TrimIfOver(c, slot);
  }
  CacheSlotUnlock(c);
}

void CacheSlotPurge(CacheSlot *slot) {
  if (!slot)
    return;
  Cache *c = CacheSlotLock(slot);
  Drop(c, slot);
  CacheSlotUnlock(c);
}

// A fetch that counts as a use. With acquire, data that is found comes with a slot reference as
// well as the tether's, and both must be given back.
void *CacheSlotGetData(CacheSlot *slot, int32_t acquire) {
  if (!slot)
    return NULL;
  void *data = acquire ? TetherAcquireData(slot->data) : TetherGetData(slot->data);
  if (acquire && data)
    __atomic_add_fetch(&slot->refs, 1, __ATOMIC_ACQ_REL);
  __atomic_add_fetch(&slot->useCount, 1, __ATOMIC_RELAXED);
  __atomic_store_n(&slot->useTime, MSRuntime(), __ATOMIC_RELAXED);
  if (!data)
    __atomic_add_fetch(&slot->misses, 1, __ATOMIC_RELAXED);
  Cache *c = CacheSlotLock(slot);
  // Done even when there is no data, so asking for a trimmed slot makes it active again.
  if (c)
    ToHead(c, slot);
  CacheSlotUnlock(c);
  return data;
}

// Leaves use count, time, misses, list order and refs alone, so an acquire here is matched by
// CacheSlotReleaseData alone.
void *CacheSlotData(CacheSlot *slot, int32_t acquire) {
  if (!slot)
    return NULL;
  return acquire ? TetherAcquireData(slot->data) : TetherGetData(slot->data);
}

void CacheSlotReleaseData(CacheSlot *slot) {
  if (slot)
    TetherReleaseData(slot->data);
}

// The flag holds off Trim but not CachePurge or CacheSlotPurge, which drop the data regardless.
void CacheSlotSetLock(CacheSlot *slot, int32_t flag) {
  if (!slot)
    return;
  flag = flag ? 1 : 0;
  Cache *c = CacheSlotLock(slot);
  if (slot->locked != flag)
    slot->locked = flag;
  CacheSlotUnlock(c);
}

int32_t CacheSlotGetLock(CacheSlot *slot) { return slot ? slot->locked : 0; }


void CacheSlotGetInfo(CacheSlot *slot, CacheSlotInfo *info) {
  if (!slot || !info)
    return;
  Cache *c = CacheSlotLock(slot);
  Info(slot, info);
  CacheSlotUnlock(c);
}

// NULL for an orphan. Without the cache's lock, the answer may change as soon as it is returned.
Cache *CacheSlotCache(CacheSlot *slot) {
  return slot ? __atomic_load_n(&slot->cache, __ATOMIC_ACQUIRE) : NULL;
}

/* ---- Start and stop ------------------------------------------------------------------------------------ */

static void StartFailed(void) { gStartCount = 0; }

// CacheDestroy takes the list lock itself, so it is released before each call and the head read
// afresh. A null lock means there is no list to empty.
static void DestroyAll(void) {
  if (!gListLock)
    return;
  for (;;) {
    MTLockLock(gListLock);
    Cache *c = gCaches.head->succ ? (Cache *)gCaches.head : NULL;
    MTLockUnlock(gListLock);
    if (!c)
      break;
    CacheDestroy(c);
  }
  MTDestroyLock(gListLock);
  gListLock = NULL;
}

int32_t CacheStartup(void) {
  if (gStartCount > 0) {
    gStartCount++;
    return 1;
  }
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  // Raised before the remaining steps because CacheCreate refuses to work while the count is 0.
  // The arms that follow are set as the steps complete, so a failed start undoes what was done and
  // answers 0.
  gStartCount = 1;
  CkptArm0(0, StartFailed);
  CkptStartUnit(ExoTypeStartup, ExoTypeShutdown);
  CkptStartUnit(LogStartup, LogShutdown);
  gMainRecord = MTSysMainThread() ? MTSysGetThreadID() : NULL;
  if (!gOrphanLock)
    gOrphanLock = MTCreateLock();
  NewList(&gCaches);
  gListLock = MTCreateLock();
  CkptArm0(0, DestroyAll);
  EvalStackTypesStart();
  CkptArm0(0, EvalStackTypesStop);
  LogRegisterSubSystem("Cache");
  EvalStackDefineTypes();
  DataCachesStart();
  CkptEnd();
  return 1;
}

// Calls pair with CacheStartup, and the last one does the work. The count is already 0 by then, so
// CacheCreate, CacheLookup and ForEachCache return at once during the stop.
void CacheShutdown(void) {
  if (gStartCount <= 0 || --gStartCount > 0)
    return;
  DataCachesStop();
  EvalStackPurgeLimbo();
  DestroyAll();
  EvalStackTypesStop();
  LogShutdown();
  ExoTypeShutdown();
}
