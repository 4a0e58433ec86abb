/*
** Undoable edits (see undo.h).
**
** Each edit records, when recording is possible, an action whose apply
** function toggles the change: it exchanges the value in place with the
** other value the action keeps, and changes the action (UndoNewCode,
** UndoNewData) so that the next call does the opposite.  Otherwise the edit
** is made directly.  Records are allocated inside a checkpoint frame and
** freed again when the add fails, so a failing edit changes nothing.
*/
#include <string.h>

#include "brevik/heap.h"
#include "brevik/undo.h"
#include "undo/undoint.h"

struct UndoOrdReplacement {
  Ord *ord;
  void **buffer;
  int32_t start;
  int32_t oldLength;
  int32_t newLength;
  int32_t size; /* entries of buffer: the larger of the two lengths */
};

namespace {

struct PointerRec {
  void **address;
  void *other;
  UndoReleaseFunc release;
};

struct MemRec {
  void *destination;
  unsigned char *copy;
  size_t size;
};

struct OrdRec {
  Ord *ord;
  void *element;
  UndoReleaseFunc release;
  int32_t index;
};

struct ExchangeRec {
  Ord *ord;
  int32_t index[2];
};

/* A block is open and the calling thread is not suspended. */
int32_t Recording(void) {
  return (UndoSysState() & UNDO_STATE_RECMASK) == UNDO_STATE_COMPLETE;
}

/* The block type of the pending block that UndoableSetPointer and
** UndoableSetString open: a UI block inside a UI block. */
int32_t OwnPendingType(void) {
  return UNDO_BLOCK_PENDING | (UndoInsideUIBlock() ? UNDO_BLOCK_UI : 0);
}

/* ---- Integers, pointers, strings, memory ------------------------------- */

void IntApply(void *data, int32_t code, void *) {
  int32_t *p = (int32_t *)data;
  int32_t inPlace = *p;
  *p = code;
  UndoNewCode(inPlace);
}

void PointerApply(void *data, int32_t, void *blockData) {
  void **p = (void **)blockData;
  void *inPlace = *p;
  *p = data;
  UndoNewData(inPlace, NULL);
}

void StringRelease(void *data, int32_t) { StringFree((char *)data); }

void StringApply(void *data, int32_t, void *blockData) {
  char **p = (char **)blockData;
  char *inPlace = *p;
  *p = (char *)data;
  UndoNewData(inPlace, StringRelease);
}

void PointerFApply(void *data, int32_t, void *) {
  PointerRec *rec = (PointerRec *)data;
  void *inPlace = *rec->address;
  *rec->address = rec->other;
  rec->other = inPlace;
}

void PointerFFree(void *data, int32_t) {
  PointerRec *rec = (PointerRec *)data;
  if (rec->release && rec->other)
    rec->release(rec->other);
  FreeHeap(rec, sizeof *rec);
}

void FreePointerRecArm(void *rec) { FreeHeap(rec, sizeof(PointerRec)); }

void MemApply(void *data, int32_t, void *) {
  MemRec *rec = (MemRec *)data;
  unsigned char *d = (unsigned char *)rec->destination;
  for (size_t i = 0; i < rec->size; i++) {
    unsigned char t = d[i];
    d[i] = rec->copy[i];
    rec->copy[i] = t;
  }
}

void MemFree(void *data, int32_t) {
  MemRec *rec = (MemRec *)data;
  FreeHeap(rec->copy, rec->size);
  FreeHeap(rec, sizeof *rec);
}

void MemFreeArm(void *data) { MemFree(data, 0); }

/*
** Records the pending exchange of *address with value inside a pending
** block of its own whose data is the address; an apply function that
** receives the address as block data makes the exchange.  *owned is the
** caller's allocation that the action takes over: cleared once the action
** holds it, so that the caller's armed release does not free it twice.
*/
int32_t ExchangeInOwnBlock(void *address, void *value, UndoApplyFunc apply, UndoFreeFunc free,
                           void *volatile *owned) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  UndoBlock_Begin(OwnPendingType(), address, NULL);
  CkptArm1I(0, UndoBlockAbort, 1);
  UndoAddPending(0, apply, value, free);
  if (owned)
    *owned = NULL;
  UndoBlock_End();
  CkptEnd();
  return 1;
}

/* ---- Ordered arrays --------------------------------------------------- */

void OrdApply(void *data, int32_t code, void *) {
  OrdRec *rec = (OrdRec *)data;
  if (code) {
    int32_t at = rec->index;
    if (at < 0 || (uint32_t)at > rec->ord->count)
      at = (int32_t)rec->ord->count;
    OrdInsertX(rec->ord, rec->element, at);
    UndoNewCode(0);
  } else {
    /* The element that leaves is the one the action keeps (and releases). */
    void *removed = OrdRemove(rec->ord, NULL, rec->index);
    if (removed)
      rec->element = removed;
    UndoNewCode(1);
  }
}

void OrdFreeRec(void *data, int32_t code) {
  OrdRec *rec = (OrdRec *)data;
  if (code && rec->release && rec->element)
    rec->release(rec->element);
  FreeHeap(rec, sizeof *rec);
}

void OrdFreeRecArm(void *rec) { FreeHeap(rec, sizeof(OrdRec)); }

/* Records an insert (code 1, room for one more element made first, so that
** the apply does not fail for room) or a remove (code 0) of element at index. */
int32_t RecordOrd(Ord *ord, void *element, int32_t index, UndoReleaseFunc release, int32_t code) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  if (code)
    OrdIncrementMax(ord, 1);
  OrdRec *rec = (OrdRec *)StdAlloc(sizeof *rec);
  CkptArm1(0, OrdFreeRecArm, rec);
  rec->ord = ord;
  rec->element = element;
  rec->release = release;
  rec->index = index;
  int32_t result = UndoApplyPending(code, OrdApply, rec, OrdFreeRec);
  CkptEnd();
  return result;
}

void ExchangeApply(void *data, int32_t code, void *) {
  ExchangeRec *rec = (ExchangeRec *)data;
  int32_t c = code ? 1 : 0;
  OrdExchange(rec->ord, rec->index[c], rec->index[1 - c]);
  UndoNewCode(1 - c);
}

void ExchangeFree(void *data, int32_t) { FreeHeap(data, sizeof(ExchangeRec)); }

void ExchangeFreeArm(void *data) { ExchangeFree(data, 0); }

void ReplaceApply(void *data, int32_t, void *) {
  UndoableOrdReplaceApply((UndoOrdReplacement *)data);
}

void ReplaceFree(void *data, int32_t) { UndoableOrdReplaceDestroy((UndoOrdReplacement *)data); }

void ReplaceFreeArm(void *data) { UndoableOrdReplaceDestroy((UndoOrdReplacement *)data); }

}  // namespace

/* ---- Integers, pointers, strings, memory ------------------------------- */

/* UndoableSetInt: the action's code is the value not in place.  Raises as
** UndoApplyPending. */
int32_t UndoableSetInt(int32_t *address, int32_t value) {
  if (!Recording()) {
    *address = value;
    return 2;
  }
  return UndoApplyPending(value, IntApply, address, NULL);
}

/* UndoableSetPointer: a pending block of its own (aborted on failure) holds
** the exchange.  Raises as UndoBlock_Begin and UndoAddPending. */
int32_t UndoableSetPointer(void **address, void *value) {
  if (!Recording()) {
    *address = value;
    return 2;
  }
  return ExchangeInOwnBlock(address, value, PointerApply, NULL, NULL);
}

/*
** UndoableSetPointerF: storing the pointer already in place changes nothing
** (2), so that the pointer is never released while it is still stored.
** Raises 0x80000002 and as UndoApplyPending; arms the record's release.
*/
int32_t UndoableSetPointerF(void **address, void *value, UndoReleaseFunc release) {
  void *old = *address;
  if (old == value)
    return 2;
  if (!Recording()) {
    if (release && old)
      release(old);
    *address = value;
    return 2;
  }
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  PointerRec *rec = (PointerRec *)StdAlloc(sizeof *rec);
  CkptArm1(0, FreePointerRecArm, rec);
  rec->address = address;
  rec->other = value;
  rec->release = release;
  int32_t result = UndoApplyPending(0, PointerFApply, rec, PointerFFree);
  CkptEnd();
  return result;
}

/* UndoableSetString: as UndoableSetPointer with a copy of text, freed with
** the action when it is out of place.  Raises 0x80000002; arms the copy's
** release. */
int32_t UndoableSetString(char **address, const char *text) {
  if (!Recording()) {
    char *copy = StringCopy(text);
    if (text && !copy)
      return 0;
    StringFree(*address);
    *address = copy;
    return 2;
  }
  void *volatile owned = NULL;
  if (CKPT_BEGIN()) {
    StringFree((char *)owned);
    CkptPropagate();
    return 0;
  }
  owned = StringCopy(text);
  int32_t result = ExchangeInOwnBlock(address, owned, StringApply, StringRelease, &owned);
  CkptEnd();
  return result;
}

/* UndoableMemCopy: the action keeps a copy of the bytes not in place.
** Raises 0x80000002 and as UndoApplyPending. */
int32_t UndoableMemCopy(void *destination, const void *source, size_t size) {
  if (!Recording() || !size) {
    if (size)
      memmove(destination, source, size);
    return 2;
  }
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  MemRec *rec = (MemRec *)StdAlloc(sizeof *rec);
  CkptArm1(0, MemFreeArm, rec);
  rec->destination = destination;
  rec->size = size;
  rec->copy = (unsigned char *)StdAlloc(size);
  memcpy(rec->copy, source, size);
  int32_t result = UndoApplyPending(0, MemApply, rec, MemFree);
  CkptEnd();
  return result;
}

/* ---- Ordered arrays --------------------------------------------------- */

/*
** UndoableOrdInsert: raises 0x8000001b for a sorted insert of an
** element already present, 0x80000002 and as UndoApplyPending.
*/
int32_t UndoableOrdInsert(Ord *ord, void *element, OrdCompareFunc compare, int32_t index,
                          UndoReleaseFunc release) {
  int32_t at = index;
  if (compare) {
    int found = OrdSearch(ord, element, compare);
    if (found >= 0) {
      CkptRecover(UNDO_E_PRESENT);
      return 0;
    }
    at = ~found;
  } else if (at < 0 || (uint32_t)at > ord->count) {
    at = (int32_t)ord->count;
  }
  if (!Recording()) {
    OrdInsertX(ord, element, at);
    return 2;
  }
  return RecordOrd(ord, element, at, release, 1);
}

/* UndoableOrdRemove: an empty array or an index at or above the count gives
** 0 and changes nothing.  Raises 0x80000002 and as UndoApplyPending. */
int32_t UndoableOrdRemove(Ord *ord, int32_t index, UndoReleaseFunc release) {
  if (!ord->count)
    return 0;
  if (index < 0)
    index = (int32_t)ord->count - 1;
  if ((uint32_t)index >= ord->count)
    return 0;
  if (!Recording()) {
    void *element = OrdRemove(ord, NULL, index);
    if (release && element)
      release(element);
    return 2;
  }
  return RecordOrd(ord, ord->elements[index], index, release, 0);
}

/* UndoableOrdDelete: an absent key gives 0 and changes nothing. */
int32_t UndoableOrdDelete(Ord *ord, const void *key, OrdCompareFunc compare,
                          UndoReleaseFunc release) {
  int at = OrdSearch(ord, key, compare);
  if (at < 0)
    return 0;
  return UndoableOrdRemove(ord, at, release);
}

/* UndoableOrdExchange: raises 0x80000002 and as UndoApplyPending. */
int32_t UndoableOrdExchange(Ord *ord, int32_t a, int32_t b) {
  if (a == b)
    return 1;
  if (a < 0 || b < 0 || (uint32_t)a >= ord->count || (uint32_t)b >= ord->count)
    return 0;
  if (!Recording()) {
    OrdExchange(ord, a, b);
    return 2;
  }
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  ExchangeRec *rec = (ExchangeRec *)StdAlloc(sizeof *rec);
  CkptArm1(0, ExchangeFreeArm, rec);
  rec->ord = ord;
  rec->index[0] = a;
  rec->index[1] = b;
  int32_t result = UndoApplyPending(0, ExchangeApply, rec, ExchangeFree);
  CkptEnd();
  return result;
}

/* UndoableOrdReplace: raises 0x80000002 and as UndoApplyPending. */
int32_t UndoableOrdReplace(Ord *ord, const Ord *other) {
  if (!Recording()) {
    OrdCopy(ord, other);
    return 2;
  }
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  UndoOrdReplacement *rec = UndoableOrdReplaceCreate(ord, other);
  int32_t result = 1;
  if (rec) {
    CkptArm1(0, ReplaceFreeArm, rec);
    result = UndoApplyPending(0, ReplaceApply, rec, ReplaceFree);
  }
  CkptEnd();
  return result;
}

/*
** UndoableOrdReplaceCreate: raises ord's capacity to other's count, skips
** the common prefix and then the common suffix (while both remaining runs
** keep at least one element) and keeps other's differing run.  Null when
** the arrays are equal.  Raises 0x80000002.
*/
UndoOrdReplacement *UndoableOrdReplaceCreate(Ord *ord, const Ord *other) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  OrdSetMax(ord, other->count);
  uint32_t i = 0;
  while (i < ord->count && i < other->count && ord->elements[i] == other->elements[i])
    i++;
  if (i == ord->count && i == other->count) {
    CkptEnd();
    return NULL;
  }
  uint32_t endOld = ord->count, endNew = other->count;
  while (endOld > i + 1 && endNew > i + 1 &&
         ord->elements[endOld - 1] == other->elements[endNew - 1])
    endOld--, endNew--;
  UndoOrdReplacement *rec = (UndoOrdReplacement *)StdAlloc(sizeof *rec);
  CkptArm1(0, ReplaceFreeArm, rec);
  rec->ord = ord;
  rec->start = (int32_t)i;
  rec->oldLength = (int32_t)(endOld - i);
  rec->newLength = (int32_t)(endNew - i);
  rec->size = rec->oldLength > rec->newLength ? rec->oldLength : rec->newLength;
  rec->buffer = (void **)StdAlloc((size_t)rec->size * sizeof(void *));
  if (rec->newLength)
    memcpy(rec->buffer, other->elements + i, (size_t)rec->newLength * sizeof(void *));
  CkptEnd();
  return rec;
}

/*
** UndoableOrdReplaceApply: exchanges the array's run with the buffer's
** first entries and the two lengths.  An array grown since the record was
** made gets the room it needs first (raises 0x80000002, nothing changed).
*/
void UndoableOrdReplaceApply(UndoOrdReplacement *rec) {
  if (!rec)
    return;
  Ord *ord = rec->ord;
  void **e;
  uint32_t start = (uint32_t)rec->start, oldLen = (uint32_t)rec->oldLength,
           newLen = (uint32_t)rec->newLength;
  if (start + oldLen > ord->count)
    return; /* the array no longer holds the run */
  uint32_t tail = ord->count - start - oldLen;
  if (newLen < oldLen) {
    e = ord->elements;
    for (uint32_t k = 0; k < newLen; k++) {
      void *t = e[start + k];
      e[start + k] = rec->buffer[k];
      rec->buffer[k] = t;
    }
    memcpy(rec->buffer + newLen, e + start + newLen, (size_t)(oldLen - newLen) * sizeof(void *));
    memmove(e + start + newLen, e + start + oldLen, (size_t)tail * sizeof(void *));
    ord->count -= oldLen - newLen;
  } else {
    OrdSetMax(ord, ord->count + (newLen - oldLen));
    e = ord->elements;
    memmove(e + start + newLen, e + start + oldLen, (size_t)tail * sizeof(void *));
    for (uint32_t k = 0; k < oldLen; k++) {
      void *t = e[start + k];
      e[start + k] = rec->buffer[k];
      rec->buffer[k] = t;
    }
    memcpy(e + start + oldLen, rec->buffer + oldLen, (size_t)(newLen - oldLen) * sizeof(void *));
    ord->count += newLen - oldLen;
  }
  rec->oldLength = (int32_t)newLen;
  rec->newLength = (int32_t)oldLen;
}

void UndoableOrdReplaceDestroy(UndoOrdReplacement *rec) {
  if (!rec)
    return;
  FreeHeap(rec->buffer, (size_t)rec->size * sizeof(void *));
  FreeHeap(rec, sizeof *rec);
}
