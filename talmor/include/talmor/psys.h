/*
** Particles and replicators (unit psys).
**
** Not yet complete: the replicator and surface-generator item types are
** not defined yet; the unit completes these functions in place.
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
** ReplicatorSourceOK: 1 when item may be a prototype of the replicator
** (null: of any replicator), else 0.  Not yet complete: 0.
*/
TALMOR_API int32_t ReplicatorSourceOK(CineItem *item, CineItem *replicator);

/*
** SurfGenLocIType: the type code of surface-generator locators, 0 while
** none is defined.  SurfGenLocTestMask: 1 when candidate is one of the
** locator's source items, else 0.  Not yet complete: 0 and 0.
*/
TALMOR_API int32_t SurfGenLocIType(void);
TALMOR_API int32_t SurfGenLocTestMask(CineItem *item, CineItem *candidate);

/*
** ReplicatorParticle (item): the particle source linked to the item (a
** replicator or a texture locator) in the "particle" graph, or null.
** SurfGenIType: the type code of surface generators, 0 while none is
** defined.  SurfGenSource (locator): the source item of a
** surface-generator locator, or null.  Not yet complete: null, 0 and null.
*/
TALMOR_API CineItem *ReplicatorParticle(CineItem *item);
TALMOR_API int32_t SurfGenIType(void);
TALMOR_API CineItem *SurfGenSource(CineItem *locator);

/*
** PSysStartup: counted start of particles and replicators; starts the mesh
** plug-in interfaces (IKxMeshStartup, without which no "mesh" type exists)
** and declares the scene graph "particle"; 1, 0 when the mesh interfaces
** did not start.  PSysShutdown: the call that brings the count to 0 stops
** the mesh interfaces.  Not yet complete: no particle item type is defined.
*/
TALMOR_API int32_t PSysStartup(void);
TALMOR_API void PSysShutdown(void);

TALMOR_END_DECLS

#endif
