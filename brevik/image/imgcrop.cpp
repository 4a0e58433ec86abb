/*
** Read-only images over other images (see image.h): simple crops (a
** rectangle of the source with channel isolation, alpha treatment and a
** reported format of its own), crops (a zoomed and shifted view of a
** multi-level source through its level sampler) and stereo images (a left
** and a right image, one of them shown).  Each keeps its sources referenced
** until its last release.  Lines are built in the caller's buffer, so
** several threads may read one of these images at once.
*/
#include <math.h>
#include <string.h>

#include "brevik/heap.h"
#include "brevik/scratch.h"
#include "brevik/umath.h"
#include "image/imageint.h"

namespace {

// Answers size, format, pixel and line calls by passing them on, with changed coordinates, to a
// source image or a level sampler; the records here hold no pixels themselves. A create function
// fills a heap record and hands it to XObjectAllocate under one of the three type names, and the
// tables registered by ImageDefineCrops reach it again through ImageObjectData. The setters look
// the record up with ImageDataOfType and do nothing when the object is of another type. They write
// the record in place without a lock, so a setter must not run beside a read of the same image.
const char kSimpleCropType[] = "simplecrop.image";
const char kCropType[] = "crop.image";
const char kStereoType[] = "stereo.image";

void TempReleaseArm(void *p) { TempRelease(p); }

/* ---- Simple crops ----------------------------------------------------------------------- */

struct SimpleCrop {
  Image source;
  ImagePixelFormat sourceFormat;
  uint32_t sourceBytes;
  int32_t alphaMode;
  int32_t channelMode;
  int32_t isolate;
  // The format to report, or -1 to report that of the source.
  int32_t reported;
  double alphaMin, alphaMax;
  int32_t alphaMinByte, alphaMaxByte;
  int32_t W, H;
  // The rectangle is kept twice: as fractions of the source for SimpleCropImageGetCrop, and as
  // source pixels for the reads. Both setters refresh both forms.
  double fx, fy, fw, fh;
  int32_t px, py, pw, ph;
};

SimpleCrop *SimpleOf(XObject self) { return (SimpleCrop *)ImageObjectData(self); }

// A nonzero first needs no work. On zero the source is released before the record, because the
// pointer to it lives in the record.
void SimpleRef(void *data, int32_t first) {
  if (first)
    return;
  SimpleCrop *c = (SimpleCrop *)data;
  XObjectRelease(c->source);
  FreeHeap(c, sizeof *c);
}

/* The alpha treatment, the channel choice and the alpha clamp of one pixel
** of a three- or four-channel format, in this order. */
template <class T>
void ApplyModes(const SimpleCrop *c, T *p, int channels, T opaque, T lo, T hi) {
  int mode = c->alphaMode;
  if (channels == 4) {
    // Mode 2 makes the pixel opaque, and mode 3 shows its alpha as an opaque grey. The clamp
    // further down still applies to both: with a maximum byte of 127, the 255 stored here ends as
    // 127.
    if (mode == 2) {
      p[3] = opaque;
    } else if (mode == 3) {
      p[0] = p[1] = p[2] = p[3];
      p[3] = opaque;
    }
  }
  // Skipped when mode 3 has already turned a four-channel pixel into grey. For channel mode 2 the
  // pixel (10, 20, 30) becomes (20, 20, 20), or (0, 20, 0) when isolate is set.
  if (c->channelMode >= 1 && c->channelMode <= 3 && !(channels == 4 && mode == 3)) {
    int k = c->channelMode - 1;
    T v = p[k];
    for (int i = 0; i < 3; i++)
      if (i != k)
        p[i] = c->isolate ? (T)0 : v;
  }
  // Mode 4 is the one that lets alpha through unclamped.
  if (channels == 4 && mode != 4)
    p[3] = p[3] < lo ? lo : p[3] > hi ? hi : p[3];
}

// Works in place on a pixel already converted to the requested format, so that format and not the
// source's decides which modes apply. One- and two-channel counts pass unchanged.
void ApplyPixel(const SimpleCrop *c, void *pixel, ImagePixelFormat format) {
  int n = ImageFormatChannels(format);
  if (n < 3)
    return;
  if (ImageFormatIsFloat(format))
    ApplyModes<float>(c, (float *)pixel, n, 1.0f, (float)c->alphaMin, (float)c->alphaMax);
  else
    ApplyModes<uint8_t>(c, (uint8_t *)pixel, n, 255, (uint8_t)c->alphaMinByte,
                        (uint8_t)c->alphaMaxByte);
}

void SimpleSize(XObject self, int32_t *w, int32_t *h) {
  SimpleCrop *c = SimpleOf(self);
  if (w)
    *w = c->pw;
  if (h)
    *h = c->ph;
}

// The reported format is an answer and nothing more: SimplePixel and SimpleLine deliver whatever
// format their caller asks for.
ImagePixelFormat SimpleFormat(XObject self) {
  SimpleCrop *c = SimpleOf(self);
  return c->reported != -1 ? c->reported : c->sourceFormat;
}

KxResult SimplePixel(XObject self, uint32_t x, uint32_t y, ImagePixelFormat format, void *out) {
  SimpleCrop *c = SimpleOf(self);
  if (x >= (uint32_t)c->pw || y >= (uint32_t)c->ph)
    return IMAGE_E_RANGE;
  // The range check above is against the crop, so the offset is added after it. An empty crop,
  // with pw or ph of 0, refuses each coordinate.
  KxResult code = ImageGetPixel(c->source, (uint32_t)c->px + x, (uint32_t)c->py + y, format, out);
  if (code >= 0)
    ApplyPixel(c, out, format);
  return code;
}

void *SimpleLine(XObject self, uint32_t y, ImagePixelFormat format, void *buffer) {
  SimpleCrop *c = SimpleOf(self);
  if (y >= (uint32_t)c->ph || !buffer || !ImageFormatValid(format))
    return NULL;
  // The source delivers a whole line, so the scratch line must hold the full source width and not
  // the crop's; 16 bytes is a pixel of four floats, the largest.
  uint8_t *line = (uint8_t *)TempAcquireFast((size_t)c->W * 16);
  const uint8_t *got = (const uint8_t *)ImageDataLine(c->source, (uint32_t)(c->py + (int32_t)y),
                                                      format, line);
  if (got) {
    uint32_t bpp = ImageFormatBytes(format);
    // The source may return a pointer to its own row instead of the scratch line, as plain images
    // do for their own format. Copying first keeps the modes below from changing the source's
    // pixels.
    memcpy(buffer, got + (size_t)c->px * bpp, (size_t)c->pw * bpp);
    for (int32_t x = 0; x < c->pw; x++)
      ApplyPixel(c, (uint8_t *)buffer + (size_t)x * bpp, format);
  }
  // Released after the copy, since the returned pointer may lie inside this line.
  TempRelease(line);
  return got ? buffer : NULL;
}

// Slots 0 to 2 are left null here. From slot 3 on the order has to match the IMAGE_SLOT numbers
// that the wrappers call through.
XCOMMethod gSimpleMethods[] = {NULL, NULL, NULL, (XCOMMethod)SimpleSize, (XCOMMethod)SimpleFormat,
                               (XCOMMethod)SimplePixel, (XCOMMethod)SimpleLine};

double Clamp(double x, double lo, double hi) { return x < lo ? lo : x > hi ? hi : x; }
int32_t ClampInt(int32_t x, int32_t lo, int32_t hi) { return x < lo ? lo : x > hi ? hi : x; }

/* ---- Crops --------------------------------------------------------------------------------- */

struct Crop {
  XObject sampler;
  double zoom;
  double originX, originY, spanX, spanY;
  // The size reported for the view, taken from the source at creation. W is also the length of the
  // column table and must not change while that table lives, because FreeCrop derives its byte
  // count from it.
  uint32_t W, H;
  int32_t level, levelW, levelH;
  double scaleX, scaleY, offsetX, offsetY;
  int32_t *columns; /* the level column of each output column */
};

Crop *CropOf(XObject self) { return (Crop *)ImageObjectData(self); }

// Also undoes a half-built record when CropImageCreate fails, so sampler and columns may still be
// null and W zero here.
void FreeCrop(Crop *c) {
  XObjectRelease(c->sampler);
  FreeHeap(c->columns, (size_t)c->W * sizeof *c->columns);
  FreeHeap(c, sizeof *c);
}

void FreeCropArm(void *c) { FreeCrop((Crop *)c); }

void CropRef(void *data, int32_t first) {
  if (!first)
    FreeCrop((Crop *)data);
}

// Derives the mapping from output pixels to level pixels; it must follow any change of level,
// origin or span. With a level 50 wide, W 100, span 1 and origin 0.2, the scale is 0.5 and the
// offset 10, so output column 10 reads level column 15. The results are not clamped to the level,
// and the sampler receives them as they are.
void Remap(Crop *c) {
  c->scaleX = c->levelW / (c->spanX * c->W);
  c->scaleY = c->levelH / (c->spanY * c->H);
  c->offsetX = c->levelW * c->originX;
  c->offsetY = c->levelH * c->originY;
  for (uint32_t i = 0; i < c->W; i++)
    c->columns[i] = Dnint(i * c->scaleX + c->offsetX);
}

/* The level for the zoom: the best at least as large; when no level is,
** the largest (by area, the first of equals). */
void ChooseLevel(Crop *c) {
  int32_t w = Dnint(c->W * c->zoom), h = Dnint(c->H * c->zoom);
  int32_t level = ImageChooseLevel(c->sampler, w, h);
  auto size = XCOM_METHOD(c->sampler, SAMPLER_SLOT_SIZE, SamplerSizeFunc);
  if (level < 0) {
    int32_t count = XCOM_METHOD(c->sampler, SAMPLER_SLOT_COUNT, SamplerCountFunc)(c->sampler);
    // Starting below zero lets even a level of area 0 be taken, and the 64-bit product keeps the
    // area of a large level from overflowing.
    int64_t best = -1;
    for (int32_t l = 0; l < count; l++) {
      int32_t lw, lh;
      if (size(c->sampler, l, &lw, &lh) >= 0 && (int64_t)lw * lh > best) {
        best = (int64_t)lw * lh;
        level = l;
      }
    }
  }
  c->level = level < 0 ? 0 : level;
  // Zeroed first, so that a failing size call leaves 0 by 0. Remap then gives a scale and offset
  // of zero, and reads ask for point (0, 0).
  c->levelW = c->levelH = 0;
  size(c->sampler, c->level, &c->levelW, &c->levelH);
}

void CropSize(XObject self, int32_t *w, int32_t *h) {
  Crop *c = CropOf(self);
  if (w)
    *w = (int32_t)c->W;
  if (h)
    *h = (int32_t)c->H;
}

ImagePixelFormat CropFormat(XObject) { return IMAGE_RGBAFP; }

KxResult CropPixel(XObject self, uint32_t x, uint32_t y, ImagePixelFormat format, void *out) {
  Crop *c = CropOf(self);
  if (x >= c->W || y >= c->H)
    return IMAGE_E_RANGE;
  // The same formula as in Remap and CropLine, so a pixel read alone comes from the same level
  // position as in its line. The sampler converts to the requested format itself.
  return XCOM_METHOD(c->sampler, SAMPLER_SLOT_ONE, SamplerOneFunc)(
      c->sampler, c->level, Dnint(x * c->scaleX + c->offsetX), Dnint(y * c->scaleY + c->offsetY),
      format, out);
}

// Gathers the line as a list of sample points and asks the sampler for them in one call, which
// writes four floats a pixel.
void *CropLine(XObject self, uint32_t y, ImagePixelFormat format, void *buffer) {
  Crop *c = CropOf(self);
  if (y >= c->H || !buffer || !ImageFormatValid(format))
    return NULL;
  if (CKPT_BEGIN()) {
    // A raise from the sampler or the scratch memory ends here as a null line instead of
    // travelling on to the caller.
    CkptSuckCode(NULL);
    return NULL;
  }
  ImageSamplePoint *points = (ImageSamplePoint *)TempAcquireFast((size_t)c->W * sizeof *points);
  // Armed with 1, the release also runs at CkptEnd on the normal path, which is why no explicit
  // TempRelease follows.
  CkptArm1(1, TempReleaseArm, points);
  float *outputs = (float *)buffer;
  // In the sampler's own format the points write straight into the caller's buffer. Other formats
  // need a float line first, which is translated after the call succeeds.
  if (format != IMAGE_RGBAFP) {
    outputs = (float *)TempAcquireFast((size_t)c->W * 16);
    CkptArm1(1, TempReleaseArm, outputs);
  }
  // The row is the same for the whole line, so it is rounded once; the columns come ready from
  // Remap.
  int32_t row = Dnint(y * c->scaleY + c->offsetY);
  for (uint32_t i = 0; i < c->W; i++) {
    points[i].x = c->columns[i];
    points[i].y = row;
    points[i].out = outputs + 4 * (size_t)i;
  }
  KxResult code = XCOM_METHOD(c->sampler, SAMPLER_SLOT_POINTS, SamplerPointsFunc)(
      c->sampler, c->level, points, (int32_t)c->W);
  if (code >= 0 && outputs != buffer)
    ImageLineTranslate(outputs, buffer, IMAGE_RGBAFP, format, c->W);
  CkptEnd();
  return code < 0 ? NULL : buffer;
}

XCOMMethod gCropMethods[] = {NULL, NULL, NULL, (XCOMMethod)CropSize, (XCOMMethod)CropFormat,
                             (XCOMMethod)CropPixel, (XCOMMethod)CropLine};

/* ---- Stereo images --------------------------------------------------------------------------- */

struct Stereo {
  ImagePixelFormat format;
  uint32_t bytes;
  int32_t W, H;
  Image left, right;
  // Zero shows the left image, any other value the right.
  int32_t eye;
};

Stereo *StereoOf(XObject self) { return (Stereo *)ImageObjectData(self); }

void FreeStereo(Stereo *s) {
  XObjectRelease(s->left);
  XObjectRelease(s->right);
  FreeHeap(s, sizeof *s);
}

void FreeStereoArm(void *s) { FreeStereo((Stereo *)s); }

void StereoRef(void *data, int32_t first) {
  if (!first)
    FreeStereo((Stereo *)data);
}

Image Eye(const Stereo *s) { return s->eye ? s->right : s->left; }

void StereoSize(XObject self, int32_t *w, int32_t *h) {
  Stereo *s = StereoOf(self);
  if (w)
    *w = s->W;
  if (h)
    *h = s->H;
}

ImagePixelFormat StereoFormat(XObject self) { return StereoOf(self)->format; }

KxResult StereoPixel(XObject self, uint32_t x, uint32_t y, ImagePixelFormat format, void *out) {
  Stereo *s = StereoOf(self);
  if (x >= (uint32_t)s->W || y >= (uint32_t)s->H)
    return IMAGE_E_RANGE;
  return ImageGetPixel(Eye(s), x, y, format, out);
}

void *StereoLine(XObject self, uint32_t y, ImagePixelFormat format, void *buffer) {
  Stereo *s = StereoOf(self);
  if (y >= (uint32_t)s->H || !buffer || !ImageFormatValid(format))
    return NULL;
  // The shown image may answer with its own row and leave the buffer untouched. The copy below
  // makes the result the caller's buffer in either case.
  const void *got = ImageDataLine(Eye(s), y, format, buffer);
  if (!got)
    return NULL;
  if (got != buffer)
    memcpy(buffer, got, (size_t)s->W * ImageFormatBytes(format));
  return buffer;
}

XCOMMethod gStereoMethods[] = {NULL, NULL, NULL, (XCOMMethod)StereoSize, (XCOMMethod)StereoFormat,
                               (XCOMMethod)StereoPixel, (XCOMMethod)StereoLine};

}  // namespace

// Has to run before any of the create functions, which allocate by these type names.
void ImageDefineCrops(void) {
  XCOMDefineObject(kSimpleCropType, SimpleRef);
  XCOMAddInterface(kSimpleCropType, &kImageIID, gSimpleMethods);
  XCOMDefineObject(kCropType, CropRef);
  XCOMAddInterface(kCropType, &kImageIID, gCropMethods);
  XCOMDefineObject(kStereoType, StereoRef);
  XCOMAddInterface(kStereoType, &kImageIID, gStereoMethods);
}

/* ---- Simple crops ------------------------------------------------------------------------------ */

Image SimpleCropImageCreate(XObject source) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  Image image = XObjectMorph(source, &kImageIID);
  // Armed with 0, this runs on a raise alone. On success the reference passes to the record, and
  // SimpleRef gives it back.
  CkptArm1(0, ImageReleaseArm, image);
  SimpleCrop *c = (SimpleCrop *)StdAlloc(sizeof *c);
  CkptArm2PS(0, StdFreeArm, c, sizeof *c);
  c->source = image;
  ImageGetSize(image, &c->W, &c->H);
  c->sourceFormat = ImageGetFormat(image);
  c->sourceBytes = ImageFormatValid(c->sourceFormat) ? ImageFormatBytes(c->sourceFormat) : 0;
  // The other fields rely on StdAlloc's zeroed memory. Mode 1 has no case in ApplyModes and the
  // alpha range is full, so a new crop shows the source unchanged.
  c->alphaMode = 1;
  c->reported = -1;
  c->alphaMax = 1.0;
  c->alphaMaxByte = 255;
  c->fw = c->fh = 1.0;
  c->pw = c->W;
  c->ph = c->H;
  Image crop = XObjectAllocate(kSimpleCropType, c, &kImageIID);
  CkptEnd();
  return crop;
}

namespace {
SimpleCrop *Simple(Image image) { return (SimpleCrop *)ImageDataOfType(image, kSimpleCropType); }
}  // namespace

void SimpleCropImageSetCrop(Image image, double x, double y, double width, double height) {
  SimpleCrop *c = Simple(image);
  if (!c)
    return;
  x = Clamp(x, 0, 1);
  y = Clamp(y, 0, 1);
  // Limited by the clamped x, so the rectangle cannot reach past the right edge.
  width = Clamp(width, 0, 1 - x);
  height = Clamp(height, 0, 1 - y);
  c->fx = x;
  c->fy = y;
  c->fw = width;
  c->fh = height;
  c->px = Dnint(c->W * x);
  c->py = Dnint(c->H * y);
  c->pw = Dnint(c->W * width);
  c->ph = Dnint(c->H * height);
  // Rounding start and size apart can overshoot by one pixel. With W 3 and both x and width 0.5,
  // each 1.5 becomes 2 and 2 + 2 exceeds 3; the start moves back to 1 and the width stays 2.
  if (c->px + c->pw > c->W) {
    if (c->px > 0)
      c->px--;
    else
      c->pw--;
  }
  if (c->py + c->ph > c->H) {
    if (c->py > 0)
      c->py--;
    else
      c->ph--;
  }
}

void SimpleCropImageSetCropInt(Image image, int32_t x, int32_t y, int32_t width, int32_t height) {
  SimpleCrop *c = Simple(image);
  if (!c)
    return;
  // The start is held inside the source first, then the size to what remains: with W 100, x 90 and
  // width 20 the crop is 10 wide. A negative size becomes 0. The fractions are then derived from
  // the final pixels.
  c->px = ClampInt(x, 0, c->W - 1);
  c->py = ClampInt(y, 0, c->H - 1);
  c->pw = ClampInt(width, 0, c->W - c->px);
  c->ph = ClampInt(height, 0, c->H - c->py);
  c->fx = (double)c->px / c->W;
  c->fy = (double)c->py / c->H;
  c->fw = (double)c->pw / c->W;
  c->fh = (double)c->ph / c->H;
}

void SimpleCropImageGetCrop(Image image, double *x, double *y, double *width, double *height) {
  SimpleCrop *c = Simple(image);
  if (!c)
    return;
  if (x)
    *x = c->fx;
  if (y)
    *y = c->fy;
  if (width)
    *width = c->fw;
  if (height)
    *height = c->fh;
}

int32_t SimpleCropImageAlphaMode(Image image) {
  SimpleCrop *c = Simple(image);
  return c ? c->alphaMode : 0;
}

// The mode is stored unchecked; values other than 2, 3 and 4 leave the alpha to the clamp alone.
void SimpleCropImageSetAlphaMode(Image image, int32_t mode) {
  SimpleCrop *c = Simple(image);
  if (c)
    c->alphaMode = mode;
}

void SimpleCropImageAlphaRange(Image image, double *minimum, double *maximum) {
  SimpleCrop *c = Simple(image);
  if (!c)
    return;
  if (minimum)
    *minimum = c->alphaMin;
  if (maximum)
    *maximum = c->alphaMax;
}

void SimpleCropImageSetAlphaRange(Image image, double minimum, double maximum) {
  SimpleCrop *c = Simple(image);
  if (!c)
    return;
  c->alphaMin = Clamp(minimum, 0, 1);
  c->alphaMax = Clamp(maximum, 0, 1);
  // The byte limits truncate, so 0.5 gives 127. They are kept beside the doubles to spare
  // ApplyPixel the conversion for each pixel.
  c->alphaMinByte = (int32_t)(c->alphaMin * 255);
  c->alphaMaxByte = (int32_t)(c->alphaMax * 255);
}

int32_t SimpleCropImageChannelMode(Image image, int32_t *isolate) {
  SimpleCrop *c = Simple(image);
  if (!c)
    return 0;
  if (isolate)
    *isolate = c->isolate;
  return c->channelMode;
}

void SimpleCropImageSetChannelMode(Image image, int32_t mode, int32_t isolate) {
  SimpleCrop *c = Simple(image);
  if (!c)
    return;
  c->channelMode = mode;
  c->isolate = isolate;
}

// Gives the stored setting, so -1 can mean either no override or an object that is not a simple
// crop.
int32_t SimpleCropImageFormat(Image image) {
  SimpleCrop *c = Simple(image);
  return c ? c->reported : -1;
}

void SimpleCropImageSetFormat(Image image, int32_t format) {
  SimpleCrop *c = Simple(image);
  if (c)
    c->reported = format;
}

/* ---- Crops ----------------------------------------------------------------------------------------- */

Image CropImageCreate(XObject source) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  Crop *c = (Crop *)StdAlloc(sizeof *c);
  // Armed before anything is acquired, so each later failure, the refusal of an empty source
  // included, goes through FreeCrop.
  CkptArm1(0, FreeCropArm, c);
  c->sampler = XObjectMorph(source, &kLevelSamplerIID);
  Image image = XObjectMorph(source, &kImageIID);
  int32_t w, h;
  ImageGetSize(image, &w, &h);
  XObjectRelease(image);
  if (w < 1 || h < 1)
    CkptRecover(KXe_BADARG);
  c->columns = (int32_t *)StdAlloc((size_t)w * sizeof *c->columns);
  // Set after the table exists: if its allocation raises, FreeCrop sees a null table with a width
  // of 0.
  c->W = (uint32_t)w;
  c->H = (uint32_t)h;
  c->zoom = 1.0;
  c->spanX = c->spanY = 1.0;
  ChooseLevel(c);
  Remap(c);
  Image crop = XObjectAllocate(kCropType, c, &kImageIID);
  CkptEnd();
  return crop;
}

namespace {
Crop *CropData(Image image) { return (Crop *)ImageDataOfType(image, kCropType); }
}  // namespace

double CropImageZoom(Image image) {
  Crop *c = CropData(image);
  return c ? c->zoom : 0.0;
}

void CropImageSetZoom(Image image, double zoom) {
  Crop *c = CropData(image);
  if (!c)
    return;
  c->zoom = zoom;
  // The level must be chosen first, because Remap reads its size.
  ChooseLevel(c);
  Remap(c);
}

void CropImageGetCrop(Image image, double origin[2], double span[2]) {
  Crop *c = CropData(image);
  if (!c)
    return;
  if (origin) {
    origin[0] = c->originX;
    origin[1] = c->originY;
  }
  if (span) {
    span[0] = c->spanX;
    span[1] = c->spanY;
  }
}

void CropImageSetCrop(Image image, const double origin[2], const double span[2]) {
  Crop *c = CropData(image);
  if (!c || !origin || !span)
    return;
  c->originX = origin[0];
  c->originY = origin[1];
  c->spanX = span[0];
  c->spanY = span[1];
  // The level depends on the size and the zoom, not on origin or span, so remapping is enough.
  Remap(c);
}

/* ---- Stereo images ------------------------------------------------------------------------------------ */

Image StereoImageCreate(ImagePixelFormat format, int32_t width, int32_t height) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  Stereo *s = (Stereo *)StdAlloc(sizeof *s);
  CkptArm1(0, FreeStereoArm, s);
  s->left = ImageCreate(format, width, height);
  s->right = ImageCreate(format, width, height);
  // Read back from the new image because ImageCreate drops the indexed flag from the format it is
  // given.
  s->format = ImageGetFormat(s->left);
  s->bytes = ImageFormatBytes(s->format);
  s->W = width;
  s->H = height;
  Image image = XObjectAllocate(kStereoType, s, &kImageIID);
  CkptEnd();
  return image;
}

namespace {
Stereo *StereoData(Image image) { return (Stereo *)ImageDataOfType(image, kStereoType); }
}  // namespace

int32_t StereoImageEyeMode(Image image) {
  Stereo *s = StereoData(image);
  return s ? s->eye : 0;
}

void StereoImageSetEyeMode(Image image, int32_t mode) {
  Stereo *s = StereoData(image);
  if (s)
    s->eye = mode;
}

// The caller gets a reference of its own and must release it. Drawing into this image changes what
// the stereo image shows.
Image StereoImageLeft(Image image) {
  Stereo *s = StereoData(image);
  return s ? XObjectAddRef(s->left) : NULL;
}

Image StereoImageRight(Image image) {
  Stereo *s = StereoData(image);
  return s ? XObjectAddRef(s->right) : NULL;
}
