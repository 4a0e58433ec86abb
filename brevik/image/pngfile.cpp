/*
** The PNG loader and saver "PNG" (see image.h), over libpng's simplified
** interface.
**
** Recognition reads the whole file into memory and asks libpng for its
** header; the image is made as grey, RGB or RGBA (grey with alpha becomes
** RGBA), 8 bits a channel (16-bit files are reduced by libpng).  libpng
** keeps its own error recovery inside each call, so a broken file only
** gives a failure code.  Files larger than PNG_MAX_FILE bytes and images
** of more than PNG_MAX_PIXELS pixels are refused (0x842C0002).
**
** The writer writes grey for one channel, RGBA for four, RGB otherwise, to
** a new temporary file beside the name that is renamed to the name once
** every byte is out, so a failed save leaves the old file as it was.
*/
#include <png.h>
#include <string.h>

#include "brevik/dstring.h"
#include "brevik/heap.h"
#include "brevik/opalfile.h"
#include "brevik/strm.h"
#include "image/imageint.h"

namespace {

const char kLoaderType[] = "loader.png";
const char kSaverType[] = "saver.png";

const uint64_t PNG_MAX_FILE = (uint64_t)1 << 31;
const uint64_t PNG_MAX_PIXELS = (uint64_t)1 << 28;

/* ---- The loader ----------------------------------------------------------------------- */

struct PngReader {
  uint8_t *bytes; /* the file */
  size_t size;
  png_image image; /* libpng's header record; opaque is null between loads */
  ImagePixelFormat format;
};

PngReader *ReaderOf(XObject self) { return (PngReader *)ImageObjectData(self); }

void ClearReader(PngReader *r) {
  if (r->image.opaque)
    png_image_free(&r->image);
  if (r->bytes)
    FreeHeap(r->bytes, r->size);
  memset(r, 0, sizeof *r);
}

void ClearReaderArm(void *r) { ClearReader((PngReader *)r); }

void CloseStreamArm(void *s) { StrmReadDestroy((StrmRead *)s); }

/* The whole file into r->bytes (raises on failure). */
void ReadFile(PngReader *r, const char *file, XObject monitor) {
  StrmRead *s = file ? FileStrmReadOpen(file, monitor) : NULL;
  if (!s)
    CkptRecover(KXe_NOTFOUND);
  CkptArm1(1, CloseStreamArm, s);
  if (s->left < 8 || s->left >= PNG_MAX_FILE)
    CkptThrow((KxResult)0x842C0002u);
  r->size = (size_t)s->left;
  r->bytes = (uint8_t *)StdAlloc(r->size);
  if (s->read(s, r->bytes, (int32_t)r->size) != (uint32_t)r->size)
    CkptThrow(STRM_E_FAILED);
}

KxResult Recognise(XObject self, const char *file, XObject loadInfo) {
  PngReader *r = ReaderOf(self);
  ClearReader(r);
  if (CKPT_BEGIN()) {
    ClearReader(r);
    CkptSuckCode(NULL);
    return KXe_FAILED;
  }
  XObject target = XObjectMorph(loadInfo, &kLoadTargetIID);
  CkptArm1(1, ImageReleaseArm, target);
  XObject monitor = XObjectQuery(loadInfo, &kImageMonitorIID);
  CkptArm1(1, ImageReleaseArm, monitor);
  ReadFile(r, file, monitor);
  if (png_sig_cmp(r->bytes, 0, 8) != 0)
    CkptThrow((KxResult)0x842C0002u);
  r->image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&r->image, r->bytes, r->size))
    CkptThrow((KxResult)0x842C0002u);
  if ((uint64_t)r->image.width * r->image.height > PNG_MAX_PIXELS || r->image.width > 0x7FFFFFFF ||
      r->image.height > 0x7FFFFFFF)
    CkptThrow((KxResult)0x842C0002u);
  uint32_t f = r->image.format;
  if (f & PNG_FORMAT_FLAG_ALPHA) {
    r->format = IMAGE_RGBA;
    r->image.format = PNG_FORMAT_RGBA;
  } else if (f & PNG_FORMAT_FLAG_COLOR) {
    r->format = IMAGE_RGB;
    r->image.format = PNG_FORMAT_RGB;
  } else {
    r->format = IMAGE_GREY;
    r->image.format = PNG_FORMAT_GRAY;
  }
  CkptMethod(XCOM_METHOD(target, LOADTARGET_SLOT_METRICS, LoadTargetMetricsFunc)(
      target, r->format, (int32_t)r->image.width, (int32_t)r->image.height));
  CkptEnd();
  return 0;
}

void FreeBlockArm(void *p, size_t size) { FreeHeap(p, size); }

KxResult LoadObject(XObject self, XObject, XObject, XObject object) {
  PngReader *r = ReaderOf(self);
  if (!r->image.opaque)
    return KXe_FAILED;
  XObject writable = XObjectQuery(object, &kWritableImageIID);
  if (!writable)
    return KXe_BADARG;
  if (CKPT_BEGIN()) {
    ClearReader(r);
    return CkptLatchCode();
  }
  CkptArm1(1, ImageReleaseArm, writable);
  CkptArm1(1, ClearReaderArm, r);
  size_t stride = PNG_IMAGE_ROW_STRIDE(r->image);
  size_t bytes = PNG_IMAGE_BUFFER_SIZE(r->image, stride);
  uint8_t *pixels = (uint8_t *)StdAlloc(bytes);
  CkptArm2PS(1, FreeBlockArm, pixels, bytes);
  if (!png_image_finish_read(&r->image, NULL, pixels, (png_int_32)stride, NULL))
    CkptThrow(STRM_E_FAILED);
  auto setLine = XCOM_METHOD(writable, WRITABLE_SLOT_SETLINE, ImageSetLineFunc);
  for (uint32_t y = 0; y < r->image.height; y++)
    CkptRecover(setLine(writable, y, r->format, pixels + (size_t)y * stride));
  CkptEnd();
  return 0;
}

void Cleanup(XObject self) { ClearReader(ReaderOf(self)); }

XCOMMethod gLoaderMethods[] = {
    NULL,                  NULL,                     NULL,
    (XCOMMethod)Recognise, (XCOMMethod)ImageFileNoInstance, (XCOMMethod)LoadObject,
    (XCOMMethod)Cleanup,   (XCOMMethod)ImageFileNoOptions,
};

void ReaderRef(void *data, int32_t first) {
  if (first)
    return;
  PngReader *r = (PngReader *)data;
  ClearReader(r);
  FreeHeap(r, sizeof *r);
}

/* ---- The saver -------------------------------------------------------------------------- */

/* A save's state: the pixels, the encoded file and the temporary file. */
struct Save {
  ImageFileSave file;
  uint8_t *pixels;
  size_t pixelBytes;
  void *encoded;
  size_t encodedBytes;   /* the block's size */
  size_t encodedWritten; /* the file's bytes at its start */
};

void AbandonSave(void *p) {
  Save *s = (Save *)p;
  ImageFileSaveAbandon(&s->file);
  if (s->pixels)
    FreeHeap(s->pixels, s->pixelBytes);
  if (s->encoded)
    FreeHeap(s->encoded, s->encodedBytes);
}

/* The image's lines in format into s->pixels; the monitor counts lines. */
void GatherPixels(Save *s, Image image, int32_t width, int32_t height, ImagePixelFormat format,
                  XObject monitor) {
  size_t stride = (size_t)width * (size_t)ImageFormatChannels(format);
  s->pixelBytes = stride * (size_t)height;
  s->pixels = (uint8_t *)StdAlloc(s->pixelBytes);
  if (monitor)
    CkptRecover(XCOM_METHOD(monitor, STRM_MONITOR_SLOT_TOTAL, StrmMonitorTotalFunc)(
        monitor, (uint32_t)height));
  for (int32_t y = 0; y < height; y++) {
    uint8_t *row = s->pixels + stride * (size_t)y;
    const void *line = ImageDataLine(image, (uint32_t)y, format, row);
    if (!line)
      CkptRecover(KXe_FAILED);
    if (line != row)
      memcpy(row, line, stride);
    if (monitor)
      CkptRecover(XCOM_METHOD(monitor, STRM_MONITOR_SLOT_STEP, StrmMonitorStepFunc)(monitor, 1));
  }
}

/* Encodes s->pixels into s->encoded (libpng sizes the block in a first pass). */
void Encode(Save *s, int32_t width, int32_t height, ImagePixelFormat format) {
  png_image png;
  memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = (png_uint_32)width;
  png.height = (png_uint_32)height;
  png.format = format == IMAGE_GREY ? PNG_FORMAT_GRAY
               : format == IMAGE_RGBA ? PNG_FORMAT_RGBA
                                      : PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  if (!png_image_write_get_memory_size(png, size, 0, s->pixels, 0, NULL) || size > 0x7FFFFFFF)
    CkptRecover(KXe_FAILED);
  s->encodedBytes = (size_t)size;
  s->encoded = StdAlloc(s->encodedBytes);
  png_alloc_size_t written = size;
  if (!png_image_write_to_memory(&png, s->encoded, &written, 0, s->pixels, 0, NULL) ||
      written > size)
    CkptRecover(KXe_FAILED);
  s->encodedWritten = (size_t)written;
}

KxResult SaveImage(XObject, XObject object, const char *file, XObject monitor) {
  Image image = XObjectQuery(object, &kImageIID);
  if (!image)
    return KXe_BADARG;
  int32_t width, height;
  ImageGetSize(image, &width, &height);
  int32_t channels = ImageFormatChannels(ImageGetFormat(image));
  ImagePixelFormat format = channels == 1 ? IMAGE_GREY : channels == 4 ? IMAGE_RGBA : IMAGE_RGB;
  if (width < 1 || height < 1 || (uint64_t)width * (uint64_t)height > PNG_MAX_PIXELS || !file) {
    XObjectRelease(image);
    return KXe_BADARG;
  }
  Save s;
  memset(&s, 0, sizeof s);
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return KXe_FAILED;
  }
  CkptArm1(1, ImageReleaseArm, image);
  CkptArm1(1, AbandonSave, &s);
  GatherPixels(&s, image, width, height, format, monitor);
  Encode(&s, width, height, format);
  ImageFileSaveOpen(&s.file, file);
  ImageFileSaveWrite(&s.file, s.encoded, (uint32_t)s.encodedWritten);
  ImageFileSaveFinish(&s.file, file);
  CkptEnd();
  return 0;
}

XCOMMethod gSaverMethods[] = {NULL, NULL, NULL, (XCOMMethod)ImageFileNoVerify, (XCOMMethod)SaveImage};

}  // namespace

void ImageDefinePng(void) {
  ImageFileDefineTypes(kLoaderType, ReaderRef, gLoaderMethods, kSaverType, gSaverMethods);
}

XObject PngLoaderAllocate(void *, Server *) {
  return ImageAllocateRecord(kLoaderType, sizeof(PngReader), &kImageLoader2IID);
}

XObject PngSaverAllocate(void *, Server *) {
  return ImageAllocateRecord(kSaverType, sizeof(ImageFileSaver), &kImageSaverIID);
}
