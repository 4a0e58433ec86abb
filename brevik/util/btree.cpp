/*
** Balanced trees (BT), pointer sets (LTab), ordered maps (LMap) and
** pointer-keyed hash maps (PMap).
**
** Node invariants kept throughout: children beyond count + 1 are null, so a
** leaf is a node whose child 0 is null and stale pointers never survive a
** split, merge or redistribution.
**
** A split allocates everything it needs on the way up (scratch, the new
** lower node at every full level, a new root) before any node changes; the
** clean-ups are armed in one frame opened by BTInsert, so a failure anywhere
** up the tree releases them all and leaves the tree as it was.  A plain
** insertion into a leaf with room allocates nothing and opens no frame.
*/
#include "brevik/btree.h"

#include <string.h>

#include "brevik/ckpt.h"
#include "brevik/heap.h"

static_assert(offsetof(LMapPair, key) == 0, "an LMap pair starts with its key");
static_assert(offsetof(PMapEntry, next) == 0, "a PMap entry is a Hash entry");

namespace {

/* ---- Helpers ------------------------------------------------------------- */

/* Unsigned address order, the order of ComparePointers. */
inline int PointerOrder(const void *a, const void *b) {
  uintptr_t x = (uintptr_t)a, y = (uintptr_t)b;
  return x < y ? -1 : x > y ? 1 : 0;
}

inline void *StoredPointer(const void *element) {
  void *p;
  memcpy(&p, element, sizeof p);
  return p;
}

/* The order of a tree without a compare callback and of every LTab. */
int ComparePointerElements(void *, const void *key, const void *element) {
  return PointerOrder(key, StoredPointer(element));
}

void ZoneFreeArm(void *zone, void *record) {
  BZFree((BZ *)zone, record);
}

void ZoneDestroyArm(void *zone) {
  BZDestroy((BZ *)zone);
}

void EnterCS(void *lock) {
  MTEnterCS((MTCriticalSection)lock);
}
void LeaveCS(void *lock) {
  MTLeaveCS((MTCriticalSection)lock);
}
void ReadBegin(void *lock) {
  MTRWLockReadBegin((MTRWLock)lock);
}
void ReadEnd(void *lock) {
  MTRWLockReadEnd((MTRWLock)lock);
}
void WriteBegin(void *lock) {
  MTRWLockWriteBegin((MTRWLock)lock);
}
void WriteEnd(void *lock) {
  MTRWLockWriteEnd((MTRWLock)lock);
}

using LockFn = void (*)(void *lock);

/*
** Runs op() holding lock (entered by enter, left by leave); without a lock it
** just runs op().  The lock is taken before the frame opens, so the frame's
** unwind path releases it: a failure raised in op leaves nothing locked and
** then passes on to the caller's frame; the answer is Failed when none
** takes it.
*/
template <int32_t Failed, class Op>
int32_t Guarded(void *lock, LockFn enter, LockFn leave, Op op) {
  if (!lock)
    return op();
  enter(lock);
  if (CKPT_BEGIN()) {
    leave(lock);
    CkptPropagate();
    return Failed;
  }
  int32_t result = op();
  CkptEnd();
  leave(lock);
  return result;
}

/* Sizes of a tree's blocks; ComputeSizes answers false when they would not fit. */
struct TreeSizes {
  uint64_t node, splitElements, splitChildren, mergeElements, mergeChildren;
};

bool ComputeSizes(uint64_t t, uint64_t elementSize, TreeSizes *s) {
  const uint64_t ptr = sizeof(void *);
  uint64_t elements3, children;
  if (__builtin_mul_overflow(3 * t + 1, elementSize, &elements3) || elements3 > (UINT64_C(1) << 60))
    return false;
  children = (3 * t + 2) * ptr;
  /* Rounded to 8 so that every node of the zone is aligned for its pointers. */
  s->node = (sizeof(BTNode) + (2 * t + 1) * ptr + 2 * t * elementSize + 7) & ~(uint64_t)7;
  s->splitElements = (2 * t + 1) * elementSize;
  s->splitChildren = (2 * t + 2) * ptr;
  s->mergeElements = elements3;
  s->mergeChildren = children;
  return true;
}

/* ---- Nodes --------------------------------------------------------------- */

inline unsigned char *Element(const BT *bt, const BTNode *n, uint32_t i) {
  return n->elements + (size_t)i * bt->elementSize;
}

inline bool IsLeaf(const BTNode *n) {
  return n->children[0] == NULL;
}

/* A zero-filled node with its arrays laid out; raises 0x80000002. */
BTNode *NewNode(BT *bt) {
  BTNode *n = (BTNode *)BZAlloc(bt->nodeZone);
  if (n) {
    n->children = (BTNode **)(n + 1);
    n->elements = (unsigned char *)(n->children + bt->maxCount + 1);
  }
  return n;
}

uint32_t IndexInParent(const BTNode *parent, const BTNode *child) {
  uint32_t a = 0;
  while (parent->children[a] != child)
    a++;
  return a;
}

/*
** Gives node n the count elements and count + 1 children from the arrays
** (children may all be null), nulls the child slots beyond and re-parents
** the children.
*/
void Fill(BT *bt, BTNode *n, const unsigned char *elements, BTNode *const *children, uint32_t count) {
  memcpy(n->elements, elements, (size_t)count * bt->elementSize);
  memcpy(n->children, children, (size_t)(count + 1) * sizeof(BTNode *));
  memset(n->children + count + 1, 0, (size_t)(bt->maxCount - count) * sizeof(BTNode *));
  n->count = count;
  if (children[0])
    for (uint32_t i = 0; i <= count; i++)
      n->children[i]->parent = n;
}

/* Puts element at index e of a node with room, child at child index e. */
void PutInNode(BT *bt, BTNode *n, const void *element, BTNode *child, uint32_t e) {
  size_t size = bt->elementSize;
  memmove(Element(bt, n, e + 1), Element(bt, n, e), (n->count - e) * size);
  memcpy(Element(bt, n, e), element, size);
  if (child) {
    memmove(n->children + e + 1, n->children + e, (n->count + 1 - e) * sizeof(BTNode *));
    n->children[e] = child;
    child->parent = n;
  }
  n->count++;
}

/*
** Inserts element with child at index e of n, splitting full nodes on the
** way up.  Must run inside BTInsert's frame: what it allocates is armed
** there (scratch always, new nodes on failure).
*/
void InsertAt(BT *bt, BTNode *n, const void *element, BTNode *child, uint32_t e) {
  if (n->count < bt->maxCount) {
    PutInNode(bt, n, element, child, e);
    return;
  }
  size_t size = bt->elementSize;
  uint32_t m = bt->maxCount, t = (uint32_t)bt->t;
  unsigned char *elements = (unsigned char *)BZAlloc(bt->splitElements);
  CkptArm2(1, ZoneFreeArm, bt->splitElements, elements);
  BTNode **children = (BTNode **)BZAlloc(bt->splitChildren);
  CkptArm2(1, ZoneFreeArm, bt->splitChildren, children);

  memcpy(elements, n->elements, e * size);
  memcpy(elements + e * size, element, size);
  memcpy(elements + (e + 1) * size, Element(bt, n, e), (m - e) * size);
  memcpy(children, n->children, e * sizeof(BTNode *));
  children[e] = child;
  memcpy(children + e + 1, n->children + e, (m + 1 - e) * sizeof(BTNode *));

  BTNode *lower = NewNode(bt);
  CkptArm2(0, ZoneFreeArm, bt->nodeZone, lower);
  const unsigned char *middle = elements + (size_t)t * size;
  if (n->parent) {
    InsertAt(bt, n->parent, middle, lower, IndexInParent(n->parent, n));
  } else {
    /* The last allocation of the insertion: nothing can fail after it. */
    BTNode *root = NewNode(bt);
    memcpy(root->elements, middle, size);
    root->children[0] = lower;
    root->children[1] = n;
    root->count = 1;
    lower->parent = root;
    n->parent = root;
    bt->root = root;
  }
  /* Nothing can fail from here on: the halves are filled. */
  Fill(bt, lower, elements, children, t);
  Fill(bt, n, elements + (size_t)(t + 1) * size, children + t + 1, m - t);
}

/* Removes element i and child i + 1 of n (children only for an inner node). */
void TakeFromNode(BT *bt, BTNode *n, uint32_t i) {
  size_t size = bt->elementSize;
  memmove(Element(bt, n, i), Element(bt, n, i + 1), (n->count - i - 1) * size);
  if (!IsLeaf(n)) {
    memmove(n->children + i + 1, n->children + i + 2, (n->count - i - 1) * sizeof(BTNode *));
    n->children[n->count] = NULL;
  }
  n->count--;
}

/* Restores the minimum fill from node p upwards after a deletion. */
void Rebalance(BT *bt, BTNode *p) {
  size_t size = bt->elementSize;
  uint32_t t = (uint32_t)bt->t;
  while (p->parent && p->count < t) {
    BTNode *q = p->parent;
    uint32_t c = IndexInParent(q, p), b;
    BTNode *s, *r;
    if (c == 0) {
      s = p, r = q->children[1], b = 0;
    } else if (c == q->count) {
      s = q->children[c - 1], r = p, b = c - 1;
    } else if (q->children[c - 1]->count >= q->children[c + 1]->count) {
      s = q->children[c - 1], r = p, b = c - 1;
    } else {
      s = p, r = q->children[c + 1], b = c;
    }
    if (s->count + r->count >= bt->maxCount) {
      /* Redistribute S, the separator and R around a new separator. */
      uint32_t total = s->count + 1 + r->count, half = total / 2;
      unsigned char *elements = bt->mergeElements;
      BTNode **children = bt->mergeChildren;
      memcpy(elements, s->elements, s->count * size);
      memcpy(elements + s->count * size, Element(bt, q, b), size);
      memcpy(elements + (s->count + 1) * size, r->elements, r->count * size);
      memcpy(children, s->children, (s->count + 1) * sizeof(BTNode *));
      memcpy(children + s->count + 1, r->children, (r->count + 1) * sizeof(BTNode *));
      Fill(bt, s, elements, children, half);
      memcpy(Element(bt, q, b), elements + (size_t)half * size, size);
      Fill(bt, r, elements + (size_t)(half + 1) * size, children + half + 1, total - half - 1);
      return;
    }
    /* Merge the separator and R into S, release R, continue with Q. */
    memcpy(Element(bt, s, s->count), Element(bt, q, b), size);
    memcpy(Element(bt, s, s->count + 1), r->elements, r->count * size);
    if (!IsLeaf(r))
      for (uint32_t i = 0; i <= r->count; i++) {
        s->children[s->count + 1 + i] = r->children[i];
        r->children[i]->parent = s;
      }
    s->count += r->count + 1;
    BZFree(bt->nodeZone, r);
    TakeFromNode(bt, q, b);
    p = q;
  }
  BTNode *root = bt->root;
  if (root->count == 0) {
    bt->root = root->children[0];
    if (bt->root)
      bt->root->parent = NULL;
    BZFree(bt->nodeZone, root);
  }
}

void FreeSubtree(BT *bt, BTNode *n) {
  if (!IsLeaf(n))
    for (uint32_t i = 0; i <= n->count; i++)
      FreeSubtree(bt, n->children[i]);
  BZFree(bt->nodeZone, n);
}

/* The leftmost leaf below n. */
inline BTNode *Leftmost(BTNode *n) {
  while (n->children[0])
    n = n->children[0];
  return n;
}

}  // namespace

/* ---- BT ------------------------------------------------------------------ */

/* The tree of BTCreate, its arguments checked: everything made is released on failure. */
static BT *MakeTree(int32_t t, size_t elementSize, BTCompareFunc compare, void *userData, const TreeSizes *sizes) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  BT *bt = (BT *)StdAlloc(sizeof(BT));
  CkptArm2PS(0, StdFreeArm, bt, sizeof(BT));
  bt->nodeZone = BZCreate(sizes->node);
  CkptArm1(0, ZoneDestroyArm, bt->nodeZone);
  bt->splitElements = BZCreate(sizes->splitElements);
  CkptArm1(0, ZoneDestroyArm, bt->splitElements);
  bt->splitChildren = BZCreate(sizes->splitChildren);
  CkptArm1(0, ZoneDestroyArm, bt->splitChildren);
  bt->mergeElements = (unsigned char *)StdAlloc(sizes->mergeElements);
  CkptArm2PS(0, StdFreeArm, bt->mergeElements, sizes->mergeElements);
  bt->mergeChildren = (BTNode **)StdAlloc(sizes->mergeChildren);
  bt->root = NULL;
  bt->compare = compare;
  bt->userData = userData;
  bt->lock = NULL;
  bt->elementSize = elementSize;
  bt->t = t;
  bt->maxCount = 2 * (uint32_t)t;
  CkptEnd();
  return bt;
}

BT *BTCreate(int32_t t, size_t elementSize, BTCompareFunc compare, void *userData) {
  TreeSizes sizes;
  if (t < 1 || (!compare && elementSize < sizeof(void *)) || !ComputeSizes((uint64_t)t, elementSize, &sizes)) {
    CkptRecover(KXe_BADARG);
    return NULL;
  }
  return MakeTree(t, elementSize, compare ? compare : ComparePointerElements, userData, &sizes);
}

void BTDestroy(BT *bt) {
  if (!bt)
    return;
  if (bt->lock)
    MTDestroyCriticalSection(bt->lock);
  uint64_t t = (uint64_t)bt->t;
  FreeHeap(bt->mergeElements, (size_t)((3 * t + 1) * bt->elementSize));
  FreeHeap(bt->mergeChildren, (size_t)((3 * t + 2) * sizeof(BTNode *)));
  BZDestroy(bt->splitChildren);
  BZDestroy(bt->splitElements);
  BZDestroy(bt->nodeZone);
  FreeHeap(bt, sizeof(BT));
}

void BTClear(BT *bt) {
  if (bt->root)
    FreeSubtree(bt, bt->root);
  bt->root = NULL;
}

void BTSetAsync(BT *bt) {
  if (!bt->lock)
    bt->lock = MTCreateCriticalSection();
}

/* The search with the tree's compare callback, as the binary search goes. */
static void *SearchCompare(BT *bt, const void *key, BTPosition *position) {
  BTNode *n = bt->root;
  BTPosition where = {NULL, 0};
  void *found = NULL;
  while (n) {
    uint32_t lo = 0, hi = n->count;
    while (lo < hi) {
      uint32_t mid = (lo + hi) / 2;
      int c = bt->compare(bt->userData, key, Element(bt, n, mid));
      if (c == 0) {
        where.node = n;
        where.index = (int32_t)mid;
        found = Element(bt, n, mid);
        goto done;
      }
      if (c < 0)
        hi = mid;
      else
        lo = mid + 1;
    }
    where.node = n;
    where.index = (int32_t)lo;
    n = n->children[lo];
  }
done:
  if (position)
    *position = where;
  return found;
}

/*
** The search of trees in address order (every LTab, and LMaps without a key
** order), which are searched far more often than any other: the same binary
** search with the compare inlined and without branches.  Elements are
** distinct, so the first element not below the key is the one that is equal,
** or else the insertion point the other search reaches.
*/
static void *SearchAddresses(BT *bt, const void *key, BTPosition *position) {
  uintptr_t k = (uintptr_t)key;
  size_t stride = (size_t)bt->elementSize;
  BTNode *n = bt->root;
  BTPosition where = {NULL, 0};
  void *found = NULL;
  while (n) {
    const unsigned char *elements = n->elements;
    uint32_t i = 0;
    for (uint32_t len = n->count; len > 1;) {
      uint32_t half = len / 2;
      i = (uintptr_t)StoredPointer(elements + (i + half) * stride) < k ? i + half : i;
      len -= half;
    }
    i += (uintptr_t)StoredPointer(elements + i * stride) < k;
    where.node = n;
    where.index = (int32_t)i;
    if (i < n->count && (uintptr_t)StoredPointer(elements + i * stride) == k) {
      found = (void *)(elements + i * stride);
      break;
    }
    n = n->children[i];
  }
  if (position)
    *position = where;
  return found;
}

/* The containers below call these directly rather than through the exports. */
static inline void *TreeSearch(BT *bt, const void *key, BTPosition *position) {
  if (bt->compare == ComparePointerElements)
    return SearchAddresses(bt, key, position);
  return SearchCompare(bt, key, position);
}

static inline void TreeLock(BT *bt) {
  if (bt->lock)
    MTEnterCS(bt->lock);
}

static inline void TreeUnlock(BT *bt) {
  if (bt->lock)
    MTLeaveCS(bt->lock);
}

void *BTSearch(BT *bt, const void *key, BTPosition *position) {
  return TreeSearch(bt, key, position);
}

void BTLock(BT *bt) {
  TreeLock(bt);
}

void BTUnlock(BT *bt) {
  TreeUnlock(bt);
}

int32_t BTInsert(BT *bt, const void *element, BTPosition *position) {
  BTNode *n = position->node;
  uint32_t e = (uint32_t)position->index;
  if (n && n->count < bt->maxCount) {
    PutInNode(bt, n, element, NULL, e);
    return 1;
  }
  if (!n) {
    if (bt->root) {
      CkptRecover(KXe_BADARG);
      return 0;
    }
    BTNode *root = NewNode(bt);
    if (!root)
      return 0;
    memcpy(root->elements, element, bt->elementSize);
    root->count = 1;
    bt->root = root;
    return 1;
  }
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  InsertAt(bt, n, element, NULL, e);
  CkptEnd();
  return 1;
}

void BTDelete(BT *bt, BTPosition *position) {
  BTNode *n = position->node;
  uint32_t i = (uint32_t)position->index;
  BTNode *p = n;
  if (n->children[i]) {
    BTNode *leaf = n->children[i];
    while (leaf->children[leaf->count])
      leaf = leaf->children[leaf->count];
    memcpy(Element(bt, n, i), Element(bt, leaf, leaf->count - 1), bt->elementSize);
    leaf->count--;
    p = leaf;
  } else {
    TakeFromNode(bt, n, i);
  }
  Rebalance(bt, p);
}

void *BTFirst(BT *bt, BTPosition *position) {
  if (!bt->root) {
    position->node = NULL;
    position->index = 0;
    return NULL;
  }
  BTNode *n = Leftmost(bt->root);
  position->node = n;
  position->index = 0;
  return n->elements;
}

void *BTNext(BT *bt, BTPosition *position) {
  BTNode *n = position->node;
  if (!n)
    return NULL;
  uint32_t i = (uint32_t)position->index;
  if (n->children[i + 1]) {
    n = Leftmost(n->children[i + 1]);
    position->node = n;
    position->index = 0;
    return n->elements;
  }
  if (i + 1 < n->count) {
    position->index = (int32_t)(i + 1);
    return Element(bt, n, i + 1);
  }
  for (BTNode *parent = n->parent; parent; n = parent, parent = parent->parent) {
    uint32_t a = IndexInParent(parent, n);
    if (a < parent->count) {
      position->node = parent;
      position->index = (int32_t)a;
      return Element(bt, parent, a);
    }
  }
  position->node = NULL;
  position->index = 0;
  return NULL;
}

/* ---- LTab ---------------------------------------------------------------- */

namespace {

int32_t TabAdd(LTab *tab, void *pointer) {
  BTPosition position;
  if (TreeSearch(tab, pointer, &position))
    return 0;
  return BTInsert(tab, &pointer, &position) ? 1 : -1;
}

}  // namespace

LTab *LTabCreate(void) {
  return BTCreate(32, sizeof(void *), ComparePointerElements, NULL);
}

LTab *LTabCreateRank(int32_t t) {
  return BTCreate(t, sizeof(void *), ComparePointerElements, NULL);
}

void LTabDestroy(LTab *tab) {
  BTDestroy(tab);
}

void LTabSetAsync(LTab *tab) {
  BTSetAsync(tab);
}

int32_t LTabAdd(LTab *tab, void *pointer) {
  return Guarded<-1>(tab->lock, EnterCS, LeaveCS, [&] { return TabAdd(tab, pointer); });
}

int32_t LTabRem(LTab *tab, void *pointer) {
  TreeLock(tab);
  BTPosition position;
  int32_t removed = TreeSearch(tab, pointer, &position) != NULL;
  if (removed)
    BTDelete(tab, &position);
  TreeUnlock(tab);
  return removed;
}

int32_t LTabTest(LTab *tab, void *pointer) {
  TreeLock(tab);
  int32_t present = TreeSearch(tab, pointer, NULL) != NULL;
  TreeUnlock(tab);
  return present;
}

void *LTabFirst(LTab *tab) {
  TreeLock(tab);
  BTPosition position;
  void *element = BTFirst(tab, &position);
  void *first = element ? StoredPointer(element) : NULL;
  TreeUnlock(tab);
  return first;
}

void LTabEnumerate(LTab *tab, LTabEnumFunc fn, void *data) {
  Guarded<0>(tab->lock, EnterCS, LeaveCS, [&] {
    BTPosition position;
    for (void *e = BTFirst(tab, &position); e; e = BTNext(tab, &position))
      fn(data, StoredPointer(e));
    return 0;
  });
}

void LTabClear(LTab *tab) {
  TreeLock(tab);
  BTClear(tab);
  TreeUnlock(tab);
}

/* ---- LMap ---------------------------------------------------------------- */

namespace {

/*
** The tree's order with a key order set: the map's callback on the stored
** pair's key.  Without one the tree is in address order of the pair's key,
** which is the pointer each element starts with.
*/
int CompareMapKeys(void *userData, const void *key, const void *element) {
  LMap *map = (LMap *)userData;
  return map->compare(map->compareData, key, ((const LMapPair *)element)->key);
}

int32_t MapSet(LMap *map, void *key, void *value) {
  BTPosition position;
  LMapPair *pair = (LMapPair *)TreeSearch(map->tree, key, &position);
  if (pair) {
    if (map->freeValue)
      map->freeValue(pair->value, map->freeData);
    pair->value = value;
    return 0;
  }
  LMapPair fresh = {key, value};
  return BTInsert(map->tree, &fresh, &position) ? 1 : -1;
}

/* The free callback on every value, in key order. */
void FreeMapValues(LMap *map) {
  if (!map->freeValue)
    return;
  BTPosition position;
  for (void *e = BTFirst(map->tree, &position); e; e = BTNext(map->tree, &position))
    map->freeValue(((LMapPair *)e)->value, map->freeData);
}

template <int32_t Failed, class Op>
int32_t MapRead(LMap *map, Op op) {
  return Guarded<Failed>(map->lock, ReadBegin, ReadEnd, op);
}

template <int32_t Failed, class Op>
int32_t MapWrite(LMap *map, Op op) {
  return Guarded<Failed>(map->lock, WriteBegin, WriteEnd, op);
}

}  // namespace

LMap *LMapCreate(int32_t t) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  LMap *map = (LMap *)StdAlloc(sizeof(LMap));
  CkptArm2PS(0, StdFreeArm, map, sizeof(LMap));
  map->tree = BTCreate(t, sizeof(LMapPair), ComparePointerElements, map);
  map->lock = NULL;
  map->compare = NULL;
  map->compareData = NULL;
  map->freeValue = NULL;
  map->freeData = NULL;
  CkptEnd();
  return map;
}

void LMapDestroy(LMap *map) {
  if (!map)
    return;
  MapWrite<0>(map, [&] {
    FreeMapValues(map);
    BTClear(map->tree);
    return 0;
  });
  if (map->lock)
    MTDestroyRWLock(map->lock);
  BTDestroy(map->tree);
  FreeHeap(map, sizeof(LMap));
}

void LMapSetAsync(LMap *map) {
  if (!map->lock)
    map->lock = MTCreateRWLock();
}

void LMapSetCompare(LMap *map, LMapCompareFunc compare, void *compareData) {
  map->compare = compare;
  map->compareData = compareData;
  map->tree->compare = compare ? CompareMapKeys : ComparePointerElements;
}

void LMapSetFree(LMap *map, LMapFreeFunc freeValue, void *freeData) {
  map->freeValue = freeValue;
  map->freeData = freeData;
}

int32_t LMapSet(LMap *map, void *key, void *value) {
  return MapWrite<-1>(map, [&] { return MapSet(map, key, value); });
}

int32_t LMapGet(LMap *map, const void *key, void **valueOut) {
  return MapRead<0>(map, [&] {
    LMapPair *pair = (LMapPair *)TreeSearch(map->tree, key, NULL);
    if (!pair)
      return 0;
    *valueOut = pair->value;
    return 1;
  });
}

void LMapUnset(LMap *map, const void *key) {
  MapWrite<0>(map, [&] {
    BTPosition position;
    LMapPair *pair = (LMapPair *)TreeSearch(map->tree, key, &position);
    if (pair) {
      if (map->freeValue)
        map->freeValue(pair->value, map->freeData);
      BTDelete(map->tree, &position);
    }
    return 0;
  });
}

void LMapEnumerate(LMap *map, LMapEnumFunc fn, void *data) {
  MapRead<0>(map, [&] {
    BTPosition position;
    for (void *e = BTFirst(map->tree, &position); e; e = BTNext(map->tree, &position))
      fn(data, ((LMapPair *)e)->key, ((LMapPair *)e)->value);
    return 0;
  });
}

void LMapClear(LMap *map) {
  MapWrite<0>(map, [&] {
    FreeMapValues(map);
    BTClear(map->tree);
    return 0;
  });
}

/* ---- PMap ---------------------------------------------------------------- */

namespace {

uint32_t HashEntryKey(const void *entry) {
  return HashPointerIndex(((const PMapEntry *)entry)->key);
}

PMapEntry *FindEntry(PMap *map, const void *key) {
  PMapEntry *e = (PMapEntry *)HashLookupDB(map->table, HashPointerIndex(key));
  while (e && e->key != key)
    e = e->next;
  return e;
}

/* Failure action of AddEntry: the entry leaves the table (if it got in) and is released. */
void DropEntryArm(void *table, void *entry) {
  HashRemove((Hash *)table, entry);
  FreeHeap(entry, sizeof(PMapEntry));
}

/* A new entry; the table's growth may raise after linking it, so its removal is armed. */
int32_t AddEntry(PMap *map, void *key, void *value) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return -1;
  }
  PMapEntry *e = (PMapEntry *)StdAlloc(sizeof(PMapEntry));
  if (!e) {
    CkptEnd();
    return -1;
  }
  e->key = key;
  e->value = value;
  CkptArm2(0, DropEntryArm, map->table, e);
  HashAdd(map->table, e);
  CkptEnd();
  return 1;
}

struct EnumContext {
  PMap *map;
  LMapEnumFunc fn;
  void *data;
};

void EnumerateEntry(void *context, void *entry) {
  EnumContext *c = (EnumContext *)context;
  PMapEntry *e = (PMapEntry *)entry;
  c->fn(c->data, e->key, e->value);
}

/*
** One entry of a clear: unlinked (it is its bucket's head during the walk)
** and released before its value goes to the free callback, so a callback
** that raises leaves no released entry in the table.
*/
void ClearEntry(void *context, void *entry) {
  PMap *map = (PMap *)context;
  PMapEntry *e = (PMapEntry *)entry;
  void *value = e->value;
  HashRemove(map->table, e);
  FreeHeap(e, sizeof(PMapEntry));
  if (map->freeValue)
    map->freeValue(value, map->freeData);
}

void ClearEntries(PMap *map) {
  HashEnumerate(map->table, ClearEntry, map);
  HashClear(map->table);
}

template <int32_t Failed, class Op>
int32_t MapLocked(PMap *map, Op op) {
  return Guarded<Failed>(map->lock, EnterCS, LeaveCS, op);
}

}  // namespace

PMap *PMapCreate(void) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  PMap *map = (PMap *)StdAlloc(sizeof(PMap));
  CkptArm2PS(0, StdFreeArm, map, sizeof(PMap));
  map->table = HashCreate(HashEntryKey);
  map->lock = NULL;
  map->freeValue = NULL;
  map->freeData = NULL;
  CkptEnd();
  return map;
}

void PMapDestroy(PMap *map) {
  if (!map)
    return;
  MapLocked<0>(map, [&] {
    ClearEntries(map);
    return 0;
  });
  if (map->lock)
    MTDestroyCriticalSection(map->lock);
  HashDestroy(map->table);
  FreeHeap(map, sizeof(PMap));
}

void PMapSetAsync(PMap *map) {
  if (!map->lock)
    map->lock = MTCreateCriticalSection();
}

void PMapSetFree(PMap *map, LMapFreeFunc freeValue, void *freeData) {
  map->freeValue = freeValue;
  map->freeData = freeData;
}

int32_t PMapSet(PMap *map, void *key, void *value) {
  return MapLocked<-1>(map, [&] {
    PMapEntry *e = FindEntry(map, key);
    if (!e)
      return AddEntry(map, key, value);
    if (map->freeValue)
      map->freeValue(e->value, map->freeData);
    e->value = value;
    return 0;
  });
}

int32_t PMapGet(PMap *map, const void *key, void **valueOut) {
  return MapLocked<0>(map, [&] {
    PMapEntry *e = FindEntry(map, key);
    if (!e)
      return 0;
    *valueOut = e->value;
    return 1;
  });
}

void PMapUnset(PMap *map, const void *key) {
  MapLocked<0>(map, [&] {
    PMapEntry *e = FindEntry(map, key);
    if (e) {
      if (map->freeValue)
        map->freeValue(e->value, map->freeData);
      HashRemove(map->table, e);
      FreeHeap(e, sizeof(PMapEntry));
    }
    return 0;
  });
}

void PMapEnumerate(PMap *map, LMapEnumFunc fn, void *data) {
  MapLocked<0>(map, [&] {
    EnumContext context = {map, fn, data};
    HashEnumerate(map->table, EnumerateEntry, &context);
    return 0;
  });
}

void PMapClear(PMap *map) {
  MapLocked<0>(map, [&] {
    ClearEntries(map);
    return 0;
  });
}

int32_t PMapIsEmpty(PMap *map) {
  return MapLocked<0>(map, [&] { return HashNumEntries(map->table) == 0 ? 1 : 0; });
}
