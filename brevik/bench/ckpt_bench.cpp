// Cost of a checkpoint frame (open, arm one failure-only clean-up, close)
// beside a plain call and a C++ try block that throws nothing.
#include <benchmark/benchmark.h>
#include <brevik/ckpt.h>

#include <stdexcept>

namespace {

int gSink;

__attribute__((noinline)) void Work(int *p) {
  benchmark::DoNotOptimize(*p += 1);
}

void Cleanup(void *p) { *(int *)p = 0; }

__attribute__((noinline)) KxResult InFrame(int *p) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  CkptArm1(0, Cleanup, p);
  Work(p);
  CkptEnd();
  return 0;
}

__attribute__((noinline)) KxResult InFrameNoArm(int *p) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  Work(p);
  CkptEnd();
  return 0;
}

__attribute__((noinline)) int InTry(int *p) {
  try {
    Work(p);
    if (*p < 0)
      throw std::runtime_error("negative");
  } catch (const std::exception &) {
    return -1;
  }
  return 0;
}

__attribute__((noinline)) int Plain(int *p) {
  Work(p);
  return 0;
}

void EnsureBlock() {
  if (!OPAL_CkptData())
    CkptInitialize();
}

void BM_PlainCall(benchmark::State &state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(Plain(&gSink));
}
BENCHMARK(BM_PlainCall);

void BM_TryNoThrow(benchmark::State &state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(InTry(&gSink));
}
BENCHMARK(BM_TryNoThrow);

void BM_CkptFrame(benchmark::State &state) {
  EnsureBlock();
  for (auto _ : state)
    benchmark::DoNotOptimize(InFrameNoArm(&gSink));
}
BENCHMARK(BM_CkptFrame);

void BM_CkptFrameArm(benchmark::State &state) {
  EnsureBlock();
  for (auto _ : state)
    benchmark::DoNotOptimize(InFrame(&gSink));
}
BENCHMARK(BM_CkptFrameArm);

}  // namespace
