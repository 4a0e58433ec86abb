/*
** Render jobs and the render geometry cache (unit rndr).
**
** Not yet complete: only the slave mode's switch and the sample's geometry
** packet, as shading code reads it, are here so far; the render jobs and
** the geometry cache are added when the unit is built.
*/
#ifndef TALMOR_RNDR_H
#define TALMOR_RNDR_H

#include <stdint.h>

#include "talmor/export.h"
#include "talmor/svec.h"

/* A surface of the render geometry cache (not yet complete: its identifier only). */
typedef struct GeoSurface {
  int32_t id; /* the surface's integer identifier */
} GeoSurface;

/*
** The "sample" packet "geometry": what the ray hit (not yet complete: the
** fields shading code reads, at their places).
*/
typedef struct SVPktGeometry {
  GeoSurface *surface;        /*  0 the render surface hit, null when none */
  uint8_t geometryWords[44];  /*  8 */
  uint32_t sideFlag;          /* 52 non-zero: the hit is on the surface's far side */
} SVPktGeometry;

TALMOR_BEGIN_DECLS

TALMOR_API void RenderSetSlaveMode(int32_t on);

/*
** SVGeometryPacket: the vector's "geometry" packet at its current level, or
** null when the vector does not hold it (no such packet defined yet, or a
** type without it).  Safe on any vector.
*/
TALMOR_API SVPktGeometry *SVGeometryPacket(GV *vector);

TALMOR_END_DECLS

#endif
