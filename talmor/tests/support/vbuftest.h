// Test support for polygon vertex buffers: the contents of a flat buffer
// and a request record.
#ifndef TALMOR_TESTS_VBUFTEST_H
#define TALMOR_TESTS_VBUFTEST_H

#include <string.h>

#include <vector>

#include <brevik/avb.h>

#include "talmor/poly.h"

// The elements of a flat (or hybrid) buffer as T, empty for none.
template <typename T>
std::vector<T> Contents(AVB b) {
  uint32_t count = 0, dim = 0;
  const T *p = b ? (const T *)AVBGetSystemData(b, nullptr, &count, &dim, nullptr) : nullptr;
  return p ? std::vector<T>(p, p + (size_t)count * dim) : std::vector<T>();
}

// A request of the mode and kind with its parameter and vertex map, counters at 0.
inline PolyVBufAttr Req(uint32_t mode, uint32_t kind, int32_t segment = 0, VMap *map = nullptr) {
  PolyVBufAttr a;
  memset(&a, 0, sizeof a);
  a.mode = mode, a.kind = kind, a.segment = segment, a.vmap = map;
  return a;
}

#endif
