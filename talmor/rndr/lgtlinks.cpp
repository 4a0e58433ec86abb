/*
** The link settings of a light record of the light cache.
*/
#include "talmor/rndr.h"

/* LgtSourceLinks: see rndr.h (not yet complete: light records carry no link settings yet). */
void LgtSourceLinks(const void *light, CineItem **item, CineItem **group, int32_t *mode) {
  (void)light;
  *item = NULL;
  *group = NULL;
  *mode = 1;
}
