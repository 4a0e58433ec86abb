// Buckets over a started render system: the settings of a time sample
// against closed forms and numpy, and the sample vectors and environment
// slices of a frame's buckets.
#include <malloc.h>
#include <math.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/config.h>
#include <brevik/exotype.h>
#include <brevik/heap.h>
#include <brevik/image.h>
#include <brevik/port.h>
#include <brevik/xcom.h>
#include <talmor/raytrace.h>
#include <talmor/rndjob.h>
#include <talmor/rndr.h>
#include <talmor/svec.h>
#include <talmor/svpacket.h>
#include <talmor/tblx.h>

#include "../rndr/geocache_private.h"
#include "faultinject.h"
#include "pyoracle.h"
#include "scenetest.h"

namespace {

// The Tableau unit's registrations are made once per process: the render
// system stays started for the whole program.
::testing::Environment *const gEnv = AddStartedEnvironment(StartRenderSystem, StopRenderSystem, true);

struct SettingsFree {
  void operator()(RenderSettings *s) const { delete s; }
};
using Settings = std::unique_ptr<RenderSettings, SettingsFree>;

// A Tableau for each test over the started render system.
class RenderBucketTest : public ::testing::Test {
 protected:
  // Catch returns zero when the lambda raises no error, so a Tableau that can't be made ends the
  // test here through ASSERT. The member stays null in that case, which TearDown checks for.
  void SetUp() override {
    ASSERT_EQ(Catch([&] { tableau = TableauCreate(0.0f, 1.0f); }), 0);
  }
  // The Tableau goes before the shaders that were added to it. The pointer is tested because
  // TearDown also runs after a SetUp that failed.
  void TearDown() override {
    if (tableau) {
      EXPECT_EQ(Catch([&] { TableauDestroy(tableau); }), 0);
    }
    // These are the references AddEnvironment got from LShaderAllocate. They are held up to this
    // point even when a test has replaced its Tableau several times, so a shader returned by
    // AddEnvironment can be used until the test ends.
    for (XObject o : kept)
      XObjectRelease(o);
  }
  // A new environment of the Tableau: a shader with one static per packet.
  XObject AddEnvironment(const std::vector<std::pair<const char *, std::vector<uint8_t>>> &statics) {
    XObject shader = nullptr;
    // Allocation, statics and insertion run under one Catch, so an error in any of the three steps
    // is reported as a single test failure. EXPECT rather than ASSERT is used because the method
    // returns a value.
    EXPECT_EQ(Catch([&] {
                shader = LShaderAllocate("sample", NULL, NULL, NULL);
                for (const auto &st : statics)
                  LShaderAddStatic(shader, 1, st.first, st.second.data(), st.second.size());
                TableauAddElement(tableau, NULL, shader);
              }),
              0);
    kept.push_back(shader);
    return shader;
  }
  // Takes the raw bytes of the value at the time of the call, so later edits to the packet don't
  // reach the environment. An array argument is deduced as an array and not as a pointer:
  // int32_t[4] gives 16 bytes and float[10] gives 40. T must be trivially copyable, and a pointer
  // inside a packet is copied as a pointer, so what it points to must outlive the Tableau's use of
  // it.
  template <class T>
  static std::pair<const char *, std::vector<uint8_t>> Static(const char *name, const T &value) {
    const uint8_t *p = (const uint8_t *)&value;
    return {name, std::vector<uint8_t>(p, p + sizeof value)};
  }
  Tableau *tableau = nullptr;
  std::vector<XObject> kept;
};

// A render of 1920 x 1080 with one "shade.color" output.
void FrameSettings(RenderSettings *s) {
  // The aspect is stored separately from the size, so a test that changes width and height for a
  // perspective camera has to set frameAspect again as well.
  s->width = 1920;
  s->height = 1080;
  s->frameAspect = 1920.0f / 1080.0f;
  s->pixelAspect = 1.0f;
  s->outputCount = 1;
  s->outputs[0].type = 0;
  s->outputs[0].gain = 1.0f;
}

// Packets with values chosen so that each derived setting is easy to recognise. Both ends of the
// shutter get the same camera, and a test edits the fields it is about before turning the packets
// into statics.
struct TimePackets {
  GlobalDisplacementPacket disp{};
  GlobalLightingPacket light{};
  GlobalIndirectPacket indirect{};
  GlobalCausticsPacket caustics{};
  CameraFrustumPacket open{}, close{};
  TimePackets() {
    // The sample's ambient is colour times radiance: 0.5, 1.0 and 0.25 times 0.4 give the 0.2, 0.4
    // and 0.1 that are expected later.
    light.ambColor[0] = 0.5f, light.ambColor[1] = 1.0f, light.ambColor[2] = 0.25f;
    light.ambRad = 0.4f;
    // The clamp is expected to come out divided by the colour output's gain: 3 at a gain of 1, and
    // 6 at a gain of 0.5.
    light.rayClamp = 3.0f;
    light.reflDepth = 4;
    light.refrDepth = 6;
    light.batchSize = 32;
    indirect.irrRate = 2.5f;
    indirect.irrRays = 4;
    indirect.irrRays2 = 3;  // a factor: irrRays2 becomes 12
    indirect.irrVals = 3;
    indirect.irrStart = 3;
    indirect.irrEnd = 2;
    indirect.irrWalk = 1;
    for (CameraFrustumPacket *f : {&open, &close}) {
      f->apertureX = 0.036f;
      f->apertureY = 0.024f;
      f->squeeze = 1.0f;
      f->focalLen = 0.5f;
      f->focusDist = 5.0f;
      f->fStop = 4.0f;
      f->irisBias = 0.5f;
      f->convDist = 2.0f;
      f->irisBlades = 6;
      // The packet was zeroed, so writing the diagonals is enough to make both matrices the
      // identity.
      for (int k = 0; k < 3; k++)
        f->orientation[k][k] = f->inverse[k][k] = 1.0;
    }
  }
};

TEST_F(RenderBucketTest, TimeSettingsFitTheFilmAndClampAsTheirClosedForms) {
  // One film of ratio 1.5 meets a wider image (1920 x 1080, ratio 1.778), a narrower one (1000 x
  // 1000) and an equal one. A fit keeps one side and derives the other: fill at 1920 x 1080 keeps
  // 0.036 and gives a height of 0.024 * 1.5 / 1.778 = 0.02025, while overscan keeps 0.024 and
  // gives a width of 0.04267. An unknown fit leaves the film as it was.
  struct Case {
    const char *what;
    float filmW, filmH;
    int32_t width, height, fit;
    double wantW, wantH;
  } fits[] = {
      {"fill, film narrower", 0.036f, 0.024f, 1920, 1080, 0, 0.036, 0.024 * 1.5 / (1920.0 / 1080)},
      {"horizontal, narrower", 0.036f, 0.024f, 1920, 1080, 1, 0.036, 0.024 * 1.5 / (1920.0 / 1080)},
      {"vertical, narrower", 0.036f, 0.024f, 1920, 1080, 2, 0.036 * (1920.0 / 1080) / 1.5, 0.024},
      {"overscan, narrower", 0.036f, 0.024f, 1920, 1080, 3, 0.036 * (1920.0 / 1080) / 1.5, 0.024},
      {"fill, film wider", 0.036f, 0.024f, 1000, 1000, 0, 0.024, 0.024},
      {"horizontal, wider", 0.036f, 0.024f, 1000, 1000, 1, 0.036, 0.036},
      {"vertical, wider", 0.036f, 0.024f, 1000, 1000, 2, 0.024, 0.024},
      {"overscan, wider", 0.036f, 0.024f, 1000, 1000, 3, 0.036, 0.036},
      {"equal ratios", 0.036f, 0.024f, 1500, 1000, 0, 0.036, 0.024},
      {"unknown fit", 0.036f, 0.024f, 1920, 1080, 7, 0.036, 0.024},
  };
  for (const Case &c : fits) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh Tableau, so the camera it adds is the sole environment there and no
    // earlier case's statics can be read.
    ASSERT_EQ(Catch([&] { TableauDestroy(tableau); tableau = TableauCreate(0.0f, 1.0f); }), 0);
    TimePackets p;
    p.open.apertureX = c.filmW;
    p.open.apertureY = c.filmH;
    AddEnvironment({Static("camera.frustum", p.open), Static("camera.frustum_T1", p.close)});
    Settings s(new RenderSettings());
    FrameSettings(s.get());
    s->width = c.width;
    s->height = c.height;
    s->frameAspect = (float)c.width / c.height;
    s->filmFit = c.fit;
    ASSERT_EQ(Catch([&] { RenderGetTimeSettings(tableau, s.get()); }), 0);
    // The tolerance is relative, one part in a million, because the wanted sizes are worked out in
    // double precision.
    EXPECT_NEAR(s->filmWidth, c.wantW, 1e-6 * c.wantW);
    EXPECT_NEAR(s->filmHeight, c.wantH, 1e-6 * c.wantH);
  }
  // The fitted fill film through a 500 mm lens: its solid angle and the
  // cosine of the angle to its corner, from numpy.
  const char *kOracle = R"PY(
import sys
import numpy as np
fw, fh, f = [float(x) for x in sys.stdin.read().split()]
a, b = fw / 2, fh / 2
print(4 * np.arctan(a * b / (f * np.sqrt(a * a + b * b + f * f))), np.cos(np.arctan(np.hypot(a, b) / f)))
)PY";
  ASSERT_EQ(Catch([&] { TableauDestroy(tableau); tableau = TableauCreate(0.0f, 1.0f); }), 0);
  TimePackets p;
  AddEnvironment({Static("camera.frustum", p.open), Static("camera.frustum_T1", p.close),
                  Static("global.lighting", p.light), Static("global.indirect", p.indirect)});
  Settings s(new RenderSettings());
  FrameSettings(s.get());
  // The flag is set on purpose before the call, so that the check of renderFlags below can see it
  // cleared.
  s->renderFlags = RENDERf_SUBPIXEL;
  ASSERT_EQ(Catch([&] { RenderGetTimeSettings(tableau, s.get()); }), 0);
  // This checks the input of the oracle first. The two numbers passed on are the fitted sizes, so
  // a wrong fit would otherwise move both sides of the comparison together.
  EXPECT_NEAR(s->filmHeight, 0.02025, 1e-8);
  // The third number is focalLen from TimePackets, in the same unit as the film size.
  const double in[3] = {s->filmWidth, s->filmHeight, 0.5};
  std::string input;
  AppendNumbers(&input, in, 3);
  std::vector<double> want = RunPythonOracle(kOracle, input);
  ASSERT_EQ(want.size(), 2u);
  // pixelSolidAngle holds the square root of a pixel's mean solid angle, so it is squared and
  // multiplied by the pixel count to get the whole film. For this film the total is about
  // 0.0029135, which makes the field about 3.75e-5.
  double solid = (double)s->pixelSolidAngle * s->pixelSolidAngle * 1920 * 1080;
  EXPECT_NEAR(solid, want[0], 0.005 * want[0]);
  EXPECT_NEAR(s->cosHalfDiagonal, want[1], 1e-6);
  // The other values of this sample.
  EXPECT_NEAR(s->ambient[0], 0.2f, 1e-7);
  EXPECT_NEAR(s->ambient[1], 0.4f, 1e-7);
  EXPECT_NEAR(s->ambient[2], 0.1f, 1e-7);
  // The ray depth is the larger of the reflection depth 4 and the refraction depth 6.
  EXPECT_EQ(s->rayDepth, 6);
  EXPECT_EQ(s->irrRays2, 12);
  EXPECT_EQ(s->irrStart, 3);
  EXPECT_EQ(s->irrEnd, 2);
  EXPECT_FLOAT_EQ(s->rayClamp, 3.0f);
  // The inverses come from focusDist 5 and convDist 2. The blade angle is pi divided by the number
  // of blades, here 6.
  EXPECT_FLOAT_EQ(s->invFocusDistance, 0.2f);
  EXPECT_FLOAT_EQ(s->invConvergence, 0.5f);
  EXPECT_FLOAT_EQ(s->bladeAngle, (float)(M_PI / 6));
  EXPECT_FLOAT_EQ(s->bladeTan, (float)tan(M_PI / 6));
  // The mask limits the check to three flags: the subpixel one must be gone and the other two set.
  // DISP_SETTINGS is expected although this environment was given no displacement packet.
  EXPECT_EQ(s->renderFlags & (RENDERf_SUBPIXEL | RENDERf_DISP_SETTINGS | RENDERf_LIGHT_SETTINGS),
            RENDERf_DISP_SETTINGS | RENDERf_LIGHT_SETTINGS);
  for (int k = 0; k < 3; k++) {  // the identity camera looks down -z
    EXPECT_EQ(s->viewRight[k], k == 0 ? 1.0f : 0.0f);
    EXPECT_EQ(s->viewUp[k], k == 1 ? 1.0f : 0.0f);
    EXPECT_EQ(s->viewForward[k], k == 2 ? -1.0f : 0.0f);
  }
  // A spherical projection at 1000 x 500.
  s->projection = 4;
  s->width = 1000;
  s->height = 500;
  ASSERT_EQ(Catch([&] { RenderGetTimeSettings(tableau, s.get()); }), 0);
  EXPECT_NEAR(s->pixelSolidAngle, sqrt(2 * M_PI * M_PI / 500000), 1e-7);
  // The call stands outside Catch, as it has to return without raising an error.
  RenderGetTimeSettings(nullptr, s.get());  // no Tableau: nothing
}

TEST_F(RenderBucketTest, TimeSettingsClampTheirInputs) {
  // kCache and kCache2 are two arrays with the same text at different addresses, so the case with
  // one file passes when names are compared by their characters and not by pointer. They are
  // static because the packets carry just their addresses.
  static const char kCache[] = "/tmp/irr.cache", kCache2[] = "/tmp/irr.cache";
  static const char kOther[] = "/tmp/other.cache";
  // Each case changes one group of inputs and checks what comes out. The edit gets the settings
  // too, because some inputs, such as the outputs, live there and not in a packet. Two
  // neighbouring values can clamp differently: a batch size of -5 becomes 256, but 0 becomes 1.
  struct Case {
    const char *what;
    void (*edit)(TimePackets *p, RenderSettings *s);
    void (*check)(const RenderSettings *s);
  } cases[] = {
      {"deep reflections", [](TimePackets *p, RenderSettings *) { p->light.reflDepth = 300, p->light.refrDepth = 5; },
       [](const RenderSettings *s) {
         // The ray depth is taken from the clamped depths: the larger of 128 and 5 is 128, not the
         // 300 that was asked for.
         EXPECT_EQ(s->reflDepth, 128);
         EXPECT_EQ(s->refrDepth, 5);
         EXPECT_EQ(s->rayDepth, 128);
       }},
      {"negative batch", [](TimePackets *p, RenderSettings *) { p->light.batchSize = -5; },
       [](const RenderSettings *s) { EXPECT_EQ(s->batchSize, 256); }},
      {"empty batch", [](TimePackets *p, RenderSettings *) { p->light.batchSize = 0; },
       [](const RenderSettings *s) { EXPECT_EQ(s->batchSize, 1); }},
      {"no iris blades", [](TimePackets *p, RenderSettings *) { p->open.irisBlades = 0; },
       [](const RenderSettings *s) {
         // Zero blades count as one, which avoids a division by zero: the angle is pi / 1, its
         // cosine -1, and its tangent zero up to rounding.
         EXPECT_FLOAT_EQ(s->bladeAngle, (float)M_PI);
         EXPECT_FLOAT_EQ(s->bladeCos, -1.0f);
         EXPECT_NEAR(s->bladeTan, 0.0f, 1e-6);
       }},
      {"one irradiance file loaded and saved",
       [](TimePackets *p, RenderSettings *) {
         p->indirect.irrLEnable = p->indirect.irrSEnable = 1;
         p->indirect.irrLName = (void *)kCache;
         p->indirect.irrSName = (void *)kCache2;
       },
       [](const RenderSettings *s) {
         // TimePackets asks for the walk with irrWalk = 1. It is switched off when the same file
         // is both loaded and saved, and stays on in the next case, where the names differ.
         EXPECT_EQ(s->irrWalk, 0);
         EXPECT_EQ(s->irrFileMode, 3);
       }},
      {"two irradiance files",
       [](TimePackets *p, RenderSettings *) {
         p->indirect.irrLEnable = p->indirect.irrSEnable = 1;
         p->indirect.irrLName = (void *)kCache;
         p->indirect.irrSName = (void *)kOther;
       },
       [](const RenderSettings *s) { EXPECT_EQ(s->irrWalk, 1); }},
      {"only a depth output", [](TimePackets *, RenderSettings *s) { s->outputs[0].type = 11; },
       [](const RenderSettings *s) { EXPECT_EQ(s->rayClamp, 0.0f); }},
      {"half gain on the colour", [](TimePackets *, RenderSettings *s) { s->outputs[0].gain = 0.5f; },
       [](const RenderSettings *s) { EXPECT_FLOAT_EQ(s->rayClamp, 6.0f); }},
      {"clipping", [](TimePackets *p, RenderSettings *) { p->open.clipping = 1; },
       [](const RenderSettings *s) {
         EXPECT_EQ(s->clipping, 1.0f);
         // The sum is 2 when both fields are 1, which checks the pair in one line.
         EXPECT_EQ(s->clipSeen + s->clipUsed, 2);
       }},
      {"small lens values",
       [](TimePackets *p, RenderSettings *) {
         p->open.focalLen = p->close.focalLen = 0.0f;
         p->open.fStop = -1.0f;
         p->open.irisBias = 1.5f;
         p->indirect.irrStart = 9;
         p->indirect.irrEnd = 0;
         p->indirect.irrVals = 0;
       },
       [](const RenderSettings *s) {
         // Zero and negative lens values rise to 0.0001, which keeps later divisions finite. At
         // the top irisBias stops just below one, so 1.5 becomes 0.9999.
         EXPECT_EQ(s->focalLength[0], 0.0001f);
         EXPECT_EQ(s->focalLength[1], 0.0001f);
         EXPECT_EQ(s->fStop, 0.0001f);
         EXPECT_EQ(s->irisBias, 0.9999f);
         // irrStart is limited from above, 9 to 6, while irrEnd and irrValues are raised from 0 to
         // 1.
         EXPECT_EQ(s->irrStart, 6);
         EXPECT_EQ(s->irrEnd, 1);
         EXPECT_EQ(s->irrValues, 1);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Catch([&] { TableauDestroy(tableau); tableau = TableauCreate(0.0f, 1.0f); }), 0);
    TimePackets p;
    Settings s(new RenderSettings());
    FrameSettings(s.get());
    // The edit has to come before AddEnvironment, since Static copies the packet bytes at that
    // call.
    c.edit(&p, s.get());
    AddEnvironment({Static("camera.frustum", p.open), Static("camera.frustum_T1", p.close),
                    Static("global.lighting", p.light), Static("global.indirect", p.indirect)});
    ASSERT_EQ(Catch([&] { RenderGetTimeSettings(tableau, s.get()); }), 0);
    c.check(s.get());
  }
}



TEST_F(RenderBucketTest, TheMidShutterFrameInterpolatesTheShutterCameras) {
  // Rotations about different axes with unequal axis scales at the two ends.
  const double ca = cos(0.7), sa = sin(0.7);
  // Both matrices are pure rotations, so their columns have length one. Each column is then
  // multiplied by its own scale, which makes the column lengths exactly the scales that are
  // expected back.
  const double open[3][3] = {{0.8, -0.6, 0.0}, {0.6, 0.8, 0.0}, {0.0, 0.0, 1.0}};
  const double close[3][3] = {{1.0, 0.0, 0.0}, {0.0, ca, -sa}, {0.0, sa, ca}};
  const double scaleOpen[3] = {1.0, 2.0, 0.5}, scaleClose[3] = {1.5, 1.0, 3.0};
  TimePackets p;
  for (int r = 0; r < 3; r++)
    for (int c = 0; c < 3; c++) {
      p.open.orientation[r][c] = open[r][c] * scaleOpen[c];
      p.close.orientation[r][c] = close[r][c] * scaleClose[c];
    }
  const float pos[2][3] = {{0.1f, 2.0f, 5.0f}, {-0.3f, 2.5f, 4.0f}};
  memcpy(p.open.position, pos[0], sizeof pos[0]);
  memcpy(p.close.position, pos[1], sizeof pos[1]);
  AddEnvironment({Static("camera.frustum", p.open), Static("camera.frustum_T1", p.close)});
  Settings s(new RenderSettings());
  FrameSettings(s.get());
  ASSERT_EQ(Catch([&] { RenderGetTimeSettings(tableau, s.get()); }), 0);
  // The oracle averages the two matrices, then stretches each column to the mean of its two
  // lengths, because averaging different directions shortens a column. The first column averages
  // to (1.15, 0.3, 0) with length 1.1885; scaled to (1 + 1.5) / 2 = 1.25 it is (1.2095, 0.3155,
  // 0). It prints right, up and negated third column, then the lengths at open and at close.
  const char *kOracle = R"PY(
import sys
import numpy as np
v = np.array([float(x) for x in sys.stdin.read().split()])
a, b = v[0:9].reshape(3, 3), v[9:18].reshape(3, 3)
la, lb = np.linalg.norm(a, axis=0), np.linalg.norm(b, axis=0)
m = (a + b) / 2
m = m / np.linalg.norm(m, axis=0) * (la + lb) / 2
print(*m[:, 0], *m[:, 1], *(-m[:, 2]), *la, *lb)
)PY";
  std::string input;
  // Nine numbers are read from the first element on, row after row, which is the order that
  // reshape(3, 3) expects.
  AppendNumbers(&input, &p.open.orientation[0][0], 9);
  AppendNumbers(&input, &p.close.orientation[0][0], 9);
  std::vector<double> want = RunPythonOracle(kOracle, input);
  ASSERT_EQ(want.size(), 15u);
  for (int k = 0; k < 3; k++) {
    EXPECT_NEAR(s->viewRight[k], want[k], 1e-6) << k;
    EXPECT_NEAR(s->viewUp[k], want[3 + k], 1e-6) << k;
    EXPECT_NEAR(s->viewForward[k], want[6 + k], 1e-6) << k;
    // The 1e-12 limit holds the scales and the middle position to double precision; an average
    // rounded to float would miss it. The positions average to about (-0.1, 2.25, 4.5).
    EXPECT_NEAR(s->cameraScale[0][k], want[9 + k], 1e-12) << k;
    EXPECT_NEAR(s->cameraScale[1][k], want[12 + k], 1e-12) << k;
    EXPECT_NEAR(s->cameraPosMid[k], ((double)pos[0][k] + pos[1][k]) / 2, 1e-12) << k;
  }
}

int32_t RefCount(XObject o) { return ((XCOMInstance *)o->instance)->refCount; }

// The colour a slice writes into "environment.color".
std::vector<float> SliceColour(XObject slice) {
  // Each call evaluates into a new vector, so no colour from an earlier slice can be left in it.
  GV *v = GVCreate("sample", RenderSampleVType(), 0);
  EXPECT_NE(v, nullptr);
  EXPECT_EQ(TBX_CALL(TBXSLICE, TbxSlice, slice, Evaluate)(slice, v), 0);
  const EnvColorPacket *c =
      (const EnvColorPacket *)GVPacket(v, VPacketOffset("sample", "environment.color"), GV_READ);
  // The colour is copied out first, because the packet pointer leads into the vector that is
  // destroyed next.
  std::vector<float> out(c->color, c->color + 3);
  GVDestroy(v);
  return out;
}

// The caches a frame's buckets read (each with a vector type of its own).
struct Caches {
  GeoCache geo{};
  LgtCache lights{};
  VolCache volumes{};
  Caches(int32_t slots, int32_t sources) {
    const char *names[3] = {"sample.bump", "light.color", "sample.volume"};
    XObject *types[3] = {&geo.vtype, &lights.vtype, &volumes.vtype};
    for (int k = 0; k < 3; k++) {
      *types[k] = VTypeAllocate("sample");
      EXPECT_EQ(Catch([&] { VTypeAddPacket(*types[k], names[k], VTYPE_READ); }), 0);
    }
    geo.slotCount = slots;
    lights.nSources = sources;
  }
  ~Caches() {
    XObjectRelease(geo.vtype);
    XObjectRelease(lights.vtype);
    XObjectRelease(volumes.vtype);
  }
  void Give(Bucket *b) {
    b->geometryCache = &geo;
    b->lightCache = &lights;
    b->volumeCache = &volumes;
  }
};

TEST_F(RenderBucketTest, EightBucketsShareTheSlicesOfTwoEnvironmentsAndGiveEverythingBack) {
  // There is one visibility flag per place. The first environment claims the camera place alone
  // and the second claims all four, so the camera place must come from the first and the other
  // three from the second.
  const int32_t cameraOnly[4] = {1, 0, 0, 0}, everything[4] = {1, 1, 1, 1};
  EnvColorPacket red{}, green{};
  red.color[0] = 1.0f;
  green.color[1] = 1.0f;
  float fog[10];
  for (int k = 0; k < 10; k++)
    fog[k] = 0.5f + k;
  GlobalLightingPacket unused{};
  XObject a = AddEnvironment({Static("environment.visibility", cameraOnly),
                              Static("environment.color", red), Static("shadeFog", fog),
                              Static("camera.uvBake", (double)0)});
  XObject b = AddEnvironment({Static("environment.visibility", everything),
                              Static("environment.color", green), Static("global.caustics", unused)});
  XObject fallback = RenderDefaultEnvironment();
  ASSERT_NE(fallback, nullptr);
  // The counts are taken before a bucket touches the environments; each round must end on the same
  // numbers.
  const int32_t before[3] = {RefCount(a), RefCount(b), RefCount(fallback)};
  Settings s(new RenderSettings());
  s->extraVertexFeatures = 2;
  // This is the split of the time settings in reverse: the largest component, 0.4, becomes the
  // radiance, and dividing by it gives the colour 0.5, 1.0 and 0.25.
  s->ambient[0] = 0.2f, s->ambient[1] = 0.4f, s->ambient[2] = 0.1f;
  s->width = 64;
  Caches caches(0, 3);
  std::vector<std::unique_ptr<Bucket>> buckets;
  for (int i = 0; i < 8; i++)
    buckets.emplace_back(new Bucket());
  // The second round uses the same Bucket objects again, so state that outlived the destroy calls
  // would show up there.
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    caches.geo.maxBump = round == 0 ? 0 : 3;  // no bumped surface, then one of three bump levels
    Bucket *previous = nullptr;
    for (int i = 0; i < 8; i++) {
      Bucket *bk = buckets[i].get();
      Bucket *got = nullptr;
      // Slices come before the sample vectors, since the environment type found here is merged
      // into the sample type. The returned bucket is the one whose slices are shared, and passing
      // it on as previous makes all eight buckets end at the first.
      ASSERT_EQ(Catch([&] { got = BucketAllocEnvSlice(bk, previous, tableau); }), 0);
      EXPECT_EQ(got, buckets[0].get());
      previous = got;
      bk->settings = s.get();
      bk->workerIndex = i;
      caches.Give(bk);
      ASSERT_EQ(Catch([&] { BucketCreateSampleVectors(bk); }), 0);
    }
    Bucket *first = buckets[0].get();
    // Red belongs to the first environment and green to the second, so the colour tells which of
    // them fills a place.
    EXPECT_EQ(SliceColour(first->envSlices[BUCKET_ENV_CAMERA]), (std::vector<float>{1, 0, 0}));
    for (int k = 1; k < 4; k++)
      EXPECT_EQ(SliceColour(first->envSlices[k]), (std::vector<float>{0, 1, 0})) << "place " << k;
    EXPECT_EQ(memcmp(first->fog, fog, sizeof fog), 0);
    EXPECT_NE(VTypeTestName(first->envType, "camera.uvBake"), 0u);   // the first environment's type
    EXPECT_NE(VTypeTestName(first->envType, "global.caustics"), 0u); // and the second's
    for (int i = 0; i < 8; i++) {
      Bucket *bk = buckets[i].get();
      // The pointers themselves are compared: the buckets share the slices and don't hold equal
      // copies.
      for (int k = 0; k < 4; k++)
        EXPECT_EQ(bk->envSlices[k], first->envSlices[k]);
      // The cache was made with zero slots, yet the bucket gets one. In the same way zero bump
      // levels give one record, as the check of bumpRecordCount shows.
      EXPECT_EQ(bk->slotCount, 1);
      EXPECT_EQ(bk->lightCount, 3);
      EXPECT_NE(VTypeTestName(bk->sampleType, "sample.bump"), 0u);
      EXPECT_NE(VTypeTestName(bk->sampleType, "light.color"), 0u);
      EXPECT_NE(VTypeTestName(bk->sampleType, "camera.uvBake"), 0u);
      EXPECT_EQ(SVGetBucket(bk->envVector), bk);
      for (int d = 0; d < BUCKET_DEPTHS; d++) {
        GV *v = bk->depthVectors[d];
        ASSERT_EQ(SVGetBucket(v), bk) << "depth " << d;
        // Each vector knows its own depth and carries the worker index in bucketWord, so eight
        // buckets and many depths can't be mixed up unnoticed.
        EXPECT_EQ(SVRayPacket(v)->depth, d);
        EXPECT_EQ(SVRayPacket(v)->bucketWord, i);
        EXPECT_NE(SVPositionPacket(v)->uvDeriv, nullptr);
        ASSERT_NE(bk->depthScratch[d], nullptr);
        ASSERT_NE(bk->bumpRecords[d], nullptr);
      }
      EXPECT_EQ(bk->bumpRecordCount, round == 0 ? 1 : 3);
      const GlobalLightingPacket *light = (const GlobalLightingPacket *)SVGlobalLightingPacket(bk->depthVectors[5]);
      EXPECT_FLOAT_EQ(light->ambColor[0], 0.5f);
      EXPECT_FLOAT_EQ(light->ambColor[1], 1.0f);
      EXPECT_FLOAT_EQ(light->ambColor[2], 0.25f);
      EXPECT_FLOAT_EQ(light->ambRad, 0.4f);
      EXPECT_EQ(((const CameraResolutionPacket *)SVCameraResolutionPacket(bk->depthVectors[0]))->width, 64);
    }
    // The first bucket, whose slices the others share, gives them back before the others do.
    // Releasing in this order must still bring the counts back to where they began.
    for (auto &bk : buckets) {
      BucketDestroySampleVectors(bk.get());
      BucketFreeEnvSlice(bk.get());
      BucketDestroySampleVectors(bk.get());  // twice: nothing left to release
      EXPECT_EQ(bk->sampleType, nullptr);
      EXPECT_EQ(bk->envVector, nullptr);
      EXPECT_EQ(bk->envSlices[0], nullptr);
      EXPECT_EQ(bk->depthVectors[127], nullptr);
      EXPECT_EQ(bk->bumpRecords[127], nullptr);
    }
    EXPECT_EQ(RefCount(a), before[0]);
    EXPECT_EQ(RefCount(b), before[1]);
    EXPECT_EQ(RefCount(fallback), before[2]);
  }
}

TEST_F(RenderBucketTest, WithoutEnvironmentsTheDefaultFillsEveryPlace) {
  // No flag is set, so this environment must not be picked. Its blue would show in the colours
  // below if it were.
  const int32_t invisible[4] = {0, 0, 0, 0};
  EnvColorPacket blue{};
  blue.color[2] = 1.0f;
  AddEnvironment({Static("environment.visibility", invisible), Static("environment.color", blue)});
  AddEnvironment({Static("global.caustics", GlobalCausticsPacket{})});  // no visibility: skipped
  // A Tableau without a usable environment and no Tableau at all must give the same result: the
  // default in all four places, evaluating to black. With no previous bucket, the bucket itself is
  // returned.
  for (Tableau *t : {tableau, (Tableau *)nullptr}) {
    std::unique_ptr<Bucket> bk(new Bucket());
    Bucket *got = nullptr;
    ASSERT_EQ(Catch([&] { got = BucketAllocEnvSlice(bk.get(), nullptr, t); }), 0);
    EXPECT_EQ(got, bk.get());
    for (int k = 0; k < 4; k++) {
      ASSERT_NE(bk->envSlices[k], nullptr);
      EXPECT_EQ(SliceColour(bk->envSlices[k]), (std::vector<float>{0, 0, 0})) << "place " << k;
    }
    BucketFreeEnvSlice(bk.get());
  }
}

TEST_F(RenderBucketTest, AFailedCreateLeavesNothingBehind) {
  Settings s(new RenderSettings());
  Caches caches(2, 0);
  std::unique_ptr<Bucket> bk(new Bucket());
  bk->settings = s.get();
  EXPECT_NE(Catch([&] { BucketCreateSampleVectors(bk.get()); }), 0);  // no caches
  EXPECT_EQ(bk->sampleType, nullptr);
  caches.Give(bk.get());
  // Each allocation of the create fails in turn: the armed clean-up gives back
  // everything made so far.
  auto createDestroy = [](void *p) {
    BucketCreateSampleVectors((Bucket *)p);
    BucketDestroySampleVectors((Bucket *)p);
  };
  ASSERT_EQ(RunInCkptFrame(createDestroy, bk.get()), 0);  // once first: lazy one-time tables
  // The result must exceed 128, so a sweep that ends early fails the test as well.
  EXPECT_GT(SweepAllocationFailures(createDestroy, bk.get()), 128);
  EXPECT_EQ(bk->depthVectors[0], nullptr);
}

// A worker's vectors allotted on one thread and filled on its own, as the frame's
// workers after the first have them: before the fill no depth's first level is
// written (that part of the block still zero, no bucket in the vectors); after it every level holds what
// a create writes, a second fill changes nothing, and the next frame's settings
// (the vectors given back and allotted again) are filled anew.
TEST_F(RenderBucketTest, AllottedVectorsFilledLaterHoldWhatACreateWrites) {
  Settings s(new RenderSettings());
  s->extraVertexFeatures = 2;
  Caches caches(0, 3);
  std::unique_ptr<Bucket> madeOwner(new Bucket()), allottedOwner(new Bucket());
  Bucket *made = madeOwner.get(), *allotted = allottedOwner.get();
  // Different worker indices let the bucketWord checks tell the two buckets' vectors apart.
  made->workerIndex = 0;
  allotted->workerIndex = 3;
  // The expected colour and radiance follow from the ambient: (0.3, 0.3, 0.6) has the largest
  // component 0.6, so the colour is (0.5, 0.5, 1.0). Width and ambient both change in the second
  // frame, so values kept from the first would be noticed.
  struct Frame {
    int32_t width;
    float ambient[3], colour[3], radiance;
  } frames[] = {
      {64, {0.2f, 0.4f, 0.1f}, {0.5f, 1.0f, 0.25f}, 0.4f},
      {32, {0.3f, 0.3f, 0.6f}, {0.5f, 0.5f, 1.0f}, 0.6f},
  };
  for (const Frame &f : frames) {
    SCOPED_TRACE("width " + std::to_string(f.width));
    s->width = f.width;
    memcpy(s->ambient, f.ambient, sizeof f.ambient);
    for (Bucket *bk : {made, allotted}) {
      bk->settings = s.get();
      caches.Give(bk);
    }
    ASSERT_EQ(Catch([&] { BucketCreateSampleVectors(made); }), 0);
    ASSERT_EQ(Catch([&] { BucketAllotSampleVectors(allotted); }), 0);
    // The depths' levels, then the environment vector's, lie first in the block.
    const uint8_t *block = (const uint8_t *)allotted->vectorBlock;
    // The scratch memory starts right after the levels, so its address gives their total size.
    // There are BUCKET_DEPTHS + 1 levels of equal size; dividing by that number and multiplying by
    // BUCKET_DEPTHS leaves out the environment vector's level, which isn't expected to be zero.
    const size_t levels = (size_t)((const uint8_t *)allotted->depthScratch[0] - block);
    const size_t depths = levels / (BUCKET_DEPTHS + 1) * BUCKET_DEPTHS;
    ASSERT_GT(depths, 0u);
    EXPECT_EQ((size_t)std::count(block, block + depths, 0), depths);
    EXPECT_EQ(SVGetBucket(allotted->depthVectors[0]), nullptr);
    EXPECT_EQ(SVGetBucket(allotted->depthVectors[BUCKET_DEPTHS - 1]), nullptr);
    EXPECT_EQ(allotted->cameraRayPacket, nullptr);
    ASSERT_EQ(Catch([&] { BucketFillSampleVectors(allotted); }), 0);
    // The pointer is kept to compare after the second fill: a fill that allocated again would put
    // another one in its place.
    void *uv = SVPositionPacket(allotted->depthVectors[7])->uvDeriv;
    ASSERT_EQ(Catch([&] { BucketFillSampleVectors(allotted); }), 0);  // once: nothing made again
    EXPECT_EQ(SVPositionPacket(allotted->depthVectors[7])->uvDeriv, uv);
    for (Bucket *bk : {made, allotted}) {
      SCOPED_TRACE(bk == made ? "created" : "allotted, then filled");
      EXPECT_EQ(SVGetBucket(bk->envVector), bk);
      EXPECT_EQ(SVRayPacket(bk->envVector)->bucketWord, bk->workerIndex);
      // Every vector's interface object is its own, over that vector.
      ASSERT_NE(bk->envExport, nullptr);
      EXPECT_EQ(((XCOMInstance *)bk->envExport->instance)->data, bk->envVector);
      EXPECT_NE(bk->cameraRayPacket, nullptr);
      EXPECT_NE(bk->envColorPacket, nullptr);
      for (int d = 0; d < BUCKET_DEPTHS; d++) {
        SCOPED_TRACE("depth " + std::to_string(d));
        GV *v = bk->depthVectors[d];
        ASSERT_EQ(SVGetBucket(v), bk);
        ASSERT_NE(bk->depthExports[d], nullptr);
        EXPECT_EQ(((XCOMInstance *)bk->depthExports[d]->instance)->data, v);
        EXPECT_STREQ(XObjectType(bk->depthExports[d]), "vec.stack");
        EXPECT_EQ(SVRayPacket(v)->depth, d);
        EXPECT_EQ(SVRayPacket(v)->bucketWord, bk->workerIndex);
        EXPECT_NE(SVPositionPacket(v)->uvDeriv, nullptr);
        const GlobalLightingPacket *light = (const GlobalLightingPacket *)SVGlobalLightingPacket(v);
        for (int k = 0; k < 3; k++)
          EXPECT_FLOAT_EQ(light->ambColor[k], f.colour[k]) << k;
        EXPECT_FLOAT_EQ(light->ambRad, f.radiance);
        EXPECT_EQ(((const CameraResolutionPacket *)SVCameraResolutionPacket(v))->width, f.width);
      }
    }
    // Both buckets give their vectors back before the settings change, so the next frame allots
    // and fills from the beginning.
    for (Bucket *bk : {made, allotted})
      BucketDestroySampleVectors(bk);
  }
  // Given back unfilled: nothing is left (the leak check).
  ASSERT_EQ(Catch([&] { BucketAllotSampleVectors(allotted); }), 0);
  BucketDestroySampleVectors(allotted);
  EXPECT_EQ(allotted->envVector, nullptr);
  // A fill that fails leaves what it made to the destroy (its code raised again after).
  auto allotFillDestroy = [](void *p) {
    Bucket *bk = (Bucket *)p;
    BucketAllotSampleVectors(bk);
    const KxResult code = Catch([&] { BucketFillSampleVectors(bk); });
    BucketDestroySampleVectors(bk);
    if (code)
      CkptRecover(code);
  };
  ASSERT_EQ(RunInCkptFrame(allotFillDestroy, allotted), 0);
  EXPECT_GT(SweepAllocationFailures(allotFillDestroy, allotted), 128);
}

// A worker allotted as the one before it (the frame's workers after the first) takes that
// worker's vector type when their caches and environment type are the same, and merges a
// type of its own when one of them differs (other caches, or an environment type of its
// own).  Either way, once filled, its vectors hold its own bucket and index.
TEST_F(RenderBucketTest, AWorkerAllottedAsAnotherSharesItsTypeOnlyWhenItsSourcesAgree) {
  Settings s(new RenderSettings());
  // The two sets are built from the same arguments and have the same packet names, but their types
  // are different objects. Sharing is therefore expected to depend on the identity of the sources,
  // not on equal contents.
  Caches caches(0, 3), others(0, 3);
  XObject envType = VTypeAllocate("sample");
  ASSERT_NE(envType, nullptr);
  std::unique_ptr<Bucket> modelOwner(new Bucket());
  Bucket *model = modelOwner.get();
  model->settings = s.get();
  model->workerIndex = 0;
  caches.Give(model);
  ASSERT_EQ(Catch([&] { BucketCreateSampleVectors(model); }), 0);
  struct Case {
    const char *name;
    Caches *caches;
    XObject envType;
    bool shared;
  } cases[] = {
      {"same sources", &caches, nullptr, true},
      {"other caches", &others, nullptr, false},
      {"other environment type", &caches, envType, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Bucket> owner(new Bucket());
    Bucket *bk = owner.get();
    bk->settings = s.get();
    bk->workerIndex = 5;
    c.caches->Give(bk);
    // The bucket gets a reference of its own, released at the end of the case. The model has no
    // environment type, so a null one agrees with it.
    bk->envType = c.envType ? XObjectAddRef(c.envType) : nullptr;
    ASSERT_EQ(Catch([&] { BucketAllotSampleVectorsAs(bk, model); }), 0);
    // The expected value is the case's flag, so a type wrongly shared fails just like one
    // needlessly merged.
    EXPECT_EQ(bk->sampleType == model->sampleType, c.shared);
    ASSERT_EQ(Catch([&] { BucketFillSampleVectors(bk); }), 0);
    // Every 21st depth is looked at, a sample that is enough to see whose bucket and index the
    // vectors carry.
    for (int d = 0; d < BUCKET_DEPTHS; d += 21) {
      ASSERT_EQ(SVGetBucket(bk->depthVectors[d]), bk) << d;
      EXPECT_EQ(SVRayPacket(bk->depthVectors[d])->bucketWord, 5) << d;
    }
    BucketDestroySampleVectors(bk);
    if (bk->envType)
      XObjectRelease(bk->envType);
  }
  // The shared type was the model's to keep: it still serves the model's vectors.
  EXPECT_GT(GVLevelBytes(model->sampleType), 0u);
  EXPECT_EQ(SVGetBucket(model->depthVectors[1]), model);
  BucketDestroySampleVectors(model);
  XObjectRelease(envType);
}

// The allotment writes nothing of its block: the pages stay unbacked until the worker
// that renders with them fills its levels, whatever the heap did before.  The fixture
// is what a frame meets: the heap gave back a block larger than the vectors' block (so
// blocks of that size come from the heap since), and memory of the size freed in the
// heap with its pages returned to the kernel (a heap block there would be zeroed whole,
// by the allotting thread).  Per case the block's pages are counted with mincore after
// the allotment, and after the fill (the levels backed, written by the fill's thread).
TEST_F(RenderBucketTest, AnAllotmentLeavesTheBlocksPagesUnbacked) {
  Settings s(new RenderSettings());
  Caches caches(0, 3);
  std::unique_ptr<Bucket> owner(new Bucket());
  Bucket *bk = owner.get();
  bk->settings = s.get();
  caches.Give(bk);
  // A first allotment is made just to learn the block's size, from which the heap fixture below is
  // scaled. It is given back before the rounds start.
  ASSERT_EQ(Catch([&] { BucketAllotSampleVectors(bk); }), 0);
  const size_t bytes = bk->vectorBlockBytes, page = (size_t)sysconf(_SC_PAGESIZE);
  BucketDestroySampleVectors(bk);
  // Whole pages are counted below, so the block has to span enough of them for the counts to mean
  // something.
  ASSERT_GT(bytes, 16 * page);
  // Counts the resident pages that lie entirely inside the range: the start is rounded up and the
  // end down, as mincore needs an aligned address and an edge page may hold foreign data. With
  // 4096-byte pages, a range of 0x3000 bytes from 0x1100 covers 0x2000 to 0x4000, two pages. The
  // lowest bit of each result byte says whether that page is resident.
  auto resident = [&](const void *block, size_t size) {
    const uintptr_t from = ((uintptr_t)block + page - 1) & ~(page - 1), to = ((uintptr_t)block + size) & ~(page - 1);
    std::vector<unsigned char> in((to - from) / page);
    EXPECT_EQ(mincore((void *)from, to - from, in.data()), 0);
    return (size_t)std::count_if(in.begin(), in.end(), [](unsigned char c) { return (c & 1) != 0; });
  };
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    void *large = StdAlloc(8 * bytes);
    FreeHeap(large, 8 * bytes);
    // The guard is allocated after the block and stays alive during the round, so the freed memory
    // doesn't simply merge into the top of the heap. Twice the size leaves ample room for the
    // vectors' block there.
    void *freed = StdAlloc(2 * bytes), *guard = StdAlloc(64);
    // Writing the bytes makes the pages resident and non-zero, so that malloc_trim has real pages
    // to hand back.
    memset(freed, 0x5A, 2 * bytes);
    FreeHeap(freed, 2 * bytes);
    malloc_trim(0);
    ASSERT_EQ(Catch([&] { BucketAllotSampleVectors(bk); }), 0);
    // The depths' levels, then the environment vector's (which holds the bucket's wrap),
    // then the rest of the block.
    const uint8_t *block = (const uint8_t *)bk->vectorBlock, *rest = (const uint8_t *)bk->depthScratch[0];
    const size_t levels = (size_t)(rest - block), depths = levels / (BUCKET_DEPTHS + 1) * BUCKET_DEPTHS;
    // The environment vector's level lies between the two ranges and is left out of both, because
    // the allotment does write there.
    EXPECT_EQ(resident(block, depths), 0u);
    EXPECT_EQ(resident(rest, bk->vectorBlockBytes - levels), 0u);
    ASSERT_EQ(Catch([&] { BucketFillSampleVectors(bk); }), 0);
    // One page is allowed for alignment: ten pages' worth of bytes starting 16 bytes past a page
    // boundary contain nine whole pages, which is 10 - 1.
    EXPECT_GE(resident(block, depths), depths / page - 1);
    BucketDestroySampleVectors(bk);
    FreeHeap(guard, 64);
  }
}

}  // namespace
