/*
** Quad fill of loop lists (unit umath): the filled area of a loop list
** (outlines minus holes, even-odd) covered by a grid of quadrilaterals
** whose corners near the boundary are pulled onto it, straight edges and
** cubic Bezier spans alike.  The result is a vertex list, a quad list and
** the boundary edges, in world coordinates, for the caller to turn into a
** mesh and free with GeoLoopFreeQuadsData.
**
** The grid lies in the plane frame that the list's loops share.  A fill of
** more than 100 faces searches the nearest boundary points of its corners
** on the shared worker threads (MTProcessWorklist, one call at a time in
** the process); the corners are then pulled by the faces in order on the
** calling thread, so the result does not depend on the thread count.  The
** loops are only read meanwhile, apart from the corner marks of the
** snapping step.
*/
#ifndef BREVIK_GEOQUADS_H
#define BREVIK_GEOQUADS_H

#include <stdint.h>

#include <brevik/geoloop.h>

/* Flags of GeoLoopGenQuadsData. */
#define GEOQUADS_NO_CORNER_SNAP 1 /* skip pulling vertices onto sharp corners */
#define GEOQUADS_KEEP_ALL       2 /* keep every face (marking the outside ones) and vertex */
#define GEOQUADS_RESHAPE        4 /* reshape faces along the boundary */

typedef struct GeoQuadVertex {
  double x, y;         /* plane coordinates from the minimum while building; world x, y at the end */
  double state;        /* building: 0 outside, 1 inside, + 0.5 once pulled; at the end world z */
  GeoLoopNode *span;   /* the node starting the boundary edge or span it was pulled onto, or null */
  double spanParam;    /* 0 to 1 along that edge or span */
  int32_t index;       /* building: grid index, then used flag; at the end the list position */
  int32_t boundary;    /* 1 when the final state is exactly 0.5 */
} GeoQuadVertex;

typedef struct GeoQuadFace {
  GeoQuadVertex *v[4]; /* (i, j), (i+1, j), (i+1, j+1), (i, j+1): counter-clockwise */
  int16_t outside;     /* set only with GEOQUADS_KEEP_ALL */
  int32_t column, row;
} GeoQuadFace;

typedef struct GeoQuadEdge {
  GeoQuadVertex *v[2]; /* consecutive along a loop */
} GeoQuadEdge;

typedef struct GeoLineCrossing {
  double coord;        /* x for a row line, y for a column line */
  double param;        /* on the crossed edge or span */
  double fraction;     /* of the line's length from its start */
  GeoLoopNode *node;   /* the crossed edge's or span's start */
} GeoLineCrossing;

/* Crossings sorted by fraction: 2k and 2k+1 bound the k-th inside interval. */
typedef struct GeoLineCrossings {
  GeoLineCrossing *items;
  int32_t capacity;
  int32_t count;
} GeoLineCrossings;

typedef struct GeoLoopQuadsData {
  int32_t nu, nv;      /* columns, rows */
  Vector minimum;      /* (first plane coordinate, second, depth), less the tolerance */
  Vector maximum;      /* the same, plus the tolerance */
  Ord vertices;        /* GeoQuadVertex */
  Ord faces;           /* GeoQuadFace */
  Ord edges;           /* GeoQuadEdge */
  Ord rowCrossings;    /* GeoLineCrossings or null, per row line (entry 0 empty) */
  Ord columnCrossings; /* the same per column line */
  double invNu, invNv;
} GeoLoopQuadsData;

BREVIK_BEGIN_DECLS

/*
** GeoLoopGenQuadsData: validates the list and fills it with an nu x nv grid
** (both 0: BestStep for both) over its plane bounds; flags GEOQUADS_*.
** Null for nu or nv equal to 1, negative, or so large that the grid cannot
** be counted in 32 bits, and when a failure (out of memory) unwinds the
** call, which frees what it made.
*/
BREVIK_API GeoLoopQuadsData *GeoLoopGenQuadsData(EList *list, int32_t nu, int32_t nv,
                                                 int32_t flags);

/* Frees the record and everything it holds.  Null does nothing. */
BREVIK_API void GeoLoopFreeQuadsData(GeoLoopQuadsData *data);

/* The automatic grid count: ten times the largest speed (at 1/3, 1/2 and
** 2/3) of the list's Bezier spans, at least 10 (held below 2^31). */
BREVIK_API int32_t BestStep(EList *list);

/* ---- Steps, each an operation of its own -------------------------------- */

BREVIK_API void GeoLoopListPlaneBounds(EList *list, Vector *min, Vector *max);
BREVIK_API void GeoQuadsMakeGrid(GeoLoopQuadsData *data);
BREVIK_API void GeoQuadsScanLines(GeoLoopQuadsData *data, EList *list);
/* The sorted crossings of the line start-end (relative plane coordinates;
** vertical: a column line) with the closed loops, or null when none.  An
** edge counts where its ends lie on different sides of the line, a node on
** the line counting as below it, so that a boundary touching the line at a
** node crosses it twice or not at all. */
BREVIK_API GeoLineCrossings *GeoLoopLineCrossings(GeoLoopQuadsData *data, EList *list,
                                                  const Vector *start, const Vector *end,
                                                  int32_t vertical);
BREVIK_API void GeoLineCrossingsFree(GeoLineCrossings *crossings);
BREVIK_API int32_t GeoCrossingsInside(double value, const GeoLineCrossings *crossings);
BREVIK_API void GeoQuadsClassify(GeoLoopQuadsData *data, EList *list, int32_t flags);
/* context: the fill's state (the list and the corners' nearest points). */
BREVIK_API void GeoQuadFaceSnap(GeoQuadFace *face, void *context);
BREVIK_API int32_t GeoQuadFaceKeep(GeoLoopQuadsData *data, EList *list, GeoQuadFace *face);
/* The distance from (x, y) to the edge or span starting at node, its
** nearest point and parameter; +infinity for a control node. */
BREVIK_API double GeoLoopSpanNearest(GeoLoopQuadsData *data, GeoLoopNode *node, double x, double y,
                                     double *outX, double *outY, double *outParameter);
/* 1 unless (x, y) lies outside the control box of the span (or edge)
** widened by distance; 1 as well for a distance that is not a positive
** finite value, and for a control node. */
BREVIK_API int32_t GeoLoopSpanNear(GeoLoopQuadsData *data, GeoLoopNode *node, double x, double y,
                                   double distance);
BREVIK_API void GeoQuadsSnapCorners(GeoLoopQuadsData *data, EList *list);
BREVIK_API int32_t GeoQuadFaceReshape(GeoLoopQuadsData *data, EList *list, GeoQuadFace *face);
BREVIK_API void GeoQuadsBoundaryEdges(GeoLoopQuadsData *data, EList *list);
BREVIK_API void GeoQuadsFinish(GeoLoopQuadsData *data, EList *list);

/* Sort callbacks. */
BREVIK_API int GeoLineCrossingCompare(const void *a, const void *b);
BREVIK_API int GeoQuadVertexCompare(const void *a, const void *b);

/*
** Test hook: the thread count of the nearest-point searches of fills with
** more than 100 faces (0, the default: one per processor).  Not for use
** while a fill runs.
*/
BREVIK_API void GeoQuadsSetTestThreads(int32_t threads);

BREVIK_END_DECLS

#endif
