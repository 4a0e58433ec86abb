/*
** Image instances and batches (see image.h).
**
** Not yet complete: instances, edit tiles, batches and the undo records of
** resolution changes are still to come.  Here are the two announcements the
** image system's port carries for them, posted at once: the end of an
** image's editing and the refresh of its resolution-dependent data; and the
** root of an image, which no image has while there are no instances.
*/
#include "image/imageint.h"

void ImageEditEnd(Image image) { ImagePostEvent(IMAGE_EVENT_EDITEND, image, 0, 0, 0, 0); }

void ImageInstSetRes(Image image) {
  DirectImageData *d = image ? ImageRawPointer(image) : NULL;
  if (d) {
    ImagePostEvent(IMAGE_EVENT_REFRESH, image, d->rangeX0, d->rangeY0, d->rangeX1, d->rangeY1);
    return;
  }
  /* Other images: the whole image. */
  int32_t w, h;
  ImageGetSize(image, &w, &h);
  ImagePostEvent(IMAGE_EVENT_REFRESH, image, 0, 0, w - 1, h - 1);
}

Image ImageInstRoot(Image image) {
  (void)image;
  return NULL;
}
