// Assembly aliases: an alias made from an assembly with two exported
// channels, its linked channels and the resolution through them, renames
// and removals reaching the alias, outside links taken over and given back,
// and undo of the whole creation.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/hygraph.h>
#include <brevik/plug.h>
#include <brevik/xcom.h>

#include "faultinject.h"
#include "scenetest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

// The alias type's object: "assemblyAlias" of its own, everything else
// (the package interface) answered by a package object it holds.
std::vector<uint32_t> gModes;
// Handed out by SourceFlags. The value 1 makes a creation without a source fail with KXe_BADARG.
uint32_t gSourceFlags = 0;
// Answer of TestSource: zero accepts the source, and the refusal test sets 1 to have it turned
// down.
KxResult gTestResult = 0;

KxResult TestSource(XObject, XObject, XObject) { return gTestResult; }
// Records the mode of each call, so a test can tell which notices came and in what order: 1 on
// creation, 2 on removal, 4 after a rename. The checks are EXPECT because ASSERT cannot be used in
// a function that returns a value.
KxResult Configure(XObject, XObject assembly, XObject source, XObject alias, uint32_t mode) {
  EXPECT_NE(assembly, nullptr);
  EXPECT_NE(source, nullptr);
  EXPECT_NE(alias, nullptr);
  gModes.push_back(mode);
  return 0;
}
KxResult SourceFlags(XObject, uint32_t *flags) {
  *flags = gSourceFlags;
  return 0;
}
// The first three slots stay null and the functions start at index 3. The casts drop their
// signatures, so a wrong order or argument list would still compile and go wrong at the call.
XCOMMethod gAliasMethods[] = {nullptr, nullptr, nullptr, (XCOMMethod)TestSource, (XCOMMethod)Configure,
                              (XCOMMethod)SourceFlags};

// Does nothing when first is set, so the object simply keeps the package reference that AliasAlloc
// obtained. Otherwise it releases that reference.
void AliasRef(void *data, int32_t first) {
  if (!first)
    XObjectRelease(static_cast<XObject>(data));
}
// data is the package object given to XObjectAllocate, so a query that lands here is answered by
// the package.
XObject AliasContainer(void *data, const GUID *iid, XObject) {
  return XObjectQuery(static_cast<XObject>(data), iid);
}
// Makes the base package's object first and wraps it. If that fails the result is null and no
// wrapper is made. The base is looked up by name at each call, so "xAliasBase" must be defined
// before an alias is allocated.
XObject AliasAlloc(void *, Server *) {
  XObject package = ServerAllocate(HostLookupServer("package2", "xAliasBase", 0));
  return package ? XObjectAllocate("test.assemblyAlias", package, GUIDLookup(CINE_ASSEMBLYALIAS_IID_TEXT))
                 : nullptr;
}

// Builds a scene with an assembly that holds one item, and a second item outside it. The
// difference matters to the link test: links of the outside item move to the alias, those of the
// member stay.
class AliasTest : public SceneTest {
 protected:
  void SetUp() override {
    SceneTest::SetUp();
    if (!XCOMObjectDefined("test.assemblyAlias")) {  // once per life of the object model
      XCOMDefineObject("test.assemblyAlias", AliasRef);
      XCOMAddInterface("test.assemblyAlias", GUIDLookup(CINE_ASSEMBLYALIAS_IID_TEXT), gAliasMethods);
      XCOMSetContainer2("test.assemblyAlias", AliasContainer);
    }
    // These globals outlive a single test, so what an earlier one recorded or set is dropped here.
    gModes.clear();
    gSourceFlags = 0;
    gTestResult = 0;
    group = DefineType("group", 1);
    loc = DefineType("xLocator");
    CinePackageDefine("xAliasBase");
    CinePackageAddChannel("xAliasBase", CINE_CHANNEL("size", 0, "float"), CINE_CHANNEL_END);
    ASSERT_EQ(Catch([&] {
                Server *server = HostAddBuiltIn("package2", "xAlias", AliasAlloc, nullptr);
                // An ASSERT inside a lambda leaves just the lambda, and SetUp goes on. The check
                // of aliasType further down then stops the test if the type did not come about.
                ASSERT_NE(server, nullptr);
                HostAddTag(server, "super", ".");
                CinemaGraphDefault("chanLinks", CINE_GRAPH_CHANNELS);
                CinemaGraphDefault("itemGroups", CINE_GRAPH_ITEMS);
              }),
              0);
    Settle();
    aliasType = CinePackageItemType(CinePackageFind("xAlias"));
    ASSERT_GT(aliasType, 0);
    ASSERT_EQ(InBlock([&] {
                scene = CinemaCreate(0);
                assembly = CineItemCreate(scene, group);
                inside = CineItemCreate(scene, loc);
                outside = CineItemCreate(scene, loc);
                // These two user channels are what the alias is to mirror, in this order: index 0
                // is "a" and index 1 is "b".
                ASSERT_TRUE(CineItemAddChannel(assembly, CINE_CHANNEL("a", 0, "float"), CINE_CHANNEL_END));
                ASSERT_TRUE(CineItemAddChannel(assembly, CINE_CHANNEL("b", 0, "float"), CINE_CHANNEL_END));
                ASSERT_TRUE(CineItemAddChannel(outside, CINE_CHANNEL("drive", 0, "float"), CINE_CHANNEL_END));
                ASSERT_TRUE(CineItemAddChannel(inside, CINE_CHANNEL("rig", 0, "float"), CINE_CHANNEL_END));
                GroupAddItem(assembly, inside);
              }),
              0);
    // The result is a position in the group, not a yes or no: the member sits at 0, and the alias
    // later joins at 1.
    ASSERT_EQ(GroupMemberItem(assembly, inside), 0);
  }
  // Gives -1 for a name the item does not have, which the removal test relies on.
  int32_t Chan(CineItem *item, const char *name) { return CineItemLookupChannel(item, name); }
  HyGraph *Links() { return CinemaGraphHyGraph(CinemaGraphLookup(scene, "chanLinks")); }
  static CineChanKey K(CineItem *item, int32_t channel) {
    CineChanKey k = {item, channel, 0};
    return k;
  }
  // Links (from, fromName) -> (to, toName) in "chanLinks".
  void Link(CineItem *from, const char *fromName, CineItem *to, const char *toName) {
    ASSERT_EQ(InBlock([&] {
                CineChanKey x = K(from, Chan(from, fromName)), y = K(to, Chan(to, toName));
                ASSERT_EQ(HyGraphAddLink(Links(), &x, &y), 0);
              }),
              0);
  }
  // The test has a direction: a link from x to y is not found when asked for from y to x. A result
  // of zero or more means the link exists.
  bool Linked(CineItem *from, const char *fromName, CineItem *to, const char *toName) {
    CineChanKey x = K(from, Chan(from, fromName)), y = K(to, Chan(to, toName));
    return HyGraphFwdTest(Links(), &x, &y) >= 0;
  }
  // Creates the alias in a block of its own, so one undo takes the whole creation back. A null
  // result can come with code 0, when creation is merely refused, or with an error code, so a
  // caller that cares must look at both.
  CineItem *Make(CineItem *source = nullptr, KxResult *code = nullptr) {
    CineItem *alias = nullptr;
    KxResult c = InBlock([&] { alias = AssemblyAliasCreate(assembly, source, aliasType); });
    if (code)
      *code = c;
    return alias;
  }
  int32_t group = 0, loc = 0, aliasType = 0;
  Cinema *scene = nullptr;
  CineItem *assembly = nullptr, *inside = nullptr, *outside = nullptr;
};

TEST_F(AliasTest, AliasGetsOneLinkedChannelPerExportedChannel) {
  EXPECT_EQ(AssemblyAliasCount(), 1);
  EXPECT_EQ(AssemblyAliasByIndex(0), aliasType);
  EXPECT_EQ(AssemblyAliasByIndex(1), -1);
  EXPECT_TRUE(AssemblyAliasTestItemType(aliasType));
  EXPECT_FALSE(AssemblyAliasTestItemType(loc));
  EXPECT_EQ(AssemblyAliasXObject(loc), nullptr);

  // Must stand before the creation, or the event it sends would not be recorded.
  EventRecorder events;
  CineItem *alias = Make();
  ASSERT_NE(alias, nullptr);
  EXPECT_EQ(gModes, std::vector<uint32_t>({1}));
  EXPECT_NE(CodeText(events.Codes(true)).find("0x12027"), std::string::npos) << CodeText(events.Codes(true));
  EXPECT_TRUE(AssemblyIsAliased(assembly));
  EXPECT_EQ(AssemblyAliasItem(assembly), alias);
  EXPECT_TRUE(AssemblyItemIsAlias(alias));
  EXPECT_FALSE(AssemblyItemIsAlias(assembly));
  EXPECT_EQ(AssemblyAliasAssembly(alias), assembly);
  EXPECT_EQ(AssemblyAliasSource(alias), assembly) << "no source given: the assembly";
  EXPECT_EQ(AssemblyAliasAssembly(assembly), nullptr);
  // The call replaces the pointer in place, so it works on a copy and alias itself stays usable
  // below.
  CineItem *resolved = alias;
  EXPECT_EQ(AssemblyAliasResolveSource(&resolved), 1);
  EXPECT_EQ(resolved, assembly);

  ASSERT_EQ(CineUserChannelCount(alias), 2);
  ASSERT_EQ(AssemblyAliasChannelCount(alias), 2);
  EXPECT_EQ(AssemblyAliasChannelCount(assembly), 0);
  const char *names[] = {"a", "b"};
  for (int32_t n = 0; n < 2; n++) {
    // Starting at -2 keeps an untouched output apart from -1, the value written when nothing is
    // found.
    int32_t aliasChannel = -2, assemblyChannel = -2;
    ASSERT_TRUE(AssemblyAliasChannelByIndex(alias, n, &aliasChannel, &assemblyChannel)) << n;
    EXPECT_STREQ(CineChannelName(assembly, assemblyChannel), names[n]);
    EXPECT_EQ(AssemblyAliasChannelSource(alias, aliasChannel), assemblyChannel);
  }
  // Left unset on purpose of the check: an index past the end returns false and still writes -1 to
  // both.
  int32_t a, b;
  EXPECT_FALSE(AssemblyAliasChannelByIndex(alias, 2, &a, &b));
  EXPECT_EQ(a, -1);
  EXPECT_EQ(b, -1);
  // User channels come last, so count - 1 is the partner of "b" and count - 2 that of "a". The
  // type's own "size" comes before them.
  int32_t second = CineChannelCount(alias) - 1;
  EXPECT_EQ(AssemblyAliasChannelSource(alias, second), Chan(assembly, "b"));
  int32_t size = Chan(alias, "size");
  ASSERT_GE(size, 0) << "the alias type's own channel";
  EXPECT_EQ(AssemblyAliasChannelSource(alias, size), -1) << "a package channel";

  // Resolution: the alias's user channel becomes the assembly's channel;
  // by name as well; a missing name is not found.
  CineItem *item = alias;
  int32_t index = second;
  const char *name = nullptr;
  // Item, name and index are all in and out: they go in describing the alias's channel and come
  // back describing the assembly's.
  ASSERT_TRUE(AssemblyAliasResolveChannel(&item, &name, &index));
  EXPECT_EQ(item, assembly);
  EXPECT_EQ(index, Chan(assembly, "b"));
  EXPECT_STREQ(name, "b");
  item = alias;
  // An index of -1 leaves the name to decide which channel is meant.
  index = -1;
  name = CineChannelName(alias, second - 1);
  ASSERT_TRUE(AssemblyAliasResolveChannel(&item, &name, &index));
  EXPECT_EQ(item, assembly);
  EXPECT_STREQ(name, "a");
  item = alias;
  index = -1;
  name = "nothing";
  EXPECT_FALSE(AssemblyAliasResolveChannel(&item, &name, &index));
  item = alias;
  index = size;
  name = nullptr;
  ASSERT_TRUE(AssemblyAliasResolveChannel(&item, &name, &index));
  EXPECT_EQ(item, alias) << "a package channel stays";
  EXPECT_EQ(index, size);
  EXPECT_STREQ(name, "size");
  item = outside;
  index = Chan(outside, "drive");
  // A null name pointer is accepted when the caller needs just the item and index.
  EXPECT_TRUE(AssemblyAliasResolveChannel(&item, nullptr, &index));
  EXPECT_EQ(item, outside) << "not an alias: unchanged";

  EXPECT_EQ(GroupMemberItem(assembly, alias), 1) << "the alias joins the assembly";
  EXPECT_FALSE(CineItemAllowCopy(alias, 0)) << "tagged not to be duplicated";
  EXPECT_EQ(Make(), nullptr) << "already aliased";
}

TEST_F(AliasTest, RenamesAndRemovalsOfExportedChannelsReachTheAlias) {
  CineItem *alias = Make();
  ASSERT_NE(alias, nullptr);
  int32_t aliasB, asmB;
  ASSERT_TRUE(AssemblyAliasChannelByIndex(alias, 1, &aliasB, &asmB));
  std::string before = CineChannelName(alias, aliasB);
  // Drops the creation's mode 1, so that the rename's 4 is the sole entry expected below.
  gModes.clear();
  ASSERT_EQ(InBlock([&] { CineChannelSetName(assembly, asmB, "bee"); }), 0);
  EXPECT_STREQ(CineChannelName(alias, aliasB), "bee") << "was " << before;
  EXPECT_EQ(gModes, std::vector<uint32_t>({4}));
  ASSERT_EQ(InBlock([&] {
              CineChannelSetDefault(assembly, asmB, 3.25);
              CineChannelSetType(assembly, asmB, 2);
            }),
            0);
  EXPECT_EQ(CineChannelGetDefault(alias, aliasB), 3.25);
  EXPECT_EQ(CineChannelGetType(alias, aliasB), 2) << "angle, as on the assembly";
  // Returns the first hint whose name starts with key, as "name=value", or an empty string.
  // Matching by prefix lets "%max" find "%maxDegrees" as well. The hint list ends at an entry with
  // a null name.
  auto hint = [](CineItem *item, int32_t channel, const char *key) -> std::string {
    for (const TextHint *h = Item_Chan(item, channel)->userHints; h && h->name; h++)
      if (std::string(h->name).rfind(key, 0) == 0)
        return std::string(h->name) + "=" + std::to_string(h->value);
    return "";
  };
  ASSERT_EQ(InBlock([&] {
              CineChannelSetMinMaxHint(assembly, asmB, 1, 0.5);  // radians: 28.6478 degrees
              CineChannelSetUsernameHint(assembly, asmB, "Bee Angle");
            }),
            0);
  // Equality alone would also hold if both items lacked the hint, so the exact text is checked
  // next.
  EXPECT_EQ(hint(alias, aliasB, "%max"), hint(assembly, asmB, "%max"));
  // 0.5 radians are 28.64789 degrees; the hint holds ten thousand times that, cut to the whole
  // number 286478 and not rounded up.
  EXPECT_EQ(hint(alias, aliasB, "%max"), "%maxDegrees=286478");
  EXPECT_EQ(hint(alias, aliasB, "#"), "#Bee Angle=0");
  ASSERT_EQ(InBlock([&] { CineChannelRemoveMinMaxHint(assembly, asmB, 1); }), 0);
  EXPECT_EQ(hint(alias, aliasB, "%max"), "");
  ASSERT_EQ(InBlock([&] { CineItemRemChannel(assembly, asmB); }), 0);
  EXPECT_EQ(CineUserChannelCount(alias), 1);
  EXPECT_EQ(Chan(alias, "bee"), -1);
  EXPECT_EQ(AssemblyAliasChannelCount(alias), 1);
  // The old indices aliasB and asmB are void after the removal, so the remaining pair is asked for
  // again.
  int32_t x, y;
  ASSERT_TRUE(AssemblyAliasChannelByIndex(alias, 0, &x, &y));
  EXPECT_EQ(y, Chan(assembly, "a"));
  ASSERT_EQ(InBlock([&] {
              ASSERT_TRUE(CineItemAddChannel(assembly, CINE_CHANNEL("c", 0, "float"), CINE_CHANNEL_END));
            }),
            0);
  EXPECT_EQ(CineUserChannelCount(alias), 2) << "a new exported channel gets an alias channel";
  EXPECT_EQ(AssemblyAliasChannelSource(alias, CineChannelCount(alias) - 1), Chan(assembly, "c"));
}

TEST_F(AliasTest, AliasTakesOverOutsideLinksAndGivesThemBack) {
  // The three links cover a link into the assembly, one out of it, and one from a member. They
  // must exist before the alias is made, since its creation is what moves them.
  Link(outside, "drive", assembly, "a");
  Link(assembly, "b", outside, "drive");
  Link(inside, "rig", assembly, "a");  // a member's link stays
  CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
  ASSERT_EQ(InBlock([&] { CineActionSetConstant(setup, assembly, Chan(assembly, "a"), 2.5); }), 0);
  int32_t stored = CineActionValueCount(setup);
  CineItem *alias = Make();
  ASSERT_NE(alias, nullptr);
  int32_t aliasA, asmA, aliasB, asmB;
  ASSERT_TRUE(AssemblyAliasChannelByIndex(alias, 0, &aliasA, &asmA));
  ASSERT_TRUE(AssemblyAliasChannelByIndex(alias, 1, &aliasB, &asmB));
  // Kept as string copies because the names are needed again after the alias has been removed and
  // brought back.
  std::string nameA = CineChannelName(alias, aliasA), nameB = CineChannelName(alias, aliasB);
  EXPECT_FALSE(Linked(outside, "drive", assembly, "a"));
  EXPECT_TRUE(Linked(outside, "drive", alias, nameA.c_str()));
  EXPECT_TRUE(Linked(alias, nameB.c_str(), outside, "drive"));
  EXPECT_TRUE(Linked(inside, "rig", assembly, "a"));
  // One more value and not the same number: the assembly keeps its own 2.5 while the alias gets
  // another.
  EXPECT_EQ(CineActionValueCount(setup), stored + 1) << "the value is copied to the alias";
  EXPECT_EQ(CineActionValue(setup, alias, aliasA, 0.0), 2.5);

  gModes.clear();
  EventRecorder events;
  ASSERT_EQ(InBlock([&] { EXPECT_EQ(AssemblyAliasRemove(assembly), 1); }), 0);
  EXPECT_EQ(gModes, std::vector<uint32_t>({2}));
  EXPECT_NE(CodeText(events.Codes(true)).find("0x12028"), std::string::npos) << CodeText(events.Codes(true));
  EXPECT_FALSE(AssemblyIsAliased(assembly));
  EXPECT_TRUE(Linked(outside, "drive", assembly, "a"));
  EXPECT_TRUE(Linked(assembly, "b", outside, "drive"));
  EXPECT_TRUE(Linked(inside, "rig", assembly, "a"));
  // Runs outside a block and changes nothing, so the next undo still meets the removal above.
  EXPECT_EQ(AssemblyAliasRemove(assembly), 0) << "nothing left to remove";

  // Undo of the destruction, then of the creation, restores each state.
  ASSERT_EQ(Catch([] { UndoSysUndo(0); }), 0);
  // Undo brings back the very same item, so the pointer from the creation is valid again.
  EXPECT_EQ(AssemblyAliasItem(assembly), alias);
  EXPECT_TRUE(Linked(outside, "drive", alias, nameA.c_str()));
  ASSERT_EQ(Catch([] { UndoSysUndo(0); }), 0);
  EXPECT_FALSE(AssemblyIsAliased(assembly));
  EXPECT_TRUE(Linked(outside, "drive", assembly, "a"));
  EXPECT_TRUE(Linked(assembly, "b", outside, "drive"));
}

// Covers the two ways a creation can fail: a refusal gives null while the block still ends with 0,
// and a missing required source gives an error code.
TEST_F(AliasTest, CreationRefusals) {
  gTestResult = 1;
  EXPECT_EQ(Make(), nullptr) << "source refused";
  gTestResult = 0;
  gSourceFlags = 1;
  KxResult code = 0;
  EXPECT_EQ(Make(nullptr, &code), nullptr);
  EXPECT_EQ(code, KXe_BADARG) << "a source is required";
  // Configure was not called, so a refused creation stops before the alias type is told of it.
  EXPECT_EQ(gModes.size(), 0u);
  CineItem *alias = nullptr;
  ASSERT_EQ(InBlock([&] { alias = AssemblyAliasCreate(outside, nullptr, aliasType); }), 0);
  EXPECT_EQ(alias, nullptr) << "not an assembly";
  ASSERT_EQ(InBlock([&] { alias = AssemblyAliasCreate(assembly, nullptr, loc); }), 0);
  EXPECT_EQ(alias, nullptr) << "not an alias type";
  EXPECT_EQ(AssemblyAliasDestroy(outside), 0);
}

}  // namespace
