/*
** Fuzzing harness: the geometry a surface element hands the geometry cache
** while it is sampled: parts, points and primitives through the sampling
** callbacks, then the part's weld, the segment's hierarchy in build or
** packed form, its eviction and release.  The input is a stream of
** records: a tag byte, then for tag % 3 == 0 a part (one byte: vertices per
** primitive, its low two bits), for 1 a point (14 floats: position,
** reference, normal, motion, two features), for 2 a primitive (three
** 32-bit point numbers).  The first byte picks the form (bit 0 packed) and
** the strand radius offset (bit 1).  Whatever the numbers, the cache drops
** what names no point, never overruns or leaks, and gives every byte back.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/zone.h>
#include <talmor/rndr.h>

#include "../talmor/rndr/geocache_private.h"
#include "fuzz.h"

static void Run(const uint8_t *data, size_t size, GeoCache *cache, GeoSurface *s, GeoSampleCtx *c) {
  size_t i = 1;
  while (i < size) {
    const uint8_t tag = data[i++] % 3;
    if (tag == 0 && i < size) {
      GeoSampleBeginSegment(c, NULL, (uint32_t)i, data[i] & 3);
      i++;
    } else if (tag == 1 && i + 14 * sizeof(float) <= size) {
      float v[14];
      memcpy(v, data + i, sizeof v);
      i += sizeof v;
      GeoSampleAddVertex(c, v);
    } else if (tag == 2 && i + 12 <= size) {
      uint32_t n[3];
      memcpy(n, data + i, sizeof n);
      i += sizeof n;
      GeoSampleAddPrimitive(c, n[0], n[1], n[2]);
    } else {
      break;
    }
  }
  if (c->current)
    GeoSegmentWeld(c->current);
  for (GeoSegment *g = (GeoSegment *)s->segments; g; g = g->next)
    GeoSegmentOptimize(g);
  for (GeoSegment *g = (GeoSegment *)s->segments; g; g = g->next)
    GeoSegmentFlushSafe(g);
  (void)cache;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool started = false;
  if (!started) {
    FuzzStartup();
    started = true;
  }
  if (size < 1)
    return 0;
  GeoCache cache;
  GeoSurface s;
  RenderSettings frame;
  GeoSampleCtx c;
  memset(&cache, 0, sizeof cache);
  memset(&s, 0, sizeof s);
  memset(&frame, 0, sizeof frame);
  memset(&c, 0, sizeof c);
  cache.useSharedSlot = 1;
  frame.accelFlags = (data[0] & 1) ? 0x1000u : 0u;
  s.cache = &cache;
  s.frame = &frame;
  s.nFeat = 2;
  s.radiusOffset = (data[0] & 2) ? 12 : -1;
  s.paramLengthOffset = -1;
  c.frame = &frame;
  c.cache = &cache;
  c.surface = &s;
  if (CKPT_BEGIN()) {
    KxResult code;
    CkptSuckCode(&code);
  } else {
    s.refPool = BZCreateMT(12);
    s.vfPool = BZCreateMT(20);
    s.featurePool = BZCreateMT(8);
    Run(data, size, &cache, &s, &c);
    CkptEnd();
  }
  GeoSurfaceReleaseGeometry(&s);
  if (cache.vertBytes || cache.polyBytes || cache.cornerBytes || cache.nodeBytes || cache.nNodes)
    FuzzFail("every record given back");
  GeoSlotFreeBlocks(&cache.sharedSlot);
  return 0;
}
