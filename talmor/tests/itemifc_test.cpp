// The item interfaces IKxItem, IKxItem1 and IKxTags, driven from the C test
// module through their typed slot prototypes: what they read back is what
// the scene core reports (texts and tables as the very same pointers), the
// edits they make show in the scene core, and refused calls give their codes,
// leave the item as it was and hand out no object.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/guid.h>
#include <talmor/ikxitem.h>
#include <talmor/iloc.h>

#include "dbcapture.h"
#include "itemplugin.h"
#include "loctest.h"

namespace {

// The interfaces are added to the object types before any scene or item
// exists and stay on them after the unit stops, for the whole program.
// Started and stopped once.
int32_t StartAndStopItems() {
  // A failed startup is passed on as 0, so the environment does not go on as if the interfaces
  // were in place.
  if (!IKxItemStartup())
    return 0;
  IKxItemShutdown();
  return 1;
}

// The scene program comes first because the item unit builds on it. The second entry has no stop
// function, as that unit has already shut itself down by the time it returns.
int32_t StartProgram() { return StartInOrder({{StartSceneProgram, StopSceneProgram}, {StartAndStopItems, nullptr}}); }

::testing::Environment *const gEnv = AddStartedEnvironment(StartProgram, StopSceneProgram, true);

// Failure codes have the top bit set. The slots tested below also answer 0 for done or yes and 1
// for a plain no, so 1 must not be read as an error.
constexpr KxResult kFailed = (KxResult)0x80000000u;
constexpr KxResult kBadArg = (KxResult)0x80000003u;
constexpr KxResult kState = (KxResult)0x80000009u;
constexpr KxResult kRange = (KxResult)0x80000015u;
constexpr KxResult kNotFound = (KxResult)0x80000017u;

// Packs four letters with the first in the highest byte, so "ABCD" becomes 0x41424344 and
// comparing codes as numbers sorts them like their texts. The array size of 5 is four letters and
// the terminator; a literal of another length does not compile.
constexpr uint32_t Code(const char (&c)[5]) {
  return (uint32_t)c[0] << 24 | (uint32_t)c[1] << 16 | (uint32_t)c[2] << 8 | (uint32_t)c[3];
}

// Fixture on top of the locator tests: it adds a small channel package and keeps track of the
// interface objects a test asks for, so the test bodies need not release them.
class ItemIfcTest : public LocatorTest {
 protected:
  void SetUp() override {
    LocatorTest::SetUp();
    ASSERT_EQ(Catch([] {
                CinePackageDefine("ifcpkg");
                // The package brings two channels, p1 and ramp. The value type entry is not a
                // channel of its own, so adding the package raises an item's channel count by 2.
                ASSERT_TRUE(CinePackageAddChannel("ifcpkg", CINE_CHANNEL("p1", 0, "float"),
                                                  CINE_CHANNEL("ramp", 0, "float"),
                                                  CINE_VALUETYPE(0, "time"), CINE_CHANNEL_END));
              }),
              0);
    Settle();
  }
  // The held interfaces are let go while the scene is still up, before the base class takes it
  // down.
  void TearDown() override {
    for (XObject o : held_)
      XObjectRelease(o);
    LocatorTest::TearDown();
  }
  // With a parent given, the new item is appended as that parent's last child, in a block separate
  // from its creation.
  CineItem *Locator(CineItem *parent = nullptr) {
    CineItem *item = Make(ILOC_TYPE_LOCATOR);
    if (parent) {
      EXPECT_EQ(InBlock([&] { CineItemSetParent(item, parent, -1); }), 0);
    }
    return item;
  }
  // Used only for comparing and passing on. Unlike the objects from Ifc, these are not released by
  // the tests.
  static XObject Obj(CineItem *item) { return CineItemAsXObject(item); }
  // The item's interface iid, held until the test ends.
  XObject Ifc(CineItem *item, const char *iid) {
    // The interface comes with a reference the caller has to give back, which is why it goes into
    // held_.
    XObject o = CineItemInterface(item, GUIDLookup(iid));
    EXPECT_NE(o, nullptr) << iid;
    held_.push_back(o);
    return o;
  }
  // Lets a channel without a type compare as null against null instead of being dereferenced.
  static const char *TypeName(ExoType *type) { return type ? type->name : nullptr; }

 private:
  std::vector<XObject> held_;
};

// Every slot that answers a text, a table or an object gives what the flat
// API gives, pointer for pointer: a 64-bit pointer cut to a 32-bit code
// would not compare equal (or would fault under ASan).
TEST_F(ItemIfcTest, ReadsBackWhatTheSceneCoreReports) {
  // The item under test sits in the middle of a chain of three, so its parent, root and child
  // slots all have something to answer.
  CineItem *top = Locator();
  CineItem *item = Locator(top);
  CineItem *child = Locator(item);
  ASSERT_EQ(InBlock([&] {
              CineItemSetName(item, "Lamp Post");
              CineItemSetTag(item, Code("ABCD"), "first");
              // This tag shares its code with the special case of the older tag slot, so the loop
              // over the tags below can tell the tag's own text from the unique name.
              CineItemSetTag(item, Code("NAME"), "a tag called NAME");
              CineItemAddPackage(item, CinePackageFind("ifcpkg"));
            }),
            0);
  Evaluate(setup);  // the world matrices are now written by their modifiers

  ItemPlugReport r;
  ASSERT_EQ(ItemPlugRead(Obj(item), &r), 0);
  EXPECT_EQ(r.type, CineItemType(item));
  // EXPECT_EQ on two C strings compares the pointers and EXPECT_STREQ the letters. Both are used:
  // the first proves it is the same text object, the second that it says the right thing.
  EXPECT_EQ(r.typeName, CineTypeName(CineItemType(item)));
  EXPECT_STREQ(r.typeName, "locator");
  EXPECT_EQ(r.ident, CineItemIdentString(item));
  EXPECT_EQ(r.ident1, r.ident);
  EXPECT_EQ(r.name, CineItemName(item));
  EXPECT_STREQ(r.name, "Lamp Post");
  EXPECT_EQ(r.unique, CineItemUniqueName(item));
  EXPECT_EQ(r.unique1, r.unique);
  EXPECT_EQ(r.uniqueIndex, CineItemUniqueIndex(item));
  EXPECT_EQ(r.parentCode, 0);
  // An item has one object for as long as it lives, so the plugin's answer can be compared with
  // the one asked for here.
  EXPECT_EQ(r.parent, Obj(top));
  EXPECT_EQ(r.parent1Code, 0);
  EXPECT_EQ(r.parent1, Obj(top));
  EXPECT_EQ(r.rootCode, 0);
  EXPECT_EQ(r.root, Obj(CineItemRoot(item)));
  EXPECT_EQ(r.root1, Obj(top));
  EXPECT_EQ(r.scene, CinemaAsXObject(scene));
  EXPECT_EQ(r.source, nullptr);
  EXPECT_EQ(r.reference, nullptr);
  // Slots that test something answer 0 for yes and 1 for no, the reverse of the flat API's truth
  // value.
  EXPECT_EQ(r.referenced, CineItemIsRefed(item) ? 0 : 1);
  ASSERT_EQ(r.childCount, 1);
  EXPECT_EQ(r.childCount1, 1);
  EXPECT_EQ(r.children[0], Obj(child));
  EXPECT_EQ(r.children1[0], Obj(child));

  ASSERT_EQ(r.channelCount, CineChannelCount(item));
  EXPECT_EQ(r.channelCount1, r.channelCount);
  int modified = 0, gradients = 0;
  for (int32_t i = 0; i < r.channelCount; i++) {
    const ItemPlugChannel &c = r.channels[i];
    SCOPED_TRACE(std::to_string(i) + " " + (c.name ? c.name : "(null)"));
    // The name is compared by pointer first, because the lookups just below use the name the
    // plugin reported.
    EXPECT_EQ(c.name, CineChannelName(item, i));
    EXPECT_EQ(c.name1, c.name);
    EXPECT_EQ(c.lookup, CineItemLookupChannel(item, c.name));
    EXPECT_EQ(c.lookup1, c.lookup);
    EXPECT_EQ(c.type, CineChannelType(item, i));
    int32_t position = -1;
    const int32_t mode = CineChannelVectorMode(item, i, &position);
    EXPECT_EQ(c.mode, mode);
    // A mode of -1 means the channel is not part of a vector. There is then no component to
    // compare.
    if (mode != -1) {
      EXPECT_EQ(c.component, position);
    }
    EXPECT_EQ(c.storage, TypeName(CineChannelStorageType(item, i)));
    EXPECT_EQ(c.evalType, TypeName(CineChannelEvalType(item, i)));
    int32_t in = 0, out = 0;
    // The flat API gives gradient types as numbers while the slot gives their names, so the
    // numbers are looked up before comparing.
    if (CineChannelGradient(item, i, &in, &out)) {
      gradients++;
      EXPECT_EQ(c.gradient, 0);
      EXPECT_EQ(c.gradIn, ExoTypeLookup(in, nullptr)->name);
      EXPECT_EQ(c.gradOut, ExoTypeLookup(out, nullptr)->name);
    } else {
      // A channel that is no gradient answers 1 and leaves the type name null.
      EXPECT_EQ(c.gradient, 1);
      EXPECT_EQ(c.gradIn, nullptr);
    }
    EXPECT_EQ(c.hints, CineChannelIntHint(item, i));
    EXPECT_EQ(c.package, CinePackageName(CineChannelPackage(item, i)));
    EXPECT_EQ(c.modified, CineChannelIsModified(item, i) ? 0 : 1);
    // Counts the channels reported as modified, which is the answer 0.
    modified += c.modified == 0;
  }
  EXPECT_EQ(gradients, 1);
  EXPECT_EQ(r.channels[XFRM_CHAN_WORLD].modified, 0);
  // Some channels are modified and some are not, so a slot that gave the same answer for each of
  // them would fail here.
  EXPECT_GT(modified, 0);
  EXPECT_LT(modified, r.channelCount);

  ASSERT_EQ(r.tagCount, CineItemNumTags(item));
  // The fixed number guards the line above it, which would also hold if both sides reported no
  // tags.
  ASSERT_EQ(r.tagCount, 2);
  for (int32_t i = 0; i < r.tagCount; i++) {
    const char *text = nullptr;
    EXPECT_EQ(r.tagCodes[i], CineItemTagByIndex(item, i, &text));
    EXPECT_EQ(r.tagTexts[i], text);
    EXPECT_EQ(r.tagGet[i], CineItemGetTag(item, r.tagCodes[i]));
    EXPECT_EQ(r.tag38[i], r.tagGet[i]);
    // The older tag slot gives the unique name for "NAME", tag or not.
    EXPECT_EQ(r.tag1[i], r.tagCodes[i] == Code("NAME") ? CineItemUniqueName(item) : r.tagGet[i]);
  }
  // The report owns its tables, so it is freed before the same variable is filled again.
  ItemPlugFree(&r);

  // A top-level item: the parent slot answers 1 with a null object, the
  // older one "not found"; it has no root above it.
  ASSERT_EQ(ItemPlugRead(Obj(top), &r), 0);
  EXPECT_EQ(r.parentCode, 1);
  EXPECT_EQ(r.parent, nullptr);
  EXPECT_EQ(r.parent1Code, kNotFound);
  EXPECT_EQ(r.parent1, nullptr);
  // The flat API says "no root" with a null pointer, where both root slots turn it into the code
  // for not found.
  EXPECT_EQ(CineItemRoot(top), nullptr);
  EXPECT_EQ(r.rootCode, kNotFound);
  EXPECT_EQ(r.root1Code, kNotFound);
  EXPECT_EQ(r.root, nullptr);
  ItemPlugFree(&r);
}

TEST_F(ItemIfcTest, EditsThroughTheTablesShowInTheSceneCore) {
  // The item starts under a, while b already has a child. Moving the item to b therefore shows
  // both the new parent and the place among siblings.
  CineItem *a = Locator(), *b = Locator(), *item = Locator(a), *source = Locator();
  CineItem *sibling = Locator(b);
  ASSERT_EQ(InBlock([&] { CineItemSetTag(item, Code("EFGH"), "goes"); }), 0);
  ItemPlugEdits e{};
  ASSERT_EQ(InBlock([&] {
              // One call makes several edits: name, parent, a tag to set, a tag to remove, unique
              // index, source, and last the parent for the older, positioned slot. Each edit
              // reports its own code in e.
              e = ItemPlugEdit(Obj(item), "renamed", Obj(b), Code("ABCD"), "kept", Code("EFGH"),
                               7, Obj(source), nullptr);
            }),
            0);
  EXPECT_EQ(e.name, 0);
  EXPECT_EQ(e.parent, 0);
  EXPECT_EQ(e.tag, 0);
  EXPECT_EQ(e.tagRemove, 0);
  EXPECT_EQ(e.uniqueIndex, 0);
  EXPECT_EQ(e.source, 0);
  EXPECT_STREQ(CineItemName(item), "renamed");
  EXPECT_EQ(CineItemParent(item), b);
  EXPECT_EQ(CineSubItemIndex(scene, b, item), 1) << "appended after the sibling";
  EXPECT_STREQ(CineItemGetTag(item, Code("ABCD")), "kept");
  EXPECT_EQ(CineItemGetTag(item, Code("EFGH")), nullptr);
  EXPECT_EQ(CineItemUniqueIndex(item), 7);
  EXPECT_EQ(CineItemSource(item), source);
  // The old parent must lose the child, not just the new one gain it.
  EXPECT_EQ(CineSubItemCount(scene, a), 0);

  // The older set-parent places at a position; null parent and source make
  // the item top-level and plain again.
  ASSERT_EQ(InBlock([&] {
              // The null parent first makes the item top-level, then the last argument puts it
              // under b at place 0. The children of b change from sibling, item to item, sibling.
              e = ItemPlugEdit(Obj(item), "", nullptr, Code("ABCD"), "kept", Code("EFGH"), 7,
                               nullptr, Obj(b));
            }),
            0);
  EXPECT_EQ(e.parent, 0);
  EXPECT_EQ(CineItemParent(item), b);
  EXPECT_EQ(CineSubItemByIndex(scene, b, 0), item);
  EXPECT_EQ(CineSubItemByIndex(scene, b, 1), sibling);
  EXPECT_EQ(CineItemSource(item), nullptr);
  EXPECT_EQ(CineItemName(item), nullptr) << "an empty name is none";
  ASSERT_EQ(InBlock([&] {
              // With both parents null nothing puts the item back, so it stays at the top level.
              e = ItemPlugEdit(Obj(item), "top", nullptr, Code("ABCD"), "kept", Code("EFGH"), 7,
                               nullptr, nullptr);
            }),
            0);
  EXPECT_EQ(CineItemParent(item), nullptr);

  // A parent the parent graph refuses (the item's own child) is not success.
  XObject it = Ifc(a, IKXITEM_IID_TEXT);
  CineItem *grandchild = Locator(a);
  KxResult code = 0;
  ASSERT_EQ(InBlock([&] {
              // The grandchild already sits under a, so this would close a loop. The block itself
              // returns 0: the refusal arrives as the slot's code and does not escape as a
              // failure.
              code = IKXITEM_CALL(it, SetParent)(it, Obj(grandchild));
            }),
            0);
  EXPECT_NE(code, 0);
  EXPECT_EQ(CineItemParent(a), nullptr);
  EXPECT_EQ(CineItemParent(grandchild), a);
}

TEST_F(ItemIfcTest, RefusedCallsGiveTheirCodesAndChangeNothing) {
  CineItem *top = Locator();
  CineItem *item = Locator(top);
  // Kept as a copy of the text, so the check at the end compares with the state before the calls
  // and not with whatever the item points to by then.
  const std::string ident = CineItemIdentString(item);
  const int32_t channels = CineChannelCount(item);
  // A valid object that is no item, used to see that the parent slot checks what it is handed.
  XObject sceneObject = CinemaAsXObject(scene);
  DbCapture capture(1);
  ItemPlugRefusals f{};
  ASSERT_EQ(InBlock([&] { f = ItemPlugRefuse(Obj(item), sceneObject); }), 0);
  // One row per refused call. The newer and older slots can give different codes for the same
  // mistake: a child past the end is a range error in one and not found in the other.
  struct {
    const char *what;
    KxResult got, want;
  } const cases[] = {
      {"lookup of an unknown channel", f.lookupUnknown, kNotFound},
      {"older lookup of an unknown channel", f.lookupUnknown1, kNotFound},
      {"older legacy channel, unknown name", f.legacyUnknown, kFailed},
      {"older type test by an unknown name", f.testTypeNameUnknown, kNotFound},
      {"tag that is not set", f.tagUnknown, kNotFound},
      {"child past the end", f.childPast, kRange},
      {"older child past the end", f.childPast1, kNotFound},
      {"tag past the end", f.tagPast, kRange},
      {"channel type past the end", f.channelTypePast, kRange},
      {"vector mode past the end", f.vectorModePast, kRange},
      {"channel name past the end", f.channelNamePast, kNotFound},
      {"storage type past the end", f.storagePast, kNotFound},
      {"null out-argument", f.nullOut, kBadArg},
      {"null channel name", f.nullName, kBadArg},
      {"a scene object as parent", f.foreignParent, kBadArg},
      {"unknown package", f.unknownPackage, kBadArg},
      {"identity outside loading", f.setIdent, kState},
      {"channel definer outside loading", f.addChannels, kState},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.got, c.want) << c.what;
  // A refused call must also null its out-arguments, so a caller who ignores the code is not left
  // with a stale object.
  EXPECT_EQ(f.outsCleared, 1);
  EXPECT_EQ(CineItemIdentString(item), ident);
  EXPECT_EQ(CineItemParent(item), top);
  EXPECT_EQ(CineChannelCount(item), channels);
  EXPECT_TRUE(capture.contains("#[fail] <ikxitem>")) << capture.text();
  EXPECT_TRUE(capture.contains("no such package")) << capture.text();
}

TEST_F(ItemIfcTest, IdentityAndChannelDefinersWhileLoading) {
  CineItem *item = Locator();
  XObject it = Ifc(item, IKXITEM_IID_TEXT);
  XObject definer = nullptr;
  // Setting the identity and adding channels are allowed only while the scene is loading;
  // otherwise both answer kState. The field is set directly, so no file has to be loaded.
  scene->loading = 2;
  EXPECT_EQ(CinemaInFlux(scene), 2);
  KxResult ident = -1, add = -1;
  ASSERT_EQ(InBlock([&] {
              ident = IKXITEM_CALL(it, SetIdent)(it, "loadedIdent");
              add = IKXITEM_CALL(it, AddChannels)(it, &definer);
            }),
            0);
  // Put back before the results are checked, so the rest of the test runs on a scene in its normal
  // state.
  scene->loading = 0;
  EXPECT_EQ(ident, 0);
  EXPECT_EQ(add, 0);
  EXPECT_NE(definer, nullptr);
  // The definer is handed out with a reference that belongs to the caller.
  XObjectRelease(definer);
}

// Was loaded (slot 41): true when the item was loaded at all, and flags bits
// 0 and 1 further ask for loaded bits 1 (import) and 2 (loading).
TEST_F(ItemIfcTest, WasLoadedFlags) {
  CineItem *item = Locator();
  XObject it = Ifc(item, IKXITEM_IID_TEXT);
  auto ask = [&](int32_t flags) { return IKXITEM_CALL(it, WasLoaded)(it, flags); };
  EXPECT_EQ(ask(0), 1) << "not loaded";
  // Set by hand to stand for a loaded item. From here on flags of 0 answer yes, and the rows below
  // vary only the scene's state.
  item->flags |= CINE_ITEM_LOADED;
  // Each row is import, loading, flags and the wanted code. Flags of 3 ask for both bits, so {1,
  // 0, 3} answers 1 because only import is set, while {1, 1, 3} answers 0. A loading value of 2
  // satisfies both bits on its own, which is why {0, 2, 3} answers 0 without import.
  struct {
    uint32_t import, loading;
    int32_t flags;
    KxResult want;
  } const cases[] = {
      {0, 0, 0, 0}, {0, 0, 1, 1}, {0, 0, 2, 1}, {1, 0, 1, 0}, {1, 0, 3, 1},
      {0, 1, 2, 0}, {0, 1, 1, 1}, {1, 1, 3, 0}, {0, 2, 3, 0},
  };
  for (const auto &c : cases) {
    scene->import = c.import;
    scene->loading = c.loading;
    EXPECT_EQ(ask(c.flags), c.want) << "import " << c.import << " loading " << c.loading
                                    << " flags " << c.flags << " bits " << CineItemWasLoaded(item);
  }
  // Leaves the scene as neither importing nor loading before it is torn down.
  scene->import = scene->loading = 0;
}

TEST_F(ItemIfcTest, PackagesByName) {
  CineItem *item = Locator();
  XObject it = Ifc(item, IKXITEM_IID_TEXT);
  const int32_t before = CineChannelCount(item);
  KxResult add = -1, remove = -1, again = -1;
  ASSERT_EQ(InBlock([&] { add = IKXITEM_CALL(it, AddPackage)(it, "ifcpkg"); }), 0);
  EXPECT_EQ(add, 0);
  CinePackage *package = CinePackageFind("ifcpkg");
  EXPECT_TRUE(CineItemTestPackage(item, package));
  EXPECT_EQ(CineChannelCount(item), before + 2);
  EXPECT_EQ(IKXITEM_CALL(it, TestPackage)(it, "ifcpkg"), 0);
  EXPECT_EQ(IKXITEM_CALL(it, TestPackage)(it, "locator"), 0) << "the own type's package";
  int32_t start = -1;
  EXPECT_EQ(IKXITEM_CALL(it, PackageStartIndex)(it, "ifcpkg", &start), 0);
  EXPECT_EQ(start, CineItemPackageStartIndex(item, package));
  // The package's channels lie together, and p1 was defined first, so the start index is the index
  // of p1.
  EXPECT_EQ(start, CineItemLookupChannel(item, "p1"));
  ASSERT_EQ(InBlock([&] {
              // Removes the same package twice in one block: the first call takes it off and the
              // second finds nothing to remove.
              remove = IKXITEM_CALL(it, RemovePackage)(it, "ifcpkg");
              again = IKXITEM_CALL(it, RemovePackage)(it, "ifcpkg");
            }),
            0);
  EXPECT_EQ(remove, 0);
  EXPECT_EQ(again, kNotFound);
  // The package is known but not on this item, which is a plain no. A name that no package has is
  // a bad argument instead, as the calls with "nothing" show.
  EXPECT_EQ(IKXITEM_CALL(it, TestPackage)(it, "ifcpkg"), 1);
  EXPECT_FALSE(CineItemTestPackage(item, package));
  DbCapture capture(1);
  EXPECT_EQ(IKXITEM_CALL(it, TestPackage)(it, "nothing"), kBadArg);
  EXPECT_EQ(IKXITEM_CALL(it, PackageStartIndex)(it, "nothing", &start), kBadArg);
  EXPECT_EQ(IKXITEM_CALL(it, RemovePackage)(it, nullptr), kBadArg);
}

// Older slot 18 makes the standard transform a channel of the older
// locator layout lives on and hands it out with the channel's index.
TEST_F(ItemIfcTest, LegacyChannelMakesItsTransform) {
  CineItem *item = Locator();
  XObject it1 = Ifc(item, IKXITEM1_IID_TEXT);
  // The item must start without a rotation transform, or the call below would merely find one and
  // prove nothing about making it.
  ASSERT_EQ(XfrmGetStdTransform(item, XFRM_STD_ROTATION, 0), nullptr);
  int32_t channel = -1;
  XObject xfrm = nullptr;
  KxResult code = -1;
  ASSERT_EQ(InBlock([&] { code = IKXITEM1_CALL(it1, LegacyChannel)(it1, "rot.Y", &channel, &xfrm); }),
            0);
  ASSERT_EQ(code, 0);
  CineItem *rotation = XfrmGetStdTransform(item, XFRM_STD_ROTATION, 0);
  ASSERT_NE(rotation, nullptr);
  EXPECT_EQ(xfrm, Obj(rotation));
  int32_t flatChannel = -1, kind = -1;
  // The flat lookup now finds the transform that the slot made, so both agree on the item and on
  // the index within it.
  EXPECT_EQ(XfrmFindLegacyChannel(item, "rot.Y", &flatChannel, &kind), rotation);
  EXPECT_EQ(channel, flatChannel);
  EXPECT_EQ(channel, XFRM_CHAN_Y);
  // The transform comes with its own reference, which the caller gives back.
  XObjectRelease(xfrm);
}

// A destroyed item's object lives on for those who hold it, without an item.
TEST_F(ItemIfcTest, DestroyedItemAnswersWithoutAnItem) {
  CineItem *item = Locator();
  // Taken without the Ifc helper, because this test releases both objects itself at its end, after
  // the item is gone.
  XObject it = CineItemInterface(item, GUIDLookup(IKXITEM_IID_TEXT));
  XObject it1 = CineItemInterface(item, GUIDLookup(IKXITEM1_IID_TEXT));
  ASSERT_NE(it, nullptr);
  ASSERT_NE(it1, nullptr);
  KxResult code = -1;
  ASSERT_EQ(InBlock([&] { code = IKXITEM_CALL(it, Destroy)(it); }), 0);
  EXPECT_EQ(code, 0);
  UndoSysClear();  // the history held the item; now it is freed
  DbCapture capture(1);
  // Without an item each slot falls back by its kind of result: numbers give 0, texts give null
  // and result codes report failure.
  EXPECT_EQ(IKXITEM_CALL(it, Type)(it), 0);
  EXPECT_EQ(IKXITEM_CALL(it, Tag)(it, Code("ABCD")), nullptr);
  EXPECT_EQ(IKXITEM_CALL(it, ChannelModified)(it, 0), kFailed);
  // Starts as a real text so the check can see that the refused call overwrote it with null.
  const char *text = "unchanged";
  EXPECT_EQ(IKXITEM_CALL(it, Name)(it, &text), kBadArg);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(IKXITEM1_CALL(it1, TypeName)(it1), nullptr);
  EXPECT_EQ(IKXITEM1_CALL(it1, ChannelCount)(it1), 0);
  XObjectRelease(it);
  XObjectRelease(it1);
}

TEST_F(ItemIfcTest, ItemObjectsAnswerTheirInterfaces) {
  CineItem *item = Locator();
  EXPECT_EQ(GUIDLookup("item"), GUIDLookup(IKXITEM_IID_TEXT));
  XObject byAlias = Ifc(item, "item");
  XObject older = Ifc(item, IKXITEM1_IID_TEXT);
  XObject tags = Ifc(item, IKXTAGS_IID_TEXT);
  // All three interfaces lead back to the same item, so code may hold any of these and still reach
  // it.
  EXPECT_EQ(XObjectCastTrans(byAlias), item);
  EXPECT_EQ(XObjectCastTrans(older), item);
  EXPECT_EQ(XObjectCastTrans(tags), item);
  EXPECT_EQ(IKXITEM_CALL(byAlias, TestType)(byAlias, ILOC_TYPE_LOCATOR), 0);
  EXPECT_EQ(IKXITEM_CALL(byAlias, TestType)(byAlias, XFRM_TYPE_CORE), 0) << "super types count";
  EXPECT_EQ(IKXITEM_CALL(byAlias, TestType)(byAlias, XFRM_TYPE_SCALE), 1);
  // The list ends at zero and one match is enough: the scale type fails, the locator type fits,
  // and the answer is 0.
  const int32_t list[] = {XFRM_TYPE_SCALE, ILOC_TYPE_LOCATOR, 0};
  EXPECT_EQ(IKXITEM_CALL(byAlias, TestTypes)(byAlias, list), 0);
  EXPECT_EQ(IKXITEM1_CALL(older, TestTypeName)(older, "locator"), 0);
}

}  // namespace
