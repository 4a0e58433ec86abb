/*
** Oriented bounding boxes fitted to points by principal-component analysis.
**
** The axes are the eigenvectors of the points' covariance about the centre
** of their axis-aligned box, sorted by decreasing eigenvalue; the box spans
** the points' projections on them.  A final step falls back to the
** axis-aligned box when the fit gains nothing or its orientation is
** undetermined.  Nothing allocates and nothing fails.
*/
#ifndef BREVIK_OBBOX_H
#define BREVIK_OBBOX_H

#include <brevik/bbox.h>

/* The axes are the rows of a Matrix mapping world directions into box
** coordinates; after an axis-aligned fallback they are the identity rows. */
typedef struct OBBox {
  Vector axis[3];    /* unit axes of the largest, middle and smallest spread */
  double extent[3];  /* full length of the box along each axis */
  Vector centre;     /* centre in world coordinates */
} OBBox;

/* Point callbacks of a fit.  The caller of OBBoxFitBounds,
** OBBoxFitCovariance and OBBoxFitExtents sets count to 0 before each pass;
** box receives the axis-aligned bounds in the first pass and provides the
** centre (extent and centre filled by the caller) in the other two. */
typedef struct OBBoxFitContext {
  /* sum dx, dy, dz, dx^2, dy^2, dz^2, dx dy, dx dz, dy dz (d = point - box
  ** centre) */
  double sums[9];
  double minimum[3];  /* extent of the points along the fitted axes */
  double maximum[3];
  double axes[3][3];  /* the fitted unit axes, one per row */
  int32_t count;      /* points seen in the current pass */
  BBox *box;
} OBBoxFitContext;

/* The visitor an enumerator calls once per point; returns 0. */
typedef int32_t (*OBBoxVisitFn)(const Vector *point, void *visitData);
/* An enumerator: calls visit(point, visitData) for every point; it must
** deliver the same points on every call (in any order).  Its result is
** ignored. */
typedef int32_t (*OBBoxEnumFn)(void *userData, OBBoxVisitFn visit,
                               void *visitData);

BREVIK_BEGIN_DECLS

/*
** OBBoxMake: fits box to count points.  Returns 1 when the result is the
** axis-aligned box, 0 when it is the oriented fit; for count < 1 returns 0
** and leaves box unwritten.
*/
BREVIK_API int32_t OBBoxMake(OBBox *box, int32_t count, const Vector *points);
/* The same for float points (all arithmetic in doubles). */
BREVIK_API int32_t OBBoxMakeF(OBBox *box, int32_t count,
                              const FVector *points);
/* The same for points delivered by an enumerator, which is called three
** times. */
BREVIK_API int32_t OBBoxMakeByEnum(OBBox *box, OBBoxEnumFn enumerate,
                                   void *userData);

/*
** OBBoxSnapToBBox: replaces the oriented box by the axis-aligned box of its
** points (extent, centre, identity axes) and returns 1 when their volumes
** agree within tolerance, or when the flattest axis is a world axis and the
** two other extents are equal (the in-plane orientation is then
** undetermined); returns 0 and keeps the box otherwise, and always when
** either box is flat (smallest extent below 1e-10, or NaN).  bounds must
** have current extent and centre.
*/
BREVIK_API int32_t OBBoxSnapToBBox(OBBox *box, const BBox *bounds);

/* The three passes of a fit, each an enumerator visitor returning 0.
** Bounds: the first point of the pass sets box minimum and maximum, later
** points widen them.  Covariance: the first point sets the nine sums to
** d = point - box centre and its products, later points add to them.
** Extents: the projections of d on the three axes set, then widen,
** minimum and maximum.  Each adds 1 to count. */
BREVIK_API int32_t OBBoxFitBounds(const Vector *point, OBBoxFitContext *ctx);
BREVIK_API int32_t OBBoxFitCovariance(const Vector *point,
                                      OBBoxFitContext *ctx);
BREVIK_API int32_t OBBoxFitExtents(const Vector *point, OBBoxFitContext *ctx);

BREVIK_END_DECLS

#endif
