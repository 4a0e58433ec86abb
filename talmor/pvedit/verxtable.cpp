/*
** Vertex tables, the ordered point tree beneath them, the point equality
** test and the positional sort of point arrays.
**
** The tree splits space at one coordinate per inner node and keeps up to
** 32 entries per leaf, sorted along the leaf's axis, so that adding costs a
** short shift and a split cuts the sorted bucket at its median without a
** sort.  Insertion and search walk the tree in loops, not by recursion: a
** tree of coincident entries grows about one level per 16 entries, and its
** 4096 levels then cost no stack.  Only positions within FCompare's
** tolerance of a split plane visit both sides of a node.
*/
#include <assert.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <brevik/bboxops.h>
#include <brevik/ckpt.h>
#include <brevik/heap.h>

#include "mesh/meshint.h"
#include "pvedit/pveditint.h"
#include "talmor/pvmath.h"

namespace {

/* The coordinates of an entry, copied (keys may answer from scratch storage). */
int32_t KeyOf(VerxKeyFunc key, void *entry, float *out) {
  int32_t n = 3;
  const float *k = key(entry, &n);
  if (!k)
    return 0;
  if (n < 1 || n > 3)
    n = 3;
  out[0] = k[0];
  out[1] = n > 1 ? k[1] : 0.0f;
  out[2] = n > 2 ? k[2] : 0.0f;
  return n;
}

/* Step 4 of an insertion: the entry goes after the entries at or below its coordinate. */
void LeafPut(VerxLeaf *leaf, void *entry, const float *k) {
  int32_t axis = (int32_t)(leaf->node.flags & VERX_AXIS_MASK);
  int32_t i = leaf->node.count;
  while (i > 0 && leaf->coords[i - 1][axis] > k[axis]) {
    leaf->bucket[i] = leaf->bucket[i - 1];
    memcpy(leaf->coords[i], leaf->coords[i - 1], sizeof leaf->coords[i]);
    i--;
  }
  leaf->bucket[i] = entry;
  memcpy(leaf->coords[i], k, sizeof leaf->coords[i]);
  leaf->node.count++;
}

/* Refills a leaf from n entries and their coordinates: the axis of the largest extent first. */
void FillLeaf(VerxLeaf *leaf, void *const *entries, const float (*coords)[3], int32_t n,
              int32_t comps) {
  float lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
  for (int32_t i = 0; i < n; i++)
    for (int j = 0; j < 3; j++) {
      lo[j] = i ? fminf(lo[j], coords[i][j]) : coords[i][j];
      hi[j] = i ? fmaxf(hi[j], coords[i][j]) : coords[i][j];
    }
  float e[3] = {hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]};
  uint32_t axis;
  if (comps == 2)
    axis = e[1] >= e[0] ? 1 : 0;
  else if (e[0] > e[1] && e[0] > e[2])
    axis = 0;
  else if (e[1] > e[0] && e[1] > e[2])
    axis = 1;
  else
    axis = 2;
  leaf->node.flags = VERX_LEAF | axis;
  leaf->node.count = 0;
  leaf->comps = comps;
  for (int32_t i = 0; i < n && i < VERX_BUCKET; i++)
    LeafPut(leaf, entries[i], coords[i]);
}

void NodeFreeArm(void *node) { VerxTreeFree((VerxNode *)node); }

/*
** Splits a full leaf at its median: the new inner node (its above child the
** leaf, refilled with the upper 16, its below child a new leaf of the lower
** 16).  When memory runs out the leaf is left as it was and the failure is
** raised (null when no frame takes it).
*/
VerxNode *Split(VerxLeaf *leaf) {
  VerxNode *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  VerxInner *inner = (VerxInner *)VerxTreeNewInner(leaf->node.key);
  CkptArm1(0, NodeFreeArm, inner);
  VerxLeaf *low = (VerxLeaf *)VerxTreeNewLeaf(leaf->node.key);
  CkptArm1(0, NodeFreeArm, low);
  uint32_t axis = leaf->node.flags & VERX_AXIS_MASK;
  void *entries[VERX_BUCKET];
  float coords[VERX_BUCKET][3];
  memcpy(entries, leaf->bucket, sizeof entries);
  memcpy(coords, leaf->coords, sizeof coords);
  inner->node.flags = axis;
  inner->split = (coords[15][axis] + coords[16][axis]) * 0.5f;
  inner->above = &leaf->node;
  inner->below = &low->node;
  FillLeaf(low, entries, coords, 16, leaf->comps);
  FillLeaf(leaf, entries + 16, coords + 16, 16, leaf->comps);
  made = &inner->node;
  CkptEnd();
  return made;
}

/* The depth of the search's pending stack: one entry per inner node of a path. */
constexpr int32_t kPending = VERX_MAX_DEPTH + 8;

}  // namespace

extern "C" {

/* ---- The point tree ---------------------------------------------------------------------- */

/* VerxTreeNewLeaf: takes (key); an empty leaf (axis 0, count 0).  Raises 0x80000002. */
VerxNode *VerxTreeNewLeaf(VerxKeyFunc key) {
  VerxLeaf *leaf = (VerxLeaf *)StdAlloc(sizeof(VerxLeaf));
  leaf->node.flags = VERX_LEAF;
  leaf->node.key = key;
  return &leaf->node;
}

/* VerxTreeNewInner: takes (key); an inner node without children.  Raises 0x80000002. */
VerxNode *VerxTreeNewInner(VerxKeyFunc key) {
  VerxInner *inner = (VerxInner *)StdAlloc(sizeof(VerxInner));
  inner->node.key = key;
  return &inner->node;
}

/* VerxTreeFree: takes (subtree); frees every node of it.  Null does nothing. */
void VerxTreeFree(VerxNode *node) {
  /* Inner nodes are unlinked from the top: the below child is kept on a
  ** chain through the freed node's own above field, so no stack is needed. */
  VerxNode *pending = node;
  while (pending) {
    VerxNode *n = pending;
    if (n->flags & VERX_LEAF) {
      pending = NULL;
      FreeHeap(n, sizeof(VerxLeaf));
      continue;
    }
    VerxInner *in = (VerxInner *)n;
    if (in->below && !(in->below->flags & VERX_LEAF)) {
      /* Rotate: the below subtree's root takes this node's place, this node keeps the rest. */
      VerxInner *b = (VerxInner *)in->below;
      in->below = b->above;
      b->above = n;
      pending = &b->node;
      continue;
    }
    if (in->below)
      FreeHeap(in->below, sizeof(VerxLeaf));
    pending = in->above;
    FreeHeap(in, sizeof(VerxInner));
  }
}

/*
** VerxTreeFill: takes (leaf, entries, n, 0 to 32); refills the leaf: its
** axis from the entries' extents (planar keys: y when its extent is at
** least x's; else x or y when strictly largest, otherwise z), then the
** entries in their order.  Entries without a key are left out.
*/
void VerxTreeFill(VerxNode *node, void *const *entries, int32_t n) {
  void *kept[VERX_BUCKET];
  float coords[VERX_BUCKET][3];
  int32_t m = 0, comps = 0;
  for (int32_t i = 0; i < n && m < VERX_BUCKET; i++) {
    int32_t c = KeyOf(node->key, entries[i], coords[m]);
    if (!c)
      continue;
    if (!comps)
      comps = c;
    kept[m++] = entries[i];
  }
  FillLeaf((VerxLeaf *)node, kept, coords, m, comps ? comps : 3);
}

/*
** VerxTreeInsert: takes (subtree, entry, depth of its root); the new root.
** Inner nodes send the entry below when their split is greater than its
** coordinate, else above; a full leaf splits first.  Raises 0x80000000
** (nothing changed) when the entry's leaf would lie below level 4096.  A
** split without memory leaves the subtree as it was, without the entry, and
** raises 0x80000002 (with no frame open, the subtree is returned so).
*/
VerxNode *VerxTreeInsert(VerxNode *node, void *entry, int32_t depth) {
  float k[3];
  int32_t comps = node ? KeyOf(node->key, entry, k) : 0;
  if (!comps)
    return node;
  VerxNode *root = node;
  VerxNode **slot = &root;
  for (;;) {
    if (depth > VERX_MAX_DEPTH)
      CkptRecover(KXe_FAILED);
    VerxNode *cur = *slot;
    int32_t axis = (int32_t)(cur->flags & VERX_AXIS_MASK);
    if (!(cur->flags & VERX_LEAF)) {
      VerxInner *in = (VerxInner *)cur;
      slot = in->split > k[axis] ? &in->below : &in->above;
      depth++;
      continue;
    }
    VerxLeaf *leaf = (VerxLeaf *)cur;
    if (!leaf->node.count)
      leaf->comps = comps;
    if (leaf->node.count < VERX_BUCKET) {
      LeafPut(leaf, entry, k);
      return root;
    }
    /* The entry ends two levels down, in one of the halves: refuse before splitting. */
    if (depth + 2 > VERX_MAX_DEPTH)
      CkptRecover(KXe_FAILED);
    VerxNode *inner = Split(leaf);
    if (!inner)
      return root;
    *slot = inner;
    depth++;
  }
}

/*
** VerxTreeSearch: takes (subtree, float position, axis mask, match test or
** null, its data); the first entry that matches in visiting order (above
** before below wherever both are visited), or null.  Raises nothing.
*/
void *VerxTreeSearch(VerxNode *node, const float *p, uint32_t mask, VerxMatchFunc match,
                     void *data) {
  if (!node || !p)
    return NULL;
  /* Pending below subtrees with their masks (three bits) in the low pointer bits. */
  uintptr_t pending[kPending];
  int32_t top = 0;
  pending[top++] = (uintptr_t)node | (mask & 7u);
  while (top > 0) {
    uintptr_t item = pending[--top];
    VerxNode *n = (VerxNode *)(item & ~(uintptr_t)7);
    uint32_t m = (uint32_t)(item & 7u);
    while (!(n->flags & VERX_LEAF)) {
      VerxInner *in = (VerxInner *)n;
      int32_t axis = (int32_t)(in->node.flags & VERX_AXIS_MASK);
      int c = FCompare(in->split, p[axis]);
      uint32_t bit = 1u << axis;
      if (c == 0)
        m |= bit;
      else
        m &= ~bit;
      if (m) {
        if (top < kPending)
          pending[top++] = (uintptr_t)in->below | m;
        n = in->above;
      } else {
        n = c > 0 ? in->below : in->above;
      }
    }
    VerxLeaf *leaf = (VerxLeaf *)n;
    for (int32_t i = 0; i < leaf->node.count; i++) {
      const float *k = leaf->coords[i];
      if (match ? match(leaf->bucket[i], k, p, data) != 0 : FVecEqual(k, p, leaf->comps) != 0)
        return leaf->bucket[i];
    }
  }
  return NULL;
}

/* ---- Vertex tables ----------------------------------------------------------------------- */

/*
** VerxKeyVertex: takes (point, out count); writes 3 and returns the point's
** float position: in its own mesh when that is an instance, else from the
** mesh's point-position meta-data; null for a point without one.
*/
const float *VerxKeyVertex(void *entry, int32_t *count) {
  Vertex *v = (Vertex *)entry;
  if (count)
    *count = 3;
  Mesh *mesh = v->hdr.mesh;
  if (MeshInstSource(mesh))
    return MeshVertexPosV(mesh, v);
  MeshPointPositions *pp = MeshPPValidate(mesh);
  return pp ? MeshPPositionV(pp, mesh, v) : MeshVertexPosV(mesh, v);
}

/*
** VerxTableCreateKeyed: takes (type list or null, key); a new empty table
** with that key and the tolerance off.  Raises 0x80000002, nothing kept.
*/
VerxTable *VerxTableCreateKeyed(const uint32_t *types, VerxKeyFunc key) {
  VerxTable *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  VerxTable *t = (VerxTable *)StdAlloc(sizeof(VerxTable));
  CkptArm2PS(0, StdFreeArm, t, sizeof(VerxTable));
  t->types = types;
  t->key = key;
  t->root = VerxTreeNewLeaf(key);
  made = t;
  CkptEnd();
  return made;
}

/* VerxTableCreate: takes (type list or null); a table with the standard point key. */
VerxTable *VerxTableCreate(const uint32_t *types) {
  return VerxTableCreateKeyed(types, VerxKeyVertex);
}

/* VerxTableDestroy: takes (table); frees its tree and the record.  Null does nothing. */
void VerxTableDestroy(VerxTable *table) {
  if (!table)
    return;
  VerxTreeFree(table->root);
  FreeHeap(table, sizeof(VerxTable));
}

/*
** VerxTableAdd: takes (table, entry); 1 after inserting the entry at depth
** 0 and keeping the new root.  Raises as VerxTreeInsert.
*/
int32_t VerxTableAdd(VerxTable *table, void *entry) {
  table->root = VerxTreeInsert(table->root, entry, 0);
  return 1;
}

/*
** VerxTableClear: takes (table); 1 after replacing the tree by a new empty
** leaf of the table's key and freeing the old one.  Raises 0x80000002 with
** the table as it was.
*/
int32_t VerxTableClear(VerxTable *table) {
  VerxNode *fresh = VerxTreeNewLeaf(table->key);
  VerxNode *old = table->root;
  table->root = fresh;
  VerxTreeFree(old);
  return 1;
}

/* VerxTableSetTolerance: takes (table, on flag, tolerance); stores both. */
void VerxTableSetTolerance(VerxTable *table, uint32_t on, double tolerance) {
  table->toleranceOn = on;
  table->tolerance = tolerance;
}

}  // extern "C"

namespace {

/* Whether the values of the maps of one type code (0: every map) let a and b merge. */
int32_t MapsAgree(Mesh *mesh, uint32_t type, Vertex *a, Vertex *b, int32_t *oneSided) {
  uint32_t n = VMapCount(mesh, type);
  for (uint32_t i = 0; i < n; i++) {
    VMap *map = VMapByIndex(mesh, type, (int32_t)i);
    if (!map)
      continue;
    const float *va = VMapGet(map, a), *vb = VMapGet(map, b);
    if (va && vb) {
      if (!FVecEqual(va, vb, VMapDimension(map)))
        return 0;
    } else if (va || vb) {
      uint32_t t = VMapType(map);
      if (t == VMAP_MORF || t == VMAP_SPOT)
        return 0;
      *oneSided = 1;
    }
  }
  return 1;
}

/* 0 when a listed map refuses the merge, else 2, or 1 for a value on one side only. */
int32_t ListAgrees(Mesh *mesh, const uint32_t *types, Vertex *a, Vertex *b) {
  int32_t oneSided = 0;
  if (!types[0])
    return MapsAgree(mesh, 0, a, b, &oneSided) ? 2 - oneSided : 0;
  for (const uint32_t *t = types; *t; t++)
    if (!MapsAgree(mesh, *t, a, b, &oneSided))
      return 0;
  return 2 - oneSided;
}

struct FindTest {
  VerxTable *table;
  Vertex *query;
  float at[3];
};

int32_t FindMatch(void *entry, const float *, const float *, void *data) {
  FindTest *f = (FindTest *)data;
  Vertex *e = (Vertex *)entry;
  Mesh *mesh = f->query->hdr.mesh;
  float pe[3];
  const float *v = MeshVertexPosV(mesh, e);
  if (!v)
    return 0;
  memcpy(pe, v, sizeof pe);
  if (!FVecEqual(f->at, pe, 3))
    return 0;
  return !f->table->types || ListAgrees(mesh, f->table->types, f->query, e) != 0;
}

/* The position lookup's test: the table and the key's component count. */
struct PosTest {
  const VerxTable *table;
  int32_t comps;
};

int32_t FindPosMatch(void *, const float *k, const float *p, void *data) {
  const PosTest *f = (const PosTest *)data;
  if (!f->table->toleranceOn)
    return FVecEqual(k, p, f->comps);
  for (int i = 0; i < f->comps; i++)
    if (fabs((double)(k[i] - p[i])) > f->table->tolerance)
      return 0;
  return 1;
}

/* The process-wide state of SortVertexArray's comparison. */
Mesh *gSortMesh;
int32_t gSortAxis;
#ifndef NDEBUG
int gSortBusy;
#endif

const float *SortPos(Vertex *v) {
  Mesh *own = v->hdr.mesh;
  Mesh *m = gSortMesh && MeshInstRoot(own) == MeshInstRoot(gSortMesh) ? gSortMesh : own;
  return MeshVertexPosV(m, v);
}

/* Decreasing coordinate; reads floats only and never raises (it runs under qsort). */
int CompareDescending(const void *pa, const void *pb) {
  const float *a = SortPos(*(Vertex *const *)pa), *b = SortPos(*(Vertex *const *)pb);
  float ca = a ? a[gSortAxis] : 0.0f, cb = b ? b[gSortAxis] : 0.0f;
  return ca < cb ? 1 : ca > cb ? -1 : 0;
}

}  // namespace

extern "C" {

/*
** VerxTableFind: takes (table, point); the first entry at the point's
** position whose listed map values agree (see the header), or null.
*/
void *VerxTableFind(VerxTable *table, Vertex *vertex) {
  if (!table || !vertex)
    return NULL;
  FindTest f;
  f.table = table;
  f.query = vertex;
  const float *q = MeshVertexPosV(vertex->hdr.mesh, vertex);
  if (!q)
    return NULL;
  memcpy(f.at, q, sizeof f.at);
  float key[3];
  if (!KeyOf(table->key, vertex, key))
    return NULL;
  return VerxTreeSearch(table->root, key, 0, FindMatch, &f);
}

/*
** VerxTableFindPos: takes (table, float position); the first entry at it
** (within the absolute tolerance when on), or null.
*/
void *VerxTableFindPos(VerxTable *table, const float *position) {
  if (!table || !position)
    return NULL;
  VerxNode *root = table->root;
  /* The component count of the tree's keys: that of its first leaf. */
  VerxNode *n = root;
  while (!(n->flags & VERX_LEAF))
    n = ((VerxInner *)n)->above;
  int32_t comps = n->count ? ((VerxLeaf *)n)->comps : 3;
  PosTest f = {table, comps};
  return VerxTreeSearch(root, position, 0, FindPosMatch, &f);
}

/* VertexEqual: takes (mesh, a, b, type list or null); 0, 1 or 2 (see the header). */
int32_t VertexEqual(Mesh *mesh, Vertex *a, Vertex *b, const uint32_t *types) {
  const float *pa = MeshVertexPosV(mesh, a), *pb = MeshVertexPosV(mesh, b);
  float fa[3] = {0, 0, 0}, fb[3] = {0, 0, 0};
  if (pa)
    memcpy(fa, pa, sizeof fa);
  if (pb)
    memcpy(fb, pb, sizeof fb);
  if (!FVecEqual(fa, fb, 3))
    return 0;
  if (!types)
    return 2;
  return ListAgrees(mesh, types, a, b);
}

/* SortVertexArray: takes (mesh, points, count); sorts them (see the header). */
void SortVertexArray(Mesh *mesh, Vertex **vertices, uint32_t count) {
  if (!count || !vertices)
    return;
#ifndef NDEBUG
  assert(!gSortBusy && "SortVertexArray entered twice");
  gSortBusy = 1;
#endif
  gSortMesh = mesh;
  BBox box;
  for (uint32_t i = 0; i < count; i++) {
    const float *p = SortPos(vertices[i]);
    FVector f = {0, 0, 0};
    if (p)
      f = FVector{p[0], p[1], p[2]};
    if (i == 0)
      BBoxInitF(&box, &f);
    else
      BBoxExpandF(&box, &f);
  }
  BBoxSetExtent(&box);
  gSortAxis = AxisMaxExtent((const Vector *)box.extent);
  qsort(vertices, count, sizeof(Vertex *), CompareDescending);
#ifndef NDEBUG
  gSortBusy = 0;
#endif
}

}  // extern "C"
