/*
** The Targa loader and saver "$Targa" (see image.h).
**
** The reader takes uncompressed and run-length encoded true colour of 24
** and 32 bits (types 2 and 10) and grey of one byte per pixel (types 3 and
** 11), stored bottom row first or top row first; header fields are decoded
** little-endian byte by byte.  A colour map, another type, a zero side, a
** true-colour depth other than 24 or 32 and any origin but bottom-left or
** top-left are refused (0x842C0002); the image id is passed over; a footer
** or extension area after the pixels is not read.  Run-length packets are
** decoded row by row: a packet that runs past the end of its row stops the
** load with 0x84000001 and nothing is written beyond the row; so does a
** file that ends before its last pixel (one too short to hold the pixels
** at all fails before a byte of them is read).  Recognition reads the
** header alone, so a cut file still reports its format and size; it marks
** the file short, and a load then fails before the image is made.
**
** The writer writes uncompressed true colour top row first: 32 bits when
** the image has four channels, else 24 (grey images as colour).  It writes
** a new temporary file beside the name (FileMakeTemporary: never a file
** that exists) and renames it to the name once every byte is out, so a
** failed save leaves no partial file and the old file, if any, as it was
** (a name that is a device or a pipe is written directly, and stays what
** it is: its failed write fails the save);
** sides above 65535 do not fit the header and are refused (0x80000003).
** Every loader and saver instance keeps its own state, so files load and
** save on several threads at once.
*/
#include <string.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "brevik/dstring.h"
#include "brevik/heap.h"
#include "brevik/opalfile.h"
#include "brevik/strm.h"
#include "image/imageint.h"

namespace {

const char kLoaderType[] = "loader.targa";
const char kSaverType[] = "saver.targa";

const uint32_t kHeaderBytes = 18;
const uint32_t kChunkBytes = 65536; /* read ahead of the pixel decoder */

/* ---- The loader ----------------------------------------------------------------------- */

struct TargaReader {
  StrmRead *stream;
  int32_t width;
  int32_t height;
  int32_t channels; /* 1, 3 or 4 */
  uint8_t type;     /* 2, 3, 10 or 11 */
  int32_t bottomUp;
  /* The read-ahead of a load. */
  uint8_t *chunk;
  uint32_t chunkFill;
  uint32_t chunkAt;
};

TargaReader *ReaderOf(XObject self) { return (TargaReader *)ImageObjectData(self); }

void CloseReader(TargaReader *r) {
  StrmReadDestroy(r->stream);
  r->stream = NULL;
  FreeHeap(r->chunk, kChunkBytes);
  r->chunk = NULL;
  r->chunkFill = r->chunkAt = 0;
}

void CloseReaderArm(void *r) { CloseReader((TargaReader *)r); }

void ClearReader(TargaReader *r) {
  CloseReader(r);
  memset(r, 0, sizeof *r);
}

/* Exactly n bytes into out; a file that ends first fails with 0x84000001. */
void ReadExact(TargaReader *r, uint8_t *out, uint32_t n) {
  while (n > 0) {
    if (r->chunkAt == r->chunkFill && n >= kChunkBytes) {
      /* A long read goes straight into out. */
      uint32_t got = r->stream->read(r->stream, out, (int32_t)n);
      if (got == 0)
        CkptRecover(STRM_E_FAILED);
      out += got;
      n -= got;
      continue;
    }
    if (r->chunkAt == r->chunkFill) {
      r->chunkFill = r->stream->read(r->stream, r->chunk, (int32_t)kChunkBytes);
      r->chunkAt = 0;
      if (r->chunkFill == 0)
        CkptRecover(STRM_E_FAILED);
    }
    uint32_t take = r->chunkFill - r->chunkAt < n ? r->chunkFill - r->chunkAt : n;
    memcpy(out, r->chunk + r->chunkAt, take);
    r->chunkAt += take;
    out += take;
    n -= take;
  }
}

uint8_t ReadByte(TargaReader *r) {
  uint8_t b;
  ReadExact(r, &b, 1);
  return b;
}

uint32_t U16(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8; }

/* count pixels of four bytes with the first and the third of each
** exchanged (blue, green, red, alpha to red, green, blue, alpha and back);
** in and out are the same line or lie apart. */
void SwapRedBlue4(const uint8_t *in, uint8_t *out, uint32_t count) {
  uint32_t i = 0;
#if defined(__SSE2__)
  const __m128i ga = _mm_set1_epi32((int32_t)0xFF00FF00u);
  for (; i + 4 <= count; i += 4) {
    __m128i v = _mm_loadu_si128((const __m128i *)(in + 4 * (size_t)i));
    __m128i rb = _mm_andnot_si128(ga, v);
    rb = _mm_or_si128(_mm_srli_epi32(rb, 16), _mm_slli_epi32(rb, 16));
    _mm_storeu_si128((__m128i *)(out + 4 * (size_t)i), _mm_or_si128(_mm_and_si128(v, ga), rb));
  }
#endif
  for (; i < count; i++) {
    uint32_t v;
    memcpy(&v, in + 4 * (size_t)i, 4);
    v = (v & 0xFF00FF00u) | (v >> 16 & 0xFFu) | (v & 0xFFu) << 16;
    memcpy(out + 4 * (size_t)i, &v, 4);
  }
}

/* count pixels of three bytes with the first and the third of each
** exchanged (blue, green, red to red, green, blue and back); in and out lie
** apart.  Five pixels a step in SSE2: sixteen bytes loaded, each byte moved
** by its place in its pixel, sixteen stored; the sixteenth, not yet right,
** is the first of the next step. */
void SwapRedBlue3(const uint8_t *in, uint8_t *out, uint32_t count) {
  size_t bytes = (size_t)count * 3, i = 0;
#if defined(__SSE2__)
  const __m128i middle = _mm_setr_epi8(0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0);
  const __m128i first = _mm_setr_epi8(-1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, 0);
  const __m128i last = _mm_setr_epi8(0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0);
  for (; i + 16 <= bytes; i += 15) {
    __m128i v = _mm_loadu_si128((const __m128i *)(in + i));
    __m128i o = _mm_or_si128(_mm_and_si128(v, middle),
                             _mm_or_si128(_mm_and_si128(_mm_srli_si128(v, 2), first),
                                          _mm_and_si128(_mm_slli_si128(v, 2), last)));
    _mm_storeu_si128((__m128i *)(out + i), o);
  }
#endif
  for (; i < bytes; i += 3) {
    uint8_t b = in[i];
    out[i] = in[i + 2];
    out[i + 1] = in[i + 1];
    out[i + 2] = b;
  }
}

/* Whether what is left of the file can hold the pixels: at least width x
** height pixels, or for run-length data one packet per 128 pixels of a
** row.  A file cut short (or a header that lies about its size) fails
** before a byte is read. */
bool PixelsFit(const TargaReader *r) {
  uint64_t bpp = (uint64_t)r->channels, rows = (uint64_t)r->height;
  uint64_t least = r->type == 2 || r->type == 3 ? (uint64_t)r->width * rows * bpp
                                                : ((uint64_t)r->width + 127) / 128 * (1 + bpp) * rows;
  return least <= r->stream->left;
}

KxResult Recognise(XObject self, const char *file, XObject loadInfo) {
  TargaReader *r = ReaderOf(self);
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
  r->stream = file ? FileStrmReadOpen(file, monitor) : NULL;
  if (!r->stream)
    CkptRecover(TARGA_E_OPEN);
  uint8_t h[kHeaderBytes];
  if (r->stream->read(r->stream, h, (int32_t)kHeaderBytes) != kHeaderBytes)
    CkptThrow(TARGA_E_HEADER);
  if (h[1] != 0)
    CkptThrow(TARGA_E_HEADER);
  r->type = h[2];
  if (r->type != 2 && r->type != 3 && r->type != 10 && r->type != 11)
    CkptThrow(TARGA_E_HEADER);
  r->width = (int32_t)U16(h + 12);
  r->height = (int32_t)U16(h + 14);
  if (r->width == 0 || r->height == 0)
    CkptThrow(TARGA_E_HEADER);
  if (r->type == 3 || r->type == 11)
    r->channels = 1;
  else if (h[16] == 24)
    r->channels = 3;
  else if (h[16] == 32)
    r->channels = 4;
  else
    CkptThrow(TARGA_E_HEADER);
  uint8_t origin = h[17] & 0xF0;
  if (origin == 0)
    r->bottomUp = 1;
  else if (origin == 0x20)
    r->bottomUp = 0;
  else
    CkptThrow(TARGA_E_HEADER);
  if (h[0] && r->stream->skip(r->stream, h[0]) < 0)
    CkptThrow(TARGA_E_HEADER);
  CkptMethod(XCOM_METHOD(target, LOADTARGET_SLOT_METRICS, LoadTargetMetricsFunc)(
      target, r->channels, r->width, r->height));
  /* A file cut short keeps its metrics; its load fails before an image of
  ** the header's size is made. */
  if (!PixelsFit(r))
    CkptMethod(XCOM_METHOD(loadInfo, LOADERINFO_SLOT_SETFLAGS, LoaderInfoSetFlagsFunc)(loadInfo,
                                                                                      LOADER_FLAG_SHORT));
  CkptEnd();
  return 0;
}


/* The format of the lines the reader hands over: the file's own channels
** (grey; red, green, blue; or red, green, blue, alpha), a byte each. */
ImagePixelFormat LineFormat(const TargaReader *r) {
  return r->channels == 1 ? IMAGE_GREY : r->channels == 3 ? IMAGE_RGB : IMAGE_RGBA;
}

/* count file pixels of bpp bytes at in as red, green, blue (and alpha) at
** out (true colour), or as they are (grey); in and out lie apart. */
void StorePixels(const uint8_t *in, uint8_t *out, uint32_t count, int32_t bpp) {
  if (bpp == 1)
    memcpy(out, in, count);
  else if (bpp == 4)
    SwapRedBlue4(in, out, count);
  else
    SwapRedBlue3(in, out, count);
}

/* n bytes of the file: in place in the read-ahead when it holds them whole,
** else copied into spare; a file that ends first fails with 0x84000001. */
const uint8_t *TakeBytes(TargaReader *r, uint8_t *spare, uint32_t n) {
  if (r->chunkFill - r->chunkAt >= n) {
    const uint8_t *p = r->chunk + r->chunkAt;
    r->chunkAt += n;
    return p;
  }
  ReadExact(r, spare, n);
  return spare;
}

/* count copies of the stored pixel of bpp bytes at out. */
void FillRun(uint8_t *out, const uint8_t *pixel, uint32_t count, int32_t bpp) {
  if (bpp == 1) {
    memset(out, pixel[0], count);
  } else if (bpp == 3) {
    for (uint32_t i = 0; i < count; i++)
      memcpy(out + 3 * (size_t)i, pixel, 3);
  } else {
    for (uint32_t i = 0; i < count; i++)
      memcpy(out + 4 * (size_t)i, pixel, 4);
  }
}

/* One row of the file into line (in the format LineFormat): width pixels,
** plain or in packets; raw takes the file's bytes of a row when they do not
** lie whole in the read-ahead. */
void ReadRow(TargaReader *r, uint8_t *raw, uint8_t *line) {
  int32_t bpp = r->channels;
  uint32_t width = (uint32_t)r->width;
  if (r->type == 2 || r->type == 3) {
    StorePixels(TakeBytes(r, raw, width * (uint32_t)bpp), line, width, bpp);
    return;
  }
  for (uint32_t x = 0; x < width;) {
    uint8_t header = ReadByte(r);
    uint32_t count = (uint32_t)(header & 0x7F) + 1;
    if (count > width - x)
      CkptRecover(STRM_E_FAILED); /* the packet crosses the end of the row */
    uint8_t *out = line + (size_t)x * (uint32_t)bpp;
    if (header & 0x80) {
      uint8_t stored[4];
      StorePixels(TakeBytes(r, raw, (uint32_t)bpp), stored, 1, bpp);
      FillRun(out, stored, count, bpp);
    } else {
      StorePixels(TakeBytes(r, raw, count * (uint32_t)bpp), out, count, bpp);
    }
    x += count;
  }
}

void FreeBlockArm(void *p, size_t size) { FreeHeap(p, size); }

KxResult LoadObject(XObject self, XObject, XObject, XObject object) {
  TargaReader *r = ReaderOf(self);
  if (!r->stream)
    return KXe_FAILED;
  XObject writable = XObjectQuery(object, &kWritableImageIID);
  if (!writable)
    return KXe_BADARG;
  if (CKPT_BEGIN()) {
    CloseReader(r);
    return CkptLatchCode();
  }
  CkptArm1(1, ImageReleaseArm, writable);
  CkptArm1(1, CloseReaderArm, r);
  if (!PixelsFit(r))
    CkptThrow(STRM_E_FAILED);
  r->chunk = (uint8_t *)StdAlloc(kChunkBytes);
  size_t lineBytes = (size_t)r->width * (size_t)r->channels;
  uint8_t *line = (uint8_t *)StdAlloc(lineBytes);
  CkptArm2PS(1, FreeBlockArm, line, lineBytes);
  uint8_t *raw = (uint8_t *)StdAlloc(lineBytes);
  CkptArm2PS(1, FreeBlockArm, raw, lineBytes);
  ImagePixelFormat format = LineFormat(r);
  auto setLine = XCOM_METHOD(writable, WRITABLE_SLOT_SETLINE, ImageSetLineFunc);
  for (int32_t row = 0; row < r->height; row++) {
    ReadRow(r, raw, line);
    int32_t y = r->bottomUp ? r->height - 1 - row : row;
    CkptRecover(setLine(writable, (uint32_t)y, format, line));
  }
  CkptEnd();
  return 0;
}

void Cleanup(XObject self) { ClearReader(ReaderOf(self)); }

XCOMMethod gLoaderMethods[] = {
    NULL,                   NULL,                     NULL,
    (XCOMMethod)Recognise,  (XCOMMethod)ImageFileNoInstance, (XCOMMethod)LoadObject,
    (XCOMMethod)Cleanup,    (XCOMMethod)ImageFileNoOptions,
};

void ReaderRef(void *data, int32_t first) {
  if (first)
    return;
  TargaReader *r = (TargaReader *)data;
  CloseReader(r);
  FreeHeap(r, sizeof *r);
}

/* ---- The saver -------------------------------------------------------------------------- */

void WriteImage(ImageFileSave *s, Image image, int32_t width, int32_t height, int32_t channels,
                XObject monitor) {
  uint8_t h[kHeaderBytes];
  memset(h, 0, sizeof h);
  h[2] = 2;
  h[12] = (uint8_t)width;
  h[13] = (uint8_t)(width >> 8);
  h[14] = (uint8_t)height;
  h[15] = (uint8_t)(height >> 8);
  h[16] = channels == 4 ? 32 : 24;
  h[17] = 0x20;
  ImageFileSaveWrite(s, h, sizeof h);
  if (monitor)
    CkptRecover(XCOM_METHOD(monitor, STRM_MONITOR_SLOT_TOTAL, StrmMonitorTotalFunc)(
        monitor, (uint32_t)height));
  size_t bytes = (size_t)width * 4;
  uint8_t *line = (uint8_t *)StdAlloc(bytes);
  CkptArm2PS(1, FreeBlockArm, line, bytes);
  uint8_t *out = (uint8_t *)StdAlloc(bytes);
  CkptArm2PS(1, FreeBlockArm, out, bytes);
  ImagePixelFormat format = channels == 4 ? IMAGE_RGBA : IMAGE_RGB;
  for (int32_t y = 0; y < height; y++) {
    const uint8_t *in = (const uint8_t *)ImageDataLine(image, (uint32_t)y, format, line);
    if (!in)
      CkptRecover(KXe_FAILED);
    if (channels == 4)
      SwapRedBlue4(in, out, (uint32_t)width);
    else
      SwapRedBlue3(in, out, (uint32_t)width);
    ImageFileSaveWrite(s, out, (uint32_t)(width * channels));
    if (monitor)
      CkptRecover(
          XCOM_METHOD(monitor, STRM_MONITOR_SLOT_STEP, StrmMonitorStepFunc)(monitor, 1));
  }
}

KxResult SaveImage(XObject, XObject object, const char *file, XObject monitor) {
  Image image = XObjectQuery(object, &kImageIID);
  if (!image)
    return KXe_BADARG;
  int32_t width, height;
  ImageGetSize(image, &width, &height);
  ImagePixelFormat format = ImageGetFormat(image);
  if (width < 1 || height < 1 || width > 65535 || height > 65535 || !file) {
    XObjectRelease(image);
    return KXe_BADARG;
  }
  int32_t channels = (format & IMAGE_CHANNELS_MASK) == 4 ? 4 : 3;
  ImageFileSave s;
  memset(&s, 0, sizeof s);
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return KXe_FAILED;
  }
  CkptArm1(1, ImageReleaseArm, image);
  CkptArm1(1, ImageFileSaveAbandon, &s);
  ImageFileSaveOpen(&s, file);
  WriteImage(&s, image, width, height, channels, monitor);
  ImageFileSaveFinish(&s, file);
  CkptEnd();
  return 0;
}

XCOMMethod gSaverMethods[] = {NULL, NULL, NULL, (XCOMMethod)ImageFileNoVerify, (XCOMMethod)SaveImage};

}  // namespace

void ImageDefineTarga(void) {
  ImageFileDefineTypes(kLoaderType, ReaderRef, gLoaderMethods, kSaverType, gSaverMethods);
}

XObject TargaLoaderAllocate(void *, Server *) {
  return ImageAllocateRecord(kLoaderType, sizeof(TargaReader), &kImageLoader2IID);
}

XObject TargaSaverAllocate(void *, Server *) {
  return ImageAllocateRecord(kSaverType, sizeof(ImageFileSaver), &kImageSaverIID);
}
