/*
** The polygon edit context and its tools (unit pvedit).
**
** Not yet complete: the edit context and its tools come with mesh editing;
** until then the slice and solid drill tools cannot be made.
*/
#ifndef TALMOR_PVEDIT_H
#define TALMOR_PVEDIT_H

#include <brevik/axistest.h>
#include <brevik/elist.h>
#include <brevik/ord.h>
#include <brevik/xcom.h>

#include "talmor/export.h"
#include "talmor/mesh.h"

typedef struct PolySlice PolySlice;
typedef struct MeshMap MeshMap;
typedef struct SolidDrill SolidDrill;
typedef struct PolEdit PolEdit;

TALMOR_BEGIN_DECLS

/*
** SliceCreate / SolidDrillCreate: a new polygon slice / solid drill tool,
** or null.  SliceToExport / SolidDrillToExport: its interface object (one
** reference), or null.  SliceDestroy / SolidDrillDestroy: frees a tool.
** Not yet complete: no tool is made (null).
*/
TALMOR_API PolySlice *SliceCreate(void);
TALMOR_API XObject SliceToExport(PolySlice *slice);
TALMOR_API void SliceDestroy(PolySlice *slice);
TALMOR_API SolidDrill *SolidDrillCreate(void);
TALMOR_API XObject SolidDrillToExport(SolidDrill *drill);
TALMOR_API void SolidDrillDestroy(SolidDrill *drill);

/*
** Mesh maps: a new mesh built from a vertex map of a mesh.
** MeshMapCreate(map, mesh, mode): mode 2 builds the UV-space mesh of a
** two-value map: one point at (u, v, 0) for every distinct pair of a
** source point and its UV value in a polygon (VMapEval: corner values
** count, equal values merge), and one polygon of the source polygon's type
** over them for every polygon of the mesh with a value at each corner, in
** the mesh's polygon order; polygons that meet in UV space share points
** there.  Null for a null map or mesh, a map of another dimension, or
** another mode (not yet complete: only mode 2 is made).  Raises 0x80000002
** with nothing kept.  MeshMapGetMesh: the built mesh (the map owns it).
** MeshMapSourcePolygon: the source polygon of a built polygon, else null.
** MeshMapDestroy: frees the map and its mesh (null does nothing).
*/
TALMOR_API MeshMap *MeshMapCreate(VMap *map, Mesh *mesh, int32_t mode);
TALMOR_API Mesh *MeshMapGetMesh(MeshMap *map);
TALMOR_API Polygon *MeshMapSourcePolygon(MeshMap *map, Polygon *polygon);
TALMOR_API void MeshMapDestroy(MeshMap *map);

/*
** The polygon edit context.  PolEditCreate: a new context.  PolEditSetMesh:
** binds it to the mesh it edits (and the mesh it reads).  PolEditDestroy:
** frees it (null does nothing).  PolEditUnwrapPolygonsList: takes (context,
** contour edge list, prototype polygon or null, axis test, mode, tolerance,
** result list); builds polygons from the contour edges into the list.  Not
** yet complete: PolEditCreate raises 0x80000001, so no context is made.
*/
TALMOR_API PolEdit *PolEditCreate(void);
TALMOR_API void PolEditSetMesh(PolEdit *edit, Mesh *mesh, Mesh *source);
TALMOR_API void PolEditDestroy(PolEdit *edit);
TALMOR_API void PolEditUnwrapPolygonsList(PolEdit *edit, EList *edges, Polygon *prototype,
                                          const AxisTest *axis, int32_t mode, double tolerance,
                                          Ord *out);

TALMOR_END_DECLS

#endif
