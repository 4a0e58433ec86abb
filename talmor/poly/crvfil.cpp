/*
** Curve-fill polygons: a face filling the area closed curves enclose.  Not
** yet complete: the curve-fill type comes with the polygon geometry of
** curves; until then no fill is made.
*/
#include <brevik/ckpt.h>

#include "talmor/poly.h"

extern "C" {

/* CrvFilCreateFromPols: not yet complete; raises 0x80000001. */
Polygon *CrvFilCreateFromPols(Mesh *mesh, int32_t count, Polygon *const *curves) {
  (void)mesh, (void)count, (void)curves;
  CkptRecoverNI((KxResult)0x80000001u);
  return NULL;
}

}  // extern "C"
