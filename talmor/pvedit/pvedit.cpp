/*
** The polygon edit context's tools.
**
** Not yet complete: the slice and solid drill tools come with mesh
** editing; until then none is made.
*/
#include "talmor/pvedit.h"

PolySlice *SliceCreate(void) { return NULL; }

XObject SliceToExport(PolySlice *slice) {
  (void)slice;
  return NULL;
}

void SliceDestroy(PolySlice *slice) { (void)slice; }

SolidDrill *SolidDrillCreate(void) { return NULL; }

XObject SolidDrillToExport(SolidDrill *drill) {
  (void)drill;
  return NULL;
}

void SolidDrillDestroy(SolidDrill *drill) { (void)drill; }
