// Groups: membership of items and channels, the hierarchy modes and walks,
// group types and current groups, state lookups ranked under the scene
// item, the upkeep of top-level groups, the member enumeration objects and
// a start-up that fails half-way.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/undo.h>
#include <talmor/iloc.h>
#include <talmor/rndjob.h>

#include "faultinject.h"
#include "scenetest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

using Items = std::vector<CineItem *>;

// Shared ground for the group tests: one scene with its scene item, plus helpers that wrap each
// edit in InBlock and expect its result to be 0. SetUp starts the group unit after the base
// fixture and before the scene exists, and TearDown undoes them in the opposite order, so
// GroupShutdown still runs over a live scene program.
class GroupTest : public SceneTest {
 protected:
  void SetUp() override {
    SceneTest::SetUp();
    ASSERT_EQ(GroupStartup(), 1);
    Settle();
    // The type that stands for anything that is neither a group nor a locator; several tests rely
    // on groups refusing or ignoring such an item.
    other = DefineType("plainItem");
    ASSERT_EQ(InBlock([&] {
                scene = CinemaCreate(0);
                sceneItem = CineItemCreate(scene, ILOC_TYPE_SCENE);
              }),
              0);
    ASSERT_NE(sceneItem, nullptr);
  }
  void TearDown() override {
    GroupShutdown();
    SceneTest::TearDown();
  }
  // Returns null if the block ended before the creation; the helper itself only checks the block's
  // result, so callers that need the item must check it.
  CineItem *Make(int32_t type) {
    CineItem *item = nullptr;
    EXPECT_EQ(InBlock([&] { item = CineItemCreate(scene, type); }), 0);
    return item;
  }
  // Type 1 is the group type; the start-up test at the end checks that number against the name
  // "group".
  CineItem *Group() { return Make(1); }
  void Parent(CineItem *item, CineItem *parent) {
    EXPECT_EQ(InBlock([&] { CineItemSetParent(item, parent, -1); }), 0);
  }
  // Runs f in a block and passes its result out. The start value -99 is a result no test expects,
  // so a block that ends before f returns also fails the caller's comparison.
  template <class F>
  int32_t Do(F f) {
    int32_t r = -99;
    EXPECT_EQ(InBlock([&] { r = f(); }), 0);
    return r;
  }
  // Reads the groups linked from the scene item in link order, which is also the order that ranks
  // state lookups. A scene without a group graph gives an empty list, the same as a scene without
  // top-level groups.
  Items TopLevel() {
    Items out;
    HyGraph *hg = GroupGraph(scene);
    for (int32_t i = 0; hg && i < HyGraphFwdCount(hg, sceneItem); i++)
      out.push_back((CineItem *)HyGraphFwdByIndex(hg, sceneItem, i));
    return out;
  }
  // Copies the collected groups into a vector before OrdFree drops the array, so the result can be
  // compared in exact order after the memory is gone.
  Items Hierarchy(CineItem *g, int32_t mode) {
    Ord o = {nullptr, 0, 0};
    EXPECT_EQ(Catch([&] { GroupHierarchyArray(g, mode, &o); }), 0);
    Items out((CineItem **)o.elements, (CineItem **)o.elements + o.count);
    OrdFree(&o);
    return out;
  }
  int32_t other = 0;
  Cinema *scene = nullptr;
  CineItem *sceneItem = nullptr;
};

TEST_F(GroupTest, MembersOfItemsAndChannelsKeepTheirOrder) {
  CineItem *g = Group(), *h = Group();
  CineItem *a = Make(other), *b = Make(other), *c = Make(ILOC_TYPE_CAMERA);
  EXPECT_EQ(Do([&] { return GroupAddItem(g, g); }), 0);
  EXPECT_EQ(Do([&] { return GroupAddItem(g, a); }), 1);
  EXPECT_EQ(Do([&] { return GroupAddItem(g, a); }), 0);
  EXPECT_EQ(Do([&] { return GroupAddItem(g, c); }), 1);
  // Inserting at 0 puts b before the earlier members: a, c becomes b, a, c.
  EXPECT_EQ(Do([&] { return GroupSetItem(g, b, 0); }), 1);
  // An item that is already a member is refused, not moved, so b is still at index 0 below.
  EXPECT_EQ(Do([&] { return GroupSetItem(g, b, 1); }), 0);
  EXPECT_EQ(Do([&] { return GroupAddItem(h, a); }), 1);
  EXPECT_EQ(GroupMemberCount(g, 0), 3);
  EXPECT_EQ(GroupMemberByIndex(g, 0, 0, nullptr), b);
  EXPECT_EQ(GroupMemberItem(g, a), 1);
  EXPECT_EQ(GroupMemberByIndex(g, 0, 3, nullptr), nullptr);
  // Moving c from the end to 0 shifts the others up: b, a, c becomes c, b, a. The filtered lookups
  // below follow this order, so the non-locators are b at 0 and a at 1.
  EXPECT_EQ(Do([&] { return GroupSetItemPosition(g, c, 0); }), 1);
  EXPECT_EQ(GroupMemberItem(g, c), 0);
  // Type filters: cameras are locators; "not a locator" keeps the others.
  EXPECT_EQ(GroupMemberItemTypeCount(g, ILOC_TYPE_LOCATOR, 1, -1, 0), 1);
  // The flag after the type decides whether derived types match: with 1 the camera counts as a
  // locator, with 0 only an exact locator would, and the group has none.
  EXPECT_EQ(GroupMemberItemTypeCount(g, ILOC_TYPE_LOCATOR, 0, -1, 0), 0);
  EXPECT_EQ(GroupMemberItemTypeCount(g, -1, 0, ILOC_TYPE_LOCATOR, 1), 2);
  EXPECT_EQ(GroupMemberItemTypeByIndex(g, -1, 0, ILOC_TYPE_LOCATOR, 1, 1), a);
  EXPECT_EQ(GroupMemberItemTypeByIndex(g, -1, 0, ILOC_TYPE_LOCATOR, 1, 2), nullptr);
  // The groups of an item, and the removal from all of them at once.
  EXPECT_EQ(GroupCountForItem(a), 2);
  EXPECT_EQ(GroupByIndexForItem(a, 1), h);
  EXPECT_EQ(GroupGet(a, -1, 0), g);
  EXPECT_EQ(Do([&] { return GroupRemItem(h, b); }), 0);
  // A null group means every group that holds the item. The result is 1 although a leaves two
  // groups, so it says that something was removed, not how many.
  EXPECT_EQ(Do([&] { return GroupRemItem(nullptr, a); }), 1);
  EXPECT_EQ(GroupCountForItem(a), 0);
  EXPECT_EQ(GroupMemberItem(g, a), -1);
  EXPECT_EQ(GroupMemberCount(g, 0), 2);

  // Channels: the node (group, -1) links to (item, channel) nodes.
  EXPECT_EQ(Do([&] { return GroupAddChannel(g, c, 16); }), 1);
  EXPECT_EQ(Do([&] { return GroupAddChannel(g, c, 16); }), 0);
  EXPECT_EQ(Do([&] { return GroupAddChannel(g, b, 0); }), 0);  // no such channel
  EXPECT_EQ(Do([&] { return GroupAddChannel(g, c, 12); }), 1);
  EXPECT_EQ(Do([&] { return GroupAddChannel(h, c, 12); }), 1);
  EXPECT_EQ(GroupMemberCount(g, 1), 2);
  EXPECT_EQ(GroupMemberChannel(g, c, 12), 1);
  // The channels were added as 16, 12; moving 12 to 0 makes them 12, 16, which is why index 1 now
  // gives 16.
  EXPECT_EQ(Do([&] { return GroupSetChannelPosition(g, c, 12, 0); }), 1);
  int32_t channel = -7;
  EXPECT_EQ(GroupMemberByIndex(g, 1, 1, &channel), c);
  EXPECT_EQ(channel, 16);
  // Member kinds are 0 for items and 1 for channels; another kind finds nothing instead of falling
  // back to one of the two.
  EXPECT_EQ(GroupMemberByIndex(g, 2, 0, &channel), nullptr);
  EXPECT_EQ(GroupGet(c, 12, 1), g);
  EXPECT_EQ(GroupGet(c, 13, 1), nullptr);
  EXPECT_EQ(GroupGet(c, 12, 2), nullptr);
  EXPECT_EQ(Do([&] { return GroupRemChannel(g, c, 16); }), 1);
  EXPECT_EQ(Do([&] { return GroupRemChannel(g, c, 16); }), 0);
  EXPECT_EQ(GroupMemberChannel(g, c, 16), -1);
  EXPECT_EQ(GroupMemberCount(g, 1), 1);
}

// R > A > {B > C, D}: A has two sub-groups, B only C.
TEST_F(GroupTest, HierarchyModesSelectTheGroupsOfThePart) {
  // All five start as top-level groups and are then parented. B goes under A before D, and the
  // lists are compared in exact order, so the walk must be depth first: C, below B, comes before
  // B's sibling D.
  CineItem *r = Group(), *a = Group(), *b = Group(), *c = Group(), *d = Group();
  Parent(a, r);
  Parent(b, a);
  Parent(c, b);
  Parent(d, a);
  struct Case {
    CineItem *from;
    int32_t mode;
    Items want;
  } cases[] = {
      {c, 0, {c}},
      {c, 1, {c}},
      {b, 1, {b, c}},
      {b, 7, {b, c}},
      {c, 2, {a, b, c, d}},
      {c, 3, {a, b, c, d}},  // R's descendants, not R
      {c, 5, {r, a, b, c, d}},
      {r, 2, {r, a, b, c, d}},  // no parent: itself and below
      {r, 3, {a, b, c, d}},
      {a, 3, {b, c, d}},  // ancestor R has no parent: A's descendants only
  };
  for (const Case &k : cases)
    EXPECT_EQ(Hierarchy(k.from, k.mode), k.want) << "mode " << k.mode;
}

// What a scan's callback saw, in order; an item member is recorded with channel -1. The default
// stopAt is far above the number of members in these tests, so a walk runs to its end unless a
// test lowers it.
struct Visit {
  std::vector<std::pair<CineItem *, int32_t>> seen;
  size_t stopAt = 1000;
};

// Returns 0 to go on. The 42 at the chosen visit is an arbitrary non-zero value that the scan must
// hand back unchanged, which proves that the callback's own result ended the walk.
int32_t Record(CineItem *group, void *data, CineItem *item, int32_t channel) {
  (void)group;
  Visit *v = (Visit *)data;
  v->seen.push_back({item, channel});
  return v->seen.size() == v->stopAt ? 42 : 0;
}

TEST_F(GroupTest, ScansWalkGroupsInOrderAndStopOnAResult) {
  CineItem *top = Group(), *sub = Group();
  Parent(sub, top);
  CineItem *x = Make(other), *y = Make(other), *z = Make(ILOC_TYPE_LOCATOR);
  Do([&] { return GroupAddItem(top, x) + GroupAddItem(top, y) + GroupAddItem(sub, z); });
  Do([&] { return GroupAddChannel(sub, z, 12) + GroupAddChannel(sub, z, 13); });
  Visit v;
  EXPECT_EQ(GroupScan(top, 0, Record, 1, &v), 0);
  EXPECT_EQ(v.seen, (std::vector<std::pair<CineItem *, int32_t>>{{x, -1}, {y, -1}, {z, -1}}));
  v = Visit();
  // The reverse scan turns round the members within a group but not the order of the groups: y and
  // x swap, while z of the sub-group still comes last.
  EXPECT_EQ(GroupScanRev(top, 0, Record, 1, &v), 0);
  EXPECT_EQ(v.seen, (std::vector<std::pair<CineItem *, int32_t>>{{y, -1}, {x, -1}, {z, -1}}));
  v = Visit();
  // Mode 0 stays within the one group, and kind 1 visits its channels, so the last one added, 13,
  // comes first.
  EXPECT_EQ(GroupScanRev(sub, 1, Record, 0, &v), 0);
  EXPECT_EQ(v.seen, (std::vector<std::pair<CineItem *, int32_t>>{{z, 13}, {z, 12}}));
  v = Visit();
  // Three members are in reach; stopping at the second must leave z unvisited.
  v.stopAt = 2;
  EXPECT_EQ(GroupScan(top, 0, Record, 1, &v), 42);
  EXPECT_EQ(v.seen.size(), 2u);
  v = Visit();
  EXPECT_EQ(GroupScan(top, 2, Record, 1, &v), 0);
  EXPECT_TRUE(v.seen.empty());
}

TEST_F(GroupTest, TypesAreSetOnceAndRenderGroupsGetStates) {
  CinePackage *uistate = CinePackageFind("uistate");
  ASSERT_NE(uistate, nullptr);
  // For each type number, the tag text that is stored and whether the group gets the "uistate"
  // package. Numbers without a tag, here 0 and 9, are accepted by GroupSetType but leave the group
  // untyped, and an untyped group has states too.
  struct Row {
    int32_t type;
    const char *tag;
    int32_t states;
  } rows[] = {{1, "assembly", 1}, {2, "actor", 1},   {3, "render", 1}, {4, "keyset", 0},
              {5, "chanset", 0},  {6, "preset", 0},  {7, "shader", 0}, {0, nullptr, 1},
              {9, nullptr, 1}};
  for (const Row &row : rows) {
    CineItem *g = Group();
    EXPECT_EQ(Do([&] { return GroupSetType(g, row.type); }), 1);
    EXPECT_STREQ(CineItemGetTag(g, 0x47545950u), row.tag) << row.type;
    EXPECT_EQ(GroupType(g), row.tag ? row.type : 0);
    EXPECT_EQ(CineItemTestPackage(g, uistate) != 0, row.states == 1) << row.type;
    EXPECT_EQ(GroupIsAssembly(g), row.type == 1);
    // Only a stored tag locks the type, so the second GroupSetType is tried on the tagged rows
    // alone. It is refused even in the row whose type is already 4.
    if (row.tag) {
      EXPECT_EQ(GroupTagType(row.tag), row.type);
      EXPECT_STREQ(GroupTypeTag(row.type), row.tag);
      EXPECT_EQ(Do([&] { return GroupSetType(g, 4); }), 0);  // set once
      EXPECT_EQ(GroupType(g), row.type);
    }
  }
  CineItem *g = Group();
  // Writes the tag directly, past GroupSetType, to get a text that matches no type. GroupType then
  // reports 0, as for an untyped group, while GroupTagType tells the unknown text apart with -1.
  Do([&] { return CineItemSetTag(g, 0x47545950u, "other"); });
  EXPECT_EQ(GroupType(g), 0);
  EXPECT_EQ(GroupTagType("other"), -1);
  EXPECT_EQ(GroupTypeTag(8), nullptr);
  EXPECT_EQ(GroupVerifyType(7), 1);
  EXPECT_EQ(GroupVerifyType(8), 0);
  EXPECT_EQ(GroupVerifyType(-1), 0);
}

TEST_F(GroupTest, EachGroupTypeHasOneCurrentGroup) {
  CineItem *r1 = Group(), *r2 = Group(), *actor = Group(), *plain = Make(other);
  Do([&] { return GroupSetType(r1, 3) + GroupSetType(r2, 3) + GroupSetType(actor, 2); });
  // Making a plain item current does nothing, so r1 must stay the current render group.
  EXPECT_EQ(Do([&] { GroupSetCurrent(r1); GroupSetCurrent(plain); return 0; }), 0);
  EXPECT_EQ(GroupCurrentOfType(scene, 3), r1);
  // r2 takes the place of r1 because both have type 3, while actor has a type of its own. Setting
  // actor twice must not add a second link, hence the two links counted below: r2 and actor.
  Do([&] { GroupSetCurrent(r2); GroupSetCurrent(actor); GroupSetCurrent(actor); return 0; });
  EXPECT_EQ(GroupCurrentOfType(scene, 3), r2);
  EXPECT_EQ(GroupCurrentOfType(scene, 2), actor);
  EXPECT_EQ(HyGraphFwdCount(GroupCurrentGraph(scene), sceneItem), 2);
  Do([&] { GroupClearCurrentOfType(scene, 3); return 0; });
  EXPECT_EQ(GroupCurrentOfType(scene, 3), nullptr);
  EXPECT_EQ(GroupCurrentOfType(scene, 2), actor);
  EXPECT_EQ(GroupCurrentOfType(nullptr, 2), nullptr);
  Ord list = {nullptr, 0, 0};
  EXPECT_EQ(Catch([&] { EXPECT_EQ(GroupsOfType(scene, 3, &list), 2); }), 0);
  ASSERT_EQ(list.count, 2u);
  EXPECT_EQ(list.elements[0], r1);
  EXPECT_EQ(list.elements[1], r2);
  OrdFree(&list);
  // The list may be null when only the count is wanted. The three groups all have a type, so none
  // is counted under 0.
  EXPECT_EQ(GroupsOfType(scene, 0, nullptr), 0);  // plain is no group
}

TEST_F(GroupTest, StateComesFromTheGroupWhoseRootIsFirstUnderTheSceneItem) {
  CineItem *first = Group(), *second = Group(), *inner = Group(), *item = Make(other);
  Parent(inner, second);
  Do([&] { return GroupSetType(first, 3) + GroupSetType(second, 3) + GroupSetType(inner, 4); });
  ASSERT_EQ(TopLevel(), (Items{first, second}));
  // item is in inner (no states) first, then in first; inner climbs to second.
  Do([&] { return GroupAddItem(inner, item) + GroupAddItem(first, item); });
  CinePackage *uistate = CinePackageFind("uistate");
  CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
  // A state is a channel of the "uistate" package: its index is the package's start index on that
  // group plus the state number. It therefore works only for groups that have the package, which
  // inner, of type 4, does not.
  auto setState = [&](CineItem *g, int32_t state, int32_t value) {
    Do([&] {
      return CineActionSetConstantInt(setup, g, CineItemPackageStartIndex(g, uistate) + state,
                                      value);
    });
  };
  // item is not a member of second. The lookup reaches second only by climbing from inner, and
  // first, though ranked higher, has no value yet and is passed over.
  setState(second, 1, 2);
  CineEval *eval = nullptr;
  ASSERT_EQ(Catch([&] {
              eval = CineEvalCreate(scene);
              CineEvalSetAction(eval, setup);
            }),
            0);
  int32_t out = -1;
  EXPECT_EQ(GroupFindState(eval, item, 1, &out), second);  // the only one set
  EXPECT_EQ(out, 2);
  // Written after the evaluation was created; the next lookup must see the new value and not keep
  // the earlier answer.
  setState(first, 1, 1);
  EXPECT_EQ(GroupFindState(eval, item, 1, &out), first);  // root ranked first
  EXPECT_EQ(out, 1);
  EXPECT_EQ(GroupState(eval, second, 1), 2);
  // Reading one group's state directly does not climb to its parent: inner gives 0 although
  // second, above it, holds 2.
  EXPECT_EQ(GroupState(eval, inner, 1), 0);
  // Reordering the roots under the scene item changes the winner.
  Do([&] { return HyGraphSetLink(GroupGraph(scene), sceneItem, 0, second, -1); });
  EXPECT_EQ(GroupFindState(eval, item, 1, &out), second);
  // A value no state has, to show that a lookup without a result leaves the output alone.
  out = -5;
  EXPECT_EQ(GroupFindState(eval, item, 3, &out), nullptr);
  EXPECT_EQ(out, -5);
  // Channel states look through the groups holding the channel.
  CineItem *loc = Make(ILOC_TYPE_LOCATOR);
  Do([&] { return GroupAddChannel(first, loc, 12); });
  EXPECT_EQ(GroupFindChannelState(eval, loc, 12, 1, &out), first);
  EXPECT_EQ(GroupFindChannelState(eval, loc, 13, 1, &out), nullptr);
  CineEvalDestroy(eval);
}

TEST_F(GroupTest, TopLevelGroupsStayUnderTheSceneItem) {
  CineItem *g = Group(), *h = Group(), *plain = Make(other);
  EXPECT_EQ(TopLevel(), (Items{g, h}));
  // Gaining a parent takes h out of the scene item's links, and losing it later puts h back at the
  // end, after g.
  Parent(h, g);
  EXPECT_EQ(TopLevel(), (Items{g}));
  EXPECT_EQ(CineItemParent(h), g);
  Parent(g, plain);  // groups are parented only to groups
  EXPECT_EQ(CineItemParent(g), nullptr);
  EXPECT_EQ(TopLevel(), (Items{g}));
  Parent(h, nullptr);
  EXPECT_EQ(TopLevel(), (Items{g, h}));
  // Undo brings the parent back without the upkeep fighting it.
  EXPECT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(CineItemParent(h), g);
}

TEST_F(GroupTest, ALoadedTopLevelGroupGoesUnderTheSceneItem) {
  CineItem *g = Group();
  HyGraph *hg = GroupGraph(scene);
  // Takes the link away by hand to get a parentless group that the scene item does not know, the
  // condition the notification has to repair.
  Do([&] { return HyGraphDeleteLink(hg, sceneItem, g, nullptr); });
  ASSERT_EQ(TopLevel(), Items{});
  // The scene-loaded notification of the "group" package, as loading sends it.
  XObject inst = CineItemPackageObject(g, CinePackageFind("group"));
  ASSERT_NE(inst, nullptr);
  EXPECT_EQ(InBlock([&] { ((const CinePackageInstMethods *)inst->methods)->BatchEnd(inst); }), 0);
  EXPECT_EQ(TopLevel(), (Items{g}));
  EXPECT_EQ(InBlock([&] { ((const CinePackageInstMethods *)inst->methods)->BatchEnd(inst); }), 0);
  EXPECT_EQ(TopLevel(), (Items{g}));  // linked once
}

// Type 1 is an assembly, and duplicating with 1 makes an instance whose source is the original.
// The instance starts empty, while the original must keep its own member.
TEST_F(GroupTest, ANewInstanceOfAnAssemblyHasNoMembers) {
  CineItem *assembly = Group(), *member = Make(other), *copy = nullptr;
  Do([&] { return GroupSetType(assembly, 1) + GroupAddItem(assembly, member); });
  Do([&] { return GroupAddChannel(assembly, member, 0) * 0; });
  EXPECT_EQ(InBlock([&] { copy = CineItemDuplicate(assembly, 1); }), 0);
  ASSERT_NE(copy, nullptr);
  ASSERT_EQ(CineItemSource(copy), assembly);
  EXPECT_EQ(GroupMemberCount(copy, 0), 0);
  EXPECT_EQ(GroupMemberCount(copy, 1), 0);
  EXPECT_EQ(GroupMemberCount(assembly, 0), 1);
}

// A visitor object over a plain record: counts the members it sees.
struct Visitor {
  // Must stay the first field: the test passes the address of a Visitor as an XObject, and
  // VisitorEvaluate casts it back.
  XObjectPair pair;
  XObject enumerator;
  int calls;
  // The call number at which to end the walk. Calls count from 1, so 0 never matches and the walk
  // runs to its end.
  int stopAt;
  std::vector<std::pair<int32_t, int32_t>> seen;  // (type, channel)
};

// Called once for each member. It gets only itself as argument, so it asks the enumerator for the
// current member. Channel hands out a counted item object, which has to be released here.
KxResult VisitorEvaluate(XObject self) {
  Visitor *v = (Visitor *)self;
  const GroupEnumMethods *m = (const GroupEnumMethods *)v->enumerator->methods;
  XObject item = nullptr;
  int32_t channel = -9;
  EXPECT_EQ(m->Channel(v->enumerator, &item, &channel), 0);
  EXPECT_NE(item, nullptr);
  XObjectRelease(item);
  v->seen.push_back({m->Type(v->enumerator), channel});
  return ++v->calls == v->stopAt ? 7 : 0;
}

// Answers every interface request with the same object and counts nothing: the visitor lives on
// the test's stack, so no release may ever free it, and VisitorRef reports a constant 1.
KxResult VisitorQuery(XObject self, const GUID *iid, XObject *out) {
  (void)iid;
  *out = self;
  return 0;
}
int32_t VisitorRef(XObject) { return 1; }
// The enumerator calls by position, so the order is fixed: query, the two reference methods, then
// evaluate in slot 3.
XCOMMethod gVisitorMethods[] = {(XCOMMethod)VisitorQuery, (XCOMMethod)VisitorRef,
                                (XCOMMethod)VisitorRef, (XCOMMethod)VisitorEvaluate};

TEST_F(GroupTest, EnumeratorObjectsVisitItemsThenChannels) {
  CineItem *g = Group(), *a = Make(other), *loc = Make(ILOC_TYPE_LOCATOR);
  Do([&] { return GroupAddItem(g, a) + GroupAddItem(g, loc) + GroupAddChannel(g, loc, 14); });
  XObject object = CineItemInterface(g, GUIDLookup(GROUP_ITEM_IID_TEXT));
  ASSERT_NE(object, nullptr);
  XObject e = nullptr;
  ASSERT_EQ(((const GroupItemMethods *)object->methods)->Enumerator(object, &e), 0);
  ASSERT_NE(e, nullptr);
  const GroupEnumMethods *m = (const GroupEnumMethods *)e->methods;
  Visitor v = {{gVisitorMethods, nullptr}, e, 0, 0, {}};
  // The last argument is a mask: 1 for items, 2 for channels, 3 for both. The visitor sees the
  // same numbers as the member's type.
  EXPECT_EQ(m->Enumerate(e, (XObject)&v, 3), 0);
  EXPECT_EQ(v.seen, (std::vector<std::pair<int32_t, int32_t>>{{1, -1}, {1, -1}, {2, 14}}));
  v.seen.clear();
  v.calls = 0;
  v.stopAt = 2;  // a result ends the walk before the channels
  // The visitor's 7 ends the walk but is not passed on: Enumerate still returns 0, unlike
  // GroupScan, which returns the callback's result.
  EXPECT_EQ(m->Enumerate(e, (XObject)&v, 3), 0);
  EXPECT_EQ(v.seen.size(), 2u);
  v.seen.clear();
  v.stopAt = 0;
  EXPECT_EQ(m->Enumerate(e, (XObject)&v, 2), 0);
  EXPECT_EQ(v.seen, (std::vector<std::pair<int32_t, int32_t>>{{2, 14}}));
  EXPECT_LT(m->Enumerate(e, nullptr, 3), 0);
  XObjectRelease(e);
  XObjectRelease(object);
}

// Not a GroupTest: the start-up itself is under test.
class GroupStartTest : public SceneTest {};

// Drops the result, so the fault run reports a failed start through its code alone.
void StartGroups(void *) { GroupStartup(); }

TEST_F(GroupStartTest, AFailedFirstStartIsRetried) {
  // With a budget of 0 the start fails at its first allocation. The next start has to do the whole
  // work again rather than take the unit for started, so the types and the scene's graph are
  // checked after it.
  FaultRun run = RunWithAllocationBudget(StartGroups, nullptr, 0);
  EXPECT_LT(run.code, 0);
  ASSERT_EQ(GroupStartup(), 1);
  Settle();
  EXPECT_GT(CineTypeCount(), 0);
  EXPECT_STREQ(CineTypeName(1), "group");
  EXPECT_STREQ(CineTypeName(ILOC_TYPE_LOCATOR), "locator");
  Cinema *scene = nullptr;
  ASSERT_EQ(InBlock([&] { scene = CinemaCreate(0); }), 0);
  EXPECT_NE(GroupItemGraph(scene), nullptr);
  EXPECT_EQ(GroupStartup(), 1);  // counted: one more stop
  GroupShutdown();
  GroupShutdown();
}

// Who takes part in a render.  A plain item: only a group's render state 2 leaves it out.  A
// locator: hidden is out; then its own "render" state decides when set, else a group's render
// state, else its drawing state's hidden bit.
TEST_F(GroupTest, RenderVisibilityOfItemsAndLocators) {
  struct Case {
    bool locator, hidden;
    // In both fields 1 keeps the item in the render and 2 leaves it out. In the row with own 1 and
    // group 2 the locator is visible, because its own state is asked first.
    int32_t own, group;  // "render" channel and the group's render state (0: not set)
    bool drawnHidden;
    int32_t visible;
  } cases[] = {
      {false, false, 0, 0, false, 1}, {false, false, 0, 2, false, 0},
      {false, false, 0, 1, false, 1}, {false, true, 0, 0, false, 1},  // hiding is the locators'
      {true, false, 0, 0, false, 1},  {true, true, 1, 1, false, 0},
      {true, false, 1, 2, false, 1},  {true, false, 2, 1, false, 0},
      {true, false, 0, 2, false, 0},  {true, false, 0, 1, true, 1},
      {true, false, 0, 0, true, 0},   {true, false, 1, 0, true, 1},
  };
  CinePackage *uistate = CinePackageFind("uistate");
  ASSERT_NE(uistate, nullptr);
  CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
  // Each case makes its own group and item in the same scene, so what earlier cases wrote to the
  // setup action does not reach it.
  for (const Case &k : cases) {
    SCOPED_TRACE(::testing::Message() << k.locator << k.hidden << k.own << k.group << k.drawnHidden);
    CineItem *g = Group(), *item = Make(k.locator ? ILOC_TYPE_LOCATOR : other);
    ASSERT_TRUE(g && item);
    Do([&] { return GroupSetType(g, 3) + GroupAddItem(g, item); });  // render groups have states
    // 0 means the state is never written, which is what lets the decision pass on to the next
    // source.
    if (k.group)
      Do([&] {
        return CineActionSetConstantInt(setup, g, CineItemPackageStartIndex(g, uistate) + 1, k.group);
      });
    if (k.own)
      Do([&] {
        // The channel is looked up by name on the item, and only the locator rows set it.
        return CineActionSetConstantInt(setup, item, CineItemLookupChannel(item, "render"), k.own);
      });
    if (k.drawnHidden)
      Do([&] {
        ILocGLState *s = (ILocGLState *)CineActionWriteCustom(setup, item, ILOC_CHAN_GLSTATE);
        // Adds the hidden bit and leaves the other flags of the drawing state as they are. Without
        // a writable state nothing is set, and the visibility check then fails for the rows that
        // count on the bit.
        if (s)
          s->flags |= ILOC_GLSTATE_HIDDEN;
        return s != nullptr;
      });
    if (k.hidden)
      Do([&] {
        CineItemSetHidden(item, 1);
        return 1;
      });
    CineEval *eval = nullptr;
    ASSERT_EQ(Catch([&] {
                eval = CineEvalCreate(scene);
                CineEvalSetAction(eval, setup);
              }),
              0);
    EXPECT_EQ(RenderTestItemVisibility(eval, item), k.visible);
    CineEvalDestroy(eval);
  }
  EXPECT_EQ(RenderTestItemVisibility(nullptr, nullptr), 0);
}

}  // namespace
