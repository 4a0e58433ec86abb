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
#include "talmor/ptch.h"
#include "talmor/pvmath.h"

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
