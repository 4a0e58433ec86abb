// Binary block writing of 10^6 small blocks (an identifier, a 2-byte size
// and one U4 value each, every size patched when its block closes) beside
// the same bytes written raw through the same kind of stream, and beside
// one fwrite of the finished bytes.  Streams go to a file in /tmp.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <unistd.h>

#include <vector>

#include <brevik/blk.h>
#include <brevik/strm.h>
#include "benchstreams.h"

namespace {

constexpr int kBlocks = 1000000;
constexpr size_t kBlockBytes = 4 + 2 + 4;
const BlkDef kVal = {0x56414C20, "val"};

const char *Path() {
  static char path[64];
  return path[0] ? path : BenchTempPath(path, "blkbench");
}

void Setup() { BenchStartStreams(); }

void Report(benchmark::State &state) {
  state.SetBytesProcessed((int64_t)state.iterations() * kBlocks * (int64_t)kBlockBytes);
  state.SetItemsProcessed((int64_t)state.iterations() * kBlocks);
  unlink(Path());
}

void BM_BlkWriteSmallBlocks(benchmark::State &state) {
  Setup();
  for (auto _ : state) {
    StrmWrite *s = FileStrmWriteOpen(Path());
    BlkWrite w = BlkWriteCreate(s, 0);
    if (CKPT_BEGIN()) {
      state.SkipWithError("block writing failed");
      break;
    }
    for (uint32_t i = 0; i < kBlocks; i++) {
      BlkWriteBlock(w, &kVal, 0);
      BlkWriteU4(w, &i, 1);
      BlkWriteEnd(w);
    }
    CkptEnd();
    BlkWriteDestroy(w);
    StrmWriteDestroy(s);
  }
  Report(state);
}

// The same bytes through the same stream's numeric slots, with no blocks.
void BM_RawStreamSameBytes(benchmark::State &state) {
  Setup();
  for (auto _ : state) {
    StrmWrite *s = FileStrmWriteOpen(Path());
    const uint32_t id = kVal.id;
    const uint16_t size = 4;
    for (uint32_t i = 0; i < kBlocks; i++) {
      s->writeU4(s, &id, 1);
      s->writeU2(s, &size, 1);
      s->writeU4(s, &i, 1);
    }
    StrmWriteDestroy(s);
  }
  Report(state);
}

// The finished bytes in one fwrite: the floor.
void BM_FwriteSameBytes(benchmark::State &state) {
  std::vector<uint8_t> bytes(kBlocks * kBlockBytes);
  for (uint32_t i = 0; i < kBlocks; i++) {
    uint8_t *p = &bytes[i * kBlockBytes];
    p[0] = 'V', p[1] = 'A', p[2] = 'L', p[3] = ' ', p[4] = 0, p[5] = 4;
    p[6] = (uint8_t)(i >> 24), p[7] = (uint8_t)(i >> 16), p[8] = (uint8_t)(i >> 8), p[9] = (uint8_t)i;
  }
  for (auto _ : state) {
    FILE *f = fopen(Path(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
  Report(state);
}

}  // namespace

BENCHMARK(BM_BlkWriteSmallBlocks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawStreamSameBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FwriteSameBytes)->Unit(benchmark::kMillisecond);
