// Natural name order beside glibc's strverscmp (the version sort a user
// would reach for): sorting 10,000 numbered file names, and one comparison
// of two long names that differ only in their last number.
#include <benchmark/benchmark.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <velmont/base/files.h>

namespace {

std::vector<std::string> Names(size_t n) {
  std::mt19937 random(1);
  const char *stems[] = {"render", "Render", "shot_", "frame.", "img"};
  std::vector<std::string> names;
  for (size_t i = 0; i < n; i++)
    names.push_back(std::string(stems[random() % 5]) + std::to_string(random() % 5000) + "." +
                    std::to_string(random() % 100) + ".exr");
  return names;
}

template <class Less>
void SortNames(benchmark::State &state, Less less) {
  std::vector<std::string> names = Names(static_cast<size_t>(state.range(0)));
  std::vector<const char *> order;
  for (auto _ : state) {
    state.PauseTiming();
    order.clear();
    for (const std::string &n : names)
      order.push_back(n.c_str());
    state.ResumeTiming();
    std::sort(order.begin(), order.end(), less);
    benchmark::DoNotOptimize(order.data());
  }
  state.SetItemsProcessed(state.iterations() * names.size());
}

void BM_NaturalCompareSort(benchmark::State &state) {
  SortNames(state, [](const char *a, const char *b) {
    return Velmont::Base::NaturalCompare(a, b, false) < 0;
  });
}

void BM_StrverscmpSort(benchmark::State &state) {
  SortNames(state, [](const char *a, const char *b) { return strverscmp(a, b) < 0; });
}

const std::string kLongA = std::string(200, 'a') + "/frame_000123.exr";
const std::string kLongB = std::string(200, 'a') + "/frame_000124.exr";

void BM_NaturalCompareLong(benchmark::State &state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(Velmont::Base::NaturalCompare(kLongA.c_str(), kLongB.c_str(), false));
}

void BM_StrverscmpLong(benchmark::State &state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(strverscmp(kLongA.c_str(), kLongB.c_str()));
}

BENCHMARK(BM_NaturalCompareSort)->Arg(10000);
BENCHMARK(BM_StrverscmpSort)->Arg(10000);
BENCHMARK(BM_NaturalCompareLong);
BENCHMARK(BM_StrverscmpLong);

}  // namespace
