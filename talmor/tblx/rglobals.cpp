/*
** The render item's global, camera and environment elements.
**
** Not yet complete: none are added yet.  "Render-scene unit start-up,
** render, polyRender and bake item types, ..." adds them in place.
*/
#include "tblx/tblxint.h"

/* TxCon_AddGlobals: not yet complete, adds nothing. */
void TxCon_AddGlobals(TxCon *context) { (void)context; }
