// Shared set-up of the image benchmarks: the image system started once, and
// timings of outside programs (Pillow, ImageMagick) reported as the manual
// time of a benchmark.
#ifndef BREVIK_BENCH_BENCHIMAGES_H
#define BREVIK_BENCH_BENCHIMAGES_H

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include <benchmark/benchmark.h>
#include <brevik/ckpt.h>
#include <brevik/image.h>
#include <brevik/xcom.h>

// Initialises checkpoints on this thread and starts the image system (once).
inline void BenchStartImages() {
  if (!OPAL_CkptData())
    CkptInitialize();
  static int started = ImageStartup();
  if (!started)
    abort();
}

// Runs the shell command and reads the seconds it prints (one number).
inline double BenchSecondsOf(const std::string &command) {
  FILE *p = popen(command.c_str(), "r");
  double seconds = -1;
  if (!p || fscanf(p, "%lf", &seconds) != 1)
    seconds = -1;
  if (p)
    pclose(p);
  return seconds;
}

// One benchmark iteration per run of the outside program, timed by itself.
inline void BenchOutside(benchmark::State &state, const std::string &command) {
  for (auto _ : state) {
    double seconds = BenchSecondsOf(command);
    if (seconds < 0) {
      state.SkipWithError(("cannot run: " + command).c_str());
      return;
    }
    state.SetIterationTime(seconds);
  }
}

// Loads path with load once per iteration (the image released again); a
// load that gives nothing ends the benchmark with an error.
inline void BenchLoadEach(benchmark::State &state, const std::string &path,
                          Image (*load)(const char *, XObject)) {
  for (auto _ : state) {
    Image image = load(path.c_str(), nullptr);
    if (!image) {
      state.SkipWithError("the file does not load");
      return;
    }
    XObjectRelease(image);
  }
}

#endif
