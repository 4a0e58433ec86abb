/*
** The polygon edit context.  Not yet complete: the context and its contour
** building come with mesh editing; until then no context is made and
** PolEditCreate raises 0x80000001.
*/
#include <brevik/ckpt.h>

#include "talmor/pvedit.h"

extern "C" {

/* PolEditCreate: not yet complete; raises 0x80000001. */
PolEdit *PolEditCreate(void) {
  CkptRecoverNI((KxResult)0x80000001u);
  return NULL;
}

/* PolEditSetMesh: not yet complete; nothing to bind. */
void PolEditSetMesh(PolEdit *edit, Mesh *mesh, Mesh *source) {
  (void)edit;
  (void)mesh;
  (void)source;
}

/* PolEditDestroy: not yet complete; no context is ever made. */
void PolEditDestroy(PolEdit *edit) { (void)edit; }

/* PolEditUnwrapPolygonsList: not yet complete; raises 0x80000001. */
void PolEditUnwrapPolygonsList(PolEdit *edit, EList *edges, Polygon *prototype, const AxisTest *axis,
                               int32_t mode, double tolerance, Ord *out) {
  (void)edit, (void)edges, (void)prototype, (void)axis, (void)mode, (void)tolerance, (void)out;
  CkptRecoverNI((KxResult)0x80000001u);
}

}  // extern "C"
