// Binary block writing of 10^6 small blocks (an identifier, a 2-byte size
// and one U4 value each, every size patched when its block closes) beside
// the same bytes written raw through the same kind of stream, and beside
// one fwrite of the finished bytes.  Then the reading of those blocks, in
// binary and in text form, beside what a program would do without blocks:
// fread the file and take the fields apart (binary), read it line by line
// with fgets and strtoul (text).  Streams go to files in /tmp.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

// ---- Reading ----------------------------------------------------------------

const BlkDef kValList[] = {kVal, {0, nullptr}};

// The blocks written once in the given form to their own file.
const char *BlockFile(int32_t form) {
  static char paths[3][64];
  char(&path)[64] = paths[form == BLK_FORM_TEXT ? 1 : 0];
  if (path[0])
    return path;
  BenchTempPath(path, form == BLK_FORM_TEXT ? "blkbench-read" : "blkbench-readbin",
                form == BLK_FORM_TEXT ? ".txt" : ".bin");
  atexit([] {
    unlink(paths[0]);
    unlink(paths[1]);
  });
  StrmWrite *s = FileStrmWriteOpen(path);
  BlkWrite w = BlkWriteCreate(s, form);
  for (uint32_t i = 0; i < kBlocks; i++) {
    BlkWriteBlock(w, &kVal, 0);
    BlkWriteU4(w, &i, 1);
    BlkWriteEnd(w);
  }
  BlkWriteDestroy(w);
  StrmWriteDestroy(s);
  return path;
}

// Every "val" block of r: their number (-1 on a failure), their values' sum in *sum.
int32_t ReadAll(BlkRead r, uint64_t *sum) {
  if (CKPT_BEGIN())
    return -1;
  uint32_t v;
  int32_t n = 0;
  while (BlkFindBlock(r, kValList, 0)) {
    BlkReadU4(r, &v, 1);
    *sum += v;
    n++;
    BlkReadEnd(r);
  }
  CkptEnd();
  return n;
}

void ReadBlocks(benchmark::State &state, int32_t form) {
  Setup();
  const char *path = BlockFile(form);
  for (auto _ : state) {
    StrmRead *s = FileStrmReadOpen(path, nullptr);
    BlkRead r = BlkReadCreate(s, form);
    uint64_t sum = 0;
    int32_t n = ReadAll(r, &sum);
    BlkReadDestroy(r);
    StrmReadDestroy(s);
    if (n != kBlocks)
      state.SkipWithError("blocks missing");
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed((int64_t)state.iterations() * kBlocks);
}

void BM_BlkReadSmallBlocks(benchmark::State &state) { ReadBlocks(state, BLK_FORM_BINARY); }
void BM_BlkReadSmallBlocksText(benchmark::State &state) { ReadBlocks(state, BLK_FORM_TEXT); }

// The binary file read whole and its fields taken apart by hand.
void BM_FreadAndParseSameBytes(benchmark::State &state) {
  Setup();
  const char *path = BlockFile(BLK_FORM_BINARY);
  std::vector<uint8_t> bytes(kBlocks * kBlockBytes + 64);
  for (auto _ : state) {
    FILE *f = fopen(path, "rb");
    size_t got = fread(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    uint64_t sum = 0;
    int32_t n = 0;
    for (size_t at = 0; at + kBlockBytes <= got; at += kBlockBytes) {
      const uint8_t *p = &bytes[at];
      uint32_t id = (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
      if (id != kVal.id || p[4] != 0 || p[5] != 4)
        continue;
      sum += (uint32_t)p[6] << 24 | (uint32_t)p[7] << 16 | (uint32_t)p[8] << 8 | p[9];
      n++;
    }
    if (n != kBlocks)
      state.SkipWithError("blocks missing");
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed((int64_t)state.iterations() * kBlocks);
}

// The text file line by line: a block opens with "{ val", its number is on
// the next line.
void BM_FgetsAndParseSameText(benchmark::State &state) {
  Setup();
  const char *path = BlockFile(BLK_FORM_TEXT);
  for (auto _ : state) {
    FILE *f = fopen(path, "r");
    char line[256];
    uint64_t sum = 0;
    int32_t n = 0;
    bool inVal = false;
    while (fgets(line, sizeof line, f)) {
      if (strncmp(line, "{ val", 5) == 0) {
        inVal = true;
      } else if (inVal) {
        sum += strtoul(line, nullptr, 10);
        n++;
        inVal = false;
      }
    }
    fclose(f);
    if (n != kBlocks)
      state.SkipWithError("blocks missing");
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed((int64_t)state.iterations() * kBlocks);
}

}  // namespace

BENCHMARK(BM_BlkReadSmallBlocks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FreadAndParseSameBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlkReadSmallBlocksText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FgetsAndParseSameText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlkWriteSmallBlocks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawStreamSameBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FwriteSameBytes)->Unit(benchmark::kMillisecond);
