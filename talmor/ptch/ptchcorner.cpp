/*
** Corner queries of the patch and multiresolution types: the limit corner
** position of a patch point, and the corner position, corner normal and
** corner UV of a multiresolution polygon.
**
** Not yet complete: patches have no limit evaluation (PTCHGetCorner
** reports a failed check, writes the stored position and answers 0), and
** no polygon has multiresolution nodes yet (the PSUB queries answer 0,
** unavailable, and write nothing).
*/
#include <brevik/db.h>

#include "talmor/mesh.h"
#include "talmor/ptch.h"

/*
** PTCHGetCorner: takes (mesh, point, out: three floats); writes the point's
** stored position and answers 0 after a failed-check line: a patch point
** has no limit position of its own.
*/
int32_t PTCHGetCorner(Mesh *mesh, Vertex *vertex, float *out) {
  DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "ptch", __LINE__, "PTCHGetCorner:",
            "no patch limit position");
  if (out && mesh && vertex)
    MeshVertexPosF(mesh, vertex, out);
  return 0;
}

/* PSUBGetCorner: takes (mesh, point, out); the multiresolution limit position, 0 (none yet). */
int32_t PSUBGetCorner(Mesh *, Vertex *, float *) { return 0; }

/* PSUBCornerNormal: takes (mesh, polygon, corner k, out); the limit normal at corner k, 0 (none yet). */
int32_t PSUBCornerNormal(Mesh *, Polygon *, int32_t, float *) { return 0; }

/* PSUBGetUVCorner: takes (mesh, UV map, polygon, corner k, out); the refined UV at corner k, 0 (none yet). */
int32_t PSUBGetUVCorner(Mesh *, VMap *, Polygon *, int32_t, float *) { return 0; }
