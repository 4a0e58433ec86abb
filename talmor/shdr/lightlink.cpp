/*
** Light links: which lights reach which surfaces.  A surface's shader can
** name a group of lights it takes (include) or leaves out (exclude); a
** light can name a group of surfaces it lights or leaves out.  A light
** illuminates a surface only when both sides let it.
*/
#include "talmor/item.h"
#include "talmor/rndr.h"
#include "talmor/shdr.h"
#include "talmor/tblx.h"
#include "../rndr/geocache_private.h"

static int32_t Member(CineItem *group, CineItem *item) { return GroupMemberItem(group, item) >= 0; }

/* TestLightLink: see shdr.h. */
int32_t TestLightLink(const struct GeoSurface *surface, const void *light) {
  if (!surface)
    return 1;
  CineItem *group = (CineItem *)(uintptr_t)surface->sfPair;
  const int32_t exclude = (surface->flags3 & GEOf3_OPTION) != 0;
  if (!group)
    return exclude; /* an empty exclude list admits every light, an empty include list none */
  CineItem *item, *lights;
  int32_t mode;
  LgtSourceLinks(light, &item, &lights, &mode);
  if (exclude)
    return !item || !Member(group, item);
  return item && Member(group, item);
}

/* The item a surface is tested by: its instance's for an instance copy, else its element's. */
static CineItem *SurfaceItem(const GeoSurface *surface) {
  if ((surface->flags0 & GEOf0_INSTANCED) && surface->instIndex >= 0)
    return TableauInstItem(surface->elt, surface->instIndex);
  return TableauEltItem(surface->elt);
}

/* TestSrfLink: see shdr.h. */
int32_t TestSrfLink(const struct GeoSurface *surface, const void *light) {
  if (!surface || !surface->elt)
    return 1;
  CineItem *item = SurfaceItem(surface);
  if (!item)
    return 1;
  CineItem *lightItem, *group;
  int32_t mode;
  LgtSourceLinks(light, &lightItem, &group, &mode);
  if (!group)
    return mode != 0;
  return mode == 1 ? !Member(group, item) : Member(group, item);
}
