// DefaultShader per shaded sample under one point light with shadows, on a
// class-0 material and on the default "gtr" material (class 2, reflections
// traced), beside a hand-written Lambert-plus-shadow kernel on the same
// packets.  The ray tracer is held at constant time: the scene is empty, so
// every shadow and reflection ray misses at once.  1 and 2 threads, each on
// its own bucket; nanoseconds per sample.
#include <benchmark/benchmark.h>

#include <math.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/config.h>
#include <brevik/exotype.h>
#include <brevik/image.h>
#include <brevik/port.h>
#include <talmor/raytrace.h>
#include <talmor/rndjob.h>
#include <talmor/rndr.h>
#include <talmor/shdr.h>
#include <talmor/svec.h>
#include <talmor/tblx.h>

#include "../rndr/geocache_private.h"
#include "../shdr/shdrint.h"
#include "../tests/support/tracescene.h"
#include "scenebench.h"

namespace {

// The outcome is kept in a static: -1 means not tried yet, and a failed start stays 0, so later
// calls return false without trying again. The && chain stops at the first subsystem that fails,
// and the ones after it are not started.
bool StartRender() {
  static int started = -1;
  if (started < 0) {
    StartSceneBench();
    started = XCOMStartup() && ExoTypeStartup() && ImageStartup() && SVecStartup() && PortsStartup() &&
              ConfigStartup() && RenderStartup();
  }
  return started == 1;
}

const float kLightColour[3] = {1.0f, 0.9f, 0.8f};

// The answer is the same for every sample, with no falloff by distance, which is why the Lambert
// baseline can multiply by kLightColour directly and still face the same light.
KxResult LightShade(XObject, GV *sample) {
  LightColorPacket *c = (LightColorPacket *)SVLightColorPacket(sample);
  for (int k = 0; k < 3; k++)
    c->color[k] = kLightColour[k], c->shadowColor[k] = 0.0f;
  c->diffuse = c->specular = c->intensity = 1.0f;
  c->density = 0.0f;
  return 0;
}
// Position is what binds a method here: LightShade has to sit in slot 3, after three slots left
// null.
XCOMMethod gLightMethods[] = {nullptr, nullptr, nullptr, (XCOMMethod)LightShade};

// The class is defined on the first call only, and each call then allocates its own object, so the
// two workers share one definition but not one slice.
XObject LightSlice() {
  const char *name = "defshadebench.light";
  const GUID *iid = GUIDLookup(LSHADERSLICE_IID_TEXT);
  if (!XCOMObjectDefined(name)) {
    XCOMDefineObject(name, nullptr);
    XCOMAddInterface(name, iid, gLightMethods);
  }
  return XObjectAllocate(name, nullptr, iid);
}

// One worker: an empty scene, a point light casting shadows, a surface lit by it.
struct Worker {
  TraceScene scene{true};
  LgtCache lights{};
  VolCache volumes{};
  LgtSource light{};
  GeoSurface *surface = nullptr;
  Bucket *b = nullptr;
  bool ok = false;
  // The bucket and the light list hold plain pointers into this object, so a Worker must neither
  // move nor be destroyed while its bucket is in use. An early return leaves ok false and b null,
  // so callers test ok before touching the bucket.
  Worker() {
    if (!StartRender() || CKPT_BEGIN())
      return;
    scene.Finish();
    // The cache borrows the scene's node and item arrays rather than owning copies.
    scene.cache.packedNodes = scene.topNodes;
    scene.cache.packedSurfaces = (GeoSurface **)scene.topItems.data();
    RenderSettings *rs = scene.settings;
    rs->rayOffset = 1e-5f;
    rs->rayShadow = 1;
    rs->refrDepth = rs->reflDepth = rs->rayDepth = 4;
    rs->adaptiveThreshold = 1.0f;
    light.pos[0] = 3.0f, light.pos[1] = 2.0f, light.pos[2] = 10.0f;
    light.shadType = 1;
    light.colorSlice = LightSlice();
    lights.firstSource = &light;
    lights.nSources = 1;
    // Zeroed memory matters: whatever is not set below reads as 0.
    surface = (GeoSurface *)calloc(1, sizeof(GeoSurface));
    surface->radianceOffset = -1;
    surface->flags3 |= GEOf3_OPTION;
    surface->shadeBits |= GEOsh_FLAG5;  // receives shadows
    const float one = 1.0f;
    // The bytes of 1.0f are copied, not converted, so slots 1 to 3 hold the float's bit pattern
    // whatever type they are declared with.
    for (int i = 1; i <= 3; i++)
      memcpy(&surface->sfValues[i], &one, sizeof one);
    b = new Bucket();
    b->settings = rs;
    b->geometryCache = &scene.cache;
    b->lightCache = &lights;
    b->volumeCache = &volumes;
    b->lightCount = 1;
    BucketCreateSampleVectors(b);
    CkptEnd();
    ok = true;
  }
};

// The first thread to arrive builds both workers while others wait on the static's initialisation,
// so startup never runs on two threads at once. With indices 0 and 1 each thread has a bucket to
// itself; index 2 would share the first one.
Worker *TheWorker(int index) {
  static Worker *workers[2] = {new Worker(), new Worker()};
  return workers[index & 1];
}

// The material: class 0 (diffuse 0.8, nothing else) or the default "gtr" one.
void Material(SVPktParms *p, bool gtr) {
  // The same packet is refilled for each sample, so it is cleared first. Class 0 depends on this:
  // its shading model, specular amount and reflection ray count are simply the zeros left here.
  memset(p, 0, sizeof *p);
  for (int k = 0; k < 3; k++)
    p->diffColor[k] = 0.8f, p->specColor[k] = 1.0f;
  p->diffAmount = 1.0f;
  p->matImportance = 1.0f;
  if (gtr) {
    p->shadingModel = SHADE_BRDF_PRINCIPLED;
    p->specAmount = 0.04f;
    p->specFresnel = 1.0f;
    p->rough = 0.4f;
    p->refIndex = 1.5f;
    p->reflRays = 1;
  }
}

// The camera hit of sample i: a point of the plane z = 0 seen from above.
GV *Hit(Worker *w, int i) {
  Bucket *b = w->b;
  // Every sample starts again from level 0 of the bucket's vector stack, so nothing has to be
  // freed between samples.
  b->rayDepth = 0;
  GV *v = b->depthVectors[0];
  SVPktRay *r = SVRayPacket(v);
  SVPktPosition *pos = SVPositionPacket(v);
  SVPktSurfNormal *n = SVSurfNormalPacket(v);
  // The low six bits of i give x and the next six give y, a 64 x 64 grid with a spacing of 0.1
  // that repeats after 4096 samples. For i = 70, x is 0.6 and y is 0.1.
  const float x = (float)(i & 63) * 0.1f, y = (float)((i >> 6) & 63) * 0.1f;
  pos->wPos[0] = x, pos->wPos[1] = y, pos->wPos[2] = 0.0;
  pos->bias = 1e-4f;
  pos->spot = 0.01f;
  r->origin[0] = 0.0, r->origin[1] = 0.0, r->origin[2] = 5.0;
  // The direction runs from the origin at height 5 down to the point. The length is at least 5, so
  // the division below cannot meet zero.
  const float d[3] = {x, y, -5.0f}, l = sqrtf(x * x + y * y + 25.0f);
  for (int k = 0; k < 3; k++) {
    r->direction[k] = d[k] / l;
    n->gNorm[k] = n->wNorm0[k] = n->wNorm[k] = k == 2 ? 1.0f : 0.0f;
  }
  r->mediumIndex = 1.0f, r->importance = 1.0f, r->wavelength = 0.0f;
  r->rayFlags = RAYf_CAMERA | RAYf_SURFACES | RAYf_ENVIRONMENT;
  SVGeometryPacket(v)->surface = w->surface;
  return v;
}

// Filling the packets is inside the timed loop, and the baseline pays for the same Hit and
// Material calls, so the difference between them is the shading itself.
void RunDefaultShader(benchmark::State &state, bool gtr) {
  Worker *w = TheWorker(state.thread_index());
  if (!w->ok) {
    state.SkipWithError("the bucket was not made");
    return;
  }
  int i = 0;
  float sum = 0.0f;
  for (auto _ : state) {
    GV *v = Hit(w, i++);
    Material(SVParmsPacket(v), gtr);
    DefaultShader(v);
    // Adding up one channel gives each result a use, so the compiler cannot drop the work.
    sum += SVShadeOutputPacket(v)->color[0];
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}

void BM_DefaultShaderClass0(benchmark::State &state) { RunDefaultShader(state, false); }
void BM_DefaultShaderGtr(benchmark::State &state) { RunDefaultShader(state, true); }

// The baseline: Lambert's law with one shadow ray toward the light, on the same packets.
void BM_LambertShadowKernel(benchmark::State &state) {
  Worker *w = TheWorker(state.thread_index());
  if (!w->ok) {
    state.SkipWithError("the bucket was not made");
    return;
  }
  int i = 0;
  float sum = 0.0f;
  for (auto _ : state) {
    GV *v = Hit(w, i++);
    SVPktParms *p = SVParmsPacket(v);
    Material(p, false);
    const SVPktPosition *pos = SVPositionPacket(v);
    const float *N = SVSurfNormalPacket(v)->wNorm;
    float L[3];
    for (int k = 0; k < 3; k++)
      L[k] = w->light.pos[k] - (float)pos->wPos[k];
    // The light is 10 above the plane, so d is never below 10. At sample 0, L is (3, 2, 10), d is
    // about 10.63 and c about 0.941, which gives 0.8 * 0.941 * 0.31830987, about 0.24, in the
    // first channel.
    const float d = sqrtf(L[0] * L[0] + L[1] * L[1] + L[2] * L[2]);
    for (int k = 0; k < 3; k++)
      L[k] /= d;
    const float c = N[0] * L[0] + N[1] * L[1] + N[2] * L[2];
    float *out = SVShadeOutputPacket(v)->color;
    out[0] = out[1] = out[2] = 0.0f;
    // A point turned away from the light stays black and costs no ray. Here the normal is +z and
    // the light is above, so the ray is traced for every sample.
    if (c > 0.0f) {
      // The shadow ray gets its own level, so the packets of v stay intact for the colour below;
      // the push is matched by the RayPop after the trace.
      GV *s = RayPush(w->b);
      SVPktRay *r = SVRayPacket(s);
      // The start is lifted slightly along the normal so that the ray does not meet the surface it
      // leaves.
      for (int k = 0; k < 3; k++)
        r->origin[k] = pos->wPos[k] + 1e-4 * N[k], r->direction[k] = L[k];
      // Ending the ray at the light keeps anything beyond it from casting a shadow.
      r->farDistance = d;
      r->rayFlags = RAYf_SURFACES | RAYf_SHADOW;
      const float h = RayEvaluate(w->b, s);
      RayPop(w->b);
      if (!(h > 0.0f))
        for (int k = 0; k < 3; k++)
          out[k] = p->diffColor[k] * p->diffAmount * kLightColour[k] * c * 0.31830987f;
    }
    sum += out[0];
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}

// Thread counts must stay at 2 or below, because TheWorker has only two buckets to hand out.
BENCHMARK(BM_LambertShadowKernel)->Threads(1)->Threads(2);
BENCHMARK(BM_DefaultShaderClass0)->Threads(1)->Threads(2);
BENCHMARK(BM_DefaultShaderGtr)->Threads(1)->Threads(2);

}  // namespace
