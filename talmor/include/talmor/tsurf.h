/*
** Triangle surfaces and triangle groups (unit tsurf).
**
** Not yet complete: the triangle-group item type is not defined yet; the
** unit completes these functions in place.
*/
#ifndef TALMOR_TSURF_H
#define TALMOR_TSURF_H

#include <stdint.h>

#include "talmor/export.h"
#include "talmor/mesh.h"

TALMOR_BEGIN_DECLS

/*
** TriGroupItemType: the type code of triangle-group items, 0 while none is
** defined.  TriGroupToMesh: a new mesh made from a triangle-group value,
** or null.  Not yet complete: 0 and null.
*/
TALMOR_API int32_t TriGroupItemType(void);
TALMOR_API Mesh *TriGroupToMesh(void *group);

TALMOR_END_DECLS

#endif
