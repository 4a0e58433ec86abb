// System facts, the command-line store with its built-in options, option
// tables, start-up tables and the text-hint decoding the "debug" option uses.
#include <brevik/ckpt.h>
#include <brevik/cline.h>
#include <brevik/config.h>
#include <brevik/db.h>
#include <brevik/gstring.h>
#include <brevik/heap.h>
#include <brevik/texthint.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dbcapture.h"
#include "faultinject.h"
#include "testfiles.h"

namespace {

std::vector<std::string> Texts(const Ord *o) {
  std::vector<std::string> t;
  for (uint32_t i = 0; i < o->count; i++)
    t.push_back(static_cast<const char *>(o->elements[i]));
  return t;
}

// Stores the words (the program's name first) and classifies them.
void Store(std::vector<const char *> words) {
  CLineInitialize();
  for (const char *w : words)
    CLineInsert(w);
  CLineValidate();
}

// What a handler of a test table received: (data, value or "<null>").
std::vector<std::string> *gSeen;

void Record(int32_t data, const char *value) {
  gSeen->push_back(std::to_string(data) + "=" + (value ? value : "<null>"));
}

class CLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gSeen = &seen;
    DBenable(0);
  }
  void TearDown() override {
    GlobalListCleanup();
    DBenable(0);
    DBlogFile(nullptr);
  }
  std::vector<std::string> seen;
};

TEST_F(CLineTest, BuiltInOptionsAndLaterTables) {
  Store({"prog", "-DEBUG:verbose", "scene.ovx", "-dbon:numa", "-other"});
  EXPECT_EQ(DBlevel(), 4);
  EXPECT_EQ(DBtest("numa"), 1);
  EXPECT_EQ(Texts(CLineDataArguments()), std::vector<std::string>{"scene.ovx"});
  EXPECT_EQ(Texts(CLineFullArguments()),
            (std::vector<std::string>{"prog", "-DEBUG:verbose", "scene.ovx", "-dbon:numa", "-other"}));
  // The data words are the stored texts themselves.
  EXPECT_EQ(CLineDataArguments()->elements[0], CLineFullArguments()->elements[2]);
  // Only -other is left for a later table; it is consumed by the first
  // entry that names it.
  const CLineOption table[] = {{"debug", 1, Record}, {"dbon", 2, Record}, {"other", 3, Record},
                               {"other", 4, Record}, {nullptr, 0, nullptr}};
  // The flags of each word, read back by index.
  const uint32_t before[] = {0, CLINE_OPTION | CLINE_CONSUMED, CLINE_DATA, CLINE_OPTION | CLINE_CONSUMED,
                             CLINE_OPTION, 0};
  for (int32_t i = 0; i < 6; i++)
    EXPECT_EQ(CLineArgumentFlags(i), before[i]) << i;
  EXPECT_EQ(CLineArgumentFlags(-1), 0u);
  CLineParseOptions(table);
  EXPECT_EQ(seen, std::vector<std::string>{"3=<null>"});
  EXPECT_EQ(CLineArgumentFlags(4), (uint32_t)(CLINE_OPTION | CLINE_CONSUMED));
  seen.clear();
  CLineParseOptions(table);
  EXPECT_TRUE(seen.empty());
  // The channel outlives the store that named it.
  GlobalListCleanup();
  EXPECT_EQ(CLineFullArguments()->count, 0u);
  EXPECT_EQ(CLineArgumentFlags(1), 0u);
  EXPECT_EQ(DBtest("numa"), 1);
  DBselect("numa", DB_LEVEL);
}

TEST_F(CLineTest, DebugLevelWords) {
  struct Case {
    const char *word;
    int32_t level;
  } cases[] = {{"-debug", 2},        {"-debug:", 2},  {"-debug:trace", 3}, {"-Debug:3", 3},
               {"-DEBUG:QUIET", 0}, {"-debug:7", 7}, {"-debug:bogus", 2}, {"-debug:error", 1},
               {"-debugx", -1},     {"-deb", -1},    {"-debug:-1", -1}};
  for (const Case &c : cases) {
    DBenable(-1);
    Store({"prog", c.word});
    EXPECT_EQ(DBlevel(), c.level) << c.word;
    GlobalListCleanup();
  }
}

// Runs in a process of its own: "-dbtime" turns on time stamps, which
// cannot be switched off again, and the cases after it would get them.
TEST_F(CLineTest, ValueOptionsAndMatchingRules) {
  if (!getenv("CLINEVALUES_OWN_PROCESS")) {
    RunTestInChild("CLineTest.ValueOptionsAndMatchingRules", {"CLINEVALUES_OWN_PROCESS=1"});
    return;
  }
  std::string dir = ::testing::TempDir() + "clinetest" + std::to_string(getpid());
  std::string log = dir + ".log";
  std::string logWord = "-dblog:" + log;
  ConfigSetSafeMode(0);
  DBselect("ckpt", DB_ON);
  Store({"prog", "-dblog", logWord.c_str(), "-dboff:ckpt", "-SafeMode:whatever", "-dbtime", "data"});
  EXPECT_EQ(DBtest("ckpt"), 0);
  EXPECT_EQ(ConfigGetSafeMode(), 1);
  DBenable(2);
  DBprintf("into the log\n");
  DBlogFile(nullptr);
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("into the log"), std::string::npos);
  unlink(log.c_str());
  // -dblog without a value was consumed (marked) but not handled.
  const CLineOption table[] = {{":dblog", 1, Record}, {"dblog", 2, Record}, {nullptr, 0, nullptr}};
  CLineParseOptions(table);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(CLineArgumentFlags(1), (uint32_t)(CLINE_OPTION | CLINE_CONSUMED | CLINE_NOVALUE));
  EXPECT_EQ(CLineArgumentFlags(2), (uint32_t)(CLINE_OPTION | CLINE_CONSUMED));
  EXPECT_EQ(Texts(CLineDataArguments()), std::vector<std::string>{"data"});
  DBselect("ckpt", DB_LEVEL);
  ConfigSetSafeMode(0);
  GlobalListCleanup();

  // Names match case-free, end with the word or at its ":", and a name of
  // more than 32 characters matches on its first 32.
  Store({"prog", "-Alpha", "-alpha:1:2", "-alphabet", "-ALPHA:", "-0123456789abcdefghijklmnopqrstuvXYZ",
       "-beta", "-beta:"});
  const CLineOption words[] = {{"alpha", 1, Record},
                               {"0123456789abcdefghijklmnopqrstuvwxyz0123", 2, Record},
                               {":beta", 3, Record},
                               {nullptr, 0, nullptr}};
  CLineParseOptions(words);
  EXPECT_EQ(seen, (std::vector<std::string>{"1=<null>", "1=1:2", "1=", "2=<null>", "3="}));
}

TEST_F(CLineTest, StripArgsAndStoreCleanup) {
  HeapTestFailAfter(INT64_MAX);
  const char *argv[] = {"/opt/kaleidora/Kaleidora", "-debug:normal", "a.ovx", "b.ovx", "-x"};
  CLineStripArgs(5, argv);
  EXPECT_EQ(DBlevel(), 2);
  EXPECT_EQ(Texts(CLineDataArguments()), (std::vector<std::string>{"a.ovx", "b.ovx"}));
  EXPECT_NE(CLineFullArguments()->elements[0], argv[0]);
  // A second initialisation releases the first store and registers nothing twice.
  CLineStripArgs(5, argv);
  GlobalListCleanup();
  HeapTestCounts c;
  HeapTestGetCounts(&c);
  HeapTestFailAfter(-1);
  EXPECT_EQ(c.liveBytes, 0);
  EXPECT_EQ(CLineDataArguments()->count, 0u);
}

TEST_F(CLineTest, EveryAllocationFailureIsCleanedUp) {
  auto op = [](void *) {
    CkptArm0(1, GlobalListCleanup);
    CLineInitialize();
    char word[32];
    for (int i = 0; i < 30; i++) {
      snprintf(word, sizeof(word), i % 3 ? "file%d.ovx" : "-opt%d", i);
      CLineInsert(word);
    }
    CLineValidate();
  };
  EXPECT_GT(SweepAllocationFailures(op, nullptr), 5);
}

// ---- Start-up tables ---------------------------------------------------------

std::vector<std::string> *gCalls;

template <int N, int Result>
int32_t Start() {
  gCalls->push_back("start" + std::to_string(N));
  return Result;
}

template <int N>
void Stop() {
  gCalls->push_back("stop" + std::to_string(N));
}

int32_t StartRaising() {
  gCalls->push_back("raise");
  CkptRecover(static_cast<KxResult>(0x84000123u));
  return 1;
}

TEST(Bootstrap, FailingEntryStopsTheStartedOnesNewestFirst) {
  EnsureCkptBlock();
  std::vector<std::string> calls;
  gCalls = &calls;
  BootstrapEntry table[] = {{Start<0, 1>, Stop<0>, 0, 1},
                            {Start<1, 1>, Stop<1>, 0, 1},
                            {Start<2, 0>, Stop<2>, 0x00010007, 1},
                            {Start<3, 1>, Stop<3>, 0, 1},
                            {nullptr, nullptr, 0, 0}};
  EXPECT_EQ(BootstrapStart(table), static_cast<KxResult>(0x85300007u));
  EXPECT_EQ(calls, (std::vector<std::string>{"start0", "start1", "start2", "stop1", "stop0"}));
  EXPECT_EQ(CkptLevel(), -1);

  // No code of its own; disabled entries and stop-only entries are passed by.
  calls.clear();
  BootstrapEntry second[] = {{Start<0, 1>, Stop<0>, 0, 1},
                             {Start<1, 1>, Stop<1>, 0, 0},
                             {nullptr, Stop<2>, 0, 1},
                             {Start<3, 0>, Stop<3>, 0x00020000, 1},
                             {nullptr, nullptr, 0, 0}};
  EXPECT_EQ(BootstrapStart(second), KXe_STARTUPFAILED);
  EXPECT_EQ(calls, (std::vector<std::string>{"start0", "start3", "stop2", "stop0"}));

  // A start that raises gives its own code.
  calls.clear();
  BootstrapEntry third[] = {{Start<0, 1>, Stop<0>, 0, 1}, {StartRaising, Stop<1>, 5, 1}, {nullptr, nullptr, 0, 0}};
  EXPECT_EQ(BootstrapStart(third), static_cast<KxResult>(0x84000123u));
  EXPECT_EQ(calls, (std::vector<std::string>{"start0", "raise", "stop0"}));
}

void StopRaising() {
  gCalls->push_back("stop raises");
  CkptRecover(static_cast<KxResult>(0x80000002u));
}

// A stop that raises (an allocation failing while it tears down) ends only itself: the
// entries before it are still stopped, after a failed start as after a whole run, and
// nothing reaches the caller's frame.
TEST(Bootstrap, AStopThatRaisesEndsOnlyItself) {
  EnsureCkptBlock();
  std::vector<std::string> calls;
  gCalls = &calls;
  BootstrapEntry table[] = {{Start<0, 1>, Stop<0>, 0, 1},
                            {Start<1, 1>, StopRaising, 0, 1},
                            {Start<2, 1>, Stop<2>, 0, 1},
                            {Start<3, 0>, Stop<3>, 0x00010004, 1},
                            {nullptr, nullptr, 0, 0}};
  EXPECT_EQ(BootstrapStart(table), static_cast<KxResult>(0x85300004u));
  EXPECT_EQ(calls, (std::vector<std::string>{"start0", "start1", "start2", "start3", "stop2", "stop raises", "stop0"}));
  table[3].start = Start<3, 1>;
  calls.clear();
  EXPECT_EQ(Catch([&] {
              ASSERT_EQ(BootstrapStart(table), 0);
              BootstrapStop(table);
            }),
            0);
  EXPECT_EQ(calls, (std::vector<std::string>{"start0", "start1", "start2", "start3", "stop3", "stop2",
                                             "stop raises", "stop0"}));
  EXPECT_EQ(CkptLevel(), -1);
}

TEST(Bootstrap, SuccessAndStop) {
  std::vector<std::string> calls;
  gCalls = &calls;
  BootstrapEntry table[] = {{Start<0, 1>, Stop<0>, 0, 1},
                            {Start<1, 1>, nullptr, 0, 1},
                            {Start<2, 1>, Stop<2>, 0, 0},
                            {nullptr, Stop<3>, 0, 1},
                            {nullptr, nullptr, 0, 0}};
  EXPECT_EQ(BootstrapStart(table), 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"start0", "start1"}));
  calls.clear();
  BootstrapStop(table);
  EXPECT_EQ(calls, (std::vector<std::string>{"stop3", "stop0"}));
  // An empty table, and a null one.
  calls.clear();
  BootstrapEntry empty[] = {{nullptr, nullptr, 0, 1}, {Start<9, 1>, Stop<9>, 0, 1}};
  EXPECT_EQ(BootstrapStart(empty), 0);
  BootstrapStop(empty);
  EXPECT_EQ(BootstrapStart(nullptr), 0);
  BootstrapStop(nullptr);
  EXPECT_TRUE(calls.empty());
}

// ---- System facts --------------------------------------------------------------

TEST(SysStartupFacts, NumbersTextsAndFlags) {
  SysStartup();
  SysSetVersionMajor(4);
  SysSetVersionMinor(1);
  SysSetVersionSP(2);
  EXPECT_EQ(SysVersionInternal(), 412);
  EXPECT_EQ(SysVersionName(), nullptr);
  std::string longName(200, 'n');
  longName[0] = 'N';
  SysSetVersionName(longName.c_str());
  EXPECT_EQ(std::string(SysVersionName()), longName.substr(0, 127));
  SysSetVersionName(nullptr);
  EXPECT_EQ(strlen(SysVersionName()), 127u);
  SysSetVlBuildNumber("b-1804.4");
  EXPECT_STREQ(SysVlBuildNumber(), "b-1804.4");
  {
    DbCapture capture(4);
    SysSetIconResourceName("IDI_APP");
    EXPECT_TRUE(capture.contains("icon resource name set IDI_APP -- never used\n"));
  }
  EXPECT_STREQ(SysIconResourceName(), "IDI_APP");
  SysSetHeadless(1);
  SysSetClientDefinedUI(1);
  SysSetBuildNumber(1804);
  // Later starts share the facts; nothing clears them.
  SysStartup();
  SysShutdown();
  SysShutdown();
  SysStartup();
  EXPECT_EQ(SysIsHeadless(), 1);
  EXPECT_EQ(SysHasClientDefinedUI(), 1);
  EXPECT_EQ(SysHasClientDefinedQt(), 0);
  EXPECT_EQ(SysBuildNumber(), 1804);
  EXPECT_EQ(SysVersionMajor(), 4);
  EXPECT_EQ(SysIs64Bit(), 1);
  SysShutdown();
}

// ---- Text hints ---------------------------------------------------------------

TEST(TextHint, NamesNumbersFlagsAndLimits) {
  const TextHint levels[] = {{0, "quiet"}, {4, "verbose"}, {2, nullptr}};
  const TextHint flags[] = {{1, "one"}, {8, "+a"}, {16, "+b"}, {100, "&max"}, {-5, "&min"}, {3, "Zero"},
                            {0, "zero"}, {77, nullptr}};
  struct Case {
    const TextHint *table;
    const char *text;
    int32_t want;
  } cases[] = {
      {levels, nullptr, 2},   {levels, "VERBOSE", 4},  {levels, "verb", 2},    {levels, "", 2},
      {levels, " 12", 12},    {levels, "-3x", -3},     {flags, "one+a", 9},    {flags, "one+ab", 25},
      {flags, "+b", 16},      {flags, "nothing", 77},  {flags, "nothing+z", 77}, {flags, "500", 100},
      {flags, "-50", -5},     {flags, "zero", 3},      {flags, "+ax", 8},     {flags, "+&", 77},   {flags, "One+", 1},
  };
  for (const Case &c : cases)
    EXPECT_EQ(TextHintDecode(c.text, c.table), c.want) << (c.text ? c.text : "<null>");
}

}  // namespace
