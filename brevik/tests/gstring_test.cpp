// Interned strings, global string pairs and the global clean-up list.
#include <brevik/ckpt.h>
#include <brevik/gstring.h>
#include <brevik/heap.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "dbcapture.h"
#include "faultinject.h"

namespace {

// Every test starts without tables: the clean-up list releases them.
class GStringTest : public ::testing::Test {
 protected:
  void SetUp() override { GlobalListCleanup(); }
  void TearDown() override { GlobalListCleanup(); }
};

TEST_F(GStringTest, EqualTextsShareOneCopy) {
  char a[] = "channel", b[] = "channel";
  const char *ga = GString(a), *gb = GString(b);
  ASSERT_NE(ga, nullptr);
  EXPECT_EQ(ga, gb);
  EXPECT_NE(ga, a);
  EXPECT_NE(ga, b);
  EXPECT_STREQ(ga, "channel");
  EXPECT_NE(GString("other"), ga);
  EXPECT_EQ(GString(nullptr), nullptr);
  a[0] = 'X';  // the copy does not follow its source
  EXPECT_EQ(GString("channel"), ga);
}

TEST_F(GStringTest, PairsAreSetOnce) {
  static const char *got;
  DbCapture capture(1);
  // Before any pair exists.
  EXPECT_EQ(RunInCkptFrame([](void *) { got = GStringGet("appName"); }, nullptr), KXe_NOTFOUND);
  EXPECT_EQ(got, nullptr);
  EXPECT_TRUE(capture.contains("#[fail] <util>:"));
  EXPECT_TRUE(capture.contains("global string not found: appName"));

  char x[] = "Kaleidora";
  GStringPair("appName", x);
  const char *value = GStringGet("appName");
  EXPECT_EQ(value, GString("Kaleidora"));
  EXPECT_NE(value, x);
  capture.clear();
  EXPECT_EQ(RunInCkptFrame([](void *) { GStringPair("appName", "Other"); }, nullptr), KXe_ALREADYSET);
  EXPECT_TRUE(capture.contains("global string being reset: appName"));
  EXPECT_EQ(GStringGet("appName"), value);

  // A null value is stored but reads as missing; a null name reads as "".
  GStringPair("appVendor", nullptr);
  EXPECT_EQ(RunInCkptFrame([](void *) { got = GStringGet("appVendor"); }, nullptr), KXe_NOTFOUND);
  capture.clear();
  EXPECT_EQ(RunInCkptFrame([](void *) { got = GStringGet(nullptr); }, nullptr), KXe_NOTFOUND);
  EXPECT_TRUE(capture.contains("global string not found: \n"));
}

TEST_F(GStringTest, CleanupRunsNewestFirstAndOnce) {
  static std::vector<std::string> *log;
  std::vector<std::string> calls;
  log = &calls;
  auto f = [](void *d) { log->push_back("f" + std::to_string(reinterpret_cast<uintptr_t>(d))); };
  auto g = [](void *d) {
    log->push_back("g" + std::to_string(reinterpret_cast<uintptr_t>(d)));
    // Registered while the list runs: runs next, before the older ones.
    GlobalListSetCleanup([](void *) { log->push_back("late"); }, nullptr);
  };
  EXPECT_EQ(GlobalListSetCleanup(f, reinterpret_cast<void *>(1)), 1);
  EXPECT_EQ(GlobalListSetCleanup(g, reinterpret_cast<void *>(2)), 1);
  GlobalListCleanup();
  EXPECT_EQ(calls, (std::vector<std::string>{"g2", "late", "f1"}));
  GlobalListCleanup();
  EXPECT_EQ(calls.size(), 3u);
}

// After the clean-up nothing the tables or the list held stays allocated,
// and the services start over.
TEST_F(GStringTest, CleanupReleasesEverything) {
  HeapTestFailAfter(INT64_MAX);
  for (int i = 0; i < 300; i++) {
    std::string name = "name" + std::to_string(i);
    GString(name.c_str());
    GStringPair(name.c_str(), ("value" + std::to_string(i % 7)).c_str());
  }
  GlobalListCleanup();
  HeapTestCounts c;
  HeapTestGetCounts(&c);
  HeapTestFailAfter(-1);
  EXPECT_EQ(c.liveBytes, 0);
  GStringPair("name1", "again");
  EXPECT_STREQ(GStringGet("name1"), "again");
}

TEST_F(GStringTest, EveryAllocationFailureIsCleanedUp) {
  auto op = [](void *) {
    CkptArm0(1, GlobalListCleanup);
    GString("alpha");
    GStringPair("appName", "Kaleidora");
    GStringPair("appVendor", "alpha");
    GlobalListSetCleanup([](void *) {}, nullptr);
    GString("beta");
  };
  EXPECT_GT(SweepAllocationFailures(op, nullptr), 8);
}

}  // namespace
