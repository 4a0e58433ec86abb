/*
** UV polygon trees: a quadtree over the surface polygons of a UV map by
** their UV boxes, built lazily from its list of unplaced items.
**
** The quadtree threads caller items (records whose first field is the next
** link) through its nodes and never copies them.  A node of five items or
** more splits about its box's centre into four quadrants (q = 1 right of
** the centre in u, + 2 above it in v); an item that straddles a centre line
** by more than 15 % of the node's largest extent stays in the node, and
** small children are merged back while the node holds few items.  The
** build runs once, under the quadtree's lock, with the built flag
** published by release; readers take no lock.  Each polygon's UV box is
** made when its item is added, so a re-sort reuses it.  Recursion stops at depth
** 100 (the root is level 1).
**
** The UV tree itself is used from one thread at a time by its owner.
*/
#include <math.h>
#include <string.h>

#include <brevik/avb.h>
#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/mt.h>
#include <brevik/umath.h>

#include "mesh/meshint.h"
#include "pvmath/pvint.h"
#include "talmor/poly.h"

namespace {

const int32_t kLeafItems = 5;     /* a node of fewer items stays a leaf */
const int32_t kMaxLevel = 100;    /* deepest level built, the root being 1 */
const double kStraddle = 0.15;

void *Next(const void *item) { return *(void *const *)item; }
void Push(void **head, void *item) {
  *(void **)item = *head;
  *head = item;
}

uint32_t IsBuilt(const UVQuadTree *t) { return __atomic_load_n(&t->built, __ATOMIC_ACQUIRE); }

/* Four zero-filled nodes for a split, made before any item moves (a failure frees those made). */
void MakeSpares(UVQuadNode *spare[4]) {
  UVQuadNode *volatile made[4] = {NULL, NULL, NULL, NULL};
  if (CKPT_BEGIN()) {
    for (int q = 0; q < 4; q++)
      if (made[q])
        FreeHeap(made[q], sizeof(UVQuadNode));
    CkptPropagate();
    return;
  }
  for (int q = 0; q < 4; q++) {
    made[q] = (UVQuadNode *)StdAlloc(sizeof(UVQuadNode));
    memset(made[q], 0, sizeof(UVQuadNode));
  }
  CkptEnd();
  for (int q = 0; q < 4; q++)
    spare[q] = made[q];
}

/* Moves the items of the node's subtree onto the root chain, freeing every node below it. */
void Flatten(UVQuadTree *t, UVQuadNode *n) {
  for (void *e = n->items; e;) {
    void *next = Next(e);
    Push(&t->root.items, e);
    e = next;
  }
  n->items = NULL;
  for (int q = 0; q < 4; q++)
    if (n->child[q]) {
      Flatten(t, n->child[q]);
      FreeHeap(n->child[q], sizeof(UVQuadNode));
      n->child[q] = NULL;
    }
  n->childCount = 0;
}

void FlattenArm(void *tree) {
  UVQuadTree *t = (UVQuadTree *)tree;
  for (int q = 0; q < 4; q++)
    if (t->root.child[q]) {
      Flatten(t, t->root.child[q]);
      FreeHeap(t->root.child[q], sizeof(UVQuadNode));
      t->root.child[q] = NULL;
    }
  t->root.childCount = 0;
}

void BuildNode(UVQuadTree *t, UVQuadNode *n) {
  if (!n || !n->items)
    return;
  if (++t->depth > kMaxLevel) {
    t->depth--;
    return;
  }
  float scratch[6];
  int32_t count = 0;
  for (void *e = n->items; e; e = Next(e), count++) {
    const float *b = t->bounds(t->client, e, scratch);
    for (int k = 0; k < 3; k++) {
      if (!count || b[k] < n->box[k])
        n->box[k] = b[k];
      if (!count || b[k + 3] > n->box[k + 3])
        n->box[k + 3] = b[k + 3];
    }
  }
  if (count < kLeafItems || FVecEqual(n->box, n->box + 3, 3)) {
    t->depth--;
    return;
  }
  double E = 0, cu = ((double)n->box[0] + n->box[3]) / 2, cv = ((double)n->box[1] + n->box[4]) / 2;
  for (int k = 0; k < 3; k++)
    if (fabs((double)n->box[k] - n->box[k + 3]) > fabs(E))
      E = (double)n->box[k] - n->box[k + 3];
  const double limit = kStraddle * fabs(E);
  UVQuadNode *spare[4] = {NULL, NULL, NULL, NULL};
  MakeSpares(spare);
  void *list = n->items;
  n->items = NULL;
  int32_t stayed = 0, tally[4] = {0, 0, 0, 0};
  while (list) {
    void *e = list;
    list = Next(e);
    const float *b = t->bounds(t->client, e, scratch);
    double du = ((double)b[0] + b[3]) / 2 - cu, dv = ((double)b[1] + b[4]) / 2 - cv;
    double hu = ((double)b[3] - b[0]) / 2, hv = ((double)b[4] - b[1]) / 2;
    if (hu - fabs(du) > limit || hv - fabs(dv) > limit) {
      Push(&n->items, e);
      stayed++;
      continue;
    }
    int q = (du > 0 ? 1 : 0) + (dv > 0 ? 2 : 0);
    if (!n->child[q]) {
      n->child[q] = spare[q];
      spare[q] = NULL;
      n->child[q]->parent = n;
      n->childCount++;
    }
    Push(&n->child[q]->items, e);
    tally[q]++;
  }
  for (int q = 0; q < 4; q++)
    if (spare[q])
      FreeHeap(spare[q], sizeof(UVQuadNode));
  /* Single-item children go back while the node holds fewer than 4 items. */
  while (stayed < 4) {
    int best = -1;
    for (int q = 0; q < 4; q++)
      if (n->child[q] && tally[q] < 8 && (best < 0 || tally[q] < tally[best]))
        best = q;
    if (best < 0 || tally[best] > 1 || stayed + tally[best] > 4)
      break;
    UVQuadNode *c = n->child[best];
    if (c->items)
      Push(&n->items, c->items);
    stayed += tally[best];
    FreeHeap(c, sizeof(UVQuadNode));
    n->child[best] = NULL;
    n->childCount--;
    tally[best] = 0;
  }
  for (int q = 0; q < 4; q++)
    BuildNode(t, n->child[q]);
  t->depth--;
}

void LeaveArm(void *cs) { MTLeaveCS((MTCriticalSection)cs); }

}  // namespace

/* ---- The quadtree ------------------------------------------------------------------------ */

void UVPolyTreeBuild(UVQuadTree *tree) {
  if (IsBuilt(tree))
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  MTEnterCS(tree->lock);
  CkptArm1(1, LeaveArm, tree->lock);
  if (!IsBuilt(tree)) {
    CkptArm1(0, FlattenArm, tree);
    tree->depth = 0;
    BuildNode(tree, &tree->root);
    __atomic_store_n(&tree->built, 1, __ATOMIC_RELEASE);
  }
  CkptEnd();
}

int32_t UVPolyTreeEnumerateNode(UVQuadTree *tree, UVQuadNode *node, void *client, UVQuadTestFn test,
                                UVQuadVisitFn visit, UVQuadNodeFn nodeFn) {
  if (!node)
    return 0;
  if (test && !test(client, node->box))
    return 0;
  float scratch[6];
  for (void *e = node->items; e;) {
    void *next = Next(e);
    if (!test || test(client, tree->bounds(tree->client, e, scratch))) {
      if (test && nodeFn)
        nodeFn(client, node);
      if (int32_t r = visit(client, e))
        return r;
    }
    e = next;
  }
  if (node->childCount > 0)
    for (int q = 0; q < 4; q++)
      if (int32_t r = UVPolyTreeEnumerateNode(tree, node->child[q], client, test, visit, nodeFn))
        return r;
  return 0;
}

int32_t UVPolyTreeEnumerateRoot(UVQuadTree *tree, void *client, UVQuadTestFn test, UVQuadVisitFn visit) {
  if (test)
    UVPolyTreeBuild(tree);
  else if (!IsBuilt(tree)) {
    for (void *e = tree->root.items; e;) {
      void *next = Next(e);
      if (int32_t r = visit(client, e))
        return r;
      e = next;
    }
    return 0;
  }
  return UVPolyTreeEnumerateNode(tree, &tree->root, client, test, visit, NULL);
}

int32_t UVPolyTreeVisitRoot(const void *adapter, const float box[6]) { return PVTreeTestAdapter(adapter, box); }

void QuadTreeFreeNode(UVQuadNode *node) {
  for (int q = 0; q < 4; q++)
    if (node->child[q]) {
      QuadTreeFreeNode(node->child[q]);
      FreeHeap(node->child[q], sizeof(UVQuadNode));
      node->child[q] = NULL;
    }
  node->childCount = 0;
}

void UVPolyTreeFreeNode(UVQuadTree *tree, UVQuadNode *node, UVQuadFreeFn freeItem) {
  for (int q = 0; q < 4; q++) {
    UVQuadNode *c = node->child[q];
    if (!c)
      continue;
    if (freeItem)
      for (void *e = c->items; e;) {
        void *next = Next(e);
        freeItem(tree->client, e);
        e = next;
      }
    UVPolyTreeFreeNode(tree, c, freeItem);
    FreeHeap(c, sizeof(UVQuadNode));
    node->child[q] = NULL;
  }
  node->childCount = 0;
}

void UVPolyTreeFreeChildren(UVQuadTree *tree, UVQuadFreeFn freeItem) { UVPolyTreeFreeNode(tree, &tree->root, freeItem); }

void UVPolyTreeAddItem(UVQuadTree *tree, void *item) {
  if (IsBuilt(tree)) {
    FlattenArm(tree);
    __atomic_store_n(&tree->built, 0, __ATOMIC_RELEASE);
  }
  Push(&tree->root.items, item);
}

/* ---- The UV tree of a map ----------------------------------------------------------------- */

namespace {

void DestroyQuad(UVPolyTree *tree) {
  UVQuadTree *q = tree->quad;
  if (!q)
    return;
  QuadTreeFreeNode(&q->root);
  if (q->lock)
    MTDestroyCriticalSection(q->lock);
  FreeHeap(q, sizeof *q);
  tree->quad = NULL;
}
void DestroyQuadArm(void *tree) { DestroyQuad((UVPolyTree *)tree); }

void DropScratch(UVPolyTree *tree) {
  if (tree->scratch)
    PolyVBufDestroy(tree->scratch);
  tree->scratch = NULL;
  if (tree->attr.buffer)
    AVBDestroy(tree->attr.buffer);
  tree->attr.buffer = NULL;
}

int32_t Surface(const Polygon *p) {
  return p->type && (p->type->flags & POLYTYPE_SURFACE) && p->vertexCount > 2;
}

struct Largest {
  PolyVBuf *buf;
  PolyVBufAttr *attr;
  int32_t prims, verts;
};

int32_t SizeVisit(Polygon *p, void *data, void *) {
  Largest *l = (Largest *)data;
  if (!Surface(p))
    return 0;
  PolyVBufResetCount(l->buf);
  PolyVBufCountPoly(p, l->buf);
  if (l->attr->primCursor > l->prims)
    l->prims = l->attr->primCursor;
  if (l->attr->vertexCursor > l->verts)
    l->verts = l->attr->vertexCursor;
  return 0;
}

/* A wire buffer of the map's UVs sized for the largest polygon, one polygon at a time. */
void RemakeScratch(UVPolyTree *tree) {
  DropScratch(tree);
  memset(&tree->attr, 0, sizeof tree->attr);
  tree->attr.mode = POLYVB_WIRE;
  tree->attr.kind = POLYVB_VMAP;
  tree->attr.vmap = tree->map;
  tree->scratch = PolyVBufCreate(tree->mesh, &tree->attr, 1);
  Largest l = {tree->scratch, &tree->attr, 0, 0};
  MeshEnumeratePols(tree->mesh, 0, NULL, SizeVisit, &l, NULL, NULL);
  PolyVBufSetCount(tree->scratch, l.prims > 0 ? l.prims : 1, l.verts > 0 ? l.verts : 1);
  PolyVBufAllocate(tree->scratch, AVB_CLASS_HYBRID);
}


void FreeBoxes(UVPolyTree *tree) {
  if (tree->boxes)
    FreeHeap(tree->boxes, (size_t)tree->polygonCount * sizeof(float[6]));
  tree->boxes = NULL;
}

/* The quadtree's item boxes: those stored when the items were added. */
const float *StoredBox(void *context, const void *item, float *) {
  UVPolyTree *tree = (UVPolyTree *)context;
  return tree->boxes[(const PolyTreeItem *)item - tree->items];
}

/* Brings the tree up to date; a failure goes to the caller's frame with the invalid flags kept. */
void Update(UVPolyTree *tree) {
  if (!tree->invalid)
    return;
  uint32_t n = MeshNumPols(tree->mesh);
  if (n != tree->polygonCount) {
    DestroyQuad(tree); /* its items live in the array */
    FreeBoxes(tree);
    PVTreeItemsResize(&tree->items, &tree->polygonCount, n);
    tree->invalid = 2;
    if (n > 0)
      tree->boxes = (float(*)[6])StdAlloc((size_t)n * sizeof(float[6]));
  }
  if (tree->invalid & 2) {
    DestroyQuad(tree);
    if (tree->polygonCount > 0) {
      CkptArm1(0, DestroyQuadArm, tree);
      UVQuadTree *q = (UVQuadTree *)StdAlloc(sizeof(UVQuadTree));
      memset(q, 0, sizeof *q);
      tree->quad = q;
      q->lock = MTCreateCriticalSection();
      q->bounds = StoredBox;
      q->client = tree;
      RemakeScratch(tree);
      memset(tree->items, 0, (size_t)tree->polygonCount * sizeof(PolyTreeItem));
      tree->itemCounter = 0;
      MeshEnumeratePols(tree->mesh, 0, NULL, UVPolyTreeAddPolygon, tree, NULL, NULL);
    }
  } else if ((tree->invalid & 1) && tree->quad && IsBuilt(tree->quad)) {
    FlattenArm(tree->quad);
    __atomic_store_n(&tree->quad->built, 0, __ATOMIC_RELEASE);
  }
  tree->invalid = 0;
}

}  // namespace

const float *UVPolyTreeElementBounds(void *context, const void *element, float *out) {
  UVPolyTree *tree = (UVPolyTree *)context;
  memset(out, 0, 6 * sizeof(float));
  Polygon *p = ((const PolyTreeItem *)element)->polygon;
  if (!p)
    return out;
  int32_t seen = 0;
  auto widen = [&](const float *uv) {
    for (int k = 0; k < 2; k++) {
      if (!seen || uv[k] < out[k])
        out[k] = uv[k];
      if (!seen || uv[k] > out[k + 3])
        out[k + 3] = uv[k];
    }
    seen = 1;
  };
  if (p->type && p->type->code == POLYTYPE_FACE_CODE) {
    for (uint32_t i = 0; i < p->vertexCount; i++)
      if (const float *uv = VMapEval(tree->map, p->vertices[i], p))
        widen(uv);
    return out;
  }
  if (!tree->scratch || !tree->attr.buffer)
    return out;
  PolyVBufResetCount(tree->scratch);
  AVBUpdateBegin(tree->attr.buffer, 0);
  PolyVBufGenPoly(p, tree->scratch);
  AVBUpdateEnd(tree->attr.buffer);
  uint32_t n = (uint32_t)tree->attr.vertexCursor;
  if (n) {
    const float *uv = (const float *)AVBGrab(tree->attr.buffer, 0, n);
    for (uint32_t i = 0; i < n; i++)
      widen(uv + 2 * i);
    AVBDrop(tree->attr.buffer);
  }
  return out;
}

int32_t UVPolyTreeAddPolygon(Polygon *polygon, void *context, void *) {
  UVPolyTree *tree = (UVPolyTree *)context;
  if (!Surface(polygon) || tree->itemCounter >= tree->polygonCount || !tree->quad)
    return 0;
  PolyTreeItem *item = &tree->items[tree->itemCounter];
  item->polygon = polygon;
  UVPolyTreeElementBounds(tree, item, tree->boxes[tree->itemCounter++]);
  UVPolyTreeAddItem(tree->quad, item);
  return 0;
}

extern "C" {

/*
** UVPolyTreeCreate: takes (UV map, mesh: unused, the map's own mesh is
** read); a zero-filled record marked for rebuild, or null for a null map
** or a failure.  Arms nothing in the caller's frame.
*/
UVPolyTree *UVPolyTreeCreate(VMap *map, Mesh *) {
  if (!map || !VMapMesh(map))
    return NULL;
  if (CKPT_BEGIN())
    return NULL;
  UVPolyTree *tree = (UVPolyTree *)StdAlloc(sizeof(UVPolyTree));
  memset(tree, 0, sizeof *tree);
  tree->map = map;
  tree->mesh = VMapMesh(map);
  tree->invalid = 2;
  CkptEnd();
  return tree;
}

/* UVPolyTreeDestroy: takes a tree (null does nothing); the quadtree, items, scratch and record freed. */
void UVPolyTreeDestroy(UVPolyTree *tree) {
  if (!tree)
    return;
  DestroyQuad(tree);
  FreeBoxes(tree);
  PVTreeItemsResize(&tree->items, &tree->polygonCount, 0);
  DropScratch(tree);
  FreeHeap(tree, sizeof *tree);
}

/* UVPolyTreeVertexMap: takes a tree; its UV map, null for null. */
VMap *UVPolyTreeVertexMap(UVPolyTree *tree) { return tree ? tree->map : NULL; }

/* UVPolyTreeInvalidate: takes (tree, bits); ORs bits into the invalid flags (1 re-sort, 2 rebuild). */
void UVPolyTreeInvalidate(UVPolyTree *tree, uint32_t bits) {
  if (tree)
    tree->invalid |= bits;
}

/*
** UVPolyTreeEnumerate: takes (tree, reserved: ignored, test or null, visit,
** data); brings the tree up to date, builds the quadtree (with a test) and
** walks it: test(data, box minimum, box maximum) on nodes and items,
** visit(data, UV map, polygon, item) on the items accepted, a non-zero
** result ending the walk.  0, the failure code of a failed update or
** build, KXe_BADARG for a null tree or visitor.
*/
KxResult UVPolyTreeEnumerate(UVPolyTree *tree, void *, PolyTreeTestFn test, PolyTreeVisitFn visit, void *data) {
  if (!tree || !visit)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  Update(tree);
  if (tree->polygonCount > 0 && tree->quad) {
    PVTreeAdapter adapter = {data, tree->map, test, visit};
    UVPolyTreeEnumerateRoot(tree->quad, &adapter, test ? UVPolyTreeVisitRoot : NULL, PVTreeVisitAdapter);
  }
  CkptEnd();
  return 0;
}

}  // extern "C"
