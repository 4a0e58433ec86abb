// DSprintf beside snprintf into a fixed buffer, with a kept DString and
// with a fresh one per call.
#include <benchmark/benchmark.h>
#include <brevik/dstring.h>
#include <stdio.h>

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
