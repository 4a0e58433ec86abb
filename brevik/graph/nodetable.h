/*
** The node tables of the link graphs (unit graph): open addressing with
** linear probing over {hash, node} slots, at most three quarters full, so a
** lookup compares hashes in one run of slots and visits a node only when
** its hash matches (a chained table visits every node of its bucket).  The
** slot of a hash is taken from its high bits after a Fibonacci mix, so
** clients' hashes with weak low bits spread as well.  Removal shifts the
** following run back (no tombstones).
**
** The table only grows: room for a count it held once stays, so the undo
** system can put back any node it took out without an allocation (callers
** reserve before they add).  Not locked: one writer, or many readers.
*/
#ifndef BREVIK_GRAPH_NODETABLE_H
#define BREVIK_GRAPH_NODETABLE_H

#include <stdint.h>
#include <string.h>

#include "brevik/heap.h"

struct HyGraphNode;

struct NodeSlot {
  HyGraphNode *node; /* null: empty */
  uint32_t hash;
};

struct NodeTable {
  NodeSlot *slots;
  uint32_t capacity; /* 0 or a power of two */
  uint32_t count;
  uint32_t shift;    /* 32 - log2(capacity) */
};

static inline uint32_t NodeTableHome(const NodeTable *t, uint32_t h) {
  return (uint32_t)(h * 0x9E3779B9u) >> t->shift;
}

/* Releases the slots (the nodes are the caller's). */
static inline void NodeTableFree(NodeTable *t) {
  if (t->slots)
    FreeHeap(t->slots, sizeof(NodeSlot) * t->capacity);
  memset(t, 0, sizeof *t);
}

/* The node of hash h for which match(node) holds, or null. */
template <class Match> static inline HyGraphNode *NodeTableFind(const NodeTable *t, uint32_t h, Match match) {
  if (!t->count)
    return nullptr;
  uint32_t mask = t->capacity - 1;
  for (uint32_t i = NodeTableHome(t, h);; i = (i + 1) & mask) {
    const NodeSlot &s = t->slots[i];
    if (!s.node)
      return nullptr;
    if (s.hash == h && match(s.node))
      return s.node;
  }
}

static inline void NodeTablePut(NodeTable *t, HyGraphNode *node, uint32_t h) {
  uint32_t mask = t->capacity - 1, i = NodeTableHome(t, h);
  while (t->slots[i].node)
    i = (i + 1) & mask;
  t->slots[i].node = node;
  t->slots[i].hash = h;
  t->count++;
}

/* Makes room for n nodes; raises 0x80000002 (the table is then unchanged). */
static inline void NodeTableReserve(NodeTable *t, uint32_t n) {
  if ((uint64_t)n * 4 <= (uint64_t)t->capacity * 3)
    return;
  uint32_t capacity = t->capacity ? t->capacity : 16, shift = t->capacity ? t->shift : 28;
  while ((uint64_t)n * 4 > (uint64_t)capacity * 3) {
    capacity *= 2;
    shift--;
  }
  NodeTable bigger = {(NodeSlot *)StdAlloc(sizeof(NodeSlot) * capacity), capacity, 0, shift};
  for (uint32_t i = 0; i < t->capacity; i++)
    if (t->slots[i].node)
      NodeTablePut(&bigger, t->slots[i].node, t->slots[i].hash);
  NodeTableFree(t);
  *t = bigger;
}

/* Adds node under hash h; the room was reserved (else it is made now, which may raise). */
static inline void NodeTableAdd(NodeTable *t, HyGraphNode *node, uint32_t h) {
  NodeTableReserve(t, t->count + 1);
  NodeTablePut(t, node, h);
}

/* Removes node (found under hash h); 1 when it was there. */
static inline int NodeTableRemove(NodeTable *t, const HyGraphNode *node, uint32_t h) {
  if (!t->count)
    return 0;
  uint32_t mask = t->capacity - 1, j = NodeTableHome(t, h);
  while (t->slots[j].node != node) {
    if (!t->slots[j].node)
      return 0;
    j = (j + 1) & mask;
  }
  /* Shift back every following slot whose probe run passes the hole. */
  for (uint32_t k = (j + 1) & mask; t->slots[k].node; k = (k + 1) & mask) {
    uint32_t home = NodeTableHome(t, t->slots[k].hash);
    if (((k - home) & mask) >= ((k - j) & mask)) {
      t->slots[j] = t->slots[k];
      j = k;
    }
  }
  t->slots[j].node = nullptr;
  t->count--;
  return 1;
}

/* Calls f(node) for each node in slot order; f must not add or remove nodes. */
template <class F> static inline void NodeTableEach(const NodeTable *t, F f) {
  for (uint32_t i = 0; i < t->capacity; i++)
    if (t->slots[i].node)
      f(t->slots[i].node);
}

/* Empties the table, keeping its room. */
static inline void NodeTableClear(NodeTable *t) {
  if (t->slots)
    memset(t->slots, 0, sizeof(NodeSlot) * t->capacity);
  t->count = 0;
}

#endif
