/*
** Force items (unit dfrm).
**
** Not yet complete: ForceStartup and ForceShutdown are least versions; the
** unit that builds the force items completes them in place.
*/
#ifndef TALMOR_DFRM_H
#define TALMOR_DFRM_H

#include <stdint.h>

#include <brevik/ord.h>

#include "talmor/export.h"

typedef struct CineItem CineItem;

TALMOR_BEGIN_DECLS

/* ForceStartup: 1 (nothing is registered yet).  ForceShutdown: nothing.
** Not yet complete. */
TALMOR_API int32_t ForceStartup(void);
TALMOR_API void ForceShutdown(void);

/*
** DeformerMeshDeformList: appends to list (an Ord of CineItem) the deformer
** items acting on the mesh item, in their order.  Not yet complete: no
** deformer is known yet, so nothing is appended.
*/
TALMOR_API void DeformerMeshDeformList(CineItem *item, Ord *list);

/*
** DeformerItemGetMeshes: appends to meshes (an Ord of Mesh) the meshes the
** deformer item deforms or changes.  Not yet complete: no deformer is
** known yet, so nothing is appended.
*/
TALMOR_API void DeformerItemGetMeshes(CineItem *item, Ord *meshes);

TALMOR_END_DECLS

#endif
