/*
** The image filter stack: image filter items ("imagefilter" and its blur,
** gamma and brightness kinds) and the filter objects "ifilt.blur",
** "ifilt.gamma" and "ifilt.brightness" that the adding functions put on
** an image stack from a filter item's channels.  The blur is a separable
** convolution of the whole image; gamma and brightness work per pixel on
** a choice of channels.
*/
#include <math.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/exotype.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/image.h>
#include <brevik/iutils.h>
#include <brevik/texthint.h>
#include <brevik/xcom.h>

#include "talmor/clip.h"
#include "talmor/eval.h"
#include "talmor/txtr.h"
#include "txtrint.h"

/* The filter data records, owned by their filter objects. */
typedef struct BlurFilterData {
  // Stored as read from the item, without a range check; BlurApply treats a value outside the enum
  // as a plain copy.
  int32_t type;
  // The sizes are independent, so a width of 2.5 with a height of 0 blurs along the rows and
  // leaves the columns alone.
  float width, height;
  int32_t channels;
} BlurFilterData;

typedef struct GammaFilterData {
  // The exponent is kept as the reciprocal of the item's gamma, already limited when the record is
  // filled, so the pixel function needs no division by gamma.
  float inverseGamma, minPoint, maxPoint;
  int32_t channels;
} GammaFilterData;

typedef struct BrightFilterData {
  float offset;
  int32_t channels;
} BrightFilterData;

#define IMAGEFILTER_TYPE 32
// The values are stored in scenes' blurType channels and match kBlurTypes. The range checks use
// the first and last names, and both switches in the kernel code fall to the square by default, so
// a value added at the end needs its own case in each.
enum { BLUR_GAUSSIAN = 0, BLUR_TENT, BLUR_SQUARE };
/* The longest kernel a blur makes (taps), far beyond any image. */
#define BLUR_MAX_TAPS (1 << 24)

// Counts nested starts. The definitions and the clip unit are touched when it goes from 0 to 1,
// and the clip unit is shut down when it returns to 0.
static int32_t gStarts;

/* ---- Kernels ---------------------------------------------------------------------------------- */

/* ImageFilterBlurKernel: see txtrint.h. */
int32_t ImageFilterBlurKernel(int32_t type, double s, float *weights, int32_t capacity) {
  // Works in two calls: with no weights, or with too small a capacity, it returns the number of
  // taps and writes nothing; otherwise it fills the weights and returns the same number. The
  // weights are not normalised here; the centre one is 1. An unknown type gives 0.
  if (type < BLUR_GAUSSIAN || type > BLUR_SQUARE)
    return 0;
  // Written as a negated comparison because NaN fails every ordering test and so lands here too. A
  // size of 0 then gives one tap of weight 1 for each type.
  if (!(s > 0.0)) /* a negative (or NaN) size from a file blurs nothing */
    s = 0.0;
  double taps;
  switch (type) {
  case BLUR_GAUSSIAN:
    // An even count has no centre tap, so it drops by one: size 2.5 gives 6 * 2.5 + 1 = 16, then
    // 15. The limit is tested first because a count that large is cut below anyway.
    taps = trunc(6.0 * s + 1.0);
    if (taps < BLUR_MAX_TAPS && fmod(taps, 2.0) == 0.0)
      taps -= 1.0;
    break;
  case BLUR_TENT:
    // Twice the size on each side, rounded up: size 2.5 gives 2 * 5 + 1 = 11 taps.
    taps = 2.0 * ceil(2.0 * s) + 1.0;
    break;
  default:
    // The size on each side, rounded up: size 2.5 gives 2 * 3 + 1 = 7 taps.
    taps = 2.0 * ceil(s) + 1.0;
    break;
  }
  // A small Gaussian would otherwise shrink to one tap and do nothing: size 0.1 gives trunc(1.6) =
  // 1, raised to 3. The other two types already have 3 for a size above 0.
  if (taps < 3.0 && s > 0.0)
    taps = 3.0;
  // The limit is applied while the count is still a double, since converting a huge or infinite
  // value to int32_t is undefined.
  const int32_t n = taps > BLUR_MAX_TAPS ? BLUR_MAX_TAPS : (int32_t)taps;
  if (!weights || n > capacity)
    return n;
  const int32_t c = (n - 1) / 2;
  for (int32_t i = 0; i < n; i++) {
    const double d = fabs((double)(c - i));
    double w;
    switch (type) {
    case BLUR_GAUSSIAN: {
      // The curve falls to 1/e at a distance of s + 0.5 taps. With size 2.5, d = 3 gives x = 6 / 6
      // = 1 and a weight of about 0.368.
      const double x = 2.0 * d / (2.0 * s + 1.0);
      w = exp(-x * x);
      break;
    }
    case BLUR_TENT:
      // The weight falls linearly to 0 at twice the size: for size 2.5, d = 1 gives 0.8 and d = 5
      // gives 0. Size 0 is handled apart to avoid dividing 0 by 0.
      w = s == 0.0 ? 1.0 : (1.0 - d / (2.0 * s) > 0.0 ? 1.0 - d / (2.0 * s) : 0.0);
      break;
    default:
      // Full weight inside the size and the fractional remainder at the edge, so the blur grows
      // smoothly with the size: for 2.5, d = 0 to 2 weigh 1 and d = 3 weighs 1 - 3 + 2.5 = 0.5.
      w = d < s ? 1.0 : 1.0 - d + s;
      break;
    }
    weights[i] = (float)w;
  }
  return n;
}

/* The channels a choice processes, as (count, first) for the convolution and a mask of R G B A for
   the pixel filters (0 for a choice the pixel filters do not know). */
static const int32_t kChoiceCount[6] = {3, 4, 1, 1, 1, 1}, kChoiceFirst[6] = {0, 0, 3, 0, 1, 2};
// Bit k stands for channel k of an RGBA pixel. Indexed like the two tables above and in the order
// of kChannels, so all four must change together: choice 2 is alpha, with count 1, first 3 and
// mask 0x8.
static const uint32_t kChoiceMask[6] = {0x7, 0xF, 0x8, 0x1, 0x2, 0x4};

static uint32_t ChoiceMask(int32_t choice) { return choice >= 0 && choice <= 5 ? kChoiceMask[choice] : 0; }

/* ---- The filter objects ------------------------------------------------------------------------- */

template <class T>
static T *DataOf(XObject self) {
  // An unchecked cast: the caller must know that the object is of the type whose record is T,
  // which is why the compare functions test SameType first.
  return (T *)((XCOMInstance *)self->instance)->data;
}

// The T given here must be the one AddFilter allocates for the same object name, because FreeHeap
// is told the size.
template <class T>
static void FreeAtLast(void *data, int32_t first) {
  if (!first && data)
    FreeHeap(data, sizeof(T));
}

static int32_t SameType(XObject self, XObject other) {
  const char *a = self ? XObjectType(self) : NULL, *b = other ? XObjectType(other) : NULL;
  return a && b && !strcmp(a, b);
}

static const char *FilterKind(XObject) { return IMAGE_STACK_TYPE; }
static KxResult FilterUpdate(XObject, XObject) { return KXe_NOTIMPL; }
static KxResult FilterIdent(XObject, const char **out) {
  if (out)
    *out = NULL;
  return KXe_NOTIMPL;
}

// Compares the settings by value, because AddFilter makes a new record for each filter and
// pointers would never match. The floats must be exactly equal, and a NaN makes two filters
// differ.
static int32_t BlurCompare(XObject self, XObject other) {
  if (!SameType(self, other))
    return 0;
  const BlurFilterData *a = DataOf<BlurFilterData>(self), *b = DataOf<BlurFilterData>(other);
  return a->type == b->type && a->width == b->width && a->height == b->height && a->channels == b->channels
             ? EVALFILTER_SAME
             : 0;
}
static int32_t GammaCompare(XObject self, XObject other) {
  if (!SameType(self, other))
    return 0;
  const GammaFilterData *a = DataOf<GammaFilterData>(self), *b = DataOf<GammaFilterData>(other);
  return a->inverseGamma == b->inverseGamma && a->minPoint == b->minPoint && a->maxPoint == b->maxPoint &&
                 a->channels == b->channels
             ? EVALFILTER_SAME
             : 0;
}
static int32_t BrightCompare(XObject self, XObject other) {
  if (!SameType(self, other))
    return 0;
  const BrightFilterData *a = DataOf<BrightFilterData>(self), *b = DataOf<BrightFilterData>(other);
  return a->offset == b->offset && a->channels == b->channels ? EVALFILTER_SAME : 0;
}

// The answer has to agree with the path table it stands in: 2 goes with a working apply method, 1
// with working pixel and line methods. The methods that a filter does not support are filled by
// the stubs below.
static int32_t WholeImage(XObject, Image) { return 2; }
static int32_t PerPixel(XObject, Image) { return 1; }
static KxResult NoGenerate(XObject, int32_t, int32_t, int32_t, XObject *out) {
  if (out)
    *out = NULL;
  return 0;
}
// Reports success with a null image, so a result of 0 does not by itself mean that an image was
// made.
static KxResult NoApply(XObject, int32_t, Image, Image *out) {
  if (out)
    *out = NULL;
  return 0;
}
static KxResult NoPixel(XObject, const float *, float *) { return 0; }

/* The blur's kernels: both in one block, its size in front. */
typedef struct Kernels {
  float *taps;
  size_t bytes;
} Kernels;
// Clears the pointer after freeing, so running it again does nothing.
static void FreeKernelsArm(void *k) {
  Kernels *kernels = (Kernels *)k;
  if (kernels->taps)
    FreeHeap(kernels->taps, kernels->bytes);
  kernels->taps = NULL;
}
static void ReleaseArm(void *object) {
  if (object)
    XObjectRelease((XObject)object);
}

/* The blur: both kernels (a blur type it does not know makes a copy), the convolution into a new
   image of the source's format and size. */
static KxResult BlurApply(XObject self, int32_t, Image source, Image *out) {
  if (!out)
    return KXe_BADARG;
  *out = NULL;
  const BlurFilterData *d = DataOf<BlurFilterData>(self);
  // For an unknown type the kernel function would return 0 taps, so one tap of weight 1 is used in
  // each direction instead.
  const int32_t known = d->type >= BLUR_GAUSSIAN && d->type <= BLUR_SQUARE;
  const int32_t nH = known ? ImageFilterBlurKernel(d->type, d->width, NULL, 0) : 1;
  const int32_t nV = known ? ImageFilterBlurKernel(d->type, d->height, NULL, 0) : 1;
  // An unknown choice falls back to RGB here, whereas ChoiceMask gives the pixel filters an empty
  // mask.
  const int32_t choice = d->channels >= 0 && d->channels <= 5 ? d->channels : 0;
  // The horizontal taps come first and the vertical ones follow at nH. Gaussian sizes 2.5 and 0
  // need 15 + 1 floats.
  Kernels k = {NULL, sizeof(float) * (size_t)(nH + nV)};
  if (CKPT_BEGIN())
    return CkptLatchCode();
  // Armed before the allocation, which works because taps starts as NULL. Nothing else frees the
  // kernels, so this release must run after success as well as after a failure.
  CkptArm1(1, FreeKernelsArm, &k);
  k.taps = (float *)StdAlloc(k.bytes);
  if (known) {
    ImageFilterBlurKernel(d->type, d->width, k.taps, nH);
    ImageFilterBlurKernel(d->type, d->height, k.taps + nH, nV);
  } else {
    k.taps[0] = k.taps[1] = 1.0f;
  }
  int32_t width = 0, height = 0;
  ImageGetSize(source, &width, &height);
  Image made = ImageCreate(ImageGetFormat(source), width, height);
  // Armed for failure alone: after CkptEnd the caller owns the new image.
  CkptArm1(0, ReleaseArm, made);
  const KxResult code =
      IUtilConvolution2Pass(source, made, nH, nV, kChoiceCount[choice], kChoiceFirst[choice], k.taps, k.taps + nH, 1);
  // Goes back to the checkpoint above, which releases the image and the kernels and returns the
  // code, with the caller's pointer still NULL.
  if (code < 0)
    CkptRecover(code);
  CkptEnd();
  *out = made;
  return 0;
}

static KxResult GammaPixel(XObject self, const float *in, float *out) {
  const GammaFilterData *d = DataOf<GammaFilterData>(self);
  const uint32_t mask = ChoiceMask(d->channels);
  if (!mask)
    return 0;
  for (int k = 0; k < 4; k++) {
    // The curve runs on the value relative to the maximum. With gamma 2 (exponent 0.5) and a
    // maximum of 4, an input of 1 gives r = 0.25, then 0.5 * 4 = 2. The test r >= 0 also keeps pow
    // away from a negative base, which would give NaN for a fractional exponent.
    const double x = in[k], r = d->maxPoint != 0.0f ? x / d->maxPoint : -1.0;
    /* A maximum of 0, or a value past it on the other side, has no curve: the value stays. */
    out[k] = (mask >> k & 1u) && r >= 0.0 ? (float)(pow(r, d->inverseGamma) * d->maxPoint) : in[k];
  }
  return 0;
}

// The sum is not clamped: 0.9 with an offset of 0.25 gives 1.15.
static KxResult BrightPixel(XObject self, const float *in, float *out) {
  const BrightFilterData *d = DataOf<BrightFilterData>(self);
  const uint32_t mask = ChoiceMask(d->channels);
  if (!mask)
    return 0;
  for (int k = 0; k < 4; k++)
    out[k] = (mask >> k & 1u) ? in[k] + d->offset : in[k];
  return 0;
}

/* Lines of RGBA float pixels, pixel by pixel. */
template <KxResult (*Pixel)(XObject, const float *, float *)>
static KxResult Line(XObject self, const float *in, float *out, int32_t count) {
  for (int32_t i = 0; i < count; i++)
    Pixel(self, in + 4 * i, out + 4 * i);
  return 0;
}

// In these tables the position is the contract: callers pick a method by index, counting the three
// leading NULLs, and the casts hide a wrong signature from the compiler.
static XCOMMethod gBlurFilter[] = {NULL, NULL, NULL, (XCOMMethod)FilterKind, (XCOMMethod)BlurCompare,
                                   (XCOMMethod)FilterUpdate, (XCOMMethod)FilterIdent};
static XCOMMethod gGammaFilter[] = {NULL, NULL, NULL, (XCOMMethod)FilterKind, (XCOMMethod)GammaCompare,
                                    (XCOMMethod)FilterUpdate, (XCOMMethod)FilterIdent};
static XCOMMethod gBrightFilter[] = {NULL, NULL, NULL, (XCOMMethod)FilterKind, (XCOMMethod)BrightCompare,
                                     (XCOMMethod)FilterUpdate, (XCOMMethod)FilterIdent};
static XCOMMethod gBlurPath[] = {NULL,
                                 NULL,
                                 NULL,
                                 (XCOMMethod)WholeImage,
                                 (XCOMMethod)NoGenerate,
                                 (XCOMMethod)BlurApply,
                                 (XCOMMethod)NoPixel,
                                 (XCOMMethod)Line<NoPixel>};
static XCOMMethod gGammaPath[] = {NULL,
                                  NULL,
                                  NULL,
                                  (XCOMMethod)PerPixel,
                                  (XCOMMethod)NoGenerate,
                                  (XCOMMethod)NoApply,
                                  (XCOMMethod)GammaPixel,
                                  (XCOMMethod)Line<GammaPixel>};
static XCOMMethod gBrightPath[] = {NULL,
                                   NULL,
                                   NULL,
                                   (XCOMMethod)PerPixel,
                                   (XCOMMethod)NoGenerate,
                                   (XCOMMethod)NoApply,
                                   (XCOMMethod)BrightPixel,
                                   (XCOMMethod)Line<BrightPixel>};

// Raises on failure, so it needs the caller's open checkpoint. Each step is tested by itself,
// which lets a later start finish a definition that an earlier one left half done.
static void DefineFilter(const char *name, XCOMRefFunc ref, XCOMMethod *filter, XCOMMethod *path) {
  if (!XCOMObjectDefined(name) && !XCOMDefineObject(name, ref))
    CkptRecover(KXe_FAILED);
  const GUID *fi = GUIDLookup(EVALFILTER_IID_TEXT), *pi = GUIDLookup(IMAGESTACKPATH_IID_TEXT);
  if (!XCOMInterfaceDefined(name, fi) && !XCOMAddInterface(name, fi, filter))
    CkptRecover(KXe_FAILED);
  if (!XCOMInterfaceDefined(name, pi) && !XCOMAddInterface(name, pi, path))
    CkptRecover(KXe_FAILED);
}

/* ---- Item types ----------------------------------------------------------------------------------- */

static const TextHint kEnableHints[] = {{0, "off"}, {1, "on"}, {-1, NULL}};
static const TextHint kBlurTypes[] = {{0, "Gaussian"}, {1, "Tent"}, {2, "Square"}, {-1, NULL}};
static const TextHint kChannels[] = {{0, "RGB"}, {1, "RGBA"}, {2, "A"}, {3, "R"}, {4, "G"}, {5, "B"}, {-1, NULL}};

static KxResult QueryTwo(CineItem *, void *, int32_t code, void *) { return code == 2 ? 1 : 0; }
static KxResult FirstEvents(CineItem *, void *, int32_t code, void *) { return code == 0 || code == 1 ? 1 : 0; }

// The stack gets the same type name that FilterKind returns for the filters put on it. If the
// "evalstack" type is not found, the value is NULL.
static void *NewImageStack(CineItem *, int32_t) {
  ExoType *type = ExoTypeLookup(0, "evalstack");
  void *value = type ? type->alloc(type) : NULL;
  if (value)
    EvalStackSetType(EvalStackExoExtract(value), IMAGE_STACK_TYPE);
  return value;
}

static void Added(int32_t ok) {
  if (!ok)
    CkptRecover(KXe_FAILED);
}

static void Type(int32_t code, int32_t super, const char *name) {
  if (CineDefineType(code, super, name) <= 0)
    CkptRecover(KXe_FAILED);
}

/* The four packages (each once while the scene core keeps them) and their types. */
static void DefineItems(void) {
  // The guard covers the package's channels, while the Type calls outside it run at each start
  // that does the work. The base type is defined before the three kinds because they name it as
  // their super type.
  if (CinePackageDefineOnce("imagefilter")) {
    CinePackageSetLocal("imagefilter", QueryTwo, FirstEvents, 0);
    Added(CinePackageAddChannel("imagefilter", CINE_CHANNEL("imagestack", 0, "evalstack"), CINE_VALUETYPE(0, "image"),
                                CINE_FUNCS(NewImageStack, NULL), CINE_CHANNEL("enable", 0, "integer"), CINE_DEFINT(1),
                                CINE_INTHINTS(kEnableHints, 0), CINE_CHANNEL("opacity", 0, "percent"),
                                CINE_DEFAULT(1.0), CINE_CHANNEL_END));
  }
  Type(IMAGEFILTER_TYPE, 0, "imagefilter");
  if (CinePackageDefineOnce("iblurfilter")) {
    CinePackageSetLocal("iblurfilter", QueryTwo, FirstEvents, 0);
    Added(CinePackageAddChannel("iblurfilter", CINE_CHANNEL("blurType", 0, "integer"), CINE_DEFINT(0),
                                CINE_INTHINTS(kBlurTypes, 0), CINE_CHANNEL("width", 0, "float"), CINE_DEFAULT(2.5),
                                CINE_CHANNEL("height", 0, "float"), CINE_DEFAULT(2.5),
                                CINE_CHANNEL("channels", 0, "integer"), CINE_DEFINT(0), CINE_INTHINTS(kChannels, 0),
                                CINE_CHANNEL_END));
  }
  Type(0, IMAGEFILTER_TYPE, "iblurfilter");
  if (CinePackageDefineOnce("igammafilter"))
    Added(CinePackageAddChannel("igammafilter", CINE_CHANNEL("gamma", 0, "float"), CINE_DEFAULT(1.2),
                                CINE_CHANNEL("minPoint", 0, "float"), CINE_DEFAULT(0.0),
                                CINE_CHANNEL("maxPoint", 0, "float"), CINE_DEFAULT(1.0),
                                CINE_CHANNEL("channels", 0, "integer"), CINE_DEFINT(0), CINE_INTHINTS(kChannels, 0),
                                CINE_CHANNEL_END));
  Type(0, IMAGEFILTER_TYPE, "igammafilter");
  if (CinePackageDefineOnce("ibrightfilter"))
    Added(CinePackageAddChannel("ibrightfilter", CINE_CHANNEL("bright", 0, "float"), CINE_DEFAULT(0.0),
                                CINE_CHANNEL("channels", 0, "integer"), CINE_DEFINT(0), CINE_INTHINTS(kChannels, 0),
                                CINE_CHANNEL_END));
  Type(0, IMAGEFILTER_TYPE, "ibrightfilter");
}

static void LowerCount(void) { gStarts = 0; }

/* ImageFilterStartup: see txtr.h. */
int32_t ImageFilterStartup(void) {
  if (++gStarts != 1)
    return 1;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  // Armed before the clip unit starts, so a failure there or later puts the count back to 0 and
  // the next call tries everything again.
  CkptArm0(0, LowerCount);
  CkptStartUnit(ClipStartup, ClipShutdown);
  DefineItems();
  DefineFilter("ifilt.blur", FreeAtLast<BlurFilterData>, gBlurFilter, gBlurPath);
  DefineFilter("ifilt.gamma", FreeAtLast<GammaFilterData>, gGammaFilter, gGammaPath);
  DefineFilter("ifilt.brightness", FreeAtLast<BrightFilterData>, gBrightFilter, gBrightPath);
  CkptEnd();
  return 1;
}

/* ImageFilterShutdown: see txtr.h. */
void ImageFilterShutdown(void) {
  // A call without a matching start is ignored and cannot drive the count below 0. The packages
  // and object types stay defined, which the guards in the define functions allow for.
  if (gStarts <= 0 || --gStarts != 0)
    return;
  ClipShutdown();
}

/* ---- Adding filters to a stack -------------------------------------------------------------------- */

static double Float(CineEval *eval, CineItem *item, const char *channel) {
  return CineEvalChannel(eval, item, CineItemLookupChannel(item, channel));
}
static int32_t Int(CineEval *eval, CineItem *item, const char *channel) {
  return CineEvalChannelInt(eval, item, CineItemLookupChannel(item, channel));
}

template <class T>
static void FreeRecordArm(void *record) {
  FreeHeap(record, sizeof(T));
}

/* A copy of the record wrapped in a filter object (which owns it), put on the stack.  1, or 0
   after a failure, the stack as it was. */
template <class T>
static int32_t AddFilter(EvalStack *stack, const char *object, const T &values) {
  XObject filter = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  T *record = (T *)StdAlloc(sizeof(T));
  *record = values;
  // Until the filter object exists the record has no other owner, so a failed or null allocation
  // must free it here.
  CkptArm1(0, FreeRecordArm<T>, record);
  filter = XObjectAllocate(object, record, GUIDLookup(EVALFILTER_IID_TEXT));
  if (!filter)
    CkptRecover(KXe_FAILED);
  CkptEnd();
  // A second checkpoint, because ownership has changed: the filter now owns the record, and the
  // stack takes the filter even on failure. Under the first one, the armed release would free the
  // record a second time; for the same reason this branch does not release the filter.
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  EvalStackAddFilter(stack, filter); /* takes the reference over, also when it fails */
  CkptEnd();
  return 1;
}

/* ImageStackAddBlurFilter, ImageStackAddGammaFilter, ImageStackAddBrightFilter: see txtr.h. */
int32_t ImageStackAddBlurFilter(EvalStack *stack, CineItem *item, CineEval *eval) {
  // The channels are evaluated now and copied into the record, so the filter keeps these values
  // whatever happens to the item later. The base type's enable and opacity channels are not read
  // here.
  if (!stack || !item)
    return 0;
  BlurFilterData d;
  d.type = Int(eval, item, "blurType");
  d.width = (float)Float(eval, item, "width");
  d.height = (float)Float(eval, item, "height");
  d.channels = Int(eval, item, "channels");
  return AddFilter(stack, "ifilt.blur", d);
}

int32_t ImageStackAddGammaFilter(EvalStack *stack, CineItem *item, CineEval *eval) {
  if (!stack || !item)
    return 0;
  GammaFilterData d;
  const double gamma = Float(eval, item, "gamma");
  // Gamma is held at 0.1 or more, which limits the exponent to 10 and avoids dividing by 0; NaN
  // also fails the comparison and becomes 0.1. The default of 1.2 gives about 0.833.
  d.inverseGamma = (float)(1.0 / (gamma > 0.1 ? gamma : 0.1));
  d.minPoint = (float)Float(eval, item, "minPoint");
  d.maxPoint = (float)Float(eval, item, "maxPoint");
  d.channels = Int(eval, item, "channels");
  return AddFilter(stack, "ifilt.gamma", d);
}

int32_t ImageStackAddBrightFilter(EvalStack *stack, CineItem *item, CineEval *eval) {
  if (!stack || !item)
    return 0;
  BrightFilterData d;
  d.offset = (float)Float(eval, item, "bright");
  d.channels = Int(eval, item, "channels");
  return AddFilter(stack, "ifilt.brightness", d);
}
