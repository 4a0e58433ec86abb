/*
** Virtual undo records (see undo.h).
**
** Active records form one doubly linked list, newest first.  The list holds
** one reference of each record it links; a record is freed (its free
** function called with the data) when its last reference goes.  Main thread
** only, as the history.
*/
#include "brevik/heap.h"
#include "brevik/undo.h"
#include "undo/undoint.h"

struct UndoVirtual {
  UndoVirtual *next; /* older record */
  UndoVirtual *prev; /* newer record */
  int32_t key;
  int32_t refs;
  int32_t active;
  void *owner;
  void *data;
  UndoVirtualFunc free;
  UndoVirtualFunc drop;
};

namespace {

UndoVirtual *gActive; /* the newest active record */
int32_t gSafe;

void Unlink(UndoVirtual *rec) {
  if (rec->prev)
    rec->prev->next = rec->next;
  else
    gActive = rec->next;
  if (rec->next)
    rec->next->prev = rec->prev;
  rec->next = rec->prev = NULL;
  rec->active = 0;
}

/* Unlinks rec, calls its drop function and releases the list's reference. */
void Drop(UndoVirtual *rec) {
  Unlink(rec);
  if (rec->drop)
    rec->drop(rec->data);
  UndoVirtualDestroy(rec);
}

/*
** The walk of UndoVirtualClear and UndoVirtualRemove: from the newest record
** to rec, records with another key are dropped and those with rec's key
** stay; rec itself is unlinked without its drop function.  1 when rec was
** met.
*/
int32_t WalkTo(UndoVirtual *rec) {
  UndoVirtual *n = gActive;
  while (n && n != rec) {
    UndoVirtual *older = n->next;
    if (n->key != rec->key)
      Drop(n);
    n = older;
  }
  if (!n)
    return 0;
  Unlink(rec);
  return 1;
}

}  // namespace

void UndoVirtualDropAll(void) {
  while (gActive)
    Drop(gActive);
}

int32_t UndoVirtualTakeSafe(void) {
  int32_t safe = gSafe;
  gSafe = 0;
  return safe;
}

void UndoVirtualReset(void) { gSafe = 0; }

/*
** UndoVirtualCreate: a record holding one reference (the caller's), not
** active.  Raises 0x80000002 (null when no frame takes it).
*/
UndoVirtual *UndoVirtualCreate(int32_t key, void *owner, void *data, UndoVirtualFunc free,
                               UndoVirtualFunc drop) {
  UndoVirtual *rec = (UndoVirtual *)StdAlloc(sizeof *rec);
  if (!rec)
    return NULL;
  rec->key = key;
  rec->owner = owner;
  rec->data = data;
  rec->free = free;
  rec->drop = drop;
  rec->refs = 1;
  return rec;
}

/* UndoVirtualDestroy: one reference less; at the last, free(data) and the
** record is freed (1).  Null gives 0. */
int32_t UndoVirtualDestroy(UndoVirtual *rec) {
  if (!rec || --rec->refs > 0)
    return 0;
  if (rec->active)
    Unlink(rec);
  if (rec->free)
    rec->free(rec->data);
  FreeHeap(rec, sizeof *rec);
  return 1;
}

void *UndoVirtualGetData(UndoVirtual *rec) { return rec ? rec->data : NULL; }

/* UndoVirtualAdd: links rec as the newest active record with a reference of
** the list's own; a record already active only moves to the head. */
void UndoVirtualAdd(UndoVirtual *rec) {
  if (!rec)
    return;
  if (rec->active)
    Unlink(rec);
  else
    rec->refs++;
  rec->next = gActive;
  rec->prev = NULL;
  if (gActive)
    gActive->prev = rec;
  gActive = rec;
  rec->active = 1;
}

UndoVirtual *UndoVirtualActive(int32_t key, void *owner) {
  for (UndoVirtual *n = gActive; n; n = n->next)
    if (n->key == key && (!owner || n->owner == owner))
      return n;
  return NULL;
}

/* UndoVirtualClear: the walk above, then one reference of rec is released
** (met or not).  Null drops every record. */
void UndoVirtualClear(UndoVirtual *rec) {
  if (!rec) {
    UndoVirtualDropAll();
    return;
  }
  WalkTo(rec);
  UndoVirtualDestroy(rec);
}

/* UndoVirtualRemove: the walk above; rec, when met, is only unlinked and
** the list's reference passes to the caller.  Null drops every record. */
void UndoVirtualRemove(UndoVirtual *rec) {
  if (!rec) {
    UndoVirtualDropAll();
    return;
  }
  WalkTo(rec);
}

void UndoVirtualSafe(void) { gSafe = 1; }

void UndoVirtualUnsafe(void) { UndoVirtualDropAll(); }
