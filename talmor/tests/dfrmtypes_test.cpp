// The deform unit's item types: the channels of falloffs, deformer groups
// and folders from their first own channel with their defaults, the group's
// interpolation hints, and the two plug-in deformer types.
#include <math.h>

#include <vector>

#include <gtest/gtest.h>

#include <brevik/texthint.h>
#include <talmor/dfrm.h>
#include <talmor/eval.h>
#include <talmor/item.h>

#include "faultinject.h"
#include "scenetest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

class DeformTypesTest : public SceneTest {
 protected:
  void SetUp() override {
    SceneTest::SetUp();
    ASSERT_EQ(DeformStartup(), 1);
    Settle();
    ASSERT_EQ(InBlock([&] { scene = CinemaCreate(0); }), 0);
  }
  void TearDown() override {
    if (eval)
      CineEvalDestroy(eval);
    DeformShutdown();
    SceneTest::TearDown();
  }
  CineItem *Make(int32_t type) {
    CineItem *item = nullptr;
    EXPECT_EQ(InBlock([&] { item = CineItemCreate(scene, type); }), 0);
    return item;
  }
  CineEval *Evaluate() {
    eval = CineEvalCreate(scene);
    CineEvalSetAction(eval, CineActionGetDefault(scene, CINE_ACTION_SETUP));
    EXPECT_EQ(CinemaEvaluate(eval), 0);
    return eval;
  }
  Cinema *scene = nullptr;
  CineEval *eval = nullptr;
};

// The channels of each type from its first own channel, with their defaults.
TEST_F(DeformTypesTest, TheItemTypesChannelsAndDefaults) {
  struct Channel {
    const char *name;
    double value;  // NAN: an object channel
  };
  const struct {
    int32_t type, first;
    std::vector<Channel> channels;
  } kTypes[] = {
      {26, 29, {{"falloffObj", NAN}, {"deformerObj", NAN}, {"enableFalloff", 1}, {"enableDeform", 1},
                {"strength", 1.0}, {"invert", 0}, {"toolObj", NAN}}},
      {27, 0, {{"deformObj", NAN}, {"enable", 1}, {"interpolation", 0}, {"limitEnable", 0}, {"limitMax", 3},
               {"threshold", 0.0}, {"sharpness", 0.0}, {"world", 1}}},
      {28, 0, {{"enable", 1}}},
  };
  std::vector<CineItem *> items;
  for (const auto &t : kTypes)
    items.push_back(Make(t.type));
  CineEval *e = Evaluate();
  for (size_t k = 0; k < items.size(); k++) {
    SCOPED_TRACE(kTypes[k].type);
    ASSERT_TRUE(items[k]);
    for (size_t i = 0; i < kTypes[k].channels.size(); i++) {
      const Channel &c = kTypes[k].channels[i];
      const int32_t channel = kTypes[k].first + (int32_t)i;
      EXPECT_EQ(CineItemLookupChannel(items[k], c.name), channel) << c.name;
      if (!isnan(c.value)) {
        EXPECT_EQ(CineEvalChannel(e, items[k], channel), c.value) << c.name;
      }
    }
  }
  EXPECT_STREQ(CineTypeGetTag(27, "deformer.channel", 0), "deformObj");
  const TextHint *hints = CineItemPackageChannelHints(CinePackageFind("deformGroup"), "interpolation");
  ASSERT_TRUE(hints);
  EXPECT_STREQ(hints[0].name, "local");
  EXPECT_STREQ(hints[2].name, "dqs");
  // The plug-in deformer types: a transform core and a locator, four channels each.
  EXPECT_TRUE(CineTypeTest(51, 24));
  EXPECT_TRUE(CineTypeTest(52, 3));
  EXPECT_STREQ(CineTypeGetTag(52, "pkg.createCmd", 0), "-");
  CineItem *loc = Make(52);
  ASSERT_TRUE(loc);
  const char *names[] = {"enable", "opacity", "invert", "blend"};
  for (const char *n : names)
    EXPECT_GE(CineItemLookupChannel(loc, n), 29) << n;
}

}  // namespace
