/*
** The bucket renderer (library orvan1804, unit bucket): the job a render
** worker runs for one bucket of a frame pass, and the write-outs of a
** finished bucket.
**
** A frame pass gives its worker pool RenderWork as the item function and
** the render job as the pool's data, and one BucketWorkItem (orvan's
** render driver records, rsrv/rsrvint.h) per bucket as the items.  Each
** worker renders with its own Bucket, taken from the driver's bucket array
** by the worker's index in the pool; the array and the Buckets' sample
** storage (BucketAllocSamples) are made before the first pass.
**
** Threads: the stages of a bucket run on its worker without locks; the
** write-outs run under the render service's bucket work lock, one bucket
** at a time; progress-image writes take the progress image lock under it
** (never the reverse).
*/
#ifndef ORVAN_BUCKET_H
#define ORVAN_BUCKET_H

#include <stdint.h>

#include <brevik/workq.h>
#include <brevik/xcom.h>
#include <talmor/render_records.h>

#include "orvan/export.h"

ORVAN_BEGIN_DECLS

typedef struct BucketWorkItem BucketWorkItem;

/*
** RenderWork (worker pool, work item, result word (not read), render job):
** the item function of a frame pass's pool.  Places the worker's Bucket on
** the item's tile; a tile inside the render region is rendered
** (RenderBucket), one outside it is done at once.  Unless the render was
** aborted or the item is already done, marks the item done (state 2, off
** the batch work list) under the bucket work lock.  No result; a failure
** inside the bucket's stages aborts the render (RenderAbort) and keeps its
** code as the frame's failure code.  Arms nothing of the caller's.
*/
ORVAN_API void RenderWork(RWorker worker, void *item, intptr_t *result, void *job);

/*
** RenderBucket (render job or null, bucket, worker pool, work item): the
** bucket pipeline for the item's rectangle (the bucket is placed already):
** the camera samples, the shading stages, and the write-out under the
** bucket work lock.  A cancelled bucket (item done by another party, or
** the render aborted) writes nothing.  A failure raised by a stage is
** caught here: the render is aborted, the code kept as the frame's failure
** code and bucket-end reports 0x80000007.  No result.
*/
ORVAN_API void RenderBucket(XObject job, Bucket *bucket, RWorker worker, BucketWorkItem *item);

/*
** The write-outs of a finished bucket, called with the bucket work lock
** held.  BucketWriteToFrame (job or null, bucket): splats the bucket's
** samples through the pixel filter and adds them into the frame buffer's
** output buffers, then shows the written pixels in the progress image.
** BucketBlendToFrame (job or null, bucket): the running mean per pixel of
** the path-traced render type.  BucketWriteToFile (job, bucket, item): the
** bucket into a bucket file (not yet complete: raises 0x80000001).
** Failures raise into the caller's frame.
*/
ORVAN_API void BucketWriteToFrame(XObject job, Bucket *bucket);
ORVAN_API void BucketBlendToFrame(XObject job, Bucket *bucket);
ORVAN_API void BucketWriteToFile(XObject job, Bucket *bucket, BucketWorkItem *item);

/*
** BucketAllocSamples (bucket): the bucket's pixel rows, samples, output
** blocks, per-pixel counters and output buffers for its settings (bucket
** width and height, samples per pixel, outputs), zero-filled; frees what
** it held before.  Needs bucket->settings.  Allocation failures raise
** 0x80000002 into the caller's frame, leaving what was made for
** BucketFreeSamples.  BucketFreeSamples (bucket): frees them; null or
** twice: nothing.
*/
ORVAN_API void BucketAllocSamples(Bucket *bucket);
ORVAN_API void BucketFreeSamples(Bucket *bucket);

ORVAN_END_DECLS

#endif
