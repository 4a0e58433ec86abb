/*
** Render jobs, render settings and buckets (unit rndjob).
**
** Not yet complete: only the fields of the render settings and of the
** bucket record that shading code reads are here so far, and a sample
** vector reaches no bucket yet (SVGetBucket answers null).  The render
** jobs complete the records and the function in place; the fields named
** here keep their names.
*/
#ifndef TALMOR_RNDJOB_H
#define TALMOR_RNDJOB_H

#include <stdint.h>

#include <brevik/ord.h>

#include "talmor/export.h"
#include "talmor/svec.h"

/* Render flags that texture layers test. */
#define RENDERf_EFFECT_HIDDEN 0x00800000u /* run the layers whose effect flags hold 0x80 */
#define RENDERf_OUTPUT_MASKS  0x40000000u /* output masks wanted */
#define RENDERf_SUBPIXEL      0x80000000u /* sub-pixel sample positions */

/* The settings of the render a bucket works for (not yet complete). */
typedef struct RenderSettings {
  int32_t width, height;     /* frame size in pixels */
  int32_t upAxis;            /* 0, 1 or 2: the scene's up axis */
  int32_t renderMode;        /* below 5, displacement is clamped to maxDisp */
  int32_t cacheTangentBasis; /* non-zero: buckets carry the sample's tangent basis */
  uint32_t renderFlags;      /* RENDERf_... */
} RenderSettings;

/*
** The output-mask values of one sample: per render output item, the mask
** value recorded for it (not yet complete: a fixed list, entries beyond
** BUCKET_OUTPUT_MASKS are dropped).
*/
#define BUCKET_OUTPUT_MASKS 16
typedef struct BucketOutputMasks {
  int32_t count;
  struct {
    void *item;  /* the render output item */
    float value; /* its mask value for the current sample */
  } entry[BUCKET_OUTPUT_MASKS];
} BucketOutputMasks;

/* One render worker's state (not yet complete). */
typedef struct Bucket {
  RenderSettings *settings;  /* the render in force */
  int32_t pixelX, pixelY;    /* the pixel being rendered: column and row */
  float subPixelX, subPixelY; /* the sample's place in the pixel */
  int32_t rayDepth;          /* the current ray level; -1 with no ray in flight */
  int32_t vectorDepth;       /* depth of the sample-vector stack */
  float basisT[3], basisB[3], basisN[3]; /* the sample's tangent basis, when cached */
  int32_t basisSign;         /* the cached basis is left-handed */
  void *nodalEvaluator;      /* the nodal evaluator in force */
  Ord nodalEvaluators;       /* every nodal evaluator of the render */
  int32_t nodalSubKey;
  BucketOutputMasks outputMasks; /* the current sample's output masks */
} Bucket;

TALMOR_BEGIN_DECLS

/*
** SVGetBucket: the bucket rendering the sample in the vector, or null.
** Safe on any vector (a vector without the bucket's packet has none).
** Not yet complete: null for every vector.
*/
TALMOR_API Bucket *SVGetBucket(GV *vector);

/*
** BucketSetOutputMask: records value as the current sample's output mask
** for the render output item, replacing a value recorded before for it.
** Takes a bucket (null: nothing) and the item.  No result; a full list
** drops the value.  Arms nothing.
** BucketMergeOutputMasks: merges the bucket's current list into saved by
** weight: a value v of the current list moves saved's value s for the
** same item to s + weight x (v - s), an item saved lacks is added as
** weight x v.  saved is then the merged list; the bucket is unchanged.
** Not yet complete: "Render buckets, frames and cameras: ..." completes
** both against the buckets' own output-mask store.
*/
TALMOR_API void BucketSetOutputMask(Bucket *bucket, void *item, float value);
TALMOR_API void BucketMergeOutputMasks(Bucket *bucket, BucketOutputMasks *saved, float weight);

/*
** RenderEnvSphereIsEnabled: non-zero when environment spheres are enabled
** (texture-locator changes then update the environments).
** RenderWatermarkingIsEnabled: non-zero when watermarking of render
** outputs is on.
** Not yet complete: both answer 0; "Render jobs and settings: ..."
** completes them from the application's render flags.
*/
TALMOR_API int32_t RenderEnvSphereIsEnabled(void);
TALMOR_API int32_t RenderWatermarkingIsEnabled(void);

TALMOR_END_DECLS

#endif
