/*
** Corner queries of the multiresolution type: the corner position, corner
** normal and corner UV of a multiresolution polygon, and the count of
** flagged nodes the viewport's mask colours ask for.
**
** Not yet complete: the corner queries answer 0, unavailable, and write
** nothing.
*/
#include <brevik/ckpt.h>
#include <brevik/db.h>

#include "mesh/meshint.h"
#include "ptch/ptchint.h"

/* PSUBGetCorner: takes (mesh, point, out); the multiresolution limit position, 0 (none yet). */
int32_t PSUBGetCorner(Mesh *, Vertex *, float *) { return 0; }

/* PSUBCornerNormal: takes (mesh, polygon, corner k, out); the limit normal at corner k, 0 (none yet). */
int32_t PSUBCornerNormal(Mesh *, Polygon *, int32_t, float *) { return 0; }

/* PSUBGetUVCorner: takes (mesh, UV map, polygon, corner k, out); the refined UV at corner k, 0 (none yet). */
int32_t PSUBGetUVCorner(Mesh *, VMap *, Polygon *, int32_t, float *) { return 0; }

/*
** PSUBGetNumNodes: takes a mesh and a mask; the geometry nodes whose flags
** meet the mask (16 bits), the count for 255 cached in the channel.  0
** with multiresolution off or before a build.
*/
uint32_t PSUBGetNumNodes(Mesh *mesh, uint32_t mask) {
  PolyTypeLevels *l = mesh ? PolyTypeGetLevels(mesh) : NULL;
  if (!l || !l->psubMultiReso)
    return 0;
  PSUBChannel *volatile cv = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  cv = PSUBGeometry(MeshInstRoot(mesh));
  CkptEnd();
  PSUBChannel *C = cv;
  if (C->state->polygonCount == 0)
    return 0;
  mask &= 0xFFFF;
  if (mask == 255 && (C->flags & 0x4))
    return C->weightedCount;
  uint32_t n = 0;
  for (uint32_t i = 0; i < C->nodes.count; i++)
    n += (PSUB_NODE(C, i)->flags & mask) != 0;
  if (mask == 255) {
    C->weightedCount = n;
    C->flags |= 0x4;
  }
  return n;
}

