/*
** Catenary (unit umath): the curve of a hanging cable of a given length
** between two end points.
**
** InitCatenary solves the curve for two ends, an up axis and the cable
** length stored beforehand; EvalCatenary gives the point at a fraction of
** the cable's length, from the lower end (0) to the higher end (1), so that
** points at equal steps of t are equally far apart along the cable.  A cable
** not longer than the straight distance between the ends is the straight
** segment between them; ends straight above one another (no horizontal
** span) with a longer cable give a cable folded down from the lower end and
** up again to the higher one.
**
** The up axis is 0, 1 or 2; any other value is taken as 1.  Nothing here
** allocates or raises.
*/
#ifndef BREVIK_CATENARY_H
#define BREVIK_CATENARY_H

#include <stdint.h>
#include <brevik/export.h>

typedef struct Catenary {
  float low[3];       /* the end lower on the up axis (the first given on a tie) */
  float high[3];      /* the other end */
  float direction[3]; /* horizontal unit direction from the first end given to the
                      ** second (zero when they are straight above one another) */
  double length;      /* cable length; set by the caller before InitCatenary */
  double rise;        /* high end's up coordinate minus the low end's */
  double span;        /* horizontal distance between the ends */
  double c;           /* the catenary's parameter a = 1 / k (the radius of curvature
                      ** at its vertex, its lowest point); 0 for a straight or
                      ** folded cable */
  double w;           /* signed arc length from the vertex to the low end (negative
                      ** when the vertex lies between the ends) */
  double k;           /* curvature at the vertex; 0 for a straight or folded cable */
  int32_t upAxis;
} Catenary;

BREVIK_BEGIN_DECLS

/*
** InitCatenary: fills every field but the length from the two ends, the up
** axis and catenary->length.  The argument reserved is not read.
*/
BREVIK_API void InitCatenary(Catenary *catenary, const float first[3], const float second[3],
                             const void *reserved, int32_t upAxis);

/*
** EvalCatenary: point = the point at t times the length along the cable
** from the low end (t is not clamped: beyond 0 and 1 the curve goes on);
** returns its height above the catenary's vertex (for a folded cable above
** the fold; 0 for a straight one).
*/
BREVIK_API double EvalCatenary(const Catenary *catenary, double t, double point[3]);

BREVIK_END_DECLS

#endif
