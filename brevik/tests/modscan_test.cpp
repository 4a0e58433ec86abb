// Plug-in modules found by scanning the module folder, and the scan cache
// that lets a later start list their servers without loading them.  The
// folder holds the real test modules alpha and beta (beta with a helper
// library it finds through RUNPATH $ORIGIN/lib), a text file named x.so, a
// text file named y.kx and an ELF image named z.pdb.  What is loaded is read
// from /proc/self/maps: every test copies the modules to a folder of its
// own, so their mappings are its own.  A module stays loaded once entered,
// so the first start of the main test runs as a process of its own (this
// program again, with MODSCAN_ROOT set); the program is a process of its
// own anyway for its HOME.
#include <brevik/afile.h>
#include <brevik/ckpt.h>
#include <brevik/config.h>
#include <brevik/db.h>
#include <brevik/gstring.h>
#include <brevik/log.h>
#include <brevik/mt.h>
#include <brevik/plug.h>
#include <brevik/xcom.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "dbcapture.h"
#include "faultinject.h"
#include "scanmodule.h"
#include "scansupport.h"
#include "testfiles.h"

namespace {

namespace fs = std::filesystem;

int32_t Start() {
  static ScratchDir home("modscan-home");
  setenv("HOME", home.path().c_str(), 1);
  for (const char *name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "ORVAN_USER", "ORVAN_PREFS", "ORVAN_CONTENT",
                           "ORVAN_CONFIGS", "ORVAN_SCRIPTS", "ORVAN_USERKITS", "ORVAN_KITS", "ORVAN_RESOURCE"})
    unsetenv(name);
  GStringPair("appVendor", "Velmont");
  GStringPair("appName", "Kaleidora");
  return MTStartup();
}
void Stop() { MTShutdown(); }
::testing::Environment *const gEnv = AddStartedEnvironment(Start, Stop, true);

std::string Built(const char *name) { return BuiltModule(name); }
std::set<std::string> Mapped(const std::string &folder) { return MappedBelow(folder); }

using Names = std::set<std::string>;

std::vector<std::string> ServerNames(const char *cls) {
  std::vector<std::string> names;
  for (int i = 0; i < HostNumServers(cls); i++)
    names.push_back(ServerName(ServerByIndex(cls, i)));
  return names;
}

// A server's tags as "name=value" in order.
std::vector<std::string> Tags(Server *server) {
  std::vector<std::string> tags;
  for (int i = 0, n = ServerTagCount(server); i < n; i++) {
    const char *name = nullptr;
    const char *value = ServerTagByIndex(server, i, &name);
    tags.push_back(std::string(name ? name : "?") + "=" + (value ? value : "?"));
  }
  return tags;
}

Server *Thing(const char *name) { return HostLookupServer("scanthing", name, 0); }

ConfigParm *CacheParm(const char *path) { return ConfigFindParm(nullptr, path); }

std::vector<std::string> AutoScan() {
  std::vector<std::string> entries;
  ConfigParm *parm = CacheParm("Extensions64/AutoScan");
  for (int i = 0; i < ConfigListCount(nullptr, parm); i++) {
    const char *text = ConfigRawGet(ConfigListByIndex(nullptr, parm, i));
    entries.push_back(text ? text : "");
  }
  return entries;
}

// A module folder and a database folder of its own; the host started and
// stopped on them.
class Scan : public ::testing::Test {
 protected:
  explicit Scan(const char *root = nullptr) : dir_("modscan") {
    root_ = fs::canonical(root ? root : dir_.path()).string();
    mods_ = root_ + "/mods";
    prefs_ = root_ + "/prefs";
  }
  void SetUp() override {
    if (root_.rfind(fs::canonical(dir_.path()).string(), 0) == 0) {
      PopulateModuleFolder(mods_);
      fs::create_directories(prefs_);
    }
  }

  // Starts the host on the folders and enables the configuration (which
  // reads the scan cache).
  void StartHost() { ASSERT_EQ(StartScanHost(mods_, prefs_), 1); }
  void StopHost(bool save = true) { StopScanHost(save); }

  // Gives the module folder a later date.
  void TouchModuleFolder(int seconds = 10) {
    struct stat st;
    ASSERT_EQ(stat(mods_.c_str(), &st), 0);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    times[1].tv_sec += seconds;
    ASSERT_EQ(utimensat(AT_FDCWD, mods_.c_str(), times, 0), 0);
  }

  ScratchDir dir_;
  std::string root_, mods_, prefs_;
};

// The first start: the servers of what the scan found, and what it mapped.
void CheckFirstStart(const std::string &mods) {
  EXPECT_EQ(AutoScan(), std::vector<std::string>{"module:"});
  ConfigAtom *init = ConfigFindAtom(nullptr, CacheParm("Extensions64/Init"), 0);
  EXPECT_STREQ(ConfigRawGet(init), "1");
  EXPECT_EQ(Mapped(mods), (Names{"alpha.kx", "beta.so", "lib/libscanhelper.so"}));

  EXPECT_EQ(ServerNames("scanthing"), (std::vector<std::string>{"alphaThing", "beta spaced", "betaThing"}));
  Server *loader = HostLookupServer("loader2", "alphaLoader", 0);
  ASSERT_NE(loader, nullptr);
  EXPECT_STREQ(ServerModule(loader), "alpha.kx");
  EXPECT_STREQ(ServerModule(Thing("betaThing")), "beta.so");
  // Tags are read from an instance on first use (the first of a name
  // counts); the module is loaded.
  EXPECT_EQ(Tags(Thing("betaThing")), (std::vector<std::string>{"thing.kind=beta", "helper=" SCANHELPER_TEXT}));
  EXPECT_STREQ(ServerUserName(loader), "Alpha Loader");
  // "beta spaced" is left unread: the cache must still get its tags.
  EXPECT_EQ(Mapped(mods), (Names{"alpha.kx", "beta.so", "lib/libscanhelper.so"}));
}

// ---- The first start in a process of its own ----------------------------------

class ChildScan : public Scan {
 protected:
  ChildScan() : Scan(getenv("MODSCAN_ROOT") ? getenv("MODSCAN_ROOT") : ".") {}
};

TEST_F(ChildScan, FirstStart) {
  if (!getenv("MODSCAN_ROOT"))
    GTEST_SKIP() << "the first start of Scan.SecondStartMapsNoModuleUntilOneIsNeeded";
  StartHost();
  CheckFirstStart(mods_);
  StopHost();
}

// ---- Starts and the cache -------------------------------------------------------

std::string Quote(const std::string &s) { return "'" + s + "'"; }

std::string SelfPath() { return fs::read_symlink("/proc/self/exe").string(); }

KxResult TakeThingName(void *data, LoadJob *job) {
  XObject object = LoaderLoadObject();
  if (!object)
    return job->result;
  *static_cast<std::string *>(data) = ThingName(object);
  XObjectRelease(object);
  return 0;
}

// Whether the process holds a copy of beta's helper library already (from
// another case's folder): the loader then takes that one for beta, by its name.
bool HelperLoaded() {
  for (const std::string &path : MappedBelow(""))
    if (path.size() >= 16 && path.compare(path.size() - 16, 16, "libscanhelper.so") == 0)
      return true;
  return false;
}

TEST_F(Scan, SecondStartMapsNoModuleUntilOneIsNeeded) {
  const bool helperLoaded = HelperLoaded();
  std::string out = RunCommand("MODSCAN_ROOT=" + Quote(root_) + " " + Quote(SelfPath()) +
                               " --gtest_filter=ChildScan.FirstStart 2>&1");
  ASSERT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  ASSERT_TRUE(fs::exists(prefs_ + "/KALEIDORA1804.CFG")) << out;
  EXPECT_EQ(Mapped(mods_), Names{});

  StartHost();
  EXPECT_EQ(Mapped(mods_), Names{});
  EXPECT_EQ(ServerNames("scanthing"), (std::vector<std::string>{"alphaThing", "beta spaced", "betaThing"}));
  Server *alpha = Thing("alphaThing");
  ASSERT_NE(alpha, nullptr);
  EXPECT_STREQ(ServerModule(alpha), "alpha.kx");
  // Tags come from the cache, byte for byte.
  EXPECT_EQ(Tags(alpha), (std::vector<std::string>{"thing.kind=alpha", "server.username=" SCANMODULE_ALPHA_USERNAME,
                                                   "note=" SCANMODULE_ALPHA_NOTE}));
  EXPECT_EQ(Tags(Thing("betaThing")), (std::vector<std::string>{"thing.kind=beta", "helper=" SCANHELPER_TEXT}));
  EXPECT_EQ(Tags(Thing("beta spaced")), std::vector<std::string>{"thing.kind=spaced"});
  Server *loader = HostLookupServer("loader2", "alphaLoader", 0);
  ASSERT_NE(loader, nullptr);
  EXPECT_STREQ(ServerUserName(loader), "Alpha Loader");
  EXPECT_EQ(Mapped(mods_), Names{});

  // A file of the loader's class: the loader's tags let it be asked, which
  // enters alpha, and alpha alone.
  std::string file = root_ + "/doc.alp";
  WriteWholeFile(file, "ALPHread by alpha\n");
  std::string name;
  EXPECT_EQ(LoaderFind(file.c_str(), "scandoc", TakeThingName, &name, nullptr), 1);
  EXPECT_EQ(name, "read by alpha");
  EXPECT_EQ(Mapped(mods_), Names{"alpha.kx"});

  // beta is entered when one of its servers is; it finds its helper.
  XObject beta = nullptr;
  ASSERT_EQ(ServerAllocateErr(Thing("betaThing"), &beta), 0);
  EXPECT_EQ(ThingName(beta), "betaThing");
  EXPECT_EQ(ThingGlobals(beta), 1);  // the instance was handed its "global"
  EXPECT_EQ(Tags(Thing("betaThing")), (std::vector<std::string>{"thing.kind=beta", "helper=" SCANHELPER_TEXT}));
  XObjectRelease(beta);
  Names entered{"alpha.kx", "beta.so"};
  if (!helperLoaded)
    entered.insert("lib/libscanhelper.so");
  EXPECT_EQ(Mapped(mods_), entered);
  XObject thing = nullptr;
  ASSERT_EQ(ServerAllocateErr(alpha, &thing), 0);
  EXPECT_EQ(ThingGlobals(thing), 1);  // alpha's module object took its "global" once
  XObjectRelease(thing);
  StopHost();
}

// Probes whether a start scanned the folder: a scan has loaded beta.
int32_t AddBeta(const std::string &mods) { return HostAddModule((mods + "/beta.so").c_str(), nullptr, 0); }

TEST_F(Scan, ChangedFoldersAreScannedAgain) {
  // A first start scans and saves; each change is followed by a start and
  // its probe (-2: the start scanned the folder).
  StartHost();
  StopHost();
  DbCapture lines(2);
  StartHost();
  EXPECT_EQ(AddBeta(mods_), 2) << "an unchanged folder is not scanned";
  EXPECT_FALSE(lines.contains("AutoScan value"));
  StopHost();

  TouchModuleFolder();
  StartHost();
  EXPECT_EQ(AddBeta(mods_), -2) << "a folder with another date is scanned";
  StopHost();

  // An entry that names no folder: scanned at every start.
  StartHost();
  ConfigSet(ConfigListAppend(nullptr, CacheParm("Extensions64/AutoScan")), "/no/such/folder");
  StopHost();
  lines.clear();
  StartHost();
  EXPECT_EQ(AddBeta(mods_), -2);
  EXPECT_TRUE(lines.contains("AutoScan value /no/such/folder @ {")) << lines.text();
  ConfigAtom *bad = ConfigListByIndex(nullptr, CacheParm("Extensions64/AutoScan"), 1);
  ASSERT_STREQ(ConfigRawGet(bad), "/no/such/folder");
  ASSERT_EQ(ConfigRemValue(bad), 1);
  StopHost();
  StartHost();
  EXPECT_EQ(AddBeta(mods_), 2) << "the entry is gone and the folder dated again";
  // A dated folder that is no longer listed.
  ConfigSet(ConfigAddHash(nullptr, CacheParm("Extensions64/ScanTime"), "/dropped/folder"), "2020.01.01 00:00:00");
  StopHost();
  StartHost();
  EXPECT_EQ(AddBeta(mods_), -2);
  EXPECT_EQ(ConfigHashCount(nullptr, CacheParm("Extensions64/ScanTime")), 1);
  StopHost();

  // Safe mode scans nothing, however much the folder changed.
  TouchModuleFolder(20);
  ConfigSetSafeMode(1);
  StartHost();
  EXPECT_EQ(HostNumServers("scanthing"), 0);
  EXPECT_EQ(AddBeta(mods_), 2);
  StopHost(false);
  ConfigSetSafeMode(0);
}

TEST_F(Scan, DirectServersSurviveARescan) {
  ScratchDir other("modscan-direct");
  std::string direct = fs::canonical(other.path()).string() + "/alpha.kx";
  fs::copy_file(Built("scanalpha.so"), direct);
  fs::remove(mods_ + "/alpha.kx");
  fs::remove(mods_ + "/z.pdb");

  StartHost();
  static std::vector<std::pair<std::string, uint32_t>> added;
  added.clear();
  EXPECT_EQ(HostAddModule(direct.c_str(), [](Server *s, uint32_t flags) { added.push_back({ServerName(s), flags}); }, 1),
            2);
  EXPECT_EQ(added, (std::vector<std::pair<std::string, uint32_t>>{{"alphaLoader", HOST_MODSERVER_DIRECT},
                                                                  {"alphaThing", HOST_MODSERVER_DIRECT}}));
  EXPECT_STREQ(ServerModule(Thing("alphaThing")), direct.c_str());  // outside the folder: as given
  StopHost();

  // beta goes: the folder changes, its cached servers are ignored and the
  // scan finds none; the direct servers stay, with their tags.
  fs::remove(mods_ + "/beta.so");
  TouchModuleFolder();
  StartHost();
  EXPECT_EQ(ServerNames("scanthing"), std::vector<std::string>{"alphaThing"});
  EXPECT_STREQ(ServerModule(Thing("alphaThing")), direct.c_str());
  EXPECT_STREQ(ServerGetInfoTag(Thing("alphaThing"), "thing.kind"), "alpha");
  StopHost();
  StartHost();
  EXPECT_EQ(ServerNames("scanthing"), std::vector<std::string>{"alphaThing"});
  StopHost();
}

TEST_F(Scan, ACachedModuleWhoseFileIsGone) {
  StartHost();
  StopHost();
  // The file goes but the folder keeps its date: the cache still holds.
  struct stat st;
  ASSERT_EQ(stat(mods_.c_str(), &st), 0);
  fs::remove(mods_ + "/beta.so");
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, mods_.c_str(), times, 0), 0);

  DbCapture lines(1);
  StartHost();
  Server *beta = Thing("betaThing");
  ASSERT_NE(beta, nullptr);
  XObject instance = nullptr;
  EXPECT_EQ(ServerAllocateErr(beta, &instance), HOST_E_MODULEENTER);
  EXPECT_EQ(instance, nullptr);
  EXPECT_TRUE(lines.contains("could not load module beta.so\n")) << lines.text();
  EXPECT_STREQ(ServerGetInfoTag(beta, "thing.kind"), "beta");  // the cached tags stay
  StopHost();
}

TEST_F(Scan, HostAddModuleResults) {
  fs::copy_file(Built("nullentry.so"), mods_ + "/null.so");
  fs::copy_file(Built("noentry.so"), mods_ + "/none.so");
  ASSERT_EQ(LogStartup(), 1);
  LogSubSystem plugins = LogRegisterSubSystem("Plug-in");
  ASSERT_NE(plugins, nullptr);
  StartHost();  // a first start: the scan loads alpha and beta
  EXPECT_STREQ(HostPathGet(), mods_.c_str());

  DbCapture lines(1);
  EXPECT_EQ(HostAddModule(nullptr, nullptr, 0), -3);
  EXPECT_EQ(HostAddModule("", nullptr, 0), -3);
  EXPECT_EQ(HostAddModule((mods_ + "/alpha.kx").c_str(), nullptr, 0), -2);
  EXPECT_EQ(HostAddModule("alpha.kx", nullptr, 0), -2);  // the same record, relative to the folder
  for (const char *name : {"x.so", "y.kx", "none.so", "missing.so"}) {
    lines.clear();
    EXPECT_EQ(HostAddModule(name, nullptr, 0), -1) << name;
    EXPECT_TRUE(lines.contains((std::string("could not load module ") + name + "\n").c_str())) << lines.text();
  }
  // A module whose entry gives no object: the "Plug-in" log says so.
  EXPECT_EQ(HostAddModule("null.so", nullptr, 0), -1);
  uint32_t n = LogSubSystemEntryCount(plugins);
  ASSERT_GT(n, 0u);
  EXPECT_STREQ(LogEntryMessage(LogSubSystemPeekEntryByIndex(plugins, n - 1)), "Plug-in not found: null.so");

  // A module unloaded is entered again by its next allocation.
  Server *alpha = Thing("alphaThing");
  ASSERT_NE(ServerUnloadModule(alpha), nullptr);
  XObject thing = nullptr;
  ASSERT_EQ(ServerAllocateErr(alpha, &thing), 0);
  EXPECT_EQ(ThingName(thing), "alphaThing");
  XObjectRelease(thing);
  EXPECT_EQ(HostAddModule("alpha.kx", nullptr, 0), -2);

  HostPathSet("/elsewhere");
  EXPECT_STREQ(HostPathGet(), "/elsewhere");
  StopHost(false);
  LogShutdown();
}

}  // namespace
