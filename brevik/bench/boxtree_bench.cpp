// Box trees: building over 10^5 random boxes beside an Embree BVH build of
// the same boxes (user geometry; on one build thread and on Embree's own
// thread pool: the upper reference), and
// box-overlap enumeration beside a brute-force scan of every box, on one
// thread and on eight at once, and the nearest box along a ray: the box
// tree's enumeration with a slab test that prunes beyond the nearest hit so
// far, beside Embree's rtcIntersect1 over the same boxes as user geometry.
// Read the build pair and each query pair side by side.
#include <brevik/boxtree.h>
#include <brevik/ckpt.h>
#include <brevik/mt.h>

#include <benchmark/benchmark.h>

#include <embree3/rtcore.h>

#include <random>
#include <vector>

namespace {

constexpr int kElements = 100000;
constexpr int kQueries = 1024;

// The box holds three minima, then three maxima. Trees are given the addresses of these structs,
// so the vector holding them must not be resized while a tree is alive.
struct Element {
  void *link;
  float box[6];
};

struct Data {
  std::vector<Element> elements;
  std::vector<std::vector<float>> queries;  // six floats each
};

// Builds the shared boxes and queries on the first call. Initialisation of a local static runs
// once and makes other threads wait, so eight benchmark threads may call this together. The fixed
// seed gives every benchmark the same boxes.
Data &TestData() {
  static Data d = [] {
    if (!OPAL_CkptData()) CkptInitialize();
    MTStartup();
    Data data;
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> at(-100, 100), size(0, 2), qsize(0, 10);
    data.elements.resize(kElements);
    for (auto &e : data.elements)
      for (int k = 0; k < 3; k++) {
        e.box[k] = at(rng);
        // Adding a size that is never negative keeps each maximum at or above its minimum: a
        // minimum of 10 with a size of 1.5 gives 10 to 11.5.
        e.box[k + 3] = e.box[k] + size(rng);
      }
    data.queries.resize(kQueries);
    for (auto &q : data.queries) {
      q.resize(6);
      for (int k = 0; k < 3; k++) {
        q[k] = at(rng);
        q[k + 3] = q[k] + qsize(rng);
      }
    }
    return data;
  }();
  return d;
}

// Hands back the box inside the element itself and leaves the third argument untouched, so no
// bounds are copied here.
float *Bounds(void *, const void *element, float *) {
  return const_cast<float *>(static_cast<const Element *>(element)->box);
}

// Boxes overlap when their closed intervals meet on all three axes, so touching counts: 0 to 1 and
// 1 to 2 pass, since 0 <= 2 and 1 <= 1.
bool Overlaps(const float *a, const float *b) {
  return a[0] <= b[3] && b[0] <= a[3] && a[1] <= b[4] && b[1] <= a[4] && a[2] <= b[5] &&
         b[2] <= a[5];
}

int32_t Test(const void *query, const float box[6]) {
  return Overlaps(static_cast<const float *>(query), box);
}

// The state of one query, passed through the enumeration to both callbacks. Each query has its own
// on the calling thread's stack, so the count needs no lock.
struct Count {
  const float *query;
  long hits;
};

int32_t CountTest(const void *a, const float box[6]) {
  return Overlaps(static_cast<const Count *>(a)->query, box);
}

int32_t CountVisit(void *a, const void *) {
  static_cast<Count *>(a)->hits++;
  return 0;
}

// Only creates the tree and adds the elements. Callers follow with BoxTreeValidate, which is the
// step BM_BoxTreeBuild times as the build.
BoxTree *MakeTree(Data &d) {
  BoxTree *t = BoxTreeCreate(nullptr, Bounds);
  for (auto &e : d.elements) BoxTreeAddElement(t, &e);
  return t;
}

void BM_BoxTreeBuild(benchmark::State &state) {
  Data &d = TestData();
  for (auto _ : state) {
    // Creating the tree, filling it and destroying it stay off the clock, just as the Embree
    // benchmark leaves out its scene set-up and release.
    state.PauseTiming();
    BoxTree *t = MakeTree(d);
    state.ResumeTiming();
    BoxTreeValidate(t);
    state.PauseTiming();
    BoxTreeDestroy(t);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kElements);
}
BENCHMARK(BM_BoxTreeBuild)->Unit(benchmark::kMillisecond);

void EmbreeBounds(const RTCBoundsFunctionArguments *args) {
  // The user pointer is the start of the element array, so primID steps through it in whole
  // Elements.
  const Element *e = static_cast<const Element *>(args->geometryUserPtr) + args->primID;
  RTCBounds *b = args->bounds_o;
  b->lower_x = e->box[0];
  b->lower_y = e->box[1];
  b->lower_z = e->box[2];
  b->upper_x = e->box[3];
  b->upper_y = e->box[4];
  b->upper_z = e->box[5];
}

void BM_EmbreeBuild(benchmark::State &state) {
  Data &d = TestData();
  // Arg 1: one build thread, as the box tree builds; 0: Embree's own pool.
  RTCDevice device = rtcNewDevice(state.range(0) ? "threads=1" : nullptr);
  for (auto _ : state) {
    state.PauseTiming();
    RTCScene scene = rtcNewScene(device);
    RTCGeometry geom = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_USER);
    rtcSetGeometryUserPrimitiveCount(geom, kElements);
    rtcSetGeometryUserData(geom, d.elements.data());
    rtcSetGeometryBoundsFunction(geom, EmbreeBounds, nullptr);
    rtcCommitGeometry(geom);
    rtcAttachGeometry(scene, geom);
    // The scene keeps its own reference once the geometry is attached, so this gives up only the
    // local one.
    rtcReleaseGeometry(geom);
    state.ResumeTiming();
    // Committing the scene is what builds the BVH, so it is the only call timed.
    rtcCommitScene(scene);
    state.PauseTiming();
    rtcReleaseScene(scene);
    state.ResumeTiming();
  }
  rtcReleaseDevice(device);
  state.SetItemsProcessed(state.iterations() * kElements);
}
// Wall time is needed because work done on Embree's pool threads would not show in the CPU time of
// the calling thread.
BENCHMARK(BM_EmbreeBuild)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

BoxTree *gBuilt;

void BM_BoxTreeEnumerate(benchmark::State &state) {
  Data &d = TestData();
  // Thread 0 alone builds and later destroys the shared tree. The benchmark loop starts and ends
  // with a barrier across the threads, so the others use gBuilt only between those two steps.
  if (state.thread_index() == 0) {
    gBuilt = MakeTree(d);
    BoxTreeValidate(gBuilt);
  }
  // Spreads the threads over the query list: thread 0 starts at query 0, thread 7 at 917. The
  // modulo below wraps the index.
  size_t i = (size_t)state.thread_index() * 131;
  long hits = 0;
  for (auto _ : state) {
    Count c = {d.queries[i++ % kQueries].data(), 0};
    BoxTreeEnumerate(gBuilt, &c, CountTest, CountVisit);
    hits += c.hits;
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    BoxTreeDestroy(gBuilt);
    gBuilt = nullptr;
  }
}
BENCHMARK(BM_BoxTreeEnumerate)->Threads(1)->Threads(8)->UseRealTime();

void BM_BruteForceOverlap(benchmark::State &state) {
  Data &d = TestData();
  size_t i = (size_t)state.thread_index() * 131;
  long hits = 0;
  for (auto _ : state) {
    const float *q = d.queries[i++ % kQueries].data();
    // Test returns 0 or 1, so the sum is the number of overlapping boxes.
    for (const Element &e : d.elements) hits += Test(q, e.box);
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BruteForceOverlap)->Threads(1)->Threads(8)->UseRealTime();

// ---- Rays: the nearest box hit ----------------------------------------------

struct Ray {
  // The direction is not normalised, so distances along the ray are multiples of dir rather than
  // lengths.
  float org[3], dir[3], inv[3];
};

const std::vector<Ray> &Rays() {
  static std::vector<Ray> rays = [] {
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> at(-100, 100), dir(-1, 1);
    std::vector<Ray> r(kQueries);
    for (Ray &ray : r)
      for (int k = 0; k < 3; k++) {
        ray.org[k] = at(rng);
        ray.dir[k] = dir(rng);
        ray.inv[k] = 1.0f / ray.dir[k];
      }
    return r;
  }();
  return rays;
}

// The entry distance of the ray into box within [0, tfar], or -1.
inline float Slab(const Ray &r, const float *box, float tfar) {
  // Starting at 0 makes an origin inside the box give 0, which leaves -1 free to mean a miss.
  float t0 = 0.0f, t1 = tfar;
  for (int k = 0; k < 3; k++) {
    float a = (box[k] - r.org[k]) * r.inv[k], b = (box[k + 3] - r.org[k]) * r.inv[k];
    // A negative direction meets the maximum face first. With origin 5, inverse -0.5 and a box
    // from 1 to 3, a is 2 and b is 1, so they swap to enter at 1 and leave at 2.
    if (a > b) std::swap(a, b);
    t0 = a > t0 ? a : t0;
    t1 = b < t1 ? b : t1;
  }
  return t0 <= t1 ? t0 : -1.0f;
}

// The nearest hit so far. tnear is also the far limit of later slab tests, so each closer hit
// shrinks the range in which boxes still pass.
struct RayHit {
  const Ray *ray;
  float tnear;
  const void *element;
};

int32_t RayTest(const void *a, const float box[6]) {
  const RayHit *h = static_cast<const RayHit *>(a);
  return Slab(*h->ray, box, h->tnear) >= 0.0f;
}

int32_t RayVisit(void *a, const void *element) {
  RayHit *h = static_cast<RayHit *>(a);
  float t = Slab(*h->ray, static_cast<const Element *>(element)->box, h->tnear);
  // Slab accepts an entry equal to the limit, so the strict comparison keeps the first element
  // found among equal distances.
  if (t >= 0.0f && t < h->tnear) {
    h->tnear = t;
    h->element = element;
  }
  return 0;
}

// order: null for BoxTreeEnumerate, else BoxTreeSortEnum with it.
void RunBoxTreeRays(benchmark::State &state, BoxTreeOrderFn order) {
  Data &d = TestData();
  const std::vector<Ray> &rays = Rays();
  BoxTree *t = MakeTree(d);
  BoxTreeValidate(t);
  size_t i = 0;
  long hits = 0;
  for (auto _ : state) {
    RayHit h = {&rays[i++ % kQueries], 1e30f, nullptr};
    if (order)
      BoxTreeSortEnum(t, &h, RayTest, RayVisit, order);
    else
      BoxTreeEnumerate(t, &h, RayTest, RayVisit);
    hits += h.element != nullptr;
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
  BoxTreeDestroy(t);
}

void BM_BoxTreeRay(benchmark::State &state) { RunBoxTreeRays(state, nullptr); }
BENCHMARK(BM_BoxTreeRay);

// The same with the children entered nearest first (BoxTreeSortEnum), so the
// nearest hit is found early and prunes more.
int32_t NearerFirst(void *a, const BoxTreeChildRecord *first, const BoxTreeChildRecord *second) {
  const RayHit *h = static_cast<const RayHit *>(a);
  float fa[6], fb[6];
  for (int k = 0; k < 6; k++) fa[k] = (float)first->box[k], fb[k] = (float)second->box[k];
  // Both children are measured against the full range rather than the current nearest hit, so the
  // order depends only on where the ray enters them.
  float ta = Slab(*h->ray, fa, 1e30f), tb = Slab(*h->ray, fb, 1e30f);
  // A miss comes back as -1 and would otherwise sort as the nearest child; 1e30 puts it behind the
  // real entries.
  if (ta < 0.0f) ta = 1e30f;
  if (tb < 0.0f) tb = 1e30f;
  // Gives 1 when the second child is nearer: entries at 7 and 3 give 1, while equal entries or two
  // misses give 0.
  return ta > tb;
}

void BM_BoxTreeRayNearFirst(benchmark::State &state) { RunBoxTreeRays(state, NearerFirst); }
BENCHMARK(BM_BoxTreeRayNearFirst);

void EmbreeIntersect(const RTCIntersectFunctionNArguments *args) {
  const Element *e = static_cast<const Element *>(args->geometryUserPtr) + args->primID;
  // The cast to a single ray holds because rtcIntersect1 is the only query made on this geometry.
  RTCRayHit *rh = reinterpret_cast<RTCRayHit *>(args->rayhit);
  Ray r;
  r.org[0] = rh->ray.org_x, r.org[1] = rh->ray.org_y, r.org[2] = rh->ray.org_z;
  r.dir[0] = rh->ray.dir_x, r.dir[1] = rh->ray.dir_y, r.dir[2] = rh->ray.dir_z;
  // Embree's ray carries no inverse direction, so it is worked out again for each box tested,
  // whereas the box tree reads it ready from Ray.
  for (int k = 0; k < 3; k++) r.inv[k] = 1.0f / r.dir[k];
  float t = Slab(r, e->box, rh->ray.tfar);
  if (t >= 0.0f && t < rh->ray.tfar) {
    // Shortening tfar lets Embree skip whatever lies beyond this hit, as lowering tnear does in
    // RayVisit.
    rh->ray.tfar = t;
    rh->hit.primID = args->primID;
    rh->hit.geomID = args->geomID;
  }
}

void BM_EmbreeRay(benchmark::State &state) {
  Data &d = TestData();
  const std::vector<Ray> &rays = Rays();
  RTCDevice device = rtcNewDevice("threads=1");
  RTCScene scene = rtcNewScene(device);
  RTCGeometry geom = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_USER);
  rtcSetGeometryUserPrimitiveCount(geom, kElements);
  rtcSetGeometryUserData(geom, d.elements.data());
  rtcSetGeometryBoundsFunction(geom, EmbreeBounds, nullptr);
  rtcSetGeometryIntersectFunction(geom, EmbreeIntersect);
  rtcCommitGeometry(geom);
  rtcAttachGeometry(scene, geom);
  rtcReleaseGeometry(geom);
  rtcCommitScene(scene);
  RTCIntersectContext context;
  rtcInitIntersectContext(&context);
  size_t i = 0;
  long hits = 0;
  for (auto _ : state) {
    const Ray &r = rays[i++ % kQueries];
    RTCRayHit rh = {};
    rh.ray.org_x = r.org[0], rh.ray.org_y = r.org[1], rh.ray.org_z = r.org[2];
    rh.ray.dir_x = r.dir[0], rh.ray.dir_y = r.dir[1], rh.ray.dir_z = r.dir[2];
    rh.ray.tnear = 0.0f;
    rh.ray.tfar = 1e30f;
    rh.ray.mask = 0xFFFFFFFF;
    // Must be set for each ray: the zeroed struct would hold geometry ID 0, which is a valid ID,
    // and a miss would count as a hit.
    rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
    rtcIntersect1(scene, &context, &rh);
    hits += rh.hit.geomID != RTC_INVALID_GEOMETRY_ID;
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
  rtcReleaseScene(scene);
  rtcReleaseDevice(device);
}
BENCHMARK(BM_EmbreeRay);

}  // namespace
