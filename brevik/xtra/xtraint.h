/*
** Internal records of the extra-data containers (unit xtra).
**
** xtra.cpp holds containers, groups, items and slots; xtradock.cpp the
** dockets.  The state below is shared between them.
*/
#ifndef BREVIK_XTRA_XTRAINT_H
#define BREVIK_XTRA_XTRAINT_H

#include <stdint.h>

#include "brevik/btree.h"
#include "brevik/elist.h"
#include "brevik/mt.h"
#include "brevik/xtra.h"
#include "brevik/zone.h"

/* Pairs a docket chunk holds. */
#define XCON_CHUNK_PAIRS 64

/* The fewest entries an item zone's arrays have room for, whatever the capacities. */
#define XCON_ROOM_MIN 4u

/* An item zone given up by a growth, kept until no reader can hold its arrays. */
typedef struct XConRetired {
  struct XConRetired *next;
  BZ *zone;
} XConRetired;

/*
** What a growth of a slot array has made so far, undone when it fails.
** active is set while the growth can still fail.
*/
typedef struct XConGrowth {
  XConGroup *group;    /* null: the root slots grow */
  Xtra **slots;        /* the new slot pointer array */
  uint32_t oldCap;
  uint32_t newCap;
  uint32_t oldRoot;    /* the root capacity before, and after, the growth */
  uint32_t newRoot;
  int32_t active;
} XConGrowth;

struct XCon {
  ENode node;                /* in the process-wide container list */
  uint32_t key;
  XConEnumFunc enumerator;
  void *data;
  EList groups;              /* XConGroup */
  LMap *groupsByKey;         /* group key -> group */
  MTCriticalSection lock;
  Xtra **rootSlots;
  uint32_t rootCap;
  uint32_t rootInUse;
  uint32_t maxSubCap;        /* largest sub capacity of any group so far */
  int32_t rootHint;
  Xtra *current;             /* the slot the per-item callbacks work on */
  XConGrowth growth;         /* the growth in progress, read by its callbacks */
};

struct XConGroup {
  ENode node;
  XCon *con;
  void *key;                 /* the owner object */
  Xtra **subSlots;
  uint32_t subCap;
  uint32_t subInUse;
  int32_t subHint;
  BZ *itemZone;              /* arrays of room pointers; null while rootCap + subCap is 0 */
  uint32_t room;             /* entries of the item zone's arrays: rootCap + subCap or more */
  uint32_t newRoom;          /* those of the replacement zone */
  BZ *newZone;               /* the replacement zone during a growth */
  int64_t itemCount;         /* items counted during a growth */
  XConRetired *retired;      /* item zones of earlier sizes */
  XConRetired *retiring;     /* made for the zone the growth in progress gives up */
};

struct Xtra {
  XCon *con;
  XConGroup *group;          /* null for a root slot */
  uint32_t index;            /* position in every item's slot array */
  int32_t inUse;
  BZ *valueZone;             /* value blocks, or null */
  int32_t threadSafe;        /* XtraThreadSafety: missing values made under the container's lock */
  int32_t handedOut;         /* 1 once XtraAlloc gave the slot out: entries of that use may remain */
  XtraFreeFunc freeFn;
  void *freeData;
};

typedef struct XConChunk {
  ENode node;
  int32_t count;
  void *items[XCON_CHUNK_PAIRS];
  void **arrays[XCON_CHUNK_PAIRS];  /* entry i belongs to item i */
} XConChunk;

struct XConDocket {
  ENode node;                /* in the process-wide docket list */
  XConGroup *group;          /* null once the group was removed */
  EList adds;                /* XConChunk */
  EList removes;
};

/* Guards the container list and the docket list (null before start-up). */
extern MTLock gXtraListLock;
extern EList gXtraDockets;

void XtraListLock(void);
void XtraListUnlock(void);

/* The item's slot array field: the third pointer of the item. */
static inline void ***XtraItemField(void *item) {
  return (void ***)item + 2;
}

static inline void **XtraLoadArray(void *item) {
  return __atomic_load_n(XtraItemField(item), __ATOMIC_ACQUIRE);
}

static inline void XtraStoreArray(void *item, void **array) {
  __atomic_store_n(XtraItemField(item), array, __ATOMIC_RELEASE);
}

/* Entries of rootCap + subCap of the group. */
static inline uint32_t XtraArrayLength(const XConGroup *group) {
  return group->con->rootCap + group->subCap;
}

/* Releases the item's values in every root and then every sub slot in use. */
void XtraReleaseItemValues(XConGroup *group, void **array);

/* Arrays held in the adds of the group's dockets (the list lock is taken). */
int64_t XtraDocketHeld(XConGroup *group);

/* Replaces the arrays in the adds of the group's dockets by fresh ones from zone. */
void XtraDocketRenew(XConGroup *group, BZ *zone);

/* Drops every array the group's dockets hold and unties them from the group. */
void XtraDocketOrphan(XConGroup *group);

/* Frees every docket left (last shut-down). */
void XtraDocketFreeAll(void);

#endif
