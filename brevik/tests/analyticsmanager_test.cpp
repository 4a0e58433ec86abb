// ctest label: thread
// The analytics manager and the session's threads, with HOME in a scratch
// folder.  The sqlcipher tool reads the session database; recording
// serialisers see every record the manager fans out; the marker and the
// size limit show when the uploader thread ran.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "analytics/machineinfo.h"
#include "analytics/manager.h"
#include "analyticssupport.h"
#include "childprocess.h"
#include "testfiles.h"

namespace {

using namespace Velmont::Analytics;

bool Exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// What a recording serialiser saw, kept by the test beyond the manager.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> metadata;  // "name=value"
  std::vector<std::string> events;    // names, in the order written
  int batches = 0;
};

class RecordingSerialiser : public AnalyticsSerialiser {
 public:
  explicit RecordingSerialiser(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
  void setSessionMetadata(const std::string &name, const std::string &value) override {
    std::lock_guard<std::mutex> hold(seen_->mutex);
    seen_->metadata.push_back(name + "=" + value);
  }
  void writeEvents(const std::vector<AnalyticsEvent> &events) override {
    std::lock_guard<std::mutex> hold(seen_->mutex);
    seen_->batches++;
    for (const AnalyticsEvent &e : events) seen_->events.push_back(e.name());
  }
  void writeMachineInfo(const MachineInfo &) override {}
  void writeGPU(const GPUInfo &) override {}
  void writeMACAddress(const MACAddress &) override {}

 private:
  std::shared_ptr<Seen> seen_;
};

class ThrowingSerialiser : public AnalyticsSerialiser {
 public:
  void setSessionMetadata(const std::string &, const std::string &) override { Fail(); }
  void writeEvents(const std::vector<AnalyticsEvent> &) override { Fail(); }
  void writeMachineInfo(const MachineInfo &) override { Fail(); }
  void writeGPU(const GPUInfo &) override { Fail(); }
  void writeMACAddress(const MACAddress &) override { Fail(); }

 private:
  static void Fail() { throw AnalyticsSerialiserException("AnalyticsSerialiserSQLite: disk I/O error"); }
};

class AnalyticsManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *home = getenv("HOME");
    if (home) savedHome_ = home;
    setenv("HOME", home_.path().c_str(), 1);
    key_ = NewDatabaseKey();
    WriteKeyFile(home_.Path("analytics-db.key"), key_);
  }
  void TearDown() override {
    if (savedHome_.empty())
      unsetenv("HOME");
    else
      setenv("HOME", savedHome_.c_str(), 1);
    unsetenv("VL_ANALYTICS_WORKFLOW_TESTING");
  }
  std::string Folder() const { return home_.Path("VelmontAnalytics"); }
  std::string Db(const std::string &id) const { return Folder() + "/" + id + ".db"; }
  std::unique_ptr<AnalyticsManager> Make(const std::string &id, int32_t frequency) {
    return std::make_unique<AnalyticsManager>(id, "kaleidora", "18.0.4", "linux", "2019-4-2T15:38:47", frequency,
                                              HTTP::RequestFactory(), home_.Path("analytics-db.key"));
  }
  std::string Query(const std::string &id, const std::string &sql) { return SqlCipher(Db(id), key_, sql); }

  ScratchDir home_{"manager"};
  std::string savedHome_;
  std::string key_;
};

TEST_F(AnalyticsManagerTest, FolderIsBelowTheProfileFolder) {
  EXPECT_EQ(AnalyticsFolder(), home_.path() + "/VelmontAnalytics");
  setenv("HOME", (home_.path() + "/").c_str(), 1);
  EXPECT_EQ(AnalyticsFolder(), home_.path() + "/VelmontAnalytics");
}

// A session stopped at once: the session row, the machine facts of this
// machine, and the heartbeat's four events written by the last flush.
TEST_F(AnalyticsManagerTest, SessionStoppedAtOnceStoresItsFactsAndHeartbeats) {
  Make("Quick", 0).reset();
  EXPECT_FALSE(Exists(Folder() + "/Quick.pid"));
  EXPECT_EQ(Query("Quick", "select session_id, application_name, version_string, os, build_datetime from session;"
                           "select name, key, type from events order by id;"),
            "Quick|kaleidora|18.0.4|linux|2019-4-2T15:38:47\n"
            "ApplicationStart|ANALYTICS_INTERNAL|SINGLE\nHeartbeat|ANALYTICS_INTERNAL|SINGLE\n"
            "Heartbeat|ANALYTICS_INTERNAL|SINGLE\nApplicationStop|ANALYTICS_INTERNAL|SINGLE\n");
  // The machine's own facts, as the collection gives them.
  auto connection = ConnectWMI();
  MachineInfo info = CollectMachineInfo(*connection);
  std::string macs;
  for (const MACAddress &m : CollectMACAddresses(*connection)) macs += m.digest() + "\n";
  EXPECT_EQ(Query("Quick", "select os, os_version, ram from machine_info;"),
            info.os() + "|" + info.osVersion() + "|" + std::to_string(info.ram()) + "\n");
  EXPECT_EQ(Query("Quick", "select count(*) from gpus;"), std::to_string(CollectGPUs(*connection).size()) + "\n");
  EXPECT_EQ(Query("Quick", "select mac_address from mac_addresses order by id;"), macs);
}

// A heartbeat thread of its own at period 1 beside the session's, stopped
// once it has beaten at least twice more: its events lie between the
// session's first two and last two, and its beats come a period apart.
TEST_F(AnalyticsManagerTest, HeartbeatThreadQueuesStartBeatsAndStop) {
  auto seen = std::make_shared<Seen>();
  auto manager = Make("Beats", 0);
  manager->addSerialiser(std::make_unique<RecordingSerialiser>(seen));
  {
    AnalyticsHeartbeatThread heartbeat(*manager, 1);
    heartbeat.start();
    // The recorder sees every event of this thread and maybe the session's
    // first two (the session beats next after 10 s): this thread has beaten
    // at least twice more once the recorder holds four beats.
    auto beats = [&] {
      std::lock_guard<std::mutex> hold(seen->mutex);
      return std::count(seen->events.begin(), seen->events.end(), "Heartbeat");
    };
    for (int i = 0; i < 6000 && beats() < 4; i++) {
      manager->flush();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    heartbeat.requestStop();
    heartbeat.join();
  }
  manager.reset();
  std::vector<std::string> names;
  std::vector<long long> times;
  std::istringstream rows(Query("Beats", "select name, timestamp from events order by id;"));
  for (std::string row; std::getline(rows, row);) {
    names.push_back(row.substr(0, row.find('|')));
    times.push_back(std::stoll(row.substr(row.find('|') + 1)));
  }
  // Two starts, each with its beat (the two threads may queue them at
  // once), k >= 2 beats of this thread, then the two stops.
  ASSERT_GE(names.size(), 10u);
  const std::vector<std::string> first(names.begin(), names.begin() + 4);
  const std::vector<std::string> last(names.end() - 4, names.end());
  using Names = std::vector<std::string>;
  EXPECT_TRUE(first == (Names{"ApplicationStart", "Heartbeat", "ApplicationStart", "Heartbeat"}) ||
              first == (Names{"ApplicationStart", "ApplicationStart", "Heartbeat", "Heartbeat"}))
      << ::testing::PrintToString(names);
  EXPECT_EQ(last, (Names{"Heartbeat", "ApplicationStop", "Heartbeat", "ApplicationStop"}))
      << ::testing::PrintToString(names);
  for (size_t i = 4; i + 4 < names.size(); i++) {
    EXPECT_EQ(names[i], "Heartbeat") << i;
    if (i > 4) {
      EXPECT_GE(times[i] - times[i - 1], 990) << "beat " << i << " came early";
    }
  }
  EXPECT_EQ(Query("Beats", "select count(*) from events where key <> 'ANALYTICS_INTERNAL' or type <> 'SINGLE';"
                           "select count(*) from event_dimensions;"),
            "0\n0\n");
}

TEST_F(AnalyticsManagerTest, WorkflowTestingMarkNeedsExactlyOne) {
  struct {
    const char *value;  // null: unset
    const char *rows;
  } cases[] = {{"1", "VL_ANALYTICS_WORKFLOW_TESTING|1\n"}, {"01", ""}, {"1 ", ""}, {"", ""}, {nullptr, ""}};
  int n = 0;
  for (const auto &c : cases) {
    if (c.value)
      setenv("VL_ANALYTICS_WORKFLOW_TESTING", c.value, 1);
    else
      unsetenv("VL_ANALYTICS_WORKFLOW_TESTING");
    const std::string id = "Workflow" + std::to_string(n++);
    Make(id, 0).reset();
    EXPECT_EQ(Query(id, "select name, value from session_metadata;"), c.rows) << (c.value ? c.value : "unset");
  }
}

// One failing serialiser never keeps the next from any record; every
// event reaches the serialisers in the order it entered the queue, the
// session's ApplicationStop last.
TEST_F(AnalyticsManagerTest, FanOutSurvivesAFailingSerialiserAndKeepsTheQueuesOrder) {
  auto seen = std::make_shared<Seen>();
  auto manager = Make("FanOut", 1);
  manager->addSerialiser(std::make_unique<ThrowingSerialiser>());
  manager->addSerialiser(std::make_unique<RecordingSerialiser>(seen));
  manager->setSessionMetadata("k", "v");
  const int kThreads = 4, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        manager->recordEvent(std::to_string(t) + ":" + std::to_string(i), {});
        if (i % 50 == 0) manager->flush();
      }
    });
  for (std::thread &t : threads) t.join();
  manager->beginEvent("span", {{"d", "1"}});
  manager->endEvent("span", {});
  manager.reset();

  EXPECT_EQ(seen->metadata, (std::vector<std::string>{"k=v"}));
  std::vector<int> next(kThreads, 0);
  int ours = 0;
  for (const std::string &name : seen->events) {
    size_t colon = name.find(':');
    if (colon == std::string::npos) continue;
    int t = std::stoi(name.substr(0, colon)), i = std::stoi(name.substr(colon + 1));
    EXPECT_EQ(i, next[t]) << "thread " << t << " out of order";
    next[t] = i + 1;
    ours++;
  }
  EXPECT_EQ(ours, kThreads * kEach);
  ASSERT_GE(seen->events.size(), 2u);
  EXPECT_EQ(seen->events.back(), "ApplicationStop");
  // The session's own database got the same records.
  EXPECT_EQ(Query("FanOut", "select count(*) from events where name like '%:%';"
                            "select name, type from events where name = 'span' order by id;"
                            "select name, value from session_metadata;"),
            std::to_string(kThreads * kEach) + "\nspan|BEGIN\nspan|END\nk|v\n");
}

// Without a database the session still runs: its flushes discard.
TEST_F(AnalyticsManagerTest, SessionWithoutADatabaseRunsAndDiscards) {
  WriteWholeFile(home_.Path("file"), "x");
  setenv("HOME", home_.Path("file").c_str(), 1);
  auto seen = std::make_shared<Seen>();
  auto manager = Make("NoDb", 1);
  manager->recordEvent("before", {});
  manager->setSessionMetadata("lost", "1");
  manager->flush();
  manager->addSerialiser(std::make_unique<RecordingSerialiser>(seen));
  manager->recordEvent("after", {});
  manager->flush();
  manager.reset();
  EXPECT_TRUE(seen->metadata.empty());
  // The heartbeat thread queues its start and beats at any moment, also
  // before "after" is recorded: its start reaches this serialiser when the
  // thread got going only after the serialiser was added.
  EXPECT_LE(std::count(seen->events.begin(), seen->events.end(), "ApplicationStart"), 1);
  std::vector<std::string> recorded;
  std::copy_if(seen->events.begin(), seen->events.end(), std::back_inserter(recorded),
               [](const std::string &name) { return name != "Heartbeat" && name != "ApplicationStart"; });
  ASSERT_FALSE(recorded.empty());
  EXPECT_EQ(recorded.front(), "after");
  EXPECT_EQ(std::count(seen->events.begin(), seen->events.end(), "before"), 0);
  EXPECT_EQ(seen->events.back(), "ApplicationStop");
  EXPECT_FALSE(Exists(home_.Path("file/VelmontAnalytics")));
}

// The uploader thread runs once per manager, when the frequency is not 0 at
// the start or first turns from 0 to another value; -1 runs it too (it then
// uploads nothing, and the size limit still applies).
TEST_F(AnalyticsManagerTest, UploaderThreadStartsOnceWhenTheFrequencyIsNotZero) {
  const std::string marker = Folder() + "/.last_upload";
  auto waitFor = [](const std::string &path) {  // for a minute at most
    for (int i = 0; i < 6000 && !Exists(path); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Exists(path);
  };
  {
    auto manager = Make("Freq0", 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(Exists(marker)) << "frequency 0 ran the uploader";
    manager->setFrequency(2);  // daily, no marker yet: the run makes one
    EXPECT_TRUE(waitFor(marker));
    manager.reset();
  }
  ASSERT_EQ(unlink(marker.c_str()), 0);
  {
    auto manager = Make("Twice", 0);
    manager->setFrequency(3);
    ASSERT_TRUE(waitFor(marker));
    manager->setFrequency(0);
    ASSERT_EQ(unlink(marker.c_str()), 0);
    manager->setFrequency(3);  // the thread ran already: it does not run again
    manager.reset();
    EXPECT_FALSE(Exists(marker));
  }
  // -1: the size limit removes the older of two finished 100 MiB databases.
  for (const char *name : {"Old", "New"}) {
    RunCommand("truncate -s 100M '" + Db(name) + "'");
    WriteWholeFile(Folder() + "/" + name + ".pid", "x");
  }
  Make("Unset", -1).reset();
  EXPECT_FALSE(Exists(Db("Old")));
  EXPECT_TRUE(Exists(Db("New")));
  EXPECT_FALSE(Exists(marker));
}

// A signing service that takes the request and never answers: the
// manager's destruction returns once that request gives up (its stall limit
// set to 2 s here), and no further attempt follows; the database stays for a
// later run.
TEST_F(AnalyticsManagerTest, StopReturnsWhileTheServiceIsSilent) {
  LocalTLSServer server;
  ASSERT_TRUE(server.started());
  ASSERT_EQ(mkdir(Folder().c_str(), 0700), 0);
  SqlCipher(Db("Waiting"), key_, "CREATE TABLE session (id INTEGER PRIMARY KEY); INSERT INTO session VALUES (1);");
  setenv("VL_ANALYTICS_UPLOAD_REQUEST_URL", server.URL(LocalTLSServer::kGood, "/sign/silent/v1").c_str(), 1);
  HTTP::RequestFactory factory;
  factory.setCABundle(server.CABundle());
  factory.setLowSpeedLimit(1, 2);
  auto manager = std::make_unique<AnalyticsManager>("Stalled", "kaleidora", "18.0.4", "linux", "2019-4-2T15:38:47", 1,
                                                    factory, home_.Path("analytics-db.key"));
  const std::string log = server.Path("requests.log");
  for (int i = 0; i < 6000 && ReadWholeFile(log).empty(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  manager.reset();
  unsetenv("VL_ANALYTICS_UPLOAD_REQUEST_URL");
  EXPECT_EQ(ReadWholeFile(log), "GET silent\n");
  EXPECT_TRUE(Exists(Db("Waiting")));
}

}  // namespace
