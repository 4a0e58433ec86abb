/*
** The process-wide symmetry setting: on or off, the plane's axis and
** offset, the base side, the work-plane option and transform, the
** topological and selection-set options, and beside it the UV symmetry's
** on word, axis word and offset.  It has no lock: modelling commands
** change it on the thread that owns the undo block, and the symmetry
** queries read it.
**
** Not yet complete: the symmetry service (its setters and queries, side
** tests and mirrored positions) comes with its own issue; this holds the
** setting, its snapshot record and the two undoable changes.
*/
#include <stdint.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/umath.h>
#include <brevik/undo.h>

#include "pvmath/pvint.h"
#include "talmor/pvmath.h"

namespace {

struct UVSymmetry {
  uint32_t active;
  int32_t axis;
  float offset;
};

SymmetryState gState;
UVSymmetry gUV;

/* The change record of SymSetAxis: exchanged with the setting by every apply. */
struct AxisChange {
  uint32_t active;
  Vector axis;
  float offset;
  uint32_t useWorkPlane;
};

template <class T>
void Swap(T &a, T &b) {
  T t = a;
  a = b;
  b = t;
}

void AxisApply(void *data, int32_t, void *) {
  AxisChange *c = (AxisChange *)data;
  Swap(c->active, gState.active);
  Swap(c->axis, gState.axis);
  Swap(c->offset, gState.offset);
  Swap(c->useWorkPlane, gState.useWorkPlane);
}

void AxisFree(void *data, int32_t) { FreeHeap(data, sizeof(AxisChange)); }

void UVApply(void *data, int32_t, void *) {
  UVSymmetry *c = (UVSymmetry *)data;
  Swap(c->active, gUV.active);
  Swap(c->axis, gUV.axis);
  Swap(c->offset, gUV.offset);
}

void UVFree(void *data, int32_t) { FreeHeap(data, sizeof(UVSymmetry)); }

void FreeArm(void *block, size_t size) { FreeHeap(block, size); }

/* Whether an action can be recorded: an undo block open and recording not suspended. */
inline int32_t Recording(void) { return (UndoSysState() & 0x110) == 0x100; }

}  // namespace

extern "C" {

/* SymmetryGlobalGet / SymmetryGlobalSet: the whole setting copied out / in (no test). */
void SymmetryGlobalGet(SymmetryState *out) {
  if (out)
    *out = gState;
}

void SymmetryGlobalSet(const SymmetryState *in) {
  if (in)
    gState = *in;
}

/*
** SymmetryGlobalReset: symmetry off, the plane x = 0, base side 1, no work
** plane (identity transform), positional matching, no selection sets; UV
** symmetry off with axis 0 and offset 0.
*/
void SymmetryGlobalReset(void) {
  memset(&gState, 0, sizeof gState);
  memset(&gUV, 0, sizeof gUV);
  gState.base = 1;
  gState.axis.x = 1.0;
  TVXfrmIdentity(&gState.xfrm);
}

/*
** SymSetAxis: takes (on, axis float[3], offset, work-plane option); sets
** the four as one undoable action, the setting's axis as given (converted
** to doubles).  Outside an open undo block, while recording is suspended,
** or with values equal within tolerance to the current ones, nothing
** changes and nothing is recorded.  Raises 0x80000002 (the setting
** unchanged).
*/
void SymSetAxis(uint32_t on, const float *axis, float offset, uint32_t useWorkPlane) {
  if (!axis || !Recording())
    return;
  double d[3] = {axis[0], axis[1], axis[2]};
  if (on == gState.active && useWorkPlane == gState.useWorkPlane &&
      DVecEqual(d, &gState.axis.x, 3) && DCompare(offset, gState.offset) == 0)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  AxisChange *c = (AxisChange *)StdAlloc(sizeof(AxisChange));
  CkptArm2PS(0, FreeArm, c, sizeof *c);
  c->active = on;
  c->axis = {d[0], d[1], d[2]};
  c->offset = offset;
  c->useWorkPlane = useWorkPlane;
  UndoApplyPending(1, AxisApply, c, AxisFree);
  CkptEnd();
}

/*
** UVSymSetAxis: takes (on, axis 0 to 2, offset); sets the UV symmetry's
** three words as one undoable action, every call inside an open block
** (recording) recording one; elsewhere nothing changes.  Raises 0x80000002.
*/
void UVSymSetAxis(uint32_t on, int32_t axis, float offset) {
  if (!Recording())
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  UVSymmetry *c = (UVSymmetry *)StdAlloc(sizeof(UVSymmetry));
  CkptArm2PS(0, FreeArm, c, sizeof *c);
  c->active = on;
  c->axis = axis;
  c->offset = offset;
  UndoApplyPending(1, UVApply, c, UVFree);
  CkptEnd();
}

/* UVSymActive: the UV symmetry's on word (0: off). */
uint32_t UVSymActive(void) { return gUV.active; }

}  // extern "C"

/* PVUVSymAxis: the UV symmetry's axis word and offset. */
void PVUVSymAxis(int32_t *axis, float *offset) {
  *axis = gUV.axis;
  *offset = gUV.offset;
}

/* The setting at the unit's start-up: the reset values with the work-plane word 1 and the UV
** offset 0.5. */
void PVSymmetryStart(void) {
  SymmetryGlobalReset();
  gState.useWorkPlane = 1;
  gUV.offset = 0.5f;
}
