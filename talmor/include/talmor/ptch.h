/*
** Subdivision and multiresolution surfaces (unit ptch).
**
** Not yet complete: only the cage-mode queries exist; the surfaces
** themselves come with their own parts of the library.
*/
#ifndef TALMOR_PTCH_H
#define TALMOR_PTCH_H

#include <stdint.h>

#include "talmor/export.h"

typedef struct Mesh Mesh;

TALMOR_BEGIN_DECLS

/*
** PSUBGetCageMode / SUBDGetCageMode: non-zero when the mesh's
** multiresolution / subdivision surfaces are shown as their cage (the
** mesh family's polygon type settings); 0 for null.
*/
TALMOR_API int32_t PSUBGetCageMode(Mesh *mesh);
TALMOR_API int32_t SUBDGetCageMode(Mesh *mesh);

TALMOR_END_DECLS

#endif
