/*
** Surface release: a surface's geometry, its owned shading objects and the
** record.
**
** Not yet complete: the geometry release gives back the segments' records,
** hierarchies and guide sets once those are made; so far a surface owns its
** segment records, group children, twins and block pools, which go here.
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

/* GeoSurfaceReleaseGeometry (not yet complete): segments, children, twins and pools. */
void GeoSurfaceReleaseGeometry(GeoSurface *s) {
  GeoFlags5Set(s, GEOf5_RELEASING);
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
      FreeHeap(g, sizeof *g);
      g = next;
    }
  }
  s->segments = NULL;
  s->nSegs = s->nVrts = s->nPols = 0;
  if (s->coarseTwin)
    GeoSurfaceDestroy(s->coarseTwin);
  s->coarseTwin = NULL;
  if (s->bakeTwin) {
    GeoSurfaceDestroy(s->bakeTwin);
    if (s->cache)
      OrdRemoveElt(&s->cache->bakeSurfaces, s);
  }
  s->bakeTwin = NULL;
  DropPool(&s->refPool);
  DropPool(&s->vfPool);
  DropPool(&s->featurePool);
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
