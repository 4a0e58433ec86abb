/*
** Mesh meta-data and viewport vertex buffers (unit pvmath).
**
** Not yet complete: no meta-data kind and no vertex-buffer cache exists
** yet, so invalidation and cache removal have nothing to act on.
*/
#ifndef TALMOR_PVMATH_H
#define TALMOR_PVMATH_H

#include <stdint.h>

#include "talmor/export.h"

typedef struct Mesh Mesh;

TALMOR_BEGIN_DECLS

/* MeshMetaProcessChanges: invalidates the mesh's derived data whose change masks meet bits. */
TALMOR_API void MeshMetaProcessChanges(uint32_t bits, Mesh *mesh);
/* MeshVBCacheMeshDelete: drops the mesh's vertex buffers from the viewport caches. */
TALMOR_API void MeshVBCacheMeshDelete(Mesh *mesh);

TALMOR_END_DECLS

#endif
