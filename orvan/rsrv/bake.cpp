/*
** Bake jobs: job kind 4 bakes the shading of the bake item into its UV
** space and saves the result like a rendered frame; job kind 5 bakes into
** the image of a texture layer (a normal, displacement or vector
** displacement map among them).  Both render one frame through BakeFrame;
** the borders of the baked outputs are then grown into the empty texels
** round the UV islands.
**
** Everything here runs on the job's thread; the bake state below is the
** running job's.
*/
#include <math.h>
#include <string.h>

#include <brevik/elist.h>
#include <brevik/heap.h>
#include <brevik/image.h>

#include "orvan/rdriver.h"
#include "rsrv/rsrvint.h"
#include "session/netstubs.h"

/* The bake state of the running job. */
static struct {
  int32_t normalMap; /* kind 5: the bake effect is a normal-map effect */
} gBake;

typedef float *(*PixelFn)(XObject, int32_t, int32_t);
typedef int32_t (*IsVectorFn)(XObject);

static inline float *Pixel(XObject buffer, int32_t x, int32_t y) {
  return XCOM_METHOD(buffer, RENDERBUFFER_SLOT_PIXEL, PixelFn)(buffer, x, y);
}

static inline int32_t Channels(XObject buffer) {
  return XCOM_METHOD(buffer, RENDERBUFFER_SLOT_ISVECTOR, IsVectorFn)(buffer) ? 3 : 1;
}

void BakeSetNormalMapForTest(int32_t on) { gBake.normalMap = on; }

/* ---- Border expansion -------------------------------------------------------------------------- */

#define BAKE_COVERED 0.99951171875f /* 1 - 1/2048: an alpha from here on covers its texel */

void BorderExpand(XObject buffer, XObject alphaBuffer, int32_t size) {
  const RenderSettings *s = gRSrv.settings;
  if (!buffer || !alphaBuffer || !s || s->width < 1 || s->height < 1)
    return;
  const int32_t W = s->width, H = s->height, n = Channels(buffer);
  const size_t count = (size_t)W * (size_t)H;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  uint8_t *state = (uint8_t *)StdAlloc(count);
  CkptArm2PS(1, StdFreeArm, state, count);
  /* Generation 0: covered texels are filled, partly covered ones emptied. */
  size_t empty = 0;
  for (int32_t y = 0; y < H && !RenderAborted(); y++) {
    RenderStubVoidA();
    for (int32_t x = 0; x < W; x++) {
      const float a = Pixel(alphaBuffer, x, y)[0];
      if (a >= BAKE_COVERED) {
        state[(size_t)y * W + x] = 1;
        continue;
      }
      empty++;
      if (a > 0.0f) {
        float *p = Pixel(buffer, x, y);
        for (int32_t k = 0; k < n; k++)
          p[k] = 0.0f;
      }
    }
  }
  static const int32_t kStep[4][2] = {{-1, 0}, {0, -1}, {1, 0}, {0, 1}};
  for (int32_t i = 1; i < size && i < 255 && empty > 0 && !RenderAborted(); i++) {
    for (int32_t y = 0; y < H && !RenderAborted(); y++) {
      RenderStubVoidA();
      for (int32_t x = 0; x < W; x++) {
        if (state[(size_t)y * W + x] != i)
          continue;
        const float *c = Pixel(buffer, x, y);
        for (const auto &d : kStep) {
          const int32_t nx = x + d[0], ny = y + d[1];
          if (nx < 0 || nx >= W || ny < 0 || ny >= H || state[(size_t)ny * W + nx] != 0)
            continue;
          const int32_t ox = x - d[0], oy = y - d[1];
          float *q = Pixel(buffer, nx, ny);
          if (ox >= 0 && ox < W && oy >= 0 && oy < H && state[(size_t)oy * W + ox] > 0) {
            const float *o = Pixel(buffer, ox, oy);
            const float f = i > 1 ? 0.5f : 1.0f;
            for (int32_t k = 0; k < n; k++)
              q[k] = c[k] + (c[k] - o[k]) * f;
          } else {
            for (int32_t k = 0; k < n; k++)
              q[k] = c[k];
          }
          state[(size_t)ny * W + nx] = (uint8_t)(i + 1);
          empty--;
        }
      }
    }
  }
  /* A normal map has no texel of length 0: an empty one points straight out. */
  if (gBake.normalMap && buffer != alphaBuffer && n == 3 && !RenderAborted())
    for (int32_t y = 0; y < H; y++)
      for (int32_t x = 0; x < W; x++) {
        float *p = Pixel(buffer, x, y);
        if (p[0] == 0.0f && p[1] == 0.0f && p[2] == 0.0f)
          p[0] = 0.5f, p[1] = 0.5f, p[2] = 1.0f;
      }
  CkptEnd();
}

/* ---- Alpha outputs ----------------------------------------------------------------------------- */

int32_t FindAlphaOutput(const RenderSettings *s, int32_t matchAntialias, int32_t antialias, int32_t exact) {
  if (!s)
    return -1;
  int32_t candidate = -1;
  for (int32_t i = 0; i < s->outputCount; i++) {
    if (s->outputs[i].type != 1)
      continue;
    if (!matchAntialias)
      return i;
    candidate = i;
    if ((s->outputs[i].antialias != 0) == (antialias != 0))
      return i;
  }
  return exact ? -1 : candidate;
}

/* ---- Writing the target image ------------------------------------------------------------------ */

/* The baked colour and alpha of texel (x, y), dithered for an image of integer pixels. */
static void BakedTexel(XObject value, XObject alpha, int32_t dither, int32_t x, int32_t y, float out[4]) {
  const float d = dither ? (FRandom() - 0.5f) * 0.003921568859368563f : 0.0f;
  const float *v = Pixel(value, x, y);
  if (Channels(value) == 3)
    out[0] = v[0] + d, out[1] = v[1] + d, out[2] = v[2] + d;
  else
    out[0] = out[1] = out[2] = v[0] + d;
  out[3] = alpha ? Pixel(alpha, x, y)[0] + d : 1.0f;
}

/* The texels both the frame and the image hold. */
static void BakeArea(Image image, int32_t *W, int32_t *H) {
  const RenderSettings *s = gRSrv.settings;
  *W = s ? s->width : 0, *H = s ? s->height : 0;
  if (ImageWidth(image) < *W)
    *W = ImageWidth(image);
  if (ImageHeight(image) < *H)
    *H = ImageHeight(image);
}

void WriteBakeImage(XObject value, XObject alpha, Image image, XObject writable) {
  if (!value || !image || !writable)
    return;
  int32_t W, H;
  BakeArea(image, &W, &H);
  const int32_t dither = !(ImageGetFormat(image) & 0x8);
  for (int32_t y = 0; y < H; y++)
    for (int32_t x = 0; x < W; x++) {
      float px[4];
      BakedTexel(value, alpha, dither, x, y, px);
      ImageSetPixel(writable, (uint32_t)x, (uint32_t)y, IMAGE_RGBAFP, px);
    }
}

/* The component a channel selector names (2 red ... 5 alpha), or -1. */
static inline int32_t Component(int32_t selector) { return selector >= 2 && selector <= 5 ? selector - 2 : -1; }

void WriteBakeImageChannels(XObject value, XObject alpha, Image image, XObject writable, int32_t source,
                            int32_t destination) {
  if (!value || !image || !writable)
    return;
  int32_t W, H;
  BakeArea(image, &W, &H);
  const int32_t dither = !(ImageGetFormat(image) & 0x8);
  const int32_t from = Component(source), to = Component(destination);
  for (int32_t y = 0; y < H; y++)
    for (int32_t x = 0; x < W; x++) {
      float px[4];
      BakedTexel(value, alpha, dither, x, y, px);
      if (source != 0) {
        if (from < 0)
          px[3] = 1.0f;
        else
          px[0] = px[1] = px[2] = px[3] = px[from];
      }
      if (destination != 0) {
        float old[4] = {0, 0, 0, 1};
        ImageGetPixel(image, (uint32_t)x, (uint32_t)y, IMAGE_RGBAFP, old);
        if (to < 0)
          old[0] = px[0], old[1] = px[1], old[2] = px[2];
        else
          old[to] = px[to];
        memcpy(px, old, sizeof px);
      }
      ImageSetPixel(writable, (uint32_t)x, (uint32_t)y, IMAGE_RGBAFP, px);
    }
}

/* ---- The jobs ---------------------------------------------------------------------------------- */

/* BakeScene_Start: not yet complete; 1 (the job fails). */
int32_t BakeScene_Start(XObject job) {
  (void)job;
  return 1;
}

/* VectorDisplacementBake_Start: not yet complete; 1 (the job fails). */
int32_t VectorDisplacementBake_Start(XObject job) {
  (void)job;
  return 1;
}
