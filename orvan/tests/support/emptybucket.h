// Test support: a worker's bucket over empty geometry, light and volume
// caches, with its first ray level pushed.
#ifndef ORVAN_TESTS_EMPTYBUCKET_H
#define ORVAN_TESTS_EMPTYBUCKET_H

#include <gtest/gtest.h>

#include <talmor/raytrace.h>
#include <talmor/rndjob.h>
#include <talmor/rndr.h>

#include "../../../talmor/rndr/geocache_private.h"
#include "faultinject.h"

// Its settings are all zero, and it has no environment slices until a test
// sets them (it clears them again before it goes).  The hierarchy that a ray
// traced through the empty geometry cache builds goes with it.
struct EmptyBucket {
  GeoCache cache{};
  LgtCache lights{};
  VolCache volumes{};
  RenderSettings settings{};
  Bucket *b = new Bucket();
  GV *sample = nullptr;
  XObject exported = nullptr;
  EmptyBucket() {
    b->settings = &settings, b->geometryCache = &cache;
    b->lightCache = &lights, b->volumeCache = &volumes;
    if (Catch([&] { BucketCreateSampleVectors(b); }) != 0)
      return;
    b->rayDepth = -1;
    sample = RayPush(b);
    exported = sample ? b->depthExports[b->rayDepth] : nullptr;
  }
  ~EmptyBucket() {
    if (sample)
      RayPop(b);
    b->rayDepth = -1;
    for (XObject &slice : b->envSlices)
      slice = nullptr;
    EXPECT_EQ(Catch([&] {
                BucketDestroySampleVectors(b);
                GeoCacheDeoptimize(&cache);
                GeoSlotFreeBlocks(&cache.sharedSlot);
              }),
              0);
    delete b;
  }
};

#endif
