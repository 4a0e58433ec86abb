/* The polygon type unit's private helpers, shared with the units that own built-in types. */
#ifndef TALMOR_POLY_POLYINT_H
#define TALMOR_POLY_POLYINT_H

#include "talmor/poly.h"

/*
** PolyTypeBoundPositions: the bounds operation of the built-in types: the
** box (minimum x, y, z, then maximum) of the polygon's points' cached
** positions ("pntPos"); zeros for a polygon without points.
*/
void PolyTypeBoundPositions(Polygon *polygon, Mesh *mesh, MeshPointPositions *positions,
                            float *box);

/*
** PolyTypeStandIn: fills a built-in type's static record the way every
** builder does: cleared up to its callback table, then the name, code,
** flags, change mask, the callback table and the bounds operation.
*/
PolyType *PolyTypeStandIn(PolyType *record, const char *name, uint32_t code, uint32_t flags,
                          uint32_t changeMask, const void *callbacks);

#endif
