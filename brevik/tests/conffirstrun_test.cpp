// The configuration database on a first run: HOME is an empty folder (the
// platform keeps the user's folders it finds for the life of the process,
// so the case runs in a process of its own, started for it).  After a save
// xmllint accepts the database file and Python's ElementTree reads the
// standard imports in order; values holding XML's special characters and
// UTF-8 come back byte for byte after a restart; every save keeps one backup
// of the file before it, and a save that cannot be written leaves the
// database as it was.
#include <brevik/afile.h>
#include <brevik/ckpt.h>
#include <brevik/config.h>
#include <brevik/db.h>
#include <brevik/gstring.h>
#include <brevik/syspath.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "dbcapture.h"
#include "faultinject.h"
#include "testfiles.h"

namespace {

// Texts a user may type: markup characters, quotes of both kinds, UTF-8 of
// two, three and four bytes, tabs, line breaks, leading and trailing spaces.
const std::vector<std::string> kTexts = {
    "a < b && c > d \"quoted\" 'single'",
    "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e \xf0\x9f\x98\x80 \xc2\xa9 \xe2\x84\xa2 \xc2\xb0",
    "  two\tlines\r\nand ]]> an end  ",
    "&amp; is no entity here; <atom type=\"x\">1</atom>",
    "\n",
    "",
};

struct Parms {
  ConfigParm *root, *name, *notes, *tags;
  Parms() {
    root = ConfigAddParm(nullptr, "Session", CONFIG_ATOM, nullptr);
    name = ConfigAddParm(root, "Name", CONFIG_ATOM, "s");
    notes = ConfigAddParm(root, "Notes", CONFIG_LIST, "s");
    tags = ConfigAddParm(root, "Tags", CONFIG_HASH, "ss");
  }
};

std::string Raw(ConfigAtom *node) {
  const char *text = ConfigRawGet(node);
  return text ? text : "<null>";
}

void Start() {
  ConfigSetDatabase("Kaleidora", "1804", nullptr);
  ASSERT_EQ(ConfigStartup(), 1);
  ConfigMasterEnable();
}

// The "import" texts and the values of the saved file, as ElementTree reads them.
std::string PythonReading(const ScratchDir &dir, const std::string &path) {
  std::string script = dir.Path("read.py");
  WriteWholeFile(script,
                 "import sys, xml.etree.ElementTree as ET\n"
                 "root = ET.parse(sys.argv[1]).getroot()\n"
                 "print(root.tag)\n"
                 "for e in root.findall('import'): print('import', e.text)\n"
                 "for e in root.iter():\n"
                 "    if e.tag in ('atom', 'list', 'hash'):\n"
                 "        v = e.get('val')\n"
                 "        if v is None and len(e) == 0: v = e.text or ''\n"
                 "        if v is not None: print(e.tag, e.get('type'), (e.get('key') or '').encode().hex(), v.encode().hex())\n");
  return RunCommand("/usr/bin/python3 " + script + " " + path);
}

std::string Hex(const std::string &s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(ConfigFirstRun, SavedFileReadsBackEverywhere) {
  if (!getenv("CONFFIRSTRUN_OWN_PROCESS")) {
    RunTestInChild("ConfigFirstRun.SavedFileReadsBackEverywhere", {"CONFFIRSTRUN_OWN_PROCESS=1"});
    return;
  }
  EnsureCkptBlock();
  ScratchDir home("home");
  ScratchDir work("work");
  setenv("HOME", home.path().c_str(), 1);
  for (const char *name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "ORVAN_USER", "ORVAN_PREFS", "ORVAN_CONTENT",
                           "ORVAN_CONFIGS", "ORVAN_SCRIPTS", "ORVAN_USERKITS", "ORVAN_KITS", "ORVAN_RESOURCE",
                           "ORVAN_MODULE"})
    unsetenv(name);
  GStringPair("appVendor", "Velmont");
  GStringPair("appName", "Kaleidora");
  DbCapture quiet(0);

  // First run: no database file; the standard folders are its imports.
  Start();
  std::string db = ConfigGetDatabase();
  EXPECT_EQ(db.rfind(home.path() + "/", 0), 0u) << db;
  EXPECT_EQ(db.substr(db.size() - 17), "KALEIDORA1804.CFG");
  EXPECT_EQ(ConfigHasUserConfig(), 0);
  const char *expectedImports[] = {"resource:", "module:Scripts", "user:Configs", "configs:", "user:Scripts",
                                   "scripts:",  "user:Kits",      "userkits:",    "content:Kits", "kits:"};
  ASSERT_EQ(ConfigBasisCount(), 10);
  for (int i = 0; i < 10; i++)
    EXPECT_STREQ(ConfigBasisByIndex(i), expectedImports[i]);
  // The user's folders were made (folder flag 1), the system's were not.
  struct stat st;
  EXPECT_EQ(stat((std::string(FileSystemPath(SYSPATH_USER)) + "/Configs").c_str(), &st), 0);

  {
    Parms p;
    ASSERT_EQ(ConfigSet(ConfigFindAtom(nullptr, p.name, 1), kTexts[0].c_str()), 1);
    for (const std::string &t : kTexts) {
      ConfigAtom *n = ConfigListAppend(nullptr, p.notes);
      ASSERT_NE(n, nullptr);
      ASSERT_EQ(ConfigRawSet(n, t.c_str()), 1);
      ASSERT_EQ(ConfigRawSet(ConfigAddHash(nullptr, p.tags, t.c_str()), t.c_str()), 1);
    }
  }
  ASSERT_EQ(ConfigSave(), 1);
  EXPECT_EQ(ConfigHasUserConfig(), 1);  // the store pass ran
  ConfigShutdown();

  // Outside readers: xmllint accepts it, ElementTree sees the imports in
  // order and every value byte for byte.
  RunCommand("xmllint --noout " + db);
  std::string expected = "configuration\n";
  for (const char *i : expectedImports)
    expected += std::string("import ") + i + "\n";
  expected += "atom Name  " + Hex(kTexts[0]) + "\n";
  for (const std::string &t : kTexts)
    expected += "list Notes  " + Hex(t) + "\n";
  for (const std::string &t : kTexts)
    expected += "hash Tags " + Hex(t) + " " + Hex(t) + "\n";
  // The writer keeps a carriage return as a character reference, so even
  // "\r\n", which XML readers fold, reads as it was written.
  EXPECT_EQ(PythonReading(work, db), expected);

  // Restart: the database file is read (its imports name the folders).
  Start();
  EXPECT_EQ(ConfigHasUserConfig(), 1);
  ASSERT_EQ(ConfigBasisCount(), 10);
  for (int i = 0; i < 10; i++)
    EXPECT_STREQ(ConfigBasisByIndex(i), expectedImports[i]);
  {
    Parms p;
    ConfigAtom *session = ConfigFindAtom(nullptr, p.root, 0);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(Raw(ConfigFindAtom(session, p.name, 0)), kTexts[0]);
    ASSERT_EQ(ConfigListCount(session, p.notes), (int32_t)kTexts.size());
    for (size_t i = 0; i < kTexts.size(); i++) {
      EXPECT_EQ(Hex(Raw(ConfigListByIndex(session, p.notes, (int32_t)i))), Hex(kTexts[i])) << i;
      ConfigAtom *h = ConfigFindHash(session, p.tags, kTexts[i].c_str());
      ASSERT_NE(h, nullptr) << i;
      EXPECT_EQ(Hex(Raw(h)), Hex(kTexts[i])) << i;
    }
    // Two more saves: one backup, holding the file before the last save.
    std::string first = ReadWholeFile(db);
    ASSERT_EQ(ConfigSet(ConfigFindAtom(nullptr, p.name, 1), "second"), 1);
    ASSERT_EQ(ConfigSave(), 1);
    std::string second = ReadWholeFile(db);
    EXPECT_EQ(ReadWholeFile(db + ".bak"), first);
    ASSERT_EQ(ConfigSet(ConfigFindAtom(nullptr, p.name, 1), "third"), 1);
    ASSERT_EQ(ConfigSave(), 1);
    EXPECT_EQ(ReadWholeFile(db + ".bak"), second);
    EXPECT_NE(ReadWholeFile(db).find(">third<"), std::string::npos);
    std::string folder = db.substr(0, db.rfind('/'));
    std::string listing = RunCommand("ls -a " + folder);
    EXPECT_EQ(listing.find(".tmp"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("KALEIDORA1804.CFG.bak\n"), listing.rfind(".bak\n") - 17) << listing;

    // A save that cannot write its file (as on a full disk) fails and
    // leaves the database and its backup, and nothing beside them.
    std::string last = ReadWholeFile(db);
    ASSERT_EQ(ConfigSet(ConfigFindAtom(nullptr, p.name, 1), "fourth"), 1);
    {
      WritesFail full;
      EXPECT_EQ(ConfigSave(), 0);
    }
    EXPECT_EQ(ReadWholeFile(db), last);
    EXPECT_EQ(ReadWholeFile(db + ".bak"), second);
    EXPECT_TRUE(TemporariesBeside(db).empty());
    // A file of the user's named as a temporary file might be stays.
    WriteWholeFile(db + ".tmp", "the user's own");
    EXPECT_EQ(ConfigSave(), 1);
    EXPECT_EQ(ReadWholeFile(db + ".tmp"), "the user's own");
    EXPECT_EQ(ReadWholeFile(db + ".bak"), last);
    EXPECT_NE(ReadWholeFile(db).find(">fourth<"), std::string::npos);
    last = ReadWholeFile(db);
    ASSERT_EQ(ConfigSet(ConfigFindAtom(nullptr, p.name, 1), "fifth"), 1);
    if (geteuid() != 0) {  // a folder that cannot be written to (root writes anyway)
      ASSERT_EQ(chmod(folder.c_str(), 0500), 0);
      EXPECT_EQ(ConfigSave(), 0);
      EXPECT_EQ(ReadWholeFile(db), last);
      chmod(folder.c_str(), 0700);
    }
  }
  ConfigShutdown();
}

}  // namespace
