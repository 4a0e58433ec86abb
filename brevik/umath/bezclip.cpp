/*
** The Bezier-clipping root finder of a cubic in Bernstein form: the control
** polygon's convex hull is clipped against zero, round after round, and the
** interval split where a clip removes too little.
*/
#include <brevik/bezier.h>

#include "bezier_int.h"

static const double kZero = 1e-10;  /* a control value this close to 0 is 0 */
static const int kMaxRounds = 128;
static const int kMaxSplitDepth = 60; /* halvings: far below double spacing by then */

int32_t BezierClipRoot(const double y[4], double interval[2], double step, double *root) {
  double v[4] = {y[0], y[1], y[2], y[3]};
  if (fabs(v[0]) <= kZero && fabs(v[1]) <= kZero && fabs(v[2]) <= kZero && fabs(v[3]) <= kZero) {
    /* Zero throughout: over a tiny interval (a split close to a root) that
    ** is the root; over a wider one the polynomial is zero. */
    if (!(interval[1] - interval[0] < 1e-9))
      return 0;
    if (root) *root = 0.5 * (interval[0] + interval[1]);
    return 1;
  }
  for (int round = 0; round < kMaxRounds; round++) {
    if (v[0] > kZero && v[3] > kZero)
      return (v[1] < -kZero || v[2] < -kZero) ? -1 : 0;
    if (v[0] < -kZero && v[3] < -kZero)
      return (v[1] > kZero || v[2] > kZero) ? -1 : 0;

    /* Where the hull meets zero: the crossings of the polygon's chords
    ** between values of strictly opposite signs, and control points on
    ** zero. */
    double c = 0.0, d = 3.0;
    for (int j = 0; j < 4; j++)
      if (v[j] == 0.0) {
        if (j > c) c = j;
        if (j < d) d = j;
      }
    for (int j = 0; j < 3; j++)
      for (int k = j + 1; k < 4; k++)
        if ((v[j] < 0.0 && v[k] > 0.0) || (v[j] > 0.0 && v[k] < 0.0)) {
          double x = j + (k - j) * v[j] / (v[j] - v[k]);
          if (x > c) c = x;
          if (x < d) d = x;
        }
    c *= step;
    d *= step;
    if (d > c) {
      /* No sign change: an end value is within kZero of 0 (but not 0).
      ** Both ends so: split; one end: that end is the root. */
      int zero0 = fabs(v[0]) <= kZero, zero3 = fabs(v[3]) <= kZero;
      if (zero0 && zero3)
        return -1;
      if (root) *root = zero0 ? interval[0] : interval[1];
      return 1;
    }

    double t0 = interval[0], t1 = interval[1];
    interval[0] = t0 + (t1 - t0) * d;
    interval[1] = t0 + (t1 - t0) * c;
    if (interval[1] - interval[0] < 1e-10) {
      if (root) *root = 0.5 * (interval[0] + interval[1]);
      return 1;
    }
    if (d < 0.01 && c > 0.99)
      return -1;
    BezierRestrict(v, d, c);
  }
  return 0;
}

/* Stores r after the roots already there unless it repeats the last one. */
static int32_t StoreRoot(double *roots, int32_t count, int32_t capacity, double r) {
  if (count > 0 && fabs(r - roots[count - 1]) < BezierTol(fmax(fabs(r), fabs(roots[count - 1]))))
    return count;
  if (count >= capacity)
    return count;
  roots[count] = r;
  return count + 1;
}

static int32_t ClipRoots(const double y[4], const double interval[2], int32_t count, double *roots,
                         int32_t capacity, double step, double *root, int depth) {
  if (depth > kMaxSplitDepth)
    return count;
  double halves[2][4];
  BezierSplit(y, 0.5, halves[0], halves[1]);
  double mid = 0.5 * (interval[0] + interval[1]);
  double bounds[2][2] = {{interval[0], mid}, {mid, interval[1]}};
  for (int h = 0; h < 2; h++) {
    double iv[2] = {bounds[h][0], bounds[h][1]};
    double r = 0.0;
    int32_t res = BezierClipRoot(halves[h], iv, step, &r);
    if (res == 1) {
      if (root) *root = r;
      count = StoreRoot(roots, count, capacity, r);
    } else if (res == -1) {
      double w = bounds[h][1] - bounds[h][0];
      if (w > 0.0)
        BezierRestrict(halves[h], (iv[0] - bounds[h][0]) / w, (iv[1] - bounds[h][0]) / w);
      count = ClipRoots(halves[h], iv, count, roots, capacity, step, root, depth + 1);
    }
  }
  return count;
}

int32_t BezierClipRoots(const double y[4], const double interval[2], int32_t count, double *roots,
                        int32_t capacity, double step, double *root) {
  if (!y || !interval || !roots || count < 0 || capacity <= count)
    return count;
  return ClipRoots(y, interval, count, roots, capacity, step, root, 0);
}

int32_t BezierSolve(const double y[4], double *roots, int32_t capacity) {
  double iv[2] = {0.0, 1.0}, r = 0.0;
  int32_t res = BezierClipRoot(y, iv, 1.0 / 3.0, &r);
  if (res == 1 && capacity > 0) {
    roots[0] = r;
    return 1;
  }
  if (res != -1)
    return 0;
  /* Always cut to the narrowed interval, so that the split search's
  ** parameters are those of the whole cubic. */
  double cut[4] = {y[0], y[1], y[2], y[3]};
  BezierRestrict(cut, iv[0], iv[1]);
  return BezierClipRoots(cut, iv, 0, roots, capacity, 1.0 / 3.0, nullptr);
}
