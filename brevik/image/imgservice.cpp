/*
** The image service of the "global" object, the load targets that image
** loaders report to, and incremental images ("image.incr"), whose lines a
** producer makes on demand (see image.h).
*/
#include <math.h>
#include <string.h>

#include "brevik/attrib.h"
#include "brevik/heap.h"
#include "brevik/iutils.h"
#include "brevik/polytest.h"
#include "brevik/sky.h"
#include "image/imageint.h"

// Builds method tables for three kinds of object and registers them with the object system, so
// callers reach the functions here through interface slots and not by name. Service entries that
// do image work open a checkpoint and turn a raise into a KxResult, because their callers expect a
// code. Load targets are plain records that the setters fill and ImageLoadTargetOf reads back.
// Incremental images hold one line at a time: size, format and line requests go to an Incremental
// record, and Produce calls the producer when the held line does not fit the request.
// ImageDefineService has to run before ImageMakeLoadTarget or ImageIncrementalCreate, which
// allocate the types it defines.
const char kIncrType[] = "image.incr";

namespace {

const char kLoadTargetType[] = "image.loadtarget";

/* ---- Load targets ------------------------------------------------------------------------ */

static_assert(sizeof(ImageLoadTargetRecord) == 532, "load target record");

ImageLoadTargetRecord *TargetOf(XObject self) {
  return (ImageLoadTargetRecord *)ImageObjectData(self);
}

KxResult SetMetrics(XObject self, ImagePixelFormat format, int32_t width, int32_t height) {
  ImageLoadTargetRecord *t = TargetOf(self);
  t->format = format;
  t->width = width;
  t->height = height;
  return 0;
}

KxResult SetMapSize(XObject self, int32_t count) {
  TargetOf(self)->mapSize = count;
  return 0;
}

KxResult SetHint(XObject self, int32_t hint) {
  TargetOf(self)->colorHint = hint;
  return 0;
}

// Keeps at most sizeof colorName - 1 bytes, so a longer name is cut and the terminating zero still
// fits. NULL is stored as an empty name. The strnlen bound also stops the scan of an overlong
// name.
KxResult SetName(XObject self, const char *name) {
  ImageLoadTargetRecord *t = TargetOf(self);
  size_t n = name ? strnlen(name, sizeof t->colorName - 1) : 0;
  memcpy(t->colorName, name ? name : "", n);
  t->colorName[n] = 0;
  return 0;
}

// An entry's position is its slot number, which callers such as OldSetMetrics use to find it.
// Reordering or inserting entries would make them call the wrong function.
XCOMMethod gTargetMethods[] = {NULL,
                               NULL,
                               NULL,
                               (XCOMMethod)SetMetrics,
                               (XCOMMethod)SetMapSize,
                               (XCOMMethod)SetHint,
                               (XCOMMethod)SetName};

/* The older target interface, over the load target. */
KxResult OldSetMetrics(XObject self, ImagePixelFormat format, int32_t width, int32_t height) {
  // Forwards through the other object's method table instead of calling SetMetrics, because self
  // here is the old interface and not the load target whose data TargetOf expects.
  XObject t = XTransOther(self);
  return XCOM_METHOD(t, LOADTARGET_SLOT_METRICS, LoadTargetMetricsFunc)(t, format, width, height);
}

KxResult OldSetMapSize(XObject self, int32_t count) {
  XObject t = XTransOther(self);
  return XCOM_METHOD(t, LOADTARGET_SLOT_MAPSIZE, LoadTargetIntFunc)(t, count);
}

XCOMMethod gOldTargetMethods[] = {NULL, NULL, NULL, (XCOMMethod)OldSetMetrics,
                                  (XCOMMethod)OldSetMapSize};

/* ---- Incremental images ------------------------------------------------------------------- */

struct Incremental {
  // Owned by the record: FreeIncremental releases it. It serves both IncrContainer and
  // IncrAddAttribute.
  XObject attributes;
  // Handed to producer and end as it is; nothing here reads or frees it.
  void *data;
  ImageLineProducer producer;
  ImagePixelFormat format;
  int32_t width, height;
  // Bytes per pixel of format, which is not the pixel size of line when asAsked is set.
  uint32_t bytes;
  // Memory of the producer's, not freed here. It must stay readable until the producer is called
  // again, since Produce hands out the same pointer for repeated requests.
  const void *line; /* the last line made */
  int32_t lineIndex; /* -1 before the first */
  ImagePixelFormat lineFormat; /* its format */
  int32_t asAsked;   /* the producer makes lines in the format asked for */
  ImageEndFunc end;
};

Incremental *IncrOf(XObject self) { return (Incremental *)ImageObjectData(self); }

// Does not call end, so it also serves a creation that fails before the image exists. IncrRef
// makes that call itself.
void FreeIncremental(Incremental *d) {
  XObjectRelease(d->attributes);
  FreeHeap(d, sizeof *d);
}

void FreeIncrementalArm(void *d) { FreeIncremental((Incremental *)d); }

// With first nonzero there is nothing to set up, as ImageIncrementalCreate has filled the record.
// Otherwise the image is going away: end runs while the record still exists, because its argument
// is read from there, and then the record is freed.
void IncrRef(void *data, int32_t first) {
  if (first)
    return;
  Incremental *d = (Incremental *)data;
  if (d->end)
    d->end(d->data);
  FreeIncremental(d);
}

XObject IncrContainer(void *data, const GUID *iid) {
  return ImageAttributesFor(((Incremental *)data)->attributes, iid);
}

/* Line y in the image's own format (with asAsked: in the format asked), made when it is not
   the last one. */
const void *Produce(Incremental *d, uint32_t y, ImagePixelFormat asked) {
  if ((int32_t)y != d->lineIndex || !d->line || (d->asAsked && asked != d->lineFormat)) {
    d->line = d->producer(d->data, asked, (int32_t)y);
    // A failed line leaves the index at -1, so the next request for it asks the producer again.
    d->lineIndex = d->line ? (int32_t)y : -1;
    d->lineFormat = asked;
  }
  return d->line;
}

void IncrSize(XObject self, int32_t *w, int32_t *h) {
  Incremental *d = IncrOf(self);
  if (w)
    *w = d->width;
  if (h)
    *h = d->height;
}

ImagePixelFormat IncrFormat(XObject self) { return IncrOf(self)->format; }

// The result is either the producer's own line or buffer, so callers must read through the
// returned pointer and not assume that buffer was filled. A NULL buffer is accepted as long as no
// conversion is needed. A returned producer line may be overwritten when another line is made.
void *IncrLine(XObject self, uint32_t y, ImagePixelFormat format, void *buffer) {
  Incremental *d = IncrOf(self);
  if (y >= (uint32_t)d->height || !ImageFormatValid(format))
    return NULL;
  const void *line = Produce(d, y, format);
  if (!line)
    return NULL;
  if (format == d->format || d->asAsked)
    return (void *)line;
  if (!buffer)
    return NULL;
  ImageLineTranslate(line, buffer, d->format, format, (uint32_t)d->width);
  return buffer;
}

KxResult IncrPixel(XObject self, uint32_t x, uint32_t y, ImagePixelFormat format, void *out) {
  Incremental *d = IncrOf(self);
  if (x >= (uint32_t)d->width || y >= (uint32_t)d->height)
    return IMAGE_E_RANGE;
  const uint8_t *line = (const uint8_t *)Produce(d, y, format);
  if (!line)
    return KXe_FAILED;
  // The line is already in the asked format, so the offset uses that format's pixel size. For x =
  // 3 this is byte 12 in IMAGE_RGBA (4 bytes) but byte 48 in IMAGE_RGBAFP (16 bytes); d->bytes
  // would point into the wrong pixel.
  if (d->asAsked)
    return ImageConvertPixel(line + (size_t)x * ImageFormatBytes(format), format, out, format);
  return ImageConvertPixel(line + (size_t)x * d->bytes, d->format, out, format);
}

KxResult IncrAddAttribute(XObject self, const char *name, const char *typeName, int32_t *index) {
  return DynAttrAddAttribute(IncrOf(self)->attributes, name, typeName, index);
}

// Pixels come from the producer and cannot be stored. The writable interface is still offered
// because adding attributes goes through it.
KxResult IncrSetPixel(XObject, uint32_t, uint32_t, ImagePixelFormat, const void *) {
  return KXe_NOTIMPL;
}

KxResult IncrSetLine(XObject, uint32_t, ImagePixelFormat, const void *) { return KXe_NOTIMPL; }

XCOMMethod gIncrImageMethods[] = {NULL, NULL, NULL, (XCOMMethod)IncrSize, (XCOMMethod)IncrFormat,
                                  (XCOMMethod)IncrPixel, (XCOMMethod)IncrLine};
XCOMMethod gIncrWritableMethods[] = {NULL,
                                     NULL,
                                     NULL,
                                     (XCOMMethod)IncrSize,
                                     (XCOMMethod)IncrFormat,
                                     (XCOMMethod)IncrAddAttribute,
                                     (XCOMMethod)IncrSetPixel,
                                     (XCOMMethod)IncrSetLine};

/* ---- The image service ------------------------------------------------------------------------ */

KxResult Reserved(XObject) { return KXe_NOTIMPL; }

// A nonzero mapSize selects an indexed image with a map of that size; zero selects a plain one.
// The caller owns the image put in out, and without out it is released at once so that it does not
// leak.
KxResult Create(XObject, int32_t width, int32_t height, ImagePixelFormat format, int32_t mapSize,
                Image *out) {
  // CKPT_BEGIN is nonzero when a raise from the body lands here. The code is latched and returned,
  // so the raise does not travel on into the caller of the interface.
  if (CKPT_BEGIN())
    return CkptLatchCode();
  Image image = mapSize ? ImageIndexCreate(mapSize, format, width, height)
                        : ImageCreate(format, width, height);
  if (out)
    *out = image;
  else
    XObjectRelease(image);
  CkptEnd();
  return 0;
}

KxResult Duplicate(XObject, XObject object, ImagePixelFormat format, Image *out) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  Image image = XObjectMorph(object, &kImageIID);
  // Armed with 1, the release runs at CkptEnd as well as on a raise, so no path needs to release
  // image by hand. The copy is not armed, as it goes to the caller.
  CkptArm1(1, ImageReleaseArm, image);
  Image copy = ImageDuplicate(image, format);
  if (out)
    *out = copy;
  else
    XObjectRelease(copy);
  CkptEnd();
  return 0;
}

KxResult LoadWith(Image (*load)(const char *, XObject), const char *file, Image *out) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  Image image = load(file, NULL);
  // The checkpoint is closed before the result is looked at, because the return for a NULL image
  // must not leave it open.
  CkptEnd();
  if (!image)
    return KXe_FAILED;
  if (out)
    *out = image;
  else
    XObjectRelease(image);
  return 0;
}

KxResult Load(XObject, const char *file, Image *out) { return LoadWith(ImageLoad, file, out); }

KxResult LoadNoCache(XObject, const char *file, Image *out) {
  return LoadWith(ImageLoadNoCache, file, out);
}

KxResult Save(XObject, XObject object, const char *format, const char *file, XObject monitor) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  Image image = XObjectMorph(object, &kImageIID);
  CkptArm1(1, ImageReleaseArm, image);
  // The monitor is optional: without one, or when the query finds no monitor interface, progress
  // is NULL and the save is still attempted.
  XObject progress = monitor ? XObjectQuery(monitor, &kImageMonitorIID) : NULL;
  CkptArm1(1, ImageReleaseArm, progress);
  // Failure can arrive in two ways: as this returned code, or as a raise that ends in
  // CkptLatchCode above.
  KxResult code = ImageSave2(image, format, file, progress);
  CkptEnd();
  return code;
}

KxResult Resample(XObject, XObject destination, XObject source, int32_t mode) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  Image image = XObjectMorph(source, &kImageIID);
  CkptArm1(1, ImageReleaseArm, image);
  // The destination is passed on unchanged because ImageResample fetches its writable interface
  // itself; the source has to be an Image already.
  ImageResample(destination, image, mode);
  CkptEnd();
  return 0;
}

KxResult Composite(XObject, XObject destination, XObject image, const float *params) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  Image d = XObjectMorph(destination, &kImageIID);
  CkptArm1(1, ImageReleaseArm, d);
  Image s = XObjectMorph(image, &kImageIID);
  CkptArm1(1, ImageReleaseArm, s);
  KxResult code = ImageComposite(d, s, params);
  CkptEnd();
  return code;
}

KxResult DrawLine(XObject, XObject object, const float *from, const float *to,
                  const float *colour) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  Image image = XObjectMorph(object, &kImageIID);
  CkptArm1(1, ImageReleaseArm, image);
  KxResult code = ImageDrawLine(image, from, to, colour);
  CkptEnd();
  return code;
}

void Blackbody(double kelvin, Vector *out) {
  double rgb[3];
  BlackbodyColor(kelvin, rgb, 1.0);
  out->x = rgb[0];
  out->y = rgb[1];
  out->z = rgb[2];
}

KxResult BlackbodySlot(XObject, float kelvin, float *rgb) {
  if (!rgb)
    return KXe_BADARG;
  Vector c;
  Blackbody(kelvin, &c);
  rgb[0] = (float)c.x;
  rgb[1] = (float)c.y;
  rgb[2] = (float)c.z;
  return 0;
}

/* The temperature whose black-body colour lies nearest the colour: a
** bisection between 32 K and 40000 K that keeps the half whose colour
** segment passes nearer, until the midpoint moves by at most 0.001 K. */
KxResult ColorTemperature(XObject, const float *rgb, float *kelvin) {
  if (!rgb || !kelvin)
    return KXe_BADARG;
  Vector p = {rgb[0], rgb[1], rgb[2]};
  // The first midpoint is 20016. If the upper segment is nearer, lo becomes 20016 and the next
  // midpoint is 30008, a move of 9992; each later move is half the one before. The move drops
  // below 0.001 at the 26th pass (39968 / 2^26 is about 0.0006), so the limit of 200 is just a
  // backstop. Starting previous at -1 keeps the first pass from stopping the loop.
  double lo = 32.0, hi = 40000.0, previous = -1.0, mid = 0.0;
  for (int step = 0; step < 200; step++) {
    mid = 0.5 * (lo + hi);
    Vector cHi, cLo, cMid;
    Blackbody(hi, &cHi);
    Blackbody(lo, &cLo);
    Blackbody(mid, &cMid);
    double upper = 0, lower = 0;
    DistancePointLineSegment(&p, &cHi, &cMid, &upper);
    DistancePointLineSegment(&p, &cMid, &cLo, &lower);
    // On a tie the lower half is kept.
    if (upper < lower)
      lo = mid;
    else
      hi = mid;
    if (fabs(mid - previous) <= 0.001)
      break;
    previous = mid;
  }
  *kelvin = (float)mid;
  return 0;
}

KxResult SimpleCrop(XObject, XObject image, double x, double y, double width, double height,
                    Image *out) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  Image crop = SimpleCropImageCreate(image);
  if (crop)
    SimpleCropImageSetCrop(crop, x, y, width, height);
  CkptEnd();
  if (!crop)
    return KXe_FAILED;
  if (out)
    *out = crop;
  else
    XObjectRelease(crop);
  return 0;
}

// Fills buffer with tightly packed rows, top row index first, so it must hold width x height x
// bytes per pixel. A 3 x 2 image at 4 bytes per pixel has rows of 12 bytes and needs 24. If a line
// fails, the rows before it have already been written.
KxResult ReadPixels(XObject, XObject object, ImagePixelFormat format, void *buffer) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  if (!buffer || !ImageFormatValid(format))
    CkptRecover(KXe_BADARG);
  Image image = XObjectMorph(object, &kImageIID);
  CkptArm1(1, ImageReleaseArm, image);
  int32_t w, h;
  ImageGetSize(image, &w, &h);
  size_t rowBytes = (size_t)w * ImageFormatBytes(format);
  uint8_t *at = (uint8_t *)buffer;
  for (int32_t y = 0; y < h; y++, at += rowBytes) {
    const void *line = ImageDataLine(image, (uint32_t)y, format, at);
    if (!line)
      CkptRecover(KXe_FAILED);
    // The row's place in buffer doubles as the conversion buffer. An image may return its own
    // memory instead, as IncrLine does when the formats match, and then the row still has to be
    // copied.
    if (line != at)
      memcpy(at, line, rowBytes);
  }
  CkptEnd();
  return 0;
}

// Slots are fixed by position: Reserved holds slot 3 so that Create stays at 4, and LoadNoCache
// sits at 15, after ReadPixels, rather than beside Load.
XCOMMethod gServiceMethods[] = {NULL,
                                NULL,
                                NULL,
                                (XCOMMethod)Reserved,
                                (XCOMMethod)Create,
                                (XCOMMethod)Duplicate,
                                (XCOMMethod)Load,
                                (XCOMMethod)Save,
                                (XCOMMethod)Resample,
                                (XCOMMethod)Composite,
                                (XCOMMethod)DrawLine,
                                (XCOMMethod)BlackbodySlot,
                                (XCOMMethod)ColorTemperature,
                                (XCOMMethod)SimpleCrop,
                                (XCOMMethod)ReadPixels,
                                (XCOMMethod)LoadNoCache};

}  // namespace

void ImageDefineService(void) {
  XCOMAddInterface("global", &kImageServiceIID, gServiceMethods);
  XCOMDefineObject(kLoadTargetType, NULL);
  // A load target's data is the record itself, with no callback to clean up. An incremental image
  // instead carries a heap record, which is why its type is defined with IncrRef.
  XCOMSetPacket(kLoadTargetType, sizeof(ImageLoadTargetRecord), NULL, NULL);
  XCOMAddInterface(kLoadTargetType, &kLoadTargetIID, gTargetMethods);
  XCOMAddTranslator(&kOldLoadTargetIID, &kLoadTargetIID, gOldTargetMethods, XCOM_TRANS_EXPORT);
  XCOMDefineObject(kIncrType, IncrRef);
  XCOMAddInterface(kIncrType, &kImageIID, gIncrImageMethods);
  XCOMAddInterface(kIncrType, &kWritableImageIID, gIncrWritableMethods);
  XCOMSetContainer(kIncrType, IncrContainer);
}

// Reads exactly four int32_t, 16 bytes, from options, so the caller must supply at least that
// much. The remaining fields start as zero, as does the whole record when options is NULL.
XObject ImageMakeLoadTarget(void *options) {
  ImageLoadTargetRecord record;
  memset(&record, 0, sizeof record);
  if (options)
    memcpy(&record, options, 4 * sizeof(int32_t));
  return XObjectAllocate(kLoadTargetType, &record, &kLoadTargetIID);
}

ImageLoadTargetRecord *ImageLoadTargetOf(XObject target) {
  return (ImageLoadTargetRecord *)ImageDataOfType(target, kLoadTargetType);
}

Image ImageIncrementalCreate(ImagePixelFormat format, int32_t width, int32_t height,
                             ImageLineProducer producer, void *data, ImageEndFunc end,
                             int32_t asAsked) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  // The indexed flag is dropped: the image reports and produces the plain format, and the validity
  // check applies to that.
  const ImagePixelFormat plain = format & ~IMAGE_INDEXED;
  if (!ImageFormatValid(plain))
    ImageRefuseFormat(__LINE__);
  if (width < 1 || height < 1 || !producer)
    CkptRecover(KXe_BADARG);
  Incremental *d = (Incremental *)StdAlloc(sizeof *d);
  // Armed with 0, the record is freed on a raise but survives CkptEnd, after which the image owns
  // it and IncrRef frees it. Until end is set below, a failure leaves data with the caller, who
  // must then dispose of it.
  CkptArm1(0, FreeIncrementalArm, d);
  d->data = data;
  d->producer = producer;
  d->format = plain;
  d->width = width;
  d->height = height;
  d->bytes = ImageFormatBytes(plain);
  // Index 0 would name a real line, so -1 marks that none has been made.
  d->lineIndex = -1;
  d->asAsked = asAsked != 0;
  d->attributes = DynAttrSubAlloc(NULL);
  ImageScratchGrowShared(IMAGE_POOL_LINES, (uint32_t)width);
  Image image = XObjectAllocate(kIncrType, d, &kImageIID);
  /* The end callback belongs to the image only once it exists. */
  d->end = end;
  CkptEnd();
  return image;
}
