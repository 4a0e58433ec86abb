/*
** Fault injection of the denoising layers: KX_DENOISE_FAIL names one of
** their functions, optionally with ":n" for its n-th call only (counted
** from the last LayerFaultReset, which each layer calls when a context is
** made).  Header-only: each layer keeps its own counts.
*/
#ifndef ORVAN_LAYERFAULT_H
#define ORVAN_LAYERFAULT_H

#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

namespace {

std::vector<std::pair<std::string, int>> gLayerCalls;

void LayerFaultReset() { gLayerCalls.clear(); }

/* Counts this call of fn; true when KX_DENOISE_FAIL names it. */
bool LayerFaultInjected(const char *fn) {
  const char *spec = getenv("KX_DENOISE_FAIL");
  if (!spec || !*spec)
    return false;
  int count = 0;
  for (auto &c : gLayerCalls)
    if (c.first == fn)
      count = ++c.second;
  if (!count) {
    gLayerCalls.emplace_back(fn, 1);
    count = 1;
  }
  const char *colon = strchr(spec, ':');
  const size_t n = colon ? (size_t)(colon - spec) : strlen(spec);
  if (strlen(fn) != n || strncmp(fn, spec, n) != 0)
    return false;
  return !colon || atoi(colon + 1) == count;
}

}  // namespace

#endif
