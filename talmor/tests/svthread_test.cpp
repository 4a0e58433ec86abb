// ctest label: thread (also run under ThreadSanitizer)
// The sample-vector unit from render threads: concurrent first builds of the
// render sample vector type make one type; concurrent first lookups of a
// packet make one record while other threads take, fill and release vector
// types; and a category that grows while other threads read the types of
// its pool block keeps every offset readable and unchanged.
#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/plug.h>

#include "faultinject.h"
#include "svectest.h"
#include "vecpackets.h"

namespace {

int32_t Start() { return StartInOrder({{StartSVecUnits, StopSVecUnits}, {VecTestDefine, nullptr}}); }
::testing::Environment *const gEnv = AddStartedEnvironment(Start, StopSVecUnits, true);

const int kThreads = 8;

TEST(SVecThreads, ConcurrentFirstRenderTypeBuildsOne) {
  std::latch go(kThreads);
  std::vector<XObject> got(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++)
    threads.push_back(EngineThread([&, i] {
      go.arrive_and_wait();
      got[i] = RenderSampleVType();
    }));
  for (std::thread &t : threads)
    t.join();
  ASSERT_NE(got[0], nullptr);
  for (XObject t : got)
    EXPECT_EQ(t, got[0]);
  // The 41 packets of the units and the fixture, and "test.late" once the lookup case below
  // has made it (cases may run in any order).
  EXPECT_EQ(VTypeCount(got[0]), VTypeTestName(got[0], "test.late") ? 42 : 41);
}

TEST(SVecThreads, ConcurrentFirstLookupsMakeOneRecord) {
  VecTestDefineLate();
  HostNumServers("vectorPacket");  // the main thread settles new servers, as start-up does
  int32_t before = VPacketDefCount("sample");
  std::latch go(kThreads);
  std::vector<int32_t> index(kThreads, -2);
  std::vector<int32_t> bad(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++)
    threads.push_back(EngineThread([&, i] {
      go.arrive_and_wait();
      if (i % 2 == 0) {
        index[i] = VPacketOffset("sample", "test.late");
        return;
      }
      // The others take types, add to them (the first add may be the
      // lookup) and let them go, again and again.
      for (int k = 0; k < 200; k++) {
        XObject t = VTypeAllocate("sample");
        if (!t || VTypeAddPacket(t, "test.late", 3) != 1 || VTypeAddPacket(t, "sample.ray", 2) != 1)
          bad[i]++;
        else if (VTypePacketOffset(t, VPacketOffset("sample", "sample.ray")) != 8)
          bad[i]++;
        XObjectRelease(t);
      }
      index[i] = VPacketOffset("sample", "test.late");
    }));
  for (std::thread &t : threads)
    t.join();
  EXPECT_EQ(VPacketDefCount("sample"), before + 1);
  for (int i = 0; i < kThreads; i++) {
    EXPECT_EQ(index[i], before) << i;
    EXPECT_EQ(bad[i], 0) << i;
  }
}

TEST(SVecThreads, AGrowingCategoryKeepsItsTypesReadable) {
  // A type of the first packets of "tgrow", shared by readers, while writers
  // look up 60 more packets of the category and add them to types of their
  // own from the same pool block (which widens its tables twice).
  const int kPackets = 64, kShared = 4;
  std::vector<std::string> names;
  for (int i = 0; i < kPackets; i++) {
    names.push_back("tgrow." + std::to_string(i));
    VPacketDefine("tgrow", names.back().c_str(), nullptr, 8);
  }
  HostNumServers("vectorPacket");
  ObjectRef shared(VTypeAllocate("tgrow"));
  for (int i = 0; i < kShared; i++)
    ASSERT_EQ(VTypeAddPacket(shared.get(), names[i].c_str(), 3), 1);
  std::atomic<int> writersLeft{2};
  std::vector<int32_t> bad(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++)
    threads.push_back(EngineThread([&, i] {
      if (i < 2) {
        for (int p = kShared + i; p < kPackets; p += 2) {
          XObject t = VTypeAllocate("tgrow");
          if (VTypeAddPacket(t, names[p].c_str(), 1) != 1 ||
              VTypePacketOffset(t, VPacketOffset("tgrow", names[p].c_str())) != 0)
            bad[i]++;
          XObjectRelease(t);
        }
        writersLeft--;
        return;
      }
      while (writersLeft.load() > 0)
        for (int p = 0; p < kShared; p++)
          if (VTypePacketOffset(shared.get(), p) != 8 * p || VTypeTestName(shared.get(), names[p].c_str()) != 3)
            bad[i]++;
    }));
  for (std::thread &t : threads)
    t.join();
  for (int i = 0; i < kThreads; i++)
    EXPECT_EQ(bad[i], 0) << i;
  EXPECT_EQ(VPacketDefCount("tgrow"), kPackets);
  for (int p = 0; p < kShared; p++)
    EXPECT_EQ(VTypePacketOffset(shared.get(), p), 8 * p);
}

}  // namespace
