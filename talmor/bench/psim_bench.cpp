// Particle simulation of 10^6 particles under gravity: one step of a
// "particleSim" item (stages on 1 to 8 threads, then the output surface)
// beside a plain single-thread explicit-Euler loop over the same arrays;
// and neighbour queries through the particle frame beside nanoflann's k-d
// tree over the same points; and the sprite hit search of a texture
// locator over 10^4 sprites beside a brute-force scan of their bounds.
#include <benchmark/benchmark.h>

#include <math.h>
#include <stdint.h>

#include <algorithm>
#include <new>
#include <random>
#include <vector>

#include <nanoflann.hpp>

#include <brevik/exotype.h>
#include <brevik/guid.h>
#include <brevik/hygraph.h>
#include <brevik/undo.h>
#include <brevik/xcom.h>
#include <brevik/cache.h>
#include <brevik/heap.h>
#include <talmor/eval.h>
#include <talmor/mesh.h>
#include <talmor/svec.h>
#include <talmor/svpacket.h>
#include <talmor/txtr.h>
#include <talmor/item.h>
#include <talmor/psys.h>
#include <talmor/shade.h>
#include <talmor/tsurf.h>
#include <talmor/vertex.h>

#include "../txtr/txtrint.h"
#include "scenebench.h"

namespace {

// Two fixtures built on first use, TheWorld and TheSprites, hold the state that the benchmarks
// share, and TheSprites needs TheWorld to have succeeded. For the simulation side, Simulation
// makes a new evaluator and runs one untimed step, in which the emitter filter writes the stored
// records into the frame it was handed. The frame queries then go through that captured frame,
// while the baselines read the same start arrays or sprite array directly. Fixed seeds give both
// sides of a comparison the same input, and the hits/query counters show whether the two searches
// find similar amounts.
constexpr int kParticles = 1000000;
constexpr uint32_t kPrti = 0x70727469u;
const char kFilterIID[] = "04A3C0C5-1C5C-43F5-8559-ACF3BAE79C0B";

// These are the signatures through which raw interface slots are called; a slot number paired with
// the wrong type here would still compile.
typedef KxResult (*AddFn)(XObject, const float *, int32_t *);
typedef KxResult (*NeighbourFn)(XObject, const float *, double, int32_t, int32_t *, double *, int32_t *);
typedef KxResult (*TvAddFn)(XObject, uint32_t, const char *, int32_t *);

// An emitter filter: adds its records (pos, vel, age) in the first step it sees.
struct Emitter {
  // TheWorld creates vertex once; frame is replaced each time EBegin runs, so it belongs to the
  // latest simulation begun.
  XObject vertex = nullptr, frame = nullptr;
  std::vector<float> records;
  // Simulation sets this to 0 and EStepBegin raises it, so the value 1 marks the first step of a
  // run.
  int steps = 0;
};
// The cast holds because TheWorld passes the address of its Emitter as the data of the object it
// allocates.
Emitter *Of(XObject self) { return static_cast<Emitter *>(((XCOMInstance *)self->instance)->data); }
XObject EFeatures(XObject self, XObject) { return Of(self)->vertex; }
uint32_t EFlags(XObject) { return 0x40; }
// The comma expression stores the frame first and then returns 0; EFrame and BM_FrameNeighbours
// both depend on the stored pointer.
KxResult EBegin(XObject self, XObject, XObject frame, double) { return Of(self)->frame = frame, 0; }
KxResult EStepBegin(XObject self, XObject, double) { return Of(self)->steps++, 0; }
KxResult EEnd(XObject) { return 0; }
KxResult EFrame(XObject self, int32_t) {
  Emitter *e = Of(self);
  // Emitting only in step 1 keeps later steps from adding the records again. A record is 7 floats,
  // and the bound at + 7 <= size leaves out an incomplete one at the end.
  if (e->steps == 1)
    for (size_t at = 0; at + 7 <= e->records.size(); at += 7)
      XCOM_METHOD(e->frame, 6, AddFn)(e->frame, &e->records[at], nullptr);
  return 0;
}
// Entries are found by position: three nulls lead, EFeatures sits at index 3 and EFrame at index
// 8, so inserting or reordering entries changes which function is called.
XCOMMethod gEmitter[9] = {nullptr, nullptr, nullptr, (XCOMMethod)EFeatures, (XCOMMethod)EFlags,
                          (XCOMMethod)EBegin, (XCOMMethod)EStepBegin, (XCOMMethod)EEnd, (XCOMMethod)EFrame};

struct World {
  Cinema *scene = nullptr;
  CineItem *sim = nullptr;
  Emitter emitter;
  // Values are interleaved by particle: the three components of particle i are at 3 * i to 3 * i +
  // 2, in both x and v.
  std::vector<float> x, v; // the start state, planes of x, y, z
  bool ok = false;
};

// Positions fall in -10 to 10 and velocities, scaled by 0.1, in -1 to 1. Both come alternately
// from one generator, so the same n and seed repeat the same points; the two neighbour benchmarks
// rely on this with seed 9.
std::vector<float> Start(int n, uint32_t seed, std::vector<float> *velocity) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-10.0f, 10.0f);
  std::vector<float> p(3 * (size_t)n);
  velocity->resize(3 * (size_t)n);
  for (size_t i = 0; i < p.size(); i++) {
    p[i] = u(rng);
    (*velocity)[i] = 0.1f * u(rng);
  }
  return p;
}

// A simulation of kParticles emitted in its first step, on threads.
CineEval *Simulation(World &w, int32_t threads) {
  CineAction *scene = CineActionGetDefault(w.scene, CINE_ACTION_SCENE);
  UndoBlock_Begin(UNDO_BLOCK_COMPLETE, nullptr, nullptr);
  CineActionSetValue(scene, w.sim, 48, threads, 0.0, 0); // "nThread"
  UndoBlock_End();
  // The reset has to come before the first advance; with a count left over from an earlier run
  // EFrame would add nothing.
  w.emitter.steps = 0;
  CineEval *e = CineEvalCreate(w.scene);
  CineEvalSetAction(e, scene);
  if (CineEvalBeginBake(e, 24.0) != 0)
    return e;
  CineEvalBakeSimulation(e, 0.0, 1000.0);
  // Running the emitting step here keeps its cost out of the callers' timed loops.
  CineEvalAdvanceSimulation(e, 1); // emits
  return e;
}

World &TheWorld() {
  static World w;
  static bool made = false;
  if (made)
    return w;
  // Set before any early return, so a failed setup is not tried again and later callers get the
  // same World with ok still false.
  made = true;
  StartSceneBench();
  if (!ShadeStartup() || !PSysStartup())
    return w;
  PortProcessQueued();
  XCOMDefineObject("bench.emitter", nullptr);
  XCOMAddInterface("bench.emitter", GUIDLookup(kFilterIID), gEmitter);
  CinePackageDefineOnce("bench.pfilter");
  CinePackageAddChannel("bench.pfilter", CINE_CHANNEL("filterObj", 0, "objref"), CINE_VALUETYPE(0, nullptr),
                        CINE_CHANNEL_END);
  const int32_t filterType = CineDefineType(0, 3, "bench.pfilter");
  // The tag names the channel that carries the filter object; the same name is used below to look
  // the channel up and store the object.
  CineTypeAddTag(filterType, "particleFilter.channel", "filterObj");
  w.scene = CinemaCreate(0);
  w.sim = CineItemCreate(w.scene, CineLookupType("particleSim"));
  CineItem *item = CineItemCreate(w.scene, filterType);
  if (!w.sim || !item)
    return w;
  w.emitter.vertex = TableauVertexAllocate();
  // The records follow this order: pos at offset 0, vel at 3, age at 6.
  for (const char *name : {"pos", "vel", "age"})
    XCOM_METHOD(w.emitter.vertex, TVERTEX_SLOT_ADD, TvAddFn)(w.emitter.vertex, kPrti, name, nullptr);
  std::vector<float> p = Start(kParticles, 7, &w.v);
  // The same state is kept twice: as arrays for the baselines and as 7-float records for the
  // emitter, 7,000,000 floats in all.
  w.x = p;
  for (int i = 0; i < kParticles; i++) {
    const float r[7] = {p[3 * i], p[3 * i + 1], p[3 * i + 2], w.v[3 * i], w.v[3 * i + 1], w.v[3 * i + 2], 0.0f};
    w.emitter.records.insert(w.emitter.records.end(), r, r + 7);
  }
  XObject object = XObjectAllocate("bench.emitter", &w.emitter, GUIDLookup(kFilterIID));
  CineAction *scene = CineActionGetDefault(w.scene, CINE_ACTION_SCENE);
  UndoBlock_Begin(UNDO_BLOCK_COMPLETE, nullptr, nullptr);
  ExoType *objref = ExoTypeLookup(0, "objref");
  void *value = objref->alloc(objref);
  objref->method(objref, value, EXO_M_SET, object);
  CineActionSetCustom(scene, item, CineItemLookupChannel(item, "filterObj"), value);
  // Gravity is switched on to match the plain loop, which applies g to the y velocity.
  CineActionSetValue(scene, w.sim, 38, 1, 0.0, 0); // "gravEnable"
  HyGraphAddLink(CinemaGraphHyGraph(CinemaGraphLookup(w.scene, "particleSim")), item, w.sim);
  UndoBlock_End();
  // The local reference is dropped only after the channel value has been set from the object.
  XObjectRelease(object);
  // Reached only when every checked step above succeeded.
  w.ok = true;
  return w;
}

// One step of the simulation: the stages over every particle, then the output surface.
void BM_ParticleStep(benchmark::State &state) {
  World &w = TheWorld();
  if (!w.ok) {
    state.SkipWithError("no simulation");
    return;
  }
  CineEval *e = Simulation(w, (int32_t)state.range(0));
  // The simulation is not rewound between iterations, so each one times the next step of the same
  // run.
  for (auto _ : state)
    benchmark::DoNotOptimize(CineEvalAdvanceSimulation(e, 1));
  CineEvalEndBake(e);
  CineEvalDestroy(e);
  state.SetItemsProcessed(state.iterations() * kParticles);
}
// Wall-clock time is used because the main thread's CPU time would leave out work done on other
// threads.
BENCHMARK(BM_ParticleStep)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: one explicit-Euler step (position, velocity, age) over split arrays.
void BM_PlainEulerLoop(benchmark::State &state) {
  World &w = TheWorld();
  // Working on copies leaves the shared start state unmoved for BM_NanoflannNeighbours, which
  // indexes w.x.
  std::vector<float> x = w.x, v = w.v, age(kParticles, 0.0f);
  // The step of 1/24 pairs with the 24.0 that Simulation passes to CineEvalBeginBake.
  const float dt = 1.0f / 24.0f, g = -9.8f;
  for (auto _ : state) {
    for (int i = 0; i < kParticles; i++) {
      float *p = &x[3 * (size_t)i], *q = &v[3 * (size_t)i];
      // Position moves with the old velocity, before gravity changes it; the other order would be
      // a different integrator. From rest, step 1 leaves y as it was and makes q[1] about -0.408,
      // and step 2 then moves y by about -0.017.
      p[0] += q[0] * dt;
      p[1] += q[1] * dt;
      p[2] += q[2] * dt;
      q[1] += g * dt;
      age[i] += dt;
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kParticles);
}
BENCHMARK(BM_PlainEulerLoop)->Unit(benchmark::kMillisecond);

// Neighbour queries: up to 32 particles within 0.25 of 1,000 points, through the frame.
constexpr int kQueries = 1000;
// A million points in a cube of side 20 is 125 per unit volume, and a sphere of this radius holds
// about 0.065 units, so a query away from the faces meets about 8 particles, well below the limit
// of 32.
constexpr double kRadius = 0.25;

void BM_FrameNeighbours(benchmark::State &state) {
  World &w = TheWorld();
  if (!w.ok) {
    state.SkipWithError("no simulation");
    return;
  }
  CineEval *e = Simulation(w, 0);
  // Read after Simulation, whose run hands the emitter its frame, and used only until the bake is
  // ended below.
  XObject frame = w.emitter.frame;
  std::vector<float> v;
  std::vector<float> q = Start(kQueries, 9, &v);
  int32_t slots[32], n = 0;
  double d[32];
  XCOM_METHOD(frame, 13, NeighbourFn)(frame, &q[0], kRadius, 32, slots, d, &n); // builds the index
  int64_t hits = 0;
  for (auto _ : state)
    for (int i = 0; i < kQueries; i++) {
      XCOM_METHOD(frame, 13, NeighbourFn)(frame, &q[3 * (size_t)i], kRadius, 32, slots, d, &n);
      hits += n;
    }
  CineEvalEndBake(e);
  CineEvalDestroy(e);
  state.counters["hits/query"] = (double)hits / (double)(state.iterations() * kQueries);
  state.SetItemsProcessed(state.iterations() * kQueries);
}
BENCHMARK(BM_FrameNeighbours)->Unit(benchmark::kMillisecond);

// Adapter through which nanoflann reads the points. It borrows the vector, which must outlive it
// and stay unchanged while the tree is in use.
struct Cloud {
  const std::vector<float> *p;
  size_t kdtree_get_point_count() const { return p->size() / 3; }
  // For example, point 2 in dimension 1 is element 7.
  float kdtree_get_pt(size_t i, size_t dim) const { return (*p)[3 * i + dim]; }
  template <class B>
  bool kdtree_get_bbox(B &) const {
    // Returning false makes nanoflann compute the bounding box from the points itself.
    return false;
  }
};
using Tree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, Cloud>, Cloud, 3, uint32_t>;

// The baseline: nanoflann's radius search over the same points (the 32 nearest of each result).
void BM_NanoflannNeighbours(benchmark::State &state) {
  World &w = TheWorld();
  Cloud cloud{&w.x};
  // The tree refers to cloud rather than copying it; cloud is declared first and so is destroyed
  // after the tree.
  Tree tree(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10));
  tree.buildIndex();
  std::vector<float> v;
  std::vector<float> q = Start(kQueries, 9, &v);
  std::vector<std::pair<uint32_t, float>> found;
  // The 32 does not limit the number of results; true asks for them sorted by distance.
  nanoflann::SearchParams params(32, 0.0f, true);
  int64_t hits = 0;
  for (auto _ : state)
    for (int i = 0; i < kQueries; i++) {
      found.clear();
      // This metric works in squared distances, so the radius is passed as 0.25 * 0.25 = 0.0625.
      const size_t n = tree.radiusSearch(&q[3 * (size_t)i], (float)(kRadius * kRadius), found, params);
      // Capped to compare with the frame query's limit: 40 points found count as 32.
      hits += (int64_t)(n < 32 ? n : 32);
    }
  state.counters["hits/query"] = (double)hits / (double)(state.iterations() * kQueries);
  state.SetItemsProcessed(state.iterations() * kQueries);
}
BENCHMARK(BM_NanoflannNeighbours)->Unit(benchmark::kMillisecond);


// ---- Sprite hits ----------------------------------------------------------------------------

constexpr int kSprites = 10000, kSpriteQueries = 10000;

struct Sprites {
  Mesh *mesh = nullptr;
  TLocStack *stack = nullptr;
  TLocFilterData *data = nullptr;
  GV *sample = nullptr;
  std::vector<double> queries;
  bool ok = false;
};

Sprites &TheSprites() {
  static Sprites s;
  static bool made = false;
  if (made)
    return s;
  made = true;
  // TheWorld also runs the startup calls, so it has to come before any mesh or locator work here.
  if (!TheWorld().ok || TxtrStartCount() == 0)
    return s;
  std::mt19937 rng(21);
  std::uniform_real_distribution<double> u(-10.0, 10.0);
  s.mesh = MeshCreate();
  MeshBatchBegin(s.mesh);
  for (int i = 0; i < kSprites; i++) {
    const double p[3] = {u(rng), u(rng), u(rng)};
    MeshNewVertex(s.mesh, p);
  }
  MeshChangeEvent(s.mesh, MESH_CHG_POINTS);
  MeshBatchEnd(s.mesh);
  for (int i = 0; i < 3 * kSpriteQueries; i++)
    s.queries.push_back(u(rng));
  TLocInputs in;
  memset(&in, 0, sizeof in);
  in.world = in.worldXfrm = 1;
  // Elements 0, 4 and 8 are the diagonal of a 3 x 3 matrix; with the 4 x 4 matrices below, all
  // transforms become the identity.
  in.m[0] = in.m[4] = in.m[8] = 1.0;
  in.scale[0] = in.scale[1] = in.scale[2] = 1.0;
  for (int k = 0; k < 4; k++)
    in.world4.m[k][k] = in.local4.m[k][k] = in.projector4.m[k][k] = 1.0;
  in.psize = 0.6, in.sizeRandom = 0.5;
  void *raw = StdAlloc(sizeof(TLocFilterData));
  memset(raw, 0, sizeof(TLocFilterData));
  // The object is constructed in memory from StdAlloc, so it must not be released with delete.
  s.data = new (raw) TLocFilterData();
  OrdInit(&s.data->falloffs);
  TLocFilterDataFill(s.data, &in);
  s.data->particleData = MeshAsParticleObject(s.mesh, 0, nullptr);
  s.stack = TLocStackCreate();
  TLocStackAddFilter(s.stack, XObjectAllocate("tfilt.locator", s.data, GUIDLookup(EVALFILTER_IID_TEXT)));
  XObject type = VTypeAllocate("sample");
  for (const char *name : {"texture.input", "sample.position", "surface.normal"})
    VTypeAddPacket(type, name, 3);
  s.sample = GVCreate("sample", type, 0);
  XObjectRelease(type);
  TLocStackCountEvaluate(s.stack, nullptr, s.sample); // builds the sprites
  // The count is meaningful only after the evaluation above; it must equal one sprite for each
  // mesh vertex.
  s.ok = s.data->spriteCount == kSprites;
  return s;
}

// The hit search through the sprites' box tree, as every sample of a sprite layer runs it.
void BM_SpriteHitsBoxTree(benchmark::State &state) {
  Sprites &s = TheSprites();
  if (!s.ok) {
    state.SkipWithError("no sprites");
    return;
  }
  SVPktPosition *pos = SVPositionPacket(s.sample);
  int64_t hits = 0;
  for (auto _ : state)
    for (int i = 0; i < kSpriteQueries; i++) {
      // The length comes from wPos while the source advances three doubles per query, so the two
      // have to agree.
      memcpy(pos->wPos, &s.queries[3 * (size_t)i], sizeof pos->wPos);
      hits += TLocStackCountEvaluate(s.stack, nullptr, s.sample);
    }
  state.counters["hits/query"] = (double)hits / (double)(state.iterations() * kSpriteQueries);
  state.SetItemsProcessed(state.iterations() * kSpriteQueries);
}
BENCHMARK(BM_SpriteHitsBoxTree)->Unit(benchmark::kMillisecond);

// The baseline: every sprite's bounds tested, the hits sorted by random value.
void BM_SpriteHitsBruteForce(benchmark::State &state) {
  Sprites &s = TheSprites();
  if (!s.ok) {
    state.SkipWithError("no sprites");
    return;
  }
  const TLocSprite *sprites = (const TLocSprite *)s.data->sprites;
  std::vector<const TLocSprite *> found;
  int64_t hits = 0;
  for (auto _ : state)
    for (int i = 0; i < kSpriteQueries; i++) {
      const float q[3] = {(float)s.queries[3 * (size_t)i], (float)s.queries[3 * (size_t)i + 1],
                          (float)s.queries[3 * (size_t)i + 2]};
      // Clearing keeps the capacity, so later queries seldom need to allocate.
      found.clear();
      for (int k = 0; k < kSprites; k++) {
        const float *b = sprites[k].bounds;
        // Bounds hold the minimum x, y, z in 0 to 2 and the maximum in 3 to 5. Both ends count as
        // inside: with x bounds 1 and 2, a query at x = 2 passes the x test.
        if (b[0] <= q[0] && q[0] <= b[3] && b[1] <= q[1] && q[1] <= b[4] && b[2] <= q[2] && q[2] <= b[5])
          found.push_back(&sprites[k]);
      }
      // Only pointers are sorted, so the shared sprite array keeps its order, and sprites with
      // equal random values stay in array order.
      std::stable_sort(found.begin(), found.end(),
                       [](const TLocSprite *a, const TLocSprite *b) { return a->random < b->random; });
      hits += (int64_t)found.size();
    }
  state.counters["hits/query"] = (double)hits / (double)(state.iterations() * kSpriteQueries);
  state.SetItemsProcessed(state.iterations() * kSpriteQueries);
}
BENCHMARK(BM_SpriteHitsBruteForce)->Unit(benchmark::kMillisecond);

}  // namespace

