/*
** The one-ray walk of a four-wide hierarchy, flat or linked, that the
** single-ray walk takes from a root and the batch walk from a node below a
** segment's root (inside the ray tracer only).
**
** The entered children of a node (see NodeLanesWithin) are taken in the
** builder's order for the ray's octant (from bits 1-0 up): the first is
** walked at once, the others pushed; an entry whose box begins beyond a hit
** found since it was pushed is dropped when popped; a pushed child's node,
** or what leafAt gives of a leaf's data, is asked for ahead so that the
** misses of the entries waiting on the stack overlap.  The stack holds
** kStack entries; the builder caps a hierarchy's depth so that its pending
** entries fit (debug builds assert it).
**
** Every function here is inlined into its caller: the batch walk's AVX form
** includes this header before its target changes, and no out-of-line copy
** of either target may reach the other form's callers.
*/
#ifndef TALMOR_RAYWALKLOOP_H
#define TALMOR_RAYWALKLOOP_H

#include <assert.h>

#include "raywalk.h"

namespace raywalk {

#define RAYWALK_LOOP_INLINE __attribute__((always_inline)) inline
#define RAYWALK_LOOP_INLINE_LAMBDA __attribute__((always_inline))

/* A stack entry: the child's reference and count, and the distance at
   which the ray enters its box, so that an entry a nearer hit has passed
   since it was pushed is dropped unwalked (only a pushed entry's is kept:
   the entry in hand's is never read). */
struct FlatEntry {
  uint32_t ref, count;
  float entry;
};
struct LinkEntry {
  void *ref;
  uint32_t count;
  float entry;
};

/* Asks for the two lines at p (a node, or a leaf's first group) ahead of their visit. */
RAYWALK_LOOP_INLINE void Prefetch(const void *p) {
  _mm_prefetch((const char *)p, _MM_HINT_T0);
  _mm_prefetch((const char *)p + 64, _MM_HINT_T0);
}

/* No leaf data to ask for ahead. */
struct NoLeafData {
  template <class R>
  RAYWALK_LOOP_INLINE const void *operator()(R, uint32_t) const {
    return nullptr;
  }
};

/* For a node's order byte and a mask of entered lanes, the entered lanes in
   the order's places (from bits 1-0 up): bits 1-0 the first of them, and
   from bit 2 up, two bits each, those that follow in the order they are
   pushed (the last place first), then a 1 that ends them. */
struct OrderedLanes {
  uint16_t seq[256][16];
  constexpr OrderedLanes() : seq() {
    for (int ord = 0; ord < 256; ord++)
      for (int mask = 0; mask < 16; mask++) {
        int lanes[4] = {0, 0, 0, 0}, n = 0;
        for (int f = 0; f < 4; f++) {
          const int l = (ord >> (2 * f)) & 3;
          if (mask & (1 << l))
            lanes[n++] = l;
        }
        if (n == 0)
          continue;
        unsigned v = (unsigned)lanes[0];
        int at = 2;
        for (int i = n - 1; i >= 1; i--, at += 2)
          v |= (unsigned)lanes[i] << at;
        seq[ord][mask] = (uint16_t)(v | 1u << at);
      }
  }
};
inline constexpr OrderedLanes kOrderedLanes;

/*
** The node step: tests the children of node n; the entered ones are taken
** in the node's order for the ray's octant, the first of them into *next
** (walked at once) and the others pushed, last first, asking for each
** inner child's node (at) and each leaf's data (leafAt) ahead, at top (the
** next free entry of the stack from stack).  Returns 0 when no child is
** entered.  A lone entered lane is taken as it is (the order of one is
** that one); for several, the order's entered places are looked up, not
** tested one by one.  The same order as pushing every entered child
** and popping the first: that one could not be dropped when popped, since
** its entry is within the far limit the test just used.
*/
template <class N, class T, class E, class Ref, class At, class LeafAt>
RAYWALK_LOOP_INLINE int Descend(const N *n, const TraceRay *r, const T *nr, const E *stack, E *&top, E *next,
                                Ref ref, At at, LeafAt leafAt) {
  (void)stack;
  __m128 entry;
  const int mask = NodeLanesWithin(n, nr, r->tNear, r->tFar, &entry);
  if (!mask)
    return 0;
  int first;
  if ((mask & (mask - 1)) == 0) {
    /* The entry in hand's own entry is never read: only a popped one's is. */
    first = __builtin_ctz((unsigned)mask);
  } else {
    float entries[4];
    _mm_storeu_ps(entries, entry);
    const unsigned seq = kOrderedLanes.seq[n->order[nr->octant]][mask];
    first = (int)(seq & 3);
    unsigned rest = seq >> 2; /* at least one lane to push */
    do {
      const int l = (int)(rest & 3);
      assert(top < stack + kStack && "hierarchy deeper than the traversal stack");
      E &e = *top++;
      e.ref = ref(n, l);
      e.count = n->count[l];
      e.entry = entries[l];
      const void *ahead = e.count ? leafAt(e.ref, e.count) : at(e.ref);
      if (ahead)
        Prefetch(ahead);
      rest >>= 2;
    } while (rest != 1);
  }
  next->ref = ref(n, first);
  next->count = n->count[first];
  return 1;
}

/* Pops the next entry a hit found since it was pushed has not passed into
   *e (top: the next free entry of the stack from stack); 0 when the stack
   is empty. */
template <class E>
RAYWALK_LOOP_INLINE int Pop(const TraceRay *r, const E *stack, E *&top, E *e) {
  do {
    if (top == stack)
      return 0;
    *e = *--top;
  } while (e->entry > r->tFar);
  return 1;
}

/* The node step of a flat walk from entry e in hand (see Descend). */
template <class T, class LeafAt>
RAYWALK_LOOP_INLINE int FlatDescend(const TraceRay *r, const T *nr, const GeoPackedNode *nodes,
                                    const FlatEntry *stack, FlatEntry *&top, FlatEntry &e, LeafAt leafAt) {
  return Descend(
      nodes + e.ref, r, nr, stack, top, &e, [](const GeoPackedNode *n, int l) RAYWALK_LOOP_INLINE_LAMBDA { return n->child[l]; },
      [nodes](uint32_t i) RAYWALK_LOOP_INLINE_LAMBDA { return (const void *)(nodes + i); }, leafAt);
}

/* Walks on from entry e in hand of a walk of a flat hierarchy (stack its
   stack, top the stack's next free entry) with the ray's node terms nr:
   leaf(first, count) returns 0 to go on, else the answer, with which the
   walk stops, the leaf's entry left in e (so that a walk on may take it up
   again); 0 when the walk ends; leafAt as WalkFlatFrom's.  (WalkFlatFrom
   keeps a loop of its own: taken through this one, the walks of a
   surface's segment hierarchy compile to more instructions.) */
template <class T, class Leaf, class LeafAt>
RAYWALK_LOOP_INLINE int32_t WalkFlatOn(const TraceRay *r, const T *nr, const GeoPackedNode *nodes,
                                       FlatEntry *stack, FlatEntry *&top, FlatEntry &e, Leaf leaf, LeafAt leafAt) {
  for (;;) {
    const int32_t answer = e.count ? leaf(e.ref, e.count) : 0;
    if (answer)
      return answer;
    if (!e.count && FlatDescend(r, nr, nodes, stack, top, e, leafAt))
      continue;
    if (!Pop(r, stack, top, &e))
      return 0;
  }
}

/* Walks the subtree of inner node `at` of a flat hierarchy with the ray's
   node terms nr: leaf(first, count) returns 1 to end the walk (the answer
   then 1); leafAt(first, count) is the leaf data to ask for ahead, or null. */
template <class T, class Leaf, class LeafAt = NoLeafData>
RAYWALK_LOOP_INLINE int32_t WalkFlatFrom(const TraceRay *r, const T *nr, const GeoPackedNode *nodes, uint32_t at,
                                    Leaf leaf, LeafAt leafAt = LeafAt()) {
  FlatEntry stack[kStack], *top = stack;
  FlatEntry e = {at, 0, 0.0f};
  for (;;) {
    if (e.count) {
      if (leaf(e.ref, e.count))
        return 1;
    } else if (Descend(
                   nodes + e.ref, r, nr, stack, top, &e, [](const GeoPackedNode *n, int l) RAYWALK_LOOP_INLINE_LAMBDA { return n->child[l]; },
                   [nodes](uint32_t i) RAYWALK_LOOP_INLINE_LAMBDA { return (const void *)(nodes + i); }, leafAt)) {
      continue;
    }
    if (!Pop(r, stack, top, &e))
      return 0;
  }
}

/* Walks a linked hierarchy from root with the ray's node terms nr:
   leaf(pointer, count) returns 1 to end the walk; leafAt as WalkFlatFrom's. */
template <class T, class Leaf, class LeafAt = NoLeafData>
RAYWALK_LOOP_INLINE int32_t WalkLinkedFrom(const TraceRay *r, const T *nr, const GeoMult *root, Leaf leaf,
                                      LeafAt leafAt = LeafAt()) {
  if (!root)
    return 0;
  LinkEntry stack[kStack], *top = stack;
  LinkEntry e = {(void *)root, 0, 0.0f};
  for (;;) {
    if (e.count) {
      if (leaf(e.ref, e.count))
        return 1;
    } else if (e.ref && Descend(
                            (const GeoMult *)e.ref, r, nr, stack, top, &e,
                            [](const GeoMult *n, int l) RAYWALK_LOOP_INLINE_LAMBDA { return n->child[l]; },
                            [](void *p) RAYWALK_LOOP_INLINE_LAMBDA { return (const void *)p; }, leafAt)) {
      continue;
    }
    if (!Pop(r, stack, top, &e))
      return 0;
  }
}

/* A leaf of one triangle of a segment walk, from corner entry first,
   through the leaf form kernel. */
RAYWALK_LOOP_INLINE int32_t LoneLeaf(TraceRay *r, RayLeafKernel leaf, const GeoLeafGroup *block, GeoVert *const *corners,
                                     uint32_t first) {
  const uint32_t t = first / 3;
  return leaf(r, block + t / 4, (int32_t)(t & 3), corners + first);
}

/*
** A leaf of a segment walk from corner entry first: a leaf of one
** triangle goes to the leaf form kernel without the screen, which costs
** more than the kernel's first tests reject it by; a larger one goes
** through the screen sc (ScreenedLeaf).  The screen keeps every lane the
** kernel may accept, and the kernel writes nothing for a triangle it
** rejects, so the answers are the same either way.
*/
RAYWALK_LOOP_INLINE int32_t WalkLeaf(TraceRay *r, RayLeafKernel leaf, const Screen *sc, const GeoLeafGroup *block,
                                     GeoVert *const *corners, uint32_t first, uint32_t count) {
  if (count == 1)
    return LoneLeaf(r, leaf, block, corners, first);
  return ScreenedLeaf(r, leaf, sc, block, corners, first, count);
}

/*
** Walks a flat segment hierarchy from its root with the ray's node terms
** nr, its leaves through leaf block block's screen (WalkLeaf), the ray's
** screen terms made at the first leaf of more than one triangle the walk
** meets: a ray that meets none (as one that starts on a flat leaf's box
** and passes over it) makes none.  The walk up to that leaf and the walk
** on from it are two loops over one walk: the first leaves at that leaf
** (its one-triangle branch is WalkLeaf's), the second takes the leaf up
** again with the screen made, so that neither tests for the screen at a
** leaf.  Answers as WalkFlatFrom.
*/
template <class T>
RAYWALK_LOOP_INLINE int32_t WalkFlatScreened(TraceRay *r, const T *nr, const GeoPackedNode *nodes,
                                             RayLeafKernel leaf, const GeoLeafGroup *block, GeoVert *const *corners) {
  const int32_t kScreenFirst = -1;
  auto leafAt = [block](uint32_t first, uint32_t) RAYWALK_LOOP_INLINE_LAMBDA {
    return (const void *)(block + first / 12);
  };
  FlatEntry stack[kStack], *top = stack;
  FlatEntry e = {0, 0, 0.0f};
  const int32_t answer = WalkFlatOn(
      r, nr, nodes, stack, top, e,
      [&](uint32_t first, uint32_t count) RAYWALK_LOOP_INLINE_LAMBDA {
        return count == 1 ? (int32_t)(LoneLeaf(r, leaf, block, corners, first) != 0) : kScreenFirst;
      },
      leafAt);
  if (answer != kScreenFirst)
    return answer;
  Screen sc;
  ScreenSet(&sc, r);
  return WalkFlatOn(
      r, nr, nodes, stack, top, e,
      [&](uint32_t first, uint32_t count) RAYWALK_LOOP_INLINE_LAMBDA {
        return (int32_t)(WalkLeaf(r, leaf, &sc, block, corners, first, count) != 0);
      },
      leafAt);
}

#undef RAYWALK_LOOP_INLINE
#undef RAYWALK_LOOP_INLINE_LAMBDA

}  // namespace raywalk

#endif
