/*
** Planar polygon loops (unit umath): outlines and holes of glyphs, fills
** and contours, their point tests, intersections, clean-up, offsets and
** untangling.
**
** A GeoLoop is a chain of 3-D nodes lying in a plane, closed by the edge
** from its last node back to its first (or open).  Loops live in loop
** lists (an EList of GeoLoop).  Every 2-D computation works in a loop's
** plane frame: a position is taken into the frame of the loop's axis test
** (AxisTestMultiply) and its components at the first and second plane axes
** are its plane coordinates (u, v).  The loops of one list share one axis
** test.
**
** A node's kind says what follows it: 0 a straight edge to the next node,
** 1 a cubic Bezier span whose two control nodes (kind 2) follow it, the
** node after them ending it.  Only a span's end node may wrap around to the
** loop's first node.
**
** Comparisons of positions use the library's relative tolerance (DCompare);
** a loop's point-test tolerance is that of the largest magnitude of its
** bounds.  Nothing here takes a lock: a loop belongs to one thread at a
** time.  Allocation failures (0x80000002) go to the caller's checkpoint
** frame unless a function says otherwise.
*/
#ifndef BREVIK_GEOLOOP_H
#define BREVIK_GEOLOOP_H

#include <stdint.h>

#include <brevik/axistest.h>
#include <brevik/bbox.h>
#include <brevik/boxtree.h>
#include <brevik/elist.h>
#include <brevik/ord.h>
#include <brevik/vmath.h>

/* Node kinds. */
#define GEOLOOP_PLAIN     0
#define GEOLOOP_SPAN      1
#define GEOLOOP_CONTROL   2

/* Node marks. */
#define GEOLOOP_MARK_LEFT       0x1    /* offset: the corner turns left; quad fill: reached at parameter 0 */
#define GEOLOOP_MARK_RIGHT      0x2    /* offset: the corner turns right */
#define GEOLOOP_MARK_PARALLEL   0x4    /* offset: the adjacent edges are parallel */
#define GEOLOOP_MARK_MOVED      0x8    /* fold repair moved the node onto a new corner */
#define GEOLOOP_MARK_REVERSED   0x10   /* the offset edge from here runs against its source */
#define GEOLOOP_MARK_BEFOREREV  0x20   /* this edge is not reversed, the next one is */
#define GEOLOOP_MARK_USED       0x1000 /* untangling, transient: tested / traced */
#define GEOLOOP_MARK_CROSSING   0x2000 /* untangling: an intersection node */
#define GEOLOOP_MARK_RESULT     0x4000 /* relinking, transient: a node of the result */

typedef struct GeoLoop GeoLoop;

typedef struct GeoLoopNode {
  ENode list;                /* in its loop's node list */
  Vector pos;                /* world position */
  int32_t kind;              /* GEOLOOP_PLAIN, _SPAN or _CONTROL */
  uint32_t marks;            /* GEOLOOP_MARK_* */
  uint64_t data;             /* the caller's; untangling borrows and clears it */
  struct GeoLoopNode *link;  /* the twin loop's node, or the partner at a crossing */
  GeoLoop *loop;             /* owning loop */
  uint32_t index;            /* order of addition; crossing nodes carry 0 */
} GeoLoopNode;

struct GeoLoop {
  ENode list;                /* in its loop list */
  EList nodes;               /* GeoLoopNode, in order */
  GeoLoop *parent;           /* nearest enclosing loop, or null */
  BBox bounds;               /* of all nodes, world coordinates */
  AxisTest axisTest;         /* the plane frame */
  Vector refPos;             /* first node that is not a control node */
  int32_t ccw;               /* 1 when the signed area is positive */
  uint32_t closed;           /* 1 (the default) closed, 0 open */
  uint32_t valid;            /* 1 when bounds and orientation are current */
  void *client;              /* the caller's; never read, not copied */
  GeoLoop *twin;             /* the other loop of a source/offset pair */
  uint32_t nextIndex;        /* index of the next node added */
  BoxTree *edgeTree;         /* edge tree built by the intersection test, or null */
};

/* A pending split of an edge during untangling (held in a node's data). */
typedef struct GeoLoopSplit {
  GeoLoopNode *partner;      /* start node of the crossing edge */
  GeoLoopNode *node;         /* the new crossing node */
  double t;                  /* parameter on the split edge */
} GeoLoopSplit;

BREVIK_BEGIN_DECLS

/* ---- Creation and release ------------------------------------------------ */

/*
** GeoLoopNew: a new empty loop appended to list (may be null: in no list),
** with a copy of axisTest or, for null, the x-y plane (normal axis 2, plane
** axes 0 and 1, no rotation); closed, counter-clockwise, not valid.  Out of
** memory goes to the caller's frame; null when no frame takes it.
*/
BREVIK_API GeoLoop *GeoLoopNew(EList *list, const AxisTest *axisTest);

/*
** GeoLoopCopy: a new loop in list with source's axis test, closed and ccw
** flags, reference position and bounds, and a copy of every node (position,
** kind, marks, data, index; the copy's link points to its source node).
** Not valid; parent, client, twin and edge tree empty.  Failures as
** GeoLoopNew (a part-made copy is freed).
*/
BREVIK_API GeoLoop *GeoLoopCopy(EList *list, const GeoLoop *source);

/* A node in no loop with that position and data: GeoLoopNodeNew gives it
** index 0xFFFFFFFF, GeoLoopNodeNewV index 0.  Failures as GeoLoopNew. */
BREVIK_API GeoLoopNode *GeoLoopNodeNew(double x, double y, double z, uint64_t data);
BREVIK_API GeoLoopNode *GeoLoopNodeNewV(const Vector *pos, uint64_t data);

/* Appends a new plain node: clears the valid flag, numbers it with the
** loop's next index and drops the edge tree.  Failures as GeoLoopNew. */
BREVIK_API GeoLoopNode *GeoLoopAddNode(GeoLoop *loop, double x, double y, double z, uint64_t data);
BREVIK_API GeoLoopNode *GeoLoopAddNodeV(GeoLoop *loop, const Vector *pos, uint64_t data);

/* Drops the edge tree of the node's loop, unlinks and frees the node; the
** valid flag is left as it is.  Null does nothing. */
BREVIK_API void GeoLoopFreeNode(GeoLoopNode *node);

/* Frees the loop's nodes and edge tree, unlinks it from its list and frees
** it.  Null does nothing. */
BREVIK_API void GeoLoopFree(GeoLoop *loop);

/* Frees every loop of list (which is left empty); returns null. */
BREVIK_API EList *GeoLoopFreeList(EList *list);

/* Drops the loop's edge tree, freeing its elements. */
BREVIK_API void GeoLoopFreeBoxTree(GeoLoop *loop);

/* ---- Queries and maintenance ----------------------------------------------- */

/*
** GeoLoopValidate: on a loop that is not valid: removes nodes equal to the
** node kept before them (control nodes are never compared nor removed; a
** node that linked back to a removed one is re-pointed at the kept one),
** sets the reference position, recomputes the bounds, sets ccw from the
** signed area (closed loops) and the valid flag.  Returns 1.
*/
BREVIK_API int32_t GeoLoopValidate(GeoLoop *loop);

/* Validates every loop of list. */
BREVIK_API void GeoLoopListValidate(EList *list);

/* Signed area in the plane frame: the fan from the first node over all
** nodes, control nodes included; 0 below three nodes; positive is
** counter-clockwise. */
BREVIK_API double GeoLoopArea(const GeoLoop *loop);

/* The bounds of the loop's nodes into box (a loop without nodes keeps the
** box's minimum and maximum); extent and centre refreshed.  Returns box. */
BREVIK_API BBox *GeoLoopBBox(const GeoLoop *loop, BBox *box);

/* The node after node, the first after the last; u and v (both given)
** receive its plane coordinates. */
BREVIK_API GeoLoopNode *GeoLoopNextNode(const GeoLoop *loop, const GeoLoopNode *node, double *u,
                                        double *v);

/*
** GeoLoopReverse: reverses the node order, moves span starts to the other
** end of their spans and toggles ccw.  A span whose control nodes would
** then start the list has its start node moved to the front, so that the
** span stays whole.  Bounds, valid flag and edge tree are left.
*/
BREVIK_API void GeoLoopReverse(GeoLoop *loop);

/*
** GeoLoopListSetParents: validates each closed loop, gives it as parent the
** enclosing closed loop whose boundary is nearest to its reference point,
** and reverses it where its orientation does not match its nesting: an odd
** number of enclosing loops makes a hole (clockwise), an even one an
** outline (counter-clockwise).
*/
BREVIK_API void GeoLoopListSetParents(EList *list);

/* Debug print of the loop and its nodes (DBprintf). */
BREVIK_API void GeoLoopDump(const GeoLoop *loop);

/* ---- Point tests, distances and intersections ----------------------------- */

/*
** GeoLoopTestPos: 1 inside, 0 on the boundary (within the loop's
** tolerance), -1 outside (an open loop always; distance then unwritten).
** distance (may be null) receives the axis distance to the boundary: the
** smallest horizontal or vertical distance in the plane to an edge that
** the point's row or column meets (+infinity when none does); 0 on the
** boundary.  Bezier spans count as the straight edges through their
** control nodes.
*/
BREVIK_API int32_t GeoLoopTestPos(const GeoLoop *loop, const Vector *pos, double *distance);
BREVIK_API int32_t GeoLoopTestPosF(const GeoLoop *loop, const FVector *pos, double *distance);

/* The same over all closed loops of list together (even-odd rule: inside an
** outline and one of its holes is outside); -1 with distance +infinity for
** a list without closed loops. */
BREVIK_API int32_t GeoLoopListTestPos(const EList *list, const Vector *pos, double *distance);
BREVIK_API int32_t GeoLoopListTestPosF(const EList *list, const FVector *pos, double *distance);

/* The axis distance alone, for any loop. */
BREVIK_API double GeoLoopDistToPos(const GeoLoop *loop, const Vector *pos);

/*
** GeoLoopTestIntersection: 1 when an edge of loop crosses an edge of other
** (other null: loop itself, edges sharing a node not counted), both edges
** met between their ends; else 0 (also when the loops' boxes miss, and
** after an allocation failure).  Builds other's edge tree when it has none.
*/
BREVIK_API int32_t GeoLoopTestIntersection(GeoLoop *loop, GeoLoop *other);

/* 1 when any two loops of list cross (each pair once; a loop with itself
** only with includeSelf); 0 for a null list. */
BREVIK_API int32_t GeoLoopTestIntersections(EList *list, int32_t includeSelf);

/*
** GeoLoopEdgeHits: empties hits and collects the start nodes of loop's
** edges that the edge from node to its successor (in node's own loop)
** crosses, both edges met between their ends; with stopAtFirst only the
** first.  1 when any was found.  Builds loop's edge tree when missing.
*/
BREVIK_API int32_t GeoLoopEdgeHits(GeoLoop *loop, GeoLoopNode *node, Ord *hits, int32_t stopAtFirst);

/* Builds the loop's edge tree (replacing one it has): one element per edge,
** boxes and ends in plane coordinates (u, v, depth).  An allocation failure
** ends the build with the elements added so far. */
BREVIK_API void GeoLoopBuildBoxTree(GeoLoop *loop);

/* Enumerates the edge tree with BoxTreeAxisOverlap as the box test; the
** first non-zero visit result ends it and is returned (0 for a null tree or
** a query box that misses the tree). */
BREVIK_API int32_t GeoLoopEdgeTreeEnum(BoxTree *tree, GeoLoopCrossingQuery *query,
                                       BoxTreeVisitFn visit);

/* ---- Clean-up and reduction ---------------------------------------------- */

/*
** GeoLoopCleanup: on a closed loop removes nodes that are duplicates of the
** node kept before them, or nearly straight steps (turning by less than 10
** degrees) shorter than factor (at most 1) times the mean edge length, and
** a last node closer than that to the first; control nodes are never
** removed.  Bounds and reference position refreshed, valid and ccw left.
** 0 for an open loop (nothing changes), else 1.
*/
BREVIK_API int32_t GeoLoopCleanup(GeoLoop *loop, double factor);

/*
** GeoLoopReduce: removes plain nodes lying on the segment between the kept
** node before them and the node after them (within the node's tolerance);
** closed loops of more than 3 nodes, open loops of more than 2 (their ends
** kept).  Span starts, span ends and control nodes are never removed.
** Bounds and flags are not refreshed.
*/
BREVIK_API void GeoLoopReduce(GeoLoop *loop);

/* ---- Offset and untangling ------------------------------------------------- */

/*
** GeoLoopOffset: a new loop list (a record of this call's: free its loops
** with GeoLoopFreeList, then the record with FreeHeap(list, sizeof(EList)))
** holding a copy of each loop of list with every node moved perpendicular
** to its edges by distance in the plane (a mitred offset: positive moves to
** the right of the direction of travel), reversed edges folded away, and,
** with flags bit 0, crossings cut into new loops that are then given
** parents and orientation again.  Each source loop's twin points to its
** copy and each source node links to a node of the result.  Null when a
** failure unwinds the call: the sources' twins and node links are cleared
** then, as they would point into freed loops.
*/
BREVIK_API EList *GeoLoopOffset(EList *list, double distance, int32_t flags);

/* The steps of GeoLoopOffset, each an operation of its own. */
BREVIK_API EList *GeoLoopListCopyTwins(EList *list);
BREVIK_API void GeoLoopOffsetNodes(GeoLoop *loop, double distance);
BREVIK_API void GeoLoopMarkReversed(GeoLoop *loop);
BREVIK_API void GeoLoopRepairFolds(GeoLoop *loop, double distance);
BREVIK_API int32_t GeoLoopRepairFoldRun(GeoLoop *loop, double distance, GeoLoopNode *start,
                                        GeoLoopNode *before, GeoLoopNode *end, Ord *removed);

/*
** GeoLoopListUntangle: cuts the loops of list at their crossings into
** pieces traced by switching loops at every crossing, keeps the pieces whose
** orientation matches the loop they were traced from, frees the cut loops
** and assigns parents and orientation.  Node data is cleared.  Links into
** the freed loops that point back (node to node) are cleared first.
*/
BREVIK_API void GeoLoopListUntangle(EList *list);
BREVIK_API GeoLoopNode *GeoLoopSplitEdge(GeoLoopNode *node, GeoLoopNode *next, double t,
                                         GeoLoopNode *partner);
BREVIK_API GeoLoopNode *GeoLoopTracePiece(GeoLoop *loop, EList *pieces, GeoLoopNode *node);
BREVIK_API void GeoLoopRelinkDiscarded(GeoLoop *piece, Ord *traced);

/* Points every node of source whose link is not a node of result at the
** nearest node of result (none when result has no nodes).  Links are
** recognised by address, never followed. */
BREVIK_API void GeoLoopRelink(GeoLoop *source, EList *result);

/* ---- Sort callbacks ---------------------------------------------------------- */

/* Orders GeoLoopSplit records by parameter: -1, 0 or 1. */
BREVIK_API int GeoLoopSplitCompare(const void *a, const void *b);

BREVIK_END_DECLS

#endif
