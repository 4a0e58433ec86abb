// ctest label: thread (also run under ThreadSanitizer)
// Value conversions looked up from many threads at once against a list of
// test conversion servers: every caller gets the server that converts (the
// first in server order), each pair is searched once (one allocation per
// server asked), misses are cached, names differing in case share an
// entry, and the host's shut-down forgets the cached servers.
#include <gtest/gtest.h>
#include <ctype.h>
#include <strings.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <brevik/mt.h>
#include <brevik/plug.h>
#include <brevik/value.h>

#include "faultinject.h"
#include "plugsupport.h"

namespace {

int32_t Start() { return MTStartup(); }
void Stop() { MTShutdown(); }
::testing::Environment *const gEnv = AddStartedEnvironment(Start, Stop, true);

const int kServers = 3;
std::atomic<int32_t> gAllocations[kServers];

// The pairs of the test and the server that converts each (-1: none).
struct Pair {
  const char *from, *to;
  int converter;
};
const Pair kPairs[] = {
    {"float", "distance", 0},   {"Float", "Distance", 0}, {"distance", "float", 1}, {"angle", "float", 2},
    {"percent", "float", 1},    {"integer", "float", 2},  {"string", "integer", -1}, {"color", "float3", -1},
    {"mass", "force", -1},      {"time", "float", 0},     {"ANGLE", "FLOAT", 2},     {"float3", "color", 1},
};

int ConverterOf(const char *from, const char *to) {
  for (const Pair &p : kPairs)
    if (strcasecmp(p.from, from) == 0 && strcasecmp(p.to, to) == 0)
      return p.converter;
  return -1;
}

XCOMMethod gConversionMethods[4];

KxResult Test(XObject self, const char *from, const char *to) {
  return ConverterOf(from, to) == TestObject::Of(self)->marker ? 0 : 1;
}

XObject MakeConverter(void *data, Server *) {
  int k = (int)(intptr_t)data;
  gAllocations[k]++;
  TestObject *o = new TestObject;
  o->marker = k;
  gConversionMethods[3] = (XCOMMethod)Test;
  o->Add(GUIDLookup(VALUECONVERSION_IID_TEXT), gConversionMethods);
  return o->Ifc();
}

class Conversions : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(HostStartup(), 1);
    for (int k = 0; k < kServers; k++) {
      gAllocations[k] = 0;
      std::string name = "valueconv.test" + std::to_string(k);
      servers[k] = HostAddBuiltIn("valueconversion", name.c_str(), MakeConverter, (void *)(intptr_t)k);
      ASSERT_NE(servers[k], nullptr);
    }
    ASSERT_EQ(HostNumServers("valueconversion"), kServers);  // settled on the main thread
  }
  void TearDown() override { HostShutdown(); }

  // The allocations one search of every distinct pair makes: servers are
  // asked in order until one converts.
  static int32_t ExpectedAllocations() {
    int32_t total = 0;
    std::vector<std::string> seen;
    for (const Pair &p : kPairs) {
      std::string key = std::string(p.from) + ";" + p.to;
      for (char &c : key)
        c = (char)tolower((unsigned char)c);
      bool dup = false;
      for (const std::string &s : seen)
        dup |= s == key;
      if (dup)
        continue;
      seen.push_back(key);
      total += p.converter < 0 ? kServers : p.converter + 1;
    }
    return total;
  }

  static int32_t Allocations() {
    int32_t n = 0;
    for (auto &a : gAllocations)
      n += a.load();
    return n;
  }

  Server *servers[kServers] = {};
};

TEST_F(Conversions, ManyThreadsOneSearchPerPair) {
  const int kThreads = 8, kLookups = 10000;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.push_back(EngineThread([&, t] {
      for (int i = 0; i < kLookups; i++) {
        const Pair &p = kPairs[(size_t)(i * 7 + t) % (sizeof kPairs / sizeof kPairs[0])];
        void *got = ValueConversionFind(p.from, p.to);
        void *want = p.converter < 0 ? nullptr : servers[p.converter];
        if (got != want)
          wrong++;
        if (ValueObjTestConversion(p.from, p.to) != (p.converter >= 0))
          wrong++;
      }
    }));
  }
  for (std::thread &t : threads)
    t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(Allocations(), ExpectedAllocations());
  // Misses stay cached: asking again asks no server.
  int32_t before = Allocations();
  EXPECT_EQ(ValueConversionFind("string", "integer"), nullptr);
  EXPECT_EQ(ValueConversionFind("STRING", "Integer"), nullptr);
  EXPECT_EQ(Allocations(), before);
  // Same names ask nobody; the conversion instance is a new one.
  EXPECT_EQ(ValueConversionFind("distance", "distance"), nullptr);
  EXPECT_EQ(ValueConversionFind(nullptr, "distance"), nullptr);
  XObject conv = ValueObjConversion("float", "distance");
  ASSERT_NE(conv, nullptr);
  EXPECT_EQ(TestObject::Of(conv)->marker, 0);
  XObjectRelease(conv);
  EXPECT_EQ(Allocations(), before + 1);
}

// The cache does not outlive the host's servers: after a restart the pair is searched again.
TEST_F(Conversions, HostShutdownForgetsServers) {
  EXPECT_EQ(ValueConversionFind("float", "distance"), servers[0]);
  EXPECT_EQ(gAllocations[0].load(), 1);
  ASSERT_EQ(ExoTypeStartup(), 1);  // the value types outlive the host
  HostShutdown();
  ASSERT_EQ(HostStartup(), 1);
  EXPECT_EQ(ValueConversionFind("float", "distance"), nullptr);  // no servers now
  ExoTypeShutdown();
}

}  // namespace
