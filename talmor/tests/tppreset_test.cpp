// Tool help texts, settings storage, presets, preset image files, presets in a working pipe,
// tool caches and the tool stack, over the configuration database of a scratch folder.
// Oracles: a help configuration and preset images written by Python (ElementTree, Pillow),
// Python's "%f" for stored floats, xmllint and ElementTree over the saved configuration,
// Pillow and pngcheck over exported preset images.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <brevik/attrib.h>
#include <brevik/config.h>
#include <brevik/image.h>
#include <brevik/port.h>
#include <brevik/syspath.h>
#include <brevik/undo.h>
#include <brevik/value.h>
#include <parlo/lang.h>
#include <talmor/svec.h>
#include <talmor/tpipe.h>

#include <brevik/guid.h>

#include "../../tpipe/tpipeint.h"
#include "faultinject.h"
#include "imagesupport.h"
#include "scenetest.h"
#include "testfiles.h"
#include "tooltest.h"

namespace {

const uint32_t R = VTYPE_READ, W = VTYPE_WRITE;
const uint32_t kACTR = TOOL_CODE('A', 'C', 'T', 'R'), kBRSH = TOOL_CODE('B', 'R', 'S', 'H'),
               kSNAP = TOOL_CODE('S', 'N', 'A', 'P'), kACEN = TOOL_CODE('A', 'C', 'E', 'N');

std::string gFolder;

// The program: the host (and with it the configuration, the database in a scratch folder)
// outlives the tool pipe unit, so the unit can be restarted over a saved configuration.
int32_t MakeFolder() {
  char folder[] = "/tmp/orvan-tpreset-XXXXXX";
  if (!mkdtemp(folder))
    return 0;
  gFolder = folder;
  ConfigSetDatabase("TPresetTest", "", folder);
  return 1;
}

void RemoveFolder() { RunCommand("rm -rf '" + gFolder + "'"); }

int32_t StartToolPipe() {
  if (ToolPipeStartup() != 1)
    return 0;
  ConfigMasterEnable();
  UndoSysMasterEnable();
  UndoSysSetMax(-1);
  return 1;
}

void StopToolPipe() {
  UndoSysClear();
  ToolPipeShutdown();
}

// The tools, whose types go again when a definition fails.
int32_t DefineTools() {
  if (Catch([] {
           DefineTestTool("tp.center", TOOL_TASK_ACEN, {{"tool.actionCenter", W}});
           DefineTestTool("tp.actor", TOOL_TASK_ACTR, {{"tool.actionCenter", R}, {"tool.xfrm", W}});
           DefineTestTool("tp.actor2", TOOL_TASK_ACTR, {{"tool.xfrm", W}});
           DefineTestTool("tp.brush", TOOL_TASK_BRSH, {});
           DefineTestTool("tp.brush2", TOOL_TASK_BRSH, {});
           DefineTestTool("tp.nozzle", TOOL_TASK_NOZL, {});
           DefineTestTool("tp.snap", TOOL_TASK_SNAP, {});
           DefineTestTool("tp.cons", TOOL_TASK_CONS, {});
           DefineTestTool("tp.cons2", TOOL_TASK_CONS, {});
         }) == 0)
    return 1;
  ReleaseTestToolTypes();
  return 0;
}

int32_t StartPresetProgram() {
  return StartInOrder({{MakeFolder, RemoveFolder},
                       {StartSceneProgram, StopSceneProgram},
                       {SVecStartup, SVecShutdown},
                       {ImageStartup, ImageShutdown},
                       {StartToolPipe, StopToolPipe},
                       {DefineTools, nullptr}});
}

void StopPresetProgram() {
  UndoSysClear();
  ReleaseTestToolTypes();
  ToolPipeShutdown();
  ImageShutdown();
  SVecShutdown();
  StopSceneProgram();
  RemoveFolder();
}

::testing::Environment *const gEnv =
    AddStartedEnvironment(StartPresetProgram, StopPresetProgram, true);

// The storage parms, by their paths.
struct Parms {
  ConfigParm *presetLists, *preset, *presetTool, *presetAttr, *cache, *cacheTool, *cacheAttr,
      *toolStack, *toolLast;
};
const Parms &P() {
  static Parms p;
  if (!p.toolLast) {
    p.presetLists = ConfigFindParm(NULL, "ToolPresetLists");
    p.preset = ConfigFindParm(NULL, "ToolPresetLists/ToolPreset");
    p.presetTool = ConfigFindParm(NULL, "ToolPresetLists/ToolPreset/Tool");
    p.presetAttr = ConfigFindParm(NULL, "ToolPresetLists/ToolPreset/Tool/Attr");
    p.cache = ConfigFindParm(NULL, "ToolPresetLists/ToolCache");
    p.cacheTool = ConfigFindParm(NULL, "ToolPresetLists/ToolCache/Tool");
    p.cacheAttr = ConfigFindParm(NULL, "ToolPresetLists/ToolCache/Tool/Attr");
    p.toolStack = ConfigFindParm(NULL, "ToolStack");
    p.toolLast = ConfigFindParm(NULL, "ToolStack/ToolLast");
  }
  return p;
}

ConfigParm *AttrParmOf(ConfigParm *toolList) {
  return toolList == P().cacheTool ? P().cacheAttr : P().presetAttr;
}

// The "Tool" element of entry named name, or null.
ConfigAtom *FindTool(ConfigAtom *entry, ConfigParm *toolList, const char *name) {
  for (int32_t i = 0; entry && i < ConfigListCount(entry, toolList); i++) {
    const char *stored = nullptr;
    ConfigAtom *e = ConfigListByIndex(entry, toolList, i);
    if (ConfigGet(e, &stored, nullptr, nullptr) && stored && strcmp(stored, name) == 0)
      return e;
  }
  return nullptr;
}

// Each node of pipe written into entry with its values, as a store does.
void WritePipe(ConfigAtom *entry, ConfigParm *toolList, ToolPipe *pipe) {
  for (int32_t i = 0; i < ToolPipeCount(pipe); i++) {
    XObject seq = ToolAttrSeqOpen(ToolPipeName(pipe, i), ToolPipeFlags(pipe, i),
                                  ToolPipeTask(pipe, i), entry, toolList);
    ASSERT_NE(seq, nullptr);
    EXPECT_EQ(ToolAttrSeqWriteAll(seq, ToolPipeTool(pipe, i)), 0);
    XObjectRelease(seq);
  }
}

const GUID *ValueRaw() { return GUIDLookup(VALUETEXTRAW_IID_TEXT); }

ConfigAtom *Root() { return ConfigFindAtom(NULL, P().presetLists, 1); }

// Every live preset destroyed and the stored state dropped, before and after each test.
void ForgetPresets() {
  UndoSysClear();
  while (ToolPresetCount() > 0)
    ToolPresetDestroy(ToolPresetByIndex(ToolPresetCount() - 1));
  ToolStackClear(0);
  ConfigAtom *root = ConfigFindAtom(NULL, P().presetLists, 0);
  if (root)
    ConfigRemValue(root);
}

class Presets : public ::testing::Test {
 protected:
  void SetUp() override {
    ForgetPresets();
    Root();
  }
  void TearDown() override { ForgetPresets(); }
};

// A pipe for one test, destroyed at its end with the history dropped first.
struct Pipe {
  ToolPipe *p = ToolPipeCreate();
  ~Pipe() {
    UndoSysClear();
    ToolPipeDestroy(p);
  }
  operator ToolPipe *() const { return p; }
};

XObject Add(ToolPipe *pipe, const char *name) {
  XObject tool = nullptr;
  EXPECT_EQ(Catch([&] { tool = ToolPipeAdd(pipe, name); }), 0) << name;
  return tool;
}

int32_t Mode(XObject tool) {
  int32_t v = -1;
  AttribGet(tool, kAttrMode, &v);
  return v;
}

double Size(XObject tool) {
  double v = -1;
  AttribGet(tool, kAttrSize, &v);
  return v;
}

std::string Label(XObject tool) {
  DString ds;
  DStringInit(&ds);
  AttribGetDString(tool, kAttrLabel, &ds);
  std::string s = DStringString(&ds);
  DStringFree(&ds);
  return s;
}

// The raw text of the float3 attribute "offset".
std::string Offset(XObject tool) {
  XObject value = nullptr;
  char text[128] = "";
  if (AttribValueID(tool, kAttrOffset, &value, 0) && value) {
    XObject raw = XObjectQuery(value, ValueRaw());
    XCOM_METHOD(raw, 3, ValueTextEncodeFunc)(raw, text, (int32_t)sizeof text);
    XObjectRelease(raw);
    XObjectRelease(value);
  }
  return text;
}

void SetOffset(XObject tool, const char *text) {
  XObject value = nullptr;
  ASSERT_TRUE(AttribValueID(tool, kAttrOffset, &value, 1));
  XObject raw = XObjectQuery(value, ValueRaw());
  EXPECT_EQ(XCOM_METHOD(raw, 4, ValueTextDecodeFunc)(raw, text), 0);
  XObjectRelease(raw);
  XObjectRelease(value);
}

void SetValues(XObject tool, int32_t mode, double size, const std::string &label) {
  AttribSet(tool, kAttrMode, &mode);
  AttribSet(tool, kAttrSize, &size);
  AttribSet(tool, kAttrLabel, label.c_str());
}

// The tool names of an entry's "Tool" list, in order.
std::vector<std::string> StoredTools(ConfigAtom *entry, ConfigParm *toolList) {
  std::vector<std::string> names;
  for (int32_t i = 0; entry && i < ConfigListCount(entry, toolList); i++) {
    const char *name = nullptr;
    ConfigGet(ConfigListByIndex(entry, toolList, i), &name, nullptr, nullptr);
    names.push_back(name ? name : "?");
  }
  return names;
}

ConfigAtom *StoredPreset(const char *name) {
  return ConfigFindHash(Root(), P().preset, name);
}

ConfigAtom *Cache(const char *name) { return ConfigFindHash(Root(), P().cache, name); }

// The "Attr" texts (name kind value) of the "Tool" element of tool in entry.
std::vector<std::string> StoredAttrs(ConfigAtom *entry, ConfigParm *toolList, const char *tool) {
  std::vector<std::string> out;
  ConfigAtom *e = FindTool(entry, toolList, tool);
  ConfigParm *attrs = AttrParmOf(toolList);
  for (int32_t i = 0; e && i < ConfigListCount(e, attrs); i++)
    out.push_back(ConfigRawGet(ConfigListByIndex(e, attrs, i)));
  return out;
}

// The events of "tool-presets": code and, for codes other than 3, the name.
struct PortLog {
  static std::vector<std::string> &Events() {
    static std::vector<std::string> events;
    return events;
  }
  PortLog() {
    Events().clear();
    GlobalPortAttach("tool-presets", this, [](void *, void *, uint32_t event, uint64_t data) {
      Events().push_back(std::to_string(event) + ":" +
                         (event == 3 ? std::string("pipe")
                                     : std::string(data ? (const char *)(uintptr_t)data : "")));
    });
  }
  ~PortLog() { GlobalPortDetach("tool-presets", this); }
};

std::vector<std::string> PresetNames() {
  std::vector<std::string> out;
  for (int32_t i = 0; i < ToolPresetCount(); i++)
    out.push_back(ToolPresetName(ToolPresetByIndex(i)));
  return out;
}

// ---- Help texts ----------------------------------------------------------------------------------

const char kHelpFixture[] = R"(
import sys
import xml.etree.ElementTree as ET
root = ET.Element('configuration')
help = ET.SubElement(root, 'atom', type='CommandHelp')
def tool(key, texts, attrs={}, handles={}):
    t = ET.SubElement(help, 'hash', type='Tool', key=key)
    for k, v in texts.items():
        ET.SubElement(t, 'atom', type=k).text = v
    for name, a in attrs.items():
        h = ET.SubElement(t, 'hash', type='Attribute', key=name)
        for k, v in a.items():
            ET.SubElement(h, 'atom', type=k).text = v
    for n, v in handles.items():
        h = ET.SubElement(t, 'hash', type='Handle', key=str(n))
        ET.SubElement(h, 'atom', type='Tooltip').text = v
tool('tp.actor@en_US', {'UserName': 'Actor', 'ButtonName': 'Act', 'Desc': 'Moves things',
     'Tooltip': 'Moves the selection'},
     {'size': {'AttrType': 'distance', 'UserName': 'Size', 'Desc': 'How far', 'Tooltip': 'Drag',
               'Share': 'reach'}},
     {3: 'Handle three'})
tool('tp.actor@de_DE', {'UserName': 'Akteur', 'ButtonName': 'Los'},
     {'size': {'UserName': 'Weite', 'Share': 'reach'}})
tool('tp.center@en_US', {'UserName': 'Centre'}, {'mode': {'Share': 'reach'}})
ET.ElementTree(root).write(sys.stdin.readline().strip(), encoding='utf-8', xml_declaration=True)
)";

// Each lookup in three interface languages against the fixture's texts: the tool's own
// language, the "en_US" fallback per tool entry (not per text), null where nothing is.
TEST_F(Presets, HelpTextsFollowTheLanguageWithTheEnglishFallback) {
  std::string path = gFolder + "/help.cfg";
  RunPython(gFolder, kHelpFixture, path + "\n");
  ASSERT_EQ(ConfigPushDirect(path.c_str()), 1);
  std::string was = ParloLanguage();
  struct Case {
    const char *what;
    std::function<const char *()> lookup;
    const char *de, *fr, *en;  // interface languages de_DE, fr_FR, en_US
  };
  const Case cases[] = {
      {"user name", [] { return ToolHelpUserName("tp.actor"); }, "Akteur", "Actor", "Actor"},
      {"button", [] { return ToolHelpButtonName("tp.actor"); }, "Los", "Act", "Act"},
      {"desc: no fallback per text", [] { return ToolHelpDesc("tp.actor"); }, nullptr,
       "Moves things", "Moves things"},
      {"tooltip", [] { return ToolHelpTooltip("tp.actor"); }, nullptr, "Moves the selection",
       "Moves the selection"},
      {"attr type", [] { return ToolHelpAttrTypeName("tp.actor", "size"); }, nullptr, "distance",
       "distance"},
      {"attr user name", [] { return ToolHelpAttrUserName("tp.actor", "size"); }, "Weite", "Size",
       "Size"},
      {"attr desc", [] { return ToolHelpAttrDesc("tp.actor", "size"); }, nullptr, "How far",
       "How far"},
      {"attr tooltip", [] { return ToolHelpAttrToolTip("tp.actor", "size"); }, nullptr, "Drag",
       "Drag"},
      {"attr share", [] { return ToolHelpAttrShare("tp.actor", "size"); }, "reach", "reach",
       "reach"},
      {"no share atom", [] { return ToolHelpAttrShare("tp.actor", "mode"); }, nullptr, nullptr,
       nullptr},
      {"handle 3", [] { return ToolHelpHandleTooltip("tp.actor", 3); }, nullptr, "Handle three",
       "Handle three"},
      {"handle 4", [] { return ToolHelpHandleTooltip("tp.actor", 4); }, nullptr, nullptr, nullptr},
      {"English only", [] { return ToolHelpUserName("tp.center"); }, "Centre", "Centre", "Centre"},
      {"L en_US without entry", [] { return ToolHelpUserNameL("tp.none", "en_US"); }, nullptr,
       nullptr, nullptr},
      {"L de_DE", [] { return ToolHelpButtonNameL("tp.actor", "de_DE"); }, "Los", "Los", "Los"},
      {"L null", [] { return ToolHelpUserNameL("tp.actor", nullptr); }, "Akteur", "Actor",
       "Actor"},
      {"null tool", [] { return ToolHelpUserName(nullptr); }, nullptr, nullptr, nullptr},
      {"long name", [] { return ToolHelpUserName(std::string(3000, 't').c_str()); }, nullptr,
       nullptr, nullptr},
  };
  const char *langs[3] = {"de_DE", "fr_FR", "en_US"};
  // A code of the set already selected under its own name ("en", as an earlier file may leave
  // it) is not stored: start from another set's.
  ParloSetLanguage("ja");
  for (int l = 0; l < 3; l++) {
    ParloSetLanguage(langs[l]);
    ASSERT_STREQ(ParloLanguage(), langs[l]);
    for (const Case &c : cases) {
      const char *want = l == 0 ? c.de : l == 1 ? c.fr : c.en;
      const char *got = c.lookup();
      if (want)
        EXPECT_STREQ(got, want) << c.what << " in " << langs[l];
      else
        EXPECT_EQ(got, nullptr) << c.what << " in " << langs[l] << ": " << got;
    }
  }
  ParloSetLanguage("en_US");
  // Two attributes of two tools with one share text share their stored value.
  Pipe a, b;
  XObject actor = Add(a, "tp.actor"), center = Add(b, "tp.center");
  double reach = 42.0;
  AttribSet(actor, kAttrSize, &reach);
  EXPECT_EQ(ToolAttrShareStore(a, ToolPipeNodeByIndex(a, 0)), 0);
  EXPECT_EQ(ToolAttrShareLoad(b, ToolPipeNodeByIndex(b, 0)), 0);
  EXPECT_EQ(Mode(center), 42);
  ToolPipeSetFlags(b, 0, ToolPipeFlags(b, 0) | TOOLNODE_CACHED);  // cached nodes share nothing
  int32_t one = 1;
  AttribSet(center, kAttrMode, &one);
  EXPECT_EQ(ToolAttrShareLoad(b, ToolPipeNodeByIndex(b, 0)), 0);
  EXPECT_EQ(Mode(center), 1);
  ConfigPopDirect();
  ParloSetLanguage(was.c_str());
}

// ---- Settings storage -----------------------------------------------------------------------------

const char kPrintFloats[] = R"(
import sys
for line in sys.stdin:
    print('%f' % float(line))
)";

const char kReadSaved[] = R"(
import sys, subprocess
import xml.etree.ElementTree as ET
path = sys.stdin.readline().strip()
r = subprocess.run(['/usr/bin/xmllint', '--noout', path], capture_output=True)
print('xmllint', r.returncode)
root = ET.parse(path).getroot()
for lists in root.iter('atom'):
    if lists.get('type') != 'ToolPresetLists':
        continue
    for preset in lists.iter('hash'):
        if preset.get('type') != 'ToolPreset':
            continue
        for tool in preset.findall('list'):
            if tool.get('type') != 'Tool':
                continue
            print('tool', preset.get('key'), (tool.get('val') or tool.text).split()[0])
            for attr in tool.findall('list'):
                name, kind, value = attr.text.split(' ', 2)
                print('attr', name, kind, len(value), value[:20])
)";

// Values written into the configuration read back into a new instance: integers, floats as
// "%f" gives them (1e-7 is lost, as the stored form has six decimals), a long string and an
// object value.  The saved file is well-formed XML holding one "Tool" per node with its "Attr"
// list; saving a tool twice keeps one element with the second save's values.
TEST_F(Presets, SettingsRoundTripThroughTheConfiguration) {
  const double floats[] = {0.1, 1e-7, -2.5, 123456.789012};
  std::string input;
  char buf[64];
  for (double f : floats) {
    snprintf(buf, sizeof buf, "%.17g\n", f);
    input += buf;
  }
  std::string printed = RunPython(gFolder, kPrintFloats, input);
  std::vector<double> want;
  for (size_t at = 0; at < printed.size();) {
    size_t nl = printed.find('\n', at);
    want.push_back(strtod(printed.substr(at, nl - at).c_str(), nullptr));
    at = nl + 1;
  }
  ASSERT_EQ(want.size(), 4u);
  const std::string label(500, 'q');  // the test tools keep texts of up to 511 bytes
  Pipe pipe;
  XObject tool = Add(pipe, "tp.actor");
  ConfigAtom *entry = ConfigAddHash(Root(), P().preset, "roundtrip");
  ASSERT_NE(entry, nullptr);
  for (size_t k = 0; k < 4; k++) {
    SCOPED_TRACE(floats[k]);
    SetValues(tool, 7 + (int32_t)k, floats[k], label);
    SetOffset(tool, "1.5 -2 3");
    for (int twice = 0; twice < 2; twice++) {
      XObject seq = ToolAttrSeqOpen("tp.actor", TOOLNODE_NEW, kACTR, StoredPreset("roundtrip"),
                                    P().presetTool);
      ASSERT_NE(seq, nullptr);
      EXPECT_EQ(ToolAttrSeqWriteAll(seq, tool), 0);
      XObjectRelease(seq);
    }
    EXPECT_EQ(StoredTools(StoredPreset("roundtrip"), P().presetTool),
              std::vector<std::string>{"tp.actor"});
    XObject fresh = ToolByName("tp.actor");
    ConfigAtom *e = FindTool(StoredPreset("roundtrip"), P().presetTool,
                                          "tp.actor");
    EXPECT_EQ(ToolAttrSeqRead(e, fresh, P().presetAttr), kAttrCount);
    EXPECT_EQ(Mode(fresh), 7 + (int32_t)k);
    EXPECT_EQ(Size(fresh), want[k]);
    EXPECT_TRUE(Label(fresh) == label) << Label(fresh).size();
    EXPECT_EQ(Offset(fresh), Offset(tool));
    XObjectRelease(fresh);
  }
  // A null sequence takes every write and stores nothing; a name the tool lacks is skipped.
  XObject sink = ToolAttrSeqNull();
  EXPECT_EQ(ToolAttrSeqWriteAll(sink, tool), 0);
  XObjectRelease(sink);
  ConfigAtom *e = FindTool(StoredPreset("roundtrip"), P().presetTool, "tp.actor");
  ConfigAtom *extra = ConfigListAppend(e, P().presetAttr);
  ConfigSet(extra, "nosuch", "integer", "5");
  XObject fresh = ToolByName("tp.actor");
  EXPECT_EQ(ToolAttrSeqRead(FindTool(StoredPreset("roundtrip"), P().presetTool,
                                                  "tp.actor"),
                            fresh, P().presetAttr),
            kAttrCount + 1);
  EXPECT_EQ(Mode(fresh), 10);
  XObjectRelease(fresh);
  ASSERT_EQ(ConfigSave(), 1);
  std::string out = RunPython(gFolder, kReadSaved, std::string(ConfigGetDatabase()) + "\n");
  const std::string offset = Offset(tool);
  EXPECT_EQ(out, "xmllint 0\ntool roundtrip tp.actor\nattr mode integer 2 10\n"
                 "attr size float 13 123456.789012\nattr label string 500 qqqqqqqqqqqqqqqqqqqq\n"
                 "attr offset value " + std::to_string(offset.size()) + " " + offset.substr(0, 20) +
                 "\nattr locked integer 1 0\nattr nosuch integer 1 5\n");
}

// A node copy and a restore give nodes equal in name, flags and values; a restore reads the
// tool cache when it has tools, else the stored preset.
TEST_F(Presets, NodeCopiesAndRestores) {
  Pipe pipe;
  XObject tool = Add(pipe, "tp.actor");
  SetValues(tool, 5, 0.25, "copied");
  ToolPipeSetFlags(pipe, 0, TOOLNODE_NEW | TOOLNODE_AUTOACTIVE);
  ToolPipeNode *n = ToolPipeNodeByIndex(pipe, 0);
  ToolPipeNode *c = ToolPipeNodeCopy(n, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(ToolPipeNodeName(c), "tp.actor");
  EXPECT_EQ(c->flags, n->flags);
  EXPECT_STREQ(c->orderKey, n->orderKey);
  EXPECT_NE(c->tool, tool);
  EXPECT_EQ(Mode(c->tool), 5);
  EXPECT_EQ(Label(c->tool), "copied");
  // Stored values first, then a cache entry with tools wins.
  ConfigAtom *stored = ConfigAddHash(Root(), P().preset, "tp.actor");
  WritePipe(stored, P().presetTool, pipe);
  SetValues(tool, 6, 0.5, "cached");
  WritePipe(ConfigAddHash(Root(), P().cache, "tp.actor"), P().cacheTool, pipe);
  SetValues(c->tool, 0, 0, "");
  EXPECT_EQ(ToolPipeNodeRestore(c), kAttrCount);
  EXPECT_EQ(Mode(c->tool), 6);
  EXPECT_EQ(ToolPipeToolRestore(pipe, "tp.actor", 0, 0), kAttrCount);
  EXPECT_EQ(Mode(tool), 5);
  EXPECT_EQ(ToolPipeToolRestore(pipe, "tp.actor", 3, 0), 0);
  EXPECT_EQ(ToolPipeToolRestore(pipe, "no.preset", 0, 1), 0);
  ConfigClear(Cache("tp.actor"), P().cacheTool);
  EXPECT_EQ(ToolPipeNodeRestore(c), kAttrCount);
  EXPECT_EQ(Mode(c->tool), 5);
  Pipe holder;  // the copy is freed with a pipe
  OrdAppend(&holder.p->nodes, c);
}

// ---- Presets ------------------------------------------------------------------------------------------

// Creation from a source pipe stores it ("+N" tools without values) and copies its nodes (with
// the filter only 'BRSH' and 'NOZL'); create, rename and destroy are undone and redone, each
// change announced once when made and again on undo and redo.
TEST_F(Presets, CreateRenameDestroyWithUndo) {
  Pipe source;
  Add(source, "tp.center");
  Add(source, "tp.brush");
  Add(source, "tp.nozzle");
  ToolPipeSetFlags(source, 0, ToolPipeFlags(source, 0) | TOOLNODE_NOSTORE);
  PortLog log;
  ToolPipe *a = nullptr, *b = nullptr;
  ASSERT_EQ(InBlock([&] { a = ToolPresetCreate("A", source, 0, "snapA"); }), 0);
  ASSERT_EQ(InBlock([&] { b = ToolPresetCreate("B", source, 1, ""); }), 0);
  EXPECT_EQ(PipeNames(a), (std::vector<std::string>{"tp.center", "tp.nozzle", "tp.brush"}));
  EXPECT_EQ(PipeNames(b), (std::vector<std::string>{"tp.nozzle", "tp.brush"}));
  EXPECT_STREQ(ToolPipePresetName(a, 0), "A");
  EXPECT_STREQ(ToolPresetSnapPreset(a), "snapA");
  EXPECT_EQ(ToolPresetSnapPreset(b), nullptr);
  EXPECT_EQ(StoredTools(StoredPreset("B"), P().presetTool),
            (std::vector<std::string>{"tp.center", "tp.nozzle", "tp.brush"}));
  EXPECT_TRUE(StoredAttrs(StoredPreset("B"), P().presetTool, "tp.center").empty());
  EXPECT_EQ(StoredAttrs(StoredPreset("B"), P().presetTool, "tp.brush").size(),
            (size_t)kAttrCount);
  EXPECT_EQ(ToolPresetByIndex(2), nullptr);
  EXPECT_EQ(ToolPresetByIndex(-1), nullptr);
  std::vector<std::string> names0 = {"A", "B"};
  struct Step {
    const char *what;
    std::function<void()> change;
    std::vector<std::string> after;
    std::vector<std::string> events;  // when made and redone
    std::vector<std::string> undone;
  };
  const Step steps[] = {
      {"rename", [&] { ToolPresetSetName(a, "A2"); }, {"A2", "B"}, {"2:A2"}, {"2:A"}},
      {"destroy", [&] { ToolPresetDestroy(a); }, {"B"}, {"1:A2"}, {}},
      {"create", [&] { ToolPresetCreate("C", source, 0, nullptr); }, {"B", "C"}, {"0:C"},
       {"1:C"}},
  };
  std::vector<std::string> before = {"A", "B"};
  for (const Step &s : steps) {
    const std::string what = s.what;
    log.Events().clear();
    ASSERT_EQ(InBlock([&] { s.change(); }), 0) << what;
    EXPECT_EQ(PresetNames(), s.after) << what;
    EXPECT_EQ(log.Events(), s.events) << what;
    log.Events().clear();
    ASSERT_EQ(UndoSysUndo(0), 1);
    // An undone destruction puts the preset back at the end of the list, silently.
    const std::vector<std::string> back = {"B", "A2"};
    EXPECT_EQ(PresetNames(), what == "destroy" ? back : before) << what;
    EXPECT_EQ(log.Events(), s.undone) << what;
    log.Events().clear();
    ASSERT_EQ(UndoSysRedo(0), 1);
    EXPECT_EQ(PresetNames(), s.after) << what;
    // A redone creation puts the same record back, silently.
    EXPECT_EQ(log.Events(), what == "create" ? std::vector<std::string>() : s.events) << what;
    before = s.after;
  }
  // The undone creation took its stored entry with it; the snapshot refuses both changes.
  EXPECT_EQ(StoredPreset("C"), nullptr);
  ToolPipe *last = ToolPipeSnapShot();
  ToolPresetSetName(last, "x");
  ToolPresetDestroy(last);
  EXPECT_STREQ(ToolPresetName(last), ".last");
  ToolPresetNotify("n", 5);
  ToolPresetNotify("n", 4);
  EXPECT_EQ(log.Events().back(), "4:n");
}

// Stored presets come back after a restart of the unit over the saved configuration; a stored
// tool whose server is gone is skipped, the rest keep their flags and values.
TEST_F(Presets, StoredPresetsSurviveARestart) {
  Pipe source;
  Add(source, "tp.center");
  Add(source, "tp.actor");
  SetValues(ToolPipeTool(source, 1), 9, 0.75, "kept");
  ToolPipeSetFlags(source, 1, TOOLNODE_NEW | TOOLNODE_AUTOACTIVE | TOOLNODE_ACTIVE);
  ToolPipe *p = nullptr;
  ASSERT_EQ(Catch([&] { p = ToolPresetCreate("stored", source, 0, "snap"); }), 0);
  EXPECT_EQ(ToolPresetStore(p, 0), 0);
  // A tool of a server that is no more, between the two.
  ConfigAtom *stored = StoredPreset("stored");
  ConfigAtom *gone = ConfigListAppend(stored, P().presetTool);
  ConfigSet(gone, "tp.gone", 1, kACTR);
  ConfigListMove(gone, ConfigListByIndex(stored, P().presetTool, 0));
  EXPECT_EQ(StoredTools(StoredPreset("stored"), P().presetTool),
            (std::vector<std::string>{"tp.center", "tp.gone", "tp.actor"}));
  ASSERT_EQ(ConfigSave(), 1);
  UndoSysClear();
  ToolPipeShutdown();
  EXPECT_EQ(ConfigRevert(), 1);
  ASSERT_EQ(ToolPipeStartup(), 1);
  ConfigValidate();
  ASSERT_EQ(ToolPresetCount(), 1);
  ToolPipe *back = ToolPresetByIndex(0);
  EXPECT_STREQ(ToolPresetName(back), "stored");
  EXPECT_STREQ(ToolPresetSnapPreset(back), "snap");
  EXPECT_EQ(PipeNames(back), (std::vector<std::string>{"tp.center", "tp.actor"}));
  EXPECT_EQ(ToolPipeFlags(back, 1), TOOLNODE_NEW | TOOLNODE_AUTOACTIVE);
  EXPECT_EQ(Mode(ToolPipeTool(back, 1)), 9);
  EXPECT_EQ(Label(ToolPipeTool(back, 1)), "kept");
  // A recall of a live preset refills it and says so; an unknown name changes nothing.
  PortLog log;
  EXPECT_EQ(Catch([&] { EXPECT_EQ(ToolPresetRecall("stored"), 0); }), 0);
  EXPECT_EQ(log.Events(), std::vector<std::string>{"3:pipe"});
  EXPECT_EQ(ToolPresetRecall("nosuch"), KXe_FAILED);
  // Storing twice keeps one element per tool; tools only leaves the "Attr" lists empty.
  EXPECT_EQ(ToolPresetStore(back, 1), 0);
  EXPECT_EQ(StoredTools(StoredPreset("stored"), P().presetTool),
            (std::vector<std::string>{"tp.center", "tp.gone", "tp.actor"}));
  EXPECT_TRUE(StoredAttrs(StoredPreset("stored"), P().presetTool, "tp.actor").empty());
  EXPECT_EQ(ToolPresetConfigTest("stored"), 0x400000u | 0x40u | 13u | (13u << 16));
  EXPECT_EQ(ToolPresetExportConfig(), 1);
  EXPECT_EQ(ToolPresetStashCount(), 1);
  EXPECT_STREQ(ToolPresetStashName(nullptr, 0), "stored");
  EXPECT_EQ(ToolPresetStashName(nullptr, 1), nullptr);
  EXPECT_EQ(ToolPresetPurge("stored"), 1);
  EXPECT_EQ(ToolPresetStashCount(), 0);
  EXPECT_EQ(ToolPresetCount(), 1);
}

// ---- Preset image files -----------------------------------------------------------------------------

const char kReadPreset[] = R"(
import sys, subprocess
import xml.etree.ElementTree as ET
from PIL import Image
path = sys.stdin.readline().strip()
im = Image.open(path)
im.load()
print(im.format, im.size[0], im.size[1])
text = im.text['ToolPreset']
name, config = text.split(':', 1)
print('name', name)
root = ET.fromstring(config.encode('utf-8'))
lists = [e for e in root.iter('atom') if e.get('type') == 'ToolPresetLists']
print('roots', len(lists))
for preset in lists[0].iter('hash'):
    print('preset', preset.get('type'), preset.get('key'))
r = subprocess.run(['/usr/bin/pngcheck', '-t', path], capture_output=True)
print('pngcheck', r.returncode)
)";

const char kWritePresets[] = R"(
import sys
from PIL import Image, PngImagePlugin
folder = sys.stdin.readline().strip()
info = PngImagePlugin.PngInfo()
info.add_itxt('ToolPreset', 'big:' + 'x' * 5000)
Image.new('RGB', (4, 4), (0, 0, 0)).save(folder + '/big.pre', 'PNG', pnginfo=info)
Image.new('RGB', (4, 4), (0, 0, 0)).save(folder + '/plain.pre', 'PNG')
print('ok')
)";

// The names in the scratch folder beginning with "exported".
std::vector<std::string> FolderEntries() {
  std::vector<std::string> out;
  DIR *d = opendir(gFolder.c_str());
  while (struct dirent *e = d ? readdir(d) : nullptr)
    if (strncmp(e->d_name, "exported", 8) == 0)
      out.push_back(e->d_name);
  if (d)
    closedir(d);
  return out;
}

Image Thumb() {
  Image image = ImageCreate(IMAGE_RGB, 8, 6);
  EXPECT_NE(image, nullptr);
  return image;
}

// An exported preset is a PNG image that Pillow opens, its "ToolPreset" text the name, ":" and
// a configuration ElementTree parses; importing it in a fresh configuration gives an equal
// pipe, file-backed.  Too long a text, no text, a name buffer of 4 bytes, a failed save.
TEST_F(Presets, PresetImageFilesExportAndImport) {
  Pipe source;
  Add(source, "tp.center");
  Add(source, "tp.actor");
  SetValues(ToolPipeTool(source, 1), 3, 1.25, "exported");
  ToolPipe *p = nullptr;
  ASSERT_EQ(Catch([&] { p = ToolPresetCreate("brush", source, 0, nullptr); }), 0);
  Image thumb = Thumb();
  std::string path = gFolder + "/exported.png";
  EXPECT_EQ(ToolPresetExport(p, path.c_str(), nullptr, thumb), 0);
  std::string file = gFolder + "/exported.pre";
  std::string out = RunPython(gFolder, kReadPreset, file + "\n");
  EXPECT_EQ(out, "PNG 8 6\nname brush\nroots 1\npreset ToolPreset brush\npngcheck 0\n");
  EXPECT_EQ(ToolPresetStore(p, 0), 0);  // file-backed now: nothing written
  EXPECT_EQ(FolderEntries(), (std::vector<std::string>{"exported.pre"}));
  // A name with a colon reads back up to its first colon.
  ToolPipe *colon = nullptr;
  ASSERT_EQ(Catch([&] { colon = ToolPresetCreate("a:b", source, 0, nullptr); }), 0);
  std::string colonFile = gFolder + "/colon.pre";
  EXPECT_EQ(ToolPresetExport(colon, (gFolder + "/colon").c_str(), nullptr, thumb), 0);
  char cut[16];
  EXPECT_EQ(ToolPresetFileValidate(colonFile.c_str(), nullptr, cut, sizeof cut), 1);
  EXPECT_STREQ(cut, "a");
  unlink(colonFile.c_str());
  // Imported anew: the name up to its first colon, an equal pipe, file-backed.
  ForgetPresets();
  const char *name = ToolPresetImport(file.c_str());
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "brush");
  ToolPipe *back = ToolPresetLookup("brush", 0);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(PipeNames(back), (std::vector<std::string>{"tp.center", "tp.actor"}));
  EXPECT_EQ(Mode(ToolPipeTool(back, 1)), 3);
  EXPECT_EQ(Label(ToolPipeTool(back, 1)), "exported");
  EXPECT_EQ(ToolPresetStore(back, 0), 0);  // file-backed: nothing written
  EXPECT_EQ(StoredPreset("brush"), nullptr);
  char small[4];
  Image image = nullptr;
  EXPECT_EQ(ToolPresetFileValidate(file.c_str(), &image, small, sizeof small), 1);
  EXPECT_STREQ(small, "bru");
  EXPECT_NE(image, nullptr);
  XObjectRelease(image);
  // Files Pillow writes: a text longer than 4095 bytes, no text at all.
  RunPython(gFolder, kWritePresets, gFolder + "\n");
  for (const char *f : {"/big.pre", "/plain.pre", "/missing.pre"}) {
    std::string other = gFolder + f;
    strcpy(small, "xyz");
    EXPECT_EQ(ToolPresetFileValidate(other.c_str(), nullptr, small, sizeof small), 0) << f;
    EXPECT_STREQ(small, "") << f;
    EXPECT_STREQ(ToolPresetImport(other.c_str()), "") << f;
  }
  // An export whose text would be longer than an image may carry fails and saves nothing.
  Pipe longer;
  for (const char *t : {"tp.actor", "tp.center", "tp.brush", "tp.nozzle", "tp.snap"})
    Add(longer, t);
  for (int32_t i = 0; i < ToolPipeCount(longer); i++)
    SetValues(ToolPipeTool(longer, i), 1, 1, std::string(900, 'u'));
  ToolPipe *big = nullptr;
  ASSERT_EQ(Catch([&] { big = ToolPresetCreate("big", longer, 0, nullptr); }), 0);
  std::string bigPath = gFolder + "/toolong.pre";
  EXPECT_EQ(ToolPresetExport(big, bigPath.c_str(), nullptr, thumb), KXe_FAILED);
  EXPECT_EQ(access(bigPath.c_str(), F_OK), -1);
  ConfigRemValue(StoredPreset("big"));
  EXPECT_EQ(ToolPresetStore(big, 1), 0);  // still stored: the failed export left it as it was
  EXPECT_EQ(StoredTools(StoredPreset("big"), P().presetTool).size(), 5u);
  // A save below a regular file fails with the saver's code and leaves nothing.
  std::string below = gFolder + "/exported.pre/sub.pre";
  EXPECT_LT(ToolPresetExport(back, below.c_str(), nullptr, thumb), 0);
  EXPECT_EQ(ToolPresetExport(nullptr, path.c_str(), nullptr, thumb), KXe_FAILED);
  EXPECT_EQ(ToolPresetExport(back, path.c_str(), nullptr, nullptr), KXe_FAILED);
  // A new thumbnail keeps the preset text of the file it replaces.
  Image other = Thumb();
  std::string replaced = gFolder + "/replaced.pre";
  EXPECT_EQ(ToolBrushPresetReplaceThumb(replaced.c_str(), file.c_str(), other), 1);
  EXPECT_EQ(ToolPresetFileValidate(replaced.c_str(), nullptr, small, sizeof small), 1);
  EXPECT_EQ(ToolBrushPresetReplaceThumb(replaced.c_str(), (gFolder + "/plain.pre").c_str(), other),
            0);
  XObjectRelease(other);
  XObjectRelease(thumb);
}

// A preset image that Pillow writes, holding the preset "held" with the label "from file".
const char kWriteHeld[] = R"(
import sys
from PIL import Image, PngImagePlugin
path = sys.stdin.readline().strip()
config = ('<?xml version="1.0" encoding="UTF-8"?>\n<configuration>\n'
          ' <atom type="ToolPresetLists">\n  <hash type="ToolPreset" key="held">\n'
          '   <list type="Tool" val="tp.actor +E \'ACTR\'">\n'
          '    <list type="Attr">label string from file</list>\n'
          '   </list>\n  </hash>\n </atom>\n</configuration>\n')
info = PngImagePlugin.PngInfo()
info.add_itxt('ToolPreset', 'held:' + config)
Image.new('RGB', (4, 4), (0, 0, 0)).save(path, 'PNG', pnginfo=info)
print('ok')
)";

// An import whose "tpre.cfg" cannot be made in the temporary folder (a folder or a link stands
// in its place) reads nothing, so it leaves the live preset of that name as it was: not
// file-backed, its later stores written.  Where the file can be made, the import reads the
// image's preset and the live preset is file-backed.
TEST_F(Presets, AnImportThatCannotWriteItsConfigurationMarksNothing) {
  const std::string image = gFolder + "/held.pre";
  ASSERT_EQ(RunPython(gFolder, kWriteHeld, image + "\n"), "ok\n");
  const struct {
    const char *what;
    int obstacle;  // 0 none, 1 a folder, 2 a link
  } cases[] = {{"nothing in the way", 0}, {"a folder named tpre.cfg", 1}, {"a link named tpre.cfg", 2}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ForgetPresets();
    Root();
    const std::string temp = gFolder + "/temp" + std::to_string(c.obstacle);
    ASSERT_EQ(mkdir(temp.c_str(), 0700), 0);
    const std::string cfg = temp + "/tpre.cfg";
    if (c.obstacle == 1) {
      ASSERT_EQ(mkdir(cfg.c_str(), 0700), 0);
    } else if (c.obstacle == 2) {
      ASSERT_EQ(symlink((temp + "/elsewhere.cfg").c_str(), cfg.c_str()), 0);
    }
    Pipe source;
    Add(source, "tp.actor");
    SetValues(ToolPipeTool(source, 0), 4, 0.5, "live");
    ToolPipe *p = nullptr;
    ASSERT_EQ(Catch([&] { p = ToolPresetCreate("held", source, 0, nullptr); }), 0);
    FileSetSystemPath(SYSPATH_TEMP, temp.c_str());
    EXPECT_STREQ(ToolPresetImport(image.c_str()), "held");
    FileSetSystemPath(SYSPATH_TEMP, nullptr);
    EXPECT_EQ(Label(ToolPipeTool(p, 0)), c.obstacle ? "live" : "from file");
    // A store after the import: written unless the preset came from the file.
    SetValues(ToolPipeTool(p, 0), 4, 0.5, "stored later");
    EXPECT_EQ(ToolPresetStore(p, 0), 0);
    std::vector<std::string> attrs = StoredAttrs(StoredPreset("held"), P().presetTool, "tp.actor");
    bool later = std::find(attrs.begin(), attrs.end(), "label string stored later") != attrs.end();
    EXPECT_EQ(later, c.obstacle != 0);
    EXPECT_EQ(access((temp + "/elsewhere.cfg").c_str(), F_OK), -1);  // nothing through the link
  }
}

// ---- Presets in a working pipe ------------------------------------------------------------------------

// Inserting a preset puts linked copies in; a changed value leaves with the node on removal,
// into the preset's own pipe and its tool cache.
TEST_F(Presets, InsertedPresetsWriteTheirSettingsBack) {
  Pipe source;
  Add(source, "tp.center");
  Add(source, "tp.actor");
  ToolPipe *q = nullptr;
  ASSERT_EQ(Catch([&] { q = ToolPresetCreate("move", source, 0, nullptr); }), 0);
  Pipe work;
  Add(work, "tp.actor2");
  ASSERT_EQ(InBlock([&] { EXPECT_EQ(ToolPipeInsertPreset(work, q, 0), 1); }), 0);
  EXPECT_EQ(PipeNames(work), (std::vector<std::string>{"tp.center", "tp.actor"}));
  EXPECT_STREQ(ToolPipePresetName(work, 1), "move");
  EXPECT_EQ(ToolPipeTestPreset(work, q), 2);
  int32_t changed = 77;
  AttribSet(ToolPipeTool(work, 1), kAttrMode, &changed);
  EXPECT_EQ(ToolPresetUpdate(work, 1), 2);
  EXPECT_EQ(Mode(ToolPipeTool(q, 1)), 77);
  changed = 78;
  AttribSet(ToolPipeTool(work, 1), kAttrMode, &changed);
  ASSERT_EQ(InBlock([&] { ToolPipeRemovePreset(work, q); }), 0);
  EXPECT_TRUE(PipeNames(work).empty());
  std::vector<std::string> cached = StoredAttrs(Cache("move"), P().cacheTool, "tp.actor");
  ASSERT_FALSE(cached.empty());
  EXPECT_EQ(cached[0], "mode integer 78");
  ASSERT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(PipeNames(work), (std::vector<std::string>{"tp.center", "tp.actor"}));
  ASSERT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(PipeNames(work), (std::vector<std::string>{"tp.actor2"}));
  EXPECT_EQ(ToolPresetUpdate(work, 0), 0);  // no preset link
  EXPECT_EQ(ToolPresetUpdate(q, 0), 0);     // its preset's pipe is this pipe
  // A preset destroyed (undo not recording) while its copies are in a pipe leaves them without
  // a link.
  UndoSysClear();
  ASSERT_EQ(Catch([&] { ToolPipeInsertPreset(work, q, 0); }), 0);
  EXPECT_STREQ(ToolPipePresetName(work, 1), "move");
  ToolPresetDestroy(q);
  EXPECT_STREQ(ToolPipePresetName(work, 1), "tp.actor");
  EXPECT_EQ(ToolPresetUpdate(work, 1), 0);
}

// The number of live presets of the name.
int32_t Named(const char *name) {
  int32_t n = 0;
  for (int32_t i = 0; i < ToolPresetCount(); i++)
    n += strcmp(ToolPresetName(ToolPresetByIndex(i)), name) == 0;
  return n;
}

// A preset destroyed while undo keeps records of changes that refer to it: destroyed outside
// undo after them, or destroyed in a block that the history drops (trimmed to one block) while
// a later change stays.  Undoing and redoing those changes leaves the preset destroyed and
// works on memory that is still there (the sanitised build reads no freed record or pipe).
// Per case, the recorded change, then the pipe after one undo and (for the insertion) a redo.
TEST_F(Presets, DestroyedOutsideUndoAfterRecordedChanges) {
  struct Case {
    const char *what;
    int change;  // 0 insert, 1 clear every task, 2 break, 3 create again after the destroy
    bool redo, trimmed;
    std::vector<std::string> names, links;
  };
  const std::vector<std::string> both = {"tp.center", "tp.actor"};
  const Case cases[] = {
      {"insertion redone", 0, true, false, both, both},
      {"cleared task undone", 1, false, false, both, {"gone", "gone"}},
      {"break undone", 2, false, false, both, {"gone", "gone"}},
      {"creation undone", 3, false, false, {}, {}},
      {"destruction trimmed, cleared task undone", 1, false, true, both, {"gone", "gone"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ForgetPresets();
    Root();
    Pipe source, work;
    Add(source, "tp.center");
    Add(source, "tp.actor");
    ToolPipe *q = nullptr, *again = nullptr;
    ASSERT_EQ(InBlock([&] { q = ToolPresetCreate("gone", source, 0, nullptr); }), 0);
    KxResult code = 0;
    if (c.change < 3)
      code = InBlock([&] { ToolPipeInsertPreset(work, q, 0); });
    if (c.trimmed)
      code = code ? code : InBlock([&] { ToolPresetDestroy(q); });
    if (c.change == 1)
      code = code ? code : InBlock([&] { ToolPipeClearTask(work, 0); });
    if (c.change == 2)
      code = code ? code : InBlock([&] { ToolPipeBreakPreset(work, "gone"); });
    ASSERT_EQ(code, 0);
    if (c.trimmed) {
      UndoSysSetMax(1);
      UndoSysSetMax(-1);
    } else {
      ToolPresetDestroy(q);
    }
    EXPECT_EQ(Named("gone"), 0);
    if (c.change == 3)
      code = Catch([&] { again = ToolPresetCreate("gone", source, 0, nullptr); });
    ASSERT_EQ(code, 0);
    ASSERT_EQ(UndoSysUndo(0), 1);
    ASSERT_EQ(c.redo ? UndoSysRedo(0) : 1, 1);
    EXPECT_EQ(PipeNames(work), c.names);
    std::vector<std::string> links;
    for (int32_t i = 0; i < ToolPipeCount(work); i++)
      links.push_back(ToolPipePresetName(work, i));
    EXPECT_EQ(links, c.links);
    // The preset made after the destruction is the only one of the name, with its entry.
    EXPECT_EQ(Named("gone"), c.change == 3 ? 1 : 0);
    EXPECT_EQ(StoredPreset("gone") != nullptr, c.change == 3);
    EXPECT_EQ(ToolPresetName(again) != nullptr, c.change == 3);
  }
}

// Which nodes an insertion retires, as one table: a one-tool preset inserted with its task
// code retires a tool of that task unless the task cooperates; with task code 0 it retires
// the tools of every task of the preset.  An earlier disabled node that feeds the inserted
// tool is enabled, and undo disables it again.
TEST_F(Presets, InsertionRetiresByTask) {
  struct Case {
    const char *what;
    const char *presetTool, *existing;
    uint32_t task;
    std::vector<std::string> after;
  };
  const uint32_t kCONS = TOOL_CODE('C', 'O', 'N', 'S');
  const Case cases[] = {
      {"actor with ACTR", "tp.actor2", "tp.actor", kACTR, {"tp.actor2"}},
      {"constraint with CONS", "tp.cons", "tp.cons2", kCONS, {"tp.cons2", "tp.cons"}},
      {"constraint with 0", "tp.cons", "tp.cons2", 0, {"tp.cons"}},
      {"other task stays", "tp.cons", "tp.snap", 0, {"tp.snap", "tp.cons"}},
      {"same name", "tp.cons", "tp.cons", kCONS, {"tp.cons"}},
      {"actor with 0", "tp.actor2", "tp.actor", 0, {"tp.actor2"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Pipe source, work;
    Add(source, c.presetTool);
    Add(work, c.existing);
    ToolPipe *q = nullptr;
    ASSERT_EQ(Catch([&] { q = ToolPresetCreate(c.what, source, 0, nullptr); }), 0);
    ASSERT_EQ(Catch([&] { ToolPipeInsertPreset(work, q, c.task); }), 0);
    EXPECT_EQ(PipeNames(work), c.after);
  }
  Pipe source, work;
  Add(source, "tp.actor");
  Add(work, "tp.center");
  ToolPipeSetFlags(work, 0, TOOLNODE_NEW & ~TOOLNODE_ENABLED);
  ToolPipe *q = nullptr;
  ASSERT_EQ(Catch([&] { q = ToolPresetCreate("feeds", source, 0, nullptr); }), 0);
  ASSERT_EQ(InBlock([&] { ToolPipeInsertPreset(work, q, kACTR); }), 0);
  EXPECT_EQ(PipeNames(work), (std::vector<std::string>{"tp.center", "tp.actor"}));
  EXPECT_EQ(ToolPipeFlags(work, 0) & TOOLNODE_ENABLED, TOOLNODE_ENABLED);
  ASSERT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(PipeNames(work), (std::vector<std::string>{"tp.center"}));
  EXPECT_EQ(ToolPipeFlags(work, 0) & TOOLNODE_ENABLED, 0u);
}

// Breaking relinks the preset's nodes; the test answers by the rules, as one table.
TEST_F(Presets, BreakAndTestPreset) {
  Pipe source;
  Add(source, "tp.center");
  Add(source, "tp.actor");
  ToolPipe *q = nullptr, *solo = nullptr;
  ASSERT_EQ(Catch([&] {
              q = ToolPresetCreate("pair", source, 0, nullptr);
              solo = ToolPresetCreate("solo", nullptr, 0, nullptr);
            }),
            0);
  Pipe work;
  ASSERT_EQ(Catch([&] { ToolPipeInsertPreset(work, q, 0); }), 0);
  struct Case {
    const char *what;
    ToolPipe *preset;
    int32_t want;
  };
  ToolPipe *last = ToolPipeSnapShot();
  ToolPipeTakeSnapShot(source);
  const Case before[] = {{"own preset", q, 2}, {"empty preset", solo, 0}, {"snapshot", last, 2}};
  for (const Case &c : before)
    EXPECT_EQ(ToolPipeTestPreset(work, c.preset), c.want) << c.what;
  EXPECT_EQ(ToolPipeBreakPreset(work, "pair"), 2);
  EXPECT_STREQ(ToolPipePresetName(work, 0), "tp.center");
  EXPECT_EQ(ToolPipeBreakPreset(work, "pair"), 0);
  const Case after[] = {{"broken", q, 0}, {"snapshot ignores presets", last, 2}};
  for (const Case &c : after)
    EXPECT_EQ(ToolPipeTestPreset(work, c.preset), c.want) << c.what;
  ToolPipeRemove(work, 1);
  EXPECT_EQ(ToolPipeTestPreset(work, last), 0);
}

// ---- Caches and the tool stack ----------------------------------------------------------------------------

TEST_F(Presets, CachesAndTheToolStack) {
  Pipe brush, brush2, empty;
  Add(brush, "tp.brush");
  Add(brush2, "tp.brush2");
  auto lastTools = [] {
    std::vector<std::string> out;
    ConfigAtom *root = ConfigFindAtom(NULL, P().toolStack, 0);
    for (int32_t i = 0; root && i < ConfigListCount(root, P().toolLast); i++)
      out.push_back(ConfigRawGet(ConfigListByIndex(root, P().toolLast, i)));
    return out;
  };
  struct Case {
    const char *what;
    std::function<int32_t()> step;
    int32_t want;
    std::vector<std::string> last;
  };
  const Case cases[] = {
      {"push", [&] { return ToolStackPush(kBRSH, brush); }, 1, {"tp.brush 'BRSH'"}},
      {"push again", [&] { return ToolStackPush(kBRSH, brush); }, 2, {"tp.brush 'BRSH'"}},
      {"another name", [&] { return ToolStackPush(kBRSH, brush2); }, 3, {"tp.brush2 'BRSH'"}},
      {"other task", [&] { return ToolStackPush(kSNAP, brush); }, 1,
       {"tp.brush2 'BRSH'", "tp.brush 'SNAP'"}},
      {"unlisted", [&] { return ToolStackPush(TOOL_CODE('X', 'X', 'X', 'X'), brush); }, -1,
       {"tp.brush2 'BRSH'", "tp.brush 'SNAP'"}},
      {"empty pipe", [&] { return ToolStackPush(kBRSH, empty); }, -1,
       {"tp.brush2 'BRSH'", "tp.brush 'SNAP'"}},
      {"unlisted pop", [&] { return ToolStackPop(TOOL_CODE('X', 'X', 'X', 'X')) ? 1 : 0; }, 0,
       {"tp.brush2 'BRSH'", "tp.brush 'SNAP'"}},
      {"refer", [&] { return strcmp(ToolPresetName(ToolStackRefer(kBRSH)), "tp.brush2") == 0; },
       1, {"tp.brush2 'BRSH'", "tp.brush 'SNAP'"}},
      {"pop", [&] { return strcmp(ToolPresetName(ToolStackPop(kBRSH)), "tp.brush2") == 0; }, 1,
       {"tp.brush 'SNAP'"}},
      {"empty pop", [&] { return ToolStackPop(kACEN) ? 1 : 0; }, 0, {"tp.brush 'SNAP'"}},
      {"clear SNAP", [&] { ToolStackClear(kSNAP); return ToolStackRefer(kBRSH) ? 1 : 0; }, 1, {}},
  };
  for (const Case &c : cases) {
    int32_t got = 0;
    ASSERT_EQ(Catch([&] { got = c.step(); }), 0) << c.what;
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_EQ(lastTools(), c.last) << c.what;
  }
  // The stack survives a save and a restart of the unit over the saved configuration.
  UndoSysClear();
  ForgetPresets();
  ToolStackPush(kBRSH, brush2);
  ASSERT_EQ(ConfigSave(), 1);
  ToolPipeShutdown();
  EXPECT_EQ(ConfigRevert(), 1);
  ASSERT_EQ(ToolPipeStartup(), 1);
  ConfigValidate();
  EXPECT_EQ(lastTools(), std::vector<std::string>{"tp.brush2 'BRSH'"});
  ToolPipe *top = nullptr;
  ASSERT_EQ(Catch([&] { top = ToolStackRefer(kBRSH); }), 0);
  ASSERT_NE(top, nullptr);
  EXPECT_STREQ(ToolPresetName(top), "tp.brush2");
  ToolStackClear(0);
  EXPECT_TRUE(lastTools().empty());
  // Caches: written from a preset, reset to the stored preset, cleared.
  Pipe source;
  Add(source, "tp.center");
  Add(source, "tp.actor");
  ToolPipe *q = nullptr;
  ASSERT_EQ(Catch([&] { q = ToolPresetCreate("cached", source, 0, nullptr); }), 0);
  int32_t changed = 55;
  AttribSet(ToolPipeTool(q, 1), kAttrMode, &changed);
  EXPECT_EQ(ToolPresetWriteCache(q), 0);
  EXPECT_EQ(StoredAttrs(Cache("cached"), P().cacheTool, "tp.actor")[0], "mode integer 55");
  EXPECT_EQ(ToolPresetWriteCache(source), KXe_FAILED);
  EXPECT_EQ(ToolPresetClearCache("cached", 1), 1);
  EXPECT_EQ(StoredTools(Cache("cached"), P().cacheTool),
            StoredTools(StoredPreset("cached"), P().presetTool));
  EXPECT_EQ(StoredAttrs(Cache("cached"), P().cacheTool, "tp.actor"),
            StoredAttrs(StoredPreset("cached"), P().presetTool, "tp.actor"));
  EXPECT_EQ(ToolPresetClearCache("nosuch", 0), 0);
  EXPECT_EQ(ToolPresetClearCache("nosuch", 1), 0);
  for (const char *k : {"c1", "c2", "c3"})
    ConfigAddHash(Root(), P().cache, k);
  EXPECT_EQ(ToolPresetClearCache(nullptr, 0), 1);
  EXPECT_EQ(ConfigHashCount(Root(), P().cache), 0);
  EXPECT_EQ(ToolPresetReadCache("cached"), KXe_FAILED);
}

}  // namespace
