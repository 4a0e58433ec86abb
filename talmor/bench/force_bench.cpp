// The force filter's chunk operation on 10^6 particles (a force offering
// its batch form, and one answered per particle), beside a plain loop
// accumulating the same forces; and a falloff remap's batch weights per
// point beside the raw falloff alone.
#include <benchmark/benchmark.h>

#include <math.h>
#include <stdint.h>

#include <vector>

#include <brevik/exotype.h>
#include <brevik/guid.h>
#include <brevik/xcom.h>
#include <talmor/dfrm.h>
#include <talmor/eval.h>
#include <talmor/psys.h>
#include <talmor/vertex.h>

#include "../dfrm/dfrmint.h"
#include "scenebench.h"

namespace {

constexpr int32_t kParticles = 1000000;

// f = (2 p.x, p.y, 100 + p.z).
struct Force {
  // Read by Batch on each call; it decides whether this object answers for whole arrays or turns
  // the call down.
  bool batch;
};
// Shared by the per-particle callbacks, the batch callback and the plain loop, so all of them
// compute the same force.
inline FVector F(float x, float y, float z) { return FVector{2 * x, y, 100 + z}; }
uint32_t Flags(XObject) { return 0; }
KxResult One(XObject, const FVector *p, FVector *f) {
  *f = F(p->x, p->y, p->z);
  return 0;
}
KxResult OneV(XObject, const FVector *p, const FVector *, FVector *f) { return One(nullptr, p, f); }
KxResult OneM(XObject, const FVector *p, float, FVector *f) { return One(nullptr, p, f); }
KxResult OneVM(XObject, const FVector *p, const FVector *, float, FVector *f) { return One(nullptr, p, f); }
// Fills n forces from separate x, y and z arrays. With the flag unset it returns KXe_NOTIMPL
// before touching f, which leaves the caller to ask for one particle at a time through One and its
// variants.
KxResult Batch(XObject self, const VFarray *p, const VFarray *, const float *, VFarray *f, int32_t n) {
  if (!((Force *)XObjectCastTrans(self))->batch)
    return KXe_NOTIMPL;
  for (int32_t i = 0; i < n; i++) {
    const FVector r = F(p->x[i], p->y[i], p->z[i]);
    f->x[i] = r.x, f->y[i] = r.y, f->z[i] = r.z;
  }
  return 0;
}
KxResult BatchT(XObject, const VFarray *, const VFarray *, const VFarray *, const float *, VFarray *, VFarray *,
                int32_t) {
  return KXe_NOTIMPL;
}
// Filled by position, so the entries must keep the order in which IKxForceMethods declares them.
// The first three slots are left null here.
IKxForceMethods gForce = {nullptr, nullptr, nullptr, Flags, One, OneV, OneM, OneVM, Batch, BatchT};

// A sphere of radius 2 about the origin, with the batch form.
float Weight(XObject, const FVector *p, Vertex *, void *) {
  return fminf(fmaxf(1.0f - sqrtf(p->x * p->x + p->y * p->y + p->z * p->z) * 0.5f, 0.0f), 1.0f);
}
// Goes through Weight for each point, so batch and single answers agree. The vertex and particle
// arrays are never read, which is why Weigh can pass null for both.
KxResult Weights(XObject self, const VFarray *p, Vertex *const *, void *const *, float *w, int32_t n) {
  for (int32_t i = 0; i < n; i++) {
    const FVector q = {p->x[i], p->y[i], p->z[i]};
    w[i] = Weight(self, &q, nullptr, nullptr);
  }
  return 0;
}
KxResult Bounds(XObject, DeformBounds *) { return 0; }
KxResult Bind(XObject, XObject, const Matrix4 *) { return 0; }
IKxFalloffMethods gFalloff = {nullptr, nullptr, nullptr, Bounds, Weight, Weights, Bind};

struct World {
  Cinema *scene = nullptr;
  CineAction *setup = nullptr;
};

World &Start() {
  static World w;
  // A set scene marks the startup as done. The subsystems and the two object types are therefore
  // set up once per process, and the benchmarks share one scene and one setup action.
  if (w.scene)
    return w;
  StartSceneBench();
  PSysStartup();
  ForceStartup();
  DeformStartup();
  PortProcessQueued();
  XCOMDefineObject("bench.force", nullptr);
  XCOMAddInterface("bench.force", GUIDLookup(IKX_FORCE_IID_TEXT), (XCOMMethod *)&gForce);
  XCOMDefineObject("bench.falloff", nullptr);
  XCOMAddInterface("bench.falloff", GUIDLookup(IKX_FALLOFF_IID_TEXT), (XCOMMethod *)&gFalloff);
  w.scene = CinemaCreate(0);
  w.setup = CineActionGetDefault(w.scene, CINE_ACTION_SETUP);
  return w;
}

// The finished object in the item's channel 29 over the raw object, in a fresh evaluation.
XObject Finished(CineItem *item, XObject raw, CineEval **eval) {
  World &w = Start();
  ExoType *type = ExoTypeLookup(0, "objref");
  void *v = type->alloc(type);
  type->method(type, v, EXO_M_SET, raw);
  CineActionSetCustom(w.setup, item, 29, v);
  *eval = CineEvalCreate(w.scene);
  CineEvalSetAction(*eval, w.setup);
  CinemaEvaluate(*eval);
  return (XObject)CineEvalChannelVal(*eval, item, 29);
}

// One float array per vertex word, with runs holding their raw pointers. The outer vector is sized
// once and never grows, so the pointers stay good; a copy's runs would still point into the
// source.
struct Particles {
  std::vector<std::vector<float>> words;
  std::vector<float *> runs;
  Particles(int32_t size) : words(size, std::vector<float>(kParticles)) {
    // Each array gets the same repeating ramp: i = 1000 gives 1.0, i = 1008 gives 1.008 and i =
    // 1009 starts again at 0.
    for (auto &w : words)
      for (int32_t i = 0; i < kParticles; i++)
        w[i] = (float)(i % 1009) * 0.001f;
    for (auto &w : words)
      runs.push_back(w.data());
  }
};

void Chunk(benchmark::State &state, bool batch) {
  World &w = Start();
  Force data = {batch};
  XObject raw = XObjectAllocate("bench.force", &data, GUIDLookup(IKX_FORCE_IID_TEXT));
  CineItem *item = CineItemCreate(w.scene, 25);
  CineEval *eval = nullptr;
  // Called for the evaluation it creates; the returned force is not needed, because the filter is
  // read from channel 30 of that same evaluation.
  Finished(item, raw, &eval);
  XObject filter = (XObject)CineEvalChannelVal(eval, item, 30);
  const ParticleFilterMethods *m = (const ParticleFilterMethods *)filter->methods;
  XObject vertex = m->FeatureList(filter, nullptr);
  typedef int32_t (*SizeFn)(XObject);
  // The vertex object tells how many floats a particle has, and that number of arrays is made, so
  // ChunkOperation finds a run for each word of the layout.
  Particles p(XCOM_METHOD(vertex, TVERTEX_SLOT_SIZE, SizeFn)(vertex));
  // Opens the time step once, ahead of the loop, so only the chunk operation itself is timed.
  m->StepBegin(filter, filter, 1.0 / 24);
  for (auto _ : state) {
    m->ChunkOperation(filter, 0x20, p.runs.data(), nullptr, 0, kParticles);
    benchmark::DoNotOptimize(p.runs[0]);
  }
  state.SetItemsProcessed(state.iterations() * kParticles);
  // The evaluation was built over raw, so it goes first and the reference to raw is dropped after
  // it.
  CineEvalDestroy(eval);
  XObjectRelease(raw);
}
void BM_ForceFilterChunkBatch(benchmark::State &state) { Chunk(state, true); }
void BM_ForceFilterChunkSingle(benchmark::State &state) { Chunk(state, false); }
BENCHMARK(BM_ForceFilterChunkBatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ForceFilterChunkSingle)->Unit(benchmark::kMillisecond);

// The baseline: the same forces summed in one plain loop over the same arrays.
void BM_PlainForceLoop(benchmark::State &state) {
  // Three position arrays and three for the running sums.
  Particles p(6);
  float *px = p.runs[0], *py = p.runs[1], *pz = p.runs[2], *fx = p.runs[3], *fy = p.runs[4], *fz = p.runs[5];
  for (auto _ : state) {
    for (int32_t i = 0; i < kParticles; i++) {
      const FVector r = F(px[i], py[i], pz[i]);
      // Sums carry on from pass to pass. A particle at (1, 1, 1) has force (2, 1, 101) and adds
      // 0.02, 0.01 and 1.01 each time.
      fx[i] += 0.01f * r.x, fy[i] += 0.01f * r.y, fz[i] += 0.01f * r.z;
    }
    benchmark::DoNotOptimize(fx);
  }
  state.SetItemsProcessed(state.iterations() * kParticles);
}
BENCHMARK(BM_PlainForceLoop)->Unit(benchmark::kMillisecond);

// Batch weights of 512 points: through the remap (strength 0.5, inverted), and the raw falloff.
void Weigh(benchmark::State &state, bool remap) {
  World &w = Start();
  XObject raw = XObjectAllocate("bench.falloff", nullptr, GUIDLookup(IKX_FALLOFF_IID_TEXT));
  CineItem *item = CineItemCreate(w.scene, 26);
  // Both settings must be in the action before Finished evaluates it. The raw run never evaluates,
  // so they do not affect it.
  CineActionSetConstant(w.setup, item, 33, 0.5);
  CineActionSetConstantInt(w.setup, item, 34, 1);
  CineEval *eval = nullptr;
  // Without the remap eval stays null, which the cleanup below tests for.
  XObject f = remap ? Finished(item, raw, &eval) : raw;
  std::vector<float> x(512), y(512), z(512), out(512);
  // x runs from -1 to 511 / 256 - 1 = 0.996. The farthest point is about 1.15 from the origin,
  // inside the sphere of radius 2, so raw weights stay between about 0.43 and 0.72 and the clamp
  // is never reached.
  for (int i = 0; i < 512; i++)
    x[i] = (float)i / 256.0f - 1.0f, y[i] = 0.25f, z[i] = -0.5f;
  const VFarray p = {x.data(), y.data(), z.data()};
  const IKxFalloffMethods *m = (const IKxFalloffMethods *)f->methods;
  for (auto _ : state) {
    m->BatchWeights(f, &p, nullptr, nullptr, out.data(), 512);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * 512);
  if (eval)
    CineEvalDestroy(eval);
  XObjectRelease(raw);
}
void BM_FalloffRemapWeights(benchmark::State &state) { Weigh(state, true); }
void BM_RawFalloffWeights(benchmark::State &state) { Weigh(state, false); }
BENCHMARK(BM_FalloffRemapWeights);
BENCHMARK(BM_RawFalloffWeights);

}  // namespace
