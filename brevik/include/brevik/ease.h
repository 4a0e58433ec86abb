/*
** Interpolation weights and easing (unit umath): cubic Hermite and
** four-point Lagrange weights, and eased fractions with chosen end slopes.
** Pure functions of their arguments.
*/
#ifndef BREVIK_EASE_H
#define BREVIK_EASE_H

#include <stdint.h>
#include <brevik/export.h>

#define EASE_REVERSE 1 /* EaseShape flag: the fraction runs from 1 to 0 */
#define EASE_MIRROR 2  /* EaseShape flag: the fraction runs up and back down */

/* An easing curve: its slopes at fraction 0 and 1 and its flags. */
typedef struct EaseShape {
  double startSlope;
  double endSlope;
  uint32_t flags; /* EASE_REVERSE, EASE_MIRROR */
} EaseShape;

BREVIK_BEGIN_DECLS

/* Hermite: the cubic Hermite weights at t of the start value, end value,
** start tangent and end tangent, in that order. */
BREVIK_API void Hermite(double t, double weights[4]);

/* CubicCoefficients: the cubic Lagrange weights of samples at -1, 0, 1 and 2
** (in that order) for a position t measured from the sample at 0; they sum to
** 1; t is not clamped. */
BREVIK_API void CubicCoefficients(double t, double weights[4]);

/*
** EaseFraction: the Hermite curve from 0 to 1 with slopes[0] at the start
** and slopes[1] at the end, at fraction t: exactly 0 for t <= 0 and 1 for
** t >= 1 (and 0 for NaN).  Slopes 0 give smoothstep, slopes 1 the identity.
*/
BREVIK_API double EaseFraction(const double slopes[2], double t);

/*
** EaseFracShape: EaseFraction with the shape's slopes after its flags: a
** mirrored fraction runs 0 -> 1 -> 0 over 0..1 (t = 2 t, and 2 - t above 1),
** then a reversed one is 1 - t.
*/
BREVIK_API double EaseFracShape(const EaseShape *shape, double t);

BREVIK_END_DECLS

#endif
