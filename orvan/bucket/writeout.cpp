/*
** The write-outs of a finished bucket: its samples splatted through the
** pixel filter into one bucket buffer per output, added into the frame
** buffer and shown in the progress image; the running mean per pixel of
** the path-traced render type; and the image format of a frame.
**
** Bucket buffers hold three floats a pixel (one-channel outputs use the
** first) over the rectangle and a one-pixel apron; the bucket's splat
** weight plane one float a pixel over the same area.  The splat and the
** addition of the pixels only this bucket writes run without a lock; the
** border and apron pixels, which neighbouring buckets write too, are added
** under the bucket work lock, as is the progress image's update.
*/
#include <math.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <brevik/color.h>
#include <brevik/image.h>

#include "bucket/bucketint.h"

#define TAPS RENDER_FILTER_TAPS
/* Progress pixels handed over at once. */
#define SHOW_CHUNK 64

/* ---- The splat steps --------------------------------------------------------------------------- */

/* The taps whose weight is not zero as bits (bit t for tap t, row by row).  A splat adds only
   there, in increasing tap order as a walk over all 25 would, so a neighbour that two clamped
   taps share gets its adds in the same order.  A NaN weight counts as not zero. */
static inline uint32_t NonZeroTaps(const float weights[TAPS]) {
  uint32_t taps = 0;
  int32_t t = 0;
#if defined(__SSE2__)
  for (; t + 4 <= TAPS; t += 4)
    taps |= (uint32_t)_mm_movemask_ps(_mm_cmpneq_ps(_mm_loadu_ps(weights + t), _mm_setzero_ps())) << t;
#endif
  for (; t < TAPS; t++)
    taps |= (uint32_t)(weights[t] != 0.0f) << t;
  return taps;
}

/* Tap t's row and column in the 5 x 5 (t / 5 and t % 5 without the division). */
static const uint8_t kTapRow[TAPS] = {0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 4, 4, 4, 4, 4};
static const uint8_t kTapColumn[TAPS] = {0, 1, 2, 3, 4, 0, 1, 2, 3, 4, 0, 1, 2, 3, 4, 0, 1, 2, 3, 4, 0, 1, 2, 3, 4};

/* The tap of the sample's own pixel, and the tap set that is it alone (the box filter's). */
#define CENTRE_TAP 12
#define CENTRE_ONLY (1u << CENTRE_TAP)

static inline float *TapCell(float *buffer, int32_t tap, const int32_t columns[5], const int32_t rows[5],
                             size_t rowFloats) {
  return buffer + (size_t)rows[kTapRow[tap]] * rowFloats + 3 * (size_t)columns[kTapColumn[tap]];
}

static inline void AddWeighted3(float *p, float w, const float value[3]) {
  p[0] += w * value[0], p[1] += w * value[1], p[2] += w * value[2];
}

static inline void SplatColour3(float *buffer, const float value[3], const float weights[TAPS], uint32_t taps,
                                const int32_t columns[5], const int32_t rows[5], size_t rowFloats) {
  for (; taps; taps &= taps - 1) {
    const int32_t t = __builtin_ctz(taps);
    AddWeighted3(TapCell(buffer, t, columns, rows, rowFloats), weights[t], value);
  }
}

static inline void SplatScalar(float *buffer, float value, const float weights[TAPS], uint32_t taps,
                               const int32_t columns[5], const int32_t rows[5], size_t rowFloats) {
  for (; taps; taps &= taps - 1) {
    const int32_t t = __builtin_ctz(taps);
    *TapCell(buffer, t, columns, rows, rowFloats) += weights[t] * value;
  }
}

static inline void SplatWeights(float *const *plane, const float weights[TAPS], uint32_t taps,
                                const int32_t columns[5], const int32_t rows[5]) {
  for (; taps; taps &= taps - 1) {
    const int32_t t = __builtin_ctz(taps);
    plane[rows[kTapRow[t]]][columns[kTapColumn[t]]] += weights[t];
  }
}

void BucketSplatColour3(float *buffer, const float value[3], const float weights[25], const int32_t columns[5],
                        const int32_t rows[5], size_t rowFloats) {
  SplatColour3(buffer, value, weights, NonZeroTaps(weights), columns, rows, rowFloats);
}

void BucketSplatScalar(float *buffer, float value, const float weights[25], const int32_t columns[5],
                       const int32_t rows[5], size_t rowFloats) {
  SplatScalar(buffer, value, weights, NonZeroTaps(weights), columns, rows, rowFloats);
}

void BucketAddCentreColour3(float *buffer, const float value[3], const int32_t columns[5], const int32_t rows[5],
                            size_t rowFloats) {
  float *p = buffer + (size_t)rows[2] * rowFloats + 3 * (size_t)columns[2];
  p[0] += value[0], p[1] += value[1], p[2] += value[2];
}

void BucketAddCentreScalar(float *buffer, float value, const int32_t columns[5], const int32_t rows[5],
                           size_t rowFloats) {
  buffer[(size_t)rows[2] * rowFloats + 3 * (size_t)columns[2]] += value;
}

/* A zero weight is left out: the plane starts at +0 and never holds -0, where adding +0 would
   change a bit. */
void BucketSplatWeights(float *const *plane, const float weights[25], const int32_t columns[5],
                        const int32_t rows[5]) {
  SplatWeights(plane, weights, NonZeroTaps(weights), columns, rows);
}

/* Four floats at a time where the processor has them: each lane's product and sum are the
   scalar loop's (the product the sum's first operand, as the scalar add has it, so a sum of two
   not-a-numbers keeps the product's). */
void BucketAddScaledFloats(float *to, const float *values, int32_t count, float scale) {
  int32_t k = 0;
#if defined(__SSE2__)
  const __m128 by = _mm_set1_ps(scale);
  for (; k + 4 <= count; k += 4)
    _mm_storeu_ps(to + k, _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(values + k), by), _mm_loadu_ps(to + k)));
#endif
  for (; k < count; k++)
    to[k] += values[k] * scale;
}

/* ---- Diagnostic colours and the watermark ------------------------------------------------------ */

/* Not +0 or -0 (a not-a-number counts as not zero): a bit test on the magnitude. */
static inline uint32_t Magnitude(float v) {
  uint32_t bits;
  memcpy(&bits, &v, sizeof bits);
  return bits & 0x7fffffffu;
}
static inline int32_t NotZero(float v) { return Magnitude(v) != 0; }
static inline int32_t AnyNotZero(const float v[3]) { return (Magnitude(v[0]) | Magnitude(v[1]) | Magnitude(v[2])) != 0; }

/* The diagnostic outputs' colour replaces the value in the block it is read from. */
static void DiagnosticColour(const Bucket *bucket, const RenderOutput *o, const BucketPixel *pixel, int32_t x,
                             int32_t y, float *value) {
  if (o->type == 41) {
    FVector rgb = {0, 0, 0};
    ColorFractionToRGB((float)pixel->shadedCount / (float)bucket->samplesPerPixel, &rgb);
    value[0] = rgb.x, value[1] = rgb.y, value[2] = rgb.z;
  } else if (o->type == 27 && bucket->settings->imageBytes.row) {
    const uint8_t mark = ((const uint8_t *)bucket->settings->imageBytes.row[y])[x];
    if (mark == 2)
      value[0] = 0.0f, value[1] = o->markerScale, value[2] = 0.0f;
    else if (mark == 3)
      value[0] = o->markerScale, value[1] = value[2] = 0.0f;
  }
}

/* Wraps c into 0 ... size - 1 the way the tiled watermark repeats. */
static inline int32_t Wrap(int32_t c, int32_t size) {
  if (c < 0)
    c += ((-c) / size + 1) * size;
  return c % size;
}

static void LayWatermark(const RenderOutput *o, int32_t x, int32_t y, float *value) {
  Image image = (Image)o->watermark;
  if (!RenderWatermarkingIsEnabled() || !AnyNotZero(value))
    return;
  const int32_t w = ImageWidth(image), h = ImageHeight(image);
  if (w < 1 || h < 1)
    return;
  int32_t wx = x - (int32_t)o->watermarkOffset[0], wy = y - (int32_t)o->watermarkOffset[1];
  if (o->watermarkTile)
    wx = Wrap(wx, w), wy = Wrap(wy, h);
  if (wx < 0 || wx >= w || wy < 0 || wy >= h)
    return;
  float px[4] = {0, 0, 0, 0};
  if (KX_FAILED(ImageGetPixel(image, (uint32_t)wx, (uint32_t)wy, IMAGE_RGBAFP, px)))
    return;
  const ImagePixelFormat format = ImageGetFormat(image);
  const float a = (format == IMAGE_RGBA || format == IMAGE_RGBAFP) ? px[3] : 0.15f;
  for (int k = 0; k < 3; k++)
    value[k] += (px[k] - value[k]) * a;
}

/* The output's watermark over the value; most outputs have none, so that test is made in line. */
static inline void Watermark(const RenderOutput *o, int32_t x, int32_t y, float *value) {
  if (o->watermark)
    LayWatermark(o, x, y, value);
}

/* ---- The splat --------------------------------------------------------------------------------- */

/* The sample of the bucket's first pixel nearest the cell centre: the unfiltered outputs' sample. */
static int32_t NearestCentre(const Bucket *bucket) {
  const BucketPixel *p = BucketPixelAt(bucket, bucket->x0, bucket->y0);
  int32_t best = 4096, index = 0;
  for (int32_t k = 0; k < bucket->samplesPerPixel; k++) {
    const int32_t c = (uint16_t)p->samples[k].subPixelIndex, cx = c % 64, cy = c / 64;
    const int32_t d = (32 - cy) * (32 - cy) + (32 - cx) * (32 - cx);
    if (d < best)
      best = d, index = k;
  }
  return index;
}

/* The clamped buffer positions of c - 2 ... hi + 2 (lo ... hi the bucket's span of the image
   positions, limit ... top its region's): position c's five neighbours are the five entries from
   c - lo on.  A neighbour is limited to the region and to the buffer (origin its first position,
   last its last index). */
static void NeighbourTable(int32_t lo, int32_t hi, int32_t limit, int32_t top, int32_t origin, int32_t last,
                           int32_t *out) {
  for (int32_t c = lo - 2; c <= hi + 2; c++) {
    int32_t v = (c < limit ? limit : (c > top ? top : c)) - origin;
    out[c - lo + 2] = v < 0 ? 0 : (v > last ? last : v);
  }
}

/* A filtered output of the splat with its tests made once a bucket. */
typedef struct SplatOutput {
  float *buffer;
  const RenderOutput *o;
  int32_t first;      /* the output's first channel in a value block */
  int32_t colour;     /* three components, else one */
  int32_t diagnostic; /* its colour made at the splat */
} SplatOutput;

static int32_t Diagnostic(const Bucket *bucket, const RenderOutput *o) {
  return o->type == 41 || (o->type == 27 && bucket->settings->imageBytes.row);
}

/* Output f's value in a sample's block with its diagnostic colour and watermark laid over it, or
   null when it adds nothing (zero in every component). */
static inline float *SplatValue(const Bucket *bucket, const SplatOutput *f, const BucketPixel *pixel, int32_t x,
                                int32_t y, float *block) {
  float *value = block + f->first;
  if (f->diagnostic)
    DiagnosticColour(bucket, f->o, pixel, x, y, value);
  if (!f->colour)
    return NotZero(value[0]) ? value : NULL;
  if (!AnyNotZero(value))
    return NULL;
  Watermark(f->o, x, y, value);
  return value;
}

/* A sample's weights (or a chain's summed weights; taps their non-zero ones) splatted into each
   filtered output and the weight plane, tap by tap. */
static __attribute__((noinline)) void SplatTaps(const Bucket *bucket, const SplatOutput *filtered, int32_t count,
                                                const BucketPixel *pixel, int32_t x, int32_t y, float *block,
                                                const float *weights, uint32_t taps, const int32_t *nc,
                                                const int32_t *nr, size_t rowFloats, float *const *plane) {
  for (int32_t i = 0; i < count; i++) {
    const SplatOutput *f = &filtered[i];
    const float *value = SplatValue(bucket, f, pixel, x, y, block);
    if (!value)
      continue;
    if (f->colour)
      SplatColour3(f->buffer, value, weights, taps, nc, nr, rowFloats);
    else
      SplatScalar(f->buffer, value[0], weights, taps, nc, nr, rowFloats);
  }
  SplatWeights(plane, weights, taps, nc, nr);
}

/*
** The same for one sample or chain.  A tap set that is the sample's own
** pixel alone (every cell of the box filter) adds there at once: the same
** products and sums as the walk over its one tap, without the walk (kept
** out of line, so that the pixel loop's values stay in registers).  plain:
** the one filtered output is a colour with neither a diagnostic colour nor
** a watermark (the common frame).  centreRow and centreWeights: the
** float offset and the weight plane row of the pixel's own row (nr[2]).
*/
static inline void SplatSample(const Bucket *bucket, const SplatOutput *filtered, int32_t count, int32_t plain,
                               const BucketPixel *pixel, int32_t x, int32_t y, float *block, const float *weights,
                               uint32_t taps, const int32_t *nc, const int32_t *nr, size_t rowFloats,
                               float *const *plane, size_t centreRow, float *centreWeights) {
  if (taps != CENTRE_ONLY) {
    SplatTaps(bucket, filtered, count, pixel, x, y, block, weights, taps, nc, nr, rowFloats, plane);
    return;
  }
  const float w = weights[CENTRE_TAP];
  const size_t at = centreRow + 3 * (size_t)nc[2];
  if (plain) {
    const float *value = block + filtered->first;
    if (AnyNotZero(value))
      AddWeighted3(filtered->buffer + at, w, value);
  } else {
    for (int32_t i = 0; i < count; i++) {
      const SplatOutput *f = &filtered[i];
      const float *value = SplatValue(bucket, f, pixel, x, y, block);
      if (value && f->colour)
        AddWeighted3(f->buffer + at, w, value);
      else if (value)
        f->buffer[at] += w * value[0];
    }
  }
  centreWeights[nc[2]] += w;
}

void BucketSplatSamples(Bucket *bucket) {
  const RenderSettings *s = bucket->settings;
  const BucketStore *store = (const BucketStore *)bucket->sampleStore;
  const int32_t outputs = s->outputCount < store->outputs ? s->outputCount : store->outputs;
  const size_t rowFloats = 3 * (size_t)(store->width + 2);
  const int32_t rows = bucket->y1 - bucket->y0 + 3, cols = bucket->x1 - bucket->x0 + 3;
  for (int32_t i = 0; i < outputs; i++)
    for (int32_t r = 0; r < rows; r++)
      memset(bucket->outputBuffers[i] + (size_t)r * rowFloats, 0, 3 * (size_t)cols * sizeof(float));
  for (int32_t r = 0; r < rows; r++)
    memset(store->weightRows[r], 0, (size_t)cols * sizeof(float));
  int32_t unfiltered = 0, count = 0;
  SplatOutput filtered[RENDER_MAX_OUTPUTS];
  for (int32_t i = 0; i < outputs; i++) {
    const RenderOutput *o = &s->outputs[i];
    unfiltered |= o->unfiltered != 0;
    if (!o->unfiltered && o->type != 19)
      filtered[count++] = {bucket->outputBuffers[i], o, o->firstChannel, o->components == 3, Diagnostic(bucket, o)};
  }
  const int32_t plain = count == 1 && filtered[0].colour && !filtered[0].diagnostic && !filtered[0].o->watermark;
  const int32_t centre = unfiltered ? NearestCentre(bucket) : 0;
  const int32_t n = bucket->samplesPerPixel;
  NeighbourTable(bucket->x0, bucket->x1, s->region[0], s->region[1], bucket->x0 - 1, s->bucketWidth + 1,
                 store->splatColumns);
  NeighbourTable(bucket->y0, bucket->y1, s->region[2], s->region[3], bucket->y0 - 1, s->bucketHeight + 1,
                 store->splatRows);
  int32_t lastCell = -1;
  uint32_t lastTaps = 0;
  float *const *plane = store->weightRows;
  const int32_t x0 = bucket->x0, x1 = bucket->x1, y0 = bucket->y0, y1 = bucket->y1;
  const int32_t *const columns = store->splatColumns, *const rowTable = store->splatRows;
  for (int32_t y = y0; y <= y1; y++) {
    const int32_t *nr = rowTable + (y - y0);
    const size_t centreRow = (size_t)nr[2] * rowFloats;
    float *const centreWeights = plane[nr[2]];
    BucketPixel *row = BucketPixelAt(bucket, x0, y);
    for (int32_t x = x0; x <= x1; x++) {
      const int32_t *nc = columns + (x - x0);
      BucketPixel *pixel = row + (x - x0);
      if (n == 1) {
        /* One sample a pixel makes no chains: its mark is left as it is.  A lone sample splats
           its cell's own weights: their taps are those of the last such cell more often than
           not. */
        const DeferredSample *d = pixel->samples;
        const int32_t cell = (uint16_t)d->subPixelIndex & 4095;
        const float *weights = s->filterWeights[cell];
        if (cell != lastCell)
          lastCell = cell, lastTaps = NonZeroTaps(weights);
        SplatSample(bucket, filtered, count, plain, pixel, x, y, d->leader ? d->leader->outputValues : d->outputValues,
                    weights, lastTaps, nc, nr, rowFloats, plane, centreRow, centreWeights);
      } else {
        for (int32_t k = 0; k < n; k++)
          pixel->samples[k].splatMark = 0;
        for (int32_t k = 0; k < n; k++) {
          DeferredSample *d = &pixel->samples[k];
          if (d->splatMark)
            continue;
          const int32_t cell = (uint16_t)d->subPixelIndex & 4095;
          const float *weights = s->filterWeights[cell];
          uint32_t taps;
          float summed[TAPS];
          if (d->chainNext) {
            memcpy(summed, weights, sizeof summed);
            for (DeferredSample *m = d->chainNext; m; m = m->chainNext) {
              const float *mw = s->filterWeights[(uint16_t)m->subPixelIndex & 4095];
              for (int32_t t = 0; t < TAPS; t++)
                summed[t] += mw[t];
              m->splatMark = 1;
            }
            weights = summed;
            taps = NonZeroTaps(summed);
          } else {
            if (cell != lastCell)
              lastCell = cell, lastTaps = NonZeroTaps(weights);
            taps = lastTaps;
          }
          d->splatMark = 1;
          SplatSample(bucket, filtered, count, plain, pixel, x, y, d->leader ? d->leader->outputValues : d->outputValues,
                      weights, taps, nc, nr, rowFloats, plane, centreRow, centreWeights);
        }
      }
      if (unfiltered) {
        DeferredSample *d = &pixel->samples[centre];
        float *block = d->leader ? d->leader->outputValues : d->outputValues;
        for (int32_t i = 0; i < outputs; i++) {
          const RenderOutput *o = &s->outputs[i];
          if (!o->unfiltered || o->type == 19)
            continue;
          float *value = block + o->firstChannel;
          DiagnosticColour(bucket, o, pixel, x, y, value);
          if (o->components == 3) {
            Watermark(o, x, y, value);
            if (AnyNotZero(value))
              BucketAddCentreColour3(bucket->outputBuffers[i], value, nc, nr, rowFloats);
          } else if (NotZero(value[0])) {
            BucketAddCentreScalar(bucket->outputBuffers[i], value[0], nc, nr, rowFloats);
          }
        }
      }
    }
  }
  /* One add a bucket: a per-pixel add on the shared line stalls every worker. */
  const int64_t pixels = (int64_t)(bucket->y1 - bucket->y0 + 1) * (int64_t)(bucket->x1 - bucket->x0 + 1);
  if (pixels > 0)
    __atomic_add_fetch(&gRSrv.pixelCounter, pixels, __ATOMIC_RELAXED);
}

/* ---- Into the frame buffer ------------------------------------------------------------------- */

/* The shown output's frame pixels of the rectangle into the progress image, a row at a time. */
static void ShowProgress(XObject job, const RenderSettings *s, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                         float scale) {
  const int32_t shown = gRSrv.progressOutput;
  if (!gRSrv.progressImage || RenderSlaveMode() || shown < 0 || shown >= s->outputCount || x1 < x0)
    return;
  const int32_t three = s->outputs[shown].components == 3;
  float row[3 * (SHOW_CHUNK)];
  for (int32_t y = y0; y <= y1; y++)
    for (int32_t xa = x0; xa <= x1; xa += SHOW_CHUNK) {
      const int32_t n = x1 - xa + 1 < SHOW_CHUNK ? x1 - xa + 1 : SHOW_CHUNK;
      int32_t have = 0;
      for (; have < n; have++) {
        const float *p = BucketFramePixel(shown, xa + have, y);
        if (!p)
          break;
        float *c = row + 3 * have;
        c[0] = p[0] * scale, c[1] = (three ? p[1] : p[0]) * scale, c[2] = (three ? p[2] : p[0]) * scale;
      }
      ProgressImageSetRow(job, xa, y, have, row);
      if (have < n)
        return;
    }
}

/* The written rectangle: the bucket and its apron, limited to the region. */
typedef struct Written {
  int32_t xa, xb, ya, yb;
} Written;

static Written WrittenArea(const Bucket *bucket) {
  const RenderSettings *s = bucket->settings;
  Written w;
  w.ya = bucket->y0 - 1 > s->region[2] ? bucket->y0 - 1 : s->region[2];
  w.yb = bucket->y1 + 1 < s->region[3] ? bucket->y1 + 1 : s->region[3];
  w.xa = bucket->x0 - 1 > s->region[0] ? bucket->x0 - 1 : s->region[0];
  w.xb = bucket->x1 + 1 < s->region[1] ? bucket->x1 + 1 : s->region[1];
  return w;
}

/*
** Adds the bucket's buffers into the frame over columns xa ... xb of rows
** ya ... yb, output by output: the bucket's buffer and weight plane run
** along each row, and so does a built-in frame buffer's row; any other frame
** buffer is asked pixel by pixel.  Each frame pixel takes one add per
** output, so the order of the rows changes no sum.
*/
static void AddRect(const Bucket *bucket, int32_t ya, int32_t yb, int32_t xa, int32_t xb) {
  const RenderSettings *s = bucket->settings;
  const float passes = (float)(s->passCount > 0 ? s->passCount : 1);
  const float share = 1.0f / passes;
  const int32_t normalised = s->filter == 3 || s->filter == 4;
  const BucketStore *store = (const BucketStore *)bucket->sampleStore;
  const int32_t outputs = s->outputCount < store->outputs ? s->outputCount : store->outputs;
  if (xa > xb || ya > yb)
    return;
  for (int32_t i = 0; i < outputs; i++) {
    const RenderOutput *o = &s->outputs[i];
    if (o->type == 19 || !gRSrv.outputBuffers[i])
      continue;
    const int32_t components = o->components;
    const int32_t weighed = normalised && !o->unfiltered;
    for (int32_t y = ya; y <= yb; y++) {
      const int32_t apronRow = y == bucket->y0 - 1 || y == bucket->y1 + 1;
      const float *b = BucketBufferAt(bucket, i, xa, y);
      const float *weights = SplatWeightAt(bucket, xa, y);
      int32_t run = 0, stride = 0;
      float *row = RenderBufferRow(gRSrv.outputBuffers[i], xa, y, &run, &stride);
      int32_t x = xa;
      if (!weighed && components == 3) {
        /* The frame row's own pixels at once: a factor of 1 leaves each product as it is. */
        const int32_t along = xb - xa + 1 < run ? xb - xa + 1 : run;
        if (stride == 3) {
          /* Packed pixels: the row and the bucket's buffer run as one array of floats, four at
             a time (the same product and sum for each float). */
          const int32_t floats = 3 * along;
          BucketAddScaledFloats(row, b, floats, share);
          b += floats > 0 ? floats : 0;
        } else {
          for (int32_t k = 0; k < along; k++, b += 3) {
            float *p = row + (size_t)k * (size_t)stride;
            p[0] += b[0] * share, p[1] += b[1] * share, p[2] += b[2] * share;
          }
        }
        x += along > 0 ? along : 0;
      }
      for (; x <= xb; x++, b += 3) {
        float f = 1.0f;
        if (weighed) {
          const int32_t apron = apronRow || x == bucket->x0 - 1 || x == bucket->x1 + 1;
          const float weight = weights[x - xa];
          /* A pixel without weight has no value (no division by zero). */
          f = apron || weight == 0.0f ? 0.0f : 1.0f / weight;
          if (f == 0.0f)
            continue;
        }
        float *p = x - xa < run ? row + (size_t)(x - xa) * (size_t)stride : BucketFramePixel(i, x, y);
        if (components == 3) {
          p[0] += b[0] * share * f, p[1] += b[1] * share * f, p[2] += b[2] * share * f;
          continue;
        }
        for (int32_t k = 0; k < components; k++)
          p[k] += b[k] * share * f;
      }
    }
  }
}

/* The pixels only this bucket writes: rows y0 + 1 ... y1 - 1, columns x0 + 1 ... x1 - 1. */
static int32_t OwnRows(const Bucket *b, int32_t *ya, int32_t *yb, int32_t *xa, int32_t *xb) {
  *ya = b->y0 + 1, *yb = b->y1 - 1, *xa = b->x0 + 1, *xb = b->x1 - 1;
  return *ya <= *yb && *xa <= *xb;
}

void BucketFrameAddOwn(Bucket *bucket) {
  BucketSplatSamples(bucket);
  int32_t ya, yb, xa, xb;
  if (OwnRows(bucket, &ya, &yb, &xa, &xb))
    AddRect(bucket, ya, yb, xa, xb);
}

/* The written rectangle less the own pixels: the rows above and below them whole, then the
   columns beside them. */
void BucketFrameAddShared(XObject job, Bucket *bucket) {
  const Written w = WrittenArea(bucket);
  int32_t ya, yb, xa, xb;
  if (OwnRows(bucket, &ya, &yb, &xa, &xb)) {
    AddRect(bucket, w.ya, ya - 1, w.xa, w.xb);
    AddRect(bucket, yb + 1, w.yb, w.xa, w.xb);
    AddRect(bucket, ya, yb, w.xa, xa - 1);
    AddRect(bucket, ya, yb, xb + 1, w.xb);
  } else {
    AddRect(bucket, w.ya, w.yb, w.xa, w.xb);
  }
  const RenderSettings *s = bucket->settings;
  const float passes = (float)(s->passCount > 0 ? s->passCount : 1);
  ShowProgress(job, s, w.xa, w.ya, w.xb, w.yb, passes / (float)(s->framePass + 1));
  bucket->globalSample = -1;
  BucketRedrawOutlines(job);
}

void BucketWriteToFrame(XObject job, Bucket *bucket) {
  BucketDebugLine("BucketWriteToFrame (%d,%d)\n", (int)bucket->row, (int)bucket->column);
  BucketHeapNote("BWTF A");
  BucketFrameAddOwn(bucket);
  BucketFrameAddShared(job, bucket);
  BucketHeapNote("BWTF Z");
}

void BucketBlendToFrame(XObject job, Bucket *bucket) {
  const RenderSettings *s = bucket->settings;
  const BucketStore *store = (const BucketStore *)bucket->sampleStore;
  const int32_t outputs = s->outputCount < store->outputs ? s->outputCount : store->outputs;
  for (int32_t y = bucket->y0; y <= bucket->y1; y++)
    for (int32_t x = bucket->x0; x <= bucket->x1; x++) {
      const uint32_t c = bucket->counterRows ? bucket->counterRows[y - bucket->y0][x - bucket->x0] : 0;
      /* A pixel that took no samples keeps the frame's value. */
      if (c == 0)
        continue;
      float *total = s->imageWork.row ? &((float *)s->imageWork.row[y])[x] : NULL;
      const float m = (total ? *total : 0.0f) + (float)c;
      if (total)
        *total = m;
      for (int32_t i = 0; i < outputs; i++) {
        const RenderOutput *o = &s->outputs[i];
        float *b = BucketBufferAt(bucket, i, x, y);
        float *p = BucketFramePixel(i, x, y);
        for (int32_t k = 0; k < o->components; k++) {
          b[k] /= (float)c;
          if (o->clampValue != 0.0f)
            b[k] = b[k] < 0.0f ? 0.0f : (b[k] > o->clampValue ? o->clampValue : b[k]);
          if (p)
            p[k] += (b[k] - p[k]) * (float)c / m;
        }
      }
    }
  ShowProgress(job, s, bucket->x0, bucket->y0, bucket->x1, bucket->y1, 1.0f);
  bucket->globalSample = -1;
  BucketRedrawOutlines(job);
}

int32_t FrameBufferImageFormat(const RenderSettings *s) {
  if (s->outputCount > 2)
    return -1;
  switch (s->outputChannels) {
  case 1:
    return IMAGE_GREYFP;
  case 3:
    return IMAGE_RGBFP;
  case 4:
    for (int32_t i = 0; i < s->outputCount; i++)
      if (s->outputs[i].type == 1)
        return IMAGE_RGBAFP;
    return -1;
  default:
    return -1;
  }
}
