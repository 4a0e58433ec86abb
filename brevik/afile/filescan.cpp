/*
** Asynchronous folder scans (unit afile).
**
** One work queue with one worker thread makes and scans the references;
** after each job the queue's finish step (serialised by the queue) notifies
** an asynchronous port with the job, and the port's listener hands it to
** the main-thread callback when the queued port events are processed.  The
** port's release step frees the job, dropping a reference that was never
** handed over (a delivery cleared or dropped at shut-down).
**
** The shut-down withdraws the queued jobs, waits for the running one, and
** only then drops the port with the deliveries still queued on it, so the
** running job never notifies a port that is gone.
*/
#include "brevik/fileref.h"

#include <stdint.h>
#include <string.h>

#include "brevik/ckpt.h"
#include "brevik/heap.h"
#include "brevik/mt.h"
#include "brevik/ord.h"
#include "brevik/port.h"
#include "brevik/workq.h"
#include "afile/afilestate.h"

#define SCAN_EVENT_DONE 1u

static RWorker gQueue;
static Port *gPort;
static int32_t gPortSource; /* the port's source token */
static int32_t gListenerKey;

static void FreeJob(FileScanJob *job) {
  if (!job)
    return;
  FileRefDestroy(job->ref);
  StringFree(job->path);
  FreeHeap(job, sizeof *job);
}

static void FreeJobArm(void *job) { FreeJob((FileScanJob *)job); }

/* The port's release step: after the delivery, or when it was dropped. */
static void ReleaseJob(uint64_t data, uint32_t event) {
  (void)event;
  FreeJob((FileScanJob *)(uintptr_t)data);
}

/* The listener, on the thread that processes the queued port events. */
static void DeliverJob(void *key, void *clientData, uint32_t event, uint64_t data) {
  (void)key;
  (void)clientData;
  FileScanJob *job = (FileScanJob *)(uintptr_t)data;
  if (event != SCAN_EVENT_DONE || !job || !job->deliver)
    return;
  FileRef *ref = job->ref;
  job->ref = NULL; /* the callback's now */
  job->deliver(job->word1, job->word2, ref, job);
}

/* The worker's step: the reference is made and scanned; a failure leaves
** the job without one.  The job goes to the finish step through result. */
static void ScanItem(RWorker queue, void *item, intptr_t *result, void *clientData) {
  (void)queue;
  (void)clientData;
  FileScanJob *job = (FileScanJob *)item;
  *result = (intptr_t)job;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    FileRefDestroy(job->ref);
    job->ref = NULL;
    return;
  }
  job->ref = job->virtualFlag ? FileRefCreateV(job->path) : FileRefCreate(job->path);
  if (!job->ref || FileRefType(job->ref) != FILEREF_FOLDER)
    CkptRecover(KXe_FAILED);
  FileRefScan(job->ref, 1000);
  if (job->worker)
    job->worker(job->word1, job->word2, job->ref);
  CkptEnd();
}

/* The queue's finish step: the job goes to the port. */
static void FinishItem(RWorker queue, intptr_t result, void *clientData) {
  (void)queue;
  (void)clientData;
  FileScanJob *job = (FileScanJob *)result;
  if (!job)
    return;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    FreeJob(job); /* it could not be queued: nobody will deliver it */
    return;
  }
  PortNotify(gPort, &gPortSource, SCAN_EVENT_DONE, (uint64_t)(uintptr_t)job);
  CkptEnd();
}

void FileRefScanAsync(const char *path, int32_t client, int32_t virtualFlag,
                      FileScanWorkerFunc worker, FileScanDeliverFunc deliver, void *word1,
                      void *word2) {
  if (!gQueue || !path)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  FileScanJob *job = (FileScanJob *)StdAlloc(sizeof *job);
  CkptArm1(0, FreeJobArm, job);
  job->path = StringCopy(path);
  job->client = client;
  job->virtualFlag = virtualFlag;
  job->worker = worker;
  job->deliver = deliver;
  job->word1 = word1;
  job->word2 = word2;
  RWorkerAddWork(gQueue, job);
  CkptEnd();
}

/* The words that select jobs; word2 null selects every word 2. */
typedef struct JobMatch {
  void *word1;
  void *word2;
  int all;
} JobMatch;

static int Matches(const FileScanJob *job, const JobMatch *m) {
  return m->all || (job->word1 == m->word1 && (!m->word2 || job->word2 == m->word2));
}

static void EndBatchArm(void *queue) { RWorkerBatchAddWorkEnd((RWorker)queue); }

/* Removes and frees the queued jobs that match; how many. */
static int32_t Withdraw(const JobMatch *m) {
  if (!gQueue)
    return 0;
  volatile int32_t removed = 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return removed;
  }
  CkptArm1(1, EndBatchArm, gQueue);
  RWorkerBatchAddWorkBegin(gQueue);
  Ord *jobs = WorkListGetArray(RWorkerBatchGetWorkList(gQueue));
  for (int32_t i = jobs ? (int32_t)jobs->count - 1 : -1; i >= 0; i--) {
    FileScanJob *job = (FileScanJob *)jobs->elements[i];
    if (!Matches(job, m))
      continue;
    OrdRemove(jobs, NULL, i);
    FreeJob(job);
    removed = removed + 1;
  }
  CkptEnd();
  return removed;
}

int32_t FileRefScanAsyncAbort(void *word1, void *word2) {
  JobMatch m = {word1, word2, 0};
  return Withdraw(&m);
}

static int32_t FilterJob(void *filterData, uint32_t event, uint64_t data) {
  (void)event;
  const FileScanJob *job = (const FileScanJob *)(uintptr_t)data;
  return job && Matches(job, (const JobMatch *)filterData);
}

void FileRefScanAsyncClearEvents(void *word1, void *word2) {
  if (!gPort)
    return;
  JobMatch m = {word1, word2, 0};
  PortAsyncClearEvents(gPort, FilterJob, &m);
}

void FileScanStartup(void) {
  gPort = PortCreateNamed(NULL, &gPortSource, NULL, "file scans");
  if (!gPort)
    CkptRecover(KXe_FAILED);
  PortSetAsync(gPort, ReleaseJob);
  PortAttach(gPort, &gListenerKey, DeliverJob);
  gQueue = RWorkerCreate(NULL, ScanItem, FinishItem);
  if (!gQueue)
    CkptRecover(KXe_FAILED);
  RWorkerProcessWorkAsync(gQueue, 1, 1, MT_PRIORITY_NORMAL);
}

void FileScanShutdown(void) {
  JobMatch all = {NULL, NULL, 1};
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
  } else {
    Withdraw(&all);
    CkptEnd();
  }
  /* The running job ends and notifies the port before the port goes. */
  RWorkerDestroy(gQueue);
  gQueue = NULL;
  if (gPort) {
    PortDetach(gPort, &gListenerKey);
    PortDestroy(gPort); /* drops the deliveries still queued, freeing their jobs */
  }
  gPort = NULL;
}
