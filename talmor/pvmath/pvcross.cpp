/*
** Edge crossings in the plane of an axis test, with a tolerance.
*/
#include <math.h>

#include <brevik/axistest.h>

#include "talmor/pvmath.h"

namespace {

struct P2 {
  double x, y;
};

/* The gap of p to edge b1-b2 (d its direction) along x or y, +infinity when neither applies. */
double Gap(P2 p, P2 b1, P2 b2) {
  double dx = b2.x - b1.x, dy = b2.y - b1.y;
  double d = INFINITY;
  int spansY = (dy > 0 && b1.y <= p.y && p.y <= b2.y) || (dy < 0 && b2.y <= p.y && p.y <= b1.y);
  int spansX = (dx > 0 && b1.x <= p.x && p.x <= b2.x) || (dx < 0 && b2.x <= p.x && p.x <= b1.x);
  if (spansY)
    d = fabs((b1.x - p.x) - dx * (b1.y - p.y) / dy);
  if (spansX) {
    double g = fabs((b1.y - p.y) - dy * (b1.x - p.x) / dx);
    if (!spansY || g < d)
      d = g;
  }
  if (!spansX && !spansY && dx == 0 && dy == 0)
    d = fmax(fabs(b1.y - p.y), fabs(b1.x - p.x));
  return d;
}

}  // namespace

/*
** EdgeIntersectTolByPos: takes (axis test, a1, a2, b1, b2, tolerance, t
** out); 0 crossing, 1 a1 on B, 2 a2 on B, 3 no contact (t untouched).
*/
int32_t EdgeIntersectTolByPos(const AxisTest *axis, const double *a1, const double *a2,
                              const double *b1, const double *b2, double tolerance, double *t) {
  int u = axis ? axis->uAxis : 0, v = axis ? axis->vAxis : 1;
  P2 A1 = {a1[u], a1[v]}, A2 = {a2[u], a2[v]}, B1 = {b1[u], b1[v]}, B2 = {b2[u], b2[v]};
  double s = 0;
  int32_t result = 3;
  P2 dA = {A2.x - A1.x, A2.y - A1.y}, dB = {B2.x - B1.x, B2.y - B1.y};
  if (Gap(A1, B1, B2) < tolerance) {
    s = 0, result = 1;
  } else if (Gap(A2, B1, B2) < tolerance) {
    s = 1, result = 2;
  } else {
    double den = dA.y * dB.x - dB.y * dA.x;
    if (den != 0) {
      s = ((B1.y - A1.y) * dB.x - (B1.x - A1.x) * dB.y) / den;
      if (s > 0 && s < 1) {
        int alongY = fabs(dB.x) <= fabs(dB.y);
        double at = alongY ? A1.y + dA.y * s : A1.x + dA.x * s;
        double lo = alongY ? fmin(B1.y, B2.y) : fmin(B1.x, B2.x);
        double hi = alongY ? fmax(B1.y, B2.y) : fmax(B1.x, B2.x);
        if (lo - tolerance < at && at < hi + tolerance)
          result = 0;
      }
    }
  }
  if (result != 3 && t)
    *t = s;
  return result;
}
