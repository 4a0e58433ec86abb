/*
** The polygon edit context's tools: the records of the polygon slice and
** the solid drill.
**
** Not yet complete: the tools' interface objects come with the mesh-edit
** start-up; until then none is made.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/heap.h>

#include "pvedit/pveditint.h"
#include "talmor/pvedit.h"
#include "talmor/pvtools.h"

namespace {

void FreeSliceRecordArm(void *s) { FreeHeap(s, sizeof(PolySlice)); }
void DestroyEditArm(void *e) { PolEditDestroy((PolEdit *)e); }

}  // namespace

extern "C" {

/* SliceCreate: a new slice, or null; see the header. */
PolySlice *SliceCreate(void) {
  PolySlice *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  PolySlice *s = (PolySlice *)StdAlloc(sizeof(PolySlice));
  CkptArm1(0, FreeSliceRecordArm, s);
  s->edit = PolEditCreate();
  if (!s->edit)
    CkptRecover((KxResult)0x80000002u);
  CkptArm1(0, DestroyEditArm, s->edit);
  EdgeInitList(&s->outline);
  EdgeInitList(&s->newEdges);
  OrdInit(&s->innerVertices);
  AxisTestSet(&s->axis, 1);
  made = s;
  CkptEnd();
  return made;
}

/* SliceToExport: not yet complete; null. */
XObject SliceToExport(PolySlice *slice) {
  (void)slice;
  return NULL;
}

/* SliceDestroy: takes a slice or null; frees it and all it owns. */
void SliceDestroy(PolySlice *s) {
  if (!s)
    return;
  PolEditDestroy(s->edit);
  SliceFreeOutline(s);
  EdgeFreeList(&s->newEdges);
  SliceFreeInner(s);
  OrdFree(&s->innerVertices);
  if (s->cutVertices)
    FreeHeap(s->cutVertices, s->cutCapacity * sizeof(Vertex *));
  if (s->cornerScratch)
    FreeHeap(s->cornerScratch, s->cornerCapacity * sizeof(uint64_t));
  FreeHeap(s, sizeof(PolySlice));
}

/* SolidDrillToExport: not yet complete; null. */
XObject SolidDrillToExport(SolidDrill *drill) {
  (void)drill;
  return NULL;
}

/* SolidDrillCreate: a new drill with no operands, or null; see the header. */
SolidDrill *SolidDrillCreate(void) {
  SolidDrill *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  SolidDrill *d = (SolidDrill *)StdAlloc(sizeof(SolidDrill));
  OrdInit(&d->operands);
  made = d;
  CkptEnd();
  return made;
}

/* SolidDrillDestroy: frees the drill, its operands and their transform copies (null: nothing). */
void SolidDrillDestroy(SolidDrill *d) {
  if (!d)
    return;
  SolidDrillClear(d);
  OrdFree(&d->operands);
  FreeHeap(d, sizeof *d);
}

}  // extern "C"
