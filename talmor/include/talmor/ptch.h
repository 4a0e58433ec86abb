/*
** Subdivision surfaces (unit ptch): the curved polygon types (patch,
** subdiv, spatch, psubdiv), their per-mesh settings, the Catmull-Clark
** subdivision data of a mesh with its value channels, tessellation
** templates, sector patches, limit queries and the subdivision type's
** operations.
**
** Arrays handed out by tessellation, edge curves and templates belong to
** the mesh's (or the buffer's) scratch and last until the next call on it:
** callers copy.
**
** Not yet complete: the multiresolution data holds levels, flags and layer
** names only (no nodes, channels without values); the spline patch and
** patch surfaces have no operations of their own yet.
*/
#ifndef TALMOR_PTCH_H
#define TALMOR_PTCH_H

#include <stdint.h>

#include "talmor/export.h"

typedef struct Mesh Mesh;
typedef struct Polygon Polygon;
typedef struct VMap VMap;
typedef struct Vertex Vertex;
typedef struct XObjectPair *XObject;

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

/*
** Process defaults (which 0 modelling, else rendering).  The setters clamp
** to the type's range (patch and spline patch 1..4095, subdivision 1..24,
** multiresolution 1..8; below 1 gives 1) and return the stored level.
** The preview values steer render meshes: subdivision preview render level
** (0: previews use the modelling level), preview cage (non-zero: previews
** keep the cage modes), multiresolution preview render level.
*/
TALMOR_API int32_t PTCHSetDefaultLevel(int32_t level, int32_t which);
TALMOR_API int32_t SUBDSetDefaultLevel(int32_t level, int32_t which);
TALMOR_API int32_t SPCHSetDefaultLevel(int32_t level, int32_t which);
TALMOR_API int32_t PSUBSetDefaultLevel(int32_t level, int32_t which);
TALMOR_API int32_t SUBDGetPreviewRenderLevel(void);
TALMOR_API void SUBDSetPreviewRenderLevel(int32_t value);
TALMOR_API int32_t SUBDGetPreviewCage(void);
TALMOR_API void SUBDSetPreviewCage(int32_t value);
TALMOR_API int32_t PSUBGetPreviewRenderLevel(void);
TALMOR_API void PSUBSetPreviewRenderLevel(int32_t value);

/* PTCHPolyType: the patch record (not registered: the registry answers "patch" with "subdiv"). */
TALMOR_API PolyType *PTCHPolyType(void);
/* PTCHGetEdgeBezier: the four control points (12 floats) of a patch edge, 1; 0 unavailable
** (not yet complete: always 0). */
TALMOR_API int32_t PTCHGetEdgeBezier(Mesh *mesh, Polygon *polygon, int32_t index, float *out);
/* The mesh initialisers: ensure the public "Subdivision" (SUBV) / "B-Spline" (BSPL) weight map. */
TALMOR_API void SUBDMeshInit(Mesh *mesh);
TALMOR_API void BSPLMeshInit(Mesh *mesh);

/*
** ---- Settings of a mesh ----
** Getters read one field of the mesh family's settings record (made on
** first use; 0 for a null mesh).  Setters send 0x140000 before a change
** and 0x100 (settings), 0x3 or 0x103 (topology) or 0x200 (UV boundary)
** after it, as each says; they clamp silently.  They raise 0x80000002 as
** PolyTypeGetLevels does.
*/
TALMOR_API int32_t PTCHGetLevel(Mesh *mesh);
TALMOR_API int32_t PTCHSetLevel(Mesh *mesh, int32_t level);
TALMOR_API int32_t SUBDGetLevel(Mesh *mesh);
TALMOR_API int32_t SUBDSetLevel(Mesh *mesh, int32_t level);
TALMOR_API int32_t SUBDGetRenderLevel(Mesh *mesh);
TALMOR_API int32_t SUBDSetRenderLevel(Mesh *mesh, int32_t level);
TALMOR_API int32_t SUBDGetLinearUV(Mesh *mesh);
TALMOR_API int32_t SUBDSetLinearUV(Mesh *mesh, int32_t rule);
TALMOR_API int32_t SUBDGetCageMode(Mesh *mesh);
TALMOR_API int32_t SUBDSetCageMode(Mesh *mesh, int32_t mode);
TALMOR_API int32_t SPCHGetLevel(Mesh *mesh);
TALMOR_API int32_t SPCHSetLevel(Mesh *mesh, int32_t level);
TALMOR_API int32_t PSUBGetLevel(Mesh *mesh);
TALMOR_API int32_t PSUBSetLevel(Mesh *mesh, int32_t level);
TALMOR_API int32_t PSUBGetCurrentLevel(Mesh *mesh);
TALMOR_API int32_t PSUBSetCurrentLevel(Mesh *mesh, int32_t level);
TALMOR_API int32_t PSUBGetRenderLevel(Mesh *mesh);
TALMOR_API int32_t PSUBSetRenderLevel(Mesh *mesh, int32_t level);
TALMOR_API int32_t PSUBGetCageMode(Mesh *mesh);
TALMOR_API int32_t PSUBSetCageMode(Mesh *mesh, int32_t mode);
TALMOR_API int32_t PSUBGetBoundRule(Mesh *mesh);
TALMOR_API void PSUBSetBoundRule(Mesh *mesh, int32_t rule);
TALMOR_API int32_t PSUBGetUVBoundRule(Mesh *mesh);
TALMOR_API void PSUBSetUVBoundRule(Mesh *mesh, int32_t rule);
/* PSUBGetMultiReso: the multiresolution mode; non-zero when the mesh has displacement layers. */
TALMOR_API int32_t PSUBGetMultiReso(Mesh *mesh);
TALMOR_API void PSUBSetMultiReso(Mesh *mesh, int32_t mode);
TALMOR_API int32_t PSUBGetNormCache(Mesh *mesh);
TALMOR_API void PSUBSetNormCache(Mesh *mesh, int32_t on);
/* PSUBCopyMesh: copies the source's multiresolution data to the destination. */
TALMOR_API void PSUBCopyMesh(Mesh *destination, Mesh *source);
TALMOR_API void PSUBSetSubdivObj(Mesh *mesh, XObject object);
TALMOR_API int32_t PSUBConvertLevel(int32_t count);
TALMOR_API int32_t PSUBNumPols(Mesh *mesh);
TALMOR_API void PSUBEditAbort(Mesh *mesh);
TALMOR_API void FACESmoothInvalidate(Mesh *mesh);
TALMOR_API void *PSUBPolyNodeTraceList(Mesh *mesh, Polygon *polygon, int32_t mode, int32_t *count,
                                       void *user, int32_t *indexCount, uint16_t *indices);
TALMOR_API void *PSUBPolyNodeTraceListN(Mesh *mesh, Polygon *polygon, int32_t mode,
                                        int32_t *count, void *user, int32_t *indexCount,
                                        uint16_t *indices, int32_t room);
TALMOR_API void *PSUBPolyNodeList(Mesh *mesh, Polygon *polygon, int32_t *count);

/* ---- Subdivision data ---- */

typedef struct SUBDData SUBDData;
typedef struct SUBDChannel SUBDChannel;
typedef struct SUBDTessTemplate SUBDTessTemplate;
typedef struct SUBDSampleBuf SUBDSampleBuf;
typedef struct SUBDSectorPatch SUBDSectorPatch;
typedef struct SUBDVBuf SUBDVBuf;
typedef struct PSUBData PSUBData;
typedef struct PolyTess PolyTess;
typedef struct PolyCurveSeg PolyCurveSeg;
typedef struct PolyVBuf PolyVBuf;
typedef struct PolyVBufAttr PolyVBufAttr;
typedef struct MeshPointPositions MeshPointPositions;

/*
** SUBDChannelCreate: a new channel of the data for a UV map (null: the
** geometry channel), without records.  SUBDChannelValidate: recomputes a
** channel for the change bits (records rebuilt for 0x3); 1, or 0 when
** memory ran out (the channel then empty and not valid, every query 0).
** SUBDGeometry: the mesh's geometry channel, data validated; null on
** failure.  SUBDUVChannel: the channel of a UV map, made on demand.
** SUBDSolveUVs: makes the subdivision and multiresolution channels of a UV
** map (render preparation, on the main thread).
*/
TALMOR_API SUBDChannel *SUBDChannelCreate(SUBDData *data, VMap *map);
TALMOR_API int32_t SUBDChannelValidate(SUBDChannel *channel, uint32_t bits);
TALMOR_API SUBDChannel *SUBDGeometry(Mesh *mesh);
TALMOR_API SUBDChannel *SUBDUVChannel(Mesh *mesh, VMap *map);
TALMOR_API void SUBDSolveUVs(Mesh *mesh, VMap *map);
TALMOR_API int32_t SUBDGetTotal(Mesh *mesh);
/* SUBDPolyRecOf / SUBDVertRecOf: an element's record in a valid channel, or null. */
typedef struct SUBDPolyRec SUBDPolyRec;
typedef struct SUBDVertRec SUBDVertRec;
TALMOR_API SUBDPolyRec *SUBDPolyRecOf(SUBDChannel *channel, Polygon *polygon);
TALMOR_API SUBDVertRec *SUBDVertRecOf(SUBDChannel *channel, Vertex *vertex);

/*
** Limit queries: 1 with the result in out, 0 (out untouched) in cage mode,
** without a valid channel or record, or for a corner or edge index outside
** the polygon.  SUBDGetCorner: a vertex's limit corner position.
** SUBDCornerNormal: the unit normal at corner k.  SUBDGetUVCorner: the
** subdivided value at corner k of a map (null: positions) whose channel
** SUBDSolveUVs made.  SUBDGetEdgeBezier: the seven points (21 floats) of
** the two cubic Bezier halves of edge k.
*/
TALMOR_API int32_t SUBDGetCorner(Mesh *mesh, Vertex *vertex, float *out);
TALMOR_API int32_t SUBDCornerNormal(Mesh *mesh, Polygon *polygon, int32_t k, float *out);
TALMOR_API int32_t SUBDGetUVCorner(Mesh *mesh, VMap *map, Polygon *polygon, int32_t k,
                                   float *out);
TALMOR_API int32_t SUBDGetEdgeBezier(Mesh *mesh, Polygon *polygon, int32_t k, float *out);

/*
** Templates.  SUBDTessTemplateBuild: the layout of an n-gon (3..255) cut
** into L x L sector grids (L 1..24); raises 0x80000002, 0x80000003 out of
** range.  SUBDTessScratchFit: the scratch holds the template's vertices;
** 1, 0 out of memory.  SUBDTessTemplateShared: the data's template for n
** at its level, built under its lock on a miss; null on failure.
** SUBDTessTemplateFree frees one.  SUBDVBufSetLevel: empties the buffer's
** subdivision state's template cache and sets its level (clamped to
** 1..24); the state, or null without one.
*/
TALMOR_API SUBDTessTemplate *SUBDTessTemplateBuild(uint32_t n, uint32_t L);
TALMOR_API void SUBDTessTemplateFree(SUBDTessTemplate *t);
TALMOR_API int32_t SUBDTessScratchFit(SUBDSampleBuf *buf, const SUBDTessTemplate *t);
TALMOR_API SUBDTessTemplate *SUBDTessTemplateShared(SUBDChannel *channel, SUBDSampleBuf *scratch,
                                                    int32_t n);
TALMOR_API SUBDVBuf *SUBDVBufSetLevel(PolyVBuf *buffer, int32_t level);

/*
** Sector patches.  SUBDSectorPatchLoad: the nine control points of sector
** s of a polygon with a record in the channel (crease data when asked),
** caches reset; 1, 0 without a record.  SUBDSectorPatchEval: position and
** unit normal at (u, v).  SUBDSectorPatchSampleNormal: the normal from two
** nearby samples.  SUBDQuadBezierEval(Dir): a quadratic Bezier (end at 1,
** middle, start at 0) at t, ends copied exactly (and the last de Casteljau
** direction).
*/
TALMOR_API int32_t SUBDSectorPatchLoad(SUBDChannel *channel, Polygon *polygon,
                                       SUBDSectorPatch *patch, int32_t s, int32_t crease);
TALMOR_API void SUBDSectorPatchEval(SUBDSectorPatch *patch, float *position, float *normal,
                                    float u, float v);
TALMOR_API void SUBDSectorPatchSampleNormal(const SUBDSectorPatch *patch, const float *position,
                                            float *normal, float u, float v);
TALMOR_API void SUBDQuadBezierEval(const float *end, const float *middle, const float *start,
                                   float *out, float t);
TALMOR_API void SUBDQuadBezierEvalDir(const float *end, const float *middle, const float *start,
                                      float *out, float *dir, float t);

/*
** The subdivision type's operations (its record's slots): validity (3..255
** vertices), tessellation counts, tessellation, bounds, edge curves, hard
** edges (weight at least 1.0), and the vertex-buffer state.
*/
TALMOR_API int32_t SUBDIsValid(Polygon *polygon, Mesh *mesh);
TALMOR_API void SUBDTessCount(Polygon *polygon, Mesh *mesh, PolyTess *tess);
TALMOR_API void SUBDTessellate(Polygon *polygon, Mesh *mesh, PolyTess *tess);
TALMOR_API void SUBDBound(Polygon *polygon, Mesh *mesh, MeshPointPositions *positions,
                          float *box);
TALMOR_API void SUBDCurveSegment(Polygon *polygon, Mesh *mesh, PolyCurveSeg *segment);
TALMOR_API int32_t SUBDEdgeIsHard(Polygon *polygon, Mesh *mesh, int32_t k);
TALMOR_API void *SUBDVBufAlloc(Mesh *mesh, PolyVBufAttr *attributes, int32_t count);
TALMOR_API void SUBDVBufFree(void *state);
TALMOR_API void SUBDVBufCount(void *state, Polygon *polygon);

/* ---- Multiresolution channels (not yet complete: no refined values) ---- */
TALMOR_API void *PSUBChannelCreate(PSUBData *data, VMap *map);
TALMOR_API int32_t PSUBChannelUpdate(void *channel, uint32_t bits);
TALMOR_API void *PSUBChannelFind(PSUBData *data, VMap *map);
TALMOR_API int32_t PSUBDataValidate(void *data, Mesh *mesh, uint32_t bits);

/*
** Smooth UV outlines.  SUBDGetUVEdgeBezier: the seven UV control points
** (three floats each) of the smooth UV curve along edge index of a
** subdivision polygon in the map's channel (null: positions), 1; 0 as the
** limit queries.  PSUBGetUVBBox: the UV box (minimum, then maximum, three
** floats each) of a multiresolution polygon; box untouched when there is
** none (not yet complete: always untouched).
*/
TALMOR_API int32_t SUBDGetUVEdgeBezier(Mesh *mesh, VMap *map, Polygon *polygon, int32_t index,
                                       float *out);
TALMOR_API void PSUBGetUVBBox(Mesh *mesh, VMap *map, Polygon *polygon, float *box);

TALMOR_END_DECLS

#endif
