// ParloCompare beside strcmp and strverscmp on the same pairs of names.
#include <parlo/compare.h>
#include <parlo/lang.h>

#include <benchmark/benchmark.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Names like those of items, servers and files: words, numbers, versions.
std::vector<std::string> MakeNames(size_t n, bool digitHeavy) {
  static const char *words[] = {"mesh", "Light", "camera", "texture_",
                                "Layer", "group", "item", "render"};
  // The fixed seed makes each run build the same names, so timings of different comparators and
  // builds cover the same pairs.
  std::mt19937 rng(42);
  std::vector<std::string> names;
  for (size_t i = 0; i < n; i++) {
    std::string s = words[rng() % 8];
    if (digitHeavy) {
      s += std::to_string(rng() % 1000);
      s += ".v";
      s += std::to_string(rng() % 30);
    } else {
      s += words[rng() % 8];
      if (rng() % 2) s += std::to_string(rng() % 100);
    }
    names.push_back(s);
  }
  return names;
}

// Cmp is a template argument, so one loop serves the three comparators; language and names are set
// up before the loop and stay out of the timing.
template <int (*Cmp)(const char *, const char *)>
void BM_Compare(benchmark::State &state) {
  ParloSetLanguage("en");
  std::vector<std::string> names = MakeNames(1024, state.range(0) != 0);
  size_t i = 0;
  for (auto _ : state) {
    // The mask wraps at the 1024 names and needs that count to stay a power of two. Step 0 pairs
    // names 0 and 3, step 1 names 1 and 10; the indices differ by 6i + 3, which is odd, so no name
    // meets itself.
    const std::string &a = names[i & 1023], &b = names[(i * 7 + 3) & 1023];
    // Without this the compiler could drop a call whose result is unused.
    benchmark::DoNotOptimize(Cmp(a.c_str(), b.c_str()));
    i++;
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

int Parlo(const char *a, const char *b) { return ParloCompare(a, b); }
int Strcmp(const char *a, const char *b) { return strcmp(a, b); }
int Strverscmp(const char *a, const char *b) { return strverscmp(a, b); }

// Argument: 0 mostly letters, 1 digit-heavy names.
BENCHMARK(BM_Compare<Parlo>)->Name("ParloCompare")->Arg(0)->Arg(1);
BENCHMARK(BM_Compare<Strcmp>)->Name("strcmp")->Arg(0)->Arg(1);
BENCHMARK(BM_Compare<Strverscmp>)->Name("strverscmp")->Arg(0)->Arg(1);

// Equal prefixes make every comparison walk most of both texts.
void BM_LongEqualPrefix(benchmark::State &state) {
  ParloSetLanguage("en");
  // b is copied before the digits are added, so the texts first differ at byte 200, '1' against
  // '2'.
  std::string a(200, 'x'), b = a;
  a += "1";
  b += "2";
  for (auto _ : state) {
    benchmark::DoNotOptimize(state.range(0) == 0   ? ParloCompare(a.c_str(), b.c_str())
                             : state.range(0) == 1 ? strcmp(a.c_str(), b.c_str())
                                                   : strverscmp(a.c_str(), b.c_str()));
  }
}
BENCHMARK(BM_LongEqualPrefix)->ArgName("parlo0_strcmp1_strverscmp2")->Arg(0)->Arg(1)->Arg(2);

}  // namespace
