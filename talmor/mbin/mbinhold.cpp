/*
** The process-wide hold of mesh-bin change processing.
**
** Not yet complete: the flag is kept, but no mesh-bin change processing
** reads it yet; that comes with the mesh bins.
*/
#include <atomic>

#include "talmor/mbin.h"

static std::atomic<int32_t> gHold{0};

/*
** MeshBinHoldChanges: non-zero holds back mesh-bin change processing, 0
** lets it run again.
*/
void MeshBinHoldChanges(int32_t hold) { gHold.store(hold ? 1 : 0, std::memory_order_relaxed); }

/* MeshBinChangesHeld: 1 while changes are held, else 0. */
int32_t MeshBinChangesHeld(void) { return gHold.load(std::memory_order_relaxed); }

/* MeshNumBins: not yet complete (mesh bins come with the mesh-bin unit): 0. */
int32_t MeshNumBins(Mesh *mesh) {
  (void)mesh;
  return 0;
}
