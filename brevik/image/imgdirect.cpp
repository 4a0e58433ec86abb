/*
** Plain images ("image.direct"): the row store, creation, the image,
** writable, span and direct-marker interfaces, the flat wrappers of the
** image interfaces and the whole-image operations (see image.h).
**
** Rows live in blocks of k consecutive rows, k the smallest power of two
** with k x row bytes >= 4096 or k >= height; the row table points at every
** row.  A block is one raw heap allocation; the last holds the rows that
** remain.  A store is freed by walking the table in steps of k, skipping
** blocks that were never made.
*/
#include <string.h>

#include "brevik/attrib.h"
#include "brevik/db.h"
#include "brevik/heap.h"
#include "image/editint.h"
#include "image/imageint.h"

// Keeps pixels in rows of one format and converts at the edge: a get or set call checks its range,
// finds the row through the store's table and leaves a change of format to ImageConvertLine or
// ImageConvertPixel. ImageCreate builds the record behind an image, the tables registered by
// ImageDefineDirect work on it, and FreeRecord takes it apart. ImageDefineDirect therefore has to
// run before the first ImageCreate. The flat wrappers call through method slots, so they also
// serve other image types, such as the crops. No lock guards the rows or the record, so callers
// must keep writers apart from other users of an image.
const char kDirectType[] = "image.direct";

namespace {

const uint64_t kBlockBytes = 4096;

DirectImageData *DataOf(XObject self) { return (DirectImageData *)ImageObjectData(self); }

uint8_t *Row(const DirectImageData *d, uint32_t y) { return d->store.rows[y]; }

// Reads the size from the store, so it must run after the store is filled or replaced. The
// rectangle is inclusive: a width of 10 gives 0 to 9.
void ResetRange(DirectImageData *d) {
  d->rangeMin = 0.0f;
  d->rangeMax = 1.0f;
  d->rangeSet = d->rangeKnown = 0;
  d->rangeX0 = d->rangeY0 = 0;
  d->rangeX1 = d->store.width - 1;
  d->rangeY1 = d->store.height - 1;
}

/* Frees what a record holds and the record. */
void FreeRecord(DirectImageData *d) {
  /* An instance's rows belong to its parent. */
  if (d->parent) {
    ImageEditGridFree(d->editGrid);
    XObjectRelease(d->parent);
  } else {
    // Also reached for a record whose creation failed early; the store's null row table then makes
    // this call return at once.
    ImageRowStoreFree(&d->store);
  }
  XObjectRelease(d->attributes);
  FreeHeap(d, sizeof *d);
}

void FreeRecordArm(void *d) { FreeRecord((DirectImageData *)d); }

void DirectRef(void *data, int32_t first) {
  if (!first)
    FreeRecord((DirectImageData *)data);
}

XObject DirectContainer(void *data, const GUID *iid) {
  return ImageAttributesFor(((DirectImageData *)data)->attributes, iid);
}

/* A format checked and the indexed flag dropped; refusals raise. */
ImagePixelFormat CheckedFormat(ImagePixelFormat format, int line) {
  // The flag is removed before the check, so an indexed variant of a valid format is accepted as
  // that format.
  format &= ~IMAGE_INDEXED;
  if (!ImageFormatValid(format))
    ImageRefuseFormat(line);
  return format;
}

/* ---- The image interface --------------------------------------------------------- */

void Size(XObject self, int32_t *w, int32_t *h) {
  DirectImageData *d = DataOf(self);
  if (w)
    *w = d->store.width;
  if (h)
    *h = d->store.height;
}

ImagePixelFormat Format(XObject self) { return DataOf(self)->format; }

// The unsigned comparison also refuses a negative coordinate that a caller has cast.
int Inside(const DirectImageData *d, uint32_t x, uint32_t y) {
  return x < (uint32_t)d->store.width && y < (uint32_t)d->store.height;
}

KxResult GetPixel(XObject self, uint32_t x, uint32_t y, ImagePixelFormat format, void *out) {
  DirectImageData *d = DataOf(self);
  if (!Inside(d, x, y))
    return IMAGE_E_RANGE;
  if (!out)
    return KXe_BADARG;
  return ImageConvertPixel(Row(d, y) + x * d->store.bytesPerElement, d->format, out, format);
}

// For the image's own format this returns the stored row itself: the buffer is not used and may be
// null, and writing through the result changes the image. For another format the buffer must hold
// a full line in that format.
void *GetLine(XObject self, uint32_t y, ImagePixelFormat format, void *buffer) {
  DirectImageData *d = DataOf(self);
  if (y >= (uint32_t)d->store.height)
    return NULL;
  if (format == d->format)
    return Row(d, y);
  if (!buffer || !ImageConvertLine(Row(d, y), buffer, d->format, format, (uint32_t)d->store.width))
    return NULL;
  return buffer;
}

/* ---- The writable image interface ------------------------------------------------- */

KxResult AddAttribute(XObject self, const char *name, const char *typeName, int32_t *index) {
  DirectImageData *d = DataOf(self);
  if (!d->attributes)
    return KXe_NOTIMPL;
  return DynAttrAddAttribute(d->attributes, name, typeName, index);
}

KxResult SetPixel(XObject self, uint32_t x, uint32_t y, ImagePixelFormat format,
                  const void *pixel) {
  DirectImageData *d = DataOf(self);
  if (!Inside(d, x, y))
    return IMAGE_E_RANGE;
  if (!pixel)
    return KXe_BADARG;
  return ImageConvertPixel(pixel, format, Row(d, y) + x * d->store.bytesPerElement, d->format);
}

KxResult SetLine(XObject self, uint32_t y, ImagePixelFormat format, const void *data) {
  DirectImageData *d = DataOf(self);
  if (y >= (uint32_t)d->store.height)
    return IMAGE_E_RANGE;
  if (!data)
    return KXe_BADARG;
  // Equal formats need no conversion, but data must then supply a full row of rowBytes, whatever
  // part the caller means to change.
  if (format == d->format) {
    memcpy(Row(d, y), data, (size_t)d->store.rowBytes);
    return 0;
  }
  return ImageConvertLine(data, Row(d, y), format, d->format, (uint32_t)d->store.width)
             ? 0
             : KXe_BADARG;
}

/* ---- The span interface ---------------------------------------------------------------- */

int SpanOK(const DirectImageData *d, uint32_t y, uint32_t x0, uint32_t x1) {
  return x0 < (uint32_t)d->store.width && x1 <= (uint32_t)d->store.width && x1 >= x0 &&
         y < (uint32_t)d->store.height;
}

// The result is four floats a pixel, so out needs room for 4 x (x1 - x0) values.
KxResult GetSpan(XObject self, uint32_t y, uint32_t x0, uint32_t x1, float *out) {
  DirectImageData *d = DataOf(self);
  if (!SpanOK(d, y, x0, x1))
    return IMAGE_E_RANGE;
  if (!out)
    return KXe_BADARG;
  ImageConvertLine(Row(d, y) + x0 * d->store.bytesPerElement, out, d->format, IMAGE_RGBAFP,
                   x1 - x0);
  return 0;
}

KxResult PutSpan(XObject self, uint32_t y, uint32_t x0, uint32_t x1, ImagePixelFormat format,
                 const void *data) {
  DirectImageData *d = DataOf(self);
  if (!SpanOK(d, y, x0, x1))
    return IMAGE_E_RANGE;
  if (!data)
    return KXe_BADARG;
  return ImageConvertLine(data, Row(d, y) + x0 * d->store.bytesPerElement, format, d->format,
                          x1 - x0)
             ? 0
             : KXe_BADARG;
}

XCOMMethod gImageMethods[] = {NULL,
                              NULL,
                              NULL,
                              (XCOMMethod)Size,
                              (XCOMMethod)Format,
                              (XCOMMethod)GetPixel,
                              (XCOMMethod)GetLine};
// Matches the image table up to slot 4 and differs from slot 5 on, so an interface pointer of one
// kind must not be called with the slot numbers of the other.
XCOMMethod gWritableMethods[] = {NULL,
                                 NULL,
                                 NULL,
                                 (XCOMMethod)Size,
                                 (XCOMMethod)Format,
                                 (XCOMMethod)AddAttribute,
                                 (XCOMMethod)SetPixel,
                                 (XCOMMethod)SetLine};
XCOMMethod gSpanMethods[] = {NULL, NULL, NULL, (XCOMMethod)GetSpan, (XCOMMethod)PutSpan};
// Adds no methods: having the interface is itself the answer that ImageIsOpaque looks for.
XCOMMethod gMarkerMethods[] = {NULL, NULL, NULL};

void FreeHeapArm(void *p, size_t size) { FreeHeap(p, size); }

}  // namespace

/* ---- Shared helpers ------------------------------------------------------------------ */

void ImageFailLine(int line, const char *text) {
  DBLprintf(1, "#[fail] <%s>:%d %s %s\n", IMAGE_UNIT, line, text, "");
}

void ImageFailLine2(int line, const char *function, const char *text) {
  DBLprintf(1, "#[fail] <%s>:%d %s %s\n", IMAGE_UNIT, line, function, text);
}

void ImageRefuseFormat(int line) {
  ImageFailLine(line, "Unknown pixel format, cannot continue!");
  CkptRecover(KXe_BADARG);
}

// Guards the casts of record pointers. Comparing the addresses first saves the string comparison
// in the usual case, and strcmp covers an equal name stored elsewhere. The record is borrowed,
// without a reference.
void *ImageDataOfType(XObject obj, const char *type) {
  const char *t = obj ? XObjectType(obj) : NULL;
  if (!t || (t != type && strcmp(t, type) != 0))
    return NULL;
  return ImageObjectData(obj);
}

void ImageReleaseArm(void *object) { XObjectRelease((XObject)object); }

XObject ImageAttributesFor(XObject attributes, const GUID *iid) {
  if (attributes && GUIDCompare(iid, &kImageAttributesIID) == 0)
    return XObjectAddRef(attributes);
  return NULL;
}

// Keeps the first failure when several threads report: the exchange succeeds only while the place
// holds 0, so of -5 followed by -7 the -5 stays. A code of 0 is stored as KXe_FAILED, since 0
// would read as no failure.
void ImageKeepFailure(volatile KxResult *place, KxResult code) {
  KxResult none = 0;
  __atomic_compare_exchange_n((KxResult *)place, &none, code ? code : KXe_FAILED, false,
                              __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

XObject ImageAllocateRecord(const char *type, size_t size, const GUID *iid) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  void *record = StdAlloc(size);
  // Frees the record if the allocation below raises. After success the object owns it, and the
  // reference function of its type has to free it.
  CkptArm2PS(0, StdFreeArm, record, size);
  XObject object = XObjectAllocate(type, record, iid);
  CkptEnd();
  return object;
}

/* ---- Row stores ---------------------------------------------------------------------- */

uint32_t ImageRowsPerBlock(uint64_t rowBytes, int32_t height) {
  uint32_t k = 1;
  while (k * rowBytes < kBlockBytes && k < (uint32_t)height)
    k <<= 1;
  return k;
}

void ImageRowStoreInit(ImageRowStore *s, int32_t width, int32_t height, uint64_t bytesPerElement) {
  s->width = width;
  s->height = height;
  s->bytesPerElement = bytesPerElement;
  s->rowBytes = (uint64_t)width * bytesPerElement;
  // The table relies on zeroed memory: if a later block cannot be made, its entries are still null
  // and ImageRowStoreFree skips them. The sizes are set before this, because freeing needs them.
  s->rows = (uint8_t **)StdAlloc((size_t)height * sizeof *s->rows);
  uint32_t k = ImageRowsPerBlock(s->rowBytes, height);
  for (uint32_t y = 0; y < (uint32_t)height; y += k) {
    // With a height of 40 and k = 16 the blocks start at rows 0, 16 and 32, and the last one holds
    // 8 rows.
    uint32_t n = (uint32_t)height - y < k ? (uint32_t)height - y : k;
    size_t size = (size_t)(n * s->rowBytes);
    // Nothing here writes the pixels, so callers must fill the rows before reading them.
    uint8_t *block = (uint8_t *)AllocHeap(size);
    if (!block)
      RipcordArmCleanup(size);
    for (uint32_t i = 0; i < n; i++)
      s->rows[y + i] = block + i * s->rowBytes;
  }
}

void ImageRowStoreFree(ImageRowStore *s) {
  if (!s->rows)
    return;
  uint32_t k = ImageRowsPerBlock(s->rowBytes, s->height);
  for (uint32_t y = 0; y < (uint32_t)s->height; y += k) {
    uint32_t n = (uint32_t)s->height - y < k ? (uint32_t)s->height - y : k;
    // The first row of a block is the address the heap gave out; the other entries point inside it
    // and must not be freed.
    if (s->rows[y])
      FreeHeap(s->rows[y], (size_t)(n * s->rowBytes));
  }
  FreeHeap(s->rows, (size_t)s->height * sizeof *s->rows);
  // A second call on the same store then returns at once.
  s->rows = NULL;
}

void ImageDefineDirect(void) {
  XCOMDefineObject(kDirectType, DirectRef);
  XCOMAddInterface(kDirectType, &kImageIID, gImageMethods);
  XCOMAddInterface(kDirectType, &kWritableImageIID, gWritableMethods);
  XCOMAddInterface(kDirectType, &kImageSpanIID, gSpanMethods);
  XCOMAddInterface(kDirectType, &kImageDirectIID, gMarkerMethods);
  XCOMSetContainer(kDirectType, DirectContainer);
}

/* ---- Creation ---------------------------------------------------------------------------- */

Image ImageCreate(ImagePixelFormat format, int32_t width, int32_t height) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  if (width < 1 || height < 1)
    CkptRecover(KXe_BADARG);
  format = CheckedFormat(format, __LINE__);
  DirectImageData *d = (DirectImageData *)StdAlloc(sizeof *d);
  // Armed as soon as the record exists, so a failure in any later step frees whatever has been
  // built by then.
  CkptArm1(0, FreeRecordArm, d);
  d->format = format;
  d->attributes = DynAttrSubAlloc(NULL);
  ImageRowStoreInit(&d->store, width, height, ImageFormatBytes(format));
  ResetRange(d);
  ImageScratchGrowShared(IMAGE_POOL_LINES, (uint32_t)width);
  Image image = XObjectAllocate(kDirectType, d, &kImageIID);
  CkptEnd();
  return image;
}

/* ---- Wrappers ------------------------------------------------------------------------------ */

void ImageGetSize(Image image, int32_t *width, int32_t *height) {
  // Preset so that a null image reads as 0 by 0, which also lets ImageWidth and ImageHeight return
  // a defined value.
  int32_t w = 0, h = 0;
  if (image)
    XCOM_METHOD(image, IMAGE_SLOT_SIZE, ImageSizeFunc)(image, &w, &h);
  if (width)
    *width = w;
  if (height)
    *height = h;
}

int32_t ImageWidth(Image image) {
  int32_t w;
  ImageGetSize(image, &w, NULL);
  return w;
}

int32_t ImageHeight(Image image) {
  int32_t h;
  ImageGetSize(image, NULL, &h);
  return h;
}

ImagePixelFormat ImageGetFormat(Image image) {
  return image ? XCOM_METHOD(image, IMAGE_SLOT_FORMAT, ImageFormatFunc)(image) : 0;
}

KxResult ImageGetPixel(Image image, uint32_t x, uint32_t y, ImagePixelFormat format, void *out) {
  if (!image)
    return KXe_BADARG;
  return XCOM_METHOD(image, IMAGE_SLOT_GETPIXEL, ImageGetPixelFunc)(image, x, y, format, out);
}

void *ImageDataLine(Image image, uint32_t y, ImagePixelFormat format, void *buffer) {
  if (!image)
    return NULL;
  return XCOM_METHOD(image, IMAGE_SLOT_GETLINE, ImageGetLineFunc)(image, y, format, buffer);
}

KxResult ImageSetPixel(XObject writable, uint32_t x, uint32_t y, ImagePixelFormat format,
                       const void *pixel) {
  if (!writable)
    return KXe_BADARG;
  return XCOM_METHOD(writable, WRITABLE_SLOT_SETPIXEL, ImageSetPixelFunc)(writable, x, y, format,
                                                                         pixel);
}

// Unlike ImageSetPixel this raises on failure instead of returning the code, so callers holding
// resources need a checkpoint.
void ImageSetLine(XObject writable, uint32_t y, ImagePixelFormat format, const void *data) {
  KxResult code = writable ? XCOM_METHOD(writable, WRITABLE_SLOT_SETLINE, ImageSetLineFunc)(
                                 writable, y, format, data)
                           : KXe_BADARG;
  if (code < 0)
    CkptRecover(code);
}

// Takes over the caller's reference: the object is released even when it has no image interface
// and the result is null. The query comes first, so the new reference keeps the object alive
// through the release.
Image ImageObjToImageID(XObject object) {
  Image image = XObjectQuery(object, &kImageIID);
  XObjectRelease(object);
  return image;
}

// Prefers the indexed and then the layered interface, and falls back to the plain writable one.
// The result is a reference the caller must release.
XObject ImageToWritable(Image image) {
  XObject w = XObjectQuery(image, &kWritableIndexedIID);
  if (!w)
    w = XObjectQuery(image, &kWritableLayeredIID);
  if (!w)
    w = XObjectMorph(image, &kWritableImageIID);
  return w;
}

// Tells whether the object lacks the direct marker; it says nothing about the alpha of its pixels.
int32_t ImageIsOpaque(XObject object) {
  XObject marker = XObjectQuery(object, &kImageDirectIID);
  if (!marker)
    return 1;
  XObjectRelease(marker);
  return 0;
}

// Gives direct access to the record of a plain, unindexed image and null for anything else. No
// reference is added, so the pointer is good only while the image lives.
DirectImageData *ImageRawPointer(Image image) {
  DirectImageData *d = (DirectImageData *)ImageDataOfType(image, kDirectType);
  return d && !(d->format & IMAGE_INDEXED) ? d : NULL;
}

// Checks no range; x and y must already lie inside the store.
void *ImageRawPixel(DirectImageData *data, uint32_t x, uint32_t y) {
  return data->store.rows[y] + x * data->store.bytesPerElement;
}

/* ---- Whole images ------------------------------------------------------------------------- */

void ImageClear(Image image) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  XObject w = XObjectMorph(image, &kWritableImageIID);
  CkptArm1(1, ImageReleaseArm, w);
  int32_t width, height;
  ImageGetSize(image, &width, &height);
  ImagePixelFormat format = ImageGetFormat(image);
  if (!ImageFormatValid(format))
    ImageRefuseFormat(__LINE__);
  size_t bytes = (size_t)width * ImageFormatBytes(format);
  // Relies on StdAlloc returning zeroed memory. One zero line in the image's own format is written
  // to each row, so alpha becomes 0 as well.
  void *line = StdAlloc(bytes ? bytes : 1);
  // The size given here has to be the one allocated, including the substitute of 1.
  CkptArm2PS(1, FreeHeapArm, line, bytes ? bytes : 1);
  for (int32_t y = 0; y < height; y++)
    ImageSetLine(w, (uint32_t)y, format, line);
  CkptEnd();
}

void ImageSet(Image image, const float pixel[4]) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  XObject w = XObjectMorph(image, &kWritableImageIID);
  CkptArm1(1, ImageReleaseArm, w);
  int32_t width, height;
  ImageGetSize(image, &width, &height);
  // Looked up once for the whole image. Each pixel is converted from four floats, and the first
  // failure raises, leaving the pixels before it already set.
  auto set = XCOM_METHOD(w, WRITABLE_SLOT_SETPIXEL, ImageSetPixelFunc);
  for (int32_t y = 0; y < height; y++)
    for (int32_t x = 0; x < width; x++)
      CkptRecover(set(w, (uint32_t)x, (uint32_t)y, IMAGE_RGBAFP, pixel));
  CkptEnd();
}

namespace {
void FreeStoreArm(void *store) { ImageRowStoreFree((ImageRowStore *)store); }
}  // namespace

// Makes the destination match the source in size and format, then lets ImageConvert move the
// pixels. Only a plain, unindexed destination is accepted.
void ImageCopy(Image destination, Image source) {
  DirectImageData *d = ImageRawPointer(destination);
  if (!d || !source) {
    CkptRecover(KXe_BADARG);
    return;
  }
  int32_t w, h;
  ImageGetSize(source, &w, &h);
  ImagePixelFormat format = ImageGetFormat(source);
  // An indexed source differs here even at equal size, since the destination's format never
  // carries the flag; its rows are then remade in the format without it.
  if (w != d->store.width || h != d->store.height || format != d->format) {
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return;
    }
    if (w < 1 || h < 1)
      CkptRecover(KXe_BADARG);
    format = CheckedFormat(format, __LINE__);
    /* The new rows are made first: a failure leaves the image as it was. */
    ImageRowStore store;
    // A null row table lets FreeStoreArm run safely if the table itself cannot be allocated.
    memset(&store, 0, sizeof store);
    CkptArm1(0, FreeStoreArm, &store);
    ImageRowStoreInit(&store, w, h, ImageFormatBytes(format));
    // The checkpoint ends before the store changes hands; from here on the image owns the new rows
    // and a later raise must not free them. Row pointers obtained earlier from the destination
    // become invalid with the next call.
    CkptEnd();
    ImageRowStoreFree(&d->store);
    d->store = store;
    d->format = format;
    ResetRange(d);
    ImageScratchGrowShared(IMAGE_POOL_LINES, (uint32_t)w);
  }
  ImageConvert(destination, source);
}
