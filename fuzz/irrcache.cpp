/*
** Fuzzing harness: irradiance-cache files.  The input is the file; it is
** loaded into a cache of each placement, which is saved and loaded again
** into a fresh cache.  Whatever the file holds, a load keeps no more
** values than its whole records, never crashes, overruns or leaks; what a
** cache saves loads again whole (answer 1) into the same number of values.
*/
#include <string.h>

#include <string>

#include <brevik/ckpt.h>
#include <talmor/raytrace.h>

#include "../talmor/rndr/geocache_private.h"
#include "fuzz.h"

static int32_t Values(IrrCache *cache) { return IrrCacheNumValues(cache, 0) + IrrCacheNumValues(cache, 1); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool started = false;
  static std::string in, out;
  static GeoCache box;
  static RenderSettings settings;
  if (!started) {
    FuzzStartup();
    in = std::string(FuzzScratchFolder()) + "/in.irr";
    out = std::string(FuzzScratchFolder()) + "/out.irr";
    for (int k = 0; k < 3; k++)
      box.bounds[k] = -10.0f, box.bounds[k + 3] = 10.0f;
    box.frame = &settings;
    started = true;
  }
  FuzzWriteFile(in.c_str(), data, size);
  for (int32_t overlap = 0; overlap < 2; overlap++) {
    settings.irrData = overlap;
    IrrCache *cache = IrrCacheCreate(&box, NULL);
    if (!cache)
      FuzzFail("no cache was made");
    IrrCacheLoad(cache, in.c_str());
    /* The smallest record is 68 bytes (version 0), after a 16-byte header. */
    const size_t whole = size > 16 ? (size - 16) / 68 : 0;
    if ((size_t)Values(cache) > whole)
      FuzzFail("more values than whole records");
    if (IrrCacheSave(cache, out.c_str()) != 0)
      FuzzFail("a cache was not saved");
    IrrCache *again = IrrCacheCreate(&box, NULL);
    if (IrrCacheLoad(again, out.c_str()) != 1)
      FuzzFail("a saved cache does not load whole");
    /* Every value written goes in again (overlap placement writes a value
       placed outside the root's cube nowhere, so the copy holds at most as many). */
    if (Values(again) > Values(cache) || (!overlap && Values(again) != Values(cache)))
      FuzzFail("a saved cache loads into other values");
    IrrCacheDestroy(again);
    IrrCacheDestroy(cache);
  }
  return 0;
}
