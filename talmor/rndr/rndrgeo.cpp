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
** a render without it stays quiet), then through the checked address.  Its
** index, fixed once the packet is defined, is kept after the first find
** (until the sample-vector unit starts again).
*/
SVPktGeometry *SVGeometryPacket(GV *vector) {
  if (!vector)
    return NULL;
  int32_t index = gSV.geometryIndex.load(std::memory_order_acquire);
  if (index < 0) {
    VPacketCategory *cat = SVec_FindCategory("sample");
    VPacketInfo *info = cat ? SVec_FindInfo(cat, "geometry", 0) : NULL;
    if (!info)
      return NULL;
    index = info->index;
    gSV.geometryIndex.store(index, std::memory_order_release);
  }
  return (SVPktGeometry *)SVec_CheckedFast(vector, index);
}
