/*
** The sample's "geometry" packet in line, for the units of the library on
** the paths every traced ray takes (SVGeometryPacket is the exported form).
*/
#ifndef TALMOR_GEOPACKET_PRIVATE_H
#define TALMOR_GEOPACKET_PRIVATE_H

#include "../svec/svecint.h"
#include "talmor/rndr.h"

/* SVGeometryPacket in line: a typed vector's plain packet at its cursor (the packet of every
   traced ray), at the offset its first look-up kept, without the call; any other case, or
   before the first look-up, through it. */
static inline SVPktGeometry *SVGeometryPacketIn(GV *vector) {
  const int32_t at = vector ? __atomic_load_n(&vector->geometryAt, __ATOMIC_RELAXED) : -1;
  return at >= 0 ? (SVPktGeometry *)(vector->block.cursor + at) : SVGeometryPacket(vector);
}

#endif
