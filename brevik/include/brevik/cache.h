/*
** Caches (unit cache): named, size-limited slot caches with a re-entrant
** owner-tracked lock, evaluation stacks whose filter nodes keep their
** results in slots, data caches of component objects under one memory
** limit, and lookup caches that make values on demand.
**
** Slot caches.  A Cache holds CacheSlots, each one block of derived data
** with its size in bytes, a caller's state word and usage statistics.  The
** slots that hold data are kept most recently used first; when the bytes of
** a cache exceed its maximum (0xA00000 at creation, 0 for none) the least
** recently used unlocked slots lose their data and move to the inactive
** list, until the cache is below its maximum or only one slot is active.
** Slots are reference-counted: a slot lives until its last CacheSlotRelease.
** A slot removed by CachePurge or left by CacheDestroy loses its data and
** leaves its cache (an orphan: in no list, counted by no cache) and is freed
** by its last release.  A slot's data is published through a tether: a thread
** that acquired the data (CacheSlotGetData or CacheSlotData with acquire)
** keeps its copy valid, even when the data is replaced or dropped, until it
** releases it (CacheSlotReleaseData); free callbacks run when the last
** holder lets go.
**
** Locks.  Each cache's lock is re-entrant for the thread that holds it and
** records its owner; waiting threads block on it.  It guards the cache's
** lists, counts, sizes, names and slot flags; reference counts change
** atomically without it.  A slot found by name has no reference for the
** finder: take the cache lock around the lookup and the CacheSlotAddRef.
** Free callbacks and the callbacks of the enumerations run with the cache
** lock held and must not release slots of that cache.  Lock order: a cache
** lock may be held when the process-wide list lock or an entry lock of a
** lookup cache is taken, never the reverse.
**
** Failures travel by checkpoints: out of memory raises 0x80000002 into the
** caller's frame and leaves the cache unchanged.
*/
#ifndef BREVIK_CACHE_H
#define BREVIK_CACHE_H

#include <stdint.h>

#include "brevik/ckpt.h"
#include "brevik/export.h"
#include "brevik/exotype.h"
#include "brevik/guid.h"
#include "brevik/mt.h"
#include "brevik/xcom.h"

typedef struct Cache Cache;
typedef struct CacheSlot CacheSlot;

/* The maximum of a new cache, in bytes. */
#define CACHE_DEFAULT_MAXIMUM 0xA00000u

/* A slot's statistics (CacheSlotGetInfo); name stays the slot's own. */
typedef struct CacheSlotInfo {
  const char *name;
  int32_t setTime;  /* ms of run time when data was last set or refreshed */
  int32_t state;    /* the caller's word */
  int32_t useTime;  /* ms of run time of the last get */
  int32_t useCount; /* gets */
  int32_t misses;   /* gets without data since the data was last set or dropped */
  int32_t size;     /* bytes accounted for the data */
  int32_t refCount;
} CacheSlotInfo;

/* Frees a data block when its last holder lets go. */
typedef void (*CacheFreeFunc)(void *data);
/* A purge test: non-zero takes the slot. */
typedef int32_t (*CachePurgeTestFunc)(CacheSlot *slot, const CacheSlotInfo *info, void *data);
/* CacheSlotLookupPattern's callback. */
typedef void (*CachePatternFunc)(void *data, CacheSlot *slot);
/* CacheSlotEnumerate's callback. */
typedef void (*CacheEnumFunc)(CacheSlot *slot, void *data);

BREVIK_BEGIN_DECLS

/* ---- Start and stop -------------------------------------------------------------- */

/*
** CacheStartup: counted start; the first call starts the value types and
** the log, makes the cache list and the evaluation-stack types, registers
** the log subsystem "Cache", defines the value type "evalstack", the object
** type "eval.stack" and the translator of older filters, and starts the
** data caches (with the cache service on "global").  1; 0 when start-up
** failed (nothing is left started).
** CacheShutdown: the last call frees the data caches, empties the limbo of
** every evaluation-stack type ("CacheShutdown() %s: %d filters purged in
** limbo\n" at level 3), destroys every cache as CacheDestroy does, frees the
** stack types and stops the log and the value types.
*/
BREVIK_API int32_t CacheStartup(void);
BREVIK_API void CacheShutdown(void);

/* ---- Caches ------------------------------------------------------------------------ */

/*
** CacheCreate: the cache of that name (exact), made when missing.  A
** non-null context word or free callback replaces both stored ones, also on
** an existing cache.  Null before start-up, for a null name, or when it
** cannot be made.
** CacheLookup: the cache of that name, or null.
** CacheDestroy: prints "CacheDestroy():  Cache %s had %d remaining slots\n"
** at level 3, takes the cache out of the list, drops the data of every slot
** and orphans it (freed at its last release), then frees the cache.
*/
BREVIK_API Cache *CacheCreate(const char *name, void *context, CacheFreeFunc freeFn);
BREVIK_API Cache *CacheLookup(const char *name);
BREVIK_API void CacheDestroy(Cache *cache);
/* The name and the context word. */
BREVIK_API const char *CacheName(Cache *cache);
BREVIK_API void *CacheContext(Cache *cache);

/*
** The lock.  CacheEnterCS: waits for it (re-entrant for its owner); 1 when
** called on the main thread, else 0.  CacheLeaveCS: one hold less; the
** owner is cleared at the last.  CacheTryCS: 1 when it got the lock at
** once (also when the caller holds it), else 0 without waiting.
** CacheCS: the lock itself (a re-entrant MTLock), for code that must wait
** on it with other locks.  CacheCSMainThreadLocks: how many of the holds
** the main thread has taken.  CacheHeldCS: 1 when the calling thread holds
** the lock, else 0.
*/
BREVIK_API int32_t CacheEnterCS(Cache *cache);
BREVIK_API void CacheLeaveCS(Cache *cache);
BREVIK_API int32_t CacheTryCS(Cache *cache);
BREVIK_API MTLock CacheCS(Cache *cache);
BREVIK_API int32_t CacheCSMainThreadLocks(Cache *cache);
BREVIK_API int32_t CacheHeldCS(Cache *cache);

/*
** CacheSetAbsoluteMaxMemory: sets the maximum (0: no trimming) and trims.
** CacheAbsoluteMaxMemory: the maximum.
** CacheSizeOfAll: sets the cache's size to the sum over the active slots of
** (slot size + 8) and returns it.  CacheSizeOfActive: the same sum over
** the active slots whose reference count is not 0.
*/
BREVIK_API void CacheSetAbsoluteMaxMemory(Cache *cache, uint64_t bytes);
BREVIK_API uint64_t CacheAbsoluteMaxMemory(Cache *cache);
BREVIK_API int64_t CacheSizeOfAll(Cache *cache);
BREVIK_API int64_t CacheSizeOfActive(Cache *cache);

/*
** CachePurge: for the cache (null: every cache, in creation order), each
** active slot that test (null: every slot) takes loses its data; with
** remove it also leaves the cache (orphaned; freed at its last release).
*/
BREVIK_API void CachePurge(Cache *cache, CachePurgeTestFunc test, void *data, int32_t remove);

/*
** CacheDump: on the debug output, "Cache Dump (%s): active = %d   all = %d
** inactive = %d\n" and a line per active slot.  CacheDumpLog: on the main
** thread, the same as messages in the log subsystem "Cache" with sizes in
** megabytes.  Null dumps every cache.  DBCacheDump does nothing.
*/
BREVIK_API void CacheDump(Cache *cache);
BREVIK_API void CacheDumpLog(Cache *cache);
BREVIK_API void DBCacheDump(void);

/* ---- Slots --------------------------------------------------------------------------- */

/*
** CacheSlotAllocate: a new slot at the head of the active list, reference
** count 1, no name, no data.  A null cache prints the failed-check line
** "NULL cache used to access cache slots" (unit "cache") and gives null.
** CacheSlotAddRef: one more reference; the slot.
** CacheSlotRelease: one reference less; the new count.  The last release
** takes the slot out of its cache (its size, name and counts), drops its
** data and frees it.
*/
BREVIK_API CacheSlot *CacheSlotAllocate(Cache *cache);
BREVIK_API CacheSlot *CacheSlotAddRef(CacheSlot *slot);
BREVIK_API int32_t CacheSlotRelease(CacheSlot *slot);

/*
** CacheSlotSetName: a copy of name (null: none) becomes the slot's name and
** its key in the cache's name table (a name another slot holds keeps
** finding that slot).  CacheSlotLookup: the slot of that name, or null (no
** reference added).  CacheSlotLookupPattern: callback(data, slot) for every
** active slot whose name contains text.  CacheSlotEnumerate: callback(slot,
** data) for every active slot of the cache (null: of every cache), most
** recently used first.
*/
BREVIK_API void CacheSlotSetName(CacheSlot *slot, const char *name);
BREVIK_API CacheSlot *CacheSlotLookup(Cache *cache, const char *name);
BREVIK_API void CacheSlotLookupPattern(Cache *cache, const char *text, CachePatternFunc callback,
                                       void *data);
BREVIK_API void CacheSlotEnumerate(Cache *cache, CacheEnumFunc callback, void *data);

/*
** CacheSlotSetData: drops the old data (its size off the cache, misses 0);
** with data: the slot goes to the head of the active list with state, the
** set time and size, the data published with freeFn (null: the cache's);
** with attach the calling thread holds the new data at once and the slot
** gains a reference.  The cache is trimmed when it is over its maximum,
** this slot kept.
** CacheSlotUpdate: new state and size for the data the slot holds; the slot
** to the head of the active list; trims as above.
** CacheSlotPurge: the slot's data is dropped (size and misses 0); it stays
** where it is.
*/
BREVIK_API void CacheSlotSetData(CacheSlot *slot, void *data, int32_t state, int32_t size,
                                 CacheFreeFunc freeFn, int32_t attach);
BREVIK_API void CacheSlotUpdate(CacheSlot *slot, int32_t state, int32_t size);
BREVIK_API void CacheSlotPurge(CacheSlot *slot);

/*
** CacheSlotGetData: the calling thread's copy of the data, or null; with
** acquire the thread holds it and the slot gains a reference (give both
** back with CacheSlotReleaseData and CacheSlotRelease).  Counts a use (a
** miss without data) and moves the slot to the head of the active list.
** CacheSlotData: the calling thread's copy (held with acquire), without
** statistics or moves.  CacheSlotReleaseData: one hold of the thread's copy
** less.
*/
BREVIK_API void *CacheSlotGetData(CacheSlot *slot, int32_t acquire);
BREVIK_API void *CacheSlotData(CacheSlot *slot, int32_t acquire);
BREVIK_API void CacheSlotReleaseData(CacheSlot *slot);

/* The locked flag (1: trimming keeps the data), the statistics and the
** cache (null for an orphan). */
BREVIK_API void CacheSlotSetLock(CacheSlot *slot, int32_t flag);
BREVIK_API int32_t CacheSlotGetLock(CacheSlot *slot);
BREVIK_API void CacheSlotGetInfo(CacheSlot *slot, CacheSlotInfo *info);
BREVIK_API Cache *CacheSlotCache(CacheSlot *slot);

/* ---- Evaluation stacks --------------------------------------------------------------------
**
** An EvalStack is a source with a chain of filters (component objects) on
** top of it.  Stacks of one type (by name) share their filter nodes: two
** stacks that apply equal filters in the same order point at the same
** nodes, and each node may keep its result in a slot of the type's cache
** (the cache of the type's name).  Nodes no stack uses wait in the type's
** limbo while their slot holds data, until a purge frees them or a new
** stack finds them again.  The type's nodes, lists and limbo are guarded by
** its cache's lock; a stack's reference count belongs to one owner at a
** time.  A node's view is the stack that ends at it: every read function
** takes a view wherever it takes a stack.
**
** The filter interface (EVALFILTER_IID_TEXT): 3 kind () -> const char *;
** 4 compare (XObject other) -> 2 same, 1 compatible (the other's result can
** be refreshed from this one's), else different; 5 update (XObject from) ->
** KxResult; 6 identity (const char **out) -> KxResult.  Objects offering
** the older filter interface (EVALFILTER_OLD_IID_TEXT, slots 3 to 5) are
** presented as filters whose slot 6 answers 0x80000001.
*/
typedef struct EvalStack EvalStack;
typedef struct EvalFilterNode EvalFilterNode;

#define EVALFILTER_IID_TEXT     "D1A07939-DB83-4869-9427-A78D134DA575"
#define EVALFILTER_OLD_IID_TEXT "B79CF5D3-C630-401B-82A5-AD866BC05B6F"
#define EVALSTACK_IID_TEXT      "47F3BF05-B64A-49D9-A2C1-08B0D36AB787"

typedef const char *(*EvalFilterKindFunc)(XObject self);
typedef int32_t (*EvalFilterCompareFunc)(XObject self, XObject other);
typedef KxResult (*EvalFilterUpdateFunc)(XObject self, XObject from);
typedef KxResult (*EvalFilterIdentFunc)(XObject self, const char **out);

#define EVALFILTER_SLOT_KIND    3
#define EVALFILTER_SLOT_COMPARE 4
#define EVALFILTER_SLOT_UPDATE  5
#define EVALFILTER_SLOT_IDENT   6

#define EVALFILTER_SAME       2
#define EVALFILTER_COMPATIBLE 1

/* A type's answer to a query of an "eval.stack" object for another
** interface: a referenced object or null; context is the stack object. */
typedef XObject (*EvalStackQueryFunc)(void *data, const GUID *iid, void *context);
/* Called with its data when a node is freed. */
typedef void (*EvalStackObitFunc)(void *data);

/*
** EvalStackCreate: an empty, untyped stack, reference count 1.
** EvalStackAddRef: the stack, one more reference.
** EvalStackRelease: one reference less; the last releases the chain, takes
** the stack out of its type and frees it.  The new count.
** EvalStackSetType: the type of that name (made on first use, the name
** kept, not copied) becomes the stack's; once per stack.
*/
BREVIK_API EvalStack *EvalStackCreate(void);
BREVIK_API EvalStack *EvalStackAddRef(EvalStack *stack);
BREVIK_API int32_t EvalStackRelease(EvalStack *stack);
BREVIK_API void EvalStackSetType(EvalStack *stack, const char *typeName);

/*
** EvalStackTypeAddPath: appends an interface every new filter of the type
** is asked for; its index, -1 on failure.
** EvalStackTypeAddQuery: appends a query handler for "eval.stack" objects.
** EvalStackTypeFindPath: the index of the type's first path of interface
** iid; -1 when it has none, the type is not made or the cache unit is not
** started.  The types and their paths go when the cache unit stops: a unit
** started again after that finds its paths gone.
*/
BREVIK_API int32_t EvalStackTypeAddPath(const char *typeName, const GUID *iid);
BREVIK_API int32_t EvalStackTypeFindPath(const char *typeName, const GUID *iid);
BREVIK_API void EvalStackTypeAddQuery(const char *typeName, const GUID *iid,
                                      EvalStackQueryFunc handler, void *data);

/*
** EvalStackAddFilter: puts filter (its reference taken over) on top of a
** typed stack.  Unless the top is stale, a node standing on the top (a
** bottom node for an empty stack) is reused: one whose filter is the same
** kind and compares as the same, or else one in limbo of the same kind
** whose slot holds data and whose filter compares as compatible (that one
** is updated from the new filter and marked stale); the new filter is then
** released and null returned.  Otherwise a new node is made and returned.
** A filter without the filter interface raises 0x80000004.
*/
BREVIK_API EvalFilterNode *EvalStackAddFilter(EvalStack *stack, XObject filter);

/*
** EvalStackCopy: a new stack of the same type sharing the chain.
** EvalStackCopyIdent: a new stack whose chain starts at the highest node
** whose filter's identity equals ident; null when none or ident is null.
** EvalStackSource: the view beneath the top; null for a stack of one filter
** or none.  EvalStackFirstFilter: the top node.  EvalStackIsEmpty: 1
** without a top.  EvalStackPath: the top node's answer for path index (no
** reference), null for an empty stack or an index past its paths.
** EvalStackLockNodes: every node of the chain is barred from reuse by
** EvalStackOldFilterOK; null.
*/
BREVIK_API EvalStack *EvalStackCopy(EvalStack *stack);
BREVIK_API EvalStack *EvalStackCopyIdent(EvalStack *stack, const char *ident);
BREVIK_API EvalStack *EvalStackSource(EvalStack *stack);
BREVIK_API EvalFilterNode *EvalStackFirstFilter(EvalStack *stack);
BREVIK_API int32_t EvalStackIsEmpty(EvalStack *stack);
BREVIK_API XObject EvalStackPath(EvalStack *stack, int32_t index);
BREVIK_API EvalStack *EvalStackLockNodes(EvalStack *stack);

/*
** EvalStackOldFilterOK: touches the node's slot like a get; 1 when the node
** has a slot holding data, stands on the stack's top and is not locked.
** EvalStackAddOldFilter: then makes the node the stack's top (out of limbo,
** one reference more) with the stale flag; the node's new count.
*/
BREVIK_API int32_t EvalStackOldFilterOK(EvalStack *stack, EvalFilterNode *node);
BREVIK_API int32_t EvalStackAddOldFilter(EvalStack *stack, EvalFilterNode *node, int32_t stale);

/* The node's obituary, called with data when it is freed; its filter (no reference). */
BREVIK_API void EvalStackFilterNodeSetObit(EvalFilterNode *node, EvalStackObitFunc obit, void *data);
BREVIK_API XObject EvalStackFilterGetFilter(EvalFilterNode *node);

/*
** The top node's cached result.  Each prints the failed-check line (unit
** "cache") and raises 0x80000017 for an empty stack.
** EvalStackAddCache: the top's slot, made in the type's cache when it has none.
** EvalStackFilterCache: the top's slot or null.
** EvalStackFilterCacheIsStale: the top's stale flag.
** EvalStackFilterRefreshCache: clears the stale flag, stores state in the
** slot and sets its set time to now.
** EvalStackFilterRefCache: the top holds slot (a new reference) instead of
** its own; the slot.
*/
BREVIK_API CacheSlot *EvalStackAddCache(EvalStack *stack);
BREVIK_API CacheSlot *EvalStackFilterCache(EvalStack *stack);
BREVIK_API int32_t EvalStackFilterCacheIsStale(EvalStack *stack);
BREVIK_API void EvalStackFilterRefreshCache(EvalStack *stack, int32_t state);
BREVIK_API CacheSlot *EvalStackFilterRefCache(EvalStack *stack, CacheSlot *slot);

/*
** EvalStackPurge: ages the limbo of every type not purged since a node last
** entered it and frees its nodes that nobody stands on: those older than a
** limit chosen from the limbo's size (below 9 nodes: 5 passes; 33: 4; 257:
** 3; 1025: 2; 4097: 1; more: 0) and those whose slot holds no data.
** EvalStackPurgeImmediate: the same now, for every type, with the limits 0,
** -1, -2, -3, -4 and -5, so every such node goes.  Both return the number
** of types purged.  EvalStackPurgeLimbo: frees every limbo node nobody
** stands on, printing "CacheShutdown() %s: %d filters purged in limbo\n".
*/
BREVIK_API int32_t EvalStackPurge(void);
BREVIK_API int32_t EvalStackPurgeImmediate(void);
BREVIK_API void EvalStackPurgeLimbo(void);

/*
** EvalStackToExport: a new "eval.stack" object (EVALSTACK_IID_TEXT) over
** the stack: 3 type name (const char **out); 4 0x80000001; 5 add filter
** (XObject; the caller keeps its reference).  Other interfaces are asked of
** the type's query handlers.
** EvalStackExoExtract: the stack of a value of the type "evalstack".
*/
BREVIK_API XObject EvalStackToExport(EvalStack *stack);
BREVIK_API EvalStack *EvalStackExoExtract(void *value);

/* Introspection for tests and tools: a node's stack count, limbo flag, age
** and stale flag; the limbo size of a type (-1 for an unknown type). */
BREVIK_API int32_t EvalFilterNodeRefs(EvalFilterNode *node);
BREVIK_API int32_t EvalFilterNodeInLimbo(EvalFilterNode *node);
BREVIK_API int32_t EvalStackTypeLimboSize(const char *typeName);

/* ---- Data caches ---------------------------------------------------------------------------
**
** A data cache is a named table of component objects under 32-bit keys.
** A data object's slot 3 answers its size in bytes (uint32_t); the size at
** storing counts against one limit shared by all data caches (4 gigabytes
** at start-up).  When the total passes the limit the least recently added
** objects of the least recently changed caches are released.  Totals are
** kept in bytes.  The data caches are used from one thread at a time.
*/
typedef uint32_t (*CacheDataSizeFunc)(XObject self);
typedef int32_t (*CacheDataTestFunc)(void *data, XObject object);

/*
** CacheRegister: an empty data cache; 0, or 0x80000000 for a null or taken
** name.  CacheRelease: releases every object and forgets the cache.
** CacheSetData: stores object (one reference) under key; an object under
** the key is replaced in place; otherwise the entry and the cache become
** the most recent.  0; 0x80000000 for an unknown name.
** CacheGetData: the object under key (no reference); 0x80000000 for an
** unknown name or key.
** CachePurgeData, CachePurgeDataTest, CachePurgeDataObject: release every
** object, those the test takes, the one under key (0, or 0x80000000).
** CacheSetMaxSize: the limit in gigabytes; evicts down to it.
** CacheDataTotal: the bytes held (for tools and tests).
*/
BREVIK_API KxResult CacheRegister(const char *name);
BREVIK_API void CacheRelease(const char *name);
BREVIK_API KxResult CacheSetData(const char *name, uint32_t key, XObject object);
BREVIK_API KxResult CacheGetData(const char *name, uint32_t key, XObject *out);
BREVIK_API void CachePurgeData(const char *name);
BREVIK_API void CachePurgeDataTest(const char *name, CacheDataTestFunc test, void *data);
BREVIK_API KxResult CachePurgeDataObject(const char *name, uint32_t key);
BREVIK_API void CacheSetMaxSize(int32_t gigabytes);
BREVIK_API uint64_t CacheDataTotal(void);

/*
** The cache service (CACHESERVICE_IID_TEXT on "global"): 3 0x80000001;
** 4 register (const char *); 5 release (const char *); 6 get data
** (const char *, uint32_t key, XObject *out); 7 set data (const char *,
** uint32_t key, XObject); 8 purge (const char *): nothing for null, the
** evaluation-stack limbo for "evalstack", else the data cache.  Register
** refuses null and "evalstack" with 0x80000000.
*/
#define CACHESERVICE_IID_TEXT "6BB353D3-179A-477A-AC23-946DECB45A37"

/* ---- Lookup caches --------------------------------------------------------------------------
**
** A lookup cache (C2) maps text keys to values made on demand by its create
** callback; any thread may look up.  Each value is made once and shared
** through a tether: a thread's first lookup of a key holds the value until
** the thread releases its tethered data (at its end, or after each work
** item).  Values live until C2Destroy, which no other thread may overlap.
*/
typedef struct C2 C2;
typedef void *(*C2CreateFunc)(const char *key, void **first, void **second);
typedef void (*C2FreeFunc)(void *data);

/* C2Create: a new empty lookup cache (name copied); null on failure. */
BREVIK_API C2 *C2Create(const char *name, C2CreateFunc create, C2FreeFunc freeFn);
/* C2Destroy: frees every entry (values through the free callback) and the cache. */
BREVIK_API void C2Destroy(C2 *cache);
/* C2SetMax: stores two limits, which the lookups do not read. */
BREVIK_API void C2SetMax(C2 *cache, uint64_t bytes, int32_t count);
/*
** C2Lookup: the calling thread's copy of the value of key, made by the
** create callback on the first lookup of the key in any thread; null for a
** null key or when create gives null (create is asked again next time).
** Raises 0x80000002, and 0x80000003 on a thread without a thread record.
*/
BREVIK_API void *C2Lookup(C2 *cache, const char *key);

BREVIK_END_DECLS

#endif
