// The vertex maps a scene's surfaces offer, collected from the surface
// bins of test surface items (a mesh-like type whose bins' Tableau
// surfaces report the names listed for the item): one info per bin and
// name, or one per type and name in the language's collation order (which
// puts "uv2" before "uv10", byte order the other way round), each with the
// map of the item's mesh and the type's dimension; null names add nothing,
// and a list used again frees what it held (the leak check watches).
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <parlo/compare.h>
#include <talmor/mbin.h>
#include <talmor/mesh.h>
#include <talmor/shade.h>
#include <talmor/tblx.h>

#include "faultinject.h"
#include "shadetest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

// What each test surface item's bins report: per bin, (type, name or null).
using BinNames = std::vector<std::pair<uint32_t, const char *>>;
std::map<CineItem *, std::vector<BinNames>> gSurfaces;

struct BinData {
  const BinNames *names;
};
const BinNames &NamesOf(XObject self) { return *((BinData *)((XCOMInstance *)self->instance)->data)->names; }
int32_t FeatureCount(XObject self, uint32_t type) {
  return (int32_t)std::count_if(NamesOf(self).begin(), NamesOf(self).end(),
                                [&](const auto &n) { return n.first == type; });
}
KxResult FeatureByIndex(XObject self, uint32_t type, int32_t index, const char **name) {
  for (const auto &n : NamesOf(self))
    if (n.first == type && index-- == 0) {
      *name = n.second;
      return 0;
    }
  return TBXe_RANGE;
}

CineItem *ItemOf(XObject self) { return *(CineItem **)((XCOMInstance *)self->instance)->data; }
KxResult BinCount(XObject self, int32_t *count) {
  *count = (int32_t)gSurfaces[ItemOf(self)].size();
  return 0;
}
KxResult BinByIndex(XObject self, int32_t index, XObject *bin) {
  BinData data = {&gSurfaces[ItemOf(self)][index]};
  *bin = XObjectAllocate("tt.vmBin", &data, GUIDLookup(TABLEAUSURFACE_IID_TEXT));
  return *bin ? 0 : KXe_FAILED;
}
KxResult MakeSurface(XObject self, XObject, int32_t, XObject *surface) {
  CineItem *item = ItemOf(self);
  *surface = XObjectAllocate("tt.vmSurface", &item, GUIDLookup(MESH_SURFACE_IID_TEXT));
  return *surface ? 0 : KXe_FAILED;
}
XObject SurfaceItemQuery(CineItem *item, void *, const GUID *iid) {
  return XObjectAllocate("tt.vmSurfaceItem", &item, iid);
}

void DefineObjects() {
  if (XCOMObjectDefined("tt.vmSurfaceItem"))
    return;
  static XCOMMethod binOps[TABLEAUSURFACE_SLOTS] = {nullptr, nullptr, nullptr, nullptr,
                                                    (XCOMMethod)FeatureCount, (XCOMMethod)FeatureByIndex};
  static XCOMMethod surfaceOps[10] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      (XCOMMethod)BinCount, (XCOMMethod)BinByIndex};
  static XCOMMethod itemOps[4] = {nullptr, nullptr, nullptr, (XCOMMethod)MakeSurface};
  XCOMDefineObject("tt.vmBin", nullptr);
  XCOMAddInterface("tt.vmBin", GUIDLookup(TABLEAUSURFACE_IID_TEXT), binOps);
  XCOMSetPacket("tt.vmBin", sizeof(BinData), nullptr, nullptr);
  XCOMDefineObject("tt.vmSurface", nullptr);
  XCOMAddInterface("tt.vmSurface", GUIDLookup(MESH_SURFACE_IID_TEXT), surfaceOps);
  XCOMSetPacket("tt.vmSurface", sizeof(CineItem *), nullptr, nullptr);
  XCOMDefineObject("tt.vmSurfaceItem", nullptr);
  XCOMAddInterface("tt.vmSurfaceItem", GUIDLookup(SURFACEITEM_IID_TEXT), itemOps);
  XCOMSetPacket("tt.vmSurfaceItem", sizeof(CineItem *), nullptr, nullptr);
}

class VMapInfos : public ShadeSceneTest {
 protected:
  void SetUp() override {
    ShadeSceneTest::SetUp();
    ASSERT_EQ(MeshStartup(), 1);
    ASSERT_EQ(Catch([] { DefineObjects(); }), 0);
    // A surface item of the mesh type's code, its base mesh in channel 38 as
    // a mesh item holds it; and a surface item of another type.
    if (!CineTypeName(3))
      DefineType("tt.vmBase", 3);
    meshType = DefineType("tt.vmMesh", 4, 3);
    otherType = DefineType("tt.vmOther", 0, 3);
    ASSERT_TRUE(meshType == 4 && otherType > 0);
    // The channels of the base type come first: the mesh follows them at 38.
    CineItem *base = Make(3);
    ASSERT_TRUE(base);
    const int32_t fill = 38 - CineChannelCount(base);
    ASSERT_GE(fill, 0);
    ASSERT_EQ(Catch([fill] {
                for (int i = 0; i < fill; i++) {
                  char name[16];
                  snprintf(name, sizeof name, "f%d", i);
                  CinePackageAddChannel("tt.vmMesh", CINE_CHANNEL(name, 0, "float"), CINE_CHANNEL_END);
                }
                CinePackageAddChannel("tt.vmMesh", CINE_CHANNEL("mesh", 0, "evalstack"), CINE_VALUETYPE(0, "mesh"),
                                      CINE_CHANNEL_END);
                for (const char *p : {"tt.vmMesh", "tt.vmOther"})
                  CinePackageAddQueryFunc(p, SurfaceItemQuery, nullptr, GUIDLookup(SURFACEITEM_IID_TEXT));
              }),
              0);
    Settle();
    ASSERT_EQ(CineItemLookupChannel(Make(meshType), "mesh"), 38);
  }
  void TearDown() override {
    ShadeVMapInfoFree(&list);
    gSurfaces.clear();
    ShadeSceneTest::TearDown();
    MeshShutdown();
  }
  CineItem *Surface(int32_t type, std::vector<BinNames> bins) {
    CineItem *item = Make(type);
    EXPECT_TRUE(item);
    gSurfaces[item] = std::move(bins);
    return item;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < list.count; i++)
      out.push_back(((const ShadeVMapInfo *)list.elements[i])->name);
    return out;
  }
  int32_t Collect(const uint32_t *types, int32_t unique) {
    int32_t n = -1;
    EXPECT_EQ(Catch([&] { n = ShadeAllVMapInfos(scene, nullptr, &list, types, unique); }), 0);
    return n;
  }
  int32_t meshType = 0, otherType = 0;
  Ord list = {nullptr, 0, 0};
};

TEST_F(VMapInfos, UniqueInfosFollowTheCollationOthersTheScan) {
  const uint32_t uv = VMAP_TXUV, wght = VMAP_WGHT;
  CineItem *a = Surface(meshType, {{{uv, "uv10"}, {uv, nullptr}, {wght, "w"}}, {{uv, "uv2"}}});
  Surface(otherType, {{{uv, "uv2"}, {uv, "Zed"}}});
  Mesh *mesh = MeshCreate();
  ASSERT_TRUE(mesh);
  VMap *uv10 = VMapFindPublic(mesh, uv, "uv10", 1);
  ASSERT_TRUE(uv10);
  int32_t stored = 0;  // the action owns the mesh from here on
  ASSERT_EQ(InBlock([&] { stored = CineActionSetCustom(CineActionGetDefault(scene, CINE_ACTION_EDIT), a, 38, mesh); }), 0);
  ASSERT_EQ(stored, 1);

  const uint32_t uvOnly[] = {uv, 0}, both[] = {uv, wght, 0}, none[] = {0};
  EXPECT_EQ(Collect(uvOnly, 0), 4);
  EXPECT_EQ(Names(), (std::vector<std::string>{"uv10", "uv2", "uv2", "Zed"})) << "scan order, duplicates kept";
  EXPECT_EQ(Collect(uvOnly, 1), 3) << "the list used again holds only the new infos";
  const std::vector<std::string> sorted = Names();
  EXPECT_EQ(sorted, (std::vector<std::string>{"uv2", "uv10", "Zed"}));
  EXPECT_GT(strcmp("uv2", "uv10"), 0) << "byte order would put uv10 first";
  for (size_t i = 1; i < sorted.size(); i++)
    EXPECT_LT(ParloCompare(sorted[i - 1].c_str(), sorted[i].c_str()), 0);
  // Each info: the type, its dimension, the mesh's map (on the mesh-type item only).
  for (uint32_t i = 0; i < list.count; i++) {
    const ShadeVMapInfo *info = (const ShadeVMapInfo *)list.elements[i];
    EXPECT_EQ(info->type, uv);
    EXPECT_EQ(info->dimension, 2);
    EXPECT_EQ(info->vmap, strcmp(info->name, "uv10") == 0 ? uv10 : nullptr) << info->name;
  }
  EXPECT_EQ(Collect(both, 1), 4);
  ASSERT_EQ(Names(), (std::vector<std::string>{"uv2", "uv10", "w", "Zed"}));
  const ShadeVMapInfo *w = (const ShadeVMapInfo *)list.elements[2];
  EXPECT_EQ(w->type, wght);
  EXPECT_EQ(w->dimension, 1);
  EXPECT_EQ(Collect(none, 0), 0);
  EXPECT_EQ(Collect(nullptr, 1), 0);
}

}  // namespace
