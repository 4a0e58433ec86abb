/*
** Box trees (unit umath).
**
** A BoxTree holds caller-owned elements, each with an axis-aligned box of
** six floats (minimum x, y, z, maximum x, y, z) given by the tree's bounds
** callback, and hands out those whose boxes pass a caller's test without
** testing every element.  An element's first field is a pointer that the
** tree uses as the link of the list it is in; the rest is the caller's.
**
** Elements are added to a flat list (the root's).  The node hierarchy is
** built lazily, under the tree's own lock, the first time a tested
** enumeration (or BoxTreeValidate) needs it: a node splits its elements
** among up to eight children by the octant of their box centres about its
** centre, elements straddling the centre by more than 15% of its largest
** extent staying in it.  Adding an element, or invalidating, takes the
** hierarchy down again and returns every element to the root's list.
**
** Concurrency: any number of threads may run tested enumerations of one
** tree at once, also on a tree not built yet: one builds, the others wait
** and find it built.  Adding, invalidating, clearing, destroying and
** BoxTreeSortEnum (which reorders child slots) must not overlap any other
** use of the tree.
*/
#ifndef BREVIK_BOXTREE_H
#define BREVIK_BOXTREE_H

#include <stdint.h>

#include "brevik/mt.h"
#include "brevik/umath.h"

/* Bounds callback: a pointer to the element's six floats; it may fill and
** return the scratch room. */
typedef float *(*BoxTreeBoundsFn)(void *client, const void *element, float scratch[6]);
/* Element free callback of BoxTreeClear. */
typedef void (*BoxTreeFreeFn)(void *client, void *element);
/* Test callback: non-zero when the box (a node's or an element's) passes. */
typedef int32_t (*BoxTreeTestFn)(const void *a, const float box[6]);
/* Visit callback: a non-zero result ends the enumeration. */
typedef int32_t (*BoxTreeVisitFn)(void *a, const void *element);

typedef struct BoxTreeNode {
  float box[6];                  /* union of the elements' boxes below it */
  void *elements;                /* head of the element list held here */
  struct BoxTreeNode *child[8];
  struct BoxTreeNode *parent;    /* null for the root */
  int32_t childCount;            /* the child slots are read when >= 1 */
} BoxTreeNode;

typedef struct BoxTree {
  BoxTreeNode root;
  MTCriticalSection lock;        /* held while the nodes are built */
  BoxTreeBoundsFn bounds;
  void *client;                  /* passed to the bounds and free callbacks */
  int32_t valid;                 /* 1 once built for the current elements */
} BoxTree;

/* A child as the order callback of BoxTreeSortEnum sees it. */
typedef struct BoxTreeChildRecord {
  double box[6];
  int32_t slot;                  /* 0 to 7 */
  BoxTreeNode *node;
} BoxTreeChildRecord;

/* Node callback: called before each visit of an element that passed the
** test, with the node that holds it. */
typedef void (*BoxTreeNodeFn)(void *a, BoxTreeNode *node);
/* Order callback: greater than 0 when first should come after second. */
typedef int32_t (*BoxTreeOrderFn)(void *a, const BoxTreeChildRecord *first,
                                  const BoxTreeChildRecord *second);

BREVIK_BEGIN_DECLS

/*
** BoxTreeCreate: a new tree without elements, not valid, with its lock and
** the client and bounds callback stored.  0x80000002 releases what was made
** and goes to the caller's frame; null when no frame takes it.
*/
BREVIK_API BoxTree *BoxTreeCreate(void *client, BoxTreeBoundsFn bounds);

/*
** BoxTreeAddElement: invalidates a valid tree (as BoxTreeInvalidate), then
** links element at the head of the root's list.  Returns the previous head
** (null for the first element).
*/
BREVIK_API void *BoxTreeAddElement(BoxTree *tree, void *element);

/*
** BoxTreeInvalidate: on a valid tree, moves the elements of every node below
** the root to the head of the root's list, frees those nodes, clears the
** root's child slots and the valid flag.  A tree that is not valid is left
** as it is.
*/
BREVIK_API void BoxTreeInvalidate(BoxTree *tree);

/*
** BoxTreeReleaseNode: moves the elements of node and of its whole subtree to
** the head of the root's list and frees them all, node included.  Null does
** nothing.  The caller clears the slot that held node.
*/
BREVIK_API void BoxTreeReleaseNode(BoxTree *tree, BoxTreeNode *node);

/*
** BoxTreeFreeNode: frees the children of node and their subtrees (not node
** itself nor its own list), calling freeElement(client, element) for every element
** they hold when freeElement is given, and clears node's child slots.
*/
BREVIK_API void BoxTreeFreeNode(BoxTree *tree, BoxTreeNode *node, BoxTreeFreeFn freeElement);

/*
** BoxTreeValidate: builds the nodes when the tree is not valid, under its
** lock.  Out of memory (0x80000002) leaves the lock, returns every element
** to the root's list, leaves the tree not valid and goes to the caller's
** frame.
*/
BREVIK_API void BoxTreeValidate(BoxTree *tree);

/*
** BoxTreeEnumerate: with a test, builds the tree when needed and visits
** every element whose box passes, skipping the subtrees whose node boxes
** fail.  Without a test it visits every element, without building a tree
** that is not valid.  A non-zero visit result ends the enumeration.  A
** build failure goes to the caller's frame.
*/
BREVIK_API void BoxTreeEnumerate(BoxTree *tree, void *a, BoxTreeTestFn test,
                                 BoxTreeVisitFn visit);

/* BoxTreeEnumerate2: the same, calling node (may be null) before each visit
** on the tested path. */
BREVIK_API void BoxTreeEnumerate2(BoxTree *tree, void *a, BoxTreeTestFn test,
                                  BoxTreeVisitFn visit, BoxTreeNodeFn node);

/*
** BoxTreeEnumNode: the recursive step of the enumerations at one node of a
** built tree: nothing when test (when given) fails the node's box; else the
** passing elements of its list, then its children in slot order.  Returns
** the first non-zero visit result, else 0.
*/
BREVIK_API int32_t BoxTreeEnumNode(BoxTree *tree, BoxTreeNode *node, void *a, BoxTreeTestFn test,
                                   BoxTreeVisitFn visit, BoxTreeNodeFn nodeFn);

/*
** BoxTreeSortEnum: as BoxTreeEnumerate, entering the children of each node
** in the order the callback gives (their slots are rewritten in that order,
** packed from slot 0, until the next build).  A null order is
** BoxTreeEnumerate.
*/
BREVIK_API void BoxTreeSortEnum(BoxTree *tree, void *a, BoxTreeTestFn test, BoxTreeVisitFn visit,
                                BoxTreeOrderFn order);

/*
** BoxTreeNodeEnumerate: on a built tree, visits the passing elements of
** node, then of every node of its subtree (nodes are not tested as a
** whole), then those held by each ancestor itself, up to the root.  A
** non-zero visit result ends the call and is returned; else 0.
*/
BREVIK_API int32_t BoxTreeNodeEnumerate(BoxTree *tree, BoxTreeNode *node, void *a,
                                        BoxTreeTestFn test, BoxTreeVisitFn visit);

/* BoxTreeNodeTest: 1 when p lies in the box (bounds included). */
BREVIK_API int32_t BoxTreeNodeTest(const float box[6], const FVector *p);

/*
** BoxTreeClear: frees every node below the root, handing the elements they
** hold to freeElement (when given).  The root's own elements stay in its list; the
** valid flag is left as it is.
*/
BREVIK_API void BoxTreeClear(BoxTree *tree, BoxTreeFreeFn freeElement);

/* BoxTreeDestroy: frees the nodes below the root, the lock and the tree;
** elements are not touched.  Null does nothing. */
BREVIK_API void BoxTreeDestroy(BoxTree *tree);

BREVIK_END_DECLS

#endif
