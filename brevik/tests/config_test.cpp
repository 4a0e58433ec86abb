// The configuration database: parms, typed values in every format, the
// merged view of basis layers and the user layer, lists, hashes, user
// copies, sync passes, partial invalidation, master enable, marks, exports
// and the clean-up of every creating call when memory runs out.
//
// Basis layers are made as the database makes them in memory: user values
// are exported into a file that stays an import of the database
// (ConfigExport with CONFIG_EXPORT_IMPORT), so the next values set land in
// the user layer above it.  The files written are read back by Python's
// XML parser.
#include <brevik/ckpt.h>
#include <brevik/config.h>
#include <brevik/db.h>
#include <brevik/dstring.h>
#include <brevik/gstring.h>
#include <brevik/heap.h>
#include <brevik/port.h>
#include <brevik/strmunit.h>
#include <brevik/texthint.h>
#include <brevik/undo.h>
#include <brevik/vmath.h>
#include <brevik/afile.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "dbcapture.h"
#include "faultinject.h"
#include "testfiles.h"

namespace {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureCkptBlock();
    ASSERT_EQ(ConfigStartup(), 1);
  }
  void TearDown() override { ConfigShutdown(); }
};

std::string Raw(ConfigAtom *node) {
  const char *text = ConfigRawGet(node);
  return text ? text : "<null>";
}

ConfigAtom *UserAtom(ConfigParm *parm) { return ConfigFindAtom(nullptr, parm, 1); }

std::string GetText(ConfigAtom *node) {
  const char *text = nullptr;
  return ConfigGet(node, &text) ? text : "<fail>";
}

// The texts of the nodes of a list or hash group, "key=value" for hash elements.
std::vector<std::string> Elements(ConfigAtom *context, ConfigParm *parm) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < ConfigListCount(context, parm); i++) {
    ConfigAtom *n = ConfigListByIndex(context, parm, i);
    const char *key = ConfigGetRawHash(n);
    out.push_back((key ? std::string(key) + "=" : "") + Raw(n));
  }
  return out;
}

std::vector<int32_t> States(ConfigAtom *context, ConfigParm *parm) {
  std::vector<int32_t> out;
  for (int32_t i = 0; i < ConfigListCount(context, parm); i++)
    out.push_back(ConfigTestValue(ConfigListByIndex(context, parm, i)));
  return out;
}

std::vector<std::string> Origins(ConfigAtom *context, ConfigParm *parm) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < ConfigListCount(context, parm); i++) {
    const char *path = ConfigValueFilepath(ConfigListByIndex(context, parm, i));
    out.push_back(path ? path : "user");
  }
  return out;
}

ConfigAtom *SetHashText(ConfigParm *hash, const char *key, const char *value) {
  ConfigAtom *n = ConfigAddHash(nullptr, hash, key);
  EXPECT_NE(n, nullptr);
  EXPECT_EQ(ConfigSet(n, value), 1);
  return n;
}

void AppendText(ConfigParm *list, const char *value) {
  ConfigAtom *n = ConfigListAppend(nullptr, list);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(ConfigSet(n, value), 1);
}

// The configuration file at path as Python's XML parser reads it: one line
// an element, indented by depth: "<tag> <type> [<key>] = <value>".
std::string PythonReading(const ScratchDir &dir, const std::string &path) {
  std::string script = dir.Path("read.py");
  WriteWholeFile(script,
                 "import sys, xml.etree.ElementTree as ET\n"
                 "def walk(e, depth):\n"
                 "    for c in e:\n"
                 "        line = '  ' * depth + c.tag\n"
                 "        if c.tag == 'import':\n"
                 "            print(line + ' ' + (c.text or '')); continue\n"
                 "        line += ' ' + c.get('type')\n"
                 "        if c.tag == 'hash': line += ' [' + c.get('key') + ']'\n"
                 "        val = c.get('val')\n"
                 "        if val is None and len(c) == 0: val = c.text or ''\n"
                 "        if val is not None: line += ' = ' + val\n"
                 "        print(line)\n"
                 "        walk(c, depth + 1)\n"
                 "root = ET.parse(sys.argv[1]).getroot()\n"
                 "print(root.tag)\n"
                 "walk(root, 1)\n");
  return RunCommand("/usr/bin/python3 " + script + " " + path);
}

// ---- Typed values ---------------------------------------------------------------

TEST_F(ConfigTest, EveryFormatLetterRoundTrips) {
  ConfigMasterEnable();
  // f: written as the C library's "%.7g", read back as strtod reads that text.
  ConfigParm *f = ConfigAddParm(nullptr, "F", CONFIG_ATOM, "f");
  for (double v : {0.5, -1234.5, 3.0, 1e-9, 123456789.0, 0.1234567891, -0.0, 6.02214076e23}) {
    ConfigAtom *n = UserAtom(f);
    ASSERT_EQ(ConfigSet(n, v), 1);
    char expect[64];
    snprintf(expect, sizeof expect, "%.7g", v);
    EXPECT_EQ(Raw(n), expect);
    double back = 99;
    ASSERT_EQ(ConfigGet(n, &back), 1);
    EXPECT_EQ(back, strtod(expect, nullptr)) << expect;
  }

  // i: a number without a hint table; choice names and flags through one.
  ConfigParm *i = ConfigAddParm(nullptr, "I", CONFIG_ATOM, "i");
  ConfigParm *mode = ConfigAddParm(nullptr, "Mode", CONFIG_ATOM, "i");
  ConfigParm *bits = ConfigAddParm(nullptr, "Bits", CONFIG_ATOM, "i");
  static const TextHint kModes[] = {{0, "off"}, {1, "on"}, {2, "auto"}, {0, nullptr}};
  static const TextHint kBits[] = {{1, "+a"}, {2, "+b"}, {4, "+c"}, {0, nullptr}};
  EXPECT_EQ(ConfigParmSetHint(mode, 0, kModes), 1);
  EXPECT_EQ(ConfigParmSetHint(bits, 0, kBits), 1);
  EXPECT_EQ(ConfigParmSetHint(mode, 1, kModes), 0);  // outside the format
  struct IntCase {
    ConfigParm *parm;
    int32_t value;
    const char *text;
  } ints[] = {{i, -5, "-5"}, {i, INT32_MIN, "-2147483648"}, {mode, 2, "auto"},
              {mode, 7, "7"}, {bits, 5, "+ac"}};
  for (const IntCase &c : ints) {
    ConfigAtom *n = UserAtom(c.parm);
    ASSERT_EQ(ConfigSet(n, c.value), 1);
    EXPECT_EQ(Raw(n), c.text);
    int32_t back = 99;
    ASSERT_EQ(ConfigGet(n, &back), 1);
    EXPECT_EQ(back, c.value);
  }
  ConfigAtom *m = UserAtom(mode);
  ASSERT_EQ(ConfigRawSet(m, "ON"), 1);  // names are read ignoring case
  int32_t v = 0;
  EXPECT_EQ(ConfigGet(m, &v), 1);
  EXPECT_EQ(v, 1);

  // s: the whole text as the last field; t: one word.
  ConfigParm *s = ConfigAddParm(nullptr, "S", CONFIG_ATOM, "s");
  ConfigParm *t = ConfigAddParm(nullptr, "T", CONFIG_ATOM, "t");
  for (const char *text : {"two words", "", "\"quoted\" and \\ back", "trailing "}) {
    ConfigAtom *n = UserAtom(s);
    ASSERT_EQ(ConfigSet(n, text), 1);
    EXPECT_EQ(Raw(n), text);
    EXPECT_EQ(GetText(n), text);
  }
  for (const char *word : {"word", "", "a\\b\"c"}) {
    ConfigAtom *n = UserAtom(t);
    ASSERT_EQ(ConfigSet(n, word), 1);
    EXPECT_EQ(GetText(n), word);
  }

  // x: four printable characters between quotes (a quote or a space among
  // them too), else hexadecimal.
  ConfigParm *x = ConfigAddParm(nullptr, "X", CONFIG_ATOM, "x");
  struct CodeCase {
    uint32_t code;
    const char *text;
  } codes[] = {{0x61626364u, "'abcd'"}, {0x61276220u, "'a'b '"}, {0x01020304u, "1020304"},
               {0u, "0"}, {0xFFFFFFFFu, "ffffffff"}, {0x7E202020u, "'~   '"}};
  for (const CodeCase &c : codes) {
    ConfigAtom *n = UserAtom(x);
    ASSERT_EQ(ConfigSet(n, c.code), 1);
    EXPECT_EQ(Raw(n), c.text);
    uint32_t back = 1;
    ASSERT_EQ(ConfigGet(n, &back), 1);
    EXPECT_EQ(back, c.code) << c.text;
  }

  // Several fields: a text that is not the last is a quoted word; a null
  // pointer skips a field.
  ConfigParm *many = ConfigAddParm(nullptr, "Many", CONFIG_ATOM, "stixf");
  ConfigAtom *n = UserAtom(many);
  ASSERT_EQ(ConfigSet(n, "two words", "w", 7, 0x61626364u, 0.25), 1);
  EXPECT_EQ(Raw(n), "\"two words\" w 7 'abcd' 0.25");
  const char *a = nullptr, *b = nullptr;
  int32_t k = 0;
  uint32_t code = 0;
  double d = 0;
  ASSERT_EQ(ConfigGet(n, &a, &b, &k, &code, &d), 1);
  EXPECT_STREQ(a, "two words");
  EXPECT_STREQ(b, "w");
  EXPECT_EQ(k, 7);
  EXPECT_EQ(code, 0x61626364u);
  EXPECT_EQ(d, 0.25);
  d = 0;
  ASSERT_EQ(ConfigGet(n, nullptr, nullptr, nullptr, nullptr, &d), 1);
  EXPECT_EQ(d, 0.25);

  // A word that is not the last field reads back as it was written, quoted
  // when it had to be.
  ConfigParm *words = ConfigAddParm(nullptr, "Words", CONFIG_ATOM, "tt");
  ConfigAtom *wn = UserAtom(words);
  ASSERT_EQ(ConfigSet(wn, "\"q", "\"q"), 1);
  EXPECT_EQ(Raw(wn), "\"\\\"q\" \"q");
  ASSERT_EQ(ConfigGet(wn, &a, &b), 1);
  EXPECT_STREQ(a, "\"q");
  EXPECT_STREQ(b, "\"q");

  // A missing text in the middle is the empty word: the later fields keep their places.
  ConfigParm *pair = ConfigAddParm(nullptr, "Pair", CONFIG_ATOM, "ss");
  ConfigAtom *p = UserAtom(pair);
  ASSERT_EQ(ConfigSet(p, (const char *)nullptr, "b c"), 1);
  EXPECT_EQ(Raw(p), "\"\" b c");
  ASSERT_EQ(ConfigGet(p, &a, &b), 1);
  EXPECT_STREQ(a, "");
  EXPECT_STREQ(b, "b c");
}

TEST_F(ConfigTest, ValuesThatCannotBeRead) {
  ConfigMasterEnable();
  ConfigParm *s = ConfigAddParm(nullptr, "S", CONFIG_ATOM, "s");
  ConfigParm *i = ConfigAddParm(nullptr, "I", CONFIG_ATOM, "i");
  ConfigParm *f = ConfigAddParm(nullptr, "F", CONFIG_ATOM, "f");
  ConfigParm *x = ConfigAddParm(nullptr, "X", CONFIG_ATOM, "x");
  ConfigParm *ss = ConfigAddParm(nullptr, "SS", CONFIG_ATOM, "ss");
  ConfigParm *q = ConfigAddParm(nullptr, "Q", CONFIG_ATOM, "q");
  ConfigParm *bare = ConfigAddParm(nullptr, "Bare", CONFIG_ATOM, nullptr);

  // A node without value: only a lone text field reads (as the empty text).
  ConfigAtom *ns = UserAtom(s), *ni = UserAtom(i);
  EXPECT_EQ(ConfigRawGet(ns), nullptr);
  EXPECT_EQ(GetText(ns), "");
  int32_t v = 3;
  EXPECT_EQ(ConfigGet(ni, &v), 0);

  struct Bad {
    ConfigParm *parm;
    const char *text;
  } bad[] = {{f, "abc"}, {f, ""}, {x, "'ab"}, {x, "'abcd"}, {x, "zz"}, {ss, "\"open b"},
             {i, ""}, {i, "   "}};
  for (const Bad &c : bad) {
    ConfigAtom *n = UserAtom(c.parm);
    ASSERT_EQ(ConfigRawSet(n, c.text), 1);
    char buffer[64];
    EXPECT_EQ(ConfigGet(n, buffer, buffer + 16), 0) << ConfigParmName(c.parm) << " '" << c.text << "'";
  }
  // An unknown format character reads and writes nothing; a parm without
  // format has no value field to set.
  ConfigAtom *nq = UserAtom(q);
  ConfigRawSet(nq, "1");
  EXPECT_EQ(ConfigGet(nq, &v), 0);
  EXPECT_EQ(ConfigSet(nq, 1), 0);
  EXPECT_EQ(ConfigSet(UserAtom(bare), 1), 0);
  EXPECT_EQ(ConfigSet(nullptr, 1), 0);
  EXPECT_EQ(ConfigGet(nullptr, &v), 0);
}

TEST_F(ConfigTest, DecodedTextsComeFromARingOf32) {
  ConfigMasterEnable();
  ConfigParm *s = ConfigAddParm(nullptr, "S", CONFIG_ATOM, "t");
  ConfigAtom *n = UserAtom(s);
  ASSERT_EQ(ConfigSet(n, "word"), 1);
  std::vector<const char *> got;
  for (int i = 0; i < 33; i++) {
    const char *text = nullptr;
    ASSERT_EQ(ConfigGet(n, &text), 1);
    got.push_back(text);
  }
  EXPECT_EQ(got[32], got[0]);  // the 33rd decoded text reuses the first slot
  for (int i = 1; i < 32; i++)
    EXPECT_NE(got[i], got[0]);
  EXPECT_STREQ(got[31], "word");
}

TEST_F(ConfigTest, LockedWritesAreIgnoredAndReportSuccess) {
  ConfigMasterEnable();
  ConfigParm *s = ConfigAddParm(nullptr, "S", CONFIG_ATOM, "s");
  ConfigAtom *n = UserAtom(s);
  ASSERT_EQ(ConfigSet(n, "before"), 1);
  ConfigLock(1);
  EXPECT_EQ(ConfigSet(n, "after"), 1);
  EXPECT_EQ(ConfigSave(), 1);
  ConfigReset();
  EXPECT_EQ(Raw(n), "before");
  ConfigLock(0);
  EXPECT_EQ(ConfigSet(n, "after"), 1);
  EXPECT_EQ(Raw(n), "after");
}

// ---- Layers ----------------------------------------------------------------------

struct Prefs {
  ConfigParm *root, *width, *name, *recent, *keys;
  Prefs() {
    root = ConfigAddParm(nullptr, "Prefs", CONFIG_ATOM, nullptr);
    width = ConfigAddParm(root, "Width", CONFIG_ATOM, "i");
    name = ConfigAddParm(root, "Name", CONFIG_ATOM, "s");
    recent = ConfigAddParm(root, "Recent", CONFIG_LIST, "s");
    keys = ConfigAddParm(root, "Keys", CONFIG_HASH, "ss");
  }
};

TEST_F(ConfigTest, TwoBasisLayersAndTheUserLayerMerge) {
  ScratchDir dir("conf");
  std::string fileA = dir.Path("a.cfg"), fileB = dir.Path("b.cfg");
  ConfigMasterEnable();
  Prefs p;
  ASSERT_NE(p.keys, nullptr);

  // Layer A.
  ASSERT_EQ(ConfigSet(UserAtom(p.width), 1), 1);
  ASSERT_EQ(ConfigSet(UserAtom(p.name), "alpha"), 1);
  AppendText(p.recent, "a1");
  AppendText(p.recent, "a2");
  SetHashText(p.keys, "k1", "A1");
  SetHashText(p.keys, "k2", "A2");
  ASSERT_EQ(ConfigExport(fileA.c_str(), p.root, nullptr, nullptr, CONFIG_EXPORT_IMPORT), 1);

  // Layer B, set over A.
  ASSERT_EQ(ConfigSet(UserAtom(p.width), 2), 1);
  AppendText(p.recent, "b1");
  SetHashText(p.keys, "k2", "B2");
  SetHashText(p.keys, "k3", "B3");
  ASSERT_EQ(ConfigExport(fileB.c_str(), p.root, nullptr, nullptr, CONFIG_EXPORT_IMPORT), 1);

  // The user layer.
  ASSERT_EQ(ConfigSet(UserAtom(p.width), 3), 1);
  AppendText(p.recent, "u1");
  SetHashText(p.keys, "k3", "U3");
  SetHashText(p.keys, "k4", "U4");
  // Writing the text a layer below already holds makes no user copy.
  ConfigAtom *name = ConfigFindAtom(nullptr, p.name, 0);
  EXPECT_EQ(ConfigSet(name, "alpha"), 1);
  EXPECT_EQ(ConfigTestValue(name), 6);

  // Defining a parm runs the store pass: the view is merged anew from the files.
  ASSERT_NE(ConfigAddParm(nullptr, "Later", CONFIG_ATOM, "s"), nullptr);
  ConfigValidate();
  ConfigAtom *prefs = ConfigFindAtom(nullptr, p.root, 0);
  ASSERT_NE(prefs, nullptr);
  // Atoms: the highest layer wins.
  ConfigAtom *width = ConfigFindAtom(prefs, p.width, 0);
  int32_t w = 0;
  ASSERT_EQ(ConfigGet(width, &w), 1);
  EXPECT_EQ(w, 3);
  EXPECT_EQ(ConfigTestValue(width), 15);
  EXPECT_EQ(ConfigValueFilepath(width), nullptr);
  name = ConfigFindAtom(prefs, p.name, 0);
  EXPECT_EQ(GetText(name), "alpha");
  EXPECT_EQ(ConfigValueFilepath(name), fileA);
  EXPECT_EQ(ConfigTestValue(name), 6);
  // Lists: every layer's elements, in merge order.
  EXPECT_EQ(Elements(prefs, p.recent), (std::vector<std::string>{"a1", "a2", "b1", "u1"}));
  EXPECT_EQ(Origins(prefs, p.recent), (std::vector<std::string>{fileA, fileA, fileB, "user"}));
  EXPECT_EQ(States(prefs, p.recent), (std::vector<int32_t>{2, 2, 2, 13}));
  // Hashes: keys merged, each element from the highest layer that has it.
  EXPECT_EQ(Elements(prefs, p.keys),
            (std::vector<std::string>{"k1=A1", "k2=B2", "k3=U3", "k4=U4"}));
  EXPECT_EQ(Origins(prefs, p.keys), (std::vector<std::string>{fileA, fileB, "user", "user"}));
  EXPECT_EQ(States(prefs, p.keys), (std::vector<int32_t>{2, 2, 15, 13}));

  // Only what the user layer alone holds can be removed.
  EXPECT_EQ(ConfigRemValue(ConfigFindHash(prefs, p.keys, "k3")), 0);
  EXPECT_EQ(ConfigRemValue(ConfigFindHash(prefs, p.keys, "k4")), 1);
  EXPECT_EQ(ConfigFindHash(prefs, p.keys, "k4"), nullptr);
  EXPECT_EQ(ConfigClear(prefs, p.recent), 0);
  EXPECT_EQ(ConfigListCount(prefs, p.recent), 4);

  // Each file holds its own layer, as Python's XML parser reads it.
  EXPECT_EQ(PythonReading(dir, fileA),
            "configuration\n"
            "  atom Prefs\n"
            "    atom Width = 1\n"
            "    atom Name = alpha\n"
            "    list Recent = a1\n"
            "    list Recent = a2\n"
            "    hash Keys [k1] = A1\n"
            "    hash Keys [k2] = A2\n");
  EXPECT_EQ(PythonReading(dir, fileB),
            "configuration\n"
            "  atom Prefs\n"
            "    atom Width = 2\n"
            "    list Recent = b1\n"
            "    hash Keys [k2] = B2\n"
            "    hash Keys [k3] = B3\n");

  // Resetting drops the user layer; the basis layers stay.
  ConfigReset();
  prefs = ConfigFindAtom(nullptr, p.root, 0);
  ASSERT_EQ(ConfigGet(ConfigFindAtom(prefs, p.width, 0), &w), 1);
  EXPECT_EQ(w, 2);
  EXPECT_EQ(Elements(prefs, p.recent), (std::vector<std::string>{"a1", "a2", "b1"}));
  EXPECT_EQ(Elements(prefs, p.keys), (std::vector<std::string>{"k1=A1", "k2=B2", "k3=B3"}));
}

TEST_F(ConfigTest, ParmsThatOnlyHoldOthersCombineLayersOthersReplace) {
  ScratchDir dir("conf");
  ConfigMasterEnable();
  // "Groups": key only, children only hashes: the layers' children combine.
  // "Servers": key only with an atom child: a higher element replaces the
  // lower one with all it holds.  "Obj": an atom with a format replaces too.
  ConfigParm *groups = ConfigAddParm(nullptr, "Groups", CONFIG_HASH, "s");
  ConfigParm *member = ConfigAddParm(groups, "Member", CONFIG_HASH, "s");
  ConfigParm *servers = ConfigAddParm(nullptr, "Servers", CONFIG_HASH, "s");
  ConfigParm *module = ConfigAddParm(servers, "Module", CONFIG_ATOM, "s");
  ConfigParm *tag = ConfigAddParm(servers, "Tag", CONFIG_ATOM, "s");
  ConfigParm *obj = ConfigAddParm(nullptr, "Obj", CONFIG_ATOM, "s");
  ConfigParm *part = ConfigAddParm(obj, "Part", CONFIG_ATOM, "s");

  ConfigAtom *g = ConfigAddHash(nullptr, groups, "g");
  ASSERT_NE(ConfigAddHash(g, member, "m1"), nullptr);
  ConfigAtom *sv = ConfigAddHash(nullptr, servers, "s");
  ASSERT_EQ(ConfigSet(ConfigFindAtom(sv, module, 1), "lower.so"), 1);
  ConfigAtom *o = UserAtom(obj);
  ASSERT_EQ(ConfigSet(o, "x"), 1);
  ASSERT_EQ(ConfigSet(ConfigFindAtom(o, part, 1), "p"), 1);
  for (ConfigParm *parm : {groups, servers, obj})
    ASSERT_EQ(ConfigExport(dir.Path(ConfigParmName(parm)).c_str(), parm, nullptr, nullptr,
                           CONFIG_EXPORT_IMPORT),
              1)
        << ConfigParmName(parm);

  // The user layer gives each its own element or value.
  g = ConfigAddHash(nullptr, groups, "g");
  ASSERT_NE(ConfigAddHash(g, member, "m2"), nullptr);
  sv = ConfigAddHash(nullptr, servers, "s");
  ASSERT_EQ(ConfigSet(ConfigFindAtom(sv, tag, 1), "t"), 1);
  // An atom with a format and children that a lower layer holds gets no
  // user copy through a lookup; writing its value makes one.
  EXPECT_EQ(UserAtom(obj), nullptr);
  ASSERT_EQ(ConfigSet(ConfigFindAtom(nullptr, obj, 0), "y"), 1);

  ASSERT_NE(ConfigAddParm(nullptr, "Later", CONFIG_ATOM, "s"), nullptr);  // the view is merged anew
  g = ConfigFindHash(nullptr, groups, "g");
  EXPECT_EQ(Elements(g, member), (std::vector<std::string>{"m1=<null>", "m2=<null>"}));
  sv = ConfigFindHash(nullptr, servers, "s");
  EXPECT_EQ(ConfigFindAtom(sv, module, 0), nullptr);
  EXPECT_EQ(Raw(ConfigFindAtom(sv, tag, 0)), "t");
  o = ConfigFindAtom(nullptr, obj, 0);
  EXPECT_EQ(Raw(o), "y");
  EXPECT_EQ(ConfigFindAtom(o, part, 0), nullptr);
}

TEST_F(ConfigTest, UserCopiesAndValueStates) {
  ScratchDir dir("conf");
  ConfigMasterEnable();
  Prefs p;
  ConfigParm *top = ConfigAddParm(nullptr, "Top", CONFIG_ATOM, "s");
  ASSERT_EQ(ConfigSet(UserAtom(p.width), 4), 1);
  ASSERT_EQ(ConfigSet(UserAtom(top), "t"), 1);
  AppendText(p.recent, "r");
  ASSERT_EQ(ConfigExport(dir.Path("prefs.cfg").c_str(), p.root, nullptr, nullptr, CONFIG_EXPORT_IMPORT), 1);
  ASSERT_EQ(ConfigExport(dir.Path("top.cfg").c_str(), top, nullptr, nullptr, CONFIG_EXPORT_IMPORT), 1);

  // Basis values: a top-level atom can get its copy at once (6); one below
  // a parent without a copy cannot (2).
  EXPECT_EQ(ConfigTestValue(ConfigFindAtom(nullptr, top, 0)), 6);
  ConfigAtom *prefs = ConfigFindAtom(nullptr, p.root, 0);
  EXPECT_EQ(ConfigTestValue(prefs), 6);
  ConfigAtom *width = ConfigFindAtom(prefs, p.width, 0);
  EXPECT_EQ(ConfigTestValue(width), 2);
  EXPECT_EQ(ConfigTestValue(nullptr), -1);

  // A copy made by a lookup has no value until one is written; the parents
  // get their copies on the way.
  width = UserAtom(p.width);
  ASSERT_NE(width, nullptr);
  EXPECT_EQ(ConfigRawGet(width), nullptr);
  EXPECT_EQ(ConfigTestValue(width), 15);
  EXPECT_EQ(ConfigTestValue(ConfigFindAtom(nullptr, p.root, 0)), 15);
  EXPECT_EQ(UserAtom(p.width), width);  // found again, not made again
  EXPECT_EQ(ConfigSet(width, 9), 1);
  int32_t w = 0;
  EXPECT_EQ(ConfigGet(ConfigLookupAtom(nullptr, "prefs/WIDTH", 0), &w), 1);
  EXPECT_EQ(w, 9);
  EXPECT_EQ(ConfigLookupAtom(nullptr, "Prefs.Width", 1), width);

  // A list element of a lower layer cannot be overridden.
  ConfigAtom *r = ConfigListByIndex(nullptr, p.recent, 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(ConfigRawSet(r, "other"), 0);
  EXPECT_EQ(Raw(r), "r");
  EXPECT_EQ(ConfigListCount(ConfigFindAtom(nullptr, p.root, 0), p.recent), 1);
  // Roots hold no value.
  EXPECT_EQ(ConfigRawSet(nullptr, "x"), 0);
}

TEST_F(ConfigTest, BadArgumentsAreLoggedAndGiveNothing) {
  ConfigMasterEnable();
  Prefs p;
  ConfigParm *inList = ConfigAddParm(p.recent, "Inner", CONFIG_ATOM, "s");
  DbCapture capture(2);
  EXPECT_EQ(ConfigFindAtom(nullptr, nullptr, 1), nullptr);
  EXPECT_TRUE(capture.contains("expected non-NULL ATOM parm \n"));
  EXPECT_EQ(ConfigFindAtom(nullptr, p.recent, 1), nullptr);
  EXPECT_TRUE(capture.contains("expected ATOM parm: Recent\n"));
  capture.clear();
  EXPECT_EQ(ConfigFindAtom(nullptr, inList, 1), nullptr);  // its parent is a list
  EXPECT_TRUE(capture.contains("expected ATOM parm: Recent\n"));
  EXPECT_EQ(ConfigListAppend(nullptr, p.keys), nullptr);
  EXPECT_TRUE(capture.contains("expected LIST parm: Keys\n"));
  EXPECT_EQ(ConfigAddHash(nullptr, p.recent, "k"), nullptr);
  EXPECT_EQ(ConfigHashCount(nullptr, p.width), 0);
  EXPECT_EQ(ConfigHashByIndex(nullptr, p.width, 0), nullptr);
  EXPECT_TRUE(capture.contains("expected HASH parm: Width\n"));

  // A parm that is not below the context's parm gives nothing.
  ConfigParm *other = ConfigAddParm(nullptr, "Other", CONFIG_ATOM, "s");
  ConfigAtom *prefs = UserAtom(p.root);
  EXPECT_EQ(ConfigFindAtom(prefs, other, 1), nullptr);
  EXPECT_EQ(ConfigListCount(prefs, other), 0);

  // An unknown name in a path raises 0x80000000 and says which.
  capture.clear();
  ConfigAtom *found = reinterpret_cast<ConfigAtom *>(1);
  EXPECT_EQ(Catch([&] { found = ConfigLookupAtom(nullptr, "Prefs.Height.x", 0); }), KXe_FAILED);
  EXPECT_TRUE(capture.contains(
      "ConfigFindParm(): Undefined config parameter \"Height\" in path \"Height.x\"\n"))
      << capture.text();
  ConfigParm *none = nullptr;
  EXPECT_EQ(Catch([&] { none = ConfigFindParm(nullptr, "/Prefs//Recent/Inner/"); }), 0);
  EXPECT_EQ(none, inList);
}

// ---- Parms ----------------------------------------------------------------------------

TEST_F(ConfigTest, ParmDefinitions) {
  EXPECT_EQ(ConfigAddParm(nullptr, nullptr, CONFIG_ATOM, nullptr), nullptr);
  EXPECT_EQ(ConfigAddParm(nullptr, "Bad", 3, nullptr), nullptr);
  ConfigParm *a = ConfigAddParm(nullptr, "Alpha", CONFIG_ATOM, nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(ConfigAddParm(nullptr, "ALPHA", CONFIG_ATOM, nullptr), a);
  EXPECT_EQ(ConfigAddParm(nullptr, "alpha", CONFIG_ATOM, "s"), nullptr);
  EXPECT_EQ(ConfigAddParm(nullptr, "alpha", CONFIG_LIST, nullptr), nullptr);
  ConfigParm *b = ConfigAddParm(a, "Beta", CONFIG_HASH, "si");
  EXPECT_EQ(ConfigAddParm(a, "Beta", CONFIG_HASH, "si"), nullptr);  // a format: once only
  ConfigParm *c = ConfigAddParm(a, "Gamma", CONFIG_LIST, "s");
  EXPECT_EQ(ConfigParmType(b), CONFIG_HASH);
  EXPECT_EQ(ConfigParmCount(nullptr), 1);
  EXPECT_EQ(ConfigParmCount(a), 2);
  EXPECT_EQ(ConfigParmByIndex(a, 0), b);
  EXPECT_EQ(ConfigParmByIndex(a, 1), c);
  EXPECT_EQ(ConfigParmByIndex(a, 2), nullptr);
  EXPECT_EQ(ConfigParmByIndex(a, -1), nullptr);
  EXPECT_EQ(ConfigFindParm(nullptr, "alpha.gamma"), c);
  EXPECT_EQ(ConfigFindParm(a, "beta"), b);
  EXPECT_EQ(ConfigFindParm(a, ""), a);
  EXPECT_EQ(ConfigParmSetHint(b, 1, TextHintBoolean()), 1);
  EXPECT_EQ(ConfigParmSetHint(b, 2, TextHintBoolean()), 0);
  EXPECT_EQ(ConfigParmSetHint(a, 0, TextHintBoolean()), 0);  // no format
  EXPECT_EQ(ConfigSetSyncFunc(nullptr, nullptr), 0);
  ConfigTrackSetOptional(nullptr);
  ConfigTrackSetRequired(a);
  ConfigParmSetDependsOn(b, c);
  ConfigParmSetDependsOn(b, c);
}

TEST(ConfigStopped, CallsBeforeStartUpGiveNothing) {
  EnsureCkptBlock();
  EXPECT_EQ(ConfigAddParm(nullptr, "X", CONFIG_ATOM, nullptr), nullptr);
  EXPECT_EQ(ConfigParmCount(nullptr), 0);
  EXPECT_EQ(ConfigFindAtom(nullptr, nullptr, 1), nullptr);
  EXPECT_EQ(ConfigMarkEnumerate(nullptr, [](void *, ConfigAtom *) -> int32_t { return 1; }, nullptr), 0);
  EXPECT_EQ(ConfigBasisAdd("/tmp/x.cfg"), 0);
  ConfigValidate();
  ConfigReset();
  // The start is counted.
  ASSERT_EQ(ConfigStartup(), 1);
  ASSERT_EQ(ConfigStartup(), 1);
  ConfigParm *x = ConfigAddParm(nullptr, "X", CONFIG_ATOM, "s");
  ConfigShutdown();
  EXPECT_EQ(ConfigAddParm(nullptr, "X", CONFIG_ATOM, "s"), nullptr);  // still defined
  EXPECT_EQ(ConfigFindParm(nullptr, "X"), x);
  ConfigShutdown();
  EXPECT_EQ(ConfigAddParm(nullptr, "X", CONFIG_ATOM, "s"), nullptr);
}

// ---- Lists and hashes --------------------------------------------------------------------

TEST_F(ConfigTest, ListElementsMoveAndClear) {
  ScratchDir dir("conf");
  ConfigMasterEnable();
  ConfigParm *list = ConfigAddParm(nullptr, "List", CONFIG_LIST, "s");
  AppendText(list, "b1");
  std::string basis = dir.Path("b.cfg");
  ASSERT_EQ(ConfigExport(basis.c_str(), list, nullptr, nullptr, CONFIG_EXPORT_IMPORT), 1);
  for (const char *t : {"u1", "u2", "u3"})
    AppendText(list, t);
  auto at = [&](int i) { return ConfigListByIndex(nullptr, list, i); };
  EXPECT_EQ(Elements(nullptr, list), (std::vector<std::string>{"b1", "u1", "u2", "u3"}));
  ASSERT_EQ(ConfigListMove(at(3), at(1)), 1);  // u3 after u1
  EXPECT_EQ(Elements(nullptr, list), (std::vector<std::string>{"b1", "u1", "u3", "u2"}));
  ASSERT_EQ(ConfigListMove(at(3), nullptr), 1);  // u2 to the front of the user run
  EXPECT_EQ(Elements(nullptr, list), (std::vector<std::string>{"b1", "u2", "u1", "u3"}));
  EXPECT_EQ(ConfigListMove(at(0), nullptr), 0);  // a basis element stays
  EXPECT_EQ(ConfigListMove(at(1), at(0)), 0);    // and nothing goes after it
  EXPECT_EQ(ConfigListMove(at(1), at(1)), 0);
  // The user file keeps the same order: it shows after the next rebuild.
  ConfigParm *other = ConfigAddParm(nullptr, "Other", CONFIG_ATOM, "s");  // a store pass
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(Elements(nullptr, list), (std::vector<std::string>{"b1", "u2", "u1", "u3"}));

  EXPECT_EQ(ConfigClear(nullptr, list), 0);  // the basis element holds
  EXPECT_EQ(ConfigListCount(nullptr, list), 4);
  ConfigParm *own = ConfigAddParm(nullptr, "Own", CONFIG_LIST, "s");
  EXPECT_EQ(ConfigClear(nullptr, own), 0);  // no group
  AppendText(own, "x");
  AppendText(own, "y");
  EXPECT_EQ(ConfigClear(nullptr, own), 1);
  EXPECT_EQ(ConfigListCount(nullptr, own), 0);
  EXPECT_EQ(ConfigClear(nullptr, own), 1);  // an empty group

  // ConfigMakeEmpty clears every child group that it can.
  Prefs p;
  ConfigAtom *prefs = UserAtom(p.root);
  AppendText(p.recent, "r");
  SetHashText(p.keys, "k", "v");
  ConfigMakeEmpty(prefs);
  EXPECT_EQ(ConfigListCount(prefs, p.recent), 0);
  EXPECT_EQ(ConfigHashCount(prefs, p.keys), 0);
}

TEST_F(ConfigTest, HashKeysGoThroughTheKeyFormat) {
  ConfigMasterEnable();
  static const TextHint kModes[] = {{0, "off"}, {1, "on"}, {2, "auto"}, {0, nullptr}};
  ConfigParm *byMode = ConfigAddParm(nullptr, "ByMode", CONFIG_HASH, "if");
  ConfigParm *byCode = ConfigAddParm(nullptr, "ByCode", CONFIG_HASH, "xs");
  ConfigParmSetHint(byMode, 0, kModes);
  ConfigAtom *n = ConfigAddHash(nullptr, byMode, 2);
  ASSERT_NE(n, nullptr);
  EXPECT_STREQ(ConfigGetRawHash(n), "auto");
  EXPECT_EQ(ConfigSet(n, 1.5), 1);
  EXPECT_EQ(Raw(n), "1.5");
  EXPECT_EQ(ConfigAddHash(nullptr, byMode, 2), n);
  EXPECT_EQ(ConfigFindHash(nullptr, byMode, 2), n);
  EXPECT_EQ(ConfigFindHash(nullptr, byMode, 1), nullptr);
  int32_t key = -1;
  EXPECT_EQ(ConfigGetHash(n, &key), 1);
  EXPECT_EQ(key, 2);
  ConfigAtom *c = ConfigAddHash(nullptr, byCode, 0x01020304u);
  EXPECT_STREQ(ConfigGetRawHash(c), "1020304");
  uint32_t code = 0;
  EXPECT_EQ(ConfigGetHash(c, &code), 1);
  EXPECT_EQ(code, 0x01020304u);
  EXPECT_EQ(ConfigHashCount(nullptr, byCode), 1);
  EXPECT_EQ(ConfigHashByIndex(nullptr, byCode, 0), c);
  EXPECT_EQ(ConfigHashByIndex(nullptr, byCode, 1), nullptr);
  EXPECT_EQ(ConfigGetHash(UserAtom(ConfigAddParm(nullptr, "A", CONFIG_ATOM, "s")), &code), 0);
  EXPECT_EQ(ConfigGetRawHash(nullptr), nullptr);
}

// ---- Sync passes, partial invalidation, enable --------------------------------------------

std::vector<std::string> *gSyncLog;

void SyncA(ConfigParm *parm, int32_t direction) {
  gSyncLog->push_back(std::string("A") + std::to_string(direction));
}
void SyncB(ConfigParm *parm, int32_t direction) {
  gSyncLog->push_back(std::string("B") + std::to_string(direction));
  // Writing settings in the store pass goes into the user layer.
  if (direction == 1)
    ConfigSet(ConfigFindAtom(nullptr, parm, 1), "stored");
}
void SyncRaises(ConfigParm *parm, int32_t direction) {
  gSyncLog->push_back("raise");
  CkptRecover(KXe_BADARG);
}

TEST_F(ConfigTest, SyncPassesCallTheRegisteredParmsInOrder) {
  std::vector<std::string> log;
  gSyncLog = &log;
  ConfigParm *a = ConfigAddParm(nullptr, "A", CONFIG_ATOM, "s");
  ConfigParm *b = ConfigAddParm(nullptr, "B", CONFIG_ATOM, "s");
  EXPECT_EQ(ConfigSetSyncFunc(b, SyncB), 1);
  EXPECT_EQ(ConfigSetSyncFunc(a, SyncA), 1);
  EXPECT_EQ(ConfigSetSyncFunc(b, SyncB), 1);  // registered once
  EXPECT_TRUE(log.empty());                   // not yet enabled
  {
    DbCapture capture(1);
    ConfigValidate();
    EXPECT_TRUE(capture.contains("Config validated before master enable"));
  }
  EXPECT_EQ(log, (std::vector<std::string>{"B0", "A0"}));
  log.clear();
  ConfigValidate();  // valid: nothing
  EXPECT_TRUE(log.empty());
  ConfigMasterEnable();
  EXPECT_TRUE(log.empty());

  // Defining a parm first runs the store pass; the next access merges anew.
  ASSERT_NE(ConfigAddParm(nullptr, "C", CONFIG_ATOM, "s"), nullptr);
  EXPECT_EQ(log, (std::vector<std::string>{"B1", "A1"}));
  log.clear();
  EXPECT_EQ(Raw(ConfigFindAtom(nullptr, b, 0)), "stored");
  EXPECT_EQ(log, (std::vector<std::string>{"B0", "A0"}));
  log.clear();
  // Registering while valid and enabled loads at once.
  ConfigParm *c = ConfigFindParm(nullptr, "C");
  EXPECT_EQ(ConfigSetSyncFunc(c, SyncA), 1);
  EXPECT_EQ(log, (std::vector<std::string>{"A0"}));
  log.clear();

  // A sync function that raises is stopped; the passes go on.
  ConfigParm *d = ConfigAddParm(nullptr, "D", CONFIG_ATOM, "s");
  ConfigValidate();
  log.clear();
  EXPECT_EQ(ConfigSetSyncFunc(d, SyncRaises), 1);
  EXPECT_EQ(log, std::vector<std::string>{"raise"});
  log.clear();
  {
    DbCapture quiet(0);
    ConfigParm *e = ConfigAddParm(nullptr, "E", CONFIG_ATOM, "s");
    ASSERT_NE(e, nullptr);
    ConfigAtom *n = UserAtom(e);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(ConfigSet(n, "fine"), 1);
  }
  EXPECT_EQ(log, (std::vector<std::string>{"B1", "A1", "A1", "raise", "B0", "A0", "A0", "raise"}));
}

TEST_F(ConfigTest, PartialInvalidationRebuildsOnlyTheDirtyTopLevelParms) {
  ScratchDir dir("conf");
  ConfigMasterEnable();
  // Two hashes whose elements combine their children over the layers.
  ConfigParm *groups = ConfigAddParm(nullptr, "Groups", CONFIG_HASH, "s");
  ConfigParm *member = ConfigAddParm(groups, "Member", CONFIG_HASH, "s");
  ConfigParm *teams = ConfigAddParm(nullptr, "Teams", CONFIG_HASH, "s");
  ConfigParm *player = ConfigAddParm(teams, "Player", CONFIG_HASH, "s");
  ConfigAddHash(ConfigAddHash(nullptr, groups, "g"), member, "m");
  ConfigAddHash(ConfigAddHash(nullptr, teams, "t"), player, "p");
  ASSERT_EQ(ConfigExport(dir.Path("g.cfg").c_str(), groups, nullptr, nullptr, CONFIG_EXPORT_IMPORT), 1);
  ASSERT_EQ(ConfigExport(dir.Path("t.cfg").c_str(), teams, nullptr, nullptr, CONFIG_EXPORT_IMPORT), 1);
  // A user copy of an element hides the lower layer's children until its
  // group is merged again.
  ConfigAtom *g = ConfigAddHash(nullptr, groups, "g");
  ConfigAtom *t = ConfigAddHash(nullptr, teams, "t");
  EXPECT_EQ(ConfigHashCount(g, member), 0);
  EXPECT_EQ(ConfigHashCount(t, player), 0);

  // Nothing dirty: nothing rebuilt.
  EXPECT_EQ(ConfigPartialInvalidateBegin(), 1);
  ConfigPartialInvalidateEnd();
  EXPECT_EQ(ConfigHashCount(g, member), 0);
  // A dirty child parm rebuilds its top-level parm only; nested
  // invalidations wait for the outermost end.
  EXPECT_EQ(ConfigPartialInvalidateBegin(), 1);
  EXPECT_EQ(ConfigPartialInvalidateBegin(), 2);
  EXPECT_EQ(ConfigPartialInvalidateParm(member), 1);
  EXPECT_EQ(ConfigPartialInvalidateParm(member), 0);
  ConfigPartialInvalidateEnd();
  EXPECT_EQ(ConfigFindHash(nullptr, groups, "g"), g);
  ConfigPartialInvalidateEnd();
  g = ConfigFindHash(nullptr, groups, "g");
  EXPECT_EQ(ConfigHashCount(g, member), 1);
  EXPECT_EQ(ConfigFindHash(nullptr, teams, "t"), t);  // kept: the same node
  EXPECT_EQ(ConfigHashCount(t, player), 0);
  // Null stands for every top-level parm.
  ConfigPartialInvalidateBegin();
  ConfigPartialInvalidateParm(nullptr);
  ConfigPartialInvalidateEnd();
  t = ConfigFindHash(nullptr, teams, "t");
  EXPECT_EQ(ConfigHashCount(t, player), 1);
  ConfigPartialInvalidateEnd();  // unbalanced: nothing
}

std::vector<std::string> *gEnableLog;

void Enabled(void *data) {
  gEnableLog->push_back(static_cast<const char *>(data));
  // The view was validated before the callbacks run.
  ConfigParm *a = ConfigFindParm(nullptr, "A");
  gEnableLog->push_back(Raw(ConfigFindAtom(nullptr, a, 0)));
}

TEST_F(ConfigTest, MasterEnableRunsTheQueueOnce) {
  std::vector<std::string> log;
  gEnableLog = &log;
  ConfigParm *a = ConfigAddParm(nullptr, "A", CONFIG_ATOM, "s");
  ConfigParm *help = ConfigAddParm(nullptr, "CommandHelp", CONFIG_ATOM, "s");
  ConfigParm *label = ConfigAddParm(nullptr, "Label", CONFIG_ATOM, "s");
  ConfigParmSetUserName(help);
  ConfigParmSetUserName(label);
  {
    DbCapture quiet(0);
    ConfigSet(UserAtom(a), "value");
    ConfigSet(UserAtom(help), "Some Help");
    ConfigSet(UserAtom(label), "Red Label");
  }
  ConfigWaitForEnable(Enabled, (void *)"first");
  ConfigWaitForEnable(Enabled, (void *)"second");
  DBselect("babel", 1);
  ConfigMasterEnable();
  DBselect("babel", 0);
  EXPECT_EQ(log, (std::vector<std::string>{"first", "value", "second", "value"}));
  // "babel": the letters of user-visible values become one letter each.
  EXPECT_EQ(Raw(ConfigFindAtom(nullptr, help, 0)), "Hhhh Hhhh");
  EXPECT_EQ(Raw(ConfigFindAtom(nullptr, label, 0)), "Lll Lllll");
  EXPECT_EQ(Raw(ConfigFindAtom(nullptr, a, 0)), "value");
  log.clear();
  {
    DbCapture capture(1);
    ConfigWaitForEnable(Enabled, (void *)"late");
    EXPECT_TRUE(capture.contains("Can't wait for enable when already enabled!"));
  }
  EXPECT_TRUE(log.empty());
  ConfigMasterEnable();
  EXPECT_EQ(log, (std::vector<std::string>{"late", "value"}));
}

// ---- Marks and keys --------------------------------------------------------------------

// Indirect references between file-tree nodes, for the marks test.
std::map<ConfigAtom *, ConfigAtom *> *gRefers;
void FollowRef(ConfigAtom *node, Ord *array, ConfigParm *parm) {
  auto it = gRefers->find(node);
  if (it != gRefers->end())
    OrdAppend(array, it->second);
}

TEST_F(ConfigTest, MarksFollowParmsAndIndirectReferences) {
  ConfigMasterEnable();
  ConfigParm *refs = ConfigAddParm(nullptr, "Refs", CONFIG_LIST, "s");
  ConfigParm *targets = ConfigAddParm(nullptr, "Targets", CONFIG_LIST, "s");
  ConfigParm *plain = ConfigAddParm(nullptr, "Plain", CONFIG_ATOM, "s");
  ConfigParmSetIndirect(refs, FollowRef);
  ConfigParmSetIndirect(targets, FollowRef);
  AppendText(refs, "r");
  AppendText(targets, "t1");
  AppendText(targets, "t2");
  ConfigSet(UserAtom(plain), "p");

  // The user file's nodes, parents first.
  std::vector<ConfigAtom *> nodes;
  auto collect = [](void *data, ConfigAtom *n) -> int32_t {
    static_cast<std::vector<ConfigAtom *> *>(data)->push_back(n);
    return 0;
  };
  EXPECT_EQ(ConfigMarkEnumerate(nullptr, collect, &nodes), 0);
  ASSERT_EQ(nodes.size(), 5u);  // the root, then the four nodes
  ConfigAtom *ref = nodes[1], *t1 = nodes[2], *t2 = nodes[3], *p = nodes[4];
  EXPECT_EQ(Raw(ref), "r");
  EXPECT_EQ(Raw(t2), "t2");
  std::vector<ConfigAtom *> ofTargets;
  auto second = [](void *data, ConfigAtom *n) -> int32_t {
    auto *v = static_cast<std::vector<ConfigAtom *> *>(data);
    v->push_back(n);
    return v->size() == 2 ? 7 : 0;
  };
  EXPECT_EQ(ConfigMarkEnumerate(targets, second, &ofTargets), 7);
  EXPECT_EQ(ofTargets, (std::vector<ConfigAtom *>{t1, t2}));

  // r refers to t1 and t1 back to r: the walk ends.
  std::map<ConfigAtom *, ConfigAtom *> refers = {{ref, t1}, {t1, ref}};
  gRefers = &refers;
  auto marked = [&] {
    std::string m;
    for (ConfigAtom *n : {ref, t1, t2, p})
      m += ConfigValueIsMarked(n) ? '1' : '0';
    return m;
  };
  ConfigMarkParm(nullptr, refs, 1, 1);  // a target of another parm is not of the filter
  EXPECT_EQ(marked(), "1000");
  ConfigMarkParm(ref, nullptr, 0, 1);
  EXPECT_EQ(marked(), "1000");
  ConfigMarkParm(ref, nullptr, 1, 1);  // without a filter the target is marked too
  EXPECT_EQ(marked(), "1100");
  ConfigMarkParm(nullptr, nullptr, 0, 0);
  EXPECT_EQ(marked(), "0000");
  ConfigMarkValue(nullptr, 1);
  EXPECT_EQ(marked(), "1111");
  ConfigMarkValue(p, 0);
  EXPECT_EQ(marked(), "1110");
  ConfigMarkParm(nullptr, targets, 0, 0);
  EXPECT_EQ(marked(), "1000");
  EXPECT_EQ(ConfigValueIsMarked(nullptr), 0);
}

TEST_F(ConfigTest, GeneratedKeysDiffer) {
  DString a, b;
  DStringInit(&a);
  DStringInit(&b);
  std::string first = ConfigGenHashStringDS(nullptr, &a);
  std::string second = ConfigGenHashStringDS("suffix", &b);
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9]{11}"))) << first;
  EXPECT_TRUE(std::regex_match(second, std::regex("[0-9]{11}:suffix"))) << second;
  EXPECT_NE(first.substr(5, 6), second.substr(5, 6));  // the counter moved on
  DStringFree(&a);
  DStringFree(&b);
  ASSERT_EQ(VMathStartup(), 1);  // the rolling buffer
  DbCapture capture(3);
  const char *rolled = ConfigGenHashString("");
  EXPECT_TRUE(rolled && std::regex_match(rolled, std::regex("[0-9]{11}")));
  EXPECT_TRUE(capture.contains("ConfigGenHashString() is unsafe"));
  VMathShutdown();
}

// ---- Exports, files ------------------------------------------------------------------------

TEST_F(ConfigTest, ExportsMoveUserValuesIntoAFile) {
  ScratchDir dir("conf");
  ConfigMasterEnable();
  Prefs p;
  ConfigParm *other = ConfigAddParm(nullptr, "Other", CONFIG_ATOM, "s");
  ASSERT_EQ(ConfigSet(UserAtom(p.width), 5), 1);
  SetHashText(p.keys, "a b", "x < y & \"z\"");
  ASSERT_EQ(ConfigSet(UserAtom(other), "stays"), 1);

  // Without the import flag the values leave the view with the file.
  std::string gone = dir.Path("gone.cfg");
  ASSERT_EQ(ConfigExport(gone.c_str(), p.root, nullptr, nullptr, 0), 1);
  EXPECT_EQ(ConfigFindAtom(nullptr, p.root, 0), nullptr);
  EXPECT_EQ(Raw(ConfigFindAtom(nullptr, other, 0)), "stays");
  EXPECT_EQ(PythonReading(dir, gone),
            "configuration\n"
            "  atom Prefs\n"
            "    atom Width = 5\n"
            "    hash Keys [a b] = x < y & \"z\"\n");
  // Adding the record again as a basis brings them back.
  EXPECT_EQ(ConfigBasisAdd(gone.c_str()), 1);
  EXPECT_EQ(Elements(ConfigFindAtom(nullptr, p.root, 0), p.keys),
            (std::vector<std::string>{"a b=x < y & \"z\""}));

  // A parm that only a lower layer holds: nothing moves, the file holds the
  // root element only.
  std::string empty = dir.Path("empty.cfg");
  ASSERT_EQ(ConfigExport(empty.c_str(), p.root, nullptr, nullptr, 0), 1);
  EXPECT_EQ(PythonReading(dir, empty), "configuration\n");

  // An export to a folder that does not exist, or one that adds to a
  // file that cannot be read, fails and moves nothing.
  std::string missing = dir.Path("no/such/folder.cfg");
  DbCapture quiet(0);
  EXPECT_EQ(ConfigExport(missing.c_str(), other, nullptr, nullptr, CONFIG_EXPORT_IMPORT), 0);
  EXPECT_EQ(ConfigExport(dir.path().c_str(), other, nullptr, nullptr, CONFIG_EXPORT_IMPORT), 0);
  EXPECT_TRUE(TemporariesBeside(dir.path()).empty());  // what was written beside it is gone
  EXPECT_EQ(ConfigExport(dir.Path("add.cfg").c_str(), other, nullptr, nullptr, CONFIG_EXPORT_ADD), 0);
  EXPECT_EQ(Raw(ConfigFindAtom(nullptr, other, 0)), "stays");
  EXPECT_EQ(ConfigTestValue(ConfigFindAtom(nullptr, other, 0)), 13);
  // The caller marks through the callback (nothing marked here); the view
  // it sees is the one before the export, not rebuilt.
  struct Held {
    ConfigParm *parm;
    ConfigAtom *before, *during;
  } held = {other, ConfigFindAtom(nullptr, other, 0), nullptr};
  std::string viaCallback = dir.Path("callback.cfg");
  auto mark = [](void *data) {
    Held *h = static_cast<Held *>(data);
    h->during = ConfigFindAtom(nullptr, h->parm, 0);
  };
  ASSERT_EQ(ConfigExport(viaCallback.c_str(), nullptr, mark, &held, 0), 1);
  EXPECT_EQ(held.during, held.before);
  EXPECT_EQ(PythonReading(dir, viaCallback), "configuration\n");
  EXPECT_EQ(Raw(ConfigFindAtom(nullptr, other, 0)), "stays");

  // No database file is named: the user layer lives in memory only.
  EXPECT_EQ(ConfigSave(), 0);
  EXPECT_EQ(ConfigRevert(), 0);
  EXPECT_EQ(ConfigBasisAdd(nullptr), 0);
}

// ---- Running out of memory -------------------------------------------------------------------

struct Scenario {
  std::string basis;
};

// A whole session: start, parms, values of every kind in two layers, an
// export, reads, stop.  Any creating call that gave nothing ends it with
// 0x80000002 once everything is stopped again.
void RunScenario(void *context) {
  const Scenario *s = static_cast<const Scenario *>(context);
  if (!ConfigStartup())
    CkptRecover(KXe_OUTOFMEMORY);
  int ok = 1;
  ConfigMasterEnable();
  ConfigParm *root = ConfigAddParm(nullptr, "Prefs", CONFIG_ATOM, nullptr);
  ConfigParm *width = ConfigAddParm(root, "Width", CONFIG_ATOM, "i");
  ConfigParm *recent = ConfigAddParm(root, "Recent", CONFIG_LIST, "s");
  ConfigParm *keys = ConfigAddParm(root, "Keys", CONFIG_HASH, "ss");
  ok &= root && width && recent && keys && ConfigParmSetHint(width, 0, TextHintBoolean());
  ConfigAtom *w = ConfigFindAtom(nullptr, width, 1);
  ok &= w && ConfigSet(w, 1);
  ConfigAtom *r = ConfigListAppend(nullptr, recent);
  ok &= r && ConfigSet(r, "a b");
  ConfigAtom *k = ConfigAddHash(nullptr, keys, "k1");
  ok &= k && ConfigSet(k, "v1");
  ok &= ConfigExport(s->basis.c_str(), root, nullptr, nullptr, CONFIG_EXPORT_IMPORT);
  k = ConfigAddHash(nullptr, keys, "k1");
  ok &= k && ConfigSet(k, "v2");
  r = ConfigListAppend(nullptr, recent);
  ok &= r && ConfigSet(r, "u");
  ConfigAtom *prefs = ok ? ConfigFindAtom(nullptr, root, 0) : nullptr;
  const char *text = nullptr;
  int32_t value = 0;
  ok &= prefs && ConfigGet(ConfigFindHash(prefs, keys, "k1"), &text) && strcmp(text, "v2") == 0;
  ok &= ConfigGet(ConfigFindAtom(prefs, width, 0), &value) && value == 1;
  ok &= ConfigListCount(prefs, recent) == 2;
  ConfigShutdown();
  if (!ok)
    CkptRecover(KXe_OUTOFMEMORY);
}

TEST(ConfigMemory, EveryFailedAllocationIsCleanedUp) {
  EnsureCkptBlock();
  ScratchDir dir("conf");
  Scenario s{dir.Path("basis.cfg")};
  // What the database starts lives on across the runs; the names are
  // interned and the port is made once before.
  ASSERT_EQ(UndoSysStartup(), 1);
  ASSERT_EQ(NFileStartup(), 1);
  ASSERT_EQ(StreamStartup(), 1);
  for (const char *name : {"Prefs", "Width", "Recent", "Keys", "i", "s", "ss"})
    GString(name);
  static char key;
  GlobalPortAttach("application-events", &key, [](void *, void *, uint32_t, uint64_t) {});
  GlobalPortDetach("application-events", &key);
  ASSERT_EQ(RunInCkptFrame(RunScenario, &s), 0);  // warms what is made once
  DbCapture quiet(0);
  EXPECT_GT(SweepAllocationFailures(RunScenario, &s), 20);
  StreamShutdown();
  NFileShutdown();
  UndoSysShutdown();
}

}  // namespace
