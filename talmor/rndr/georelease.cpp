/*
** Surface release: a surface's geometry, its fur guide set, its owned
** shading objects, its coarse twin and the record.
**
** Ownership: a coarse twin and a UV-bake twin borrow every shading object
** of the surface they were copied from; a surface that shares shading
** borrows its five slices from its shading source; an instance borrows its
** master's fur slice.  Only the owner releases.
*/
#include <brevik/heap.h>
#include <brevik/octree.h>
#include <brevik/ord.h>
#include <brevik/zone.h>

#include "talmor/rndr.h"

#include "rndr/geocache_private.h"

static void DropPool(BZ **pool) {
  BZDestroy(*pool);
  *pool = NULL;
}

static void RestoreShared(void *cache, int32_t saved) { ((GeoCache *)cache)->useSharedSlot = saved; }

/* Returns a vertex's block to its pool when the pool is there; the bit is cleared either way. */
static void GiveBlock(GeoVert *v, uint32_t bit, BZ *pool, float **block) {
  if (!(v->owned & bit))
    return;
  if (pool && *block)
    BZFree(pool, *block);
  v->owned &= ~bit;
  if (bit & (GEOVf_VF | GEOVf_FEATURES))
    *block = NULL;
}

/*
** GeoGuideSetFree (surface, guide set): under the cache lock, every guide
** chain of the set's roots below capacity (null entries skipped) with the
** blocks its vertices own returned to the surface's pools and the vertices
** to the calling thread's slot (vertBytes -88 each); then the octree, the
** roots array and the record.  Null does nothing.  Does not raise.
*/
void GeoGuideSetFree(GeoSurface *s, GeoGuideSet *set) {
  if (!set)
    return;
  GeoCacheLock();
  for (int32_t i = 0; set->roots && i < set->capacity; i++) {
    GeoVert *chain = set->roots[i];
    for (GeoVert *v = chain; v; v = v->next) {
      GiveBlock(v, GEOVf_REF, s->refPool, &v->ref);
      GiveBlock(v, GEOVf_MOTION, s->refPool, &v->motion);
      GiveBlock(v, GEOVf_VF, s->vfPool, &v->vf);
      GiveBlock(v, GEOVf_FEATURES, s->featurePool, &v->features);
    }
    if (chain && s->cache)
      GeoVertListFree(s->cache, chain);
    set->roots[i] = NULL;
  }
  OctreeDestroy(set->octree);
  set->octree = NULL;
  if (set->roots)
    FreeHeap(set->roots, (size_t)set->capacity * sizeof *set->roots);
  set->roots = NULL;
  set->capacity = 0;
  FreeHeap(set, sizeof *set);
  GeoCacheUnlock();
}

/*
** GeoSurfaceReleaseGeometry: under the cache lock, with records going to
** the shared slot, the surface hierarchy and leaf table, the guide set, the
** twins, the block pools (a twin's are its own), the children of a group or
** the segments with all their records.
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
  if (cache)
    GeoSurfaceDropHierarchy(s);
  GeoGuideSet *guides = s->guides;
  s->guides = NULL;
  GeoGuideSetFree(s, guides);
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

static void DropObject(XObject *object, int owned) {
  if (owned && *object)
    XObjectRelease(*object);
  *object = NULL;
}

/*
** GeoSurfaceReleaseShading (surface): releases what the surface owns of
** its shading (nothing for a coarse or UV-bake twin; not the five slices
** when it shares shading; not the fur slice of an instance; the fog block
** when it owns it), clears every shading field and the validated flag, and
** makes the coarse twin again from the surface.  Raises only where the
** twin's remaking does (out of memory); the surface is released by then.
*/
void GeoSurfaceReleaseShading(GeoSurface *s) {
  const int owner = !(s->flags3 & GEOf3_COARSE) && !(s->flags4 & GEOf4_UV_GEO_SRF);
  const int slices = owner && !(s->flags1 & GEOf1_SHARES_SHADING);
  DropObject(&s->bumpSlice, slices);
  DropObject(&s->stencilSlice, slices);
  DropObject(&s->outputSlice, slices);
  DropObject(&s->opacitySlice, slices);
  DropObject(&s->displaceSlice, slices);
  DropObject(&s->furSlice, owner && !s->master);
  DropObject(&s->vtype, owner);
  if (owner && (s->flags4 & GEOf4_OWNS_FOG) && s->fog)
    FreeHeap(s->fog, GEO_FOG_BYTES);
  s->flags4 &= (uint8_t)~GEOf4_OWNS_FOG;
  s->fog = NULL;
  GeoFlags5Clear(s, GEOf5_VALIDATED);
  s->uvGradient = NULL;
  s->tangentFlags = 0;
  s->nDerivPairs = 0;
  if (s->coarseTwin)
    GeoSurfaceRefreshCoarseTwin(s);
}

/*
** GeoSurfaceRefreshCoarseTwin (surface): the coarse twin destroyed (with
** its segments, hierarchy, pools and guides) and made again as an unbuilt
** copy that borrows the surface's shading and places fur at twice its
** spacing.  A twin updated in place would keep its own segments and take
** the surface's guide set, freed twice.  Nothing without a twin.  Raises
** out of memory from the copy; the surface is then left without a twin.
*/
void GeoSurfaceRefreshCoarseTwin(GeoSurface *s) {
  if (!s->coarseTwin)
    return;
  GeoCacheLock();
  GeoSurface *old = s->coarseTwin;
  s->coarseTwin = NULL;
  GeoSurfaceDestroy(old);
  GeoCacheUnlock();
  GeoSurfaceMakeCoarseTwin(s);
}

/*
** GeoSurfaceRelease: the geometry (guides and twins with it), the shading
** the surface owns, and the light source's reference back to it.  The
** record stays.
*/
void GeoSurfaceRelease(GeoSurface *s) {
  GeoCacheLock();
  GeoSurfaceReleaseGeometry(s);
  GeoSurfaceReleaseShading(s);
  if (s->lightRef)
    LgtSourceForgetSurface(s->lightRef, s);
  s->lightRef = NULL;
  GeoFlags5Clear(s, GEOf5_VALIDATED);
  GeoCacheUnlock();
}

/* GeoSurfaceDestroy: under the cache lock, the release and the record freed.  Null does nothing. */
void GeoSurfaceDestroy(GeoSurface *s) {
  if (!s)
    return;
  GeoCacheLock();
  GeoSurfaceRelease(s);
  GeoSurfaceFree(s);
  GeoCacheUnlock();
}
