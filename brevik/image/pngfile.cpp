/*
** The PNG loader and saver "PNG" (see image.h), over libpng's simplified
** interface.
**
** Recognition reads the whole file into memory and asks libpng for its
** header; the image is made as grey, RGB or RGBA (grey with alpha becomes
** RGBA), 8 bits a channel (a 16-bit sample becomes the nearest byte of the
** same fraction, with no transfer curve between them).  libpng
** keeps its own error recovery inside each call, so a broken file only
** gives a failure code.  Files larger than PNG_MAX_FILE bytes and images
** of more than PNG_MAX_PIXELS pixels are refused (0x842C0002), and so are
** files with a chunk before the image data longer than the file holds.
**
** The writer writes grey for one channel, RGBA for four, RGB otherwise, to
** a new temporary file beside the name that is renamed to the name once
** every byte is out, so a failed save leaves the old file as it was (a
** device or a pipe is written directly, and stays what it is).
**
** Texts.  The saver writes every string attribute of the image whose name
** is a valid PNG keyword (1 to 79 printable Latin-1 bytes, no space at
** either end, no two spaces in a row) as an uncompressed iTXt chunk after
** the header: the name as keyword, the text as UTF-8.  The loader gives
** each tEXt, zTXt and iTXt chunk with a valid checksum back as a string
** attribute named by its keyword (a later chunk of a keyword wins): tEXt
** and zTXt texts are Latin-1 and become UTF-8, compressed texts are
** inflated up to PNG_MAX_TEXT bytes (a longer one is skipped), and a text
** ends at its first NUL.
*/
#include <png.h>
#include <string.h>
#include <zlib.h>

#include "brevik/attrib.h"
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
const size_t PNG_MAX_TEXT = (size_t)1 << 24;

/* ---- Text chunks ------------------------------------------------------------------------ */

uint32_t Be32(const uint8_t *p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

void PutBe32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}

/* 1 when name (n bytes) is a keyword a PNG text chunk may carry. */
bool ValidKeyword(const uint8_t *name, size_t n) {
  if (n < 1 || n > 79 || name[0] == ' ' || name[n - 1] == ' ')
    return false;
  for (size_t i = 0; i < n; i++) {
    uint8_t c = name[i];
    if (!((c >= 32 && c <= 126) || c >= 161) || (c == ' ' && i > 0 && name[i - 1] == ' '))
      return false;
  }
  return true;
}

/* A growing heap text (a struct of plain fields, freed by TextFree). */
struct Text {
  char *bytes;
  size_t used, size;
};

void TextFree(void *p) {
  Text *t = (Text *)p;
  if (t->bytes)
    FreeHeap(t->bytes, t->size);
  memset(t, 0, sizeof *t);
}

/* Room for n more bytes and the terminator (raises). */
void TextRoom(Text *t, size_t n) {
  if (t->used + n + 1 <= t->size)
    return;
  size_t size = t->size ? t->size : 256;
  while (size < t->used + n + 1)
    size *= 2;
  char *grown = (char *)StdAlloc(size);
  if (t->bytes) {
    memcpy(grown, t->bytes, t->used);
    FreeHeap(t->bytes, t->size);
  }
  t->bytes = grown;
  t->size = size;
}

void TextAppend(Text *t, const void *bytes, size_t n) {
  TextRoom(t, n);
  memcpy(t->bytes + t->used, bytes, n);
  t->used += n;
  t->bytes[t->used] = 0;
}

/* Appends Latin-1 bytes as UTF-8. */
void TextAppendLatin1(Text *t, const uint8_t *bytes, size_t n) {
  for (size_t i = 0; i < n; i++) {
    uint8_t c = bytes[i];
    if (c < 0x80) {
      TextAppend(t, &c, 1);
    } else {
      uint8_t two[2] = {(uint8_t)(0xC0 | (c >> 6)), (uint8_t)(0x80 | (c & 0x3F))};
      TextAppend(t, two, 2);
    }
  }
}

void InflateEndArm(void *z) { inflateEnd((z_stream *)z); }

/* Inflates n bytes into t; false for a broken or too long stream (raises out of memory). */
bool Inflate(Text *t, const uint8_t *bytes, size_t n) {
  z_stream z;
  memset(&z, 0, sizeof z);
  if (n > 0xFFFFFFFFu || inflateInit(&z) != Z_OK)
    return false;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return false;
  }
  CkptArm1(1, InflateEndArm, &z);
  z.next_in = (Bytef *)bytes;
  z.avail_in = (uInt)n;
  int code = Z_OK;
  while (code == Z_OK) {
    if (t->used >= PNG_MAX_TEXT)
      break;
    TextRoom(t, 4096);
    z.next_out = (Bytef *)t->bytes + t->used;
    z.avail_out = (uInt)(t->size - t->used - 1);
    code = inflate(&z, Z_NO_FLUSH);
    t->used = (size_t)((char *)z.next_out - t->bytes);
    t->bytes[t->used] = 0;
    if (code == Z_BUF_ERROR && z.avail_in > 0)
      code = Z_OK;
  }
  CkptEnd();
  return code == Z_STREAM_END && t->used <= PNG_MAX_TEXT;
}

/* The text of one text chunk into t (UTF-8); false when the chunk is to be skipped. */
bool ChunkText(const uint8_t *type, const uint8_t *data, uint32_t n, size_t *keyLength, Text *t) {
  const uint8_t *nul = (const uint8_t *)memchr(data, 0, n);
  if (!nul || !ValidKeyword(data, (size_t)(nul - data)))
    return false;
  *keyLength = (size_t)(nul - data);
  const uint8_t *at = nul + 1, *end = data + n;
  if (memcmp(type, "tEXt", 4) == 0) {
    TextAppendLatin1(t, at, (size_t)(end - at));
  } else if (memcmp(type, "zTXt", 4) == 0) {
    if (at >= end || at[0] != 0)
      return false;
    Text raw = {};
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return false;
    }
    CkptArm1(1, TextFree, &raw);
    bool ok = Inflate(&raw, at + 1, (size_t)(end - at - 1));
    if (ok)
      TextAppendLatin1(t, (const uint8_t *)raw.bytes, raw.used);
    CkptEnd();
    if (!ok)
      return false;
  } else {
    if (end - at < 2)
      return false;
    uint8_t compressed = at[0], method = at[1];
    at += 2;
    for (int skip = 0; skip < 2; skip++) { /* the language tag and the translated keyword */
      const uint8_t *z = (const uint8_t *)memchr(at, 0, (size_t)(end - at));
      if (!z)
        return false;
      at = z + 1;
    }
    if (compressed > 1 || (compressed && method != 0))
      return false;
    if (compressed) {
      if (!Inflate(t, at, (size_t)(end - at)))
        return false;
    } else {
      TextAppend(t, at, (size_t)(end - at));
    }
  }
  if (!t->bytes)
    TextAppend(t, "", 0);
  t->used = strlen(t->bytes);
  return true;
}

/* One text chunk as a string attribute of image (raises out of memory). */
void AddText(const uint8_t *type, const uint8_t *data, uint32_t n, Image image) {
  Text t = {};
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, TextFree, &t);
  size_t keyLength = 0;
  if (ChunkText(type, data, n, &keyLength, &t)) {
    char key[80];
    memcpy(key, data, keyLength);
    key[keyLength] = 0;
    ImageAddAttribute(image, key, "string", t.bytes);
  }
  CkptEnd();
}

/* Each text chunk of the file as a string attribute of image. */
void AddTexts(const uint8_t *bytes, size_t size, Image image) {
  size_t at = 8;
  while (size - at >= 12) {
    uint32_t n = Be32(bytes + at);
    if (n > size - at - 12)
      break;
    const uint8_t *type = bytes + at + 4, *data = bytes + at + 8;
    if (memcmp(type, "IEND", 4) == 0)
      break;
    if ((memcmp(type, "tEXt", 4) == 0 || memcmp(type, "zTXt", 4) == 0 ||
         memcmp(type, "iTXt", 4) == 0) &&
        crc32(0, type, n + 4) == Be32(data + n))
      AddText(type, data, n, image);
    at += 12 + (size_t)n;
  }
}

/* ---- The loader ----------------------------------------------------------------------- */

/*
** 1 when every chunk before the image data fits in the file.  libpng reads
** those chunks whole while it reads the header, allocating each one's
** stated length before it finds the file too short: a few bytes claiming a
** text of two thousand million bytes would cost that much memory.  Such a
** file cannot load anyway (libpng must reach the image data past the short
** chunk), so it is refused before libpng sees it.  Chunks from the first
** IDAT on are read in pieces and need no check.
*/
bool HeaderChunksFit(const uint8_t *bytes, size_t size) {
  size_t at = 8;
  while (size - at >= 8) {
    uint32_t n = Be32(bytes + at);
    const uint8_t *type = bytes + at + 4;
    if (memcmp(type, "IDAT", 4) == 0 || memcmp(type, "IEND", 4) == 0)
      return true;
    if (size - at < 12 || n > size - at - 12)
      return false;
    at += 12 + (size_t)n;
  }
  return true;
}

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
  if (png_sig_cmp(r->bytes, 0, 8) != 0 || !HeaderChunksFit(r->bytes, r->size))
    CkptThrow((KxResult)0x842C0002u);
  r->image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&r->image, r->bytes, r->size))
    CkptThrow((KxResult)0x842C0002u);
  if ((uint64_t)r->image.width * r->image.height > PNG_MAX_PIXELS || r->image.width > 0x7FFFFFFF ||
      r->image.height > 0x7FFFFFFF)
    CkptThrow((KxResult)0x842C0002u);
  /* A 16-bit sample becomes the byte of the same fraction.  Without this flag libpng takes
     16-bit samples of a file without gamma chunks for linear light and encodes them for
     sRGB on the way to bytes (the sample 32768 came out as 186, not 128). */
  r->image.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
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
  AddTexts(r->bytes, r->size, object);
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
  Text chunks;           /* the text chunks, written after the header */
  DString value;
};

void AbandonSave(void *p) {
  Save *s = (Save *)p;
  ImageFileSaveAbandon(&s->file);
  if (s->pixels)
    FreeHeap(s->pixels, s->pixelBytes);
  if (s->encoded)
    FreeHeap(s->encoded, s->encodedBytes);
  TextFree(&s->chunks);
  DStringFree(&s->value);
}

/* One iTXt chunk per string attribute of the image with a keyword name into s->chunks. */
void GatherTexts(Save *s, Image image) {
  XObject attrs = XObjectQuery(image, &kImageAttributesIID);
  if (!attrs)
    return;
  CkptArm1(1, ImageReleaseArm, attrs);
  int32_t n = AttribIDCount(attrs);
  for (int32_t i = 0; i < n; i++) {
    const char *name = AttribIDName(attrs, i);
    const char *type = AttribIDTypeName(attrs, i);
    if (!name || !type || strcmp(type, "string") != 0 ||
        !ValidKeyword((const uint8_t *)name, strlen(name)) ||
        !AttribIDGetDString(attrs, i, &s->value))
      continue;
    size_t keyLength = strlen(name), textLength = (size_t)DStringLength(&s->value);
    size_t length = keyLength + 5 + textLength;
    if (length > 0x7FFFFFFFu)
      continue;
    uint8_t head[8];
    PutBe32(head, (uint32_t)length);
    memcpy(head + 4, "iTXt", 4);
    size_t start = s->chunks.used + 4;
    TextAppend(&s->chunks, head, 8);
    TextAppend(&s->chunks, name, keyLength);
    TextAppend(&s->chunks, "\0\0\0\0\0", 5);
    TextAppend(&s->chunks, DStringString(&s->value), textLength);
    uint8_t crc[4];
    PutBe32(crc, (uint32_t)crc32(0, (const Bytef *)s->chunks.bytes + start, (uInt)(length + 4)));
    TextAppend(&s->chunks, crc, 4);
  }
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

/* Encodes s->pixels into s->encoded.  A picture whose file is bound to at
** most kOnePassBytes (PNG_IMAGE_PNG_SIZE_MAX) is encoded once, into a block
** of that bound; a larger one is sized by libpng in a first pass, so that
** its block is the file's size.  Both give the same bytes. */
const png_alloc_size_t kOnePassBytes = (png_alloc_size_t)1 << 22;

void Encode(Save *s, int32_t width, int32_t height, ImagePixelFormat format) {
  png_image png;
  memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = (png_uint_32)width;
  png.height = (png_uint_32)height;
  png.format = format == IMAGE_GREY ? PNG_FORMAT_GRAY
               : format == IMAGE_RGBA ? PNG_FORMAT_RGBA
                                      : PNG_FORMAT_RGB;
  png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(png);
  if (size > kOnePassBytes &&
      (!png_image_write_get_memory_size(png, size, 0, s->pixels, 0, NULL) || size > 0x7FFFFFFF))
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
  DStringInit(&s.value);
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return KXe_FAILED;
  }
  CkptArm1(1, ImageReleaseArm, image);
  CkptArm1(1, AbandonSave, &s);
  GatherPixels(&s, image, width, height, format, monitor);
  Encode(&s, width, height, format);
  GatherTexts(&s, image);
  ImageFileSaveOpen(&s.file, file);
  /* The header chunk ends 33 bytes in (signature, length, type, 13 bytes, checksum). */
  const size_t header = 33;
  if (s.chunks.used == 0 || s.encodedWritten < header ||
      memcmp((const uint8_t *)s.encoded + 12, "IHDR", 4) != 0) {
    ImageFileSaveWrite(&s.file, s.encoded, (uint32_t)s.encodedWritten);
  } else {
    if (s.chunks.used + s.encodedWritten > 0x7FFFFFFFu)
      CkptRecover(KXe_FAILED);
    ImageFileSaveWrite(&s.file, s.encoded, (uint32_t)header);
    ImageFileSaveWrite(&s.file, s.chunks.bytes, (uint32_t)s.chunks.used);
    ImageFileSaveWrite(&s.file, (const uint8_t *)s.encoded + header,
                       (uint32_t)(s.encodedWritten - header));
  }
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
