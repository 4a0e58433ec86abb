/*
** The curve polygon types: curve, bezier, line and BSpline, and the
** process defaults of the curve and Bezier sampling angles.
**
** Not yet complete: each builder gives the type's name, code, flags,
** change mask and the bounds of its points; the tessellation, curve
** segments, vertex buffers and per-mesh settings data (a kind whose entries
** hold no data yet) come with the curve types' own evaluation; the default
** angles are fixed.  The BSpline type's mesh initialiser ensures the public
** "B-Spline" weight map (BSPLMeshInit, unit ptch).
*/
#include <math.h>

#include "poly/polyint.h"
#include "pvmath/pvint.h"
#include "talmor/ptch.h"
#include "talmor/pvmath.h"
#include "talmor/spline.h"

namespace {

/* A type's static block: its record and, beside it, its meta-data callbacks. */
struct TypeBlock {
  PolyType record;
  MeshMetaCallbacks callbacks;
};
TypeBlock gCurve, gBezier, gLine, gBSpline;

const double kDegree = M_PI / 180.0;

}  // namespace

PolyType *CURVPolyType(void) {
  return PolyTypeStandIn(&gCurve.record, "curve", POLYTYPE_CODE('C', 'U', 'R', 'V'), 0x4, 0xA3,
                         &gCurve.callbacks);
}

PolyType *BEZRPolyType(void) {
  return PolyTypeStandIn(&gBezier.record, "bezier", POLYTYPE_CODE('B', 'E', 'Z', 'R'), 0xC, 0xA3,
                         &gBezier.callbacks);
}

PolyType *LINEPolyType(void) {
  return PolyTypeStandIn(&gLine.record, "line", POLYTYPE_CODE('L', 'I', 'N', 'E'), 0x4, 0xA3,
                         &gLine.callbacks);
}

PolyType *BSPLPolyType(void) {
  PolyType *t = PolyTypeStandIn(&gBSpline.record, "BSpline", POLYTYPE_CODE('B', 'S', 'P', 'L'),
                                0xC, 0x8A3, &gBSpline.callbacks);
  t->meshInit = BSPLMeshInit;
  return t;
}

double CURVGetDefaultAngle(int32_t slot) { return (slot ? 5.0 : 6.0) * kDegree; }
double BEZRGetDefaultAngle(int32_t slot) { return (slot ? 5.0 : 6.0) * kDegree; }

/* ---- Sampling settings ------------------------------------------------------------------ */

namespace {

int32_t FillSettings(SplineScanSettings *settings, const Spline *spline, int32_t steps,
                     double tolerance) {
  int32_t count = spline && spline->count > 0 ? spline->count : 1;
  settings->spline = spline;
  settings->initialStep = 1.0 / ((double)steps * count);
  settings->smallestBracket = settings->initialStep / 20.0;
  settings->tolerance = tolerance;
  settings->fineTolerance = tolerance / 10.0;
  return steps;
}

}  // namespace

/* SplineScanSetAngle: takes (settings, spline, angle in radians); the steps a segment. */
int32_t SplineScanSetAngle(SplineScanSettings *settings, const Spline *spline, double angle) {
  double steps = trunc(32.0 - (angle - 0.15 * kDegree) / (89.0 * kDegree) * 28.0);
  steps = fmax(fmin(steps, 32.0), 4.0);
  double tol = angle > M_PI ? 1.0 : sin(angle);
  return FillSettings(settings, spline, (int32_t)steps, tol * tol);
}

/* SplineScanSetLevel: takes (settings, spline, level 0 .. 2, clamped); the steps a segment. */
int32_t SplineScanSetLevel(SplineScanSettings *settings, const Spline *spline, int32_t level) {
  static const int32_t kSteps[3] = {10, 12, 18};
  static const double kTolerance[3] = {0.011, 0.0076, 0.0027};
  level = level < 0 ? 0 : level > 2 ? 2 : level;
  return FillSettings(settings, spline, kSteps[level], kTolerance[level]);
}
