/*
** The polygon edit context and its tools (unit pvedit).
**
** Not yet complete: the edit context and its tools come with mesh editing;
** until then the slice and solid drill tools cannot be made.
*/
#ifndef TALMOR_PVEDIT_H
#define TALMOR_PVEDIT_H

#include <brevik/xcom.h>

#include "talmor/export.h"

typedef struct PolySlice PolySlice;
typedef struct SolidDrill SolidDrill;

TALMOR_BEGIN_DECLS

/*
** SliceCreate / SolidDrillCreate: a new polygon slice / solid drill tool,
** or null.  SliceToExport / SolidDrillToExport: its interface object (one
** reference), or null.  SliceDestroy / SolidDrillDestroy: frees a tool.
** Not yet complete: no tool is made (null).
*/
TALMOR_API PolySlice *SliceCreate(void);
TALMOR_API XObject SliceToExport(PolySlice *slice);
TALMOR_API void SliceDestroy(PolySlice *slice);
TALMOR_API SolidDrill *SolidDrillCreate(void);
TALMOR_API XObject SolidDrillToExport(SolidDrill *drill);
TALMOR_API void SolidDrillDestroy(SolidDrill *drill);

TALMOR_END_DECLS

#endif
