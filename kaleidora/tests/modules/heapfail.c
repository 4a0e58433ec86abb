/*
** Preloaded into Kaleidora by the allocation-failure sweep (LD_PRELOAD): arms
** the engine heap's fault injection for the program's whole run.
**
**   KALEIDORA_HEAPFAIL="after <n>"  every allocation after the first n fails
**   KALEIDORA_HEAPFAIL="once <n>"   only the one after the first n fails
**   KALEIDORA_HEAPFAIL="large <n>"  only the first of at least n bytes fails
**   KALEIDORA_HEAPFAIL="count"      nothing fails; the allocations are counted
**
** At exit the number of allocations the run made and how many were made to
** fail are written, as two numbers, to the file KALEIDORA_HEAPCOUNT names.
**
**   KALEIDORA_HEAPFAIL="serve <in> <out>"  many runs, each "once <n>"
**
** serves runs instead: each line "<n>" read from descriptor <in> forks a run
** that goes on from here, in the folder KALEIDORA_HEAPDIR names, its standard
** error written to the file KALEIDORA_HEAPERR names, only the allocation
** after the first n failing; its exit status (-1 when it did not exit) is
** written back as a line to descriptor <out>.  At the end of <in> the server
** leaves.  A run so forked starts where a run of its own would arm the
** injection (its libraries loaded and their constructors run, no thread
** started, main not yet entered), so the runs share that start-up alone.
*/
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "brevik/heap.h"

/* Reads a line of at most size - 1 bytes from fd into line; 0 at the end. */
static int ReadLine(int fd, char *line, size_t size) {
  size_t n = 0;
  char c;
  for (;;) {
    ssize_t got = read(fd, &c, 1);
    if (got <= 0)
      return 0;
    if (c == '\n')
      break;
    if (n + 1 < size)
      line[n++] = c;
  }
  line[n] = 0;
  return 1;
}

/* The threads of this process, from /proc; -1 when unknown. */
static int ThreadCount(void) {
  FILE *f = fopen("/proc/self/status", "r");
  char line[256];
  int threads = -1;
  if (!f)
    return -1;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "Threads: %d", &threads) == 1)
      break;
  fclose(f);
  return threads;
}

/* Serves runs (see above); returns in each forked run, armed. */
static void Serve(int in, int out) {
  const char *dir = getenv("KALEIDORA_HEAPDIR"), *err = getenv("KALEIDORA_HEAPERR");
  char line[64];
  if (!dir || !err || ThreadCount() != 1) {
    fprintf(stderr, "heapfail: cannot serve runs (folder, error file, or threads)\n");
    _exit(1);
  }
  while (ReadLine(in, line, sizeof line)) {
    long long n = 0;
    int status = 0, result = -1;
    pid_t pid;
    if (sscanf(line, "%lld", &n) != 1)
      _exit(1);
    pid = fork();
    if (pid == 0) {
      int fd = open(err, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || dup2(fd, 2) < 0 || chdir(dir) != 0)
        _exit(125);
      close(fd);
      close(in);
      close(out);
      /* The environment a run of its own would have had. */
      snprintf(line, sizeof line, "once %lld", n);
      setenv("KALEIDORA_HEAPFAIL", line, 1);
      unsetenv("KALEIDORA_HEAPDIR");
      unsetenv("KALEIDORA_HEAPERR");
      HeapTestFailOnce(n);
      return;
    }
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
      result = WEXITSTATUS(status);
    snprintf(line, sizeof line, "%d\n", result);
    if (write(out, line, strlen(line)) != (ssize_t)strlen(line))
      _exit(1);
  }
  _exit(0);
}

__attribute__((constructor)) static void Arm(void) {
  const char *mode = getenv("KALEIDORA_HEAPFAIL");
  int in = -1, out = -1;
  if (!mode)
    return;
  if (sscanf(mode, "serve %d %d", &in, &out) == 2) {
    Serve(in, out);
    return;
  }
  long long n = 0;
  if (sscanf(mode, "after %lld", &n) == 1)
    HeapTestFailAfter(n);
  else if (sscanf(mode, "once %lld", &n) == 1)
    HeapTestFailOnce(n);
  else if (sscanf(mode, "large %lld", &n) == 1 && n > 0)
    HeapTestFailLarge((size_t)n);
  else if (strcmp(mode, "count") == 0)
    HeapTestFailAfter(INT64_MAX / 2);
}

__attribute__((destructor)) static void Report(void) {
  const char *path = getenv("KALEIDORA_HEAPCOUNT");
  if (!path)
    return;
  HeapTestCounts counts;
  HeapTestGetCounts(&counts);
  FILE *f = fopen(path, "w");
  if (!f)
    return;
  fprintf(f, "%lld %lld\n", (long long)counts.allocations, (long long)counts.injected);
  fclose(f);
}
