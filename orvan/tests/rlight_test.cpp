// Render lights: the light kinds' packages and types, light elements made
// through the Tableau from scene light items, their illumination and
// quality blocks against closed forms (numpy, scipy), their point sampling
// (scipy's Kolmogorov-Smirnov test) and their change tracking.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include <brevik/matrix.h>
#include <brevik/matrix4.h>
#include <brevik/plug.h>
#include <brevik/port.h>
#include <brevik/undo.h>
#include <orvan/rlight.h>
#include <talmor/eval.h>
#include <talmor/iloc.h>
#include <talmor/svpacket.h>
#include <talmor/item.h>
#include <talmor/rndjob.h>
#include <talmor/shade.h>
#include <talmor/svec.h>
#include <talmor/tblx.h>
#include <talmor/rndr.h>

#include "../../talmor/raytrace/raytrace_private.h"
#include "../../talmor/rndr/geocache_private.h"
#include "boxoracle.h"
#include "emptybucket.h"
#include "faultinject.h"
#include "headless.h"
#include "lightcaches.h"
#include "lightpath.h"
#include "pyoracle.h"

namespace {

const double kPi = 3.14159265358979323846;

class RenderLightTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    ASSERT_TRUE(Start(client));
    ASSERT_EQ(Edit([&] {
                scene = CinemaCreate(0);
                render = CineItemCreate(scene, RenderPolyType());
              }),
              0);
    ASSERT_NE(render, nullptr);
    setup = CineActionGetDefault(scene, CINE_ACTION_EDIT);
  }
  void TearDown() override {
    DropProbe();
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
  // A light of the type at pos, turned by rot (radians about X, Y, Z).
  CineItem *Light(const char *type, const double pos[3], const double rot[3] = nullptr) {
    CineItem *item = nullptr;
    EXPECT_EQ(Edit([&] { item = CineItemCreate(scene, CineLookupType(type)); }), 0) << type;
    EXPECT_EQ(Edit([&] {
                CineItem *x = XfrmAddStdTransform(item, XFRM_STD_TRANSLATION);
                for (int a = 0; pos && a < 3; a++)
                  CineActionSetConstant(setup, x, XFRM_CHAN_X + a, pos[a]);
                if (rot) {
                  CineItem *r = XfrmAddStdTransform(item, XFRM_STD_ROTATION);
                  for (int a = 0; a < 3; a++)
                    CineActionSetConstant(setup, r, XFRM_CHAN_X + a, rot[a]);
                }
              }),
              0)
        << type;
    return item;
  }
  // Places the light where a scene loader would: its stored world channels,
  // position pos, its local -Z turned onto aim and its X onto x (both unit,
  // at right angles).  The transform stack gives only the local matrix.
  void Place(CineItem *item, const double pos[3], const double aim[3] = nullptr,
             const double x[3] = nullptr) {
    const double down[3] = {0, 0, -1}, across[3] = {1, 0, 0};
    const double *a = aim ? aim : down, *ax = x ? x : across;
    const double z[3] = {-a[0], -a[1], -a[2]};
    const double y[3] = {z[1] * ax[2] - z[2] * ax[1], z[2] * ax[0] - z[0] * ax[2],
                         z[0] * ax[1] - z[1] * ax[0]};
    ASSERT_EQ(Edit([&] {
                Matrix4 *rot = (Matrix4 *)CineActionWriteCustom(setup, item, XFRM_CHAN_WROT);
                Matrix4 *at = (Matrix4 *)CineActionWriteCustom(setup, item, XFRM_CHAN_WPOS);
                ASSERT_TRUE(rot && at);
                Matrix4Ident(rot);
                Matrix4Ident(at);
                for (int k = 0; k < 3; k++) {
                  // Row-vector matrices: row i is the image of axis i.
                  rot->m[0][k] = ax[k], rot->m[1][k] = y[k], rot->m[2][k] = z[k];
                  at->m[3][k] = pos[k];
                }
              }),
              0);
  }
  void Set(CineItem *item, int32_t channel, double value) {
    ASSERT_EQ(Edit([&] { CineActionSetValue(setup, item, channel, value, 0.0, 0x100); }), 0);
  }
  void SetInt(CineItem *item, int32_t channel, int32_t value) {
    ASSERT_EQ(Edit([&] { CineActionSetValueInt(setup, item, channel, value, 0.0, 0x100); }), 0);
  }
  void Move(CineItem *item, const double pos[3]) {
    ASSERT_EQ(Edit([&] {
                CineItem *x = XfrmGetStdTransform(item, XFRM_STD_TRANSLATION, 0);
                for (int a = 0; a < 3; a++)
                  CineActionSetValue(setup, x, XFRM_CHAN_X + a, pos[a], 0.0, 0x100);
              }),
              0);
  }
  Tableau *Context(bool events = false, double shutter = 0.0) {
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
  // The queued updates of t run, and the first context's lights are refreshed.
  KxResult Refresh(Tableau *t) {
    return Catch([&] {
      TableauUpdate(t);
      TxConRefresh(contexts[0], 0, TABLEAU_LIGHT);
    });
  }
  static TableauElt *ElementOf(Tableau *t, CineItem *item) {
    for (int32_t i = 0; i < TableauEltCount(t, TABLEAU_LIGHT); i++) {
      TableauElt *e = TableauEltByIndex(t, TABLEAU_LIGHT, i);
      if (TableauEltItem(e) == item)
        return e;
    }
    return nullptr;
  }
  // The point of the light at (u, v) and time, with the local offset and normal.
  static void Sample(TableauElt *e, float u, float v, float point[3], float local[3] = nullptr,
                     float normal[3] = nullptr, float time = 0.0f) {
    XObject ifc = TableauEltInterface(e);
    float l[3] = {9, 9, 9}, n[3] = {9, 9, 9};
    const float reference[3] = {0, 0, 0};
    EXPECT_EQ(TBX_CALL(TBXLIGHT, TbxLight, ifc, Sample)(ifc, u, v, reference, point, l, n, time),
              0);
    if (local)
      memcpy(local, l, sizeof l);
    if (normal)
      memcpy(normal, n, sizeof n);
  }

  // A sample vector holding the light packets and the element shader's slice for it.
  void Probe(TableauElt *e) {
    DropProbe();
    type = VTypeAllocate("sample");
    ASSERT_NE(type, nullptr);
    for (const char *p : {"light.source", "light.color", "light.quality"})
      VTypeAddPacket(type, p, VTYPE_WRITE | VTYPE_READ);
    ASSERT_EQ(Catch([&] { VTypeMerge(type, RenderSampleVType()); }), 0);  // what material layers read
    XObject shader = TableauEltShader(e);
    ASSERT_NE(shader, nullptr);
    ASSERT_EQ(TBX_CALL(TBXSHADER, TbxShader, shader, Slice)(shader, type, nullptr, &slice), 0);
    ASSERT_NE(slice, nullptr);
    vector = GVCreate("sample", type, 0);
    ASSERT_NE(vector, nullptr);
  }
  // The item's light element in a fresh context, probed (null when it has none).
  TableauElt *ProbeLight(CineItem *item) {
    TableauElt *e = ElementOf(Context(), item);
    if (e)
      Probe(e);
    return e;
  }
  void DropProbe() {
    if (vector)
      GVDestroy(vector);
    XObjectRelease(slice);
    XObjectRelease(type);
    vector = nullptr, slice = nullptr, type = nullptr;
  }
  template <class T> T *Packet(const char *name) {
    return (T *)GVPacket(vector, VPacketOffset("sample", name), GV_READ | GV_WRITE);
  }
  // "light.color" after the shader ran with the light point at from (normal n) lighting to.
  LightColorPacket Illuminate(const float from[3], const float n[3], const double to[3]) {
    LightColorPacket *c = Packet<LightColorPacket>("light.color");
    SetLightPath(Packet<LightSourcePacket>("light.source"), c, from, n, to);
    EXPECT_EQ(TBX_CALL(TBXSLICE, TbxSlice, slice, Evaluate)(slice, vector), 0);
    return *c;
  }
  LightQualityPacket Quality() {
    memset(Packet<LightQualityPacket>("light.quality"), 0, sizeof(LightQualityPacket));
    EXPECT_EQ(TBX_CALL(TBXSLICE, TbxSlice, slice, Evaluate)(slice, vector), 0);
    return *Packet<LightQualityPacket>("light.quality");
  }

  Cinema *scene = nullptr;
  CineItem *render = nullptr;
  CineAction *setup = nullptr;
  std::vector<TxCon *> contexts;
  XObject type = nullptr, slice = nullptr;
  GV *vector = nullptr;
};

// ---- Start-up ----------------------------------------------------------------------------

TEST_F(RenderLightTest, KindsGetTheirChannelsFromIndex47AndTheEnvironmentItsSix) {
  struct {
    const char *type, *channel;
    int32_t index;
  } cases[] = {{"sunLight", "spread", 47},      {"sunLight", "mapSize", 48},
               {"sunLight", "useWorldXfrm", 65}, {"pointLight", "radius", 47},
               {"spotLight", "cone", 48},        {"spotLight", "base", 52},
               {"areaLight", "height", 49},      {"cylinderLight", "length", 48},
               {"domeLight", "radius", 47},      {"meshLight", "useSrcXfrm", 47},
               {"portal", "envOnly", 50},        {"photometryLight", "filename", 49},
               {"photometryLight", "vrad", 53}};
  const double origin[3] = {0, 0, 0};
  for (const auto &c : cases) {
    const int32_t code = CineLookupType(c.type);
    ASSERT_GT(code, 0) << c.type;
    EXPECT_TRUE(CineTypeTest(code, 5)) << c.type;  // all under "light"
    CineItem *item = Light(c.type, origin);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(CineItemLookupChannel(item, c.channel), c.index) << c.type << " " << c.channel;
  }
  EXPECT_EQ(CineItemLookupChannel(render, "directMIS"), 62);
  EXPECT_EQ(CineLookupType("environment"), 10);
  EXPECT_EQ(CineLookupSuper(10), 0);
  CinePackage *env = CinePackageFind("environment");
  ASSERT_NE(env, nullptr);
  Package_ChanLookup(env, "stack");
  EXPECT_EQ(CineItemPackageChannelCount(env), RenderEnvSphereIsEnabled() ? 13 : 6);

  // "thinning" is given as 1.0 and reads true; the sun's latitude default in radians.
  CineItem *sun = Light("sunLight", origin);
  Tableau *t = Context();
  ASSERT_NE(t, nullptr);
  CineEval *e = TxConGetEvalStart(contexts[0]);
  EXPECT_EQ(CineEvalChannelInt(e, sun, 62), 1);
  EXPECT_NEAR(CineEvalChannel(e, sun, 51), 37.532 * kPi / 180, 1e-6);

  // A second start defines nothing twice; its stop keeps the map working.
  const int32_t point = CineLookupType("pointLight");
  EXPECT_EQ(RenderLightStartup(), 1);
  EXPECT_EQ(CineLookupType("pointLight"), point);
  RenderLightShutdown();
  CineItem *light = Light("pointLight", origin);
  Tableau *t2 = Context();
  EXPECT_NE(ElementOf(t2, light), nullptr);
}

// The render switches follow the client of each session in a process: the environment sphere's
// channels ("sphereVis" to "pos", indices 6 to 12) are there while a client asks for the sphere
// and gone in a later session whose client does not; watermarking likewise.
class RenderSwitchTest : public SessionTest {};

TEST_F(RenderSwitchTest, EachSessionFollowsItsOwnClient) {
  const struct {
    uint32_t features;
    int32_t sphere, watermark, environmentChannels;
  } sessions[] = {{APPCLIENT_FEATURE_ENVSPHERE | APPCLIENT_FEATURE_WATERMARK, 1, 1, 13},
                  {0, 0, 0, 6},
                  {APPCLIENT_FEATURE_WATERMARK, 0, 1, 6},
                  {APPCLIENT_FEATURE_ENVSPHERE, 1, 0, 13}};
  for (size_t i = 0; i < sizeof sessions / sizeof sessions[0]; i++) {
    const auto &s = sessions[i];
    SCOPED_TRACE(i);
    if (i)
      Stop();
    client.featureFlags = s.features;
    ASSERT_TRUE(Start(client));
    EXPECT_EQ(RenderEnvSphereIsEnabled(), s.sphere);
    EXPECT_EQ(RenderWatermarkingIsEnabled(), s.watermark);
    CinePackage *env = CinePackageFind("environment");
    ASSERT_NE(env, nullptr);
    EXPECT_NE(Package_ChanLookup(env, "stack"), nullptr);
    EXPECT_EQ(CineItemPackageChannelCount(env), s.environmentChannels);
    EXPECT_EQ(Package_ChanLookup(env, "pos.Z") != nullptr, s.sphere == 1);
  }
}

// ---- Elements through the Tableau ----------------------------------------------------------

TEST_F(RenderLightTest, APointLightOfRadiusZeroLightsAPlaneWithTheInverseSquareLaw) {
  // The light sits at the origin (the session evaluates no transforms yet);
  // the plane is z = -2 and its foot point (0, 0, -2).
  const double at[3] = {0, 0, 0};
  CineItem *item = Light("pointLight", at);
  Set(item, 29, 5.0);  // radiance
  struct {
    int32_t fallType;
    const char *law;  // the oracle's expression of I, cos and r
  } cases[] = {{2, "I * c / (r * r + 1e-4)"}, {1, "I * c / (r + 1e-4)"}, {0, "I * c"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.fallType);
    SetInt(item, 30, c.fallType);
    Tableau *t = Context();
    TableauElt *e = ElementOf(t, item);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(TableauEltCount(t, TABLEAU_LIGHT), 1);
    float centre[3];
    Sample(e, 0.37f, 0.81f, centre);  // radius 0: the centre whatever (u, v)
    for (int k = 0; k < 3; k++)
      EXPECT_EQ(centre[k], (float)at[k]);
    Probe(e);
    // Points along a line of the plane through the foot point.
    std::string input;
    std::vector<double> got;
    for (int i = 0; i < 41; i++) {
      const double p[3] = {-4.0 + 0.2 * i, -2.0 + 0.1 * i, -2.0};
      LightColorPacket lc = Illuminate(centre, nullptr, p);
      const double r = sqrt(p[0] * p[0] + p[1] * p[1] + 4.0);
      got.push_back(lc.intensity * (2.0 / r));  // times cos(theta) at the plane
      AppendNumbers(&input, p, 2);
    }
    std::string script =
        "import sys, numpy as np\n"
        "v = np.array(sys.stdin.read().split(), float).reshape(-1, 2)\n"
        "I = 5.0; d = np.c_[v, np.full(len(v), -2.0)]\n"
        "r = np.linalg.norm(d, axis=1); c = -d[:, 2] / r\n"
        "print(' '.join(repr(x) for x in " +
        std::string(c.law) + "))\n";
    std::vector<double> want = RunPythonOracle(script.c_str(), input);
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < got.size(); i++)
      EXPECT_NEAR(got[i], want[i], 1e-5 * fabs(want[i]) + 1e-7) << i;
    // The radiance peak lies at the foot point.
    EXPECT_EQ(std::max_element(got.begin(), got.end()) - got.begin(), 20);
    LightQualityPacket q = Quality();
    EXPECT_EQ(q.samples, 0);  // point-like: no shadow samples
    EXPECT_EQ(q.coneCos, -1.0f);
    EXPECT_FLOAT_EQ(q.power, (float)(5.0 * 4 * kPi));
    EXPECT_EQ(q.item, item);
    DropProbe();
  }
}

TEST_F(RenderLightTest, DissolveAndMISSettingsShapeTheElementsRadianceAndFlags) {
  const double at[3] = {0, 1, 0}, below[3] = {0, 0, 0};
  CineItem *item = Light("pointLight", at);
  Set(item, 29, 2.0);
  struct {
    double dissolve;
    int32_t fallType, mis;
    float radiance;
  } cases[] = {{0.25, 2, 0, 1.5f}, {1.0, 2, 0, 0.0f}, {1.5, 2, 0, 0.0f}, {-0.5, 2, 2, 2.0f},
               {0.0, 1, 3, 2.0f}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.dissolve);
    Set(item, 21, c.dissolve);
    SetInt(item, 30, c.fallType);
    SetInt(render, 62, c.mis);
    TableauElt *e = ProbeLight(item);
    ASSERT_NE(e, nullptr);
    const float from[3] = {0, 1, 0};
    LightColorPacket lc = Illuminate(from, nullptr, below);
    EXPECT_FLOAT_EQ(lc.intensity, c.radiance / 1.0001f);  // d = 1: both laws divide by 1.0001
    EXPECT_FLOAT_EQ(Quality().radiance, c.radiance);
    DropProbe();
  }
}

TEST_F(RenderLightTest, ASpotLightsInsideItsConeAndEverywhereWithOutsideOn) {
  const double at[3] = {0, 0, 0};  // aims along -Z
  CineItem *item = Light("spotLight", at);
  Set(item, 29, 1.0);
  SetInt(item, 30, 0);
  const double cone = 0.8, edge = 0.15;
  Set(item, 48, cone);
  Set(item, 49, edge);
  for (int outside : {0, 1}) {
    SCOPED_TRACE(outside);
    SetInt(item, 50, outside);
    TableauElt *e = ProbeLight(item);
    ASSERT_NE(e, nullptr);
    LightQualityPacket q = Quality();
    EXPECT_NEAR(q.direction[2], -1.0, 1e-6);
    // With "outside" on the light's choice knows no cone either: it shines everywhere.
    EXPECT_FLOAT_EQ(q.coneCos, outside ? -1.0f : cosf((float)(cone / 2)));
    const float from[3] = {0, 0, 0};
    std::string input;
    std::vector<double> got;
    for (int i = 0; i <= 60; i++) {
      const double x = 0.02 * i * 3.0, p[3] = {x, 0, -3.0};
      LightColorPacket lc = Illuminate(from, nullptr, p);
      // Without a light material the colour the edge scales is 0: the cut shows in the intensity.
      got.push_back(lc.intensity);
      AppendNumbers(&input, &x, 1);
    }
    const std::string script =
        "import sys, numpy as np\n"
        "x = np.array(sys.stdin.read().split(), float)\n"
        "e = 3.0 / np.sqrt(x * x + 9.0)\n"
        "h = 0.4; co = np.cos(np.float32(h)); ci = np.cos(h - 0.15)\n"
        "t = np.clip((e - co) / (ci - co), 0, 1)\n"
        "f = np.where(e < ci, (3 - 2 * t) * t * t, 1.0)\n"
        "f = np.where(e < co, 0.0, 1.0)\n"
        "f = np.ones_like(f) if " +
        std::to_string(outside) +
        " else f\n"
        "print(' '.join(repr(v) for v in f))\n";
    std::vector<double> want = RunPythonOracle(script.c_str(), input);
    ASSERT_EQ(want.size(), got.size());
    int inside = 0, cut = 0;
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_NEAR(got[i], want[i], 2e-5) << i;
      inside += want[i] == 1;
      cut += want[i] == 0;
    }
    EXPECT_GT(inside, 3);
    if (!outside) {
      EXPECT_GT(cut, 3);  // the line leaves the cone
    }
    DropProbe();
  }
}

// A spot light of deep shadows (shadow type 2) gets a perspective map of
// its resolution, placed at the light along its axes with half its cone
// as the angle, found by its item; the map goes with the context.
TEST_F(RenderLightTest, ASpotLightsDeepShadowMapTakesItsPlaceConeAndResolution) {
  const double at[3] = {1, 2, 6};  // aims along -Z
  CineItem *item = Light("spotLight", at);
  Place(item, at);
  SetInt(item, 32, 2);
  const struct { int32_t res; double cone; } cases[] = {{48, 0.8}, {96, 1.2}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.res);
    SetInt(item, 33, c.res);
    Set(item, 48, c.cone);
    ASSERT_NE(ElementOf(Context(), item), nullptr);
    DSMap *map = DSMapLookup(item);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->kind, 0u);
    EXPECT_EQ(map->faceCount, 1);
    EXPECT_EQ(DSMapRes(map), c.res);
    EXPECT_EQ(map->faces[0]->angle, (float)(0.5 * c.cone));
    const float third[3] = {0, 0, -1}, first[3] = {1, 0, 0};
    for (int k = 0; k < 3; k++) {
      EXPECT_FLOAT_EQ(map->faces[0]->position[k], (float)at[k]);
      EXPECT_NEAR(map->faces[0]->axes[2][k], third[k], 1e-6);
      EXPECT_NEAR(map->faces[0]->axes[0][k], first[k], 1e-6);
    }
    // The light's axis meets the map's centre; a direction at the cone's
    // half-width sin(angle) across lands on the map's edge.
    const double down[3] = {0, 0, -1};
    float u = -1, v = -1;
    int32_t x = -1, y = -1, face = -1;
    EXPECT_EQ(DSMapProject(map, down, &u, &v, &x, &y, &face), 1);
    EXPECT_FLOAT_EQ(u, 0.5f);
    EXPECT_FLOAT_EQ(v, 0.5f);
    EXPECT_EQ(x, c.res / 2);
    const double s = sin(0.5 * c.cone), in[3] = {0.99 * s, 0, -1}, out[3] = {1.01 * s, 0, -1};
    EXPECT_EQ(DSMapProject(map, in, &u, &v, &x, &y, &face), 1);
    EXPECT_EQ(DSMapProject(map, out, &u, &v, &x, &y, &face), 0);
    ASSERT_EQ(Catch([&] { TxConDestroy(contexts.back()); }), 0);
    contexts.pop_back();
    EXPECT_EQ(DSMapLookup(item), nullptr);
  }
}

TEST_F(RenderLightTest, AreaLightsMatchTheIntegralOfTheirRadianceOverTheShape) {
  const double at[3] = {0, 0, 0};  // aims along -Z, width along X, height along Y
  CineItem *item = Light("areaLight", at);
  Set(item, 29, 1.0);
  SetInt(item, 30, 2);
  Set(item, 48, 1.5);
  Set(item, 49, 0.8);
  const double points[10][3] = {{0, 0, -2},     {0.4, 0.3, -2},   {-1, 0.5, -2}, {2, -1, -2},
                                {0.2, 0, -0.5}, {-0.5, 2, -1.5}, {1, 1, -1.8},  {3, 0.2, -3},
                                {0, 0.1, -4},   {0.5, 0, 0.5}};
  for (int shape : {0, 1}) {
    SCOPED_TRACE(shape);
    SetInt(item, 47, shape);
    TableauElt *e = ProbeLight(item);
    ASSERT_NE(e, nullptr);
    std::string input;
    std::vector<double> got;
    for (const auto &p : points) {
      // 256 stratified samples of the shape: mean of intensity x cos at the receiver (normal +Y).
      double sum = 0;
      for (int i = 0; i < 16; i++)
        for (int j = 0; j < 16; j++) {
          float point[3], local[3];
          Sample(e, (i + 0.5f) / 16, (j + 0.5f) / 16, point, local);
          const float aim[3] = {0, 0, -1};
          LightColorPacket lc = Illuminate(point, aim, p);
          double d[3], r = 0;
          for (int k = 0; k < 3; k++) {
            d[k] = p[k] - point[k];
            r += d[k] * d[k];
          }
          r = sqrt(r);
          const double cr = -d[2] / r;  // the receiver faces the light (+Z)
          sum += lc.intensity * (cr > 0 ? cr : 0);
        }
      got.push_back(sum / 256);
      AppendNumbers(&input, p, 3);
    }
    const std::string script =
        "import sys, numpy as np\n"
        "from scipy.integrate import dblquad\n"
        "P = np.array(sys.stdin.read().split(), float).reshape(-1, 3)\n"
        "W, H, R = 1.5, 0.8, 1.0; ell = " +
        std::to_string(shape) +
        "\n"
        "A = W * H * (np.pi / 4 if ell else 1)\n"
        "def f(b, a, p):\n"
        "    q = np.array([a, b, 0.0]); d = p - q; r2 = d @ d; r = np.sqrt(r2)\n"
        "    cl = -d[2] / r; cr = -d[2] / r\n"
        "    return R * max(cl, 0) * max(cr, 0) / (r2 + 1e-4)\n"
        "# The ellipse's height at a, so the integrand stays smooth (an indicator inside\n"
        "# it would cost quadrature a hundred times the evaluations).\n"
        "def half(a): return H / 2 * (np.sqrt(max(0.0, 1 - (2 * a / W) ** 2)) if ell else 1.0)\n"
        "out = []\n"
        "for p in P:\n"
        "    v, _ = dblquad(f, -W / 2, W / 2, lambda a: -half(a), half, args=(p,), epsabs=1e-6, epsrel=1e-4)\n"
        "    out.append(v)\n"
        "print(' '.join(repr(x) for x in out))\n";
    std::vector<double> want = RunPythonOracle(script.c_str(), input);
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < got.size(); i++) {
      if (points[i][2] >= 0.0) {
        EXPECT_EQ(got[i], 0.0) << i;  // behind the light: dark
      } else {
        EXPECT_NEAR(got[i], want[i], 0.02 * want[i]) << i;
      }
    }
    DropProbe();
  }
}

// An area or cylinder light lights a receiver from a point of its shape as a one-sided
// emitter: intensity cos x radiance x area / (d^2 + 1e-4) and density d^2 / (area x cos), cos
// taken between the light's aim (the area) or the point's normal in "light.source" (the
// cylinder) and the way to the receiver, dark behind; a dome lights every receiver with its
// radiance.  numpy works them out from the same points, normals and receivers.
TEST_F(RenderLightTest, AreaCylinderAndDomeLightsShineAsTheirSourcePointsSay) {
  const double at[3] = {0, 0, 0};  // aimed along -Z
  const std::string emitter =
      "i = np.where(c > 0, c * R * A / (d2 + 1e-4), 0)\n"
      "s = np.where(c > 0, d2 / (A * np.where(c > 0, c, 1)), 0)\n";
  const float tilted[3] = {0.6f, 0.0f, -0.8f};  // a normal the area light must not read
  struct Kind {
    const char *type;
    int32_t sizeChannel[2];
    double size[2];
    const float *normal;  // the normal handed in, null for the sampled one
    std::string law;      // the oracle's i(ntensity) and s (density) from R, d, d2 and n
  } kinds[] = {
      {"areaLight", {48, 49}, {1.5, 0.8}, tilted, "c = -d[:, 2] / np.sqrt(d2); A = 1.5 * 0.8\n" + emitter},
      {"cylinderLight", {47, 48}, {0.2, 3.0}, nullptr,
       "c = (d * n).sum(1) / np.sqrt(d2); A = 2 * np.pi * 0.2 * 3.0\n" + emitter},
      {"domeLight", {47, -1}, {5.0, 0}, nullptr, "i = np.full(len(d2), R); s = np.full(len(d2), np.nan)\n"},
  };
  const double receivers[6][3] = {{0.5, 0.2, -1.0}, {-2.0, 1.0, 0.5}, {0.1, -3.0, 1.2},
                                  {4.0, 0.0, 0.0},  {-1.0, 0.5, -2.0}, {2.0, -1.0, -0.5}};
  for (const Kind &k : kinds) {
    SCOPED_TRACE(k.type);
    CineItem *item = Light(k.type, at);
    Set(item, 29, 2.5);   // radiance
    SetInt(item, 30, 2);  // inverse square
    for (int s = 0; s < 2; s++)
      if (k.sizeChannel[s] >= 0)
        Set(item, k.sizeChannel[s], k.size[s]);
    TableauElt *e = ProbeLight(item);
    ASSERT_NE(e, nullptr);
    std::string input;
    std::vector<double> intensity, density;
    for (int i = 0; i < 8; i++) {
      float point[3], local[3], sampled[3];
      Sample(e, (i + 0.5f) / 8, (7 - i + 0.5f) / 8, point, local, sampled);
      const float *normal = k.normal ? k.normal : sampled;
      for (const auto &p : receivers) {
        const LightColorPacket lc = Illuminate(point, normal, p);
        intensity.push_back(lc.intensity);
        density.push_back(lc.density);
        const double row[9] = {point[0], point[1], point[2], normal[0], normal[1], normal[2], p[0], p[1], p[2]};
        AppendNumbers(&input, row, 9);
      }
    }
    const std::string script =
        "import sys, numpy as np\n"
        "m = np.array(sys.stdin.read().split(), float).reshape(-1, 9)\n"
        "q, n, p = m[:, 0:3], m[:, 3:6], m[:, 6:9]\n"
        "d = p - q; d2 = (d * d).sum(1); R = 2.5\n" +
        k.law + "print(' '.join(repr(x) for x in np.r_[i, s]))\n";
    const std::vector<double> want = RunPythonOracle(script.c_str(), input);
    ASSERT_EQ(want.size(), 2 * intensity.size());
    size_t lit = 0;
    for (size_t i = 0; i < intensity.size(); i++) {
      EXPECT_NEAR(intensity[i], want[i], 1e-4 * want[i]) << i;
      lit += want[i] > 0;
      const double ds = want[intensity.size() + i];
      if (!std::isnan(ds) && want[i] > 0) {
        EXPECT_NEAR(density[i], ds, 1e-4 * ds) << i;
      }
    }
    EXPECT_GT(lit, 8u);  // lit and dark cases both
    if (!std::isnan(want.back())) {
      EXPECT_LT(lit, intensity.size());
    }
    DropProbe();
  }
}

// An environment slice for the light tests: the environment seen along a direction is
// (direction + 2) / 4, with the multiplier 1.5.  It counts its evaluations.
struct DirectionEnvironment {
  XObjectPair pair;
  int calls = 0;
  static KxResult Evaluate(XObject self, GV *env) {
    DirectionEnvironment *me = static_cast<DirectionEnvironment *>(self->instance);
    me->calls++;
    const SVPktPosition *at = SVPositionPacket(env);
    EnvColorPacket *out = (EnvColorPacket *)SVEnvInfiniteColorPacket(env);
    for (int k = 0; k < 3; k++)
      out->color[k] = (float)((at->wPos[k] + 2.0) / 4.0);
    const float scale = 1.5f;
    memcpy(&out->word, &scale, sizeof scale);
    return 0;
  }
  DirectionEnvironment() {
    static XCOMMethod methods[4] = {nullptr, nullptr, nullptr, (XCOMMethod)Evaluate};
    pair = {methods, this};
  }
};

// A portal lights a receiver with the environment it looks out on: from its point it traces
// one ray on the sample's bucket, away from the receiver (along -w, w the way from the point
// to the receiver), and takes the ray's colour; intensity e x A / (d^2 + 1e-4) and density
// d^2 / (A x e), e between its aim and w, whatever its radiance and falloff; diffuse 1,
// specular its reflection visibility, no shadow colour.  Behind it (e not positive) it is dark
// (intensity 0) and traces nothing.  numpy works the values out from the same points and receivers, for two
// shapes and sizes, falloffs, reflection visibilities and environment-only switches, under an orthographic
// and a perspective camera: at a pixel the camera sees directly, the portal still looks out along its
// own ray, not along the pixel's direction.
TEST_F(RenderLightTest, APortalShinesWithTheEnvironmentBehindIt) {
  const double at[3] = {0, 0, 0};  // aimed along -Z
  struct Setting {
    int32_t shape;
    double width, height;
    int32_t falloff, reflection, envOnly, projection;
  } settings[] = {{0, 1.5, 0.8, 0, 1, 1, 1}, {1, 2.0, 0.6, 1, 0, 0, 1}, {1, 2.0, 0.6, 0, 1, 1, 0}};
  const double receivers[6][3] = {{0.5, 0.2, -1.0}, {-2.0, 1.0, 0.5}, {0.1, -3.0, -1.2},
                                  {4.0, 0.0, 0.0},  {-1.0, 0.5, -2.0}, {2.0, -1.0, -0.5}};
  for (const Setting &k : settings) {
    SCOPED_TRACE(&k - settings);
    CineItem *item = Light("portal", at);
    Set(item, 29, 2.5);  // radiance, which a portal does not read
    SetInt(item, 30, k.falloff);
    SetInt(item, 38, k.reflection);  // visible in reflections
    SetInt(item, 47, k.shape);
    Set(item, 48, k.width);
    Set(item, 49, k.height);
    SetInt(item, 50, k.envOnly);
    TableauElt *e = ElementOf(Context(), item);
    ASSERT_NE(e, nullptr);
    // Indirect rays see the test's environment.  The perspective camera looks along -Z from a
    // 4 x 4 image (film 0.036 x 0.036, focal length 0.05); the sample is at pixel (1, 0).
    DirectionEnvironment env;
    EmptyBucket bucket;
    ASSERT_NE(bucket.sample, nullptr);
    bucket.settings.projection = k.projection;
    bucket.settings.invWidth = bucket.settings.invHeight = 0.25f;
    bucket.settings.filmWidth = bucket.settings.filmHeight = 0.036f;
    bucket.settings.squeeze = 1.0f;
    bucket.b->focalLength = 0.05f;
    for (int r = 0; r < 3; r++)
      bucket.b->cameraMatrix.m[r][r] = 1.0;
    bucket.b->pixelX = 1, bucket.b->pixelY = 0;
    bucket.b->envSlices[BUCKET_ENV_INDIRECT] = &env.pair;
    XObject shader = TableauEltShader(e), slice = nullptr;
    ASSERT_NE(shader, nullptr);
    ASSERT_EQ(TBX_CALL(TBXSHADER, TbxShader, shader, Slice)(shader, bucket.b->sampleType, nullptr, &slice), 0);
    ASSERT_NE(slice, nullptr);
    std::string input;
    std::vector<LightColorPacket> got;
    for (int i = 0; i < 8; i++) {
      float point[3], local[3];
      Sample(e, (i + 0.5f) / 8, (7 - i + 0.5f) / 8, point, local);
      for (const auto &p : receivers) {
        LightColorPacket *c = (LightColorPacket *)SVLightColorPacket(bucket.sample);
        SetLightPath((LightSourcePacket *)SVLightSourcePacket(bucket.sample), c, point, nullptr, p);
        EXPECT_EQ(TBX_CALL(TBXSLICE, TbxSlice, slice, Evaluate)(slice, bucket.sample), 0);
        EXPECT_EQ(bucket.b->rayDepth, 0);  // the portal's ray popped
        got.push_back(*c);
        const double row[6] = {point[0], point[1], point[2], p[0], p[1], p[2]};
        AppendNumbers(&input, row, 6);
      }
    }
    XObjectRelease(slice);
    const std::string script =
        "import sys, numpy as np\n"
        "m = np.array(sys.stdin.read().split(), float).reshape(-1, 6)\n"
        "d = m[:, 3:6] - m[:, 0:3]; d2 = (d * d).sum(1); w = d / np.sqrt(d2)[:, None]\n"
        "A = " + std::to_string(k.width) + " * " + std::to_string(k.height) +
        (k.shape ? " * np.pi / 4" : "") +
        "\n"
        "e = -w[:, 2]; lit = e > 0\n"
        "i = np.where(lit, e * A / (d2 + 1e-4), 0)\n"
        "s = np.where(lit, d2 / (A * np.where(lit, e, 1)), 0)\n"
        "c = (-w + 2) / 4 * 1.5\n"
        "v = np.array([0.5 * 0.036 * -0.25, 0.5 * 0.036 * 0.75, -0.05]); v /= np.linalg.norm(v)\n"
        "far = np.abs(c - (v + 2) / 4 * 1.5).max(1) > 0.05  # the pixel's environment is another colour\n"
        "print(' '.join(repr(x) for x in np.r_[i, s, c.ravel(), lit, far]))\n";
    const std::vector<double> want = RunPythonOracle(script.c_str(), input);
    const size_t n = got.size();
    ASSERT_EQ(want.size(), 7 * n);
    size_t lit = 0;
    for (size_t j = 0; j < n; j++) {
      SCOPED_TRACE(j);
      const LightColorPacket &c = got[j];
      EXPECT_NEAR(c.intensity, want[j], 1e-4 * want[j]);
      if (want[5 * n + j] == 0.0)
        continue;
      lit++;
      EXPECT_EQ(want[6 * n + j], 1.0);
      for (int q = 0; q < 3; q++)
        EXPECT_NEAR(c.color[q], want[2 * n + 3 * j + q], 1e-5);
      EXPECT_NEAR(c.density, want[n + j], 1e-4 * want[n + j]);
      EXPECT_EQ(c.diffuse, 1.0f);
      EXPECT_EQ(c.specular, (float)k.reflection);
      for (int q = 0; q < 3; q++)
        EXPECT_EQ(c.shadowColor[q], 0.0f);
    }
    EXPECT_GT(lit, 8u);  // lit and dark cases both
    EXPECT_LT(lit, n);
    EXPECT_EQ(env.calls, (int)lit);  // one ray for each lit receiver, none behind
  }
}

// scipy's Kolmogorov-Smirnov test against the uniform distribution on [0, 1]:
// the smallest p-value of the statistics (numpy expressions, comma-separated)
// over rows of the named columns.
double UniformPValue(const std::string &columns, const std::string &statistics,
                     const std::string &rows) {
  const std::string script =
      "import sys, numpy as np\n"
      "from scipy.stats import kstest\n"
      "m = np.array(sys.stdin.read().split(), float)\n"
      + columns + " = m.reshape(-1, " + std::to_string(1 + std::count(columns.begin(), columns.end(), ',')) +
      ").T\n"
      "print(min(kstest(s, 'uniform').pvalue for s in [" + statistics + "]))\n";
  std::vector<double> p = RunPythonOracle(script.c_str(), rows);
  return p.size() == 1 ? p[0] : -1.0;
}

// ---- Point sampling ------------------------------------------------------------------------

TEST_F(RenderLightTest, SampledPointsAreUniformOnEveryShape) {
  struct Kind {
    const char *type;
    int32_t sizeChannel[2];
    double size[2];
    const char *statistic;  // the oracle's uniform statistic of columns a (local x), b, c
  } kinds[] = {
      {"pointLight", {47, -1}, {0.5, 0}, "(c / 0.5 + 1) / 2"},             // sphere z
      {"spotLight", {47, -1}, {0.5, 0}, "(a * a + b * b) / 0.25"},         // disc r^2
      {"areaLight", {48, 49}, {2.0, 1.0}, "a + 0.5"},                      // rectangle x
      {"cylinderLight", {47, 48}, {0.2, 3.0}, "np.arctan2(b, a) / (2 * np.pi) % 1"},
      {"cylinderLight", {47, 48}, {0.2, 3.0}, "c / 3.0 + 0.5"},            // cylinder height
  };
  const double origin[3] = {0.5, -1, 2};
  for (const Kind &k : kinds) {
    SCOPED_TRACE(std::string(k.type) + " " + k.statistic);
    CineItem *item = Light(k.type, origin);
    for (int s = 0; s < 2; s++)
      if (k.sizeChannel[s] >= 0)
        Set(item, k.sizeChannel[s], k.size[s]);
    Tableau *t = Context();
    TableauElt *e = ElementOf(t, item);
    ASSERT_NE(e, nullptr);
    std::string input;
    uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&] {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      return (float)((state >> 40) * (1.0 / 16777216.0));
    };
    for (int i = 0; i < 100000; i++) {
      float p[3], local[3];
      Sample(e, next(), next(), p, local);
      const double row[3] = {local[0], local[1], local[2]};
      AppendNumbers(&input, row, 3);
    }
    EXPECT_GT(UniformPValue("a, b, c", k.statistic, input), 0.01);
  }
}

TEST_F(RenderLightTest, DomeDirectionsStayAboveItsPlaneAndPointLightsWithoutRadiusSampleTheirCentre) {
  const double at[3] = {0, 0, 0};
  CineItem *dome = Light("domeLight", at);
  CineItem *spot = Light("spotLight", at);
  Tableau *t = Context();
  TableauElt *d = ElementOf(t, dome), *s = ElementOf(t, spot);
  ASSERT_TRUE(d && s);
  // The dome's Y axis: its world matrix times (0, 1, 0).
  Matrix m;
  XfrmWorldTransform3(TxConGetEvalStart(contexts[0]), dome, &m);
  const double y[3] = {m.m[0][1], m.m[1][1], m.m[2][1]};
  double lowest = 1;
  for (int i = 0; i <= 100; i++)
    for (int j = 0; j <= 100; j++) {
      float p[3];
      Sample(d, i / 100.0f, j / 100.0f, p);
      EXPECT_NEAR(p[0] * p[0] + p[1] * p[1] + p[2] * p[2], 1.0, 1e-5);
      lowest = fmin(lowest, (p[0] * y[0] + p[1] * y[1] + p[2] * y[2]));
    }
  EXPECT_GE(lowest, -1e-6);
  for (float u : {0.0f, 0.25f, 1.0f}) {
    float p[3];
    Sample(s, u, 1.0f - u, p);
    for (int k = 0; k < 3; k++)
      EXPECT_EQ(p[k], (float)at[k]);
  }
}

// ---- The sun -----------------------------------------------------------------------------------

// With "sunPos" on, each sun turns to the sun of its place, date and time:
// its direction towards the sun against python3-ephem's (the scene's axes:
// Y up, X east, Z south) within 0.5 degree whenever the sun stands more
// than 5 degrees high, over twenty places and moments (one in summer time,
// an hour later on the clock); its stored azimuth (from the south,
// positive east) and elevation agree.  "north" turns the azimuth and the
// light about the up axis only.
TEST_F(RenderLightTest, ASunFollowsPlaceDateAndTimeAsEphemSays) {
  struct Case {
    double lon, lat;  // degrees, east and north positive
    int year, doy;
    double hours, zone;
    int summer;
  } cases[] = {
      {-122.33, 47.61, 2014, 173, 12.0, -8, 0}, {-122.33, 47.61, 2014, 173, 17.5, -8, 0},
      {-74.0, 40.71, 2021, 80, 9.25, -5, 0},    {-74.0, 40.71, 2021, 200, 13.0, -5, 1},
      {0.0, 51.48, 2000, 1, 12.0, 0, 0},        {2.35, 48.86, 2010, 150, 15.75, 1, 0},
      {13.4, 52.52, 1999, 300, 11.0, 1, 0},     {139.69, 35.69, 2005, 45, 10.5, 9, 0},
      {151.21, -33.87, 2018, 355, 8.0, 10, 0},  {18.42, -33.92, 2022, 172, 12.5, 2, 0},
      {-58.38, -34.6, 2012, 260, 16.0, -3, 0},  {77.21, 28.61, 2016, 100, 7.5, 5.5, 0},
      {37.62, 55.76, 2008, 330, 12.0, 3, 0},    {-43.17, -22.91, 2030, 20, 14.0, -3, 0},
      {-99.13, 19.43, 1980, 120, 11.0, -6, 0},  {24.94, 60.17, 2020, 172, 21.0, 2, 0},
      {103.82, 1.35, 2015, 265, 12.0, 8, 0},    {-149.9, 61.22, 2003, 350, 12.5, -9, 0},
      {31.24, 30.04, 1995, 200, 6.5, 2, 0},     {-3.7, 40.42, 2045, 90, 18.0, 1, 0},
  };
  const int n = (int)(sizeof cases / sizeof cases[0]);
  std::vector<CineItem *> suns;
  const double deg = kPi / 180.0;
  for (int i = 0; i <= n; i++) {
    const Case &c = cases[i < n ? i : 0];
    CineItem *sun = Light("sunLight", nullptr);
    SetInt(sun, 49, 1);  // sunPos
    Set(sun, 50, c.lon * deg);
    Set(sun, 51, c.lat * deg);
    Set(sun, 52, c.year * 1000.0 + c.doy);
    Set(sun, 53, c.hours);
    Set(sun, 59, c.zone);
    SetInt(sun, 63, c.summer);
    if (i == n)
      Set(sun, 58, 0.3);  // north: the first case turned
    suns.push_back(sun);
  }
  Tableau *t = Context();
  ASSERT_NE(t, nullptr);
  CineEval *start = TxConGetEvalStart(contexts[0]);
  std::string input;
  std::vector<double> got;
  for (int i = 0; i <= n; i++) {
    TableauElt *e = ElementOf(t, suns[i]);
    ASSERT_NE(e, nullptr) << i;
    float towards[3];
    Sample(e, 0.5f, 0.5f, towards);  // the sun's centre: the direction towards it
    got.insert(got.end(), towards, towards + 3);
    got.push_back(CineEvalChannel(start, suns[i], 54));
    got.push_back(CineEvalChannel(start, suns[i], 55));
    if (i < n) {
      const Case &c = cases[i];
      const double row[7] = {c.lon, c.lat, (double)c.year, (double)c.doy,
                             c.hours - c.summer - c.zone, 0, 0};
      AppendNumbers(&input, row, 7);
    }
  }
  const char *script =
      "import sys, math, datetime, ephem\n"
      "v = [float(x) for x in sys.stdin.read().split()]\n"
      "out = []\n"
      "for i in range(0, len(v), 7):\n"
      "    lon, lat, year, doy, ut = v[i:i + 5]\n"
      "    o = ephem.Observer(); o.lon = str(lon); o.lat = str(lat)\n"
      "    o.pressure = 1013; o.temp = 15; o.elevation = 0\n"
      "    t = datetime.datetime(int(year), 1, 1) + datetime.timedelta(days=doy - 1, hours=ut)\n"
      "    o.date = ephem.Date(t)\n"
      "    s = ephem.Sun(o); az, alt = float(s.az), float(s.alt)\n"
      "    out += [math.sin(az) * math.cos(alt), math.sin(alt), -math.cos(az) * math.cos(alt)]\n"
      "print(' '.join(repr(x) for x in out))\n";
  std::vector<double> want = RunPythonOracle(script, input);
  ASSERT_EQ(want.size(), (size_t)3 * n);
  int judged = 0;
  for (int i = 0; i < n; i++) {
    const double *g = &got[5 * i], *w = &want[3 * i];
    const double elevation = asin(w[1]) / deg;
    if (elevation < 5.0)
      continue;
    judged++;
    const double c = (g[0] * w[0] + g[1] * w[1] + g[2] * w[2]) /
                     sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
    EXPECT_LT(acos(fmin(1.0, c)) / deg, 0.5) << "case " << i;
    // The stored angles: azimuth from the south towards the east, the elevation.
    const double az = atan2(w[0], w[2]);
    EXPECT_LT(fabs(remainder(g[3] - az, 2 * kPi)) / deg, 0.5) << "case " << i;
    EXPECT_NEAR(g[4] / deg, elevation, 0.5) << "case " << i;
  }
  EXPECT_GE(judged, 15);
  // North: the azimuth turned by 0.3, the elevation and height kept, the vector turned about Y.
  const double *base = &got[0], *turned = &got[5 * n];
  EXPECT_NEAR(remainder(turned[3] - base[3] - 0.3, 2 * kPi), 0.0, 1e-6);
  EXPECT_NEAR(turned[4], base[4], 1e-9);
  EXPECT_NEAR(turned[1], base[1], 1e-6);
  EXPECT_NEAR(atan2(turned[0], turned[2]) - atan2(base[0], base[2]), 0.3, 1e-5);
}

// "sunPos" off: the sun's own direction and its radiance as the intensity,
// whatever "clamp"; on: the solar colour scales the light's colour and the
// strength follows "clamp": "replace" the radiance (two values), "none"
// and "clamp" the solar strength, the latter held to 1 and neither moved
// by the radiance.
TEST_F(RenderLightTest, TheSunsClampModeChoosesItsStrength) {
  CineItem *sun = Light("sunLight", nullptr);
  const double aim[3] = {0.0, -0.6, -0.8}, at[3] = {0, 10, 0};
  Place(sun, at, aim);
  ASSERT_EQ(Edit([&] {  // a white light material: the colour the sun scales
              CineItemSetParent(CineItemCreate(scene, CineLookupType("lightMaterial")), sun, 0);
            }),
            0);
  struct Case {
    int sunPos, clamp;
    double radiance;
  } cases[] = {{0, 1, 2.0}, {0, 2, 5.0}, {1, 2, 2.0}, {1, 2, 5.0},
               {1, 0, 2.0}, {1, 0, 5.0}, {1, 1, 2.0}, {1, 1, 5.0}};
  std::vector<LightColorPacket> got;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.sunPos) + " " + std::to_string(c.clamp) + " " +
                 std::to_string(c.radiance));
    SetInt(sun, 49, c.sunPos);
    SetInt(sun, 57, c.clamp);
    Set(sun, 29, c.radiance);
    TableauElt *e = ProbeLight(sun);
    ASSERT_NE(e, nullptr);
    const float from[3] = {0, 0, 0};
    const double to[3] = {0, -3, -4};
    got.push_back(Illuminate(from, nullptr, to));
    if (!c.sunPos) {
      float towards[3];
      Sample(e, 0.5f, 0.5f, towards);
      for (int k = 0; k < 3; k++)
        EXPECT_NEAR(towards[k], -aim[k], 1e-6);
      EXPECT_FLOAT_EQ(got.back().intensity, (float)c.radiance);
      EXPECT_FLOAT_EQ(got.back().color[0], 1.0f);
    }
    DropProbe();
  }
  EXPECT_FLOAT_EQ(got[2].intensity, 2.0f);  // replace: the radiance
  EXPECT_FLOAT_EQ(got[3].intensity, 5.0f);
  EXPECT_FLOAT_EQ(got[4].intensity, got[5].intensity);  // none: the sun's own strength
  EXPECT_GT(got[4].intensity, 1.0f);                    // the default noon sun is strong
  EXPECT_FLOAT_EQ(got[6].intensity, 1.0f);              // clamp: held to 1
  EXPECT_FLOAT_EQ(got[7].intensity, 1.0f);
  for (int i = 2; i < 8; i++) {
    EXPECT_LT(got[i].color[2], got[i].color[0]) << i;  // sunlight through air: less blue than red
    EXPECT_FLOAT_EQ(got[i].color[0], got[2].color[0]) << i;
  }
}

// ---- Light surfaces --------------------------------------------------------------------------

// Each kind's surface: the rectangle's fan of 4 triangles, the ellipse's, the
// spot's and the photometric light's discs of 72, the cylinder's open tube
// of 72, the point light's one sphere, the sun's surface without geometry
// (its box empty, none without a spread), none with every visibility flag
// off but for the portal, which always has one; the area and intensity
// each surface shows; its corners on the shape (the rectangle's at half
// its sides), and the camera bit of the visibility flags renewed, without
// a new surface, when "visCam" changes.
TEST_F(RenderLightTest, EachKindAddsItsShapeToTheGeometryCache) {
  struct Case {
    const char *type;
    std::vector<std::pair<int32_t, double>> channels;  // indices 30, 37 and 50 and the shape: integers
    int surfaces, primitives, kind;
    double area;     // closed forms of the shape
    double intensity;
  } cases[] = {
      {"areaLight", {{37, 1}, {48, 2.0}, {49, 0.5}}, 1, 4, 3, 1.0, 3.0},
      {"areaLight", {{37, 1}, {47, 1}, {48, 2.0}, {49, 0.5}}, 1, 72, 3, kPi / 4, 3.0},
      {"areaLight", {{30, 1}}, 0, 0, 3, 0, 0},  // every flag off (no MIS without 1 / d^2)
      {"spotLight", {{37, 1}, {47, 0.25}}, 1, 72, 3, kPi * 0.0625, 3.0 / (kPi * 0.0625)},
      {"spotLight", {{37, 1}}, 0, 0, 3, 0, 0},  // radius 0
      {"cylinderLight", {{37, 1}, {47, 0.1}, {48, 2.0}}, 1, 72, 3, 2 * kPi * 0.2, 3.0},
      {"pointLight", {{37, 1}, {47, 0.5}}, 1, 1, 2, kPi, 3.0 * 4 / kPi},
      {"photometryLight", {{37, 1}, {47, 0.4}, {48, 0.2}}, 1, 72, 3, kPi * 0.02, 3.0 / (kPi * 0.02)},
      {"sunLight", {{37, 1}, {47, 0.02}}, 1, 0, 3, 2 * kPi * (1 - cos(0.01)),
       3.0 / (2 * kPi * (1 - cos(0.01)))},
      {"sunLight", {{37, 1}}, 0, 0, 3, 0, 0},  // no spread
      {"portal", {{30, 1}}, 1, 4, 3, 1.0, -2.0},
      {"portal", {{50, 1}}, 1, 4, 3, 1.0, -1.0},
  };
  const double at[3] = {0.5, 1.0, -2.0};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.primitives));
    CineItem *item = Light(c.type, nullptr);
    Place(item, at);
    Set(item, 29, 3.0);
    for (const auto &ch : c.channels) {
      if (ch.first == 30 || ch.first == 37 || ch.first == 50 || (ch.first == 47 && ch.second == 1.0))
        SetInt(item, ch.first, (int32_t)ch.second);
      else
        Set(item, ch.first, ch.second);
    }
    Tableau *t = Context(true);
    ASSERT_NE(t, nullptr);
    LightCaches caches(t);
    int primitives = 0;
    ASSERT_EQ(caches.Surfaces(item, &primitives, c.kind), c.surfaces);
    EXPECT_EQ(primitives, c.primitives);
    GeoSurface *s = GeoCacheLookupLightSurface(caches.geo, item);
    if (!c.surfaces) {
      EXPECT_EQ(s, nullptr);
      continue;
    }
    ASSERT_NE(s, nullptr);
    EXPECT_NEAR(s->lightParm, c.area, 1e-5 * c.area);
    EXPECT_NEAR(s->lightScale, c.intensity, 1e-5 * fabs(c.intensity));
    if (!strcmp(c.type, "sunLight")) {
      EXPECT_EQ(s->segments, nullptr);
      EXPECT_GT(s->localBox[0], s->localBox[3]);  // empty
      EXPECT_EQ(s->flags2 & GEOf2_VIS_INDIRECT, 0);
    } else if (c.primitives == 4 && !strcmp(c.type, "areaLight")) {
      // The rectangle's corners, relative to the light's centre, at half its sides.
      int corners = 0;
      for (GeoVert *v = ((GeoSegment *)s->segments)->firstVert; v; v = v->next)
        corners += fabs(fabs(v->pos[0]) - 1.0f) < 1e-6 && fabs(fabs(v->pos[1]) - 0.25f) < 1e-6;
      EXPECT_EQ(corners, 4);
      EXPECT_EQ(s->pos0[0], (float)at[0]) << s->pos0[1] << " " << s->pos0[2];  // placed at the light
    }
    if (strcmp(c.type, "portal") != 0) {
      EXPECT_NE(s->flags2 & GEOf2_VIS_CAMERA, 0);
      // visCam off: the same surface, its camera bit cleared.
      SetInt(item, 37, 0);
      ASSERT_EQ(Catch([&] {
                  TableauChannelChange(t, item, 37);
                  TableauUpdate(t);
                  TxConRefresh(contexts.back(), 0, TABLEAU_LIGHT);
                }),
                0);
      TableauElt *e = ElementOf(t, item);
      ASSERT_NE(e, nullptr);
      XObject ifc = TableauEltInterface(e);
      GeoCollect collect{};
      collect.frame = caches.frame;
      collect.cache = caches.geo;
      EXPECT_EQ(TBX_CALL(TBXLIGHT, TbxLight, ifc, AddGeometry)(ifc, &collect), 0);
      EXPECT_EQ(caches.Surfaces(item, &primitives, c.kind), 1);
      EXPECT_EQ(GeoCacheLookupLightSurface(caches.geo, item), s);
      EXPECT_EQ(s->flags2 & GEOf2_VIS_CAMERA, 0);
    } else {
      // A new portal surface: seen by diffuse rays, not by refraction.
      EXPECT_NE(s->flags2 & GEOf2_VIS_INDIRECT, 0);
      EXPECT_EQ(s->flags2 & GEOf2_VIS_REFRACTION, 0);
    }
  }
}

// ---- The photometric light ------------------------------------------------------------------

// A photometric light whose file cannot be read: picking the file name
// (a user's edit) writes 537 / 179 as its radiance and a size of 0 x 0 into
// the setup action (a point-like light), and the light renders the plain
// cone: across its edge
// numpy's smoothstep of the cosine to the aim (1 %), black outside it, its
// intensity the radiance; point-like, it asks for no shadow samples.
TEST_F(RenderLightTest, AnUnreadablePhotometricFileGivesThePlainCone) {
  CineItem *item = Light("photometryLight", nullptr);
  const double at[3] = {0, 0, 3};
  Place(item, at);  // aims down -Z
  SetInt(item, 30, 0);
  Set(item, 50, 0.9);   // cone: half angle 0.45
  Set(item, 51, 0.25);  // edge
  CineAction *stored = CineActionLookup(scene, "setup");
  ASSERT_NE(stored, nullptr);
  ASSERT_EQ(Edit([&] {
              CineItemSetParent(CineItemCreate(scene, CineLookupType("lightMaterial")), item, 0);
            }),
            0);
  ASSERT_EQ(Edit([&] { CineActionSetString(setup, item, 49, "/nonexistent/fixture.ies"); }), 0);
  TableauElt *e = ProbeLight(item);
  ASSERT_NE(e, nullptr);
  CineEval *start = TxConGetEvalStart(contexts.back());
  EXPECT_NEAR(CineEvalChannel(start, item, 29), 537.0 / 179.0, 1e-9);
  EXPECT_EQ(CineEvalChannel(start, item, 47), 0.0);
  EXPECT_EQ(Quality().samples, 0);
  std::string input;
  std::vector<LightColorPacket> got;
  const float from[3] = {0, 0, 3};
  for (int i = 0; i <= 80; i++) {
    const double px = 0.04 * i, p[3] = {px, 0.0, 0.0};
    got.push_back(Illuminate(from, nullptr, p));
    AppendNumbers(&input, &px, 1);
  }
  const std::string script =
      "import sys, numpy as np\n"
      "x = np.array(sys.stdin.read().split(), float)\n"
      "e = 3.0 / np.sqrt(x * x + 9.0)\n"
      "h = 0.45; co = np.cos(np.float32(h)); ci = np.cos(h - 0.25)\n"
      "t = np.clip((e - co) / (ci - co), 0, 1)\n"
      "f = np.where(e < ci, (3 - 2 * t) * t * t, 1.0)\n"
      "f = np.where(e < co, 0.0, f)\n"
      "print(' '.join(repr(v) for v in f))\n";
  std::vector<double> want = RunPythonOracle(script.c_str(), input);
  ASSERT_EQ(want.size(), got.size());
  int edge = 0, dark = 0;
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_NEAR(got[i].color[0], want[i], 0.01 * want[i] + 1e-6) << i;
    if (want[i] > 0.0) {
      EXPECT_NEAR(got[i].intensity, 537.0f / 179.0f, 1e-5) << i;
    }
    edge += want[i] > 0.0 && want[i] < 1.0;
    dark += want[i] == 0.0;
  }
  EXPECT_GT(edge, 3);
  EXPECT_GT(dark, 3);
}

// ---- Change tracking -----------------------------------------------------------------------

struct PortCounter {
  int32_t elements = 0, all = 0;
  static void Listen(void *key, void *, uint32_t event, uint64_t) {
    PortCounter *c = (PortCounter *)key;
    c->elements += event == TABLEAUe_UPDATE;
    c->all += event == TABLEAUe_ALL;
  }
};

TEST_F(RenderLightTest, AChangedLightQueuesOneElementUpdateAndLightsWithItsNewValues) {
  const double at[3] = {0, 0, 0}, below[3] = {0, 0, -1};
  CineItem *item = Light("pointLight", at);
  Set(item, 29, 2.0);
  Tableau *t = Context(true);
  TableauElt *e = ElementOf(t, item);
  ASSERT_NE(e, nullptr);
  PortCounter counter;
  ASSERT_EQ(Catch([&] { PortAttach(TableauEventPort(t), &counter, PortCounter::Listen); }), 0);

  Set(item, 29, 7.0);
  ASSERT_EQ(Catch([&] {
              TableauChannelChange(t, item, 29);
              TableauChannelChange(t, item, 30);  // already queued: not again
            }),
            0);
  EXPECT_EQ(counter.elements, 1);
  EXPECT_EQ(counter.all, 0);
  // A lighting channel flushes the Tableau's light elements: the refresh makes them anew.
  ASSERT_EQ(Refresh(t), 0);
  e = ElementOf(t, item);
  ASSERT_NE(e, nullptr);
  Probe(e);
  const float from[3] = {0, 0, 0};
  EXPECT_FLOAT_EQ(Illuminate(from, nullptr, below).intensity, 7.0f / 1.0001f);
  DropProbe();

  // The GL state channel and a transform's channels from 12 on change nothing;
  // "volumetrics" and the link channels rebuild the whole Tableau.
  CineItem *xfrm = XfrmGetStdTransform(item, XFRM_STD_TRANSLATION, 0);
  ASSERT_EQ(Catch([&] {
              TableauChannelChange(t, item, 22);
              TableauChannelChange(t, xfrm, 12);
            }),
            0);
  EXPECT_EQ(counter.elements, 1);
  EXPECT_EQ(counter.all, 0);
  for (int32_t channel : {42, 45, 46}) {
    ASSERT_EQ(Catch([&] { TableauChannelChange(t, item, channel); }), 0);
  }
  EXPECT_EQ(counter.all, 3);
  PortDetach(TableauEventPort(t), &counter);
}

TEST_F(RenderLightTest, AFlushInOneContextLeavesTheOthersUpdatesAlone) {
  const double at[3] = {0, 0, 0}, below[3] = {0, 0, -1};
  CineItem *item = Light("pointLight", at);
  Set(item, 29, 2.0);
  Tableau *a = Context(true), *b = Context(true);
  ASSERT_TRUE(a && b && a != b);
  PortCounter ca, cb;
  ASSERT_EQ(Catch([&] {
              PortAttach(TableauEventPort(a), &ca, PortCounter::Listen);
              PortAttach(TableauEventPort(b), &cb, PortCounter::Listen);
            }),
            0);
  // visCam: a light flush queued in b only.
  ASSERT_EQ(Catch([&] { TableauChannelChange(b, item, 37); }), 0);
  EXPECT_EQ(ca.elements, 0);
  EXPECT_EQ(cb.elements, 1);
  // While b's flush waits, a changed radiance still updates a.
  Set(item, 29, 3.0);
  ASSERT_EQ(Catch([&] {
              TableauChannelChange(a, item, 29);
              TableauUpdate(a);
              TxConRefresh(contexts[0], 0, TABLEAU_LIGHT);
            }),
            0);
  EXPECT_EQ(ca.elements, 1);
  Probe(ElementOf(a, item));
  const float from[3] = {0, 0, 0};
  EXPECT_FLOAT_EQ(Illuminate(from, nullptr, below).intensity, 3.0f / 1.0001f);
  DropProbe();
  PortDetach(TableauEventPort(a), &ca);
  PortDetach(TableauEventPort(b), &cb);
}

// A point light placed through its stored world channels lights the plane
// z = 0 with its peak at its foot point; moved, it queues one element
// update (no full update) and the peak follows the new foot point.  The
// plane's pixels lie 0.05 apart along x; numpy gives the argmax of
// I cos / (r^2 + 1e-4) x cos over them.
TEST_F(RenderLightTest, TheLitPeakFollowsAMovedLight) {
  CineItem *item = Light("pointLight", nullptr);
  Set(item, 29, 4.0);
  const double first[3] = {0.3, 0.2, 2.0}, second[3] = {-1.1, -0.1, 1.5};
  Place(item, first);
  Tableau *t = Context(true);
  ASSERT_NE(t, nullptr);
  PortCounter counter;
  ASSERT_EQ(Catch([&] { PortAttach(TableauEventPort(t), &counter, PortCounter::Listen); }), 0);
  std::string pixels;
  for (int i = 0; i <= 80; i++) {
    const double x = -2.0 + 0.05 * i;
    AppendNumbers(&pixels, &x, 1);
  }
  for (const double *at : {first, second}) {
    SCOPED_TRACE(at[0]);
    if (at == second) {
      Place(item, at);
      ASSERT_EQ(Catch([&] { TableauChannelChange(t, item, XFRM_CHAN_WPOS); }), 0);
      EXPECT_EQ(counter.elements, 1);
      EXPECT_EQ(counter.all, 0);
      ASSERT_EQ(Refresh(t), 0);
    }
    TableauElt *e = ElementOf(t, item);
    ASSERT_NE(e, nullptr);
    float centre[3];
    Sample(e, 0.5f, 0.5f, centre);
    for (int k = 0; k < 3; k++)
      EXPECT_FLOAT_EQ(centre[k], (float)at[k]) << k;
    Probe(e);
    std::vector<double> lit;
    for (int i = 0; i <= 80; i++) {
      const double p[3] = {-2.0 + 0.05 * i, 0.0, 0.0};
      double d[3], r = 0;
      for (int k = 0; k < 3; k++)
        d[k] = centre[k] - p[k], r += d[k] * d[k];
      lit.push_back(Illuminate(centre, nullptr, p).intensity * d[2] / sqrt(r));
    }
    const std::string script =
        "import sys, numpy as np\n"
        "x = np.array(sys.stdin.read().split(), float)\n"
        "L = np.array([" + std::to_string(at[0]) + ", " + std::to_string(at[1]) + ", " +
        std::to_string(at[2]) + "])\n"
        "d = L[None, :] - np.c_[x, np.zeros_like(x), np.zeros_like(x)]\n"
        "r = np.linalg.norm(d, axis=1); c = d[:, 2] / r\n"
        "print(int(np.argmax(4.0 * c / (r * r + 1e-4) * c)))\n";
    std::vector<double> want = RunPythonOracle(script.c_str(), pixels);
    ASSERT_EQ(want.size(), 1u);
    const long peak = std::max_element(lit.begin(), lit.end()) - lit.begin();
    EXPECT_LE(labs(peak - (long)want[0]), 1) << peak << " " << want[0];
    DropProbe();
  }
  PortDetach(TableauEventPort(t), &counter);
}

// A spot light placed and aimed through its world channels, under a light
// material of colour (0.8, 0.5, 0.2): across the cone's edge the colour is
// the material's times (3 - 2t) t^2 in the cosine to the aim, 0 outside
// the outer cosine, and the whole colour with "outside" on (numpy).
TEST_F(RenderLightTest, ASpotLightsSmoothEdgeScalesItsLightMaterialsColour) {
  CineItem *item = Light("spotLight", nullptr);
  Set(item, 29, 1.0);
  SetInt(item, 30, 0);
  Set(item, 48, 0.9);   // cone: half angle 0.45
  Set(item, 49, 0.25);  // edge
  const double at[3] = {0.5, 0.2, 3.0};
  const double aim[3] = {0.28, 0.0, -0.96}, x[3] = {0.96, 0.0, 0.28};
  Place(item, at, aim, x);
  CineItem *layer = nullptr;
  ASSERT_EQ(Edit([&] {
              layer = CineItemCreate(scene, CineLookupType("lightMaterial"));
              CineItemSetParent(layer, item, 0);
            }),
            0);
  ASSERT_NE(layer, nullptr);
  const double colour[3] = {0.8, 0.5, 0.2};
  for (int k = 0; k < 3; k++)
    Set(layer, 7 + k, colour[k]);
  std::string input;
  for (int i = 0; i <= 80; i++) {
    const double px = -1.0 + 0.05 * i;
    AppendNumbers(&input, &px, 1);
  }
  for (int outside : {0, 1}) {
    SCOPED_TRACE(outside);
    SetInt(item, 50, outside);
    TableauElt *e = ProbeLight(item);
    ASSERT_NE(e, nullptr);
    const float from[3] = {(float)at[0], (float)at[1], (float)at[2]};
    std::vector<LightColorPacket> got;
    for (int i = 0; i <= 80; i++) {
      const double p[3] = {-1.0 + 0.05 * i, 0.2, 0.0};
      got.push_back(Illuminate(from, nullptr, p));
    }
    const std::string script =
        "import sys, numpy as np\n"
        "x = np.array(sys.stdin.read().split(), float)\n"
        "L = np.array([0.5, 0.2, 3.0]); D = np.array([0.28, 0.0, -0.96])\n"
        "P = np.c_[x, np.full_like(x, 0.2), np.zeros_like(x)]\n"
        "v = P - L; e = v @ D / np.linalg.norm(v, axis=1)\n"
        "h = 0.45; co = np.cos(np.float32(h)); ci = np.cos(h - 0.25)\n"
        "t = np.clip((e - co) / (ci - co), 0, 1)\n"
        "f = np.where(e < ci, (3 - 2 * t) * t * t, 1.0)\n"
        "f = np.where(e < co, 0.0, f)\n"
        "f = np.ones_like(f) if " + std::to_string(outside) + " else f\n"
        "print(' '.join(repr(v) for v in f))\n";
    std::vector<double> want = RunPythonOracle(script.c_str(), input);
    ASSERT_EQ(want.size(), got.size());
    int edge = 0, dark = 0;
    for (size_t i = 0; i < got.size(); i++) {
      for (int k = 0; k < 3; k++)
        EXPECT_NEAR(got[i].color[k], colour[k] * want[i], 2e-4) << i << " " << k;
      EXPECT_EQ(got[i].intensity > 0.0f, want[i] > 0.0) << i;
      edge += want[i] > 0.0 && want[i] < 1.0;
      dark += want[i] == 0.0;
    }
    if (!outside) {
      EXPECT_GT(edge, 3);  // the line crosses the smooth edge on both sides
      EXPECT_GT(dark, 3);
    }
    DropProbe();
  }
}

// Which light shaders write what depends only on where the light stands, so that the light
// loop may keep what weighing a light wrote for its evaluation at the same place: a point
// light, plain or under a plain light material, is placed, and its colour slice run again at
// the same place (another cosine and object position, the packets as the first run left them)
// writes the same; a spot (its cone scales the material's colour), a light material at half
// opacity or blended, and a texture on the light's colour are not placed.
TEST_F(RenderLightTest, ALightIsPlacedOnlyWhenEveryLayerOfItsShaderWritesTheSameAtOnePlace) {
  struct Case {
    const char *name, *kind;
    bool material;
    double opacity;
    int32_t blend;
    bool texture;
    int32_t placed;
  };
  const Case cases[] = {
      {"a point light", "pointLight", false, 1.0, 0, false, 1},
      {"a point light under a light material", "pointLight", true, 1.0, 0, false, 1},
      {"a spot light under a light material", "spotLight", true, 1.0, 0, false, 0},
      {"a light material at half opacity", "pointLight", true, 0.5, 0, false, 0},
      {"a blended light material", "pointLight", true, 1.0, 1, false, 0},
      {"a textured light colour", "pointLight", true, 1.0, 0, true, 0},
  };
  const double at[3] = {0.5, 2.0, 1.0}, to[3] = {0.0, 0.0, 0.0};
  const float from[3] = {0.5f, 2.0f, 1.0f};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CineItem *item = Light(c.kind, nullptr);
    Place(item, at);
    Set(item, 29, 2.0);
    if (c.material) {
      CineItem *layer = nullptr;
      ASSERT_EQ(Edit([&] {
                  layer = CineItemCreate(scene, CineLookupType("lightMaterial"));
                  CineItemSetParent(layer, item, 0);
                }),
                0);
      const double colour[3] = {0.8, 0.5, 0.2};
      for (int k = 0; k < 3; k++)
        Set(layer, 7 + k, colour[k]);
      Set(layer, TLAYER_CHAN_OPACITY, c.opacity);
      SetInt(layer, TLAYER_CHAN_BLEND, c.blend);
    }
    if (c.texture) {
      ASSERT_EQ(Edit([&] {
                  CineItem *t = CineItemCreate(scene, CineLookupType("constant"));
                  CineItemSetParent(t, item, -1);
                  CineActionSetString(setup, t, TLAYER_CHAN_EFFECT, "lightColor");
                }),
                0);
    }
    LightCaches caches(Context());
    LgtSource *src = caches.lights->firstSource;
    while (src && src->item != item)
      src = src->next;
    ASSERT_NE(src, nullptr);
    ASSERT_NE(src->colorSlice, nullptr);
    EXPECT_EQ(src->placed, c.placed);
    if (!c.placed)
      continue;
    GV *v = GVCreate("sample", caches.lights->vtype, 0);
    ASSERT_NE(v, nullptr);
    LightSourcePacket *s = (LightSourcePacket *)SVLightSourcePacket(v);
    LightColorPacket *colour = (LightColorPacket *)SVLightColorPacket(v);
    SetLightPath(s, colour, from, nullptr, to);
    memset(colour, 0x3f, sizeof *colour);  // whatever the packet held, but a cleared unshadowed colour
    memset(colour->unshadowedColor, 0, sizeof colour->unshadowedColor);
    s->source = src, s->item = src->item;
    EXPECT_EQ(Catch([&] { TBX_CALL(TBXSLICE, TbxSlice, src->colorSlice, Evaluate)(src->colorSlice, v); }), 0);
    const LightColorPacket once = *colour;
    EXPECT_GT(once.intensity, 0.0f);
    s->cosine = 0.7f;
    memset(colour->unshadowedColor, 0, sizeof colour->unshadowedColor);
    for (int k = 0; k < 3; k++)
      SVPositionPacket(v)->oPos[k] = 5.0 + k;
    EXPECT_EQ(Catch([&] { TBX_CALL(TBXSLICE, TbxSlice, src->colorSlice, Evaluate)(src->colorSlice, v); }), 0);
    EXPECT_EQ(memcmp(&once, colour, sizeof once), 0);
    GVDestroy(v);
  }
}

// ---- Photon emission ------------------------------------------------------------------------

// A light source that records, at each evaluation, the photon's ray, its
// "light.source" and surface place and the bucket's sample counter, and
// answers a fixed "light.color".
struct PhotonLog {
  struct Photon {
    double origin[3], direction[3], source[3], sourceDirection[3], surface[3];
    float distance;
    int32_t counter;
  };
  XObjectPair pair;
  Bucket *bucket = nullptr;
  std::vector<Photon> photons;
  static KxResult Evaluate(XObject self, GV *sample) {
    PhotonLog *log = static_cast<PhotonLog *>(self->instance);
    const SVPktRay *ray = SVRayPacket(sample);
    const LightSourcePacket *s = (const LightSourcePacket *)SVLightSourcePacket(sample);
    const SVPktPosition *at = SVPositionPacket(sample);
    Photon p;
    for (int k = 0; k < 3; k++) {
      p.origin[k] = ray->origin[k], p.direction[k] = ray->direction[k];
      p.source[k] = s->position[k], p.sourceDirection[k] = s->direction[k];
      p.surface[k] = at->oPos[k];
    }
    p.distance = s->distance;
    p.counter = log->bucket->sampleCounter;
    log->photons.push_back(p);
    LightColorPacket *c = (LightColorPacket *)SVLightColorPacket(sample);
    c->color[0] = 1.0f, c->color[1] = 0.5f, c->color[2] = 0.25f;
    c->caustics = 2.0f;
    c->intensity = 3.0f;
    return 0;
  }
  PhotonLog() {
    static XCOMMethod methods[4] = {nullptr, nullptr, nullptr, (XCOMMethod)Evaluate};
    pair = {methods, this};
  }
};

// A worker's bucket and its sample vector with the packets a photon is
// written to.
struct PhotonBucket {
  Bucket *bucket = nullptr;
  RenderSettings *settings = nullptr;
  XObject type = nullptr;
  GV *vector = nullptr;
  PhotonBucket() {
    bucket = (Bucket *)calloc(1, sizeof(Bucket));
    settings = (RenderSettings *)calloc(1, sizeof(RenderSettings));
    bucket->settings = settings;
    EXPECT_EQ(Catch([&] {
                type = VTypeAllocate("sample");
                for (const char *p : {"sample.ray", "light.source", "light.color", "sample.position",
                                      "renderBucket"})
                  VTypeAddPacket(type, p, VTYPE_WRITE | VTYPE_READ);
                VTypeMerge(type, RenderSampleVType());  // what a traced ray reads and writes
                vector = GVCreate("sample", type, 0);
                SVSetBucket(vector, bucket);
              }),
              0);
  }
  ~PhotonBucket() {
    if (vector)
      GVDestroy(vector);
    XObjectRelease(type);
    free(settings);
    free(bucket);
  }
};

// Each kind's photons for a count, over the workers 0 to 7 and 8: the
// total traced (the bucket's ray count), every photon owned by its worker
// (its slot or column modulo 8, read from the running index), the running
// index advanced by one per cell and stored back, "light.source" equal to
// the ray; and the photons' places and directions distributed as the
// kind's shape and lobe ask (scipy's Kolmogorov-Smirnov tests over the
// photons of all workers; columns in the light's frame: place a, b, c,
// direction u, v, w).
TEST_F(RenderLightTest, EachKindEmitsItsShareOfPhotonsOverTheEightWorkers) {
  struct Kind {
    const char *type;
    int32_t shape;
    int32_t count, traced, cells;
    const char *statistics;  // numpy expressions that must be uniform on [0, 1]
  } kinds[] = {
      {"pointLight", 0, 4000, 3996, 111, "(w + 1) / 2, np.arctan2(v, u) / (2 * np.pi) % 1"},
      {"pointLight", 0, 0, 0, 0, ""},
      {"pointLight", 0, -5, 0, 0, ""},  // a negative count is none
      {"spotLight", 0, 4000, 3969, 63, "(np.arccos(np.clip(w, -1, 1)) / 0.35) ** 2"},
      {"spotLight", 0, 0, 1, 1, ""},
      {"spotLight", 0, -5, 1, 1, ""},
      {"areaLight", 0, 4000, 4000, 0, "a / 1.5 + 0.5, b / 0.8 + 0.5, w * w"},
      {"areaLight", 1, 4000, 4000, 0, "(2 * a / 1.5) ** 2 + (2 * b / 0.8) ** 2, w * w"},
      {"areaLight", 0, 0, 0, 0, ""},
      {"cylinderLight", 0, 4000, 4000, 0,
       "c / 2.0 + 0.5, np.arctan2(b, a) / (2 * np.pi) % 1, ((u * a + v * b) / 0.3) ** 2"},
      {"cylinderLight", 0, 0, 0, 0, ""},
      {"sunLight", 0, 100, 100, 10, ""},
  };
  const double at[3] = {0.5, -1.0, 2.0};
  const double aim[3] = {0.0, -0.6, -0.8}, across[3] = {1.0, 0.0, 0.0};
  const double up[3] = {0.0, 0.8, -0.6};  // aim x across, the light's Y
  for (const Kind &k : kinds) {
    SCOPED_TRACE(std::string(k.type) + " " + std::to_string(k.shape) + " " +
                 std::to_string(k.count));
    CineItem *item = Light(k.type, nullptr);
    Set(item, 29, 1.0);
    Place(item, at, aim, across);
    if (!strcmp(k.type, "spotLight")) {
      Set(item, 47, 0.1);
      Set(item, 48, 0.7);
    } else if (!strcmp(k.type, "areaLight")) {
      SetInt(item, 47, k.shape);
      Set(item, 48, 1.5);
      Set(item, 49, 0.8);
    } else if (!strcmp(k.type, "cylinderLight")) {
      Set(item, 47, 0.3);
      Set(item, 48, 2.0);
    }
    Tableau *t = Context();
    TableauElt *e = ElementOf(t, item);
    ASSERT_NE(e, nullptr);
    XObject ifc = TableauEltInterface(e);
    const bool slots = k.cells == 0;
    const int32_t start = 100;
    PhotonLog log;
    std::string rows;
    int32_t traced = 0;
    for (int32_t worker = 0; worker <= 8; worker++) {
      PhotonBucket pb;
      ASSERT_NE(pb.vector, nullptr);
      pb.bucket->sampleCounter = start;
      pb.settings->animatedNoise = worker & 1;  // the random-sequence offset: 53 x frame, or 0
      pb.settings->frame = 7;
      log.bucket = pb.bucket;
      log.photons.clear();
      ASSERT_EQ(Catch([&] {
                  EXPECT_EQ(TBX_CALL(TBXLIGHT, TbxLight, ifc, EmitPhotons)(ifc, k.count, worker,
                                                                            &log.pair, pb.vector),
                            0);
                }),
                0);
      traced += pb.bucket->rayCounter;
      EXPECT_EQ(pb.bucket->randomOffset, worker & 1 ? 371 : 0) << worker;
      if (worker == 8) {
        EXPECT_EQ(pb.bucket->rayCounter, 0);
        continue;
      }
      // Every cell walked: the counter stands after the last.
      const int32_t cells = slots ? std::max(k.count, 0) : k.traced;
      EXPECT_EQ(pb.bucket->sampleCounter, start + cells) << worker;
      if (!strcmp(k.type, "sunLight"))
        continue;  // one evaluation before the grid
      EXPECT_EQ((int32_t)log.photons.size(), pb.bucket->rayCounter) << worker;
      for (const PhotonLog::Photon &p : log.photons) {
        const int32_t index = p.counter - start;
        EXPECT_EQ((slots ? index : index % k.cells) % 8, worker) << index;
        EXPECT_EQ(p.distance, 1.0f);
        double len = 0, place[3] = {0, 0, 0}, dir[3] = {0, 0, 0};
        const double *frame[3] = {across, up, aim};
        for (int j = 0; j < 3; j++) {
          EXPECT_NEAR(p.source[j], p.origin[j], 1e-6);
          EXPECT_NEAR(p.sourceDirection[j], p.direction[j], 1e-6);
          len += p.direction[j] * p.direction[j];
          for (int q = 0; q < 3; q++) {
            place[j] += (p.origin[q] - at[q]) * frame[j][q];
            dir[j] += p.direction[q] * frame[j][q];
          }
        }
        EXPECT_NEAR(len, 1.0, 1e-5);
        if (!strcmp(k.type, "areaLight")) {
          EXPECT_NEAR(p.surface[0] * 1.5, place[0], 1e-5);  // the surface place (a, b, 0)
          EXPECT_NEAR(p.surface[1] * 0.8, place[1], 1e-5);
        }
        const double row[6] = {place[0], place[1], place[2], dir[0], dir[1], dir[2]};
        AppendNumbers(&rows, row, 6);
      }
    }
    EXPECT_EQ(traced, k.traced);
    if (!*k.statistics)
      continue;
    EXPECT_GT(UniformPValue("a, b, c, u, v, w", k.statistics, rows), 0.01);
  }
}

// ---- Start, stop, start ----------------------------------------------------------------------

TEST_F(RenderLightTest, ASecondEngineStartRendersTheSameLightBitForBit) {
  std::vector<float> runs[2];
  for (int run = 0; run < 2; run++) {
    if (run) {
      DropProbe();
      for (TxCon *c : contexts)
        EXPECT_EQ(Catch([&] { TxConDestroy(c); }), 0);
      contexts.clear();
      Stop();
      ASSERT_TRUE(Start(client));
      ASSERT_EQ(Edit([&] {
                  scene = CinemaCreate(0);
                  render = CineItemCreate(scene, RenderPolyType());
                }),
                0);
      setup = CineActionGetDefault(scene, CINE_ACTION_EDIT);
    }
    const double at[3] = {0, 0, 0};
    CineItem *item = Light("spotLight", at);
    Set(item, 47, 0.3);
    TableauElt *e = ProbeLight(item);
    ASSERT_NE(e, nullptr);
    for (int i = 0; i < 64; i++) {
      float p[3];
      Sample(e, (i % 8 + 0.5f) / 8, (i / 8 + 0.5f) / 8, p);
      const double q[3] = {0.05 * i - 1.6, 0.3, -1.5};
      LightColorPacket c = Illuminate(p, nullptr, q);
      runs[run].push_back(c.intensity);
      runs[run].push_back(c.density);
      runs[run].insert(runs[run].end(), p, p + 3);
    }
    EXPECT_GT(Quality().radiance, 0.0f);
  }
  ASSERT_EQ(runs[0].size(), runs[1].size());
  EXPECT_EQ(memcmp(runs[0].data(), runs[1].data(), runs[0].size() * sizeof(float)), 0);
}

// ---- Light volumes -----------------------------------------------------------------------

TEST_F(RenderLightTest, AVolumetricLightsVolumeBoundsItsConeSphereOrCylinderOverTheShutter) {
  struct Case {
    const char *type;
    double size, height;  // cone or radius; height
    bool moving, tilted;
  } const cases[] = {// the second cone, past 90 degrees, is sin(cone) x height across
                     {"spotLight", 0.6, 5.0, false, false}, {"spotLight", 2.0, 5.0, true, true},
                     {"pointLight", 1.5, 0, true, false},   {"sunLight", 0.8, 3.0, false, true},
                     {"areaLight", 1.0, 0, false, false}};
  const double from[3] = {1, 2, 6}, to[3] = {2.5, 1.5, 5}, tilt[3] = {0.4, -0.3, 0.2};
  std::string input;
  std::vector<std::array<float, 6>> bounds;
  std::vector<CineItem *> lights;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    for (CineItem *l : lights)
      SetInt(l, 42, 0);
    CineItem *item = Light(c.type, from, c.tilted ? tilt : nullptr);
    lights.push_back(item);
    SetInt(item, 42, 1);
    SetInt(item, CineItemLookupChannel(item, "vsamples"), 12);
    const bool spot = !strcmp(c.type, "spotLight"), sun = !strcmp(c.type, "sunLight");
    if (spot || sun) {
      Set(item, CineItemLookupChannel(item, spot ? "cone" : "radius"), c.size);
      Set(item, CineItemLookupChannel(item, "height"), c.height);
    } else if (!strcmp(c.type, "pointLight")) {
      Set(item, CineItemLookupChannel(item, "vrad"), c.size);
    }
    if (c.moving) {
      ASSERT_EQ(Edit([&] {
                  CineItem *x = XfrmGetStdTransform(item, XFRM_STD_TRANSLATION, 0);
                  for (int a = 0; a < 3; a++) {
                    CineActionSetValue(setup, x, XFRM_CHAN_X + a, from[a], 0.0, 0);
                    CineActionSetValue(setup, x, XFRM_CHAN_X + a, to[a], 1.0, 0);
                  }
                }),
                0);
    }
    Tableau *t = Context(false, c.moving ? 1.0 : 0.0);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(TableauEltCount(t, TABLEAU_VOLUME), 1);
    XObject ifc = TableauEltInterface(TableauEltByIndex(t, TABLEAU_VOLUME, 0));
    ASSERT_STREQ(XObjectType(ifc), "tblx.lightVolume");
    std::array<float, 6> box;
    box.fill(-1);
    EXPECT_EQ(TBX_CALL(TBXVOLUME, TbxVolume, ifc, Bound)(ifc, box.data()), 0);
    EXPECT_EQ(TBX_CALL(TBXVOLUME, TbxVolume, ifc, Roles)(ifc), 1u);
    double at = -1, amount = -1;
    int32_t own = -1;
    const double point[3] = {0, 0, 0};
    EXPECT_EQ(TBX_CALL(TBXVOLUME, TbxVolume, ifc, ClipIntersect)(ifc, nullptr, nullptr, nullptr,
                                                                 &at, &own),
              0);
    EXPECT_EQ(TBX_CALL(TBXVOLUME, TbxVolume, ifc, ClipAt)(ifc, nullptr, nullptr, nullptr, point,
                                                          1, &amount),
              0);
    EXPECT_EQ(at, 0.0);
    EXPECT_EQ(amount, 0.0);
    bounds.push_back(box);
    Matrix m0, m1;
    Vector p0, p1;
    XfrmWorldTransform3Off(TxConGetEvalStart(contexts.back()), item, &m0, &p0);
    XfrmWorldTransform3Off(TxConGetEvalEnd(contexts.back()), item, &m1, &p1);
    if (c.moving) {
      EXPECT_GT(fabs(p1.x - p0.x), 0.1) << "the light moves over the shutter";
    }
    MatrixNormalize(&m0);
    const double across = sin(c.size) * c.height;
    double local[6] = {0, 0, 0, 0, 0, 0};
    if (spot)
      local[0] = local[1] = -across, local[2] = -c.height, local[3] = local[4] = across;
    else if (sun)
      local[0] = local[1] = -c.size, local[2] = -c.height, local[3] = local[4] = c.size;
    else if (!strcmp(c.type, "pointLight"))
      local[0] = local[1] = local[2] = -c.size, local[3] = local[4] = local[5] = c.size;
    const double d[3] = {p1.x - p0.x, p1.y - p0.y, p1.z - p0.z};
    AppendNumbers(&input, local, 6);
    AppendNumbers(&input, &m0.m[0][0], 9);
    AppendNumbers(&input, &p0.x, 3);
    AppendNumbers(&input, d, 3);
  }
  const std::vector<double> expect = RunPythonOracle(kTurnedBoxScript, input);
  ASSERT_EQ(expect.size(), 6 * bounds.size());
  for (size_t i = 0; i + 1 < bounds.size(); i++)
    for (int k = 0; k < 6; k++)
      EXPECT_NEAR(bounds[i][k], expect[6 * i + k], 1e-4) << cases[i].type << " " << k;
  // A kind without a primitive keeps an empty box.
  for (int k = 0; k < 6; k++)
    EXPECT_EQ(bounds.back()[k], 0.0f) << k;
}

}  // namespace
