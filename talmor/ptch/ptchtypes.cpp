/*
** The subdivision polygon types (subdiv, spatch, psubdiv) and the process
** defaults of their levels.
**
** Not yet complete: each builder gives the type's name, code, flags,
** change mask and the bounds of its points; the surfaces' evaluation,
** tessellation, vertex buffers, the multiresolution type's two operations,
** per-mesh data (a kind whose entries hold no data yet) and the mesh
** initialiser come with the subdivision surfaces; the default levels are
** fixed (2 for modelling, 3 for rendering).
*/
#include "poly/polyint.h"
#include "talmor/ptch.h"
#include "talmor/pvmath.h"

namespace {

struct TypeBlock {
  PolyType record;
  MeshMetaCallbacks callbacks;
};
TypeBlock gSubdiv, gSpatch, gPsubdiv;

int32_t DefaultLevel(int32_t slot) { return slot ? 3 : 2; }

}  // namespace

PolyType *SUBDPolyType(void) {
  return PolyTypeStandIn(&gSubdiv.record, "subdiv", POLYTYPE_SUBD_CODE, 0x9, 0x2BB,
                         &gSubdiv.callbacks);
}

PolyType *SPCHPolyType(void) {
  return PolyTypeStandIn(&gSpatch.record, "spatch", POLYTYPE_CODE('S', 'P', 'C', 'H'), 0x9, 0xE23,
                         &gSpatch.callbacks);
}

PolyType *PSUBPolyType(void) {
  return PolyTypeStandIn(&gPsubdiv.record, "psubdiv", POLYTYPE_CODE('P', 'S', 'U', 'B'), 0x29,
                         0xBBB, &gPsubdiv.callbacks);
}

int32_t PTCHGetDefaultLevel(int32_t slot) { return DefaultLevel(slot); }
int32_t SUBDGetDefaultLevel(int32_t slot) { return DefaultLevel(slot); }
int32_t SPCHGetDefaultLevel(int32_t slot) { return DefaultLevel(slot); }
int32_t PSUBGetDefaultLevel(int32_t slot) { return DefaultLevel(slot); }

/* Not yet complete: the subdivision surfaces make no UV outline yet. */
int32_t SUBDGetUVEdgeBezier(Mesh *, VMap *, Polygon *, int32_t, float *) { return 0; }

/* Not yet complete: the multiresolution surfaces make no UV box yet (box untouched). */
void PSUBGetUVBBox(Mesh *, VMap *, Polygon *, float *) {}
