/*
** Data caches and lookup caches (unit cache): named tables of component
** objects under one memory limit, the cache service on "global", and the
** lookup caches whose values are made on demand and shared by tethers.
*/
#include <string.h>

#include "brevik/db.h"
#include "brevik/dstring.h"
#include "brevik/heap.h"
#include "cache/cacheint.h"

// Keeps component objects in named tables that share one byte total, and separately makes
// string-keyed values on first request for all threads that ask. In the first half a name leads
// through gRegistry to a table, whose index finds an entry by its 32-bit key. Tables are ordered
// from gHead to gTail and entries from head to tail, and a store that lifts gTotal above gLimit
// makes Evict work from the far ends of both. DataCachesStart must run first, since without
// gRegistry the calls that take a name find nothing. The lookup caches share none of this state
// and have their own locks.
static const GUID kServiceIID = {0x6BB353D3, 0x179A, 0x477A, {0xAC, 0x23, 0x94, 0x6D, 0xEC, 0xB4, 0x5A, 0x37}};

/* ---- Data caches ------------------------------------------------------------------------------ */

typedef struct DataEntry {
  struct DataEntry *hashNext; /* first: the index's chain link */
  struct DataEntry *next;     /* towards the least recently added */
  struct DataEntry *prev;
  XObject object;             /* one reference */
  uint32_t key;
  uint64_t size;              /* the object's size when stored */
} DataEntry;

typedef struct DataCache {
  struct DataCache *next;     /* towards the least recently changed */
  struct DataCache *prev;
  DString name;
  DataEntry *head;            /* most recently added */
  DataEntry *tail;
  Hash *index;                /* entries by key */
} DataCache;

static StrHash *gRegistry;
static DataCache *gHead;      /* most recently changed */
static DataCache *gTail;
static uint64_t gLimit;       /* bytes */
static uint64_t gTotal;       /* bytes */

#define GIGABYTE (UINT64_C(1) << 30)

// Must hash a key exactly as Find does, or stored entries could not be found again.
static uint32_t EntryHash(const void *entry) {
  return HashPointerIndex((const void *)(uintptr_t)((const DataEntry *)entry)->key);
}

static DataCache *Named(const char *name) {
  return gRegistry && name ? (DataCache *)StrHashLookup(gRegistry, name) : NULL;
}

// Different keys can fall in one chain, so the walk goes on until the key itself matches.
static DataEntry *Find(DataCache *c, uint32_t key) {
  for (DataEntry *e = (DataEntry *)HashLookupDB(c->index, HashPointerIndex((const void *)(uintptr_t)key));
       e; e = e->hashNext)
    if (e->key == key)
      return e;
  return NULL;
}

// The tests against gHead and gTail let a cache that is not yet on the list pass through without
// effect, which ToFront relies on for a newly registered one.
static void UnlinkCache(DataCache *c) {
  if (c->prev)
    c->prev->next = c->next;
  else if (gHead == c)
    gHead = c->next;
  if (c->next)
    c->next->prev = c->prev;
  else if (gTail == c)
    gTail = c->prev;
  c->next = c->prev = NULL;
}

static void ToFront(DataCache *c) {
  if (gHead == c)
    return;
  UnlinkCache(c);
  c->next = gHead;
  if (gHead)
    gHead->prev = c;
  gHead = c;
  if (!gTail)
    gTail = c;
}

/* Takes the entry out, then releases its object (which may call back). */
static void DropEntry(DataCache *c, DataEntry *e) {
  if (e->prev)
    e->prev->next = e->next;
  else
    c->head = e->next;
  if (e->next)
    e->next->prev = e->prev;
  else
    c->tail = e->prev;
  HashRemove(c->index, e);
  // Gives back the size recorded at storing, not the object's present size, so the total loses
  // what was added for this entry. The floor at 0 keeps the unsigned total from wrapping.
  gTotal = gTotal > e->size ? gTotal - e->size : 0;
  XObject object = e->object;
  FreeHeap(e, sizeof *e);
  XObjectRelease(object);
}

static void DropAll(DataCache *c, CacheDataTestFunc test, void *data) {
  for (DataEntry *e = c->head, *next; e; e = next) {
    // Read before DropEntry, which frees e.
    next = e->next;
    if (!test || test(data, e->object))
      DropEntry(c, e);
  }
}

static uint64_t SizeOf(XObject object) {
  return XCOM_METHOD(object, 3, CacheDataSizeFunc)(object);
}

/* Releases the least recently added objects of the least recently changed
** caches until the total is below the limit. */
static void Evict(void) {
  DataCache *c = gTail;
  // Empties the last cache entry by entry, then steps towards gHead; emptied caches stay
  // registered. Callers start this only above the limit, but it runs until the total is below it:
  // with a limit of 100, a total of 100 starts nothing, while 101 drops entries until 99 or less
  // is left. With a limit of 0 the test always holds, so even entries of size 0 go.
  while (c && gTotal >= gLimit) {
    if (c->tail)
      DropEntry(c, c->tail);
    else
      c = c->prev;
  }
}

static void HashDestroyArm(void *table) { HashDestroy((Hash *)table); }

KxResult CacheRegister(const char *name) {
  if (!gRegistry || !name || Named(name))
    return KXe_FAILED;
  // A raise further down comes back here after the armed cleanups, and the caller sees only
  // KXe_FAILED.
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return KXe_FAILED;
  }
  // The links, head and tail are not set below, so the code depends on StdAlloc returning zeroed
  // memory.
  DataCache *c = (DataCache *)StdAlloc(sizeof *c);
  CkptArm2PS(0, StdFreeArm, c, sizeof *c);
  DStringInit(&c->name);
  CkptArm1(0, DStringFreeArm, &c->name);
  DStringSet(&c->name, name);
  c->index = HashCreate(EntryHash);
  if (!c->index)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(0, HashDestroyArm, c->index);
  if (StrHashAdd(gRegistry, name, c, 0) != 1)
    CkptRecover(KXe_FAILED);
  // Linked only once the registry has accepted the name, so a registration that fails never leaves
  // a freed cache on the list.
  ToFront(c);
  CkptEnd();
  return 0;
}

static void FreeCache(DataCache *c) {
  DropAll(c, NULL, NULL);
  UnlinkCache(c);
  HashDestroy(c->index);
  DStringFree(&c->name);
  FreeHeap(c, sizeof *c);
}

void CacheRelease(const char *name) {
  DataCache *c = Named(name);
  if (!c)
    return;
  // The name goes first, so that code called back by the releasing objects can no longer reach
  // this cache through it.
  StrHashRemove(gRegistry, name);
  FreeCache(c);
}

KxResult CacheSetData(const char *name, uint32_t key, XObject object) {
  DataCache *c = Named(name);
  if (!c || !object)
    return KXe_FAILED;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  // Asked before anything changes: if the object's method raises, table and total are as they
  // were.
  uint64_t size = SizeOf(object);
  DataEntry *e = Find(c, key);
  if (e) {
    XObject old = e->object;
    gTotal = gTotal > e->size ? gTotal - e->size : 0;
    // The new reference is taken before the old one is released, so storing the same object again
    // cannot destroy it. Replacing moves neither the entry nor its cache to the front. With a
    // total of 1000, replacing an entry of 100 by one of 300 gives 900, then 1200.
    e->object = XObjectAddRef(object);
    e->size = size;
    gTotal += size;
    XObjectRelease(old);
  } else {
    e = (DataEntry *)StdAlloc(sizeof *e);
    e->key = key;
    e->size = size;
    e->object = XObjectAddRef(object);
    e->next = c->head;
    if (c->head)
      c->head->prev = e;
    c->head = e;
    if (!c->tail)
      c->tail = e;
    HashAdd(c->index, e);
    ToFront(c);
    gTotal += size;
  }
  // The new object is not exempt: if it alone reaches the limit, it is evicted too, and the call
  // still returns 0.
  if (gTotal > gLimit)
    Evict();
  CkptEnd();
  return 0;
}

// Hands out the entry's own pointer without adding a reference, and reading does not change the
// eviction order. On failure a non-null out receives null.
KxResult CacheGetData(const char *name, uint32_t key, XObject *out) {
  if (out)
    *out = NULL;
  DataCache *c = Named(name);
  DataEntry *e = c ? Find(c, key) : NULL;
  if (!e || !out)
    return KXe_FAILED;
  *out = e->object;
  return 0;
}

void CachePurgeData(const char *name) {
  DataCache *c = Named(name);
  if (c)
    DropAll(c, NULL, NULL);
}

void CachePurgeDataTest(const char *name, CacheDataTestFunc test, void *data) {
  DataCache *c = Named(name);
  if (c && test)
    DropAll(c, test, data);
}

KxResult CachePurgeDataObject(const char *name, uint32_t key) {
  DataCache *c = Named(name);
  DataEntry *e = c ? Find(c, key) : NULL;
  if (!e)
    return KXe_FAILED;
  DropEntry(c, e);
  return 0;
}

void CacheSetMaxSize(int32_t gigabytes) {
  // 2 gives 2147483648 bytes. Zero or a negative number gives a limit of 0, under which storing an
  // object of nonzero size evicts it at once.
  gLimit = gigabytes > 0 ? (uint64_t)gigabytes * GIGABYTE : 0;
  if (gTotal > gLimit)
    Evict();
}

uint64_t CacheDataTotal(void) { return gTotal; }

/* ---- The cache service ------------------------------------------------------------------------------ */

static KxResult SvcReserved(XObject self) { return KXe_NOTIMPL; }

static KxResult SvcRegister(XObject self, const char *name) {
  // This name is refused because SvcPurge sends it to the evaluation stacks, so a data cache
  // called that could not be purged through the service.
  if (!name || strcmp(name, "evalstack") == 0)
    return KXe_FAILED;
  return CacheRegister(name);
}

static KxResult SvcRelease(XObject self, const char *name) {
  CacheRelease(name);
  return 0;
}

static KxResult SvcGet(XObject self, const char *name, uint32_t key, XObject *out) {
  return CacheGetData(name, key, out);
}

static KxResult SvcSet(XObject self, const char *name, uint32_t key, XObject object) {
  return CacheSetData(name, key, object);
}

static KxResult SvcPurge(XObject self, const char *name) {
  if (!name)
    return 0;
  if (strcmp(name, "evalstack") == 0)
    EvalStackPurge();
  else
    CachePurgeData(name);
  return 0;
}

// Methods are reached by position, so the order here is part of the interface; the service's own
// begin at slot 3.
static XCOMMethod gServiceMethods[] = {
    NULL, NULL, NULL,
    (XCOMMethod)SvcReserved, (XCOMMethod)SvcRegister, (XCOMMethod)SvcRelease,
    (XCOMMethod)SvcGet,      (XCOMMethod)SvcSet,      (XCOMMethod)SvcPurge,
};

void DataCacheDefineTypes(void) { XCOMAddInterface("global", &kServiceIID, gServiceMethods); }

static void FreeCacheEnum(void *data, const char *key, void *value) { FreeCache((DataCache *)value); }

void DataCachesStart(void) {
  gRegistry = StrHashCreate(1);
  if (!gRegistry)
    CkptRecover(KXe_OUTOFMEMORY);
  gHead = gTail = NULL;
  gTotal = 0;
  gLimit = 4 * GIGABYTE;
}

void DataCachesStop(void) {
  if (!gRegistry)
    return;
  StrHash *registry = gRegistry;
  // Cleared before the caches are freed, so that an object calling back while it is released finds
  // no cache and cannot register one.
  gRegistry = NULL;
  StrHashEnumerate(registry, FreeCacheEnum, NULL);
  StrHashDestroy(registry);
  gHead = gTail = NULL;
  gTotal = 0;
}

/* ---- Lookup caches ----------------------------------------------------------------------------------------- */

typedef struct C2Entry {
  Tether tether;
  void *first;
  void *second;
  MTLock lock;   /* taken for the making of the value */
  // Goes from 0 to 1 once the tether holds the value, and is not set back.
  int32_t made;  /* read atomically */
} C2Entry;

struct C2 {
  char *name;
  C2CreateFunc create;
  C2FreeFunc freeFn;
  StrHash *table; /* key copy -> C2Entry */
  MTRWLock lock;
  uint64_t maxBytes;
  int32_t maxCount;
};

C2 *C2Create(const char *name, C2CreateFunc create, C2FreeFunc freeFn) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  C2 *c = (C2 *)StdAlloc(sizeof *c);
  CkptArm2PS(0, StdFreeArm, c, sizeof *c);
  c->name = StringCopy(name);
  CkptArm1(0, StringFreeArm, c->name);
  c->create = create;
  c->freeFn = freeFn;
  c->table = StrHashCreate(1);
  if (!c->table)
    CkptRecover(KXe_OUTOFMEMORY);
  c->lock = MTCreateRWLock();
  CkptEnd();
  return c;
}

static void FreeEntry(C2Entry *e) {
  TetherSetData(e->tether, NULL, NULL, 0);
  TetherDestroy(e->tether);
  MTDestroyLock(e->lock);
  FreeHeap(e, sizeof *e);
}

static void FreeEntryEnum(void *data, const char *key, void *value) { FreeEntry((C2Entry *)value); }

// Takes no lock, so no other thread may still be using the cache.
void C2Destroy(C2 *cache) {
  if (!cache)
    return;
  StrHashEnumerate(cache->table, FreeEntryEnum, NULL);
  StrHashDestroy(cache->table);
  MTDestroyRWLock(cache->lock);
  StringFree(cache->name);
  FreeHeap(cache, sizeof *cache);
}

void C2SetMax(C2 *cache, uint64_t bytes, int32_t count) {
  if (!cache)
    return;
  cache->maxBytes = bytes;
  cache->maxCount = count;
}

// The read lock covers the table search alone; whether the value exists must be judged by made, or
// under the entry's lock.
static C2Entry *Lookup(C2 *c, const char *key) {
  MTRWLockReadBegin(c->lock);
  C2Entry *e = (C2Entry *)StrHashLookup(c->table, key);
  MTRWLockReadEnd(c->lock);
  return e;
}

// Tests each part because the entry may be given up before its tether or lock exists.
static void FreeNewEntry(void *entry) {
  C2Entry *e = (C2Entry *)entry;
  if (e->tether)
    TetherDestroy(e->tether);
  if (e->lock)
    MTDestroyLock(e->lock);
  FreeHeap(e, sizeof *e);
}

static void WriteEndArm(void *lock) { MTRWLockWriteEnd((MTRWLock)lock); }
static void EntryUnlockArm(void *lock) { MTLockUnlock((MTLock)lock); }

/* The entry of key, made when missing, with its lock held.  Raises. */
static C2Entry *LockedEntry(C2 *c, const char *key) {
  MTRWLockWriteBegin(c->lock);
  CkptArm1(0, WriteEndArm, c->lock);
  // Searched again under the write lock, since another thread may have added the key after Lookup
  // missed it.
  C2Entry *e = (C2Entry *)StrHashLookup(c->table, key);
  if (!e) {
    e = (C2Entry *)StdAlloc(sizeof *e);
    CkptArm1(0, FreeNewEntry, e);
    e->tether = TetherCreate(c->freeFn);
    e->lock = MTCreateLock();
    if (StrHashAdd(c->table, key, e, 0) != 1)
      CkptRecover(KXe_OUTOFMEMORY);
  }
  MTLockLock(e->lock);
  MTRWLockWriteEnd(c->lock);
  return e;
}

void *C2Lookup(C2 *cache, const char *key) {
  if (!cache || !key)
    return NULL;
  C2Entry *e = Lookup(cache, key);
  // The usual path for a value already made: the acquire load pairs with the release store below,
  // so a thread that sees 1 also sees the tether's data.
  if (e && __atomic_load_n(&e->made, __ATOMIC_ACQUIRE))
    return TetherAttach(e->tether);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  if (e)
    MTLockLock(e->lock);
  else
    e = LockedEntry(cache, key);
  // Armed with 1, so the unlock also runs at CkptEnd; the normal path has no unlock of its own.
  CkptArm1(1, EntryUnlockArm, e->lock);
  void *value;
  // Checked again because another thread may have finished the value while this one waited for the
  // lock. Of two threads asking for a new key together, one calls create and the other attaches to
  // its result.
  if (__atomic_load_n(&e->made, __ATOMIC_ACQUIRE)) {
    value = TetherAttach(e->tether);
  } else {
    // A null result leaves made at 0, so the entry stays and the next lookup of the key calls
    // create again.
    value = cache->create ? cache->create(key, &e->first, &e->second) : NULL;
    if (value) {
      // The data must be in place before made is set, because the unlocked path trusts made alone.
      TetherSetData(e->tether, value, NULL, 1);
      __atomic_store_n(&e->made, 1, __ATOMIC_RELEASE);
    }
  }
  CkptEnd();
  return value;
}
