/*
** The default shading model's entry points.
**
** Not yet complete: these are stand-ins that only count their calls, so
** that the evaluators calling them can be checked; the shading kernels and
** the default shading model complete them in place.
*/
#include <string.h>

#include <atomic>

#include "talmor/shdr.h"

static std::atomic<int32_t> gDefaultOpacityCalls;

/* DefaultOpacity: see shdr.h. */
void DefaultOpacity(GV *vector) {
  (void)vector;
  gDefaultOpacityCalls.fetch_add(1, std::memory_order_relaxed);
}

/* ShdrStandInCalls: see shdr.h. */
int32_t ShdrStandInCalls(const char *name) {
  if (name && strcmp(name, "DefaultOpacity") == 0)
    return gDefaultOpacityCalls.load(std::memory_order_relaxed);
  return 0;
}
