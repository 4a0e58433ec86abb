/*
** UV seam maps of a mesh's UV maps.  Not yet complete: no seam map is
** built yet.
*/
#include <brevik/ckpt.h>

#include "talmor/imesh.h"

extern "C" {

/* UVSMapGet: not yet complete; raises 0x80000001. */
UVSMap *UVSMapGet(void *reserved, const char *mapName, Mesh *mesh) {
  (void)reserved, (void)mapName, (void)mesh;
  CkptRecoverNI((KxResult)0x80000001u);
  return NULL;
}

/* UVSMapValidate: not yet complete; a seam map is never stale. */
void UVSMapValidate(UVSMap *map) { (void)map; }

}  // extern "C"
