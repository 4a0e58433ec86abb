/*
** Nice steps: round values near a given one, for sliders, drags, grids and
** the detents of numeric fields.
**
** The eight mantissa groups lie back to back in one table; their base-10
** logarithms are computed once when the library loads, so the step
** functions never write shared state.  NiceStep's rule also gives the
** round angles and times (NiceAngleStep, NiceTimeStep).
*/
#include <math.h>

#include "exoint.h"

static const double kMantissas[28] = {
    1, 10,                /* 0 */
    1, 2, 10,             /* 1 */
    1, 2.5, 10,           /* 2 */
    1, 2, 2.5, 10,        /* 3 */
    1, 5, 10,             /* 4 */
    1, 2, 5, 10,          /* 5 */
    1, 2.5, 5, 10,        /* 6 */
    1, 2, 2.5, 5, 10,     /* 7 */
};
static const int kGroupCount[8] = {2, 3, 3, 4, 3, 4, 4, 5};
static const int kGroupStart[8] = {0, 2, 5, 8, 12, 15, 19, 23};

struct MantissaLogs {
  double v[28];
  MantissaLogs() {
    for (int i = 0; i < 28; i++)
      v[i] = log10(kMantissas[i]);
  }
};
static const MantissaLogs kLogs;

double NiceStep(double x, int32_t group, int32_t mode) {
  if (x == 0 || !isfinite(x))
    return x == 0 ? 0 : x;
  if (group < 0 || group > 7)
    group = 0;
  double c = log10(fabs(x));
  double k = floor(c);
  double f = c - k;
  if (f < 0) {
    k -= 1;
    f += 1;
  }
  const double *m = kMantissas + kGroupStart[group];
  const double *lg = kLogs.v + kGroupStart[group];
  int n = kGroupCount[group];
  int lower = 0, upper = n - 1;
  for (int i = 0; i < n; i++)
    if (lg[i] <= f)
      lower = i;
  for (int i = n - 1; i >= 0; i--)
    if (lg[i] >= f)
      upper = i;
  int pick;
  if (mode < 0)
    pick = lower;
  else if (mode > 0)
    pick = upper;
  else
    pick = lg[upper] - f <= f - lg[lower] ? upper : lower;
  double r = pow(10.0, k) * m[pick];
  return x < 0 ? -r : r;
}

double NicePowerOfTen(double x) { return x == 0 ? 0 : NiceStep(x, 0, -1); }

double NiceCandidate(double x, const double *c, int n, int32_t mode) {
  double lower = c[0], upper = c[n - 1];
  for (int i = 0; i < n; i++)
    if (c[i] <= x)
      lower = c[i];
  for (int i = n - 1; i >= 0; i--)
    if (c[i] >= x)
      upper = c[i];
  if (mode < 0)
    return lower;
  if (mode > 0)
    return upper;
  return upper - x <= x - lower ? upper : lower;
}

/* The round angles, in degrees, between 10 and 1000 degrees. */
static const double kAngleSteps[8] = {10, 30, 60, 90, 180, 360, 720, 1000};

double NiceAngleStep(double angle, int32_t group, int32_t mode) {
  double d = angle * 57.29577951308232;
  if (d > 10 && d < 1000)
    d = NiceCandidate(d, kAngleSteps, 8, mode);
  else
    d = NiceStep(d, group, mode);
  return d * 0.017453292519943295;
}

/* The English steps below a foot, in metres. */
static const double kEnglishSteps[11] = {0.000254, 0.000396875, 0.00079375, 0.0015875,
                                         0.003175, 0.00635,     0.0127,     0.0254,
                                         0.0508,   0.1524,      0.3048};

double NiceEnglishStep(double x, int32_t group, int32_t mode) {
  const double tenMiles = 16093.44;
  if (x >= tenMiles)
    return NiceStep(x / 1609.344, group, mode) * 1609.344;
  if (x < 0.000254)
    return NiceStep(x / 0.0254, group, mode) * 0.0254;
  if (x < 0.3048)
    return NiceCandidate(x, kEnglishSteps, 11, mode);
  double r = NiceStep(x / 0.3048, group, mode) * 0.3048;
  if (mode > 0 && r > tenMiles)
    r = tenMiles;
  else if (mode == 0 && fabs(r - x) > tenMiles - x)
    r = tenMiles;
  return r;
}

double NiceGameUnitStep(double x, int32_t, int32_t mode) {
  if (x == 0)
    return 0;
  double unit = GameUnitScale();
  double u = fabs(x) / unit;
  double k = floor(log(u) / 0.6931471805599453);
  if (!isfinite(k))
    return x;
  double r;
  if (mode == -1)
    r = ldexp(1.0, (int)fmax(fmin(k, 2000), -2000));
  else if (mode == 1)
    r = ldexp(1.0, (int)fmax(fmin(k + 1, 2000), -2000));
  else {
    double low = ldexp(1.0, (int)fmax(fmin(k, 2000), -2000));
    r = u / low <= 1.414 ? low : 2 * low;
  }
  r *= unit;
  return x < 0 ? -r : r;
}
