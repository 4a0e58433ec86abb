/*
** Mesh meta-data and viewport vertex buffers (unit pvmath).
**
** Not yet complete: no meta-data kind and no vertex-buffer cache exists
** yet, so invalidation and cache removal have nothing to act on.
*/
#ifndef TALMOR_PVMATH_H
#define TALMOR_PVMATH_H

#include <stdint.h>

#include "talmor/export.h"

typedef struct Mesh Mesh;

TALMOR_BEGIN_DECLS

/* MeshMetaProcessChanges: invalidates the mesh's derived data whose change masks meet bits. */
TALMOR_API void MeshMetaProcessChanges(uint32_t bits, Mesh *mesh);
/* MeshVBCacheMeshDelete: drops the mesh's vertex buffers from the viewport caches. */
TALMOR_API void MeshVBCacheMeshDelete(Mesh *mesh);

/*
** Point-polygon adjacency.  MeshICValidate: the adjacency of the mesh's
** live points and polygons (the lists in use), rebuilt when elements were
** added or removed since; a record stays valid until the mesh's points or
** polygons change (0x1, 0x2) or the mesh goes.  A call of the editing
** thread (validations of one mesh must not overlap).
** MeshICPolygonList: the polygons around a point, in list order;
** MeshICVertexList: the points joined to it by a polygon edge, in order of
** first meeting.  Both set *count (0 and null for an unknown point).
** Raises 0x80000002.
** Not yet complete: built in full at each validation, no incremental upkeep.
*/
typedef struct MeshIC MeshIC;
typedef struct Vertex Vertex;
typedef struct Polygon Polygon;
TALMOR_API MeshIC *MeshICValidate(Mesh *mesh);
TALMOR_API Polygon **MeshICPolygonList(MeshIC *ic, Vertex *point, int32_t *count);
TALMOR_API Vertex **MeshICVertexList(MeshIC *ic, Vertex *point, int32_t *count);

/*
** MeshPPValidate / MeshGNValidate: the point-position and geometric-normal
** meta-data of a mesh.  MeshPolyGeoNormal: the polygon's unit geometric
** normal from the geometric-normal meta-data, (0, 0, 0) when degenerate;
** null for null arguments.
** Not yet complete: nothing is cached, each normal is computed when asked
** (valid on the calling thread until its next call).
*/
TALMOR_API void *MeshPPValidate(Mesh *mesh);
TALMOR_API void *MeshGNValidate(Mesh *mesh);
TALMOR_API const float *MeshPolyGeoNormal(void *meta, Polygon *polygon);

TALMOR_END_DECLS

#endif
