// Collecting the ".txt" files of a tree (10 folders of 10 sub-folders of 20
// files) beside std::filesystem::recursive_directory_iterator, the standard
// library's walk, filtered the same way.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <set>
#include <string>

#include <velmont/base/files.h>

namespace {

namespace fs = std::filesystem;

// The tree, made once below the temporary folder and removed at exit.
const std::string &Tree() {
  static const std::string root = [] {
    const char *tmp = getenv("TMPDIR");
    std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvan-listbench-XXXXXX";
    if (!mkdtemp(base.data()))
      abort();
    for (int i = 0; i < 10; i++) {
      for (int j = 0; j < 10; j++) {
        fs::path folder = fs::path(base) / ("d" + std::to_string(i)) / ("s" + std::to_string(j));
        fs::create_directories(folder);
        for (int k = 0; k < 20; k++)
          fclose(fopen((folder / ("f" + std::to_string(k) + (k % 2 ? ".txt" : ".dat"))).c_str(), "w"));
      }
    }
    atexit([] { Velmont::Base::RemoveDirectoryTree(root); });
    return base;
  }();
  return root;
}

void BM_CollectFiles(benchmark::State &state) {
  const std::string &root = Tree();
  for (auto _ : state) {
    std::set<std::string> found;
    Velmont::Base::CollectFiles(root, found, ".txt", true, false, nullptr);
    benchmark::DoNotOptimize(found.size());
  }
  state.SetItemsProcessed(state.iterations() * 2000);
}

void BM_RecursiveDirectoryIterator(benchmark::State &state) {
  const std::string &root = Tree();
  for (auto _ : state) {
    std::set<std::string> found;
    for (const fs::directory_entry &e : fs::recursive_directory_iterator(root)) {
      if (!e.is_directory() && e.path().extension() == ".txt")
        found.insert(e.path().string());
    }
    benchmark::DoNotOptimize(found.size());
  }
  state.SetItemsProcessed(state.iterations() * 2000);
}

BENCHMARK(BM_CollectFiles);
BENCHMARK(BM_RecursiveDirectoryIterator);

}  // namespace
