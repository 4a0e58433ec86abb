/*
** Modifiers: the least form the scene core calls.
**
** Not yet complete: the modifier issue completes modifier definitions,
** instances and their invalidation in place.
*/
#include "eval/evalint.h"

/* CineMod2Invalidate: nothing to invalidate until modifiers exist. */
void CineMod2Invalidate(Cinema *scene, const char *name) {
  (void)scene;
  (void)name;
}
