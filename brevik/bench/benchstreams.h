// Shared set-up of the stream benchmarks: the stream unit started once, and
// scratch file names in /tmp that carry the process id.
#ifndef BREVIK_BENCH_BENCHSTREAMS_H
#define BREVIK_BENCH_BENCHSTREAMS_H

#include <stdio.h>
#include <unistd.h>

#include <brevik/ckpt.h>
#include <brevik/strmunit.h>

// Initialises checkpoints on this thread and starts the stream unit (once).
inline void BenchStartStreams() {
  if (!OPAL_CkptData())
    CkptInitialize();
  static int started = StreamStartup();
  (void)started;
}

// "/tmp/orvan-<tag>-<pid><suffix>" in buffer; returns buffer.
inline const char *BenchTempPath(char (&buffer)[64], const char *tag, const char *suffix = "") {
  snprintf(buffer, sizeof buffer, "/tmp/orvan-%s-%d%s", tag, (int)getpid(), suffix);
  return buffer;
}

#endif
