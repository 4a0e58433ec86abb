// DSprintf beside snprintf into a fixed buffer, with a kept DString and
// with a fresh one per call.  Building a long text in 128-byte pieces (as
// the block readers read strings): DStringAppendN, which finds the text's
// end by its terminator for every piece and grows to the exact size,
// storing at a length the caller keeps (DStringSetRun, growing by doubling:
// what the readers do), both beside std::string::append.
#include <benchmark/benchmark.h>
#include <brevik/dstring.h>
#include <stdio.h>

#include <string>

#define FORMAT "%s:%d at %.3f (%08x) %s"
#define ARGS "mesh.obj", 1234, 3.14159, 0xBEEFu, "loaded"

static void BM_DSprintfKept(benchmark::State &state) {
  DString ds;
  DStringInit(&ds);
  for (auto _ : state)
    benchmark::DoNotOptimize(DSprintf(&ds, FORMAT, ARGS));
  DStringFree(&ds);
}

static void BM_DSprintfFresh(benchmark::State &state) {
  for (auto _ : state) {
    DString ds;
    DStringInit(&ds);
    benchmark::DoNotOptimize(DSprintf(&ds, FORMAT, ARGS));
    DStringFree(&ds);
  }
}

static void BM_Snprintf(benchmark::State &state) {
  char buffer[256];
  for (auto _ : state) {
    benchmark::DoNotOptimize(snprintf(buffer, sizeof buffer, FORMAT, ARGS));
    benchmark::ClobberMemory();
  }
}

BENCHMARK(BM_DSprintfKept);
BENCHMARK(BM_DSprintfFresh);
BENCHMARK(BM_Snprintf);

static const char kPiece[129] =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

static void BM_DStringAppendN(benchmark::State &state) {
  const int64_t total = state.range(0);
  for (auto _ : state) {
    DString ds;
    DStringInit(&ds);
    for (int64_t n = 0; n < total; n += 128)
      DStringAppendN(&ds, kPiece, 128);
    benchmark::DoNotOptimize(ds.buffer);
    DStringFree(&ds);
  }
  state.SetBytesProcessed(state.iterations() * total);
}

static void BM_DStringKeptLength(benchmark::State &state) {
  const int64_t total = state.range(0);
  for (auto _ : state) {
    DString ds;
    DStringInit(&ds);
    int32_t at = 0;
    for (int64_t n = 0; n < total; n += 128) {
      at = DStringSetRun(&ds, at, kPiece, 128);
      DStringSetChar(&ds, at, 0);
    }
    benchmark::DoNotOptimize(ds.buffer);
    DStringFree(&ds);
  }
  state.SetBytesProcessed(state.iterations() * total);
}

static void BM_StdStringAppend(benchmark::State &state) {
  const int64_t total = state.range(0);
  for (auto _ : state) {
    std::string s;
    for (int64_t n = 0; n < total; n += 128)
      s.append(kPiece, 128);
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(state.iterations() * total);
}

BENCHMARK(BM_DStringAppendN)->RangeMultiplier(8)->Range(1 << 10, 1 << 20);
BENCHMARK(BM_DStringKeptLength)->RangeMultiplier(8)->Range(1 << 10, 1 << 24);
BENCHMARK(BM_StdStringAppend)->RangeMultiplier(8)->Range(1 << 10, 1 << 24);
