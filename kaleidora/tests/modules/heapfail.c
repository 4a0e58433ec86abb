/*
** Preloaded into Kaleidora by the allocation-failure sweep (LD_PRELOAD): arms
** the engine heap's fault injection for the program's whole run.
**
**   KALEIDORA_HEAPFAIL="after <n>"  every allocation after the first n fails
**   KALEIDORA_HEAPFAIL="once <n>"   only the one after the first n fails
**   KALEIDORA_HEAPFAIL="count"      nothing fails; the allocations are counted
**
** At exit the number of allocations the run made and how many were made to
** fail are written, as two numbers, to the file KALEIDORA_HEAPCOUNT names.
*/
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "brevik/heap.h"

__attribute__((constructor)) static void Arm(void) {
  const char *mode = getenv("KALEIDORA_HEAPFAIL");
  if (!mode)
    return;
  long long n = 0;
  if (sscanf(mode, "after %lld", &n) == 1)
    HeapTestFailAfter(n);
  else if (sscanf(mode, "once %lld", &n) == 1)
    HeapTestFailOnce(n);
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
