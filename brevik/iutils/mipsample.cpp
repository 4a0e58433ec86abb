/*
** MIP levels and level sampling: the fetches of the level kinds (tile
** grids, the source image, a level interface, the empty level), the
** coordinate wraps, and the nearest, linear and cubic samplers in their
** plain and alpha-aware forms.
*/
#include <math.h>
#include <string.h>

#include "brevik/ease.h"
#include "iutils/iutilsint.h"

namespace {

inline void Zero4(float *o) { o[0] = o[1] = o[2] = o[3] = 0.0f; }

/* ---- Fetches ------------------------------------------------------------------------------ */

/*
** The masked or unmasked walk of an n x n fetch: a pixel flagged outside is
** zeros, every other is read by read(x, y, out); 1 when all were outside.
*/
template <int Masked, class Read>
int32_t EachPixel(float *out, const int32_t *xs, const int32_t *ys, const uint8_t *xout,
                  const uint8_t *yout, int32_t n, Read read) {
  int32_t outside = 0;
  for (int32_t i = 0; i < n; i++) {
    for (int32_t j = 0; j < n; j++) {
      float *o = out + 4 * (i * n + j);
      if (Masked && (xout[j] | yout[i])) {
        Zero4(o);
        outside++;
        continue;
      }
      read(xs[j], ys[i], o);
    }
  }
  return Masked && outside == n * n;
}

template <int Float, int Masked, int Stored>
int32_t GridFetch(MIPmapLevel *level, float *out, const int32_t *xs, const int32_t *ys,
                  const uint8_t *xout, const uint8_t *yout, int32_t n) {
  ImgTileGrid *g = LevelGrid(level);
  return EachPixel<Masked>(out, xs, ys, xout, yout, n, [g](int32_t x, int32_t y, float *o) {
    uint32_t index = g ? GridTileIndex(g, x, y) : 0;
    const uint8_t *tile = g ? GridTile(g, index) : NULL;
    if (!tile && Stored && g)
      tile = GridLoadTile(g, index);
    if (!tile) {
      Zero4(o);
      return;
    }
    const uint8_t *p = tile + GridOffset(g, x, y);
    if (Float) {
      memcpy(o, p, 16);
    } else {
      for (int c = 0; c < 4; c++)
        o[c] = (float)p[c] * IUTIL_BYTE_SCALE;
    }
  });
}

/*
** The source image's pixels.  A plain image in four floats or four bytes a
** pixel is read from its rows (as its get-pixel slot would read them, the
** size and format looked at each time); any other through that slot.
*/
template <int Masked>
int32_t ImageFetch(MIPmapLevel *level, float *out, const int32_t *xs, const int32_t *ys,
                   const uint8_t *xout, const uint8_t *yout, int32_t n) {
  Image image = (Image)level->data;
  const DirectImageData *d = level->raw;
  return EachPixel<Masked>(out, xs, ys, xout, yout, n, [image, d](int32_t x, int32_t y, float *o) {
    if (d && (uint32_t)x < (uint32_t)d->store.width && (uint32_t)y < (uint32_t)d->store.height) {
      const uint8_t *p = d->store.rows[y] + (uint64_t)x * d->store.bytesPerElement;
      if (d->format == IMAGE_RGBAFP) {
        memcpy(o, p, 16);
        return;
      }
      if (d->format == IMAGE_RGBA) {
        for (int c = 0; c < 4; c++)
          o[c] = (float)p[c] * IUTIL_BYTE_SCALE;
        return;
      }
    }
    if (ImageGetPixel(image, (uint32_t)x, (uint32_t)y, IMAGE_RGBAFP, o) < 0)
      Zero4(o);
  });
}

/* The level interface reads up to 16 points a call; a failed read gives zeros. */
template <int Masked>
int32_t SamplerFetch(MIPmapLevel *level, float *out, const int32_t *xs, const int32_t *ys,
                     const uint8_t *xout, const uint8_t *yout, int32_t n) {
  XObject ifc = (XObject)level->data;
  ImageSamplePoint points[16];
  int32_t count = 0;
  for (int32_t i = 0; i < n; i++) {
    for (int32_t j = 0; j < n; j++) {
      float *o = out + 4 * (i * n + j);
      Zero4(o);
      if (Masked && (xout[j] | yout[i]))
        continue;
      points[count].x = xs[j];
      points[count].y = ys[i];
      points[count].out = o;
      count++;
    }
  }
  if (count == 0)
    return Masked ? 1 : 0;
  KxResult code =
      XCOM_METHOD(ifc, SAMPLER_SLOT_POINTS, SamplerPointsFunc)(ifc, level->index, points, count);
  if (code < 0)
    for (int32_t k = 0; k < count; k++)
      Zero4(points[k].out);
  return 0;
}

int32_t EmptyFetch(MIPmapLevel *, float *out, const int32_t *, const int32_t *, const uint8_t *,
                   const uint8_t *, int32_t n) {
  memset(out, 0, sizeof(float) * 4 * (size_t)(n * n));
  return 1;
}

/* ---- Wraps ----------------------------------------------------------------------------------- */

/* Positions beyond +-2^30 pixels are held there, so every coordinate fits. */
inline double Held(double f) {
  const double limit = 1073741824.0;
  return f < -limit ? -limit : f > limit ? limit : f;
}

inline int32_t Wrap(int32_t c, int32_t size, int32_t mode, uint8_t *outside) {
  *outside = 0;
  switch (mode) {
    case MIP_WRAP_REPEAT:
      return c >= 0 ? c % size : size - 1 - (-1 - c) % size;
    case MIP_WRAP_MIRROR: {
      int64_t period = 2 * (int64_t)size;
      int64_t j = c >= 0 ? c % period : period - 1 - (-1 - (int64_t)c) % period;
      return (int32_t)(j < size ? j : period - j - 1);
    }
    case MIP_WRAP_CLAMP:
      return c < 0 ? 0 : c >= size ? size - 1 : c;
    default:
      *outside = c < 0 || c >= size;
      return c;
  }
}

/* The n taps from first on, wrapped. */
inline void Taps(int32_t first, int32_t n, int32_t size, int32_t mode, int32_t *at,
                 uint8_t *outside) {
  for (int32_t k = 0; k < n; k++)
    at[k] = Wrap(first + k, size, mode, &outside[k]);
}

/* The first tap and the fraction of a linear or cubic sample along one axis. */
inline int32_t Corner(double position, int32_t size, float *fraction) {
  double f = Held(position * size) - 0.5;
  double first = floor(f);
  *fraction = (float)(f - first);
  return (int32_t)first;
}

inline void CubicWeights(float t, float *w) {
  double d[4];
  CubicCoefficients((double)t, d);
  for (int k = 0; k < 4; k++)
    w[k] = (float)d[k];
}

/* The 4 x 4 taps weighted: along x within each row, then along y. */
inline void CubicSum(const float *p, const float *wx, const float *wy, float *out) {
  for (int c = 0; c < 4; c++) {
    float sum = 0.0f;
    for (int i = 0; i < 4; i++) {
      const float *r = p + 16 * i + c;
      float row = wx[0] * r[0] + wx[1] * r[4] + wx[2] * r[8] + wx[3] * r[12];
      sum += wy[i] * row;
    }
    out[c] = sum;
  }
}

/*
** The n x n taps (n 2 or 4) of a linear or cubic sample around (u, v),
** wrapped and fetched into p; the fractions through tx and ty; the fetch's
** result.
*/
int32_t Gather(MIPmapLevel *level, double u, double v, int32_t wrapU, int32_t wrapV, int32_t n,
               float *p, float *tx, float *ty) {
  int32_t xs[4], ys[4];
  uint8_t xo[4], yo[4];
  int32_t back = n == 4 ? 1 : 0;
  Taps(Corner(u, level->width, tx) - back, n, level->width, wrapU, xs, xo);
  Taps(Corner(v, level->height, ty) - back, n, level->height, wrapV, ys, yo);
  return level->fetch(level, p, xs, ys, xo, yo, n);
}

}  // namespace

MIPFetchFunc MIPGridFetch(int32_t isFloat, int32_t masked, int32_t stored) {
  static const MIPFetchFunc kFetch[8] = {
      GridFetch<0, 0, 0>, GridFetch<0, 0, 1>, GridFetch<0, 1, 0>, GridFetch<0, 1, 1>,
      GridFetch<1, 0, 0>, GridFetch<1, 0, 1>, GridFetch<1, 1, 0>, GridFetch<1, 1, 1>};
  return kFetch[(isFloat ? 4 : 0) | (masked ? 2 : 0) | (stored ? 1 : 0)];
}

MIPFetchFunc MIPImageFetch(int32_t masked) { return masked ? ImageFetch<1> : ImageFetch<0>; }
MIPFetchFunc MIPSamplerFetch(int32_t masked) { return masked ? SamplerFetch<1> : SamplerFetch<0>; }
MIPFetchFunc MIPEmptyFetch(void) { return EmptyFetch; }

void MIPAlphaBlend(const float *a, const float *b, float t, float *out) {
  float wa = (1.0f - t) * a[3], wb = t * b[3];
  float n = 1.0f / (wa + 0.00001f + wb);
  float r[4];
  for (int c = 0; c < 4; c++)
    r[c] = n * (wa * a[c] + wb * b[c]);
  memcpy(out, r, sizeof r);
}

int32_t MIPSampleNearest(MIPmapLevel *level, double u, double v, int32_t wrapU, int32_t wrapV,
                         float *out) {
  int32_t x = (int32_t)Held(u * level->width), y = (int32_t)Held(v * level->height);
  uint8_t xo, yo;
  x = Wrap(x, level->width, wrapU, &xo);
  y = Wrap(y, level->height, wrapV, &yo);
  return level->fetch(level, out, &x, &y, &xo, &yo, 1);
}

int32_t MIPSampleLinear(MIPmapLevel *level, double u, double v, int32_t wrapU, int32_t wrapV,
                        float *out) {
  float tx, ty, p[16];
  int32_t result = Gather(level, u, v, wrapU, wrapV, 2, p, &tx, &ty);
  for (int c = 0; c < 4; c++) {
    float top = p[c] + (p[4 + c] - p[c]) * tx;
    float bottom = p[8 + c] + (p[12 + c] - p[8 + c]) * tx;
    out[c] = top + ty * (bottom - top);
  }
  return result;
}

int32_t MIPSampleLinearAlpha(MIPmapLevel *level, double u, double v, int32_t wrapU,
                             int32_t wrapV, float *out) {
  float tx, ty, p[16];
  int32_t result = Gather(level, u, v, wrapU, wrapV, 2, p, &tx, &ty);
  if (result) {
    Zero4(out);
    return result;
  }
  float top[4], bottom[4];
  MIPAlphaBlend(p, p + 4, tx, top);
  MIPAlphaBlend(p + 8, p + 12, tx, bottom);
  MIPAlphaBlend(top, bottom, ty, out);
  return result;
}

int32_t MIPSampleCubic(MIPmapLevel *level, double u, double v, int32_t wrapU, int32_t wrapV,
                       float *out) {
  float tx, ty, wx[4], wy[4], p[64];
  int32_t result = Gather(level, u, v, wrapU, wrapV, 4, p, &tx, &ty);
  CubicWeights(tx, wx);
  CubicWeights(ty, wy);
  CubicSum(p, wx, wy, out);
  return result;
}

int32_t MIPSampleCubicAlpha(MIPmapLevel *level, double u, double v, int32_t wrapU,
                            int32_t wrapV, float *out) {
  float tx, ty, wx[4], wy[4], p[64];
  int32_t result = Gather(level, u, v, wrapU, wrapV, 4, p, &tx, &ty);
  if (result) {
    Zero4(out);
    return result;
  }
  for (int k = 0; k < 16; k++)
    for (int c = 0; c < 3; c++)
      p[4 * k + c] *= p[4 * k + 3];
  CubicWeights(tx, wx);
  CubicWeights(ty, wy);
  CubicSum(p, wx, wy, out);
  if (out[3] == 0.0f) {
    out[0] = out[1] = out[2] = 0.0f;
  } else {
    for (int c = 0; c < 3; c++)
      out[c] /= out[3];
  }
  return result;
}
