/*
** The text and curve-fill polygon types.
**
** The curve-fill type's kind keeps the fill of every curve-fill polygon
** (crvfil.cpp), rebuilt whenever the kind is validated.
**
** Not yet complete: each builder gives the type's name, code, flags,
** change mask and the bounds of its points; the glyph geometry and text
** data, and both types' tessellation, edge and vertex-buffer operations
** come with the rest of these types.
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
  gCurveFill.callbacks.create = CurveFillMetaCreate;
  gCurveFill.callbacks.free = CurveFillMetaFree;
  gCurveFill.callbacks.validate = CurveFillMetaValidate;
  return PolyTypeStandIn(&gCurveFill.record, "curveFill", POLYTYPE_CODE('C', 'F', 'I', 'L'), 0x1,
                         0xA3, &gCurveFill.callbacks);
}

/* Not yet complete: no polygon holds text data yet. */
int32_t TEXTGetUVCorners(Mesh *, VMap *, Polygon *, float *, float *, float *, float *) {
  return 0;
}
