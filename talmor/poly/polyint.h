/* The polygon type unit's hooks for the mesh library. */
#ifndef TALMOR_POLY_POLYINT_H
#define TALMOR_POLY_POLYINT_H

/* Releases the per-mesh settings slot (mesh library shut-down). */
void PolyTypeForgetLevels(void);

#endif
