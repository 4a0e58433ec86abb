/*
** Per-mesh settings of the curve and Bezier polygon types.
**
** Not yet complete: the curve types are not registered yet; their settings
** live in the mesh family's polygon-type settings record, where the curve
** and Bezier levels share one field (patchLevel).
*/
#include "talmor/poly.h"

namespace {

PolyTypeLevels *Levels(Mesh *mesh) { return mesh ? PolyTypeGetLevels(mesh) : nullptr; }

/* The angle of slot 0 (editing) or 1 (rendering) of the curve or the Bezier type. */
float *Angle(PolyTypeLevels *l, int32_t bezier, int32_t slot) {
  if (bezier)
    return slot ? &l->bezrRenderAngle : &l->bezrAngle;
  return slot ? &l->curvRenderAngle : &l->curvAngle;
}

void SetAngle(Mesh *mesh, int32_t bezier, int32_t slot, double angle) {
  if (PolyTypeLevels *l = Levels(mesh))
    *Angle(l, bezier, slot) = (float)angle;
}

void SetLevel(Mesh *mesh, int32_t level) {
  if (PolyTypeLevels *l = Levels(mesh))
    l->patchLevel = level;
}

}  // namespace

int32_t CURVGetLevel(Mesh *mesh) {
  PolyTypeLevels *l = Levels(mesh);
  return l ? l->patchLevel : 0;
}

double CURVGetMaxAngle(Mesh *mesh, int32_t slot) {
  PolyTypeLevels *l = Levels(mesh);
  return l ? *Angle(l, 0, slot) : 0.0;
}

void CURVSetLevel(Mesh *mesh, int32_t level) { SetLevel(mesh, level); }
void BEZRSetLevel(Mesh *mesh, int32_t level) { SetLevel(mesh, level); }
void CURVSetMaxAngle(Mesh *mesh, int32_t slot, double angle) { SetAngle(mesh, 0, slot, angle); }
void BEZRSetMaxAngle(Mesh *mesh, int32_t slot, double angle) { SetAngle(mesh, 1, slot, angle); }
