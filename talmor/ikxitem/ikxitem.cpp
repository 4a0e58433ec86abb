/*
** The item interfaces IKxItem, IKxItem1 and IKxTags offered to plug-ins.
**
** Not yet complete: only the least form of the definition that the unit's
** start-up calls.
*/
#include "ikxitem/ikxitemint.h"

/* IKx_DefineItemObjects: not yet complete (defines nothing so far). */
void IKx_DefineItemObjects(void) {}
