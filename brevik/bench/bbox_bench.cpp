// The float slab test of the box-tree walk against a plain branchless
// min/max slab loop (the usual reference formulation), over the same
// prepared rays and boxes.  Read the two "ns per test" figures side by side.
#include <brevik/bboxops.h>

#include <benchmark/benchmark.h>

#include <float.h>

#include <random>
#include <vector>

namespace {

constexpr int kPairs = 1 << 16;  // ray-box pairs tested per iteration

struct Data {
  std::vector<float> boxes;  // six floats per box
  std::vector<BBoxFastRay> rays;
};

const Data &TestData() {
  static Data data = [] {
    Data d;
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-1, 1);
    d.boxes.resize(6 * kPairs);
    d.rays.resize(kPairs);
    for (int n = 0; n < kPairs; n++) {
      float *b = &d.boxes[6 * n];
      for (int i = 0; i < 3; i++) {
        b[i] = u(rng) * 10;
        b[i + 3] = b[i] + 0.5f + (u(rng) + 1) * 2;
      }
      BBoxFastRay &r = d.rays[n];
      for (int i = 0; i < 3; i++) {
        r.origin[i] = u(rng) * 20;
        r.dir[i] = u(rng);
        r.invDir[i] = 1.0f / r.dir[i];
        bool pos = r.invDir[i] >= 0;
        r.slot[2 * i] = (uint8_t)(pos ? i : i + 3);
        r.slot[2 * i + 1] = (uint8_t)(pos ? i + 3 : i);
      }
      r.nearLimit = 0;
      r.farLimit = FLT_MAX;
    }
    return d;
  }();
  return data;
}

inline float Min(float a, float b) { return a < b ? a : b; }  // minss
inline float Max(float a, float b) { return a > b ? a : b; }  // maxss

// Reference: per axis t0 = (min - o) inv, t1 = (max - o) inv, entry = max of
// the smaller, exit = min of the larger, hit when entry <= exit within the
// limits.
inline int ReferenceSlab(const float *box, const BBoxFastRay &r) {
  float entry = r.nearLimit, exit = r.farLimit;
  for (int i = 0; i < 3; i++) {
    float t0 = (box[i] - r.origin[i]) * r.invDir[i];
    float t1 = (box[i + 3] - r.origin[i]) * r.invDir[i];
    entry = Max(entry, Min(t0, t1));
    exit = Min(exit, Max(t0, t1));
  }
  return entry <= exit;
}

// The reference behind a call, as the exported test is: shows what the call
// itself costs.
__attribute__((noinline)) int ReferenceSlabCall(const float *box, const BBoxFastRay &r) {
  return ReferenceSlab(box, r);
}

// Runs test(box, ray) over every pair, reporting the time per test.
template <typename Test>
void RunSlab(benchmark::State &state, Test test) {
  const Data &d = TestData();
  for (auto _ : state) {
    int hits = 0;
    for (int n = 0; n < kPairs; n++) hits += test(&d.boxes[6 * n], d.rays[n]);
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * kPairs);
  state.counters["ns_per_test"] = benchmark::Counter(
      (double)state.iterations() * kPairs,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_BBoxRayIntersectTestFast(benchmark::State &state) {
  RunSlab(state, [](const float *b, const BBoxFastRay &r) { return BBoxRayIntersectTestFast(b, &r); });
}

void BM_ReferenceMinMaxSlab(benchmark::State &state) {
  RunSlab(state, [](const float *b, const BBoxFastRay &r) { return ReferenceSlab(b, r); });
}

void BM_ReferenceMinMaxSlabCalled(benchmark::State &state) {
  RunSlab(state, [](const float *b, const BBoxFastRay &r) { return ReferenceSlabCall(b, r); });
}

// About 10^7 pairs per measurement.
BENCHMARK(BM_BBoxRayIntersectTestFast)->Iterations(10000000 / kPairs);
BENCHMARK(BM_ReferenceMinMaxSlab)->Iterations(10000000 / kPairs);
BENCHMARK(BM_ReferenceMinMaxSlabCalled)->Iterations(10000000 / kPairs);

}  // namespace
