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
typedef struct CineItem CineItem;

TALMOR_BEGIN_DECLS

/*
** MeshAllocateSurface: a new render surface object for the mesh (its
** "surface" interface, one reference).  Not yet complete: null.
*/
TALMOR_API XObject MeshAllocateSurface(Mesh *mesh, uint32_t flags);

/*
** Instances.  IInstGetSource: the source item of an instance item, or
** null.  IMeshInstCount: the number of mesh instances of a mesh item.
** IMeshInstByIndex: the index-th instance item, or null.  Not yet
** complete: no item has instances yet (null, 0, null).
*/
TALMOR_API CineItem *IInstGetSource(CineItem *item);
TALMOR_API int32_t IMeshInstCount(CineItem *item);
TALMOR_API CineItem *IMeshInstByIndex(CineItem *item, int32_t index);

TALMOR_END_DECLS

#endif
