/*
** Reference tables: pointers to IDs while saving, IDs to pointers while
** loading, with deferred resolution of forward references; and the
** in-place byte-order helpers.
**
** Both maps are intrusive hash tables; their entries, and the deferred
** requests, come from fixed-size zones of the table, so a table with many
** objects allocates cheaply.
*/
#include "brevik/reftab.h"

#include "brevik/db.h"
#include "brevik/hash.h"
#include "brevik/heap.h"
#include "brevik/ord.h"
#include "brevik/zone.h"
#include "strmint.h"

namespace {

// Declared ahead because the two entry types point at each other. RefTabAssociate sets both sides
// together, so a bound entry e has e->bound->bound == e, and a null bound means registered but not
// yet paired.
struct IDEntry;

struct PointerEntry {
  PointerEntry *next; /* bucket link, first for the hash table */
  void *pointer;
  IDEntry *bound;
  // Registration rank, counted from 0; RefTabAssignAuto turns it into an ID.
  uint32_t order;
};

struct IDEntry {
  IDEntry *next;
  uint32_t id;
  PointerEntry *bound;
};

// One queued lookup: data and extra are carried unread and handed to callback with the pointer
// once id is bound.
struct Deferred {
  uint64_t data;
  uint32_t id;
  uint32_t extra;
  RefTabResolveCallback callback;
};

uint32_t HashPointerEntry(const void *entry) {
  return HashPointerIndex(((const PointerEntry *)entry)->pointer);
}

uint32_t HashIDEntry(const void *entry) { return ((const IDEntry *)entry)->id; }

}  // namespace

struct RefTab {
  Hash *pointers;
  Hash *ids;
  BZ *pointerZone;
  BZ *idZone;
  BZ *deferZone;
  // Queue of Deferred requests in arrival order; the blocks themselves belong to deferZone.
  Ord deferred;
  uint32_t nextOrder;
  RefTabTrackCallback track;
  void *trackData;
};

// The lookup yields a chain for the hash value, and different pointers may share one, so the walk
// compares the pointer itself. Null when it isn't registered.
static PointerEntry *FindPointer(RefTab *t, void *pointer) {
  PointerEntry *e = (PointerEntry *)HashLookupDB(t->pointers, HashPointerIndex(pointer));
  while (e && e->pointer != pointer)
    e = e->next;
  return e;
}

static IDEntry *FindID(RefTab *t, uint32_t id) {
  IDEntry *e = (IDEntry *)HashLookupDB(t->ids, id);
  while (e && e->id != id)
    e = e->next;
  return e;
}

/* The pointer's entry, registered (and tracked) when it is new.  Raises. */
static PointerEntry *NeedPointer(RefTab *t, void *pointer) {
  PointerEntry *e = FindPointer(t, pointer);
  if (e)
    return e;
  // Only pointer and order are filled in here. The other code reads bound as null until an
  // association, so it relies on the zone handing out zeroed blocks.
  e = (PointerEntry *)BZAlloc(t->pointerZone);
  e->pointer = pointer;
  e->order = t->nextOrder++;
  HashAdd(t->pointers, e);
  // Called after the entry is in the hash, so a callback that asks for the same pointer again
  // finds it instead of registering it twice.
  if (t->track)
    t->track(t->trackData, pointer);
  return e;
}

static IDEntry *NeedID(RefTab *t, uint32_t id) {
  IDEntry *e = FindID(t, id);
  if (e)
    return e;
  e = (IDEntry *)BZAlloc(t->idZone);
  e->id = id;
  HashAdd(t->ids, e);
  return e;
}

// The hashes link entries that live in the zones, so they go before the zones do.
static void DestroyParts(RefTab *t) {
  HashDestroy(t->pointers);
  HashDestroy(t->ids);
  BZDestroy(t->pointerZone);
  BZDestroy(t->idZone);
  BZDestroy(t->deferZone);
  OrdFree(&t->deferred);
  FreeHeap(t, sizeof *t);
}

static void DestroyPartsArm(void *t) { DestroyParts((RefTab *)t); }

RefTab *RefTabCreate(void) {
  if (CKPT_BEGIN()) {
    KxResult ignored;
    // Takes the failure code and drops it: the failure stops here and the caller sees only NULL.
    CkptSuckCode(&ignored);
    return NULL;
  }
  RefTab *t = (RefTab *)StdAlloc(sizeof *t);
  // Armed before the parts are made, so a later failure tears the table down. The 0 limits this to
  // failures; on success the table must outlive CkptEnd.
  CkptArm1(0, DestroyPartsArm, t);
  t->pointers = HashCreate(HashPointerEntry);
  t->ids = HashCreate(HashIDEntry);
  t->pointerZone = BZCreate(sizeof(PointerEntry));
  t->idZone = BZCreate(sizeof(IDEntry));
  t->deferZone = BZCreate(sizeof(Deferred));
  if (!t->pointers || !t->ids || !t->pointerZone || !t->idZone || !t->deferZone)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptEnd();
  return t;
}

void RefTabDestroy(RefTab *table) {
  if (table)
    DestroyParts(table);
}

// Pending requests are dropped without running their callbacks. The tracking callback stays
// installed, and ranks restart at 0.
int32_t RefTabClear(RefTab *table) {
  HashClear(table->pointers);
  HashClear(table->ids);
  table->deferred.count = 0;
  BZClear(table->pointerZone);
  BZClear(table->idZone);
  BZClear(table->deferZone);
  table->nextOrder = 0;
  return 0;
}

int32_t RefTabAddPointer(RefTab *table, void *pointer) {
  NeedPointer(table, pointer);
  return 1;
}

int32_t RefTabAddID(RefTab *table, uint32_t id) {
  NeedID(table, id);
  return 1;
}

int32_t RefTabTestPointer(RefTab *table, void *pointer) { return FindPointer(table, pointer) != NULL; }

int32_t RefTabTestID(RefTab *table, uint32_t id) { return FindID(table, id) != NULL; }

void *RefTabGetPointer(RefTab *table, uint32_t id) {
  IDEntry *e = FindID(table, id);
  return e && e->bound ? e->bound->pointer : NULL;
}

// REFTAB_NO_ID covers both an unregistered pointer and one that has no ID yet.
uint32_t RefTabGetID(RefTab *table, void *pointer) {
  PointerEntry *e = FindPointer(table, pointer);
  return e && e->bound ? e->bound->id : REFTAB_NO_ID;
}

// Registers whichever side is missing, then binds them one to one. Repeating the same pair
// succeeds; with P bound to 5, both (P, 6) and (Q, 5) raise REFTAB_E_CONFLICT.
int32_t RefTabAssociate(RefTab *table, void *pointer, uint32_t id) {
  PointerEntry *p = NeedPointer(table, pointer);
  IDEntry *i = NeedID(table, id);
  if ((p->bound && p->bound != i) || (i->bound && i->bound != p)) {
    CkptRecover(REFTAB_E_CONFLICT);
    return 0;
  }
  p->bound = i;
  i->bound = p;
  return 1;
}

/*
** A snapshot of the registered pointer entries, so that callers' callbacks
** may register further pointers while it is walked.  Raises.
*/
static void SnapshotPointers(RefTab *t, Ord *out) {
  Ord *all = HashAsArray(t->pointers);
  if (!all)
    CkptRecover(KXe_OUTOFMEMORY);
  OrdCopy(out, all);
}

static void OrdFreeArm(void *ord) { OrdFree((Ord *)ord); }

// IDs follow registration order, not the order of the hash walk: with base 100, the third pointer
// registered has order 2 and gets 102. A pointer already bound to a different ID raises the
// conflict.
void RefTabAssignAuto(RefTab *table, uint32_t base) {
  Ord entries = {};
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  // Armed with 1 so that the copy is released on success as well; nothing else here frees it.
  CkptArm1(1, OrdFreeArm, &entries);
  SnapshotPointers(table, &entries);
  for (uint32_t k = 0; k < entries.count; k++) {
    PointerEntry *e = (PointerEntry *)entries.elements[k];
    RefTabAssociate(table, e->pointer, base + e->order);
  }
  CkptEnd();
}

int32_t RefTabTrackFunc(RefTab *table, RefTabTrackCallback callback, void *data) {
  // Installed before the walk: a pointer that the callback registers meanwhile is missing from the
  // snapshot, but NeedPointer reports it. A null callback turns tracking off.
  table->track = callback;
  table->trackData = data;
  if (!callback)
    return 0;
  Ord entries = {};
  // Volatile because it changes after CKPT_BEGIN and is read again on the failure path that comes
  // back there.
  volatile int32_t result = 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return result;
  }
  CkptArm1(1, OrdFreeArm, &entries);
  SnapshotPointers(table, &entries);
  for (uint32_t k = 0; k < entries.count; k++)
    result = callback(data, ((PointerEntry *)entries.elements[k])->pointer);
  CkptEnd();
  return result;
}

int32_t RefTabPointerCount(RefTab *table) { return (int32_t)HashNumEntries(table->pointers); }

// The index is a position in the hash's own array, not the registration rank. Out of range gives
// NULL.
void *RefTabPointerByIndex(RefTab *table, int32_t index) {
  if (index < 0 || (uint32_t)index >= HashNumEntries(table->pointers))
    return NULL;
  Ord *all = HashAsArray(table->pointers);
  if (!all)
    return NULL;
  return ((PointerEntry *)all->elements[index])->pointer;
}

static void DeferredFreeArm(void *zone, void *request) { BZFree((BZ *)zone, request); }

int32_t RefTabDeferResolve(RefTab *table, uint32_t id, RefTabResolveCallback callback, uint64_t data,
                           uint32_t extra) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 1;
  }
  Deferred *d = (Deferred *)BZAlloc(table->deferZone);
  // Gives the block back if the append fails. Once queued, the request must stay, hence the 0.
  CkptArm2(0, DeferredFreeArm, table->deferZone, d);
  d->id = id;
  d->data = data;
  d->extra = extra;
  d->callback = callback;
  OrdAppend(&table->deferred, d);
  CkptEnd();
  return 1;
}

static void StorePointer(uint64_t address, uint32_t extra, void *pointer) {
  *(void **)(uintptr_t)address = pointer;
}

// The slot at address is written only when RefTabResolve runs, so it must stay valid and in place
// until then.
int32_t RefTabDeferPointer(RefTab *table, uint32_t id, void **address) {
  return RefTabDeferResolve(table, id, StorePointer, (uint64_t)(uintptr_t)address, 0);
}

void RefTabResolve(RefTab *table) {
  /* Requests queued by the callbacks themselves run in the same pass. */
  for (uint32_t k = 0; k < table->deferred.count; k++) {
    // Fetched anew on each turn, since a callback may append to the queue and move its array.
    Deferred *d = (Deferred *)table->deferred.elements[k];
    IDEntry *e = FindID(table, d->id);
    if (!e) {
      DB_CHECK_FAILED(STRM_UNIT, REFTAB_E_UNKNOWNID, "reference to an unknown ID", "");
      return;
    }
    // The ID was registered, for instance through RefTabAddID, but no pointer was associated with
    // it.
    if (!e->bound) {
      DB_CHECK_FAILED(STRM_UNIT, REFTAB_E_UNBOUNDID, "reference to an unbound ID", "");
      return;
    }
    d->callback(d->data, d->extra, e->bound->pointer);
  }
  // Freed only after the whole pass, so a request's block stays valid while its callback runs.
  for (uint32_t k = 0; k < table->deferred.count; k++)
    BZFree(table->deferZone, table->deferred.elements[k]);
  table->deferred.count = 0;
}

// Reverses bytes in place by passing the same address twice. The count check comes before the
// cast, since a negative count would become a huge size_t.
void Swap2(void *data, int32_t count) {
  if (count > 0)
    StrmSwapCopy(data, data, (size_t)count, 2);
}

// For example, 0x11223344 becomes 0x44332211.
void Swap4(void *data, int32_t count) {
  if (count > 0)
    StrmSwapCopy(data, data, (size_t)count, 4);
}

void Swap8(void *data, int32_t count) {
  if (count > 0)
    StrmSwapCopy(data, data, (size_t)count, 8);
}
