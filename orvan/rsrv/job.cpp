/*
** Render job dispatch (slot 0), the scene job with its pending frames and
** per-frame pass loop, the end of a job, and the stored-frame path (slot 10).
** Everything here runs on the job's thread.
*/
#include <stdio.h>
#include <string.h>

#include <brevik/afile.h>
#include <brevik/db.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/opalfile.h>
#include <brevik/sysinfo.h>
#include <brevik/umath.h>
#include <brevik/units.h>
#include <talmor/ikxitem.h>
#include <talmor/imesh.h>
#include <talmor/nla2.h>
#include <talmor/rndr.h>

#include "orvan/renderjob.h"
#include "orvan/stubs.h"
#include "rsrv/rsrvint.h"

#define RSRVe_NOACTION ((KxResult)0x80000017u)
#define RSRV_STORE_SLAVE 9999

static const RenderJobMethods *J(XObject job) {
  return (const RenderJobMethods *)(const void *)job->methods;
}

static void Profile(const char *format, int32_t value) {
  if (DBtest("rwprofile"))
    DBSprintf_SkipDBtest("rwprofile", format, value);
}

/* ---- Slot 0 ------------------------------------------------------------------------------------ */

static int32_t AlwaysFeature(void *data, uint32_t feature) {
  (void)data;
  (void)feature;
  return 1;
}

static void RemoveFeatureClient(void *client) { MeshFeatureRemoveClient((MeshFeatureClient *)client); }

/* The job of its kind, as RSrv_Start below says. */
static KxResult RunJob(XObject job) {
  uint32_t kind = 0;
  if (!job || KX_FAILED(J(job)->GetJobKind(job, &kind)))
    return RSRVe_BADKIND;
  int32_t start = MSRuntime();
  /* An allocation that failed anywhere in the job (a step may absorb it and
  ** go on without what it could not make) fails the job: its image is not
  ** the scene's. */
  gRSrv.jobFailures = HeapFailureCount();
  gRSrv.jobRaisedOutOfMemory = 0;
  if (DBtest("rwprofile"))
    DBSprintf_SkipDBtest("rwprofile", "RSrv_Start() called...\n");
  if (CKPT_BEGIN()) {
    if (gRSrv.abortCode && RenderAborted())
      return gRSrv.abortCode;
    return RSrv_JobLostMemory() ? KXe_OUTOFMEMORY : RSRVe_FAILED;
  }
  MeshFeatureClient *client = MeshFeatureAddClient(job, AlwaysFeature);
  CkptArm1(0, RemoveFeatureClient, client);
  int32_t failed;
  gRSrv.jobKind = (int32_t)kind;
  gRSrv.stereoMode = 0;
  switch (kind) {
  case 0:
  case 1:
    failed = RenderScene_Start(job, (int32_t)kind);
    break;
  case 2:
  case 3:
    failed = RenderTurntable_Start(job, (int32_t)kind);
    break;
  case 4:
    failed = BakeScene_Start(job);
    break;
  case 5:
    failed = VectorDisplacementBake_Start(job);
    break;
  default:
    CkptEnd();
    MeshFeatureRemoveClient(client);
    return RSRVe_BADKIND;
  }
  CkptEnd();
  MeshFeatureRemoveClient(client);
  Profile("RSrv_Start() complete:  %d ms\n", MSRuntime() - start);
  if (RenderAborted())
    return gRSrv.abortCode;
  if (RSrv_JobLostMemory())
    return KXe_OUTOFMEMORY;
  return failed ? RSRVe_FAILED : 0;
}

/*
** RSrv_Start (slot 0): runs the job of its kind.  0; the abort code when the
** job was aborted; 0x80000002 when an allocation failed anywhere in it;
** 0x80000000 when it failed otherwise; 0x80000015 for an unknown kind.
** The job's verdict on its memory is kept for the saves made after it
** (failures after its end are not its).
*/
KxResult RSrv_Start(XObject job) {
  const KxResult result = RunJob(job);
  if (result != RSRVe_BADKIND)
    gRSrv.lastJobLostMemory = RSrv_JobLostMemory();
  return result;
}

int32_t RSrv_JobLostMemory(void) {
  return HeapFailureCount() != gRSrv.jobFailures || gRSrv.jobRaisedOutOfMemory;
}


/* ---- Pending frames ---------------------------------------------------------------------------- */

PendingFrame *NextPendingFrame(void *owner) {
  PendingFrame *taken = NULL;
  if (gRSrv.pendingSemaphore)
    MTSemaphoreWait(gRSrv.pendingSemaphore);
  for (int32_t i = 0; i < gRSrv.pendingCount && !taken; i++)
    if (gRSrv.pending[i].state == 0) {
      taken = &gRSrv.pending[i];
      taken->state = 1;
      taken->owner = owner;
    }
  if (gRSrv.pendingSemaphore)
    MTSemaphoreSignal(gRSrv.pendingSemaphore);
  return taken;
}

int32_t MarkFrameCompleted(int32_t frame, int32_t eye) {
  for (int32_t i = 0; i < gRSrv.pendingCount; i++)
    if (gRSrv.pending[i].frame == frame && gRSrv.pending[i].eye == (uint8_t)eye) {
      gRSrv.pending[i].state = 2;
      return 1;
    }
  return 0;
}

static void FreePending(void) {
  if (gRSrv.pending)
    FreeHeap(gRSrv.pending, (size_t)gRSrv.pendingCount * sizeof(PendingFrame));
  gRSrv.pending = NULL;
  gRSrv.pendingCount = 0;
  if (gRSrv.pendingSemaphore)
    MTDestroySemaphore(gRSrv.pendingSemaphore);
  gRSrv.pendingSemaphore = NULL;
  gRSrv.current = NULL;
}

/* Builds frames x eyes records in frame-list order: mode 0 mono, modes 1
** and 3 left (3 adds right after it), mode 2 right. */
static void BuildPending(int32_t stereoMode) {
  int32_t eyes = stereoMode == 3 ? 2 : 1;
  int32_t count = (int32_t)gRSrv.frames.count * eyes;
  gRSrv.pendingSemaphore = MTCreateSemaphore(1, 1);
  gRSrv.pending = (PendingFrame *)StdAlloc((size_t)(count ? count : 1) * sizeof(PendingFrame));
  gRSrv.pendingCount = count;
  uint8_t first = stereoMode == 0 ? RSRV_EYE_MONO : stereoMode == 2 ? RSRV_EYE_RIGHT : RSRV_EYE_LEFT;
  for (uint32_t f = 0; f < gRSrv.frames.count; f++)
    for (int32_t e = 0; e < eyes; e++) {
      PendingFrame *p = &gRSrv.pending[f * eyes + e];
      p->frame = (int32_t)(intptr_t)gRSrv.frames.elements[f];
      p->eye = e ? RSRV_EYE_RIGHT : first;
      p->state = 0;
      p->owner = NULL;
    }
}

/* ---- Reading the job --------------------------------------------------------------------------- */

static const char *CopyText(const char *text) {
  if (!text)
    return NULL;
  size_t n = strlen(text) + 1;
  char *copy = (char *)StdAlloc(n);
  memcpy(copy, text, n);
  return copy;
}

static void FreeText(const char **slot) {
  if (*slot)
    FreeHeap((void *)*slot, strlen(*slot) + 1);
  *slot = NULL;
}

void RSrv_ForgetLastJob(void) {
  FreeText(&gRSrv.outputPath);
  FreeText(&gRSrv.outputFormat);
  gRSrv.jobKind = 0;
  gRSrv.lastJobLostMemory = 0;
}

static int32_t StoreIndex(XObject job) {
  int32_t index = 0;
  if (KX_FAILED(J(job)->GetFrameStoreIndex(job, &index)) || index < 0)
    index = 0;
  return index;
}

/* The job's render item, action, output path and format; raises 0x80000000
** without a render item, 0x80000017 without the action. */
static void ReadTarget(XObject job) {
  const RenderJobMethods *m = J(job);
  XObject object = NULL;
  gRSrv.renderItem = NULL;
  /* The interface's identifier first: the lookup may raise while nothing is held. */
  const GUID *iid = GUIDLookup(IKXITEM_IID_TEXT);
  if (KX_SUCCEEDED(m->GetRenderItem(job, &object)) && object) {
    XObject item = XObjectQuery(object, iid);
    if (item)
      gRSrv.renderItem = (CineItem *)XObjectCastTrans(item);
    XObjectRelease(item);
    XObjectRelease(object);
  }
  if (!gRSrv.renderItem)
    CkptThrow(RSRVe_FAILED);
  const char *name = NULL;
  gRSrv.action = NULL;
  if (KX_SUCCEEDED(m->GetActionName(job, &name)) && name)
    gRSrv.action = CineActionLookup(CineItemContext(gRSrv.renderItem), name);
  if (!gRSrv.action)
    CkptThrow(RSRVe_NOACTION);
  const char *text = NULL;
  FreeText(&gRSrv.outputPath);
  KxResult rc = m->GetOutputPath(job, &text);
  if (rc == RSRV_NOVALUE)
    gRSrv.outputPath = CopyText("*");
  else if (KX_SUCCEEDED(rc))
    gRSrv.outputPath = CopyText(text);
  text = NULL;
  FreeText(&gRSrv.outputFormat);
  rc = m->GetMovieServerName(job, &text);
  if (rc != RSRV_NOVALUE && KX_SUCCEEDED(rc))
    gRSrv.outputFormat = CopyText(text);
}

KxResult RenderJobReadTarget(XObject job, CineAction **action) {
  if (!job)
    return RSRVe_FAILED;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  ReadTarget(job);
  if (action)
    *action = gRSrv.action;
  CkptEnd();
  return 0;
}

/* The target and the job flags of a scene job; raises as ReadTarget. */
void RenderJobReadScene(XObject job) {
  ReadTarget(job);
  uint8_t flags = 0;
  gRSrv.jobFlags = 0;
  if (KX_SUCCEEDED(J(job)->GetJobFlags(job, &flags)))
    gRSrv.jobFlags = (flags & 0x3u) | (flags & 0x4u ? RSRV_JOB_KEEPSTATE : 0) |
                     (flags & 0x8u ? RSRV_JOB_NOBUCKETS : 0);
}

double RenderJobTime(XObject job) {
  double time = 0.0;
  const KxResult rc = J(job)->GetTime(job, &time);
  if (rc == KXe_NOTIMPL)
    return SelTime();
  if (KX_FAILED(rc))
    CkptThrow(rc);
  return time;
}

/* ---- Item filters of the texture context -------------------------------------------------------- */

int32_t RenderItemFilter(TxCon *context, CineItem *item, void *data) {
  XObject job = (XObject)data;
  CineEval *eval = TxConGetEval(context);
  XObject volatile itemObject = NULL, evalObject = NULL;
  if (CKPT_BEGIN()) {
    XObjectRelease(itemObject);
    XObjectRelease(evalObject);
    CkptPropagate();
    return 1;
  }
  itemObject = CineItemToExport(item);
  evalObject = eval ? CineEvalToExport(eval, 0) : NULL;
  KxResult rc = J(job)->FilterItem(job, itemObject, evalObject);
  CkptEnd();
  XObjectRelease(itemObject);
  XObjectRelease(evalObject);
  if (rc == KXe_NOTIMPL)
    return RenderTestItemVisibility(eval, item);
  if (KX_FAILED(rc))
    return 1;
  return rc == 1 ? 0 : 1;
}

int32_t RenderShadeFilter(void *data, CineItem *item) {
  (void)data;
  return gRSrv.txcon ? RenderTestItemVisibility(TxConGetEval(gRSrv.txcon), item) : 1;
}

static void SetFilters(XObject job) {
  if (!gRSrv.txcon)
    return;
  TxConSetItemFilter(gRSrv.txcon, RenderItemFilter, job);
  TxConSetShadeFilter(gRSrv.txcon, NULL, RenderShadeFilter, NULL);
}

void RenderJobTextureContext(XObject job) {
  if (gRSrv.txcon) {
    TxConDestroy(gRSrv.txcon);
    gRSrv.txcon = NULL;
  }
  gRSrv.txcon = TxConCreate(gRSrv.renderItem, gRSrv.action);
  SetFilters(job);
}

/* ---- Render passes ---------------------------------------------------------------------------- */

#define RSRV_GROUP_TYPE 1     /* item type of groups */
#define RSRV_PASS_GROUP 3     /* group type of render pass groups */
#define RSRV_PASS_TYPE  16    /* item type of the passes (action clips) */

/* The job's pass group (by unique name, else by name) when it is a render
** pass group, with its pass count and enabled pass count; without one, one
** pass. */
static void RenderPassGroupFind(XObject job) {
  gRSrv.passGroup = NULL;
  gRSrv.passCount = gRSrv.enabledPassCount = 1;
  const char *name = NULL;
  if (KX_FAILED(J(job)->GetPassGroupName(job, &name)) || !name)
    return;
  Cinema *scene = CineItemContext(gRSrv.renderItem);
  CineItem *group = CineLookupItemUniqueName(scene, name);
  if (!group)
    group = CineItemLookupByNameType(scene, name);
  if (!group || CineItemType(group) != RSRV_GROUP_TYPE || GroupType(group) != RSRV_PASS_GROUP)
    return;
  int32_t count = GroupMemberItemTypeCount(group, RSRV_PASS_TYPE, 0, -1, 0), enabled = 0;
  for (int32_t i = 0; i < count; i++)
    enabled += ActionClipIsEnabled(GroupMemberItemTypeByIndex(group, RSRV_PASS_TYPE, 0, -1, 0, i)) != 0;
  gRSrv.passGroup = group;
  gRSrv.passCount = count;
  gRSrv.enabledPassCount = enabled;
}

/* ---- The scene job ------------------------------------------------------------------------------ */

/* Whether a save of a pending frame, for any pass it renders, would land on the scene file:
   the failure is then the job's and no frame renders. */
static int32_t SavesReachScene(void) {
  for (int32_t f = 0; f < gRSrv.pendingCount; f++) {
    if (!gRSrv.passGroup && RenderSavesReachScene(&gRSrv.pending[f], NULL))
      return 1;
    for (int32_t j = 0; gRSrv.passGroup && j < gRSrv.passCount; j++) {
      CineItem *clip = GroupMemberItemTypeByIndex(gRSrv.passGroup, RSRV_PASS_TYPE, 0, -1, 0, j);
      if (clip && ActionClipIsEnabled(clip) == 1 && RenderSavesReachScene(&gRSrv.pending[f], CineItemUniqueName(clip)))
        return 1;
    }
  }
  return 0;
}

/* A scene job that fails has ended: it is no longer running, so the job
** can be released and the render core lets go of it. */
static void FailScene(void) {
  RenderMovieClose(0, 0, 0);
  FreePending();
  OrdFree(&gRSrv.frames);
  gRSrv.running = 0;
}

int32_t RenderScene_Start(XObject job, int32_t kind) {
  gRSrv.abortCode = RSRV_ABORTED;
  RSrv_Trace("RenderScene_Start enter\n");
  double time = 0.0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 1;
  }
  RenderJobReadScene(job);
  if (kind == 1)
    gRSrv.jobFlags |= RSRV_JOB_ANIMATION;
  else
    time = RenderJobTime(job);
  CkptEnd();

  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 1;
  }
  CkptArm0(0, FailScene);
  /* The previous job's frame buffer is stale: the next pass makes a new one. */
  gRSrv.frameBufferDirty = 1;
  gRSrv.photonRebuild = gRSrv.irradianceRebuild = 1;
  gRSrv.stampsSet = 0;
  OrdFree(&gRSrv.frames);
  if (gRSrv.jobFlags & RSRV_JOB_ANIMATION) {
    RenderGetFrameRange(gRSrv.renderItem, gRSrv.action, &gRSrv.firstFrame, &gRSrv.lastFrame,
                        &gRSrv.frameStep);
    RenderGetFrames(gRSrv.renderItem, gRSrv.action, &gRSrv.frames);
  } else {
    gRSrv.firstFrame = gRSrv.lastFrame = Dnint(TimeGlobalFPS() * time);
    gRSrv.frameStep = 1;
    OrdAppend(&gRSrv.frames, (void *)(intptr_t)gRSrv.firstFrame);
    RSrv_Trace("RenderScene_Start frame0 = frame1 = %d\n", gRSrv.firstFrame);
  }

  RSrv_Trace("RenderScene_Start calling TxConCreate (!SlaveIsReady())\n");
  if (!gRSrv.txcon)
    gRSrv.txcon = TxConCreate(gRSrv.renderItem, gRSrv.action);
  RSrv_Trace("RenderScene_Start calling TxConSetItemFilter\n");
  SetFilters(job);
  if (!gRSrv.settings)
    gRSrv.settings = (RenderSettings *)StdAlloc(sizeof(RenderSettings));
  if (gRSrv.txcon)
    RenderGetFrameSettings(gRSrv.txcon, gRSrv.settings, 0.0);
  gRSrv.settings->firstFrame = gRSrv.firstFrame;
  RenderMovieOpen(job, 0);
  gRSrv.passName = NULL;

  RenderPassGroupFind(job);

  RenderStatsReset();
  RenderSaveJobBegin();
  gRSrv.running = 1;
  J(job)->RenderBegin(job, gRSrv.stats);
  RenderProgressSendEvent(1, 0);
  RenderAbort(0);
  PreviewAbort(0);

  int32_t stereoMode = 0, eye = 0, composition = 0;
  RenderGetStereoscopic(gRSrv.renderItem, gRSrv.action, &stereoMode, &eye, &composition);
  if (stereoMode < 0 || stereoMode > 3 || gRSrv.movie)
    stereoMode = 0; /* a movie is mono */
  gRSrv.stereoMode = stereoMode;
  gRSrv.stereoDisplay = eye;
  gRSrv.stereoComposition = composition;
  BuildPending(stereoMode);
  gRSrv.storeIndex = StoreIndex(job);
  /* A frame that fails (its stored frame not written among them) fails the job; so does a
     save that would land on the scene file, before the first frame renders. */
  int32_t frameFailed = SavesReachScene();
  PendingFrame *record;
  while (!frameFailed && (record = NextPendingFrame(job)) != NULL) {
    gRSrv.current = record;
    RSrv_Trace("RenderScene_Start calling RenderScene for master node to render frame %d eye %d\n",
               record->frame, record->eye);
    if (KX_FAILED(RenderScene(job, record, gRSrv.enabledPassCount, gRSrv.passCount,
                              gRSrv.passGroup, gRSrv.action))) {
      frameFailed = 1;
      break;
    }
    MarkFrameCompleted(record->frame, record->eye);
  }
  RenderMovieClose(1, gRSrv.firstFrame, gRSrv.lastFrame);
  FreePending();
  RSrv_Trace("...RenderScene_Start making cleanup decision...\n");
  RenderJobFinish(job);
  if (gRSrv.jobFlags & RSRV_JOB_KEEPSTATE) {
    RSrv_Trace("RenderScene_Start setting slave.ready = 1\n");
  } else {
    RenderCleanup(job);
    RSrv_Trace("Render complete\n");
  }
  CkptEnd();
  RSrv_Trace("RenderScene_Start exit\n");
  return frameFailed;
}

/* Deletes the stored pass files of passes from to last (inclusive) that exist: those an
   earlier render of this index left beyond the passes written now. */
static void DeleteStalePassFiles(int32_t from, int32_t last) {
  DString path;
  DStringInit(&path);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, DStringFreeArm, &path);
  for (int32_t pass = from; pass <= last; pass++) {
    if (RSrv_FramePath(gRSrv.storeIndex, pass, &path) != 0 || !path.buffer)
      continue;
    DStringAppend(&path, ".tmp");
    if (FileTestType(path.buffer) == 1)
      FileDelete(path.buffer);
  }
  CkptEnd();
}

static void ReleaseExport(void *object) { XObjectRelease((XObject)object); }

void RenderJobPassEnd(XObject job, int32_t frame, int32_t pass, const char *name, int32_t eye) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  XObject fbx = NULL;
  if (!RenderAborted() && gRSrv.frameBuffer) {
    fbx = XFrameBufferToExport(gRSrv.frameBuffer);
    CkptArm1(1, ReleaseExport, fbx);
  }
  J(job)->PassEnd(job, frame, pass, name, eye, fbx, gRSrv.progressAttrs);
  if (!RSrv_JobLostMemory()) /* else the statistics are not the scene's */
    RSrvFrameStoreStats(gRSrv.storeIndex, gRSrv.stats);
  CkptEnd();
}

KxResult RenderScene(XObject job, PendingFrame *record, int32_t enabledPasses, int32_t passes,
                     CineItem *passGroup, CineAction *action) {
  (void)action;
  if (RenderAborted())
    return RSRV_ABORTED;
  const RenderJobMethods *m = J(job);
  m->FrameBegin(job, record->frame, gRSrv.settings->width, gRSrv.settings->height);
  gRSrv.storeIndex = StoreIndex(job);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  /* The earlier stored frame of this index stays until each pass replaces its own file (a
     region renders over it); files of passes beyond the new ones go once the frame is in. */
  KxResult result = 0, failure = 0;
  int32_t i = 0;
  for (int32_t j = 0; j < passes && !RenderAborted(); j++) {
    if (passGroup) {
      CineItem *clip = GroupMemberItemTypeByIndex(passGroup, RSRV_PASS_TYPE, 0, -1, 0, j);
      if (!clip || ActionClipIsEnabled(clip) != 1)
        continue;
      ActionClipSetActive(clip, passGroup, 1);
      gRSrv.passName = CineItemUniqueName(clip);
    }
    gRSrv.activePass = i;
    RSrv_Trace("RenderScene setting active pass %d\n", i);
    m->PassBegin(job, record->frame, i, gRSrv.passName, record->eye);
    result = RenderFrame(job, gRSrv.txcon, gRSrv.firstFrame, record->frame, enabledPasses, i);
    if (KX_FAILED(result) && !failure)
      failure = result;
    RenderJobPassEnd(job, record->frame, i, gRSrv.passName, record->eye);
    XObjectRelease(gRSrv.progressAttrs);
    gRSrv.progressAttrs = NULL;
    i++;
  }
  /* (The left eye of a both-eyes frame stores nothing: its right eye stores the frame.) */
  if (!failure && !RenderAborted() && !(gRSrv.stereoMode == 3 && record->eye == RSRV_EYE_LEFT))
    DeleteStalePassFiles(i, enabledPasses);
  RSrv_Trace("...RenderScene calling RenderFrame_CallJobProgressFrameEnd...\n");
  RenderFrame_CallJobProgressFrameEnd(job, record->frame);
  CkptEnd();
  return failure;
}

void RenderFrame_CallJobProgressFrameEnd(XObject job, int32_t frame) {
  RSrv_Trace("RenderFrame_CallJobProgressFrameEnd enter\n");
  XObject progress = RenderStatsUpdate();
  J(job)->FrameEnd(job, frame, progress);
  XObjectRelease(progress);
  RSrv_Trace("RenderFrame_CallJobProgressFrameEnd exit\n");
}

/* ---- The end of a job -------------------------------------------------------------------------- */

void RenderJobFinish(XObject job) {
  gRSrv.running = 0;
  if (!(gRSrv.jobFlags & RSRV_JOB_KEEPSTATE))
    memset(gRSrv.outputBuffers, 0, sizeof gRSrv.outputBuffers);
  J(job)->RenderEnd(job, NULL, gRSrv.progressAttrs);
  RenderProgressSendEvent(2, (uint64_t)(uintptr_t)gRSrv.progressAttrs);
  MTLockLock(gRSrv.progressLock);
  if (gRSrv.progressImage)
    XObjectRelease(gRSrv.progressImage);
  if (gRSrv.progressObject)
    XObjectRelease(gRSrv.progressObject);
  gRSrv.progressImage = gRSrv.progressObject = NULL;
  MTLockUnlock(gRSrv.progressLock);
}

void RenderCleanup(XObject job) {
  RSrv_Trace("RenderCleanup enter\n");
  PreviewAbort(0);
  J(job)->SetStatus(job, "cleaningUp", MessageLookup("render.view", 0));
  if (gRSrv.frameBuffer) {
    XFrameBufferDestroy(gRSrv.frameBuffer);
    gRSrv.frameBuffer = NULL;
    memset(gRSrv.outputBuffers, 0, sizeof gRSrv.outputBuffers);
  }
  RenderFrameStateFree();
  if (gRSrv.settings) {
    RenderSettingsFreeState(gRSrv.settings);
    RenderSettingsDestroyMIPmaps(gRSrv.settings);
    RenderFreeOutputs(gRSrv.settings);
    FreeHeap(gRSrv.settings, sizeof(RenderSettings));
    gRSrv.settings = NULL;
  }
  if (gRSrv.txcon) {
    TxConDump(gRSrv.txcon);
    TxConDestroy(gRSrv.txcon);
    gRSrv.txcon = NULL;
  }
  OrdFree(&gRSrv.frames);
  FreeText(&gRSrv.outputPath);
  FreeText(&gRSrv.outputFormat);
  J(job)->SetStatus(job, "", "");
  RSrv_Trace("RenderCleanup exit\n");
}

/* ---- Slot 10 ----------------------------------------------------------------------------------- */

KxResult RSrv_FramePath(int32_t index, int32_t pass, DString *path) {
  if (!path)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  const char *dir = RenderFrameDir();
  if (index == -1) {
    DStringSet(path, dir);
  } else {
    char name[48];
    if (pass == -1)
      snprintf(name, sizeof name, "frame%04d", index);
    else
      snprintf(name, sizeof name, "frame%04d-pass%04d", index, pass);
    FilePathComposeDS(path, name, dir);
  }
  CkptEnd();
  return 0;
}
