// Test support: the light cache of a Tableau, with the geometry cache its
// lights add their surfaces to, built as a frame builds them.
#ifndef ORVAN_TESTS_LIGHTCACHES_H
#define ORVAN_TESTS_LIGHTCACHES_H

#include <stdlib.h>

#include <gtest/gtest.h>

#include <talmor/rndr.h>
#include <talmor/tblx.h>

#include "../../../talmor/rndr/geocache_private.h"
#include "faultinject.h"

struct LightCaches {
  RenderSettings *frame = (RenderSettings *)calloc(1, sizeof(RenderSettings));
  GeoCache *geo = GeoCacheAllocate();
  LgtCache *lights = LgtCacheAllocate();
  explicit LightCaches(Tableau *t) {
    EXPECT_EQ(Catch([&] {
                GeoCacheAttachTableau(geo, t, 0);
                GeoCacheGetRootSurfaces(geo, frame, nullptr);
                LgtCacheAttachTableau(lights, t, 0);
                LgtCacheGetAllSources(lights, geo, frame);
              }),
              0);
  }
  ~LightCaches() {
    EXPECT_EQ(Catch([&] {
                LgtCacheFree(lights);
                GeoCacheFree(geo);
              }),
              0);
    free(frame);
  }
  LightCaches(const LightCaches &) = delete;
  LightCaches &operator=(const LightCaches &) = delete;
  // The light's surfaces in the cache and their primitives (of the kind bits asked).
  int Surfaces(CineItem *light, int *primitives, int kind = 3) const {
    int n = 0;
    *primitives = 0;
    for (GeoSurface *s = geo->firstSurface; s; s = s->next) {
      if (s->light != light)
        continue;
      n++;
      for (GeoSegment *g = (GeoSegment *)s->segments; g; g = g->next)
        if ((int)(g->flags & GEOSf_VERTS_PER_POLY) == kind)
          *primitives += g->nPols;
    }
    return n;
  }
};

#endif
