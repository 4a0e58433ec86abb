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
typedef struct TxCon TxCon;
typedef struct MeshRenderRecord MeshRenderRecord;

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

/*
** IMeshAutoMesh: the base mesh of a mesh item (type 4 or below): the value
** of its "mesh" channel (38) in the scene's edit action; null for any other
** item or without a value.
*/
TALMOR_API Mesh *IMeshAutoMesh(CineItem *item);

/*
** MeshProxyAllocate: the render record of item in the texture context,
** added to its Tableau as one proxy element that expands into the item's
** surface elements when sampled.  Not yet complete: no record is made
** (null) until the render meshes are built.
*/
TALMOR_API MeshRenderRecord *MeshProxyAllocate(TxCon *context, CineItem *item);

TALMOR_END_DECLS

#endif
