/*
** Box trees: a flat list of boxed elements, built lazily (once, under the
** tree's lock) into an octant hierarchy about the node centres, and the
** tested enumerations over it.
*/
#include <math.h>
#include <string.h>

#include <brevik/boxtree.h>
#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/umath.h>

#define BOXTREE_LEAF_ELEMENTS 8
#define BOXTREE_MAX_DEPTH 100
#define BOXTREE_STRADDLE 0.15

/* The element's link field: its first pointer. */
static void *Next(const void *element) { return *static_cast<void *const *>(element); }
static void SetNext(void *element, void *next) { *static_cast<void **>(element) = next; }

static void Push(void **head, void *element) {
  SetNext(element, *head);
  *head = element;
}

static int32_t IsValid(const BoxTree *t) { return __atomic_load_n(&t->valid, __ATOMIC_ACQUIRE); }

static void FreeNodeRecord(BoxTreeNode *n) { FreeHeap(n, sizeof(BoxTreeNode)); }

/* ---- The record ----------------------------------------------------------- */

BoxTree *BoxTreeCreate(void *client, BoxTreeBoundsFn bounds) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return nullptr;
  }
  BoxTree *t = static_cast<BoxTree *>(StdAlloc(sizeof(BoxTree)));
  if (!t) {
    CkptEnd();
    return nullptr;
  }
  CkptArm2PS(0, StdFreeArm, t, sizeof(BoxTree));
  t->lock = MTCreateCriticalSection();
  t->client = client;
  t->bounds = bounds;
  CkptEnd();
  return t;
}

void BoxTreeReleaseNode(BoxTree *tree, BoxTreeNode *node) {
  if (!node) return;
  void *e = node->elements;
  while (e) {
    void *next = Next(e);
    Push(&tree->root.elements, e);
    e = next;
  }
  for (int s = 0; s < 8; s++) BoxTreeReleaseNode(tree, node->child[s]);
  FreeNodeRecord(node);
}

/* Takes the hierarchy down: every element back in the root's list. */
static void Collapse(BoxTree *tree) {
  for (int s = 0; s < 8; s++) {
    BoxTreeReleaseNode(tree, tree->root.child[s]);
    tree->root.child[s] = nullptr;
  }
}

void BoxTreeInvalidate(BoxTree *tree) {
  if (!IsValid(tree)) return;
  Collapse(tree);
  __atomic_store_n(&tree->valid, 0, __ATOMIC_RELEASE);
}

void *BoxTreeAddElement(BoxTree *tree, void *element) {
  BoxTreeInvalidate(tree);
  void *previous = tree->root.elements;
  Push(&tree->root.elements, element);
  return previous;
}

void BoxTreeFreeNode(BoxTree *tree, BoxTreeNode *node, BoxTreeFreeFn freeElement) {
  for (int s = 0; s < 8; s++) {
    BoxTreeNode *ch = node->child[s];
    if (!ch) continue;
    if (freeElement)
      for (void *e = ch->elements; e;) {
        void *next = Next(e);
        freeElement(tree->client, e);
        e = next;
      }
    BoxTreeFreeNode(tree, ch, freeElement);
    FreeNodeRecord(ch);
    node->child[s] = nullptr;
  }
}

void BoxTreeClear(BoxTree *tree, BoxTreeFreeFn freeElement) {
  BoxTreeFreeNode(tree, &tree->root, freeElement);
}

void BoxTreeDestroy(BoxTree *tree) {
  if (!tree) return;
  BoxTreeFreeNode(tree, &tree->root, nullptr);
  MTDestroyCriticalSection(tree->lock);
  FreeHeap(tree, sizeof(BoxTree));
}

/* ---- Build ------------------------------------------------------------------ */

static void Widen(float box[6], const float *b) {
  for (int k = 0; k < 3; k++) {
    if (b[k] < box[k]) box[k] = b[k];
    if (b[k + 3] > box[k + 3]) box[k + 3] = b[k + 3];
  }
}

/* 1 when every extent of the box lies within the tolerance of its ends. */
static int ZeroExtent(const float box[6]) {
  for (int k = 0; k < 3; k++)
    if (DCompare(box[k], box[k + 3]) != 0) return 0;
  return 1;
}

/* The child slot of an element's box about centre c, or -1 when it
** straddles the centre by more than the share of the largest extent d. */
static int Classify(const float *b, const double c[3], double d) {
  int slot = 0;
  for (int k = 0; k < 3; k++) {
    double lo = b[k], hi = b[k + 3];
    double p = (lo + hi) / 2.0 - c[k];
    double s = fabs(hi - lo) / 2.0 - fabs(p);
    if (s > BOXTREE_STRADDLE * d) return -1;
    if (p > 0.0) slot |= 1 << k;
  }
  return slot;
}

/* Eight spare nodes for a split, made before any element moves (a failure
** frees those made and leaves the node as it was). */
static void MakeSpares(BoxTreeNode *spare[8]) {
  BoxTreeNode *volatile made[8] = {};
  if (CKPT_BEGIN()) {
    for (int s = 0; s < 8; s++) FreeNodeRecord(made[s]);
    CkptPropagate();
    return;
  }
  for (int s = 0; s < 8; s++) made[s] = static_cast<BoxTreeNode *>(StdAlloc(sizeof(BoxTreeNode)));
  CkptEnd();
  for (int s = 0; s < 8; s++) spare[s] = made[s];
}

static void BuildNode(BoxTree *t, BoxTreeNode *n, int depth) {
  if (!n->elements) return;
  float scratch[6];
  int32_t count = 0;
  for (void *e = n->elements; e; e = Next(e), count++) {
    const float *b = t->bounds(t->client, e, scratch);
    if (count == 0)
      memcpy(n->box, b, sizeof n->box);
    else
      Widen(n->box, b);
  }
  if (count <= BOXTREE_LEAF_ELEMENTS || ZeroExtent(n->box) || depth >= BOXTREE_MAX_DEPTH) return;

  double c[3], d = 0.0;
  for (int k = 0; k < 3; k++) {
    c[k] = ((double)n->box[k] + n->box[k + 3]) / 2.0;
    double ext = (double)n->box[k + 3] - n->box[k];
    if (ext > d) d = ext;
  }
  BoxTreeNode *spare[8] = {};
  MakeSpares(spare);

  /* Distribution: each element to the head of the list it goes to. */
  int32_t tally[8] = {0, 0, 0, 0, 0, 0, 0, 0}, stayed = 0;
  void *list = n->elements;
  n->elements = nullptr;
  while (list) {
    void *e = list;
    list = Next(e);
    int slot = Classify(t->bounds(t->client, e, scratch), c, d);
    if (slot < 0) {
      Push(&n->elements, e);
      stayed++;
      continue;
    }
    if (!n->child[slot]) {
      n->child[slot] = spare[slot];
      spare[slot] = nullptr;
      n->child[slot]->parent = n;
      n->childCount++;
    }
    Push(&n->child[slot]->elements, e);
    tally[slot]++;
  }
  for (int s = 0; s < 8; s++) FreeNodeRecord(spare[s]);

  /* Small children go back into the node while it stays small. */
  while (stayed < BOXTREE_LEAF_ELEMENTS) {
    int best = -1;
    for (int s = 0; s < 8; s++)
      if (n->child[s] && (best < 0 || tally[s] < tally[best])) best = s;
    if (best < 0 || tally[best] >= 4 || stayed + tally[best] > BOXTREE_LEAF_ELEMENTS) break;
    BoxTreeNode *ch = n->child[best];
    for (void *e = ch->elements; e;) {
      void *next = Next(e);
      Push(&n->elements, e);
      e = next;
    }
    stayed += tally[best];
    FreeNodeRecord(ch);
    n->child[best] = nullptr;
    n->childCount--;
  }
  for (int s = 0; s < 8; s++)
    if (n->child[s]) BuildNode(t, n->child[s], depth + 1);
}

static void LeaveArm(void *cs) { MTLeaveCS(static_cast<MTCriticalSection>(cs)); }
static void CollapseArm(void *tree) { Collapse(static_cast<BoxTree *>(tree)); }

void BoxTreeValidate(BoxTree *tree) {
  if (IsValid(tree)) return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  MTEnterCS(tree->lock);
  CkptArm1(1, LeaveArm, tree->lock);
  if (!IsValid(tree)) {
    /* A failed build must not strand elements in nodes of a tree that is
    ** marked not valid. */
    CkptArm1(0, CollapseArm, tree);
    BuildNode(tree, &tree->root, 0);
    __atomic_store_n(&tree->valid, 1, __ATOMIC_RELEASE);
  }
  CkptEnd();
}

/* ---- Enumeration ------------------------------------------------------------- */

/* Visits the elements of one list that pass the test (all without one). */
static int32_t VisitList(BoxTree *t, BoxTreeNode *n, void *a, BoxTreeTestFn test,
                         BoxTreeVisitFn visit, BoxTreeNodeFn nodeFn) {
  float scratch[6];
  for (void *e = n->elements; e;) {
    void *next = Next(e);
    if (test) {
      if (!test(a, t->bounds(t->client, e, scratch))) {
        e = next;
        continue;
      }
      if (nodeFn) nodeFn(a, n);
    }
    int32_t r = visit(a, e);
    if (r) return r;
    e = next;
  }
  return 0;
}

/* Rewrites a node's child slots in the order callback's order (an exchange
** sort), packed from slot 0. */
static void SortChildren(BoxTreeNode *n, void *a, BoxTreeOrderFn order) {
  BoxTreeChildRecord rec[8];
  int m = 0;
  for (int s = 0; s < 8; s++)
    if (n->child[s]) {
      for (int k = 0; k < 6; k++) rec[m].box[k] = n->child[s]->box[k];
      rec[m].slot = s;
      rec[m].node = n->child[s];
      m++;
    }
  if (m < 2) return;
  for (int i = 0; i < m; i++)
    for (int j = i + 1; j < m; j++)
      if (order(a, &rec[i], &rec[j]) > 0) {
        BoxTreeChildRecord x = rec[i];
        rec[i] = rec[j];
        rec[j] = x;
      }
  for (int s = 0; s < 8; s++) n->child[s] = s < m ? rec[s].node : nullptr;
}

/* The recursive step of every enumeration; with an order callback the
** children are sorted before they are entered. */
static int32_t EnumStep(BoxTree *t, BoxTreeNode *n, void *a, BoxTreeTestFn test,
                        BoxTreeVisitFn visit, BoxTreeNodeFn nodeFn, BoxTreeOrderFn order) {
  if (test && !test(a, n->box)) return 0;
  int32_t r = VisitList(t, n, a, test, visit, nodeFn);
  if (r || n->childCount < 1) return r;
  if (order) SortChildren(n, a, order);
  for (int s = 0; s < 8; s++)
    if (n->child[s]) {
      r = EnumStep(t, n->child[s], a, test, visit, nodeFn, order);
      if (r) return r;
    }
  return 0;
}

int32_t BoxTreeEnumNode(BoxTree *tree, BoxTreeNode *node, void *a, BoxTreeTestFn test,
                        BoxTreeVisitFn visit, BoxTreeNodeFn nodeFn) {
  return EnumStep(tree, node, a, test, visit, nodeFn, nullptr);
}

void BoxTreeEnumerate2(BoxTree *tree, void *a, BoxTreeTestFn test, BoxTreeVisitFn visit,
                       BoxTreeNodeFn node) {
  if (test) BoxTreeValidate(tree);
  if (IsValid(tree))
    BoxTreeEnumNode(tree, &tree->root, a, test, visit, node);
  else /* all elements are in the root's list (also after a failed build) */
    VisitList(tree, &tree->root, a, test, visit, node);
}

void BoxTreeEnumerate(BoxTree *tree, void *a, BoxTreeTestFn test, BoxTreeVisitFn visit) {
  BoxTreeEnumerate2(tree, a, test, visit, nullptr);
}

void BoxTreeSortEnum(BoxTree *tree, void *a, BoxTreeTestFn test, BoxTreeVisitFn visit,
                     BoxTreeOrderFn order) {
  if (!order) {
    BoxTreeEnumerate(tree, a, test, visit);
    return;
  }
  BoxTreeValidate(tree);
  if (IsValid(tree))
    EnumStep(tree, &tree->root, a, test, visit, nullptr, order);
  else
    VisitList(tree, &tree->root, a, test, visit, nullptr);
}

/* The elements of every node below n, each node's own list first. */
static int32_t SubtreeLists(BoxTree *t, BoxTreeNode *n, void *a, BoxTreeTestFn test,
                            BoxTreeVisitFn visit) {
  for (int s = 0; s < 8; s++) {
    BoxTreeNode *ch = n->child[s];
    if (!ch) continue;
    int32_t r = VisitList(t, ch, a, test, visit, nullptr);
    if (!r) r = SubtreeLists(t, ch, a, test, visit);
    if (r) return r;
  }
  return 0;
}

int32_t BoxTreeNodeEnumerate(BoxTree *tree, BoxTreeNode *node, void *a, BoxTreeTestFn test,
                             BoxTreeVisitFn visit) {
  int32_t r = VisitList(tree, node, a, test, visit, nullptr);
  if (!r) r = SubtreeLists(tree, node, a, test, visit);
  for (BoxTreeNode *p = node->parent; p && !r; p = p->parent)
    r = VisitList(tree, p, a, test, visit, nullptr);
  return r;
}

int32_t BoxTreeNodeTest(const float box[6], const FVector *p) {
  return box[0] <= p->x && p->x <= box[3] && box[1] <= p->y && p->y <= box[4] &&
         box[2] <= p->z && p->z <= box[5];
}
