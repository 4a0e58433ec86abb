// ctest label: thread
// The render service's abort, called from another thread than the job's.
#include <thread>

#include <orvan/rsrv.h>
#include <talmor/rndjob.h>

#include "headless.h"
#include "recordjob.h"

namespace {

// The core's abort of the current job, called on a second thread, reaches the service's
// slot and sets the render abort flag the job's thread reads.
TEST_F(SessionTest, AbortFromAnotherThreadSetsTheRenderAbortFlag) {
  ASSERT_TRUE(Start(client));
  ASSERT_NE(RenderServiceFuncs(), nullptr);
  RecordingJob job;
  ASSERT_EQ(RSrvJobSetCurrent(job.Object()), 0);
  RenderAbort(0);
  std::thread other([] { EXPECT_EQ(RSrvJobAbort(0), 0); });
  while (!RenderAborted())
    std::this_thread::yield();
  other.join();
  EXPECT_EQ(RenderAborted(), 1);
  RenderAbort(0);
  EXPECT_EQ(RSrvJobSetCurrent(nullptr), 0);
  EXPECT_EQ(RSrvJobAbort(0), RSRVe_NOJOB);
  EXPECT_EQ(RenderAborted(), 0);
}

}  // namespace
