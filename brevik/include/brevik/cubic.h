/*
** Cubic curve segments in polynomial form.
**
** P(t) = c0 + c1 t + c2 t^2 + c3 t^3 on x, y, z (and w), t in [0, 1].  When
** bit 0 of flags is set the cubic is rational: its points are (x, y, z) / w.
*/
#ifndef BREVIK_CUBIC_H
#define BREVIK_CUBIC_H

#include <brevik/umath.h>

#define CUBIC_RATIONAL 1   /* flags bit: points are divided by w */

/* One coefficient row: x, y, z and the homogeneous w. */
typedef struct CubicCoef {
  double x, y, z, w;
} CubicCoef;

typedef struct Cubic {
  CubicCoef c0, c1, c2, c3;
  uint32_t flags;
} Cubic;

BREVIK_BEGIN_DECLS

/* out = P(t), divided by w(t) for a rational cubic (no check for w = 0). */
BREVIK_API void CubicEval0(const Cubic *c, double t, Vector *out);
/* out = P'(t); for a rational cubic the derivative of P/w by the quotient
** rule. */
BREVIK_API void CubicEval1(const Cubic *c, double t, Vector *out);

BREVIK_END_DECLS

#endif
