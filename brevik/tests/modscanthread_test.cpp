// ctest label: thread (also run under ThreadSanitizer)
// Cached modules entered by several threads at once: the threads allocate
// servers of two modules that are not loaded yet; every allocation gets its
// instance and a module is entered once (alpha's module object is handed
// its "global" once per entry).
#include <brevik/gstring.h>
#include <brevik/mt.h>
#include <brevik/plug.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <string>

#include "faultinject.h"
#include "scansupport.h"
#include "testfiles.h"

namespace {

int32_t Start() {
  static ScratchDir home("modscanthread-home");
  setenv("HOME", home.path().c_str(), 1);
  GStringPair("appVendor", "Velmont");
  GStringPair("appName", "Kaleidora");
  return MTStartup();
}
void Stop() { MTShutdown(); }
::testing::Environment *const gEnv = AddStartedEnvironment(Start, Stop, true);

constexpr int kThreads = 4;
constexpr int kRounds = 25;

struct Shared {
  Server *servers[2];
  const char *names[2];
  std::barrier<> *start;
  std::atomic<int> wrong{0};
};

TEST(ModuleScanThreads, ACachedModuleIsEnteredOnce) {
  ScratchDir dir("modscanthread");
  std::string root = std::filesystem::canonical(dir.path()).string();
  std::string mods = root + "/mods", prefs = root + "/prefs";
  PopulateModuleFolder(mods);
  std::filesystem::create_directories(prefs);
  ASSERT_EQ(StartScanHost(mods, prefs), 1);  // scans and enters both
  StopScanHost(true);

  ASSERT_EQ(StartScanHost(mods, prefs), 1);  // from the cache: nothing entered
  Shared shared;
  shared.names[0] = "alphaThing";
  shared.names[1] = "betaThing";
  for (int i = 0; i < 2; i++) {
    shared.servers[i] = HostLookupServer("scanthing", shared.names[i], 0);
    ASSERT_NE(shared.servers[i], nullptr);
  }
  std::barrier<> start(kThreads);
  shared.start = &start;
  MTThread threads[kThreads];
  for (MTThread &t : threads) {
    t = MTThreadCreate(
        [](MTThread, void *arg) -> int32_t {
          Shared *s = static_cast<Shared *>(arg);
          s->start->arrive_and_wait();
          for (int round = 0; round < kRounds; round++) {
            for (int i = 0; i < 2; i++) {
              XObject instance = nullptr;
              if (ServerAllocateErr(s->servers[i], &instance) != 0 || ThingName(instance) != s->names[i])
                s->wrong++;
              XObjectRelease(instance);
            }
          }
          return 0;
        },
        &shared, MT_PRIORITY_NORMAL);
    ASSERT_NE(t, nullptr);
    MTThreadRun(t);
  }
  for (MTThread t : threads) {
    EXPECT_EQ(MTThreadWait(t), 0);
    MTThreadDestroy(t);
  }
  EXPECT_EQ(shared.wrong.load(), 0);
  // alpha's module object takes its "global" each time alpha is entered:
  // once by the first start's scan, once by this start's threads.
  XObject alpha = nullptr;
  ASSERT_EQ(ServerAllocateErr(shared.servers[0], &alpha), 0);
  EXPECT_EQ(ThingGlobals(alpha), 2);
  XObjectRelease(alpha);
  StopScanHost(false);
}

}  // namespace
