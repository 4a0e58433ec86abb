/*
** Extra-data containers: dockets.
**
** A docket records pairs (item, slot array) in chunks of 64: the adds hold
** the array each item will get, the removes hold null until applied.
** Applying hands the arrays out, takes the removed items' arrays in, and
** swaps the two lists, so the docket then holds the inverse edit.
**
** Dockets take no container lock (their owner serialises its edits), but
** the process-wide docket list is shared by every container and is guarded
** by the list lock.
*/
#include <string.h>

#include "brevik/ckpt.h"
#include "brevik/heap.h"
#include "xtra/xtraint.h"

EList gXtraDockets = {(ENode *)&gXtraDockets.tail, NULL, (ENode *)&gXtraDockets};

static void FreeChunks(EList *list) {
  ENode *n;
  while ((n = RemHead(list)) != NULL)
    FreeHeap(n, sizeof(XConChunk));
}

/* Records one pair in the list's first chunk, or in a new chunk linked first. */
static void Record(EList *list, void *item, void **array) {
  XConChunk *chunk = (XConChunk *)list->head;
  if (!list->head->succ || chunk->count >= XCON_CHUNK_PAIRS) {
    chunk = (XConChunk *)StdAlloc(sizeof(XConChunk));
    AddHead(list, &chunk->node);
  }
  chunk->items[chunk->count] = item;
  chunk->arrays[chunk->count] = array;
  chunk->count++;
}

/* Calls fn(docket, data) for every docket of the group, under the list lock. */
static void EachDocketOf(XConGroup *group, void (*fn)(XConDocket *, void *), void *data) {
  XtraListLock();
  for (ENode *n = gXtraDockets.head; n->succ; n = n->succ)
    if (((XConDocket *)n)->group == group)
      fn((XConDocket *)n, data);
  XtraListUnlock();
}

static void CountHeld(XConDocket *d, void *held) {
  for (ENode *c = d->adds.head; c->succ; c = c->succ)
    *(int64_t *)held += ((XConChunk *)c)->count;
}

int64_t XtraDocketHeld(XConGroup *group) {
  int64_t held = 0;
  EachDocketOf(group, CountHeld, &held);
  return held;
}

/* The zone has room reserved for every array, so nothing raises under the lock. */
static void RenewHeld(XConDocket *d, void *zone) {
  for (ENode *c = d->adds.head; c->succ; c = c->succ) {
    XConChunk *chunk = (XConChunk *)c;
    for (int32_t i = 0; i < chunk->count; i++)
      chunk->arrays[i] = (void **)BZAlloc((BZ *)zone);
  }
}

void XtraDocketRenew(XConGroup *group, BZ *zone) {
  EachDocketOf(group, RenewHeld, zone);
}

/* The arrays die with the group's zones. */
static void Orphan(XConDocket *d, void *) {
  for (ENode *c = d->adds.head; c->succ; c = c->succ)
    memset(((XConChunk *)c)->arrays, 0, sizeof(((XConChunk *)c)->arrays));
  d->group = NULL;
}

void XtraDocketOrphan(XConGroup *group) {
  EachDocketOf(group, Orphan, NULL);
}

void XtraDocketFreeAll(void) {
  ENode *n;
  XtraListLock();
  while ((n = RemHead(&gXtraDockets)) != NULL) {
    XConDocket *d = (XConDocket *)n;
    FreeChunks(&d->adds);
    FreeChunks(&d->removes);
    FreeHeap(d, sizeof(XConDocket));
  }
  XtraListUnlock();
}

XConDocket *XConDocketCreate(XConGroup *group) {
  if (!group)
    return NULL;
  XConDocket *d = (XConDocket *)StdAlloc(sizeof(XConDocket));
  if (!d)
    return NULL;
  d->group = group;
  NewList(&d->adds);
  NewList(&d->removes);
  XtraListLock();
  AddTail(&gXtraDockets, &d->node);
  XtraListUnlock();
  return d;
}

static void BZFreeArm(void *zone, void *array) {
  BZFree((BZ *)zone, array);
}

void XConDocketAddItem(XConDocket *docket, void *item) {
  if (!docket || !item)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  XConGroup *group = docket->group;
  void **array = NULL;
  if (group && group->itemZone) {
    array = (void **)BZAlloc(group->itemZone);
    CkptArm2(0, BZFreeArm, group->itemZone, array);
  }
  Record(&docket->adds, item, array);
  CkptEnd();
}

void XConDocketRemoveItem(XConDocket *docket, void *item) {
  if (!docket || !item)
    return;
  Record(&docket->removes, item, NULL);
}

void XConDocketApply(XConDocket *docket) {
  if (!docket || !docket->group)
    return;
  XConGroup *group = docket->group;
  EList adds, removes;
  MoveList(&adds, &docket->adds);
  MoveList(&removes, &docket->removes);
  ENode *n;
  while ((n = RemHead(&adds)) != NULL) {
    XConChunk *chunk = (XConChunk *)n;
    for (int32_t i = 0; i < chunk->count; i++) {
      XtraStoreArray(chunk->items[i], chunk->arrays[i]);
      chunk->arrays[i] = NULL;
    }
    AddTail(&docket->removes, n);
  }
  while ((n = RemHead(&removes)) != NULL) {
    XConChunk *chunk = (XConChunk *)n;
    for (int32_t i = 0; i < chunk->count; i++) {
      void *item = chunk->items[i];
      void **array = XtraLoadArray(item);
      if (array) {
        XtraReleaseItemValues(group, array);
        memset(array, 0, (size_t)XtraArrayLength(group) * sizeof(void *));
        XtraStoreArray(item, NULL);
      }
      chunk->arrays[i] = array;
    }
    AddTail(&docket->adds, n);
  }
}

void XConDocketEnumAdd(XConDocket *docket, XConDocketEnumFunc callback, void *data) {
  if (!docket || !callback)
    return;
  for (ENode *c = docket->adds.head; c->succ; c = c->succ) {
    XConChunk *chunk = (XConChunk *)c;
    for (int32_t i = 0; i < chunk->count; i++)
      callback(data, chunk->items[i]);
  }
}

void XConDocketDestroy(XConDocket *docket) {
  if (!docket)
    return;
  XtraListLock();
  Remove(&docket->node);
  XtraListUnlock();
  XConGroup *group = docket->group;
  if (group && group->itemZone)
    for (ENode *c = docket->adds.head; c->succ; c = c->succ) {
      XConChunk *chunk = (XConChunk *)c;
      for (int32_t i = 0; i < chunk->count; i++)
        if (chunk->arrays[i])
          BZFree(group->itemZone, chunk->arrays[i]);
    }
  FreeChunks(&docket->adds);
  FreeChunks(&docket->removes);
  FreeHeap(docket, sizeof(XConDocket));
}
