// ctest label: thread
// ctest program: own (it carries its own copy of the usage statistics)
// Usage events through the statistics' queue: this program carries its own
// copy of the usage statistics (analytics/usagestats.cpp), whose event
// queue brevik1804 does not export.  HOME and the resource folder lie in a
// scratch folder; the sqlcipher tool reads what the session stored.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <brevik/config.h>
#include <brevik/db.h>
#include <brevik/mt.h>
#include <brevik/usagestats.h>

#include "analytics/usagestats.h"
#include "analyticssupport.h"
#include "dbcapture.h"
#include "faultinject.h"
#include "testfiles.h"

namespace {

using namespace Velmont::Analytics;

std::atomic<int> gDeleted{0};

// An event of a test: its name, its own dimensions, whether it is discarded.
class Probe : public UsageStatsEvent {
 public:
  Probe(std::string name, std::vector<std::pair<std::string, std::string>> own = {}, bool discarded = false)
      : name_(std::move(name)), own_(std::move(own)), discarded_(discarded) {}
  ~Probe() override { gDeleted++; }
  std::string name() const override { return name_; }
  void dimensions(std::vector<std::pair<std::string, std::string>> &out) const override { out = own_; }
  bool isDiscarded() const override { return discarded_; }
  AnalyticsEventType type() const override { return name_ == "Span" ? BEGIN : SINGLE; }

 private:
  std::string name_;
  std::vector<std::pair<std::string, std::string>> own_;
  bool discarded_;
};

// Events come from threads of the thread layer, which have records.
int32_t PostFirst(MTThread, void *) {
  UsageStatsPostEvent(new Probe("FromFirst", {{"a", "1"}}));
  return 0;
}
int32_t PostSecond(MTThread, void *) {
  UsageStatsPostEvent(new Probe("FromSecond"));
  UsageStatsPostEvent(new Probe("OwnThread", {{"thread", "mine"}}));
  UsageStatsPostEvent(new Probe("Dropped", {}, true));
  UsageStatsPostEvent(new Probe("Span"));
  return 0;
}
// Runs fn on thread and waits for it; the record lives on, so no later
// thread gets its address (ordinals are kept by record).
void RunOnThread(MTThread thread) {
  MTThreadRun(thread);
  MTThreadWait(thread);
}
// Waits (a minute at most) until the worker has deleted count events in all.
void WaitForDeleted(int count) {
  for (int i = 0; i < 6000 && gDeleted.load() < count; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(gDeleted.load(), count);
}

TEST(UsageStatsEvents, PostedEventsReachTheSessionWithTheirThreadsOrdinal) {
  ScratchDir dir("usagestatsevents");
  const std::string home = dir.Path("home"), resource = dir.Path("resrc");
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(resource.c_str(), 0700), 0);
  const std::string key = NewDatabaseKey();
  WriteKeyFile(resource + "/analytics-db.key", key);
  setenv("HOME", home.c_str(), 1);
  setenv("ORVAN_RESOURCE", resource.c_str(), 1);
  EnsureCkptBlock();
  ASSERT_EQ(ConfigStartup(), 1);
  UsageStats_AppFinal(false);

  // Stopped: deleted at once, with a line on "stats".
  {
    DbCapture capture(2);
    DBselect("stats", DB_ON);
    UsageStatsPostEvent(new Probe("Early"));
    DBselect("stats", DB_OFF);
    EXPECT_TRUE(capture.contains("Discarded \"Early\" event: system not ready.")) << capture.text();
  }
  EXPECT_EQ(gDeleted.load(), 1);

  UsageStats_SetPostFrequency(1);
  // The first thread whose event is submitted gets ordinal 0, the next 1.
  MTThread first = MTThreadCreate(PostFirst, nullptr, 0), second = MTThreadCreate(PostSecond, nullptr, 0);
  RunOnThread(first);
  WaitForDeleted(2);
  RunOnThread(second);
  // The thousandth event of a pass (the discarded one counts): the worker
  // reports peak memory and flushes.
  for (int i = 0; i < 995; i++) UsageStatsPostEvent(new Probe("Bulk"));
  WaitForDeleted(1 + 5 + 995);
  UsageStats_SetPostFrequency(0);
  MTThreadDestroy(first);
  MTThreadDestroy(second);
  ConfigShutdown();
  unsetenv("ORVAN_RESOURCE");

  const std::string db = home + "/VelmontAnalytics/" + UsageStats_GetSessionID() + ".db";
  EXPECT_EQ(SqlCipher(db, key,
                      "select e.name, e.type, group_concat(d.name || '=' || hex(d.value), ' ') "
                      "from events e left join event_dimensions d on d.event_id = e.id "
                      "where e.key = '' and e.name <> 'Bulk' group by e.id order by e.id;"
                      "select count(*) from events where name = 'Bulk';"
                      "select count(*) from session_metadata where name = 'peak_memory' and value + 0 > 0;"),
            // The first thread's ordinal is the byte 0: bound as text it stores as empty.
            "FromFirst|SINGLE|a=31 thread=\n"
            "FromSecond|SINGLE|thread=01\n"
            "OwnThread|SINGLE|thread=6D696E65\n"
            "Span|BEGIN|thread=01\n"
            "995\n1\n");
}

}  // namespace
