/*
** Bit masks: trees of eight-way nodes over 32-bit leaves.
**
** Both node kinds start with the same two words: a leaf holds its 32 bits
** and the unit 1; an inner node holds its full flags (bits 0 to 7) and its
** unit, the number of indexes each of its eight children covers.  No kept
** child is ever empty or full: an empty part loses its child, a full part
** keeps only its flag.
**
** A node that an operation creates is linked into its parent only after the
** work below it succeeded.  Until then it is held in the operation's pending
** table, whose entries an action armed for failure releases, so a failed
** allocation leaves no node behind and a failed set or clear leaves the mask
** as it was.
*/
#include "brevik/bitmask.h"

#include <string.h>

#include "brevik/ckpt.h"
#include "brevik/heap.h"

struct BitMask {
  uint32_t word; /* leaf: the bits; inner node: the full flags */
  uint32_t unit; /* leaf: 1; inner node: indexes covered by each child */
};

namespace {

struct Inner {
  BitMask head;
  BitMask *child[8];
};

/* Nodes made by the running operation and not yet linked, one per level. */
struct Pending {
  BitMask *node[16];
};

} // namespace

static_assert(sizeof(BitMask) == 8 && sizeof(Inner) == 72, "BitMask node layout");

static const uint32_t kAllBits = 0xFFFFFFFFu;
static const uint32_t kAllParts = 0xFFu;

static inline bool IsLeaf(const BitMask *n) {
  return n->unit == 1;
}

static inline Inner *AsInner(BitMask *n) {
  return (Inner *)n;
}

static inline const Inner *AsInner(const BitMask *n) {
  return (const Inner *)n;
}

/* Indexes covered by a node. */
static inline uint64_t Capacity(const BitMask *n) {
  return IsLeaf(n) ? 32 : (uint64_t)n->unit * 8;
}

static inline uint32_t ChildUnit(const BitMask *n) {
  return n->unit == 32 ? 1 : n->unit / 8;
}

static inline bool IsFull(const BitMask *n) {
  return n->word == (IsLeaf(n) ? kAllBits : kAllParts);
}

static bool IsEmpty(const BitMask *n) {
  if (n->word)
    return false;
  if (IsLeaf(n))
    return true;
  for (BitMask *c : AsInner(n)->child)
    if (c)
      return false;
  return true;
}

/* A zero-filled node of that unit: empty, or all set when filled. */
static BitMask *NewNode(uint32_t unit, bool filled) {
  size_t size = unit == 1 ? sizeof(BitMask) : sizeof(Inner);
  BitMask *n = (BitMask *)StdAlloc(size);
  n->unit = unit;
  if (filled)
    n->word = unit == 1 ? kAllBits : kAllParts;
  return n;
}

static void ReleaseNode(BitMask *n) {
  if (!n)
    return;
  if (IsLeaf(n)) {
    FreeHeap(n, sizeof(BitMask));
    return;
  }
  for (BitMask *c : AsInner(n)->child)
    ReleaseNode(c);
  FreeHeap(n, sizeof(Inner));
}

static void ReleaseChildren(BitMask *n) {
  if (IsLeaf(n))
    return;
  for (BitMask *&c : AsInner(n)->child) {
    ReleaseNode(c);
    c = NULL;
  }
}

/* The failure action: releases the nodes not yet linked. */
static void ReleasePending(void *p) {
  Pending *pending = (Pending *)p;
  for (BitMask *&n : pending->node) {
    ReleaseNode(n);
    n = NULL;
  }
}

/* A new child for part i of node, kept in the pending table at level. */
static BitMask *PendingChild(Pending *pending, int level, const BitMask *node, bool filled) {
  BitMask *c = NewNode(ChildUnit(node), filled);
  pending->node[level] = c;
  return c;
}

/* ---- Growing and reducing one part ---------------------------------------- */

/*
** Adds to part i of inner node n what work(child) adds to the part's child;
** work answers whether the child became full.  A full part is left alone; a
** missing child is made (pending until work succeeded); a child that became
** full gives way to the part's full flag.
*/
template <class Work>
static void GrowPart(BitMask *n, uint32_t i, Pending *pending, int level, Work work) {
  uint32_t flag = 1u << i;
  if (n->word & flag)
    return;
  Inner *in = AsInner(n);
  BitMask *c = in->child[i];
  if (!c)
    c = PendingChild(pending, level, n, false);
  bool full = work(c);
  pending->node[level] = NULL;
  if (full) {
    ReleaseNode(c);
    c = NULL;
    n->word |= flag;
  }
  in->child[i] = c;
}

/*
** Takes from part i of inner node n what work(child) takes from the part's
** child; work answers whether the child became empty.  A full part is first
** given a filled child (pending until work succeeded); an empty part is left
** alone; a child that became empty is released.
*/
template <class Work>
static void ReducePart(BitMask *n, uint32_t i, Pending *pending, int level, Work work) {
  uint32_t flag = 1u << i;
  Inner *in = AsInner(n);
  BitMask *c = in->child[i];
  if (n->word & flag)
    c = PendingChild(pending, level, n, true);
  else if (!c)
    return;
  bool empty = work(c);
  pending->node[level] = NULL;
  n->word &= ~flag;
  if (empty) {
    ReleaseNode(c);
    c = NULL;
  }
  in->child[i] = c;
}

/* ---- Single bits ------------------------------------------------------------ */

/* Sets the bit; answers whether the node became full. */
static bool SetIn(BitMask *n, uint32_t index, Pending *pending, int level) {
  if (IsLeaf(n)) {
    n->word |= 1u << (index & 31);
    return n->word == kAllBits;
  }
  GrowPart(n, index / n->unit, pending, level,
           [&](BitMask *c) { return SetIn(c, index % n->unit, pending, level + 1); });
  return n->word == kAllParts;
}

/* Clears the bit; answers whether the node became empty. */
static bool ClearIn(BitMask *n, uint32_t index, Pending *pending, int level) {
  if (IsLeaf(n)) {
    n->word &= ~(1u << (index & 31));
    return n->word == 0;
  }
  ReducePart(n, index / n->unit, pending, level,
             [&](BitMask *c) { return ClearIn(c, index % n->unit, pending, level + 1); });
  return IsEmpty(n);
}

/* ---- Two masks ------------------------------------------------------------ */

/* a |= b; answers whether a became full. */
static bool UniteIn(BitMask *a, const BitMask *b, Pending *pending, int level) {
  if (IsLeaf(a)) {
    a->word |= b->word;
    return a->word == kAllBits;
  }
  Inner *ai = AsInner(a);
  const Inner *bi = AsInner(b);
  for (uint32_t i = 0; i < 8; i++) {
    if (b->word & (1u << i)) {
      a->word |= 1u << i;
      ReleaseNode(ai->child[i]);
      ai->child[i] = NULL;
    } else if (bi->child[i]) {
      GrowPart(a, i, pending, level,
               [&](BitMask *c) { return UniteIn(c, bi->child[i], pending, level + 1); });
    }
  }
  return a->word == kAllParts;
}

/* a -= b; answers whether a became empty. */
static bool SubtractIn(BitMask *a, const BitMask *b, Pending *pending, int level) {
  if (IsLeaf(a)) {
    a->word &= ~b->word;
    return a->word == 0;
  }
  Inner *ai = AsInner(a);
  const Inner *bi = AsInner(b);
  for (uint32_t i = 0; i < 8; i++) {
    if (b->word & (1u << i)) {
      a->word &= ~(1u << i);
      ReleaseNode(ai->child[i]);
      ai->child[i] = NULL;
    } else if (bi->child[i]) {
      ReducePart(a, i, pending, level,
                 [&](BitMask *c) { return SubtractIn(c, bi->child[i], pending, level + 1); });
    }
  }
  return IsEmpty(a);
}

static bool OverlapIn(const BitMask *a, const BitMask *b) {
  if (IsLeaf(a))
    return (a->word & b->word) != 0;
  const Inner *ai = AsInner(a), *bi = AsInner(b);
  for (uint32_t i = 0; i < 8; i++) {
    uint32_t flag = 1u << i;
    bool aHas = (a->word & flag) || ai->child[i];
    bool bHas = (b->word & flag) || bi->child[i];
    if (!aHas || !bHas)
      continue;
    if ((a->word & flag) || (b->word & flag))
      return true;
    if (OverlapIn(ai->child[i], bi->child[i]))
      return true;
  }
  return false;
}

static void EnumerateIn(const BitMask *n, uint32_t base, BitMaskEnumFunc fn, void *data) {
  if (IsLeaf(n)) {
    for (uint32_t j = 0; j < 32; j++)
      if (n->word & (1u << j))
        fn(data, (int)(base + j));
    return;
  }
  const Inner *in = AsInner(n);
  for (uint32_t i = 0; i < 8; i++) {
    uint32_t start = base + i * n->unit;
    if (n->word & (1u << i)) {
      for (uint64_t k = 0; k < n->unit; k++)
        fn(data, (int)(start + k));
    } else if (in->child[i]) {
      EnumerateIn(in->child[i], start, fn, data);
    }
  }
}

/* ---- Exported ------------------------------------------------------------- */

/* Unit of the root of a mask for n indexes: 1 (a leaf) up to 32, else C / 8. */
static uint32_t RootUnit(int n) {
  uint64_t capacity = 32;
  while (capacity < (uint64_t)(n > 0 ? n : 0))
    capacity *= 8;
  return capacity == 32 ? 1 : (uint32_t)(capacity / 8);
}

BitMask *BitMaskCreate(int n) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  BitMask *mask = NewNode(RootUnit(n), false);
  CkptEnd();
  return mask;
}

void BitMaskDestroy(BitMask *mask) {
  ReleaseNode(mask);
}

void BitMaskFill(BitMask *mask, int value) {
  ReleaseChildren(mask);
  mask->word = value ? (IsLeaf(mask) ? kAllBits : kAllParts) : 0;
}

static inline bool InRange(const BitMask *mask, int index) {
  return index >= 0 && (uint64_t)index < Capacity(mask);
}

int BitMaskTest(const BitMask *mask, int index) {
  if (!InRange(mask, index))
    return 0;
  const BitMask *n = mask;
  uint32_t at = (uint32_t)index;
  while (!IsLeaf(n)) {
    uint32_t unit = n->unit, i = at / unit;
    if (n->word & (1u << i))
      return 1;
    n = AsInner(n)->child[i];
    if (!n)
      return 0;
    at %= unit;
  }
  return (n->word >> (at & 31)) & 1;
}

/*
** The single-bit and two-mask operations share one shape: a frame, the
** pending table released on failure, the recursive work.
*/
typedef bool (*BitMaskStep)(BitMask *a, const void *arg, Pending *pending);

static void BitMaskRun(BitMask *a, const void *arg, BitMaskStep step) {
  Pending pending;
  memset(&pending, 0, sizeof(pending));
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(0, ReleasePending, &pending);
  step(a, arg, &pending);
  CkptEnd();
}

static bool SetStep(BitMask *a, const void *arg, Pending *pending) {
  return SetIn(a, *(const uint32_t *)arg, pending, 0);
}

static bool ClearStep(BitMask *a, const void *arg, Pending *pending) {
  return ClearIn(a, *(const uint32_t *)arg, pending, 0);
}

static bool UniteStep(BitMask *a, const void *arg, Pending *pending) {
  return UniteIn(a, (const BitMask *)arg, pending, 0);
}

static bool SubtractStep(BitMask *a, const void *arg, Pending *pending) {
  return SubtractIn(a, (const BitMask *)arg, pending, 0);
}

void BitMaskSetBit(BitMask *mask, int index) {
  if (!InRange(mask, index))
    return;
  uint32_t at = (uint32_t)index;
  BitMaskRun(mask, &at, SetStep);
}

void BitMaskClearBit(BitMask *mask, int index) {
  if (!InRange(mask, index))
    return;
  uint32_t at = (uint32_t)index;
  BitMaskRun(mask, &at, ClearStep);
}

int BitMaskIsEmpty(const BitMask *mask) {
  return IsEmpty(mask) ? 1 : 0;
}

int BitMaskHasOverlap(const BitMask *a, const BitMask *b) {
  if (a->unit != b->unit)
    return 0;
  return OverlapIn(a, b) ? 1 : 0;
}

void BitMaskAddMask(BitMask *a, const BitMask *b) {
  if (a->unit != b->unit)
    return;
  BitMaskRun(a, b, UniteStep);
}

void BitMaskSubtractMask(BitMask *a, const BitMask *b) {
  if (a->unit != b->unit)
    return;
  if (a == b) {
    BitMaskFill(a, 0);
    return;
  }
  BitMaskRun(a, b, SubtractStep);
}

void BitMaskEnumerate(const BitMask *mask, BitMaskEnumFunc fn, void *data) {
  EnumerateIn(mask, 0, fn, data);
}
