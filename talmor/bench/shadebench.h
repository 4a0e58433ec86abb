// Benchmark support for the shading benchmarks: the render units started
// once, a bucket over a hand-built geometry cache (a cube on a plane)
// under a white sky, and point lights whose shader writes a fixed colour.
#ifndef TALMOR_BENCH_SHADEBENCH_H
#define TALMOR_BENCH_SHADEBENCH_H

#include <string.h>

#include <benchmark/benchmark.h>

#include <vector>

#include <brevik/ckpt.h>
#include <brevik/config.h>
#include <brevik/exotype.h>
#include <brevik/image.h>
#include <brevik/port.h>
#include <brevik/xcom.h>
#include <talmor/raytrace.h>
#include <talmor/rndjob.h>
#include <talmor/rndr.h>
#include <talmor/svec.h>
#include <talmor/tblx.h>

#include "../rndr/geocache_private.h"
#include "../tests/support/tracescene.h"
#include "scenebench.h"

inline bool StartShadeBench() {
  static int started = -1;
  if (started < 0) {
    StartSceneBench();
    started = XCOMStartup() && ExoTypeStartup() && ImageStartup() && SVecStartup() && PortsStartup() &&
              ConfigStartup() && RenderStartup();
  }
  return started == 1;
}

// The calling thread's checkpoint block and the render units for one benchmark run; false
// (the run skipped with an error) when start-up fails.
inline bool StartShadeBenchRun(benchmark::State &state) {
  if (!OPAL_CkptData())
    CkptInitialize();
  if (StartShadeBench())
    return true;
  state.SkipWithError("render start-up failed");
  return false;
}

// A shader slice of the type name over its methods (the type made once; one reference).
inline XObject ShadeBenchSlice(const char *name, XCOMMethod *methods) {
  const GUID *iid = GUIDLookup(LSHADERSLICE_IID_TEXT);
  if (!XCOMObjectDefined(name)) {
    XCOMDefineObject(name, nullptr);
    XCOMAddInterface(name, iid, methods);
  }
  return XObjectAllocate(name, nullptr, iid);
}

inline KxResult ShadeBenchSky(XObject, GV *sample) {
  EnvColorPacket *out = (EnvColorPacket *)SVEnvInfiniteColorPacket(sample);
  out->color[0] = out->color[1] = out->color[2] = 1.0f;
  const float one = 1.0f;
  memcpy(&out->word, &one, sizeof one);
  return 0;
}

inline KxResult ShadeBenchLight(XObject, GV *sample) {
  LightColorPacket *c = (LightColorPacket *)SVLightColorPacket(sample);
  c->color[0] = 1.0f, c->color[1] = 0.8f, c->color[2] = 0.6f;
  c->shadowColor[0] = c->shadowColor[1] = c->shadowColor[2] = 0.0f;
  c->diffuse = c->specular = c->intensity = 1.0f;
  return 0;
}

// The cube [-1, 1] x [0, 2] x [-1, 1] on the plane y = 0 ([-50, 50]^2), a
// point light at (-3, 9, -2) and a bucket over them under a white sky.
struct ShadeBenchScene {
  TraceScene scene{true};
  TraceBucket trace;
  LgtSource light{};
  GeoSurface *plane = nullptr;
  Bucket *bucket = nullptr;
  XObject sky = nullptr;
  bool ok = false;
  ShadeBenchScene() {
    if (!StartShadeBench() || CKPT_BEGIN())
      return;
    const float c[8][3] = {{-1, 0, -1}, {1, 0, -1}, {1, 2, -1}, {-1, 2, -1},
                           {-1, 0, 1},  {1, 0, 1},  {1, 2, 1},  {-1, 2, 1}};
    const int f[12][3] = {{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 4},
                          {3, 6, 2}, {3, 7, 6}, {0, 4, 7}, {0, 7, 3}, {1, 2, 6}, {1, 6, 5}};
    std::vector<float> box;
    for (auto &t : f)
      for (int v : t)
        box.insert(box.end(), c[v], c[v] + 3);
    const float ground[18] = {-50, 0, -50, 50, 0, 50, 50, 0, -50, -50, 0, -50, -50, 0, 50, 50, 0, 50};
    scene.AddSurface(box.data(), 12, 4);
    plane = scene.AddSurface(ground, 2, 2);
    scene.Finish();
    plane->flags3 |= GEOf3_OPTION;    // every light reaches it
    plane->shadeBits |= GEOsh_FLAG5;  // and it receives shadows
    RenderSettings *rs = scene.settings;
    rs->rayShadow = 1;
    rs->reflDepth = 8;
    rs->rayDepth = 16;
    rs->adaptiveThreshold = 1.0f;
    static XCOMMethod lightMethods[] = {nullptr, nullptr, nullptr, (XCOMMethod)ShadeBenchLight};
    static XCOMMethod skyMethods[] = {nullptr, nullptr, nullptr, (XCOMMethod)ShadeBenchSky};
    light.pos[0] = -3.0f, light.pos[1] = 9.0f, light.pos[2] = -2.0f;
    light.shadType = 1;
    light.colorSlice = ShadeBenchSlice("bench.light", lightMethods);
    trace.lights.firstSource = &light;
    trace.lights.nSources = 1;
    trace.Create(scene);
    bucket = trace.b;
    sky = ShadeBenchSlice("bench.sky", skyMethods);
    for (XObject &k : bucket->envSlices)
      k = sky;
    CkptEnd();
    ok = true;
  }

  // The camera level: a hit of the plane at p, normal +y, seen along d.
  GV *Hit(const float p[3], const float d[3]) {
    bucket->rayDepth = -1;
    GV *v = RayPush(bucket);
    SVPktRay *r = SVRayPacket(v);
    SVPktPosition *pos = SVPositionPacket(v);
    SVPktSurfNormal *n = SVSurfNormalPacket(v);
    for (int k = 0; k < 3; k++) {
      r->direction[k] = d[k];
      r->origin[k] = p[k] - 3.0f * d[k];
      pos->wPos[k] = p[k];
      n->gNorm[k] = n->wNorm[k] = n->wNorm0[k] = k == 1 ? 1.0f : 0.0f;
    }
    r->importance = 1.0f;
    r->mediumIndex = 1.0f;
    r->rayFlags = RAYf_SURFACES | RAYf_CAMERA;
    pos->bias = 0.0f;
    SVGeometryPacket(v)->surface = plane;
    return v;
  }
};

#endif
