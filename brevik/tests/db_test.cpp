// ctest label: thread (also run under ThreadSanitizer)
// Debug channels, the print functions and their outputs, the assertion
// display buffer and Panic.
#include <brevik/db.h>
#include <brevik/sysinfo.h>

#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dbcapture.h"

namespace {

// Reads the whole file into a string; a file that can't be opened gives an empty string.
std::string Slurp(const char *path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Restores the level after each test.
class DbTest : public ::testing::Test {
 protected:
  void SetUp() override { savedLevel_ = DBlevel(); }
  // Only the level is put back. Channels that a test creates stay for the rest of the process, so
  // each test uses channel names of its own.
  void TearDown() override { DBenable(savedLevel_); }
  int32_t savedLevel_ = 0;
};

// ---- channels ------------------------------------------------------------

struct TestCase {
  // One debug level and the answer DBtest must give at it.
  int32_t level;
  int32_t expect;
};

TEST_F(DbTest, NewChannelsTakeTheirModeAndThreshold) {
  DBselect("db.x", 7);  // mode 7: gated, threshold 5
  DBsystem("db.y", 2);  // mode -1: gated, threshold 2
  DBselect("db.on", DB_ON);
  DBselect("db.off", DB_OFF);
  const struct {
    const char *name;
    TestCase cases[4];
  } table[] = {
      {"db.x", {{0, 0}, {4, 0}, {5, 1}, {9, 1}}},
      {"db.y", {{0, 0}, {1, 0}, {2, 1}, {4, 1}}},
      {"db.on", {{-1, 1}, {0, 1}, {2, 1}, {9, 1}}},
      {"db.off", {{0, 0}, {4, 0}, {5, 0}, {99, 0}}},
      {"db.unknown", {{0, 0}, {4, 0}, {5, 0}, {99, 0}}},
  };
  for (const auto &row : table)
    for (const TestCase &c : row.cases) {
      // Channels are set up once and only the level moves, so each answer has to come from the
      // current level. The values sit on both sides of the thresholds: db.x changes between 4 and
      // 5, db.y between 1 and 2, while db.on answers 1 even at -1.
      DBenable(c.level);
      EXPECT_EQ(DBtest(row.name), c.expect) << row.name << " at level " << c.level;
    }
}

// Mode and threshold are stored apart. At level 4 the threshold 1 is met, yet the channel answers
// 0 because its mode is off. Gated again, it answers 1 at level 1, which a threshold reset to 5
// would not allow.
TEST_F(DbTest, ExistingChannelsKeepWhatTheOtherCallSet) {
  DBsystem("db.kept", 3);
  DBselect("db.kept", DB_OFF);
  DBsystem("db.kept", 1);  // threshold changes, the channel stays off
  DBenable(4);
  EXPECT_EQ(DBtest("db.kept"), 0);
  DBselect("db.kept", DB_LEVEL);  // gated again by threshold 1, not 5
  DBenable(1);
  EXPECT_EQ(DBtest("db.kept"), 1);
  DBenable(0);
  EXPECT_EQ(DBtest("db.kept"), 0);
}

TEST_F(DbTest, NamesAreCopiedAndCaseSensitive) {
  char name[] = "db.copied";
  DBselect(name, DB_ON);
  // Overwriting the buffer shows up a table that kept the pointer: it would then find db.other and
  // lose db.copied.
  strcpy(name, "db.other");
  EXPECT_EQ(DBtest("db.copied"), 1);
  EXPECT_EQ(DBtest("db.other"), 0);
  EXPECT_EQ(DBtest("DB.COPIED"), 0);
  EXPECT_EQ(DBtest(nullptr), 0);
  DBenable(99);
  EXPECT_EQ(DBlevel(), 99);  // any value is stored
}

// ---- print functions -----------------------------------------------------

struct Seen {
  std::vector<std::string> lines;
  std::vector<std::string> channels;  // "(null)" for none
} gSeen;

void Record(const char *channel, const char *line) {
  gSeen.lines.push_back(line);
  gSeen.channels.push_back(channel ? channel : "(null)");
}

// The table's lambdas have no va_list to hand on, so this wrapper builds one from its own
// arguments. A nonzero skip picks the variant that leaves out the channel test.
void VPrint(const char *channel, int skip, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  if (skip)
    DBVprintf_SkipDBtest(channel, fmt, args);
  else
    DBVprintf(channel, fmt, args);
  va_end(args);
}

TEST_F(DbTest, EachPrintFunctionMakesItsTestsAndTag) {
  DBselect("p.on", DB_ON);
  DBselect("p.off", DB_OFF);
  // The lambdas capture nothing, which lets them convert to plain function pointers. Rows rely on
  // p.on and p.off as set above, and on p.none never being selected. A printed line carries its
  // channel as a tag in brackets, and without a channel there is no tag.
  const struct Case {
    const char *what;
    int32_t level;
    void (*print)();
    const char *line;     // null: nothing printed
    const char *channel;  // given to the capture callback
  } cases[] = {
      {"DBprintf below 2", 1, [] { DBprintf("m%d\n", 1); }, nullptr, nullptr},
      {"DBprintf at 2", 2, [] { DBprintf("m%d\n", 1); }, "m1\n", "(null)"},
      {"DBLprintf 0 at 0", 0, [] { DBLprintf(0, "m\n"); }, "m\n", "(null)"},
      {"DBLprintf 0 below 0", -1, [] { DBLprintf(0, "m\n"); }, nullptr, nullptr},
      {"DBLprintf 3 at 2", 2, [] { DBLprintf(3, "m\n"); }, nullptr, nullptr},
      {"DBLSprintf on", 2, [] { DBLSprintf(2, "p.on", "m %s\n", "x"); }, "[p.on] m x\n", "p.on"},
      {"DBLSprintf off", 2, [] { DBLSprintf(2, "p.off", "m\n"); }, nullptr, nullptr},
      {"DBLSprintf unknown", 4, [] { DBLSprintf(1, "p.none", "m\n"); }, nullptr, nullptr},
      {"DBLSprintf level", 2, [] { DBLSprintf(3, "p.on", "m\n"); }, nullptr, nullptr},
      {"DBLSprintf no channel", 2, [] { DBLSprintf(2, nullptr, "m\n"); }, "m\n", "(null)"},
      {"Skip off", -5, [] { DBSprintf_SkipDBtest("p.off", "m\n"); }, "[p.off] m\n", "p.off"},
      {"Skip unknown", 0, [] { DBSprintf_SkipDBtest("p.none", "m\n"); }, "[p.none] m\n", "p.none"},
      {"Skip none", 0, [] { DBSprintf_SkipDBtest(nullptr, "m\n"); }, "m\n", "(null)"},
      {"DBVprintf null", -5, [] { VPrint(nullptr, 0, "v%d\n", 2); }, "v2\n", "(null)"},
      {"DBVprintf off", 4, [] { VPrint("p.off", 0, "v\n"); }, nullptr, nullptr},
      {"DBVprintf on", -5, [] { VPrint("p.on", 0, "v\n"); }, "[p.on] v\n", "p.on"},
      {"DBVprintf skip", 0, [] { VPrint("p.off", 1, "v\n"); }, "[p.off] v\n", "p.off"},
  };
  DBcapture(Record);
  ::testing::internal::CaptureStdout();
  std::string expectedOut;
  for (const Case &c : cases) {
    // Emptied for each case, so a line left from the case before can't satisfy this one.
    gSeen = Seen{};
    DBenable(c.level);
    c.print();
    if (!c.line) {
      EXPECT_TRUE(gSeen.lines.empty()) << c.what;
      continue;
    }
    // Standard output is captured once over the whole table, so the expected text grows row by row
    // and is compared at the end. It must equal what the callback received, tags included.
    expectedOut += c.line;
    ASSERT_EQ(gSeen.lines.size(), 1u) << c.what;
    EXPECT_EQ(gSeen.lines[0], c.line) << c.what;
    EXPECT_EQ(gSeen.channels[0], c.channel) << c.what;
  }
  std::string out = ::testing::internal::GetCapturedStdout();
  DBcapture(nullptr);
  EXPECT_EQ(out, expectedOut);
}

TEST_F(DbTest, CachedChannelTestIsMadeOnceAndTheLevelEveryTime) {
  DbCapture cap(2);
  DBLSTprintf(nullptr, 0, "c.on", "never\n");
  // -1 means not looked up yet. The first call replaces it with the answer, 0 here because the
  // channel doesn't exist, and later calls trust the stored value.
  int32_t unknown = -1;
  DBLSTprintf(&unknown, 0, "c.late", "no\n");
  EXPECT_EQ(unknown, 0);
  DBselect("c.late", DB_ON);
  DBLSTprintf(&unknown, 0, "c.late", "still no\n");  // the cache says no
  EXPECT_EQ(cap.text(), "");

  DBselect("c.on", DB_ON);
  int32_t on = -1;
  DBLSTprintf(&on, 2, "c.on", "yes %d\n", 1);
  EXPECT_EQ(on, 1);
  // The cache holds 1, but the level is compared on each call, and 3 is above the current 2.
  DBLSTprintf(&on, 3, "c.on", "level too high\n");
  DBselect("c.on", DB_OFF);
  DBLSTprintf(&on, 1, "c.on", "yes %d\n", 2);  // the cache still says yes
  EXPECT_EQ(cap.text(), "[c.on] yes 1\n[c.on] yes 2\n");
}

TEST_F(DbTest, LongLinesAreCut) {
  DbCapture cap(2);
  std::string big(5000, 'q');
  // Of 5,000 characters the first 2,047 arrive, with no newline or mark added where the line was
  // cut.
  DBprintf("%s", big.c_str());
  EXPECT_EQ(cap.text(), std::string(2047, 'q'));
}

// ---- outputs -------------------------------------------------------------

TEST_F(DbTest, PrefixStartsEveryLineOnStandardOutputOnly) {
  DbCapture cap(2);
  ::testing::internal::CaptureStdout();
  DBsetPrefix("> ");
  DBprintf("a\nb\n");
  // The start of a line is remembered between calls: "c" begins a line and gets the prefix, while
  // the newline printed later only ends it and gets none.
  DBprintf("c");
  DBprintf("%s", "");  // an empty line writes nothing, not even the prefix
  DBprintf("\n");
  DBsetPrefix(nullptr);
  DBprintf("d\n");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "> a\n> b\n> c\nd\n");
  EXPECT_EQ(cap.text(), "a\nb\nc\nd\n");
}

TEST_F(DbTest, LogFileGetsEveryLineUntilItIsClosed) {
  // mkstemp writes the final name over the X characters, so the path has to be a writable array.
  char path[] = "/tmp/db_test_log_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "old text\n", 9), 9);  // truncated on open
  close(fd);
  DBenable(2);
  ::testing::internal::CaptureStdout();
  DBlogFile(path);
  DBprintf("one %d\n", 1);
  DBLSprintf(2, nullptr, "two\n");
  // A null path closes the log. Lines printed afterwards still reach standard output but not the
  // file.
  DBlogFile(nullptr);
  DBprintf("after close\n");
  DBlogFile("/nonexistent-dir/x.log");  // silently no log file
  DBprintf("no log\n");
  DBlogFile(nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "one 1\ntwo\nafter close\nno log\n");
  EXPECT_EQ(Slurp(path), "one 1\ntwo\n");
  unlink(path);
}

// Time stamps cannot be switched off again: checked in a child process.
TEST(DbTimeStamps, StampLinesWithMillisecondsSinceStartAndPrevious) {
  auto child = [] {
    std::vector<std::string> lines;
    // The capture callback is a plain function pointer, so its lambda can't capture the local
    // vector and reaches it through a static pointer.
    static std::vector<std::string> *sink;
    sink = &lines;
    DBcapture([](const char *, const char *line) { sink->push_back(line); });
    DBenable(2);
    DBtime();
    DBprintf("first\n");
    // The pause gives the second line a known minimum for both of its counts.
    MSSleep(30);
    DBprintf("second\n");
    DBcapture(nullptr);
    bool ok = lines.size() == 2;
    for (size_t i = 0; ok && i < 2; i++) {
      // "%9d(%4d.%03d) " then the text.
      int total = -1, since = -1, micro = -1, used = 0;
      const std::string &l = lines[i];
      // The widths fix the columns: nine for the total, "(" at 9, four digits, "." at 14, three
      // digits, ")" at 18, a space at 19 and the text from 20. sscanf doesn't count %n in its
      // result, so three numbers make a full match, and used must then be 20.
      ok = l.size() > 20 && l[9] == '(' && l[14] == '.' && l[18] == ')' && l[19] == ' ' &&
           sscanf(l.c_str(), "%9d(%4d.%3d) %n", &total, &since, &micro, &used) == 3 &&
           used == 20 && l.substr(20) == (i == 0 ? "first\n" : "second\n");
      if (!ok)
        break;
      if (i == 0)  // no earlier stamped line: both counts run from DBtime
        ok = total == since && total < 5000;
      else
        ok = total >= 30 && since >= 30 && total < 5000 && since <= total;
    }
    if (!ok)
      for (const std::string &l : lines)
        fprintf(stderr, "line: %s", l.c_str());
    // _exit ends the child at once without running exit handlers or static destructors; the parent
    // judges by the exit code.
    _exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST_F(DbTest, LinesFromManyThreadsAllArrive) {
  // Static, so the callback can use it without a capture, and atomic because four threads may add
  // to it at once. A static keeps its value between runs in one process, hence the reset.
  static std::atomic<int> count;
  count = 0;
  DBcapture([](const char *, const char *) { count++; });
  DBenable(2);
  ::testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([t] {
      char name[32];
      snprintf(name, sizeof name, "thr.%d", t);
      DBselect(name, DB_ON);
      for (int i = 0; i < 200; i++)
        DBLSprintf(2, name, "line %d\n", i);
    });
  // All threads must be finished before the output is collected and the callback removed, or late
  // lines would be missed. Four threads with 200 lines each make 800.
  for (auto &t : threads)
    t.join();
  std::string out = ::testing::internal::GetCapturedStdout();
  DBcapture(nullptr);
  EXPECT_EQ(count.load(), 800);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 800);
}

// ---- assertion display buffer --------------------------------------------

TEST_F(DbTest, AssertFailDrawCollectsEntriesWhileEnabled) {
  // Starting at -1 shows that the call really writes 0 for an empty buffer.
  int32_t len = -1;
  AssertFailDrawEnable(0);
  EXPECT_EQ(AssertFailDraw("SLOW:", "ignored"), 0);
  EXPECT_EQ(AssertFailDrawBuffer(&len), nullptr);  // nothing until the first entry
  EXPECT_EQ(len, 0);

  AssertFailDrawEnable(1);
  AssertFailDraw("SLOW:", "LookUp");
  // Null strings count as empty, so this entry is nothing but its terminator.
  AssertFailDraw(nullptr, nullptr);
  AssertFailDraw("only", nullptr);
  const char *buf = AssertFailDrawBuffer(&len);
  ASSERT_NE(buf, nullptr);
  // Both strings are joined without a separator and closed by a zero byte: 12 bytes, then 1, then
  // 5, together 18. The length has to be given because the text contains zero bytes.
  EXPECT_EQ(std::string(buf, len), std::string("SLOW:LookUp\0\0only\0", 18));

  // Entries are cut at 263 bytes; the buffer grows past its first 2,048 bytes
  // and keeps what it held.
  AssertFailDrawClear();
  // Clearing resets the length but keeps the memory, so the same pointer comes back.
  EXPECT_EQ(AssertFailDrawBuffer(&len), buf);
  EXPECT_EQ(len, 0);
  std::string longText(400, 'L');
  std::string expected;
  // Entries get longer with i and together exceed 4,000 bytes, which forces the buffer to grow.
  // Only entry 7 is over the limit: its 400 letters alone are cut to 263, so nothing of its second
  // string remains.
  for (int i = 0; i < 40; i++) {
    std::string second = std::to_string(i) + std::string(i * 5, 'x');
    AssertFailDraw(i == 7 ? longText.c_str() : "e", second.c_str());
    std::string entry = (i == 7 ? longText : std::string("e")) + second;
    expected += entry.substr(0, 263);
    expected.push_back('\0');
  }
  // The pointer is fetched again because growing may have moved the buffer.
  buf = AssertFailDrawBuffer(&len);
  EXPECT_EQ(std::string(buf, len), expected);
  AssertFailDrawClear();
  AssertFailDrawEnable(0);
}

// ---- process end and small queries ---------------------------------------

TEST(DbPanic, PanicTellsOnceAndExitsWithTen) {
  EXPECT_EXIT(Panic("disk on fire"), ::testing::ExitedWithCode(10), "Anomalous Exit!: disk on fire");
  // A panic during a panic still ends the process with 10, printing once.
  auto nested = [] {
    // The callback runs while the first panic is printing and panics again from inside it. The $
    // at the end of the expected pattern makes sure that nothing about "second" follows.
    DBcapture([](const char *, const char *line) {
      fputs(line, stderr);
      Panic("second");
    });
    Panic("first");
  };
  EXPECT_EXIT(nested(), ::testing::ExitedWithCode(10),
              "Anomalous Exit!: first\nPANIC EXIT -- first\n$");
}

TEST(DbMisc, FixedAnswers) {
  // Crash returns here with 0 and doesn't end the process.
  EXPECT_EQ(Crash(), 0);
  DBtimer();
  // The timer reports inactive even right after DBtimer was called.
  EXPECT_EQ(DBtimerIsActive(), 0);
  EXPECT_EQ(MSWinVersion(), 3);
}

}  // namespace
