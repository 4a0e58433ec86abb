// Proxy items: the item type with its channels and the ±0.5 box of a new
// item, the conversion of a mesh item (the host file and the mesh's name
// in the channels, the box read from the OBJ file), copies sharing one
// scene and its share in the table, the scene clean-up returning every
// share and the purge destroying the independent scene no item holds, the
// box surface's ray cast, and the last shut-down destroying the scenes left
// in the table.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <brevik/bbox.h>
#include <brevik/bboxops.h>
#include <brevik/db.h>
#include <brevik/dstring.h>
#include <brevik/guid.h>
#include <brevik/undo.h>
#include <talmor/eval.h>
#include <talmor/imesh.h>
#include <talmor/item.h>
#include <talmor/mbin.h>
#include <talmor/proxy.h>

#include "faultinject.h"
#include "imeshtest.h"
#include "meshfixture.h"
#include "scenetest.h"
#include "../proxy/proxyint.h"

namespace {

class ProxyItemTest : public IMeshSceneTest {
 protected:
  void SetUp() override {
    IMeshSceneTest::SetUp();
    ASSERT_EQ(ProxyStartup(), 1);
  }
  void TearDown() override {
    ProxyShutdown();
    IMeshSceneTest::TearDown();
  }
  CineAction *SetupAction() { return CineActionGetDefault(scene, CINE_ACTION_SETUP); }
  const char *Text(CineItem *item, int32_t channel) {
    const DString *text = (const DString *)CineActionValueCust(SetupAction(), item, channel);
    return text ? DStringString(text) : nullptr;
  }
};

// The box of the points an OBJ file lists ("v" lines), read here.
void ObjBox(const std::string &path, double lo[3], double hi[3]) {
  std::ifstream in(path);
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    if (line.rfind("v ", 0) != 0)
      continue;
    std::istringstream s(line.substr(2));
    double p[3];
    s >> p[0] >> p[1] >> p[2];
    for (int a = 0; a < 3; a++) {
      lo[a] = first ? p[a] : std::min(lo[a], p[a]);
      hi[a] = first ? p[a] : std::max(hi[a], p[a]);
    }
    first = false;
  }
}

// The record of a proxy item (the package's local data).
ProxyLocal *Local(CineItem *item) {
  return (ProxyLocal *)CineItemPackageLocal(item, CinePackageFind("proxy"));
}

// The share count ProxyDump lists for the scene, -1 when the table has no entry for it.
std::string gDump;
void Capture(const char *, const char *line) { gDump += line ? line : ""; }
int32_t Shares(Cinema *scene) {
  gDump.clear();
  const int32_t level = DBlevel();
  DBenable(2);
  DBcapture(Capture);
  ProxyDump(nullptr);
  DBcapture(nullptr);
  DBenable(level);
  char key[64];
  snprintf(key, sizeof key, "proxy cinema %p (", (void *)scene);
  const size_t at = gDump.find(key);
  if (at == std::string::npos)
    return -1;
  const size_t ref = gDump.find("ref = ", at);
  return ref == std::string::npos ? -1 : atoi(gDump.c_str() + ref + 6);
}

TEST_F(ProxyItemTest, NewItemsAndConvertedMeshesCarryTheirChannelsAndBoxes) {
  const int32_t type = ProxyItemType();
  ASSERT_GT(type, 0);
  CineItem *proxy = Make(type);
  ASSERT_TRUE(proxy);
  const char *names[] = {"scene", "itemRender", "itemPreview", "previewRender", "replaceShader"};
  for (int i = 0; i < 5; i++)
    EXPECT_EQ(CineItemLookupChannel(proxy, names[i]), 29 + i) << names[i];
  EXPECT_EQ(CineActionValueInt(Edit(), proxy, PROXY_CHAN_PREVIEWRENDER, 0.0), 1);
  const BBox *box = ProxyItemBBox(proxy);
  ASSERT_TRUE(box);
  for (int a = 0; a < 3; a++) {
    EXPECT_EQ(box->minimum[a], -0.5);
    EXPECT_EQ(box->maximum[a], 0.5);
    EXPECT_EQ(box->extent[a], 1.0);
    EXPECT_EQ(box->centre[a], 0.0);
  }
  ProxyLocal *l = Local(proxy);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->pending, (uint32_t)IPROXYc_PREVIEW);
  EXPECT_FALSE(l->scene);
  EXPECT_FALSE(ProxyItemRender(proxy));
  EXPECT_FALSE(ProxyItemPreview(proxy));
  // replaceShader away from its default, at two values.
  for (int32_t v : {1, 0}) {
    ASSERT_EQ(InBlock([&] { CineActionSetConstantInt(Edit(), proxy, PROXY_CHAN_REPLACESHADER, v); }), 0);
    EXPECT_EQ(ProxyItemReplaceShader(proxy), v);
  }

  CineItem *mesh = Make(CineLookupType("mesh"));
  FixtureMesh f = LoadFixture("stairs");
  ASSERT_TRUE(f.mesh);
  ASSERT_EQ(InBlock([&] { CineActionSetCustom(Edit(), mesh, 38, f.mesh); }), 0);
  EXPECT_FALSE(ProxyItemRender(mesh));
  EXPECT_FALSE(ProxyItemBBox(mesh));
  ASSERT_EQ(InBlock([&] { CinemaSetFilename(scene, "/tmp/host scene.ovx"); }), 0);
  const std::string meshName = CineItemUniqueName(mesh);
  CineItem *converted = nullptr;
  ASSERT_EQ(InBlock([&] { converted = CineItemReplace(mesh, type); }), 0);
  ASSERT_TRUE(converted);
  ASSERT_TRUE(Text(converted, PROXY_CHAN_SCENE));
  EXPECT_STREQ(Text(converted, PROXY_CHAN_SCENE), "/tmp/host scene.ovx");
  ASSERT_TRUE(Text(converted, PROXY_CHAN_ITEMRENDER));
  EXPECT_EQ(Text(converted, PROXY_CHAN_ITEMRENDER), meshName);
  double lo[3], hi[3];
  ObjBox(FixturePath("stairs"), lo, hi);
  box = ProxyItemBBox(converted);
  for (int a = 0; a < 3; a++) {
    EXPECT_NEAR(box->minimum[a], lo[a], 1e-6) << a;
    EXPECT_NEAR(box->maximum[a], hi[a], 1e-6) << a;
  }
  l = Local(converted);
  EXPECT_EQ(l->pending, 0u);
  EXPECT_EQ(l->failed, 0u);
  EXPECT_EQ(l->lock, 0u);
}

// Copies of a proxy share its scene, one share each; removing an item returns its share; the
// purge keeps a scene while any share is held and destroys the independent scene after the last.
TEST_F(ProxyItemTest, CopiesShareTheSceneAndThePurgeFreesItOnceNoItemHoldsIt) {
  CineItem *a = Make(ProxyItemType());
  Cinema *shown = nullptr;
  const int32_t independents = CinemaIndependentCount();
  ASSERT_EQ(InBlock([&] { shown = CinemaCreateIndependent(0); }), 0);
  Local(a)->scene = shown;  // as a load would leave it, without a share of its own
  CineItem *b = nullptr, *c = nullptr;
  ASSERT_EQ(InBlock([&] {
              b = CineItemDuplicate(a, 0);
              c = CineItemDuplicate(a, 0);
            }),
            0);
  ASSERT_TRUE(b && c);
  Local(a)->scene = nullptr;
  EXPECT_EQ(Local(b)->scene, shown);
  EXPECT_EQ(Shares(shown), 2);
  ASSERT_EQ(InBlock([&] { CineItemDestroy(b); UndoSysClear(); }), 0);
  EXPECT_EQ(Shares(shown), 1);
  ASSERT_EQ(InBlock([] { ProxyItemPurgeCinemas(); }), 0);
  EXPECT_EQ(Shares(shown), 1);
  EXPECT_EQ(CinemaIndependentCount(), independents + 1);
  ASSERT_EQ(InBlock([&] { CineItemDestroy(c); UndoSysClear(); }), 0);
  EXPECT_EQ(Shares(shown), 0);
  ASSERT_EQ(InBlock([] { ProxyItemPurgeCinemas(); }), 0);
  EXPECT_EQ(Shares(shown), -1);
  EXPECT_EQ(CinemaIndependentCount(), independents);
}

// The last shut-down destroys the scenes left in the table; starts after it keep the type code.
TEST_F(ProxyItemTest, ShutDownDestroysScenesLeftInTheTable) {
  const int32_t type = ProxyItemType();
  const int32_t independents = CinemaIndependentCount();
  CineItem *a = Make(type);
  Cinema *shown = nullptr;
  ASSERT_EQ(InBlock([&] { shown = CinemaCreateIndependent(0); }), 0);
  Local(a)->scene = shown;
  CineItem *b = nullptr;
  ASSERT_EQ(InBlock([&] { b = CineItemDuplicate(a, 0); }), 0);
  Local(a)->scene = nullptr;
  ASSERT_EQ(InBlock([&] { CineItemDestroy(b); UndoSysClear(); }), 0);  // share 0, left in the table
  EXPECT_EQ(Shares(shown), 0);
  ProxyShutdown();
  EXPECT_EQ(CinemaIndependentCount(), independents);
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(ProxyStartup(), 1);
    EXPECT_EQ(ProxyItemType(), type);
    EXPECT_EQ(Shares(shown), -1);
    if (i < 2)
      ProxyShutdown();
  }
}

// The box surface of a proxy with nothing loaded: the first face in the order +x, -x, +y, -y,
// +z, -z that the ray meets ahead within the box, not the nearest.
TEST_F(ProxyItemTest, TheBoxSurfaceAnswersTheFirstFaceInItsOrder) {
  CineItem *proxy = Make(ProxyItemType());
  BBox box;
  const Vector lo = {0, 0, 0}, hi = {2, 4, 6};
  BBoxInit(&box, &lo);
  BBoxExpand(&box, &hi);
  BBoxSetExtent(&box);
  ProxyItemSetBBox(proxy, &box);
  XObject surface = nullptr;
  XObject surfaceItem = XObjectQuery(CineItemAsXObject(proxy), GUIDLookup(SURFACEITEM_IID_TEXT));
  ASSERT_TRUE(surfaceItem);
  ASSERT_EQ(IMESH_CALL(IMSITEM, ImSItem, surfaceItem, SurfaceFromChannels)(surfaceItem, nullptr, 0,
                                                                          &surface),
            0);
  XObjectRelease(surfaceItem);
  ASSERT_TRUE(surface);
  BBox bound;
  ASSERT_EQ(IMESH_CALL(IMSURF, ImSurf, surface, Bounds)(surface, &bound), 0);
  EXPECT_EQ(bound.maximum[2], 6.0);
  struct Case {
    double o[3], d[3];
    KxResult result;
    double p[3], n[3];
  } cases[] = {
      {{1, 2, -1}, {0, 0, 1}, 0, {1, 2, 6}, {0, 0, 1}},      // up from below: the far +z face
      {{1, 2, 3}, {-1, 0, 0}, 0, {0, 2, 3}, {-1, 0, 0}},     // inside, heading to -x
      {{5, 2, 3}, {-1, 0, 0}, 0, {2, 2, 3}, {1, 0, 0}},      // from outside +x
      {{5, 2, 3}, {0, 1, 0}, (KxResult)0x80000000u, {}, {}}, // parallel to what it could meet
  };
  for (const Case &c : cases) {
    SurfaceRay ray = {};
    SurfaceHit hit = {};
    for (int a = 0; a < 3; a++) {
      ray.origin[a] = c.o[a];
      ray.direction[a] = c.d[a];
    }
    ASSERT_EQ(IMESH_CALL(IMSURF, ImSurf, surface, CastRay)(surface, &ray, &hit), c.result);
    if (c.result != 0)
      continue;
    double d2 = 0;
    for (int a = 0; a < 3; a++) {
      EXPECT_DOUBLE_EQ(hit.position[a], c.p[a]);
      EXPECT_EQ(hit.normal[a], c.n[a]);
      d2 += (c.p[a] - c.o[a]) * (c.p[a] - c.o[a]);
    }
    EXPECT_DOUBLE_EQ(hit.distance * hit.distance, d2);
  }
  XObjectRelease(surface);
}

}  // namespace
