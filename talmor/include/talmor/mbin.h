/*
** Mesh bins (unit mbin).
**
** Not yet complete: only the hold of mesh-bin change processing is here so
** far; the bins themselves are added when the unit is built.
*/
#ifndef TALMOR_MBIN_H
#define TALMOR_MBIN_H

#include <stdint.h>

#include "talmor/export.h"

TALMOR_BEGIN_DECLS

TALMOR_API void MeshBinHoldChanges(int32_t hold);

/*
** MeshNumBins: the number of mesh bins of the mesh's item.  Not yet
** complete: no mesh has bins yet (0).
*/
typedef struct Mesh Mesh;
TALMOR_API int32_t MeshNumBins(Mesh *mesh);
/* The hold flag MeshBinHoldChanges set last. */
TALMOR_API int32_t MeshBinChangesHeld(void);

TALMOR_END_DECLS

#endif
