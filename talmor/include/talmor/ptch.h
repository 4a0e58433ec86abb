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
typedef struct PolyTess PolyTess;
typedef struct PolyCurveSeg PolyCurveSeg;
typedef struct PolyVBuf PolyVBuf;
typedef struct PolyVBufAttr PolyVBufAttr;
typedef struct MeshPointPositions MeshPointPositions;

TALMOR_BEGIN_DECLS

/* The builders of the subdivision polygon types (subdiv, spatch, psubdiv). */
TALMOR_API PolyType *SUBDPolyType(void);
TALMOR_API PolyType *SPCHPolyType(void);
TALMOR_API PolyType *PSUBPolyType(void);

/*
** The process default levels of patches, subdivision surfaces, spline
** patches and multiresolution surfaces: slot 0 modelling (2), 1 rendering
** (3) until set (below).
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
/*
** Patches have no limit corner and no edge curve of their own:
** PTCHGetCorner prints the failed-check line, hands back the point's cage
** position and returns 0; PTCHGetEdgeBezier prints it, writes nothing and
** returns 0, so callers fall back to their own rule.
*/
TALMOR_API int32_t PTCHGetCorner(Mesh *mesh, Vertex *vertex, float *out);
TALMOR_API int32_t PTCHGetEdgeBezier(Mesh *mesh, Polygon *polygon, int32_t k, float *out);

/*
** The patch entry of a mesh (PTCHData) and the patch record's operations.
** PTCHDataCreate: the entry with its slots and the grid tables of the
** mesh's patch level; raises 0x80000002 (all made freed), null when no
** frame takes it.  PTCHDataFree: releases it all.  PTCHDataValidate:
** relinks for topology bits (0x3), recomputes the control points for any
** change; 1, or 0 when a failure was absorbed (records cleared, not
** valid).  PTCHDataSetLevel: the level clamped to 1..4095 (0 and below
** give 1), tables rebuilt when it changes; raises 0x80000002 with the old
** tables kept.  PTCHPatchNet: a patch's control net in double precision
** (16 points of a quadrangle row by row, 10 of a triangle: C0, E01, E10,
** C1, E12, E21, C2, E20, E02, M); its point count.  PTCHEvalQuad: the
** bicubic net at (u, v) (u from corner 0 to 1, v from corner 0 to 3);
** PTCHEvalTri: the Bezier triangle at the weights of corners 0, 1, 2;
** with normal non-null both give the unit normal (zero stays zero), and
** control points come back exactly at the corners.  The polygon
** operations (validity 3 or 4 vertices, tessellation counts,
** tessellation, bounds, edge curves) answer nothing without a patch.
*/
typedef struct PTCHData PTCHData;
typedef struct PTCHPatch PTCHPatch;

/*
** Spline patches: three- and four-sided polygons spanned as Coons patches
** over the curve polygons their sides follow (a side on no curve is
** straight), laid out on one cached grid per corner count at the mesh's
** spline patch level.  SPCHDataCreate / Validate / Free / SetLevel: the
** per-mesh entry (level clamped to 1..4095 by validation; a level change
** frees the grids).  SPCHSideSpline: side s's spline (sides 0 and 1 run
** from corner s + 1 to corner s, sides 2 and 3 from corner s to s + 1),
** the caller's to destroy; raises 0x80000002.  SPCHPatchBuild: the side
** splines and corners of a zeroed patch; raises 0x80000002 with every
** spline made released.  SPCHPatchRelease: destroys its splines.
** SPCHPatchEval: the point at (u, v), (0, 0) at corner 2, (1, 1) at
** corner 0.  SPCHGridCreate / Resize / Free: a grid of (nu, nv) segments
** with its tables; raise 0x80000002 (a grid that failed to grow is freed).
** SPCHPolyGrid: the mesh's grid for the polygon at the data's level, or
** null.  SPCHPatchNormal: the unit normal at grid vertex k.  The polygon
** operations answer nothing for an entry not valid or a polygon of other
** than 3 or 4 vertices.
*/
typedef struct SPCHData SPCHData;
typedef struct SPCHPatch SPCHPatch;
typedef struct SPCHGrid SPCHGrid;
typedef struct Spline Spline;
TALMOR_API void *SPCHDataCreate(Mesh *mesh);
TALMOR_API int32_t SPCHDataValidate(void *data, Mesh *mesh, uint32_t bits);
TALMOR_API void SPCHDataFree(void *data);
TALMOR_API void SPCHDataSetLevel(SPCHData *data, int32_t level);
TALMOR_API Spline *SPCHSideSpline(SPCHData *data, Polygon *polygon, int32_t side);
TALMOR_API void SPCHPatchBuild(SPCHData *data, Polygon *polygon, SPCHPatch *patch);
TALMOR_API void SPCHPatchRelease(SPCHPatch *patch);
TALMOR_API void SPCHPatchEval(SPCHPatch *patch, float *position, float u, float v);
TALMOR_API SPCHGrid *SPCHGridCreate(int32_t corners, int32_t nu, int32_t nv);
TALMOR_API SPCHGrid *SPCHGridResize(SPCHGrid *grid, int32_t corners, int32_t nu, int32_t nv);
TALMOR_API void SPCHGridFree(SPCHGrid *grid);
TALMOR_API SPCHGrid *SPCHPolyGrid(SPCHData *data, Polygon *polygon);
TALMOR_API void SPCHPatchNormal(SPCHPatch *patch, const SPCHGrid *grid, int32_t k, float *normal);
TALMOR_API int32_t SPCHPolyTest(Polygon *polygon);
TALMOR_API void SPCHPolyBounds(Polygon *polygon, Mesh *mesh, MeshPointPositions *positions,
                               float *box);
TALMOR_API void SPCHTessSize(Polygon *polygon, Mesh *mesh, PolyTess *tess);
TALMOR_API void SPCHTessellate(Polygon *polygon, Mesh *mesh, PolyTess *tess);
TALMOR_API void SPCHEdgePolyline(Polygon *polygon, Mesh *mesh, PolyCurveSeg *segment);
/*
** Spline patch vertex buffers.  SPCHVBufAlloc: the state over the caller's
** requests (kept); raises 0x80000002, null when no frame takes it.
** SPCHVBufCount: adds exactly what SPCHVBufStore writes for the polygon.
** SPCHVBufStore: writes the polygon's grid (surface) or boundary (wire)
** at the requests' counters and advances them; the point positions and
** the type record are not used.  SPCHVBufFree: frees the state.
*/
TALMOR_API void *SPCHVBufAlloc(Mesh *mesh, PolyVBufAttr *requests, int32_t count);
TALMOR_API void SPCHVBufFree(void *state);
TALMOR_API void SPCHVBufCount(void *state, Polygon *polygon);
TALMOR_API void SPCHVBufStore(void *state, Polygon *polygon, MeshPointPositions *positions,
                              PolyType *type);
TALMOR_API void *PTCHDataCreate(Mesh *mesh);
TALMOR_API void PTCHDataFree(void *data);
TALMOR_API int32_t PTCHDataValidate(void *data, Mesh *mesh, uint32_t bits);
TALMOR_API void PTCHDataSetLevel(PTCHData *data, int32_t level);
TALMOR_API int32_t PTCHPatchNet(const PTCHPatch *patch, double (*net)[3]);
TALMOR_API void PTCHEvalQuad(const double (*net)[3], double u, double v, double *position,
                             double *normal);
TALMOR_API void PTCHEvalTri(const double (*net)[3], double a0, double a1, double a2,
                            double *position, double *normal);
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
/*
** Displacement layers of a multiresolution mesh, by index, name or as the
** current one.  PSUBDispNumLayer: the number of layers.
** PSUBDispLayerByIndex / PSUBDispLayerByName: the layer, or null.
** PSUBDispLayerIndex: the layer's list index, or -1.  PSUBDispCurrentLayer:
** the current layer, or null.  Each raises 0x80000000 without a
** multiresolution state.
*/
typedef struct PSUBDispLayer PSUBDispLayer;
TALMOR_API int32_t PSUBDispNumLayer(Mesh *mesh);
TALMOR_API PSUBDispLayer *PSUBDispLayerByIndex(Mesh *mesh, int32_t index);
TALMOR_API PSUBDispLayer *PSUBDispLayerByName(Mesh *mesh, const char *name);
TALMOR_API int32_t PSUBDispLayerIndex(Mesh *mesh, PSUBDispLayer *layer);
TALMOR_API PSUBDispLayer *PSUBDispCurrentLayer(Mesh *mesh);
/*
** Layer edits (each undoable but install, save and load) and compact
** copies of a layer's vectors; results 0 or 0x80000000 (0x80000017 for
** PSUBDispLoadFromLayer's index).  PSUBDispCurrentIndex: the current
** index, 0 when it lies outside the list.  PSUBMeshAddUndoAction: records
** the node displacement records of the mesh as a done undo action.
*/
typedef struct PSUBDispCompactLayer PSUBDispCompactLayer;
typedef struct DString DString;
TALMOR_API int32_t PSUBDispCurrentIndex(Mesh *mesh);
TALMOR_API int32_t PSUBDispGetUniqueName(Mesh *mesh, DString *name);
TALMOR_API int32_t PSUBDispNewLayer(Mesh *mesh, const char *name, int32_t *index);
TALMOR_API int32_t PSUBDispDuplicateLayer(Mesh *mesh, int32_t index, int32_t *out);
TALMOR_API int32_t PSUBDispLayerSetName(Mesh *mesh, PSUBDispLayer *layer, const char *name);
TALMOR_API int32_t PSUBDispLayerSetOpacity(Mesh *mesh, PSUBDispLayer *layer, double opacity);
TALMOR_API int32_t PSUBDispLayerSetEnable(Mesh *mesh, PSUBDispLayer *layer, int32_t enable);
TALMOR_API int32_t PSUBDispInstallLayers(Mesh *mesh, PSUBDispLayer **layers, int32_t count, int32_t index);
TALMOR_API PSUBDispCompactLayer *PSUBDispCreateCompactLayer(PSUBDispLayer *layer);
TALMOR_API int32_t PSUBDispRestoreCompactLayer(PSUBDispLayer *layer, PSUBDispCompactLayer *copy);
TALMOR_API void PSUBDispFreeCompactLayer(PSUBDispCompactLayer *copy);
TALMOR_API int32_t PSUBDispSaveToLayer(Mesh *mesh, int32_t index);
TALMOR_API int32_t PSUBDispLoadFromLayer(Mesh *mesh, int32_t index);
TALMOR_API int32_t PSUBDispRemoveLayer(Mesh *mesh, int32_t index);
TALMOR_API int32_t PSUBDispClearLayer(Mesh *mesh, int32_t index);
TALMOR_API int32_t PSUBDispApplyLayer(Mesh *mesh, int32_t index);
TALMOR_API int32_t PSUBDispMergeLayers(Mesh *mesh);
TALMOR_API void PSUBMeshAddUndoAction(Mesh *mesh);
/*
** Displacement spaces and tables.  PSUBEditSet: the edit-mode bit of the
** mesh's state.  PSUBDispToObject (1) / PSUBDispToLocal / PSUBDispToBase
** (0): into and out of edit mode, the displacements held in object axes
** as edit offsets.  A displacement table holds one grid of gridSize x
** gridSize cells per polygon corner (cell x + y * gridSize; (0, 0) the
** corner's cage vertex, the last cell the polygon centre); each grid may
** be null.  PSUBDispTableCreate (selection 1 disp, 2 base, 4 nodes) gives
** a table or null; PSUBDispTablePaste writes the disp cells as edit
** offsets in edit mode; tables form lists through next.
*/
typedef struct PSUBNode PSUBNode;
typedef struct PSUBDispTableCorner {
  float (*disp)[3];
  float (*base)[3];
  PSUBNode **nodes;
  Vertex *vertex;
} PSUBDispTableCorner;
typedef struct PSUBDispTable {
  PSUBDispTableCorner *corners;
  int32_t cornerCount;
  int32_t gridSize;
  int32_t level;
  char *name;
  struct PSUBDispTable *next;
} PSUBDispTable;
typedef struct TVXfrm TVXfrm;
TALMOR_API void PSUBEditSet(Mesh *mesh, int32_t flag);
TALMOR_API int32_t PSUBDispToObject(Mesh *mesh);
TALMOR_API int32_t PSUBDispToLocal(Mesh *mesh);
TALMOR_API int32_t PSUBDispToBase(Mesh *mesh);
TALMOR_API PSUBDispTable *PSUBDispTableCreate(Mesh *mesh, Polygon *polygon, int32_t selection);
TALMOR_API void PSUBDispTablePaste(Mesh *mesh, Polygon *polygon, PSUBDispTable *table);
TALMOR_API void PSUBDispTableDestroy(PSUBDispTable *table);
TALMOR_API void PSUBDispTableAppend(PSUBDispTable *head, PSUBDispTable *table);
TALMOR_API PSUBDispTable *PSUBDispTableFindByName(PSUBDispTable *head, const char *name);
TALMOR_API PSUBDispTable *PSUBDispTableDuplicate(PSUBDispTable *table);
TALMOR_API void PSUBDispTableTransform(PSUBDispTable *table, const TVXfrm *xfrm);
TALMOR_API int32_t PSUBConvertLevel(int32_t count);
TALMOR_API int32_t PSUBNumPols(Mesh *mesh);
TALMOR_API void PSUBEditAbort(Mesh *mesh);
TALMOR_API void FACESmoothInvalidate(Mesh *mesh);
TALMOR_API void *PSUBPolyNodeTraceList(Mesh *mesh, Polygon *polygon, int32_t mode, int32_t *count,
                                       void *user, int32_t *indexCount, uint16_t *indices);
TALMOR_API void *PSUBPolyNodeTraceListN(Mesh *mesh, Polygon *polygon, int32_t mode,
                                        int32_t *count, void *user, int32_t *indexCount,
                                        uint16_t *indices, int32_t room);
typedef struct PSUBNode PSUBNode;
typedef struct PSQuad PSQuad;
/*
** PSUBPolyNodeList: takes a mesh, a polygon, flags, a capacity, out count,
** a nodes buffer (or null), out quads and out corners (or null); the
** distinct nodes of the polygon at the target level with the quad and
** corner each was listed from; null (count 0) for another polygon, one
** without nodes, a buffer too small or a failure (see psubdata.cpp).
*/
TALMOR_API PSUBNode **PSUBPolyNodeList(Mesh *mesh, Polygon *polygon, int32_t flags,
                                       int32_t capacity, int32_t *count, PSUBNode **nodes,
                                       PSQuad ***quads, uint32_t **corners);

/* ---- Subdivision data ---- */

typedef struct SUBDData SUBDData;
typedef struct SUBDChannel SUBDChannel;
typedef struct SUBDTessTemplate SUBDTessTemplate;
typedef struct SUBDSampleBuf SUBDSampleBuf;
typedef struct SUBDSectorPatch SUBDSectorPatch;
typedef struct SUBDVBuf SUBDVBuf;
typedef struct PSUBData PSUBData;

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
TALMOR_API int32_t PTCHIsValid(Polygon *polygon);
TALMOR_API void PTCHTessCount(Polygon *polygon, Mesh *mesh, PolyTess *tess);
TALMOR_API void PTCHTessellate(Polygon *polygon, Mesh *mesh, PolyTess *tess);
TALMOR_API void PTCHBound(Polygon *polygon, Mesh *mesh, MeshPointPositions *positions,
                          float *box);
TALMOR_API void PTCHCurveSegment(Polygon *polygon, Mesh *mesh, PolyCurveSeg *segment);

/*
** The subdivision vertex-buffer store.  SUBDVBufStore: writes the polygon
** into every request of the buffer state at its counters and advances
** them by exactly what SUBDVBufCount added (a polygon it cannot evaluate
** fills its counted ranges with degenerate primitives and zeroed
** vertices); the face type writes it in cage mode; the type record is not
** used.  Raises what the buffers raise.  SUBDVBufEvalUV: count UV pairs of
** the template's vertices (ring null) or ring entries, from the polygon's
** sector patches in a subdivided-UV channel; nothing without a record.
** SUBDVBufSmoothEdge: takes a polygon vertex buffer, a subdivision polygon
** and the normal buffer holding its template's surface normals from
** vertex first; adds the neighbours' normals along its edges (below weight
** 1.0) and around its corners (not across a fully sharp edge) and
** normalises them.  Nothing for a polygon that is regular (every corner
** linked to four points, every edge below weight 0.75), in cage mode,
** outside 3..255 corners or without a record.  Writes mark bit 0x10 of the
** polygons around its corners (scratch).
*/
typedef struct AVBRec *AVB;
TALMOR_API void SUBDVBufStore(void *state, Polygon *polygon, MeshPointPositions *positions,
                              PolyType *type);
TALMOR_API void SUBDVBufEvalUV(SUBDChannel *channel, const SUBDTessTemplate *t, float *out,
                               Polygon *polygon, const uint32_t *ring, uint32_t count);
TALMOR_API void SUBDVBufSmoothEdge(PolyVBuf *buffer, Polygon *polygon, AVB normals,
                                   int32_t first);

/* ---- Multiresolution surface state ---- */
typedef struct PSUBChannel PSUBChannel;
typedef struct MeshMeta MeshMeta;
/*
** PSUBDataCreate / PSUBDataFree: the multiresolution kind's create and free
** callbacks.  Create raises 0x80000002 (nothing left made); free releases
** the channels with their records, nodes and slots, the caches, the
** layers, the pending points, a flag snapshot and the reference on an
** attached subdivision object.
** PSUBChannelCreate: a new channel of the data for a UV map (null: the
** geometry channel), appended to the data's channels; raises 0x80000002.
** PSUBChannelUpdate: brings a channel up to date after the change bits;
** 1, or 0 when a failure was absorbed (the channel is then empty and
** invalid, the next update a full rebuild).
** PSUBChannelFind: the data's channel of a map (null: geometry), or null.
** PSUBDataValidate: the kind's validate callback; 1 when valid.
** PSUBApplyRenderLevel: subdivides the mesh's multiresolution surfaces to
** render level n (called again with the old level it restores them); 1
** when done, 0 for n 0 or n the current level.
** PSUBUpdateTopology: rebuilds the mesh's geometry channel in full.
*/
TALMOR_API void *PSUBDataCreate(Mesh *mesh);
TALMOR_API void PSUBDataFree(void *data);
TALMOR_API PSUBChannel *PSUBChannelCreate(PSUBData *data, VMap *map);
TALMOR_API int32_t PSUBChannelUpdate(PSUBChannel *channel, uint32_t bits);
TALMOR_API PSUBChannel *PSUBChannelFind(PSUBData *data, VMap *map);
TALMOR_API int32_t PSUBDataValidate(void *data, Mesh *mesh, uint32_t bits);
TALMOR_API int32_t PSUBApplyRenderLevel(Mesh *mesh, int32_t n);
TALMOR_API void PSUBUpdateTopology(Mesh *mesh);
/*
** PSUBPolyGeometry: the geometry channel serving a polygon of the mesh (a
** sculpt stroke shares its source's while that is multiresolution and
** editing); never null: raises 0x80000000 when the mesh has no entry.
** PSUBGeometry: the same for the mesh, the type found by its code.
** PSUBPolyTest: 1 for a multiresolution polygon of 3 to 255 vertices.
** PSUBTessSize / PSUBTessellate: the type's tessCount and tessellate slots
** (primSize 0 for a polygon that fails the test or a channel not built).
** PSUBObjectVertexIds: polygon visitor storing, for each corner vertex
** without one, the id of the attached object's vertex standing for it at
** the current level (0).  PSUBObjectBounds: grows box (minimum, maximum)
** by the points of an object face at the data's level, count counting
** them.  PSUBVertexMovedTest: vertex visitor, 1 when the vertex is gone,
** has no position in either entry of the context (words 1 to 3: mesh and
** two point-position entries) or differs in any component (NaN differs).
*/
TALMOR_API PSUBChannel *PSUBPolyGeometry(Mesh *mesh, Polygon *polygon);
TALMOR_API PSUBChannel *PSUBGeometry(Mesh *mesh);
TALMOR_API int32_t PSUBPolyTest(Polygon *polygon, Mesh *mesh);
TALMOR_API void PSUBTessSize(Polygon *polygon, Mesh *mesh, PolyTess *tess);
TALMOR_API void PSUBTessellate(Polygon *polygon, Mesh *mesh, PolyTess *tess);
TALMOR_API int32_t PSUBObjectVertexIds(Polygon *polygon, void *data, void *);
TALMOR_API void PSUBObjectBounds(PSUBChannel *channel, XObject object, int32_t face,
                                 int32_t *count, float *box);
TALMOR_API int32_t PSUBVertexMovedTest(Vertex *vertex, void *context, void *);

/*
** Multiresolution nodes.  Positions are three floats.  The mesh forms use
** the mesh's geometry channel (raising as PSUBGeometry); "Info" forms take
** the channel.  PSUBSetNodePos / PSUBSetNodeInfoPos store the difference
** to the node's position as its displacement (its edit offset while
** editing).  PSUBGetNodePos / PSUBGetNodeInfoPos copy the position and
** the displacement (zero without one, or for an edit record in the mesh
** form); 1 when a record was copied.  PSUBGetNodeDisp: the displacement,
** or with edit the edit offset.  PSUBGetNodeBasePos: the base position.
** Marks apply a mark mode (low 16 bits set, high 16 bits cleared) to the
** state word.  Flags and weights of an instance live in its source's
** nodes too.  PSUBEditFlagsBegin (1, 0 out of memory) and
** PSUBEditFlagsEnd bracket a flag edit, which the end records as one undo
** action when a flag changed.  PSUBNodeByIndex: null outside
** 0..count - 1.  PSUBGetNumNodes / PSUBGetNumTriangles: the flagged nodes
** and twice the flagged quads (0 with multiresolution off or no build).
** PSUBSymmetricNode: the node of symPolygon mirroring node across the
** plane where coordinate axis equals centre, or null (main thread only).
*/
TALMOR_API void PSUBSetNodePos(Mesh *mesh, PSUBNode *node, const float *position);
TALMOR_API void PSUBSetNodeInfoPos(PSUBChannel *channel, PSUBNode *node, const float *position);
TALMOR_API int32_t PSUBGetNodePos(Mesh *mesh, PSUBNode *node, float *pos, float *disp);
TALMOR_API int32_t PSUBGetNodeInfoPos(PSUBChannel *channel, PSUBNode *node, float *pos,
                                      float *disp);
TALMOR_API void PSUBGetNodeDisp(Mesh *mesh, PSUBNode *node, int32_t edit, float *disp);
TALMOR_API void PSUBGetNodeBasePos(Mesh *mesh, PSUBNode *node, float *out);
TALMOR_API void PSUBGetNodeInfoBasePos(PSUBChannel *channel, PSUBNode *node, float *out);
TALMOR_API void PSUBSetNodeMark(PSUBNode *node, uint32_t mode);
TALMOR_API uint16_t PSUBGetNodeMark(PSUBNode *node);
TALMOR_API void PSUBMarkNodes(Mesh *mesh, uint32_t mode);
TALMOR_API void PSUBMarkCurrNodes(Mesh *mesh, uint32_t mode);
TALMOR_API uint32_t PSUBNodeIndex(PSUBNode *node);
TALMOR_API uint32_t PSUBNodeLevel(PSUBNode *node);
TALMOR_API uint32_t PSUBQuadLevel(PSQuad *quad);
TALMOR_API int32_t PSUBQuadNodes(PSQuad *quad, PSUBNode **out);
TALMOR_API void PSUBSetNodeFlags(PSUBChannel *channel, PSUBNode *node, uint16_t flags);
TALMOR_API uint16_t PSUBGetNodeFlags(PSUBChannel *channel, PSUBNode *node);
TALMOR_API void PSUBSetNodeWeight(PSUBChannel *channel, PSUBNode *node, uint32_t weight);
TALMOR_API uint16_t PSUBGetNodeWeight(PSUBChannel *channel, PSUBNode *node);
TALMOR_API int32_t PSUBEditFlagsBegin(Mesh *mesh);
TALMOR_API void PSUBEditFlagsEnd(Mesh *mesh);
TALMOR_API uint32_t PSUBNodeNum(Mesh *mesh);
TALMOR_API PSUBNode *PSUBNodeByIndex(Mesh *mesh, int32_t i);
TALMOR_API uint32_t PSUBGetNumTriangles(Mesh *mesh, uint32_t mask);
TALMOR_API uint32_t PSUBPolyNodeNum(Mesh *mesh, Polygon *polygon);
TALMOR_API PSUBNode *PSUBPolyNodeByIndex(Mesh *mesh, Polygon *polygon, int32_t i);
TALMOR_API PSUBNode *PSUBSymmetricNode(Mesh *mesh, Polygon *polygon, Polygon *symPolygon,
                                       PSUBNode *node, int32_t axis, float centre, PSQuad *quad,
                                       uint32_t corner, PSQuad **quadOut, uint32_t *cornerOut);
/*
** PSUBEnumeratePolyQuads: walks the quads of a polygon at the current
** level: visitor (user data, channel, quad, points, normals, is grid, quad
** level, target level); the first non-zero answer, else 0.  Not yet
** complete: leaf quads with their corners and regular quads with their
** grids, no normals.
** PSUBEditBegin: opens a sculpt edit (1), 0 when none was opened.
*/
typedef int32_t (*PSUBQuadVisitor)(void *user, PSUBChannel *channel, PSQuad *quad,
                                   float (*points)[3], float (*normals)[3], int32_t isGrid,
                                   int32_t quadLevel, int32_t targetLevel);
TALMOR_API int32_t PSUBEnumeratePolyQuads(Mesh *mesh, Polygon *polygon, PSUBQuadVisitor visitor,
                                          int32_t flags, void *user);
TALMOR_API int32_t PSUBEditBegin(Mesh *mesh);
/*
** Sculpt edits.  PSUBEditEnd: bakes the moved nodes into displacement
** records and closes the edit.  PSUBEditStroke: spreads the current
** level's edit offsets to the finer levels over the polygons of the mark
** mode (smooth 0 linearly, else with the Catmull-Clark passes).
** PSUBStrokeMergeBegin / End: the process-wide stroke-merge mark (the word
** is not read).  PSUBClearDisp: drops node displacements (undoably), of
** the marked polygons or of all nodes.  PSUBResetDispPositions: nodes
** with a bit of the mask (all for 0) go to their base positions.
*/
TALMOR_API void PSUBEditEnd(Mesh *mesh);
/* PSUBEditStrokeRefresh: a stroke instance's octree validated and its marked multiresolution polygons rewritten in its vertex buffers; the enumeration's result, 0 for another mesh. */
TALMOR_API int32_t PSUBEditStrokeRefresh(Mesh *stroke, uint32_t mode);
TALMOR_API void PSUBEditStroke(Mesh *mesh, uint32_t mode, int32_t smooth);
TALMOR_API void PSUBStrokeMergeBegin(void *word, int32_t mark);
TALMOR_API void PSUBStrokeMergeEnd(void);
TALMOR_API int32_t PSUBStrokeMergeMark(void);
TALMOR_API void PSUBClearDisp(Mesh *mesh, uint32_t mode);
TALMOR_API void PSUBResetDispPositions(Mesh *mesh, uint32_t mask);
/* PSUBPolyAddUndoAction: records the displacements of a polygon's nodes with a bit of the mask (all for 0) as a done undo action. */
TALMOR_API void PSUBPolyAddUndoAction(Mesh *mesh, Polygon *polygon, uint32_t mask);

/*
** Smooth UV outlines.  SUBDGetUVEdgeBezier: the seven UV control points
** (three floats each) of the smooth UV curve along edge index of a
** subdivision polygon in the map's channel (null: positions), 1; 0 as the
** limit queries.  PSUBGetUVBBox: the UV box (minimum, then maximum, three
** floats each) of a multiresolution polygon; box untouched when there is
** none.
*/
TALMOR_API int32_t SUBDGetUVEdgeBezier(Mesh *mesh, VMap *map, Polygon *polygon, int32_t index,
                                       float *out);
TALMOR_API void PSUBGetUVBBox(Mesh *mesh, VMap *map, Polygon *polygon, float *box);

/*
** Corner queries of multiresolution surfaces (out: three floats):
** PSUBGetCorner, PSUBCornerNormal, PSUBGetUVCorner give the limit position,
** the normal at corner k and the UV at corner k; 1 when written, else 0
** (among others in cage mode and without multiresolution data).
*/
TALMOR_API int32_t PSUBGetCorner(Mesh *mesh, Vertex *vertex, float *out);
TALMOR_API int32_t PSUBCornerNormal(Mesh *mesh, Polygon *polygon, int32_t k, float *out);
TALMOR_API int32_t PSUBGetUVCorner(Mesh *mesh, VMap *map, Polygon *polygon, int32_t k,
                                   float *out);
/* PSUBGetNumNodes: the nodes whose flags meet the mask (255: weighted, cached). */
TALMOR_API uint32_t PSUBGetNumNodes(Mesh *mesh, uint32_t mask);

TALMOR_END_DECLS

#endif
