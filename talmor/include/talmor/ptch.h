/*
** Subdivision surfaces (unit ptch): the per-mesh settings of subdivision
** surfaces (SUBD), spline patches (SPCH) and multiresolution surfaces
** (PSUB), and the multiresolution data of a mesh.
**
** Not yet complete: the settings are fields of the mesh's polygon-type
** settings record (PolyTypeGetLevels) and no mesh holds multiresolution
** data yet.
*/
#ifndef TALMOR_PTCH_H
#define TALMOR_PTCH_H

#include <stdint.h>

#include "talmor/export.h"

typedef struct Mesh Mesh;
typedef struct Polygon Polygon;
typedef struct VMap VMap;

typedef struct PolyType PolyType;

TALMOR_BEGIN_DECLS

/* The builders of the subdivision polygon types (subdiv, spatch, psubdiv). */
TALMOR_API PolyType *SUBDPolyType(void);
TALMOR_API PolyType *SPCHPolyType(void);
TALMOR_API PolyType *PSUBPolyType(void);

/*
** The process default levels of patches, subdivision surfaces, spline
** patches and multiresolution surfaces: slot 0 modelling (2), 1 rendering
** (3).  Not yet complete: fixed values (no setting of them yet).
*/
TALMOR_API int32_t PTCHGetDefaultLevel(int32_t slot);
TALMOR_API int32_t SUBDGetDefaultLevel(int32_t slot);
TALMOR_API int32_t SPCHGetDefaultLevel(int32_t slot);
TALMOR_API int32_t PSUBGetDefaultLevel(int32_t slot);

/* ---- Settings of a mesh (they raise 0x80000002 as PolyTypeGetLevels does) ---- */

TALMOR_API int32_t SUBDGetLevel(Mesh *mesh);
TALMOR_API void SUBDSetLevel(Mesh *mesh, int32_t level);
TALMOR_API int32_t SUBDGetLinearUV(Mesh *mesh);
TALMOR_API void SUBDSetLinearUV(Mesh *mesh, int32_t rule);
TALMOR_API int32_t SPCHGetLevel(Mesh *mesh);
TALMOR_API void SPCHSetLevel(Mesh *mesh, int32_t level);
TALMOR_API int32_t PSUBGetLevel(Mesh *mesh);
TALMOR_API void PSUBSetLevel(Mesh *mesh, int32_t level);
TALMOR_API void PSUBSetCurrentLevel(Mesh *mesh, int32_t level);
TALMOR_API int32_t PSUBGetBoundRule(Mesh *mesh);
TALMOR_API void PSUBSetBoundRule(Mesh *mesh, int32_t rule);
/* PSUBGetMultiReso: the multiresolution mode; non-zero when the mesh has multiresolution data. */
TALMOR_API int32_t PSUBGetMultiReso(Mesh *mesh);
TALMOR_API void PSUBSetMultiReso(Mesh *mesh, int32_t mode);
/* PSUBCopyMesh: copies the source's multiresolution data to the destination. */
TALMOR_API void PSUBCopyMesh(Mesh *destination, Mesh *source);
/*
** PSUBGetCageMode / SUBDGetCageMode: non-zero when the mesh's
** multiresolution / subdivision surfaces are shown as their cage; 0 for null.
*/
TALMOR_API int32_t PSUBGetCageMode(Mesh *mesh);
TALMOR_API int32_t SUBDGetCageMode(Mesh *mesh);

/*
** Smooth UV outlines.  SUBDGetUVEdgeBezier: the seven UV control points
** (three floats each) of the smooth UV curve along edge index of a
** subdivision polygon, non-zero; 0 when they cannot be made.
** PSUBGetUVBBox: the UV box (minimum, then maximum, three floats each) of
** a multiresolution polygon; box untouched when there is none.
** Not yet complete: no UV outline is made yet (0, box untouched).
*/
TALMOR_API int32_t SUBDGetUVEdgeBezier(Mesh *mesh, VMap *map, Polygon *polygon, int32_t index,
                                       float *out);
TALMOR_API void PSUBGetUVBBox(Mesh *mesh, VMap *map, Polygon *polygon, float *box);

TALMOR_END_DECLS

#endif
