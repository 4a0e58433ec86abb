/*
** The link settings of a light record of the light cache.
*/
#include "talmor/rndr.h"

#include "rndr/geocache_private.h"

/* LgtSourceLinks: see rndr.h. */
void LgtSourceLinks(const void *light, CineItem **item, CineItem **group, int32_t *mode) {
  const LgtSource *src = (const LgtSource *)light;
  if (!src) {
    *item = NULL;
    *group = NULL;
    *mode = 1;
    return;
  }
  *item = src->item;
  *group = (CineItem *)src->linkGroup;
  *mode = src->linkMode;
}
