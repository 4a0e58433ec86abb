// Chunked value buffers beside plain memcpy: filling a whole buffer run by
// run through grabs (in place and across chunk boundaries) and through
// AVBSet, against copying the same bytes into one flat array.
#include <benchmark/benchmark.h>
#include <brevik/avb.h>
#include <brevik/ckpt.h>

#include <string.h>

#include <vector>

namespace {

void EnsureBlock() {
  if (!OPAL_CkptData())
    CkptInitialize();
}

constexpr uint32_t kComponents = 3;  // 12-byte elements, 170 to a chunk

// Grabs runs of `run` elements in turn and fills each from the source.
void BM_ChunkGrabFill(benchmark::State &state) {
  EnsureBlock();
  uint32_t n = static_cast<uint32_t>(state.range(0)), run = static_cast<uint32_t>(state.range(1));
  std::vector<float> src(static_cast<size_t>(n) * kComponents, 1.5f);
  AVB b = AVBCreateVCopy(AVB_CLASS_CHUNKED, kComponents, n, nullptr, 0);
  for (auto _ : state) {
    AVBUpdateBegin(b, 1);
    for (uint32_t first = 0; first < n; first += run) {
      uint32_t count = n - first < run ? n - first : run;
      float *p = static_cast<float *>(AVBGrab(b, first, count));
      memcpy(p, &src[static_cast<size_t>(first) * kComponents], static_cast<size_t>(count) * kComponents * 4);
      AVBDrop(b);
    }
    AVBUpdateEnd(b);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(src.size()) * 4);
  AVBDestroy(b);
}
// 170: every run is one chunk; 100: most runs cross a boundary.
BENCHMARK(BM_ChunkGrabFill)->Args({100000, 170})->Args({100000, 100});

void BM_ChunkSet(benchmark::State &state) {
  EnsureBlock();
  uint32_t n = static_cast<uint32_t>(state.range(0));
  std::vector<float> src(static_cast<size_t>(n) * kComponents, 1.5f);
  AVB b = AVBCreateVCopy(AVB_CLASS_CHUNKED, kComponents, n, nullptr, 0);
  for (auto _ : state) {
    AVBSet(b, src.data(), 0, n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(src.size()) * 4);
  AVBDestroy(b);
}
BENCHMARK(BM_ChunkSet)->Arg(100000);

// The baseline: the same bytes into one array.
void BM_MemcpyBaseline(benchmark::State &state) {
  size_t floats = static_cast<size_t>(state.range(0)) * kComponents;
  std::vector<float> src(floats, 1.5f), dst(floats);
  for (auto _ : state) {
    memcpy(dst.data(), src.data(), floats * 4);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(floats) * 4);
}
BENCHMARK(BM_MemcpyBaseline)->Arg(100000);

}  // namespace
