/*
** The scene services IKxSceneService3 and IKxSceneService2 on "global" and
** their script query objects.
**
** Not yet complete: only the least forms so far.
*/
#include "ikxitem/ikxitemint.h"

/* IKx_LoadImage: not yet complete (loads nothing). */
KxResult IKx_LoadImage(Cinema *scene, const char *fileName, int32_t *mode, XObject monitor,
                       XObject *out) {
  (void)scene, (void)fileName, (void)mode, (void)monitor;
  if (out)
    *out = NULL;
  return IKX_E_NOTFOUND;
}

/* IKx_DefineServiceObjects: not yet complete (defines nothing so far). */
void IKx_DefineServiceObjects(void) {}
