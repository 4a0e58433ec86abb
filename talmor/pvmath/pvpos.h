/*
** Point positions as the geometry of the pvmath unit reads them.
**
** A point whose owning mesh belongs to another instance family than the
** mesh passed in is read from its own mesh (so a polygon of one family can
** be measured against points of another); every other point is read from
** the mesh passed in.
*/
#ifndef TALMOR_PVMATH_PVPOS_H
#define TALMOR_PVMATH_PVPOS_H

#include <brevik/umath.h>

#include "mesh/meshint.h"

/* The mesh the point's position is read from. */
static inline Mesh *PVOwnMesh(Mesh *mesh, const Vertex *v) {
  Mesh *own = v->hdr.mesh;
  if (own && mesh && own != mesh && own->root != mesh->root)
    return own;
  return mesh;
}

/* The point's position as doubles, under the own-mesh rule. */
static inline void PVPos(Mesh *mesh, Vertex *v, Vector *out) {
  MeshVertexPos(PVOwnMesh(mesh, v), v, &out->x);
}

/* The point's position as floats, under the own-mesh rule. */
static inline void PVPosF(Mesh *mesh, Vertex *v, FVector *out) {
  MeshVertexPosF(PVOwnMesh(mesh, v), v, &out->x);
}

#endif
