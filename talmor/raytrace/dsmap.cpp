/*
** Deep shadow maps: the map record of a light with its transform and
** quality settings.
**
** Not yet complete: a map holds no faces or pixels yet and occludes
** nothing; the unit that builds deep shadow maps completes it in place.
*/
#include <string.h>

#include <brevik/heap.h>

#include "talmor/raytrace.h"

struct DSMap {
  void *key;
  int32_t resolution, singleChannel, kind;
  int32_t refs;
  float position[3], axes[3][3], angle;
  int32_t quality;
  float softness;
};

DSMap *DSMapCreate(void *key, int32_t resolution, int32_t singleChannel, int32_t kind) {
  DSMap *map = (DSMap *)StdAlloc(sizeof *map);
  map->key = key;
  map->resolution = resolution;
  map->singleChannel = singleChannel;
  map->kind = kind;
  map->refs = 1;
  return map;
}

void DSMapDestroy(DSMap *map, int32_t unused) {
  (void)unused;
  if (map && --map->refs <= 0)
    FreeHeap(map, sizeof *map);
}

void DSMapSetTransform(DSMap *map, const float position[3], const float first[3],
                       const float second[3], const float third[3], float angle) {
  if (!map)
    return;
  memcpy(map->position, position, sizeof map->position);
  memcpy(map->axes[0], first, sizeof map->axes[0]);
  memcpy(map->axes[1], second, sizeof map->axes[1]);
  memcpy(map->axes[2], third, sizeof map->axes[2]);
  map->angle = angle;
}

void DSMapSetQuality(DSMap *map, int32_t quality, float softness) {
  if (!map)
    return;
  map->quality = quality;
  map->softness = softness;
}

/* DSMapRayEvaluate: see raytrace.h.  Not yet complete: no map holds pixels, so unshadowed. */
double DSMapRayEvaluate(DSMap *map, GV *sample, float f) {
  (void)map, (void)sample, (void)f;
  return 0.0;
}
