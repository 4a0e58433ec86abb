// The analytics session database.  Outside readers are the oracles: the
// sqlcipher command-line tool (given the pass phrase on its standard
// input), Python's sqlite3 (which must refuse the file), Python's hashlib
// and cryptography (an independent decryption of the first page with
// SQLCipher 3's published defaults) and openssl for the pass phrases.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "analytics/serialiser.h"
#include "analyticssupport.h"
#include "childprocess.h"
#include "testfiles.h"

namespace {

using namespace Velmont::Analytics;

// Compared byte for byte with the SQL text SQLite keeps in sqlite_master, so a change of spacing
// in a CREATE TABLE counts as a difference. The order is that of creation. sqlite_sequence comes
// second because SQLite adds it by itself with the first AUTOINCREMENT table.
const char *const kSchema[] = {
    "CREATE TABLE session (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT, application_name TEXT, "
    "version_string TEXT, os TEXT, build_datetime TEXT)",
    "CREATE TABLE sqlite_sequence(name,seq)",
    "CREATE TABLE session_metadata (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id INTEGER, name TEXT UNIQUE, "
    "value TEXT)",
    "CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, key TEXT, type TEXT, timestamp INTEGER)",
    "CREATE TABLE event_dimensions (id INTEGER PRIMARY KEY AUTOINCREMENT, event_id INTEGER, name TEXT, value TEXT)",
    "CREATE TABLE machine_info (id INTEGER PRIMARY KEY AUTOINCREMENT, os TEXT, os_version TEXT, model TEXT, "
    "ram INTEGER)",
    "CREATE TABLE gpus (id INTEGER PRIMARY KEY AUTOINCREMENT, model TEXT, opengl TEXT, ram INTEGER, driver TEXT)",
    "CREATE TABLE mac_addresses (id INTEGER PRIMARY KEY AUTOINCREMENT, mac_address TEXT)",
};

// 32 characters, the length of a real session identifier. It names both the .db and the .pid file
// and is stored in the session row.
const char kSession[] = "Sess10nIdentifier0123456789abcde";

class AnalyticsDatabase : public ::testing::Test {
 protected:
  // KeyFile() builds on dir_, so the key file can be written only in the body, once both members
  // exist. A test that needs another key text replaces this file before it calls Make().
  AnalyticsDatabase() : dir_("analyticsdb"), key_(NewDatabaseKey()) { WriteKeyFile(KeyFile(), key_); }

  std::string KeyFile() const { return dir_.Path("analytics-db.key"); }
  // The constructor does the work of a start, so a refusal reaches the caller as an exception from
  // Make(). Two calls with the same folder and the default id aim at the same database file.
  std::unique_ptr<AnalyticsSerialiserSQLite> Make(const std::string &folder, const std::string &id = kSession) {
    return std::make_unique<AnalyticsSerialiserSQLite>(id, "kaleidora", "18.0.4", "linux", "2019-4-2T15:38:47",
                                                       folder, KeyFile());
  }
  std::string Query(const std::string &db, const std::string &sql) { return SqlCipher(db, key_, sql); }

  ScratchDir dir_;
  std::string key_;
};

// The type is a plain int so that a test can pass values outside the enumeration, such as 5. The
// key is derived from the name ("single" gets "Ksingle"), and the fixed timestamp replaces the
// time the constructor took.
AnalyticsEvent Event(const std::string &name, int type, int64_t timestamp, const AnalyticsDimensions &dimensions) {
  AnalyticsEvent e(name, AnalyticsEventType(type), dimensions);
  e.setKey("K" + name);
  e.setTimestamp(timestamp);
  return e;
}

TEST_F(AnalyticsDatabase, SessionAsOutsideReadersSeeIt) {
  // A folder with missing parents is made.
  const std::string folder = dir_.Path("home/user/VelmontAnalytics");
  const std::string db = folder + "/" + kSession + ".db", pid = folder + "/" + kSession + ".pid";
  {
    // The inner block ends the serialiser's life before the outside readers open the file. The
    // checks on the .pid file need it alive, as its destruction removes that file.
    auto s = Make(folder);
    EXPECT_EQ(s->databasePath(), db);
    EXPECT_EQ(ReadWholeFile(pid), std::to_string(getpid()));
    EXPECT_EQ(FileMode(pid), 0600);
    EXPECT_EQ(FileMode(db), 0600);
    EXPECT_EQ(FileMode(folder), 0700);
    s->setSessionMetadata("a", "1");
    // The same name again must replace the value: the query below expects the single row 1|a|2.
    s->setSessionMetadata("a", "2");
    // An empty batch is accepted and uses up no row id: the first event of the next batch still
    // gets id 1.
    s->writeEvents({});
    // Text that would change a statement pasted into SQL is stored as it stands.
    const std::string hostile = "x'); DROP TABLE events; --";
    // The row ids follow the order in the batch, so "odd" is event 4 and its dimensions refer to
    // 4. They are given as b, a but stored as a, b, because the dimension map is ordered by name.
    // Type 5 has no text and is stored as an empty string.
    s->writeEvents({Event("single", SINGLE, 1000, {}), Event("begin", BEGIN, 1001, {}),
                    Event("end", END, 1002, {}), Event("odd", 5, -7, {{"b", "2"}, {"a", "1"}}),
                    Event(hostile, SINGLE, 1003, {{hostile, hostile}})});
    // The RAM size is above 32 bits (2^32 is 4294967296), so a narrower type on the way to the
    // column would show up as another number.
    s->writeMachineInfo(MachineInfo("Debian GNU/Linux 12", "12", "", 16709353472ull));
    s->writeGPU(GPUInfo("1af4:1050", "", 268435456, "virtio-pci"));
    // A RAM size of -1 must arrive as -1, not as a large unsigned number.
    s->writeGPU(GPUInfo("10de:1eb8", "", -1, "535.54.03"));
    s->writeMACAddress(MACAddress("52:54:00:12:34:56"));
    s->writeMACAddress(MACAddress("02:42:AC:11:00:02"));
  }
  EXPECT_FALSE(access(pid.c_str(), F_OK) == 0) << "the .pid file stays";
  ASSERT_EQ(access(db.c_str(), F_OK), 0);

  // The file is encrypted from its first byte, so plain SQLite finds no header it knows.
  EXPECT_EQ(PythonSqliteVerdict(db).substr(0, 8), "refused:");
  std::string schema;
  for (const char *statement : kSchema) schema += std::string(statement) + "\n";
  // The type filter leaves out the index SQLite makes for the UNIQUE column, and rowid order gives
  // the order of creation.
  EXPECT_EQ(Query(db, "select sql from sqlite_master where type = 'table' order by rowid;"), schema);
  EXPECT_EQ(Query(db, "select * from session;"),
            std::string("1|") + kSession + "|kaleidora|18.0.4|linux|2019-4-2T15:38:47\n");
  EXPECT_EQ(Query(db, "select session_id, name, value from session_metadata;"), "1|a|2\n");
  // quote() tells an empty text, printed as '', from a NULL, printed as NULL. Without it both
  // would print as nothing for event 4.
  EXPECT_EQ(Query(db, "select id, name, key, quote(type), timestamp from events order by id;"),
            "1|single|Ksingle|'SINGLE'|1000\n2|begin|Kbegin|'BEGIN'|1001\n3|end|Kend|'END'|1002\n"
            "4|odd|Kodd|''|-7\n5|x'); DROP TABLE events; --|Kx'); DROP TABLE events; --|'SINGLE'|1003\n");
  EXPECT_EQ(Query(db, "select event_id, name, value from event_dimensions order by id;"),
            "4|a|1\n4|b|2\n5|x'); DROP TABLE events; --|x'); DROP TABLE events; --\n");
  EXPECT_EQ(Query(db, "select * from machine_info;"), "1|Debian GNU/Linux 12|12||16709353472\n");
  EXPECT_EQ(Query(db, "select * from gpus;"), "1|1af4:1050||268435456|virtio-pci\n2|10de:1eb8||-1|535.54.03\n");
  // Only digests are stored: SHA-256 of the address and a zero byte.
  const std::string digests = RunCommand(
      "/usr/bin/python3 -c 'import hashlib\nfor a in (\"52:54:00:12:34:56\", \"02:42:AC:11:00:02\"): "
      "print(hashlib.sha256(a.encode() + bytes(1)).hexdigest())'");
  EXPECT_EQ(Query(db, "select mac_address from mac_addresses order by id;"), digests);
  // The dump holds the whole content as SQL text, so an address kept in another table would be
  // found as well.
  const std::string dump = Query(db, ".dump");
  EXPECT_EQ(dump.find("52:54:00"), std::string::npos);
  EXPECT_EQ(dump.find("02:42:AC"), std::string::npos);

  // SQLCipher 3's defaults, checked without SQLCipher: the page's HMAC holds
  // and the header shows 1024-byte pages with a 48-byte reserve.
  EXPECT_EQ(DecryptFirstPage(db, key_), "hmac-ok 0400010130402020");
  const std::string wrong = NewDatabaseKey();
  EXPECT_EQ(DecryptFirstPage(db, wrong).substr(0, 8), "hmac-bad");
  EXPECT_NE(SqlCipherWithStatus(db, wrong, "select count(*) from events;").find("exit=1"), std::string::npos);
}

// The folder must not even exist after a refused key, so the key has to be checked before the
// folder is made.
TEST_F(AnalyticsDatabase, RefusedKeysAndFoldersWriteNothing) {
  const std::string folder = dir_.Path("analytics");
  struct {
    const char *what;
    std::string keyText;  // empty: no key file at all
    // A valid key text has 44 characters. The cases break one rule at a time: 42 + 1 = 43 and 1 +
    // 44 = 45 miss the length, 43 + 1 has it but lacks the final =, and the quote replaces the
    // first character at full length.
    std::string message;
  } cases[] = {
      {"missing key file", "", "AnalyticsSerialiserSQLite: no database key"},
      {"43 characters", key_.substr(0, 42) + "=", "AnalyticsSerialiserSQLite: no database key"},
      {"45 characters", "A" + key_, "AnalyticsSerialiserSQLite: no database key"},
      {"no final =", key_.substr(0, 43) + "A", "AnalyticsSerialiserSQLite: no database key"},
      {"a line end", key_ + "\n", "AnalyticsSerialiserSQLite: no database key"},
      {"not Base64", "'" + key_.substr(1), "AnalyticsSerialiserSQLite: no database key"},
  };
  for (const auto &c : cases) {
    // The fixture or the previous case has left a key file, which would spoil the case that needs
    // none.
    unlink(KeyFile().c_str());
    if (!c.keyText.empty()) WriteKeyFile(KeyFile(), c.keyText);
    try {
      Make(folder);
      ADD_FAILURE() << c.what << ": no exception";
    } catch (const AnalyticsSerialiserException &e) {
      EXPECT_EQ(e.what(), c.message) << c.what;
    }
    EXPECT_NE(access(folder.c_str(), F_OK), 0) << c.what << ": something was written";
  }

  // A folder below a file cannot be made: its message, and nothing made.
  WriteKeyFile(KeyFile(), key_);
  WriteWholeFile(dir_.Path("file"), "x");
  const std::string below = dir_.Path("file/VelmontAnalytics");
  try {
    Make(below);
    ADD_FAILURE() << "no exception";
  } catch (const AnalyticsSerialiserException &e) {
    EXPECT_EQ(e.what(), "Failed to create usage serialisation directory '" + below + "'");
  }
  // This also covers the first half: a leftover "analytics" folder would be listed here.
  EXPECT_EQ(RunCommand("ls -A '" + dir_.path() + "'"), "analytics-db.key\nfile\n");
}

TEST_F(AnalyticsDatabase, SecondSerialiserOfOneIdentifierThrowsAndLeavesTheFirstIntact) {
  const std::string folder = dir_.Path("analytics");
  auto first = Make(folder);
  first->writeEvents({Event("one", SINGLE, 1, {{"k", "v"}})});
  try {
    Make(folder);
    ADD_FAILURE() << "no exception";
  } catch (const AnalyticsSerialiserException &e) {
    EXPECT_STREQ(e.what(), "AnalyticsSerialiserSQLite: table session already exists");
  }
  first->writeEvents({Event("two", SINGLE, 2, {})});
  first->setSessionMetadata("after", "yes");
  // The path is copied while the object lives; after the reset below it could no longer be asked
  // for.
  const std::string db = first->databasePath();
  first.reset();
  // One session row shows that the failed second start added none, and the single dimension is the
  // one of event "one".
  EXPECT_EQ(Query(db, "select count(*) from session; select name from events order by id; "
                      "select name, value from session_metadata; select count(*) from event_dimensions;"),
            "1\none\ntwo\nafter|yes\n1\n");
}

// While another connection holds the database exclusively, a batch fails;
// once it lets go, the next batch and metadata are stored (the failed batch
// left no transaction or statement behind).
TEST_F(AnalyticsDatabase, LockedDatabaseFailsOneBatchAndTakesTheNext) {
  auto s = Make(dir_.Path("analytics"));
  const std::string db = s->databasePath();
  ChildProcess cli({"/usr/bin/sqlcipher", "-batch", db});
  // BEGIN EXCLUSIVE takes the lock at once, and the select after it prints a line only then.
  // Reading that line makes the test wait until the lock is really held.
  cli.Write("PRAGMA key='" + key_ + "';\nBEGIN EXCLUSIVE;\nselect 'locked';\n");
  ASSERT_EQ(cli.ReadLine(), "locked");

  // The second round must fail with the same message, so the first failure may not leave a state
  // that changes the error.
  for (int round = 0; round < 2; round++) {
    try {
      s->writeEvents({Event("lost", SINGLE, 1, {{"d", "1"}}), Event("lost too", SINGLE, 2, {})});
      ADD_FAILURE() << "a locked database took a batch";
    } catch (const AnalyticsSerialiserException &e) {
      EXPECT_STREQ(e.what(), "AnalyticsSerialiserSQLite: database is locked");
    }
    EXPECT_THROW(s->setSessionMetadata("m", "lost"), AnalyticsSerialiserException);
  }

  cli.Write("COMMIT;\nselect 'released';\n");
  ASSERT_EQ(cli.ReadLine(), "released");
  s->writeEvents({Event("kept", SINGLE, 3, {{"d", "2"}})});
  s->setSessionMetadata("m", "kept");
  EXPECT_EQ(cli.Wait(), 0);
  s.reset();
  // The left join also lists events without dimensions, so a leftover "lost too" would appear as a
  // row of its own.
  EXPECT_EQ(Query(db, "select e.name, d.name, d.value from events e left join event_dimensions d on d.event_id = e.id; "
                      "select name, value from session_metadata;"),
            "kept|d|2\nm|kept\n");
}

// A start that fails on a full disk (a file size limit of 16 bytes stands in
// for it: the .pid file fits, no database page does) leaves neither the
// database nor the .pid file for a later run to send.
TEST_F(AnalyticsDatabase, StartFailingOnAFullDiskLeavesNoFiles) {
  const std::string folder = dir_.Path("analytics");
  // Made here so that the listing at the end has a folder to read, however early the child fails.
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  // The limit holds for a whole process and a lowered hard limit cannot normally be raised again,
  // so only a child may take it.
  pid_t child = fork();
  if (child == 0) {
    // By default this signal ends the process at the first write past the limit. Ignored, it lets
    // the write fail with an error that SQLite can report.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {16, 16};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
    try {
      Make(folder);
      // _exit skips destructors and exit handlers, so the child neither removes the parent's
      // scratch folder nor carries on with the test run.
      _exit(1);
    } catch (const AnalyticsSerialiserException &e) {
      // The write refused past the limit is SQLite's I/O error.
      _exit(std::string(e.what()) == "AnalyticsSerialiserSQLite: disk I/O error" ? 0 : 2);
    }
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "1: made, 2: another failure, 3: no limit";
  EXPECT_EQ(RunCommand("ls -A '" + folder + "'"), "");
}

TEST(AnalyticsDatabaseKey, KeyTextAndTypeTexts) {
  const std::string good = "Zt7WmQa2Hx5PeVk3Lr8GyNc4Uo6BsDf1Jw9XiTh0Ebg=";
  EXPECT_TRUE(IsDatabaseKeyText(good.data(), good.size()));
  // '+' belongs to the Base64 alphabet, so 43 of them and the final = pass: the check looks at
  // form, not at content.
  EXPECT_TRUE(IsDatabaseKeyText(std::string(43, '+').append("=").data(), 44));
  EXPECT_FALSE(IsDatabaseKeyText(good.data(), 43));
  // The padding character may stand only at the end.
  EXPECT_FALSE(IsDatabaseKeyText(std::string(44, '=').data(), 44));
  EXPECT_FALSE(IsDatabaseKeyText("", 0));
  std::string withZero = good;
  // The length passed stays 44, so the zero byte has to be refused as a character, not taken as
  // the end of the text.
  withZero[5] = 0;
  EXPECT_FALSE(IsDatabaseKeyText(withZero.data(), 44));
  EXPECT_STREQ(EventTypeText(SINGLE), "SINGLE");
  EXPECT_STREQ(EventTypeText(BEGIN), "BEGIN");
  EXPECT_STREQ(EventTypeText(END), "END");
  // Values just past either end of the enumeration give an empty text, never a null pointer. That
  // is the '' stored for type 5 above.
  EXPECT_STREQ(EventTypeText(AnalyticsEventType(3)), "");
  EXPECT_STREQ(EventTypeText(AnalyticsEventType(-1)), "");
}

}  // namespace
