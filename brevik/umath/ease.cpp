/*
** Interpolation weights and easing.
*/
#include <brevik/ease.h>


// Supplies cubic blending weights and an ease curve from 0 to 1: EaseFracShape folds or flips t,
// then EaseFraction clamps it and applies the Hermite weights.
void Hermite(double t, double w[4]) {
  double t2 = t * t, t3 = t2 * t;
  double h1 = 3.0 * t2 - 2.0 * t3;
  w[0] = 1.0 - h1;
  w[1] = h1;
  w[2] = t - 2.0 * t2 + t3;
  w[3] = t3 - t2;
}

// Weights of the cubic through samples at -1, 0, 1 and 2; t = 0 gives 0, 1, 0, 0.
void CubicCoefficients(double t, double w[4]) {
  double t2 = t * t, t3 = t2 * t;
  w[0] = (-t3 + 3.0 * t2 - 2.0 * t) / 6.0;
  w[1] = (3.0 * t3 - 6.0 * t2 - 3.0 * t + 6.0) / 6.0;
  w[2] = (-3.0 * t3 + 3.0 * t2 + 6.0 * t) / 6.0;
  w[3] = (t3 - t) / 6.0;
}

double EaseFraction(const double slopes[2], double t) {
  if (t >= 1.0)
    return 1.0;
  // The negated test also sends a NaN t to 0.
  if (!(t > 0.0))
    return 0.0;
  double w[4];
  Hermite(t, w);
  return w[1] + w[2] * slopes[0] + w[3] * slopes[1];
}

double EaseFracShape(const EaseShape *shape, double t) {
  if (shape->flags & EASE_MIRROR) {
    // Runs up and back: t = 0.75 becomes 1.5, then 0.5.
    t = 2.0 * t;
    if (t > 1.0)
      t = 2.0 - t;
  }
  if (shape->flags & EASE_REVERSE)
    t = 1.0 - t;
  const double slopes[2] = {shape->startSlope, shape->endSlope};
  return EaseFraction(slopes, t);
}
