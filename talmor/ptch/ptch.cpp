/*
** Cage-mode queries of subdivision and multiresolution surfaces.
**
** Not yet complete: the settings record is read as it stands; the surface
** units' own state comes with them.
*/
#include <stddef.h>

#include "talmor/poly.h"
#include "talmor/ptch.h"

int32_t PSUBGetCageMode(Mesh *mesh) {
  PolyTypeLevels *l = mesh ? PolyTypeGetLevels(mesh) : NULL;
  return l ? l->psubCageMode : 0;
}

int32_t SUBDGetCageMode(Mesh *mesh) {
  PolyTypeLevels *l = mesh ? PolyTypeGetLevels(mesh) : NULL;
  return l ? l->subdCageMode : 0;
}
