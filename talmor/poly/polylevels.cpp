/*
** Per-mesh settings of the curve and Bezier polygon types: the level and
** the two maximum angles of each family.  The settings record (fields 8 to
** 11: curve, curve render, Bezier, Bezier render angle) gives a new entry
** its angles; the setters change the record and the entry's working values
** at once and make the family's kinds count their buffers again.
*/
#include "poly/polyint.h"
#include "talmor/mesh.h"
#include "talmor/poly.h"

namespace {

void SetBoth(PolyTypeLevels *l, int32_t bezier, float angle) {
  if (bezier)
    l->bezrAngle = l->bezrRenderAngle = angle;
  else
    l->curvAngle = l->curvRenderAngle = angle;
}

int32_t SetLevel(Mesh *mesh, int32_t bezier, int32_t level) {
  CurveMeshData *e = CurveEntry(mesh, bezier);
  PolyTypeLevels *l = mesh ? PolyTypeGetLevels(mesh) : NULL;
  if (!e || !l)
    return 0;
  int32_t previous = e->level;
  level = level < 0 ? 0 : level > 2 ? 2 : level;
  MeshChangeEvent(mesh, 0x140000);
  e->level = level;
  if (bezier)
    if (CurveMeshData *b = CurveEntry(mesh, 2))
      b->level = level;
  SetBoth(l, bezier, (float)CurveLevelAngle(level));
  MeshChangeEvent(mesh, 0x100);
  return previous;
}

double SetAngle(Mesh *mesh, int32_t bezier, int32_t render, double angle) {
  CurveMeshData *e = CurveEntry(mesh, bezier);
  PolyTypeLevels *l = mesh ? PolyTypeGetLevels(mesh) : NULL;
  if (!e || !l)
    return 0.0;
  double previous = render ? e->renderAngle : e->angle;
  angle = CurveClampAngle(angle);
  MeshChangeEvent(mesh, 0x140000);
  e->angle = e->renderAngle = angle;
  if (bezier)
    if (CurveMeshData *b = CurveEntry(mesh, 2)) /* the BSpline type takes the Bezier values */
      b->angle = b->renderAngle = angle;
  SetBoth(l, bezier, (float)angle);
  /* the buffers were sized at the old angle: count them again */
  CurveEntryInvalidate(mesh, bezier);
  MeshChangeEvent(mesh, 0x100);
  return previous;
}

double GetAngle(Mesh *mesh, int32_t bezier, int32_t render) {
  CurveMeshData *e = CurveEntry(mesh, bezier);
  return e ? (render ? e->renderAngle : e->angle) : 0.0;
}

}  // namespace

/* CURVGetLevel, BEZRGetLevel: take a mesh; the entry's level (0 for none). */
int32_t CURVGetLevel(Mesh *mesh) {
  CurveMeshData *e = CurveEntry(mesh, 0);
  return e ? e->level : 0;
}
int32_t BEZRGetLevel(Mesh *mesh) {
  CurveMeshData *e = CurveEntry(mesh, 1);
  return e ? e->level : 0;
}

/* CURVSetLevel, BEZRSetLevel: take (mesh, level clamped to 0 .. 2); the previous level.
** Send 0x140000 and 0x100; raise 0x80000002. */
int32_t CURVSetLevel(Mesh *mesh, int32_t level) { return SetLevel(mesh, 0, level); }
int32_t BEZRSetLevel(Mesh *mesh, int32_t level) { return SetLevel(mesh, 1, level); }

/* CURVGetMaxAngle, BEZRGetMaxAngle: take (mesh, render); the entry's working angle. */
double CURVGetMaxAngle(Mesh *mesh, int32_t render) { return GetAngle(mesh, 0, render); }
double BEZRGetMaxAngle(Mesh *mesh, int32_t render) { return GetAngle(mesh, 1, render); }

/* CURVSetMaxAngle, BEZRSetMaxAngle: take (mesh, render, angle clamped to 0.15 .. 89 degrees);
** set both working angles; the previous angle of the kind render names. */
double CURVSetMaxAngle(Mesh *mesh, int32_t render, double angle) {
  return SetAngle(mesh, 0, render, angle);
}
double BEZRSetMaxAngle(Mesh *mesh, int32_t render, double angle) {
  return SetAngle(mesh, 1, render, angle);
}
