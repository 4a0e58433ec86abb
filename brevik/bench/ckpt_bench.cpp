// Cost of a checkpoint frame (open, arm one failure-only clean-up, close)
// beside a plain call and a C++ try block that throws nothing; and of a
// failure raised through N frames that each armed M clean-ups, beside a C++
// exception thrown through N calls that each hold M objects with
// destructors.
#include <benchmark/benchmark.h>
#include <brevik/ckpt.h>

#include <stdexcept>

namespace {

int gSink;

// The counter wraps within the positive ints, so the try block's test never
// becomes true however long the run (a plain increment overflowed, and the
// "throws nothing" case then threw on every iteration).
__attribute__((noinline)) void Work(int *p) {
  *p = (*p + 1) & 0x3FFFFFFF;
  benchmark::DoNotOptimize(*p);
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

// ---- Raise and unwind ---------------------------------------------------------

int gUnwound;

void CountArm(void *p) { ++*static_cast<int *>(p); }

// depth frames, arms failure-only clean-ups in each; the innermost raises and
// every frame passes the failure on.
__attribute__((noinline)) void NestFrames(int depth, int arms) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  for (int i = 0; i < arms; i++)
    CkptArm1(0, CountArm, &gUnwound);
  if (depth > 1)
    NestFrames(depth - 1, arms);
  else
    CkptThrow(KXe_FAILED);
  CkptEnd();
}

__attribute__((noinline)) KxResult RaiseThrough(int depth, int arms) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  NestFrames(depth, arms);
  CkptEnd();
  return 0;
}

void BM_CkptRaiseUnwind(benchmark::State &state) {
  EnsureBlock();
  int depth = (int)state.range(0), arms = (int)state.range(1);
  for (auto _ : state)
    benchmark::DoNotOptimize(RaiseThrough(depth, arms));
  if (gUnwound < 0)
    state.SkipWithError("clean-ups not run");
}

// The C++ form: objects whose destructors count, as many as the frames arm.
struct Counted {
  bool live = false;
  ~Counted() {
    if (live)
      ++gUnwound;
  }
};

__attribute__((noinline)) void NestCalls(int depth, int arms) {
  Counted held[8];
  for (int i = 0; i < arms; i++)
    held[i].live = true;
  benchmark::DoNotOptimize(held);
  if (depth > 1)
    NestCalls(depth - 1, arms);
  else
    throw std::runtime_error("failed");
}

__attribute__((noinline)) int ThrowThrough(int depth, int arms) {
  try {
    NestCalls(depth, arms);
  } catch (const std::exception &) {
    return -1;
  }
  return 0;
}

void BM_CxxThrowUnwind(benchmark::State &state) {
  int depth = (int)state.range(0), arms = (int)state.range(1);
  for (auto _ : state)
    benchmark::DoNotOptimize(ThrowThrough(depth, arms));
}

void Unwinds(benchmark::internal::Benchmark *b) {
  for (int depth : {1, 4, 16})
    for (int arms : {0, 1, 4})
      b->Args({depth, arms});
  b->ArgNames({"frames", "armed"});
}
BENCHMARK(BM_CkptRaiseUnwind)->Apply(Unwinds);
BENCHMARK(BM_CxxThrowUnwind)->Apply(Unwinds);

}  // namespace
