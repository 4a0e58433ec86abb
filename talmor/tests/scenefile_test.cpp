// Scene files: a scene saved and loaded again comes back whole (items, types,
// names, tags, added packages, user channels and graph links, compared by a
// structural dump), a second save of the loaded scene is byte-identical,
// xmllint and Python's xml.etree read the files, a file written by hand
// loads, a file without the root block is refused, a failed save leaves the
// previous file as it was, and an undoable import is undone whole.
#include <ctype.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/plug.h>
#include <brevik/exotype.h>
#include <talmor/eval.h>

#include "faultinject.h"
#include "meshtest.h"
#include "plugsupport.h"
#include "pyoracle.h"
#include "scenetest.h"
#include "testfiles.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

constexpr uint32_t kTagA = 0x54414741u;  // 'TAGA'
constexpr uint32_t kTagB = 0x54414742u;  // 'TAGB'

std::string S(const char *text) { return text ? text : "(null)"; }

// Items by ident: type, name, tags, added packages, user channels, and for
// every graph the idents each item links to.
std::string Dump(Cinema *scene) {
  std::map<std::string, std::string> items;
  CineItemEnum *cursor = CineItemEnumCreate(scene, -1);
  for (CineItem *item = CineItemEnumFirst(cursor); item; item = CineItemEnumNext(cursor)) {
    std::string d = "type=" + S(CineTypeName(CineItemType(item))) + " name=" + S(CineItemName(item));
    for (int32_t i = 0; i < CineItemLocalNumTags(item); i++) {
      const char *value = nullptr;
      uint32_t code = CineItemLocalTagByIndex(item, i, &value);
      d += " tag" + std::to_string(code) + "=" + S(value);
    }
    for (int32_t i = 0; i < CineItemPackageCount(item); i++)
      d += std::string(" pkg=") + CinePackageName(CineItemPackageByIndex(item, i));
    int32_t n = CineChannelCount(item);
    for (int32_t i = 0; i < n; i++) {
      d += " ch=" + S(CineChannelName(item, i));
      if (i >= n - CineUserChannelCount(item))
        d += std::string(":") + CineChannelStorageType(item, i)->name;
    }
    for (int32_t g = 0; g < CinemaGraphCount(scene); g++) {
      CinemaGraph *graph = CinemaGraphByIndex(scene, g);
      if (CinemaGraphType(graph) & CINE_GRAPH_CHANNELS) {
        HyGraph *hg = CinemaGraphHyGraph(graph);
        for (int32_t c = 0; c < CineChannelCount(item); c++) {
          CineChanKey key = {item, c, 0};
          for (int32_t l = 0; l < HyGraphFwdCount(hg, &key); l++) {
            const CineChanKey *to = (const CineChanKey *)HyGraphFwdByIndex(hg, &key, l);
            d += std::string(" ") + CinemaGraphName(graph) + ":" + S(CineChannelName(item, c)) + "->" +
                 S(CineItemIdentString(to->item)) + "." + S(CineChannelName(to->item, to->channel));
          }
        }
      }
      if (!(CinemaGraphType(graph) & CINE_GRAPH_ITEMS))
        continue;
      HyGraph *hg = CinemaGraphHyGraph(graph);
      for (int32_t l = 0; l < HyGraphFwdCount(hg, item); l++)
        d += std::string(" ") + CinemaGraphName(graph) + "->" +
             S(CineItemIdentString((CineItem *)HyGraphFwdByIndex(hg, item, l)));
    }
    items[S(CineItemIdentString(item))] = d;
  }
  // Actions: name, type, parents, value count, and every float or integer
  // channel of every item read through the action at ten times (float
  // precision), plus the text of text values.
  std::map<std::string, std::string> actions;
  for (CineAction *a = CineActionFirst(scene); a; a = CineActionNext(a)) {
    std::string d = "type=" + std::to_string(CineActionType(a)) + " values=" +
                    std::to_string(CineActionValueCount(a));
    for (int32_t p = 0; p < CineActionParentCount(a); p++)
      d += " parent=" + S(CineActionName(CineActionParentByIndex(a, p)));
    d += " layers=" + std::to_string(CineActionLayersEnabled(a)) + "/" +
         std::to_string(CineActionLayerCount(a));
    if (CineActionIsLayer(a))
      d += " layerOf=" + S(CineActionName(CineActionLayerOwner(a))) + " ltype=" +
           std::to_string(CineActionLayerType(a));
    for (CineItem *item = CineItemEnumFirst(cursor); item; item = CineItemEnumNext(cursor)) {
      for (int32_t c = 0; c < CineChannelCount(item); c++) {
        int32_t kind = CineChannelType(item, c);
        for (int t = 0; t < 10 && (kind == CINE_KIND_FLOAT || kind == CINE_KIND_INT); t++) {
          char text[64];
          double time = t * 0.37 - 0.5;
          if (kind == CINE_KIND_FLOAT)
            snprintf(text, sizeof text, " %.9g", (double)(float)CineActionValue(a, item, c, time));
          else
            snprintf(text, sizeof text, " %d", CineActionValueInt(a, item, c, time));
          d += text;
        }
        if (CineActionGradient(a, item, c))
          d += " grad";
        d += " s" + std::to_string(CineActionValueState(a, item, c));
        void *custom = CineActionValueCust(a, item, c);
        ExoType *type = CineChannelStorageType(item, c);
        if (custom && type && type->info) {
          const char *raw = (const char *)type->info(type, custom, EXO_I_RAWPTR, nullptr);
          d += " text=" + S(raw);
        }
      }
    }
    actions[S(CineActionName(a))] += d + "\n";
  }
  CineItemEnumDestroy(cursor);
  std::string out;
  for (auto &p : items)
    out += p.first + ": " + p.second + "\n";
  for (auto &p : actions)
    out += "action " + p.first + ": " + p.second;
  return out;
}

// The entry points inside an undo block, as a command runs them.
int32_t Save(Cinema *scene, const std::string &path) {
  int32_t saved = -1;
  EXPECT_EQ(InBlock([&] { saved = CinemaSave(scene, "$Cinema", path.c_str(), nullptr, nullptr); }), 0);
  return saved;
}

Cinema *Load(const std::string &path) {
  Cinema *scene = nullptr;
  EXPECT_EQ(InBlock([&] { scene = CinemaRawLoad(path.c_str(), nullptr, nullptr); }), 0);
  return scene;
}

class SceneFileTest : public SceneTest {
 protected:
  void SetUp() override {
    SceneTest::SetUp();
    loc = DefineType("tLocator");
    light = DefineType("tLight", 0, loc);
    ASSERT_GT(light, 0);
    ASSERT_EQ(Catch([] {
                static const TextHint kModes[] = {{0, "off"}, {1, "on"}, {2, "auto"}, {-1, nullptr}};
                ASSERT_TRUE(CinePackageAddChannel(
                    "tLocator", CINE_CHANNEL("f0", 0, "float"), CINE_DEFAULT(0.5),
                    CINE_CHANNEL("mode", 0, "integer"), CINE_INTHINTS(kModes, 0),
                    CINE_CHANNEL("ramp", 0, "float"), CINE_VALUETYPE(0, nullptr),
                    CINE_CHANNEL("label", 0, "string"), CINE_VALUETYPE(0, nullptr), CINE_CHANNEL_END));
                CinePackageDefine("tExtraA");
                ASSERT_TRUE(CinePackageAddChannel("tExtraA", CINE_CHANNEL("ea", 0, "float"),
                                                  CINE_CHANNEL_END));
                CinePackageDefine("tExtraB");
                ASSERT_TRUE(CinePackageAddChannel("tExtraB", CINE_CHANNEL("eb", 0, "integer"),
                                                  CINE_CHANNEL_END));
                CinemaGraphDefault("tLinks", CINE_GRAPH_ITEMS);
                CinemaGraphDefault("tGog", CINE_GRAPH_GOG);
              }),
              0);
    Settle();
  }

  // A scene with items of two types, packages, user channels, tags, a
  // hierarchy and links of another graph.
  Cinema *Build() {
    Cinema *scene = nullptr;
    EXPECT_EQ(InBlock([&] {
                scene = CinemaCreate(0);
                CineItem *root = CineItemCreate(scene, loc);
                CineItem *child = CineItemCreate(scene, light);
                CineItem *leaf = CineItemCreate(scene, loc);
                CineItem *plain = CineItemCreate(scene, light);
                CineItemSetName(root, "Root & <main>");
                CineItemSetName(child, "Lamp \"one\"");
                CineItemSetTag(root, kTagA, "alpha value");
                CineItemSetTag(root, kTagB, "b<&>");
                CineItemSetTag(leaf, kTagB, "");
                CineItemAddPackage(child, CinePackageFind("tExtraA"));
                CineItemAddPackage(child, CinePackageFind("tExtraB"));
                CineItemAddChannel(leaf, CINE_CHANNEL("userF", 0, "float"), CINE_CHANNEL_END);
                CineItemAddChannel(leaf, CINE_CHANNEL("userI", 0, "integer"), CINE_CHANNEL_END);
                CineItemSetParent(child, root, -1);
                CineItemSetParent(leaf, child, -1);
                HyGraph *links = CinemaGraphHyGraph(CinemaGraphLookup(scene, "tLinks"));
                HyGraphAddLink(links, plain, root);
                HyGraphAddLink(links, plain, leaf);
                // A channel link (channel graphs key their nodes by channel).
                HyGraph *chans = CinemaGraphHyGraph(CinemaGraphLookup(scene, "aliasChans"));
                CineChanKey from = {root, CineItemLookupChannel(root, "f0"), 0};
                CineChanKey to = {leaf, CineItemLookupChannel(leaf, "userF"), 0};
                EXPECT_EQ(HyGraphAddLink(chans, &from, &to), 0);
                // Gog links: between nodes of tLinks and of no graph.
                HyGraph *gog = CinemaGraphHyGraph(CinemaGraphLookup(scene, "tGog"));
                CinemaGraph *tLinks = CinemaGraphLookup(scene, "tLinks");
                EXPECT_EQ(CineGogAddLink(gog, tLinks, plain, root, 1, 2), 0);
                EXPECT_EQ(CineGogAddLink(gog, tLinks, plain, leaf, 1, -3), 0);
                EXPECT_EQ(CineGogAddLink(gog, nullptr, root, leaf, 0, 4), 0);
                // Values: constants, keys, a gradient and a text, in the
                // default actions and one of our own.
                CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
                CineAction *sceneAction = CineActionGetDefault(scene, CINE_ACTION_SCENE);
                int32_t f0 = CineItemLookupChannel(root, "f0"), mode = CineItemLookupChannel(root, "mode");
                int32_t ramp = CineItemLookupChannel(root, "ramp"), label = CineItemLookupChannel(root, "label");
                CineActionSetConstant(setup, root, f0, 0.1);
                CineActionSetConstantInt(setup, root, mode, 2);
                CineActionSetValue(sceneAction, child, f0, 1.5, 0.0, 0);
                CineActionSetValue(sceneAction, child, f0, -2.25, 1.0, 0);
                CineActionSetValueInt(sceneAction, child, mode, 1, 0.5, 0);
                CineActionSetConstant(setup, leaf, CineItemLookupChannel(leaf, "userF"), 7.5);
                CineActionWriteGradient(setup, plain, ramp);
                CineActionSetString(setup, plain, label, "a <label> & more");
                CineAction *own = CineActionCreate(scene, sceneAction);
                CineActionSetName(own, "take2");
                CineActionSetConstant(own, root, f0, 3.0);
                // A layer of the scene action holding a value, and an
                // inactive record.
                CineActionEnableLayers(sceneAction, 1);
                int32_t index = -1;
                CineActionLayerAdd(sceneAction, 0, 0, &index);
                CineActionSetConstant(CineActionLayerByIndex(sceneAction, 0), leaf, f0, 0.25);
                CineActionSetConstant(own, leaf, f0, 9.0);
                CineActionSetState(own, leaf, f0, 1, 0.0);
              }),
              0);
    return scene;
  }

  // A scene of 60 items, saved as a real scene is: a hierarchy, names,
  // tags, added packages and user channels, constants, keys, gradients and
  // texts in the default actions and in two takes (one the other's parent).
  Cinema *Build60() {
    Cinema *scene = nullptr;
    EXPECT_EQ(InBlock([&] {
                scene = CinemaCreate(0);
                CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
                CineAction *sceneAction = CineActionGetDefault(scene, CINE_ACTION_SCENE);
                CineAction *take = CineActionCreate(scene, sceneAction);
                CineActionSetName(take, "take");
                CineAction *retake = CineActionCreate(scene, take);
                CineActionSetName(retake, "retake");
                CineItem *items[60];
                for (int i = 0; i < 60; i++) {
                  CineItem *item = items[i] = CineItemCreate(scene, i % 3 == 2 ? light : loc);
                  char name[32];
                  snprintf(name, sizeof name, "item <%d> & co", i);
                  CineItemSetName(item, name);
                  if (i > 0)
                    CineItemSetParent(item, items[(i - 1) / 2], -1);
                  if (i % 4 == 0)
                    CineItemSetTag(item, kTagA, name);
                  if (i % 5 == 1)
                    CineItemAddPackage(item, CinePackageFind("tExtraA"));
                  if (i % 7 == 3)
                    CineItemAddChannel(item, CINE_CHANNEL("userF", 0, "float"), CINE_CHANNEL_END);
                  int32_t f0 = CineItemLookupChannel(item, "f0");
                  CineActionSetConstant(setup, item, f0, 0.25 * i);
                  CineActionSetConstantInt(setup, item, CineItemLookupChannel(item, "mode"), i % 3);
                  for (int k = 0; k < 3; k++)
                    CineActionSetValue(sceneAction, item, f0, i - 1.5 * k, 0.5 * k, 0);
                  CineActionSetValueInt(take, item, CineItemLookupChannel(item, "mode"), 1, 0.25 * i, 0);
                  int32_t ea = CineItemLookupChannel(item, "ea");
                  if (ea >= 0)
                    CineActionSetValue(retake, item, ea, 2.0 * i, 1.0, 0);
                  if (i % 6 == 0)
                    CineActionWriteGradient(setup, item, CineItemLookupChannel(item, "ramp"));
                  if (i % 6 == 4)
                    CineActionSetString(take, item, CineItemLookupChannel(item, "label"), name);
                }
                HyGraph *links = CinemaGraphHyGraph(CinemaGraphLookup(scene, "tLinks"));
                for (int i = 0; i + 7 < 60; i += 5)
                  HyGraphAddLink(links, items[i], items[i + 7]);
              }),
              0);
    return scene;
  }

  int32_t loc = 0, light = 0;
};

// What a failed load or import must leave as it was: the scene's items,
// channels, actions and values, and the open scenes.
struct SceneState {
  std::string dump;
  int32_t items, actions;
  uint32_t scenes;
  int32_t independents;
  bool operator==(const SceneState &o) const {
    return dump == o.dump && items == o.items && actions == o.actions && scenes == o.scenes &&
           independents == o.independents;
  }
};

SceneState StateOf(Cinema *scene) {
  SceneState s;
  s.dump = Dump(scene);
  s.items = CineItemCount(scene, -1);
  s.actions = 0;
  for (CineAction *a = CineActionFirst(scene); a; a = CineActionNext(a))
    s.actions++;
  s.scenes = CinemaCount();
  s.independents = CinemaIndependentCount();
  return s;
}

std::string Describe(const SceneState &s) {
  return std::to_string(s.items) + " items, " + std::to_string(s.actions) + " actions, " +
         std::to_string(s.scenes) + " scenes, " + std::to_string(s.independents) + " independents";
}

// The undo history as a failed call inside a command's block must leave
// it: the block holds nothing, the counts of undo and redo are as they were.
struct History {
  int32_t undos, redos, empty;
  bool operator==(const History &o) const { return undos == o.undos && redos == o.redos && empty == o.empty; }
};

History HistoryNow() { return {UndoNumUndo(), UndoNumRedo(), UndoDepth() < 0 || UndoBlockIsEmpty()}; }

TEST_F(SceneFileTest, SavedSceneLoadsWholeAndSavesAgainByteIdentical) {
  ScratchDir dir("scenefile");
  Cinema *scene = Build();
  ASSERT_NE(scene, nullptr);
  // An action whose layers are off keeps them off (one read without its layer fields
  // would have them on).
  CineActionLayerSetEnabledIO(CineActionGetDefault(scene, CINE_ACTION_EDIT), 0);
  std::string first = dir.Path("a.ovx"), second = dir.Path("b.ovx");
  ASSERT_EQ(Save(scene, first), 1);
  EXPECT_STREQ(CinemaFilename(scene), first.c_str());
  EXPECT_EQ(CinemaHasChanged(scene), 0u);

  Cinema *loaded = Load(first);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(Dump(loaded), Dump(scene));
  EXPECT_NE(Dump(loaded).find("aliasChans:f0->tLocator003.userF"), std::string::npos)
      << "the channel link came back";
  {
    // The gog links came back between the loaded items, and no others.
    auto item = [&](Cinema *s, const char *ident) { return CineLookupItemIdent(s, ident); };
    auto gogOf = [&](Cinema *s) { return CinemaGraphHyGraph(CinemaGraphLookup(s, "tGog")); };
    for (Cinema *s : {scene, loaded}) {
      HyGraph *gog = gogOf(s);
      CinemaGraph *tLinks = CinemaGraphLookup(s, "tLinks");
      CineItem *root = item(s, "tLocator001"), *leaf = item(s, "tLocator003");
      CineItem *plain = item(s, "tLight004");
      ASSERT_TRUE(root && leaf && plain);
      EXPECT_EQ(CineGogTestLink(gog, tLinks, plain, root, 1, 2), 0) << (s == loaded ? "loaded" : "built");
      EXPECT_EQ(CineGogTestLink(gog, tLinks, plain, leaf, 1, -3), 1);
      EXPECT_EQ(CineGogTestLink(gog, nullptr, root, leaf, 0, 4), 0);
      EXPECT_EQ(CineGogTestLink(gog, tLinks, root, leaf, 0, 4), -1) << "the node's graph counts";
      EXPECT_EQ(CineGogTestLink(gog, tLinks, plain, root, 2, 2), -1);
    }
  }
  EXPECT_EQ(CinemaHasChanged(loaded), 0u);
  EXPECT_NE(CinemaInFlux(loaded), 2) << "no longer loading";
  EXPECT_STREQ(CinemaFilename(loaded), first.c_str());
  EXPECT_STREQ(CinemaFileFormat(loaded), "$Cinema");
  EXPECT_EQ(CinemaLoadFlags(loaded), 2u) << "the loader sets flag 2 on its target";
  ASSERT_EQ(Save(loaded, second), 1);
  std::string a = ReadWholeFile(first), b = ReadWholeFile(second);
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(a, b);
  EXPECT_EQ(RunCommand("xmllint --noout " + first + " 2>&1; echo rc=$?"), "rc=0\n");

  // An independent reader: item idents, types and link counts per graph.
  std::vector<double> got = RunPythonOracle(
      "import sys, xml.etree.ElementTree as ET\n"
      "root = ET.parse(sys.stdin.readline().strip()).getroot()\n"
      "assert root.tag == 'orvan-cinema'\n"
      "items = root.findall('item')\n"
      "print(len(items))\n"
      "print(sum(1 for i in items if i.get('type') == 'tLight'))\n"
      "print(sum(len(i.findall('tag')) for i in items))\n"
      "g = {x.get('name'): x for x in root.findall('graph')}\n"
      "for n in ('parent', 'tLinks'):\n"
      "  print(sum(len(l.text.split()) - 1 for l in g[n].findall('link')))\n"
      "gl = g['tGog'].findall('goglink')\n"
      "print(len(gl))\n"
      "print(sum(len(x.findall('to')) for x in gl))\n"
      "print(sum(1 for x in gl for k in [x] + x.findall('to') if k.get('graph') == 'tLinks'))\n"
      "print(sum(1 for l in g['tGog'].findall('link') if l.text.split()[0] == 'ffffffff'))\n"
      "print(len(root.findall('action/layers')))\n"
      "print(sum(1 for v in root.iter() if v.get('state') == '1'))\n",
      first + "\n");
  ASSERT_EQ(got.size(), 11u);
  EXPECT_EQ(got[5], 2) << "two gog nodes with links";
  EXPECT_EQ(got[6], 3) << "three gog links";
  EXPECT_EQ(got[7], 3) << "nodes of tLinks: one source, two targets";
  EXPECT_GE(got[8], 2) << "the plain rows keep the key every reader of them knows";
  EXPECT_GE(got[9], 2) << "at least the owner of the layer and the layer";
  EXPECT_EQ(got[10], 1) << "one inactive record";
  EXPECT_EQ(CineActionLayerCount(CineActionGetDefault(loaded, CINE_ACTION_SCENE)), 1);
  EXPECT_EQ(got[0], 4);
  EXPECT_EQ(got[1], 2);
  EXPECT_EQ(got[2], 3);
  EXPECT_EQ(got[3], 2) << "two parent links";
  EXPECT_EQ(got[4], 2) << "two links of tLinks";
}

// The child's side of the round trip through a fresh process: loads the
// file named by SCENEFILE_IN, writes the dump to SCENEFILE_DUMP and saves
// the scene again to SCENEFILE_OUT.
TEST_F(SceneFileTest, ChildLoadsDumpsAndSavesAgain) {
  const char *in = getenv("SCENEFILE_IN"), *dump = getenv("SCENEFILE_DUMP"), *out = getenv("SCENEFILE_OUT");
  if (!in || !dump || !out)
    GTEST_SKIP() << "runs in a child process only";
  Cinema *loaded = Load(in);
  ASSERT_NE(loaded, nullptr);
  WriteWholeFile(dump, Dump(loaded));
  ASSERT_EQ(Save(loaded, out), 1);
}

TEST_F(SceneFileTest, FreshProcessLoadsTheSceneWholeAndSavesItByteIdentical) {
  ScratchDir dir("scenefile");
  Cinema *scene = Build();
  ASSERT_NE(scene, nullptr);
  std::string first = dir.Path("a.ovx"), second = dir.Path("b.ovx"), dump = dir.Path("dump.txt");
  ASSERT_EQ(Save(scene, first), 1);
  RunTestInChild("SceneFileTest.ChildLoadsDumpsAndSavesAgain",
                 {"SCENEFILE_IN=" + first, "SCENEFILE_DUMP=" + dump, "SCENEFILE_OUT=" + second});
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(ReadWholeFile(dump), Dump(scene));
  std::string a = ReadWholeFile(first), b = ReadWholeFile(second);
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(a, b);
}

// A name of 10 MB (with characters the file escapes) saves and loads back
// byte for byte: long texts read in linear time.
TEST_F(SceneFileTest, TenMegabyteNameLoadsBack) {
  ScratchDir dir("scenefile");
  std::string name;
  name.reserve(10u << 20);
  for (size_t i = 0; name.size() < (10u << 20); i++)
    name += i % 997 == 0 ? "&<\">" : std::string(1, (char)('a' + i % 26));
  Cinema *scene = nullptr;
  CineItem *item = nullptr;
  ASSERT_EQ(InBlock([&] {
              scene = CinemaCreate(0);
              item = CineItemCreate(scene, loc);
              CineItemSetName(item, name.c_str());
            }),
            0);
  std::string path = dir.Path("long.ovx");
  ASSERT_EQ(Save(scene, path), 1);
  EXPECT_GT(ReadWholeFile(path).size(), name.size());
  Cinema *loaded = Load(path);
  ASSERT_NE(loaded, nullptr);
  CineItem *back = CineLookupItemIdent(loaded, CineItemIdentString(item));
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(CineItemName(back) && CineItemName(back) == name);
}

TEST_F(SceneFileTest, EmptySceneWritesGraphsWithNameOnly) {
  ScratchDir dir("scenefile");
  Cinema *scene = nullptr;
  ASSERT_EQ(InBlock([&] { scene = CinemaCreate(0); }), 0);
  std::string path = dir.Path("empty.ovx");
  ASSERT_EQ(CinemaExport(scene, "$Cinema", path.c_str(), nullptr, nullptr), 1);
  EXPECT_EQ(CinemaFilename(scene) == nullptr || std::string(CinemaFilename(scene)) != path, true)
      << "an export keeps the scene's name";
  std::vector<double> got = RunPythonOracle(
      "import sys, xml.etree.ElementTree as ET\n"
      "root = ET.parse(sys.stdin.readline().strip()).getroot()\n"
      "print(len(root.findall('item')))\n"
      "gs = root.findall('graph')\n"
      "print(len(gs))\n"
      "print(sum(1 for x in gs if list(x) == [] and list(x.attrib) == ['name']))\n",
      path + "\n");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], 0);
  EXPECT_EQ(got[1], CinemaGraphCount(scene));
  EXPECT_EQ(got[2], got[1]);
}

TEST_F(SceneFileTest, HandWrittenFileLoadsAndFilesWithoutRootAreRefused) {
  ScratchDir dir("scenefile");
  std::string golden = dir.Path("golden.ovx");
  WriteWholeFile(golden,
                 "<?xml version=\"1.0\"?>\n"
                 "<orvan-cinema>\n"
                 "  <item id=\"top\" type=\"tLocator\" name=\"Top\">\n"
                 "    <package>tExtraB</package>\n"
                 "    <channel type=\"float\">speed</channel>\n"
                 "    <tag>54414741 hello</tag>\n"
                 "  </item>\n"
                 "  <item id=\"kid\" type=\"tLight\" name=\"\"/>\n"
                 "  <item id=\"ghost\" type=\"noSuchType\" name=\"x\"/>\n"
                 "  <unknown>skipped</unknown>\n"
                 "  <graph name=\"parent\"><link>2 1</link><link>3 1</link></graph>\n"
                 "  <action id=\"7\" name=\"setup\" type=\"0\">\n"
                 "    <fval item=\"1\" chan=\"speed\" val=\"0.1\"/>\n"
                 "    <fval item=\"9\" chan=\"f0\" val=\"1\"/>\n"
                 "    <fval item=\"1\" chan=\"nochan\" val=\"1\"/>\n"
                 "    <chan item=\"1\" chan=\"label\" type=\"float\">x</chan>\n"
                 "  </action>\n"
                 "  <action id=\"8\" name=\"mine\" type=\"4\"><parent>7</parent>\n"
                 "    <ival item=\"2\" chan=\"mode\" val=\"on\"/>\n"
                 "  </action>\n"
                 "</orvan-cinema>\n");
  Cinema *scene = Load(golden);
  ASSERT_NE(scene, nullptr);
  CineItem *top = CineLookupItemIdent(scene, "top");
  CineItem *kid = CineLookupItemIdent(scene, "kid");
  ASSERT_NE(top, nullptr);
  ASSERT_NE(kid, nullptr);
  EXPECT_EQ(CineItemCount(scene, -1), 2) << "the item of an unknown type is skipped";
  EXPECT_STREQ(CineItemName(top), "Top");
  EXPECT_EQ(CineItemType(kid), light);
  EXPECT_STREQ(CineItemGetTag(top, kTagA), "hello");
  EXPECT_TRUE(CineItemTestPackage(top, CinePackageFind("tExtraB")));
  EXPECT_GE(CineItemLookupChannel(top, "speed"), 0);
  EXPECT_EQ(CineItemParent(kid), top);
  // Action blocks: "setup" binds to the scene's own; records of unknown
  // items or channels are dropped; a custom value of another type than the
  // channel's becomes a fresh value of the channel's type.
  CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
  EXPECT_EQ(CineActionValueCount(setup), 2);
  EXPECT_EQ(CineActionValue(setup, top, CineItemLookupChannel(top, "speed"), 0.0), (double)0.1f);
  int32_t label = CineItemLookupChannel(top, "label");
  void *custom = CineActionValueCust(setup, top, label);
  ASSERT_NE(custom, nullptr);
  ExoType *storage = CineChannelStorageType(top, label);
  EXPECT_STREQ((const char *)storage->info(storage, custom, EXO_I_RAWPTR, nullptr), "");
  CineAction *mine = CineActionLookup(scene, "mine");
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(CineActionType(mine), 4);
  EXPECT_EQ(CineActionFirstParent(mine), setup);
  EXPECT_EQ(CineActionValueInt(mine, kid, CineItemLookupChannel(kid, "mode"), 0.0), 1);
  int32_t actions = 0;
  for (CineAction *a = CineActionFirst(scene); a; a = CineActionNext(a))
    actions++;
  EXPECT_EQ(actions, 4) << "setup, scene and edit, and one more";

  // A parent number no action has fails the load.
  std::string orphan = dir.Path("orphan.ovx");
  WriteWholeFile(orphan, "<orvan-cinema><action id=\"1\" name=\"x\" type=\"4\"><parent>99</parent></action></orvan-cinema>");
  EXPECT_EQ(Load(orphan), nullptr);

  // No root block: the loader refuses the file with 0x80000017.
  std::string bare = dir.Path("bare.ovx");
  WriteWholeFile(bare, "<?xml version=\"1.0\"?>\n<other><item id=\"a\"/></other>\n");
  EXPECT_EQ(Load(bare), nullptr);
  Server *server = HostLookupServer("loader2", "$Cinema", 0);
  ASSERT_NE(server, nullptr);
  XObject loader = ServerAllocate(server);
  ASSERT_NE(loader, nullptr);
  EXPECT_EQ(XCOM_METHOD(loader, 3, LoaderRecogniseFunc)(loader, bare.c_str(), nullptr), KXe_NOTFOUND);
  EXPECT_EQ(XCOM_METHOD(loader, 3, LoaderRecogniseFunc)(loader, dir.Path("none").c_str(), nullptr),
            KXe_FAILED);
  XCOM_METHOD(loader, 6, LoaderCleanupFunc)(loader);
  XObjectRelease(loader);
  int32_t imported = -1;
  EXPECT_EQ(InBlock([&] { imported = CinemaRawImport(bare.c_str(), scene, nullptr, nullptr); }), 0);
  EXPECT_EQ(imported, 0) << "a failed import is no success";
}

// A parent's children keep their order through a save and a load (the shader tree runs
// its layers in that order), however the order of their making differs from it.
TEST_F(SceneFileTest, ChildrenKeepTheirOrderThroughASaveAndALoad) {
  ScratchDir dir("scenefile");
  Cinema *scene = nullptr;
  ASSERT_EQ(InBlock([&] {
              scene = CinemaCreate(0);
              CineItem *root = CineItemCreate(scene, loc);
              CineItem *kid[6];
              for (CineItem *&k : kid)
                k = CineItemCreate(scene, light);
              // Children of root in the order 3, 1, 0, 2; of kid 1 in the order 5, 4.
              CineItemSetParent(kid[2], root, -1);
              CineItemSetParent(kid[0], root, 0);
              CineItemSetParent(kid[1], root, 0);
              CineItemSetParent(kid[3], root, 0);
              CineItemSetParent(kid[4], kid[1], -1);
              CineItemSetParent(kid[5], kid[1], 0);
            }),
            0);
  ASSERT_NE(scene, nullptr);
  auto children = [](Cinema *s, const char *parent) {
    std::string out;
    CineItem *p = CineLookupItemIdent(s, parent);
    for (int32_t i = 0; p && i < CineSubItemCount(s, p); i++)
      out += S(CineItemIdentString(CineSubItemByIndex(s, p, i))) + " ";
    return out;
  };
  const std::string made = children(scene, "tLocator001") + "| " + children(scene, "tLight003");
  EXPECT_EQ(made, "tLight005 tLight003 tLight002 tLight004 | tLight007 tLight006 ");
  const std::string first = dir.Path("a.ovx"), second = dir.Path("b.ovx");
  ASSERT_EQ(Save(scene, first), 1);
  Cinema *loaded = Load(first);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(children(loaded, "tLocator001") + "| " + children(loaded, "tLight003"), made);
  ASSERT_EQ(Save(loaded, second), 1);
  EXPECT_EQ(ReadWholeFile(first), ReadWholeFile(second));
}

// A float written to an integer channel reads as the nearest integer, whole (not
// through a float's 24 bits) and clamped to the integer's range; a float channel keeps
// a float's precision.
TEST_F(SceneFileTest, AFloatWrittenToAnIntegerChannelReadsAsTheNearestInteger) {
  ScratchDir dir("scenefile");
  const struct {
    const char *text;
    int32_t read;
  } cases[] = {{"2147483646", 2147483646}, {"16777217", 16777217}, {"2.6", 3},
               {"-7.4", -7},               {"1e12", INT32_MAX},    {"-1e12", INT32_MIN}};
  for (const auto &c : cases) {
    const std::string path = dir.Path("int.ovx");
    WriteWholeFile(path, std::string("<?xml version=\"1.0\"?>\n<orvan-cinema>\n"
                                     "  <item id=\"top\" type=\"tLocator\" name=\"Top\"/>\n"
                                     "  <action id=\"1\" name=\"setup\" type=\"0\">\n"
                                     "    <fval item=\"1\" chan=\"mode\" val=\"") +
                               c.text + "\"/>\n    <fval item=\"1\" chan=\"f0\" val=\"" + c.text +
                               "\"/>\n  </action>\n</orvan-cinema>\n");
    Cinema *scene = Load(path);
    ASSERT_NE(scene, nullptr) << c.text;
    CineItem *top = CineLookupItemIdent(scene, "top");
    CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
    EXPECT_EQ(CineActionValueInt(setup, top, CineItemLookupChannel(top, "mode"), 0.0), c.read) << c.text;
    EXPECT_EQ(CineActionValue(setup, top, CineItemLookupChannel(top, "f0"), 0.0),
              (double)(float)strtod(c.text, nullptr))
        << c.text;
    EXPECT_EQ(InBlock([&] { CinemaDestroy(scene); }), 0);
  }
}

// Scene files are XML, whose blocks have no size fields: a mesh value of
// 10^5 triangles saves and loads whole.  (The binary form of size mode 0,
// which no scene file uses, holds blocks of under 64 KB and refuses such a
// mesh with 0x84000001.)
TEST_F(SceneFileTest, AMeshOfAHundredThousandTrianglesSavesAndLoadsWhole) {
  ASSERT_EQ(PVMathStartup(), 1);  // the mesh unit with its polygon types
  ScratchDir dir("scenefile");
  const int n = 224;  // n * n quads, two triangles each: 100352
  Mesh *mesh = MeshCreate();
  std::vector<double> xyz;
  for (int j = 0; j <= n; j++)
    for (int i = 0; i <= n; i++)
      xyz.insert(xyz.end(), {i * 0.5, j * 0.25, double((i * 7 + j * 3) % 11)});
  std::vector<Vertex *> v = AddPoints(mesh, xyz);
  for (int j = 0; j < n; j++)
    for (int i = 0; i < n; i++) {
      Vertex *a = v[j * (n + 1) + i], *b = v[j * (n + 1) + i + 1];
      Vertex *c = v[(j + 1) * (n + 1) + i + 1], *d = v[(j + 1) * (n + 1) + i];
      Vertex *t1[3] = {a, b, c}, *t2[3] = {a, c, d};
      MeshNewPolygon(mesh, Face(), 3, t1, 0);
      MeshNewPolygon(mesh, Face(), 3, t2, 0);
    }
  ASSERT_EQ(LivePolygons(mesh).size(), 2u * n * n);
  ExoType *meshType = ExoTypeLookup(0, "mesh");
  ASSERT_NE(meshType, nullptr);
  Cinema *scene = nullptr;
  ASSERT_EQ(InBlock([&] {
              scene = CinemaCreate(0);
              CineItem *holder = CineItemCreate(scene, loc);
              CineItemSetName(holder, "holder");
              CineItemAddChannel(holder, CINE_CHANNEL("geo", 0, "mesh"), CINE_VALUETYPE(0, nullptr),
                                 CINE_CHANNEL_END);
              int32_t geo = CineItemLookupChannel(holder, "geo");
              CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
              void *value = CineActionWriteCustom(setup, holder, geo);
              ASSERT_NE(value, nullptr);
              ASSERT_EQ(meshType->method(meshType, value, EXO_M_SET, mesh), 1);
            }),
            0);
  std::string path = dir.Path("big.ovx");
  ASSERT_EQ(Save(scene, path), 1);
  Cinema *loaded = Load(path);
  ASSERT_NE(loaded, nullptr);
  CineItem *holder = CineLookupItemUniqueName(loaded, "holder");
  ASSERT_NE(holder, nullptr);
  int32_t geo = CineItemLookupChannel(holder, "geo");
  ASSERT_GE(geo, 0);
  Mesh *back = static_cast<Mesh *>(
      CineActionValueCust(CineActionGetDefault(loaded, CINE_ACTION_SETUP), holder, geo));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(LivePolygons(back).size(), 2u * n * n);
  EXPECT_TRUE(MeshDump(back) == MeshDump(mesh)) << "the loaded mesh differs";

  StrmWrite *bytes = MemStrmWriteCreate(0);
  BlkWrite binary = BlkWriteCreate(bytes, BLK_FORM_BINARY);
  static const BlkDef kBlock[] = {{1, "mesh"}, {0, nullptr}};
  EXPECT_EQ(Catch([&] {
              BlkWriteBlock(binary, kBlock, 0);
              MeshWrite(mesh, binary);
              BlkWriteEnd(binary);
            }),
            (KxResult)0x84000001u);
  BlkWriteDestroy(binary);
  StrmWriteDestroy(bytes);
  ASSERT_EQ(InBlock([&] {
              CinemaDestroy(loaded);
              CinemaDestroy(scene);
            }),
            0);
  UndoSysClear();  // the scenes' records (mesh values among them) go before the mesh unit
  MeshDestroy(mesh);
  PVMathShutdown();
}

// Idents read from a file keep what an ident may hold (letters, digits,
// "." and "_"), as every ident set: a control character the next save
// would drop made the saved file name another ident, so a saved and
// reloaded scene saved another file.  One taken after the filter is
// replaced at the end of the load.
TEST_F(SceneFileTest, LoadedIdentsKeepWhatAnIdentHoldsAndSaveAlike) {
  ScratchDir dir("scenefile");
  const struct {
    const char *file, *ident;
  } rows[] = {{"l40", "l40"}, {"l\x11" "40", nullptr}, {"a b-c", "abc"}, {"x:y.z", "xy.z"}, {"\x01\x02", nullptr}};
  std::string text = "<orvan-cinema>\n";
  for (const auto &r : rows)
    text += std::string("  <item id=\"") + r.file + "\" type=\"tLocator\" name=\"\"/>\n";
  text += "</orvan-cinema>\n";
  std::string path = dir.Path("idents.ovx"), first = dir.Path("first.ovx"), second = dir.Path("second.ovx");
  WriteWholeFile(path, text);
  Cinema *scene = Load(path);
  ASSERT_NE(scene, nullptr);
  ASSERT_EQ(CineItemCount(scene, -1), 5);
  std::set<std::string> idents;
  for (int32_t i = 0; i < 5; i++) {
    const char *ident = CineItemIdentString(CineItemByIndex(scene, -1, i));
    ASSERT_NE(ident, nullptr);
    for (const char *c = ident; *c; c++)
      EXPECT_TRUE(isalnum((unsigned char)*c) || *c == '.' || *c == '_') << ident;
    if (rows[i].ident) {
      EXPECT_STREQ(ident, rows[i].ident);
    }
    idents.insert(ident);
  }
  EXPECT_EQ(idents.size(), 5u) << "idents stay unique";
  ASSERT_EQ(Save(scene, first), 1);
  Cinema *again = Load(first);
  ASSERT_NE(again, nullptr);
  ASSERT_EQ(Save(again, second), 1);
  EXPECT_EQ(ReadWholeFile(first), ReadWholeFile(second));
}

struct SaveCall {
  Cinema *scene;
  const char *path;
  int32_t result;
};

TEST_F(SceneFileTest, FailedSaveLeavesThePreviousFile) {
  ScratchDir dir("scenefile");
  Cinema *scene = Build();
  std::string path = dir.Path("keep.ovx");
  WriteWholeFile(path, "previous contents\n");
  ASSERT_EQ(InBlock([&] { CineItemCreate(scene, loc); }), 0);
  ASSERT_NE(CinemaHasChanged(scene), 0u);

  // Writes failing part way (the heap refusing the n-th allocation): the
  // file is the previous one, or (a failure after the rename) the whole new
  // one, never anything between.
  std::string reference = dir.Path("reference.ovx");
  ASSERT_EQ(CinemaExport(scene, "$Cinema", reference.c_str(), nullptr, nullptr), 1);
  std::string whole = ReadWholeFile(reference);
  SaveCall call = {scene, path.c_str(), 0};
  for (int64_t allowed = 0; allowed < 4000; allowed += 37) {
    FaultRun run = RunWithAllocationBudget(
        [](void *c) {
          SaveCall *s = (SaveCall *)c;
          s->result = CinemaExport(s->scene, "$Cinema", s->path, nullptr, nullptr);
        },
        &call, allowed);
    if (call.result == 1 && run.code == 0)
      break;
    EXPECT_EQ(call.result, 0);
    std::string now = ReadWholeFile(path);
    ASSERT_TRUE(now == "previous contents\n" || now == whole) << "after " << allowed << " allocations";
    WriteWholeFile(path, "previous contents\n");
  }
  EXPECT_EQ(call.result, 1) << "the save completes with room enough";
  WriteWholeFile(path, "previous contents\n");

  // A folder the save cannot write into.
  std::string locked = dir.Path("locked");
  ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
  std::string inside = locked + "/scene.ovx";
  WriteWholeFile(inside, "old\n");
  ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
  if (access(locked.c_str(), W_OK) != 0) {
    EXPECT_EQ(Save(scene, inside), 0);
    EXPECT_EQ(ReadWholeFile(inside), "old\n");
    EXPECT_NE(CinemaHasChanged(scene), 0u) << "a failed save changes nothing";
  }
  chmod(locked.c_str(), 0755);
  // A target whose folder is a file.
  std::string blocked = path + "/scene.ovx";
  EXPECT_EQ(Save(scene, blocked), 0);
  EXPECT_NE(CinemaHasChanged(scene), 0u);
  EXPECT_EQ(ReadWholeFile(path), "previous contents\n");
  std::string names = RunCommand("ls " + dir.path());
  EXPECT_EQ(names.find(".tmp"), std::string::npos) << "no temporary file is left: " << names;
  // Files of the user's beside the target, named as a fixed scheme would
  // name its temporary file, are never touched by a save.
  const std::string own[] = {path + ".tmp", path + "." + std::to_string(getpid()) + ".tmp"};
  for (const std::string &name : own)
    WriteWholeFile(name, "the user's own");
  ASSERT_EQ(Save(scene, path), 1);
  EXPECT_EQ(ReadWholeFile(path), whole);
  for (const std::string &name : own)
    EXPECT_EQ(ReadWholeFile(name), "the user's own") << name;
  EXPECT_EQ(TemporariesBeside(path).size(), 2u);
}

// A save to a name that is a pipe writes the pipe and leaves it a pipe: a
// reader gets the very bytes a save to a file holds, and a reader that goes
// away fails the save.  The scene holds a name longer than a pipe holds, so
// the save must wait for its reader.
TEST_F(SceneFileTest, APipeStaysAPipeAndAReaderThatGoesAwayFailsTheSave) {
  ScratchDir dir("scenefile");
  Cinema *scene = Build();
  const std::string name(1 << 20, 'n');
  ASSERT_EQ(InBlock([&] { CineItemSetName(CineItemCreate(scene, loc), name.c_str()); }), 0);
  const std::string path = dir.Path("scene.ovx");
  ASSERT_EQ(Save(scene, path), 1);
  const std::string whole = ReadWholeFile(path);
  ASSERT_GT(whole.size(), name.size());
  for (bool quit : {false, true}) {
    SCOPED_TRACE(quit ? "the reader goes away" : "the reader reads all");
    int32_t saved = -1;
    const std::string got = SaveIntoPipe(path, quit, [&] { saved = Save(scene, path); });
    if (quit) {
      EXPECT_EQ(saved, 0);
      EXPECT_FALSE(got.empty());
    } else {
      EXPECT_EQ(saved, 1);
      EXPECT_TRUE(got == whole) << got.size() << " of " << whole.size() << " bytes";
    }
  }
}

std::vector<std::string> gSeenDuringLoad;
std::vector<int32_t> gImportDuringLoad;

void NotePostLoad(Cinema *scene) {
  CineItem *item = CineLookupImported(scene, "imported1");
  gSeenDuringLoad.push_back(item ? CineItemIdentString(item) : "");
  gImportDuringLoad.push_back(CinemaPostLoadIsImport(scene));
}

TEST_F(SceneFileTest, UndoableImportIsUndoneWhole) {
  ScratchDir dir("scenefile");
  std::string path = dir.Path("import.ovx");
  WriteWholeFile(path,
                 "<?xml version=\"1.0\"?>\n<orvan-cinema>\n"
                 "  <item id=\"imported1\" type=\"tLocator\" name=\"First\"/>\n"
                 "  <item id=\"taken\" type=\"tLight\" name=\"Second\"/>\n"
                 "  <graph name=\"parent\"><link>2 1</link></graph>\n"
                 "</orvan-cinema>\n");
  Cinema *scene = Build();
  ASSERT_EQ(InBlock([&] { CineItemSetIdentString(CineItemByIndex(scene, -1, 0), "taken"); }), 0);
  ASSERT_EQ(Catch([] { CinePackagePostLoadFunc("tLocator", NotePostLoad); }), 0);
  Settle();
  std::string before = Dump(scene);
  int32_t count = CineItemCount(scene, -1);
  gSeenDuringLoad.clear();
  gImportDuringLoad.clear();
  EventRecorder events;
  int32_t imported = 0;
  ASSERT_EQ(InBlock([&] { imported = CinemaRawImport(path.c_str(), scene, nullptr, nullptr); }), 0);
  ASSERT_EQ(imported, 1);
  EXPECT_EQ(CineItemCount(scene, -1), count + 2);
  EXPECT_EQ(CineLookupImported(scene, "imported1"), nullptr) << "the import map is gone";
  ASSERT_FALSE(gSeenDuringLoad.empty()) << "the after-load call ran";
  EXPECT_FALSE(gSeenDuringLoad[0].empty()) << "the import map answers during the load";
  EXPECT_EQ(gImportDuringLoad[0], 1) << "the after-load calls know the load was an import";
  EXPECT_EQ(CinemaPostLoadIsImport(scene), 1);
  CineItem *second = CineItemLookupByNameType(scene, "Second");
  ASSERT_NE(second, nullptr);
  EXPECT_STRNE(CineItemIdentString(second), "taken") << "a taken ident is replaced";
  EXPECT_NE(CineItemParent(second), nullptr);
  CineItem *firstImported = CineItemLookupByNameType(scene, "First");

  events.Clear();
  ASSERT_EQ(Catch([] { UndoSysUndo(0); }), 0);
  EXPECT_EQ(Dump(scene), before);
  std::vector<uint32_t> codes = events.Codes();
  std::vector<uint32_t> wanted;
  for (uint32_t c : codes)
    if (c == CINE_EV_BATCH_BEGIN || c == CINE_EV_ITEM_REMOVED || c == CINE_EV_ITEMS_DELETED ||
        c == CINE_EV_BATCH_END)
      wanted.push_back(c);
  ASSERT_GE(wanted.size(), 5u) << CodeText(codes);
  EXPECT_EQ(wanted.front(), CINE_EV_BATCH_BEGIN) << CodeText(codes);
  EXPECT_EQ(wanted.back(), CINE_EV_BATCH_END) << CodeText(codes);
  // The whole order of the undo: the batch begin, every graph's bulk
  // change, the imported items removed last first, the deletion, the batch
  // end.  (The creation batches of the items inside the load's undo block
  // are undone after that, with their own brackets.)
  std::vector<uint32_t> order;
  std::vector<void *> removed;
  for (auto &e : events.events) {
    if (!e.db)
      continue;
    if (e.code == CINE_EV_BATCH_BEGIN || e.code == CINE_EV_GRAPH_BULK || e.code == CINE_EV_ITEM_REMOVED ||
        e.code == CINE_EV_ITEMS_DELETED || e.code == CINE_EV_BATCH_END || e.code == CINE_EV_XREF_REMOVED)
      order.push_back(e.code);
    if (e.code == CINE_EV_ITEM_REMOVED)
      removed.push_back(e.data);
  }
  std::vector<uint32_t> expected = {CINE_EV_BATCH_BEGIN};
  expected.insert(expected.end(), CinemaGraphCount(scene), CINE_EV_GRAPH_BULK);
  expected.insert(expected.end(), 2, CINE_EV_ITEM_REMOVED);
  expected.push_back(CINE_EV_ITEMS_DELETED);
  expected.push_back(CINE_EV_BATCH_END);
  ASSERT_GE(order.size(), expected.size());
  EXPECT_EQ(CodeText(std::vector<uint32_t>(order.begin(), order.begin() + expected.size())), CodeText(expected))
      << CodeText(order);
  EXPECT_EQ(std::count(order.begin() + expected.size(), order.end(), CINE_EV_XREF_REMOVED), 0);
  ASSERT_GE(removed.size(), 2u);
  EXPECT_EQ(removed[0], second) << "the last imported item goes first";
  EXPECT_EQ(removed[1], firstImported);
  EXPECT_EQ(CineItemCount(scene, -1), count);
  ASSERT_EQ(Catch([] { UndoSysRedo(0); }), 0);
  EXPECT_EQ(CineItemCount(scene, -1), count + 2);
  {
    // Idents are set as usual once the import is over.
    CineItem *first = CineItemLookupByNameType(scene, "First");
    ASSERT_NE(first, nullptr);
    const char *set = nullptr;
    ASSERT_EQ(InBlock([&] { set = CineItemSetIdentString(first, "renamedAfter"); }), 0);
    EXPECT_STREQ(set, "renamedAfter");
    EXPECT_EQ(CineLookupItemIdent(scene, "renamedAfter"), first);
    ASSERT_EQ(InBlock([&] { CineItemSetIdentString(first, "imported1"); }), 0);
  }
}

// Imports that fail part way, into a scene holding items, actions and
// envelopes, inside an undo block: each answers 0 and leaves the scene, the
// open scenes and the undo history as they were (no crash, no leak).  The
// inputs: an action whose envelope is cut off and whose parent no action
// has, a file whose parent number is unknown, and a saved scene of 60 items
// cut at every 1 % of its length (a cut file is incomplete, never a scene).
TEST_F(SceneFileTest, FailedImportsLeaveTheSceneAsItWas) {
  ScratchDir dir("scenefile");
  Cinema *big = Build60();
  ASSERT_NE(big, nullptr);
  std::string whole = dir.Path("whole.ovx");
  ASSERT_EQ(Save(big, whole), 1);
  std::string bytes = ReadWholeFile(whole);
  ASSERT_GT(bytes.size(), 10000u);
  struct Input {
    std::string what, text;
  };
  std::vector<Input> inputs = {
      {"cut envelope, unknown parent",
       "<orvan-cinema> <action id=\"1\" name=\"take\" type=\"0\"> <parent>3</parent> "
       "<fenv item=\"3\" chan=\"ea\"> <key>2.8362353 0 16 -8."},
      {"unknown parent, closed",
       "<orvan-cinema><action id=\"1\" name=\"x\" type=\"4\"><parent>99</parent>"
       "<fenv item=\"1\" chan=\"f0\"><key>1 0 2</key></fenv></action></orvan-cinema>"},
  };
  for (int percent = 0; percent < 100; percent++)
    inputs.push_back({"cut at " + std::to_string(percent) + " %",
                      bytes.substr(0, bytes.size() * (size_t)percent / 100)});

  Cinema *scene = Build();
  ASSERT_NE(scene, nullptr);
  // One more envelope, its keys set in a step of the history.
  ASSERT_EQ(InBlock([&] {
              CineItem *root = CineItemByIndex(scene, -1, 0);
              CineActionSetValue(CineActionGetDefault(scene, CINE_ACTION_SCENE), root,
                                 CineItemLookupChannel(root, "f0"), 4.0, 2.0, 0);
            }),
            0);
  std::string path = dir.Path("part.ovx");
  SceneState before = StateOf(scene);
  for (const Input &in : inputs) {
    WriteWholeFile(path, in.text);
    int32_t imported = -1;
    History was = HistoryNow(), inside = {};
    ASSERT_EQ(InBlock([&] {
                imported = CinemaRawImport(path.c_str(), scene, nullptr, nullptr);
                inside = HistoryNow();
              }),
              0)
        << in.what;
    EXPECT_EQ(imported, 0) << in.what;
    EXPECT_TRUE(inside == was) << in.what << ": the undo history changed";
    SceneState after = StateOf(scene);
    ASSERT_TRUE(after == before) << in.what << ": " << Describe(after) << " against " << Describe(before);
    Cinema *loaded = Load(path);
    EXPECT_EQ(loaded, nullptr) << in.what;
    ASSERT_TRUE(StateOf(scene) == before) << in.what << ": a failed load leaves no scene";
  }
  // The whole file imports, and its undo gives the scene back.
  int32_t imported = 0;
  ASSERT_EQ(InBlock([&] { imported = CinemaRawImport(whole.c_str(), scene, nullptr, nullptr); }), 0);
  ASSERT_EQ(imported, 1);
  EXPECT_EQ(CineItemCount(scene, -1), before.items + 60);
  ASSERT_EQ(Catch([] { UndoSysUndo(0); }), 0);
  EXPECT_EQ(Dump(scene), before.dump);
}

// A scene load failing at each of its allocations in turn: every failed
// load answers null with nothing raised past it, no scene left open and no
// byte left allocated; a load that completes gives the whole scene.  An
// import failing the same way changes nothing.
TEST_F(SceneFileTest, LoadsFailingAtEveryAllocationLeaveNothingBehind) {
  ScratchDir dir("scenefile");
  Cinema *scene = nullptr;
  ASSERT_EQ(InBlock([&] {
              scene = CinemaCreate(0);
              CineItem *root = CineItemCreate(scene, loc);
              CineItem *lamp = CineItemCreate(scene, light);
              CineItemSetName(lamp, "lamp");
              CineItemSetTag(lamp, kTagA, "a");
              CineItemAddPackage(lamp, CinePackageFind("tExtraA"));
              CineItemAddChannel(root, CINE_CHANNEL("userF", 0, "float"), CINE_CHANNEL_END);
              CineItemSetParent(lamp, root, -1);
              HyGraphAddLink(CinemaGraphHyGraph(CinemaGraphLookup(scene, "tLinks")), lamp, root);
              CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
              CineAction *take = CineActionCreate(scene, setup);
              CineActionSetName(take, "take");
              int32_t f0 = CineItemLookupChannel(root, "f0");
              CineActionSetConstant(setup, root, f0, 0.5);
              CineActionSetValue(take, lamp, f0, 1.0, 0.0, 0);
              CineActionSetValue(take, lamp, f0, 2.0, 1.0, 0);
              CineActionSetString(setup, lamp, CineItemLookupChannel(lamp, "label"), "text");
            }),
            0);
  std::string path = dir.Path("small.ovx");
  ASSERT_EQ(Save(scene, path), 1);
  // One load first, so that what a first load makes for good (the root
  // scene, the loader's server) is there before the sweep counts bytes.
  Cinema *first = Load(path);
  ASSERT_NE(first, nullptr);
  std::string whole = Dump(first);
  EXPECT_EQ(whole, Dump(scene));
  auto destroy = [](Cinema *s) {
    UndoSuspendBegin();
    EXPECT_EQ(Catch([&] { CinemaDestroy(s); }), 0);
    UndoSuspendEnd();
  };
  destroy(first);
  uint32_t open = CinemaCount();
  int64_t allowed = 0;
  for (; allowed < 20000; allowed++) {
    Cinema *got = nullptr;
    HeapTestCounts counts = {};
    KxResult raised = InBlock([&] {
      HeapTestFailAfter(allowed);
      got = CinemaRawLoad(path.c_str(), nullptr, nullptr);
      HeapTestGetCounts(&counts);
      HeapTestFailAfter(-1);
    });
    HeapTestFailAfter(-1);
    ASSERT_EQ(raised, 0) << "raised past the call with " << allowed << " allocations allowed";
    if (!got) {
      ASSERT_EQ(CinemaCount(), open) << "a scene left open with " << allowed << " allocations allowed";
      ASSERT_EQ(counts.liveBytes, 0) << "bytes left with " << allowed << " allocations allowed";
      continue;
    }
    EXPECT_EQ(Dump(got), whole) << "with " << allowed << " allocations allowed";
    destroy(got);
    if (counts.injected == 0)
      break;
  }
  EXPECT_LT(allowed, 20000) << "the load never completed";
  EXPECT_GT(allowed, 100) << "a load makes more allocations than that";

  // The same file imported into the scene it came from, inside an undo
  // block: every failed import leaves the scene and the history as they
  // were.
  SceneState before = StateOf(scene);
  for (allowed = 0; allowed < 20000; allowed++) {
    int32_t imported = -1;
    HeapTestCounts counts = {};
    History was = HistoryNow(), inside = {};
    KxResult raised = InBlock([&] {
      HeapTestFailAfter(allowed);
      imported = CinemaRawImport(path.c_str(), scene, nullptr, nullptr);
      HeapTestGetCounts(&counts);
      HeapTestFailAfter(-1);
      inside = HistoryNow();
    });
    HeapTestFailAfter(-1);
    ASSERT_EQ(raised, 0) << "raised past the call with " << allowed << " allocations allowed";
    if (imported == 1) {
      EXPECT_EQ(CineItemCount(scene, -1), before.items + 2);
      ASSERT_EQ(Catch([] { UndoSysUndo(0); }), 0);
      ASSERT_TRUE(StateOf(scene) == before) << "the undo of the import";
      if (counts.injected == 0)
        break;
      continue;
    }
    ASSERT_EQ(imported, 0);
    ASSERT_TRUE(inside == was) << "the history changed with " << allowed << " allocations allowed";
    SceneState after = StateOf(scene);
    ASSERT_TRUE(after == before) << "with " << allowed << " allocations allowed: " << Describe(after);
  }
  EXPECT_LT(allowed, 20000) << "the import never completed";
  EXPECT_GT(allowed, 100) << "an import makes more allocations than that";
}

// A scene loader whose loads offer the proxy-loading interface, and an
// option list: the calls the load makes are written down in order.
std::vector<std::string> gProxyCalls;

KxResult ProxyRecognise(XObject, const char *file, XObject loadInfo) {
  size_t n = file ? strlen(file) : 0;
  if (n < 4 || strcmp(file + n - 4, ".pxy") != 0)
    return KXe_FAILED;
  if (loadInfo)
    XCOM_METHOD(loadInfo, LOADERINFO_SLOT_SETCLASS, LoaderInfoSetClassFunc)(loadInfo, GUIDClass("scene"));
  return 0;
}
KxResult ProxyNotImpl(XObject) { return KXe_NOTIMPL; }
KxResult ProxyLoad(XObject, XObject, XObject, XObject object) {
  gProxyCalls.push_back(object ? "load" : "load null");
  return 0;
}
void ProxyCleanup(XObject) {}
KxResult ProxyList(XObject) {
  gProxyCalls.push_back("list");
  return 0;
}
KxResult ProxyStart(XObject) {
  gProxyCalls.push_back("start");
  return 0;
}
KxResult ProxyOption(XObject, uint32_t id, const char *name, const char *value) {
  gProxyCalls.push_back("option " + std::to_string(id) + " " + name + "=" + value);
  return 0;
}
KxResult ProxyFinish(XObject, uint32_t value) {
  gProxyCalls.push_back("finish " + std::to_string(value));
  return 0;
}

// The option list: two entries, the second with a name longer than the
// reader's 512 bytes (it is cut, never overrun).
const std::string kLongName(700, 'n');
int32_t OptCount(XObject) { return 2; }
KxResult OptText(XObject, int32_t index, char *buffer, uint32_t size, bool value) {
  std::string text = value ? (index ? "v2" : "v1") : (index ? kLongName : "first");
  snprintf(buffer, size, "%s", text.c_str());
  return text.size() < size ? 0 : (KxResult)0x8000001Eu;
}
KxResult OptName(XObject self, int32_t index, char *buffer, uint32_t size) {
  return OptText(self, index, buffer, size, false);
}
KxResult OptValue(XObject self, int32_t index, char *buffer, uint32_t size) {
  return OptText(self, index, buffer, size, true);
}
KxResult OptId(XObject, int32_t index, uint32_t *out) {
  *out = 40u + (uint32_t)index;
  return 0;
}

XCOMMethod gProxyLoaderMethods[] = {nullptr, nullptr, nullptr, (XCOMMethod)ProxyRecognise,
                                    (XCOMMethod)ProxyNotImpl, (XCOMMethod)ProxyLoad,
                                    (XCOMMethod)ProxyCleanup, (XCOMMethod)ProxyNotImpl};
XCOMMethod gProxyMethods[] = {nullptr, nullptr, nullptr, (XCOMMethod)ProxyList, (XCOMMethod)ProxyStart,
                              (XCOMMethod)ProxyOption, (XCOMMethod)ProxyFinish};
XCOMMethod gOptionMethods[] = {nullptr, nullptr, nullptr, (XCOMMethod)ProxyNotImpl, (XCOMMethod)ProxyNotImpl,
                               (XCOMMethod)ProxyNotImpl, (XCOMMethod)OptCount, (XCOMMethod)OptName,
                               (XCOMMethod)OptValue, (XCOMMethod)ProxyNotImpl, (XCOMMethod)OptId};


TEST_F(SceneFileTest, LoadOptionsReachTheLoadersProxyInterfaceInOrder) {
  ASSERT_EQ(Catch([] {
              AddTestLoader("tproxy.loader", gProxyLoaderMethods,
                            {{"68ACA4BE-A274-4D04-A5C9-85ABFA27D2E6", gProxyMethods}}, "tProxyLoader", "scene");
              if (!XCOMObjectDefined("tproxy.options")) {  // once per life of the object model
                XCOMDefineObject("tproxy.options", nullptr);
                XCOMAddInterface("tproxy.options", GUIDLookup("89448742-E996-11E1-897D-24D86188709B"),
                                 gOptionMethods);
              }
            }),
            0);
  ScratchDir dir("scenefile");
  std::string path = dir.Path("part.pxy");
  WriteWholeFile(path, "anything\n");
  XObject options = XObjectAllocate("tproxy.options", nullptr, GUIDLookup("89448742-E996-11E1-897D-24D86188709B"));
  ASSERT_NE(options, nullptr);
  Cinema *scene = Build();
  std::string cut = "option 41 " + kLongName.substr(0, 511) + "=v2";
  struct Case {
    XObject options;
    uint32_t flags;
    std::vector<std::string> calls;
  } cases[] = {
      {options, 1 | 4, {"start", "option 40 first=v1", cut, "finish 1", "load"}},
      {options, 4, {"start", "option 40 first=v1", cut, "load"}},
      {nullptr, 1 | 4, {"load"}},
  };
  for (const Case &c : cases) {
    gProxyCalls.clear();
    Cinema *got = nullptr;
    ASSERT_EQ(InBlock([&] { got = CineItemImport(path.c_str(), scene, nullptr, c.options, c.flags); }), 0);
    EXPECT_EQ(got, scene);
    EXPECT_EQ(gProxyCalls, c.calls) << "flags " << c.flags;
  }
  // Listing the file's items: the list call, then the load into the
  // receiver.
  gProxyCalls.clear();
  EXPECT_EQ(CinemaItemNameList(path.c_str(), nullptr, options), 0);
  EXPECT_EQ(gProxyCalls, (std::vector<std::string>{"list", "load"}));
  EXPECT_EQ(CinemaItemNameList(path.c_str(), nullptr, nullptr), (int32_t)KXe_FAILED) << "no receiver";
  XObjectRelease(options);
}

TEST_F(SceneFileTest, ReferencedImportGoesIntoANewSceneThatTheGivenOneReferences) {
  ScratchDir dir("scenefile");
  Cinema *scene = Build();
  std::string path = dir.Path("stage.ovx");
  ASSERT_EQ(Save(scene, path), 1);
  Cinema *into = nullptr, *none = nullptr;
  ASSERT_EQ(InBlock([&] {
              into = CineItemImport(path.c_str(), scene, nullptr, nullptr, 2 | 4);
              none = CineItemImport(path.c_str(), nullptr, nullptr, nullptr, 2 | 4);
            }),
            0);
  ASSERT_NE(into, nullptr);
  EXPECT_NE(into, scene);
  EXPECT_EQ(none, nullptr) << "flag 2 needs a scene to reference from";
  EXPECT_EQ(CineItemCount(into, -1), CineItemCount(scene, -1));
  ASSERT_EQ(CineXRefCount(scene, into), 1);
  EXPECT_STREQ(CineXRefIdent(CineXRefByIndex(scene, into, 0)), "stage");
  Cinema *loose = nullptr;
  ASSERT_EQ(InBlock([&] { loose = CineItemImport(path.c_str(), nullptr, nullptr, nullptr, 4); }), 0);
  ASSERT_NE(loose, nullptr);
  EXPECT_TRUE(CinemaIsIndependent(loose));
  EXPECT_EQ(CinemaIndependentByFilename(path.c_str()), loose);
}

}  // namespace
