/*
** Mesh bins of an item.
**
** Not yet complete: no item has mesh bins yet, so the look-ups find none;
** the mesh-bin unit completes these functions in place.
*/
#include "talmor/mbin.h"

/* MeshBinGetItem: not yet complete, null. */
CineItem *MeshBinGetItem(MeshBin *bin) {
  (void)bin;
  return NULL;
}

/* MeshBinLookup: not yet complete, null (no bins). */
MeshBin *MeshBinLookup(CineItem *item, XObject tags) {
  (void)item;
  (void)tags;
  return NULL;
}

/* MeshBinAcquireTags: not yet complete, null. */
XObject MeshBinAcquireTags(MeshBin *bin) {
  (void)bin;
  return NULL;
}
