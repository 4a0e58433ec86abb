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
enum { BUCKET_CHANNEL_REND, BUCKET_CHANNEL_HEAP, BUCKET_CHANNEL_ICPF, BUCKET_CHANNELS };
int32_t BucketChannelOn(int32_t channel);

/* A "debugRendC" line with the "[%6.2f | %d] " prefix (run time, line counter). */
void BucketDebugLine(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* The two "validateHeap" marker lines of a note: "Validating heap (tag)..." and
   "...heap valid at (tag)"; no check is made. */
void BucketHeapNote(const char *tag);

/*
** The pre-passes' worker buckets (photons.cpp): PrepassPrepareWorkers
** fills every worker bucket's sample vectors not filled yet (raising as
** BucketFillSampleVectors does) and resets its sample state (the camera set up again
** without motion blur) and pushes a fresh ray level with the ray flags;
** PrepassReleaseWorkers pops it again (an armed action: raises nothing).
** PrepassAwait (job, pool, name) waits for the pool's workers, reporting
** progress every 63 ms; after an abort it waits for them without limit,
** with the "name aborted/failed" lines on "debugRendC".
*/
void PrepassPrepareWorkers(const RenderSettings *s, uint32_t rayFlags);
void PrepassReleaseWorkers(void);
void PrepassAwait(XObject job, RWorker pool, const char *name);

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
  int32_t *splatColumns;     /* width + 4: the splat's clamped buffer column of x0 - 2 + k */
  int32_t *splatRows;        /* height + 4: the same for rows */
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

/* The frame buffer pixel (x, y) of output i, or null without a buffer. */
static inline float *BucketFramePixel(int32_t i, int32_t x, int32_t y) {
  typedef float *(*PixelFn)(XObject, int32_t, int32_t);
  XObject rb = gRSrv.outputBuffers[i];
  return rb ? XCOM_METHOD(rb, RENDERBUFFER_SLOT_PIXEL, PixelFn)(rb, x, y) : NULL;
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

/* The packets of a shading stage's vector that its samples read and clear. */
typedef struct StagePackets {
  SVPktGeometry *geometry;
  SVPktPosition *position;
  SVPktSurfNormal *normal;
  SVPktParticle *particle;
  SVPktDriver *driver;
  SVPktFacet *facet;
  SVPktRay *ray;
  SVPktClip *clip;
  SVPktParms *parms;
  SVPktParmsRecolor *recolor;
  SVPktShadeOutput *output;
  SVPktShadeComponents *components;
  SVPktShadeOpacity *opacity;
} StagePackets;

/* The stages and their helpers that other files of the unit share. */
void BucketLoadHit(Bucket *bucket, GV *vector, const DeferredSample *q, float footprint);
/* The hit of record q into the stage's packets (BucketLoadHit with the packets found); the facet
   packet only where shading may read it. */
void BucketLoadRecord(Bucket *bucket, const StagePackets *packets, const DeferredSample *q, float footprint);
void BucketShadeMiss(Bucket *bucket, GV *vector, BucketPixel *pixel, int32_t u, float missThreshold,
                     int32_t useHash);
void BucketApplyClip(Bucket *bucket, GV *vector, const float clip[4]);
void BucketSampleClip(Bucket *bucket, int32_t x, int32_t y, float clip[4]);
void BucketFinishSample(Bucket *bucket, GV *vector, BucketPixel *pixel, DeferredSample *u);
/* SampleShade with the vector's shade output packet found (output). */
void BucketSampleShade(Bucket *bucket, GV *vector, const SVPktShadeOutput *output, const RenderSettings *s,
                       DeferredSample *d, int32_t vdFlags);
GV *BucketShadingLevel(Bucket *bucket);
/* The time of sample k of pixel (x, y) under motion blur (field rendering
   included) into the bucket, the camera placed there; nothing without blur. */
void BucketSampleTime(Bucket *bucket, int32_t x, int32_t y, int32_t k);
void BucketClearPixelState(Bucket *bucket, BucketPixel *pixel);

/*
** One path of the path-traced render type, per pixel sample.  Its current
** ray and hit live in the pixel's DeferredSample, which every bounce
** overwrites.  kind is the output type its contributions are written under
** (0 colour only, 3 direct and 4 indirect diffuse, 6 specular, 7
** reflection, 8 transparency, 9 subsurface, 10 luminosity); rayFlags are
** the flags of its next ray.
*/
typedef struct PathRecord {
  BucketPixel *pixel;
  DeferredSample *sample;
  const void *lightEntry;    /* this bounce's light (a LightSourceRecord or the environment marker), or null */
  float throughput[3];
  float absorption[3];       /* per channel, of the medium the path is in */
  float albedo[3];           /* the camera hit's diffuse colour under demodulation */
  float lightDiffuse[3], lightSpecular[3], lightTotal[3];
  float lightDirection[3];
  float density;             /* of the last sampled direction */
  float refraction;          /* index of the medium the path is in */
  float alpha;
  float lightDistance;
  int32_t done;
  int32_t x, y;
  int32_t sampleNumber;
  int32_t seed;              /* the path's own NextRandom state */
  int32_t kind;
  uint32_t rayFlags;
  int32_t lightCastsShadows; /* the chosen light casts shadows */
  void *lightItem;           /* the chosen light's output source item (CineItem) */
  void *shadowLight;         /* the chosen light, whose links its shadow ray follows; null for the environment */
} PathRecord;

#define PATH_RAY_CAMERA       0x10181u
#define PATH_RAY_DIFFUSE      0x100885u
#define PATH_RAY_SPECULAR     0x40887u
#define PATH_RAY_TRANSPARENCY 0x8088fu
#define PATH_RAYf_DIFFUSE     0x100000u /* sampled from a diffuse or subsurface lobe */
#define PATH_RAYf_SPECULAR    0x40000u  /* sampled from a specular lobe */

/* The path tracer's two steps of a bounce that its files share. */
void BeginPixelSample(PathRecord *path, Bucket *bucket);
void AccumulateContribution(PathRecord *path, Bucket *bucket, float colour[3], int32_t kind, int32_t depthKey,
                            const void *source);
/* The hit of a live path at bounce d: shading, emission, the next lobe and
   one light sample (pathvertex.cpp); envItem is the environment's item,
   the source of environment light samples. */
void PathVertexShade(PathRecord *path, Bucket *bucket, GV *vector, int32_t d, void *envItem);
static inline float PathLuminance(const float c[3]) { return 0.3f * c[0] + 0.59f * c[1] + 0.11f * c[2]; }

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
