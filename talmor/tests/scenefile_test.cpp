// Scene files: a scene saved and loaded again comes back whole (items, types,
// names, tags, added packages, user channels and graph links, compared by a
// structural dump), a second save of the loaded scene is byte-identical,
// xmllint and Python's xml.etree read the files, a file written by hand
// loads, a file without the root block is refused, a failed save leaves the
// previous file as it was, and an undoable import is undone whole.
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/plug.h>
#include <brevik/exotype.h>
#include <talmor/eval.h>

#include "faultinject.h"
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

  int32_t loc = 0, light = 0;
};

TEST_F(SceneFileTest, SavedSceneLoadsWholeAndSavesAgainByteIdentical) {
  ScratchDir dir("scenefile");
  Cinema *scene = Build();
  ASSERT_NE(scene, nullptr);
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
}

std::vector<std::string> gSeenDuringLoad;

void NotePostLoad(Cinema *scene) {
  CineItem *item = CineLookupImported(scene, "imported1");
  gSeenDuringLoad.push_back(item ? CineItemIdentString(item) : "");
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
  EventRecorder events;
  int32_t imported = 0;
  ASSERT_EQ(InBlock([&] { imported = CinemaRawImport(path.c_str(), scene, nullptr, nullptr); }), 0);
  ASSERT_EQ(imported, 1);
  EXPECT_EQ(CineItemCount(scene, -1), count + 2);
  EXPECT_EQ(CineLookupImported(scene, "imported1"), nullptr) << "the import map is gone";
  ASSERT_FALSE(gSeenDuringLoad.empty()) << "the after-load call ran";
  EXPECT_FALSE(gSeenDuringLoad[0].empty()) << "the import map answers during the load";
  CineItem *second = CineItemLookupByNameType(scene, "Second");
  ASSERT_NE(second, nullptr);
  EXPECT_STRNE(CineItemIdentString(second), "taken") << "a taken ident is replaced";
  EXPECT_NE(CineItemParent(second), nullptr);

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
  ASSERT_EQ(Catch([] { UndoSysRedo(0); }), 0);
  EXPECT_EQ(CineItemCount(scene, -1), count + 2);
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
