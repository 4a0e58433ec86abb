/*
** The test module "pngcodec": an image block codec over libpng, as the
** plug-in that the image system reaches through the server "PNG" of the
** class "imageBlockCodec".  Its object is a foreign object of the
** component model; blocks are PNG files in memory (RGBA, 8 bits), made
** with malloc and given back through the codec's free slot.
**
** compress (image, void **block, uint64_t *size): the image's lines read
** as IMAGE_RGBA; decompress (block, size, Image *out): a new IMAGE_RGBA
** image; free (block, size).
*/
#include <png.h>
#include <stdlib.h>
#include <string.h>

#include <brevik/image.h>

/* Encodes images as PNG files in memory and decodes them again, behind a method table that callers
   reach by slot number. PngCodecCreate makes an object with one reference, and Release frees it
   when the last one goes. Compress pulls lines from an image and lets libpng push bytes into a
   growing Sink; Decompress feeds a Source to libpng and sets the lines on a new image. libpng
   reports errors by longjmp, so both directions keep their cleanup in one setjmp branch. */
#define EXPORT __attribute__((visibility("default")))

static const GUID kCodecIID = {0x7960B5BA, 0x70D3, 0x4FAD,
                               {0x8C, 0xA1, 0xBD, 0x30, 0xA7, 0x93, 0x85, 0x54}};

/* The pair's instance word points back to the Codec, which is how the methods get from the XObject
   they are handed to refs. */
typedef struct Codec {
  XObjectPair pair;
  int32_t refs;
} Codec;

/* Rises in PngCodecCreate and falls when Release frees a codec, so a codec with several references
   still counts once. */
static int32_t gLive;

static int SameGuid(const GUID *a, const GUID *b) { return memcmp(a, b, sizeof *a) == 0; }

static KxResult Query(XObject self, const GUID *iid, XObject *out) {
  if (!SameGuid(iid, &kCodecIID))
    return KXe_NOINTERFACE;
  ((Codec *)self->instance)->refs++;
  *out = self;
  return 0;
}

static int32_t AddRef(XObject self) { return ++((Codec *)self->instance)->refs; }

static int32_t Release(XObject self) {
  Codec *c = (Codec *)self->instance;
  int32_t left = --c->refs;
  if (left == 0) {
    free(c);
    __atomic_sub_fetch(&gLive, 1, __ATOMIC_SEQ_CST);
  }
  return left;
}

typedef struct Sink {
  unsigned char *data;
  size_t size, capacity;
} Sink;

/* Appends n bytes for libpng. Capacity starts at 4096 and doubles until the bytes fit: with size
   4000, capacity 4096 and n 200 it becomes 8192. */
static void Put(png_structp png, png_bytep bytes, png_size_t n) {
  Sink *s = (Sink *)png_get_io_ptr(png);
  if (s->size + n > s->capacity) {
    size_t cap = s->capacity ? s->capacity * 2 : 4096;
    while (cap < s->size + n)
      cap *= 2;
    /* The result goes to a separate pointer because a failed realloc leaves the old buffer
       allocated; sink.data must still name it when png_error jumps to the cleanup in Compress. */
    unsigned char *grown = (unsigned char *)realloc(s->data, cap);
    if (!grown)
      png_error(png, "out of memory");
    s->data = grown;
    s->capacity = cap;
  }
  memcpy(s->data + s->size, bytes, n);
  s->size += n;
}

/* Put stores the bytes at once, so there is nothing to flush. */
static void Flush(png_structp png) { (void)png; }

static KxResult Compress(XObject self, Image image, void **block, void *argument) {
  (void)self;
  int32_t w, h;
  ImageGetSize(image, &w, &h);
  if (!block || w < 1 || h < 1)
    return KXe_BADARG;
  Sink sink = {NULL, 0, 0};
  unsigned char *line = (unsigned char *)malloc((size_t)w * 4);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
  png_infop info = png ? png_create_info_struct(png) : NULL;
  /* Allocation failures and later libpng errors share this branch. The null tests come first, so
     setjmp runs only with a valid png, and the destroy call accepts null structs. */
  if (!line || !info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    free(line);
    free(sink.data);
    return KXe_FAILED;
  }
  png_set_write_fn(png, &sink, Put, Flush);
  png_set_IHDR(png, info, (png_uint_32)w, (png_uint_32)h, 8, PNG_COLOR_TYPE_RGBA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int32_t y = 0; y < h; y++) {
    /* The line buffer is offered to the call, but the returned pointer is what gets written. */
    const void *row = ImageDataLine(image, (uint32_t)y, IMAGE_RGBA, line);
    if (!row)
      png_error(png, "a line cannot be read");
    png_write_row(png, (png_const_bytep)row);
  }
  png_write_end(png, NULL);
  png_destroy_write_struct(&png, &info);
  free(line);
  *block = sink.data;
  if (argument)
    *(uint64_t *)argument = sink.size;
  return 0;
}

/* The block came from realloc in Put, so free is its match; the size is not needed. */
static KxResult FreeBlock(XObject self, void *block, uint64_t size) {
  (void)self;
  (void)size;
  free(block);
  return 0;
}

typedef struct Source {
  const unsigned char *data;
  size_t size, at;
} Source;

/* at never passes size, so the subtraction cannot wrap; asking for more than remains ends the
   decoding through png_error. */
static void Get(png_structp png, png_bytep bytes, png_size_t n) {
  Source *s = (Source *)png_get_io_ptr(png);
  if (n > s->size - s->at)
    png_error(png, "the block ends early");
  memcpy(bytes, s->data + s->at, n);
  s->at += n;
}

static KxResult Decompress(XObject self, const void *block, uint64_t size, Image *out) {
  (void)self;
  /* The size test comes before the signature check, which reads eight bytes. */
  if (!block || !out || size < 8 || png_sig_cmp((png_const_bytep)block, 0, 8) != 0)
    return KXe_BADARG;
  Source src = {(const unsigned char *)block, (size_t)size, 0};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
  png_infop info = png ? png_create_info_struct(png) : NULL;
  /* Both are assigned after setjmp and read after a longjmp, so they must be volatile to keep
     their latest values there. */
  Image volatile image = NULL;
  unsigned char *volatile line = NULL;
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, NULL);
    free(line);
    XObjectRelease(image);
    return KXe_FAILED;
  }
  png_set_read_fn(png, &src, Get);
  png_read_info(png, info);
  /* These transforms bring palette, grey, low-depth and 16-bit input to four 8-bit channels, which
     is why w * 4 bytes hold a line. Pixels without alpha get 0xFF. */
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  png_read_update_info(png, info);
  png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  image = ImageCreate(IMAGE_RGBA, (int32_t)w, (int32_t)h);
  line = (unsigned char *)malloc((size_t)w * 4);
  if (!image || !line)
    png_error(png, "no image");
  XObject writable = ImageToWritable(image);
  for (png_uint_32 y = 0; y < h; y++) {
    png_read_row(png, line, NULL);
    XCOM_METHOD(writable, WRITABLE_SLOT_SETLINE, ImageSetLineFunc)(writable, y, IMAGE_RGBA, line);
  }
  XObjectRelease(writable);
  png_read_end(png, NULL);
  png_destroy_read_struct(&png, &info, NULL);
  free(line);
  *out = image;
  return 0;
}

/* The order is the slot numbering: 3 compresses, 4 frees and 5 decompresses. */
static XCOMMethod gMethods[] = {(XCOMMethod)Query,    (XCOMMethod)AddRef,    (XCOMMethod)Release,
                                (XCOMMethod)Compress, (XCOMMethod)FreeBlock, (XCOMMethod)Decompress};

/* A new codec object (one reference). */
EXPORT XObject PngCodecCreate(void) {
  Codec *c = (Codec *)calloc(1, sizeof *c);
  if (!c)
    return NULL;
  c->pair.methods = gMethods;
  c->pair.instance = c;
  c->refs = 1;
  __atomic_add_fetch(&gLive, 1, __ATOMIC_SEQ_CST);
  return &c->pair;
}

/* The codec objects alive. */
EXPORT int32_t PngCodecLive(void) { return __atomic_load_n(&gLive, __ATOMIC_SEQ_CST); }
