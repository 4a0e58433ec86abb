/*
** The media clips of a camera's background and foreground images.  A
** camera's background clip is its first forward "shadeLoc" link to a
** media clip.
**
** Not yet complete: the foreground and stereo clip links are built with
** the cameras' image clips; until then a camera has none of them.
*/
#include "shade/shadeint.h"

/* CameraClip: see shade.h. */
static int32_t IsMediaClip(CineItem *item) { return Shade_IsType(item, SHADE_T_MEDIACLIP); }

CineItem *CameraClip(CineItem *camera) { return Shade_FirstForward(camera, IsMediaClip); }

CineItem *CameraForegroundClip(CineItem *camera) {
  (void)camera;
  return NULL;
}

CineItem *CameraStereoClip(CineItem *camera, int32_t eye) {
  (void)camera;
  (void)eye;
  return NULL;
}

CineItem *CameraForegroundStereoClip(CineItem *camera, int32_t eye) {
  (void)camera;
  (void)eye;
  return NULL;
}
