/*
** Loading and saving images through the loader and saver servers, and
** incremental images (see image.h).
**
** Not yet complete: loads neither read nor fill the load cache, the load
** limit and the metrics of a load are still to come, and so are the
** layered loads and saves, the format and metrics queries and incremental
** saving.
*/
#include <string.h>

#include "brevik/dstring.h"
#include "image/imageint.h"

namespace {

/* The target a loader reported to; null after *out got the object of a
** loader that makes it itself.  A job without a target fails with
** 0x80000003. */
ImageLoadTargetRecord *JobTarget(LoadJob *job, XObject *out) {
  if (job->flags & 1) {
    *out = LoaderLoadObject();
    return NULL;
  }
  ImageLoadTargetRecord *t = ImageLoadTargetOf(job->targetObject);
  if (!t)
    CkptThrow(KXe_BADARG);
  return t;
}

/* The load callback: the image the loader reports, made and filled. */
KxResult LoadClient(void *data, LoadJob *job) {
  XObject *out = (XObject *)data;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  ImageLoadTargetRecord *t = JobTarget(job, out);
  if (!t) {
    CkptEnd();
    return 0;
  }
  Image image = t->mapSize ? ImageIndexCreate(t->mapSize, t->format, t->width, t->height)
                           : ImageCreate(t->format, t->width, t->height);
  CkptArm1(0, ImageReleaseArm, image);
  XObject writable = XObjectMorph(image, t->mapSize ? &kWritableIndexedIID : &kWritableImageIID);
  CkptArm1(1, ImageReleaseArm, writable);
  CkptRecover(LoaderLoadData(writable));
  *out = image;
  CkptEnd();
  return 0;
}

Image Load(const char *fileName, XObject monitor) {
  XObject image = NULL;
  if (!fileName)
    return NULL;
  if (LoaderFind(fileName, IMAGE_ALIAS, LoadClient, &image, monitor))
    return image;
  XObjectRelease(image);
  return NULL;
}

}  // namespace

KxResult ImageFormatNameClient(void *data, LoadJob *job) {
  DString *out = (DString *)data;
  const char *name = DStringString(&job->format);
  DStringSet(out, *name ? name : ImageGetDefaultFormat());
  return 0;
}

KxResult ImageLayeredLoadClient(void *data, LoadJob *job) {
  XObject *out = (XObject *)data;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  ImageLoadTargetRecord *t = JobTarget(job, out);
  if (!t) {
    CkptEnd();
    return 0;
  }
  LayeredImage layered = LayeredImageCreate(t->width, t->height, -1);
  CkptArm1(0, ImageReleaseArm, layered);
  XObject writable = XObjectMorph(layered, &kWritableLayeredIID);
  CkptArm1(1, ImageReleaseArm, writable);
  CkptRecover(LoaderLoadData(writable));
  ILoadCacheSetLayeredImage(DStringString(&job->fileName), layered, NULL);
  *out = layered;
  CkptEnd();
  return 0;
}

Image ImageLoad(const char *fileName, XObject monitor) { return Load(fileName, monitor); }

Image ImageLoadNoCache(const char *fileName, XObject monitor) { return Load(fileName, monitor); }

KxResult ImageSave2(Image image, const char *format, const char *fileName, XObject monitor) {
  KxResult code = 0;
  if (!SaverSave(fileName, format, image, monitor, &code) && code >= 0)
    return KXe_FAILED;
  return code;
}

Image ImageCreateIncremental(ImagePixelFormat format, int32_t width, int32_t height,
                             ImageLineProducer producer, void *data, ImageEndFunc end) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  Image image = ImageIncrementalCreate(format, width, height, producer, data, end);
  CkptEnd();
  return image;
}
