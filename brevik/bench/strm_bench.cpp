// Byte streams against the C library: big-endian 32-bit values written and
// read through file streams beside fwrite/fread plus a byte-swap loop over a
// 64 MB temporary file, the per-call cost of single-value reads, and text
// read line by line beside fgets.
#include <benchmark/benchmark.h>
#include <brevik/ckpt.h>
#include <brevik/strm.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

namespace {

// The chunk must divide the file size: 16384 values are 65536 bytes, so the loops that add 4 *
// kChunk make 1024 calls and write exactly 67108864 bytes. With a chunk that doesn't divide it,
// they would write more than the kBytes reported as processed.
const size_t kBytes = 64u << 20;
const int32_t kChunk = 16384;  // values per call in the bulk runs

// The empty first byte marks the first call, which builds the name and registers the removal at
// exit once. The process id keeps two runs at the same time from sharing a file.
const char *TempPath() {
  static char path[64];
  if (!path[0]) {
    snprintf(path, sizeof path, "/tmp/orvan-strm-bench-%d.bin", (int)getpid());
    atexit([] { unlink(path); });
  }
  return path;
}

// Called ahead of any stream use; the stdio and plain memory runs go without it. Repeated calls do
// nothing once OPAL_CkptData() is non-null.
void EnsureBlock() {
  if (!OPAL_CkptData())
    CkptInitialize();
}

// One block shared by the runs, filled on the first call. The product wraps modulo 2^32 (i = 2
// gives 1013904226), and as the factor is odd no two entries are equal.
std::vector<uint32_t> &Values() {
  static std::vector<uint32_t> v;
  if (v.empty()) {
    v.resize(kChunk);
    for (int32_t i = 0; i < kChunk; i++) v[i] = (uint32_t)i * 2654435761u;
  }
  return v;
}

// Reverses the four bytes of each value, 0x01020304 becoming 0x04030201. The source is left alone,
// so the shared values can be swapped again on each pass.
void SwapInto(uint32_t *dst, const uint32_t *src, size_t n) {
  for (size_t i = 0; i < n; i++) dst[i] = __builtin_bswap32(src[i]);
}

void BM_FileStrmWriteU4(benchmark::State &state) {
  EnsureBlock();
  const std::vector<uint32_t> &v = Values();
  for (auto _ : state) {
    // Opening and destroying are inside the timed loop, so each pass also pays for a new stream
    // and its buffer's growth.
    StrmWrite *w = FileStrmWriteOpen(TempPath());
    for (size_t done = 0; done < kBytes; done += 4 * kChunk)
      w->writeU4(w, v.data(), kChunk);
    StrmWriteDestroy(w);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kBytes);
}
BENCHMARK(BM_FileStrmWriteU4)->Unit(benchmark::kMillisecond);

// The same with one stream kept open (seek back to 0 per pass), so the
// buffer's growth to 32 MB is paid once, as in a long file.
void BM_FileStrmWriteU4Reused(benchmark::State &state) {
  EnsureBlock();
  const std::vector<uint32_t> &v = Values();
  StrmWrite *w = FileStrmWriteOpen(TempPath());
  for (auto _ : state) {
    // Going back to 0 makes each pass overwrite the same 64 MB instead of lengthening the file.
    w->seek(w, 0);
    for (size_t done = 0; done < kBytes; done += 4 * kChunk)
      w->writeU4(w, v.data(), kChunk);
    // The stream is destroyed only after the loop, so the flush is what brings the writing of
    // buffered data into the timed pass.
    w->flush(w);
  }
  StrmWriteDestroy(w);
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kBytes);
}
BENCHMARK(BM_FileStrmWriteU4Reused)->Unit(benchmark::kMillisecond);

void BM_FwriteSwapLoop(benchmark::State &state) {
  const std::vector<uint32_t> &v = Values();
  std::vector<uint32_t> swapped(kChunk);
  for (auto _ : state) {
    FILE *f = fopen(TempPath(), "wb");
    for (size_t done = 0; done < kBytes; done += 4 * kChunk) {
      SwapInto(swapped.data(), v.data(), kChunk);
      fwrite(swapped.data(), 4, kChunk, f);
    }
    fclose(f);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kBytes);
}
BENCHMARK(BM_FwriteSwapLoop)->Unit(benchmark::kMillisecond);

// Gives the read runs their file even when a filter leaves the write runs out. The values go out
// unswapped, which is enough because the readers check no contents. A write run that reuses the
// path leaves the same length behind, so the flag stays valid.
void EnsureFile() {
  static bool made;
  if (made) return;
  FILE *f = fopen(TempPath(), "wb");
  const std::vector<uint32_t> &v = Values();
  for (size_t done = 0; done < kBytes; done += 4 * kChunk) fwrite(v.data(), 4, kChunk, f);
  fclose(f);
  made = true;
}

void BM_FileStrmReadU4(benchmark::State &state) {
  EnsureBlock();
  EnsureFile();
  std::vector<uint32_t> buf(kChunk);
  for (auto _ : state) {
    StrmRead *r = FileStrmReadOpen(TempPath(), nullptr);
    while (r->readU4(r, buf.data(), kChunk)) benchmark::DoNotOptimize(buf.data());
    StrmReadDestroy(r);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kBytes);
}
BENCHMARK(BM_FileStrmReadU4)->Unit(benchmark::kMillisecond);

// One stream rewound per pass: the read-ahead buffer has grown already.
void BM_FileStrmReadU4Rewound(benchmark::State &state) {
  EnsureBlock();
  EnsureFile();
  std::vector<uint32_t> buf(kChunk);
  StrmRead *r = FileStrmReadOpen(TempPath(), nullptr);
  for (auto _ : state) {
    // The pass before left the stream at its end; without this, later passes would read nothing.
    r->rewind(r);
    while (r->readU4(r, buf.data(), kChunk)) benchmark::DoNotOptimize(buf.data());
  }
  StrmReadDestroy(r);
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kBytes);
}
BENCHMARK(BM_FileStrmReadU4Rewound)->Unit(benchmark::kMillisecond);

void BM_FreadSwapLoop(benchmark::State &state) {
  EnsureFile();
  std::vector<uint32_t> raw(kChunk), buf(kChunk);
  for (auto _ : state) {
    FILE *f = fopen(TempPath(), "rb");
    size_t n;
    // fread returns the number of whole values, so a short last chunk would be swapped only as far
    // as it was filled, and 0 ends the pass.
    while ((n = fread(raw.data(), 4, kChunk, f)) > 0) {
      SwapInto(buf.data(), raw.data(), n);
      benchmark::DoNotOptimize(buf.data());
    }
    fclose(f);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kBytes);
}
BENCHMARK(BM_FreadSwapLoop)->Unit(benchmark::kMillisecond);

// Single values: one readU4 call per value, beside fread of one value and
// its swap (stdio buffered) and beside a plain memory load and swap.

void BM_FileStrmReadU4Single(benchmark::State &state) {
  EnsureBlock();
  EnsureFile();
  StrmRead *r = FileStrmReadOpen(TempPath(), nullptr);
  std::vector<uint32_t> warm(kChunk);
  while (r->readU4(r, warm.data(), kChunk)) {
  }  // the read-ahead buffer grows to its full size first
  r->rewind(r);
  uint32_t v;
  for (auto _ : state) {
    // Rewinding before fewer than four bytes remain lets each iteration deliver a value. The file
    // wraps after 16777216 reads, so the rewind hardly weighs on the average.
    if (r->left < 4) r->rewind(r);
    r->readU4(r, &v, 1);
    benchmark::DoNotOptimize(v);
  }
  StrmReadDestroy(r);
}
BENCHMARK(BM_FileStrmReadU4Single);

void BM_FreadSingleSwap(benchmark::State &state) {
  EnsureFile();
  FILE *f = fopen(TempPath(), "rb");
  uint32_t v;
  for (auto _ : state) {
    // The end shows only as a failed read, so that iteration rewinds and delivers no value: one in
    // 16777217.
    if (fread(&v, 4, 1, f) != 1) {
      rewind(f);
      continue;
    }
    v = __builtin_bswap32(v);
    benchmark::DoNotOptimize(v);
  }
  fclose(f);
}
BENCHMARK(BM_FreadSingleSwap);

void BM_MemStrmReadU4Single(benchmark::State &state) {
  EnsureBlock();
  const std::vector<uint32_t> &data = Values();
  // The stream covers 65536 bytes of the static block, which outlives it, and wraps after 16384
  // reads.
  StrmRead *r = MemStrmReadCreate(data.data(), 4ull * data.size(), 0);
  uint32_t v;
  for (auto _ : state) {
    if (r->left < 4) r->rewind(r);
    r->readU4(r, &v, 1);
    benchmark::DoNotOptimize(v);
  }
  StrmReadDestroy(r);
}
BENCHMARK(BM_MemStrmReadU4Single);

void BM_MemoryLoadSwap(benchmark::State &state) {
  const std::vector<uint32_t> &data = Values();
  size_t i = 0;
  for (auto _ : state) {
    uint32_t v;
    memcpy(&v, &data[i], 4);
    v = __builtin_bswap32(v);
    benchmark::DoNotOptimize(v);
    // Wraps by comparison, which spares the timed loop a division.
    if (++i == data.size()) i = 0;
  }
}
BENCHMARK(BM_MemoryLoadSwap);

// ---- Text lines -----------------------------------------------------------------

constexpr int kLines = 1000000;

// 10^6 lines of 20 to 60 characters, LF-terminated.
const char *TextPath() {
  static char path[64];
  if (!path[0]) {
    snprintf(path, sizeof path, "/tmp/orvan-strm-bench-%d.txt", (int)getpid());
    atexit([] { unlink(path); });
    FILE *f = fopen(path, "wb");
    for (int i = 0; i < kLines; i++) {
      // The remainder is 0 to 40, hence widths of 20 to 60. The number prefix and space take 12
      // characters, leaving 8 to 48 of the 52 letters; i = 1 has remainder 26, so width 46 with 34
      // letters.
      int width = 20 + (int)((uint32_t)i * 2654435761u % 41);
      fprintf(f, "item%07d %.*s\n", i, width - 12, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ");
    }
    fclose(f);
  }
  return path;
}

void BM_FileStrmReadLine(benchmark::State &state) {
  EnsureBlock();
  // Fetched before the loop, so that writing the million lines is not timed.
  const char *path = TextPath();
  char line[256];
  for (auto _ : state) {
    StrmRead *r = FileStrmReadOpen(path, nullptr);
    int n = 0;
    while (r->left > 0 && r->readLine(r, line, sizeof line) >= 0) n++;
    StrmReadDestroy(r);
    // A line split or lost would change the count and make the comparison with fgets meaningless.
    if (n != kLines) state.SkipWithError("lines missing");
  }
  state.SetItemsProcessed((int64_t)state.iterations() * kLines);
}
BENCHMARK(BM_FileStrmReadLine)->Unit(benchmark::kMillisecond);

void BM_FgetsLines(benchmark::State &state) {
  const char *path = TextPath();
  char line[256];
  for (auto _ : state) {
    FILE *f = fopen(path, "r");
    int n = 0;
    while (fgets(line, sizeof line, f)) {
      // strcspn gives the index of the terminator if there is no newline, so the store is harmless
      // then.
      line[strcspn(line, "\n")] = 0;  // as readLine, without the line end
      n++;
    }
    fclose(f);
    if (n != kLines) state.SkipWithError("lines missing");
  }
  state.SetItemsProcessed((int64_t)state.iterations() * kLines);
}
BENCHMARK(BM_FgetsLines)->Unit(benchmark::kMillisecond);

}  // namespace
