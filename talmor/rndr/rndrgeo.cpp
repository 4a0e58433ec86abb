/*
** The sample's geometry packet: the geometry cache defines it and the ray
** tracer fills it for every hit.
*/
#include <stddef.h>

#include "svec/svecint.h"
#include "talmor/rndr.h"

static_assert(offsetof(SVPktGeometry, sideFlag) == 52, "the side flag is at 52");

/*
** SVGeometryPacket: the packet is found by name without a message (so that
** a render without it stays quiet), then through the checked address.
*/
SVPktGeometry *SVGeometryPacket(GV *vector) {
  VPacketCategory *cat = vector ? SVec_FindCategory("sample") : NULL;
  VPacketInfo *info = cat ? SVec_FindInfo(cat, "geometry", 0) : NULL;
  if (!info)
    return NULL;
  return (SVPktGeometry *)SVec_CheckedFast(vector, info->index);
}
