// ctest label: thread (also run under ThreadSanitizer)
// The event log across threads: entries built and posted on worker threads
// reach their subsystem on the main thread, in posting order, only when the
// main thread processes the queued port events; the exception messages of
// ended threads are reported by the main thread; entry texts read on many
// threads at once.
#include <brevik/ckpt.h>
#include <brevik/log.h>
#include <brevik/mt.h>
#include <brevik/port.h>
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "faultinject.h"
#include "mtsupport.h"
#include "logsupport.h"

namespace {

int32_t Start() { return MTStartup(); }
::testing::Environment *const gEnv = AddStartedEnvironment(Start, MTShutdown, true);


class LogThreads : public LogFixture {};

TEST_F(LogThreads, PostedEntriesArriveInPostingOrder) {
  LogSubSystem render = LogRegisterSubSystem("render");
  ASSERT_EQ(LogSubSystemSetMax(render, 1000), 1);
  std::mutex order;
  int next = 0;
  std::vector<int> offMain(4, 0);
  OnThreads(4, [&](int t) {
    uint32_t n = 0;
    offMain[t] = XCOM_METHOD(render, LOGSUB_SLOT_COUNT, LogSubCountFunc)(render, &n) == LOG_E_MAINTHREAD;
    for (int k = 0; k < 40; k++) {
      // The lock makes the posting order known: it is the order of the numbers.
      std::lock_guard<std::mutex> hold(order);
      int seq = next++;
      if (seq % 5 == 0) {
        // Built on this thread: a pairs entry, and a child under an entry
        // that is still on its way to the main thread.
        std::string value = std::to_string(seq);
        const char *pairs[] = {"seq", value.c_str(), nullptr};
        LogEntry e = LogPairsMessage(render, 1, "built here", pairs);
        ASSERT_NE(e, nullptr);
        LogEntry parent = LogMessage(render, 1, "%d", seq);
        LogSubMessage(parent, 1, "child of %d", seq);
      } else {
        LogMessage(render, 1, "%d", seq);
      }
    }
  });
  EXPECT_EQ(offMain, std::vector<int>(4, 1));
  EXPECT_EQ(LogSubSystemEntryCount(render), 0u);  // nothing arrives before the pump
  PortProcessQueued();
  uint32_t n = LogSubSystemEntryCount(render);
  ASSERT_EQ(n, 160u + 32u);
  int expect = 0;
  for (uint32_t i = 0; i < n; i++) {
    LogEntry e = LogSubSystemPeekEntryByIndex(render, i);
    if (LogEntryClass(e) == LOG_CLASS_PAIRS) {
      EXPECT_EQ(std::string(LogEntryPairsValue(e, 0)), std::to_string(expect));
      continue;
    }
    EXPECT_EQ(std::string(LogEntryMessage(e)), std::to_string(expect)) << "at " << i;
    if (expect % 5 == 0) {
      ASSERT_EQ(LogEntryChildCount(e), 1u);
      EXPECT_EQ(std::string(LogEntryMessage(LogEntryPeekChildByIndex(e, 0))),
                "child of " + std::to_string(expect));
    }
    expect++;
  }
  EXPECT_EQ(expect, 160);
}

TEST_F(LogThreads, EndedThreadsLeaveTheirMessagesToTheMainThread) {
  LogSubSystem exception = LogSubSystemLookup("exception");
  XObjectRelease(exception);
  OnThreads(3, [](int t) {
    for (int k = 0; k < 2; k++) {
      XObject m = LogSysSetExceptionMsg(1, 0);
      ASSERT_NE(m, nullptr);
      XCOM_METHOD(m, LOGMSG_SLOT_SELECT, LogMsgSelectFunc)(m, "thread", nullptr, 10 * t + k);
    }
    if (t == 0) {
      // This one collects its own: the ignored message is posted to the main thread.
      XObjectRelease(LogSysExceptionCollect());
    }
  });
  PortProcessQueued();
  ASSERT_EQ(LogSubSystemEntryCount(exception), 1u);
  EXPECT_STREQ(LogEntryMessage(LogSubSystemPeekEntryByIndex(exception, 0)), "Ignored messages");
  EXPECT_EQ(ChildTexts(LogSubSystemPeekEntryByIndex(exception, 0)), std::vector<std::string>{"thread:#1"});
  LogSubSystemClearAll(exception);
  LogSysExceptionEmpty();
  ASSERT_EQ(LogSubSystemEntryCount(exception), 1u);
  LogEntry header = LogSubSystemPeekEntryByIndex(exception, 0);
  EXPECT_STREQ(LogEntryMessage(header), "Unprocessed exception messages");
  ASSERT_EQ(LogEntryChildCount(header), 2u);
  std::vector<std::string> all;
  for (uint32_t i = 0; i < 2; i++) {
    LogEntry thread = LogEntryPeekChildByIndex(header, i);
    EXPECT_STREQ(LogEntryMessage(thread), "Thread");
    for (const auto &text : ChildTexts(thread))
      all.push_back(text);
  }
  std::sort(all.begin(), all.end());
  std::vector<std::string> want = {"thread:#10", "thread:#11", "thread:#20", "thread:#21"};
  EXPECT_EQ(all, want);
}

TEST_F(LogThreads, TextsAreReadOnEveryThreadAtOnce) {
  LogSubSystem render = LogRegisterSubSystem("render");
  LogEntry e = LogMessageSimple(render, 1, "shared");
  XObjectAddRef(e);
  time_t t = (time_t)LogEntryTime(e);
  struct tm local;
  localtime_r(&t, &local);
  char expect[64];
  strftime(expect, sizeof expect, "%a %b %e %H:%M:%S %Y\n", &local);
  std::vector<int> bad(4, 0);
  OnThreads(4, [&](int i) {
    for (int k = 0; k < 500; k++) {
      bad[i] += std::string(LogEntryTimeString(e)) != expect;
      bad[i] += std::string(LogEntryMessage(e)) != "shared";
    }
  });
  EXPECT_EQ(bad, std::vector<int>(4, 0));
  XObjectRelease(e);
}

}  // namespace
