/*
** Best-fit planes of point sets.
**
** A PlaneFit accumulates points one by one; PlaneFitDone then yields the
** unit normal of the least-squares plane n.p = 1, oriented away from the
** origin, and the points' mean as the plane's centre.  When the normal
** equations are singular (planes through the origin, too few or collinear
** points) the normal comes from the first three non-collinear points, and
** failing that from the world axis along which the points' box is thinnest.
** The record belongs to the caller; nothing is allocated.
*/
#ifndef BREVIK_PLANEFIT_H
#define BREVIK_PLANEFIT_H

#include <brevik/bbox.h>

typedef struct PlaneFit {
  /* while adding: the seed normal from three points, (0, 0, 0) until one is
  ** found; after PlaneFitDone: the fitted unit normal */
  Vector normal;
  /* while adding: the sum of the points; after PlaneFitDone: their mean */
  Vector centre;
  /* minimum and maximum of the points; extent and centre are filled only by
  ** the axis fall-back */
  BBox bounds;
  /* rows x, y, z: (sum p.x p.x, p.x p.y, p.x p.z, p.x), ... */
  double sums[3][4];
  int32_t count;     /* points added */
  Vector seed[3];    /* points kept for the seed normal */
} PlaneFit;

BREVIK_BEGIN_DECLS

/* Clears every field to zero. */
BREVIK_API void PlaneFitStart(PlaneFit *fit);
/* Adds a point. */
BREVIK_API void PlaneFitAddPos(PlaneFit *fit, const Vector *p);
/* Adds a float point (accumulated in doubles). */
BREVIK_API void PlaneFitAddPosF(PlaneFit *fit, const FVector *p);
/*
** PlaneFitDone: finishes the fit in place (once: the sums are destroyed).
** Returns 1 when a normal was fitted (least squares or from three points),
** -1 when the thinnest world axis was used, 0 when no point was added (the
** record then unchanged).  In every non-zero case normal.centre >= 0.
*/
BREVIK_API int32_t PlaneFitDone(PlaneFit *fit);

BREVIK_END_DECLS

#endif
