// The uploader of finished session databases, against a loopback HTTPS
// upload-signing and storage service (Python's http.server and ssl,
// certificates made by openssl).  Oracles: Python's os.path.getsize,
// sha256sum, coreutils' stat for the marker's creation time, the kernel's
// process table for live, ended and zombie processes, and the sqlcipher tool,
// which makes the waiting databases and reads what was stored.
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "analytics/serialiser.h"
#include "analytics/uploader.h"
#include "analyticssupport.h"
#include "childprocess.h"
#include "testfiles.h"


namespace {

using namespace Velmont::Analytics;

const char kOwn[] = "0wnSessi0n";

bool Exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// The pid of a process that has ended and been reaped.
pid_t EndedProcess() {
  pid_t pid;
  char *argv[] = {const_cast<char *>("/bin/true"), nullptr};
  EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
  int status;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return pid;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class AnalyticsUpload : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new LocalTLSServer; }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server_->started());
    unlink(server_->Path("requests.log").c_str());
    WriteKeyFile(keyFile_, key_);
  }
  void TearDown() override {
    unsetenv("VL_ANALYTICS_UPLOAD_REQUEST_URL");
    SetAnalyticsLog(nullptr);
  }

  // The signing service in mode for uploads from now on.
  void UseMode(const char *mode) {
    setenv("VL_ANALYTICS_UPLOAD_REQUEST_URL",
           server_->URL(LocalTLSServer::kGood, (std::string("/sign/") + mode + "/v1").c_str()).c_str(), 1);
  }
  AnalyticsUploader Uploader(int32_t frequency) {
    HTTP::RequestFactory factory;
    factory.setCABundle(server_->CABundle());
    return AnalyticsUploader(kOwn, dir_.path(), frequency, factory, keyFile_);
  }
  std::string Db(const char *name) const { return dir_.Path(name) + ".db"; }
  std::string Pid(const char *name) const { return dir_.Path(name) + ".pid"; }
  // A session database made by the sqlcipher tool under the pass phrase,
  // holding size random bytes, with a .pid file when pidText is not null.
  void MakeDatabase(const char *name, int size, const char *pidText) {
    SqlCipher(Db(name), key_,
              "CREATE TABLE session (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT);"
              "INSERT INTO session (session_id) VALUES ('" + std::string(name) + "');"
              "CREATE TABLE pad (b BLOB); INSERT INTO pad VALUES (randomblob(" + std::to_string(size) + "));");
    if (pidText) WriteWholeFile(Pid(name), pidText);
  }
  static std::string Size(const std::string &path) {
    std::string size = RunCommand("/usr/bin/python3 -c 'import os, sys; print(os.path.getsize(sys.argv[1]))' '" +
                                  path + "'");
    return size.substr(0, size.size() - 1);
  }
  static std::vector<std::string> Requests() {
    return TextLines(ReadWholeFile(server_->Path("requests.log")));
  }
  static std::string Sha256(const std::string &path) {
    std::string out = RunCommand("sha256sum '" + path + "'");
    return out.substr(0, 64);
  }

  ScratchDir dir_{"upload"};
  std::string key_ = NewDatabaseKey();
  std::string keyFile_ = dir_.Path("analytics-db.key");
  static LocalTLSServer *server_;
};
LocalTLSServer *AnalyticsUpload::server_ = nullptr;

TEST_F(AnalyticsUpload, SendsExactlyTheFinishedDatabasesAndRemovesThem) {
  ChildProcess live({"/bin/cat"});
  ASSERT_TRUE(live.started());
  MakeDatabase("A", 3000, std::to_string(live.pid()).c_str());        // its process runs
  MakeDatabase("B", 4096, std::to_string(EndedProcess()).c_str());    // its process ended
  MakeDatabase("C", 1, nullptr);                                       // no .pid file
  MakeDatabase("D", 70000, "x");                                       // a .pid file without a number
  MakeDatabase(kOwn, 100, nullptr);                                    // this run's own
  WriteWholeFile(dir_.Path("db"), "two characters");
  WriteWholeFile(dir_.Path("notes.txt"), "not a database");
  ASSERT_EQ(mkdir(dir_.Path("e.db").c_str(), 0700), 0);

  AnalyticsUploader uploader = Uploader(1);
  EXPECT_EQ(Sorted(uploader.waitingDatabases()), (std::vector<std::string>{Db("B"), Db("C"), Db("D")}));
  std::vector<std::string> expected;
  for (const char *name : {"B", "C", "D"}) {
    expected.push_back("GET ok " + Size(Db(name)));
    expected.push_back("PUT ok " + Sha256(Db(name)));
  }

  UseMode("ok");
  uploader.uploadIfDue();
  EXPECT_EQ(Sorted(Requests()), Sorted(expected));
  for (const char *name : {"B", "C", "D"}) {
    EXPECT_FALSE(Exists(Db(name))) << name;
    EXPECT_FALSE(Exists(Pid(name))) << name;
  }
  for (const std::string &path : {Db("A"), Pid("A"), Db(kOwn), dir_.Path("db"), dir_.Path("e.db"),
                                  dir_.Path("notes.txt"), dir_.Path(".last_upload"), keyFile_})
    EXPECT_TRUE(Exists(path)) << path;
  EXPECT_EQ(FileMode(dir_.Path(".last_upload")), 0600);
  // What was stored is byte for byte what was sent.
  std::vector<std::string> stored;
  for (const std::string &line : Requests())
    if (line.rfind("PUT", 0) == 0) stored.push_back(line.substr(7));
  std::vector<std::string> kept;
  for (const std::string &line : TextLines(RunCommand("sha256sum " + server_->Path("stored-") + "*")))
    kept.push_back(line.substr(0, 64));
  EXPECT_EQ(Sorted(kept), Sorted(stored));
}

TEST_F(AnalyticsUpload, FailedStepsAreTriedThreeTimesAndKeepTheDatabase) {
  struct {
    const char *mode;
    int puts;  // attempts that reach the storage service
  } cases[] = {{"error", 0}, {"refused", 0}, {"garbage", 0}, {"put204", 3}, {"denied", 3}, {"file", 0}, {"http", 0}};
  MakeDatabase("W", 512, "x");
  const std::string size = Size(Db("W"));
  AnalyticsUploader uploader = Uploader(1);
  for (const auto &c : cases) {
    unlink(server_->Path("requests.log").c_str());
    UseMode(c.mode);
    uploader.uploadIfDue();
    std::vector<std::string> requests = Requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), std::string("GET ") + c.mode + " " + size), 3) << c.mode;
    EXPECT_EQ((int)requests.size(), 3 + c.puts) << c.mode;
    EXPECT_TRUE(Exists(Db("W")) && Exists(Pid("W"))) << c.mode;
  }
  // The file:// address wrote nothing.
  EXPECT_FALSE(Exists(server_->Path("leak")));
}

TEST_F(AnalyticsUpload, StepsFailWithTheirMessages) {
  MakeDatabase("M", 64, nullptr);
  AnalyticsUploader uploader = Uploader(1);
  struct {
    const char *mode;
    const char *message;
  } requests[] = {
      {"error", "quota exceeded"},
      {"refused", "not now"},
      {"garbage", "Failed to parse upload request response (no element found)"},
  };
  for (const auto &r : requests) {
    UseMode(r.mode);
    try {
      uploader.requestPreSignedURL(Db("M"));
      ADD_FAILURE() << r.mode;
    } catch (const RequestForPreSignedURLFailed &e) {
      EXPECT_STREQ(e.what(), r.message) << r.mode;
    }
  }
  // The signed address comes back percent-decoded.
  UseMode("denied");
  const std::string url = uploader.requestPreSignedURL(Db("M"));
  EXPECT_EQ(url.rfind(server_->URL(LocalTLSServer::kGood, "/store/denied/"), 0), 0u) << url;
  struct {
    std::string url;
    std::string message;  // a prefix of it
  } puts[] = {
      {url, "Access Denied"},
      {server_->URL(LocalTLSServer::kGood, "/store/put204/1"), "Failed to parse S3 response (no element found)"},
      {"file://" + server_->Path("leak"), "Unsupported protocol"},
  };
  for (const auto &p : puts) {
    try {
      uploader.putDatabase(Db("M"), p.url);
      ADD_FAILURE() << p.url;
    } catch (const AnalyticsUploadFailed &e) {
      EXPECT_EQ(std::string(e.what()).substr(0, p.message.size()), p.message) << p.url;
    }
  }
  // An address nobody listens on fails the first step with the transfer's text.
  setenv("VL_ANALYTICS_UPLOAD_REQUEST_URL", "https://127.0.0.1:1/v1", 1);
  try {
    uploader.requestPreSignedURL(Db("M"));
    ADD_FAILURE() << "no failure";
  } catch (const RequestForPreSignedURLFailed &e) {
    EXPECT_EQ(std::string(e.what()).substr(0, 21), "Couldn't connect to s");
  }
  EXPECT_FALSE(uploader.uploadDatabase(Db("M")));
  EXPECT_FALSE(Exists(server_->Path("leak")));
}

// The due test reads the marker's creation time (birth time where the file
// system keeps one, else its last change) against the clock.
TEST_F(AnalyticsUpload, UploadsAreDueByTheMarkersAge) {
  MakeDatabase("W", 10, nullptr);
  UseMode("refused");  // each due upload: three requests, the database stays
  const std::string marker = dir_.Path(".last_upload");
  auto created = [&] {
    std::string birth = RunCommand("stat -c '%W %Y' '" + marker + "'");
    long long b = 0, m = 0;
    sscanf(birth.c_str(), "%lld %lld", &b, &m);
    return (int64_t)(b > 0 ? b : m);
  };
  int64_t now = 0;
  for (int frequency : {2, 3}) {
    const int64_t period = frequency == 2 ? 86400 : 604800;
    unlink(marker.c_str());
    AnalyticsUploader uploader = Uploader(frequency);
    uploader.setClock([&] { return now; });
    // Without a marker one is made and nothing is sent.
    now = 0;
    uploader.uploadIfDue();
    ASSERT_TRUE(Exists(marker));
    EXPECT_TRUE(Requests().empty());
    const int64_t t = created();
    struct {
      int64_t now;
      size_t requests;  // in all, so far
    } steps[] = {{t + period, 0}, {t + period + 1, 3}};
    for (const auto &s : steps) {
      now = s.now;
      uploader.uploadIfDue();
      EXPECT_EQ(Requests().size(), s.requests) << frequency << " at " << s.now - t;
    }
    // A marker made in the future is due too.
    now = created() - 10;
    uploader.uploadIfDue();
    EXPECT_EQ(Requests().size(), 6u) << frequency;
    unlink(server_->Path("requests.log").c_str());
  }
  // 0 and any value but 1 to 3 never upload and never touch the marker.
  for (int frequency : {0, 7, -1}) {
    unlink(marker.c_str());
    AnalyticsUploader uploader = Uploader(frequency);
    uploader.uploadIfDue();
    EXPECT_FALSE(Exists(marker)) << frequency;
  }
  EXPECT_TRUE(Requests().empty());
  // The frequency may change between runs.
  AnalyticsUploader uploader = Uploader(0);
  uploader.setFrequency(1);
  uploader.uploadIfDue();
  EXPECT_EQ(Requests().size(), 3u);
  EXPECT_TRUE(Exists(marker));
}

TEST_F(AnalyticsUpload, SizeLimitDeletesTheOldestFinishedDatabases) {
  ChildProcess live({"/bin/cat"});
  // Sparse files: their size counts, nothing of them is written.
  auto sparse = [&](const char *name, const char *size) {
    RunCommand(std::string("truncate -s ") + size + " '" + Db(name) + "'");
    WriteWholeFile(Pid(name), "x");
  };
  sparse("X", "100M");
  sparse("Y", "100M");
  sparse("Z", "100M");
  sparse("L", "500M");
  WriteWholeFile(Pid("L"), std::to_string(live.pid()));  // in use: neither counted nor deleted
  sparse(kOwn, "500M");
  Uploader(0).enforceSizeLimit();
  for (const char *name : {"X", "Y"}) EXPECT_FALSE(Exists(Db(name)) || Exists(Pid(name))) << name;
  for (const char *name : {"Z", "L", kOwn}) EXPECT_TRUE(Exists(Db(name)) && Exists(Pid(name))) << name;

  // Exactly the limit is kept.
  sparse("Z", "94371840");
  sparse("V", "94371840");
  Uploader(0).enforceSizeLimit();
  EXPECT_TRUE(Exists(Db("Z")) && Exists(Db("V")));
  sparse("V", "94371841");
  Uploader(0).enforceSizeLimit();
  EXPECT_FALSE(Exists(Db("Z")));
  EXPECT_TRUE(Exists(Db("V")));

  // A journal counts with its database (without it the two would be exactly
  // the limit) and goes with it.
  sparse("Z", "94371839");
  RunCommand("truncate -s 1 '" + Db("V") + "-journal'");
  Uploader(0).enforceSizeLimit();
  EXPECT_FALSE(Exists(Db("V")) || Exists(Db("V") + "-journal") || Exists(Pid("V")));
  EXPECT_TRUE(Exists(Db("Z")));
}

// A writer killed in the middle of a batch leaves a journal beside its
// database; what is sent is the database as it was last committed, read
// back whole by the sqlcipher tool, and the journal goes with it.
TEST_F(AnalyticsUpload, KilledWritersDatabaseIsSentAsLastCommitted) {
  const std::string id = "Killed", db = Db("Killed"), journal = db + "-journal";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t writer = fork();
  if (writer == 0) {
    close(ready[0]);
    AnalyticsSerialiserSQLite s(id, "kaleidora", "18.0.4", "linux", "2019-4-2T15:38:47", dir_.path(), keyFile_);
    std::vector<AnalyticsEvent> batch;
    for (int i = 0; i < 100; i++) batch.emplace_back("committed", SINGLE, AnalyticsDimensions{{"i", std::to_string(i)}});
    s.writeEvents(batch);
    batch.clear();
    const std::string text(100, 'd');
    for (int i = 0; i < 40000; i++) batch.emplace_back("lost", SINGLE, AnalyticsDimensions{{"a", text}, {"b", text}});
    char one = 1;
    if (write(ready[1], &one, 1) != 1) _exit(2);
    for (;;) s.writeEvents(batch);
  }
  close(ready[1]);
  char one = 0;
  ASSERT_EQ(read(ready[0], &one, 1), 1);
  close(ready[0]);
  // Killed once the batch has spilled pages into the database file.
  struct stat st;
  ASSERT_EQ(stat(db.c_str(), &st), 0);
  const off_t committed = st.st_size;
  bool midWrite = false;
  for (int i = 0; i < 30000 && !midWrite; i++) {
    midWrite = Exists(journal) && stat(db.c_str(), &st) == 0 && st.st_size > committed + (1 << 20);
    if (!midWrite) usleep(1000);
  }
  kill(writer, SIGKILL);
  int status;
  waitpid(writer, &status, 0);
  ASSERT_TRUE(midWrite && Exists(journal)) << "the writer was not caught in its batch";
  ASSERT_TRUE(Exists(Pid("Killed")));

  UseMode("ok");
  RunCommand("rm -f " + server_->Path("stored-") + "*");
  Uploader(1).uploadIfDue();
  std::vector<std::string> requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].rfind("GET ok ", 0), 0u) << requests[0];
  std::string stored = RunCommand("ls " + server_->Path("stored-") + "*");
  stored.pop_back();
  EXPECT_EQ(SqlCipher(stored, key_, "PRAGMA integrity_check; select count(*) from events;"
                                    "select count(*) from events where name <> 'committed';"),
            "ok\n100\n0\n");
  for (const std::string &path : {db, journal, Pid("Killed")}) EXPECT_FALSE(Exists(path)) << path;
  RunCommand("rm -f " + server_->Path("stored-") + "*");
}

std::vector<std::string> logged;
void Capture(const char *line) { logged.push_back(line); }

// What does not read as a session database under the pass phrase is never
// sent: it is dropped with one line; without a pass phrase nothing is sent
// and nothing dropped; after a stop no request is made.
TEST_F(AnalyticsUpload, UnreadableDatabasesAreDroppedAndNeverSent) {
  RunCommand("head -c 5000 /dev/urandom > '" + Db("Random") + "'");
  WriteWholeFile(Db("Empty"), "");
  WriteWholeFile(Pid("Empty"), "x");
  SqlCipher(Db("OtherKey"), NewDatabaseKey(), "CREATE TABLE session (id INTEGER PRIMARY KEY);");
  SqlCipher(Db("NoRow"), key_, "CREATE TABLE session (id INTEGER PRIMARY KEY);");
  MakeDatabase("Good", 10, nullptr);
  UseMode("ok");
  logged.clear();
  SetAnalyticsLog(Capture);

  // No pass phrase: no request, everything stays.
  unlink(keyFile_.c_str());
  Uploader(1).uploadIfDue();
  EXPECT_TRUE(Requests().empty());
  EXPECT_TRUE(logged.empty());
  WriteKeyFile(keyFile_, key_);
  // A stop before the run: no request either.
  AnalyticsUploader stopped = Uploader(1);
  stopped.requestStop();
  stopped.uploadIfDue();
  EXPECT_TRUE(Requests().empty());

  Uploader(1).uploadIfDue();
  std::vector<std::string> requests = Requests();
  ASSERT_EQ(requests.size(), 2u) << "only Good is sent";
  EXPECT_EQ(requests[1].rfind("PUT ok ", 0), 0u);
  std::sort(logged.begin(), logged.end());
  const std::string head = "usage_stats: dropped the session database '";
  EXPECT_EQ(logged, (std::vector<std::string>{
                        head + Db("Empty") + "', which cannot be read (no such table: session)",
                        head + Db("NoRow") + "', which cannot be read (no session row)",
                        head + Db("OtherKey") + "', which cannot be read (file is encrypted or is not a database)",
                        head + Db("Random") + "', which cannot be read (file is encrypted or is not a database)",
                    }));
  for (const char *name : {"Random", "Empty", "OtherKey", "NoRow", "Good"})
    EXPECT_FALSE(Exists(Db(name)) || Exists(Pid(name))) << name;
  RunCommand("rm -f " + server_->Path("stored-") + "*");
}

TEST(AnalyticsUploadProcesses, ProcessFilesAndTheProcessTable) {
  struct {
    const char *text;
    int64_t number;
  } numbers[] = {
      {"1234", 1234}, {" \t42\n", 42}, {"+7", 7}, {"-1", -1}, {"12abc", 12}, {"", -1},
      {"x", -1}, {"\n", -1}, {"99999999999999999999", -1}, {"2147483648", 2147483648LL},
  };
  for (const auto &n : numbers)
    EXPECT_EQ(ParseProcessFileNumber(n.text, strlen(n.text)), n.number) << "'" << n.text << "'";
  struct {
    const char *text;
    char state;
  } stats[] = {
      {"123 (cat) S 1 2 3", 'S'}, {"9 (a) b) Z 1", 'Z'}, {"9 (x y) R", 'R'}, {"9 (cat)", 0}, {"9 cat S", 0}, {"", 0},
  };
  for (const auto &s : stats) EXPECT_EQ(ProcessStateLetter(s.text, strlen(s.text)), s.state) << s.text;

  EXPECT_TRUE(IsProcessRunning(getpid()));
  EXPECT_TRUE(IsProcessRunning(1));  // another user's process counts
  for (int64_t pid : {(int64_t)0, (int64_t)-1, (int64_t)INT_MIN, (int64_t)INT_MAX + 1, (int64_t)EndedProcess()})
    EXPECT_FALSE(IsProcessRunning(pid)) << pid;
  // A zombie has ended.
  pid_t zombie;
  char *argv[] = {const_cast<char *>("/bin/true"), nullptr};
  ASSERT_EQ(posix_spawn(&zombie, argv[0], nullptr, nullptr, argv, environ), 0);
  std::string status;
  for (int i = 0; i < 500 && status.find(") Z") == std::string::npos; i++) {
    usleep(10000);
    status = ReadWholeFile("/proc/" + std::to_string(zombie) + "/stat");
  }
  EXPECT_FALSE(IsProcessRunning(zombie)) << status;
  int code;
  waitpid(zombie, &code, 0);

  EXPECT_EQ(AnalyticsUploader::processFilePath("/a/b.db"), "/a/b.pid");
  EXPECT_EQ(AnalyticsUploader::processFilePath("/a/x.y.db"), "/a/x.y.pid");
  EXPECT_EQ(AnalyticsUploader::processFilePath("nodot"), "");
}

}  // namespace
