// Loading a WAVE file into an audio clip (AudioLoad through the "$Wave"
// loader, no duration limit) beside libsndfile reading the same file into
// memory (sf_open and sf_readf_short into a buffer of the file's size), for 16-bit stereo
// files of 1/4 to 16 seconds at 44100 Hz.  Both should grow linearly with
// the file's size: the fitted complexity is printed for each side.
#include <benchmark/benchmark.h>
#include <brevik/audioclip.h>
#include <brevik/ckpt.h>
#include <brevik/xcom.h>
#include <sndfile.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace {

const int kRate = 44100;

void Put(std::string *out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; i++)
    *out += (char)(value >> (8 * i) & 0xFF);
}

// The path of a file of quarter seconds of 16-bit stereo noise, made once.
const std::string &File(int quarters) {
  static std::map<int, std::string> files;
  std::string &path = files[quarters];
  if (!path.empty())
    return path;
  if (!OPAL_CkptData())
    CkptInitialize();
  static bool started = [] {
    setenv("BREVIK_AUDIO_SINK", "null", 1);
    bool ok = MediaStartup() == 0;
    unsetenv("BREVIK_AUDIO_SINK");
    AudioSetMaxDuration(0.0);
    return ok;
  }();
  (void)started;
  uint32_t frames = (uint32_t)(kRate / 4 * quarters), bytes = frames * 4;
  std::string file = "RIFF";
  Put(&file, 36 + bytes, 4);
  file += "WAVEfmt ";
  Put(&file, 16, 4);
  Put(&file, 1, 2);
  Put(&file, 2, 2);
  Put(&file, kRate, 4);
  Put(&file, kRate * 4, 4);
  Put(&file, 4, 2);
  Put(&file, 16, 2);
  file += "data";
  Put(&file, bytes, 4);
  uint32_t x = 5;
  for (uint32_t i = 0; i < bytes / 2; i++) {
    x = x * 1664525u + 1013904223u;
    Put(&file, x >> 16, 2);
  }
  char name[] = "/tmp/orvan-wavebench-XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0 || write(fd, file.data(), file.size()) != (ssize_t)file.size())
    abort();
  close(fd);
  path = name;
  static struct Cleanup {
    ~Cleanup() {
      for (auto &entry : files)
        unlink(entry.second.c_str());
    }
  } cleanup;
  return path;
}

void BM_AudioLoad(benchmark::State &state) {
  const std::string &path = File((int)state.range(0));
  for (auto _ : state) {
    Audio clip = AudioLoad(path.c_str(), nullptr);
    if (!clip) {
      state.SkipWithError("the file did not load");
      break;
    }
    benchmark::DoNotOptimize(XCOM_METHOD(clip, AUDIO_SLOT_DATA, AudioDataFunc)(clip));
    XObjectRelease(clip);
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(state.iterations() * (int64_t)(kRate / 4 * state.range(0)) * 4);
}
BENCHMARK(BM_AudioLoad)->RangeMultiplier(2)->Range(1, 64)->Complexity(benchmark::oN);

void BM_LibsndfileRead(benchmark::State &state) {
  const std::string &path = File((int)state.range(0));
  for (auto _ : state) {
    SF_INFO info = {};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) {
      state.SkipWithError("libsndfile did not open the file");
      break;
    }
    // A buffer of its own for each file, as a clip has.
    std::vector<short> samples((size_t)info.frames * info.channels);
    benchmark::DoNotOptimize(sf_readf_short(f, samples.data(), info.frames));
    sf_close(f);
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(state.iterations() * (int64_t)(kRate / 4 * state.range(0)) * 4);
}
BENCHMARK(BM_LibsndfileRead)->RangeMultiplier(2)->Range(1, 64)->Complexity(benchmark::oN);

}  // namespace
