// Media clips.
// Resolving one frame of a numbered series in a folder of 10,000 files:
// cold (a new folder reference, so a fresh listing, each time) and within
// the five-second reuse of a kept folder reference, beside a plain readdir
// loop applying the same match rule (prefix, suffix, digits; the nearest
// frame at or before the wanted one).  Python's os.listdir with re over
// the same folder is printed once as an outside reference.
// The channel filters' line operation (red only) over an RGBA float
// buffer, beside a plain per-pixel loop over the same buffer.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <brevik/fileref.h>
#include <brevik/guid.h>
#include <brevik/image.h>
#include <talmor/clip.h>

#include "scenebench.h"

namespace {

const int kFiles = 10000;
const int kWanted = 7777;

std::string gFolder;

void RemoveFolder() {
  if (!gFolder.empty())
    system(("rm -rf '" + gFolder + "'").c_str());
}

const std::string &Folder() {
  std::string &folder = gFolder;
  if (folder.empty()) {
    StartSceneBench();
    ClipStartup();
    char tmpl[] = "/tmp/orvan-clipbench-XXXXXX";
    folder = mkdtemp(tmpl);
    atexit(RemoveFolder);
    for (int i = 1; i <= kFiles; i++) {
      if (i == kWanted)
        continue; /* the wanted frame is missing: the scan looks at every file */
      char name[64];
      snprintf(name, sizeof name, "/shot_%05d.exr", i);
      FILE *f = fopen((folder + name).c_str(), "w");
      if (f)
        fclose(f);
    }
    std::string cmd = "/usr/bin/python3 -c \"import os, re, sys, time\n"
                      "d = sys.argv[1]\n"
                      "t = time.perf_counter()\n"
                      "for _ in range(20):\n"
                      "    best = max(int(m.group(1)) for m in (re.fullmatch(r'shot_([0-9]{1,5})\\\\.exr', n) for n in os.listdir(d)) if m and int(m.group(1)) <= 7777)\n"
                      "print('python os.listdir + re: %.0f us per resolve (frame %d)' % ((time.perf_counter() - t) / 20 * 1e6, best))\" " +
                      folder;
    if (system(cmd.c_str()) != 0)
      fprintf(stderr, "the Python reference did not run\n");
  }
  return folder;
}

std::string Pattern() { return Folder() + "/shot_[#####].exr"; }

void BM_ResolveCold(benchmark::State &state) {
  std::string pattern = Pattern();
  char name[VIDEOSEQ_NAME_MAX];
  for (auto _ : state) {
    char *r = VideoSeqResolvePattern(name, pattern.c_str(), kWanted / 24.0, 24.0, 1, -1, 1, 0,
                                     nullptr, nullptr);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ResolveCold)->Unit(benchmark::kMicrosecond);

void BM_ResolveKeptFolder(benchmark::State &state) {
  std::string pattern = Pattern();
  FileRef *folder = FileRefCreate(Folder().c_str());
  char name[VIDEOSEQ_NAME_MAX];
  for (auto _ : state) {
    char *r = VideoSeqResolvePattern(name, pattern.c_str(), kWanted / 24.0, 24.0, 1, -1, 1, 0,
                                     nullptr, folder);
    benchmark::DoNotOptimize(r);
  }
  FileRefDestroy(folder);
}
BENCHMARK(BM_ResolveKeptFolder)->Unit(benchmark::kMicrosecond);

// The baseline: readdir with the same rule.
void BM_ResolveReaddirLoop(benchmark::State &state) {
  const std::string &folder = Folder();
  const char prefix[] = "shot_", suffix[] = ".exr";
  std::string best;
  for (auto _ : state) {
    DIR *d = opendir(folder.c_str());
    int found = -1;
    while (struct dirent *e = readdir(d)) {
      size_t n = strlen(e->d_name);
      if (n < 9 || strncmp(e->d_name, prefix, 5) != 0 || strcmp(e->d_name + n - 4, suffix) != 0)
        continue;
      size_t digits = n - 9;
      if (digits < 1 || digits > 5)
        continue;
      int k = 0, ok = 1;
      for (size_t i = 0; i < digits; i++) {
        char c = e->d_name[5 + i];
        ok &= c >= '0' && c <= '9';
        k = k * 10 + (c - '0');
      }
      if (ok && k <= kWanted && k > found) {
        found = k;
        best = folder + "/" + e->d_name;
      }
    }
    closedir(d);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_ResolveReaddirLoop)->Unit(benchmark::kMicrosecond);

// The line slot of a red-only filter object.
XObject RedLine() {
  static XObject path = nullptr;
  if (!path) {
    Folder();
    EvalStack *stack = ImageStackCreate();
    ImageStackAddColorFilter(stack, 2);
    XObject filter = EvalStackFilterGetFilter(EvalStackFirstFilter(stack));
    path = XObjectQuery(filter, GUIDLookup(IMAGESTACKPATH_IID_TEXT));
  }
  return path;
}

std::vector<float> Buffer(int pixels) {
  std::vector<float> b(4 * (size_t)pixels);
  for (size_t i = 0; i < b.size(); i++)
    b[i] = (float)(i % 97) / 97.0f;
  return b;
}

void BM_ChannelFilterLine(benchmark::State &state) {
  XObject path = RedLine();
  int n = (int)state.range(0);
  std::vector<float> in = Buffer(n), out(in.size());
  auto line = XCOM_METHOD(path, STACKPATH_SLOT_LINE, PixelFilterLineFunc);
  for (auto _ : state) {
    line(path, in.data(), out.data(), n);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ChannelFilterLine)->Arg(4096);

void BM_PlainPixelLoop(benchmark::State &state) {
  int n = (int)state.range(0);
  std::vector<float> in = Buffer(n), out(in.size());
  for (auto _ : state) {
    for (int i = 0; i < n; i++) {
      const float *p = &in[4 * (size_t)i];
      float *q = &out[4 * (size_t)i];
      q[0] = q[1] = q[2] = p[0];
      q[3] = 1.0f;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_PlainPixelLoop)->Arg(4096);

}  // namespace
