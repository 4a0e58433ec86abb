// Channel links made through a plug-in's channel graph interface are the
// library's channel links at once.
#include <gtest/gtest.h>

#include <brevik/guid.h>
#include <brevik/undo.h>
#include <talmor/ikxitem.h>

#include "chanmodtest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartChanModProgram, StopChanModProgram, true);

class IKxChanLinkTest : public ChanModTest {
 protected:
  void SetUp() override {
    // The interfaces join the scene and item types before the fixture's
    // scene is made (no interface is added to a type with live objects).
    ASSERT_EQ(Catch([] { ASSERT_EQ(IKxItemStartup(), 1); }), 0);
    ChanModTest::SetUp();
  }
  void TearDown() override {
    IKxItemShutdown();
    ChanModTest::TearDown();
  }
};

TEST_F(IKxChanLinkTest, ALinkAddedThroughTheInterfaceIsSeenAtOnce) {
  CineItem *other = NewItem();
  ASSERT_NE(other, nullptr);
  XObject graph = XObjectAllocate("scene.changraph", CinemaGraphById(scene, 3),
                                  GUIDLookup(IKXCHANNELGRAPH_IID_TEXT));
  ASSERT_NE(graph, nullptr);
  XObject a = CineItemToExport(item), b = CineItemToExport(other);
  EXPECT_EQ(ChannelLinkTest(other, kG), 0);
  UndoBlock_Begin(UNDO_BLOCK_COMPLETE, nullptr, nullptr);
  EXPECT_EQ(XCOM_METHOD(graph, IKXCHANNELGRAPH_SLOT_ADDLINK, IKxChannelGraphLinkFunc)(graph, a, kF,
                                                                                      b, kG),
            0);
  UndoBlock_End();
  EXPECT_EQ(ChannelLinkTest(other, kG), 1);
  EXPECT_EQ(ChannelLinkTest(item, kF), 2);
  const CineChannelRef *r = ChannelLinkGetInput(other, kG);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->item, item);
  EXPECT_EQ(r->channel, kF);
  XObjectRelease(a);
  XObjectRelease(b);
  XObjectRelease(graph);
}

}  // namespace
