/*
** Blending and merging: one RGBA float pixel blended onto another in one
** of seventeen modes, and whole images merged in bands of rows on the
** worker threads (see image.h).
*/
#include <math.h>
#include <string.h>

#include "brevik/heap.h"
#include "brevik/ord.h"
#include "image/imageint.h"

namespace {

// A pixel blend first settles the modes that need no colour formula, then composes the two alphas
// and moves the colour channels towards ModeResult by a weight taken from both alphas. A merge
// cuts the destination's rows into disjoint bands; MergeWorker reads both pixels, blends them and
// writes the result back through the destination's writable interface. The workers share one
// MergeJob and change only its failure field. ImageMerge raises a code kept there again on the
// calling thread once the worklist has run.
double Clamp(double x, double lo, double hi) { return x < lo ? lo : x > hi ? hi : x; }

const double kAlmostOne = 0.99999; /* keeps the divisions finite */

/* The colour result f of mode m for destination channel g and source s. */
double ModeResult(int32_t m, double g, double s) {
  switch (m) {
    case IMAGE_BLEND_ADD:
      return s + g;
    case IMAGE_BLEND_SUBTRACT:
      return g - s;
    case IMAGE_BLEND_DIFFERENCE:
      return fabs(g - s);
    case IMAGE_BLEND_MULTIPLY:
      return s * g;
    case IMAGE_BLEND_SCREEN:
      return 1 - (1 - Clamp(g, 0, 1)) * (1 - Clamp(s, 0, kAlmostOne));
    case IMAGE_BLEND_OVERLAY:
      // The destination picks the formula here, the source does in hard light: g = 0.75 and s =
      // 0.5 give 1 - 0.25 * 2 * 0.5 = 0.75.
      return ModeResult(g < 0.5 ? IMAGE_BLEND_MULTIPLY : IMAGE_BLEND_SCREEN2, g, s);
    case IMAGE_BLEND_SOFTLIGHT:
      if (s < 0.5)
        return (2 * s + (1 - 2 * s) * g) * g;
      // A negative g would turn sqrt into NaN, so it yields 0.
      return g >= 0 ? sqrt(g) * (2 * s - 1) + 2 * g * (1 - s) : 0;
    case IMAGE_BLEND_HARDLIGHT:
      return ModeResult(s < 0.5 ? IMAGE_BLEND_MULTIPLY : IMAGE_BLEND_SCREEN2, g, s);
    case IMAGE_BLEND_DARKEN:
      return s < g ? s : g;
    case IMAGE_BLEND_LIGHTEN:
      return s > g ? s : g;
    case IMAGE_BLEND_DODGE: {
      if (g >= 1)
        return 1;
      // Tested before s, so black stays black even under a white source; g = 0.25 with s = 0.5
      // gives 0.5.
      if (g == 0)
        return 0;
      if (s >= 1)
        return 1;
      double f = g / (1 - Clamp(s, 0, kAlmostOne));
      return f < 1 ? f : 1;
    }
    case IMAGE_BLEND_BURN: {
      if (g == 1)
        return 1;
      // Prevents a division by zero below; g = 0.75 with s = 0.5 gives 1 - 0.25 / 0.5 = 0.5.
      if (s == 0)
        return 0;
      double f = 1 - (1 - Clamp(g, 0, 1)) / s;
      return f > 0 ? f : 0;
    }
    case IMAGE_BLEND_SCREEN2:
      return 1 - (1 - Clamp(g, 0, 1)) * 2 * (1 - Clamp(s, 0, kAlmostOne));
    default: /* normal, and modes that do not exist */
      return s;
  }
}

/* ---- Merging ---------------------------------------------------------------------------- */

struct MergeJob {
  XObject destination; /* writable */
  Image destImage;     /* its image interface */
  Image source;
  int32_t mode;
  float amount;
  int32_t width;
  volatile KxResult failure; /* the first failure of a worker */
};

struct Band {
  int32_t first;
  int32_t end;
};

void MergeRows(MergeJob *job, const Band *band) {
  auto get = XCOM_METHOD(job->source, IMAGE_SLOT_GETPIXEL, ImageGetPixelFunc);
  auto getDest = XCOM_METHOD(job->destImage, IMAGE_SLOT_GETPIXEL, ImageGetPixelFunc);
  auto set = XCOM_METHOD(job->destination, WRITABLE_SLOT_SETPIXEL, ImageSetPixelFunc);
  for (int32_t y = band->first; y < band->end; y++) {
    for (int32_t x = 0; x < job->width; x++) {
      float s[4], d[4];
      CkptRecover(get(job->source, (uint32_t)x, (uint32_t)y, IMAGE_RGBAFP, s));
      CkptRecover(getDest(job->destImage, (uint32_t)x, (uint32_t)y, IMAGE_RGBAFP, d));
      ImageBlendPixel(s, d, job->amount, job->mode, 4);
      CkptRecover(set(job->destination, (uint32_t)x, (uint32_t)y, IMAGE_RGBAFP, d));
    }
  }
}

void MergeWorker(void *element, void *data, void **) {
  MergeJob *job = (MergeJob *)data;
  // A raise in MergeRows lands here, and the rest of this band stays unblended.
  if (CKPT_BEGIN()) {
    KxResult code = 0;
    CkptSuckCode(&code);
    ImageKeepFailure(&job->failure, code);
    return;
  }
  MergeRows(job, (const Band *)element);
  CkptEnd();
}

struct Bands {
  Ord list;
  // The list's elements point into this array, so it must outlive the worklist run.
  Band *all;
  int32_t count;
};

void FreeBandsArm(void *bands) {
  Bands *b = (Bands *)bands;
  OrdFree(&b->list);
  FreeHeap(b->all, (size_t)b->count * sizeof *b->all);
}

}  // namespace

void ImageBlendPixel(const float source[4], float destination[4], float amount, int32_t mode,
                     int32_t channels) {
  const float *S = source;
  float *D = destination;
  // Both alphas are read whatever channels says, so both arrays need four floats.
  float c = amount * S[3];
  if (mode == IMAGE_BLEND_ERASE) {
    if (channels == 4) {
      D[3] = (float)Clamp((double)D[3] - c, 0, 1);
    } else {
      D[0] = S[0];
      D[1] = S[1];
      D[2] = S[2];
    }
    return;
  }
  // A fully transparent destination takes the source as it is, alpha included, and amount then has
  // no effect.
  if (D[3] == 0 && mode != IMAGE_BLEND_SUBTRACT)
    mode = IMAGE_BLEND_COPY;
  if (mode == IMAGE_BLEND_COPY) {
    memmove(D, S, 4 * sizeof *D);
    return;
  }
  if (c > 1)
    c = 1;
  // With D[3] = 0.5 and c = 0.5 this gives 0.75, and the colour weight below becomes 0.5 / 0.75,
  // about 0.67.
  float a = D[3] + (1 - D[3]) * c;
  if (mode == IMAGE_BLEND_ADDITIVE) {
    D[0] += S[0];
    D[1] += S[1];
    D[2] += S[2];
    D[3] = a;
    return;
  }
  D[3] = (float)Clamp(a, 0, 1);
  // Subtract can arrive with both alphas 0; c then stays 0 and the colours keep their values.
  if (D[3] > 0)
    c /= D[3];
  int n = channels < 3 ? channels : 3;
  for (int i = 0; i < n; i++) {
    float g = D[i];
    float f = (float)ModeResult(mode, g, S[i]);
    D[i] = g + (f - g) * c;
  }
}

void ImageMerge(XObject destination, Image source, int32_t mode, float amount) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  XObject w = XObjectMorph(destination, &kWritableImageIID);
  CkptArm1(1, ImageReleaseArm, w);
  Image d = XObjectMorph(destination, &kImageIID);
  CkptArm1(1, ImageReleaseArm, d);
  int32_t dw, dh, sw, sh;
  ImageGetSize(d, &dw, &dh);
  ImageGetSize(source, &sw, &sh);
  if (!source || dw != sw || dh != sh) {
    ImageFailLine(__LINE__, "");
    CkptRecover(KXe_BADARG);
  }
  int32_t p = ImageProcessors();
  int32_t rows = (int32_t)((float)dh / (float)p);
  Bands bands;
  // FreeBandsArm is armed before the array exists, so it must find an empty list and a zero count.
  memset(&bands, 0, sizeof bands);
  CkptArm1(1, FreeBandsArm, &bands);
  bands.all = (Band *)StdAlloc((size_t)p * sizeof *bands.all);
  bands.count = p;
  for (int32_t i = 0; i < p; i++) {
    Band *b = &bands.all[i];
    b->first = i * rows;
    // The last band takes the remainder: 10 rows on 4 processors give 0-2, 2-4, 4-6 and 6-10, ends
    // excluded. With fewer rows than processors the other bands are empty.
    b->end = i == p - 1 ? dh : (i + 1) * rows;
    OrdAppend(&bands.list, b);
  }
  MergeJob job = {w, d, source, mode, amount, dw, 0};
  ImageRunWorklist(MergeWorker, &bands.list, p, &job);
  // Rows already written stay blended when this raises.
  CkptRecover(job.failure);
  CkptEnd();
}
