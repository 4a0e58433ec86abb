/*
** Intrusive doubly linked lists, the incremental sort and the shared
** pseudo-random generator.
*/
#include "brevik/elist.h"

#include <atomic>

#include "brevik/db.h"
#include "brevik/heap.h"

/* The tail sentinel: the node that starts at the header's second field. */
static inline ENode *TailSentinel(EList *list) {
  return reinterpret_cast<ENode *>(&list->tail);
}
static inline ENode *HeadSentinel(EList *list) {
  return reinterpret_cast<ENode *>(list);
}

/* The failed-check line of util for a node without both links; nothing is raised. */
static void ReportBadNode(int line) {
  DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "util", line, "bad ENode in Remove()", "");
}

/* Links node between two neighbours. */
static inline void LinkBetween(ENode *node, ENode *pred, ENode *succ) {
  node->pred = pred;
  node->succ = succ;
  pred->succ = node;
  succ->pred = node;
}

/* Unlinks a node known to have both links, and clears them. */
static inline void Unlink(ENode *node) {
  node->pred->succ = node->succ;
  node->succ->pred = node->pred;
  node->succ = nullptr;
  node->pred = nullptr;
}

void NewList(EList *list) {
  list->head = TailSentinel(list);
  list->tail = nullptr;
  list->tailPred = HeadSentinel(list);
}

void AddHead(EList *list, ENode *node) {
  LinkBetween(node, HeadSentinel(list), list->head);
}

void AddTail(EList *list, ENode *node) {
  LinkBetween(node, list->tailPred, TailSentinel(list));
}

void Insert(EList *list, ENode *node, ENode *after) {
  if (!after) {
    AddHead(list, node);
    return;
  }
  LinkBetween(node, after, after->succ);
}

void InsertSeq(EList *list, ESeqNode *node) {
  /* Walk back from the tail to the last node numbered <= node's number. */
  ENode *after = list->tailPred;
  while (after->pred && reinterpret_cast<ESeqNode *>(after)->seq > node->seq)
    after = after->pred;
  LinkBetween(&node->node, after, after->succ);
}

ENode *RemHead(EList *list) {
  ENode *node = list->head;
  if (!node->succ)
    return nullptr;
  Unlink(node);
  return node;
}

ENode *RemTail(EList *list) {
  ENode *node = list->tailPred;
  if (!node->pred)
    return nullptr;
  if (!node->succ) {
    ReportBadNode(__LINE__);
    node->pred = nullptr;
    return nullptr;
  }
  Unlink(node);
  return node;
}

void Remove(ENode *node) {
  if (!node->succ || !node->pred) {
    ReportBadNode(__LINE__);
    node->succ = nullptr;
    node->pred = nullptr;
    return;
  }
  Unlink(node);
}

void MoveList(EList *dst, EList *src) {
  if (!src->head->succ) {
    NewList(dst);
    return;
  }
  dst->head = src->head;
  dst->tail = nullptr;
  dst->tailPred = src->tailPred;
  dst->head->pred = HeadSentinel(dst);
  dst->tailPred->succ = TailSentinel(dst);
  NewList(src);
}

void AppendList(EList *dst, EList *src) {
  if (!src->head->succ)
    return;
  ENode *first = src->head;
  ENode *last = src->tailPred;
  ENode *before = dst->tailPred;
  before->succ = first;
  first->pred = before;
  last->succ = TailSentinel(dst);
  dst->tailPred = last;
  NewList(src);
}

int32_t EListCount(const EList *list) {
  int32_t n = 0;
  for (const ENode *node = list->head; node->succ; node = node->succ)
    n++;
  return n;
}

ENode *EListByIndex(const EList *list, int32_t index) {
  if (index < 0)
    return nullptr;
  for (ENode *node = list->head; node->succ; node = node->succ)
    if (index-- == 0)
      return node;
  return nullptr;
}

/*
** Merge sort: the first half moves to a temporary list, both halves are
** sorted, and the temporary nodes are merged back in front of the first
** remaining node that does not compare below them, which keeps equal nodes
** in input order.
*/
void EListSort(EList *list, EListCompare compare) {
  int32_t n = EListCount(list);
  if (n < 2)
    return;
  EList front;
  NewList(&front);
  for (int32_t i = 0; i < n / 2; i++)
    AddTail(&front, RemHead(list));
  EListSort(&front, compare);
  EListSort(list, compare);

  ENode *current = list->head;
  while (front.head->succ && current->succ) {
    ENode *first = front.head;
    if (compare(current, first) < 0) {
      current = current->succ;
      continue;
    }
    if (!first->succ || !first->pred) {
      ReportBadNode(__LINE__);
      return;
    }
    Unlink(first);
    LinkBetween(first, current->pred, current);
  }
  AppendList(list, &front);
}

int32_t EListIsSame(const EList *a, const EList *b, EListCompare compare) {
  const ENode *x = a->head;
  const ENode *y = b->head;
  for (; x->succ && y->succ; x = x->succ, y = y->succ)
    if (compare(x, y) != 0)
      return 0;
  return !x->succ && !y->succ;
}

int32_t EListHasCycle(const EList *list) {
  const ENode *slow = list->head;
  const ENode *fast = list->head;
  if (!slow->succ || !slow->pred)
    return 0;
  for (;;) {
    for (int step = 0; step < 2; step++) {
      fast = fast->succ;
      if (!fast->succ)
        return 0;
    }
    slow = slow->succ;
    if (slow == fast)
      return 1;
  }
}

/* ---- Incremental sort -------------------------------------------------- */

enum { kSortStackSize = 60 };

struct SortRange {
  void **begin;
  void **end;
};

struct Sort {
  SortCompare compare;
  void *data;
  void **arrayEnd;
  SortRange stack[kSortStackSize];
  int32_t top;
  void **left;
  void **right;
  void *pivot;
  int32_t phase;
};

Sort *SortCreate(void **array, int32_t count, SortCompare compare, void *data) {
  Sort *sort = static_cast<Sort *>(StdAlloc(sizeof(Sort)));
  if (!sort)
    return nullptr;
  sort->compare = compare;
  sort->data = data;
  sort->arrayEnd = array + (count > 0 ? count : 0);
  sort->top = -1;
  if (count >= 2) {
    sort->top = 0;
    sort->stack[0].begin = array;
    sort->stack[0].end = array + count;
  }
  sort->phase = 0;
  return sort;
}

/*
** One step of the quicksort: phase 0 picks the middle element of the top
** range as pivot and parks it in the range's first slot; phase 1 scans from
** the left for an element not below the pivot; phase 2 scans from the right
** for one not above it, then swaps or, when the cursors have met, places
** the pivot and splits the range (the larger part stays below, so the stack
** stays within log2(count) ranges).
*/
int32_t SortStep(Sort *sort) {
  switch (sort->phase) {
  case 0: {
    if (sort->top < 0)
      return 0;
    SortRange *range = &sort->stack[sort->top];
    ptrdiff_t n = range->end - range->begin;
    void **mid = range->begin + n / 2;
    sort->pivot = *mid;
    *mid = *range->begin;
    *range->begin = sort->pivot;
    sort->left = range->begin;
    sort->right = range->end;
    sort->phase = 1;
    return 1;
  }
  case 1:
    sort->left++;
    if (sort->left == sort->arrayEnd || sort->compare(*sort->left, sort->pivot, sort->data) >= 0)
      sort->phase = 2;
    return 1;
  default: {
    sort->right--;
    if (sort->compare(*sort->right, sort->pivot, sort->data) > 0)
      return 1;
    if (sort->left < sort->right) {
      void *t = *sort->left;
      *sort->left = *sort->right;
      *sort->right = t;
      sort->phase = 1;
      return 1;
    }
    SortRange *range = &sort->stack[sort->top];
    void **begin = range->begin;
    void **end = range->end;
    *begin = *sort->right;
    *sort->right = sort->pivot;
    SortRange leftPart = {begin, sort->right};
    SortRange rightPart = {sort->right + 1, end};
    ptrdiff_t nl = leftPart.end - leftPart.begin;
    ptrdiff_t nr = rightPart.end - rightPart.begin;
    SortRange larger = nl > nr ? leftPart : rightPart;
    SortRange smaller = nl > nr ? rightPart : leftPart;
    sort->top--;
    if (larger.end - larger.begin >= 2)
      sort->stack[++sort->top] = larger;
    if (smaller.end - smaller.begin >= 2)
      sort->stack[++sort->top] = smaller;
    sort->phase = 0;
    return 1;
  }
  }
}

void SortDestroy(Sort *sort) {
  if (sort)
    FreeHeap(sort, sizeof(Sort));
}

/* ---- Random numbers ---------------------------------------------------- */

/*
** The process-wide state.  Concurrent callers may draw the same value; the
** relaxed atomic only keeps such races defined.
*/
static std::atomic<int32_t> gRandomState{1};

/* Park and Miller's step with Schrage's decomposition: no product overflows 32 bits. */
static inline int32_t RandomStep(int32_t s) {
  s = 16807 * (s % 127773) - 2836 * (s / 127773);
  if (s <= 0)
    s += 2147483647;
  return s;
}

static inline int32_t NextState() {
  int32_t s = RandomStep(gRandomState.load(std::memory_order_relaxed));
  gRandomState.store(s, std::memory_order_relaxed);
  return s;
}

/*
** The state times 2^-31 in single precision.  The largest states round up
** to 2^31 when made a float; they give the largest float below 1, so that
** every value lies below 1.
*/
static inline float ScaleRandom(int32_t s) {
  float x = static_cast<float>(s) * 4.656612873077392578125e-10f; /* 2^-31 */
  return x < 1.0f ? x : 0x1.fffffep-1f;
}

int32_t SeedRandom(int32_t seed) {
  return gRandomState.exchange(seed < 2 ? 1 : seed, std::memory_order_relaxed);
}

int32_t IRandom(int32_t n) {
  int32_t s = NextState();
  if (n < 1)
    return 0;
  return (s / (2147483647 / n)) % n;
}

float FRandom(void) {
  return ScaleRandom(NextState());
}

float ZRandom(void) {
  double x = FRandom();
  return static_cast<float>((x - 1.0) + x);
}

float NextRandom(int32_t *state) {
  int32_t s = *state < 1 ? 1 : *state;
  s = RandomStep(s);
  *state = s;
  return ScaleRandom(s);
}

/* The calling thread's state; 0 until its first draw. */
static thread_local int32_t tRandomState;

float ThreadFRandom(void) {
  if (tRandomState < 1)
    tRandomState = NextState();
  return NextRandom(&tRandomState);
}
