/*
** Light links: which lights reach which surfaces.  A surface's shader can
** name a group of lights it takes (include) or leaves out (exclude); a
** light can name a group of surfaces it lights or leaves out.  A light
** illuminates a surface only when both sides let it.  Also the lights
** linked to a surface by index, and where a light sample lies.
*/
#include <brevik/jitter.h>
#include <brevik/vector.h>

#include "talmor/item.h"
#include "talmor/rndjob.h"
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
  CineItem *lightItem, *group;
  int32_t mode;
  LgtSourceLinks(light, &lightItem, &group, &mode);
  if (!group && mode != 0)
    return 1; /* an empty exclude list: every surface, with an item or not */
  CineItem *item = SurfaceItem(surface);
  if (!item)
    return 1;
  if (!group)
    return 0;
  return mode == 1 ? !Member(group, item) : Member(group, item);
}

/* GetLightSourceByIndex: see shdr.h. */
LgtSource *GetLightSourceByIndex(LgtSource *first, const GeoSurface *surface, int32_t index) {
  int32_t counter = 0;
  for (LgtSource *light = first; light; light = light->next) {
    if (!light->next)
      return light;
    if (TestLightLink(surface, light) && TestSrfLink(surface, light) && counter++ == index)
      return light;
  }
  return NULL;
}

/* LightSourceEvaluate: see shdr.h. */
void LightSourceEvaluate(LgtSource *light, int32_t sampleIndex, GV *vector, const double point[3],
                         const float normal[3], LightSourcePacket *out) {
  const Bucket *bucket = SVGetBucket(vector);
  const float time = bucket ? bucket->time : 0.0f;
  if (light->samples <= 0 || !light->iface) {
    for (int32_t i = 0; i < 3; i++) {
      out->position[i] = light->pos[i] + light->motion[i] * time;
      out->local[i] = 0.0f;
    }
  } else {
    float du, dv, u, v;
    SampleOffset2D(bucket ? bucket->sampleSeeds[0] : 0, bucket ? bucket->sampleSeeds[1] : 0, &du, &dv);
    PoissonDiskOffsetSample(sampleIndex, du, dv, &u, &v);
    static const float kReference[3] = {0.0f, -1.0f, 0.0f};
    TBX_CALL(TBXLIGHT, TbxLight, light->iface, Sample)(light->iface, u, v, kReference, out->position,
                                                         out->local, out->lightNormal, time);
  }
  if (light->directional) {
    for (int32_t i = 0; i < 3; i++)
      out->direction[i] = -out->position[i];
    out->distance = 1e16f;
  } else {
    FVector d = {(float)(point[0] - (double)out->position[0]), (float)(point[1] - (double)out->position[1]),
                 (float)(point[2] - (double)out->position[2])};
    out->distance = VMagDirF(&d);
    out->direction[0] = d.x, out->direction[1] = d.y, out->direction[2] = d.z;
  }
  out->source = light;
  out->item = light->item;
  out->sampleIndex = sampleIndex;
  const float n2 = normal[0] * normal[0] + normal[1] * normal[1] + normal[2] * normal[2];
  out->cosine = n2 > 0.0f ? -(normal[0] * out->direction[0] + normal[1] * out->direction[1] +
                              normal[2] * out->direction[2])
                          : 1.0f;
}
