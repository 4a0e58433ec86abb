/*
** The geometry cache's allocation slots (the slot of the calling thread,
** the take and give of vertices, polygons, hierarchy items and build nodes,
** the return of every slot's lists to the shared slot, the reserve of a
** block a large sampling is about to fill, its pages populated at once),
** the memory it counts, and the eviction of segments under the cache's
** memory limit.
**
** Eviction runs at a rendezvous of the bucket workers (no ray traverses the
** cache meanwhile) and clearing between frames: both give their records to
** the shared slot.
*/
#include <pthread.h>
#include <string.h>
#include <sys/mman.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>

#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/mt.h>
#include <brevik/zone.h>

#include "talmor/tblx.h"

#include "rndr/geocache_private.h"

/* The record kinds a slot hands out here. */
enum { KIND_POLY, KIND_ITEM, KIND_NODE, KIND_VERT };

/*
** GeoSlotFor (cache): the allocation slot of the calling thread: the shared
** slot while useSharedSlot is set or before the frame made the slots;
** otherwise the thread's claimed slot, claiming the first unclaimed one (and
** appending a new one when every slot is claimed) under the cache lock.
** Raises 0x80000002 when a new slot cannot be made.
*/
static GeoAllocSlot *ClaimSlot(GeoCache *cache, uint64_t self, int32_t known) {
  GeoAllocSlot *slot = NULL;
  if (!known)
    for (uint32_t i = 0; i < cache->threadSlots.count && !slot; i++) {
      GeoAllocSlot *s = (GeoAllocSlot *)cache->threadSlots.elements[i];
      if (s && self && s->owner == self)
        return s;
    }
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
  /*
  ** The key's value is the thread's 8-byte block holding its slot (a sized
  ** key).  A thread the thread layer does not know has no value: its slot is
  ** the one its identifier claimed, found under the lock.
  */
  GeoAllocSlot **value = (GeoAllocSlot **)MTSlotGet(cache->slotKey);
  if (value && *value)
    return *value;
  GeoAllocSlot *slot;
  uint64_t self = (uint64_t)(uintptr_t)MTSysGetThreadID();
  if (!self)
    self = (uint64_t)pthread_self();
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  GeoCacheLock();
  CkptArm0(1, GeoCacheUnlock);
  slot = ClaimSlot(cache, self, value != NULL);
  CkptEnd();
  if (value)
    *value = slot;
  return slot;
}

/* GeoSlotOwn: see geocache_private.h. */
int32_t GeoSlotOwn(GeoCache *cache) {
  if (cache->useSharedSlot || !cache->slotKey)
    return 0;
  GeoAllocSlot **value = (GeoAllocSlot **)MTSlotGet(cache->slotKey);
  return value && *value && *value != &cache->sharedSlot;
}

static void **FreeListOf(GeoAllocSlot *slot, int kind) {
  switch (kind) {
  case KIND_POLY: return (void **)&slot->freePolys;
  case KIND_ITEM: return (void **)&slot->freeItems;
  case KIND_VERT: return (void **)&slot->freeVerts;
  default: return (void **)&slot->freeNodes;
  }
}

/* The link of a free record: a polygon's and an item's next, a node's lane-0 child. */
static inline void **LinkOf(void *record, int kind) {
  return kind == KIND_NODE ? &((GeoMult *)record)->child[0] : (void **)record;
}

/* Set while this thread's records come from its own slot alone (GeoSlotKeepOwn). */
static thread_local int32_t tKeepOwn;

int32_t GeoSlotKeepOwn(int32_t on) {
  const int32_t was = tKeepOwn;
  tKeepOwn = on;
  return was;
}

/* GeoSlotStock: see geocache_private.h. */
int32_t GeoSlotStock(GeoCache *cache, int32_t vertices, int32_t polygons) {
  if (cache->useSharedSlot || !cache->slotKey)
    return 0;
  GeoAllocSlot **value = (GeoAllocSlot **)MTSlotGet(cache->slotKey);
  if (!value || !*value || *value == &cache->sharedSlot)
    return 0;
  GeoAllocSlot *slot = *value;
  const int kinds[2] = {KIND_VERT, KIND_POLY};
  const int32_t counts[2] = {vertices, polygons};
  for (int i = 0; i < 2; i++) {
    void **shared = FreeListOf(&cache->sharedSlot, kinds[i]);
    void *first = *shared;
    if (!first || counts[i] <= 0)
      continue;
    void *last = first;
    for (int32_t n = 1; n < counts[i] && *LinkOf(last, kinds[i]); n++)
      last = *LinkOf(last, kinds[i]);
    __atomic_store_n(shared, *LinkOf(last, kinds[i]), __ATOMIC_RELAXED);
    if (kinds[i] == KIND_POLY && !*shared)
      cache->sharedSlot.freePolysTail = NULL;
    void **own = FreeListOf(slot, kinds[i]);
    if (kinds[i] == KIND_POLY && !*own)
      slot->freePolysTail = (GeoPoly *)last;
    *LinkOf(last, kinds[i]) = *own;
    *own = first;
  }
  return 1;
}

/* The slot's untaken reserve of a kind (vertices or polygons; null for the others). */
static char **FreshOf(GeoAllocSlot *slot, int kind, char ***end) {
  if (kind == KIND_VERT) {
    *end = &slot->freshVertsEnd;
    return &slot->freshVerts;
  }
  if (kind == KIND_POLY) {
    *end = &slot->freshPolysEnd;
    return &slot->freshPolys;
  }
  return NULL;
}

/* The slot's untaken reserve of a kind linked, in address order, in front of its free list. */
static void CloseFresh(GeoAllocSlot *slot, int kind, size_t size) {
  char **end = NULL, **fresh = FreshOf(slot, kind, &end);
  if (!fresh || *fresh >= *end) {
    if (fresh)
      *fresh = *end = NULL;
    return;
  }
  void **list = FreeListOf(slot, kind);
  char *last = *end - size;
  for (char *r = *fresh; r < last; r += size)
    *LinkOf(r, kind) = r + size;
  *LinkOf(last, kind) = *list;
  if (kind == KIND_POLY && !*list)
    slot->freePolysTail = (GeoPoly *)last;
  *list = *fresh;
  *fresh = *end = NULL;
}

static void *Take(GeoCache *cache, GeoAllocSlot *slot, int kind, size_t size) {
  char **end = NULL, **fresh = FreshOf(slot, kind, &end);
  if (fresh && *fresh < *end) {
    void *r = *fresh;
    *fresh += size;
    memset(r, 0, size);
    return r;
  }
  void **list = FreeListOf(slot, kind);
  /* The shared list's head is read without the lock: loaded and stored atomically.  Records
     reach it only at a rendezvous or between frames. */
  if (!*list && slot != &cache->sharedSlot && !tKeepOwn &&
      __atomic_load_n(FreeListOf(&cache->sharedSlot, kind), __ATOMIC_RELAXED)) {
    GeoCacheLock();
    void **shared = FreeListOf(&cache->sharedSlot, kind);
    void *r = *shared;
    if (r) {
      /* Vertices: the leading run laid out one after the other; other kinds one record. */
      void *last = r;
      if (kind == KIND_VERT)
        while (*LinkOf(last, kind) &&
               (char *)*LinkOf(last, kind) <= (char *)last + sizeof(GeoVert))
          last = *LinkOf(last, kind);
      __atomic_store_n(shared, *LinkOf(last, kind), __ATOMIC_RELAXED);
      if (kind == KIND_POLY && !*shared)
        cache->sharedSlot.freePolysTail = NULL;
      *LinkOf(last, kind) = NULL;
      *list = r;
    }
    GeoCacheUnlock();
  }
  if (!*list) {
    /* One block: the chain link and byte size (16 bytes, so nodes stay 16-aligned), then the
       records; each block of the kind twice the last, from GEO_BLOCK_FIRST to GEO_BLOCK_RECORDS. */
    const size_t records = slot->blockRecords[kind] ? slot->blockRecords[kind] : GEO_BLOCK_FIRST;
    const size_t bytes = 16 + size * records;
    char *block = (char *)AllocHeap(bytes);
    if (!block)
      return NULL;
    slot->blockRecords[kind] = (uint32_t)(records < GEO_BLOCK_RECORDS ? 2 * records : records);
    ((void **)block)[0] = slot->blocks;
    ((size_t *)block)[1] = bytes;
    slot->blocks = block;
    char *first = block + 16;
    for (size_t i = 0; i + 1 < records; i++)
      *LinkOf(first + i * size, kind) = first + (i + 1) * size;
    *LinkOf(first + (records - 1) * size, kind) = *list;
    if (kind == KIND_POLY && !*list)
      slot->freePolysTail = (GeoPoly *)(first + (records - 1) * size);
    *list = first;
  }
  void *r = *list;
  *list = *LinkOf(r, kind);
  if (kind == KIND_POLY && !*list)
    slot->freePolysTail = NULL;
  memset(r, 0, size);
  return r;
}

/* ---- Reserved blocks ------------------------------------------------------------------------- */

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

/* A reserve's pieces, each populated (see ReserveBlock): 2 MB, each its own page tables'. */
#define RESERVE_PAGE ((size_t)2 << 20)

/* A reserved block: count records of size bytes from first, in pieces of pieceBytes bytes of
   the block (a record is its piece's when it begins there). */
typedef struct ReservePieces {
  char *block, *first;
  size_t size, count, pieceBytes;
  int32_t kind, pieces;
} ReservePieces;

static int32_t (*gPopulate)(void *start, size_t bytes);

/* The pages are asked of the system at once; a refusal leaves them to fault in as written. */
static int32_t Populate(void *start, size_t bytes) {
  if (gPopulate)
    return gPopulate(start, bytes);
  return madvise(start, bytes, MADV_POPULATE_WRITE) == 0;
}

void GeoSetPopulateForTest(int32_t (*populate)(void *start, size_t bytes)) { gPopulate = populate; }

/* The whole pages of [block, block + bytes) kept to 4 KB pages (only a hint, as the heap's). */
static void SmallPages(char *block, size_t bytes) {
  const uintptr_t page = 4096;
  const uintptr_t lo = ((uintptr_t)block + page - 1) & ~(page - 1);
  const uintptr_t hi = ((uintptr_t)block + bytes) & ~(page - 1);
  if (lo < hi)
    madvise((void *)lo, hi - lo, MADV_NOHUGEPAGE);
}

/* The first record of piece k (count past the last). */
static size_t PieceStart(const ReservePieces *r, size_t k) {
  const size_t at = k * r->pieceBytes, lead = (size_t)(r->first - r->block);
  const size_t i = at <= lead ? 0 : (at - lead + r->size - 1) / r->size;
  return i < r->count ? i : r->count;
}

/* One piece: its whole pages of records populated (none of the pages its neighbours ask for). */
static void ReservePiece(const ReservePieces *r, size_t k) {
  const size_t from = PieceStart(r, k), to = PieceStart(r, k + 1);
  if (from >= to)
    return;
  const uintptr_t page = 4096, end = (uintptr_t)(r->first + r->count * r->size);
  const uintptr_t start = std::max((uintptr_t)r->first, (uintptr_t)r->block + k * r->pieceBytes);
  const uintptr_t lo = (start + page - 1) & ~(page - 1);
  const uintptr_t hi = std::min(end, (uintptr_t)r->block + (k + 1) * r->pieceBytes) & ~(page - 1);
  if (lo < hi)
    Populate((void *)lo, hi - lo);
}

/*
** A block of count records of the kind for the slot, cut into pieces: 2 MB each when it is as
** large, else one piece.  Its pages are asked for 4 KB at a time (the heap advises a block this
** large for huge pages): the reserve is made while the sampling's helpers wait, and a 2 MB page
** the machine has not touched for a while takes several times as long to populate as the 512
** pages of 4 KB that the system hands out from what was released last (the pieces then take
** about the same time each).  No pieces when the block cannot be had, or fewer records than
** GEO_RESERVE_FROM are asked for.
*/
static void ReserveBlock(GeoAllocSlot *slot, int kind, size_t size, int64_t count, ReservePieces *r) {
  memset(r, 0, sizeof *r);
  if (count < GEO_RESERVE_FROM)
    return;
  /* Free records the slot holds already count toward the take (a sampling cut short gave its
     records back here, and left the rest of its reserve untaken): only the rest is reserved,
     so a sampling tried again makes no second block beside the first one's records. */
  char **end = NULL, **fresh = FreshOf(slot, kind, &end);
  if (fresh && *fresh < *end)
    count -= (int64_t)((size_t)(*end - *fresh) / size);
  for (void *f = *FreeListOf(slot, kind); f && count >= GEO_RESERVE_FROM; f = *LinkOf(f, kind))
    count--;
  if (count < GEO_RESERVE_FROM)
    return;
  const size_t bytes = 16 + size * (size_t)count;
  char *block = (char *)AllocHeap(bytes);
  if (!block)
    return;
  SmallPages(block, bytes);
  r->block = block;
  r->first = block + 16;
  r->size = size;
  r->count = (size_t)count;
  r->kind = kind;
  const size_t piece = bytes < RESERVE_PAGE ? bytes : RESERVE_PAGE;
  r->pieceBytes = piece;
  r->pieces = (int32_t)((bytes + piece - 1) / piece);
}

/* A block in the slot's chain (its header written once its pages are there), its records the
   slot's next takes of the kind (what an earlier reserve left goes in front of the free list). */
static void ReserveList(GeoAllocSlot *slot, const ReservePieces *r) {
  if (!r->count)
    return;
  ((void **)r->block)[0] = slot->blocks;
  ((size_t *)r->block)[1] = 16 + r->size * r->count;
  slot->blocks = r->block;
  CloseFresh(slot, r->kind, r->size);
  char **end = NULL, **fresh = FreshOf(slot, r->kind, &end);
  *fresh = r->first;
  *end = r->first + r->count * r->size;
}

/* Piece k of the two blocks r[0] and r[1], counted over both (a task of the lent threads). */
static void ReserveTask(void *data, int32_t k) {
  const ReservePieces *r = (const ReservePieces *)data;
  if (k < r[0].pieces)
    ReservePiece(&r[0], (size_t)k);
  else
    ReservePiece(&r[1], (size_t)(k - r[0].pieces));
}

/* GeoSlotReserve: see geocache_private.h. */
int32_t GeoSlotReserve(GeoCache *cache, GeoAllocSlot *slot, int64_t vertices, int64_t polygons,
                       const TableauThreads *threads) {
  if (cache->useSharedSlot || !slot || slot == &cache->sharedSlot)
    return 0;
  ReservePieces r[2];
  ReserveBlock(slot, KIND_VERT, sizeof(GeoVert), vertices, &r[0]);
  ReserveBlock(slot, KIND_POLY, sizeof(GeoPoly), polygons, &r[1]);
  const int32_t pieces = r[0].pieces + r[1].pieces;
  if (threads && threads->run && pieces > 1)
    threads->run(threads->runner, ReserveTask, r, pieces);
  else
    for (int32_t k = 0; k < pieces; k++)
      ReserveTask(r, k);
  ReserveList(slot, &r[0]);
  ReserveList(slot, &r[1]);
  return 1;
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
** GeoVertAlloc (cache): a zeroed vertex from the calling thread's slot;
** vertBytes +88.  Raises 0x80000002 when a new block cannot be allocated.
*/
GeoVert *GeoVertAlloc(GeoCache *cache) { return GeoVertAllocIn(cache, GeoSlotFor(cache)); }

/* GeoVertAllocIn, GeoPolyAllocIn: see geocache_private.h. */
GeoVert *GeoVertAllocIn(GeoCache *cache, GeoAllocSlot *slot) {
  void *r = Take(cache, slot, KIND_VERT, sizeof(GeoVert));
  if (!r)
    return (GeoVert *)(CkptRecover(KXe_OUTOFMEMORY), NULL);
  __atomic_fetch_add(&cache->vertBytes, (int64_t)sizeof(GeoVert), __ATOMIC_RELAXED);
  return (GeoVert *)r;
}

/*
** GeoPolyAlloc (cache): a zeroed polygon from the calling thread's slot;
** polyBytes +72.  GeoItemAlloc: a zeroed item; itemBytes +16.
** GeoMultAlloc: a zeroed build node; nodeBytes +144 and nNodes +1.  Each
** raises 0x80000002 when a new block cannot be allocated (null without a
** frame to take it).
*/
GeoPoly *GeoPolyAlloc(GeoCache *cache) { return GeoPolyAllocIn(cache, GeoSlotFor(cache)); }

/* A record of T cleared with 16-byte stores (and one of 8 for the rest): a clearing the
   compiler expands itself becomes a string store, slow to start for a record this small. */
template <typename T>
static inline void ClearRecord(T *record) {
  static_assert(sizeof(T) % 8 == 0, "records are whole words");
  char *p = (char *)record;
#ifdef __SSE2__
  const __m128i zero = _mm_setzero_si128();
  for (size_t k = 0; k + 16 <= sizeof(T); k += 16)
    _mm_storeu_si128((__m128i *)(p + k), zero);
  if (sizeof(T) % 16) {
    const uint64_t word = 0;
    memcpy(p + sizeof(T) - 8, &word, 8);
  }
#else
  memset(p, 0, sizeof(T));
#endif
}

/* Up to count records of kind as Take takes them (those the reserve holds taken at once);
   bytes raised once by those taken. */
template <typename T>
static inline uint32_t TakeRun(GeoCache *cache, GeoAllocSlot *slot, int kind, int64_t *bytes,
                               T **out, uint32_t count) {
  uint32_t n = 0;
  char **end = NULL, **fresh = FreshOf(slot, kind, &end);
  if (fresh && *fresh < *end) {
    const size_t room = (size_t)(*end - *fresh) / sizeof(T);
    n = room < count ? (uint32_t)room : count;
    T *first = (T *)*fresh;
    *fresh += (size_t)n * sizeof(T);
    for (uint32_t i = 0; i < n; i++) {
      ClearRecord(first + i);
      out[i] = first + i;
    }
  }
  while (n < count && (out[n] = (T *)Take(cache, slot, kind, sizeof(T))) != NULL)
    n++;
  __atomic_fetch_add(bytes, (int64_t)(n * sizeof(T)), __ATOMIC_RELAXED);
  return n;
}

/* GeoVertsTakeIn, GeoPolysTakeIn: see geocache_private.h. */
uint32_t GeoVertsTakeIn(GeoCache *cache, GeoAllocSlot *slot, GeoVert **out, uint32_t count) {
  return TakeRun(cache, slot, KIND_VERT, &cache->vertBytes, out, count);
}

uint32_t GeoPolysTakeIn(GeoCache *cache, GeoAllocSlot *slot, GeoPoly **out, uint32_t count) {
  return TakeRun(cache, slot, KIND_POLY, &cache->polyBytes, out, count);
}

GeoPoly *GeoPolyAllocIn(GeoCache *cache, GeoAllocSlot *slot) {
  void *r = Take(cache, slot, KIND_POLY, sizeof(GeoPoly));
  if (!r)
    return (GeoPoly *)(CkptRecover(KXe_OUTOFMEMORY), NULL);
  __atomic_fetch_add(&cache->polyBytes, (int64_t)sizeof(GeoPoly), __ATOMIC_RELAXED);
  return (GeoPoly *)r;
}

GeoItem *GeoItemAlloc(GeoCache *cache) {
  void *r = Take(cache, GeoSlotFor(cache), KIND_ITEM, sizeof(GeoItem));
  if (!r)
    return (GeoItem *)(CkptRecover(KXe_OUTOFMEMORY), NULL);
  __atomic_fetch_add(&cache->itemBytes, (int64_t)sizeof(GeoItem), __ATOMIC_RELAXED);
  return (GeoItem *)r;
}

GeoMult *GeoMultAlloc(GeoCache *cache) {
  void *r = Take(cache, GeoSlotFor(cache), KIND_NODE, sizeof(GeoMult));
  if (!r)
    return (GeoMult *)(CkptRecover(KXe_OUTOFMEMORY), NULL);
  __atomic_fetch_add(&cache->nodeBytes, (int64_t)sizeof(GeoMult), __ATOMIC_RELAXED);
  __atomic_fetch_add(&cache->nNodes, 1, __ATOMIC_RELAXED);
  return (GeoMult *)r;
}

/*
** GeoPolyListFree (cache, first): gives back a list of polygons linked
** through next (polyBytes -72 each).  GeoItemListFree: the same for items.
** GeoVertListFree: the same for vertices (vertBytes -88 each; their owned
** blocks are the caller's).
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

void GeoVertListFree(GeoCache *cache, GeoVert *first) {
  int64_t n = 0;
  while (first) {
    GeoVert *next = first->next;
    Give(cache, KIND_VERT, first);
    first = next;
    n++;
  }
  __atomic_fetch_sub(&cache->vertBytes, n * (int64_t)sizeof(GeoVert), __ATOMIC_RELAXED);
}

void GeoMultFree(GeoCache *cache, GeoMult *node) {
  Give(cache, KIND_NODE, node);
  __atomic_fetch_sub(&cache->nodeBytes, (int64_t)sizeof(GeoMult), __ATOMIC_RELAXED);
  __atomic_fetch_sub(&cache->nNodes, 1, __ATOMIC_RELAXED);
}

/* ---- Returning the slots' lists ------------------------------------------------------------- */

/* Appends list b behind list a (kind's link); a's head. */
static void *Splice(void *a, void *b, int kind) {
  if (!a)
    return b;
  void *t = a;
  while (*LinkOf(t, kind))
    t = *LinkOf(t, kind);
  *LinkOf(t, kind) = b;
  return a;
}

/*
** GeoSlotsReturn (cache): under the cache lock every thread slot's free
** lists move to the shared slot (a reserve's untaken records linked in
** front of them first): polygons (with their tail) in front of the shared
** polygons, the shared vertices, items and nodes behind the slot's.
*/
void GeoSlotsReturn(GeoCache *cache) {
  GeoCacheLock();
  GeoAllocSlot *sh = &cache->sharedSlot;
  for (uint32_t i = 0; i < cache->threadSlots.count; i++) {
    GeoAllocSlot *s = (GeoAllocSlot *)cache->threadSlots.elements[i];
    if (!s || s == sh)
      continue;
    CloseFresh(s, KIND_VERT, sizeof(GeoVert));
    CloseFresh(s, KIND_POLY, sizeof(GeoPoly));
    if (s->freePolys) {
      GeoPoly *tail = s->freePolysTail;
      if (!tail)
        for (tail = s->freePolys; tail->next; tail = tail->next) {
        }
      tail->next = sh->freePolys;
      if (!sh->freePolys)
        sh->freePolysTail = tail;
      sh->freePolys = s->freePolys;
    }
    sh->freeVerts = (GeoVert *)Splice(s->freeVerts, sh->freeVerts, KIND_VERT);
    sh->freeItems = (GeoItem *)Splice(s->freeItems, sh->freeItems, KIND_ITEM);
    sh->freeNodes = (GeoMult *)Splice(s->freeNodes, sh->freeNodes, KIND_NODE);
    s->freeVerts = NULL;
    s->freePolys = s->freePolysTail = NULL;
    s->freeItems = NULL;
    s->freeNodes = NULL;
  }
  GeoCacheUnlock();
}

/* ---- Memory usage and eviction ---------------------------------------------------------------- */

uint64_t GeoCacheMemoryUsage(const GeoCache *cache) {
  const double bytes =
      (double)cache->nSrfs * 864.0 + GeoCountLoad(&cache->nSegs) * 176.0 +
      ((double)__atomic_load_n(&cache->nPackedNodes, __ATOMIC_RELAXED) * 128.0 +
       (double)__atomic_load_n(&cache->vertBytes, __ATOMIC_RELAXED) +
       (double)__atomic_load_n(&cache->polyBytes, __ATOMIC_RELAXED) +
       (double)__atomic_load_n(&cache->itemBytes, __ATOMIC_RELAXED) +
       (double)__atomic_load_n(&cache->nodeBytes, __ATOMIC_RELAXED) +
       (double)__atomic_load_n(&cache->geoNodeBytes, __ATOMIC_RELAXED) +
       (double)__atomic_load_n(&cache->cornerBytes, __ATOMIC_RELAXED));
  return bytes > 0.0 ? (uint64_t)bytes : 0;
}

/* Adds delta to a render-lock counter (the lock is missing while the render system is stopped). */
static void AddUnderRenderLock(int64_t *counter, int64_t delta) {
  MTLock lock = RenderLock();
  if (lock)
    MTLockLock(lock);
  __atomic_fetch_add(counter, delta, __ATOMIC_RELAXED); /* GeoCacheMemoryUsage reads it unlocked */
  if (lock)
    MTLockUnlock(lock);
}

/* The corner table's size: from the count it was made with (the build sets nPols from its list). */
void GeoSegmentDropCorners(GeoSegment *g) {
  if (!g->corners)
    return;
  const size_t bytes = GeoCornerTableBytes(GeoSegFlags(g), g->nPols);
  FreeHeap(g->corners, bytes);
  g->corners = NULL;
  GeoSegFlagsClear(g, GEOSf_LEAF_BLOCK);
  AddUnderRenderLock(&g->surface->cache->cornerBytes, -(int64_t)bytes);
}

/*
** The segment's geometry and records: corner table, hierarchy in either
** form, polygons and vertices (with their pool blocks, unless the surface's
** pools are being destroyed).  The record, its box and its bounds-given
** flag stay.
*/
void GeoSegmentDropGeometry(GeoSegment *g) {
  GeoSurface *f = g->surface;
  GeoCache *c = f->cache;
  GeoSegmentDropCorners(g);
  GeoMult *root = __atomic_exchange_n(&g->rootNode, (GeoMult *)NULL, __ATOMIC_ACQ_REL);
  GeoSegmentTreeFree(c, root);
  GeoPackedNode *packed = __atomic_exchange_n(&g->packedNodes, (GeoPackedNode *)NULL, __ATOMIC_ACQ_REL);
  AlignedFree(packed);
  GeoPolyListFree(c, g->firstPoly);
  g->firstPoly = g->lastPoly = NULL;
  g->nPols = 0;
  if (GeoFlags5(f) & GEOf5_RELEASING) {
    GeoVertListFree(c, g->firstVert);
  } else {
    GeoVert *v = g->firstVert;
    while (v) {
      GeoVert *next = v->next;
      GeoVertRelease(c, f, v);
      v = next;
    }
  }
  g->firstVert = g->lastVert = NULL;
  g->nVrts = 0;
}

/*
** GeoSegmentEvict (segment): the eviction of one segment: the surface's
** counts lowered, the geometry released, the load flags cleared; a merged
** surface loses its segment record, its hierarchy and its validation.
*/
void GeoSegmentEvict(GeoSegment *g) {
  GeoSurface *f = g->surface;
  f->nPols -= g->nPols;
  f->nVrts -= g->nVrts;
  GeoSegmentDropGeometry(g);
  uint16_t clear = GEOSf_TESSELLATED | GEOSf_DISPLACED | GEOSf_BOUNDS_READY | GEOSf_RELEASE_DUE;
  if (f->flags1 & GEOf1_FUR)
    clear |= GEOSf_FUR_DONE;
  GeoSegFlagsClear(g, clear);
  if (f->flags1 & GEOf1_MERGED) {
    GeoCacheLock();
    GeoSurfaceDropHierarchy(f); /* its leaf table counts the segment list: before it goes */
    f->segments = NULL;
    GeoFlags5Clear(f, GEOf5_VALIDATED);
    f->flags1 &= (uint8_t)~GEOf1_MERGED;
    FreeHeap(g, sizeof *g);
    GeoCacheUnlock();
  }
}

void GeoSegmentFlushSafe(GeoSegment *segment) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  GeoSegmentEvict(segment);
  CkptEnd();
}

/* The surfaces eviction may take from: root surfaces with an element and their coarse twins. */
static GeoSegment *OldestIn(GeoSurface *s, GeoSegment *best, int32_t *stamp) {
  if (!s || !s->elt || (GeoFlags5(s) & GEOf5_GROUP))
    return best;
  for (GeoSegment *g = (GeoSegment *)s->segments; g; g = g->next)
    if (g->nPols > 0 && g->loadStamp < *stamp && !(GeoSegFlags(g) & GEOSf_LOADING)) {
      *stamp = g->loadStamp;
      best = g;
    }
  return best;
}

GeoSegment *GeoCacheOldestSegment(GeoCache *cache) {
  GeoSegment *best = NULL;
  int32_t stamp = 2147483647;
  for (uint32_t i = 0; i < cache->surfaces.count; i++) {
    GeoSurface *s = (GeoSurface *)cache->surfaces.elements[i];
    best = OldestIn(s, best, &stamp);
    if (s)
      best = OldestIn(s->coarseTwin, best, &stamp);
  }
  return best;
}

static void ClearShared(void *cache) { ((GeoCache *)cache)->useSharedSlot = 0; }

/* A candidate victim: its load stamp, then its place in the walk of GeoCacheOldestSegment. */
typedef struct Victim {
  uint64_t key;
  GeoSegment *segment;
} Victim;

typedef struct VictimList {
  Victim *at;
  size_t count, capacity;
} VictimList;

static void FreeVictims(void *p) {
  VictimList *v = (VictimList *)p;
  if (v->at)
    FreeHeap(v->at, v->capacity * sizeof(Victim));
}

static void AddVictims(VictimList *v, GeoSurface *s, uint64_t *place) {
  if (!s || !s->elt || (GeoFlags5(s) & GEOf5_GROUP))
    return;
  for (GeoSegment *g = (GeoSegment *)s->segments; g; g = g->next, (*place)++)
    if (g->nPols > 0 && g->loadStamp < 2147483647 && v->count < v->capacity &&
        !(GeoSegFlags(g) & GEOSf_LOADING))
      v->at[v->count++] = {((uint64_t)(uint32_t)g->loadStamp << 32 ^ (1ull << 63)) | (*place & 0xFFFFFFFFu), g};
}

static size_t CountSegments(GeoSurface *s) {
  size_t n = 0;
  if (s && s->elt && !(GeoFlags5(s) & GEOf5_GROUP))
    for (GeoSegment *g = (GeoSegment *)s->segments; g; g = g->next)
      n++;
  return n;
}

/*
** Victims in the order repeated GeoCacheOldestSegment walks would pick them
** (smallest stamp, the first of equal ones; an eviction changes no other
** segment's stamp or polygon count): the candidates are listed once and
** taken from a heap, so many evictions cost n log n, not n per victim.
*/
void GeoCacheEnforceSize(GeoCache *cache) {
  volatile const uint64_t target = (uint64_t)(0.9 * (double)cache->memLimit); /* read past the checkpoint */
  if (GeoCacheMemoryUsage(cache) <= target) {
    cache->useSharedSlot = 0;
    return;
  }
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  cache->useSharedSlot = 1;
  CkptArm1(1, ClearShared, cache);
  VictimList v = {NULL, 0, 0};
  for (uint32_t i = 0; i < cache->surfaces.count; i++) {
    GeoSurface *s = (GeoSurface *)cache->surfaces.elements[i];
    v.capacity += CountSegments(s) + (s ? CountSegments(s->coarseTwin) : 0);
  }
  if (v.capacity) {
    v.at = (Victim *)StdAlloc(v.capacity * sizeof(Victim));
    CkptArm1(1, FreeVictims, &v);
  }
  uint64_t place = 0;
  for (uint32_t i = 0; i < cache->surfaces.count; i++) {
    GeoSurface *s = (GeoSurface *)cache->surfaces.elements[i];
    AddVictims(&v, s, &place);
    if (s)
      AddVictims(&v, s->coarseTwin, &place);
  }
  auto later = [](const Victim &a, const Victim &b) { return a.key > b.key; };
  std::make_heap(v.at, v.at + v.count, later);
  while (v.count > 0 && GeoCacheMemoryUsage(cache) > target) {
    std::pop_heap(v.at, v.at + v.count, later);
    GeoSegmentEvict(v.at[--v.count].segment);
  }
  CkptEnd();
}
