// ctest label: thread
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
#include <thread>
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
#include <orvan/rdriver.h>
#include <orvan/rvolume.h>
#include <talmor/clip.h>
#include <talmor/eval.h>
#include <talmor/grad.h>
#include <talmor/ikxitem.h>
#include <talmor/iloc.h>
#include <talmor/item.h>
#include <talmor/mbin.h>
#include <talmor/mesh.h>
#include <talmor/psys.h>
#include <talmor/raytrace.h>
#include <talmor/rndjob.h>
#include <talmor/shade.h>
#include <talmor/svpacket.h>
#include <talmor/tblx.h>
#include <talmor/tsurf.h>

#include "../../talmor/rndr/geocache_private.h"
#include "../rvolume/rvolumeint.h"
#include "boxoracle.h"
#include "emptybucket.h"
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
  // Gives the item a new mesh item with one vertex per point as its particle source.
  CineItem *MeshParticles(CineItem *item, const std::vector<std::array<double, 3>> &points) {
    CineItem *source = Item("mesh");
    Mesh *mesh = MeshCreate();
    if (!source || !mesh)
      return nullptr;
    MeshBatchBegin(mesh);
    for (const auto &p : points)
      EXPECT_NE(MeshNewVertex(mesh, p.data()), nullptr);
    MeshChangeEvent(mesh, MESH_CHG_POINTS);
    MeshBatchEnd(mesh);
    EXPECT_EQ(Edit([&] {
                CineActionSetCustom(setup, source, 38, mesh);
                ReplicatorSetParticle(item, source);
              }),
              0);
    return source;
  }
  static TableauElt *ElementOf(Tableau *t, CineItem *item) {
    for (int32_t i = 0; i < TableauEltCount(t, TABLEAU_VOLUME); i++) {
      TableauElt *e = TableauEltByIndex(t, TABLEAU_VOLUME, i);
      if (TableauEltItem(e) == item)
        return e;
    }
    return nullptr;
  }
  // Scattering on, at a distance constant in time.
  void Scatter(CineItem *item, double distance) {
    SetInt(item, "scattering", 1);
    const int32_t ch = Channel(item, "scatterDist");
    ASSERT_EQ(Edit([&] {
                Grad *grad = CineActionGradient(setup, item, ch);
                Env *curve = grad ? GradGetEnvelope(grad, 0.0) : nullptr;
                ASSERT_NE(curve, nullptr);
                EnvKeySetValue(curve, EnvFirstKey(curve), distance);
              }),
              0);
  }
  // The particles a cloud's latest surface holds at the time: per particle its position, id,
  // velocity and age (every size 1).
  std::vector<std::array<float, 8>> Cloud(CineItem *item, double time = 0.0) {
    std::vector<std::array<float, 8>> cloud;
    EXPECT_EQ(Catch([&] {
                CineEval *e = CineEvalCreate(scene);
                CineEvalSetAction(e, setup);
                CineEvalSetTime(e, time);
                ASSERT_EQ(CinemaEvaluate(e), 0);
                TriGroup *g = TriGroupExoExtract(CineEvalChannelVal(e, item, CineItemLookupChannel(item, "particles")));
                TriSurf *s = g && TriGroupCount(g) > 0 ? TriGroupByIndex(g, TriGroupCount(g) - 1) : nullptr;
                ASSERT_NE(s, nullptr);
                const uint32_t prti = 0x70727469u;
                const int32_t vel = TriSurfLookupVec(s, prti, "vel"), id = TriSurfLookupVec(s, prti, "id"),
                              size = TriSurfLookupVec(s, prti, "size"), age = TriSurfLookupVec(s, prti, "age");
                ASSERT_TRUE(vel > 0 && id > 0 && size > 0 && age > 0);
                for (uint32_t j = 0; j < TriSurfNumVrts(s); j++) {
                  const float *p = TriSurfVectorWrite(s, 0, j), *v = TriSurfVectorWrite(s, (uint32_t)vel, j);
                  EXPECT_EQ(*TriSurfVectorWrite(s, (uint32_t)size, j), 1.0f);
                  cloud.push_back({p[0], p[1], p[2], *TriSurfVectorWrite(s, (uint32_t)id, j), v[0], v[1], v[2],
                                   *TriSurfVectorWrite(s, (uint32_t)age, j)});
                }
                CineEvalDestroy(e);
              }),
              0);
    return cloud;
  }
  static VolumeElt *RecordOf(TableauElt *e) {
    return e ? static_cast<VolumeElt *>(XObjectCastTrans(TableauEltInterface(e))) : nullptr;
  }
  // The item's element in a new Tableau (a new frame), its visibility word opened to every
  // kind of ray.
  TableauElt *FrameElement(CineItem *item) {
    Tableau *t = Context();
    TableauElt *te = t ? ElementOf(t, item) : nullptr;
    EXPECT_NE(te, nullptr);
    if (te)
      RecordOf(te)->surfFlags.surfFlagBits |= 0x2F30u;
    return te;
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
  // answers the particle-item interface through its package (prepare refuses a missing
  // evaluation).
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
  EXPECT_EQ(XCOM_METHOD(pitem, 3, PrepareFn)(pitem, NULL, &index), KXe_BADARG);
  EXPECT_EQ(index, -1);
  XObjectRelease(pitem);
}

// ---- Element build -----------------------------------------------------------------------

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
  const std::vector<double> expect = RunPythonOracle(kTurnedBoxScript, input);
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
  const std::vector<double> expect = RunPythonOracle(kTurnedBoxScript, input);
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

// A sprite's images are the clip its texture-layer link names, or the clip members of the
// group it names, in member order (members of other kinds, and clips below the group that are
// not its members, left out); a volume's lights are its light link's light or the light
// members of its group, likewise.
TEST_F(RenderVolumeTest, LinkedGroupsGiveSpritesTheirClipMembersAndVolumesTheirLightMembers) {
  ASSERT_EQ(Catch([] { ASSERT_EQ(ClipStartup(), 1); }), 0);
  struct ClipUnit {
    ~ClipUnit() { ClipShutdown(); }
  } clipUnit;
  CineItem *clipA = Item("mediaClip"), *clipB = Item("mediaClip"), *below = Item("mediaClip");
  CineItem *lightA = Item("pointLight"), *lightB = Item("spotLight"), *lightBelow = Item("pointLight");
  CineItem *other = Item("mesh"), *clips = Item("group"), *lights = Item("group"), *empty = Item("group");
  ASSERT_TRUE(clipA && clipB && below && lightA && lightB && lightBelow && other && clips && lights && empty);
  ASSERT_EQ(Edit([&] {
              for (CineItem *m : {clipB, other, clipA})
                GroupAddItem(clips, m);
              for (CineItem *m : {lightA, other, lightB})
                GroupAddItem(lights, m);
              GroupAddItem(empty, other);
              CineItemSetParent(below, clips, -1);
              CineItemSetParent(lightBelow, lights, -1);
            }),
            0);
  struct Case {
    const char *type, *graph;
    CineItem *target;
    std::vector<CineItem *> want;
  } const cases[] = {{"sprite", "shadeLoc", clipA, {clipA}},
                     {"sprite", "shadeLoc", clips, {clipB, clipA}},
                     {"sprite", "shadeLoc", empty, {}},
                     {"volume", "volumeLight", lightB, {lightB}},
                     {"volume", "volumeLight", lights, {lightA, lightB}},
                     {"volume", "volumeLight", empty, {}}};
  std::vector<CineItem *> items;
  for (const Case &c : cases) {
    items.push_back(Item(c.type));
    ASSERT_NE(items.back(), nullptr);
    if (!strcmp(c.type, "volume"))
      SetInt(items.back(), "allLights", 0);
    ASSERT_EQ(Edit([&] {
                HyGraphAddLink(CinemaGraphHyGraph(CinemaGraphLookup(scene, c.graph)), items.back(), c.target);
              }),
              0);
  }
  Tableau *t = Context();
  ASSERT_NE(t, nullptr);
  for (size_t i = 0; i < items.size(); i++) {
    const Case &c = cases[i];
    VolumeElt *e = RecordOf(ElementOf(t, items[i]));
    ASSERT_NE(e, nullptr) << i;
    std::vector<CineItem *> got;
    if (!strcmp(c.type, "sprite"))
      for (int32_t k = 0; k < e->clipCount; k++)
        got.push_back(e->clips[k].item);
    else
      for (uint32_t k = 0; e->lights && k < e->lights->count; k++)
        got.push_back((CineItem *)e->lights->elements[k]);
    EXPECT_EQ(got, c.want) << "case " << i << " (" << c.type << ")";
  }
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

// Builds one element, gives it the particles, and frees it: false when that failed.
bool BuildOneWithParticles(ParticleRun *run) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return false;
  }
  VolumeElt *e = VolumeEltBuild(run->eval, run->eval, run->item);
  CkptArm1(0, Arm1<VolumeElt *, VolumeEltFree>, e);
  for (const ParticleSampleRecord &p : *run->particles)
    VolumeEltAddParticle(e, &p);
  CkptEnd();
  VolumeEltFree(e);
  return true;
}

// The element's particle primitives in the box tree, at their indices (null where none is).
std::vector<const VolumePrim *> PrimsByIndex(VolumeElt *e) {
  Ord found;
  OrdInit(&found);
  EXPECT_EQ(Catch([&] { BoxTreeEnumerate(e->prims, &found, nullptr, VolumeCollectPrimitive); }), 0);
  std::vector<const VolumePrim *> prims(found.count, nullptr);
  for (uint32_t i = 0; i < found.count; i++) {
    const VolumePrim *p = static_cast<const VolumePrim *>(found.elements[i]);
    const int32_t index = PrimObjIndex(p->solid);
    EXPECT_TRUE(index >= 0 && index < (int32_t)prims.size()) << index;
    if (index >= 0 && index < (int32_t)prims.size())
      prims[index] = p;
  }
  OrdFree(&found);
  return prims;
}

// The item's element built at start and given the particles; null (the failure reported) when
// that raised.
VolumeElt *ElementWithParticles(CineEval *start, CineItem *item, const std::vector<ParticleSampleRecord> &particles) {
  VolumeElt *e = nullptr;
  EXPECT_EQ(Catch([&] {
              e = VolumeEltBuild(start, start, item);
              for (const ParticleSampleRecord &p : particles)
                VolumeEltAddParticle(e, &p);
            }),
            0);
  return e;
}

// Builds the elements, gives each the particles, and frees them.
void BuildWithParticles(void *context) {
  ParticleRun *run = static_cast<ParticleRun *>(context);
  for (int32_t k = 0; k < run->elements; k++)
    if (!BuildOneWithParticles(run))
      return;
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
  VolumeElt *e = ElementWithParticles(start, item, particles);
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

// A sprite's particle primitives: per case radius, sizeRand, posOffset, useXfrm, align,
// stretch, shutter and the item's position, then per particle its position, velocity, id,
// size and frame (3x3, columns its axes).  Per particle: the centre (moved along its Y axis,
// or the world Y without useXfrm, by posOffset), the half size r (1 + (id - 1) sizeRand) size
// and the 3x3 transform: the frame (or none), or with align the shortest turn of +Z onto the
// velocity (scaled by shutter / 24), stretched along it by stretch |v| / |half sizes| + 1.
const char *const kSpritePrimScript = R"(
import sys, numpy as np
v = np.array(sys.stdin.read().split(), float)
r, rand, off, usex, align, stretch, shutter = v[:7]
at = v[7:10]
for q in v[10:].reshape(-1, 17):
    p, vel, pid, size, F = q[:3], q[3:6] * shutter / 24, q[6], q[7], q[8:].reshape(3, 3)
    O = F if usex else np.eye(3)
    centre = at + p + off * (O @ [0, 1, 0])
    w = (1 + (pid - 1) * rand) * size
    half = r * w
    speed = np.linalg.norm(vel)
    if align and speed > 0:
        d = vel / speed
        c = np.cross([0, 0, 1], d); k = np.array([[0, -c[2], c[1]], [c[2], 0, -c[0]], [-c[1], c[0], 0]])
        R = np.eye(3) + k + k @ k / (1 + d[2])
        O = R @ O
        if stretch:
            O = O @ np.diag([1, 1, stretch * speed / np.linalg.norm([half] * 3) + 1])
    print(*centre, half, *O.ravel())
)";

// A sprite's particles become primitives placed, sized and turned by its settings: posOffset
// along each particle's own up axis (useXfrm) or the world's, sizes by sizeRand, and with
// align the primitive turned onto the particle's velocity and stretched along it; each at two
// values.
TEST_F(RenderVolumeTest, ASpritesParticlesArePlacedSizedAndTurnedByItsSettings) {
  struct Case {
    double radius, sizeRand, posOffset;
    int32_t useXfrm, align;
    double stretch;
  } const cases[] = {{0.5, 0.4, 0.3, 1, 0, 0.0},  {0.8, -0.5, -0.5, 0, 0, 0.0}, {0.5, 0.0, 0.0, 0, 1, 0.0},
                     {0.6, 0.25, 0.0, 0, 1, 2.0}, {0.4, 0.0, 0.2, 0, 1, 0.5}};
  const double pos[3] = {1, -2, 0.5}, rot[3] = {0, 0, 0};
  std::vector<ParticleSampleRecord> particles(24);
  for (int i = 0; i < (int)particles.size(); i++) {
    ParticleSampleRecord &p = particles[i];
    memset(&p, 0, sizeof p);
    MatrixIdent(&p.frame);
    MatrixRotate(&p.frame, 0.3 * i, 0), MatrixRotate(&p.frame, 0.7 - 0.2 * i, 1), MatrixRotate(&p.frame, 0.11 * i, 2);
    p.position[0] = (float)(2.0 * sin(0.9 * i)), p.position[1] = (float)cos(0.4 * i), p.position[2] = (float)(0.1 * i);
    p.velocity[0] = (float)(12 * cos(1.7 * i)), p.velocity[1] = (float)(24 * sin(0.8 * i)), p.velocity[2] = (float)(6 - i);
    p.id = (float)((i + 1) / 25.0), p.size = (float)(0.5 + (i % 4) * 0.25);
    p.luminance = 1.0f, p.color[0] = p.color[1] = p.color[2] = 1.0f;
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "sizeRand " << c.sizeRand << " posOffset " << c.posOffset << " useXfrm "
                                    << c.useXfrm << " align " << c.align << " stretch " << c.stretch);
    CineItem *item = Item("sprite");
    ASSERT_NE(item, nullptr);
    Set(item, "radius", c.radius);
    Set(item, "sizeRand", c.sizeRand);
    Set(item, "posOffset", c.posOffset);
    SetInt(item, "useXfrm", c.useXfrm);
    SetInt(item, "align", c.align);
    Set(item, "stretch", c.stretch);
    Place(item, pos, rot);
    Tableau *t = Context();
    ASSERT_NE(t, nullptr);
    VolumeElt *e = ElementWithParticles(TxConGetEvalStart(contexts.back()), item, particles);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->shutter, 0.5) << "no camera blurs the scene";
    std::string input;
    const double head[10] = {c.radius, c.sizeRand, c.posOffset, (double)c.useXfrm, (double)c.align, c.stretch,
                             0.5, pos[0], pos[1], pos[2]};
    AppendNumbers(&input, head, 10);
    for (const ParticleSampleRecord &p : particles) {
      const double row[8] = {p.position[0], p.position[1], p.position[2], p.velocity[0],
                             p.velocity[1], p.velocity[2], p.id,          p.size};
      AppendNumbers(&input, row, 8);
      AppendNumbers(&input, &p.frame.m[0][0], 9);
    }
    const std::vector<double> expect = RunPythonOracle(kSpritePrimScript, input);
    ASSERT_EQ(expect.size(), 13 * particles.size());
    const std::vector<const VolumePrim *> prims = PrimsByIndex(e);
    ASSERT_EQ(prims.size(), particles.size());
    for (size_t i = 0; i < particles.size(); i++) {
      ASSERT_NE(prims[i], nullptr) << "particle " << i;
      const double *w = &expect[13 * i];
      Vector centre;
      PrimObjPos(prims[i]->solid, &centre);
      EXPECT_NEAR(centre.x, w[0], 1e-5) << "particle " << i;
      EXPECT_NEAR(centre.y, w[1], 1e-5) << "particle " << i;
      EXPECT_NEAR(centre.z, w[2], 1e-5) << "particle " << i;
      EXPECT_NEAR(prims[i]->size, w[3], 1e-5) << "particle " << i;
      const Matrix *m = PrimObjXfrm(prims[i]->solid);
      for (int k = 0; k < 9; k++)
        EXPECT_NEAR(m->m[k / 3][k % 3], w[4 + k], 1e-5) << "particle " << i << " entry " << k;
    }
    VolumeEltFree(e);
  }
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
  CineItem *volume = Item("volume");
  ASSERT_TRUE(volume);
  Set(volume, "radius", 0.1);
  SetInt(volume, "align", 0);
  std::vector<std::array<double, 3>> points(1000);
  for (size_t i = 0; i < points.size(); i++)
    points[i] = {3.0 * sin(0.7 * i), 2.0 * cos(0.3 * i), 0.004 * i};
  CineItem *source = MeshParticles(volume, points);
  ASSERT_TRUE(source);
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

// A sprite driven by a moving particle source: the frame a texture context renders holds the
// particles where the source has them at that frame, the second frame's moved by the source's
// keyed translation, none kept from the first.
TEST_F(RenderVolumeTest, ASpritesParticlesFollowTheirSourceToTheFrameRendered) {
  CineItem *sprite = Item("sprite");
  ASSERT_TRUE(sprite);
  SetInt(sprite, "align", 0);
  const std::vector<std::array<double, 3>> points = {{0, 0, 0}, {1, 2, 3}, {-1.5, 0.5, 2}, {3, -1, 0.25}};
  CineItem *source = MeshParticles(sprite, points);
  ASSERT_TRUE(source);
  const double moves[2][3] = {{0.5, -0.25, 1.0}, {2.5, 1.0, -0.5}};
  ASSERT_EQ(Edit([&] {
              CineItem *move = XfrmAddStdTransform(source, XFRM_STD_TRANSLATION);
              for (int frame = 0; frame < 2; frame++)
                for (int a = 0; a < 3; a++)
                  CineActionSetValue(setup, move, XFRM_CHAN_X + a, moves[frame][a], frame, 0);
            }),
            0);
  Tableau *t = Context();
  ASSERT_NE(t, nullptr);
  TxCon *c = contexts.back();
  for (int frame = 0; frame < 2; frame++) {
    if (frame) {
      ASSERT_EQ(Catch([&] {
                  TxConSetFrame(c, frame);
                  t = TxConUpdate(c, 0);
                }),
                0);
    }
    VolumeElt *e = RecordOf(ElementOf(t, sprite));
    ASSERT_NE(e, nullptr) << "frame " << frame;
    ASSERT_EQ(e->primCount, (int32_t)points.size()) << "frame " << frame;
    const std::vector<const VolumePrim *> prims = PrimsByIndex(e);
    ASSERT_EQ(prims.size(), points.size());
    for (size_t index = 0; index < prims.size(); index++) {
      ASSERT_NE(prims[index], nullptr) << "frame " << frame << " particle " << index;
      Vector centre;
      PrimObjPos(prims[index]->solid, &centre);
      EXPECT_NEAR(centre.x, points[index][0] + moves[frame][0], 1e-5) << "frame " << frame << " particle " << index;
      EXPECT_NEAR(centre.y, points[index][1] + moves[frame][1], 1e-5) << "frame " << frame << " particle " << index;
      EXPECT_NEAR(centre.z, points[index][2] + moves[frame][2], 1e-5) << "frame " << frame << " particle " << index;
    }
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
    // A falloff of 0 (bias 1) makes any falloff above 0 whole; one of 1 (bias 0) keeps only a
    // whole one: the bias curve's limits, finite where the quotient itself is not.
    struct {
      double srfRad, falloff;
    } surfCases[] = {{0.5, 0.5}, {2.0, 0.5}, {0.0, 0.5}, {0.0, 1.0}, {2.0, 0.0}};
    for (const auto &sc : surfCases) {
      const double srfRad = sc.srfRad;
      VolumeElt elt;
      memset(&elt, 0, sizeof elt);
      elt.srfRad = srfRad, elt.falloff = sc.falloff, elt.density = 3.0;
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
      const double biased = sc.falloff == 0.0 ? 1.0 : sc.falloff == 1.0 ? (f >= 1.0 ? 1.0 : 0.0) : f;
      EXPECT_EQ(got, 1) << srfRad << " falloff " << sc.falloff;
      if (srfRad > 0) {
        EXPECT_NEAR(st.lastFalloff, f, 1e-4) << srfRad;
      }
      EXPECT_NEAR(out.opacity[0], 2.0 * biased * 3.0 * 0.05, 1e-4) << srfRad << " falloff " << sc.falloff;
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
if b == 0:  # the curve's limit: 1 where the profile is whole, 0 below
    c = np.where(c >= 1, 1.0, 0.0)
elif b != 0.5:
    with np.errstate(invalid="ignore"):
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
  // The centre, and a point just inside the rim, where the soft rim's profile is tiny.
  for (double x : {0.0, (1.0 - 1e-5) * radius}) {
    points.push_back(centre.x + x);
    points.push_back(centre.y);
    points.push_back(centre.z);
  }
  const int count = (int)points.size() / 3;
  // Falloffs 0 and 1 are the bias curve's ends: a profile made whole, or kept only where whole.
  struct {
    double falloff, density, amplitude;
  } cases[] = {{0.5, 10.0, 0.3}, {0.25, 10.0, 0.3}, {0.75, 2.5, 1.0}, {0.0, 10.0, 0.3}, {1.0, 2.5, 0.3}};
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
    const double head[7] = {radius, elt.bias, soft, c.amplitude, c.density, step, (double)count};
    AppendNumbers(&input, head, 7);
    AppendNumbers(&input, &centre.x, 3);
    AppendNumbers(&input, points.data(), points.size());
    const std::vector<double> expect = RunPythonOracle(kProfileScript, input);
    ASSERT_EQ(expect.size(), 2u * count);
    for (int i = 0; i < count; i++) {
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
      EXPECT_EQ(got, expect[2 * i + 1] > 0 ? 1 : 0) << "falloff " << c.falloff << " at " << i;
      for (int k = 0; got && k < 3; k++)
        EXPECT_NEAR(out.opacity[k], expect[2 * i + 1], 1e-4) << "falloff " << c.falloff << " at " << i;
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
  EmptyBucket bucket;
  GV *sample = bucket.sample;
  ASSERT_NE(sample, nullptr);
  XObject exported = bucket.exported;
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

// The billboard coordinates of sprite samples: per case the camera position and up axis, the
// primitive's centre, size and turn (Euler angles, XYZ), then the sample points; per point
// (u, v) = 0.5 - 0.707 ((w x up) . a, up . a) with a the offset from the centre in units of
// the size, w the unit direction to the camera, up the camera's up made orthogonal to w.
const char *const kBillboardScript = R"(
import sys, numpy as np
v = np.array(sys.stdin.read().split(), float)
cam, camUp, c, size = v[0:3], v[3:6], v[6:9], v[9]
pts = v[13:].reshape(-1, 3)
for p in pts:
    a = (p - c) / size
    w = (cam - p) / np.linalg.norm(cam - p)
    up = camUp - (camUp @ w) * w
    up /= np.linalg.norm(up)
    print(0.5 - 0.707 * (np.cross(w, up) @ a), 0.5 - 0.707 * (up @ a))
)";

struct BillboardSeen {
  float uv[2];
  float rgba[4];
};
BillboardSeen gBillboard;
float BillboardImage(VolumeElt *, VolumePrim *, const float uv[2], float rgba[4]) {
  gBillboard.uv[0] = uv[0], gBillboard.uv[1] = uv[1];
  for (int k = 0; k < 4; k++)
    rgba[k] = gBillboard.rgba[k];
  return rgba[3];
}

// A sprite sample looks its image up at billboard coordinates: the offset from the particle in
// units of its size, on the plane facing the camera with the camera's up as v, whatever the
// primitive's own turn; at two camera positions and up axes, two sizes, turned and not.  The
// image's alpha is lowered by 1 - level, a sample it leaves at exactly 0 is dropped, and the
// colour is the image's times the primitive's.
TEST_F(RenderVolumeTest, ASpriteSampleLooksItsImageUpOnThePlaneFacingTheCamera) {
  struct Case {
    double camera[3], up[3], centre[3], size, turn[3];
  } const cases[] = {{{0, 0, 10}, {0, 1, 0}, {0.5, -0.25, 1}, 0.8, {0, 0, 0}},
                     {{6, 3, -4}, {0.3, 0.9, 0.2}, {0.5, -0.25, 1}, 0.8, {0.4, -0.7, 1.1}},
                     {{-3, 8, 2}, {1, 0.2, 0}, {-1, 2, 0.5}, 2.5, {1.2, 0.3, -0.5}}};
  VolumeElt elt;
  memset(&elt, 0, sizeof elt);
  elt.bias = 0.5;
  VolumeRayContext context;
  memset(&context, 0, sizeof context);
  context.sprite = BillboardImage;
  for (const Case &c : cases) {
    const double size[3] = {c.size, c.size, c.size};
    Matrix m;
    MatrixIdent(&m);
    for (int axis = 0; axis < 3; axis++)
      MatrixRotate(&m, c.turn[axis], axis);
    const Vector centre = {c.centre[0], c.centre[1], c.centre[2]}, still = {0, 0, 0};
    const float tint[3] = {0.5f, 0.25f, 2.0f};
    VolumePrim *prim = nullptr;
    ASSERT_EQ(Catch([&] {
                prim = VolumePrimCreate(nullptr, PRIM_SPHERE, size, &centre, &still, &m, 0.0f, 0.0f, 0.0f, 0.5f,
                                        tint);
              }),
              0);
    std::vector<double> points;
    for (int i = 0; i < 12; i++) {
      const double r = 0.6 * c.size * (i + 1) / 12.0;
      points.push_back(c.centre[0] + r * sin(2.1 * i));
      points.push_back(c.centre[1] + r * cos(1.3 * i) * 0.7);
      points.push_back(c.centre[2] + r * sin(0.7 * i + 0.4) * 0.7);
    }
    std::string input;
    AppendNumbers(&input, c.camera, 3), AppendNumbers(&input, c.up, 3), AppendNumbers(&input, c.centre, 3);
    AppendNumbers(&input, &c.size, 1), AppendNumbers(&input, c.turn, 3);
    AppendNumbers(&input, points.data(), points.size());
    const std::vector<double> expect = RunPythonOracle(kBillboardScript, input);
    ASSERT_EQ(expect.size(), 2 * points.size() / 3);
    for (size_t i = 0; i < points.size() / 3; i++) {
      VSample s;
      memset(&s, 0, sizeof s);
      s.element = &elt;
      s.context = &context;
      s.evalDensity = 1;
      s.billboard = 1;
      s.spriteMode = 2;
      s.step = 0.05f;
      s.level = 0.75f, s.density = 1.0f;
      for (int k = 0; k < 3; k++)
        s.pos[k] = (float)points[3 * i + k], s.camera[k] = (float)c.camera[k], s.cameraUp[k] = (float)c.up[k];
      // An image alpha of 0.25 is left at exactly 0 by the level and drops the sample.
      for (float alpha : {0.9f, 0.25f}) {
        gBillboard = BillboardSeen{{-9, -9}, {0.8f, 0.4f, 0.2f, alpha}};
        VolumeSample out;
        memset(&out, 0, sizeof out);
        const int32_t got = VolumePrimDensity(nullptr, prim, nullptr, &out, &s);
        EXPECT_NEAR(gBillboard.uv[0], expect[2 * i], 1e-5) << "size " << c.size << " point " << i;
        EXPECT_NEAR(gBillboard.uv[1], expect[2 * i + 1], 1e-5) << "size " << c.size << " point " << i;
        EXPECT_EQ(got, alpha > 0.25f ? 1 : 0) << "size " << c.size << " point " << i;
      }
    }
    VolumePrimDestroy(prim);
  }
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

// Moller-Trumbore crossings of one ray with the triangles (t > 1e-4): per clip distance, the
// first crossing past it when it leaves (faces away from the ray), else 0.
const char *const kClipExitScript = R"(
import sys, numpy as np
v = np.array(sys.stdin.read().split(), float)
o, d = v[:3], v[3:6] / np.linalg.norm(v[3:6]); clips = v[-3:]
tri = v[6:-3].reshape(-1, 3, 3); a, b, c = tri[:, 0], tri[:, 1], tri[:, 2]
e1, e2 = b - a, c - a
p = np.cross(d, e2); det = (e1 * p).sum(1); ok = np.abs(det) > 1e-12
inv = np.where(ok, 1 / np.where(ok, det, 1), 0)
s = o - a; u = (s * p).sum(1) * inv; q = np.cross(s, e1); w = (d * q).sum(1) * inv
t = (e2 * q).sum(1) * inv
hit = ok & (u >= 0) & (w >= 0) & (u + w <= 1) & (t > 1e-4)
leaves = ((np.cross(e1, e2) * d).sum(1) > 0)[hit]; t = t[hit]
order = np.argsort(t); t, leaves = t[order], leaves[order]
for clip in clips:
    past = t >= clip
    print(t[past][0] if past.any() and leaves[past][0] else 0)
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
  // The surface query: the exit of a ray found inside the surfaces past the clip distance
  // (the crossings before it left out), with localShader as the own-surface flag; 0 when
  // the first crossing past it enters.  Clip distances before, inside and between spheres.
  std::string input;
  AppendNumbers(&input, o, 3);
  AppendNumbers(&input, d, 3);
  std::vector<double> corners(tris.begin(), tris.end());
  AppendNumbers(&input, corners.data(), corners.size());
  const std::vector<double> exits = RunPythonOracle(kClipExitScript, input + " 0 5 9");
  ASSERT_EQ(exits.size(), 3u);
  elt.localShader = 1;
  int i = 0;
  for (double clip : {0.0, 5.0, 9.0}) {
    SVClipPacket(sample)->clipDist = (float)clip;
    double at = -1.0;
    int32_t own = -1;
    ASSERT_EQ(Catch([&] { VolumeBooleanClipHit(&elt, sample, &at, &own); }), 0);
    EXPECT_NEAR(at, exits[i++], 1e-4) << "clip " << clip;
    EXPECT_EQ(own, 1);
  }
  EXPECT_GT(exits[1], 5.0);
  EXPECT_EQ(b->rayDepth, 0) << "the traced level is given back";
  OrdFree(&matched);
  RayPop(b);
  b->rayDepth = -1;
  EXPECT_EQ(Catch([&] { BucketDestroySampleVectors(b); }), 0);
  delete b;
}


// ---- Marches -------------------------------------------------------------------------------

// The shading a march sees, written by the tests' slices: the density slice gives the density
// texture's two values 1 and 1 (the profile alone shapes the density), the volume slice the
// material's volume values, the light slice the light's colour and intensity.
struct MarchShading {
  float scattering, absorption, scatColor[3], absColor[3];
  float light[3], intensity;
  float luminosity, lumColor[3];
};
MarchShading gMarchShading;
float gLightDensity;  // the light sample's density it writes (no brightness of a light volume)

KxResult DensitySliceEvaluate(XObject, GV *v) {
  SVPktDensity *d = SVDensityPacket(v);
  d->volDensity = d->densityB = 1.0f;
  return 0;
}
KxResult VolumeSliceEvaluate(XObject, GV *v) {
  SVPktVolume *p = SVVolumePacket(v);
  memset(p, 0, sizeof *p);
  p->volScattering = gMarchShading.scattering, p->volAbsorption = gMarchShading.absorption;
  for (int k = 0; k < 3; k++) {
    p->volScatteringColor[k] = gMarchShading.scatColor[k];
    p->volAbsorptionColor[k] = gMarchShading.absColor[k];
    p->volAmbientColor[k] = 1.0f;
    p->volLuminosityColor[k] = gMarchShading.lumColor[k];
  }
  p->volLuminosity = gMarchShading.luminosity;
  return 0;
}
KxResult LightSliceEvaluate(XObject, GV *v) {
  LightColorPacket *c = static_cast<LightColorPacket *>(SVLightColorPacket(v));
  memset(c, 0, sizeof *c);
  memcpy(c->color, gMarchShading.light, sizeof c->color);
  c->intensity = gMarchShading.intensity;
  c->density = gLightDensity;
  return 0;
}
XCOMMethod gDensitySliceMethods[4] = {nullptr, nullptr, nullptr, (XCOMMethod)DensitySliceEvaluate};
XCOMMethod gVolumeSliceMethods[4] = {nullptr, nullptr, nullptr, (XCOMMethod)VolumeSliceEvaluate};
XCOMMethod gLightSliceMethods[4] = {nullptr, nullptr, nullptr, (XCOMMethod)LightSliceEvaluate};
const char *const kTestSliceIID = "6B0D4F3E-52A1-4C7E-9E0B-7A51C0DE1152";

XObject TestSlice(const char *name, XCOMMethod *methods) {
  XObject o = nullptr;
  EXPECT_EQ(Catch([&] {
              if (!XCOMObjectDefined(name)) {
                XCOMDefineObject(name, nullptr);
                XCOMAddInterface(name, GUIDLookup(kTestSliceIID), methods);
              }
              o = XObjectAllocate(name, nullptr, GUIDLookup(kTestSliceIID));
            }),
            0);
  return o;
}

// A point light of the item at pos as the light cache holds it, its colour from the test's
// light slice (the caller releases it).
LgtSource TestLight(CineItem *item, const double pos[3]) {
  LgtSource light;
  memset(&light, 0, sizeof light);
  light.item = item;
  for (int k = 0; k < 3; k++)
    light.pos[k] = (float)pos[k];
  light.colorSlice = TestSlice("tt.lightSlice", gLightSliceMethods);
  return light;
}

// A worker marching rays through volume elements: a bucket over a trace scene of one far
// triangle (its shadow rays find nothing else), an empty volume cache and a light cache the
// test may fill; the ray's volume ray is flattened as the ray tracer does.
struct MarchRig {
  TraceScene scene{true};
  LgtCache lights{};
  VolCache volumes{};
  Bucket *b = nullptr;
  GV *sample = nullptr;
  XObject exported = nullptr, density = nullptr, volume = nullptr;
  // occluders: more opaque triangles (9 floats each) for the shadow rays to meet.
  bool Start(const std::vector<float> &occluders = {}) {
    const float far[9] = {100, 100, 100, 101, 100, 100, 100, 101, 100};
    if (Catch([&] {
          scene.AddSurface(far, 1, 64);
          if (!occluders.empty())
            scene.AddSurface(occluders.data(), occluders.size() / 9, 64);
          scene.Finish();
        }) != 0)
      return false;
    scene.settings->rayShadow = 1;
    scene.settings->volumesOn = 1;
    b = TracedBucket(&scene, &lights, &volumes);
    if (!b)
      return false;
    sample = RayPush(b);
    exported = sample ? b->depthExports[b->rayDepth] : nullptr;
    density = TestSlice("tt.densitySlice", gDensitySliceMethods);
    volume = TestSlice("tt.volumeSlice", gVolumeSliceMethods);
    return sample && exported && density && volume;
  }
  ~MarchRig() {
    XObjectRelease(density);
    XObjectRelease(volume);
    if (b) {
      if (sample)
        RayPop(b);
      b->rayDepth = -1;
      EXPECT_EQ(Catch([&] { BucketDestroySampleVectors(b); }), 0);
      delete b;
    }
  }
  struct Result {
    double color[3], transmit[3], depth[3];
    int32_t count;
    double lastStep;
  };
  // One ray from o along d (normalised here) with the flags, weight and far distance through
  // the element (mode 1 lights the samples): the ray's volume ray, for Done.
  VRay *Cast(XObject ifc, const double o[3], const double d[3], uint32_t flags, int32_t mode,
             float weight = 1.0f, double far = 1e16) {
    SVPktRay *ray = SVRayPacket(sample);
    const double l = sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    for (int k = 0; k < 3; k++)
      ray->origin[k] = o[k], ray->direction[k] = (float)(d[k] / l);
    ray->nearDistance = 0.0f, ray->farDistance = (float)far;
    ray->importance = weight, ray->pathDistance = 0.0f;
    ray->rayFlags = flags;
    SVPktVolRay *packet = SVVolRayPacket(sample);
    VRay *v = nullptr;
    EXPECT_EQ(Catch([&] { v = VRayCreate(); }), 0);
    packet->vray = v;
    packet->mode = mode;
    EXPECT_EQ(Catch([&] {
                TBX_CALL(TBXVOLUME, TbxVolume, ifc, March)(ifc, density, volume, exported, nullptr,
                                                          nullptr);
              }),
              0);
    return v;
  }
  void Done(VRay *v) {
    SVVolRayPacket(sample)->vray = nullptr;
    VRayDestroy(v);
  }
  // The same, flattened as the ray tracer does.
  Result March(XObject ifc, const double o[3], const double d[3], uint32_t flags, int32_t mode) {
    Result r;
    memset(&r, 0, sizeof r);
    VRay *v = Cast(ifc, o, d, flags, mode);
    r.count = v->volumeCount;
    for (int32_t i = 0; i < v->volumeCount; i++)
      for (int k = 0; k < 3; k++)
        r.depth[k] += v->volumes[i].depth[k];
    if (v->volumeCount > 0) {
      VRayOrder(v);
      r.lastStep = v->volumes[v->volumeCount - 1].length;
    }
    double a[3];
    VRayFlatten(v, r.color, a);
    for (int k = 0; k < 3; k++)
      r.transmit[k] = 1.0 - a[k];
    Done(v);
    return r;
  }
};

// numpy: the optical depth of the fog sphere along each ray from distance t0 on, per unit of
// absorption: sigma = density x max(0, 2 c - 2 (1 - level)) with the profile c = 1 - |p -
// centre| / R (level held to 0.999), where sigma reaches 0.02 (the march adds no sample of less
// density per unit of length), by the trapezoid rule over 20001 points of the chord.
const char *const kFogScript = R"(
import sys, numpy as np
v = np.array(sys.stdin.read().split(), float)
c, R, level = v[:3], v[3], min(v[4], 0.999)
for row in v[5:].reshape(-1, 8):
    o, d, t0, rho = row[:3], row[3:6] / np.linalg.norm(row[3:6]), row[6], row[7]
    oc = o - c; b = oc @ d; disc = b * b - (oc @ oc - R * R)
    if disc <= 0 or -b + np.sqrt(disc) <= t0: print(0.0); continue
    t = np.linspace(max(t0, -b - np.sqrt(disc)), -b + np.sqrt(disc), 20001)
    r = np.linalg.norm(o + t[:, None] * d - c, axis=1)
    sigma = rho * np.maximum(0.0, 2 * (1 - r / R) - 2 * (1 - level))
    print(np.trapz(np.where(sigma >= 0.02, sigma, 0.0), t))
)";

// numpy: the emission integral of each ray per unit of luminosity, per channel k: the integral
// of sigma(t) x exp(-absorption colour k x tau(t)), sigma and tau as above (absorption colours
// 1, 0.5, 0.25).
const char *const kEmitScript = R"(
import sys, numpy as np
v = np.array(sys.stdin.read().split(), float)
c, R, level = v[:3], v[3], min(v[4], 0.999)
for row in v[5:].reshape(-1, 8):
    o, d, rho = row[:3], row[3:6] / np.linalg.norm(row[3:6]), row[7]
    oc = o - c; b = oc @ d; q = np.sqrt(b * b - (oc @ oc - R * R))
    t = np.linspace(-b - q, -b + q, 20001)
    r = np.linalg.norm(o + t[:, None] * d - c, axis=1)
    s = rho * np.maximum(0.0, 2 * (1 - r / R) - 2 * (1 - level)); s = np.where(s >= 0.02, s, 0.0)
    tau = np.concatenate([[0], np.cumsum(0.5 * (s[1:] + s[:-1]) * np.diff(t))])
    print(*[np.trapz(s * np.exp(-a * tau), t) for a in (1.0, 0.5, 0.25)])
)";

const double kFogCentre[3] = {0.5, -0.25, 1.0}, kFogRadius = 1.2;
const double kFogEye[3] = {-4.5, 0.35, 1.6};

// Rays from the eye through the sphere at growing distances from its centre, and a miss.
std::vector<std::array<double, 7>> FogRays() {
  std::vector<std::array<double, 7>> rays;
  for (double off : {0.0, 0.35, 0.7, 0.92, 1.5}) {
    const double aim[3] = {kFogCentre[0], kFogCentre[1] + off * kFogRadius, kFogCentre[2] + 0.1 * off};
    rays.push_back({kFogEye[0], kFogEye[1], kFogEye[2], aim[0] - kFogEye[0], aim[1] - kFogEye[1],
                    aim[2] - kFogEye[2], 0.0});
  }
  return rays;
}

TEST_F(RenderVolumeTest, AFogSpheresTransmittanceIsItsOpticalDepthAlongTheRay) {
  const auto rays = FogRays();
  std::string input;
  AppendNumbers(&input, kFogCentre, 3);
  const double head[2] = {kFogRadius, 1.0};
  AppendNumbers(&input, head, 2);
  struct {
    double density, stride, tolerance;
  } cases[] = {{0.4, 0.1, 0.03}, {1.2, 0.1, 0.03}, {0.4, 0.03, 0.01}, {1.2, 0.03, 0.01}};
  for (const auto &c : cases)
    for (const auto &r : rays) {
      AppendNumbers(&input, r.data(), 7);
      AppendNumbers(&input, &c.density, 1);
    }
  const std::vector<double> depth = RunPythonOracle(kFogScript, input);
  ASSERT_EQ(depth.size(), rays.size() * 4);
  MarchRig rig;
  ASSERT_TRUE(rig.Start());
  gMarchShading = {0.0f, 1.0f, {1, 1, 1}, {1.0f, 0.5f, 0.25f}, {0, 0, 0}, 0.0f, 0.0f, {0, 0, 0}};
  // Two densities at two strides, each a new frame of the item; the same rays marched twice
  // (the second pass on an advanced jitter sequence) agree with numpy as well.
  CineItem *item = Item("volume");
  Set(item, "radius", kFogRadius);
  Set(item, "falloff", 0.5);
  Set(item, "nearClip", 0.0);
  SetInt(item, "shadowMode", 0);
  const double still[3] = {0, 0, 0};
  Place(item, kFogCentre, still);
  for (size_t ci = 0; ci < 4; ci++) {
    const auto &c = cases[ci];
    Set(item, "density", c.density);
    Set(item, "stride", c.stride);
    TableauElt *te = FrameElement(item);
    ASSERT_NE(te, nullptr);
    XObject ifc = TableauEltInterface(te);
    for (int pass = 0; pass < 2; pass++) {
      for (size_t i = 0; i < rays.size(); i++) {
        const auto res = rig.March(ifc, rays[i].data(), rays[i].data() + 3, 0x810000u, 2);
        for (int k = 0; k < 3; k++) {
          const double want = gMarchShading.absColor[k] * depth[ci * rays.size() + i];
          const double got = -log(res.transmit[k]);
          EXPECT_NEAR(got, want, c.tolerance * want + 1e-6)
              << "density " << c.density << " stride " << c.stride << " ray " << i << " channel "
              << k << " pass " << pass;
          EXPECT_NEAR(res.depth[k], want, c.tolerance * want + 1e-6);
        }
        EXPECT_EQ(res.color[0], 0.0);  // unlit: only opacity
        EXPECT_LE(res.count, 10001);
      }
    }
  }
  // A luminous fog on a lit ray (scattering nothing): each channel's colour is numpy's
  // emission integral, the luminosity colour x luminosity x sigma dimmed by what lies before.
  gMarchShading.luminosity = 0.7f;
  const float lum[3] = {1.0f, 0.6f, 0.3f};
  memcpy(gMarchShading.lumColor, lum, sizeof lum);
  std::string emitInput;
  AppendNumbers(&emitInput, kFogCentre, 3);
  AppendNumbers(&emitInput, head, 2);
  for (size_t i = 0; i < 3; i++) {
    AppendNumbers(&emitInput, rays[i].data(), 7);
    AppendNumbers(&emitInput, &cases[3].density, 1);
  }
  const std::vector<double> emitted = RunPythonOracle(kEmitScript, emitInput);
  ASSERT_EQ(emitted.size(), 9u);
  TableauElt *te = FrameElement(item);
  ASSERT_NE(te, nullptr);
  for (size_t i = 0; i < 3; i++) {
    const auto res = rig.March(TableauEltInterface(te), rays[i].data(), rays[i].data() + 3,
                               0x810000u, 1);
    for (int k = 0; k < 3; k++) {
      const double want = emitted[3 * i + k] * gMarchShading.luminosity * lum[k];
      EXPECT_NEAR(res.color[k], want, 0.03 * want) << "ray " << i << " channel " << k;
    }
  }
  gMarchShading.luminosity = 0.0f;
}

// numpy: how many samples the march of the fog sphere takes along each ray at a step detail
// value, and its optical depth.  Past the entry the march's steps grow with the distance t from
// the eye and the optical depth tau gathered since the entry, h = (tau + 1) t f / 3, held to a
// fifth of the chord, where f = max(21 x detail / (density x 0.01 + 1) x q, detail) x stride
// for the render quality's step multiplier q; so the count is the integral of dt / h over the
// chord, with tau and the depth integrated as in the fog script.
const char *const kStepCountScript = R"(
import sys, numpy as np
v = np.array(sys.stdin.read().split(), float)
c, R, level, q, stride = v[:3], v[3], min(v[4], 0.999), v[5], v[6]
for row in v[7:].reshape(-1, 8):
    o, d, rho, det = row[:3], row[3:6] / np.linalg.norm(row[3:6]), row[6], row[7]
    oc = o - c; b = oc @ d; root = np.sqrt(b * b - (oc @ oc - R * R))
    t = np.linspace(-b - root, -b + root, 20001)
    r = np.linalg.norm(o + t[:, None] * d - c, axis=1)
    sigma = rho * np.maximum(0.0, 2 * (1 - r / R) - 2 * (1 - level))
    tau = np.concatenate([[0], np.cumsum(0.5 * (sigma[1:] + sigma[:-1]) * np.diff(t))])
    f = max(21 * det / (rho * 0.01 + 1) * q, det) * stride
    h = np.minimum((tau + 1) * t * f / 3, 0.4 * root)
    print(np.trapz(np.where(sigma > 0, 1 / h, 0.0), t), np.trapz(np.where(sigma >= 0.02, sigma, 0.0), t))
)";

// The frame's step detail value sets the march's steps: at 0.004 and 0.03 (and 0, which means
// the default 0.01) each ray through the fog sphere takes the samples numpy's integral of the
// step law says, and its transmittance is the sphere's optical depth within an error that
// grows with the detail (the march takes right-hand samples: an error of the order of its
// step).
TEST_F(RenderVolumeTest, TheFramesStepDetailSetsHowFinelyAFogIsMarched) {
  auto rays = FogRays();
  rays.pop_back();  // the miss
  const double density = 1.2, stride = 0.1, quality = 0.75;  // quality 2's march step multiplier
  struct {
    float detail;
    double oracleDetail, tolerance;
  } cases[] = {{0.004f, 0.004, 0.025}, {0.03f, 0.03, 0.18}, {0.0f, 0.01, 0.06}};
  std::string input;
  AppendNumbers(&input, kFogCentre, 3);
  const double head[4] = {kFogRadius, 1.0, quality, stride};
  AppendNumbers(&input, head, 4);
  for (const auto &c : cases)
    for (const auto &r : rays) {
      const double tail[2] = {density, c.oracleDetail};
      AppendNumbers(&input, r.data(), 6);
      AppendNumbers(&input, tail, 2);
    }
  const std::vector<double> expect = RunPythonOracle(kStepCountScript, input);
  ASSERT_EQ(expect.size(), std::size(cases) * rays.size() * 2);
  MarchRig rig;
  ASSERT_TRUE(rig.Start());
  gMarchShading = {0.0f, 1.0f, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, 0.0f, 0.0f, {0, 0, 0}};
  CineItem *item = Item("volume");
  const double still[3] = {0, 0, 0};
  Set(item, "radius", kFogRadius);
  Set(item, "falloff", 0.5);
  Set(item, "nearClip", 0.0);
  Set(item, "density", density);
  Set(item, "stride", stride);
  SetInt(item, "shadowMode", 0);
  Place(item, kFogCentre, still);
  TableauElt *te = FrameElement(item);
  ASSERT_NE(te, nullptr);
  XObject ifc = TableauEltInterface(te);
  double error[std::size(cases)][4] = {};
  ASSERT_EQ(rays.size(), 4u);
  for (size_t ci = 0; ci < std::size(cases); ci++) {
    rig.b->settings->volumeStepDetail = cases[ci].detail;
    for (size_t i = 0; i < rays.size(); i++) {
      SCOPED_TRACE(testing::Message() << "detail " << cases[ci].detail << " ray " << i);
      const double *want = &expect[(ci * rays.size() + i) * 2];
      const auto r = rig.March(ifc, rays[i].data(), rays[i].data() + 3, 0x810000u, 2);
      EXPECT_NEAR(r.count, want[0], 0.06 * want[0] + 2.0);
      error[ci][i] = fabs(-log(r.transmit[0]) - want[1]);
      EXPECT_LE(error[ci][i], cases[ci].tolerance * want[1]);
    }
  }
  rig.b->settings->volumeStepDetail = 0.0f;
  // A march whose error follows its step: the finest detail's is well below the coarsest's.
  for (size_t i = 0; i < rays.size(); i++)
    EXPECT_LT(error[0][i], 0.5 * error[1][i]) << "ray " << i;
}

// The limits of a march: the near clip of rays from the eye, the opacity limit reached exactly
// by the last sample (6 for other rays, 3 for shadow rays, whose opacity counts by
// shadOpacity), shadow rays through a volume that casts none, and shadow rays of the element's
// own item (the light whose shadow is traced, or the volume's own shadow ray).
TEST_F(RenderVolumeTest, AMarchKeepsItsNearClipAndOpacityLimitsAndSkipsItsOwnShadowRays) {
  MarchRig rig;
  ASSERT_TRUE(rig.Start());
  gMarchShading = {0.0f, 1.0f, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, 0.0f, 0.0f, {0, 0, 0}};
  CineItem *item = Item("volume"), *other = Item("pointLight");
  const double still[3] = {0, 0, 0};
  Set(item, "radius", kFogRadius);
  Set(item, "falloff", 0.5);
  Set(item, "stride", 0.03);
  Place(item, kFogCentre, still);
  auto element = [&](double density, int32_t shadowMode, double shadOpacity, double nearClip) {
    Set(item, "density", density);
    SetInt(item, "shadowMode", shadowMode);
    Set(item, "shadOpacity", shadOpacity);
    Set(item, "nearClip", nearClip);
    TableauElt *te = FrameElement(item);
    return te ? TableauEltInterface(te) : nullptr;
  };
  // Near clip: a ray from inside the sphere is marched from nearClip at depth 0 and from its
  // own origin deeper down (numpy integrates from the same distances).
  const double inside[3] = {kFogCentre[0] - 0.6, kFogCentre[1] + 0.1, kFogCentre[2]};
  const double along[3] = {1, 0.05, -0.1};
  std::string input;
  AppendNumbers(&input, kFogCentre, 3);
  const double head[2] = {kFogRadius, 1.0};
  AppendNumbers(&input, head, 2);
  const double nearRay[8] = {inside[0], inside[1], inside[2], along[0], along[1], along[2], 0.4, 0.8},
               deepRay[8] = {inside[0], inside[1], inside[2], along[0], along[1], along[2], 0.0, 0.8};
  AppendNumbers(&input, nearRay, 8);
  AppendNumbers(&input, deepRay, 8);
  const std::vector<double> depth = RunPythonOracle(kFogScript, input);
  ASSERT_EQ(depth.size(), 2u);
  XObject ifc = element(0.8, 0, 1.0, 0.4);
  ASSERT_NE(ifc, nullptr);
  SVPktRay *ray = SVRayPacket(rig.sample);
  for (int32_t bounce : {0, 1}) {
    ray->depth = bounce;
    const auto r = rig.March(ifc, inside, along, 0x810000u, 2);
    const double want = depth[bounce];
    EXPECT_NEAR(-log(r.transmit[0]), want, 0.015 * want) << "bounce depth " << bounce;
  }
  ray->depth = 0;
  // Opacity limits on a dense sphere; the visibility of shadow rays.
  const double through[3] = {kFogCentre[0] - kFogEye[0], kFogCentre[1] - kFogEye[1],
                             kFogCentre[2] - kFogEye[2]};
  struct {
    const char *what;
    int32_t shadowMode;
    double shadOpacity;
    uint32_t flags;
    int32_t mode;
    double depth;  // the summed optical depth; 0: nothing added
  } limits[] = {
      {"a lit camera ray", 0, 1.0, 0x810000u, 1, 6.0},
      {"an unlit camera ray", 0, 0.5, 0x810000u, 2, 12.0},
      {"a shadow ray, shadowMode off", 0, 1.0, 0x20000u, 2, 0.0},
      {"a shadow ray", 1, 1.0, 0x20000u, 2, 3.0},
      {"a shadow ray, half shadow opacity", 1, 0.5, 0x20000u, 2, 6.0},
  };
  for (const auto &c : limits) {
    ifc = element(40.0, c.shadowMode, c.shadOpacity, 0.0);
    ASSERT_NE(ifc, nullptr);
    const auto r = rig.March(ifc, kFogEye, through, c.flags, c.mode);
    EXPECT_LE(r.count, 10001) << c.what;
    EXPECT_NEAR(r.depth[0], c.depth, 1e-5) << c.what;
    if (c.depth > 0) {
      EXPECT_NEAR(r.transmit[1], exp(-c.depth), 1e-7) << c.what;
      EXPECT_GT(r.count, 5) << c.what;
    } else {
      EXPECT_EQ(r.count, 0) << c.what;
    }
  }
  // A shadow ray the worker traces for the volume's own item adds nothing; one of another
  // light does.
  ifc = element(0.8, 1, 1.0, 0.0);
  ASSERT_NE(ifc, nullptr);
  for (CineItem *owner : {item, other}) {
    LgtSource light;
    memset(&light, 0, sizeof light);
    light.item = owner;
    rig.b->shadowLight = &light;
    const auto r = rig.March(ifc, kFogEye, through, 0x20000u, 2);
    rig.b->shadowLight = nullptr;
    if (owner == item) {
      EXPECT_EQ(r.count, 0);
    } else {
      EXPECT_GT(r.count, 5);
    }
  }
}

// numpy: single scattering of one point light in the fog sphere, seen along each ray: the
// colour sum over the chord of T(t) x sigma(t) / log2(rho + 1) x I x light x scatter colour x
// phase x scattering x A(t), with T the transmittance from the eye (sigma counted where it
// reaches 0.02, as the march adds no thinner sample), A = exp(-min(tau, 3)) the sphere's own
// optical depth tau toward the light when it shadows itself, and the phase weight
// (1 - g^2) / (1 + g (d . r))^2 of the light's direction d and the ray's r; then T at the end.
const char *const kScatterScript = R"(
import sys, numpy as np
v = np.array(sys.stdin.read().split(), float)
c, R, level, g, scat, I = v[:3], v[3], min(v[4], 0.999), v[5], v[6], v[7]
light, sc, lp = v[8:11], v[11:14], v[14:17]
def sigma(p, rho):
    r = np.linalg.norm(p - c, axis=-1)
    return rho * np.maximum(0.0, 2 * (1 - r / R) - 2 * (1 - level))
for row in v[17:].reshape(-1, 8):
    o, d, rho, shadow = row[:3], row[3:6] / np.linalg.norm(row[3:6]), row[6], row[7]
    oc = o - c; b = oc @ d; disc = b * b - (oc @ oc - R * R)
    t = np.linspace(-b - np.sqrt(disc), -b + np.sqrt(disc), 2001)
    p = o + t[:, None] * d
    s = sigma(p, rho); s = np.where(s >= 0.02, s, 0.0)
    tau = np.concatenate([[0], np.cumsum(0.5 * (s[1:] + s[:-1]) * np.diff(t))])
    toward = lp - p; dist = np.linalg.norm(toward, axis=1)
    u = np.linspace(0, 1, 801)
    q = p[:, None, :] + u[None, :, None] * toward[:, None, :]
    tl = np.trapz(sigma(q, rho), u, axis=1) * dist
    A = np.exp(-np.minimum(tl, 3.0)) if shadow else np.ones_like(tl)
    dl = -toward / dist[:, None]
    ph = (1 - g * g) / (1 + g * (dl @ d)) ** 2
    f = np.exp(-tau) * s / np.log2(rho + 1) * I * scat * ph * A
    print(*[np.trapz(f * light[k] * sc[k], t) for k in range(3)], np.exp(-tau[-1]))
)";

// The scattering scripts' input head: the sphere, the phase asymmetry g, the element's
// scattering, the light's intensity and colour, the scatter colour and the light's position.
std::string ScatterOracleHead(double g, double scattering, const double lightPos[3]) {
  std::string input;
  AppendNumbers(&input, kFogCentre, 3);
  const double head[5] = {kFogRadius, 1.0, g, scattering, gMarchShading.intensity};
  AppendNumbers(&input, head, 5);
  for (int k = 0; k < 3; k++) {
    const double l = gMarchShading.light[k];
    AppendNumbers(&input, &l, 1);
  }
  for (int k = 0; k < 3; k++) {
    const double sc = gMarchShading.scatColor[k];
    AppendNumbers(&input, &sc, 1);
  }
  AppendNumbers(&input, lightPos, 3);
  return input;
}

// Rays from the eye through the sphere's centre and 0.4 and -0.6 of its radius beside it.
std::vector<std::array<double, 6>> ScatterRays() {
  std::vector<std::array<double, 6>> rays;
  for (double off : {0.0, 0.4, -0.6})
    rays.push_back({kFogEye[0], kFogEye[1], kFogEye[2], kFogCentre[0] - kFogEye[0],
                    kFogCentre[1] + off * kFogRadius - kFogEye[1], kFogCentre[2] - kFogEye[2]});
  return rays;
}

TEST_F(RenderVolumeTest, ALitFogSphereScattersItsLightAndShadowsItself) {
  MarchRig rig;
  ASSERT_TRUE(rig.Start());
  gMarchShading = {1.0f, 1.0f, {1.0f, 0.7f, 0.4f}, {1, 1, 1}, {1.0f, 0.9f, 0.8f}, 2.0f, 0.0f, {0, 0, 0}};
  const double g = 0.3, scattering = 0.8, still[3] = {0, 0, 0};
  const double lightPos[3] = {kFogCentre[0] + 1.0, kFogCentre[1] + 3.0, kFogCentre[2] + 0.5};
  CineItem *item = Item("volume"), *lamp = Item("pointLight");
  Set(item, "radius", kFogRadius);
  Set(item, "falloff", 0.5);
  Set(item, "nearClip", 0.0);
  Set(item, "phaseFwd", g);
  Set(item, "scattering", scattering);
  Set(item, "ambient", 0.0);
  Place(item, kFogCentre, still);
  // The light as the light cache holds it, with traced shadows.
  LgtSource light = TestLight(lamp, lightPos);
  light.shadType = 1;
  ASSERT_NE(light.colorSlice, nullptr);
  rig.lights.firstSource = &light;
  rig.lights.nSources = 1;
  struct {
    double density, stride;
    int32_t shadowMode;
    double tolerance;
  } cases[] = {{0.5, 0.05, 1, 0.07}, {1.5, 0.05, 1, 0.07}, {1.5, 0.02, 1, 0.05}, {1.5, 0.05, 0, 0.02}};
  std::string input = ScatterOracleHead(g, scattering, lightPos);
  const std::vector<std::array<double, 6>> rays = ScatterRays();
  for (const auto &c : cases)
    for (const auto &r : rays) {
      const double tail[2] = {c.density, (double)c.shadowMode};
      AppendNumbers(&input, r.data(), 6);
      AppendNumbers(&input, tail, 2);
    }
  const std::vector<double> expect = RunPythonOracle(kScatterScript, input);
  ASSERT_EQ(expect.size(), 4 * rays.size() * 4);
  for (size_t ci = 0; ci < 4; ci++) {
    const auto &c = cases[ci];
    Set(item, "density", c.density);
    Set(item, "stride", c.stride);
    SetInt(item, "shadowMode", c.shadowMode);
    TableauElt *te = FrameElement(item);
    ASSERT_NE(te, nullptr);
    VolumeElt *e = RecordOf(te);
    ASSERT_TRUE(e->lights && e->lights->count == 1);
    XObject ifc = TableauEltInterface(te);
    // The element is a volume of the frame, so its shadow rays toward the light meet it too:
    // being its own, they must pass it unseen (the self-shadow march alone shadows it).
    VolObject record;
    memset(&record, 0, sizeof record);
    record.element = te;
    record.densitySlice = rig.density, record.volumeSlice = rig.volume;
    memcpy(record.box, e->bound, sizeof record.box);
    record.flags = VOLf_MARCHED | VOLf_RENDERED;
    rig.volumes.objects = &record;
    rig.volumes.objectCount = 1;
    for (size_t i = 0; i < rays.size(); i++) {
      const double *want = &expect[(ci * rays.size() + i) * 4];
      const auto r = rig.March(ifc, rays[i].data(), rays[i].data() + 3, 0x810000u, 1);
      for (int k = 0; k < 3; k++)
        EXPECT_NEAR(r.color[k], want[k], c.tolerance * want[k])
            << "density " << c.density << " stride " << c.stride << " shadowMode "
            << c.shadowMode << " ray " << i << " channel " << k;
      EXPECT_NEAR(log(r.transmit[0]), log(want[3]), -0.03 * log(want[3])) << "ray " << i;
    }
    rig.volumes.objects = nullptr;
    rig.volumes.objectCount = 0;
  }
  rig.lights.firstSource = nullptr;
  XObjectRelease(light.colorSlice);
}

// numpy: the light of one point light scattered in the fog sphere (no self-shadowing), an
// opaque sheet {y = Y, X0 <= x <= X1, Z0 <= z <= Z1} between them: where the way from a point
// to the light crosses the sheet and the row counts shadows, the light is dimmed to exp(-3) of
// itself.  Each row also says whether the light is on and gives the ambient light (ambient x
// ambCol), seen as the scattered light is: per channel the integral of T(t) x sigma(t) /
// log2(rho + 1) x scatter colour x (light on x I x light x phase x scattering x S(t) +
// ambient), then T at the end; sigma, T and the phase as in the scattering script.
const char *const kSheetScatterScript = R"(
import sys, numpy as np
v = np.array(sys.stdin.read().split(), float)
c, R, level, g, scat, I = v[:3], v[3], min(v[4], 0.999), v[5], v[6], v[7]
light, sc, lp, (Y, X0, X1, Z0, Z1) = v[8:11], v[11:14], v[14:17], v[17:22]
for row in v[22:].reshape(-1, 12):
    o, d, rho, on, shadows, amb = row[:3], row[3:6] / np.linalg.norm(row[3:6]), row[6], row[7], row[8], row[9:12]
    oc = o - c; b = oc @ d; root = np.sqrt(b * b - (oc @ oc - R * R))
    t = np.linspace(-b - root, -b + root, 20001)
    p = o + t[:, None] * d
    s = rho * np.maximum(0.0, 2 * (1 - np.linalg.norm(p - c, axis=1) / R) - 2 * (1 - level))
    s = np.where(s >= 0.02, s, 0.0)
    tau = np.concatenate([[0], np.cumsum(0.5 * (s[1:] + s[:-1]) * np.diff(t))])
    u = (Y - p[:, 1]) / (lp[1] - p[:, 1])
    x, z = p[:, 0] + u * (lp[0] - p[:, 0]), p[:, 2] + u * (lp[2] - p[:, 2])
    hit = (u > 0) & (u < 1) & (x >= X0) & (x <= X1) & (z >= Z0) & (z <= Z1)
    S = np.where(hit & (shadows > 0), np.exp(-3.0), 1.0)
    dl = (p - lp) / np.linalg.norm(p - lp, axis=1)[:, None]
    ph = (1 - g * g) / (1 + g * (dl @ d)) ** 2
    base = np.exp(-tau) * s / np.log2(rho + 1)
    print(*[np.trapz(base * sc[k] * (on * I * scat * light[k] * ph * S + amb[k]), t) for k in range(3)],
          np.exp(-tau[-1]), np.mean(hit[s > 0]))
)";

// The frame's switch that turns light evaluation off and the worker's shadow filter, on a fog
// sphere lit by a point light, half of it in the shadow of an opaque sheet.  With lights off the
// fog keeps only its ambient light (none, or ambient 0.5 of a tinted ambCol) and dims as much.
// With the filter on, a sample whose flag word lacks 0x20 gets no shadow (nor a self-shadow),
// one that carries it is shadowed as without the filter.
TEST_F(RenderVolumeTest, AVolumesLightFollowsTheFramesLightSwitchAndTheWorkersShadowFilter) {
  const double lightPos[3] = {kFogCentre[0] + 1.0, kFogCentre[1] + 3.0, kFogCentre[2] + 0.5};
  const float sheet[5] = {1.5f, -5.0f, 1.0f, -5.0f, 5.0f};  // Y, X0, X1, Z0, Z1
  const float Y = sheet[0], X0 = sheet[1], X1 = sheet[2], Z0 = sheet[3], Z1 = sheet[4];
  MarchRig rig;
  ASSERT_TRUE(rig.Start({X0, Y, Z0, X1, Y, Z0, X1, Y, Z1, X0, Y, Z0, X1, Y, Z1, X0, Y, Z1}));
  gMarchShading = {1.0f, 1.0f, {1.0f, 0.7f, 0.4f}, {1, 1, 1}, {1.0f, 0.9f, 0.8f}, 2.0f, 0.0f, {0, 0, 0}};
  const double g = 0.3, scattering = 0.8, density = 1.0, still[3] = {0, 0, 0};
  const double tint[3] = {1.0, 0.6, 0.3};
  struct {
    const char *what;
    int32_t lightsOff, filter;
    uint32_t sampleFlags;
    double ambient;
    int32_t shadowMode;
    bool lit, shadowed;  // what the oracle sees
  } cases[] = {
      {"lights on, no filter", 0, 0, 0x0u, 0.0, 0, true, true},
      {"lights off", 1, 0, 0x0u, 0.0, 0, false, false},
      {"lights off, ambient light", 1, 0, 0x0u, 0.5, 0, false, false},
      {"filter, the sample unflagged", 0, 1, 0x10u, 0.0, 0, true, false},
      {"filter, the sample flagged", 0, 1, 0x20u, 0.0, 0, true, true},
      {"filter, unflagged, shadowMode on", 0, 1, 0x0u, 0.0, 1, true, false},
  };
  std::string input = ScatterOracleHead(g, scattering, lightPos);
  for (float f : sheet) {
    const double x = f;
    AppendNumbers(&input, &x, 1);
  }
  const std::vector<std::array<double, 6>> rays = ScatterRays();
  for (const auto &c : cases)
    for (const auto &r : rays) {
      const double tail[6] = {density, c.lit ? 1.0 : 0.0, c.shadowed ? 1.0 : 0.0,
                              c.ambient * tint[0], c.ambient * tint[1], c.ambient * tint[2]};
      AppendNumbers(&input, r.data(), 6);
      AppendNumbers(&input, tail, 6);
    }
  const std::vector<double> expect = RunPythonOracle(kSheetScatterScript, input);
  ASSERT_EQ(expect.size(), std::size(cases) * rays.size() * 5);
  for (size_t i = 0; i < rays.size(); i++) {
    const double shaded = expect[i * 5 + 4];
    EXPECT_TRUE(shaded > 0.2 && shaded < 0.8) << "the sheet must shadow part of ray " << i;
  }
  CineItem *item = Item("volume"), *lamp = Item("pointLight");
  Set(item, "radius", kFogRadius);
  Set(item, "falloff", 0.5);
  Set(item, "nearClip", 0.0);
  Set(item, "phaseFwd", g);
  Set(item, "scattering", scattering);
  Set(item, "density", density);
  Set(item, "stride", 0.03);
  Set(item, "ambCol.R", tint[0]);
  Set(item, "ambCol.G", tint[1]);
  Set(item, "ambCol.B", tint[2]);
  Place(item, kFogCentre, still);
  LgtSource light = TestLight(lamp, lightPos);
  light.shadType = 1;
  ASSERT_NE(light.colorSlice, nullptr);
  rig.lights.firstSource = &light;
  rig.lights.nSources = 1;
  SVPktSurfFlags *flags = SVShadeFlags(rig.sample);
  ASSERT_NE(flags, nullptr);
  for (size_t ci = 0; ci < std::size(cases); ci++) {
    const auto &c = cases[ci];
    Set(item, "ambient", c.ambient);
    SetInt(item, "shadowMode", c.shadowMode);
    TableauElt *te = FrameElement(item);
    ASSERT_NE(te, nullptr);
    XObject ifc = TableauEltInterface(te);
    rig.b->settings->lightEvaluationOff = c.lightsOff;
    rig.b->shadowFilter = c.filter;
    for (size_t i = 0; i < rays.size(); i++) {
      SCOPED_TRACE(testing::Message() << c.what << ", ray " << i);
      const double *want = &expect[(ci * rays.size() + i) * 5];
      flags->surfFlagBits = c.sampleFlags;
      const auto r = rig.March(ifc, rays[i].data(), rays[i].data() + 3, 0x810000u, 1);
      for (int k = 0; k < 3; k++)
        EXPECT_NEAR(r.color[k], want[k], 0.02 * want[k] + 1e-9) << "channel " << k;
      EXPECT_NEAR(log(r.transmit[0]), log(want[3]), -0.03 * log(want[3]));
    }
  }
  rig.b->settings->lightEvaluationOff = 0;
  rig.b->shadowFilter = 0;
  rig.lights.firstSource = nullptr;
  XObjectRelease(light.colorSlice);
}

// Eight workers marching the same lit, self-shadowed rays through one element at once, each
// with its own bucket and worker index, each get exactly the single worker's answer: the
// element and its light are only read, every worker's light slot and jitter are its own.
TEST_F(RenderVolumeTest, EightWorkersMarchingOneElementEachGetTheSingleWorkersAnswer) {
  constexpr int kWorkers = 8;
  gMarchShading = {1.0f, 1.0f, {1.0f, 0.7f, 0.4f}, {1, 1, 1}, {1.0f, 0.9f, 0.8f}, 2.0f, 0.0f, {0, 0, 0}};
  const double still[3] = {0, 0, 0};
  const double lightPos[3] = {kFogCentre[0] + 1.0, kFogCentre[1] + 3.0, kFogCentre[2] + 0.5};
  CineItem *item = Item("volume"), *lamp = Item("pointLight");
  Set(item, "radius", kFogRadius);
  Set(item, "falloff", 0.5);
  Set(item, "nearClip", 0.0);
  Set(item, "phaseFwd", 0.3);
  Set(item, "scattering", 0.8);
  Set(item, "ambient", 0.0);
  Set(item, "density", 1.5);
  Set(item, "stride", 0.05);
  SetInt(item, "shadowMode", 1);
  Place(item, kFogCentre, still);
  // The frame's element is built for eight workers, one light slot each.
  RenderSettings workers{};
  workers.threadCount = kWorkers;
  workers.bucketWidth = workers.bucketHeight = 4;
  ASSERT_EQ(Catch([&] { RenderBucketStatesCreate(&workers); }), 0);
  TableauElt *te = FrameElement(item);
  RenderBucketStatesFree();
  ASSERT_NE(te, nullptr);
  VolumeElt *e = RecordOf(te);
  ASSERT_GE(e->workerCount, kWorkers);
  ASSERT_TRUE(e->lights && e->lights->count == 1);
  XObject ifc = TableauEltInterface(te);
  LgtSource light = TestLight(lamp, lightPos);
  light.shadType = 1;
  ASSERT_NE(light.colorSlice, nullptr);
  std::vector<std::array<double, 6>> rays;
  for (double off : {0.0, 0.4, -0.6, 0.9})
    rays.push_back({kFogEye[0], kFogEye[1], kFogEye[2], kFogCentre[0] - kFogEye[0],
                    kFogCentre[1] + off * kFogRadius - kFogEye[1], kFogCentre[2] - kFogEye[2]});
  // A worker (index w) lit by the light, the element a volume of its frame; each marches the
  // rays three times over, its jitter advancing from the same start.
  struct Worker {
    MarchRig rig;
    VolObject record;
    std::vector<MarchRig::Result> results;
  };
  auto setUp = [&](Worker &w, int32_t index) {
    if (!w.rig.Start())
      return false;
    w.rig.b->workerIndex = index;
    w.rig.lights.firstSource = &light;
    w.rig.lights.nSources = 1;
    memset(&w.record, 0, sizeof w.record);
    w.record.element = te;
    w.record.densitySlice = w.rig.density, w.record.volumeSlice = w.rig.volume;
    memcpy(w.record.box, e->bound, sizeof w.record.box);
    w.record.flags = VOLf_MARCHED | VOLf_RENDERED;
    w.rig.volumes.objects = &w.record;
    w.rig.volumes.objectCount = 1;
    return true;
  };
  auto march = [&](Worker &w) {
    for (int pass = 0; pass < 3; pass++)
      for (const auto &r : rays)
        w.results.push_back(w.rig.March(ifc, r.data(), r.data() + 3, 0x810000u, 1));
  };
  auto tearDown = [](Worker &w) {
    w.rig.lights.firstSource = nullptr;
    w.rig.volumes.objects = nullptr;
    w.rig.volumes.objectCount = 0;
  };
  std::vector<MarchRig::Result> single;
  {
    Worker alone;
    ASSERT_TRUE(setUp(alone, 0));
    march(alone);
    single = alone.results;
    tearDown(alone);
  }
  ASSERT_EQ(single.size(), 3 * rays.size());
  EXPECT_GT(single[0].color[0], 0.0);  // lit
  EXPECT_LT(single[0].transmit[0], 1.0);
  {
    std::vector<Worker> crew(kWorkers);
    for (int i = 0; i < kWorkers; i++)
      ASSERT_TRUE(setUp(crew[i], i));
    std::vector<std::thread> threads;
    for (auto &w : crew)
      threads.push_back(EngineThread([&march, &w] { march(w); }));
    for (auto &t : threads)
      t.join();
    for (int i = 0; i < kWorkers; i++) {
      ASSERT_EQ(crew[i].results.size(), single.size()) << "worker " << i;
      for (size_t j = 0; j < single.size(); j++) {
        const auto &got = crew[i].results[j], &want = single[j];
        EXPECT_EQ(got.count, want.count) << "worker " << i << " march " << j;
        EXPECT_EQ(got.lastStep, want.lastStep) << "worker " << i << " march " << j;
        for (int k = 0; k < 3; k++) {
          EXPECT_EQ(got.color[k], want.color[k]) << "worker " << i << " march " << j << " channel " << k;
          EXPECT_EQ(got.transmit[k], want.transmit[k]) << "worker " << i << " march " << j;
          EXPECT_EQ(got.depth[k], want.depth[k]) << "worker " << i << " march " << j;
        }
      }
      tearDown(crew[i]);
    }
  }
  XObjectRelease(light.colorSlice);
}

// numpy: the distances at which each ray leaves the sphere (the ray starting inside it).
const char *const kExitScript = R"(
import sys, numpy as np
v = np.array(sys.stdin.read().split(), float)
c, R = v[:3], v[3]
for o, d in v[4:].reshape(-1, 2, 3):
    d = d / np.linalg.norm(d); oc = o - c; b = oc @ d
    print(-b + np.sqrt(b * b - (oc @ oc - R * R)))
)";

// The numbers the light-volume oracles start with: the light's position, the march shading's
// scattering, absorption and light colours, then its scattering, absorption and intensity and
// the light's volume density.
std::string LightVolumeOracleHead(const double lightPos[3]) {
  std::string input;
  AppendNumbers(&input, lightPos, 3);
  for (const float *f : {gMarchShading.scatColor, gMarchShading.absColor, gMarchShading.light})
    for (int k = 0; k < 3; k++) {
      const double x = f[k];
      AppendNumbers(&input, &x, 1);
    }
  const double head[4] = {gMarchShading.scattering, gMarchShading.absorption,
                          gMarchShading.intensity, gLightDensity};
  AppendNumbers(&input, head, 4);
  return input;
}

// The frame's light volume ("tblx.lightVolume"), or null.
XObject LightVolumeOf(Tableau *t) {
  XObject ifc = nullptr;
  for (int32_t i = 0; i < TableauEltCount(t, TABLEAU_VOLUME); i++) {
    XObject x = TableauEltInterface(TableauEltByIndex(t, TABLEAU_VOLUME, i));
    if (!strcmp(XObjectType(x), "tblx.lightVolume"))
      ifc = x;
  }
  return ifc;
}

// numpy: a point light's volume seen along rays from outside: the sphere of radius R round the
// light, profile 1 - r / R.  Each of the march's N samples over the chord adds the light's
// colour x intensity, scattered by the volume values and the profile (the light's own sample density D is no brightness),
// weighted by 2 - (light-to-sample direction . ray direction) and dimmed by exp(-10 m / R x
// the distance to the light), and seen through the optical depth before it (absorption x the
// profile's integral); as a sum of N evenly spaced samples that is N / chord x the integral.
const char *const kLightSphereScript = R"(
import sys, numpy as np
v = np.array(sys.stdin.read().split(), float)
lp, sc, ac, light = v[:3], v[3:6], v[6:9], v[9:12]
m, a, I, D = v[12:16]
for row in v[16:].reshape(-1, 8):
    o, d, R, N = row[:3], row[3:6] / np.linalg.norm(row[3:6]), row[6], row[7]
    oc = o - lp; b = oc @ d; disc = b * b - (oc @ oc - R * R)
    if disc <= 0: print(0, 0, 0, 1, 1, 1); continue
    t = np.linspace(-b - np.sqrt(disc), -b + np.sqrt(disc), 8001)
    p = o + t[:, None] * d; dist = np.linalg.norm(p - lp, axis=1)
    prof = np.maximum(0.0, 1 - dist / R)
    depth = np.concatenate([[0], np.cumsum(0.5 * (prof[1:] + prof[:-1]) * np.diff(t))])
    w = (2 - ((p - lp) / dist[:, None]) @ d) * np.exp(-10 * m / R * dist) * m * prof * I
    per = N / (t[-1] - t[0])
    print(*[per * np.trapz(np.exp(-a * ac[k] * depth) * w * sc[k] * light[k], t) for k in range(3)],
          *[np.exp(-a * ac[k] * depth[-1]) for k in range(3)])
)";

// A volumetric point light lights the sphere round it: the light volume's march (constant
// mode, its "vsamples" steps) against numpy's sum of the same in-scattering, at two radii and
// two sample counts; a ray that misses the sphere sees nothing, and a light the worker has no
// light node for adds nothing.
TEST_F(RenderVolumeTest, AVolumetricPointLightsSphereScattersItsLightAlongTheRay) {
  MarchRig rig;
  ASSERT_TRUE(rig.Start());
  gMarchShading = {0.05f, 0.6f, {1.0f, 0.7f, 0.4f}, {1.0f, 0.5f, 0.25f}, {1.0f, 0.9f, 0.8f},
                   2.0f, 0.0f, {0, 0, 0}};
  gLightDensity = 0.3f;
  const double lightPos[3] = {0.4, -0.3, 1.1}, still[3] = {0, 0, 0};
  const double eye[3] = {lightPos[0] - 4.0, lightPos[1] + 0.3, lightPos[2] + 0.2};
  struct {
    double radius;
    int32_t samples;
    double tolerance;
  } cases[] = {{1.0, 24, 0.05}, {1.6, 96, 0.02}};
  const double offsets[] = {0.0, 0.45, 0.8, 1.3};
  std::string input = LightVolumeOracleHead(lightPos);
  std::vector<std::array<double, 6>> rays;
  for (const auto &c : cases)
    for (double off : offsets) {
      rays.push_back({eye[0], eye[1], eye[2], lightPos[0] - eye[0],
                      lightPos[1] + off * c.radius - eye[1], lightPos[2] - eye[2]});
      const double tail[2] = {c.radius, (double)c.samples};
      AppendNumbers(&input, rays.back().data(), 6);
      AppendNumbers(&input, tail, 2);
    }
  const std::vector<double> expect = RunPythonOracle(kLightSphereScript, input);
  ASSERT_EQ(expect.size(), rays.size() * 6);
  CineItem *lamp = Item("pointLight");
  SetInt(lamp, "volumetrics", 1);
  Place(lamp, lightPos, still);
  LgtSource light = TestLight(lamp, lightPos);
  ASSERT_NE(light.colorSlice, nullptr);
  for (size_t ci = 0; ci < 2; ci++) {
    const auto &c = cases[ci];
    Set(lamp, "vrad", c.radius);
    SetInt(lamp, "vsamples", c.samples);
    Tableau *t = Context();
    ASSERT_NE(t, nullptr);
    XObject ifc = LightVolumeOf(t);
    ASSERT_NE(ifc, nullptr);
    for (size_t i = 0; i < std::size(offsets); i++) {
      SCOPED_TRACE(testing::Message() << "radius " << c.radius << " ray " << i);
      const double *want = &expect[(ci * std::size(offsets) + i) * 6];
      rig.lights.firstSource = nullptr, rig.lights.nSources = 0;
      const auto none = rig.March(ifc, rays[ci * std::size(offsets) + i].data(),
                                  rays[ci * std::size(offsets) + i].data() + 3, 0x800000u, 1);
      EXPECT_EQ(none.count, 0) << "no light node: nothing";
      rig.lights.firstSource = &light, rig.lights.nSources = 1;
      static_cast<LightColorPacket *>(SVLightColorPacket(rig.sample))->density = gLightDensity;
      const auto res = rig.March(ifc, rays[ci * std::size(offsets) + i].data(),
                                 rays[ci * std::size(offsets) + i].data() + 3, 0x800000u, 1);
      if (want[3] == 1.0) {
        EXPECT_EQ(res.count, 0) << "a miss";
        continue;
      }
      EXPECT_EQ(res.count, c.samples);
      for (int k = 0; k < 3; k++) {
        EXPECT_NEAR(res.color[k], want[k], c.tolerance * want[k]) << "channel " << k;
        EXPECT_NEAR(-log(res.transmit[k]), -log(want[3 + k]), c.tolerance * -log(want[3 + k]))
            << "channel " << k;
      }
      // With the frame's light evaluation off the light's own volume still dims the ray but
      // is lit by nothing.
      rig.b->settings->lightEvaluationOff = 1;
      const auto dark = rig.March(ifc, rays[ci * std::size(offsets) + i].data(),
                                  rays[ci * std::size(offsets) + i].data() + 3, 0x800000u, 1);
      rig.b->settings->lightEvaluationOff = 0;
      EXPECT_EQ(dark.count, c.samples);
      for (int k = 0; k < 3; k++) {
        EXPECT_EQ(dark.color[k], 0.0) << "channel " << k;
        EXPECT_NEAR(-log(dark.transmit[k]), -log(want[3 + k]), c.tolerance * -log(want[3 + k]))
            << "channel " << k;
      }
    }
  }
  XObjectRelease(light.colorSlice);
}

// numpy: a spot light's volume, the cone of half-angle A and height H from the light down its
// axis (-z), seen along rays that cross its sides.  The march's samples lie an equal angle
// apart as seen from the apex, from the entry (the angle between the apex-to-entry and
// apex-to-exit vectors split into N), each found here by interpolating the angle along a fine
// grid of the ray.  Each sample adds the light as the sphere's does (the profile is
// 1 - distance / H, the dimming exp(-10 m / H x distance)), seen through the optical depth
// before it.  An opaque sheet just below the apex shadows the points whose offset along x from
// the apex is above 0.2 x their depth, and each sample's light is 0.2, 0.6 and 0.2 of the light
// a third of its step before it, at it and after it.  The last two columns: 1 when every step
// is wider than the march's 0.99 cosine limit, and how many samples straddle the shadow's edge.
const char *const kLightConeScript = R"(
import sys, numpy as np
v = np.array(sys.stdin.read().split(), float)
lp, sc, ac, light = v[:3], v[3:6], v[6:9], v[9:12]
m, a, I, D = v[12:16]
u = np.array([0, 0, -1.0])
for row in v[16:].reshape(-1, 9):
    o, d, A, H, N = row[:3], row[3:6] / np.linalg.norm(row[3:6]), row[6], row[7], row[8]
    oc = o - lp; c2 = np.cos(A) ** 2
    qa = (d @ u) ** 2 - c2; qb = 2 * ((d @ u) * (oc @ u) - c2 * (d @ oc))
    qc = (oc @ u) ** 2 - c2 * (oc @ oc); disc = qb * qb - 4 * qa * qc
    if disc <= 0: print(0, 0, 0, 1, 1, 1, 1, 0); continue
    t0, t1 = sorted([(-qb - np.sqrt(disc)) / (2 * qa), (-qb + np.sqrt(disc)) / (2 * qa)])
    t = np.linspace(t0, t1, 20001)
    p = o + t[:, None] * d; rel = p - lp; dist = np.linalg.norm(rel, axis=1)
    assert (rel @ u > 0).all() and (rel @ u < H).all()
    ang = np.arccos(np.clip(rel @ rel[0] / (dist * dist[0]), -1, 1))
    phi = ang[-1] / N
    prof = np.maximum(0.0, 1 - dist / H)
    depth = np.concatenate([[0], np.cumsum(0.5 * (prof[1:] + prof[:-1]) * np.diff(t))])
    w = (2 - (rel / dist[:, None]) @ d) * np.exp(-10 * m / H * dist) * m * prof * I
    ts = np.interp(phi * np.arange(1, int(N) + 1), ang, t)
    ws, ds = np.interp(ts, t, w), np.interp(ts, t, depth)
    def lit(x):
        q = o + x[:, None] * d - lp
        return (q[:, 0] <= 0.2 * -q[:, 2]).astype(float)
    h = np.diff(np.concatenate([[t0], ts]))
    seen = [lit(ts - h / 3), lit(ts), lit(ts + h / 3)]
    ws = ws * (0.2 * seen[0] + 0.6 * seen[1] + 0.2 * seen[2])
    split = np.sum((seen[0] != seen[1]) | (seen[1] != seen[2]))
    print(*[np.sum(np.exp(-a * ac[k] * ds) * ws) * sc[k] * light[k] for k in range(3)],
          *[np.exp(-a * ac[k] * depth[-1]) for k in range(3)], float(np.cos(phi) < 0.99), split)
)";

// A volumetric spot light lights its cone: the light volume's march, its samples an equal angle
// apart from the apex, against numpy's sum of the same in-scattering, at two cone angles and
// two "vsamples", half the cone in the shadow of a sheet: the samples near the shadow's edge see
// the three-point weighting.  A ray beside the cone sees nothing.
TEST_F(RenderVolumeTest, AVolumetricSpotLightsConeScattersItsLightAtEqualAnglesFromTheApex) {
  const double lightPos[3] = {0.4, -0.3, 1.1}, still[3] = {0, 0, 0};
  // The sheet z = apex - 0.1 for x from 0.02 past the apex on.
  const float x0 = 0.42f, x1 = 3.4f, y0 = -3.3f, y1 = 2.7f, z = 1.0f;
  MarchRig rig;
  ASSERT_TRUE(rig.Start({x0, y0, z, x1, y0, z, x1, y1, z, x0, y0, z, x1, y1, z, x0, y1, z}));
  gMarchShading = {0.05f, 0.02f, {1.0f, 0.7f, 0.4f}, {1.0f, 0.5f, 0.25f}, {1.0f, 0.9f, 0.8f},
                   2.0f, 0.0f, {0, 0, 0}};
  gLightDensity = 0.3f;
  struct {
    double cone, height;
    int32_t samples;
  } cases[] = {{1.6, 2.0, 6}, {2.0, 2.5, 9}};
  // Depth below the apex and the sideways offset in units of the cone's radius there.
  const double across[][2] = {{0.5, 0.0}, {0.9, 0.3}, {0.7, -0.5}, {0.6, 1.4}};
  std::string input = LightVolumeOracleHead(lightPos);
  std::vector<std::array<double, 6>> rays;
  for (const auto &c : cases)
    for (const auto &at : across) {
      const double r = at[0] * tan(0.5 * c.cone);
      rays.push_back({lightPos[0] - 4.0, lightPos[1] + at[1] * r, lightPos[2] - at[0] - 0.2, 4.0,
                      0.0, 0.4});
      const double tail[3] = {0.5 * c.cone, c.height, (double)c.samples};
      AppendNumbers(&input, rays.back().data(), 6);
      AppendNumbers(&input, tail, 3);
    }
  const std::vector<double> expect = RunPythonOracle(kLightConeScript, input);
  ASSERT_EQ(expect.size(), rays.size() * 8);
  double split = 0.0;
  for (size_t i = 0; i < rays.size(); i++)
    split += expect[i * 8 + 7];
  ASSERT_GE(split, 3.0) << "the shadow's edge must fall between some sample's three points";
  CineItem *lamp = Item("spotLight");
  SetInt(lamp, "volumetrics", 1);
  Place(lamp, lightPos, still);
  LgtSource light = TestLight(lamp, lightPos);
  light.shadType = 1;
  ASSERT_NE(light.colorSlice, nullptr);
  rig.lights.firstSource = &light, rig.lights.nSources = 1;
  for (size_t ci = 0; ci < std::size(cases); ci++) {
    const auto &c = cases[ci];
    Set(lamp, "cone", c.cone);
    Set(lamp, "height", c.height);
    SetInt(lamp, "vsamples", c.samples);
    Tableau *t = Context();
    ASSERT_NE(t, nullptr);
    XObject ifc = LightVolumeOf(t);
    ASSERT_NE(ifc, nullptr);
    for (size_t i = 0; i < std::size(across); i++) {
      SCOPED_TRACE(testing::Message() << "cone " << c.cone << " ray " << i);
      const double *want = &expect[(ci * std::size(across) + i) * 8];
      const double *ray = rays[ci * std::size(across) + i].data();
      static_cast<LightColorPacket *>(SVLightColorPacket(rig.sample))->density = gLightDensity;
      const auto res = rig.March(ifc, ray, ray + 3, 0x800000u, 1);
      if (want[3] == 1.0) {
        EXPECT_EQ(res.count, 0) << "beside the cone";
        continue;
      }
      ASSERT_EQ(want[6], 1.0) << "the ray's steps must be the cone's equal angles";
      EXPECT_EQ(res.count, c.samples);
      for (int k = 0; k < 3; k++) {
        EXPECT_NEAR(res.color[k], want[k], 0.004 * want[k]) << "channel " << k;
        EXPECT_NEAR(-log(res.transmit[k]), -log(want[3 + k]), 0.1 * -log(want[3 + k]))
            << "channel " << k;
      }
      // A light's volume is shadowed even where the worker's filter keeps shadows to flagged
      // samples and the sample carries no flag.
      rig.b->shadowFilter = 1;
      SVShadeFlags(rig.sample)->surfFlagBits = 0;
      const auto filtered = rig.March(ifc, ray, ray + 3, 0x800000u, 1);
      rig.b->shadowFilter = 0;
      for (int k = 0; k < 3; k++)
        EXPECT_NEAR(filtered.color[k], want[k], 0.004 * want[k]) << "filtered, channel " << k;
    }
  }
  rig.lights.firstSource = nullptr;
  XObjectRelease(light.colorSlice);
}

// Constant mode: a ray from inside the sphere is marched from its origin to the exit in
// evenly spaced samples, 6 (the step count) for a ray of weight 1 and half as many for
// weights of 0.5 and below; an unlit ray adds nothing.
TEST_F(RenderVolumeTest, AConstantModeMarchTakesItsStepCountScaledByTheRaysWeight) {
  MarchRig rig;
  ASSERT_TRUE(rig.Start());
  gMarchShading = {0.5f, 1.0f, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, 0.0f, 0.0f, {0, 0, 0}};
  CineItem *item = Item("volume");
  const double still[3] = {0, 0, 0};
  Set(item, "radius", kFogRadius);
  Set(item, "density", 0.5);
  SetInt(item, "renderMode", 0);
  Place(item, kFogCentre, still);
  TableauElt *te = FrameElement(item);
  ASSERT_NE(te, nullptr);
  XObject ifc = TableauEltInterface(te);
  const double inside[3] = {kFogCentre[0] + 0.3, kFogCentre[1] - 0.2, kFogCentre[2] + 0.1};
  const double along[3] = {0.2, 1, -0.3};
  std::string input;
  AppendNumbers(&input, kFogCentre, 3);
  AppendNumbers(&input, &kFogRadius, 1);
  AppendNumbers(&input, inside, 3);
  AppendNumbers(&input, along, 3);
  const std::vector<double> exit = RunPythonOracle(kExitScript, input);
  ASSERT_EQ(exit.size(), 1u);
  struct {
    float weight;
    int32_t mode, samples;
  } cases[] = {{1.0f, 1, 6}, {0.5f, 1, 3}, {0.2f, 1, 3}, {1.0f, 2, 0}};
  for (const auto &c : cases) {
    VRay *v = rig.Cast(ifc, inside, along, 0x810000u, c.mode, c.weight);
    EXPECT_EQ(v->volumeCount, c.samples) << "weight " << c.weight;
    const double step = exit[0] / c.samples;
    for (int32_t i = 0; i < v->volumeCount; i++) {
      const VRayVolume &s = v->volumes[i];
      EXPECT_NEAR(s.length, step, 1e-4) << i;
      EXPECT_GE(s.distance, 0.0) << i;
      EXPECT_LE(s.distance, exit[0]) << i;
      if (i > 0) {
        EXPECT_NEAR(s.distance - v->volumes[i - 1].distance, step, 1e-4) << i;
      }
      EXPECT_GT(s.depth[0], 0.0) << i;
    }
    rig.Done(v);
  }
}

// numpy: where the ray enters and leaves the sphere.
const char *const kChordScript = R"(
import sys, numpy as np
v = np.array(sys.stdin.read().split(), float)
c, R, o, d = v[:3], v[3], v[4:7], v[7:10] / np.linalg.norm(v[7:10])
oc = o - c; b = oc @ d; q = np.sqrt(b * b - (oc @ oc - R * R))
print(-b - q, -b + q)
)";

// A sprite's slice is one sample at its middle with its thickness as step; a ray ending inside
// the slice samples the middle of the part it sees, with that part's thickness; a ray ending
// before it sees none.  Shadow rays and unlit rays see no sprite.
TEST_F(RenderVolumeTest, ASpriteSliceIsSampledOverThePartOfItTheRaySees) {
  MarchRig rig;
  ASSERT_TRUE(rig.Start());
  gMarchShading = {1.0f, 1.0f, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, 0.0f, 0.0f, {0, 0, 0}};
  CineItem *item = Item("sprite");
  const double still[3] = {0, 0, 0}, radius = 0.8;
  Set(item, "radius", radius);
  Place(item, kFogCentre, still);
  TableauElt *te = FrameElement(item);
  ASSERT_NE(te, nullptr);
  XObject ifc = TableauEltInterface(te);
  const double d[3] = {kFogCentre[0] - kFogEye[0], kFogCentre[1] + 0.2 - kFogEye[1],
                       kFogCentre[2] - kFogEye[2]};
  std::string input;
  AppendNumbers(&input, kFogCentre, 3);
  AppendNumbers(&input, &radius, 1);
  AppendNumbers(&input, kFogEye, 3);
  AppendNumbers(&input, d, 3);
  const std::vector<double> chord = RunPythonOracle(kChordScript, input);
  ASSERT_EQ(chord.size(), 2u);
  const double in = chord[0], out = chord[1], cut = in + 0.7 * (out - in);
  struct {
    double far;
    uint32_t flags;
    int32_t mode;
    int32_t count;
    double at, step;
  } cases[] = {{1e16, 0x810000u, 1, 1, 0.5 * (in + out), out - in},
               {cut, 0x810000u, 1, 1, 0.5 * (in + cut), cut - in},
               {in - 0.1, 0x810000u, 1, 0, 0, 0},
               {1e16, 0x20000u, 1, 0, 0, 0},
               {1e16, 0x810000u, 2, 0, 0, 0}};
  for (const auto &c : cases) {
    VRay *v = rig.Cast(ifc, kFogEye, d, c.flags, c.mode, 1.0f, c.far);
    EXPECT_EQ(v->volumeCount, c.count) << "far " << c.far << " flags " << c.flags;
    if (v->volumeCount == 1 && c.count == 1) {
      EXPECT_NEAR(v->volumes[0].distance, c.at, 1e-4) << "far " << c.far;
      EXPECT_NEAR(v->volumes[0].length, c.step, 1e-4) << "far " << c.far;
      EXPECT_GT(v->volumes[0].depth[0], 0.0);
    }
    rig.Done(v);
  }
}

}  // namespace

namespace {

// ---- Blob iso-surfaces ---------------------------------------------------------------------

// Per ray (origin, direction, flags): the first crossing t > 1e-5 of the field (the sum of
// (1 - |q|^2)^3 over the spheres holding the point, doubled by an untextured amplitude) with
// the level (an amplitude A with a constant density texture v turns each bump w into
// 2 w + A (v - 1); v = 1 untextured), bracketed on a fine grid and refined by brentq; the normal the query reports
// there (outward, turned toward a ray from inside unless it has 0x400000; none for a
// back-faces-only ray meeting a front face); the field's slope along the ray; and the
// field-weighted mean of the spheres' random values.  Zeros for a miss.
const char *const kBlobScript = R"(
import sys, numpy as np
from scipy.optimize import brentq
v = np.array(sys.stdin.read().split(), float)
level, amp, tex, n = v[0], v[1], v[2], int(v[3]); v = v[4:]
P = v[:5 * n].reshape(n, 5); rays = v[5 * n:].reshape(-1, 7)
C, R, rnd = P[:, :3], P[:, 3], P[:, 4]
def bumps(pts):
    q = (pts[:, None, :] - C[None]) / R[None, :, None]; f = 1 - (q * q).sum(2)
    w = np.where(f > 0, f, 0) ** 3
    if amp != 0:
        w = np.where(f > 0, 2 * w - 1 + amp * tex - (amp - 1), 0)
    return np.where(w > 0, w, 0), q, f
def F(pts): return bumps(pts)[0].sum(1)
for r in rays:
    o, d, flags = r[:3], r[3:6] / np.linalg.norm(r[3:6]), int(r[6])
    ts = np.linspace(1e-5, 12, 3001)
    g = F(o + ts[:, None] * d) - level
    ch = np.nonzero(np.sign(g[:-1]) != np.sign(g[1:]))[0]
    if len(ch) == 0:
        print(0, 0, 0, 0, 0, 0); continue
    t = brentq(lambda t: F((o + t * d)[None])[0] - level, ts[ch[0]], ts[ch[0] + 1], xtol=1e-13)
    p = (o + t * d)[None]
    w, q, f = bumps(p)
    k = 2.0 if amp != 0 else 1.0
    gr = (np.where(w[0] > 0, k * 3 * f[0] ** 2, 0)[:, None] * (-2 * q[0] / R[:, None])).sum(0)
    out = -gr / np.linalg.norm(gr)
    if out @ d < 0:
        if flags & 0x10:
            print(0, 0, 0, 0, 0, 0); continue
        nrm = out
    else:
        nrm = out if flags & 0x400000 else -out
    print(t, *nrm, gr @ d, (w[0] * rnd).sum() / w[0].sum())
)";

// The density texture of a blob's field: a constant value.
float gBlobTexture;
KxResult BlobTextureEvaluate(XObject, GV *v) {
  SVDensityPacket(v)->volDensity = gBlobTexture;
  return 0;
}
XCOMMethod gBlobTextureMethods[4] = {nullptr, nullptr, nullptr, (XCOMMethod)BlobTextureEvaluate};

int32_t CollectPrim(void *a, const void *element) {
  static_cast<std::vector<const VolumePrim *> *>(a)->push_back(
      static_cast<const VolumePrim *>(element));
  return 0;
}

TEST_F(RenderVolumeTest, ABlobsSurfaceQueryFindsTheFirstCrossingOfItsFieldWithTheLevel) {
  struct Case {
    double level, amplitude;
    bool particles, moving;
    double texture;  // the density texture's value (the query's density slice); < 0: none
  } cases[] = {{0.3, 0.0, false, false, -1},
               {0.7, 0.0, false, false, -1},
               {0.5, 0.5, false, false, -1},
               {0.5, 0.5, false, false, 0.2},
               {0.5, 0.8, false, false, 0.6},
               {0.5, 0.0, true, false, -1},
               {0.5, 0.0, false, true, -1}};  // a primitive moving, at a time 0.6 into the shutter
  XObject slice = TestSlice("tt.blobTexture", gBlobTextureMethods);
  ASSERT_NE(slice, nullptr);
  const double centre[3] = {1, -0.5, 2}, still[3] = {0, 0, 0};
  const Vector velocity = {0.3, -0.2, 0.1};
  const float time = 0.6f;
  for (const Case &cs : cases) {
    SCOPED_TRACE(testing::Message() << "level " << cs.level << " amplitude " << cs.amplitude
                                    << " texture " << cs.texture
                                    << (cs.particles ? " particles" : "")
                                    << (cs.moving ? " moving" : ""));
    CineItem *item = Item("blob");
    Set(item, "radius", cs.particles ? 0.5 : 0.8);
    Set(item, "level", cs.level);
    Set(item, "texAmplitude", cs.amplitude);
    Place(item, centre, still);
    if (cs.particles) {
      const std::vector<std::array<double, 3>> points = {
          {1, -0.5, 2}, {1.55, -0.35, 2.1}, {0.7, 0.0, 1.9}};
      MeshParticles(item, points);
    }
    Tableau *t = Context();
    ASSERT_NE(t, nullptr);
    TableauElt *te = ElementOf(t, item);
    ASSERT_NE(te, nullptr);
    XObject ifc = TableauEltInterface(te);
    VolumeElt *e = RecordOf(te);
    ASSERT_EQ(e->kind, VOLKIND_BLOB);
    std::vector<const VolumePrim *> prims;
    if (e->prims)
      BoxTreeEnumerate(e->prims, &prims, nullptr, CollectPrim);
    else
      prims.push_back(e->mainPrim);
    ASSERT_EQ(prims.size(), cs.particles ? 3u : 1u);
    if (cs.moving)
      PrimObjSetVel(prims[0]->solid, &velocity);
    // Rays from an eye through a grid over the bound (one in seven back-faces-only), and rays
    // from inside the first sphere: toward its centre, and outward with the inside flag.
    std::vector<std::array<double, 7>> rays;
    const double eye[3] = {centre[0] + 0.4, centre[1] + 0.3, centre[2] - 6};
    const int grid = 18;
    for (int i = 0; i < grid; i++)
      for (int j = 0; j < grid; j++) {
        const double x = e->bound[0] - 0.1 + (e->bound[3] - e->bound[0] + 0.2) * (i + 0.5) / grid;
        const double y = e->bound[1] - 0.1 + (e->bound[4] - e->bound[1] + 0.2) * (j + 0.5) / grid;
        const double flags = (i * grid + j) % 7 == 3 ? 0x1910 : 0x1900;
        rays.push_back({eye[0], eye[1], eye[2], x - eye[0], y - eye[1], centre[2] - eye[2], flags});
      }
    Vector c0;
    PrimObjPos(prims[0]->solid, &c0);
    if (cs.moving)
      c0.x += velocity.x * time, c0.y += velocity.y * time, c0.z += velocity.z * time;
    const double r0 = prims[0]->size;
    rays.push_back({c0.x + 0.3 * r0, c0.y, c0.z, -1, 0.1, 0, 0x1900});
    rays.push_back({c0.x + 0.3 * r0, c0.y, c0.z + 0.1 * r0, -0.2, 1, -0.1, 0x1900});
    rays.push_back({c0.x, c0.y, c0.z, 1, 0, 0.2, 0x401900});
    std::string input;
    const double head[4] = {e->level, cs.amplitude, cs.texture < 0 ? 1.0 : cs.texture,
                            (double)prims.size()};
    AppendNumbers(&input, head, 4);
    gBlobTexture = (float)cs.texture;
    for (const VolumePrim *p : prims) {
      Vector c;
      PrimObjPos(p->solid, &c);
      if (cs.moving)
        c.x += velocity.x * time, c.y += velocity.y * time, c.z += velocity.z * time;
      const double row[5] = {c.x, c.y, c.z, p->size, p->random};
      AppendNumbers(&input, row, 5);
    }
    for (const auto &r : rays)
      AppendNumbers(&input, r.data(), 7);
    const std::vector<double> expect = RunPythonOracle(kBlobScript, input);
    ASSERT_EQ(expect.size(), 6 * rays.size());
    EmptyBucket bucket;
    GV *sample = bucket.sample;
    ASSERT_NE(sample, nullptr);
    XObject exported = bucket.exported;
    bucket.b->time = cs.moving ? time : 0.0f;
    SVPktRay *ray = SVRayPacket(sample);
    ray->farDistance = 1e16f;
    int both = 0, either = 0;
    for (size_t i = 0; i < rays.size(); i++) {
      const auto &r = rays[i];
      const double l = sqrt(r[3] * r[3] + r[4] * r[4] + r[5] * r[5]);
      for (int k = 0; k < 3; k++)
        ray->origin[k] = r[k], ray->direction[k] = (float)(r[3 + k] / l);
      ray->rayFlags = (uint32_t)r[6];
      double at = -1.0;
      int32_t own = -1;
      ASSERT_EQ(Catch([&] {
                  EXPECT_EQ(TBX_CALL(TBXVOLUME, TbxVolume, ifc, ClipIntersect)(
                                ifc, cs.texture < 0 ? nullptr : slice, exported, nullptr, &at,
                                &own),
                            0);
                }),
                0);
      EXPECT_EQ(own, 1);
      const double *x = &expect[6 * i];
      const bool inner = i >= (size_t)(grid * grid);
      if (inner) {
        EXPECT_GT(x[0], 0.0) << "ray " << i << " starts inside";
      }
      both += at > 0 && x[0] > 0, either += at > 0 || x[0] > 0;
      if (!(at > 0 && x[0] > 0) || fabs(x[4]) < 0.1) {
        // Only grazing rays may disagree, and only with the camera's rays.
        EXPECT_FALSE(inner && (at > 0) != (x[0] > 0)) << "ray " << i;
        continue;
      }
      EXPECT_NEAR(at, x[0], 2e-3) << "ray " << i;
      const SVPktSurfNormal *n = SVSurfNormalPacket(sample);
      const double dot = n->wNorm[0] * x[1] + n->wNorm[1] * x[2] + n->wNorm[2] * x[3];
      EXPECT_GE(dot, 0.999) << "ray " << i;
      EXPECT_EQ(n->gNorm[0], n->wNorm[0]);
      EXPECT_EQ(n->wNorm0[2], n->wNorm[2]);
      EXPECT_NEAR(SVParticleSample(sample)->ID, x[5], 1e-3) << "ray " << i;
    }
    ASSERT_GT(either, 0);
    EXPECT_GE((double)both / either, 0.98);
  }
  XObjectRelease(slice);
}

// A small sphere (a steep field) searched by a ray that carries the inside flag: from a point
// on its iso-surface heading out, the crossing found lies at the origin and is not reported,
// and the search ends after its one segment; from half-way to the surface it finds the
// surface.  The surface's radius is the closed form R sqrt(1 - level^(1/3)).
TEST_F(RenderVolumeTest, ABlobCrossingAtTheRayOriginIsNotReportedAndEndsTheSearch) {
  const double R = 0.05, size[3] = {R, R, R}, level = 0.5;
  const double surface = R * sqrt(1.0 - cbrt(level));
  const Vector at = {0.3, -0.2, 1.0}, still = {0, 0, 0};
  Matrix ident;
  MatrixIdent(&ident);
  const float white[3] = {1, 1, 1};
  VolumePrim *prim = nullptr;
  ASSERT_EQ(Catch([&] {
              prim = VolumePrimCreate(nullptr, PRIM_SPHERE, size, &at, &still, &ident, 0, 0, 0,
                                      0.25f, white);
            }),
            0);
  VolumeElt elt;
  memset(&elt, 0, sizeof elt);
  elt.kind = VOLKIND_BLOB;
  elt.mainPrim = prim;
  for (double start : {1.0, 0.5}) {
    SVPktRay ray;
    memset(&ray, 0, sizeof ray);
    ray.origin[0] = at.x + start * surface, ray.origin[1] = at.y, ray.origin[2] = at.z;
    ray.direction[0] = 1.0f, ray.farDistance = 1e16f, ray.rayFlags = 0x400000;
    VolumeRayContext c;
    memset(&c, 0, sizeof c);
    c.ray = &ray, c.dir[0] = 1.0f, c.level = (float)level;
    VolumeHitList list;
    memset(&list, 0, sizeof list);
    ASSERT_EQ(Catch([&] { VolumeHitListInit(&list); }), 0);
    const Vector o = {ray.origin[0], ray.origin[1], ray.origin[2]}, d = {1, 0, 0};
    PrimHit hits[3];
    const int32_t n = PrimObjIntersectM(prim->solid, &o, &d, 0.0f, hits, 1);
    ASSERT_EQ(n, 3);
    for (int32_t i = 0; i < n; i++)
      ASSERT_EQ(Volume_AddPrimHit(&list, (const VolumeHit *)&hits[i]), i + 1);
    VolumeIntervals iv;
    VolumeHitIntervals(&list, &iv, c.dir);
    ASSERT_EQ(iv.primIntervalCount, 1);
    VBlobSearch b;
    memset(&b, 0, sizeof b);
    b.s.intervals = &iv, b.s.context = &c, b.s.ray = &ray, b.s.level = (float)level;
    const int32_t found = SegmentFindRoot(&elt, &b);
    if (start == 1.0) {
      EXPECT_EQ(found, 0);
      EXPECT_EQ(b.count, 1) << "the search ends with its first segment";
    } else {
      ASSERT_EQ(found, 1);
      EXPECT_NEAR(b.hitDistance, (1.0 - start) * surface, 1e-5);
    }
    VolumeHitListFree(&list);
  }
  VolumePrimDestroy(prim);
}

// ---- Particle clouds -----------------------------------------------------------------------

// Per cloud (minDist, dimension, then x y z id per particle): the KS p-value of (r / dim)^3
// against the uniform law, the least distance between two placed particles (cKDTree), the
// largest radial x-z distance's least value (min over placed of sqrt(x^2 + z^2) / dim), the
// largest |id - radical inverse of the index|, and the number placed.  A particle past the
// first at the origin with id 0 is a fall-back and is left out.
const char *const kCloudScript = R"(
import sys, numpy as np
from scipy import stats
from scipy.spatial import cKDTree
v = np.array(sys.stdin.read().split(), float)
while len(v):
    n, dim = int(v[0]), v[1]; rows = v[2:2 + 4 * n].reshape(n, 4); v = v[2 + 4 * n:]
    j = np.arange(n)
    inv = np.array([int(format(k, '032b')[::-1], 2) / 2.0 ** 32 for k in j])
    fall = (j > 0) & (rows[:, 3] == 0) & np.all(rows[:, :3] == 0, axis=1)
    p, ids = rows[~fall, :3], rows[~fall, 3]
    r = np.linalg.norm(p, axis=1)
    ks = stats.kstest((r / dim) ** 3, 'uniform').pvalue if len(p) > 1 else 1.0
    least = cKDTree(p).query(p, k=2)[0][:, 1].min() if len(p) > 1 else np.inf
    ring = (np.sqrt(p[:, 0] ** 2 + p[:, 2] ** 2) / dim).min()
    print(ks, min(least, 1e9), ring, np.abs(ids - inv[~fall]).max(), len(p))
)";

// A cloud generated from its settings alone: the Park-Miller sequence from the seed, per
// particle at most max(2 sqrt(count), 100) tries, each a candidate in the unit cube (or about
// an earlier particle's within maxDist), kept by the distribution's squared weight against a
// draw, the shape (a cylinder's circle in x-y, scaled by the dimension and z by half the
// height) and the spacing; then the velocity draws and the scatter.  Input per case: seed,
// count, shape, dimension, height, distribution, minDist, maxDist, scattering, scatterDir,
// scatterVar, the (constant) scatter distance and the time; output per particle its position,
// velocity, id and age.
const char *const kCloudModel = R"(
import sys, numpy as np
f32 = np.float32
v = [float(x) for x in sys.stdin.read().split()]
out = []
while v:
    seed, count, shape, dim, height, distrib, mind, maxd, scat, sdir, svar, sdist, time = v[:13]
    v = v[13:]
    count, st = int(count), [int(seed)]
    def rnd():
        st[0] = max(st[0], 1) * 16807 % 2147483647
        return float(min(f32(st[0]) * f32(2.0 ** -31), np.nextafter(f32(1), f32(0))))
    def weight(c):
        q = np.hypot(c[0], c[2]); s = 1 - q; y = c[1]
        if distrib == 1: w = 1 - np.linalg.norm(c)
        elif distrib == 2: w = s * (1 - y) if y > 0 else s * np.sqrt(2 * y + 1) if y > -0.5 else 0 if y < -0.5 else s
        elif distrib == 3: w = s * (1 + y) if y < 0 else s * np.sqrt(1 - 2 * y) if y < 0.5 else 0 if y > 0.5 else s
        elif distrib == 4: w = 0 if q < 0.5 else 4 * (q - 0.5) if q < 0.75 else 1 - 4 * (q - 0.75) if q > 0.75 else 0.75
        else: w = 1
        return min(max(w, 0), 1) ** 2
    tries = max(int(2 * np.sqrt(count)), 100)
    base, placed = [], []
    for j in range(count):
        got = None
        for t in range(tries):
            if maxd > 0:
                b = min(max(int(f32(j) * f32(rnd())), 0), j - 1) if j > 1 else 0
                r1 = rnd(); radius = mind
                if not mind > r1 * maxd:
                    rnd(); radius = rnd() * maxd
                c = [(base[b][k] if j > 0 else 0.0) + radius * (2 * rnd() - 1) for k in range(3)]
            else:
                c = [2 * rnd() - 1 for k in range(3)]
            unit = list(c)
            if rnd() > weight(c): continue
            if shape == 0:
                if c[0] ** 2 + c[1] ** 2 + c[2] ** 2 > 1: continue
                c = [x * dim for x in c]
            elif shape == 1:
                c = [x * dim for x in c]
            elif shape == 2:
                if c[0] ** 2 + c[1] ** 2 > 1: continue
                c = [c[0] * dim, c[1] * dim, c[2] * height / 2]
            if mind > 0 and any(mind * mind > sum((p[k] - c[k]) ** 2 for k in range(3)) for p in placed): continue
            vel = [2 * rnd() - 1 for k in range(3)]; r4 = rnd()
            pos = list(c)
            if scat:
                n = np.linalg.norm(c); kk = (r4 - 1) * svar + 1
                for i in range(3):
                    d = c[i] / n if n > 0 else 0.0
                    d += (vel[i] - d) * sdir
                    pos[i] = c[i] + d * kk * sdist
            got = (unit, c, pos)
            break
        if got is None:
            base.append([0.0] * 3); out += [0.0] * 8; continue
        base.append([float(f32(x)) for x in got[0]])
        placed.append([float(f32(x)) for x in got[1]])
        ident = sum(((j >> i) & 1) * 2.0 ** -(i + 1) for i in range(32))
        out += got[2] + [0.0, 0.0, 0.0, ident, time]
print(' '.join(repr(float(x)) for x in out))
)";

// Every particle of a cloud where its settings put it, against the model above: cylinders of
// two dimensions and heights under the two cumulus distributions, a radial cube spaced about
// earlier particles, a ring about them, and a scattered sphere, each at its own seed and time.
TEST_F(RenderVolumeTest, ACloudsParticlesFollowAnIndependentModelOfItsSettings) {
  struct Case {
    int32_t seed, count, shape, distrib;
    double dimension, height, minDist, maxDist;
    int32_t scattering;
    double scatterDir, scatterVar, scatterDist, time;
  } const cases[] = {{1234, 200, 2, 2, 1.5, 3.0, 0, 0, 0, 0, 0, 0, 0.5},
                     {77, 150, 2, 3, 0.5, 0.8, 0, 0, 0, 0, 0, 0, 0.0},
                     {5, 120, 1, 1, 2.0, 1.0, 0.1, 0.3, 0, 0, 0, 0, 1.0},
                     {999, 80, 0, 4, 1.0, 1.0, 0, 0.5, 0, 0, 0, 0, 0.25},
                     {31, 100, 0, 0, 1.2, 1.0, 0, 0, 1, 0.4, 0.5, 0.7, 0.0}};
  std::string input;
  std::vector<std::vector<std::array<float, 8>>> clouds;
  for (const Case &c : cases) {
    CineItem *item = Item("pcloud");
    ASSERT_NE(item, nullptr);
    SetInt(item, "randomSeed", c.seed);
    Set(item, "numParticles", c.count);
    SetInt(item, "shape", c.shape);
    SetInt(item, "distrib", c.distrib);
    Set(item, "dimension", c.dimension);
    Set(item, "height", c.height);
    Set(item, "minDist", c.minDist);
    Set(item, "maxDist", c.maxDist);
    if (c.scattering) {
      Set(item, "scatterDir", c.scatterDir);
      Set(item, "scatterVar", c.scatterVar);
      Scatter(item, c.scatterDist);
    }
    clouds.push_back(Cloud(item, c.time));
    ASSERT_EQ(clouds.back().size(), (size_t)c.count);
    const double row[13] = {(double)c.seed, (double)c.count, (double)c.shape, c.dimension, c.height,
                            (double)c.distrib, c.minDist, c.maxDist, (double)c.scattering, c.scatterDir,
                            c.scatterVar, c.scatterDist, c.time};
    AppendNumbers(&input, row, 13);
  }
  const std::vector<double> want = RunPythonOracle(kCloudModel, input);
  size_t at = 0;
  for (size_t i = 0; i < clouds.size(); i++) {
    const Case &c = cases[i];
    SCOPED_TRACE(testing::Message() << "shape " << c.shape << " distribution " << c.distrib << " seed " << c.seed);
    ASSERT_LE(at + 8 * clouds[i].size(), want.size());
    size_t placed = 0;
    for (size_t j = 0; j < clouds[i].size(); j++, at += 8) {
      const std::array<float, 8> &p = clouds[i][j];
      const double got[8] = {p[0], p[1], p[2], p[4], p[5], p[6], p[3], p[7]};
      for (int k = 0; k < 8; k++)
        EXPECT_NEAR(got[k], want[at + k], 1e-5 * (1 + fabs(want[at + k]))) << "particle " << j << " value " << k;
      placed += want[at + 6] != 0 || j == 0;
    }
    EXPECT_GT(placed, clouds[i].size() / 2);
  }
  EXPECT_EQ(at, want.size());
}

TEST_F(RenderVolumeTest, AParticleCloudScattersItsParticlesByShapeDistributionAndSpacing) {
  struct Case {
    int32_t shape, distrib;
    double dimension, count, minDist, scatter;
    const char *check;
  } const cases[] = {
      {0, 0, 0.7, 2000, 0, 0, "uniform"},   {0, 0, 1.5, 2000, 0, 0, "uniform"},
      {0, 4, 1.5, 600, 0, 0, "ring"},       {1, 0, 1.0, 300, 0.15, 0, "spacing"},
      {1, 0, 1.0, 100, 0.3, 0, "spacing"},  {1, 0, 0.5, 10, 5.0, 0, "one"},
      {0, 0, 1.0, 0.4, 0, 0, "one"},        {0, 0, 1.0, 400, 0, 0.5, "scatter"},
      {0, 0, 1.0, 400, 0, 1.0, "scatter"},
  };
  std::string input;
  std::vector<std::vector<std::array<float, 8>>> clouds;
  std::vector<CineItem *> items;
  for (const Case &c : cases) {
    CineItem *item = Item("pcloud");
    items.push_back(item);
    ASSERT_NE(item, nullptr);
    SetInt(item, "shape", c.shape);
    SetInt(item, "distrib", c.distrib);
    Set(item, "dimension", c.dimension);
    Set(item, "numParticles", c.count);
    Set(item, "minDist", c.minDist);
    if (c.scatter > 0)
      Scatter(item, c.scatter);
    // Two evaluations: the same cloud; then one of another seed: another cloud.
    std::vector<std::array<float, 8>> first;
    for (int round = 0; round < 3; round++) {
      if (round == 2)
        SetInt(item, "randomSeed", 77);
      const std::vector<std::array<float, 8>> cloud = Cloud(item);
      if (round == 0) {
        first = cloud;
      } else if (round == 1) {
        EXPECT_EQ(cloud, first) << c.check;
      } else if (cloud.size() > 1) {
        EXPECT_NE(cloud, first) << c.check;
      }
      if (round == 2)
        SetInt(item, "randomSeed", 1234);
    }
    const size_t want = c.count < 1 ? 1 : (size_t)c.count;
    ASSERT_EQ(first.size(), want) << c.check;
    const double head[2] = {(double)first.size(), c.dimension};
    AppendNumbers(&input, head, 2);
    for (const auto &p : first) {
      const double row[4] = {p[0], p[1], p[2], p[3]};
      AppendNumbers(&input, row, 4);
    }
    clouds.push_back(first);
  }
  const std::vector<double> got = RunPythonOracle(kCloudScript, input);
  ASSERT_EQ(got.size(), 5 * (sizeof cases / sizeof cases[0]));
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    const Case &c = cases[i];
    const double *x = &got[5 * i];
    const std::string check = c.check;
    SCOPED_TRACE(check + " dimension " + std::to_string(c.dimension) + " minDist " +
                 std::to_string(c.minDist) + " scatter " + std::to_string(c.scatter));
    EXPECT_EQ(x[3], 0.0) << "ids are the radical inverse of the index";
    double farthest = 0.0, fastest = 0.0;
    for (const auto &p : clouds[i]) {
      farthest = std::max(farthest, sqrt((double)p[0] * p[0] + p[1] * p[1] + p[2] * p[2]));
      fastest = std::max({fastest, (double)fabsf(p[4]), (double)fabsf(p[5]), (double)fabsf(p[6])});
    }
    if (check == "uniform") {
      EXPECT_GT(x[0], 0.01);
      EXPECT_LE(farthest, c.dimension * (1 + 1e-6));
      EXPECT_EQ(x[4], c.count);
    } else if (check == "ring") {
      EXPECT_GE(x[2], 0.5 - 1e-6);
      EXPECT_GT(x[4], 0.9 * c.count);
    } else if (check == "spacing") {
      EXPECT_GE(x[1], c.minDist);
      EXPECT_GT(x[4], 0.5 * c.count);
    } else if (check == "one") {
      EXPECT_EQ(x[4], 1.0);
    } else if (check == "scatter") {
      // A distance constant in time pushes every particle out along its direction, at rest.
      EXPECT_EQ(fastest, 0.0);
      double nearest = 1e9;
      for (const auto &p : clouds[i])
        nearest = std::min(nearest, sqrt((double)p[0] * p[0] + p[1] * p[1] + p[2] * p[2]));
      EXPECT_GE(nearest, c.scatter - 1e-5);
      EXPECT_LE(farthest, c.dimension + c.scatter + 1e-5);
    }
  }
  // Two clouds of one evaluation hold groups of their own.
  ASSERT_EQ(Catch([&] {
              CineEval *e = CineEvalCreate(scene);
              CineEvalSetAction(e, setup);
              ASSERT_EQ(CinemaEvaluate(e), 0);
              const int32_t ch = CineItemLookupChannel(items[0], "particles");
              TriGroup *a = TriGroupExoExtract(CineEvalChannelVal(e, items[0], ch)),
                       *b = TriGroupExoExtract(CineEvalChannelVal(e, items[3], ch));
              ASSERT_TRUE(a && b);
              EXPECT_NE(a, b);
              EXPECT_EQ(TriSurfNumVrts(TriGroupByIndex(a, TriGroupCount(a) - 1)), 2000u);
              EXPECT_EQ(TriSurfNumVrts(TriGroupByIndex(b, TriGroupCount(b) - 1)), 300u);
              CineEvalDestroy(e);
            }),
            0);
  // A volume item reads the spaced cloud through its particle-item interface: one primitive
  // at each particle.
  CineItem *volume = Item("volume");
  ASSERT_NE(volume, nullptr);
  Set(volume, "radius", 0.01);
  SetInt(volume, "align", 0);
  ASSERT_EQ(Edit([&] { ReplicatorSetParticle(volume, items[3]); }), 0);
  Tableau *t = Context();
  ASSERT_NE(t, nullptr);
  VolumeElt *e = RecordOf(ElementOf(t, volume));
  ASSERT_NE(e, nullptr);
  ASSERT_NE(e->prims, nullptr);
  std::vector<const VolumePrim *> prims;
  BoxTreeEnumerate(e->prims, &prims, nullptr, CollectPrim);
  std::vector<std::array<float, 3>> at, want;
  for (const VolumePrim *p : prims) {
    Vector c;
    PrimObjPos(p->solid, &c);
    at.push_back({(float)c.x, (float)c.y, (float)c.z});
  }
  for (const auto &p : clouds[3])
    want.push_back({p[0], p[1], p[2]});
  std::sort(at.begin(), at.end()), std::sort(want.begin(), want.end());
  EXPECT_EQ(at, want);
  // The scene's particle shader thins the cloud: a constant layer writing the particle density
  // 0 lets no try through (every particle falls back to the origin); one of 0.5 lets some
  // through for every particle.
  CineItem *layer = nullptr;
  ASSERT_EQ(Edit([&] {
              layer = CineItemCreate(scene, CineLookupType("constant"));
              CineItemSetParent(layer, render, -1);
              CineActionSetString(CineActionGetDefault(scene, CINE_ACTION_SETUP), layer, 4,
                                  "particleDensity");
            }),
            0);
  ASSERT_NE(layer, nullptr);
  for (double density : {0.0, 0.5}) {
    ASSERT_EQ(Edit([&] {
                CineActionSetValue(CineActionGetDefault(scene, CINE_ACTION_SETUP), layer,
                                   TLAYER_CHAN_FIRST, density, 0.0, 0);
              }),
              0);
    size_t placed = 0;
    ASSERT_EQ(Catch([&] {
                CineEval *e = CineEvalCreate(scene);
                CineEvalSetAction(e, setup);
                ASSERT_EQ(CinemaEvaluate(e), 0);
                TriGroup *g = TriGroupExoExtract(
                    CineEvalChannelVal(e, items[0], CineItemLookupChannel(items[0], "particles")));
                TriSurf *s = g ? TriGroupByIndex(g, TriGroupCount(g) - 1) : nullptr;
                ASSERT_NE(s, nullptr);
                const int32_t id = TriSurfLookupVec(s, 0x70727469u, "id");
                for (uint32_t j = 0; j < TriSurfNumVrts(s); j++) {
                  const float *p = TriSurfVectorWrite(s, 0, j);
                  placed += p[0] != 0 || p[1] != 0 || p[2] != 0 ||
                            *TriSurfVectorWrite(s, (uint32_t)id, j) != 0;
                }
                CineEvalDestroy(e);
              }),
              0);
    EXPECT_EQ(placed, density > 0 ? 2000u : 0u) << "density " << density;
  }
}

}  // namespace
