/*
** The scene assets and scene reference objects offered to plug-ins.
**
** Not yet complete: only the least form of the definition that the unit's
** start-up calls.
*/
#include "ikxitem/ikxitemint.h"

/* IKx_DefineAssetObjects: not yet complete (defines nothing so far). */
void IKx_DefineAssetObjects(void) {}
