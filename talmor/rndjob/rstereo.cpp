/*
** Stereo composition: the per-pixel anaglyph mixes, and the image
** functions of image-processing objects that compose the two eyes of a
** stereo image (or of a side-by-side image) into one picture, with or
** without running the object's post-processing on each eye first.
**
** The image functions each run in one checkpoint frame whose kept result
** starts at 0x80000000; every reference and temporary image is an armed
** release, so a raise anywhere leaves nothing behind.  A size mismatch
** between source and destination answers 1 and writes nothing.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/image.h>
#include <brevik/xcom.h>

#include "talmor/rndjob.h"

#include "rndjob/rndjobint.h"

/* ---- Per-pixel mixes -------------------------------------------------------------------- */

static inline float Y601(const float p[3]) { return 0.299f * p[0] + 0.587f * p[1] + 0.114f * p[2]; }
static inline float Y709(const float p[3]) {
  return 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2];
}
static inline float Unit(float x) { return x < 0.0f ? 0.0f : x > 1.0f ? 1.0f : x; }

void AnaglyphRedCyan(const float left[3], const float right[3], float out[3]) {
  out[0] = left[0];
  out[1] = right[1];
  out[2] = right[2];
}

void AnaglyphGrayscale(const float left[3], const float right[3], float out[3]) {
  const float r = Y601(right);
  out[0] = Y601(left);
  out[1] = r;
  out[2] = r;
}

void AnaglyphHalfColor(const float left[3], const float right[3], float out[3]) {
  out[0] = Y601(left);
  out[1] = right[1];
  out[2] = right[2];
}

void AnaglyphOptimized(const float left[3], const float right[3], float out[3]) {
  out[0] = (float)(0.7 * (double)left[1] + 0.3 * (double)left[2]);
  out[1] = right[1];
  out[2] = right[2];
}

void AnaglyphDuboisBlend(const float L[3], const float R[3], float out[3]) {
  const float r = Unit(0.437f * L[0] + 0.449f * L[1] + 0.164f * L[2]) +
                  Unit(-0.011f * R[0] - 0.032f * R[1] - 0.007f * R[2]);
  const float g = Unit(-0.062f * (L[0] + L[1]) - 0.024f * L[2]) +
                  Unit(0.377f * R[0] + 0.761f * R[1] + 0.009f * R[2]);
  const float b = Unit(-0.048f * L[0] - 0.05f * L[1] - 0.017f * L[2]) +
                  Unit(-0.026f * R[0] - 0.093f * R[1] + 1.234f * R[2]);
  out[0] = r;
  out[1] = g;
  out[2] = b;
}

/* The 2 x 3 mix of the reduced eyes l and r and the difference d, scaled by k. */
static void DGMix(float l, float r, float d, float out[3]) {
  const float k = 1.0909884f;
  const float m = -0.0094f * l + 0.926f * r;
  out[0] = (0.9906f * l - 0.074f * r + 0.0037922827f * d) * k;
  out[1] = (m + 0.11109225f * d) * k;
  out[2] = (m - 0.8055077f * d) * k;
}

void AnaglyphDGRedCyan(const float L[3], const float R[3], float out[3]) {
  DGMix(0.926f * L[0] + 0.0612f * L[1] + 0.0128f * L[2],
        0.0094f * R[0] + 0.8705f * R[1] + 0.12009997f * R[2], R[1] - R[2], out);
}

void AnaglyphDGHalfColor(const float L[3], const float R[3], float out[3]) {
  DGMix(Y709(L), Y709(R), R[1] - R[2], out);
}

void AnaglyphDGGrayscale(const float L[3], const float R[3], float out[3]) {
  DGMix(Y709(L), Y709(R), 0.0f, out);
}

void ApplyAnaglyph(int32_t method, const float left[3], const float right[3], float out[3]) {
  switch (method) {
    case 1: AnaglyphRedCyan(left, right, out); break;
    case 2: AnaglyphGrayscale(left, right, out); break;
    case 3: AnaglyphHalfColor(left, right, out); break;
    case 4: AnaglyphOptimized(left, right, out); break;
    case 5: AnaglyphDuboisBlend(left, right, out); break;
    default: break;
  }
}

/* ---- Image helpers ---------------------------------------------------------------------- */

static void ReleaseArm(void *object) { XObjectRelease((XObject)object); }

/* The interface iid of object, released when the frame closes; raises when it has none. */
static XObject Take(XObject object, const char *iid) {
  XObject ifc = XObjectMorph(object, GUIDLookup(iid));
  CkptArm1(1, ReleaseArm, ifc);
  return ifc;
}

/* An image reference already taken (null raises 0x80000004), released when the frame closes. */
static Image Keep(Image image) {
  if (!image)
    CkptThrow(KXe_NOINTERFACE);
  CkptArm1(1, ReleaseArm, image);
  return image;
}

/* A new image released when the frame closes. */
static Image Temporary(ImagePixelFormat format, int32_t w, int32_t h) {
  return Keep(ImageCreate(format, w, h));
}

/* count RGBA floats of scratch, freed when the frame closes. */
static float *Scratch(size_t count) {
  const size_t bytes = count * sizeof(float) + 1;
  float *p = (float *)StdAlloc(bytes);
  CkptArm2PS(1, FreeHeap, p, bytes);
  memset(p, 0, bytes - 1);
  return p;
}

/* Line y of image as RGBA floats in buffer (4 w floats). */
static const float *Line(Image image, int32_t y, float *buffer, int32_t w) {
  const float *line = (const float *)ImageDataLine(image, (uint32_t)y, IMAGE_RGBAFP, buffer);
  if (!line) {
    memset(buffer, 0, sizeof(float) * 4 * (size_t)w);
    return buffer;
  }
  return line;
}

static int32_t FloatChannels(ImagePixelFormat f) {
  return f == IMAGE_GREYFP ? 1 : f == IMAGE_RGBFP ? 3 : f == IMAGE_RGBAFP ? 4 : 0;
}

/* The object's settings; a null object raises. */
static void Settings(XObject object, RenderProcess *p) {
  memset(p, 0, sizeof *p);
  if (!object)
    CkptThrow(KXe_BADARG);
  RndJob_IProcProcess(object, p);
}

/*
** The composition of two eye images of w x h into the writable destination.
** Methods 1 ... 5: the anaglyph with the given alpha; 6 ... 9 the
** side-by-side layouts (each eye squeezed by taking every second column),
** the source's alpha kept unless composeAlpha is set.  grey: one-channel
** eyes, whose anaglyph is their mean.  Other methods write nothing.
*/
static void ComposeEyes(int32_t method, Image left, Image right, XObject writable, int32_t w,
                        int32_t h, float alpha, int grey, int composeAlpha) {
  if (method < 1 || method > 9)
    return;
  float *a = Scratch(12 * (size_t)w);
  float *b = a + 4 * (size_t)w, *out = b + 4 * (size_t)w;
  const int32_t half = w / 2;
  const int cross = method == 8 || method == 9;
  for (int32_t y = 0; y < h; y++) {
    const float *l = Line(left, y, a, w), *r = Line(right, y, b, w);
    if (method <= 5) {
      for (int32_t x = 0; x < w; x++) {
        float *o = out + 4 * x;
        if (grey) {
          o[0] = o[1] = o[2] = (l[4 * x] + r[4 * x]) * 0.5f;
        } else {
          ApplyAnaglyph(method, l + 4 * x, r + 4 * x, o);
        }
        o[3] = alpha;
      }
    } else {
      const float *first = cross ? r : l, *second = cross ? l : r;
      for (int32_t x = 0; x < w; x++) {
        const float *p = x < half ? first + 8 * x : second + 8 * (x - half);
        memcpy(out + 4 * x, p, 4 * sizeof(float));
        if (composeAlpha)
          out[4 * x + 3] = 1.0f;
      }
    }
    ImageSetLine(writable, (uint32_t)y, IMAGE_RGBAFP, out);
  }
}

/* Columns x0 ... x0 + w - 1 of source into a new w x h image of the source's format. */
static Image CopyColumns(Image source, ImagePixelFormat format, int32_t sw, int32_t x0, int32_t w,
                         int32_t h) {
  Image part = Temporary(format, w, h);
  XObject writable = Take(part, WRITABLEIMAGE_IID_TEXT);
  const int32_t ch = FloatChannels(format);
  float *line = Scratch((size_t)ch * (size_t)sw);
  for (int32_t y = 0; y < h; y++) {
    const float *in = (const float *)ImageDataLine(source, (uint32_t)y, format, line);
    if (!in)
      in = line;
    ImageSetLine(writable, (uint32_t)y, format, in + (size_t)ch * (size_t)x0);
  }
  return part;
}

/* The object's processing of image into a new image of its size and format; its failure raises. */
static Image Processed(XObject object, Image image, ImagePixelFormat format, int32_t w, int32_t h,
                       uint32_t flags, volatile KxResult *result) {
  Image out = Temporary(format, w, h);
  *result = ImageProcessApply(object, image, out, flags);
  if (*result < 0)
    CkptThrow(*result);
  return out;
}

/*
** Each destination row: w / 4 blank pixels, then the w / 2 pixels of the
** line function's row, then blanks to the end.  line fills 4 (w / 2)
** floats for row y.
*/
typedef void (*CentreRowFunc)(void *data, int32_t y, float *row, int32_t count);

static void WriteCentred(XObject writable, int32_t w, int32_t h, CentreRowFunc row, void *data) {
  float *out = Scratch(4 * (size_t)w);
  const int32_t quarter = w / 4, half = w / 2;
  for (int32_t y = 0; y < h; y++) {
    memset(out, 0, sizeof(float) * 4 * (size_t)w);
    row(data, y, out + 4 * (size_t)quarter, half);
    ImageSetLine(writable, (uint32_t)y, IMAGE_RGBAFP, out);
  }
}

struct EyeRows {
  Image left, right;
  float *a, *b;
  int32_t method;
  float alpha;
};

static void AnaglyphRow(void *data, int32_t y, float *row, int32_t count) {
  const EyeRows *e = (const EyeRows *)data;
  const float *l = Line(e->left, y, e->a, count), *r = Line(e->right, y, e->b, count);
  for (int32_t x = 0; x < count; x++) {
    ApplyAnaglyph(e->method, l + 4 * x, r + 4 * x, row + 4 * x);
    row[4 * x + 3] = e->alpha;
  }
}

static void EyeRow(void *data, int32_t y, float *row, int32_t count) {
  const EyeRows *e = (const EyeRows *)data;
  const float *l = Line(e->left, y, e->a, count);
  memcpy(row, l, sizeof(float) * 4 * (size_t)count);
}

/* What every image function reads first: its settings, images and their size. */
struct StereoCall {
  RenderProcess p;
  Image src, dst;
  XObject writable;
  int32_t w, h;
  ImagePixelFormat format;
};

/* Fills c (raising for a missing interface or object); 1 when the destination's size differs. */
static int Open(XObject object, XObject source, XObject destination, StereoCall *c) {
  Settings(object, &c->p);
  c->src = Take(source, IMAGE_IID_TEXT);
  c->dst = Take(destination, IMAGE_IID_TEXT);
  c->writable = Take(destination, WRITABLEIMAGE_IID_TEXT);
  c->w = c->h = 0;
  ImageGetSize(c->src, &c->w, &c->h);
  c->format = ImageGetFormat(c->src);
  int32_t dw = -1, dh = -1;
  ImageGetSize(c->dst, &dw, &dh);
  return dw != c->w || dh != c->h;
}

/* ---- Image functions -------------------------------------------------------------------- */

KxResult StereoCompose(XObject object, XObject source, XObject destination) {
  volatile KxResult result = KXe_FAILED;
  if (CKPT_BEGIN())
    return result;
  StereoCall c;
  if (Open(object, source, destination, &c)) {
    CkptEnd();
    return 1;
  }
  const RenderProcess &p = c.p;
  const Image src = c.src;
  const XObject writable = c.writable;
  const int32_t w = c.w, h = c.h;
  Image left = Keep(StereoImageLeft(src));
  Image right = Keep(StereoImageRight(src));
  if (p.stereoComposition == 0) {
    float *black = Scratch(4 * (size_t)w);
    for (int32_t x = 0; x < w; x++)
      black[4 * x + 3] = 1.0f;
    for (int32_t y = 0; y < h; y++)
      ImageSetLine(writable, (uint32_t)y, IMAGE_RGBAFP, black);
  } else {
    ComposeEyes(p.stereoComposition, left, right, writable, w, h, 1.0f, 0, 1);
  }
  result = 0;
  CkptEnd();
  return result;
}

KxResult StereoProcessBoth(XObject object, XObject source, XObject destination, uint32_t flags) {
  if (object) {
    RenderProcess q;
    memset(&q, 0, sizeof q);
    RndJob_IProcProcess(object, &q);
    if (q.sideBySide)
      return StereoProcessSideBySide(object, source, destination, flags);
  }
  volatile KxResult result = KXe_FAILED;
  if (CKPT_BEGIN())
    return result;
  StereoCall c;
  if (Open(object, source, destination, &c)) {
    CkptEnd();
    return 1;
  }
  const RenderProcess &p = c.p;
  const Image src = c.src;
  const XObject writable = c.writable;
  const int32_t w = c.w, h = c.h;
  const ImagePixelFormat format = c.format;
  Image left = Processed(object, Keep(StereoImageLeft(src)), format, w, h, flags, &result);
  Image right = Processed(object, Keep(StereoImageRight(src)), format, w, h, flags, &result);
  const int32_t method = p.stereoComposition;
  const float alpha = FloatChannels(format) == 4 ? 0.0f : 1.0f;
  ComposeEyes(method, left, right, writable, w, h, alpha, FloatChannels(format) == 1, 0);
  result = 0;
  CkptEnd();
  return result;
}

KxResult StereoProcessSideBySide(XObject object, XObject source, XObject destination,
                                 uint32_t flags) {
  volatile KxResult result = KXe_FAILED;
  if (CKPT_BEGIN())
    return result;
  StereoCall c;
  if (Open(object, source, destination, &c)) {
    CkptEnd();
    return 1;
  }
  const RenderProcess &p = c.p;
  const Image src = c.src;
  const XObject writable = c.writable;
  const int32_t w = c.w, h = c.h;
  const ImagePixelFormat format = c.format;
  const int32_t half = w / 2;
  if (!FloatChannels(format) || half < 1)
    CkptThrow(KXe_FAILED);
  Image leftHalf = CopyColumns(src, format, w, 0, half, h);
  Image rightHalf = CopyColumns(src, format, w, half, half, h);
  Image left = Processed(object, leftHalf, format, half, h, flags, &result);
  Image right = Processed(object, rightHalf, format, half, h, flags, &result);
  const int32_t method = p.stereoComposition;
  if (method >= 1 && method <= 5) {
    EyeRows rows;
    rows.left = left;
    rows.right = right;
    rows.a = Scratch(8 * (size_t)half);
    rows.b = rows.a + 4 * (size_t)half;
    rows.method = method;
    rows.alpha = FloatChannels(format) == 4 ? 0.0f : 1.0f;
    WriteCentred(writable, w, h, AnaglyphRow, &rows);
  } else if (method == 6 || method == 8) {
    ImageConvert(writable, src);
  }
  CkptEnd();
  return result;
}

/* One eye (0 left, 1 right) of a stereo or side-by-side source into a mono picture. */
static KxResult ProcessEye(XObject object, XObject source, XObject destination, uint32_t flags,
                           int eye) {
  volatile KxResult result = KXe_FAILED;
  if (CKPT_BEGIN())
    return result;
  StereoCall c;
  if (Open(object, source, destination, &c)) {
    CkptEnd();
    return 1;
  }
  const RenderProcess &p = c.p;
  const Image src = c.src;
  const XObject writable = c.writable;
  const int32_t w = c.w, h = c.h;
  const ImagePixelFormat format = c.format;
  if (!p.sideBySide) {
    Image image = Keep(eye ? StereoImageRight(src) : StereoImageLeft(src));
    result = ImageProcessApply(object, image, c.dst, flags);
    CkptEnd();
    return result;
  }
  const int32_t half = w / 2;
  if (!FloatChannels(format) || half < 1)
    CkptThrow(KXe_FAILED);
  Image part = CopyColumns(src, format, w, eye ? half : 0, half, h);
  EyeRows rows;
  memset(&rows, 0, sizeof rows);
  rows.left = Processed(object, part, format, half, h, flags, &result);
  rows.a = Scratch(4 * (size_t)half);
  WriteCentred(writable, w, h, EyeRow, &rows);
  CkptEnd();
  return result;
}

KxResult StereoProcessLeft(XObject object, XObject source, XObject destination, uint32_t flags) {
  return ProcessEye(object, source, destination, flags, 0);
}

KxResult StereoProcessRight(XObject object, XObject source, XObject destination, uint32_t flags) {
  return ProcessEye(object, source, destination, flags, 1);
}
