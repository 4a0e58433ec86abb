/*
** The media clips of a camera's background and foreground images.
**
** Not yet complete: the camera clip links are built with the cameras'
** image clips; until then no camera has a clip.
*/
#include "talmor/shade.h"

CineItem *CameraClip(CineItem *camera) {
  (void)camera;
  return NULL;
}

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
