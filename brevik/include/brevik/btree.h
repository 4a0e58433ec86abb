/*
** Balanced trees, pointer sets and maps (unit util).
**
** BT is a B-tree of fixed-size elements copied into its nodes and ordered by
** a compare callback.  With minimum degree t every node but the root holds
** t to 2t elements, all leaves are at the same depth and an empty tree has
** no root.  Nodes and split scratch come from the tree's zone allocators,
** so inserting and deleting never call the general heap.
**
** Built on it:
**   LTab  a set of pointers in unsigned address order (t = 32: up to 64
**         pointers a node).
**   LMap  an ordered map of pointer-sized key/value pairs with a
**         replaceable key order and a free callback for values.
** and beside it, on Hash (hash.h):
**   PMap  an unordered pointer-keyed map with a free callback for values.
** Neither map owns or frees keys.
**
** Thread safety is switched on once, right after creation, by the
** set-async function: LTab (and a bare BT) with a critical section, LMap
** with a reader-writer lock, PMap with a critical section.  The set, map and
** table operations then take the lock themselves; callbacks run under it
** and must not write to the same container.  The BT functions never lock:
** a caller brackets them with BTLock and BTUnlock.
**
** Insertion, creation and enumeration run in checkpoint frames: failures
** (0x80000002 when memory runs out) propagate to the caller's frame, the add
** and set functions answer -1 when no frame takes them, and a failure never
** leaves a container locked or half-changed.  A missing key gives 0 or null
** and raises nothing.
*/
#ifndef BREVIK_BTREE_H
#define BREVIK_BTREE_H

#include <stddef.h>
#include <stdint.h>

#include "brevik/export.h"
#include "brevik/hash.h"
#include "brevik/mt.h"
#include "brevik/zone.h"

/* Order of a key and a stored element: negative before, 0 equal, positive after. */
typedef int (*BTCompareFunc)(void *userData, const void *key, const void *element);

/*
** A node: its header, then 2t + 1 child pointers (all null in a leaf, and
** beyond count + 1 in an inner node), then 2t elements of elementSize bytes.
*/
typedef struct BTNode {
  struct BTNode *parent;    /* null for the root */
  struct BTNode **children; /* this node's own child array */
  unsigned char *elements;  /* this node's own element array */
  uint32_t count;           /* elements in use */
} BTNode;

/* A place in a tree, filled by the tree functions. */
typedef struct BTPosition {
  BTNode *node;
  int32_t index;
} BTPosition;

typedef struct BT {
  BTNode *root;              /* null for an empty tree */
  BTCompareFunc compare;
  void *userData;            /* first argument of every compare call */
  MTCriticalSection lock;    /* made by BTSetAsync, else null */
  BZ *nodeZone;              /* the nodes */
  BZ *splitElements;         /* scratch of 2t + 1 elements for a split */
  BZ *splitChildren;         /* scratch of 2t + 2 child pointers for a split */
  unsigned char *mergeElements; /* scratch of 3t + 1 elements for rebalancing */
  BTNode **mergeChildren;    /* scratch of 3t + 2 child pointers for rebalancing */
  uint64_t elementSize;
  int32_t t;                 /* minimum degree */
  uint32_t maxCount;         /* 2t */
} BT;

/* A pointer set is a tree whose elements are the pointers themselves. */
typedef BT LTab;

typedef void (*LTabEnumFunc)(void *data, void *pointer);

/* LMap and PMap callbacks: value clean-up, and enumeration of the pairs. */
typedef int (*LMapCompareFunc)(void *compareData, const void *key, const void *storedKey);
typedef void (*LMapFreeFunc)(void *value, void *freeData);
typedef void (*LMapEnumFunc)(void *data, void *key, void *value);

/* The elements of an LMap's tree. */
typedef struct LMapPair {
  void *key;
  void *value;
} LMapPair;

typedef struct LMap {
  BT *tree;                  /* elements are LMapPair; its userData is the map */
  MTRWLock lock;             /* made by LMapSetAsync, else null */
  LMapCompareFunc compare;   /* key order; null: address order */
  void *compareData;
  LMapFreeFunc freeValue;    /* called on values replaced, removed or cleared */
  void *freeData;
} LMap;

typedef struct PMapEntry {
  struct PMapEntry *next;    /* bucket link */
  void *key;
  void *value;
} PMapEntry;

typedef struct PMap {
  Hash *table;               /* entries hashed by HashPointerIndex of their key */
  MTCriticalSection lock;    /* made by PMapSetAsync, else null */
  LMapFreeFunc freeValue;
  void *freeData;
} PMap;

BREVIK_BEGIN_DECLS

/* ---- BT ------------------------------------------------------------------ */

/*
** BTCreate: an empty tree of minimum degree t (1 or more) and elementSize
** bytes per element.  A null compare orders by the pointer each element
** starts with (address order; elementSize must hold a pointer).  Bad
** arguments raise 0x80000003, exhaustion 0x80000002; null when no frame
** takes the failure.
*/
BREVIK_API BT *BTCreate(int32_t t, size_t elementSize, BTCompareFunc compare, void *userData);

/* BTDestroy: destroys the lock, the scratch, every node and the tree.  Null does nothing. */
BREVIK_API void BTDestroy(BT *bt);

/* BTClear: releases every node; the tree is empty. */
BREVIK_API void BTClear(BT *bt);

/* BTSetAsync: creates the tree's critical section (once).  Raises 0x80000002. */
BREVIK_API void BTSetAsync(BT *bt);

/* BTLock, BTUnlock: enter and leave the critical section; nothing without one. */
BREVIK_API void BTLock(BT *bt);
BREVIK_API void BTUnlock(BT *bt);

/*
** BTSearch: the address of the stored element equal to key, position (when
** not null) set to it; or null with position set to the leaf and index
** where key belongs ({null, 0} for an empty tree).
*/
BREVIK_API void *BTSearch(BT *bt, const void *key, BTPosition *position);

/*
** BTInsert: copies elementSize bytes from element into the tree at a
** position a failed BTSearch returned; the position is spent.  Returns 1;
** 0 when a failure could not be passed to a caller's frame.  A failed
** insertion leaves the tree as it was.  A null node in a non-empty tree
** raises 0x80000003.
*/
BREVIK_API int32_t BTInsert(BT *bt, const void *element, BTPosition *position);

/* BTDelete: deletes the element at a position a successful BTSearch returned. */
BREVIK_API void BTDelete(BT *bt, BTPosition *position);

/* BTFirst: the smallest element with position set to it, or null for an empty tree. */
BREVIK_API void *BTFirst(BT *bt, BTPosition *position);

/*
** BTNext: advances position to the next element in order and returns its
** address; null after the last.  The tree must not change during a walk.
*/
BREVIK_API void *BTNext(BT *bt, BTPosition *position);

/* ---- LTab ---------------------------------------------------------------- */

/* LTabCreate: an empty set, t = 32.  LTabCreateRank: with minimum degree t.  Raise as BTCreate. */
BREVIK_API LTab *LTabCreate(void);
BREVIK_API LTab *LTabCreateRank(int32_t t);

/* LTabDestroy: as BTDestroy. */
BREVIK_API void LTabDestroy(LTab *tab);

/* LTabSetAsync: creates the set's critical section. */
BREVIK_API void LTabSetAsync(LTab *tab);

/* LTabAdd: 1 added, 0 already present, -1 when the insertion failed. */
BREVIK_API int32_t LTabAdd(LTab *tab, void *pointer);

/* LTabRem: 1 removed, 0 absent. */
BREVIK_API int32_t LTabRem(LTab *tab, void *pointer);

/* LTabTest: 1 present, else 0. */
BREVIK_API int32_t LTabTest(LTab *tab, void *pointer);

/* LTabFirst: the lowest pointer, or null when the set is empty. */
BREVIK_API void *LTabFirst(LTab *tab);

/*
** LTabEnumerate: fn(data, pointer) for every pointer in ascending address
** order, under the lock (released also when fn raises).
*/
BREVIK_API void LTabEnumerate(LTab *tab, LTabEnumFunc fn, void *data);

/* LTabClear: removes every pointer. */
BREVIK_API void LTabClear(LTab *tab);

/* ---- LMap ---------------------------------------------------------------- */

/* LMapCreate: an empty map with minimum degree t.  Raises as BTCreate. */
BREVIK_API LMap *LMapCreate(int32_t t);

/*
** LMapDestroy: under the write lock the free callback on every value in
** key order, then the nodes, the lock, the tree and the map are released.
** Null does nothing.
*/
BREVIK_API void LMapDestroy(LMap *map);

/* LMapSetAsync: creates the reader-writer lock (once).  Raises 0x80000002. */
BREVIK_API void LMapSetAsync(LMap *map);

/* LMapSetCompare: the key order, compare(compareData, key, storedKey); null: address order. */
BREVIK_API void LMapSetCompare(LMap *map, LMapCompareFunc compare, void *compareData);

/* LMapSetFree: the value callback free(value, freeData); null: none. */
BREVIK_API void LMapSetFree(LMap *map, LMapFreeFunc freeValue, void *freeData);

/*
** LMapSet: a present key gets the new value (the old one passed to the free
** callback first) and the answer 0; otherwise the pair is inserted: 1; -1
** when the insertion failed.  Write lock.
*/
BREVIK_API int32_t LMapSet(LMap *map, void *key, void *value);

/* LMapGet: 1 and the value through valueOut when present; 0, out untouched, when absent.  Read lock. */
BREVIK_API int32_t LMapGet(LMap *map, const void *key, void **valueOut);

/* LMapUnset: the free callback on the key's value, and the pair removed; nothing when absent. */
BREVIK_API void LMapUnset(LMap *map, const void *key);

/* LMapEnumerate: fn(data, key, value) for every pair in key order, under the read lock. */
BREVIK_API void LMapEnumerate(LMap *map, LMapEnumFunc fn, void *data);

/* LMapClear: the free callback on every value in key order, and every pair removed. */
BREVIK_API void LMapClear(LMap *map);

/* ---- PMap ---------------------------------------------------------------- */

/* PMapCreate: an empty map.  Raises 0x80000002; null when not passed on. */
BREVIK_API PMap *PMapCreate(void);

/*
** PMapDestroy: the free callback (when set) on every value, then every
** entry, the critical section, the table and the map are released.  Null
** does nothing.
*/
BREVIK_API void PMapDestroy(PMap *map);

/* PMapSetAsync: creates the critical section (once).  Raises 0x80000002. */
BREVIK_API void PMapSetAsync(PMap *map);

/* PMapSetFree: the value callback free(value, freeData); null: none. */
BREVIK_API void PMapSetFree(PMap *map, LMapFreeFunc freeValue, void *freeData);

/* PMapSet: as LMapSet: 0 replaced, 1 added, -1 when the insertion failed. */
BREVIK_API int32_t PMapSet(PMap *map, void *key, void *value);

/* PMapGet: 1 and the value through valueOut, or 0 with out untouched. */
BREVIK_API int32_t PMapGet(PMap *map, const void *key, void **valueOut);

/* PMapUnset: the free callback on the value and the entry released; nothing when absent. */
BREVIK_API void PMapUnset(PMap *map, const void *key);

/* PMapEnumerate: fn(data, key, value) for every entry in the table's order, under the lock. */
BREVIK_API void PMapEnumerate(PMap *map, LMapEnumFunc fn, void *data);

/* PMapClear: the free callback (when set) on every value, and every entry released. */
BREVIK_API void PMapClear(PMap *map);

/* PMapIsEmpty: 1 when the map holds no entry, else 0. */
BREVIK_API int32_t PMapIsEmpty(PMap *map);

BREVIK_END_DECLS

#endif
