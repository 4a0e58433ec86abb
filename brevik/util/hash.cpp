/*
** Hash tables (Hash) and string hash tables (StrHash).
**
** Entries are intrusive: the first field of an entry is its bucket link, so
** the table itself needs no memory per entry.  Re-filing allocates the new
** bucket array before touching the old one; when the allocation fails the
** table stays on its old buckets.
**
** A bucket index is h mod the bucket count, taken by a multiplication with
** the count's precomputed reciprocal (exact for every 32-bit h) rather than
** a division.  A string table's entry keeps its key's hash beside it, so a
** walk of a bucket compares a key only where the hashes agree, and re-filing
** hashes no key again.
*/
#include "brevik/hash.h"

#include <string.h>

#include "brevik/ckpt.h"
#include "brevik/heap.h"

static_assert(offsetof(StrHashEntry, next) == 0, "StrHash entries are Hash entries");

/* Bucket counts, all primes; a table starts at the first and never shrinks. */
static const uint32_t kHashSizes[] = {13, 509, 2039, 8191, 32749, 131071, 524287, 2097143};
static const uint32_t kHashSizeSteps = sizeof(kHashSizes) / sizeof(kHashSizes[0]);
static const uint32_t kHashLoad = 8; /* entries per bucket that trigger growth */

/* 2^64 / size + 1 for each bucket size: h mod size = ((M * h) mod 2^64) * size / 2^64. */
static constexpr uint64_t HashMagic(uint32_t size) {
  return UINT64_C(0xFFFFFFFFFFFFFFFF) / size + 1;
}
static const uint64_t kHashMagic[] = {
    HashMagic(13),     HashMagic(509),    HashMagic(2039),   HashMagic(8191),
    HashMagic(32749),  HashMagic(131071), HashMagic(524287), HashMagic(2097143)};

/* h mod the table's bucket count. */
static inline uint32_t BucketOf(const Hash *table, uint32_t h) {
  uint32_t n = table->bucketCount;
  uint32_t step = table->sizeStep;
  if (__builtin_expect(step < kHashSizeSteps && kHashSizes[step] == n, 1)) {
    uint64_t low = kHashMagic[step] * h;
    return (uint32_t)(((unsigned __int128)low * n) >> 64);
  }
  return h % n;
}

static inline void *EntryNext(const void *entry) {
  return *(void *const *)entry;
}

static inline void SetEntryNext(void *entry, void *next) {
  *(void **)entry = next;
}

/* ---- Hash functions ----------------------------------------------------- */

/*
** h = h * 31 + byte over the text, eight bytes a step: h * 31^8 plus each
** byte times its power of 31, which is the same sum in 32-bit arithmetic
** with a dependency chain of one multiplication per eight bytes.
*/
uint32_t HashStringIndex(const char *text) {
  if (!text)
    return 0;
  const uint32_t p2 = 31u * 31u, p3 = p2 * 31u, p4 = p3 * 31u, p5 = p4 * 31u, p6 = p5 * 31u,
                 p7 = p6 * 31u, p8 = p7 * 31u;
  const unsigned char *p = (const unsigned char *)text;
  size_t n = strlen(text);
  uint32_t h = 0;
  for (; n >= 8; n -= 8, p += 8)
    h = h * p8 + p[0] * p7 + p[1] * p6 + p[2] * p5 + p[3] * p4 + p[4] * p3 + p[5] * p2 +
        p[6] * 31u + p[7];
  for (; n; n--, p++)
    h = h * 31u + *p;
  return h;
}

uint32_t HashPointerIndex(const void *pointer) {
  return (uint32_t)(uintptr_t)pointer;
}

/* ---- Hash --------------------------------------------------------------- */

Hash *HashCreate(HashFunc hash) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  Hash *table = (Hash *)StdAlloc(sizeof(Hash));
  CkptArm2PS(0, StdFreeArm, table, sizeof(Hash));
  table->buckets = (void **)StdAlloc(kHashSizes[0] * sizeof(void *));
  table->hash = hash;
  OrdInit(&table->cache);
  table->bucketCount = kHashSizes[0];
  table->sizeStep = 0;
  table->entryCount = 0;
  CkptEnd();
  return table;
}

void HashDestroy(Hash *table) {
  if (!table)
    return;
  OrdFree(&table->cache);
  FreeHeap(table->buckets, (size_t)table->bucketCount * sizeof(void *));
  FreeHeap(table, sizeof(Hash));
}

/*
** Re-files every entry into a new array of n buckets: old buckets in index
** order, each chain from its head, every entry linked at the head of its new
** bucket.  A failed allocation raises into the caller's frame, or answers 0
** when none takes it; either way the old buckets stay.
*/
static int HashRefile(Hash *table, uint32_t n) {
  void **fresh = (void **)StdAlloc((size_t)n * sizeof(void *));
  if (!fresh)
    return 0;
  void **old = table->buckets;
  for (uint32_t b = 0; b < table->bucketCount; b++) {
    void *entry = old[b];
    while (entry) {
      void *next = EntryNext(entry);
      uint32_t slot = table->hash(entry) % n;
      SetEntryNext(entry, fresh[slot]);
      fresh[slot] = entry;
      entry = next;
    }
  }
  FreeHeap(old, (size_t)table->bucketCount * sizeof(void *));
  table->buckets = fresh;
  table->bucketCount = n;
  return 1;
}

void HashAdd(Hash *table, void *entry) {
  uint32_t slot = BucketOf(table, table->hash(entry));
  SetEntryNext(entry, table->buckets[slot]);
  table->buckets[slot] = entry;
  table->entryCount++;
  table->cache.count = 0;
  if (table->entryCount >= kHashLoad * (uint64_t)table->bucketCount &&
      table->sizeStep + 1 < kHashSizeSteps &&
      HashRefile(table, kHashSizes[table->sizeStep + 1]))
    table->sizeStep++;
}

/* Counts the removal only when the entry was found and unlinked. */
int HashRemove(Hash *table, void *entry) {
  void **link = &table->buckets[BucketOf(table, table->hash(entry))];
  while (*link && *link != entry)
    link = (void **)*link;
  if (!*link)
    return 0;
  *link = EntryNext(entry);
  table->entryCount--;
  table->cache.count = 0;
  return 1;
}

void *HashLookupDB(const Hash *table, uint32_t h) {
  return table->buckets[BucketOf(table, h)];
}

uint32_t HashNumEntries(const Hash *table) {
  return table->entryCount;
}

void HashEnumerate(Hash *table, HashEnumFunc fn, void *data) {
  for (uint32_t b = 0; b < table->bucketCount; b++) {
    void *entry = table->buckets[b];
    while (entry) {
      void *next = EntryNext(entry);
      fn(data, entry);
      entry = next;
    }
  }
}

void *HashIterate(const Hash *table, HashCursor *cursor, const void *previous) {
  void *entry = NULL;
  uint32_t b = 0;
  if (previous) {
    entry = cursor->next;
    b = entry ? cursor->bucket : cursor->bucket + 1;
  }
  for (; !entry && b < table->bucketCount; b++)
    if (table->buckets[b])
      break;
  if (!entry && b < table->bucketCount)
    entry = table->buckets[b];
  if (!entry) {
    cursor->next = NULL;
    cursor->bucket = table->bucketCount;
    return NULL;
  }
  cursor->next = EntryNext(entry);
  cursor->bucket = b;
  return entry;
}

Ord *HashAsArray(Hash *table) {
  if (table->cache.count == table->entryCount)
    return &table->cache;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  Ord *cache = &table->cache;
  cache->count = 0;
  OrdSetMax(cache, table->entryCount);
  if (cache->capacity < table->entryCount) {
    CkptEnd();
    return NULL;
  }
  for (uint32_t b = 0; b < table->bucketCount; b++)
    for (void *entry = table->buckets[b]; entry; entry = EntryNext(entry))
      cache->elements[cache->count++] = entry;
  CkptEnd();
  return cache;
}

void HashClear(Hash *table) {
  memset(table->buckets, 0, (size_t)table->bucketCount * sizeof(void *));
  table->entryCount = 0;
  table->cache.count = 0;
}

static void HashCallEntry(void *fn, void *entry) {
  (*(HashEntryFunc *)fn)(entry);
}

void HashFlush(Hash *table, HashEntryFunc fn) {
  if (table->entryCount == 0)
    return;
  HashEnumerate(table, HashCallEntry, &fn);
  HashClear(table);
}

void HashRehash(Hash *table) {
  HashRefile(table, table->bucketCount);
}

/* ---- StrHash ------------------------------------------------------------ */

/* A string table's entry as the table allocates it: the entry, then its key's hash. */
typedef struct StrHashNode {
  StrHashEntry entry;
  uint32_t hash;
} StrHashNode;

static uint32_t StrHashEntryIndex(const void *entry) {
  return ((const StrHashNode *)entry)->hash;
}

static StrHashEntry *StrHashFindHashed(const StrHash *table, const char *key, uint32_t h) {
  StrHashNode *e = (StrHashNode *)HashLookupDB(table->table, h);
  while (e && (e->hash != h || strcmp(e->entry.key, key) != 0))
    e = (StrHashNode *)e->entry.next;
  return e ? &e->entry : NULL;
}

static StrHashEntry *StrHashFind(const StrHash *table, const char *key) {
  return StrHashFindHashed(table, key, HashStringIndex(key));
}

static void StrHashReleaseEntry(const StrHash *table, StrHashEntry *e) {
  if (table->copyKeys)
    StringFree((char *)e->key);
  FreeHeap(e, sizeof(StrHashNode));
}

StrHash *StrHashCreate(int copyKeys) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  StrHash *table = (StrHash *)StdAlloc(sizeof(StrHash));
  CkptArm2PS(0, StdFreeArm, table, sizeof(StrHash));
  table->table = HashCreate(StrHashEntryIndex);
  table->copyKeys = copyKeys ? 1 : 0;
  CkptEnd();
  return table;
}

void StrHashClear(StrHash *table) {
  Hash *h = table->table;
  for (uint32_t b = 0; b < h->bucketCount; b++) {
    StrHashEntry *e = (StrHashEntry *)h->buckets[b];
    while (e) {
      StrHashEntry *next = e->next;
      StrHashReleaseEntry(table, e);
      e = next;
    }
  }
  HashClear(h);
}

void StrHashDestroy(StrHash *table) {
  if (!table)
    return;
  StrHashClear(table);
  HashDestroy(table->table);
  FreeHeap(table, sizeof(StrHash));
}

/*
** A new entry for key (hash h) and value.  The entry and its key copy are
** made inside the frame, their releases armed for failure.
*/
static StrHashEntry *StrHashNewEntry(const StrHash *table, const char *key, void *value,
                                     uint32_t h) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  StrHashNode *node = (StrHashNode *)StdAlloc(sizeof(StrHashNode));
  CkptArm2PS(0, StdFreeArm, node, sizeof(StrHashNode));
  node->hash = h;
  StrHashEntry *e = &node->entry;
  if (table->copyKeys) {
    char *copy = StringCopy(key);
    e->key = copy;
  } else {
    e->key = key;
  }
  e->value = value;
  CkptEnd();
  return e;
}

/*
** The entry is linked after its frame closed: a failed growth of the
** buckets then raises with the entry already owned by the table, never with
** a linked entry that the frame's clean-up released.
*/
int StrHashAdd(StrHash *table, const char *key, void *value, int replace) {
  uint32_t h = HashStringIndex(key);
  StrHashEntry *e = StrHashFindHashed(table, key, h);
  if (e) {
    if (!replace)
      return -1;
    e->value = value;
    return 1;
  }
  e = StrHashNewEntry(table, key, value, h);
  if (!e)
    return 0;
  HashAdd(table->table, e);
  return 1;
}

void *StrHashLookup(const StrHash *table, const char *key) {
  StrHashEntry *e = StrHashFind(table, key);
  return e ? e->value : NULL;
}

const char *StrHashLookupKey(const StrHash *table, const char *key) {
  StrHashEntry *e = StrHashFind(table, key);
  return e ? e->key : NULL;
}

void **StrHashLookupRW(const StrHash *table, const char *key) {
  StrHashEntry *e = StrHashFind(table, key);
  return e ? &e->value : NULL;
}

int StrHashRemove(StrHash *table, const char *key) {
  StrHashEntry *e = StrHashFind(table, key);
  if (!e)
    return 0;
  HashRemove(table->table, e);
  StrHashReleaseEntry(table, e);
  return 1;
}

void StrHashEnumerate(StrHash *table, StrHashEnumFunc fn, void *data) {
  Hash *h = table->table;
  for (uint32_t b = 0; b < h->bucketCount; b++) {
    StrHashEntry *e = (StrHashEntry *)h->buckets[b];
    while (e) {
      StrHashEntry *next = e->next;
      fn(data, e->key, e->value);
      e = next;
    }
  }
}

void StrHashEnumerateRW(StrHash *table, StrHashEnumRWFunc fn, void *data) {
  Hash *h = table->table;
  for (uint32_t b = 0; b < h->bucketCount; b++) {
    StrHashEntry *e = (StrHashEntry *)h->buckets[b];
    while (e) {
      StrHashEntry *next = e->next;
      fn(data, e->key, &e->value);
      e = next;
    }
  }
}
