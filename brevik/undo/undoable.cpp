/*
** Undoable edits and virtual undo records (see undo.h).
**
** Not yet complete: this least form makes every edit directly; recording
** and the virtual records come with the complete unit.
*/
#include <string.h>

#include "brevik/heap.h"
#include "brevik/undo.h"

int32_t UndoableSetInt(int32_t *address, int32_t value) {
  *address = value;
  return 2;
}

int32_t UndoableSetPointer(void **address, void *value) {
  *address = value;
  return 2;
}

int32_t UndoableSetPointerF(void **address, void *value, UndoReleaseFunc release) {
  if (release && *address)
    release(*address);
  *address = value;
  return 2;
}

int32_t UndoableSetString(char **address, const char *text) {
  char *copy = StringCopy(text);
  if (text && !copy)
    return 0;
  StringFree(*address);
  *address = copy;
  return 2;
}

int32_t UndoableMemCopy(void *destination, const void *source, size_t size) {
  memmove(destination, source, size);
  return 2;
}

int32_t UndoableOrdInsert(Ord *ord, void *element, OrdCompareFunc compare, int32_t index,
                          UndoReleaseFunc release) {
  if (compare) {
    int at = OrdSearch(ord, element, compare);
    if (at >= 0) {
      CkptRecover(UNDO_E_PRESENT);
      return 0;
    }
    index = ~at;
  } else if (index < 0 || (uint32_t)index > ord->count) {
    index = (int32_t)ord->count;
  }
  OrdInsertX(ord, element, index);
  return 2;
}

int32_t UndoableOrdRemove(Ord *ord, int32_t index, UndoReleaseFunc release) {
  if (!ord->count)
    return 0;
  if (index < 0)
    index = (int32_t)ord->count - 1;
  if ((uint32_t)index >= ord->count)
    return 0;
  void *element = OrdRemove(ord, NULL, index);
  if (release)
    release(element);
  return 2;
}

int32_t UndoableOrdDelete(Ord *ord, const void *key, OrdCompareFunc compare,
                          UndoReleaseFunc release) {
  int at = OrdSearch(ord, key, compare);
  return at >= 0 ? UndoableOrdRemove(ord, at, release) : 0;
}

int32_t UndoableOrdExchange(Ord *ord, int32_t a, int32_t b) {
  if (a == b)
    return 1;
  if (a < 0 || b < 0 || (uint32_t)a >= ord->count || (uint32_t)b >= ord->count)
    return 0;
  OrdExchange(ord, a, b);
  return 2;
}

int32_t UndoableOrdReplace(Ord *ord, const Ord *other) {
  OrdCopy(ord, other);
  return 1;
}

UndoOrdReplacement *UndoableOrdReplaceCreate(Ord *, const Ord *) { return NULL; }
void UndoableOrdReplaceApply(UndoOrdReplacement *) {}
void UndoableOrdReplaceDestroy(UndoOrdReplacement *) {}

UndoVirtual *UndoVirtualCreate(int32_t, void *, void *, UndoVirtualFunc, UndoVirtualFunc) {
  return NULL;
}
int32_t UndoVirtualDestroy(UndoVirtual *) { return 0; }
void *UndoVirtualGetData(UndoVirtual *) { return NULL; }
void UndoVirtualAdd(UndoVirtual *) {}
UndoVirtual *UndoVirtualActive(int32_t, void *) { return NULL; }
void UndoVirtualClear(UndoVirtual *) {}
void UndoVirtualRemove(UndoVirtual *) {}
void UndoVirtualSafe(void) {}
void UndoVirtualUnsafe(void) {}
