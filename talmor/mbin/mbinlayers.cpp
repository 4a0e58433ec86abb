/*
** The polygons and layers of a mesh bin.
**
** Not yet complete: the mesh bins are not built yet; these least forms
** stand in for them (see mbin.h).
*/
#include "talmor/mbin.h"

/* MeshBinTestPol: not yet complete (see mbin.h). */
int32_t MeshBinTestPol(MeshBin *bin, Polygon *polygon, CineItem *item) {
  (void)bin;
  (void)polygon;
  (void)item;
  return 0;
}

/* MeshBinEnumerateLayers: not yet complete (see mbin.h). */
void MeshBinEnumerateLayers(MeshBin *bin, CineItem *item, MeshBinLayerVisitor visitor, void *data) {
  (void)bin;
  (void)item;
  (void)visitor;
  (void)data;
}

/* The calling thread's mesh-bin context (see mbin.h); complete already. */
static thread_local CineItem *tContext = NULL;
CineItem *MeshBinContext(void) { return tContext; }
void MeshBinSetContext(CineItem *item) { tContext = item; }

/* MeshBinAVBIsValid: not yet complete (see mbin.h): 1. */
int32_t MeshBinAVBIsValid(MeshBin *bin) {
  (void)bin;
  return 1;
}

/* MeshBinAVBReset: not yet complete (see mbin.h): nothing to reset. */
void MeshBinAVBReset(MeshBin *bin) { (void)bin; }
