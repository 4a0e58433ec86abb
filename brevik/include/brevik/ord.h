/*
** Ordered arrays of brevik1804 (unit util).
**
** An Ord is a growable array of pointers owned by its holder, usually
** embedded in a larger record.  A zero-filled record is a valid empty array
** (the same as after OrdInit).  The array may be used unsorted (append, pop,
** index) or kept sorted: every sorted operation takes a compare callback, and
** a null callback means address order (ComparePointers).  The array does not
** remember the callback; its holder always uses the same one.
**
** Growth when an element is added to a full array: capacity 0..3 gains 4,
** 4..65535 doubles, 65536 and more grows by half.  Reservations (OrdSetMax,
** OrdIncrementMax, OrdJoin) round up to the next of 4, 8, ..., 65536 and then
** 65536 grown by half as often as needed (98304, 147456, ...).
**
** Storage comes from StdAlloc and goes back with FreeHeap and its size.  An
** allocation failure raises 0x80000002 through the caller's checkpoint frame
** and leaves the array as it was.  Elements are never owned by the array,
** except by the string functions and the free-all functions.
**
** Compare callbacks return a negative int when a sorts before b, 0 when they
** are equal and a positive int when a sorts after b.  A callback may raise: the
** failure unwinds through the array operation (the merge sort releases its
** scratch block) and the array holds the same elements, in some order.
*/
#ifndef BREVIK_ORD_H
#define BREVIK_ORD_H

#include <stdint.h>
#include <brevik/export.h>

typedef struct Ord {
  void **elements;   /* storage, null when the array has none */
  uint32_t count;    /* elements in use, slots 0 .. count-1 */
  uint32_t capacity; /* slots in the storage */
} Ord;

typedef int (*OrdCompareFunc)(const void *a, const void *b);
typedef int (*OrdCompareDataFunc)(const void *a, const void *b, void *data);
typedef void (*OrdFreeFunc)(void *element);
typedef void (*OrdFreeDataFunc)(void *data, void *element);

BREVIK_BEGIN_DECLS

/* Address order: -1, 0 or 1 comparing a and b as unsigned addresses. */
BREVIK_API int ComparePointers(const void *a, const void *b);

/* ---- Storage and unsorted use ------------------------------------------- */

/* Empties the record without storage. */
BREVIK_API void OrdInit(Ord *ord);
/* Releases the storage and resets the record; the elements are untouched. */
BREVIK_API void OrdFree(Ord *ord);
/* Calls fn on every element in index order, then as OrdFree. */
BREVIK_API void OrdFreeAll(Ord *ord, OrdFreeFunc fn);
/* As OrdFreeAll with the caller's data word first. */
BREVIK_API void OrdFreeAllWithData(Ord *ord, OrdFreeDataFunc fn, void *data);

/* Appends at index count, growing when full.  Raises 0x80000002. */
BREVIK_API void OrdAppend(Ord *ord, void *element);
/* The element at index; an index out of 0..count-1 raises 0x80000017 and
** gives null when the raise returns. */
BREVIK_API void *OrdAt(const Ord *ord, int index);
/* 1 when 0 <= index < count, else 0. */
BREVIK_API int OrdAtTest(const Ord *ord, int index);
/* Removes and returns the last element; null for an empty array. */
BREVIK_API void *OrdPop(Ord *ord);
/* Removes and returns the first element, moving the others down one slot;
** null for an empty array. */
BREVIK_API void *OrdShift(Ord *ord);
/* Moves the element at from to index to, shifting those between by one.
** Indexes out of range do nothing. */
BREVIK_API void OrdExchange(Ord *ord, int from, int to);
/* Inserts at index (0 <= index <= count), shifting the rest up.  An index
** out of range stores nothing.  Raises 0x80000002. */
BREVIK_API void OrdInsertX(Ord *ord, void *element, int index);
/* Removes the given element (found by address) or, for a null element, the
** one at index, keeping the order.  Returns the removed element, or null
** when it is absent or the index is out of range. */
BREVIK_API void *OrdRemove(Ord *ord, void *element, int index);
/* As OrdRemove with an element; null or absent does nothing. */
BREVIK_API void OrdRemoveElt(Ord *ord, void *element);

/* Reserves room for n elements (reservation rule).  Raises 0x80000002. */
BREVIK_API void OrdSetMax(Ord *ord, uint32_t n);
/* Reserves room for count + n elements.  Raises 0x80000002. */
BREVIK_API void OrdIncrementMax(Ord *ord, uint32_t n);
/* Shrinks the storage to count slots when at least 4 slots and at least a
** twentieth of the capacity are unused; a failed resize changes nothing. */
BREVIK_API void OrdTrim(Ord *ord);
/* Size of the storage in bytes. */
BREVIK_API uint64_t OrdSizeOf(const Ord *ord);
/* Appends all of src's elements to dst.  Raises 0x80000002. */
BREVIK_API void OrdJoin(Ord *dst, const Ord *src);
/* Makes dst's elements those of src.  Raises 0x80000002. */
BREVIK_API void OrdCopy(Ord *dst, const Ord *src);
/* 1 when both arrays have the same count and the elements at equal indexes
** compare 0 (are the same address without a callback), else 0. */
BREVIK_API int OrdIsSame(const Ord *a, const Ord *b, OrdCompareFunc compare);
/* Random permutation in place, drawn from the process-wide random state. */
BREVIK_API void OrdShuffle(Ord *ord);

/* ---- Sorted use (null compare: address order) --------------------------- */

/* Index of an element equal to key; when absent, ~(insertion index). */
BREVIK_API int OrdSearch(const Ord *ord, const void *key, OrdCompareFunc compare);
/* Index of an element equal to key, -1 when absent.  Without a callback the
** address is also searched for linearly, so unsorted arrays are found too. */
BREVIK_API int OrdLookup(const Ord *ord, const void *key, OrdCompareFunc compare);
/* Inserts after every equal element; returns the index where it was stored.
** Raises 0x80000002. */
BREVIK_API int OrdInsert(Ord *ord, void *element, OrdCompareFunc compare);
/* 0 when an equal element is present (nothing stored), else inserts at the
** sorted place and returns 1.  Raises 0x80000002. */
BREVIK_API int OrdInsertUnique(Ord *ord, void *element, OrdCompareFunc compare);
/* Removes and returns an element equal to key; null when absent. */
BREVIK_API void *OrdDelete(Ord *ord, const void *key, OrdCompareFunc compare);
/* Removes the element of that address from an address-sorted array. */
BREVIK_API void OrdDeletePtr(Ord *ord, const void *element);

/* Iterative quicksort with the middle element as pivot (not stable; no heap
** memory).  A range that keeps partitioning badly is heapsorted, so inputs
** such as an organ pipe stay within n log n. */
BREVIK_API void OrdSort(Ord *ord, OrdCompareFunc compare);
/* The same quicksort with a three-argument callback. */
BREVIK_API void OrdSortWithData(Ord *ord, OrdCompareDataFunc compare, void *data);
/* Merge sort; equal elements come out in the reverse of their input order.
** Allocates a scratch array; raises 0x80000002. */
BREVIK_API void OrdSort2(Ord *ord, OrdCompareFunc compare);
/* Heapsort in place (not stable). */
BREVIK_API void OrdSort3(Ord *ord, OrdCompareFunc compare);

/* ---- Strings ------------------------------------------------------------
** Elements are NUL-terminated byte strings; copies are made with StringCopy
** and released with StringFree.  "String" functions order by ParloCompare
** (the interface language's order), "RawString" functions by unsigned bytes
** as strcmp does. */

/* Appends a copy of text; null does nothing.  Raises 0x80000002. */
BREVIK_API void OrdAppendString(Ord *ord, const char *text);
/* Inserts a copy at its sorted place: -1 for a null text or a failure;
** with unique set 0 when an equal text is present; else 1. */
BREVIK_API int OrdInsertString(Ord *ord, const char *text, int unique);
BREVIK_API int OrdInsertRawString(Ord *ord, const char *text, int unique);
/* Index of an equal text by binary search; -1 when absent or null. */
BREVIK_API int OrdLookupString(const Ord *ord, const char *text);
BREVIK_API int OrdLookupRawString(const Ord *ord, const char *text);
/* Quicksort of the texts. */
BREVIK_API void OrdSortStrings(Ord *ord);
BREVIK_API void OrdSortRawStrings(Ord *ord);
/* OrdCopy, then every element of dst replaced by a copy of it. */
BREVIK_API void OrdCopyStrings(Ord *dst, const Ord *src);
/* Releases every text, then as OrdFree. */
BREVIK_API void OrdFreeAllStrings(Ord *ord);
/* Releases every text and sets count to 0; the storage is kept. */
BREVIK_API void OrdResetAndFreeAllStrings(Ord *ord);

BREVIK_END_DECLS

#endif
