/*
** The render driver of the engine runtime (library orvan1804, unit rsrv):
** one frame pass after another of a render job, the bucket order of a
** pass, the statistics and progress of the job, stored frame files, and
** the saving of the render outputs with their per-line post-processing.
**
** Everything here runs on the job thread unless a comment says otherwise;
** the bucket workers meet the driver only through the bucket list (under
** the bucket work lock) and RenderWorkCancelled.
*/
#ifndef ORVAN_RDRIVER_H
#define ORVAN_RDRIVER_H

#include <stdint.h>

#include <brevik/dstring.h>
#include <brevik/image.h>
#include <brevik/workq.h>
#include <brevik/xcom.h>
#include <talmor/rndjob.h>

#include "orvan/export.h"
#include "orvan/rsrv.h"

ORVAN_BEGIN_DECLS

/* ---- Render frame ------------------------------------------------------------------------------ */

/* Result codes of the render driver. */
#define RDRVe_BUCKETFILES  ((KxResult)0x86400004u) /* buckets on disk with several time samples */
#define RDRVe_NOOUTPUT     ((KxResult)0x86400005u) /* the frame has no render output */
#define RDRVe_NODENOISER   ((KxResult)0x86400006u) /* a required denoiser cannot run */
#define RDRVe_NOTAVAILABLE ((KxResult)0x80000017u)
#define RDRV_NOPROGRESS    ((KxResult)0x06400005)  /* the job shows no progress image */

/*
** RenderFrame (job or null, texture context, first frame, frame, pass
** count, pass index): renders one render pass of one frame: reads the
** frame settings, makes or keeps the frame buffer, runs every time sample
** through the bucket workers, then denoises, reports, saves the outputs
** and stores the frame.  0 when the pass was rendered, skipped (render
** type 4) or aborted; else the failure code, which is also the job's
** abort code (the render abort flag is set and the job's NotifyAbort
** called).  Opens its own frame; raises nothing.
*/
ORVAN_API KxResult RenderFrame(XObject job, TxCon *txcon, int32_t firstFrame, int32_t frame,
                               int32_t passCount, int32_t pass);

/*
** RenderFrameTimeSamples (settings, frames a second, times out): the
** shutter times of the frame's time samples in seconds from the frame
** time, passCount + 1 of them into times (room for passCount + 1
** doubles).  Returns the count to hand the texture context: passCount,
** or 1 for motion without motion blur.
*/
ORVAN_API int32_t RenderFrameTimeSamples(const RenderSettings *settings, double fps, double *times);

/*
** RenderBucketMemoryEstimate (settings): the bucket memory of all
** workers in bytes for the settings' bucket size, samples and outputs.
** RenderBucketShrink (settings): halves the bucket size while that
** estimate is above 2^31 bytes and both sides are above 4 (never below 4).
*/
ORVAN_API double RenderBucketMemoryEstimate(const RenderSettings *settings);
ORVAN_API void RenderBucketShrink(RenderSettings *settings);

/*
** RenderBucketStatesCreate (settings): shrinks the buckets as
** RenderBucketShrink, then makes one zero-filled worker state (Bucket)
** per worker thread with its settings, index and sample storage
** (BucketAllocSamples); each state starts on a WORKER_STATE_ALIGN boundary
** and its block ends on one, so no two workers' states (nor a state and
** another block) share a cache line.  A failure raises into
** the caller's frame with the states freed.  RenderBucketStatesFree:
** frees the states (their sample vectors and environment slices first).
** RenderBucketEnvInit (tableau): gives each worker its environment slice,
** the frame's caches and its sample vectors, allotted only (each as
** BucketAllotSampleVectorsAs the worker before, whose vector type they
** share), filled by the worker's first bucket (RenderWork) or by the
** pre-passes; the time sample's set-up fills worker 0's first when its
** volumes or environment map are set up with them.  RenderWorkerState
** (index): worker index's state, null outside 0 ... count - 1.
** RenderWorkerCount: the number of states.
*/
/*
** RenderLoadIrradianceCache: loads the irradiance cache file the settings
** name to be read (irrLoadName) into the frame's irradiance cache.  1
** when the whole file was read; -1 without settings, cache or file name,
** and when the file cannot be read whole (the values of the whole records
** read stay stored).  Raises nothing.
*/
ORVAN_API int32_t RenderLoadIrradianceCache(void);

#define WORKER_STATE_ALIGN 64
ORVAN_API void RenderBucketStatesCreate(RenderSettings *settings);
ORVAN_API void RenderBucketStatesFree(void);
ORVAN_API void RenderBucketEnvInit(Tableau *tableau);
ORVAN_API Bucket *RenderWorkerState(int32_t index);
ORVAN_API int32_t RenderWorkerCount(void);

/*
** DenoiserProbe (kind, device out or null, processor type out or null):
** 1 when a denoiser of that kind can run here, else 0.  Kind 0 answers 1,
** kinds outside 0 ... 5 answer 0.  The libraries are looked up once
** (dlopen); without them the kinds 1 to 5 answer 0.
*/
ORVAN_API int32_t DenoiserProbe(int32_t kind, int32_t *device, int32_t *processorType);
/* Test hook: forgets the probes' answers (the next probe asks the libraries again). */
ORVAN_API void DenoiserProbeResetForTest(void);

/* RenderViewGammaSet (frame settings): the driver's view gamma and inverse. */
ORVAN_API void RenderViewGammaSet(const RenderSettings *settings);

/*
** OptixDenoise, RifDenoise (job, settings): denoise, in the current frame
** buffer, the outputs asking for their kind (contracts in rsrv/denoise.cpp):
** 1 when the denoiser ran, 0 when nothing was done; a failing OptiX run
** sets the denoise status to 0x80000000, a failing image-filter run raises
** 0x86400006.
** RenderFramePassSlave (settings): a network slave's pass.  Not yet
** complete: returns at once (this runtime assigns a slave no bucket).
*/
ORVAN_API int32_t OptixDenoise(XObject job, RenderSettings *settings);
ORVAN_API int32_t RifDenoise(XObject job, RenderSettings *settings);
ORVAN_API void RenderFramePassSlave(RenderSettings *settings);

/* RenderSvcCleanupDeferred: runs a service clean-up asked for during a frame.
** RenderFrameStateFree: frees the worker states, the render caches, the
** photon map, irradiance cache and environment map, and the recall
** settings (after a job and at the service's end). */
ORVAN_API void RenderFrameStateFree(void);
ORVAN_API void RenderSvcCleanupDeferred(void);

/* ---- Frame pass and bucket order --------------------------------------------------------------- */

/*
** RenderFramePass (job or null, settings): renders the current time sample
** through the bucket workers, reporting progress and polling for an abort
** every 63 ms.  Failures set the render abort flag or pass to the caller.
** SetupBucketPositions (settings): builds the bucket list of the pass in
** the settings' bucket order (0 rows, 1 columns, 2 spiral, 3 Hilbert,
** 4 random; any other value lists nothing).  0; 0x80000017 with buckets
** on disk and a bucket folder that is missing or not accessible (the
** render abort flag is set).  Raises 0x80000002.
** RenderBucketListFree: frees the list.  RenderBucketList (count out):
** the current list (bucket work lock for writes).
** BucketsAllDone: 1 without a list or when every record is done.
** RenderWorkCancelled (record): 1 when the record is done or the render
** aborted.  Safe on worker threads.  RenderPassBucketDone: a record of the
** pass became done (BucketMarkDone calls it); the last one wakes the job
** thread's wait.
*/
typedef struct BucketWorkItem BucketWorkItem;
ORVAN_API void RenderFramePass(XObject job, RenderSettings *settings);
ORVAN_API KxResult SetupBucketPositions(const RenderSettings *settings);
ORVAN_API void RenderBucketListFree(void);
ORVAN_API int32_t BucketsAllDone(void);
ORVAN_API int32_t RenderWorkCancelled(const BucketWorkItem *item);
ORVAN_API void RenderPassBucketDone(void);

/*
** RenderBucketListCount: the records of the current list.
** RenderBucketListAt (index, column out, row out, state out): record
** index's place and state; 0, or -1 outside the list.
*/
ORVAN_API int32_t RenderBucketListCount(void);
ORVAN_API int32_t RenderBucketListAt(int32_t index, int32_t *column, int32_t *row, int32_t *state);

/* ProgressImageCreate (job, width, height): makes or resizes the progress
** image when the re-create switch is set (bucket unit, orvan/bucket.h). */
ORVAN_API int32_t ProgressImageCreate(XObject job, int32_t width, int32_t height);

/* ---- Statistics and progress ------------------------------------------------------------------- */

/*
** RenderStatsUpdate: builds or refreshes the progress attributes of the
** running job, which the driver keeps as the current ones; returns them
** with one reference for the caller; null without a statistics
** object, a current pending frame or a render item, or when building them
** failed.  RenderJobReportProgress (job): reports scene, frame and pass
** fractions to the job and polls it for an abort (sets the render abort
** flag when it asks).  RenderStatsRecordPass (same pass): appends fresh
** progress attributes to the statistics object (to its last pass when same
** pass is set, else to a new one).  Raises into the caller's frame.
*/
ORVAN_API XObject RenderStatsUpdate(void);
ORVAN_API void RenderJobReportProgress(XObject job);
ORVAN_API void RenderStatsRecordPass(int32_t samePass);

/*
** RenderStatsLog (attributes): the render log of one time sample, in the
** "render" log subsystem.  The first call of a job (the statistics object
** was just made) creates the job's entry, titled by the "renderstats"
** message "RenderTurntable", "RenderSlave", "RenderFrameSingle" or
** "RenderFrameRange" (bake jobs write no log); each call then adds the
** frame's entry ("FrameMonoStat" or "FrameStereoStat") with its time,
** settings, geometry and memory entries.  A message the table has no text
** for is written as its key; the number follows it.  Null attributes, or
** no job entry, write nothing.  Raises the log's failures into the
** caller's frame.
*/
ORVAN_API void RenderStatsLog(XObject attributes);

/*
** The progress fractions: (region pixels P, current sample s, samples S,
** active pass a, enabled passes A, pixels done d).
*/
ORVAN_API double RenderPercentDoneFrame(double regionPixels, int32_t sample, int32_t samples,
                                        int32_t pass, int32_t passes, double done);
ORVAN_API double RenderPercentDonePass(double regionPixels, int32_t sample, int32_t samples,
                                       double done);

/*
** Number formatters of the render log, each into text (size bytes):
** kind 0 count, 1 large count, 2 memory (bytes), 3 duration (seconds),
** 4 duration in plain seconds, 5 remaining time (negative: "unknown",
** 0: "done").  Returns text.
*/
#define RSTATS_COUNT     0
#define RSTATS_LARGE     1
#define RSTATS_MEMORY    2
#define RSTATS_DURATION  3
#define RSTATS_SECONDS   4
#define RSTATS_REMAINING 5
ORVAN_API const char *RenderStatsFormat(int32_t kind, double value, char *text, size_t size);

/*
** ProgressImageSetPixel (job, x, y, colour), ProgressImageFillBucket (job,
** recalled), ProgressImageDim (job, recalled): the progress image of the
** pass under the progress image lock; nothing on a slave or without one.
** ProgressImageSetRow (job, x, y, count, colours): count pixels from (x, y)
** rightwards, three floats each, as SetPixel sets them, under one taking
** of the lock; the job is told once.
*/
ORVAN_API void ProgressImageSetPixel(XObject job, int32_t x, int32_t y, float colour[3]);
ORVAN_API void ProgressImageSetRow(XObject job, int32_t x, int32_t y, int32_t count, const float *colours);
ORVAN_API void ProgressImageFillBucket(XObject job, int32_t recalled);
ORVAN_API void ProgressImageDim(XObject job, int32_t recalled);

/* ---- Stored frame pass files ------------------------------------------------------------------- */

#define FRAMESTORE_VERSION 20
#define FRAMESTORE_MAX_TEXT 510 /* longest pass name or output pattern a reader takes */

/*
** FrameStore (job or null, frame buffer, settings, stored-frame index,
** client words A and B, refresh alpha indices, create): writes the
** stored frame pass file of the frame buffer's pass in the frame folder.
** With create 1 the file is written whole to a new temporary file beside
** it (never one that exists) and renamed over the old one; with create 0 an existing file whose header matches
** (magic, version, size, outputs) gets its header rewritten in place,
** else it is written whole.  A failure leaves the old file as it was.
** 0, or the failure code.  Raises nothing.
*/
ORVAN_API KxResult FrameStore(XObject job, XFrameBuffer *fb, RenderSettings *settings,
                              int32_t storeIndex, int32_t wordA, int32_t wordB, int32_t refreshAlpha,
                              int32_t create);

/*
** FrameRecall (monitor or null, stored-frame index, pass index, into
** existing, frame buffer interface in/out): reads a stored frame pass
** file.  Into existing 0 makes a new frame buffer (handed out through
** *frameBuffer when asked for, else made current); 1 reads the pixels
** into the frame buffer behind *frameBuffer, which must match in size,
** outputs and names.  1 on success, 0 on failure (the frame buffer dirty
** flag is set).  A file of pixels shorter than the pixels its header
** claims fails before any buffer is made for them.
*/
ORVAN_API int32_t FrameRecall(XObject monitor, int32_t storeIndex, int32_t pass,
                              int32_t intoExisting, XObject *frameBuffer);

/* FrameStorePath (stored-frame index, pass, out): the pass file's path. */
ORVAN_API void FrameStorePath(int32_t storeIndex, int32_t pass, DString *path);

/* ---- Per-line post-processing and saving ------------------------------------------------------- */

/*
** The output list of a save: one or two outputs (colour and its alpha),
** the floats per saved pixel (1, 3 or 4) and the image pixel format.
** RenderOutputListSet (settings, output index, alpha index or -1): 0, or
** 0x80000000 for an output with neither 1 nor 3 channels.
*/
ORVAN_API KxResult RenderOutputListSet(const RenderSettings *settings, int32_t output,
                                       int32_t alpha);
ORVAN_API int32_t RenderOutputListStride(void);
ORVAN_API ImagePixelFormat RenderOutputListFormat(void);

/*
** RenderSaveBegin (width): starts a save of lines of width pixels (one
** save at a time: a debug assertion); RenderSaveEnd ends it.  Raises
** 0x80000002 when the line buffer cannot be had.
*/
ORVAN_API void RenderSaveBegin(int32_t width);
ORVAN_API void RenderSaveEnd(void);

/*
** OutputListLine (frame buffer, pixel format, line): the line of the output
** list, post-processed (ImageLineProducer shape, data the frame buffer).
** LayerLine (frame buffer, render buffer, output, pixel format, line): one
** output's line for a layered save.  Both return the frame buffer's line
** buffer of the save in progress, or null outside a save.
** OutputListBucketLine, LayerBucketLine: the same lines of a frame whose
** buckets are kept on disk, over the strip frame buffer of the save
** (FrameBufferCreateWithOutputs): the bucket row holding the line is read
** from the bucket files of the strip's stored-frame index and pass
** ("bkt%04d%04d%04d%04d.tmp", "bktLeft..." or "bktRight..." by slot, pass,
** row and column) when the strip does not hold it.  Overlapping aprons
** of neighbouring buckets are summed; a missing file, a file cut short and
** pixels outside the region's apron read as zero.  Null outside a save or
** for a line outside the frame.
*/
ORVAN_API void *OutputListLine(void *frameBuffer, ImagePixelFormat format, int32_t line);
ORVAN_API const float *LayerLine(XFrameBuffer *fb, XObject renderBuffer, int32_t output,
                                 ImagePixelFormat format, int32_t line);
ORVAN_API void *OutputListBucketLine(void *strip, ImagePixelFormat format, int32_t line);
ORVAN_API const float *LayerBucketLine(XFrameBuffer *strip, XObject renderBuffer, int32_t output,
                                       ImagePixelFormat format, int32_t line);

/* SavedImageAttributes (frame buffer, image): the attributes of a saved image. */
ORVAN_API void SavedImageAttributes(void *frameBuffer, Image image);

/*
** RenderSaveOutputs (job): saves the outputs of the current frame buffer.
** SaveOutputImage (frame buffer, output, path, format, pixel format,
** monitor, message): one output as an image: 0, 0x80000017 when the saver
** failed.  Within a job the saves of every frame and eye add up: its
** status (RenderSaveStatus, 0 when everything saved), its reason and the
** files written hold from the job's start; a save outside a job starts
** them afresh.
*/
ORVAN_API void RenderSaveOutputs(XObject job);
ORVAN_API KxResult SaveOutputImage(XFrameBuffer *fb, int32_t output, const char *path,
                                   const char *format, ImagePixelFormat pixelFormat,
                                   XObject monitor, XObject message);
ORVAN_API KxResult RenderSaveStatus(void);

/*
** RenderSaveMessage: why the job's saving failed, for the user (the
** output or file and the reason: the system's error, the saver's refusal,
** a file name pattern that cannot be expanded or that gives two outputs one
** file, a stored frame or bucket file that could not be written, a feature
** an output asks for that this renderer lacks); the empty text when
** nothing failed.  The first reason of the job is kept.
*/
ORVAN_API const char *RenderSaveMessage(void);

/*
** The files the job's saves wrote, in order, every one: RenderSavedCount,
** and per file its path and the output type saved.  A job never saves two
** files to one path: a save that would (two outputs, two eyes or two frames
** whose names the pattern does not tell apart) fails the job, the earlier
** file kept.
*/
#define RENDER_SAVED_PREVIEWS 16
ORVAN_API int32_t RenderSavedCount(void);
ORVAN_API const char *RenderSavedPath(int32_t index);
ORVAN_API int32_t RenderSavedType(int32_t index);

/*
** RenderSetSavePreview (side): from then on, a save that writes an image
** file from the frame buffer in memory through the Targa or PNG saver
** (which store the lines they take as they are) keeps the file's preview
** beside its path: the image scaled to at most side pixels a side
** (RenderPreviewSize), each pixel the file's, in the format the saver took
** its line in.  0 (the default): no previews, and those kept go.
** RenderSavedPreview (index): the preview of saved file index (one
** reference); null when its save kept none (other savers, buckets kept on
** disk, lines in other formats, memory that could not be had, files after
** the first RENDER_SAVED_PREVIEWS of the job).  The
** previews go when the next job's saves begin and when the render service
** stops.
** RenderPreviewSize (width, height, side, size): the size of a width x
** height image scaled to at most side pixels a side, each side at least 1
** (size[0] x size[1]); its pixel (x, y) is the image's pixel
** (x width / size[0], y height / size[1]).
*/
ORVAN_API void RenderSetSavePreview(int32_t side);
ORVAN_API Image RenderSavedPreview(int32_t index);
ORVAN_API void RenderPreviewSize(int32_t width, int32_t height, int32_t side, int32_t size[2]);

/* ---- Bake jobs --------------------------------------------------------------------------------- */

/*
** BorderExpand (buffer, alpha buffer, size): grows the covered texels of a
** render buffer (1 or 3 floats a texel, the job settings' width x height)
** into the uncovered ones.  A texel of alpha 1 - 1/2048 or more is
** covered; one of alpha between 0 and that is emptied (its values 0).
** Then size - 1 generations, rows top to bottom and texels left to right,
** each stepping from the texels the last one reached to their empty
** neighbours (left, up, right, down): a neighbour takes the texel's value
** extended by the difference to the texel on the other side when that one
** is reached (the whole difference in the first generation, half after),
** else the texel's value; it stops once no texel is empty.  In a
** normal-map bake every texel of a buffer other than its alpha that ends
** at (0, 0, 0) becomes (0.5, 0.5, 1.0).  Each row polls the abort flag
** and stops the expansion when set.  Raises 0x80000002 into the caller's
** frame, nothing changed.
** FindAlphaOutput (settings, match antialias, antialias, exact): the first
** shade.alpha output whose antialias switch equals antialias (with match
** antialias; exact gives -1 when none does, else the last shade.alpha
** output), or without match antialias the first shade.alpha output; -1
** when there is none.
** WriteBakeImage (value buffer, alpha buffer or null, image, its writable
** interface): every texel of the frame (inside the image) as four floats:
** the value's colour (a 1-float value as grey) and the alpha (1.0 without
** an alpha buffer), each plus one dither draw of (FRandom - 0.5) / 255
** when the image's pixels are integers.  WriteBakeImageChannels (the same,
** source selector, destination selector; 2 red, 3 green, 4 blue, 5 alpha,
** 0 all, any other none): with a source selector its component becomes
** all four values (none: the alpha becomes 1.0); with a destination
** selector only its component of the image's pixel is replaced (none: the
** colour, the alpha kept).
** BakeSetNormalMapForTest (on): the running bake's normal-map flag.
*/
ORVAN_API void BorderExpand(XObject buffer, XObject alphaBuffer, int32_t size);
ORVAN_API int32_t FindAlphaOutput(const RenderSettings *settings, int32_t matchAntialias, int32_t antialias,
                                  int32_t exact);
ORVAN_API void WriteBakeImage(XObject value, XObject alpha, Image image, XObject writable);
ORVAN_API void WriteBakeImageChannels(XObject value, XObject alpha, Image image, XObject writable,
                                      int32_t source, int32_t destination);
ORVAN_API void BakeSetNormalMapForTest(int32_t on);

ORVAN_END_DECLS

#endif
