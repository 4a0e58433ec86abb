/*
** Turntable and movie jobs: one frame of the scene rendered once per step
** while the view turns once round the turntable axis (kind 2 turns the
** camera, kind 3 the geometry; RenderFrame applies the turn), optionally
** written to a movie.  Everything here runs on the job's thread.
*/
#include <math.h>

#include <brevik/heap.h>
#include <brevik/log.h>
#include <brevik/strm.h>
#include <brevik/umath.h>
#include <brevik/units.h>
#include <talmor/rndr.h>

#include "orvan/renderjob.h"
#include "orvan/stubs.h"
#include "rsrv/rsrvint.h"

/* The steps of a job that gives none (or fewer than one). */
#define TURNTABLE_DEFAULT_FRAMES 30

static const RenderJobMethods *J(XObject job) {
  return (const RenderJobMethods *)(const void *)job->methods;
}

static void ClearCurrent(void) { gRSrv.current = NULL; }

static void ReleaseProgress(void) {
  XObjectRelease(gRSrv.progressAttrs);
  gRSrv.progressAttrs = NULL;
}

void RenderPassEndReport(XObject job, int32_t frame) { RenderJobPassEnd(job, frame, 0, NULL, 0); }

/* The job's step count, or -1 when the job cannot say. */
static int32_t TurntableFrames(XObject job) {
  int32_t frames = 0;
  KxResult rc = J(job)->GetTurntableFrames(job, &frames);
  if (rc == KXe_NOTIMPL)
    return TURNTABLE_DEFAULT_FRAMES;
  if (KX_FAILED(rc))
    return -1;
  /* No step (or a negative count) would make the angle step infinite and
     the progress a division by zero: the default stands in. */
  return frames < 1 ? TURNTABLE_DEFAULT_FRAMES : frames;
}

/*
** RenderTurntable_Start (job, kind 2 or 3): renders the job's frame once per
** step, step k at the angle k 2 pi / steps.  0 when done (also when aborted:
** RSrv_Start answers the abort code); 1 when the job could not be read or
** set up.  A failure inside a step ends the job through its frame (the
** movie is closed, the state cleaned up) and answers 1.
*/
int32_t RenderTurntable_Start(XObject job, int32_t kind) {
  const int32_t slave = RenderSlaveMode();
  gRSrv.abortCode = RSRV_ABORTED;
  RSrv_Trace("RenderTurntable_Start enter\n");
  if (KX_FAILED(RenderJobReadTarget(job, NULL)))
    return 1;
  const int32_t frames = TurntableFrames(job);
  if (frames < 0)
    return 1;
  int32_t frame = 0;
  if (slave && gRSrv.current) {
    frame = gRSrv.current->frame;
  } else {
    double time = 0.0;
    KxResult rc = J(job)->GetTime(job, &time);
    if (rc == KXe_NOTIMPL)
      time = SelTime();
    else if (KX_FAILED(rc))
      return 1;
    frame = Dnint(TimeGlobalFPS() * time);
  }

  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    RenderMovieClose(0, 0, 0);
    gRSrv.running = 0;
    return 1;
  }
  gRSrv.turntableFrames = frames;
  gRSrv.turntableAngleStep = (float)(2.0 * M_PI / (double)(float)frames);
  gRSrv.turntableStep = 0;
  gRSrv.turntableAngle = 0.0f;
  gRSrv.frameBufferDirty = 1;
  gRSrv.photonRebuild = gRSrv.irradianceRebuild = 1;
  gRSrv.stampsSet = 0;
  gRSrv.stereoMode = 0;
  gRSrv.jobKind = kind == 3 ? 3 : 2;
  gRSrv.jobFlags = slave ? 0x1u | RSRV_JOB_KEEPSTATE : 0;
  gRSrv.firstFrame = gRSrv.lastFrame = frame;
  gRSrv.frameStep = 1;
  OrdFree(&gRSrv.frames);
  OrdAppend(&gRSrv.frames, (void *)(intptr_t)frame);

  RenderJobTextureContext(job);
  /* The frame's size for the job's reports; RenderFrame reads the settings of each step. */
  if (!gRSrv.settings)
    gRSrv.settings = (RenderSettings *)StdAlloc(sizeof(RenderSettings));
  if (gRSrv.txcon)
    RenderGetFrameSettings(gRSrv.txcon, gRSrv.settings, 0.0);
  gRSrv.settings->firstFrame = frame;
  RenderMovieOpen(job, 1);

  gRSrv.passName = NULL;
  RenderStatsReset();
  RenderSaveJobBegin();
  gRSrv.running = 1;
  if (!slave) {
    J(job)->RenderBegin(job, gRSrv.stats);
    RenderProgressSendEvent(1, 0);
  }
  RenderAbort(0);
  PreviewAbort(0);

  if (slave) {
    RenderFrame(job, gRSrv.txcon, frame, frame, 0, 0);
    RenderTempFilesDelete();
    ReleaseProgress();
  } else {
    XObject monitor = LogSysAcquireMonitor();
    if (monitor)
      XCOM_METHOD(monitor, STRM_MONITOR_SLOT_TOTAL, StrmMonitorStepFunc)(monitor, (uint32_t)frames);
    PendingFrame record = {frame, RSRV_EYE_MONO, 1, job};
    gRSrv.current = &record;
    CkptArm0(0, ClearCurrent);
    for (int32_t step = 0; step < frames && !RenderAborted(); step++) {
      gRSrv.turntableStep = step;
      gRSrv.turntableAngle = (float)step * gRSrv.turntableAngleStep;
      J(job)->FrameBegin(job, frame, gRSrv.settings->width, gRSrv.settings->height);
      J(job)->PassBegin(job, frame, 0, NULL, 0);
      RenderFrame(job, gRSrv.txcon, frame, frame, 0, 0);
      RenderPassEndReport(job, frame);
      RenderFrame_CallJobProgressFrameEnd(job, frame);
      RenderTempFilesDelete();
      if (monitor &&
          XCOM_METHOD(monitor, STRM_MONITOR_SLOT_STEP, StrmMonitorStepFunc)(monitor, 1) == RSRV_ABORTED)
        RenderAbort(1);
      ReleaseProgress();
    }
    gRSrv.current = NULL;
  }

  RenderMovieClose(0, 0, 0);
  RenderCleanup(job);
  RenderJobFinish(job);
  CkptEnd();
  RSrv_Trace("RenderTurntable_Start exit\n");
  return 0;
}
