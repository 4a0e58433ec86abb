// Selection-set tag names: finding and removing one name in a ";"-separated
// tag string, with whole-piece, case-sensitive matching.
#include <string.h>

#include <gtest/gtest.h>

#include <brevik/dstring.h>

#include "faultinject.h"
#include "talmor/pvmath.h"

namespace {

struct PickCase {
  const char *tags, *name;
  int32_t found, start, end;  // first match (end: last byte, or length for a whole match)
  const char *removed;        // result after removal; null: not removed
};

const PickCase kCases[] = {
    {"Front;Back", "Back", 1, 6, 9, "Front"},
    {"Front;Back", "Bac", 0, 0, 0, nullptr},
    {"Front;Back", "front", 0, 0, 0, nullptr},
    {"Front;Back", "Front", 1, 0, 4, "Back"},
    {"A;B;C", "A", 1, 0, 0, "B;C"},
    {"A;B;C", "B", 1, 2, 2, "A;C"},
    {"A;B;C", "C", 1, 4, 4, "A;B"},
    {"A;B;C", "A;B", 0, 0, 0, nullptr},  // a name never spans a separator
    {"A", "A", 1, 0, 1, ""},
    {"AB;A", "A", 1, 3, 3, "AB"},        // no prefix matches
    {"B;A;A", "A", 1, 2, 2, "B;A"},      // only the first match goes
    {"A;;B", "", 1, 2, 1, "A;B"},        // an empty piece is a name
    {";B", "", 1, 0, -1, "B"},
    {"", "", 1, 0, 0, ""},
    {"", "A", 0, 0, 0, nullptr},
};

TEST(PickTagNames, FindLocateAndRemoveOverTable) {
  EnsureCkptBlock();
  for (const PickCase &c : kCases) {
    SCOPED_TRACE(std::string(c.tags) + " / " + c.name);
    EXPECT_EQ(PickPTagFindName(c.tags, c.name), c.found);
    int32_t start = 77, end = 77;
    EXPECT_EQ(PickPTagLocateName(c.tags, c.name, &start, &end), c.found);
    if (c.found) {
      EXPECT_EQ(start, c.start);
      EXPECT_EQ(end, c.end);
    } else {
      EXPECT_EQ(start, 77);
    }
    DString result;
    DStringInit(&result);
    DStringSet(&result, "untouched");
    EXPECT_EQ(PickPTagRemoveName(c.tags, c.name, &result), c.removed ? 1 : 0);
    EXPECT_STREQ(DStringString(&result), c.removed ? c.removed : "untouched");
    DStringFree(&result);
  }
}

TEST(PickTagNames, NullStringsAndRemovalInPlace) {
  EnsureCkptBlock();
  DString result;
  DStringInit(&result);
  DStringSet(&result, "keep");
  EXPECT_EQ(PickPTagFindName(nullptr, "A"), 0);
  EXPECT_EQ(PickPTagFindName("A", nullptr), 0);
  EXPECT_EQ(PickPTagRemoveName(nullptr, "A", &result), 0);
  EXPECT_EQ(PickPTagRemoveName("A", nullptr, &result), 0);
  EXPECT_STREQ(DStringString(&result), "keep");

  // The tag string may be the result's own text.
  DStringSet(&result, "Left;Middle;Right");
  EXPECT_EQ(PickPTagRemoveName(DStringString(&result), "Left", &result), 1);
  EXPECT_STREQ(DStringString(&result), "Middle;Right");
  EXPECT_EQ(PickPTagRemoveName(DStringString(&result), "Right", &result), 1);
  EXPECT_STREQ(DStringString(&result), "Middle");
  DStringFree(&result);
}

void RemoveMiddle(void *) {
  DString result;
  DStringInit(&result);
  CkptArm1(0, DStringFreeArm, &result);
  PickPTagRemoveName("Front;Middle;Back", "Middle", &result);
  if (strcmp(DStringString(&result), "Front;Back"))
    CkptThrow(0x80000001);
  DStringFree(&result);
}

TEST(PickTagNames, RemovalReleasesScratchOnEveryAllocationFailure) {
  EnsureCkptBlock();
  EXPECT_GE(SweepAllocationFailures(RemoveMiddle, nullptr), 1);
}

}  // namespace
