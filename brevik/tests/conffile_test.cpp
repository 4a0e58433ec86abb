// Configuration files: the reader's handling of the file format, basis
// folders with their ".cfg" files and kits, the kit conditions, "nokit",
// the "kit_<name>:" aliases, safe mode, the database file (revert, reset,
// atomic saves), exports that add to a file, and direct levels.
//
// Files are written here by hand, as users and kit authors write them; the
// files the database writes are read back by the database and checked by
// xmllint.
#include <brevik/afile.h>
#include <brevik/ckpt.h>
#include <brevik/config.h>
#include <brevik/db.h>
#include <brevik/dstring.h>
#include <brevik/gstring.h>
#include <brevik/opalfile.h>
#include <brevik/syspath.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dbcapture.h"
#include "faultinject.h"
#include "testfiles.h"

namespace {

const char kHead[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

std::string Raw(ConfigAtom *node) {
  if (!node)
    return "<none>";
  const char *text = ConfigRawGet(node);
  return text ? text : "<null>";
}

void MakeDir(const std::string &path) {
  KxResult made = FileMakeDir(path.c_str());
  ASSERT_TRUE(made == 0 || made == KXe_ALREADYREGISTERED) << path;
}

// A database in a scratch folder, with the standard folders of a first run
// moved below it through their environment overrides.
class ConfigFiles : public ::testing::Test {
 protected:
  ScratchDir dir{"conffile"};
  std::string db;

  void SetUp() override {
    EnsureCkptBlock();
    static bool named = false;  // a pair is set once
    if (!named) {
      GStringPair("appVendor", "Velmont");
      GStringPair("appName", "Kaleidora");
      named = true;
    }
    for (const char *name : {"RESOURCE", "MODULE", "USER", "CONFIGS", "SCRIPTS", "USERKITS", "CONTENT", "KITS"}) {
      std::string folder = dir.Path(name);
      MakeDir(folder);
      setenv((std::string("ORVAN_") + name).c_str(), folder.c_str(), 1);
    }
    db = dir.Path("USER/KALEIDORA1804.CFG");
  }
  void TearDown() override {
    ConfigSetSafeMode(0);
    for (const char *name : {"RESOURCE", "MODULE", "USER", "CONFIGS", "SCRIPTS", "USERKITS", "CONTENT", "KITS"})
      unsetenv((std::string("ORVAN_") + name).c_str());
  }

  // Names the database (in "user:") and starts.
  void Start() {
    ConfigSetDatabase("Kaleidora", "1804", dir.Path("USER").c_str());
    ASSERT_EQ(ConfigStartup(), 1);
    ConfigMasterEnable();
  }
  void Write(const std::string &relative, const std::string &body) {
    std::string path = dir.Path(relative.c_str());
    MakeDir(path.substr(0, path.rfind('/')));
    WriteWholeFile(path, kHead + body);
  }
};

// ---- The file format -------------------------------------------------------------------

TEST_F(ConfigFiles, TheReaderTakesWhatTheFormatSaysAndSkipsTheRest) {
  Write("CONFIGS/format.cfg",
        "<!-- a comment -->\n"
        "<configuration>\n"
        "  <atom type=\"ByVal\" val=\"1\"/>\n"
        "  <ATOM Type=\"byText\">1</ATOM>\n"                          // names in any case
        "  <atom type=\"A\">text<atom type=\"B\">2</atom></atom>\n"  // children win over text
        "  <atom type=\"C\" val=\"kept\">\n    <atom type=\"D\">x</atom>\n  </atom>\n"
        "  <hash type=\"H\"><atom type=\"Lost\">1</atom></hash>\n"    // no key: skipped whole
        "  <hash type=\"H\" key=\"k\">v &amp; &lt;w&gt; &#233;<![CDATA[ <raw> ]]></hash>\n"
        "  <atom val=\"no type\"/>\n"
        "  <list type=\"L\">1</list><list type=\"L\">2</list>\n"
        "  <unknown><atom type=\"Inner\">1</atom></unknown>\n"
        "  <kit>ignored</kit><and>app32</and>\n"
        "  <atom type=\"Nest\"><import>/nowhere</import><nokit>x</nokit></atom>\n"
        "  <atom type=\"Empty\"></atom>\n"
        "  <atom type=\"Nothing\"/>\n"
        "</configuration>\n");
  Write("other/wrong.cfg", "<configuration><atom type=\"Wrong\">an atom where code has a list</atom>"
                          "<list type=\"Wrong\">listed</list></configuration>");
  Write("CONFIGS/latin.cfg",
        "<configuration><atom type=\"Latin\">caf\xe9</atom></configuration>");
  std::string latin = ReadWholeFile(dir.Path("CONFIGS/latin.cfg"));
  latin.replace(latin.find("UTF-8"), 5, "windows-1252");
  WriteWholeFile(dir.Path("CONFIGS/latin.cfg"), latin);
  Write("CONFIGS/noroot.cfg", "<other><atom type=\"NoRoot\">1</atom></other>");
  Write("CONFIGS/rejected.cfg", "<configuration and=\"app32\"><atom type=\"Rejected\">1</atom></configuration>");

  DbCapture log(2);
  Start();
  ConfigParm *wrong = ConfigAddParm(nullptr, "Wrong", CONFIG_LIST, "s");
  ASSERT_EQ(ConfigBasisAdd(dir.Path("other/wrong.cfg").c_str()), 1);
  ASSERT_EQ(ConfigListCount(nullptr, wrong), 1);
  EXPECT_EQ(Raw(ConfigListByIndex(nullptr, wrong, 0)), "listed");
  auto atom = [](const char *name) {
    ConfigParm *parm = ConfigAddParm(nullptr, name, CONFIG_ATOM, "s");
    return parm ? ConfigFindAtom(nullptr, parm, 0) : nullptr;
  };
  EXPECT_EQ(Raw(atom("ByVal")), "1");
  EXPECT_EQ(Raw(atom("ByText")), "1");
  ConfigParm *a = ConfigAddParm(nullptr, "A", CONFIG_ATOM, nullptr);
  ConfigParm *b = ConfigAddParm(a, "B", CONFIG_ATOM, "s");
  EXPECT_EQ(Raw(ConfigFindAtom(nullptr, a, 0)), "<null>");
  EXPECT_EQ(Raw(ConfigFindAtom(nullptr, b, 0)), "2");
  ConfigParm *c = ConfigAddParm(nullptr, "C", CONFIG_ATOM, nullptr);
  ConfigParm *d = ConfigAddParm(c, "D", CONFIG_ATOM, "s");
  EXPECT_EQ(Raw(ConfigFindAtom(nullptr, c, 0)), "kept");
  EXPECT_EQ(Raw(ConfigFindAtom(nullptr, d, 0)), "x");
  ConfigParm *h = ConfigAddParm(nullptr, "H", CONFIG_HASH, "ss");
  ConfigAddParm(h, "Lost", CONFIG_ATOM, "s");
  ASSERT_EQ(ConfigHashCount(nullptr, h), 1);
  EXPECT_EQ(Raw(ConfigFindHash(nullptr, h, "k")), "v & <w> \xc3\xa9 <raw> ");
  ConfigParm *l = ConfigAddParm(nullptr, "L", CONFIG_LIST, "s");
  EXPECT_EQ(ConfigListCount(nullptr, l), 2);
  EXPECT_EQ(Raw(atom("Inner")), "<none>");
  EXPECT_EQ(Raw(atom("Empty")), "");
  EXPECT_EQ(Raw(atom("Nothing")), "<null>");
  EXPECT_EQ(Raw(atom("Latin")), "caf\xc3\xa9");  // read as UTF-8 whatever the file's encoding
  EXPECT_EQ(Raw(atom("NoRoot")), "<none>");
  EXPECT_EQ(Raw(atom("Rejected")), "<none>");
  EXPECT_TRUE(log.contains("expected ATOM parm: Wrong"));
  EXPECT_TRUE(log.contains(("error parsing " + dir.Path("other/wrong.cfg")).c_str()));
  EXPECT_FALSE(log.contains("/nowhere"));  // "import" counts only at the root
  ConfigShutdown();
}

TEST_F(ConfigFiles, ImportsResolveAliasesEnvironmentAndTheImportingFolder) {
  Write("CONFIGS/main.cfg",
        "<configuration><import>beside.cfg</import><import>%CONFTEST_FOLDER%/env.cfg</import>"
        "<import>%CONFTEST_UNSET%/x.cfg</import><import>resource:res.cfg</import>"
        "<import>" + dir.Path("SCRIPTS") + "/</import></configuration>");
  Write("CONFIGS/beside.cfg", "<configuration><atom type=\"Beside\">1</atom></configuration>");
  Write("other/env.cfg", "<configuration><atom type=\"Env\">2</atom></configuration>");
  Write("RESOURCE/res.cfg", "<configuration><atom type=\"Res\">3</atom></configuration>");
  Write("SCRIPTS/folder.cfg", "<configuration><atom type=\"Folder\">4</atom></configuration>");
  Write("SCRIPTS/notes.txt", "not read");
  setenv("CONFTEST_FOLDER", dir.Path("other").c_str(), 1);
  unsetenv("CONFTEST_UNSET");
  DbCapture log(2);
  Start();
  for (auto [name, value] : {std::pair{"Beside", "1"}, {"Env", "2"}, {"Res", "3"}, {"Folder", "4"}})
    EXPECT_EQ(Raw(ConfigFindAtom(nullptr, ConfigAddParm(nullptr, name, CONFIG_ATOM, "s"), 0)), value) << name;
  EXPECT_TRUE(log.contains("import %CONFTEST_UNSET%/x.cfg: invalid filename"));
  // Every folder met, resolved, in order: the ten standard ones (SCRIPTS is
  // one of them, so importing it again adds no folder record).
  Ord *folders = ConfigBasisPath();
  std::vector<std::string> seen;
  for (uint32_t i = 0; i < folders->count; i++)
    seen.push_back((const char *)folders->elements[i]);
  EXPECT_EQ(seen.front(), dir.Path("RESOURCE"));
  EXPECT_NE(std::find(seen.begin(), seen.end(), dir.Path("USER/Configs")), seen.end());
  EXPECT_EQ(std::count(seen.begin(), seen.end(), dir.Path("SCRIPTS")), 2);  // "scripts:" and the path
  unsetenv("CONFTEST_FOLDER");
  ConfigShutdown();
}

// ---- Kits and their conditions -------------------------------------------------------------

// The outcome of a condition as the reader sees it: a kit with the condition
// alone under "and" loads unless it is false; one with "app32" under "and"
// and the condition under "or" loads only when it is true.
struct ConditionCase {
  const char *text;
  int expected;  // 1 true, 0 false, -1 unknown (ignored)
};

const ConditionCase kConditions[] = {
    {"all", 1},        {"app32", 0},      {"x86", 0},         {"app64", 1},       {"x64", 1},
    {"mac", 0},        {"osx", 0},        {"win", 1},         {"nt", 1},          {"unix", 0},
    {"db", 0},         {"!unix", 1},      {"!win", 0},        {"lib<1805", 1},    {"lib=1804", 1},
    {"lib>1803", 1},   {"!lib<1805", 0},  {"!lib=1804", 0},   {"!lib>1803", 0},   {"lib[1804", 0},
    {"lib]1803", 1},   {"lib=18x", -1},   {"!lib=18x", -1},   {"ver=541817", 1},  {"ver<541817", 0},
    {"verx", -1},      {"major=18", 1},   {"major>18", 0},    {"major<abc", -1},  {"rel>1849", 1},
    {"rel=1850", 1},   {"Kaleidora", 1},  {"!Kaleidora", 0},  {"kaleidora", 0},   {"Other", 0},
    {"libx", 0},       {"", 0},
};

TEST_F(ConfigFiles, KitConditionsFollowTheTable) {
  int i = 0;
  for (const ConditionCase &c : kConditions) {
    std::string n = std::to_string(i++);
    Write("KITS/single" + n + "/index.cfg",
          "<configuration kit=\"single" + n + "\" and=\"" + c.text + "\"></configuration>");
    Write("KITS/either" + n + "/index.cfg",
          "<configuration kit=\"either" + n + "\" and=\"app32\" or=\"" + c.text + "\"></configuration>");
  }
  ConfigSetAppVersion(1850);
  Start();
  i = 0;
  for (const ConditionCase &c : kConditions) {
    std::string n = std::to_string(i++);
    bool single = ConfigKitLookup(("single" + n).c_str()) >= 0;
    bool either = ConfigKitLookup(("either" + n).c_str()) >= 0;
    int got = single && either ? 1 : !single && !either ? 0 : single ? -1 : 99;
    EXPECT_EQ(got, c.expected) << "condition \"" << c.text << "\"";
  }
  ConfigShutdown();

  // Without an application version "major" and "rel" are no tests of their
  // own: the text is then compared with the application's name.
  Start();
  EXPECT_LT(ConfigKitLookup("single26"), 0);  // major=18
  EXPECT_LT(ConfigKitLookup("single29"), 0);  // rel>1849
  ConfigShutdown();
}

TEST_F(ConfigFiles, KitsLoadOnceOfferTheirFolderAndStayDisabled) {
  Write("KITS/first/index.cfg",
        "<configuration kit=\"Studio\" version=\"2.1\" and=\"win\">"
        "<atom type=\"KitValue\">first</atom><import>kit_Studio:extra.cfg</import></configuration>");
  Write("KITS/first/extra.cfg", "<configuration><atom type=\"Extra\">via the alias</atom></configuration>");
  Write("KITS/second/index.cfg",
        "<configuration kit=\"studio\"><atom type=\"KitValue\">second</atom></configuration>");
  Write("KITS/recoil/index.cfg", "<configuration kit=\"recoil\"></configuration>");
  Write("KITS/bad/index.cfg", "<configuration kit=\"9lives\"></configuration>");
  Write("KITS/nodecl/index.cfg", "<configuration and=\"all\"><atom type=\"NoDecl\">1</atom></configuration>");
  Write("KITS/notakit.cfg", "<configuration kit=\"Loose\"><atom type=\"Loose\">1</atom></configuration>");
  Write("USERKITS/Other/index.cfg",
        "<configuration kit=\"Other\" and=\"Kaleidora\"><atom type=\"OtherValue\">1</atom></configuration>");
  ConfigParm *kitValue = nullptr, *extra = nullptr;
  {
    DbCapture log(2);
    Start();
    EXPECT_TRUE(log.contains("kit {studio} already loaded"));
    EXPECT_TRUE(log.contains("kit name {9lives} illegal"));
    kitValue = ConfigAddParm(nullptr, "KitValue", CONFIG_ATOM, "s");
    extra = ConfigAddParm(nullptr, "Extra", CONFIG_ATOM, "s");
    EXPECT_EQ(Raw(ConfigFindAtom(nullptr, kitValue, 0)), "first");
    EXPECT_EQ(Raw(ConfigFindAtom(nullptr, extra, 0)), "via the alias");
    EXPECT_EQ(Raw(ConfigFindAtom(nullptr, ConfigAddParm(nullptr, "NoDecl", CONFIG_ATOM, "s"), 0)), "<none>");
    EXPECT_EQ(Raw(ConfigFindAtom(nullptr, ConfigAddParm(nullptr, "Loose", CONFIG_ATOM, "s"), 0)), "<none>");
  }
  // Listed by name: the kits some index file declared.
  ASSERT_EQ(ConfigKitCount(), 2);
  EXPECT_STREQ(ConfigKitName(0), "Other");
  EXPECT_STREQ(ConfigKitName(1), "Studio");
  EXPECT_STREQ(ConfigKitVersion(1), "2.1");
  EXPECT_EQ(ConfigKitLookup("Studio"), 1);
  EXPECT_EQ(ConfigKitLookup("studio"), -1);  // exact names
  EXPECT_EQ(ConfigKitName(2), nullptr);
  DString local;
  DStringInit(&local);
  EXPECT_STREQ(NFileToLocalAliasDS(&local, "kit_Studio:sub/x.png"), dir.Path("KITS/first/sub/x.png").c_str());
  EXPECT_STREQ(NFileToLocalAliasDS(&local, "KIT_OTHER:"), dir.Path("USERKITS/Other").c_str());
  EXPECT_EQ(NFileSetUserAlias("kit_Studio", "/tmp"), 0);  // a kit's alias is no user's
  DStringFree(&local);

  // Disabled: saved as "nokit", its index file refused at the next start,
  // listed still; a "nokit" of a kit no index file declares is dropped.
  ConfigKitSetEnable(1, 0);
  EXPECT_EQ(ConfigKitEnable(1), 0);
  ASSERT_EQ(ConfigSave(), 1);
  ConfigShutdown();
  std::string saved = ReadWholeFile(db);
  EXPECT_NE(saved.find("<nokit>Studio</nokit>"), std::string::npos) << saved;
  saved.insert(saved.find("<nokit>"), "<nokit>Ghost</nokit>");
  WriteWholeFile(db, saved);
  RunCommand("xmllint --noout " + db);

  // Both index files declare the disabled kit now: neither loads.
  Start();
  EXPECT_EQ(ConfigFindAtom(nullptr, ConfigAddParm(nullptr, "KitValue", CONFIG_ATOM, "s"), 0), nullptr);
  EXPECT_EQ(ConfigFindAtom(nullptr, ConfigAddParm(nullptr, "Extra", CONFIG_ATOM, "s"), 0), nullptr);
  EXPECT_EQ(ConfigKitCount(), 2);
  int32_t index = ConfigKitLookup("Studio");
  ASSERT_GE(index, 0);
  EXPECT_EQ(ConfigKitEnable(index), 0);
  EXPECT_EQ(NFileGetAlias("kit_Studio", 0), nullptr);  // not loaded: no alias
  ASSERT_EQ(ConfigSave(), 1);
  ConfigShutdown();
  saved = ReadWholeFile(db);
  EXPECT_NE(saved.find("<nokit>Studio</nokit>"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("Ghost"), std::string::npos) << saved;
}

TEST_F(ConfigFiles, KitsMustNameTheApplicationWhenAsked) {
  Write("KITS/plain/index.cfg", "<configuration kit=\"Plain\"></configuration>");
  Write("KITS/named/index.cfg", "<configuration kit=\"Named\" and=\"win\" or=\"Kaleidora\"></configuration>");
  Write("KITS/negated/index.cfg", "<configuration kit=\"Negated\" and=\"!Other\"></configuration>");
  ConfigKitsMustMatchApp();
  Start();
  EXPECT_EQ(ConfigKitCount(), 1);
  EXPECT_GE(ConfigKitLookup("Named"), 0);
  ConfigShutdown();
  Start();  // the rule ends with the last stop
  EXPECT_EQ(ConfigKitCount(), 3);
  ConfigShutdown();
}

// ---- Safe mode ----------------------------------------------------------------------------

TEST_F(ConfigFiles, SafeModeReadsOnlyTheSystemFoldersAndNeverSaves) {
  const struct {
    const char *folder;
    bool kit;
  } folders[] = {{"RESOURCE", false},   {"MODULE/Scripts", false}, {"USER/Configs", false}, {"CONFIGS", false},
                 {"USER/Scripts", false}, {"SCRIPTS", false},      {"USER/Kits", true},     {"USERKITS", true},
                 {"CONTENT/Kits", true},  {"KITS", true}};
  for (int i = 0; i < 10; i++) {
    std::string n = std::to_string(i);
    std::string value = "<atom type=\"V" + n + "\">1</atom></configuration>";
    if (folders[i].kit)
      Write(std::string(folders[i].folder) + "/k" + n + "/index.cfg", "<configuration kit=\"k" + n + "\">" + value);
    else
      Write(std::string(folders[i].folder) + "/v.cfg", "<configuration>" + value);
  }
  Write("USER/KALEIDORA1804.CFG", "<configuration><atom type=\"Mine\">mine</atom></configuration>");
  std::string before = ReadWholeFile(db);
  ConfigSetSafeMode(1);
  Start();
  EXPECT_EQ(ConfigHasUserConfig(), 0);
  std::string seen;
  for (int i = 0; i < 10; i++) {
    ConfigParm *parm = ConfigAddParm(nullptr, ("V" + std::to_string(i)).c_str(), CONFIG_ATOM, "s");
    seen += ConfigFindAtom(nullptr, parm, 0) ? '1' : '0';
  }
  EXPECT_EQ(seen, "1100000000");
  ConfigParm *mine = ConfigAddParm(nullptr, "Mine", CONFIG_ATOM, "s");
  EXPECT_EQ(ConfigFindAtom(nullptr, mine, 0), nullptr);
  ASSERT_EQ(ConfigSet(ConfigFindAtom(nullptr, mine, 1), "safe"), 1);
  {
    DbCapture quiet(0);
    EXPECT_EQ(ConfigSave(), 0);
  }
  ConfigShutdown();
  EXPECT_EQ(ReadWholeFile(db), before);

  ConfigSetSafeMode(0);
  Start();
  std::string all;
  for (int i = 0; i < 10; i++) {
    ConfigParm *parm = ConfigAddParm(nullptr, ("V" + std::to_string(i)).c_str(), CONFIG_ATOM, "s");
    all += ConfigFindAtom(nullptr, parm, 0) ? '1' : '0';
  }
  EXPECT_EQ(all, "0000000000");  // this database names no folders
  EXPECT_EQ(Raw(ConfigFindAtom(nullptr, ConfigAddParm(nullptr, "Mine", CONFIG_ATOM, "s"), 0)), "mine");
  ConfigShutdown();
}

// ---- The database file ----------------------------------------------------------------------

TEST_F(ConfigFiles, RevertResetAndValuesOfParmsNoCodeDefined) {
  Write("CONFIGS/basis.cfg", "<configuration><atom type=\"Width\">10</atom></configuration>");
  Start();
  ConfigParm *width = ConfigAddParm(nullptr, "Width", CONFIG_ATOM, "i");
  ASSERT_EQ(ConfigSet(ConfigFindAtom(nullptr, width, 1), 20), 1);
  ASSERT_EQ(ConfigSave(), 1);
  ConfigShutdown();
  // A value of a parm this run does not define survives the next save.
  std::string saved = ReadWholeFile(db);
  saved.insert(saved.find("</configuration>"), "<hash type=\"Plugin\" key=\"a&amp;b\"><atom type=\"Deep\">x</atom></hash>\n");
  WriteWholeFile(db, saved);

  Start();
  width = ConfigAddParm(nullptr, "Width", CONFIG_ATOM, "i");
  ConfigAtom *w = ConfigFindAtom(nullptr, width, 1);
  int32_t value = 0;
  ASSERT_TRUE(ConfigGet(w, &value));
  EXPECT_EQ(value, 20);
  ASSERT_EQ(ConfigSet(w, 30), 1);
  EXPECT_EQ(ConfigRevert(), 1);  // back to the file
  ASSERT_TRUE(ConfigGet(ConfigFindAtom(nullptr, width, 0), &value));
  EXPECT_EQ(value, 20);
  ConfigReset();  // the basis value stays
  ASSERT_TRUE(ConfigGet(ConfigFindAtom(nullptr, width, 0), &value));
  EXPECT_EQ(value, 10);
  ConfigRevert();
  ASSERT_EQ(ConfigSave(), 1);
  ConfigShutdown();
  saved = ReadWholeFile(db);
  EXPECT_NE(saved.find("<hash type=\"Plugin\" key=\"a&amp;b\">"), std::string::npos) << saved;
  EXPECT_NE(saved.find("<atom type=\"Deep\">x</atom>"), std::string::npos) << saved;
}

// A ten-megabyte value of Western bytes and control characters saves as
// UTF-8 (the control characters dropped) in linear time and reads back.
TEST_F(ConfigFiles, LongValuesOfAnyBytesSaveAsUtf8AndReadBack) {
  std::string value, expected;
  while (value.size() < (10u << 20)) {
    value += "caf\xe9\x01 ";  // é in Latin-1, then a control character
    expected += "caf\xc3\xa9 ";
  }
  Start();
  ConfigParm *text = ConfigAddParm(nullptr, "Long", CONFIG_ATOM, "s");
  ASSERT_EQ(ConfigRawSet(ConfigFindAtom(nullptr, text, 1), value.c_str()), 1);
  ASSERT_EQ(ConfigSave(), 1);
  ConfigShutdown();
  std::string saved = ReadWholeFile(db);
  EXPECT_NE(saved.find(">" + expected + "<"), std::string::npos);
  Start();
  text = ConfigAddParm(nullptr, "Long", CONFIG_ATOM, "s");
  EXPECT_TRUE(Raw(ConfigFindAtom(nullptr, text, 0)) == expected);
  ConfigShutdown();
}

TEST_F(ConfigFiles, DatabaseNames) {
  DString name;
  DStringInit(&name);
  ConfigGenerateName(&name, "Kaleidora", "1804b", dir.Path("USER").c_str());
  EXPECT_EQ(std::string(DStringString(&name)), dir.Path("USER/KALEIDORA1804B.CFG"));
  ConfigGenerateName(&name, "app", nullptr, dir.Path("USER/own.cfg").c_str());
  EXPECT_EQ(std::string(DStringString(&name)), dir.Path("USER/own.cfg"));
  FileSetSystemPath(SYSPATH_PREFS, dir.Path("CONFIGS").c_str());
  ConfigGenerateName(&name, "app", "x", nullptr);
  EXPECT_EQ(std::string(DStringString(&name)), dir.Path("CONFIGS/APPX.CFG"));
  FileSetSystemPath(SYSPATH_PREFS, nullptr);
  DStringFree(&name);
  // A file named as the database sets "prefs" to its folder.
  ConfigSetDatabase("Kaleidora", "", dir.Path("SCRIPTS/mine.cfg").c_str());
  EXPECT_STREQ(ConfigGetDatabase(), dir.Path("SCRIPTS/mine.cfg").c_str());
  ASSERT_EQ(ConfigStartup(), 1);
  EXPECT_STREQ(FileSystemPath(SYSPATH_PREFS), dir.Path("SCRIPTS").c_str());
  ConfigShutdown();
  EXPECT_EQ(ConfigGetDatabase(), nullptr);  // forgotten with the last stop
}

// Naming the database while an allocation fails keeps the name it had and leaves nothing
// behind; with every copy made the new name holds.
TEST_F(ConfigFiles, ADatabaseNameThatCannotBeMadeLeavesTheOldOne) {
  const std::string old = dir.Path("USER/old.cfg"), fresh = dir.Path("USER/new.cfg");
  ConfigSetDatabase("Kaleidora", "", old.c_str());
  static const char *path;
  path = fresh.c_str();
  for (int64_t budget = 0;; budget++) {
    FaultRun r = RunWithAllocationBudget([](void *) { ConfigSetDatabase("Kaleidora", "", path); }, nullptr, budget);
    if (r.counts.injected == 0) {
      EXPECT_STREQ(ConfigGetDatabase(), fresh.c_str());
      break;
    }
    EXPECT_EQ(r.code, 0) << budget;
    EXPECT_EQ(r.counts.liveBytes, 0) << budget;
    EXPECT_STREQ(ConfigGetDatabase(), old.c_str()) << budget;
    ASSERT_LT(budget, 100);
  }
  ASSERT_EQ(ConfigStartup(), 1);
  ConfigShutdown();
}

// ---- Exports and direct levels -----------------------------------------------------------

TEST_F(ConfigFiles, ExportsAddToFilesAndKeepThemOnFailure) {
  std::string out = dir.Path("out.cfg");
  WriteWholeFile(out, std::string(kHead) +
                          "<configuration><atom type=\"Keep\">old</atom><atom type=\"Top\">"
                          "<atom type=\"Size\">1</atom><hash type=\"Map\" key=\"a\">old a</hash>"
                          "</atom></configuration>");
  Start();
  ConfigParm *top = ConfigAddParm(nullptr, "Top", CONFIG_ATOM, nullptr);
  ConfigParm *size = ConfigAddParm(top, "Size", CONFIG_ATOM, "i");
  ConfigParm *map = ConfigAddParm(top, "Map", CONFIG_HASH, "ss");
  ConfigParm *stay = ConfigAddParm(nullptr, "Stay", CONFIG_ATOM, "s");
  ASSERT_EQ(ConfigSet(ConfigFindAtom(nullptr, size, 1), 2), 1);
  ASSERT_EQ(ConfigSet(ConfigAddHash(nullptr, map, "b"), "new b"), 1);
  ASSERT_EQ(ConfigSet(ConfigAddHash(nullptr, map, "a"), "new a"), 1);
  ASSERT_EQ(ConfigSet(ConfigFindAtom(nullptr, stay, 1), "here"), 1);

  // The callback marks: the hash elements, not the atom beside them.
  auto mark = [](void *data) {
    ConfigParm *m = static_cast<ConfigParm *>(data);
    ConfigExportParm(nullptr, m, 1);
  };
  // A write that fails (files may not grow past 16 bytes, as on a full
  // disk) keeps the file and the values where they were, and leaves nothing
  // beside it.
  std::string before = ReadWholeFile(out);
  {
    DbCapture quiet(0);
    WritesFail full;
    EXPECT_EQ(ConfigExport(out.c_str(), nullptr, mark, map, CONFIG_EXPORT_ADD), 0);
  }
  EXPECT_EQ(ReadWholeFile(out), before);
  EXPECT_TRUE(TemporariesBeside(out).empty());
  EXPECT_EQ(ConfigHashCount(nullptr, map), 2);
  EXPECT_EQ(ConfigTestValue(ConfigFindHash(nullptr, map, "a")), 13);

  // A file of the user's beside it, named as a temporary file might be, is
  // never touched.
  WriteWholeFile(out + ".tmp", "the user's own");
  ASSERT_EQ(ConfigExport(out.c_str(), nullptr, mark, map, CONFIG_EXPORT_ADD | CONFIG_EXPORT_IMPORT), 1);
  EXPECT_EQ(ReadWholeFile(out + ".tmp"), "the user's own");
  EXPECT_EQ(TemporariesBeside(out).size(), 1u);
  RunCommand("xmllint --noout " + out);
  std::string text = ReadWholeFile(out);
  EXPECT_NE(text.find("<atom type=\"Keep\">old</atom>"), std::string::npos) << text;
  EXPECT_NE(text.find("<atom type=\"Size\">1</atom>"), std::string::npos) << text;
  EXPECT_NE(text.find("key=\"a\">new a<"), std::string::npos) << text;
  EXPECT_EQ(text.find("old a"), std::string::npos) << text;
  EXPECT_NE(text.find("key=\"b\">new b<"), std::string::npos) << text;
  EXPECT_EQ(text.find("here"), std::string::npos) << text;
  // The values now come from the export file (an import), the rest stays the user's.
  EXPECT_EQ(Raw(ConfigFindHash(nullptr, map, "a")), "new a");
  EXPECT_EQ(ConfigTestValue(ConfigFindHash(nullptr, map, "a")), 2);
  EXPECT_EQ(ConfigTestValue(ConfigFindAtom(nullptr, size, 0)), 15);  // over the file's value
  EXPECT_EQ(ConfigTestValue(ConfigFindAtom(nullptr, stay, 0)), 13);

  // Marks by value: on marks a node with what lies below, off clears a node
  // with what lies above.  Here the map's new element goes, the size stays.
  ASSERT_EQ(ConfigSet(ConfigAddHash(nullptr, map, "c"), "new c"), 1);
  struct Marks {
    ConfigParm *top, *size;
  } marks = {top, size};
  auto byValue = [](void *data) {
    Marks *m = static_cast<Marks *>(data);
    ConfigExportValue(ConfigFindAtom(nullptr, m->top, 0), 1);
    ConfigExportValue(ConfigFindAtom(nullptr, m->size, 0), 0);
  };
  std::string parts = dir.Path("parts.cfg");
  ASSERT_EQ(ConfigExport(parts.c_str(), nullptr, byValue, &marks, 0), 1);
  text = ReadWholeFile(parts);
  EXPECT_NE(text.find("key=\"c\">new c<"), std::string::npos) << text;
  EXPECT_EQ(text.find("Size"), std::string::npos) << text;
  EXPECT_EQ(ConfigFindHash(nullptr, map, "c"), nullptr);  // gone with the file (no import)
  EXPECT_EQ(ConfigTestValue(ConfigFindAtom(nullptr, size, 0)), 15);

  // An export to a name that is a pipe writes the pipe and leaves it a
  // pipe (a file renamed over it would take its place).
  std::string pipe = dir.Path("pipe.cfg");
  ASSERT_EQ(ConfigSet(ConfigAddHash(nullptr, map, "d"), "new d"), 1);
  int32_t exported = -1;
  text = SaveIntoPipe(pipe, false, [&] { exported = ConfigExport(pipe.c_str(), nullptr, mark, map, 0); });
  EXPECT_EQ(exported, 1);
  EXPECT_NE(text.find("key=\"d\">new d<"), std::string::npos) << text;
  ConfigShutdown();
}

TEST_F(ConfigFiles, DirectLevelsEditStandaloneFiles) {
  Write("CONFIGS/basis.cfg", "<configuration><atom type=\"Name\">basis</atom></configuration>");
  Start();
  ConfigParm *name = ConfigAddParm(nullptr, "Name", CONFIG_ATOM, "s");
  ASSERT_EQ(ConfigSet(ConfigFindAtom(nullptr, name, 1), "database"), 1);

  // A missing file: edited at its level, written when popped.
  std::string fresh = dir.Path("fresh.cfg");
  ASSERT_EQ(ConfigPushDirect(fresh.c_str()), 1);
  EXPECT_EQ(ConfigFindAtom(nullptr, name, 0), nullptr);
  ASSERT_EQ(ConfigSet(ConfigFindAtom(nullptr, name, 1), "fresh"), 1);
  ConfigParm *western = ConfigAddParm(nullptr, "Western", CONFIG_ATOM, "s");
  ASSERT_EQ(ConfigSet(ConfigFindAtom(nullptr, western, 1), "caf\xe9 \x80 \xc3\xa9"), 1);  // not UTF-8: taken as Windows-1252
  EXPECT_EQ(ConfigSave(), 1);  // the database is saved, not the direct file
  EXPECT_FALSE(ReadWholeFile(db).empty());
  EXPECT_EQ(ConfigPopDirect(), 1);
  EXPECT_EQ(Raw(ConfigFindAtom(nullptr, name, 0)), "database");
  RunCommand("xmllint --noout " + fresh);
  EXPECT_NE(ReadWholeFile(fresh).find("<atom type=\"Name\">fresh</atom>"), std::string::npos);
  EXPECT_NE(ReadWholeFile(fresh).find(">caf\xc3\xa9 \xe2\x82\xac \xc3\xa9<"), std::string::npos);

  // Shared files are refused and change nothing: the database, a basis file.
  {
    DbCapture log(2);
    EXPECT_EQ(ConfigPushDirect(db.c_str()), 0);
    EXPECT_EQ(ConfigPushDirect(dir.Path("CONFIGS/basis.cfg").c_str()), 0);
    EXPECT_TRUE(log.contains("attempt to access basis config for direct I/O"));
  }
  EXPECT_EQ(Raw(ConfigFindAtom(nullptr, name, 0)), "database");
  EXPECT_EQ(ConfigPopDirect(), 0);

  // Three direct levels at most, each reading its file.
  std::string levels[4];
  for (int i = 0; i < 4; i++) {
    levels[i] = dir.Path(("level" + std::to_string(i) + ".cfg").c_str());
    WriteWholeFile(levels[i], std::string(kHead) + "<configuration><atom type=\"Name\">level " +
                                  std::to_string(i) + "</atom></configuration>");
  }
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(ConfigPushDirect(levels[i].c_str()), 1) << i;
    EXPECT_EQ(Raw(ConfigFindAtom(nullptr, name, 0)), "level " + std::to_string(i));
  }
  {
    DbCapture log(2);
    EXPECT_EQ(ConfigPushDirect(levels[3].c_str()), 0);
    EXPECT_TRUE(log.contains("no direct configuration level is left"));
  }
  EXPECT_EQ(Raw(ConfigFindAtom(nullptr, name, 0)), "level 2");
  ConfigReset();  // at a direct level: its own values go
  EXPECT_EQ(ConfigFindAtom(nullptr, name, 0), nullptr);
  for (int i = 2; i >= 0; i--)
    EXPECT_EQ(ConfigPopDirect(), 1) << i;
  EXPECT_EQ(ReadWholeFile(levels[2]).find("level 2"), std::string::npos);
  EXPECT_NE(ReadWholeFile(levels[1]).find("level 1"), std::string::npos);
  EXPECT_EQ(Raw(ConfigFindAtom(nullptr, name, 0)), "database");
  ConfigShutdown();
}

// An import loses one trailing separator when read: a path that still ends
// with one is written so that it reads back the same, and writing the file
// again gives the same bytes.
TEST_F(ConfigFiles, ImportPathsEndingInSeparatorsWriteBackAsRead) {
  ConfigSetSafeMode(1);  // the imports are recorded, never scanned
  Start();
  std::string path = dir.Path("imports.cfg");
  WriteWholeFile(path, std::string(kHead) +
                           "<configuration><import>plain/</import><import>deep//</import>"
                           "<import>back\\\\</import><import>/</import></configuration>\n");
  std::string written[2];
  for (std::string &text : written) {
    ASSERT_EQ(ConfigPushDirect(path.c_str()), 1);
    ASSERT_EQ(ConfigPopDirect(), 1);
    text = ReadWholeFile(path);
  }
  for (const char *import : {"<import>plain</import>", "<import>deep//</import>",
                             "<import>back\\\\</import>", "<import>/</import>"})
    EXPECT_NE(written[0].find(import), std::string::npos) << import << " in\n" << written[0];
  EXPECT_EQ(written[1], written[0]);
  ConfigShutdown();
}

// Popping a direct level writes its file, so a level opens only from a file
// read whole.  Every allocation of a push failing in turn, a push either
// answers 0 (no level opened, nothing written, the file as it was) or opens
// the whole file, which popping writes back as it was.  A file its
// conditions reject is not opened either, and keeps its bytes.
TEST_F(ConfigFiles, DirectLevelsOpenOnlyFilesReadWhole) {
  Start();
  ConfigParm *name = ConfigAddParm(nullptr, "Name", CONFIG_ATOM, "s");
  ASSERT_EQ(ConfigSet(ConfigFindAtom(nullptr, name, 1), "database"), 1);
  std::string path = dir.Path("direct.cfg");
  WriteWholeFile(path, std::string(kHead) +
                           "<configuration>\n"
                           "  <atom type=\"Name\">direct &amp; whole</atom>\n"
                           "  <atom type=\"Session\" val=\"main\">\n"
                           "    <list type=\"Notes\">first note</list>\n"
                           "    <list type=\"Notes\">second note, with UTF-8: caf\xc3\xa9</list>\n"
                           "    <hash type=\"Tags\" key=\"colour\">blue</hash>\n"
                           "    <hash type=\"Tags\" key=\"size\">large</hash>\n"
                           "    <atom type=\"Depth\" val=\"two\"><atom type=\"Leaf\">3.25</atom></atom>\n"
                           "  </atom>\n"
                           "  <atom type=\"Recent\">/home/user/scenes/cube.ovx</atom>\n"
                           "</configuration>\n");
  // The file as the database writes it.
  ASSERT_EQ(ConfigPushDirect(path.c_str()), 1);
  EXPECT_EQ(Raw(ConfigFindAtom(nullptr, name, 0)), "direct & whole");
  ASSERT_EQ(ConfigPopDirect(), 1);
  const std::string whole = ReadWholeFile(path);
  ASSERT_NE(whole.find("second note"), std::string::npos);

  int32_t opened = 0, refused = 0;
  for (int64_t n = 0;; n++) {
    HeapTestFailAfter(n);
    int32_t pushed = ConfigPushDirect(path.c_str());
    HeapTestCounts counts;
    HeapTestGetCounts(&counts);
    HeapTestFailAfter(-1);
    if (pushed) {
      opened++;
      EXPECT_EQ(Raw(ConfigFindAtom(nullptr, name, 0)), "direct & whole") << n;
      EXPECT_EQ(ConfigPopDirect(), 1) << n;
    } else {
      refused++;
      EXPECT_EQ(ConfigPopDirect(), 0) << n << ": no level was left open";
    }
    ASSERT_EQ(ReadWholeFile(path), whole) << "after " << n << " allocations";
    EXPECT_EQ(Raw(ConfigFindAtom(nullptr, name, 0)), "database") << n;
    if (pushed && counts.injected == 0)
      break;
  }
  EXPECT_GT(refused, 10);
  EXPECT_GE(opened, 1);

  const std::string rejected =
      std::string(kHead) + "<configuration and=\"NoSuchProgram\"><atom type=\"Name\">other</atom></configuration>\n";
  WriteWholeFile(path, rejected);
  {
    DbCapture log(1);
    EXPECT_EQ(ConfigPushDirect(path.c_str()), 0);
    EXPECT_TRUE(log.contains("not read whole")) << log.text();
  }
  EXPECT_EQ(ConfigPopDirect(), 0);
  EXPECT_EQ(ReadWholeFile(path), rejected);
  EXPECT_EQ(Raw(ConfigFindAtom(nullptr, name, 0)), "database");
  ConfigShutdown();
}

}  // namespace
