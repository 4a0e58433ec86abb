// Item channels: the index space over the type chain, added packages and
// user channels, shared and private tables, lookups by name, unique and
// verified names, and user channels added, removed (whole vectors) and
// renamed with their undo.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/dstring.h>

#include "dbcapture.h"
#include "faultinject.h"
#include "scenetest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

class ChanTest : public SceneTest {
 protected:
  void SetUp() override {
    SceneTest::SetUp();
    ta = DefineType("pa");
    tb = DefineType("pb", 0, ta);
    ASSERT_GT(tb, 0);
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

  CineItem *Create(int32_t type) {
    CineItem *item = nullptr;
    EXPECT_EQ(InBlock([&] { item = CineItemCreate(scene, type); }), 0);
    return item;
  }
  static std::vector<std::string> Names(CineItem *item) {
    std::vector<std::string> out;
    for (int32_t i = 0; i < CineChannelCount(item); i++)
      out.push_back(CineChannelName(item, i));
    return out;
  }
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
  EXPECT_EQ(plain->data->chanTable, CinePackageFind("pb")->typeChanTable) << "shared";
  ASSERT_EQ(InBlock([&] { CineItemAddPackage(item, CinePackageFind("pc")); }), 0);
  ASSERT_EQ(AddUser(item, "u"), 1);
  EXPECT_EQ((Strings{"a1", "a2", "b1", "b2", "b3", "c1", "u"}), Names(item));
  EXPECT_NE(item->data->chanTable, CinePackageFind("pb")->typeChanTable) << "private";
  EXPECT_EQ(CineItemPackageStartIndex(item, CinePackageFind("pa")), 0);
  EXPECT_EQ(CineItemPackageStartIndex(item, CinePackageFind("pb")), 2);
  EXPECT_EQ(CineItemPackageStartIndex(item, CinePackageFind("pc")), 5);
  EXPECT_EQ(CineItemPackageStartIndex(plain, CinePackageFind("pc")), -1);
  EXPECT_EQ(CineItemLookupUserChannel(item, "u"), 6);
  EXPECT_EQ(CineItemLookupUserChannel(item, "c1"), -1);
  EXPECT_EQ(CineItemLookupChannel(item, "b2"), 3);
  EXPECT_EQ(CineChannelPackage(item, 3), CinePackageFind("pb"));
  EXPECT_EQ(CineChannelPackage(item, 6), nullptr);
  EXPECT_EQ(CineChannelType(item, 1), 1) << "integer";
  EXPECT_EQ(CineChannelType(item, 7), 0);
  EXPECT_EQ(CineChannelName(item, -1), nullptr);

  // A further package goes before the user channels, which keep their name.
  ASSERT_EQ(InBlock([&] { CineItemAddPackage(item, CinePackageFind("pd")); }), 0);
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
  int32_t y = CineItemLookupChannel(item, "pos.Y");
  int32_t position = -1;
  EXPECT_EQ(CineChannelVectorMode(item, y, &position), CINE_VEC_XYZ);
  EXPECT_EQ(position, 1);
  int32_t count = 0;
  EXPECT_EQ(Item_ChanRange(item, y, 0, &count), y - 1);
  EXPECT_EQ(count, 3);
  int32_t ok = 0;
  ASSERT_EQ(InBlock([&] { ok = CineItemRemChannel(item, y); }), 0);
  EXPECT_EQ(ok, 1);
  EXPECT_EQ((Strings{"a1", "a2", "b1", "b2", "b3", "s", "t"}), Names(item));
  EXPECT_EQ(CineUserChannelCount(item), 2);
  ASSERT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ((Strings{"a1", "a2", "b1", "b2", "b3", "s", "pos.X", "pos.Y", "pos.Z", "t"}), Names(item));
  ASSERT_EQ(UndoSysRedo(0), 1);
  EXPECT_EQ(CineUserChannelCount(item), 2);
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
  ASSERT_EQ(InBlock([&] { ok = CineChannelSetName(item, 0, "x"); }), 0);
  EXPECT_EQ(ok, 0);
  ASSERT_EQ(UndoSysUndo(0), 1);
  ASSERT_EQ(UndoSysUndo(0), 1);
  EXPECT_STREQ(CineChannelName(item, 5), "gain");
}

TEST_F(ChanTest, UniqueAndVerifiedNames) {
  CineItem *item = Create(tb);
  ASSERT_EQ(AddUser(item, "gain"), 1);
  ASSERT_EQ(AddUser(item, "gain1"), 1);
  char buffer[32] = "untouched";
  EXPECT_EQ(CineChannelUniqueName(item, "free", buffer), 0);
  EXPECT_STREQ(buffer, "untouched");
  EXPECT_EQ(CineChannelUniqueName(item, "gain", buffer), 1);
  EXPECT_STREQ(buffer, "gain2");
  char small[5];
  EXPECT_EQ(CineChannelUniqueNameN(item, "gain", small, sizeof small), (KxResult)0x8000001e)
      << "no room";
  EXPECT_STREQ(small, "");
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
    EXPECT_STREQ(DStringString(&ds) ? DStringString(&ds) : "", c.out);
    DStringFree(&ds);
  }
  char cut[3];
  EXPECT_EQ(CineChannelNameVerifyN("abcdef", cut, sizeof cut), 0);
  EXPECT_STREQ(cut, "ab");
  EXPECT_EQ(CineChannelVectorSize(4), 4);
  EXPECT_EQ(CineChannelVectorSize(7), 0);
}

}  // namespace
