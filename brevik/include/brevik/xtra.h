/*
** Extra-data containers (unit xtra).
**
** Lets a subsystem hang values on the elements of records it does not own.
** The owning subsystem declares a container (XCon) under a four-character
** key and an enumerator; each owner object (a mesh, say) becomes a group of
** the container, and each of its elements (a point, say) an item.  An item
** is any record of the owner whose third pointer-sized field is reserved
** for this unit: it holds the item's slot array, null while the item is not
** managed.  A client allocates a slot (Xtra) for every group (a root slot)
** or for one group (a sub slot) and reads and writes one value per item
** through the slot's index into the item's slot array.
**
** The enumerator, given at creation, is called as enumerator(group key,
** callback) and must call callback(group, item) for every item of that
** owner that was added to the group (XConAddItem or a docket).
**
** Dockets record item additions and removals of a group and apply them
** later in one step; applying leaves the inverse edit in the docket, so a
** second application undoes the first.
**
** Threads.  The container's critical section guards its groups, slots and
** the per-item passes of allocating, freeing and clearing slots.  Value
** access and dockets take no lock: their callers serialise access to an
** item.  Readers may run while another thread allocates slots: an array has
** room for four entries or more and stays while a growth fits and moves no
** entry, else every item gets a new array and the old arrays and their zone
** stay until the group goes or the last XConShutdown (no reader meets freed memory).
**
** Failures travel by checkpoints: out of memory raises 0x80000002 into the
** caller's frame, and an unknown container or group key in XtraAlloc prints
** the failed-check line and raises 0x80000017; the half-made work is undone.
*/
#ifndef BREVIK_XTRA_H
#define BREVIK_XTRA_H

#include <stdint.h>

#include "brevik/export.h"

typedef struct XCon XCon;
typedef struct XConGroup XConGroup;
typedef struct XConDocket XConDocket;
typedef struct Xtra Xtra;

/* Per-item callback handed to the enumerator. */
typedef void (*XConItemFunc)(XConGroup *group, void *item);
/* The owner's enumerator: callback(group, item) for every item of the group's owner. */
typedef void (*XConEnumFunc)(void *groupKey, XConItemFunc callback);
/* A slot's free callback, called on values released or freed. */
typedef void (*XtraFreeFunc)(void *value, void *freeData);
/* XConDocketEnumAdd callback. */
typedef void (*XConDocketEnumFunc)(void *data, void *item);

BREVIK_BEGIN_DECLS

/* ---- Start-up ------------------------------------------------------------ */

/*
** XConStartup: counted; the first call makes the slot record zone.  1, or 0
** when that failed and the failure could not be passed on (the count stays
** 0).  XConShutdown: the call that brings the count to 0 tears every
** container down (its groups removed with their values released) and frees
** every slot and docket; at debug level 4 it prints each used container's
** largest capacities.
*/
BREVIK_API int32_t XConStartup(void);
BREVIK_API void XConShutdown(void);

/* ---- Containers, groups and items ---------------------------------------- */

/*
** XConCreateR: a new container under key with the owner's enumerator and a
** data word kept for it.  Raises 0x80000002; null when no frame takes it.
*/
BREVIK_API XCon *XConCreateR(int32_t key, XConEnumFunc enumerator, void *data);

/*
** XConFind: the container made first under key, or null (one made before
** a restart of its owner stays until the container system stops).
*/
BREVIK_API XCon *XConFind(int32_t key);

/*
** XConFindOrCreate: the container made first under key (XConFind) when
** there is one, else a new one as XConCreateR makes it.  For an owner that
** may stop and start again while the container system runs: its slots are
** allocated in the first container of the key, so its groups must be added
** there too.  Raises 0x80000002; null when no frame takes it.
*/
BREVIK_API XCon *XConFindOrCreate(int32_t key, XConEnumFunc enumerator, void *data);

/*
** XConAddGroup: the group of the owner groupKey, with an item zone when the
** container has root slots.  Raises 0x80000002 (nothing is left made); null
** when no frame takes it.
*/
BREVIK_API XConGroup *XConAddGroup(XCon *con, void *groupKey);

/*
** XConRemoveGroup: takes the group out of its container.  With freeValues
** set, every item's values are released (free callback, value zone) and its
** slot array field set to null; without it the items keep fields that must
** no longer be used.  The group's sub slots, slot arrays and dockets' held
** arrays go with it; dockets of the group stay valid but apply nothing.
*/
BREVIK_API void XConRemoveGroup(XConGroup *group, int32_t freeValues);

/*
** XConAddItem: the item's slot array becomes a zero-filled array from the
** group's item zone (null while the container has no slots for the group).
** Raises 0x80000002.
*/
BREVIK_API void XConAddItem(XConGroup *group, void *item);

/* XConPrepareAddItems: reserves room for n slot arrays.  Raises 0x80000002. */
BREVIK_API void XConPrepareAddItems(XConGroup *group, int32_t n);

/*
** XConRemoveItem: releases the item's values in every slot in use, returns
** its slot array and sets its field to null.  Nothing for an item that is
** not managed.
*/
BREVIK_API void XConRemoveItem(XConGroup *group, void *item);

/* ---- Dockets ------------------------------------------------------------- */

/* XConDocketCreate: a new, empty docket of the group.  Raises 0x80000002; null when not passed on. */
BREVIK_API XConDocket *XConDocketCreate(XConGroup *group);

/* XConDocketAddItem: records the addition of item with a fresh slot array.  Raises 0x80000002. */
BREVIK_API void XConDocketAddItem(XConDocket *docket, void *item);

/* XConDocketRemoveItem: records the removal of item.  Raises 0x80000002. */
BREVIK_API void XConDocketRemoveItem(XConDocket *docket, void *item);

/*
** XConDocketApply: recorded items to add get their arrays; items to remove
** have their values released and lose theirs.  The docket then holds the
** inverse edit.  Raises nothing.
*/
BREVIK_API void XConDocketApply(XConDocket *docket);

/* XConDocketEnumAdd: callback(data, item) for every item recorded to be added. */
BREVIK_API void XConDocketEnumAdd(XConDocket *docket, XConDocketEnumFunc callback, void *data);

/* XConDocketDestroy: returns the arrays it holds and frees it.  Null does nothing. */
BREVIK_API void XConDocketDestroy(XConDocket *docket);

/* ---- Slots --------------------------------------------------------------- */

/*
** XtraAlloc: a slot in the container with key: a sub slot of the group of
** groupKey, or a root slot of every group when groupKey is null.  Every
** item reads null for it at first.  valueSize above 0 gives the slot a zone
** of value blocks of that size (XtraGetAlloc); freeFn (may be null) is
** called as freeFn(value, freeData) on values released.  An unknown key or
** group key prints the failed-check line and raises 0x80000017; out of
** memory raises 0x80000002; null when no frame takes the failure.
*/
BREVIK_API Xtra *XtraAlloc(int32_t key, void *groupKey, int32_t valueSize, XtraFreeFunc freeFn,
                           void *freeData);

/*
** XtraFree: ends the slot's use: the free callback on every item's value
** (values stay in place), then the slot's value zone is released whole.  The
** index is reused by a later XtraAlloc.  Null does nothing.
*/
BREVIK_API void XtraFree(Xtra *slot);

/*
** XtraFreeWhole: XtraFree without the free callback, for an owner whose
** values hold nothing of their own once the slot goes (its callback only
** clears a value that stays in the zone): no item is visited, the zone is
** released whole.  Null does nothing.
*/
BREVIK_API void XtraFreeWhole(Xtra *slot);

/* XtraClear: releases every item's value of the slot (free callback, value zone) and sets it null. */
BREVIK_API void XtraClear(Xtra *slot);

/* XtraThreadSafety: lets XtraGetAlloc allocate missing values safely from several threads,
** also while another thread allocates a slot of the container. */
BREVIK_API void XtraThreadSafety(Xtra *slot);

/*
** XtraGetAlloc: the item's value; a missing one of a slot with a value size
** is first made as a zero-filled block (under the container's lock after
** XtraThreadSafety).  Raises 0x80000002.
*/
BREVIK_API void *XtraGetAlloc(Xtra *slot, void *item);

/*
** XtraGetAllocItems: takes (slot, items, count, values or null); the bulk
** form of XtraGetAlloc: every managed item of the list without a value of
** a slot with a value size gets a zero-filled block, all of them carved
** from one block of the slot's zone in one call (one trip through the
** container's lock after XtraThreadSafety).  Each value is the item's as
** XtraGetAlloc's would be and is released alone as any.  values[i], when
** values is set, receives item i's value (null for an item not managed or
** null).  Raises 0x80000002 with nothing made.
*/
BREVIK_API void XtraGetAllocItems(Xtra *slot, void *const *items, uint32_t count, void **values);

/*
** XtraGetAllocItemsShared: takes (slot, items, count, values or null,
** shares); XtraGetAllocItems, a long list cut into up to shares parts
** that the pool's threads (MTPoolRun) count and fill, each its own part of
** the one block: every item gets the value XtraGetAllocItems gives it, and
** the block's pages are first touched by the threads that fill them.
** Below two shares, or with no pool, it is XtraGetAllocItems.  Raises
** 0x80000002 with nothing made.
*/
BREVIK_API void XtraGetAllocItemsShared(Xtra *slot, void *const *items, uint32_t count,
                                        void **values, uint32_t shares);

/* XtraFastGetDB, XtraOptGetDB: the item's value, null when unset or the item is not managed. */
BREVIK_API void *XtraFastGetDB(Xtra *slot, void *item);
BREVIK_API void *XtraOptGetDB(Xtra *slot, void *item);

/*
** XtraSet: a value the item holds goes to the free callback and, for a slot
** with a value size, back to its zone; then value is stored.  On a slot
** no longer in use (after XtraFree) it does nothing.
*/
BREVIK_API void XtraSet(Xtra *slot, void *item, void *value);

/* XtraUnget: returns the item's value to the value zone (no free callback) and sets it null. */
BREVIK_API void XtraUnget(Xtra *slot, void *item);

/* XtraItemIsManaged: 1 when the item's slot array is set, else 0. */
BREVIK_API int32_t XtraItemIsManaged(void *item);

BREVIK_END_DECLS

#endif
