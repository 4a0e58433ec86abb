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
/* The hold flag MeshBinHoldChanges set last. */
TALMOR_API int32_t MeshBinChangesHeld(void);

TALMOR_END_DECLS

#endif
