/*
** Render cameras of a scene (unit tblx).
**
** Not yet complete: the render scene tables are not built yet, so no
** camera is listed; the unit completes these functions in place.
*/
#include "talmor/tblx.h"

/* RenderCameraCount: not yet complete, 0. */
int32_t RenderCameraCount(Cinema *scene) {
  (void)scene;
  return 0;
}

/* RenderCameraByIndex: not yet complete, null. */
CineItem *RenderCameraByIndex(Cinema *scene, int32_t index) {
  (void)scene;
  (void)index;
  return NULL;
}

/* RenderCameraIndex: not yet complete, -1. */
int32_t RenderCameraIndex(Cinema *scene, CineEval *eval) {
  (void)scene;
  (void)eval;
  return -1;
}
