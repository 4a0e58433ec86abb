/*
** Render caches for callers outside the library: zero-filled records from
** the heap, cleared and freed again.
*/
#include <string.h>

#include <brevik/heap.h>

#include "rndr/geocache_private.h"
#include "talmor/rndr.h"

// Creates and destroys the three cache records and reads counts from them. Zero-filling makes the
// list pointers NULL and the counts 0, and a failed allocation is passed on as NULL. Each free
// function ignores NULL, clears the contents while the record that refers to them still exists,
// then returns the record with the size it was allocated with.
GeoCache *GeoCacheAllocate(void) {
  void *cache = AllocHeap(sizeof(GeoCache));
  return cache ? (GeoCache *)memset(cache, 0, sizeof(GeoCache)) : NULL;
}

void GeoCacheFree(GeoCache *cache) {
  if (!cache)
    return;
  GeoCacheClear(cache);
  FreeHeap(cache, sizeof *cache);
}

LgtCache *LgtCacheAllocate(void) {
  void *cache = AllocHeap(sizeof(LgtCache));
  return cache ? (LgtCache *)memset(cache, 0, sizeof(LgtCache)) : NULL;
}

void LgtCacheFree(LgtCache *cache) {
  if (!cache)
    return;
  LgtCacheClear(cache);
  FreeHeap(cache, sizeof *cache);
}

VolCache *VolCacheAllocate(void) {
  void *cache = AllocHeap(sizeof(VolCache));
  return cache ? (VolCache *)memset(cache, 0, sizeof(VolCache)) : NULL;
}

void VolCacheFree(VolCache *cache) {
  if (!cache)
    return;
  VolCacheClear(cache);
  FreeHeap(cache, sizeof *cache);
}

// A NULL cache gives zeros. The node count falls back to nGeoNodes when nNodes is 0.
void GeoCacheCounts(const GeoCache *cache, int32_t *surfaces, double *segments, double *vertices,
                    double *polygons, int32_t *nodes) {
  *surfaces = cache ? cache->nSrfs : 0;
  *segments = cache ? cache->nSegs : 0.0;
  *vertices = cache ? cache->nVrts : 0.0;
  *polygons = cache ? cache->nPols : 0.0;
  *nodes = !cache ? 0 : cache->nNodes ? cache->nNodes : cache->nGeoNodes;
}

int32_t LgtCacheSourceCount(const LgtCache *cache) {
  int32_t n = 0;
  for (const LgtSource *s = cache ? cache->firstSource : NULL; s; s = s->next)
    n++;
  return n;
}
