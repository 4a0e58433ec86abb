/*
** Per-mesh settings of subdivision, spline-patch and multiresolution
** surfaces, and the multiresolution data of a mesh.
**
** Not yet complete: the settings live in the mesh family's polygon-type
** settings record, and there is no multiresolution data to copy.
*/
#include "talmor/poly.h"
#include "talmor/ptch.h"

namespace {

/* A field of the mesh family's settings record; 0 for a null mesh. */
int32_t Get(Mesh *mesh, int32_t PolyTypeLevels::*field) {
  PolyTypeLevels *l = mesh ? PolyTypeGetLevels(mesh) : nullptr;
  return l ? l->*field : 0;
}

void Set(Mesh *mesh, int32_t PolyTypeLevels::*field, int32_t value) {
  if (PolyTypeLevels *l = mesh ? PolyTypeGetLevels(mesh) : nullptr)
    l->*field = value;
}

}  // namespace

int32_t SUBDGetLevel(Mesh *mesh) { return Get(mesh, &PolyTypeLevels::subdLevel); }
void SUBDSetLevel(Mesh *mesh, int32_t level) { Set(mesh, &PolyTypeLevels::subdLevel, level); }
int32_t SUBDGetLinearUV(Mesh *mesh) { return Get(mesh, &PolyTypeLevels::subdLinearUV); }
void SUBDSetLinearUV(Mesh *mesh, int32_t rule) { Set(mesh, &PolyTypeLevels::subdLinearUV, rule); }
int32_t SPCHGetLevel(Mesh *mesh) { return Get(mesh, &PolyTypeLevels::spchLevel); }
void SPCHSetLevel(Mesh *mesh, int32_t level) { Set(mesh, &PolyTypeLevels::spchLevel, level); }
int32_t PSUBGetLevel(Mesh *mesh) { return Get(mesh, &PolyTypeLevels::psubLevel); }
void PSUBSetLevel(Mesh *mesh, int32_t level) { Set(mesh, &PolyTypeLevels::psubLevel, level); }
void PSUBSetCurrentLevel(Mesh *mesh, int32_t level) {
  Set(mesh, &PolyTypeLevels::psubCurrentLevel, level);
}
int32_t PSUBGetBoundRule(Mesh *mesh) { return Get(mesh, &PolyTypeLevels::psubBoundRule); }
void PSUBSetBoundRule(Mesh *mesh, int32_t rule) { Set(mesh, &PolyTypeLevels::psubBoundRule, rule); }
int32_t PSUBGetMultiReso(Mesh *mesh) { return Get(mesh, &PolyTypeLevels::psubMultiReso); }
void PSUBSetMultiReso(Mesh *mesh, int32_t mode) { Set(mesh, &PolyTypeLevels::psubMultiReso, mode); }
int32_t PSUBGetCageMode(Mesh *mesh) { return Get(mesh, &PolyTypeLevels::psubCageMode); }
int32_t SUBDGetCageMode(Mesh *mesh) { return Get(mesh, &PolyTypeLevels::subdCageMode); }

/* PSUBCopyMesh: not yet complete: no mesh holds multiresolution data, so nothing is copied. */
void PSUBCopyMesh(Mesh *destination, Mesh *source) {
  (void)destination;
  (void)source;
}
