// Scene files beside what a user would use instead.
//   Save: CinemaExport of a scene of 100,000 items with 1,000,000 stored
//         values (ten float constants per item), against fwrite of the same
//         XML bytes to a file; bytes per second of the file.
//   Load: CinemaRawLoad of that file into a new scene, against libexpat
//         parsing the same bytes (elements and attributes counted); bytes
//         per second.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <expat.h>

#include <brevik/ckpt.h>
#include <brevik/mt.h>
#include <brevik/port.h>
#include <brevik/undo.h>
#include <brevik/vmath.h>
#include <talmor/eval.h>
#include <talmor/item.h>

namespace {

const int kItems = 100000;
const int kChannels = 10;

std::string FilePath(const char *name) {
  const char *tmp = getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/orvan-scenefile-bench-" +
         std::to_string((long)getpid()) + "-" + name;
}

// The scene core, started once with undo suspended (every step is made and
// released at once), and the scene of the benchmarks.
Cinema *BigScene() {
  static Cinema *scene = nullptr;
  if (scene)
    return scene;
  CkptInitialize();
  MTStartup();
  VMathStartup();
  UndoSysStartup();
  CinemaStartup();
  UndoSuspendBegin();
  PortProcessQueued();
  CinePackageDefine("benchLocator");
  for (int c = 0; c < kChannels; c++) {
    std::string name = "c" + std::to_string(c);
    CinePackageAddChannel("benchLocator", CINE_CHANNEL(name.c_str(), 0, "float"), CINE_CHANNEL_END);
  }
  int32_t type = CineDefineType(0, 0, "benchLocator");
  HostNumServers("package2");
  scene = CinemaCreate(0);
  CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
  for (int i = 0; i < kItems; i++) {
    CineItem *item = CineItemCreate(scene, type);
    for (int c = 0; c < kChannels; c++)
      CineActionSetConstant(setup, item, c, i * 0.001 + c);
  }
  return scene;
}

std::string ReadAll(const std::string &path) {
  FILE *f = fopen(path.c_str(), "rb");
  std::string bytes;
  if (!f)
    return bytes;
  char buffer[1 << 16];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
    bytes.append(buffer, n);
  fclose(f);
  return bytes;
}

// The file the scene saves, written once.
const std::string &SavedFile() {
  static std::string path;
  if (path.empty()) {
    path = FilePath("scene.ovx");
    CinemaExport(BigScene(), "$Cinema", path.c_str(), nullptr, nullptr);
  }
  return path;
}

void BM_SceneSave(benchmark::State &state) {
  Cinema *scene = BigScene();
  std::string path = FilePath("save.ovx");
  for (auto _ : state) {
    if (CinemaExport(scene, "$Cinema", path.c_str(), nullptr, nullptr) != 1)
      state.SkipWithError("the save failed");
  }
  state.SetBytesProcessed(state.iterations() * (int64_t)ReadAll(path).size());
  unlink(path.c_str());
}

void BM_FwriteSameXml(benchmark::State &state) {
  std::string bytes = ReadAll(SavedFile());
  std::string path = FilePath("fwrite.xml");
  for (auto _ : state) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
      state.SkipWithError("fwrite failed");
    if (f) {
      fflush(f);
      fsync(fileno(f));
      fclose(f);
    }
  }
  state.SetBytesProcessed(state.iterations() * (int64_t)bytes.size());
  unlink(path.c_str());
}

void BM_SceneLoad(benchmark::State &state) {
  const std::string &path = SavedFile();
  int64_t size = (int64_t)ReadAll(path).size();
  for (auto _ : state) {
    Cinema *loaded = CinemaRawLoad(path.c_str(), nullptr, nullptr);
    if (!loaded || CineItemCount(loaded, -1) != kItems)
      state.SkipWithError("the load failed");
    state.PauseTiming();
    if (loaded)
      CinemaDestroy(loaded);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * size);
}

void Start(void *data, const XML_Char *, const XML_Char **attributes) {
  int64_t *count = (int64_t *)data;
  (*count)++;
  for (int i = 0; attributes[i]; i += 2)
    (*count)++;
}

void BM_ExpatParseSameXml(benchmark::State &state) {
  std::string bytes = ReadAll(SavedFile());
  int64_t count = 0;
  for (auto _ : state) {
    XML_Parser parser = XML_ParserCreate(nullptr);
    XML_SetUserData(parser, &count);
    XML_SetStartElementHandler(parser, Start);
    if (XML_Parse(parser, bytes.data(), (int)bytes.size(), 1) != XML_STATUS_OK)
      state.SkipWithError("expat failed");
    XML_ParserFree(parser);
  }
  benchmark::DoNotOptimize(count);
  state.SetBytesProcessed(state.iterations() * (int64_t)bytes.size());
}

BENCHMARK(BM_SceneSave)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FwriteSameXml)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SceneLoad)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ExpatParseSameXml)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
