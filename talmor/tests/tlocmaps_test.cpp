// Texture locators in a scene: the UV and vector map names they hold follow
// the maps' renames and removals in every action (a name another mesh still
// has is kept, the last removal clears it), and a collection of texture
// layers takes along the locators that its layers use.
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/cache.h>
#include <brevik/dstring.h>
#include <talmor/eval.h>
#include <talmor/imesh.h>
#include <talmor/item.h>
#include <talmor/mesh.h>
#include <talmor/shade.h>
#include <talmor/txtr.h>

#include "../txtr/txtrint.h"
#include "faultinject.h"
#include "scenetest.h"
#include "shadetest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

class TLocSceneTest : public ShadeSceneTest {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(IMeshStartup(), 1); }
  static void TearDownTestSuite() { IMeshShutdown(); }

  CineAction *Action(int32_t which) { return CineActionGetDefault(scene, which); }

  // A mesh item whose base mesh has UV maps of the names.
  Mesh *MeshWith(const std::vector<const char *> &uvMaps, const std::vector<const char *> &vectorMaps = {}) {
    CineItem *item = Make(CineLookupType("mesh"));
    EXPECT_TRUE(item);
    Mesh *mesh = MeshCreate();
    for (const char *name : uvMaps)
      EXPECT_NE(VMapFindPublic(mesh, VMAP_TXUV, name, 1), nullptr);
    for (const char *name : vectorMaps)
      EXPECT_NE(VMapFindPublic(mesh, VMAP_VECT, name, 1), nullptr);
    EXPECT_EQ(InBlock([&] { CineActionSetCustom(Action(CINE_ACTION_EDIT), item, 38, mesh); }), 0);
    return mesh;
  }

  // A locator naming the maps in both the setup and the edit action.
  CineItem *Locator(const char *uvMap, const char *vectorMap) {
    CineItem *loc = Make(TXTR_TYPE_LOCATOR);
    EXPECT_TRUE(loc);
    for (int32_t which : {CINE_ACTION_SETUP, CINE_ACTION_EDIT})
      EXPECT_EQ(InBlock([&] {
                  CineActionSetString(Action(which), loc, CineItemLookupChannel(loc, "uvMap"), uvMap);
                  CineActionSetString(Action(which), loc, CineItemLookupChannel(loc, "vectorMap"), vectorMap);
                }),
                0);
    return loc;
  }

  // The stored text of the channel in the action ("" when none).
  std::string Stored(CineItem *loc, const char *channel, int32_t which) {
    DString *s = (DString *)CineActionValueCust(Action(which), loc, CineItemLookupChannel(loc, channel));
    return s && DStringString(s) ? DStringString(s) : "";
  }
};

TEST_F(TLocSceneTest, MapNamesFollowRenamesAndRemovals) {
  Mesh *a = MeshWith({"Texture", "Bark"}, {"Flow"});
  Mesh *b = MeshWith({"Bark", "Lone"});
  CineItem *texture = Locator("Texture", "Flow");
  CineItem *bark = Locator("Bark", "Texture");  // a vector map name equal to a UV map's
  CineItem *lone = Locator("Lone", "");
  CineItem *other = Locator("Elsewhere", "");
  auto rename = [&](Mesh *mesh, uint32_t type, const char *from, const char *to) {
    VMap *map = VMapFindPublic(mesh, type, from, 0);
    ASSERT_NE(map, nullptr) << from;
    ASSERT_EQ(InBlock([&] { VMapSetPublicName(map, to); }), 0);
  };
  auto remove = [&](Mesh *mesh, uint32_t type, const char *name) {
    VMap *map = VMapFindPublic(mesh, type, name, 0);
    ASSERT_NE(map, nullptr) << name;
    ASSERT_EQ(InBlock([&] { VMapDestroy(map); }), 0);
  };
  struct Step {
    const char *what;
    std::function<void()> run;
    CineItem *loc;
    const char *channel, *want;
  } steps[] = {
      {"a UV rename renames the UV map name only", [&] { rename(a, VMAP_TXUV, "Texture", "Skin"); }, texture,
       "uvMap", "Skin"},
      {"... not a vector map name equal to it", [] {}, bark, "vectorMap", "Texture"},
      {"a vector rename renames the vector map name", [&] { rename(a, VMAP_VECT, "Flow", "Wind"); }, texture,
       "vectorMap", "Wind"},
      {"removing a map another mesh still has keeps the name", [&] { remove(a, VMAP_TXUV, "Bark"); }, bark,
       "uvMap", "Bark"},
      {"removing the last map of the name clears it", [&] { remove(b, VMAP_TXUV, "Lone"); }, lone, "uvMap", ""},
      {"a locator naming another map is left alone", [] {}, other, "uvMap", "Elsewhere"},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.what);
    s.run();
    for (int32_t which : {CINE_ACTION_SETUP, CINE_ACTION_EDIT})
      EXPECT_EQ(Stored(s.loc, s.channel, which), s.want) << which;
  }
}

// A layer collection takes, in mode 0, every locator one of its layers uses;
// in modes 1 and 2 only those that no layer outside it uses.
TEST_F(TLocSceneTest, CollectionsTakeTheLocatorsOfTheirLayers) {
  const int32_t layerType = LayerType(0);
  CineItem *inside = Make(layerType), *outside = Make(layerType);
  CineItem *shared = Make(TXTR_TYPE_LOCATOR), *own = Make(TXTR_TYPE_LOCATOR), *unused = Make(TXTR_TYPE_LOCATOR);
  ASSERT_TRUE(inside && outside && shared && own && unused);
  LinkLoc(inside, shared);
  LinkLoc(outside, shared);
  LinkLoc(inside, own);
  struct Case {
    int32_t mode;
    bool shared, own;
  } cases[] = {{0, true, true}, {1, false, true}, {2, false, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode);
    Ord list = {nullptr, 0, 0};
    ASSERT_EQ(Catch([&] {
                OrdAppend(&list, inside);
                CineItemCloseCollection(&list, c.mode);
              }),
              0);
    std::vector<void *> got(list.elements, list.elements + list.count);
    OrdFree(&list);
    auto has = [&](CineItem *x) { return std::find(got.begin(), got.end(), (void *)x) != got.end(); };
    EXPECT_TRUE(has(inside));
    EXPECT_EQ(has(shared), c.shared);
    EXPECT_EQ(has(own), c.own);
    EXPECT_FALSE(has(unused));
    EXPECT_FALSE(has(outside));
  }
}

}  // namespace

namespace {

// A registered texture-input package goes on every new locator, once.
TEST_F(TLocSceneTest, NewLocatorsGetTheTextureInputPackages) {
  ASSERT_EQ(Catch([] {
              if (CinePackageDefineOnce("tlocTestInput"))
                CinePackageAddChannel("tlocTestInput", CINE_CHANNEL("tlocTestValue", 0, "float"), CINE_DEFAULT(0.5),
                                      CINE_CHANNEL_END);
            }),
            0);
  EXPECT_EQ(TxtrAddInputPackage(nullptr, 1, TLOC_INPUT_FLOAT), 0);
  // Out of memory registers nothing, and a later call still can.
  for (int64_t n : {0, 1}) {
    HeapTestFailAfter(n);
    const int32_t failed = InBlock([] { TxtrAddInputPackage("tlocTestInput", 1, TLOC_INPUT_FLOAT); });
    HeapTestFailAfter(-1);
    if (failed)
      EXPECT_EQ(TxtrInputChannelCount(), 0) << n;
    else
      ASSERT_EQ(TxtrInputChannelCount(), 1) << n;  // the allocations it needed were fewer than n
  }
  ASSERT_EQ(InBlock([] {
              EXPECT_EQ(TxtrAddInputPackage("tlocTestInput", 1, TLOC_INPUT_FLOAT), 1);
              EXPECT_EQ(TxtrAddInputPackage("tlocTestInput", 1, TLOC_INPUT_FLOAT), 1);  // once
            }),
            0);
  EXPECT_EQ(TxtrInputChannelCount(), 1);
  CineItem *loc = Make(TXTR_TYPE_LOCATOR);
  ASSERT_TRUE(loc);
  CinePackage *package = CinePackageFind("tlocTestInput");
  ASSERT_NE(package, nullptr);
  EXPECT_TRUE(CineItemTestPackage(loc, package));
  EXPECT_GE(CineItemLookupChannel(loc, "tlocTestValue"), 70);
}

}  // namespace

namespace {

// The texture-input packages are the defined "texture.input.<value>" packages
// of the values "texture.input" describes, in the packet's order, each with
// its count and type; listing them again starts afresh.
TEST_F(TLocSceneTest, TextureInputPackagesFollowThePacketsValues) {
  ASSERT_EQ(Catch([] {
              if (CinePackageDefineOnce("texture.input.dpdu"))
                CinePackageAddChannel("texture.input.dpdu", CINE_CHANNEL("tlocDpdu", 0, "float"),
                                      CINE_DEFAULT(0.0), CINE_CHANNEL_END);
              if (CinePackageDefineOnce("texture.input.uvw"))  // one channel per value
                CinePackageAddChannel("texture.input.uvw", CINE_CHANNEL("tlocUvwU", 0, "float"),
                                      CINE_DEFAULT(0.0), CINE_CHANNEL("tlocUvwV", 0, "float"), CINE_DEFAULT(0.0),
                                      CINE_CHANNEL("tlocUvwW", 0, "float"), CINE_DEFAULT(0.0), CINE_CHANNEL_END);
            }),
            0);
  CinePackage *uvw = CinePackageFind("texture.input.uvw"), *dpdu = CinePackageFind("texture.input.dpdu");
  ASSERT_TRUE(uvw && dpdu);
  for (int pass = 0; pass < 2; pass++) {
    int32_t listed = -1;
    ASSERT_EQ(InBlock([&] { listed = TLoc_InitTxtrPackage(); }), 0);
    ASSERT_EQ(listed, 2) << pass;  // "uvw0", "tPos" and the others have no package
    const TLocInputPackage *first = TxtrInputPackage(0), *second = TxtrInputPackage(1);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->package, uvw);  // the packet lists "uvw" before "dpdu"
    EXPECT_EQ(second->package, dpdu);
    for (const TLocInputPackage *p : {first, second}) {
      EXPECT_EQ(p->count, 3);
      EXPECT_EQ(p->type, TLOC_INPUT_FLOAT);
    }
    EXPECT_EQ(TxtrInputPackage(2), nullptr);
    EXPECT_EQ(TxtrInputChannelCount(), 6) << pass;
  }
  CineItem *loc = Make(TXTR_TYPE_LOCATOR);
  ASSERT_TRUE(loc);
  EXPECT_TRUE(CineItemTestPackage(loc, uvw));
  EXPECT_TRUE(CineItemTestPackage(loc, dpdu));
  Txtr_FreeInputPackages();
  EXPECT_EQ(TxtrInputPackageCount(), 0);
  EXPECT_EQ(TxtrInputChannelCount(), 0);
}

// Every start after a full stop of the scene core gives a new scene's locator the
// locator modifiers again (their definitions go when the action unit stops), and its
// stack the paths its filters answer through (the stack types go when the cache unit
// stops): the evaluated stack reports the locator's projection settings in each round.
TEST(TLocModifiers, AStartAfterAFullStopDefinesThemAgain) {
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    ASSERT_EQ(TxtrStartup(), 1);
    Settle();
    int32_t tloc = 0, input = 0, projType = -1, projAxis = -1;
    ASSERT_EQ(Catch([&] {
                Cinema *scene = CinemaCreate(0);
                CineItem *loc = CineItemCreate(scene, TXTR_TYPE_LOCATOR);
                for (CineMod *m = CinemaFirstModifier(scene); m; m = CineModNext(m)) {
                  tloc += strcmp(CineModType(m), "$tloc") == 0;
                  input += strcmp(CineModType(m), "$tlocTlocInput") == 0;
                }
                CineAction *edit = CineActionGetDefault(scene, CINE_ACTION_EDIT);
                CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
                CineActionSetValue(setup, loc, CineItemLookupChannel(loc, "projType"), 3 + round, 0.0, 0);
                CineActionSetValue(setup, loc, CineItemLookupChannel(loc, "projAxis"), round, 0.0, 0);
                CineEval *eval = CineEvalCreate(scene);
                CineEvalSetAction(eval, edit);
                if (CinemaEvaluate(eval) == 0) {
                  TLocStack *stack = (TLocStack *)CineEvalChannelVal(eval, loc, TXTR_CHAN_STACK);
                  TLocStackUVMap(stack, nullptr, nullptr, nullptr, &projType, &projAxis, nullptr, nullptr, nullptr,
                                 nullptr, nullptr);
                }
                CineEvalDestroy(eval);
                CinemaDestroy(scene);
              }),
              0);
    EXPECT_GE(tloc, 1);
    EXPECT_GE(input, 1);
    EXPECT_EQ(projType, 3 + round);
    EXPECT_EQ(projAxis, round);
    TxtrShutdown();
  }
}

}  // namespace
