// Transform stacks: standard transforms and their placement, pivots and
// their inverses, roles, moves, instances, and the channel names of the
// older locator layout.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbcapture.h"
#include "xfrmtest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

// Fixture that adds a view of a stack by standard kind, which shows placement more directly than
// item types do.
class XfrmStackTest : public XfrmTest {
 protected:
  // In these tests 0 is scale, 1 rotation, 2 position, 3 pivot, 4 pivot compensation, 6 pivot
  // rotation and 7 its compensation. Pivot inverses, shears and plain transforms show up as -1.
  std::vector<XfrmStdKind> Kinds(CineItem *owner) {
    std::vector<XfrmStdKind> out;
    for (CineItem *x : Stack(owner))
      out.push_back(XfrmStdTransformType(x));
    return out;
  }
};

TEST_F(XfrmStackTest, ScaleRotationAndPositionEndInThatOrderWhateverTheOrderOfAdding) {
  std::vector<XfrmStdKind> order = {XFRM_STD_SCALE, XFRM_STD_ROTATION, XFRM_STD_TRANSLATION};
  // next_permutation runs through all orders only when it starts from the sorted one; the count of
  // 6 at the end confirms that none was skipped.
  std::sort(order.begin(), order.end());
  int permutations = 0;
  do {
    // A new locator per round, since a kind that is already present would be handed back and not
    // placed again.
    CineItem *loc = NewLocator();
    for (XfrmStdKind k : order)
      ASSERT_NE(Add(loc, k), nullptr);
    std::vector<CineItem *> stack = Stack(loc);
    ASSERT_EQ(stack.size(), 3u);
    EXPECT_EQ(CineItemType(stack[0]), XFRM_TYPE_SCALE);
    EXPECT_EQ(CineItemType(stack[1]), XFRM_TYPE_ROTATION);
    EXPECT_EQ(CineItemType(stack[2]), XFRM_TYPE_TRANSLATION);
    for (CineItem *x : stack) {
      EXPECT_EQ(XfrmRootItem(x), loc);
      EXPECT_EQ(XfrmIsStdTransform(x), 1);
      // Scale, rotation and position all report 10 here, so this number marks a standard transform
      // but does not tell which one.
      EXPECT_EQ(XfrmTransformType(x), 10);
    }
    EXPECT_EQ(XfrmGetFirstTransform(loc), stack[0]);
    EXPECT_EQ(XfrmGetLastTransform(loc), stack[2]);
    permutations++;
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_EQ(permutations, 6);
}

TEST_F(XfrmStackTest, PivotsShearsAndPivotRotationsArePlacedByTheirRules) {
  CineItem *loc = NewLocator();
  for (XfrmStdKind k : {XFRM_STD_SCALE, XFRM_STD_ROTATION, XFRM_STD_TRANSLATION})
    Add(loc, k);
  CineItem *pivot = Add(loc, XFRM_STD_PIVOT);
  ASSERT_NE(pivot, nullptr);
  // The pivot goes to the end and its inverse to the front, so that scale, rotation and position
  // all lie between the two.
  EXPECT_EQ(Kinds(loc), (std::vector<XfrmStdKind>{-1, 0, 1, 2, 3}));
  CineItem *inverse = Stack(loc)[0];
  EXPECT_EQ(CineItemType(inverse), XFRM_TYPE_TRANSFORM);
  EXPECT_EQ(XfrmTransformType(inverse), 10);  // role 4
  EXPECT_EQ(XfrmGetInverseTransformItem(pivot), inverse);
  EXPECT_EQ(XfrmGetPivotFromInverse(inverse), pivot);
  EXPECT_EQ(XfrmIsPivot(pivot), 1);
  EXPECT_EQ(XfrmIsPivotInverse(pivot), 0);
  EXPECT_EQ(XfrmIsPivotInverse(inverse), 1);
  // The relation is one-way: a pivot has an inverse, but asking an inverse for its own gives null.
  EXPECT_EQ(XfrmGetInverseTransformItem(inverse), nullptr);

  // A shear goes right after the scale; it has role 1 but no kind of its own.
  CineItem *shear = Add(loc, XFRM_STD_SHEAR);
  ASSERT_NE(shear, nullptr);
  // Index 2, because the pivot inverse holds 0 and the scale 1.
  EXPECT_EQ(Stack(loc)[2], shear);
  // A shear has no kind to report although it is standard and can be looked up as XFRM_STD_SHEAR.
  // Code that takes -1 to mean a plain transform would misjudge it.
  EXPECT_EQ(XfrmStdTransformType(shear), -1);
  EXPECT_EQ(XfrmIsStdTransform(shear), 1);
  EXPECT_EQ(XfrmGetStdTransform(loc, XFRM_STD_SHEAR, 0), shear);

  // A pivot rotation with its inverse around the rotation; compensations follow.
  CineItem *pivRot = Add(loc, XFRM_STD_PIVOTROT);
  CineItem *pivRotComp = Add(loc, XFRM_STD_PIVOTROTCOMP);
  CineItem *pivComp = Add(loc, XFRM_STD_PIVOTCOMP);
  // In words: pivot inverse, scale, shear, pivot rotation inverse, rotation, pivot rotation, its
  // compensation, position, pivot, pivot compensation.
  EXPECT_EQ(Kinds(loc), (std::vector<XfrmStdKind>{-1, 0, -1, -1, 1, 6, 7, 2, 3, 4}));
  std::vector<CineItem *> stack = Stack(loc);
  EXPECT_EQ(stack[5], pivRot);
  EXPECT_EQ(stack[6], pivRotComp);
  EXPECT_EQ(stack[9], pivComp);
  EXPECT_EQ(XfrmGetInverseTransformItem(pivRot), stack[3]);
  // The last argument picks the end to search from. Rotations sit at 4, 5 and 6, so 1 finds the
  // one at 4 and 0 the one at 6.
  EXPECT_EQ(XfrmFindTransformOfType(loc, XFRM_TYPE_ROTATION, 1), stack[4]);
  EXPECT_EQ(XfrmFindTransformOfType(loc, XFRM_TYPE_ROTATION, 0), pivRotComp);
  EXPECT_EQ(XfrmFindTransformOfType(loc, XFRM_TYPE_TRANSFORM, 1), stack[0]);

  // Lookups by name, exactly as spelled.
  EXPECT_EQ(XfrmGetStdTransformByName(loc, "pivotComp"), pivComp);
  EXPECT_EQ(XfrmGetStdTransformByName(loc, "pivotRotation"), pivRot);
  EXPECT_EQ(XfrmGetStdTransformByName(loc, "Pivot"), nullptr);
  EXPECT_EQ(XfrmGetStdTransformByName(loc, nullptr), nullptr);
}

TEST_F(XfrmStackTest, PrerequisitesAndKindsOutOfRange) {
  CineItem *loc = NewLocator();
  DbCapture capture(1);
  // A shear needs a scale; kind 8 never exists.
  EXPECT_EQ(Add(loc, XFRM_STD_SHEAR), nullptr);
  EXPECT_TRUE(capture.contains("#[fail] <iloc>:")) << capture.text();
  EXPECT_TRUE(capture.contains("XfrmAddStdTransform:  Failed to create standard transform"));
  // Both compensations are refused as well while the stack lacks the pivot or pivot rotation they
  // belong to.
  EXPECT_EQ(Add(loc, XFRM_STD_PIVOTCOMP), nullptr);
  EXPECT_EQ(Add(loc, XFRM_STD_PIVOTROTCOMP), nullptr);
  capture.clear();
  // Starts as a non-null marker that is never dereferenced, so the null checked below must come
  // from the call.
  CineItem *x = reinterpret_cast<CineItem *>(1);
  // The last argument asks for a missing transform to be created; with 0, as further down, the
  // call just looks.
  ASSERT_EQ(InBlock([&] { x = XfrmGetStdTransform(loc, 8, 1); }), 0);
  EXPECT_EQ(x, nullptr);
  EXPECT_TRUE(capture.contains("Failed to create standard transform"));
  EXPECT_EQ(XfrmGetStdTransform(loc, 8, 0), nullptr);
  EXPECT_EQ(XfrmRemStdTransform(loc, 8), 0);
  EXPECT_TRUE(Stack(loc).empty());

  // A pivot on an empty stack brings a standard rotation first.
  CineItem *pivot = Add(loc, XFRM_STD_PIVOT);
  ASSERT_NE(pivot, nullptr);
  // The order is pivot inverse, rotation, pivot; neither a scale nor a position is added.
  EXPECT_EQ(Kinds(loc), (std::vector<XfrmStdKind>{-1, 1, 3}));
  // Asking again gives the same transform with the line.
  capture.clear();
  EXPECT_EQ(Add(loc, XFRM_STD_PIVOT), pivot);
  EXPECT_TRUE(capture.contains("Standard transform already assigned"));
  // Asking for creation is harmless when the kind exists: the present transform comes back and no
  // second one is made.
  EXPECT_EQ(XfrmGetStdTransform(loc, XFRM_STD_PIVOT, 1), pivot);

  // Removing it (its inverse goes along) and removing what is missing.
  int32_t removed = 0;
  ASSERT_EQ(InBlock([&] { removed = XfrmRemStdTransform(loc, XFRM_STD_PIVOT); }), 0);
  EXPECT_EQ(removed, 1);
  // The rotation that came along with the pivot stays behind; just the pivot and its inverse go.
  EXPECT_EQ(Kinds(loc), (std::vector<XfrmStdKind>{1}));
  ASSERT_EQ(InBlock([&] { removed = XfrmRemStdTransform(loc, XFRM_STD_PIVOT); }), 0);
  EXPECT_EQ(removed, 0);
}

TEST_F(XfrmStackTest, RolesMovesAndPlainTransforms) {
  CineItem *loc = NewLocator();
  CineItem *pos = Add(loc, XFRM_STD_TRANSLATION);
  CineItem *rot = Add(loc, XFRM_STD_ROTATION);
  int32_t result = 0;
  ASSERT_EQ(InBlock([&] { result = XfrmSetTransformType(pos, 12); }), 0);
  // A standard position does not accept role 12: the call answers with 10, and the item remains a
  // standard transform.
  EXPECT_EQ(result, 10);
  EXPECT_EQ(XfrmIsStdTransform(pos), 1);

  DbCapture capture(1);
  CineItem *plain = nullptr;
  // An unknown type gives null and a message but does not make the enclosing block fail.
  ASSERT_EQ(InBlock([&] { plain = XfrmAddTransformItem(loc, 9999); }), 0);
  EXPECT_EQ(plain, nullptr);
  EXPECT_TRUE(capture.contains("XfrmAddTransformItem:  Unable to create transform item, unknown type"));
  ASSERT_EQ(InBlock([&] { plain = XfrmAddTransformItem(loc, XFRM_TYPE_SCALE); }), 0);
  ASSERT_NE(plain, nullptr);
  // A plain transform goes to the end whatever its type, while a standard scale would have gone
  // ahead of the rotation.
  EXPECT_EQ(Stack(loc), (std::vector<CineItem *>{rot, pos, plain}));
  EXPECT_EQ(XfrmTransformType(plain), 0);
  EXPECT_EQ(XfrmStdTransformType(plain), -1);
  // Not a standard scale: its role is 0.
  EXPECT_EQ(XfrmGetStdTransform(loc, XFRM_STD_SCALE, 0), nullptr);
  // On a plain transform a role is accepted, answered with 1 and read back unchanged.
  ASSERT_EQ(InBlock([&] { result = XfrmSetTransformType(plain, 21); }), 0);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(XfrmTransformType(plain), 21);
  EXPECT_EQ(XfrmTransformType(nullptr), 0);

  // Moves within the stack and their refusals.
  ASSERT_EQ(InBlock([&] { result = XfrmMoveRelative(plain, rot, 0); }), 0);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(Stack(loc), (std::vector<CineItem *>{plain, rot, pos}));
  ASSERT_EQ(InBlock([&] { result = XfrmMoveRelative(plain, pos, 1); }), 0);
  EXPECT_EQ(Stack(loc), (std::vector<CineItem *>{rot, pos, plain}));
  // A transform cannot be its own target, and a locator is no target either, as it is not part of
  // a stack. Both calls return 0 and leave the order alone.
  ASSERT_EQ(InBlock([&] { result = XfrmMoveRelative(plain, plain, 0); }), 0);
  EXPECT_EQ(result, 0);
  ASSERT_EQ(InBlock([&] { result = XfrmMoveRelative(plain, loc, 0); }), 0);
  EXPECT_EQ(result, 0);
  // A transform of another owner moves over; one without an owner is no target.
  CineItem *other = NewLocator();
  CineItem *otherPos = Add(other, XFRM_STD_TRANSLATION);
  ASSERT_EQ(InBlock([&] { result = XfrmMoveRelative(otherPos, rot, 1); }), 0);
  EXPECT_EQ(result, 1);
  // The item leaves its old stack in the same move, so it has one owner at any time and
  // XfrmRootItem gives the new one.
  EXPECT_EQ(Stack(loc), (std::vector<CineItem *>{rot, otherPos, pos, plain}));
  EXPECT_TRUE(Stack(other).empty());
  EXPECT_EQ(XfrmRootItem(otherPos), loc);
  // Undo takes the move back.
  UndoSysUndo(0);
  // One undo restores both stacks, since taking the transform out and putting it in were a single
  // block.
  EXPECT_EQ(Stack(loc), (std::vector<CineItem *>{rot, pos, plain}));
  EXPECT_EQ(Stack(other), (std::vector<CineItem *>{otherPos}));
  CineItem *loose = nullptr;
  ASSERT_EQ(InBlock([&] { loose = CineItemCreate(scene, XFRM_TYPE_ROTATION); }), 0);
  capture.clear();
  ASSERT_EQ(InBlock([&] { result = XfrmMoveRelative(pos, loose, 0); }), 0);
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(capture.contains("XfrmMoveRelative:  Error - core transform not found"));
  EXPECT_EQ(XfrmRootItem(loose), nullptr);
  // A locator has no root, just like a transform without an owner; the next check is the reverse
  // case, a transform that has no stack of its own.
  EXPECT_EQ(XfrmRootItem(loc), nullptr);
  EXPECT_EQ(XfrmGetFirstTransform(rot), nullptr);
}

TEST_F(XfrmStackTest, InstancesAndSourcesReceiveTheKindTogether) {
  CineItem *source = NewLocator();
  CineItem *instance = NewLocator();
  CineItem *second = NewLocator();
  // Both instances are tied to the source while all three stacks are still empty, so whatever
  // appears later comes from the Add calls below.
  ASSERT_EQ(InBlock([&] {
              CineItemSetSource(instance, source);
              CineItemSetSource(second, source);
            }),
            0);
  // The kind is asked for on one instance, but the source and the other instance receive it too.
  // Both instance rotations take the source's rotation as their source, not each other.
  CineItem *rot = Add(instance, XFRM_STD_ROTATION);
  ASSERT_NE(rot, nullptr);
  CineItem *sourceRot = XfrmGetStdTransform(source, XFRM_STD_ROTATION, 0);
  ASSERT_NE(sourceRot, nullptr);
  EXPECT_NE(sourceRot, rot);
  EXPECT_EQ(CineItemSource(rot), sourceRot);
  CineItem *secondRot = XfrmGetStdTransform(second, XFRM_STD_ROTATION, 0);
  ASSERT_NE(secondRot, nullptr);
  EXPECT_EQ(CineItemSource(secondRot), sourceRot);

  // From the source on, every instance gets one.
  CineItem *pos = Add(source, XFRM_STD_TRANSLATION);
  for (CineItem *i : {instance, second}) {
    CineItem *x = XfrmGetStdTransform(i, XFRM_STD_TRANSLATION, 0);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(CineItemSource(x), pos);
    // One rotation from the first Add and one position from the second; passing the kind along
    // creates no duplicates.
    EXPECT_EQ(Stack(i).size(), 2u);
  }
  // The source's own transform ends the chain, even though the others were made along with it.
  EXPECT_EQ(CineItemSource(pos), nullptr);
}

TEST_F(XfrmStackTest, ChannelNamesOfTheOlderLayout) {
  CineItem *loc = NewLocator();
  CineItem *rot = Add(loc, XFRM_STD_ROTATION);
  CineItem *pos = Add(loc, XFRM_STD_TRANSLATION);
  Add(loc, XFRM_STD_PIVOT);
  CineItem *pivComp = Add(loc, XFRM_STD_PIVOTCOMP);
  // Channels 2, 3 and 4 are X, Y and Z, and 5 is the rotation order, which wins over a suffix as
  // in "rotOrder.X". Item, channel and kind are answered separately: "scl.Z" names a known kind
  // that this stack lacks, so item is null but channel 4 and kind 0 are set, while "pos.W" finds
  // the item and leaves the channel alone.
  struct Case {
    const char *name;
    CineItem *want;
    int32_t channel;  // 99: left unchanged
    int32_t kind;
  } cases[] = {
      {"rotOrd", rot, 5, 1},          {"rotOrder.X", rot, 5, 1},  {"rot.Y", rot, 3, 1},
      {"pos.X", pos, 2, 2},           {"pivPosC.Z", pivComp, 4, 4}, {"scl.Z", nullptr, 4, 0},
      {"pos.W", pos, 99, 2},          {"size.Y", nullptr, 3, -1}, {"pivPos", nullptr, 99, -1},
  };
  for (const Case &c : cases) {
    // Both start at 99, a value the function does not produce in these cases, so an untouched
    // output can be told from a written one.
    int32_t channel = 99, kind = 99;
    EXPECT_EQ(XfrmFindLegacyChannel(loc, c.name, &channel, &kind), c.want) << c.name;
    EXPECT_EQ(channel, c.channel) << c.name;
    EXPECT_EQ(kind, c.kind) << c.name;
  }
  int32_t kind = 99;
  // A transform has no stack to search, so nothing is found, but the kind is still written as -1.
  // The channel output may be null.
  EXPECT_EQ(XfrmFindLegacyChannel(rot, "pos.X", nullptr, &kind), nullptr);
  EXPECT_EQ(kind, -1);
  // Both outputs may be left out when just the item is wanted; kind 3 is the pivot.
  EXPECT_EQ(XfrmFindLegacyChannel(loc, "pivPos.X", nullptr, nullptr), XfrmGetStdTransform(loc, 3, 0));
}

}  // namespace
