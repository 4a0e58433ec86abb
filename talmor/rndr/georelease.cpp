/*
** Surface release: a surface's geometry, its owned shading objects and the
** record.
**
** Not yet complete: guide sets are released once fur guides are built.
*/
#include <brevik/heap.h>
#include <brevik/ord.h>
#include <brevik/zone.h>

#include "talmor/rndr.h"

#include "rndr/geocache_private.h"

static void DropPool(BZ **pool) {
  BZDestroy(*pool);
  *pool = NULL;
}

static void RestoreShared(void *cache, int32_t saved) { ((GeoCache *)cache)->useSharedSlot = saved; }

/*
** GeoSurfaceReleaseGeometry (not yet complete: the guide set is released
** once guides are built): under the cache lock, with records going to the
** shared slot, the surface hierarchy and leaf table, the twins, the block
** pools (a twin's are its own), the children of a group or the segments
** with all their records.
*/
void GeoSurfaceReleaseGeometry(GeoSurface *s) {
  GeoCache *cache = s->cache;
  GeoCacheLock();
  for (int k = 0; k < 3; k++)
    s->worldBox[k] = 1e16f, s->worldBox[k + 3] = -1e16f;
  const int32_t saved = cache ? cache->useSharedSlot : 0;
  if (cache)
    cache->useSharedSlot = 1;
  GeoFlags5Set(s, GEOf5_RELEASING);
  s->guides = NULL;
  if (cache)
    GeoSurfaceDropHierarchy(s);
  if (s->coarseTwin)
    GeoSurfaceDestroy(s->coarseTwin);
  s->coarseTwin = NULL;
  if (s->bakeTwin) {
    GeoSurfaceDestroy(s->bakeTwin);
    if (cache)
      OrdRemoveElt(&cache->bakeSurfaces, s);
  }
  s->bakeTwin = NULL;
  if (GeoFlags5(s) & GEOf5_GROUP) {
    GeoSurface *c = (GeoSurface *)s->segments;
    while (c) {
      GeoSurface *next = c->next;
      GeoSurfaceDestroy(c);
      c = next;
    }
    s->lastChild = NULL;
  } else {
    GeoSegment *g = (GeoSegment *)s->segments;
    while (g) {
      GeoSegment *next = g->next;
      g->surface = s; /* the list it is on names its owner */
      if (cache)
        GeoSegmentFree(g);
      else
        FreeHeap(g, sizeof *g);
      g = next;
    }
  }
  /* The pools go after the segments: their vertices were given back without their blocks. */
  DropPool(&s->refPool);
  DropPool(&s->vfPool);
  DropPool(&s->featurePool);
  s->segments = NULL;
  s->nSegs = s->nVrts = s->nPols = 0;
  if (cache)
    RestoreShared(cache, saved);
  GeoCacheUnlock();
  s->flags1 &= (uint8_t)~GEOf1_VIEW_CULLED;
  GeoFlags5Clear(s, GEOf5_RELEASING | GEOf5_VALIDATED);
}

static void DropObject(XObject *object) {
  if (*object)
    XObjectRelease(*object);
  *object = NULL;
}

/*
** GeoSurfaceRelease (not yet complete: the fog record is owned once
** surface shading copies it): the geometry and, unless the surface borrows
** its shading, its slices and vector type.
*/
void GeoSurfaceRelease(GeoSurface *s) {
  GeoCacheLock();
  GeoSurfaceReleaseGeometry(s);
  if (!(s->flags1 & GEOf1_SHARES_SHADING)) {
    DropObject(&s->displaceSlice);
    DropObject(&s->stencilSlice);
    DropObject(&s->outputSlice);
    DropObject(&s->opacitySlice);
    DropObject(&s->bumpSlice);
    DropObject(&s->furSlice);
    DropObject(&s->vtype);
  }
  s->flags4 &= (uint8_t)~GEOf4_OWNS_FOG;
  s->fog = NULL;
  GeoCacheUnlock();
}

/* GeoSurfaceDestroy: the release, the light source's back reference dropped, the record freed. */
void GeoSurfaceDestroy(GeoSurface *s) {
  if (!s)
    return;
  GeoSurfaceRelease(s);
  s->lightRef = NULL; /* not yet complete: the light cache's record keeps no back reference yet */
  GeoSurfaceFree(s);
}
