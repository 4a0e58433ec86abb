// A texture locator's projector link in "shadeLoc" (one camera or light
// at a time), the reverse questions (the locators and the layers that
// project from a camera), and item capsules: replacing, an empty block, an
// item without one, and an allocation failure at every step of a copy,
// which keeps the capsule as it was.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/heap.h>
#include <brevik/hygraph.h>
#include <talmor/shade.h>
#include <talmor/txtr.h>

#include "faultinject.h"
#include "shadetest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

class TxtrLinks : public ShadeSceneTest {
 protected:
  void SetUp() override {
    ShadeSceneTest::SetUp();
    if (CineLookupType("render") <= 0) {
      ASSERT_EQ(DefineType("render", 9), 9);  // a shader-tree root
    }
    Settle();
  }
  CineItem *Locator(int32_t projType) {
    CineItem *l = Make(CineLookupType("txtrLocator"));
    CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
    EXPECT_EQ(InBlock([&] { CineActionSetValueInt(setup, l, CineItemLookupChannel(l, "projType"), projType, 0.0, 0); }),
              0);
    return l;
  }
  std::vector<CineItem *> Forward(CineItem *item) {
    std::vector<CineItem *> out;
    HyGraph *g = TxtrLocHyGraph(scene);
    for (int32_t i = 0; i < HyGraphFwdCount(g, item); i++)
      out.push_back((CineItem *)HyGraphFwdByIndex(g, item, i));
    return out;
  }
  static std::vector<void *> Items(const Ord &list) {
    return std::vector<void *>(list.elements, list.elements + list.count);
  }
};

}  // namespace

TEST_F(TxtrLinks, ALocatorProjectsFromOneCameraOrLight) {
  CineItem *loc = Locator(5), *light = Make(5), *camera = Make(6), *other = Make(CineLookupType("txtrLocator"));
  ASSERT_EQ(InBlock([&] { HyGraphAddLink(TxtrLocHyGraph(scene), loc, other); }), 0);  // not a projector
  EXPECT_EQ(TxtrLocCamera(loc), nullptr);
  ASSERT_EQ(InBlock([&] { TxtrLocSetCamera(loc, light); }), 0);
  EXPECT_EQ(TxtrLocCamera(loc), light);
  ASSERT_EQ(InBlock([&] { TxtrLocSetCamera(loc, camera); }), 0);
  EXPECT_EQ(TxtrLocCamera(loc), camera);
  EXPECT_EQ(Forward(loc), (std::vector<CineItem *>{other, camera}));
  // The camera's locators, after what the list held.
  Ord list;
  OrdInit(&list);
  OrdAppend(&list, light);
  EXPECT_EQ(CameraToTxtrLoc(camera, &list), 2);
  EXPECT_EQ(OrdAt(&list, 1), loc);
  EXPECT_EQ(CameraToTxtrLoc(light, &list), 2);  // the light lost its locator
  OrdFree(&list);
  // A null projector only removes the link.
  ASSERT_EQ(InBlock([&] { TxtrLocSetCamera(loc, nullptr); }), 0);
  EXPECT_EQ(TxtrLocCamera(loc), nullptr);
  EXPECT_EQ(Forward(loc), (std::vector<CineItem *>{other}));
  EXPECT_EQ(TxtrLocCamera(nullptr), nullptr);
}

// Two "front" locators of one layer list it once; a "planar" locator's layer is not listed
// though it links to the camera; a layer without a tree root, or of another root type, neither.
TEST_F(TxtrLinks, CameraToTxtrListsTheFrontLayersOnce) {
  CineItem *render = Make(9), *camera = Make(6);
  const int32_t layerType = LayerType(0x1);
  CineItem *twice = Make(layerType, render), *planar = Make(layerType, render), *loose = Make(layerType);
  CineItem *a = Locator(5), *b = Locator(5), *c = Locator(1), *d = Locator(5);
  ASSERT_EQ(InBlock([&] {
              for (CineItem *l : {a, b, c, d})
                TxtrLocSetCamera(l, camera);
              LinkLoc(twice, a), LinkLoc(twice, b), LinkLoc(planar, c), LinkLoc(loose, d);
            }),
            0);
  Ord list;
  OrdInit(&list);
  EXPECT_EQ(CameraToTxtr(camera, &list, 0), 1);
  EXPECT_EQ(Items(list), (std::vector<void *>{twice}));
  EXPECT_EQ(CameraToTxtr(camera, &list, 9), 1);  // the same layer is not listed again
  list.count = 0;
  EXPECT_EQ(CameraToTxtr(camera, &list, 6), 0);  // no layer under a camera root
  EXPECT_EQ(CameraToTxtrLoc(camera, &list), 4);
  OrdFree(&list);
}

TEST_F(TxtrLinks, CapsulesReplaceTheirNameAndBytes) {
  CineItem *item = Make(6), *bare = Make(5);
  void *data = (void *)1;
  EXPECT_EQ(ItemCapsuleData(bare, &data), 0);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(ItemCapsuleName(bare), nullptr);
  EXPECT_EQ(ItemCapsuleSize(bare), 0);
  const char first[] = "first block", second[] = "2nd";
  ASSERT_EQ(InBlock([&] { EXPECT_EQ(ItemCapsuleSetData(item, "one", sizeof first, first), 1); }), 0);
  ASSERT_EQ(InBlock([&] { EXPECT_EQ(ItemCapsuleSetData(item, "two", sizeof second, second), 1); }), 0);
  EXPECT_STREQ(ItemCapsuleName(item), "two");
  ASSERT_EQ(ItemCapsuleData(item, &data), (int32_t)sizeof second);
  EXPECT_EQ(memcmp(data, second, sizeof second), 0);
  EXPECT_NE(data, (const void *)second);  // a copy
  // Size 0: the name stays, no data.
  ASSERT_EQ(InBlock([&] { EXPECT_EQ(ItemCapsuleSetData(item, "empty", 0, second), 1); }), 0);
  EXPECT_STREQ(ItemCapsuleName(item), "empty");
  EXPECT_EQ(ItemCapsuleSize(item), 0);
  EXPECT_EQ(ItemCapsuleData(item, &data), 0);
  EXPECT_EQ(data, nullptr);
  // A failure at any allocation of a replacement leaves the capsule as it was.
  ASSERT_EQ(InBlock([&] { ItemCapsuleSetData(item, "kept", sizeof first, first); }), 0);
  int32_t failed = 0, ok = 0;
  for (int64_t n = 0; n < 50 && !ok; n++) {
    HeapTestFailAfter(n);
    ok = ItemCapsuleSetData(item, "replacement", sizeof second, second);
    HeapTestFailAfter(-1);
    if (!ok) {
      failed++;
      EXPECT_STREQ(ItemCapsuleName(item), "kept") << n;
      ASSERT_EQ(ItemCapsuleData(item, &data), (int32_t)sizeof first) << n;
      EXPECT_EQ(memcmp(data, first, sizeof first), 0) << n;
    }
  }
  EXPECT_EQ(ok, 1);
  EXPECT_GT(failed, 0);
  EXPECT_STREQ(ItemCapsuleName(item), "replacement");
}
