// Direct light of one shaded sample from 1, 8, 64 and 512 point lights
// (no shadow rays; each light's shader writes a white colour):
//   SampledLights: ShadeSampledLights with 8 draws: the light sample table
//                  built over every light, then 8 draws and 8 evaluations.
//   AllLights:     ShadeAllLights over the same lights, one evaluation each.
//   DrawBinary:    LightTableDraw on a table of that many equal entries.
//   DrawLinear:    the same draws by a linear scan of the cumulative sums.
#include <stdint.h>
#include <string.h>

#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include <brevik/config.h>
#include <brevik/exotype.h>
#include <brevik/guid.h>
#include <brevik/image.h>
#include <brevik/xcom.h>
#include <talmor/raytrace.h>
#include <talmor/rndjob.h>
#include <talmor/rndr.h>
#include <talmor/svec.h>
#include <talmor/tblx.h>

#include "../rndr/geocache_private.h"
#include "../shdr/shdrint.h"
#include "scenebench.h"

namespace {

// Measures direct lighting of one surface sample as the number of lights grows, and separately the
// cost of picking a light from a cumulative table. Scene builds the lights, caches, bucket and
// shading state by hand, with WhiteLight as the shader of every light so that shading itself costs
// little. Loop runs either lighting function on such a scene, while DrawBinary and DrawLinear need
// only the array from Table.
KxResult WhiteLight(XObject, GV *sample) {
  LightColorPacket *c = (LightColorPacket *)SVLightColorPacket(sample);
  for (int k = 0; k < 3; k++)
    c->color[k] = 1.0f, c->shadowColor[k] = 0.0f;
  c->diffuse = c->specular = c->intensity = 1.0f;
  return 0;
}
// The position in the table is what counts: WhiteLight sits in slot 3, and the three empty slots
// before it must not be called.
XCOMMethod gShaderMethods[] = {nullptr, nullptr, nullptr, (XCOMMethod)WhiteLight};

// The render system, once for the program.
bool Started() {
  // -1 means not tried yet, 0 failed and 1 started. A failure is remembered too, so later runs
  // report it without starting the systems again.
  static int ok = -1;
  if (ok >= 0)
    return ok == 1;
  StartSceneBench();
  // The chain stops at the first start that fails, so nothing after it runs.
  ok = XCOMStartup() && ExoTypeStartup() && ImageStartup() && SVecStartup() && PortsStartup() &&
       ConfigStartup() && RenderStartup();
  return ok == 1;
}

// A bucket over n point lights above a surface hit at the origin, N = +y.
struct Scene {
  // The bucket and st point at other members of the same Scene, so it must stay where it was
  // built. The unique_ptr and the declared destructor rule out copying and moving.
  std::unique_ptr<RenderSettings> settings{new RenderSettings()};
  GeoCache geo{};
  VolCache volumes{};
  LgtCache lights{};
  std::vector<LgtSource> sources;
  XObject shader = nullptr;
  GeoSurface surface{};
  Bucket bucket{};
  GV *v = nullptr;
  DefaultShadeState st{};
  bool ok = false;
  // sources gets its full size here and never grows, which keeps the next links and firstSource
  // valid. n must be at least 1, as the first element's address is taken.
  explicit Scene(int n) : sources((size_t)n) {
    if (!Started() || CKPT_BEGIN())
      return;
    // The class outlives a Scene, and each run builds a new one, so only the first defines it.
    if (!XCOMObjectDefined("bench.lightshader")) {
      XCOMDefineObject("bench.lightshader", nullptr);
      XCOMAddInterface("bench.lightshader", GUIDLookup(LSHADERSLICE_IID_TEXT), gShaderMethods);
    }
    shader = XObjectAllocate("bench.lightshader", nullptr, GUIDLookup(LSHADERSLICE_IID_TEXT));
    uint32_t seed = 3u;
    for (int i = 0; i < n; i++) {
      LgtSource &L = sources[(size_t)i];
      for (int k = 0; k < 3; k++) {
        // The seed wraps modulo 2^32 and its top 24 bits become a fraction from 0 up to but not
        // including 1, stretched to -5 to 5. From seed 3 the first fraction is about 0.2372, so x
        // is about -2.628. The fixed seed gives every run the same lights.
        seed = seed * 1664525u + 1013904223u;
        L.pos[k] = (float)((seed >> 8) / 16777216.0) * 10.0f - 5.0f;
      }
      // Folds the height to between 1 and 6, so every light is above the surface: -3 becomes 4 and
      // 2 becomes 3.
      L.pos[1] = L.pos[1] < 0.0f ? 1.0f - L.pos[1] : 1.0f + L.pos[1];
      L.samples = 1;
      L.importance = 1.0f;
      L.coneCos = -1.0f;
      L.colorSlice = shader;
      L.next = i + 1 < n ? &sources[(size_t)i + 1] : nullptr;
    }
    lights.firstSource = &sources[0];
    lights.nSources = n;
    for (XObject *t : {&geo.vtype, &lights.vtype, &volumes.vtype})
      *t = VTypeAllocate("sample");
    geo.slotCount = 4;
    bucket.settings = settings.get();
    bucket.geometryCache = &geo;
    bucket.lightCache = &lights;
    bucket.volumeCache = &volumes;
    BucketCreateSampleVectors(&bucket);
    CkptEnd();
    bucket.rayDepth = -1;
    v = RayPush(&bucket);
    const float one = 1.0f;
    // Stores the bits of 1.0f unconverted, whatever type the slot is declared with.
    memcpy(&surface.sfValues[1], &one, sizeof one);
    surface.flags3 |= GEOf3_OPTION;
    SVPktRay *r = SVRayPacket(v);
    SVPktSurfNormal *nrm = SVSurfNormalPacket(v);
    r->direction[1] = -1.0f;
    r->importance = 1.0f;
    nrm->gNorm[1] = nrm->wNorm[1] = nrm->wNorm0[1] = 1.0f;
    SVGeometryPacket(v)->surface = &surface;
    // These packet pointers lead into v, so st is good only until the destructor pops the ray.
    st.ray = r;
    st.position = SVPositionPacket(v);
    st.normal = nrm;
    st.parms = SVParmsPacket(v);
    st.parms->matImportance = 1.0f;
    st.components = SVShadeComponentsPacket(v);
    st.geometry = SVGeometryPacket(v);
    st.bucket = &bucket;
    st.diffuseColor[0] = st.diffuseColor[1] = st.diffuseColor[2] = 1.0f;
    settings->directSamples = 8;
    ok = true;
  }
  // ok is set last, so this unwinds only a Scene that was built completely. The ray is popped
  // before the sample vectors go, and the vector types are released after them.
  ~Scene() {
    if (!ok)
      return;
    RayPop(&bucket);
    bucket.rayDepth = -1;
    if (!CKPT_BEGIN()) {
      BucketDestroySampleVectors(&bucket);
      CkptEnd();
    }
    for (XObject t : {geo.vtype, lights.vtype, volumes.vtype})
      XObjectRelease(t);
    XObjectRelease(shader);
  }
};

void Loop(benchmark::State &state, void (*loop)(GV *, DefaultShadeState *)) {
  Scene s((int)state.range(0));
  if (!s.ok) {
    state.SkipWithError("the render system did not start");
    return;
  }
  for (auto _ : state) {
    // The checkpoint is set and ended in every pass, so both lighting functions carry the same
    // extra cost.
    if (CKPT_BEGIN()) {
      state.SkipWithError("a light failed");
      break;
    }
    loop(s.v, &s.st);
    CkptEnd();
    benchmark::DoNotOptimize(s.st.components->diffDir[0]);
  }
  state.SetItemsProcessed(state.iterations());
}

void SampledLights(benchmark::State &state) { Loop(state, ShadeSampledLights); }
void AllLights(benchmark::State &state) { Loop(state, ShadeAllLights); }
BENCHMARK(SampledLights)->Arg(1)->Arg(8)->Arg(64)->Arg(512);
BENCHMARK(AllLights)->Arg(1)->Arg(8)->Arg(64)->Arg(512);

// Entry i starts at i/n, and one extra entry closes the table at 1. For n = 8 the starts are 0,
// 0.125, 0.25 and so on, so a draw of 0.3 belongs to entry 2.
std::vector<LightSampleEntry> Table(int n) {
  std::vector<LightSampleEntry> t((size_t)n + 1);
  for (int i = 0; i < n; i++) {
    t[(size_t)i].weight = 1.0f / (float)n;
    t[(size_t)i].cumulative = (float)i / (float)n;
  }
  t[(size_t)n].cumulative = 1.0f;
  return t;
}

void DrawBinary(benchmark::State &state) {
  const int n = (int)state.range(0);
  const std::vector<LightSampleEntry> t = Table(n);
  uint32_t seed = 1u;
  int32_t sum = 0;
  for (auto _ : state) {
    seed = seed * 1664525u + 1013904223u;
    sum += LightTableDraw(t.data(), n, (float)((seed >> 8) / 16777216.0));
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}

void DrawLinear(benchmark::State &state) {
  const int n = (int)state.range(0);
  const std::vector<LightSampleEntry> t = Table(n);
  // The same seed and step as in DrawBinary, so both searches get the same draws.
  uint32_t seed = 1u;
  int32_t sum = 0;
  for (auto _ : state) {
    seed = seed * 1664525u + 1013904223u;
    const float u = (float)((seed >> 8) / 16777216.0);
    int32_t i = 0;
    // A draw equal to a boundary goes to the upper entry: with n = 8, 0.25 gives 2. The test on n
    // stops at the last entry, and a table of one gives 0 without a step. For 512 entries the scan
    // averages about 256 steps.
    while (i + 1 < n && t[(size_t)i + 1].cumulative <= u)
      i++;
    sum += i;
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(DrawBinary)->Arg(1)->Arg(8)->Arg(64)->Arg(512);
BENCHMARK(DrawLinear)->Arg(1)->Arg(8)->Arg(64)->Arg(512);

}  // namespace
