/*
** Point-position meta-data of a mesh.
**
** Not yet complete: no point-position meta-data is kept; the handle is the
** mesh itself, whose positions are read where they are stored.
*/
#include "mesh/meshint.h"
#include "talmor/pvmath.h"

void *MeshPPValidate(Mesh *mesh) { return mesh; }
