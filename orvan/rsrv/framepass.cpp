/*
** One frame pass: the bucket list in its order, the work queue of bucket
** workers and the job thread's wait, which reports progress and polls for
** an abort every 63 ms.
**
** Threads: the list is made and freed on the job thread while no worker
** renders (the workers, started parked in the time sample's set-up, take
** nothing before the list is queued, and are ended before it is freed);
** workers change a record's state under the bucket work lock (a
** record reaches "done" once); the job thread reads the states with
** acquire loads when it tests for completion.  The worker that finishes
** the pass's last bucket wakes the job thread, so a pass ends when its
** buckets end; 63 ms is the longest the job thread waits between reports.
*/
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <brevik/ckpt.h>
#include <brevik/elist.h>
#include <brevik/heap.h>
#include <brevik/mt.h>
#include <brevik/opalfile.h>
#include <brevik/sysinfo.h>
#include <brevik/workq.h>
#include <talmor/rndr.h>

#include "orvan/bucket.h"
#include "orvan/renderjob.h"
#include "orvan/stubs.h"
#include "rsrv/rsrvint.h"

#define POLL_MS 63

static const RenderJobMethods *J(XObject job) {
  return (const RenderJobMethods *)(const void *)job->methods;
}

/* ---- The bucket list --------------------------------------------------------------------------- */

typedef struct ListFill {
  BucketWorkItem *records;
  int32_t count, capacity, cols, rows;
} ListFill;

static void Add(ListFill *f, int32_t column, int32_t row) {
  if (f->count >= f->capacity || column < 0 || column >= f->cols || row < 0 || row >= f->rows)
    return;
  BucketWorkItem *r = &f->records[f->count++];
  r->column = column;
  r->row = row;
  r->memoryStream = 0;
  r->writing.store(0, std::memory_order_relaxed);
  r->stream = r->networkAssignment = NULL;
  r->state.store(BUCKET_ITEM_WAITING, std::memory_order_relaxed);
}

static const int32_t kStep[4][2] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};

static void Spiral(ListFill *f) {
  int32_t c = (f->cols - 1) / 2, r = (f->rows - 2) / 2;
  Add(f, c, r);
  /* Every leg of the walk reaches at least one bucket until the walk has passed the
     whole grid; legs beyond it add nothing, so the walk stops once they are longer
     than the grid could need. */
  const int32_t longest = 2 * (f->cols > f->rows ? f->cols : f->rows) + 2;
  for (int32_t d = 0, n = 1; f->count < f->capacity && n <= longest;) {
    for (int32_t k = 0; k < n && f->count < f->capacity; k++) {
      c += kStep[d][0];
      r += kStep[d][1];
      Add(f, c, r);
    }
    if (f->count >= f->capacity)
      break;
    d = (d + 1) % 4;
    if (d == 2 || d == 0)
      n++;
  }
}

typedef struct Turtle {
  ListFill *fill;
  int32_t c, r, d;
} Turtle;

static void Turn(Turtle *t, int32_t a) { t->d = ((t->d + a) % 4 + 4) % 4; }

static void Step(Turtle *t) {
  t->c += kStep[t->d][0];
  t->r += kStep[t->d][1];
  Add(t->fill, t->c, t->r);
}

static void Hilbert(Turtle *t, int32_t a, int32_t k) {
  if (k == 0)
    return;
  Turn(t, a);
  Hilbert(t, -a, k - 1);
  Step(t);
  Turn(t, -a);
  Hilbert(t, a, k - 1);
  Step(t);
  Hilbert(t, a, k - 1);
  Turn(t, -a);
  Step(t);
  Hilbert(t, -a, k - 1);
  Turn(t, a);
}

static void Shuffle(ListFill *f) {
  for (int32_t j = 0; j < 3; j++)
    for (int32_t r = j; r < f->rows; r += 3)
      for (int32_t c = 0; c < f->cols; c++)
        Add(f, c, r);
  const int32_t old = SeedRandom(MSRuntime());
  for (int32_t j = 0; j < 3; j++)
    for (int32_t i = j; i < f->count; i += 3) {
      BucketWorkItem *a = &f->records[i], *b = &f->records[IRandom(f->count)];
      const int32_t c = a->column, r = a->row;
      a->column = b->column;
      a->row = b->row;
      b->column = c;
      b->row = r;
    }
  SeedRandom(old);
}

/* The list's records; their count of allocated records beside it. */
static int32_t gListCapacity;

/* Buckets of the pass done so far, and the job thread's wake-up when the last is. */
static std::atomic<int32_t> gDoneCount;
static std::mutex gPassMutex;
static std::condition_variable gPassWake;
static int32_t gPassEnded;

void RenderPassBucketDone(void) {
  if (gDoneCount.fetch_add(1, std::memory_order_acq_rel) + 1 < gRSrv.workItemCount)
    return;
  {
    std::lock_guard<std::mutex> guard(gPassMutex);
    gPassEnded = 1;
  }
  gPassWake.notify_all();
}

/* Waits up to ms milliseconds, less when the pass's last bucket is done first. */
static void WaitForBuckets(int32_t ms) {
  std::unique_lock<std::mutex> guard(gPassMutex);
  gPassWake.wait_for(guard, std::chrono::milliseconds(ms), [] { return gPassEnded != 0; });
}

static void FreeList(void) {
  /* No worker keeps an item of the list as its current one (a raise may
     have left one). */
  for (int32_t i = 0; gRSrv.workerBuckets && i < gRSrv.workerBucketCount; i++)
    if (gRSrv.workerBuckets[i])
      __atomic_store_n(&gRSrv.workerBuckets[i]->workItem, (void *)NULL, __ATOMIC_RELEASE);
  if (gRSrv.workItems)
    FreeHeap(gRSrv.workItems, (size_t)gListCapacity * sizeof(BucketWorkItem));
  gRSrv.workItems = NULL;
  gRSrv.workItemCount = gListCapacity = 0;
}

void RenderBucketListFree(void) {
  MTLockLock(gRSrv.bucketLock);
  FreeList();
  MTLockUnlock(gRSrv.bucketLock);
}

int32_t RenderBucketListCount(void) { return gRSrv.workItemCount; }

int32_t RenderBucketListAt(int32_t index, int32_t *column, int32_t *row, int32_t *state) {
  if (!gRSrv.workItems || index < 0 || index >= gRSrv.workItemCount)
    return -1;
  const BucketWorkItem *item = &gRSrv.workItems[index];
  if (column)
    *column = item->column;
  if (row)
    *row = item->row;
  if (state)
    *state = item->state.load(std::memory_order_acquire);
  return 0;
}

KxResult SetupBucketPositions(const RenderSettings *s) {
  const int32_t bw = s->bucketWidth > 0 ? s->bucketWidth : 1;
  const int32_t bh = s->bucketHeight > 0 ? s->bucketHeight : 1;
  const int32_t cols = (s->width + bw - 1) / bw, rows = (s->height + bh - 1) / bh;
  const int32_t total = cols > 0 && rows > 0 ? cols * rows : 0;
  RenderBucketListFree();
  /* Zero-filled records are waiting items (the atomic state word is a plain int). */
  BucketWorkItem *records =
      (BucketWorkItem *)StdAlloc((size_t)(total > 0 ? total : 1) * sizeof(BucketWorkItem));
  MTLockLock(gRSrv.bucketLock);
  gRSrv.workItems = records;
  gListCapacity = total > 0 ? total : 1;
  gRSrv.workItemCount = 0;
  MTLockUnlock(gRSrv.bucketLock);
  if (s->renderFlags & RENDERf_BKT_WRITE) {
    const char *dir = RenderBucketDir();
    if (!dir || FileTestType(dir) != 2 || FileTestMode(dir) == 0) {
      if (!dir || !*dir)
        RenderWriteFailed(RDRVe_NOTAVAILABLE, "the buckets could not be written to bucket files: "
                                              "no bucket folder is set");
      else
        RenderWriteFailed(RDRVe_NOTAVAILABLE,
                          "the buckets could not be written to bucket files: the bucket folder "
                          "\"%s\" %s",
                          dir, FileTestType(dir) != 2 ? "is not a folder" : "cannot be written");
      RenderAbort(1);
      return RDRVe_NOTAVAILABLE;
    }
  }
  gDoneCount.store(0, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> guard(gPassMutex);
    gPassEnded = 0;
  }
  ListFill f = {records, 0, total, cols, rows};
  switch (s->bucketOrder) {
  case 0:
    RSrv_Trace("SetupBucketPositions BKTORDERv_ROWS\n");
    for (int32_t r = 0; r < rows; r++)
      for (int32_t c = 0; c < cols; c++)
        Add(&f, c, r);
    break;
  case 1:
    RSrv_Trace("SetupBucketPositions BKTORDERv_COLUMNS\n");
    for (int32_t c = 0; c < cols; c++)
      for (int32_t r = 0; r < rows; r++)
        Add(&f, c, r);
    break;
  case 2:
    RSrv_Trace("SetupBucketPositions BKTORDERv_SPIRAL\n");
    if (total)
      Spiral(&f);
    break;
  case 3: {
    if (!total)
      break;
    Add(&f, 0, 0);
    const int32_t k = (int32_t)floor(log2((double)(cols > rows ? cols : rows)) + 0.9999);
    Turtle t = {&f, 0, 0, 1};
    Hilbert(&t, -1, k);
    break;
  }
  case 4:
    Shuffle(&f);
    break;
  default:
    break;
  }
  /* Workers see the records only through the queue, which is filled after this. */
  gRSrv.workItemCount = f.count;
  RSrv_Trace("SetupBucketPositions: nBktDone=%d\n", f.count);
  return 0;
}

int32_t BucketsAllDone(void) {
  const BucketWorkItem *r = gRSrv.workItems;
  if (!r)
    return 1;
  for (int32_t i = 0; i < gRSrv.workItemCount; i++)
    if (r[i].state.load(std::memory_order_acquire) != BUCKET_ITEM_DONE)
      return 0;
  return 1;
}

int32_t RenderWorkCancelled(const BucketWorkItem *item) {
  return item->state.load(std::memory_order_acquire) == BUCKET_ITEM_DONE || RenderAborted() != 0;
}

/* ---- The pass ---------------------------------------------------------------------------------- */

typedef struct PassFrame {
  XObject job;
  RenderSettings *settings;
  RWorker queue;
} PassFrame;

/* The sub-pass end report: runs at the end of every pass, also a failed one.
** It is an armed action, so it raises nothing: a log line that cannot be
** made is left out (the job learns of the failed allocation). */
static void SubPassEnd(void *data) {
  PassFrame *p = (PassFrame *)data;
  XObject volatile attrs = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
  } else {
    attrs = RenderStatsUpdate();
    RenderStatsLog(attrs);
    CkptEnd();
  }
  XObjectRelease(attrs);
  if (p->job && !RenderSlaveMode() && gRSrv.current)
    J(p->job)->SubPassEnd(p->job, gRSrv.current->frame, gRSrv.activePass, gRSrv.current->eye,
                          gRSrv.currentSample);
}

static void DestroyQueue(void *data) {
  PassFrame *p = (PassFrame *)data;
  gRSrv.workQueue = NULL;
  if (p->queue)
    RWorkerDestroy(p->queue);
  p->queue = NULL;
  RenderBucketListFree();
}

static void EndAddArm(void *queue) { RWorkerBatchAddWorkEnd((RWorker)queue); }

/* ---- Workers started ahead of the pass --------------------------------------------------------- */

/* The queue whose workers wait, parked, for the next pass's buckets, and the thread that
** starts them while the job thread builds the sample's caches (null once joined).  Both are
** the job thread's alone: it makes them, and joins the starter before it takes or ends the
** queue, so the queue's workers are all started (or none is) when it is taken. */
static RWorker gParked;
static MTThread gStarter;
static int32_t gStartCount;

static void DestroyQueueArm(void *queue) { RWorkerDestroy((RWorker)queue); }
static void DestroyThreadArm(void *thread) { MTThreadDestroy((MTThread)thread); }

/* The starter's run: the parked queue's workers started.  A failed start has ended the ones
   it made; its code is the run's exit code. */
static int32_t StartParked(MTThread self, void *queue) {
  (void)self;
  RWorkerProcessWorkAsync((RWorker)queue, gStartCount, 1, 0);
  return 0;
}

/* Joins the starter.  A queue it failed to start is ended, and with raise its failure is
   raised into the caller's frame, as the start on the job thread raised it. */
static void JoinStarter(int32_t raise) {
  MTThread starter = gStarter;
  if (!starter)
    return;
  gStarter = NULL;
  const int32_t code = MTThreadWait(starter);
  MTThreadDestroy(starter);
  if (code == 0)
    return;
  RWorker queue = gParked;
  gParked = NULL;
  RWorkerDestroy(queue);
  if (raise)
    CkptRecover(code);
}

void RenderFramePassStartWorkers(XObject job, const RenderSettings *s) {
  if (gParked || RenderSlaveMode())
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  RWorker queue = RWorkerCreate(job, RenderWork, NULL);
  CkptArm1(0, DestroyQueueArm, queue);
  gStartCount = s->threadCount;
  MTThread starter = MTThreadCreate(StartParked, queue, MT_PRIORITY_NORMAL);
  CkptArm1(0, DestroyThreadArm, starter);
  MTThreadRun(starter);
  gParked = queue;
  gStarter = starter;
  CkptEnd();
}

void RenderFramePassEndWorkers(void) {
  JoinStarter(0);
  RWorker queue = gParked;
  gParked = NULL;
  if (queue)
    RWorkerDestroy(queue);
}

/* The parked queue, else a fresh one (a pass that RenderFrame did not start). */
static RWorker TakeQueue(XObject job) {
  RWorker queue = gParked;
  gParked = NULL;
  return queue ? queue : RWorkerCreate(job, RenderWork, NULL);
}

/* The bucket list into the queue, in list order, and the queue's workers at work on it.
** The workers wait idle (started ahead of the pass, or here) and then take the whole
** list at once: none of them renders while the job thread still starts the others, so
** the last one starts as soon as the first (a worker that renders would hold back the
** job thread's starts on a full machine). */
static void StartBuckets(RWorker queue, const RenderSettings *s) {
  const int32_t count = gRSrv.workItemCount;
  if (count <= 0)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  /* Room for the list before any worker runs: no addition below grows the array. */
  Ord *array = WorkListGetArray(RWorkerBatchGetWorkList(queue));
  if (array)
    OrdIncrementMax(array, (uint32_t)count);
  /* Workers parked ahead of the pass are woken by the additions alone (a wake-up before them
     would send every worker to the queue's lock while the job thread needs it). */
  if (!RWorkerWorkerActive(queue))
    RWorkerProcessWorkAsync(queue, s->threadCount, 1, 0);
  CkptArm1(1, EndAddArm, queue);
  RWorkerBatchAddWorkBegin(queue);
  /* The queue hands out the item added last first: add in reverse for list order. */
  if (s->renderFlags & RENDERf_BKT_REVERSE)
    for (int32_t i = 0; i < count; i++)
      RWorkerBatchAddWork(queue, &gRSrv.workItems[i]);
  else
    for (int32_t i = count - 1; i >= 0; i--)
      RWorkerBatchAddWork(queue, &gRSrv.workItems[i]);
  CkptEnd();
}

void RenderFramePass(XObject job, RenderSettings *s) {
  RSrv_Trace("RenderFramePass enter\n");
  /* Before anything is armed: a failed start of the parked workers fails the pass here. */
  JoinStarter(1);
  PassFrame frame = {job, s, NULL};
  if (CKPT_BEGIN()) {
    RSrv_Trace("Exiting RenderFramePass via CkptBegin.\n");
    CkptPropagate();
    return;
  }
  CkptArm1(1, SubPassEnd, &frame);
  CkptArm1(1, DestroyQueue, &frame);
  const int32_t slave = RenderSlaveMode();
  if (job && !slave && gRSrv.current)
    J(job)->SubPassBegin(job, gRSrv.current->frame, gRSrv.activePass, gRSrv.current->eye,
                         gRSrv.currentSample);
  gRSrv.regionPixels = (s->region[1] - s->region[0] + 1) * (s->region[3] - s->region[2] + 1);
  if (gRSrv.regionPixels < 0)
    gRSrv.regionPixels = 0;
  frame.queue = TakeQueue(job);
  gRSrv.workQueue = frame.queue;
  if (SetupBucketPositions(s) == 0) {
    /* The irradiance pre-pass fills the frame's new cache before any bucket reads it. */
    if (gRSrv.irradianceRebuild && s->irrUsage && (s->renderFlags & RENDERf_INDIRECT) &&
        ComputeIrradianceCache(job) < 0)
      RenderAbort(1);
    const int32_t baking = gRSrv.jobKind >= 4;
    if (job)
      J(job)->SetStatus(job, baking ? "baking" : "rendering",
                        MessageDictLookup("render.view", baking ? "Baking" : "Rendering"));
    if (!RenderAborted() && !(gRSrv.jobFlags & RSRV_JOB_NOBUCKETS)) {
      if (job && !baking && s->passCount > 1) {
        char key[64], text[160];
        snprintf(key, sizeof key, "framePass:%d/%d", gRSrv.currentSample + 1, s->passCount);
        const char *word = MessageDictLookup("render.view", "FramePass");
        snprintf(text, sizeof text, "%s %d/%d...", word ? word : "", gRSrv.currentSample + 1,
                 s->passCount);
        J(job)->SetStatus(job, key, text);
      }
      if (gRSrv.currentSample == 0) {
        gRSrv.sampleStart = MSRuntime();
        gRSrv.stampsSet |= 4;
      }
      RSrv_Trace("RenderFramePass: Executing main render loop\n");
      StartBuckets(frame.queue, s);
      RSrv_Trace("RenderFramePass: waiting for bucket completion\n");
      while (!RenderAborted() && !BucketsAllDone()) {
        RenderJobReportProgress(job);
        /* The workers are asked to end once they find the list empty before the wait, not
           after it: each ends as the list runs out, so the pass's end joins only those still
           on its last buckets. */
        if (!RWorkerWaitCompletion(frame.queue, 0) && !BucketsAllDone()) {
          /* The workers are gone with buckets left (a worker that does not render):
             nothing will finish them. */
          break;
        }
        WaitForBuckets(POLL_MS);
      }
      RSrv_Trace("RenderFramePass: All %d buckets completed.\n", gRSrv.workItemCount);
    }
  }
  RenderJobReportProgress(job);
  CkptEnd();
}
