// Item channels: the index space over the type chain, added packages and
// user channels, shared and private tables, lookups by name, unique and
// verified names, and user channels added, removed (whole vectors) and
// renamed with their undo.
#include <string.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/dstring.h>
#include <talmor/eval.h>

#include "dbcapture.h"
#include "faultinject.h"
#include "scenetest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

// The index arithmetic of the tests below rests on this setup. An item of type tb has two channels
// from pa and three from pb, so its first user channel lands at index 5. Package pc puts one more
// channel in front of the user channels and pd puts two.
class ChanTest : public SceneTest {
 protected:
  void SetUp() override {
    SceneTest::SetUp();
    ta = DefineType("pa");
    tb = DefineType("pb", 0, ta);
    ASSERT_GT(tb, 0);
    // A fatal assertion inside a lambda returns from that lambda only. The test is marked as
    // failed, but the outer check still sees the code that Catch gives back, so both levels are
    // needed.
    ASSERT_EQ(Catch([] {
                ASSERT_TRUE(CinePackageAddChannel("pa", CINE_CHANNEL("a1", 0, "float"),
                                                  CINE_CHANNEL("a2", 0, "integer"), CINE_CHANNEL_END));
                ASSERT_TRUE(CinePackageAddChannel("pb", CINE_CHANNEL("b1", 0, "float"),
                                                  CINE_CHANNEL("b2", 0, "float"),
                                                  CINE_CHANNEL("b3", 0, "float"), CINE_CHANNEL_END));
                CinePackageDefine("pc");
                ASSERT_TRUE(CinePackageAddChannel("pc", CINE_CHANNEL("c1", 0, "float"), CINE_CHANNEL_END));
                CinePackageDefine("pd");
                ASSERT_TRUE(CinePackageAddChannel("pd", CINE_CHANNEL("d1", 0, "float"),
                                                  CINE_CHANNEL("d2", 0, "float"), CINE_CHANNEL_END));
              }),
              0);
    Settle();
    ASSERT_EQ(InBlock([&] { scene = CinemaCreate(0); }), 0);
  }

  // The creation runs in a block of its own and so counts as a separate step for the undo loops
  // below. EXPECT is used because ASSERT cannot stand in a function that returns a value; a failed
  // creation leaves the result null.
  CineItem *Create(int32_t type) {
    CineItem *item = nullptr;
    EXPECT_EQ(InBlock([&] { item = CineItemCreate(scene, type); }), 0);
    return item;
  }
  // Lists the whole index space in order, so one comparison checks names, positions and count
  // together. Each index below the count must have a name, since a std::string cannot be built
  // from null.
  static std::vector<std::string> Names(CineItem *item) {
    std::vector<std::string> out;
    for (int32_t i = 0; i < CineChannelCount(item); i++)
      out.push_back(CineChannelName(item, i));
    return out;
  }
  // A negative mode adds one plain float channel; any other mode adds a vector, so "pos" with
  // CINE_VEC_XYZ becomes pos.X, pos.Y and pos.Z. The result is the answer of the add call itself,
  // while the block's code is checked here. Each call is one undo step.
  int32_t AddUser(CineItem *item, const char *name, int32_t mode = -1) {
    int32_t ok = 0;
    EXPECT_EQ(InBlock([&] {
                ok = mode < 0 ? CineItemAddChannel(item, CINE_CHANNEL(name, 0, "float"), CINE_CHANNEL_END)
                              : CineItemAddChannel(item, CINE_CHANNEL(name, 0, "float"),
                                                   CINE_VECTOR(mode), CINE_CHANNEL_END);
              }),
              0);
    return ok;
  }

  int32_t ta = 0, tb = 0;
  Cinema *scene = nullptr;
};

using Strings = std::vector<std::string>;

TEST_F(ChanTest, TheIndexSpaceRunsFromTheRootTypeToTheUserChannels) {
  CineItem *plain = Create(tb);
  CineItem *item = Create(tb);
  EXPECT_EQ((Strings{"a1", "a2", "b1", "b2", "b3"}), Names(plain));
  // The pointers are compared, not the contents: an item without additions uses the very table of
  // its type.
  EXPECT_EQ(plain->data->chanTable, CinePackageFind("pb")->typeChanTable) << "shared";
  ASSERT_EQ(InBlock([&] { CineItemAddPackage(item, CinePackageFind("pc")); }), 0);
  ASSERT_EQ(AddUser(item, "u"), 1);
  EXPECT_EQ((Strings{"a1", "a2", "b1", "b2", "b3", "c1", "u"}), Names(item));
  // The package and the user channel gave this item a layout that its type does not have, so it
  // can no longer point at the type's table.
  EXPECT_NE(item->data->chanTable, CinePackageFind("pb")->typeChanTable) << "private";
  // A package starts where the ones before it end: pa at 0, pb after two channels at 2, pc after 2
  // + 3 at 5. A package that the item does not carry answers -1.
  EXPECT_EQ(CineItemPackageStartIndex(item, CinePackageFind("pa")), 0);
  EXPECT_EQ(CineItemPackageStartIndex(item, CinePackageFind("pb")), 2);
  EXPECT_EQ(CineItemPackageStartIndex(item, CinePackageFind("pc")), 5);
  EXPECT_EQ(CineItemPackageStartIndex(plain, CinePackageFind("pc")), -1);
  // The answer is an index into the whole space, not a position among the user channels: five type
  // channels and c1 come first, hence 6. The name c1 exists too, but it belongs to a package, so
  // this lookup does not find it.
  EXPECT_EQ(CineItemLookupUserChannel(item, "u"), 6);
  EXPECT_EQ(CineItemLookupUserChannel(item, "c1"), -1);
  EXPECT_EQ(CineItemLookupChannel(item, "b2"), 3);
  EXPECT_EQ(CineChannelPackage(item, 3), CinePackageFind("pb"));
  // User channels belong to no package.
  EXPECT_EQ(CineChannelPackage(item, 6), nullptr);
  EXPECT_EQ(CineChannelType(item, 1), 1) << "integer";
  // The item has seven channels, 0 to 6, so 7 is the first index past the end. It answers 0, and a
  // negative index gives a null name, without raising.
  EXPECT_EQ(CineChannelType(item, 7), 0);
  EXPECT_EQ(CineChannelName(item, -1), nullptr);

  // A further package goes before the user channels, which keep their name.
  ASSERT_EQ(InBlock([&] { CineItemAddPackage(item, CinePackageFind("pd")); }), 0);
  // The two channels of pd go in at 6 and 7, which pushes u from 6 to 8. Whoever holds a user
  // channel's index across such an edit has to look it up again.
  EXPECT_EQ((Strings{"a1", "a2", "b1", "b2", "b3", "c1", "d1", "d2", "u"}), Names(item));
  EXPECT_EQ(CineItemLookupUserChannel(item, "u"), 8);
  ASSERT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(CineItemLookupUserChannel(item, "u"), 6);
}

TEST_F(ChanTest, RemovingOneComponentRemovesTheWholeVector) {
  CineItem *item = Create(tb);
  ASSERT_EQ(AddUser(item, "s"), 1);
  ASSERT_EQ(AddUser(item, "pos", CINE_VEC_XYZ), 1);
  ASSERT_EQ(AddUser(item, "t"), 1);
  EXPECT_EQ((Strings{"a1", "a2", "b1", "b2", "b3", "s", "pos.X", "pos.Y", "pos.Z", "t"}), Names(item));
  // The layout is s at 5, pos.X to pos.Z at 6 to 8 and t at 9, so y is 7 and its position within
  // the vector is 1, counted from 0.
  int32_t y = CineItemLookupChannel(item, "pos.Y");
  int32_t position = -1;
  EXPECT_EQ(CineChannelVectorMode(item, y, &position), CINE_VEC_XYZ);
  EXPECT_EQ(position, 1);
  int32_t count = 0;
  // From any component the range leads back to the start of the vector: for index 7 the first
  // channel is 6 and the count is 3.
  EXPECT_EQ(Item_ChanRange(item, y, 0, &count), y - 1);
  EXPECT_EQ(count, 3);
  int32_t ok = 0;
  // The index given is that of the middle component, so the removal has to reach both backwards
  // and forwards. It leaves s and t, and one undo brings back all three components in place.
  ASSERT_EQ(InBlock([&] { ok = CineItemRemChannel(item, y); }), 0);
  EXPECT_EQ(ok, 1);
  EXPECT_EQ((Strings{"a1", "a2", "b1", "b2", "b3", "s", "t"}), Names(item));
  EXPECT_EQ(CineUserChannelCount(item), 2);
  ASSERT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ((Strings{"a1", "a2", "b1", "b2", "b3", "s", "pos.X", "pos.Y", "pos.Z", "t"}), Names(item));
  ASSERT_EQ(UndoSysRedo(0), 1);
  EXPECT_EQ(CineUserChannelCount(item), 2);
  // Index 2 is b1. The refusal is an answer of 0 and not an error, so the block itself still
  // succeeds.
  ASSERT_EQ(InBlock([&] { ok = CineItemRemChannel(item, 2); }), 0);
  EXPECT_EQ(ok, 0) << "a package channel";
  // Undo back past the additions; dropping the history frees every record.
  while (UndoSysUndo(0) == 1) {
  }
  EXPECT_EQ(CineUserChannelCount(item), 0);
}

TEST_F(ChanTest, RenamesAreUndoable) {
  CineItem *item = Create(tb);
  ASSERT_EQ(AddUser(item, "gain"), 1);
  int32_t ok = 0;
  ASSERT_EQ(InBlock([&] { ok = CineChannelSetName(item, 5, "level"); }), 0);
  EXPECT_EQ(ok, 1);
  EXPECT_STREQ(CineChannelName(item, 5), "level");
  // Channel 0 is a1 from a package, whose name cannot be changed through an item.
  ASSERT_EQ(InBlock([&] { ok = CineChannelSetName(item, 0, "x"); }), 0);
  EXPECT_EQ(ok, 0);
  // Two undos are needed. The block of the refused rename changed nothing but still counts as a
  // step, so the first undo takes that back and the second takes back the real rename. A third
  // would remove the channel itself.
  ASSERT_EQ(UndoSysUndo(0), 1);
  ASSERT_EQ(UndoSysUndo(0), 1);
  EXPECT_STREQ(CineChannelName(item, 5), "gain");
}

TEST_F(ChanTest, UniqueAndVerifiedNames) {
  CineItem *item = Create(tb);
  ASSERT_EQ(AddUser(item, "gain"), 1);
  ASSERT_EQ(AddUser(item, "gain1"), 1);
  char buffer[32] = "untouched";
  // A free name answers 0 and leaves the buffer alone, so a caller must go on using the name it
  // passed in.
  EXPECT_EQ(CineChannelUniqueName(item, "free", buffer), 0);
  EXPECT_STREQ(buffer, "untouched");
  // Both gain and gain1 are taken, so the first free number is 2. The answer 1 says that the
  // buffer now holds a different name.
  EXPECT_EQ(CineChannelUniqueName(item, "gain", buffer), 1);
  EXPECT_STREQ(buffer, "gain2");
  // "gain2" needs six bytes with its terminator, one more than there is. The call fails and leaves
  // an empty string rather than a cut name, which might not be unique.
  char small[5];
  EXPECT_EQ(CineChannelUniqueNameN(item, "gain", small, sizeof small), (KxResult)0x8000001e)
      << "no room";
  EXPECT_STREQ(small, "");
  // The field kept is 1 when the name came through unchanged. The dot stays, as vector components
  // need it; the space, the hyphen and the bytes of non-ASCII letters are dropped. An empty name
  // counts as unchanged.
  struct {
    const char *in, *out;
    int32_t kept;
  } cases[] = {{"pos.X", "pos.X", 1}, {"a b-c", "abc", 0}, {"gr\xC3\xBC\xC3\x9F", "gr", 0}, {"", "", 1}};
  for (const auto &c : cases) {
    char out[16];
    EXPECT_EQ(CineChannelNameVerify(c.in, out), c.kept) << c.in;
    EXPECT_STREQ(out, c.out);
    DString ds;
    DStringInit(&ds);
    EXPECT_EQ(CineChannelNameVerifyDS(c.in, &ds), c.kept);
    // The string may be null when nothing was written to it, so null is read as empty before the
    // comparison.
    EXPECT_STREQ(DStringString(&ds) ? DStringString(&ds) : "", c.out);
    DStringFree(&ds);
  }
  // Three bytes leave room for two characters and the terminator. Cutting the name counts as a
  // change, so the answer is 0 although no character was invalid.
  char cut[3];
  EXPECT_EQ(CineChannelNameVerifyN("abcdef", cut, sizeof cut), 0);
  EXPECT_STREQ(cut, "ab");
  EXPECT_EQ(CineChannelVectorSize(4), 4);
  EXPECT_EQ(CineChannelVectorSize(7), 0);
}

// ---- Shifts, edits, moves, duplicates, references ----------------------------------------------

// The links of the watched items' channels in one channel graph, by item
// label and channel name ("*" for the item's own node).
using Link = std::tuple<std::string, std::string, std::string, std::string>;

// Tests must enter their items in labels before they call Dump, because only labelled items are
// scanned. They put their links in the graph "chanLinks" unless they name another one.
class ChanEditTest : public ChanTest {
 protected:
  void SetUp() override {
    ChanTest::SetUp();
    // The scene already exists at this point, made by the base SetUp, so the lookup below has to
    // find a graph whose default was defined after the scene.
    ASSERT_EQ(Catch([] {
                CinemaGraphDefault("chanLinks", CINE_GRAPH_CHANNELS);
                CinemaGraphDefault("chanRefs", CINE_GRAPH_CHANNELS);
                CinemaGraphDefault("assemblyChans", CINE_GRAPH_CHANNELS);
              }),
              0);
    links = CinemaGraphLookup(scene, "chanLinks");
    ASSERT_NE(links, nullptr);
  }
  // An item that is not in the map gives "?", so a link to an unwatched item still shows up in a
  // dump.
  std::string Label(CineItem *item) {
    for (auto &l : labels)
      if (l.second == item)
        return l.first;
    return "?";
  }
  // Index -1 stands for the item's own node. An index without a channel becomes its number, such
  // as "#7", so that a link left on a vanished channel can be told from a good one.
  static std::string Chan(CineItem *item, int32_t i) {
    const char *name = CineChannelName(item, i);
    return i < 0 ? "*" : name ? name : "#" + std::to_string(i);
  }
  // Describes links by names instead of indices, so a dump stays equal across a shift exactly when
  // the links moved with their channels. This needs distinct names within an item. The scan starts
  // at -1 for the item's own node and runs two indices past the last channel, to catch links left
  // behind when channels go away.
  std::set<Link> Dump(CinemaGraph *graph) {
    std::set<Link> out;
    for (auto &l : labels)
      for (int32_t i = -1; i < CineChannelCount(l.second) + 2; i++) {
        CineChanKey key = {l.second, i, 0};
        int32_t n = HyGraphFwdCount(graph->graph, &key);
        for (int32_t k = 0; k < n; k++) {
          auto *to = static_cast<const CineChanKey *>(HyGraphFwdByIndex(graph->graph, &key, k));
          out.insert(Link{l.first, Chan(l.second, i), Label(to->item), Chan(to->item, to->channel)});
        }
      }
    return out;
  }
  // A null name selects the item's own node. Names are turned into indices at the moment of the
  // call, so the helper can be used before or after a shift. The link is made in its own block and
  // is therefore one undo step.
  KxResult Link2(CinemaGraph *graph, CineItem *a, const char *ca, CineItem *b, const char *cb) {
    return InBlock([&] {
      CineChanKey x = {a, ca ? CineItemLookupChannel(a, ca) : -1, 0};
      CineChanKey y = {b, cb ? CineItemLookupChannel(b, cb) : -1, 0};
      ASSERT_EQ(HyGraphAddLink(graph->graph, &x, &y), 0) << ca << " " << cb;
    });
  }
  CinePackage *Pkg(const char *name) { return CinePackageFind(name); }
  // User channels are the tail of the index space, so the last CineUserChannelCount names are
  // theirs.
  static Strings UserNames(CineItem *item) {
    Strings all = Names(item);
    return Strings(all.end() - CineUserChannelCount(item), all.end());
  }
  // Returns the records themselves in channel order. Their addresses tell channels apart even when
  // two have the same name, which a list of names cannot do.
  std::vector<CineChannelDef *> Records(CineItem *item) {
    std::vector<CineChannelDef *> out;
    for (uint32_t i = 0; i < item->data->userChannels.count; i++)
      out.push_back(static_cast<CineChannelDef *>(item->data->userChannels.elements[i]));
    return out;
  }

  CinemaGraph *links = nullptr;
  // The items are only pointed to, not owned.
  std::map<std::string, CineItem *> labels;
};

TEST_F(ChanEditTest, ShiftsKeepEveryLinkOnItsChannel) {
  CineItem *a = labels["A"] = Create(tb);
  CineItem *b = labels["B"] = Create(tb);
  ASSERT_EQ(InBlock([&] { CineItemAddPackage(a, Pkg("pc")); }), 0);
  ASSERT_EQ(AddUser(a, "s"), 1);
  ASSERT_EQ(AddUser(a, "pos", CINE_VEC_XYZ), 1);
  ASSERT_EQ(AddUser(a, "t"), 1);
  // The six links cover the different ways a shift can touch a link: out of a user channel, into a
  // vector component, between two channels that both move, from a moving channel to a fixed one,
  // from an item node, and from a package channel in front of the insertion point.
  ASSERT_EQ(Link2(links, a, "s", b, "b1"), 0);
  ASSERT_EQ(Link2(links, b, "b2", a, "pos.Y"), 0);
  ASSERT_EQ(Link2(links, a, "t", a, "s"), 0);
  ASSERT_EQ(Link2(links, a, "pos.Z", a, "a1"), 0);
  ASSERT_EQ(Link2(links, b, nullptr, a, "t"), 0);
  ASSERT_EQ(Link2(links, a, "c1", b, "b3"), 0);
  const std::set<Link> before = Dump(links);
  // Without this check the later comparisons would also hold for two empty dumps.
  ASSERT_EQ(before.size(), 6u);
  // Stored values, by channel name, in the edit action: they follow their
  // channels through the shifts as the links do.
  CineAction *edit = CineActionGetDefault(scene, CINE_ACTION_EDIT);
  ASSERT_NE(edit, nullptr);
  // The values are distinct and none is 0, the fallback used when reading, so a value left behind
  // shows up. Channel s at index 6 gets 1.5 * 6 + 1 = 10, while the formula would give 13 for
  // index 8, where s goes next.
  ASSERT_EQ(InBlock([&] {
              for (int32_t i = 0; i < CineChannelCount(a); i++)
                CineActionSetConstant(edit, a, i, 1.5 * i + 1);
            }),
            0);
  // Keyed by channel name for the same reason as Dump: the map does not change when only the
  // indices do.
  auto values = [&] {
    std::map<std::string, double> out;
    for (int32_t i = 0; i < CineChannelCount(a); i++)
      out[Chan(a, i)] = CineActionValue(edit, a, i, 0.0);
    return out;
  };
  const std::map<std::string, double> stored = values();

  // A package added before the user channels: every link stays on its
  // channel, between the marks 0x12016 and 0x12018, on do and on undo.
  EventRecorder rec;
  ASSERT_EQ(InBlock([&] { CineItemAddPackage(a, Pkg("pd")); }), 0);
  // Before the addition s stood at 6, after five type channels and c1; the two channels of pd move
  // it to 8.
  EXPECT_EQ(CineItemLookupChannel(a, "s"), 8);
  EXPECT_EQ(Dump(links), before);
  // The map now also holds d1 and d2, so it cannot equal the stored one and is compared name by
  // name. The redo further down has to reproduce it in full.
  std::map<std::string, double> grown = values();
  for (const auto &v : stored)
    EXPECT_EQ(grown[v.first], v.second) << v.first;
  // Picks the two shift marks out of the recorded events and then clears the recorder, so each
  // call reports only what happened since the one before.
  auto marks = [&] {
    std::vector<uint32_t> m;
    for (uint32_t c : rec.Codes())
      if (c == CINE_EV_SHIFT_BEGIN || c == CINE_EV_SHIFT_END)
        m.push_back(c);
    rec.Clear();
    return m;
  };
  const std::vector<uint32_t> pair = {CINE_EV_SHIFT_BEGIN, CINE_EV_SHIFT_END};
  EXPECT_EQ(marks(), pair);
  ASSERT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(marks(), pair);
  EXPECT_EQ(CineItemLookupChannel(a, "s"), 6);
  EXPECT_EQ(Dump(links), before);
  EXPECT_EQ(values(), stored);
  ASSERT_EQ(UndoSysRedo(0), 1);
  EXPECT_EQ(Dump(links), before);
  EXPECT_EQ(values(), grown);

  // Removing pc takes its channel's link with it; the others shift down.
  ASSERT_EQ(InBlock([&] { CineItemRemPackage(a, Pkg("pc")); }), 0);
  std::set<Link> without = before;
  // The link from c1 is the only one that touches pc. A link from or to a removed channel goes
  // away with it.
  without.erase(Link{"A", "c1", "B", "b3"});
  EXPECT_EQ(Dump(links), without);
  // Removing the user channel s: its links go, the channels behind it keep theirs.
  ASSERT_EQ(InBlock([&] { CineItemRemChannel(a, CineItemLookupChannel(a, "s")); }), 0);
  // Two links touched s, one going out to b1 and one coming in from t, and both are gone. The link
  // from c1 is still missing from the step before, which leaves three of the six.
  EXPECT_EQ(Dump(links), (std::set<Link>{{"B", "b2", "A", "pos.Y"}, {"A", "pos.Z", "A", "a1"},
                                         {"B", "*", "A", "t"}}));
  // Each round undoes a block first and then looks whether pd is still there. That takes back the
  // removal of s, the removal of pc and the addition of pd, and stops before the steps that stored
  // the values and made the links.
  while (UndoSysUndo(0) == 1 && CineItemTestPackage(a, Pkg("pd"))) {
  }
  EXPECT_EQ(Dump(links), before);
  EXPECT_EQ(values(), stored);
}

// Every allocation that can fail inside a shift (the saved links, their
// re-adds, the marks, the package step) raises out of the call, and the
// aborted undo block puts the item back exactly as it was.
TEST_F(ChanEditTest, AFailedShiftIsTakenBackWhole) {
  CineItem *a = labels["A"] = Create(tb);
  CineItem *b = labels["B"] = Create(tb);
  ASSERT_EQ(AddUser(a, "s"), 1);
  ASSERT_EQ(AddUser(a, "t"), 1);
  ASSERT_EQ(Link2(links, a, "s", b, "b1"), 0);
  ASSERT_EQ(Link2(links, b, "b2", a, "t"), 0);
  ASSERT_EQ(Link2(links, a, "t", a, "s"), 0);
  const std::set<Link> before = Dump(links);
  const Strings names = Names(a);
  // This lookup makes the package set itself up now. Otherwise that work would fall inside the
  // sweep and its allocations would be counted with those of the shift.
  ASSERT_NE(Package_ChanLookup(Pkg("pd"), "d1"), nullptr) << "initialised before the sweep";
  // The call under test is passed as a plain function with a context pointer, so its lambda cannot
  // capture and gets its arguments through this struct.
  struct Ctx {
    CineItem *item;
    CinePackage *package;
  } ctx = {a, Pkg("pd")};
  int64_t budget = 0;
  // The budget grows by one per round, so the failure moves step by step through the allocations
  // of the call until one round has enough. The bound of 2000 only keeps a call that keeps failing
  // from looping for ever.
  for (; budget < 2000; budget++) {
    // The block is opened by hand instead of through InBlock, because the outcome of the run
    // decides whether it is ended or aborted.
    ASSERT_EQ(UndoBlock_Begin(UNDO_BLOCK_COMPLETE, nullptr, nullptr), 0);
    FaultRun run = RunWithAllocationBudget(
        [](void *c) {
          auto *x = static_cast<Ctx *>(c);
          CineItemAddPackage(x->item, x->package);
        },
        &ctx, budget);
    // The first run that succeeds ends the sweep, and its package stays on the item for the checks
    // after the loop.
    if (run.code == 0) {
      UndoBlock_End();
      break;
    }
    // A re-added link that the link graph could not make answers 1 there,
    // which the shift raises as 0x80000000.
    EXPECT_TRUE(run.code == KXe_OUTOFMEMORY || run.code == KXe_FAILED) << budget;
    UndoBlockAbort(1);
    // The next round needs the same starting state, so these checks stop the test as soon as an
    // abort leaves a difference.
    ASSERT_EQ(Names(a), names) << budget;
    ASSERT_EQ(Dump(links), before) << budget;
  }
  // Shows that the sweep met several failures before the call went through. The index below proves
  // that it did go through: s moves from 5 to 7 only if pd was added.
  EXPECT_GT(budget, 5);
  EXPECT_EQ(CineItemLookupChannel(a, "s"), 7);
  EXPECT_EQ(Dump(links), before);
}

// A saved link that cannot be added again (here the scene-reference manager
// refuses the moved node) fails the shift instead of losing the link; the
// aborted block restores channels and links.
int32_t RefuseChanLinks(void *, CineItem *, const char *graph) { return strcmp(graph, "chanLinks") != 0; }

TEST_F(ChanEditTest, ARefusedRelinkFailsTheShift) {
  CineItem *a = labels["A"] = Create(tb);
  CineItem *b = labels["B"] = Create(tb);
  ASSERT_EQ(AddUser(a, "s"), 1);
  ASSERT_EQ(Link2(links, a, "s", b, "b1"), 0);
  const std::set<Link> before = Dump(links);
  const Strings names = Names(a);
  // The manager is installed for the whole process and the xref lives on this stack frame. Both
  // have to be taken back before the test returns, or later code would use pointers to dead
  // objects.
  CineXRefManager manager = {};
  manager.allowGraph = RefuseChanLinks;
  CineXRef xref = {};
  int32_t managerData = 1;
  xref.managerData = &managerData;
  CinemaDefineXRefManager(&manager);
  a->xref = &xref;
  ASSERT_EQ(UndoBlock_Begin(UNDO_BLOCK_COMPLETE, nullptr, nullptr), 0);
  // The code is kept and compared only after the cleanup, so that a mismatch cannot skip it.
  KxResult code = Catch([&] { CineItemAddPackage(a, Pkg("pd")); });
  // The abort runs while the manager still refuses the graph, so bringing the links back must not
  // depend on the manager's consent.
  UndoBlockAbort(1);
  a->xref = nullptr;
  CinemaDefineXRefManager(nullptr);
  EXPECT_EQ(code, KXe_FAILED);
  EXPECT_EQ(Names(a), names);
  EXPECT_EQ(Dump(links), before);
}

// A random walk of package additions and removals, user channels added,
// removed and moved, and links made, checked after every step against a
// model that follows each link by the channel records at its ends; then
// every step is undone and the earlier states must come back in turn.
TEST_F(ChanEditTest, RandomEditsKeepLinksOnTheirRecords) {
  using End = std::pair<CineItem *, CineChannelDef *>;
  using Model = std::set<std::pair<End, End>>;
  // A link end in the model is an item together with a channel record. The item is needed because
  // two items of one type can share a channel table, and then the record alone does not say whose
  // channel is meant.
  CineItem *items[2] = {labels["A"] = Create(tb), labels["B"] = Create(tb)};
  // Reads the graph by index and translates both ends to records, which gives the form the model
  // uses. Index -1 is left out, as the walk makes no links on item nodes.
  auto actual = [&] {
    Model out;
    for (CineItem *item : items)
      for (int32_t i = 0; i < CineChannelCount(item); i++) {
        CineChanKey key = {item, i, 0};
        int32_t n = HyGraphFwdCount(links->graph, &key);
        for (int32_t k = 0; k < n; k++) {
          auto *to = static_cast<const CineChanKey *>(HyGraphFwdByIndex(links->graph, &key, k));
          out.insert({{item, Item_Chan(item, i)}, {to->item, Item_Chan(to->item, to->channel)}});
        }
      }
    return out;
  };
  // Removes from the model the links that have either end on a vanished record of this item. erase
  // returns the next position, so the iterator moves on only when nothing was erased.
  auto drop = [](Model &m, CineItem *item, const std::set<CineChannelDef *> &gone) {
    for (auto it = m.begin(); it != m.end();)
      if ((it->first.first == item && gone.count(it->first.second)) ||
          (it->second.first == item && gone.count(it->second.second)))
        it = m.erase(it);
      else
        ++it;
  };
  // The fixed seed gives the same walk on each run, so the step number in a failure message is
  // enough to reach the failure again.
  std::mt19937 rng(1234);
  Model model;
  std::vector<Model> history = {model};
  int names = 0;
  for (int step = 0; step < 300; step++) {
    CineItem *item = items[rng() % 2];
    int32_t count = CineChannelCount(item), users = CineUserChannelCount(item);
    // Values 0 to 3 toggle a package, add, remove or move a user channel. Values 4 and 5 make a
    // link, and so do 2 and 3 when the item has no user channel to work on.
    int op = (int)(rng() % 6);
    KxResult code = 0;
    if (op == 0) {
      CinePackage *p = Pkg(rng() % 2 ? "pc" : "pd");
      if (CineItemTestPackage(item, p)) {
        // The records are collected before the removal, as the package's start index and its
        // channels can only be read while the item still carries it.
        std::set<CineChannelDef *> gone;
        int32_t start = CineItemPackageStartIndex(item, p);
        for (int32_t c = 0; c < CineItemPackageChannelCount(p); c++)
          gone.insert(Item_Chan(item, start + c));
        drop(model, item, gone);
        code = InBlock([&] { CineItemRemPackage(item, p); });
      } else {
        code = InBlock([&] { CineItemAddPackage(item, p); });
      }
    } else if (op == 1) {
      std::string name = "u" + std::to_string(names++);
      // Two additions in three are single channels and the third is a vector, so removals and
      // moves meet both kinds.
      AddUser(item, name.c_str(), rng() % 3 ? -1 : CINE_VEC_XYZ);
    } else if (op == 2 && users) {
      // Picks one of the user channels: with 9 channels of which 3 are user channels, the index
      // runs from 6 to 8.
      int32_t at = count - users + (int32_t)(rng() % users);
      int32_t size = 1;
      // Removing one component takes its whole vector, so the model must lose the links of the
      // full range and not just those of the chosen index.
      int32_t first = Item_ChanRange(item, at, 0, &size);
      std::set<CineChannelDef *> gone;
      for (int32_t c = 0; c < size; c++)
        gone.insert(Item_Chan(item, first + c));
      drop(model, item, gone);
      code = InBlock([&] { CineItemRemChannel(item, at); });
    } else if (op == 3 && users) {
      int32_t from = count - users + (int32_t)(rng() % users);
      // The destination has one more choice than the source, because the index just past the last
      // channel is allowed and means the end.
      int32_t to = count - users + (int32_t)(rng() % (users + 1));
      // The model is left as it is: a move changes indices but not records, and the links have to
      // stay on their records.
      code = InBlock([&] { CineItemMoveChannel(item, from, to); });
    } else {
      CineItem *other = items[rng() % 2];
      if (!count || !CineChannelCount(other))
        continue;
      int32_t a = (int32_t)(rng() % count), b = (int32_t)(rng() % CineChannelCount(other));
      // Both ends may be on the same item, and even on the same channel.
      CineChanKey x = {item, a, 0}, y = {other, b, 0};
      code = InBlock([&] { ASSERT_EQ(HyGraphAddLink(links->graph, &x, &y), 0); });
      model.insert({{item, Item_Chan(item, a)}, {other, Item_Chan(other, b)}});
    }
    ASSERT_EQ(code, 0) << "step " << step << " op " << op;
    ASSERT_EQ(actual(), model) << "step " << step << " op " << op;
    // A state may be stored twice in a row, for example after a move, which leaves the model
    // equal. This does no harm, since the search below stays on an entry for as long as it
    // matches.
    if (history.back() != model || op != 4)
      history.push_back(model);
  }
  // Guards against a walk that ends with hardly any links, where the comparisons would prove
  // little.
  ASSERT_GT(model.size(), 10u);
  // Undo, block by block: the state after each undo is one of the earlier
  // ones, in order.
  size_t at = history.size() - 1;
  while (UndoSysUndo(0) == 1) {
    // The position in the history only goes down, so a state that matches just a later entry than
    // the last one counts as wrong. If nothing matches, the search stops at entry 0, the empty
    // model, and the check below reports the difference.
    Model now = actual();
    while (at > 0 && history[at] != now)
      at--;
    ASSERT_EQ(history[at], now) << "an undo gave a state never seen";
    // Two items with only their five type channels and no links look as they did before the walk.
    // Stopping there keeps the loop from going on to undo the creation of the items.
    if (CineChannelCount(items[0]) == 5 && CineChannelCount(items[1]) == 5 && now.empty())
      break;
  }
  EXPECT_TRUE(actual().empty());
}

// The instance group reaches the reference items that stand for its items
// in a referencing scene: user channels and packages are added there too.
TEST_F(ChanEditTest, ReferenceItemsJoinTheInstanceGroup) {
  Cinema *referencing = nullptr;
  ASSERT_EQ(InBlock([&] { referencing = CinemaCreate(0); }), 0);
  // The group is a chain: inst has item as its source, the map leads from inst to ref, and refInst
  // has ref as its source. A change to one end has to pass through all of these steps to reach the
  // other.
  CineItem *item = Create(tb);
  CineItem *inst = Create(tb);
  ASSERT_EQ(InBlock([&] { CineItemSetSource(inst, item); }), 0);
  CineItem *ref = nullptr;
  CineItem *refInst = nullptr;
  ASSERT_EQ(InBlock([&] {
              ref = CineItemCreate(referencing, tb);
              refInst = CineItemCreate(referencing, tb);
              CineItemSetSource(refInst, ref);
            }),
            0);
  // The reference and its registration are built by hand on this stack frame, without loading a
  // referenced scene.
  CineXRef xref = {};
  xref.scene = referencing;
  xref.subScene = scene;
  CineSubCinemaRegistration reg = {};
  reg.parent = referencing;
  reg.sub = scene;
  ASSERT_EQ(Catch([&] {
              xref.itemMap = PMapCreate();
              PMapSet(xref.itemMap, inst, ref);
              OrdAppend(&reg.xrefs, &xref);
              OrdAppend(&scene->parentRegs, &reg);
            }),
            0);
  ASSERT_EQ(AddUser(item, "shared"), 1);
  for (CineItem *x : {item, inst, ref, refInst})
    EXPECT_EQ(CineItemLookupUserChannel(x, "shared"), 5);
  // This edit starts from an instance and not from the root of the group, and still has to reach
  // refInst across the scene border. There c1 takes index 5 and moves the shared channel to 6.
  ASSERT_EQ(InBlock([&] { CineItemAddPackage(inst, Pkg("pc")); }), 0);
  EXPECT_TRUE(CineItemTestPackage(refInst, Pkg("pc")));
  EXPECT_EQ(CineItemLookupUserChannel(refInst, "shared"), 6);
  // The scene has to let go of the registration before the list and the map are freed and the
  // objects leave their scope.
  OrdRemoveElt(&scene->parentRegs, &reg);
  OrdFree(&reg.xrefs);
  PMapDestroy(xref.itemMap);
}

TEST_F(ChanEditTest, TypesDefaultsAndInformation) {
  // A channel with a value type of its own besides its storage type is a gradient: here time goes
  // in and float comes out.
  ASSERT_EQ(Catch([] {
              ASSERT_TRUE(CinePackageAddChannel("pd", CINE_CHANNEL("ramp", 0, "float"),
                                                CINE_VALUETYPE(0, "time"), CINE_CHANNEL_END));
            }),
            0);
  CineItem *item = Create(tb);
  ASSERT_EQ(AddUser(item, "u"), 1);
  const int32_t u = CineItemLookupChannel(item, "u");
  // The position in this list is the type number that the calls below use: 0 is float, 4 integer
  // and 14 boolean.
  const char *names[] = {"float", "distance", "angle",  "percent", "integer",
                         "light", "time",     "speed",  "force",   "mass",
                         "acceleration", "pixel", "fpixel", "focallength", "boolean"};
  int32_t ok = 0;
  // Runs downwards because the new channel is already float. Starting with 0 would change nothing
  // and answer 0, whereas from 14 down each round is a real change.
  for (int32_t t = 14; t >= 0; t--) {
    ASSERT_EQ(InBlock([&] { ok = CineChannelSetType(item, u, t); }), 0);
    EXPECT_EQ(ok, 1) << t;
    EXPECT_EQ(CineChannelGetType(item, u), t) << names[t];
    ExoType *type = ExoTypeLookup(0, names[t]);
    EXPECT_EQ(CineChannelStorageType(item, u), type);
    EXPECT_EQ(CineChannelEvalType(item, u), type);
  }
  ASSERT_EQ(InBlock([&] { ok = CineChannelSetType(item, u, 0); }), 0);
  EXPECT_EQ(ok, 0) << "already float";
  // These are the numbers just outside the valid range of 0 to 14.
  for (int32_t bad : {-1, 15}) {
    ASSERT_EQ(InBlock([&] { ok = CineChannelSetType(item, u, bad); }), 0);
    EXPECT_EQ(ok, 0);
  }
  // A package channel keeps the type its package gave it, and asking for its type number answers
  // -1.
  ASSERT_EQ(InBlock([&] { ok = CineChannelSetType(item, 0, 4); }), 0);
  EXPECT_EQ(ok, 0) << "package channel";
  EXPECT_EQ(CineChannelGetType(item, 0), -1);

  // Integer storage: the kind follows, the default is truncated, undo
  // brings the floating channel back.
  ASSERT_EQ(InBlock([&] { CineChannelSetType(item, u, 4); }), 0);
  EXPECT_EQ(CineChannelType(item, u), CINE_KIND_INT);
  ASSERT_EQ(InBlock([&] { CineChannelSetDefault(item, u, 3.9); }), 0);
  // The value 3.9 becomes 3, so it is cut and not rounded.
  EXPECT_EQ(CineChannelGetDefault(item, u), 3.0);
  CineChannelInfo info;
  ASSERT_EQ(CineChannelGetInfo(item, u, &info), 1);
  EXPECT_EQ(info.kind, CINE_KIND_INT);
  EXPECT_EQ(info.defInt, 3);
  EXPECT_EQ(info.valueType, ExoTypeLookup(0, "integer"));
  EXPECT_STREQ(info.name, "u");
  // One undo takes back the default and the next takes back the type.
  ASSERT_EQ(UndoSysUndo(0), 1);
  ASSERT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(CineChannelType(item, u), CINE_KIND_FLOAT);
  ASSERT_EQ(InBlock([&] { CineChannelSetDefault(item, u, 2.5); }), 0);
  EXPECT_EQ(CineChannelGetDefault(item, u), 2.5);
  // A failed query clears the struct: its name was "u" from the call above and is null now.
  EXPECT_EQ(CineChannelGetInfo(item, 99, &info), 0);
  EXPECT_EQ(info.name, nullptr);

  // A gradient: no storage type, "gradstack" evaluation, the two codes.
  ASSERT_EQ(InBlock([&] { CineItemAddPackage(item, Pkg("pd")); }), 0);
  const int32_t g = CineItemLookupChannel(item, "ramp");
  ASSERT_GE(g, 0);
  EXPECT_EQ(CineChannelType(item, g), CINE_KIND_GRADIENT);
  EXPECT_EQ(CineChannelStorageType(item, g), nullptr);
  EXPECT_EQ(CineChannelEvalType(item, g), ExoTypeLookup(0, "gradstack"));
  int32_t in = 0, out = 0;
  // Both codes come from the channel's definition. Channel 0 is a plain float, so the same
  // question answers 0 there.
  EXPECT_EQ(CineChannelGradient(item, g, &in, &out), 1);
  EXPECT_EQ(in, EXO_TIME);
  EXPECT_EQ(out, EXO_FLOAT);
  EXPECT_EQ(CineChannelGradient(item, 0, &in, &out), 0);
  ASSERT_EQ(CineChannelGetInfo(item, g, &info), 1);
  EXPECT_EQ(info.valueType, nullptr);
  EXPECT_EQ(info.gradInput, EXO_TIME);
  ASSERT_EQ(InBlock([&] { ok = CineChannelSetType(item, g, 0); }), 0);
  EXPECT_EQ(ok, 0);
}

// Copies a hint table into values that can be compared. The table ends at the first entry without
// a name, and a null table gives an empty list.
static std::vector<std::pair<int32_t, std::string>> Entries(const TextHint *t) {
  std::vector<std::pair<int32_t, std::string>> out;
  for (; t && t->name; t++)
    out.emplace_back(t->value, t->name);
  return out;
}

using Entry = std::vector<std::pair<int32_t, std::string>>;

TEST_F(ChanEditTest, LimitAndUserNameHints) {
  // Static storage lets the lambda further down use the table although it captures nothing.
  static const TextHint kChoices[] = {{0, "off"}, {1, "on"}, {0, nullptr}};
  CineItem *item = Create(tb);
  ASSERT_EQ(InBlock([&] {
              ASSERT_TRUE(CineItemAddChannel(item, CINE_CHANNEL("p", 0, "percent"), CINE_CHANNEL_END));
              ASSERT_TRUE(CineItemAddChannel(item, CINE_CHANNEL("r", 0, "angle"), CINE_CHANNEL_END));
              ASSERT_TRUE(CineItemAddChannel(item, CINE_CHANNEL("e", 0, "integer"),
                                             CINE_INTHINTS(kChoices, 0), CINE_CHANNEL_END));
            }),
            0);
  const int32_t p = CineItemLookupChannel(item, "p"), r = CineItemLookupChannel(item, "r"),
                e = CineItemLookupChannel(item, "e");
  // The third argument selects the limit, 1 for the maximum and 0 for the minimum. Limits are
  // stored as integers in ten-thousandths, so 1.5 becomes 15000 and -0.25 becomes -2500.
  ASSERT_EQ(InBlock([&] { CineChannelSetMinMaxHint(item, p, 1, 1.5); }), 0);
  EXPECT_EQ(Entries(CineChannelIntHintUser(item, p)), (Entry{{15000, "%max"}}));
  ASSERT_EQ(InBlock([&] { CineChannelSetMinMaxHint(item, p, 0, -0.25); }), 0);
  EXPECT_EQ(Entries(CineChannelIntHintUser(item, p)), (Entry{{15000, "%max"}, {-2500, "%min"}}));
  // An angle is given in radians and stored in degrees: 1 radian is 57.29577... degrees, which
  // times 10000 is cut to 572957. Rounding would give 572958.
  ASSERT_EQ(InBlock([&] { CineChannelSetMinMaxHint(item, r, 1, 1.0); }), 0);
  EXPECT_EQ(Entries(CineChannelIntHintUser(item, r)), (Entry{{572957, "%maxDegrees"}}));
  // Setting a limit again replaces its entry in place, so the maximum is still first in the table.
  ASSERT_EQ(InBlock([&] { CineChannelSetMinMaxHint(item, p, 1, 1e30); }), 0);
  EXPECT_EQ(Entries(CineChannelIntHintUser(item, p))[0], (std::pair<int32_t, std::string>{INT32_MAX, "%max"}))
      << "clamped, not overflowed";
  ASSERT_EQ(InBlock([&] { CineChannelRemoveMinMaxHint(item, p, 1); }), 0);
  EXPECT_EQ(Entries(CineChannelIntHintUser(item, p)), (Entry{{-2500, "%min"}}));
  // The first undo brings back the clamped maximum that was removed, and the second brings back
  // the 15000 from before it.
  ASSERT_EQ(UndoSysUndo(0), 1);
  ASSERT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(Entries(CineChannelIntHintUser(item, p)), (Entry{{15000, "%max"}, {-2500, "%min"}}));

  // One user-name entry; the merged table follows the integer hints.
  ASSERT_EQ(InBlock([&] { CineChannelSetUsernameHint(item, e, "Mode"); }), 0);
  ASSERT_EQ(InBlock([&] { CineChannelSetUsernameHint(item, e, "Switch"); }), 0);
  // The second name replaced the first. The leading # marks the entry as a name, as % marks a
  // limit.
  EXPECT_EQ(Entries(CineChannelIntHintUser(item, e)), (Entry{{0, "#Switch"}}));
  const TextHint *merged = CineChannelIntHintRaw(item, e);
  EXPECT_EQ(Entries(merged), (Entry{{0, "off"}, {1, "on"}, {0, "#Switch"}}));
  // The closing entry has no name and the value -1, unlike the source table, which ends with 0.
  EXPECT_EQ(merged[3].value, -1);
  EXPECT_EQ(CineChannelIntHint(item, e), merged);
  // The same address means that the merged table was not built a second time.
  EXPECT_EQ(CineChannelIntHintRaw(item, e), merged) << "cached";
  CineChannelInfo info;
  ASSERT_EQ(CineChannelGetInfo(item, e, &info), 1);
  EXPECT_EQ(info.hints, merged);
  // An empty name removes the entry. The merged table must then be built anew, or it would still
  // list Switch.
  ASSERT_EQ(InBlock([&] { CineChannelSetUsernameHint(item, e, ""); }), 0);
  EXPECT_EQ(Entries(CineChannelIntHintUser(item, e)), Entry{});
  EXPECT_EQ(Entries(CineChannelIntHintRaw(item, e)), (Entry{{0, "off"}, {1, "on"}}));
  int32_t ok = 1;
  ASSERT_EQ(InBlock([&] { ok = CineChannelSetMinMaxHint(item, 0, 1, 1.0); }), 0);
  EXPECT_EQ(ok, 0);

  // A package channel's merged table belongs to its record; an alias
  // channel reads the hints of the channel it stands for.
  static const TextHint kLimits[] = {{100, "%max"}, {0, nullptr}};
  ASSERT_EQ(Catch([] {
              CinePackageDefine("ph");
              ASSERT_TRUE(CinePackageAddChannel("ph", CINE_CHANNEL("h", 0, "integer"),
                                                CINE_INTHINTS(kChoices, 0), CINE_USERHINTS(kLimits, 0),
                                                CINE_CHANNEL_END));
            }),
            0);
  Settle();
  ASSERT_EQ(InBlock([&] { CineItemAddPackage(item, Pkg("ph")); }), 0);
  const int32_t h = CineItemLookupChannel(item, "h");
  EXPECT_EQ(Entries(CineChannelIntHintRaw(item, h)), (Entry{{0, "off"}, {1, "on"}, {100, "%max"}}));
  EXPECT_TRUE(Item_Chan(item, h)->mergedOwned);
  CineItem *alias = Create(tb);
  ASSERT_EQ(AddUser(alias, "stand"), 1);
  ASSERT_EQ(Link2(CinemaGraphLookup(scene, "aliasChans"), item, "h", alias, "stand"), 0);
  EXPECT_EQ(CineChannelIntHint(alias, CineItemLookupChannel(alias, "stand")),
            CineChannelIntHintRaw(item, h));
}

// The undo of a move finds the channel before the block by its record:
// with two channels named "n", a name would put it back after the wrong one.
TEST_F(ChanEditTest, MovesFollowRecordsAndLinks) {
  CineItem *a = labels["A"] = Create(tb);
  CineItem *b = labels["B"] = Create(tb);
  for (const char *n : {"n", "x", "n", "y"})
    ASSERT_EQ(AddUser(a, n), 1);
  ASSERT_EQ(AddUser(a, "v", CINE_VEC_XY), 1);
  ASSERT_EQ(AddUser(a, "z"), 1);
  // At this point the user channels are n, x, n, y, v.X, v.Y and z at indices 5 to 11.
  const auto original = Records(a);
  const int32_t base = 5;
  CineChanKey from = {a, base + 3, 0}, to = {b, 0, 0};
  ASSERT_EQ(InBlock([&] { ASSERT_EQ(HyGraphAddLink(links->graph, &from, &to), 0); }), 0);

  EventRecorder rec;
  int32_t ok = 0;
  ASSERT_EQ(InBlock([&] { ok = CineItemMoveChannel(a, base + 3, base + 1); }), 0);  // y before x
  EXPECT_EQ(ok, 1);
  auto moved = original;
  // Builds the expected order by hand: n x n y becomes n y n x with the first swap and n y x n
  // with the second.
  std::swap(moved[1], moved[3]);
  std::swap(moved[2], moved[3]);
  EXPECT_EQ(Records(a), moved);
  EXPECT_EQ((Strings{"n", "y", "x", "n", "v.X", "v.Y", "z"}),
            UserNames(a));
  // Keeps only the codes of the move family, as other events may be recorded in between; what is
  // left must come in exactly this order.
  std::vector<uint32_t> seen;
  for (uint32_t c : rec.Codes())
    if (c >= CINE_EV_CHANNEL_MOVE && c <= CINE_EV_CHANNELS_MOVED)
      seen.push_back(c);
  EXPECT_EQ(seen, (std::vector<uint32_t>{CINE_EV_MOVE_BEGIN, CINE_EV_CHANNEL_MOVE,
                                         CINE_EV_CHANNELS_MOVED, CINE_EV_MOVE_END}));
  // The link moved with y.
  CineChanKey now = {a, base + 1, 0};
  EXPECT_EQ(HyGraphFwdTest(links->graph, &now, &to), 0);
  ASSERT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(Records(a), original) << "y back after the second n";
  EXPECT_EQ(HyGraphFwdTest(links->graph, &from, &to), 0);
  ASSERT_EQ(UndoSysRedo(0), 1);
  EXPECT_EQ(Records(a), moved);
  ASSERT_EQ(UndoSysUndo(0), 1);

  // The whole vector moves; a destination inside a vector goes past it.
  ASSERT_EQ(InBlock([&] { CineItemMoveChannel(a, base + 5, base); }), 0);
  // The index given was v.Y at 10, yet v.X came along and stayed in front of it.
  EXPECT_EQ((Strings{"v.X", "v.Y", "n", "x", "n", "y", "z"}),
            UserNames(a));
  EXPECT_EQ(CineChannelVectorMode(a, base + 1, nullptr), CINE_VEC_XY);
  // Moves z from 11 to 6, which is the place of v.Y. Putting it there would split the vector, so z
  // ends up behind it at 7.
  ASSERT_EQ(InBlock([&] { CineItemMoveChannel(a, base + 6, base + 1); }), 0);
  EXPECT_EQ((Strings{"v.X", "v.Y", "z", "n", "x", "n", "y"}),
            UserNames(a));
  int32_t position = -1;
  EXPECT_EQ(CineChannelVectorMode(a, base + 1, &position), CINE_VEC_XY);
  EXPECT_EQ(position, 1);
  ASSERT_EQ(InBlock([&] { ok = CineItemMoveChannel(a, 2, base); }), 0);
  EXPECT_EQ(ok, 0) << "package channel";
}

TEST_F(ChanEditTest, DuplicatesResolveToTheirSource) {
  CineItem *a = labels["A"] = Create(tb);
  CineItem *b = labels["B"] = Create(tb);
  CineItem *inst = Create(tb);
  ASSERT_EQ(InBlock([&] { CineItemSetSource(inst, a); }), 0);
  ASSERT_EQ(AddUser(b, "pos", CINE_VEC_XYZ), 1);
  const char *name = nullptr;
  // Channel 3 of b is b2. Item a has a b2 of its own from its type, so the copy gets the first
  // free number, and the next copy the one after that.
  ASSERT_EQ(InBlock([&] { name = CineItemDuplicateChannel(scene, a, b, 3, 0); }), 0);
  EXPECT_STREQ(name, "b21") << "the name was taken";
  ASSERT_EQ(InBlock([&] { name = CineItemDuplicateChannel(scene, a, b, 3, 0); }), 0);
  EXPECT_STREQ(name, "b22");
  EXPECT_EQ(CineUserChannelCount(inst), 2) << "the instance group gets the copies";
  const int32_t y = CineItemLookupChannel(b, "pos.Y");
  // The last argument 1 asks for the whole vector although y is only its middle component. The
  // name returned is that of the last component made.
  ASSERT_EQ(InBlock([&] { name = CineItemDuplicateChannel(scene, a, b, y, 1); }), 0);
  EXPECT_STREQ(name, "pos.Z");
  CineItem *at = nullptr;
  int32_t index = -1;
  for (const char *c : {"pos.X", "pos.Y", "pos.Z"}) {
    ASSERT_EQ(CineChannelResolve(a, CineItemLookupChannel(a, c), &at, &index), 1) << c;
    EXPECT_EQ(at, b);
    EXPECT_STREQ(CineChannelName(b, index), c);
  }
  EXPECT_EQ(CineChannelVectorMode(a, CineItemLookupChannel(a, "pos.Z"), nullptr), CINE_VEC_XYZ);
  ASSERT_EQ(CineChannelResolve(a, CineItemLookupChannel(a, "b21"), &at, &index), 1);
  EXPECT_EQ(index, 3);
  EXPECT_EQ(CineChannelResolve(a, 0, &at, &index), 0) << "a package channel without a link";
  // The instance resolves through its root source.
  ASSERT_EQ(CineChannelResolve(inst, CineItemLookupChannel(a, "b22"), &at, &index), 1);
  EXPECT_EQ(at, b);

  // Lookup by name: the resolved channel; errors for a missing name.
  CineItem *item = a;
  const char *text = "pos.Y";
  int32_t i = -1;
  // The item and the index are changed through the pointers: the call starts at a and ends at the
  // channel of b that the copy refers to.
  EXPECT_EQ(CineChannelResolveLookup(&item, &text, &i), 0);
  EXPECT_EQ(item, b);
  EXPECT_EQ(i, y);
  EXPECT_STREQ(text, "pos.Y");
  item = a;
  text = "nothing";
  // With -1 the name is looked up, and a missing one gives KXe_NOTFOUND. With an index the name is
  // not what counts, so 99 fails as out of range.
  i = -1;
  EXPECT_EQ(CineChannelResolveLookup(&item, &text, &i), KXe_NOTFOUND);
  i = 99;
  EXPECT_EQ(CineChannelResolveLookup(&item, &text, &i), CINE_E_RANGE);

  // A user channel without a reference follows its assembly channel link.
  ASSERT_EQ(AddUser(b, "exp"), 1);
  CinemaGraph *assembly = CinemaGraphLookup(scene, "assemblyChans");
  // The link starts at the channel that follows and ends at the one it takes its value from, so
  // resolving exp leads to a1, index 0 of a.
  ASSERT_EQ(Link2(assembly, b, "exp", a, "a1"), 0);
  ASSERT_EQ(CineChannelResolve(b, CineItemLookupChannel(b, "exp"), &at, &index), 1);
  EXPECT_EQ(at, a);
  EXPECT_EQ(index, 0);
}

TEST_F(ChanEditTest, ReferencesSharedChannelsAndTheFlatNumbering) {
  CineItem *a = Create(tb);
  CineItem *c = Create(tb);
  CineItem *d = Create(tb);
  ASSERT_EQ(InBlock([&] { CineItemAddPackage(a, Pkg("pc")); }), 0);
  ASSERT_EQ(InBlock([&] { CineItemAddPackage(c, Pkg("pd")); }), 0);
  ASSERT_EQ(InBlock([&] { CineItemAddPackage(d, Pkg("pd")); }), 0);
  ASSERT_EQ(InBlock([&] { CineItemAddPackage(d, Pkg("pc")); }), 0);
  ASSERT_EQ(AddUser(a, "u"), 1);
  ASSERT_EQ(AddUser(c, "w"), 1);
  ASSERT_EQ(AddUser(c, "u"), 1);

  // Only the five type channels are shared. At index 5 item a has c1 and c has d1, so the layouts
  // part there.
  EXPECT_EQ(CineItemCommonChannels(a, c), 5);
  EXPECT_EQ(CineChannelIsCommon(a, 4, c), 1);
  EXPECT_EQ(CineChannelIsCommon(a, 5, c), 0) << "pc against pd";
  EXPECT_EQ(CineChannelIsCommon(a, 6, c), 0) << "u against d2";
  EXPECT_EQ(CineItemMatchChannelIndex(a, 3, c), 3);
  EXPECT_EQ(CineItemMatchChannelIndex(a, 5, c), -1) << "c lacks pc";
  // d carries pc after pd: the same channel sits two places further on,
  // though both items are of one type.
  EXPECT_EQ(CineItemMatchChannelIndex(a, 5, d), 7);
  // User channels are matched by name and not by place: u is at 6 on a and at 8 on c, behind d1,
  // d2 and w. Item d has no u and gives -1.
  EXPECT_EQ(CineItemMatchChannelIndex(a, 6, c), CineItemLookupChannel(c, "u"));
  EXPECT_EQ(CineItemMatchChannelIndex(a, 6, d), -1);

  // References from an owner node.
  int32_t ok = 0;
  ASSERT_EQ(InBlock([&] { ok = CineChannelRefAdd(links, a, c, 3); }), 0);
  EXPECT_EQ(ok, 1);
  ASSERT_EQ(InBlock([&] { ok = CineChannelRefAdd(links, a, c, 99); }), 0);
  EXPECT_EQ(ok, 0) << "no such channel";
  ASSERT_EQ(InBlock([&] { CineChannelRefAdd(links, a, d, 1); }), 0);
  // The refused reference to channel 99 left nothing behind, so the two that were accepted are all
  // there is.
  EXPECT_EQ(CineChannelRefCount(links, a), 2);
  const CineChannelRef *ref = CineChannelRefByIndex(links, a, 1);
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(ref->item, d);
  EXPECT_EQ(ref->channel, 1);
  EXPECT_NE(CineChannelRefLookup(links, a, c, 3), nullptr);
  EXPECT_EQ(CineChannelRefLookup(links, a, c, 2), nullptr);
  ASSERT_EQ(InBlock([&] { ok = CineChannelRefRemove(links, a, c, 3); }), 0);
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(CineChannelRefCount(links, a), 1);

  // Offsets run over the items in enumeration order; a change of channels
  // (a batch) renumbers.
  EXPECT_EQ(Cinema_ChanCount(scene), 7 + 9 + 8);
  EXPECT_EQ(Item_ChanOffset(scene, a), 0);
  EXPECT_EQ(Item_ChanOffset(scene, c), 7);
  EXPECT_EQ(Item_ChanOffset(scene, d), 16);
  ASSERT_EQ(AddUser(a, "more"), 1);
  EXPECT_EQ(Item_ChanOffset(scene, d), 17);
  Cinema *other = nullptr;
  ASSERT_EQ(InBlock([&] { other = CinemaCreate(0); }), 0);
  // An item has a place only in the numbering of its own scene; asking another scene raises
  // instead of giving an index.
  EXPECT_EQ(Catch([&] { Item_ChanOffset(other, a); }), CINE_E_INCOMPATIBLE);
}

TEST_F(ChanEditTest, TheExportBuilderCopiesHintsIntoTheScene) {
  CineItem *item = Create(tb);
  XObject builder = nullptr;
  ASSERT_EQ(Catch([&] { builder = CineItemAddChannelToExport(item); }), 0);
  ASSERT_NE(builder, nullptr);
  const CineAddChanMethods *m = reinterpret_cast<const CineAddChanMethods *>(builder->methods);
  // The entries are mixed on purpose: two maxima in different case, the minimum behind the first
  // of them and a plain entry in between, so that both the sorting and the splitting show.
  TextHint hints[] = {{100, "%MAX"}, {7, "#Level"}, {3, "step"}, {-5, "%min"}, {9, "%max"}, {0, nullptr}};
  EXPECT_EQ(m->BeginChannel(builder, "level", "percent"), 0);
  EXPECT_EQ(m->UserHints(builder, hints), 0);
  // A call without a name ends the channel begun before it.
  EXPECT_EQ(m->BeginChannel(builder, nullptr, nullptr), 0);
  XObjectRelease(builder);
  // The table given is the caller's: changing it changes nothing here.
  hints[0].name = "changed";
  const int32_t i = CineItemLookupUserChannel(item, "level");
  ASSERT_EQ(i, 5);
  // The limits and the name are picked out and put in a fixed order, minimum, maximum, name,
  // whatever order they came in. Case does not matter for finding them, and the first maximum
  // wins.
  EXPECT_EQ(Entries(CineChannelIntHintUser(item, i)), (Entry{{-5, "%min"}, {100, "%MAX"}, {7, "#Level"}}));
  // What was not picked goes to the base hints in its original order, including the second
  // maximum.
  EXPECT_EQ(Entries(CineChannelIntHintBase(item, i)), (Entry{{3, "step"}, {9, "%max"}}));
}

}  // namespace
