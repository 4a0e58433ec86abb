/*
** Clipping by the render's clipping volumes, at points of the geometry and
** along rays.  Both queries run on every bucket worker at once: they only
** read the cache, walk its records in collection order and allocate
** nothing.
*/
#include <talmor/raytrace.h>
#include <talmor/svpacket.h>
#include <talmor/tblx.h>

#include "geocache_private.h"

/* The sample vector behind an exported handle, or null. */
static GV *HandleVector(XObject handle) {
  if (!handle || !handle->instance)
    return NULL;
  return (GV *)((XCOMInstance *)handle->instance)->data;
}

/* VolCacheEvalClipping: see geocache_private.h. */
int32_t VolCacheEvalClipping(VolCache *cache, XObject vector, const double point[3], void **out) {
  return VolCacheEvalClippingOthers(cache, vector, point, NULL, out);
}

/* VolCacheEvalClippingOthers: see geocache_private.h. */
int32_t VolCacheEvalClippingOthers(VolCache *cache, XObject vector, const double point[3],
                                   TableauElt *except, void **out) {
  if (!cache || !cache->objects)
    return 0;
  GV *sample = HandleVector(vector);
  const SVPktRay *ray = sample ? SVRayPacket(sample) : NULL;
  if (ray && (ray->rayFlags & VOL_RAY_NOCLIP))
    return 0;
  XObject raycast = sample ? SVGetRaycast(sample) : NULL;
  double value = 0.0;
  for (VolObject *o = cache->objects; o; o = o->next) {
    if (!(o->flags & VOLf_CLIPS) || (except && o->element == except))
      continue;
    XObject ifc = TableauEltInterface(o->element);
    if (!ifc)
      continue;
    TBX_CALL(TBXVOLUME, TbxVolume, ifc, ClipAt)(ifc, o->densitySlice, vector, raycast, point, 1,
                                                &value);
    if (value > 0.0) {
      if (out)
        *out = o->element;
      return 1;
    }
  }
  return 0;
}

/* VolCacheEvalClippingIntersection: see geocache_private.h. */
double VolCacheEvalClippingIntersection(VolCache *cache, XObject vector, TableauElt *filter,
                                        GeoSurface **out) {
  if (!cache || !cache->objects)
    return -1.0;
  GV *sample = HandleVector(vector);
  const SVPktRay *ray = sample ? SVRayPacket(sample) : NULL;
  if (ray && (ray->rayFlags & VOL_RAY_NOCLIP))
    return -1.0;
  const SVPktGeometry *geometry = sample ? SVGeometryPacket(sample) : NULL;
  XObject raycast = sample ? SVGetRaycast(sample) : NULL;
  double best = -1.0, distance = 0.0;
  int32_t own = 1;
  for (VolObject *o = cache->objects; o; o = o->next) {
    if (!(o->flags & VOLf_CLIPS) || (filter && o->element != filter))
      continue;
    XObject ifc = TableauEltInterface(o->element);
    if (!ifc)
      continue;
    TBX_CALL(TBXVOLUME, TbxVolume, ifc, ClipIntersect)(ifc, o->densitySlice, vector, raycast,
                                                       &distance, &own);
    if (distance > 0.0 && (best == -1.0 || distance < best)) {
      best = distance;
      if (out)
        *out = own ? o->surface : (geometry ? geometry->surface : NULL);
    }
  }
  return best;
}
