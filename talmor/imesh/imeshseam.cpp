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

/* UVSMapBlendPixel: not yet complete; the position alone, weight 1. */
int32_t UVSMapBlendPixel(UVSMap *map, UVSMapSampleFunc sample, UVSMapFinishFunc finish, void *data,
                         float u, float v, int32_t resolution, float weight, Polygon *polygon) {
  (void)map, (void)resolution, (void)weight, (void)polygon;
  if (sample)
    sample(data, 1.0f, u, v, 0.0f);
  if (finish)
    finish(data);
  return 1;
}

}  // extern "C"
