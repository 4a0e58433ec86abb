/*
** Ordered arrays (Ord).
**
** Storage moves as with StdRealloc, without zero-filling the slots past
** count (HeapResize): the new block is filled before the old one is
** released, so an allocation failure (raised into the caller's frame)
** leaves the array with its old storage, count and capacity.  When a failure
** cannot be raised (no frame takes it) the array is likewise kept as it was;
** the element that needed the room is dropped and a failed check is
** reported.
**
** The searches and sorts are written once as templates over a small
** comparison object, so the address order, the caller's callbacks and the
** two string orders all run the same code without an extra indirect call.
** Raises from a caller's callback unwind through these loops safely: they
** hold no object with a destructor, and the merge sort's scratch block is
** released by an armed action.
*/
#include "brevik/ord.h"

#include <string.h>

#include "brevik/ckpt.h"
#include "brevik/db.h"
#include "brevik/elist.h"
#include "brevik/heap.h"
#include "parlo/compare.h"
#include "util/heapint.h"

static_assert(sizeof(Ord) == 16, "Ord layout");

/* ---- Comparison objects ------------------------------------------------- */

namespace {

struct ByAddress {
  int operator()(const void *a, const void *b) const {
    uintptr_t x = (uintptr_t)a, y = (uintptr_t)b;
    return x < y ? -1 : (x > y ? 1 : 0);
  }
};

struct ByCallback {
  OrdCompareFunc fn;
  int operator()(const void *a, const void *b) const { return fn(a, b); }
};

struct ByCallbackData {
  OrdCompareDataFunc fn;
  void *data;
  int operator()(const void *a, const void *b) const { return fn(a, b, data); }
};

struct ByBytes {
  int operator()(const void *a, const void *b) const {
    return strcmp((const char *)a, (const char *)b);
  }
};

struct ByLanguage {
  int operator()(const void *a, const void *b) const {
    return ParloCompare((const char *)a, (const char *)b);
  }
};

} // namespace

int ComparePointers(const void *a, const void *b) {
  return ByAddress()(a, b);
}

/* ---- Capacity ----------------------------------------------------------- */

static const uint32_t kOrdDoublingLimit = 65536;

/* Capacity after adding one element to a full array. */
static uint64_t OrdGrownCapacity(uint32_t capacity) {
  if (capacity < 4)
    return capacity + 4;
  if (capacity < kOrdDoublingLimit)
    return (uint64_t)capacity * 2;
  return (uint64_t)capacity + capacity / 2;
}

/* Capacity reserved for n elements: 4, 8, ... 65536, then growth by half. */
static uint64_t OrdReservedCapacity(uint64_t n) {
  uint64_t c = 4;
  while (c < n && c < kOrdDoublingLimit)
    c <<= 1;
  while (c < n)
    c += c / 2;
  return c;
}

/*
** Moves the storage to a block of capacity slots (never fewer than count).
** A failure is raised into the caller's frame with the array unchanged; when
** no frame takes it, the result is 0 and the array is unchanged too.
*/
static int OrdResize(Ord *ord, uint64_t capacity) {
  if (capacity > UINT32_MAX) {
    DBLprintf(1, "allocation failed (%ld bytes)\n", (long)(capacity * sizeof(void *)));
    CkptRecover(KXe_OUTOFMEMORY);
    return 0;
  }
  void **storage = (void **)HeapResize(ord->elements, (size_t)ord->capacity * sizeof(void *),
                                       (size_t)capacity * sizeof(void *), 0);
  if (!storage && capacity)
    return 0;
  ord->elements = storage;
  ord->capacity = (uint32_t)capacity;
  return 1;
}

/* Room for count + extra elements by the reservation rule; 0 when none could be made. */
static int OrdReserve(Ord *ord, uint64_t n) {
  if (n <= ord->capacity)
    return 1;
  return OrdResize(ord, OrdReservedCapacity(n));
}

/* Room for one more element by the growth rule; reports and answers 0 when none could be made. */
static int OrdRoomForOne(Ord *ord) {
  if (ord->count < ord->capacity)
    return 1;
  if (OrdResize(ord, OrdGrownCapacity(ord->capacity)))
    return 1;
  DB_CHECK_FAILED("util", KXe_OUTOFMEMORY, "OrdAppend:",
                  "Array with NULL list, probably from failed Ord_Expand");
  return 0;
}

/* Stores element at index (0 <= index <= count), moving the tail up; 0 when dropped. */
static int OrdStoreAt(Ord *ord, void *element, uint32_t index) {
  if (!OrdRoomForOne(ord))
    return 0;
  void **e = ord->elements;
  if (index < ord->count)
    memmove(e + index + 1, e + index, (size_t)(ord->count - index) * sizeof(void *));
  e[index] = element;
  ord->count++;
  return 1;
}

/* Removes the element at index (< count), keeping the order; returns it. */
static void *OrdTakeAt(Ord *ord, uint32_t index) {
  void **e = ord->elements;
  void *element = e[index];
  ord->count--;
  if (index < ord->count)
    memmove(e + index, e + index + 1, (size_t)(ord->count - index) * sizeof(void *));
  return element;
}

/* ---- Searching ---------------------------------------------------------- */

/*
** Binary search for key: the index of an equal element, or -1 with the
** insertion index in *insertAt.
*/
template <class Cmp>
static int64_t OrdBinarySearch(const Ord *ord, const void *key, Cmp cmp, uint32_t *insertAt) {
  void *const *e = ord->elements;
  uint32_t lo = 0, hi = ord->count;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    int c = cmp(key, e[mid]);
    if (c == 0)
      return mid;
    if (c > 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  *insertAt = lo;
  return -1;
}

/* Index of the element of that address: binary search by address, then a linear scan. */
static int64_t OrdFindAddress(const Ord *ord, const void *element) {
  uint32_t at;
  int64_t i = OrdBinarySearch(ord, element, ByAddress(), &at);
  if (i >= 0)
    return i;
  for (uint32_t k = 0; k < ord->count; k++)
    if (ord->elements[k] == element)
      return k;
  return -1;
}

/*
** Sorted place of element: after every element equal to it.  With unique
** set, -1 when an equal element is present.
*/
template <class Cmp>
static int64_t OrdSortedPlace(const Ord *ord, const void *element, Cmp cmp, int unique) {
  uint32_t at;
  int64_t i = OrdBinarySearch(ord, element, cmp, &at);
  if (i < 0)
    return at;
  if (unique)
    return -1;
  at = (uint32_t)i;
  while (at < ord->count && cmp(element, ord->elements[at]) == 0)
    at++;
  return at;
}

/* ---- Sorting ------------------------------------------------------------ */

template <class Cmp>
static void HeapSort(void **a, uint32_t n, Cmp cmp);

/* floor(log2(n)) for n >= 1. */
static int FloorLog2(uint32_t n) {
  return 31 - __builtin_clz(n);
}

/*
** Iterative quicksort, the same partitioning as the incremental sort: the
** middle element is the pivot, the left cursor may run on to the end of the
** whole array (the elements beyond a range are never smaller than it), and
** the smaller part is always sorted first, so 60 ranges are plenty.
**
** The middle pivot degrades to quadratic time on inputs such as an organ
** pipe (ascending, then descending).  Each range therefore carries a
** partition budget of 2 log2(n); a range that exhausts it is heapsorted
** instead.  Inputs that partition reasonably never reach the limit and are
** sorted exactly as the incremental sort sorts them.
*/
template <class Cmp>
static void QuickSort(void **array, uint32_t n, Cmp cmp) {
  if (n < 2)
    return;
  struct Range {
    void **begin, **end;
    int budget;
  } stack[60];
  int top = 0;
  void **const whole = array + n;
  stack[0].begin = array;
  stack[0].end = whole;
  stack[0].budget = 2 * FloorLog2(n);
  while (top >= 0) {
    void **begin = stack[top].begin, **end = stack[top].end;
    int budget = stack[top].budget;
    size_t count = (size_t)(end - begin);
    if (budget == 0) {
      HeapSort(begin, (uint32_t)count, cmp);
      top--;
      continue;
    }
    void *pivot = begin[count / 2];
    begin[count / 2] = begin[0];
    begin[0] = pivot;
    void **left = begin, **right = end;
    for (;;) {
      do
        left++;
      while (left != whole && cmp(*left, pivot) < 0);
      do
        right--;
      while (right > begin && cmp(*right, pivot) > 0);
      if (left >= right)
        break;
      void *t = *left;
      *left = *right;
      *right = t;
    }
    *begin = *right;
    *right = pivot;
    size_t nl = (size_t)(right - begin), nr = (size_t)(end - right - 1);
    Range lower = {begin, right, budget - 1}, upper = {right + 1, end, budget - 1};
    Range keep = nl > nr ? lower : upper, push = nl > nr ? upper : lower;
    size_t nkeep = nl > nr ? nl : nr, npush = nl > nr ? nr : nl;
    if (nkeep >= 2)
      stack[top] = keep;
    else
      top--;
    if (npush >= 2)
      stack[++top] = push;
  }
}

/*
** Top-down merge sort of a[lo, hi) through scratch; on equal elements the
** right half's goes first.  A right-half remainder is already in place.
*/
template <class Cmp>
static void MergeSort(void **a, void **scratch, uint32_t lo, uint32_t hi, Cmp cmp) {
  if (hi - lo < 2)
    return;
  uint32_t mid = lo + (hi - lo) / 2;
  MergeSort(a, scratch, lo, mid, cmp);
  MergeSort(a, scratch, mid, hi, cmp);
  uint32_t i = lo, j = mid, k = lo;
  while (i < mid && j < hi)
    scratch[k++] = cmp(a[i], a[j]) < 0 ? a[i++] : a[j++];
  while (i < mid)
    scratch[k++] = a[i++];
  memcpy(a + lo, scratch + lo, (size_t)(k - lo) * sizeof(void *));
}

template <class Cmp>
static void SiftDown(void **a, uint32_t i, uint32_t n, Cmp cmp) {
  for (;;) {
    uint64_t c = 2 * (uint64_t)i + 1;
    if (c >= n)
      return;
    if (c + 1 < n && cmp(a[c], a[c + 1]) < 0)
      c++;
    if (cmp(a[i], a[c]) >= 0)
      return;
    void *t = a[i];
    a[i] = a[c];
    a[c] = t;
    i = (uint32_t)c;
  }
}

template <class Cmp>
static void HeapSort(void **a, uint32_t n, Cmp cmp) {
  if (n < 2)
    return;
  for (uint32_t i = n / 2 + 1; i-- > 0;)
    SiftDown(a, i, n, cmp);
  for (uint32_t last = n - 1; last > 0; last--) {
    void *t = a[0];
    a[0] = a[last];
    a[last] = t;
    SiftDown(a, 0, last, cmp);
  }
}

/* ---- Storage and unsorted use ------------------------------------------- */

void OrdInit(Ord *ord) {
  ord->elements = NULL;
  ord->count = 0;
  ord->capacity = 0;
}

void OrdFree(Ord *ord) {
  if (ord->capacity > 0)
    FreeHeap(ord->elements, (size_t)ord->capacity * sizeof(void *));
  OrdInit(ord);
}

void OrdFreeAll(Ord *ord, OrdFreeFunc fn) {
  for (uint32_t i = 0; i < ord->count; i++)
    fn(ord->elements[i]);
  OrdFree(ord);
}

void OrdFreeAllWithData(Ord *ord, OrdFreeDataFunc fn, void *data) {
  for (uint32_t i = 0; i < ord->count; i++)
    fn(data, ord->elements[i]);
  OrdFree(ord);
}

void OrdAppend(Ord *ord, void *element) {
  uint32_t n = ord->count;
  if (__builtin_expect(n < ord->capacity, 1)) {
    ord->elements[n] = element;
    ord->count = n + 1;
    return;
  }
  OrdStoreAt(ord, element, n);
}

void *OrdAt(const Ord *ord, int index) {
  if (index < 0 || (uint32_t)index >= ord->count) {
    CkptRecover(KXe_NOTFOUND);
    return NULL;
  }
  return ord->elements[index];
}

int OrdAtTest(const Ord *ord, int index) {
  return index >= 0 && (uint32_t)index < ord->count;
}

void *OrdPop(Ord *ord) {
  if (ord->count == 0)
    return NULL;
  return ord->elements[--ord->count];
}

void *OrdShift(Ord *ord) {
  if (ord->count == 0)
    return NULL;
  return OrdTakeAt(ord, 0);
}

void OrdExchange(Ord *ord, int from, int to) {
  if (!OrdAtTest(ord, from) || !OrdAtTest(ord, to) || from == to)
    return;
  void **e = ord->elements;
  void *moving = e[from];
  if (from < to)
    memmove(e + from, e + from + 1, (size_t)(to - from) * sizeof(void *));
  else
    memmove(e + to + 1, e + to, (size_t)(from - to) * sizeof(void *));
  e[to] = moving;
}

void OrdInsertX(Ord *ord, void *element, int index) {
  if (index < 0 || (uint32_t)index > ord->count)
    return;
  OrdStoreAt(ord, element, (uint32_t)index);
}

void *OrdRemove(Ord *ord, void *element, int index) {
  if (element) {
    int64_t i = OrdFindAddress(ord, element);
    return i < 0 ? NULL : OrdTakeAt(ord, (uint32_t)i);
  }
  if (!OrdAtTest(ord, index))
    return NULL;
  return OrdTakeAt(ord, (uint32_t)index);
}

void OrdRemoveElt(Ord *ord, void *element) {
  if (element)
    OrdRemove(ord, element, 0);
}

void OrdSetMax(Ord *ord, uint32_t n) {
  OrdReserve(ord, n);
}

void OrdIncrementMax(Ord *ord, uint32_t n) {
  OrdReserve(ord, (uint64_t)ord->count + n);
}

void OrdTrim(Ord *ord) {
  uint32_t unused = ord->capacity - ord->count;
  if (unused < 4 || (uint64_t)unused * 20 / ord->capacity < 1)
    return;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  OrdResize(ord, ord->count);
  CkptEnd();
}

uint64_t OrdSizeOf(const Ord *ord) {
  return (uint64_t)ord->capacity * sizeof(void *);
}

void OrdJoin(Ord *dst, const Ord *src) {
  uint32_t n = src->count; /* src may be dst */
  if (n == 0 || !OrdReserve(dst, (uint64_t)dst->count + n))
    return;
  memcpy(dst->elements + dst->count, src->elements, (size_t)n * sizeof(void *));
  dst->count += n;
}

void OrdCopy(Ord *dst, const Ord *src) {
  if (dst == src)
    return;
  if (dst->capacity < src->count) {
    size_t bytes = (size_t)src->capacity * sizeof(void *);
    void **storage = (void **)StdAlloc(bytes);
    if (!storage)
      return;
    OrdFree(dst);
    dst->elements = storage;
    dst->capacity = src->capacity;
  }
  if (src->count)
    memcpy(dst->elements, src->elements, (size_t)src->count * sizeof(void *));
  dst->count = src->count;
}

int OrdIsSame(const Ord *a, const Ord *b, OrdCompareFunc compare) {
  if (a->count != b->count)
    return 0;
  for (uint32_t i = 0; i < a->count; i++) {
    void *x = a->elements[i], *y = b->elements[i];
    if (compare ? compare(x, y) != 0 : x != y)
      return 0;
  }
  return 1;
}

void OrdShuffle(Ord *ord) {
  void **e = ord->elements;
  for (uint32_t i = ord->count; i-- > 1;) {
    uint32_t j = (uint32_t)IRandom((int32_t)(i + 1));
    if (j != i) {
      void *t = e[i];
      e[i] = e[j];
      e[j] = t;
    }
  }
}

/* ---- Sorted use --------------------------------------------------------- */

int OrdSearch(const Ord *ord, const void *key, OrdCompareFunc compare) {
  uint32_t at;
  int64_t i = compare ? OrdBinarySearch(ord, key, ByCallback{compare}, &at)
                      : OrdBinarySearch(ord, key, ByAddress(), &at);
  return i >= 0 ? (int)i : ~(int)at;
}

int OrdLookup(const Ord *ord, const void *key, OrdCompareFunc compare) {
  uint32_t at;
  if (!compare)
    return (int)OrdFindAddress(ord, key);
  return (int)OrdBinarySearch(ord, key, ByCallback{compare}, &at);
}

int OrdInsert(Ord *ord, void *element, OrdCompareFunc compare) {
  int64_t at = compare ? OrdSortedPlace(ord, element, ByCallback{compare}, 0)
                       : OrdSortedPlace(ord, element, ByAddress(), 0);
  OrdStoreAt(ord, element, (uint32_t)at);
  return (int)at;
}

int OrdInsertUnique(Ord *ord, void *element, OrdCompareFunc compare) {
  int64_t at = compare ? OrdSortedPlace(ord, element, ByCallback{compare}, 1)
                       : OrdSortedPlace(ord, element, ByAddress(), 1);
  if (at < 0)
    return 0;
  OrdStoreAt(ord, element, (uint32_t)at);
  return 1;
}

void *OrdDelete(Ord *ord, const void *key, OrdCompareFunc compare) {
  uint32_t at;
  int64_t i = compare ? OrdBinarySearch(ord, key, ByCallback{compare}, &at)
                      : OrdBinarySearch(ord, key, ByAddress(), &at);
  return i < 0 ? NULL : OrdTakeAt(ord, (uint32_t)i);
}

void OrdDeletePtr(Ord *ord, const void *element) {
  uint32_t at;
  int64_t i = OrdBinarySearch(ord, element, ByAddress(), &at);
  if (i >= 0)
    OrdTakeAt(ord, (uint32_t)i);
}

void OrdSort(Ord *ord, OrdCompareFunc compare) {
  if (compare)
    QuickSort(ord->elements, ord->count, ByCallback{compare});
  else
    QuickSort(ord->elements, ord->count, ByAddress());
}

void OrdSortWithData(Ord *ord, OrdCompareDataFunc compare, void *data) {
  if (compare)
    QuickSort(ord->elements, ord->count, ByCallbackData{compare, data});
  else
    QuickSort(ord->elements, ord->count, ByAddress());
}

void OrdSort2(Ord *ord, OrdCompareFunc compare) {
  uint32_t n = ord->count;
  if (n < 2)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  size_t bytes = (size_t)n * sizeof(void *);
  void **scratch = (void **)StdAlloc(bytes);
  if (scratch) {
    CkptArm2PS(1, StdFreeArm, scratch, bytes);
    if (compare)
      MergeSort(ord->elements, scratch, 0, n, ByCallback{compare});
    else
      MergeSort(ord->elements, scratch, 0, n, ByAddress());
  }
  CkptEnd();
}

void OrdSort3(Ord *ord, OrdCompareFunc compare) {
  if (compare)
    HeapSort(ord->elements, ord->count, ByCallback{compare});
  else
    HeapSort(ord->elements, ord->count, ByAddress());
}

/* ---- Strings ------------------------------------------------------------ */

void OrdAppendString(Ord *ord, const char *text) {
  if (!text)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  char *copy = StringCopy(text);
  CkptArm1(0, StringFreeArm, copy);
  if (!OrdStoreAt(ord, copy, ord->count))
    StringFree(copy);
  CkptEnd();
}

/* Inserts a copy of text at its place under cmp: -1, 0 or 1 as OrdInsertString says. */
template <class Cmp>
static int OrdInsertText(Ord *ord, const char *text, int unique, Cmp cmp) {
  if (!text)
    return -1;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return -1;
  }
  int64_t at = OrdSortedPlace(ord, text, cmp, unique);
  if (at < 0) {
    CkptEnd();
    return 0;
  }
  char *copy = StringCopy(text);
  CkptArm1(0, StringFreeArm, copy);
  int stored = OrdStoreAt(ord, copy, (uint32_t)at);
  if (!stored)
    StringFree(copy);
  CkptEnd();
  return stored ? 1 : -1;
}

int OrdInsertString(Ord *ord, const char *text, int unique) {
  return OrdInsertText(ord, text, unique, ByLanguage());
}

int OrdInsertRawString(Ord *ord, const char *text, int unique) {
  return OrdInsertText(ord, text, unique, ByBytes());
}

int OrdLookupString(const Ord *ord, const char *text) {
  uint32_t at;
  return text ? (int)OrdBinarySearch(ord, text, ByLanguage(), &at) : -1;
}

int OrdLookupRawString(const Ord *ord, const char *text) {
  uint32_t at;
  return text ? (int)OrdBinarySearch(ord, text, ByBytes(), &at) : -1;
}

void OrdSortStrings(Ord *ord) {
  QuickSort(ord->elements, ord->count, ByLanguage());
}

void OrdSortRawStrings(Ord *ord) {
  QuickSort(ord->elements, ord->count, ByBytes());
}

/*
** The count of dst rises with every copy made, so after a failure dst holds
** exactly the copies it owns and can be released with OrdFreeAllStrings.
*/
void OrdCopyStrings(Ord *dst, const Ord *src) {
  OrdCopy(dst, src);
  if (dst == src || dst->count != src->count)
    return;
  uint32_t n = dst->count;
  dst->count = 0;
  for (uint32_t i = 0; i < n; i++) {
    dst->elements[i] = StringCopy((const char *)src->elements[i]);
    dst->count = i + 1;
  }
}

static void OrdReleaseStrings(Ord *ord) {
  for (uint32_t i = 0; i < ord->count; i++)
    StringFree((char *)ord->elements[i]);
}

void OrdFreeAllStrings(Ord *ord) {
  OrdReleaseStrings(ord);
  OrdFree(ord);
}

void OrdResetAndFreeAllStrings(Ord *ord) {
  OrdReleaseStrings(ord);
  ord->count = 0;
}
