// ctest label: thread
// The render service's abort, called from another thread than the job's.
#include <thread>

#include <orvan/rsrv.h>
#include <talmor/rndjob.h>

#include "headless.h"

namespace {

TEST_F(SessionTest, AbortFromAnotherThreadSetsTheRenderAbortFlag) {
  ASSERT_TRUE(Start(client));
  const RenderJobFuncs *funcs = RenderServiceFuncs();
  ASSERT_NE(funcs, nullptr);
  RenderAbort(0);
  std::thread other([funcs] { EXPECT_EQ(funcs->RSrv_Abort(0), 0); });
  while (!RenderAborted())
    std::this_thread::yield();
  other.join();
  EXPECT_EQ(RenderAborted(), 1);
  RenderAbort(0);
}

}  // namespace
