/*
** MIP-map records (see iutils.h): the walk over the level sizes of a
** record.  The list of records, its lookup and the invalidation on the end
** of an edit live with the maps (mipmap.cpp).
*/
#include "iutils/iutilsint.h"

int32_t MipMapWalkLevels(MipMap *map, MipMapLevelFunc fn) {
  if (!map || !fn)
    return 0;
  int32_t sizes[IUTIL_MAX_LEVELS][2];
  int32_t n = IUtilLevelSizes(map->width, map->height, 0, sizes);
  int32_t result = 0;
  for (int32_t i = 0; i < n; i++)
    result = fn(map, sizes[i][0], sizes[i][1], i);
  return result;
}
