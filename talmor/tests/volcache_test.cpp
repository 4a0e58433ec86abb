// The render volume cache over real Tableaus of test volume elements
// (spheres and boxes with analytic clipping answers): collection cases,
// clipping at points and along rays against numpy's inside and ray-sphere
// tests, and 100 frames under LeakSanitizer.
#include <math.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/ckpt.h>
#include <brevik/xcom.h>
#include <talmor/raytrace.h>
#include <talmor/rndjob.h>
#include <talmor/rndr.h>
#include <talmor/svec.h>
#include <talmor/tblx.h>

#include "../rndr/geocache_private.h"
#include "faultinject.h"
#include "pyoracle.h"
#include "scenetest.h"
#include "svectest.h"
#include "tblxtest.h"

namespace {

int32_t Start() {
  return StartTableauProgram() && StartRenderProgram() && RenderStartup() && VolumeStartup();
}
void Stop() {
  VolumeShutdown();
  RenderShutdown();
  StopRenderProgram();
  StopTableauProgram();
}
::testing::Environment *const gEnv = AddStartedEnvironment(Start, Stop, true);

// A test volume: a sphere (centre, radius) inside its box, or, for
// marching, a homogeneous box of extinction sigma.
struct FakeVolume {
  float box[6] = {-1, -1, -1, 1, 1, 1};
  KxResult bound = 0;
  uint32_t roles = 2;
  double centre[3] = {0, 0, 0};
  double radius = 1;
  double sigma = 0;
  int32_t ownSurface = 1;
  int clipAt = 0, clipIntersect = 0, renderInits = 0, marches = 0;
};

FakeVolume *Data(XObject self) { return (FakeVolume *)((XCOMInstance *)self->instance)->data; }

GV *Vector(XObject handle) { return (GV *)((XCOMInstance *)handle->instance)->data; }

KxResult Bound(XObject self, float box[6]) {
  memcpy(box, Data(self)->box, sizeof Data(self)->box);
  return Data(self)->bound;
}
int32_t FeatureCount(XObject, uint32_t type) { return type == TBX_FEATURE_BASE ? 4 : 0; }
KxResult FeatureByIndex(XObject, uint32_t type, int32_t index, const char **name) {
  static const char *const names[4] = {"pos", "opos", "norm", "vel"};
  if (type != TBX_FEATURE_BASE || index < 0 || index > 3)
    return KXe_BADARG;
  *name = names[index];
  return 0;
}
KxResult SetVertex(XObject, XObject) { return 0; }
uint32_t Roles(XObject self) { return Data(self)->roles; }
KxResult RenderInit(XObject self, GV *) {
  Data(self)->renderInits++;
  return 0;
}

// The ray of the sample as the element sees it.
void RayOf(XObject sample, double o[3], double d[3]) {
  const SVPktRay *r = SVRayPacket(Vector(sample));
  for (int k = 0; k < 3; k++)
    o[k] = r->origin[k], d[k] = r->direction[k];
}

// The box's entry and exit along the sample's ray (entry > exit for a miss).
void Slab(const float box[6], const double o[3], const double d[3], double *t0, double *t1) {
  *t0 = -1e300, *t1 = 1e300;
  for (int k = 0; k < 3; k++) {
    double a = (box[k] - o[k]) / d[k], b = (box[k + 3] - o[k]) / d[k];
    *t0 = fmax(*t0, fmin(a, b));
    *t1 = fmin(*t1, fmax(a, b));
  }
}

KxResult March(XObject self, XObject, XObject, XObject sample, XObject, XObject) {
  FakeVolume *v = Data(self);
  v->marches++;
  double o[3], d[3], t0, t1;
  RayOf(sample, o, d);
  Slab(v->box, o, d, &t0, &t1);
  t0 = fmax(t0, 0.0);
  SVPktVolRay *p = SVVolRayPacket(Vector(sample));
  if (t1 <= t0 || !p || !p->vray)
    return 0;
  VRayVolume step = {};
  step.distance = t0;
  step.length = t1 - t0;
  for (int k = 0; k < 3; k++)
    step.depth[k] = v->sigma * (t1 - t0);
  VRayAddVolume(p->vray, &step);
  return 0;
}

KxResult ClipIntersect(XObject self, XObject, XObject sample, XObject, double *distance, int32_t *own) {
  FakeVolume *v = Data(self);
  v->clipIntersect++;
  double o[3], d[3], oc[3];
  RayOf(sample, o, d);
  double a = 0, b = 0, c = -v->radius * v->radius;
  for (int k = 0; k < 3; k++) {
    oc[k] = o[k] - v->centre[k];
    a += d[k] * d[k], b += 2 * d[k] * oc[k], c += oc[k] * oc[k];
  }
  double disc = b * b - 4 * a * c, t = -1;
  if (disc >= 0) {
    double q = sqrt(disc), ta = (-b - q) / (2 * a), tb = (-b + q) / (2 * a);
    t = ta > 0 ? ta : (tb > 0 ? tb : -1);
  }
  *distance = t;
  *own = v->ownSurface;
  SVPktSurfNormal *n = SVSurfNormalPacket(Vector(sample));
  if (n && t > 0)
    for (int k = 0; k < 3; k++)
      n->gNorm[k] = n->wNorm[k] = (float)((oc[k] + t * d[k]) / v->radius);
  return 0;
}

KxResult ClipAt(XObject self, XObject, XObject, XObject, const double p[3], int32_t, double *value) {
  FakeVolume *v = Data(self);
  v->clipAt++;
  double dd = 0;
  for (int k = 0; k < 3; k++)
    dd += (p[k] - v->centre[k]) * (p[k] - v->centre[k]);
  *value = v->radius - sqrt(dd);
  return 0;
}

XCOMMethod gVolumeMethods[TABLEAUVOLUME_SLOTS] = {
    nullptr, nullptr, nullptr, (XCOMMethod)Bound, (XCOMMethod)FeatureCount,
    (XCOMMethod)FeatureByIndex, (XCOMMethod)SetVertex, (XCOMMethod)Roles, (XCOMMethod)RenderInit,
    (XCOMMethod)March, (XCOMMethod)ClipIntersect, (XCOMMethod)ClipAt};

const char *VolumeType() {
  static bool defined = false;
  if (!defined) {
    EXPECT_EQ(Catch([] {
                XCOMDefineObject("tv.volume", nullptr);
                XCOMAddInterface("tv.volume", KindIID(TABLEAU_VOLUME), gVolumeMethods);
              }),
              0);
    defined = true;
  }
  return "tv.volume";
}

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
    objects.push_back(XObjectAllocate(VolumeType(), v, nullptr));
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

}  // namespace
