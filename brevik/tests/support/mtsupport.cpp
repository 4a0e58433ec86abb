/*
 * Creates all threads first, then starts them together and joins each one.
 */
#include "mtsupport.h"

#include <brevik/mt.h>
#include <gtest/gtest.h>

#include <vector>

void OnThreads(int n, std::function<void(int)> fn) {
  struct Job {
    std::function<void(int)> *fn;
    int index;
  };
  // Sized once and not grown, because each thread keeps a pointer to its element, and to fn, until
  // it has been waited for.
  std::vector<Job> jobs(n);
  std::vector<MTThread> threads(n);
  for (int i = 0; i < n; i++) {
    jobs[i] = {&fn, i};
    threads[i] = MTThreadCreate(
        [](MTThread, void *arg) -> int32_t {
          Job *job = static_cast<Job *>(arg);
          (*job->fn)(job->index);
          return 0;
        },
        &jobs[i], MT_PRIORITY_NORMAL);
  }
  for (MTThread t : threads)
    MTThreadRun(t);
  for (MTThread t : threads) {
    EXPECT_EQ(MTThreadWait(t), 0);
    MTThreadDestroy(t);
  }
}
