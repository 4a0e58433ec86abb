/*
** Corner queries of the multiresolution type: the corner position, corner
** normal and corner UV of a multiresolution polygon.
**
** Not yet complete: no polygon has multiresolution nodes yet (the queries
** answer 0, unavailable, and write nothing).
*/
#include <brevik/db.h>

#include "talmor/mesh.h"
#include "talmor/ptch.h"

/* PSUBGetCorner: takes (mesh, point, out); the multiresolution limit position, 0 (none yet). */
int32_t PSUBGetCorner(Mesh *, Vertex *, float *) { return 0; }

/* PSUBCornerNormal: takes (mesh, polygon, corner k, out); the limit normal at corner k, 0 (none yet). */
int32_t PSUBCornerNormal(Mesh *, Polygon *, int32_t, float *) { return 0; }

/* PSUBGetUVCorner: takes (mesh, UV map, polygon, corner k, out); the refined UV at corner k, 0 (none yet). */
int32_t PSUBGetUVCorner(Mesh *, VMap *, Polygon *, int32_t, float *) { return 0; }

/* PSUBGetNumNodes: takes (mesh, level); its multiresolution nodes, 0 (not yet complete: none yet). */
int32_t PSUBGetNumNodes(Mesh *, int32_t) { return 0; }
