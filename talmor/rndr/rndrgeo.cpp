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
** (until the sample-vector unit starts again).  A typed vector's plain
** packet is addressed in place, with the checks of the checked address,
** and its offset from the cursor kept in the vector for SVGeometryPacketIn.
*/
/* The packet's index found by name and kept, or -1 while it is not defined. */
__attribute__((noinline)) static int32_t FindGeometryIndex(void) {
  VPacketCategory *cat = SVec_FindCategory("sample");
  VPacketInfo *info = cat ? SVec_FindInfo(cat, "geometry", 0) : NULL;
  if (!info)
    return -1;
  gSV.geometryIndex.store(info->index, std::memory_order_release);
  return info->index;
}

SVPktGeometry *SVGeometryPacket(GV *vector) {
  if (!vector)
    return NULL;
  int32_t index = gSV.geometryIndex.load(std::memory_order_acquire);
  if (index < 0 && (index = FindGeometryIndex()) < 0)
    return NULL;
  /* A typed vector's plain packet at its cursor, read here: the packet of every traced ray,
     looked up without the call and the object test of the general path.  Its offset from the
     cursor is kept for the vector's later look-ups (the address moves with the cursor). */
  if (void *p = SVec_PlainAtCursor(vector, index)) {
    __atomic_store_n(&vector->geometryAt, (int32_t)((uint8_t *)p - vector->block.cursor), __ATOMIC_RELAXED);
    return (SVPktGeometry *)p;
  }
  return (SVPktGeometry *)SVec_CheckedFast(vector, index);
}
