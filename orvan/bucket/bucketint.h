/*
** Private declarations of the bucket renderer: the debug channels, the
** addressing of a bucket's pixels, samples and buffers, and the storage
** record behind them.
*/
#ifndef ORVAN_BUCKETINT_H
#define ORVAN_BUCKETINT_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <atomic>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/mt.h>
#include <brevik/sysinfo.h>
#include <talmor/raytrace.h>
#include <talmor/render_records.h>
#include <talmor/rndjob.h>
#include <talmor/svpacket.h>

#include "../../talmor/rndr/geocache_private.h"
#include "orvan/bucket.h"
#include "rsrv/rsrvint.h"

/* The debug channels: -1 until DBtest was asked, then its answer. */
enum { BUCKET_CHANNEL_REND, BUCKET_CHANNEL_HEAP, BUCKET_CHANNELS };
int32_t BucketChannelOn(int32_t channel);

/* A "debugRendC" line with the "[%6.2f | %d] " prefix (run time, line counter). */
void BucketDebugLine(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* The two "validateHeap" marker lines of a note: "Validating heap (tag)..." and
   "...heap valid at (tag)"; no check is made. */
void BucketHeapNote(const char *tag);

/* The storage behind a bucket's pixel rows, made by BucketAllocSamples. */
typedef struct BucketStore {
  int32_t width, height;     /* bucket width and height it was made for */
  int32_t samples;           /* samples per pixel */
  int32_t blockFloats;       /* floats of one output block */
  int32_t valueCapacity;     /* per-hit values a sample's value list holds */
  int32_t pairCapacity;      /* floats of a sample's pair list */
  int32_t outputs;           /* output buffers made */
  size_t planeFloats;        /* floats of one output buffer */
  BucketPixel *pixels;       /* width x height */
  BucketPixel **rows;        /* height */
  DeferredSample *records;   /* width x height x samples */
  float *blocks;             /* records x blockFloats */
  float *values;             /* records x valueCapacity */
  float *pairs;              /* records x pairCapacity */
  uint32_t *counters;        /* width x height */
  uint32_t **counterRows;
  float *planes;             /* outputs x planeFloats */
  float *weights;            /* the splat weight plane: (height + 2) x (width + 2) */
  float **weightRows;        /* height + 2 */
  float *triples;            /* 3 x RENDER_MAX_OUTPUTS */
  float *scratch;            /* BUCKET_SCRATCH_FLOATS */
} BucketStore;

#define BUCKET_SCRATCH_FLOATS 64

/* The pixel (x, y) of the rectangle (image coordinates). */
static inline BucketPixel *BucketPixelAt(const Bucket *b, int32_t x, int32_t y) {
  return &b->pixelRows[y - b->y0][x - b->x0];
}

/* Pixel (x, y) of output i's buffer (apron included: x0 - 1 ... x1 + 1). */
static inline float *BucketBufferAt(const Bucket *b, int32_t i, int32_t x, int32_t y) {
  const BucketStore *s = (const BucketStore *)b->sampleStore;
  return b->outputBuffers[i] + 3 * ((size_t)(y - b->y0 + 1) * (size_t)(s->width + 2) + (size_t)(x - b->x0 + 1));
}

/* The weight plane's pixel, addressed like a bucket buffer.  The plane is the
   bucket's own, so that workers splat at once without a lock. */
static inline float *SplatWeightAt(const Bucket *b, int32_t x, int32_t y) {
  const BucketStore *s = (const BucketStore *)b->sampleStore;
  return s->weightRows[y - b->y0 + 1] + (x - b->x0 + 1);
}

/* The value block a sample's values are read from: its leader's, else its own. */
static inline const float *SampleValues(const DeferredSample *d) {
  return d->leader ? d->leader->outputValues : d->outputValues;
}

/* The render type a bucket runs: 2, 3, 5 or 6. */
static inline int32_t BucketRenderType(const Bucket *b) { return b->settings->renderType; }

/* A surface's own coarse-rate limit (its "surfFlags" shading rate). */
static inline float SurfaceCoarseLimit(const GeoSurface *s) {
  float rate;
  memcpy(&rate, &s->sfValues[0], sizeof rate);
  return rate;
}

/* The stages and their helpers that other files of the unit share. */
void BucketLoadHit(Bucket *bucket, GV *vector, const DeferredSample *q, float footprint);
void BucketShadeMiss(Bucket *bucket, GV *vector, BucketPixel *pixel, int32_t u, float missThreshold,
                     int32_t useHash);
void BucketApplyClip(Bucket *bucket, GV *vector, const float clip[4]);
void BucketSampleClip(Bucket *bucket, int32_t x, int32_t y, float clip[4]);
void BucketFinishSample(Bucket *bucket, GV *vector, BucketPixel *pixel, DeferredSample *u);
GV *BucketShadingLevel(Bucket *bucket);
void BucketClearPixelState(Bucket *bucket, BucketPixel *pixel);

/*
** The write-out to the frame in two steps (BucketWriteToFrame runs both):
** BucketFrameAddOwn, without a lock, splats the samples into the bucket's
** own buffers and adds the pixels that no other bucket writes (the
** rectangle less its border rows and columns) into the frame buffer;
** BucketFrameAddShared, under the bucket work lock, adds the border and
** the apron (the pixels that neighbouring buckets write too) and shows
** the written pixels in the progress image.
*/
void BucketFrameAddOwn(Bucket *bucket);
void BucketFrameAddShared(XObject job, Bucket *bucket);

#endif
