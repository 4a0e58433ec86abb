/*
** Private state of the render service and the render driver.
**
** Threads: the job thread is the only writer of this record, except the
** progress image and its metrics (under progressLock) and the bucket work
** list and pending metrics (under bucketLock).  Lock order: bucketLock, then
** progressLock, never the reverse (docs/ARCHITECTURE.md).  The abort flag is
** the render core's (RenderAbort, RenderAborted).
*/
#ifndef ORVAN_RSRVINT_H
#define ORVAN_RSRVINT_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <atomic>

#include <brevik/log.h>
#include <brevik/mt.h>
#include <brevik/ord.h>
#include <brevik/workq.h>
#include <brevik/xcom.h>
#include <talmor/eval.h>
#include <talmor/item.h>
#include <talmor/tblx.h>
#include <talmor/rndjob.h>

#include "orvan/renderstats.h"
#include "orvan/rdriver.h"
#include "orvan/rsrv.h"

#define RSRVe_BADKIND  ((KxResult)0x80000015u) /* no job kind, or one outside 0 to 5 */
#define RSRVe_FAILED   ((KxResult)0x80000000u)
#define RSRVe_MOVIE    ((KxResult)0x80000009u) /* a movie that cannot be opened */
#define RSRV_NOVALUE   ((KxResult)0x06400003)  /* a job method's "no value" */

/* The driver's job flag word. */
#define RSRV_JOB_NOPROGRESSIMAGE 0x2u
#define RSRV_JOB_NOBUCKETS       0x4u
#define RSRV_JOB_KEEPSTATE       0x8u
#define RSRV_JOB_ANIMATION       0x1000u

/* Eye of a pending frame. */
#define RSRV_EYE_MONO  255
#define RSRV_EYE_LEFT  0
#define RSRV_EYE_RIGHT 1

/* A pending frame: state 0 pending, 1 taken, 2 completed. */
typedef struct PendingFrame {
  int32_t frame;
  uint8_t eye;
  int32_t state;
  void *owner;
} PendingFrame;

/*
** The cell of a camera sample on the 64 x 64 grid of its pixel: cx + 64 cy.
** Its offsets from the pixel centre are (cx - 31.5) / 64 and (cy - 31.5) / 64.
*/
typedef uint16_t SubpixelCode;

/*
** The pixel record of a bucket: its samples (samplesPerPixel records), the
** sums of its samples' colour and alpha outputs (edge marking), its nearest
** depth (1e16 when empty), the samples shaded as group leaders, and the
** refine mark (1: shade the pixel again).
*/
typedef struct BucketPixel {
  DeferredSample *samples;
  float colorSum[3];
  float alphaSum;
  float nearestDepth;
  int16_t shadedCount;
  uint16_t refine;
} BucketPixel;

static_assert(offsetof(BucketPixel, colorSum) == 8, "colour sum after the samples");
static_assert(offsetof(BucketPixel, shadedCount) == 28, "shaded-sample count after the depth");
static_assert(sizeof(BucketPixel) == 32, "a bucket pixel is 32 bytes");

/*
** The work item of one bucket of a frame pass.  state: 0 waiting, 1
** rendering, 2 done (the pass word); its change to 2 and the item's removal
** from the batch work list happen under the bucket work lock (release
** stores); the frame pass's completion test loads it with acquire, the
** outline redraw relaxed.  networkAssignment is nonzero while a network
** slave has the bucket (the outline shows it in the highlight colour); it
** and memoryStream, stream are the two worker fields.
*/
typedef struct BucketWorkItem {
  int32_t column;
  int32_t row;
  int32_t memoryStream;      /* write to a memory stream instead of a bucket file */
  std::atomic<int32_t> writing; /* 1 once a worker began writing the bucket into the frame */
  void *stream;              /* receives the read stream of a memory write-out */
  void *networkAssignment;
  std::atomic<int32_t> state;
} BucketWorkItem;

static_assert(offsetof(BucketWorkItem, memoryStream) == 8, "memory-stream flag third");
static_assert(offsetof(BucketWorkItem, writing) == 12, "the write-out claim beside the flag");
static_assert(offsetof(BucketWorkItem, stream) == 16, "stream slot after the flag");
static_assert(offsetof(BucketWorkItem, networkAssignment) == 24, "network assignment after the stream");
static_assert(offsetof(BucketWorkItem, state) == 32, "state last");
static_assert(sizeof(BucketWorkItem) == 40, "a work item is 40 bytes");

#define BUCKET_ITEM_WAITING   0
#define BUCKET_ITEM_RENDERING 1
#define BUCKET_ITEM_DONE      2

typedef struct RenderDriverState {
  /* The service. */
  int32_t starts;            /* RenderServiceStartup count */
  RenderJobFuncs funcs;      /* the installed callback table */
  MTLock progressLock;       /* the progress image and its metrics */
  MTLock bucketLock;         /* the bucket work list, pending metrics */
  LogSubSystem logOld;       /* "renderOld" */
  LogSubSystem log;          /* "render" */
  LogEntry renderLog;        /* the job's render log entry, or null */
  int32_t renderLogFresh;    /* the job has just started: the next log call decides */
  int32_t listening;         /* the scene-event listener is attached */
  int32_t denoiserRequired;  /* "render.denoiserRequired", 1 at first */
  XObject nodalService;      /* looked up once the configuration is enabled */
  XObject stats;             /* the current "renderstats.internal" object */
  XObject progressAttrs;     /* the current progress attributes */
  int32_t debug;             /* the channel "debugRendC" was on at start-up */

  /* The running job. */
  int32_t jobKind;
  int32_t running;           /* a job runs */
  CineItem *renderItem;      /* forgotten when it or its scene goes away */
  CineItem *cameraItem;      /* the cached camera, forgotten likewise */
  CineItem *cachedItem;      /* the cached item reference, forgotten likewise */
  CineAction *action;        /* the action to render */
  const char *outputFormat;  /* copy owned here, or null */
  const char *outputPath;    /* copy owned here, "*" or null */
  XObject movie;             /* the job's movie writer (one reference), or null */
  int32_t movieStarted;      /* the movie was opened for this job */
  int32_t movieRate;         /* its frames a second */
  /* A turntable job: its step count, the angle from step to step (radians),
     the step being rendered and its angle (step x angle step). */
  int32_t turntableFrames;
  float turntableAngleStep;
  int32_t turntableStep;
  float turntableAngle;
  uint32_t jobFlags;
  int32_t firstFrame, lastFrame, frameStep;
  Ord frames;                /* frame numbers (as intptr_t) */
  PendingFrame *pending;     /* the pending-frame list */
  int32_t pendingCount;
  MTSemaphore pendingSemaphore; /* one unit, round the pending-frame list */
  PendingFrame *current;     /* the pending frame being rendered */
  int32_t storeIndex;        /* stored-frame index */
  /* The job's stereo settings: the mode (0 mono, 1 left, 2 right, 3 both
     eyes), the eye display and the composition of the render camera. */
  int32_t stereoMode, stereoDisplay, stereoComposition;
  CineItem *passGroup;
  int32_t passCount, enabledPassCount;
  int32_t activePass;
  const char *passName;
  TxCon *txcon;              /* the job's texture context */
  RenderSettings *settings;  /* the job's frame settings (heap) */
  KxResult abortCode;

  /* The frame state. */
  RenderSettings *recallSettings; /* filled from a stored frame file (heap), or null */
  XFrameBuffer *frameBuffer;      /* the frame being rendered or last recalled */
  XObject outputBuffers[RENDER_MAX_OUTPUTS]; /* entry i: output i's render buffer (no reference) */
  int32_t frameBufferDirty;       /* the next pass creates a new frame buffer */
  float frameCentre[2];           /* half the size of the last frame made with work maps */
  /* The strip frame buffer of a save whose buckets are on disk
     (FrameBufferCreateWithOutputs): the outputs listed for it, the strip
     (no reference: the save destroys it), its buffers by output index (no
     reference) and the image rows loaded into it (-1, -1: none). */
  int32_t outputListCount;
  const RenderOutput *outputList[RENDER_MAX_OUTPUTS];
  XFrameBuffer *stripFrameBuffer;
  XObject stripBuffers[RENDER_MAX_OUTPUTS];
  int32_t stripRows[2];
  int32_t progressOutput;         /* the output shown in the progress image */
  XObject progressObject;         /* the progress image's writable interface, or null */
  Image progressImage;            /* its image (three floats a pixel), or null */
  int32_t progressWidth, progressHeight;
  float progressScale;            /* frame pixels to progress pixels */
  int32_t progressX, progressY;   /* the frame's offset in the progress image */
  int32_t pendingWidth, pendingHeight; /* metrics last reported by the job (bucketLock) */
  double pendingScale;
  int32_t pendingX, pendingY, pendingOutput;
  int32_t progressChanged;        /* set whenever the progress image was written */
  int32_t progressRecreate;       /* make the progress image again from the pending metrics */
  RSrvBucketRecord *buckets;      /* the current frame pass's buckets (bucketLock) */
  int32_t bucketCount;
  int32_t prepassFiles;           /* the highest irradiance pass-file row written in the frame,
                                     plus one (raised with relaxed atomic steps) */
  FILE **passFiles;               /* the irradiance pre-pass's open pass file per worker, or null */
  int32_t passFileCount;

  /* The render driver's frame (frame.cpp, framepass.cpp, stats.cpp). */
  struct GeoCache *geoCache;      /* the render caches of the frame */
  struct LgtCache *lgtCache;
  struct VolCache *volCache;
  struct IrrCache *irrCache;
  struct PhotonMap *photonMap;
  struct EnvMap *envMap;
  int32_t photonRebuild, irradianceRebuild; /* set by a new job */
  int32_t frameFinished;
  int32_t rendering;              /* inside RenderFrame */
  int32_t cleanupPending;         /* RenderSvcCleanup was asked for during a frame */
  double viewGamma, viewGammaInverse;
  int32_t currentSample;          /* the time sample being rendered */
  int32_t regionPixels;           /* pixels of the render region */
  int32_t jobStart, jobStamp, frameStart, frameStamp, passStart, passStamp, sampleStart;
  int32_t stampsSet;              /* bit 0 job, 1 frame, 2 sample start */
  int64_t samplePixelsStart;      /* pixelCounter when the current time sample began */
  KxResult denoiseStatus;
  KxResult saveStatus;
  uint64_t jobFailures;           /* HeapFailureCount when the job started */
  int32_t jobRaisedOutOfMemory;   /* a frame of the job raised 0x80000002: memory the heap may
                                  ** not have counted (a block a unit asks for without raising) */
  int32_t lastJobLostMemory;      /* an allocation failed in the last job that ran */
  int32_t recalledBackground;     /* the region background was recalled */

  /* The bucket renderer's state (set by the frame pass). */
  Bucket **workerBuckets;         /* one Bucket per worker, by RWorkerWorkerIndex */
  int32_t workerBucketCount;
  RWorker workQueue;              /* the running frame pass's pool, or null */
  BucketWorkItem *workItems;      /* the current frame pass's items (outline redraw) */
  int32_t workItemCount;
  KxResult frameFailure;          /* set by a bucket whose stages raised a failure */
  int32_t vdFlags;                /* vector-displacement bake: bits 1, 2, 4 invert r, g, b */
  int64_t pixelCounter;           /* finished pixels, for the render statistics (atomic steps) */
} RenderDriverState;

extern RenderDriverState gRSrv;

/* Trace on "debugRendC" (when it was on at start-up). */
void RSrv_Trace(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* The callbacks of the table, by slot (see talmor/rndjob.h for the types). */
#define RSRV_DECLARE_SLOT(slot, name, result, params) result name params;
RENDERJOBFUNCS_SLOTS(RSRV_DECLARE_SLOT)
#undef RSRV_DECLARE_SLOT

/* The scene-event listener forgets what refers to a vanishing scene or item. */
void RSrv_ForgetScene(Cinema *scene);
void RSrv_ForgetItem(CineItem *item);

/* RenderStatsUpdate and the render driver: orvan/rdriver.h. */

/* Saving (save.cpp): RenderSaveJobBegin clears the job's save status, reason
   and saved files; RenderWriteFailed (any thread) fails the job's saving
   with code and, when it is the job's first failure, keeps the formatted
   reason for the user (RenderSaveMessage); it does not stop the render.
   With code 0 it only keeps the reason (why nothing was saved). */
void RenderSaveJobBegin(void);
/* RenderSavesReachScene: whether a file that the frame of record (its number and eye) would
   save for pass (a pass name, or none) is the job's scene file, by the job's settings and
   the render item's name pattern as they stand; when one is, that is noted as the job's
   save failure, the render stops and the answer is 1.  Raises what listing the outputs
   raises. */
int32_t RenderSavesReachScene(const PendingFrame *record, const char *pass);
/* The previews of the saved files released; the files stay listed. */
void RenderSavePreviewsFree(void);
/* The list of saved files emptied, previews and paths released (a job's first save, the
   service's stop). */
void RenderSavedFilesFree(void);
void RenderWriteFailed(KxResult code, const char *format, ...) __attribute__((format(printf, 2, 3)));

/* BucketRedrawOutlines (job): outlines, in the progress image, the items of
   the frame pass's work list that are being rendered (bucket/bucket.cpp). */
void BucketRedrawOutlines(XObject job);

/* The scene job and its steps (job.cpp). */
/* 1 when an allocation failed since the job started (a step may have
** absorbed it and gone on without what it could not make), or a frame
** raised 0x80000002: its frames and statistics are then neither saved nor
** stored over older files. */
int32_t RSrv_JobLostMemory(void);
/* Forgets the last job: its kind, output path, movie server name and
** out-of-memory verdict (the service's stop; a failed job leaves them). */
void RSrv_ForgetLastJob(void);
int32_t RenderScene_Start(XObject job, int32_t kind);
KxResult RenderScene(XObject job, PendingFrame *record, int32_t enabledPasses, int32_t passes,
                     CineItem *passGroup, CineAction *action);
PendingFrame *NextPendingFrame(void *owner);
int32_t MarkFrameCompleted(int32_t frame, int32_t eye);
void RenderFrame_CallJobProgressFrameEnd(XObject job, int32_t frame);
/* RenderShadeFilter (the job's per-item extra data or null, item): the
** shade filter of render jobs: 1 when the item is visible to the evaluation
** of the job's texture context (gRSrv.txcon), 0 when it is not shaded. */
int32_t RenderShadeFilter(void *data, CineItem *item);
/* RenderJobPassEnd (job, frame, pass, pass name or null, eye): tells the job
** that the pass of the frame is done, handing it the frame buffer (null when
** the render was aborted) and the current progress attributes, and stores
** the job's statistics for the stored-frame index.  The progress attributes
** stay.  Raises into the caller's frame when the frame buffer cannot be
** exported.
** RenderPassEndReport (job, frame): the same for pass 0 without a name, eye
** 0, as turntable and bake jobs report it (turntable.cpp). */
void RenderJobPassEnd(XObject job, int32_t frame, int32_t pass, const char *name, int32_t eye);
void RenderPassEndReport(XObject job, int32_t frame);
void RenderJobFinish(XObject job);
void RenderCleanup(XObject job);


/* RenderJobTextureContext (job): the job's texture context (an earlier
** job's is destroyed) with the item and shade filters of render jobs.
** RenderMovieOpen (job, turntable): when the job's output format names a
** server of class "movie", its "movie" interface becomes the job's movie
** writer, not yet opened, at the job's rate (turntable: GetMovieFrameRate,
** whose "not implemented" or a rate below 1 gives the scene's) or the
** scene's; raises when the rate cannot be read or the server not made.
** RenderMovieClose (timed, first, last frame): closes an opened movie (when
** timed, first handing it the scene's timing object from first to last, if
** the timing service gives one) and lets the writer go. */
void RenderJobTextureContext(XObject job);
void RenderMovieOpen(XObject job, int32_t turntable);
void RenderMovieClose(int32_t timed, int32_t first, int32_t last);

/* The turntable job (turntable.cpp). */
int32_t RenderTurntable_Start(XObject job, int32_t kind);
/* The bake jobs of kinds 4 and 5 (bake.cpp): 0 after the job ran, 1 when
   its values could not be read. */
int32_t BakeScene_Start(XObject job);
int32_t VectorDisplacementBake_Start(XObject job);
/* RenderJobReadScene (job): the job's render item, action, output path,
   format and flags into the state; raises 0x80000000 without a render
   item, 0x80000017 without the action.  RenderItemFilter: the texture
   context's item filter of a job (the job's FilterItem, else the item's
   visibility) (job.cpp). */
void RenderJobReadScene(XObject job);
/* RenderJobTime (job): the job's time in seconds (the selection's time when
   the job has none); raises the job's failure. */
double RenderJobTime(XObject job);
int32_t RenderItemFilter(TxCon *context, CineItem *item, void *data);
/* PrepareSample (job, texture context, settings, Tableau): the render
   caches of one time sample, its photon pre-pass included (frame.cpp). */
void PrepareSample(XObject job, TxCon *txcon, RenderSettings *s, Tableau *tableau);

/*
** RenderFramePassStartWorkers (job or null, settings): makes the next frame
** pass's queue and a starter thread that starts its settings' worker count
** of workers, parked until the pass queues its buckets, so that their
** starts run beside the set-up before it (RenderFrame's, from the start of
** the sample's caches' build).  Nothing when a queue is parked already or
** in slave mode.  The next RenderFramePass joins the starter, takes the
** queue, with its job and worker count, and ends it; a start that failed on
** the starter is raised there, before the pass begins, with nothing left
** parked.  RenderFramePassEndWorkers joins the starter and ends a parked
** queue that no pass took.  Job thread only (framepass.cpp).  The start
** raises 0x80000002 (or 0x84300001 when the OS refuses the starter) with
** nothing left parked.
*/
void RenderFramePassStartWorkers(XObject job, const RenderSettings *s);
void RenderFramePassEndWorkers(void);

/*
** RSrv_DrawOutline (bounds x0, y0, x1, y1 in frame pixels, exchange): the
** outline of a bucket in the progress image in display colour 4100 (red
** and blue exchanged when asked), scaled by the progress scale and clamped
** to the image.  The caller holds the progress image lock inside an open
** frame (the writable interface's release is armed there).
*/
void RSrv_DrawOutline(const int32_t bounds[4], int32_t exchange);

/* ProgressImageSetPixel, ProgressImageFillBucket, ProgressImageDim: orvan/rdriver.h. */

/* The object type of statistics objects (defined on first start). */
void RSrv_DefineStats(void);

#endif
