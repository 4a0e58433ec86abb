// Shading of one surface hit, per hit and across 1 to 8 threads (each
// thread its own bucket and sample vector; shading takes no lock):
//   LambertSliceAlone: the baseline, a "Lambert only" slice (one point
//                      light, the diffuse lobe, the final colour) evaluated
//                      on the hit directly.
//   ShadeLambert:      SurfaceSampleShade of the same hits through that slice
//                      (seeds, direction, footprint, bias, transform, bump
//                      off, the slice, fog, clamp).
//   ShadeDefault:      SurfaceSampleShade through a slice running the
//                      default shading model (DefaultShader) with one point
//                      light in the light cache.
#include <benchmark/benchmark.h>

#include <math.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/config.h>
#include <brevik/exotype.h>
#include <brevik/image.h>
#include <brevik/port.h>
#include <brevik/guid.h>
#include <brevik/matrix.h>
#include <brevik/xcom.h>
#include <talmor/rndjob.h>
#include <talmor/rndr.h>
#include <talmor/shdr.h>
#include <talmor/svec.h>
#include <talmor/svpacket.h>
#include <talmor/tblx.h>

#include "../rndr/geocache_private.h"
#include "scenebench.h"

namespace {

// Times the shading of 64 fixed hits, taken in turn, by three routes: a Lambert slice called
// directly, the same slice reached through the surface shader, and the default shader. TheWorld
// sets everything up once; then Run picks a Worker by thread index, Place writes a hit into its
// sample vector and the chosen route shades it. Run and Place only read the shared settings,
// slices and hit tables; what they write lives in the thread's own Worker.
constexpr int kHits = 64;
constexpr int kThreads = 8;

// The direction runs from the light to the hit. For a hit at (0, 0, 2), v = (-1, -2, -2), d2 = 9
// and d = 3, which gives the direction (-1/3, -2/3, -2/3) and the colour 6 / 9 = 0.667.
KxResult Lambert(XObject, GV *sample) {
  static const double kLight[3] = {1.0, 2.0, 4.0};
  const double *P = SVPositionPacket(sample)->wPos;
  LightSourcePacket *src = (LightSourcePacket *)SVLightSourcePacket(sample);
  double v[3], d2 = 0;
  for (int k = 0; k < 3; k++)
    v[k] = P[k] - kLight[k], d2 += v[k] * v[k];
  const double d = sqrt(d2);
  for (int k = 0; k < 3; k++)
    src->direction[k] = (float)(v[k] / d);
  src->distance = (float)d;
  LightColorPacket *lc = (LightColorPacket *)SVLightColorPacket(sample);
  lc->color[0] = lc->color[1] = lc->color[2] = (float)(6.0 / d2);
  lc->diffuse = 1.0f;
  SVPktShadeComponents *c = SVShadeComponentsPacket(sample);
  // The vector is reused for every hit, so diffDir still holds the previous hit's light until it
  // is cleared. With a single light, diffDir is then the whole diffuse term and is copied to
  // diffuse as it stands.
  memset(c->diffDir, 0, sizeof c->diffDir);
  ShadeDiffuse(sample);
  memcpy(c->diffuse, c->diffDir, sizeof c->diffuse);
  ShadeFinalColor(sample);
  return 0;
}
// The point light of the default material's light loop: colour 6 / d^2.
KxResult PointLight(XObject, GV *sample) {
  // The distance must already be in the light source packet; unlike Lambert, this method does not
  // work it out.
  const LightSourcePacket *src = (const LightSourcePacket *)SVLightSourcePacket(sample);
  LightColorPacket *lc = (LightColorPacket *)SVLightColorPacket(sample);
  const float c = 6.0f / (src->distance * src->distance);
  lc->color[0] = lc->color[1] = lc->color[2] = c;
  lc->shadowColor[0] = lc->shadowColor[1] = lc->shadowColor[2] = 0.0f;
  lc->diffuse = lc->subsurface = lc->specular = 1.0f;
  lc->intensity = 1.0f;
  return 0;
}
KxResult Default(XObject, GV *sample) {
  DefaultShader(sample);
  return 0;
}
// The slice's own method sits at index 3. The casts drop its type, so a caller must use the
// signature KxResult(XObject, GV *).
XCOMMethod gLambertMethods[] = {nullptr, nullptr, nullptr, (XCOMMethod)Lambert};
XCOMMethod gDefaultMethods[] = {nullptr, nullptr, nullptr, (XCOMMethod)Default};
XCOMMethod gLightMethods[] = {nullptr, nullptr, nullptr, (XCOMMethod)PointLight};

struct Worker {
  GV *vector = nullptr;
  Bucket bucket{};
  GeoSurface surface{};
  GeoCache geo{};
  LgtCache lights{};
  VolCache volumes{};
  LgtSource light{};
};

// Must stay at one address: each worker's bucket and surface point at settings, and at the caches
// and light inside the same Worker.
struct World {
  RenderSettings settings{};
  Worker workers[kThreads];
  XObject lambert = nullptr, standard = nullptr, lightShader = nullptr;
  double points[kHits][3];
  float normals[kHits][3];
  bool ok = false;
};

// The interface has to be added to the named object before one is allocated through it. Each slice
// needs its own name, since the name ties the method table to the object.
XObject Slice(const char *name, XCOMMethod *methods) {
  const GUID *iid = GUIDLookup(LSHADERSLICE_IID_TEXT);
  XCOMDefineObject(name, nullptr);
  XCOMAddInterface(name, iid, methods);
  return XObjectAllocate(name, nullptr, iid);
}

World &TheWorld() {
  static World w;
  static bool tried = false;
  if (tried)
    return w;
  // Set before the startup calls, so a failed start is not repeated: later calls get the same
  // world with ok still false.
  tried = true;
  StartSceneBench();
  // CKPT_BEGIN stands last, so it is reached only when every startup has succeeded and the earlier
  // returns leave no checkpoint for CkptEnd to close.
  if (!XCOMStartup() || !ExoTypeStartup() || !ImageStartup() || !SVecStartup() || !PortsStartup() ||
      !ConfigStartup() || !RenderStartup() || CKPT_BEGIN())
    return w;
  w.lambert = Slice("srfshadebench.lambert", gLambertMethods);
  w.standard = Slice("srfshadebench.default", gDefaultMethods);
  w.lightShader = Slice("srfshadebench.light", gLightMethods);
  w.settings.width = 640, w.settings.height = 480;
  w.settings.rayOffset = 1e-6f;
  w.settings.renderFlags = RENDERf_NEED_SHADE;
  const float one = 1.0f;
  for (Worker &k : w.workers) {
    k.light.pos[0] = 1.0f, k.light.pos[1] = 2.0f, k.light.pos[2] = 4.0f;
    k.light.colorSlice = w.lightShader;
    k.lights.firstSource = &k.light;
    k.lights.nSources = 1;
    k.surface.flags3 = GEOf3_OPTION; /* every light reaches it */
    // memcpy stores the float's bits unconverted, whatever type sfValues has.
    memcpy(&k.surface.sfValues[1], &one, sizeof one); /* direct light multiplier 1 */
    k.bucket.settings = &w.settings;
    k.bucket.geometryCache = &k.geo;
    k.bucket.lightCache = &k.lights;
    k.bucket.volumeCache = &k.volumes;
    BucketCreateSampleVectors(&k.bucket);  /* the render's sample type, as a worker has it */
    // Depth 0 matches the rayDepth that Run sets. The material values below are set once here, as
    // Place does not write them.
    k.vector = k.bucket.depthVectors[0];
    k.surface.frame = &w.settings;
    MatrixIdent(&k.surface.xfrm0), MatrixIdent(&k.surface.invXfrm0);
    SVParmsPacket(k.vector)->diffAmount = 0.8f;
    float *c = SVParmsPacket(k.vector)->diffColor;
    c[0] = c[1] = c[2] = 1.0f;
  }
  CkptEnd();
  // Hits on the unit sphere about (0, 0, 1), seen from (0, 0, 6).
  for (int i = 0; i < kHits; i++) {
    // z falls in even steps of 1/64, from 0.9922 at i = 0 to 0.0078 at i = 63, so the hits stay on
    // the upper half and the root never sees a negative number.
    const double t = 2.399963 * i, z = 1.0 - (i + 0.5) / kHits, r = sqrt(1 - z * z);
    const double n[3] = {r * cos(t), r * sin(t), z};
    for (int k = 0; k < 3; k++) {
      w.normals[i][k] = (float)n[k];
      w.points[i][k] = n[k] + (k == 2 ? 1.0 : 0.0);
    }
  }
  w.ok = w.lambert && w.standard;
  for (Worker &k : w.workers)
    w.ok = w.ok && k.vector;
  return w;
}

// Places hit i in the worker's vector at depth 0, as the ray evaluator leaves it.
void Place(World &w, Worker &k, int i) {
  static const double kEye[3] = {0.0, 0.0, 6.0};
  GV *v = k.vector;
  SVPktRay *r = SVRayPacket(v);
  memcpy(r->origin, kEye, sizeof r->origin);
  r->importance = 1.0f;
  SVPktPosition *p = SVPositionPacket(v);
  memcpy(p->wPos, w.points[i], sizeof p->wPos);
  memcpy(p->oPos, w.points[i], sizeof p->oPos);
  SVPktSurfNormal *n = SVSurfNormalPacket(v);
  memcpy(n->gNorm, w.normals[i], sizeof n->gNorm);
  memcpy(n->wNorm0, w.normals[i], sizeof n->wNorm0);
  memcpy(n->uNorm, w.normals[i], sizeof n->uNorm);
  memcpy(p->smoothPos, w.points[i], sizeof p->smoothPos);
  SVGeometryPacket(v)->surface = &k.surface;
}

enum Mode { SLICE_ALONE, SHADE_LAMBERT, SHADE_DEFAULT };

void Run(benchmark::State &state, Mode mode) {
  World &w = TheWorld();
  if (!w.ok) {
    state.SkipWithError("the sample vectors could not be made");
    return;
  }
  // ThreadRange stops at kThreads, so the indices 0 to 7 each get their own worker. With more
  // threads the remainder would wrap and two threads would share a vector.
  Worker &k = w.workers[state.thread_index() % kThreads];
  k.surface.outputSlice = mode == SHADE_DEFAULT ? w.standard : w.lambert;
  k.bucket.rayDepth = 0;
  int i = 0;
  for (auto _ : state) {
    // Repeated in every iteration, so nothing shading changed in these fields reaches the next
    // hit. Its cost is inside the timing of all three modes.
    Place(w, k, i);
    if (mode == SLICE_ALONE) {
      SVPktRay *r = SVRayPacket(k.vector);
      const double *P = w.points[i];
      double d[3], l2 = 0;
      for (int c = 0; c < 3; c++)
        d[c] = P[c] - r->origin[c], l2 += d[c] * d[c];
      const double l = sqrt(l2);
      for (int c = 0; c < 3; c++)
        r->direction[c] = (float)(d[c] / l);
      memcpy(SVSurfNormalPacket(k.vector)->wNorm, w.normals[i], sizeof w.normals[i]);
      Lambert(w.lambert, k.vector);
    } else {
      SurfaceSampleShade(&k.surface, &k.bucket, k.vector);
    }
    benchmark::DoNotOptimize(SVRayPacket(k.vector)->color[0]);
    i = (i + 1) % kHits;
  }
  state.SetItemsProcessed(state.iterations());
}

void LambertSliceAlone(benchmark::State &state) { Run(state, SLICE_ALONE); }
void ShadeLambert(benchmark::State &state) { Run(state, SHADE_LAMBERT); }
void ShadeDefault(benchmark::State &state) { Run(state, SHADE_DEFAULT); }

// Runs with 1, 2, 4 and 8 threads. Wall-clock time is the base of the rates, so they show how
// throughput grows with the thread count.
BENCHMARK(LambertSliceAlone)->ThreadRange(1, kThreads)->UseRealTime();
BENCHMARK(ShadeLambert)->ThreadRange(1, kThreads)->UseRealTime();
BENCHMARK(ShadeDefault)->ThreadRange(1, kThreads)->UseRealTime();

}  // namespace
