/*
** The text and curve-fill polygon types.
**
** Not yet complete: each builder gives the type's name, code, flags,
** change mask and the bounds of its points; the glyph and fill geometry,
** their tessellation and vertex buffers, and per-mesh data (a kind whose
** entries hold no data yet) come with the geometry item types.
*/
#include "poly/polyint.h"
#include "talmor/pvmath.h"

namespace {

struct TypeBlock {
  PolyType record;
  MeshMetaCallbacks callbacks;
};
TypeBlock gText, gCurveFill;

}  // namespace

PolyType *TEXTPolyType(void) {
  return PolyTypeStandIn(&gText.record, "text", POLYTYPE_CODE('T', 'E', 'X', 'T'), 0x1, 0x27,
                         &gText.callbacks);
}

PolyType *CFILPolyType(void) {
  return PolyTypeStandIn(&gCurveFill.record, "curveFill", POLYTYPE_CODE('C', 'F', 'I', 'L'), 0x1,
                         0xA3, &gCurveFill.callbacks);
}

/* Not yet complete: no polygon holds text data yet. */
int32_t TEXTGetUVCorners(Mesh *, VMap *, Polygon *, float *, float *, float *, float *) {
  return 0;
}
