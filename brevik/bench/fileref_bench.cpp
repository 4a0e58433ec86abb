// Scanning a folder of 100 to 10,000 files through a plain file reference
// (FileRefScan with age 0 on a new reference: every child made and typed)
// beside std::filesystem::directory_iterator asking each entry's type, and
// the files' name order (FileRefSubRef order 1, which resolves every child)
// beside sorting the iterator's names.  Both sides should grow linearly (n
// log n for the sorts): the fitted complexity is printed for each.
#include <benchmark/benchmark.h>
#include <brevik/afile.h>
#include <brevik/ckpt.h>
#include <brevik/fileref.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

// A folder of n empty files, made once and removed at exit.
const std::string &Folder(int n) {
  static std::map<int, std::string> folders;
  std::string &path = folders[n];
  if (!path.empty())
    return path;
  if (!OPAL_CkptData())
    CkptInitialize();
  static bool started = NFileStartup() == 1;
  (void)started;
  char name[] = "/tmp/orvan-fileref-bench-XXXXXX";
  if (!mkdtemp(name))
    abort();
  path = name;
  for (int i = 0; i < n; i++) {
    std::string file = path + "/frame." + std::to_string(i) + ".exr";
    FILE *f = fopen(file.c_str(), "wb");
    if (!f)
      abort();
    fclose(f);
  }
  static struct Cleanup {
    ~Cleanup() {
      for (auto &entry : folders)
        std::filesystem::remove_all(entry.second);
    }
  } cleanup;
  return path;
}

void BM_FileRefScan(benchmark::State &state) {
  const std::string &folder = Folder((int)state.range(0));
  for (auto _ : state) {
    FileRef *ref = FileRefCreate(folder.c_str());
    benchmark::DoNotOptimize(FileRefScan(ref, 0));
    FileRefDestroy(ref);
  }
  state.SetComplexityN(state.range(0));
}

void BM_DirectoryIterator(benchmark::State &state) {
  const std::string &folder = Folder((int)state.range(0));
  for (auto _ : state) {
    int files = 0;
    for (const auto &entry : std::filesystem::directory_iterator(folder))
      files += entry.is_regular_file() ? 1 : 0;
    benchmark::DoNotOptimize(files);
  }
  state.SetComplexityN(state.range(0));
}

void BM_FileRefNameOrder(benchmark::State &state) {
  const std::string &folder = Folder((int)state.range(0));
  for (auto _ : state) {
    FileRef *ref = FileRefCreate(folder.c_str());
    FileRefScan(ref, 0);
    benchmark::DoNotOptimize(FileRefSubRef(ref, FILEREF_FILES | FILEREF_ORDER_NAME, 0));
    FileRefDestroy(ref);
  }
  state.SetComplexityN(state.range(0));
}

void BM_DirectoryIteratorSorted(benchmark::State &state) {
  const std::string &folder = Folder((int)state.range(0));
  for (auto _ : state) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder))
      if (entry.is_regular_file())
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    benchmark::DoNotOptimize(names.data());
  }
  state.SetComplexityN(state.range(0));
}

BENCHMARK(BM_FileRefScan)->RangeMultiplier(10)->Range(100, 10000)->Complexity();
BENCHMARK(BM_DirectoryIterator)->RangeMultiplier(10)->Range(100, 10000)->Complexity();
BENCHMARK(BM_FileRefNameOrder)->RangeMultiplier(10)->Range(100, 10000)->Complexity();
BENCHMARK(BM_DirectoryIteratorSorted)->RangeMultiplier(10)->Range(100, 10000)->Complexity();

}  // namespace
