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

#include <brevik/image.h>
#include <brevik/workq.h>
#include <brevik/xcom.h>
#include <talmor/render_records.h>
#include <talmor/svpacket.h>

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
** the path-traced render type.  Failures raise into the caller's frame.
*/
ORVAN_API void BucketWriteToFrame(XObject job, Bucket *bucket);
ORVAN_API void BucketBlendToFrame(XObject job, Bucket *bucket);

/*
** Bucket files.  BucketWriteToFile (job, bucket, work item): the write-out
** when the settings' bucket-file flag is on, under the bucket work lock.
** Splats the samples (not for render type 3), shows the rectangle's shown
** output in the progress image (divided by the frame pass count so far),
** then writes every output's rows y0 - 1 ... y1 + 1 of columns x0 - 1 ...
** x1 + 1 as big-endian floats (filters 3 and 4: divided by the weight
** plane, the apron 0).  With the item's memory-stream flag into a read
** stream left in the item's stream slot (the reader destroys it);
** otherwise into the data file named as talmor's RenderBucketFileName
** (on a network slave "bkt%04d%04d.tmp" in network slot 0's shared
** folder), written under a temporary name and renamed, beside the empty
** size file.  A name, size file, open, write, close or rename that fails
** raises its code (0x80000017, or the stream's 0x84000001) into the
** caller's frame after failing the job's saving with the reason; the
** temporary file is removed.  Nothing else is armed.
** BucketFileOpenWrite (grid row, grid column, settings): makes the size
** file and opens the data file of that bucket for writing under its own
** name; null when it cannot be opened.
** BucketReadToFrame (job or null, grid row, grid column, stream or null):
** adds a bucket file (without a stream: "bkt%04d%04d.tmp" of the network
** cache folder, deleted after reading) into the frame buffer and shows it
** in the progress image.  BucketReadFromFile (job or null, settings, grid
** row, grid column, local flag, stream or null): only shows it; the file
** (the stored-frame index's, or a copy from the network cache folder) is
** kept unless it was refused.  Both take the stream and destroy it; 1 on
** success or for a cell outside the region, 0 when the file cannot be
** opened or does not hold exactly the rasters of the cell cut to the
** region (shorter or longer: refused before anything is added or shown;
** a file opened here is then deleted), with a message on the render trace
** and in the render log entry.  The caller
** holds the bucket work lock when workers run beside them.
** BucketEdgeWeights (settings, local flag, edge out, corner out): for
** filters 1 and 2 the reciprocal sums of the filter weights of the upper
** three rows (edge) and of their left three columns (corner) over the
** pixel pattern's samples (worker 0's first pixel, or with the local
** flag the fixed pattern of the sample count); 1 and 1 otherwise.
*/
typedef struct StrmRead StrmRead;
typedef struct StrmWrite StrmWrite;
ORVAN_API void BucketWriteToFile(XObject job, Bucket *bucket, BucketWorkItem *item);
ORVAN_API StrmWrite *BucketFileOpenWrite(int32_t row, int32_t column, const RenderSettings *settings);
ORVAN_API int32_t BucketReadToFrame(XObject job, int32_t row, int32_t column, StrmRead *stream);
ORVAN_API int32_t BucketReadFromFile(XObject job, const RenderSettings *settings, int32_t row, int32_t column,
                                     int32_t local, StrmRead *stream);
ORVAN_API void BucketEdgeWeights(const RenderSettings *settings, int32_t local, float *edge, float *corner);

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

/*
** The stages of a bucket, each on the worker that owns it (no locks).
** TracePrimaryRays / TracePrimaryRayBatch (bucket, item): one camera ray
** per sample of every pixel of the rectangle, one at a time or in ray
** batches of the settings' batchSize; each sample's record gets its
** origin, direction, time, sub-pixel code and ray word, and for a hit what
** the ray hit.  The rows stop early when the item is done or the render
** aborted.  SetSampleSubpixel (bucket): the sub-pixel offsets and code of
** the bucket's current sample index.  BucketResetPixels (bucket): clears
** the rectangle's pixels before a sampling pass.
** BucketCoarseShade (bucket): shades every pixel's samples in merged
** groups.  BucketMarkEdges (bucket): marks the pixels whose sums differ
** from a neighbour's; BucketFineShade (bucket): shades the marked pixels
** again, merging only inside each pixel.  BucketContourLines (bucket):
** for every output with contour lines on, probes each pixel with a ring
** of camera rays (a second, thinner ring past the fade start) and blends
** the output's contour colour into the pixel's samples by the share of
** probes that meet another surface or a crease; nothing without such an
** output.  RenderLightTransport (bucket, item): path-traces
** the rectangle (render type 3): every sample of every pixel through up
** to 64 bounces, its contributions summed into the bucket buffers and
** the per-pixel sample counts raised; stops early, the bucket partial,
** when the item is done or the render aborted.  The caller has placed
** the bucket, reset its pixels, set the time to 0 and set up the camera.
** Its path array is freed by an armed action, also when a failure (out
** of memory) raises into the caller's frame.  BakeRasterizeSurface
** (bucket, surface): for the bake render types, scan-converts every
** triangle of a bakeable surface (one with a Tableau element the bake
** accepts and a UV pair among its vertex values; a group's children in
** its place) through its UVs into the bucket: texel x of row y takes the
** sample at raster x = (sub-pixel x - 0.5) + width (u - u0) / (u1 - u0),
** y = (sub-pixel y - 0.5) + height (v1 - v) / (v1 - v0), filled from
** trunc(left) + 1 to trunc(right) of each row's span where the pixel mask
** allows; each covered texel's sample gets the world position, normals and
** vertex values there (a later triangle overwrites an earlier one; a
** stencil of 0.5 or more leaves it).  Segments are displaced, furred and
** optimised on first use.  BucketEnumerateBakeSurfaces (bucket): the bake surfaces
** into the bucket.  Failures of the shading code raise into the caller's
** frame.
*/
ORVAN_API void TracePrimaryRays(Bucket *bucket, BucketWorkItem *item);
ORVAN_API void TracePrimaryRayBatch(Bucket *bucket, BucketWorkItem *item);
ORVAN_API void SetSampleSubpixel(Bucket *bucket);
ORVAN_API void BucketResetPixels(Bucket *bucket);
ORVAN_API void BucketCoarseShade(Bucket *bucket);
ORVAN_API void BucketMarkEdges(Bucket *bucket);
ORVAN_API void BucketFineShade(Bucket *bucket);
ORVAN_API void BucketContourLines(Bucket *bucket);
ORVAN_API void RenderLightTransport(Bucket *bucket, BucketWorkItem *item);
ORVAN_API void BakeRasterizeSurface(Bucket *bucket, struct GeoSurface *surface);
/*
** BakeShadeFilter (item, extra-data slot of intptr_t marks): 0 when the
** item's mark is 1 (a layer the bake leaves out), else whether the item
** takes part in the render (RenderTestItemVisibility with the job's
** texture context).  The layer bake installs it as its shade filter.
*/
typedef struct Xtra Xtra;
typedef struct CineItem CineItem;
ORVAN_API int32_t BakeShadeFilter(CineItem *item, Xtra *slot);
ORVAN_API void BucketEnumerateBakeSurfaces(Bucket *bucket);

/*
** TracePhotons (render job or null): the photon pre-pass of a frame, once
** the frame's caches and worker buckets are ready.  Nothing unless
** caustics are on and an output needs shading.  Each worker bucket gets a
** fresh ray level of the photon kind; the settings' photon count is shared
** among the light cache's lights by their photon power (the "light.color"
** power scale of each light's shader times the light's power, of the sign
** of its radiance): a light gets round(count x its power / the sum of the
** magnitudes) photons, none for a share of 0 or below.  Each light's share
** is emitted on a pool of its own with eight items (PhotonEmitWork) while
** the job gets progress reports and abort polls every 63 ms.  Unless the
** render was aborted, balances the frame's photon map and clears the
** photon-map rebuild flag; an abort waits for the running pool, skips the
** remaining lights and leaves map and flag as they are.  The worker
** buckets' ray stacks are left empty.  Failures raise into the caller's
** frame.
**
** PhotonEmitWork (pool, work item {photon count, item index}, result (not
** read), light cache source): the item function of a light's pool: the
** light element's photon emission (tableauLight slot 9) for the item on
** the current ray level of the calling worker's bucket.
*/
ORVAN_API void TracePhotons(XObject job);
ORVAN_API void PhotonEmitWork(RWorker pool, void *item, intptr_t *result, void *data);

/*
** ComputeIrradianceCache (render job or null): the irradiance pre-pass of
** a frame pass, once the frame's caches and worker buckets are ready.  1,
** doing nothing, unless an output needs shading.  Unlocks the frame's
** irradiance cache; with the settings' load flag posts
** "loadingIrradianceCache" and loads the cache file
** (RenderLoadIrradianceCache): 0x80000017 when that fails (no level runs,
** the cache stays unlocked).  Then levels irrStart down to irrEnd, while
** the render is not aborted: each posts "computingIrradiancePrepass:k/n",
** sets the cache's pass (IrrCacheSetPass with irrRate and irrRate x
** irrRatio) and traces its rows (IrradiancePrepassRow) on a pool of the
** render's workers, reporting progress every 63 ms.  Finally sets pass 0
** with the final scale irrSmooth, locks the cache unless irrWalk is set,
** and unless aborted clears the irradiance-cache rebuild flag; 0.  A
** failure raised inside the levels passes on into the caller's frame
** (0x80000000 should that return); every pool, the row list and the
** pass-file table are freed by armed actions.
**
** IrradiancePrepassRow (pool, work item: the row number (int32_t), result
** (not read), data: the spacing s): one row of a level on the calling
** worker's bucket: every 4s-th pixel from 0 (2s when the row shares a bit
** with s) inside the region's columns and not marked yet in the
** settings' irradiance marks (imageBytes) gets one camera ray, is marked
** 1 (2 when irradiance marking is on and the shading made a cache value;
** under an ic.position first output its colour is then green times the
** output's marker scale), goes to the worker's pass file and is drawn in
** the progress image.  No pixel with the load flag set.  A failure inside
** the row becomes the frame's failure code and aborts the render; the
** row's pass file is closed by an armed action.
**
** IrrPassFileOpen (worker, spacing, row): only with the "icpf" debug
** channel on: raises the highest pass-file row to row + 1 and opens
** "icpf%02d_%05d.tmp" (spacing, row) of the bucket folder for writing as
** the worker's pass file (none when it cannot be made).
** IrrPassFilePrintLine (worker, column, colour or null): "%d %.4f %.4f
** %.4f" (column, colour) or "%d" (column) when the ray reached nothing;
** nothing without an open file.  IrrPassFileClose (worker): writes ";",
** closes the file and clears the slot; nothing without one.
*/
ORVAN_API KxResult ComputeIrradianceCache(XObject job);
ORVAN_API void IrradiancePrepassRow(RWorker pool, void *item, intptr_t *result, void *data);
ORVAN_API void IrrPassFileOpen(int32_t worker, int32_t spacing, int32_t row);
ORVAN_API void IrrPassFilePrintLine(int32_t worker, int32_t column, const float *colour);
ORVAN_API void IrrPassFileClose(int32_t worker);

/*
** The sampling helpers of the path tracer (no state, no failure; vectors
** are three floats, normals unit vectors; each function's contract is over
** its definition in bucket/sampling.cpp).  A light of the bucket's light
** list is a LightSourceRecord of the render light cache.
*/
typedef struct LgtSource LightSourceRecord;
ORVAN_API int32_t SampleCosineHemisphere(const float n[3], float u1, float u2, float dir[3], float *density);
ORVAN_API int32_t SampleCosineHemisphereBack(const float n[3], float u1, float u2, float dir[3],
                                             float *density);
ORVAN_API void AnisotropicRoughness(float r, float k, float *ax, float *ay);
ORVAN_API void GlossyTangent(const SVPktGeometry *geometry, const SVPktParms *parms,
                             const SVPktPosition *position, const SVPktSurfNormal *normal, float dir[3]);
ORVAN_API int32_t SampleGlossyReflection(const float n[3], const float *tangent, float u1, float u2,
                                         float dir[3], const float d[3], float ax, float ay, float *weight);
ORVAN_API int32_t SampleRefraction(float n[3], const float d[3], float index, float dir[3], float *density);
ORVAN_API float EvaluateGlossy(const float n[3], const float *tangent, const float o[3], const float d[3],
                               float ax, float ay);
ORVAN_API float LightImportance(const LightSourceRecord *light, const double point[3], const float n[3],
                                float time);

/*
** SampleShade (bucket, sample vector, settings, sample, vector-displacement
** flags): the values of every render output of the settings for the
** shading state of the vector's packets, into the sample's output block.
** No result, no failure.
*/
ORVAN_API void SampleShade(Bucket *bucket, GV *vector, const RenderSettings *settings,
                           DeferredSample *sample, int32_t vdFlags);

/*
** The loaders of a stored hit into the packets of a sample vector (the
** caller loads hits only).  No results.  The position loader gives the
** positions, the map values and each UV set's derivative vectors (stored
** among the map values) with their lengths.
*/
ORVAN_API void LoadPositionPacket(SVPktPosition *position, const DeferredSample *sample);
ORVAN_API void LoadNormalPacket(SVPktSurfNormal *normal, const DeferredSample *sample);
ORVAN_API void LoadParticlePacket(SVPktParticle *particle, const DeferredSample *sample);
ORVAN_API void LoadDriverPacket(SVPktDriver *driver, const DeferredSample *sample);
ORVAN_API void LoadClipPacket(SVPktClip *clip, const DeferredSample *sample);
ORVAN_API void LoadFacetPacket(SVPktFacet *facet, const SVPktGeometry *geometry,
                               const SVPktPosition *position, const SVPktSurfNormal *normal,
                               const SVPktRay *ray);
ORVAN_API void ComputeStrandTangent(const SVPktParticle *particle, const DeferredSample *sample,
                                    int32_t keepNormal, SVPktSurfNormal *normal);

/*
** The write-out's steps.  BucketSplatSamples (bucket): every pixel's
** shading groups through the pixel filter into the bucket's output
** buffers and the settings' weight plane.  The splat operations (buffer or
** plane, value, 25 weights, five neighbour columns, five neighbour rows,
** the buffer's floats per row; the weight plane is its row pointers) add
** at each neighbour whose weight is not zero; the centre forms add the value at the centre pixel unweighted.
** BucketAddScaledFloats (to, values, count, scale): to[k] += values[k] x
** scale for k below count, each float rounded as that expression alone
** (the frame row's add of a bucket buffer's packed pixels).
** FrameBufferImageFormat (settings): the image pixel format of a frame
** (9, 11, 12), or -1.
*/
ORVAN_API void BucketSplatSamples(Bucket *bucket);
ORVAN_API void BucketSplatColour3(float *buffer, const float value[3], const float weights[25],
                                  const int32_t columns[5], const int32_t rows[5], size_t rowFloats);
ORVAN_API void BucketSplatScalar(float *buffer, float value, const float weights[25],
                                 const int32_t columns[5], const int32_t rows[5], size_t rowFloats);
ORVAN_API void BucketAddCentreColour3(float *buffer, const float value[3], const int32_t columns[5],
                                      const int32_t rows[5], size_t rowFloats);
ORVAN_API void BucketAddCentreScalar(float *buffer, float value, const int32_t columns[5],
                                     const int32_t rows[5], size_t rowFloats);
ORVAN_API void BucketSplatWeights(float *const *plane, const float weights[25], const int32_t columns[5],
                                  const int32_t rows[5]);
ORVAN_API void BucketAddScaledFloats(float *to, const float *values, int32_t count, float scale);
/* BucketZeroBlock: n bytes at p zeroed, with wide set in the 32-byte stores that clear a shaded
   sample's packets (the processor must have them), else by memset. */
ORVAN_API void BucketZeroBlock(void *p, size_t n, int32_t wide);
/* BucketUnitDirection (to, from, direction): r = |to - from| in single precision, its squares
   summed x, y, z; when r is above 0, direction = (to - from) / r, each component rounded as its own
   quotient, else direction is untouched.  Returns r (the shading's camera ray, hit to origin). */
ORVAN_API float BucketUnitDirection(const float to[3], const float from[3], float direction[3]);
ORVAN_API int32_t FrameBufferImageFormat(const RenderSettings *settings);

/*
** The bucket's bookkeeping with the render job and the work list.
** ProgressImageOutlineBucket (job, bucket): the bucket's outline into the
** progress image.  BucketNotifyEnd (job, bucket, code): the job's
** bucket-end (not on a network slave).  BucketMarkDone (item): state 2 and
** off the frame pass's batch work list; called under the bucket work lock.
*/
ORVAN_API void ProgressImageOutlineBucket(XObject job, Bucket *bucket);
ORVAN_API void BucketNotifyEnd(XObject job, Bucket *bucket, KxResult code);
ORVAN_API void BucketMarkDone(BucketWorkItem *item);

/*
** FrameBufferCreateWithOutputs (settings, stored-frame index, pass index,
** out frame buffer): the pass-begin provider of a save whose buckets are on
** disk.  Lists the settings' outputs (their records, in order), makes a
** frame buffer of the image width x (bucket height + 2) lines for the index
** and pass with one buffer per output that has pixels (effect of its type,
** its item, identity, name and unnamed flag; buckets in memory), keeps the
** strip and its buffers as the render driver's strip (no reference: the
** save destroys the strip) and resets the strip's loaded rows to -1.
** Always 0, with *out the strip (the caller's reference).  A null
** settings, an image width below 1 or a negative bucket height raise
** 0x80000003; the frame buffer's and the buffers' failures
** (0x80000002, 0x80000017) are raised into the caller's frame with the
** strip destroyed and forgotten and *out null.
**
** ProgressImageCreate (job or null, width, height): when the driver asked
** for it (the re-create switch, which this clears), brings the progress
** image in step with the job's request.  A size that differs from the
** image's releases the image; with a width or height of 0 the answer is 0
** and there is no image.  Otherwise, under the progress image lock, an
** image of three floats a pixel is made when there is none (and its
** writable interface kept), the pending metrics (scale, offsets, shown
** output) become current and the size is stored; then the image is
** cleared and the job told (ProgressImageFillBucket with no bucket).  1
** when the switch was clear or the image is ready.  A failure (an image
** that cannot be made: 0x80000002, 0x80000003 for a negative side) is
** raised into the caller's frame with the lock released and the switch
** left clear.  Called on the render driver's thread, under the bucket work
** lock when the job's metrics change.
** ProgressImageRelease: under the progress image lock, releases the
** progress image and its writable interface and forgets both.
*/
ORVAN_API KxResult FrameBufferCreateWithOutputs(RenderSettings *settings, int32_t slotIndex,
                                                int32_t passIndex, XFrameBuffer **out);
ORVAN_API int32_t ProgressImageCreate(XObject job, int32_t width, int32_t height);
ORVAN_API void ProgressImageRelease(void);

/*
** Test hooks.  ProgressImageRequestForTest (scale, x, y, output): pending
** metrics as the job's metrics callback stores them, and the re-create
** switch set.  ProgressImageStateForTest (size, scale, offset, output
** out): the current metrics; the progress image, or null.
** FrameBufferStripForTest (list count, list (RENDER_MAX_OUTPUTS entries),
** buffers (as many), loaded rows out): the strip state; the strip, or
** null.  FrameBufferSetStripRowsForTest: sets the loaded rows.
*/
ORVAN_API void ProgressImageRequestForTest(double scale, int32_t x, int32_t y, int32_t output);
ORVAN_API Image ProgressImageStateForTest(int32_t size[2], float *scale, int32_t offset[2],
                                          int32_t *output);
ORVAN_API XFrameBuffer *FrameBufferStripForTest(int32_t *listCount, const RenderOutput **list,
                                                XObject *buffers, int32_t rows[2]);
ORVAN_API void FrameBufferSetStripRowsForTest(int32_t first, int32_t last);

/*
** Test hooks.  BucketSetWorkersForTest (buckets, count, pool, items,
** item count): the render driver's worker buckets, the running pool and
** the frame pass's items (all caller-owned; nulls clear them), the
** frame's failure code cleared.  BucketFrameFailureForTest: the frame's
** failure code.
*/
ORVAN_API void BucketSetWorkersForTest(Bucket **buckets, int32_t count, RWorker queue, BucketWorkItem *items,
                                       int32_t itemCount);
ORVAN_API KxResult BucketFrameFailureForTest(void);
ORVAN_API int64_t BucketLockWaitForTest(void);
/* Test hook: the bucket renderer's debug channels ask DBtest again at their next use. */
ORVAN_API void BucketChannelsResetForTest(void);
/*
** Test hooks of the photon pre-pass: PhotonPassSetForTest (light cache,
** photon map, rebuild flag) makes them the frame's (caller-owned; nulls
** clear them); PhotonPassRebuildForTest: the photon-map rebuild flag;
** PhotonPassMapForTest: the frame's photon map (kept after a job that
** keeps its render state), or null.
*/
ORVAN_API void PhotonPassSetForTest(struct LgtCache *lights, struct PhotonMap *map, int32_t rebuild);
ORVAN_API int32_t PhotonPassRebuildForTest(void);
ORVAN_API struct PhotonMap *PhotonPassMapForTest(void);
/*
** Test hook of the light transport: PathBatchCountsForTest (rays,
** batches, reset): the rays and the ray batches traced at each of the 64
** bounces (either array may be null), summed over every bucket since the
** last reset; a non-zero reset clears them after reading.
*/
ORVAN_API void PathBatchCountsForTest(int64_t rays[64], int64_t batches[64], int32_t reset);
/* Test hook of the irradiance pre-pass: the frame's irradiance cache, or null. */
ORVAN_API struct IrrCache *IrradiancePassCacheForTest(void);

ORVAN_END_DECLS

#endif
