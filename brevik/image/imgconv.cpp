/*
** Pixel and line conversion between the six pixel formats, and the
** per-thread scratch line pools (see image.h).
**
** One core converts a line of pixels: first the channels (to grey from
** three or four, grey copied into red, green and blue, alpha added as 255
** or 1.0, alpha dropped), in the source's number type, then the number type
** (byte x 1/255 as a float; float clamped to 0..1, x 255 in double
** precision, rounded half away from zero).  When both steps are needed the
** channels go through a line on the stack, 256 pixels at a time, so the
** converter takes no buffer from anyone and may run on any thread at any
** depth.  A pixel is a line of one.
*/
#include <math.h>
#include <string.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "brevik/db.h"
#include "brevik/heap.h"
#include "brevik/mt.h"
#include "brevik/scratch.h"
#include "image/imageint.h"

namespace {

const float kByteToFloat = 1.0f / 255.0f; /* 0.003921569 */
const float kGreyScale = 0.00390625f;     /* 1 / 256 */
const uint32_t kChunk = 256;              /* pixels of the stack line */

/* ---- Channels, within one number type ----------------------------------------- */

/* Byte pixels are moved four bytes at a time (little-endian: the fourth
** byte is the top one), the last pixel byte by byte, so that no access
** leaves the lines: a three-byte pixel is read with the first byte of the
** next and written with a byte the next pixel's store replaces. */
inline uint32_t Load4(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

inline void Store4(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }

void BytesToChannels(const uint8_t *s, uint8_t *d, int sc, int dc, uint32_t n) {
  if (n == 0)
    return;
  const uint32_t last = n - 1;
  if (dc == 1) {
    for (uint32_t i = 0; i < n; i++, s += sc)
      d[i] = (uint8_t)(((uint32_t)s[0] * 77 + (uint32_t)s[1] * 150 + (uint32_t)s[2] * 29) >> 8);
  } else if (sc == 1) {
    const uint32_t alpha = dc == 4 ? 0xFF000000u : 0;
    for (uint32_t i = 0; i < last; i++, d += dc)
      Store4(d, (uint32_t)s[i] * 0x010101u | alpha);
    d[0] = d[1] = d[2] = s[last];
    if (dc == 4)
      d[3] = 255;
  } else if (dc == 4) { /* 3 -> 4 */
    for (uint32_t i = 0; i < last; i++, s += 3, d += 4)
      Store4(d, Load4(s) | 0xFF000000u);
    d[0] = s[0];
    d[1] = s[1];
    d[2] = s[2];
    d[3] = 255;
  } else { /* 4 -> 3 */
    for (uint32_t i = 0; i < last; i++, s += 4, d += 3)
      Store4(d, Load4(s));
    d[0] = s[0];
    d[1] = s[1];
    d[2] = s[2];
  }
}

void FloatsToChannels(const float *s, float *d, int sc, int dc, uint32_t n) {
  if (dc == 1) {
    for (uint32_t i = 0; i < n; i++, s += sc)
      d[i] = (s[0] * 77.0f + s[1] * 150.0f + s[2] * 29.0f) * kGreyScale;
  } else if (sc == 1) {
    for (uint32_t i = 0; i < n; i++, d += dc) {
      d[0] = d[1] = d[2] = s[i];
      if (dc == 4)
        d[3] = 1.0f;
    }
  } else if (dc == 4) {
    for (uint32_t i = 0; i < n; i++, s += 3, d += 4) {
      d[0] = s[0];
      d[1] = s[1];
      d[2] = s[2];
      d[3] = 1.0f;
    }
  } else {
    for (uint32_t i = 0; i < n; i++, s += 4, d += 3) {
      d[0] = s[0];
      d[1] = s[1];
      d[2] = s[2];
    }
  }
}

void Channels(const void *s, void *d, int isFloat, int sc, int dc, uint32_t n) {
  if (isFloat)
    FloatsToChannels((const float *)s, (float *)d, sc, dc, n);
  else
    BytesToChannels((const uint8_t *)s, (uint8_t *)d, sc, dc, n);
}

/* ---- Number types, value by value ----------------------------------------------- */

void BytesToFloats(const uint8_t *s, float *d, uint32_t n) {
  for (uint32_t i = 0; i < n; i++)
    d[i] = (float)s[i] * kByteToFloat;
}

/* Float to byte: fmaxf gives 0 for NaN; for c in 0..1 the double product
** c x 255 is exact, and adding one half and truncating rounds it half away
** from zero.  Sixteen values at a time the same steps run in SSE2 (MAXPS
** gives its second operand, 0, for NaN), bit for bit alike. */
void FloatsToBytes(const float *s, uint8_t *d, uint32_t n) {
  uint32_t i = 0;
#if defined(__SSE2__)
  const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
  const __m128d scale = _mm_set1_pd(255.0), half = _mm_set1_pd(0.5);
  for (; i + 16 <= n; i += 16) {
    __m128i ints[4];
    for (int k = 0; k < 4; k++) {
      __m128 c = _mm_min_ps(_mm_max_ps(_mm_loadu_ps(s + i + 4 * k), zero), one);
      __m128d lo = _mm_add_pd(_mm_mul_pd(_mm_cvtps_pd(c), scale), half);
      __m128d hi = _mm_add_pd(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(c, c)), scale), half);
      ints[k] = _mm_unpacklo_epi64(_mm_cvttpd_epi32(lo), _mm_cvttpd_epi32(hi));
    }
    __m128i words = _mm_packs_epi32(ints[0], ints[1]), words2 = _mm_packs_epi32(ints[2], ints[3]);
    _mm_storeu_si128((__m128i *)(d + i), _mm_packus_epi16(words, words2));
  }
#endif
  for (; i < n; i++) {
    float c = fminf(fmaxf(s[i], 0.0f), 1.0f);
    d[i] = (uint8_t)(int32_t)((double)c * 255.0 + 0.5);
  }
}

void Numbers(const void *s, void *d, int fromFloat, uint32_t values) {
  if (fromFloat)
    FloatsToBytes((const float *)s, (uint8_t *)d, values);
  else
    BytesToFloats((const uint8_t *)s, (float *)d, values);
}

/* The conversion of a source that does not overlap the destination. */
void ConvertApart(const uint8_t *src, uint8_t *dst, ImagePixelFormat sf, ImagePixelFormat df,
                  uint32_t count) {
  int sc = ImageFormatChannels(sf), dc = ImageFormatChannels(df);
  int sfl = ImageFormatIsFloat(sf), dfl = ImageFormatIsFloat(df);
  if (sc == dc) {
    Numbers(src, dst, sfl, count * (uint32_t)dc);
    return;
  }
  if (sfl == dfl) {
    Channels(src, dst, sfl, sc, dc, count);
    return;
  }
  /* Both: the channels into a stack line in the source's number type. */
  alignas(16) uint8_t line[kChunk * 16];
  uint32_t sb = ImageFormatBytes(sf), db = ImageFormatBytes(df);
  for (uint32_t at = 0; at < count; at += kChunk) {
    uint32_t n = count - at < kChunk ? count - at : kChunk;
    Channels(src + (size_t)at * sb, line, sfl, sc, dc, n);
    Numbers(line, dst + (size_t)at * db, sfl, n * (uint32_t)dc);
  }
}

/* ---- Scratch line pools ------------------------------------------------------------ */

struct ThreadLine {
  uint8_t *buffer;
  uint32_t pixels;
};

struct Pool {
  MTSlot slot;
  uint8_t *shared;
  uint32_t sharedPixels;
};

Pool gPools[4];
const uint32_t kSharedStart = 1024;

void FreeThreadLine(void *value, void *) {
  ThreadLine *t = (ThreadLine *)value;
  FreeHeap(t->buffer, (size_t)t->pixels * 16);
  t->buffer = NULL;
  t->pixels = 0;
}

}  // namespace

uint8_t ImageFloatToByte(float x) {
  uint8_t b;
  FloatsToBytes(&x, &b, 1);
  return b;
}

int ImageConvertLine(const void *src, void *dst, ImagePixelFormat sf, ImagePixelFormat df,
                     uint32_t count) {
  if (!ImageFormatValid(sf) || !ImageFormatValid(df))
    return 0;
  size_t sbytes = (size_t)count * ImageFormatBytes(sf);
  if (sf == df) {
    memmove(dst, src, sbytes);
    return 1;
  }
  if (!count)
    return 1;
  const uint8_t *s = (const uint8_t *)src;
  uint8_t *d = (uint8_t *)dst;
  size_t dbytes = (size_t)count * ImageFormatBytes(df);
  if (s < d + dbytes && d < s + sbytes) {
    /* Overlapping lines: convert from a copy of the source. */
    void *copy = TempAcquireFast(sbytes);
    memcpy(copy, s, sbytes);
    ConvertApart((const uint8_t *)copy, d, sf, df, count);
    TempRelease(copy);
    return 1;
  }
  ConvertApart(s, d, sf, df, count);
  return 1;
}

KxResult ImageConvertPixel(const void *src, ImagePixelFormat sf, void *dst,
                           ImagePixelFormat df) {
  return ImageConvertLine(src, dst, sf, df, 1) ? 0 : KXe_BADARG;
}

void ImageLineTranslate(const void *source, void *destination, ImagePixelFormat srcFormat,
                        ImagePixelFormat dstFormat, uint32_t count) {
  if (srcFormat == dstFormat || !source || !destination)
    return; /* callers copy lines of equal formats themselves */
  ImageConvertLine(source, destination, srcFormat, dstFormat, count);
}

/* ---- Pools -------------------------------------------------------------------------- */

void ImagePoolsCreate(void) {
  for (int i = 0; i < 4; i++) {
    Pool *p = &gPools[i];
    if (!p->slot)
      p->slot = MTSlotCreate(sizeof(ThreadLine), FreeThreadLine, NULL);
    ImageScratchGrowShared(i, kSharedStart);
  }
}

void ImagePoolsDestroy(void) {
  for (int i = 0; i < 4; i++) {
    Pool *p = &gPools[i];
    if (p->slot)
      MTSlotDestroy(p->slot);
    FreeHeap(p->shared, (size_t)p->sharedPixels * 16);
    memset(p, 0, sizeof *p);
  }
}

void ImageScratchGrowShared(int pool, uint32_t pixels) {
  Pool *p = &gPools[pool];
  if (pixels <= p->sharedPixels)
    return;
  p->shared = (uint8_t *)StdRealloc(p->shared, (size_t)p->sharedPixels * 16, (size_t)pixels * 16);
  p->sharedPixels = pixels;
}

void *ImageScratchLine(int pool, uint32_t pixels) {
  Pool *p = &gPools[pool];
  ThreadLine *t = p->slot ? (ThreadLine *)MTSlotGet(p->slot) : NULL;
  if (!t) {
    /* The shared buffer cannot serve two threads at once: the lines belong
    ** to the threads of the thread layer. */
    ImageFailLine(__LINE__, "scratch line on a thread without a thread record");
    CkptRecover(KXe_BADARG);
    return NULL;
  }
  if (pixels == 0)
    pixels = 1;
  if (t->pixels < pixels) {
    t->buffer = (uint8_t *)StdRealloc(t->buffer, (size_t)t->pixels * 16, (size_t)pixels * 16);
    t->pixels = pixels;
  }
  return t->buffer;
}
