// Channel links: the link queries, the type-compatibility table of
// ChannelLinkEnable and ChannelLinkMatchTypes, transfers between items, and
// what the scene listener does when links change or items go.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/hygraph.h>

#include "chanmodtest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartChanModProgram, StopChanModProgram, true);

// The tests mostly link from the base fixture's "item" to "other", which is made after the base
// SetUp because it needs the scene.
class LinksTest : public ChanModTest {
 protected:
  void SetUp() override {
    ChanModTest::SetUp();
    other = NewItem();
    ASSERT_NE(other, nullptr);
  }
  CineItem *other = nullptr;
};

TEST_F(LinksTest, LinksAreOrderedAndQueriedFromBothEnds) {
  CineItem *third = NewItem();
  EXPECT_EQ(Link(item, kF, other, kG), 1);
  EXPECT_EQ(Link(third, kAng, other, kG), 1);
  EXPECT_EQ(Link(item, kF, third, kF), 1);
  EXPECT_EQ(Link(item, kF, other, kG), 0);  // exists
  EXPECT_EQ(Link(item, kF, item, kF), 0);   // itself
  // The answer names a direction and is no count: other.kG has two sources and gives 1, item.kF
  // has two destinations and gives 2, and an unlinked channel gives 0.
  EXPECT_EQ(ChannelLinkTest(other, kG), 1);
  EXPECT_EQ(ChannelLinkTest(item, kF), 2);
  EXPECT_EQ(ChannelLinkTest(third, kF), 1);
  EXPECT_EQ(ChannelLinkTest(item, kG), 0);
  // The last argument picks the side: 1 counts sources, 2 counts destinations, and 0 picks neither
  // and counts nothing.
  EXPECT_EQ(ChannelLinkCount(other, kG, 1), 2);
  EXPECT_EQ(ChannelLinkCount(item, kF, 2), 2);
  EXPECT_EQ(ChannelLinkCount(item, kF, 0), 0);
  // Sources keep the order in which they were linked, so index 1 is "third" and index 2 is past
  // the end. ChannelLinkGetInput below returns the first of them.
  const CineChannelRef *r = ChannelLinkByIndex(other, kG, 1, 1);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->item, third);
  EXPECT_EQ(r->channel, kAng);
  EXPECT_EQ(ChannelLinkByIndex(other, kG, 1, 2), nullptr);
  EXPECT_EQ(ChannelLinkByIndex(other, kG, 0, 0), nullptr);
  r = ChannelLinkGetInput(other, kG);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->item, item);
  EXPECT_EQ(r->channel, kF);
  // With a last argument of 1 the question is about a direct link in the given direction; swapping
  // the ends gives 0.
  EXPECT_EQ(ChannelLinkIsLinked(item, kF, other, kG, 1), 1);
  EXPECT_EQ(ChannelLinkIsLinked(other, kG, item, kF, 1), 0);
  EXPECT_EQ(ChannelLinkIsLinked(item, kF, item, kF, 1), 0);
  EXPECT_EQ(ChannelLinkSetByName(item, "g", other, "nothing"), 0);
  EXPECT_EQ(LinkByName(item, "g", other, "f"), 1);
  EXPECT_EQ(ChannelLinkTest(other, kF), 1);
  EXPECT_EQ(ChannelLinksGraph(item), CinemaGraphHyGraph(CinemaGraphById(scene, 3)));
}

// With a last argument of 0, the link from item.kF to modify.draw is enough for a yes about
// other.kInt, although no link ends at "other". Before that link exists the answer is 0.
TEST_F(LinksTest, IndirectLinkingAsksForAChannelModifyDestination) {
  CineItem *modify = NewItem(CHANMOD_TYPE_MODIFY);
  EXPECT_EQ(ChannelLinkIsLinked(item, kF, other, kG, 0), 0);
  ASSERT_EQ(Link(item, kF, modify, CineItemLookupChannel(modify, "draw")), 1);
  // Whatever B is: A drives a channel-modify item.
  EXPECT_EQ(ChannelLinkIsLinked(item, kF, other, kInt, 0), 1);
  // The answer belongs to the source channel and not to the whole item: kG drives nothing, so it
  // stays 0.
  EXPECT_EQ(ChannelLinkIsLinked(item, kG, other, kInt, 0), 0);
}

// The compatibility table: numeric kinds link directly, texts with texts,
// gradients only with gradients; a channel never with itself.
TEST_F(LinksTest, CompatibilityTable) {
  // "strict" is the expected match with last argument 1, where the kinds must be the same, and
  // "loose" with 0, where numeric kinds mix. Integer to float, for example, is 0 strict and 1
  // loose.
  struct Case {
    int32_t a, b;
    int32_t strict, loose, conversion;
  } cases[] = {
      {kF, kG, 1, 1, 0},        {kInt, kF, 0, 1, 0},     {kF, kBool, 0, 1, 0},
      {kF, kAng, 0, 1, 0},      {kDist, kF, 0, 1, 0},    {kText, kText2, 1, 1, 0},
      {kText, kF, 0, 0, 0},     {kGrad, kF, 0, 0, 0},    {kF, kGrad, 0, 0, 0},
      {kM, kN, 1, 1, 0},        {kM, kF, 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + " -> " + std::to_string(c.b));
    EXPECT_EQ(ChannelLinkMatchTypes(item, c.a, other, c.b, 1), c.strict);
    EXPECT_EQ(ChannelLinkMatchTypes(item, c.a, other, c.b, 0), c.loose);
    EXPECT_EQ(ChannelLinkTestConversion(item, c.a, other, c.b), c.conversion);
    // Enabling follows the loose column: a pair such as float to angle is allowed although it
    // fails the strict match. No links are made in this test, so code 4 can only come from the
    // types.
    EXPECT_EQ(ChannelLinkEnable(item, c.a, other, c.b, 1), c.loose ? 0 : 4);
  }
  EXPECT_EQ(ChannelLinkMatchTypes(item, kGrad, other, kGrad, 0), 1);
  EXPECT_EQ(ChannelLinkTestConversion(item, -1, other, kF), 0);
}

// Code 1 means unusable arguments: a channel with itself, a null item or a negative channel. Code
// 4 means types that do not match. Request 1 gives 3 if the link already exists, and request 0
// gives 2 if it does not. Requests -1 and 2 accept the pair either way.
TEST_F(LinksTest, EnableCodes) {
  // Made before the table runs, because the same request gets a different code for a linked pair
  // (kF to kG) than for an unlinked one (kG to kG).
  ASSERT_EQ(Link(item, kF, other, kG), 1);
  struct Case {
    CineItem *a;
    int32_t ca;
    CineItem *b;
    int32_t cb, request, code;
  } cases[] = {
      {item, kF, item, kF, 1, 1},        {nullptr, kF, other, kG, 1, 1},  {item, -1, other, kG, 1, 1},
      {item, kF, other, -1, 0, 1},       {item, kF, other, kG, 1, 3},     {item, kF, other, kG, 0, 0},
      {item, kF, other, kG, -1, 0},      {item, kF, other, kG, 2, 0},     {item, kG, other, kG, 0, 2},
      {item, kG, other, kG, -1, 0},      {item, kText, other, kG, -1, 4}, {item, kGrad, other, kG, 2, 4},
  };
  for (const Case &c : cases)
    EXPECT_EQ(ChannelLinkEnable(c.a, c.ca, c.b, c.cb, c.request), c.code)
        << c.ca << " -> " << c.cb << " request " << c.request;
}

TEST_F(LinksTest, TransferMovesLinksToTheSameNamedChannels) {
  CineItem *third = NewItem(), *target = NewItem();
  ASSERT_EQ(Link(item, kF, other, kG), 1);
  ASSERT_EQ(Link(third, kInt, other, kF), 1);
  ASSERT_EQ(Link(other, kAng, third, kAng), 1);
  // A second graph, whose links join whole items and not channels. A transfer has to move these
  // links too, which the checks on third and target below confirm.
  HyGraph *mods = CinemaGraphHyGraph(CinemaGraphById(scene, CHANMOD_GRAPH_MODS));
  ASSERT_NE(mods, nullptr);
  ASSERT_EQ(InUndo([&] { ASSERT_EQ(HyGraphAddLink(mods, third, other), 0); }), 0);
  // Starts at a value the transfer is not expected to return, since 0 means nothing dropped and -1
  // a refusal. If the call never ran, the check below would fail.
  int32_t dropped = -2;
  ASSERT_EQ(InUndo([&] { dropped = ChannelLinksTransfer(other, target); }), 0);
  EXPECT_EQ(dropped, 0);
  // The OR is zero only if each of the three channels has lost its links.
  EXPECT_EQ(ChannelLinkTest(other, kG) | ChannelLinkTest(other, kF) | ChannelLinkTest(other, kAng), 0);
  EXPECT_EQ(ChannelLinkIsLinked(item, kF, target, kG, 1), 1);
  EXPECT_EQ(ChannelLinkIsLinked(third, kInt, target, kF, 1), 1);
  EXPECT_EQ(ChannelLinkIsLinked(target, kAng, third, kAng, 1), 1);
  EXPECT_GE(HyGraphFwdTest(mods, third, target), 0);
  EXPECT_EQ(HyGraphRevCount(mods, other), 0);

  // Onto an item without the names "f" and "g": every link of those
  // channels is dropped and counted, and the old channel nodes go.
  CineItem *effect = NewItem(CineLookupType("ceFloat"));
  // Item ends up with three links, and all are dropped: kF to target.kG, left from the first
  // transfer, source.kF to kG, and kG to third.kG. They disappear at the far ends as well, hence
  // the checks on target and source.
  CineItem *source = NewItem();
  ASSERT_EQ(Link(source, kF, item, kG), 1);
  ASSERT_EQ(Link(item, kG, third, kG), 1);
  ASSERT_EQ(InUndo([&] { dropped = ChannelLinksTransfer(item, effect); }), 0);
  EXPECT_EQ(dropped, 3);
  EXPECT_EQ(ChannelLinkTest(item, kG) | ChannelLinkTest(item, kF), 0);
  EXPECT_EQ(ChannelLinkTest(target, kG), 0);
  EXPECT_EQ(ChannelLinkTest(source, kF), 0);

  // Items in different scenes cannot exchange links. The transfer answers -1 and leaves the links
  // of "target" as they were.
  Cinema *elsewhere = nullptr;
  ASSERT_EQ(InUndo([&] { elsewhere = CinemaCreate(0); }), 0);
  CineItem *foreign = NewItem(0, elsewhere);
  EXPECT_EQ(ChannelLinksTransfer(target, foreign), -1);
  EXPECT_EQ(ChannelLinkIsLinked(target, kAng, third, kAng, 1), 1);
  EXPECT_EQ(ChannelLinksTransfer(nullptr, foreign), -1);
}

// Replacing an item (the scene core announces the replaced items while it
// commits the copies) moves the links as a transfer does.
TEST_F(LinksTest, ReplacingAnItemMovesItsLinksToTheReplacement) {
  CineItem *third = NewItem();
  ASSERT_EQ(Link(item, kF, other, kG), 1);
  ASSERT_EQ(Link(other, kAng, third, kAng), 1);
  HyGraph *mods = CinemaGraphHyGraph(CinemaGraphById(scene, CHANMOD_GRAPH_MODS));
  ASSERT_NE(mods, nullptr);
  ASSERT_EQ(InUndo([&] { ASSERT_EQ(HyGraphAddLink(mods, third, other), 0); }), 0);
  CineItem *same = nullptr;
  ASSERT_EQ(InUndo([&] { same = CineItemReplace(other, CineItemType(other)); }), 0);
  ASSERT_NE(same, nullptr);
  // Even a replacement of the same type is a new item, so pointers to the old one have to be
  // exchanged for the returned one.
  ASSERT_NE(same, other);
  EXPECT_EQ(ChannelLinkTest(other, kG) | ChannelLinkTest(other, kAng), 0);
  EXPECT_EQ(ChannelLinkIsLinked(item, kF, same, kG, 1), 1);
  EXPECT_EQ(ChannelLinkIsLinked(same, kAng, third, kAng, 1), 1);
  EXPECT_GE(HyGraphFwdTest(mods, third, same), 0);
  EXPECT_EQ(HyGraphRevCount(mods, other), 0);

  // A replacement without the channel names keeps none of their links.
  CineItem *effect = nullptr;
  ASSERT_EQ(InUndo([&] { effect = CineItemReplace(same, CineLookupType("ceFloat")); }), 0);
  ASSERT_NE(effect, nullptr);
  EXPECT_EQ(ChannelLinkTest(same, kG) | ChannelLinkTest(same, kAng), 0);
  EXPECT_EQ(ChannelLinkTest(item, kF), 0);
  EXPECT_EQ(ChannelLinkTest(third, kAng), 0);
  // The link in the item graph survives where the channel links were lost, because it names no
  // channel that the new type would need to have.
  EXPECT_GE(HyGraphFwdTest(mods, third, effect), 0);
  // Undoing the replacement brings the links back.
  ASSERT_EQ(Catch([] { UndoSysUndo(0); }), 0);
  // One undo step takes back the second replacement only, so the links are on "same" again and not
  // on "other".
  EXPECT_EQ(ChannelLinkIsLinked(item, kF, same, kG, 1), 1);
  EXPECT_EQ(ChannelLinkIsLinked(same, kAng, third, kAng, 1), 1);
}

TEST_F(LinksTest, LinkQueriesByChannelName) {
  CineItem *third = NewItem();
  ASSERT_EQ(Link(item, kM, other, kN), 1);
  ASSERT_EQ(Link(third, kN, other, kN), 1);
  int32_t channel = -1;
  // Index 1 is the second source in linking order. The channel handed back is the one at the far
  // end of the link, not the one that was named.
  EXPECT_EQ(ChannelModInputItem(other, "n", 1, &channel), third);
  EXPECT_EQ(channel, kN);
  EXPECT_EQ(ChannelModInputItem(other, "n", 2, &channel), nullptr);
  EXPECT_EQ(ChannelModInputItem(other, "n", -1, &channel), nullptr);
  EXPECT_EQ(ChannelModInputItem(other, "nothing", 0, &channel), nullptr);
  EXPECT_EQ(ChannelModOutputItem(item, "m", 0, &channel), other);
  EXPECT_EQ(channel, kN);
  const double m[16] = {1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 3, 0, 4, 5, 6, 1};
  SetMatrix(item, kM, m);
  double got[16];
  CineEval *e = At(0.0);
  EXPECT_EQ(ChannelModInputMatrix(e, other, "n", 0, got), 1);
  EXPECT_EQ(std::vector<double>(got, got + 16), std::vector<double>(m, m + 16));
  // The call fails but still fills the output. got[5] held 2.0 from the read before, so finding
  // 1.0 there shows that the matrix was overwritten.
  EXPECT_EQ(ChannelModInputMatrix(e, other, "n", 5, got), 0);
  EXPECT_EQ(got[5], 1.0);  // identity when there is no such source
  CineEvalDestroy(e);
}

struct Heard {
  int added = 0, removed = 0;
  CineItem *lastTarget = nullptr;
};
// Global because OnLink receives no user pointer. The test resets it before making links so that
// it counts from zero.
Heard gHeard;
void OnLink(const CinemaGraphLinkEvent *event, int32_t added) {
  (added ? gHeard.added : gHeard.removed)++;
  gHeard.lastTarget = event->target;
}

// The listener tells a channel-modify item's type of links added and
// removed at it; links between ordinary items reach no type.
TEST_F(LinksTest, LinkChangesReachTheChannelModifyType) {
  // The entries are positional, and the link callback is the fifth of ten.
  static const ChannelModCallbacks heard = {nullptr, nullptr, nullptr, nullptr, OnLink,
                                            nullptr, nullptr, nullptr, nullptr, nullptr};
  ASSERT_EQ(Catch([] { ChannelModDefineType(CHANMOD_TYPE_MODIFY, &heard, "chanModify"); }), 0);
  gHeard = Heard();
  CineItem *m1 = NewItem(CHANMOD_TYPE_MODIFY), *m2 = NewItem(CHANMOD_TYPE_MODIFY);
  int32_t draw = CineItemLookupChannel(m1, "draw"), enable = CineItemLookupChannel(m1, "enable");
  ASSERT_EQ(Link(item, kF, other, kG), 1);
  EXPECT_EQ(gHeard.added + gHeard.removed, 0);
  ASSERT_EQ(Link(item, kF, m1, draw), 1);
  ASSERT_EQ(Link(m1, enable, m2, draw), 1);
  // Two links touched a channel-modify item. The second has one at both ends and is still reported
  // once, with the destination as its target.
  EXPECT_EQ(gHeard.added, 2);
  EXPECT_EQ(gHeard.lastTarget, m2);
  ChanModKeyForTest a{m1, enable, 0}, b{m2, draw, 0}, c{item, kF, 0}, d{other, kG, 0};
  ASSERT_EQ(InUndo([&] { ASSERT_EQ(HyGraphDeleteLink(ChannelLinksGraph(m1), &a, &b, nullptr), 0); }), 0);
  EXPECT_EQ(gHeard.removed, 1);
  // This link joins two ordinary items, so removing it must leave both counters where they were.
  ASSERT_EQ(InUndo([&] { ASSERT_EQ(HyGraphDeleteLink(ChannelLinksGraph(item), &c, &d, nullptr), 0); }), 0);
  EXPECT_EQ(gHeard.removed, 1);
  EXPECT_EQ(gHeard.added, 2);
}

}  // namespace
