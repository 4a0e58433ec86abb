/*
** Jitter and sample tables: hashed lookups in three tables drawn once from
** the shared generator, and the constant Poisson-disk sequences and
** sample-offset tiles of sampletables.cpp.
*/
#include <math.h>
#include <xmmintrin.h>

#include <brevik/elist.h>
#include <brevik/jitter.h>

#include "sampletables.h"

#define JITTER_SIZE 1024
#define JITTER_MASK 1023u
#define JITTER_SEED 1963

static float gJitterA[JITTER_SIZE];
static float gJitterB[JITTER_SIZE];
static uint32_t gJitterP[JITTER_SIZE];
static int gJitterFilled;

void JitterTableInit(void) {
  if (gJitterFilled)
    return;
  int32_t previous = SeedRandom(JITTER_SEED);
  for (int i = 0; i < JITTER_SIZE; i++)
    gJitterA[i] = FRandom();
  for (int i = 0; i < JITTER_SIZE; i++)
    gJitterB[i] = FRandom();
  for (int i = 0; i < JITTER_SIZE; i++)
    gJitterP[i] = (uint32_t)(FRandom() * 1024.0f);
  gJitterFilled = 1;
  SeedRandom(previous);
}

float Jitter(uint32_t a, uint32_t b, uint32_t c) {
  return gJitterA[(a + gJitterP[(a + c) & JITTER_MASK] + 59u * b) & JITTER_MASK];
}

void Jitter2(uint32_t a, uint32_t b, uint32_t c, float *first, float *second) {
  *first = gJitterA[(a + gJitterP[(a + c) & JITTER_MASK] + 59u * b) & JITTER_MASK];
  *second = gJitterB[(b + gJitterP[(c + b) & JITTER_MASK] + 59u * a) & JITTER_MASK];
}

/* A coordinate scaled into a 32-bit hash word: large values are folded by
** whole multiples of 2^31 first, so the truncation stays in range. */
static uint32_t HashCoordinate(float v) {
  double g = (double)v * 54826956.0;
  double s = g * 4.656612873077393e-10; /* 2^-31 */
  if (s > 1.0 || s < -1.0)
    g -= floor(s) * 2147483648.0;
  if (!(fabs(g) <= 2147483648.0))
    return 0x80000000u; /* not a number or infinite: the processor's indefinite integer */
  return (uint32_t)(int64_t)g;
}

float Jitter3F(float x, float y, float z, uint32_t seed) {
  uint32_t gx = HashCoordinate(x), gy = HashCoordinate(y), gz = HashCoordinate(z);
  uint32_t h = gJitterP[(seed + gx + gy + gz) & JITTER_MASK];
  return gJitterA[(gx + h + 59u * gy + 123u * gz) & JITTER_MASK];
}

/* Table indices: the remainder for the non-negative indices callers pass;
** a negative one is taken modulo the size as well rather than read outside
** the table. */
#define POISSON2D_INDEX(n) ((uint32_t)(n) & 16383u)
#define POISSON1D_INDEX(n) ((uint32_t)(n) & 1023u)
#define TILE_INDEX(column, row) ((((uint32_t)(row) & 127u) << 7) | ((uint32_t)(column) & 127u))

/* o + v reduced by 1 when it is 1 or more: the sum in single precision, the
** subtraction in double.  The 1 or 0 taken away is picked by a mask, not a
** branch: the offsets are random, so a branch on the sum is mispredicted on
** about every other call.  Taking away 0 leaves every sum as it is (-0 and
** NaN too), and a float less 1 rounded once to float is the double
** difference rounded to float (the compiler makes that same step). */
static float Wrap(float o, float v) {
  const __m128 s = _mm_set1_ps(o + v), one = _mm_set1_ps(1.0f);
  return _mm_cvtss_f32(_mm_sub_ss(s, _mm_and_ps(_mm_cmple_ss(one, s), one)));
}

void PoissonDiskSample(int32_t n, float *x, float *y) {
  const float *p = kPoissonDisk2D + 2 * POISSON2D_INDEX(n);
  *x = p[0];
  *y = p[1];
}

void PoissonDiskOffsetSample(int32_t n, float ox, float oy, float *x, float *y) {
  const float *p = kPoissonDisk2D + 2 * POISSON2D_INDEX(n);
  *x = Wrap(ox, p[0]);
  *y = Wrap(oy, p[1]);
}

void PoissonDiskPrefetch(int32_t n) { __builtin_prefetch(kPoissonDisk2D + 2 * POISSON2D_INDEX(n)); }

float PoissonDiskSample1D(int32_t n) {
  return kPoissonDisk1D[POISSON1D_INDEX(n)];
}

float PoissonDiskOffsetSample1D(int32_t n, float o) {
  return Wrap(o, kPoissonDisk1D[POISSON1D_INDEX(n)]);
}

float SampleOffset1D(int32_t column, int32_t row) {
  return kSampleOffset1D[TILE_INDEX(column, row)];
}

void SampleOffset2D(int32_t column, int32_t row, float *x, float *y) {
  const float *p = kSampleOffset2D + 2 * TILE_INDEX(column, row);
  *x = p[0];
  *y = p[1];
}

void SampleScatter(int32_t size, int32_t n, int32_t *x, int32_t *y) {
  int32_t px = 0, py = 0;
  for (int32_t c = size / 2; c != 0; c /= 2) {
    int32_t b0 = n & 1, b1 = (n >> 1) & 1;
    px += (b1 ^ b0) * c;
    py += b0 * c;
    n /= 4;
  }
  *x = px;
  *y = py;
}
