/*
** Render meshes (unit imesh).
**
** Not yet complete: the render surfaces of meshes come with the render
** scene; until then no surface object is made.
*/
#ifndef TALMOR_IMESH_H
#define TALMOR_IMESH_H

#include <stdint.h>

#include <brevik/xcom.h>

#include "talmor/export.h"

typedef struct Mesh Mesh;

TALMOR_BEGIN_DECLS

/*
** MeshAllocateSurface: a new render surface object for the mesh (its
** "surface" interface, one reference).  Not yet complete: null.
*/
TALMOR_API XObject MeshAllocateSurface(Mesh *mesh, uint32_t flags);

TALMOR_END_DECLS

#endif
