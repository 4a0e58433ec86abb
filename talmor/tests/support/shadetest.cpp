#include "shadetest.h"

#include <string>

#include <brevik/hygraph.h>
#include <talmor/tblx.h>
#include <talmor/txtr.h>

#include "faultinject.h"

namespace {

const TextureLayerTypeFuncs kPlainFuncs = {};

}  // namespace

void ShadeSceneTest::SetUp() {
  SceneTest::SetUp();
  ASSERT_EQ(ShadeStartup(), 1);
  ASSERT_EQ(SampleChannelServiceDefine(), 1);
  Settle();
  ASSERT_EQ(InBlock([&] { scene = CinemaCreate(0); }), 0);
  ASSERT_NE(scene, nullptr);
}

void ShadeSceneTest::TearDown() {
  ShadeShutdown();
  SceneTest::TearDown();
}

int32_t ShadeSceneTest::LayerType(uint32_t flags) {
  std::string name = "tl" + std::to_string(flags);
  int32_t code = CineLookupType(name.c_str());
  if (code > 0)
    return code;
  EXPECT_EQ(Catch([&] {
              TextureLayerDefine(nullptr, name.c_str(), nullptr, flags, &kPlainFuncs);
              code = CineDefineType(0, 12, name.c_str());
            }),
            0);
  Settle();
  return code;
}

CineItem *ShadeSceneTest::Make(int32_t type, CineItem *parent) {
  CineItem *item = nullptr;
  EXPECT_EQ(InBlock([&] {
              item = CineItemCreate(scene, type);
              if (parent)
                CineItemSetParent(item, parent, -1);
            }),
            0);
  return item;
}

void ShadeSceneTest::SetEffect(CineItem *item, const char *text) {
  CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
  EXPECT_EQ(InBlock([&] { CineActionSetString(setup, item, 4, text); }), 0);
}

void ShadeSceneTest::LinkLoc(CineItem *from, CineItem *to) {
  HyGraph *graph = TextureLayerHyGraph(scene);
  ASSERT_NE(graph, nullptr);
  EXPECT_EQ(InBlock([&] { HyGraphAddLink(graph, from, to); }), 0);
}

void ShadeSceneTest::Tag(CineItem *folder, const char *role) {
  EXPECT_EQ(InBlock([&] { CineItemSetTag(folder, 0x43554520u, role); }), 0);  // 'CUE '
}

XObject ShadeSceneTest::View(CineItem *item) {
  return CineItemInterface(item, GUIDLookup("textureLayer"));
}
