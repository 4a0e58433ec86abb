// Box trees: building over 10^5 random boxes beside an Embree BVH build of
// the same boxes (user geometry; on one build thread and on Embree's own
// thread pool: the upper reference), and
// box-overlap enumeration beside a brute-force scan of every box, on one
// thread and on eight at once.  Read the build pair and the query pair side
// by side.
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

struct Element {
  void *link;
  float box[6];
};

struct Data {
  std::vector<Element> elements;
  std::vector<std::vector<float>> queries;  // six floats each
};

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

float *Bounds(void *, const void *element, float *) {
  return const_cast<float *>(static_cast<const Element *>(element)->box);
}

bool Overlaps(const float *a, const float *b) {
  return a[0] <= b[3] && b[0] <= a[3] && a[1] <= b[4] && b[1] <= a[4] && a[2] <= b[5] &&
         b[2] <= a[5];
}

int32_t Test(const void *query, const float box[6]) {
  return Overlaps(static_cast<const float *>(query), box);
}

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

BoxTree *MakeTree(Data &d) {
  BoxTree *t = BoxTreeCreate(nullptr, Bounds);
  for (auto &e : d.elements) BoxTreeAddElement(t, &e);
  return t;
}

void BM_BoxTreeBuild(benchmark::State &state) {
  Data &d = TestData();
  for (auto _ : state) {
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
    rtcReleaseGeometry(geom);
    state.ResumeTiming();
    rtcCommitScene(scene);
    state.PauseTiming();
    rtcReleaseScene(scene);
    state.ResumeTiming();
  }
  rtcReleaseDevice(device);
  state.SetItemsProcessed(state.iterations() * kElements);
}
BENCHMARK(BM_EmbreeBuild)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

BoxTree *gBuilt;

void BM_BoxTreeEnumerate(benchmark::State &state) {
  Data &d = TestData();
  if (state.thread_index() == 0) {
    gBuilt = MakeTree(d);
    BoxTreeValidate(gBuilt);
  }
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
    for (const Element &e : d.elements) hits += Test(q, e.box);
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BruteForceOverlap)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
