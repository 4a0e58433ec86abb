/* The point-polygon adjacency's upkeep inside the library. */
#ifndef TALMOR_PVMATH_ICINT_H
#define TALMOR_PVMATH_ICINT_H

#include "talmor/pvmath.h"

/* Drops the mesh's adjacency (the mesh goes, or elements were added or removed). */
void MeshICForget(Mesh *mesh);

#endif
