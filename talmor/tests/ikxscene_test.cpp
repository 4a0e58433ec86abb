// The scene interfaces as a C plug-in sees them: IKxScene2, IKxScene1 and
// IKxTags on scenes, the scene's asset list and its reference object, read
// through the typed slot prototypes of the C test module and checked
// against the flat scene-core calls.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include <brevik/hygraph.h>
#include <brevik/plug.h>
#include <brevik/port.h>
#include <brevik/texthint.h>
#include <talmor/ikxitem.h>
#include <talmor/iloc.h>

#include "dbcapture.h"
#include "faultinject.h"
#include "ikxmodule.h"
#include "ikxscplugin.h"
#include "plugsupport.h"
#include "scenetest.h"
#include "testfiles.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

// The three hints differ only in the text before "image", and the tests tie a behaviour to each:
// "@image" gives a plain entry, "@[]image" an entry that reports itself as a sequence, and
// "@>image" keeps the channel out of the asset list altogether.
const TextHint kImage[] = {{0, "@image"}, {0, NULL}};
const TextHint kFrames[] = {{0, "@[]image"}, {0, NULL}};
const TextHint kWriteOnly[] = {{0, "@>image"}, {0, NULL}};

// Scene a is the one under test and holds one item of the holder type; b is only there to be
// referenced from a. sceneObj and s2 are separate references to a's export object and its scene2
// interface, so each is given back on its own.
class IKxSceneTest : public SceneTest {
 protected:
  void SetUp() override {
    SceneTest::SetUp();
    ASSERT_EQ(IKxItemStartup(), 1);
    holder = DefineType("assetHolder");
    ASSERT_GT(holder, 0);
    int32_t added = 0;
    // The result of Catch covers only whether the body got through, so the package call's own
    // answer is kept in added and checked after it.
    ASSERT_EQ(Catch([&] {
                added = CinePackageAddChannel(
                    "assetHolder", CINE_CHANNEL("image", 0, "filepath"), CINE_INTHINTS(kImage, 0),
                    CINE_CHANNEL("frames", 0, "filepath"), CINE_INTHINTS(kFrames, 0),
                    CINE_CHANNEL("render", 0, "filepath"), CINE_INTHINTS(kWriteOnly, 0),
                    CINE_CHANNEL("note", 0, "string"), CINE_CHANNEL_END);
              }),
              0);
    ASSERT_NE(added, 0);
    Settle();
    ASSERT_EQ(InBlock([&] {
                a = CinemaCreate(0);
                b = CinemaCreate(4);
                CinemaSetFilename(b, "/tmp/scenes/sub.ovx");
                item = CineItemCreate(a, holder);
              }),
              0);
    ASSERT_NE(item, nullptr);
    sceneObj = CinemaToExport(a);
    s2 = ScPlugQuery(sceneObj, "scene2");
    ASSERT_NE(s2, nullptr);
  }
  // Interfaces go first, then the hooks, then the item interfaces' shutdown, and the base
  // fixture's scenes last. Google Test runs this even when an ASSERT stopped SetUp early, which is
  // why the members start as null.
  void TearDown() override {
    ScPlugRelease(s2);
    XObjectRelease(sceneObj);
    // Tests install hooks that would outlive them. Clearing both here lets the next test start
    // without any, as the checks for 0x80000001 require.
    IKxItemSetListCache(nullptr);
    IKxItemXRefSetPath(nullptr);
    IKxItemShutdown();
    SceneTest::TearDown();
  }
  // Each call asks for a list through s2, and the calling test releases it. The check is an EXPECT
  // because an ASSERT cannot be used in a function that returns a value.
  XObject Assets() {
    XObject assets = nullptr;
    EXPECT_EQ(ScPlugAssets(s2, &assets), 0);
    return assets;
  }
  // Reads the item's stored value in action 9, the same action the path test writes to. A channel
  // without a value gives "", so it cannot be told apart from one holding empty text.
  std::string EditValue(const char *channel) {
    DString *ds = (DString *)CineActionValueCust(CineActionGetDefault(a, 9), item,
                                                 CineItemLookupChannel(item, channel));
    return ds ? DStringString(ds) : "";
  }
  int32_t holder = 0;
  Cinema *a = nullptr, *b = nullptr;
  CineItem *item = nullptr;
  XObject sceneObj = nullptr, s2 = nullptr;
};

// The texts are copied into strings, so an Entry stays readable after the list has dropped its own
// entries. Both flags are taken from result codes, not from returned values.
struct Entry {
  std::string name, format, type;
  bool hasItem;
  bool sequence;
};

std::vector<Entry> ReadEntries(XObject assets) {
  std::vector<Entry> out;
  int32_t n = -1;
  // Counting comes first because it is what fills the list; the text slots answer 0x80000009 until
  // then. If the count writes nothing, n stays -1 and the loop does not run.
  EXPECT_EQ(ScPlugAssetCount(assets, &n), 0);
  for (int32_t i = 0; i < n; i++) {
    const char *name = nullptr, *format = nullptr, *type = nullptr;
    EXPECT_EQ(ScPlugAssetText(assets, IKXSCENEASSETS_SLOT_NAME, i, &name), 0);
    EXPECT_EQ(ScPlugAssetText(assets, IKXSCENEASSETS_SLOT_FORMAT, i, &format), 0);
    EXPECT_EQ(ScPlugAssetText(assets, IKXSCENEASSETS_SLOT_TYPE, i, &type), 0);
    XObject owner = nullptr;
    KxResult rc = ScPlugAssetItem(assets, i, &owner);
    // Two answers are accepted: an item, or 0x80000017 together with a null owner. The second is
    // what reference entries give, and it becomes hasItem = false.
    EXPECT_TRUE(rc == 0 || (rc == (KxResult)0x80000017 && owner == nullptr)) << rc;
    ScPlugRelease(owner);
    // The result code is itself the answer here: 0 means a sequence and 1 means not, hence the seq
    // == 0 below.
    KxResult seq = ScPlugAssetIsSeq(assets, i);
    EXPECT_TRUE(seq == 0 || seq == 1);
    out.push_back({name, format, type, rc == 0, seq == 0});
  }
  return out;
}

// The expected four entries are two from the holder item plus one for each reference. The item's
// "render" channel is write-only and "note" is not a file path, so neither counts.
TEST_F(IKxSceneTest, AssetsListFilePathChannelsAndReferences) {
  ASSERT_EQ(InBlock([&] {
              CineXRefCreate(a, b, nullptr);
              CineXRefCreate(a, b, nullptr);
            }),
            0);
  // Both references point at b, yet they share one sub-scene. The 4 is the value b was created
  // with.
  ASSERT_EQ(CineSubCinemaCount(a, 4), 1) << "the references' sub-scene";
  XObject assets = Assets();
  ASSERT_NE(assets, nullptr);
  const char *text = nullptr;
  EXPECT_EQ(ScPlugAssetText(assets, IKXSCENEASSETS_SLOT_NAME, 0, &text), (KxResult)0x80000009)
      << "no texts before the first count";
  std::vector<Entry> e = ReadEntries(assets);
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].name, "image");
  EXPECT_EQ(e[0].format, "image");
  EXPECT_EQ(e[0].type, "assetHolder");
  EXPECT_TRUE(e[0].hasItem);
  EXPECT_FALSE(e[0].sequence);
  EXPECT_EQ(e[1].name, "frames");
  EXPECT_TRUE(e[1].sequence);
  // Reference entries follow the item entries. They carry a format and a type but no owning item,
  // so path calls for them pass a null item and find the reference by name.
  for (int i = 2; i < 4; i++) {
    EXPECT_EQ(e[i].format, "scene2");
    EXPECT_EQ(e[i].type, "xref");
    EXPECT_FALSE(e[i].hasItem);
  }
  // The first name matches the stem of b's file name, sub.ovx, and the second has a 1 added. The
  // names have to differ because the path calls below select a reference by name alone.
  EXPECT_EQ(e[2].name, "sub");
  EXPECT_EQ(e[3].name, "sub1");
  // Four entries have indexes 0 to 3, so 4 is the first one past the end.
  EXPECT_EQ(ScPlugAssetIsSeq(assets, 4), (KxResult)0x80000015);
  // A reference's path is its sub-scene's file name; without the front
  // end's hook it cannot be re-pathed.
  char path[64];
  EXPECT_EQ(ScPlugAssetGetPath(assets, nullptr, "sub1", path, sizeof path), 0);
  EXPECT_STREQ(path, "/tmp/scenes/sub.ovx");
  // Neither call has a hook to use, yet the codes differ: a known reference gives 0x80000001 and
  // an unknown name 0x80000017. A missing name is therefore reported as such even when no hook is
  // set.
  EXPECT_EQ(ScPlugAssetSetPath(assets, nullptr, "sub", "/tmp/other.ovx"), (KxResult)0x80000001);
  EXPECT_EQ(ScPlugAssetSetPath(assets, nullptr, "nothing", "/tmp/other.ovx"),
            (KxResult)0x80000017);
  // A lambda must capture nothing to convert to a plain function pointer, so the hook reports
  // through a static. It is reset by assignment because its initial value would apply only once if
  // the test is repeated in one process.
  static CineXRef *seen;
  seen = nullptr;
  IKxItemXRefSetPath([](CineXRef *ref, const char *) -> KxResult {
    seen = ref;
    return 7;
  });
  // The 7 is simply the hook's return value, so seeing it here shows that the answer is passed on
  // unchanged. The check on seen shows that "sub1" selected the second reference and not the
  // first.
  EXPECT_EQ(ScPlugAssetSetPath(assets, nullptr, "sub1", "/tmp/other.ovx"), 7);
  EXPECT_EQ(seen, CineXRefLookup(a, "sub1"));
  ScPlugRelease(assets);
}

TEST_F(IKxSceneTest, AnySceneEventButTheKeptOneDropsTheEntries) {
  XObject assets = Assets();
  int32_t n = -1;
  ASSERT_EQ(ScPlugAssetCount(assets, &n), 0);
  ASSERT_EQ(n, 2);
  const char *name = nullptr;
  // This event is the one the list ignores: entry 1 can still be read without counting again.
  PortNotify(CinemaPort(a), a, 0x12023, 0);
  EXPECT_EQ(ScPlugAssetText(assets, IKXSCENEASSETS_SLOT_NAME, 1, &name), 0);
  EXPECT_STREQ(name, "frames");
  ASSERT_EQ(InBlock([&] { CineItemCreate(a, holder); }), 0);
  // The loop relies on the slot numbers running without a gap from ITEM to ISSEQ, with only text
  // slots between them. Each must refuse once the new item has dropped the entries.
  for (int32_t slot = IKXSCENEASSETS_SLOT_ITEM; slot <= IKXSCENEASSETS_SLOT_ISSEQ; slot++) {
    KxResult rc = slot == IKXSCENEASSETS_SLOT_ITEM    ? ScPlugAssetItem(assets, 0, nullptr)
                  : slot == IKXSCENEASSETS_SLOT_ISSEQ ? ScPlugAssetIsSeq(assets, 0)
                                                      : ScPlugAssetText(assets, slot, 0, &name);
    EXPECT_EQ(rc, (KxResult)0x80000009) << "slot " << slot;
  }
  EXPECT_EQ(ScPlugAssetCount(assets, &n), 0);
  // Two holder items with two listed channels each make 4.
  EXPECT_EQ(n, 4) << "scanned again with the new item";
  ScPlugRelease(assets);
}

TEST_F(IKxSceneTest, PathsAreReadIntoBuffersAndCheckedBeforeTheyAreSet) {
  ScratchDir dir("ikxasset");
  std::string real = dir.Path("real.png");
  WriteWholeFile(real, "x");
  ASSERT_EQ(InBlock([&] {
              CineActionSetString(CineActionGetDefault(a, 9), item,
                                  CineItemLookupChannel(item, "image"), real.c_str());
            }),
            0);
  XObject assets = Assets();
  XObject itemObj = CineItemToExport(item);
  // The buffer is one byte longer than the path. Passing real.size() leaves the terminator out and
  // must fail; passing the full size just fits. The '#' filling means a terminator inside the
  // buffer can only come from the call.
  std::string buffer(real.size() + 1, '#');
  EXPECT_EQ(ScPlugAssetGetPath(assets, itemObj, "image", &buffer[0], (int32_t)real.size()),
            (KxResult)0x8000001E)
      << "no room for the terminator";
  EXPECT_EQ(ScPlugAssetGetPath(assets, itemObj, "image", &buffer[0], (int32_t)buffer.size()), 0);
  EXPECT_STREQ(buffer.c_str(), real.c_str());
  EXPECT_EQ(ScPlugAssetGetPath(assets, itemObj, "render", &buffer[0], (int32_t)buffer.size()),
            (KxResult)0x80000017)
      << "write-only channels are not assets";

  // A single image must have an absolute path to something that exists, and a directory is enough.
  // A sequence must be absolute and contain a frame pattern, but its files need not exist:
  // shot.[####].png is accepted although no such file was written, while shot.0001.png is refused
  // for having no pattern.
  struct Case {
    const char *channel;
    std::string path;
    KxResult rc;
  } cases[] = {
      {"image", "relative/real.png", (KxResult)0x80000003},
      {"image", dir.Path("missing.png"), (KxResult)0x80000003},
      {"render", real, (KxResult)0x80000017},
      {"nochannel", real, (KxResult)0x80000017},
      {"frames", "relative/shot.[####].png", (KxResult)0x80000003},
      {"frames", dir.Path("shot.0001.png"), (KxResult)0x80000003},
      {"frames", dir.Path("shot.[####].png"), 0},
      {"image", dir.Path("."), 0},
  };
  for (const Case &c : cases) {
    // The value is read afresh for each row, since the rows share one item and an accepted path
    // stays in place for those after it.
    std::string before = EditValue(c.channel);
    // No row expects 1, so a call that never ran cannot pass as a result.
    KxResult rc = 1;
    ASSERT_EQ(InBlock([&] { rc = ScPlugAssetSetPath(assets, itemObj, c.channel, c.path.c_str()); }),
              0);
    EXPECT_EQ(rc, c.rc) << c.channel << " " << c.path;
    if (c.rc == 0) {
      EXPECT_EQ(EditValue(c.channel), c.path);
    } else if (strcmp(c.channel, "nochannel") != 0) {
      EXPECT_EQ(EditValue(c.channel), before) << "a refused path leaves the value";
    }
  }
  XObjectRelease(itemObj);
  ScPlugRelease(assets);
}

TEST_F(IKxSceneTest, SceneSlotsAnswerAsTheFlatCalls) {
  XObject s1 = ScPlugQuery(sceneObj, "scene1");
  XObject tags = ScPlugQuery(sceneObj, IKXTAGS_IID_TEXT);
  ASSERT_NE(s1, nullptr);
  ASSERT_NE(tags, nullptr);
  EXPECT_EQ(ScPlugRootType(s2), CinemaItemRootType(a));
  // Text- and pointer-returning slots give the flat call's own pointer.
  ASSERT_EQ(ScPlugTagSet(tags, 0x54455354u, "tagged"), 0);
  // EXPECT_EQ on two char pointers compares addresses, so this demands the very same text and not
  // an equal copy. Two nulls would also match, which the next check rules out.
  EXPECT_EQ(ScPlugS1Tag(s1, 0x54455354u), CinemaGetTag(a, 0x54455354u));
  EXPECT_NE(ScPlugS1Tag(s1, 0x54455354u), nullptr);
  EXPECT_EQ(ScPlugS1Tag(s1, 0x4E4F4E45u), nullptr);
  const char *tag = nullptr;
  // The same missing tag is a null pointer through scene1 but a result code through the tags
  // interface.
  EXPECT_EQ(ScPlugTagGet(tags, 0x4E4F4E45u, &tag), (KxResult)0x80000017);
  CinemaSetFilename(a, "/tmp/scenes/main.ovx");
  const char *file = nullptr;
  EXPECT_EQ(ScPlugFilename(s2, &file), 0);
  EXPECT_EQ(file, CinemaFilename(a));
  // Items by type name: an unknown type counts nothing and cannot index.
  EXPECT_EQ(ScPlugS1Count(s1, "assetHolder"), CineItemCount(a, holder));
  // A null type name counts items of every type, as -1 does in the flat call.
  EXPECT_EQ(ScPlugS1Count(s1, nullptr), CineItemCount(a, -1));
  EXPECT_EQ(ScPlugS1Count(s1, "noSuchType"), 0);
  XObject got = nullptr;
  EXPECT_EQ(ScPlugS1ByIndex(s1, "noSuchType", 0, &got), (KxResult)0x80000003);
  EXPECT_EQ(ScPlugS1ByIndex(s1, "assetHolder", 0, &got), 0);
  EXPECT_EQ(got, CineItemAsXObject(item));
  ScPlugRelease(got);
  // The type is known here and only the index is too high, so the code differs from the one for an
  // unknown type. got still holds the released pointer, so the null checked next must have been
  // written by the call.
  EXPECT_EQ(ScPlugS1ByIndex(s1, "assetHolder", 5, &got), (KxResult)0x80000017);
  EXPECT_EQ(got, nullptr);
  // Creating through scene2 and finding by name.
  XObject made = nullptr;
  ASSERT_EQ(InBlock([&] { EXPECT_EQ(ScPlugCreateItem(s2, holder, &made), 0); }), 0);
  ASSERT_NE(made, nullptr);
  ASSERT_EQ(InBlock([&] { CineItemSetName((CineItem *)XObjectCastTrans(made), "made"); }), 0);
  XObject byName = nullptr;
  // The search uses the name the item reports, not the literal "made", so it does not depend on
  // the name being stored unchanged.
  EXPECT_EQ(ScPlugItemByName(s2, CineItemName((CineItem *)XObjectCastTrans(made)), &byName), 0);
  EXPECT_EQ(byName, made);
  ScPlugRelease(byName);
  ScPlugRelease(made);
  EXPECT_EQ(ScPlugItemByName(s2, "no such item", &byName), (KxResult)0x80000017);
  EXPECT_EQ(byName, nullptr);
  // A 4 KB image name is refused with a code, never copied past a buffer.
  std::string longName = "/tmp/" + std::string(4096, 'q') + ".png";
  int32_t mode = 3;
  // The made-up non-null value shows that the failing call itself clears the result. It is only
  // compared, never followed.
  XObject clip = reinterpret_cast<XObject>(1);
  KxResult rc = ScPlugS1LoadImage(s1, longName.c_str(), &mode, &clip);
  EXPECT_LT(rc, 0);
  EXPECT_EQ(clip, nullptr);
  ScPlugRelease(tags);
  ScPlugRelease(s1);
}

TEST_F(IKxSceneTest, ActionsParentsListsAndTheWorkPlane) {
  // The capture has to exist before the refused "Anim" lookup below, whose log line it is checked
  // for.
  DbCapture capture(1);
  XObject out = nullptr;
  EXPECT_EQ(ScPlugEvalOrAction(s2, "anim", 2.0, &out), 0);
  EXPECT_EQ(CineActionExportExtract(out, nullptr), CineActionGetDefault(a, 1)) << "\"anim\" is the scene action";
  ScPlugRelease(out);
  EXPECT_EQ(ScPlugEvalOrAction(s2, "setup", 0.0, &out), 0);
  EXPECT_EQ(CineActionExportExtract(out, nullptr), CineActionGetDefault(a, 0));
  ScPlugRelease(out);
  out = reinterpret_cast<XObject>(1);
  // Action names are case-sensitive: "anim" was found above and "Anim" is not. The refusal also
  // clears the output and logs a failure.
  EXPECT_EQ(ScPlugEvalOrAction(s2, "Anim", 0.0, &out), (KxResult)0x80000017);
  EXPECT_EQ(out, nullptr);
  EXPECT_TRUE(capture.contains("#[fail] <ikxitem>"));
  EXPECT_EQ(ScPlugEvalOrAction(s2, nullptr, 1.0, &out), 0) << "an evaluation that owns its context";
  EXPECT_NE(CineEvalFromExport(out), nullptr);
  ScPlugRelease(out);
  // Parent scene: only a referenced scene has one to refuse.
  EXPECT_EQ(ScPlugParentScene(s2, &out), (KxResult)0x80000017);
  ASSERT_EQ(InBlock([&] { CineXRefCreate(a, b, nullptr); }), 0);
  XObject bObj = CinemaToExport(b);
  XObject b2 = ScPlugQuery(bObj, "scene2");
  // Scene a has no parent and gave 0x80000017. Scene b is now referenced and has one, and the
  // refusal to hand it out has its own code.
  EXPECT_EQ(ScPlugParentScene(b2, &out), (KxResult)0x80000009);
  // Without the front end's list cache the cached lists are not there.
  EXPECT_EQ(ScPlugCachedList(s2, 0, &out), (KxResult)0x80000001);
  EXPECT_EQ(ScPlugCachedList(s2, 1, &out), (KxResult)0x80000001);
  static XObject handed;
  handed = sceneObj;
  IKxItemSetListCache([](Cinema *, int32_t, int32_t, CineItem *, int32_t flag,
                         int32_t *result) -> XObject {
    *result = flag ? 5 : 4;
    return handed;
  });
  // The flag 1 reaches the hook, which picks 5 over 4, and the hook's result becomes the slot's
  // return code.
  EXPECT_EQ(ScPlugCachedList(s2, 1, &out), 5);
  EXPECT_EQ(out, sceneObj);
  ScPlugRelease(out);
  // No scene item: no work plane, even for a fit view.
  Vector pos = {1, 2, 3};
  EXPECT_EQ(ScPlugWorkPlanePos(s2, sceneObj, &pos), (KxResult)0x80000004) << "a view must be a view";
  // The table stays all null, so this view has no method that could be called. That is enough
  // because the slot gives up on the missing scene item. Being static, the table can be named in
  // the lambda without a capture.
  static XCOMMethod viewMethods[4];
  static int32_t viewData;
  // The alias is added only if the lookup finds none, so a repeated run does not define it twice.
  ASSERT_EQ(Catch([] {
              if (!GUIDLookup("testview.ifc"))
                GUIDSetAlias("testview.ifc", IKXSCENEVIEW_IID_TEXT);
              XCOMDefineObject("testview", NULL);
              XCOMAddInterface("testview", GUIDLookup(IKXSCENEVIEW_IID_TEXT), viewMethods);
            }),
            0);
  XObject view = nullptr;
  ASSERT_EQ(Catch([&] { view = XObjectAllocate("testview", &viewData, nullptr); }), 0);
  // The refusal below depends on this: the view is now of the right kind, so only the missing
  // scene item is left to explain the code.
  ASSERT_EQ(SceneItem(a), nullptr);
  EXPECT_EQ(ScPlugWorkPlanePos(s2, view, &pos), (KxResult)0x80000000) << "no scene item";
  EXPECT_EQ(pos.x, 1.0) << "the position is left alone";
  XObjectRelease(view);
  ScPlugRelease(b2);
  XObjectRelease(bObj);
}

// An item package whose items describe one long path themselves, through
// an object of their own offering IKxSceneXRef.
struct OwnPaths {
  // The name's 1500 characters are far more than the scan's first 512-byte buffer holds, so the
  // full name can arrive only if the scan asks again with more room.
  static std::string &Name() {
    static std::string name(1500, 'n');
    return name;
  }
  static KxResult Count(XObject, int32_t *count) {
    *count = 1;
    return 0;
  }
  // The sequence flag and format are set before the name is copied, and the result is that of the
  // copy. A buffer that is too small therefore comes back as a failure the scan can react to.
  static KxResult ByIndex(XObject, int32_t index, int32_t *sequence, const char **formatClass,
                          char *name, int32_t size) {
    if (index != 0)
      return (KxResult)0x80000015;
    *sequence = 1;
    *formatClass = "movie";
    return StringOut(Name().c_str(), name, size);
  }
  // Failing for every index makes the list fall back on the item's type name.
  static KxResult Type(XObject, int32_t, char *, int32_t) { return (KxResult)0x80000001; }
  // "/own/path" has 9 characters and needs 10 bytes with its terminator: the test's 16-byte buffer
  // works and a size of 9 fails. Any name but the long one is refused.
  static KxResult GetPath(XObject, const char *name, char *buffer, int32_t size) {
    return Name() == name ? StringOut("/own/path", buffer, size) : (KxResult)0x80000003;
  }
  // The answer is 3 whatever the name, so the test can pass the unknown name "any" and still tell
  // that this object was asked.
  static KxResult SetPath(XObject, const char *, const char *) { return 3; }
  // The object class and its interface are defined on the first call only; later calls just
  // allocate. The flag is set after both definitions, and all the objects share one static data
  // word.
  static XObject Query(CineItem *, void *, const GUID *iid) {
    static XCOMMethod methods[IKXSCENEXREF_SLOTS] = {
        NULL, NULL, NULL, (XCOMMethod)Count, (XCOMMethod)ByIndex, (XCOMMethod)Type,
        (XCOMMethod)GetPath, (XCOMMethod)SetPath};
    static int defined = 0;
    if (!defined) {
      XCOMDefineObject("iass.ownpaths", NULL);
      XCOMAddInterface("iass.ownpaths", GUIDLookup(IKXSCENEXREF_IID_TEXT), methods);
      defined = 1;
    }
    static int32_t data;
    return XObjectAllocate("iass.ownpaths", &data, iid);
  }
};

TEST_F(IKxSceneTest, ItemsThatDescribeTheirOwnPathsAreAskedThroughTheirObject) {
  int32_t own = DefineType("ownPaths");
  ASSERT_GT(own, 0);
  ASSERT_EQ(Catch([&] {
              CinePackageAddQueryFunc("ownPaths", OwnPaths::Query, nullptr,
                                      GUIDLookup(IKXSCENEXREF_IID_TEXT));
            }),
            0);
  Settle();
  CineItem *mine = nullptr;
  ASSERT_EQ(InBlock([&] { mine = CineItemCreate(a, own); }), 0);
  XObject assets = Assets();
  std::vector<Entry> e = ReadEntries(assets);
  // Two entries come from the fixture's holder item and one from the new item, which was created
  // last and is listed last.
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[2].name, OwnPaths::Name()) << "read through a buffer grown from 512 bytes";
  EXPECT_EQ(e[2].format, "movie");
  EXPECT_EQ(e[2].type, "ownPaths") << "a failed type text gives the item's type name";
  EXPECT_TRUE(e[2].sequence);
  XObject mineObj = CineItemToExport(mine);
  char path[16];
  EXPECT_EQ(ScPlugAssetGetPath(assets, mineObj, OwnPaths::Name().c_str(), path, sizeof path), 0);
  EXPECT_STREQ(path, "/own/path");
  EXPECT_EQ(ScPlugAssetGetPath(assets, mineObj, OwnPaths::Name().c_str(), path, 9),
            (KxResult)0x8000001E)
      << "the path object's own failure reaches the caller";
  EXPECT_EQ(ScPlugAssetSetPath(assets, mineObj, "any", "/x"), 3) << "the object's own answer";
  XObjectRelease(mineObj);
  ScPlugRelease(assets);
}

TEST_F(IKxSceneTest, AScanThatRunsOutOfMemoryLeavesNothingBehind) {
  ASSERT_EQ(InBlock([&] {
              CineXRefCreate(a, b, nullptr);
              CineItemCreate(a, holder);
            }),
            0);
  // The sweep takes a plain function and a pointer, so the lambda captures nothing and its inputs
  // and result travel in this struct.
  struct Ctx {
    XObject s2;
    int32_t count;
  } ctx = {s2, 0};
  int64_t made = SweepAllocationFailures(
      [](void *p) {
        Ctx *c = static_cast<Ctx *>(p);
        XObject assets = nullptr;
        KxResult rc = ScPlugAssets(c->s2, &assets);
        if (rc < 0)
          CkptRecover(rc);
        // The list is released before a failure is passed to CkptRecover, so a failed count does
        // not keep the reference.
        rc = ScPlugAssetCount(assets, &c->count);
        ScPlugRelease(assets);
        if (rc < 0)
          CkptRecover(rc);
      },
      &ctx);
  EXPECT_GT(made, 0);
  // Two holder items give two entries each and the reference gives one, so a complete scan counts
  // 5.
  EXPECT_EQ(ctx.count, 5);
}

// The loadable C module: the host opens it through its module loader and
// enters it, and everything it makes and reads back through IKxScene2,
// IKxItem, IKxTags and IKxChannelGraph is what the flat calls report.
TEST_F(IKxSceneTest, ALoadedCModuleDrivesTheInterfacesAsTheFlatCallsSee) {
  Server *server = AddTestModule("ikxmodule", ProgramDir() + "/testmodules/ikxmodule.so");
  ASSERT_NE(server, nullptr);
  XObject module = nullptr;
  ASSERT_EQ(Catch([&] { module = ServerAllocate(server); }), 0);
  ASSERT_NE(module, nullptr);
  GUID iid;
  GUIDDecode(&iid, IKXMODULE_DRIVER_IID_TEXT);
  XObject driver = XObjectQuery(module, &iid);
  ASSERT_NE(driver, nullptr);
  // The channel graph is set up before the module runs, because the module links channels and the
  // test later looks up "chanLinks" in scene a.
  ASSERT_EQ(Catch([] { CinemaGraphDefault("chanLinks", CINE_GRAPH_CHANNELS); }), 0);
  IkxModuleReport r;
  KxResult rc = 1;
  ASSERT_EQ(InBlock([&] {
              rc = XCOM_METHOD(driver, IKXMODULE_SLOT_DRIVE, IkxModuleDriveFunc)(driver, sceneObj, holder,
                                                                                "fromC", "note", &r);
            }),
            0);
  EXPECT_EQ(rc, 0);
  CineItem *first = (CineItem *)XObjectCastTrans(r.first), *second = (CineItem *)XObjectCastTrans(r.second);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(CineItemLookupByNameType(a, "fromC"), first);
  // This compares addresses, as does the tag check below: the module must have received the item's
  // own text, not a copy.
  EXPECT_EQ(r.name, CineItemName(first)) << "the item's own text";
  EXPECT_EQ(CineItemParent(second), first);
  EXPECT_EQ(XObjectCastTrans(r.parent), first);
  EXPECT_EQ(r.children, 1);
  EXPECT_STREQ(CineItemGetTag(first, IKXMODULE_TAG_CODE), "set from C");
  EXPECT_EQ(r.tag, CineItemGetTag(first, IKXMODULE_TAG_CODE));
  EXPECT_EQ(r.itemTag, r.tag);
  EXPECT_EQ(r.channel, CineItemLookupChannel(first, "note"));
  EXPECT_EQ(r.linked, 1);
  EXPECT_EQ(r.unlinked, 0);
  HyGraph *hg = CinemaGraphHyGraph(CinemaGraphLookup(a, "chanLinks"));
  CineChanKey from = {first, r.channel, 0}, to = {second, r.channel, 0};
  // The report shows 1 after linking and 0 after unlinking. The graph is read after the whole run,
  // so its single link in each direction is the one the module added last.
  EXPECT_EQ(HyGraphFwdCount(hg, &from), 1) << "the link added again stays";
  EXPECT_EQ(HyGraphRevCount(hg, &to), 1);
  EXPECT_EQ(r.unknownName, (KxResult)0x80000017);
  EXPECT_EQ(r.pastEnd, (KxResult)0x80000015);
  EXPECT_EQ(r.badPackage, (KxResult)0x80000003);
  EXPECT_EQ(r.identity, (KxResult)0x80000009) << "identity changes only while loading";
  // The objects in the report are references the test now owns, and they are given back before the
  // driver and the module itself.
  ScPlugRelease(r.parent);
  ScPlugRelease(r.first);
  ScPlugRelease(r.second);
  XObjectRelease(driver);
  XObjectRelease(module);
}

// Without the locator unit the scene core knows no transform types, so
// service-2 slot 23 has no standard transform to make.
TEST_F(IKxSceneTest, SettingAStandardTransformThatCannotBeMadeIsRefused) {
  ASSERT_EQ(CineTypeName(XFRM_TYPE_SCALE), nullptr) << "this program starts no locator unit";
  XObject global = XObjectAllocate("global", nullptr, nullptr);
  ASSERT_NE(global, nullptr);
  // This local s2 is the scene service and hides the fixture's s2, which TearDown still releases.
  // The global object is needed only for the query and is released straight after it.
  XObject s2 = XObjectQuery(global, GUIDLookup(IKXSCENESERVICE2_IID_TEXT));
  XObjectRelease(global);
  ASSERT_NE(s2, nullptr);
  XObject itemObj = CineItemToExport(item);
  int32_t before = CineItemCount(a, -1);
  // The start value is 0, the code for success, so a call that never ran would fail the check for
  // a refusal.
  KxResult rc = 0;
  ASSERT_EQ(InBlock([&] {
              rc = XCOM_METHOD(s2, IKXSVC2_SLOT_SETSTDXFRM, IKxSvcSetStdTransformFunc)(
                  s2, itemObj, nullptr, XFRM_STD_SCALE, 1.0, 2.0, 3.0);
            }),
            0);
  EXPECT_EQ(rc, (KxResult)0x8000001C);
  // The count covers items of every type, so a half-made transform left in the scene would show up
  // whatever its type.
  EXPECT_EQ(CineItemCount(a, -1), before) << "nothing made";
  ScPlugRelease(itemObj);
  ScPlugRelease(s2);
}

}  // namespace
