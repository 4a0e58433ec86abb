// The render volume cache over real Tableaus of test volume elements
// (spheres and boxes with analytic clipping answers): collection cases,
// clipping at points and along rays against numpy's inside and ray-sphere
// tests, and 100 frames under LeakSanitizer.  Then ray evaluation over it
// and a hand-built geometry cache: camera and shadow rays over a cube on a
// plane against numpy slab tests, opacity through stacked quads against
// the closed form, a marched slab against exp(-sigma d), and clipping
// boundaries of overlapping spheres against numpy.
#include <math.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/boxtree.h>
#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/image.h>
#include <brevik/iutils.h>
#include <brevik/xcom.h>
#include <talmor/raytrace.h>
#include <talmor/rndjob.h>
#include <talmor/rndr.h>
#include <talmor/shdr.h>
#include <talmor/svec.h>
#include <talmor/tblx.h>

#include "../rndr/geocache_private.h"
#include "fakevolume.h"
#include "faultinject.h"
#include "imagesupport.h"
#include "pyoracle.h"
#include "scenetest.h"
#include "svectest.h"
#include "tblxtest.h"
#include "tracescene.h"

namespace {

using namespace fakevolume;

int32_t Start() {
  return StartInOrder({{StartTableauProgram, StopTableauProgram},
                       {StartRenderProgram, StopRenderProgram},
                       {RenderStartup, RenderShutdown},
                       {VolumeStartup, VolumeShutdown}});
}
void Stop() {
  VolumeShutdown();
  RenderShutdown();
  StopRenderProgram();
  StopTableauProgram();
}
::testing::Environment *const gEnv = AddStartedEnvironment(Start, Stop, true);

// A layered shader writing the packets given (none: a shader volumes cannot slice).
XObject VolumeShader(std::vector<const char *> packets) {
  XObject s = nullptr;
  static const LShaderLayerFuncs funcs = {};
  EXPECT_EQ(Catch([&] {
              s = LShaderAllocate("sample", nullptr, nullptr, nullptr);
              LShaderAddLayer(s, 1, &funcs, "volume", 0, nullptr);
              for (const char *p : packets)
                LShaderAddPacket(s, p, VTYPE_WRITE);
            }),
            0);
  return s;
}

// A volume cache over a fresh Tableau of test volumes, cleared at the end.
class VolCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    memset(&cache, 0, sizeof cache);
    memset(&frame, 0, sizeof frame);
    ASSERT_EQ(Catch([&] { tableau = TableauCreate(0.0f, 1.0f); }), 0);
    shader = VolumeShader({"sample.density", "sample.volume"});
  }
  void TearDown() override {
    EXPECT_EQ(Catch([&] { VolCacheClear(&cache); }), 0);
    EXPECT_EQ(Catch([&] { TableauDestroy(tableau); }), 0);
    for (XObject o : objects)
      XObjectRelease(o);
    XObjectRelease(shader);
    for (FakeVolume *v : volumes)
      delete v;
  }
  FakeVolume *Add(XObject withShader = nullptr) {
    FakeVolume *v = new FakeVolume();
    volumes.push_back(v);
    EXPECT_EQ(Catch([&] { objects.push_back(XObjectAllocate(VolumeType(), v, nullptr)); }), 0);
    EXPECT_EQ(Catch([&] { TableauAddElement(tableau, objects.back(), withShader ? withShader : shader); }), 0);
    return v;
  }
  KxResult Frame() {
    return Catch([&] {
      VolCacheClear(&cache);
      VolCacheAttachTableau(&cache, tableau, 0);
      VolCacheGetAllObjects(&cache, &frame);
      VolCacheInit(&cache);
      VolCacheRenderInit(&cache, nullptr);
    });
  }
  std::vector<VolObject *> Records() const {
    std::vector<VolObject *> out;
    for (VolObject *o = cache.objects; o; o = o->next)
      out.push_back(o);
    return out;
  }

 public:
  VolCache cache;
  RenderSettings frame;
  Tableau *tableau = nullptr;
  XObject shader = nullptr;
  std::vector<XObject> objects;
  std::vector<FakeVolume *> volumes;
};

// A sample vector with the packets the clipping queries read.
struct Sample {
  ObjectRef type;
  GV *vector = nullptr;
  XObject handle = nullptr;
  Sample() {
    EXPECT_EQ(Catch([&] {
                type = MakeType("sample", {{"sample.ray", 3}, {"geometry", 3}, {"surface.normal", 3}});
                vector = GVCreate("sample", type.get(), 0);
                handle = GVToExport(vector);
              }),
              0);
  }
  ~Sample() {
    if (handle)
      XObjectRelease(handle);
    if (vector)
      GVDestroy(vector);
  }
  SVPktRay *ray() { return SVRayPacket(vector); }
};

// The program stopped and started again, as between two files of one
// process: the cache still merges its shaders' vector types into its own.
TEST_F(VolCacheTest, ACacheInALaterLifeOfTheObjectModelMergesItsShadersTypes) {
  for (int life = 0; life < 2; life++) {
    SCOPED_TRACE(life);
    if (life) {
      TearDown();
      objects.clear();
      volumes.clear();
      Stop();
      ASSERT_EQ(XCOMObjectDefined("global"), 0) << "the object model stopped";
      ASSERT_EQ(Start(), 1);
      SetUp();
    }
    Add();
    ASSERT_EQ(Frame(), 0);
    ASSERT_NE(cache.vtype, nullptr);
    EXPECT_NE(VTypeTestName(cache.vtype, "sample.density"), 0u);
  }
}

// The slice types a cache slices its shaders with are made on demand, also
// while the render system is not started: then the vector unit's last stop
// releases them.  A cache in the next life slices with types of its own.
TEST_F(VolCacheTest, SliceTypesMadeOutsideARenderLifeGoWithTheVectorUnitsLife) {
  // The units this file starts, but for the render system.
  const auto startUnits = [] {
    return StartInOrder({{StartTableauProgram, StopTableauProgram},
                         {StartRenderProgram, StopRenderProgram},
                         {VolumeStartup, VolumeShutdown}});
  };
  const auto stopUnits = [] {
    VolumeShutdown();
    StopRenderProgram();
    StopTableauProgram();
  };
  for (int life = 0; life < 2; life++) {
    SCOPED_TRACE(life);
    TearDown();
    objects.clear();
    volumes.clear();
    if (life) {
      stopUnits();
      ASSERT_EQ(XCOMObjectDefined("global"), 0) << "the object model stopped";
      ASSERT_EQ(Start(), 1);
    } else {
      Stop();
      ASSERT_EQ(startUnits(), 1);
    }
    SetUp();
    Add();
    ASSERT_EQ(Frame(), 0);
    const std::vector<VolObject *> records = Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0]->densitySlice, nullptr);
    EXPECT_NE(records[0]->volumeSlice, nullptr);
  }
}

TEST_F(VolCacheTest, CollectionCases) {
  // No volume elements: nothing collected, boxes and switches untouched, both queries empty.
  for (int k = 0; k < 6; k++)
    cache.bounds[k] = cache.surfaceBounds[k] = 7.0f;
  ASSERT_EQ(Frame(), 0);
  EXPECT_EQ(cache.objectCount, 0);
  EXPECT_EQ(cache.objects, nullptr);
  EXPECT_EQ(cache.bounds[0], 7.0f);
  EXPECT_EQ(cache.surfaceBounds[5], 7.0f);
  EXPECT_EQ(frame.clipSeen, 0);
  Sample s;
  void *out = &s;
  double p[3] = {0, 0, 0};
  EXPECT_EQ(VolCacheEvalClipping(&cache, s.handle, p, &out), 0);
  EXPECT_EQ(out, (void *)&s);
  EXPECT_EQ(VolCacheEvalClippingIntersection(&cache, s.handle, nullptr, nullptr), -1.0);

  // Five volumes of every kind: unbounded, role mask 6 with one surface, a
  // shader that gives no slices (skipped), a marched one, a plain clipper.
  FakeVolume *unbounded = Add();
  unbounded->bound = VOL_UNBOUNDED_RESULT;
  unbounded->roles = 1;
  FakeVolume *both = Add();
  both->roles = 6;
  const float box6[6] = {2, 3, 4, 5, 6, 7};
  memcpy(both->box, box6, sizeof both->box);
  XObject noSlices = VolumeShader({"sample.parms"});
  FakeVolume *skipped = Add(noSlices);
  skipped->roles = 2;
  FakeVolume *marched = Add();
  marched->roles = 1;
  FakeVolume *clipper = Add();
  clipper->roles = 2;
  ASSERT_EQ(Frame(), 0);
  std::vector<VolObject *> r = Records();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(cache.objectCount, 4);
  EXPECT_EQ(VolCacheMemoryUsage(&cache), 4 * 96);
  EXPECT_EQ(r[0]->flags, VOLf_UNBOUNDED | VOLf_MARCHED | VOLf_RENDERED);
  EXPECT_EQ(cache.hasUnbounded, 1u);
  EXPECT_EQ(r[1]->flags, VOLf_CLIPS | VOLf_SURFACE_VOLUME | VOLf_RENDERED);
  // One for the mask-6 volume, one for the skipped clipper (made before its
  // slices were asked for; it goes with the clear), one for the clipper.
  EXPECT_EQ(cache.geo.nSrfs, 3);
  EXPECT_EQ(r[1]->surface, cache.geo.firstSurface);
  EXPECT_EQ(r[3]->surface, cache.geo.lastSurface);
  EXPECT_EQ(r[2]->flags, VOLf_MARCHED | VOLf_RENDERED);
  EXPECT_EQ(r[2]->surface, nullptr);
  for (int k = 0; k < 6; k++)
    EXPECT_EQ(cache.surfaceBounds[k], both->box[k]) << k;
  EXPECT_EQ(cache.bounds[0], -1.0f);
  EXPECT_EQ(cache.bounds[5], 7.0f);
  EXPECT_EQ(cache.hasClipping, 1u);
  EXPECT_EQ(frame.clipSeen, 1);
  EXPECT_EQ(frame.clipUsed, 1);
  for (VolObject *o : r) {
    EXPECT_NE(o->densitySlice, nullptr);
    EXPECT_NE(o->volumeSlice, nullptr);
  }
  EXPECT_EQ(VTypeTestName(cache.vtype, "sample.density") != 0, true);
  for (FakeVolume *v : {unbounded, both, marched, clipper})
    EXPECT_EQ(v->renderInits, 1);
  EXPECT_EQ(skipped->renderInits, 0);

  // A hundred frames over the same Tableau leave nothing behind (LeakSanitizer).
  for (int i = 0; i < 100; i++)
    ASSERT_EQ(Frame(), 0);
  EXPECT_EQ(cache.objectCount, 4);
  XObjectRelease(noSlices);
}

// numpy: per point the first sphere (in order) holding it strictly inside,
// -1 for none; per ray the nearest positive root over the spheres and its
// sphere, -1 and -1 for none.
const char *const kSpheres = R"(
import sys, numpy as np
v = np.array(sys.stdin.read().split(), dtype=float)
n = int(v[0]); s = v[1:1 + 4 * n].reshape(n, 4); v = v[1 + 4 * n:]
m = int(v[0]); p = v[1:1 + 3 * m].reshape(m, 3); v = v[1 + 3 * m:]
k = int(v[0]); r = v[1:1 + 6 * k].reshape(k, 6)
inside = np.linalg.norm(p[:, None, :] - s[None, :, :3], axis=2) < s[None, :, 3]
first = np.where(inside.any(axis=1), inside.argmax(axis=1), -1)
o, d = r[:, :3], r[:, 3:]
oc = o[:, None, :] - s[None, :, :3]
a = (d * d).sum(axis=1)[:, None]
b = 2 * (d[:, None, :] * oc).sum(axis=2)
c = (oc * oc).sum(axis=2) - s[None, :, 3] ** 2
disc = b * b - 4 * a * c
q = np.sqrt(np.maximum(disc, 0))
t0, t1 = (-b - q) / (2 * a), (-b + q) / (2 * a)
t = np.where(disc >= 0, np.where(t0 > 0, t0, np.where(t1 > 0, t1, np.inf)), np.inf)
best = t.min(axis=1); which = t.argmin(axis=1)
for i in range(m): print(first[i])
for i in range(k):
    print(-1 if np.isinf(best[i]) else repr(best[i]), -1 if np.isinf(best[i]) else which[i])
)";

TEST_F(VolCacheTest, ClippingMatchesNumpySpheres) {
  std::mt19937 rng(79);
  std::uniform_real_distribution<double> u(-2, 2), rad(0.4, 1.5);
  Sample s;
  for (int n = 1; n <= 3; n++) {
    SCOPED_TRACE(n);
    for (XObject o : objects)
      XObjectRelease(o);
    objects.clear();
    EXPECT_EQ(Catch([&] { TableauDestroy(tableau); tableau = TableauCreate(0.0f, 1.0f); }), 0);
    std::vector<FakeVolume *> spheres;
    std::string in = std::to_string(n);
    for (int i = 0; i < n; i++) {
      FakeVolume *v = Add();
      for (int k = 0; k < 3; k++)
        v->centre[k] = u(rng) * 0.5;
      v->radius = rad(rng);
      for (int k = 0; k < 3; k++) {
        v->box[k] = (float)(v->centre[k] - v->radius);
        v->box[k + 3] = (float)(v->centre[k] + v->radius);
      }
      spheres.push_back(v);
      double row[4] = {v->centre[0], v->centre[1], v->centre[2], v->radius};
      in += " ";
      AppendNumbers(&in, row, 4);
    }
    ASSERT_EQ(Frame(), 0);
    std::vector<VolObject *> r = Records();
    ASSERT_EQ(r.size(), (size_t)n);
    const int m = 3334, k = 3334;
    std::vector<double> pts(3 * m), rays(6 * k);
    for (double &x : pts)
      x = u(rng);
    for (int i = 0; i < k; i++) {
      for (int j = 0; j < 3; j++)
        rays[6 * i + j] = u(rng) * 1.5, rays[6 * i + 3 + j] = (float)u(rng);
    }
    in += " " + std::to_string(m) + " ";
    AppendNumbers(&in, pts.data(), pts.size());
    in += " " + std::to_string(k) + " ";
    AppendNumbers(&in, rays.data(), rays.size());
    std::vector<double> want = RunPythonOracle(kSpheres, in);
    ASSERT_EQ(want.size(), (size_t)(m + 2 * k));
    int disagree = 0;
    for (int i = 0; i < m; i++) {
      void *out = nullptr;
      int32_t got = VolCacheEvalClipping(&cache, s.handle, &pts[3 * i], &out);
      int w = (int)want[i];
      bool ok = got == (w >= 0) && (w < 0 ? out == nullptr : out == r[w]->element);
      disagree += !ok;
    }
    for (int i = 0; i < k; i++) {
      SVPktRay *ray = s.ray();
      for (int j = 0; j < 3; j++)
        ray->origin[j] = rays[6 * i + j], ray->direction[j] = (float)rays[6 * i + 3 + j];
      GeoSurface *out = nullptr;
      double t = VolCacheEvalClippingIntersection(&cache, s.handle, nullptr, &out);
      double wt = want[m + 2 * i];
      int w = (int)want[m + 2 * i + 1];
      bool ok = wt < 0 ? (t == -1.0 && out == nullptr)
                       : (fabs(t - wt) <= 1e-6 * fmax(1.0, wt) && out == r[w]->surface);
      disagree += !ok;
    }
    EXPECT_EQ(disagree, 0);
    // Marked rays are never clipped; a filter asks only its own volume.
    double centre[3] = {spheres[0]->centre[0], spheres[0]->centre[1], spheres[0]->centre[2]};
    s.ray()->rayFlags = VOL_RAY_NOCLIP;
    void *out = nullptr;
    EXPECT_EQ(VolCacheEvalClipping(&cache, s.handle, centre, &out), 0);
    EXPECT_EQ(VolCacheEvalClippingIntersection(&cache, s.handle, nullptr, nullptr), -1.0);
    s.ray()->rayFlags = 0;
    for (int j = 0; j < 3; j++)
      s.ray()->origin[j] = centre[j], s.ray()->direction[j] = j == 0 ? 1.0f : 0.0f;
    int before = spheres.back()->clipIntersect;
    GeoSurface *own = nullptr;
    double t = VolCacheEvalClippingIntersection(&cache, s.handle, r[0]->element, &own);
    EXPECT_NEAR(t, spheres[0]->radius, 1e-12);
    EXPECT_EQ(own, r[0]->surface);
    EXPECT_EQ(spheres.back()->clipIntersect, before + (n == 1 ? 1 : 0));
  }
}


// ---- Ray evaluation ---------------------------------------------------------------------------

// A bucket with its 128 level vectors over a geometry cache and a volume
// cache (an empty one of its own when none is given).
// The environment slice of the rigs: white, recording the deepest ray level it saw.
int gMaxDepth = -1;
KxResult WhiteEnvEvaluate(XObject, GV *sample) {
  Bucket *b = SVGetBucket(sample);
  gMaxDepth = std::max(gMaxDepth, b ? b->rayDepth : -1);
  const float white[3] = {1.0f, 1.0f, 1.0f};
  WriteEnvColor(sample, white);
  return 0;
}
XCOMMethod gWhiteEnvMethods[] = {nullptr, nullptr, nullptr, (XCOMMethod)WhiteEnvEvaluate};

struct Rig {
  RenderSettings *settings;
  LgtCache lights{};
  VolCache none{};
  Bucket *b;
  XObject env = nullptr;
  Rig(GeoCache *geo, VolCache *volumes, RenderSettings *rs) : settings(rs) {
    b = new Bucket();
    b->settings = rs;
    b->geometryCache = geo;
    b->lightCache = &lights;
    b->volumeCache = volumes ? volumes : &none;
    EXPECT_EQ(Catch([&] { BucketCreateSampleVectors(b); }), 0);
    b->rayDepth = -1;
  }
  ~Rig() {
    EXPECT_EQ(Catch([&] { BucketDestroySampleVectors(b); }), 0);
    if (env)
      XObjectRelease(env);
    delete b;
  }
  Rig(const Rig &) = delete;
  Rig &operator=(const Rig &) = delete;
  // A white environment behind the rays of every kind.
  void WhiteEnvironment() {
    if (!env)
      env = MakeSlice("volcache.env", gWhiteEnvMethods, nullptr);
    for (XObject &k : b->envSlices)
      k = env;
  }
  // Pushes a level and sets its ray.
  GV *Push(const double o[3], const float d[3], uint32_t flags, float far = 1e16f) {
    GV *v = RayPush(b);
    if (!v)
      return nullptr;
    SVPktRay *r = SVRayPacket(v);
    for (int k = 0; k < 3; k++)
      r->origin[k] = o[k], r->direction[k] = d[k];
    r->rayFlags = flags;
    r->farDistance = far;
    return v;
  }
  // Evaluates one ray at the next level and pops it again.
  float Eval(const double o[3], const float d[3], uint32_t flags, float far = 1e16f, GV **out = nullptr) {
    GV *v = Push(o, d, flags, far);
    float t = -2.0f;
    EXPECT_EQ(Catch([&] { t = RayEvaluate(b, v); }), 0);
    if (out)
      *out = v;
    if (b->rayDepth > 0)
      RayPop(b);
    else
      b->rayDepth = -1;
    return t;
  }
};

// Hands the scene's cache-level hierarchy to its cache, as the cache's own build would.
void Publish(TraceScene &scene) {
  scene.cache.packedNodes = scene.flat ? scene.topNodes : nullptr;
  scene.cache.packedSurfaces = (GeoSurface **)scene.topItems.data();
  scene.cache.rootNode = scene.flat ? nullptr : scene.topRoot;
  scene.settings->rayOffset = 1e-5f;
}

const uint32_t kDetail = 0x100u;  // a hit-detail bit with no other meaning

// Two triangles of the quad [x0, x1] x [y0, y1] at height z, normal +z (or -z when flipped).
void Quad(std::vector<float> *t, float x0, float x1, float y0, float y1, float z, bool flip = false) {
  float a[3] = {x0, y0, z}, b[3] = {x1, y0, z}, c[3] = {x1, y1, z}, d[3] = {x0, y1, z};
  const float *tri[2][3] = {{a, b, c}, {a, c, d}};
  for (auto &f : tri)
    for (int v = 0; v < 3; v++)
      for (int k = 0; k < 3; k++)
        t->push_back(f[flip ? 2 - v : v][k]);
}

// The cube [-1, 1] x [0, 2] x [-1, 1] (12 triangles) and the plane y = 0 over [-50, 50]^2.
void CubeOnPlane(std::vector<float> *cube, std::vector<float> *plane) {
  const float c[8][3] = {{-1, 0, -1}, {1, 0, -1}, {1, 2, -1}, {-1, 2, -1},
                         {-1, 0, 1},  {1, 0, 1},  {1, 2, 1},  {-1, 2, 1}};
  const int f[12][3] = {{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 4},
                        {3, 6, 2}, {3, 7, 6}, {0, 4, 7}, {0, 7, 3}, {1, 2, 6}, {1, 6, 5}};
  for (auto &t : f)
    for (int v : t)
      for (int k = 0; k < 3; k++)
        cube->push_back(c[v][k]);
  const float p[4][3] = {{-50, 0, -50}, {50, 0, -50}, {50, 0, 50}, {-50, 0, 50}};
  const int q[2][3] = {{0, 2, 1}, {0, 3, 2}};
  for (auto &t : q)
    for (int v : t)
      for (int k = 0; k < 3; k++)
        plane->push_back(p[v][k]);
}

// numpy: per ray the nearest of the slab entry into the cube and the plane
// y = 0 (0 cube, 1 plane, -1 none) with its t, 1 when inflating or
// deflating the boxes by 1e-4 changes that answer (an edge pixel); then
// per shadow segment (from a plane point to the light) 1 when it passes
// through the cube, and whether a 1e-4 change of the cube changes that.
const char *const kCubePlane = R"(
import sys, numpy as np
v = np.array(sys.stdin.read().split(), dtype=float)
n = int(v[0]); r = v[1:1 + 6 * n].reshape(n, 6); v = v[1 + 6 * n:]
m = int(v[0]); s = v[1:1 + 6 * m].reshape(m, 6)
def slab(o, d, lo, hi):
    with np.errstate(divide='ignore', invalid='ignore'):
        a = (lo - o) / d; b = (hi - o) / d
    t0 = np.minimum(a, b).max(axis=1); t1 = np.maximum(a, b).min(axis=1)
    return t0, t1
def nearest(o, d, e):
    t0, t1 = slab(o, d, np.array([-1 - e, 0 - e, -1 - e]), np.array([1 + e, 2 + e, 1 + e]))
    cube = (t0 <= t1) & (t0 > 1e-3)
    with np.errstate(divide='ignore', invalid='ignore'):
        tp = -o[:, 1] / d[:, 1]
    px = o[:, 0] + tp * d[:, 0]; pz = o[:, 2] + tp * d[:, 2]
    plane = (tp > 1e-3) & (np.abs(px) <= 50 + e) & (np.abs(pz) <= 50 + e)
    which = np.where(cube & (~plane | (t0 <= tp)), 0, np.where(plane, 1, -1))
    t = np.where(which == 0, t0, np.where(which == 1, tp, -1))
    return which, t
o, d = r[:, :3], r[:, 3:]
w, t = nearest(o, d, 0.0)
wa, _ = nearest(o, d, 1e-4); wb, _ = nearest(o, d, -1e-4)
edge = (wa != w) | (wb != w)
for i in range(n): print(w[i], repr(t[i]), int(edge[i]))
def blocked(o, d, e):
    t0, t1 = slab(o, d, np.array([-1 - e, 0 - e, -1 - e]), np.array([1 + e, 2 + e, 1 + e]))
    return (np.maximum(t0, 1e-6) < np.minimum(t1, 1.0))
so, sd = s[:, :3], s[:, 3:] - s[:, :3]
b = blocked(so, sd, 0.0); ba = blocked(so, sd, 1e-4); bb = blocked(so, sd, -1e-4)
for i in range(m): print(int(b[i]), int((ba[i] != b[i]) | (bb[i] != b[i])))
)";

TEST(RayEvaluate, CubeOnPlaneCameraAndShadowRaysMatchNumpy) {
  for (bool flat : {true, false}) {
    SCOPED_TRACE(flat ? "flat" : "linked");
    TraceScene scene(flat);
    std::vector<float> cube, plane;
    CubeOnPlane(&cube, &plane);
    ASSERT_EQ(Catch([&] {
                scene.AddSurface(cube.data(), 12, 4);
                scene.AddSurface(plane.data(), 2, 2);
                scene.Finish();
              }),
              0);
    Publish(scene);
    Rig rig(&scene.cache, nullptr, scene.settings);
    // A 160 x 120 pinhole camera at (4, 5, 7) looking at (0, 0.5, 0).
    const int W = 160, H = 120;
    const double eye[3] = {4, 5, 7}, at[3] = {0, 0.5, 0};
    double f[3], rt[3], up[3], len = 0;
    for (int k = 0; k < 3; k++)
      f[k] = at[k] - eye[k], len += f[k] * f[k];
    for (double &x : f)
      x /= sqrt(len);
    rt[0] = -f[2], rt[1] = 0, rt[2] = f[0];
    len = sqrt(rt[0] * rt[0] + rt[2] * rt[2]);
    rt[0] /= len, rt[2] /= len;
    up[0] = rt[1] * f[2] - rt[2] * f[1], up[1] = rt[2] * f[0] - rt[0] * f[2], up[2] = rt[0] * f[1] - rt[1] * f[0];
    std::vector<double> rays;
    std::vector<float> dirs;
    for (int y = 0; y < H; y++)
      for (int x = 0; x < W; x++) {
        double sx = ((x + 0.5) / W - 0.5) * 0.8, sy = (0.5 - (y + 0.5) / H) * 0.6;
        float d[3];
        for (int k = 0; k < 3; k++)
          d[k] = (float)(f[k] + sx * rt[k] + sy * up[k]);
        for (int k = 0; k < 3; k++)
          rays.push_back(eye[k]);
        for (int k = 0; k < 3; k++)
          rays.push_back(d[k]), dirs.push_back(d[k]);
      }
    const double light[3] = {-3, 9, -2};
    std::vector<float> hitT(W * H);
    std::vector<int> hitWhich(W * H);
    std::vector<double> segs;
    std::vector<int> segPixel;
    for (int i = 0; i < W * H; i++) {
      GV *v = nullptr;
      hitT[i] = rig.Eval(&rays[6 * i], &dirs[3 * i], RAYf_SURFACES | RAYf_CAMERA | kDetail, 1e16f, &v);
      const SVPktGeometry *g = SVGeometryPacket(v);
      GeoSurface *s = g ? g->surface : nullptr;
      hitWhich[i] = s == scene.roots[0] ? 0 : (s == scene.roots[1] ? 1 : (s ? 2 : -1));
      if (hitWhich[i] == 1) {
        const SVPktPosition *p = SVPositionPacket(v);
        for (int k = 0; k < 3; k++)
          segs.push_back(p->wPos[k]);
        for (int k = 0; k < 3; k++)
          segs.push_back(light[k]);
        segPixel.push_back(i);
      }
    }
    std::string in = std::to_string(W * H) + " ";
    AppendNumbers(&in, rays.data(), rays.size());
    in += " " + std::to_string(segPixel.size()) + " ";
    AppendNumbers(&in, segs.data(), segs.size());
    std::vector<double> want = RunPythonOracle(kCubePlane, in);
    ASSERT_EQ(want.size(), 3 * (size_t)(W * H) + 2 * segPixel.size());
    int compared = 0, wrong = 0;
    for (int i = 0; i < W * H; i++) {
      if (want[3 * i + 2] != 0)
        continue;
      compared++;
      int w = (int)want[3 * i];
      bool ok = hitWhich[i] == w &&
                (w < 0 ? hitT[i] == -1.0f : fabs(hitT[i] - want[3 * i + 1]) <= 1e-5 * want[3 * i + 1]);
      wrong += !ok;
    }
    EXPECT_GT(compared, W * H * 9 / 10);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(rig.b->numCameraRays, W * H);
    // Shadow rays from the plane's points to the light, at level 1 behind a camera level.
    const size_t base = 3 * (size_t)(W * H);
    int shadowWrong = 0, shadowed = 0;
    GV *camera = rig.Push(eye, &dirs[0], RAYf_SURFACES | RAYf_CAMERA);
    ASSERT_NE(camera, nullptr);
    for (size_t j = 0; j < segPixel.size(); j++) {
      if (want[base + 2 * j + 1] != 0)
        continue;
      float d[3];
      double dist = 0;
      for (int k = 0; k < 3; k++)
        d[k] = (float)(segs[6 * j + 3 + k] - segs[6 * j + k]), dist += (double)d[k] * d[k];
      dist = sqrt(dist);
      for (float &x : d)
        x = (float)(x / dist);
      float t = rig.Eval(&segs[6 * j], d, RAYf_SURFACES | RAYf_SHADOW, (float)dist);
      bool blocked = t > 0;
      shadowed += blocked;
      shadowWrong += blocked != (want[base + 2 * j] != 0);
    }
    EXPECT_GT(shadowed, 50);
    EXPECT_EQ(shadowWrong, 0);
    // Random shadow rays answer alike with and without the last-occluder shortcut.
    std::mt19937 rng(80);
    std::uniform_real_distribution<double> u(-3, 3);
    int differ = 0, hits = 0;
    for (int i = 0; i < 10000; i++) {
      double o[3] = {u(rng), 0.0, u(rng)}, l[3] = {u(rng), 6 + u(rng), u(rng)}, dist = 0;
      float d[3];
      for (int k = 0; k < 3; k++)
        d[k] = (float)(l[k] - o[k]), dist += (double)d[k] * d[k];
      dist = sqrt(dist);
      for (float &x : d)
        x = (float)(x / dist);
      float a = rig.Eval(o, d, RAYf_SURFACES | RAYf_SHADOW, (float)dist);
      float b = rig.Eval(o, d, RAYf_SURFACES | RAYf_SHADOW | RAYf_NOSHORTCUT, (float)dist);
      hits += a > 0;
      differ += (a > 0) != (b > 0);
    }
    EXPECT_GT(hits, 100);
    EXPECT_EQ(differ, 0);
    EXPECT_EQ(rig.b->lastHitSurface[1], scene.roots[0]);
    RayPop(rig.b);
    rig.b->rayDepth = -1;
  }
}

// The last-occluder shortcut of shadow rays at levels 1 and 2: a blocked ray keeps its occluder
// for the level, an unblocked one forgets it (exact rays and the other level keep theirs), and
// every ray answers as the full walk does and counts as one shadow ray.
TEST(RayEvaluate, AnUnblockedShadowRayForgetsItsLevelsOccluder) {
  TraceScene scene(true);
  std::vector<float> tris;
  Quad(&tris, -3, -1, -1, 1, 2.0f);  // A over x in [-3, -1]
  Quad(&tris, 1, 3, -1, 1, 2.0f);    // B over x in [1, 3]
  GeoSurface *quads[2] = {};
  ASSERT_EQ(Catch([&] {
              quads[0] = scene.AddSurface(&tris[0], 2, 2);
              quads[1] = scene.AddSurface(&tris[18], 2, 2);
              scene.Finish();
            }),
            0);
  Publish(scene);
  Rig rig(&scene.cache, nullptr, scene.settings);
  const float up[3] = {0, 0, 1};
  const double eye[3] = {0, 0, -5};
  ASSERT_NE(rig.Push(eye, up, RAYf_SURFACES | RAYf_CAMERA), nullptr);  // level 0
  struct Step {
    const char *name;
    double x;
    int level;
    uint32_t extra;
    int kept[3];  // after the ray, the occluder kept at levels 1 and 2: 0 A, 1 B, -1 none
  };
  const Step steps[] = {
      {"blocked by A", -2, 1, 0, {0, 0, -1}},
      {"again under A (shortcut)", -1.5, 1, 0, {0, 0, -1}},
      {"unblocked", 0, 1, 0, {0, -1, -1}},
      {"blocked by B", 2, 1, 0, {0, 1, -1}},
      {"unblocked, exact", 0, 1, RAYf_EXACT, {0, 1, -1}},
      {"blocked by A at level 2", -2, 2, 0, {0, 1, 0}},
      {"unblocked at level 2", 0, 2, 0, {0, 1, -1}},
      {"under A after B at level 1", -2, 1, 0, {0, 0, -1}},
      {"unblocked beside B", 3.5, 1, 0, {0, -1, -1}},
  };
  int32_t shadowRays = rig.b->numShadowRays;
  for (const Step &st : steps) {
    SCOPED_TRACE(st.name);
    const double o[3] = {st.x, 0.0, 0.0};
    GV *parent = st.level == 2 ? rig.Push(eye, up, RAYf_SURFACES | RAYf_REFLECTION) : nullptr;
    ASSERT_EQ(rig.b->rayDepth, st.level - 1);
    const float t = rig.Eval(o, up, RAYf_SURFACES | RAYf_SHADOW | st.extra, 10.0f);
    const float full = rig.Eval(o, up, RAYf_SURFACES | RAYf_SHADOW | RAYf_NOSHORTCUT | RAYf_EXACT, 10.0f);
    if (parent)
      RayPop(rig.b);
    const bool under = fabs(st.x) >= 1 && fabs(st.x) <= 3;
    EXPECT_EQ(t > 0, under);
    EXPECT_EQ(full > 0, under);
    shadowRays += 2;
    EXPECT_EQ(rig.b->numShadowRays, shadowRays);
    for (int level = 1; level <= 2; level++) {
      SCOPED_TRACE(level);
      const int kept = st.kept[level];
      EXPECT_EQ(rig.b->lastHitSegment[level] != nullptr, kept >= 0);
      if (kept >= 0) {
        EXPECT_EQ(rig.b->lastHitSurface[level], quads[kept]);
      }
    }
  }
  RayPop(rig.b);
  rig.b->rayDepth = -1;
}

// A miss on a level clears what the level's last hit wrote there: the first thirteen 64-bit
// values of "sample.position", the whole "surface.normal" packet and "shade.opacity"; the
// position packet's values after those stay as they were.  Camera and shadow misses, both
// tree forms, each after a hit on the same sample vector.
TEST(RayEvaluate, AMissClearsTheHitDetailOfItsLevel) {
  for (bool flat : {true, false}) {
    SCOPED_TRACE(flat ? "flat" : "linked");
    TraceScene scene(flat);
    std::vector<float> tris;
    Quad(&tris, -1, 1, -1, 1, 2.0f);
    ASSERT_EQ(Catch([&] {
                scene.AddSurface(tris.data(), 2, 2);
                scene.Finish();
              }),
              0);
    Publish(scene);
    Rig rig(&scene.cache, nullptr, scene.settings);
    const double o[3] = {0.25, -0.5, 0.0};
    const float up[3] = {0, 0, 1}, down[3] = {0, 0, -1};
    for (uint32_t kind : {RAYf_CAMERA, RAYf_SHADOW}) {
      SCOPED_TRACE(kind == RAYf_CAMERA ? "camera" : "shadow");
      GV *hitVector = nullptr, *missVector = nullptr;
      ASSERT_FLOAT_EQ(rig.Eval(o, up, RAYf_SURFACES | RAYf_CAMERA | kDetail, 1e16f, &hitVector), 2.0f);
      SVPktPosition *pos = SVPositionPacket(hitVector);
      SVPktSurfNormal *nrm = SVSurfNormalPacket(hitVector);
      SVPktShadeOpacity *op = SVShadeOpacityPacket(hitVector);
      ASSERT_TRUE(pos && nrm && op);
      EXPECT_NEAR(pos->wPos[0], 0.25, 1e-9);  // the zero direction components are 1e-12
      EXPECT_NEAR(pos->wPos[1], -0.5, 1e-9);
      EXPECT_NEAR(pos->wPos[2], 2.0, 1e-9);
      // Every byte the miss must clear set; the flags after the cleared part a pattern, and the
      // rest of the position packet (pointers among it) as the hit left it.
      const size_t cleared = 13 * sizeof(double);
      memset((uint8_t *)pos + 8, 0x5a, cleared - 8);  // wPos[0] keeps the hit's
      memset(&pos->posFlags, 0x3c, 8);                // the flags and their reserved bytes
      std::vector<uint8_t> rest((uint8_t *)pos + cleared, (uint8_t *)(pos + 1));
      memset(nrm, 0x5a, sizeof *nrm);
      op->opacity[0] = op->opacity[1] = op->opacity[2] = 0.75f;
      EXPECT_EQ(rig.Eval(o, down, RAYf_SURFACES | kind, 1e16f, &missVector), -1.0f);
      ASSERT_EQ(missVector, hitVector);
      std::vector<uint8_t> zero(std::max(cleared, sizeof *nrm), 0);
      EXPECT_EQ(memcmp(pos, zero.data(), cleared), 0);
      EXPECT_EQ(memcmp((uint8_t *)pos + cleared, rest.data(), rest.size()), 0);
      EXPECT_EQ(memcmp(nrm, zero.data(), sizeof *nrm), 0);
      for (int k = 0; k < 3; k++)
        EXPECT_EQ(op->opacity[k], 0.0f);
    }
  }
}

// The shading and opacity slices of the test surfaces: shading writes 0.5
// grey, opacity the value its slice data points at; both count their calls.
std::vector<float> gOpacity;
int gOpacityCalls = 0, gShadeCalls = 0;
KxResult OpacitySliceEvaluate(XObject self, GV *sample) {
  gOpacityCalls++;
  const float o = *(const float *)((XCOMInstance *)self->instance)->data;
  float *out = SVShadeOpacityPacket(sample)->opacity;
  out[0] = out[1] = out[2] = o;
  return 0;
}
KxResult GreySliceEvaluate(XObject, GV *sample) {
  gShadeCalls++;
  float *c = SVShadeOutputPacket(sample)->color;
  c[0] = c[1] = c[2] = 0.5f;
  return 0;
}
XCOMMethod gOpacitySliceMethods[] = {nullptr, nullptr, nullptr, (XCOMMethod)OpacitySliceEvaluate};
XCOMMethod gGreySliceMethods[] = {nullptr, nullptr, nullptr, (XCOMMethod)GreySliceEvaluate};

// Slices made for one test and released with it; the settings shade colour.
struct TestSlices {
  std::vector<XObject> made;
  explicit TestSlices(RenderSettings *rs) { rs->renderFlags |= RENDERf_NEED_SHADE; }
  ~TestSlices() {
    for (XObject x : made)
      XObjectRelease(x);
  }
  void Grey(GeoSurface *s) { s->outputSlice = Keep(MakeSlice("volcache.grey", gGreySliceMethods, nullptr)); }
  void Opacity(GeoSurface *s, float *value) {
    s->opacitySlice = Keep(MakeSlice("volcache.opacity", gOpacitySliceMethods, value));
  }
  XObject Keep(XObject x) {
    made.push_back(x);
    return x;
  }
};

TEST(RayEvaluate, OpacityThroughStackedQuadsAndOpaqueAnswers) {
  std::mt19937 rng(81);
  std::uniform_real_distribution<float> u(0.05f, 0.95f);
  struct Case {
    const char *name;
    int layers;
    bool same;  // every layer 0.01 (the stack runs out)
  };
  const Case cases[] = {{"one", 1, false}, {"two", 2, false}, {"seven", 7, false},
                        {"twenty", 20, false}, {"beyond the stack", 130, true}};
  const double o[3] = {0.25, 0.25, 0.0};
  const float d[3] = {0, 0, 1};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TraceScene scene(true);
    std::vector<float> tris;
    for (int i = 0; i < c.layers; i++)
      Quad(&tris, -1, 1, -1, 1, 1.0f + i);
    TestSlices slices(scene.settings);
    gOpacity.assign(c.layers, 0.0f);
    ASSERT_EQ(Catch([&] {
                for (int i = 0; i < c.layers; i++) {
                  GeoSurface *s = scene.AddSurface(&tris[18 * i], 2, 2);
                  s->flags4 |= GEOf4_TRANSPARENT;
                  gOpacity[i] = c.same ? 0.01f : u(rng);
                  slices.Opacity(s, &gOpacity[i]);
                  slices.Grey(s);
                }
                scene.Finish();
              }),
              0);
    Publish(scene);
    Rig rig(&scene.cache, nullptr, scene.settings);
    rig.WhiteEnvironment();
    gMaxDepth = -1;
    GV *v = nullptr;
    float t = rig.Eval(o, d, RAYf_SURFACES | RAYf_SHADOW | RAYf_OPACITY | RAYf_ENVIRONMENT, 1e16f, &v);
    EXPECT_NEAR(t, 1.0f, 1e-5f);
    int reached = std::min(c.layers, BUCKET_DEPTHS - 1);
    double pass = 1.0;
    for (int i = 0; i < reached; i++)
      pass *= 1.0 - gOpacity[i];
    const SVPktShadeOpacity *op = SVShadeOpacityPacket(v);
    EXPECT_NEAR(op->opacity[0], 1.0 - pass, 2e-5);
    if (!c.same) {
      EXPECT_EQ(gMaxDepth, c.layers);  // n further levels, the last one missing
    }
    EXPECT_EQ(rig.b->rayDepth, -1);
  }
  // An opaque surface answers (1, 1, 1) without shading or opacity calls;
  // a back face at 2 answers 2 with and without hit detail.
  TraceScene scene(true);
  TestSlices slices(scene.settings);
  std::vector<float> tris;
  Quad(&tris, -1, 1, -1, 1, 2.0f);
  float half = 0.5f;
  ASSERT_EQ(Catch([&] {
              GeoSurface *s = scene.AddSurface(tris.data(), 2, 2);
              slices.Grey(s);
              slices.Opacity(s, &half);
              scene.Finish();
            }),
            0);
  Publish(scene);
  Rig rig(&scene.cache, nullptr, scene.settings);
  gOpacityCalls = gShadeCalls = 0;
  GV *v = nullptr;
  float t = rig.Eval(o, d, RAYf_SURFACES | RAYf_SHADOW | RAYf_OPACITY, 1e16f, &v);
  const SVPktShadeOpacity *op = SVShadeOpacityPacket(v);
  EXPECT_EQ(op->opacity[0], 1.0f);
  EXPECT_EQ(op->opacity[2], 1.0f);
  EXPECT_EQ(gOpacityCalls + gShadeCalls, 0);
  EXPECT_GT(t, 0.0f);  // the kernels end an opaque opacity query at once
  for (uint32_t extra : {0u, kDetail}) {
    float back = rig.Eval(o, d, RAYf_SURFACES | extra);  // the quad's normal faces +z: hit from behind
    EXPECT_NEAR(back, 2.0f, 1e-6f) << extra;
  }
  const int32_t evals = rig.b->numShaderEvals;
  float shaded = rig.Eval(o, d, RAYf_SURFACES | RAYf_SHADE, 1e16f, &v);
  EXPECT_NEAR(shaded, 2.0f, 1e-6f);
  EXPECT_EQ(gShadeCalls, 1);
  EXPECT_EQ(rig.b->numShaderEvals - evals, 1);  // the bucket counts each shading
  EXPECT_EQ(SVRayPacket(v)->color[0], 0.5f);
  EXPECT_NEAR(SVRayPacket(v)->distance, 2.0f, 1e-5f);
}

// The miss path over the volume cache: a slab of extinction sigma and
// thickness d before a white environment lets exp(-sigma d) through; with
// the volumes switch off the flags are cleared and the colour stays white.
TEST_F(VolCacheTest, MarchedSlabTransmitsTheBeerLambertFraction) {
  FakeVolume *slab = Add();
  slab->roles = 1;
  const float box[6] = {-5, -5, 2, 5, 5, 2.75f};
  memcpy(slab->box, box, sizeof box);
  slab->sigma = 1.7;
  ASSERT_EQ(Frame(), 0);
  TraceScene scene(true);
  ASSERT_EQ(Catch([&] { scene.Finish(); }), 0);
  Publish(scene);
  scene.settings->volumesOn = 1;
  Rig rig(&scene.cache, &cache, scene.settings);
  rig.WhiteEnvironment();
  const double o[3] = {0.5, -0.25, 0};
  const float d[3] = {0, 0, 1};
  GV *v = nullptr;
  float t = rig.Eval(o, d, RAYf_SURFACES | RAYf_VOLUMES | RAYf_ENVIRONMENT | RAYf_OPACITY, 1e16f, &v);
  const SVPktRay *r = SVRayPacket(v);
  EXPECT_NEAR(r->color[1], exp(-1.7 * 0.75), 1e-5);
  EXPECT_NEAR(SVShadeOpacityPacket(v)->opacity[0], 1 - exp(-1.7 * 0.75), 1e-5);
  EXPECT_NEAR(t, 2.0f, 1e-5f);
  EXPECT_EQ(r->distance, t);
  EXPECT_EQ(SVVolRayPacket(v)->vray, nullptr);  // made for the call, gone after it
  EXPECT_EQ(slab->marches, 1);
  // Apply 0: the volume is visited, nothing is written.
  SVRayPacket(v)->color[0] = 0.25f;
  rig.b->rayDepth = 0;
  EXPECT_EQ(VolumetricsEvaluate(v, 1e16f, 1, 0), -1.0f);
  EXPECT_EQ(SVRayPacket(v)->color[0], 0.25f);
  EXPECT_EQ(slab->marches, 2);
  rig.b->rayDepth = -1;
  scene.settings->volumesOn = 0;
  t = rig.Eval(o, d, RAYf_SURFACES | RAYf_VOLUMES | RAYf_CLIP | RAYf_ENVIRONMENT, 1e16f, &v);
  EXPECT_EQ(t, -1.0f);
  EXPECT_EQ(SVRayPacket(v)->rayFlags & (RAYf_VOLUMES | RAYf_CLIP), 0u);
  EXPECT_EQ(SVRayPacket(v)->color[1], 1.0f);
  EXPECT_EQ(slab->marches, 2);
  // Allocations failing inside an evaluation leave the ray's far limit as
  // it was and no volume ray behind.
  scene.settings->volumesOn = 1;
  GV *level = rig.Push(o, d, RAYf_SURFACES | RAYf_VOLUMES, 50.0f);
  int failures = 0;
  for (int64_t n = 0; n < 1000; n++) {
    float t2 = 0;
    HeapTestFailAfter(n);
    const KxResult e = Catch([&] { t2 = VolumetricsEvaluate(level, 1e16f, 1, 1); });
    HeapTestFailAfter(-1);
    EXPECT_EQ(SVRayPacket(level)->farDistance, 50.0f);
    EXPECT_EQ(SVVolRayPacket(level)->vray, nullptr);
    if (e == 0) {
      EXPECT_NEAR(t2, 2.0f, 1e-5f);
      break;
    }
    failures++;
    EXPECT_EQ(e, KXe_OUTOFMEMORY);
  }
  EXPECT_GE(failures, 2);  // the volume ray, then its step list
  rig.b->rayDepth = -1;
  // A missed ray without the environment (a shadow ray's flags) has the slab marched too: the
  // same Beer-Lambert opacity, the distance to the slab, no colour.
  const int32_t marches = slab->marches;
  t = rig.Eval(o, d, RAYf_SURFACES | RAYf_VOLUMES | RAYf_OPACITY, 1e16f, &v);
  EXPECT_NEAR(t, 2.0f, 1e-5f);
  EXPECT_NEAR(SVShadeOpacityPacket(v)->opacity[0], 1 - exp(-1.7 * 0.75), 1e-5);
  EXPECT_EQ(SVRayPacket(v)->color[1], 0.0f);
  EXPECT_EQ(slab->marches, marches + 1);
}

// numpy: per ray from inside two overlapping spheres the exit distance of
// each, whether that exit lies inside the other, the accepted cap (the
// nearest exit outside the other sphere) with its outward normal, and the
// nearest rejected exit (-1 for none).
const char *const kCaps = R"(
import sys, numpy as np
v = np.array(sys.stdin.read().split(), dtype=float)
s = v[:8].reshape(2, 4); v = v[8:]
n = int(v[0]); r = v[1:1 + 6 * n].reshape(n, 6)
for o, d in zip(r[:, :3], r[:, 3:]):
    ex = []
    for c, rad in zip(s[:, :3], s[:, 3]):
        oc = o - c; a = d @ d; b = 2 * d @ oc; cc = oc @ oc - rad * rad
        ex.append((-b + np.sqrt(b * b - 4 * a * cc)) / (2 * a))
    ok = []; rej = []
    for i in range(2):
        p = o + ex[i] * d; j = 1 - i
        (rej if np.linalg.norm(p - s[j, :3]) < s[j, 3] - 1e-9 else ok).append(i)
    i = min(ok, key=lambda k: ex[k])
    nrm = (o + ex[i] * d - s[i, :3]) / s[i, 3]
    rd = min([ex[k] * np.linalg.norm(d) for k in rej], default=-1)
    print(i, repr(ex[i]), *nrm, repr(rd))
)";

TEST_F(VolCacheTest, ClippingBoundariesOfOverlappingSpheresMatchNumpy) {
  FakeVolume *a = Add(), *b = Add();
  a->centre[0] = -0.3, a->radius = 1.0;
  b->centre[0] = 0.35, b->centre[1] = 0.1, b->radius = 0.9;
  std::string in;
  for (FakeVolume *v : {a, b}) {
    v->roles = 6;
    for (int k = 0; k < 3; k++)
      v->box[k] = (float)(v->centre[k] - v->radius), v->box[k + 3] = (float)(v->centre[k] + v->radius);
    double row[4] = {v->centre[0], v->centre[1], v->centre[2], v->radius};
    AppendNumbers(&in, row, 4);
    in += " ";
  }
  ASSERT_EQ(Frame(), 0);
  std::vector<VolObject *> recs = Records();
  ASSERT_EQ(recs.size(), 2u);
  TraceScene scene(true);
  ASSERT_EQ(Catch([&] { scene.Finish(); }), 0);
  Publish(scene);
  Rig rig(&scene.cache, &cache, scene.settings);
  std::mt19937 rng(82);
  std::normal_distribution<double> g(0, 1);
  const int n = 400;
  std::vector<double> rays;
  for (int i = 0; i < n; i++) {
    double o[3] = {0.05 * g(rng), 0.05 * g(rng), 0.05 * g(rng)}, d[3] = {g(rng), g(rng), g(rng)};
    for (int k = 0; k < 3; k++)
      rays.push_back(o[k]);
    for (int k = 0; k < 3; k++)
      rays.push_back((float)d[k]);
  }
  in += std::to_string(n) + " ";
  AppendNumbers(&in, rays.data(), rays.size());
  std::vector<double> want = RunPythonOracle(kCaps, in);
  ASSERT_EQ(want.size(), 6u * n);
  int wrong = 0, rejected = 0;
  for (int i = 0; i < n; i++) {
    float d[3] = {(float)rays[6 * i + 3], (float)rays[6 * i + 4], (float)rays[6 * i + 5]};
    GV *v = rig.Push(&rays[6 * i], d, RAYf_SURFACES | RAYf_CLIP);
    TraceRay q;
    memset(&q, 0, sizeof q);
    double t = 0;
    ASSERT_EQ(Catch([&] {
                SVClipPacket(v)->clipHitDist = 0;
                TraceRaySetup(&q, rig.b, SVRayPacket(v), 0);
                q.bucket = rig.b;
                t = RayClipAlong(v, &q);
              }),
              0);
    const double *w = &want[6 * i];
    const SVPktSurfNormal *nrm = SVSurfNormalPacket(v);
    bool ok = fabs(t - w[1]) <= 1e-5 * w[1] && q.hit.surface == recs[(int)w[0]]->surface &&
              fabs(nrm->wNorm[0] - w[2]) < 1e-4 && fabs(nrm->wNorm[1] - w[3]) < 1e-4 &&
              fabs(nrm->wNorm[2] - w[4]) < 1e-4 && q.tFar == (float)t;
    float clipDist = SVClipPacket(v)->clipHitDist;
    ok = ok && (w[5] < 0 ? clipDist == 0.0f : fabs(clipDist - w[5]) <= 1e-5 * w[5]);
    rejected += w[5] >= 0;
    wrong += !ok;
    rig.b->rayDepth = -1;
  }
  EXPECT_GT(rejected, n / 4);
  EXPECT_EQ(wrong, 0);
}

// Shading through an absorbing medium, the bake modes' walk over every
// surface, and the capping points of clipped hits (near plane, sphere).
TEST(RayEvaluate, AbsorptionBakeWalkAndCaps) {
  TraceScene scene(true);
  TestSlices slices(scene.settings);
  std::vector<float> tris;
  Quad(&tris, -1, 1, -1, 1, 2.0f, true);  // faces the origin
  GeoSurface *quad = nullptr;
  ASSERT_EQ(Catch([&] {
              quad = scene.AddSurface(tris.data(), 2, 2);
              slices.Grey(quad);
              scene.Finish();
            }),
            0);
  Publish(scene);
  Rig rig(&scene.cache, nullptr, scene.settings);
  rig.WhiteEnvironment();
  const double o[3] = {0.25, 0.25, 0.0};
  const float d[3] = {0, 0, 1}, away[3] = {0, 0, -1};
  struct Case {
    const char *name;
    float absorption[3];
    float importance;  // after the shading
    float color[3];    // the slice's 0.5 through the medium
  };
  const float e2 = expf(-2.0f);
  const Case cases[] = {
      {"clear medium", {0, 0, 0}, 1.0f, {0.5f, 0.5f, 0.5f}},
      {"red absorbed", {-1, 0, 0}, 0.3f * e2 + 0.59f + 0.11f, {0.5f * e2, 0.5f, 0.5f}},
      {"a positive component is black", {0, 0.5f, 0}, 0.3f + 0.11f, {0.5f, 0.0f, 0.5f}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    GV *v = rig.Push(o, d, RAYf_SURFACES | RAYf_SHADE);
    SVPktRay *r = SVRayPacket(v);
    memcpy(r->absorption, c.absorption, sizeof r->absorption);
    float t = -2;
    ASSERT_EQ(Catch([&] { t = RayEvaluate(rig.b, v); }), 0);
    rig.b->rayDepth = -1;
    EXPECT_NEAR(t, 2.0f, 1e-6f);
    EXPECT_NEAR(r->importance, c.importance, 1e-6f);
    for (int k = 0; k < 3; k++)
      EXPECT_NEAR(r->color[k], c.color[k], 1e-6f) << k;
  }
  // The bake modes test every surface alone at level 0; a miss is black and
  // shades no environment.
  scene.settings->renderMode = 5;
  OrdAppend(&scene.cache.surfaces, quad);
  GV *v = nullptr;
  EXPECT_NEAR(rig.Eval(o, d, RAYf_SURFACES), 2.0f, 1e-6f);
  gMaxDepth = -7;
  EXPECT_EQ(rig.Eval(o, away, RAYf_SURFACES | RAYf_ENVIRONMENT, 1e16f, &v), -1.0f);
  EXPECT_EQ(gMaxDepth, -7);
  EXPECT_EQ(SVRayPacket(v)->color[0], 0.0f);
  scene.settings->renderMode = 0;
  EXPECT_EQ(rig.Eval(o, away, RAYf_SURFACES | RAYf_ENVIRONMENT, 1e16f, &v), -1.0f);
  EXPECT_EQ(SVRayPacket(v)->color[0], 1.0f);  // the environment's
  EXPECT_EQ(SVRayPacket(v)->distance, -1.0f);
  OrdFree(&scene.cache.surfaces);
  // A point in front of the near-clip plane is capped on it, facing the camera.
  RenderSettings *rs = scene.settings;
  rs->clipping = 1.0f;
  rs->clipDistance = 2.0f;
  rs->viewForward[2] = 1.0f;
  SVPktPosition pos{};
  SVPktSurfNormal nrm{};
  SVPktRay ray{};
  const double p[3] = {0.3, 0.4, 1.2};
  memcpy(pos.wPos, p, sizeof p);
  ray.direction[2] = 1.0f;
  float out = 0;
  EXPECT_EQ(RayClipIntersection(rig.b, &pos, &nrm, &ray, &out), nullptr);
  EXPECT_FLOAT_EQ(out, 2.0f);
  const double len = sqrt(0.09 + 0.16 + 1.44);
  for (int k = 0; k < 3; k++)
    EXPECT_NEAR(pos.wPos[k], 2.0 * p[k] / len, 1e-12) << k;
  EXPECT_EQ(nrm.gNorm[2], -1.0f);
  EXPECT_EQ(nrm.wNorm[2], -1.0f);
}

// A clipped hit capped where its ray leaves the clipping sphere named in
// "sample.clip": the exit point, the normal turned to face the ray, the
// distance past the clipped one.
TEST_F(VolCacheTest, CapOfAClippedHitIsTheSphereExit) {
  FakeVolume *sphere = Add();
  sphere->roles = 2;
  sphere->centre[0] = 0.2, sphere->radius = 1.5;
  ASSERT_EQ(Frame(), 0);
  TraceScene scene(true);
  ASSERT_EQ(Catch([&] { scene.Finish(); }), 0);
  Publish(scene);
  Rig rig(&scene.cache, &cache, scene.settings);
  const double o[3] = {0.1, -0.2, 0.3};
  const float d[3] = {0.6f, 0.0f, 0.8f};
  GV *v = rig.Push(o, d, RAYf_SURFACES);
  SVPktClip *clip = SVClipPacket(v);
  clip->clipItem = Records()[0]->element;
  clip->clipHitDist = 0.5f;
  float out = 0;
  void *object = RayClipIntersection(rig.b, SVPositionPacket(v), SVSurfNormalPacket(v), SVRayPacket(v), &out);
  EXPECT_EQ(object, (void *)Records()[0]->element);
  // The exit of |o + t d - c| = r (numbers worked by hand: a = 1).
  double oc[3] = {o[0] - 0.2, o[1], o[2]}, b = 0, c = -1.5 * 1.5;
  for (int k = 0; k < 3; k++)
    b += 2 * d[k] * oc[k], c += oc[k] * oc[k];
  const double t = (-b + sqrt(b * b - 4 * c)) / 2;
  EXPECT_NEAR(out, t, 1e-6);
  EXPECT_NEAR(clip->clipDist, t - 0.5, 1e-6);
  const SVPktPosition *pos = SVPositionPacket(v);
  const SVPktSurfNormal *n = SVSurfNormalPacket(v);
  for (int k = 0; k < 3; k++) {
    const double x = o[k] + t * d[k];
    EXPECT_NEAR(pos->wPos[k], x, 1e-6) << k;
    EXPECT_NEAR(n->wNorm[k], -(oc[k] + t * d[k]) / 1.5, 1e-5) << k;  // faces back along the ray
    EXPECT_EQ(n->gNorm[k], n->wNorm[k]);
  }
  rig.b->rayDepth = -1;
}

// With event tracking the listener follows the Tableau: an added volume
// element becomes a record (also in the box tree), a shader change makes
// its slices again, a removal asks for a full update; the clear detaches.
int CountVisit(void *a, const void *) {
  ++*(int *)a;
  return 0;
}

TEST_F(VolCacheTest, TrackingListenerFollowsTheTableau) {
  Add()->roles = 1;
  ASSERT_EQ(Catch([&] {
              VolCacheClear(&cache);
              VolCacheAttachTableau(&cache, tableau, 1);
              VolCacheGetAllObjects(&cache, &frame);
              VolCacheInit(&cache);
            }),
            0);
  EXPECT_EQ(cache.listening, 1u);
  EXPECT_EQ(cache.objectCount, 1);
  TableauEnableEvents(tableau, 1);
  FakeVolume *late = Add();
  late->roles = 2;
  ASSERT_EQ(cache.objectCount, 2);
  VolObject *added = Records()[1];
  EXPECT_EQ(added->flags, VOLf_CLIPS);
  EXPECT_NE(added->surface, nullptr);
  int inTree = 0;
  EXPECT_EQ(Catch([&] { BoxTreeEnumerate(cache.boxTree, &inTree, nullptr, CountVisit); }), 0);
  EXPECT_EQ(inTree, 2);
  EXPECT_EQ(Catch([&] { TableauEltEvent(tableau, added->element, TBXe_VOLUME_ADDED + 4); }), 0);
  EXPECT_NE(added->densitySlice, nullptr);
  EXPECT_NE(added->volumeSlice, nullptr);
  TableauRecorder events(tableau);
  EXPECT_EQ(Catch([&] { TableauEltEvent(tableau, added->element, 1); }), 0);
  bool fullUpdate = false;
  for (const TableauRecorder::Event &e : events.events)
    fullUpdate = fullUpdate || e.code == 2;
  EXPECT_TRUE(fullUpdate);
  events.Detach();
  TableauEnableEvents(tableau, 0);
  EXPECT_EQ(Catch([&] { VolCacheClear(&cache); }), 0);
  EXPECT_EQ(cache.listening, 0u);
  EXPECT_EQ(cache.eltMap, nullptr);
}

// A RAYf_CLIP ray through ray evaluation: a clipping sphere's boundary in
// front of a quad becomes the hit with the boundary's normal; a ray the
// sphere misses keeps its quad hit.
TEST_F(VolCacheTest, ClipRaysEndOnTheBoundaryOrKeepTheirHit) {
  FakeVolume *sphere = Add();
  sphere->roles = 6;
  sphere->centre[2] = 1.0, sphere->radius = 0.5;
  for (int k = 0; k < 3; k++)
    sphere->box[k] = (float)(sphere->centre[k] - 0.5), sphere->box[k + 3] = (float)(sphere->centre[k] + 0.5);
  ASSERT_EQ(Frame(), 0);
  TraceScene scene(true);
  std::vector<float> tris;
  Quad(&tris, -2, 2, -2, 2, 3.0f, true);
  ASSERT_EQ(Catch([&] {
              scene.AddSurface(tris.data(), 2, 2);
              scene.Finish();
            }),
            0);
  Publish(scene);
  scene.settings->volumesOn = 1;
  Rig rig(&scene.cache, &cache, scene.settings);
  const float d[3] = {0, 0, 1};
  const double through[3] = {0.3, 0.0, 0.0}, beside[3] = {1.0, 0.0, 0.0};
  GV *v = nullptr;
  const float t = rig.Eval(through, d, RAYf_SURFACES | RAYf_CLIP | kDetail, 1e16f, &v);
  const double want = 1.0 - sqrt(0.25 - 0.09);
  EXPECT_NEAR(t, want, 1e-6);
  EXPECT_EQ(SVGeometryPacket(v)->surface, Records()[0]->surface);
  const SVPktSurfNormal *n = SVSurfNormalPacket(v);
  EXPECT_NEAR(n->wNorm[0], 0.3 / 0.5, 1e-5);
  EXPECT_NEAR(n->wNorm[2], (want - 1.0) / 0.5, 1e-5);
  EXPECT_NEAR(SVPositionPacket(v)->wPos[2], want, 1e-6);
  EXPECT_NEAR(rig.Eval(beside, d, RAYf_SURFACES | RAYf_CLIP | kDetail, 1e16f, &v), 3.0f, 1e-6f);
  EXPECT_EQ(SVGeometryPacket(v)->surface, scene.roots[0]);
}

// The backdrop of camera rays, a uniform image: in front of the scene it
// answers the ray where it is not transparent; as a matte its luminance
// scales the shaded hit (and a black matte is black), the result -1.
TEST(RayEvaluate, BackdropCases) {
  ASSERT_EQ(IUtilStartup(), 1);
  TraceScene scene(true);
  TestSlices slices(scene.settings);
  std::vector<float> tris;
  Quad(&tris, -1, 1, -1, 1, 2.0f, true);
  ASSERT_EQ(Catch([&] {
              slices.Grey(scene.AddSurface(tris.data(), 2, 2));
              scene.Finish();
            }),
            0);
  Publish(scene);
  scene.settings->invWidth = scene.settings->invHeight = 0.25f;
  Rig rig(&scene.cache, nullptr, scene.settings);
  struct Case {
    const char *name;
    int mode;
    unsigned char rgba[4];
    float t;         // the answer
    float color;     // red after the ray (the slice shades 0.5)
    int shaded;      // shading calls
  };
  const Case cases[] = {
      {"an image pixel half covering", 0, {200, 100, 50, 128}, -1.0f, 200 / 255.0f, 0},
      {"a transparent pixel: traced", 0, {200, 100, 50, 0}, 2.0f, 0.5f, 1},
      {"a black matte", 1, {0, 0, 0, 255}, -1.0f, 0.0f, 0},
      {"a grey matte of luminance 64 / 255", 1, {64, 64, 64, 255}, -1.0f, 0.5f * 64 / 255.0f, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes;
    for (int i = 0; i < 16; i++)
      bytes.append((const char *)c.rgba, 4);
    Image image = MakeImage(IMAGE_RGBA, 4, 4, bytes);
    ASSERT_NE(image, nullptr);
    MIPmap *map = nullptr;
    ASSERT_EQ(Catch([&] { map = MIPmapCreate(image, 0, 0, 0, 1.0f, 1.0f); }), 0);
    XObjectRelease(image);
    scene.settings->mipMaps[1] = map;
    scene.settings->backdropMode = c.mode;
    rig.b->pixelX = 1, rig.b->pixelY = 2;
    gShadeCalls = 0;
    const double o[3] = {0.25, 0.25, 0.0};
    const float d[3] = {0, 0, 1};
    GV *v = nullptr;
    const int32_t evals = rig.b->numShaderEvals;
    const float t = rig.Eval(o, d, RAYf_SURFACES | RAYf_CAMERA | RAYf_SHADE, 1e16f, &v);
    EXPECT_NEAR(t, c.t, 1e-6f);
    EXPECT_NEAR(SVRayPacket(v)->color[0], c.color, 1e-5f);
    EXPECT_EQ(gShadeCalls, c.shaded);
    EXPECT_EQ(rig.b->numShaderEvals - evals, c.shaded);
    scene.settings->mipMaps[1] = nullptr;
    MIPmapDestroy(map);
  }
  IUtilShutdown();
}

// Every allocation of a frame's collection and initialisation failing in
// turn: the failure comes back as out of memory, the clear that follows
// leaves nothing behind (LeakSanitizer), and the next frame is whole.
TEST_F(VolCacheTest, AllocationFailuresUnwindCleanly) {
  Add()->roles = 2;
  Add()->roles = 1;
  Add()->roles = 6;
  int failures = 0;
  for (int64_t n = 0; n < 100000; n++) {
    ASSERT_EQ(Catch([&] { VolCacheClear(&cache); }), 0);
    HeapTestFailAfter(n);
    const KxResult e = Catch([&] {
      VolCacheAttachTableau(&cache, tableau, 1);
      VolCacheGetAllObjects(&cache, &frame);
      VolCacheInit(&cache);
    });
    HeapTestFailAfter(-1);
    if (e == 0)
      break;
    failures++;
    EXPECT_EQ(e, KXe_OUTOFMEMORY) << n;
  }
  EXPECT_GT(failures, 5);
  ASSERT_EQ(Frame(), 0);
  EXPECT_EQ(cache.objectCount, 3);
  EXPECT_EQ(cache.geo.nSrfs, 2);
}

}  // namespace
