/*
** Separable convolution: a vertical pass and then a horizontal pass over
** float rows, one band of rows per worker.  Each band filters its rows into
** a band buffer (the vertical pass walks blocks of 150 columns so that the
** rows it touches stay in cache), then runs the horizontal pass row by row
** and writes each finished row to the destination through its writable
** interface.  A band reads any source row and writes only its own rows.
*/
#include <string.h>

#include "brevik/db.h"
#include "brevik/heap.h"
#include "brevik/workq.h"
#include "image/imageint.h"
#include "iutils/iutilsint.h"

namespace {

const int32_t kChunk = 150;

/* The work of one call, shared read-only by the bands (but for the failure). */
struct Pass {
  const float *kernelV, *kernelH;
  int32_t nV, nH;
  float *const *rows;       /* the source's rows: width x channels floats each */
  XObject writable;         /* the destination's writable interface */
  ImagePixelFormat format;  /* the float format of the rows */
  int32_t width, height;
  int32_t channels;         /* C */
  int32_t count;            /* K channels filtered ... */
  int32_t first;            /* ... from channel F on */
  KxResult failure;         /* the first band failure (atomic) */
};

struct Band {
  Pass *pass;
  int32_t r0, r1;
};

void FreeArm(void *block, size_t size) { FreeHeap(block, size); }

/* A block for a band; its failure prints the band's line before 0x80000002 passes on. */
float *BandBuffer(size_t floats) {
  float *block = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    DBLprintf(1, "allocation failed (size ]\n");
    CkptRecover(KXe_OUTOFMEMORY);
    return NULL;
  }
  block = (float *)StdAlloc(floats * sizeof(float));
  CkptEnd();
  return block;
}

/* The taps of offsets lo..hi that stay within 0..size-1 around position p. */
inline void Window(int32_t p, int32_t size, int32_t lo, int32_t hi, int32_t *kl, int32_t *kh) {
  *kl = lo > -p ? lo : -p;
  *kh = hi < size - 1 - p ? hi : size - 1 - p;
}

/* 1 / the sum of taps kl..kh (of a kernel centred at half), 1 when that sum is 0. */
inline float Normaliser(const float *kernel, int32_t half, int32_t kl, int32_t kh) {
  float sum = 0.0f;
  for (int32_t k = kl; k <= kh; k++)
    sum += kernel[k + half];
  return sum != 0.0f ? 1.0f / sum : 1.0f;
}

/* The vertical pass into the band buffer (K channels a pixel). */
void Vertical(const Pass *p, int32_t r0, int32_t r1, float *band) {
  const int32_t W = p->width, H = p->height, C = p->channels, K = p->count, F = p->first;
  const int32_t half = (p->nV - 1) / 2, lo = -half, hi = p->nV - 1 - half;
  for (int32_t x0 = 0; x0 < W; x0 += kChunk) {
    int32_t x1 = x0 + kChunk < W ? x0 + kChunk : W;
    for (int32_t r = r0; r < r1; r++) {
      int32_t kl, kh;
      Window(r, H, lo, hi, &kl, &kh);
      float *b = band + ((size_t)(r - r0) * W + x0) * K;
      size_t n = (size_t)(x1 - x0);
      /* The first tap stores, the others add: the buffer's fresh pages are
      ** first written, never first read (a read would map the shared zero
      ** page, and the write after it make every thread's view flush). */
      for (int32_t k = kl; k <= kh; k++) {
        const float w = p->kernelV[k + half];
        const float *s = p->rows[r + k] + (size_t)x0 * C + F;
        if (K == C && k == kl) {
          for (size_t i = 0; i < n * K; i++)
            b[i] = w * s[i];
        } else if (K == C) {
          for (size_t i = 0; i < n * K; i++)
            b[i] += w * s[i];
        } else if (k == kl) {
          for (size_t x = 0; x < n; x++)
            for (int32_t c = 0; c < K; c++)
              b[x * K + c] = w * s[x * C + c];
        } else {
          for (size_t x = 0; x < n; x++)
            for (int32_t c = 0; c < K; c++)
              b[x * K + c] += w * s[x * C + c];
        }
      }
      if (kl != lo || kh != hi) {
        float f = Normaliser(p->kernelV, half, kl, kh);
        for (size_t i = 0; i < n * K; i++)
          b[i] *= f;
      }
    }
  }
}

/* One row of the horizontal pass: the K filtered channels of every pixel, the others copied. */
template <int K>
void HorizontalRow(const Pass *p, const float *b, const float *source, const float *factor,
                   float *out) {
  const int32_t W = p->width, C = p->channels, F = p->first;
  const int32_t half = (p->nH - 1) / 2, lo = -half, hi = p->nH - 1 - half;
  memcpy(out, source, (size_t)W * C * sizeof(float));
  for (int32_t x = 0; x < W; x++) {
    int32_t kl, kh;
    Window(x, W, lo, hi, &kl, &kh);
    float acc[K];
    for (int c = 0; c < K; c++)
      acc[c] = 0.0f;
    const float *q = b + (size_t)(x + kl) * K;
    for (int32_t k = kl; k <= kh; k++, q += K) {
      const float w = p->kernelH[k + half];
      for (int c = 0; c < K; c++)
        acc[c] += w * q[c];
    }
    float *o = out + (size_t)x * C + F;
    if (kl != lo || kh != hi)
      for (int c = 0; c < K; c++)
        o[c] = acc[c] * factor[x];
    else
      for (int c = 0; c < K; c++)
        o[c] = acc[c];
  }
}

void RunBand(Pass *p, int32_t r0, int32_t r1) {
  const int32_t W = p->width, C = p->channels, K = p->count;
  const int32_t half = (p->nH - 1) / 2, lo = -half, hi = p->nH - 1 - half;
  size_t bandFloats = (size_t)(r1 - r0) * W * K;
  float *band = BandBuffer(bandFloats);
  CkptArm2PS(1, FreeArm, band, bandFloats * sizeof(float));
  Vertical(p, r0, r1, band);
  /* The normalisers of the cut windows, once per band. */
  float *factor = (float *)StdAlloc((size_t)W * sizeof(float));
  CkptArm2PS(1, FreeArm, factor, (size_t)W * sizeof(float));
  for (int32_t x = 0; x < W; x++) {
    int32_t kl, kh;
    Window(x, W, lo, hi, &kl, &kh);
    factor[x] = Normaliser(p->kernelH, half, kl, kh);
  }
  size_t rowFloats = (size_t)W * C;
  float *out = BandBuffer(rowFloats);
  CkptArm2PS(1, FreeArm, out, rowFloats * sizeof(float));
  for (int32_t r = r0; r < r1; r++) {
    const float *b = band + (size_t)(r - r0) * W * K;
    switch (K) {
      case 1: HorizontalRow<1>(p, b, p->rows[r], factor, out); break;
      case 3: HorizontalRow<3>(p, b, p->rows[r], factor, out); break;
      default: HorizontalRow<4>(p, b, p->rows[r], factor, out); break;
    }
    ImageSetLine(p->writable, (uint32_t)r, p->format, out);
  }
}

/* A band in a frame of its own: its failure is kept for the caller, the other bands go on. */
void BandInFrame(Pass *p, int32_t r0, int32_t r1) {
  if (CKPT_BEGIN()) {
    KxResult code = 0;
    CkptSuckCode(&code);
    KxResult none = 0;
    __atomic_compare_exchange_n(&p->failure, &none, code ? code : KXe_FAILED, 0,
                                __ATOMIC_RELAXED, __ATOMIC_RELAXED);
    return;
  }
  RunBand(p, r0, r1);
  CkptEnd();
}

void BandItem(RWorker, void *item, intptr_t *, void *) {
  Band *b = (Band *)item;
  BandInFrame(b->pass, b->r0, b->r1);
}

void DestroyQueueArm(void *queue) { RWorkerDestroy((RWorker)queue); }

void RunBands(Pass *p) {
  int32_t n = ImageProcessors(), H = p->height;
  if (n > H)
    n = H;
  if (n <= 1) {
    BandInFrame(p, 0, H);
    return;
  }
  size_t bytes = (size_t)n * sizeof(Band);
  Band *bands = (Band *)StdAlloc(bytes);
  CkptArm2PS(1, FreeArm, bands, bytes);
  int32_t step = H / n;
  for (int32_t i = 0; i < n; i++) {
    bands[i].pass = p;
    bands[i].r0 = i * step;
    bands[i].r1 = i == n - 1 ? H : (i + 1) * step;
  }
  RWorker queue = RWorkerCreate(p, BandItem, NULL);
  CkptArm1(1, DestroyQueueArm, queue);
  for (int32_t i = 0; i < n; i++)
    RWorkerAddWork(queue, &bands[i]);
  RWorkerProcessWork(queue, n);
}

/* A copy of a kernel divided by its sum (when that is not 0), freed when the caller's frame ends. */
const float *Normalised(const float *kernel, int32_t n) {
  float sum = 0.0f;
  for (int32_t i = 0; i < n; i++)
    sum += kernel[i];
  size_t bytes = (size_t)n * sizeof(float);
  float *copy = (float *)StdAlloc(bytes);
  CkptArm2PS(1, FreeArm, copy, bytes);
  for (int32_t i = 0; i < n; i++)
    copy[i] = sum != 0.0f ? kernel[i] / sum : kernel[i];
  return copy;
}

/* Fills the rest of the pass and runs the bands (in the caller's frame). */
void Filter(Pass *p, Image source, Image destination, int32_t normalise) {
  if (normalise) {
    p->kernelH = Normalised(p->kernelH, p->nH);
    p->kernelV = Normalised(p->kernelV, p->nV);
  }
  /* The rows are read from a plain float image: the source itself when it is
  ** one (and not the destination), else a float copy. */
  DirectImageData *d = ImageRawPointer(source);
  if (!d || d->format != p->format || destination == source || ImageRawPointer(destination) == d) {
    Image copy = ImageDuplicate(source, p->format);
    CkptArm1(1, IUtilReleaseArm, copy);
    d = ImageRawPointer(copy);
    if (!d)
      CkptRecover(KXe_FAILED);
  }
  p->rows = (float *const *)d->store.rows;
  p->writable = XObjectMorph(destination, GUIDLookup(WRITABLEIMAGE_IID_TEXT));
  if (!p->writable)
    CkptRecover(KXe_NOINTERFACE);
  CkptArm1(1, IUtilReleaseArm, p->writable);
  RunBands(p);
}

}  // namespace

KxResult IUtilConvolution2Pass(Image source, Image destination, int32_t nH, int32_t nV,
                               int32_t mode, int32_t channel, const float *kernelH,
                               const float *kernelV, int32_t normalise) {
  if (!source || !destination || !kernelH || !kernelV || nH < 1 || nV < 1)
    return KXe_BADARG;
  int32_t W, H, dw, dh;
  ImageGetSize(source, &W, &H);
  ImageGetSize(destination, &dw, &dh);
  ImagePixelFormat sf = ImageGetFormat(source) & ~IMAGE_INDEXED;
  int32_t C = ImageFormatChannels(sf);
  if (W < 1 || H < 1 || dw != W || dh != H || (ImageGetFormat(destination) & IMAGE_INDEXED) ||
      !ImageFormatValid(sf))
    return KXe_BADARG;
  int32_t count = mode > C ? C : mode;
  if (count != 1 && count != 3 && count != 4)
    return KXe_BADARG;
  Pass p;
  memset(&p, 0, sizeof p);
  p.width = W;
  p.height = H;
  p.channels = C;
  p.count = count;
  p.first = count == 1 ? (channel < 0 ? 0 : channel >= C ? C - 1 : channel) : 0;
  p.format = C == 1 ? IMAGE_GREYFP : C == 3 ? IMAGE_RGBFP : IMAGE_RGBAFP;
  p.nH = nH;
  p.nV = nV;
  p.kernelH = kernelH;
  p.kernelV = kernelV;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  Filter(&p, source, destination, normalise);
  CkptEnd();
  return __atomic_load_n(&p.failure, __ATOMIC_RELAXED);
}
