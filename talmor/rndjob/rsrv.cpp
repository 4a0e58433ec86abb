/*
** The render-service facade: the current render job, its guards, and the
** exports that forward to the runtime's callback table.
**
** The facade takes no lock: the table pointer is written once at start-up,
** the current job and its not-started flag change between renders on the
** thread that drives jobs, and the abort codes are single words.
*/
#include <brevik/db.h>
#include <brevik/guid.h>

#include "talmor/rndjob.h"

#include "rndjob/rndjobint.h"

static const RenderJobFuncs *gFuncs;
static XObject gJob;            /* the current job's "renderjob" interface, or null */
static int32_t gNotStarted = 1; /* set whenever the job is replaced or dropped */
static int32_t gRenderAbort, gPreviewAbort;

/* ---- Abort codes ------------------------------------------------------------------------------- */

/*
** RenderAbort: stores the render abort code; prints the call first when the
** debug channel "debugRendC" is on.
*/
void RenderAbort(int32_t code) {
  if (DBtest("debugRendC"))
    DBSprintf_SkipDBtest("debugRendC", "RenderAbort called with code %d\n", (int)code);
  __atomic_store_n(&gRenderAbort, code, __ATOMIC_RELAXED);
}

int32_t RenderAborted(void) { return __atomic_load_n(&gRenderAbort, __ATOMIC_RELAXED); }
void PreviewAbort(int32_t code) { __atomic_store_n(&gPreviewAbort, code, __ATOMIC_RELAXED); }
int32_t PreviewIsAborted(void) { return __atomic_load_n(&gPreviewAbort, __ATOMIC_RELAXED); }

/* ---- State -------------------------------------------------------------------------------------- */

void RenderJobSetFuncs(const RenderJobFuncs *funcs) { gFuncs = funcs; }

const RenderJobFuncs *RndJob_Funcs(void) { return gFuncs; }

const GUID *RndJob_JobIID(void) {
  static GUID iid;
  static int decoded;
  if (!decoded)
    decoded = GUIDDecode(&iid, RENDERJOB_IID_TEXT) != NULL;
  return &iid;
}

/* Slot 3, or idle without a table. */
static KxResult Status(void) { return gFuncs ? gFuncs->RSrv_JobStatus() : RSRV_IDLE; }

int32_t RndJob_HasJob(void) { return gJob != NULL; }

int32_t RndJob_IsLive(void) { return gJob && !gNotStarted && Status() == RSRV_LIVE; }

/* Drops the current job (released when present) and resets its flags. */
static void Drop(void) {
  XObject old = gJob;
  gJob = NULL;
  gNotStarted = 1;
  RenderAbort(0);
  if (old)
    XObjectRelease(old);
}

void RndJob_ReleaseJob(void) { Drop(); }

/* ---- Jobs --------------------------------------------------------------------------------------- */

/*
** RSrvJobSetCurrent: see rndjob.h.  The old job is released only after the
** new one was queried, so a failed query keeps it.
*/
KxResult RSrvJobSetCurrent(XObject job) {
  KxResult status = Status();
  if (gJob && !gNotStarted && status == RSRV_LIVE)
    return RSRVe_JOBLIVE;
  XObject next = NULL;
  if (job) {
    next = XObjectQuery(job, RndJob_JobIID());
    if (!next)
      return RSRVe_NOTRENDERJOB;
  }
  Drop();
  gJob = next;
  return 0;
}

XObject RSrvJobCurrent(void) { return gJob ? XObjectAddRef(gJob) : NULL; }

KxResult RSrvJobStart(void) {
  if (!gJob || !gFuncs)
    return RSRVe_NOJOB;
  gNotStarted = 0;
  return gFuncs->RSrv_Start(gJob);
}

KxResult RSrvJobAbort(int32_t code) { return gJob && gFuncs ? gFuncs->RSrv_Abort(code) : RSRVe_NOJOB; }

KxResult RSrvJobStatus(void) {
  KxResult status = Status();
  if (!gJob)
    return RSRVe_NOJOB;
  return gNotStarted ? RSRV_IDLE : status;
}

XObject RSrvJobStats(void) { return gJob && gFuncs ? gFuncs->RSrv_JobStats() : NULL; }

int32_t RSrvJobIsSlave(void) { return gFuncs ? gFuncs->RSrv_IsSlave() : 0; }

KxResult RndJob_Cleanup(int32_t release, KxResult liveAnswer) {
  if (gJob) {
    KxResult status = Status();
    if (!gNotStarted && status == RSRV_LIVE)
      return liveAnswer;
  }
  if (release) {
    KxResult status = Status();
    if (!(gJob && !gNotStarted && status == RSRV_LIVE))
      Drop();
  }
  return gFuncs ? gFuncs->RenderSvcCleanup() : 0;
}

KxResult RSrvJobCleanup(int32_t release) { return RndJob_Cleanup(release, RSRV_LIVE); }

int32_t RSrvJobRenderOutputCount(void) { return RndJob_IsLive() ? gFuncs->RSrv_OutputCount() : 0; }

const char *RSrvJobRenderOutputName(int32_t index) {
  return RndJob_IsLive() ? gFuncs->RSrv_OutputName(index) : NULL;
}

int32_t RSrvJobRenderOutputType(int32_t index) {
  return RndJob_IsLive() ? gFuncs->RSrv_OutputType(index) : -1;
}

KxResult RSrvUpdateProgressImage(void) {
  return gJob && gFuncs ? gFuncs->RSrv_UpdateProgressImage() : RSRVe_NOJOB;
}

KxResult RSrvRefreshProgressImageMetrics(void) {
  return gJob && gFuncs ? gFuncs->RSrv_RefreshProgressImageMetrics() : RSRVe_NOJOB;
}

/* ---- Stored frames ------------------------------------------------------------------------------ */

#define FRAME_CALL(call) (gFuncs ? gFuncs->call : KXe_NOTFOUND)

KxResult RSrvFrameStore(XObject frameBuffer, int32_t frame) {
  return FRAME_CALL(RSrv_FrameStore(frameBuffer, frame));
}

KxResult RSrvFrameRecall(int32_t frame, int32_t pass, XObject fill, XObject *frameBuffer) {
  return FRAME_CALL(RSrv_FrameRecall(frame, pass, fill, frameBuffer));
}

KxResult RSrvFrameTestRecall(int32_t frame, int32_t pass) {
  return FRAME_CALL(RSrv_FrameTestRecall(frame, pass));
}

int32_t RSrvFrameRenderPassCount(int32_t frame) {
  int32_t count = 0;
  while (count < INT32_MAX && KX_SUCCEEDED(RSrvFrameTestRecall(frame, count)))
    count++;
  return count;
}

KxResult RSrvFrameRenderPassInfo(int32_t frame, int32_t pass, char *name, int32_t *a, int32_t *b,
                                 int32_t *c, int32_t *d, int32_t *e, int32_t *f) {
  return FRAME_CALL(RSrv_FramePassInfo(frame, pass, name, a, b, c, d, e, f));
}

KxResult RSrvFrameRenderPassOutputInfo(int32_t frame, int32_t pass, char *name, int32_t *a,
                                       int32_t *b, RenderOutput *output) {
  return FRAME_CALL(RSrv_FramePassOutputInfo(frame, pass, name, a, b, output));
}

KxResult RSrvFrameSaveImage(XObject frameBuffer, int32_t output, const char *path,
                            const char *format, XObject message, XObject monitor) {
  return FRAME_CALL(RSrv_FrameSaveImage(frameBuffer, output, path, format, message, monitor));
}

KxResult RSrvFrameSaveLayered(XObject frameBuffer, const char *path, const char *format,
                              XObject message, XObject monitor) {
  return FRAME_CALL(RSrv_FrameSaveLayered(frameBuffer, path, format, message, monitor));
}

KxResult RSrvFrameSavePassLayered(XObject frameBuffer, const char *path, const char *format,
                                  XObject message, XObject monitor) {
  return FRAME_CALL(RSrv_FrameSavePassLayered(frameBuffer, path, format, message, monitor));
}

KxResult RSrvFrameSavePassesAsImages(int32_t frame, const char *path, const char *format,
                                     XObject message, XObject monitor) {
  return FRAME_CALL(RSrv_FrameSavePassesAsImages(frame, path, format, message, monitor));
}

KxResult RSrvFrameSavePassesAsLayeredImages(int32_t frame, const char *path, const char *format,
                                            XObject message, XObject monitor) {
  return FRAME_CALL(RSrv_FrameSavePassesAsLayeredImages(frame, path, format, message, monitor));
}
