// The value-type registry beside std::unordered_map: ExoTypeLookup by code
// and by name over the built-in types; and the raw text of a double through
// its value type beside snprintf("%.17g") and strtod.
#include <benchmark/benchmark.h>
#include <brevik/ckpt.h>
#include <brevik/dstring.h>
#include <brevik/exotype.h>

#include <stdio.h>
#include <stdlib.h>

#include <random>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

// The value types running for the whole program, the main thread's block made.
struct Started {
  // The block has to exist before ExoTypeStartup runs, and is made only if OPAL_CkptData returns
  // none.
  Started() {
    if (!OPAL_CkptData())
      CkptInitialize();
    ExoTypeStartup();
  }
};

const Started &Start() {
  // A function-local static is constructed on the first call only, so every benchmark may call
  // Start freely. Started has no destructor, so nothing is shut down at exit.
  static Started started;
  return started;
}

std::vector<ExoType *> AllTypes() {
  // Must come before the count and the indexing below, which read the registry. The pointers
  // returned stay the registry's own; no caller here frees them.
  Start();
  std::vector<ExoType *> types;
  for (int32_t i = 0; i < ExoTypeCount(EXO_SEL_OTHER); i++)
    types.push_back(ExoTypeByIndex(EXO_SEL_OTHER, i));
  return types;
}

// Lookups in a shuffled order, so neither side sees one key again and again.
std::vector<ExoType *> LookupOrder() {
  std::vector<ExoType *> order;
  std::vector<ExoType *> types = AllTypes();
  std::mt19937 rng(7);
  for (int i = 0; i < 1024; i++)
    order.push_back(types[rng() % types.size()]);
  return order;
}

void BM_ExoTypeLookupByCode(benchmark::State &state) {
  std::vector<ExoType *> order = LookupOrder();
  for (auto _ : state)
    for (ExoType *t : order)
      benchmark::DoNotOptimize(ExoTypeLookup(t->code, nullptr));
  state.SetItemsProcessed(state.iterations() * order.size());
}

void BM_UnorderedMapByCode(benchmark::State &state) {
  std::vector<ExoType *> order = LookupOrder();
  std::unordered_map<int32_t, ExoType *> map;
  for (ExoType *t : AllTypes())
    map.emplace(t->code, t);
  // find is dereferenced without a test against end(): every type in order came from AllTypes,
  // which also filled the map.
  for (auto _ : state)
    for (ExoType *t : order)
      benchmark::DoNotOptimize(map.find(t->code)->second);
  state.SetItemsProcessed(state.iterations() * order.size());
}

void BM_ExoTypeLookupByName(benchmark::State &state) {
  std::vector<ExoType *> order = LookupOrder();
  for (auto _ : state)
    for (ExoType *t : order)
      benchmark::DoNotOptimize(ExoTypeLookup(0, t->name));
  state.SetItemsProcessed(state.iterations() * order.size());
}

void BM_UnorderedMapByName(benchmark::State &state) {
  std::vector<ExoType *> order = LookupOrder();
  // The keys view the types' own name characters without copying them, so the types must outlive
  // the map. Hashing and comparing go by the text, not by its address.
  std::unordered_map<std::string_view, ExoType *> map;
  for (ExoType *t : AllTypes())
    map.emplace(t->name, t);
  for (auto _ : state)
    for (ExoType *t : order)
      benchmark::DoNotOptimize(map.find(t->name)->second);
  state.SetItemsProcessed(state.iterations() * order.size());
}

// ---- Raw texts of doubles --------------------------------------------------------

std::vector<double> Numbers() {
  // The fixed seed yields the same 1024 numbers on every call, so both encoders format the same
  // values and Texts holds the texts of those very numbers.
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> d(-1e6, 1e6);
  std::vector<double> v(1024);
  for (double &x : v)
    x = d(rng);
  return v;
}

void BM_EncodeValueRawDS(benchmark::State &state) {
  Start();
  std::vector<double> numbers = Numbers();
  // One DString serves all calls, so its set-up and release stay outside the timed loop.
  DString ds;
  DStringInit(&ds);
  for (auto _ : state)
    for (double &x : numbers) {
      EncodeValueRawDS(EXO_FLOAT, &x, &ds);
      benchmark::DoNotOptimize(ds.buffer);
    }
  DStringFree(&ds);
  state.SetItemsProcessed(state.iterations() * numbers.size());
}

void BM_Snprintf17g(benchmark::State &state) {
  std::vector<double> numbers = Numbers();
  // The longest "%.17g" text of a finite double, such as -1.7976931348623157e+308, has 24
  // characters, so 32 leaves room for the terminator.
  char text[32];
  for (auto _ : state)
    for (double x : numbers) {
      // 17 significant digits are enough to recover any finite double exactly.
      snprintf(text, sizeof text, "%.17g", x);
      benchmark::DoNotOptimize(text);
    }
  state.SetItemsProcessed(state.iterations() * numbers.size());
}

// The texts both decoders read: the value type's raw texts.
std::vector<std::string> Texts() {
  Start();
  std::vector<std::string> texts;
  DString ds;
  DStringInit(&ds);
  for (double x : Numbers()) {
    EncodeValueRawDS(EXO_FLOAT, &x, &ds);
    // Copied into a std::string because ds is reused for the next number and freed at the end.
    texts.push_back(DStringString(&ds));
  }
  DStringFree(&ds);
  return texts;
}

void BM_DecodeValueRaw(benchmark::State &state) {
  // Encoding happens here, before the loop, so only decoding is timed.
  std::vector<std::string> texts = Texts();
  double x = 0;
  for (auto _ : state)
    for (const std::string &t : texts) {
      DecodeValueRaw(EXO_FLOAT, t.c_str(), &x);
      // The result comes back through the pointer, so x is what must be kept alive for the
      // optimizer.
      benchmark::DoNotOptimize(x);
    }
  state.SetItemsProcessed(state.iterations() * texts.size());
}

void BM_Strtod(benchmark::State &state) {
  std::vector<std::string> texts = Texts();
  for (auto _ : state)
    for (const std::string &t : texts)
      benchmark::DoNotOptimize(strtod(t.c_str(), nullptr));
  // Items are single conversions: each iteration parses all the texts once.
  state.SetItemsProcessed(state.iterations() * texts.size());
}

}  // namespace

// Registration runs before main and only records the functions; the value types start when a
// benchmark first reaches Start.
BENCHMARK(BM_ExoTypeLookupByCode);
BENCHMARK(BM_UnorderedMapByCode);
BENCHMARK(BM_ExoTypeLookupByName);
BENCHMARK(BM_UnorderedMapByName);
BENCHMARK(BM_EncodeValueRawDS);
BENCHMARK(BM_Snprintf17g);
BENCHMARK(BM_DecodeValueRaw);
BENCHMARK(BM_Strtod);
