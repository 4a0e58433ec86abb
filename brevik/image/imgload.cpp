/*
** Loading and saving images through the loader and saver servers: the load
** cache in front of the loaders, the load limit, the metrics of a load,
** format recognition, layered loads and saves, and incremental images and
** saving (see image.h).
*/
#include <math.h>
#include <string.h>

#include "brevik/attrib.h"
#include "brevik/dstring.h"
#include "brevik/heap.h"
#include "image/imageint.h"

namespace {

/* What the load callbacks fill: the image (one reference) and whether it
** goes into the load cache. */
struct LoadCall {
  XObject out;
  int cache;
};

/* The size a loaded image of w x h keeps under the load limit: with the
** limit on and L above 0, an area beyond L x L (64-bit products) becomes
** about L x L, each side max(1, side x L / sqrt(w x h)) truncated. */
void LimitedSize(int32_t w, int32_t h, int32_t *outW, int32_t *outH) {
  *outW = w;
  *outH = h;
  int32_t limit = ImageGetLoadLimit();
  if (!ImageGetIsLoadLimited() || limit <= 0 || w < 1 || h < 1)
    return;
  uint64_t area = (uint64_t)w * (uint64_t)h;
  if ((uint64_t)limit * (uint64_t)limit >= area)
    return;
  double s = (double)limit / sqrt((double)area);
  double nw = (double)w * s, nh = (double)h * s;
  *outW = (int32_t)(nw < 1.0 ? 1.0 : nw);
  *outH = (int32_t)(nh < 1.0 ? 1.0 : nh);
}

/* The copy of w x h the load limit asks for; null when it cannot be made. */
Image Shrunk(Image source, int32_t w, int32_t h) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  Image small = ImageResampledCopy(source, ImageGetFormat(source) & ~IMAGE_INDEXED, w, h);
  CkptEnd();
  return small;
}

/* The loaded image scaled down by the load limit into a new plain image
** (the loaded one released); when that cannot be made the loaded image
** stays the result. */
Image ApplyLoadLimit(Image image) {
  int32_t w, h, nw, nh;
  ImageGetSize(image, &w, &h);
  LimitedSize(w, h, &nw, &nh);
  if (nw == w && nh == h)
    return image;
  Image small = Shrunk(image, nw, nh);
  if (!small)
    return image;
  XObjectRelease(image);
  return small;
}

/* Copies at most 511 bytes of text into a 512-byte field. */
void CopyField(char *field, const char *text) {
  size_t n = text ? strnlen(text, 511) : 0;
  memcpy(field, text ? text : "", n);
  field[n] = 0;
}

/* The target a loader reported to; null after *out got the object of a
** loader that makes it itself.  A job without a target fails with
** 0x80000003, one whose file is too short for its header with 0x84000001
** (before the image is made). */
ImageLoadTargetRecord *JobTarget(LoadJob *job, XObject *out) {
  if (job->flags & LOADER_FLAG_OBJECT) {
    *out = LoaderLoadObject();
    return NULL;
  }
  if (job->flags & LOADER_FLAG_SHORT)
    CkptThrow(STRM_E_FAILED);
  ImageLoadTargetRecord *t = ImageLoadTargetOf(job->targetObject);
  if (!t)
    CkptThrow(KXe_BADARG);
  return t;
}

/* Keeps a loaded image in the load cache with the job's metrics; a failure
** leaves it uncached. */
void CacheLoaded(LoadJob *job, Image image) {
  ImageMetrics *volatile metrics = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
  } else {
    metrics = (ImageMetrics *)StdAlloc(sizeof(ImageMetrics));
    metrics->layer = -1;
    ImageMetricsFromJob(job, metrics, 1);
    ILoadCacheSetImage(DStringString(&job->fileName), image, metrics);
    CkptEnd();
  }
  if (metrics)
    FreeHeap(metrics, sizeof(ImageMetrics));
}

/* The load callback: the image the loader reports, made, filled, limited,
** described and (with the cache flag) kept in the load cache. */
KxResult LoadClient(void *data, LoadJob *job) {
  LoadCall *call = (LoadCall *)data;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  ImageLoadTargetRecord *t = JobTarget(job, &call->out);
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
  CkptEnd();
  image = ApplyLoadLimit(image);
  call->out = image;
  if (call->cache)
    CacheLoaded(job, image);
  return 0;
}

KxResult MetricsClient(void *data, LoadJob *job) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  ImageMetricsFromJob(job, (ImageMetrics *)data, 1);
  CkptEnd();
  return 0;
}

/* A load through the loaders of the class; null when none loaded it. */
XObject LoadWith(const char *fileName, const char *className, LoaderClientFunc client,
                 int cache, XObject monitor) {
  if (!fileName)
    return NULL;
  LoadCall call = {NULL, cache};
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    XObjectRelease(call.out);
    return NULL;
  }
  int32_t found = LoaderFind(fileName, className, client, &call, monitor);
  CkptEnd();
  if (found)
    return call.out;
  XObjectRelease(call.out);
  return NULL;
}

Image Load(const char *fileName, XObject monitor, int cache) {
  if (!fileName)
    return NULL;
  if (cache) {
    Image cached = ImageCacheTake(ImageLoadCache(), fileName);
    if (cached)
      return cached;
  }
  return LoadWith(fileName, IMAGE_ALIAS, LoadClient, cache, monitor);
}

Image LoadJobImage(LoadJob *job, int cache) {
  if (!job)
    return NULL;
  if (cache) {
    Image cached = ImageCacheTake(ImageLoadCache(), DStringString(&job->fileName));
    if (cached)
      return cached;
  }
  LoadCall call = {NULL, cache};
  if (LoadClient(&call, job) < 0) {
    XObjectRelease(call.out);
    return NULL;
  }
  return call.out;
}

/* Slot 4 of the message object (the host's message interface) set to code. */
void TellMessage(XObject message, KxResult code) {
  if (!message)
    return;
  XObject ifc = XObjectQuery(message, GUIDLookup(HOST_MESSAGE_GUID));
  if (!ifc)
    return;
  XCOM_METHOD(ifc, 4, MessageSetCodeFunc)(ifc, code);
  XObjectRelease(ifc);
}

/* LayeredImageSave through the saver named saver. */
KxResult SaveLayered(LayeredImage image, const char *saver, const char *fileName, XObject monitor,
                     XObject message) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    TellMessage(message, KXe_FAILED);
    return KXe_FAILED;
  }
  if (message && !SaverVerify(saver, image, message)) {
    CkptEnd();
    return 0;
  }
  KxResult code = 0;
  int32_t saved = SaverSave(fileName, saver, image, monitor, &code);
  CkptEnd();
  if (saved)
    return code;
  TellMessage(message, KXe_FAILED);
  return KXe_FAILED;
}

}  // namespace

/* ---- Load callbacks and metrics ------------------------------------------------------------- */

void ImageMetricsFromJob(LoadJob *job, ImageMetrics *m, int limit) {
  CopyField(m->fileName, DStringString(&job->fileName));
  const char *format = DStringString(&job->format);
  CopyField(m->formatName, *format ? format : ImageGetDefaultFormat());
  int32_t w = 0, h = 0;
  if (job->flags & 1) {
    XObject object = LoaderLoadObject();
    Image image = XObjectQuery(object, &kImageIID);
    XObjectRelease(object);
    ImageGetSize(image, &w, &h);
    m->format = ImageGetFormat(image);
    XObjectRelease(image);
    m->colorHint = 0;
    m->colorName[0] = 0;
  } else {
    ImageLoadTargetRecord *t = ImageLoadTargetOf(job->targetObject);
    if (!t)
      CkptThrow(KXe_BADARG);
    m->format = t->format | (t->mapSize ? IMAGE_INDEXED : 0);
    w = t->width;
    h = t->height;
    m->colorHint = t->colorHint;
    CopyField(m->colorName, t->colorName);
  }
  if (limit)
    LimitedSize(w, h, &m->width, &m->height);
  else {
    m->width = w;
    m->height = h;
  }
  m->pixelAspect = 1.0;
}

KxResult ImageFormatNameClient(void *data, LoadJob *job) {
  DString *out = (DString *)data;
  const char *name = DStringString(&job->format);
  DStringSet(out, *name ? name : ImageGetDefaultFormat());
  return 0;
}

KxResult ImageLayeredLoadClient(void *data, LoadJob *job) {
  LoadCall *call = (LoadCall *)data;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  ImageLoadTargetRecord *t = JobTarget(job, &call->out);
  if (!t) {
    CkptEnd();
    return 0;
  }
  LayeredImage layered = LayeredImageCreate(t->width, t->height, -1);
  CkptArm1(0, ImageReleaseArm, layered);
  XObject writable = XObjectMorph(layered, &kWritableLayeredIID);
  CkptArm1(1, ImageReleaseArm, writable);
  CkptRecover(LoaderLoadData(writable));
  ImageMetrics *metrics = (ImageMetrics *)StdAlloc(sizeof *metrics);
  CkptArm2PS(1, StdFreeArm, metrics, sizeof *metrics);
  metrics->layer = -1;
  ImageMetricsFromJob(job, metrics, 0);
  ILoadCacheSetLayeredImage(DStringString(&job->fileName), layered, metrics);
  call->out = layered;
  CkptEnd();
  return 0;
}

/* ---- Loading ----------------------------------------------------------------------------------- */

Image ImageLoad(const char *fileName, XObject monitor) { return Load(fileName, monitor, 1); }

Image ImageLoadNoCache(const char *fileName, XObject monitor) { return Load(fileName, monitor, 0); }

Image ImageLoadAccess(LoadJob *job) { return LoadJobImage(job, 1); }

Image ImageLoadAccessNoCache(LoadJob *job) { return LoadJobImage(job, 0); }

const char *ImageRecognizeFormat(const char *fileName, int32_t layered, DString *out) {
  if (!out)
    return NULL;
  DStringClear(out);
  if (!fileName)
    return NULL;
  ImageMetrics *cached = (ImageMetrics *)StdAlloc(sizeof *cached);
  if (cached && ImageCacheGet(ImageLoadCache(), fileName, -1, cached) && cached->formatName[0])
    DStringSet(out, cached->formatName);
  if (cached)
    FreeHeap(cached, sizeof *cached);
  if (!DStringLength(out)) {
    if (CKPT_BEGIN()) {
      CkptSuckCode(NULL);
      DStringClear(out);
      return NULL;
    }
    if (!LoaderFind(fileName, layered ? LAYEREDIMAGE_ALIAS : IMAGE_ALIAS, ImageFormatNameClient,
                    out, NULL))
      DStringClear(out);
    CkptEnd();
  }
  return DStringLength(out) ? DStringString(out) : NULL;
}

int32_t ImageLoadMetrics(const char *fileName, ImageMetrics *metrics) {
  if (!metrics)
    return 0;
  metrics->width = -1;
  if (!fileName)
    return 0;
  if (ImageCacheGet(ImageLoadCache(), fileName, -1, metrics) && metrics->width > 0)
    return 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  int32_t found = LoaderFind(fileName, IMAGE_ALIAS, MetricsClient, metrics, NULL);
  CkptEnd();
  return found;
}

LayeredImage LayeredImageLoad(const char *fileName, XObject monitor) {
  return LoadWith(fileName, LAYEREDIMAGE_ALIAS, ImageLayeredLoadClient, 1, monitor);
}

/* ---- Saving ----------------------------------------------------------------------------------- */

int32_t ImageSave(Image image, const char *format, const char *fileName, XObject monitor) {
  return ImageSave2(image, format, fileName, monitor) >= 0;
}

KxResult ImageSave2(Image image, const char *format, const char *fileName, XObject monitor) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  KxResult code = 0;
  int32_t saved = SaverSave(fileName, format, image, monitor, &code);
  CkptEnd();
  if (!saved && code >= 0)
    return KXe_FAILED;
  return code;
}

static int32_t SaveIncremental(ImagePixelFormat format, int32_t width, int32_t height,
                               ImageLineProducer producer, ImageSaveSetupFunc setup, void *data,
                               const char *saverFormat, const char *fileName, XObject monitor,
                               XObject message, int32_t asAsked) {
  volatile int32_t saved = 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  Image image = ImageIncrementalCreate(format, width, height, producer, data, NULL, asAsked);
  CkptArm1(1, ImageReleaseArm, image);
  if (setup)
    setup(data, image);
  if (SaverVerify(saverFormat, image, message)) {
    KxResult code = 0;
    saved = SaverSave(fileName, saverFormat, image, monitor, &code);
    if (!saved)
      TellMessage(message, code < 0 ? code : KXe_FAILED);
  }
  CkptEnd();
  return saved;
}

int32_t ImageSaveIncremental(ImagePixelFormat format, int32_t width, int32_t height,
                             ImageLineProducer producer, ImageSaveSetupFunc setup, void *data,
                             const char *saverFormat, const char *fileName, XObject monitor,
                             XObject message) {
  return SaveIncremental(format, width, height, producer, setup, data, saverFormat, fileName,
                         monitor, message, 0);
}

int32_t ImageSaveIncrementalAsAsked(ImagePixelFormat format, int32_t width, int32_t height,
                                    ImageLineProducer producer, ImageSaveSetupFunc setup,
                                    void *data, const char *saverFormat, const char *fileName,
                                    XObject monitor, XObject message) {
  return SaveIncremental(format, width, height, producer, setup, data, saverFormat, fileName,
                         monitor, message, 1);
}

Image ImageCreateIncremental(ImagePixelFormat format, int32_t width, int32_t height,
                             ImageLineProducer producer, void *data, ImageEndFunc end) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  Image image = ImageIncrementalCreate(format, width, height, producer, data, end, 0);
  CkptEnd();
  return image;
}

void ImageSaveIncAttribute(Image image, const char *name, const char *typeName,
                           const void *value) {
  if (!image || !name || !typeName)
    return;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  XObject block = XObjectMorph(image, &kImageAttributesIID);
  CkptArm1(1, ImageReleaseArm, block);
  int32_t index = -1;
  CkptRecover(DynAttrAddAttribute(block, name, typeName, &index));
  AttribIDSet(block, index, value);
  CkptEnd();
}

KxResult LayeredImageSave(LayeredImage image, const char *format, const char *fileName,
                          XObject monitor, XObject message) {
  if (SaverNumFormats(LAYEREDIMAGE_ALIAS) == 0)
    return 0;
  return SaveLayered(image, format ? format : SaverFormatName(LAYEREDIMAGE_ALIAS, 0), fileName,
                     monitor, message);
}
