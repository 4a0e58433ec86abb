// Meshes held by scene items: the "vmaps" events of a mesh whose undo
// context is an item name the item's scene, and are undone with the block.
#include <gtest/gtest.h>

#include <brevik/exotype.h>

#include "faultinject.h"
#include "meshtest.h"
#include "scenetest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

class MeshScene : public SceneTest {
 protected:
  void SetUp() override {
    SceneTest::SetUp();
    ASSERT_EQ(PVMathStartup(), 1);
  }
  void TearDown() override {
    PVMathShutdown();
    SceneTest::TearDown();
  }
};

struct Seen {
  uint32_t code;
  VMap *map;
  void *scene;
};

std::vector<Seen> *gSeen;

void Keep(void *, void *, uint32_t event, uint64_t data) {
  const MeshVMapEvent *ev = reinterpret_cast<const MeshVMapEvent *>((uintptr_t)data);
  gSeen->push_back({event, ev->map, ev->scene});
}

TEST_F(MeshScene, MapEventsOfAnItemsMeshNameItsScene) {
  int32_t type = DefineType("meshHolder");
  Cinema *scene = nullptr;
  CineItem *item = nullptr;
  ASSERT_EQ(InBlock([&] {
              scene = CinemaCreate(0);
              item = CineItemCreate(scene, type);
            }),
            0);
  ASSERT_NE(item, nullptr);
  ExoType *meshType = ExoTypeLookup(0, "mesh");
  Mesh *mesh = MeshCreate();
  EXPECT_EQ(meshType->method(meshType, mesh, 18, item), 1);
  MeshInst *inst = MeshInstCreate(mesh, 1);
  EXPECT_TRUE(MeshFlags(inst) & MESH_UNDOABLE);  // a locking instance takes the bit
  std::vector<Seen> seen;
  gSeen = &seen;
  GlobalPortAttach("vmaps", &seen, Keep);
  VMap *map = nullptr;
  EXPECT_EQ(InBlock([&] { map = VMapCreate(mesh, VMAP_TXUV); }), 0);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].code, (uint32_t)VMAP_EV_CREATED);
  EXPECT_EQ(seen[0].map, map);
  EXPECT_EQ(seen[0].scene, scene);
  ASSERT_EQ(UndoSysUndo(0), 1);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].code, (uint32_t)VMAP_EV_DESTROYED);
  ASSERT_EQ(UndoSysRedo(0), 1);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].code, (uint32_t)VMAP_EV_CREATED);
  // With no block recording, or undo suspended, the event goes out at once.
  int32_t blocks = UndoNumUndo();
  VMapCreate(mesh, VMAP_RGB);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(UndoNumUndo(), blocks);
  {
    MeshUndoSuspend suspend;
    VMapCreate(mesh, VMAP_RGBA);
  }
  EXPECT_EQ(seen.back().code, (uint32_t)VMAP_EV_CREATED);
  GlobalPortDetach("vmaps", &seen);
  UndoSysClear();
  MeshDestroy(mesh);
}

}  // namespace
