/*
** Triangle surfaces and triangle groups (unit tsurf).
**
** Not yet complete: triangle surfaces, their groups and their storage come
** with the geometry item types; until then no object is a triangle group,
** and the operations below answer as for one that offers nothing.
*/
#ifndef TALMOR_TSURF_H
#define TALMOR_TSURF_H

#include <stdint.h>

#include <brevik/umath.h>
#include <brevik/xcom.h>

#include "talmor/export.h"

typedef struct Mesh Mesh;
typedef struct TriGroup TriGroup;
typedef struct TriSurf TriSurf;

TALMOR_BEGIN_DECLS

/*
** TriGroupItemType: the type code of triangle-group items.
** Not yet complete: 0 while the type is not defined.
*/
TALMOR_API int32_t TriGroupItemType(void);

/*
** TriGroupFromExport: the group of a triangle group object, or null.
** TriGroupFromMesh: fills the group from the mesh's polygons; non-zero on
** success.  TriGroupToMesh: adds the group's triangles to the mesh.
** TriGroupFromSurf: fills the group from a render surface interface.
** TriGroupCount / TriGroupByIndex: the group's surfaces.  TriSurfTransform:
** moves a surface's points by the 4 x 4 matrix.  Codes: 0 done.
** Not yet complete: null, 0, 0x80000001, 0x80000001, 0, null, 0x80000001.
*/
TALMOR_API TriGroup *TriGroupFromExport(XObject object);
TALMOR_API int32_t TriGroupFromMesh(TriGroup *group, Mesh *mesh);
TALMOR_API KxResult TriGroupToMesh(TriGroup *group, Mesh *mesh);
TALMOR_API KxResult TriGroupFromSurf(void *context, XObject surface, TriGroup *group);
TALMOR_API int32_t TriGroupCount(TriGroup *group);
TALMOR_API TriSurf *TriGroupByIndex(TriGroup *group, int32_t index);
TALMOR_API KxResult TriSurfTransform(TriSurf *surface, const Matrix4 *matrix);

TALMOR_END_DECLS

#endif
