/*
** Render jobs, render settings and buckets (unit rndjob).
*/
#ifndef TALMOR_RNDJOB_H
#define TALMOR_RNDJOB_H

#include <stddef.h>
#include <stdint.h>

#include <brevik/ckpt.h>
#include <brevik/dstring.h>
#include <brevik/image.h>
#include <brevik/ord.h>
#include <brevik/xcom.h>

#include "talmor/export.h"
#include "talmor/render_records.h"
#include "talmor/svec.h"

TALMOR_BEGIN_DECLS

typedef struct TxCon TxCon;
typedef struct Tableau Tableau;

/* ---- Render-service facade ------------------------------------------------ */

/* Status codes of the render service. */
#define RSRV_IDLE          ((KxResult)0x06400001) /* a job is current but idle */
#define RSRV_LIVE          ((KxResult)0x06400002) /* a started job renders */
#define RSRV_ABORTED       ((KxResult)0x80000007u)
#define RSRVe_NOJOB        ((KxResult)0x86400001u) /* no current job */
#define RSRVe_JOBLIVE      ((KxResult)0x86400002u) /* the job cannot be replaced */
#define RSRVe_NOTLIVE      ((KxResult)0x86400003u) /* needs live render settings */
#define RSRVe_NOTRENDERJOB ((KxResult)0x85700008u) /* no "renderjob" interface */

/*
** The runtime's table of 25 callbacks, slot by slot: (slot, name, result,
** parameters).  The runtime fills every slot before installing it.
*/
#define RENDERJOBFUNCS_SLOTS(X)                                                              \
  X(0, RSrv_Start, KxResult, (XObject job))                                                  \
  X(1, RSrv_Abort, KxResult, (int32_t code))                                                 \
  X(2, RSrv_JobStats, XObject, (void))                                                       \
  X(3, RSrv_JobStatus, KxResult, (void))                                                     \
  X(4, RSrv_IsSlave, int32_t, (void))                                                        \
  X(5, RSrv_OutputCount, int32_t, (void))                                                    \
  X(6, RSrv_OutputName, const char *, (int32_t index))                                       \
  X(7, RSrv_OutputType, int32_t, (int32_t index))                                            \
  X(8, RSrv_UpdateProgressImage, KxResult, (void))                                           \
  X(9, RSrv_RefreshProgressImageMetrics, KxResult, (void))                                   \
  X(10, RSrv_FramePath, KxResult, (int32_t frame, int32_t pass, DString *path))              \
  X(11, RSrv_FrameStore, KxResult, (XObject frameBuffer, int32_t frame))                     \
  X(12, RSrv_FrameRecall, KxResult,                                                          \
    (int32_t frame, int32_t pass, XObject fill, XObject *frameBuffer))                       \
  X(13, RSrv_FrameTestRecall, KxResult, (int32_t frame, int32_t pass))                       \
  X(14, RSrv_FramePassInfo, KxResult,                                                        \
    (int32_t frame, int32_t pass, char *name, int32_t *a, int32_t *b, int32_t *c, int32_t *d, \
     int32_t *e, int32_t *f))                                                                \
  X(15, RSrv_FramePassOutputInfo, KxResult,                                                  \
    (int32_t frame, int32_t pass, char *name, int32_t *a, int32_t *b, RenderOutput *output)) \
  X(16, RSrv_FrameSaveImage, KxResult,                                                       \
    (XObject frameBuffer, int32_t output, const char *path, const char *format,              \
     XObject message, XObject monitor))                                                      \
  X(17, RSrv_FrameSaveLayered, KxResult,                                                     \
    (XObject frameBuffer, const char *path, const char *format, XObject message,             \
     XObject monitor))                                                                       \
  X(18, RSrv_FrameSavePassLayered, KxResult,                                                 \
    (XObject frameBuffer, const char *path, const char *format, XObject message,             \
     XObject monitor))                                                                       \
  X(19, RSrv_FrameSavePassesAsImages, KxResult,                                              \
    (int32_t frame, const char *path, const char *format, XObject message, XObject monitor)) \
  X(20, RSrv_FrameSavePassesAsLayeredImages, KxResult,                                       \
    (int32_t frame, const char *path, const char *format, XObject message, XObject monitor)) \
  X(21, RSrv_FrameDelete, KxResult, (int32_t frame))                                         \
  X(22, RenderSvcCleanup, KxResult, (void))                                                  \
  X(23, RSrv_StatsCreate, XObject, (void))                                                   \
  X(24, RSrv_StatsAppend, KxResult, (XObject stats, int32_t newFrame, XObject attributes))

typedef struct RenderJobFuncs {
#define RENDERJOBFUNCS_FIELD(slot, name, result, params) result(*name) params;
  RENDERJOBFUNCS_SLOTS(RENDERJOBFUNCS_FIELD)
#undef RENDERJOBFUNCS_FIELD
} RenderJobFuncs;

/*
** RenderJobSetFuncs: installs the runtime's table (kept, not copied; null
** uninstalls it).  Until a table is installed the job calls answer
** 0x86400001, the value queries null, 0 or -1 and the frame calls
** 0x80000017.
**
** RSrvJobSetCurrent (job object or null): makes the job's "renderjob"
** interface current: 0; 0x86400002 while a started job renders (nothing
** changes); 0x85700008 for an object without the interface (the old job
** stays).  Clears the render abort code.
** RSrvJobCurrent: the current job with one reference for the caller, or null.
** RSrvJobStart: 0x86400001 without a job; else slot 0's answer.
** RSrvJobAbort, RSrvUpdateProgressImage, RSrvRefreshProgressImageMetrics:
** 0x86400001 without a job; else slots 1, 8, 9.
** RSrvJobStatus: 0x86400001 without a job, 0x06400001 when not started,
** else slot 3's answer (which is asked first in every case).
** RSrvJobStats: null without a job, else slot 2's object.
** RSrvJobIsSlave: slot 4.
** RSrvJobCleanup (release flag): 0x06400002 for a live job (nothing done);
** else releases the job when asked, then slot 22's answer.
** RSrvJobRenderOutputCount, Name, Type: slots 5, 6, 7 while live; else 0,
** null, -1.
** The frame calls forward to slots 11 to 20 unchanged and need no job;
** RSrvFrameRenderPassCount counts the passes from 0 that slot 13 accepts.
** Nothing is armed.
*/
TALMOR_API void RenderJobSetFuncs(const RenderJobFuncs *funcs);
TALMOR_API KxResult RSrvJobSetCurrent(XObject job);
TALMOR_API XObject RSrvJobCurrent(void);
TALMOR_API KxResult RSrvJobStart(void);
TALMOR_API KxResult RSrvJobAbort(int32_t code);
TALMOR_API KxResult RSrvJobStatus(void);
TALMOR_API XObject RSrvJobStats(void);
TALMOR_API int32_t RSrvJobIsSlave(void);
TALMOR_API KxResult RSrvJobCleanup(int32_t release);
TALMOR_API int32_t RSrvJobRenderOutputCount(void);
TALMOR_API const char *RSrvJobRenderOutputName(int32_t index);
TALMOR_API int32_t RSrvJobRenderOutputType(int32_t index);
TALMOR_API KxResult RSrvUpdateProgressImage(void);
TALMOR_API KxResult RSrvRefreshProgressImageMetrics(void);
TALMOR_API KxResult RSrvFrameStore(XObject frameBuffer, int32_t frame);
TALMOR_API KxResult RSrvFrameRecall(int32_t frame, int32_t pass, XObject fill, XObject *frameBuffer);
TALMOR_API KxResult RSrvFrameTestRecall(int32_t frame, int32_t pass);
TALMOR_API int32_t RSrvFrameRenderPassCount(int32_t frame);
TALMOR_API KxResult RSrvFrameRenderPassInfo(int32_t frame, int32_t pass, char *name, int32_t *a,
                                            int32_t *b, int32_t *c, int32_t *d, int32_t *e,
                                            int32_t *f);
TALMOR_API KxResult RSrvFrameRenderPassOutputInfo(int32_t frame, int32_t pass, char *name,
                                                  int32_t *a, int32_t *b, RenderOutput *output);
TALMOR_API KxResult RSrvFrameSaveImage(XObject frameBuffer, int32_t output, const char *path,
                                       const char *format, XObject message, XObject monitor);
TALMOR_API KxResult RSrvFrameSaveLayered(XObject frameBuffer, const char *path, const char *format,
                                         XObject message, XObject monitor);
TALMOR_API KxResult RSrvFrameSavePassLayered(XObject frameBuffer, const char *path,
                                             const char *format, XObject message, XObject monitor);
TALMOR_API KxResult RSrvFrameSavePassesAsImages(int32_t frame, const char *path, const char *format,
                                                XObject message, XObject monitor);
TALMOR_API KxResult RSrvFrameSavePassesAsLayeredImages(int32_t frame, const char *path,
                                                       const char *format, XObject message,
                                                       XObject monitor);

/*
** RenderAbort (code): stores the render abort code (1 asks the render to
** stop, 0 clears); "debugRendC" prints the call.  RenderAborted: the code.
** PreviewAbort, PreviewIsAborted: the same for previews.  Relaxed atomic
** words: one thread writes, workers poll.
*/
TALMOR_API void RenderAbort(int32_t code);
TALMOR_API int32_t RenderAborted(void);
TALMOR_API void PreviewAbort(int32_t code);
TALMOR_API int32_t PreviewIsAborted(void);

/* ---- Buckets: sample vectors, environment slices and output masks ---------------- */

typedef struct Tableau Tableau;

/*
** SVGetBucket (vector): the bucket stored in the vector's "renderBucket"
** packet, or null when the packet holds no bucket (also for a null vector,
** a vector without the packet, or before the render system defined it).
** SVSetBucket (vector, bucket): stores a new "wrap.bucket" object of the
** bucket in the packet (the packet takes its own reference; a failed
** wrapper stores no object).  Failures of the store raise into the
** caller's frame.  BucketToExport (bucket): a new "wrap.bucket" object
** whose user data is the bucket (one reference), null when it cannot be
** made.  Need RenderStartup.
*/
TALMOR_API Bucket *SVGetBucket(GV *vector);
TALMOR_API void SVSetBucket(GV *vector, Bucket *bucket);
TALMOR_API XObject BucketToExport(Bucket *bucket);

/*
** BucketCreateSampleVectors (bucket): builds sampleType (the geometry,
** light and volume caches' types, envType, the render bucket type and the
** render sample type merged), then per depth 0 ... 127 a sample vector
** and its interface object, uvCount UV arrays, the depth and workerIndex
** in its ray packet, its global and camera packets from the settings and
** the bucket in its "renderBucket" packet, and slotCount zero-filled
** scratch records and bumpRecordCount zero-filled bump records (the count
** set to the geometry cache's largest bump level, at least 1); then
** envVector and envExport, the ray batch, lightCount + 1 light records,
** two work buffers and the two hemiSamples arrays.
** The vectors' first levels, the scratch records, the work buffers and
** the hemisphere samples share one block (vectorBlock).
** Needs settings, geometryCache, lightCache, volumeCache, workerIndex and
** (when wanted) envType; call BucketAllocEnvSlice first.  A failure (0x80000004 for a missing record,
** allocation failures) raises into the caller's frame after what was made
** is released again (armed).
** BucketAllotSampleVectors (bucket) and BucketFillSampleVectors (bucket):
** the two halves of BucketCreateSampleVectors, which is the one and then
** the other.  The allotment makes everything above but writes nothing in
** the depth vectors' first levels (their pages stay untouched; the
** environment vector holds the bucket's wrap): the UV arrays, the ray,
** global, camera and bucket packets and the environment vector's packet
** pointers are left to the fill, which the thread that renders with the
** bucket may run before its first use of the vectors (so that each worker
** backs and writes its own levels, all at once).  The fill runs once
** (nothing for a bucket without vectors or filled already:
** cameraRayPacket, set last, tells); a failure of either raises into the
** caller's frame, the allotment's after what it made is released (armed),
** the fill's leaving the vectors to BucketDestroySampleVectors.
** BucketAllotSampleVectorsAs (bucket, model or null): the allotment, with
** model's vector type (a reference taken) when model is another bucket
** allotted with the same geometry, light and volume caches and the same
** envType (the type the merge would make); else as BucketAllotSampleVectors.
** BucketDestroySampleVectors (bucket): releases all of that, including
** every output-mask entry, clearing each pointer; safe after a partial
** create, an allotment not filled, or twice.  Null: nothing.
*/
TALMOR_API void BucketCreateSampleVectors(Bucket *bucket);
TALMOR_API void BucketAllotSampleVectors(Bucket *bucket);
TALMOR_API void BucketAllotSampleVectorsAs(Bucket *bucket, const Bucket *model);
TALMOR_API void BucketFillSampleVectors(Bucket *bucket);
TALMOR_API void BucketDestroySampleVectors(Bucket *bucket);

/*
** BucketAllocEnvSlice (bucket, previous, tableau): frees the bucket's
** slices; then, when previous has a camera slice, shares its four slices,
** envType, envShape and fog with its switch (one reference each) and
** returns previous.
** Else builds them: for each environment of the tableau, in order, until
** four slices are made, the environment's visibility flags (camera,
** indirect, reflection, refraction) choose the places its colour slice
** fills, and its vector type is merged into envType; the default
** environment fills the places left empty; fog comes from the camera
** slice, its switch (fogActive) on when the fog's model word is not 0
** ("none").  Returns the bucket.  A failure raises into the caller's frame
** (null returned); its temporaries are released (armed), slices already
** stored stay for BucketFreeEnvSlice.  A null tableau has no
** environments.  Needs RenderStartup.
** BucketFreeEnvSlice (bucket): releases envType and the four slices,
** clearing each.  Null: nothing.
*/
TALMOR_API Bucket *BucketAllocEnvSlice(Bucket *bucket, Bucket *previous, Tableau *tableau);
TALMOR_API void BucketFreeEnvSlice(Bucket *bucket);

/*
** Output masks: per ray depth, the bucket keeps one list of
** BucketOutputMask entries sorted by key (the output's item); the list of
** the current depth (rayDepth, 0 ... 127) is used.
** BucketSetOutputMask (bucket, key, value): sets key's entry, made at its
** sorted place when absent, to value; returns the entry.  An allocation
** failure raises into the caller's frame (the entry is not kept).
** BucketGetOutputMask (bucket, hit, key, outputType): without a hit, 1.0
** for the output types 0, 42, 43 and 44 and 0.0 for every other; with a
** hit, key's value in the current list, 0.0 when absent.  No failure.
** BucketMergeOutputMasks (bucket, target, factor): when rayDepth is not
** negative, sets each key of the current list in target (a list of the
** same kind the caller owns, made when absent) to the value times factor,
** replacing target's value.  Allocation failures raise.
** BucketFreeOutputMasks (list): frees every entry of a mask list and
** empties it.  Null: nothing.
** Lists below 4 entries are scanned, longer ones searched by halves.
*/
TALMOR_API BucketOutputMask *BucketSetOutputMask(Bucket *bucket, void *key, float value);
TALMOR_API float BucketGetOutputMask(Bucket *bucket, void *hit, void *key, int32_t outputType);
TALMOR_API void BucketMergeOutputMasks(Bucket *bucket, Ord *target, float factor);
TALMOR_API void BucketFreeOutputMasks(Ord *list);

/* ---- Frames, passes and the output pattern --------------------------------- */

typedef struct CineItem CineItem;
typedef struct CineAction CineAction;
typedef struct CineEval CineEval;

/* Frame-list states (RenderGetFrameRangeState). */
#define RENDER_FRAMES_CLOSED     0 /* the list is closed at both ends */
#define RENDER_FRAMES_OPEN_START 1 /* frames from first up to the list */
#define RENDER_FRAMES_OPEN_END   2 /* frames after the list up to last */
#define RENDER_FRAMES_OPEN_BOTH  3
#define RENDER_FRAMES_EMPTY      7 /* no numbers: first, last and step apply */

/*
** RenderGetFrameRange (renderItem, action, first, last, step): the render
** item's "first", "last" and "step" at time 0 of action into the non-null
** outs; a step of 0 is given as 1.  Arms the destruction of its evaluation
** context in its own frame; failures pass to the caller's frame.
** RenderGetFrameRangeState (renderItem, action): the state of the item's
** "frmRange" at time 0 of action, as RenderGetFrameRangeStateObj; 0 when a
** failure was caught.
** RenderGetFrameRangeStateObj (value): the state of a "+intrange" value:
** RENDER_FRAMES_EMPTY when it holds no numbers, else open start (1) plus
** open end (2); 0 when a failure was caught (a null value among them).
** RenderGetFrames (renderItem, action, frames): empties frames and appends
** the frame numbers to render (each stored in a pointer-sized element), in
** render order, none twice: first, first + step, ... up to last when the
** list is empty; else first ... minimum - 1 for an open start, the list's
** numbers in written order, maximum + 1 ... last for an open end.  Runs
** stop at the end of the 32-bit range.  Failures (a bad item, a missing
** channel, a value that is not an integer range, no memory) pass to the
** caller's frame.
*/
TALMOR_API void RenderGetFrameRange(CineItem *renderItem, CineAction *action, int32_t *first,
                                    int32_t *last, int32_t *step);
TALMOR_API int32_t RenderGetFrameRangeState(CineItem *renderItem, CineAction *action);
TALMOR_API int32_t RenderGetFrameRangeStateObj(void *value);
TALMOR_API void RenderGetFrames(CineItem *renderItem, CineAction *action, Ord *frames);

/*
** RenderGetOutputPattern (renderItem, eval): the item's "outPat" in eval,
** or "[<pass>][<output>][<LR>]<FFFF>" when it is absent or empty (also for
** a null item or eval).  The text belongs to the scene or the library.
** RenderGetRenderPasses (passGroup, passes): appends the group's enabled
** action clips to passes in member order.  Null arguments: nothing.  An
** append failure passes to the caller's frame.
*/
TALMOR_API const char *RenderGetOutputPattern(CineItem *renderItem, CineEval *eval);
TALMOR_API void RenderGetRenderPasses(CineItem *passGroup, Ord *passes);

/* ---- Time samples and stereo --------------------------------------------------------- */

/*
** RenderGetTimeSettings (tableau, settings): copies the Tableau's
** "global.displacement", "global.lighting", "global.indirect",
** "global.caustics", "camera.frustum" and "camera.frustum_T1" packets into
** the record, clamps them (ray depths 0 ... 128, batchSize 1 ... 256 taken
** unsigned, the irradiance and lens limits), scales rayClamp by the
** largest inverse gain of the colour outputs (0 without one), fits the
** film to frameAspect by filmFit, and derives the mid-shutter frame
** (viewRight, viewUp, viewForward), invWidth, invHeight, pixelSolidAngle,
** cosHalfDiagonal, the blade values, pixelSpread and mipBias; sets the path
** tracer's limits (diffuse bounces: 1, plus indirectLimit with indirect
** illumination on; specular and transparency bounces: reflDepth and
** refrDepth; the roulette threshold: rayThreshold); turns bump
** layers on (bumpOn); sets flag
** bits 21 to 23 and clears bit 31.  Loading and saving one irradiance file
** switches irrWalk off.  A null tableau or record: nothing.  Failures of
** the packet reads raise into the caller's frame; the record keeps what
** was written before.
** RenderGetStereoscopic (renderItem, action, stereoMode, eye,
** composition): with the scene's render camera at time 0 of action, its
** "stereoEye" and "stereoComp" into eye and composition and stereoMode =
** eye + 1 when its "stereo" channel is on, else 0; without a render camera
** nothing is written.  Null outs are skipped.  Arms the destruction of its
** evaluation context; failures raise into the caller's frame.
*/
TALMOR_API void RenderGetTimeSettings(Tableau *tableau, RenderSettings *settings);
TALMOR_API void RenderGetStereoscopic(CineItem *renderItem, CineAction *action, int32_t *stereoMode,
                                      int32_t *eye, int32_t *composition);

/*
** BucketInitRegion (bucket, row, column): places the bucket on the tile of
** that row and column (settings->bucketWidth x bucketHeight pixels): 1 with
** x0 ... x1, y0 ... y1 clipped to settings->region when the tile overlaps
** the region, 0 with the unclipped rectangle when it lies wholly outside;
** either way the bucket's sole-light record is dropped
** (BucketForgetSoleLight).  Needs bucket->settings.  No failure; arms
** nothing.
** BucketTileRect (settings, row, column, rect): the same rectangle into
** rect {x0, y0, x1, y1} without a bucket, with the same result.
** BucketInitCamera (bucket, settings): the camera at bucket->time between
** shutter open (0) and close (1): cameraMatrix interpolated element by
** element with each axis rescaled to the interpolated axis length,
** cameraPos, focalLength and distortion interpolated, lensRadius =
** focalLength / (2 fStop).  t = 0 and t = 1 give the shutter cameras
** exactly.  For scanline rendering (renderType 1) also screenMatrix (the
** inverse camera with rows scaled by screenScaleX, screenScaleY and the
** third negated), the four side planes of the tile's frustum from the
** corner rays (PixelToRay; the normals point out of the frustum),
** planeCorners and viewCorners.  No result, no failure.
** BucketInitStats (bucket): clears the statistics counters except the
** second word.  No result.
*/
TALMOR_API int32_t BucketInitRegion(Bucket *bucket, int32_t row, int32_t column);
TALMOR_API int32_t BucketTileRect(const RenderSettings *settings, int32_t row, int32_t column, int32_t rect[4]);
TALMOR_API void BucketInitCamera(Bucket *bucket, const RenderSettings *settings);
TALMOR_API void BucketInitStats(Bucket *bucket);

/*
** GetSubPix (n, i, x, y): the fixed position of sample i of n in its pixel,
** in sixty-fourths of a pixel, into x and y.  n of 2, 4, 8, 16 and 32 have
** a table each; any other n, and an i outside 0 ... n - 1, give (0, 0).
** No result, no failure.
*/
TALMOR_API void GetSubPix(int32_t n, int32_t i, int32_t *x, int32_t *y);

/*
** RenderSettingsInitWeights (settings): fills settings->filterWeights for
** the record's filter (0 box, 1 triangle, 2 gaussian, 3 catmull-rom,
** 4 mitchell; other values count as box) and aaSamples (below 1 counts as
** 1); every entry's 25 weights sum to 1 / aaSamples.  Null: nothing.  No
** result, no failure; arms nothing.
*/
TALMOR_API void RenderSettingsInitWeights(RenderSettings *settings);

/*
** Process-wide switches (stored as given; no lock: set between renders).
** RenderEnvSphereEnable / RenderEnvSphereIsEnabled: environment spheres
** (off at start; read when the render sample type is started).
** RenderWatermarkingEnable / RenderWatermarkingIsEnabled: watermarking of
** render outputs (off at start).
** RenderWithNestedBucketFiles / RenderWithNestedBucketFilesIsEnabled:
** bucket files of network slots in their own folders (on at start).
*/
TALMOR_API void RenderEnvSphereEnable(int32_t on);
TALMOR_API int32_t RenderEnvSphereIsEnabled(void);
TALMOR_API void RenderWatermarkingEnable(int32_t on);
TALMOR_API int32_t RenderWatermarkingIsEnabled(void);
TALMOR_API void RenderWithNestedBucketFiles(int32_t on);
TALMOR_API int32_t RenderWithNestedBucketFilesIsEnabled(void);

/* ---- Render outputs and output paths --------------------------------------- */

/* Render output types the settings code tests by number. */
#define RENDER_OUTPUT_COLOR 0 /* "shade.color" */
#define RENDER_OUTPUT_ALPHA 1 /* "shade.alpha" */

/*
** RenderOutputCount: the record's outputCount.  RenderOutputName,
** RenderOutputType: the name and type of output index (no range check).
** RenderOutputFileList (settings, list, with-file-names flag): appends to
** list the indices of the outputs that get files, in order: "shade.alpha"
** is left out without an output item, and without the flag when a
** "shade.color" output exists; with the flag, outputs without a file name
** are left out.  Returns outputCount.  OrdAppend may raise 0x80000002.
** RenderSettingsFreeState: frees the three work arrays (each with the
** sizes it was allocated with) and marks them absent.  Null: nothing.
*/
TALMOR_API int32_t RenderOutputCount(const RenderSettings *settings);
TALMOR_API const char *RenderOutputName(const RenderSettings *settings, int32_t index);
TALMOR_API int32_t RenderOutputType(const RenderSettings *settings, int32_t index);
TALMOR_API int32_t RenderOutputFileList(const RenderSettings *settings, Ord *list,
                                        int32_t withFileNames);
TALMOR_API void RenderSettingsFreeState(RenderSettings *settings);

/*
** GetOutputColorSpaceForRenderOutput (output, saver name): the colour
** mapping for saving the output with the "saver" server of that name, one
** reference for the caller; null without such a saver, for a colour space
** that is empty or "(none)", or when no mapping is made.  "auto" takes the
** saver's "knownColorSpace" tag, else the output's 8-bit, 16-bit or float
** colour space by its "outputPixelFormat" tag ("8bit", "16bit", "float"),
** else "auto" itself.
*/
TALMOR_API XObject GetOutputColorSpaceForRenderOutput(const RenderOutput *output,
                                                      const char *saverName);

/*
** RenderSettingsCreateMIPmaps (settings, txcon): with a camera item and a
** context, evaluates the scene at the context's frame and, for the
** camera's enabled foreground and background images (their eye's clips
** when the frame is stereo), copies the clip's "imageStack" and keeps it
** with the MIP map of its image at the frame's size.  A foreground clip
** without a stack stops it (no background either); a background clip
** without one is skipped.  Maps made before are destroyed first.  A
** failure passes to the caller's frame; what was kept stays for
** RenderSettingsDestroyMIPmaps.
** RenderSettingsDestroyMIPmaps (settings): destroys the MIP maps and
** releases the stacks that are present, leaving none.  Null: nothing.
*/
TALMOR_API void RenderSettingsCreateMIPmaps(RenderSettings *settings, TxCon *txcon);
TALMOR_API void RenderSettingsDestroyMIPmaps(RenderSettings *settings);

typedef struct CineItem CineItem;
typedef struct CineAction CineAction;

/*
** RenderUpdateRegionBounds (renderItem, action, settings): evaluates the
** render item at time 0 of action and sets region from its region channels
** (the whole image with "region" off): each bound is the fraction times
** (width-1) or (height-1) of the record, halves rounded away from zero,
** then clamped into the image with x0 <= x1 and y0 <= y1.  Null item or
** record: nothing.  Evaluation failures propagate to the caller's frame;
** the evaluation context is destroyed by an armed action.
** RenderFreeOutputs: frees the bin list of every output, releases its
** watermark image and sets outputCount to 0.  Null: nothing.
*/
TALMOR_API void RenderUpdateRegionBounds(CineItem *renderItem, CineAction *action,
                                         RenderSettings *settings);
TALMOR_API void RenderFreeOutputs(RenderSettings *settings);

/* ---- Frame settings ----------------------------------------------------------------------- */

/* The frame sizes a render takes: a stored width or height outside them is
** clamped into them. */
#define RENDER_SIZE_MIN 4
#define RENDER_SIZE_MAX 100000

/*
** RenderGetFrameSettings (txcon, settings or null, time): rebuilds the
** context's Tableau for one time sample at time (proxies loaded, the
** context's force-UVs flag passed on), finds the largest count of vertex
** floats (the total dimension of the vertex description) of the surface
** elements (and of the proxy elements while the record's proxy
** expansion, bit 16, is off) less 12, validates the mesh
** bins' preview state, and with a record stores that count in
** extraVertexFeatures, the render item in renderItem and calls
** RenderUpdateFrameSettings.  Returns the Tableau.  Failures pass to the
** caller's frame.
** RenderUpdateFrameSettings (txcon, tableau, settings): the frame-level
** fields from the Tableau's "global.rendering", "camera.resolution" and
** "camera.frustum" packets, clamped (render type 0 ... 4 with 1 stored as
** 0, passes at least 1, aa level 0 ... 10, filter 0 ... 4, rates 0 ... 2,
** size 4 ... 100000, region into the image, buckets 4 ... 256, merge
** radius 0 ... 2), field rendering forcing motion blur with no blur
** length, the thread count (RenderThreads, all processors when automatic
** or 0, at most the processors), the outputs again (RenderFreeOutputs,
** then RenderAddOutputs on the render item, or on the bake item's outputs
** when baking) and the bake window.  An output needing motion vectors
** without motion blur gets blurLength = blurLen and blurOffset = blurLen
** / 2.  The clip-map switch is turned on: a surface's clip map always
** cuts, and only surfaces with one take the clip-tested kernels for it.
** Null arguments: nothing.  The evaluation context it makes is
** destroyed by an armed action; failures pass to the caller's frame.
*/
TALMOR_API Tableau *RenderGetFrameSettings(TxCon *txcon, RenderSettings *settings, double time);
TALMOR_API void RenderUpdateFrameSettings(TxCon *txcon, Tableau *tableau, RenderSettings *settings);

/*
** The walk of the render output items of a shader tree.  Its context: the
** settings being filled (null while only counting), the evaluation, the
** time, the include-disabled flag, which denoiser guides the outputs
** already are (albedo, normal, depth, surface) and the sorted set of the
** denoiser selections (1 ... 4, as pointer-sized integers) they ask for.
** A visit gets (context, output item, the caller's data, the enclosing
** group or folder, null at the top).
*/
typedef struct RenderOutputWalk {
  RenderSettings *settings;
  CineEval *eval;
  double time;
  int32_t includeDisabled;
  int32_t guideAlbedo, guideNormal, guideDepth, guideSurface;
  Ord denoisers;
} RenderOutputWalk;
typedef void (*RenderOutputVisitFunc)(RenderOutputWalk *walk, CineItem *output, void *data,
                                      CineItem *group);

/*
** RenderOutputWalkTree (walk, root, visit, data): visits the render output
** items under root in tree order: from the render item (type 9) its global
** folder and then the groups and folders of its local shader folder; else
** root itself (visited when it is an output).  Outputs that are disabled
** (channel 0 is 0, unless walk->includeDisabled) or in a group whose render
** state is 2 (off) are left out; disabled groups and folders are not
** entered.  Loops in the tree are not followed twice.  Failures pass to
** the caller's frame.
*/
TALMOR_API void RenderOutputWalkTree(RenderOutputWalk *walk, CineItem *root,
                                     RenderOutputVisitFunc visit, void *data);

/*
** RenderOutputInit: a fresh output record: zero, gain 1, display gamma 1
** and its inverse 1, tolerance 0.02, type 0 with 3 components, and
** neutral finishing settings (processing on, no alpha buffer, grays,
** whites, exposure, saturation, target colour, output maximums and gamma
** 1, iso 100, bloom threshold 1 and radius 0.02).
** RenderAddOutputs (settings, root, eval, time, includeDisabled): appends
** a record for every render output item under root (at most 256 in all),
** each evaluated from its item with its first channel the outputChannels
** before it (which grows by its components) and the bins its group
** applies to; then, when an output asks for a denoiser, the missing guides
** in the order albedo "@mat.diffuse" (selections 1 to 3), normal
** "@shade.normal" (1 to 4), depth "@depth" (2 to 4) and surface
** "@geo.surface" (3, 4), each while there is room.  Null settings or root:
** nothing.  Failures pass to the caller's frame; the selection set is
** freed by an armed action.
** RenderCountOutputs (settings, root, eval, time, includeDisabled): the
** number of records RenderAddOutputs would append to an empty record, at
** most 256; the record is not changed.  0 for a null root.
*/
TALMOR_API void RenderOutputInit(RenderOutput *output);
TALMOR_API void RenderAddOutputs(RenderSettings *settings, CineItem *root, CineEval *eval,
                                 double time, int32_t includeDisabled);
TALMOR_API int32_t RenderCountOutputs(RenderSettings *settings, CineItem *root, CineEval *eval,
                                      double time, int32_t includeDisabled);

/*
** RenderTestItemVisibility (eval, item): 1 when the item takes part in the
** render, else 0.  An item that is not a locator is left out only when a
** group holding it has render state 2.  A locator: hidden items are out;
** then its "render" channel decides when above 0 (out at 2), else a
** group's render state above 0 (out at 2), else its drawing state (out
** when its hidden bit is set).  Null: 0.
*/
TALMOR_API int32_t RenderTestItemVisibility(CineEval *eval, CineItem *item);

/*
** RenderSettingsAllocate: a zero-filled record on the heap (StdAlloc;
** raises 0x80000002).  RenderSettingsFree: frees what the record owns (the
** outputs' bin lists, the MIP maps and stacks, the work arrays), then the
** record.  Null: nothing.
** RenderSettingsCopy (dst, src, mode): makes dst a copy of src.  What dst
** owned before (its bin lists; with RENDER_COPY_KEPT also its MIP maps,
** stacks and work arrays) is freed first.  The outputs' bin lists are
** copied, never shared; items stay as pointers (keys only).  Per-frame
** state: RENDER_COPY_FRAME (the template into the active record) keeps
** dst's own MIP maps, stacks and work arrays; RENDER_COPY_KEPT (a copy
** kept after the frame) has none.  A failing list copy raises 0x80000002
** into the caller's frame; dst then owns every list it holds.
*/
#define RENDER_COPY_FRAME 0
#define RENDER_COPY_KEPT  1
TALMOR_API RenderSettings *RenderSettingsAllocate(void);
TALMOR_API void RenderSettingsFree(RenderSettings *settings);
TALMOR_API void RenderSettingsCopy(RenderSettings *dst, const RenderSettings *src, int32_t mode);

/*
** RenderOutputToScope (output item): the group scope of an output, the
** integer value at time 0 in the scene's edit action of channel 10 of the
** item's parent when that parent is a shader-tree group; else (or null) 0.
*/
TALMOR_API int32_t RenderOutputToScope(CineItem *item);

/* What an output name pattern is expanded with. */
typedef struct RenderPatternRecord {
  int32_t frame;
  int32_t eye;            /* 0 left, else right; negative: no eye */
  const char *passName;   /* or null */
  const char *outputName; /* or null */
} RenderPatternRecord;

/*
** PathFromOutputPattern (out, pattern, record): expands the pattern into
** out (normalised as a local path); 1 when the whole pattern was read
** without error, else 0 with out holding what was built before the error.
** Errors: an unknown token, a token or group left open, a ">" or "]"
** where an element begins (a top-level "]" ends the expansion), groups
** nested deeper than 64.  Out of memory raises 0x80000002.
** RenderOutputPath (buffer, size, pattern, frame, eye, pass name, output
** name, extension or null): the expanded path, then "." (only after a
** non-empty path) and the extension, into buffer of size bytes; the result
** of PathFromOutputPattern, or 0 with the empty text when the path does not
** fit.  Nothing is written past size bytes.
*/
TALMOR_API int32_t PathFromOutputPattern(DString *out, const char *pattern,
                                         const RenderPatternRecord *record);
TALMOR_API int32_t RenderOutputPath(char *buffer, size_t size, const char *pattern, int32_t frame,
                                    int32_t eye, const char *passName, const char *outputName,
                                    const char *extension);

/*
** RenderOutputExposure (mode, exposure, sensitivity, shutter seconds,
** f-number): mode 1 gives sensitivity x 1.48 x shutter / f-number^2 (in
** double precision); any other mode 1 / max(exposure, 0.000001).
*/
TALMOR_API float RenderOutputExposure(int32_t mode, float exposure, float sensitivity,
                                      float shutterSeconds, float fStop);

/* ---- Render output types --------------------------------------------------- */

#define RENDER_OUTPUT_TYPES 59 /* 0 ... 58; 19 names no type */

/*
** RenderEffectFromType: the effect name of a render output type, or null
** for 19 and numbers outside 0 ... 58.
** RenderEffectToType (name, type out, channels out, settings or null): for
** a name of the table (compared exactly; the empty name is "shade.color")
** stores its type and channel count and sets the type's flag bits in the
** settings' flags (bits already set stay); any other name changes nothing.
*/
TALMOR_API const char *RenderEffectFromType(int32_t type);
TALMOR_API void RenderEffectToType(const char *name, int32_t *type, int32_t *channels,
                                   RenderSettings *settings);

/* ---- Stored-frame companions ------------------------------------------------ */

#define RENDER_STATS_SUFFIX "-stats.xml"
#define RENDER_THUMB_SUFFIX "-thumb.png"

/*
** RSrvFrameStoreThumbnail (stored frame, image): saves the image with the
** "PNG" saver beside the frame; 0 or the saver's failure.
** RSrvFrameRecallThumbnail (stored frame, image out): 0 with one reference
** for the caller; 0x80000017 without a thumbnail, 0x80000000 when it does
** not load; the out parameter is untouched on failure.
** RSrvFrameDelete (stored frame): deletes the statistics and thumbnail,
** then answers slot 21 (the pass files).
** Each runs in its own checkpoint frame and returns its code; without a
** table, 0x80000017.
*/
TALMOR_API KxResult RSrvFrameStoreThumbnail(int32_t frame, XObject image);
TALMOR_API KxResult RSrvFrameRecallThumbnail(int32_t frame, XObject *image);
TALMOR_API KxResult RSrvFrameDelete(int32_t frame);

/*
** Statistics objects ("renderstats", made and filled by the runtime): slots
** after the system's three.  3 frame count (int32_t *out); 4 pass count
** (frame, int32_t *out; out of range 0 and 0x80000015); 5 pass attributes
** (frame, pass, XObject *out with one reference; 0x80000015 out of range);
** 6 last pass of a frame (frame, out; 0x80000017 without passes); 7 last
** pass of the last frame (out).
*/
#define RENDERSTATS_IID_TEXT        "d7630419-eef3-4725-a6cc-1c8ce09dbd6d"
#define RENDERSTATS_SLOT_FRAMECOUNT 3
#define RENDERSTATS_SLOT_PASSCOUNT  4
#define RENDERSTATS_SLOT_PASS       5
#define RENDERSTATS_SLOT_LASTPASS   6
#define RENDERSTATS_SLOT_LAST       7

/*
** RSrvFrameStoreStats (stored frame, statistics object): writes
** "<base>-stats.xml" (the base from slot 10): frames with passes, passes
** with attributes (name, type name, value).  The new file replaces the old
** one only once it was written whole.  0; 0x80000000 when it cannot be
** written; 0x80000003 when a name or text the file cannot carry back
** unchanged is to be stored (not UTF-8, or a control code other than tab
** and line breaks); 0x80000004 for an object without "renderstats".
** RSrvFrameRecallStats (stored frame, statistics out): reads the file into
** a new statistics object from slot 23 (filled through slot 24), stored in
** the out parameter as soon as it exists.  0 (also for a file without the
** root element); 0x80000000 when the file is missing or unreadable (the
** out parameter untouched); attributes of unknown types are skipped.
** Both run in their own checkpoint frame and return its code.
*/
TALMOR_API KxResult RSrvFrameStoreStats(int32_t frame, XObject stats);
TALMOR_API KxResult RSrvFrameRecallStats(int32_t frame, XObject *stats);

/* ---- Post-processing of output pixels ------------------------------------------- */

/*
** RenderOutputToRenderProcess (output, process, settings or null): fills
** the record from the output's finishing settings: flags RPROCf_DEFAULT,
** sourceGamma 1, the output's type, components, names (name cut to 63,
** identity to 255 characters) and every level, exposure, colour, bloom
** and gamma field, fStop at least 0.0001; invWidth and invHeight from the
** settings' size when the vignette is not 0 and settings are given (else
** kept).  sideBySide, the stereo words and colorSpaceName are not written.
** Null arguments change nothing.
**
** The pixel operations read the record only; in and out may be the same
** three floats.  Every operation passes its input through while enabled
** is 0.  Order: input levels and tone mapping, then hue, saturation and
** colorization, then output levels.
** RenderInputLevelAndToneMapColor (process, in, out, x, y): source gamma,
** the vignette at pixel (x, y) (none when x or y is negative or the record
** has no image size), input black, per-channel minimums, grays, exposure,
** per-channel whites and tone mapping, each as its flag bit allows.  A
** black or minimum level of 1 divides by 0.00001 instead of 0; negative
** and undefined channels end as 0 after the level steps.
** RenderInputLevelAndToneMapValue (process, value): the same for one
** value (no vignette, no per-channel steps); never negative.
** RenderHueSatPixelColor (process, in, out): hue offset, saturation
** (excess saturation brightens) and colorization towards targetColor as
** the flags and settings ask.  The _... variants do exactly the steps in
** their names without looking at the flags.
** RenderOutputLevelPixelColor (process, in, out): global black and white
** remapping by luminance, then per-channel ranges; luminance 0 gives the
** output black level or the per-channel minimums.  Not clamped.  The
** _... variants take their parameters from the record without the flags.
** RenderOutputLevelPixelValue (process, value): the output levels of one
** value, never negative.
** RenderChooseHueSat, RenderChooseOutputLevel (process, flags): the
** variant whose name lists exactly the steps the flags and settings make
** active (the _NOP variant when processing is off).
** RenderLevelAndToneMapLine (process, colours, count, stride, y): the
** three colour operations in order on count colours of image line y, the
** x-th at colours + x * stride floats (x its vignette column); the same
** bits as the three calls per colour, the record's tests made once.
*/
typedef void (*RenderPixelColorFunc)(const RenderProcess *process, const float in[3], float out[3]);
TALMOR_API void RenderOutputToRenderProcess(const RenderOutput *output, RenderProcess *process,
                                            const RenderSettings *settings);
TALMOR_API void RenderInputLevelAndToneMapColor(const RenderProcess *process, const float in[3],
                                                float out[3], int32_t x, int32_t y);
TALMOR_API float RenderInputLevelAndToneMapValue(const RenderProcess *process, float value);
TALMOR_API void RenderHueSatPixelColor(const RenderProcess *process, const float in[3], float out[3]);
TALMOR_API void RenderHueSatPixelColor_NOP(const RenderProcess *process, const float in[3], float out[3]);
TALMOR_API void RenderHueSatPixelColor_HueOffset(const RenderProcess *process, const float in[3],
                                                 float out[3]);
TALMOR_API void RenderHueSatPixelColor_Saturation(const RenderProcess *process, const float in[3],
                                                  float out[3]);
TALMOR_API void RenderHueSatPixelColor_Colorization(const RenderProcess *process, const float in[3],
                                                    float out[3]);
TALMOR_API void RenderHueSatPixelColor_HueOffset_Saturation(const RenderProcess *process,
                                                            const float in[3], float out[3]);
TALMOR_API void RenderHueSatPixelColor_HueOffset_Colorization(const RenderProcess *process,
                                                              const float in[3], float out[3]);
TALMOR_API void RenderHueSatPixelColor_Saturation_Colorization(const RenderProcess *process,
                                                               const float in[3], float out[3]);
TALMOR_API void RenderHueSatPixelColor_HueOffset_Saturation_Colorization(const RenderProcess *process,
                                                                         const float in[3],
                                                                         float out[3]);
TALMOR_API void RenderOutputLevelPixelColor(const RenderProcess *process, const float in[3],
                                            float out[3]);
TALMOR_API void RenderOutputLevelPixelColor_BlackWhite_ComponentRGB(const RenderProcess *process,
                                                                    const float in[3], float out[3]);
TALMOR_API void RenderOutputLevelPixelColor_BlackWhite(const RenderProcess *process, const float in[3],
                                                       float out[3]);
TALMOR_API void RenderOutputLevelPixelColor_ComponentRGB(const RenderProcess *process,
                                                         const float in[3], float out[3]);
TALMOR_API void RenderOutputLevelPixelColor_NOP(const RenderProcess *process, const float in[3],
                                                float out[3]);
TALMOR_API float RenderOutputLevelPixelValue(const RenderProcess *process, float value);
TALMOR_API RenderPixelColorFunc RenderChooseHueSat(const RenderProcess *process, uint32_t flags);
TALMOR_API RenderPixelColorFunc RenderChooseOutputLevel(const RenderProcess *process, uint32_t flags);
TALMOR_API void RenderLevelAndToneMapLine(const RenderProcess *process, float *colours, int32_t count,
                                          size_t stride, int32_t y);

/* ---- Frame buffers ---------------------------------------------------------------- */

/*
** XFrameBufferCreate (settings or null, width, height, slot index, pass
** index, two words kept for the creator): a zero-filled frame buffer
** with one reference, no buffers, the settings attached (not owned) and a
** zeroed line buffer of settings->width x 2 x outputChannels floats.
** Raises 0x80000002 into the caller's frame, having freed what it made.
** XFrameBufferDestroy: drops one reference (atomic) and answers the count
** left while positive; the last frees the own settings copy's state, the
** attribute block, every buffer (tile tree, then render buffer) and the
** line buffer.  "fbtrack" prints each reference step.
** XFrameBufferToExport: a new "frameBuffer" object holding one more
** reference, which its last release drops; a fresh dynamic attribute block
** made under it replaces the one kept.  Raises into the caller's frame.
** XFrameBufferFromExport: the frame buffer of such an object, else null.
** XFrameBufferRenderBegin (fb, live settings): rendering, settings attached.
** XFrameBufferRenderEnd (fb, live settings): frees the live record's work
** arrays, keeps every output's alpha output (BufferAlphaIndex over the
** live items), deep-copies the record (RenderSettingsCopy, kept mode) and
** attaches the copy.  A list copy that fails raises 0x80000002.
** XFrameBufferLoadComplete: deep-copies the attached record into the own
** copy and attaches that.
** XFrameBufferCreateTargetImage: a stereo image when the attached settings
** have an eye bit, else a plain one.
*/
TALMOR_API XFrameBuffer *XFrameBufferCreate(RenderSettings *settings, uint32_t width, uint32_t height,
                                            int32_t slotIndex, int32_t passIndex, int32_t word1,
                                            int32_t word2);
TALMOR_API int32_t XFrameBufferDestroy(XFrameBuffer *fb);
TALMOR_API XObject XFrameBufferToExport(XFrameBuffer *fb);
TALMOR_API XFrameBuffer *XFrameBufferFromExport(XObject object);
TALMOR_API void XFrameBufferRenderBegin(XFrameBuffer *fb, RenderSettings *settings);
TALMOR_API void XFrameBufferRenderEnd(XFrameBuffer *fb, RenderSettings *settings);
TALMOR_API RenderSettings *XFrameBufferRenderSettings(XFrameBuffer *fb);
TALMOR_API void XFrameBufferLoadComplete(XFrameBuffer *fb);
TALMOR_API Image XFrameBufferCreateTargetImage(XFrameBuffer *fb, int32_t width, int32_t height,
                                               ImagePixelFormat format);
/*
** XFrameBufferAttribute (layered image, name, type name, value or null):
** adds (or finds) the attribute through the writable layered interface
** and, with a value, sets it by its storage (value points to an int32_t or
** a double, or is the text).  The add's failure code; 0x80000004 without
** the writable layered interface; 0 when the image has no attributes
** interface; a failed set as its code.
*/
TALMOR_API KxResult XFrameBufferAttribute(XObject layeredImage, const char *name,
                                          const char *typeName, const void *value);

/*
** BufferAllocate (fb, server name, item, identity, name, unnamed flag,
** buckets on disk): the render buffer object of the first buffer with that
** non-empty identity, or else of that server name and item (any item for
** null); otherwise a new buffer of the "renderBuffer" server (cached by
** name), its mode's bit 3 the unnamed flag, its tile tree made and its
** storage of the frame buffer's size allocated (no storage with buckets
** on disk; storage mode the settings' eye bits), appended.  Raises
** 0x80000017 for no such server and the storage's failure (0x80000002,
** 0x80000003), having freed what it made.
** BufferLookup, BufferLookupByIdentity, BufferByIndex: render buffer
** objects (no new reference), null when none.  BufferCount: the buffers.
** BufferSize: 0 and the size, 0x80000017 without a buffer at index.
** BufferBucketsOnDisk: the flag, 0 without a buffer.
** BufferAlphaIndex (fb, output): the alpha output of the output, -1 for an
** alpha output or none: the first alpha output no deeper in the item tree
** with the same bins, or with output masking the one whose item shares the
** deepest ancestor (the lower index on a tie).  A finished frame buffer
** answers what it kept at the render's end.  BufferAlpha: its buffer.
** ResetBufferImageTree: the tile tree reset's code, 0x80000017 without a
** buffer; ResetAllBufferImageTrees: every buffer's.
** RenderBufferList: the user names of the "renderBuffer" servers, filled
** on the first call only.
** BufferGetRenderPassName (fb, 512-byte text): 0x80000000 for null text.
** BufferSetRenderPassName: 0x80000000 for null or 512 characters or more.
** BufferIsStereo, BufferStereoEyeDisplay, BufferSetStereoEyeDisplay,
** BufferStereoComposite, BufferSetStereoComposite: 0x80000000 without
** attached settings.  BufferSetEyeSide (fb, side): stores 0 or 1 in the
** settings' eye side word and selects that storage in every buffer;
** answers 1 with no buffers, else the last buffer's code.
*/
TALMOR_API XObject BufferAllocate(XFrameBuffer *fb, const char *serverName, void *item,
                                  const char *identity, const char *name, int32_t unnamedFlag,
                                  int32_t bucketsOnDisk);
TALMOR_API XObject BufferLookup(XFrameBuffer *fb, const char *serverName, void *item);
TALMOR_API XObject BufferLookupByIdentity(XFrameBuffer *fb, const char *identity);
TALMOR_API XObject BufferByIndex(XFrameBuffer *fb, int32_t index);
TALMOR_API int32_t BufferCount(XFrameBuffer *fb);
TALMOR_API KxResult BufferSize(XFrameBuffer *fb, int32_t index, int32_t *width, int32_t *height);
TALMOR_API int32_t BufferBucketsOnDisk(XFrameBuffer *fb, int32_t index);
TALMOR_API int32_t BufferAlphaIndex(XFrameBuffer *fb, int32_t outputIndex);
TALMOR_API XObject BufferAlpha(XFrameBuffer *fb, int32_t outputIndex);
TALMOR_API KxResult ResetBufferImageTree(XFrameBuffer *fb, int32_t index);
TALMOR_API void ResetAllBufferImageTrees(XFrameBuffer *fb);
TALMOR_API Ord *RenderBufferList(void);
TALMOR_API KxResult BufferGetRenderPassName(XFrameBuffer *fb, char *text);
TALMOR_API KxResult BufferSetRenderPassName(XFrameBuffer *fb, const char *text);
TALMOR_API int32_t BufferGetSlotIndex(XFrameBuffer *fb);
TALMOR_API int32_t BufferGetPassIndex(XFrameBuffer *fb);
TALMOR_API KxResult BufferGetLineBuffer(XFrameBuffer *fb, float **line);
TALMOR_API KxResult BufferIsStereo(XFrameBuffer *fb, int32_t *stereo);
TALMOR_API KxResult BufferGetStereoMask(XFrameBuffer *fb, int32_t *mask);
TALMOR_API KxResult BufferStereoEyeDisplay(XFrameBuffer *fb, int32_t *eye);
TALMOR_API KxResult BufferSetStereoEyeDisplay(XFrameBuffer *fb, int32_t eye);
TALMOR_API KxResult BufferStereoComposite(XFrameBuffer *fb, int32_t *method);
TALMOR_API KxResult BufferSetStereoComposite(XFrameBuffer *fb, int32_t method);
TALMOR_API KxResult BufferGetEyeSide(XFrameBuffer *fb, int32_t *side);
TALMOR_API KxResult BufferSetEyeSide(XFrameBuffer *fb, int32_t side);

/* ---- Image-processing objects and the engine --------------------------------------- */

#define IMAGEPROCESSING_IID_TEXT         "1a89cc09-5326-44d6-9605-3b66bf9c03f5"
#define IMAGEPROCESSINGREAD_IID_TEXT     "154307c9-5fa3-4749-8853-088e2cc1f5ed"
#define IMAGEPROCESSINGSERVICE_IID_TEXT  "2f403a5c-a6aa-4d5a-88f6-a2dff23da523"
#define IMAGEPROCESSINGLISTENER_IID_TEXT "4a4ca8b2-df07-4156-b1c3-a5fc63318ea8"
#define IPROC_SLOT_COUNT 105 /* "imageprocessing": slots 3 ... 104 */
#define IPROC_EVENT_VIGNETTE_COLORSPACE 0x50000000u
#define IPROC_EVENT_ALL                 0x80000001u /* reset, a whole record set */

/*
** ImageProcessingCreate: a new image-processing object, reset, as its
** "imageprocessing" interface (one reference); null when it cannot be
** made.  The "imageprocessingservice" interface of "global" makes them
** too (slot 4).  Setters store their value (clamped as each says) and,
** when the object has a name, announce it on "imageprocessingglobal"
** with a copy of the name; listeners of "imageprocessinglistener" hear
** slot 3 (name, event) for events with bit 0x40000000 and slot 4 (name)
** for 0x80000001.  The object owns its name, a copy of its colour-space
** name and one reference to its colour mapping (released by every later
** store, by reset and by its end).
** IProc_NotifyColorspaceSet (object): announces 0x50000000; 0.
*/
TALMOR_API XObject ImageProcessingCreate(void);
TALMOR_API KxResult IProc_NotifyColorspaceSet(XObject object);

/* What the line workers of one ImageProcessApply share (read-only for them). */
typedef struct ImageLineJob {
  XObject source, destination;  /* image, writable image */
  int32_t sourceFormat, destinationFormat;
  int32_t width;
  const RenderProcess *process;
  float invGamma;
  int32_t gamma;                /* apply invGamma */
  RenderPixelColorFunc hueSat, outputLevel;
  void *colorMapping;
  float *scratch;               /* two RGBA lines per worker */
} ImageLineJob;

/*
** ImageProcessApply (object, source, destination, flags): the object's
** settings with the flag word applied to every pixel of a float image of
** format 9, 11 or 12 into a destination of the same size and format:
** input levels, the chosen hue/saturation and output-level variants,
** gamma (bits 21 or 23 with invGamma not 1) and the colour mapping (bit
** 24).  Three- and four-channel images are processed a line per work item
** on ImageProcessWorkers() workers (0: one per logical processor);
** one-channel images on the calling thread.  0; 0x80000000 for images that
** do not match (nothing written); a failure raised inside as its code.
** ImageProcessLine (line, job, scratch of two RGBA lines): one line.
** ImageProcessSetWorkers (count, 0 for the processor count), ImageProcessWorkers.
** RegionTileProcess (job): the tile worker of the buffer-to-image copy:
** every pixel of the job's rectangle read from the tile image (or the
** render buffer for a level-0 tile without one), with bloom, the
** post-processing, gamma, dithering (with displayConversion only) and the
** colour mapping, written in format 3 (bytes rounded half away from 0),
** 9, 11 or 12.  A tile without the buffer it needs reports a failed check
** and its pixels are black.  0.
** FrameToImagePoint, ImageToFramePoint (origin, shift, out point, point):
** frame to image and back, a positive shift enlarging the frame.
** TileIndexAtLevel (level, x, y, tile size, out tile column and row).
*/
TALMOR_API KxResult ImageProcessApply(XObject object, XObject source, XObject destination,
                                      uint32_t flags);
TALMOR_API void ImageProcessLine(int32_t y, const ImageLineJob *job, float *scratch);
TALMOR_API void ImageProcessSetWorkers(int32_t count);
TALMOR_API int32_t ImageProcessWorkers(void);
TALMOR_API KxResult RegionTileProcess(const RegionTileJob *job);
TALMOR_API void FrameToImagePoint(int32_t originX, int32_t originY, int32_t shift, int32_t *ix,
                                  int32_t *iy, int32_t x, int32_t y);
TALMOR_API void ImageToFramePoint(int32_t originX, int32_t originY, int32_t shift, int32_t *x,
                                  int32_t *y, int32_t ix, int32_t iy);
TALMOR_API void TileIndexAtLevel(int32_t level, uint32_t x, uint32_t y, uint32_t tileSize,
                                 uint32_t *tileX, uint32_t *tileY);

/*
** BufferCopyRegionToImage (fb, monitor or null, output, slot, pass, image,
** pixel format, shift, x, y, level, scale, read view or null, flags): the
** output seen from frame pixel (x, y) at tile level (scale 2^level, shift
** -level) into the image, one tile job per visible tile: the image cleared
** first (but for the one-to-one copy from (0, 0)), the process record from
** the read view (flags replacing its flag word unless 0x80000000) or from
** the output (colour-mapping bit 24 taken from flags), the bloom grid at
** half resolution for a "shade.color" output kept in memory.  The tile
** jobs run on ImageProcessWorkers() workers (0: one per processor).  0
** (also when nothing is visible); 0x80000002 for no buffer at the output;
** the first failure of a tile job (the tiles drawn stay) or of the
** preparation.
** BufferCopyToImage (fb, monitor, output, slot, pass, image, format, x, y,
** zoom, read view, flags): zoom 1 the region copy at level 0; above 1 the
** image's (size / zoom) corner stretched over it (filter mode 0); below 1
** directly from the reduced level when 1 / zoom is a power of two, else
** through an intermediate image of the next level resampled (mode 1).  The
** region copy's code; 0x8000001c when the intermediate image cannot be
** made (the image untouched); a resampling failure as its code;
** 0x80000003 for a zoom that is not a positive number.
** BufferCopyTestLastPlan (out level, out width, out height): test hook,
** the level and the intermediate image's size of the last copy (0 when
** none was made).
*/
TALMOR_API KxResult BufferCopyRegionToImage(XFrameBuffer *fb, XObject monitor, int32_t outputIndex,
                                            int32_t slotIndex, int32_t passIndex, XObject image,
                                            int32_t pixelFormat, int32_t shift, int32_t x,
                                            int32_t y, int32_t level, int32_t scale,
                                            XObject readView, uint32_t flags);
TALMOR_API void BufferCopyTestLastPlan(int32_t *level, int32_t *intermediateWidth,
                                       int32_t *intermediateHeight);
TALMOR_API KxResult BufferCopyToImage(XFrameBuffer *fb, XObject monitor, int32_t outputIndex,
                                      int32_t slotIndex, int32_t passIndex, XObject image,
                                      int32_t pixelFormat, int32_t x, int32_t y, double zoom,
                                      XObject readView, uint32_t flags);
/*
** Layered saving of a render pass.
** XFrameBufferPassAsLayeredImageByLine (fb, width, height, provider or
** null, release or null, line function, done or null, its data, monitor
** (not used), count out or null): a layered image (one reference) with one
** incremental layer per render output (format 9, 11 or 12 by the
** output's components; twice the width for a stereo pass composed side by
** side at full width, methods 7 and 9), named after the output ("layer"
** for none) with ImageChannelLayerNames; its lines come from the line
** function, the frame buffer recalled through the runtime (and the
** provider) when its pass has moved on.  Each layer holds one frame-buffer
** reference until its end, so the image stays readable after the caller
** releases the frame buffer.  Null for no frame buffer, settings or
** outputs; a layer that cannot be added raises its code.
** XFrameBufferSavePassByLine (..., saver format or null, file name, ...,
** message): the layered image saved with LayeredImageSave; a negative save
** code as it is; 0 when a layer was added, else 0x80000000.
** ImageChannelLayerNames (record, layer name, names (512 bytes each),
** count): "R", "G", "B" / "A" / "Z" for the first unnamed "shade.color",
** "shade.alpha" or "depth" output (item index at most 1); otherwise the
** layer name followed by ".R", ".G", ".B", ".A", or ".A" for one channel.
*/
typedef KxResult (*FrameBufferProviderFunc)(RenderSettings *settings, int32_t slotIndex,
                                            int32_t passIndex, XFrameBuffer **out);
typedef void (*FrameBufferReleaseFunc)(XFrameBuffer *fb);
typedef const float *(*FrameBufferLineFunc)(XFrameBuffer *fb, XObject renderBuffer,
                                            int32_t outputIndex, int32_t y, int32_t option);
typedef void (*FrameBufferLayersDoneFunc)(void *data, XObject layered);
TALMOR_API LayeredImage XFrameBufferPassAsLayeredImageByLine(
    XFrameBuffer *fb, int32_t width, int32_t height, FrameBufferProviderFunc provider,
    FrameBufferReleaseFunc release, FrameBufferLineFunc lineFunction,
    FrameBufferLayersDoneFunc done, void *doneData, XObject monitor, int32_t *count);
TALMOR_API KxResult XFrameBufferSavePassByLine(XFrameBuffer *fb, int32_t width, int32_t height,
                                               const char *format, const char *fileName,
                                               FrameBufferProviderFunc provider,
                                               FrameBufferReleaseFunc release,
                                               FrameBufferLineFunc lineFunction,
                                               FrameBufferLayersDoneFunc done, void *doneData,
                                               XObject monitor, XObject message);
TALMOR_API void ImageChannelLayerNames(const RenderProcess *process, const char *layer,
                                       char (*names)[512], int32_t count);

/* ---- Stereo composition ------------------------------------------------------------- */

/*
** The anaglyph mixes of a left and a right RGB pixel (three floats each);
** out receives three floats and nothing else.  AnaglyphDuboisBlend clamps
** each eye's contribution to 0 ... 1; the three DG mixes do not clamp.
** ApplyAnaglyph (method, left, right, out): methods 1 red-cyan, 2 grey,
** 3 half colour, 4 optimised, 5 Dubois; any other method writes nothing.
*/
TALMOR_API void AnaglyphRedCyan(const float left[3], const float right[3], float out[3]);
TALMOR_API void AnaglyphGrayscale(const float left[3], const float right[3], float out[3]);
TALMOR_API void AnaglyphHalfColor(const float left[3], const float right[3], float out[3]);
TALMOR_API void AnaglyphOptimized(const float left[3], const float right[3], float out[3]);
TALMOR_API void AnaglyphDuboisBlend(const float left[3], const float right[3], float out[3]);
TALMOR_API void AnaglyphDGRedCyan(const float left[3], const float right[3], float out[3]);
TALMOR_API void AnaglyphDGGrayscale(const float left[3], const float right[3], float out[3]);
TALMOR_API void AnaglyphDGHalfColor(const float left[3], const float right[3], float out[3]);
TALMOR_API void ApplyAnaglyph(int32_t method, const float left[3], const float right[3],
                              float out[3]);

/*
** The stereo image functions of an image-processing object (its settings
** give stereoComposition and sideBySide).  Each answers 1, writing
** nothing, when the destination's size differs from the source's;
** 0x80000000 when an interface is missing (no image, no writable
** destination, no eyes) or the object is null; a processing failure as
** its code, the destination then untouched.
** StereoCompose (object, stereo source, destination): method 0 black,
** 1 ... 5 the anaglyph, 6 and 7 the eyes side by side (every second
** column), 8 and 9 crossed; alpha 1.0; other methods write nothing.  0.
** StereoProcessBoth (object, source, destination, flags): both eyes
** processed with flags and composed (one-channel images: the eyes' mean;
** four channels: anaglyph alpha 0); a side-by-side source goes to
** StereoProcessSideBySide; methods 0 and others leave the destination.
** StereoProcessSideBySide: the halves processed; methods 1 ... 5 write
** the anaglyph of half width centred on blank rows; 6 and 8 copy the
** unprocessed source; others write nothing.
** StereoProcessLeft, StereoProcessRight: one eye processed into the
** destination; of a side-by-side source the half, centred on blank rows.
*/
TALMOR_API KxResult StereoCompose(XObject object, XObject source, XObject destination);
TALMOR_API KxResult StereoProcessBoth(XObject object, XObject source, XObject destination,
                                      uint32_t flags);
TALMOR_API KxResult StereoProcessLeft(XObject object, XObject source, XObject destination,
                                      uint32_t flags);
TALMOR_API KxResult StereoProcessRight(XObject object, XObject source, XObject destination,
                                       uint32_t flags);
TALMOR_API KxResult StereoProcessSideBySide(XObject object, XObject source, XObject destination,
                                            uint32_t flags);

/* ---- Bucket tiles on disk ------------------------------------------------------------ */

/*
** RenderBucketFileName (name, size, render flags, eye side, slot, pass,
** row, column): "bkt%04d%04d%04d%04d.tmp", or with "bktLeft" (eye 0) or
** "bktRight" when the flags have an eye bit.  The file holds no header:
** per output in output order, (w + 2) x (h + 2) pixels of the bucket cut
** to the region with a one-pixel apron, rows top to bottom, each pixel
** the output's components as big-endian 32-bit floats.
** BucketReadFromFileIntoImage (fb, output, slot, pass, row, column, out):
** a bucketWidth x bucketHeight float image (format 11 or 9) of one output
** of the bucket file in the slot's bucket folder, the bucket's uncut
** corner at (0, 0), only pixels inside the region and the frame set; with
** filter 1 or 2 the border pixels of the cut bucket carry the edge and
** corner factors of the frame's pixel filter table.  0x80000017 for a
** file that cannot be opened, 0x80000015 for a bucket outside the region,
** 0x80000003 for a file cut short or a component count that is not 1 or
** 3, 0x80000002 out of memory; the file is never deleted.
** BucketFileOpenCount: bucket files opened so far in the process.
** BufferMarkTile (tree, level, column, row, eye, inUse): adds (non-zero)
** or drops one hold on the cached tile under the tree's lock; 0x80000017
** when the tree holds none.
** BufferPurgeTiles (render buffer, count): frees up to count (at most 8)
** level-0 tiles nobody holds, with their bytes.
** BufferLoadTile (fb, monitor or null, output, slot, pass, level, column,
** row, out, inUse): the cached tile (one hold added when inUse) or a new
** one: level 0 from the bucket files (a missing bucket leaves its area
** black) or, for a buffer in memory, without an image; higher levels
** halved from their four children.  Purges first when the frame cache
** size would be exceeded.  Insertion takes the tree's tile when another
** thread made the same one.  The code of the work (0 on success).
** BufferTilePixel (tile, render buffer, x, y, format 11 or 9, out floats).
** BufferTileWork (job): loads the job's tile when it holds none,
** processes it (RegionTileProcess) and drops its hold.
*/
typedef struct BT BT;
TALMOR_API void RenderBucketFileName(char *name, size_t size, uint32_t renderFlags, int32_t eye,
                                     int32_t slot, int32_t pass, int32_t row, int32_t column);
TALMOR_API KxResult BucketReadFromFileIntoImage(XFrameBuffer *fb, int32_t output, int32_t slot,
                                                int32_t pass, int32_t row, int32_t column,
                                                Image *out);
TALMOR_API int32_t BucketFileOpenCount(void);
TALMOR_API KxResult BufferMarkTile(BT *tree, uint32_t level, uint32_t tileX, uint32_t tileY,
                                   uint32_t eye, int32_t inUse);
TALMOR_API void BufferPurgeTiles(XObject renderBuffer, int32_t count);
TALMOR_API KxResult BufferLoadTile(XFrameBuffer *fb, XObject monitor, int32_t output, int32_t slot,
                                   int32_t pass, int32_t level, int32_t tileX, int32_t tileY,
                                   RenderTile **out, int32_t inUse);
TALMOR_API KxResult BufferTilePixel(const RenderTile *tile, XObject renderBuffer, int32_t x,
                                    int32_t y, ImagePixelFormat format, float *out);
TALMOR_API KxResult BufferTileWork(RegionTileJob *job);

/* ---- Render buffers ---------------------------------------------------------- */

/*
** An accumulator adds weight x the sample's value of one output type into
** the pixel's 1 or 3 floats and returns the packet it read (null when the
** sample lacks it; nothing is added then).  It never clears or normalises.
*/
typedef const void *(*RenderAccumulateFunc)(GV *sample, float *pixel, float weight);

/* A definition's callbacks: the accumulator first. */
typedef struct RenderBufferCallbacks {
  RenderAccumulateFunc accumulate;
} RenderBufferCallbacks;

/* The render buffer definition of one output type. */
typedef struct RenderBufferDef {
  const RenderBufferCallbacks *callbacks; /* caller-owned, lives as long as the definition */
  const char *name;                       /* the effect name (a constant, not copied) */
  XObject vectorType;                     /* the packet's vector type, or null */
  int32_t vectorFlag;                     /* 1: three channels */
  int32_t mode;                           /* the mode word every buffer of the type shares */
} RenderBufferDef;

/*
** FloatBufferDefine (name, vector flag, mode, vector type, callbacks):
** defines the render buffer of one output type and registers the built-in
** server of class "renderBuffer" of that name, whose instances are render
** buffers of the definition.  The definition lives until the global
** clean-up; defining a name again only updates its vector type (and adds
** its server when the host lost it).  Out of memory raises 0x80000002.
** RenderBufferAccumulator (type): the accumulator of a render output type,
** or null for 19 and numbers outside 0 ... 58.
*/
TALMOR_API void FloatBufferDefine(const char *name, int32_t vectorFlag, int32_t mode,
                                  XObject vectorType, const RenderBufferCallbacks *callbacks);
TALMOR_API RenderAccumulateFunc RenderBufferAccumulator(int32_t type);

/*
** RenderBufferClearRect (buffer, x0, x1, y0, y1): zeroes the pixels x0 ... x1,
** y0 ... y1 (inclusive) of a render buffer, each as its slot 10 would; the
** part outside the buffer is left alone.  A built-in buffer is cleared a row
** span at a time, any other through its slot 10 a pixel at a time.  A null
** buffer or an empty rectangle does nothing.
*/
TALMOR_API void RenderBufferClearRect(XObject buffer, int32_t x0, int32_t x1, int32_t y0, int32_t y1);

/*
** RenderBufferRow (buffer, x, y, out pixels, out stride): pixel (x, y) of a
** built-in render buffer, as its slot 12 answers it, with *pixels the
** pixels from x to the end of the row (they follow one another, *stride
** floats apart).  Null with both counts 0 for a pixel outside the buffer,
** a buffer without storage, a null buffer or any other buffer (whose
** pixels are asked of its slot 12 one at a time).
*/
TALMOR_API float *RenderBufferRow(XObject buffer, int32_t x, int32_t y, int32_t *pixels, int32_t *stride);

/* "renderBuffer" interface slots after the system's three. */
#define RENDERBUFFER_IID_TEXT          "088D0A6B-7A83-4774-AA56-473F6C241F40"
#define RENDERBUFFER_SLOT_SETMODE      3
#define RENDERBUFFER_SLOT_MODE         4
#define RENDERBUFFER_SLOT_ISVECTOR     5
#define RENDERBUFFER_SLOT_VECTORTYPE   6
#define RENDERBUFFER_SLOT_ALLOCATE     7
#define RENDERBUFFER_SLOT_SIZE         8
#define RENDERBUFFER_SLOT_SELECT       9
#define RENDERBUFFER_SLOT_CLEARPIXEL   10
#define RENDERBUFFER_SLOT_ACCUMULATE   11
#define RENDERBUFFER_SLOT_PIXEL        12
#define RENDERBUFFER_SLOT_LINE         13
#define RENDERBUFFER_SLOT_NAME         14
#define RENDERBUFFER_SLOT_SETCLIENT    15
#define RENDERBUFFER_SLOT_CLIENT       16
#define RENDERBUFFER_SLOT_CREATETILES  17
#define RENDERBUFFER_SLOT_DESTROYTILES 18
#define RENDERBUFFER_SLOT_TILETREE     19
#define RENDERBUFFER_SLOT_TILEBYTES    20
#define RENDERBUFFER_SLOT_RESETTILES   21
#define RENDERBUFFER_SLOT_ADDTILE      22
#define RENDERBUFFER_SLOT_REMOVETILE   23
#define RENDERBUFFER_SLOT_COUNT        24

/* ---- The render job unit ------------------------------------------------------ */

#define RENDERSERVICE_IID_TEXT   "8D1710CE-7AF4-46cd-B6B1-222A7DC4C53F"
#define RENDERSERVICE_SLOT_COUNT 35 /* slots 3 ... 34 after the system's three */
#define RENDERJOB_SLOT_COUNT     43 /* "renderjob": slots 3 ... 42 */

/*
** RenderJobStartup: counted start of the render job unit.  The first call
** starts the host and registers, each only when the object model or the
** host does not have it yet: the interface aliases ("renderjob" ...
** "frameBuffer"), the ports "imageprocessingglobal" and "renderprogress"
** (with its listener translator: event 1 to slot 3, event 2 to slot 4),
** the "renderservice" interface on "global", the "renderBuffer" and
** "frameBuffer" object types (the "frameBuffer" interface with its
** container for the attribute block), the "imageprocessing.internal" and
** "imageprocessingread.internal" types, the "renderjob1" translator, and
** the seven output vector types
** with the render buffers of their 56 output types.  1 on success or when
** already started; 0 when a step failed (the failure goes to the caller's
** frame, what was started is stopped and the count is lowered again).
** RenderJobShutdown: the last call releases the current job, the render
** buffer server cache and list and the vector types and stops the host;
** registrations stay.
** RenderProgressSendEvent (event, data): notifies "renderprogress" (1:
** progress changed, 2: the progress image object as data).
*/
TALMOR_API int32_t RenderJobStartup(void);
TALMOR_API void RenderJobShutdown(void);
TALMOR_API void RenderProgressSendEvent(uint32_t event, uint64_t data);

TALMOR_END_DECLS

#endif
