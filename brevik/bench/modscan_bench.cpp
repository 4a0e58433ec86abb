// A start of the plug-in host over a module folder of 16 modules (two
// servers each): with the scan cache of an earlier start (every server
// listed from the configuration, no module loaded) beside a cold start that
// scans the folder and loads every module, the baseline without the cache.  Both include the
// host's start-up and shut-down.  A module stays loaded once entered, so
// each cold start gets fresh copies of the modules (made outside the timing).
#include <benchmark/benchmark.h>
#include <brevik/ckpt.h>
#include <brevik/config.h>
#include <brevik/db.h>
#include <brevik/mt.h>
#include <brevik/plug.h>
#include <brevik/syspath.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

const int kModules = 16;

std::string ModuleSource() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  std::string exe(path, n > 0 ? (size_t)n : 0);
  return exe.substr(0, exe.rfind('/')) + "/testmodules/scannamed.so";
}

struct Setup {
  std::string root;
  int folders = 0;
  Setup() {
    if (!OPAL_CkptData())
      CkptInitialize();
    DBenable(0);
    MTStartup();
    char scratch[] = "/tmp/orvan-modscan-bench-XXXXXX";
    root = mkdtemp(scratch);
    // The configuration outlives the host's starts, keeping the cache.
    ConfigStartup();
    ConfigMasterEnable();
  }
  ~Setup() {
    ConfigShutdown();
    fs::remove_all(root);
  }
  // A new folder of module copies.
  std::string NewFolder() {
    std::string folder = root + "/m" + std::to_string(folders++);
    fs::create_directories(folder);
    for (int i = 0; i < kModules; i++)
      fs::copy_file(ModuleSource(), folder + "/module" + std::to_string(i) + ".kx");
    return folder;
  }
};

Setup &S() {
  static Setup setup;
  return setup;
}

// One start and stop of the host on the module folder: the load pass reads
// the cache (and scans when it must), the store pass writes it.
int32_t StartAndStop(const std::string &folder) {
  FileSetSystemPath(SYSPATH_MODULE, folder.c_str());
  HostStartup();
  ConfigValidate();
  int32_t servers = HostNumServers("loader2");  // "$OPAL" and one of each module
  // The store pass writes the cache, as a save does (defining a parm runs it).
  ConfigAddParm(nullptr, "BenchStorePass", CONFIG_ATOM, nullptr);
  HostShutdown();
  return servers;
}

void BM_WarmStart(benchmark::State &state) {
  std::string folder = S().NewFolder();
  StartAndStop(folder);  // scans; the cache holds the folder now
  for (auto _ : state)
    if (StartAndStop(folder) != kModules + 1)
      state.SkipWithError("a module's loader is not listed");
}
BENCHMARK(BM_WarmStart)->Unit(benchmark::kMillisecond);

void BM_ColdScan(benchmark::State &state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::string folder = S().NewFolder();
    state.ResumeTiming();
    if (StartAndStop(folder) != kModules + 1)
      state.SkipWithError("a module's loader is not listed");
  }
}
BENCHMARK(BM_ColdScan)->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace
