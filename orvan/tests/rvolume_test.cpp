// Render volumes: the volume item kinds and their start-up, volume elements
// built through the Tableau from scene items (bounds against numpy's
// transform of the box corners, clamps, kinds and change tracking), the hit
// lists' intervals against numpy's ray-solid crossings, and density samples
// against a numpy transcription of the profile.
#include <math.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <brevik/ckpt.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/image.h>
#include <brevik/hygraph.h>
#include <brevik/matrix.h>
#include <brevik/matrix4.h>
#include <brevik/ord.h>
#include <brevik/port.h>
#include <brevik/plug.h>
#include <brevik/prim.h>
#include <brevik/undo.h>
#include <orvan/rvolume.h>
#include <talmor/eval.h>
#include <talmor/ikxitem.h>
#include <talmor/iloc.h>
#include <talmor/item.h>
#include <talmor/mbin.h>
#include <talmor/mesh.h>
#include <talmor/psys.h>
#include <talmor/raytrace.h>
#include <talmor/rndjob.h>
#include <talmor/svpacket.h>
#include <talmor/tblx.h>

#include "../../talmor/rndr/geocache_private.h"
#include "../rvolume/rvolumeint.h"
#include "faultinject.h"
#include "headless.h"
#include "pyoracle.h"
#include "tracescene.h"

namespace {

class RenderVolumeTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    ASSERT_TRUE(Start(client));
    ASSERT_EQ(Edit([&] {
                scene = CinemaCreate(0);
                render = CineItemCreate(scene, RenderPolyType());
              }),
              0);
    setup = CineActionGetDefault(scene, CINE_ACTION_EDIT);
    ASSERT_EQ(Catch([&] { ShadeSetContext(scene, 0.0); }), 0);  // the scene mesh bins shade in
  }
  void TearDown() override {
    for (TxCon *c : contexts)
      EXPECT_EQ(Catch([&] { TxConDestroy(c); }), 0);
    contexts.clear();
    SessionTest::TearDown();
  }
  template <class F> KxResult Edit(F &&f) {
    UndoBlock_Begin(UNDO_BLOCK_COMPLETE, nullptr, nullptr);
    KxResult rc = Catch(std::forward<F>(f));
    UndoBlock_End();
    return rc;
  }
  CineItem *Item(const char *type) {
    CineItem *item = nullptr;
    EXPECT_EQ(Edit([&] { item = CineItemCreate(scene, CineLookupType(type)); }), 0) << type;
    return item;
  }
  int32_t Channel(CineItem *item, const char *name) {
    const int32_t i = CineItemLookupChannel(item, name);
    EXPECT_GE(i, 0) << name;
    return i;
  }
  void Set(CineItem *item, const char *name, double value, double time = 0.0,
           int32_t flags = 0x100) {
    const int32_t i = Channel(item, name);
    ASSERT_EQ(Edit([&] { CineActionSetValue(setup, item, i, value, time, flags); }), 0);
  }
  void SetInt(CineItem *item, const char *name, int32_t value) {
    const int32_t i = Channel(item, name);
    ASSERT_EQ(Edit([&] { CineActionSetValueInt(setup, item, i, value, 0.0, 0x100); }), 0);
  }
  // Places the item where a scene loader would: its stored world channels, position pos
  // and the rotation R_z(rot z) R_y(rot y) R_x(rot x) (radians).  The transform stack gives
  // only the local matrix.
  void Place(CineItem *item, const double pos[3], const double rot[3],
             CineAction *action = nullptr) {
    if (!action)
      action = setup;
    const double ca = cos(rot[0]), sa = sin(rot[0]), cb = cos(rot[1]), sb = sin(rot[1]),
                 cc = cos(rot[2]), sc = sin(rot[2]);
    // Column-vector rotation; the stored matrix holds the images of the axes as rows.
    const double r[3][3] = {{cc * cb, cc * sb * sa - sc * ca, cc * sb * ca + sc * sa},
                            {sc * cb, sc * sb * sa + cc * ca, sc * sb * ca - cc * sa},
                            {-sb, cb * sa, cb * ca}};
    ASSERT_EQ(Edit([&] {
                Matrix4 *m = (Matrix4 *)CineActionWriteCustom(action, item, XFRM_CHAN_WROT);
                Matrix4 *at = (Matrix4 *)CineActionWriteCustom(action, item, XFRM_CHAN_WPOS);
                ASSERT_TRUE(m && at);
                Matrix4Ident(m);
                Matrix4Ident(at);
                for (int i = 0; i < 3; i++) {
                  for (int k = 0; k < 3; k++)
                    m->m[i][k] = r[k][i];
                  at->m[3][i] = pos[i];
                }
              }),
              0);
  }
  // A Tableau over the shutter [0, shutter].
  Tableau *Context(double shutter = 0.0, bool events = false) {
    TxCon *c = nullptr;
    Tableau *t = nullptr;
    EXPECT_EQ(Catch([&] {
                const double offsets[2] = {0.0, shutter};
                c = TxConCreate(render, setup);
                TxConSetMultiples(c, 1, offsets);
                TxConSetFrame(c, 0.0);
                if (events)
                  TxConEnableEvents(c);
                t = TxConUpdate(c, 0);
                if (events)
                  TableauEnableEvents(t, 1);
              }),
              0);
    if (c)
      contexts.push_back(c);
    return t;
  }
  static TableauElt *ElementOf(Tableau *t, CineItem *item) {
    for (int32_t i = 0; i < TableauEltCount(t, TABLEAU_VOLUME); i++) {
      TableauElt *e = TableauEltByIndex(t, TABLEAU_VOLUME, i);
      if (TableauEltItem(e) == item)
        return e;
    }
    return nullptr;
  }
  static VolumeElt *RecordOf(TableauElt *e) {
    return e ? static_cast<VolumeElt *>(XObjectCastTrans(TableauEltInterface(e))) : nullptr;
  }

  Cinema *scene = nullptr;
  CineItem *render = nullptr;
  CineAction *setup = nullptr;
  std::vector<TxCon *> contexts;
};

// ---- Start-up ----------------------------------------------------------------------------

TEST_F(RenderVolumeTest, TypesCarryTheirChannelsInternalFlagsAndTagsAndRestartDefinesNothing) {
  struct {
    const char *type, *channel;
    int32_t index;
    bool internal;
  } cases[] = {{"volume", "geoType", 29, false},     {"volume", "material", 33, false},
               {"volume", "renderMode", 34, true},   {"volume", "particleObj", -1, true},
               {"sprite", "radius", 29, false},      {"sprite", "stretch", -1, false},
               {"sprite", "simpleShade", -1, true},  {"blob", "material", 30, false},
               {"blob", "renderMode", 31, true},     {"renderBool", "localShader", 36, false},
               {"pcloud", "shape", 29, false},       {"pcloud", "maxDist", -1, false}};
  for (const auto &c : cases) {
    CineItem *item = Item(c.type);
    ASSERT_NE(item, nullptr) << c.type;
    const int32_t i = CineItemLookupChannel(item, c.channel);
    ASSERT_GE(i, 29) << c.type << " " << c.channel;
    if (c.index >= 0) {
      EXPECT_EQ(i, c.index) << c.type << " " << c.channel;
    }
    EXPECT_EQ(CineChannelIsInternal(item, i) != 0, c.internal) << c.type << " " << c.channel;
  }
  // The internal channels of a package are exactly those from renderMode on.
  CineItem *volume = Item("volume"), *boolean = Item("renderBool"), *cloud = Item("pcloud");
  const int32_t renderMode = Channel(volume, "renderMode");
  EXPECT_EQ(CineChannelCount(volume), 29 + 47);
  for (int32_t i = 29; i < CineChannelCount(volume); i++)
    EXPECT_EQ(CineChannelIsInternal(volume, i) != 0, i >= renderMode) << CineChannelName(volume, i);
  for (CineItem *item : {boolean, cloud}) {
    for (int32_t i = 29; i < CineChannelCount(item); i++)
      EXPECT_FALSE(CineChannelIsInternal(item, i)) << CineChannelName(item, i);
  }

  Tableau *t = Context();
  ASSERT_NE(t, nullptr);
  CineEval *e = TxConGetEvalStart(contexts[0]);
  for (const char *c : {"ambCol.R", "ambCol.G", "ambCol.B"})
    EXPECT_DOUBLE_EQ(CineEvalChannel(e, volume, Channel(volume, c)), 1.0) << c;
  const GradStack *density = (const GradStack *)CineEvalChannelVal(e, cloud, Channel(cloud, "densityX"));
  ASSERT_NE(density, nullptr);
  EXPECT_DOUBLE_EQ(GradStackEvaluate(density, 0.3), 1.0);

  EXPECT_EQ(CineLookupType("baseVolume"), 38);
  EXPECT_EQ(CineLookupSuper(38), 3);
  EXPECT_STREQ(CineTypeGetTag(38, "pkg.createCmd", 0), "-");
  EXPECT_EQ(CineTypeGetTag(38, "isCoreVolume", 1), nullptr);
  for (const char *type : {"volume", "sprite", "renderBool", "blob"}) {
    const int32_t code = CineLookupType(type);
    EXPECT_EQ(CineLookupSuper(code), 38) << type;
    EXPECT_STREQ(CineTypeGetTag(code, "isCoreVolume", 1), "1") << type;
    EXPECT_STREQ(CineTypeGetTag(code, "isMaskItem", 1), ".") << type;
  }
  EXPECT_EQ(CineTypeGetTag(CineLookupType("renderBool"), "readsParticles", 1), nullptr);
  EXPECT_STREQ(CineTypeGetTag(CineLookupType("pcloud"), "shaderContext", 1), "FX");
  for (const char *graph : {"volumeSurf", "volumeLight", "volumeVoxel"})
    EXPECT_NE(CinemaGraphLookup(scene, graph), nullptr) << graph;

  // A nested start keeps the map and the march unit started, and stop, start defines
  // nothing twice.
  const int32_t codes[2] = {CineLookupType("volume"), CineLookupType("pcloud")};
  EXPECT_EQ(VolumeMarchStarts(), 1);
  EXPECT_EQ(RenderVolumeStartup(), 1);
  EXPECT_EQ(VolumeMarchStarts(), 1);
  RenderVolumeShutdown();
  EXPECT_NE(ElementOf(Context(), volume), nullptr);
  EXPECT_EQ(VolumeMarchStarts(), 1);
  RenderVolumeShutdown();
  EXPECT_EQ(VolumeMarchStarts(), 0);
  EXPECT_EQ(RenderVolumeStartup(), 1);
  EXPECT_EQ(VolumeMarchStarts(), 1);
  EXPECT_EQ(CineLookupType("volume"), codes[0]);
  EXPECT_EQ(CineLookupType("pcloud"), codes[1]);
  EXPECT_EQ(CineItemPackageChannelCount(CinePackageFind("volume")), 47);
  EXPECT_NE(ElementOf(Context(), volume), nullptr);

  // Both modifiers and the cloud's particle-item object stay registered, and a cloud item
  // answers the particle-item interface through its package (its methods not yet built).
  for (const char *modifier : {"$pcloud", "$pvolObj"})
    EXPECT_NE(HostLookupServer("evalModifier", modifier, 0), nullptr) << modifier;
  EXPECT_TRUE(XCOMObjectDefined("pcloud.pItem"));
  const GUID *pitemIID = GUIDLookup(PARTICLE_ITEM_IID_TEXT);
  EXPECT_NE(CineTypeSupportIfc(codes[1], pitemIID), 0);
  EXPECT_EQ(CineTypeSupportIfc(CineLookupType("volume"), pitemIID), 0);
  XObject pitem = CineItemInterface(cloud, pitemIID);
  ASSERT_NE(pitem, nullptr);
  int32_t index = -1;
  typedef KxResult (*PrepareFn)(XObject, XObject, int32_t *);
  EXPECT_EQ(XCOM_METHOD(pitem, 3, PrepareFn)(pitem, NULL, &index), KXe_NOTIMPL);
  EXPECT_EQ(index, -1);
  XObjectRelease(pitem);
}

// ---- Element build -----------------------------------------------------------------------

const char *const kCornerScript = R"(
import sys, numpy as np
v = np.array(sys.stdin.read().split(), float)
while v.size:
    box, m, p, d = v[:6], v[6:15].reshape(3, 3), v[15:18], v[18:21]
    v = v[21:]
    corners = np.array([[box[3*(k>>a&1)+a] for a in range(3)] for k in range(8)])
    w = corners @ m.T + p
    lo, hi = w.min(0), w.max(0)
    lo = lo + np.minimum(d, 0); hi = hi + np.where(d > 0, d, 0)
    print(*lo, *hi)
)";

TEST_F(RenderVolumeTest, ElementBoundsAreTheTurnedBoxOfTheItemsShape) {
  struct {
    int32_t geoType;
    double radius, height;
    double pos[3], rot[3];
    double local[6];
  } cases[] = {
      {2, 1.0, 4.0, {0, 0, 0}, {0, 0, 0}, {-1, -1, -2, 1, 1, 2}},
      {0, 0.5, 1.0, {1, 2, 3}, {0.3, 0.5, 0.2}, {-0.5, -0.5, -0.5, 0.5, 0.5, 0.5}},
      {1, 2.0, 1.0, {-1, 0, 4}, {0, 1.2, 0}, {-2, -2, -2, 2, 2, 2}},
      {2, 0.75, 3.0, {0, 5, 0}, {0.7, 0, 0.4}, {-0.75, -0.75, -1.5, 0.75, 0.75, 1.5}},
      {3, 0.25, 9.0, {2, 0, -1}, {0, 0, 1.0}, {-0.25, -0.25, -0.25, 0.25, 0.25, 0.25}},
  };
  std::vector<CineItem *> items;
  for (const auto &c : cases) {
    CineItem *item = Item("volume");
    SetInt(item, "geoType", c.geoType);
    Set(item, "radius", c.radius);
    Set(item, "height", c.height);
    Place(item, c.pos, c.rot);
    items.push_back(item);
  }
  Tableau *t = Context();
  ASSERT_NE(t, nullptr);
  CineEval *start = TxConGetEvalStart(contexts[0]);
  std::string input;
  for (size_t i = 0; i < items.size(); i++) {
    Matrix m;
    Vector p;
    XfrmWorldTransform3Off(start, items[i], &m, &p);
    EXPECT_NEAR(p.x, cases[i].pos[0], 1e-12);
    AppendNumbers(&input, cases[i].local, 6);
    AppendNumbers(&input, &m.m[0][0], 9);
    AppendNumbers(&input, &p.x, 3);
    const double still[3] = {0, 0, 0};
    AppendNumbers(&input, still, 3);
  }
  const std::vector<double> expect = RunPythonOracle(kCornerScript, input);
  ASSERT_EQ(expect.size(), 6 * items.size());
  for (size_t i = 0; i < items.size(); i++) {
    TableauElt *e = ElementOf(t, items[i]);
    ASSERT_NE(e, nullptr);
    XObject ifc = TableauEltInterface(e);
    float bound[6];
    ASSERT_EQ(TBX_CALL(TBXKIND, TbxKind, ifc, Bound)(ifc, bound), 0);
    for (int k = 0; k < 6; k++)
      EXPECT_NEAR(bound[k], expect[6 * i + k], 1e-5) << "case " << i << " " << k;
  }
  VolumeElt *first = RecordOf(ElementOf(t, items[0]));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->primType, PRIM_CYLINDER);
  EXPECT_DOUBLE_EQ(first->halfSize[0], 1.0);
  EXPECT_DOUBLE_EQ(first->halfSize[1], -2.0);
  EXPECT_DOUBLE_EQ(first->halfSize[2], 2.0);
  EXPECT_EQ(RecordOf(ElementOf(t, items[4]))->primType, PRIM_SPHERE);  // cumulus
  EXPECT_EQ(RecordOf(ElementOf(t, items[2]))->primType, PRIM_CUBE);
}

TEST_F(RenderVolumeTest, AnItemMovingOverTheShutterGrowsItsBoundOnTheSidesItMovesTo) {
  CineItem *item = Item("volume");
  SetInt(item, "geoType", 2);
  Set(item, "radius", 1.0);
  Set(item, "height", 4.0);
  SetInt(item, "align", 0);
  const double from[3] = {1, 0.5, -2}, to[3] = {3, 0.5, -3}, rot[3] = {0.4, 0, 0.3};
  Place(item, from, rot);
  CineAction *moved = nullptr;
  ASSERT_EQ(Edit([&] { moved = CineActionCreate(scene, setup); }), 0);
  ASSERT_NE(moved, nullptr);
  Place(item, to, rot, moved);
  ASSERT_NE(Context(), nullptr);
  CineEval *start = TxConGetEvalStart(contexts[0]), *end = nullptr;
  ASSERT_EQ(Catch([&] {
              end = CineEvalCreate(scene);
              CineEvalSetAction(end, moved);
            }),
            0);
  Matrix m;
  Vector p;
  XfrmWorldTransform3Off(start, item, &m, &p);
  std::string input;
  const double local[6] = {-1, -1, -2, 1, 1, 2}, d[3] = {2, 0, -1};
  AppendNumbers(&input, local, 6);
  AppendNumbers(&input, &m.m[0][0], 9);
  AppendNumbers(&input, &p.x, 3);
  AppendNumbers(&input, d, 3);
  const std::vector<double> expect = RunPythonOracle(kCornerScript, input);
  ASSERT_EQ(expect.size(), 6u);
  VolumeElt *e = nullptr;
  ASSERT_EQ(Catch([&] { e = VolumeEltBuild(start, end, item); }), 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->motion, 1);
  EXPECT_NEAR(e->velocity.x, 2.0, 1e-9);
  EXPECT_NEAR(e->velocity.z, -1.0, 1e-9);
  for (int k = 0; k < 6; k++)
    EXPECT_NEAR(e->bound[k], expect[k], 1e-5) << k;
  VolumeEltFree(e);
  CineEvalDestroy(end);
}

TEST_F(RenderVolumeTest, BuildClampsSettingsAndEachKindAnswersItsRoles) {
  struct {
    const char *type, *channel;
    double value;
    double VolumeElt::*field;
    double expect;
  } clamps[] = {{"blob", "level", 1.0, &VolumeElt::level, 0.0001},
                {"blob", "level", 0.0, &VolumeElt::level, 0.9999},
                {"volume", "phaseFwd", 1.0, &VolumeElt::phaseFwd, 0.999},
                {"volume", "nearClip", 0.0, &VolumeElt::nearClip, 0.001},
                {"volume", "sizeRand", -3.0, &VolumeElt::sizeRand, -1.0},
                {"volume", "falloff", 0.25, &VolumeElt::bias, 0.75},
                {"volume", "falloff", 1.5, &VolumeElt::bias, 0.0}};
  std::vector<CineItem *> items;
  for (const auto &c : clamps) {
    items.push_back(Item(c.type));
    Set(items.back(), c.channel, c.value);
  }
  struct {
    const char *type;
    int32_t useSrf;
    uint32_t roles;
  } kinds[] = {{"volume", 0, 1}, {"sprite", 0, 1}, {"blob", 0, 4}, {"renderBool", 0, 2},
               {"renderBool", 1, 0}};
  std::vector<CineItem *> kindItems;
  for (const auto &k : kinds) {
    kindItems.push_back(Item(k.type));
    if (k.useSrf)
      SetInt(kindItems.back(), "useSrf", 1);
  }
  Tableau *t = Context();
  ASSERT_NE(t, nullptr);
  for (size_t i = 0; i < items.size(); i++) {
    VolumeElt *e = RecordOf(ElementOf(t, items[i]));
    ASSERT_NE(e, nullptr) << i;
    EXPECT_NEAR(e->*clamps[i].field, clamps[i].expect, 1e-12) << clamps[i].type << " "
                                                              << clamps[i].channel;
  }
  for (size_t i = 0; i < kindItems.size(); i++) {
    TableauElt *e = ElementOf(t, kindItems[i]);
    ASSERT_NE(e, nullptr) << kinds[i].type;
    XObject ifc = TableauEltInterface(e);
    EXPECT_EQ(TBX_CALL(TBXVOLUME, TbxVolume, ifc, Roles)(ifc), kinds[i].roles) << kinds[i].type;
    EXPECT_EQ(RecordOf(e)->kind, i == 1 ? 3 : i == 2 ? 1 : i >= 3 ? 2 : 0) << kinds[i].type;
    EXPECT_EQ(RecordOf(e)->clipCount, 0) << "no texture-layer link, no clips";
    // No bounding surface: no vertex features, and index 0 is past the end.
    EXPECT_EQ(TBX_CALL(TBXKIND, TbxKind, ifc, FeatureCount)(ifc, TBX_FEATURE_BASE), 0);
    const char *name = nullptr;
    EXPECT_EQ(TBX_CALL(TBXKIND, TbxKind, ifc, FeatureByIndex)(ifc, TBX_FEATURE_BASE, 0, &name),
              TBXe_RANGE);
  }
  // The tags an element shows the mesh-bin lookup.
  XObject tags = XObjectQuery(TableauEltInterface(ElementOf(t, kindItems[0])),
                              GUIDLookup(IKXTAGS_IID_TEXT));
  ASSERT_NE(tags, nullptr);
  int32_t count = 0;
  EXPECT_EQ(XCOM_METHOD(tags, 5, KxResult (*)(XObject, int32_t *))(tags, &count), 0);
  EXPECT_EQ(count, 3);
  typedef KxResult (*ByIndex)(XObject, int32_t, uint32_t *, const char **);
  uint32_t code = 0;
  const char *text = "x";
  EXPECT_EQ(XCOM_METHOD(tags, 6, ByIndex)(tags, 2, &code, &text), 0);
  EXPECT_EQ(code, 0x5049434Bu);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(XCOM_METHOD(tags, 6, ByIndex)(tags, 3, &code, &text), TBXe_RANGE);
  typedef KxResult (*Get)(XObject, uint32_t, const char **);
  EXPECT_EQ(XCOM_METHOD(tags, 3, Get)(tags, 0x4D415452u, &text), 0);
  EXPECT_EQ(XCOM_METHOD(tags, 3, Get)(tags, 0x54455854u, &text), (KxResult)0x80000017);
  XObjectRelease(tags);
}

TEST_F(RenderVolumeTest, MeshBinEventsQueueOneUpdateUntilItIsDone) {
  CineItem *item = Item("volume");
  Tableau *t = Context(0.0, true);
  ASSERT_NE(t, nullptr);
  VolumeElt *e = RecordOf(ElementOf(t, item));
  ASSERT_NE(e, nullptr);
  ASSERT_NE(e->meshBin, nullptr);
  Port *port = GlobalPortAcquire("mbinPort", nullptr, nullptr, nullptr);
  ASSERT_NE(port, nullptr);
  auto send = [&](uint32_t code) {
    EXPECT_EQ(Catch([&] { PortNotify(port, nullptr, code, (uint64_t)(uintptr_t)e->meshBin); }), 0);
  };
  send(0x10000);
  EXPECT_EQ(e->updateFlags, 0u);
  send(0x100);
  EXPECT_EQ(e->updateFlags, (uint32_t)(VOLu_RESHADE | VOLu_QUEUED));
  send(0x100);
  EXPECT_EQ(e->updateFlags, (uint32_t)(VOLu_RESHADE | VOLu_QUEUED));
  // The queued update runs once and clears the flags; the next event queues again.
  ASSERT_EQ(Catch([&] { TableauUpdate(t); }), 0);
  EXPECT_EQ(e->updateFlags, 0u);
  send(2);
  EXPECT_EQ(e->updateFlags, (uint32_t)(VOLu_REBIND | VOLu_RESHADE | VOLu_QUEUED));
  ASSERT_EQ(Catch([&] { TableauUpdate(t); }), 0);
  EXPECT_EQ(e->updateFlags, 0u);
}

// Counts the whole-Tableau updates announced on a Tableau's port.
void CountWhole(void *key, void *, uint32_t code, uint64_t) {
  if (code == TABLEAUe_ALL)
    ++*static_cast<int *>(key);
}

TEST_F(RenderVolumeTest, ChangesOfVolumeItemsTheirTransformsAndLinksUpdateTheTableauWhole) {
  CineItem *item = Item("volume"), *cloud = Item("pcloud"), *light = Item("pointLight");
  CineItem *xfrm = nullptr;
  ASSERT_EQ(Edit([&] { xfrm = XfrmAddStdTransform(item, XFRM_STD_TRANSLATION); }), 0);
  Tableau *t = Context(0.0, true);
  ASSERT_NE(t, nullptr);
  ASSERT_NE(ElementOf(t, item), nullptr);
  int whole = 0;
  ASSERT_TRUE(PortAttach(TableauEventPort(t), &whole, CountWhole));
  struct {
    const char *what;
    std::function<void()> change;
    int more;
  } cases[] = {
      {"a volume channel", [&] { TableauChannelChange(t, item, Channel(item, "radius")); }, 1},
      {"no channel of a volume", [&] { TableauChannelChange(t, item, -1); }, 0},
      {"its transform's position", [&] { TableauChannelChange(t, xfrm, XFRM_CHAN_X); }, 1},
      {"a transform channel past the first 12", [&] { TableauChannelChange(t, xfrm, 12); }, 0},
      {"a particle cloud's channel",
       [&] { TableauChannelChange(t, cloud, Channel(cloud, "dimension")); }, 0},
      {"a volumeLight link", [&] {
         ASSERT_EQ(Edit([&] {
                     HyGraphAddLink(CinemaGraphHyGraph(CinemaGraphLookup(scene, "volumeLight")),
                                    item, light);
                   }),
                   0);
       }, 1},
  };
  for (auto &c : cases) {
    const int before = whole;
    c.change();
    EXPECT_GE(whole - before, c.more) << c.what;
    if (c.more == 0) {
      EXPECT_EQ(whole, before) << c.what;
    }
  }
  PortDetach(TableauEventPort(t), &whole);
}

// Each failing allocation of a build frees what it made; the complete build is freed once.
void BuildAndFree(void *context) {
  std::pair<CineEval *, CineItem *> *c = static_cast<std::pair<CineEval *, CineItem *> *>(context);
  VolumeEltFree(VolumeEltBuild(c->first, c->first, c->second));
}

TEST_F(RenderVolumeTest, AFailedAllocationMidBuildFreesEverythingOnce) {
  CineItem *item = Item("volume");
  CineItem *light = Item("pointLight");
  ASSERT_NE(light, nullptr);
  Tableau *t = Context();
  ASSERT_NE(t, nullptr);
  std::pair<CineEval *, CineItem *> c(TxConGetEvalStart(contexts[0]), item);
  ASSERT_EQ(RunInCkptFrame(BuildAndFree, &c), 0);  // warms the evaluation's caches
  EXPECT_GT(SweepAllocationFailures(BuildAndFree, &c), 0);
}

// The boxes of sphere particles of radius r * w, w = (1 + (id - 1) sizeRand) size, at
// their positions moved by p: their union.
const char *const kParticleBoxScript = R"(
import sys, numpy as np
v = np.array(sys.stdin.read().split(), float)
r, rand, n, p = v[0], v[1], int(v[2]), v[3:6]
q = v[6:].reshape(n, 5)
w = (1 + (q[:, 3] - 1) * rand) * q[:, 4] * r
c = q[:, :3] + p
print(*(c - w[:, None]).min(0), *(c + w[:, None]).max(0))
)";

struct ParticleRun {
  CineEval *eval;
  CineItem *item;
  std::vector<ParticleSampleRecord> *particles;
  int32_t elements;
};

// Builds the elements, gives each the particles, and frees them.
void BuildWithParticles(void *context) {
  ParticleRun *run = static_cast<ParticleRun *>(context);
  for (int32_t k = 0; k < run->elements; k++) {
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return;
    }
    VolumeElt *e = VolumeEltBuild(run->eval, run->eval, run->item);
    CkptArm1(0, Arm1<VolumeElt *, VolumeEltFree>, e);
    for (const ParticleSampleRecord &p : *run->particles)
      VolumeEltAddParticle(e, &p);
    CkptEnd();
    VolumeEltFree(e);
  }
}

TEST_F(RenderVolumeTest, ParticlesBecomePrimitivesInsideTheElementBound) {
  CineItem *item = Item("volume");
  Set(item, "sizeRand", 0.5);
  SetInt(item, "useXfrm", 0);
  SetInt(item, "align", 0);
  const double pos[3] = {1, -2, 0.5}, rot[3] = {0, 0, 0};
  Place(item, pos, rot);
  Item("pointLight");
  Item("spotLight");
  Tableau *t = Context();
  ASSERT_NE(t, nullptr);
  std::vector<ParticleSampleRecord> particles(1000);
  std::string input;
  const double head[6] = {0.5, 0.5, 1000, pos[0], pos[1], pos[2]};
  AppendNumbers(&input, head, 6);
  for (size_t i = 0; i < particles.size(); i++) {
    ParticleSampleRecord &p = particles[i];
    memset(&p, 0, sizeof p);
    MatrixIdent(&p.frame);
    p.position[0] = (float)(3.0 * sin(0.37 * i)), p.position[1] = (float)(2.0 * cos(0.11 * i));
    p.position[2] = (float)(0.01 * i);
    p.id = (float)((i % 97) / 97.0), p.size = (float)(0.5 + (i % 5) * 0.25);
    p.luminance = 1.0f, p.color[0] = p.color[1] = p.color[2] = 1.0f;
    const double row[5] = {p.position[0], p.position[1], p.position[2], p.id, p.size};
    AppendNumbers(&input, row, 5);
  }
  const std::vector<double> expect = RunPythonOracle(kParticleBoxScript, input);
  ASSERT_EQ(expect.size(), 6u);
  CineEval *start = TxConGetEvalStart(contexts[0]);
  VolumeElt *e = nullptr;
  ASSERT_EQ(Catch([&] {
              e = VolumeEltBuild(start, start, item);
              for (const ParticleSampleRecord &p : particles)
                VolumeEltAddParticle(e, &p);
            }),
            0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->primCount, 1000);
  for (int k = 0; k < 6; k++)
    EXPECT_NEAR(e->bound[k], expect[k], 1e-4) << k;
  // Every primitive's box lies in the bound; the box tree hands out all of them.
  Ord found;
  OrdInit(&found);
  ASSERT_EQ(Catch([&] {
              BoxTreeEnumerate(e->prims, &found, nullptr, VolumeCollectPrimitive);
            }),
            0);
  EXPECT_EQ(found.count, 1000u);
  for (uint32_t i = 0; i < found.count; i++) {
    const VolumePrim *p = static_cast<const VolumePrim *>(found.elements[i]);
    for (int k = 0; k < 3; k++) {
      EXPECT_GE(p->box[k], e->bound[k] - 1e-6f);
      EXPECT_LE(p->box[k + 3], e->bound[k + 3] + 1e-6f);
    }
  }
  OrdFree(&found);
  // Built into its hierarchy (as the preparation validates it), the tree hands out the
  // primitives whose boxes hold a point, and frees them all with the element.
  Ord near;
  OrdInit(&near);
  const float point[3] = {(float)(pos[0] + particles[5].position[0]),
                          (float)(pos[1] + particles[5].position[1]),
                          (float)(pos[2] + particles[5].position[2])};
  ASSERT_EQ(Catch([&] {
              BoxTreeValidate(e->prims);
              BoxTreeEnumerate(e->prims, &near,
                               [](const void *, const float *) -> int32_t { return 1; },
                               VolumeCollectPrimitive);
            }),
            0);
  EXPECT_EQ(near.count, 1000u);
  int32_t holding = 0;
  for (uint32_t i = 0; i < near.count; i++)
    holding += VolumeBoxContains(point, static_cast<const VolumePrim *>(near.elements[i])->box);
  EXPECT_GE(holding, 1);
  OrdFree(&near);
  // Two lights give every worker two slots; a worker past the count gets none.
  ASSERT_NE(e->lights, nullptr);
  EXPECT_EQ(e->lights->count, 2u);
  ASSERT_GT(e->workerCount, 0);
  for (int32_t w = 0; w < e->workerCount; w++)
    EXPECT_NE(VolumeEltWorkerScratch(e, w), nullptr) << w;
  for (int32_t w : {-1, e->workerCount, 2 * e->workerCount})
    EXPECT_EQ(VolumeEltWorkerScratch(e, w), nullptr) << w;
  VolumeEltFree(e);

  // 100 elements of 1,000 particles each are built and freed once; a failed
  // allocation part-way through frees what the element had made.
  ParticleRun run = {start, item, &particles, 100};
  ASSERT_EQ(RunInCkptFrame(BuildWithParticles, &run), 0);
  std::vector<ParticleSampleRecord> few(particles.begin(), particles.begin() + 12);
  ParticleRun small = {start, item, &few, 1};
  EXPECT_GT(SweepAllocationFailures(BuildWithParticles, &small), 0);
}

TEST_F(RenderVolumeTest, FramePreparationMatchesTheSurfaceItemsSurfacesAndHidesThem) {
  CineItem *a = Item("volume"), *other = Item("volume");
  Tableau *t = Context();
  ASSERT_NE(t, nullptr);
  TableauElt *ea = ElementOf(t, a), *eo = ElementOf(t, other);
  ASSERT_TRUE(ea && eo);
  GeoCache cache;
  memset(&cache, 0, sizeof cache);
  GeoSurface *surfaces[3];
  TableauElt *owners[3] = {ea, eo, ea};
  for (int i = 0; i < 3; i++) {
    surfaces[i] = (GeoSurface *)calloc(1, sizeof(GeoSurface));
    surfaces[i]->elt = owners[i];
    surfaces[i]->flags2 = GEOf2_VISIBILITY;
    surfaces[i]->cache = &cache;
    if (i > 0)
      surfaces[i - 1]->next = surfaces[i];
  }
  cache.firstSurface = surfaces[0];
  LgtCache lights{};
  VolCache volumes{};
  Bucket *b = new Bucket();
  RenderSettings settings;
  memset(&settings, 0, sizeof settings);
  b->settings = &settings;
  b->geometryCache = &cache;
  b->lightCache = &lights;
  b->volumeCache = &volumes;
  ASSERT_EQ(Catch([&] { BucketCreateSampleVectors(b); }), 0);
  b->rayDepth = -1;
  GV *sample = RayPush(b);
  ASSERT_NE(sample, nullptr);
  for (int32_t removeSrf : {0, 1}) {
    VolumeElt e;
    memset(&e, 0, sizeof e);
    e.mainPrim = RecordOf(eo)->mainPrim;
    e.surfaceItem = a;
    e.removeSrf = removeSrf;
    for (int pass = 0; pass < 2; pass++) {  // a second frame empties the list first
      ASSERT_EQ(Catch([&] { EXPECT_EQ(VolumeMatchSurfaces(&e, sample), 0); }), 0);
      ASSERT_NE(e.matched, nullptr);
      ASSERT_EQ(e.matched->count, 2u);
      EXPECT_EQ(e.matched->elements[0], surfaces[0]);
      EXPECT_EQ(e.matched->elements[1], surfaces[2]);
    }
    for (int i = 0; i < 3; i++)
      EXPECT_EQ((surfaces[i]->flags2 & GEOf2_VISIBILITY) == 0, removeSrf && i != 1) << i;
    OrdFree(e.matched);
    FreeHeap(e.matched, sizeof(Ord));
    // Without a bounding surface item the preparation leaves the element alone.
    e.matched = nullptr, e.surfaceItem = nullptr;
    ASSERT_EQ(Catch([&] { VolumeMatchSurfaces(&e, sample); }), 0);
    EXPECT_EQ(e.matched, nullptr);
  }
  RayPop(b);
  b->rayDepth = -1;
  EXPECT_EQ(Catch([&] { BucketDestroySampleVectors(b); }), 0);
  delete b;
  for (GeoSurface *g : surfaces)
    free(g);
}

// A voxel source of the tests: its bound (slot 5) and a density linear in its own space
// (slot 7: x + 2y + 3z, then 0.25 and 0.5 for the fluid values).
const float kVoxelBound[6] = {-1, -0.5f, 0, 2, 1.5f, 3};
KxResult VoxelBound(XObject, float box[6]) {
  memcpy(box, kVoxelBound, sizeof kVoxelBound);
  return 0;
}
KxResult VoxelSample(XObject, const float *p, int32_t, float out[3]) {
  out[0] = p[0] + 2 * p[1] + 3 * p[2], out[1] = 0.25f, out[2] = 0.5f;
  return 0;
}
KxResult VoxelNone(XObject) { return 0; }
XCOMMethod gVoxelMethods[11] = {nullptr,           nullptr,           nullptr,
                                (XCOMMethod)VoxelNone, (XCOMMethod)VoxelNone, (XCOMMethod)VoxelBound,
                                (XCOMMethod)VoxelNone, (XCOMMethod)VoxelSample, (XCOMMethod)VoxelNone,
                                (XCOMMethod)VoxelNone, (XCOMMethod)VoxelNone};
const char *const kVoxelIID = "A2B024D6-4D03-4FA0-B3CA-A7949D7F7B7A";
XObject VoxelQuery(CineItem *, void *, const GUID *) {
  return XObjectAllocate("tt.voxelData", nullptr, GUIDLookup(kVoxelIID));
}

// numpy: the bound corners through V then I (row vectors), their box; and the density at
// points p (the source's space: p through the inverse of V I).
const char *const kVoxelScript = R"(
import sys, numpy as np
v = np.array(sys.stdin.read().split(), float)
b, V, I, n = v[:6], v[6:22].reshape(4, 4), v[22:38].reshape(4, 4), int(v[38])
p = v[39:39 + 3*n].reshape(n, 3)
M = V @ I
c = np.array([[b[3*(k>>a&1)+a] for a in range(3)] + [1] for k in range(8)]) @ M
print(*c[:, :3].min(0), *c[:, :3].max(0))
q = np.hstack([p, np.ones((n, 1))]) @ np.linalg.inv(M)
for x in q[:, 0] + 2*q[:, 1] + 3*q[:, 2]: print(x)
)";

TEST_F(RenderVolumeTest, AVoxelSourcesBoundAndSamplesGoThroughItsTransform) {
  ASSERT_EQ(Edit([&] {
              if (!XCOMObjectDefined("tt.voxelData")) {
                XCOMDefineObject("tt.voxelData", nullptr);
                XCOMAddInterface("tt.voxelData", GUIDLookup(kVoxelIID), gVoxelMethods);
              }
              if (CineLookupType("tt.voxel") <= 0) {
                CinePackageDefine("tt.voxel");
                CinePackageAddQueryFunc("tt.voxel", VoxelQuery, nullptr, GUIDLookup(kVoxelIID));
                CineDefineType(0, 3, "tt.voxel");
              }
            }),
            0);
  CineItem *volume = Item("volume"), *voxel = Item("tt.voxel");
  ASSERT_TRUE(volume && voxel);
  const double vp[3] = {1, 2, 3}, vr[3] = {0.2, -0.4, 0.9}, ip[3] = {0.5, 0, -1},
               ir[3] = {0, 0.3, 0};
  Place(voxel, vp, vr);
  Place(volume, ip, ir);
  ASSERT_EQ(Edit([&] {
              HyGraphAddLink(CinemaGraphHyGraph(CinemaGraphLookup(scene, "volumeVoxel")), volume,
                             voxel);
            }),
            0);
  Tableau *t = Context(0.5);  // a shutter: the start and end evaluations differ
  ASSERT_NE(t, nullptr);
  VolumeElt *e = RecordOf(ElementOf(t, volume));
  ASSERT_NE(e, nullptr);
  ASSERT_NE(e->voxel, nullptr);
  EXPECT_EQ(e->voxelItem, voxel);
  EXPECT_EQ(e->primType, PRIM_CUBE);
  CineEval *start = TxConGetEvalStart(contexts[0]);
  Matrix4 V, I;
  XfrmWorldTransform4(start, voxel, &V);
  XfrmWorldTransform4(start, volume, &I);
  std::string input;
  double b[6];
  for (int k = 0; k < 6; k++)
    b[k] = kVoxelBound[k];
  AppendNumbers(&input, b, 6);
  AppendNumbers(&input, &V.m[0][0], 16);
  AppendNumbers(&input, &I.m[0][0], 16);
  const double points[4][3] = {{1, 2, 3}, {0.5, 1, 2}, {2, 2.5, 4}, {1.5, 1.7, 1.9}};
  const double n = 4;
  AppendNumbers(&input, &n, 1);
  AppendNumbers(&input, &points[0][0], 12);
  const std::vector<double> expect = RunPythonOracle(kVoxelScript, input);
  ASSERT_EQ(expect.size(), 10u);
  for (int k = 0; k < 6; k++)
    EXPECT_NEAR(e->bound[k], expect[k], 1e-4) << k;
  // The source's samples: the density at the point in its own space, the fluid values.
  SVPktFluid fluid;
  memset(&fluid, 0, sizeof fluid);
  for (int i = 0; i < 4; i++) {
    VSample st;
    memset(&st, 0, sizeof st);
    st.element = e, st.evalDensity = 0, st.fluid = &fluid, st.step = 0.1f;
    for (int k = 0; k < 3; k++)
      st.pos[k] = (float)points[i][k];
    st.evalDensity = 1;
    st.level = 1.0f, st.density = 1.0f;
    VolumeSample out;
    memset(&out, 0, sizeof out);
    VolumePrimDensity(e->voxel, e->mainPrim, nullptr, &out, &st);
    EXPECT_NEAR(st.sampleDensity, expect[6 + i], 1e-4) << i;
    EXPECT_FLOAT_EQ(fluid.fluPressure, 0.25f);
    EXPECT_FLOAT_EQ(fluid.fluTemperature, 0.5f);
  }
}

// "$pvolObj" hands a volume item its particle source's particles; the element turns each
// into a primitive inside its bound.
TEST_F(RenderVolumeTest, ASourceItemsParticlesBecomeTheElementsPrimitives) {
  CineItem *volume = Item("volume"), *source = Item("mesh");
  ASSERT_TRUE(volume && source);
  Set(volume, "radius", 0.1);
  SetInt(volume, "align", 0);
  std::vector<std::array<double, 3>> points(1000);
  Mesh *mesh = MeshCreate();
  ASSERT_NE(mesh, nullptr);
  MeshBatchBegin(mesh);
  for (size_t i = 0; i < points.size(); i++) {
    points[i] = {3.0 * sin(0.7 * i), 2.0 * cos(0.3 * i), 0.004 * i};
    ASSERT_NE(MeshNewVertex(mesh, points[i].data()), nullptr);
  }
  MeshChangeEvent(mesh, MESH_CHG_POINTS);
  MeshBatchEnd(mesh);
  ASSERT_EQ(Edit([&] {
              CineActionSetCustom(setup, source, 38, mesh);
              ReplicatorSetParticle(volume, source);
            }),
            0);
  ASSERT_EQ(ReplicatorParticle(volume), source);
  Tableau *t = Context();
  ASSERT_NE(t, nullptr);
  VolumeElt *e = RecordOf(ElementOf(t, volume));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->particleSource, source);
  ASSERT_NE(e->particleObject, nullptr);
  EXPECT_EQ(e->primCount, 1000);
  for (const auto &p : points) {
    const float q[3] = {(float)p[0], (float)p[1], (float)p[2]};
    EXPECT_TRUE(VolumeBoxContains(q, e->bound)) << p[0] << " " << p[1] << " " << p[2];
  }
}

// ---- Hit lists ---------------------------------------------------------------------------

// The (entry, exit) pairs of rays through spheres and boxes, sorted by entry.
const char *const kIntervalScript = R"(
import sys, numpy as np
v = np.array(sys.stdin.read().split(), float)
o, d, n = v[0:3], v[3:6], int(v[6]); v = v[7:]
out = []
for i in range(n):
    kind, c, s = v[0], v[1:4], v[4:7]; v = v[7:]
    if kind == 1:
        oc = o - c; b = oc @ d; q = oc @ oc - s[0]**2; disc = b*b - q
        if disc <= 0: continue
        t0, t1 = -b - np.sqrt(disc), -b + np.sqrt(disc)
    else:
        with np.errstate(divide='ignore'):
            a = (c - s - o) / d; b = (c + s - o) / d
        t0 = np.max(np.minimum(a, b)); t1 = np.min(np.maximum(a, b))
        if t1 <= t0: continue
    if t1 <= 0: continue
    out.append((max(t0, 0.0), t1))
for t0, t1 in sorted(out): print(t0, t1)
)";

TEST_F(RenderVolumeTest, IntervalsOfPrimitiveHitsMatchTheRaysCrossings) {
  struct Solid {
    int32_t type;
    double centre[3], size;
  };
  const std::vector<Solid> solids = {{PRIM_SPHERE, {0, 0, 5}, 1.0},  {PRIM_CUBE, {0.2, 0.1, 9}, 0.8},
                                     {PRIM_SPHERE, {0, 0.3, 6}, 0.6}, {PRIM_CUBE, {0, 0, 0}, 0.5},
                                     {PRIM_SPHERE, {3, 0, 5}, 1.0}};
  const Vector origin = {0.05, 0.02, 0.0};
  Vector dir = {0.01, 0.015, 1.0};
  const double len = sqrt(dir.x * dir.x + dir.y * dir.y + dir.z * dir.z);
  dir.x /= len, dir.y /= len, dir.z /= len;
  std::vector<PrimObj *> made;
  VolumeHitList list;
  memset(&list, 0, sizeof list);
  ASSERT_EQ(Catch([&] { VolumeHitListInit(&list); }), 0);
  EXPECT_EQ(list.primCapacity, 100);
  EXPECT_EQ(list.surfCapacity, 0);
  std::string input;
  const double o[3] = {origin.x, origin.y, origin.z}, d[3] = {dir.x, dir.y, dir.z};
  AppendNumbers(&input, o, 3);
  AppendNumbers(&input, d, 3);
  const double n = (double)solids.size();
  AppendNumbers(&input, &n, 1);
  for (const Solid &s : solids) {
    PrimObj *p = nullptr;
    ASSERT_EQ(Catch([&] { p = PrimObjCreate(s.type, nullptr); }), 0);
    made.push_back(p);
    if (s.type == PRIM_SPHERE)
      PSphereSetSize(p, s.size, s.size, s.size);
    else
      PCubeSetSize(p, s.size, s.size, s.size);
    const Vector at = {s.centre[0], s.centre[1], s.centre[2]};
    PrimObjSetPos(p, &at);
    PrimHit hits[3];
    const int32_t k = PrimObjIntersect(p, &origin, &dir, hits, 0);
    for (int32_t j = 0; j < k; j++)
      memcpy(&list.primHits[list.primHitCount++], &hits[j], sizeof(VolumeHit));
    const double row[7] = {s.type == PRIM_SPHERE ? 1.0 : 2.0, s.centre[0], s.centre[1],
                           s.centre[2], s.size, s.size, s.size};
    AppendNumbers(&input, row, 7);
  }
  const std::vector<double> expect = RunPythonOracle(kIntervalScript, input);
  VolumeIntervals result;
  const float df[3] = {(float)dir.x, (float)dir.y, (float)dir.z};
  VolumeHitIntervals(&list, &result, df);
  ASSERT_EQ(expect.size(), 2u * (size_t)result.primIntervalCount);
  ASSERT_EQ(result.primIntervalCount, 4);  // the side sphere is missed
  for (int32_t i = 0; i < result.primIntervalCount; i++) {
    EXPECT_NEAR(result.primIntervals[i].entry, expect[2 * i], 1e-5) << i;
    EXPECT_NEAR(result.primIntervals[i].exit, expect[2 * i + 1], 1e-5) << i;
  }
  for (int32_t i = 1; i < result.primHitCount; i++)
    EXPECT_LE(result.primHits[i - 1].distance, result.primHits[i].distance);
  VolumeHitListFree(&list);
  EXPECT_EQ(list.primCapacity, 0);
  for (PrimObj *p : made)
    PrimObjDestroy(p);
}

TEST_F(RenderVolumeTest, SurfaceIntervalsPairEachEntryWithTheNextExitOfItsObject) {
  int a = 0, b = 0;  // two objects, by address
  struct Row {
    int32_t kind;
    double distance;
    void *object;
  };
  struct {
    std::vector<Row> hits;
    std::vector<std::pair<float, float>> intervals;
  } cases[] = {
      // An ENTER whose next LEAVE belongs to another object takes its own later one.
      {{{VOLHIT_ENTER, 1, &a}, {VOLHIT_LEAVE, 2, &b}, {VOLHIT_LEAVE, 3, &a}}, {{1, 3}}},
      // Given out of order: sorted first; an entry that is never left gives nothing.
      {{{VOLHIT_LEAVE, 4, &a}, {VOLHIT_ENTER, 0.5, &a}, {VOLHIT_ENTER, 5, &b}}, {{0.5, 4}}},
      // A MIDDLE opens an interval as an ENTER does.
      {{{VOLHIT_MIDDLE, 0, &b}, {VOLHIT_LEAVE, 2.5, &b}, {VOLHIT_ENTER, 3, &a},
        {VOLHIT_LEAVE, 6, &a}},
       {{0, 2.5}, {3, 6}}},
  };
  for (size_t c = 0; c < sizeof cases / sizeof cases[0]; c++) {
    VolumeHitList list;
    memset(&list, 0, sizeof list);
    for (const Row &r : cases[c].hits) {
      VolumeHit h;
      memset(&h, 0, sizeof h);
      h.kind = r.kind, h.distance = r.distance, h.object = r.object;
      h.normal.z = -0.5;
      EXPECT_GT(Volume_AddSurfHit(&list, &h), 0);
    }
    EXPECT_EQ(list.surfCapacity, 10);
    VolumeIntervals result;
    const float dir[3] = {0, 0, 1};
    VolumeHitIntervals(&list, &result, dir);
    ASSERT_EQ((size_t)result.surfIntervalCount, cases[c].intervals.size()) << c;
    for (int32_t i = 0; i < result.surfIntervalCount; i++) {
      EXPECT_FLOAT_EQ(result.surfIntervals[i].entry, cases[c].intervals[i].first) << c;
      EXPECT_FLOAT_EQ(result.surfIntervals[i].exit, cases[c].intervals[i].second) << c;
      EXPECT_FLOAT_EQ(result.surfIntervals[i].incidence, 0.5f);
    }
    VolumeHitListFree(&list);
  }
  // A long list (paired through its scratch block) against a plain pairing in Python.
  {
    std::vector<int> objects(7);
    VolumeHitList list;
    memset(&list, 0, sizeof list);
    std::string input;
    uint32_t state = 12345;
    for (int i = 0; i < 300; i++) {
      state = state * 1103515245u + 12345u;
      const int object = (int)((state >> 8) % 7);
      state = state * 1103515245u + 12345u;
      const int kind = (int)((state >> 8) % 3);  // ENTER, LEAVE, MIDDLE
      VolumeHit h;
      memset(&h, 0, sizeof h);
      h.kind = kind, h.distance = 0.25 * i, h.object = &objects[object];
      ASSERT_GT(Volume_AddSurfHit(&list, &h), 0);
      const double row[2] = {(double)object, (double)kind};
      AppendNumbers(&input, row, 2);
    }
    const std::vector<double> expect = RunPythonOracle(R"(
import sys
v = [int(float(x)) for x in sys.stdin.read().split()]
hits = list(zip(v[0::2], v[1::2]))
for i, (o, k) in enumerate(hits):
    if k == 1: continue
    j = next((j for j in range(i + 1, len(hits)) if hits[j] == (o, 1)), None)
    if j is not None: print(0.25 * i, 0.25 * j)
)",
                                                       input);
    VolumeIntervals result;
    const float dir[3] = {0, 0, 1};
    VolumeHitIntervals(&list, &result, dir);
    ASSERT_EQ(expect.size(), 2u * (size_t)result.surfIntervalCount);
    for (int32_t i = 0; i < result.surfIntervalCount; i++) {
      EXPECT_FLOAT_EQ(result.surfIntervals[i].entry, expect[2 * i]) << i;
      EXPECT_FLOAT_EQ(result.surfIntervals[i].exit, expect[2 * i + 1]) << i;
    }
    VolumeHitListFree(&list);
  }
  // The surface arrays double past their ten first places and keep their hits.
  VolumeHitList list;
  memset(&list, 0, sizeof list);
  for (int i = 0; i < 25; i++) {
    VolumeHit h;
    memset(&h, 0, sizeof h);
    h.kind = i % 2 ? VOLHIT_LEAVE : VOLHIT_ENTER, h.distance = 24 - i, h.object = &a;
    EXPECT_EQ(Volume_AddSurfHit(&list, &h), i + 1);
  }
  EXPECT_EQ(list.surfCapacity, 40);
  EXPECT_EQ(list.surfHits[24].distance, 0.0);
  VolumeHitListFree(&list);
}

// ---- Surface hits -----------------------------------------------------------------------

// A UV sphere of n x m quads, outward winding; with top only the half z >= cz (an open dome).
void Sphere(std::vector<float> *t, const double c[3], double r, bool top = false) {
  const int n = 24, m = 12;
  auto at = [&](int i, int j, float *p) {
    const double th = 3.14159265358979323846 * (top ? 0.5 * j / m : (double)j / m);
    const double ph = 2.0 * 3.14159265358979323846 * i / n;
    p[0] = (float)(c[0] + r * sin(th) * cos(ph)), p[1] = (float)(c[1] + r * sin(th) * sin(ph));
    p[2] = (float)(c[2] + r * cos(th));
  };
  for (int j = 0; j < m; j++)
    for (int i = 0; i < n; i++) {
      float a[3], b[3], cc[3], d[3];
      at(i, j, a), at(i + 1, j, b), at(i + 1, j + 1, cc), at(i, j + 1, d);
      for (const float *q : {a, d, cc, a, cc, b})
        t->insert(t->end(), q, q + 3);
    }
}

// Per ray and surface: the Moller-Trumbore crossings (t, facing 1 front / 0 back) sorted.
const char *const kCrossingScript = R"(
import sys, numpy as np
v = np.array(sys.stdin.read().split(), float)
ns = int(v[0]); v = v[1:]
surfs = []
for _ in range(ns):
    k = int(v[0]); surfs.append(v[1:1 + 9*k].reshape(k, 3, 3)); v = v[1 + 9*k:]
nr = int(v[0]); rays = v[1:1 + 6*nr].reshape(nr, 6)
for o, d in zip(rays[:, :3], rays[:, 3:]):
    for tri in surfs:
        a, b, c = tri[:, 0], tri[:, 1], tri[:, 2]
        e1, e2 = b - a, c - a
        p = np.cross(d, e2); det = (e1 * p).sum(1)
        ok = np.abs(det) > 1e-12
        inv = np.where(ok, 1 / np.where(ok, det, 1), 0)
        s = o - a; u = (s * p).sum(1) * inv
        q = np.cross(s, e1); w = (d * q).sum(1) * inv
        t = (e2 * q).sum(1) * inv
        hit = ok & (u >= 0) & (w >= 0) & (u + w <= 1) & (t > 1e-4)
        n = np.cross(e1, e2)
        front = ((n * d).sum(1) < 0)[hit]
        order = np.argsort(t[hit])
        ts, fs = t[hit][order], front[order]
        if len(ts) == 0: print(-1, -1)
        else: print(0.0 if not fs[0] else ts[0], ts[-1])
)";

// A worker's bucket over a finished trace scene, with empty light and volume caches.
Bucket *TracedBucket(TraceScene *scene, LgtCache *lights, VolCache *volumes) {
  scene->cache.packedNodes = scene->topNodes;
  scene->cache.packedSurfaces = (GeoSurface **)scene->topItems.data();
  scene->settings->rayOffset = 1e-5f;
  Bucket *b = new Bucket();
  b->settings = scene->settings;
  b->geometryCache = &scene->cache;
  b->lightCache = lights;
  b->volumeCache = volumes;
  if (Catch([&] { BucketCreateSampleVectors(b); }) != 0) {
    delete b;
    return nullptr;
  }
  b->rayDepth = -1;
  return b;
}

TEST_F(RenderVolumeTest, SurfaceHitsRecordTheOutermostCrossingsOfEachSurface) {
  // Surface 0: two nested closed spheres; 1: an open dome; 2: a sphere with a lone
  // back-facing quad beyond it (an exit without an entry).
  std::vector<std::vector<float>> tris(3);
  const double o0[3] = {0, 0, 0}, o1[3] = {0.3, 0, 0}, o2[3] = {6, 0, 0}, o3[3] = {0, 6, 0};
  Sphere(&tris[0], o0, 2.0);
  Sphere(&tris[0], o1, 1.0);
  Sphere(&tris[1], o2, 1.5, true);
  Sphere(&tris[2], o3, 1.0);
  const float quad[18] = {3, 5, -1, 3, 7, -1, 3, 7, 1, 3, 5, -1, 3, 7, 1, 3, 5, 1};  // normal +x
  tris[2].insert(tris[2].end(), quad, quad + 18);
  struct {
    double o[3], d[3];
  } rays[] = {
      {{-5, 0.1, 0.2}, {1, 0, 0}},          // through the nested spheres, then the dome
      {{0.35, 0.05, 0.02}, {0.6, 0.8, 0}},  // from inside both spheres: an entry at 0
      {{-0.9, -0.1, 0.05}, {1, 0.01, 0.02}},  // inside the outer only, then the dome
      {{6.1, 0.1, 4}, {0, 0, -1}},          // into the dome from above: never left
      {{6.1, 0.1, -3}, {0, 0, 1}},          // into the dome's open side: a back face first
      {{-4, 6.05, 0.1}, {1, 0, 0}},         // the sphere, then the lone back face
  };
  TraceScene scene(true);
  ASSERT_EQ(Catch([&] {
              for (const auto &t : tris)
                scene.AddSurface(t.data(), t.size() / 9, 64);
              scene.Finish();
            }),
            0);
  LgtCache lights{};
  VolCache volumes{};
  Bucket *b = TracedBucket(&scene, &lights, &volumes);
  ASSERT_NE(b, nullptr);
  std::string input;
  const double ns = 3;
  AppendNumbers(&input, &ns, 1);
  for (const auto &t : tris) {
    const double k = (double)(t.size() / 9);
    AppendNumbers(&input, &k, 1);
    for (float f : t) {
      const double x = f;
      AppendNumbers(&input, &x, 1);
    }
  }
  const double nr = sizeof rays / sizeof rays[0];
  AppendNumbers(&input, &nr, 1);
  for (auto &r : rays) {
    const double l = sqrt(r.d[0] * r.d[0] + r.d[1] * r.d[1] + r.d[2] * r.d[2]);
    for (double &x : r.d)
      x /= l;
    AppendNumbers(&input, r.o, 3);
    AppendNumbers(&input, r.d, 3);
  }
  const std::vector<double> expect = RunPythonOracle(kCrossingScript, input);
  ASSERT_EQ(expect.size(), 2u * 3u * (size_t)nr);
  Ord surfaces;
  OrdInit(&surfaces);
  for (GeoSurface *s : scene.roots)
    OrdAppend(&surfaces, s);
  for (size_t i = 0; i < sizeof rays / sizeof rays[0]; i++) {
    GV *parent = RayPush(b);  // the sample the volume is marched for
    ASSERT_NE(parent, nullptr);
    SVPositionPacket(parent)->bias = 1e-4f;
    SVGeometryPacket(parent)->surface = nullptr;
    SVRayPacket(parent)->farDistance = 1e16f;
    const float o[3] = {(float)rays[i].o[0], (float)rays[i].o[1], (float)rays[i].o[2]};
    const float d[3] = {(float)rays[i].d[0], (float)rays[i].d[1], (float)rays[i].d[2]};
    VolumeHitList list;
    memset(&list, 0, sizeof list);
    float first = -1;
    ASSERT_EQ(Catch([&] { first = VolumeHitSurface(&surfaces, parent, b, &list, nullptr, 0.0f, o, d, 0); }),
              0);
    EXPECT_EQ(b->rayDepth, 0) << "the traced level is given back";
    VolumeIntervals result;
    VolumeHitIntervals(&list, &result, d);
    int32_t k = 0, crossed = 0;
    for (int32_t s = 0; s < 3; s++)
      crossed += expect[6 * i + 2 * s + 1] >= 0;
    EXPECT_EQ(result.surfIntervalCount, crossed) << "ray " << i;
    for (int32_t s = 0; s < 3; s++) {
      const double entry = expect[6 * i + 2 * s], exit = expect[6 * i + 2 * s + 1];
      if (exit < 0)
        continue;
      ASSERT_LT(k, result.surfIntervalCount) << "ray " << i << " surface " << s;
      const VolumeSurfInterval &v = result.surfIntervals[k++];
      EXPECT_EQ(v.surface, (void *)scene.roots[s]) << "ray " << i;
      EXPECT_NEAR(v.entry, entry, 1e-5) << "ray " << i << " surface " << s;
      EXPECT_NEAR(v.exit, exit, 1e-5) << "ray " << i << " surface " << s;
    }
    // Without a hit record the answer is the first crossing of the call.
    if (result.surfIntervalCount > 0 && result.surfIntervals[0].entry > 0) {
      EXPECT_NEAR(first, result.surfIntervals[0].entry, 1e-5) << "ray " << i;
    }
    VolumeHitListFree(&list);
    RayPop(b);
    b->rayDepth = -1;
  }
  // A minimum distance inside the inner sphere ignores both entries: its exit opens the
  // interval at 0, and the outer exit, an exit without an entry, takes the last place.
  GV *parent = RayPush(b);
  SVPositionPacket(parent)->bias = 1e-4f;
  SVGeometryPacket(parent)->surface = nullptr;
  SVRayPacket(parent)->farDistance = 1e16f;
  Ord one;
  OrdInit(&one);
  OrdAppend(&one, scene.roots[0]);
  const float o[3] = {-5, 0.1f, 0.2f}, d[3] = {1, 0, 0};
  VolumeHitList list;
  memset(&list, 0, sizeof list);
  ASSERT_EQ(Catch([&] { VolumeHitSurface(&one, parent, b, &list, nullptr, 5.0f, o, d, 0); }), 0);
  VolumeIntervals result;
  VolumeHitIntervals(&list, &result, d);
  ASSERT_EQ(result.surfIntervalCount, 1);
  EXPECT_EQ(result.surfIntervals[0].entry, 0.0f);
  EXPECT_NEAR(result.surfIntervals[0].exit, expect[1], 1e-5);
  VolumeHitListFree(&list);
  // The starts-inside form: a flag opens an interval at 0 before a front face; without it a
  // back face with nothing behind it is an entry at its own distance.
  struct {
    int32_t surface;
    float o[3], d[3];
    int32_t inside;
    float entry;  // < 0: the first crossing's distance
  } insideCases[] = {{0, {-5, 0.1f, 0.2f}, {1, 0, 0}, 1, 0.0f},
                     {1, {6.1f, 0.1f, -3}, {0, 0, 1}, 0, -1.0f},
                     {1, {6.1f, 0.1f, -3}, {0, 0, 1}, 1, 0.0f}};
  for (const auto &c : insideCases) {
    Ord single;
    OrdInit(&single);
    OrdAppend(&single, scene.roots[c.surface]);
    memset(&list, 0, sizeof list);
    float first = 0;
    ASSERT_EQ(Catch([&] {
                first = VolumeHitSurfaceInside(&single, parent, b, &list, nullptr, 0.0f, c.o, c.d, 0,
                                               c.inside);
              }),
              0);
    VolumeHitIntervals(&list, &result, c.d);
    ASSERT_EQ(result.surfIntervalCount, 1) << c.surface << " " << c.inside;
    EXPECT_FLOAT_EQ(result.surfIntervals[0].entry, c.entry < 0 ? first : c.entry);
    EXPECT_GT(result.surfIntervals[0].exit, 0.0f);
    VolumeHitListFree(&list);
    OrdFree(&single);
  }
  // With a hit record: first-only mode copies the first hit's normals; a ray from inside
  // gets the exit's normals reversed, and no hits are added.
  SVPktSurfNormal record;
  const float inner[3] = {0.35f, 0.05f, 0.02f}, up[3] = {0, 0, 1};
  memset(&list, 0, sizeof list);
  float at = 0;
  ASSERT_EQ(Catch([&] { at = VolumeHitSurface(&one, parent, b, &list, &record, 0.0f, o, d, 1); }), 0);
  EXPECT_NEAR(at, expect[0], 1e-5);  // the outer entry of the first ray
  EXPECT_LT(record.gNorm[0], -0.9f);
  ASSERT_EQ(Catch([&] { at = VolumeHitSurface(&one, parent, b, &list, &record, 0.0f, inner, up, 0); }),
            0);
  EXPECT_GT(at, 0.9f);
  EXPECT_LT(at, 1.0f);  // the inner sphere's top, seen from inside
  EXPECT_LT(record.gNorm[2], -0.9f);
  EXPECT_EQ(list.surfHitCount, 0);
  VolumeHitListFree(&list);
  // Surface-bounded density: the falloff is the nearest bounding surface that a probe
  // finds (here up along the interpolated normal, nearer than the interval's ends), in
  // units of srfRad; without srfRad the position does not matter.
  {
    const float po[3] = {-3, 1.8f, 0.1f}, pd[3] = {1, 0, 0};
    memset(&list, 0, sizeof list);
    ASSERT_EQ(Catch([&] { VolumeHitSurface(&one, parent, b, &list, nullptr, 0.0f, po, pd, 0); }),
              0);
    VolumeHitIntervals(&list, &result, pd);
    ASSERT_EQ(result.surfIntervalCount, 1);
    const VolumeSurfInterval iv = result.surfIntervals[0];
    VolumeHitListFree(&list);
    const float dist = 0.5f * (iv.entry + iv.exit);
    const double at[3] = {po[0] + dist, po[1], po[2]};
    double n[3];
    for (int k = 0; k < 3; k++)
      n[k] = 0.5 * (iv.entryNormal[k] + iv.exitNormal[k]);
    const double nl = sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    for (double &x : n)
      x /= nl;
    std::string probe;
    const double one1 = 1, k0 = (double)(tris[0].size() / 9);
    AppendNumbers(&probe, &one1, 1);
    AppendNumbers(&probe, &k0, 1);
    for (float f : tris[0]) {
      const double x = f;
      AppendNumbers(&probe, &x, 1);
    }
    AppendNumbers(&probe, &one1, 1);
    AppendNumbers(&probe, at, 3);
    AppendNumbers(&probe, n, 3);
    const std::vector<double> up = RunPythonOracle(kCrossingScript, probe);
    ASSERT_EQ(up.size(), 2u);
    ASSERT_GT(up[1], 0.0);
    ASSERT_LT(up[1], 0.5 * (iv.exit - iv.entry));  // the probe wins over the ends
    for (double srfRad : {0.5, 2.0, 0.0}) {
      VolumeElt elt;
      memset(&elt, 0, sizeof elt);
      elt.srfRad = srfRad, elt.falloff = 0.5, elt.density = 3.0;
      elt.matched = &one;
      VSample st;
      memset(&st, 0, sizeof st);
      st.vector = parent, st.bucket = b, st.position = SVPositionPacket(parent);
      st.ray = SVRayPacket(parent);
      for (int k = 0; k < 3; k++)
        st.ray->direction[k] = pd[k], st.pos[k] = (float)at[k];
      st.dist = dist, st.step = 0.05f, st.level = 1.0f, st.density = 3.0f;
      st.texAmplitude = 0.4f, st.evalDensity = 1;
      st.interval = iv;
      VolumeSample out;
      memset(&out, 0, sizeof out);
      int32_t got = 0;
      ASSERT_EQ(Catch([&] { got = VolumeSurfDensity(&elt, parent, &out, &st); }), 0);
      const double f = srfRad > 0 ? std::min(1.0, up[1] / srfRad) : 1.0;
      EXPECT_EQ(got, 1) << srfRad;
      if (srfRad > 0) {
        EXPECT_NEAR(st.lastFalloff, f, 1e-4) << srfRad;
      }
      EXPECT_NEAR(out.opacity[0], 2.0 * f * 3.0 * 0.05, 1e-4) << srfRad;
      EXPECT_EQ(b->rayDepth, 0) << "the probes give their levels back";
    }
  }
  OrdFree(&one);
  OrdFree(&surfaces);
  RayPop(b);
  b->rayDepth = -1;
  EXPECT_EQ(Catch([&] { BucketDestroySampleVectors(b); }), 0);
  delete b;
}

// ---- Density samples ---------------------------------------------------------------------

// The profile of a sphere primitive of radius r at points p, bias b and soft width w (its
// shape density), and the density of a sample there: texture values 1, level 1, texture
// amplitude a, the density k, the step s.
const char *const kProfileScript = R"(
import sys, numpy as np
v = np.array(sys.stdin.read().split(), float)
r, b, w, a, k, s, n, centre = v[0], v[1], v[2], v[3], v[4], v[5], int(v[6]), v[7:10]
p = (v[10:10+3*n].reshape(n, 3) - centre) / r
q = np.sqrt((p*p).sum(1))
c = 1 - q
c = np.where((q < 1) & (q + w > 1), c*c/w, c)
c = np.clip(c, 0, 1)
if b != 0.5:
    c = np.where(c > 0, c / (1 + (1/b - 2)*(1 - c)), c)
d = ((1 - a) + (2*c - 1) + a) - 2*(1 - 1*1)
d = d * k * s
for x, y in zip(c, d): print(x, y)
)";

TEST_F(RenderVolumeTest, ASpherePrimitivesDensityFollowsItsProfileBiasAndDensity) {
  const double radius = 1.5;
  const Vector centre = {0.5, -1.0, 2.0};
  std::vector<double> points;
  for (int i = 0; i < 100; i++) {
    const double t = i / 99.0;
    points.push_back(centre.x + 2.1 * radius * (t - 0.5));
    points.push_back(centre.y + 0.6 * radius * sin(7.0 * t));
    points.push_back(centre.z + 0.5 * radius * cos(5.0 * t));
  }
  struct {
    double falloff, density, amplitude;
  } cases[] = {{0.5, 10.0, 0.3}, {0.25, 10.0, 0.3}, {0.75, 2.5, 1.0}};
  for (const auto &c : cases) {
    VolumeElt elt;
    memset(&elt, 0, sizeof elt);
    elt.bias = 1.0 - c.falloff;
    const double size[3] = {radius, radius, radius};
    Matrix m;
    MatrixIdent(&m);
    const Vector still = {0, 0, 0};
    const float white[3] = {1, 1, 1};
    VolumePrim *prim = nullptr;
    ASSERT_EQ(Catch([&] {
                prim = VolumePrimCreate(nullptr, PRIM_SPHERE, size, &centre, &still, &m, 0.0f,
                                        0.0f, 0.0f, 0.25f, white);
              }),
              0);
    const double soft = 0.05, step = soft * radius;
    std::string input;
    const double head[7] = {radius, elt.bias, soft, c.amplitude, c.density, step, 100.0};
    AppendNumbers(&input, head, 7);
    AppendNumbers(&input, &centre.x, 3);
    AppendNumbers(&input, points.data(), points.size());
    const std::vector<double> expect = RunPythonOracle(kProfileScript, input);
    ASSERT_EQ(expect.size(), 200u);
    for (int i = 0; i < 100; i++) {
      VSample s;
      memset(&s, 0, sizeof s);
      s.element = &elt;
      s.evalDensity = 1;
      s.step = (float)step;
      s.level = 1.0f, s.density = (float)c.density, s.texAmplitude = (float)c.amplitude;
      for (int k = 0; k < 3; k++)
        s.pos[k] = (float)points[3 * i + k];
      VolumeSample out;
      memset(&out, 0, sizeof out);
      const int32_t got = VolumePrimDensity(nullptr, prim, nullptr, &out, &s);
      EXPECT_NEAR(s.sampleDensity, expect[2 * i], 1e-5) << "falloff " << c.falloff << " at " << i;
      EXPECT_EQ(got, expect[2 * i + 1] > 0 ? 1 : 0) << i;
      for (int k = 0; got && k < 3; k++)
        EXPECT_NEAR(out.opacity[k], expect[2 * i + 1], 1e-4) << i;
    }
    VolumePrimDestroy(prim);
  }
  // The box test of the primitive search counts its bounds as inside.
  const float box[6] = {-1, 0, 2, 1, 3, 4};
  struct {
    float p[3];
    int32_t inside;
  } points2[] = {{{-1, 0, 2}, 1}, {{1, 3, 4}, 1}, {{0, 1.5f, 3}, 1}, {{1.0001f, 1, 3}, 0},
                 {{0, -0.0001f, 3}, 0}};
  for (const auto &q : points2)
    EXPECT_EQ(VolumeBoxContains(q.p, box), q.inside) << q.p[0] << " " << q.p[1] << " " << q.p[2];
}

// ---- Point and surface queries -------------------------------------------------------------

const char *const kPointScript = R"(
import sys, numpy as np
v = np.array(sys.stdin.read().split(), float)
n = int(v[0]); v = v[1:]
while v.size:
    geo, R, b = int(v[0]), v[1], v[2]
    m, p = v[3:12].reshape(3, 3), v[12:15]
    pts = v[15:15 + 3 * n].reshape(n, 3); v = v[15 + 3 * n:]
    l = (pts - p) @ m / R
    if geo == 1:
        c = 1 - np.clip(np.abs(l).max(1), 0, 1)
    else:
        c = 1 - np.linalg.norm(l, axis=1)
        if geo == 3:
            c = np.where(l[:, 1] < 0, c + 5 * c * l[:, 1], c)
    c = np.clip(c, 0, 1)
    if b != 0.5:
        c = np.where(c > 0, c / (1 + (1 / b - 2) * (1 - c)), c)
    inside = np.linalg.norm(pts - p, axis=1) <= R
    for k in range(n):
        print(c[k], 1.0 if inside[k] else 0.0)
)";

TEST_F(RenderVolumeTest, ThePointQueryAnswersTheProfileInTheItemsFrameOrInsideForBooleans) {
  struct {
    const char *type;
    int32_t geoType;
    double radius, falloff;
    double pos[3], rot[3];
  } cases[] = {
      {"volume", 0, 1.5, 0.5, {1, -2, 0.5}, {0.3, 0.5, 0.2}},
      {"volume", 0, 0.8, 0.25, {0, 1, -1}, {0, 0, 1.1}},   // bias 0.75
      {"volume", 1, 2.0, 0.5, {-1, 0, 4}, {0, 1.2, 0.4}},  // cube: the largest local coordinate
      {"volume", 3, 1.0, 0.75, {2, 0, -1}, {0.2, 0, 0}},   // cumulus: flattened below, bias 0.25
      {"renderBool", 0, 1.25, 0.5, {0.5, 0.5, 0.5}, {0, 0.4, 0}},
  };
  std::vector<CineItem *> items;
  for (const auto &c : cases) {
    CineItem *item = Item(c.type);
    SetInt(item, "geoType", c.geoType);
    Set(item, "radius", c.radius);
    if (strcmp(c.type, "volume") == 0)
      Set(item, "falloff", c.falloff);
    Place(item, c.pos, c.rot);
    items.push_back(item);
  }
  Tableau *t = Context();
  ASSERT_NE(t, nullptr);
  CineEval *start = TxConGetEvalStart(contexts[0]);
  const int n = 40;
  std::string input;
  const double count = n;
  AppendNumbers(&input, &count, 1);
  std::vector<std::vector<double>> points(items.size());
  for (size_t i = 0; i < items.size(); i++) {
    const auto &c = cases[i];
    Matrix m;
    Vector p;
    XfrmWorldTransform3Off(start, items[i], &m, &p);
    const double head[3] = {(double)c.geoType, c.radius, 1.0 - c.falloff};
    AppendNumbers(&input, head, 3);
    AppendNumbers(&input, &m.m[0][0], 9);
    AppendNumbers(&input, &p.x, 3);
    for (int k = 0; k < n; k++) {
      const double u = k / (n - 1.0);
      const double q[3] = {c.pos[0] + 2.4 * c.radius * (u - 0.5),
                           c.pos[1] + 0.9 * c.radius * sin(6.0 * u + i),
                           c.pos[2] + 0.7 * c.radius * cos(4.0 * u)};
      points[i].insert(points[i].end(), q, q + 3);
    }
    AppendNumbers(&input, points[i].data(), points[i].size());
  }
  const std::vector<double> expect = RunPythonOracle(kPointScript, input);
  ASSERT_EQ(expect.size(), 2u * n * items.size());
  for (size_t i = 0; i < items.size(); i++) {
    XObject ifc = TableauEltInterface(ElementOf(t, items[i]));
    ASSERT_NE(ifc, nullptr) << i;
    const bool boolean = strcmp(cases[i].type, "renderBool") == 0;
    for (int k = 0; k < n; k++) {
      double amount = -1.0;
      ASSERT_EQ(TBX_CALL(TBXVOLUME, TbxVolume, ifc, ClipAt)(ifc, nullptr, nullptr, nullptr,
                                                           &points[i][3 * k], 1, &amount),
                0);
      EXPECT_NEAR(amount, expect[(i * n + k) * 2 + (boolean ? 1 : 0)], 2e-5)
          << cases[i].type << " case " << i << " point " << k;
    }
    // A point already in the primitive's frame: its centre is the profile's peak.
    const double origin[3] = {0, 0, 0};
    double amount = -1.0;
    TBX_CALL(TBXVOLUME, TbxVolume, ifc, ClipAt)(ifc, nullptr, nullptr, nullptr, origin, 0, &amount);
    if (!boolean) {
      EXPECT_DOUBLE_EQ(amount, 1.0) << i;
    }
  }
}

const char *const kFarSideScript = R"(
import sys, numpy as np
v = np.array(sys.stdin.read().split(), float)
c, R = v[:3], v[3]
for o, d in v[4:].reshape(-1, 2, 3):
    d = d / np.linalg.norm(d)
    oc = o - c
    b, q = oc @ d, oc @ oc - R * R
    disc = b * b - q
    t = -b + np.sqrt(disc) if disc > 0 else 0.0
    t = t if t > 0 else 0.0
    n = (o + t * d - c) / R if t > 0 else np.zeros(3)
    print(t, *n)
)";

TEST_F(RenderVolumeTest, ABooleansSurfaceQueryAnswersTheFarSideOfItsPrimitive) {
  const double centre[3] = {1, -0.5, 2}, radius = 1.25, still[3] = {0, 0, 0};
  CineItem *item = Item("renderBool");
  Set(item, "radius", radius);
  SetInt(item, "localShader", 0);
  Place(item, centre, still);
  Tableau *t = Context();
  ASSERT_NE(t, nullptr);
  TableauElt *te = ElementOf(t, item);
  ASSERT_NE(te, nullptr);
  XObject ifc = TableauEltInterface(te);
  VolumeElt *e = RecordOf(te);
  const double rays[][6] = {
      {-4, -0.5, 2, 1, 0, 0},        // through the centre from outside
      {-4, 0.1, 2.3, 1, 0.02, -0.05},  // off centre
      {1.2, -0.4, 2.1, 0.3, 1, 0.2},   // from inside: the exit, the origin being no crossing
      {-4, 3, 2, 1, 0, 0},           // a miss
      {5, -0.5, 2, 1, 0, 0},         // the sphere behind the ray
  };
  std::string input;
  AppendNumbers(&input, centre, 3);
  AppendNumbers(&input, &radius, 1);
  for (const auto &r : rays)
    AppendNumbers(&input, r, 6);
  const std::vector<double> expect = RunPythonOracle(kFarSideScript, input);
  ASSERT_EQ(expect.size(), 4 * (sizeof rays / sizeof rays[0]));
  GeoCache cache;
  memset(&cache, 0, sizeof cache);
  LgtCache lights{};
  VolCache volumes{};
  RenderSettings settings;
  memset(&settings, 0, sizeof settings);
  Bucket *b = new Bucket();
  b->settings = &settings;
  b->geometryCache = &cache;
  b->lightCache = &lights;
  b->volumeCache = &volumes;
  ASSERT_EQ(Catch([&] { BucketCreateSampleVectors(b); }), 0);
  b->rayDepth = -1;
  GV *sample = RayPush(b);
  ASSERT_NE(sample, nullptr);
  XObject exported = b->depthExports[b->rayDepth];
  ASSERT_NE(exported, nullptr);
  SVPktRay *ray = SVRayPacket(sample);
  const uint32_t visible = e->surfFlags.surfFlagBits;
  // Hidden from reflection rays (flag 0x40000) by a cleared bit 0x400, only for those rays.
  struct {
    uint32_t rayFlags, clear;
    bool seen;
  } visibility[] = {{0, 0, true}, {0x40000, 0, true}, {0x40000, 0x400, false},
                    {0x80000, 0x400, true}, {0x20000, 0x10, false}};
  for (const auto &v : visibility) {
    e->surfFlags.surfFlagBits = (visible | 0x2F30u) & ~v.clear;
    for (size_t i = 0; i < sizeof rays / sizeof rays[0]; i++) {
      const double l = sqrt(rays[i][3] * rays[i][3] + rays[i][4] * rays[i][4] +
                            rays[i][5] * rays[i][5]);
      for (int k = 0; k < 3; k++)
        ray->origin[k] = rays[i][k], ray->direction[k] = (float)(rays[i][3 + k] / l);
      ray->rayFlags = v.rayFlags;
      SVPktSurfNormal *n = SVSurfNormalPacket(sample);
      memset(n->wNorm, 0, sizeof n->wNorm);
      double at = -1.0;
      int32_t own = -1;
      ASSERT_EQ(TBX_CALL(TBXVOLUME, TbxVolume, ifc, ClipIntersect)(ifc, nullptr, exported,
                                                                   nullptr, &at, &own),
                0);
      const double want = v.seen ? expect[4 * i] : 0.0;
      EXPECT_NEAR(at, want, 1e-5) << "ray " << i << " flags " << v.rayFlags;
      EXPECT_EQ(own, v.seen ? 0 : -1) << "ray " << i;
      for (int k = 0; want > 0 && k < 3; k++)
        EXPECT_NEAR(n->wNorm[k], expect[4 * i + 1 + k], 1e-4) << "ray " << i;
      // The point query agrees along the ray: inside short of the far side, outside past it.
      if (v.seen && want > 0) {
        for (double f : {0.98, 1.02}) {
          double p[3], amount = -1.0;
          for (int k = 0; k < 3; k++)
            p[k] = ray->origin[k] + f * want * ray->direction[k];
          TBX_CALL(TBXVOLUME, TbxVolume, ifc, ClipAt)(ifc, nullptr, exported, nullptr, p, 1,
                                                      &amount);
          EXPECT_EQ(amount, f < 1 ? 1.0 : 0.0) << "ray " << i << " at " << f;
        }
      }
    }
  }
  // A hidden boolean leaves the point query's amount as it was.
  e->surfFlags.surfFlagBits = (visible | 0x2F30u) & ~0x400u;
  ray->rayFlags = 0x40000;
  double amount = 0.5;
  TBX_CALL(TBXVOLUME, TbxVolume, ifc, ClipAt)(ifc, nullptr, exported, nullptr, centre, 1, &amount);
  EXPECT_EQ(amount, 0.5);
  e->surfFlags.surfFlagBits = visible;
  RayPop(b);
  b->rayDepth = -1;
  EXPECT_EQ(Catch([&] { BucketDestroySampleVectors(b); }), 0);
  delete b;
}

const char *const kSpriteScript = R"(
import sys, numpy as np
v = np.array(sys.stdin.read().split(), float)
W, H, nc = int(v[0]), int(v[1]), int(v[2]); v = v[3:]
imgs = v[:nc * H * W * 4].reshape(nc, H, W, 4); v = v[nc * H * W * 4:]
for rnd, u, w, lum in v.reshape(-1, 4):
    c = min(max(int(nc * rnd), 0), nc - 1)
    if not (0 <= u < 1 and 0 <= w < 1):
        print(c, 0, 0, 0, 0); continue
    fx, fy = np.clip(u * W, 0, W - 1), np.clip(w * H, 0, H - 1)
    rows = np.array([[np.interp(fx, np.arange(W), imgs[c, y, :, k]) for k in range(4)]
                     for y in range(H)])
    px = np.array([np.interp(fy, np.arange(H), rows[:, k]) for k in range(4)])
    if lum:
        px[3] *= 0.3 * px[0] + 0.59 * px[1] + 0.11 * px[2]
    if px[3] < 0.008:
        px[3] = 0
    print(c, *px)
)";

TEST_F(RenderVolumeTest, ASpriteSlicePicksItsClipByRandomValueAndBlendsItsImage) {
  const int32_t W = 4, H = 3, count = 3;
  VolumeClip clips[count];
  memset(clips, 0, sizeof clips);
  std::string input;
  const double head[3] = {W, H, count};
  AppendNumbers(&input, head, 3);
  for (int c = 0; c < count; c++) {
    ASSERT_EQ(Catch([&] { clips[c].image = ImageCreate(IMAGE_RGBAFP, W, H); }), 0);
    XObject w = XObjectQuery(clips[c].image, GUIDLookup(WRITABLEIMAGE_IID_TEXT));
    ASSERT_NE(w, nullptr);
    for (int y = 0; y < H; y++)
      for (int x = 0; x < W; x++) {
        float px[4];
        for (int k = 0; k < 4; k++)
          px[k] = (float)(0.5 + 0.5 * sin(1.3 * x + 2.1 * y + 0.7 * k + 3.1 * c));
        EXPECT_EQ(ImageSetPixel(w, x, y, IMAGE_RGBAFP, px), 0);
        const double d[4] = {px[0], px[1], px[2], px[3]};
        AppendNumbers(&input, d, 4);
      }
    XObjectRelease(w);
    clips[c].width = W, clips[c].height = H;
  }
  struct {
    float random, u, v;
    int32_t lumDens, billboard;
  } cases[] = {
      {0.99f, 0.3f, 0.6f, 0, 0}, {1.0f, 0.3f, 0.6f, 0, 0},  // both the last record
      {0.0f, 0.1f, 0.2f, 0, 0},  {0.5f, 0.95f, 0.9f, 0, 0},  // the last column and row
      {0.4f, 0.55f, 0.45f, 1, 0}, {0.4f, 0.55f, 0.45f, 1, 1},  // luminance density, not for billboards
      {0.7f, 1.0f, 0.5f, 0, 0},  {0.7f, 0.5f, -0.01f, 0, 0},  // outside the image
  };
  for (const auto &c : cases) {
    const double row[4] = {c.random, c.u, c.v, (double)(c.lumDens && !c.billboard)};
    AppendNumbers(&input, row, 4);
  }
  const std::vector<double> expect = RunPythonOracle(kSpriteScript, input);
  ASSERT_EQ(expect.size(), 5 * (sizeof cases / sizeof cases[0]));
  VolumeElt elt;
  memset(&elt, 0, sizeof elt);
  VolumePrim prim;
  memset(&prim, 0, sizeof prim);
  float rgba[4] = {1, 1, 1, 1};
  const float uv0[2] = {0.5f, 0.5f};
  EXPECT_EQ(SpriteSample(&elt, &prim, uv0, rgba), 0.0f) << "no clip records";
  EXPECT_EQ(rgba[3], 1.0f) << "nothing written without records";
  elt.clips = clips, elt.clipCount = count;
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    elt.lumDens = cases[i].lumDens, elt.billboard = cases[i].billboard;
    prim.random = cases[i].random;
    const float uv[2] = {cases[i].u, cases[i].v};
    float out[4] = {1, 1, 1, 1};
    const float alpha = SpriteSample(&elt, &prim, uv, out);
    EXPECT_NEAR(alpha, expect[5 * i + 4], 1e-5) << "case " << i;
    EXPECT_EQ(out[3], alpha) << "case " << i;
    for (int k = 0; alpha > 0 && k < 3; k++)
      EXPECT_NEAR(out[k], expect[5 * i + 1 + k], 1e-5) << "case " << i << " channel " << k;
  }
  for (auto &c : clips)
    XObjectRelease(c.image);
}

const char *const kChainScript = R"(
import sys, numpy as np
v = np.array(sys.stdin.read().split(), float)
o, d, clip = v[:3], v[3:6] / np.linalg.norm(v[3:6]), v[6]
spheres, fs = v[7:15].reshape(2, 4), v[15:]
iv = []
for c in spheres:
    oc = o - c[:3]; b = oc @ d; q = oc @ oc - c[3] ** 2
    r = np.sqrt(b * b - q); iv.append((-b - r, -b + r))
for f in fs:
    limit, inside = None, 0
    for a, e in iv:
        if a < f < e and (limit is None or f <= limit):
            inside = 1; break
        if a < clip < e:
            limit = e
    print(inside)
)";

TEST_F(RenderVolumeTest, ABooleanInsideItsSurfaceItemStopsPastTheIntervalOfTheClipDistance) {
  const double spheres[2][4] = {{0, 0, 0, 1.5}, {6, 0, 0, 1.5}};
  std::vector<float> tris;
  for (const auto &c : spheres)
    Sphere(&tris, c, c[3]);
  TraceScene scene(true);
  ASSERT_EQ(Catch([&] {
              scene.AddSurface(tris.data(), tris.size() / 9, 64);
              scene.Finish();
            }),
            0);
  LgtCache lights{};
  VolCache volumes{};
  Bucket *b = TracedBucket(&scene, &lights, &volumes);
  ASSERT_NE(b, nullptr);
  GV *sample = RayPush(b);
  ASSERT_NE(sample, nullptr);
  SVPositionPacket(sample)->bias = 1e-4f;
  SVGeometryPacket(sample)->surface = nullptr;
  SVPktRay *ray = SVRayPacket(sample);
  ray->farDistance = 1e16f;
  const double o[3] = {-5, 0.1, 0.05}, d[3] = {1, 0.01, -0.005};
  const double dl = sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  for (int k = 0; k < 3; k++)
    ray->origin[k] = o[k], ray->direction[k] = (float)(d[k] / dl);
  Ord matched;
  OrdInit(&matched);
  for (GeoSurface *s : scene.roots)
    OrdAppend(&matched, s);
  VolumePrim prim;
  memset(&prim, 0, sizeof prim);
  VolumeElt elt;
  memset(&elt, 0, sizeof elt);
  elt.kind = VOLKIND_BOOLEAN;
  elt.surfaceItem = render;  // any item: the matched surfaces stand for it
  elt.mainPrim = &prim;
  elt.matched = &matched;
  const double fs[] = {2.0, 4.2, 5.8, 8.0, 10.5, 11.6, 14.0};
  for (double clip : {0.0, 5.0, 9.0}) {
    std::string input;
    AppendNumbers(&input, o, 3);
    AppendNumbers(&input, d, 3);
    AppendNumbers(&input, &clip, 1);
    AppendNumbers(&input, &spheres[0][0], 8);
    AppendNumbers(&input, fs, sizeof fs / sizeof fs[0]);
    const std::vector<double> expect = RunPythonOracle(kChainScript, input);
    ASSERT_EQ(expect.size(), sizeof fs / sizeof fs[0]);
    SVClipPacket(sample)->clipDist = (float)clip;
    for (size_t i = 0; i < sizeof fs / sizeof fs[0]; i++) {
      double p[3], amount = -1.0;
      for (int k = 0; k < 3; k++)
        p[k] = o[k] + fs[i] * ray->direction[k];
      ASSERT_EQ(Catch([&] { EXPECT_EQ(VolumeBooleanAmount(&elt, sample, p, &amount), 0); }), 0);
      EXPECT_EQ(amount, expect[i]) << "clip " << clip << " at " << fs[i];
    }
  }
  EXPECT_EQ(b->rayDepth, 0) << "the traced level is given back";
  OrdFree(&matched);
  RayPop(b);
  b->rayDepth = -1;
  EXPECT_EQ(Catch([&] { BucketDestroySampleVectors(b); }), 0);
  delete b;
}

}  // namespace
