/*
** The process-wide switches of the mesh-bin unit: the hold of change
** processing, the update filter, the binning depth, the smoothing switch
** with its per-thread suspensions, and the per-thread binning context.
*/
#include <atomic>

#include <brevik/ckpt.h>

#include "mbin/mbinint.h"
#include "talmor/imesh.h"

static std::atomic<int32_t> gHold{0};
/* The binning context is per thread: octree workers bin into their own item. */
static thread_local CineItem *tContext = nullptr;

/*
** MeshBinHoldChanges: non-zero holds back mesh-bin change processing, 0
** lets it run again.
*/
void MeshBinHoldChanges(int32_t hold) { gHold.store(hold ? 1 : 0, std::memory_order_relaxed); }

/* MeshBinChangesHeld: 1 while changes are held, else 0. */
int32_t MeshBinChangesHeld(void) { return gHold.load(std::memory_order_relaxed); }

/* MeshBinSetUpdateFilter: flags recorded but not announced from now on. */
void MeshBinSetUpdateFilter(uint32_t filter) { gMBin.updateFilter = filter; }

/* MeshBinningBegin / MeshBinningEnd: the binning depth (never below 0). */
void MeshBinningBegin(void) { gMBin.depth++; }
void MeshBinningEnd(void) {
  if (gMBin.depth > 0)
    gMBin.depth--;
}

/* MeshSmoothingEnable: the smoothing switch. */
void MeshSmoothingEnable(int32_t on) { gMBin.smoothing = on ? 1 : 0; }

/* The depth of the calling thread's smoothing suspensions. */
static thread_local int32_t tSuspended = 0;

static void ResumeSmoothing(void) {
  if (tSuspended > 0)
    tSuspended--;
}

/* MeshSmoothingSuspendArmed: see mbin.h. */
void MeshSmoothingSuspendArmed(void) {
  CkptArm0(1, ResumeSmoothing); /* armed first: a failure to arm suspends nothing */
  tSuspended++;
}

/* MBin_Smoothing: see mbinint.h. */
int32_t MBin_Smoothing(void) { return gMBin.smoothing && !tSuspended; }

/* AutomaticShadeSetContext: the automatic-context flag. */
void AutomaticShadeSetContext(int32_t on) { gMBin.automatic = on ? 1 : 0; }

/*
** MeshBinPrimaryRef: for a reference item, the item that the first scene
** reference to the referenced item's scene makes for it; any other item
** (or a reference without that item) is itself.
*/
CineItem *MeshBinPrimaryRef(CineItem *item) {
  CineItem *referenced = item ? CineItemReference(item) : NULL;
  if (!referenced)
    return item;
  CineXRef *first = CineXRefByIndex(CineItemContext(item), CineItemContext(referenced), 0);
  CineItem *primary = first ? CineXRefReferenceItem(first, referenced) : NULL;
  return primary ? primary : item;
}

/* MeshBinSetContext: the calling thread's binning context item; the channel tracker is marked validated. */
void MeshBinSetContext(CineItem *item) {
  tContext = MeshBinPrimaryRef(item);
  MBin_TrackerValidated();
}

/* MeshBinContext: the calling thread's binning context item, or null. */
CineItem *MeshBinContext(void) { return tContext; }
