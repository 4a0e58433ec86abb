/*
** Particles and replicators (unit psys).
**
** Not yet complete: the replicator item type is not defined yet; the unit
** completes these functions in place.
*/
#ifndef TALMOR_PSYS_H
#define TALMOR_PSYS_H

#include <stdint.h>

#include "talmor/export.h"
#include "talmor/item.h"

TALMOR_BEGIN_DECLS

/*
** ReplicatorItemType: the type code of replicators, 0 while none is
** defined.  ReplicatorSourceCount / ReplicatorSourceByIndex: the prototype
** sources of a replicator (null past the end).  Not yet complete: 0, 0
** and null.
*/
TALMOR_API int32_t ReplicatorItemType(void);
TALMOR_API int32_t ReplicatorSourceCount(CineItem *item);
TALMOR_API CineItem *ReplicatorSourceByIndex(CineItem *item, int32_t index);

/*
** PSysStartup: counted; starts the render-mesh unit (IMeshStartup), so the
** "mesh" and "meshInst" item types exist; 1, or 0 when that failed.
** PSysShutdown: undoes one PSysStartup.  Not yet complete: the particle
** types themselves are not defined yet.
*/
TALMOR_API int32_t PSysStartup(void);
TALMOR_API void PSysShutdown(void);

TALMOR_END_DECLS

#endif
