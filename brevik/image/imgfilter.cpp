/*
** Filter images (see image.h): "filter.image" runs an image stack's pixel
** filter on its input's pixels as they are read; "filter.level" does the
** same for the levels of an input that answers the level sampler
** interface; "imgstack.filter" presents an image stack to the
** evaluation-stack machinery through the image and metrics paths.  Filtered values are
** IMAGE_RGBAFP and convert into every format a caller asks for.
*/
#include <string.h>

#include "brevik/heap.h"
#include "image/imageint.h"

namespace {

// Three object types wrap a source and work on its data only when it is read; the objects store no
// filtered pixels. Image and level reads fetch RGBA floats from the source, pass them through the
// filter's pixel or line method and convert where the caller wants another format. Asking a filter
// image for the level sampler interface makes a separate level object with its own filter
// reference. The third type borrows the stack inside an object it holds and evaluates it on
// request. ImageDefineFilters registers the type names from which the objects are allocated.
const char kFilterType[] = "filter.image";
const char kFilterLevelType[] = "filter.level";
const char kStackFilterType[] = "imgstack.filter";

// Holds a reference to input and to filter, both released by FreeFilterImage. The size is a copy
// taken at creation, and format is only what Format reports: reads deliver whatever format the
// caller asks for.
struct FilterImage {
  Image input;
  XObject filter;
  ImagePixelFormat format;
  int32_t lineMode;
  int32_t width, height;
};

struct FilterLevel {
  XObject sampler;
  XObject filter;
  int32_t lineMode;
};

KxResult FilterPixel(XObject filter, const float *in, float *out) {
  return XCOM_METHOD(filter, PIXELFILTER_SLOT_PIXEL, PixelFilterPixelFunc)(filter, in, out);
}

/* n pixels of in filtered into out, by the line method or pixel by pixel. */
KxResult FilterPixels(XObject filter, int32_t lineMode, const float *in, float *out, int32_t n) {
  // Pixels are four floats apart. The pixel loop stops at the first failure, with the earlier
  // pixels already written to out.
  if (lineMode)
    return XCOM_METHOD(filter, PIXELFILTER_SLOT_LINE, PixelFilterLineFunc)(filter, in, out, n);
  for (int32_t i = 0; i < n; i++) {
    KxResult code = FilterPixel(filter, in + 4 * (size_t)i, out + 4 * (size_t)i);
    if (code < 0)
      return code;
  }
  return 0;
}

/* ---- "filter.image" ------------------------------------------------------------------- */

FilterImage *ImageOf(XObject self) { return (FilterImage *)ImageObjectData(self); }

void FreeFilterImage(FilterImage *f) {
  XObjectRelease(f->input);
  XObjectRelease(f->filter);
  FreeHeap(f, sizeof *f);
}

void FreeFilterImageArm(void *f) { FreeFilterImage((FilterImage *)f); }

void FilterImageRef(void *data, int32_t first) {
  if (!first)
    FreeFilterImage((FilterImage *)data);
}

void Size(XObject self, int32_t *w, int32_t *h) {
  FilterImage *f = ImageOf(self);
  if (w)
    *w = f->width;
  if (h)
    *h = f->height;
}

ImagePixelFormat Format(XObject self) { return ImageOf(self)->format; }

KxResult GetPixel(XObject self, uint32_t x, uint32_t y, ImagePixelFormat format, void *out) {
  FilterImage *f = ImageOf(self);
  float in[4], filtered[4];
  KxResult code = ImageGetPixel(f->input, x, y, IMAGE_RGBAFP, in);
  if (code < 0)
    return code;
  code = FilterPixel(f->filter, in, filtered);
  if (code < 0)
    return code;
  return ImageConvertPixel(filtered, IMAGE_RGBAFP, out, format);
}

void *GetLine(XObject self, uint32_t y, ImagePixelFormat format, void *buffer) {
  FilterImage *f = ImageOf(self);
  if (!buffer || !ImageFormatValid(format))
    return NULL;
  float *scratch = (float *)ImageScratchLine(IMAGE_POOL_FILTER, (uint32_t)f->width);
  const float *in = (const float *)ImageDataLine(f->input, y, IMAGE_RGBAFP, scratch);
  if (!in)
    return NULL;
  // RGBA floats go straight into the caller's buffer. Any other format needs a second scratch
  // line, taken from a different pool so that the filter's output stays apart from the input line.
  float *out = format == IMAGE_RGBAFP
                   ? (float *)buffer
                   : (float *)ImageScratchLine(IMAGE_POOL_FILTER2, (uint32_t)f->width);
  if (FilterPixels(f->filter, f->lineMode, in, out, f->width) < 0)
    return NULL;
  if (out != buffer)
    ImageLineTranslate(out, buffer, IMAGE_RGBAFP, format, (uint32_t)f->width);
  return buffer;
}

// Handlers are matched by position and start at slot 3. The casts hide a wrong signature or order
// from the compiler, so a change here has to be checked against the interface by hand.
XCOMMethod gImageMethods[] = {NULL, NULL, NULL, (XCOMMethod)Size, (XCOMMethod)Format,
                              (XCOMMethod)GetPixel, (XCOMMethod)GetLine};

/* ---- "filter.level" ----------------------------------------------------------------------- */

FilterLevel *LevelOf(XObject self) { return (FilterLevel *)ImageObjectData(self); }

void FreeFilterLevel(FilterLevel *f) {
  XObjectRelease(f->sampler);
  XObjectRelease(f->filter);
  FreeHeap(f, sizeof *f);
}

void FreeFilterLevelArm(void *f) { FreeFilterLevel((FilterLevel *)f); }

void FilterLevelRef(void *data, int32_t first) {
  if (!first)
    FreeFilterLevel((FilterLevel *)data);
}

// The call passes the sampler as its own object, not self, whose data is a FilterLevel.
int32_t LevelCount(XObject self) {
  XObject s = LevelOf(self)->sampler;
  return XCOM_METHOD(s, SAMPLER_SLOT_COUNT, SamplerCountFunc)(s);
}

KxResult LevelSize(XObject self, int32_t level, int32_t *w, int32_t *h) {
  XObject s = LevelOf(self)->sampler;
  return XCOM_METHOD(s, SAMPLER_SLOT_SIZE, SamplerSizeFunc)(s, level, w, h);
}

KxResult LevelPoints(XObject self, int32_t level, ImageSamplePoint *points, int32_t n) {
  FilterLevel *f = LevelOf(self);
  // The sampler first fills each point's out with the unfiltered colour, which the code below then
  // replaces.
  KxResult code = XCOM_METHOD(f->sampler, SAMPLER_SLOT_POINTS, SamplerPointsFunc)(
      f->sampler, level, points, n);
  if (code < 0)
    return code;
  // The stack arrays hold 16 pixels, so larger batches, like single points, go through the pixel
  // method below. The colours are gathered first, four floats or 16 bytes each, because the line
  // method takes them side by side.
  if (f->lineMode && n >= 2 && n <= 16) {
    float in[16 * 4], out[16 * 4];
    for (int32_t i = 0; i < n; i++)
      memcpy(in + 4 * i, points[i].out, 16);
    if (FilterPixels(f->filter, 1, in, out, n) >= 0)
      for (int32_t i = 0; i < n; i++)
        memcpy(points[i].out, out + 4 * i, 16);
    return code;
  }
  for (int32_t i = 0; i < n; i++) {
    float in[4];
    // The input is copied because the result is written back over it.
    memcpy(in, points[i].out, 16);
    FilterPixel(f->filter, in, points[i].out);
  }
  return code;
}

KxResult LevelOne(XObject self, int32_t level, int32_t x, int32_t y, ImagePixelFormat format,
                  void *out) {
  FilterLevel *f = LevelOf(self);
  float in[4], filtered[4];
  KxResult code = XCOM_METHOD(f->sampler, SAMPLER_SLOT_ONE, SamplerOneFunc)(
      f->sampler, level, x, y, IMAGE_RGBAFP, in);
  if (code < 0)
    return code;
  KxResult filterCode = FilterPixel(f->filter, in, filtered);
  if (filterCode < 0)
    return filterCode;
  KxResult converted = ImageConvertPixel(filtered, IMAGE_RGBAFP, out, format);
  // On success the sampler's own code is returned, so a positive one reaches the caller; GetPixel
  // returns the converter's code instead.
  return converted < 0 ? converted : code;
}

float *LevelLine(XObject self, int32_t level, int32_t y, float *buffer) {
  FilterLevel *f = LevelOf(self);
  int32_t w = 0, h = 0;
  // The width has to be known before a scratch line can be sized; a level whose size can't be had,
  // or whose width is below 1, gives null.
  if (!buffer || LevelSize(self, level, &w, &h) < 0 || w < 1)
    return NULL;
  float *scratch = (float *)ImageScratchLine(IMAGE_POOL_FILTER2, (uint32_t)w);
  float *in = XCOM_METHOD(f->sampler, SAMPLER_SLOT_LINE, SamplerLineFunc)(f->sampler, level, y,
                                                                          scratch);
  if (!in || FilterPixels(f->filter, f->lineMode, in, buffer, w) < 0)
    return NULL;
  return buffer;
}

XCOMMethod gLevelMethods[] = {NULL,
                              NULL,
                              NULL,
                              (XCOMMethod)LevelCount,
                              (XCOMMethod)LevelSize,
                              (XCOMMethod)LevelPoints,
                              (XCOMMethod)LevelOne,
                              (XCOMMethod)LevelLine};

/* The level sampler of a filter image whose input has one. */
void HeldReleaseArm(void *place) { XObjectRelease(*(XObject *)place); }

XObject FilterContainer(void *data, const GUID *iid) {
  FilterImage *f = (FilterImage *)data;
  if (GUIDCompare(iid, &kLevelSamplerIID) != 0)
    return NULL;
  XObject held = XObjectQuery(f->input, &kLevelSamplerIID);
  if (!held)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  // The arm is given the address of held, not its value. Once the record has taken the reference,
  // clearing held keeps a later failure from releasing the sampler twice.
  CkptArm1(0, HeldReleaseArm, &held);
  FilterLevel *l = (FilterLevel *)StdAlloc(sizeof *l);
  CkptArm1(0, FreeFilterLevelArm, l);
  l->sampler = held;
  held = NULL;
  l->filter = XObjectAddRef(f->filter);
  l->lineMode = f->lineMode;
  XObject level = XObjectAllocate(kFilterLevelType, l, &kLevelSamplerIID);
  CkptEnd();
  return level;
}

/* ---- "imgstack.filter" -------------------------------------------------------------------- */

/* An image stack seen as a node of another stack: the stack object (one
** reference, also the object's master) and its stack. */
struct StackFilter {
  XObject object;
  EvalStack *stack;
};

StackFilter *StackFilterOf(XObject self) { return (StackFilter *)ImageObjectData(self); }

void StackFilterRef(void *data, int32_t first) {
  if (first)
    return;
  StackFilter *f = (StackFilter *)data;
  // The stack pointer is borrowed from this object's data, so only the object is released here,
  // and stack must not be used afterwards.
  XObjectRelease(f->object);
  FreeHeap(f, sizeof *f);
}

/* The image path: slot 3 answers 0; slot 4 (width, height, reserved, out)
** the stack evaluated at that size in mode 1, with a reference; slots 5 to
** 7 are not implemented.  The metrics path: slots 3 and 4 the stack's
** metrics. */
int32_t StackMode(XObject, Image) { return 0; }

KxResult StackGenerate(XObject self, int32_t width, int32_t height, int32_t, XObject *out) {
  if (!out)
    return KXe_BADARG;
  // A failed evaluation comes back as the returned code, and *out is not set.
  if (CKPT_BEGIN())
    return CkptLatchCode();
  *out = XObjectAddRef(ImageStackEvaluate(StackFilterOf(self)->stack, width, height, 1));
  CkptEnd();
  return 0;
}

KxResult StackNotImplemented(XObject) { return KXe_NOTIMPL; }

KxResult StackMetrics(XObject self, ImageMetrics *metrics) {
  if (!metrics)
    return KXe_BADARG;
  return ImageStackFetchMetrics(StackFilterOf(self)->stack, metrics);
}

XCOMMethod gStackMethods[] = {NULL,
                              NULL,
                              NULL,
                              (XCOMMethod)StackMode,
                              (XCOMMethod)StackGenerate,
                              (XCOMMethod)StackNotImplemented,
                              (XCOMMethod)StackNotImplemented,
                              (XCOMMethod)StackNotImplemented};
XCOMMethod gStackMetricsMethods[] = {NULL, NULL, NULL, (XCOMMethod)StackMetrics,
                                     (XCOMMethod)StackMetrics};

}  // namespace

// Has to run before any of these objects is created, since they are allocated by type name. A
// filter image has no level methods in its own table; the container hook supplies a separate
// object for them.
void ImageDefineFilters(void) {
  XCOMDefineObject(kFilterType, FilterImageRef);
  XCOMAddInterface(kFilterType, &kImageIID, gImageMethods);
  XCOMSetContainer(kFilterType, FilterContainer);
  XCOMDefineObject(kFilterLevelType, FilterLevelRef);
  XCOMAddInterface(kFilterLevelType, &kLevelSamplerIID, gLevelMethods);
  XCOMDefineObject(kStackFilterType, StackFilterRef);
  XCOMAddInterface(kStackFilterType, &kImageStackPathIID, gStackMethods);
  XCOMAddInterface(kStackFilterType, &kImageStackMetricsIID, gStackMetricsMethods);
}

// Gives null both for a missing stack and for a failure, which is not raised, unlike in
// ImageFilterCreate. The reference taken on stackObject keeps the borrowed stack usable for as
// long as the new object lives.
XObject ImageStackFilterCreate(XObject stackObject, const GUID *iid) {
  EvalStack *stack = stackObject ? (EvalStack *)ImageObjectData(stackObject) : NULL;
  if (!stack)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  StackFilter *f = (StackFilter *)StdAlloc(sizeof *f);
  CkptArm2PS(0, StdFreeArm, f, sizeof *f);
  f->stack = stack;
  XObject object = XObjectSubAllocate(kStackFilterType, f, stackObject, iid);
  /* The object owns the record from here on. */
  f->object = XObjectAddRef(stackObject);
  CkptEnd();
  return object;
}

// Failures are raised to the caller, a null input or filter as KXe_BADARG.
Image ImageFilterCreate(Image input, XObject filter, ImagePixelFormat format, int32_t lineMode) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  if (!input || !filter)
    CkptRecover(KXe_BADARG);
  FilterImage *f = (FilterImage *)StdAlloc(sizeof *f);
  // Armed before the references are taken, so that a failure before the object exists gives them
  // back together with the record.
  CkptArm1(0, FreeFilterImageArm, f);
  f->input = XObjectAddRef(input);
  f->filter = XObjectAddRef(filter);
  f->format = format;
  f->lineMode = lineMode;
  // The size is read once, so a later change in the input's size is not followed: GetLine goes on
  // filtering lines of this width.
  ImageGetSize(input, &f->width, &f->height);
  for (int pool = 0; pool < 4; pool++)
    if (pool != IMAGE_POOL_INDEXED)
      ImageScratchGrowShared(pool, (uint32_t)f->width);
  Image image = XObjectAllocate(kFilterType, f, &kImageIID);
  CkptEnd();
  return image;
}
