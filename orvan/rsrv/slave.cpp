/*
** Frame passes of a network slave: the buckets the network layer assigns
** to this slave are rendered by the worker pool and handed back to the
** network layer (their bucket files lie in its shared folder) instead of
** the job, each by its index in the layer's assignment and only once its
** file is written.  This runtime's network layer assigns no bucket, so a slave
** pass queues nothing and ends at once; a test's layer
** (OrvanSetNetworkForTest) assigns buckets by index.
*/
#include <brevik/opalfile.h>
#include <brevik/heap.h>
#include <brevik/sysinfo.h>

#include "orvan/bucket.h"
#include "rsrv/rsrvint.h"
#include "session/netstubs.h"

#define POLL_MS 63
#define REPORT_MS 1000

typedef struct SlavePass {
  RWorker queue;
  BucketWorkItem *records;
  int32_t *assignment; /* each record's index in the network layer's assignment */
  int32_t capacity;
} SlavePass;

/* Ends the pool: an aborted pool is waited for without limit, so that no worker writes into freed records. */
static void StopQueue(SlavePass *p) {
  static volatile int32_t aborts;
  if (p->queue && RenderAborted()) {
    const int32_t n = MTIncrement(&aborts);
    RSrv_Trace("[%d] RenderFramePassSlave aborted/failed, waiting for RWorkerWaitCompletion -1\n", (int)n);
    RWorkerWaitCompletion(p->queue, -1);
    RSrv_Trace("[%d] RenderFramePassSlave aborted/failed, back from RWorkerWaitCompletion\n", (int)n);
  }
  gRSrv.workQueue = NULL;
  if (p->queue)
    RWorkerDestroy(p->queue);
  p->queue = NULL;
}

/* Runs at the end of the pass, also a failed one. */
static void EndSlavePass(void *data) {
  SlavePass *p = (SlavePass *)data;
  StopQueue(p);
  MTLockLock(gRSrv.bucketLock);
  if (gRSrv.workItems == p->records) {
    gRSrv.workItems = NULL;
    gRSrv.workItemCount = 0;
  }
  MTLockUnlock(gRSrv.bucketLock);
  if (p->records)
    FreeHeap(p->records, (size_t)p->capacity * sizeof(BucketWorkItem));
  if (p->assignment)
    FreeHeap(p->assignment, (size_t)p->capacity * sizeof(int32_t));
  p->records = NULL;
  p->assignment = NULL;
}

/* Each worker's done fraction to the network layer's progress report. */
static void ReportProgress(void) {
  float fractions[64];
  const int32_t n = gRSrv.workerBucketCount < 64 ? gRSrv.workerBucketCount : 64;
  for (int32_t i = 0; i < n; i++) {
    const Bucket *b = gRSrv.workerBuckets[i];
    const int32_t pixels = b ? __atomic_load_n(&b->pixelCount, __ATOMIC_RELAXED) : 0;
    const int32_t done = b ? __atomic_load_n(&b->shadedPixels, __ATOMIC_RELAXED) : 0;
    if (pixels == 0) {
      RSrv_Trace("RenderFramePassSlave #%d nPixels == 0\n", (int)i);
      fractions[i] = 0.0f;
    } else {
      RSrv_Trace("RenderFramePassSlave #%d of %d nPixelsDone=%d, nPixels\n", (int)i, (int)n, (int)done);
      fractions[i] = 0.5f * (float)done / (float)pixels;
    }
  }
  NetSlaveProgress(fractions, n);
}

void RenderFramePassSlave(RenderSettings *s) {
  SlavePass pass = {NULL, NULL, NULL, 0};
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  RSrv_Trace("RenderFramePassSlave enter\n");
  CkptArm1(1, EndSlavePass, &pass);
  const int32_t bw = s->bucketWidth > 0 ? s->bucketWidth : 1, bh = s->bucketHeight > 0 ? s->bucketHeight : 1;
  const int32_t cols = (s->width + bw - 1) / bw, rows = (s->height + bh - 1) / bh;
  const int32_t assigned = NetBucketCount();
  pass.capacity = assigned > 0 ? assigned : 1;
  /* Zero-filled records are waiting items (the atomic state word is a plain int). */
  pass.records = (BucketWorkItem *)StdAlloc((size_t)pass.capacity * sizeof(BucketWorkItem));
  pass.assignment = (int32_t *)StdAlloc((size_t)pass.capacity * sizeof(int32_t));
  pass.queue = RWorkerCreate(NULL, RenderWork, NULL);
  int32_t count = 0;
  for (int32_t i = 0; i < assigned; i++) {
    int32_t column = -1, row = -1;
    NetBucketAt(i, &column, &row);
    if (column < 0 || column >= cols || row < 0 || row >= rows)
      continue;
    pass.records[count].column = column;
    pass.records[count].row = row;
    pass.assignment[count] = i;
    count++;
  }
  MTLockLock(gRSrv.bucketLock);
  gRSrv.workItems = pass.records;
  gRSrv.workItemCount = count;
  MTLockUnlock(gRSrv.bucketLock);
  gRSrv.workQueue = pass.queue;
  for (int32_t i = count - 1; i >= 0; i--)
    RWorkerAddWork(pass.queue, &pass.records[i]);

  if (gRSrv.irradianceRebuild && s->irrUsage && (s->renderFlags & RENDERf_INDIRECT)) {
    const char *file = NetIrradianceFile();
    if (file && *file && FileTestMode(file) != 0) {
      s->irrLoadName = file;
      s->irrFileMode |= 1;
    }
    if (ComputeIrradianceCache(NULL) < 0)
      RenderAbort(1);
  }

  int32_t last = MSRuntime();
  RSrv_Trace("RenderFramePassSlave has lastProgressTime of %d\n", (int)last);
  RSrv_Trace("RenderFramePassSlave %d buckets using %d threads\n", (int)count, (int)s->threadCount);
  if (!RenderAborted())
    RWorkerProcessWorkAsync(pass.queue, s->threadCount, 0, 0);
  while (!RenderAborted() && RWorkerWaitCompletion(pass.queue, POLL_MS)) {
    RSrv_Trace("while RWorkerWaitCompletion...\n");
    RSrv_Trace("RenderFramePassSlave progress.\n");
    if (MSRuntime() - last > REPORT_MS) {
      last = MSRuntime();
      ReportProgress();
    }
  }
  StopQueue(&pass);
  /* Only a bucket written out (done) is handed back, by the index it was
     assigned with: one a failure or an abort left unwritten stays with the
     network layer, which may assign it again. */
  RSrv_Trace("RenderFramePassSlave staging %d buckets\n", (int)count);
  for (int32_t i = 0; i < count; i++)
    if (pass.records[i].state.load(std::memory_order_acquire) == BUCKET_ITEM_DONE)
      NetStageBucket(pass.assignment[i], pass.records[i].column, pass.records[i].row);
  RSrv_Trace("RenderFramePassSlave exit\n");
  CkptEnd();
}
