// Platform folders, the content base and its settings files, the override
// file, and the system paths built on them.
//
// The platform keeps each resolved folder for the life of the process, so
// every case that depends on the environment runs in a fresh child process:
// this program started again with only ChildReport.Write selected, which
// writes what the platform answers there to a report file.
#include <brevik/afile.h>
#include <brevik/ckpt.h>
#include <brevik/dstring.h>
#include <brevik/gstring.h>
#include <brevik/opalpath.h>
#include <brevik/syspath.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "faultinject.h"
#include "testfiles.h"


namespace {

const char *kVendor = "TestVendor";
const char *kApp = "TestApp";
const char *kTempKey = "SOFTWARE\\TestVendor\\TestApp\\Folders\\TempDir";

int32_t SetNames() {
  GStringPair("appVendor", kVendor);
  GStringPair("appName", kApp);
  return 1;
}
void NoStop() {}
::testing::Environment *const gEnv = AddStartedEnvironment(SetNames, NoStop, true);

bool IsDir(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Text(const char *text) { return text ? text : "(null)"; }

// ---- The child side ------------------------------------------------------

// Runs only in a child process started by RunChild.
TEST(ChildReport, Write) {
  const char *out = getenv("BREVIK_TEST_REPORT");
  if (!out) GTEST_SKIP() << "runs in a child process only";
  if (getenv("BREVIK_TEST_TEMPKEY")) FileSetRegistryKey(SYSPATH_TEMP, kTempKey);
  std::string report;
  for (int index : {0, 3, 9, 10, 14}) report += "sys" + std::to_string(index) + "=" + Text(OPAL_FileSysPath(index)) + "\n";
  report += "again9=" + Text(OPAL_FileSysPath(9)) + "\n";
  report += "content=" + Text(GetOSContentPathBase()) + "\n";
  report += "path10=" + Text(FileSystemPath(SYSPATH_CONTENT)) + "\n";
  report += "path3=" + Text(FileSystemPath(SYSPATH_TEMP)) + "\n";
  if (getenv("BREVIK_TEST_ALLPATHS")) {  // every system path, in table order
    for (int32_t row = 0; row < FileSystemPathCount(); row++) {
      SystemPath index = FileSystemPathByIndex(row);
      report += std::string(FileSystemPathName(index)) + "=" + Text(FileSystemPath(index)) + "\n";
    }
  }
  WriteWholeFile(out, report);
}

// ---- The parent side -----------------------------------------------------

using Env = std::map<std::string, std::string>;  // "" as a value unsets it

// Starts this program again with the environment changed as env says and
// returns the child's report, line by line as name -> value.
std::map<std::string, std::string> RunChild(const ScratchDir &dir, const Env &env) {
  std::string report = dir.Path("report.txt");
  unlink(report.c_str());
  Env changes = env;
  changes["BREVIK_TEST_REPORT"] = report;
  std::vector<std::string> strings;
  for (char **e = environ; *e; e++) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (!changes.count(name)) strings.push_back(entry);
  }
  for (const auto &[name, value] : changes)
    if (!value.empty()) strings.push_back(name + "=" + value);
  std::vector<char *> envp;
  for (auto &s : strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  EXPECT_GT(n, 0);
  exe[n > 0 ? n : 0] = 0;
  std::string filter = "--gtest_filter=ChildReport.Write";
  char *argv[] = {exe, filter.data(), nullptr};
  posix_spawn_file_actions_t quiet;  // the child's test output is not wanted
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  EXPECT_EQ(posix_spawn(&pid, exe, &quiet, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&quiet);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;

  std::map<std::string, std::string> values;
  std::string text = ReadWholeFile(report);
  EXPECT_FALSE(text.empty()) << "the child wrote no report";
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    size_t eq = line.find('=');
    values[line.substr(0, eq)] = line.substr(eq + 1);
    at = end + 1;
  }
  return values;
}

// The cases below that set the user's folders in this process see them only
// when no earlier case of the process resolved them (the platform keeps what
// it resolved first): each runs in a child process of its own.  True in that
// child; in the parent, runs the child and gives false.
bool InOwnProcess() {
  if (getenv("OPALPATH_OWN_PROCESS")) return true;
  const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
  RunTestInChild(std::string(t->test_suite_name()) + "." + t->name(), {"OPALPATH_OWN_PROCESS=1"});
  return false;
}

bool HaveUserDirTool() { return system("command -v xdg-user-dir >/dev/null 2>&1") == 0; }

// What xdg-user-dir itself answers for the given home and config folders.
std::string UserDirOracle(const std::string &home, const std::string &config) {
  std::string out = RunCommand("HOME='" + home + "' XDG_CONFIG_HOME='" + config + "' xdg-user-dir DOCUMENTS");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A settings line as the settings files hold them.
std::string Entry(const std::string &key, const std::string &name, const std::string &value) {
  return "\"" + key + "\" \"" + name + "\" \"" + value + "\"\n";
}

void WriteSettings(const std::string &root, const std::string &text) {
  std::string folder = root + "/TestVendor/TestApp";
  ASSERT_EQ(system(("mkdir -p '" + folder + "'").c_str()), 0);
  WriteWholeFile(folder + "/settings.conf", text);
}

class FoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.Path("home");
    ASSERT_EQ(mkdir(home_.c_str(), 0700), 0);
    base_ = {{"HOME", home_}, {"XDG_CONFIG_HOME", ""}, {"XDG_DATA_HOME", ""}, {"TMPDIR", ""},
             {"BREVIK_MACHINE_CONFIG", dir_.Path("etc")}, {"ORVAN_TEMP", ""}, {"ORVAN_CONTENT", ""}};
  }
  Env With(const Env &more) const {
    Env env = base_;
    for (const auto &[k, v] : more) env[k] = v;
    return env;
  }
  ScratchDir dir_{"folders"};
  std::string home_;
  Env base_;
};

TEST_F(FoldersTest, DefaultsFromAFreshEnvironment) {
  std::string config = dir_.Path("cfg");  // missing: made by the lookup
  auto r = RunChild(dir_, With({{"XDG_CONFIG_HOME", config}}));
  char exe[PATH_MAX];
  ASSERT_NE(realpath("/proc/self/exe", exe), nullptr);
  EXPECT_EQ(r["sys0"], exe);
  // "/tmp" is anyone's to write to: the user's own subfolder of it.
  std::string temp = "/tmp/orvan-" + std::to_string(geteuid());
  EXPECT_EQ(r["sys3"], temp);
  struct stat st;
  ASSERT_EQ(lstat(temp.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(r["sys9"], config + "/TestVendor");
  EXPECT_EQ(r["again9"], r["sys9"]);
  EXPECT_TRUE(IsDir(config));
  EXPECT_FALSE(IsDir(config + "/TestVendor"));  // the user folder itself is not made here
  EXPECT_EQ(r["sys10"], home_ + "/.local/share");
  std::string docs = HaveUserDirTool() ? UserDirOracle(home_, config) : home_ + "/Documents";
  EXPECT_EQ(r["sys14"], docs);
  EXPECT_TRUE(IsDir(docs));
  EXPECT_EQ(r["content"], "(null)");
  EXPECT_EQ(r["path10"], r["sys10"]);
}

TEST_F(FoldersTest, VariablesAndTrailingSeparators) {
  auto r = RunChild(dir_, With({{"TMPDIR", dir_.path() + "/scratch/"},
                                {"XDG_DATA_HOME", dir_.Path("data")}}));
  EXPECT_EQ(r["sys3"], dir_.path() + "/scratch");
  EXPECT_EQ(r["sys10"], dir_.Path("data"));
  // The variable of the system path wins over the platform default.
  r = RunChild(dir_, With({{"TMPDIR", "/"}, {"ORVAN_TEMP", dir_.Path("elsewhere")}}));
  EXPECT_EQ(r["sys3"], "/");  // the root keeps its "/"
  EXPECT_EQ(r["path3"], dir_.Path("elsewhere"));
}

// The documents folder the user named in the XDG user-dirs file.
TEST_F(FoldersTest, DocumentsFolderIsTheOneTheUserNamed) {
  if (!HaveUserDirTool()) GTEST_SKIP() << "xdg-user-dir is not installed (scripts/setup.sh installs it)";
  std::string config = dir_.Path("cfg");
  ASSERT_EQ(mkdir(config.c_str(), 0700), 0);
  WriteWholeFile(config + "/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/My Docs\"\n");
  auto r = RunChild(dir_, With({{"XDG_CONFIG_HOME", config}}));
  EXPECT_EQ(UserDirOracle(home_, config), home_ + "/My Docs");
  EXPECT_EQ(r["sys14"], home_ + "/My Docs");
  EXPECT_TRUE(IsDir(home_ + "/My Docs"));
}

TEST_F(FoldersTest, UserFolderFallsBackToHomeWhenNoConfigFolderCanBeMade) {
  WriteWholeFile(dir_.Path("file"), "not a folder");
  auto r = RunChild(dir_, With({{"XDG_CONFIG_HOME", dir_.Path("file") + "/cfg"}}));
  EXPECT_EQ(r["sys9"], home_);
}

TEST_F(FoldersTest, FolderKeyIsReadFromTheMachineFileAndMustNameAFolder) {
  std::string keyed = dir_.Path("keytemp");
  ASSERT_EQ(mkdir(keyed.c_str(), 0700), 0);
  std::string keyPath = "SOFTWARE\\TestVendor\\TestApp\\Folders";
  WriteSettings(dir_.Path("etc"), "# machine\n" + Entry(keyPath, "TempDir", keyed + "/"));
  Env env = With({{"BREVIK_TEST_TEMPKEY", "1"}, {"TMPDIR", dir_.Path("tmp")}});
  EXPECT_EQ(RunChild(dir_, env)["sys3"], keyed);

  // A value naming no folder is passed over, and the user's file does not count.
  WriteSettings(dir_.Path("etc"), Entry(keyPath, "tempdir", dir_.Path("missing")));
  std::string config = dir_.Path("cfg");
  WriteSettings(config, Entry(keyPath, "TempDir", keyed));
  env["XDG_CONFIG_HOME"] = config;
  EXPECT_EQ(RunChild(dir_, env)["sys3"], dir_.Path("tmp"));
}

TEST_F(FoldersTest, ContentBaseSetInOneProcessIsReadByTheNext) {
  if (!InOwnProcess()) return;
  std::string config = dir_.Path("cfg");
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  EXPECT_EQ(SetOSContentPathBase("/data/first"), 1);
  EXPECT_EQ(SetOSContentPathBase("/data/orvan content"), 1);
  unsetenv("XDG_CONFIG_HOME");

  std::string folder = config + "/TestVendor/TestApp";
  std::string text = ReadWholeFile(folder + "/settings.conf");
  EXPECT_EQ(text.find("/data/first"), std::string::npos);
  EXPECT_NE(text.find("/data/orvan content"), std::string::npos);
  EXPECT_EQ(RunCommand("ls -A '" + folder + "'"), "settings.conf\n");  // no temporary file left

  auto r = RunChild(dir_, With({{"XDG_CONFIG_HOME", config}}));
  EXPECT_EQ(r["content"], "/data/orvan content");
  EXPECT_EQ(r["path10"], "/data/orvan content");
}

TEST_F(FoldersTest, TemporaryFolderThatAnyoneMayWriteTo) {
  std::string shared = dir_.Path("shared");
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  std::string own = shared + "/orvan-" + std::to_string(geteuid());
  auto modeOf = [](const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (unsigned)(st.st_mode & 07777) : 0u;
  };
  Env env = With({{"TMPDIR", shared}});
  EXPECT_EQ(RunChild(dir_, env)["sys3"], own);
  EXPECT_EQ(modeOf(own), 0700u);

  // An own folder that others may read is narrowed.
  ASSERT_EQ(chmod(own.c_str(), 0755), 0);
  EXPECT_EQ(RunChild(dir_, env)["sys3"], own);
  EXPECT_EQ(modeOf(own), 0700u);

  // A link put there, or a folder of another user, is never used.
  ASSERT_EQ(rmdir(own.c_str()), 0);
  ASSERT_EQ(mkdir(dir_.Path("elsewhere").c_str(), 0700), 0);
  ASSERT_EQ(symlink(dir_.Path("elsewhere").c_str(), own.c_str()), 0);
  auto r = RunChild(dir_, env);
  EXPECT_EQ(r["sys3"], "(null)");
  EXPECT_EQ(r["path3"], "(null)");
  ASSERT_EQ(unlink(own.c_str()), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
    ASSERT_EQ(chown(own.c_str(), 65534, 65534), 0);
    EXPECT_EQ(RunChild(dir_, env)["sys3"], "(null)");
    ASSERT_EQ(rmdir(own.c_str()), 0);
  }
}

// Every system path as a fresh process resolves it, with the user's folder
// and others from their variables.
TEST_F(FoldersTest, EveryPathOfAChildProcess) {
  const std::string user = dir_.Path("made/for/user"), content = dir_.Path("content");
  const std::string docs = dir_.Path("docs"), temp = dir_.Path("t"), kits = dir_.Path("no/kits");
  ASSERT_EQ(mkdir(content.c_str(), 0700), 0);
  // The child is this program: readlink and dirname say where it is.
  std::string exe = RunCommand("readlink /proc/" + std::to_string(getpid()) + "/exe");
  exe.pop_back();
  std::string program = RunCommand("dirname '" + exe + "'");
  program.pop_back();
  struct Case {
    const char *name;
    std::string folder;
    bool made;  // true: must exist afterwards; false: must not
  } cases[] = {
      {"exename", exe, true},
      {"program", program, true},
      {"project", "(null)", false},
      {"user", user, true},
      {"prefs", user, true},
      {"logs", user, true},
      {"configs", user + "/Configs", true},
      {"scripts", user + "/Scripts", true},
      {"userkits", user + "/Kits", true},
      {"temp", temp, true},
      {"documents", docs, true},
      {"help", program + "/help", false},
      {"module", program + "/extra", false},
      {"resource", program + "/resrc", false},
      {"content", content, true},
      {"asset", content + "/Assets", false},
      {"kits", kits, false},
      {"sample", content + "/Samples", false},
      {"cloudcache", temp + "/CloudCacheAssets", false},
      {"usercontent", docs + "/Tavi Content", false},
  };
  std::set<std::string> existed;
  for (const Case &c : cases)
    if (!c.made && c.folder != "(null)" && IsDir(c.folder)) existed.insert(c.name);
  auto r = RunChild(dir_, With({{"BREVIK_TEST_ALLPATHS", "1"},
                                {"ORVAN_USER", user},
                                {"ORVAN_CONTENT", content},
                                {"ORVAN_DOCUMENTS", docs},
                                {"ORVAN_TEMP", temp},
                                {"ORVAN_KITS", kits},
                                {"ORVAN_EXENAME", "/ignored"},
                                {"ORVAN_PROGRAM", "/ignored"},
                                {"ORVAN_PROJECT", "/ignored"}}));
  for (const Case &c : cases) {
    EXPECT_EQ(r[c.name], c.folder) << c.name;
    if (c.folder != "(null)" && c.name != std::string("exename")) {
      // A folder the build put beside the program stays; the lookup makes no other.
      EXPECT_EQ(IsDir(c.folder), c.made || existed.count(c.name) > 0) << c.name;
    }
  }
}

// ---- Cases in one process: the content base is read again at every call ---

class ContentBaseTest : public FoldersTest {
 protected:
  void SetUp() override {
    FoldersTest::SetUp();
    config_ = dir_.Path("cfg");
    ASSERT_EQ(mkdir(config_.c_str(), 0700), 0);
    setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
    setenv("BREVIK_MACHINE_CONFIG", dir_.Path("etc").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("BREVIK_MACHINE_CONFIG");
  }
  std::string Content() { return Text(GetOSContentPathBase()); }
  std::string config_;
  const std::string key_ = "SOFTWARE\\TestVendor\\TestApp";
};

TEST_F(ContentBaseTest, UserSettingWinsOverMachineSettingOverOverrideFile) {
  if (!InOwnProcess()) return;
  WriteWholeFile(config_ + "/OrvanPathOverride.ini", "content = /from/override\n");
  EXPECT_EQ(Content(), "/from/override");
  WriteSettings(dir_.Path("etc"), Entry(key_, "ContentBasePref", "/from/machine"));
  EXPECT_EQ(Content(), "/from/machine");
  WriteSettings(config_, Entry("software\\testvendor\\testapp", "contentbasepref", "/from/user"));
  EXPECT_EQ(Content(), "/from/user");
  // A stored empty value is a value: it is returned, empty.
  WriteSettings(config_, Entry(key_, "ContentBasePref", ""));
  const char *empty = GetOSContentPathBase();
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(empty, "");
}

TEST_F(ContentBaseTest, OverrideFileLines) {
  if (!InOwnProcess()) return;
  struct Case {
    const char *text;
    const char *expected;
  } cases[] = {
      {"CONTENT = /ovr/a\n", "/ovr/a"},
      {"content\nContent   =   /ovr/b\n", "/ovr/b"},  // the key alone is ignored
      {"# note\ncontents = /x\nmycontent=/y\ncontent=/ovr/c\ncontent=/ovr/d\n", "/ovr/c"},
      {"content=\t/ovr/tab\r\nother\r\n", "/ovr/tab"},
      {"content /ovr/e", "/ovr/e"},
      {"content =   \n", "(null)"},
      {"", "(null)"},
  };
  for (const Case &c : cases) {
    WriteWholeFile(config_ + "/OrvanPathOverride.ini", c.text);
    EXPECT_EQ(Content(), c.expected) << c.text;
  }
  unlink((config_ + "/OrvanPathOverride.ini").c_str());
  EXPECT_EQ(Content(), "(null)");
}

TEST_F(ContentBaseTest, RewriteKeepsOtherLinesAndRefusesWhatCannotBeStored) {
  if (!InOwnProcess()) return;
  std::string folder = config_ + "/TestVendor/TestApp";
  std::string original = "# kept comment\n"
                         "\"half quoted\n" +
                         Entry(key_, "Other", "/x y") +
                         Entry("SOFTWARE\\TESTVENDOR\\TESTAPP", "CONTENTBASEPREF", "/old");
  WriteSettings(config_, original);
  ASSERT_EQ(chmod((folder + "/settings.conf").c_str(), 0640), 0);
  EXPECT_EQ(SetOSContentPathBase("/new\\folder\\"), 1);
  EXPECT_EQ(Content(), "/new\\folder\\");
  std::string text = ReadWholeFile(folder + "/settings.conf");
  std::string kept = "# kept comment\n\"half quoted\n" + Entry(key_, "Other", "/x y");
  EXPECT_EQ(text.rfind(kept, 0), 0u) << text;
  EXPECT_EQ(text.find("/old"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat((folder + "/settings.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  EXPECT_EQ(SetOSContentPathBase("/two\nlines"), 0);
  EXPECT_EQ(SetOSContentPathBase(nullptr), 0);
  EXPECT_EQ(ReadWholeFile(folder + "/settings.conf"), text);

  // A config folder that cannot be made: nothing stored.
  WriteWholeFile(dir_.Path("plain"), "x");
  setenv("XDG_CONFIG_HOME", dir_.Path("plain").c_str(), 1);
  EXPECT_EQ(SetOSContentPathBase("/somewhere"), 0);
}

void SetAndGet(void *) {
  SetOSContentPathBase("/swept/folder");
  GetOSContentPathBase();
}

TEST_F(ContentBaseTest, AllocationFailuresReleaseEverything) {
  if (!InOwnProcess()) return;
  EXPECT_GT(SweepAllocationFailures(SetAndGet, nullptr), 0);
  EXPECT_EQ(Content(), "/swept/folder");
}

TEST(OpalPath, EnvironmentAndAliases) {
  setenv("BREVIK_TEST_VALUE", "a b=c", 1);
  EXPECT_STREQ(OPAL_EnvVar("BREVIK_TEST_VALUE"), "a b=c");
  unsetenv("BREVIK_TEST_VALUE");
  EXPECT_EQ(OPAL_EnvVar("BREVIK_TEST_VALUE"), nullptr);
  EXPECT_EQ(OPAL_EnvVar(nullptr), nullptr);
  OPAL_InitOSPathAliases();
  OPAL_FreeOSPathAliases();
  EXPECT_EQ(OPAL_FileSysPath(-1), nullptr);
  EXPECT_EQ(OPAL_FileSysPath(SYSPATH_COUNT), nullptr);
  EXPECT_EQ(OPAL_FileSysPath(SYSPATH_KITS), nullptr);  // no platform default
}

TEST(SystemPaths, TableSettersAndKeys) {
  EXPECT_STREQ(FileSystemPathName(SYSPATH_USERCONTENT), "usercontent");
  EXPECT_STREQ(FileSystemPathName(SYSPATH_DOCUMENTS), "documents");
  EXPECT_EQ(FileSystemPathName(4), nullptr);
  EXPECT_EQ(FileSystemPath(SYSPATH_PROJECT), nullptr);
  EXPECT_EQ(FileSystemPath(21), nullptr);

  ScratchDir dir("syspath");
  FileSetSystemPath(SYSPATH_KITS, dir.path().c_str());
  EXPECT_EQ(Text(FileSystemPath(SYSPATH_KITS)), dir.path());
  FileSetSystemPath(SYSPATH_KITS, "relative/folder");  // refused: the value stays
  FileSetSystemPath(SYSPATH_KITS, dir.Path("missing").c_str());
  EXPECT_EQ(Text(FileSystemPath(SYSPATH_KITS)), dir.path());
  FileSetSystemPath(SYSPATH_EXENAME, dir.path().c_str());  // not settable
  // A reset computes it again: the variable, taken unchanged and not made.
  setenv("ORVAN_KITS", dir.Path("no/such/kits").c_str(), 1);
  FileSetSystemPath(SYSPATH_KITS, "");
  EXPECT_EQ(Text(FileSystemPath(SYSPATH_KITS)), dir.Path("no/such/kits"));
  EXPECT_FALSE(IsDir(dir.Path("no")));
  unsetenv("ORVAN_KITS");
  FileSetSystemPath(SYSPATH_KITS, "");

  FileSetRegistryKey(SYSPATH_USER, kTempKey);
  EXPECT_STREQ(FileGetRegistryKey(SYSPATH_USER), kTempKey);
  FileSetRegistryKey(SYSPATH_USER, nullptr);
  EXPECT_EQ(FileGetRegistryKey(SYSPATH_USER), nullptr);
  FileSetRegistryKey(SYSPATH_PROGRAM, kTempKey);  // only 3 to 20 keep a key
  EXPECT_EQ(FileGetRegistryKey(SYSPATH_PROGRAM), nullptr);
}

TEST(SystemPaths, TableOrderNamesAndIndexes) {
  const char *rows[] = {"program", "exename", "project",  "temp",      "resource",
                        "module",  "prefs",   "help",     "user",      "content",
                        "asset",   "configs", "scripts",  "documents", "kits",
                        "userkits", "sample", "logs",     "cloudcache", "usercontent"};
  ASSERT_EQ(FileSystemPathCount(), 20);
  for (int32_t row = 0; row < 20; row++) {
    SystemPath index = FileSystemPathByIndex(row);
    EXPECT_STREQ(FileSystemPathName(index), rows[row]) << row;
    EXPECT_EQ(FileSystemPathIndex(rows[row]), index);
  }
  EXPECT_EQ(FileSystemPathByIndex(20), -1);
  EXPECT_EQ(FileSystemPathByIndex(-1), -1);

  struct Lookup {
    const char *name;
    SystemPath index;
  } lookups[] = {{"KITS", 15}, {"UserContent", 20}, {"12", 12}, {" \t-3", -3},
                 {"nope", -1}, {"", -1},           {nullptr, -1}};
  for (const Lookup &l : lookups) EXPECT_EQ(FileSystemPathIndex(l.name), l.index) << Text(l.name);

  for (SystemPath i = -1; i <= 21; i++) {
    bool named = i >= 0 && i <= 20 && i != 4;
    EXPECT_EQ(FileSystemPathCanBeReset(i), named && i >= 3) << i;
    EXPECT_EQ(FileSystemPathCanBeAliased(i), named && (i == 1 || i >= 3)) << i;
  }
}

// The application's answers, asked after the variable and before the
// platform; shut-down frees the stored values but keeps the callback.
int gAskedForSample = 0;
const char *AppPaths(SystemPath index, DString *scratch) {
  if (index == SYSPATH_SAMPLE) {
    gAskedForSample++;
    DSprintf(scratch, "/from/app/%d", gAskedForSample);
    return DStringString(scratch);
  }
  if (index == SYSPATH_ASSET) return FileSystemPath(SYSPATH_ASSET);  // itself: none
  return nullptr;
}

TEST(SystemPaths, ApplicationPathsProjectAndShutdown) {
  ScratchDir dir("apppaths");
  setenv("ORVAN_CONTENT", dir.path().c_str(), 1);
  FileSetSystemPath(SYSPATH_CONTENT, "");
  FileSetSystemPath(SYSPATH_SAMPLE, "");
  FileSetSystemPath(SYSPATH_ASSET, "");
  FileSetAppPaths(AppPaths);
  ASSERT_EQ(NFileStartup(), 1);
  EXPECT_EQ(Text(FileSystemPath(SYSPATH_SAMPLE)), "/from/app/1");
  EXPECT_EQ(Text(FileSystemPath(SYSPATH_SAMPLE)), "/from/app/1");  // kept
  EXPECT_EQ(Text(FileSystemPath(SYSPATH_ASSET)), dir.path() + "/Assets");
  setenv("ORVAN_SAMPLE", "/from/variable", 1);
  FileSetSystemPath(SYSPATH_SAMPLE, "");
  EXPECT_EQ(Text(FileSystemPath(SYSPATH_SAMPLE)), "/from/variable");
  unsetenv("ORVAN_SAMPLE");
  FileSetSystemPath(SYSPATH_SAMPLE, dir.path().c_str());

  // The project folder: set without checks, never computed.
  EXPECT_EQ(Text(FileSetProjectDir("/no/such/project")), "/no/such/project");
  EXPECT_EQ(Text(FileSystemPath(SYSPATH_PROJECT)), "/no/such/project");
  EXPECT_EQ(Text(FileSystemDefaultIO(1)), "/no/such/project");
  EXPECT_EQ(Text(FileSystemDefaultIO(0)), "/no/such/project");
  EXPECT_EQ(FileSetProjectDir(nullptr), nullptr);
  EXPECT_EQ(Text(FileSystemDefaultIO(1)), dir.path() + "/Assets");
  FileSetSystemPath(SYSPATH_DOCUMENTS, dir.path().c_str());
  EXPECT_EQ(Text(FileSystemDefaultIO(0)), dir.path());

  NFileShutdown();  // every stored value goes; the callback stays
  EXPECT_EQ(Text(FileSystemPath(SYSPATH_SAMPLE)), "/from/app/2");
  FileSetAppPaths(nullptr);
  FileSetSystemPath(SYSPATH_SAMPLE, "");
  FileSetSystemPath(SYSPATH_ASSET, "");
  FileSetSystemPath(SYSPATH_CONTENT, "");
  FileSetSystemPath(SYSPATH_DOCUMENTS, "");
  unsetenv("ORVAN_CONTENT");
  EXPECT_EQ(LowLevelPathAliasStartup(), 1);
  LowLevelPathAliasShutdown();
}

// Engine code for the sweep: a failure while a derived folder is computed
// keeps nothing and leaves the index computable.
std::string gSweptUser;
void ResetSwept() {
  for (SystemPath i : {SYSPATH_USER, SYSPATH_CONFIGS, SYSPATH_SCRIPTS, SYSPATH_USERKITS})
    FileSetSystemPath(i, "");
}
void ComputeDerived(void *) {
  CkptArm0(1, ResetSwept);
  FileSetSystemPath(SYSPATH_USER, gSweptUser.c_str());
  FileSystemPath(SYSPATH_CONFIGS);
  FileSystemPath(SYSPATH_USERKITS);
}

TEST(SystemPaths, AllocationFailuresKeepNothing) {
  ScratchDir dir("sweptpaths");
  gSweptUser = dir.path();
  EXPECT_GT(SweepAllocationFailures(ComputeDerived, nullptr), 0);
  FileSetSystemPath(SYSPATH_USER, dir.path().c_str());
  EXPECT_EQ(Text(FileSystemPath(SYSPATH_SCRIPTS)), dir.path() + "/Scripts");
  EXPECT_TRUE(IsDir(dir.path() + "/Configs"));
  ResetSwept();
}

}  // namespace
