/*
** The sample's "geometry" packet in line, for the units of the library on
** the paths every traced ray takes (SVGeometryPacket is the exported form).
*/
#ifndef TALMOR_GEOPACKET_PRIVATE_H
#define TALMOR_GEOPACKET_PRIVATE_H

#include "svec/svecint.h"
#include "talmor/rndr.h"

/* SVGeometryPacket in line: a typed vector's plain packet at its cursor (the packet of every
   traced ray) without the call; any other case, or before the packet is found, through it. */
static inline SVPktGeometry *SVGeometryPacketIn(GV *vector) {
  const int32_t index = gSV.geometryIndex.load(std::memory_order_acquire);
  void *p = vector && index >= 0 ? SVec_PlainAtCursor(vector, index) : NULL;
  return p ? (SVPktGeometry *)p : SVGeometryPacket(vector);
}

#endif
