/*
** Intrusive doubly linked lists, an incremental sort and the shared
** pseudo-random generator (unit util).
**
** An EList header holds two overlapping sentinels: the head sentinel is the
** header itself (its successor is head) and the tail sentinel starts at the
** header's second field (its successor is the null tail, its predecessor
** tailPred).  Listed records begin with an ENode.  A node in no list has
** both links null.  Walk a list as
**
**     for (n = list->head; n->succ; n = n->succ) ...
*/
#ifndef BREVIK_ELIST_H
#define BREVIK_ELIST_H

#include <stddef.h>
#include <stdint.h>

#include "brevik/export.h"

BREVIK_BEGIN_DECLS

typedef struct ENode {
  struct ENode *succ;
  struct ENode *pred;
} ENode;

typedef struct EList {
  ENode *head;
  ENode *tail;      /* always null: the tail sentinel's successor */
  ENode *tailPred;
} EList;

/* Node of a list kept in ascending sequence order by InsertSeq. */
typedef struct ESeqNode {
  ENode   node;
  int32_t seq;
} ESeqNode;

/* The sentinels overlap the header; this layout is what makes them work. */
#ifdef __cplusplus
static_assert(offsetof(ENode, succ) == 0 && offsetof(ENode, pred) == sizeof(void *), "ENode layout");
static_assert(offsetof(EList, tail) == sizeof(void *) && offsetof(EList, tailPred) == 2 * sizeof(void *), "EList layout");
#else
_Static_assert(offsetof(ENode, succ) == 0 && offsetof(ENode, pred) == sizeof(void *), "ENode layout");
_Static_assert(offsetof(EList, tail) == sizeof(void *) && offsetof(EList, tailPred) == 2 * sizeof(void *), "EList layout");
#endif

/* Compare callback of the list sort: negative, zero or positive. */
typedef int (*EListCompare)(const void *a, const void *b);

/* NewList: makes the header an empty list. */
BREVIK_API void NewList(EList *list);

/* AddHead, AddTail: link node first or last. */
BREVIK_API void AddHead(EList *list, ENode *node);
BREVIK_API void AddTail(EList *list, ENode *node);

/* Insert: links node after `after`, or first when after is null. */
BREVIK_API void Insert(EList *list, ENode *node, ENode *after);

/*
** InsertSeq: links node after the last node whose sequence number is less
** than or equal to its own, so equal numbers keep their insertion order.
*/
BREVIK_API void InsertSeq(EList *list, ESeqNode *node);

/* RemHead, RemTail: unlink and return the first or last node; null when empty. */
BREVIK_API ENode *RemHead(EList *list);
BREVIK_API ENode *RemTail(EList *list);

/*
** Remove: unlinks node from whatever list holds it and clears its links.  A
** node without both links prints the failed-check line "bad ENode in
** Remove()" and only has its links cleared.
*/
BREVIK_API void Remove(ENode *node);

/*
** MoveList: dst takes all of src's nodes and src becomes empty; for an empty
** src, dst is made empty.  Nodes dst held before are abandoned.
*/
BREVIK_API void MoveList(EList *dst, EList *src);

/* AppendList: moves src's nodes, in order, after dst's last node; src becomes empty. */
BREVIK_API void AppendList(EList *dst, EList *src);

/* EListCount: number of nodes. */
BREVIK_API int32_t EListCount(const EList *list);

/* EListByIndex: the node at a zero-based index; null when out of range. */
BREVIK_API ENode *EListByIndex(const EList *list, int32_t index);

/* EListSort: stable merge sort of the nodes in place. */
BREVIK_API void EListSort(EList *list, EListCompare compare);

/* EListIsSame: 1 when both lists have the same length and each pair of nodes compares 0. */
BREVIK_API int32_t EListIsSame(const EList *a, const EList *b, EListCompare compare);

/* EListHasCycle: 1 when following successors from head never reaches the tail sentinel. */
BREVIK_API int32_t EListHasCycle(const EList *list);

/*
** Incremental sort of a pointer array: every SortStep makes at most one
** comparison, so a long sort can be spread over idle time.  The array must
** not change between steps.
*/
typedef struct Sort Sort;
typedef int (*SortCompare)(const void *a, const void *b, void *data);

/*
** SortCreate: a new sort state over count pointers of array.  Out of memory
** raises 0x80000002 into the caller's frame; null when no frame takes it.
*/
BREVIK_API Sort *SortCreate(void **array, int32_t count, SortCompare compare, void *data);

/* SortStep: one step; 1 while work remains, 0 once the array is sorted (and on every later call). */
BREVIK_API int32_t SortStep(Sort *sort);

/* SortDestroy: releases the state; the array stays as far as it got.  Null does nothing. */
BREVIK_API void SortDestroy(Sort *sort);

/*
** The process-wide minimal standard generator (multiplier 16807, modulus
** 2^31 - 1).  Its state is 1 at load and in 1 to 2147483646 after a step.
*/

/* SeedRandom: sets the state to seed (1 when seed is below 2); returns the previous state. */
BREVIK_API int32_t SeedRandom(int32_t seed);

/* IRandom: one step; then an integer in 0 to n-1, or 0 when n < 1. */
BREVIK_API int32_t IRandom(int32_t n);

/* FRandom: one step; the state times 2^-31 in single precision, below 1 (the
** largest states, which round up to 1, give the largest float below 1). */
BREVIK_API float FRandom(void);

/* ZRandom: one step; a value from -1 to below 1. */
BREVIK_API float ZRandom(void);

/* NextRandom: one step on the caller's state (below 1 counts as 1), as FRandom. */
BREVIK_API float NextRandom(int32_t *state);

/* ThreadFRandom: as FRandom, from a state of the calling thread's own, seeded
   on the thread's first call by one step of the shared state.  For values that
   need only be uniform (dithers, sample jitter) drawn by many threads at once:
   they neither wait on one another nor share a cache line.  No result codes,
   nothing armed. */
BREVIK_API float ThreadFRandom(void);

BREVIK_END_DECLS

#endif
