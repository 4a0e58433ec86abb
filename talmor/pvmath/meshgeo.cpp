/*
** Point-position and geometric-normal meta-data of a mesh.
**
** Not yet complete: no meta-data is cached; the handles are the mesh
** itself and each normal is computed when asked.
*/
#include <math.h>

#include "mesh/meshint.h"
#include "talmor/pvmath.h"

void *MeshPPValidate(Mesh *mesh) { return mesh; }

void *MeshGNValidate(Mesh *mesh) { return mesh; }

/*
** MeshPolyGeoNormal: takes (geometric-normal meta-data, polygon); the
** polygon's unit normal by Newell's sum over its edges, (0, 0, 0) for a
** degenerate polygon; valid on the calling thread until its next call.
** Null for null arguments.
*/
const float *MeshPolyGeoNormal(void *meta, Polygon *polygon) {
  static thread_local float normal[3];
  Mesh *mesh = (Mesh *)meta;
  if (!mesh || !polygon)
    return NULL;
  double n[3] = {0, 0, 0};
  uint32_t count = polygon->vertexCount;
  for (uint32_t i = 0; i < count; i++) {
    const float *a = MeshVertexPosV(mesh, polygon->vertices[i]);
    const float *b = MeshVertexPosV(mesh, polygon->vertices[(i + 1) % count]);
    if (!a || !b)
      continue;
    n[0] += ((double)a[1] - b[1]) * ((double)a[2] + b[2]);
    n[1] += ((double)a[2] - b[2]) * ((double)a[0] + b[0]);
    n[2] += ((double)a[0] - b[0]) * ((double)a[1] + b[1]);
  }
  double len = sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
  for (int k = 0; k < 3; k++)
    normal[k] = len > 0 ? (float)(n[k] / len) : 0.0f;
  return normal;
}
