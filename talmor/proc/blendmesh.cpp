/*
** Blend meshes of procedural stacks.
**
** Not yet complete: the procedural stacks are not built yet; the
** procedural-modelling parts complete this function in place.
*/
#include "talmor/proc.h"

/* PModelCreateBlendMesh: not yet complete, null. */
Mesh *PModelCreateBlendMesh(void *source, void *target, double weight) {
  (void)source;
  (void)target;
  (void)weight;
  return NULL;
}
