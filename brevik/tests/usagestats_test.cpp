// ctest label: thread
// The usage statistics end to end, through brevik1804's exported functions.
// Each run is a child process of its own (a session identifier per process;
// its configuration, system paths and statistics start fresh), started under
// a link named as a product would be, with HOME and the resource folder (a
// test authority's certificate and the shipped key file) in a scratch
// folder.  Oracles: the sqlcipher tool, /proc (threads, the processor's
// name), Python's os and a loopback HTTPS upload service.
#include <gtest/gtest.h>
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <brevik/ckpt.h>
#include <brevik/config.h>
#include <brevik/db.h>
#include <brevik/usagestats.h>

#include "analyticssupport.h"
#include "childprocess.h"
#include "dbcapture.h"
#include "faultinject.h"
#include "testfiles.h"

namespace {

using Clock = std::chrono::steady_clock;

bool InChild() { return getenv("USAGE_STATS_CHILD") != nullptr; }
bool Exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// The threads of this process named "usage_stats" (the statistics' worker).
int Workers() {
  int n = 0;
  DIR *tasks = opendir("/proc/self/task");
  if (!tasks) return -1;
  while (struct dirent *entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    if (ReadWholeFile(std::string("/proc/self/task/") + entry->d_name + "/comm") == "usage_stats\n") n++;
  }
  closedir(tasks);
  return n;
}

// Workers() once it is n, or after a minute.
int WorkersSoon(int n) {
  for (int i = 0; i < 6000 && Workers() != n; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return Workers();
}

// Workers() once none is listed, or after a second.  A stop waits for its
// thread, but the kernel lists an ended thread under /proc/self/task until
// it has reaped it, a moment after the wait returns.
int WorkersEnded() {
  for (int i = 0; i < 100 && Workers() != 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return Workers();
}

// A call whose failed precondition raises into this frame: the raised code, 0 when none.
KxResult SetInFrame(int32_t frequency) {
  if (CKPT_BEGIN()) return CkptLatchCode();
  UsageStats_SetPostFrequency(frequency);
  CkptEnd();
  return 0;
}

// The pass phrase these tests provision as the installation would (the same in
// the child processes they start); no key ships with the code.
std::string Key() { return "9Nt1NqCxyAAoJ7+rVifEDyAQWjv22ASX91PoIXeIISc="; }

std::string DatabaseOf(const std::string &id) {
  return std::string(getenv("HOME")) + "/VelmontAnalytics/" + id + ".db";
}

// ---- The child side: runs only in the processes the tests below start ----------

class UsageStatsChild : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InChild()) GTEST_SKIP() << "runs in a child process only";
    EnsureCkptBlock();
    ASSERT_EQ(ConfigStartup(), 1);
    started_ = true;
  }
  void TearDown() override {
    if (started_) ConfigShutdown();
  }
  bool started_ = false;
};

// One run: statistics on at frequency 1, off again after a second (or, with
// USAGE_STATS_WAIT_GONE, once that file has gone); the session identifier
// goes to USAGE_STATS_REPORT.
TEST_F(UsageStatsChild, Session) {
  UsageStats_AppFinal(false);
  UsageStats_SetPostFrequency(1);
  EXPECT_EQ(WorkersSoon(1), 1);
  if (const char *gone = getenv("USAGE_STATS_WAIT_GONE")) {
    for (int i = 0; i < 3000 && Exists(gone); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(Exists(gone)) << "the earlier run's database was not sent";
  } else {
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  auto stop = Clock::now();
  UsageStats_SetPostFrequency(0);
  // Within the two periods of the threads that stop (heartbeat 10 s, serialiser 5 s).
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - stop).count(), 15.5);
  EXPECT_EQ(Workers(), 0);
  WriteWholeFile(getenv("USAGE_STATS_REPORT"), UsageStats_GetSessionID());
}

TEST_F(UsageStatsChild, Frequencies) {
  const std::string id = UsageStats_GetSessionID();
  EXPECT_EQ(UsageStats_GetPostFrequency(), -1);
  {
    DbCapture capture(2);
    EXPECT_EQ(SetInFrame(1), KXe_BADARG);
    EXPECT_TRUE(capture.contains("#[fail] <usage_stats>")) << capture.text();
    EXPECT_TRUE(capture.contains("rootParm")) << capture.text();
  }
  UsageStats_AppFinal(true);
  EXPECT_EQ(UsageStats_GetPostFrequency(), -1) << "no value stored yet";
  for (const char *channel : {"bugme", "submitUsageInfo"}) {
    DBselect(channel, DB_ON);
    EXPECT_EQ(UsageStats_GetPostFrequency(), 1) << channel;
    DBselect(channel, DB_OFF);
    EXPECT_EQ(UsageStats_GetPostFrequency(), -1) << channel;
  }
  // 0 while stopped, and a Disable while stopped: only stored and flagged.
  UsageStats_SetPostFrequency(0);
  UsageStats_Disable();
  EXPECT_EQ(UsageStats_GetPostFrequency(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Workers(), 0);

  // (2) twice: one worker; the second call only updates the session.
  UsageStats_SetPostFrequency(2);
  EXPECT_EQ(WorkersSoon(1), 1);
  UsageStats_SetPostFrequency(2);
  // A helper thread the worker starts carries the worker's name until it
  // names itself: a second worker would stay, a helper's moment does not.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(WorkersSoon(1), 1);
  EXPECT_EQ(UsageStats_GetPostFrequency(), 2);
  UsageStats_Disable();
  EXPECT_EQ(WorkersEnded(), 0);
  EXPECT_EQ(UsageStats_GetSessionID(), id);
  const std::string db = DatabaseOf(id), key = Key();
  const std::string stored = "1|tool\nApplicationStart Heartbeat Heartbeat ApplicationStop\n1\n";
  const std::string query =
      "select (select value from session_metadata where name = 'VL_ANALYTICS_WORKFLOW_TESTING') || '|' || "
      "application_name from session;"
      "select group_concat(name, ' ') from (select name from events order by id);"
      "select count(*) from session;";
  EXPECT_EQ(SqlCipher(db, key, query), stored);

  // A new start after Disable: a new worker, the same identifier; its
  // database cannot be made again, so it stores nothing and the first
  // run's stays as it was.
  UsageStats_SetPostFrequency(1);
  EXPECT_EQ(WorkersSoon(1), 1);
  EXPECT_EQ(UsageStats_GetSessionID(), id);
  UsageStats_SetPostFrequency(0);
  EXPECT_EQ(WorkersEnded(), 0);
  EXPECT_EQ(SqlCipher(db, key, query), stored);

  // "submitUsageInfo" forces 1: a stored 0 then starts the statistics.
  DBselect("submitUsageInfo", DB_ON);
  UsageStats_SetPostFrequency(0);
  EXPECT_EQ(WorkersSoon(1), 1);
  DBselect("submitUsageInfo", DB_OFF);
  EXPECT_EQ(UsageStats_GetPostFrequency(), 0);
  UsageStats_SetPostFrequency(0);
  EXPECT_EQ(WorkersEnded(), 0);

  // -1 is refused and changes nothing.
  {
    DbCapture capture(2);
    EXPECT_EQ(SetInFrame(-1), KXe_BADARG);
    EXPECT_TRUE(capture.contains("frequency != -1")) << capture.text();
  }
  EXPECT_EQ(UsageStats_GetPostFrequency(), 0);
  EXPECT_EQ(WorkersEnded(), 0);
  WriteWholeFile(getenv("USAGE_STATS_REPORT"), "done");
}

// ---- The parent side -----------------------------------------------------------

class UsageStatsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (InChild()) GTEST_SKIP() << "runs in the parent process only";
    ASSERT_EQ(mkdir(dir_.Path("home").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir_.Path("resrc").c_str(), 0700), 0);
  }
  // A link to this program named name, in the scratch folder.
  std::string Program(const char *name) {
    const std::string self = ProgramPath(), path = dir_.Path(name);
    if (link(self.c_str(), path.c_str()) != 0) RunCommand("cp '" + self + "' '" + path + "'");
    return path;
  }
  std::vector<std::string> Environment(const std::string &report) {
    return {"USAGE_STATS_CHILD=1", "HOME=" + dir_.Path("home"), "ORVAN_RESOURCE=" + dir_.Path("resrc"),
            "LD_LIBRARY_PATH=" + ProgramDir(), "USAGE_STATS_REPORT=" + dir_.Path(report.c_str())};
  }
  std::string Analytics(const std::string &name) { return dir_.Path("home") + "/VelmontAnalytics/" + name; }

  ScratchDir dir_{"usagestats"};
};

TEST_F(UsageStatsEndToEnd, ARunIsStoredAndTheNextRunSendsIt) {
  LocalTLSServer server;
  ASSERT_TRUE(server.started());
  WriteWholeFile(dir_.Path("resrc/ca-bundle.crt"), ReadWholeFile(server.CABundle()));
  WriteWholeFile(dir_.Path("resrc/analytics-db.key"), Key());
  const std::string program = Program("Kaleidora.EXE");

  // Run 1.
  RunTestInChild("UsageStatsChild.Session", Environment("run1"), program);
  const std::string id = ReadWholeFile(dir_.Path("run1"));
  ASSERT_EQ(id.size(), 32u);
  const std::string db = Analytics(id + ".db");
  ASSERT_TRUE(Exists(db));
  EXPECT_FALSE(Exists(Analytics(id + ".pid")));
  const std::string oracle = RunCommand(
      "/usr/bin/python3 -c 'import os\n"
      "print(os.sysconf(\"SC_NPROCESSORS_ONLN\"))'");
  EXPECT_EQ(SqlCipher(db, Key(),
                      "select session_id, application_name, os, build_datetime from session;"
                      "select group_concat(name, ' ') from (select name from events order by id);"
                      "select trim(value) from session_metadata where name = 'cpu_name';"
                      "select value from session_metadata where name = 'cpu_logical_cores';"
                      "select count(*) from machine_info;"
                      "select count(*) from session_metadata where name = 'VL_ANALYTICS_WORKFLOW_TESTING';"),
            id + "|kaleidora|linux|2019-4-2T15:38:47\n" + "ApplicationStart Heartbeat Heartbeat ApplicationStop\n" +
                ProcessorBrandString() + "\n" + oracle + "1\n0\n");
  std::string size = RunCommand("/usr/bin/python3 -c 'import os, sys; print(os.path.getsize(sys.argv[1]))' '" + db + "'");
  size.pop_back();
  const std::string sha = RunCommand("sha256sum '" + db + "'").substr(0, 64);

  // Run 2 sends run 1's database, unchanged, and deletes it.
  std::vector<std::string> env = Environment("run2");
  env.push_back("USAGE_STATS_WAIT_GONE=" + db);
  env.push_back("VL_ANALYTICS_UPLOAD_REQUEST_URL=" + server.URL(LocalTLSServer::kGood, "/sign/ok/v1"));
  RunTestInChild("UsageStatsChild.Session", env, program);
  EXPECT_EQ(TextLines(ReadWholeFile(server.Path("requests.log"))),
            (std::vector<std::string>{"GET ok " + size, "PUT ok " + sha}));
  EXPECT_EQ(RunCommand("sha256sum '" + server.Path("stored-1") + "'").substr(0, 64), sha);
  EXPECT_FALSE(Exists(db));
  EXPECT_TRUE(Exists(Analytics(".last_upload")));
  const std::string second = ReadWholeFile(dir_.Path("run2"));
  EXPECT_NE(second, id);
  EXPECT_TRUE(Exists(Analytics(second + ".db")));
}

TEST_F(UsageStatsEndToEnd, FrequencyTable) {
  WriteWholeFile(dir_.Path("resrc/analytics-db.key"), Key());
  RunTestInChild("UsageStatsChild.Frequencies", Environment("report"), Program("tool.exe.bak"));
  EXPECT_EQ(ReadWholeFile(dir_.Path("report")), "done");
}

}  // namespace
