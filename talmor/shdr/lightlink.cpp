/*
** Light links: which lights reach which surfaces.
*/
#include "talmor/shdr.h"

/* TestLightLink: not yet complete, no link groups: every light reaches. */
int32_t TestLightLink(const struct GeoSurface *surface, const void *light) {
  (void)surface;
  (void)light;
  return 1;
}

/* TestSrfLink: not yet complete, no link groups: every light reaches. */
int32_t TestSrfLink(const struct GeoSurface *surface, const void *light) {
  (void)surface;
  (void)light;
  return 1;
}
