// Shared set-up of benchmarks whose threads use the thread layer: benchmark
// threads are not started by it, so each attaches through the thread
// service for the length of a run.
#ifndef BREVIK_BENCH_BENCHTHREADS_H
#define BREVIK_BENCH_BENCHTHREADS_H

#include <brevik/threadsvc.h>
#include <brevik/xcom.h>

// Attaches the calling benchmark thread while alive (svc: the thread service).
class Attached {
 public:
  explicit Attached(XObject svc) : svc_(svc) {
    XCOM_METHOD(svc_, THREADSVC_SLOT_ATTACH, ThreadSvcAttachFunc)(svc_);
  }
  ~Attached() { XCOM_METHOD(svc_, THREADSVC_SLOT_DETACH, ThreadSvcDetachFunc)(svc_); }
  Attached(const Attached &) = delete;
  Attached &operator=(const Attached &) = delete;

 private:
  XObject svc_;
};

#endif
