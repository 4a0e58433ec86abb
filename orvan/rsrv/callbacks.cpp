/*
** Render-service callbacks of the running job: statistics, status, outputs,
** the progress image and the clean-up after a job (slots 2 to 9 and 22),
** and the recording of a pass's statistics.  The stored-frame slots are in
** framestore.cpp, the saving slots in save.cpp.
*/
#include <brevik/ckpt.h>
#include <talmor/rndr.h>

#include "orvan/renderjob.h"
#include "rsrv/rsrvint.h"

static const RenderJobMethods *J(XObject job) {
  return (const RenderJobMethods *)(const void *)job->methods;
}

/* Slot 2: the job's statistics object, its progress attributes refreshed. */
XObject RSrv_JobStats(void) {
  XObjectRelease(RenderStatsUpdate());
  return gRSrv.stats;
}

/* Slot 3: aborted, live or idle. */
KxResult RSrv_JobStatus(void) {
  if (RenderAborted())
    return RSRV_ABORTED;
  return gRSrv.running ? RSRV_LIVE : RSRV_IDLE;
}

/* Slot 4: non-zero on a network slave. */
int32_t RSrv_IsSlave(void) { return RenderSlaveMode(); }

/* Slots 5 to 7: the outputs of the live render settings. */
static int32_t Live(int32_t index) {
  return gRSrv.running && gRSrv.settings &&
         (index < 0 || (index < gRSrv.settings->outputCount && index < RENDER_MAX_OUTPUTS));
}

int32_t RSrv_OutputCount(void) { return Live(-1) ? RenderOutputCount(gRSrv.settings) : 0; }

const char *RSrv_OutputName(int32_t index) {
  return index >= 0 && Live(index) ? RenderOutputName(gRSrv.settings, index) : NULL;
}

int32_t RSrv_OutputType(int32_t index) {
  return index >= 0 && Live(index) ? RenderOutputType(gRSrv.settings, index) : -1;
}

/* Slot 8: the progress output of the current frame buffer into the progress image. */
KxResult RSrv_UpdateProgressImage(void) {
  XObject job = RSrvJobCurrent();
  if (!job)
    return RDRVe_NOTAVAILABLE;
  KxResult rc;
  if (CKPT_BEGIN()) {
    rc = CkptLatchCode();
    XObjectRelease(job);
    return rc;
  }
  rc = RendProg_UpdateProgressFrame(job);
  CkptEnd();
  XObjectRelease(job);
  return rc;
}

typedef KxResult (*MetricsFn)(XObject self, int32_t width, int32_t height, int32_t *outWidth,
                              int32_t *outHeight, double *scale, int32_t *x, int32_t *y,
                              int32_t *output);
typedef KxResult (*SetProgressImageFn)(XObject self, XObject image);

/* Slot 9: the job's progress image metrics; a changed size makes the image again. */
KxResult RSrv_RefreshProgressImageMetrics(void) {
  XObject job = RSrvJobCurrent();
  if (!job)
    return RDRVe_NOTAVAILABLE;
  if (RenderSlaveMode() || !gRSrv.settings) {
    XObjectRelease(job);
    return RDRVe_NOTAVAILABLE;
  }
  int32_t w = 0, h = 0, x = 0, y = 0, output = 0;
  double scale = 1.0;
  MetricsFn metrics = (MetricsFn)J(job)->GetProgressImageMetrics;
  KxResult rc = metrics ? metrics(job, gRSrv.settings->width, gRSrv.settings->height, &w, &h,
                                  &scale, &x, &y, &output)
                        : RDRV_NOPROGRESS;
  if (KX_FAILED(rc) || rc == RDRV_NOPROGRESS) {
    MTLockLock(gRSrv.bucketLock);
    gRSrv.pendingWidth = gRSrv.pendingHeight = 0;
    gRSrv.pendingScale = 1.0;
    gRSrv.pendingX = gRSrv.pendingY = 0;
    gRSrv.progressRecreate = 0;
    MTLockUnlock(gRSrv.bucketLock);
    XObjectRelease(job);
    return RDRV_NOPROGRESS;
  }
  const int32_t changed = w != gRSrv.pendingWidth || h != gRSrv.pendingHeight ||
                          x != gRSrv.pendingX || y != gRSrv.pendingY ||
                          scale != gRSrv.pendingScale || output != gRSrv.pendingOutput;
  MTLockLock(gRSrv.bucketLock);
  gRSrv.pendingWidth = w;
  gRSrv.pendingHeight = h;
  gRSrv.pendingScale = scale;
  gRSrv.pendingX = x;
  gRSrv.pendingY = y;
  gRSrv.pendingOutput = output;
  if (output >= 0 && output < gRSrv.settings->outputCount)
    gRSrv.progressOutput = output;
  if (changed || !gRSrv.progressImage)
    gRSrv.progressRecreate = 1;
  MTLockUnlock(gRSrv.bucketLock);
  if (gRSrv.progressRecreate)
    ProgressImageCreate(job, w, h);
  SetProgressImageFn set = (SetProgressImageFn)J(job)->SetProgressImage;
  if (!(gRSrv.jobFlags & RSRV_JOB_NOPROGRESSIMAGE) && set)
    rc = set(job, gRSrv.progressObject ? gRSrv.progressObject : gRSrv.progressImage);
  XObjectRelease(job);
  return rc;
}

/*
** Slot 22: after a job, the frame buffer, the render settings' state and
** the progress image go; while settings are live nothing happens, and a
** call during a frame waits for the frame's end (RenderSvcCleanupDeferred).
*/
KxResult RenderSvcCleanup(void) {
  if (gRSrv.running)
    return 0;
  gRSrv.cleanupPending = 1;
  if (!gRSrv.rendering)
    RenderSvcCleanupDeferred();
  return 0;
}

/* Armed while a pass's attributes are appended: the object forgets them again. */
static void DropAttrs(void *attrs) { XObjectRelease((XObject)attrs); }

void RenderStatsRecordPass(int32_t samePass) {
  if (!gRSrv.stats)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  XObjectRelease(gRSrv.progressAttrs);
  gRSrv.progressAttrs = NULL;
  XObject attrs = RenderStatsUpdate(); /* the caller's reference: the object takes it */
  if (attrs) {
    CkptArm1(0, DropAttrs, attrs);
    KxResult rc = RSrv_StatsAppend(gRSrv.stats, !samePass, attrs);
    if (KX_FAILED(rc))
      CkptRecover(rc);
  }
  CkptEnd();
}
