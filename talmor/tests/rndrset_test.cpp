// The process-wide render settings: defaults, the setters' clamps, the
// thread announcements on "rendersystem", the configuration-kept values,
// the slot bucket directories and the render feature switches.
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/config.h>
#include <brevik/port.h>
#include <brevik/xcom.h>
#include <talmor/rndjob.h>
#include <talmor/rndr.h>

#include "faultinject.h"

namespace {

// Config is started last and so stopped first in Stop, which undoes the three units in the reverse
// of this order.
int32_t Start() {
  return StartInOrder({{XCOMStartup, XCOMShutdown},
                       {PortsStartup, PortsShutdown},
                       {ConfigStartup, ConfigShutdown}});
}
void Stop() {
  ConfigShutdown();
  PortsShutdown();
  XCOMShutdown();
}
::testing::Environment *const gEnv = AddStartedEnvironment(Start, Stop, true);

// Filled by Listen and compared whole, so the order of announcements counts as well as their
// values. Its address also serves as the key that attaches and detaches the listener.
std::vector<std::pair<uint32_t, uint64_t>> gEvents;
void Listen(void *, void *, uint32_t event, uint64_t data) { gEvents.push_back({event, data}); }

// The processors the calling thread may run on, as coreutils' nproc counts them
// (a child inherits the thread's affinity mask).
int32_t Nproc() {
  FILE *p = popen("nproc", "r");
  int n = 0;
  if (p) {
    if (fscanf(p, "%d", &n) != 1)
      n = 0;
    pclose(p);
  }
  return n;
}

// Under a narrower affinity mask (taskset, a container's CPU set) the render's
// processor count, and so the clamp of the thread count, follows the mask.
TEST(RenderSettingsGlobal, TheProcessorCountIsTheAffinityMasks) {
  // Kept so that the full mask can be put back after each narrowing; the mask would otherwise stay
  // narrow for the tests that follow.
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(RenderProcessorCount(), Nproc());
  std::vector<int> mine;
  for (int c = 0; c < CPU_SETSIZE; c++)
    if (CPU_ISSET(c, &all))
      mine.push_back(c);
  // A machine that allows this thread a single processor skips the second round.
  for (size_t take : {(size_t)1, (size_t)2}) {
    if (take > mine.size())
      continue;
    cpu_set_t some;
    CPU_ZERO(&some);
    // Takes processors from the high end: with 0 to 3 allowed and take 2, the mask holds 3 and 2.
    // A count must therefore come from the mask's members, not from the lowest processor numbers.
    for (size_t i = 0; i < take; i++)
      CPU_SET(mine[mine.size() - 1 - i], &some);
    ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
    // Everything is measured while the mask is narrow and compared only after it is restored. The
    // request for 64 threads exceeds either mask, so the stored count shows the clamp.
    const int32_t counted = RenderProcessorCount(), oracle = Nproc();
    RenderSetThreads(64);
    const int32_t stored = RenderThreads();
    sched_setaffinity(0, sizeof all, &all);
    // Checks the oracle itself first: two equal but wrong counts would otherwise pass the next
    // line.
    EXPECT_EQ(oracle, (int32_t)take);
    EXPECT_EQ(counted, oracle) << take;
    EXPECT_EQ(stored, oracle) << take;
  }
  RenderSetThreads(1);
}

TEST(RenderSettingsGlobal, SettersClampAsDocumented) {
  int32_t cpus = Nproc();
  ASSERT_GT(cpus, 0);
  ASSERT_EQ(GlobalPortAttach("rendersystem", &gEvents, Listen), 1);
  gEvents.clear();
  // The floor is 1 and the ceiling is the processor count. With 8 processors, 64 is stored as 8;
  // with 128 it stays 64.
  struct ThreadCase {
    int32_t given, stored;
  } threads[] = {{0, 1}, {-5, 1}, {1, 1}, {64, cpus < 64 ? cpus : 64}, {100000, cpus}};
  for (const auto &c : threads) {
    RenderSetThreads(c.given);
    EXPECT_EQ(RenderThreads(), c.stored) << c.given;
  }
  RenderSetAutoThreads(0);
  EXPECT_EQ(RenderAutoThreads(), 0);
  // Event 1 carries the clamped count, not the given one, and is expected on every call: the first
  // three cases all store 1 and still announce three times. Event 2 carries the automatic switch.
  std::vector<std::pair<uint32_t, uint64_t>> expected;
  for (const auto &c : threads)
    expected.push_back({1, (uint64_t)c.stored});
  expected.push_back({2, 0});
  EXPECT_EQ(gEvents, expected);
  // Detached before the settings are put back, so those calls add nothing to gEvents.
  GlobalPortDetach("rendersystem", &gEvents);
  RenderSetAutoThreads(1);
  RenderSetThreads(1);

  // Setter and getter are paired per row because a gamma is also read through its inverse: 0 is
  // raised to 0.01, whose inverse is 100. The job size is held between 1 and 8.
  struct DoubleCase {
    void (*set)(double);
    double (*get)(void);
    double given, stored;
  } doubles[] = {
      {RenderSetNetworkJobSize, RenderNetworkJobSize, 0.5, 1.0},
      {RenderSetNetworkJobSize, RenderNetworkJobSize, 12, 8.0},
      {RenderSetNetworkJobSize, RenderNetworkJobSize, 3.5, 3.5},
      {RenderSetOutputGamma, RenderOutputGamma, 0, 0.01},
      {RenderSetOutputGamma, RenderOutputGammaInverse, 0, 100},
      {RenderSetOutputGamma, RenderOutputGammaInverse, 2.0, 0.5},
      {RenderSetSourceImageGamma, RenderSourceImageGamma, -1, 0.01},
      {RenderSetSourceImageGamma, RenderSourceImageGamma, 1.8, 1.8},
  };
  for (const auto &c : doubles) {
    c.set(c.given);
    EXPECT_DOUBLE_EQ(c.get(), c.stored) << c.given;
  }
  RenderSetNetworkJobSize(2.0);
  RenderSetOutputGamma(1.0);
  RenderSetSourceImageGamma(2.2);

  // Both cache sizes have a floor of 16777216 bytes, so 1000 and 0 end up the same.
  RenderSetCacheSize(1000);
  EXPECT_EQ(RenderCacheSize(), 16777216u);
  RenderSetFrameCacheSize(0);
  EXPECT_EQ(RenderFrameCacheSize(), 16777216u);
  RenderSetFrameCacheSize(1073741824);
  const uint64_t GiB = 1073741824ull;
  // Up to 8 GiB these rows give half the memory, while 16 GiB gives 12; the 8 GiB row pins that
  // size to the half.
  struct CacheCase {
    uint64_t memory, size;
  } caches[] = {{16 * GiB, 12 * GiB}, {6 * GiB, 3 * GiB}, {8 * GiB, 4 * GiB}, {2 * GiB, GiB}};
  for (const auto &c : caches)
    EXPECT_EQ(RenderDefaultCacheSize(c.memory), c.size) << c.memory;

  // The two modes are coupled: switching either one off clears the other too. Each step relies on
  // the state left by the one before, and the last leaves both off.
  RenderSetMasterMode(1);
  EXPECT_TRUE(RenderMasterMode());
  RenderSetSlaveMode(0);
  EXPECT_FALSE(RenderMasterMode());
  EXPECT_FALSE(RenderSlaveMode());
  RenderSetSlaveMode(1);
  EXPECT_TRUE(RenderSlaveMode());
  RenderSetMasterMode(0);
  EXPECT_FALSE(RenderSlaveMode());
}

TEST(RenderSettingsGlobal, Defaults) {
  EXPECT_EQ(RenderUseNetwork(), 0);
  EXPECT_EQ(ScheduleActive(), 1);
  EXPECT_EQ(StartScheduleOnStartup(), 0);
  EXPECT_EQ(AlwaysAvailableForNetworkJob(), 1);
  EXPECT_EQ(AvailableEveryDayForNetworkJob(), 1);
  EXPECT_EQ(AvailableAllDayForNetworkJob(), 1);
  EXPECT_EQ(AvailableSundayForNetworkJob(), 1);
  EXPECT_DOUBLE_EQ(StartTimeMondayForNetworkJob(), 0.0);
  EXPECT_DOUBLE_EQ(EndTimeSundayForNetworkJob(), 23.99);
  // One day is changed and its neighbour read, to show that each has its own end time; Friday is
  // then put back.
  SetEndTimeFridayForNetworkJob(17.5);
  EXPECT_DOUBLE_EQ(EndTimeFridayForNetworkJob(), 17.5);
  EXPECT_DOUBLE_EQ(EndTimeThursdayForNetworkJob(), 23.99);
  SetEndTimeFridayForNetworkJob(23.99);
  EXPECT_EQ(RenderBakeBorderSize(), 3);
  EXPECT_EQ(RenderPreviewThumb(), 3);
  EXPECT_EQ(RenderIndependentGamma(), 0);
  EXPECT_EQ(RenderFieldRendering(), 0);
  EXPECT_STREQ(RenderOutputPattern(), "[<pass>][<output>][<LR>]<FFFF>");
  EXPECT_STREQ(RenderBucketDir(), "");
  EXPECT_EQ(RenderWithNestedBucketFilesIsEnabled(), 1);
  EXPECT_EQ(RenderEnvSphereIsEnabled(), 0);
  EXPECT_EQ(RenderWatermarkingIsEnabled(), 0);
}

// The slot number is padded to four digits but never cut, so 12345 keeps all five. Without nesting
// the directory comes back unchanged.
TEST(RenderSettingsGlobal, BucketDirectoryBySlot) {
  std::string longDir(1500, 'd');
  struct Case {
    std::string dir;
    int32_t nested, slot;
    std::string expected;
  } cases[] = {
      {"/tmp/bk", 1, 7, "/tmp/bk/Slot0007"},
      {"/tmp/bk", 0, 7, "/tmp/bk"},
      {"/tmp/bk", 1, 12345, "/tmp/bk/Slot12345"},
      {longDir, 1, 3, std::string(1023, 'd') + "/Slot0003"},  // the stored text is cut at 1023
  };
  for (const Case &c : cases) {
    RenderSetBucketDir(c.dir.c_str());
    RenderWithNestedBucketFiles(c.nested);
    // Eight guard bytes follow the documented size; the first of them must still hold its 'x'
    // after the call.
    std::vector<char> buffer(RENDER_BUCKET_DIR_BYTES + 8, 'x');
    RenderBucketDirBySlot(c.slot, buffer.data());
    EXPECT_EQ(std::string(buffer.data()), c.expected);
    EXPECT_EQ(buffer[RENDER_BUCKET_DIR_BYTES], 'x');  // nothing past the documented size
  }
  RenderSetBucketDir("");
  RenderWithNestedBucketFiles(1);
}

// Reads the atom directly, bypassing the render getters. A result of -100 means no atom or no
// readable value, and lies outside the 0 to 9 that the setter stores.
int32_t AtomValue(const char *path) {
  int32_t v = -100;
  ConfigAtom *atom = ConfigLookupAtom(nullptr, path, 0);
  return atom && ConfigGet(atom, &v) ? v : -100;
}

TEST(RenderSettingsGlobal, StoredFrameValuesLiveInTheConfiguration) {
  RenderDefineConfig();
  RenderDefineConfig();  // a second definition finds the parms
  // Has to precede RenderSetInSeconds below, since it needs a value that was never set.
  EXPECT_EQ(RenderInSeconds(), 0);  // nothing remembered, no atom: 0, remembered
  struct Case {
    int32_t given, stored;
  } last[] = {{12, 9}, {-3, 0}, {4, 4}};
  for (const auto &c : last) {
    RenderSetLastStored(c.given);
    EXPECT_EQ(RenderLastStored(), c.stored);
    EXPECT_EQ(AtomValue("Render/LastStored"), c.stored);
  }
  // Written behind the setter's back: the last loop case left 4 remembered, yet the getter must
  // answer 6.
  ConfigSet(ConfigLookupAtom(nullptr, "Render/LastStored", 1), 6);
  EXPECT_EQ(RenderLastStored(), 6);  // the configuration's value replaces the remembered one
  // Any count is reduced to a switch here: 5 is stored as 1, in the getter and the atom alike.
  RenderSetInSeconds(5);
  EXPECT_EQ(RenderInSeconds(), 1);
  EXPECT_EQ(AtomValue("Render/InSeconds"), 1);
}

}  // namespace
